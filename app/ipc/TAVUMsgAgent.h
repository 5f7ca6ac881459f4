// TAVUMsgAgent: the account's session with the cloud service, and every request made in it.
//
// The session: a server lookup through a gateway (a certified server list; the gateway's
// address is cached by number in the stored configuration), a Diffie-Hellman key exchange,
// the sign-in, and a node id on every request, sealed with the shared key. Session requests
// are translated for older servers, sent to the session server, checked for session errors
// and, after a silent re-sign-in, sent once more with a fresh node id. The camera-control
// builders and the account requests (sign-up, recovery, password change and reset, sign-out)
// sit on top.
//
// Ownership: made by create() and held by shared pointers. Every worker thread (a request, a
// sign-in, the keep-debug-link job, the gateway address cache) holds the agent while it runs,
// so the agent goes when its owner and the last worker let go; main-loop timers hold it weakly.
//
// Threads. Builders and account requests are called on the main thread; each request runs on a
// worker of its own and its reply reaches the handler on the main thread while the worker
// waits (MJsonMsgAgent). The session fields are under one mutex: a request takes the shared key,
// sid, lid and its sequence number as one snapshot. One sign-in runs at a time (a screen's or a
// silent one); a screen's sign-in started meanwhile waits for the running one. A request that
// meets a session error while a sign-in runs waits for it and sends again; one built under a
// session older than the current one sends again without signing in; otherwise it signs in
// silently itself (and posts "againmmq" once for that sign-in). Each request is sent again at
// most once. tavuSend() blocks and may wait for a sign-in that delivers to the main thread: it
// belongs on a worker thread.
//
// Texts given by callers go into the data texts between double quotes with '"', '\' and control
// characters escaped (a text without them stays as it is); member texts that a caller composes
// (json, osd, conf, task) go in as given.
//
// Log module "app.ipc.tavua.TAVUMsgAgent". Node ids, keys and password proofs appear at the
// debug level only.
#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/ipc/MJsonMsgAgent.h"
#include "app/ipc/SessionConstants.h"
#include "app/ipc/TAVUMsgTranslator.h"
#include "app/ipc/TAVUUtils.h"

namespace ipc {

// The 16-byte MD5 of a password (see TAVUMsgAgent::passwordDigest).
using PasswordMD5 = std::array<uint8_t, 16>;

// Job records handed to worker threads.
struct TAVUCall {
    Text type;
    Text dataJson;
    MsgHandler onMsg;
};
struct MLoginTask {
    Text srv;
    Text user;
    std::optional<PasswordMD5> passwordMD5;
    MsgHandler onMsg;
};
struct MRegisterTask {
    Text srv;
    Text user;
    Text password;
    MsgHandler onMsg;
};
struct MRecoverPasswordTask {
    Text srv;
    Text user;
    MsgHandler onMsg;
};
struct MKeepDebugLinkTask {
    Text srv;
    // Set by StopKeepDebugLink (or the agent's end); the job leaves at once.
    std::mutex m;
    std::condition_variable cv;
    bool stopped = false;
};

// What the sign-in's device query tells of the server.
struct ServerFacts {
    std::string code;  // data."Result"."Code"; the query failed unless it is present and empty
    bool code_present = false;
    Text type, serialNumber, nick, version;  // none when empty
    bool spv = false;                        // spv "v1", any case
};

// What one gateway reply yields.
struct GatewayReading {
    Text server;  // the first "http" element of the certified list (else the reply's own list)
    Text cert, name, pubk;
    bool cert_dropped = false;  // a certificate came but did not decode or named another user
};

struct SessionOptions {
    // One step of the keep-debug-link waits (15 steps after a parsed reply, 3 otherwise).
    int64_t keep_debug_step_ms = 1000;
    // The message queue's pacing.
    MMQOptions mmq;
    // Tests: run on a session request's worker once no sign-in runs or waits, before the request
    // reads the session's server.
    std::function<void()> sign_ins_settled;
};

class TAVUMsgAgent : public MJsonMsgAgent, public std::enable_shared_from_this<TAVUMsgAgent> {
  protected:
    // Only create() (and derived classes) make agents: they must be held by shared pointers.
    struct Key {};

