#include "mmec/standin/standin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mcore/byte_order.h"
#include "mmec/mec_test_support.h"
#include "mmedia/media_format.h"

namespace {

using mec_test::str;

// The stand-ins in a media module of their own, whose module handler lets every event pass: what
// is tested here is the families, not the engine's handling of their channels.
class Standin : public mec_test::fixture {
  protected:
    // Registers the families in the order of standin::families, which
    // FamiliesDeclareTheirClassesInOrder depends on. The two ports are settings of the module;
    // with 1935 not 0, the RTMP family claims it here, which the last test needs.
    void SetUp() override {
        mec_test::fixture::SetUp();
        static const char kConf[] = "rtmp.net.port=1935\nrtsp.net.port=554";
        // The length leaves out the terminating zero of the array.
        const media_module_desc md{sizeof kConf - 1, kConf,
                                   [](media_channel *, media_event *) -> int64_t { return 0; }};
        module_ = media_module_create(&md);
        ASSERT_TRUE(module_);
        for (const mec_family &f : standin::families) {
            ASSERT_TRUE(media_factory_create(module_, f.file, f.entry, nullptr)) << f.file;
        }
    }
    // Also runs when SetUp stopped at a failed assertion, hence the null check. The module goes
    // before the base fixture is torn down, the reverse of the set-up order.
    void TearDown() override {
        if (module_) {
            EXPECT_EQ(media_module_destroy(module_), 0);
        }
        module_ = nullptr;
        mec_test::fixture::TearDown();
    }
    // Makes a channel of the class named `cls`, looked up over the whole module as no factory is
    // given. `params` holds "key=value" lines separated by newlines. The result is null when the
    // class is unknown, the list can't be made or the creation fails. The list is destroyed on
    // each of these paths; the channel is the caller's to destroy.
    media_channel *make(const char *cls, const std::string &params) {
        media_channel_class *c = media_search_channel_class(module_, nullptr, std::strlen(cls), cls);
        media_params *p = media_params_create(params.size(), params.data());
        media_channel *ch = c && p ? media_channel_create(c, p, nullptr) : nullptr;
        if (p) media_params_destroy(p);
        return ch;
    }
    // Waits for at least `n` deliveries to the class. The outcome of the wait is dropped: after a
    // time-out the returned list is just shorter, so callers must check its size before they index
    // it.
    static std::vector<standin::delivery> wait_deliveries(const std::string &cls, size_t n) {
        test_support::eventually([&] { return standin::deliveries(cls).size() >= n; });
        return standin::deliveries(cls);
    }
    media_module *module_ = nullptr;
};

// Each row is one class with its input types, its output types and whether it has a write handler.
// Only the classes that receive samples, the sinks and transforms, have one. The rows stand in
// registration order, so a reordered family or class fails the test as a missing one does.
TEST_F(Standin, FamiliesDeclareTheirClassesInOrder) {
    const struct {
        const char *factory, *cls, *in, *out;
        bool write;
    } rows[] = {
        {"fmea", "vid_capture", "io.function:video/yuv/420p", "pack:video/yuv/420p", false},
        {"fmea", "vid_h264_capture", "io.function:video/h264", "pack:video/h264/nal", false},
        {"fmea", "vid_play", "pack:video/yuv/420p", "io.function:video/yuv/420p", true},
        {"fmea", "vid_h264_play", "pack:video/h264/nal", "io.function:video/h264", true},
        {"fmea", "aud_capture", "io.function:audio/pcm", "pack:audio/pcm", false},
        {"fmea", "aud_aac_capture", "io.function:audio/aac", "pack:audio/aac/adts", false},
        {"fmea", "aud_play", "pack:audio/pcm", "io.function:audio/pcm", true},
        {"fmea", "aud_aac_play", "pack:audio/aac/adts", "io.function:audio/aac", true},
        {"h264", "h264_encode", "pack:video/yuv/420p", "pack:video/h264/nal", true},
        {"h264", "h264_decode", "pack:video/h264/nal", "pack:video/yuv/420p", true},
        {"faacx", "aac_encode", "pack:audio/pcm", "pack:audio/aac/adts", true},
        {"faacx", "aac_decode", "pack:audio/aac/adts,audio/aac/raw", "pack:audio/pcm", true},
        {"fflv", "flv_decode", "pack:video/flv1", "pack:video/yuv/420p", true},
        {"fnellymoser", "nellymoser_decode", "pack:audio/nellymoser", "pack:audio/pcm", true},
        {"frtmp", "rtmp_client_play", "rtmp:video/h264,video/flv1,audio/aac/adts,audio/nellymoser",
         "pack:video/h264/nal,video/flv1,audio/aac/adts,audio/nellymoser", false},
        {"frtmp", "rtmp_server_play", "pack:video/h264/nal,video/flv1,audio/aac/adts,audio/nellymoser",
         "rtmp:video/h264,audio/aac/adts", true},
        {"frtmp", "rtmp_client_publish", "pack:video/h264/nal,video/flv1,audio/aac/adts,audio/nellymoser",
         "rtmp:video/h264,audio/aac/adts", true},
        {"frtmp", "rtmp_server_publish", "rtmp:video/h264,audio/aac/adts",
         "pack:video/h264/nal,video/flv1,audio/aac/adts,audio/nellymoser", false},
        {"frtsp", "rtsp_client_play", "rtsp:video/h264/rtp,audio/aac/adts",
         "pack:video/h264/nal,video/h264/rtp,audio/aac/adts,audio/pcm", false},
        {"frtsp", "rtsp_server_play", "pack:video/h264/nal,video/h264/rtp,audio/aac/adts",
         "rtsp:video/h264/rtp,audio/aac/adts", true},
        {"frtsp", "rtsp_client_record", "pack:video/h264/nal,video/h264/rtp,audio/aac/adts",
         "rtsp:video/h264/rtp,audio/aac/adts", true},
        {"frtsp", "rtsp_server_record", "rtsp:video/h264/rtp,audio/aac/adts",
         "pack:video/h264/nal,video/h264/rtp,audio/aac/adts,audio/pcm", false},
        {"frtdp", "rtdp_send", "pack:video/h264/nal,video/flv1,audio/aac/adts,audio/nellymoser",
         "rtdp:video/*,audio/*", true},
        {"frtdp", "rtdp_recv", "rtdp:video/*,audio/*", "pack:video/*,audio/*", false},
        {"fmutp", "mutp_send", "pack:video/h264/nal,video/flv1,audio/aac/adts,audio/nellymoser",
         "mutp:video/*,audio/*", true},
        {"fmutp", "mutp_recv", "mutp:video/*,audio/*", "pack:video/*,audio/*", false},
        {"fmp4", "mp4_read", "file.mp4:video/h264/nal", "pack:video/h264/nal,audio/aac/adts", false},
        {"fmp4", "mp4_write", "pack:video/h264/nal,audio/aac/adts", "file.mp4:video/h264/nal,audio/aac/adts",
         true},
        {"fh264file", "h264file_read", "file.h264:video/h264/nal", "pack:video/h264/nal", false},
        {"fh264file", "h264file_write", "pack:video/h264/nal", "file.h264:video/h264/nal", true},
    };
    // Both sides become one string a class, so that a single comparison covers order, missing and
    // extra classes, and a failure prints readable lines such as "fmea aud_play pack:audio/pcm
    // io.function:audio/pcm w".
    std::vector<std::string> want;
    for (const auto &r : rows)
        want.push_back(std::string(r.factory) + " " + r.cls + " " + r.in + " " + r.out +
                       (r.write ? " w" : ""));
    std::vector<std::string> got;
    media_module *m = module_;
    // The factories form a ring: the walk ends on coming back to the first one, and needs at least
    // one factory, which SetUp ensures. The classes of a factory are bounded by their count
    // instead.
    media_factory *f = m->factories;
    do {
        media_channel_class *c = f->classes;
        for (uint64_t i = 0; i < f->class_counts; ++i, c = c->next)
            got.push_back(str(f->name) + " " + str(c->name) + " " + str(c->in_types) + " " +
                          str(c->out_types) + (c->channel_on_write ? " w" : ""));
        f = f->next;
    } while (f != m->factories);
    EXPECT_EQ(got, want);
}

// The tunnel receivers write through the stream-link record path and keep the direct-path figures.
TEST_F(Standin, TunnelReceiverWritesSamples) {
    for (const char *cls : {"rtdp_recv", "mutp_recv"}) {
        for (int p2p : {1, 0}) {
            SCOPED_TRACE(std::string(cls) + " p2p " + std::to_string(p2p));
            standin::reset();
            const std::string group = std::string("g.") + cls + std::to_string(p2p);
            // The sink has the class of the same tunnel and the same group name, and exists before
            // the producer is stepped, so the first sample already has a receiver.
            media_channel *sink =
                make(std::string(cls) == "rtdp_recv" ? "rtdp_send" : "mutp_send", "name=" + group);
            ASSERT_TRUE(sink);
            // With "manual=1" nothing is written before producer_step. The picture size and colour
            // differ from the defaults, so they must have come from the url; the rates are the
            // defaults, 25 video samples a second and 64 ms of audio.
            media_channel *src =
                make(cls, "name=" + group +
                              "\nsrc=x://cam/a?manual=1&w=64&h=32&yuv=102030&p2p=" + std::to_string(p2p));
            ASSERT_TRUE(src);
            ASSERT_EQ(standin::producers().size(), 1u);
            EXPECT_EQ(standin::producers()[0].channel, src);
            // Three rounds of one video and one audio sample make the six deliveries. They are
            // written on the producer's thread after this call returns, hence the wait.
            ASSERT_EQ(standin::producer_step(src, 3), 0);
            const std::string sink_cls = str(sink->channel_class->name);
            auto got = wait_deliveries(sink_cls, 6);
            ASSERT_EQ(got.size(), 6u);
            uint64_t bytes = 0;
            for (size_t i = 0; i < got.size(); ++i) {
                const standin::delivery &d = got[i];
                // Each round writes video first, then audio, with the same id: deliveries 4 and 5
                // are both id 2, with time stamps 2 × 40 = 80 and 2 × 64 = 128.
                const uint64_t n = i / 2;
                bytes += d.payload.size();
                EXPECT_EQ(d.sample_id, n);
                if (i % 2 == 0) {
                    EXPECT_EQ(d.major + "/" + d.minor, "video/h264/nal");
                    EXPECT_EQ(d.time_stamp, static_cast<int64_t>(n * 40));
                    // Bit 0 marks a key frame. Of the ids 0 to 2 only 0 is one; the next would be
                    // 25.
                    EXPECT_EQ(d.flags, n == 0 ? 1u : 0u);
                    // 16 bytes: a 4-byte big-endian length of 12, then the NAL unit. Its first
                    // byte holds the type in the low five bits, so 0x65 is type 5 and 0x41 type 1.
                    // The colour fills bytes 13 to 15.
                    ASSERT_EQ(d.payload.size(), 16u);
                    EXPECT_EQ(be_get32(d.payload.data()), 12u);
                    EXPECT_EQ(d.payload[4], n == 0 ? 0x65 : 0x41);
                    EXPECT_EQ(d.payload.substr(13), "\x10\x20\x30");
                    ASSERT_EQ(d.format.size(), sizeof(video_h264_fmt));
                    video_h264_fmt f;
                    std::memcpy(&f, d.format.data(), sizeof f);
                    EXPECT_EQ(f.width, 64u);
                    EXPECT_EQ(f.height, 32u);
                    EXPECT_EQ(f.sps_len, 4u);
                } else {
                    EXPECT_EQ(d.major + "/" + d.minor, "audio/aac/adts");
                    EXPECT_EQ(d.time_stamp, static_cast<int64_t>(n * 64));
                    // 71 bytes are the 7-byte ADTS header and 64 bytes of (id + i), so byte 7, the
                    // first after the header, equals the id.
                    ASSERT_EQ(d.payload.size(), 71u);
                    EXPECT_EQ(static_cast<uint8_t>(d.payload[0]), 0xFF);
                    EXPECT_EQ(static_cast<uint8_t>(d.payload[7]), n);
                }
            }
            EXPECT_EQ((src->flags.load() & media_channel_flag_p2p) != 0, p2p == 1);
            // Video and audio both count, by payload size without the record header: 3 × 16 + 3 ×
            // 71 = 261 bytes. With "p2p=0" the same samples arrive but the counters stay at 0.
            EXPECT_EQ(src->p2p_samples.load(), p2p ? 6u : 0u);
            EXPECT_EQ(src->p2p_bytes.load(), p2p ? bytes : 0u);
            EXPECT_EQ(media_channel_destroy(src, nullptr), 0);
            EXPECT_EQ(media_channel_destroy(sink, nullptr), 0);
            // producers() lists live channels only, so the entry is gone as soon as the destroy
            // returns, even if the producer's thread is still ending.
            EXPECT_TRUE(standin::producers().empty());
        }
    }
}

TEST_F(Standin, ProducerDestroysItsOwnChannel) {
    media_channel *a = make("rtdp_recv", "name=a\nsrc=rtdp://cam/a?manual=1");
    ASSERT_TRUE(a);
    // Returns once the producer's thread has destroyed the channel.
    ASSERT_EQ(standin::producer_destroy(a, "timeout", true), 0);
    // Two video samples, then the channel goes with its reason. Stepped by hand, each step waited
    // for: a producer that started at once could destroy its channel before the creation returned.
    media_channel *b =
        make("mutp_recv", "name=b\nsrc=mutp://cam/b?manual=1&destroy_after=2&info=network.connect.failed");
    ASSERT_TRUE(b);
    ASSERT_EQ(standin::producer_step_wait(b, 1), 0);
    const std::vector<standin::producer_info> live = standin::producers();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].channel, b);
    EXPECT_EQ(live[0].video_written, 1u);
    // "destroy_after" counts video samples, so the first step must leave the channel alive.
    for (const auto &e : standin::events("mutp_recv"))
        EXPECT_NE(e.type, "destroy") << "gone after one sample";
    // This step writes the second video sample and the channel goes with it. The wait also ends
    // when the producer's thread does, so the result is still 0.
    ASSERT_EQ(standin::producer_step_wait(b, 1), 0);
    EXPECT_TRUE(standin::producers().empty());
    std::vector<std::string> infos;
    // Handlers also get events whose target is not the channel itself; the kind check keeps one
    // entry for each destroyed channel. Sorting makes the comparison independent of the order of
    // the records.
    for (const auto &e : standin::events())
        if (e.type == "destroy" && e.target_kind == media_kind_channel)
            infos.push_back(e.cls + ":" + e.destroy_info);
    std::sort(infos.begin(), infos.end());
    EXPECT_EQ(infos, (std::vector<std::string>{"mutp_recv:network.connect.failed", "rtdp_recv:timeout"}));
    // Both channels are gone, so neither pointer matches a producer and the calls answer -1.
    EXPECT_EQ(standin::producer_destroy(a, "again"), -1);
    EXPECT_EQ(standin::producer_step_wait(b, 1), -1);
}

