#include "mmec/fmea/fmea.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mmec/mec_pack_test_support.h"
#include "mmedia/media_format.h"
#include "mmedia/media_internal.h"
#include "mmedia_format/audio_aac.h"

namespace {

using mec_test::channels_of;
using mec_test::chl_create;
using mec_test::make_pack;
using mec_test::pack_type;

const std::string kEngine = "{canvas:{type:'bgr/24',width:320,height:240}}";
// The lengths are given because a zero byte would end the literal early. The first byte sets the
// unit type in its low five bits: 0x67 is 7 (SPS), 0x68 is 8 (PPS), 0x65 is 5 (IDR slice) and 0x41
// is 1 (other slice). The write path looks at no other byte of a unit.
const std::string kSps("\x67\x42\x00\x1e\xab\xcd", 6);
const std::string kPps("\x68\xce\x38\x80", 4);
const std::string kIdr("\x65\x88\x84\x00\xff", 5);
const std::string kSlice("\x41\x9a\x02\x11", 4);

// Uses the four-byte start code, the form by which the write path recognises this layout.
std::string annex_b(const std::vector<std::string> &units) {
    std::string out;
    for (const auto &u : units) out += std::string("\x00\x00\x00\x01", 4) + u;
    return out;
}

// Serves both as a second input layout and as the expected payload, since H.264 leaves in this
// form whatever came in. The length is big-endian: a 6-byte unit gets 00 00 00 06 in front.
std::string length_prefixed(const std::vector<std::string> &units) {
    std::string out;
    for (const auto &u : units) {
        const auto n = static_cast<uint32_t>(u.size());
        out += std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                           static_cast<char>(n)};
        out += u;
    }
    return out;
}

// The type of the channel's first output stream as "major/minor" and its format record ("" when
// the channel has none).
struct stream_view {
    std::string type;
    std::string format;
};
// Copies the type and format under the global lock, so a test can compare them after the lock is
// gone. A null channel gives the same empty view as one without a stream.
stream_view stream_of(media_channel *c) {
    media__global_guard g(MLOG_AT);
    stream_view v;
    if (c && c->ostreams) {
        const media_type *t = c->ostreams->type;
        v.type = mec_test::str(t->major) + "/" + mec_test::str(t->minor);
        if (t->format) v.format.assign(static_cast<const char *>(t->format), t->format_len);
    }
    return v;
}

// Each test gets its own app and engine pointer; e_ stays null until a test creates an engine.
class Fmea : public mec_test::fmea_fixture {
  protected:
    // A chl whose app source writes `type` to a stand-in sender that records what it gets.
    int64_t capture_chl(const std::string &type) {
        // Returns -1 without an engine; otherwise the result is what chl_create gives, the id that
        // the tests pass to channels_of.
        e_ = create_engine(app_, kEngine);
        if (!e_) return -1;
        return chl_create(e_, "{src:[{url:'data:/',type:'" + type + "'}],dst:[{url:'rtdp://peer'}]}");
    }
    // When a type is given it is used as it stands and the major and minor arguments have no
    // effect. The time stamp 40 and sample id 7 are fixed, and a later test looks for them in the
    // delivery.
    int64_t write(media_channel *c, const char *major, const char *minor, std::string data,
                  mec_pack_type *type = nullptr) {
        mec_pack_type t = pack_type(major, minor);
        mec_pack p = make_pack(1024, type ? type : &t, data, 40, 7);
        return mea_write_sample(c, &p);
    }
    // Waits until at least n deliveries are there but returns whatever has arrived when the wait
    // runs out, so callers must check the size before indexing.
    static std::vector<standin::delivery> sent(size_t n) {
        test_support::eventually([&] { return standin::deliveries("rtdp_send").size() >= n; }, 2000);
        return standin::deliveries("rtdp_send");
    }
    mec_test::pack_app app_;
    mec_obj *e_ = nullptr;
};

