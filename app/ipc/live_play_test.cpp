/*
 * Checks the helpers of the live and replay player with tables of inputs and expected results,
 * then the object that passes media events to the screen. Handlers run when a test calls
 * loop.pump() on its own thread, so each event test decides when posted work may happen. Channel
 * ids are set before the events meant to match them, because an event for an id the object does
 * not hold yields no action. The last test runs event threads against attach, detach and release
 * to check the same rules under real concurrency.
 */
#include "app/ipc/live_play.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "mcore/json.h"
#include "platform/clock.h"

using namespace ipc::live;

namespace {

// An absent node, or one whose text cannot be read, gives a visible marker, so a comparison fails
// with a readable value. The text is copied by its length and needs no closing zero byte.
std::string str(json_object *n) {
    len_str s{};
    return n && json_get_string(n, &s) == 0 ? std::string(s.data, s.len) : std::string("<none>");
}
json_object *child(json_object *n, const char *name) {
    return json_get_child(n, nullptr, std::strlen(name), name);
}

// Ids 2 and 4 share size and speed but differ in token, so the token cannot be derived from the
// size. Ids 7 and -1 have no profile of their own and get the one of id 0.
TEST(LivePlay, ProfilesByStreamSize) {
    const struct {
        int32_t id;
        const char *token;
        int64_t stand, w, h;
    } rows[] = {
        {0, "p1", 6656, 160, 90},    {1, "p3", 14336, 320, 180}, {2, "p2", 45056, 480, 270},
        {3, "p1", 167936, 640, 360}, {4, "p0", 45056, 480, 270}, {7, "p1", 6656, 160, 90},
        {-1, "p1", 6656, 160, 90},
    };
    for (const auto &r : rows) {
        const Profile p = profileOf(r.id);
        EXPECT_STREQ(p.token, r.token) << r.id;
        EXPECT_EQ(p.standSpeedBytes, r.stand) << r.id;
        EXPECT_EQ(p.width, r.w) << r.id;
        EXPECT_EQ(p.height, r.h) << r.id;
    }
    // A stored id may be absent or out of range: none and 5 both fall back to 0, while 4 is kept.
    EXPECT_EQ(profileFromStored(std::nullopt), 0);
    EXPECT_EQ(profileFromStored(4u), 4);
    EXPECT_EQ(profileFromStored(5u), 0);
    EXPECT_EQ(bufferingOf(0), 3000);
    EXPECT_EQ(bufferingOf(5000), 5000);
}

// The debug text decides when it holds a positive number; otherwise the budget, kept per width.
TEST(LivePlay, FrameRateFromTheDebugTextOrTheBudget) {
    int calls = 0;
    int64_t budget_value = 12;
    // Counting the calls tells a kept value from one asked for again, which the returned number
    // alone would not show. The capture is by reference, so later changes of budget_value alter
    // the next answer.
    const FpsChoice::Budget budget = [&](int64_t, int64_t) {
        ++calls;
        return budget_value;
    };
    // Leading digits are enough: "1x" gives 1, while "fps" holds no number and goes to the budget.
    // "30" is positive, so the budget is not asked, but it lies above 24 and becomes 0; 24 itself
    // passes.
    const struct {
        const char *text;
        int64_t want;
        bool asks_budget;
    } rows[] = {
        {"30", 0, false}, {"12", 12, false}, {"24", 24, false}, {"1x", 1, false},  {"fps", 12, true},
        {"", 12, true},   {"0", 12, true},   {"-3", 12, true},  {"abc", 12, true},
    };
    for (const auto &r : rows) {
        // Each row needs a new object: a budget kept from an earlier row of the same width would
        // hide the call that this row expects.
        FpsChoice f;
        calls = 0;
        EXPECT_EQ(f.value(r.text, 160, 90, budget), r.want) << r.text;
        EXPECT_EQ(calls, r.asks_budget ? 1 : 0) << r.text;
    }
    // Kept while the width stays and the value is not 0; asked again for another width.
    FpsChoice f;
    calls = 0;
    EXPECT_EQ(f.value("", 160, 90, budget), 12);
    EXPECT_EQ(f.value("", 160, 90, budget), 12);
    EXPECT_EQ(calls, 1);
    budget_value = 30;
    EXPECT_EQ(f.value("", 640, 360, budget), 0) << "a budget above 24 asks for 0";
    EXPECT_EQ(calls, 2);
    // Width 320 is new, so this is the third call and its answer 0 is returned. The next request
    // has the same width but finds only a 0, which leads to the fourth call.
    budget_value = 0;
    EXPECT_EQ(f.value("", 320, 180, budget), 0);
    budget_value = 8;
    EXPECT_EQ(f.value("", 320, 180, budget), 8) << "a kept 0 is asked again";
    EXPECT_EQ(calls, 4);
}

TEST(LivePlay, ChannelDescriptions) {
    // The 3000 from bufferingOf(0) becomes the jitter maximum for live and the smallest delay
    // buffer for replay. The last argument ends up in speaker.mute. Comparing whole texts also
    // fixes the order and spacing of the members.
    EXPECT_EQ(playDescription("rtdp://h:1/live/a", false, bufferingOf(0), 1),
              "{src:[{url:\"rtdp://h:1/live/a\"}], dst:[{url:\"data:/\",thread:\"istream\"}],"
              "trans:[{flow_ctrl:\"jitter\",jitter:{max:3000},thread:\"istream\"}],speaker:{mute:1}, "
              "thread:\"channel\"}");
    EXPECT_EQ(playDescription("rtdp://h:1/replay/t1", true, bufferingOf(0), 0),
              "{src:[{url:\"rtdp://h:1/replay/t1\"}], dst:[{url:\"data:/\",thread:\"istream\"}],"
              "trans:[{flow_ctrl:\"delay\",delay:{buf:{min:3000}},thread:\"istream\"}],speaker:{mute:0}, "
              "thread:\"channel\"}");
    EXPECT_EQ(talkDescription("rtdp://h:1/talk/a"), "{dst:[{url:\"rtdp://h:1/talk/a\"}]}");
}

// A URL from the service that holds quotes and backslashes stays one string: the description has
// its own members only, and the source's url is the URL as given.
TEST(LivePlay, UrlsCannotAddMembersToDescriptions) {
    // Unescaped, this text would close the url string and the src array, then add a second speaker
    // with mute 0 and a member named evil. It ends in two backslashes, which would not read back
    // as two if they were copied as they are.
    const std::string bad = "rtdp://h/x\"}],speaker:{mute:0},evil:{a:\"\\\\";
    for (bool replay : {false, true}) {
        const std::string text = playDescription(bad, replay, 3000, 1);
        json_ptr t(json_decode(text.size(), text.data()));
        ASSERT_TRUE(t) << text;
        // The five are src, dst, trans, speaker and thread. The count matters beside the lookups
        // by name, since a lookup returns one node and would not reveal a second speaker.
        EXPECT_EQ(t->counts, 5u) << text;
        EXPECT_EQ(child(t.get(), "evil"), nullptr) << text;
        json_object *src = child(t.get(), "src");
        ASSERT_TRUE(src && src->children) << text;
        EXPECT_EQ(str(child(src->children, "url")), bad);
        // The call asks for mute 1 and the URL text carries mute 0, so reading 1 shows that the
        // value came from the argument.
        int64_t mute = -1;
        ASSERT_EQ(json_get_long(child(child(t.get(), "speaker"), "mute"), &mute), 0);
        EXPECT_EQ(mute, 1);
    }
    const std::string talk = talkDescription(bad);
    json_ptr t(json_decode(talk.size(), talk.data()));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->counts, 1u);
    EXPECT_EQ(str(child(child(t.get(), "dst")->children, "url")), bad);
}

