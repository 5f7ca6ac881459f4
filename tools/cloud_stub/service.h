// cloud_stub::Service: the stand-in's accounts, sign-in and cameras on top of a Server.
//
// It answers, on the Server it is given:
//   ctavugw_get_req      the gateway: a server list and a certificate, the record {user, name,
//                        pubk, signal} signed with the private half of built-in key 5
//   CcmGetDeviceRequest  the server's own facts ("ccm_info_get_ack"; without spv the older
//                        "CcmGetDeviceResponse")
//   cacs_dh_req          the key exchange (the core library's Diffie-Hellman); lid -> key
//   cacs_login_req       sign-in: node id by link id, password proof, client context; sid
//   cacs_reg_req, cacs_recovery_req, cacs_passwd_req (in a session, or a reset by link id),
//   cacs_logout_req
//   the camera requests  every request a client sends to a camera through the service, by the
//                        table of camera_handlers.h
//   ccm_pic_get          the bytes of a picture by token (set by the test, a camera's own picture
//                        for its list thumbnail and its snapshots); an empty body for any other
//   stub_res             a file of the makers' web sites by name (a camera's logo), without a
//                        session: ".../res/stub_res.js?dname=<name>"; status 404 for an unknown name
//   ccm_msg_get          pages of the messages stored per camera
//   mmq_create, mmq_pick, mmq_destroy   the message queues (queues.h); a queue belongs to the
//                        user whose session request first carried its id as "hqid"
//
// Old-server mode (set_old_server): the device query answers without spv, and requests under the
// older message names are converted to the current ones with the client's two schema files,
// handled, and answered under the older reply names with their data converted back (old_names.h).
//
// A camera records while the keep of its last recording request has not run out (the service's
// clock, which a test may replace).
//
// Every check is made from the protocol (protocol.h): node ids are decoded and their seal
// recomputed with the key of their link, a counter is accepted once per link, password proofs
// and client contexts are decrypted. A failed check answers with the service's error text:
// account requests in data."result" (session errors in data."ret" as well), camera requests in
// data."ret"."code". Values are read from the request as the service reads them (the client's
// JSON text was decoded before it was flattened into the query).
//
// Tests declare accounts and cameras, steer the gateway and the server facts, and use the
// controls: invalidate a session, deny a type, fail the next N requests of a type. Every
// request the service decided is kept as a Verdict. All calls are thread-safe.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/cloud_stub/cloud_stub.h"
#include "tools/cloud_stub/old_names.h"
#include "tools/cloud_stub/protocol.h"
#include "tools/cloud_stub/queues.h"

struct dh_mod;

namespace cloud_stub {

// A camera. An account whose name is the serial number of a camera it owns is that camera's
// account (a sign-in by camera id): it signs in with the camera's administrator password, so that a
// ccm_pwd_set of the camera changes both.
struct Camera {
    std::string sn;
    std::string owner;  // account the camera is bound to; empty: free to add
    // Declared passwords; what the service keeps and checks are their digests.
    std::string password = "admin";
    std::optional<std::string> guest_password;
    std::string nick = "camera";
    std::string stat = "online";
    std::string img_ver = "1.2.3";
    std::string model = "IPC-1";
    std::string mfc = "stub";
    std::string logo;
    std::string wifs = "home";
    std::string wifq = "80";
    int64_t record_until_ms = 0;  // the camera records until then (service clock); 0 not at all
    // The camera is not reached yet: this many more ccm_dev_add answer "accounts.user.offline".
    int64_t offline_adds = 0;
    // The camera's picture (JPEG bytes): what its list thumbnail ("p2_..." tokens) and its
    // snapshots show. Empty: none.
    std::string picture;
    // The settings documents by resource, relaxed JSON text (camera_handlers.h); a resource
    // without one has its default document.
    std::map<std::string, std::string> settings;
    // "HOST:PORT" of the camera's rtdp peer: play, talk and replay answer "rtdp://HOST:PORT/live/<sn>",
    // ".../talk/<sn>" and ".../replay/<token>"; "mutp://HOST:PORT" (a utp camera peer) answers the
    // same paths behind "mutp://". Empty: "rtdp://stub/<sn>/<token>",
    // "rtdp://stub/<sn>/talk/<token>" and "rtdp://stub/<sn>/replay/<token>".
    std::string media_address;
    // When set, the URL answered instead.
    std::string play_url;
    std::string talk_url;
    std::string replay_url;
    // The data of the last accepted request of each camera type, keys as in the query.
    std::map<std::string, std::map<std::string, std::string>> last;

