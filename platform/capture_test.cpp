#include "platform/capture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/platform.h"

namespace {

// A folder standing in for /dev.
struct DevDir {
    std::string path;
    DevDir() {
        char t[] = "/tmp/capture_test_XXXXXX";
        path = mkdtemp(t);
    }
    ~DevDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string &name, mode_t mode) {
        const std::string p = path + "/" + name;
        std::ofstream(p) << "x";
        chmod(p.c_str(), mode);
        return p;
    }
};

}  // namespace

TEST(CaptureAccess, NoDeviceWhereNoFileIsACaptureDevice) {
    DevDir none;
    EXPECT_EQ(platform::V4l2CaptureAccess(none.path).open_default_video_input(), platform::capture_no_device);
    EXPECT_EQ(platform::V4l2CaptureAccess(none.path + "/missing").open_default_video_input(),
              platform::capture_no_device);

    // A file that opens but answers no capture query is not a camera.
    DevDir plain;
    plain.file("video0", 0600);
    EXPECT_EQ(platform::V4l2CaptureAccess(plain.path).open_default_video_input(),
              platform::capture_no_device);
}

TEST(CaptureAccess, DeviceFileThatRefusesTheUserIsAccessDenied) {
    if (geteuid() == 0) GTEST_SKIP() << "the superuser opens any file: no refusal to test";
    DevDir refused;
    refused.file("video0", 0000);
    refused.file("video1", 0600);
    EXPECT_EQ(platform::V4l2CaptureAccess(refused.path).open_default_video_input(),
              platform::capture_access_denied);
}

TEST(CaptureAccess, TestPlatformAnswersWhatItWasGiven) {
    platform::TestConfig cfg;
    cfg.capture_result = platform::capture_access_denied;
    auto p = platform::TestPlatform::create(cfg);
    EXPECT_EQ(p->capture().open_default_video_input(), platform::capture_access_denied);
    p->fixed_capture().set_result(platform::capture_ok);
    EXPECT_EQ(p->capture().open_default_video_input(), platform::capture_ok);
    EXPECT_EQ(p->fixed_capture().calls(), 2);
}
