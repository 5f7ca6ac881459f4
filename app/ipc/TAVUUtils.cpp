/*
 * Keeps the app's configuration record in a JSON file and supplies small helpers for camera QR
 * texts, message texts, parameter lists, the camera hotspot, the sign-in context, frame-rate
 * budgets and server addresses. Configuration travels from the file through a packed record,
 * described by a schema and matching offsets, into a TavuiConf value that is cached until the next
 * save. Path, cache and file access share one mutex, which the public methods take before calling
 * the *_locked helpers. The message table and build date are built on first use and only read
 * afterwards. The sign-in context is built as JSON, then encrypted, then base64-encoded.
 */
#include "app/ipc/TAVUUtils.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "app/ipc/private_file.h"
#include "mcore/basex.h"
#include "mcore/mtime.h"
#include "mcore/pack.h"
#include "mcore/printf_ex.h"
#include "mdev_id/dev_id.h"
#include "mencrypt/mdes.h"
#include "mpack_file/pack_file.h"

PRINTF_EX_MODULE("app.ipc.tavua.TAVUUtils")

namespace ipc {

// Passed to both the load and the save call, so it defines the file's members and the record's
// layout alike. Adding, removing or reordering a member means changing the kOff offsets,
// kConfSize, conf_from_record and record_of in the same step.
const char *const TAVUUtils::kConfSchema = R"(<tavui_conf type="tavui_conf">
  <user type="lenstr"/>
  <password type="lenstr"/>
  <password_md5 type="lenstr"/>
  <server type="lenstr"/>
  <profile_id type="uint32" info="profile id, 0:auto 1:160x90 2:320x180 3:640x360 4:1280x720"/>
  <dis_audio type="uint32"/>
  <dis_vibrate type="uint32"/>
  <buf type="uint32" info="0:0s 1:5s 2:10s 3:15s"/>
  <version type="lenstr"/>
  <exSrv type="lenstr"/>
  <ring type="uint32"/>
</tavui_conf>)";

namespace {

// Places of the members in the record's fixed part.
enum : size_t {
    // A lenstr member takes 12 bytes, a 4-byte length followed by an 8-byte pointer, and a uint32
    // takes 4. Four texts therefore put kOffProfileId at 48, four numbers put kOffVersion at 64,
    // and two more texts put kOffRing at 88, which ends the record at 92.
    kOffUser = 0,
    kOffPassword = 12,
    kOffPasswordMd5 = 24,
    kOffServer = 36,
    kOffProfileId = 48,
    kOffDisAudio = 52,
    kOffDisVibrate = 56,
    kOffBuf = 60,
    kOffVersion = 64,
    kOffExSrv = 76,
    kOffRing = 88,
    kConfSize = 92,
};

// Copies the bytes out, so the result outlives the record. A zero length or a null pointer both
// read as the empty string.
std::string rec_text(const char *rec, size_t off) {
    len_str s = pack_rec_str(rec + off);
    return s.len && s.data ? std::string(s.data, s.len) : std::string();
}

// Stores only a length and a borrowed pointer: `s` must stay alive and unmodified until the record
// has been used. An empty text is written as length 0 with a null pointer, which rec_text reads
// back as empty.
void rec_set_text(char *rec, size_t off, const std::string &s) {
    pack_rec_set_u32(rec + off, static_cast<uint32_t>(s.size()));
    pack_rec_set_ptr(rec + off + 4, s.empty() ? nullptr : s.data());
}

// The result shares no memory with the record, which is what lets load_locked unload the record
// straight afterwards.
TavuiConf conf_from_record(const void *record) {
    const char *rec = static_cast<const char *>(record);
    TavuiConf c;
    c.user = rec_text(rec, kOffUser);
    c.password = rec_text(rec, kOffPassword);
    c.password_md5 = rec_text(rec, kOffPasswordMd5);
    c.server = rec_text(rec, kOffServer);
    c.profile_id = pack_rec_u32(rec + kOffProfileId);
    c.dis_audio = pack_rec_u32(rec + kOffDisAudio);
    c.dis_vibrate = pack_rec_u32(rec + kOffDisVibrate);
    c.buf = pack_rec_u32(rec + kOffBuf);
    c.version = rec_text(rec, kOffVersion);
    c.exSrv = rec_text(rec, kOffExSrv);
    c.ring = pack_rec_u32(rec + kOffRing);
    return c;
}

// The fixed part of a record whose texts point into `c` (valid while c lives unchanged).
std::vector<char> record_of(const TavuiConf &c) {
    // Starts zeroed at the full fixed size, so the setters below write inside the buffer at their
    // offsets.
    std::vector<char> rec(kConfSize, 0);
    char *r = rec.data();
    rec_set_text(r, kOffUser, c.user);
    rec_set_text(r, kOffPassword, c.password);
    rec_set_text(r, kOffPasswordMd5, c.password_md5);
    rec_set_text(r, kOffServer, c.server);
    pack_rec_set_u32(r + kOffProfileId, c.profile_id);
    pack_rec_set_u32(r + kOffDisAudio, c.dis_audio);
    pack_rec_set_u32(r + kOffDisVibrate, c.dis_vibrate);
    pack_rec_set_u32(r + kOffBuf, c.buf);
    rec_set_text(r, kOffVersion, c.version);
    rec_set_text(r, kOffExSrv, c.exSrv);
    pack_rec_set_u32(r + kOffRing, c.ring);
    return rec;
}

// Folds only A to Z, independent of the locale; other bytes pass through unchanged.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    // Keeps the loop from indexing past the end of a text shorter than the prefix. An empty prefix
    // matches any text.
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (lower(s[i]) != lower(prefix[i])) return false;
    return true;
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
    // The size test must come first: with a suffix longer than the text the unsigned subtraction
    // would wrap and substr would throw.
    return s.size() >= suffix.size() && starts_with_ci(s.substr(s.size() - suffix.size()), suffix);
}

