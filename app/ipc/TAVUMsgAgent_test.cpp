#include "app/ipc/TAVUMsgAgent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "mcore/json.h"
#include "mcore/loopback_port.h"
#include "mcore/test_support.h"
#include "tools/cloud_stub/cloud_stub.h"
#include "tools/cloud_stub/protocol.h"
#include "tools/cloud_stub/service.h"

using namespace ipc;
using cloud_stub::Reply;
using cloud_stub::Request;
using LogCapture = test_support::log_capture;

namespace {

// The account, its password and its camera, registered in SetUp(). The password is plain ASCII, so
// its digest covers the whole text; the cases where bytes and UTF-16 units differ have a test of
// their own.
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
    // Sticky: a single delivery off the main thread leaves it false for the rest of the object's
    // life. The vector above has no lock, so it too relies on deliveries coming on the main
    // thread.
    bool all_on_main = true;
    // The handler keeps the address of this object, so a Replies must stay alive until its last
    // delivery. Tests therefore pump until the replies are in or the workers are gone before the
    // object leaves its scope.
    MsgHandler handler() {
        return [this](const MJsonMsgPtr &m) {
            all_on_main = all_on_main && loop->is_main_thread();
            got.push_back(m);
        };
    }
    size_t size() const { return got.size(); }
    // Tells a nil reply ("nil") from a reply object without a type ("<no type>"). The null check
    // must come first, as the type is read through the pointer.
    std::vector<std::string> types() const {
        std::vector<std::string> out;
        for (auto &m : got) out.push_back(!m ? "nil" : m->type() ? *m->type() : "<no type>");
        return out;
    }
};

// The agent with the test platform, the stand-in server and its service.
struct SessionTest : ::testing::Test {
    std::unique_ptr<platform::TestPlatform> p;
    cloud_stub::Server stub;
    std::unique_ptr<cloud_stub::Service> svc;
    std::shared_ptr<TAVUMsgAgent> agent;
    // Counts the "againmmq" notifications, which the agent posts for a silent sign-in that
    // succeeded. Screen sign-ins and refused silent ones must leave it unchanged, and several
    // tests compare it before and after.
    std::atomic<int> againmmq{0};
    // A member rather than a local, so the port stays held for the whole test; the dead URL below
    // is built from its number in SetUp().
    test_support::held_loopback_port refused;
    std::string dead;  // a URL whose connections are refused

    // Virtual so that a derived fixture can add to it; SetUp() calls it before the platform
    // exists. The string is the title that the permission alert is expected to show.
    virtual platform::TestConfig config() {
        platform::TestConfig c;
        c.strings = {{"mcs_permission_denied", "No permission"}};
        return c;
    }

    // The order matters. The server has to run before its URLs can be formed, the service has to
    // exist before constants() reads the exchange values from it, and the agent comes last because
    // it takes both the platform and those constants.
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
        dead = "http://127.0.0.1:" + std::to_string(refused.port()) + "/ccm";
        // Registered under this fixture's address, which TearDown() passes again to remove it. The
        // lambda writes to a member, so the observer must not outlive the fixture.
        p->notifications().add_observer(this, "againmmq",
                                        [this](const platform::Notification &) { ++againmmq; });
        agent = TAVUMsgAgent::create(*p, constants());
    }

    // Pumping comes first because a worker waits while its reply is delivered on the main thread;
    // without a running loop it could not finish. Running workers also hold the agent, so
    // agent.reset() ends it only once they are gone. The service goes before the server it was
    // built on.
    void TearDown() override {
        EXPECT_TRUE(pump_until([&] { return p->system_threads().live_detached() == 0; }));
        p->notifications().remove_observer(this);
        agent.reset();
        svc.reset();
        stub.stop();
    }

    // Gives a setup in which the first gateway answers. List B and the probes are dead, so a
    // lookup that gets no server from list A ends at the fallback. The prime, generator and
    // gateway value come from the service, because both sides of an exchange must use the same
    // numbers for the keys to agree.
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

    // Drives the main loop on the test's own thread until the condition holds or the limit passes,
    // and returns false in the second case. Handlers run inside this call, which is why the
    // conditions can read a Replies without a lock.
    bool pump_until(const std::function<bool()> &done, int64_t ms = 20000) {
        return p->manual_loop().run_until(done, ms);
    }

    // Signs in and waits for the sign-in reply; the replies of the sequence.
    Replies sign_in(const std::string &user = kUser, const std::string &password = kPassword) {
        // The result is returned only after the workers are gone, so no further delivery can reach
        // the handler, which still refers to this local object.
        Replies r(&p->manual_loop());
        EXPECT_EQ(agent->tavuLogin(std::nullopt, user, TAVUMsgAgent::passwordDigest(password), r.handler()),
                  0);
        // The last reply decides the end: nil for a sequence that stopped early, "cacs_login_ack"
        // for one that reached the sign-in whether accepted or refused, and no type for a server
        // that did not answer. Checking first that no worker lives keeps an intermediate reply
        // from being taken for the last one. A reply such as "cacs_dh_ack" in last place would let
        // the wait run out and fail.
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

    // The types in the order in which the server recorded them, since the last clear_requests().
    // The same holds for the count below, so tests either clear first or remember the earlier
    // count and compare the difference.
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
    // Four requests but three replies: the gateway lookup is part of the sequence, yet its reply
    // does not go to the sign-in's handler.
    EXPECT_EQ(types_sent(), (std::vector<std::string>{"ctavugw_get_req", "CcmGetDeviceRequest", "cacs_dh_req",
                                                      "cacs_login_req"}));
    EXPECT_EQ(r.types(), (std::vector<std::string>{"ccm_info_get_ack", "cacs_dh_ack", "cacs_login_ack"}));
    EXPECT_TRUE(r.all_on_main);
    // An empty verdict means that the service accepted the request. This covers the proofs that
    // the agent alone cannot check, such as the node id and the password proof made under the
    // freshly exchanged key.
    for (auto &v : svc->verdicts()) EXPECT_EQ(v.result, "") << v.type << ": " << v.detail;

    // The routing of each family: a fresh handle everywhere; the sign-in goes without a queue id.
    std::set<std::string> handles;
    for (auto &req : stub.requests()) {
        ASSERT_TRUE(req.route("from_handle")) << req.type;
        handles.insert(*req.route("from_handle"));
        EXPECT_FALSE(req.route("qid")) << req.type;
    }
    // As many distinct handles as requests, so no two of the four shared one.
    EXPECT_EQ(handles.size(), 4u);
    Request login = stub.requests("cacs_login_req").at(0);
    EXPECT_EQ(login.get("session_req"), Text("1"));
    EXPECT_EQ(login.get("param_1_name"), Text("spv"));
    EXPECT_EQ(login.get("param_1_value"), Text("v1"));
    // Ties the sign-in to the exchange before it: the link id kept from that exchange is the one
    // sent, as decimal text.
    EXPECT_EQ(login.get("lid"), Text(std::to_string(agent->lid())));

    // The lookup and the sign-in carried client contexts for this user that the service read.
    auto ctx = svc->contexts();
    // Two of the four requests carry a client context; the device query and the key exchange carry
    // none.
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
    // The flag is kept twice, in the agent and in the stored defaults, and a sign-in must set
    // both.
    EXPECT_TRUE(agent->srvSpv());
    EXPECT_TRUE(p->defaults().get_bool("srvSpv"));
    EXPECT_EQ(at(r.got[2], "sid"), std::to_string(agent->sid()));
}

// The comparison covers the whole text and ignores case: "V1" and "v1" switch the new names on,
// while the prefix "v" and the longer "v1x" do not. A server that sends no spv also answers the
// device query under its older reply name.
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
        // Both copies start at the opposite of the expected value, so a sign-in that leaves either
        // of them untouched fails the case.
        agent->setSrvSpv(!c.want);
        p->defaults().set_bool("srvSpv", !c.want);
        Replies r = sign_in();
        // Three replies and a session in each case: the exchange and the sign-in work the same
        // whichever names the server speaks.
        ASSERT_EQ(r.size(), 3u) << c.spv.value_or("none");
        EXPECT_EQ(r.types()[0], c.reply_type);
        EXPECT_EQ(agent->srvSpv(), c.want) << c.spv.value_or("none");
        EXPECT_EQ(p->defaults().get_bool("srvSpv"), c.want) << c.spv.value_or("none");
        EXPECT_NE(agent->sid(), 0);
    }
}

// A refusal in the last step clears only what that step would have given. The session id stays 0,
// while the shared key and the server reached by the earlier steps are kept. A node id needs both
// key and session id, hence the empty text.
TEST_F(SessionTest, RefusedSignInReachesTheTargetAndKeepsWhatItReached) {
    Replies r = sign_in(kUser, "wrong");
    ASSERT_EQ(r.types(), (std::vector<std::string>{"ccm_info_get_ack", "cacs_dh_ack", "cacs_login_ack"}));
    EXPECT_EQ(at(r.got[2], "result"), "accounts.pass.invalid");
    EXPECT_EQ(agent->sid(), 0);
    EXPECT_TRUE(agent->shareKey());
    EXPECT_EQ(agent->ccmSrv(), Text(stub.url("/ccm")));
    EXPECT_EQ(agent->tavuBuildNid(), "") << "no session, no node id";

    // An unknown account passes the device query and the exchange too; only the sign-in itself
    // names the reason.
    Replies r2 = sign_in("nobody@example.com", kPassword);
    EXPECT_EQ(at(r2.got.back(), "result"), "accounts.user.unknown");
}

TEST_F(SessionTest, SignInThatStopsEarlyTellsItsScreenOnceMore) {
    // The device query refuses: its reply, then one nil.
    cloud_stub::DeviceFacts f;
    // A code that is present and not empty makes the device query count as failed. The empty code
    // means success, so any other text would do here.
    f.code = "x";
    svc->set_device(f);
    Replies r = sign_in();
    EXPECT_EQ(r.types(), (std::vector<std::string>{"ccm_info_get_ack", "nil"}));
    EXPECT_EQ(sent("cacs_dh_req"), 0u);

    // The exchange refuses: device reply, exchange reply, then one nil.
    svc->set_device(cloud_stub::DeviceFacts{});
    // The refusal applies to one request only, so it is used up by this sign-in and does not reach
    // later steps of the test.
    svc->fail_next("cacs_dh_req", 1, "e");
    Replies r2 = sign_in();
    EXPECT_EQ(r2.types(), (std::vector<std::string>{"ccm_info_get_ack", "cacs_dh_ack", "nil"}));
    EXPECT_EQ(at(r2.got[1], "result"), "e");
    EXPECT_EQ(sent("cacs_login_req"), 0u);
    EXPECT_EQ(agent->sid(), 0);

    // An unreachable server: the one reply without tree, nothing more.
    Replies r3(&p->manual_loop());
    // With a server given there is no gateway lookup, so the unreachable address is met directly
    // by the device query.
    ASSERT_EQ(agent->tavuLogin(dead, kUser, TAVUMsgAgent::passwordDigest(kPassword), r3.handler()), 0);
    ASSERT_TRUE(pump_until([&] { return p->system_threads().live_detached() == 0; }));
    // The size is read after the worker has ended, when no delivery can be pending, so 1 means
    // that no closing nil followed. The closing nil is left out because the stopping reply already
    // had no type and no data.
    ASSERT_EQ(r3.size(), 1u);
    ASSERT_TRUE(r3.got[0]);
    EXPECT_EQ(r3.got[0]->json(), nullptr);
}