// Lines of /proc/self/maps: every thread that ended without being joined keeps its stack (and
// the guard page below it) mapped.
size_t mapping_count() {
    std::ifstream in("/proc/self/maps");
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

// Threads of the process that are running (one that ended is gone from the list, joined or not).
size_t running_threads() {
    size_t n = 0;
    // Each thread has one directory here, the calling thread included.
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory();
    return n;
}

// Channels made and destroyed again and again, as a viewer opening the live view many times does:
// each producer's thread is joined, so the mappings stay where they were (an unjoined thread per
// channel would add two a round, 600 in all). A producer ends at its next turn after the destroy,
// which on a busy machine can be many rounds later, and a running thread's stack is mapped too:
// each count waits until the producers have ended, and the round made then joins them.
TEST_F(Standin, ChannelsMadeAgainAndAgainLeaveNoThreadStacks) {
    // One round makes a source and destroys it without calling producers_join, so joining is left
    // to later rounds. The single listed producer shows that those of earlier rounds no longer
    // count as live. A failed ASSERT leaves only the lambda, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test.
    auto round = [&](int i) {
        media_channel *c = make("rtdp_recv", "name=r" + std::to_string(i) + "\nsrc=rtdp://cam/a?manual=1");
        ASSERT_TRUE(c);
        ASSERT_EQ(standin::producers().size(), 1u);
        ASSERT_EQ(media_channel_destroy(c, nullptr), 0);
    };
    // Taken after SetUp, so the threads the families run all the time are part of the baseline.
    const size_t threads = running_threads();
    // The count goes out through a pointer because ASSERT macros need a function that returns
    // void.
    auto settled_count = [&](int i, size_t *count) {
        ASSERT_TRUE(test_support::eventually([&] { return running_threads() <= threads; }))
            << running_threads() << " threads run, " << threads << " before the rounds";
        ASSERT_NO_FATAL_FAILURE(round(i));
        *count = mapping_count();
    };
    // The first rounds let the C library's heap and its cache of thread stacks reach their working
    // size, so that this growth isn't mistaken for a leak between the two counts.
    for (int i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(round(i));
    size_t before = 0, after = 0;
    ASSERT_NO_FATAL_FAILURE(settled_count(20, &before));
    for (int i = 0; i < 300; ++i) ASSERT_NO_FATAL_FAILURE(round(i));
    ASSERT_NO_FATAL_FAILURE(settled_count(300, &after));
    // The margin of 60 mappings equals 30 unjoined threads, far below the 600 that 300 rounds
    // would leave, yet wide enough for the last round's producer and small changes of the heap.
    EXPECT_LT(after, before + 60) << "mappings " << before << " -> " << after;
}

// After the destroy of a source channel its producer still holds the channel until its thread
// ends; producers_join waits for that (a paced producer and a manual one), and leaves the
// producer of a live channel running.
TEST_F(Standin, ProducersJoinWaitsForTheProducersOfDestroyedChannels) {
    // Channel counts are compared with this baseline, so channels that existed before the test
    // don't matter.
    const uint64_t before = mec_test::live(media_kind_channel);
    media_channel *kept = make("mutp_recv", "name=k\nsrc=rtdp://cam/k?manual=1");
    ASSERT_TRUE(kept);
    // The first url has no "manual=1", so its producer writes at the default rate and may be in
    // the middle of a write or a pause at the destroy; the second waits for a step that never
    // comes.
    for (const char *src : {"rtdp://cam/a", "rtdp://cam/b?manual=1"}) {
        SCOPED_TRACE(src);
        media_channel *c = make("rtdp_recv", std::string("name=r\nsrc=") + src);
        ASSERT_TRUE(c);
        ASSERT_EQ(standin::producers().size(), 2u);
        ASSERT_EQ(media_channel_destroy(c, nullptr), 0);
        standin::producers_join();
        // Only the kept channel may be left. Without the join, the producer's hold on the
        // destroyed channel could still count here.
        EXPECT_EQ(mec_test::live(media_kind_channel), before + 1);
    }
    const std::vector<standin::producer_info> live = standin::producers();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].channel, kept);
    // The kept producer still takes steps after two joins, so they didn't end it.
    ASSERT_EQ(standin::producer_step_wait(kept, 1), 0);
    EXPECT_EQ(standin::producers()[0].video_written, 1u);
    EXPECT_EQ(media_channel_destroy(kept, nullptr), 0);
    standin::producers_join();
    EXPECT_EQ(mec_test::live(media_kind_channel), before);
}

