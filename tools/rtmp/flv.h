// flv: the few FLV file operations the RTMP test programs need: read every tag of a file,
// write a file tag by tag.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace flv {

enum : uint8_t { tag_audio = 8, tag_video = 9, tag_script = 18 };

struct tag {
    uint8_t type;
    uint32_t ts;  // milliseconds
    std::vector<uint8_t> body;
};

// Every tag of a file in order; false when the file cannot be read or is not FLV. A tag cut
// short at the end of the file is left out.
bool read_file(const std::string &path, std::vector<tag> *tags);

// Body kinds by their first bytes.
bool is_video_header(const uint8_t *body, uint64_t len);  // AVC decoder configuration
bool is_audio_header(const uint8_t *body, uint64_t len);  // AAC AudioSpecificConfig
bool is_key_frame(const uint8_t *body, uint64_t len);

class writer {
  public:
    writer() = default;
    ~writer() { close(); }
    writer(const writer &) = delete;
    writer &operator=(const writer &) = delete;
    // Creates the file with its header (audio and video announced); false on failure.
    bool open(const std::string &path);
    bool write(uint8_t type, uint32_t ts, const uint8_t *body, uint64_t len);
    void close();
    bool is_open() const { return f_ != nullptr; }
    uint64_t tags() const { return tags_; }

  private:
    FILE *f_ = nullptr;
    uint64_t tags_ = 0;
};

}  // namespace flv
