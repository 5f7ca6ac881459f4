// Completing a file whose writer died: the header in force (published into the reserve while the
// file was written) is put where a completed file has it, the mdat gets its size and what was
// written after the last publication is cut off. A file whose header outgrew the reserve is
// completed from the journal beside it instead (mp4_file_complete_from_journal). The file comes from outside
// (a torn write, a disk that filled up): every size and offset is checked against the file before it is used.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "mcore/printf_ex.h"
#include "mmp4/mp4_bytes.h"
#include "mmp4/mp4_lib.h"

PRINTF_EX_MODULE("lib.mlib.mmp4.mp4_lib");

using namespace mp4_bytes;

namespace {

struct fd_guard {
    int fd = -1;
    ~fd_guard() {
        if (fd >= 0) close(fd);
    }
};

int read_at(int fd, void *buf, uint64_t len, uint64_t off) {
    for (uint64_t got = 0; got < len;) {
        const ssize_t r = pread(fd, static_cast<uint8_t *>(buf) + got, len - got, off_t(off + got));
        if (r > 0) {
            got += uint64_t(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        return r < 0 ? errno : EIO;
    }
    return 0;
}

// Where the top-level boxes are: the moov in force and the mdat (its header's offset and length,
// its size; 0 when it runs to the end of the file).
struct top_level {
    uint64_t moov_off = 0, moov_size = 0;
    uint64_t mdat_off = 0, mdat_head = 0, mdat_size = 0;
    bool moov = false, mdat = false;
};

bool scan(int fd, uint64_t file_size, top_level *t) {
    uint64_t pos = 0;
    for (int i = 0; i < 64 && pos + 8 <= file_size; ++i) {
        uint8_t h[16];
        if (read_at(fd, h, 8, pos) != 0) return false;
        uint64_t size = be_get32(h), head = 8;
        if (size == 1) {
            if (pos + 16 > file_size || read_at(fd, h + 8, 8, pos + 8) != 0) return false;
            size = be_get64(h + 8);
            head = 16;
        }
        const bool mdat = std::memcmp(h + 4, "mdat", 4) == 0;
        if (mdat) {
            t->mdat = true;
            t->mdat_off = pos;
            t->mdat_head = head;
            t->mdat_size = size;
            return t->moov && (size == 0 || (size >= head && size <= file_size - pos));
        }
        if (size < head || size > file_size - pos) return false;
        if (std::memcmp(h + 4, "moov", 4) == 0) {
            t->moov = true;
            t->moov_off = pos;
            t->moov_size = size;
        }
        pos += size;
    }
    return false;
}

// The end of the last sample of every track the reader finds, and the first sample's start;
// false when a track cannot be read or a sample lies outside [data_start, file_size). A track
// counts by its sample entry, as the reader finds it, whether or not a decoder configuration
// came from it (that one goes by the handler type, which a damaged header may have lost): the
// data past the end is cut off, and a track left out here would lose its samples to the cut.
bool sample_span(mp4_file *f, uint64_t data_start, uint64_t file_size, uint64_t *end, uint64_t *count) {
    *end = 0;
    *count = 0;
    for (const char *type : {"h264", "aac"}) {
        const bool video = std::strcmp(type, "h264") == 0;
        if (mp4_format_type_is_exist(f->root, video ? "avc1" : "mp4a", 4) != 1) continue;
        mp4_track *t = mp4_file_open_track(f, type, std::strlen(type));
        if (!t) continue;  // no reader finds it either
        if (mp4_track_read_ctx_prepare(t) != 0) return false;
        for (uint64_t n = 1; n <= t->sample_counts; ++n) {
            mp4_sample_info info{};
            if (mp4_track_get_sample_info_by_sample_no(t, n, &info) != 0) return false;
            if (info.offset < data_start || info.size > file_size || info.offset > file_size - info.size)
                return false;
            *end = std::max(*end, info.offset + info.size);
            ++*count;
        }
    }
    return *count > 0;
}

uint64_t movie_duration_ms(mp4_file *f) {
    const mp4_box *mvhd = path(f->root, {"moov", "mvhd"});
    if (!mvhd || !mvhd->data) return 0;
    const bool v1 = (mvhd->version_flags >> 24) == 1;
    if (mvhd->size < 12 + (v1 ? 28u : 16u) || mvhd->data_cap < (v1 ? 28u : 16u)) return 0;
    const uint64_t ts = be_get32(mvhd->data + (v1 ? 16 : 8));
    const uint64_t d = v1 ? be_get64(mvhd->data + 20) : be_get32(mvhd->data + 12);
    return ts ? uint64_t((unsigned __int128)d * 1000 / ts) : 0;
}

}  // namespace

long mp4_file_recover(const char *path, const char *done_path, uint64_t *duration_ms) {
#define RECOVER_LOG(n, tail, ...)                                    \
    MLOG_T(n, "%s: mp4_file_recover(path[%s], done_path[%s]) " tail, \
           (n) == 1   ? "err"                                        \
           : (n) == 2 ? "warn"                                       \
                      : "info",                                      \
           path ? path : "", done_path ? done_path : "" __VA_OPT__(, ) __VA_ARGS__)
    if (!path || !done_path || !*path || !*done_path) {
        RECOVER_LOG(1, "failed with invalid param. %s:%d\n", MP4_LIB_AT);
        return MP4_ERR_PARAM;
    }
    struct stat st;
    if (stat(done_path, &st) == 0) {
        RECOVER_LOG(1, "failed because the name is taken. %s:%d\n", MP4_LIB_AT);
        return EEXIST;
    }
    fd_guard g;
    g.fd = open(path, O_RDWR | O_CLOEXEC);
    if (g.fd < 0 || fstat(g.fd, &st) != 0) {
        const int e = errno;
        RECOVER_LOG(1, "failed when open() with syserr[%s]. %s:%d\n", std::strerror(e), MP4_LIB_AT);
        return e;
    }
    uint64_t file_size = uint64_t(st.st_size);
    const std::string journal = std::string(path) + MP4_JOURNAL_SUFFIX;
    auto nothing = [&](const char *why) -> long {
        RECOVER_LOG(2, "removes the file: %s. %s:%d\n", why, MP4_LIB_AT);
        if (unlink(path) != 0) {
            const int e = errno;
            RECOVER_LOG(1, "failed when unlink() with syserr[%s]. %s:%d\n", std::strerror(e), MP4_LIB_AT);
            return e;
        }
        unlink(journal.c_str());
        return MP4_RECOVER_EMPTY;
    };
    top_level top;
    bool found = scan(g.fd, file_size, &top) && top.moov_size >= 8;
    struct stat jst;
    if ((!found || top.moov_off != 20 || top.mdat_size == 0 || top.mdat_off + top.mdat_size != file_size) &&
        stat(journal.c_str(), &jst) == 0) {
        // Not complete: the journal the writer kept holds more than the reserve.
        uint64_t in_force = 0;
        if (found) {
            if (mp4_file *f = mp4_file_create(path, "rb", 2)) {
                uint64_t end = 0;
                if (!sample_span(f, top.mdat_off + top.mdat_head, file_size, &end, &in_force)) in_force = 0;
                mp4_file_destroy(f);
            }
        }
        const long j = mp4_file_complete_from_journal(path, in_force);
        if (j == MP4_JOURNAL_FOREIGN && !found) {
            // Nothing of this file reads without a journal, and the one beside it is another's:
            // both stay as they are for a person to look at.
            return MP4_JOURNAL_FOREIGN;
        }
        if (j != 0 && j != 1 && j != MP4_JOURNAL_FOREIGN) {
            RECOVER_LOG(1, "failed when mp4_file_complete_from_journal() ret[%ld]. %s:%d\n", j, MP4_LIB_AT);
            return j;
        }
        if (j == 0) {
            // Completed in place, or into a new file under the name (the data moved).
            close(g.fd);
            g.fd = open(path, O_RDWR | O_CLOEXEC);
            if (g.fd < 0 || fstat(g.fd, &st) != 0) {
                const int e = errno;
                RECOVER_LOG(1, "failed when open() with syserr[%s]. %s:%d\n", std::strerror(e), MP4_LIB_AT);
                return e;
            }
            file_size = uint64_t(st.st_size);
            top = top_level{};
            found = scan(g.fd, file_size, &top) && top.moov_size >= 8;
        }
    }
    if (!found) return nothing("no header in force");
    // The reader checks the header in force: its tracks, their tables, every sample inside the data.
    mp4_file *f = mp4_file_create(path, "rb", 2);
    if (!f) return nothing("its header does not read");
    const uint64_t data_start = top.mdat_off + top.mdat_head;
    uint64_t end = 0, count = 0;
    const bool readable = sample_span(f, data_start, file_size, &end, &count);
    const uint64_t duration = movie_duration_ms(f);
    mp4_file_destroy(f);
    if (!readable) return nothing("a sample it lists cannot be read");
    if (duration_ms) *duration_ms = duration;
    const bool complete =
        top.moov_off == 20 && top.mdat_size != 0 && top.mdat_off + top.mdat_size == file_size;
    if (!complete) {
        // The completed layout: ftyp, moov at 20, a skip box up to the wide box in front of the
        // mdat header, the data where it is.
        const uint64_t wide = data_start - 16, moov = top.moov_size;
        if (data_start < 16 || top.moov_off < 20 || 20 + moov + 8 > wide)
            return nothing("no room for its header");
        std::string bytes(moov, '\0');
        int e = read_at(g.fd, bytes.data(), moov, top.moov_off);
        std::string rest = bytes.substr(8) + box_header(wide - 20 - moov, "skip");
        if (!e && top.moov_off != 20) {
            if (top.moov_off >= 20 + moov + 8) {
                // Behind the skip box at 20 first, then the 8 bytes that put it in force.
                if ((e = put_at(g.fd, rest, 28)) == 0) e = put_at(g.fd, bytes.substr(0, 8), 20);
            } else {
                e = put_at(g.fd, bytes + box_header(wide - 20 - moov, "skip"), 20);
            }
        } else if (!e) {
            e = put_at(g.fd, box_header(wide - 20 - moov, "skip"), 20 + moov);
        }
        // The skip box's room holds zeros; then the wide box and the mdat header with its size.
        const uint64_t zero_from = 20 + moov + 8;
        const bool holed = !e && zero_from < wide &&
                           fallocate(g.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(zero_from),
                                     off_t(wide - zero_from)) == 0;
        for (uint64_t off = zero_from; !e && !holed && off < wide;) {
            const uint64_t n = std::min<uint64_t>(65536, wide - off);
            e = put_at(g.fd, std::string(n, '\0'), off);
            off += n;
        }
        const uint64_t data_len = end > data_start ? end - data_start : 0;
        std::string tail;
        if (top.mdat_head == 8 && data_len + 8 <= 0xFFFFFFFFu) {
            tail = box_header(8, "wide") + box_header(8 + data_len, "mdat");
        } else {
            tail = box_header(1, "mdat") + std::string(8, '\0');
            be_put64(tail.data() + 8, data_len + 16);
        }
        if (!e) e = put_at(g.fd, tail, wide);
        if (!e && ftruncate(g.fd, off_t(data_start + data_len)) != 0) e = errno;
        if (!e && fdatasync(g.fd) != 0) e = errno;
        if (e) {
            RECOVER_LOG(1, "failed when write with syserr[%s]. %s:%d\n", std::strerror(e), MP4_LIB_AT);
            return e;
        }
    }
    // Never over a file that took the name meanwhile (another recorder's).
    if (const int e = mp4_rename_no_replace(path, done_path)) {
        RECOVER_LOG(1, "failed when rename() with syserr[%s]. %s:%d\n", std::strerror(e), MP4_LIB_AT);
        return e;
    }
    unlink(journal.c_str());
    RECOVER_LOG(3, "completed %ld samples, %ld ms. %s:%d\n", long(count), long(duration), MP4_LIB_AT);
    return 0;
#undef RECOVER_LOG
}
