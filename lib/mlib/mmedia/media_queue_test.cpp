// Input queues: thread kinds, the jitter and delay rules (on the virtual clock), the bound of an
// input stream's queue, teardown, and a few runs on the system clock.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mmedia/media_test_support.h"
#include "mmedia/testkit/virtual_clock.h"

namespace {

using media_test::live;

// Reads graph state under G.
template <class F>
auto under_g(F &&f) {
    media__global_lock(MLOG_AT);
    auto r = f();
    media__global_unlock(MLOG_AT);
    return r;
}

std::vector<int64_t> stamps(const std::vector<testkit::delivery> &d) {
    std::vector<int64_t> out;
    for (const auto &x : d) out.push_back(x.time_stamp);
    return out;
}

std::vector<int64_t> range_of(int64_t from, int64_t to, int64_t step) {
    std::vector<int64_t> out;
    for (int64_t v = from; v <= to; v += step) out.push_back(v);
    return out;
}

// ---------------------------------------------------------------------------------------------
// A family of one class whose write handler can be held at a gate, for scenarios in which a
// queue thread must stay inside a delivery (real-time waits, bounded).

struct gate {
    std::mutex m;
    std::condition_variable cv;
    bool armed = false;  // deliveries wait for `open`
    bool open = false;
    int entered = 0;
    int left = 0;
    std::vector<int64_t> stamps;
    std::set<std::thread::id> threads;

    void reset() {
        std::lock_guard<std::mutex> g(m);
        armed = open = false;
        entered = left = 0;
        stamps.clear();
        threads.clear();
    }
    void arm() {
        std::lock_guard<std::mutex> g(m);
        armed = true;
        open = false;
    }
    void release() {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
    bool wait_entered(int n) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::seconds(10), [&] { return entered >= n; });
    }
    bool wait_left(int n) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::seconds(10), [&] { return left >= n; });
    }
};
gate g_gate;

int64_t probe_event(media_channel *, media_event *) {
    return 0;
}

int64_t probe_write(media_channel *, media_istream *, media_sample *s, media_event *) {
    std::unique_lock<std::mutex> lk(g_gate.m);
    ++g_gate.entered;
    g_gate.stamps.push_back(s->time_stamp);
    g_gate.threads.insert(std::this_thread::get_id());
    g_gate.cv.notify_all();
    if (g_gate.armed) g_gate.cv.wait_for(lk, std::chrono::seconds(10), [] { return g_gate.open; });
    ++g_gate.left;
    g_gate.cv.notify_all();
    return 0;
}

const media_channel_class_desc kProbe{MEDIA_LSTR("q_probe"), MEDIA_LSTR("pack:video/*,audio/*"),
                                      len_str{0, nullptr}, probe_event, probe_write};

int64_t probe_entry(media_factory *f, media_event *ev) {
    if (media_event_is(ev->type, media_ev_create) && !media_channel_class_create(f, &kProbe, ev)) return -1;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Fixtures

// The graph of the test kit with a source in group "g".
class queue_graph : public media_test::graph_fixture {
  protected:
    void SetUp() override {
        graph_fixture::SetUp();
        g_gate.reset();
        ASSERT_NE(media_factory_create(module, "probe.a", probe_entry, nullptr), nullptr);
    }
    void TearDown() override {
        g_gate.release();
        graph_fixture::TearDown();
    }
    // A source channel in group `group` with one stream of the type.
    media_ostream *source(const char *major = "video", const char *minor = "h264/nal",
                          const char *group = "g") {
        src = make("t_src", std::string("name=") + group);
        return src ? testkit::src_open(src, major, minor) : nullptr;
    }
    media_channel *sink(const std::string &params, const char *cls = "t_sink") {
        return make(cls, "name=g\n" + params);
    }
    int64_t write(media_ostream *os, int64_t ts, uint64_t flags = 0, uint64_t size = 16,
                  media_channel *from = nullptr) {
        testkit::write_spec w;
        w.ostream = os;
        w.time_stamp = ts;
        w.sample_id = static_cast<uint64_t>(ts);
        w.flags = flags;
        w.size = size;
        return testkit::src_write(from ? from : src, w);
    }
    static media_queue *queue_of(media_istream *is) {
        return under_g([&] { return is->queue_in_use; });
    }
    static int64_t jitter_of(media_istream *is) {
        return under_g([&] {
            return is->queue_in_use && is->queue_in_use->jitter ? is->queue_in_use->jitter->jitter : -1;
        });
    }
    media_channel *src = nullptr;
};

// On the virtual clock (installed before the module is made, removed after it went).
class MediaQueue : public queue_graph {
  protected:
    testkit::virtual_clock clock;
    // Advances to `t` (absolute), checking that the threads settled.
    void to(uint64_t t) {
        ASSERT_GE(t, clock.now());
        ASSERT_TRUE(clock.advance(t - clock.now()));
    }
};

// ---------------------------------------------------------------------------------------------
// Thread kinds

TEST_F(MediaQueue, EachThreadKindDeliversOnItsQueueThreadUnderTheChannelLockOnly) {
    struct row {
        const char *thread;
        bool own_per_istream;  // video and audio on two threads
    };
    for (const row &r :
         {row{"module", false}, row{"factory", false}, row{"channel", false}, row{"istream", true}}) {
        SCOPED_TRACE(r.thread);
        testkit::reset();
        media_channel *s = make("t_src", "name=k");
        media_ostream *v = testkit::src_open(s, "video", "h264/nal");
        media_ostream *a = testkit::src_open(s, "audio", "pcm");
        ASSERT_TRUE(v && a);
        media_channel *k = make("t_sink", std::string("name=k\nthread=") + r.thread);
        ASSERT_NE(k, nullptr);
        ASSERT_EQ(k->istream_counts, 2u);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(write(v, 10 * i, 0, 16, s), 0);
            ASSERT_EQ(write(a, 10 * i + 1, 0, 16, s), 0);
        }
        // No time passes: the signalled event woke the thread, not a poll.
        ASSERT_TRUE(clock.settle());
        const auto got = testkit::deliveries();
        // One thread keeps the arrival order; two threads keep it per stream.
        if (r.own_per_istream) {
            std::vector<int64_t> sv;
            std::vector<int64_t> sa;
            for (const auto &d : got) (d.time_stamp % 10 ? sa : sv).push_back(d.time_stamp);
            EXPECT_EQ(sv, (std::vector<int64_t>{0, 10, 20}));
            EXPECT_EQ(sa, (std::vector<int64_t>{1, 11, 21}));
        } else {
            EXPECT_EQ(stamps(got), (std::vector<int64_t>{0, 1, 10, 11, 20, 21}));
        }
        ASSERT_EQ(got.size(), 6u);
        std::set<std::thread::id> threads;
        for (const auto &d : got) {
            EXPECT_NE(d.thread, std::this_thread::get_id());
            EXPECT_TRUE(testkit::under_own_lock_only(d) || !media_lock_check_enabled());
            EXPECT_EQ(d.ostream, d.time_stamp % 10 ? a : v);
            EXPECT_EQ(d.tick, clock.now());
            threads.insert(d.thread);
        }
        EXPECT_EQ(threads.size(), r.own_per_istream ? 2u : 1u);
        media_istream *vi = k->istreams;
        media_istream *ai = vi->chl_next;
        const std::map<std::string, media_queue *> expected{{"module", &module->queue},
                                                            {"factory", &k->channel_class->factory->queue},
                                                            {"channel", &k->queue},
                                                            {"istream", &vi->queue}};
        EXPECT_EQ(queue_of(vi), expected.at(r.thread));
        EXPECT_EQ(queue_of(ai), r.own_per_istream ? &ai->queue : expected.at(r.thread));
        // Counted at arrival and again after the queued delivery.
        EXPECT_EQ(vi->samples, 6u);
        EXPECT_EQ(k->istream_samples, 6u);
        ASSERT_EQ(media_channel_destroy(k, nullptr), 0);
        ASSERT_EQ(media_channel_destroy(s, nullptr), 0);
    }
    // The module's and the factory's threads run until their owner goes.
    EXPECT_EQ(clock.threads(), 2);
}

