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
    for (int64_t i = 0; c && i < b->count; ++i, c = c->next) {
        if (!s.empty()) s += ',';
        s.append(c->type, 4);
    }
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

// An H.264 configuration held in std::strings, in the ring layout of the library.
struct h264_conf {
    mp4_h264_conf c{};
    std::vector<std::vector<uint8_t>> mem;
    std::vector<mp4_h264_data> recs;
    h264_conf(const std::vector<std::string> &sps, const std::vector<std::string> &pps, uint64_t w,
              uint64_t h) {
        recs.resize(sps.size() + pps.size());
        size_t i = 0;
        for (int ring = 0; ring < 2; ++ring)
            for (const auto &s : ring == 0 ? sps : pps) {
                mem.emplace_back(s.begin(), s.end());
                mp4_h264_data &d = recs[i++];
                d.len = s.size();
                d.data = mem.back().data();
                d.width = ring == 0 ? w : 0;
                d.height = ring == 0 ? h : 0;
                mp4_h264_ring &r = ring == 0 ? c.sps : c.pps;
                if (!r.list) {
                    d.prev = d.next = &d;
                    r.list = &d;
                } else {
                    d.prev = r.list->prev;
                    d.next = r.list;
                    r.list->prev->next = &d;
                    r.list->prev = &d;
                }
                ++r.count;
            }
    }
};

// AAC configurations (AudioSpecificConfig bytes) in the ring layout of the library.
struct aac_conf {
    mp4_aac_conf c{};
    std::vector<std::string> mem;
    std::vector<mp4_aac_data> recs;
    explicit aac_conf(const std::vector<std::string> &configs) : mem(configs), recs(configs.size()) {
        for (size_t i = 0; i < recs.size(); ++i) {
            mp4_aac_data &d = recs[i];
            d.data = reinterpret_cast<uint8_t *>(mem[i].data());
            d.len = mem[i].size();
            if (!c.adts.list) {
                d.prev = d.next = &d;
                c.adts.list = &d;
            } else {
                d.prev = c.adts.list->prev;
                d.next = c.adts.list;
                c.adts.list->prev->next = &d;
                c.adts.list->prev = &d;
            }
            ++c.adts.count;
        }
    }
};

// A real SPS and PPS (constrained baseline, 128x96) as an encoder wrote them.
inline const std::string k_sps = test_support::from_hex("6742c00ad9020db011000003000100000300320f122648");
inline const std::string k_pps = test_support::from_hex("68cb83cb20");
// AAC-LC 16000 Hz mono.
inline const std::string k_asc_16k_mono = test_support::from_hex("1408");

// One NAL unit with its 4-byte length: header byte (type, nal_ref_idc 3) and payload.
inline std::string nal(unsigned type, const std::string &payload) {
    return be32(1 + payload.size()) + char(0x60 | type) + payload;
}

// Clock of the creation times in tests: 2026-01-01 00:00:00 UTC.
inline void fixed_clock(int64_t *sec, int64_t *usec) {
    *sec = 1767225600;
    *usec = 0;
}

// Writes a sample; the result of mp4_file_write_sample.
inline long put_sample(mp4_track *t, const std::string &bytes, uint64_t tick, bool key = false) {
    mp4_sample s{bytes.size(), reinterpret_cast<const uint8_t *>(bytes.data()), key ? 1u : 0u, tick};
    return mp4_file_write_sample(t, &s);
}

// A sample as the reader gives it back.
struct read_sample {
    mp4_sample_info info;
    std::string bytes;
};

// Every sample of the file's first track of the media type, through the sample reader; empty
// when the file or the track does not open.
inline std::vector<read_sample> read_track(const std::string &path, const char *media) {
    std::vector<read_sample> out;
    mp4_file *f = mp4_file_create(path.c_str(), "rb", 2);
    if (!f) return out;
    mp4_track *t = mp4_file_open_track(f, media, std::strlen(media));
    std::vector<char> buf(1 << 20);
    for (uint64_t n = 1; t; ++n) {
        mp4_sample_info info{};
        if (mp4_track_sample_query(t, MP4_SEEK_SAMPLE, n, &info) != 0) break;
        if (info.size > buf.size()) buf.resize(info.size);
        if (mp4_track_sample_read(t, n, buf.size(), buf.data(), &info) != 0) break;
        out.push_back({info, std::string(buf.data(), info.size)});
        if (info.is_last) break;
    }
    mp4_file_destroy(f);
    return out;
}

// One line of ffprobe's packet list.
struct probe_packet {
    int stream = -1;
    int64_t pts = 0, dts = 0;
    uint64_t size = 0, pos = 0;
    bool key = false;
};

// ffprobe's packets of a file (time stamps in the stream's time base), edit lists ignored so
// that the time stamps are those of the tables.
inline std::vector<probe_packet> probe_packets(const std::string &path) {
    std::vector<probe_packet> out;
    const std::string csv = test_support::run(
        "ffprobe -v error -ignore_editlist 1 -show_entries packet=stream_index,pts,dts,size,pos,flags -of "
        "csv=p=0 '" +
        path + "' 2>/dev/null");
    for (const std::string &line : test_support::lines_of(csv)) {
        const auto f = test_support::split(line, ',');
        if (f.size() < 6) continue;
        probe_packet p;
        p.stream = std::stoi(f[0]);
        p.pts = f[1] == "N/A" ? INT64_MIN : std::stoll(f[1]);
        p.dts = f[2] == "N/A" ? INT64_MIN : std::stoll(f[2]);
        p.size = std::stoull(f[3]);
        p.pos = std::stoull(f[4]);
        p.key = f[5].find('K') != std::string::npos;
        out.push_back(p);
    }
    return out;
}

}  // namespace mp4_test