// Each of the four calls lacks one thing: no user, an empty user, no digest, no handler. The
// refusal must come before a worker starts, so neither a thread nor a request may appear, and the
// log line is counted once per call.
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

// Only the first n bytes are hashed, n being the UTF-16 length. U+00E9 is two bytes but one unit,
// so just C3 counts; the three-byte character in the next entry gives E4 alone. The four-byte one
// needs a surrogate pair, so two bytes count, F0 9F. The last password has 7 bytes and 4 units (1
// each for a, the two accented or wide characters, and z), so 61 C3 A9 E4 are hashed. A change to
// hashing the whole text would lock out accounts with such passwords.
TEST_F(SessionTest, PasswordDigestCoversAsManyBytesAsUtf16Units) {
    // python's MD5 of the first n UTF-8 bytes, n = the UTF-16 length, as the independent oracle.
    const std::vector<std::string> passwords = {"secret1", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80",
                                                "a\xc3\xa9\xe4\xb8\xadz"};
    std::string hexes;
    // Passed as hexadecimal, so the shell sees only digits and letters and no byte of a password
    // needs quoting.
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
        // One line per digest, which is the form that Python's print produces, so that the two
        // outputs compare as whole texts.
        mine += cloud_stub::to_hex(std::string(reinterpret_cast<const char *>(d.data()), d.size())) + "\n";
    }
    EXPECT_EQ(mine, py);

    // The service stores what its own reading of the rule gives: signing in with each works.
    for (auto &pw : passwords) {
        // The account name is made from the password's bytes in hexadecimal, which keeps the names
        // distinct and ASCII; only the password carries the unusual characters.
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
    // The resolver is the platform's own table, so the address that the agent caches is known in
    // advance and does not depend on the machine's name service.
    SessionConstants c = constants();
    c.list_a = {"http://localhost:" + std::to_string(stub.port()) + "/gw/x"};
    agent = TAVUMsgAgent::create(*p, c);
    Text server = agent->tavuGetSrv(std::nullopt, kUser, nullptr, nullptr, nullptr);
    EXPECT_EQ(server, Text(stub.url("/ccm")));
    // What the cached form must look like: only the host name is replaced, while the scheme, the
    // port and the path "/gw/x" stay. Losing the port or path would make the next lookup ask
    // something else.
    const std::string cached = "http://127.0.0.1:" + std::to_string(stub.port()) + "/gw/x";
    // The lookup returns without waiting for the worker that stores the address, so the
    // configuration is read repeatedly until the value shows up.
    ASSERT_TRUE(pump_until([&] {
        auto conf = agent->utils().TAVU_LoadConf();
        return conf && conf->exSrv == cached;
    }));
    TavuiConf after = *agent->utils().TAVU_LoadConf();
    // With exSrv emptied again, the whole record is compared with the one stored at the start.
    // This catches a write that replaces the configuration instead of changing the one field.
    after.exSrv.clear();
    EXPECT_EQ(after, before);

    // The next lookup asks the cached address before the list.
    agent->utils().TAVU_UpdateConf([&](TavuiConf &conf) { conf.exSrv = stub.url("/cached"); });
    stub.clear_requests();
    agent->tavuGetSrv(std::nullopt, kUser, nullptr, nullptr, nullptr);
    // Exactly one query: the cached gateway answered, so the list was not asked. The prefix tells
    // which address it was, since both lead to the same server.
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
        // Fresh for each case, so a value left by an earlier certified case cannot pass for an
        // output of this one.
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
        // The PEM text is read by OpenSSL and written back as DER; its hexadecimal form, joined
        // into one line, must equal the service's key. This checks the wrapping of the key and not
        // only that some text came out.
        EXPECT_EQ(der, cloud_stub::to_hex(cloud_stub::server_key_der())) << c.name;
    }
}

TEST_F(SessionTest, LookupMovesOnWithoutHttpServerThenProbesThenFallsBack) {
    // The first candidate lists no "http" server: the next one is asked.
    SessionConstants c = constants();
    c.list_a = {stub.url("/a"), stub.url("/b")};
    cloud_stub::Controls once;
    // A well-formed gateway reply whose list holds no "http" element. It is served once, so the
    // second gateway gets the service's normal answer; the lookup has to treat the first as a miss
    // although the request itself succeeded.
    once.reply = Reply{200, "{type:\"ctavugw_get_ack\",data:{server:{signal:[\"rtdp://x\",\"ftp://y\"]}}}"};
    once.uses = 1;
    stub.set_controls("ctavugw_get_req", once);
    agent = TAVUMsgAgent::create(*p, c);
    EXPECT_EQ(agent->tavuGetSrv(std::nullopt, kUser, nullptr, nullptr, nullptr), Text(stub.url("/ccm")));
    auto asked = stub.requests("ctavugw_get_req");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].prefix, "/a");
    EXPECT_EQ(asked[1].prefix, "/b");
    // The gateway that answered is cached by a worker of its own, which may finish before or
    // after the next lookup begins; a lookup asks the cached one first. The next two start
    // without it.
    ASSERT_TRUE(pump_until([&] { return p->system_threads().live_detached() == 0; }));
    const auto conf = agent->utils().TAVU_LoadConf();
    ASSERT_TRUE(conf);
    EXPECT_EQ(conf->exSrv, stub.url("/b"));
    agent->utils().TAVU_UpdateConf([](TavuiConf &conf) { conf.exSrv.clear(); });

    // List A silent, the second probe answers: list B is asked.
    stub.on("ping", [](const Request &) { return Reply{200, "pong"}; });
    c.list_a = {dead, dead};
    // The second probe answers, and the third is the same address again. The single "ping" in the
    // record below shows that probing ends at the first answer, and that list B is asked after it.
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
    // List B still names a gateway that would answer, and list A is still dead. Getting the
    // fallback therefore shows that list B is asked only after a probe has answered.
    c.probes = {dead, dead};
    agent = TAVUMsgAgent::create(*p, c);
    EXPECT_EQ(agent->tavuGetSrv(std::nullopt, kUser, nullptr, nullptr, nullptr), Text(stub.url("/fallback")));
}

// The built-in constants are loaded and a lookup is made with them, which must end at the fallback
// without any name being resolved. The stub server takes no part here.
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
    // Four gateways of list A and four probes make the eight refusals expected below. The one
    // entry of list B would make nine; it is not tried because no probe answered.
    EXPECT_EQ(real->tavuGetSrv(std::nullopt, kUser, nullptr, nullptr, nullptr), Text(prod.fallback));
    // 4 gateways and 4 probes, each refused before any name lookup.
    EXPECT_EQ(cap.count("refused a reserved name"), 8u) << cap.all();
    EXPECT_EQ(cap.count("resolve"), 0u) << cap.all();
    EXPECT_NE(prod.fallback.find(".invalid/"), std::string::npos);
}

// ---- session errors, permission ------------------------------------------------------------------

TEST_F(SessionTest, EachSessionErrorSignsInOnceAndSendsAgainOnce) {
    sign_in();
    // The session errors that lead to a silent sign-in. The mixed spellings show that the
    // comparison ignores case.
    const char *const texts[] = {"accounts.sid.invalid", "ACCOUNTS.NID.INVALID", "Accounts.Lid.Invalid",
                                 "ccms.sess.invalid", "invalidsession"};
    for (const char *text : texts) {
        // The server's record is not cleared between rounds, so the counts before each round are
        // kept and the differences are checked.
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
        // Two more requests: the refused one and its resend. Their node ids must differ, because
        // the service refuses an id that it has already seen in a session, and the resend belongs
        // to the new session anyway.
        ASSERT_EQ(reqs.size(), reboots + 2) << text;
        EXPECT_NE(reqs[reboots].get("sess_nid"), reqs[reboots + 1].get("sess_nid"));
        EXPECT_EQ(reqs[reboots + 1].get("sess_sn"), Text(kCam));
        EXPECT_EQ(svc->verdicts("ccm_reboot").back().result, "") << "the service accepts the resend";
        EXPECT_EQ(at(reply, "ret.code"), "") << "the resend's reply is returned";
        EXPECT_NE(agent->sid(), old_sid);
        // The handler hears once per call. The refused first reply is consumed by the retry and is
        // not delivered beside the final one.
        EXPECT_EQ(r.size(), 1u);
    }

    // A resend that meets the error again: its reply is returned, nothing more is tried.
    const size_t logins = sent("cacs_login_req"), reboots = sent("ccm_reboot");
    // Two failures: the first meets the original request, the second its resend. The limit of one
    // resend keeps a server that refuses for ever from causing an endless round of sign-ins, so
    // the error itself is handed to the caller.
    svc->fail_next("ccm_reboot", 2, "accounts.sid.invalid");
    Replies r(&p->manual_loop());
    agent->ccm_reboot(kCam, r.handler());
    EXPECT_EQ(at(wait_one(r), "ret.code"), "accounts.sid.invalid");
    ASSERT_TRUE(pump_until([&] { return p->system_threads().live_detached() == 0; }));
    EXPECT_EQ(sent("cacs_login_req"), logins + 1);
    EXPECT_EQ(sent("ccm_reboot"), reboots + 2);
}

