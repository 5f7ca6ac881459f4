// The graph under load on the system clock: writers feeding every thread kind and flow rule
// while the graph changes around them, two writers on one stream, pause / play racing a source's
// destruction, the jitter rule under varying lateness, idle clean-ups from several creating
// threads with snapshots during the traffic. Each case runs for a bounded number of rounds and
// at most a few seconds of traffic, and ends with every kind count at 0 and nothing lost.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mmedia/media_test_support.h"

namespace {

using media_test::live;
using steady = std::chrono::steady_clock;

// Traffic phase of each case (real time); the round counts bound it as well.
constexpr auto kTraffic = std::chrono::milliseconds(2500);

// A module with the test kit's family for one case; the destructor checks the end state.
class stress_graph {
  public:
    stress_graph() {
        testkit::reset();
        log_ = std::make_unique<test_support::log_capture>();
        const media_module_desc d{0, nullptr, testkit_module_on_event};
        module = media_module_create(&d);
        EXPECT_NE(module, nullptr);
        if (module) {
            EXPECT_NE(media_factory_create(module, "testkit.a", testkit_factory_entry, nullptr), nullptr);
        }
    }
    ~stress_graph() {
        if (module) {
            EXPECT_EQ(media_module_destroy(module), 0);
        }
        EXPECT_EQ(log_->count("maybe lost"), 0u) << log_->all();
        EXPECT_EQ(log_->count("invalid media-object"), 0u) << log_->all();
        for (int k = 0; k < media_kind_counts; ++k) EXPECT_EQ(live(k), 0u) << media_object_kinds[k].name.data;
        testkit::reset();
    }
    stress_graph(const stress_graph &) = delete;
    stress_graph &operator=(const stress_graph &) = delete;

    media_channel *make(const char *cls, const std::string &params) {
        return testkit::channel_create(module, cls, params);
    }
    test_support::log_capture &log() { return *log_; }
    media_module *module = nullptr;

