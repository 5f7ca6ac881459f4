#include "app/ipc/MDeviceList.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "app/ipc/private_file.h"
#include "mcore/file_ex.h"
#include "mcore/json.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("app.ipc.tavua.MDeviceList")

namespace ipc {

namespace {

// Largest rendering of the file the writer grows to.
constexpr size_t kMaxFileBytes = size_t(64) << 20;

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

Text member_text(json_object *obj, const char *name) {
    len_str v{};
    json_object *n = json_get_child(obj, nullptr, std::strlen(name), name);
    if (!n || json_get_string(n, &v) != 0 || !v.len || !v.data) return std::nullopt;
    return std::string(v.data, v.len);
}

int64_t member_int(json_object *obj, const char *name) {
    int64_t out = 0;
    json_object *n = json_get_child(obj, nullptr, std::strlen(name), name);
    if (!n || json_get_long(n, &out) != 0) return 0;
    return out;
}

}  // namespace

// ---- MDevice ----

bool MDevice::isOnline() const {
    static constexpr std::string_view kOnline = "online";
    if (!status_ || status_->size() != kOnline.size()) return false;
    for (size_t i = 0; i < kOnline.size(); ++i)
        if (lower((*status_)[i]) != kOnline[i]) return false;
    return true;
}

int64_t MDevice::getUnreadMsgIDCounts() const {
    if (readedMsgID_ < maxMsgID_ && isOnline()) return maxMsgID_ - readedMsgID_;
    return 0;
}

void MDevice::tryUpdateUnreadDevCounts(int64_t delta) {
    if (delta != 0 && devList_) devList_->setUnreadDevCounts(devList_->unreadDevCounts() + int32_t(delta));
}

void MDevice::change_unread(int64_t before) {
    const int64_t after = getUnreadMsgIDCounts();
    tryUpdateUnreadDevCounts((after > 0 ? 1 : 0) - (before > 0 ? 1 : 0));
}

void MDevice::setStatus(Text status) {
    const int64_t before = getUnreadMsgIDCounts();
    status_ = std::move(status);
    change_unread(before);
}

void MDevice::setMaxMsgID(int64_t id) {
    const int64_t before = getUnreadMsgIDCounts();
    maxMsgID_ = id;
    change_unread(before);
}

void MDevice::setReadedMsgID(int64_t id) {
    const int64_t before = getUnreadMsgIDCounts();
    readedMsgID_ = id;
    change_unread(before);
}

// ---- MDeviceList ----

MDeviceList::~MDeviceList() {
    for (const MDevicePtr &d : ary_) d->devList_ = nullptr;
}

MDevicePtr MDeviceList::getDevice(std::string_view serialNumber) const {
    auto it = dict_.find(std::string(serialNumber));
    return it == dict_.end() ? nullptr : it->second;
}

MDevicePtr MDeviceList::getDeviceByIndex(int32_t index) const {
    if (index < 0 || size_t(index) >= ary_.size()) return nullptr;
    return ary_[size_t(index)];
}

int64_t MDeviceList::addDevice(const MDevicePtr &dev) {
    if (!dev || !dev->serialNumber) {
        MLOG_T(1, "err: addDevice(dev[%p]) failed: no serial number. %s:%d\n", static_cast<void *>(dev.get()),
               MLOG_AT);
        return -1;
    }
    const std::string sn = *dev->serialNumber;
    delDevice(sn);
    if (localInfoDict_) {
        auto it = localInfoDict_->find(sn);
        if (it != localInfoDict_->end()) updateDeviceByDeviceInfo(*dev, *it->second);
    }
    dict_[sn] = dev;
    ary_.push_back(dev);
    if (dev->getUnreadMsgIDCounts() > 0) ++unreadDevCounts_;
    dev->devList_ = this;
    return 0;
}

int64_t MDeviceList::delDevice(std::string_view serialNumber) {
    auto it = dict_.find(std::string(serialNumber));
    if (it == dict_.end()) return 0;
    MDevicePtr dev = it->second;
    if (!localInfoDict_) localInfoDict_.emplace();
    MDeviceInfoPtr &info = (*localInfoDict_)[std::string(serialNumber)];
    if (!info) {
        info = std::make_shared<MDeviceInfo>();
        info->serialNumber = std::string(serialNumber);
    }
    updateDeviceInfoByDevice(*info, *dev);
    if (dev->getUnreadMsgIDCounts() > 0) --unreadDevCounts_;
    dev->devList_ = nullptr;
    dict_.erase(it);
    ary_.erase(std::remove(ary_.begin(), ary_.end(), dev), ary_.end());
    return 0;
}

void MDeviceList::reset() {
    if (!dict_.empty()) updateDevInfoList();
    // A camera still held elsewhere (a screen, a task) must not count for this list any more.
    for (const MDevicePtr &d : ary_) d->devList_ = nullptr;
    dict_.clear();
    ary_.clear();
    unreadDevCounts_ = 0;
}

void MDeviceList::updateDeviceByDeviceInfo(MDevice &dev, const MDeviceInfo &info) {
    if (text_empty(dev.nick) && !text_empty(info.nick)) dev.nick = info.nick;
    if (text_empty(dev.firmwareVersion) && !text_empty(info.firmwareVersion))
        dev.firmwareVersion = info.firmwareVersion;
    if (text_empty(dev.model) && !text_empty(info.model)) dev.model = info.model;
    if (info.readedMsgID > dev.readedMsgID()) dev.setReadedMsgID(info.readedMsgID);
    if (info.maxMsgID > dev.maxMsgID()) dev.setMaxMsgID(info.maxMsgID);
    if (info.minMsgID > dev.minMsgID()) dev.setMinMsgID(info.minMsgID);
}

void MDeviceList::updateDeviceInfoByDevice(MDeviceInfo &info, const MDevice &dev) {
    info.nick = dev.nick;
    info.firmwareVersion = dev.firmwareVersion;
    info.model = dev.model;
    info.maxMsgID = dev.maxMsgID();
    info.minMsgID = dev.minMsgID();
    info.readedMsgID = dev.readedMsgID();
}

void MDeviceList::updateDevInfoList() {
    if (!localInfoDict_ || ary_.empty()) return;
    for (const MDevicePtr &d : ary_) {
        const std::string &sn = *d->serialNumber;
        MDeviceInfoPtr &info = (*localInfoDict_)[sn];
        if (!info) {
            info = std::make_shared<MDeviceInfo>();
            info->serialNumber = sn;
        }
        updateDeviceInfoByDevice(*info, *d);
    }
}

void MDeviceList::loadLocalDeviceInfo(const Text &path) {
    if (!path) return;
    localInfoDict_.emplace();
    loadDevInfoFromJsonFile(*path, *localInfoDict_);
}

int64_t MDeviceList::saveLocalDeviceInfo(const Text &path) {
    if (!path || !localInfoDict_) return -1;
    updateDevInfoList();
    return saveDevInfoToJsonFile(*path, *localInfoDict_);
}

int64_t MDeviceList::parse_file(std::string_view text, InfoTable &dict,
                                const std::function<void(const MDeviceInfo &info)> &each) {
    if (text.empty()) return 0;
    json_ptr root(json_decode(text.size(), text.data()));
    if (!root) return 0;
    json_object *list = json_get_child(root.get(), nullptr, 4, "list");
    if (!list || list->type != JSON_ARRAY || list->counts == 0 || !list->children) return 0;
    int64_t read = 0;
    json_object *el = list->children;
    for (uint64_t i = 0; i < list->counts; ++i, el = el->next) {
        if (el->type != JSON_OBJECT) continue;
        Text sn = member_text(el, "serial_number");
        if (!sn) continue;
        auto info = std::make_shared<MDeviceInfo>();
        info->serialNumber = sn;
        info->nick = member_text(el, "nick");
        info->firmwareVersion = member_text(el, "firmware_version");
        info->model = member_text(el, "model");
        info->maxMsgID = member_int(el, "max_msg_id");
        info->minMsgID = member_int(el, "min_msg_id");
        info->readedMsgID = member_int(el, "readed_msg_id");
        info->aboutMsgIDCounts = member_int(el, "about_msg_counts");
        if (each) each(*info);
        dict[*sn] = std::move(info);
        ++read;
    }
    return read;
}

void MDeviceList::loadDevInfoFromJsonFile(const std::string &path, InfoTable &dict) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return;  // no file yet
    int64_t len = 0;
    char *text = file_load(path.c_str(), &len, 0);
    if (!text) return;
    parse_file(std::string_view(text, size_t(len)), dict, [this](const MDeviceInfo &info) {
        if (MDevicePtr dev = getDevice(info.serialNumber.value_or(""))) updateDeviceByDeviceInfo(*dev, info);
    });
    file_unload(text);
}

