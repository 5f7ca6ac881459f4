#include "app/ipc/TAVUMsgAgent.h"

#include <strings.h>

#include <cstring>
#include <utility>
#include <vector>

#include "mcore/digest.h"
#include "mcore/json.h"
#include "mcore/printf_ex.h"
#include "mcore/url.h"
#include "mencrypt/dh.h"
#include "mencrypt/mdes.h"
#include "mencrypt/nid.h"
#include "msigned_record/signed_record.h"

PRINTF_EX_MODULE("app.ipc.tavua.TAVUMsgAgent")

namespace ipc {

namespace {

constexpr int64_t kNidBufSize = 64;
constexpr int64_t kPasswordBufSize = 33;
constexpr int64_t kPermissionQuietMs = 3000;
constexpr int64_t kPermissionShowDelayMs = 500;
constexpr int64_t kPermissionShowMs = 2000;
constexpr size_t kMaxCachedGateway = 49;

const char *const kSessionErrors[] = {"accounts.sid.invalid", "accounts.nid.invalid", "accounts.lid.invalid",
                                      "ccms.sess.invalid", "InvalidSession"};

// "%@" of a possibly absent text.
std::string S(const Text &t) {
    return t ? *t : std::string("(null)");
}
const char *C(const Text &t) {
    return t ? t->c_str() : "(null)";
}

// The text between double quotes.
std::string q(std::string_view t);
std::string q(const Text &t) {
    return q(std::string_view(S(t)));
}
std::string q(std::string_view t) {
    // Built by append: g++ 12 warns (-Wrestrict, a known false alarm) on "literal" + string&&.
    std::string text("\"");
    text.append(TAVUMsgAgent::escapeText(t)).push_back('"');
    return text;
}
std::string q(const std::string &t) {
    return q(std::string_view(t));
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && (a.empty() || strncasecmp(a.data(), b.data(), a.size()) == 0);
}

json_object *child(json_object *obj, const char *name) {
    return obj ? json_get_child(obj, nullptr, std::strlen(name), name) : nullptr;
}

// The value text of a string, number or bare word; none for containers and absent members.
Text value(json_object *obj) {
    if (!obj || obj->type == JSON_OBJECT || obj->type == JSON_ARRAY) return std::nullopt;
    len_str v{0, nullptr};
    if (json_get_string(obj, &v) != 0) return std::nullopt;
    return std::string(v.data ? v.data : "", v.len);
}
Text nonEmpty(json_object *obj) {
    Text v = value(obj);
    if (v && v->empty()) return std::nullopt;
    return v;
}

std::string view(const len_str &s) {
    return std::string(s.data ? s.data : "", s.len);
}

// mdes_enc_hex of the password digest under the key into a zeroed buffer of `size` bytes.
std::string encryptDigest(const PasswordMD5 &md5, const Text &key, size_t size) {
    std::vector<char> buf(size, '\0');
    if (!key || key->empty()) return std::string();
    int out_len = int(size);
    if (mdes_enc_hex(reinterpret_cast<const char *>(md5.data()), int(md5.size()), key->data(),
                     int(key->size()), buf.data(), &out_len) != 0)
        return std::string();
    return std::string(buf.data(), std::strlen(buf.data()));
}

std::string nidText(uint64_t flag, uint64_t counter, uint64_t value, uint64_t link, const std::string &key) {
    nid_info n{};
    n.flag = flag;
    n.counter = counter;
    n.value = value;
    n.link_id = link;
    n.key = len_str_slice(key.data(), key.size());
    char buf[kNidBufSize];
    int64_t r = nid_encode(&n, kNidBufSize, buf);
    if (r <= 0 || r >= kNidBufSize) {
        MLOG_T(1, "err: nid_encode(flag[0x%02lx], link[%lu], key_len[%zu]) failed [%ld]. %s:%d\n",
               static_cast<unsigned long>(flag), static_cast<unsigned long>(link), key.size(), long(r),
               MLOG_AT);
        return std::string();
    }
    return std::string(buf, size_t(r));
}

}  // namespace

// ---- construction ----------------------------------------------------------------------------

std::shared_ptr<TAVUMsgAgent> TAVUMsgAgent::create(platform::Platform &platform, SessionConstants constants,
                                                   SessionOptions options) {
    return std::make_shared<TAVUMsgAgent>(Key{}, platform, std::move(constants), options);
}

TAVUMsgAgent::TAVUMsgAgent(Key, platform::Platform &platform, SessionConstants constants,
                           SessionOptions options)
    : MJsonMsgAgent(platform, options.mmq),
      constants_(std::move(constants)),
      options_(options),
      utils_(platform),
      translator_(platform.paths(), [this] { return srvSpv(); }) {
    // Node ids seal the shared key behind a one-byte length; the key is shorter than the prime.
    if (constants_.prime.size() > 255)
        MLOG_T(1, "err: TAVUMsgAgent() prime of %zu digits: node ids hold keys of at most 255. %s:%d\n",
               constants_.prime.size(), MLOG_AT);
}

TAVUMsgAgent::~TAVUMsgAgent() {
    if (keepDebugLinkTask()) StopKeepDebugLink();
}

bool TAVUMsgAgent::startWorker(const char *name,
                               std::function<void(const std::shared_ptr<TAVUMsgAgent> &self)> fn) {
    bool ok =
        platform().threads().detach(name, [self = shared_from_this(), fn = std::move(fn)] { fn(self); });
    if (!ok) MLOG_T(1, "err: %s failed when starting a thread. %s:%d\n", name, MLOG_AT);
    return ok;
}

void TAVUMsgAgent::deliver(const MsgHandler &onMsg, const MJsonMsgPtr &msg) {
    if (onMsg) runOnMainAndWait([&] { onMsg(msg); });
}

// A sequence that stops early tells its waiting screen once more with nil, unless the stopping
// reply already was a plain failure (nil, no type or no data).
void TAVUMsgAgent::deliverStop(const MsgHandler &onMsg, const MJsonMsgPtr &msg) {
    deliver(onMsg, msg);
    if (msg && msg->type() && msg->data()) deliver(onMsg, nullptr);
}

// ---- helpers -----------------------------------------------------------------------------------

PasswordMD5 TAVUMsgAgent::passwordDigest(std::string_view s) {
    // UTF-16 code units of the text: one per character, two for those beyond the BMP.
    size_t units = 0;
    size_t i = 0;
    while (i < s.size()) {
        uint8_t c = uint8_t(s[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) ok = (uint8_t(s[i + k]) & 0xC0) == 0x80;
        if (!ok) {
            ++units;
            ++i;
            continue;
        }
        units += len == 4 ? 2 : 1;
        i += len;
    }
    PasswordMD5 out{};
    md5_digest(s.data(), uint32_t(units < s.size() ? units : s.size()), out.data());
    return out;
}

std::string TAVUMsgAgent::escapeText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char b[8];
                    std::snprintf(b, sizeof b, "\\u%04x", c);
                    out += b;
                } else {
                    out.push_back(ch);
                }
        }
    }
    return out;
}

