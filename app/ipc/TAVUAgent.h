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
// Operations: every TAVU_ operation takes the waiting screen last, keeps it in callbackRef under the
// operation's key (one screen per key: a second request of a kind replaces the first screen) and
// sends one request; its completion reads the reply on the main thread and calls that screen.
// Sign-in results go to the first registered screen that implements TAVU_LoginDone. Snapshot
// downloads run on a thread of their own and record thumbnails on `operation`; they only download,
// decode and write files, and hand pictures to the screens on the main thread.
//
// Log module "app.ipc.tavua.TAVUAgent".
#pragma once
#include <atomic>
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
    std::optional<int64_t> msgId;  // none: no cell is meant
};

// A colour of the bundle file "config": red, green, blue and alpha, 0..1.
struct TAVUColor {
    double red = 0, green = 0, blue = 0, alpha = 1;
    bool operator==(const TAVUColor &) const = default;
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
    // The newest page of the message and recording lists starts here.
    static constexpr int64_t kNewestPage = 2147483647;
    static constexpr int64_t kFirstRecordPage = -30;
    static constexpr int64_t kFirstInfoPage = -40;
    static constexpr int64_t kNextPage = -20;
    // A manual recording is kept for 60 s and renewed every 50 s.
    static constexpr const char *kKeepValue = "60000";
    static constexpr const char *kStopValue = "-1";
    static constexpr int64_t kKeepRecordMs = 50000;
    static constexpr int64_t kSnapshotTimeoutSec = 30;
    // The placeholder of a recording without cached thumbnail (a bundle picture).
    static constexpr const char *kPlaceholderImage = "camera_logo.png";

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

    // ---- operations (main thread); the screen is told through its completion callback

    void TAVU_Login(const Text &srv, const Text &user, const std::optional<PasswordMD5> &passwordMD5,
                    const TAVUAgentDelegatePtr &ref);
    void TAVU_Play(const Text &sn, const Text &profile_token, int64_t fps, const Text &protocol,
                   const TAVUAgentDelegatePtr &ref);
    void TAVU_DelDevice(const Text &sn, const TAVUAgentDelegatePtr &ref);
    // A none password probes the camera without one.
    void TAVU_AddDevice(const Text &sn, const Text &pwd, const TAVUAgentDelegatePtr &ref);
    void TAVU_ChangePassword(const Text &oldpwd, const Text &pwd, int32_t guest,
                             const TAVUAgentDelegatePtr &ref);
    void TAVU_ResetPassword(const Text &user, const Text &oldpwd, const Text &pwd, int32_t guest,
                            const TAVUAgentDelegatePtr &ref);
    void TAVU_Register(const Text &srv, const Text &user, const Text &password,
                       const TAVUAgentDelegatePtr &ref);
    void TAVU_RecoveryPassword(const Text &srv, const Text &user, const TAVUAgentDelegatePtr &ref);
    void TAVU_Snapshot(const Text &sn, const TAVUAgentDelegatePtr &ref);
    // Starts a manual recording on the camera, or stops the one running.
    void TAVU_Record(const Text &sn, const TAVUAgentDelegatePtr &ref);
    // A page of recordings or messages: kNewestPage for the newest, else the id to page back from.
    void TAVU_GetRecordList(const Text &sn, int64_t start, const TAVUAgentDelegatePtr &ref);
    void TAVU_Replay(const Text &sn, const Text &profile_token, const Text &protocol,
                     const TAVUAgentDelegatePtr &ref);
    void TAVU_GetInfoList(const Text &sn, int64_t start, const TAVUAgentDelegatePtr &ref);
    void TAVU_GetVideoSource(const Text &sn, const TAVUAgentDelegatePtr &ref);
    // conf: the image settings as a JSON member text ({brightness:"50",...}).
    void TAVU_SetVideoSource(const Text &sn, const Text &conf, const TAVUAgentDelegatePtr &ref);