TEST_F(MediaQueue, ModuleQueueDeliversTwoChannelsInArrivalOrderUnpacedEvenWithJitter) {
    media_channel *s1 = make("t_src", "name=g1");
    media_channel *s2 = make("t_src", "name=g2");
    media_ostream *o1 = testkit::src_open(s1, "video", "h264/nal");
    media_ostream *o2 = testkit::src_open(s2, "audio", "pcm");
    ASSERT_TRUE(o1 && o2);
    ASSERT_NE(make("t_sink", "name=g1\nthread=module\nflow_ctrl=jitter\nt.label=k1\njitter.init=900"),
              nullptr);
    ASSERT_NE(make("t_sink", "name=g2\nthread=module\nflow_ctrl=delay\nt.label=k2"), nullptr);
    const uint64_t t0 = clock.now();
    // A late sample (its time stamp far behind the clock) changes nothing: no flow rule here.
    ASSERT_EQ(write(o1, 0, 0, 16, s1), 0);
    ASSERT_EQ(write(o2, 5000, 0, 16, s2), 0);
    to(t0 + 2000);
    ASSERT_EQ(write(o1, 40, 0, 16, s1), 0);
    ASSERT_EQ(write(o2, 5040, 0, 16, s2), 0);
    ASSERT_EQ(write(o1, 80, 0, 16, s1), 0);
    ASSERT_TRUE(clock.settle());
    const auto got = testkit::deliveries();
    ASSERT_EQ(stamps(got), (std::vector<int64_t>{0, 5000, 40, 5040, 80}));
    EXPECT_EQ(got[0].who, "k1");
    EXPECT_EQ(got[1].who, "k2");
    EXPECT_EQ(got[0].tick, t0);
    for (size_t i = 2; i < got.size(); ++i) EXPECT_EQ(got[i].tick, t0 + 2000) << i;
    for (const auto &d : got) EXPECT_EQ(d.thread, got[0].thread);
    EXPECT_EQ(module->queue.jitter, nullptr);
    EXPECT_EQ(module->queue.delay, nullptr);
}

TEST_F(MediaQueue, SampleDestroyedByItsWriterIsDeliveredThenFreed) {
    media_ostream *os = source();
    ASSERT_NE(os, nullptr);
    media_channel *k = sink("thread=channel\nflow_ctrl=jitter\njitter.init=500");
    ASSERT_NE(k, nullptr);
    const uint64_t t0 = clock.now();
    ASSERT_EQ(write(os, 0), 0);  // src_write destroys the sample right after writing it
    ASSERT_TRUE(clock.settle());
    EXPECT_TRUE(testkit::deliveries().empty());
    EXPECT_EQ(live(media_kind_sample), 1u);  // held by its queue entry only
    EXPECT_EQ(under_g([&] { return k->queue.counts; }), 1u);
    to(t0 + 499);
    EXPECT_TRUE(testkit::deliveries().empty());
    to(t0 + 500);
    ASSERT_EQ(testkit::deliveries().size(), 1u);
    EXPECT_EQ(testkit::deliveries()[0].tick, t0 + 500);
    EXPECT_EQ(live(media_kind_sample), 0u);
    EXPECT_EQ(under_g([&] { return k->queue.counts + k->queue.bytes; }), 0u);
}

// ---------------------------------------------------------------------------------------------
// Jitter rule

