/*
 * Translates messages between the current "ccm_" names with their JSON layout and the names and
 * layout that older servers use. A request goes through checkMsgRqt, which converts its data from
 * the new schema to the old one and then swaps the type for the older name. A reply goes through
 * checkMsgRsp, which converts the data the other way and leaves the type as it came. Both
 * directions share two schema lists, loaded on first use by create_def_list and indexed by new
 * name, so that call must succeed before an entry is looked up. When srvSpv_ answers true, both
 * entry points leave the message alone.
 */
#include "app/ipc/TAVUMsgTranslator.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mcore/json.h"
#include "mcore/printf_ex.h"
#include "mcore/xml.h"
#include "mpack_file/pack_file.h"

PRINTF_EX_MODULE("app.ipc.tavua.TAVUMsgTranslator")

namespace ipc {

namespace {

using P = TAVUMsgTranslator::NamePair;

// Each row holds the new name first and the older one second. The rows are in no order, so lookups
// scan from the top and the first match wins. The row count must equal kPairCount: too many rows
// do not compile, and too few would leave rows with null names at the end for the scans to compare
// against.
constexpr std::array<P, TAVUMsgTranslator::kPairCount> kPairs = {{
    {"ccm_record_task_get", "CcmGetRecordingTaskConfigurationRequest"},
    {"ccm_play_ack", "GetStreamUriResponse"},
    {"ccm_ntp_get_ack", "GetNTPResponse"},
    {"ccm_upgrade_ack", "CcmUpgradeResponse"},
    {"ccm_dev_add_ack", "CcmAddSubDeviceResponse"},
    {"ccm_upgrade_get", "CcmGetUpgradeStatusRequest"},
    {"ccm_speakers_get_ack", "GetAudioOutputsResponse"},
    {"ccm_server_get_ack", "CcmServerGetResponse"},
    {"ccm_mic_set_ack", "SetAudioSourceConfigurationResponse"},
    {"ccm_info_get_ack", "CcmGetDeviceResponse"},
    {"ccm_restore_ack", "RestoreSystemResponse"},
    {"ccm_record_task_get_ack", "CcmGetRecordingTaskConfigurationResponse"},
    {"ccm_alert_dev_set_ack", "CcmAlertDeviceSetResponse"},
    {"ccm_alert_dev_set", "CcmAlertDeviceSetRequest"},
    {"ccm_img_get_ack", "GetImagingSettingsResponse"},
    {"ccm_sd_get", "CcmGetSDCardStatusRequest"},
    {"ccm_dev_del_ack", "CcmDelSubDeviceResponse"},
    {"ccm_img_set", "SetImagingSettingsRequest"},
    {"ccm_alert_action", "CcmAlertAction"},
    {"ccm_speaker_get", "GetAudioOutputConfigurationRequest"},
    {"ccm_osd_set", "CcmSetOsdRequest"},
    {"ccm_net_set_ack", "CcmSetNetworkInfoResponse"},
    {"ccm_ptz_ctl_ack", "RelativeMoveResponse"},
    {"ccm_video_srcs_get_ack", "GetVideoSourcesResponse"},
    {"ccm_ptz_ctl", "RelativeMoveRequest"},
    {"ccm_speaker_set", "SetAudioOutputConfigurationRequest"},
    {"ccm_info_get", "CcmGetDeviceRequest"},
    {"ccm_devs_get_ack", "CcmGetSubDevicesResponse"},
    {"ccm_restore", "RestoreSystemRequest"},
    {"ccm_record_task_set", "CcmSetRecordingTaskConfigurationRequest"},
    {"ccm_alert_action_get_ack", "CcmAlertActionGetResponse"},
    {"ccm_server_set", "CcmServerSetRequest"},
    {"ccm_ptz_nodes_get", "GetNodesRequest"},
    {"ccm_mics_get", "GetAudioSourcesRequest"},
    {"ccm_date_set", "SetSystemDateAndTimeRequest"},
    {"ccm_msg", "ccm_message"},
    {"ccm_ptz_nodes_get_ack", "GetNodesResponse"},
    {"ccm_speaker_get_ack", "GetAudioOutputConfigurationResponse"},
    {"ccm_profile_get", "GetProfileRequest"},
    {"ccm_msg_get_ack", "ccm_message_search_ack"},
    {"ccm_date_set_ack", "SetSystemDateAndTimeResponse"},
    {"ccm_snapshot_ack", "GetSnapshotUriResponse"},
    {"ccm_mic_get_ack", "GetAudioSourceConfigurationsResponse"},
    {"ccm_video_srcs_get", "GetVideoSourcesRequest"},
    {"ccm_upgrade_get_ack", "CcmGetUpgradeStatusResponse"},
    {"ccm_alert_action_set", "CcmAlertActionSetRequest"},
    {"ccm_dev_info_get", "GetDeviceInformationRequest"},
    {"ccm_disk_get", "CcmGetDisksRequest"},
    {"ccm_subscribe_ack", "CcmSubscribeResponse"},
    {"ccm_date_get", "GetSystemDateAndTimeRequest"},
    {"ccm_reboot_ack", "SystemRebootResponse"},
    {"ccm_sd_get_ack", "CcmGetSDCardStatusResponse"},
    {"ccm_mics_get_ack", "GetAudioSourcesResponse"},
    {"ccm_osd_get_ack", "CcmGetOsdsResponse"},
    {"ccm_server_set_ack", "CcmServerSetResponse"},
    {"ccm_alert_dev_get", "CcmAlertDeviceGetRequest"},
    {"ccm_talk", "CcmGetAudioOutputStreamUriRequest"},
    {"ccm_talk_ack", "CcmGetAudioOutputStreamUriResponse"},
    {"ccm_upgrade", "CcmUpgradeRequest"},
    {"ccm_date_get_ack", "GetSystemDateAndTimeResponse"},
    {"ccm_snapshot", "GetSnapshotUriRequest"},
    {"ccm_alert_action_set_ack", "CcmAlertActionSetResponse"},
    {"ccm_mic_set", "SetAudioSourceConfigurationRequest"},
    {"ccm_disk_ctl_ack", "CcmDiskCtrlResponse"},
    {"ccm_osd_set_ack", "CcmSetOsdResponse"},
    {"ccm_mic_get", "GetAudioSourceConfigurationsRequest"},
    {"ccm_play", "GetStreamUriRequest"},
    {"ccm_ntp_get", "GetNTPRequest"},
    {"ccm_profiles_get_ack", "GetProfilesRequest"},
    {"ccm_speakers_get", "GetAudioOutputsRequest"},
    {"ccm_disk_ctl", "CcmDiskCtrlRequest"},
    {"ccm_nick_set_ack", "CcmSetDeviceNickResponse"},
    {"ccm_server_get", "CcmServerGetRequest"},
    {"ccm_alert_action_del_ack", "CcmAlertActionDelResponse"},
    {"ccm_alert_dev_get_ack", "CcmAlertDeviceGetResponse"},
    {"ccm_disk_get_ack", "CcmGetDisksResponse"},
    {"ccm_proxy_invite", "CcmProxyInviteRequest"},
    {"ccm_misc_set", "CcmSetSystemInfoRequest"},
    {"ccm_img_set_ack", "SetImagingSettingsResponse"},
    {"ccm_misc_set_ack", "CcmSetSystemInfoResponse"},
    {"ccm_ntp_set_ack", "SetNTPResponse"},
    {"ccm_devs_get", "CcmGetSubDevicesRequest"},
    {"ccm_msg_get", "ccm_message_search"},
    {"ccm_reboot", "SystemRebootRequest"},
    {"ccm_net_set", "CcmSetNetworkInfoRequest"},
    {"ccm_dev_info_get_ack", "GetDeviceInformationResponse"},
    {"ccm_pwd_set", "SetUserRequest"},
    {"ccm_pwd_set_ack", "SetUserResponse"},
    {"ccm_img_get", "GetImagingSettingsRequest"},
    {"ccm_dev_add", "CcmAddSubDeviceRequest"},
    {"ccm_osd_get", "CcmGetOsdsRequest"},
    {"ccm_dev_del", "CcmDelSubDeviceRequest"},
    {"ccm_ntp_set", "SetNTPRequest"},
    {"ccm_nick_set", "CcmSetDeviceNickRequest"},
    {"ccm_misc_get_ack", "CcmGetSystemInfoResponse"},
    {"ccm_alert_action_get", "CcmAlertActionGetRequest"},
    {"ccm_profile_get_ack", "GetProfileResponse"},
    {"ccm_replay", "GetReplayUriRequest"},
    {"ccm_record_task_set_ack", "CcmSetRecordingTaskConfigurationResponse"},
    {"ccm_subscribe", "CcmSubscribeRequest"},
    {"ccm_net_get", "CcmGetNetworkInfoRequest"},
    {"ccm_pic_get", "CcmGetImageRequest"},
    {"ccm_net_get_ack", "CcmGetNetworkInfoResponse"},
    {"ccm_ack", "CcmCommResponse"},
    {"ccm_misc_get", "CcmGetSystemInfoRequest"},
    {"ccm_replay_ack", "GetReplayUriResponse"},
}};

// ---- Replies converted by hand ------------------------------------------------------------------
//
// Two replies of older servers carry what the schemas cannot hold, so their data is converted here:
// - "GetAudioSourceConfigurationsResponse" (the microphone's settings): the older data holds the
//   settings block "Configurations", whose first member (named by the camera, or the first
//   element of a list) holds "Token", "Level", "Silent" and "Entity" {"Name", "UseCounts",
//   "Token"}. The current form is "conf" holding that block under the camera's name, with the
//   current member names; "Result" becomes "ret". Other members are left out, as a schema
//   conversion leaves them out.
// - "CcmGetNetworkInfoResponse": converted by the schemas, then the result's code is put where the
//   network page reads it: this reply spells it "ret"."Code".
constexpr const char *kMicReply = "GetAudioSourceConfigurationsResponse";
constexpr const char *kNetReply = "CcmGetNetworkInfoResponse";

// Older and current member names of the microphone reply.
constexpr std::pair<const char *, const char *> kMicMembers[] = {
    {"Result", "ret"},           {"Code", "code"},     {"Sub", "sub"},
    {"Reason", "reason"},        {"Token", "token"},   {"Level", "level"},
    {"Silent", "silent"},        {"Entity", "entity"}, {"Name", "name"},
    {"UseCounts", "use_counts"},
};

// A node without a name gives an empty view, so callers can compare it or test empty() without
// checking the pointer. The view points into the node and must not outlive it.
std::string_view name_of(const json_object *n) {
    return n->name.data ? std::string_view(n->name.data, n->name.len) : std::string_view();
}

// A copy of `src` under `parent` named `name`, each member renamed by `rename` (which answers
// the member's new name, or none to leave it out); false when a node cannot be made.
bool copy_renamed(json_object *parent, std::string_view name, json_object *src,
                  const std::function<std::optional<std::string>(const json_object *)> &rename) {
    json_object *made = nullptr;
    switch (src->type) {
        case JSON_OBJECT:
        case JSON_ARRAY: {
            made = src->type == JSON_OBJECT ? json_create_object(parent, name.size(), name.data())
                                            : json_create_array(parent, name.size(), name.data());
            // A failure part way leaves the nodes made so far under parent. Both users build below
            // a root held by json_ptr and return null, so the half-made tree is dropped as a
            // whole.
            if (!made) return false;
            json_object *c = src->children;
            // The walk is bounded by counts as well as by a null link, so it does not depend on
            // the sibling chain ending in null.
            for (uint64_t i = 0; c && i < src->counts; ++i, c = c->next) {
                // List elements are kept under an empty name without asking rename. The microphone
                // rule knows no empty name and would otherwise leave out the whole list.
                const std::optional<std::string> to =
                    src->type == JSON_ARRAY ? std::optional<std::string>("") : rename(c);
                // The same rename is handed down, so one rule serves all depths. A member it
                // refuses is skipped together with its subtree, and that does not count as a
                // failure.
                if (to && !copy_renamed(made, *to, c, rename)) return false;
            }
            return true;
        }
        default: {
            // Every leaf as text: the service's values are texts, and a bare number keeps its digits.
            const len_str v = src->value;
            return json_create_string(parent, name.size(), name.data(), v.len, v.data) != nullptr;
        }
    }
}

// The current form of the microphone reply's older data; null when it cannot be made.
json_object *mic_reply_current(json_object *old) {
    // The old tree is only read. The result is a separate tree that the caller owns, and an early
    // return frees the partial one through root.
    if (!old || old->type != JSON_OBJECT) return nullptr;
    json_ptr root(json_create_object(nullptr, 0, nullptr));
    if (!root) return nullptr;
    // Matching is exact and ignores depth, so "Token" becomes "token" both in the settings block
    // and inside "Entity". A name absent from kMicMembers answers none and is left out.
    auto member = [](const json_object *n) -> std::optional<std::string> {
        for (const auto &[from, to] : kMicMembers)
            if (name_of(n) == from) return std::string(to);
        return std::nullopt;
    };
    // The number is the length of the name after it, so the two must change together. A reply
    // without "Result" just gets no "ret".
    if (json_object *ret = json_get_child(old, nullptr, 6, "Result"))
        if (!copy_renamed(root.get(), "ret", ret, member)) return nullptr;
    // Only the first configuration is used and further ones are left out. If there is none, or it
    // is not an object, the result carries no "conf" but is still returned.
    json_object *confs = json_get_child(old, nullptr, 14, "Configurations");
    json_object *first =
        confs && (confs->type == JSON_OBJECT || confs->type == JSON_ARRAY) ? confs->children : nullptr;
    // For example, {"Result": {"Code": "0"}, "Configurations": [{"Token": "mic1", "Level": "50"}]}
    // becomes {"ret": {"code": "0"}, "conf": {"mic1": {"token": "mic1", "level": "50"}}}. The
    // block's own name is a key chosen here and does not pass through member.
    if (first && first->type == JSON_OBJECT) {
        json_object *conf = json_create_object(root.get(), 4, "conf");
        // A list's first element has no name: the camera's token names it.
        std::string block(name_of(first));
        if (block.empty())
            if (json_object *t = json_get_child(first, nullptr, 5, "Token"); t && t->type != JSON_OBJECT)
                block.assign(t->value.data ? t->value.data : "", t->value.len);
        // Reached when the block has neither a name nor a usable token; the settings still need a
        // key under "conf".
        if (block.empty()) block = "conf0";
        if (!conf || !copy_renamed(conf, block, first, member)) return nullptr;
    }
    return root.release();
}

// The network reply's current data (as the schemas converted it) with its result code as "Code".
json_object *net_reply_code(json_object *converted) {
    // Builds a full copy instead of renaming in place. Since copy_renamed writes leaves as text,
    // numbers in the converted data come out as strings here too.
    json_ptr root(json_create_object(nullptr, 0, nullptr));
    if (!root || !converted || converted->type != JSON_OBJECT) return nullptr;
    auto keep = [](const json_object *n) -> std::optional<std::string> {
        const json_object *up = n->parent;
        // True only for direct members of the root's own "ret": the grandparent must exist and
        // have no parent. So "ret"."code" becomes "Code", while a "code" deeper down or under
        // another member keeps its name. This reads the source tree's parent links, so converted
        // has to be a root itself.
        const bool in_ret = up && up->parent && !up->parent->parent && name_of(up) == "ret";
        if (in_ret && name_of(n) == "code") return std::string("Code");
        return std::string(name_of(n));
    };
    // Top-level members are copied under their own names without asking keep, which sees only what
    // lies below them.
    json_object *c = converted->children;
    for (uint64_t i = 0; c && i < converted->counts; ++i, c = c->next)
        if (!copy_renamed(root.get(), name_of(c), c, keep)) return nullptr;
    return root.release();
}

// A schema resource as a definition list, or null (logged).
pack_def_list *load_schema(const platform::Paths &paths, const char *name) {
    std::optional<std::string> text = paths.read_resource(name, "pdef");
    if (!text) {
        MLOG_T(1, "err: create_def_list() failed: no bundle resource [%s.pdef]. %s:%d\n", name, MLOG_AT);
        return nullptr;
    }
    xml_node *root = xml_create(text->c_str());
    if (!root) {
        MLOG_T(1, "err: create_def_list() failed when xml_create(%s.pdef). %s:%d\n", name, MLOG_AT);
        return nullptr;
    }
    pack_def_list *list = pack_def_list_create(root);
    // The XML tree is needed only while the list is built, so it is released before the result is
    // checked and goes away on failure too.
    xml_destroy(root);
    if (!list)
        MLOG_T(1, "err: create_def_list() failed when pack_def_list_create(%s.pdef). %s:%d\n", name, MLOG_AT);
    return list;
}

// Leaves room for output about twice as long as the input, as member names can grow. A text of
// 1,000,000 bytes asks for 2,004,096; short texts get the kConvertBufSize minimum.
int64_t convert_buf_size(size_t text_len) {
    return std::max<int64_t>(TAVUMsgTranslator::kConvertBufSize, int64_t(text_len) * 2 + 4096);
}

// pack_file_json_convert into a buffer sized for the text; none when it does not convert.
Text convert(const pack_def *from, std::string_view text, const pack_def *to) {
    std::vector<char> buf(size_t(convert_buf_size(text.size())));
    int64_t n = pack_file_json_convert(from, int64_t(text.size()), text.data(), to, int64_t(buf.size()),
                                       buf.data(), 0);
    // Zero counts as failure along with negative results, so a returned text is never empty. The
    // length comes from n, not from a terminator.
    if (n <= 0) return std::nullopt;
    return std::string(buf.data(), size_t(n));
}

}  // namespace

const std::array<TAVUMsgTranslator::NamePair, TAVUMsgTranslator::kPairCount> &TAVUMsgTranslator::nameTable() {
    return kPairs;
}

const char *TAVUMsgTranslator::oldNameOf(std::string_view new_name) {
    for (const P &p : kPairs)
        if (new_name == p.new_name) return p.old_name;
    return nullptr;
}

const char *TAVUMsgTranslator::newNameOf(std::string_view old_name) {
    for (const P &p : kPairs)
        if (old_name == p.old_name) return p.new_name;
    return nullptr;
}

TAVUMsgTranslator::TAVUMsgTranslator(const platform::Paths &paths, std::function<bool()> srvSpv)
    : paths_(paths), srvSpv_(std::move(srvSpv)) {}

// The definitions kept in def_ojb_list_ were obtained from these lists and are not released one by
// one.
TAVUMsgTranslator::~TAVUMsgTranslator() {
    pack_def_list_destroy(new_def_list_);
    pack_def_list_destroy(old_def_list_);
}

bool TAVUMsgTranslator::create_def_list() {
    // Fast path without the lock. The acquire pairs with the release store at the end, so a thread
    // that sees true also sees the finished table.
    if (built_.load(std::memory_order_acquire)) return true;
    std::lock_guard<std::mutex> g(build_m_);
    // Another thread may have finished the build while this one waited for the lock. The mutex
    // already orders the data, so a relaxed load is enough.
    if (built_.load(std::memory_order_relaxed)) return true;
    // A list that loaded is kept when the other one fails, so the next call retries only the
    // missing one. The table is filled only once both are present.
    if (!new_def_list_) new_def_list_ = load_schema(paths_, "tavui_new_def");
    if (!old_def_list_) old_def_list_ = load_schema(paths_, "tavui_old_def");
    if (!new_def_list_ || !old_def_list_) return false;
    def_ojb_list_.reserve(kPairs.size());
    for (const P &p : kPairs) {
        Def_ojb o;
        // Each list is searched by the name of its own side: for one pair, "ccm_ntp_get" in the
        // new list and "GetNTPRequest" in the old one. The entry is stored even if a definition is
        // null; def_n2o and def_o2n test for that.
        o.new_def = pack_def_get(new_def_list_, std::char_traits<char>::length(p.new_name), p.new_name);
        o.old_def = pack_def_get(old_def_list_, std::char_traits<char>::length(p.old_name), p.old_name);
        o.n_type = p.old_name;
        o.old_type = p.new_name;
        def_ojb_list_.emplace(p.new_name, std::move(o));
    }
    builds_.fetch_add(1);
    // Must stay the last write: once it is visible, other threads read def_ojb_list_ without the
    // lock, and the table is not changed again.
    built_.store(true, std::memory_order_release);
    return true;
}

// Takes no lock, so it may be called only after create_def_list has returned true.
const Def_ojb *TAVUMsgTranslator::entry(std::string_view new_name) const {
    auto it = def_ojb_list_.find(std::string(new_name));
    return it == def_ojb_list_.end() ? nullptr : &it->second;
}

Text TAVUMsgTranslator::def_n2o(const Text &type, const Text &dataJson) {
    if (!type || !dataJson) return std::nullopt;
    // Without schemas, or without both definitions for this type, the data is passed through as it
    // is. None is kept for missing arguments and for a conversion that was tried and failed, which
    // makes checkMsgRqt refuse the request.
    if (!create_def_list()) return dataJson;
    const Def_ojb *o = entry(*type);
    if (!o || !o->new_def || !o->old_def) return dataJson;
    Text out = convert(o->new_def, *dataJson, o->old_def);
    if (!out)
        MLOG_T(1, "err: def_n2o(type[%s], len[%zu]) failed when pack_file_json_convert(). %s:%d\n",
               type->c_str(), dataJson->size(), MLOG_AT);
    return out;
}

Text TAVUMsgTranslator::def_o2n(const Text &type, std::string_view dataJson) {
    if (!type || dataJson.empty()) return std::nullopt;
    // Stricter than def_n2o: data that cannot be converted for lack of a schema gives none instead
    // of the original text, so a reader of the new layout is not handed the old one.
    if (!create_def_list()) return std::nullopt;
    // The type is an older name here, while the table is keyed by new names, hence the extra step
    // through newNameOf.
    const char *new_name = newNameOf(*type);
    const Def_ojb *o = new_name ? entry(new_name) : nullptr;
    if (!o || !o->new_def || !o->old_def) return std::nullopt;
    Text out = convert(o->old_def, dataJson, o->new_def);
    if (!out)
        MLOG_T(1, "err: def_o2n(type[%s], len[%zu]) failed when pack_file_json_convert(). %s:%d\n",
               type->c_str(), dataJson.size(), MLOG_AT);
    return out;
}

bool TAVUMsgTranslator::checkMsgRqt(Text &type, Text &dataJson) {
    // True means the request may be sent, not that something was changed. srvSpv_ is asked for
    // each message, so its answer may change over time; an empty function counts as false.
    if (!type || (srvSpv_ && srvSpv_())) return true;
    const char *old_name = oldNameOf(*type);
    if (!old_name) return true;
    if (dataJson) {
        // Conversion comes before the rename because def_n2o looks the entry up by the new name.
        // It also means that a refused request keeps its type and data untouched.
        Text data = def_n2o(type, dataJson);
        if (!data) {
            MLOG_T(1,
                   "err: checkMsgRqt(type[%s]) failed: the request data does not convert, nothing is sent. "
                   "%s:%d\n",
                   type->c_str(), MLOG_AT);
            return false;
        }
        dataJson = std::move(data);
    }
    type = old_name;
    return true;
}

void TAVUMsgTranslator::checkMsgRsp(const MJsonMsgPtr &msg) {
    if (srvSpv_ && srvSpv_()) return;
    if (!msg) return;
    if (!msg->data()) {
        msg->setData(nullptr);
        return;
    }
    // Only the older names of the table were renamed; any other reply keeps its data.
    if (!msg->type() || !newNameOf(*msg->type())) return;
    // Handled before the schema path, so this reply converts even if the schema lists cannot be
    // loaded.
    if (*msg->type() == kMicReply) {
        json_object *current = mic_reply_current(msg->data());
        if (!current)
            MLOG_T(1,
                   "err: checkMsgRsp(type[%s]) failed to convert the settings: the data is dropped. %s:%d\n",
                   msg->type()->c_str(), MLOG_AT);
        current ? msg->adoptData(current) : msg->setData(nullptr);
        return;
    }
    std::string text;
    // Encodes with a buffer that doubles while json_encode reports it too small. The last try is
    // the first size at or above PACK_FILE_MAX_WORK, so oversized data ends in the failure branch
    // below instead of growing without limit.
    for (size_t size = size_t(kConvertBufSize);; size *= 2) {
        text.resize(size);
        int64_t n = json_encode(msg->data(), text.data(), text.size());
        if (n >= 0 && size_t(n) < text.size()) {
            text.resize(size_t(n));
            break;
        }
        if (n != JSON_ERR_BUFFER || size >= size_t(PACK_FILE_MAX_WORK)) {
            // An empty text is the failure mark tested after the loop, so the filler bytes from
            // resize have to be cleared here.
            text.clear();
            break;
        }
    }
    if (text.empty()) {
        MLOG_T(1, "err: checkMsgRsp(type[%s]) failed when json_encode(data): the data is dropped. %s:%d\n",
               msg->type()->c_str(), MLOG_AT);
        msg->setData(nullptr);
        return;
    }
    Text converted = def_o2n(msg->type(), text);
    if (!converted || converted->empty()) {
        MLOG_T(1, "err: checkMsgRsp(type[%s], len[%zu]) failed when def_o2n(): the data is dropped. %s:%d\n",
               msg->type()->c_str(), text.size(), MLOG_AT);
        msg->setData(nullptr);
        return;
    }
    json_ptr tree(json_decode(converted->size(), converted->data()));
    // The renamed copy is finished before reset lets go of the tree it was read from. If the copy
    // fails, tree becomes null, just as when the converted text does not decode, and null is what
    // adoptData receives.
    if (tree && *msg->type() == kNetReply) tree.reset(net_reply_code(tree.get()));
    msg->adoptData(tree.release());
}

}  // namespace ipc