// Covers an unknown command, a null factory, a null event and an empty command word, which must
// all fail, against the two commands that a bare factory accepts.
TEST_F(Fmea, EntryCommands) {
    media_event ev{};
    ev.type = MEDIA_LSTR("reload");
    media_factory f{};
    EXPECT_NE(fmea_factory_entry(&f, &ev), 0);
    EXPECT_TRUE(log->any_contains("unknown command"));
    EXPECT_NE(fmea_factory_entry(nullptr, &ev), 0);
    EXPECT_NE(fmea_factory_entry(&f, nullptr), 0);
    ev.type = len_str{0, nullptr};
    EXPECT_NE(fmea_factory_entry(&f, &ev), 0);
    EXPECT_TRUE(log->any_contains("invalid param"));
    // These succeed on a factory that was never set up, so they cannot depend on its data.
    for (const auto word : {MEDIA_LSTR("start"), MEDIA_LSTR("stop")}) {
        ev.type = word;
        EXPECT_EQ(fmea_factory_entry(&f, &ev), 0);
    }
}

// The engine's module finds the eight classes in the family's own order.
TEST_F(Fmea, RegistersEightClassesInOrder) {
    ASSERT_TRUE(create_engine(app_, kEngine));
    // Held for the rest of the test, since the module and its class list are read directly.
    mec__lock_guard g(MLOG_AT);
    const mec_module *m = mec__module();
    ASSERT_TRUE(m->fmea);
    std::vector<std::string> names;
    media_channel_class *c = m->fmea->classes;
    ASSERT_TRUE(c);
    // The class list is a ring, so the end is reached when the walk is back at its first entry;
    // testing before the first step would visit nothing.
    do {
        names.push_back(mec_test::str(c->name) + " " + mec_test::str(c->in_types) + " " +
                        mec_test::str(c->out_types));
        c = c->next;
    } while (c != m->fmea->classes);
    EXPECT_EQ(names, (std::vector<std::string>{
                         "vid_capture io.function:video/yuv/420p pack:video/yuv/420p",
                         "vid_h264_capture io.function:video/h264 pack:video/h264/nal",
                         "vid_play pack:video/yuv/420p io.function:video/yuv/420p",
                         "vid_h264_play pack:video/h264/nal io.function:video/h264",
                         "aud_capture io.function:audio/pcm pack:audio/pcm",
                         "aud_aac_capture io.function:audio/aac pack:audio/aac/adts",
                         "aud_play pack:audio/pcm io.function:audio/pcm",
                         "aud_aac_play pack:audio/aac/adts io.function:audio/aac",
                     }));
    // The write path finds a channel's class by its slot in this table, so the slots must agree
    // with the module's own pointers.
    const auto *fd = static_cast<const fmea_factory_data *>(m->fmea->obj.data);
    EXPECT_EQ(fd->classes[fmea_vid_play], m->vid_play);
    EXPECT_EQ(fd->classes[fmea_aud_aac_capture], m->aud_aac_capture);
}

// The stream waits for both parameter sets: packs before are dropped with 0 and ask the app's
// encoder for a key frame; the pack that completes the pair opens the stream.
TEST_F(Fmea, H264StreamOpensWithTheParameterSets) {
    const int64_t id = capture_chl("video/h264");
    ASSERT_EQ(id, 1024);
    media_channel *c = channels_of(e_, id).video_capture;
    ASSERT_TRUE(c);
    // A slice alone brings no parameter set, so nothing opens and the first key frame request goes
    // out.
    EXPECT_EQ(write(c, "video", "h264", annex_b({kSlice})), 0);
    EXPECT_EQ(app_.events("ctrl", "idr").size(), 1u);
    EXPECT_EQ(stream_of(c).type, "");
    // The SPS is remembered in the channel's record, but the PPS is still missing, so this pack is
    // dropped as well and a second request follows.
    EXPECT_EQ(write(c, "video", "h264", annex_b({kSps, kSlice})), 0);
    EXPECT_EQ(app_.events("ctrl", "idr").size(), 2u);
    EXPECT_EQ(stream_of(c).type, "");
    // Only the PPS is in this pack; the stream can open because the SPS was kept from the one
    // before. It also takes the other input layout, showing that the two can be mixed on one
    // channel.
    EXPECT_EQ(write(c, "video", "h264", length_prefixed({kPps, kSlice})), 0);
    EXPECT_EQ(app_.events("ctrl", "idr").size(), 2u);
    const stream_view v = stream_of(c);
    ASSERT_EQ(v.type, "video/h264/nal");
    ASSERT_EQ(v.format.size(), sizeof(video_h264_fmt));
    const auto *f = reinterpret_cast<const video_h264_fmt *>(v.format.data());
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(f->sps), f->sps_len), kSps);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(f->pps), f->pps_len), kPps);
    // Of three packs only the last is delivered, and its payload holds just its own units; the
    // remembered SPS is found in the stream's format and not in the data.
    const auto got = sent(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, length_prefixed({kPps, kSlice}));
    // Bit 0 is the key flag; the slice is of type 1, so it stays clear.
    EXPECT_EQ(got[0].flags & 1, 0u);
    for (const auto &ev : app_.events("ctrl")) EXPECT_EQ(ev.chl_id, id);
}