  private:
    std::unique_ptr<test_support::log_capture> log_;
};

int64_t write_one(media_channel *src, media_ostream *os, int64_t ts, uint64_t id, uint64_t flags = 0) {
    testkit::write_spec w;
    w.ostream = os;
    w.time_stamp = ts;
    w.sample_id = id;
    w.flags = flags;
    return testkit::src_write(src, w);
}

bool before(steady::time_point end) {
    return steady::now() < end;
}

// ---------------------------------------------------------------------------------------------

// Four writers feed groups of every thread kind and flow rule; the main thread creates and
// destroys sinks and transforms (linking and unlinking) and destroys input streams whose
// samples wait in the module's queue.
TEST(MediaQueueConcurrency, WritersIntoEveryThreadKindAndRuleWhileTheGraphChanges) {
    stress_graph g;
    ASSERT_NE(g.module, nullptr);
    // Small numbers: the rules hold samples for milliseconds.
    const std::vector<std::string> groups = {
        "",
        "thread=module",
        "thread=module\nflow_ctrl=jitter",
        "thread=factory",
        "thread=channel",
        "thread=channel\nflow_ctrl=jitter\njitter.max=20",
        "thread=channel\nflow_ctrl=delay\ndelay.buf.min=10\ndelay.buf.max=20\nqueue.max.ms=400",
        "thread=channel\nflow_ctrl=speed",
        "thread=istream",
        "thread=istream\nflow_ctrl=jitter\njitter.max=20\nqueue.max.ms=300",
        "thread=istream\nflow_ctrl=delay\ndelay.buf.min=10\ndelay.buf.max=20\ndelay.pause.samples.min=12",
    };
    struct source {
        media_channel *ch;
        media_ostream *video;
        media_ostream *audio;
        std::string name;
        std::string params;
    };
    std::vector<source> sources;
    for (size_t i = 0; i < groups.size(); ++i) {
        source s;
        s.name = "w" + std::to_string(i);
        s.params = groups[i];
        s.ch = g.make("t_src", "name=" + s.name);
        ASSERT_NE(s.ch, nullptr);
        s.video = testkit::src_open(s.ch, "video", "h264/nal");
        s.audio = testkit::src_open(s.ch, "audio", "pcm");
        ASSERT_TRUE(s.video && s.audio);
        // A receiver linked throughout, and a slow one on the module's queue.
        ASSERT_NE(
            g.make("t_sink", "name=" + s.name + "\nt.label=steady" + std::to_string(i) + "\n" + s.params),
            nullptr);
        sources.push_back(s);
    }
    ASSERT_NE(g.make("t_sink", "name=w1\nthread=module\nt.sleep_ms=1\nt.label=slow"), nullptr);

    const auto end = steady::now() + kTraffic;
    std::atomic<int> errors{0};
    std::atomic<int> write_failed{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    constexpr int kWriters = 4;
    constexpr int kRounds = 3000;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            // Each writer owns the sources i with i % kWriters == w: one writer per stream here.
            for (int round = 0; round < kRounds && before(end) && !stop; ++round) {
                for (size_t i = static_cast<size_t>(w); i < sources.size(); i += kWriters) {
                    const source &s = sources[i];
                    const int64_t ts = round * 2;
                    // A write gives the last receiver's result: a transform being destroyed
                    // fails its own write. Checked against the log below.
                    if (write_one(s.ch, s.video, ts, static_cast<uint64_t>(round), round % 25 == 0) != 0)
                        ++write_failed;
                    if (write_one(s.ch, s.audio, ts + 1, static_cast<uint64_t>(round)) != 0) ++write_failed;
                }
            }
        });
    }
    // The graph changes meanwhile.
    std::mt19937 rng(7);
    std::vector<media_channel *> temp;
    int made = 0;
    int istreams_destroyed = 0;
    // At least 100 changes even when a loaded machine makes each one slow while the writers run
    // (those stop at the end of the traffic time, so the rest goes quickly).
    for (int round = 0; round < 4000 && (round < 100 || before(end)); ++round) {
        const source &s = sources[rng() % sources.size()];
        const int what = static_cast<int>(rng() % 4);
        if (what == 0 || temp.empty()) {
            const char *cls = rng() % 3 == 0 ? "t_xform_v" : "t_sink";
            media_channel *c = g.make(cls, "name=" + s.name + "\nt.label=temp\n" + s.params);
            if (c) {
                temp.push_back(c);
                ++made;
            } else {
                ++errors;
            }
        } else if (what == 1 && !temp.empty()) {
            const size_t k = rng() % temp.size();
            if (media_channel_destroy(temp[k], nullptr) != 0) ++errors;
            temp.erase(temp.begin() + static_cast<long>(k));
        } else {
            // An input stream of a temporary receiver goes; on the module's queue its samples may
            // still wait. The channel stays (it relinks at the next new stream of its group).
            media_channel *c = temp[rng() % temp.size()];
            media_istream *is = nullptr;
            media__global_lock(MLOG_AT);
            if (media__channel_live(c) && c->istreams && media__istream_live(c->istreams)) {
                is = c->istreams;
                media___object_hold(is);
            }
            media__global_unlock(MLOG_AT);
            if (is) {
                if (media_istream_destroy(is, nullptr) == 0) ++istreams_destroyed;
                media__global_lock(MLOG_AT);
                media___object_release(is);
                media__global_unlock(MLOG_AT);
            }
        }
        if (temp.size() > 12) {
            if (media_channel_destroy(temp.front(), nullptr) != 0) ++errors;
            temp.erase(temp.begin());
        }
    }
    stop = true;
    for (auto &t : writers) t.join();
    for (media_channel *c : temp)
        if (media_channel_destroy(c, nullptr) != 0) ++errors;

    EXPECT_EQ(errors.load(), 0) << g.log().all();
    // Every failed write of a source is a transform's own failure while it was destroyed.
    size_t source_failures = 0;
    {
        std::lock_guard<std::mutex> lk(g.log().m);
        for (const std::string &l : g.log().lines) {
            if (l.find("err: media_sample_write(ostream[") == std::string::npos ||
                l.find("]t_src[") == std::string::npos)
                continue;
            ++source_failures;
            EXPECT_NE(l.find("failed when media__sample_write_directly(istream["), std::string::npos) << l;
            EXPECT_NE(l.find("]t_xform_v["), std::string::npos) << l;
        }
    }
    EXPECT_LE(static_cast<size_t>(write_failed.load()), source_failures);
    EXPECT_GT(made, 10);
    EXPECT_GT(istreams_destroyed, 0);
    // Every steady receiver got samples, each at most once and in the writer's order.
    std::map<std::string, std::vector<uint64_t>> video;
    for (const auto &d : testkit::deliveries())
        if (d.who.rfind("steady", 0) == 0 && d.type && d.type->media_kind == 1)
            video[d.who].push_back(d.sample_id);
    std::map<std::string, size_t> per_label;
    for (const auto &d : testkit::deliveries()) ++per_label[d.who + (d.ostream ? "" : "(unlinked)")];
    std::string dbg;
    for (auto &kv : per_label) dbg += kv.first + "=" + std::to_string(kv.second) + " ";
    for (size_t i = 0; i < groups.size(); ++i) {
        const auto &ids = video["steady" + std::to_string(i)];
        // The module's queue is shared with the slow receiver (a backlog of the other groups may
        // stand before this one's samples), and a delay rule plays a source that runs far ahead
        // of real time at the pace of its time stamps: those may not have delivered yet.
        const bool may_wait =
            groups[i].find("module") != std::string::npos || groups[i].find("delay") != std::string::npos;
        if (!may_wait) {
            EXPECT_FALSE(ids.empty()) << groups[i] << "\n" << dbg;
        }
        // The bounded queues drop their oldest: ids rise, with gaps there only.
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << groups[i];
        EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << groups[i];
    }
}