  public:
    static std::shared_ptr<TAVUMsgAgent> create(platform::Platform &platform,
                                                SessionConstants constants = SessionConstants::production(),
                                                SessionOptions options = {});
    TAVUMsgAgent(Key, platform::Platform &platform, SessionConstants constants, SessionOptions options);
    ~TAVUMsgAgent() override;

    TAVUUtils &utils() { return utils_; }
    TAVUMsgTranslator &translator() { return translator_; }
    const SessionConstants &constants() const { return constants_; }

    // ---- helpers shared with the screens

    // The MD5 of the first n bytes of the password's UTF-8 text, n being its length in UTF-16
    // code units (the whole text for ASCII): what the service stores and checks.
    static PasswordMD5 passwordDigest(std::string_view utf8);
    // The text as it may stand between double quotes of a data text: '\' and '"' escaped, control
    // characters as \b \f \n \r \t or \u00XX; every other byte as it is.
    static std::string escapeText(std::string_view text);

    // ---- lookup, exchange, node ids

    // The session server for the user (srv itself when given and not empty); never empty.
    Text tavuGetSrv(const Text &srv, const Text &user, Text *cert, Text *name, Text *pubk);
    // Caches the gateway by address: "<scheme>://<first IPv4>[:<port>]<path>" in the stored
    // configuration's exSrv (unless it holds that already). Synchronous; the lookup runs it on a
    // worker.
    void url_replace_domain_to_ip(const Text &gateway);
    // PEM text of binary key data (pem_key_encode), or none.
    static Text pemKeyFromBin(const Text &type, len_str key);
    // The key exchange with srv, synchronous. 0, or -2 on failure; the reply (possibly none) goes
    // to onMsg once either way.
    int64_t cacs_dh_req(const Text &srv, Text *outShareKey, int64_t *outTid, int64_t *outLid,
                        MsgHandler onMsg);

    // The session node id (empty without shared key or sid); each call takes a new sequence number.
    std::string tavuBuildNid();
    // The node id by the session's link id with the next sequence number.
    std::string tavuBuildNidByLid();
    // The node id by link id for the key (empty when key or lid is missing).
    static std::string tavuBuildNidbyLidEx(const Text &key, int64_t lid, int64_t seq);

    // ---- sign-in

    // Starts the sign-in on a worker. 0; -1 (nothing started) for an empty user, no digest or no
    // handler. Every reply of the sequence goes to onMsg; a sequence that stops early (device
    // query, key exchange) sends one nil after the stopping reply, unless that reply was nil or
    // had no type or no data.
    int64_t tavuLogin(const Text &srv, const Text &user, const std::optional<PasswordMD5> &passwordMD5,
                      MsgHandler onMsg);
    // The sign-in sequence on this thread (waits for a sign-in that runs).
    void doLogin(const std::shared_ptr<MLoginTask> &task);
    // Told (main thread) when a silent re-sign-in is refused for a wrong password. 0.
    int64_t setAutoLoginFailedCallback(MsgHandler onMsg);
    // Replaces the digest the silent re-sign-in uses. 0; -1 for none.
    int64_t updateCachedPasswordMD5(const std::optional<PasswordMD5> &passwordMD5);

    // ---- session requests

    // A session request, synchronous (see the notes on threads above). Null when there is no
    // session server or no type; a reply without tree when the request could not be made or
    // translated (nothing is sent then) or did not come back. A reply refused for want of
    // permission gets the type "permission.denied".
    MJsonMsgPtr tavuSend(const Text &type, const Text &dataJson);
    // The same on a new worker; the reply (or nil) goes to onMsg on the main thread. 0; -1 when no
    // worker could be started. Every builder below ends here.
    virtual int64_t tavuSendAysn(const Text &type, const Text &dataJson, MsgHandler onMsg);
    // The URL of a session request, translated for an older server, without sending it; none
    // when it cannot be made.
    Text tavuBuildURL(const Text &type, const Text &dataJson);
    // The session check of a reply: 0 nothing, 1 signed in again, -1 signing in again failed,
    // -2 permission denied (the alert is shown). A reply of the current session.
    enum NidStatus : int64_t {
        kNidOk = 0,
        kNidSignedInAgain = 1,
        kNidSignInFailed = -1,
        kNidPermissionDenied = -2,
    };
    int64_t tryCheckNidStatus(const MJsonMsgPtr &msg);
    // The permission alert: shown 0.5 s later for 2 s, unless an earlier denial came less than
    // 3 s ago (which only moves that moment on).
    void permissionDenied();