// The record layouts of the two tunnels: extension words skipped, the time stamp and id widths.
TEST_F(Standin, StreamLinkRecords) {
    media_channel *sink = make("rtdp_send", "name=r");
    // The manual producer is never stepped, so the records written by hand are the only samples.
    // One output stream serves both receive paths, as each takes the stream as an argument.
    media_channel *src = make("rtdp_recv", "name=r\nsrc=rtdp://cam?manual=1");
    ASSERT_TRUE(sink && src);
    media_ostream *os = standin::open_stream(src, "video", "h264/nal");
    ASSERT_TRUE(os);
    // One receive call with its arguments and its result, handed through the channel call's single
    // pointer. The result starts at -9, which neither path returns, so a callback that never ran
    // would show.
    struct call {
        media_ostream *os;
        std::string rec;
        bool mutp;
        int64_t direct;
        int64_t result;
    };
    // The receive paths must run inside the channel, with its event, so the call goes through
    // media_channel_call. That returns the callback's 0, while the path's own result is kept in
    // the struct.
    auto run = [&](call &c) {
        auto fn = [](media_channel *, void *param, media_event *ev) -> int64_t {
            auto *k = static_cast<call *>(param);
            k->result =
                k->mutp
                    ? standin_fmutp_stream_write_sample(k->os, k->rec.data(), k->rec.size(), k->direct, ev)
                    : standin_frtdp_stream_write_sample(k->os, k->rec.data(), k->rec.size(), k->direct, ev);
            return 0;
        };
        return media_channel_call(src, fn, &c, nullptr);
    };
    // 16 bytes are the 12-byte header and one extension word of 4 bytes, left zero. If the word
    // weren't skipped, the payload would be 7 bytes instead of "abc".
    std::string rtdp(16, '\0');
    le_put32(rtdp.data(), (1u << 3) | 1u);  // one extension word, key frame
    // The top bit is set on purpose: the stamp must widen to the positive 0x89abcdef and not be
    // sign-extended to a negative time.
    le_put32(rtdp.data() + 4, 0x89abcdefu);
    le_put32(rtdp.data() + 8, 7);
    rtdp += "abc";
    // The 24-byte header and two extension words, so the payload starts at byte 32. The time stamp
    // and the id both exceed 32 bits and would come out wrong if either were cut.
    std::string mutp(24 + 8, '\0');
    le_put32(mutp.data(), 2u << 3);
    le_put64(mutp.data() + 8, (1ull << 40) + 5);
    le_put64(mutp.data() + 16, 1ull << 33);
    mutp += "xyz!";
    call ok1{os, rtdp, false, 0, -9};
    call ok2{os, mutp, true, 1, -9};
    // Two records with no payload: a bare rtdp header, and the mutp record cut at byte 32, just
    // after its extension words. Both must give -1.
    call short1{os, std::string(12, '\0'), false, 1, -9};
    call short2{os, mutp.substr(0, 32), true, 1, -9};
    for (call *c : {&ok1, &ok2, &short1, &short2}) ASSERT_EQ(run(*c), 0);
    EXPECT_EQ(ok1.result, 0);
    EXPECT_EQ(ok2.result, 0);
    EXPECT_EQ(short1.result, -1);
    EXPECT_EQ(short2.result, -1);
    auto got = standin::deliveries("rtdp_send");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].payload, "abc");
    // The flags word reaches the sink whole: 9 is the key-frame bit and the extension count of 1
    // in bits 3 and up.
    EXPECT_EQ(got[0].flags, 9u);
    EXPECT_EQ(got[0].time_stamp, 0x89abcdefll);
    EXPECT_EQ(got[0].sample_id, 7u);
    EXPECT_EQ(got[1].payload, "xyz!");
    EXPECT_EQ(got[1].time_stamp, static_cast<int64_t>((1ull << 40) + 5));
    EXPECT_EQ(got[1].sample_id, 1ull << 33);
    // Only the mutp record was both direct and complete, so one sample of 4 bytes counts; the two
    // empty records were marked direct but add nothing.
    EXPECT_EQ(src->p2p_samples.load(), 1u);
    EXPECT_EQ(src->p2p_bytes.load(), 4u);
    EXPECT_TRUE(log->any_contains("failed with invalid sample-data-size[0]."));
    EXPECT_EQ(media_channel_destroy(src, nullptr), 0);
    EXPECT_EQ(media_channel_destroy(sink, nullptr), 0);
}

