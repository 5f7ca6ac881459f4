// What the stand-in camera streams: samples read from an Annex-B H.264 file (one access unit per
// sample, its NAL units each behind a 4-byte big-endian length, as the "h264/nal" type carries
// them) and from an ADTS file (one frame per sample), or numbered synthetic samples.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace rtdp_cam {

struct media_sample_rec {
    std::string payload;
    bool key = false;
    uint32_t time_stamp = 0;  // ms
};

struct media_track {
    std::string major, sub;
    std::string format;  // the type's whole format record
    std::vector<media_sample_rec> samples;
    double interval_ms = 40;
};

// false when the file cannot be read or holds no access unit / frame.
bool read_h264_annexb(const std::string &path, double fps, media_track *out);
bool read_adts(const std::string &path, media_track *out);
// `count` numbered samples: video with an IDR unit every 50 samples (the first one included),
// audio of a few bytes each. With `kbps` the video has that rate: each group of 50 samples carries
// kbps x 125 x 50 / fps bytes, an eighth of them in its IDR unit, as an encoder spends them; the
// units are filled with bytes that follow from the sample's number.
media_track synthetic_video(uint64_t count, double fps, uint64_t kbps = 0);
media_track synthetic_audio(uint64_t count);
// Where a live stream of a camera that plays its media in a loop since the epoch starts at the
// calendar time `wall_ms`: the video at the key frame at or before that point of the loop (its
// first sample when none is), the audio at the time of that key frame. Two plays a few seconds
// apart so start at different moments, as with a camera that runs on its own.
struct live_start {
    size_t video = 0, audio = 0;
};
live_start live_start_at(const media_track &video, const media_track &audio, uint64_t wall_ms);
// The format record of the synthetic audio: AAC-LC, 44.1 kHz, two channels, 16-bit.
std::string aac_format();

}  // namespace rtdp_cam
