// The writer over random sample streams: tracks made in any order, samples of any bytes, flags
// and ticks (also going backwards), a lowered large-file threshold; then the finaliser. A file
// that finalised must read back through the sample reader with exactly the samples the writer
// took (the bytes it kept of each: the parameter sets in front of a picture go), in order, with
// time stamps that never go back.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mcore/byte_order.h"
#include "mcore/fuzz_support.h"
#include "mmp4/mp4_lib.h"

namespace {

// A scratch folder for the whole run, in memory where the machine has one.
struct scratch {
    std::string dir;
    scratch() {
        std::string t =
            (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/mp4_write_fuzz_XXXXXX");
        if (mkdtemp(t.data())) dir = t;
    }
    ~scratch() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

const uint8_t k_sps[] = {0x67, 0x42, 0xc0, 0x0a, 0xd9, 0x02, 0x0d, 0xb0, 0x11, 0x00, 0x00, 0x03,
                         0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x32, 0x0f, 0x12, 0x26, 0x48};
const uint8_t k_pps[] = {0x68, 0xcb, 0x83, 0xcb, 0x20};

struct reader {
    const uint8_t *p;
    size_t left;
    uint64_t get(int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) {
            v = (v << 8) | (left ? *p : 0);
            if (left) ++p, --left;
        }
        return v;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    static scratch s;
    if (s.dir.empty() || size < 2) return 0;
    reader in{data, size};
    const uint64_t head = in.get(1);
    mp4_file_large_threshold_set(head & 1 ? 64 + in.get(2) : 0);
    const std::string path = s.dir + "/w.mp4";
    mp4_file *f = mp4_file_create(path.c_str(), "wb+", 3);
    if (!f) return 0;

    mp4_h264_data sps{}, pps{};
    sps.prev = sps.next = &sps;
    pps.prev = pps.next = &pps;
    sps.data = const_cast<uint8_t *>(k_sps);
    sps.len = sizeof k_sps;
    pps.data = const_cast<uint8_t *>(k_pps);
    pps.len = sizeof k_pps;
    mp4_h264_conf h264{{1, &sps}, {1, &pps}};
    uint8_t asc[2] = {0x14, 0x08};
    if (head & 2) asc[0] = 0x0A, asc[1] = 0x10;  // another rate and channel layout
    mp4_aac_data aac_rec{};
    aac_rec.prev = aac_rec.next = &aac_rec;
    aac_rec.data = asc;
    aac_rec.len = 2;
    mp4_aac_conf aac{{1, &aac_rec}};

    mp4_track *tracks[2] = {nullptr, nullptr};
    std::vector<std::string> kept[2];
    uint64_t tick = 0;
    while (in.left > 0) {
        const uint64_t op = in.get(1);
        const int k = op & 1;  // 0 video, 1 audio
        if (!tracks[k]) {
            tracks[k] = k ? mp4_file_create_track(f, nullptr, &aac, "aac", 3)
                          : mp4_file_create_track(f, &h264, nullptr, "h264", 4);
            if (!tracks[k]) break;
        }
        const uint64_t len = in.get(2) % 3000;
        const int64_t step = int64_t(in.get(1)) - 16;  // ticks may go back a little
        tick = step < 0 && uint64_t(-step) > tick ? (op & 2 ? uint64_t(step) : 0) : tick + uint64_t(step);
        std::string bytes;
        // The sample: NAL units of the input's types and sizes, or the input's bytes as they are.
        while (bytes.size() < len && in.left) {
            if (op & 4) {
                bytes.push_back(char(in.get(1)));
                continue;
            }
            const uint64_t n = 1 + in.get(1) % 64, type = in.get(1) % 32;
            char hdr[4];
            be_put32(hdr, uint32_t(n));
            bytes += std::string(hdr, 4) + char(0x60 | type) + std::string(n - 1, char(type));
        }
        const uint64_t before = f->data_len;
        mp4_sample sample{bytes.size(), reinterpret_cast<const uint8_t *>(bytes.data()), op & 8, tick};
        const long rc = mp4_file_write_sample(tracks[k], &sample);
        const uint64_t added = f->data_len - before;
        if (rc != 0 && added) __builtin_trap();
        if (added) {
            if (added > bytes.size()) __builtin_trap();
            kept[k].push_back(bytes.substr(bytes.size() - added));
        }
    }
    const long rc = mp4_file_destroy(f);
    mp4_file_large_threshold_set(0);
    if (rc != 0) {
        if (!kept[0].empty() || !kept[1].empty())
            __builtin_trap();  // samples were taken: the file must finish
        return 0;
    }
    mp4_file *r = mp4_file_create(path.c_str(), "rb", 2);
    if (!r) __builtin_trap();
    std::vector<uint8_t> buf(1 << 16);
    for (int k = 0; k < 2; ++k) {
        mp4_track *t = mp4_file_open_track(r, k ? "aac" : "h264", k ? 3 : 4);
        if (!t != kept[k].empty()) __builtin_trap();
        uint64_t last_dts = 0;
        for (size_t i = 0; t && i < kept[k].size(); ++i) {
            mp4_sample_info info{};
            if (mp4_track_sample_read(t, i + 1, buf.size(), buf.data(), &info) != 0) __builtin_trap();
            if (info.size != kept[k][i].size() || std::memcmp(buf.data(), kept[k][i].data(), info.size) != 0)
                __builtin_trap();
            if (info.dts < last_dts || info.is_last != (i + 1 == kept[k].size())) __builtin_trap();
            last_dts = info.dts;
        }
    }
    mp4_file_destroy(r);
    return 0;
}
