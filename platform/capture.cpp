/*
 * Scans numbered video device files in order and stops at the first that opens and reports video
 * capture, closing it again at once. Failures to open do not end the scan; they are remembered and
 * decide the result only when no capture device was found.
 */
#include "platform/capture.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("app.platform.capture")

namespace platform {

namespace {

constexpr int kMaxDevices = 64;

bool is_capture_device(int fd) {
    v4l2_capability cap{};
    int r;
    do {
        r = ioctl(fd, VIDIOC_QUERYCAP, &cap);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return false;
    // `capabilities` describes the whole physical device and `device_caps` this node alone, so the
    // narrower set is preferred when the driver fills it in.
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    return (caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) != 0;
}

}  // namespace

int64_t V4l2CaptureAccess::open_default_video_input() {
    bool denied = false, failed = false;
    for (int i = 0; i < kMaxDevices; ++i) {
        const std::string path = dir_ + "/video" + std::to_string(i);
        int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (errno == EACCES || errno == EPERM)
                denied = true;
            else if (errno != ENOENT && errno != ENODEV && errno != ENXIO)
                failed = true;
            continue;
        }
        const bool capture = is_capture_device(fd);
        close(fd);
        if (capture) return capture_ok;
    }
    // A refusal outranks other errors: one EACCES and one EBUSY give capture_access_denied.
    const int64_t r = denied ? capture_access_denied : failed ? capture_failed : capture_no_device;
    MLOG_T(4, "info: open_default_video_input(dir[%s]) no video capture input opened (%ld). %s:%d\n",
           dir_.c_str(), long(r), MLOG_AT);
    return r;
}

}  // namespace platform
