#pragma once
// AAC Low Complexity decoder: raw data blocks (or ADTS / ADIF streams) to interleaved
// 16-bit PCM, 1024 samples per channel and block, integer arithmetic only.
#include <cstdint>

extern "C" {

typedef struct aacdec_frame_info {
    int32_t bit_rate;
    int32_t channels;
    int32_t core_sample_rate;
    int32_t out_sample_rate;
    int32_t bits_per_sample;
    int32_t output_samples;
    int32_t profile;
    int32_t tns_used;
    int32_t pns_used;
} aacdec_frame_info;

struct aacdec_handle;

enum {
    AACDEC_ERR_UNDERFLOW = -1,
    AACDEC_ERR_NULL = -2,
    AACDEC_ERR_ADTS_HEADER = -3,
    AACDEC_ERR_ADIF_HEADER = -4,
    AACDEC_ERR_SAMPLE_RATE = -5,
    AACDEC_ERR_NO_CHANNEL_MAP = -7,
    AACDEC_ERR_SYNTAX = -8,
    AACDEC_ERR_DEQUANT = -9,
    AACDEC_ERR_STEREO = -10,
    AACDEC_ERR_PNS = -11,
    AACDEC_ERR_DEINTERLEAVE = -12,
    AACDEC_ERR_TNS = -13,
    AACDEC_ERR_IMDCT = -14,
    AACDEC_ERR_CHANNELS = -15,
    AACDEC_ERR_PROFILE = -22,
};

enum { AACDEC_MAX_CHANNELS = 6, AACDEC_BLOCK_SAMPLES = 1024 };

// Builds the process-wide transform and window tables; idempotent.
int aacdec_tables_init(void);
void aacdec_tables_free(void);

aacdec_handle *aacdec_create(void);
void aacdec_destroy(aacdec_handle *h);
int aacdec_set_raw_params(aacdec_handle *h, int copy_last, const aacdec_frame_info *info);
// Decodes one raw data block; out must hold channels x 1024 samples.
int aacdec_decode(aacdec_handle *h, const uint8_t **buf, int32_t *bytes_left, int16_t *out);
void aacdec_get_frame_info(aacdec_handle *h, aacdec_frame_info *info);
// From now on each block gives its first channel alone, 1024 samples (output_samples 1024): the
// same samples as that channel of the interleaved output, the other channels read and taking their
// part in its joint stereo and noise but not filtered or transformed. Only before the first block
// decoded (else AACDEC_ERR_CHANNELS, the output unchanged); 0 or a negative code.
int aacdec_set_first_channel_only(aacdec_handle *h);
}
