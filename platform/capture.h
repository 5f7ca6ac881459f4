// Video capture access: whether an input of the machine's default video capture device can be
// opened (the camera that a QR scanner or a preview would use). A phone asks the user once for
// the right to use the camera; a desktop grants it by the device file's permissions.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

namespace platform {

// Results of CaptureAccess::open_default_video_input.
enum CaptureResult : int64_t {
    capture_ok = 0,
    capture_access_denied = -11852,  // the user (or the device's permissions) refused access
    capture_no_device = -1,          // no video capture device
    capture_failed = -2,             // a device exists but could not be opened for another reason
};

class CaptureAccess {
  public:
    virtual ~CaptureAccess() = default;
    // Opens an input of the default video capture device and closes it again: capture_ok, or one
    // of the failures above. Any thread.
    virtual int64_t open_default_video_input() = 0;
};

// The Linux video devices (V4L2): the first of <dev_dir>/video0 .. video63 that opens and calls
// itself a video capture device. A device file that refuses the user (EACCES, EPERM) counts as
// access denied when no other device opens.
class V4l2CaptureAccess final : public CaptureAccess {
  public:
    explicit V4l2CaptureAccess(std::string dev_dir = "/dev") : dir_(std::move(dev_dir)) {}
    int64_t open_default_video_input() override;

  private:
    std::string dir_;
};

// The test double: answers the result it is given and counts the calls.
class FixedCaptureAccess final : public CaptureAccess {
  public:
    explicit FixedCaptureAccess(int64_t result = capture_ok) : result_(result) {}
    int64_t open_default_video_input() override {
        calls_.fetch_add(1);
        return result_.load();
    }
    void set_result(int64_t r) { result_.store(r); }
    int64_t calls() const { return calls_.load(); }

  private:
    std::atomic<int64_t> result_;
    std::atomic<int64_t> calls_{0};
};

}  // namespace platform