    // MD5 of the password under the session key as hex text into buf: *bufSize is its room on
    // entry and the text length on return. Without a shared key buf and *bufSize are left as they
    // are (callers pass zeroed buffers). 0.
    int64_t encryptPassword(const Text &password, int64_t *bufSize, char *buf);
    static int64_t encryptPasswordEx(const Text &key, const Text &password, int64_t *bufSize, char *buf);

    // Keep-debug-link: a device query to srv, then 15 steps of waiting (3 when the reply did not
    // parse), again and again until stopped. -1 when one runs already / none runs.
    int64_t StartKeepDebugLink(const Text &srv);
    int64_t StopKeepDebugLink();
    std::shared_ptr<MKeepDebugLinkTask> keepDebugLinkTask() const;

    // ---- session fields (copies)
    Text ccmSrv() const;
    Text ccmSrvName() const;
    Text ccmSrvCert() const;
    Text ccmSrvPubk() const;
    Text loginSrv() const;
    Text shareKey() const;
    Text user() const;
    Text srvType() const;
    Text srvSerialNumber() const;
    Text srvNick() const;
    Text srvVersion() const;
    Text sysInfo() const;
    void setSysInfo(Text info);
    int64_t sid() const;
    int64_t seq() const { return seq_.load(); }
    int64_t lid() const;
    int64_t tid() const;
    // The last permission denial on the platform's monotonic clock (ms); none.
    std::optional<int64_t> pervtime() const;

    // ---- reply readers (pure: the fuzz targets and the tests call them too)
    static ServerFacts readServerFacts(const MJsonMsg *msg);
    static GatewayReading readGatewayReply(const MJsonMsg *msg, std::string_view user, int64_t key_id);
    // sid of a sign-in reply: data."sid" when data."result" is absent or empty, else 0.
    static int64_t readLoginSid(const MJsonMsg *msg);
    // 0 no session error, 1 a session error, 2 permission denied.
    static int readSessionVerdict(const MJsonMsg *msg);

    // ---- camera-control builders: each sends one request (tavuSendAysn) and returns its result

    int64_t ccm_reboot(const Text &sn, MsgHandler onMsg);
    int64_t ccm_video_srcs_get(const Text &sn, MsgHandler onMsg);
    int64_t ccm_osd_get(const Text &sn, MsgHandler onMsg);
    int64_t ccm_profiles_get_ack(const Text &sn, MsgHandler onMsg);
    int64_t ccm_dev_info_get(const Text &sn, MsgHandler onMsg);
    int64_t ccm_alert_dev_get(const Text &sn, MsgHandler onMsg);
    int64_t ccm_disk_get(const Text &sn, MsgHandler onMsg);
    int64_t ccm_record_task_get(const Text &sn, MsgHandler onMsg);
    int64_t ccm_alert_action_get(const Text &sn, MsgHandler onMsg);
    int64_t ccm_restore(const Text &sn, MsgHandler onMsg);
    int64_t ccm_ntp_get(const Text &sn, MsgHandler onMsg);
    int64_t ccm_date_get(const Text &sn, MsgHandler onMsg);
    int64_t ccm_misc_get(const Text &sn, MsgHandler onMsg);
    int64_t ccm_mic_get(const Text &sn, MsgHandler onMsg);
    int64_t ccm_sd_get(const Text &sn, MsgHandler onMsg);
    int64_t CcmMDGetRequest(const Text &sn, MsgHandler onMsg);
    int64_t GetConfigurationRequest(const Text &sn, MsgHandler onMsg);
    int64_t CcmAlarmGetRequest(const Text &sn, MsgHandler onMsg);
    int64_t CcmMediaGetRequest(const Text &sn, MsgHandler onMsg);

