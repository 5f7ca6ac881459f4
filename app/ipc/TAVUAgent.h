// TAVUAgent: the one object through which the screens use the cloud service.
//
// It owns the session agent (`utils`), the account's device list and the bookkeeping of the
// registered screens. Screens register for pushed messages (TAVU_RegMMQ); the first registration
// on a server that has a message queue creates the queue, subscribes the phone's push token and
// fetches the device list. Every pushed message updates the cameras once and then reaches every
// registered screen. The queue is dropped when the app resigns active and rebuilt when it becomes
// active, after a silent re-sign-in ("againmmq"), when the service calls the queue id invalid, and
// by a 5-s watchdog on the main loop. When the last screen leaves, the device list is saved and
// reset, the queue is destroyed and the session closed.
//
// Ownership: made by create() and held by shared pointers; screens are held by shared pointers
// too (regTasks). Workers and timers hold the agent weakly. Drop the agent from the main thread,
// outside its own callbacks: its destructor waits for the thumbnail tasks it started.
//
// Threads: a main-thread object. Every operation, completion, push and model change runs on the
// main thread; notifications posted on other threads are passed to the main loop. Thumbnail tasks
// (on `operation`, at most two at a time) and logo downloads (on the platform's global queue) only
// download, decode and write files; the model, regTasks and the screens are touched on the main
// thread.
//
// Log module "app.ipc.tavua.TAVUAgent".
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "app/ipc/AlarmInfo.h"
#include "app/ipc/MDeviceList.h"
#include "app/ipc/TAVUMsgAgent.h"
#include "platform/platform.h"

namespace ipc {

// The callbacks of TAVUAgentDelegate, for asking a screen whether it implements one.
enum class TAVUCallback {
    MMQInfo,
    DeviceList,
    LoginDone,
    PlayDone,
    DelDeviceDone,
    AddDeviceDone,
    ChangePasswordDone,
    RegisterDone,
    RecoveryPasswordDone,
    SnapshotDone,
    RecordDone,
    GetRecordListDone,
    ReplayDone,
    GetInfoListDone,
    MicDone,
    GetVideoSourceDone,
    SetVideoSourceDone,
    refreshSrceen,
    refreshImage,
};

// The image settings of a camera: brightness, colour saturation, contrast, sharpness (numbers)
// and the mode (text).
using TAVUParams = std::vector<std::variant<int64_t, std::string>>;

// A record thumbnail for a grid cell: the picture and the message id of the cell.
struct TAVURecordImage {
    platform::ImagePtr img;
    std::optional<int32_t> msgId;  // none: no cell is meant
};

// What the screens implement. Every callback is optional (empty by default). The agent sends
// MMQInfo, DeviceList, LoginDone, refreshSrceen and refreshImage only to screens whose respondsTo
// says they implement them; a screen that starts an operation gets that operation's callback.
class TAVUAgentDelegate {
  public:
    virtual ~TAVUAgentDelegate() = default;
    virtual bool respondsTo(TAVUCallback) const { return false; }

    virtual void TAVU_MMQInfo(const AlarmInfoPtr &) {}
    virtual void TAVU_DeviceList(MDeviceList &) {}
    virtual void TAVU_LoginDone(bool, const Text &) {}
    virtual void TAVU_PlayDone(bool, const Text &) {}
    virtual void TAVU_DelDeviceDone(bool) {}
    virtual void TAVU_AddDeviceDone(bool, const Text &) {}
    virtual void TAVU_ChangePasswordDone(bool, const Text &) {}
    virtual void TAVU_RegisterDone(bool, const Text &) {}
    virtual void TAVU_RecoveryPasswordDone(bool, const Text &) {}
    virtual void TAVU_SnapshotDone(const platform::ImagePtr &) {}
    virtual void TAVU_RecordDone(bool, const Text &) {}
    virtual void TAVU_GetRecordListDone(bool, const std::vector<AlarmInfoPtr> &, bool) {}
    virtual void TAVU_ReplayDone(bool, const Text &) {}
    virtual void TAVU_GetInfoListDone(bool, const std::vector<AlarmInfoPtr> &, bool) {}
    virtual void TAVU_MicDone(bool) {}
    virtual void TAVU_GetVideoSourceDone(bool, const std::optional<TAVUParams> &) {}
    virtual void TAVU_SetVideoSourceDone(bool, const Text &) {}
    // The camera's thumbnail arrived (serial number).
    virtual void refreshSrceen(const std::string &) {}
    virtual void refreshImage(const TAVURecordImage &) {}
};
using TAVUAgentDelegatePtr = std::shared_ptr<TAVUAgentDelegate>;

// The push environment of this build: "development" for a development, ad hoc or enterprise
// profile (release modes 1, 2, 4), "production" otherwise. The platform reads the profile once.
std::string TAVU_GetApnsMode(platform::Platform &platform);

// Whether a text from the service may name a file or folder: [A-Za-z0-9._-] only, not "." or
// "..", 1 to 64 characters.
bool isSafePathComponent(std::string_view name);

class TAVUAgent : public std::enable_shared_from_this<TAVUAgent> {
  protected:
    struct Key {};

  public:
    // The newest server version without a message queue.
    static constexpr const char *kLastVersionWithoutQueue = "13.03.28.00.00";
    static constexpr int64_t kWatchdogMs = 5000;
    // Watchdog ticks without a queue id after which every tick rebuilds the queue.
    static constexpr int64_t kWatchdogTicks = 10;
    static constexpr int64_t kDeviceListCounts = 128;
    static constexpr int64_t kThumbnailTimeoutSec = 15;
    static constexpr int64_t kLogoTimeoutSec = 15;
    static constexpr const char *kThumbnailFolder = "photosIniOS";