TEST_F(Standin, DecodersShowTheSamplesColourAndSound) {
    // Five channels in one group make two chains: the reader feeds h264_decode and then vid_play,
    // and aac_decode and then aud_play. The source is made last, when its receivers exist.
    media_channel *play_v = make("vid_play", "name=t");
    media_channel *play_a = make("aud_play", "name=t");
    media_channel *dec_v = make("h264_decode", "name=t");
    media_channel *dec_a = make("aac_decode", "name=t");
    media_channel *src = make("mp4_read", "name=t\nsrc=file:/x.mp4");
    ASSERT_TRUE(play_v && play_a && dec_v && dec_a && src);
    EXPECT_TRUE(standin::producers().empty()) << "file readers produce only when asked";
    video_h264_fmt f{};
    f.width = 32;
    f.height = 16;
    media_ostream *v = standin::open_stream(src, "video", "h264/nal", &f, sizeof f);
    // The rate of 8000 differs from the decoder's fallback of 16000, so finding it in the PCM
    // format below shows that it came from this record.
    const audio_aac_fmt af{8000, 16, 2, {0x15, 0x88}};
    media_ostream *a = standin::open_stream(src, "audio", "aac/adts", &af, sizeof af);
    ASSERT_TRUE(v && a);
    // The length is given because the payload begins with zero bytes, which would end a plain C
    // string at once.
    EXPECT_EQ(standin::write_sample(src, v, std::string("\0\0\0\x04\x65\x10\x20\x30", 8), 40, 1, 1), 0);
    EXPECT_EQ(standin::write_sample(src, a, "abc", 64, 2), 0);
    // A new picture size reaches the player with a new format record.
    f.width = 48;
    struct fmt_call {
        media_ostream *os;
        video_h264_fmt *f;
    } fc{v, &f};
    // The format is changed inside the channel because the call needs the channel's event; a
    // lambda without captures gets the stream and the record through one pointer.
    ASSERT_EQ(media_channel_call(
                  src,
                  [](media_channel *, void *p, media_event *ev) -> int64_t {
                      auto *c = static_cast<fmt_call *>(p);
                      return media_ostream_set_format(c->os, sizeof *c->f, c->f, ev);
                  },
                  &fc, nullptr),
              0);
    EXPECT_EQ(standin::write_sample(src, v, "\x01\x02\x03", 80, 3), 0);
    auto pics = standin::deliveries("vid_play");
    ASSERT_EQ(pics.size(), 2u);
    EXPECT_EQ(pics[0].minor, "yuv/420p");
    // A 32 × 16 picture has 512 bytes of Y and 16 × 8 = 128 each of U and V, filled with the
    // sample's last three bytes.
    EXPECT_EQ(pics[0].payload,
              std::string(512, '\x10') + std::string(128, '\x20') + std::string(128, '\x30'));
    EXPECT_EQ(pics[0].time_stamp, 40);
    EXPECT_EQ(pics[0].flags & 3, 1u);
    video_yuv_fmt y;
    ASSERT_EQ(pics[1].format.size(), sizeof y);
    std::memcpy(&y, pics[1].format.data(), sizeof y);
    EXPECT_EQ(y.width, 48u);
    EXPECT_EQ(y.height, 16u);
    // 48 × 16 × 3 / 2 = 1152 bytes: the size follows the new format record, not the first one.
    EXPECT_EQ(pics[1].payload.size(), 48u * 16 * 3 / 2);
    EXPECT_EQ(pics[1].payload[0], '\x01');
    // The new format record raises the type's user value by one, which lets a receiver tell that
    // the format changed.
    EXPECT_EQ(pics[1].type_user, pics[0].type_user + 1);
    auto pcm = standin::deliveries("aud_play");
    ASSERT_EQ(pcm.size(), 1u);
    EXPECT_EQ(pcm[0].minor, "pcm");
    ASSERT_EQ(pcm[0].payload.size(), 2048u);
    // The 2048 bytes repeat the 3-byte payload, so the pattern starts again at byte 3.
    EXPECT_EQ(pcm[0].payload.substr(0, 7), "abcabca");
    audio_pcm_fmt pf;
    ASSERT_EQ(pcm[0].format.size(), sizeof pf);
    std::memcpy(&pf, pcm[0].format.data(), sizeof pf);
    EXPECT_EQ(pf.sample_rate, 8000u);
    // What each decoder received is recorded too.
    EXPECT_EQ(standin::deliveries("h264_decode").size(), 2u);
    for (media_channel *c : {src, dec_v, dec_a, play_v, play_a})
        EXPECT_EQ(media_channel_destroy(c, nullptr), 0);
}