TEST_F(Fmea, AnnexBBecomesOneKeyFrameOfLengthPrefixedUnits) {
    const int64_t id = capture_chl("video/h264");
    media_channel *c = channels_of(e_, id).video_capture;
    ASSERT_TRUE(c);
    // Both sets come with the first pack, so the stream opens at once and the app is not asked for
    // a key frame.
    EXPECT_EQ(write(c, "video", "h264", annex_b({kSps, kPps, kIdr})), 0);
    const auto got = sent(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].major + "/" + got[0].minor, "video/h264/nal");
    EXPECT_EQ(got[0].payload, length_prefixed({kSps, kPps, kIdr}));
    // Set because the pack holds a unit of type 5.
    EXPECT_EQ(got[0].flags & 1, 1u);
    EXPECT_EQ(got[0].time_stamp, 40);
    EXPECT_EQ(got[0].sample_id, 7u);
    EXPECT_TRUE(app_.events("ctrl").empty());
    // Later parameter sets do not change the stream's format.
    const std::string sps2("\x67\x64\x00\x28", 4);
    // The pack itself is accepted, but the format is built only while there is no stream, so the
    // first SPS remains in it.
    EXPECT_EQ(write(c, "video", "h264", annex_b({sps2, kPps, kIdr})), 0);
    const stream_view v = stream_of(c);
    ASSERT_EQ(v.format.size(), sizeof(video_h264_fmt));
    const auto *f = reinterpret_cast<const video_h264_fmt *>(v.format.data());
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(f->sps), f->sps_len), kSps);
}

// Parameter sets given in the pack type (count 2) are taken from there with the picture size; they
// must be 1 to 128 bytes.
TEST_F(Fmea, H264ParameterSetsFromThePackType) {
    const int64_t id = capture_chl("video/h264");
    media_channel *c = channels_of(e_, id).video_capture;
    ASSERT_TRUE(c);
    std::string sps = kSps;
    std::string pps = kPps;
    // One byte over the limit of 128.
    std::string big(129, '\x67');
    mec_pack_type t = pack_type("video", "h264");
    t.width = 640;
    t.height = 360;
    t.h264.sets.counts = 2;
    t.h264.sets.sps = len_str{big.size(), big.data()};
    t.h264.sets.pps = len_str{pps.size(), pps.data()};
    // A refused pack opens no stream, which is why the next writes in this test go through the
    // same format checks again.
    EXPECT_EQ(write(c, "video", "h264", annex_b({kIdr}), &t), -1);
    EXPECT_TRUE(log->any_contains("with invalid h264.sps."));
    t.h264.sets.sps = len_str{sps.size(), sps.data()};
    // The pointer stays valid and only the length is zero, so this tests the lower bound and not
    // the null check.
    t.h264.sets.pps = len_str{0, pps.data()};
    EXPECT_EQ(write(c, "video", "h264", annex_b({kIdr}), &t), -1);
    EXPECT_TRUE(log->any_contains("with invalid h264.pps."));
    t.h264.sets.pps = len_str{pps.size(), pps.data()};
    // The data holds an IDR slice alone; the stream can open only because the pack type supplies
    // both sets.
    EXPECT_EQ(write(c, "video", "h264", annex_b({kIdr}), &t), 0);
    const stream_view v = stream_of(c);
    ASSERT_EQ(v.format.size(), sizeof(video_h264_fmt));
    const auto *f = reinterpret_cast<const video_h264_fmt *>(v.format.data());
    EXPECT_EQ(f->width, 640u);
    EXPECT_EQ(f->height, 360u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(f->sps), f->sps_len), kSps);
    EXPECT_EQ(sent(1).size(), 1u);
}

