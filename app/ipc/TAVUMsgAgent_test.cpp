#include "app/ipc/TAVUMsgAgent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "mcore/json.h"
#include "mcore/test_support.h"
#include "tools/cloud_stub/cloud_stub.h"
#include "tools/cloud_stub/protocol.h"
#include "tools/cloud_stub/service.h"

using namespace ipc;
using cloud_stub::Reply;
using cloud_stub::Request;
using LogCapture = test_support::log_capture;

namespace {

const char *const kUser = "alice@example.com";
const char *const kPassword = "secret1";
const char *const kCam = "1camone";

std::string text_of(json_object *obj) {
    len_str v{0, nullptr};
    if (!obj || json_get_string(obj, &v) != 0) return "<none>";
    return std::string(v.data ? v.data : "", v.len);
}

// A member of a reply's data by dotted path ("ret.code"); "<none>" when absent.
std::string at(const MJsonMsgPtr &msg, const std::string &path) {
    json_object *o = msg ? msg->data() : nullptr;
    size_t start = 0;
    while (o && start <= path.size()) {
        size_t dot = path.find('.', start);
        std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        o = json_get_child(o, nullptr, part.size(), part.data());
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return text_of(o);
}

[[maybe_unused]] std::string result_of(const MJsonMsgPtr &msg) {
    len_str r{0, nullptr};
    MJsonMsgAgent::getMsgResult(msg, &r);
    return std::string(r.data ? r.data : "", r.len);
}

// Replies as a screen receives them, on the main thread.
struct Replies {
    explicit Replies(platform::MainLoop *l) : loop(l) {}
    platform::MainLoop *loop;
    std::vector<MJsonMsgPtr> got;
    bool all_on_main = true;
    MsgHandler handler() {
        return [this](const MJsonMsgPtr &m) {
            all_on_main = all_on_main && loop->is_main_thread();
            got.push_back(m);
        };
    }
    size_t size() const { return got.size(); }
    std::vector<std::string> types() const {
        std::vector<std::string> out;
        for (auto &m : got) out.push_back(!m ? "nil" : m->type() ? *m->type() : "<no type>");
        return out;
    }
};

// A loopback port on which nothing listens.
uint16_t closed_port() {
    cloud_stub::Server s;
    EXPECT_EQ(s.start(), 0);
    uint16_t port = s.port();
    s.stop();
    return port;
}

// The agent with the test platform, the stand-in server and its service.
struct SessionTest : ::testing::Test {
    std::unique_ptr<platform::TestPlatform> p;
    cloud_stub::Server stub;
    std::unique_ptr<cloud_stub::Service> svc;
    std::shared_ptr<TAVUMsgAgent> agent;
    std::atomic<int> againmmq{0};
    std::string dead;  // a URL on which nothing answers

    virtual platform::TestConfig config() {
        platform::TestConfig c;
        c.strings = {{"mcs_permission_denied", "No permission"}};
        return c;
    }

    void SetUp() override {
        p = platform::TestPlatform::create(config());
        ASSERT_EQ(stub.start(), 0);
        svc = std::make_unique<cloud_stub::Service>(stub);
        ASSERT_TRUE(svc->ready());
        svc->add_account(kUser, kPassword);
        cloud_stub::Camera cam;
        cam.sn = kCam;
        cam.owner = kUser;
        svc->add_camera(cam);
        dead = "http://127.0.0.1:" + std::to_string(closed_port()) + "/ccm";
        p->notifications().add_observer(this, "againmmq",
                                        [this](const platform::Notification &) { ++againmmq; });
        agent = TAVUMsgAgent::create(*p, constants());
    }

    void TearDown() override {
        EXPECT_TRUE(pump_until([&] { return p->system_threads().live_detached() == 0; }));
        p->notifications().remove_observer(this);
        agent.reset();
        svc.reset();
        stub.stop();
    }

    SessionConstants constants() {
        SessionConstants c;
        c.prime = svc->prime();
        c.generator = svc->root();
        c.gateway_value = svc->gateway_public_value();
        c.list_a = {stub.url("/gw")};
        c.list_b = {dead};
        c.probes = {dead};
        c.fallback = stub.url("/fallback");
        c.signup_account = "signup@example.com";
        return c;
    }

    bool pump_until(const std::function<bool()> &done, int64_t ms = 20000) {
        return p->manual_loop().run_until(done, ms);
    }

    // Signs in and waits for the sign-in reply; the replies of the sequence.
    Replies sign_in(const std::string &user = kUser, const std::string &password = kPassword) {
        Replies r(&p->manual_loop());
        EXPECT_EQ(agent->tavuLogin(std::nullopt, user, TAVUMsgAgent::passwordDigest(password), r.handler()),
                  0);
        EXPECT_TRUE(pump_until([&] {
            return p->system_threads().live_detached() == 0 && !r.got.empty() &&
                   (!r.got.back() || r.got.back()->type() == Text("cacs_login_ack") || !r.got.back()->type());
        }));
        return r;
    }

    // One builder's reply.
    MJsonMsgPtr wait_one(Replies &r, size_t n = 1) {
        EXPECT_TRUE(pump_until([&] { return r.size() >= n; })) << "replies " << r.size();
        return r.size() >= n ? r.got[n - 1] : nullptr;
    }

    std::vector<std::string> types_sent() const {
        std::vector<std::string> out;
        for (auto &r : stub.requests()) out.push_back(r.type);
        return out;
    }
    size_t sent(const std::string &type) const { return stub.requests(type).size(); }
};

}  // namespace

// ---- sign-in ---------------------------------------------------------------------------------

TEST_F(SessionTest, SignInRunsLookupQueryExchangeAndLoginAndTheServiceAcceptsEveryProof) {
    Replies r = sign_in();
    EXPECT_EQ(types_sent(), (std::vector<std::string>{"ctavugw_get_req", "CcmGetDeviceRequest", "cacs_dh_req",
                                                      "cacs_login_req"}));
    EXPECT_EQ(r.types(), (std::vector<std::string>{"ccm_info_get_ack", "cacs_dh_ack", "cacs_login_ack"}));
    EXPECT_TRUE(r.all_on_main);
    for (auto &v : svc->verdicts()) EXPECT_EQ(v.result, "") << v.type << ": " << v.detail;

    // The routing of each family: a fresh handle everywhere; the sign-in goes without a queue id.
    std::set<std::string> handles;
    for (auto &req : stub.requests()) {
        ASSERT_TRUE(req.route("from_handle")) << req.type;
        handles.insert(*req.route("from_handle"));
        EXPECT_FALSE(req.route("qid")) << req.type;
    }
    EXPECT_EQ(handles.size(), 4u);
    Request login = stub.requests("cacs_login_req").at(0);
    EXPECT_EQ(login.get("session_req"), Text("1"));
    EXPECT_EQ(login.get("param_1_name"), Text("spv"));
    EXPECT_EQ(login.get("param_1_value"), Text("v1"));
    EXPECT_EQ(login.get("lid"), Text(std::to_string(agent->lid())));

    // The lookup and the sign-in carried client contexts for this user that the service read.
    auto ctx = svc->contexts();
    ASSERT_EQ(ctx.size(), 2u);
    EXPECT_EQ(ctx[0].type, "ctavugw_get_req");
    EXPECT_EQ(ctx[1].type, "cacs_login_req");
    for (auto &c : ctx) EXPECT_NE(c.document.find("\"alice@example.com\""), std::string::npos) << c.document;

    EXPECT_NE(agent->sid(), 0);
    EXPECT_EQ(agent->sid(), svc->session_of(kUser));
    EXPECT_EQ(agent->user(), Text(kUser));
    EXPECT_EQ(agent->ccmSrv(), Text(stub.url("/ccm")));
    EXPECT_EQ(agent->srvSerialNumber(), Text("1srvstub"));
    EXPECT_EQ(agent->srvVersion(), Text("13.05.01.00.00"));
    EXPECT_EQ(agent->srvType(), Text("MS"));
    EXPECT_TRUE(agent->srvSpv());
    EXPECT_TRUE(p->defaults().get_bool("srvSpv"));
    EXPECT_EQ(at(r.got[2], "sid"), std::to_string(agent->sid()));
}

TEST_F(SessionTest, ServerSpeaksTheNewNamesOnlyForSpvV1) {
    struct {
        std::optional<std::string> spv;
        bool want;
        const char *reply_type;
    } cases[] = {
        {"V1", true, "ccm_info_get_ack"},
        {"v1", true, "ccm_info_get_ack"},
        {"v1x", false, "ccm_info_get_ack"},
        {"v", false, "ccm_info_get_ack"},
        {std::nullopt, false, "CcmGetDeviceResponse"},
    };
    for (auto &c : cases) {
        cloud_stub::DeviceFacts f;
        f.spv = c.spv;
        svc->set_device(f);
        agent->setSrvSpv(!c.want);
        p->defaults().set_bool("srvSpv", !c.want);
        Replies r = sign_in();
        ASSERT_EQ(r.size(), 3u) << c.spv.value_or("none");
        EXPECT_EQ(r.types()[0], c.reply_type);
        EXPECT_EQ(agent->srvSpv(), c.want) << c.spv.value_or("none");
        EXPECT_EQ(p->defaults().get_bool("srvSpv"), c.want) << c.spv.value_or("none");
        EXPECT_NE(agent->sid(), 0);
    }
}

TEST_F(SessionTest, RefusedSignInReachesTheTargetAndKeepsWhatItReached) {
    Replies r = sign_in(kUser, "wrong");
    ASSERT_EQ(r.types(), (std::vector<std::string>{"ccm_info_get_ack", "cacs_dh_ack", "cacs_login_ack"}));
    EXPECT_EQ(at(r.got[2], "result"), "accounts.pass.invalid");
    EXPECT_EQ(agent->sid(), 0);
    EXPECT_TRUE(agent->shareKey());
    EXPECT_EQ(agent->ccmSrv(), Text(stub.url("/ccm")));
    EXPECT_EQ(agent->tavuBuildNid(), "") << "no session, no node id";

    Replies r2 = sign_in("nobody@example.com", kPassword);
    EXPECT_EQ(at(r2.got.back(), "result"), "accounts.user.unknown");
}

TEST_F(SessionTest, SignInThatStopsEarlyTellsItsScreenOnceMore) {
    // The device query refuses: its reply, then one nil.
    cloud_stub::DeviceFacts f;
    f.code = "x";
    svc->set_device(f);
    Replies r = sign_in();
    EXPECT_EQ(r.types(), (std::vector<std::string>{"ccm_info_get_ack", "nil"}));
    EXPECT_EQ(sent("cacs_dh_req"), 0u);

    // The exchange refuses: device reply, exchange reply, then one nil.
    svc->set_device(cloud_stub::DeviceFacts{});
    svc->fail_next("cacs_dh_req", 1, "e");
    Replies r2 = sign_in();
    EXPECT_EQ(r2.types(), (std::vector<std::string>{"ccm_info_get_ack", "cacs_dh_ack", "nil"}));
    EXPECT_EQ(at(r2.got[1], "result"), "e");
    EXPECT_EQ(sent("cacs_login_req"), 0u);
    EXPECT_EQ(agent->sid(), 0);

    // An unreachable server: the one reply without tree, nothing more.
    Replies r3(&p->manual_loop());
    ASSERT_EQ(agent->tavuLogin(dead, kUser, TAVUMsgAgent::passwordDigest(kPassword), r3.handler()), 0);
    ASSERT_TRUE(pump_until([&] { return p->system_threads().live_detached() == 0; }));
    ASSERT_EQ(r3.size(), 1u);
    ASSERT_TRUE(r3.got[0]);
    EXPECT_EQ(r3.got[0]->json(), nullptr);
}

TEST_F(SessionTest, SignInWithoutUserDigestOrTargetStartsNothing) {
    Replies r(&p->manual_loop());
    LogCapture cap;
    EXPECT_EQ(agent->tavuLogin(std::nullopt, std::nullopt, TAVUMsgAgent::passwordDigest("x"), r.handler()),
              -1);
    EXPECT_EQ(agent->tavuLogin(std::nullopt, "", TAVUMsgAgent::passwordDigest("x"), r.handler()), -1);
    EXPECT_EQ(agent->tavuLogin(std::nullopt, kUser, std::nullopt, r.handler()), -1);
    EXPECT_EQ(agent->tavuLogin(std::nullopt, kUser, TAVUMsgAgent::passwordDigest("x"), nullptr), -1);
    EXPECT_EQ(cap.count("tavuLogin() invalid login param."), 4u);
    EXPECT_EQ(p->system_threads().live_detached(), 0u);
    EXPECT_EQ(stub.request_count(), 0u);
}

TEST_F(SessionTest, PasswordDigestCoversAsManyBytesAsUtf16Units) {
    // python's MD5 of the first n UTF-8 bytes, n = the UTF-16 length, as the independent oracle.
    const std::vector<std::string> passwords = {"secret1", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80",
                                                "a\xc3\xa9\xe4\xb8\xadz"};
    std::string hexes;
    for (auto &pw : passwords) hexes += " " + cloud_stub::to_hex(pw);
    std::string py = test_support::run(
        "python3 -c \"import hashlib,sys\n"
        "for h in sys.argv[1:]:\n"
        " s=bytes.fromhex(h).decode();n=len(s.encode('utf-16-le'))//"
        "2;print(hashlib.md5(s.encode()[:n]).hexdigest())\" " +
        hexes);
    std::string mine;
    for (auto &pw : passwords) {
        PasswordMD5 d = TAVUMsgAgent::passwordDigest(pw);
        mine += cloud_stub::to_hex(std::string(reinterpret_cast<const char *>(d.data()), d.size())) + "\n";
    }
    EXPECT_EQ(mine, py);

    // The service stores what its own reading of the rule gives: signing in with each works.
    for (auto &pw : passwords) {
        const std::string user = "u" + cloud_stub::to_hex(pw) + "@example.com";
        svc->add_account(user, pw);
        Replies r = sign_in(user, pw);
        EXPECT_EQ(at(r.got.back(), "result"), "") << user;
        EXPECT_NE(agent->sid(), 0) << user;
    }
}

// ---- lookup ----------------------------------------------------------------------------------

TEST_F(SessionTest, LookupTriesTheCachedGatewayFirstAndCachesTheGatewayByAddress) {
    // Something else is stored already; only exSrv may change.
    TavuiConf before;
    before.user = "someone";
    before.server = "typed.example";
    before.ring = 3;
    ASSERT_EQ(agent->utils().TAVU_SaveConf(before), 0);

    // The gateway by name: the lookup caches it by number, with its scheme, port and path.
    p->static_resolver().set("localhost", {"127.0.0.1"});
    SessionConstants c = constants();
    c.list_a = {"http://localhost:" + std::to_string(stub.port()) + "/gw/x"};
    agent = TAVUMsgAgent::create(*p, c);
    Text server = agent->tavuGetSrv(std::nullopt, kUser, nullptr, nullptr, nullptr);
    EXPECT_EQ(server, Text(stub.url("/ccm")));
    const std::string cached = "http://127.0.0.1:" + std::to_string(stub.port()) + "/gw/x";
    ASSERT_TRUE(pump_until([&] {
        auto conf = agent->utils().TAVU_LoadConf();
        return conf && conf->exSrv == cached;
    }));
    TavuiConf after = *agent->utils().TAVU_LoadConf();
    after.exSrv.clear();
    EXPECT_EQ(after, before);

    // The next lookup asks the cached address before the list.
    agent->utils().TAVU_UpdateConf([&](TavuiConf &conf) { conf.exSrv = stub.url("/cached"); });
    stub.clear_requests();
    agent->tavuGetSrv(std::nullopt, kUser, nullptr, nullptr, nullptr);
    ASSERT_EQ(sent("ctavugw_get_req"), 1u);
    EXPECT_EQ(stub.requests("ctavugw_get_req")[0].prefix, "/cached");
    EXPECT_EQ(stub.requests("ctavugw_get_req")[0].get("client_id"), Text(kUser));

    // A given server is used as it is, without lookup.
    stub.clear_requests();
    EXPECT_EQ(agent->tavuGetSrv("http://given/ccm", kUser, nullptr, nullptr, nullptr),
              Text("http://given/ccm"));
    EXPECT_EQ(stub.request_count(), 0u);
}

TEST_F(SessionTest, CertificateDecidesTheServerWhenItNamesTheUser) {
    cloud_stub::GatewayOptions g;
    g.signal = {stub.url("/certified")};
    g.server_signal = {stub.url("/plain")};
    struct {
        const char *name;
        cloud_stub::GatewayOptions::Cert cert;
        std::optional<std::string> cert_user;
        const char *want;
        bool certified;
    } cases[] = {
        {"same user", cloud_stub::GatewayOptions::Cert::normal, std::nullopt, "/certified", true},
        {"other case", cloud_stub::GatewayOptions::Cert::normal, "ALICE@Example.COM", "/certified", true},
        {"in param", cloud_stub::GatewayOptions::Cert::in_param, std::nullopt, "/certified", true},
        {"other user", cloud_stub::GatewayOptions::Cert::normal, "mallory@example.com", "/plain", false},
        {"longer user", cloud_stub::GatewayOptions::Cert::normal, "alice@example.com.x", "/plain", false},
        {"no certificate", cloud_stub::GatewayOptions::Cert::none, std::nullopt, "/plain", false},
    };
    for (auto &c : cases) {
        g.cert = c.cert;
        g.cert_user = c.cert_user;
        svc->set_gateway(g);
        Text cert, name, pubk;
        EXPECT_EQ(agent->tavuGetSrv(std::nullopt, kUser, &cert, &name, &pubk), Text(stub.url(c.want)))
            << c.name;
        EXPECT_EQ(cert.has_value(), c.certified) << c.name;
        EXPECT_EQ(name, c.certified ? Text("stub-srv") : std::nullopt) << c.name;
        ASSERT_EQ(pubk.has_value(), c.certified) << c.name;
        if (!c.certified) continue;
        // The certified key as PEM that OpenSSL reads, matching the service's key.
        test_support::temp_dir dir;
        test_support::write_file(dir.file("k.pem"), *pubk);
        int rc = 0;
        std::string der =
            test_support::run("openssl rsa -RSAPublicKey_in -in " + dir.file("k.pem") +
                                  " -RSAPublicKey_out -outform DER 2>/dev/null | xxd -p | tr -d '\\n'",
                              &rc);
        EXPECT_EQ(rc, 0) << *pubk;
        EXPECT_EQ(der, cloud_stub::to_hex(cloud_stub::server_key_der())) << c.name;
    }
}

TEST_F(SessionTest, LookupMovesOnWithoutHttpServerThenProbesThenFallsBack) {
    // The first candidate lists no "http" server: the next one is asked.
    SessionConstants c = constants();
    c.list_a = {stub.url("/a"), stub.url("/b")};
    cloud_stub::Controls once;
    once.reply = Reply{200, "{type:\"ctavugw_get_ack\",data:{server:{signal:[\"rtdp://x\",\"ftp://y\"]}}}"};
    once.uses = 1;
    stub.set_controls("ctavugw_get_req", once);
    agent = TAVUMsgAgent::create(*p, c);
    EXPECT_EQ(agent->tavuGetSrv(std::nullopt, kUser, nullptr, nullptr, nullptr), Text(stub.url("/ccm")));
    auto asked = stub.requests("ctavugw_get_req");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].prefix, "/a");
    EXPECT_EQ(asked[1].prefix, "/b");

    // List A silent, the second probe answers: list B is asked.
    stub.on("ping", [](const Request &) { return Reply{200, "pong"}; });
    c.list_a = {dead, dead};
    c.probes = {dead, stub.url("/probe/ping.js"), stub.url("/probe/ping.js")};
    c.list_b = {stub.url("/listb")};
    agent = TAVUMsgAgent::create(*p, c);
    stub.clear_requests();
    EXPECT_EQ(agent->tavuGetSrv(std::nullopt, kUser, nullptr, nullptr, nullptr), Text(stub.url("/ccm")));
    EXPECT_EQ(types_sent(), (std::vector<std::string>{"ping", "ctavugw_get_req"}));
    EXPECT_EQ(stub.requests("ctavugw_get_req")[0].prefix, "/listb");

    // Nothing answers: the fallback. (The gateway that answered above is cached by now.)
    ASSERT_TRUE(pump_until([&] { return p->system_threads().live_detached() == 0; }));
    agent->utils().TAVU_UpdateConf([](TavuiConf &conf) { conf.exSrv.clear(); });
    c.probes = {dead, dead};
    agent = TAVUMsgAgent::create(*p, c);
    EXPECT_EQ(agent->tavuGetSrv(std::nullopt, kUser, nullptr, nullptr, nullptr), Text(stub.url("/fallback")));
}

