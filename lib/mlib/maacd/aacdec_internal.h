#pragma once
// Decoder working state shared by the bitstream syntax and the signal-processing stages.
#include <cstdint>

#include "maacd/aacdec.h"

enum { AACDEC_ONLY_LONG = 0, AACDEC_LONG_START = 1, AACDEC_EIGHT_SHORT = 2, AACDEC_LONG_STOP = 3 };
enum {
    AACDEC_ZERO_HCB = 0,
    AACDEC_ESC_HCB = 11,
    AACDEC_NOISE_HCB = 13,
    AACDEC_INTENSITY_HCB2 = 14,
    AACDEC_INTENSITY_HCB = 15
};
enum { AACDEC_MAX_SFB_SLOTS = 120, AACDEC_MAX_TNS_FILT = 3, AACDEC_MAX_TNS_COEF = 32 };

struct aacdec_ics_info {
    int window_sequence;
    int window_shape;
    int max_sfb;
    int sf_grouping;
    int num_window_groups;
    int window_group_len[8];
    int pred_present;
};

struct aacdec_pulse_info {
    int present;
    int count;
    int start_sfb;
    int offset[4];
    int amp[4];
};

struct aacdec_tns_filter {
    int length;
    int order;
    int direction;
    int compress;
    int8_t coef[AACDEC_MAX_TNS_COEF];
};

struct aacdec_tns_info {
    int present;
    int n_filt[8];
    int coef_res[8];
    aacdec_tns_filter filt[8][AACDEC_MAX_TNS_FILT];
};

struct aacdec_channel {
    uint8_t sfb_cb[AACDEC_MAX_SFB_SLOTS];
    int16_t scale_factor[AACDEC_MAX_SFB_SLOTS];
    aacdec_pulse_info pulse;
    aacdec_tns_info tns;
    int gain_control_present;
    int guard_bits;
    int pns_used;
    int intensity_used;
    int deinterleave_required;
    int dequantized;  // the spectral reader already applied the inverse quantisation
    int32_t coef[1024];
};

struct aacdec_work_state {
    aacdec_ics_info ics[2];
    int common_window;
    int ms_mask_present;
    uint8_t ms_used[AACDEC_MAX_SFB_SLOTS];
    aacdec_channel ch[2];
    uint32_t pns_seed;
    // Generator state at the start of each noise band of the left channel, by window and band,
    // so that the right channel of an M/S band can repeat the same noise.
    uint32_t pns_band_seed[8][64];
    uint8_t dse_bytes[510];
    int dse_len;
    uint8_t fill_bytes[269];
    int pce_count;
    int sf_index;
    int implicit_map;
    int implicit_channels;
    int last_adts_channels;
    int32_t overlap[AACDEC_MAX_CHANNELS][1024];
    int prev_window_shape[AACDEC_MAX_CHANNELS];
};

// Tables of the syntax, indexed by sampling-frequency index.
extern const int aacdec__sample_rates[12];
extern const int aacdec__num_swb_long[12];
extern const int aacdec__num_swb_short[12];
extern const uint16_t *const aacdec__swb_offset_long[12];
extern const uint16_t *const aacdec__swb_offset_short[12];

// Stages (0, or a negative value without a working state).
int aacdec__dequantize(aacdec_work_state *ws, int ch);
int aacdec__stereo(aacdec_work_state *ws);
int aacdec__pns(aacdec_work_state *ws, int ch);
int aacdec__tns(aacdec_work_state *ws, int ch);
int aacdec__imdct(aacdec_work_state *ws, int ch, int out_ch, int16_t *out, int channels);

// Inverse quantisation: the value of magnitude a (0 .. 8191) in a band of scale factor sf, and
// the values of magnitudes 0 .. 16 at once (a shared row for sf 0 .. 255, else filled into
// scratch, which holds AACDEC_DEQUANT_ROW values).
enum { AACDEC_DEQUANT_ROW = 17 };
int32_t aacdec__dequant_value(int a, int sf);
const int32_t *aacdec__dequant_row(int sf, int32_t *scratch);

// Leading sign bits of the largest coefficient (31 for an all-zero spectrum).
int aacdec__guard_bits(const int32_t *v, int n);

// Table access for tests.
const int32_t *aacdec__table_sine_long();
const int32_t *aacdec__table_sine_short();
const int32_t *aacdec__table_kbd_long();
const int32_t *aacdec__table_kbd_short();
const int32_t *aacdec__table_pretwiddle(int n);
const int32_t *aacdec__table_posttwiddle();
// Test hook: switches the processor-specific paths (AVX2 transform) off or back on, to check the
// portable code on the same machine; both give the same samples. The result is the previous
// setting; the paths are only used when the processor has them.
bool aacdec__accel_set(bool on);

// Direct DCT-IV of n = 128 or 1024 values in place, output = true DCT-IV / (n / 2).
void aacdec__dct4(int32_t *v, int n);