struct MsgEntry {
    const char *key;
    // Used differently by the two tables: build_msg_table stores a kMsgKeys value as it stands,
    // but passes a kZoneKeys value through the localizer and stores the resulting text.
    const char *value;
};

// Message codes to text keys, looked up as prefix + code.
constexpr MsgEntry kMsgKeys[] = {
    {"msg.record", "mcs_record"},
    {"msg.config", "mcs_config"},
    {"msg.talk", "mcs_talk"},
    {"msg.play", "mcs_play"},
    {"msg.sdcard", "mcs_sdcord"},
    {"msg.reboot", "mcs_reboot"},
    {"msg.upgrade", "mcs_upgrade"},
    {"msg.device", "mcs_device"},
    {"msg.alert", "mcs_alert"},
    {"msg.io", "mcs_io"},
    {"msg.motion", "mcs_motion_alert"},
    {"msg.pir", "mcs_pir"},
    {"msg.isp", "mcs_isp"},
    {"msg.CcmGetSnapshotUri", "mcs_snapshot"},
    {"msg.start", "mcs_start"},
    {"msg.stop", "mcs_stop"},
    {"msg.full", "mcs_full"},
    {"msg.insert", "mcs_inserted"},
    {"msg.finish", "mcs_finish"},
    {"msg.motion_alert", "mcs_motion_alert"},
    {"msg.snapshot", "mcs_snapshot"},
    {"msg.segment", ""},
    {"msg.online", "mcs_online"},
    {"msg.offline", "mcs_offline"},
    {"msg.erase", "mcs_erasing"},
    {"msg.write", "mcs_writing"},
    {"msg.failure", "mcs_fault"},
    {"msg.CcmSetDeviceNick", "mcs_nick"},
    {"msg.CcmSetAudioOutputConfiguration", "mcs_talk"},
    {"msg.CcmSetAudioSourceConfiguration", "mcs_mic"},
    {"msg.CcmSetUser", "mcs_modify_password"},
    {"msg.CcmSetOsd", "mcs_osd"},
    {"msg.CcmSetNetwokInfo", "mcs_network"},
    {"msg.CcmSetAudioEncoderConfiguration", "mcs_audio_setting"},
    {"msg.CcmSetVideoEncoderConfiguration", "mcs_video"},
    {"msg.alerter", "mcs_alert_on"},
    {"msg.nick", "mcs_input_nick"},
    {"msg.network", "mcs_network"},
    {"msg.osd", "mcs_osd"},
    {"msg.audio", "mcs_audio_setting"},
    {"msg.video", "mcs_video"},
    {"msg.speaker", "mcs_talk"},
    {"msg.mic", "mcs_mic"},
    {"msg.date", "mcs_set_time"},
    {"msg.mount", "mcs_mounted"},
    {"msg.umount", "mcs_unmounted"},
    {"msg.repairing", "mcs_repairing"},
    {"msg.formating", "mcs_formating"},
    {"msg.init", ""},
    {"msg.download", "mcs_download"},
    {"motion_alert", "mcs_motion_alert"},
    {"io_alert", "mcs_i_o_alarm"},
};