    // The text of the member at the dotted path ("task.keep") of the resource's document (a
    // container's JSON text); none when there is no such member.
    std::optional<std::string> setting(const std::string &resource, const std::string &path) const;
    // Sets that member as a set request would (its kind kept); false when there is no such member
    // or the value does not read as it.
    bool set_setting(const std::string &resource, const std::string &path, const std::string &value);
};

// The digests a camera's passwords are checked against.
struct CameraKeys {
    Digest admin{};
    std::optional<Digest> guest;
};

// A message a camera sent (an alarm, a recording), as the message pages list it.
struct StoredMessage {
    int64_t msg_id = 0;
    std::string type = "alarm";   // "device" for camera state
    std::string code = "motion";  // "record" for a recording (what the filter "record" picks)
    int64_t date = 0;             // seconds since 1970
    std::string user;             // empty: the camera's owner when it is stored
    std::string img_thumb_token;
    std::string img_token;
    std::string video_token;
    int64_t video_length = 0;  // ms
};

struct AccountView {
    std::string user;
    Digest digest{};
    std::optional<Digest> guest_digest;
    std::string lang;        // the language of the sign-up or of the last recovery
    std::string reset_code;  // the code a recovery issued, accepted once as the old password
    int64_t recoveries = 0;
};

// Server facts answered to "CcmGetDeviceRequest".
struct DeviceFacts {
    std::string code;  // data."Result"."Code"; not empty: the query fails
    std::string type = "MS";
    std::string serial_number = "1srvstub";
    std::string nick = "stub";
    std::string version = "13.05.01.00.00";
    std::optional<std::string> spv = std::string("v1");  // none: the older reply without spv
};

// What the gateway hands out.
struct GatewayOptions {
    enum class Cert { normal, none, in_param };
    Cert cert = Cert::normal;
    // The "user" the certificate is made out to; none: the id the client asked for.
    std::optional<std::string> cert_user;
    std::string name = "stub-srv";
    // The certified server list and the reply's own one; empty: the Server's "/ccm" URL.
    std::vector<std::string> signal;
    std::vector<std::string> server_signal;
};

struct Verdict {
    uint64_t seq = 0;  // the request's place in the Server's log
    std::string type;
    std::string result;  // "" accepted, else the error text answered
    std::string detail;  // what failed (or what was done), for test messages
};

// What a push subscription ("ccm_subscribe") carried.
struct Subscription {
    std::string user;
    std::string qid;  // the request's "hqid"; empty when none
    std::string sn;
    std::string apns_type, apns_token, apns_token_prev, apns_snd, apns_mode;
};

// A decoded client context and the request it came with.
struct ContextRecord {
    std::string type;
    std::string user;
    std::string document;  // the JSON text
};

struct ServiceOptions {
    // The gateway's exchange group; the lookup's client context is sealed with a key made from
    // its public value (gateway_public_value()). Defaults: the stand-in's own 512-bit group.
    std::string prime;
    std::string root = "2";
    // The private half of built-in key 5, PEM text; empty: read from key_dir/key_5.pem.
    std::string gateway_private_pem;
    std::string key_dir;
    // The folder of the client's schema files (old-server mode); empty: the source tree's
    // app/bundle (MLIB_SOURCE_DIR).
    std::string schema_dir;
    // The service's clock in ms (any origin); none: the steady clock.
    std::function<int64_t()> clock;
};

class Service {
  public:
    // The stand-in's default exchange group.
    static const char *const kTestPrime;

    // Installs the handlers on `server` (which must outlive the service; handlers are removed
    // when the service goes).
    Service(Server &server, ServiceOptions options = {});
    ~Service();
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    // False when the gateway key or the exchange group could not be set up.
    bool ready() const { return ready_; }
    const std::string &prime() const { return options_.prime; }
    const std::string &root() const { return options_.root; }
    // The gateway's public value for the client's lookup.
    std::string gateway_public_value() const;

    // ---- declarations
    void add_account(const std::string &user, const std::string &password);
    void add_camera(Camera camera);
    void set_device(DeviceFacts facts);
    void set_gateway(GatewayOptions gateway);
    // A pre-shared reset code, accepted once as the old password of a reset.
    void set_reset_code(const std::string &user, const std::string &code);

    // Messages of a camera, kept in the order of their ids (a message with the id of a stored one
    // replaces it). The user defaults to the owner.
    void add_message(const std::string &sn, StoredMessage message);
    std::vector<StoredMessage> messages(const std::string &sn) const;
    // Stores the message and pushes it to every queue of the camera's owner as one item (type
    // "ccm_msg", or "ccm_message" in old-server mode). The number of queues reached.
    size_t push_message(const std::string &sn, StoredMessage message);
    // Sets the camera's state and pushes the device item {type:"device",code:"info"} with it to
    // the owner's queues. The number of queues reached.
    size_t push_device_state(const std::string &sn, const std::string &status);
    // The bytes ccm_pic_get answers for the token (any camera of the session's user).
    void set_picture(const std::string &token, std::string bytes);
    // Asked for the bytes of a token that set_picture did not declare (camera, token; empty: no
    // picture). Called on the serving thread under the service's lock: it must not call the service.
    void set_picture_source(
        std::function<std::string(const std::string &sn, const std::string &token)> source);
    // A file served by name without a session (the logos cameras name), and its address.
    void set_resource(const std::string &name, std::string bytes);
    std::string resource_url(const std::string &name) const;

