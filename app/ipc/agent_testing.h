// Test support for the agent's tests: a screen that records every callback with the thread it came
// on, and a fixture with the agent signed in at the stand-in service over real HTTP on loopback
// (real workers, the manual clock for the agent's timers). Used by the *_test.cpp sources only.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/ipc/TAVUAgent.h"
#include "mcore/loopback_port.h"
#include "mcore/test_support.h"
#include "tools/cloud_stub/cloud_stub.h"
#include "tools/cloud_stub/service.h"

namespace ipc::testing {

// One callback a screen got.
struct Call {
    Call() = default;
    explicit Call(std::string n, bool o = false, Text t = std::nullopt)
        : name(std::move(n)), ok(o), text(std::move(t)) {}
    std::string name;  // the callback without "TAVU_" ("PlayDone", "refreshImage", ...)
    bool ok = false;
    Text text;
    std::vector<AlarmInfoPtr> list;
    bool bound = false;
    platform::ImagePtr img;
    std::optional<TAVUParams> params;
    std::optional<int64_t> msgId;
    bool onMain = false;
};

// A screen that implements the callbacks it is given (all by default) and notes each call.
struct RecordingScreen : TAVUAgentDelegate {
    static std::set<TAVUCallback> all() {
        std::set<TAVUCallback> s;
        for (int c = int(TAVUCallback::MMQInfo); c <= int(TAVUCallback::refreshImage); ++c)
            s.insert(TAVUCallback(c));
        return s;
    }

    RecordingScreen(platform::MainLoop &l, std::set<TAVUCallback> impl)
        : loop(l), implements(std::move(impl)) {}
    platform::MainLoop &loop;
    std::set<TAVUCallback> implements;
    std::vector<Call> calls;
    std::vector<AlarmInfoPtr> infos;
    int deviceLists = 0;
    // Run after each call is noted (the screen's own reaction: it may call the agent).
    std::function<void(const Call &)> react;
    // What the screen reads of the agent when a recording callback comes.
    std::function<void()> onRecordDone;

    bool respondsTo(TAVUCallback c) const override { return implements.count(c) > 0; }

    void note(Call c) {
        c.onMain = loop.is_main_thread();
        calls.push_back(c);
        if (react) react(calls.back());
    }
    size_t count(const std::string &name) const {
        size_t n = 0;
        for (auto &c : calls) n += c.name == name;
        return n;
    }
    // The last call of that name (a default Call when none).
    Call last(const std::string &name) const {
        for (auto it = calls.rbegin(); it != calls.rend(); ++it)
            if (it->name == name) return *it;
        return Call{};
    }
    bool allOnMain() const {
        for (auto &c : calls)
            if (!c.onMain) return false;
        return true;
    }

    void TAVU_MMQInfo(const AlarmInfoPtr &info) override {
        infos.push_back(info);
        note(Call("MMQInfo"));
    }
    void TAVU_DeviceList(MDeviceList &) override {
        ++deviceLists;
        note(Call("DeviceList"));
    }
    void TAVU_LoginDone(bool ok, const Text &t) override { note(Call("LoginDone", ok, t)); }
    void TAVU_PlayDone(bool ok, const Text &t) override { note(Call("PlayDone", ok, t)); }
    void TAVU_DelDeviceDone(bool ok) override { note(Call("DelDeviceDone", ok)); }
    void TAVU_AddDeviceDone(bool ok, const Text &t) override { note(Call("AddDeviceDone", ok, t)); }
    void TAVU_ChangePasswordDone(bool ok, const Text &t) override { note(Call("ChangePasswordDone", ok, t)); }
    void TAVU_RegisterDone(bool ok, const Text &t) override { note(Call("RegisterDone", ok, t)); }
    void TAVU_RecoveryPasswordDone(bool ok, const Text &t) override {
        note(Call("RecoveryPasswordDone", ok, t));
    }
    void TAVU_SnapshotDone(const platform::ImagePtr &img) override {
        Call c("SnapshotDone");
        c.img = img;
        c.ok = img != nullptr;
        note(c);
    }
    void TAVU_RecordDone(bool ok, const Text &t) override {
        if (onRecordDone) onRecordDone();
        note(Call("RecordDone", ok, t));
    }
    void TAVU_GetRecordListDone(bool ok, const std::vector<AlarmInfoPtr> &list, bool bound) override {
        Call c("GetRecordListDone", ok);
        c.list = list;
        c.bound = bound;
        note(c);
    }
    void TAVU_ReplayDone(bool ok, const Text &t) override { note(Call("ReplayDone", ok, t)); }
    void TAVU_GetInfoListDone(bool ok, const std::vector<AlarmInfoPtr> &list, bool bound) override {
        Call c("GetInfoListDone", ok);
        c.list = list;
        c.bound = bound;
        note(c);
    }
    void TAVU_GetVideoSourceDone(bool ok, const std::optional<TAVUParams> &params) override {
        Call c("GetVideoSourceDone", ok);
        c.params = params;
        note(c);
    }
    void TAVU_SetVideoSourceDone(bool ok, const Text &t) override { note(Call("SetVideoSourceDone", ok, t)); }
    void refreshSrceen(const std::string &sn) override { note(Call("refreshSrceen", true, sn)); }
    void refreshImage(const TAVURecordImage &r) override {
        Call c("refreshImage", r.img != nullptr);
        c.img = r.img;
        c.msgId = r.msgId;
        note(c);
    }
};
using ScreenPtr = std::shared_ptr<RecordingScreen>;

inline const char *const kUser = "alice@example.com";
inline const char *const kPassword = "secret1";

// A small JPEG of one colour, made by our encoder.
inline std::string jpeg_of(uint8_t r, uint8_t g, uint8_t b, int64_t w = 8, int64_t h = 6) {
    platform::Image img;
    img.width = w;
    img.height = h;
    img.rgba.resize(size_t(w * h * 4));
    for (size_t i = 0; i < img.rgba.size(); i += 4) {
        img.rgba[i] = r;
        img.rgba[i + 1] = g;
        img.rgba[i + 2] = b;
        img.rgba[i + 3] = 255;
    }
    return platform::encode_jpeg(img, 0.9).value_or("");
}

// The reply of a text, as the transport makes it.
inline MJsonMsgPtr reply(const std::string &text) {
    return std::make_shared<MJsonMsg>(json_decode(text.size(), text.data()));
}

// The agent at the stand-in service. Cameras "1camone" and "1camtwo" belong to the account.
struct AgentFixture : ::testing::Test {
    std::unique_ptr<platform::TestPlatform> p;
    std::unique_ptr<cloud_stub::Server> stub;
    std::unique_ptr<cloud_stub::Service> svc;
    std::shared_ptr<TAVUAgent> agent;
    test_support::held_loopback_port refused;
    std::string dead;  // a URL whose connections are refused
    uint16_t port = 0;
    std::string version = "13.05.01.00.00";