TEST_F(MediaQueue, JitterRisesAtOnceAndFallsByAnEighthOnceASecond) {
    media_ostream *os = source();
    ASSERT_NE(os, nullptr);
    media_channel *k = sink("thread=istream\nflow_ctrl=jitter");
    ASSERT_NE(k, nullptr);
    const uint64_t b = clock.now();
    std::map<int64_t, uint64_t> written;  // time stamp -> write tick
    auto put = [&](int64_t ts) {
        written[ts] = clock.now();
        ASSERT_EQ(write(os, ts), 0);
        ASSERT_TRUE(clock.settle());
    };
    // On time: delivered at once.
    for (int64_t i = 0; i < 10; ++i) {
        to(b + 100 * i);
        put(100 * i);
    }
    media_istream *is = k->istreams;
    EXPECT_EQ(jitter_of(is), 0);
    // One sample 800 ms late.
    to(b + 1800);
    put(1000);
    EXPECT_EQ(jitter_of(is), 800);
    // Then every sample 100 ms behind its schedule; J read at each whole second.
    std::map<uint64_t, int64_t> j_at;
    for (int64_t ts = 1900; ts <= 11900; ts += 100) {
        to(b + static_cast<uint64_t>(ts) + 100);
        put(ts);
        if ((ts + 100) % 1000 == 0) j_at[static_cast<uint64_t>(ts) + 100] = jitter_of(is);
    }
    // Lowered first once the window (5 one-second steps) no longer holds the 800, then once a
    // second: J := (100 + 7 J) >> 3.
    const std::map<uint64_t, int64_t> expected{{2000, 800},  {3000, 800},  {4000, 800}, {5000, 800},
                                               {6000, 800},  {7000, 712},  {8000, 635}, {9000, 568},
                                               {10000, 509}, {11000, 457}, {12000, 412}};
    EXPECT_EQ(j_at, expected);
    to(b + 20000);
    const auto got = testkit::deliveries();
    ASSERT_EQ(got.size(), written.size());
    for (const auto &d : got) {
        const uint64_t w = written.at(d.time_stamp);
        if (d.time_stamp < 1000) {
            EXPECT_EQ(d.tick, w) << d.time_stamp;  // on time, J 0
        } else if (d.time_stamp == 1000) {
            EXPECT_EQ(d.tick, w);  // 800 late against J 800: due at once
        } else if (d.time_stamp <= 6200) {
            EXPECT_EQ(d.tick, w + 700) << d.time_stamp;  // held until 800 after its schedule
        }
    }
    EXPECT_EQ(stamps(got), [&] {
        std::vector<int64_t> v;
        for (const auto &kv : written) v.push_back(kv.first);
        return v;
    }());
}

TEST_F(MediaQueue, EarlySampleMovesTheBaseTickEarlier) {
    media_ostream *os = source();
    ASSERT_NE(os, nullptr);
    media_channel *k = sink("thread=istream\nflow_ctrl=jitter");
    ASSERT_NE(k, nullptr);
    const uint64_t b = clock.now();
    ASSERT_EQ(write(os, 0), 0);
    to(b + 400);
    ASSERT_EQ(write(os, 1000), 0);
    ASSERT_TRUE(clock.settle());
    media_istream *is = k->istreams;
    EXPECT_EQ(under_g([&] { return is->base_tick; }), static_cast<int64_t>(b) - 600);
    EXPECT_EQ(jitter_of(is), 0);
    const auto got = testkit::deliveries();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].tick, b + 400);
}

TEST_F(MediaQueue, JitterSettingsAreClampedAndEveryRangePlays) {
    struct row {
        const char *params;
        int64_t min, max, j, range;
    };
    const row rows[] = {
        {"", 0, 5000, 0, 5000},
        {"jitter.min=200\njitter.init=100", 200, 5000, 200, 5000},
        {"jitter.min=700\njitter.max=300", 700, 700, 700, 5000},
        {"jitter.init=9000", 0, 5000, 5000, 5000},
        {"jitter.range=300", 0, 5000, 0, 1000},
        {"jitter.range=4096999", 0, 5000, 0, 4096000},
        {"jitter.range=1000000000", 0, 5000, 0, 4096000},
        {"jitter.max=0x1f4\njitter.init=-1", 0, 500, 500, 5000},  // -1 compares unsigned: above the maximum
    };
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.params);
        testkit::reset();
        const std::string group = "j" + std::to_string(n++);
        media_channel *s = make("t_src", "name=" + group);
        media_ostream *os = testkit::src_open(s, "video", "h264/nal");
        media_channel *k =
            make("t_sink", "name=" + group + "\nthread=channel\nflow_ctrl=jitter\n" + r.params);
        ASSERT_TRUE(os && k);
        const uint64_t t0 = clock.now();
        ASSERT_EQ(write(os, 0, 0, 16, s), 0);
        const media_queue_jitter *j = k->queue.jitter;
        ASSERT_NE(j, nullptr);
        EXPECT_EQ(j->min, r.min);
        EXPECT_EQ(j->max, r.max);
        EXPECT_EQ(j->jitter, r.j);
        EXPECT_EQ(j->range, r.range);
        EXPECT_EQ(j->stat->levels[0].steps, static_cast<uint64_t>(r.range / 1000));
        // The first sample is due J after its own schedule.
        ASSERT_TRUE(clock.advance(static_cast<uint64_t>(r.j)));
        ASSERT_EQ(testkit::deliveries().size(), 1u);
        EXPECT_EQ(testkit::deliveries()[0].tick, t0 + static_cast<uint64_t>(r.j));
        ASSERT_EQ(media_channel_destroy(k, nullptr), 0);
        ASSERT_EQ(media_channel_destroy(s, nullptr), 0);
    }
    EXPECT_FALSE(log->any_contains("failed when create")) << log->all();
}

TEST_F(MediaQueue, JitterMaximumCapsALateness) {
    media_ostream *os = source();
    ASSERT_NE(os, nullptr);
    media_channel *k = sink("thread=channel\nflow_ctrl=jitter\njitter.max=500");
    ASSERT_NE(k, nullptr);
    const uint64_t b = clock.now();
    ASSERT_EQ(write(os, 0), 0);
    to(b + 2000);
    ASSERT_EQ(write(os, 0 + 0), 0);  // same time stamp 2000 ms later: 2000 late
    ASSERT_TRUE(clock.settle());
    EXPECT_EQ(jitter_of(k->istreams), 500);
    EXPECT_EQ(testkit::deliveries().size(), 2u);  // 2000 late is past J: due at once
}