TEST_F(Standin, EncodersFeedTheSenders) {
    // Here two sources meet in one sink: the camera passes through h264_encode, the microphone
    // through aac_encode, and both end in the same file writer.
    media_channel *out = make("mp4_write", "name=e");
    media_channel *enc_v = make("h264_encode", "name=e");
    media_channel *enc_a = make("aac_encode", "name=e");
    media_channel *cam = make("vid_capture", "name=e");
    media_channel *mic = make("aud_capture", "name=e");
    ASSERT_TRUE(out && enc_v && enc_a && cam && mic);
    const video_yuv_fmt yf{0, 4, 4};
    media_ostream *v = standin::open_stream(cam, "video", "yuv/420p", &yf, sizeof yf);
    const audio_pcm_fmt pf{16000};
    media_ostream *a = standin::open_stream(mic, "audio", "pcm", &pf, sizeof pf);
    ASSERT_TRUE(v && a);
    // A 4 × 4 picture in yuv/420p: 16 bytes of Y, then 4 of U and 4 of V. The encoder takes the
    // first byte of each plane, at offsets 0, 16 and 20, which gives the 01 02 03 at the end of
    // the NAL unit.
    const std::string picture = std::string(16, '\x01') + std::string(4, '\x02') + std::string(4, '\x03');
    EXPECT_EQ(standin::write_sample(cam, v, picture, 100, 5), 0);
    EXPECT_EQ(standin::write_sample(mic, a, std::string(2048, '\x7f'), 128, 6), 0);
    // Read without waiting: the sample has to pass through the encoder to the writer before
    // write_sample returns. The order of the two entries is therefore that of the writes.
    auto got = standin::deliveries("mp4_write");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].minor, "h264/nal");
    EXPECT_EQ(got[0].payload, std::string("\0\0\0\x04\x65\x01\x02\x03", 8));
    EXPECT_EQ(got[0].flags & 1, 1u);
    EXPECT_EQ(got[0].time_stamp, 100);
    video_h264_fmt hf;
    ASSERT_EQ(got[0].format.size(), sizeof hf);
    std::memcpy(&hf, got[0].format.data(), sizeof hf);
    EXPECT_EQ(hf.width, 4u);
    EXPECT_EQ(hf.height, 4u);
    EXPECT_EQ(got[1].minor, "aac/adts");
    // The 7-byte ADTS header and all the PCM: 2048 is below the encoder's limit of 8184, so
    // nothing is cut.
    ASSERT_EQ(got[1].payload.size(), 7u + 2048);
    EXPECT_EQ(got[1].payload.substr(7), std::string(2048, '\x7f'));
    EXPECT_EQ(standin::deliveries("h264_encode").at(0).payload, picture);
    for (media_channel *c : {cam, mic, enc_v, enc_a, out}) EXPECT_EQ(media_channel_destroy(c, nullptr), 0);
}

