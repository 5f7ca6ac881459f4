/*
 * Exercises a media channel from creation to destruction: the parameters it reads, creations that
 * fail part way, idle expiry, control and call events, shared names, the order of a teardown and a
 * creation raced by a destroy. The MediaChannel tests build channels with make() or
 * media_channel_create(), act on them, then compare return values with what the test kit recorded:
 * events by handler, live object counts and log lines. That record carries over from step to step,
 * so a test calls testkit::reset() before a step whose events it wants to read alone. The last
 * test sets up its own module, because it needs a module handler that gives a channel's lock away
 * in the middle of a creation.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mmedia/media_format.h"
#include "mmedia/media_test_support.h"

namespace {

using media_test::call_in;
using media_test::fake_clock;
using media_test::global_free_elsewhere;
using media_test::live;
using media_test::mutex_free_elsewhere;
using media_test::test_lock;

// Builds the string from pointer and length, so the text needs no terminator. Null data gives an
// empty string, because std::string must not be constructed from a null pointer; a comparison
// through s() therefore cannot tell unset text from empty text.
std::string s(const len_str &l) {
    return l.data ? std::string(l.data, l.len) : std::string();
}

class MediaChannel : public media_test::graph_fixture {};

TEST_F(MediaChannel, ParametersReadAtCreation) {
    // Values are matched by exact case: "istream" gives 10, while "ISTREAM" gives 0, just like the
    // unknown "foo". An unknown value does not fail the creation, it leaves the field at 0. The
    // two data parameters are turned into pointers: "0x1234" is read as hex and "77" as decimal,
    // while "abc" and an empty value both give null.
    const struct {
        const char *params;
        int32_t thread_kind, flow_ctrl;
        void *data, *ctl_data;
    } rows[] = {
        {"thread=istream", 10, 0, nullptr, nullptr},
        {"thread=ISTREAM", 0, 0, nullptr, nullptr},
        {"thread=foo", 0, 0, nullptr, nullptr},
        {"thread=module\nflow_ctrl=jitter", 5, 1, nullptr, nullptr},
        {"thread=factory\nflow_ctrl=delay", 6, 2, nullptr, nullptr},
        {"thread=channel\nflow_ctrl=speed", 8, 3, nullptr, nullptr},
        {"flow_ctrl=Jitter", 0, 0, nullptr, nullptr},
        {"channel.data=0x1234\nchannel.ctl.data=77", 0, 0, reinterpret_cast<void *>(0x1234),
         reinterpret_cast<void *>(77)},
        {"channel.data=abc\nchannel.ctl.data=", 0, 0, nullptr, nullptr},
    };
    for (const auto &r : rows) {
        media_channel *c = make("t_sink", r.params);
        ASSERT_NE(c, nullptr) << r.params;
        EXPECT_EQ(c->thread_kind, r.thread_kind) << r.params;
        EXPECT_EQ(c->flow_ctrl, r.flow_ctrl) << r.params;
        EXPECT_EQ(c->obj.data, r.data) << r.params;
        EXPECT_EQ(c->obj.ctl_data, r.ctl_data) << r.params;
        EXPECT_EQ(media_channel_destroy(c, nullptr), 0);
    }

    // The channel keeps a copy of the caller's list and of "src"; the caller keeps its own.
    testkit::reset();
    // Three pairs, which is the count expected of the channel's own list below.
    const std::string text = "src=rtdp://cam\nname=g\nx=1";
    media_params *p = media_params_create(text.size(), text.data());
    media_channel *c = media_channel_create(cls("t_sink"), p, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(s(c->src), "rtdp://cam");
    EXPECT_NE(c->params, p);
    EXPECT_EQ(c->params->counts, 3u);
    // The caller's list goes away before "x" is read from the channel's list. If the two shared
    // their pairs, the next line would read freed memory.
    EXPECT_EQ(media_params_destroy(p), 0);
    EXPECT_EQ(media_test::str(media_params_get(c->params, 1, "x")), "1");
    EXPECT_EQ(s(c->name->name), "g");
    EXPECT_EQ(c->channel_class, cls("t_sink"));
    // The channels made for the rows above were all destroyed, so the class is back to counting
    // this one alone.
    EXPECT_EQ(cls("t_sink")->channel_counts, 1u);
    EXPECT_EQ(c->idle_next, nullptr);  // created without bit 2: off the idle ring
    EXPECT_EQ(c->lock.mutex, &c->mutex);
    EXPECT_EQ(c->lock.lockcounts, 0u);
    EXPECT_EQ(testkit::events_of("module"), (std::vector<std::string>{"create"}));
    EXPECT_EQ(testkit::events_of("event", "t_sink"), (std::vector<std::string>{"create"}));
    const auto created = testkit::calls_of("event", "t_sink");
    ASSERT_EQ(created.size(), 1u);
    // Who holds which lock can be told only while lock checking is enabled; without it this
    // expectation passes by its second half. The same pattern is used in the tests below.
    EXPECT_TRUE(testkit::under_own_lock_only(created[0]) || !media_lock_check_enabled());
    EXPECT_EQ(created[0].event_lock, &c->lock);
    EXPECT_EQ(created[0].params, c->params);
    EXPECT_EQ(media_channel_destroy(c, nullptr), 0);
    EXPECT_EQ(testkit::events_of("module"), (std::vector<std::string>{"create", "destroy"}));
    EXPECT_EQ(cls("t_sink")->channel_counts, 0u);
}

TEST_F(MediaChannel, FailedCreationSendsDestroyToBothHandlersAndLeavesNoChannel) {
    // Taken before the attempts, so that a channel left behind by either refusal shows up as a
    // difference.
    const uint64_t channels = live(media_kind_channel);
    // The class refuses; then the module refuses, so that the class never sees "create".
    media_channel *c = make("t_refuse_create", "name=g\nsrc=x");
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(testkit::events_of("module"), (std::vector<std::string>{"create", "destroy"}));
    EXPECT_EQ(testkit::events_of("event", "t_refuse_create"),
              (std::vector<std::string>{"create", "destroy"}));
    EXPECT_TRUE(log->any_contains("failed when channel->channel_on_event(event[create]).")) << log->all();
    EXPECT_EQ(live(media_kind_channel), channels);
    // The parameters did name a group, so a record left behind by the failed channel would be
    // counted here.
    EXPECT_EQ(live(media_kind_name), 0u);
    EXPECT_EQ(module->idle_counts, 0u);
    EXPECT_EQ(cls("t_refuse_create")->obj.use_counts, 0u);

    testkit::reset();
    // This time the module's handler answers "create" with a failure, for channels only, and the
    // class is one that would have accepted.
    testkit::refuse("module", "create", media_kind_channel);
    EXPECT_EQ(make("t_sink", "name=g"), nullptr);
    EXPECT_EQ(testkit::events_of("module"), (std::vector<std::string>{"create", "destroy"}));
    // A class can get "destroy" for a channel whose "create" it was not given, so its handler must
    // cope with state it has not set up.
    EXPECT_EQ(testkit::events_of("event", "t_sink"), (std::vector<std::string>{"destroy"}));
    EXPECT_TRUE(log->any_contains("failed when mod->channel_on_event(event[create]).")) << log->all();
    EXPECT_EQ(live(media_kind_channel), channels);
    EXPECT_EQ(module->name_counts, 0u);  // the name is opened after the module's "create"

    EXPECT_EQ(media_channel_create(nullptr, nullptr, nullptr), nullptr);
    EXPECT_TRUE(log->any_contains("media_channel_create(channel_class[(nil)")) << log->all();
}

TEST_F(MediaChannel, NoMemoryAtAnyStepOfACreationLeavesNothing) {
    const std::string text = "name=g\nsrc=rtdp://a\nt.flags=4";
    // The list is made once, before a failure is armed, so its own allocations are not among those
    // counted below.
    media_params *p = media_params_create(text.size(), text.data());
    int failures = 0;
    // Each round makes the nth allocation fail. Rounds 1 to 8 hit one of the creation's
    // allocations and must give null. In round 9 the creation needs fewer than nine, so the
    // failure is still armed afterwards, which is how the loop knows that it has covered them all.
    // The bound of 50 merely keeps the loop finite; a run that reached it would show up in the
    // count of failures.
    for (uint64_t nth = 1; nth < 50; ++nth) {
        testkit::reset();
        media__alloc_fail_nth(nth, true);
        media_channel *c = media_channel_create(cls("t_sink"), p, nullptr);
        if (media__alloc_fail_armed()) {
            // Disarmed before the destroy, so that the pending failure cannot strike an allocation
            // made outside the creation under test.
            media__alloc_fail_nth(0, false);
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(media_channel_destroy(c, nullptr), 0);
            break;
        }
        ++failures;
        EXPECT_EQ(c, nullptr) << nth;
        for (int k : {media_kind_channel, media_kind_name, media_kind_ostream, media_kind_istream})
            EXPECT_EQ(live(k), 0u) << nth << " " << media_object_kinds[k].name.data;
        // "t.flags=4" sets bit 2, so a complete channel would be on the idle ring; a failed one
        // must not stay linked there.
        EXPECT_EQ(module->idle_counts, 0u) << nth;
        EXPECT_EQ(cls("t_sink")->channel_counts, 0u) << nth;
    }
    // The record, the list and its three pairs, the src text, the name record and its text.
    EXPECT_EQ(failures, 8);
    // The total is 1 for the record, 4 for the list with its pairs, 1 for the src text and 2 for
    // the name: 8. An allocation added to or removed from channel creation changes this number,
    // and the expectation above has to follow.
    media_params_destroy(p);
}

TEST_F(MediaChannel, IdleChannelIsDestroyedByTheFirstCreationAfterTheLimit) {
    // Time moves only by advance(), so the test can stand exactly on the limit and then one step
    // past it.
    fake_clock clock;
    media_channel *idle = make("t_sink", "name=lonely\nt.flags=4");
    ASSERT_NE(idle, nullptr);
    EXPECT_NE(idle->idle_next, nullptr);
    EXPECT_EQ(module->idle_counts, 1u);
    media_channel *plain = make("t_sink", "name=other");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->idle_next, nullptr);
    EXPECT_EQ(module->idle_counts, 1u);

    // The limit itself still counts as in time: at 10000 the creation below leaves the idle
    // channel alone, and at 10001 the next one removes it. The check runs as part of a creation,
    // so moving the clock does nothing by itself.
    clock.advance(10000);
    media_channel *at_limit = make("t_sink");
    ASSERT_NE(at_limit, nullptr);
    EXPECT_TRUE(media___object_live(idle, media_kind_channel));
    EXPECT_FALSE(log->any_contains("destroy it.")) << log->all();

    clock.advance(1);
    // Clears the record so that the module's events below belong to this one creation: the removal
    // it causes and its own "create".
    testkit::reset();
    media_channel *after = make("t_sink");
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(log->count("] destroy it. "), 1u) << log->all();
    EXPECT_TRUE(log->any_contains("warn: media_channel_create(channel_class[")) << log->all();
    EXPECT_TRUE(log->any_contains("timeout idle channels[1].")) << log->all();
    // The idle channel got its "destroy" before the new one's "create".
    EXPECT_EQ(testkit::events_of("module"), (std::vector<std::string>{"destroy", "create"}));
    EXPECT_EQ(module->idle_counts, 0u);
    EXPECT_EQ(cls("t_sink")->stat.idle_counts, 1u);
    EXPECT_EQ(module->stat.idle_counts, 1u);
    // The three left are plain, at_limit and after; the expired channel has already been taken off
    // the class's count.
    EXPECT_EQ(cls("t_sink")->channel_counts, 3u);
    for (media_channel *c : {plain, at_limit, after}) EXPECT_EQ(media_channel_destroy(c, nullptr), 0);
    // Only a channel destroyed while on the ring counts as idle.
    EXPECT_EQ(module->stat.idle_counts, 1u);
    // Four channels have gone by now: one by expiry and three by the loop above.
    EXPECT_EQ(module->stat.counts, 4u);
}

TEST_F(MediaChannel, HandlerSendsCtrlToItsOwnChannelWithItsEvent) {
    media_channel *src = make("t_src");
    ASSERT_NE(src, nullptr);
    const std::string text = "x=1";
    media_params *p = media_params_create(text.size(), text.data());
    // The class's handler answers "nest" by sending "inner" to the same channel with the event it
    // was given, and writes the outcome into p. The number before a name is its length, as in 4
    // for "nest" or 11 for "nest.result".
    EXPECT_EQ(media_channel_ctrl(src, 4, "nest", src, nullptr, p, nullptr), 0);
    // The default of -99 differs from the expected values, so an entry that was not written fails
    // the test instead of passing as a result.
    EXPECT_EQ(media_params_get_int(p, 11, "nest.result", -99), 0);
    EXPECT_EQ(media_params_get_int(p, 15, "nest.lockcounts", -99), 1);
    media_params_destroy(p);
    EXPECT_EQ(testkit::events_of("module"), (std::vector<std::string>{"create", "ctrl.nest", "ctrl.inner"}));
    EXPECT_EQ(testkit::events_of("event", "t_src"),
              (std::vector<std::string>{"create", "ctrl.nest", "ctrl.inner"}));
    for (const auto &c : testkit::calls_of("event", "t_src")) {
        // The inner event also sees a count of 1, not 2: a send that carries the handler's event
        // goes on under the lock already held. Were the lock taken a second time, the count or the
        // "relock" line checked below would give it away.
        EXPECT_EQ(c.lockcounts, 1u) << c.type << "." << c.sub;
        EXPECT_TRUE(testkit::under_own_lock_only(c) || !media_lock_check_enabled()) << c.sub;
    }
    EXPECT_FALSE(log->any_contains("relock")) << log->all();
    // After the nested sends the lock must be fully given back, both in its count and in the mutex
    // as seen from elsewhere.
    EXPECT_EQ(src->lock.lockcounts, 0u);
    EXPECT_TRUE(mutex_free_elsewhere(src->mutex));
    EXPECT_EQ(media_channel_destroy(src, nullptr), 0);
}

TEST_F(MediaChannel, CtrlTargetsAndResults) {
    // The result 5 can be told apart from a plain 0 and from the failure value -1, so the
    // expectations below show whose answer came back.
    media_channel *src = make("t_src", "t.ctrl_result=5");
    media_channel *other = make("t_sink");
    ASSERT_NE(src, nullptr);
    ASSERT_NE(other, nullptr);
    media_ostream *os = testkit::src_open(src, "video", "h264/nal");
    ASSERT_NE(os, nullptr);
    const std::string text = "k=v";
    media_params *p = media_params_create(text.size(), text.data());

    // Another channel is refused as the target, yet accepted as the source two calls further down.
    // The targets that pass are the channel's own output stream, null and the channel itself.
    EXPECT_EQ(media_channel_ctrl(src, 3, "idr", other, nullptr, nullptr, nullptr), -1);
    EXPECT_TRUE(log->any_contains("media_channel_ctrl(channel[")) << log->all();
    EXPECT_TRUE(log->any_contains("sub[idr], target[channel.")) << log->all();
    testkit::reset();
    EXPECT_EQ(media_channel_ctrl(src, 3, "idr", os, other, p, nullptr), 5);
    EXPECT_EQ(media_channel_ctrl(src, 3, "mbw", nullptr, nullptr, nullptr, nullptr), 5);
    EXPECT_EQ(media_channel_ctrl(src, 3, "mbw", src, nullptr, nullptr, nullptr), 5);
    const auto mod = testkit::calls_of("module");
    const auto cl = testkit::calls_of("event", "t_src");
    // Three and not four: the refused call came before the reset, and each accepted call reached
    // both handlers once.
    ASSERT_EQ(mod.size(), 3u);
    ASSERT_EQ(cl.size(), 3u);
    EXPECT_EQ(cl[0].sub, "idr");
    EXPECT_EQ(cl[0].target, os);
    EXPECT_EQ(cl[0].source, other);
    EXPECT_EQ(cl[0].params, p);
    EXPECT_EQ(mod[0].target, os);
    EXPECT_EQ(mod[0].channel, src);
    EXPECT_EQ(cl[1].target, nullptr);
    // The module's handler sees every control event first.
    EXPECT_EQ(testkit::calls()[0].handler, "module");

    // The result of the module's handler is not used.
    testkit::reset();
    // The module answers with a failure here, and the caller still gets the class's 5.
    testkit::refuse("module", "ctrl.x");
    EXPECT_EQ(media_channel_ctrl(src, 1, "x", nullptr, nullptr, nullptr, nullptr), 5);
    media_params_destroy(p);

    // A channel destroyed by the module's handler has had its "destroy": its class sees no more.
    testkit::reset();
    testkit::set_module_destroy_on("ctrl.kill");
    EXPECT_EQ(media_channel_ctrl(src, 4, "kill", nullptr, nullptr, nullptr, nullptr), -1);
    // One "destroy" is for the output stream opened above and the other for the channel, so the
    // stream needs no destroy of its own. There is no "ctrl.kill" in the list, as the channel was
    // dead before its class's turn.
    EXPECT_EQ(testkit::events_of("event", "t_src"), (std::vector<std::string>{"destroy", "destroy"}));
    EXPECT_TRUE(log->any_contains("failed when media___object_check().")) << log->all();
    testkit::set_module_destroy_on("");
    // A channel that had no part in this must go on working after src was destroyed in mid-event.
    EXPECT_EQ(media_channel_ctrl(other, 3, "idr", nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(media_channel_destroy(other, nullptr), 0);
}

TEST_F(MediaChannel, CallRunsUnderTheChannelLockAndMayDestroyItsChannel) {
    media_channel *c = make("t_sink");
    ASSERT_NE(c, nullptr);
    std::thread::id ran_on;
    bool own_lock = false;
    bool g_free = false;
    // The lambda runs before call_in returns, which is why it can write to locals of the test by
    // reference.
    const int64_t r = call_in(c, [&](media_channel *ch, media_event *ev) -> int64_t {
        ran_on = std::this_thread::get_id();
        // Checks the lock from three sides: the event points at the channel's lock, its count is
        // 1, and the mutex cannot be had from elsewhere. The rank check adds to this when lock
        // checking is enabled.
        own_lock =
            ev->lock == &ch->lock && ch->lock.lockcounts == 1 && !mutex_free_elsewhere(ch->mutex) &&
            (media_lock_check_holds(media_lock_rank_channel, &ch->lock) || !media_lock_check_enabled());
        // G has to be free while a handler runs; a handler that itself calls into the graph would
        // otherwise meet a lock that is already taken.
        g_free = global_free_elsewhere();
        EXPECT_TRUE(media_event_is(ev->type, media_ev_call));
        EXPECT_EQ(ev->target, ch);
        return 42;
    });
    EXPECT_EQ(r, 42);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_TRUE(own_lock);
    EXPECT_TRUE(g_free);

    // Taken while c is still alive, so after the call the count has to be exactly one lower.
    const uint64_t channels = live(media_kind_channel);
    const int64_t r2 = call_in(c, [&](media_channel *ch, media_event *ev) -> int64_t {
        EXPECT_EQ(media_channel_destroy(ch, ev), 0);
        // Still in memory (the call holds it) with its dead tag; the lock is ours again.
        EXPECT_TRUE(media___object_dead(ch, media_kind_channel));
        EXPECT_EQ(ev->lock, &ch->lock);
        EXPECT_EQ(ch->lock.lockcounts, 1u);
        // A second destroy from the same handler is refused by the dead tag, and even this refusal
        // has to come back with the channel's lock held.
        EXPECT_EQ(media_channel_destroy(ch, ev), -1);
        EXPECT_EQ(ev->lock, &ch->lock);
        return 7;
    });
    // The function's value still reaches the caller although its channel died during the call; the
    // memory goes once the call lets go of it.
    EXPECT_EQ(r2, 7);
    EXPECT_EQ(live(media_kind_channel), channels - 1);
    EXPECT_EQ(testkit::events_of("event", "t_sink"), (std::vector<std::string>{"create", "destroy"}));
}

TEST_F(MediaChannel, InvalidCallsReleaseGAndRetakeTheCallersLock) {
    media_channel *src = make("t_src");
    ASSERT_NE(src, nullptr);
    media_ostream *os = testkit::src_open(src, "video", "h264/nal");
    ASSERT_NE(os, nullptr);
    media_channel *dead = make("t_sink");
    ASSERT_NE(dead, nullptr);
    media_sample *dead_sample = media_sample_create(os->type, 4);
    media_ostream *dead_os = testkit::src_open(src, "audio", "pcm");
    ASSERT_NE(dead_os, nullptr);
    {
        // These holds must come before the destroys below. They keep the three records in memory
        // after death, so that the calls under test can read a dead tag instead of freed memory.
        // Each hold is paired with a release at the end of the test.
        media__global_guard g(MLOG_AT);
        media___object_hold(dead);
        media___object_hold(dead_sample);
        media___object_hold(dead_os);
    }
    EXPECT_EQ(media_channel_destroy(dead, nullptr), 0);
    EXPECT_EQ(media_sample_destroy(dead_sample), 0);
    EXPECT_EQ(media_ostream_destroy(dead_os, nullptr), 0);
    media_sample *sample = media_sample_create(os->type, 4);
    ASSERT_NE(sample, nullptr);

    // The two types fail for different reasons: the first has no minor part at all, the second is
    // complete but not one that the class of src writes.
    media_type empty{};
    empty.major = MEDIA_LSTR("video");
    media_type mp3{};
    mp3.major = MEDIA_LSTR("audio");
    mp3.minor = MEDIA_LSTR("mp3");
    // Stands for the lock of some caller that is inside an event of its own. Its count goes to 1
    // here and has to be 1 again after each refused call.
    test_lock t;
    ASSERT_EQ(media_ctx_event_lock(&t.ev, MLOG_AT), 0);
    auto fn = [](media_channel *, void *, media_event *) -> int64_t { return 0; };
    // Each entry gives true when the call was refused in its own way: null from functions that
    // create, -1 from the others. All of them pass t.ev, so each refusal has to bring the caller's
    // lock back.
    const std::vector<std::pair<const char *, std::function<bool()>>> calls = {
        {"create without class", [&] { return !media_channel_create(nullptr, nullptr, &t.ev); }},
        {"destroy a dead channel", [&] { return media_channel_destroy(dead, &t.ev) == -1; }},
        {"destroy null", [&] { return media_channel_destroy(nullptr, &t.ev) == -1; }},
        {"ctrl of a dead channel",
         [&] { return media_channel_ctrl(dead, 1, "x", nullptr, nullptr, nullptr, &t.ev) == -1; }},
        {"ctrl aimed at another channel",
         [&] { return media_channel_ctrl(src, 1, "x", dead, nullptr, nullptr, &t.ev) == -1; }},
        {"call without function", [&] { return media_channel_call(src, nullptr, nullptr, &t.ev) == -1; }},
        {"call of a dead channel", [&] { return media_channel_call(dead, fn, nullptr, &t.ev) == -1; }},
        {"ostream of a dead channel", [&] { return !media_ostream_create(dead, os->type, nullptr, &t.ev); }},
        {"ostream without type", [&] { return !media_ostream_create(src, nullptr, nullptr, &t.ev); }},
        {"ostream without minor type", [&] { return !media_ostream_create(src, &empty, nullptr, &t.ev); }},
        {"ostream of a type the class does not write",
         [&] { return !media_ostream_create(src, &mp3, nullptr, &t.ev); }},
        {"destroy a dead ostream", [&] { return media_ostream_destroy(dead_os, &t.ev) == -1; }},
        {"destroy a null istream", [&] { return media_istream_destroy(nullptr, &t.ev) == -1; }},
        {"format of a dead ostream",
         [&] { return media_ostream_set_format(dead_os, 0, nullptr, &t.ev) == -1; }},
        {"format length without record",
         [&] { return media_ostream_set_format(os, 4, nullptr, &t.ev) == -1; }},
        {"write to a dead ostream", [&] { return media_sample_write(dead_os, sample, &t.ev) == -1; }},
        {"write a dead sample", [&] { return media_sample_write(os, dead_sample, &t.ev) == -1; }},
        {"write without sample", [&] { return media_sample_write(os, nullptr, &t.ev) == -1; }},
    };
    for (const auto &[what, call] : calls) {
        // Cleared for each case, so that a line logged by an earlier refusal cannot satisfy the
        // check for this one.
        log->clear();
        EXPECT_TRUE(call()) << what;
        EXPECT_TRUE(log->any_contains("invalid param.") || log->any_contains("failed when")) << what;
        // An early return that skipped part of the way out would show here: G still taken, the
        // caller's count at 0, or its mutex free for others.
        EXPECT_TRUE(global_free_elsewhere()) << what;
        EXPECT_EQ(t.h.lockcounts, 1u) << what;
        EXPECT_FALSE(mutex_free_elsewhere(t.m)) << what;
    }
    // A channel found by its handle and destroyed before the call: no failure, and no line.
    log->clear();
    bool ran = false;
    auto mark = [](media_channel *, void *p, media_event *) -> int64_t {
        *static_cast<bool *>(p) = true;
        return 5;
    };
    // The answer 1 for a channel that is gone differs from the -1 of a failure and from the 5 that
    // mark returns, so a caller can tell the three apart.
    EXPECT_EQ(media__channel_call_if_live(dead, mark, &ran, &t.ev), 1);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(log->any_contains("err:"));
    EXPECT_EQ(t.h.lockcounts, 1u);
    EXPECT_EQ(media__channel_call_if_live(src, mark, &ran, &t.ev), 5);
    EXPECT_TRUE(ran);
    media_ctx_event_unlock(&t.ev, MLOG_AT);
    {
        media__global_guard g(MLOG_AT);
        // Gives back the holds taken at the start, again under G; these are the last references
        // that the test has on the dead records.
        media___object_release(dead);
        media___object_release(dead_sample);
        media___object_release(dead_os);
    }
    EXPECT_EQ(media_sample_destroy(sample), 0);
    EXPECT_EQ(media_sample_destroy(nullptr), -1);
    EXPECT_EQ(media_channel_destroy(src, nullptr), 0);
}

TEST_F(MediaChannel, ChannelsOfOneNameShareOneRecordUntilTheLastIsFreed) {
    media_channel *a = make("t_sink", "name=g");
    media_channel *b = make("t_src", "name=g");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(a->name, nullptr);
    EXPECT_EQ(a->name, b->name);
    EXPECT_EQ(a->name->channel_counts, 2u);
    EXPECT_EQ(a->name->channels, b);  // newest first
    EXPECT_EQ(module->name_counts, 1u);

    // A record held beyond its channels (here by this test) leaves the table at once.
    media_name *rec = a->name;
    {
        media__global_guard g(MLOG_AT);
        // Without this hold the record could be freed with channel b, and the reads of rec after
        // that would touch freed memory.
        media___object_hold(rec);
    }
    EXPECT_EQ(media_channel_destroy(a, nullptr), 0);
    EXPECT_EQ(rec->channel_counts, 1u);
    EXPECT_EQ(rec->channels, b);
    EXPECT_EQ(media_channel_destroy(b, nullptr), 0);
    // Dead while still in memory: the hold keeps the record readable but does not keep the name in
    // use.
    EXPECT_TRUE(media___object_dead(rec, media_kind_name));
    EXPECT_EQ(rec->channel_counts, 0u);
    media_channel *c = make("t_sink", "name=g");
    ASSERT_NE(c, nullptr);
    // The comparison is sound because rec is still held: its address cannot have been reused for
    // the new record.
    EXPECT_NE(c->name, rec);
    EXPECT_EQ(c->name->channel_counts, 1u);
    {
        media__global_guard g(MLOG_AT);
        media___object_release(rec);
    }
    EXPECT_EQ(module->name_counts, 1u);
    // With the hold released, the old record is gone and the one that c uses is left.
    EXPECT_EQ(live(media_kind_name), 1u);
    EXPECT_EQ(media_channel_destroy(c, nullptr), 0);
    EXPECT_EQ(live(media_kind_name), 0u);
    EXPECT_EQ(module->name_counts, 0u);
}

TEST_F(MediaChannel, DyingWhileItsInputsAreLinkedGivesNullAndLeavesNothing) {
    media_channel *src = make("t_src", "name=g");
    ASSERT_NE(src, nullptr);
    ASSERT_NE(testkit::src_open(src, "video", "h264/nal"), nullptr);
    media_channel_class *sink_class = cls("t_sink");
    // Both baselines are taken with src and its stream in place, so what remains above them must
    // come from the failed creation.
    const uint64_t class_uses = sink_class->obj.use_counts;
    const uint64_t channels = live(media_kind_channel);
    test_lock t;
    ASSERT_EQ(media_ctx_event_lock(&t.ev, MLOG_AT), 0);
    // The sink joins group "g", is linked to the video stream of src, and is destroyed from its
    // own "link.linked" event. The creation then finds its channel dead and must give null, not a
    // pointer to it.
    EXPECT_EQ(make("t_sink", "name=g\nt.destroy_on=link.linked", &t.ev), nullptr);
    EXPECT_TRUE(log->any_contains("failed when media__channel_try_create_istreams().")) << log->all();
    EXPECT_TRUE(global_free_elsewhere());
    // The failure happens deep inside the creation, after other locks were taken and left, and the
    // caller still has to get its own lock back exactly once.
    EXPECT_EQ(t.h.lockcounts, 1u);
    EXPECT_FALSE(mutex_free_elsewhere(t.m));
    media_ctx_event_unlock(&t.ev, MLOG_AT);
    EXPECT_EQ(sink_class->obj.use_counts, class_uses);
    EXPECT_EQ(live(media_kind_channel), channels);
    EXPECT_EQ(live(media_kind_istream), 0u);
    // The first "destroy" and the "link.unlinked" belong to the input stream, the last "destroy"
    // to the channel. The link was complete when the channel died, so it is undone with an event
    // of its own.
    EXPECT_EQ(testkit::events_of("event", "t_sink"),
              (std::vector<std::string>{"create", "link.check", "link.linked", "destroy", "link.unlinked",
                                        "destroy"}));
    EXPECT_EQ(media_channel_destroy(src, nullptr), 0);
}

TEST_F(MediaChannel, DestroySequenceOrder) {
    media_channel *src = make("t_src", "name=g");
    ASSERT_NE(src, nullptr);
    ASSERT_NE(testkit::src_open(src, "video", "h264/nal"), nullptr);
    media_channel *mid = make("t_xform_v", "name=g");  // takes the source's stream
    ASSERT_NE(mid, nullptr);
    media_type yuv{};
    yuv.major = MEDIA_LSTR("video");
    yuv.minor = MEDIA_LSTR("yuv/420p");
    // The output stream is made inside a call on mid, so the creation runs with the event and the
    // lock of that channel.
    ASSERT_EQ(call_in(mid,
                      [&](media_channel *ch, media_event *ev) -> int64_t {
                          return media_ostream_create(ch, &yuv, nullptr, ev) ? 0 : -1;
                      }),
              0);
    media_channel *sink = make("t_sink", "name=g");  // takes the newest video stream of the group
    ASSERT_NE(sink, nullptr);
    // The chain is now src to mid to sink. Destroying the middle one exercises both sides: an
    // input linked to a stream above and an output that feeds a channel below.
    ASSERT_EQ(sink->istream_linked_counts, 1u);
    EXPECT_EQ(sink->istreams->ostream->channel, mid);
    testkit::reset();
    EXPECT_EQ(media_channel_destroy(mid, nullptr), 0);
    // Its input stream, then its output stream (unlinking the sink's input), then the channel.
    EXPECT_EQ(testkit::events_of("event", "t_xform_v"),
              (std::vector<std::string>{"destroy", "link.unlinked", "destroy", "link.unlinked", "destroy"}));
    const auto ev = testkit::calls_of("event", "t_xform_v");
    ASSERT_EQ(ev.size(), 5u);
    // The event names alone do not say what was destroyed, so the kinds at positions 0, 2 and 4
    // pin the order: input, output, channel.
    EXPECT_EQ(ev[0].target_kind, media_kind_istream);
    EXPECT_EQ(ev[2].target_kind, media_kind_ostream);
    EXPECT_EQ(ev[4].target_kind, media_kind_channel);
    const auto mod = testkit::calls_of("module");
    ASSERT_FALSE(mod.empty());
    EXPECT_EQ(mod.back().type, "destroy");
    EXPECT_EQ(mod.back().target_kind, media_kind_channel);
    EXPECT_EQ(testkit::events_of("event", "t_sink"), (std::vector<std::string>{"link.unlinked"}));
    EXPECT_EQ(sink->istream_linked_counts, 0u);
    // The sink loses the link but keeps its input stream: one stream, none linked.
    EXPECT_EQ(sink->istream_counts, 1u);
    EXPECT_EQ(media_channel_destroy(sink, nullptr), 0);
    EXPECT_EQ(media_channel_destroy(src, nullptr), 0);
}

// A channel in the making destroyed by another thread after the graph's last look at it, before
// its class's "create" (G is free there; an incoming channel attached to a chl that goes meanwhile
// meets this). Thread "holder" takes the channel's lock before that look and keeps it until thread
// "killer" has destroyed the channel, so the class's "create" can only come to a dead channel: the
// class must not get it, and the creation gives null and leaves nothing.
struct create_race {
    // Guards holding, together with cv. The fields named, dead and destroyed are written by the
    // two threads without it, and may be read by the test only after both threads are joined.
    std::mutex m;
    std::condition_variable cv;
    bool holding = false;
    bool named = false;
    bool dead = false;
    // Starts at 1, which is neither the 0 of a successful destroy nor the -1 of a refused one, so
    // a killer that did not run is noticed.
    int64_t destroyed = 1;
    std::thread holder;
    std::thread killer;
};
// Set by the test just before the creation and taken by the handler, which is a plain function and
// has no other way to reach the race.
create_race *g_create_race = nullptr;

// Reads graph state under G. Each poll takes G anew and drops it again, so the threads being
// waited for can make progress in between.
bool under_g(const std::function<bool()> &f) {
    media__global_guard g(MLOG_AT);
    return f();
}

// Runs on the creating thread with the channel's lock held. It starts the holder, which cannot
// enter its call yet, then gives up the lock and waits until the holder has it. When it returns 0
// the creation goes on without that lock, and the later steps are left to the two threads.
int64_t racing_module_on_event(media_channel *c, media_event *ev) {
    create_race *r = g_create_race;
    if (!r || !media_event_is(ev->type, media_ev_create) ||
        media_object_kind_of(ev->target) != media_kind_channel)
        return 0;
    // Disarmed at once, so that a single creation is raced and a later event does not start
    // threads over those already running.
    g_create_race = nullptr;
    r->holder = std::thread([r, c] {
        call_in(c, [r](media_channel *ch, media_event *) -> int64_t {
            {
                std::lock_guard<std::mutex> g(r->m);
                r->holding = true;
            }
            r->cv.notify_all();
            // The name is opened after the graph's look at the module's answer.
            r->named = test_support::eventually([&] { return under_g([&] { return ch->name != nullptr; }); });
            // The destroy needs a thread of its own because the holder must stay inside its call.
            // The channel has to stop being live while the holder still has the lock; only then
            // does the holder return and let the lock go.
            r->killer = std::thread([r, ch] { r->destroyed = media_channel_destroy(ch, nullptr); });
            r->dead =
                test_support::eventually([&] { return under_g([&] { return !media__channel_live(ch); }); });
            return 0;
        });
    });
    // This handler gives its channel's lock away for good (the graph gives back no lock an event no
    // longer carries); the creation goes on once the holder has it.
    media_ctx_event_unlock(ev, MLOG_AT);
    ev->lock = nullptr;
    std::unique_lock<std::mutex> lk(r->m);
    // The predicate covers a holder that was faster than this wait and has already notified. The
    // time limit turns a holder that does not get the lock into a failed expectation on holding
    // instead of a hang.
    r->cv.wait_for(lk, std::chrono::seconds(10), [r] { return r->holding; });
    return 0;
}

class MediaChannelConcurrency : public media_test::graph_test {};

TEST_F(MediaChannelConcurrency, DestroyedBeforeItsClassCreateGetsNoCreate) {
    test_support::log_capture log;
    const media_module_desc d{0, nullptr, racing_module_on_event};
    media_module *m = media_module_create(&d);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(media_factory_create(m, "testkit.a", testkit_factory_entry, nullptr), nullptr);
    const uint64_t channels = live(media_kind_channel);
    create_race race;
    g_create_race = &race;
    media_channel *made = testkit::channel_create(m, "t_sink", "name=g");
    // The holder is joined first because it is the thread that assigns killer. Both must have
    // ended before the fields are read and before race goes out of scope. The joinable() checks
    // matter when the handler did not start the threads, since joining an empty std::thread
    // throws.
    if (race.holder.joinable()) race.holder.join();
    if (race.killer.joinable()) race.killer.join();
    g_create_race = nullptr;
    EXPECT_TRUE(race.holding);
    EXPECT_TRUE(race.named);
    EXPECT_TRUE(race.dead);
    EXPECT_EQ(race.destroyed, 0);
    EXPECT_EQ(made, nullptr);
    // The class sees the "destroy" without a "create" before it, as when the module refuses a
    // channel.
    EXPECT_EQ(testkit::events_of("event", "t_sink"), (std::vector<std::string>{"destroy"}));
    EXPECT_EQ(live(media_kind_channel), channels);
    EXPECT_EQ(m->name_counts, 0u);
    EXPECT_EQ(media_module_destroy(m), 0);
    EXPECT_EQ(log.count("maybe lost"), 0u) << log.all();
}

}  // namespace
