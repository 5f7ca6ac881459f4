// The steps of the audio page and of the date and time page on the step runner, against the
// stand-in: the order of their requests, what reaches the main thread and when, the liveness flag
// read from the workers (also under ThreadSanitizer), and that every worker ends.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "app/ipc/agent_testing.h"
#include "app/ipc/settings/core/OthersSettings.h"
#include "app/ipc/settings/core/TimeSettings.h"

namespace ipc::testing {
namespace {

// Common ground for both pages' step tests: a signed-in agent, a runner and a page flag that
// starts at 1. The hooks append to events on the main thread and the tests read it once the step
// has ended or its waiting call has returned, so it needs no lock.
struct StepsFixture : AgentFixture {
    ActiveFlag active = std::make_shared<std::atomic<int64_t>>(1);
    std::unique_ptr<SettingsRunner> runner;
    // What reached the main thread, in order ("!" marks a hook that ran off the main thread).
    std::vector<std::string> events;

    void SetUp() override {
        AgentFixture::SetUp();
        sign_in();
        runner = std::make_unique<SettingsRunner>(*p, agent->utils(), active);
        // Drops the requests of the sign-in, so that a test sees just those of its own steps.
        stub->clear_requests();
    }
    void TearDown() override {
        // The hooks refer to this fixture, so it must not go away while a worker can still call
        // them.
        EXPECT_TRUE(pump_until([&] { return runner->running() == 0 && idle(); }));
        AgentFixture::TearDown();
    }
    // A hook on the wrong thread does not fail here; its "!" makes the later comparison of the
    // event list fail.
    void note(const std::string &e) { events.push_back(p->main_loop().is_main_thread() ? e : "!" + e); }
    std::vector<std::string> types(const std::string &prefix) const {
        std::vector<std::string> t;
        for (auto &r : stub->requests())
            if (r.type.rfind(prefix, 0) == 0) t.push_back(r.type);
        return t;
    }
    // Pumps instead of blocking, because a worker inside onMain waits for this very thread. A task
    // that was queued without waiting can still be due when the count reaches 0.
    bool finished() {
        return pump_until([&] { return runner->running() == 0; });
    }
};

// Hooks and values for the audio page's steps. Each hook leaves a word in events, so a test can
// compare what the page was told, and in which order, with one list.
struct OthersStepsConcurrency : StepsFixture {
    OthersReading loaded;
    OthersLoadHooks load() {
        return {[this] { note("failed"); },
                [this](const OthersReading &r) {
                    loaded = r;
                    note("loaded");
                }};
    }
    // "hide" stands for the indicator and the second word for the verdict, so a denied set shows
    // up as "hide" with no verdict after it.
    OthersSetHooks set() {
        return {[this] { note("hide"); }, [this](bool ok) { note(ok ? "passed" : "failed"); }};
    }
    // The level 63.8 has a fraction on purpose: the camera is expected to end up with "63".
    OthersSetMembers members() {
        return {micSetMembers(63.8), speakerSetMembers(12), miscSetMembers(true, false)};
    }
};

TEST_F(OthersStepsConcurrency, LoadReadsTheThreeResourcesInOrder) {
    std::atomic<bool> waited{false};
    ASSERT_TRUE(runner->run("ipc.set.others", "1camone", [&](SettingsStep &s) {
        othersLoadStep(s, load());
        // Read on the worker: a load that merely queued its hook could get here with the list
        // still empty.
        waited = !events.empty();  // onMain returned after the hook ran
    }));
    ASSERT_TRUE(finished());
    EXPECT_TRUE(waited);
    EXPECT_EQ(events, std::vector<std::string>{"loaded"});
    EXPECT_EQ(types("ccm_"), (std::vector<std::string>{"ccm_mic_get", "ccm_speaker_get", "ccm_misc_get"}));
    EXPECT_EQ(stub->requests("ccm_speaker_get").front().get("token"), std::optional<std::string>("ao0"));
    EXPECT_EQ(loaded.speaker, 75);
    EXPECT_EQ(loaded.mic, 40);
    EXPECT_FALSE(loaded.flip);
    EXPECT_EQ(loaded.hzIndex, 1);
}

// The flag is read once before the requests: a page left while they run is still filled; a page
// that is gone before the step starts sends nothing. One failed get fails the load.
TEST_F(OthersStepsConcurrency, TheFlagIsReadOnceBeforeTheRequests) {
    // The slow third reply leaves time to clear the flag while the step is still busy with its
    // requests.
    stub->set_delay("ccm_misc_get", 200);
    ASSERT_TRUE(
        runner->run("ipc.set.others", "1camone", [&](SettingsStep &s) { othersLoadStep(s, load()); }));
    // Once the first request is seen, the step is past its look at the flag, so clearing it now no
    // longer stops the load.
    ASSERT_TRUE(pump_until([&] { return !stub->requests("ccm_mic_get").empty(); }));
    active->store(0);
    ASSERT_TRUE(finished());
    EXPECT_EQ(events, std::vector<std::string>{"loaded"});

    // The flag is still 0 from the first round, so this step finds the page gone at its start.
    events.clear();
    stub->clear_requests();
    ASSERT_TRUE(
        runner->run("ipc.set.others", "1camone", [&](SettingsStep &s) { othersLoadStep(s, load()); }));
    ASSERT_TRUE(finished());
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(types("ccm_").empty());

    active->store(1);
    // Just the second of the three gets fails, which shows that the step judges the replies
    // together and not at the first bad one.
    svc->fail_next("ccm_speaker_get", 1, "ccm.busy");
    ASSERT_TRUE(
        runner->run("ipc.set.others", "1camone", [&](SettingsStep &s) { othersLoadStep(s, load()); }));
    ASSERT_TRUE(finished());
    EXPECT_EQ(events, std::vector<std::string>{"failed"});
    EXPECT_EQ(types("ccm_misc"), std::vector<std::string>{"ccm_misc_get"}) << "the third get is still sent";
}

// Three sets whatever the earlier ones answer; a reply without "data" is a failure; a denied
// microphone set only hides the indicator; a page left meanwhile hears nothing.
TEST_F(OthersStepsConcurrency, SetsGoOutInOrderAndEveryReplyMustPass) {
    // One complete round with fresh lists. A failed ASSERT in here leaves the lambda and not the
    // whole test.
    auto run = [&] {
        events.clear();
        stub->clear_requests();
        ASSERT_TRUE(runner->run("ipc.set.others", "1camone",
                                [&](SettingsStep &s) { othersSetStep(s, members(), set()); }));
        ASSERT_TRUE(finished());
    };
    run();
    EXPECT_EQ(types("ccm_"), (std::vector<std::string>{"ccm_mic_set", "ccm_speaker_set", "ccm_misc_set"}));
    EXPECT_EQ(events, (std::vector<std::string>{"hide", "passed"}));
    EXPECT_EQ(svc->camera("1camone")->setting("mic", "ai0.level"), "63");
    EXPECT_EQ(svc->camera("1camone")->setting("speaker", "level"), "12");
    EXPECT_EQ(svc->camera("1camone")->setting("misc", "power_freq"), "0");

    // Status 200 alone is not enough: this acknowledgement has a type but no data, and the verdict
    // turns to failed although the other two sets pass.
    stub->set_reply("ccm_speaker_set", cloud_stub::Reply{200, "{type:\"ccm_speaker_set_ack\"}"});
    run();
    EXPECT_EQ(events, (std::vector<std::string>{"hide", "failed"}));
    EXPECT_EQ(types("ccm_misc"), std::vector<std::string>{"ccm_misc_set"});
    // The scripted reply is taken off again so that the next rounds fail for their own reasons.
    stub->clear_controls("ccm_speaker_set");

    // The failure comes first and two good replies follow, so a later success must not cover an
    // earlier error.
    svc->fail_next("ccm_mic_set", 1, "ccm.busy");
    run();
    EXPECT_EQ(events, (std::vector<std::string>{"hide", "failed"}));
    EXPECT_EQ(types("ccm_").size(), 3u);

    svc->deny("ccm_mic_set");
    // All three sets still go out after the denial; what changes is that no verdict is given.
    run();
    EXPECT_EQ(events, std::vector<std::string>{"hide"});
    EXPECT_EQ(types("ccm_").size(), 3u);
    svc->deny("ccm_mic_set", false);

    stub->set_delay("ccm_misc_set", 200);
    events.clear();
    // Written out instead of using run(), because the flag has to drop between the third request
    // and its reply.
    ASSERT_TRUE(runner->run("ipc.set.others", "1camone",
                            [&](SettingsStep &s) { othersSetStep(s, members(), set()); }));
    ASSERT_TRUE(pump_until([&] { return !stub->requests("ccm_misc_set").empty(); }));
    active->store(0);
    ASSERT_TRUE(finished());
    // Keeps the loop going a little longer, so that a hook queued late would show up in events.
    settle(50);
    // Even "hide" is absent although the first two sets had been answered, so that hook does not
    // run before the last reply is in.
    EXPECT_TRUE(events.empty());
}

// Hooks and values for the date and time page. The reload hook counts in an atomic instead of
// writing to events, so it can run on either thread and the event lists hold just the page's
// messages.
struct TimeStepsConcurrency : StepsFixture {
    TimeReading loaded;
    std::atomic<int> reloads{0};
    TimeLoadHooks load() {
        return {[this] { note("failed"); },
                [this](const TimeReading &r) {
                    loaded = r;
                    note("loaded");
                }};
    }
    // The reload here starts no load, so the requests seen after an apply are those of the two
    // sets.
    TimeApplyHooks apply() {
        return {[this] { note("hide"); }, [this] { note("success"); }, [this] { note("failed"); },
                [this] { ++reloads; }};
    }
    // The fields are copied into the step, and the worker builds both member texts from its own
    // copy. The extra settle lets hooks that were queued without waiting arrive before the caller
    // looks.
    void runApply(const TimeSetFields &f) {
        events.clear();
        stub->clear_requests();
        ASSERT_TRUE(runner->run("ipc.set.time", "1camone", [this, f](SettingsStep &s) {
            timeApplyStep(s, dateSetMembers(f), ntpSetMembers(f), apply());
        }));
        ASSERT_TRUE(finished());
        settle(30);
    }
};

TEST_F(TimeStepsConcurrency, LoadThenApplyRoundTripsTheCamerasClock) {
    TimeSetFields f;
    f.zone = "UTC+05:45";
    f.year = 2024, f.mon = 3, f.day = 7, f.hour = 9, f.min = 5, f.sec = 0;
    f.hasDate = f.hasTime = true;
    f.server = "10.0.0.1";
    runApply(f);
    EXPECT_EQ(types("ccm_"), (std::vector<std::string>{"ccm_date_set", "ccm_ntp_set"}));
    // A passed apply reports "success" without "hide", unlike the audio page's set step, which
    // notes both.
    EXPECT_EQ(events, std::vector<std::string>{"success"});
    EXPECT_EQ(reloads.load(), 1);
    const cloud_stub::Request date = stub->requests("ccm_date_set").front();
    // The hour goes out padded to two digits ("09") while the month does not ("3").
    EXPECT_EQ(date.get("utc_date_time_hour"), std::optional<std::string>("09"));
    EXPECT_EQ(date.get("utc_date_date_mon"), std::optional<std::string>("3"));
    EXPECT_EQ(date.get("type"), std::optional<std::string>("manually"));

    // The camera was set to 09:05:00, so 61 s later it must read 09:06:01.
    p->manual_clock().advance(61000);  // the stand-in's clock is the manual one
    ASSERT_TRUE(runner->run("ipc.set.time", "1camone", [&](SettingsStep &s) { timeLoadStep(s, load()); }));
    ASSERT_TRUE(finished());
    // Neither list was cleared after the apply, so both still begin with its entries; the load
    // then asks for the ntp settings before the date.
    EXPECT_EQ(events, (std::vector<std::string>{"success", "loaded"}));
    EXPECT_EQ(types("ccm_"),
              (std::vector<std::string>{"ccm_date_set", "ccm_ntp_set", "ccm_ntp_get", "ccm_date_get"}));
    // The reading holds its numbers as text without leading zeros: "9", "6", "1".
    EXPECT_EQ(
        (std::vector<std::string>{loaded.hour, loaded.min, loaded.sec, loaded.year, loaded.mon, loaded.day}),
        (std::vector<std::string>{"9", "6", "1", "2024", "3", "7"}));
    EXPECT_EQ(loaded.sn, "1camone");
    EXPECT_EQ(loaded.autoSync, "0");
    EXPECT_EQ(loaded.server, "10.0.0.1");
    EXPECT_EQ(loaded.zone, "UTC+05:45");
}

// The second set goes whatever the first answered; a denied date set only hides the indicator;
// a page left before the replies hears nothing and no load starts.
TEST_F(TimeStepsConcurrency, ApplyFailuresAndTheFlag) {
    TimeSetFields f;
    f.hasDate = f.hasTime = true;
    // Any valid date will do, as these rounds look at the replies and not at the clock.
    f.year = 2024, f.mon = 1, f.day = 1;
    svc->fail_next("ccm_date_set", 1, "ccm.busy");
    runApply(f);
    EXPECT_EQ(types("ccm_").size(), 2u);
    EXPECT_EQ(events, std::vector<std::string>{"failed"});
    stub->set_reply("ccm_ntp_set", cloud_stub::Reply{200, "{type:\"ccm_ntp_set_ack\"}"});
    runApply(f);
    EXPECT_EQ(events, std::vector<std::string>{"failed"}) << "a reply without data";
    stub->clear_controls("ccm_ntp_set");
    svc->deny("ccm_date_set");
    runApply(f);
    EXPECT_EQ(events, std::vector<std::string>{"hide"});
    EXPECT_EQ(types("ccm_").size(), 2u);
    svc->deny("ccm_date_set", false);
    // Three applies have ended by now, one failed, one without data and one denied, and none of
    // them asked for a reload.
    EXPECT_EQ(reloads.load(), 0);

    stub->set_delay("ccm_ntp_set", 200);
    events.clear();
    ASSERT_TRUE(runner->run("ipc.set.time", "1camone", [&](SettingsStep &s) {
        timeApplyStep(s, dateSetMembers(f), ntpSetMembers(f), apply());
    }));
    // At this point the date set has been answered and the ntp set is on its way, so the flag
    // drops before the step can judge both replies.
    ASSERT_TRUE(pump_until([&] { return !stub->requests("ccm_ntp_set").empty(); }));
    active->store(0);
    ASSERT_TRUE(finished());
    settle(50);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(reloads.load(), 0);
}

// A load whose page goes while its replies are on the way changes nothing; one that fails says so.
TEST_F(TimeStepsConcurrency, ALeftLoadChangesNothing) {
    // The date request is the second of the two, so its delay holds the step open after the ntp
    // request was seen.
    stub->set_delay("ccm_date_get", 200);
    ASSERT_TRUE(runner->run("ipc.set.time", "1camone", [&](SettingsStep &s) { timeLoadStep(s, load()); }));
    ASSERT_TRUE(pump_until([&] { return !stub->requests("ccm_ntp_get").empty(); }));
    active->store(0);
    ASSERT_TRUE(finished());
    settle(50);
    // The audio page's load still fills its form in this situation; this load looks at the flag
    // again after its replies.
    EXPECT_TRUE(events.empty());
    stub->clear_controls("ccm_date_get");

    // Without the flag back at 1 the next load would stay silent and its failure would not be
    // reported.
    active->store(1);
    svc->fail_next("ccm_ntp_get", 1, "ccm.busy");
    ASSERT_TRUE(runner->run("ipc.set.time", "1camone", [&](SettingsStep &s) { timeLoadStep(s, load()); }));
    ASSERT_TRUE(finished());
    EXPECT_EQ(events, std::vector<std::string>{"failed"});
}

}  // namespace
}  // namespace ipc::testing