Text TAVUMsgAgent::pemKeyFromBin(const Text &type, len_str key) {
    if (!type || type->empty() || !key.data || key.len == 0) return std::nullopt;
    const int64_t len = int64_t(key.len);
    std::vector<char> buf(size_t(len * 4 / 3 + len / 48 + 512));
    int64_t n =
        pem_key_encode(len, key.data, int64_t(type->size()), type->data(), int64_t(buf.size()), buf.data());
    if (n <= 0) {
        MLOG_T(1, "err: pemKeyFromBin(type[%s], key[%ld]) failed when pem_key_encode() [%ld]. %s:%d\n",
               type->c_str(), len, long(n), MLOG_AT);
        return std::nullopt;
    }
    return std::string(buf.data(), size_t(n));
}

// ---- reply readers ---------------------------------------------------------------------------

ServerFacts TAVUMsgAgent::readServerFacts(const MJsonMsg *msg) {
    ServerFacts f;
    json_object *data = msg ? msg->data() : nullptr;
    if (!data) return f;
    Text code = value(child(child(data, "Result"), "Code"));
    f.code_present = code.has_value();
    f.code = code.value_or("");
    f.type = nonEmpty(child(data, "Type"));
    f.serialNumber = nonEmpty(child(data, "SerialNumber"));
    f.nick = nonEmpty(child(data, "Nick"));
    f.version = nonEmpty(child(data, "Version"));
    Text spv = value(child(data, "spv"));
    f.spv = spv && iequals(*spv, "v1");
    return f;
}

GatewayReading TAVUMsgAgent::readGatewayReply(const MJsonMsg *msg, std::string_view user, int64_t key_id) {
    GatewayReading r;
    json_object *data = msg ? msg->data() : nullptr;
    if (!data) return r;
    json_object *server = child(data, "server");
    Text cert = nonEmpty(child(data, "cert"));
    if (!cert && child(data, "param")) {
        std::string p = TAVUUtils::TAVU_GetParamString(child(data, "param"), "cert");
        if (!p.empty()) cert = p;
    }
    json_object *record = nullptr;
    if (cert) {
        int64_t bits = 0, len = 0;
        const char *key = builtin_pubkey_query(key_id, &bits, &len);
        record = key ? signed_record_decode(bits, len, key, int64_t(cert->size()), cert->data()) : nullptr;
        Text ruser = record ? value(child(record, "user")) : std::nullopt;
        if (!ruser || !iequals(*ruser, user)) {
            MLOG_T(1, "err: tavuGetSrv(user[%.*s]) invalid eservers cert user[%s] (record %s). %s:%d\n",
                   int(user.size()), user.data(), ruser ? ruser->c_str() : "(null)",
                   record ? "read" : "unreadable", MLOG_AT);
            signed_record_destroy(record);
            record = nullptr;
            r.cert_dropped = true;
        } else {
            r.cert = cert;
            r.name = nonEmpty(child(record, "name"));
            json_object *pubk = child(record, "pubk");
            if (Text bytes = nonEmpty(pubk))
                r.pubk = pemKeyFromBin("RSA PUBLIC KEY", len_str_slice(bytes->data(), bytes->size()));
        }
    }
    json_object *signal = child(record ? record : server, "signal");
    if (signal && signal->type == JSON_ARRAY && signal->children) {
        json_object *e = signal->children;
        for (uint64_t i = 0; i < signal->counts; ++i, e = e->next) {
            Text t = value(e);
            if (t && t->size() >= 4 && strncasecmp(t->data(), "http", 4) == 0) {
                r.server = t;
                break;
            }
        }
    }
    signed_record_destroy(record);
    return r;
}

int64_t TAVUMsgAgent::readLoginSid(const MJsonMsg *msg) {
    json_object *data = msg ? msg->data() : nullptr;
    if (!data) return 0;
    json_object *result = child(data, "result");
    Text rt = value(result);
    if (result && (!rt || !rt->empty())) return 0;
    int64_t sid = 0;
    json_get_long_or_zero(child(data, "sid"), &sid);
    return sid;
}

int TAVUMsgAgent::readSessionVerdict(const MJsonMsg *msg) {
    len_str r{0, nullptr};
    getMsgResult(msg, &r);
    std::string_view text(r.data ? r.data : "", r.len);
    if (text.empty()) return 0;
    for (const char *e : kSessionErrors)
        if (iequals(text, e)) return 1;
    if (iequals(text, "permission.denied")) return 2;
    return 0;
}

// ---- lookup ----------------------------------------------------------------------------------

Text TAVUMsgAgent::tavuGetSrv(const Text &srv, const Text &user, Text *cert, Text *name, Text *pubk) {
    if (cert) cert->reset();
    if (name) name->reset();
    if (pubk) pubk->reset();
    {
        std::lock_guard<std::mutex> g(perm_m_);
        pervtime_.reset();
    }
    if (srv && !srv->empty()) return srv;

    // The client parameters: our public value in the gateway's group, and the client context
    // sealed with the key shared with the gateway's public value.
    std::string params;
    {
        const SessionConstants &c = constants_;
        len_str p = len_str_slice(c.prime.data(), c.prime.size());
        len_str g = len_str_slice(c.generator.data(), c.generator.size());
        len_str gw = len_str_slice(c.gateway_value.data(), c.gateway_value.size());
        dh_mod *mod = dh_create(&p, &g);
        len_str *pub = mod ? dh_get_public_key(mod) : nullptr;
        std::string pub_text = pub ? view(*pub) : std::string();
        len_str *shared = pub ? dh_get_share_key(mod, &gw) : nullptr;
        Text ctx = shared ? utils_.TAVU_BuildClientContext(user, view(*shared)) : std::nullopt;
        dh_destroy(mod);
        if (ctx) {
            params = ",param:[{name:\"uctx\",value:" + q(*ctx) + "},{name:\"root\",value:" + q(c.generator) +
                     "},{name:\"prime\",value:" + q(c.prime) + "},{name:\"pubk\",value:" + q(pub_text) + "}]";
        } else {
            MLOG_T(2, "warn: tavuGetSrv(user[%s]) looks up without client parameters. %s:%d\n", C(user),
                   MLOG_AT);
        }
    }
    const std::string data = "{client:{mode:\"user\",id:" + q(user) + params + "}}";
    const std::string who = user.value_or("");

    auto ask = [&](const std::string &candidate) -> Text {
        MLOG_T(4, "info: list---------->%s %s:%d\n", candidate.c_str(), MLOG_AT);
        MJsonMsgPtr msg =
            send(candidate, std::nullopt, 0, std::nullopt, allocFromHandle(), "ctavugw_get_req", data);
        GatewayReading r = readGatewayReply(msg.get(), who, constants_.gateway_key_id);
        if (!r.server) return std::nullopt;
        if (cert) *cert = r.cert;
        if (name) *name = r.name;
        if (pubk) *pubk = r.pubk;
        startWorker("ipc.gwaddr", [candidate](const std::shared_ptr<TAVUMsgAgent> &self) {
            self->url_replace_domain_to_ip(candidate);
        });
        return r.server;
    };

    std::vector<std::string> list_a;
    if (auto conf = utils_.TAVU_LoadConf(); conf && !conf->exSrv.empty()) list_a.push_back(conf->exSrv);
    list_a.insert(list_a.end(), constants_.list_a.begin(), constants_.list_a.end());
    for (const auto &c : list_a)
        if (Text s = ask(c)) return s;
    for (const auto &probe : constants_.probes) {
        Text body = downloadURL(probe, kDefaultTimeoutSec);
        if (!body || body->empty()) continue;
        for (const auto &c : constants_.list_b)
            if (Text s = ask(c)) return s;
        break;
    }
    MLOG_T(2, "warn: tavuGetSrv(user[%s]) no gateway answered, the fallback server is used. %s:%d\n", C(user),
           MLOG_AT);
    return constants_.fallback;
}

