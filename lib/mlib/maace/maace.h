// The AAC-LC encoder behind a codec descriptor ("maace"), on vo-aacenc: 16-bit interleaved PCM
// to AAC-LC frames of 1024 samples per channel, each with a 7-byte ADTS header when asked, and
// the AudioSpecificConfig that describes them. The library allocates through a memory operator of
// the instance's own.
//
// One maace_encode call hands its input to the library and takes one frame out. Less than a frame
// stays in the library for the next call. Input beyond the frame (what completes the PCM kept so
// far) is refused whole, before the library sees it: a caller hands over one frame at a time.
#pragma once
#include <vo-aacenc/voAAC.h>
#include <vo-aacenc/voMem.h>

#include <cstdint>

#include "maacd/maac_codec.h"

struct maace_desc {
    uint64_t kbps;           // bit rate in kbit/s, not 0
    uint64_t channels;       // not 0
    uint64_t sample_rate;    // Hz, not 0
    uint64_t frame_samples;  // samples per channel and frame, not 0 (1024)
    uint64_t adts;           // non-zero: every frame starts with an ADTS header
};

struct maace_info {
    uint64_t config_len;    // 2, or 5 for a rate outside the standard's table
    const uint8_t *config;  // the AudioSpecificConfig inside the encoder, valid until it is destroyed
};

struct maace_encoder {
    char tag[8];  // "aace    " while alive, "AACE    " once destroyed
    VO_AUDIO_CODECAPI api;
    VO_HANDLE handle;  // owned
    VO_MEM_OPERATOR mem;
    VO_CODEC_INIT_USERDATA user;  // memflag 0 (user memory operator), memData = &mem
    AACENC_PARAM params;
    maace_desc desc;
    uint64_t config_len;
    uint8_t config[32];
    uint64_t held;  // bytes of PCM the library keeps towards the next frame
};

// Fills / clears a descriptor. 0, or -1 for null.
int64_t maace_init(maac_codec *codec);
int64_t maace_uninit(maac_codec *codec);

// An encoder for the description (its AudioSpecificConfig in `info`), or null.
maace_encoder *maace_create(const maace_desc *desc, maace_info *info);
// 0, or -1 for null or a record that is not a live encoder.
int64_t maace_destroy(maace_encoder *encoder);
// The memory operator the library allocates with: a null record answers 0x80000004; a failed
// allocation leaves the record's buffer null and still answers 0.
VO_U32 VO_API maace__mem_alloc(VO_S32 id, VO_MEM_INFO *info);
VO_U32 VO_API maace__mem_free(VO_S32 id, VO_PTR buffer);
VO_U32 VO_API maace__mem_set(VO_S32 id, VO_PTR buffer, VO_U8 value, VO_U32 size);
VO_U32 VO_API maace__mem_copy(VO_S32 id, VO_PTR dst, VO_PTR src, VO_U32 size);
VO_U32 VO_API maace__mem_check(VO_S32 id, VO_PTR buffer, VO_U32 size);
VO_S32 VO_API maace__mem_compare(VO_S32 id, VO_PTR a, VO_PTR b, VO_U32 size);
VO_U32 VO_API maace__mem_move(VO_S32 id, VO_PTR dst, VO_PTR src, VO_U32 size);

// Encodes one frame: 0 (out->len = the frame's bytes), -1 (invalid arguments, or input beyond the
// frame: nothing taken), -2 (no frame: less than one frame of PCM so far, kept; or the library
// failed).
int64_t maace_encode(maace_encoder *encoder, maac_buf *in, maac_buf *out);