TEST_F(MediaQueue, StalledLiveSourceRaisesJitterToTheStallWhereItStays) {
    media_ostream *os = source();
    ASSERT_NE(os, nullptr);
    media_channel *k = sink("thread=istream\nflow_ctrl=jitter");
    ASSERT_NE(k, nullptr);
    const uint64_t b = clock.now();
    std::map<int64_t, uint64_t> written;
    int64_t ts = 0;
    for (; ts < 2000; ts += 40) {
        to(b + static_cast<uint64_t>(ts));
        written[ts] = clock.now();
        ASSERT_EQ(write(os, ts), 0);
    }
    // 3000 ms without a sample, then real time again: every later sample is 3000 ms late.
    std::vector<int64_t> js;
    for (; ts < 14000; ts += 40) {
        to(b + static_cast<uint64_t>(ts) + 3000);
        written[ts] = clock.now();
        ASSERT_EQ(write(os, ts), 0);
        if (ts % 1000 == 0) js.push_back(jitter_of(k->istreams));
    }
    ASSERT_TRUE(clock.settle());
    EXPECT_EQ(js, std::vector<int64_t>(js.size(), 3000));
    const auto got = testkit::deliveries();
    ASSERT_EQ(got.size(), written.size());
    for (const auto &d : got) EXPECT_EQ(d.tick, written.at(d.time_stamp)) << d.time_stamp;  // as they arrive
}

// ---------------------------------------------------------------------------------------------
// Delay rule

TEST_F(MediaQueue, DelayBuffersASpanThenPlaysAtTimeStampPace) {
    media_ostream *os = source("audio", "pcm");
    ASSERT_NE(os, nullptr);
    media_channel *k = sink("thread=istream\nflow_ctrl=delay\ndelay.buf.min=3000");
    ASSERT_NE(k, nullptr);
    const uint64_t b = clock.now();
    for (int64_t ts = 0; ts < 3000; ts += 100) ASSERT_EQ(write(os, ts), 0);
    to(b + 500);
    EXPECT_TRUE(testkit::deliveries().empty());
    for (int64_t ts = 3000; ts < 5000; ts += 100) ASSERT_EQ(write(os, ts), 0);  // spans 3000 now
    to(b + 8000);
    const auto got = testkit::deliveries();
    ASSERT_EQ(stamps(got), range_of(0, 4900, 100));
    // Play began at most one buffering sleep (10 ms) after the span was there, then the pace.
    const uint64_t start = got[0].tick;
    EXPECT_GE(start, b + 500);
    EXPECT_LE(start, b + 510);
    for (const auto &d : got) EXPECT_EQ(d.tick, start + static_cast<uint64_t>(d.time_stamp)) << d.time_stamp;
}

TEST_F(MediaQueue, DelayPlaysAfterSilenceAndBuffersAgainAfterADrySpell) {
    media_ostream *os = source("audio", "pcm");
    ASSERT_NE(os, nullptr);
    media_channel *k = sink("thread=channel\nflow_ctrl=delay\ndelay.buf.min=3000");
    ASSERT_NE(k, nullptr);
    const uint64_t b = clock.now();
    for (int64_t ts = 0; ts < 500; ts += 100) ASSERT_EQ(write(os, ts), 0);
    to(b + 2999);
    EXPECT_TRUE(testkit::deliveries().empty());
    to(b + 3000);  // 3000 ms without a sample
    ASSERT_EQ(stamps(testkit::deliveries()), (std::vector<int64_t>{0}));
    EXPECT_EQ(testkit::deliveries()[0].tick, b + 3000);
    to(b + 3399);
    ASSERT_EQ(stamps(testkit::deliveries()), range_of(0, 300, 100));
    EXPECT_EQ(under_g([&] { return k->queue.delay->buffering; }), 0);
    to(b + 3400);
    ASSERT_EQ(stamps(testkit::deliveries()), range_of(0, 400, 100));
    EXPECT_EQ(testkit::deliveries().back().tick, b + 3400);
    // The queue ran dry: the next samples are buffered again with a new clock.
    EXPECT_EQ(under_g([&] { return k->queue.delay->buffering; }), 1);
    to(b + 5000);
    for (int64_t ts = 10000; ts < 10300; ts += 100) ASSERT_EQ(write(os, ts), 0);
    to(b + 7999);
    EXPECT_EQ(testkit::deliveries().size(), 5u);
    to(b + 8200);
    const auto got = testkit::deliveries();
    ASSERT_EQ(stamps(got), (std::vector<int64_t>{0, 100, 200, 300, 400, 10000, 10100, 10200}));
    EXPECT_EQ(got[5].tick, b + 8000);
    EXPECT_EQ(got[7].tick, b + 8200);
}

TEST_F(MediaQueue, DelayJumpEmptiesTheQueueAndTheClockRunsOn) {
    media_ostream *os = source("audio", "pcm");
    ASSERT_NE(os, nullptr);
    media_channel *k = sink("thread=istream\nflow_ctrl=delay\ndelay.buf.min=3000");
    ASSERT_NE(k, nullptr);
    const uint64_t b = clock.now();
    for (int64_t ts = 0; ts <= 3000; ts += 100) ASSERT_EQ(write(os, ts), 0);
    to(b + 1000);
    const uint64_t start = testkit::deliveries().at(0).tick;
    ASSERT_LE(start, b + 10);
    const size_t before = testkit::deliveries().size();
    media_queue *q = queue_of(k->istreams);
    ASSERT_GT(under_g([&] { return q->counts; }), 10u);
    // 10000 ms ahead of the newest (3000): above the default discard maximum of 9000.
    ASSERT_EQ(write(os, 13000), 0);
    EXPECT_EQ(under_g([&] { return q->counts; }), 1u);
    EXPECT_TRUE(log->any_contains("discarded[")) << log->all();
    to(start + 12999);
    EXPECT_EQ(testkit::deliveries().size(), before);
    to(start + 13000);
    const auto got = testkit::deliveries();
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().time_stamp, 13000);
    EXPECT_EQ(got.back().tick, start + 13000);
    // A jump backwards beyond three buffer minimums empties it as well.
    ASSERT_EQ(write(os, 20000), 0);
    ASSERT_EQ(write(os, 20000 - 9001), 0);
    EXPECT_EQ(under_g([&] { return q->counts; }), 1u);
    EXPECT_EQ(log->count("discarded["), 2u);
}