TEST_F(SessionTest, ProductionConstantsAreRefusedLocallyWithoutAQuery) {
    const SessionConstants &prod = SessionConstants::production();
    EXPECT_LE(prod.prime.size(), 255u);
    EXPECT_EQ(prod.list_a.size(), 4u);
    EXPECT_EQ(prod.list_b.size(), 1u);
    EXPECT_EQ(prod.probes.size(), 4u);
    EXPECT_EQ(prod.gateway_key_id, 5);
    EXPECT_EQ(&SessionConstants::production(), &prod) << "made plain once";

    auto real = TAVUMsgAgent::create(*p);
    LogCapture cap;
    EXPECT_EQ(real->tavuGetSrv(std::nullopt, kUser, nullptr, nullptr, nullptr), Text(prod.fallback));
    // 4 gateways and 4 probes, each refused before any name lookup.
    EXPECT_EQ(cap.count("refused a reserved name"), 8u) << cap.all();
    EXPECT_EQ(cap.count("resolve"), 0u) << cap.all();
    EXPECT_NE(prod.fallback.find(".invalid/"), std::string::npos);
}

// ---- session errors, permission ------------------------------------------------------------------

TEST_F(SessionTest, EachSessionErrorSignsInOnceAndSendsAgainOnce) {
    sign_in();
    const char *const texts[] = {"accounts.sid.invalid", "ACCOUNTS.NID.INVALID", "Accounts.Lid.Invalid",
                                 "ccms.sess.invalid", "invalidsession"};
    for (const char *text : texts) {
        const size_t logins = sent("cacs_login_req"), reboots = sent("ccm_reboot");
        const int mmq = againmmq.load();
        const int64_t old_sid = agent->sid();
        svc->fail_next("ccm_reboot", 1, text);
        Replies r(&p->manual_loop());
        ASSERT_EQ(agent->ccm_reboot(kCam, r.handler()), 0);
        MJsonMsgPtr reply = wait_one(r);
        ASSERT_TRUE(pump_until([&] { return p->system_threads().live_detached() == 0; }));
        EXPECT_EQ(sent("cacs_login_req"), logins + 1) << text;
        EXPECT_EQ(againmmq.load(), mmq + 1) << text;
        auto reqs = stub.requests("ccm_reboot");
        ASSERT_EQ(reqs.size(), reboots + 2) << text;
        EXPECT_NE(reqs[reboots].get("sess_nid"), reqs[reboots + 1].get("sess_nid"));
        EXPECT_EQ(reqs[reboots + 1].get("sess_sn"), Text(kCam));
        EXPECT_EQ(svc->verdicts("ccm_reboot").back().result, "") << "the service accepts the resend";
        EXPECT_EQ(at(reply, "ret.code"), "") << "the resend's reply is returned";
        EXPECT_NE(agent->sid(), old_sid);
        EXPECT_EQ(r.size(), 1u);
    }

    // A resend that meets the error again: its reply is returned, nothing more is tried.
    const size_t logins = sent("cacs_login_req"), reboots = sent("ccm_reboot");
    svc->fail_next("ccm_reboot", 2, "accounts.sid.invalid");
    Replies r(&p->manual_loop());
    agent->ccm_reboot(kCam, r.handler());
    EXPECT_EQ(at(wait_one(r), "ret.code"), "accounts.sid.invalid");
    ASSERT_TRUE(pump_until([&] { return p->system_threads().live_detached() == 0; }));
    EXPECT_EQ(sent("cacs_login_req"), logins + 1);
    EXPECT_EQ(sent("ccm_reboot"), reboots + 2);
}