    virtual platform::TestConfig config() {
        platform::TestConfig c;
        c.bundle = test_support::source_dir() + "/app/bundle";
        return c;
    }

    void SetUp() override {
        p = platform::TestPlatform::create(config());
        start_service(0);
        dead = "http://127.0.0.1:" + std::to_string(refused.port()) + "/ccm";
        p->defaults().set_string("token", "tok123");
    }

    void TearDown() override {
        agent.reset();
        EXPECT_TRUE(pump_until([&] { return p->system_threads().live_detached() == 0; }));
        svc.reset();
        if (stub) stub->stop();
    }

    // The stand-in on `at` (0: any free port) with the account and its cameras.
    virtual void start_service(uint16_t at) {
        cloud_stub::Options o;
        o.port = at;
        stub = std::make_unique<cloud_stub::Server>(o);
        ASSERT_EQ(stub->start(), 0);
        port = stub->port();
        cloud_stub::ServiceOptions so;
        platform::ManualClock *clock = &p->manual_clock();
        so.clock = [clock] { return clock->monotonic_ms(); };
        svc = std::make_unique<cloud_stub::Service>(*stub, so);
        ASSERT_TRUE(svc->ready());
        svc->add_account(kUser, kPassword);
        for (const char *sn : {"1camone", "1camtwo"}) {
            cloud_stub::Camera cam;
            cam.sn = sn;
            cam.owner = kUser;
            cam.stat = "offline";  // no list thumbnails unless a test wants them
            cam.nick = std::string("nick-") + sn;
            svc->add_camera(cam);
        }
        cloud_stub::DeviceFacts f;
        f.version = version;
        svc->set_device(f);
    }
    void stop_service() {
        svc.reset();
        stub->stop();
    }

    SessionOptions options() {
        SessionOptions o;
        o.mmq.backoff_step_ms = 20;
        o.mmq.backoff_steps = 5;
        return o;
    }

    void make_agent() {
        SessionConstants c;
        c.prime = svc->prime();
        c.generator = svc->root();
        c.gateway_value = svc->gateway_public_value();
        c.list_a = {stub->url("/gw")};
        c.list_b = {dead};
        c.probes = {dead};
        c.fallback = stub->url("/fallback");
        c.signup_account = "signup@example.com";
        agent = TAVUAgent::create(*p, c, options());
    }

    ScreenPtr screen(std::set<TAVUCallback> impl = RecordingScreen::all()) {
        return std::make_shared<RecordingScreen>(p->main_loop(), std::move(impl));
    }

    bool pump_until(const std::function<bool()> &done, int64_t ms = 20000) {
        return p->manual_loop().run_until(done, ms);
    }
    // Pumps for a while (real time): lets late replies arrive when a test wants to see none came.
    void settle(int64_t ms = 150) {
        pump_until([] { return false; }, ms);
    }
    bool idle() { return p->system_threads().live_detached() == 0; }

    // Signs in through the agent with a screen that then has left regTasks.
    void sign_in(const ScreenPtr &s = nullptr) {
        if (!agent) make_agent();
        ScreenPtr who = s ? s : screen({TAVUCallback::LoginDone});
        const size_t before = who->count("LoginDone");
        agent->TAVU_Login(std::nullopt, kUser, TAVUMsgAgent::passwordDigest(kPassword), who);
        ASSERT_TRUE(pump_until([&] { return who->count("LoginDone") > before && idle(); }));
        ASSERT_TRUE(who->last("LoginDone").ok) << who->last("LoginDone").text.value_or("(none)");
        ASSERT_NE(agent->utils()->sid(), 0);
    }

    size_t sent(const std::string &type) const { return stub->requests(type).size(); }
    std::string qid() const { return agent->utils()->activeQid().value_or(""); }
    // Waits for the screen's n-th call of that name.
    bool wait_call(const ScreenPtr &s, const std::string &name, size_t n = 1, int64_t ms = 20000) {
        return pump_until([&] { return s->count(name) >= n; }, ms);
    }
};

}  // namespace ipc::testing
