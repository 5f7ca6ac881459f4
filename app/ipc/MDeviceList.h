// The client's picture of the account: its cameras (MDevice) in an MDeviceList with the count of
// cameras that have unread messages, and the facts that survive a restart (MDeviceInfo) kept in the
// device-list file.
//
// Threads: main-thread objects without locks; every access belongs on the main thread.
//
// Ownership: the list holds its cameras and saved facts by shared pointers; a camera points back
// at the list that holds it (devList) without owning it. The list sets the link when it takes a
// camera and clears it when the camera leaves (delDevice, reset) or the list goes, so a camera
// still held elsewhere never changes a list it is no longer in.
//
// The device-list file (relaxed JSON, written atomically with mode 0600):
//   {list:[{serial_number:"..",firmware_version:"..",nick:"..",max_msg_id:N,min_msg_id:N,
//           readed_msg_id:N},...]}
// firmware_version and nick only when the camera has one; the reader also takes "model" and
// "about_msg_counts". Saved facts are never removed: the file keeps every camera this phone saw.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/ipc/MJsonMsg.h"
#include "platform/image.h"

namespace ipc {

class MDeviceList;

// The saved part of a camera.
struct MDeviceInfo {
    Text serialNumber;
    Text nick;
    Text firmwareVersion;
    Text model;
    int64_t maxMsgID = 0;
    int64_t minMsgID = 0;
    int64_t aboutMsgIDCounts = 0;
    int64_t readedMsgID = 0;
};
using MDeviceInfoPtr = std::shared_ptr<MDeviceInfo>;

// One camera of the account.
class MDevice {
  public:
    MDevice() = default;
    ~MDevice() = default;
    MDevice(const MDevice &) = delete;
    MDevice &operator=(const MDevice &) = delete;

    bool needUpdate = false;  // nothing sets it; the settings screens read it
    Text serialNumber;
    Text nick;
    Text firmwareVersion;
    Text model;
    Text wifs;  // Wi-Fi signal text
    Text wifq;  // Wi-Fi quality text
    platform::ImagePtr img;
    int64_t aboutMsgIDCounts = 0;
    Text mfc;   // manufacturer text
    Text logo;  // address of the maker's logo

    // These three keep the list's unreadDevCounts.
    const Text &status() const { return status_; }
    void setStatus(Text status);
    int64_t maxMsgID() const { return maxMsgID_; }
    void setMaxMsgID(int64_t id);
    int64_t readedMsgID() const { return readedMsgID_; }
    void setReadedMsgID(int64_t id);
    int64_t minMsgID() const { return minMsgID_; }
    void setMinMsgID(int64_t id) { minMsgID_ = id; }

    // "online" in any letter case.
    bool isOnline() const;
    // maxMsgID - readedMsgID while online and positive, else 0.
    int64_t getUnreadMsgIDCounts() const;
    int64_t unreadMsgIDCounts() const { return getUnreadMsgIDCounts(); }
    // Adds delta to the list's unreadDevCounts when delta is not 0 and the camera is listed.
    void tryUpdateUnreadDevCounts(int64_t delta);

    // The list that holds the camera, or null.
    MDeviceList *devList() const { return devList_; }

  private:
    friend class MDeviceList;
    void change_unread(int64_t before);

    Text status_;
    int64_t maxMsgID_ = 0;
    int64_t minMsgID_ = 0;
    int64_t readedMsgID_ = 0;
    MDeviceList *devList_ = nullptr;
};
using MDevicePtr = std::shared_ptr<MDevice>;

// Whether a text is absent or empty.
inline bool text_empty(const Text &t) {
    return !t || t->empty();
}

class MDeviceList {
  public:
    using InfoTable = std::map<std::string, MDeviceInfoPtr, std::less<>>;

    // The device-list file in the documents folder. The agent forms the name from the session's
    // user before anybody signed in, so it is this one name for every account on the phone.
    static constexpr const char *kFileName = "(null)-devlist.js";

    MDeviceList() = default;
    // Clears the back link of every camera still listed.
    ~MDeviceList();
    MDeviceList(const MDeviceList &) = delete;
    MDeviceList &operator=(const MDeviceList &) = delete;

    int32_t counts() const { return static_cast<int32_t>(ary_.size()); }
    int32_t unreadDevCounts() const { return unreadDevCounts_; }
    void setUnreadDevCounts(int32_t n) { unreadDevCounts_ = n; }

    // Cameras by serial number, and in list order (the order they were added in).
    const std::unordered_map<std::string, MDevicePtr> &dict() const { return dict_; }
    const std::vector<MDevicePtr> &ary() const { return ary_; }
    // Saved facts of every camera this phone has seen; none before the first load or delete.
    const std::optional<InfoTable> &localInfoDict() const { return localInfoDict_; }

    MDevicePtr getDevice(std::string_view serialNumber) const;
    MDevicePtr getDeviceByIndex(int32_t index) const;

    // Puts the camera at the end of the list, replacing a listed camera of its serial number, with
    // the saved facts merged in. 0; -1 for a camera without serial number (logged).
    int64_t addDevice(const MDevicePtr &dev);
    // Takes the camera out, its facts into the saved table. 0 (also when it is not listed).
    int64_t delDevice(std::string_view serialNumber);
    // Empties the list, keeping (and refreshing) the saved facts.
    void reset();

    // Reads the device-list file into a new saved table (nothing for no path).
    void loadLocalDeviceInfo(const Text &path);
    // Refreshes the saved facts from the list and writes them. 0; -1 when nothing was written
    // (no path, no table, an empty table or a failed write; the file keeps what it held).
    int64_t saveLocalDeviceInfo(const Text &path);
    void loadDevInfoFromJsonFile(const std::string &path, InfoTable &dict);
    int64_t saveDevInfoToJsonFile(const std::string &path, const InfoTable &dict);

    // Copies every listed camera into the saved facts.
    void updateDevInfoList();
    // Merges saved facts into a camera (texts it lacks, ids where the saved one is greater).
    static void updateDeviceByDeviceInfo(MDevice &dev, const MDeviceInfo &info);
    // Copies a camera into saved facts.
    static void updateDeviceInfoByDevice(MDeviceInfo &info, const MDevice &dev);

    // The file's text for a saved table (also what saveDevInfoToJsonFile writes); none for an
    // empty table.
    static Text render_file(const InfoTable &dict);
    // Reads a file's text into the table (elements without serial number skipped; a later
    // element replaces an earlier one of its number), calling `each` for every entry read. The
    // number of entries read.
    static int64_t parse_file(std::string_view text, InfoTable &dict,
                              const std::function<void(const MDeviceInfo &info)> &each = {});

  private:
    std::unordered_map<std::string, MDevicePtr> dict_;
    std::vector<MDevicePtr> ary_;
    std::optional<InfoTable> localInfoDict_;
    int32_t unreadDevCounts_ = 0;
};

}  // namespace ipc
