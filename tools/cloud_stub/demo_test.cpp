#include "tools/cloud_stub/demo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <vector>

#include "mcore/test_support.h"
#include "platform/image.h"

namespace cloud_stub {
namespace {

struct DemoHistory : ::testing::Test {
    Server server;
    std::unique_ptr<Service> svc;

    void SetUp() override {
        ASSERT_EQ(server.start(), 0);
        ServiceOptions so;
        so.key_dir = test_support::source_dir() + "/lib/mlib/msigned_record/test_keys";
        svc = std::make_unique<Service>(server, so);
        ASSERT_TRUE(svc->ready());
        install_demo(*svc, "127.0.0.1:9");
    }
    void TearDown() override {
        svc.reset();
        server.stop();
    }
};

// The mean colour of a decoded picture.
DemoRgb meanColour(const platform::Image &img) {
    uint64_t sum[3] = {0, 0, 0};
    for (size_t i = 0; i < img.rgba.size(); i += 4)
        for (int k = 0; k < 3; ++k) sum[k] += img.rgba[i + size_t(k)];
    const uint64_t n = img.rgba.size() / 4;
    return DemoRgb{uint8_t(sum[0] / n), uint8_t(sum[1] / n), uint8_t(sum[2] / n)};
}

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
            EXPECT_EQ(m.code, alarms % 2 ? "motion" : "io");
            EXPECT_EQ(m.video_length, 0);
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
    for (const char *bad : {"demo02_t1", "demo01_x1", "demo01_t", "demo01_t1x", "../demo01_t1", "demo01_t-1"})
        EXPECT_TRUE(demo_picture("demo01", bad).empty()) << bad;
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
    again.img_thumb_token = "other";
    svc->add_message(demo_sn("Front door"), again);
    const auto front = svc->messages(demo_sn("Front door"));
    EXPECT_EQ(front.size(), 80u);
    EXPECT_EQ(front[4].img_thumb_token, "other");

    DemoPushes pushes(server, *svc, 0, 0);
    EXPECT_EQ(pushes.last_alarm(), kDemoHistory);
    const StoredMessage next = demo_message(demo_sn("Front door"), 81);
    EXPECT_EQ(next.type, "alarm");
    EXPECT_EQ(next.img_thumb_token, "demo01_t81");
    EXPECT_EQ(next.img_token, "demo01_p81");
}

}  // namespace
}  // namespace cloud_stub
