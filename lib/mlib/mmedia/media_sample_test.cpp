#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mmedia/media_format.h"
#include "mmedia/media_test_support.h"

namespace {

using media_test::call_in;
using media_test::live;

std::vector<std::string> labels(const std::vector<testkit::delivery> &d) {
    std::vector<std::string> out;
    for (const auto &x : d) out.push_back(x.who);
    return out;
}

class MediaSample : public media_test::graph_fixture {
  protected:
    // A source in group "g" with one stream of the type.
    media_ostream *source(const char *major = "video", const char *minor = "h264/nal",
                          const void *fmt = nullptr, uint64_t fmt_len = 0) {
        src = make("t_src", "name=g");
        return src ? testkit::src_open(src, major, minor, fmt, fmt_len) : nullptr;
    }
    int64_t write(media_ostream *os, int64_t ts, uint64_t id, uint64_t size = 16, uint64_t flags = 0) {
        testkit::write_spec w;
        w.ostream = os;
        w.time_stamp = ts;
        w.sample_id = id;
        w.size = size;
        w.flags = flags;
        last = w;
        const int64_t r = testkit::src_write(src, last);
        return r;
    }
    media_channel *src = nullptr;
    testkit::write_spec last;
};

TEST_F(MediaSample, RecordIsOneAllocationWithZerosBehindThePayload) {
    media_ostream *os = source();
    ASSERT_NE(os, nullptr);
    media_type *t = os->type;
    const uint64_t uses = t->obj.use_counts;
    const uint64_t allocs = media__alloc_counts();
    media_sample *sm = media_sample_create(t, 5);
    ASSERT_NE(sm, nullptr);
    EXPECT_EQ(media__alloc_counts() - allocs, 1u);
    EXPECT_EQ(sm->type, t);
    EXPECT_EQ(t->obj.use_counts, uses + 1);
    EXPECT_EQ(sm->size, 5u);
    EXPECT_EQ(sm->flags, 4u);
    EXPECT_EQ(sm->time_stamp, 0);
    EXPECT_EQ(sm->sample_id, 0u);
    EXPECT_EQ(sm->write_tick, 0u);
    EXPECT_EQ(reinterpret_cast<char *>(sm->data), reinterpret_cast<char *>(sm) + sizeof(media_sample));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(sm->data[5 + i], 0) << i;
    EXPECT_EQ(media_sample_destroy(sm), 0);
    EXPECT_EQ(t->obj.use_counts, uses);
    EXPECT_EQ(live(media_kind_sample), 0u);

    media_type stack{};
    stack.major = MEDIA_LSTR("video");
    stack.minor = MEDIA_LSTR("h264/nal");
    EXPECT_EQ(media_sample_create(t, 0), nullptr);
    EXPECT_EQ(media_sample_create(nullptr, 4), nullptr);
    EXPECT_EQ(media_sample_create(&stack, 4), nullptr);  // not a type of the graph
    EXPECT_EQ(media_sample_create(t, uint64_t{1} << 62), nullptr);
    EXPECT_EQ(log->count("media_sample_create(type["), 4u) << log->all();
    EXPECT_EQ(live(media_kind_sample), 0u);
    media__alloc_fail_nth(1, true);
    EXPECT_EQ(media_sample_create(t, 4), nullptr);
    EXPECT_TRUE(log->any_contains("failed when malloc(")) << log->all();
    EXPECT_EQ(media_sample_destroy(nullptr), -1);
}

// A codec's vector loads and stores of a payload never straddle two cache lines: every payload,
// small or large, new or made again in a block given back, starts on a line.
TEST_F(MediaSample, PayloadStartsOnACacheLine) {
    media_ostream *os = source();
    ASSERT_NE(os, nullptr);
    for (const uint64_t size : {uint64_t{1}, uint64_t{5}, uint64_t{1920}, uint64_t{2048}, uint64_t{4096},
                                uint64_t{100000}, uint64_t{3} << 20, uint64_t{5} << 20})
        for (int round = 0; round < 2; ++round) {
            media_sample *sm = media_sample_create(os->type, size);
            ASSERT_NE(sm, nullptr) << size;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(sm->data) % 64, 0u) << size << " round " << round;
            std::memset(sm->data, 0x5a, size);  // the whole payload is the sample's own
            for (int i = 0; i < 8; ++i) EXPECT_EQ(sm->data[size + i], 0) << size;
            EXPECT_EQ(media_sample_destroy(sm), 0);
        }
    EXPECT_EQ(live(media_kind_sample), 0u);
}

