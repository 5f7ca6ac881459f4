#include "tools/cloud_stub/demo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "mcore/test_support.h"
#include "platform/image.h"

namespace cloud_stub {
namespace {

// A fresh server and service for each test, so a test may add messages or cameras without touching
// the others.
struct DemoHistory : ::testing::Test {
    Server server;
    std::unique_ptr<Service> svc;

    void SetUp() override {
        // Started before the demo is installed, because the demo's logo addresses name the port. A
        // failed ASSERT ends SetUp, and googletest then skips the test body but still runs
        // TearDown.
        ASSERT_EQ(server.start(), 0);
        ServiceOptions so;
        so.key_dir = test_support::source_dir() + "/lib/mlib/msigned_record/test_keys";
        svc = std::make_unique<Service>(server, so);
        ASSERT_TRUE(svc->ready());
        install_demo(*svc, "127.0.0.1:9");
    }
    void TearDown() override {
        // The service was built on the server, so it goes first, while the server is still
        // running.
        svc.reset();
        server.stop();
    }
};

// The mean colour of a decoded picture.
DemoRgb meanColour(const platform::Image &img) {
    uint64_t sum[3] = {0, 0, 0};
    for (size_t i = 0; i < img.rgba.size(); i += 4)
        for (int k = 0; k < 3; ++k) sum[k] += img.rgba[i + size_t(k)];
    // Four bytes make a pixel. The picture must have at least one, as the sums are divided by this
    // count; the division rounds down.
    const uint64_t n = img.rgba.size() / 4;
    return DemoRgb{uint8_t(sum[0] / n), uint8_t(sum[1] / n), uint8_t(sum[2] / n)};
}

// Walks the history once and counts alarms and recordings apart, because what an alarm must look
// like depends on its place among the alarms and not on its id.
TEST_F(DemoHistory, FrontDoorKeepsAlarmsAndRecordingsWithTheirTokens) {
    const auto all = svc->messages(demo_sn("Front door"));
    ASSERT_EQ(all.size(), 80u);
    int alarms = 0, recordings = 0, withoutPictures = 0;
    int64_t lastDate = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        const StoredMessage &m = all[i];
        EXPECT_EQ(m.msg_id, int64_t(i + 1));
        EXPECT_LT(m.date, int64_t(std::time(nullptr)));
        EXPECT_GT(m.date, lastDate) << m.msg_id;  // older ids are older
        lastDate = m.date;
        EXPECT_EQ(m.user, kDemoUser);
        const std::string id = std::to_string(m.msg_id);
        if (m.code == "record") {
            ++recordings;
            EXPECT_EQ(m.type, "record");
            EXPECT_EQ(m.video_token, "rec_" + id);
            EXPECT_GE(m.video_length, 6000);
            EXPECT_LE(m.video_length, 60000);
            EXPECT_EQ(m.img_thumb_token, "demo01_t" + id);
        } else {
            ++alarms;
            EXPECT_EQ(m.type, "alarm");
            EXPECT_TRUE(m.code == "motion" || m.code == "io") << m.code;
            // The counter was raised just above, so the first alarm is number 1, odd, and must be
            // "motion"; the second is "io".
            EXPECT_EQ(m.code, alarms % 2 ? "motion" : "io");
            EXPECT_EQ(m.video_length, 0);
            // Alarms 7, 14, 21, 28, 35 and 42 of the 45 carry no picture, which gives the 6
            // expected below.
            if (alarms % 7 == 0) {
                ++withoutPictures;
                EXPECT_TRUE(m.img_thumb_token.empty() && m.img_token.empty()) << id;
            } else {
                EXPECT_EQ(m.img_thumb_token, "demo01_t" + id);
                EXPECT_EQ(m.img_token, "demo01_p" + id);
            }
        }
    }
    EXPECT_EQ(alarms, 45);
    EXPECT_EQ(recordings, 35);
    EXPECT_EQ(withoutPictures, 6);

