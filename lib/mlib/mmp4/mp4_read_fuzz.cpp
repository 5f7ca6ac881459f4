// The sample reader over files from outside: either the input is a whole file (first byte odd),
// or it gives the payloads of one track's tables (time-to-sample, chunk map, sizes, chunk
// offsets, sync samples, media header), which are put into an otherwise well-formed file, so
// that the fuzzer spends its time on hostile tables. The rest of the input drives queries and
// reads; whatever they return, a sample read must lie inside the file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mcore/byte_order.h"
#include "mcore/fuzz_support.h"
#include "mmp4/mp4_lib.h"

namespace {

std::string be32s(uint32_t v) {
    char b[4];
    be_put32(b, v);
    return std::string(b, 4);
}

std::string box(const char *type, const std::string &content) {
    return be32s(uint32_t(8 + content.size())) + type + content;
}

std::string fbox(const char *type, const std::string &payload, uint32_t vf = 0) {
    return box(type, be32s(vf) + payload);
}

// Takes a record of a 16-bit length and its bytes from the front of the input.
std::string take(const uint8_t *&p, size_t &left) {
    if (left < 2) return {};
    const size_t n = std::min<size_t>(be_get16(p), left - 2);
    std::string s(reinterpret_cast<const char *>(p + 2), n);
    p += 2 + n;
    left -= 2 + n;
    return s;
}

std::string build(const uint8_t *&p, size_t &left) {
    const uint8_t flags = left ? *p : 0;
    if (left) ++p, --left;
    const bool co64 = flags & 1, stss = flags & 2, v1 = flags & 4, audio = flags & 8;
    const std::string stts = take(p, left), stsc = take(p, left), stsz = take(p, left), offs = take(p, left),
                      sync = take(p, left), mdhd = take(p, left);
    // A constrained-baseline SPS and a PPS, as an encoder wrote them.
    static const uint8_t sps[] = {0x67, 0x42, 0xc0, 0x0a, 0xd9, 0x02, 0x0d, 0xb0, 0x11, 0x00, 0x00, 0x03,
                                  0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x32, 0x0f, 0x12, 0x26, 0x48};
    static const uint8_t pps[] = {0x68, 0xcb, 0x83, 0xcb, 0x20};
    std::string entry;
    if (audio) {
        entry.assign(78, '\0');
        entry.replace(0, 8, be32s(78) + "mp4a");
        entry.replace(36, 8, be32s(42) + "esds");
        const uint8_t d[] = {0x03, 28, 0, 0, 0, 0x04, 20, 0x40, 0x15, 0, 0,    0,
                             0,    0,  0, 0, 0, 0,    0,  0,    0x05, 5, 0x14, 0x08};
        entry.replace(48, sizeof d, std::string(reinterpret_cast<const char *>(d), sizeof d));
    } else {
        entry.assign(86, '\0');
        entry.replace(4, 4, "avc1");
        std::string avcc = std::string("\x01\x42\xc0\x0a\xff\xe1", 6) + char(0) + char(sizeof sps) +
                           std::string(reinterpret_cast<const char *>(sps), sizeof sps) + char(1) + char(0) +
                           char(sizeof pps) + std::string(reinterpret_cast<const char *>(pps), sizeof pps);
        entry += box("avcC", avcc);
        entry.replace(0, 4, be32s(uint32_t(entry.size())));
    }
    std::string stbl = fbox("stsd", be32s(1) + entry) + fbox("stts", stts) + fbox("stsc", stsc) +
                       fbox("stsz", stsz) + fbox(co64 ? "co64" : "stco", offs);
    if (stss) stbl += fbox("stss", sync);
    const std::string hdlr = fbox("hdlr", be32s(0) + (audio ? "soun" : "vide") + std::string(13, '\0'));
    const std::string minf = box(
        "minf", fbox(audio ? "smhd" : "vmhd", std::string(8, '\0')) + box("dinf", "") + box("stbl", stbl));
    const std::string trak =
        box("trak", fbox("tkhd", std::string(80, '\0')) +
                        box("mdia", fbox("mdhd", mdhd, v1 ? 0x01000000u : 0) + hdlr + minf));
    std::string data(4096, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7);
    return box("ftyp", "isom" + be32s(0) + "isom") + box("moov", fbox("mvhd", std::string(96, '\0')) + trak) +
           box("mdat", data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    if (size < 1) return 0;
    const uint8_t *p = data + 1;
    size_t left = size - 1;
    std::string file;
    if (data[0] & 1) {
        file.assign(reinterpret_cast<const char *>(p), left);
        left = 0;
    } else {
        file = build(p, left);
    }
    const int fd = memfd_create("mp4_read_fuzz", 0);
    if (fd < 0) return 0;
    if (write(fd, file.data(), file.size()) != ssize_t(file.size())) {
        close(fd);
        return 0;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    mp4_file *f = mp4_file_create(path.c_str(), "rb", 2);
    if (f) {
        mp4_track *t = mp4_file_open_track(f, (data[0] & 2) ? "aac" : "h264", (data[0] & 2) ? 3 : 4);
        if (!t) t = mp4_file_open_track(f, (data[0] & 2) ? "h264" : "aac", (data[0] & 2) ? 4 : 3);
        if (t) t->is_video = data[0] & 4 ? 1 : 0;
        static std::vector<uint8_t> buf(1 << 16);
        // Queries: a type byte and a 32-bit value each; with no script, walk the first samples.
        const int steps = left ? int(left / 5) : 64;
        for (int i = 0; t && i < steps && i < 256; ++i) {
            uint64_t type = 0, value = uint64_t(i) + 1;
            if (left) {
                type = p[5 * i] % 8;
                value = be_get32(p + 5 * i + 1);
            }
            mp4_sample_info info{};
            if (mp4_track_sample_query(t, type, value, &info) == 0 && info.sample_no == 0) __builtin_trap();
            // An empty sample reads nothing wherever it is said to be.
            if (mp4_track_sample_read(t, value, buf.size(), buf.data(), &info) == 0 && info.size &&
                (info.offset + info.size > file.size() || info.offset + info.size < info.offset))
                __builtin_trap();
        }
        mp4_file_info fi{};
        if (mp4_file_get_info(f, &fi) == 0 && (fi.size_low | (fi.size_high << 32)) != file.size())
            __builtin_trap();
        mp4_file_destroy(f);
    }
    close(fd);
    return 0;
}
