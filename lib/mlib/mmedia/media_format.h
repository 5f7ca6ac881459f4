// Format records of the stream types that the channel families exchange, carried in the format
// record of a stream's `media_type`. The producer fills one when it creates its output stream
// (or gives a new one with media_ostream_set_format); readers take it from the type of the
// sample they receive.
#pragma once
#include <cstddef>
#include <cstdint>

// "video" "h264/nal".
struct video_h264_fmt {
    uint64_t fps;
    uint64_t bitrate;  // bit/s
    uint64_t width;
    uint64_t height;
    uint64_t sps_len;
    uint8_t sps[128];
    uint64_t pps_len;
    uint8_t pps[128];
};

// "video" "yuv/420p".
struct video_yuv_fmt {
    uint64_t reserved;  // 0
    uint64_t width;
    uint64_t height;
};

// "audio" "pcm".
struct audio_pcm_fmt {
    uint64_t sample_rate;  // Hz
};

// "audio" "aac/adts" and "audio" "aac/raw".
struct audio_aac_fmt {
    uint64_t sample_rate;  // Hz
    uint64_t sample_bits;  // 16
    uint64_t config_len;
    uint8_t config[16];  // AudioSpecificConfig
};

static_assert(sizeof(video_h264_fmt) == 304);
static_assert(offsetof(video_h264_fmt, sps_len) == 32 && offsetof(video_h264_fmt, sps) == 40);
static_assert(offsetof(video_h264_fmt, pps_len) == 168 && offsetof(video_h264_fmt, pps) == 176);
static_assert(sizeof(video_yuv_fmt) == 24 && offsetof(video_yuv_fmt, width) == 8);
static_assert(sizeof(audio_pcm_fmt) == 8);
static_assert(sizeof(audio_aac_fmt) == 40 && offsetof(audio_aac_fmt, config) == 24);
