// Helpers for the MP4 tests: boxes as byte strings, parsing a file into a handle, and real
// files made by ffmpeg as oracles. Only for tests.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "mcore/byte_order.h"
#include "mcore/test_support.h"
#include "mmp4/mp4_lib.h"

namespace mp4_test {

inline std::string be32(uint64_t v) {
    char b[4];
    be_put32(b, uint32_t(v));
    return std::string(b, 4);
}
inline std::string be16(uint64_t v) {
    char b[2];
    be_put16(b, uint16_t(v));
    return std::string(b, 2);
}
inline std::string be64(uint64_t v) {
    char b[8];
    be_put64(b, v);
    return std::string(b, 8);
}

// A box: 32-bit size, type, content.
inline std::string box(const std::string &type, const std::string &content = "") {
    return be32(8 + content.size()) + type + content;
}
// A full box: size, type, version and flags, payload.
inline std::string fbox(const std::string &type, const std::string &payload = "", uint32_t vf = 0) {
    return box(type, be32(vf) + payload);
}

// A trak with the given handler and stsd payload (entry count included) and extra stbl boxes.
inline std::string trak(const std::string &handler, const std::string &stsd_payload,
                        const std::string &stbl_extra = fbox("stco", be32(0))) {
    const std::string hdlr =
        fbox("hdlr", be32(0) + handler + std::string(12, '\0') + "x" + std::string(1, '\0'));
    const std::string stbl = box("stbl", fbox("stsd", stsd_payload) + stbl_extra);
    const std::string minf = box("minf", fbox(handler == "soun" ? "smhd" : "vmhd", std::string(8, '\0')) +
                                             box("dinf", fbox("dref", be32(0))) + stbl);
    return box("trak", fbox("tkhd", std::string(80, '\0')) +
                           box("mdia", fbox("mdhd", std::string(20, '\0')) + hdlr + minf));
}

// An mp4a entry whose esds has the given ES descriptor size and AudioSpecificConfig bytes.
inline std::string mp4a_entry(uint8_t es_size, uint8_t b0, uint8_t b1) {
    std::string e(78, '\0');
    e.replace(0, 4, be32(78));
    e.replace(4, 4, "mp4a");
    e.replace(36, 4, be32(42));
    e.replace(40, 4, "esds");
    const uint8_t d[] = {0x03, es_size, 0, 0, 0, 0x04, 20, 0x40, 0x15, 0, 0,  0,
                         0,    0,       0, 0, 0, 0,    0,  0,    0x05, 5, b0, b1};
    e.replace(48, sizeof d, std::string(reinterpret_cast<const char *>(d), sizeof d));
    return e;
}

// An avc1 entry with the given picture size, SPS and PPS lists.
inline std::string avc1_entry(uint16_t w, uint16_t h, const std::vector<std::string> &sps,
                              const std::vector<std::string> &pps) {
    std::string avcc = std::string{1,
                                   sps.empty() ? char(0x42) : sps[0][1],
                                   sps.empty() ? '\0' : sps[0][2],
                                   sps.empty() ? char(0x1E) : sps[0][3],
                                   char(0xFF),
                                   char(0xE0 | sps.size())};
    for (auto &s : sps) avcc += be16(s.size()) + s;
    avcc += char(pps.size());
    for (auto &p : pps) avcc += be16(p.size()) + p;
    std::string e(86, '\0');
    e.replace(4, 4, "avc1");
    e.replace(32, 2, be16(w));
    e.replace(34, 2, be16(h));
    e += box("avcC", avcc);
    e.replace(0, 4, be32(e.size()));
    return e;
}

inline std::string ftyp() {
    return box("ftyp", "isom" + be32(0) + "isom");
}

// A handle over a file parsed into its tree; releases everything it made.
struct parsed_file {
    mp4_file f{};
    long rc = -100;
    explicit parsed_file(const std::string &path) {
        f.fp = std::fopen(path.c_str(), "rb");
        if (!f.fp) return;
        if (new_box(&f.root, nullptr, "mp4 ", 0) != 0) return;
        rc = mp4_parse_file(&f);
    }
    ~parsed_file() {
        mp4_h264_conf_release(&f.h264);
        mp4_aac_conf_release(&f.aac);
        mp4_box_destroy(f.root);
        if (f.fp) std::fclose(f.fp);
    }
    parsed_file(const parsed_file &) = delete;
    parsed_file &operator=(const parsed_file &) = delete;
};

// Types of the children of a node, in ring order.
inline std::string kids(const mp4_box *b) {
    std::string s;
    const mp4_box *c = b ? b->child : nullptr;
    for (int64_t i = 0; c && i < b->count; ++i, c = c->next)
        s += (s.empty() ? "" : ",") + std::string(c->type, 4);
    return s;
}

inline mp4_box *at(mp4_box *b, std::initializer_list<const char *> types) {
    for (const char *t : types)
        if (!(b = mp4_box_find(b, t))) return nullptr;
    return b;
}

// Bytes mp4_box_write produces for a node.
inline std::string written(mp4_box *b, int full, long *rc = nullptr) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *m = open_memstream(&buf, &len);
    long r = mp4_box_write(m, b, full);
    std::fclose(m);
    if (rc) *rc = r;
    std::string s(buf, len);
    std::free(buf);
    return s;
}

}  // namespace mp4_test
