// A live stream over mutp through a shaped uplink: the camera program in the public network, its
// uplink a 4 Mbit/s token bucket, streams 2 Mbit/s of video (a key frame every 2 s) and its audio,
// its tunnel paced as the engine's settings pace one; the app's engine behind a NAT plays it. Every
// sample arrives, in order and whole. (Its latency is a benchmark's figure: bench/mutp_live_bench.)
#include <gtest/gtest.h>

#include "fmutp/_fmutp.h"
#include "fmutp/fmutp_live_path_support.h"
#include "mmec/mec_pack_test_support.h"
#include "mmedia/testkit/testkit.h"
#include "tools/rtdp_peer/rtdp_camera_media.h"

namespace {

// The stand-in families with the endpoint family and this family in their places.
const mec_family *families() {
    static mec_family table[mec_family_counts];
    for (uint64_t i = 0; i < mec_family_counts; ++i) {
        table[i] = standin::families[i];
        const std::string file = mec_families_production[i].file;
        if (file == "fmea.a" || file == "fmutp.a") table[i] = mec_families_production[i];
    }
    return table;
}

class FmutpShapedNetns : public mec_test::fmea_fixture {
  protected:
    void SetUp() override {
        const std::string why = netlab::unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        fmea_fixture::SetUp();
        ASSERT_EQ(mec__families_set(families()), 0);
        testkit::reset();
    }
    void TearDown() override {
        if (!netlab::unavailable().empty()) return;
        fmea_fixture::TearDown();
        testkit::reset();
    }
};

TEST_F(FmutpShapedNetns, ALiveStreamThroughAShapedUplinkArrivesWhole) {
    fmutp_live::path_params p;  // 150 samples of each kind: 6 s of video
    const fmutp_live::outcome o = fmutp_live::stream_through_shaped_uplink(p);
    ASSERT_EQ(o.why, "") << o.camera;
    const rtdp_cam::media_track video = rtdp_cam::synthetic_video(p.samples, p.fps, p.video_kbps),
                                audio = rtdp_cam::synthetic_audio(p.samples);
    ASSERT_GE(video.samples[0].payload.size(), 60000u) << "a key frame of 2 Mbit/s";
    for (auto k : {std::make_pair(&o.video, &video), std::make_pair(&o.audio, &audio)}) {
        const std::vector<fmutp_live::arrival> &got = *k.first;
        const rtdp_cam::media_track &sent = *k.second;
        SCOPED_TRACE(sent.major);
        ASSERT_EQ(got.size(), sent.samples.size()) << o.camera;
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].sample_id, i);
            EXPECT_EQ(got[i].time_stamp, sent.samples[i].time_stamp) << i;
            EXPECT_EQ(got[i].flags & 1, sent.samples[i].key ? 1u : 0u) << i;
            EXPECT_EQ(got[i].data, sent.samples[i].payload) << i;
        }
    }
}

}  // namespace