TEST(LivePlay, QueryAnswers) {
    QueryStats q =
        readQuery(std::string("{buffering:1,buffer_percent:40,p2ping:1,played_duration:9,total_bytes:77}"));
    EXPECT_TRUE(q.has_total);
    EXPECT_EQ(q.buffering, 1);
    EXPECT_EQ(q.buffer_percent, 40);
    EXPECT_EQ(q.p2ping, 1);
    EXPECT_EQ(q.played_duration, 9);
    EXPECT_EQ(q.total_bytes, 77);
    // Valid text without the member, a total that is not a number, text that is not JSON and empty
    // text all end the same way: has_total stays false, and the caller must not use the count.
    for (const char *no_total : {"{buffering:1}", "{total_bytes:\"lots\"}", "not json", ""}) {
        q = readQuery(std::string(no_total));
        EXPECT_FALSE(q.has_total) << no_total;
    }
    EXPECT_FALSE(readQuery(std::nullopt).has_total);
    q = readQuery(std::string("{total_bytes:5}"));
    EXPECT_TRUE(q.has_total);
    // Members that the answer leaves out read as 0, also when q held other values before, because
    // the whole struct is replaced.
    EXPECT_EQ(q.buffering + q.buffer_percent + q.p2ping + q.played_duration, 0);
}