void TAVUMsgAgent::url_replace_domain_to_ip(const Text &gateway) {
    if (!gateway || gateway->empty()) return;
    url_info u{};
    if (url_parse(gateway->data(), uint32_t(gateway->size()), &u) != 0 || !u.host.len) return;
    std::vector<std::string> addrs =
        platform().resolver().resolve_ipv4(std::string_view(u.host.data, u.host.len));
    if (addrs.empty()) {
        MLOG_T(2, "warn: url_replace_domain_to_ip(host[%.*s]) not resolved. %s:%d\n", int(u.host.len),
               u.host.data, MLOG_AT);
        return;
    }
    std::string text = (u.protocol.len ? view(u.protocol) : std::string("http")) + "://" + addrs.front();
    if (u.port_str.len) text += ":" + view(u.port_str);
    text += view(u.path) + view(u.file);
    if (text.size() > kMaxCachedGateway) {
        MLOG_T(2, "warn: url_replace_domain_to_ip() address of %zu characters not cached. %s:%d\n",
               text.size(), MLOG_AT);
        return;
    }
    if (auto conf = utils_.TAVU_LoadConf(); conf && conf->exSrv == text) return;
    utils_.TAVU_UpdateConf([&](TavuiConf &c) { c.exSrv = text; });
}

// ---- key exchange and node ids ---------------------------------------------------------------

TAVUMsgAgent::DhResult TAVUMsgAgent::dhExchange(const Text &srv) {
    DhResult r;
    const SessionConstants &c = constants_;
    len_str p = len_str_slice(c.prime.data(), c.prime.size());
    len_str g = len_str_slice(c.generator.data(), c.generator.size());
    dh_mod *mod = dh_create(&p, &g);
    len_str *pub = mod ? dh_get_public_key(mod) : nullptr;
    if (!pub) {
        MLOG_T(1, "err: cacs_dh_req(srv[%s]) failed when dh_create(). %s:%d\n", C(srv), MLOG_AT);
        dh_destroy(mod);
        return r;
    }
    const std::string data =
        "{bnum_prime:" + q(c.prime) + ",root_num:" + q(c.generator) + ",key_a2b:" + q(view(*pub)) + "}";
    r.reply = send(srv, std::nullopt, 0, activeQid(), allocFromHandle(), "cacs_dh_req", data);
    json_object *d = r.reply ? r.reply->data() : nullptr;
    Text result = value(child(d, "result"));
    if (result && result->empty()) {
        Text theirs = value(child(d, "key_b2a"));
        len_str remote = theirs ? len_str_slice(theirs->data(), theirs->size()) : len_str{0, nullptr};
        len_str *shared = theirs ? dh_get_share_key(mod, &remote) : nullptr;
        if (shared) {
            r.rc = 0;
            r.key = view(*shared);
            json_get_long_or_zero(child(d, "lid"), &r.lid);
            json_get_long_or_zero(child(d, "tid"), &r.tid);
        }
    }
    if (r.rc != 0)
        MLOG_T(1, "err: cacs_dh_req failed with result[%s]. %s:%d\n", result ? result->c_str() : "(null)",
               MLOG_AT);
    dh_destroy(mod);
    return r;
}

int64_t TAVUMsgAgent::cacs_dh_req(const Text &srv, Text *outShareKey, int64_t *outTid, int64_t *outLid,
                                  MsgHandler onMsg) {
    if (outShareKey) outShareKey->reset();
    if (outTid) *outTid = 0;
    if (outLid) *outLid = 0;
    DhResult r = dhExchange(srv);
    deliver(onMsg, r.reply);  // once, whatever came of it
    if (r.rc != 0) return -2;
    if (outShareKey) *outShareKey = r.key;
    if (outTid) *outTid = r.tid;
    if (outLid) *outLid = r.lid;
    return 0;
}

std::string TAVUMsgAgent::tavuBuildNid() {
    return buildNid(nullptr);
}

std::string TAVUMsgAgent::buildNid(Text *srv) {
    std::lock_guard<std::mutex> g(sm_);
    if (srv) *srv = s_.ccmSrv;
    if (!s_.shareKey || s_.shareKey->empty() || s_.sid == 0) return std::string();
    const int64_t counter = ++seq_;
    return nidText(NID_COUNTER | NID_LINK_ID | NID_KEY, uint64_t(counter), 0, uint64_t(s_.sid), *s_.shareKey);
}

std::string TAVUMsgAgent::tavuBuildNidByLid() {
    Text key;
    int64_t lid = 0, counter = 0;
    {
        std::lock_guard<std::mutex> g(sm_);
        key = s_.shareKey;
        lid = s_.lid;
        counter = ++seq_;
    }
    return tavuBuildNidbyLidEx(key, lid, counter);
}

std::string TAVUMsgAgent::tavuBuildNidbyLidEx(const Text &key, int64_t lid, int64_t seq) {
    if (!key || key->empty() || lid == 0) return std::string();
    return nidText(NID_COUNTER | NID_LINK_ID | NID_VALUE | NID_KEY, uint64_t(seq), 2, uint64_t(lid), *key);
}

int64_t TAVUMsgAgent::encryptPassword(const Text &password, int64_t *bufSize, char *buf) {
    return encryptPasswordEx(shareKey(), password, bufSize, buf);
}

int64_t TAVUMsgAgent::encryptPasswordEx(const Text &key, const Text &password, int64_t *bufSize, char *buf) {
    if (!key || key->empty() || !bufSize || !buf || *bufSize <= 0) return 0;
    PasswordMD5 md5 = passwordDigest(password.value_or(""));
    int out_len = int(*bufSize);
    if (mdes_enc_hex(reinterpret_cast<const char *>(md5.data()), int(md5.size()), key->data(),
                     int(key->size()), buf, &out_len) == 0)
        *bufSize = out_len;
    return 0;
}

// ---- sign-in -----------------------------------------------------------------------------------

int64_t TAVUMsgAgent::tavuLogin(const Text &srv, const Text &user,
                                const std::optional<PasswordMD5> &passwordMD5, MsgHandler onMsg) {
    if (!user || user->empty() || !passwordMD5 || !onMsg) {
        MLOG_T(1, "err: tavuLogin() invalid login param. %s:%d\n", MLOG_AT);
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(sm_);
        s_.passwordMD5 = passwordMD5;
        s_.loginSrv = srv;
    }
    auto task = std::make_shared<MLoginTask>(MLoginTask{srv, user, passwordMD5, std::move(onMsg)});
    if (!startWorker("ipc.login", [task](const std::shared_ptr<TAVUMsgAgent> &self) { self->doLogin(task); }))
        return -1;
    return 0;
}

void TAVUMsgAgent::enterLogin() {
    std::unique_lock<std::mutex> lk(login_m_);
    ++login_queued_;
    login_cv_.wait(lk, [&] { return !login_running_; });
    --login_queued_;
    login_running_ = true;
}

void TAVUMsgAgent::leaveLogin() {
    {
        std::lock_guard<std::mutex> g(login_m_);
        epoch_.fetch_add(1);
        login_running_ = false;
    }
    login_cv_.notify_all();
}

void TAVUMsgAgent::doLogin(const std::shared_ptr<MLoginTask> &task) {
    if (!task) return;
    enterLogin();
    runLogin(*task);
    leaveLogin();
}