TEST_F(SessionTest, SubscriptionIsNotSentAgainAfterSigningIn) {
    sign_in();
    svc->fail_next("ccm_subscribe", 1, "accounts.sid.invalid");
    Replies r(&p->manual_loop());
    agent->ccm_subscribe("", "com.example", "tok", "", "msg0.mp3", "production", r.handler());
    ASSERT_TRUE(pump_until([&] { return r.size() == 1 && p->system_threads().live_detached() == 0; }));
    EXPECT_EQ(r.got[0], nullptr);
    EXPECT_EQ(sent("ccm_subscribe"), 1u);
    EXPECT_EQ(sent("cacs_login_req"), 2u);
    EXPECT_EQ(againmmq.load(), 1);
}

TEST_F(SessionTest, RefusedSilentSignInTellsTheCallbackOnceAndReturnsTheFirstReplies) {
    sign_in();
    int told = 0;
    agent->setAutoLoginFailedCallback([&](const MJsonMsgPtr &m) {
        EXPECT_TRUE(p->manual_loop().is_main_thread());
        EXPECT_EQ(at(m, "result"), "accounts.pass.invalid");
        ++told;
    });
    svc->add_account(kUser, "changed elsewhere");
    ASSERT_EQ(svc->invalidate_session(0, kUser), 1u);
    Replies r(&p->manual_loop());
    for (int i = 0; i < 3; ++i) agent->ccm_reboot(kCam, r.handler());
    ASSERT_TRUE(pump_until([&] { return r.size() == 3 && p->system_threads().live_detached() == 0; }));
    for (auto &m : r.got) EXPECT_EQ(at(m, "ret.code"), "accounts.sid.invalid");
    EXPECT_EQ(told, 1);
    EXPECT_EQ(sent("cacs_login_req"), 2u);
    EXPECT_EQ(sent("ccm_reboot"), 3u) << "nothing is sent again without a session";
    EXPECT_EQ(againmmq.load(), 0);
    EXPECT_EQ(agent->sid(), 0);
}

