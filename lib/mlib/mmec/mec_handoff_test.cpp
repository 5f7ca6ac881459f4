#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "maud_mixer/aud_mixer.h"
#include "mmec/mec_chl.h"
#include "mmec/mec_pack_test_support.h"
#include "mmedia/media_format.h"
#include "mmedia/media_internal.h"
#include "mmedia/testkit/virtual_clock.h"
#include "mmedia_format/audio_aac.h"

namespace {

using mec_test::channels_of;
using mec_test::chl_create;

const std::string kEngine = "{canvas:{type:'bgr/24',width:320,height:240},speaker:{thread:0}}";

// A solid YUV 4:2:0 picture.
struct yuv_picture {
    yuv_picture(int64_t w, int64_t h, uint8_t y, uint8_t u, uint8_t v)
        : buf(static_cast<size_t>(w * h * 3 / 2)) {
        std::memset(buf.data(), y, static_cast<size_t>(w * h));
        std::memset(buf.data() + w * h, u, static_cast<size_t>(w * h / 4));
        std::memset(buf.data() + w * h * 5 / 4, v, static_cast<size_t>(w * h / 4));
        img.type = MEDIA_LSTR("yuv/420p");
        img.planes = 3;
        img.plane[0] = scale_plane{w, buf.data()};
        img.plane[1] = scale_plane{w / 2, buf.data() + w * h};
        img.plane[2] = scale_plane{w / 2, buf.data() + w * h * 5 / 4};
        img.width = w;
        img.height = h;
    }
    std::vector<unsigned char> buf;
    scale_image img{};
};

class MecHandoff : public mec_test::fmea_fixture {
  protected:
    mec_chl *chl(int64_t id) { return mec_test::chl_of(e_, id); }
    uint64_t drawn(int64_t id) {
        mec__lock_guard g(MLOG_AT);
        mec_chl *c = mec__chl_find(e_, id);
        return c && c->pic ? static_cast<uint64_t>(c->pic->frames) : 0;
    }
    mec_test::pack_app app_;
    mec_obj *e_ = nullptr;
};

// Pictures offered 30 times a second to a chl drawing 10 a second are drawn about 10 times a
// second, while the app gets the composed canvas at the canvas rate (25), showing the picture.
TEST_F(MecHandoff, PicturesAndCanvasArePacedOnTheirOwnRates) {
    testkit::virtual_clock clock;
    e_ = create_engine(app_, kEngine);
    ASSERT_TRUE(e_);
    const int64_t id = chl_create(e_, "{dst:[{url:'data:/',type:'video'}],pic:{fps:10}}");
    ASSERT_EQ(id, 1024);
    yuv_picture grey(64, 48, 128, 128, 128);
    clock.advance(1000);
    for (int i = 0; i < 90; ++i) {
        ASSERT_EQ(mec_chl_on_pic_video(chl(id), static_cast<uint64_t>(i), i * 33, &grey.img), 0);
        clock.advance(i % 3 == 2 ? 34 : 33);
    }
    EXPECT_NEAR(static_cast<double>(drawn(id)), 30, 2);
    const auto packs = app_.packs(0, "video");
    EXPECT_NEAR(static_cast<double>(packs.size()), 75, 3);
    ASSERT_FALSE(packs.empty());
    const mec_test::app_pack &last = packs.back();
    EXPECT_EQ(last.minor, "bgr/24");
    EXPECT_EQ(last.type.width, 320u);
    EXPECT_EQ(last.type.height, 240u);
    EXPECT_EQ(last.data.size(), 320u * 240 * 3);
    EXPECT_EQ(last.type.generation, packs.front().type.generation) << "the canvas buffer stayed";
    EXPECT_GT(last.sample_id, packs.front().sample_id);
    // The middle of the canvas shows the grey picture.
    const size_t mid = (120 * 320 + 160) * 3;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(static_cast<uint8_t>(last.data[mid + c]), 130, 4) << c;
    for (const auto &p : packs) EXPECT_EQ(p.chl_id, 0);
}

// A new canvas size gives the canvas packs a new generation.
TEST_F(MecHandoff, CanvasGenerationFollowsTheBuffer) {
    testkit::virtual_clock clock;
    e_ = create_engine(app_, kEngine);
    const int64_t id = chl_create(e_, "{dst:[{url:'data:/',type:'video'}]}");
    yuv_picture pic(64, 48, 80, 90, 100);
    clock.advance(1000);
    ASSERT_EQ(mec_chl_on_pic_video(chl(id), 1, 0, &pic.img), 0);
    EXPECT_EQ(mec_test::ctrl(e_, 0, "canvas.resize", "{width:160,height:120}").status, 0);
    clock.advance(100);
    ASSERT_EQ(mec_chl_on_pic_video(chl(id), 2, 100, &pic.img), 0);
    const auto packs = app_.packs(0, "video");
    ASSERT_EQ(packs.size(), 2u);
    EXPECT_EQ(packs[1].type.width, 160u);
    EXPECT_EQ(packs[1].data.size(), 160u * 120 * 3);
    EXPECT_EQ(packs[1].type.generation, packs[0].type.generation + 1);
}

TEST_F(MecHandoff, PictureNeedsACanvasPicture) {
    e_ = create_engine(app_, "{canvas:{type:'none'},speaker:{thread:0}}");
    const int64_t id = chl_create(e_, "{dst:[{url:'data:/',type:'video'}]}");
    ASSERT_GE(id, 1024);
    yuv_picture pic(16, 16, 1, 2, 3);
    EXPECT_EQ(mec_chl_on_pic_video(chl(id), 1, 0, &pic.img), -1);
    EXPECT_EQ(mec_chl_on_pic_video(nullptr, 1, 0, &pic.img), -1);
    EXPECT_EQ(mec_chl_on_pic_video(chl(id), 1, 0, nullptr), -1);
    EXPECT_TRUE(app_.packs().empty());
}

// What a writer still hands a chl that was destroyed meanwhile (it holds the record) is dropped
// without a line, whichever kind it is; a chl that is not there at all is still refused.
TEST_F(MecHandoff, WritesIntoAChlBeingDestroyedAreDroppedQuietly) {
    e_ = create_engine(app_, kEngine);
    const int64_t id = chl_create(e_, "{dst:[{url:'data:/',type:'video,audio'}]}");
    mec_chl *c = chl(id);
    ASSERT_TRUE(c);
    {
        mec__lock_guard g(MLOG_AT);
        mec__chl_hold(c);
    }
    ASSERT_EQ(mec_chl_destroy(e_, id), 0);
    log->clear();
    yuv_picture pic(16, 16, 1, 2, 3);
    const audio_pcm_fmt fmt{16000};
    const std::string pcm(512, '\1');
    EXPECT_EQ(mec_chl_on_pic_video(c, 1, 0, &pic.img), mec_chl_gone);
    EXPECT_EQ(mec_chl_on_pcm_audio(c, &fmt, 1, 0, pcm.data(), pcm.size()), mec_chl_gone);
    EXPECT_EQ(mec_chl_on_media_pack(c, nullptr), mec_chl_gone);
    EXPECT_EQ(log->size(), 0u) << log->all();
    {
        mec__lock_guard g(MLOG_AT);
        mec__chl_release(c);
    }
    EXPECT_TRUE(app_.packs().empty());
    EXPECT_EQ(mec_chl_on_pcm_audio(nullptr, &fmt, 1, 0, pcm.data(), pcm.size()), -1);
    EXPECT_TRUE(log->any_contains("mec_chl_on_pcm_audio(chl[(nil)]")) << log->all();
}

// PCM goes to the chl's mixer line unless the chl is muted; without a mixer line it is refused.
TEST_F(MecHandoff, PcmToTheMixer) {
    e_ = create_engine(app_, kEngine);
    const int64_t muted = chl_create(e_, "{dst:[{url:'data:/',type:'audio'}],speaker:{mute:1}}");
    const int64_t id = chl_create(e_, "{dst:[{url:'data:/',type:'audio'}]}");
    ASSERT_GE(muted, 1024);
    ASSERT_GE(id, 1024);
    const audio_pcm_fmt fmt{16000};
    std::string pcm(2048, '\0');
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>(i * 7);
    EXPECT_EQ(mec_chl_on_pcm_audio(chl(muted), &fmt, 1, 0, pcm.data(), pcm.size()), 0);
    EXPECT_EQ(mec_chl_on_pcm_audio(chl(id), &fmt, 1, 0, pcm.data(), pcm.size()), 0);
    EXPECT_EQ(mec_chl_on_pcm_audio(chl(id), &fmt, 1, 0, pcm.data(), 0), -1);
    std::string frame(2048, '\x55');
    int64_t got = 0;
    int64_t ts = 0;
    aud_mixer_obj *mixer = nullptr;
    {
        mec__lock_guard g(MLOG_AT);
        mixer = e_->mixer;
    }
    ASSERT_EQ(aud_mixer_get_frame(mixer, 10, frame.data(), static_cast<int64_t>(frame.size()), &got, &ts), 0);
    ASSERT_EQ(got, 2048);
    EXPECT_TRUE(frame == pcm) << "only the unmuted chl's PCM is mixed";
    ASSERT_EQ(aud_mixer_get_frame(mixer, 1, frame.data(), static_cast<int64_t>(frame.size()), &got, &ts), 0);
    EXPECT_EQ(got, 0);

    mec_test::pack_app other;
    mec_obj *quiet = create_engine(other, "{speaker:{type:'none'}}");
    ASSERT_TRUE(quiet);
    const int64_t q = chl_create(quiet, "{dst:[{url:'data:/',type:'audio'}]}");
    mec_chl *qc = mec_test::chl_of(quiet, q);
    ASSERT_TRUE(qc);
    EXPECT_EQ(mec_chl_on_pcm_audio(qc, &fmt, 1, 0, pcm.data(), pcm.size()), -22);
    EXPECT_TRUE(log->any_contains("failed when aud_mixer_add_data()."));
}

// Encoded samples reach the app as they are: one chl captures what the app writes, a chl of the
// same name plays it back as packs, with the stream's parameter sets or AAC configuration.
TEST_F(MecHandoff, EncodedSamplesReachTheApp) {
    e_ = create_engine(app_, kEngine);
    const int64_t src = chl_create(e_, "{name:'loop',src:[{url:'data:/',type:'video/h264,audio/aac'}]}");
    const int64_t dst = chl_create(e_, "{name:'loop',dst:[{url:'data:/',type:'video/h264,audio/aac'}]}");
    ASSERT_GE(src, 1024);
    ASSERT_GE(dst, 1024);
    const auto ch = channels_of(e_, src);
    ASSERT_TRUE(ch.video_capture && ch.audio_capture);
    const std::string sps("\x67\x42\x00\x1e", 4), pps("\x68\xce\x38\x80", 4), idr("\x65\x88\x84", 3);
    std::string annex_b;
    for (const auto *u : {&sps, &pps, &idr}) annex_b += std::string("\x00\x00\x00\x01", 4) + *u;
    mec_pack_type vt = mec_test::pack_type("video", "h264");
    vt.h264.sets.counts = 0;
    mec_pack vp = mec_test::make_pack(src, &vt, annex_b, 120, 9);
    ASSERT_EQ(mea_write_sample(ch.video_capture, &vp), 0);
    std::string adts(7, '\0');
    ASSERT_EQ(mfmt_audio_aac_adts_header_encode(adts.data(), 0, 0, 1, 16000, 1, 4), 0);
    adts += "abcd";
    mec_pack_type at = mec_test::pack_type("audio", "aac/adts");
    mec_pack ap = mec_test::make_pack(src, &at, adts, 130, 10);
    ASSERT_EQ(mea_write_sample(ch.audio_capture, &ap), 0);

    const auto video = app_.packs(dst, "video");
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].minor, "h264/nal");
    EXPECT_EQ(video[0].sps, sps);
    EXPECT_EQ(video[0].pps, pps);
    EXPECT_EQ(video[0].type.h264.sets.counts, 2u);
    EXPECT_EQ(video[0].time_stamp, 120u);
    EXPECT_EQ(video[0].sample_id, 9u);
    EXPECT_EQ(video[0].flags, 1u) << "the key frame bit; the sample's creation bit 2 is masked";
    EXPECT_EQ(video[0].data.size(), 3 * 4 + sps.size() + pps.size() + idr.size());
    const auto audio = app_.packs(dst, "audio");
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].minor, "aac/adts");
    EXPECT_EQ(audio[0].type.sample_rate, 16000u);
    EXPECT_EQ(audio[0].type.sample_bits, 12u);
    EXPECT_EQ(audio[0].type.channels, 1u);
    EXPECT_EQ(audio[0].config, std::string("\x14\x08", 2));
    EXPECT_EQ(audio[0].data, adts);

    // A stream without a format record: no size and no parameter sets.
    app_.clear();
    const int64_t bare_dst = chl_create(e_, "{name:'bare',dst:[{url:'data:/',type:'video/h264'}]}");
    ASSERT_GE(bare_dst, 1024);
    const int64_t cam = chl_create(e_, "{name:'bare',src:[{url:'rtdp://cam/x?manual=1&audio_ms=0'}]}");
    ASSERT_GE(cam, 1024);
    media_channel *rc = nullptr;
    {
        mec__lock_guard g(MLOG_AT);
        mec_chl *c = mec__chl_find(e_, cam);
        rc = c && c->srcs ? c->srcs->channel : nullptr;
    }
    ASSERT_TRUE(rc);
    media_ostream *os = standin::open_stream(rc, "video", "h264/nal");
    ASSERT_TRUE(os);
    ASSERT_EQ(standin::write_sample(rc, os, std::string("\x00\x00\x00\x01\x41", 5), 5, 6, 1), 0);
    const auto plain = app_.packs(bare_dst, "video");
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].type.width, 0u);
    EXPECT_EQ(plain[0].type.height, 0u);
    EXPECT_EQ(plain[0].type.h264.sets.counts, 0u);
    EXPECT_EQ(plain[0].flags, 1u);
}