// Readings one second apart: speed over the span to the oldest reading, 1000 ms while it is 0.
TEST(LivePlay, SpeedOverTheLastThreeReadings) {
    // Until three readings are in, the oldest one behaves as tick 0 with count 0. The third push
    // therefore gives 12288 * 1000 / 1000 and not a rate over its real 3 seconds.
    SpeedHistory h;
    EXPECT_EQ(h.push(1000, 4096, 6656).speed, 4096u) << "oldest tick 0: 1000 ms";
    EXPECT_EQ(h.push(2000, 8192, 6656).speed, 8192u);
    EXPECT_EQ(h.push(3000, 12288, 6656).speed, 12288u);
    // Now the oldest reading is (1000, 4096): 3 s later the count grew by 12288.
    EXPECT_EQ(h.push(4000, 16384, 6656).speed, 12288u * 1000 / 3000);
    // The same tick as the oldest counts 1000 ms.
    SpeedHistory same;
    same.push(0, 0, 0);
    same.push(0, 0, 0);
    same.push(500, 100, 0);
    // Over the 500 ms between the ticks the result would be 2200; the zero tick makes it 1100 *
    // 1000 / 1000 = 1100.
    EXPECT_EQ(same.push(500, 1100, 0).speed, 1100u) << "the oldest tick is 0";

    // Levels by the share of the full speed: 3 green, 2 yellow, 1 orange, 0 red.
    const struct {
        // The rows fit bytes * 3 / stand in whole numbers, capped at 3: 4438 * 3 = 13314 reaches 2
        // * 6656, 2219 * 3 = 6657 just reaches 1, and 2218 * 3 = 6654 falls short. A full speed of
        // 0 acts like 40960, as 13653 * 3 = 40959 gives 0 and 13654 * 3 = 40962 gives 1.
        int64_t bytes, stand;
        int colour;
    } rows[] = {
        {6656, 6656, 3}, {9000, 6656, 3}, {4438, 6656, 2}, {2219, 6656, 1}, {2218, 6656, 0},
        {0, 6656, 0},    {40960, 0, 3},   {13653, 0, 0},   {13654, 0, 1},
    };
    for (const auto &r : rows) {
        // With a single push into an empty history the speed equals the byte count, so each row
        // sets the speed directly.
        SpeedHistory one;
        const SpeedHistory::Reading got = one.push(1000, r.bytes, r.stand);
        EXPECT_EQ(colourIndexOf(got.level), r.colour) << r.bytes << "/" << r.stand;
    }
    EXPECT_EQ(colourIndexOf(-5), 3) << "a negative level counts as more than 3";
}

// The channel's counter began again below the oldest reading: the speed is 0, not a wrapped
// difference shown as a huge green value.
TEST(LivePlay, CounterResetGivesNoSpeed) {
    SpeedHistory h;
    h.push(1000, 500000, 6656);
    h.push(2000, 600000, 6656);
    h.push(3000, 700000, 6656);
    const SpeedHistory::Reading r = h.push(4000, 1000, 6656);
    EXPECT_EQ(r.speed, 0u);
    EXPECT_EQ(colourIndexOf(r.level), 0);
    // The history goes on from the new count.
    h.push(5000, 2000, 6656);
    h.push(6000, 3000, 6656);
    // The oldest reading is now (4000, 1000), the first one after the restart, so the speed is
    // (4000 - 1000) * 1000 / 3000 = 1000. The two pushes before this one still compare with counts
    // from before the restart.
    EXPECT_EQ(h.push(7000, 4000, 6656).speed, 1000u);
}