// Time zones to the localisation keys whose texts name them.
constexpr MsgEntry kZoneKeys[] = {
    {"UTC+01:00", "1"},  {"UTC+02:00", "2"},       {"UTC+03:00", "3"},  {"UTC+03:30", "4"},
    {"UTC+04:00", "5"},  {"UTC+05:30", "6"},       {"UTC+05:45", "7"},  {"UTC+08:00", "8"},
    {"UTC+09:00", "9"},  {"UTC+10:00", "0"},       {"UTC-01:00", "11"}, {"UTC-03:00", "12"},
    {"UTC-04:00", "12"}, {"UTC-04:30", "13"},      {"UTC-05:00", "14"}, {"UTC-07:00", "15"},
    {"UTC-08:00", "16"}, {"UTC-09:00", "mcs_sat"}, {"UTC-10:00", "23"}, {"UTC00:00", "3242"},
};

// Frame-rate numbers by hardware model prefix, first match wins.
constexpr struct {
    // Compared case-sensitively with the start of the machine name. Longer, specific entries must
    // stay ahead of the family's catch-all: "iPhone3,1" stops at "iPhone3" with 120, while
    // "iPhone12,1" falls through to "iPhone" with 800.
    const char *prefix;
    // Not a rate to use directly; TAVU_GetFpsBudget scales it by the picture size.
    int64_t fps;
} kFpsByModel[] = {
    {"iPhone1,1", 40}, {"iPhone1,2", 60}, {"iPhone2,1", 100}, {"iPhone3", 120}, {"iPhone4", 250},
    {"iPhone5", 500},  {"iPhone6", 800},  {"iPhone", 800},    {"iPod1", 40},    {"iPod2", 60},
    {"iPod3", 100},    {"iPod4", 120},    {"iPod5", 250},     {"iPod", 250},    {"iPad1", 100},
    {"iPad2", 250},    {"iPad3,1", 500},  {"iPad3,2", 500},   {"iPad3,3", 500}, {"iPad3,4", 600},
    {"iPad3,5", 600},  {"iPad3,6", 600},  {"iPad4", 800},     {"iPad", 800},    {"i386", 400},
    {"x86_64", 800},
};

// A missing node, a failed string read and an empty string give the same empty result, so callers
// cannot tell them apart.
std::string value_text(json_object *node) {
    len_str v{};
    if (!node || json_get_string(node, &v) != 0 || !v.len || !v.data) return {};
    return std::string(v.data, v.len);
}

}  // namespace

// Only a reference is kept, so the platform must outlive this object.
TAVUUtils::TAVUUtils(platform::Platform &platform) : p_(platform) {}

std::string TAVUUtils::TAVU_GetDocumentPath(std::string_view name) const {
    return p_.paths().document_path(name);
}

void TAVUUtils::TAVU_InitConfPath() {
    std::lock_guard<std::mutex> g(conf_m_);
    if (conf_path_.empty()) conf_path_ = TAVU_GetDocumentPath(kConfFileName);
    // The file is read only when level 5 logging is on, which spares normal runs the extra disk
    // access on every load and save.
    if (MLOG_ON(5)) {
        std::optional<std::string> text = platform::read_file(conf_path_);
        MLOG_T(5, "debug: TAVU_InitConfPath() path[%s] text[%s]. %s:%d\n", conf_path_.c_str(),
               text ? text->c_str() : "(null)", MLOG_AT);
    }
}

std::string TAVUUtils::confPath() {
    std::lock_guard<std::mutex> g(conf_m_);
    if (conf_path_.empty()) conf_path_ = TAVU_GetDocumentPath(kConfFileName);
    return conf_path_;
}