TEST_F(Standin, ServersMakeChannelsOnTheirFamilyThread) {
    // The module must be given, as null would mean the engine's module and not the fixture's.
    media_channel *c = standin::server_incoming("rtsp_server_play", "rtsp://h/live/cam1", "x=1", module_);
    ASSERT_TRUE(c);
    EXPECT_EQ(str(c->src), "rtsp://h/live/cam1");
    auto ev = standin::events("rtsp_server_play");
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev[0].type, "create");
    // The class handler saw the creation on another thread than the caller's, though
    // server_incoming hands the finished channel back here.
    EXPECT_NE(ev[0].thread, std::this_thread::get_id());
    EXPECT_EQ(media_channel_destroy(c, nullptr), 0);
    EXPECT_EQ(standin::server_incoming("vid_play", "x", "", module_), nullptr) << "a family without a thread";
    EXPECT_EQ(standin::server_incoming("no_such_class", "x", "", module_), nullptr);
}

TEST_F(Standin, RefusedLinkAndSecondTransportInstance) {
    // Set before the channels are made, so that the refusal is in place when the graph first tries
    // to link them.
    standin::refuse("rtdp_send", "link.check");
    media_channel *sink = make("rtdp_send", "name=z");
    // A file reader produces only with "produce=1". The other settings make the run short: no
    // pacing, two samples, no audio.
    media_channel *src = make("h264file_read", "name=z\nsrc=file:/a.264?produce=1&pace=0&count=2&audio_ms=0");
    ASSERT_TRUE(sink && src);
    EXPECT_TRUE(test_support::eventually([&] {
        // The producer stays listed after its last sample as long as its channel lives, so the
        // figure can be polled; the empty check guards the index.
        auto p = standin::producers();
        return !p.empty() && p[0].video_written == 2;
    }));
    // Both samples were written, yet the sink got none: a refused link doesn't stop the source
    // from being made or from writing.
    EXPECT_TRUE(standin::deliveries("rtdp_send").empty());
    EXPECT_EQ(media_channel_destroy(src, nullptr), 0);
    EXPECT_EQ(media_channel_destroy(sink, nullptr), 0);
    // The RTMP port of the module is taken: a second RTMP family in it cannot start.
    EXPECT_EQ(media_factory_create(module_, "frtmp2.a", standin_frtmp_entry, nullptr), nullptr);
    EXPECT_TRUE(log->any_contains("failed when claim frtmp.port.1935: in use."));
    // The failed creation must leave the count of live instances at the first one alone.
    EXPECT_EQ(standin::family_live("frtmp"), 1);
}

}  // namespace