TEST_F(SessionTest, PermissionDenialsInABurstShowOneAlert) {
    sign_in();
    svc->deny("ccm_reboot");
    auto deny_once = [&] {
        Replies r(&p->manual_loop());
        agent->ccm_reboot(kCam, r.handler());
        MJsonMsgPtr m = wait_one(r);
        EXPECT_EQ(m ? m->type() : Text("nil"), Text("permission.denied"));
    };
    auto shown = [&] {
        std::vector<std::string> titles;
        for (auto &e : p->headless_ui().events())
            if (e.kind == platform::HeadlessUi::Event::alert_shown) titles.push_back(e.text);
        return titles;
    };
    auto dismissed = [&] {
        size_t n = 0;
        for (auto &e : p->headless_ui().events()) n += e.kind == platform::HeadlessUi::Event::alert_dismissed;
        return n;
    };
    deny_once();
    EXPECT_TRUE(shown().empty()) << "the alert comes 0.5 s later";
    p->manual_loop().advance(1000);
    deny_once();
    p->manual_loop().advance(1000);
    deny_once();
    EXPECT_EQ(shown(), std::vector<std::string>{"No permission"});
    EXPECT_EQ(p->headless_ui().open_alerts().size(), 1u);
    p->manual_loop().advance(600);
    EXPECT_EQ(dismissed(), 1u) << "shown for 2 s";
    EXPECT_TRUE(p->headless_ui().open_alerts().empty());
    p->manual_loop().advance(2400);  // 3 s after the last denial
    deny_once();
    p->manual_loop().advance(500);
    EXPECT_EQ(shown().size(), 2u);
    EXPECT_EQ(sent("cacs_login_req"), 1u) << "a denial is no session error";
}