// The caller must hold conf_m_. A failed load leaves the cache empty, so the next call goes back
// to the file.
std::optional<TavuiConf> TAVUUtils::load_locked() {
    if (cached_) return cached_;
    if (conf_path_.empty()) conf_path_ = TAVU_GetDocumentPath(kConfFileName);
    struct stat st;
    // Separates a file that does not exist, an ordinary state that returns none silently, from one
    // that exists but fails to load, which is logged below.
    if (stat(conf_path_.c_str(), &st) != 0) return std::nullopt;
    void *rec = pack_file_load_json2(kConfSchema, "tavui_conf", conf_path_.c_str());
    if (!rec) {
        MLOG_T(2, "warn: TAVU_LoadConf() failed when pack_file_load_json2(%s). %s:%d\n", conf_path_.c_str(),
               MLOG_AT);
        return std::nullopt;
    }
    // The copy has to be made before the unload, since the record's texts are reached through
    // pointers held in it.
    cached_ = conf_from_record(rec);
    pack_file_unload(rec);
    return cached_;
}

// The caller must hold conf_m_. `conf` must not change during the call, because the packed record
// points into its strings.
int64_t TAVUUtils::save_locked(const TavuiConf &conf) {
    if (conf_path_.empty()) conf_path_ = TAVU_GetDocumentPath(kConfFileName);
    // The cache goes whatever happens: the next load reads what the file holds.
    cached_.reset();
    std::vector<char> rec = record_of(conf);
    // Has to be created and checked before the write. The error return below leaves without
    // commit(), so only a completely written file is committed.
    PrivateFileSave save(conf_path_);
    if (!save.ok() || pack_file_save_json2(kConfSchema, "tavui_conf", rec.data(), conf_path_.c_str()) != 0) {
        MLOG_T(1, "err: TAVU_SaveConf() failed when saving [%s]. %s:%d\n", conf_path_.c_str(), MLOG_AT);
        return -1;
    }
    save.commit();
    return 0;
}

std::optional<TavuiConf> TAVUUtils::TAVU_LoadConf() {
    // Called before the lock is taken, because it locks conf_m_ itself and std::mutex cannot be
    // locked twice by one thread. The same order holds in TAVU_SaveConf and TAVU_UpdateConf.
    TAVU_InitConfPath();
    std::lock_guard<std::mutex> g(conf_m_);
    return load_locked();
}

int64_t TAVUUtils::TAVU_SaveConf(const TavuiConf &conf) {
    TAVU_InitConfPath();
    std::lock_guard<std::mutex> g(conf_m_);
    return save_locked(conf);
}

// `change` runs with conf_m_ held, so it must not call confPath or the load, save and update
// methods of the same object, which would lock the mutex again. Lengthy work in it also holds up
// other threads that need the configuration.
int64_t TAVUUtils::TAVU_UpdateConf(const std::function<void(TavuiConf &conf)> &change) {
    TAVU_InitConfPath();
    std::lock_guard<std::mutex> g(conf_m_);
    // Works on a copy, so the cached record is not altered by `change`. A file that is missing or
    // does not load starts from a default record.
    TavuiConf conf = load_locked().value_or(TavuiConf{});
    if (change) change(conf);
    return save_locked(conf);
}