class MecHandoffQueued : public MecHandoff {
  protected:
    testkit::virtual_clock clock_;  // before the module
};

// Through an input queue the hand-off comes after the writer destroyed its sample (as the network
// families do right after writing): the queue's hold keeps the sample, and the app gets it.
TEST_F(MecHandoffQueued, QueuedEncodedSampleOutlivesItsWriter) {
    e_ = create_engine(app_, kEngine);
    const int64_t cam = chl_create(e_, "{name:'q',src:[{url:'rtdp://cam/x?manual=1&audio_ms=0'}]}");
    const int64_t dst = chl_create(e_,
                                   "{name:'q',dst:[{url:'data:/',type:'video/h264',thread:'istream',"
                                   "flow_ctrl:'jitter',jitter:{min:40,max:400,init:120}}]}");
    ASSERT_GE(cam, 1024);
    ASSERT_GE(dst, 1024);
    media_channel *rc = nullptr;
    {
        mec__lock_guard g(MLOG_AT);
        mec_chl *c = mec__chl_find(e_, cam);
        rc = c && c->srcs ? c->srcs->channel : nullptr;
    }
    ASSERT_TRUE(rc);
    media_ostream *os = standin::open_stream(rc, "video", "h264/nal");
    ASSERT_TRUE(os);
    std::vector<std::string> payloads;
    for (uint64_t n = 1; n <= 3; ++n) {
        payloads.push_back(std::string("\x00\x00\x00\x05", 4) + (n == 1 ? '\x65' : '\x41') + "abc" +
                           std::to_string(n));
        ASSERT_EQ(standin::write_sample(rc, os, payloads.back(), static_cast<int64_t>(40 * n), n, n == 1), 0);
    }
    ASSERT_TRUE(clock_.settle());
    EXPECT_TRUE(app_.packs(dst, "video").empty()) << "the queue holds them at first";
    for (int step = 0; step < 50; ++step) ASSERT_TRUE(clock_.advance(10));
    const auto got = app_.packs(dst, "video");
    ASSERT_EQ(got.size(), 3u) << log->all();
    for (uint64_t n = 1; n <= 3; ++n) {
        EXPECT_EQ(got[n - 1].sample_id, n);
        EXPECT_EQ(got[n - 1].time_stamp, 40 * n);
        EXPECT_EQ(got[n - 1].flags, n == 1 ? 1u : 0u);
        EXPECT_EQ(got[n - 1].data, payloads[n - 1]);
    }
    EXPECT_FALSE(log->any_contains("failed with invalid param.")) << log->all();
}