TEST_F(MediaQueue, DelayPausesAVideoSourceOnceAndPlaysItBelowTheMinimum) {
    struct row {
        const char *major;
        const char *minor;
        bool paces;
    };
    int n = 0;
    for (const row &r : {row{"video", "h264/nal", true}, row{"audio", "aac/adts", false}}) {
        SCOPED_TRACE(r.major);
        testkit::reset();
        const std::string group = "p" + std::to_string(n++);
        media_channel *s = make("t_src", "name=" + group);
        media_ostream *os = testkit::src_open(s, r.major, r.minor);
        media_channel *k =
            make("t_sink", "name=" + group + "\nthread=istream\nflow_ctrl=delay\ndelay.buf.min=3000");
        ASSERT_TRUE(os && k);
        const uint64_t b = clock.now();
        for (int64_t ts = 0; ts <= 6900; ts += 100) ASSERT_EQ(write(os, ts, 0, 16, s), 0);
        // 70 queued, spanning 6900 > 6000: "pause" once, at the start of play (or, when play
        // began while the writes went on, at the next look, 100 ms later at most).
        to(b + 100);
        std::vector<std::string> ctrl;
        for (const auto &c : testkit::calls_of("event", "t_src"))
            if (c.type == "ctrl" && c.sub != "open") ctrl.push_back(c.sub);
        EXPECT_EQ(ctrl, r.paces ? std::vector<std::string>{"pause"} : std::vector<std::string>{});
        if (r.paces) {
            const auto c = testkit::calls_of("event", "t_src").back();
            EXPECT_EQ(c.target, os);
            EXPECT_EQ(c.source, k->istreams);
            EXPECT_EQ(c.params, nullptr);
        }
        // Play started at the writes or at the end of the buffering sleep they met.
        ASSERT_FALSE(testkit::deliveries().empty());
        const uint64_t start = testkit::deliveries()[0].tick;
        ASSERT_LE(start, b + 10);
        // The span falls below 3000 once the head passes 3900: "play".
        to(start + 3899);
        ctrl.clear();
        for (const auto &c : testkit::calls_of("event", "t_src"))
            if (c.type == "ctrl" && c.sub != "open") ctrl.push_back(c.sub);
        EXPECT_EQ(ctrl, r.paces ? (std::vector<std::string>{"pause"}) : std::vector<std::string>{});
        to(start + 3900);
        ctrl.clear();
        for (const auto &c : testkit::calls_of("event", "t_src"))
            if (c.type == "ctrl" && c.sub != "open") ctrl.push_back(c.sub);
        EXPECT_EQ(ctrl, r.paces ? (std::vector<std::string>{"pause", "play"}) : std::vector<std::string>{});
        to(b + 8000);
        EXPECT_EQ(testkit::deliveries().size(), 70u);
        ASSERT_EQ(media_channel_destroy(k, nullptr), 0);
        ASSERT_EQ(media_channel_destroy(s, nullptr), 0);
    }
}

TEST_F(MediaQueue, SourceDestroyedDuringItsPauseLeavesTheQueueSound) {
    media_ostream *os = source();
    ASSERT_NE(os, nullptr);
    media_channel *k = sink("thread=channel\nflow_ctrl=delay\ndelay.buf.min=3000");
    ASSERT_NE(k, nullptr);
    // The module's handler destroys the source while it handles "pause" (the queue thread has
    // let G go for the call): stream and channel must outlive the call.
    testkit::set_module_destroy_on("ctrl.pause");
    const uint64_t b = clock.now();
    // The queue pauses its source once it holds more than twice its buffer (6000 ms): only the
    // last write brings it there (whether or not the queue played its first sample meanwhile), so
    // every write finds the source still there, whenever the queue's thread looks.
    for (int64_t ts = 0; ts <= 6000; ts += 100) ASSERT_EQ(write(os, ts), 0);
    ASSERT_EQ(write(os, 6200), 0);
    to(b + 8000);
    EXPECT_TRUE(log->any_contains("failed when ctrl(pause) ostream[")) << log->all();
    EXPECT_EQ(cls("t_src")->channel_counts, 0u);
    EXPECT_EQ(k->istreams->ostream, nullptr);
    // Still played out, unlinked from the pause on (which came at the start of play, or right
    // after the first sample when play began during the writes).
    const auto got = testkit::deliveries();
    EXPECT_EQ(got.size(), 62u);
    const auto unlinked = static_cast<size_t>(std::count_if(
        got.begin(), got.end(), [](const testkit::delivery &d) { return d.ostream == nullptr; }));
    EXPECT_GE(unlinked, 61u);
    EXPECT_EQ(log->count("unlinked: plays out"), 1u) << "one line for the channel, not one a sample";
}

TEST_F(MediaQueue, ChannelQueueGivesVideoAndAudioOneClockAndOneBuffer) {
    src = make("t_src", "name=g");
    media_ostream *v = testkit::src_open(src, "video", "h264/nal");
    media_ostream *a = testkit::src_open(src, "audio", "pcm");
    ASSERT_TRUE(v && a);
    media_channel *k = sink("thread=channel\nflow_ctrl=delay\ndelay.buf.min=1000");
    ASSERT_NE(k, nullptr);
    const uint64_t b = clock.now();
    // Video every 40 ms, audio every 64 ms: the span of both together reaches 1000 first.
    std::vector<int64_t> all;
    for (int64_t ts = 0; ts <= 1000; ts += 40) all.push_back(ts);
    for (int64_t ts = 1; ts <= 1000; ts += 64) all.push_back(ts);
    std::sort(all.begin(), all.end());
    for (int64_t ts : all) ASSERT_EQ(write(ts % 2 ? a : v, ts), 0);
    EXPECT_EQ(queue_of(k->istreams), &k->queue);
    EXPECT_EQ(queue_of(k->istreams->chl_next), &k->queue);
    to(b + 2000);
    const auto got = testkit::deliveries();
    ASSERT_EQ(stamps(got), all);
    for (const auto &d : got)
        EXPECT_EQ(d.tick, got[0].tick + static_cast<uint64_t>(d.time_stamp)) << d.time_stamp;
    EXPECT_LE(got[0].tick, b + 10);
}

// ---------------------------------------------------------------------------------------------
// Bound of an input stream's queue

