// The rules of the live and replay screen that need no UI: the stream profiles, the frame rate to
// ask for, the channel descriptions, the statistics tick (speed, label text and colour level), the
// pan-tilt steps of a swipe, which buttons a mode hides, and the hand-off of the engine's events
// to the main loop.
//
// Threads: everything here runs on the main thread except MediaEvents::onEvent, which the engine
// calls on its own threads.
//
// Log module "app.ipc.live_play".
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/main_loop.h"

namespace ipc::live {

// ---- stream profiles and frame rate

// What a stream size asks the camera for: the profile token, the byte rate that counts as full
// speed and the picture size of the frame-rate budget.
struct Profile {
    const char *token;
    int64_t standSpeedBytes;
    int64_t width, height;
};
// By the screen's profile (0 automatic, 1 160x90, 2 320x180, 3 640x360, 4 1280x720); any other
// value reads as 0.
Profile profileOf(int32_t curProfileID);
// The screen's profile from the stored one: itself when below 5, else 0.
int32_t profileFromStored(std::optional<uint32_t> stored);
// The byte rate a replay counts as full speed.
inline constexpr int64_t kReplayStandSpeedBytes = 163840;

// The frame rate to ask for. A debug text that reads as an integer above 0 (and is not "fps")
// gives that integer when it is 1..24, else 0. Otherwise the budget of the picture size, kept with
// the width it was computed for and reused while the width stays and the kept value is not 0; a
// budget outside 1..24 gives 0.
class FpsChoice {
  public:
    using Budget = std::function<int64_t(int64_t width, int64_t height)>;
    int64_t value(const std::string &fpsText, int64_t width, int64_t height, const Budget &budget);

  private:
    int64_t width_ = 0, value_ = 0;
};

// ---- channel descriptions

// `text` with a backslash before every backslash and double quote, so that it stays one string
// between double quotes.
std::string escapeQuoted(std::string_view text);
// The play-out buffering: the stored one in ms when not 0, else 3000.
int64_t bufferingOf(uint32_t stored);
// The play channel's description: the camera's URL as source, the app's endpoint as destination,
// jitter (live) or delay (replay) flow control of `buffering_ms`, the speaker's mute state.
std::string playDescription(const std::string &url, bool replay, int64_t buffering_ms, int64_t mute);
// The talk channel's description: the camera's talk URL as destination.
std::string talkDescription(const std::string &url);

// ---- statistics

// The numbers of a "query" answer (relaxed JSON); missing ones read 0.
struct QueryStats {
    bool has_total = false;  // "total_bytes" present and a number
    int64_t buffering = 0, buffer_percent = 0, p2ping = 0, played_duration = 0, total_bytes = 0;
};
QueryStats readQuery(const std::optional<std::string> &data);

// The last three (tick, byte count) readings, oldest first, and the speed they give.
class SpeedHistory {
  public:
    struct Reading {
        uint64_t speed = 0;  // bytes per second
        int64_t level = 0;   // speed x 3 / the full-speed byte rate
    };
    // The speed from the oldest reading to this one (1000 ms counted while the oldest tick is 0 or
    // equals now; 0 when the count went below the oldest reading, as after a counter reset), then
    // the reading joins the history.
    Reading push(uint64_t now_ms, int64_t total_bytes, int64_t standSpeedBytes);
    void clear();

  private:
    int64_t bytes_[3] = {0, 0, 0};
    uint64_t ticks_[3] = {0, 0, 0};
};

// The speed label: "(<percent>%)<kB>KB" in replay while buffering with a speed, else "<kB>KB";
// the unit's k is lower case while the relay is in use (p2ping). `spinning` tells whether the small
// progress indicator turns (the first form).
std::string speedText(bool replay, const QueryStats &q, uint64_t speed, bool *spinning);
// The colour of a level: 0 red, 1 orange, 2 yellow, 3 green (3 and above, and a negative level).
int colourIndexOf(int64_t level);

// ---- pan-tilt

struct PtzSteps {
    int64_t x = 0, y = 0;
};
// The steps of a touch from (sx, sy) to (ex, ey) on a view of width x height (cut to integers) at
// zoom `scale`: mostly horizontal moves turn (50 per view width, times 3.11), anything else tilts
// (28.125 x 1.6 per view height); a side of 0 gives 0 on its axis.
PtzSteps ptzSteps(double sx, double sy, double ex, double ey, double width, double height, double scale);

// ---- buttons

struct LaunchFlags {
    bool disableAll = false, disableVoice = false, disableMicrophone = false, disableSnapshot = false,
         disableVideoRecord = false, disableOtherSetting = false;
};
struct HiddenButtons {
    bool speaker = false, talk = false, record = false, snapshot = false, image = false, video = false;
};
HiddenButtons hiddenButtons(const LaunchFlags &f, bool replay, bool newRecordVersion);
// The oldest firmware that records on demand.
inline constexpr const char *kNewRecordFirmware = "13.05.15.00.00";
// Firmware not lower than kNewRecordFirmware, compared ignoring case; false when unknown.
bool isNewRecordVersion(const std::optional<std::string> &firmware);

// ---- engine events

// The three ids the engine's events change, and the hand-off of what the user sees to the main
// loop. The engine calls onEvent on its threads; the screen reads the ids on the main thread and
// attaches its handlers there. Tasks posted for a detached (or gone) object do nothing.
class MediaEvents : public std::enable_shared_from_this<MediaEvents> {
  public:
    struct Handlers {
        std::function<void()> onVideoArrived, onPlayClosed, onTalkClosed;
    };
    enum class Action { none, videoArrived, playClosed, talkClosed };

    static std::shared_ptr<MediaEvents> create(platform::MainLoop &loop);
    explicit MediaEvents(platform::MainLoop &loop) : loop_(loop) {}

    // The play channel, the talk channel (0 when none) and whether talk-back was asked for.
    std::atomic<int64_t> chl_id{0};
    std::atomic<int64_t> chl_id_audio_out{0};
    std::atomic<int64_t> in_audio_outing{0};

    // Main thread.
    void attach(Handlers handlers);
    void detach();
    bool attached() const { return attached_; }

    // Any thread, without waiting: "link" "active" with data hands the arrival of video on; a
    // "close" of the play channel clears its id and hands the end on, one of the talk channel
    // clears the talk state and hands that on.
    Action onEvent(const std::optional<std::string> &type, const std::optional<std::string> &code,
                   int64_t chl, bool hasData);

  private:
    void post(Action a);
    platform::MainLoop &loop_;
    // Main thread only.
    Handlers handlers_;
    bool attached_ = false;
    // Changed by attach and detach; read by the engine's threads for the tasks they post.
    std::atomic<uint64_t> generation_{0};
};

}  // namespace ipc::live