// Walks the text once from the front, with `p` at the start of the next unread line. The order is
// fixed: an "ID:" line, an "SN:" or bare serial line, "Password:", then "PasswordMD5:", where
// lines may be absent but unknown ones are not skipped. For "ID:abc\r\nPassword:xyz" the id
// becomes "abc" and the password "xyz". The outputs are slices of `text`, so its buffer must
// outlive them.
int64_t TAVUUtils::TAVU_ParseQRText(len_str text, len_str *id, len_str *password, len_str *password_md5) {
    if (id) *id = len_str{};
    if (password) *password = len_str{};
    if (password_md5) *password_md5 = len_str{};
    if (!text.data || text.len < 3) return 0;
    const char *p = text.data;
    const char *const end = text.data + text.len;
    auto rest = [&] { return std::string_view(p, size_t(end - p)); };
    auto line_end = [&](const char *from) {
        while (from < end && *from != '\r' && *from != '\n') ++from;
        return from;
    };
    // Past the value, one carriage return and one line feed.
    auto next_line = [&](const char *value_end) {
        // Skips a single line break, be it "\r\n", "\n" or "\r". A blank line is therefore not
        // passed over: `p` stays on it, no later prefix matches, and parsing ends with what was
        // found so far.
        const char *q = value_end;
        if (q < end && *q == '\r') ++q;
        if (q < end && *q == '\n') ++q;
        return q;
    };
    // Advances `p` even when `out` is null, so a caller that does not want a value still gets the
    // lines after it.
    auto take = [&](size_t prefix_len, len_str *out) {
        const char *v = p + prefix_len;
        const char *e = line_end(v);
        if (out) *out = len_str{uint64_t(e - v), const_cast<char *>(v)};
        p = next_line(e);
    };

    if (starts_with_ci(rest(), "ID:")) {
        take(3, id);
        if (p == end) return 0;
    }
    if (end - p < 3) return 0;
    if (starts_with_ci(rest(), "SN:")) {
        // Replaces an id taken from an "ID:" line just before.
        take(3, id);
    } else if (end - p >= 6 && starts_with_ci(rest(), "1jfieg")) {
        const char *e = line_end(p);
        unsigned char dev[8] = {0};
        // The line must be exactly 13 characters long, decode with result 7 and yield bytes that
        // begin with "IPC". Failing this also clears an id already set from an "ID:" line.
        if (e - p != 13 || dev_id_from_sn(13, p, sizeof dev, dev) != 7 || std::memcmp(dev, "IPC", 3) != 0) {
            if (id) *id = len_str{};
            return -1;
        }
        // Prefix length 0, because a bare serial line has no label and the whole line is the id.
        take(0, id);
    }
    if (end - p < 9) return 0;
    // Does not swallow a "PasswordMD5:" line when the plain password is absent, as the ninth
    // character there is "M" and not ":".
    if (starts_with_ci(rest(), "Password:")) take(9, password);
    if (end - p < 12 || !starts_with_ci(rest(), "PasswordMD5:")) return 0;
    take(12, password_md5);
    return 0;
}

// Runs once, through msg_once_. Zone texts are localised at that moment and kept, so a later
// change of language does not reach them.
void TAVUUtils::build_msg_table() {
    for (const MsgEntry &e : kMsgKeys) msg_table_.emplace(e.key, e.value);
    for (const MsgEntry &e : kZoneKeys) msg_table_.emplace(e.key, p_.localizer().text(e.value));
}

std::string TAVUUtils::TAVU_GetMsgText(std::string_view prefix, std::string_view code) {
    // Once the table is built it is only read, so the lookup below needs no lock.
    std::call_once(msg_once_, [this] { build_msg_table(); });
    std::string key(prefix);
    key += code;
    auto it = msg_table_.find(key);
    // "msg." with "record" gives "mcs_record"; an unknown code such as "foo" comes back as "foo",
    // without the prefix. A key stored with an empty value, such as "msg.segment", counts as found
    // and gives an empty text.
    return it == msg_table_.end() ? std::string(code) : it->second;
}

// Returns a node inside `params`, not a copy, so it is usable only while that tree lives. The
// first element whose name matches decides, and in each element the short "n" is tried before
// "name". The comparison is case-sensitive.
json_object *TAVUUtils::TAVU_FindParam(json_object *params, uint64_t name_len, const char *name) {
    if (!params || params->type != JSON_ARRAY || params->counts == 0 || !params->children) return nullptr;
    const std::string_view want(name ? name : "", name ? name_len : 0);
    json_object *el = params->children;
    for (uint64_t i = 0; i < params->counts; ++i, el = el->next) {
        len_str v{};
        json_object *n = json_get_child(el, nullptr, 1, "n");
        if (n && json_get_string(n, &v) == 0 && len_str_view(v) == want)
            return json_get_child(el, nullptr, 1, "v");
        json_object *nm = json_get_child(el, nullptr, 4, "name");
        if (nm && json_get_string(nm, &v) == 0 && len_str_view(v) == want)
            return json_get_child(el, nullptr, 5, "value");
    }
    return nullptr;
}

std::string TAVUUtils::TAVU_GetParamString(json_object *params, uint64_t name_len, const char *name) {
    return value_text(TAVU_FindParam(params, name_len, name));
}

int64_t TAVUUtils::TAVU_GetParamInt(json_object *params, uint64_t name_len, const char *name) {
    json_object *v = TAVU_FindParam(params, name_len, name);
    int64_t out = 0;
    // 0 stands for a missing parameter and for one that does not read as a number, as well as for
    // a real 0. Use TAVU_FindParam where the difference matters.
    if (!v || json_get_long(v, &out) != 0) return 0;
    return out;
}