TEST_F(MediaQueue, OverItsBoundAStreamDropsItsOldestEntries) {
    struct row {
        const char *name;
        const char *major;
        const char *minor;
        const char *params;
        uint64_t size;
        int64_t key_every;  // key frame every n samples (0: none)
        std::vector<int64_t> kept;
        uint64_t drops;
    };
    const row rows[] = {
        // Audio: the oldest go one by one until 1000 ms remain.
        {"audio span", "audio", "pcm", "queue.max.ms=1000", 16, 0, range_of(1000, 2000, 100), 10},
        // Video: from the oldest up to the next key frame.
        {"video span", "video", "h264/nal", "queue.max.ms=1000", 16, 5, range_of(1000, 2000, 100), 10},
        // Bytes: 1000 bytes hold three samples of 300.
        {"audio bytes", "audio", "pcm", "queue.max.bytes=1000", 300, 0, range_of(1800, 2000, 100), 18},
        {"video bytes", "video", "h264/nal", "queue.max.bytes=1000", 300, 3, range_of(1800, 2000, 100), 18},
        // Defaults: 20 s and 64 MiB.
        {"defaults", "audio", "pcm", "", 16, 0, range_of(0, 2000, 100), 0},
    };
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        testkit::reset();
        log->clear();
        const std::string group = "b" + std::to_string(n++);
        media_channel *s = make("t_src", "name=" + group);
        media_ostream *os = testkit::src_open(s, r.major, r.minor);
        // Held back for a minute: nothing leaves the queue while the test writes.
        media_channel *k = make("t_sink", "name=" + group +
                                              "\nthread=istream\nflow_ctrl=jitter\njitter.init=60000\n"
                                              "jitter.max=60000\n" +
                                              r.params);
        ASSERT_TRUE(os && k);
        for (int64_t i = 0; i <= 20; ++i) {
            const bool key = r.key_every && i % r.key_every == 0;
            ASSERT_EQ(write(os, 100 * i, key ? uint64_t{media_sample_flag_key} : uint64_t{0}, r.size, s), 0);
        }
        media_istream *is = k->istreams;
        std::vector<int64_t> kept;
        under_g([&] {
            if (const media_queue_entry *e = is->queue_entries) do {
                    kept.push_back(e->sample->time_stamp);
                    e = e->istream_next;
                } while (e != is->queue_entries);
            return 0;
        });
        EXPECT_EQ(kept, r.kept);
        EXPECT_EQ(is->queue_drops, r.drops);
        EXPECT_EQ(is->queue_entry_counts, r.kept.size());
        EXPECT_EQ(is->queue_bytes, r.kept.size() * r.size);
        EXPECT_EQ(is->queue.counts, r.kept.size());
        EXPECT_EQ(live(media_kind_sample), r.kept.size());  // dropped samples are freed
        // One warning for the whole burst (video drops come in steps, until the queue drains).
        EXPECT_EQ(log->count("over its bound"), r.drops ? 1u : 0u) << log->all();
        char buf[4096];
        const char *argv[] = {"--type", "istream", "--filter", ""};
        ASSERT_GT(media_dump(module, 4, argv, buf, nullptr, 0, 0, sizeof buf), 0);
        EXPECT_NE(std::string(buf).find("drops[" + std::to_string(r.drops) + "]"), std::string::npos) << buf;
        ASSERT_EQ(media_channel_destroy(k, nullptr), 0);
        ASSERT_EQ(media_channel_destroy(s, nullptr), 0);
        EXPECT_EQ(live(media_kind_sample), 0u);
    }
}

TEST_F(MediaQueue, DelayRuleKeepsItsSpansUnderAShorterBound) {
    media_ostream *os = source("audio", "pcm");
    ASSERT_NE(os, nullptr);
    // A bound of 1000 ms would never let 3000 ms be buffered: the bound rises to the rule's
    // discard maximum (9000).
    media_channel *k = sink("thread=istream\nflow_ctrl=delay\ndelay.buf.min=3000\nqueue.max.ms=1000");
    ASSERT_NE(k, nullptr);
    media_istream *is = k->istreams;
    const uint64_t b = clock.now();
    for (int64_t ts = 0; ts < 3000; ts += 100) ASSERT_EQ(write(os, ts), 0);
    // The thread buffers: it sleeps (10 ms) until it looks again.
    ASSERT_TRUE(clock.settle());
    EXPECT_EQ(under_g([&] { return is->queue_drops; }), 0u);
    EXPECT_EQ(under_g([&] { return is->queue_entry_counts; }), 30u);
    // Above a span of 9000 the oldest go: 0 at 9100, 100 at 9200.
    for (int64_t ts = 3000; ts <= 9200; ts += 100) ASSERT_EQ(write(os, ts), 0);
    EXPECT_EQ(under_g([&] { return is->queue_entries->sample->time_stamp; }), 200);
    EXPECT_EQ(under_g([&] { return is->queue_drops; }), 2u);
    // Play starts with the head at the thread's next look.
    to(b + 10);
    ASSERT_EQ(stamps(testkit::deliveries()), (std::vector<int64_t>{200}));
    EXPECT_EQ(testkit::deliveries()[0].tick, b + 10);
}

TEST_F(MediaQueue, EachBurstOfDropsWarnsOnce) {
    media_ostream *os = source("audio", "pcm");
    ASSERT_NE(os, nullptr);
    media_channel *k = sink("thread=istream\nflow_ctrl=jitter\njitter.init=1000\nqueue.max.ms=500");
    ASSERT_NE(k, nullptr);
    const uint64_t b = clock.now();
    // 100 samples at once, then the queue drains, then another burst.
    for (int64_t ts = 0; ts < 10000; ts += 100) ASSERT_EQ(write(os, ts), 0);
    EXPECT_EQ(log->count("over its bound"), 1u);
    EXPECT_EQ(k->istreams->queue_drops, 94u);
    to(b + 20000);
    EXPECT_EQ(under_g([&] { return k->istreams->queue_entry_counts; }), 0u);
    // On the schedule (the early first burst moved it 9900 ms earlier): held by J again.
    for (int64_t ts = 29900; ts < 31900; ts += 100) ASSERT_EQ(write(os, ts), 0);
    EXPECT_EQ(log->count("over its bound"), 2u);
    EXPECT_EQ(k->istreams->queue_drops, 94u + 14u);
}

// ---------------------------------------------------------------------------------------------
// Teardown

