/*
 * Turns plain values into what a live or replay screen shows and sends, and carries engine events
 * over to the main loop. Most functions here are pure: the result depends on the arguments alone.
 * State is kept in three classes: FpsChoice remembers the last frame-rate budget, SpeedHistory the
 * last three byte counts, and MediaEvents the channel ids and the screen's handlers. An engine
 * thread changes the atomic ids directly in onEvent, while handlers run later as tasks on the main
 * loop, and a generation number ties each task to the attachment it was posted under.
 */
#include "app/ipc/live_play.h"

#include <strings.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "mcore/json.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("app.ipc.live_play")

namespace ipc::live {

// ---- stream profiles and frame rate

Profile profileOf(int32_t curProfileID) {
    static const Profile kProfiles[5] = {
        {"p1", 6656, 160, 90},    {"p3", 14336, 320, 180}, {"p2", 45056, 480, 270},
        {"p1", 167936, 640, 360}, {"p0", 45056, 480, 270},
    };
    // The index is signed, so both ends are tested: -1 and 5 read row 0.
    return kProfiles[curProfileID >= 0 && curProfileID < 5 ? curProfileID : 0];
}

int32_t profileFromStored(std::optional<uint32_t> stored) {
    // Tested while still unsigned: 4294967295 is rejected here, whereas a cast first would make it
    // -1.
    return stored && *stored < 5 ? int32_t(*stored) : 0;
}

namespace {

// The integer a text starts with (an optional sign and decimal digits); none without digits.
std::optional<int64_t> leadingInteger(const std::string &text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    int64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Tested before multiplying, because signed overflow is undefined. With v =
        // 922337203685477580 a digit 7 still fits and gives INT64_MAX exactly; a digit 8
        // saturates.
        if (v > (INT64_MAX - (text[i] - '0')) / 10) return neg ? INT64_MIN : INT64_MAX;
        v = v * 10 + (text[i] - '0');
    }
    return neg ? -v : v;
}

}  // namespace

int64_t FpsChoice::value(const std::string &fpsText, int64_t width, int64_t height, const Budget &budget) {
    if (!fpsText.empty() && fpsText != "fps") {
        const std::optional<int64_t> n = leadingInteger(fpsText);
        // "12abc" gives 12 and "30" gives 0, both without touching the budget; "0", "-5" and "abc"
        // go on to the budget below.
        if (n && *n > 0) return *n <= 24 ? *n : 0;
    }
    // Only the width is the cache key, so a new height at the same width keeps the old value. A
    // kept 0 is computed again on each call; a kept 30 is not, though it is returned as 0.
    if (width != width_ || value_ == 0) {
        width_ = width;
        value_ = budget ? budget(width, height) : 0;
    }
    return value_ >= 1 && value_ <= 24 ? value_ : 0;
}

// ---- channel descriptions

