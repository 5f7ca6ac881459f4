// The threads that run a started unit's periods: the clock thread of the null backend and the
// ALSA full-duplex thread.
#include <alsa/asoundlib.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <thread>
#include <vector>

#include "mcore/printf_ex.h"
#include "platform/audio/voice_unit_internal.h"

// Runs a started unit's periods on a background thread, from start until stop() or until
// run_period returns false. A driver's constructor launches the thread; each pass obtains captured
// samples or none, hands them to run_period, which fills the playback buffer, and then waits for
// the next period. The wait comes from blocking ALSA calls where the device keeps time, otherwise
// from pace(). The thread and its owner share the atomic stop flag, and the ALSA handles are
// closed only after the join. The ALSA message handler is installed by alsa_device_usable, so that
// probe belongs before start_alsa_driver.
PRINTF_EX_MODULE("app.platform.audio.voice_unit");

namespace voice_unit_detail {

namespace {

// ALSA's own messages (a missing card, a configuration it cannot evaluate) go to the log at
// debug level instead of standard error: the failure they belong to is logged by its caller.
void alsa_messages(const char *file, int line, const char *function, int err, const char *fmt, ...) {
    // Leaves before any formatting when debug level is off. Longer messages are cut to 511
    // characters by the buffer below.
    if (!MLOG_ON(5)) return;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    MLOG_T(5, "debug: alsa %s:%d %s() err[%d] %s. %s:%d\n", file ? file : "", line, function ? function : "",
           err, text, MLOG_AT);
}

// The handler is global to the process, so one installation serves later probes too, even when
// they come from several threads.
void quiet_alsa() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(alsa_messages); });
}

// Multiplies before dividing to keep precision: 256 frames at 48000 Hz give 5333333 ns. The rate
// is truncated to an integer and must be at least 1, or this divides by zero.
uint64_t period_ns(const au_stream_format &f) {
    return uint64_t(kPeriodFrames) * 1000000000u / uint64_t(f.sample_rate);
}

// Sleeps until `deadline` (monotonic ns) unless it has passed; a deadline far behind (the thread
// was held up for more than a few periods) moves to now, so no burst of periods follows.
void pace(uint64_t &deadline, uint64_t period) {
    // Advancing from the previous deadline rather than from now keeps sleep overshoot from adding
    // up as drift.
    deadline += period;
    const uint64_t now = host_now_ns();
    if (deadline > now) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(deadline - now));
    } else if (now - deadline > 8 * period) {
        // Up to 8 periods late (about 42.7 ms at 48000 Hz) the deadline stands, and the next
        // periods run without sleeping until they have caught up.
        deadline = now;
    }
}

