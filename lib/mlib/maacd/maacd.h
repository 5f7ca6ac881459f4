// The AAC-LC decoder behind a codec descriptor: ADTS frames or raw data blocks (described by an
// AudioSpecificConfig) to 16-bit PCM, native byte order, interleaved by channel, 1024 samples per
// channel and block.
//
// The stream parameters come once, from the description given at creation (the first ADTS frame,
// or the config). An ADTS input buffer holds one or more whole frames: each frame's header is read
// for its length, its raw-block count and its CRC words (read, not verified), and the blocks are
// decoded frame by frame within the frame's length.
//
// The process counts its live decoders: the first builds the decoder's shared tables, the last
// releases them (made and destroyed on any thread).
#pragma once
#include <cstdint>

#include "maacd/aacdec.h"
#include "maacd/maac_codec.h"

struct maacd_desc {
    int64_t adts;  // non-zero: data is an ADTS frame (and so is every input); zero: an AudioSpecificConfig
    uint64_t len;  // bytes of data, not 0
    const void *data;
};

struct maacd_info {
    uint64_t sample_bits;  // 16
    uint8_t channels;      // the channel configuration of the header or config
    uint64_t sample_rate;  // Hz
};

struct maacd_decoder {
    char tag[8];  // "aacd    " while alive, "AACD    " once destroyed
    int64_t adts;
    aacdec_frame_info params;  // the raw-block parameters handed to the decoder
    aacdec_handle *decoder;    // owned
    int64_t first_channel;     // non-zero: each block gives its first channel alone
};

// Fills / clears a descriptor. 0, or -1 for null.
int64_t maacd_init(maac_codec *codec);
int64_t maacd_uninit(maac_codec *codec);

// A decoder of the described stream (its parameters in `info`), or null.
maacd_decoder *maacd_create(const maacd_desc *desc, maacd_info *info);
// 0, or -1 for null or a record that is not a live decoder.
int64_t maacd_destroy(maacd_decoder *decoder);
// Decodes the input into the output. 0 (out->len = PCM bytes), -1 (invalid arguments, or an ADTS
// input shorter than its header), -3 (a block or frame header failed: nothing of this call is
// kept), -4 (the output cannot take the next block: out->len unchanged).
int64_t maacd_decode(maacd_decoder *decoder, maac_buf *in, maac_buf *out);
// From now on each block decodes to its first channel alone, 1024 samples (2048 bytes): exactly the
// samples of that channel in the interleaved output, with less work (the other channels are read
// and take their part in its joint stereo and noise, but are not transformed). Only before the
// first block is decoded. 0, or -1 (null, not a live decoder, or blocks already decoded: the output
// stays interleaved).
int64_t maacd_first_channel_only(maacd_decoder *decoder);
// Sets the stream parameters from an ADTS header (adts non-zero) or an AudioSpecificConfig. 0 or -1.
int64_t maacd__set_param(maacd_decoder *decoder, int64_t adts, uint64_t len, const void *data,
                         maacd_info *info);

// For tests: live decoders of the process, and how often the shared tables were built and freed.
uint64_t maacd__instances();
uint64_t maacd__table_builds();
uint64_t maacd__table_frees();