TEST_F(SessionTest, ExchangeReplyIsDeliveredOnceWhenNoKeyComesOfIt) {
    cloud_stub::Controls c;
    c.reply = Reply{200, "{type:\"cacs_dh_ack\",data:{result:\"\",key_b2a:\"1\",lid:5,tid:6}}"};
    stub.set_controls("cacs_dh_req", c);
    Replies r(&p->manual_loop());
    Text key = "stale";
    int64_t tid = 9, lid = 9;
    EXPECT_EQ(agent->cacs_dh_req(stub.url("/ccm"), &key, &tid, &lid, r.handler()), -2);
    EXPECT_EQ(r.types(), std::vector<std::string>{"cacs_dh_ack"});
    EXPECT_EQ(key, std::nullopt);
    EXPECT_EQ(tid, 0);
    EXPECT_EQ(lid, 0);

    // A usable exchange fills the outputs; the service knows the key.
    stub.clear_controls("cacs_dh_req");
    Replies ok(&p->manual_loop());
    EXPECT_EQ(agent->cacs_dh_req(stub.url("/ccm"), &key, &tid, &lid, ok.handler()), 0);
    EXPECT_EQ(ok.types(), std::vector<std::string>{"cacs_dh_ack"});
    EXPECT_TRUE(key && !key->empty());
    EXPECT_NE(lid, 0);
    EXPECT_EQ(tid, lid * 10 + 1);
}