// Holds the unit as a raw pointer that the thread uses until it is joined, so the unit must
// outlive the driver.
class clock_driver : public driver {
  public:
    clock_driver(au_unit *unit, const au_stream_format &in, const au_stream_format &out)
        : unit_(unit), in_(in), out_(out) {
        // Started in the body, not the initialiser list, so that the members declared after the
        // formats exist before run() reads them.
        thread_ = std::thread([this] { run(); });
    }
    ~clock_driver() override { stop(); }
    void stop() override {
        // The flag is seen between periods, so the join can last for a callback plus one sleep. A
        // second call, as from the destructor, finds nothing to join. From a callback the thread
        // would be joining itself.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

  private:
    void run() {
        std::vector<int16_t> played(size_t(kPeriodFrames) * out_.channels);
        // The capture format's rate alone sets the pace for both directions.
        const uint64_t period = period_ns(in_);
        uint64_t deadline = host_now_ns();
        while (!stop_.load()) {
            // The null pointer stands for no captured samples. A false result ends the thread,
            // which stays joinable until stop().
            if (!run_period(unit_, nullptr, played.data(), kPeriodFrames, host_now_ns())) break;
            pace(deadline, period);
        }
    }
    au_unit *unit_;
    au_stream_format in_, out_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Opens one direction of `device` at the format, with periods of kPeriodFrames; the error text
// goes to `why`.
snd_pcm_t *open_pcm(const std::string &device, snd_pcm_stream_t dir, const au_stream_format &f,
                    std::string *why) {
    snd_pcm_t *pcm = nullptr;
    const char *what = "snd_pcm_open";
    // Mode 0 opens the device blocking, which lets reads and writes hold the thread to the
    // device's time.
    int r = snd_pcm_open(&pcm, device.c_str(), dir, 0);
    if (r == 0) {
        snd_pcm_hw_params_t *hw;
        snd_pcm_hw_params_alloca(&hw);
        unsigned rate = unsigned(f.sample_rate);
        snd_pcm_uframes_t period = kPeriodFrames, buffer = 4 * kPeriodFrames;
        int dirn = 0;
        // Each setter narrows what the earlier ones left open, and the first failure ends the
        // chain with its name in `what`. Rate and channels must match exactly, with ALSA's
        // resampling allowed to supply the rate; period and buffer sizes may settle on the nearest
        // the device offers.
        if ((r = snd_pcm_hw_params_any(pcm, hw)) < 0)
            what = "snd_pcm_hw_params_any";
        else if ((r = snd_pcm_hw_params_set_rate_resample(pcm, hw, 1)) < 0)
            what = "snd_pcm_hw_params_set_rate_resample";
        else if ((r = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
            what = "snd_pcm_hw_params_set_access";
        else if ((r = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0)
            what = "snd_pcm_hw_params_set_format";
        else if ((r = snd_pcm_hw_params_set_channels(pcm, hw, f.channels)) < 0)
            what = "snd_pcm_hw_params_set_channels";
        else if ((r = snd_pcm_hw_params_set_rate(pcm, hw, rate, 0)) < 0)
            what = "snd_pcm_hw_params_set_rate";
        else if ((r = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dirn)) < 0)
            what = "snd_pcm_hw_params_set_period_size_near";
        else if ((r = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0)
            what = "snd_pcm_hw_params_set_buffer_size_near";
        else if ((r = snd_pcm_hw_params(pcm, hw)) < 0)
            what = "snd_pcm_hw_params";
        else if ((r = snd_pcm_prepare(pcm)) < 0)
            what = "snd_pcm_prepare";
    }
    if (r < 0) {
        if (why)
            *why = std::string(what) + "(" + (dir == SND_PCM_STREAM_PLAYBACK ? "playback" : "capture") +
                   "): " + snd_strerror(r);
        // The handle is still null if the open itself failed, but must be closed if a later step
        // did.
        if (pcm) snd_pcm_close(pcm);
        return nullptr;
    }
    return pcm;
}

// The ALSA null and file plugins take and give samples at once: the clock paces them.
bool paced_by_device(snd_pcm_t *pcm) {
    const snd_pcm_type_t t = snd_pcm_type(pcm);
    return t != SND_PCM_TYPE_FILE && t != SND_PCM_TYPE_NULL;
}

// Owns both PCM handles from construction on; after that only its thread and stop() touch them.
class alsa_driver : public driver {
  public:
    alsa_driver(au_unit *unit, snd_pcm_t *cap, snd_pcm_t *play, const au_stream_format &in,
                const au_stream_format &out)
        : unit_(unit), cap_(cap), play_(play), in_(in), out_(out) {
        // If either direction does not keep time, the clock paces the whole loop.
        paced_ = paced_by_device(cap_) && paced_by_device(play_);
        thread_ = std::thread([this] { run(); });
    }
    ~alsa_driver() override { stop(); }
    void stop() override {
        stop_ = true;
        // The join must precede the closes below, since the thread may be inside a read or write
        // on these handles.
        if (thread_.joinable()) thread_.join();
        if (play_) {
            // The file plugin writes what it still holds on drain; a device would play it out.
            if (paced_)
                snd_pcm_drop(play_);
            else
                snd_pcm_drain(play_);
            snd_pcm_close(play_);
        }
        if (cap_) {
            snd_pcm_drop(cap_);
            snd_pcm_close(cap_);
        }
        // Nulling the handles makes the destructor's repeated stop() harmless.
        play_ = cap_ = nullptr;
    }

  private:
    void run() {
        const size_t nin = size_t(kPeriodFrames) * in_.channels, nout = size_t(kPeriodFrames) * out_.channels;
        std::vector<int16_t> captured(nin), played(nout);
        const uint64_t period = period_ns(in_);
        uint64_t deadline = host_now_ns();
        if (paced_) {
            // Two periods of silence ahead, so that the first render is not already late.
            std::vector<int16_t> silence(2 * nout, 0);
            // 512 frames fill half of the requested 1024-frame buffer, about 10.7 ms at 48000 Hz,
            // which the loop has in hand if a callback runs long.
            snd_pcm_writei(play_, silence.data(), 2 * kPeriodFrames);
            snd_pcm_start(cap_);
        }
        // One flag serves both directions, so a persistent fault logs a single warning per run
        // instead of one per period.
        bool warned = false;
        while (!stop_.load()) {
            const uint64_t host = host_now_ns();
            snd_pcm_sframes_t got = snd_pcm_readi(cap_, captured.data(), kPeriodFrames);
            if (got < 0) {
                if (!warned)
                    MLOG_T(2, "warn: voice unit capture failed [%s]: recovering. %s:%d\n",
                           snd_strerror(int(got)), MLOG_AT);
                warned = true;
                snd_pcm_recover(cap_, int(got), 1);
                // Recovery from an overrun leaves the stream prepared but not running, so capture
                // is started again.
                if (paced_) snd_pcm_start(cap_);
                // A failed read counts as zero frames: the period still runs, with silence, and
                // playback keeps being fed.
                got = 0;
            }
            // Clears the tail so that samples of the previous period are not heard again. With 100
            // mono frames read, 156 frames or 312 bytes become zero.
            if (size_t(got) < kPeriodFrames)
                std::memset(captured.data() + size_t(got) * in_.channels, 0,
                            (kPeriodFrames - size_t(got)) * in_.channels * 2);
            if (!run_period(unit_, captured.data(), played.data(), kPeriodFrames, host)) break;
            // One retry after a recovery; if the second write fails too, this period's output is
            // dropped and the loop goes on.
            for (int tries = 0; tries < 2; ++tries) {
                const snd_pcm_sframes_t w = snd_pcm_writei(play_, played.data(), kPeriodFrames);
                if (w >= 0) break;
                if (!warned)
                    MLOG_T(2, "warn: voice unit playback failed [%s]: recovering. %s:%d\n",
                           snd_strerror(int(w)), MLOG_AT);
                warned = true;
                if (snd_pcm_recover(play_, int(w), 1) < 0) break;
            }
            if (!paced_) pace(deadline, period);
        }
    }
    au_unit *unit_;
    snd_pcm_t *cap_, *play_;
    au_stream_format in_, out_;
    bool paced_ = true;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

std::unique_ptr<driver> start_clock_driver(au_unit *unit, const au_stream_format &in,
                                           const au_stream_format &out) {
    return std::make_unique<clock_driver>(unit, in, out);
}

std::unique_ptr<driver> start_alsa_driver(au_unit *unit, const std::string &device,
                                          const au_stream_format &in, const au_stream_format &out,
                                          std::string *why) {
    snd_pcm_t *play = open_pcm(device, SND_PCM_STREAM_PLAYBACK, out, why);
    if (!play) return nullptr;
    snd_pcm_t *cap = open_pcm(device, SND_PCM_STREAM_CAPTURE, in, why);
    if (!cap) {
        // No driver exists yet to own the playback handle, so it is closed here.
        snd_pcm_close(play);
        return nullptr;
    }
    return std::make_unique<alsa_driver>(unit, cap, play, in, out);
}

// Tests only that both directions open, one after the other, and closes them again. The format is
// not tried, so start_alsa_driver can still fail afterwards.
bool alsa_device_usable(const std::string &device, std::string *why) {
    quiet_alsa();
    for (snd_pcm_stream_t dir : {SND_PCM_STREAM_PLAYBACK, SND_PCM_STREAM_CAPTURE}) {
        snd_pcm_t *pcm = nullptr;
        // Non-blocking, so that a device in use by another program gives an error at once instead
        // of holding up the caller.
        const int r = snd_pcm_open(&pcm, device.c_str(), dir, SND_PCM_NONBLOCK);
        if (r < 0) {
            if (why)
                *why = std::string("snd_pcm_open(") +
                       (dir == SND_PCM_STREAM_PLAYBACK ? "playback" : "capture") + "): " + snd_strerror(r);
            return false;
        }
        snd_pcm_close(pcm);
    }
    return true;
}

}  // namespace voice_unit_detail
