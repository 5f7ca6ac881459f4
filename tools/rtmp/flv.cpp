/*
 * Converts between FLV files and tags in memory. Reading loads the whole file and then walks it by
 * offset; writing emits the header once in open, then one complete tag per write call. Both sides
 * share the same layout: an 11-byte tag header, the body, and a 4-byte size.
 */
#include "tools/rtmp/flv.h"

#include "mcore/byte_order.h"

namespace flv {

bool read_file(const std::string &path, std::vector<tag> *tags) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    std::fclose(f);
    if (data.size() < 13 || data[0] != 'F' || data[1] != 'L' || data[2] != 'V') return false;
    // A header size of 9 puts the first tag at offset 13.
    uint64_t off = be_get32(&data[5]) + 4;  // header, then the first previous-tag-size
    tags->clear();
    while (off + 11 <= data.size()) {
        const uint8_t *h = &data[off];
        const uint32_t size = be_get24(h + 1);
        // A cut-off tag ends the walk, yet the tags before it still count as success.
        if (off + 11 + size > data.size()) break;
        tag t;
        t.type = h[0] & 0x1F;
        // The top byte is stored last: 0x01000002 is laid out as 00 00 02 01.
        t.ts = be_get24(h + 4) | (static_cast<uint32_t>(h[7]) << 24);
        t.body.assign(h + 11, h + 11 + size);
        tags->push_back(std::move(t));
        off += 11 + size + 4;
    }
    return true;
}

bool is_video_header(const uint8_t *body, uint64_t len) {
    return len >= 2 && (body[0] & 0x0F) == 7 && body[1] == 0;
}
bool is_audio_header(const uint8_t *body, uint64_t len) {
    return len >= 2 && (body[0] >> 4) == 10 && body[1] == 0;
}
bool is_key_frame(const uint8_t *body, uint64_t len) {
    return len >= 1 && (body[0] >> 4) == 1;
}

bool writer::open(const std::string &path) {
    close();
    f_ = std::fopen(path.c_str(), "wb");
    if (!f_) return false;
    static const uint8_t header[13] = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
    tags_ = 0;
    return std::fwrite(header, 1, sizeof header, f_) == sizeof header;
}

bool writer::write(uint8_t type, uint32_t ts, const uint8_t *body, uint64_t len) {
    // The tag's length field has only 24 bits.
    if (!f_ || len > 0xFFFFFF) return false;
    uint8_t h[11] = {type};
    be_put24(h + 1, static_cast<uint32_t>(len));
    be_put24(h + 4, ts & 0xFFFFFF);
    h[7] = static_cast<uint8_t>(ts >> 24);
    uint8_t prev[4];
    // Excludes these four bytes themselves: a 5-byte body gives 16.
    be_put32(prev, static_cast<uint32_t>(11 + len));
    ++tags_;
    return std::fwrite(h, 1, 11, f_) == 11 && std::fwrite(body, 1, len, f_) == len &&
           std::fwrite(prev, 1, 4, f_) == 4;
}

void writer::close() {
    if (f_) std::fclose(f_);
    // Makes a repeated close harmless, as open and the destructor both call it.
    f_ = nullptr;
}

}  // namespace flv