std::string escapeQuoted(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

int64_t bufferingOf(uint32_t stored) {
    return stored ? int64_t(stored) : 3000;
}

std::string playDescription(const std::string &url, bool replay, int64_t buffering_ms, int64_t mute) {
    const std::string b = std::to_string(buffering_ms);
    const std::string flow = replay ? "flow_ctrl:\"delay\",delay:{buf:{min:" + b + "}}"
                                    : "flow_ctrl:\"jitter\",jitter:{max:" + b + "}";
    // The URL is the only free text here, hence the only part escaped; a bare quote in it would
    // end the string early and turn the rest into description syntax.
    return "{src:[{url:\"" + escapeQuoted(url) + "\"}], dst:[{url:\"data:/\",thread:\"istream\"}],trans:[{" +
           flow + ",thread:\"istream\"}],speaker:{mute:" + std::to_string(mute) + "}, thread:\"channel\"}";
}

std::string talkDescription(const std::string &url) {
    return "{dst:[{url:\"" + escapeQuoted(url) + "\"}]}";
}

// ---- statistics

QueryStats readQuery(const std::optional<std::string> &data) {
    QueryStats q;
    if (!data || data->empty()) return q;
    json_ptr tree(json_decode(data->size(), data->data()));
    if (!tree) return q;
    auto get = [&](const char *name, int64_t *out) {
        json_object *n = json_get_child(tree.get(), nullptr, std::strlen(name), name);
        int64_t v = 0;
        // On a missing or non-numeric member the target is left alone, so its default 0 stands.
        // The result matters for total_bytes, where an absent count must differ from a real 0.
        if (!n || json_get_long(n, &v) != 0) return false;
        *out = v;
        return true;
    };
    get("buffering", &q.buffering);
    get("buffer_percent", &q.buffer_percent);
    get("p2ping", &q.p2ping);
    get("played_duration", &q.played_duration);
    q.has_total = get("total_bytes", &q.total_bytes);
    return q;
}

SpeedHistory::Reading SpeedHistory::push(uint64_t now_ms, int64_t total_bytes, int64_t standSpeedBytes) {
    Reading r;
    // Until three readings are in, the oldest slot is zero and the whole count is taken over one
    // second. After 10240, 20480 and 30720 bytes at 1000, 2000 and 3000 ms, a push of 40960 at
    // 4000 ms gives 30720 * 1000 / 3000 = 10240 bytes per second.
    const uint64_t elapsed = ticks_[0] == 0 || ticks_[0] == now_ms ? 1000 : now_ms - ticks_[0];
    // A count below the oldest reading (the channel's counter began again): no speed, rather than
    // the wrapped difference.
    if (total_bytes >= bytes_[0])
        r.speed = (uint64_t(total_bytes) - uint64_t(bytes_[0])) * 1000 / (elapsed ? elapsed : 1000);
    // The fallback also keeps a zero rate from dividing by zero. At 40960, a speed of 30720 gives
    // 92160 / 40960 = level 2.
    const int64_t full = standSpeedBytes ? standSpeedBytes : 40960;
    r.level = int64_t(r.speed * 3) / full;
    for (int i = 0; i < 2; ++i) {
        bytes_[i] = bytes_[i + 1];
        ticks_[i] = ticks_[i + 1];
    }
    bytes_[2] = total_bytes;
    ticks_[2] = now_ms;
    return r;
}

void SpeedHistory::clear() {
    for (int i = 0; i < 3; ++i) bytes_[i] = 0, ticks_[i] = 0;
}

std::string speedText(bool replay, const QueryStats &q, uint64_t speed, bool *spinning) {
    const std::string unit = q.p2ping ? "k" : "K";
    const std::string kb = std::to_string(speed / 1024);
    // All four must be nonzero: a stalled replay with speed 0 shows plain "0KB" and no spinner.
    // With 40 percent and 51200 bytes per second the label is "(40%)50KB".
    const bool turning = replay && q.buffering && q.buffer_percent && speed;
    if (spinning) *spinning = turning;
    if (turning) return "(" + std::to_string(q.buffer_percent) + "%)" + kb + unit + "B";
    return kb + unit + "B";
}

int colourIndexOf(int64_t level) {
    if (level < 0 || level >= 3) return 3;
    return int(level);
}

// ---- pan-tilt

PtzSteps ptzSteps(double sx, double sy, double ex, double ey, double width, double height, double scale) {
    const float dx = float(ex - sx), dy = float(ey - sy);
    const int64_t w = int64_t(width), h = int64_t(height);
    // NaN, infinity, zero and negative zooms count as 1, so the divisions below have a positive
    // finite divisor.
    const double s = scale > 0 && std::isfinite(scale) ? scale : 1.0;
    PtzSteps p;
    // One axis moves per swipe, and a tie tilts. The horizontal sign is flipped, the vertical is
    // not: 100 to the left on a width of 320 gives 5000 / 320 = 15, then 15 * 3.11 = 46 steps, or
    // 23 at zoom 2.
    if (std::fabs(dx) > std::fabs(dy)) {
        const int64_t per_width = w ? int64_t(-dx) * 50 / w : 0;
        p.x = int64_t(double(per_width) * 3.11 / s);
    } else {
        // A view without height tilts by nothing, as one without width turns by nothing.
        p.y = h ? int64_t(double(int64_t(dy)) * 28.125 / double(h) * 1.6 / s) : 0;
    }
    return p;
}

// ---- buttons

HiddenButtons hiddenButtons(const LaunchFlags &f, bool replay, bool newRecordVersion) {
    HiddenButtons h;
    // Replay leaves the speaker as the one button that can stay visible. Older firmware does not
    // affect speaker or talk, and disableAll does not affect video.
    h.speaker = f.disableAll || f.disableVoice;
    h.talk = f.disableAll || f.disableMicrophone || replay;
    h.record = f.disableAll || f.disableVideoRecord || replay || !newRecordVersion;
    h.snapshot = f.disableAll || f.disableSnapshot || replay || !newRecordVersion;
    h.image = f.disableAll || f.disableOtherSetting || replay || !newRecordVersion;
    h.video = replay || !newRecordVersion;
    return h;
}

bool isNewRecordVersion(const std::optional<std::string> &firmware) {
    // This is a text comparison, which matches version order while the fields keep two digits:
    // "13.05.01.00.00" is lower because '0' sorts before '1' in the third field.
    return firmware && !firmware->empty() && strcasecmp(firmware->c_str(), kNewRecordFirmware) >= 0;
}

// ---- engine events

std::shared_ptr<MediaEvents> MediaEvents::create(platform::MainLoop &loop) {
    return std::make_shared<MediaEvents>(loop);
}

void MediaEvents::attach(Handlers handlers) {
    handlers_ = std::move(handlers);
    attached_ = true;
    // An event that came while nothing was attached carries the earlier number, so its task is
    // dropped instead of reaching the new handlers.
    generation_.fetch_add(1);
}

void MediaEvents::detach() {
    handlers_ = {};
    attached_ = false;
    generation_.fetch_add(1);
}

MediaEvents::Action MediaEvents::onEvent(const std::optional<std::string> &type,
                                         const std::optional<std::string> &code, int64_t chl, bool hasData) {
    Action a = Action::none;
    if (type == "link" && code == "active" && hasData) {
        a = Action::videoArrived;
    } else if (type == "close" && chl > 0) {
        // Id 0 means no channel, hence the chl > 0 test above. The exchange compares and clears in
        // one step, so a late close of an old channel cannot wipe a newer id, and a repeated close
        // finds no match. A failed exchange overwrites expect, which is why it is set again before
        // the talk channel is tried.
        int64_t expect = chl;
        if (chl_id.compare_exchange_strong(expect, 0)) {
            MLOG(4, "play chl[%ld] be closed.\n", long(chl));
            a = Action::playClosed;
        } else if (expect = chl; chl_id_audio_out.compare_exchange_strong(expect, 0)) {
            MLOG(4, "audio out chl[%ld] be closed.\n", long(chl));
            // Cleared before the task is posted, so the talk handler already finds the talk state
            // off.
            in_audio_outing.store(0);
            a = Action::talkClosed;
        }
    }
    if (a != Action::none) post(a);
    return a;
}

void MediaEvents::post(Action a) {
    // The task finds the object on the main thread and checks that it is still attached to the
    // handlers of the moment the event came (a screen that left and came back has new ones).
    std::weak_ptr<MediaEvents> weak = weak_from_this();
    // Read now, on the engine's thread, not inside the task: there it would always equal the
    // current number and the check would prove nothing.
    const uint64_t generation = generation_.load();
    loop_.post([weak, a, generation] {
        // The weak pointer lets the object die while tasks are queued; once locked, it stays alive
        // until the handler returns.
        std::shared_ptr<MediaEvents> self = weak.lock();
        if (!self || !self->attached_ || self->generation_.load() != generation) return;
        // A handler may detach (the screen leaves); it runs with its own copy.
        std::function<void()> fn = a == Action::videoArrived ? self->handlers_.onVideoArrived
                                   : a == Action::playClosed ? self->handlers_.onPlayClosed
                                                             : self->handlers_.onTalkClosed;
        if (fn) fn();
    });
}

}  // namespace ipc::live