TEST_F(MediaSample, WriteWithoutReceiverCountsAndGivesZero) {
    media_ostream *os = source("audio", "pcm");
    ASSERT_NE(os, nullptr);
    EXPECT_EQ(write(os, 10, 1, 100), 0);
    EXPECT_EQ(os->samples, 1u);
    EXPECT_EQ(os->bytes, 100u);
    EXPECT_EQ(src->ostream_samples, 1u);
    EXPECT_EQ(src->ostream_bytes, 100u);
    EXPECT_TRUE(testkit::deliveries().empty());
}

// The kit's channel serials: a reset forgets those of destroyed channels only. A live sink keeps
// its own; a sink made later gets a higher one than every earlier sink, also where it reuses the
// address of one destroyed.
TEST_F(MediaSample, SerialsOfLiveChannelsOutlastAReset) {
    media_ostream *os = source();
    ASSERT_NE(os, nullptr);
    media_channel *steady = make("t_sink", "name=g\nt.label=steady");
    ASSERT_NE(steady, nullptr);
    uint64_t highest = 0;
    uint64_t steady_serial = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        media_channel *gone = make("t_sink", "name=g\nt.label=gone");
        ASSERT_NE(gone, nullptr);
        testkit::reset();
        ASSERT_EQ(write(os, 40 * round, static_cast<uint64_t>(round)), 0);
        const auto got = testkit::deliveries();
        ASSERT_EQ(labels(got), (std::vector<std::string>{"steady", "gone"}));
        if (round == 0) steady_serial = got[0].channel_serial;
        EXPECT_NE(got[0].channel_serial, 0u);
        EXPECT_EQ(got[0].channel_serial, steady_serial);
        EXPECT_GT(got[1].channel_serial, highest);
        EXPECT_GT(got[1].channel_serial, steady_serial);
        highest = got[1].channel_serial;
        EXPECT_EQ(media_channel_destroy(gone, nullptr), 0);
    }
}

TEST_F(MediaSample, ReceiversGetTheSameSampleInLinkOrder) {
    media_ostream *os = source();
    ASSERT_NE(os, nullptr);
    media_channel *sinks[3];
    for (int i = 0; i < 3; ++i) {
        sinks[i] = make("t_sink", "name=g\nt.label=s" + std::to_string(i + 1));
        ASSERT_NE(sinks[i], nullptr);
    }
    EXPECT_EQ(write(os, 40, 1, 64, 1), 0);
    auto got = testkit::deliveries();
    EXPECT_EQ(labels(got), (std::vector<std::string>{"s1", "s2", "s3"}));
    for (const auto &d : got) {
        EXPECT_EQ(d.sample, last.sample);
        EXPECT_EQ(d.payload, last.payload_address);  // no copy
        EXPECT_EQ(d.type, os->type);
        EXPECT_EQ(d.ostream, os);
        EXPECT_EQ(d.time_stamp, 40);
        EXPECT_EQ(d.sample_id, 1u);
        EXPECT_EQ(d.size, 64u);
        EXPECT_EQ(d.flags, 5u);  // 4 from the creation, the key-frame bit from the writer
        EXPECT_EQ(d.thread, std::this_thread::get_id());
        EXPECT_TRUE(testkit::under_own_lock_only(d) || !media_lock_check_enabled());
    }
    EXPECT_EQ(last.flags_written, 5u);
    EXPECT_EQ(live(media_kind_sample), 0u);  // the writer destroyed it after the write

    // Steady state: one allocation per sample, whatever the number of receivers.
    const uint64_t allocs = media__alloc_counts();
    EXPECT_EQ(write(os, 80, 2), 0);
    EXPECT_EQ(media__alloc_counts() - allocs, 1u);

    testkit::reset();
    EXPECT_EQ(media_istream_destroy(sinks[1]->istreams, nullptr), 0);
    EXPECT_EQ(write(os, 120, 3), 0);
    EXPECT_EQ(labels(testkit::deliveries()), (std::vector<std::string>{"s1", "s3"}));
    // Counters of both sides.
    EXPECT_EQ(os->samples, 3u);
    EXPECT_EQ(sinks[0]->istreams->samples, 3u);
    EXPECT_EQ(sinks[0]->istreams->bytes, 64u + 16u + 16u);
    EXPECT_EQ(sinks[0]->istream_samples, 3u);
    EXPECT_EQ(sinks[0]->istreams->base_time_stamp, 40);
    EXPECT_EQ(sinks[0]->istreams->last_recv_time_stamp, 120);
    EXPECT_EQ(sinks[0]->istreams->last_deliver_time_stamp, 120);
}

