// The stand-in's accounts, sign-in and cameras.
#include "tools/cloud_stub/service.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "mcore/json.h"
#include "mcore/printf_ex.h"
#include "mencrypt/dh.h"
#include "tools/cloud_stub/camera_handlers.h"
#include "tools/cloud_stub/reply_data.h"

// Plays the account and camera service behind the server: gateway lookup, key exchange, sign-in,
// passwords, camera requests and pictures, with all state in memory. A request enters through
// handle(), which locks m_, picks a handler by type and records a verdict. A key exchange yields a
// link id and a key; login turns them into a session, whose key then checks the node ids of later
// requests. Callers declare accounts, cameras and planned failures through public methods that
// lock m_ too, whereas handlers and check helpers run with it held. Old-server mode translates
// older requests and sends them down the same path.
PRINTF_EX_MODULE("tools.cloud_stub.service")

namespace cloud_stub {

const char *const Service::kTestPrime =
    "12318209993897493770553014788696027603974049460185993268894301150010991842262845398262607221782042669"
    "277274706010870111989842723509753413116467928969018447";

namespace {

using Flat = std::map<std::string, std::string>;
using detail::Data;
using detail::encode;
using detail::param;
using detail::param_list;
using detail::parse_int;
using detail::value_or;

const char *const kSessionErrorSid = "accounts.sid.invalid";
const char *const kSessionErrorNid = "accounts.nid.invalid";
const char *const kSessionErrorLid = "accounts.lid.invalid";
const char *const kPermissionDenied = "permission.denied";

// {type:"<type>",to_handle:<from_handle>,data:<data>}
Reply typed_reply(const Request &req, const std::string &type, json_object *data) {
    json_ptr root(json_create_object(nullptr, 0, nullptr));
    Data::str(root.get(), "type", type);
    // The caller's from_handle comes back as to_handle; it is left out when missing or not a
    // number.
    int64_t h = 0;
    if (auto from = req.route("from_handle"); from && parse_int(*from, &h))
        Data::num(root.get(), "to_handle", h);
    std::string head = encode(root.get());
    root.reset();
    head.pop_back();  // the closing brace: data goes last
    Reply r;
    // head holds at least the type, so the comma is always right: {type:"a",to_handle:7 goes on as
    // ,data:{...}} with the brace put back at the end.
    r.body = head + ",data:" + encode(data) + "}";
    return r;
}

Reply data_reply(const Request &req, Data &d) {
    return typed_reply(req, ack_type(req.type), d.root());
}

// A file that cannot be opened gives an empty string; for the gateway key this leaves ready_
// false.
std::string read_text_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

// What one request came to; recorded as a Verdict when the handler returns.
struct Service::Outcome {
    std::string result;
    std::string detail;
    std::string user;  // the session's user once its node id passed
};

// The handlers reach the service through this: it is emptied (under its lock) when the
// service goes, so a request being handled meanwhile finishes first and later ones find none.
struct Service::Guard {
    std::mutex m;
    Service *self = nullptr;
};

// The handlers are registered last, because a running server may call them from its own thread at
// once. They are registered even if the gateway's setup failed; ready_ tells the difference.
Service::Service(Server &server, ServiceOptions options)
    : server_(server), guard_(std::make_shared<Guard>()), options_(std::move(options)), queues_(server) {
    guard_->self = this;
    if (options_.prime.empty()) options_.prime = kTestPrime;
    if (options_.root.empty()) options_.root = "2";
    gateway_pem_ = options_.gateway_private_pem;
    // The key text in the options wins. Otherwise key_5.pem is read from key_dir or, when that is
    // not given, from the test keys below MLIB_SOURCE_DIR or the working directory.
    if (gateway_pem_.empty()) {
        std::string dir = options_.key_dir;
        if (dir.empty()) {
            const char *top = std::getenv("MLIB_SOURCE_DIR");
            dir = std::string(top ? top : ".") + "/lib/mlib/msigned_record/test_keys";
        }
        gateway_pem_ = read_text_file(dir + "/key_5.pem");
    }
    len_str p = len_str_slice(options_.prime.data(), options_.prime.size());
    len_str r = len_str_slice(options_.root.data(), options_.root.size());
    gateway_dh_ = dh_create(&p, &r);
    ready_ = gateway_dh_ && dh_get_public_key(gateway_dh_) && !gateway_pem_.empty();
    if (!ready_)
        MLOG_T(1, "err: Service() failed when setting up the gateway (key[%zu], group[%d]). %s:%d\n",
               gateway_pem_.size(), gateway_dh_ ? 1 : 0, MLOG_AT);
    install();
}

// Removing the handlers is not enough, since the server may already have copied one out. Locking
// the guard waits for a call that is running, and a later one finds self null and answers 503;
// only then can the state go.
Service::~Service() {
    for (const auto &t : types_) server_.remove_handler(t);
    {
        std::lock_guard<std::mutex> g(guard_->m);
        guard_->self = nullptr;
    }
    dh_destroy(gateway_dh_);
}

void Service::install() {
    // Remembers what was registered so that the destructor can remove it; set_old_server() adds
    // the older names.
    types_ = {"ctavugw_get_req",   "CcmGetDeviceRequest", "cacs_dh_req",     "cacs_login_req", "cacs_reg_req",
              "cacs_recovery_req", "cacs_passwd_req",     "cacs_logout_req", "ccm_pic_get",    "stub_res"};
    for (const auto &t : camera_request_types()) types_.push_back(t);
    for (const auto &t : types_) {
        // Captures the guard and not this, so a copy of the lambda outlives the service. The
        // guard's lock is held through handle() and is taken before m_, never the other way round.
        server_.on(t, [guard = guard_](const Request &req) {
            std::lock_guard<std::mutex> g(guard->m);
            if (!guard->self) return Reply{503, "{result:\"stub.service.gone\"}"};
            return guard->self->handle(req);
        });
    }
}

std::string Service::gateway_public_value() const {
    len_str *k = gateway_dh_ ? dh_get_public_key(gateway_dh_) : nullptr;
    return k ? std::string(k->data, k->len) : std::string();
}

// ---- declarations and controls ---------------------------------------------------------------

void Service::add_account(const std::string &user, const std::string &password) {
    std::lock_guard<std::mutex> g(m_);
    // An account declared again gets the new password but keeps its guest password, language and
    // reset code.
    accounts_[user].digest = password_digest(password);
}

void Service::add_camera(Camera camera) {
    std::lock_guard<std::mutex> g(m_);
    // Copied out because camera is moved away below while its serial number still serves as the
    // key.
    std::string sn = camera.sn;
    CameraKeys &k = camera_keys_[sn];
    k.admin = password_digest(camera.password);
    // Declaring a camera again replaces both digests; without a guest password in the new
    // declaration the earlier guest digest goes.
    k.guest = camera.guest_password ? std::optional(password_digest(*camera.guest_password)) : std::nullopt;
    cameras_[sn] = std::move(camera);
}

void Service::set_device(DeviceFacts facts) {
    std::lock_guard<std::mutex> g(m_);
    device_ = std::move(facts);
}

void Service::set_gateway(GatewayOptions gateway) {
    std::lock_guard<std::mutex> g(m_);
    gateway_ = std::move(gateway);
}

void Service::set_reset_code(const std::string &user, const std::string &code) {
    std::lock_guard<std::mutex> g(m_);
    accounts_[user].reset_code = code;
}

// A nonzero sid drops that session alone and user is ignored; with sid 0 all sessions of user go.
// Returns the number dropped.
size_t Service::invalidate_session(int64_t sid, const std::string &user) {
    std::lock_guard<std::mutex> g(m_);
    size_t n = 0;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        bool drop = sid ? it->first == sid : it->second.user == user;
        if (drop) {
            it = sessions_.erase(it);
            ++n;
        } else {
            ++it;
        }
    }
    return n;
}

void Service::deny(const std::string &type, bool on) {
    std::lock_guard<std::mutex> g(m_);
    if (on)
        denied_.insert(type);
    else
        denied_.erase(type);
}

// Replaces a count and code left from an earlier call; an n of 0 or less cancels the planned
// failures.
void Service::fail_next(const std::string &type, int64_t n, const std::string &code) {
    std::lock_guard<std::mutex> g(m_);
    if (n <= 0)
        failures_.erase(type);
    else
        failures_[type] = {n, code};
}

// Needs m_ held. With n at 2 the first call leaves 1, the second removes the entry and the third
// returns false. code is written only when a failure was due, so callers can pass their err
// directly.
bool Service::take_failure(const std::string &type, std::string *code) {
    auto it = failures_.find(type);
    if (it == failures_.end()) return false;
    *code = it->second.second;
    if (--it->second.first <= 0) failures_.erase(it);
    return true;
}

std::optional<AccountView> Service::account(const std::string &user) const {
    std::lock_guard<std::mutex> g(m_);
    auto it = accounts_.find(user);
    if (it == accounts_.end()) return std::nullopt;
    AccountView v;
    v.user = user;
    v.digest = it->second.digest;
    v.guest_digest = it->second.guest_digest;
    v.lang = it->second.lang;
    v.reset_code = it->second.reset_code;
    v.recoveries = it->second.recoveries;
    return v;
}

std::optional<Camera> Service::camera(const std::string &sn) const {
    std::lock_guard<std::mutex> g(m_);
    auto it = cameras_.find(sn);
    if (it == cameras_.end()) return std::nullopt;
    return it->second;
}

// Gives no value for an unknown camera, nor for the guest of a camera without a guest password.
std::optional<Digest> Service::camera_digest(const std::string &sn, bool guest) const {
    std::lock_guard<std::mutex> g(m_);
    auto it = camera_keys_.find(sn);
    if (it == camera_keys_.end()) return std::nullopt;
    return guest ? it->second.guest : std::optional(it->second.admin);
}

// The session opened last, going by its order number, or 0 when the user has none.
int64_t Service::session_of(const std::string &user) const {
    std::lock_guard<std::mutex> g(m_);
    int64_t sid = 0;
    uint64_t order = 0;
    for (auto &s : sessions_) {
        if (s.second.user == user && s.second.order >= order) {
            sid = s.first;
            order = s.second.order;
        }
    }
    return sid;
}

size_t Service::session_count() const {
    std::lock_guard<std::mutex> g(m_);
    return sessions_.size();
}

std::vector<Verdict> Service::verdicts() const {
    std::lock_guard<std::mutex> g(m_);
    return verdicts_;
}

std::vector<Verdict> Service::verdicts(const std::string &type) const {
    std::lock_guard<std::mutex> g(m_);
    std::vector<Verdict> out;
    for (auto &v : verdicts_)
        if (v.type == type) out.push_back(v);
    return out;
}

std::vector<ContextRecord> Service::contexts() const {
    std::lock_guard<std::mutex> g(m_);
    return contexts_;
}

std::vector<Subscription> Service::subscriptions() const {
    std::lock_guard<std::mutex> g(m_);
    return subscriptions_;
}

void Service::clear_records() {
    std::lock_guard<std::mutex> g(m_);
    verdicts_.clear();
    contexts_.clear();
    subscriptions_.clear();
}

// ---- checks ----------------------------------------------------------------------------------

std::string Service::check_lid_nid(const std::string &nid, int64_t *lid, uint32_t want_value) {
    // Checks a node id made from a key exchange. The result is empty on a pass and an error code
    // otherwise; lid is written on a pass only, and a want_value of 0 skips the check of the
    // value.
    NidToken t;
    if (nid_decode(nid, &t) != nid_ok || !t.link_id || !t.counter) return kSessionErrorNid;
    auto it = exchanges_.find(int64_t(*t.link_id));
    if (it == exchanges_.end()) return kSessionErrorLid;
    if (!nid_seal_matches(t, it->second.key)) return kSessionErrorNid;
    if (want_value && (!t.value || *t.value != want_value)) return kSessionErrorNid;
    // The counter is stored last, so a token that fails an earlier check does not use it up.
    // Counters may come in any order but only once per exchange: 5 then 3 passes, a second 5 does
    // not.
    if (!it->second.counters.insert(*t.counter).second) return kSessionErrorNid;  // replayed
    *lid = int64_t(*t.link_id);
    return std::string();
}

// Works like check_lid_nid(), but the token's link id is looked up among the sessions. The pointer
// is set on a pass only and leads into sessions_; other threads cannot erase the entry while the
// handler has m_.
std::string Service::check_session_nid(const std::string &nid, Session **session) {
    NidToken t;
    if (nid.empty()) return kSessionErrorSid;  // no session at all
    if (nid_decode(nid, &t) != nid_ok || !t.link_id || !t.counter) return kSessionErrorNid;
    auto it = sessions_.find(int64_t(*t.link_id));
    if (it == sessions_.end()) return kSessionErrorSid;
    if (!nid_seal_matches(t, it->second.key)) return kSessionErrorNid;
    if (!it->second.counters.insert(*t.counter).second) return kSessionErrorNid;  // replayed
    *session = &it->second;
    return std::string();
}

std::string Service::check_context(const Request &req, const std::string &list, const std::string &key,
                                   const std::string &user) {
    // list names the parameter list that carries uctx, key opens it and user is the name it must
    // hold. The document is recorded once it passes here, even if the request fails later on.
    auto entries = param_list(req, list);
    auto uctx = param(entries, "uctx");
    if (!uctx) return "accounts.ctx.missing";
    auto doc = context_document(*uctx, key);
    if (!doc) return "accounts.ctx.invalid";
    json_ptr hold(json_decode(doc->size(), doc->data()));
    json_object *tree = hold.get();
    if (!tree || tree->type != JSON_OBJECT) return "accounts.ctx.invalid";
    // These five members have to be present; what they hold is not looked at.
    for (const char *m : {"time", "sys", "dev", "app", "net"})
        if (!json_get_child(tree, nullptr, std::strlen(m), m)) return "accounts.ctx.invalid";
    len_str u{0, nullptr};
    // Without a user member u stays empty, which then fails the comparison with a named user.
    if (json_object *un = json_get_child(tree, nullptr, 4, "user")) json_get_string(un, &u);
    if (std::string(u.data ? u.data : "", u.len) != user) return "accounts.ctx.user";
    contexts_.push_back(ContextRecord{req.type, user, *doc});
    return std::string();
}

// ---- handlers --------------------------------------------------------------------------------

Reply Service::handle(const Request &req) {
    // Held for the whole request, so each handler sees and changes the state in one step. What
    // runs under it, including the caller's clock and picture source, must not call methods that
    // lock m_.
    std::lock_guard<std::mutex> g(m_);
    Outcome o;
    Reply r;
    const std::string &t = req.type;
    if (t == "ctavugw_get_req")
        r = gateway(req, o);
    else if (t == "CcmGetDeviceRequest")
        r = device(req, o);
    else if (t == "cacs_dh_req")
        r = dh(req, o);
    else if (t == "cacs_login_req")
        r = login(req, o);
    else if (t == "cacs_reg_req")
        r = reg(req, o);
    else if (t == "cacs_recovery_req")
        r = recovery(req, o);
    else if (t == "cacs_passwd_req")
        r = passwd(req, o);
    else if (t == "cacs_logout_req")
        r = logout(req, o);
    else if (t == "ccm_pic_get")
        r = picture(req, o);
    else if (t == "stub_res")
        r = resource(req, o);
    else
        r = camera_request(req, o);
    verdicts_.push_back(Verdict{req.seq, t, o.result, o.detail});
    // Happens for a refused request as well, provided its session passed, since that is when
    // o.user is set.
    if (auto qid = req.route("qid"); qid && !o.user.empty()) queues_.claim(*qid, o.user);
    if (!o.result.empty())
        MLOG_T(4, "info: cloud_stub service request[%llu] type[%s] refused [%s] (%s). %s:%d\n",
               static_cast<unsigned long long>(req.seq), t.c_str(), o.result.c_str(), o.detail.c_str(),
               MLOG_AT);
    return r;
}

// The reply is built whatever the check of the client context finds; a failure there shows in the
// verdict only.
Reply Service::gateway(const Request &req, Outcome &o) {
    const std::string id = value_or(req, "client_id");
    auto params = param_list(req, "client_param");
    Data d;
    // The client context is sealed with the key of the gateway value: check it when it came.
    if (auto pubk = param(params, "pubk")) {
        len_str remote = len_str_slice(pubk->data(), pubk->size());
        len_str *shared = gateway_dh_ ? dh_get_share_key(gateway_dh_, &remote) : nullptr;
        // A missing prime or root compares unequal to the option, so it is refused like a wrong
        // one.
        if (!shared || param(params, "prime") != options_.prime || param(params, "root") != options_.root) {
            o.result = "gw.param.invalid";
        } else {
            o.result = check_context(req, "client_param", std::string(shared->data, shared->len), id);
        }
        o.detail = "context checked";
    } else {
        o.detail = "no client parameters";
    }
    std::vector<std::string> signal = gateway_.signal;
    // With no signals declared, clients are sent to this server's own address. The server list
    // falls back to the same signals, while the signed record further down carries signal and not
    // server_signal.
    if (signal.empty()) signal.push_back(server_.url("/ccm"));
    std::vector<std::string> server_signal = gateway_.server_signal.empty() ? signal : gateway_.server_signal;
    json_object *server = Data::obj(d.root(), "server");
    json_object *list = Data::arr(server, "signal");
    for (auto &s : server_signal) Data::str(list, nullptr, s);
    if (gateway_.cert != GatewayOptions::Cert::none) {
        // The record: user, name and signal written by the JSON writer, the key's raw bytes
        // spliced in as they are.
        Data rec;
        Data::str(rec.root(), "user", gateway_.cert_user.value_or(id));
        Data::str(rec.root(), "name", gateway_.name);
        json_object *sig = Data::arr(rec.root(), "signal");
        for (auto &s : signal) Data::str(sig, nullptr, s);
        std::string text = encode(rec.root());
        // Takes off the closing brace so that the key can follow as the last member.
        text.pop_back();
        text += ",pubk:\"" + server_key_der() + "\"}";
        auto cert = sign_record(gateway_pem_, text);
        // When signing fails the reply still goes out, just without a certificate.
        if (!cert) {
            o.result = "gw.cert.failed";
        } else if (gateway_.cert == GatewayOptions::Cert::in_param) {
            json_object *p = Data::arr(d.root(), "param");
            json_object *e = Data::obj(p, "");
            Data::str(e, "name", "cert");
            Data::str(e, "value", *cert);
        } else {
            Data::str(d.root(), "cert", *cert);
        }
    }
    Data::str(d.root(), "result", "");
    return data_reply(req, d);
}

Reply Service::device(const Request &req, Outcome &o) {
    Data d;
    json_object *res = Data::obj(d.root(), "Result");
    Data::str(res, "Code", device_.code);
    Data::str(d.root(), "Type", device_.type);
    Data::str(d.root(), "SerialNumber", device_.serial_number);
    Data::str(d.root(), "Nick", device_.nick);
    Data::str(d.root(), "Version", device_.version);
    // spv decides both whether the member is sent and which type the reply bears.
    // set_old_server(true) clears it, which leads to CcmGetDeviceResponse.
    if (device_.spv) Data::str(d.root(), "spv", *device_.spv);
    o.result = device_.code;
    return typed_reply(req, device_.spv ? "ccm_info_get_ack" : "CcmGetDeviceResponse", d.root());
}

// Plays the answering side of a Diffie-Hellman exchange in the group that the client names: its
// public value comes in, ours goes out, and the shared secret stays in exchanges_ under a new lid.
Reply Service::dh(const Request &req, Outcome &o) {
    Data d;
    std::string prime = value_or(req, "bnum_prime"), root = value_or(req, "root_num"),
                theirs = value_or(req, "key_a2b");
    std::string fail;
    // Taken before the values are looked at, so the next request uses up a planned failure even if
    // its group or key is bad.
    if (auto code = std::string(); take_failure(req.type, &code)) fail = code;
    len_str p = len_str_slice(prime.data(), prime.size()), r = len_str_slice(root.data(), root.size());
    len_str a = len_str_slice(theirs.data(), theirs.size());
    dh_mod *mod = fail.empty() ? dh_create(&p, &r) : nullptr;
    len_str *mine = mod ? dh_get_public_key(mod) : nullptr;
    std::string mine_text = mine ? std::string(mine->data, mine->len) : std::string();
    len_str *shared = mine ? dh_get_share_key(mod, &a) : nullptr;
    if (!fail.empty()) {
        o.result = fail;
        o.detail = "failed by control";
    } else if (!shared) {
        o.result = "accounts.dh.invalid";
        o.detail = "group or public key refused";
    } else {
        int64_t lid = next_lid_++;
        // The secret is copied into the table, as mine_text was above, so nothing needs mod after
        // dh_destroy().
        exchanges_[lid].key.assign(shared->data, shared->len);
        Data::num(d.root(), "lid", lid);
        // Derived from the link id: lid 12 gives tid 121.
        Data::num(d.root(), "tid", lid * 10 + 1);
        Data::str(d.root(), "key_b2a", mine_text);
        o.detail = "lid " + std::to_string(lid);
    }
    dh_destroy(mod);
    Data::str(d.root(), "result", o.result);
    return data_reply(req, d);
}

// Each check runs only while err is empty, so the first failure is the one reported and nothing
// after it changes state.
Reply Service::login(const Request &req, Outcome &o) {
    Data d;
    const std::string user = value_or(req, "user");
    int64_t lid = 0, said_lid = 0;
    std::string err = check_lid_nid(value_or(req, "nid"), &lid, 2);
    // The lid named in the request must be the one that the node id carries.
    if (err.empty() && (!parse_int(value_or(req, "lid"), &said_lid) || said_lid != lid))
        err = kSessionErrorLid;
    auto acc = accounts_.find(user);
    // Reached only with a lid that was found, so operator[] cannot add an empty exchange.
    const std::string key = err.empty() ? exchanges_[lid].key : std::string();
    if (err.empty() && acc == accounts_.end()) err = "accounts.user.unknown";
    if (err.empty()) {
        // The account of a camera signs in with the camera's administrator password.
        const Digest *want = &acc->second.digest;
        auto cam = cameras_.find(user);
        // Applies where the user name is also the serial number of a camera owned by that very
        // name. The camera's digest then replaces the account's, but the account must exist all
        // the same.
        if (cam != cameras_.end() && cam->second.owner == user) want = &camera_keys_[user].admin;
        auto proof = proof_digest(value_or(req, "pass"), key);
        if (!proof || *proof != *want) err = "accounts.pass.invalid";
    }
    if (err.empty()) err = check_context(req, "param", key, user);
    // Comes after the other checks, so a planned failure is used up only by a sign-in that would
    // have worked.
    if (err.empty()) take_failure(req.type, &err);
    if (err.empty()) {
        int64_t sid = next_sid_++;
        Session &s = sessions_[sid];
        // The session goes on with the key of the exchange but has counters of its own, so the
        // numbers used under the lid do not count here.
        s.key = key;
        s.user = user;
        s.order = ++session_order_;
        Data::num(d.root(), "sid", sid);
        o.detail =
            "sid " + std::to_string(sid) + ", spv " + param(param_list(req, "param"), "spv").value_or("-");
    }
    o.result = err;
    Data::str(d.root(), "result", err);
    return data_reply(req, d);
}

Reply Service::reg(const Request &req, Outcome &o) {
    Data d;
    const std::string user = value_or(req, "user");
    int64_t lid = 0;
    std::string err;
    // No node id is asked for here: a lid with a known exchange is enough, and its key opens the
    // password proof and the context.
    if (!parse_int(value_or(req, "lid"), &lid) || !exchanges_.count(lid)) err = kSessionErrorLid;
    const std::string key = err.empty() ? exchanges_[lid].key : std::string();
    std::optional<Digest> proof;
    if (err.empty() && user.empty()) err = "accounts.user.invalid";
    if (err.empty() && accounts_.count(user)) err = "accounts.user.existed";
    // The digest found here is kept, as it becomes the account's password once the context has
    // passed too.
    if (err.empty() && !(proof = proof_digest(value_or(req, "pass"), key))) err = "accounts.pass.invalid";
    if (err.empty()) err = check_context(req, "p", key, user);
    if (err.empty()) take_failure(req.type, &err);
    if (err.empty()) {
        Account &a = accounts_[user];
        a.digest = *proof;
        a.lang = value_or(req, "lang");
        o.detail = "lang " + a.lang;
    }
    o.result = err;
    Data::str(d.root(), "result", err);
    return data_reply(req, d);
}

Reply Service::recovery(const Request &req, Outcome &o) {
    Data d;
    const std::string user = value_or(req, "user");
    int64_t lid = 0;
    std::string err = check_lid_nid(value_or(req, "nid"), &lid, 2);
    auto acc = accounts_.find(user);
    if (err.empty() && acc == accounts_.end()) err = "accounts.user.unknown";
    if (err.empty()) err = check_context(req, "p", exchanges_[lid].key, user);
    if (err.empty()) take_failure(req.type, &err);
    if (err.empty()) {
        acc->second.lang = value_or(req, "lang");
        acc->second.recoveries++;
        // Made from the link id, so lid 7 gives reset7. It replaces an earlier code, and passwd()
        // accepts it in place of the old password.
        acc->second.reset_code = "reset" + std::to_string(lid);
        o.detail = "lang " + acc->second.lang;
    }
    o.result = err;
    Data::str(d.root(), "result", err);
    return data_reply(req, d);
}

Reply Service::passwd(const Request &req, Outcome &o) {
    Data d;
    std::string err, key, user;
    const std::string nid = value_or(req, "nid");
    bool session_error = false;
    if (req.get("user")) {
        // A reset outside a session: node id by link id, the user named.
        int64_t lid = 0;
        user = value_or(req, "user");
        err = check_lid_nid(nid, &lid, 2);
        if (err.empty()) key = exchanges_[lid].key;
    } else {
        // Without a user parameter the session supplies both the name and the key. Only this route
        // sets o.user, so only here can a queue be claimed.
        Session *s = nullptr;
        err = check_session_nid(nid, &s);
        session_error = !err.empty();
        if (s) {
            key = s->key;
            user = s->user;
            o.user = s->user;
        }
    }
    auto acc = accounts_.find(user);
    if (err.empty() && acc == accounts_.end()) err = "accounts.user.unknown";
    if (err.empty() && denied_.count(req.type)) err = kPermissionDenied;
    int64_t guest = 0;
    parse_int(value_or(req, "guest"), &guest);
    if (err.empty()) {
        auto old = proof_digest(value_or(req, "old_pass"), key);
        Account &a = acc->second;
        // For a guest this is empty as long as no guest password is set; for the account it always
        // holds a digest.
        const std::optional<Digest> &want = guest ? a.guest_digest : std::optional<Digest>(a.digest);
        bool by_code = !a.reset_code.empty() && old && *old == password_digest(a.reset_code);
        // Three ways to pass: the old password matches, the reset code was given, or a guest
        // password is set for the first time. In the last case old_pass must still yield a digest
        // under key, but which one does not matter.
        bool ok = old && ((want && *old == *want) || by_code || (guest && !want));
        if (!ok) err = "accounts.pass.invalid";
        std::string fresh = value_or(req, "new_pass");
        // An empty new_pass means removal: for a guest it clears guest_digest, for the account it
        // is refused below. Text that yields no digest is an error for both.
        std::optional<Digest> next = fresh.empty() ? std::nullopt : proof_digest(fresh, key);
        if (err.empty() && !fresh.empty() && !next) err = "accounts.pass.invalid";
        if (err.empty() && !guest && !next) err = "accounts.pass.invalid";  // an account needs one
        if (err.empty()) take_failure(req.type, &err);
        if (err.empty()) {
            if (guest)
                a.guest_digest = next;
            else
                a.digest = *next;
            // A code works once. A change made with the ordinary password leaves it in place.
            if (by_code) a.reset_code.clear();
            o.detail = guest ? "guest password set" : "password set";
        }
    }
    o.result = err;
    Data::str(d.root(), "result", err);
    // Only a failed session check is repeated as ret; a wrong password, for instance, is reported
    // in result alone.
    if (session_error) Data::str(d.root(), "ret", err);
    return data_reply(req, d);
}

Reply Service::logout(const Request &req, Outcome &o) {
    Data d;
    Session *s = nullptr;
    std::string err = check_session_nid(value_or(req, "nid"), &s);
    // Copied now, because erasing the session below leaves s dangling.
    if (err.empty()) o.user = s->user;
    if (err.empty()) {
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
            // The sid is known only as the key of the table, so the entry is found by its address.
            if (&it->second == s) {
                o.detail = "sid " + std::to_string(it->first) + " closed";
                sessions_.erase(it);
                break;
            }
        }
    }
    o.result = err;
    Data::str(d.root(), "result", err);
    if (!err.empty()) Data::str(d.root(), "ret", err);
    return data_reply(req, d);
}

