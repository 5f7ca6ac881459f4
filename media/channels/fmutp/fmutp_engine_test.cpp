// The family in the media engine: a "mutp:" URL played to the app, from a camera on loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fmutp/fmutp_test_support.h"
#include "mmec/mec_chl.h"
#include "mmec/mec_pack_test_support.h"
#include "tools/rtdp_peer/rtdp_camera_media.h"

namespace {

using namespace fmutp_test;

// The stand-in families, with the endpoint family and this family in their places.
const mec_family *families() {
    // Static because callers get a pointer to it; each call fills it again. Index i is read from
    // both source tables, so a family must have the same position in each.
    static mec_family table[mec_family_counts];
    for (uint64_t i = 0; i < mec_family_counts; ++i) {
        table[i] = standin::families[i];
        const std::string file = mec_families_production[i].file;
        if (file == "fmea.a" || file == "fmutp.a") table[i] = mec_families_production[i];
    }
    return table;
}

// Puts an engine built from the mixed family table and a loopback camera in one process. The base
// fixture is set up first, then the table is installed and the camera started, all before a test
// creates its engine.
class FmutpEngine : public mec_test::fmea_fixture {
  protected:
    void SetUp() override {
        fmea_fixture::SetUp();
        // The seams are a shared global, so they are reset before the address is set, and nothing
        // from an earlier test carries over. 0x7f000001 is 127.0.0.1.
        g_seams = utp_seams{};
        g_seams.local_ip = 0x7f000001;
        ASSERT_EQ(mec__families_set(families()), 0);
        ASSERT_TRUE(cam.start());
    }
    void TearDown() override {
        fmea_fixture::TearDown();
        // The camera stays up until the base fixture is torn down, so whatever that teardown
        // closes still has its peer.
        cam.stop();
    }
    camera cam;
    mec_test::pack_app app_;
};

// The camera's numbered samples of both kinds reach the app's pack callback in order, each with
// its time stamp, id, key flag, payload and the stream's format.
TEST_F(FmutpEngine, LiveUrlPlaysTheCamerasPacksInOrder) {
    constexpr uint64_t kSamples = 60;
    mec_obj *e = create_engine(app_, "{canvas:{type:'none'}}");
    ASSERT_NE(e, nullptr);
    const std::string url = "mutp://127.0.0.1:" + std::to_string(cam.port()) + "/live";
    const int64_t id = mec_test::chl_create(
        e, "{src:[{url:'" + url + "'}],dst:[{url:'data:/',type:'video/h264;audio/aac',thread:'istream'}]}");
    ASSERT_GE(id, 1024);
    // The control text must have reached the camera first: the stream texts below quote the id of
    // that control link.
    ASSERT_TRUE(test_support::eventually([&] { return cam.texts(true).size() == 1; }, 10000)) << log->all();
    auto ctrl = parsed(cam.texts(true)[0]);
    EXPECT_EQ(ctrl["mutp.channel.class.from"], "mutp_recv");
    EXPECT_EQ(ctrl["mutp.src"], url);

    const rtdp_cam::media_track video = rtdp_cam::synthetic_video(kSamples, 25);
    const rtdp_cam::media_track audio = rtdp_cam::synthetic_audio(kSamples);
    const std::vector<const rtdp_cam::media_track *> tracks = {&video, &audio};
    for (size_t k = 0; k < tracks.size(); ++k) {
        const rtdp_cam::media_track &t = *tracks[k];
        const std::string text = params_text({{"mutp.type", "istream"},
                                              {"major", t.major},
                                              {"sub", t.sub},
                                              {"format", t.format},
                                              {"format_valid_len", std::to_string(t.format.size())},
                                              {"mutp.ctrl_link_id", std::to_string(cam.ctrl_peer_id(0))}});
        // Streams are numbered in opening order, video 0 and audio 1, and the same k picks the
        // stream when sending.
        ASSERT_EQ(cam.open_istream(0, text, k == 1), static_cast<int64_t>(k));
    }
    // Both streams must be connected before the first send, as the test expects every sample from
    // number 0 on.
    ASSERT_TRUE(test_support::eventually([&] {
        return cam.flag(&camera::opened, 0, &camera::lk::connected) &&
               cam.flag(&camera::opened, 1, &camera::lk::connected);
    })) << log->all();
    // Interleaves the kinds: video 0, audio 0, video 1, audio 1 and so on. The index i travels in
    // the record as the sample id, which is checked on arrival.
    for (uint64_t i = 0; i < kSamples; ++i)
        for (size_t k = 0; k < tracks.size(); ++k) {
            const rtdp_cam::media_sample_rec &s = tracks[k]->samples[i];
            ASSERT_GT(cam.send(&camera::opened, k, record(s.key ? 1 : 0, s.time_stamp, i, s.payload)), 0);
        }
    // Waits for at least 60 packs of each kind; the exact count is checked afterwards, so a
    // surplus pack fails there instead of hanging the wait.
    ASSERT_TRUE(test_support::eventually(
        [&] {
            return app_.packs(id, "video").size() >= kSamples && app_.packs(id, "audio").size() >= kSamples;
        },
        20000))
        << app_.packs(id, "video").size() << " video, " << app_.packs(id, "audio").size() << " audio\n"
        << log->all();
    for (size_t k = 0; k < tracks.size(); ++k) {
        const rtdp_cam::media_track &t = *tracks[k];
        SCOPED_TRACE(t.major);
        const std::vector<mec_test::app_pack> got = app_.packs(id, t.major);
        ASSERT_EQ(got.size(), kSamples);
        // Pack i is compared with sample i, so a lost, repeated or reordered pack shows up as a
        // wrong id.
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].minor, t.sub) << i;
            EXPECT_EQ(got[i].sample_id, i);
            EXPECT_EQ(got[i].time_stamp, t.samples[i].time_stamp) << i;
            EXPECT_EQ(got[i].flags, t.samples[i].key ? 1u : 0u) << i;
            EXPECT_EQ(got[i].data, t.samples[i].payload) << i;
        }
    }
    // The copy is bounded by the smaller size, so a short format text is not read past its end and
    // the remaining fields stay zero.
    video_h264_fmt vf{};
    std::memcpy(&vf, video.format.data(), std::min(video.format.size(), sizeof vf));
    const std::vector<mec_test::app_pack> v = app_.packs(id, "video");
    // Taken from the last pack, which shows that the parameter sets are still delivered at the end
    // of the stream. The size check above guarantees that the list is not empty.
    EXPECT_EQ(v.back().sps, std::string(reinterpret_cast<const char *>(vf.sps), vf.sps_len));
    EXPECT_EQ(v.back().pps, std::string(reinterpret_cast<const char *>(vf.pps), vf.pps_len));
    EXPECT_EQ(mec_chl_destroy(e, id), 0);
}

}  // namespace