    // ---- controls
    // Old-server mode on or off. False when the schemas could not be read (nothing changes then).
    bool set_old_server(bool on);
    bool old_server() const { return old_server_.load(); }
    // Forgets the session: its requests get "accounts.sid.invalid". The count of sessions
    // dropped (all sessions of the user when sid is 0).
    size_t invalidate_session(int64_t sid, const std::string &user = "");
    // Requests of the type answer "permission.denied" while set.
    void deny(const std::string &type, bool on = true);
    // The next n accepted requests of the type answer `code` instead (sessions checked first;
    // an account request in "result" and "ret", a camera request in "ret"."code").
    void fail_next(const std::string &type, int64_t n, const std::string &code);

    // ---- inspection
    std::optional<AccountView> account(const std::string &user) const;
    std::optional<Camera> camera(const std::string &sn) const;
    // The digest a camera's administrator (guest: guest) password is checked against; none for
    // an unknown camera or a camera without guest password.
    std::optional<Digest> camera_digest(const std::string &sn, bool guest = false) const;
    // sid of the user's newest session, 0 when none.
    int64_t session_of(const std::string &user) const;
    size_t session_count() const;
    std::vector<Verdict> verdicts() const;
    std::vector<Verdict> verdicts(const std::string &type) const;
    std::vector<ContextRecord> contexts() const;
    std::vector<Subscription> subscriptions() const;
    void clear_records();
    // Whether the camera records now (its last keep has not run out).
    bool recording(const std::string &sn) const;
    int64_t now_ms() const;

    // The message queues (their own controls and inspection).
    MessageQueues &queues() { return queues_; }

  private:
    struct Exchange {
        std::string key;
        std::set<uint32_t> counters;
    };
    struct Session {
        std::string key;
        std::string user;
        std::set<uint32_t> counters;
        uint64_t order = 0;
    };
    struct Account {
        Digest digest{};
        std::optional<Digest> guest_digest;
        std::string lang;
        std::string reset_code;
        int64_t recoveries = 0;
    };
    struct Outcome;
    struct Guard;

    void install();
    Reply handle(const Request &req);
    Reply gateway(const Request &req, Outcome &o);
    Reply device(const Request &req, Outcome &o);
    Reply dh(const Request &req, Outcome &o);
    Reply login(const Request &req, Outcome &o);
    Reply reg(const Request &req, Outcome &o);
    Reply recovery(const Request &req, Outcome &o);
    Reply passwd(const Request &req, Outcome &o);
    Reply logout(const Request &req, Outcome &o);
    Reply camera_request(const Request &req, Outcome &o);
    Reply picture(const Request &req, Outcome &o);
    Reply resource(const Request &req, Outcome &o);
    // A request under an older name: converted, handled, answered under the older reply name.
    Reply handle_old(const Request &req);
    // Under m_: the item text of a stored message.
    std::string item_text(const std::string &sn, const StoredMessage &m) const;
    size_t push_item(const std::string &owner, const std::string &item);

    // Under m_: the link of a node id checked against its key, a fresh counter, and (when the
    // value is given) that value. Empty on success, else the error text.
    std::string check_lid_nid(const std::string &nid, int64_t *lid, uint32_t want_value);
    std::string check_session_nid(const std::string &nid, Session **session);
    std::string check_context(const Request &req, const std::string &list, const std::string &key,
                              const std::string &user);
    bool take_failure(const std::string &type, std::string *code);

    Server &server_;
    std::shared_ptr<Guard> guard_;
    ServiceOptions options_;
    bool ready_ = false;
    dh_mod *gateway_dh_ = nullptr;
    std::string gateway_pem_;
    std::vector<std::string> types_;

    mutable std::mutex m_;
    std::map<std::string, Account> accounts_;
    std::map<std::string, Camera> cameras_;
    std::map<std::string, CameraKeys> camera_keys_;
    DeviceFacts device_;
    GatewayOptions gateway_;
    std::map<int64_t, Exchange> exchanges_;
    std::map<int64_t, Session> sessions_;
    int64_t next_lid_ = 7001;
    int64_t next_sid_ = 90001;
    uint64_t session_order_ = 0;
    uint64_t snapshots_ = 0;
    std::set<std::string> denied_;
    std::map<std::string, std::pair<int64_t, std::string>> failures_;
    std::vector<Verdict> verdicts_;
    std::vector<ContextRecord> contexts_;
    std::vector<Subscription> subscriptions_;
    std::map<std::string, std::vector<StoredMessage>> messages_;
    std::map<std::string, std::string> pictures_;  // token -> bytes
    std::function<std::string(const std::string &, const std::string &)> picture_source_;
    std::map<std::string, std::string> resources_;        // name -> bytes
    std::map<std::string, std::string> snapshot_tokens_;  // token -> serial number
    std::atomic<bool> old_server_{false};
    std::unique_ptr<OldNames> old_names_;  // made by the first set_old_server(true), kept
    MessageQueues queues_;
};

// The session-block types of the camera requests (their data carries sess.nid and sess.sn,
// or Session.Nid and Session.SerialNumber): the types of camera_rows() (camera_handlers.h).
std::vector<std::string> camera_request_types();

}  // namespace cloud_stub