// Receivers may know a sample they met by its write serial: one for all the receivers of a
// write, never 0, and another for every write, also of the same sample object.
TEST_F(MediaSample, EveryWriteHasASerialOfItsOwnThatAllItsReceiversSee) {
    media_ostream *os = source();
    ASSERT_NE(os, nullptr);
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(make("t_sink", "name=g\nt.label=s" + std::to_string(i + 1)), nullptr);
    std::set<uint64_t> serials;
    for (int w = 0; w < 4; ++w) {
        testkit::reset();
        ASSERT_EQ(write(os, 40 * w, w), 0);
        const auto got = testkit::deliveries();
        ASSERT_EQ(got.size(), 3u);
        EXPECT_NE(got[0].write_serial, 0u);
        for (const auto &d : got) EXPECT_EQ(d.write_serial, got[0].write_serial);
        serials.insert(got[0].write_serial);
    }
    EXPECT_EQ(serials.size(), 4u);
    // A sample object written twice gets a serial for each write.
    testkit::reset();
    media_sample *s = media_sample_create(os->type, 8);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(media_sample_write(os, s, nullptr), 0);
    const uint64_t first = s->write_serial;
    ASSERT_EQ(media_sample_write(os, s, nullptr), 0);
    EXPECT_NE(s->write_serial, first);
    EXPECT_FALSE(serials.count(first));
    EXPECT_EQ(media_sample_destroy(s), 0);
}

TEST_F(MediaSample, ActiveReachesTheModuleOncePerInputStream) {
    media_ostream *os = source();
    ASSERT_NE(os, nullptr);
    ASSERT_NE(make("t_sink", "name=g"), nullptr);
    ASSERT_NE(make("t_sink", "name=g"), nullptr);
    testkit::reset();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(write(os, i * 40, i), 0);
    std::vector<const void *> targets;
    for (const auto &c : testkit::calls_of("module"))
        if (c.type == "link" && c.sub == "active") {
            EXPECT_EQ(c.target_kind, media_kind_istream);
            EXPECT_EQ(c.source, os);
            EXPECT_TRUE(testkit::under_own_lock_only(c) || !media_lock_check_enabled());
            targets.push_back(c.target);
        }
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_NE(targets[0], targets[1]);
    EXPECT_EQ(testkit::deliveries().size(), 6u);
}

