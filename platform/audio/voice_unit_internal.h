// Inside voice_unit: what the unit and its sound-device drivers share.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/audio/voice_unit.h"

namespace voice_unit_detail {

// Frames of one period of the threaded backends, and the most frames a callback ever asks for.
constexpr uint32_t kPeriodFrames = 256;
constexpr uint32_t kMaxFramesPerSlice = 4096;

// One period of the started unit: `captured` holds `frames` frames at the capture format (null:
// silence); the render result goes to `played` (`frames` frames at the playing format). Runs the
// input callback, then the render callback. False when the unit is not running (nothing done).
bool run_period(au_unit *unit, const int16_t *captured, int16_t *played, uint32_t frames, uint64_t host_ns);
// The same with only the input half or only the render half.
bool run_period_parts(au_unit *unit, const int16_t *captured, int16_t *played, uint32_t frames,
                      uint64_t host_ns, bool input, bool output);

// Monotonic clock in nanoseconds (the host time of the threaded backends).
uint64_t host_now_ns();

// A thread that runs the unit's periods until stopped.
class driver {
  public:
    virtual ~driver() = default;
    // Ends the thread after its current period and waits for it.
    virtual void stop() = 0;
};

// A clock thread: silence captured, output dropped, one period every period's duration.
std::unique_ptr<driver> start_clock_driver(au_unit *unit, const au_stream_format &in,
                                           const au_stream_format &out);
// The ALSA full-duplex thread on `device`; null when the device cannot run the formats (`why`
// says what failed).
std::unique_ptr<driver> start_alsa_driver(au_unit *unit, const std::string &device,
                                          const au_stream_format &in, const au_stream_format &out,
                                          std::string *why);
// Whether `device` opens for playback and capture (`why` says what failed).
bool alsa_device_usable(const std::string &device, std::string *why);

}  // namespace voice_unit_detail
