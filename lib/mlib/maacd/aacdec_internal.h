#pragma once
// Decoder working state shared by the bitstream syntax and the signal-processing stages.
#include <cstdint>

#include "maacd/aacdec.h"

namespace maacd {

enum { ONLY_LONG = 0, LONG_START = 1, EIGHT_SHORT = 2, LONG_STOP = 3 };
enum { ZERO_HCB = 0, ESC_HCB = 11, NOISE_HCB = 13, INTENSITY_HCB2 = 14, INTENSITY_HCB = 15 };
enum { MAX_SFB_SLOTS = 120, MAX_TNS_FILT = 3, MAX_TNS_COEF = 32 };

struct IcsInfo {
    int window_sequence;
    int window_shape;
    int max_sfb;
    int sf_grouping;
    int num_window_groups;
    int window_group_len[8];
    int pred_present;
};

struct PulseInfo {
    int present;
    int count;
    int start_sfb;
    int offset[4];
    int amp[4];
};

struct TnsFilter {
    int length;
    int order;
    int direction;
    int compress;
    int8_t coef[MAX_TNS_COEF];
};

struct TnsInfo {
    int present;
    int n_filt[8];
    int coef_res[8];
    TnsFilter filt[8][MAX_TNS_FILT];
};

struct Channel {
    uint8_t sfb_cb[MAX_SFB_SLOTS];
    int16_t scale_factor[MAX_SFB_SLOTS];
    PulseInfo pulse;
    TnsInfo tns;
    int gain_control_present;
    int guard_bits;
    int pns_used;
    int intensity_used;
    int deinterleave_required;
    int32_t coef[1024];
};

struct WorkState {
    IcsInfo ics[2];
    int common_window;
    int ms_mask_present;
    uint8_t ms_used[MAX_SFB_SLOTS];
    Channel ch[2];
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
extern const int kSampleRates[12];
extern const int kNumSwbLong[12];
extern const int kNumSwbShort[12];
extern const uint16_t *const kSwbOffsetLong[12];
extern const uint16_t *const kSwbOffsetShort[12];

// Stages (0, or a negative value without a working state).
int stage_dequantize(WorkState *ws, int ch);
int stage_stereo(WorkState *ws);
int stage_pns(WorkState *ws, int ch);
int stage_tns(WorkState *ws, int ch);
int stage_imdct(WorkState *ws, int ch, int out_ch, int16_t *out, int channels);

// Leading sign bits of the largest coefficient (31 for an all-zero spectrum).
int guard_bits_of(const int32_t *v, int n);

// Table access for tests.
const int32_t *table_sine_long();
const int32_t *table_sine_short();
const int32_t *table_kbd_long();
const int32_t *table_kbd_short();
const int32_t *table_pretwiddle(int n);
const int32_t *table_posttwiddle();
// Direct DCT-IV of n = 128 or 1024 values in place, output = true DCT-IV / (n / 2).
void dct4(int32_t *v, int n);

}  // namespace maacd