// A picture sample smaller than its format is refused before any plane is read.
TEST_F(MecHandoff, ShortPictureSampleIsRefused) {
    e_ = create_engine(app_, kEngine);
    const int64_t cam = chl_create(e_, "{name:'v',src:[{url:'rtdp://cam/x?manual=1&audio_ms=0'}]}");
    const int64_t dst = chl_create(e_, "{name:'v',dst:[{url:'data:/',type:'video'}]}");
    ASSERT_GE(cam, 1024);
    ASSERT_GE(dst, 1024);
    media_channel *rc = nullptr;
    {
        mec__lock_guard g(MLOG_AT);
        mec_chl *c = mec__chl_find(e_, cam);
        rc = c && c->srcs ? c->srcs->channel : nullptr;
    }
    ASSERT_TRUE(rc);
    const video_yuv_fmt big{0, 64, 48};
    media_ostream *os = standin::open_stream(rc, "video", "yuv/420p", &big, sizeof big);
    ASSERT_TRUE(os);
    EXPECT_EQ(standin::write_sample(rc, os, std::string(64 * 48, '\x10'), 0, 1), -1);
    EXPECT_TRUE(log->any_contains("failed when mec__pic_draw()."));
    EXPECT_EQ(drawn(dst), 0u);
    EXPECT_EQ(standin::write_sample(rc, os, std::string(64 * 48 * 3 / 2, '\x10'), 40, 2), 0);
    EXPECT_EQ(drawn(dst), 1u);
}

}  // namespace