TEST_F(MediaQueue, DestroyingAChannelDrainsItsQueueAndEndsItsThread) {
    for (const char *thread : {"channel", "istream"}) {
        SCOPED_TRACE(thread);
        testkit::reset();
        media_ostream *os = source();
        ASSERT_NE(os, nullptr);
        media_channel *k = sink(std::string("flow_ctrl=jitter\njitter.init=1000\nthread=") + thread);
        ASSERT_NE(k, nullptr);
        for (int64_t ts = 0; ts < 500; ts += 40) ASSERT_EQ(write(os, ts), 0);
        ASSERT_TRUE(clock.settle());
        EXPECT_EQ(live(media_kind_sample), 13u);
        EXPECT_EQ(clock.threads(), 1);
        ASSERT_EQ(media_channel_destroy(k, nullptr), 0);
        EXPECT_EQ(live(media_kind_sample), 0u);
        EXPECT_TRUE(testkit::deliveries().empty());
        // The thread left its loop before the destroy returned; it only had to let G go.
        for (int i = 0; i < 1000 && clock.threads(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(clock.threads(), 0);
        ASSERT_EQ(media_channel_destroy(src, nullptr), 0);
    }
}

TEST_F(MediaQueue, DestroyWaitsForADeliveryInProgress) {
    media_ostream *os = source();
    ASSERT_NE(os, nullptr);
    media_channel *k = sink("thread=channel", "q_probe");
    ASSERT_NE(k, nullptr);
    g_gate.arm();
    ASSERT_EQ(write(os, 0), 0);
    ASSERT_EQ(write(os, 40), 0);
    ASSERT_TRUE(g_gate.wait_entered(1));
    std::atomic<bool> destroyed{false};
    std::thread t([&] {
        EXPECT_EQ(media_channel_destroy(k, nullptr), 0);
        destroyed = true;
    });
    // The destroy waits while the handler is held; G stays free meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(destroyed.load());
    EXPECT_TRUE(media_test::global_free_elsewhere());
    g_gate.release();
    t.join();
    EXPECT_TRUE(destroyed.load());
    std::lock_guard<std::mutex> g(g_gate.m);
    EXPECT_EQ(g_gate.left, 1);  // the second sample was drained, not delivered
    EXPECT_EQ(live(media_kind_sample), 0u);
}

TEST_F(MediaQueue, HandlerDestroyingItsChannelOnItsQueueThreadDoesNotWaitForItself) {
    for (const char *thread : {"channel", "istream", "module"}) {
        SCOPED_TRACE(thread);
        testkit::reset();
        media_ostream *os = source();
        ASSERT_NE(os, nullptr);
        media_channel *k = sink(std::string("t.destroy_at=2\nthread=") + thread);
        ASSERT_NE(k, nullptr);
        for (int64_t ts = 0; ts < 200; ts += 40) ASSERT_EQ(write(os, ts), 0);
        ASSERT_TRUE(clock.settle());
        EXPECT_EQ(stamps(testkit::deliveries()), (std::vector<int64_t>{0, 40}));
        EXPECT_EQ(cls("t_sink")->channel_counts, 0u);
        EXPECT_EQ(live(media_kind_sample), 0u);
        EXPECT_EQ(clock.threads(), std::string(thread) == "module" ? 1 : 0);
        ASSERT_EQ(media_channel_destroy(src, nullptr), 0);
    }
}

TEST_F(MediaQueue, DestroyedInputStreamLeavesTheSharedModuleQueue) {
    media_ostream *os = source();
    ASSERT_NE(os, nullptr);
    media_channel *busy = sink("thread=module", "q_probe");
    media_channel *other = sink("thread=module\nt.label=other");
    ASSERT_TRUE(busy && other);
    g_gate.arm();
    ASSERT_EQ(write(os, 0), 0);
    ASSERT_TRUE(g_gate.wait_entered(1));  // the module's thread is held in the first delivery
    for (int64_t ts = 40; ts < 200; ts += 40) ASSERT_EQ(write(os, ts), 0);
    media_istream *gone = other->istreams;
    EXPECT_EQ(under_g([&] { return gone->queue_entry_counts; }), 5u);
    EXPECT_EQ(under_g([&] { return module->queue.counts; }), 9u);
    ASSERT_EQ(media_istream_destroy(gone, nullptr), 0);
    EXPECT_EQ(under_g([&] { return module->queue.counts; }), 4u);
    g_gate.release();
    ASSERT_TRUE(g_gate.wait_left(5));
    ASSERT_TRUE(clock.settle());
    EXPECT_TRUE(testkit::deliveries("other").empty());
    std::lock_guard<std::mutex> g(g_gate.m);
    EXPECT_EQ(g_gate.stamps, (std::vector<int64_t>{0, 40, 80, 120, 160}));
}

// Input streams unlinked while their samples wait still receive them; the channel says once that
// it plays out without its source, not once a sample nor once a stream (each stream on a queue
// thread of its own here). The jitter outlasts the span written at once (360 ms): a sample ahead
// of the schedule moves it earlier, so a shorter jitter makes the first samples due at once, and
// their queue threads may take them before the streams are unlinked.
TEST_F(MediaQueue, InputStreamUnlinkedWhileItsSamplesWaitStillReceivesThem) {
    media_ostream *v = source();
    ASSERT_NE(v, nullptr);
    media_ostream *a = testkit::src_open(src, "audio", "pcm");
    ASSERT_NE(a, nullptr);
    media_channel *k = sink("thread=istream\nflow_ctrl=jitter\njitter.init=500");
    ASSERT_NE(k, nullptr);
    const uint64_t b = clock.now();
    for (int64_t ts = 0; ts < 400; ts += 40) {
        ASSERT_EQ(write(v, ts), 0);
        ASSERT_EQ(write(a, ts + 1), 0);
    }
    ASSERT_EQ(media_ostream_destroy(v, nullptr), 0);
    ASSERT_EQ(media_ostream_destroy(a, nullptr), 0);
    EXPECT_EQ(k->istreams->ostream, nullptr);
    EXPECT_TRUE(testkit::deliveries().empty());
    to(b + 1000);
    const auto got = testkit::deliveries();
    EXPECT_EQ(got.size(), 20u);
    for (const auto &d : got) EXPECT_EQ(d.ostream, nullptr);
    EXPECT_EQ(log->count("unlinked: plays out"), 1u) << log->all();
}

TEST_F(MediaQueue, DestroyingTheModuleStopsItsQueueAndEveryOtherOne) {
    media_channel *s = make("t_src", "name=g");
    media_ostream *os = testkit::src_open(s, "video", "h264/nal");
    ASSERT_NE(os, nullptr);
    for (const char *thread : {"module", "factory", "channel", "istream"})
        ASSERT_NE(make("t_sink", std::string("name=g\nflow_ctrl=delay\nthread=") + thread), nullptr);
    for (int64_t ts = 0; ts < 400; ts += 40) ASSERT_EQ(write(os, ts, 0, 16, s), 0);
    ASSERT_TRUE(clock.settle());
    EXPECT_EQ(clock.threads(), 4);
    EXPECT_GT(live(media_kind_sample), 0u);  // the delay rule buffers
    ASSERT_EQ(media_module_destroy(module), 0);
    module = nullptr;
    for (int i = 0; i < 1000 && clock.threads(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(clock.threads(), 0);
    for (int k = 0; k < media_kind_counts; ++k) EXPECT_EQ(live(k), 0u) << media_object_kinds[k].name.data;
}

TEST_F(MediaQueue, IdleLimitRunsOnTheVirtualClock) {
    media_channel *idle = make("t_sink", "name=lonely\nt.flags=4");
    ASSERT_NE(idle, nullptr);
    ASSERT_TRUE(clock.advance(10000));
    media_channel *a = make("t_sink");
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(media___object_live(idle, media_kind_channel));
    ASSERT_TRUE(clock.advance(1));
    media_channel *b = make("t_sink");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(module->stat.idle_counts, 1u);
    EXPECT_EQ(cls("t_sink")->channel_counts, 2u);
}

// ---------------------------------------------------------------------------------------------
// Failures

TEST_F(MediaQueue, FailedPreparationLeavesTheSampleUndeliveredAndTheNextOneTries) {
    media_ostream *os = source();
    ASSERT_NE(os, nullptr);
    media_channel *k = sink("thread=istream\nflow_ctrl=jitter");
    ASSERT_NE(k, nullptr);
    const uint64_t b = clock.now();
    // The sample's allocation, then the jitter state's.
    media__alloc_fail_nth(2, true);
    EXPECT_EQ(write(os, 0), -1);
    EXPECT_FALSE(media__alloc_fail_armed());
    EXPECT_TRUE(log->any_contains("failed when create jitter.")) << log->all();
    EXPECT_TRUE(log->any_contains("failed when create thread for queue.")) << log->all();
    media_istream *is = k->istreams;
    EXPECT_EQ(is->samples, 0u);
    EXPECT_EQ(is->queue_in_use, nullptr);
    EXPECT_EQ(clock.threads(), 0);
    to(b + 100);
    ASSERT_EQ(write(os, 100), 0);
    ASSERT_TRUE(clock.settle());
    EXPECT_EQ(stamps(testkit::deliveries()), (std::vector<int64_t>{100}));
    EXPECT_EQ(under_g([&] { return is->base_tick; }), static_cast<int64_t>(b) + 100);
    // No memory for an entry: the write reports it and nothing is queued.
    media__alloc_fail_nth(2, true);
    EXPECT_EQ(write(os, 140), -3);
    EXPECT_TRUE(log->any_contains("failed when malloc() sample-ref failed asyn.")) << log->all();
    ASSERT_TRUE(clock.settle());
    EXPECT_EQ(testkit::deliveries().size(), 1u);
    EXPECT_EQ(live(media_kind_sample), 0u);
}

// ---------------------------------------------------------------------------------------------
// On the system clock, with small numbers

class MediaQueueRealClock : public queue_graph {
  protected:
    // Waits (bounded) until `n` deliveries were recorded.
    static bool wait_deliveries(size_t n) {
        for (int i = 0; i < 5000; ++i) {
            if (testkit::deliveries().size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
};

TEST_F(MediaQueueRealClock, QueuesDeliverOnTheirThreadsAndHoldAsTheRulesSay) {
    media_ostream *os = source();
    ASSERT_NE(os, nullptr);
    ASSERT_NE(sink("thread=module\nt.label=m"), nullptr);
    ASSERT_NE(sink("thread=istream\nflow_ctrl=jitter\njitter.init=30\nt.label=j"), nullptr);
    ASSERT_NE(sink("thread=channel\nflow_ctrl=delay\ndelay.buf.min=40\nt.label=d"), nullptr);
    const uint64_t t0 = mtime_tick_ms();
    for (int64_t ts = 0; ts < 100; ts += 10) ASSERT_EQ(write(os, ts), 0);
    ASSERT_TRUE(wait_deliveries(30));
    for (const char *who : {"m", "j", "d"}) {
        SCOPED_TRACE(who);
        const auto got = testkit::deliveries(who);
        ASSERT_EQ(stamps(got), range_of(0, 90, 10));
        for (const auto &d : got) EXPECT_NE(d.thread, std::this_thread::get_id());
    }
    // Held until the pace is reached (delay), and at least 30 ms (jitter) for the last sample: the
    // earlier ones, written ahead of their schedule, moved the schedule earlier.
    EXPECT_GE(testkit::deliveries("j").back().tick, t0 + 30);
    for (const auto &d : testkit::deliveries("d"))
        EXPECT_GE(d.tick, t0 + static_cast<uint64_t>(d.time_stamp));
}

TEST_F(MediaQueueRealClock, DestroyWakesASleepingQueueThread) {
    media_ostream *os = source();
    ASSERT_NE(os, nullptr);
    // Held for a minute: the thread sleeps 100 ms at a time; the destroy must not wait for it.
    media_channel *k = sink("thread=channel\nflow_ctrl=jitter\njitter.init=60000\njitter.max=60000");
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(write(os, 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(media_channel_destroy(k, nullptr), 0);
        k = sink("thread=channel\nflow_ctrl=jitter\njitter.init=60000\njitter.max=60000");
        ASSERT_NE(k, nullptr);
        ASSERT_EQ(write(os, 40 * (i + 1)), 0);
    }
    EXPECT_TRUE(testkit::deliveries().empty());
    ASSERT_EQ(media_channel_destroy(k, nullptr), 0);
    EXPECT_EQ(live(media_kind_sample), 0u);
}

}  // namespace