TEST_F(SessionTest, PasswordsAreEncryptedOnlyUnderASessionKey) {
    char buf[33];
    std::memset(buf, 'x', sizeof buf);
    int64_t size = sizeof buf;
    EXPECT_EQ(agent->encryptPassword("pw", &size, buf), 0);
    EXPECT_EQ(size, 33);
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(33, 'x')) << "left as it was";

    sign_in();
    char out[33] = {0};
    size = sizeof out;
    agent->encryptPassword("pw", &size, out);
    ASSERT_EQ(size, 32);
    auto d = cloud_stub::proof_digest(std::string(out, 32), *agent->shareKey());
    ASSERT_TRUE(d);
    PasswordMD5 want = TAVUMsgAgent::passwordDigest("pw");
    EXPECT_TRUE(std::equal(want.begin(), want.end(), d->begin()));
}

TEST_F(SessionTest, NodeIdsAreSealedWithTheSessionKeyAndNeverRepeat) {
    EXPECT_EQ(agent->tavuBuildNid(), "");
    EXPECT_EQ(TAVUMsgAgent::tavuBuildNidbyLidEx(std::nullopt, 5, 1), "");
    EXPECT_EQ(TAVUMsgAgent::tavuBuildNidbyLidEx("123", 0, 1), "");
    sign_in();
    std::set<uint32_t> counters;
    for (int i = 0; i < 5; ++i) {
        cloud_stub::NidToken t;
        ASSERT_EQ(cloud_stub::nid_decode(agent->tavuBuildNid(), &t), cloud_stub::nid_ok);
        EXPECT_TRUE(cloud_stub::nid_seal_matches(t, *agent->shareKey()));
        EXPECT_FALSE(cloud_stub::nid_seal_matches(t, *agent->shareKey() + "0"));
        EXPECT_EQ(t.link_id, uint64_t(agent->sid()));
        EXPECT_FALSE(t.value);
        ASSERT_TRUE(t.counter);
        counters.insert(*t.counter);
    }
    EXPECT_EQ(counters.size(), 5u);

    // The service refuses a node id it has seen in this session.
    const std::string nid = agent->tavuBuildNid();
    const std::string data = "{sess:{nid:\"" + nid + "\",sn:\"" + kCam + "\"}}";
    auto first = agent->send(agent->ccmSrv(), std::nullopt, 0, std::nullopt, agent->allocFromHandle(),
                             "ccm_reboot", data);
    auto second = agent->send(agent->ccmSrv(), std::nullopt, 0, std::nullopt, agent->allocFromHandle(),
                              "ccm_reboot", data);
    EXPECT_EQ(at(first, "ret.code"), "");
    EXPECT_EQ(at(second, "ret.code"), "accounts.nid.invalid");
}