Text TAVUUtils::TAVU_GetCurrentSSID(Text *bssid) const {
    if (bssid) bssid->reset();
    std::optional<platform::WifiInfo> wifi = p_.system().wifi();
    if (!wifi) return std::nullopt;
    MLOG_T(4, "info: TAVU_GetConnectedIPCDevID() with {SSID = \"%s\"; BSSID = \"%s\"}. %s:%d\n",
           wifi->ssid.c_str(), wifi->bssid.c_str(), MLOG_AT);
    // Set before the name is checked, so a caller can receive a base station id even when the
    // returned name is none.
    if (bssid && !wifi->bssid.empty()) *bssid = wifi->bssid;
    if (wifi->ssid.empty()) return std::nullopt;
    return wifi->ssid;
}

// Needs three things to agree: a network name starting with "ipc", a decodable id inside it, and a
// phone address in the hotspot's subnet. The name alone would not show that the phone has an
// address there.
Text TAVUUtils::TAVU_GetConnectedIPCDevID() const {
    Text ssid = TAVU_GetCurrentSSID(nullptr);
    if (!ssid || ssid->size() < 8 || !starts_with_ci(*ssid, "ipc")) return std::nullopt;
    unsigned char dev[8] = {0};
    // Drops the "ipc" in front and the last two characters, which are not decoded but do remain in
    // the returned id. A 16-character name has 11 characters decoded and 13 returned. The minimum
    // length of 8 above leaves at least 3 to decode.
    const std::string coded = ssid->substr(3, ssid->size() - 5);
    if (dev_id_from_sn(int64_t(coded.size()), coded.data(), sizeof dev, dev) < 1) return std::nullopt;
    std::optional<std::string> ip = p_.system().local_ipv4();
    in_addr addr{};
    if (!ip || inet_pton(AF_INET, ip->c_str(), &addr) != 1) return std::nullopt;
    const uint32_t host = ntohl(addr.s_addr);
    if ((host & 0xFFFFFF00u) != 0xC0A8BC00u) return std::nullopt;  // 192.168.188.0/24
    return ssid->substr(3);
}

std::string TAVUUtils::build_date_from(const char *compile_date) {
    static const char kMonths[] = "Jan_Feb_Mar_Apr_May_Jun_Jul_Aug_Sep_Oct_Nov_Dec";
    char mon[4] = {0};
    int day = 0, year = 0;
    // %d skips leading blanks, so the double space __DATE__ puts before a one-digit day is
    // accepted: "Jan  5 2024" gives "2024-01-05".
    if (!compile_date || std::sscanf(compile_date, "%3s %d %d", mon, &day, &year) != 3 ||
        std::strlen(mon) != 3)
        return {};
    const char *at = std::strstr(kMonths, mon);
    if (!at) return {};
    // Month names start 4 characters apart: "Mar" is found at offset 8, and 8 / 4 + 1 is 3.
    int month = int(at - kMonths) / 4 + 1;
    char out[32];
    std::snprintf(out, sizeof out, "%04d-%02d-%02d", year, month, day);
    return out;
}

const char *TAVUUtils::TAVU_GetBuildDate() {
    // The string is not modified after this, so the returned pointer stays valid as long as this
    // object lives.
    std::call_once(date_once_, [this] { build_date_ = build_date_from(__DATE__); });
    return build_date_.c_str();
}