TEST_F(Fmea, AacAdtsOpensWithItsConfiguration) {
    const int64_t id = capture_chl("audio/aac");
    media_channel *c = channels_of(e_, id).audio_capture;
    ASSERT_TRUE(c);
    std::string frame(7, '\0');
    // The last argument is the size of the data without the header: 9 bytes follow, so the whole
    // frame is 16.
    ASSERT_EQ(mfmt_audio_aac_adts_header_encode(frame.data(), 0, 0, 1, 16000, 1, 9), 0);
    frame += "abcdefghi";
    EXPECT_EQ(write(c, "audio", "aac/adts", frame), 0);
    const stream_view v = stream_of(c);
    ASSERT_EQ(v.type, "audio/aac/adts");
    ASSERT_EQ(v.format.size(), sizeof(audio_aac_fmt));
    const auto *f = reinterpret_cast<const audio_aac_fmt *>(v.format.data());
    EXPECT_EQ(f->sample_rate, 16000u);
    EXPECT_EQ(f->sample_bits, 16u);
    ASSERT_EQ(f->config_len, 2u);
    // The two bytes pack object type 2 in five bits, rate index 8 (16000 Hz) in four and one
    // channel in four, with three zero bits after: 00010 1000 0001 000 is 0x14 0x08.
    EXPECT_EQ(f->config[0], 0x14);
    EXPECT_EQ(f->config[1], 0x08);
    const auto got = sent(1);
    ASSERT_EQ(got.size(), 1u);
    // The frame already has its header, so it passes through unchanged and does not get a second
    // one.
    EXPECT_EQ(got[0].payload, frame);
    // PCM into a stream opened for AAC is refused; the stream stays as it was.
    EXPECT_EQ(write(c, "audio", "pcm", std::string(64, '\1')), -1);
    EXPECT_EQ(stream_of(c).type, "audio/aac/adts");
    EXPECT_EQ(write(c, "audio", "aac/adts", frame), 0);
    // Two and not three: the refused PCM pack left no delivery behind.
    EXPECT_EQ(sent(2).size(), 2u);
}

// Raw frames (configuration in the pack type) open the class's ADTS stream and get headers that
// carry the configuration's channel count.
TEST_F(Fmea, RawAacGetsAdtsHeaders) {
    const int64_t id = capture_chl("audio/aac");
    media_channel *c = channels_of(e_, id).audio_capture;
    ASSERT_TRUE(c);
    mec_pack_type t = pack_type("audio", "aac");
    // No configuration is set in the type yet, and a raw frame has no header to take the rate
    // from, so the stream cannot open.
    EXPECT_EQ(write(c, "audio", "aac", "raw-frame", &t), -1);
    EXPECT_TRUE(log->any_contains("invalid aac format data."));
    std::string cfg(2, '\0');
    // 44100 Hz and two channels, values that differ from the routine's fallback of one channel, so
    // a lost configuration would show.
    ASSERT_EQ(mfmt_audio_aac_config_encode(cfg.data(), 2, 2, 44100, 2), 2);
    t.aac.counts = 1;
    t.aac.config = len_str{cfg.size(), cfg.data()};
    EXPECT_EQ(write(c, "audio", "aac", "raw-frame", &t), 0);
    const stream_view v = stream_of(c);
    ASSERT_EQ(v.type, "audio/aac/adts");
    const auto *f = reinterpret_cast<const audio_aac_fmt *>(v.format.data());
    EXPECT_EQ(f->sample_rate, 44100u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(f->config), f->config_len), cfg);
    const auto got = sent(1);
    ASSERT_EQ(got.size(), 1u);
    // A 7-byte header and the 9 bytes of "raw-frame".
    ASSERT_EQ(got[0].payload.size(), 7u + 9u);
    EXPECT_EQ(got[0].payload.substr(7), "raw-frame");
    aac_adts_info info{};
    ASSERT_EQ(mfmt_audio_aac_adts_header_decode(got[0].payload.data(), got[0].payload.size(), &info), 0);
    // These come from the header that the write path built. The profile is the object type less
    // one, so 2 in the configuration reads back as 1, and the frame length of 16 includes the
    // header.
    EXPECT_EQ(info.sample_rate, 44100u);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.profile, 1);
    EXPECT_EQ(info.frame_length, 16);
}