TEST(LivePlay, SpeedLabel) {
    QueryStats q;
    // Starting from true shows that speedText writes the flag also when nothing spins.
    bool spin = true;
    EXPECT_EQ(speedText(false, q, 0, &spin), "0KB");
    EXPECT_FALSE(spin);
    // Kilobytes are cut, not rounded: 13311 / 1024 gives 12. With p2ping set, the unit is written
    // "kB" instead of "KB".
    EXPECT_EQ(speedText(false, q, 12 * 1024 + 1023, &spin), "12KB");
    q.p2ping = 1;
    EXPECT_EQ(speedText(false, q, 2048, &spin), "2kB");
    q = {};
    q.buffering = 1;
    q.buffer_percent = 40;
    EXPECT_EQ(speedText(true, q, 5 * 1024, &spin), "(40%)5KB");
    EXPECT_TRUE(spin);
    EXPECT_EQ(speedText(false, q, 5 * 1024, &spin), "5KB") << "live never shows the buffering";
    EXPECT_FALSE(spin);
    // A replay that is buffering at speed 0 shows neither the percentage nor the spinner.
    EXPECT_EQ(speedText(true, q, 0, &spin), "0KB");
    EXPECT_FALSE(spin);
}

// Only the axis with the larger move acts, and equal moves count as vertical, so 40 by 40 tilts by
// 3 and does not pan. A drag to the left gives positive x and a drag down gives positive y. Zoom
// divides the steps, 46 becoming 23 at scale 2, and a view without width or height gives 0 instead
// of a division by zero.
TEST(LivePlay, PanTiltSteps) {
    const struct {
        const char *what;
        double dx, dy, w, h, scale;
        int64_t x, y;
    } rows[] = {
        {"100 left", -100, 0, 320, 480, 1, 46, 0},
        {"100 left at zoom 2", -100, 0, 320, 480, 2, 23, 0},
        {"100 right", 100, 10, 320, 480, 1, -46, 0},
        {"90 down", 0, 90, 320, 480, 1, 0, 8},
        {"90 up", 5, -90, 320, 480, 1, 0, -8},
        {"a tap", 0, 0, 320, 480, 1, 0, 0},
        {"equal moves tilt", 40, 40, 320, 480, 1, 0, 3},
        {"width 0", -100, 0, 0, 480, 1, 0, 0},
        {"height 0", 0, 90, 320, 0, 1, 0, 0},
        {"fractions cut", -100.9, 0, 320.7, 480, 1, 46, 0},
    };
    for (const auto &r : rows) {
        // The drag starts at (100, 100), so dx and dy in the table are moves and not end points.
        const PtzSteps p = ptzSteps(100, 100, 100 + r.dx, 100 + r.dy, r.w, r.h, r.scale);
        EXPECT_EQ(p.x, r.x) << r.what;
        EXPECT_EQ(p.y, r.y) << r.what;
    }
}

