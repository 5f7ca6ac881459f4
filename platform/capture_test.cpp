/*
 * Checks which answer the V4L2 capture probe gives for a folder of device files. The first two
 * tests point V4l2CaptureAccess at a temporary DevDir in place of /dev and compare its result with
 * the platform's capture codes. As root, the refusal test repeats the probe in a forked,
 * unprivileged child that sends its result back through a pipe. The last test checks the fixed
 * answer that TestPlatform hands out instead.
 */
#include "platform/capture.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/platform.h"

namespace {

// A folder standing in for /dev.
struct DevDir {
    std::string path;
    DevDir() {
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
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
        // The mode is set after the write, so even a 0000 file gets its content, and the umask has
        // no say in it.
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
    DevDir refused;
    refused.file("video0", 0000);
    // video1 opens for its owner but is no camera; the refusal of video0 must still decide the
    // answer.
    const std::string other = refused.file("video1", 0600);
    if (geteuid() != 0) {
        EXPECT_EQ(platform::V4l2CaptureAccess(refused.path).open_default_video_input(),
                  platform::capture_access_denied);
        return;
    }
    // The superuser opens any file: the check runs in a child that has become an unprivileged
    // user, for whom video1 opens (it owns it) and video0 does not.
    const passwd *pw = getpwnam("nobody");
    const uid_t uid = pw ? pw->pw_uid : 65534;
    const gid_t gid = pw ? pw->pw_gid : 65534;
    // mkdtemp makes the folder with mode 0700, which would keep the child from reaching any file
    // in it.
    ASSERT_EQ(chmod(refused.path.c_str(), 0755), 0);
    ASSERT_EQ(chown(other.c_str(), uid, gid), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        int64_t result = 1;  // not a capture result: the child could not drop its rights
        // Groups go before the user id: once the uid is given up, the process may no longer change
        // them.
        if (setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0 &&
            geteuid() == uid)
            result = platform::V4l2CaptureAccess(refused.path).open_default_video_input();
        const bool sent = write(fds[1], &result, sizeof result) == static_cast<ssize_t>(sizeof result);
        // _exit skips DevDir's destructor, so the folder stays for the parent to remove.
        _exit(sent ? 0 : 2);
    }
    // With the parent's write end closed, read returns 0 if the child dies early, where it would
    // otherwise wait forever.
    close(fds[1]);
    int64_t result = 0;
    const ssize_t got = read(fds[0], &result, sizeof result);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof result));
    EXPECT_EQ(result, platform::capture_access_denied);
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
