/*
 * Processes voice frames in place with echo cancellation, noise suppression, gain control and a
 * band equaliser. Playback frames feed the echo canceller; captured frames then run through the
 * enabled stages and overwrite the caller's buffer. Processors are reference counted and linked in
 * a ring, while the equaliser's settings and filter history belong to the whole process. One
 * non-recursive lock guards both, so code that already holds it calls maud_eq_iir, and
 * maud_eq_process is the entry that takes the lock itself.
 */
#include "maud_process/maud_process.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "mcore/printf_ex.h"
#include "mcore/wav.h"

PRINTF_EX_MODULE("lib.mlib.maud_process.maud_process");

namespace {

constexpr char kModule[] = "lib.mlib.maud_process.maud_process";
// The tag marks a live processor and is checked by every call that takes one. Create writes it
// last, and the final destroy replaces it with the upper-case form before freeing.
constexpr char kTag[8] = {'a', 'd', 'p', 'c', 0, 0, 0, 0};
constexpr char kDead[8] = {'A', 'D', 'P', 'C', 0, 0, 0, 0};
// Size of the per-band arrays and upper limit for a band index; the largest set uses 31.
constexpr int64_t kMaxBands = 32;

// The one lock of the module: every push, destroy and equaliser call.
std::mutex &proc_lock() {
    static std::mutex m;
    return m;
}

// The ring of live processors.
maud_process *g_head = nullptr;
// Counts processors, not references: maud_process_use leaves it alone.
int64_t g_count = 0;

bool live(const maud_process *p) {
    return p && std::memcmp(p->tag, kTag, 8) == 0;
}
// Gives log lines something printable for a null handle; the callers print exactly four
// characters.
const char *tag_of(const maud_process *p) {
    return p ? p->tag : "    ";
}

// ---- equaliser coefficient sets --------------------------------------------------------------

// Band centres. Octave bands: the ISO preferred octave centres; third-octave bands: the ISO
// preferred third-octave centres from 20 Hz to 20 kHz.
constexpr double kIso10[10] = {31.5, 63, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
constexpr double kAlt10[10] = {60, 170, 310, 600, 1000, 3000, 6000, 12000, 14000, 16000};
constexpr double kThird[31] = {20,   25,   31.5, 40,   50,   63,    80,    100,   125,  160,  200,
                               250,  315,  400,  500,  630,  800,   1000,  1250,  1600, 2000, 2500,
                               3150, 4000, 5000, 6300, 8000, 10000, 12500, 16000, 20000};

// The first `bands` entries are in use. The centres are kept beside the coefficients because
// make_set may move some of them away from the nominal values.
struct coeff_set {
    int64_t bands = 0;
    double centre[kMaxBands] = {};
    maud_eq_coeffs c[kMaxBands] = {};
};

// The twelve sets, in the order of `set_index`.
enum {
    // select_set and sets() reach a set as base plus offset: 0 for ten bands, 1 for the
    // alternative ten, 2 for 15, 3 for 25 and 4 for 31. The 48k and 44k groups must therefore keep
    // this same order.
    kSet11025,
    kSet22050,
    kSet48k10,
    kSet48k10Alt,
    kSet48k15,
    kSet48k25,
    kSet48k31,
    kSet44k10,
    kSet44k10Alt,
    kSet44k15,
    kSet44k25,
    kSet44k31,
    kSetCount
};

// Band-pass biquad of constant 0 dB peak gain at `f0` with the quality of a band `octaves` wide:
// H(z) = a (1 - z^-2) / (1 - g z^-1 + b z^-2).
maud_eq_coeffs band_pass(double f0, double fs, double octaves) {
    const double w = 2 * M_PI * f0 / fs;
    const double q = std::sqrt(std::pow(2.0, octaves)) / (std::pow(2.0, octaves) - 1);
    const double a = std::sin(w) / (2 * q);
    maud_eq_coeffs c;
    c.alpha = float(a / (1 + a));
    c.gamma = float(2 * std::cos(w) / (1 + a));
    c.beta = float((1 - a) / (1 + a));
    return c;
}

// Centres at or above 0.45 fs cannot be filtered at that rate: they are spread geometrically
// between the highest usable centre and 0.45 fs.
void make_set(coeff_set &set, const double *centres, int64_t n, double fs, double octaves) {
    const double top = 0.45 * fs;
    int64_t usable = 0;
    while (usable < n && centres[usable] < top) ++usable;
    set.bands = n;
    for (int64_t b = 0; b < n; ++b) {
        double f = centres[b];
        if (b >= usable) {
            // At 11025 Hz the limit is 4961.25, so eight octave centres up to 4000 are usable. The
            // last two become 4000 * (4961.25 / 4000)^(1/2), about 4455, and 4961.25 itself. If no
            // centre is usable, the spread starts at half the limit.
            const double from = usable ? centres[usable - 1] : top / 2;
            f = from * std::pow(top / from, double(b - usable + 1) / double(n - usable));
        }
        set.centre[b] = f;
        set.c[b] = band_pass(f, fs, octaves);
    }
}

const coeff_set *sets() {
    // Built on the first call and constant afterwards. C++ runs the initialiser of a local static
    // once even when threads race, so readers need no lock and the returned pointers stay valid
    // until the program ends.
    static const coeff_set *all = [] {
        static coeff_set s[kSetCount];
        double every_other[15];
        // Takes indices 1, 3, ... 29 of the third-octave table, which spaces the 15 bands two
        // thirds of an octave apart and matches the width passed below.
        for (int i = 0; i < 15; ++i) every_other[i] = kThird[1 + 2 * i];  // 25 Hz .. 16 kHz
        make_set(s[kSet11025], kIso10, 10, 11025, 1);
        make_set(s[kSet22050], kIso10, 10, 22050, 1);
        const double rates[2] = {48000, 44100};
        for (int r = 0; r < 2; ++r) {
            const int base = r == 0 ? kSet48k10 : kSet44k10;
            make_set(s[base], kIso10, 10, rates[r], 1);
            make_set(s[base + 1], kAlt10, 10, rates[r], 1);
            make_set(s[base + 2], every_other, 15, rates[r], 2.0 / 3);
            make_set(s[base + 3], kThird + 4, 25, rates[r], 1.0 / 3);  // 50 Hz .. 12.5 kHz
            make_set(s[base + 4], kThird, 31, rates[r], 1.0 / 3);
        }
        return s;
    }();
    return all;
}

// The count goes in as a request and comes back as the size of the chosen set: 7 bands at 48000
// Hz, or 31 at 11025 Hz, both return 10. A null pointer asks for ten. Rates other than 11025,
// 22050 and 48000 use the 44100 Hz group, and `alt` matters only when ten bands are chosen there
// or at 48000.
const coeff_set *select_set(int64_t *band_count, int64_t sample_rate, int64_t alt) {
    const int64_t n = band_count ? *band_count : 10;
    int idx;
    if (sample_rate == 11025) {
        idx = kSet11025;
    } else if (sample_rate == 22050) {
        idx = kSet22050;
    } else {
        const int base = sample_rate == 48000 ? kSet48k10 : kSet44k10;
        if (n == 15)
            idx = base + 2;
        else if (n == 25)
            idx = base + 3;
        else if (n == 31)
            idx = base + 4;
        else
            idx = base + (alt ? 1 : 0);
    }
    const coeff_set *set = &sets()[idx];
    if (band_count) *band_count = set->bands;
    return set;
}

// ---- equaliser state (process-wide, under proc_lock) -----------------------------------------

struct band_history {
    // The last three inputs and outputs of one filter, used as a ring whose positions are the i, j
    // and k of eq_state.
    double x[3], y[3];
};

// A null `set` makes the next maud_eq_iir call choose coefficients. `rate` is the rate they were
// chosen for, and `bands` holds the requested count until that choice replaces it with the real
// one.
struct eq_state {
    int64_t rate = 0;
    int64_t bands = 0;
    const coeff_set *set = nullptr;
    // Linear factors per channel. At 0, together with zero gains, the output is silence; the
    // direct path is scaled by a quarter, so with zero gains a preamp of 4 passes the input at its
    // own level.
    float preamp[2] = {0, 0};
    float gain[kMaxBands][2] = {};
    band_history hist[2][kMaxBands][2] = {};  // pass, band, channel
    // Positions of the current sample, the one before and the one two before. All three advance
    // together modulo 3, so after (2, 1, 0) comes (0, 2, 1) and the oldest entry is overwritten
    // without moving data.
    int i = 2, j = 1, k = 0;
    int dither[256] = {};
    int di = 0;
};

eq_state g_eq;

}  // namespace

// ---- processor -------------------------------------------------------------------------------

maud_process *maud_process_create(const char *name, uint64_t flags, int64_t sample_rate, int64_t sample_bits,
                                  int64_t frame_samples) {
    const char *shown = name ? name : "";
    if (sample_bits != 16 || sample_rate < 8000 || sample_rate > 48000 || frame_samples < 1 ||
        frame_samples > sample_rate) {
        MLOG_T(1,
               "err: maud_process_create(name[%s], flags[%lx], sample_rate[%ld], sample_bits[%ld], "
               "frame_samples[%ld]) failed with invalid param. %s:%d\n",
               shown, (unsigned long)flags, long(sample_rate), long(sample_bits), long(frame_samples),
               MLOG_AT);
        return nullptr;
    }
    // Releases whatever exists so far. The processor comes from calloc, so members not reached yet
    // are null and the tests here skip them. It is not in the ring at any of these points, so no
    // unlinking is needed.
    auto fail = [&](const char *step, maud_process *p) -> maud_process * {
        MLOG_T(1,
               "err: maud_process_create(name[%s], flags[%lx], sample_rate[%ld], sample_bits[%ld], "
               "frame_samples[%ld]) failed when %s(). %s:%d\n",
               shown, (unsigned long)flags, long(sample_rate), long(sample_bits), long(frame_samples), step,
               MLOG_AT);
        if (p) {
            if (p->pre) speex_preprocess_state_destroy(p->pre);
            if (p->echo) speex_echo_state_destroy(p->echo);
            std::free(p->out);
            len_str_clear(&p->name);
            std::free(p);
        }
        return nullptr;
    };
    auto *p = static_cast<maud_process *>(std::calloc(1, sizeof(maud_process)));
    if (!p) return fail("malloc", nullptr);
    p->out = static_cast<int16_t *>(std::calloc(size_t(frame_samples), sizeof(int16_t)));
    if (!p->out) return fail("malloc", p);
    if (name && *name && len_str_dup(&p->name, std::strlen(name), name) != 0) return fail("len_str_dup", p);
    p->flags = flags;
    p->sample_rate = sample_rate;
    p->sample_bits = sample_bits;
    p->frame_samples = frame_samples;
    if (flags & MAUD_PROCESS_AEC) {
        // About 100 ms of echo tail.
        p->echo = speex_echo_state_init(int(frame_samples), int(sample_rate / 10));
        if (!p->echo) return fail("speex_echo_state_init", p);
        spx_int32_t rate = spx_int32_t(sample_rate);
        speex_echo_ctl(p->echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    }
    if (flags & (MAUD_PROCESS_ANS | MAUD_PROCESS_AGC)) {
        p->pre = speex_preprocess_state_init(int(frame_samples), int(sample_rate));
        if (!p->pre) return fail("speex_preprocess_state_init", p);
        // Both switches are written whether on or off, because speex starts a preprocessor with
        // denoising enabled; a processor that asks only for gain control would otherwise denoise
        // too.
        spx_int32_t on = (flags & MAUD_PROCESS_ANS) ? 1 : 0;
        speex_preprocess_ctl(p->pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
        on = (flags & MAUD_PROCESS_AGC) ? 1 : 0;
        speex_preprocess_ctl(p->pre, SPEEX_PREPROCESS_SET_AGC, &on);
        // Lets the preprocessor reduce the echo that remains after cancellation. It keeps a
        // pointer to the echo state, so that state must outlive it, and both cleanup paths destroy
        // the preprocessor first.
        if (p->echo) speex_preprocess_ctl(p->pre, SPEEX_PREPROCESS_SET_ECHO_STATE, p->echo);
    }
    const int64_t id = int64_t(reinterpret_cast<uintptr_t>(p));
    p->dump_play = wav_log_open(kModule, "play.out", id, 16, uint64_t(sample_rate), 1);
    p->dump_raw = wav_log_open(kModule, "capt.raw", id, 16, uint64_t(sample_rate), 1);
    p->dump_aec = wav_log_open(kModule, "capt.aec", id, 16, uint64_t(sample_rate), 1);
    p->dump_eq = wav_log_open(kModule, "capt.eq", id, 16, uint64_t(sample_rate), 1);
    p->use_counts = 1;
    // Written once everything is set up, just before the processor becomes reachable through the
    // ring.
    std::memcpy(p->tag, kTag, 8);

    std::lock_guard<std::mutex> lk(proc_lock());
    if (!g_head) {
        p->prev = p->next = p;
        g_head = p;
    } else {
        // Inserting before the head of a circular list is appending at the tail, so the ring stays
        // in creation order.
        p->prev = g_head->prev;
        p->next = g_head;
        g_head->prev->next = p;
        g_head->prev = p;
    }
    ++g_count;
    return p;
}

// Adds a reference that must be matched by one more maud_process_destroy. After create and one use
// the count is 2, so the first destroy only lowers it and the second frees.
int64_t maud_process_use(maud_process *proc) {
    std::lock_guard<std::mutex> lk(proc_lock());
    if (!live(proc) || proc->use_counts < 1) {
        MLOG_T(1, "err: maud_process_use(proc[%p{%4.4s}]) failed with invalid param. %s:%d\n",
               static_cast<void *>(proc), tag_of(proc), MLOG_AT);
        return -1;
    }
    ++proc->use_counts;
    return 0;
}

// Takes exactly one frame per call: with 320 samples, len must be 640 bytes. The lock is held for
// the whole frame, so a destroy from another thread waits until the frame is done.
int64_t maud_process_push(maud_process *proc, int64_t is_capture, int64_t len, void *data, int64_t tick) {
    std::lock_guard<std::mutex> lk(proc_lock());
    if (!live(proc) || !data || len != proc->sample_bits * proc->frame_samples / 8) {
        MLOG_T(
            1,
            "err: maud_process_push(proc[%p{%4.4s}], is_capture[%ld], len[%ld], data[%p], tick[%lx]) failed "
            "with invalid param. %s:%d\n",
            static_cast<void *>(proc), tag_of(proc), long(is_capture), long(len), data, (unsigned long)tick,
            MLOG_AT);
        return -1;
    }
    auto *frame = static_cast<spx_int16_t *>(data);
    // A dump that was not opened is skipped, and a failed write only logs a warning, so trouble
    // with a debug file does not stop the audio.
    auto dump = [&](wav_file *f, const char *what) {
        if (f && wav_write(f, uint64_t(len), data, 0) != 0)
            MLOG_T(2,
                   "warn: maud_process_push(proc[%p{%4.4s}], is_capture[%ld], len[%ld], data[%p], tick[%lx]) "
                   "failed when %s. %s:%d\n",
                   static_cast<void *>(proc), tag_of(proc), long(is_capture), long(len), data,
                   (unsigned long)tick, what, MLOG_AT);
    };
    if (is_capture) {
        dump(proc->dump_raw, "wav_write(capt.raw) wav-raw file");
        if (proc->pre) {
            if (proc->echo) {
                // Compares the frame with playback queued earlier by speex_echo_playback, so the
                // playback side has to be pushed as well. The result goes to a separate buffer and
                // is copied back because the later stages work in place on the caller's data.
                speex_echo_capture(proc->echo, frame, proc->out);
                std::memcpy(frame, proc->out, size_t(len));
            }
            speex_preprocess_run(proc->pre, frame);
        }
        dump(proc->dump_aec, "wav_write(capt.aec) wav-raw file");
        // The lock is already held and is not recursive, so calling maud_eq_process here would
        // deadlock.
        if (proc->flags & MAUD_PROCESS_EQ) maud_eq_iir(data, len, proc->sample_rate, 1);
        dump(proc->dump_eq, "wav_write() wav-eq file");
    } else {
        dump(proc->dump_play, "wav_write(play.out) wav-raw file");
        // The canceller only records this frame as a reference; the caller's playback data is not
        // changed.
        if (proc->echo) speex_echo_playback(proc->echo, frame);
    }
    return 0;
}

int64_t maud_process_destroy(maud_process *proc) {
    std::lock_guard<std::mutex> lk(proc_lock());
    if (!live(proc) || proc->use_counts < 1) {
        MLOG_T(1, "err: maud_process_destroy(proc[%p{%4.4s}]) failed with invalid param. %s:%d\n",
               static_cast<void *>(proc), tag_of(proc), MLOG_AT);
        return -1;
    }
    // Earlier calls just drop a reference. The teardown below runs for the last one, still under
    // the lock, so no push can be using the speex states.
    if (--proc->use_counts > 0) return 0;
    std::memcpy(proc->tag, kDead, 8);
    if (proc->pre) speex_preprocess_state_destroy(proc->pre);
    if (proc->echo) speex_echo_state_destroy(proc->echo);
    proc->pre = nullptr;
    proc->echo = nullptr;
    std::free(proc->out);
    proc->out = nullptr;
    for (wav_file **f : {&proc->dump_play, &proc->dump_raw, &proc->dump_aec, &proc->dump_eq}) {
        if (*f) wav_close(*f);
        *f = nullptr;
    }
    len_str_clear(&proc->name);
    // A processor linked to itself is the only one, so the ring becomes empty. Otherwise its
    // neighbours are joined, and the head moves on if it was the one removed.
    if (proc->next == proc) {
        g_head = nullptr;
    } else {
        proc->prev->next = proc->next;
        proc->next->prev = proc->prev;
        if (g_head == proc) g_head = proc->next;
    }
    --g_count;
    std::free(proc);
    return 0;
}

int64_t maud_process__count() {
    std::lock_guard<std::mutex> lk(proc_lock());
    return g_count;
}

// ---- equaliser -------------------------------------------------------------------------------

const maud_eq_coeffs *maud_eq_coeffs_select(int64_t *band_count, int64_t sample_rate, int64_t alt) {
    return select_set(band_count, sample_rate, alt)->c;
}

const double *maud_eq_centres(int64_t *band_count, int64_t sample_rate, int64_t alt) {
    return select_set(band_count, sample_rate, alt)->centre;
}

// Filters 16-bit samples in place; the caller must hold the module lock. The return value is len
// even when nothing was processed, so it does not tell whether filtering took place.
int64_t maud_eq_iir(void *samples, int64_t len, int64_t sample_rate, int64_t channels) {
    eq_state &e = g_eq;
    // A new rate needs other coefficients, and history from the old filters would not fit them, so
    // it is cleared. The dither table is refilled with values from -2 to 1. Preamp and gains
    // survive the change, and gains stay tied to the band index, not to a frequency.
    if (sample_rate != e.rate || !e.set) {
        e.rate = sample_rate;
        e.set = select_set(&e.bands, sample_rate, 0);
        std::memset(e.hist, 0, sizeof e.hist);
        for (int &d : e.dither) d = std::rand() % 4 - 2;
        e.di = 0;
    }
    const int64_t n = len / 2;
    if (n < 1 || channels < 1 || channels > 2 || !samples) return len;
    auto *s = static_cast<int16_t *>(samples);
    const int64_t bands = e.bands;
    const maud_eq_coeffs *c = e.set->c;
    // Stops before an incomplete group: five samples of stereo are handled as two pairs and the
    // fifth is left as it was.
    for (int64_t at = 0; at + channels <= n; at += channels) {
        // Read once per sample group, so both channels get the same dither value.
        const double d = e.dither[e.di];
        for (int64_t ch = 0; ch < channels; ++ch) {
            const double x = double(s[at + ch]) * e.preamp[ch] + d;
            double out = 0;
            for (int64_t b = 0; b < bands; ++b) {
                band_history &h = e.hist[0][b][ch];
                h.x[e.i] = x;
                // The band-pass as a difference equation: the input now minus the input two
                // samples ago, plus feedback from the last two outputs. All bands of this first
                // pass see the same input x.
                h.y[e.i] = c[b].alpha * (h.x[e.i] - h.x[e.k]) + c[b].gamma * h.y[e.j] - c[b].beta * h.y[e.k];
                out += h.y[e.i] * e.gain[b][ch];
            }
            for (int64_t b = 0; b < bands; ++b) {
                band_history &h = e.hist[1][b][ch];
                // The second pass has its own history. Its input is the running sum, so a band
                // here also receives what the bands before it have just added, which makes the
                // band order part of the result.
                h.x[e.i] = out;
                h.y[e.i] = c[b].alpha * (h.x[e.i] - h.x[e.k]) + c[b].gamma * h.y[e.j] - c[b].beta * h.y[e.k];
                out += h.y[e.i] * e.gain[b][ch];
            }
            // Adds a quarter of the unfiltered input and takes the dither out of that direct part
            // again. With all gains at 0 the result is sample * preamp / 4.
            out = out + x * 0.25 - d * 0.25;
            // Truncated toward zero, then clipped (the clip first keeps the conversion defined).
            if (out > 32767)
                out = 32767;
            else if (out < -32768)
                out = -32768;
            s[at + ch] = int16_t(out);
        }
        // Advanced once per sample group, after all channels and both passes have used the same
        // positions; doing it per channel would mix up their histories.
        e.i = (e.i + 1) % 3;
        e.j = (e.j + 1) % 3;
        e.k = (e.k + 1) % 3;
        e.di = (e.di + 1) % 256;
    }
    return len;
}

int64_t maud_eq_process(void *samples, int64_t len, int64_t sample_rate, int64_t channels) {
    std::lock_guard<std::mutex> lk(proc_lock());
    return maud_eq_iir(samples, len, sample_rate, channels);
}

// The count is only a request: one without a set of its own falls back to ten bands at the next
// call, which also clears the filter history.
int64_t maud_eq_set_bands(int64_t band_count) {
    std::lock_guard<std::mutex> lk(proc_lock());
    g_eq.bands = band_count;
    g_eq.rate = 0;  // the next call selects the set for the new count
    return 0;
}

int64_t maud_eq_set_preamp(int64_t channel, float value) {
    if (channel < 0 || channel > 1) return -1;
    std::lock_guard<std::mutex> lk(proc_lock());
    g_eq.preamp[channel] = value;
    return 0;
}

// Linear factor for one band's output, where 0 means the band adds nothing. Any index below 32 is
// accepted, even beyond the current set, and takes effect once a set with that many bands is
// selected.
int64_t maud_eq_set_gain(int64_t band, int64_t channel, float value) {
    if (band < 0 || band >= kMaxBands || channel < 0 || channel > 1) return -1;
    std::lock_guard<std::mutex> lk(proc_lock());
    g_eq.gain[band][channel] = value;
    return 0;
}

void maud_eq__reset() {
    std::lock_guard<std::mutex> lk(proc_lock());
    // Returns to zero preamp and gains and no selected set, so the next call selects coefficients
    // and fills the dither table again. Processors are not affected.
    g_eq = eq_state{};
}