    int64_t ccm_subscribe(const Text &sn, const Text &apns_type, const Text &apns_token,
                          const Text &apns_token_prev, const Text &apns_snd, const Text &apns_mode,
                          MsgHandler onMsg);
    int64_t ccm_upgrade_get(const Text &sn, MsgHandler onMsg);
    int64_t ccm_speaker_get(const Text &sn, MsgHandler onMsg);
    int64_t ccm_img_set(const Text &sn, const Text &conf, MsgHandler onMsg);
    int64_t ccm_net_get(const Text &sn, int32_t force_scan, MsgHandler onMsg);
    int64_t ccm_net_get_wifi(const Text &sn, int32_t force_scan, MsgHandler onMsg);
    // The first argument is not used: the request carries the server's serial number.
    int64_t ccm_devs_get(const Text &ignored, int64_t start, int64_t counts, MsgHandler onMsg);
    int64_t ccm_play(const Text &sn, const Text &profile_token, int64_t fps, const Text &protocol,
                     MsgHandler onMsg);
    int64_t ccm_replay(const Text &sn, const Text &profile_token, const Text &protocol, MsgHandler onMsg);
    int64_t ccm_talk(const Text &sn, const Text &profile_token, const Text &protocol, MsgHandler onMsg);
    int64_t ccm_ptz_ctl(const Text &sn, const Text &profile_token, int64_t step_x, int64_t step_y,
                        int64_t speed_x, int64_t speed_y, MsgHandler onMsg);
    int64_t ccm_dev_add(const Text &sn, const Text &password, MsgHandler onMsg);
    int64_t ccm_nick_set(const Text &nick, const Text &sn, MsgHandler onMsg);
    int64_t ccm_dev_del(const Text &sn, MsgHandler onMsg);
    int64_t ccm_pwd_set(const Text &sn, const Text &oldPwd, const Text &newPwd, int32_t guest,
                        MsgHandler onMsg);
    int64_t ccm_alert_dev_set(const Text &sn, const Text &input, const Text &output, int32_t sen,
                              int32_t night_sen, MsgHandler onMsg);
    int64_t ccm_net_set(const Text &sn, const Text &json, MsgHandler onMsg);
    int64_t ccm_osd_set(const Text &sn, const Text &osd, MsgHandler onMsg);
    int64_t ccm_alert_action_set(const Text &sn, const Text &json, MsgHandler onMsg);
    int64_t ccm_disk_ctl(const Text &sn, const Text &ctrlType, MsgHandler onMsg);
    int64_t ccm_disk_ctlEnable(const Text &sn, const Text &ctrlType, MsgHandler onMsg);
    int64_t ccm_snapshot(const Text &sn, MsgHandler onMsg);
    int64_t ccm_record_task_set(const Text &sn, const Text &task, MsgHandler onMsg);
    int64_t ccm_record_task_set_AllTime(const Text &sn, const Text &allTime, MsgHandler onMsg);
    int64_t ccm_record_task_set_keep(const Text &sn, const Text &keep, MsgHandler onMsg);
    // A nil filter sends the empty text.
    int64_t ccm_msg_get(const Text &sn, int64_t flag, int64_t start_time, int64_t end_time,
                        const Text &filter, int64_t start, int64_t counts, MsgHandler onMsg);
    int64_t ccms_get_ipc_config_req(const Text &sn, MsgHandler onMsg);
    // A complete data text sent as it is, under the type "ccm_dev_info_get".
    int64_t CcmMDSetRequest(const Text &dataJson, MsgHandler onMsg);

    // ---- account requests