    const auto garden = svc->messages(demo_sn("Garden"));
    EXPECT_EQ(garden.size(), size_t(kDemoGardenHistory));
    for (auto &m : garden) EXPECT_NE(m.code, "record");
    EXPECT_TRUE(svc->messages(demo_sn("Hallway")).empty());
}

// Pictures by token: each id its own colour, the full picture another one and four times the size;
// a token of another camera or of no demo form gives nothing.
TEST_F(DemoHistory, PicturesTellTheirIdsApart) {
    std::vector<DemoRgb> seen;
    for (int64_t id : {int64_t(1), int64_t(2), int64_t(3), int64_t(40), int64_t(80), kDemoBigIdBase + 7}) {
        for (bool full : {false, true}) {
            const std::string token = std::string("demo01_") + (full ? "p" : "t") + std::to_string(id);
            platform::ImagePtr img = platform::decode_image(demo_picture("demo01", token));
            ASSERT_TRUE(img) << token;
            EXPECT_EQ(img->width, full ? 640 : 160);
            EXPECT_EQ(img->height, full ? 360 : 90);
            const DemoRgb want = demo_picture_colour(id, full), got = meanColour(*img);
            EXPECT_NEAR(got.red, want.red, 3) << token;
            EXPECT_NEAR(got.green, want.green, 3) << token;
            EXPECT_NEAR(got.blue, want.blue, 3) << token;
            seen.push_back(want);
        }
    }
    // Any two differ by more than twice a viewer's tolerance of 12 in some channel.
    for (size_t i = 0; i < seen.size(); ++i)
        for (size_t j = i + 1; j < seen.size(); ++j)
            EXPECT_GT(std::max({std::abs(seen[i].red - seen[j].red), std::abs(seen[i].green - seen[j].green),
                                std::abs(seen[i].blue - seen[j].blue)}),
                      24)
                << i << " " << j;
    // In turn: another camera, an unknown letter, no id, text after the id, a path in front, and a
    // negative id.
    for (const char *bad : {"demo02_t1", "demo01_x1", "demo01_t", "demo01_t1x", "../demo01_t1", "demo01_t-1"})
        EXPECT_TRUE(demo_picture("demo01", bad).empty()) << bad;
}

// A folder of frames as scripts/run makes it: `n` whole pictures and their thumbnails, frame k in
// the colour demo_picture_colour(k, full) so that a test tells them apart.
void write_frames(const std::string &folder, int n, bool thumbs = true) {
    std::filesystem::create_directories(folder + "/full");
    std::filesystem::create_directories(folder + "/thumb");
    for (int k = 1; k <= n; ++k)
        for (bool full : {true, false}) {
            // Without thumbnails the thumb folder still exists but stays empty, so that load meets
            // a missing file and not a missing folder.
            if (!full && !thumbs) continue;
            platform::Image img;
            img.width = full ? 64 : 16;
            img.height = full ? 36 : 9;
            const DemoRgb c = demo_picture_colour(k, full);
            for (int64_t i = 0; i < img.width * img.height; ++i)
                img.rgba.insert(img.rgba.end(), {c.red, c.green, c.blue, 255});
            char name[16];
            std::snprintf(name, sizeof name, "%02d.jpg", k);
            test_support::write_file(folder + (full ? "/full/" : "/thumb/") + name,
                                     platform::encode_jpeg(img, 0.9).value_or(""));
        }
}

// Which frame a picture is (1-based), by its colour; 0 when none matches.
int frameOf(const std::string &jpeg, bool full, int n) {
    platform::ImagePtr img = platform::decode_image(jpeg);
    // The width tells the sizes apart: a thumbnail handed out where a whole picture was asked for
    // gives 0, whatever its colour.
    if (!img || img->width != (full ? 64 : 16)) return 0;
    const DemoRgb got = meanColour(*img);
    // The first frame within 3 in all channels wins. That is unambiguous only while the frame
    // colours lie more than 6 apart in some channel; PicturesTellTheirIdsApart checks for more
    // than 24 with ids 1 to 3.
    for (int k = 1; k <= n; ++k) {
        const DemoRgb want = demo_picture_colour(k, full);
        if (std::abs(got.red - want.red) <= 3 && std::abs(got.green - want.green) <= 3 &&
            std::abs(got.blue - want.blue) <= 3)
            return k;
    }
    return 0;
}

TEST(DemoFrames, LoadTakesNumberedPairsAndRefusesGaps) {
    test_support::temp_dir dir;
    std::string why;
    EXPECT_FALSE(DemoFrames::load(dir.path, &why));
    EXPECT_NE(why.find("no frames"), std::string::npos) << why;

    write_frames(dir.path + "/three", 3);
    // A stray file after a gap is not a frame.
    test_support::write_file(dir.path + "/three/full/05.jpg", "x");
    test_support::write_file(dir.path + "/three/thumb/05.jpg", "x");
    // Frame 04 is missing, so counting must end at 03, and the pair 05, which is not even a JPEG,
    // is left out.
    std::shared_ptr<const DemoFrames> f = DemoFrames::load(dir.path + "/three", &why);
    ASSERT_TRUE(f) << why;
    EXPECT_EQ(f->full.size(), 3u);
    EXPECT_EQ(f->thumb.size(), 3u);
    EXPECT_TRUE(f->logo.empty()) << "no logo.jpg";
    // This text is no picture and still has to arrive unchanged, so the logo is handed on byte for
    // byte without decoding.
    test_support::write_file(dir.path + "/three/logo.jpg", "logo bytes");
    f = DemoFrames::load(dir.path + "/three", &why);
    ASSERT_TRUE(f) << why;
    EXPECT_EQ(f->logo, "logo bytes");
    for (int k = 1; k <= 3; ++k) {
        EXPECT_EQ(frameOf(f->full[size_t(k - 1)], true, 3), k);
        EXPECT_EQ(frameOf(f->thumb[size_t(k - 1)], false, 3), k);
    }

    write_frames(dir.path + "/no_thumbs", 2, false);
    // Cleared so that the text found below can only come from this load.
    why.clear();
    EXPECT_FALSE(DemoFrames::load(dir.path + "/no_thumbs", &why));
    EXPECT_NE(why.find("01.jpg has no thumbnail"), std::string::npos) << why;
}

// Message pictures walk the frames by id, snapshots and list thumbnails by the clock; a token keeps
// its first answer, but for the list thumbnail.
TEST(DemoFrames, PicturesAreFramesByIdAndSnapshotsByTime) {
    test_support::temp_dir dir;
    write_frames(dir.path, 3);
    std::string why;
    std::shared_ptr<const DemoFrames> f = DemoFrames::load(dir.path, &why);
    ASSERT_TRUE(f) << why;
    // With three frames an id maps to (id - 1) % 3 + 1, so t80 gives 79 % 3 + 1 = 2. The clock
    // maps to now % 3 + 1, so 7 gives 2 and 9 gives 1. Id 0 and the negative clock are both
    // expected to give the first frame.
    const struct {
        const char *token;
        int64_t now;
        bool full;
        int frame;  // 0: no picture
    } cases[] = {
        {"demo01_p1", 0, true, 1},      {"demo01_t1", 0, false, 1},     {"demo01_p2", 0, true, 2},
        {"demo01_t3", 0, false, 3},     {"demo01_p4", 0, true, 1},      {"demo01_t80", 0, false, 2},
        {"demo01_p0", 0, true, 1},      {"snap_demo01_1", 7, true, 2},  {"snap_demo01_9", 9, true, 1},
        {"snap_demo01_2", -5, true, 1}, {"snap_demo02_1", 7, true, 0},  {"demo02_p1", 0, true, 0},
        {"demo01_x1", 0, true, 0},      {"demo01_p", 0, true, 0},       {"demo01_p1x", 0, true, 0},
        {"snap_demo01_", 7, true, 0},   {"p2_xxxxxxxxxx", 7, false, 2}, {"p2_xxxxxxxxxx", 9, false, 1},
        {"xp2_demo01", 0, false, 0},
    };
    for (const auto &c : cases) {
        const std::string pic = demo_frame_picture(*f, "demo01", c.token, c.now);
        if (c.frame == 0)
            EXPECT_TRUE(pic.empty()) << c.token;
        else
            EXPECT_EQ(frameOf(pic, c.full, 3), c.frame) << c.token << " at " << c.now;
    }
    const std::string big = "demo01_p" + std::to_string(kDemoBigIdBase + 7);
    EXPECT_EQ(frameOf(demo_frame_picture(*f, "demo01", big, 0), true, 3), int((kDemoBigIdBase + 6) % 3) + 1);

    int64_t now = 1;
    // The clock is read through a reference to now, so the test moves time by assignment; now must
    // outlive source.
    auto source = demo_frames_source(f, [&] { return now; });
    EXPECT_EQ(frameOf(source("demo01", "snap_demo01_1"), true, 3), 2);
    now = 2;
    EXPECT_EQ(frameOf(source("demo01", "snap_demo01_1"), true, 3), 2) << "the first answer stays";
    EXPECT_EQ(frameOf(source("demo01", "snap_demo01_2"), true, 3), 3);
    EXPECT_TRUE(source("demo02", "snap_demo01_3").empty());
    // The list thumbnail follows the clock, for every camera.
    EXPECT_EQ(frameOf(source("demo01", "p2_xxxxxxxxxx"), false, 3), 3);
    // 3 % 3 + 1 = 1: the same token now gives another frame, which a kept first answer would
    // prevent.
    now = 3;
    EXPECT_EQ(frameOf(source("demo01", "p2_xxxxxxxxxx"), false, 3), 1);
    EXPECT_EQ(frameOf(source("demo02", "p2_xxxxxxxxxx"), false, 3), 1);
}

TEST_F(DemoHistory, BigIdCameraAndPushesAfterTheHistory) {
    const std::string sn = install_demo_big_ids(*svc);
    const auto all = svc->messages(sn);
    ASSERT_EQ(all.size(), 50u);
    EXPECT_EQ(all.front().msg_id, kDemoBigIdBase + 1);
    int recordings = 0;
    for (auto &m : all) recordings += m.code == "record";
    EXPECT_EQ(recordings, 40);
    ASSERT_TRUE(svc->camera(sn));
    EXPECT_EQ(svc->camera(sn)->owner, kDemoUser);

    // A message with a stored id replaces it.
    StoredMessage again = demo_message(demo_sn("Front door"), 5);
    // Only the thumbnail token is changed. Finding it at index 4, the place of id 5, with the
    // count still 80, shows that the message was replaced where it stood.
    again.img_thumb_token = "other";
    svc->add_message(demo_sn("Front door"), again);
    const auto front = svc->messages(demo_sn("Front door"));
    EXPECT_EQ(front.size(), 80u);
    EXPECT_EQ(front[4].img_thumb_token, "other");

    // The pushes count on from the end of the history, since adding a message under a stored id
    // would replace that one.
    DemoPushes pushes(server, *svc, 0, 0);
    EXPECT_EQ(pushes.last_alarm(), kDemoHistory);
    const StoredMessage next = demo_message(demo_sn("Front door"), 81);
    EXPECT_EQ(next.type, "alarm");
    EXPECT_EQ(next.img_thumb_token, "demo01_t81");
    EXPECT_EQ(next.img_token, "demo01_p81");
}

}  // namespace
}  // namespace cloud_stub