Reply Service::camera_request(const Request &req, Outcome &o) {
    const std::string &type = req.type;
    // This type spells its session parameters differently from the sess_ names that the others
    // use.
    const bool capital = type == "ccms_get_ipc_config_req";
    const std::string nid = value_or(req, capital ? "Session_Nid" : "sess_nid");
    const std::string sn = value_or(req, capital ? "Session_SerialNumber" : "sess_sn");
    auto refuse = [&](const std::string &code, const std::string &why) {
        o.result = code;
        o.detail = why;
        Data d;
        Data::ret(d.root(), code);
        return data_reply(req, d);
    };
    Session *s = nullptr;
    std::string err = check_session_nid(nid, &s);
    if (!err.empty()) return refuse(err, "session");
    o.user = s->user;
    // Refusals come in a fixed order: session, denial, planned failure, unknown type, camera,
    // owner. A denied request therefore does not use up a planned failure, while one that names an
    // unknown camera does.
    if (denied_.count(type)) return refuse(kPermissionDenied, "denied by control");
    if (take_failure(type, &err)) return refuse(err, "failed by control");
    const CameraRow *row = camera_row(type);
    if (!row) return refuse("stub.type.unknown", "no camera request");

    Camera *cam = nullptr;
    // For rows that do not concern a single camera, the serial number is not looked at and cam
    // stays null.
    if (row->of_camera) {
        auto it = cameras_.find(sn);
        if (it == cameras_.end()) return refuse("accounts.user.invalid", "no camera " + sn);
        if (it->second.owner != s->user) return refuse(kPermissionDenied, "camera of another account");
        cam = &it->second;
    }
    Data d;
    CameraWorld world{cameras_,   camera_keys_,   messages_, snapshot_tokens_,
                      snapshots_, subscriptions_, device_,   now_ms()};
    CameraCall call{req, cam, s->user, s->key, d.root(), world, {}};
    err = row->handler(call);
    if (!err.empty()) return refuse(err, call.detail);
    // Keeps the data of the latest successful request of each type; refused ones have returned
    // above.
    if (call.cam) call.cam->last[type] = req.data;
    o.detail = call.detail.empty() ? "user " + s->user : call.detail;
    Data::ret(d.root(), "");
    return data_reply(req, d);
}

}  // namespace cloud_stub

