// maud_process: software treatment of one audio device's PCM frames.
//
// Captured frames pass echo cancellation and preprocessing (noise suppression, automatic gain
// control; speexdsp) and an optional graphic equaliser; played frames only feed the echo
// canceller. Every push carries exactly one frame of 16-bit mono samples. Four optional WAV
// dumps ("wave_log" / "wave_log_module" environment variables) show the signal at the
// processing points.
//
// One process-wide lock serialises every push, destroy and equaliser call, which also guards the
// equaliser's process-wide state.
#pragma once
#include <cstdint>

#include "mcore/len_str.h"

struct SpeexEchoState_;
struct SpeexPreprocessState_;
struct wav_file;

// Flag bits of a processor (the media view's audio-process flag word uses the same values).
enum : uint64_t {
    MAUD_PROCESS_AEC = 1,  // echo canceller
    MAUD_PROCESS_EQ = 2,   // equaliser on captured frames
    MAUD_PROCESS_AGC = 4,  // automatic gain control (preprocessor)
    MAUD_PROCESS_ANS = 8,  // noise suppression (preprocessor)
};

struct maud_process {
    char tag[8];                // "adpc" and four zero bytes while alive, "ADPC" once released
    maud_process *prev, *next;  // the process-wide ring
    len_str name;
    int64_t use_counts;
    uint64_t flags;
    int64_t sample_rate, sample_bits, frame_samples;
    int16_t *out;  // one frame: the echo canceller's output
    SpeexEchoState_ *echo;
    SpeexPreprocessState_ *pre;
    wav_file *dump_play;  // played frames
    wav_file *dump_raw;   // captured frames as they arrive
    wav_file *dump_aec;   // captured frames after echo cancellation and preprocessing
    wav_file *dump_eq;    // captured frames after the equaliser
};

// A processor with one use for 16-bit mono frames of `frame_samples` at `sample_rate`. The flags
// choose the parts: AEC makes an echo canceller with about 100 ms of filter; ANS or AGC make a
// preprocessor (with the echo canceller attached to it when there is one). Without a
// preprocessor captured frames pass unchanged (the echo canceller's output is only used through
// it). Null on a bad parameter or a failure (logged).
maud_process *maud_process_create(const char *name, uint64_t flags, int64_t sample_rate, int64_t sample_bits,
                                  int64_t frame_samples);
// One more use; 0, or -1 for anything but a live processor.
int64_t maud_process_use(maud_process *proc);
// Pushes one frame: a captured one (is_capture not 0) is treated in place, a played one feeds the
// echo canceller. 0, or -1 (bad parameter: nothing changed).
int64_t maud_process_push(maud_process *proc, int64_t is_capture, int64_t len, void *data, int64_t tick);
// Drops one use; the last releases the processor. 0, or -1.
int64_t maud_process_destroy(maud_process *proc);
// Processors in the process-wide ring.
int64_t maud_process__count();

// One band's coefficients of y[n] = alpha (x[n] - x[n-2]) + gamma y[n-1] - beta y[n-2].
struct maud_eq_coeffs {
    float beta, alpha, gamma;
};

// Filters `len` bytes of interleaved 16-bit samples of `channels` channels in place with the
// process-wide equaliser; a change of sample rate selects the coefficients again and clears the
// filter histories and the dither. Returns `len`.
int64_t maud_eq_process(void *samples, int64_t len, int64_t sample_rate, int64_t channels);
// The filter itself; the caller holds the process-wide lock.
int64_t maud_eq_iir(void *samples, int64_t len, int64_t sample_rate, int64_t channels);
// The coefficient set for `sample_rate` and *band_count (10, 15, 25 or 31; any other count means
// 10, and the rates 11025 and 22050 have 10 bands only): *band_count gets the set's band count.
// `alt` picks the alternative centres of the 10-band sets at 44100 and 48000 Hz.
const maud_eq_coeffs *maud_eq_coeffs_select(int64_t *band_count, int64_t sample_rate, int64_t alt);
// Centre frequencies (Hz) of the set that maud_eq_coeffs_select gives for the same arguments.
const double *maud_eq_centres(int64_t *band_count, int64_t sample_rate, int64_t alt);

// Equaliser settings (process-wide). The band count takes effect at the next call, which selects
// its coefficients and starts from clear histories. Preamplification per channel (0 or 1) and gain
// per band (0..31) and channel; 0, or -1 for an index out of range.
int64_t maud_eq_set_bands(int64_t band_count);
int64_t maud_eq_set_preamp(int64_t channel, float value);
int64_t maud_eq_set_gain(int64_t band, int64_t channel, float value);
// Back to the state of a process that never ran the equaliser (no rate, band count, gains and
// preamplification 0); for tests.
void maud_eq__reset();
