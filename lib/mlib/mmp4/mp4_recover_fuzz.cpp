// Completing files whose writer died, over torn files: either the input is the whole file (first
// byte odd), or it is a journal beside a file without a header (first byte 2 modulo 4: the
// harness frames the input's records with their lengths and CRC-32, spoiling those the input
// asks it to, so that the records' contents are reached; bit 2 of the first byte asks for the
// older form without the tie, else the journal begins with the tie to the file's data, true
// unless bit 3 asks for a false one), or a writer takes samples from the
// input and publishes its header when the input says so, and what it leaves is damaged where the
// input says (bytes overwritten, the file cut short), as a torn write or a full disk would. Whatever
// mp4_file_recover completes must read back through the sample reader, every sample; an undamaged file
// completes into exactly the samples of its last publication.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mcore/byte_order.h"
#include "mcore/digest.h"
#include "mcore/fuzz_support.h"
#include "mmp4/mp4_lib.h"

namespace {

// A scratch folder for the whole run, in memory where the machine has one.
struct scratch {
    std::string dir;
    scratch() {
        std::string t =
            (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/mp4_recover_fuzz_XXXXXX");
        if (mkdtemp(t.data())) dir = t;
    }
    ~scratch() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

// Publications an input may ask for (see below).
constexpr int kPublicationsMax = 8;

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

void put(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), std::streamsize(bytes.size()));
}

// Overwrites bytes of the file and cuts it short where the input says (4 bytes a change), as a
// torn write or a full disk would; true when the input asked for any change. The changes go
// straight into the file: most of it is the writer's reserve, which a copy in memory would read
// and write back whole at every input.
bool damage(const std::string &path, reader &in) {
    if (in.left < 4) return false;
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st;
    if (fd < 0) return false;
    uint64_t size = fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
    bool changed = false;
    while (in.left >= 4) {
        const uint64_t what = in.get(1), at = in.get(3);
        if (size == 0) break;
        if (what & 1) {
            if (at * 64 < size && ftruncate(fd, off_t(size = at * 64)) != 0) __builtin_trap();
        } else {
            const char c = char(what);
            if (pwrite(fd, &c, 1, off_t(at % size)) != 1) __builtin_trap();
        }
        changed = true;
    }
    close(fd);
    return changed;
}

// Every sample of both tracks of a completed file; traps when one cannot be read.
void read_all(const std::string &path, std::vector<std::string> out[2]) {
    mp4_file *r = mp4_file_create(path.c_str(), "rb", 2);
    if (!r) __builtin_trap();
    static std::vector<uint8_t> buf(1 << 20);
    for (int k = 0; k < 2; ++k) {
        mp4_track *t = mp4_file_open_track(r, k ? "aac" : "h264", k ? 3 : 4);
        if (!t) continue;
        for (uint64_t n = 1;; ++n) {
            mp4_sample_info info{};
            if (mp4_track_sample_query(t, MP4_SEEK_SAMPLE, n, &info) != 0) break;
            if (info.size > buf.size() || mp4_track_sample_read(t, n, buf.size(), buf.data(), &info) != 0)
                __builtin_trap();
            out[k].emplace_back(reinterpret_cast<const char *>(buf.data()), info.size);
            if (info.is_last) break;
        }
    }
    mp4_file_destroy(r);
}

}  // namespace

