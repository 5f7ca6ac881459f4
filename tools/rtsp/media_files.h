// media_files: the elementary-stream files the RTSP test programs read and write: H.264 Annex-B
// (access units with their time stamps) and AAC in ADTS frames.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace media_files {

// One access unit of an Annex-B file: its NAL units in the length-prefixed form (4-byte big-endian
// length before each unit).
struct access_unit {
    uint64_t ts_ms;
    bool key;
    std::vector<uint8_t> units;
};

// The NAL units of an Annex-B text (start codes of 3 or 4 bytes), in order.
std::vector<std::vector<uint8_t>> split_annexb(const std::vector<uint8_t> &data);
// Groups NAL units into access units: a slice whose first macroblock is 0, or an access unit
// delimiter, SPS, PPS or SEI after a slice, starts the next unit. Time stamps i * 1000 / fps.
std::vector<access_unit> read_annexb(const std::string &path, double fps);
// The first SPS and PPS of the units (empty when absent).
void first_parameter_sets(const std::vector<std::vector<uint8_t>> &nals, std::vector<uint8_t> *sps,
                          std::vector<uint8_t> *pps);

struct adts_frame {
    uint64_t ts_ms;
    std::vector<uint8_t> data;  // the whole frame, header included
};
struct adts_stream {
    std::vector<adts_frame> frames;
    uint32_t sample_rate = 0;
    uint32_t channels = 0;
    uint32_t object_type = 0;
    std::vector<uint8_t> config;  // AudioSpecificConfig
};
// Every frame of an ADTS file, time-stamped at 1024 samples each; false when unreadable.
bool read_adts(const std::string &path, adts_stream *out);

// Whether a session description has a video section (a line "m=video").
bool describes_video(const char *sdp, uint64_t len);

// Whole file; empty when unreadable.
std::vector<uint8_t> read_all(const std::string &path);

// Writes H.264 NAL units as Annex-B and AAC access units as ADTS frames.
class writer {
  public:
    ~writer();
    bool open(const std::string &path);
    bool is_open() const { return f_ != nullptr; }
    void annexb_unit(const uint8_t *nal, uint64_t len);
    // One access unit with an ADTS header made from the stream's configuration.
    void adts_frame(const uint8_t *au, uint64_t len, uint32_t object_type, uint32_t sample_rate,
                    uint32_t channels);
    void close();

  private:
    FILE *f_ = nullptr;
};

}  // namespace media_files