void TAVUMsgAgent::runLogin(const MLoginTask &task) {
    // 1. A new session.
    {
        std::lock_guard<std::mutex> g(sm_);
        s_.shareKey.reset();
        s_.sid = s_.lid = s_.tid = 0;
        s_.user = task.user;
        s_.ccmSrv.reset();
        s_.ccmSrvName.reset();
        s_.ccmSrvCert.reset();
        s_.ccmSrvPubk.reset();
    }
    // 2. The session server.
    Text cert, name, pubk;
    Text srv = tavuGetSrv(task.srv, task.user, &cert, &name, &pubk);
    {
        std::lock_guard<std::mutex> g(sm_);
        s_.ccmSrv = srv;
        s_.ccmSrvCert = cert;
        s_.ccmSrvName = name;
        s_.ccmSrvPubk = pubk;
    }
    // 3. The server's facts.
    MJsonMsgPtr msg = send(srv, std::nullopt, 0, activeQid(), allocFromHandle(), "CcmGetDeviceRequest", "{}");
    ServerFacts facts = readServerFacts(msg.get());
    if (!facts.code_present || !facts.code.empty()) {
        MLOG_T(1, "err: doLogin() faield when ccm_info_get with result[%s]. %s:%d\n",
               facts.code_present ? facts.code.c_str() : "(null)", MLOG_AT);
        deliverStop(task.onMsg, msg);
        return;
    }
    {
        std::lock_guard<std::mutex> g(sm_);
        s_.srvType = facts.type;
        s_.srvSerialNumber = facts.serialNumber;
        s_.srvNick = facts.nick;
        s_.srvVersion = facts.version;
    }
    setSrvSpv(facts.spv);
    platform().defaults().set_bool("srvSpv", facts.spv);
    platform().defaults().synchronize();
    deliver(task.onMsg, msg);

    // 4. The key exchange.
    DhResult dh = dhExchange(srv);
    if (dh.rc != 0) {
        MLOG_T(1, "err: doLogin() faield when cacs_dh_req(). %s:%d\n", MLOG_AT);
        deliverStop(task.onMsg, dh.reply);
        return;
    }
    {
        std::lock_guard<std::mutex> g(sm_);
        s_.shareKey = dh.key;
        s_.lid = dh.lid;
        s_.tid = dh.tid;
    }
    deliver(task.onMsg, dh.reply);

    // 5.-7. The sign-in request.
    const std::string pass = encryptDigest(task.passwordMD5.value_or(PasswordMD5{}), dh.key, 256);
    const std::string params = clientParams("param", task.user, dh.key);
    const std::string extra = params.empty()
                                  ? std::string()
                                  : params.substr(0, params.size() - 1) + ",{name:\"spv\",value:\"v1\"}]";
    const std::string data = "{lid:" + std::to_string(dh.lid) + ",nid:" + q(tavuBuildNidByLid()) +
                             ",user:" + q(task.user) + ",pass:" + q(pass) + ",session_req:1" + extra + "}";
    msg = send(srv, std::nullopt, 0, std::nullopt, allocFromHandle(), "cacs_login_req", data);
    // 8. The session id.
    const int64_t sid = readLoginSid(msg.get());
    {
        std::lock_guard<std::mutex> g(sm_);
        s_.sid = sid;
    }
    deliver(task.onMsg, msg);
}

// ",<member>:[{name:"uctx",value:"<context>"}]", or empty when no context can be made.
std::string TAVUMsgAgent::clientParams(const char *member, const Text &user, const Text &key) {
    if (!key || key->empty()) return std::string();
    Text ctx = utils_.TAVU_BuildClientContext(user, key);
    if (!ctx) return std::string();
    return std::string(",") + member + ":[{name:\"uctx\",value:" + q(*ctx) + "}]";
}

int64_t TAVUMsgAgent::setAutoLoginFailedCallback(MsgHandler onMsg) {
    std::lock_guard<std::mutex> g(cb_m_);
    autoLoginFailed_ = std::move(onMsg);
    return 0;
}

int64_t TAVUMsgAgent::updateCachedPasswordMD5(const std::optional<PasswordMD5> &passwordMD5) {
    if (!passwordMD5) return -1;
    std::lock_guard<std::mutex> g(sm_);
    s_.passwordMD5 = passwordMD5;
    return 0;
}

void TAVUMsgAgent::onAutoLoginRet(const MJsonMsgPtr &msg, const std::optional<PasswordMD5> &tried) {
    if (!msg || msg->type() != Text("cacs_login_ack")) return;
    Text result = value(child(msg->data(), "result"));
    if (!result || !iequals(*result, "accounts.pass.invalid")) return;
    {
        // The service refused the cached password: it is not tried again (each try would ask the
        // user once more) until a sign-in of the user's gives one anew.
        std::lock_guard<std::mutex> g(sm_);
        if (s_.passwordMD5 == tried) s_.passwordMD5.reset();
    }
    MsgHandler cb;
    {
        std::lock_guard<std::mutex> g(cb_m_);
        cb = autoLoginFailed_;
    }
    if (cb) cb(msg);  // on the main thread already
}

// ---- session requests -------------------------------------------------------------------------

MJsonMsgPtr TAVUMsgAgent::tavuSend(const Text &type, const Text &dataJson) {
    return sessionRequest(type, dataJson, epoch_.load());
}

int64_t TAVUMsgAgent::tavuSendAysn(const Text &type, const Text &dataJson, MsgHandler onMsg) {
    auto call = std::make_shared<TAVUCall>(TAVUCall{type, dataJson, std::move(onMsg)});
    const uint64_t epoch = epoch_.load();
    bool ok = startWorker("ipc.session", [call, epoch](const std::shared_ptr<TAVUMsgAgent> &self) {
        MJsonMsgPtr msg = self->sessionRequest(call->type, call->dataJson, epoch);
        if (!call->onMsg) return;
        self->runOnMainAndWait([&, handler = std::move(call->onMsg)] { handler(msg); });
    });
    return ok ? 0 : -1;
}

MJsonMsgPtr TAVUMsgAgent::sessionRequest(const Text &type, const Text &dataJson, uint64_t epoch) {
    Text t = type, d = dataJson;
    if (!translator_.checkMsgRqt(t, d)) {
        MLOG_T(1, "err: tavuSend(type[%s]) failed when translating the request, not sent. %s:%d\n", C(type),
               MLOG_AT);
        return std::make_shared<MJsonMsg>(nullptr);
    }
    // While a sign-in builds the session there is nothing to send to: wait for it (not on the main
    // thread, which the sign-in needs for its replies).
    MJsonMsgPtr msg = send(settledSession(nullptr), std::nullopt, 0, activeQid(), allocFromHandle(), t, d);
    if (!msg) return msg;
    // The session check reads the reply as it came: its translation could drop the error.
    const int64_t st = checkNidStatus(msg, epoch);
    translator_.checkMsgRsp(msg);
    if (st == kNidPermissionDenied) {
        msg->setType("permission.denied");
        return msg;
    }
    if (st != kNidSignedInAgain || !dataJson || dataJson->empty()) return msg;
    // Signed in again: the subscription is made anew with the queue, anything else is sent once
    // more from its original data with a fresh node id.
    if (type == Text("ccm_subscribe") || t == Text("ccm_subscribe")) return nullptr;
    json_ptr hold(json_decode(dataJson->size(), dataJson->data()));
    json_object *tree = hold.get();
    json_object *sess = child(tree, "sess");
    json_ptr old_nid(child(sess, "nid"));
    if (!old_nid) return msg;
    old_nid.reset();
    std::string nid;
    const Text srv = settledSession(&nid);
    if (!json_create_string(sess, 3, "nid", nid.size(), nid.data())) return msg;
    std::string text(dataJson->size() + 64, '\0');
    int64_t n = JSON_ERR_BUFFER;
    while ((n = json_encode(tree, text.data(), text.size())) < 0 || size_t(n) >= text.size()) {
        if (n != JSON_ERR_BUFFER && size_t(n) != text.size()) return msg;
        text.resize(text.size() * 2);
    }
    text.resize(size_t(n));
    Text t2 = type, d2 = text;
    if (!translator_.checkMsgRqt(t2, d2)) return msg;
    MJsonMsgPtr again = send(srv, std::nullopt, 0, activeQid(), allocFromHandle(), t2, d2);
    if (again) translator_.checkMsgRsp(again);
    return again;
}