// The quarantine of freed blocks is 4 MB instead of 256. An input allocates about 200 kB (2 MB
// at the most seen: a writer's and two readers' box trees, the headers it renders), so a block
// freed within an input stays in quarantine to its end and a use after free is still caught;
// a quarantine of 256 MB gave every allocation of the first seconds fresh pages and later ones
// memory long out of the caches, which cost a third of the run. ASAN_OPTIONS still overrides it.
extern "C" const char *__asan_default_options() {
    return "quarantine_size_mb=4";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::quiet_log();
    static scratch s;
    if (s.dir.empty() || size < 1) return 0;
    const std::string part = s.dir + "/r.mp4.part", done = s.dir + "/r.mp4";
    reader in{data + 1, size - 1};
    std::vector<std::string> published[2];
    bool damaged = true;
    if (data[0] & 1) {
        put(part, std::string(reinterpret_cast<const char *>(data + 1), size - 1));
    } else if ((data[0] & 3) == 2) {
        // The data: a pattern of the length asked for behind a reserve left empty (a hole).
        const uint64_t data_len = in.get(2) % (1 << 14);
        std::string bytes(data_len, '\0');
        for (uint64_t i = 0; i < data_len; ++i) bytes[i] = char(i * 131 + 7);
        const int fd = open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return 0;
        if (ftruncate(fd, off_t(MP4_HEADER_RESERVE)) != 0 ||
            pwrite(fd, bytes.data(), bytes.size(), off_t(MP4_HEADER_RESERVE)) != ssize_t(bytes.size()))
            __builtin_trap();
        close(fd);
        auto record = [](const std::string &payload, bool spoiled) {
            char head[8];
            be_put32(head, uint32_t(payload.size()));
            be_put32(head + 4, crc32_update(0, payload.data(), int64_t(payload.size())) ^ uint32_t(spoiled));
            return std::string(head, 8) + payload;
        };
        const bool untied = data[0] & 4;
        std::string journal = untied ? "mp4jnl01" : "mp4jnl02";
        if (!untied) {
            // The tie: the first data (all of it here, at most the tie's reach).
            const uint64_t tie_len = std::min<uint64_t>(data_len, MP4_JOURNAL_TIE_BYTES);
            char tie[9] = {'I'};
            be_put32(tie + 1, uint32_t(tie_len));
            be_put32(tie + 5, crc32_update(0, bytes.data(), int64_t(tie_len)) ^ uint32_t((data[0] >> 3) & 1));
            journal += record(std::string(tie, 9), false);
        }
        // Records: a flag byte (bit 0: a CRC that does not check), a 16-bit length, the payload.
        while (in.left >= 3) {
            const uint64_t flags = in.get(1), len = std::min<uint64_t>(in.get(2), in.left);
            const std::string payload(reinterpret_cast<const char *>(in.p), len);
            in.p += len;
            in.left -= len;
            journal += record(payload, flags & 1);
        }
        put(part + MP4_JOURNAL_SUFFIX, journal);
    } else {
        mp4_file *f = mp4_file_create(part.c_str(), "wb+", 3);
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
        mp4_aac_data aac_rec{};
        aac_rec.prev = aac_rec.next = &aac_rec;
        aac_rec.data = asc;
        aac_rec.len = 2;
        mp4_aac_conf aac{{1, &aac_rec}};
        mp4_track *tracks[2] = {nullptr, nullptr};
        std::vector<std::string> kept[2];
        uint64_t tick = 0, slot = 0;
        // Every publication (a track's first sample's, one the input asks for, one the clock brings)
        // moves the header in force to the other place: what a kill from then on leaves.
        auto note = [&] {
            if (f->slot == slot) return;
            slot = f->slot;
            for (int j = 0; j < 2; ++j) published[j] = kept[j];
        };
        // The file a kill leaves depends on the last two publications and on which of them is in
        // force: a few publications the input asks for reach every such arrangement, while each
        // costs as much as the rest of an input (a header rendered and written), so later ones
        // are not made.
        int asked = 0;
        // Samples until a zero op byte; then the damage.
        while (in.left > 0) {
            const uint64_t op = in.get(1);
            if (op == 0) break;
            const int k = op & 1;
            if (op & 2) {
                if (asked++ < kPublicationsMax) {
                    mp4_file_publish(f);
                    note();
                }
                continue;
            }
            if (!tracks[k]) {
                tracks[k] = k ? mp4_file_create_track(f, nullptr, &aac, "aac", 3)
                              : mp4_file_create_track(f, &h264, nullptr, "h264", 4);
                if (!tracks[k]) break;
            }
            const uint64_t len = 1 + in.get(1) % 200;
            tick += in.get(1);
            std::string bytes;
            if (k == 0) {
                char hdr[4];
                be_put32(hdr, uint32_t(len));
                bytes = std::string(hdr, 4) + char(op & 4 ? 0x65 : 0x61) + std::string(len - 1, char(op));
            } else {
                bytes.assign(len, char(op));
            }
            const uint64_t before = f->data_len;
            mp4_sample sample{bytes.size(), reinterpret_cast<const uint8_t *>(bytes.data()), op & 4, tick};
            if (mp4_file_write_sample(tracks[k], &sample) == 0 && f->data_len > before)
                kept[k].push_back(bytes.substr(bytes.size() - (f->data_len - before)));
            note();
        }
        f->mode = 0;  // killed: nothing more is written
        mp4_file_destroy(f);
        damaged = damage(part, in);
    }
    uint64_t duration = 0;
    const long rc = mp4_file_recover(part.c_str(), done.c_str(), &duration);
    if (rc == 0) {
        std::vector<std::string> got[2];
        read_all(done, got);
        if (!damaged && (got[0] != published[0] || got[1] != published[1])) __builtin_trap();
    } else if (!damaged && rc != MP4_RECOVER_EMPTY) {
        __builtin_trap();
    } else if (!damaged && (!published[0].empty() || !published[1].empty())) {
        __builtin_trap();  // a published file that was not touched always completes
    }
    // A journal without its tie, or with a false one, is never taken for a file without a header.
    if (rc == 0 && (data[0] & 3) == 2 && (data[0] & 12)) __builtin_trap();
    // Whatever is left: the completed file, or the file that recovery left as it was, and a
    // journal recovery did not take.
    if (rc == 0)
        std::remove(done.c_str());
    else if (rc != MP4_RECOVER_EMPTY)
        std::remove(part.c_str());
    std::remove((part + MP4_JOURNAL_SUFFIX).c_str());
    return 0;
}
