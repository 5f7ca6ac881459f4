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
//   the camera requests  every request a client sends to a camera through the service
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
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/cloud_stub/cloud_stub.h"
#include "tools/cloud_stub/protocol.h"

struct dh_mod;

namespace cloud_stub {

struct ImageSettings {
    int64_t brightness = 50;
    int64_t color_saturation = 65;
    int64_t contrast = 70;
    int64_t sharpness = 20;
    std::string mode = "auto";
};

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
    std::string sd_ready = "1";
    std::string record_keep;  // the last keep value of a recording request
    std::map<std::string, std::string> schedule;
    std::map<std::string, std::string> alert;  // io_in_mode, io_out_mode, motion_level, motion_level_night
    ImageSettings image;
    std::string play_url;  // empty: "rtdp://stub/<sn>/<token>"
    std::string talk_url;
    std::string replay_url;
    // The data of the last accepted request of each camera type, keys as in the query.
    std::map<std::string, std::map<std::string, std::string>> last;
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

    // ---- controls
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
    void clear_records();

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
    struct CameraKeys {
        Digest admin{};
        std::optional<Digest> guest;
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
};

// The session-block types of the camera requests (their data carries sess.nid and sess.sn,
// or Session.Nid and Session.SerialNumber).
const std::vector<std::string> &camera_request_types();

}  // namespace cloud_stub