// Two writers on one output stream while receivers of every queued kind come and go.
TEST(MediaQueueConcurrency, TwoWritersOnOneStreamWhileLinksChange) {
    stress_graph g;
    ASSERT_NE(g.module, nullptr);
    media_channel *src = g.make("t_src", "name=g");
    ASSERT_NE(src, nullptr);
    media_ostream *os = testkit::src_open(src, "video", "h264/nal");
    ASSERT_NE(os, nullptr);
    const char *kinds[] = {"", "thread=module", "thread=factory", "thread=channel", "thread=istream"};
    for (int i = 0; i < 5; ++i)
        ASSERT_NE(g.make("t_sink", "name=g\nt.label=steady" + std::to_string(i) + "\n" + kinds[i]), nullptr);

    const auto end = steady::now() + kTraffic;
    constexpr int kPerWriter = 1500;
    std::atomic<int> errors{0};
    std::atomic<int> written[2] = {{0}, {0}};
    auto writer = [&](int w) {
        for (int i = 0; i < kPerWriter && before(end); ++i) {
            if (write_one(src, os, i, static_cast<uint64_t>(w) * 1000000 + static_cast<uint64_t>(i)) != 0)
                ++errors;
            ++written[w];
        }
    };
    std::thread a(writer, 0);
    std::thread b(writer, 1);
    std::vector<media_channel *> temp;
    for (int round = 0; round < 3000 && (written[0] < kPerWriter || written[1] < kPerWriter) && before(end);
         ++round) {
        media_channel *c = g.make("t_sink", std::string("name=g\nt.label=temp\n") + kinds[round % 5]);
        if (c)
            temp.push_back(c);
        else
            ++errors;
        if (temp.size() > 4 || round % 3 == 0) {
            if (media_channel_destroy(temp.front(), nullptr) != 0) ++errors;
            temp.erase(temp.begin());
        }
    }
    a.join();
    b.join();
    for (media_channel *c : temp)
        if (media_channel_destroy(c, nullptr) != 0) ++errors;
    // Let the queues finish (bounded), then every steady receiver has every sample once.
    const size_t total = static_cast<size_t>(written[0] + written[1]);
    for (int i = 0; i < 5000; ++i) {
        size_t n = 0;
        for (const auto &d : testkit::deliveries())
            if (d.who.rfind("steady", 0) == 0) ++n;
        if (n >= 5 * total) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(errors.load(), 0);
    std::map<std::string, std::vector<uint64_t>> ids;
    for (const auto &d : testkit::deliveries())
        if (d.who.rfind("steady", 0) == 0) ids[d.who].push_back(d.sample_id);
    for (int i = 0; i < 5; ++i) {
        const auto &v = ids["steady" + std::to_string(i)];
        EXPECT_EQ(v.size(), total) << kinds[i];
        EXPECT_EQ(std::set<uint64_t>(v.begin(), v.end()).size(), v.size()) << kinds[i];
        // One queue, one thread: each writer's samples keep their order.
        std::vector<uint64_t> first;
        std::vector<uint64_t> second;
        for (uint64_t id : v) (id >= 1000000 ? second : first).push_back(id);
        EXPECT_TRUE(std::is_sorted(first.begin(), first.end())) << kinds[i];
        EXPECT_TRUE(std::is_sorted(second.begin(), second.end())) << kinds[i];
    }
}

// The delay rule pauses and resumes a video source whose writer destroys it right after its
// burst: "pause" / "play" race the destruction.
TEST(MediaQueueConcurrency, DelayPausesAndResumesASourceThatIsDestroyedMeanwhile) {
    stress_graph g;
    ASSERT_NE(g.module, nullptr);
    // Two writers, each with a group of its own: a video receiver on an input-stream queue and
    // one on a channel queue, buffering 20 ms and pausing the source above 40 ms.
    std::vector<media_channel *> sinks[2];
    for (int w = 0; w < 2; ++w) {
        for (const char *thread : {"istream", "channel"}) {
            sinks[w].push_back(g.make("t_sink", "name=g" + std::to_string(w) + "\nthread=" + thread +
                                                    "\nflow_ctrl=delay\ndelay.buf.min=20\ndelay.buf.max=40"));
            ASSERT_NE(sinks[w].back(), nullptr);
        }
    }
    // Whether the receivers of a group have played out what they had.
    auto drained = [&](int w) {
        media__global_lock(MLOG_AT);
        bool empty = true;
        for (media_channel *k : sinks[w])
            for (media_istream *is = k->istreams; is && empty;
                 is = is->chl_next == k->istreams ? nullptr : is->chl_next)
                empty = is->queue_entry_counts == 0;
        media__global_unlock(MLOG_AT);
        return empty;
    };
    const auto end = steady::now() + kTraffic;
    std::atomic<int> errors{0};
    auto writer = [&](int w) {
        const std::string group = "name=g" + std::to_string(w);
        int64_t ts = 0;
        for (int round = 0; round < 200 && before(end); ++round) {
            // The last source's input streams are unlinked; the new source relinks them.
            media_channel *src = g.make("t_src", group);
            media_ostream *os = src ? testkit::src_open(src, "video", "h264/nal") : nullptr;
            if (!os) {
                ++errors;
                if (src) media_channel_destroy(src, nullptr);
                continue;
            }
            // 16 samples of 10 ms at once: more than 10 queued above the buffer maximum ("pause"),
            // fewer than 10 some 70 ms into play ("play").
            for (int i = 0; i < 16; ++i, ts += 10)
                if (write_one(src, os, ts, static_cast<uint64_t>(ts), i == 0) != 0) ++errors;
            // The source goes at some point of that: before, between or after its pause and play.
            std::this_thread::sleep_for(std::chrono::milliseconds((round * 7 + w * 3) % 90));
            if (media_channel_destroy(src, nullptr) != 0) ++errors;
            // Every third round the receivers play out first (bounded), so the next burst meets
            // a short queue again.
            for (int i = 0; round % 3 == 2 && i < 500 && !drained(w); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    std::thread a(writer, 0);
    std::thread b(writer, 1);
    a.join();
    b.join();
    EXPECT_EQ(errors.load(), 0);
    size_t pauses = 0;
    size_t plays = 0;
    for (const auto &c : testkit::calls_of("event", "t_src")) {
        if (c.type != "ctrl") continue;
        pauses += c.sub == "pause";
        plays += c.sub == "play";
    }
    EXPECT_GT(pauses, 0u);
    EXPECT_GT(plays, 0u);
}

// The jitter rule while the writer's lateness varies; snapshots are taken meanwhile.
TEST(MediaQueueConcurrency, JitterUnderVaryingLateness) {
    stress_graph g;
    ASSERT_NE(g.module, nullptr);
    media_channel *src = g.make("t_src", "name=g");
    media_ostream *os = src ? testkit::src_open(src, "audio", "pcm") : nullptr;
    ASSERT_NE(os, nullptr);
    media_channel *k =
        g.make("t_sink", "name=g\nthread=istream\nflow_ctrl=jitter\njitter.max=30\njitter.range=1000");
    ASSERT_NE(k, nullptr);
    const auto end = steady::now() + kTraffic;
    std::atomic<bool> done{false};
    std::atomic<int> dumps{0};
    std::thread dumper([&] {
        std::vector<char> buf(1 << 16);
        const char *argv[] = {"--type", "all"};
        while (!done && dumps < 100000) {
            if (media_dump(g.module, 2, argv, buf.data(), nullptr, 0, 0, static_cast<int64_t>(buf.size())) >
                0)
                ++dumps;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::mt19937 rng(11);
    int errors = 0;
    int64_t sent = 0;
    const auto t0 = steady::now();
    // Samples of 5 ms; the writer runs ahead, on time or behind by up to 40 ms.
    for (int64_t ts = 0; ts < 3000 && before(end); ts += 5, ++sent) {
        const auto due = t0 + std::chrono::milliseconds(ts) + std::chrono::milliseconds(rng() % 40);
        std::this_thread::sleep_until(due);
        if (write_one(src, os, ts, static_cast<uint64_t>(ts)) != 0) ++errors;
    }
    for (int i = 0; i < 5000 && testkit::deliveries().size() < static_cast<size_t>(sent); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    done = true;
    dumper.join();
    EXPECT_EQ(errors, 0);
    EXPECT_GT(dumps.load(), 0);
    const auto got = testkit::deliveries();
    ASSERT_EQ(got.size(), static_cast<size_t>(sent));
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].time_stamp, static_cast<int64_t>(i) * 5);
    const int64_t j = k->queue_settings.jitter_max;
    media__global_lock(MLOG_AT);
    const int64_t now_j = k->istreams->queue.jitter->jitter;
    media__global_unlock(MLOG_AT);
    EXPECT_GE(now_j, 0);
    EXPECT_LE(now_j, j);
}

// Several threads create channels (idle ones among them, so every creation cleans up the
// others' expired ones) while writers feed queued receivers and snapshots are taken.
TEST(MediaQueueConcurrency, IdleCleanUpFromSeveralCreatorsWithTrafficAndSnapshots) {
    stress_graph g;
    ASSERT_NE(g.module, nullptr);
    // Idle channels expire after 5 ms here (the rule, not its 10 s, is under test).
    media__global_lock(MLOG_AT);
    g.module->idle_limit_ms = 5;
    media__global_unlock(MLOG_AT);
    media_channel *src = g.make("t_src", "name=traffic");
    media_ostream *os = src ? testkit::src_open(src, "video", "h264/nal") : nullptr;
    ASSERT_NE(os, nullptr);
    for (const char *p :
         {"thread=module", "thread=channel\nflow_ctrl=jitter\njitter.max=10", "thread=istream"})
        ASSERT_NE(g.make("t_sink", std::string("name=traffic\n") + p), nullptr);

    const auto end = steady::now() + kTraffic;
    std::atomic<int> errors{0};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000 && before(end) && !done; ++i)
            if (write_one(src, os, i, static_cast<uint64_t>(i)) != 0) ++errors;
    });
    std::atomic<int> dumps{0};
    std::thread dumper([&] {
        std::vector<char> buf(1 << 16);
        const char *argv[] = {"--type", "all"};
        while (!done && dumps < 100000) {
            if (media_dump(g.module, 2, argv, buf.data(), nullptr, 0, 0, static_cast<int64_t>(buf.size())) >
                0)
                ++dumps;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::thread> creators;
    std::atomic<int> idle_made{0};
    std::atomic<int> outlasted{0};
    for (int t = 0; t < 4; ++t) {
        creators.emplace_back([&, t] {
            std::vector<media_channel *> mine;
            for (int i = 0; i < 1500 && before(end); ++i) {
                // Kept idle and never touched again: another creation will clean it up. With a
                // limit this short a creation may itself outlast it and be cleaned up before it
                // returns (it then fails): counted apart.
                if (g.make("t_sink",
                           "name=idle" + std::to_string(t) + "_" + std::to_string(i) + "\nt.flags=4"))
                    ++idle_made;
                else
                    ++outlasted;
                // A receiver of the traffic, destroyed by its creator.
                if (media_channel *c = g.make("t_sink", "name=traffic\nthread=channel")) {
                    mine.push_back(c);
                } else {
                    ++outlasted;
                }
                if (mine.size() > 2) {
                    if (media_channel_destroy(mine.front(), nullptr) != 0) ++errors;
                    mine.erase(mine.begin());
                }
            }
            for (media_channel *c : mine)
                if (media_channel_destroy(c, nullptr) != 0) ++errors;
        });
    }
    for (auto &t : creators) t.join();
    done = true;
    writer.join();
    dumper.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_GT(dumps.load(), 0);
    EXPECT_GT(idle_made.load(), 2 * outlasted.load());
    // A creation that failed did so because the clean-up of another thread took its channel.
    EXPECT_EQ(g.log().count("err: media_channel_create("),
              g.log().count("failed when channel->channel_on_event(event[create])") +
                  g.log().count("failed when mod->channel_on_event(event[create])") +
                  g.log().count("failed when media__channel_try_create_istreams()"))
        << g.log().all();
    EXPECT_GT(g.module->stat.idle_counts, 0u);
    EXPECT_GT(g.log().count("timeout idle channels["), 0u);
}

// ---------------------------------------------------------------------------------------------
// Two receivers whose write handlers, on their queue threads, destroy each other: each
// handler waits until the other is inside its own (bounded), then destroys the other channel.

struct mutual_pair {
    std::mutex m;
    std::condition_variable cv;
    media_channel *a = nullptr;  // until its handler ran
    media_channel *b = nullptr;
    media_channel *a_made = nullptr;
    media_channel *b_made = nullptr;
    int entered = 0;
    int left = 0;
    int destroy_failures = 0;
};
mutual_pair g_pair;

int64_t mutual_event(media_channel *, media_event *) {
    return 0;
}

int64_t mutual_write(media_channel *c, media_istream *, media_sample *, media_event *ev) {
    media_channel *other = nullptr;
    {
        std::unique_lock<std::mutex> lk(g_pair.m);
        media_channel **mine = c == g_pair.a ? &g_pair.a : c == g_pair.b ? &g_pair.b : nullptr;
        if (!mine) return 0;  // not a receiver of the current pair
        other = c == g_pair.a ? g_pair.b_made : g_pair.a_made;
        *mine = nullptr;  // one turn each
        ++g_pair.entered;
        g_pair.cv.notify_all();
        g_pair.cv.wait_for(lk, std::chrono::seconds(2), [] { return g_pair.entered % 2 == 0; });
    }
    const int64_t r = media_channel_destroy(other, ev);
    std::lock_guard<std::mutex> g(g_pair.m);
    if (r != 0) ++g_pair.destroy_failures;
    ++g_pair.left;
    g_pair.cv.notify_all();
    return 0;
}

const media_channel_class_desc kMutual{MEDIA_LSTR("q_mutual"), MEDIA_LSTR("pack:video/*"),
                                       len_str{0, nullptr}, mutual_event, mutual_write};

int64_t mutual_entry(media_factory *f, media_event *ev) {
    if (media_event_is(ev->type, media_ev_create) && !media_channel_class_create(f, &kMutual, ev)) return -1;
    return 0;
}

TEST(MediaQueueConcurrency, TwoReceiversDestroyingEachOtherFromTheirQueueThreads) {
    stress_graph g;
    ASSERT_NE(g.module, nullptr);
    ASSERT_NE(media_factory_create(g.module, "mutual.a", mutual_entry, nullptr), nullptr);
    media_channel_class *mutual_class = media_search_channel_class(g.module, nullptr, 8, "q_mutual");
    ASSERT_NE(mutual_class, nullptr);
    {
        std::lock_guard<std::mutex> lk(g_pair.m);
        g_pair.entered = g_pair.left = g_pair.destroy_failures = 0;
    }
    constexpr int kRounds = 200;
    // A deadlock leaves both queue threads waiting for ever: a round that has not ended after
    // 10 s ends the program (its threads cannot be undone), with the round named.
    auto stuck = [&](int round, const char *what) {
        std::lock_guard<std::mutex> lk(g_pair.m);
        std::fprintf(stderr, "mutual destroy: round %d of %d %s (entered %d, left %d)\n", round, kRounds,
                     what, g_pair.entered, g_pair.left);
        std::fflush(stderr);
        std::abort();
    };
    // Each round: two groups, each a source and a receiver on a queue of its own; one sample to
    // each source puts both queue threads in their handlers at once.
    for (int round = 0; round < kRounds; ++round) {
        const char *thread = round % 2 ? "istream" : "channel";
        media_channel *src[2] = {};
        media_ostream *os[2] = {};
        media_channel *sink[2] = {};
        for (int i = 0; i < 2; ++i) {
            const std::string group = "name=m" + std::to_string(i);
            src[i] = g.make("t_src", group);
            os[i] = src[i] ? testkit::src_open(src[i], "video", "h264/nal") : nullptr;
            sink[i] = g.make("q_mutual", group + "\nthread=" + thread);
            ASSERT_TRUE(os[i] && sink[i]) << "round " << round;
        }
        {
            std::lock_guard<std::mutex> lk(g_pair.m);
            g_pair.a = g_pair.a_made = sink[0];
            g_pair.b = g_pair.b_made = sink[1];
        }
        for (int i = 0; i < 2; ++i)
            ASSERT_EQ(write_one(src[i], os[i], round, static_cast<uint64_t>(round), 1), 0);
        {
            std::unique_lock<std::mutex> lk(g_pair.m);
            const bool both = g_pair.cv.wait_for(lk, std::chrono::seconds(10),
                                                 [&] { return g_pair.left == 2 * (round + 1); });
            lk.unlock();
            if (!both) stuck(round, "did not end");
        }
        for (media_channel *c : src) ASSERT_EQ(media_channel_destroy(c, nullptr), 0);
        // Each queue thread frees its receiver as it ends, right after its handler returned.
        bool freed = false;
        for (int i = 0; i < 10000 && !freed; ++i) {
            media__global_lock(MLOG_AT);
            freed = mutual_class->channel_counts == 0;
            media__global_unlock(MLOG_AT);
            if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!freed) stuck(round, "left a receiver");
    }
    std::lock_guard<std::mutex> lk(g_pair.m);
    EXPECT_EQ(g_pair.entered, 2 * kRounds);
    EXPECT_EQ(g_pair.destroy_failures, 0);
    // The stress graph's end checks: both receivers of every round were freed with their threads.
}

}  // namespace