    static std::shared_ptr<TAVUAgent> create(platform::Platform &platform,
                                             SessionConstants constants = SessionConstants::production(),
                                             SessionOptions options = {});
    TAVUAgent(Key, platform::Platform &platform, SessionConstants constants, SessionOptions options);
    virtual ~TAVUAgent();
    TAVUAgent(const TAVUAgent &) = delete;
    TAVUAgent &operator=(const TAVUAgent &) = delete;

    platform::Platform &platform() const { return p_; }

    // ---- fields
    int64_t timerCounts() const { return timerCounts_; }
    bool getDevicesListing() const { return getDevicesListing_; }
    void setGetDevicesListing(bool on) { getDevicesListing_ = on; }
    bool isRecording() const { return isRecording_; }
    void setIsRecording(bool on) { isRecording_ = on; }
    bool needUpdate() const { return false; }
    const std::shared_ptr<TAVUMsgAgent> &utils() const { return utils_; }
    // The registered screens in the order they joined.
    const std::vector<TAVUAgentDelegatePtr> &regTasks() const { return regTasks_; }
    bool isRegistered(const TAVUAgentDelegatePtr &screen) const;
    // Adds the screen when it is not registered yet; true when it was added.
    bool addRegTask(const TAVUAgentDelegatePtr &screen);
    bool removeRegTask(const TAVUAgentDelegatePtr &screen);
    MDeviceList &devList() { return *devList_; }
    const std::string &devListFilePath() const { return devListFilePath_; }
    platform::OperationQueue &operation() { return *operation_; }
    // The watchdog timer, 0 when none.
    platform::TimerId onMMQing() const { return onMMQing_; }
    // The waiting screens and serial numbers by key ("play", "snapshot_sn", ...).
    std::map<std::string, std::variant<TAVUAgentDelegatePtr, std::string>> &callbackRef() {
        return callbackRef_;
    }

    // ---- registrations and the device list

    // Registers the screen for pushed messages of the type ("ccm_msg" or "ccm_message") and starts
    // the queue when needed.
    void TAVU_RegMMQ(const Text &type, const Text &field, const Text &value, const TAVUAgentDelegatePtr &ref);
    // Unregisters the screen; the last one closes the queue and the session.
    void TAVU_UnregMMQ(const Text &type, const Text &field, const Text &value,
                       const TAVUAgentDelegatePtr &ref);
    // Registers the screen and fetches the device list again.
    void TAVU_ReloadDeviceListWithRef(const TAVUAgentDelegatePtr &ref);

    // ---- completions and handlers (main thread)
    void onMMQ(const MJsonMsgPtr &msg);
    void onMMQRsp(const MJsonMsgPtr &msg);
    void subScribeRsq(const MJsonMsgPtr &msg);
    void onccm_devs_getRet(const MJsonMsgPtr &msg);
    void onMMQTimer();
    void becomeActive();
    void resignActive();
    void onAgainCreateMMQ();

    // ---- cameras

    enum class FillVariant { add, list };
    // Fills a camera from a device object of the service ("info" of an add, an element of
    // "devs"); nothing unless "sn" and "stat" are non-empty.
    void fillDevice(json_object *obj, FillVariant variant);
    // Queues the list thumbnail task of the camera on `operation`.
    void downloadImgOnListView(const std::string &sn);
    // Whether the session's server has the message queue.
    bool isQueueServer() const;
    static bool isQueueServerVersion(const Text &version);

    // How often a push saved the device-list file so far.
    int64_t pushSaves() const { return pushSaves_; }
    // Logo downloads running now (by address).
    const std::set<std::string> &logosLoading() const { return logosLoading_; }

  protected:
    // Calls fn for every registered screen that implements the callback, in registration order;
    // the screens of the moment (one that leaves meanwhile is still told).
    void forEachScreen(TAVUCallback cb, const std::function<void(TAVUAgentDelegate &)> &fn);

  private:
    using MMQKey = std::tuple<std::string, std::string, std::string>;

    void requestDeviceList();
    void createQueue();
    void observeAppState();
    void stopObserving();
    void startWatchdog();
    void stopWatchdog();
    // A queue task exists (with or without an id).
    bool queueInUse() const;
    void fetchLogo(const std::string &logo);
    // Main-thread steps of the thumbnail task: sets the picture, tells whether to write the file.
    bool takeThumbnail(const std::string &sn, const platform::ImagePtr &img);
    // Runs fn on the main loop now (on the main thread) or later (from any other thread).
    void onMain(std::function<void(TAVUAgent &self)> fn);

    platform::Platform &p_;
    platform::TimerId keepRecord_timer_ = 0;
    int64_t timerCounts_ = 0;
    bool getDevicesListing_ = true;
    bool isRecording_ = false;
    std::shared_ptr<TAVUMsgAgent> utils_;
    std::vector<TAVUAgentDelegatePtr> regTasks_;
    std::unique_ptr<MDeviceList> devList_;
    std::string devListFilePath_;
    std::unique_ptr<platform::OperationQueue> operation_;
    platform::TimerId onMMQing_ = 0;
    std::map<std::string, std::variant<TAVUAgentDelegatePtr, std::string>> callbackRef_;

    // Queue callbacks by type, field and value, counted by the screens that asked for them.
    std::map<MMQKey, int64_t> mmqKeys_;
    bool observing_ = false;
    // The push being handled: a push that reaches the agent through two callbacks is handled once.
    std::weak_ptr<MJsonMsg> lastPush_;
    std::set<std::string> logosLoading_;
    int64_t pushSaves_ = 0;
};

}  // namespace ipc