Text TAVUMsgAgent::settledSession(std::string *nid) {
    std::unique_lock<std::mutex> lk(login_m_);
    if (!platform().main_loop().is_main_thread()) {
        login_cv_.wait(lk, [&] { return signInsDone(); });
        if (options_.sign_ins_settled) options_.sign_ins_settled();
    }
    // Read while login_m_ is held: a sign-in that starts now clears the server only after this.
    if (nid) {
        Text srv;
        *nid = buildNid(&srv);
        return srv;
    }
    return ccmSrv();
}

int64_t TAVUMsgAgent::tryCheckNidStatus(const MJsonMsgPtr &msg) {
    return checkNidStatus(msg, epoch_.load());
}

int64_t TAVUMsgAgent::checkNidStatus(const MJsonMsgPtr &msg, uint64_t epoch) {
    switch (readSessionVerdict(msg.get())) {
        case 1:
            return reSignIn(epoch);
        case 2:
            permissionDenied();
            return kNidPermissionDenied;
        default:
            return kNidOk;
    }
}

int64_t TAVUMsgAgent::reSignIn(uint64_t epoch) {
    {
        std::unique_lock<std::mutex> lk(login_m_);
        if (!signInsDone() || epoch_.load() != epoch) {
            // A sign-in runs, waits or ran since the request was made: the session they leave is the
            // one to use. The main thread cannot wait for them (it delivers their replies).
            if (!signInsDone() && platform().main_loop().is_main_thread()) return kNidSignInFailed;
            login_cv_.wait(lk, [&] { return signInsDone(); });
            return sid() != 0 ? kNidSignedInAgain : kNidSignInFailed;
        }
        login_running_ = true;
    }
    MLoginTask task;
    {
        std::lock_guard<std::mutex> g(sm_);
        task.srv = s_.loginSrv;
        task.user = s_.user;
        task.passwordMD5 = s_.passwordMD5;
    }
    std::weak_ptr<TAVUMsgAgent> weak = weak_from_this();
    task.onMsg = [weak, refused = task.passwordMD5](const MJsonMsgPtr &m) {
        if (auto self = weak.lock()) self->onAutoLoginRet(m, refused);
    };
    const bool can = task.user && !task.user->empty() && task.passwordMD5;
    if (can) {
        MLOG_T(4, "info: tryCheckNidStatus() session refused, signing in again as [%s]. %s:%d\n",
               C(task.user), MLOG_AT);
        runLogin(task);
    } else {
        MLOG_T(1, "err: tryCheckNidStatus() session refused and no sign-in to repeat. %s:%d\n", MLOG_AT);
    }
    // Judged before the slot is given up: a sign-in waiting for it starts by clearing the session.
    const bool ok = sid() != 0;
    leaveLogin();
    if (can && ok) platform().notifications().post("againmmq", nullptr);
    return ok ? kNidSignedInAgain : kNidSignInFailed;
}

Text TAVUMsgAgent::tavuBuildURL(const Text &type, const Text &dataJson) {
    Text t = type, d = dataJson;
    if (!translator_.checkMsgRqt(t, d)) return std::nullopt;
    return buildURL(ccmSrv(), std::nullopt, 0, activeQid(), allocFromHandle(), t, d);
}

void TAVUMsgAgent::permissionDenied() {
    const int64_t now = platform().clock().monotonic_ms();
    {
        std::lock_guard<std::mutex> g(perm_m_);
        const bool quiet = pervtime_ && now - *pervtime_ < kPermissionQuietMs;
        pervtime_ = now;
        if (quiet) return;
    }
    std::weak_ptr<TAVUMsgAgent> weak = weak_from_this();
    platform().main_loop().post_after(kPermissionShowDelayMs, [weak] {
        auto self = weak.lock();
        if (!self) return;
        platform::Platform &p = self->platform();
        platform::Alert alert;
        alert.title = p.localizer().text("mcs_permission_denied");
        platform::AlertId id = p.ui().show_alert(std::move(alert));
        p.main_loop().post_after(kPermissionShowMs, [weak, id] {
            if (auto s = weak.lock()) s->platform().ui().dismiss_alert(id, -1);
        });
    });
}

// ---- keep-debug-link ---------------------------------------------------------------------------

int64_t TAVUMsgAgent::StartKeepDebugLink(const Text &srv) {
    std::shared_ptr<MKeepDebugLinkTask> job;
    {
        std::lock_guard<std::mutex> g(kd_m_);
        if (keepDebug_) {
            MLOG_T(1, "err: StartKeepDebugLink(%s) Debug Link already exist. %s:%d\n", C(srv), MLOG_AT);
            return -1;
        }
        job = std::make_shared<MKeepDebugLinkTask>();
        job->srv = srv;
        keepDebug_ = job;
    }
    // The job holds the agent only while it sends: stopping needs no wait for it.
    std::weak_ptr<TAVUMsgAgent> weak = weak_from_this();
    bool ok = platform().threads().detach("ipc.keepdebug", [weak, job] {
        for (;;) {
            bool parsed = false;
            {
                auto self = weak.lock();
                if (!self || self->keepDebugLinkTask() != job) return;
                MJsonMsgPtr msg = self->send(job->srv, std::nullopt, 0, self->activeQid(),
                                             self->allocFromHandle(), "CcmGetDeviceRequest", std::nullopt);
                parsed = msg && msg->json();
            }
            const int64_t steps = parsed ? 15 : 3;
            for (int64_t i = 0; i < steps; ++i) {
                int64_t step = 0;
                {
                    // The hold is let go before the job's lock is taken: when it is the last one,
                    // the agent ends here, on this thread, and its end stops this job under that
                    // lock.
                    auto self = weak.lock();
                    if (!self) return;
                    step = self->options_.keep_debug_step_ms;
                }
                std::unique_lock<std::mutex> lk(job->m);
                if (job->cv.wait_for(lk, std::chrono::milliseconds(step), [&] { return job->stopped; }))
                    return;
            }
        }
    });
    if (!ok) {
        std::lock_guard<std::mutex> g(kd_m_);
        keepDebug_.reset();
        return -1;
    }
    return 0;
}