// The exception to the resend rule. The session error still leads to a silent sign-in and its
// notification, but the subscription itself is not repeated and its handler gets nil. A caller
// that wants the subscription has to ask for it again under the new session.
TEST_F(SessionTest, SubscriptionIsNotSentAgainAfterSigningIn) {
    sign_in();
    svc->fail_next("ccm_subscribe", 1, "accounts.sid.invalid");
    Replies r(&p->manual_loop());
    agent->ccm_subscribe("", "com.example", "tok", "", "msg0.mp3", "production", r.handler());
    ASSERT_TRUE(pump_until([&] { return r.size() == 1 && p->system_threads().live_detached() == 0; }));
    EXPECT_EQ(r.got[0], nullptr);
    EXPECT_EQ(sent("ccm_subscribe"), 1u);
    // The test's own sign-in and the silent one.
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
    // Adding the account again changes its password, so the digest that the agent remembers is now
    // wrong. Ending the session on the service then makes the next request run into the silent
    // sign-in with that digest.
    svc->add_account(kUser, "changed elsewhere");
    ASSERT_EQ(svc->invalidate_session(0, kUser), 1u);
    Replies r(&p->manual_loop());
    // Three requests go out together and may each meet the session error. The counts below show
    // that they share a single silent sign-in: one refusal, one call of the callback, and each
    // request gets back its own first reply.
    for (int i = 0; i < 3; ++i) agent->ccm_reboot(kCam, r.handler());
    ASSERT_TRUE(pump_until([&] { return r.size() == 3 && p->system_threads().live_detached() == 0; }));
    for (auto &m : r.got) EXPECT_EQ(at(m, "ret.code"), "accounts.sid.invalid");
    EXPECT_EQ(told, 1);
    // One by the test at the start and one refused silent attempt, however many requests were
    // waiting for it.
    EXPECT_EQ(sent("cacs_login_req"), 2u);
    EXPECT_EQ(sent("ccm_reboot"), 3u) << "nothing is sent again without a session";
    EXPECT_EQ(againmmq.load(), 0);
    EXPECT_EQ(agent->sid(), 0);
}

// Requests one after another (a waiting board's probes) after the cached password was refused: none
// signs in again nor asks the user again; a sign-in of the user's gives the silent one its password
// back.
TEST_F(SessionTest, RefusedPasswordIsNotTriedAgainUntilTheUserSignsIn) {
    sign_in();
    int told = 0;
    agent->setAutoLoginFailedCallback([&](const MJsonMsgPtr &) { ++told; });
    svc->add_account(kUser, "changed elsewhere");
    ASSERT_EQ(svc->invalidate_session(0, kUser), 1u);
    // Here each request is finished before the next begins, so waiting for a running sign-in
    // cannot explain the single attempt. The agent has to remember that the password was refused.
    for (int i = 0; i < 4; ++i) {
        Replies r(&p->manual_loop());
        agent->ccm_reboot(kCam, r.handler());
        ASSERT_TRUE(pump_until([&] { return r.size() == 1 && p->system_threads().live_detached() == 0; }));
        EXPECT_EQ(at(r.got[0], "ret.code"), "accounts.sid.invalid") << i;
    }
    EXPECT_EQ(told, 1);
    // The test's own sign-in and the one silent attempt of the first round; rounds two to four add
    // none.
    EXPECT_EQ(sent("cacs_login_req"), 2u) << "the refused password was tried again";

    // The third sign-in. It replaces the refused digest with a valid one, so the invalidation that
    // follows leads to a fourth, silent sign-in that succeeds, and the request is answered
    // normally.
    sign_in(kUser, "changed elsewhere");
    ASSERT_NE(agent->sid(), 0);
    ASSERT_EQ(svc->invalidate_session(0, kUser), 1u);
    Replies r(&p->manual_loop());
    agent->ccm_reboot(kCam, r.handler());
    ASSERT_TRUE(pump_until([&] { return r.size() == 1 && p->system_threads().live_detached() == 0; }));
    EXPECT_EQ(at(r.got[0], "ret.code"), "");
    EXPECT_EQ(sent("cacs_login_req"), 4u) << "the user's sign-in, then a silent one";
    EXPECT_EQ(told, 1);
}

// Counted in the loop's advances: a denial at 0 puts the alert at 500 ms. The denials at 1000 and
// 2000 come less than 3 s after the one before, so they show nothing but move the moment on. The
// alert closes at 2500, which the check at 2600 sees. The denial at 5000 is a full 3 s after the
// last, so a second alert appears at 5500. Changing either limit means working these numbers out
// again.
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
        // The headless interface keeps a record of events, so alerts that have closed already are
        // still counted; open_alerts() tells what is visible now.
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
    // A reply that reports no error and carries both ids, yet gives no usable key. The call must
    // fail with -2 all the same, so an empty result alone is not enough to call an exchange
    // successful.
    c.reply = Reply{200, "{type:\"cacs_dh_ack\",data:{result:\"\",key_b2a:\"1\",lid:5,tid:6}}"};
    stub.set_controls("cacs_dh_req", c);
    Replies r(&p->manual_loop());
    // The outputs start with stale values, so the checks show that a failed exchange resets them
    // and does not leave the caller with the key or ids of an earlier one.
    Text key = "stale";
    int64_t tid = 9, lid = 9;
    // Called directly on the main thread: the exchange blocks until it is done and the handler has
    // run by then, so no pumping is needed before the replies are read.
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
    // The service numbers its ids by this relation, for example link id 5 with 51, so the check
    // would notice the two outputs being swapped.
    EXPECT_EQ(tid, lid * 10 + 1);
}

TEST_F(SessionTest, PasswordsAreEncryptedOnlyUnderASessionKey) {
    // Room for the 32 hexadecimal digits of an MD5 and a terminator. Filling it with 'x' makes any
    // write visible; callers who want an empty text when there is no key must zero the buffer
    // themselves.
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
    // On return the size is the length of the text and no longer the room, so a buffer used for a
    // second call needs its size set again.
    ASSERT_EQ(size, 32);
    // The service's helper recovers the digest from the proof with the session key. It must equal
    // the password's own digest, which shows that the proof depends on both.
    auto d = cloud_stub::proof_digest(std::string(out, 32), *agent->shareKey());
    ASSERT_TRUE(d);
    PasswordMD5 want = TAVUMsgAgent::passwordDigest("pw");
    EXPECT_TRUE(std::equal(want.begin(), want.end(), d->begin()));
}

