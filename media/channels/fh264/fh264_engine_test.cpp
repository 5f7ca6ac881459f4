// The family in the media engine: the camera program's H.264 decoded into the canvas, and the
// app's pictures encoded for a recorder.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "fh264/fh264_test_support.h"
#include "frtdp/_frtdp.h"
#include "mcore/digest.h"
#include "mmec/mec_chl.h"
#include "mmec/mec_pack_test_support.h"
#include "mmedia/testkit/virtual_clock.h"

namespace {

using mec_test::chl_create;

// The stand-in families, with the program's endpoint family, the H.264 family and, when asked,
// the rtdp family in their places.
const mec_family *families(bool with_rtdp) {
    static mec_family table[mec_family_counts];
    for (uint64_t i = 0; i < mec_family_counts; ++i) {
        table[i] = standin::families[i];
        const std::string file = mec_families_production[i].file;
        if (file == "fmea.a" || file == "h264.a" || (with_rtdp && file == "frtdp.a"))
            table[i] = mec_families_production[i];
    }
    return table;
}

std::string md5_hex(const std::string &data) {
    uint8_t d[16];
    md5_digest(data.data(), static_cast<uint32_t>(data.size()), d);
    return test_support::to_hex(d, sizeof d);
}

class Fh264Engine : public mec_test::fmea_fixture {
  protected:
    void use(bool with_rtdp) { ASSERT_EQ(mec__families_set(families(with_rtdp)), 0); }
    test_support::temp_dir dir{"fh264_engine"};
    mec_test::pack_app app_;
};

// The camera program streams a 320 x 240 clip at 25 pictures a second to an engine whose canvas
// has the stream's size: every canvas pack holds one of ffmpeg's pictures of the clip (by the MD5
// of its planes), in the clip's order.
TEST_F(Fh264Engine, CameraPicturesReachTheCanvasAsFfmpegDecodesThem) {
    use(true);
    const fh264_test::clip c =
        fh264_test::make_clip(dir.path, "cam", 320, 240, 30, "-pix_fmt yuv420p", false);
    ASSERT_TRUE(c.ok) << "ffmpeg cannot make the clip";
    int rc = -1;
    const std::string md5s = test_support::run(
        "ffmpeg -v error -threads 1 -i '" + c.file + "' -f framemd5 -pix_fmt yuv420p - 2>&1", &rc);
    ASSERT_EQ(rc, 0) << md5s;
    std::map<std::string, size_t> picture_of;  // ffmpeg's MD5 of each picture -> its place
    for (const std::string &l : test_support::lines_of(md5s)) {
        if (l.empty() || l[0] == '#') continue;
        const size_t at = l.rfind(',');
        ASSERT_NE(at, std::string::npos);
        std::string m = l.substr(at + 1);
        m.erase(0, m.find_first_not_of(' '));
        picture_of.emplace(m, picture_of.size());
    }
    ASSERT_EQ(picture_of.size(), 30u);

    test_support::child_program cam;
    ASSERT_TRUE(
        cam.start({RTDP_PEER_PATH, "camera", "--id", "1camh264000000000000000000000000", "--ip", "127.0.0.1",
                   "--port", "0", "--h264", c.file, "--fps", "25", "--samples", "30", "--seconds", "60"}));
    const uint16_t ready_port = test_support::wait_ready_port(cam);
    ASSERT_NE(ready_port, 0);
    const std::string port = std::to_string(ready_port);

    mec_obj *e = create_engine(app_, "{canvas:{type:'yuv/420p',width:320,height:240},speaker:{type:'none'}}");
    ASSERT_NE(e, nullptr);
    const int64_t id =
        chl_create(e, "{src:[{url:'rtdp://127.0.0.1:" + port + "/live'}],dst:[{url:'data:/'}]}");
    ASSERT_GE(id, 1024);
    EXPECT_FALSE(cam.wait_line("\"streamed\"", 20000).empty());
    ASSERT_TRUE(test_support::eventually([&] { return app_.packs(0, "video").size() >= 10; }, 10000))
        << app_.packs(0, "video").size() << "\n"
        << log->all();
    EXPECT_EQ(destroy_engine(e), 0);
    cam.stop();

    const auto packs = app_.packs(0, "video");
    size_t last = 0;
    std::set<size_t> seen;
    for (size_t i = 0; i < packs.size(); ++i) {
        const mec_pack_type &t = packs[i].type;
        ASSERT_EQ(t.plane_counts, 3u);
        ASSERT_EQ(t.width, 320u);
        ASSERT_EQ(t.height, 240u);
        // The visible rows of each plane, one after another.
        std::string planes;
        size_t at = 0;
        for (uint64_t k = 0; k < 3; ++k) {
            const uint64_t w = k ? 160 : 320, rows = k ? 120 : 240;
            ASSERT_GE(t.planes[k].stride, static_cast<int64_t>(w));
            for (uint64_t r = 0; r < rows; ++r)
                planes += packs[i].data.substr(at + r * t.planes[k].stride, w);
            at += t.planes[k].size;
        }
        const auto hit = picture_of.find(md5_hex(planes));
        ASSERT_NE(hit, picture_of.end()) << "canvas pack " << i << " is none of ffmpeg's pictures";
        EXPECT_GE(hit->second, last) << i;
        last = hit->second;
        seen.insert(hit->second);
    }
    EXPECT_GE(seen.size(), 10u);
}

// The app's H.264 with B pictures decoded into the canvas: when the engine channel ends, its
// source goes first and the decoder drains the pictures it holds towards the play channel, which
// is going too and drops them without a word.
TEST_F(Fh264Engine, PicturesHeldBackWhenTheChannelEndsAreDroppedQuietly) {
    use(false);
    const std::vector<fh264_test::b_clip> clips = fh264_test::make_b_clips(dir.path, 25, false);
    ASSERT_EQ(clips.size(), 2u) << "ffmpeg cannot make the clips";
    const fh264_test::clip &c = clips[0].c;
    mec_obj *e = create_engine(app_, "{canvas:{type:'yuv/420p',width:176,height:144},speaker:{type:'none'}}");
    ASSERT_NE(e, nullptr);
    const int64_t id = chl_create(e, "{src:[{url:'data:/',type:'video/h264'}],dst:[{url:'data:/'}]}");
    ASSERT_GE(id, 1024) << log->all();
    media_channel *capture = mec_test::channels_of(e, id).video_capture;
    ASSERT_NE(capture, nullptr);
    mec_pack_type t = mec_test::pack_type("video", "h264");
    for (size_t i = 0; i < c.track.samples.size(); ++i) {
        std::string au = c.track.samples[i].payload;
        mec_pack p = mec_test::make_pack(id, &t, au, static_cast<uint64_t>(clips[0].pts[i]), i);
        ASSERT_EQ(mea_write_sample(capture, &p), 0) << i << "\n" << log->all();
    }
    ASSERT_TRUE(test_support::eventually([&] { return !app_.packs(-1, "video").empty(); }, 10000))
        << log->all();
    EXPECT_EQ(mec_chl_destroy(e, id), 0);
    EXPECT_EQ(log->count("err:"), 0u) << log->all();
}

// The app's pictures of its camera reach a recorder encoded by the real encoder: H.264 of the
// camera's size that ffprobe reads, the first sample a key picture opening with SPS and PPS.
TEST_F(Fh264Engine, AppPicturesAreEncodedForTheRecorder) {
    use(false);
    testkit::virtual_clock clock;  // before the module: the camera's pace follows it
    mec_obj *e = create_engine(app_, "{canvas:{type:'none'},speaker:{thread:0}}");
    ASSERT_NE(e, nullptr);
    const int64_t id = chl_create(e,
                                  "{src:[{url:'data:/',type:'video',cam:{width:320,height:240,fps:25}}],"
                                  "dst:[{url:'file:" +
                                      dir.path + "/rec.mp4'}]}");
    ASSERT_EQ(id, 1024);
    int rc = -1;
    test_support::run(
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 40 -pix_fmt yuv420p "
        "-f rawvideo '" +
            dir.path + "/in.yuv' 2>&1",
        &rc);
    ASSERT_EQ(rc, 0);
    const std::string yuv = test_support::read_file(dir.path + "/in.yuv");
    ASSERT_EQ(yuv.size(), 40u * 115200);
    mec_pack_type t = mec_test::pack_type("video", "yuv/420p");
    t.width = 320;
    t.height = 240;
    t.plane_counts = 3;
    t.planes[0] = mec_pack_plane{320, 320 * 240, 240};
    t.planes[1] = mec_pack_plane{160, 160 * 120, 120};
    t.planes[2] = mec_pack_plane{160, 160 * 120, 120};
    for (int i = 0; i < 40; ++i) {
        std::string pic = yuv.substr(i * 115200, 115200);
        mec_pack p =
            mec_test::make_pack(id, &t, pic, static_cast<uint64_t>(i * 40), static_cast<uint64_t>(i));
        ASSERT_EQ(mec_write(e, &p), 0);
        ASSERT_TRUE(clock.advance(40));
    }
    const auto got = standin::deliveries("mp4_write");
    ASSERT_GE(got.size(), 20u);
    std::string stream;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].major + "/" + got[i].minor, "video/h264/nal");
        const std::vector<std::string> units = fh264_test::units_of(got[i].payload);
        ASSERT_FALSE(units.empty()) << i;
        for (const auto &u : units) stream += std::string("\0\0\0\1", 4) + u;
        if (i == 0) {
            EXPECT_EQ(got[0].flags & 1, 1u);
            ASSERT_GE(units.size(), 3u);
            EXPECT_EQ(units[0][0] & 0x1f, 7);
            EXPECT_EQ(units[1][0] & 0x1f, 8);
            video_h264_fmt f{};
            ASSERT_EQ(got[0].format.size(), sizeof f);
            std::memcpy(&f, got[0].format.data(), sizeof f);
            EXPECT_EQ(f.width, 320u);
            EXPECT_EQ(f.height, 240u);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(f.sps), f.sps_len), units[0]);
        }
    }
    test_support::write_file(dir.path + "/rec.h264", stream);
    const std::string probe = test_support::run(
        "ffprobe -v error -count_frames -show_entries stream=codec_name,width,height,nb_read_frames -of "
        "csv=p=0 '" +
            dir.path + "/rec.h264' 2>&1",
        &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(probe, "h264,320,240," + std::to_string(got.size()) + "\n");
    EXPECT_EQ(destroy_engine(e), 0);
}

}  // namespace