// The raw classes open their stream with the pack type's size or rate, and pass the data on.
TEST_F(Fmea, RawVideoAndPcmStreams) {
    // One source with both kinds gives the chl a video and an audio capture channel, each with its
    // own stream.
    const int64_t id = capture_chl("video;audio");
    const auto ch = channels_of(e_, id);
    ASSERT_TRUE(ch.video_capture && ch.audio_capture);
    mec_pack_type v = pack_type("video", "yuv/420p");
    v.width = 4;
    v.height = 2;
    // A 4 by 2 picture in 4:2:0 takes 8 bytes of luma and 2 for each of the two chroma planes, 12
    // in all.
    const std::string pic(12, '\x42');
    EXPECT_EQ(write(ch.video_capture, "video", "yuv/420p", pic, &v), 0);
    mec_pack_type a = pack_type("audio", "pcm");
    a.sample_rate = 8000;
    EXPECT_EQ(write(ch.audio_capture, "audio", "pcm", "pcmpcm", &a), 0);
    const stream_view sv = stream_of(ch.video_capture);
    EXPECT_EQ(sv.type, "video/yuv/420p");
    // The whole record is compared byte by byte, so the first field, which the write path leaves
    // alone, must be zero as well.
    const video_yuv_fmt yuv{0, 4, 2};
    EXPECT_EQ(sv.format, std::string(reinterpret_cast<const char *>(&yuv), sizeof yuv));
    const stream_view sa = stream_of(ch.audio_capture);
    EXPECT_EQ(sa.type, "audio/pcm");
    const audio_pcm_fmt pcm{8000};
    EXPECT_EQ(sa.format, std::string(reinterpret_cast<const char *>(&pcm), sizeof pcm));
    // Video of another minor type is refused.
    v.minor = MEDIA_LSTR("bgr/24");
    // The type in v is what counts here, which is why its minor was changed above. Raw video needs
    // the full minor type to match that of the open stream.
    EXPECT_EQ(write(ch.video_capture, "video", "bgr/24", pic, &v), -1);
    EXPECT_TRUE(log->any_contains("failed when media_sample_create(ostream"));
}

TEST_F(Fmea, WriteNeedsACaptureChannelAndAPack) {
    e_ = create_engine(app_, kEngine);
    const int64_t id = chl_create(e_, "{dst:[{url:'data:/'}]}");
    const auto ch = channels_of(e_, id);
    ASSERT_TRUE(ch.video_play);
    // The channel is live and of the right family, but it is a play channel, so the write is
    // refused by its class.
    EXPECT_EQ(write(ch.video_play, "video", "yuv/420p", "x"), -1);
    EXPECT_TRUE(log->any_contains("failed with invalid param."));
    const int64_t cap = chl_create(e_, "{src:[{url:'data:/',type:'audio'}],dst:[{url:'rtdp://p'}]}");
    media_channel *c = channels_of(e_, cap).audio_capture;
    ASSERT_TRUE(c);
    EXPECT_EQ(mea_write_sample(c, nullptr), -1);
    mec_pack_type t = pack_type("audio", "pcm");
    mec_pack p{};
    p.type = &t;
    // The type is there but data and length are zero, so this gets past the type check and fails
    // on the empty pack.
    EXPECT_EQ(mea_write_sample(c, &p), -1);  // no data
    EXPECT_EQ(write(nullptr, "audio", "pcm", "x"), -1);
}