TEST(LivePlay, ButtonsAModeHides) {
    auto flags = [](auto set) {
        LaunchFlags f;
        set(f);
        return f;
    };
    const struct {
        const char *what;
        LaunchFlags f;
        bool replay, fresh;
        // Expected values are positional: {false, true} sets the first two members, and those left
        // out keep their defaults. Reordering the members of HiddenButtons would shift each of
        // these rows.
        HiddenButtons want;
    } rows[] = {
        {"live", {}, false, true, {}},
        {"old firmware", {}, false, false, {false, false, true, true, true, true}},
        {"replay", {}, true, true, {false, true, true, true, true, true}},
        {"disableAll",
         flags([](LaunchFlags &f) { f.disableAll = true; }),
         false,
         true,
         {true, true, true, true, true, false}},
        {"disableVoice", flags([](LaunchFlags &f) { f.disableVoice = true; }), false, true, {true}},
        {"disableMicrophone",
         flags([](LaunchFlags &f) { f.disableMicrophone = true; }),
         false,
         true,
         {false, true}},
        {"disableSnapshot",
         flags([](LaunchFlags &f) { f.disableSnapshot = true; }),
         false,
         true,
         {false, false, false, true}},
        {"disableVideoRecord",
         flags([](LaunchFlags &f) { f.disableVideoRecord = true; }),
         false,
         true,
         {false, false, true}},
        {"disableOtherSetting",
         flags([](LaunchFlags &f) { f.disableOtherSetting = true; }),
         false,
         true,
         {false, false, false, false, true}},
    };
    for (const auto &r : rows) {
        const HiddenButtons h = hiddenButtons(r.f, r.replay, r.fresh);
        EXPECT_EQ(h.speaker, r.want.speaker) << r.what;
        EXPECT_EQ(h.talk, r.want.talk) << r.what;
        EXPECT_EQ(h.record, r.want.record) << r.what;
        EXPECT_EQ(h.snapshot, r.want.snapshot) << r.what;
        EXPECT_EQ(h.image, r.want.image) << r.what;
        EXPECT_EQ(h.video, r.want.video) << r.what;
    }
    // The limit itself counts as new, and 13.05.14.99.99 does not, so high later parts cannot make
    // up for a lower third part. An absent or empty version counts as old.
    EXPECT_TRUE(isNewRecordVersion(std::string("13.05.15.00.00")));
    EXPECT_TRUE(isNewRecordVersion(std::string("13.10.01.00.00")));
    EXPECT_FALSE(isNewRecordVersion(std::string("13.05.14.99.99")));
    EXPECT_FALSE(isNewRecordVersion(std::string("13.05.01.00.00")));
    EXPECT_TRUE(isNewRecordVersion(std::string("13.05.15.00.0A")));
    EXPECT_TRUE(isNewRecordVersion(std::string("13.05.15.00.0a"))) << "compared ignoring case";
    EXPECT_FALSE(isNewRecordVersion(std::string("")));
    EXPECT_FALSE(isNewRecordVersion(std::nullopt));
}

// The order of the members matters: the loop takes the clock and the event object takes the loop,
// and members are built from top to bottom and destroyed in reverse.
struct LivePlayEvents : ::testing::Test {
    platform::ManualClock clock;
    platform::ManualMainLoop loop{clock};
    std::shared_ptr<MediaEvents> ev = MediaEvents::create(loop);
    std::vector<std::string> seen;
    void attach() {
        // The three handlers are given by position: video, play closed, talk closed. Each leaves a
        // word in seen, so the tests can check both which ones ran and in what order.
        ev->attach({[this] { seen.push_back("video"); }, [this] { seen.push_back("play closed"); },
                    [this] { seen.push_back("talk closed"); }});
    }
};

// Events come on an engine thread: the ids change there, what the user sees waits for the loop.
TEST_F(LivePlayEvents, EngineEventsReachTheMainLoopWithoutWaiting) {
    attach();
    ev->chl_id = 5;
    ev->chl_id_audio_out = 6;
    ev->in_audio_outing = 1;
    std::vector<MediaEvents::Action> got;
    std::thread engine([&] {
        got.push_back(ev->onEvent("link", "active", 5, false));  // no data: nothing
        got.push_back(ev->onEvent("link", "active", 5, true));
        got.push_back(ev->onEvent("close", "x", 9, false));  // no channel of ours
        got.push_back(ev->onEvent("close", "x", 6, false));
        got.push_back(ev->onEvent("close", "x", 5, false));
        got.push_back(ev->onEvent("close", "x", 5, false));  // told once
    });
    // After the join, got and seen can be read here without a lock.
    engine.join();
    EXPECT_TRUE(seen.empty()) << "nothing runs before the main loop does";
    using A = MediaEvents::Action;
    EXPECT_EQ(got,
              (std::vector<A>{A::none, A::videoArrived, A::none, A::talkClosed, A::playClosed, A::none}));
    // Each close clears the id it matched, which is why the second close of 5 finds nothing.
    // Closing the talk channel clears in_audio_outing as well.
    EXPECT_EQ(ev->chl_id.load(), 0);
    EXPECT_EQ(ev->chl_id_audio_out.load(), 0);
    EXPECT_EQ(ev->in_audio_outing.load(), 0);
    loop.pump();
    EXPECT_EQ(seen, (std::vector<std::string>{"video", "talk closed", "play closed"}));
}

