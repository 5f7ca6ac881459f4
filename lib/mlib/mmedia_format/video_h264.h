// H.264 bit-level helpers: the sequence parameter set and the splitting of data into NAL units,
// at Annex-B start codes or by 4-byte big-endian length prefixes. Pure functions over the
// caller's memory.
#pragma once
#include <cstdint>

struct h264_sps_info {
    int64_t width;       // pixels, after cropping
    int64_t height;      // pixels, after cropping
    int64_t frame_time;  // microseconds per frame from the VUI timing, 0 without timing
    int64_t max_num_ref_frames;
    // Pictures that may come before one they are presented after: from the VUI's bitstream
    // restriction, 0 for the baseline profile, -1 when the unit does not say.
    int64_t max_num_reorder_frames;
};

// Reads an SPS NAL unit (starting with its header byte; emulation-prevention bytes are removed
// while reading). 0, or -1 when the unit is not an SPS, a value is out of range, a code word is
// too long, the unit ends inside a field or the picture size is not positive.
int64_t mfmt_video_h264_decode_sps(const void *data, uint64_t len, h264_sps_info *info);

// One entry of a NAL list.
struct h264_nal {
    uint64_t len;
    const uint8_t *data;       // first byte after the start code or length prefix
    uint64_t emulation_count;  // 00 00 03 sequences inside the unit (0 for length-prefixed lists)
};

// Finds the first unit of Annex-B data (at least 3 bytes). Result: its first byte, or null for
// bad arguments. `nal_len` gets its length, or -1 when it runs to the end of the data; data
// without any start code is one unit from its first byte. `emulation_count` (optional) gets the
// count of 00 00 03 sequences inside the unit.
const uint8_t *mfmt_video_h264_get_nal(const void *data, uint64_t len, int64_t *nal_len,
                                       int64_t *emulation_count);

// The units of Annex-B data (separated by 00 00 01 or 00 00 00 01), empty units skipped.
// Result: a new list of `*count` entries (free with mfmt_video_h264_nal_list_destroy), or null.
h264_nal *mfmt_video_h264_nal_list_create(const void *data, uint64_t len, uint64_t *count);

// The units of data made of 4-byte big-endian length prefixes each followed by its unit (more
// than 3 bytes). A prefix claiming more bytes than remain ends the list (logged); empty units are
// skipped. Result: a new list of `*count` entries, or null.
h264_nal *mfmt_video_h264_nal_list_create2(const void *data, uint64_t len, uint64_t *count);

// Frees a list (null is fine). Result 0.
int64_t mfmt_video_h264_nal_list_destroy(h264_nal *list);
