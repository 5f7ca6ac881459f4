// MPEG-4 audio in LATM (the "MP4A-LATM" RTP payload of RFC 3016 and RFC 6416) with the stream's
// configuration out of band (cpresent=0): the StreamMuxConfig of the SDP's "config" parameter, and
// the AudioMuxElements that the packets carry. Pure functions over the caller's memory.
//
// What is taken is what one AAC stream needs: audioMuxVersion 0 (or 1 with audioMuxVersionA 0),
// every stream on one time frame, one program of one layer whose frame lengths are given in the
// payloads (frameLengthType 0), and an AudioSpecificConfig of the general audio kind (object types
// 1 to 4, 6, 7, 17 and 19 to 23, alone or behind the SBR or PS signalling of object types 5 and
// 29) with a channel configuration other than 0.
#pragma once
#include <cstdint>

#include "mmedia_format/audio_aac.h"

inline constexpr uint64_t MFMT_LATM_ASC_MAX = 16;

struct aac_latm_config {
    uint8_t asc[MFMT_LATM_ASC_MAX];  // the AudioSpecificConfig, its bits from the StreamMuxConfig
    uint64_t asc_len;                // in bytes (the last one padded with zero bits)
    aac_config_info info;            // what the AudioSpecificConfig says (object type 5 or 29 kept)
    uint32_t core_object_type;       // the object type behind SBR or PS signalling, else the same
    uint32_t sub_frames;             // payloads in one AudioMuxElement
    uint64_t other_data_bits;        // bits of other data behind the payloads of an element
};

// Reads a StreamMuxConfig. 0; -1 for a missing argument or a configuration cut short; -2 for a
// layout or an audio kind that is not taken (see above).
int64_t mfmt_audio_latm_config_decode(const void *data, uint64_t len, aac_latm_config *cfg);

// Hands each payload (one raw AAC access unit) of the AudioMuxElements in `data` to `fn` in order:
// one or more elements back to back, each its payloads, each behind its length (bytes of 255 and
// a last one below 255, summed). Result: the payloads handed out; -1 for a missing argument, an
// element cut short or a length running past the end (the payloads before it were handed out); a
// non-zero result of `fn` stops the walk and is returned.
typedef int (*mfmt_latm_payload_fn)(void *ctx, const uint8_t *payload, uint64_t len);
int64_t mfmt_audio_latm_payloads(const aac_latm_config *cfg, const void *data, uint64_t len,
                                 mfmt_latm_payload_fn fn, void *ctx);