    // True when an input of the default video capture device opens. Refused access shows the
    // alert "mcs_please_allow_access_camera" (its button goes to onButton) and gives false; any
    // other failure gives false without alert.
    bool checkCamera(std::function<void(int button)> onButton);
    // Makes the folder with its missing parents; true when it exists afterwards.
    bool createDirectoryAtPath(const std::string &path);
    // "red", "blue", "green" and "darkgreen" in any case; none for any other name.
    static std::optional<TAVUColor> getColorByText(len_str name);
    // Reads the bundle file "config" (colours and switches); a missing or bad file gives no
    // colours and 0 for both switches.
    void getConfigInfo();
    const std::optional<TAVUColor> &button_color() const { return button_color_; }
    const std::optional<TAVUColor> &button_title_color() const { return button_title_color_; }
    int64_t regByEmail() const { return regByEmail_; }
    void setRegByEmail(int64_t v) { regByEmail_ = v; }
    int64_t alertIndependent() const { return alertIndependent_; }
    void setAlertIndependent(int64_t v) { alertIndependent_ = v; }
    // The keep-alive timer of a manual recording, 0 when none; the camera it keeps recording.
    platform::TimerId keepRecord_timer() const { return keepRecord_timer_; }
    const Text &recordingSn() const { return recordingSn_; }

    // ---- completions (main thread; the tests and the fuzz target call them with replies)
    void onLoginRet(const MJsonMsgPtr &msg);
    void onTAVU_PlayDone(const MJsonMsgPtr &msg);
    void TAVU_delDeviceDone(const MJsonMsgPtr &msg);
    void TAVU_addDeviceDone(const MJsonMsgPtr &msg);
    void TAVU_changePasswordDone(const MJsonMsgPtr &msg);
    void TAVU_ResetPasswordDone(const MJsonMsgPtr &msg);
    void TAVU_RegisterDone(const MJsonMsgPtr &msg);
    void TAVU_recoveryPasswordDone(const MJsonMsgPtr &msg);
    void TAVU_getVideoSourceDone(const MJsonMsgPtr &msg);
    void TAVU_setVideoSourceDone(const MJsonMsgPtr &msg);
    void getSnapshotURL(const MJsonMsgPtr &msg);
    void getRecordStatus(const MJsonMsgPtr &msg);
    // The reply of a start or stop sent to the camera `sn`.
    void onRecord(const MJsonMsgPtr &msg, const std::string &sn);
    void on_keepRecord_timer();
    void keepRecordDone(const MJsonMsgPtr &msg);
    void TAVU_getRecordListDone(const MJsonMsgPtr &msg);
    void TAVU_getInfoListDone(const MJsonMsgPtr &msg);
    void TAVU_replay(const MJsonMsgPtr &msg);

    // Whether a reply reports success in data."ret": "ret" present and without a non-empty "code".
    static bool retSuccess(const MJsonMsgPtr &msg);
    // The cache file of a record thumbnail: <home>/tmp/<sn>/<token>.jpg; none when the serial
    // number or the token cannot name a file.
    std::optional<std::string> recordThumbnailPath(const std::string &sn, const std::string &token) const;
    // Snapshot downloads running now.
    int64_t snapshotsRunning() const { return snapshots_->load(); }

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

    // callbackRef: the waiting screen or serial number of a key (none when the key holds the
    // other kind or nothing).
    void setRef(const std::string &key, const TAVUAgentDelegatePtr &screen);
    void setRefSn(const std::string &key, const Text &sn);
    TAVUAgentDelegatePtr refScreen(const std::string &key) const;
    Text refSn(const std::string &key) const;
    void removeRef(const std::string &key);
    // The handler of a request: the completion on the agent while it lives.
    MsgHandler completion(void (TAVUAgent::*done)(const MJsonMsgPtr &));
    // A request that could not start is answered like one that got no reply (on the next pass
    // of the main loop, never inside the operation).
    void failLater(void (TAVUAgent::*done)(const MJsonMsgPtr &), int64_t rc);
    std::string localized(const char *key) const;
    // The sign-in result for the first registered screen that implements it.
    void reportLogin(bool ok, const Text &text);
    void stopKeepRecord();
    void startSnapshotDownload(const std::string &url);
    void downloadImgOnRecordView(const AlarmInfoPtr &entry, const std::string &sn);
    platform::ImagePtr placeholder();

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

    std::optional<TAVUColor> button_color_, button_title_color_;
    int64_t regByEmail_ = 0;
    int64_t alertIndependent_ = 0;
    // The camera a manual recording was started on: keep-alives and the stop go to it.
    Text recordingSn_;
    // Counts recordings started, so that a keep-alive answer of an earlier one changes nothing.
    uint64_t recordGeneration_ = 0;
    platform::ImagePtr placeholder_;
    // Set when the agent goes: snapshot downloads end at once and call nobody.
    std::shared_ptr<platform::CancelToken> shutdown_ = std::make_shared<platform::CancelToken>();
    std::shared_ptr<std::atomic<int64_t>> snapshots_ = std::make_shared<std::atomic<int64_t>>(0);
};

}  // namespace ipc
