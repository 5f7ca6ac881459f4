// The codec family skeleton on a family of its own ("fake": two classes that copy their input).
#include "codec_family/codec_family.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <regex>
#include <string>

#include "codec_family/codec_picture.h"
#include "mcore/test_support.h"
#include "mmedia/media_format.h"
#include "mmedia/media_internal.h"
#include "mmedia/testkit/testkit.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

PRINTF_EX_MODULE("media.channels.fake._fake")

namespace {

// The fake family's two classes: "fake_a" copies yuv/420p pictures into "video/h264/nal" samples
// with a format record; "fake_b" is only registered.
struct fake_data {
    codec_channel_common common;
    int64_t released;
};

int64_t g_released = 0;
void fake_release(void *p) {
    ++static_cast<fake_data *>(p)->released;
    ++g_released;
}

const video_h264_fmt kFmt = [] {
    video_h264_fmt f{};
    f.fps = 15;
    f.width = 64;
    f.height = 48;
    return f;
}();

const codec_class_desc kFakeA{&printf_ex__this_module,
                              "fake_a_channel_on_create",
                              "fake_a_channel_on_write",
                              sizeof(fake_data),
                              "video",
                              "h264/nal",
                              sizeof(video_h264_fmt)};

int64_t fake_a_on_event(media_channel *channel, media_event *event) {
    if (!codec_event_for_channel(event)) return 0;
    if (media_event_is(event->type, media_ev_create)) {
        if (!codec_channel_data_create(&kFakeA, channel, event)) return -1;
        return codec_channel_ostream_prepare(&kFakeA, channel, event, &kFmt, sizeof kFmt) ? -4 : 0;
    }
    if (media_event_is(event->type, media_ev_destroy))
        return codec_channel_destroy(channel, event, fake_release);
    return 0;
}

int64_t fake_a_on_write(media_channel *channel, media_istream *istream, media_sample *sample,
                        media_event *event) {
    if (!codec_channel_write_valid(&kFakeA, channel, istream, sample, event)) return 0;
    int64_t status = 0;
    media_ostream *os =
        codec_channel_write_ostream(&kFakeA, channel, istream, sample, event, &kFmt, sizeof kFmt, &status);
    if (!os) return status == codec_ostream_create_failed ? -1 : -2;
    media_sample *s = media_sample_create(os->type, sample->size);
    int64_t r = -3;
    if (s) {
        std::memcpy(s->data, sample->data, sample->size);
        s->time_stamp = sample->time_stamp;
        r = media_sample_write(os, s, event);
        media_sample_destroy(s);
    }
    codec_ostream_release(os);
    return r;
}

int64_t fake_b_on_event(media_channel *, media_event *) {
    return 0;
}

const media_channel_class_desc kClasses[2] = {
    {MEDIA_LSTR("fake_a"), MEDIA_LSTR("pack:video/yuv/420p"), MEDIA_LSTR("pack:video/h264/nal"),
     fake_a_on_event, fake_a_on_write},
    {MEDIA_LSTR("fake_b"), MEDIA_LSTR("pack:audio/pcm"), MEDIA_LSTR("pack:audio/aac/adts"), fake_b_on_event,
     nullptr},
};

const codec_family_desc kFake{"fake", kClasses, 2, &printf_ex__this_module, &printf_ex__this_module, nullptr};

// What the last "create" left in the family data, seen by the entry that wraps the skeleton's.
struct create_seen {
    int64_t result = 0;
    bool first = false;
    bool second = false;
};
create_seen g_seen;
uint64_t g_fail_nth = 0;  // arm the graph's allocation seam at the next "create"

int64_t fake_entry(media_factory *factory, media_event *event) {
    const bool create = event && media_event_is(event->type, media_ev_create);
    if (create && g_fail_nth) media__alloc_fail_nth(g_fail_nth, true);
    const int64_t r = codec_family_entry(&kFake, factory, event);
    if (create) {
        media__alloc_fail_nth(0, false);
        const codec_family_data *fd = codec_family_data_of(factory);
        g_seen = create_seen{r, fd && fd->classes[0], fd && fd->classes[1]};
    }
    return r;
}

media_event event_of(const char *type, void *target = nullptr) {
    media_event e{};
    e.type = len_str{std::strlen(type), const_cast<char *>(type)};
    e.target = target;
    return e;
}

class CodecFamily : public ::testing::Test {
  protected:
    void SetUp() override {
        testkit::reset();
        g_released = 0;
        g_fail_nth = 0;
        log = std::make_unique<test_support::log_capture>();
        media_module_desc d{0, "", testkit_module_on_event};
        module = media_module_create(&d);
        ASSERT_NE(module, nullptr);
        ASSERT_NE(media_factory_create(module, "testkit.a", testkit_factory_entry, nullptr), nullptr);
    }
    void TearDown() override {
        if (module) {
            EXPECT_EQ(media_module_destroy(module), 0);
        }
        log.reset();
        testkit::reset();
    }
    media_factory *fake() { return media_factory_create(module, "fake.a", fake_entry, nullptr); }