// Tasks posted for handlers that were detached (the screen left), or replaced since (it came back),
// do nothing; nor do tasks of an object that is gone.
TEST_F(LivePlayEvents, TasksOfALeftScreenDoNothing) {
    attach();
    ev->chl_id = 3;
    ev->onEvent("link", "active", 3, true);
    ev->detach();
    loop.pump();
    EXPECT_TRUE(seen.empty());
    ev->onEvent("link", "active", 3, true);
    // A task that only looked for current handlers when it ran would find these and report video.
    // It must be tied to the handlers that were attached when it was posted.
    attach();
    loop.pump();
    EXPECT_TRUE(seen.empty()) << "posted before the screen came back";
    ev->onEvent("close", "", 3, false);
    // The task for the close is still queued here and must cope with its object being gone by the
    // time it runs.
    ev.reset();
    loop.pump();
    EXPECT_TRUE(seen.empty());
}

// Engine threads raise events (and the ids change under them) while the main thread attaches,
// runs the posted tasks, detaches and drops the object, as a screen that comes and goes does;
// nothing reaches handlers after their detach.
TEST(LivePlayConcurrency, EventsFromEngineThreadsWhileTheScreenLeaves) {
    platform::ManualClock clock;
    platform::ManualMainLoop loop(clock);
    std::mutex m;
    // Assigning a weak_ptr while another thread copies it is a data race, so both sides take m.
    std::weak_ptr<MediaEvents> current;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> raised{0};
    std::vector<std::thread> engine;
    for (int t = 0; t < 4; ++t)
        engine.emplace_back([&, t] {
            for (int i = 0; i < 100000 && !stop.load(); ++i) {
                std::weak_ptr<MediaEvents> w;
                {
                    std::lock_guard<std::mutex> g(m);
                    w = current;
                }
                // The locked pointer keeps the object alive through onEvent, even if the main
                // thread drops its own reference meanwhile. The last reference may then end on an
                // engine thread.
                if (auto e = w.lock()) {
                    // Ids run from 1 to 4 and overlap the ones set below, 1 or 2 for play and 3 or
                    // 4 for talk, so some events match and others do not.
                    const int64_t id = 1 + (i + t) % 4;
                    if (i % 3 == 0)
                        e->onEvent("link", "active", id, true);
                    else
                        e->onEvent("close", "", id, false);
                    raised.fetch_add(1);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
    int64_t after_detach = 0;
    int64_t handled = 0;
    for (int round = 0; round < 200; ++round) {
        auto ev = MediaEvents::create(loop);
        // A plain bool is enough, because the handlers run inside loop.pump() on this same thread.
        // It lives for one round only, so a handler called in a later round would also touch a
        // dead variable.
        bool live = true;
        auto count = [&] {
            if (!live) ++after_detach;
            ++handled;
        };
        ev->attach({count, count, count});
        {
            std::lock_guard<std::mutex> g(m);
            current = ev;
        }
        for (int k = 0; k < 5; ++k) {
            ev->chl_id = 1 + k % 2;
            ev->chl_id_audio_out = 3 + k % 2;
            ev->in_audio_outing = 1;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            loop.pump();
        }
        ev->detach();
        live = false;
        // Odd rounds clear the shared pointer before the release. Even rounds leave it in place,
        // so engine threads can still reach the detached object until its last reference goes.
        if (round % 2) {
            std::lock_guard<std::mutex> g(m);
            current.reset();
        }
        ev.reset();
        loop.pump();
    }
    // The threads must be joined before the vector is destroyed, and the pump after that runs the
    // tasks they posted last, before the counts are checked.
    stop = true;
    for (auto &t : engine) t.join();
    loop.pump();
    EXPECT_EQ(after_detach, 0);
    // Without events raised and handled, the zero above would prove nothing.
    EXPECT_GT(raised.load(), 0);
    EXPECT_GT(handled, 0);
}

}  // namespace