TEST_F(MediaSample, ResultIsTheLastReceiversAndAFailureStopsNobody) {
    media_ostream *os = source();
    ASSERT_NE(os, nullptr);
    ASSERT_NE(make("t_sink", "name=g\nt.label=a\nt.result=-5"), nullptr);
    media_channel *b = make("t_sink", "name=g\nt.label=b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(write(os, 0, 1), 0);
    EXPECT_EQ(labels(testkit::deliveries()), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(log->any_contains("failed when sample write sync.")) << log->all();
    ASSERT_NE(make("t_sink", "name=g\nt.label=c\nt.result=-7"), nullptr);
    EXPECT_EQ(write(os, 40, 2), -7);
}

TEST_F(MediaSample, DeadStreamsAreRefused) {
    media_ostream *os = source("audio", "pcm");
    ASSERT_NE(os, nullptr);
    {
        media__global_guard g(MLOG_AT);
        media___object_hold(os);
    }
    EXPECT_EQ(media_ostream_destroy(os, nullptr), 0);
    EXPECT_EQ(write(os, 0, 1), -100);  // its type is dead: no sample can be made of it
    media_type *t = os->type;
    EXPECT_TRUE(media___object_dead(t, media_kind_type));
    // A sample of the live type written to the dead stream.
    media_ostream *other = testkit::src_open(src, "audio", "pcm");
    ASSERT_NE(other, nullptr);
    media_sample *sm = media_sample_create(other->type, 4);
    ASSERT_NE(sm, nullptr);
    EXPECT_EQ(media_sample_write(os, sm, nullptr), -1);
    EXPECT_EQ(media_sample_write(other, sm, nullptr), 0);
    EXPECT_EQ(media_sample_destroy(sm), 0);
    {
        media__global_guard g(MLOG_AT);
        media___object_release(os);
    }
}

// A stream whose channel is being destroyed (the channel's tag is dead, its streams not yet) takes
// what its handlers still write without a line and hands it to nobody; a dead stream is refused.
TEST_F(MediaSample, WritesIntoAChannelBeingDestroyedGoNowhere) {
    media_ostream *os = source("audio", "pcm");
    ASSERT_NE(os, nullptr);
    ASSERT_NE(make("t_sink", "name=g\nt.label=sink"), nullptr);
    ASSERT_EQ(write(os, 0, 1), 0);
    char tag[8];
    {
        media__global_guard g(MLOG_AT);
        std::memcpy(tag, src->obj.tag, sizeof tag);
        media___object_kill(src);
    }
    log->clear();
    media_sample *sm = media_sample_create(os->type, 4);
    ASSERT_NE(sm, nullptr);
    sm->time_stamp = 40;
    sm->sample_id = 2;
    EXPECT_EQ(media_sample_write(os, sm, nullptr), 0);
    EXPECT_EQ(log->size(), 0u) << log->all();
    {
        media__global_guard g(MLOG_AT);
        std::memcpy(src->obj.tag, tag, sizeof tag);
    }
    EXPECT_EQ(testkit::deliveries("sink").size(), 1u) << "the second sample went nowhere";
    EXPECT_EQ(media_sample_write(os, sm, nullptr), 0);
    EXPECT_EQ(testkit::deliveries("sink").size(), 2u);
    EXPECT_EQ(media_sample_destroy(sm), 0);
}

TEST_F(MediaSample, HandlerDestroyingItsChannelAtTheNthSample) {
    media_ostream *os = source();
    ASSERT_NE(os, nullptr);
    ASSERT_NE(make("t_sink", "name=g\nt.label=once\nt.destroy_at=2"), nullptr);
    ASSERT_NE(make("t_sink", "name=g\nt.label=stay"), nullptr);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(write(os, i * 40, i), 0);
    EXPECT_EQ(testkit::deliveries("once").size(), 2u);
    EXPECT_EQ(testkit::deliveries("stay").size(), 4u);
    EXPECT_EQ(os->linked_counts, 1u);
    EXPECT_EQ(live(media_kind_channel), 2u);
}

TEST_F(MediaSample, TransformChainRunsInTheWritersThreadEachUnderItsOwnLock) {
    video_h264_fmt fmt{};
    fmt.width = 8;
    fmt.height = 4;
    media_ostream *os = source("video", "h264/nal", &fmt, sizeof fmt);
    ASSERT_NE(os, nullptr);
    media_channel *xform = make("t_xform_v", "name=g");
    ASSERT_NE(xform, nullptr);
    EXPECT_EQ(write(os, 0, 1, 32, 1), 0);
    // Once the transform writes yuv/420p, a sink of the group takes it.
    media_channel *sink = make("t_sink", "name=g\nt.label=sink");
    ASSERT_NE(sink, nullptr);
    ASSERT_EQ(sink->istream_linked_counts, 1u);
    media_ostream *yuv = sink->istreams->ostream;
    ASSERT_NE(yuv, nullptr);
    EXPECT_EQ(yuv->channel, xform);
    EXPECT_EQ(sink->istreams->type, yuv->type);
    EXPECT_EQ(xform->istreams->type, os->type);

    testkit::reset();
    EXPECT_EQ(write(os, 40, 2, 32, 1), 0);
    fmt.width = 16;
    EXPECT_EQ(testkit::src_set_format(src, os, &fmt, sizeof fmt), 0);
    EXPECT_EQ(write(os, 80, 3, 32), 0);
    const auto xf = testkit::deliveries("t_xform_v");
    const auto out = testkit::deliveries("sink");
    ASSERT_EQ(xf.size(), 2u);
    ASSERT_EQ(out.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        for (const auto *d : {&xf[i], &out[i]}) {
            EXPECT_EQ(d->thread, std::this_thread::get_id());
            EXPECT_TRUE(testkit::under_own_lock_only(*d) || !media_lock_check_enabled()) << d->who;
        }
        EXPECT_NE(xf[i].event_lock, out[i].event_lock);
    }
    EXPECT_EQ(out[0].size, 8u * 4 * 3 / 2);
    EXPECT_EQ(out[1].size, 16u * 4 * 3 / 2);
    EXPECT_EQ(out[0].time_stamp, 40);
    EXPECT_EQ(out[0].flags, 5u);
    EXPECT_EQ(out[1].flags, 4u);
    ASSERT_EQ(out[1].format.size(), sizeof(video_yuv_fmt));
    video_yuv_fmt got{};
    std::memcpy(&got, out[1].format.data(), sizeof got);
    EXPECT_EQ(got.width, 16u);
    EXPECT_EQ(got.height, 4u);
    EXPECT_NE(out[0].type, out[1].type);
    EXPECT_EQ(out[1].type, yuv->type);
    EXPECT_EQ(sink->istreams->type, yuv->type);
    EXPECT_EQ(xf[1].type, os->type);

    // A sample made before the new format keeps its type (and the type its record).
    media_sample *before = nullptr;
    ASSERT_EQ(call_in(src,
                      [&](media_channel *, media_event *) -> int64_t {
                          before = media_sample_create(os->type, 4);
                          return before ? 0 : -1;
                      }),
              0);
    media_type *old = os->type;
    fmt.width = 24;
    EXPECT_EQ(testkit::src_set_format(src, os, &fmt, sizeof fmt), 0);
    EXPECT_EQ(before->type, old);
    EXPECT_EQ(static_cast<const video_h264_fmt *>(before->type->format)->width, 16u);
    EXPECT_NE(os->type, old);
    EXPECT_EQ(media_sample_destroy(before), 0);
}

TEST_F(MediaSample, StatisticsOfFreedChannelsReachClassAndModule) {
    media_ostream *os = source("audio", "pcm");
    ASSERT_NE(os, nullptr);
    media_channel *sink = make("t_sink", "name=g");
    ASSERT_NE(sink, nullptr);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(write(os, i * 40, i, 100), 0);
    EXPECT_EQ(media_channel_destroy(sink, nullptr), 0);
    EXPECT_EQ(media_channel_destroy(src, nullptr), 0);
    const media_channel_stat &m = module->stat;
    EXPECT_EQ(m.counts, 2u);
    EXPECT_EQ(m.total_bytes, 600);  // 300 written, 300 received
    EXPECT_EQ(m.stream_links, 2u);  // one link, counted on both sides
    EXPECT_EQ(m.stream_links_levels[1], 2u);
    EXPECT_EQ(cls("t_sink")->stat.counts, 1u);
    EXPECT_EQ(cls("t_sink")->stat.total_bytes, 300);
    EXPECT_EQ(cls("t_src")->stat.counts, 1u);
    uint64_t levels = 0;
    for (uint64_t v : m.bytes_log2_levels) levels += v;
    EXPECT_EQ(levels, m.counts);
}

// A receiver that, at its first sample, lets its lock go, brings 20 more receivers to the stream
// and writes a sample of its own to it before it returns: the writing list of the stream is
// rebuilt (and its array replaced) while the first write is still delivering.
struct rewrite_state {
    media_module *module = nullptr;
    media_ostream *os = nullptr;
    int depth = 0;
};
rewrite_state g_rewrite;

int64_t rewrite_event(media_channel *, media_event *) {
    return 0;
}

int64_t rewrite_write(media_channel *, media_istream *, media_sample *, media_event *ev) {
    if (g_rewrite.depth++) return 0;
    media_ctx_event_unlock(ev, MLOG_AT);
    for (int i = 0; i < 20; ++i) testkit::channel_create(g_rewrite.module, "t_sink", "name=g\nt.label=new");
    media_sample *b = media_sample_create(g_rewrite.os->type, 8);
    if (b) {
        b->sample_id = 99;
        media_sample_write(g_rewrite.os, b, nullptr);
        media_sample_destroy(b);
    }
    media_ctx_event_lock(ev, MLOG_AT);
    return 0;
}

int64_t rewrite_entry(media_factory *f, media_event *ev) {
    static const media_channel_class_desc d{MEDIA_LSTR("t_rewrite"), MEDIA_LSTR("pack:video/*"),
                                            len_str{0, nullptr}, rewrite_event, rewrite_write};
    if (media_event_is(ev->type, media_ev_create)) return media_channel_class_create(f, &d, ev) ? 0 : -1;
    return 0;
}

TEST_F(MediaSample, WritingListReplacedDuringADeliveryIsNotReadAgain) {
    ASSERT_NE(media_factory_create(module, "rewrite.a", rewrite_entry, nullptr), nullptr);
    media_ostream *os = source();
    ASSERT_NE(os, nullptr);
    g_rewrite = rewrite_state{module, os, 0};
    ASSERT_NE(make("t_sink", "name=g\nt.label=first"), nullptr);
    ASSERT_NE(make("t_rewrite", "name=g"), nullptr);
    ASSERT_NE(make("t_sink", "name=g\nt.label=last"), nullptr);
    EXPECT_EQ(write(os, 0, 1), 0);
    EXPECT_EQ(g_rewrite.depth, 2);
    // The receivers linked when the write began get it after the inner sample where they come
    // later than the rewriting one; those linked meanwhile get the inner sample only.
    auto ids = [](const std::vector<testkit::delivery> &d) {
        std::vector<uint64_t> out;
        for (const auto &x : d) out.push_back(x.sample_id);
        return out;
    };
    EXPECT_EQ(ids(testkit::deliveries("first")), (std::vector<uint64_t>{1, 99}));
    EXPECT_EQ(ids(testkit::deliveries("last")), (std::vector<uint64_t>{99, 1}));
    EXPECT_EQ(ids(testkit::deliveries("new")), std::vector<uint64_t>(20, 99));
    EXPECT_EQ(os->linked_counts, 23u);
    EXPECT_EQ(os->wlist_len, 23u);
}

// Two threads write one stream while a third creates and destroys receivers of the group.
TEST(MediaSampleConcurrency, TwoWritersWhileReceiversComeAndGo) {
    testkit::reset();
    test_support::log_capture log;
    const media_module_desc d{0, nullptr, testkit_module_on_event};
    media_module *module = media_module_create(&d);
    ASSERT_NE(module, nullptr);
    ASSERT_NE(media_factory_create(module, "testkit.a", testkit_factory_entry, nullptr), nullptr);
    media_channel *src = testkit::channel_create(module, "t_src", "name=g");
    ASSERT_NE(src, nullptr);
    media_ostream *os = testkit::src_open(src, "video", "h264/nal");
    ASSERT_NE(os, nullptr);
    ASSERT_NE(testkit::channel_create(module, "t_sink", "name=g\nt.label=steady"), nullptr);

    constexpr int kPerWriter = 400;
    std::atomic<int> errors{0};
    std::atomic<bool> writing{true};
    std::atomic<int> made{0};
    auto writer = [&](uint64_t first_id) {
        // The writers start once receivers come and go (bounded wait).
        for (int i = 0; i < 10000 && made.load() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int i = 0; i < kPerWriter; ++i) {
            testkit::write_spec w;
            w.ostream = os;
            w.sample_id = first_id + static_cast<uint64_t>(i);
            w.time_stamp = i;
            if (testkit::src_write(src, w) != 0) ++errors;
        }
    };
    std::thread links([&] {
        std::vector<media_channel *> live_sinks;
        for (int round = 0; round < 2000 && writing.load(); ++round) {
            media_channel *c =
                testkit::channel_create(module, "t_sink", "name=g\nt.label=t" + std::to_string(round));
            if (c) {
                live_sinks.push_back(c);
                ++made;
            } else {
                ++errors;
            }
            if (live_sinks.size() > 3 || (round % 3 == 0 && !live_sinks.empty())) {
                if (media_channel_destroy(live_sinks.front(), nullptr) != 0) ++errors;
                live_sinks.erase(live_sinks.begin());
            }
        }
        for (media_channel *c : live_sinks)
            if (media_channel_destroy(c, nullptr) != 0) ++errors;
    });
    std::thread a(writer, 0);
    std::thread b(writer, 100000);
    a.join();
    b.join();
    writing = false;
    links.join();

    EXPECT_EQ(errors.load(), 0);
    EXPECT_GE(made.load(), 2);
    // No channel got a sample twice (told apart by channel: sinks past their "destroy" event share
    // their class's label); the receiver linked throughout got every one.
    std::map<uint64_t, std::set<uint64_t>> seen;
    std::set<uint64_t> steady;
    size_t duplicates = 0;
    for (const auto &dl : testkit::deliveries()) {
        if (!seen[dl.channel_serial].insert(dl.sample_id).second) ++duplicates;
        if (dl.who == "steady") steady.insert(dl.sample_id);
    }
    EXPECT_EQ(duplicates, 0u);
    EXPECT_EQ(steady.size(), 2u * kPerWriter);
    EXPECT_EQ(os->samples, 2u * kPerWriter);
    EXPECT_EQ(os->linked_counts, 1u);

    ASSERT_EQ(media_module_destroy(module), 0);
    EXPECT_EQ(log.count("maybe lost"), 0u) << log.all();
    for (int k = 0; k < media_kind_counts; ++k) EXPECT_EQ(live(k), 0u) << media_object_kinds[k].name.data;
    testkit::reset();
}

// ---- a group's time line across its sources' sessions ------------------------------------------

// Sources of group "g" that come and go before a sink of the group, on a clock the test moves.
class MediaTimeLine : public MediaSample {
  protected:
    void SetUp() override {
        MediaSample::SetUp();
        sink = make("t_sink", "name=g\nt.label=sink");
        ASSERT_NE(sink, nullptr);
    }
    // A source in the group with a video and an audio stream.
    media_channel *session(media_ostream **video, media_ostream **audio) {
        media_channel *c = make("t_src", "name=g");
        if (!c) return nullptr;
        *video = testkit::src_open(c, "video", "h264/nal");
        *audio = testkit::src_open(c, "audio", "aac/adts");
        return *video && *audio ? c : nullptr;
    }
    // A sample of the stream's kind: its size tells the kind (the streams, and their types, go
    // with their sources).
    int64_t put(media_channel *c, media_ostream *os, int64_t ts) {
        testkit::write_spec w;
        w.ostream = os;
        w.time_stamp = ts;
        w.size = os->type->media_kind == 1 ? 16 : 17;
        return testkit::src_write(c, w);
    }
    // The stamps the sink got of one major type, in order.
    std::vector<int64_t> got(const std::string &major) {
        std::vector<int64_t> out;
        for (const auto &d : testkit::deliveries("sink"))
            if (d.size == (major == "video" ? 16u : 17u)) out.push_back(d.time_stamp);
        return out;
    }
    media_test::fake_clock clock;
    media_channel *sink = nullptr;
};

// A source that ends and one that comes after a pause: the sink gets the second's stamps moved to
// go on from the first's last by the pause, both tracks alike. A pause shorter than a picture
// gives a picture's step. Each source's own stamps are far apart (a publisher's random RTP start,
// an RTMP publisher's 0 again), which the sink never sees. The pause is the one the steady clock
// measured: a wall clock that a time service steps during it, forward or back by an hour, moves
// nothing.
TEST_F(MediaTimeLine, ANewSessionGoesOnAfterThePause) {
    struct row {
        int64_t pause_ms, second_start, wall_step_ms;
    };
    for (const row &r : {row{2000, 5000000, 0}, row{0, 0, 0}, row{300, -700, 0}, row{2000, 0, 3600000},
                         row{1500, 90000, -3600000}}) {
        SCOPED_TRACE(testing::Message() << r.pause_ms << " ms, the wall clock stepped " << r.wall_step_ms);
        testkit::reset();
        media_ostream *v = nullptr, *a = nullptr;
        media_channel *first = session(&v, &a);
        ASSERT_NE(first, nullptr);
        for (int i = 0; i < 50; ++i) {
            clock.advance(40);
            ASSERT_EQ(put(first, v, 1000 + 40 * i), 0);  // the last at 2960 ...
            ASSERT_EQ(put(first, a, 1000 + 40 * i + 10), 0);
        }
        ASSERT_EQ(media_channel_destroy(first, nullptr), 0);
        // ... and the line's last stamp is the sound's, 2970 (moved onto the line of the rows
        // before).
        const int64_t last = got("audio").back();
        clock.advance(r.pause_ms);
        clock.step_wall(r.wall_step_ms);
        media_channel *second = session(&v, &a);
        ASSERT_NE(second, nullptr);
        for (int i = 0; i < 10; ++i) {
            ASSERT_EQ(put(second, v, r.second_start + 40 * i), 0);
            ASSERT_EQ(put(second, a, r.second_start + 40 * i + 20), 0);
            clock.advance(40);
        }
        clock.advance(5000);  // the next row's first source begins a session of its own
        ASSERT_EQ(media_channel_destroy(second, nullptr), 0);
        const auto vs = got("video"), as = got("audio");
        ASSERT_EQ(vs.size(), 60u);
        ASSERT_EQ(as.size(), 60u);
        EXPECT_EQ(vs[50], last + (r.pause_ms > 40 ? r.pause_ms : 40));
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(vs[50 + i], vs[50] + 40 * i);
            EXPECT_EQ(as[50 + i], vs[50 + i] + 20);
        }
    }
}

// The tracks of a new session need not start together: one whose first stamp lies before the line's
// last of its kind moves the whole session later, so that no kind goes back and the tracks stay in
// step (the track that began first jumps forward once, by what it lacked).
TEST_F(MediaTimeLine, NoKindGoesBackAndTheTracksStayInStep) {
    media_ostream *v = nullptr, *a = nullptr;
    media_channel *first = session(&v, &a);
    ASSERT_NE(first, nullptr);
    for (int i = 0; i < 25; ++i) {
        clock.advance(40);
        ASSERT_EQ(put(first, v, 40 * i), 0);
        ASSERT_EQ(put(first, a, 40 * i), 0);
    }
    ASSERT_EQ(media_channel_destroy(first, nullptr), 0);  // both end at 960
    clock.advance(100);
    media_channel *second = session(&v, &a);
    ASSERT_NE(second, nullptr);
    // The sound comes first; the pictures' stamps start half a second before the sound's.
    ASSERT_EQ(put(second, a, 10500), 0);  // at 960 + 100
    ASSERT_EQ(put(second, a, 10540), 0);
    ASSERT_EQ(put(second, v, 10000), 0);  // would be at 560: the session moves by 401
    ASSERT_EQ(put(second, a, 10580), 0);
    ASSERT_EQ(put(second, v, 10040), 0);
    const auto vs = got("video"), as = got("audio");
    ASSERT_EQ(vs.size(), 27u);
    ASSERT_EQ(as.size(), 28u);
    EXPECT_EQ(as[25], 1060);
    EXPECT_EQ(as[26], 1100);
    EXPECT_EQ(vs[25], 961);
    EXPECT_EQ(as[27], 961 + 580);
    EXPECT_EQ(vs[26], 1001);
}

// What stays one session: a second track a running source opens later, and a second source that
// starts while the first runs (two sources of one camera) keep their stamps as written; the
// group's first session keeps its own. A source whose streams were all closed and that opens new
// ones after a silence (a camera that restarts behind a kept tunnel) begins a new session.
TEST_F(MediaTimeLine, JoinsRunningSessionsAndRestartsAfterSilence) {
    media_channel *cam = make("t_src", "name=g");
    ASSERT_NE(cam, nullptr);
    media_ostream *v = testkit::src_open(cam, "video", "h264/nal");
    ASSERT_NE(v, nullptr);
    for (int i = 0; i < 30; ++i) {
        clock.advance(40);
        ASSERT_EQ(put(cam, v, 7000 + 40 * i), 0);
    }
    media_ostream *a = testkit::src_open(cam, "audio", "aac/adts");  // a late track: 1.2 s in
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(put(cam, a, 8210), 0);
    media_channel *mic = make("t_src", "name=g");  // a second source of the same session
    ASSERT_NE(mic, nullptr);
    media_ostream *pcm = testkit::src_open(mic, "audio", "pcm");
    ASSERT_NE(pcm, nullptr);
    ASSERT_EQ(put(mic, pcm, 8215), 0);
    EXPECT_EQ(got("video").front(), 7000);
    EXPECT_EQ(got("audio"), (std::vector<int64_t>{8210}));
    ASSERT_EQ(media_channel_destroy(mic, nullptr), 0);
    // The camera restarts: its streams close, and after 1.5 s it opens new ones from 0.
    ASSERT_EQ(testkit::inside(cam,
                              [&](media_channel *, media_event *ev) {
                                  return media_ostream_destroy(v, ev) | media_ostream_destroy(a, ev);
                              }),
              0);
    clock.advance(1500);
    v = testkit::src_open(cam, "video", "h264/nal");
    a = testkit::src_open(cam, "audio", "aac/adts");
    ASSERT_NE(v, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(put(cam, v, 0), 0);
    ASSERT_EQ(put(cam, a, 0), 0);
    const auto vs = got("video"), as = got("audio");
    ASSERT_EQ(vs.size(), 31u);
    EXPECT_EQ(vs.back(), 8215 + 1500);
    EXPECT_EQ(as.back(), 8215 + 1500);
}

}  // namespace