    // Sign-up on a worker. 0; -1 (nothing sent) for an empty user or password or no handler.
    int64_t tavuRegister(const Text &srv, const Text &user, const Text &password, MsgHandler onMsg);
    // Recovery on a worker. 0; -1 (nothing sent) for an empty user or no handler.
    int64_t tavuRecoverPassword(const Text &srv, const Text &user, MsgHandler onMsg);
    // Password change in the session (guest 0 the account's, 1 the guest password).
    int64_t cacs_passwd_req(const Text &oldPassword, const Text &newPassword, int32_t guest,
                            MsgHandler onMsg);
    // Password reset without a session, on a worker: lookup, exchange, request; the reply (nil
    // when the exchange failed) goes to onMsg on the main thread. 0.
    int64_t cacs_reset_passwd_req(const Text &user, const Text &oldPassword, const Text &newPassword,
                                  int32_t guest, MsgHandler onMsg);
    // The sign-out, without reply.
    int64_t cacs_logout_req();

  private:
    struct Session {
        Text ccmSrv, ccmSrvName, ccmSrvCert, ccmSrvPubk, loginSrv, shareKey, user;
        Text srvType, srvSerialNumber, srvNick, srvVersion, sysInfo;
        int64_t sid = 0, lid = 0, tid = 0;
        std::optional<PasswordMD5> passwordMD5;
    };
    struct DhResult {
        int64_t rc = -2;
        Text key;
        int64_t tid = 0, lid = 0;
        MJsonMsgPtr reply;
    };

    // The session request under the session epoch it was made in.
    MJsonMsgPtr sessionRequest(const Text &type, const Text &dataJson, uint64_t epoch);
    int64_t checkNidStatus(const MJsonMsgPtr &msg, uint64_t epoch);
    int64_t reSignIn(uint64_t epoch);
    void runLogin(const MLoginTask &task);
    void enterLogin();
    void leaveLogin();
    // Under login_m_: no sign-in runs or waits to run.
    bool signInsDone() const { return !login_running_ && login_queued_ == 0; }
    // Waits until no sign-in runs or waits (not on the main thread, which they deliver to), then
    // gives the session's server and, when `nid` is given, a node id of that session: one snapshot
    // that no sign-in starting meanwhile can clear half-way.
    Text settledSession(std::string *nid);
    // A session node id and (when srv is given) the server, from one snapshot.
    std::string buildNid(Text *srv);
    DhResult dhExchange(const Text &srv);
    void deliver(const MsgHandler &onMsg, const MJsonMsgPtr &msg);
    void deliverStop(const MsgHandler &onMsg, const MJsonMsgPtr &msg);
    void onAutoLoginRet(const MJsonMsgPtr &msg, const std::optional<PasswordMD5> &tried);
    std::string lang() const;
    std::string clientParams(const char *member, const Text &user, const Text &key);
    std::string sessBlock(const Text &sn);
    int64_t sendCamera(const char *type, const Text &sn, const std::string &more, MsgHandler onMsg);
    void doRegister(const MRegisterTask &task);
    void doRecover(const MRecoverPasswordTask &task);
    void doReset(const Text &user, const Text &oldPassword, const Text &newPassword, int32_t guest,
                 const MsgHandler &onMsg);
    void keepDebugLoop(const std::shared_ptr<MKeepDebugLinkTask> &job);
    bool startWorker(const char *name, std::function<void(const std::shared_ptr<TAVUMsgAgent> &self)> fn);

    const SessionConstants constants_;
    const SessionOptions options_;
    TAVUUtils utils_;
    TAVUMsgTranslator translator_;

    mutable std::mutex sm_;  // the session fields
    Session s_;
    std::atomic<int64_t> seq_{0};
    // Sign-ins finished so far: a request remembers the value it was made under.
    std::atomic<uint64_t> epoch_{0};

    std::mutex login_m_;  // one sign-in at a time
    std::condition_variable login_cv_;
    bool login_running_ = false;
    int login_queued_ = 0;  // sign-ins waiting for the running one

    std::mutex cb_m_;
    MsgHandler autoLoginFailed_;

    mutable std::mutex perm_m_;
    std::optional<int64_t> pervtime_;

    mutable std::mutex kd_m_;
    std::shared_ptr<MKeepDebugLinkTask> keepDebug_;
};

}  // namespace ipc