    media_module *module = nullptr;
    std::unique_ptr<test_support::log_capture> log;
};

// The entry looks at the type's length, then its letters: only the four commands are known.
TEST_F(CodecFamily, EntryKnowsFourCommandsByLengthAndLetters) {
    media_factory *f = fake();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(g_seen.result, 0);
    EXPECT_TRUE(g_seen.first && g_seen.second);
    const struct {
        const char *type;
        int64_t want;
    } rows[] = {
        {"start", 0},
        {"stop", 0},
        {"ctrl", codec_family_err_unknown_command},
        {"stap", codec_family_err_unknown_command},
        {"Stop", codec_family_err_unknown_command},
        {"starts", codec_family_err_unknown_command},
        {"link", codec_family_err_unknown_command},
        {"", codec_family_err_invalid_param},
    };
    for (const auto &r : rows) {
        media_event e = event_of(r.type);
        EXPECT_EQ(codec_family_entry(&kFake, f, &e), r.want) << r.type;
    }
    EXPECT_EQ(codec_family_entry(&kFake, f, nullptr), codec_family_err_invalid_param);
    media_event start = event_of("start");
    EXPECT_EQ(codec_family_entry(&kFake, nullptr, &start), codec_family_err_invalid_param);
    EXPECT_EQ(log->count("unknown command"), 5u);
    EXPECT_EQ(log->count("invalid param"), 3u);
    // The line names the family's entry, the factory with its tag and name, and the event.
    const std::string all = log->all();
    EXPECT_TRUE(std::regex_search(
        all,
        std::regex(R"(\[[^\]]+\] err: fake_factory_entry\(factory\[0x[0-9a-f]+\{\[mfct\]fake\}\], )"
                   R"(event\[0x[0-9a-f]+\{ctrl\.\[->\]\}\]\) unknown command codec_family\.cpp:[0-9]+\n)")))
        << all;
    EXPECT_TRUE(std::regex_search(
        all,
        std::regex(
            R"(err: fake_factory_entry\(factory\[\(nil\)\{\[ *\]\}\], event\[0x[0-9a-f]+\{start\.\[->\]\}\]\) invalid param)")))
        << all;
}

// A family's "start" hands libav's log to the core logger: its lines come at the mapped levels, a
// line in pieces as one, control bytes escaped, and nothing of them reaches the terminal.
TEST_F(CodecFamily, LibavLinesGoThroughTheLogger) {
    media_factory *f = fake();
    ASSERT_NE(f, nullptr);
    media_event start = event_of("start");
    ASSERT_EQ(codec_family_entry(&kFake, f, &start), 0);
    log->clear();
    testing::internal::CaptureStderr();
    av_log(nullptr, AV_LOG_ERROR, "bad %d\n", 1);
    av_log(nullptr, AV_LOG_WARNING, "half ");
    av_log(nullptr, AV_LOG_WARNING, "and half\n");
    av_log(nullptr, AV_LOG_INFO, "chatty\n");
    av_log(nullptr, AV_LOG_WARNING, "escape \x1b[31m\n");
    const std::string terminal = testing::internal::GetCapturedStderr();
    EXPECT_EQ(terminal, "");
    EXPECT_EQ(log->count("] err: av_log(bad 1). codec_av_log.cpp:"), 1u) << log->all();
    EXPECT_EQ(log->count("] warn: av_log(half and half). codec_av_log.cpp:"), 1u) << log->all();
    EXPECT_EQ(log->count("chatty"), 0u) << "information is above the default level 2";
    EXPECT_EQ(log->count("warn: av_log(escape \\x1b[31m)."), 1u) << log->all();
    EXPECT_EQ(log->size(), 3u) << log->all();
}

// A failing allocation at "create": the factory data (its line, the creation fails), or the second
// class (the first stays registered until the failed factory is taken down).
TEST_F(CodecFamily, FailedCreateKeepsWhatWasRegisteredAndFailsTheFactory) {
    g_fail_nth = 1;
    EXPECT_EQ(fake(), nullptr);
    EXPECT_NE(g_seen.result, 0);
    EXPECT_FALSE(g_seen.first);
    EXPECT_TRUE(log->any_contains("err: fake_factory_on_create(factory["));
    EXPECT_TRUE(log->any_contains(") failed when malloc(" + std::to_string(sizeof(codec_family_data)) +
                                  ") factory data. "));
    EXPECT_TRUE(log->any_contains(") failed when create|register codec_family.cpp:"));

    // Find the allocation that fails the second registration (bounded search).
    bool found = false;
    for (uint64_t nth = 2; nth < 64 && !found; ++nth) {
        log->clear();
        g_fail_nth = nth;
        media_factory *f = fake();
        if (f) break;  // past every allocation of "create"
        found = g_seen.first && !g_seen.second;
    }
    ASSERT_TRUE(found) << log->all();
    EXPECT_TRUE(log->any_contains(") failed when media_channel_class_create(fake_b). codec_family.cpp:"))
        << log->all();
    EXPECT_EQ(log->count("media_channel_class_create(fake_a)"), 0u);
    // The module sent "stop" and "destroy" to the failed factory: nothing of it is left.
    g_fail_nth = 0;
    EXPECT_NE(fake(), nullptr);
}

// The create step, the deferred output stream, the write prologue and the destroy step.
TEST_F(CodecFamily, ClassStepsShareTheirWork) {
    ASSERT_NE(fake(), nullptr);
    // Two groups: a source, a channel of the class and a sink each.
    const video_yuv_fmt yuv{0, 64, 48};
    media_channel *src[2] = {testkit::channel_create(module, "t_src", "name=g0"),
                             testkit::channel_create(module, "t_src", "name=g1")};
    ASSERT_TRUE(src[0] && src[1]);
    media_ostream *in[2] = {testkit::src_open(src[0], "video", "yuv/420p", &yuv, sizeof yuv),
                            testkit::src_open(src[1], "video", "yuv/420p", &yuv, sizeof yuv)};
    ASSERT_TRUE(in[0] && in[1]);

    // At "create": the output stream with its record; deferred: none until the first sample.
    media_channel *now = testkit::channel_create(module, "fake_a", "name=g0");
    media_channel *later = testkit::channel_create(module, "fake_a", "name=g1\nostream_create_on_data=1");
    ASSERT_NE(now, nullptr);
    ASSERT_NE(later, nullptr);
    auto ostreams = [](media_channel *c) {
        media__global_guard g(MLOG_AT);
        return c->ostream_counts;
    };
    EXPECT_EQ(ostreams(now), 1u);
    EXPECT_EQ(ostreams(later), 0u);
    ASSERT_NE(testkit::channel_create(module, "t_sink", "name=g0"), nullptr);

    testkit::write_spec w;
    w.time_stamp = 40;
    w.size = 64 * 48 * 3 / 2;
    for (int i = 0; i < 2; ++i) {
        w.ostream = in[i];
        ASSERT_EQ(testkit::src_write(src[i], w), 0);
    }
    EXPECT_EQ(ostreams(later), 1u);
    // A sink takes the newest video stream of its group: the one the write made.
    ASSERT_NE(testkit::channel_create(module, "t_sink", "name=g1"), nullptr);
    w.ostream = in[1];
    ASSERT_EQ(testkit::src_write(src[1], w), 0);
    const auto got = testkit::deliveries("t_sink");
    size_t h264 = 0;
    for (const auto &d : got) {
        if (std::string(d.type->minor.data, d.type->minor.len) != "h264/nal") continue;
        ++h264;
        // Both streams carry the same type and record, the deferred one made by the write.
        EXPECT_EQ(d.type->format_capacity, sizeof(video_h264_fmt));
        EXPECT_EQ(d.format, std::string(reinterpret_cast<const char *>(&kFmt), sizeof kFmt));
        EXPECT_EQ(d.time_stamp, 40);
        EXPECT_EQ(d.size, w.size);
    }
    EXPECT_EQ(h264, 2u);

    // A "create" aimed at a stream leaves the channel as it is; a write to a channel without data
    // is dropped without an error.
    struct call_ctx {
        media_ostream *os;
        int64_t create_result;
        void *data_after;
        int64_t write_result;
    } ctx{};
    {
        media__global_guard g(MLOG_AT);
        ctx.os = now->ostreams;
    }
    ASSERT_EQ(media_channel_call(
                  now,
                  [](media_channel *c, void *p, media_event *ev) -> int64_t {
                      auto *x = static_cast<call_ctx *>(p);
                      void *data = c->obj.data;
                      media_event create = event_of("create", x->os);
                      x->create_result = fake_a_on_event(c, &create);
                      x->data_after = c->obj.data;
                      c->obj.data = nullptr;
                      x->write_result = fake_a_on_write(c, nullptr, nullptr, ev);
                      c->obj.data = data;
                      return 0;
                  },
                  &ctx, nullptr),
              0);
    EXPECT_EQ(ctx.create_result, 0);
    EXPECT_NE(ctx.data_after, nullptr);
    EXPECT_EQ(ctx.write_result, 0);
    EXPECT_TRUE(log->any_contains("err: fake_a_channel_on_write(channel[")) << log->all();
    EXPECT_TRUE(log->any_contains(") invalid media-resouce. codec_family.cpp:"));

    // An output stream that went away: "missing ostream" and a negative result.
    ASSERT_EQ(media_ostream_destroy(ctx.os, nullptr), 0);
    log->clear();
    testkit::write_spec w2 = w;
    w2.ostream = in[0];
    EXPECT_EQ(testkit::src_write(src[0], w2), -2);
    EXPECT_EQ(log->count(") missing ostream. codec_family.cpp:"), 1u) << log->all();

    // "destroy" releases and frees the data of each channel once.
    EXPECT_EQ(media_channel_destroy(now, nullptr), 0);
    EXPECT_EQ(media_channel_destroy(later, nullptr), 0);
    EXPECT_EQ(g_released, 2);
}

// A failing allocation of the channel data fails the channel's creation with its line.
TEST_F(CodecFamily, ChannelDataAllocationFailureFailsTheChannel) {
    ASSERT_NE(fake(), nullptr);
    media_channel_class *cls = media_search_channel_class(module, nullptr, 6, "fake_a");
    ASSERT_NE(cls, nullptr);
    bool failed_on_data = false;
    for (uint64_t nth = 1; nth < 32 && !failed_on_data; ++nth) {
        log->clear();
        media_params *p = media_params_create(0, nullptr);
        ASSERT_NE(p, nullptr);
        media__alloc_fail_nth(nth, true);
        media_channel *c = media_channel_create(cls, p, nullptr);
        media__alloc_fail_nth(0, false);
        media_params_destroy(p);
        if (c) {
            media_channel_destroy(c, nullptr);
            break;
        }
        failed_on_data = log->any_contains(") failed when malloc(" + std::to_string(sizeof(fake_data)) +
                                           ") channel-data. codec_family.cpp:");
    }
    EXPECT_TRUE(failed_on_data) << log->all();
    // Nothing was attached, so nothing was released.
    EXPECT_EQ(g_released, 0);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The picture copy

namespace {

// A 10 x 6 picture whose planes hold only their visible rows, each row exactly as long as its line
// size: the copy into 16 x 8 reads no byte beyond them and repeats the last row and column.
TEST(CodecPicture, CopyStaysInsideThePlanes) {
    AVFrame *f = av_frame_alloc();
    ASSERT_NE(f, nullptr);
    f->format = 0;  // AV_PIX_FMT_YUV420P
    f->width = 10;
    f->height = 6;
    const int lines[3] = {10, 5, 5};
    const int rows[3] = {6, 3, 3};
    for (int p = 0; p < 3; ++p) {
        f->buf[p] = av_buffer_alloc(static_cast<size_t>(lines[p] * rows[p]));
        ASSERT_NE(f->buf[p], nullptr);
        for (int i = 0; i < lines[p] * rows[p]; ++i) f->buf[p]->data[i] = static_cast<uint8_t>(p * 100 + i);
        f->data[p] = f->buf[p]->data;
        f->linesize[p] = lines[p];
    }
    ASSERT_TRUE(codec_frame_is_yuv420p(f));
    const uint64_t w8 = codec_picture_size8(f->width), h8 = codec_picture_size8(f->height);
    EXPECT_EQ(w8, 16u);
    EXPECT_EQ(h8, 8u);
    std::string out(codec_picture_bytes(w8, h8), '\x55');
    codec_frame_copy_yuv420p(f, w8, h8, reinterpret_cast<uint8_t *>(out.data()));
    auto at = [&](uint64_t plane, uint64_t r, uint64_t c) {
        const uint64_t base = plane == 0 ? 0 : plane == 1 ? w8 * h8 : w8 * h8 + w8 * h8 / 4;
        const uint64_t width = plane ? w8 / 2 : w8;
        return static_cast<uint8_t>(out[base + r * width + c]);
    };
    // Visible bytes as they are; columns past the line repeat its last byte; rows past the plane
    // repeat the last row.
    EXPECT_EQ(at(0, 0, 0), 0);
    EXPECT_EQ(at(0, 5, 9), 59);
    EXPECT_EQ(at(0, 5, 15), 59);
    EXPECT_EQ(at(0, 7, 3), 53);
    EXPECT_EQ(at(1, 2, 4), 114);
    EXPECT_EQ(at(1, 3, 7), 114);
    EXPECT_EQ(at(2, 0, 0), 200);
    EXPECT_EQ(at(2, 3, 0), 210);
    // Other pixel formats are not taken.
    f->format = 4;  // AV_PIX_FMT_YUV422P
    EXPECT_FALSE(codec_frame_is_yuv420p(f));
    av_frame_free(&f);
}

}  // namespace