int64_t TAVUMsgAgent::StopKeepDebugLink() {
    std::shared_ptr<MKeepDebugLinkTask> job;
    {
        std::lock_guard<std::mutex> g(kd_m_);
        job = std::move(keepDebug_);
        keepDebug_.reset();
    }
    if (!job) {
        MLOG_T(1, "err: StopKeepDebugLink() Debug Link not exist. %s:%d\n", MLOG_AT);
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(job->m);
        job->stopped = true;
    }
    job->cv.notify_all();
    return 0;
}

std::shared_ptr<MKeepDebugLinkTask> TAVUMsgAgent::keepDebugLinkTask() const {
    std::lock_guard<std::mutex> g(kd_m_);
    return keepDebug_;
}

// ---- session fields ------------------------------------------------------------------------

#define TAVU_FIELD(name, member)            \
    Text TAVUMsgAgent::name() const {       \
        std::lock_guard<std::mutex> g(sm_); \
        return s_.member;                   \
    }
TAVU_FIELD(ccmSrv, ccmSrv)
TAVU_FIELD(ccmSrvName, ccmSrvName)
TAVU_FIELD(ccmSrvCert, ccmSrvCert)
TAVU_FIELD(ccmSrvPubk, ccmSrvPubk)
TAVU_FIELD(loginSrv, loginSrv)
TAVU_FIELD(shareKey, shareKey)
TAVU_FIELD(user, user)
TAVU_FIELD(srvType, srvType)
TAVU_FIELD(srvSerialNumber, srvSerialNumber)
TAVU_FIELD(srvNick, srvNick)
TAVU_FIELD(srvVersion, srvVersion)
TAVU_FIELD(sysInfo, sysInfo)
#undef TAVU_FIELD

void TAVUMsgAgent::setSysInfo(Text info) {
    std::lock_guard<std::mutex> g(sm_);
    s_.sysInfo = std::move(info);
}

int64_t TAVUMsgAgent::sid() const {
    std::lock_guard<std::mutex> g(sm_);
    return s_.sid;
}

int64_t TAVUMsgAgent::lid() const {
    std::lock_guard<std::mutex> g(sm_);
    return s_.lid;
}

int64_t TAVUMsgAgent::tid() const {
    std::lock_guard<std::mutex> g(sm_);
    return s_.tid;
}

std::optional<int64_t> TAVUMsgAgent::pervtime() const {
    std::lock_guard<std::mutex> g(perm_m_);
    return pervtime_;
}

// ---- camera-control builders -----------------------------------------------------------------

std::string TAVUMsgAgent::sessBlock(const Text &sn) {
    return "sess:{nid:" + q(tavuBuildNid()) + ",sn:" + q(sn) + "}";
}

int64_t TAVUMsgAgent::sendCamera(const char *type, const Text &sn, const std::string &more,
                                 MsgHandler onMsg) {
    std::string data = "{" + sessBlock(sn);
    if (!more.empty()) data += "," + more;
    data += "}";
    return tavuSendAysn(std::string(type), data, std::move(onMsg));
}