Text MDeviceList::render_file(const InfoTable &dict) {
    if (dict.empty()) return std::nullopt;
    json_ptr root(json_create_object(nullptr, 0, nullptr));
    if (!root) return std::nullopt;
    json_object *list = json_create_array(root.get(), 4, "list");
    if (!list) return std::nullopt;
    auto str = [](json_object *parent, const char *name, const std::string &v) {
        return json_create_string(parent, std::strlen(name), name, v.size(), v.data()) != nullptr;
    };
    auto num = [](json_object *parent, const char *name, int64_t v) {
        return json_create_long(parent, std::strlen(name), name, v) != nullptr;
    };
    size_t want = 1000;
    for (const auto &[sn, info] : dict) {
        json_object *o = json_create_object(list, 0, nullptr);
        bool ok = o && str(o, "serial_number", sn);
        if (ok && !text_empty(info->firmwareVersion)) ok = str(o, "firmware_version", *info->firmwareVersion);
        if (ok && !text_empty(info->nick)) ok = str(o, "nick", *info->nick);
        ok = ok && num(o, "max_msg_id", info->maxMsgID) && num(o, "min_msg_id", info->minMsgID) &&
             num(o, "readed_msg_id", info->readedMsgID);
        if (!ok) {
            MLOG_T(1, "err: render_file() failed when building the tree (no memory). %s:%d\n", MLOG_AT);
            return std::nullopt;
        }
        // Room for every byte written as an escape, so that one pass is enough.
        want += 100 + 6 * (sn.size() + (info->nick ? info->nick->size() : 0) +
                           (info->firmwareVersion ? info->firmwareVersion->size() : 0));
    }
    // The first estimate fits nearly always; the buffer grows until the text fits.
    std::string buf;
    for (size_t size = want; size <= kMaxFileBytes; size *= 2) {
        buf.resize(size);
        int64_t n = json_encode(root.get(), buf.data(), buf.size());
        if (n >= 0 && size_t(n) < buf.size()) {
            buf.resize(size_t(n));
            return buf;
        }
        if (n != JSON_ERR_BUFFER && !(n >= 0)) break;
    }
    MLOG_T(1, "err: render_file(entries[%zu]) failed when json_encode(). %s:%d\n", dict.size(), MLOG_AT);
    return std::nullopt;
}

int64_t MDeviceList::saveDevInfoToJsonFile(const std::string &path, const InfoTable &dict) {
    // An empty table writes nothing: the file keeps what it held.
    if (dict.empty()) return -1;
    Text text = render_file(dict);
    if (!text) return -1;
    return private_file_save(path, *text);
}

}  // namespace ipc