Text TAVUUtils::client_context_text(const Text &user) {
    const platform::SystemFacts f = p_.system().facts();
    // Owns the tree from here on, so the early returns below release it too.
    json_ptr hold(json_create_object(nullptr, 0, nullptr));
    json_object *root = hold.get();
    if (!root) return std::nullopt;
    auto str = [](json_object *parent, const char *name, const std::string &value) {
        json_create_string(parent, std::strlen(name), name, value.size(), value.data());
    };
    auto obj = [](json_object *parent, const char *name) {
        return json_create_object(parent, std::strlen(name), name);
    };
    str(root, "time", mtime_to_str(0));
    json_object *sys = obj(root, "sys");
    str(sys, "name", f.os_name);
    str(sys, "ver", f.os_version);
    json_object *dev = obj(root, "dev");
    if (f.machine) str(dev, "arch", *f.machine);
    str(dev, "model", f.device_model);
    str(dev, "name", f.device_name);
    json_object *app = obj(root, "app");
    str(app, "name", f.app.name);
    str(app, "id", f.app.id);
    str(app, "ver", f.app.version);
    str(app, "build", std::string(TAVU_GetBuildDate()) + "T" + __TIME__);
    json_object *net = obj(root, "net");
    str(net, "ip", f.local_ipv4 && !f.local_ipv4->empty() ? *f.local_ipv4 : "0.0.0.0");
    Text bssid;
    Text ssid = TAVU_GetCurrentSSID(&bssid);
    if (ssid) str(net, "ssid", *ssid);
    if (bssid) str(net, "bssid", *bssid);
    if (user && !user->empty()) str(root, "user", *user);

    std::vector<char> buf(4096);
    int64_t n = json_encode(root, buf.data(), buf.size());
    // A result that fills the buffer counts as failure, so an accepted document has 1 to 4095
    // bytes.
    if (n <= 0 || n >= int64_t(buf.size())) {
        MLOG_T(1, "err: TAVU_BuildClientContext() failed when json_encode() [%ld]. %s:%d\n", long(n),
               MLOG_AT);
        return std::nullopt;
    }
    return std::string(buf.data(), size_t(n));
}

Text TAVUUtils::TAVU_BuildClientContext(const Text &user, const Text &key) {
    // Without a key there is no context at all; the document is never passed on unencrypted.
    if (!key) return std::nullopt;
    Text doc = client_context_text(user);
    if (!doc) return std::nullopt;
    std::vector<unsigned char> enc(4096);
    int64_t n = mdes_enc(doc->data(), int64_t(doc->size()), key->data(), int64_t(key->size()), enc.data(),
                         int64_t(enc.size()));
    if (n <= 0) {
        MLOG_T(1, "err: TAVU_BuildClientContext() failed when mdes_enc(len[%zu]) [%ld]. %s:%d\n", doc->size(),
               long(n), MLOG_AT);
        return std::nullopt;
    }
    static const char kPrefix[] = "data:application/octet-stream;base64,";
    std::vector<char> out(4096);
    // Leaves out the literal's terminating zero, so the base64 text follows directly after the
    // comma. The 37-character prefix leaves 4059 bytes of `out`, enough for the base64 of roughly
    // 3040 encrypted bytes, a tighter limit than the size of `enc`.
    const size_t plen = sizeof kPrefix - 1;
    std::memcpy(out.data(), kPrefix, plen);
    int64_t b =
        basex_encode(enc.data(), n, out.data() + plen, int64_t(out.size() - plen), 0, BASEX_ALPHABET_BASE64);
    if (b <= 0) {
        MLOG_T(1, "err: TAVU_BuildClientContext() failed when basex_encode(len[%ld]). %s:%d\n", long(n),
               MLOG_AT);
        return std::nullopt;
    }
    return std::string(out.data(), plen + size_t(b));
}

int64_t TAVUUtils::TAVU_GetFpsBudget(int64_t width, int64_t height) const {
    std::optional<std::string> machine = p_.system().machine();
    // Stays in force when the machine name is unknown or matches no prefix.
    int64_t fps = 800;
    if (machine) {
        for (const auto &e : kFpsByModel) {
            if (machine->rfind(e.prefix, 0) == 0) {
                fps = e.fps;
                break;
            }
        }
    }
    int64_t area = 0;
    // Sizes so large that the product overflows get no budget at all.
    if (__builtin_mul_overflow(width, height, &area) || __builtin_mul_overflow(area, int64_t(10), &area) ||
        area == 0)
        return 0;
    // 921600 equals 1280 x 720 and `area` carries a factor of 10, so a picture of that size gets a
    // tenth of the model's number: 800 gives 80 and 250 gives 25. At 640x360, a quarter of the
    // area, 800 gives 320. The division drops fractions, so a very large picture can reach 0.
    return fps * 921600 / area;
}

Text TAVUUtils::TAVU_NormalizeServerURL(const Text &server) {
    if (!server) return std::nullopt;
    if (server->empty()) return std::string();
    std::string out = starts_with_ci(*server, "http://") ? *server : "http://" + *server;
    if (ends_with_ci(out, "/ccm") || ends_with_ci(out, "/ccm/")) return out;
    out += out.back() == '/' ? "ccm" : "/ccm";
    return out;
}

}  // namespace ipc