#define TAVU_SESSION_ONLY(name)                                        \
    int64_t TAVUMsgAgent::name(const Text &sn, MsgHandler onMsg) {     \
        return sendCamera(#name, sn, std::string(), std::move(onMsg)); \
    }
TAVU_SESSION_ONLY(ccm_reboot)
TAVU_SESSION_ONLY(ccm_video_srcs_get)
TAVU_SESSION_ONLY(ccm_osd_get)
TAVU_SESSION_ONLY(ccm_profiles_get_ack)
TAVU_SESSION_ONLY(ccm_dev_info_get)
TAVU_SESSION_ONLY(ccm_alert_dev_get)
TAVU_SESSION_ONLY(ccm_disk_get)
TAVU_SESSION_ONLY(ccm_record_task_get)
TAVU_SESSION_ONLY(ccm_alert_action_get)
TAVU_SESSION_ONLY(ccm_restore)
TAVU_SESSION_ONLY(ccm_ntp_get)
TAVU_SESSION_ONLY(ccm_date_get)
TAVU_SESSION_ONLY(ccm_misc_get)
TAVU_SESSION_ONLY(ccm_mic_get)
TAVU_SESSION_ONLY(ccm_sd_get)
TAVU_SESSION_ONLY(CcmMDGetRequest)
TAVU_SESSION_ONLY(GetConfigurationRequest)
TAVU_SESSION_ONLY(CcmAlarmGetRequest)
TAVU_SESSION_ONLY(CcmMediaGetRequest)
#undef TAVU_SESSION_ONLY

int64_t TAVUMsgAgent::ccm_subscribe(const Text &sn, const Text &apns_type, const Text &apns_token,
                                    const Text &apns_token_prev, const Text &apns_snd, const Text &apns_mode,
                                    MsgHandler onMsg) {
    return sendCamera("ccm_subscribe", sn,
                      "apns_type:" + q(apns_type) + ",apns_token:" + q(apns_token) +
                          ",apns_token_prev:" + q(apns_token_prev) + ",p:[{n:\"apns_snd\",v:" + q(apns_snd) +
                          "},{n:\"apns_mode\",v:" + q(apns_mode) + "}]",
                      std::move(onMsg));
}

int64_t TAVUMsgAgent::ccm_upgrade_get(const Text &sn, MsgHandler onMsg) {
    return sendCamera("ccm_upgrade_get", sn, "check:\"1\"", std::move(onMsg));
}

int64_t TAVUMsgAgent::ccm_speaker_get(const Text &sn, MsgHandler onMsg) {
    return sendCamera("ccm_speaker_get", sn, "token:\"ao0\"", std::move(onMsg));
}

int64_t TAVUMsgAgent::ccm_img_set(const Text &sn, const Text &conf, MsgHandler onMsg) {
    return sendCamera("ccm_img_set", sn, "token:\"vs0\",conf:" + S(conf), std::move(onMsg));
}

int64_t TAVUMsgAgent::ccm_net_get(const Text &sn, int32_t force_scan, MsgHandler onMsg) {
    return sendCamera(
        "ccm_net_get", sn,
        "tokens:[\"eth0\",\"ra0\"],items:[\"all\",\"all\"],force_scan:\"" + std::to_string(force_scan) + "\"",
        std::move(onMsg));
}

int64_t TAVUMsgAgent::ccm_net_get_wifi(const Text &sn, int32_t force_scan, MsgHandler onMsg) {
    return sendCamera(
        "ccm_net_get", sn,
        "tokens:[\"ra0\"],items:[\"wifi_client\",\"wifi_client\",\"phy\",\"ipv4\"],force_scan:\"" +
            std::to_string(force_scan) + "\"",
        std::move(onMsg));
}

int64_t TAVUMsgAgent::ccm_devs_get(const Text &, int64_t start, int64_t counts, MsgHandler onMsg) {
    return sendCamera("ccm_devs_get", srvSerialNumber(),
                      "start:" + std::to_string(start) + ",counts:" + std::to_string(counts),
                      std::move(onMsg));
}

int64_t TAVUMsgAgent::ccm_play(const Text &sn, const Text &profile_token, int64_t fps, const Text &protocol,
                               MsgHandler onMsg) {
    return sendCamera("ccm_play", sn,
                      "setup:{stream:\"RTP_Unicast\",fps:" + std::to_string(fps) +
                          ",trans:{proto:" + q(protocol) + "}},token:" + q(profile_token),
                      std::move(onMsg));
}

int64_t TAVUMsgAgent::ccm_replay(const Text &sn, const Text &profile_token, const Text &protocol,
                                 MsgHandler onMsg) {
    return sendCamera(
        "ccm_replay", sn,
        "setup:{stream:\"RTP_Unicast\",trans:{proto:" + q(protocol) + "}},token:" + q(profile_token),
        std::move(onMsg));
}

int64_t TAVUMsgAgent::ccm_talk(const Text &sn, const Text &profile_token, const Text &protocol,
                               MsgHandler onMsg) {
    return sendCamera(
        "ccm_talk", sn,
        "setup:{stream:\"RTP_Unicast\",trans:{proto:" + q(protocol) + "}},token:" + q(profile_token),
        std::move(onMsg));
}

int64_t TAVUMsgAgent::ccm_ptz_ctl(const Text &sn, const Text &profile_token, int64_t step_x, int64_t step_y,
                                  int64_t speed_x, int64_t speed_y, MsgHandler onMsg) {
    return sendCamera("ccm_ptz_ctl", sn,
                      "token:" + q(profile_token) + ",trans:{pan_tilt:{x:" + std::to_string(step_x) + ",y:" +
                          std::to_string(step_y) + "}},speed:{pan_tilt:{x:" + std::to_string(speed_x) +
                          ",y:" + std::to_string(speed_y) + "}}",
                      std::move(onMsg));
}

int64_t TAVUMsgAgent::ccm_dev_add(const Text &sn, const Text &password, MsgHandler onMsg) {
    const std::string pwd = encryptDigest(passwordDigest(password.value_or("")), shareKey(), 256);
    return sendCamera("ccm_dev_add", sn, "sn:" + q(sn) + ",pwd:" + q(pwd), std::move(onMsg));
}

int64_t TAVUMsgAgent::ccm_nick_set(const Text &nick, const Text &sn, MsgHandler onMsg) {
    return sendCamera("ccm_nick_set", sn, "nick:" + q(nick), std::move(onMsg));
}

int64_t TAVUMsgAgent::ccm_dev_del(const Text &sn, MsgHandler onMsg) {
    return sendCamera("ccm_dev_del", sn, "sn:" + q(sn), std::move(onMsg));
}

int64_t TAVUMsgAgent::ccm_pwd_set(const Text &sn, const Text &oldPwd, const Text &newPwd, int32_t guest,
                                  MsgHandler onMsg) {
    char old_buf[kPasswordBufSize] = {0};
    char new_buf[kPasswordBufSize] = {0};
    int64_t old_len = kPasswordBufSize, new_len = kPasswordBufSize;
    encryptPassword(oldPwd, &old_len, old_buf);
    const bool has_new = newPwd && !newPwd->empty();
    if (has_new) encryptPassword(newPwd, &new_len, new_buf);
    const std::string old_text(old_buf,
                               strnlen(old_buf, size_t(std::min<int64_t>(old_len, kPasswordBufSize))));
    const std::string new_text =
        has_new ? std::string(new_buf, strnlen(new_buf, sizeof new_buf)) : std::string();
    return sendCamera("ccm_pwd_set", sn,
                      "user:{username:" + q(sn) + ",old_pwd:" + q(old_text) + ",pwd:" + q(new_text) +
                          ",level:\"\",guest:" + std::to_string(guest) + "}",
                      std::move(onMsg));
}

int64_t TAVUMsgAgent::ccm_alert_dev_set(const Text &sn, const Text &input, const Text &output, int32_t sen,
                                        int32_t night_sen, MsgHandler onMsg) {
    return sendCamera("ccm_alert_dev_set", sn,
                      "conf:{io_in_mode:" + q(input) + ",io_out_mode:" + q(output) + ",motion_level:\"" +
                          std::to_string(sen) + "\",motion_level_night:\"" + std::to_string(night_sen) +
                          "\"}",
                      std::move(onMsg));
}

int64_t TAVUMsgAgent::ccm_net_set(const Text &sn, const Text &json, MsgHandler onMsg) {
    return sendCamera("ccm_net_set", sn, S(json), std::move(onMsg));
}

int64_t TAVUMsgAgent::ccm_osd_set(const Text &sn, const Text &osd, MsgHandler onMsg) {
    return sendCamera("ccm_osd_set", sn, S(osd), std::move(onMsg));
}

int64_t TAVUMsgAgent::ccm_alert_action_set(const Text &sn, const Text &json, MsgHandler onMsg) {
    return sendCamera("ccm_alert_action_set", sn, S(json), std::move(onMsg));
}

int64_t TAVUMsgAgent::ccm_disk_ctl(const Text &sn, const Text &ctrlType, MsgHandler onMsg) {
    return sendCamera("ccm_disk_ctl", sn, "token:\"sd\",type:" + q(ctrlType), std::move(onMsg));
}

int64_t TAVUMsgAgent::ccm_disk_ctlEnable(const Text &sn, const Text &ctrlType, MsgHandler onMsg) {
    return sendCamera("ccm_disk_ctl", sn, "token:\"sd\"," + S(ctrlType), std::move(onMsg));
}

int64_t TAVUMsgAgent::ccm_snapshot(const Text &sn, MsgHandler onMsg) {
    return sendCamera("ccm_snapshot", sn, "token:\"p0\"", std::move(onMsg));
}

int64_t TAVUMsgAgent::ccm_record_task_set(const Text &sn, const Text &task, MsgHandler onMsg) {
    return sendCamera("ccm_record_task_set", sn, "task:{" + S(task) + "}", std::move(onMsg));
}

int64_t TAVUMsgAgent::ccm_record_task_set_AllTime(const Text &sn, const Text &allTime, MsgHandler onMsg) {
    return sendCamera("ccm_record_task_set", sn, "task:{sch:{enable:\"1\",full_time:" + q(allTime) + "}}",
                      std::move(onMsg));
}

int64_t TAVUMsgAgent::ccm_record_task_set_keep(const Text &sn, const Text &keep, MsgHandler onMsg) {
    return sendCamera("ccm_record_task_set", sn, "task:{keep:" + q(keep) + "}", std::move(onMsg));
}

int64_t TAVUMsgAgent::ccm_msg_get(const Text &sn, int64_t flag, int64_t start_time, int64_t end_time,
                                  const Text &filter, int64_t start, int64_t counts, MsgHandler onMsg) {
    return sendCamera("ccm_msg_get", sn,
                      "flag:" + std::to_string(flag) + ",start_time:" + std::to_string(start_time) +
                          ",end_time:" + std::to_string(end_time) + ",filter:" + q(filter.value_or("")) +
                          ",start:" + std::to_string(start) + ",counts:" + std::to_string(counts),
                      std::move(onMsg));
}

int64_t TAVUMsgAgent::ccms_get_ipc_config_req(const Text &sn, MsgHandler onMsg) {
    return tavuSendAysn("ccms_get_ipc_config_req",
                        "{Session:{Nid:" + q(tavuBuildNid()) + ",SerialNumber:" + q(sn) + "}}",
                        std::move(onMsg));
}

int64_t TAVUMsgAgent::CcmMDSetRequest(const Text &dataJson, MsgHandler onMsg) {
    return tavuSendAysn("ccm_dev_info_get", dataJson, std::move(onMsg));
}

// ---- account requests --------------------------------------------------------------------------

std::string TAVUMsgAgent::lang() const {
    platform::StringList langs = platform().defaults().get_strings(platform::kDefaultsLanguagesKey);
    if (langs.empty()) return std::string();
    const std::string &first = langs.front();
    if (first == "zh-Hans") return "zh";
    if (first == "zh-Hant") return "tw";
    return first;
}

int64_t TAVUMsgAgent::tavuRegister(const Text &srv, const Text &user, const Text &password,
                                   MsgHandler onMsg) {
    if (!user || user->empty() || !password || password->empty() || !onMsg) {
        MLOG_T(1, "err:tavuRegister() invalid login param. %s:%d\n", MLOG_AT);
        return -1;
    }
    auto task = std::make_shared<MRegisterTask>(MRegisterTask{srv, user, password, std::move(onMsg)});
    return startWorker("ipc.register",
                       [task](const std::shared_ptr<TAVUMsgAgent> &self) { self->doRegister(*task); })
               ? 0
               : -1;
}

void TAVUMsgAgent::doRegister(const MRegisterTask &task) {
    Text srv = tavuGetSrv(task.srv, constants_.signup_account, nullptr, nullptr, nullptr);
    DhResult dh = dhExchange(srv);
    if (dh.rc != 0) {
        MLOG_T(1, "err: doRegister() failed when cacs_dh_req(). %s:%d\n", MLOG_AT);
        deliverStop(task.onMsg, dh.reply);
        return;
    }
    deliver(task.onMsg, dh.reply);
    const std::string pass = encryptDigest(passwordDigest(task.password.value_or("")), dh.key, 256);
    const std::string data = "{lid:" + std::to_string(dh.lid) + ",user:" + q(task.user) +
                             ",lang:" + q(lang()) + ",pass:" + q(pass) + ",sess_req:1" +
                             clientParams("p", task.user, dh.key) + "}";
    MJsonMsgPtr msg = send(srv, std::nullopt, 0, activeQid(), allocFromHandle(), "cacs_reg_req", data);
    Text result = msg ? value(child(msg->data(), "result")) : std::nullopt;
    if (!msg || !msg->data() || (result && !result->empty()))
        MLOG_T(1, "err: doRegister() failed when cacs_reg_req[%s]. %s:%d\n", C(result), MLOG_AT);
    else
        MLOG_T(5, "debug: doRegister() succeed. %s:%d\n", MLOG_AT);
    deliver(task.onMsg, msg);
}

int64_t TAVUMsgAgent::tavuRecoverPassword(const Text &srv, const Text &user, MsgHandler onMsg) {
    if (!user || user->empty() || !onMsg) {
        MLOG_T(1, "err:tavuRecoverPassword() invalid login param. %s:%d\n", MLOG_AT);
        return -1;
    }
    auto task = std::make_shared<MRecoverPasswordTask>(MRecoverPasswordTask{srv, user, std::move(onMsg)});
    return startWorker("ipc.recover",
                       [task](const std::shared_ptr<TAVUMsgAgent> &self) { self->doRecover(*task); })
               ? 0
               : -1;
}

void TAVUMsgAgent::doRecover(const MRecoverPasswordTask &task) {
    Text srv = tavuGetSrv(task.srv, task.user, nullptr, nullptr, nullptr);
    DhResult dh = dhExchange(srv);
    if (dh.rc != 0) {
        MLOG_T(1, "err: doRecoverPassword() failed when cacs_dh_req(). %s:%d\n", MLOG_AT);
        deliverStop(task.onMsg, dh.reply);
        return;
    }
    deliver(task.onMsg, dh.reply);
    const std::string data = "{nid:" + q(tavuBuildNidbyLidEx(dh.key, dh.lid, 1)) + ", user:" + q(task.user) +
                             ",lang:" + q(lang()) + clientParams("p", task.user, dh.key) + "}";
    MJsonMsgPtr msg = send(srv, std::nullopt, 0, activeQid(), allocFromHandle(), "cacs_recovery_req", data);
    deliver(task.onMsg, msg);
}

int64_t TAVUMsgAgent::cacs_passwd_req(const Text &oldPassword, const Text &newPassword, int32_t guest,
                                      MsgHandler onMsg) {
    char old_buf[kPasswordBufSize] = {0};
    char new_buf[kPasswordBufSize] = {0};
    int64_t old_len = kPasswordBufSize, new_len = kPasswordBufSize;
    encryptPassword(oldPassword, &old_len, old_buf);
    const bool has_new = newPassword && !newPassword->empty();
    if (has_new) encryptPassword(newPassword, &new_len, new_buf);
    const std::string old_text(old_buf, strnlen(old_buf, sizeof old_buf));
    const std::string new_text =
        has_new ? std::string(new_buf, strnlen(new_buf, sizeof new_buf)) : std::string();
    return tavuSendAysn("cacs_passwd_req",
                        "{nid:" + q(tavuBuildNid()) + ",old_pass:" + q(old_text) +
                            ",new_pass:" + q(new_text) + ",guest:" + std::to_string(guest) + "}",
                        std::move(onMsg));
}

int64_t TAVUMsgAgent::cacs_reset_passwd_req(const Text &user, const Text &oldPassword,
                                            const Text &newPassword, int32_t guest, MsgHandler onMsg) {
    auto handler = std::make_shared<MsgHandler>(std::move(onMsg));
    startWorker("ipc.reset", [=](const std::shared_ptr<TAVUMsgAgent> &self) {
        self->doReset(user, oldPassword, newPassword, guest, *handler);
    });
    return 0;
}

void TAVUMsgAgent::doReset(const Text &user, const Text &oldPassword, const Text &newPassword, int32_t guest,
                           const MsgHandler &onMsg) {
    Text srv = tavuGetSrv(std::nullopt, user, nullptr, nullptr, nullptr);
    DhResult dh = dhExchange(srv);
    if (dh.rc != 0) {
        MLOG_T(1, "err: cacs_reset_passwd_req failed when cacs_dh_req(). %s:%d\n", MLOG_AT);
        deliver(onMsg, nullptr);  // the screen hears of the failure
        return;
    }
    char old_buf[kPasswordBufSize] = {0};
    char new_buf[kPasswordBufSize] = {0};
    int64_t old_len = kPasswordBufSize, new_len = kPasswordBufSize;
    encryptPasswordEx(dh.key, oldPassword, &old_len, old_buf);
    const bool has_new = newPassword && !newPassword->empty();
    if (has_new) encryptPasswordEx(dh.key, newPassword, &new_len, new_buf);
    const std::string old_text(old_buf, strnlen(old_buf, sizeof old_buf));
    const std::string new_text =
        has_new ? std::string(new_buf, strnlen(new_buf, sizeof new_buf)) : std::string();
    Text type = std::string("cacs_passwd_req");
    Text data = "{nid:" + q(tavuBuildNidbyLidEx(dh.key, dh.lid, 1)) + ", user:" + q(user) +
                ", old_pass:" + q(old_text) + ",new_pass:" + q(new_text) + ",guest:" + std::to_string(guest) +
                "}";
    MJsonMsgPtr msg;
    if (translator_.checkMsgRqt(type, data))
        msg = send(srv, std::string(), 0, std::nullopt, allocFromHandle(), type, data);
    else
        msg = std::make_shared<MJsonMsg>(nullptr);
    deliver(onMsg, msg);
}

int64_t TAVUMsgAgent::cacs_logout_req() {
    return tavuSendAysn("cacs_logout_req", "{nid:" + q(tavuBuildNid()) + "}", nullptr);
}

}  // namespace ipc