// "mbw" carries the bit rate to the app; without one nothing is raised.
TEST_F(Fmea, H264CaptureControls) {
    const int64_t id = capture_chl("video/h264");
    media_channel *c = channels_of(e_, id).video_capture;
    ASSERT_TRUE(c);
    // 9 is the length of the text with its newline.
    media_params *p = media_params_create(9, "kbps=800\n");
    ASSERT_TRUE(p);
    EXPECT_EQ(media_channel_ctrl(c, 3, "mbw", c, nullptr, p, nullptr), 0);
    media_params_destroy(p);
    const auto mbw = app_.events("ctrl", "mbw");
    ASSERT_EQ(mbw.size(), 1u);
    EXPECT_EQ(mbw[0].params, "{kbps:\"800\"}");
    EXPECT_EQ(mbw[0].chl_id, id);
    // The call still returns 0 and the failure shows only in the log, with the event count
    // unchanged.
    EXPECT_EQ(media_channel_ctrl(c, 3, "mbw", c, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(app_.events("ctrl", "mbw").size(), 1u);
    EXPECT_TRUE(log->any_contains("failed when raise mec.ctrl.mbw event."));
    // Unlike "mbw" this control needs no parameters to reach the app.
    EXPECT_EQ(media_channel_ctrl(c, 3, "idr", c, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(app_.events("ctrl", "idr").size(), 1u);
    // An unknown control is accepted without an event: the total of 2 is the one "mbw" and the one
    // "idr" from above.
    EXPECT_EQ(media_channel_ctrl(c, 3, "xyz", c, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(app_.events("ctrl").size(), 2u);
}

}  // namespace

namespace {

// The raw frames of an AAC file that ffmpeg wrote (ADTS headers cut off, the configuration in the
// pack type) come out as an ADTS stream that decodes to the same PCM as ffmpeg's own file.
TEST_F(Fmea, RawAacFramesOfAnEncodedFileDecodeAsTheOriginal) {
    test_support::temp_dir d("fmea_aac");
    int rc = -1;
    test_support::run(
        "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=0.5 -ac 2 "
        "-c:a aac -b:a 96k -f adts '" +
            d.file("ref.aac") + "' 2>&1",
        &rc);
    // The outcome depends on the installed ffmpeg, so a machine without it or without an AAC
    // encoder skips the test.
    if (rc != 0) GTEST_SKIP() << "ffmpeg cannot encode AAC here";
    const std::string ref = test_support::read_file(d.file("ref.aac"));
    ASSERT_GT(ref.size(), 100u);
    const int64_t id = capture_chl("audio/aac");
    media_channel *c = channels_of(e_, id).audio_capture;
    ASSERT_TRUE(c);
    std::string cfg(2, '\0');
    mec_pack_type t = pack_type("audio", "aac");
    size_t frames = 0;
    // Walks the file frame by frame; a rest shorter than a 7-byte header ends the loop.
    for (size_t pos = 0; pos + 7 <= ref.size();) {
        aac_adts_info info{};
        ASSERT_EQ(mfmt_audio_aac_adts_header_decode(ref.data() + pos, ref.size() - pos, &info), 0);
        // The decoder must find the header exactly at pos, otherwise the steps through the file
        // have lost the frame boundary.
        ASSERT_EQ(info.header, reinterpret_cast<const uint8_t *>(ref.data() + pos));
        if (frames == 0) {
            EXPECT_EQ(info.channels, 2);
            // The first frame's header supplies the configuration for all packs. The header's
            // profile is one less than the object type, hence the + 1.
            ASSERT_EQ(mfmt_audio_aac_config_encode(cfg.data(), 2, info.profile + 1,
                                                   static_cast<int64_t>(info.sample_rate), info.channels),
                      2);
            t.aac.counts = 1;
            t.aac.config = len_str{cfg.size(), cfg.data()};
        }
        // A header with a checksum is 2 bytes longer. The write path adds headers without one, so
        // the frames are cut to the bare data here.
        const size_t head = info.protection_absent ? 7 : 9;
        // Checked before substr, which would otherwise shorten the last frame silently.
        ASSERT_LE(pos + info.frame_length, ref.size());
        EXPECT_EQ(write(c, "audio", "aac", ref.substr(pos + head, info.frame_length - head), &t), 0);
        pos += info.frame_length;
        ++frames;
    }
    // Each frame must come out as one sample; joined in order, their payloads form a complete ADTS
    // file.
    const auto got = sent(frames);
    ASSERT_EQ(got.size(), frames);
    std::string ours;
    for (const auto &s : got) ours += s.payload;
    test_support::write_file(d.file("ours.aac"), ours);
    // Both files go through the same command with the same sample format and channel count, so a
    // difference in the PCM can come only from the streams.
    auto decode = [&](const std::string &in) {
        int r = -1;
        const std::string pcm = d.file(in + ".pcm");
        test_support::run("ffmpeg -v error -y -i '" + d.file(in) + "' -f s16le -ac 2 '" + pcm + "' 2>&1", &r);
        EXPECT_EQ(r, 0) << in;
        return test_support::read_file(pcm);
    };
    const std::string a = decode("ref.aac");
    const std::string b = decode("ours.aac");
    // Half a second at 44100 Hz, two channels and 2 bytes per sample is 88200 bytes, so this floor
    // catches a decode that produced little or nothing, where two empty results would compare
    // equal.
    ASSERT_GT(a.size(), 40000u);
    // Compared as a bool so that a mismatch prints the two sizes and not the PCM bytes.
    EXPECT_TRUE(a == b) << a.size() << " vs " << b.size();
}

}  // namespace