TEST_F(SessionTest, NodeIdsAreSealedWithTheSessionKeyAndNeverRepeat) {
    EXPECT_EQ(agent->tavuBuildNid(), "");
    // The two guards of the link-id form: no key, and link id 0, each of which gives an empty text
    // instead of an id that no server could check.
    EXPECT_EQ(TAVUMsgAgent::tavuBuildNidbyLidEx(std::nullopt, 5, 1), "");
    EXPECT_EQ(TAVUMsgAgent::tavuBuildNidbyLidEx("123", 0, 1), "");
    sign_in();
    std::set<uint32_t> counters;
    for (int i = 0; i < 5; ++i) {
        cloud_stub::NidToken t;
        ASSERT_EQ(cloud_stub::nid_decode(agent->tavuBuildNid(), &t), cloud_stub::nid_ok);
        EXPECT_TRUE(cloud_stub::nid_seal_matches(t, *agent->shareKey()));
        // The same seal tested against a key that is one digit longer. Without this, a check that
        // accepts any seal would pass the line before.
        EXPECT_FALSE(cloud_stub::nid_seal_matches(t, *agent->shareKey() + "0"));
        // In a session node id the link field carries the session id, and the value field is
        // absent. The id used for a recovery differs in both respects.
        EXPECT_EQ(t.link_id, uint64_t(agent->sid()));
        EXPECT_FALSE(t.value);
        ASSERT_TRUE(t.counter);
        counters.insert(*t.counter);
    }
    // Five distinct counters from five calls: each call takes a new sequence number even when
    // nothing is sent with it.
    EXPECT_EQ(counters.size(), 5u);

    // The service refuses a node id it has seen in this session.
    const std::string nid = agent->tavuBuildNid();
    const std::string data = "{sess:{nid:\"" + nid + "\",sn:\"" + kCam + "\"}}";
    // Sent through the base class's plain send(), which leaves out the session check. The second
    // reply is therefore seen as the service gave it; a session request would have signed in and
    // sent a fresh id instead.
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
    // Steps of 1 ms shorten the pause of 15 steps to some 15 ms, so several rounds fit into the
    // test.
    fast.keep_debug_step_ms = 1;
    agent = TAVUMsgAgent::create(*p, constants(), fast);
    ASSERT_EQ(agent->StartKeepDebugLink(stub.url("/debug")), 0);
    EXPECT_EQ(agent->StartKeepDebugLink(stub.url("/debug")), -1);
    // Three queries need two full pauses between them, so the job is shown to repeat and not
    // merely to have started.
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
    // The same end is reached in two ways: an explicit stop, and letting the agent go. Steps last
    // a minute and the limit below is five seconds, so passing means that the wait was interrupted
    // and did not run out.
    for (bool by_release : {false, true}) {
        agent = TAVUMsgAgent::create(*p, constants(), slow);
        stub.clear_requests();
        ASSERT_EQ(agent->StartKeepDebugLink(stub.url("/debug")), 0);
        ASSERT_TRUE(stub.wait_for_requests(1, 10000));
        // The reply has to be delivered before the job can enter its long pause, and delivery
        // needs the loop. After that no main-thread work is pending, so the wait below does
        // without pumping.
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

// The agent let go while the job holds it between two steps: the job is then the one that ends
// the agent, and so stops itself, and leaves. With steps of no length the job spends much of its
// time there; each round lets the agent go at another point of the job's loop.
TEST_F(SessionTest, KeepDebugLinkEndsWhenTheAgentEndsOnItsThread) {
    // No pause at all between steps, so the job keeps going round and the agent's end can fall at
    // almost any point of the loop.
    SessionOptions busy;
    busy.keep_debug_step_ms = 0;
    for (int round = 0; round < 300; ++round) {
        agent = TAVUMsgAgent::create(*p, constants(), busy);
        stub.clear_requests();
        ASSERT_EQ(agent->StartKeepDebugLink(stub.url("/debug")), 0);
        ASSERT_TRUE(stub.wait_for_requests(1, 10000));
        const auto t0 = std::chrono::steady_clock::now();
        // Waits 0, 37, 74 and so on up to 1073 microseconds, then begins again; 300 rounds pass
        // over these 30 offsets ten times. The loop spins because a sleep this short would usually
        // last longer than asked and blur the offsets.
        while (std::chrono::steady_clock::now() - t0 < std::chrono::microseconds(37 * (round % 30))) {
        }
        agent.reset();
        ASSERT_TRUE(p->system_threads().wait_detached(5000)) << "round " << round;
    }
    agent = TAVUMsgAgent::create(*p, constants());
}

// ---- builders ----------------------------------------------------------------------------------

namespace {

// Keeps what would be sent instead of sending it.
struct CaptureAgent : TAVUMsgAgent {
    CaptureAgent(platform::Platform &p, SessionConstants c) : TAVUMsgAgent(Key{}, p, std::move(c), {}) {}
    std::vector<std::pair<Text, Text>> sent;
    int64_t tavuSendAysn(const Text &type, const Text &dataJson, MsgHandler) override {
        sent.emplace_back(type, dataJson);
        return 0;
    }
};

// One row per builder call. The name identifies the row and is the key into the table of expected
// service records; it can differ from the type, since ccm_net_get_wifi, for example, is sent as
// "ccm_net_get".
struct Builder {
    const char *name;
    std::function<int64_t(TAVUMsgAgent &, MsgHandler)> call;
    const char *type;
    const char *data;  // before sign-in: no node id, no password proofs, no server serial number
};

// Separate cameras for removal and for adding, so that taking one away or claiming the other
// leaves the main camera in the account for the remaining rows.
const char *const kCamTwo = "1camtwo";
const char *const kFreeCam = "1freecam";

// For builders that send only the session block and whose method name is also the request type:
// the one argument gives the row's name, the call and the type.
#define SESSION_ONLY(n)                                                                                  \
    Builder {                                                                                            \
#n, [](TAVUMsgAgent & a,                                                                         \
               MsgHandler h) { return a.n(kCam, std::move(h)); }, #n, "{sess:{nid:\"\",sn:\"1camone\"}}" \
    }

// The order of the rows matters when they are run against the service, since they share one
// session and their effects stay. The password change comes near the end and the sign-out last,
// because nothing after it would have a session. A new row belongs before those two and needs an
// entry in the table of expected records.
const std::vector<Builder> &builders() {
    static const std::vector<Builder> table = {
        SESSION_ONLY(ccm_reboot),
        SESSION_ONLY(ccm_video_srcs_get),
        SESSION_ONLY(ccm_osd_get),
        SESSION_ONLY(ccm_profiles_get_ack),
        SESSION_ONLY(ccm_dev_info_get),
        SESSION_ONLY(ccm_alert_dev_get),
        SESSION_ONLY(ccm_disk_get),
        SESSION_ONLY(ccm_record_task_get),
        SESSION_ONLY(ccm_alert_action_get),
        SESSION_ONLY(ccm_restore),
        SESSION_ONLY(ccm_ntp_get),
        SESSION_ONLY(ccm_date_get),
        SESSION_ONLY(ccm_misc_get),
        SESSION_ONLY(ccm_mic_get),
        SESSION_ONLY(ccm_sd_get),
        SESSION_ONLY(CcmMDGetRequest),
        SESSION_ONLY(GetConfigurationRequest),
        SESSION_ONLY(CcmAlarmGetRequest),
        SESSION_ONLY(CcmMediaGetRequest),
        {"ccm_subscribe",
         [](TAVUMsgAgent &a, MsgHandler h) {
             // The empty serial number is sent as an empty text and not left out. Sound and mode
             // do not become members of their own: they travel as name and value pairs in the list
             // "p".
             return a.ccm_subscribe("", "com.example.cam", "ab12", "", "msg3.mp3", "production",
                                    std::move(h));
         },
         "ccm_subscribe",
         "{sess:{nid:\"\",sn:\"\"},apns_type:\"com.example.cam\",apns_token:\"ab12\",apns_token_prev:\"\","
         "p:[{n:\"apns_snd\",v:\"msg3.mp3\"},{n:\"apns_mode\",v:\"production\"}]}"},
        {"ccm_upgrade_get",
         [](TAVUMsgAgent &a, MsgHandler h) { return a.ccm_upgrade_get(kCam, std::move(h)); },
         "ccm_upgrade_get", "{sess:{nid:\"\",sn:\"1camone\"},check:\"1\"}"},
        {"ccm_speaker_get",
         [](TAVUMsgAgent &a, MsgHandler h) { return a.ccm_speaker_get(kCam, std::move(h)); },
         "ccm_speaker_get", "{sess:{nid:\"\",sn:\"1camone\"},token:\"ao0\"}"},
        {"ccm_img_set",
         [](TAVUMsgAgent &a, MsgHandler h) {
             // The conf text goes in with its own braces and unescaped, so the caller answers for
             // its syntax; the builder adds the member name and the token.
             return a.ccm_img_set(kCam, "{brightness:60,mode:\"night\"}", std::move(h));
         },
         "ccm_img_set", "{sess:{nid:\"\",sn:\"1camone\"},token:\"vs0\",conf:{brightness:60,mode:\"night\"}}"},
        {"ccm_net_get", [](TAVUMsgAgent &a, MsgHandler h) { return a.ccm_net_get(kCam, 0, std::move(h)); },
         "ccm_net_get",
         "{sess:{nid:\"\",sn:\"1camone\"},tokens:[\"eth0\",\"ra0\"],items:[\"all\",\"all\"],force_scan:"
         "\"0\"}"},
        {"ccm_net_get_wifi",
         [](TAVUMsgAgent &a, MsgHandler h) { return a.ccm_net_get_wifi(kCam, 1, std::move(h)); },
         "ccm_net_get",
         "{sess:{nid:\"\",sn:\"1camone\"},tokens:[\"ra0\"],items:[\"wifi_client\",\"wifi_client\",\"phy\","
         "\"ipv4\"],force_scan:\"1\"}"},
        {"ccm_devs_get",
         [](TAVUMsgAgent &a, MsgHandler h) { return a.ccm_devs_get("ignored", 0, 128, std::move(h)); },
         "ccm_devs_get", "{sess:{nid:\"\",sn:\"(null)\"},start:0,counts:128}"},
        {"ccm_play",
         [](TAVUMsgAgent &a, MsgHandler h) { return a.ccm_play(kCam, "p1", 15, "rtdp", std::move(h)); },
         "ccm_play",
         "{sess:{nid:\"\",sn:\"1camone\"},setup:{stream:\"RTP_Unicast\",fps:15,trans:{proto:\"rtdp\"}},"
         "token:\"p1\"}"},
        {"ccm_replay",
         [](TAVUMsgAgent &a, MsgHandler h) { return a.ccm_replay(kCam, "v77", "rtdp", std::move(h)); },
         "ccm_replay",
         "{sess:{nid:\"\",sn:\"1camone\"},setup:{stream:\"RTP_Unicast\",trans:{proto:\"rtdp\"}},token:"
         "\"v77\"}"},
        {"ccm_talk",
         [](TAVUMsgAgent &a, MsgHandler h) { return a.ccm_talk(kCam, "p0", "rtdp", std::move(h)); },
         "ccm_talk",
         "{sess:{nid:\"\",sn:\"1camone\"},setup:{stream:\"RTP_Unicast\",trans:{proto:\"rtdp\"}},token:"
         "\"p0\"}"},
        {"ccm_ptz_ctl",
         [](TAVUMsgAgent &a, MsgHandler h) { return a.ccm_ptz_ctl(kCam, "p1", -5, 3, 10, 20, std::move(h)); },
         "ccm_ptz_ctl",
         "{sess:{nid:\"\",sn:\"1camone\"},token:\"p1\",trans:{pan_tilt:{x:-5,y:3}},speed:{pan_tilt:{x:10,y:"
         "20}}}"},
        {"ccm_dev_add",
         [](TAVUMsgAgent &a, MsgHandler h) { return a.ccm_dev_add(kFreeCam, "free", std::move(h)); },
         "ccm_dev_add", "{sess:{nid:\"\",sn:\"1freecam\"},sn:\"1freecam\",pwd:\"\"}"},
        {"ccm_nick_set",
         [](TAVUMsgAgent &a, MsgHandler h) { return a.ccm_nick_set("Front door", kCam, std::move(h)); },
         "ccm_nick_set", "{sess:{nid:\"\",sn:\"1camone\"},nick:\"Front door\"}"},
        {"ccm_pwd_set",
         [](TAVUMsgAgent &a, MsgHandler h) {
             // Both proofs are empty in the expected text because there is no shared key before
             // sign-in and the buffers start zeroed. The camera's serial number serves as the user
             // name.
             return a.ccm_pwd_set(kCam, "admin", "camera2", 0, std::move(h));
         },
         "ccm_pwd_set",
         "{sess:{nid:\"\",sn:\"1camone\"},user:{username:\"1camone\",old_pwd:\"\",pwd:\"\",level:\"\",guest:"
         "0}}"},
        {"ccm_alert_dev_set",
         [](TAVUMsgAgent &a, MsgHandler h) {
             // The two sensitivity numbers are sent as quoted texts, unlike the bare numbers of
             // the pan and tilt request.
             return a.ccm_alert_dev_set(kCam, "on", "off", 3, 5, std::move(h));
         },
         "ccm_alert_dev_set",
         "{sess:{nid:\"\",sn:\"1camone\"},conf:{io_in_mode:\"on\",io_out_mode:\"off\",motion_level:\"3\","
         "motion_level_night:\"5\"}}"},
        {"ccm_net_set",
         [](TAVUMsgAgent &a, MsgHandler h) {
             // The caller supplies the member name as well as its value; the text is placed
             // directly behind the session block, so it must be a complete "name:value" without
             // outer braces.
             return a.ccm_net_set(kCam, "info:{ifs:{token:\"ra0\",enabled:\"1\"}}", std::move(h));
         },
         "ccm_net_set", "{sess:{nid:\"\",sn:\"1camone\"},info:{ifs:{token:\"ra0\",enabled:\"1\"}}}"},
        {"ccm_osd_set",
         [](TAVUMsgAgent &a, MsgHandler h) {
             return a.ccm_osd_set(kCam, "osd:{text:\"gate\"}", std::move(h));
         },
         "ccm_osd_set", "{sess:{nid:\"\",sn:\"1camone\"},osd:{text:\"gate\"}}"},
        {"ccm_alert_action_set",
         [](TAVUMsgAgent &a, MsgHandler h) {
             return a.ccm_alert_action_set(kCam, "action:{snap:\"1\"}", std::move(h));
         },
         "ccm_alert_action_set", "{sess:{nid:\"\",sn:\"1camone\"},action:{snap:\"1\"}}"},
        {"ccm_disk_ctl",
         [](TAVUMsgAgent &a, MsgHandler h) { return a.ccm_disk_ctl(kCam, "format", std::move(h)); },
         "ccm_disk_ctl", "{sess:{nid:\"\",sn:\"1camone\"},token:\"sd\",type:\"format\"}"},
        {"ccm_disk_ctlEnable",
         [](TAVUMsgAgent &a, MsgHandler h) {
             // Here the second argument is a whole member with its own quotes. In the row before
             // it is just the value of "type", which the builder quotes; both go out as
             // "ccm_disk_ctl".
             return a.ccm_disk_ctlEnable(kCam, "enable:\"1\"", std::move(h));
         },
         "ccm_disk_ctl", "{sess:{nid:\"\",sn:\"1camone\"},token:\"sd\",enable:\"1\"}"},
        {"ccm_snapshot", [](TAVUMsgAgent &a, MsgHandler h) { return a.ccm_snapshot(kCam, std::move(h)); },
         "ccm_snapshot", "{sess:{nid:\"\",sn:\"1camone\"},token:\"p0\"}"},
        {"ccm_record_task_set",
         [](TAVUMsgAgent &a, MsgHandler h) {
             // The builder adds the enclosing "task:{...}", so the caller passes only the inside
             // of it.
             return a.ccm_record_task_set(kCam, "sch:{enable:\"1\",full_time:\"0\"}", std::move(h));
         },
         "ccm_record_task_set", "{sess:{nid:\"\",sn:\"1camone\"},task:{sch:{enable:\"1\",full_time:\"0\"}}}"},
        {"ccm_record_task_set_AllTime",
         [](TAVUMsgAgent &a, MsgHandler h) { return a.ccm_record_task_set_AllTime(kCam, "1", std::move(h)); },
         "ccm_record_task_set", "{sess:{nid:\"\",sn:\"1camone\"},task:{sch:{enable:\"1\",full_time:\"1\"}}}"},
        {"ccm_record_task_set_keep",
         [](TAVUMsgAgent &a, MsgHandler h) {
             return a.ccm_record_task_set_keep(kCam, "60000", std::move(h));
         },
         "ccm_record_task_set", "{sess:{nid:\"\",sn:\"1camone\"},task:{keep:\"60000\"}}"},
        {"ccm_msg_get",
         [](TAVUMsgAgent &a, MsgHandler h) {
             // The largest signed 32-bit number and a negative count both go out as bare numbers,
             // unchanged. The nil filter still produces a member, with an empty text.
             return a.ccm_msg_get(kCam, 0, 0, 0, std::nullopt, 2147483647, -40, std::move(h));
         },
         "ccm_msg_get",
         "{sess:{nid:\"\",sn:\"1camone\"},flag:0,start_time:0,end_time:0,filter:\"\",start:2147483647,"
         "counts:-40}"},
        {"ccm_msg_get_record",
         [](TAVUMsgAgent &a, MsgHandler h) {
             // A second row for the same request type, here with a filter, under a name of its own
             // so that it finds its own expected record.
             return a.ccm_msg_get(kCam, 0, 0, 0, "record", 812, -20, std::move(h));
         },
         "ccm_msg_get",
         "{sess:{nid:\"\",sn:\"1camone\"},flag:0,start_time:0,end_time:0,filter:\"record\",start:812,counts:-"
         "20}"},
        {"ccms_get_ipc_config_req",
         [](TAVUMsgAgent &a, MsgHandler h) { return a.ccms_get_ipc_config_req(kCam, std::move(h)); },
         "ccms_get_ipc_config_req", "{Session:{Nid:\"\",SerialNumber:\"1camone\"}}"},
        {"CcmMDSetRequest",
         [](TAVUMsgAgent &a, MsgHandler h) {
             // A caller composes the whole data text, its node id included.
             return a.CcmMDSetRequest(
                 "{sess:{nid:\"" + a.tavuBuildNid() + "\",sn:\"1camone\"},md:{enable:\"1\"}}", std::move(h));
         },
         "ccm_dev_info_get", "{sess:{nid:\"\",sn:\"1camone\"},md:{enable:\"1\"}}"},
        {"ccm_dev_del", [](TAVUMsgAgent &a, MsgHandler h) { return a.ccm_dev_del(kCamTwo, std::move(h)); },
         "ccm_dev_del", "{sess:{nid:\"\",sn:\"1camtwo\"},sn:\"1camtwo\"}"},
        {"cacs_passwd_req",
         [](TAVUMsgAgent &a, MsgHandler h) {
             // The old password must be the account's current one, because the service checks it
             // in the run after sign-in and then stores the new one. Rows that follow cannot rely
             // on the first password any more.
             return a.cacs_passwd_req(kPassword, "next-secret", 0, std::move(h));
         },
         "cacs_passwd_req", "{nid:\"\",old_pass:\"\",new_pass:\"\",guest:0}"},
        {"cacs_logout_req", [](TAVUMsgAgent &a, MsgHandler) { return a.cacs_logout_req(); },
         "cacs_logout_req", "{nid:\"\"}"},
    };
    return table;
}

#undef SESSION_ONLY

}  // namespace

TEST_F(SessionTest, EveryBuilderWritesItsDataTextBeforeSignIn) {
    auto capture = std::make_shared<CaptureAgent>(*p, constants());
    // The handler is null, which is fine here because the capturing agent drops it. Exactly one
    // request per call is required, so a builder that sends twice is caught as well.
    for (const Builder &b : builders()) {
        capture->sent.clear();
        EXPECT_EQ(b.call(*capture, nullptr), 0) << b.name;
        ASSERT_EQ(capture->sent.size(), 1u) << b.name;
        EXPECT_EQ(capture->sent[0].first, Text(b.type)) << b.name;
        EXPECT_EQ(capture->sent[0].second, Text(b.data)) << b.name;
    }
}

namespace {

// The flat data the service logged, "key=value" joined by "&" in key order, without the parts
// that change from run to run (node ids, password proofs).
std::string flat(const Request &r) {
    static const std::set<std::string> varying = {"sess_nid",     "Session_Nid", "nid",      "pwd",
                                                  "user_old_pwd", "user_pwd",    "old_pass", "new_pass"};
    std::string out;
    for (auto &kv : r.data) {
        // Skipped before the separator is written, so a left-out member leaves no stray "&".
        // Password proofs are checked separately against the session key, and node ids by the
        // service's verdict.
        if (varying.count(kv.first)) continue;
        if (!out.empty()) out += "&";
        out += kv.first + "=" + kv.second;
    }
    return out;
}

}  // namespace

TEST_F(SessionTest, EveryBuilderReachesTheServiceWhichAcceptsIt) {
    // What the service logged of each request: quoting and bare numbers both arrive as their text,
    // a nil filter as the empty text, the server's serial number for the device list, the Session
    // block for the configuration request.
    static const std::map<std::string, std::string> golden = {
        {"ccm_reboot", "sess=1&sess_sn=1camone"},
        {"ccm_video_srcs_get", "sess=1&sess_sn=1camone"},
        {"ccm_osd_get", "sess=1&sess_sn=1camone"},
        {"ccm_profiles_get_ack", "sess=1&sess_sn=1camone"},
        {"ccm_dev_info_get", "sess=1&sess_sn=1camone"},
        {"ccm_alert_dev_get", "sess=1&sess_sn=1camone"},
        {"ccm_disk_get", "sess=1&sess_sn=1camone"},
        {"ccm_record_task_get", "sess=1&sess_sn=1camone"},
        {"ccm_alert_action_get", "sess=1&sess_sn=1camone"},
        {"ccm_restore", "sess=1&sess_sn=1camone"},
        {"ccm_ntp_get", "sess=1&sess_sn=1camone"},
        {"ccm_date_get", "sess=1&sess_sn=1camone"},
        {"ccm_misc_get", "sess=1&sess_sn=1camone"},
        {"ccm_mic_get", "sess=1&sess_sn=1camone"},
        {"ccm_sd_get", "sess=1&sess_sn=1camone"},
        {"CcmMDGetRequest", "sess=1&sess_sn=1camone"},
        {"GetConfigurationRequest", "sess=1&sess_sn=1camone"},
        {"CcmAlarmGetRequest", "sess=1&sess_sn=1camone"},
        {"CcmMediaGetRequest", "sess=1&sess_sn=1camone"},
        {"ccm_subscribe",
         "apns_token=ab12&apns_token_prev=&apns_type=com.example.cam&p=1&p_1=1&p_1_n=apns_mode&p_1_v="
         "production&p__x_countz_=2&p_n=apns_snd&p_v=msg3.mp3&sess=1&sess_sn="},
        {"ccm_upgrade_get", "check=1&sess=1&sess_sn=1camone"},
        {"ccm_speaker_get", "sess=1&sess_sn=1camone&token=ao0"},
        {"ccm_img_set", "conf=1&conf_brightness=60&conf_mode=night&sess=1&sess_sn=1camone&token=vs0"},
        {"ccm_net_get",
         "force_scan=0&items=all&items_1=all&items__x_countz_=2&sess=1&sess_sn=1camone&tokens=eth0&tokens_1="
         "ra0&tokens__x_countz_=2"},
        {"ccm_net_get_wifi",
         "force_scan=1&items=wifi_client&items_1=wifi_client&items_2=phy&items_3=ipv4&items__x_countz_=4&"
         "sess=1&sess_sn=1camone&tokens=ra0&tokens__x_countz_=1"},
        {"ccm_devs_get", "counts=128&sess=1&sess_sn=1srvstub&start=0"},
        {"ccm_play",
         "sess=1&sess_sn=1camone&setup=1&setup_fps=15&setup_stream=RTP_Unicast&setup_trans=1&setup_trans_"
         "proto=rtdp&token=p1"},
        {"ccm_replay",
         "sess=1&sess_sn=1camone&setup=1&setup_stream=RTP_Unicast&setup_trans=1&setup_trans_proto=rtdp&token="
         "v77"},
        {"ccm_talk",
         "sess=1&sess_sn=1camone&setup=1&setup_stream=RTP_Unicast&setup_trans=1&setup_trans_proto=rtdp&token="
         "p0"},
        {"ccm_ptz_ctl",
         "sess=1&sess_sn=1camone&speed=1&speed_pan_tilt=1&speed_pan_tilt_x=10&speed_pan_tilt_y=20&token=p1&"
         "trans=1&trans_pan_tilt=1&trans_pan_tilt_x=-5&trans_pan_tilt_y=3"},
        {"ccm_dev_add", "sess=1&sess_sn=1freecam&sn=1freecam"},
        {"ccm_nick_set", "nick=Front door&sess=1&sess_sn=1camone"},
        {"ccm_pwd_set", "sess=1&sess_sn=1camone&user=1&user_guest=0&user_level=&user_username=1camone"},
        {"ccm_alert_dev_set",
         "conf=1&conf_io_in_mode=on&conf_io_out_mode=off&conf_motion_level=3&conf_motion_level_night=5&sess="
         "1&sess_sn=1camone"},
        {"ccm_net_set", "info=1&info_ifs=1&info_ifs_enabled=1&info_ifs_token=ra0&sess=1&sess_sn=1camone"},
        {"ccm_osd_set", "osd=1&osd_text=gate&sess=1&sess_sn=1camone"},
        {"ccm_alert_action_set", "action=1&action_snap=1&sess=1&sess_sn=1camone"},
        {"ccm_disk_ctl", "sess=1&sess_sn=1camone&token=sd&type=format"},
        {"ccm_disk_ctlEnable", "enable=1&sess=1&sess_sn=1camone&token=sd"},
        {"ccm_snapshot", "sess=1&sess_sn=1camone&token=p0"},
        {"ccm_record_task_set",
         "sess=1&sess_sn=1camone&task=1&task_sch=1&task_sch_enable=1&task_sch_full_time=0"},
        {"ccm_record_task_set_AllTime",
         "sess=1&sess_sn=1camone&task=1&task_sch=1&task_sch_enable=1&task_sch_full_time=1"},
        {"ccm_record_task_set_keep", "sess=1&sess_sn=1camone&task=1&task_keep=60000"},
        {"ccm_msg_get",
         "counts=-40&end_time=0&filter=&flag=0&sess=1&sess_sn=1camone&start=2147483647&start_time=0"},
        {"ccm_msg_get_record",
         "counts=-20&end_time=0&filter=record&flag=0&sess=1&sess_sn=1camone&start=812&start_time=0"},
        {"ccms_get_ipc_config_req", "Session=1&Session_SerialNumber=1camone"},
        {"CcmMDSetRequest", "md=1&md_enable=1&sess=1&sess_sn=1camone"},
        {"ccm_dev_del", "sess=1&sess_sn=1camtwo&sn=1camtwo"},
        {"cacs_passwd_req", "guest=0"},
        {"cacs_logout_req", ""},
    };
    // The camera to be removed belongs to the account. The one to be added has no owner and its
    // own password, which the adding request has to prove.
    cloud_stub::Camera two;
    two.sn = kCamTwo;
    two.owner = kUser;
    svc->add_camera(two);
    cloud_stub::Camera free_cam;
    free_cam.sn = kFreeCam;
    free_cam.password = "free";
    svc->add_camera(free_cam);
    sign_in();
    // Taken once for all rows, which holds as long as no row signs in again. The check for exactly
    // one request per row would reveal such a sign-in.
    const std::string key = *agent->shareKey();
    // True only if the member is there and yields the password's digest under the session key. A
    // missing member becomes an empty text, which is no valid proof.
    auto proves = [&](const Request &r, const char *member, const std::string &password) {
        auto d = cloud_stub::proof_digest(r.get(member).value_or(""), key);
        return d && *d == cloud_stub::password_digest(password);
    };
    for (const Builder &b : builders()) {
        stub.clear_requests();
        svc->clear_records();
        Replies r(&p->manual_loop());
        EXPECT_EQ(b.call(*agent, r.handler()), 0) << b.name;
        // Waits for the request itself before waiting for the workers, because the sign-out brings
        // no reply that could serve as the signal.
        ASSERT_TRUE(stub.wait_for_requests(1, 10000)) << b.name;
        ASSERT_TRUE(pump_until([&] { return p->system_threads().live_detached() == 0; })) << b.name;
        ASSERT_EQ(stub.request_count(), 1u) << b.name << " " << ::testing::PrintToString(types_sent());
        const Request req = stub.requests()[0];
        EXPECT_EQ(req.type, b.type) << b.name;
        // at() throws for a name without an entry, so a row added to the builders without an
        // expected record fails here and is not passed over.
        EXPECT_EQ(flat(req), golden.at(b.name)) << b.name;
        ASSERT_EQ(svc->verdicts().size(), 1u) << b.name;
        EXPECT_EQ(svc->verdicts()[0].result, "") << b.name << ": " << svc->verdicts()[0].detail;
        if (std::string(b.name) != "cacs_logout_req") {
            ASSERT_EQ(r.size(), 1u) << b.name;
            // The account requests report their outcome in "result", the camera requests in
            // "ret.code"; rfind with position 0 tests for the prefix only.
            EXPECT_EQ(at(r.got[0], std::string(b.name).rfind("cacs_", 0) == 0 ? "result" : "ret.code"), "")
                << b.name;
        } else {
            EXPECT_EQ(r.size(), 0u) << "the sign-out has no reply";
        }
        // Password proofs went out under the session key.
        if (req.type == "ccm_dev_add") {
            EXPECT_TRUE(proves(req, "pwd", "free"));
        } else if (req.type == "ccm_pwd_set") {
            EXPECT_TRUE(proves(req, "user_old_pwd", "admin") && proves(req, "user_pwd", "camera2"));
        } else if (req.type == "cacs_passwd_req") {
            EXPECT_TRUE(proves(req, "old_pass", kPassword) && proves(req, "new_pass", "next-secret"));
        }
    }
    // The service's state followed.
    EXPECT_EQ(svc->camera(kCam)->nick, "Front door");
    // The service's own state shows that values arrived under the right names, which an accepting
    // verdict alone would not prove. These checks depend on all rows having run in order.
    EXPECT_EQ(svc->camera(kCam)->setting("record", "task.keep"), "60000");
    EXPECT_EQ(svc->camera(kCam)->setting("image", "brightness"), "60");
    EXPECT_EQ(svc->camera(kCam)->setting("image", "mode"), "night");
    EXPECT_EQ(svc->camera(kFreeCam)->owner, kUser);
    EXPECT_EQ(svc->camera(kCamTwo)->owner, "");
    EXPECT_EQ(svc->camera_digest(kCam), cloud_stub::password_digest("camera2"));
    EXPECT_EQ(svc->account(kUser)->digest, cloud_stub::password_digest("next-secret"));
    EXPECT_EQ(svc->session_count(), 0u) << "signed out";
}

TEST_F(SessionTest, QuotedTextsArriveIntactWhateverTheyHold) {
    // A serial number with a quote and a backslash, and a password that ends in a backslash.
    // Unescaped, a quote would close the value early, and a backslash at the end would swallow the
    // closing quote.
    const std::string sn = "1q\"b\\s";
    cloud_stub::Camera odd;
    odd.sn = sn;
    odd.password = "pa\"ss\\";
    svc->add_camera(odd);
    sign_in();

    Replies r(&p->manual_loop());
    agent->ccm_dev_add(sn, odd.password, r.handler());
    EXPECT_EQ(at(wait_one(r), "ret.code"), "");
    EXPECT_EQ(svc->camera(sn)->owner, kUser);

    // Covers quotes, control characters, a backslash in last place, a lone quote, and a text with
    // bytes outside ASCII, apostrophes and comment marks. The service must store each exactly as
    // it was typed.
    const std::string nicks[] = {"say \"hi\" \\o/", "tab\there\nline", "end\\", "\"",
                                 "caf\xc3\xa9 'x' /*y*/ //z"};
    for (const auto &nick : nicks) {
        Replies n(&p->manual_loop());
        agent->ccm_nick_set(nick, sn, n.handler());
        EXPECT_EQ(at(wait_one(n), "ret.code"), "") << nick;
        EXPECT_EQ(svc->camera(sn)->nick, nick);
        EXPECT_EQ(stub.requests("ccm_nick_set").back().get("sess_sn"), Text(sn));
    }
    // A quote in a protocol text can no longer end its value and add members.
    Replies d(&p->manual_loop());
    agent->ccm_disk_ctl(sn, "format\",evil:\"1", d.handler());
    wait_one(d);
    auto req = stub.requests("ccm_disk_ctl").back();
    EXPECT_EQ(req.get("type"), Text("format\",evil:\"1"));
    EXPECT_FALSE(req.get("evil"));
    EXPECT_EQ(TAVUMsgAgent::escapeText("plain text 1.2"), "plain text 1.2");
    EXPECT_EQ(TAVUMsgAgent::escapeText(std::string("a\x01\x1f\"\\b", 6)), "a\\u0001\\u001f\\\"\\\\b");
}

// ---- account requests ----------------------------------------------------------------------------

TEST_F(SessionTest, SignUpLooksUpForTheFixedAccountAndSendsTheLanguage) {
    // The two Chinese scripts are mapped to the service's own codes, zh-Hans to "zh" and zh-Hant
    // to "tw". Other languages go out as they are, including a region as in "de-DE".
    struct {
        const char *lang;
        const char *sent;
    } cases[] = {{"zh-Hans", "zh"}, {"zh-Hant", "tw"}, {"en", "en"}, {"de-DE", "de-DE"}};
    int i = 0;
    for (auto &c : cases) {
        // The first entry of the stored list decides; "en" stands second and must not be sent in
        // its place.
        p->memory_defaults().set_strings(platform::kDefaultsLanguagesKey, {c.lang, "en"});
        const std::string user = "new" + std::to_string(i++) + "@example.com";
        stub.clear_requests();
        Replies r(&p->manual_loop());
        ASSERT_EQ(agent->tavuRegister(std::nullopt, user, "pw-" + user, r.handler()), 0);
        // Two replies, the exchange and the sign-up. There is no device query in this sequence,
        // and the lookup is not reported to the handler.
        ASSERT_TRUE(pump_until([&] { return r.size() == 2 && p->system_threads().live_detached() == 0; }));
        EXPECT_EQ(r.types(), (std::vector<std::string>{"cacs_dh_ack", "cacs_reg_ack"}));
        EXPECT_EQ(at(r.got[1], "result"), "") << c.lang;
        EXPECT_EQ(stub.requests("ctavugw_get_req").at(0).get("client_id"), Text("signup@example.com"));
        Request reg = stub.requests("cacs_reg_req").at(0);
        EXPECT_EQ(reg.get("lang"), Text(c.sent));
        EXPECT_EQ(reg.get("sess_req"), Text("1"));
        EXPECT_EQ(reg.get("p_name"), Text("uctx"));
        ASSERT_TRUE(svc->account(user));
        EXPECT_EQ(svc->account(user)->lang, c.sent);
        EXPECT_EQ(svc->verdicts("cacs_reg_req").back().result, "");
    }
    // The new account signs in; an existing one is refused and the target still hears of it.
    Replies in = sign_in("new0@example.com", "pw-new0@example.com");
    EXPECT_EQ(at(in.got.back(), "result"), "");
    Replies again(&p->manual_loop());
    agent->tavuRegister(std::nullopt, kUser, "x", again.handler());
    ASSERT_TRUE(pump_until([&] { return again.size() == 2 && p->system_threads().live_detached() == 0; }));
    EXPECT_EQ(at(again.got[1], "result"), "accounts.user.existed");

    // Missing arguments send nothing.
    stub.clear_requests();
    Replies none(&p->manual_loop());
    EXPECT_EQ(agent->tavuRegister(std::nullopt, "a@b.c", "", none.handler()), -1);
    EXPECT_EQ(agent->tavuRegister(std::nullopt, "a@b.c", std::nullopt, none.handler()), -1);
    EXPECT_EQ(agent->tavuRegister(std::nullopt, "", "pw", none.handler()), -1);
    EXPECT_EQ(agent->tavuRegister(std::nullopt, "a@b.c", "pw", nullptr), -1);
    EXPECT_EQ(agent->tavuRecoverPassword(std::nullopt, "", none.handler()), -1);
    EXPECT_EQ(agent->tavuRecoverPassword(std::nullopt, kUser, nullptr), -1);
    EXPECT_EQ(p->system_threads().live_detached(), 0u);
    EXPECT_EQ(stub.request_count(), 0u);
}

TEST_F(SessionTest, RecoveryAndSignUpThatStopEarlyTellTheirScreenOnceMore) {
    p->memory_defaults().set_strings(platform::kDefaultsLanguagesKey, {"zh-Hant"});
    Replies r(&p->manual_loop());
    ASSERT_EQ(agent->tavuRecoverPassword(std::nullopt, kUser, r.handler()), 0);
    // Recovery follows the same sequence as sign-up: lookup, exchange, one request. Nobody is
    // signed in, so the request is identified by the link id of its own exchange instead of a
    // session id.
    ASSERT_TRUE(pump_until([&] { return r.size() == 2 && p->system_threads().live_detached() == 0; }));
    EXPECT_EQ(r.types(), (std::vector<std::string>{"cacs_dh_ack", "cacs_recovery_ack"}));
    EXPECT_EQ(at(r.got[1], "result"), "");
    EXPECT_EQ(svc->verdicts("cacs_recovery_req").at(0).result, "") << "node id by link id verified";
    Request rec = stub.requests("cacs_recovery_req").at(0);
    cloud_stub::NidToken t;
    // An id made from a link id carries counter 1 and the value 2, where a session id has no value
    // at all. The link id is compared with the exchange reply, which shows that the request used
    // the exchange just made.
    ASSERT_EQ(cloud_stub::nid_decode(rec.get("nid").value_or(""), &t), cloud_stub::nid_ok);
    EXPECT_EQ(t.counter, 1u);
    EXPECT_EQ(t.value, 2u);
    EXPECT_EQ(t.link_id, uint64_t(std::stoll(at(r.got[0], "lid")))) << "the link of this exchange";
    EXPECT_EQ(rec.get("lang"), Text("tw"));
    EXPECT_EQ(svc->account(kUser)->recoveries, 1);

    // Both sequences are made to stop at the exchange. The handler first gets the refusing reply
    // and then one nil, so a screen that waits for the final reply is not left waiting.
    for (bool signup : {false, true}) {
        svc->fail_next("cacs_dh_req", 1, "e");
        Replies s(&p->manual_loop());
        if (signup)
            agent->tavuRegister(std::nullopt, "x@example.com", "pw", s.handler());
        else
            agent->tavuRecoverPassword(std::nullopt, kUser, s.handler());
        ASSERT_TRUE(pump_until([&] { return p->system_threads().live_detached() == 0 && s.size() >= 2; }));
        EXPECT_EQ(s.types(), (std::vector<std::string>{"cacs_dh_ack", "nil"})) << signup;
    }
}

namespace {

// An agent with a running queue's id.
struct QueueAgent : TAVUMsgAgent {
    // Built like the capturing agent, through the key that derived classes may use. The
    // using-declaration below makes the base's queue setter callable from the tests, so a queue id
    // can be set without a queue running.
    QueueAgent(platform::Platform &p, SessionConstants c) : TAVUMsgAgent(Key{}, p, std::move(c), {}) {}
    using TAVUMsgAgent::setActiveQueue;
};

}  // namespace

TEST_F(SessionTest, ResetRunsOffTheMainThreadAndDeliversOnIt) {
    auto q = std::make_shared<QueueAgent>(*p, constants());
    q->setActiveQueue(stub.url("/mmq"), "Q1");
    svc->set_reset_code(kUser, "code-42");
    int ticks = 0;
    platform::TimerId timer = p->main_loop().add_timer(10, [&](platform::TimerId) { ++ticks; });
    Replies r(&p->manual_loop());
    // Returns before any reply. Running lookup, exchange and request on the main thread would stop
    // timers and screens for that time, which the tick counter checks.
    EXPECT_EQ(q->cacs_reset_passwd_req(kUser, "code-42", "renewed", 0, r.handler()), 0);
    EXPECT_EQ(r.size(), 0u) << "the call does not wait for the service";
    // The main loop goes on (its timers tick) until the reply is there; at most 20 s of real time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Each turn moves the loop's clock by 10 ms, one period of the timer, and then sleeps 1 ms of
    // real time so that the worker gets on. The deadline uses the real clock because the loop's
    // clock runs only as fast as this code moves it.
    while (r.size() == 0 && std::chrono::steady_clock::now() < deadline) {
        p->manual_loop().advance(10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The timer's handler writes to a local counter, so it is cancelled before the loop runs on.
    p->main_loop().cancel_timer(timer);
    ASSERT_TRUE(pump_until([&] { return p->system_threads().live_detached() == 0; }));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r.all_on_main);
    EXPECT_GT(ticks, 0) << "timers kept firing meanwhile";
    EXPECT_EQ(at(r.got[0], "result"), "");
    EXPECT_EQ(types_sent(), (std::vector<std::string>{"ctavugw_get_req", "cacs_dh_req", "cacs_passwd_req"}));
    EXPECT_EQ(stub.requests("cacs_dh_req").at(0).route("qid"), Text("Q1"));
    Request reset = stub.requests("cacs_passwd_req").at(0);
    EXPECT_FALSE(reset.route("qid")) << "the reset goes without queue id";
    EXPECT_EQ(reset.get("user"), Text(kUser));
    EXPECT_EQ(svc->account(kUser)->digest, cloud_stub::password_digest("renewed"));
    EXPECT_EQ(svc->account(kUser)->reset_code, "") << "a code serves once";

    // A failed exchange: nil, on the main thread.
    ASSERT_TRUE(pump_until([&] { return p->system_threads().live_detached() == 0; }));
    svc->fail_next("cacs_dh_req", 1, "e");
    Replies f(&p->manual_loop());
    // The exchange is refused this time, so the handler gets only nil and no exchange reply before
    // it, unlike sign-up and recovery. The final count still shows just the first reset.
    q->cacs_reset_passwd_req(kUser, "renewed", "x", 0, f.handler());
    ASSERT_TRUE(pump_until([&] { return f.size() == 1 && p->system_threads().live_detached() == 0; }));
    EXPECT_EQ(f.got[0], nullptr);
    EXPECT_TRUE(f.all_on_main);
    EXPECT_EQ(sent("cacs_passwd_req"), 1u);
}

TEST_F(SessionTest, PasswordChangeInTheSessionSendsAnEmptyNewPasswordAsEmptyText) {
    sign_in();
    // Sends one change and returns the result text, "" meaning that the service accepted it. The
    // password stored by one call is the old password of the next, so the order of the calls below
    // matters.
    auto change = [&](const Text &old_pw, const Text &new_pw, int guest) {
        Replies r(&p->manual_loop());
        agent->cacs_passwd_req(old_pw, new_pw, guest, r.handler());
        return at(wait_one(r), "result");
    };
    EXPECT_EQ(change(kPassword, "second", 0), "");
    EXPECT_EQ(svc->account(kUser)->digest, cloud_stub::password_digest("second"));
    // A wrong old password is refused and must not change the account's password.
    EXPECT_EQ(change("wrong", "third", 0), "accounts.pass.invalid");
    // Guest 1 addresses the guest password, which does not exist yet, so the old one is empty.
    EXPECT_EQ(change("", "guest-pw", 1), "");
    EXPECT_EQ(svc->account(kUser)->guest_digest, cloud_stub::password_digest("guest-pw"));
    // An empty new password must arrive as an empty text and not as the proof of an empty
    // password. The service takes the empty text as the removal of the guest password; a proof
    // would set one instead.
    EXPECT_EQ(change("guest-pw", "", 1), "");
    EXPECT_EQ(stub.requests("cacs_passwd_req").back().get("new_pass"), Text(""));
    EXPECT_FALSE(svc->account(kUser)->guest_digest) << "no guest password any more";
}

// ---- one sign-in at a time --------------------------------------------------------------------

using SessionConcurrency = SessionTest;

TEST_F(SessionConcurrency, TenRefusedRequestsSignInOnceAndAScreenSignInWaitsForIt) {
    sign_in();
    ASSERT_EQ(svc->invalidate_session(agent->sid()), 1u);
    // The silent sign-in's answer is held back a while, so that the screen's sign-in comes while
    // it runs.
    constexpr int64_t kHeld = 300;
    stub.set_delay("cacs_login_req", kHeld);
    stub.clear_requests();

    Replies r(&p->manual_loop());
    for (int i = 0; i < 10; ++i) ASSERT_EQ(agent->ccm_reboot(kCam, r.handler()), 0);
    // Once the service has received the silent sign-in its answer is held for 300 ms, so the
    // screen's sign-in started next is sure to find one running.
    ASSERT_TRUE(pump_until([&] { return sent("cacs_login_req") == 1; }));
    Replies screen(&p->manual_loop());
    ASSERT_EQ(
        agent->tavuLogin(std::nullopt, kUser, TAVUMsgAgent::passwordDigest(kPassword), screen.handler()), 0);
    ASSERT_TRUE(pump_until(
        [&] { return r.size() == 10 && screen.size() == 3 && p->system_threads().live_detached() == 0; }));

    for (auto &m : r.got) EXPECT_EQ(at(m, "ret.code"), "");
    EXPECT_EQ(sent("ccm_reboot"), 20u) << "ten refused, ten sent again";
    // One notification for the silent sign-in; the screen's own sign-in adds none.
    EXPECT_EQ(againmmq.load(), 1);
    auto logins = stub.requests("cacs_login_req");
    ASSERT_EQ(logins.size(), 2u) << "the silent one and the screen's";
    // Each verdict is either an acceptance or the expected session error. Another refusal, such as
    // a node id used twice, would mean that the concurrent requests did not each take a sequence
    // number of their own.
    for (auto &v : svc->verdicts("ccm_reboot")) {
        if (v.result.empty()) continue;
        EXPECT_EQ(v.result, "accounts.sid.invalid");
    }
    // The screen's sequence started only once the silent sign-in had its answer.
    auto lookups = stub.requests("ctavugw_get_req");
    ASSERT_EQ(lookups.size(), 2u);
    // The second lookup opens the screen's sequence. It may not reach the service before the 300
    // ms hold on the first sign-in's answer is over, which is measured with the server's own
    // receiving times.
    EXPECT_GE(lookups[1].received_ms, logins[0].received_ms + kHeld);
    EXPECT_EQ(screen.types(),
              (std::vector<std::string>{"ccm_info_get_ack", "cacs_dh_ack", "cacs_login_ack"}));
    EXPECT_EQ(agent->sid(), svc->session_of(kUser));
}

// A screen's sign-in that begins just as a request has waited for the running ones cannot clear the
// session under it: the request goes to the session's server and is answered, and the sign-in runs
// after it. (Were the wait and the read of the server two steps, the sign-in would clear the server
// in between and the request would go nowhere.)
TEST_F(SessionConcurrency, ASignInBeginningAsARequestLeavesItsWaitLeavesItTheServer) {
    Replies screen(&p->manual_loop());
    std::atomic<bool> begun{false};
    std::atomic<bool> cleared{false};
    SessionOptions options;
    options.sign_ins_settled = [&] {
        // The hook runs for each session request, but only its first run starts the sign-in.
        // exchange() returns the earlier value, so later runs leave at once.
        if (begun.exchange(true)) return;
        // On the request's worker: the screen's sign-in starts, and the request goes on once the
        // sign-in has cleared the session's server, or after 300 ms when it could not begin.
        ASSERT_EQ(
            agent->tavuLogin(std::nullopt, kUser, TAVUMsgAgent::passwordDigest(kPassword), screen.handler()),
            0);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        // When the session is protected, this loop runs for its full 300 ms, as the sign-in cannot
        // begin while the request is past its wait. It ends sooner only if the server was cleared,
        // which the test then reports as a failure.
        while (std::chrono::steady_clock::now() < until && !cleared) {
            cleared = agent->ccmSrv().value_or("").empty();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    agent = TAVUMsgAgent::create(*p, constants(), options);
    // The new agent needs a session first. A sign-in is no session request, so the hook stays
    // quiet until the reboot request below.
    sign_in();
    const int64_t first = agent->sid();
    ASSERT_NE(first, 0);
    stub.clear_requests();

    Replies r(&p->manual_loop());
    ASSERT_EQ(agent->ccm_reboot(kCam, r.handler()), 0);
    ASSERT_TRUE(pump_until(
        [&] { return r.size() == 1 && screen.size() == 3 && p->system_threads().live_detached() == 0; }));
    EXPECT_TRUE(begun);
    EXPECT_FALSE(cleared) << "a sign-in cleared the session between the request's wait and its send";
    // Having a reply tree shows that a server answered; a request without a server to go to would
    // come back without one.
    ASSERT_TRUE(r.got[0] && r.got[0]->json()) << "the request went to no server";
    EXPECT_EQ(at(r.got[0], "ret.code"), "");
    // The request and the sign-in's lookup leave on two threads at about the same time: which
    // reaches the service first is theirs to decide. The sign-in's own steps keep their order.
    std::vector<std::string> sign_in_steps = types_sent();
    const auto request = std::find(sign_in_steps.begin(), sign_in_steps.end(), "ccm_reboot");
    ASSERT_NE(request, sign_in_steps.end()) << "the request was not sent";
    // The request is taken out wherever it stands, so what remains must be the four steps of the
    // sign-in in their fixed order. A second copy of the request would be left in the list and
    // fail the comparison.
    sign_in_steps.erase(request);
    EXPECT_EQ(sign_in_steps, (std::vector<std::string>{"ctavugw_get_req", "CcmGetDeviceRequest",
                                                       "cacs_dh_req", "cacs_login_req"}))
        << "the request once, and the whole sign-in";
    EXPECT_EQ(screen.types(),
              (std::vector<std::string>{"ccm_info_get_ack", "cacs_dh_ack", "cacs_login_ack"}));
    EXPECT_NE(agent->sid(), first);
    EXPECT_EQ(agent->sid(), svc->session_of(kUser));
}

// ---- older servers --------------------------------------------------------------------------------

namespace {

// A server without spv: requests go out under the older names, with the bundle's schemas.
struct OldServerTest : SessionTest {
    // Adds the application's bundle, from which the schemas for older servers are read, to the
    // base configuration. The path comes from MLIB_SOURCE_DIR; without it, it is taken relative to
    // the working directory, two levels up.
    platform::TestConfig config() override {
        platform::TestConfig c = SessionTest::config();
        const char *top = std::getenv("MLIB_SOURCE_DIR");
        c.bundle = std::string(top ? top : "../..") + "/app/bundle";
        return c;
    }
    // The base has to run first because it creates the service. The agent has not signed in at
    // that point, so it learns of the missing spv from the device query of the first sign-in.
    void SetUp() override {
        SessionTest::SetUp();
        cloud_stub::DeviceFacts old;
        old.spv.reset();
        svc->set_device(old);
    }
};

}  // namespace

TEST_F(OldServerTest, RequestThatDoesNotTranslateIsNotSent) {
    sign_in();
    ASSERT_FALSE(agent->srvSpv());
    stub.clear_requests();
    Replies r(&p->manual_loop());
    // The string inside this text is never closed, so the data cannot be parsed for translation.
    // The caller gets a reply object without a tree, and nothing reaches the server.
    agent->ccm_net_set(kCam, "wifi:{ssid:\"cut", r.handler());
    MJsonMsgPtr m = wait_one(r);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->json(), nullptr);
    ASSERT_TRUE(pump_until([&] { return p->system_threads().live_detached() == 0; }));
    EXPECT_EQ(stub.request_count(), 0u);

    // The URL of a picture request is built under the older name too.
    Text url = agent->tavuBuildURL("ccm_pic_get", "{sess:{nid:\"n\",sn:\"s\"},token:\"p2_x\"}");
    // The older name replaces the type in the path as well: "ccm_pic_get" becomes
    // "CcmGetImageRequest" under the session's server. Building the URL sends nothing.
    ASSERT_TRUE(url);
    EXPECT_EQ(url->rfind(stub.url("/ccm/CcmGetImageRequest.js?"), 0), 0u) << *url;
}

TEST_F(OldServerTest, ResendIsRebuiltFromTheOriginalDataAndTranslatedAgain) {
    sign_in();
    int calls = 0;
    // Registered under the translated name, the only one an older server knows. The first answer
    // carries the session error in "ret" while its "Result" code is empty, so the check has to
    // look at both places.
    stub.on("SystemRebootRequest", [&](const Request &req) {
        ++calls;
        return cloud_stub::ack(
            req, calls == 1 ? "{Result:{Code:\"\"},ret:{code:\"InvalidSession\"}}" : "{Result:{Code:\"\"}}");
    });
    Replies r(&p->manual_loop());
    agent->ccm_reboot(kCam, r.handler());
    wait_one(r);
    ASSERT_TRUE(pump_until([&] { return p->system_threads().live_detached() == 0; }));
    auto reqs = stub.requests("SystemRebootRequest");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(sent("cacs_login_req"), 2u);
    // Both requests are in the translated form with the right serial number. Translating an
    // already translated text, or reusing the first one, would lose the block or carry the old
    // node id along.
    for (auto &req : reqs) {
        EXPECT_EQ(req.get("Session_SerialNumber"), Text(kCam));
        EXPECT_FALSE(req.get("sess_nid"));
    }
    // The second carries a node id of the new session.
    cloud_stub::NidToken t;
    ASSERT_EQ(cloud_stub::nid_decode(reqs[1].get("Session_Nid").value_or(""), &t), cloud_stub::nid_ok);
    EXPECT_EQ(t.link_id, uint64_t(agent->sid()));
    EXPECT_TRUE(cloud_stub::nid_seal_matches(t, *agent->shareKey()));
    EXPECT_NE(reqs[0].get("Session_Nid"), reqs[1].get("Session_Nid"));
}

TEST_F(SessionTest, CamerasOfOtherAccountsAreRefused) {
    svc->add_account("bob@example.com", "bobpw");
    cloud_stub::Camera bobs;
    bobs.sn = "1bobcam";
    bobs.owner = "bob@example.com";
    svc->add_camera(bobs);
    sign_in();
    struct {
        // Three outcomes for the same request: another account's camera is denied, an unknown one
        // gets an error of its own, and the account's own camera is accepted. The error for the
        // unknown camera is no session error and so must reach the handler as it is.
        const char *sn;
        const char *code;
    } cases[] = {{"1bobcam", "permission.denied"}, {"1nosuchcam", "accounts.user.invalid"}, {kCam, ""}};
    for (auto &c : cases) {
        Replies r(&p->manual_loop());
        agent->ccm_nick_set("mine now", c.sn, r.handler());
        MJsonMsgPtr m = wait_one(r);
        EXPECT_EQ(at(m, "ret.code"), c.code) << c.sn;
    }
    EXPECT_EQ(svc->camera("1bobcam")->nick, "camera");
    Replies add(&p->manual_loop());
    // An owned camera cannot be taken over by adding it; the owner on the service must be the same
    // as before.
    agent->ccm_dev_add("1bobcam", "admin", add.handler());
    EXPECT_EQ(at(wait_one(add), "ret.code"), "permission.denied");
    EXPECT_EQ(svc->camera("1bobcam")->owner, "bob@example.com");
    Replies wrong(&p->manual_loop());
    cloud_stub::Camera free_cam;
    free_cam.sn = "1free";
    svc->add_camera(free_cam);
    // Without an owner the camera could be claimed, so here the password decides. A wrong one
    // leaves the camera without owner.
    agent->ccm_dev_add("1free", "not-admin", wrong.handler());
    EXPECT_EQ(at(wait_one(wrong), "ret.code"), "accounts.pass.invalid");
    EXPECT_EQ(svc->camera("1free")->owner, "");
}

TEST_F(SessionTest, SignInCarriesTheQueueIdWhereTheFamilyWantsIt) {
    auto q = std::make_shared<QueueAgent>(*p, constants());
    q->setActiveQueue(stub.url("/mmq"), "Q9");
    // Takes the place of the fixture's agent, so that the helper functions and TearDown() work on
    // the agent with the queue.
    agent = q;
    sign_in();
    // One entry per request type, each of which is sent once in a sign-in. The lookup and the
    // sign-in request go without the queue id, the device query and the exchange with it; a
    // sign-in without a queue could not show this difference.
    std::map<std::string, Text> qids;
    for (auto &r : stub.requests()) qids[r.type] = r.route("qid");
    EXPECT_EQ(qids["ctavugw_get_req"], std::nullopt);
    EXPECT_EQ(qids["CcmGetDeviceRequest"], Text("Q9"));
    EXPECT_EQ(qids["cacs_dh_req"], Text("Q9"));
    EXPECT_EQ(qids["cacs_login_req"], std::nullopt);
    // Session requests carry it too.
    Replies r(&p->manual_loop());
    agent->ccm_reboot(kCam, r.handler());
    wait_one(r);
    EXPECT_EQ(stub.requests("ccm_reboot").at(0).route("qid"), Text("Q9"));
}