// ---- keep-debug-link -----------------------------------------------------------------------------

TEST_F(SessionTest, KeepDebugLinkRepeatsUntilStoppedAndStopsAtOnce) {
    SessionOptions fast;
    fast.keep_debug_step_ms = 1;
    agent = TAVUMsgAgent::create(*p, constants(), fast);
    ASSERT_EQ(agent->StartKeepDebugLink(stub.url("/debug")), 0);
    EXPECT_EQ(agent->StartKeepDebugLink(stub.url("/debug")), -1);
    ASSERT_TRUE(stub.wait_for_requests(3, 10000)) << "a query, 15 steps, a query ...";
    EXPECT_EQ(agent->StopKeepDebugLink(), 0);
    EXPECT_EQ(agent->StopKeepDebugLink(), -1);
    EXPECT_TRUE(p->system_threads().wait_detached(5000));
    for (auto &r : stub.requests()) {
        EXPECT_EQ(r.type, "CcmGetDeviceRequest");
        EXPECT_EQ(r.prefix, "/debug");
    }

    // With long steps, a stop (or the agent's end) ends the job without waiting for its step.
    SessionOptions slow;
    slow.keep_debug_step_ms = 60000;
    for (bool by_release : {false, true}) {
        agent = TAVUMsgAgent::create(*p, constants(), slow);
        stub.clear_requests();
        ASSERT_EQ(agent->StartKeepDebugLink(stub.url("/debug")), 0);
        ASSERT_TRUE(stub.wait_for_requests(1, 10000));
        ASSERT_TRUE(pump_until([&] { return agent->downloadTaskCounts() == 0; }));
        if (by_release)
            agent.reset();
        else
            agent->StopKeepDebugLink();
        EXPECT_TRUE(p->system_threads().wait_detached(5000)) << by_release;
        EXPECT_EQ(stub.request_count(), 1u);
    }
    agent = TAVUMsgAgent::create(*p, constants());
}