// ---- stored messages, pictures, recording ----------------------------------------------------------

namespace cloud_stub {

// The default is a steady clock with an arbitrary zero, so its values can be compared with each
// other, as with record_until_ms, but are no dates.
int64_t Service::now_ms() const {
    if (options_.clock) return options_.clock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool Service::recording(const std::string &sn) const {
    const int64_t now = now_ms();
    std::lock_guard<std::mutex> g(m_);
    auto it = cameras_.find(sn);
    // The end is exclusive: with record_until_ms at 5000, recording holds at 4999 and is over at
    // 5000.
    return it != cameras_.end() && it->second.record_until_ms > now;
}

void Service::add_message(const std::string &sn, StoredMessage message) {
    std::lock_guard<std::mutex> g(m_);
    // With no user given the camera's owner is filled in. For an unknown camera there is none, and
    // the message is stored as it is.
    if (message.user.empty())
        if (auto it = cameras_.find(sn); it != cameras_.end()) message.user = it->second.owner;
    std::vector<StoredMessage> &list = messages_[sn];
    // Both searches rely on the list being ordered by msg_id. With 0, 3 and 7 stored, a new 3
    // replaces the old one and a 5 goes between 3 and 7.
    auto same = std::lower_bound(list.begin(), list.end(), message.msg_id,
                                 [](const StoredMessage &m, int64_t id) { return m.msg_id < id; });
    if (message.msg_id != 0 && same != list.end() && same->msg_id == message.msg_id) {
        *same = std::move(message);
        return;
    }
    // Messages with id 0 are not treated as duplicates. upper_bound places a new one behind those
    // already there, so they keep their order of arrival.
    auto at = std::upper_bound(list.begin(), list.end(), message.msg_id,
                               [](int64_t id, const StoredMessage &m) { return id < m.msg_id; });
    list.insert(at, std::move(message));
}

std::vector<StoredMessage> Service::messages(const std::string &sn) const {
    std::lock_guard<std::mutex> g(m_);
    auto it = messages_.find(sn);
    return it == messages_.end() ? std::vector<StoredMessage>() : it->second;
}

void Service::set_picture(const std::string &token, std::string bytes) {
    std::lock_guard<std::mutex> g(m_);
    pictures_[token] = std::move(bytes);
}

void Service::set_picture_source(
    std::function<std::string(const std::string &, const std::string &)> source) {
    std::lock_guard<std::mutex> g(m_);
    picture_source_ = std::move(source);
}

void Service::set_resource(const std::string &name, std::string bytes) {
    std::lock_guard<std::mutex> g(m_);
    resources_[name] = std::move(bytes);
}

std::string Service::resource_url(const std::string &name) const {
    std::string q;
    static const char *const hex = "0123456789ABCDEF";
    // unsigned char keeps bytes above 127 from turning negative, which neither isalnum() nor the
    // table index could take. A space, 0x20, becomes %20: 0x20 >> 4 is 2 and 0x20 & 15 is 0.
    for (unsigned char ch : name) {
        if (std::isalnum(ch) || ch == '.' || ch == '_' || ch == '-' || ch == '~') {
            q += char(ch);
        } else {
            q += '%';
            q += hex[ch >> 4];
            q += hex[ch & 15];
        }
    }
    return server_.url("/res/stub_res.js?dname=" + q);
}

Reply Service::resource(const Request &req, Outcome &o) {
    const std::string name = value_or(req, "name");
    auto it = resources_.find(name);
    if (it == resources_.end()) {
        o.result = "stub.res.unknown";
        o.detail = "no file " + name;
        return Reply{404, "", ""};
    }
    o.detail = "file " + name;
    return Reply{200, it->second, "application/octet-stream"};
}

std::string Service::item_text(const std::string &sn, const StoredMessage &m) const {
    Data item;
    fill_message_item(item.root(), sn, m);
    return encode(item.root());
}

// Wraps one encoded item in a queue message whose type follows the mode at this moment. Callers
// have released m_ by now, which is why the flag is atomic.
size_t Service::push_item(const std::string &owner, const std::string &item) {
    if (owner.empty()) return 0;
    QueueMessage msg;
    msg.type = old_server_.load() ? "ccm_message" : "ccm_msg";
    msg.data_json = "{items:[" + item + "]}";
    return queues_.push_to_user(owner, msg);
}

// The message is stored even when the camera is unknown; nothing is pushed then and the result is
// 0.
size_t Service::push_message(const std::string &sn, StoredMessage message) {
    add_message(sn, message);
    std::string owner, item;
    {
        std::lock_guard<std::mutex> g(m_);
        auto it = cameras_.find(sn);
        if (it == cameras_.end()) return 0;
        owner = it->second.owner;
        // add_message() filled in the owner on its own copy, so the item needs it set again.
        if (message.user.empty()) message.user = owner;
        item = item_text(sn, message);
    }
    return push_item(owner, item);
}

size_t Service::push_device_state(const std::string &sn, const std::string &status) {
    std::string owner, item;
    {
        std::lock_guard<std::mutex> g(m_);
        auto it = cameras_.find(sn);
        if (it == cameras_.end()) return 0;
        // The state is kept in the camera as well as pushed. Unlike a message from push_message(),
        // the item is not added to messages_.
        it->second.stat = status;
        owner = it->second.owner;
        Data d;
        Data::str(d.root(), "sn", sn);
        Data::str(d.root(), "user", owner);
        Data::str(d.root(), "type", "device");
        Data::str(d.root(), "code", "info");
        Data::num(d.root(), "msg_id", 0);
        json_object *p = Data::arr(d.root(), "p");
        for (auto &kv : std::vector<std::pair<const char *, std::string>>{
                 {"status", status}, {"nick", it->second.nick}, {"firmware_version", it->second.img_ver}}) {
            json_object *nv = Data::obj(p, "");
            Data::str(nv, "n", kv.first);
            Data::str(nv, "v", kv.second);
        }
        item = encode(d.root());
    }
    return push_item(owner, item);
}

Reply Service::picture(const Request &req, Outcome &o) {
    Reply r;
    // Set before the checks, so a refusal also goes out as a picture reply, only without bytes;
    // the reason stands in the verdict.
    r.content_type = "image/jpeg";
    Session *s = nullptr;
    std::string err = check_session_nid(value_or(req, "sess_nid"), &s);
    if (!err.empty()) {
        o.result = err;
        o.detail = "session";
        return r;
    }
    o.user = s->user;
    const std::string sn = value_or(req, "sess_sn"), token = value_or(req, "token");
    auto cam = cameras_.find(sn);
    if (cam == cameras_.end() || cam->second.owner != s->user) {
        o.result = cam == cameras_.end() ? "accounts.user.invalid" : kPermissionDenied;
        o.detail = "camera " + sn;
        return r;
    }
    // Sources are tried in turn: bytes set for the token, then the picture source if it returns
    // some, then the camera's own picture. Bytes set for a token are served for whichever camera
    // of the user is named.
    if (auto it = pictures_.find(token); it != pictures_.end()) {
        r.body = it->second;
    } else if (std::string made = picture_source_ ? picture_source_(sn, token) : std::string();
               !made.empty()) {
        r.body = std::move(made);
    } else {
        auto snap = snapshot_tokens_.find(token);
        // The camera's own picture needs a snapshot token stored for this camera or a token
        // starting with p2_; rfind() from position 0 matches at the start only, so p2_7 passes and
        // ap2_7 does not.
        const bool own = token.rfind("p2_", 0) == 0 || (snap != snapshot_tokens_.end() && snap->second == sn);
        if (own) r.body = cam->second.picture;
    }
    o.detail = r.body.empty() ? "no picture for the token"
                              : "picture of " + std::to_string(r.body.size()) + " bytes";
    return r;
}

// ---- old-server mode -------------------------------------------------------------------------------

bool Service::set_old_server(bool on) {
    // The names are loaded once, at the first switch-on. If that fails, false comes back and the
    // mode stays as it was.
    if (on && !old_names_) {
        std::string dir = options_.schema_dir;
        if (dir.empty()) {
            const char *top = std::getenv("MLIB_SOURCE_DIR");
            dir = std::string(top ? top : ".") + "/app/bundle";
        }
        auto names = std::make_unique<OldNames>(dir);
        if (!names->ready()) return false;
        old_names_ = std::move(names);
        const std::set<std::string> handled(types_.begin(), types_.end());
        for (const auto &[current, older] : old_names_->pairs()) {
            // Leaves out names that this service does not handle, and older names it already
            // serves, whose handler would otherwise be replaced.
            if (!handled.count(current) || handled.count(older)) continue;
            types_.push_back(older);
            server_.on(older, [guard = guard_](const Request &req) {
                std::lock_guard<std::mutex> g(guard->m);
                if (!guard->self) return Reply{503, "{result:\"stub.service.gone\"}"};
                return guard->self->handle_old(req);
            });
        }
    }
    {
        std::lock_guard<std::mutex> g(m_);
        if (on)
            device_.spv.reset();
        else
            device_.spv = "v1";
    }
    // Set last, because handle_old() reads the flag before it touches old_names_. The older
    // handlers stay registered after a switch-off and then answer 404.
    old_server_.store(on);
    return true;
}

Reply Service::handle_old(const Request &req) {
    Request current;
    if (!old_server_.load() || !old_names_->request_to_current(req, &current))
        return Reply{404, "{result:\"stub.type.unknown\"}"};
    // handle() locks m_ itself, so it must not be held here. The verdict bears the current type
    // name, not the older one that the client sent.
    Reply r = handle(current);
    // Replies that are not text, such as pictures, go out unchanged.
    if (r.content_type.rfind("text/", 0) != 0) return r;
    std::optional<std::string> body = old_names_->reply_to_older(r.body);
    if (!body) return Reply{500, "{result:\"stub.reply.unconvertible\"}"};
    r.body = std::move(*body);
    return r;
}

}  // namespace cloud_stub
