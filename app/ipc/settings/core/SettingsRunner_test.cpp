#include "app/ipc/settings/core/SettingsRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "app/ipc/agent_testing.h"
#include "app/ipc/reply_reading.h"
#include "app/ipc/settings/core/SettingsReplies.h"

namespace ipc::testing {
namespace {

struct SettingsRunnerConcurrency : AgentFixture {
    ActiveFlag active = std::make_shared<std::atomic<int64_t>>(1);
    std::unique_ptr<SettingsRunner> runner;

    void SetUp() override {
        AgentFixture::SetUp();
        sign_in();
        runner = std::make_unique<SettingsRunner>(*p, agent->utils(), active);
    }
    void TearDown() override {
        // Every step ends on its own: no thread is left behind.
        EXPECT_TRUE(pump_until([&] { return runner->running() == 0 && idle(); }));
        AgentFixture::TearDown();
    }
};

// A step sends its requests in order on its worker, each with a node id of its own, and its form
// change runs on the main thread while the worker waits.
TEST_F(SettingsRunnerConcurrency, RequestsInOrderAndTheFormChangeOnTheMainThread) {
    std::vector<std::string> seen;
    bool onMain = false, waited = false;
    ASSERT_TRUE(runner->run("ipc.set.test", "1camone", [&](SettingsStep &step) {
        MJsonMsgPtr a = step.send("ccm_alert_dev_get");
        MJsonMsgPtr b = step.send("ccm_alert_dev_set", "conf:{motion_level:\"42\"}");
        MJsonMsgPtr c = step.send("ccm_alert_dev_get");
        bool ran = false;
        step.onMain([&] {
            onMain = p->main_loop().is_main_thread();
            for (auto &m : {a, b, c})
                seen.push_back(
                    replyCodePasses(m.get(), true)
                        ? reply::valueText(reply::child(reply::child(m->data(), "conf"), "motion_level"))
                              .value_or("-")
                        : "failed");
            ran = true;
        });
        waited = ran;  // read on the worker after onMain returned
    }));
    ASSERT_TRUE(pump_until([&] { return runner->running() == 0; }));
    EXPECT_TRUE(onMain);
    EXPECT_TRUE(waited);
    EXPECT_EQ(seen, (std::vector<std::string>{"50", "-", "42"}));
    auto reqs = stub->requests();
    std::vector<std::string> types, nids;
    for (auto &r : reqs)
        if (r.type.rfind("ccm_alert_dev", 0) == 0) {
            types.push_back(r.type);
            nids.push_back(r.get("sess_nid").value_or(""));
            EXPECT_EQ(r.get("sess_sn"), std::optional<std::string>("1camone"));
        }
    EXPECT_EQ(types,
              (std::vector<std::string>{"ccm_alert_dev_get", "ccm_alert_dev_set", "ccm_alert_dev_get"}));
    ASSERT_EQ(nids.size(), 3u);
    EXPECT_NE(nids[0], nids[1]);
    EXPECT_NE(nids[1], nids[2]);
}

// The page goes while a reply is on its way: the step sees the flag at 0, its queued change never
// runs, and the worker ends.
TEST_F(SettingsRunnerConcurrency, ALeftPageGetsNoChange) {
    cloud_stub::HeldRequests held(*stub, "ccm_alert_dev_get");
    std::atomic<int> changes{0};
    std::atomic<bool> sawInactive{false}, gaveUp{false};
    ASSERT_TRUE(runner->run("ipc.set.test", "1camone", [&](SettingsStep &step) {
        step.send("ccm_alert_dev_get");
        sawInactive = !step.active();
        gaveUp = !step.onMainWhileActive([&] { ++changes; });
    }));
    ASSERT_TRUE(held.wait_held(1, 10000));
    active->store(0);  // the user left before the reply
    EXPECT_EQ(held.release(), 1u);
    ASSERT_TRUE(pump_until([&] { return runner->running() == 0; }));
    EXPECT_TRUE(sawInactive);
    EXPECT_TRUE(gaveUp);
    EXPECT_EQ(changes.load(), 0);
}

// A queued change is given up when the flag drops while it waits, even though the main thread
// is not pumping: nobody waits for anybody.
TEST_F(SettingsRunnerConcurrency, AQueuedChangeIsGivenUpWhenTheFlagDrops) {
    std::atomic<bool> queued{false}, result{true};
    std::atomic<int> ran{0};
    ASSERT_TRUE(runner->run("ipc.set.test", "1camone", [&](SettingsStep &step) {
        queued = true;
        result = step.onMainWhileActive([&] { ++ran; });
    }));
    // Not pumping: the worker's task sits in the queue.
    for (int i = 0; i < 2000 && !queued; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(queued);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    active->store(0);
    for (int i = 0; i < 2000 && runner->running() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(runner->running(), 0);
    EXPECT_FALSE(result);
    settle(30);  // the abandoned task is skipped when the loop comes to it
    EXPECT_EQ(ran.load(), 0);
}

// pause() waits on the main loop's clock: a manual clock lets it go only when moved far enough;
// a page that goes ends it at once.
TEST_F(SettingsRunnerConcurrency, PausesRunOnTheLoopsClock) {
    std::atomic<int> stage{0};
    std::atomic<bool> first{false}, second{true};
    const size_t timers = p->manual_loop().timer_count();
    ASSERT_TRUE(runner->run("ipc.set.test", "1camone", [&](SettingsStep &step) {
        stage = 1;
        first = step.pause(1000);
        stage = 2;
        second = step.pause(1000);
        stage = 3;
    }));
    // Once its timer is there, the clock is moved.
    ASSERT_TRUE(pump_until([&] { return stage.load() == 1 && p->manual_loop().timer_count() > timers; }));
    p->manual_loop().advance(999);
    settle(30);
    EXPECT_EQ(stage.load(), 1);
    p->manual_loop().advance(1);
    ASSERT_TRUE(pump_until([&] { return stage.load() == 2; }));
    EXPECT_TRUE(first);
    active->store(0);
    ASSERT_TRUE(pump_until([&] { return stage.load() == 3; }));
    EXPECT_FALSE(second);
}

// Many steps at once: each delivers its own result on the main thread, the page they hold is let
// go there.
TEST_F(SettingsRunnerConcurrency, ManyStepsAtOnce) {
    constexpr int kSteps = 8;
    std::vector<int> done;
    std::atomic<int> offMain{0};
    struct Page {
        platform::MainLoop &loop;
        std::atomic<int> *offMain;
        ~Page() {
            if (!loop.is_main_thread()) ++*offMain;
        }
    };
    for (int i = 0; i < kSteps; ++i) {
        auto page = std::make_shared<Page>(Page{p->main_loop(), &offMain});
        ASSERT_TRUE(runner->run(
            "ipc.set.test", i % 2 ? "1camone" : "1camtwo",
            [&, i, page](SettingsStep &step) {
                MJsonMsgPtr m = step.send("ccm_alert_dev_get");
                const bool ok = replyCodePasses(m.get(), true);
                step.onMain([&] { done.push_back(ok ? i : -1); });
            },
            page));
    }
    ASSERT_TRUE(pump_until([&] { return runner->running() == 0; }));
    settle(30);
    std::sort(done.begin(), done.end());
    EXPECT_EQ(done, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(offMain.load(), 0);
}

TEST_F(SettingsRunnerConcurrency, RequestTextEscapesTheSerialNumber) {
    SettingsStep step(*p, agent->utils(), active, "a\"b\\c");
    const std::string t = step.requestText("x:1");
    EXPECT_NE(t.find("sn:\"a\\\"b\\\\c\"}"), std::string::npos) << t;
    EXPECT_EQ(t.substr(t.size() - 5), ",x:1}");
    EXPECT_EQ(t.rfind("{sess:{nid:\"", 0), 0u);
}

}  // namespace
}  // namespace ipc::testing
