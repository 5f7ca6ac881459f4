// The file handle: opening a file for reading, and the writer of the recorder's files. Sample
// bytes go to the file as they arrive (at the offset recorded for them), the sample tables grow
// in memory, and the header is written once, when the handle is destroyed, into the reserve in
// front of the data. When the header outgrows the reserve, the data is copied behind it into a
// new file beside the target, which then replaces the target in one rename. While the file is
// written its header is published every second (into the reserve, or into a journal beside the
// file once it outgrew its place there), so that a writer killed midway leaves a file that
// completes (mp4_file_recover).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mcore/digest.h"
#include "mcore/mtime.h"
#include "mcore/printf_ex.h"
#include "mmedia_format/video_h264.h"
#include "mmp4/mp4_bytes.h"
#include "mmp4/mp4_lib.h"

PRINTF_EX_MODULE("lib.mlib.mmp4.mp4_lib");

using namespace mp4_bytes;

namespace {

// mp4_adjust_box and switch_to_large_file log under the tree's module.
namespace tree_log {
PRINTF_EX_MODULE("lib.mlib.mmp4.mp4_tree");
}  // namespace tree_log
#define MLOG_TREE(n, fmt, ...)                                                      \
    do {                                                                            \
        if (printf_ex_on(tree_log::printf_ex__this_module, (n)))                    \
            printf_ex_log("[%s] " fmt, mtime_to_str(0) __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

constexpr uint64_t k_copy_chunk = 40960;
constexpr uint64_t k_timescale = 1000;
constexpr uint64_t k_language = 0x15C7;
constexpr char k_author[] = "author:vantorelbuskan";
// The url location and the avc1 compressor name: 29 bytes.
constexpr char k_maker[] = "mlib_cam recorder mp4 file v1";
static_assert(sizeof k_maker - 1 == 29, "the location text is 29 bytes");
constexpr char k_temp_mark[] = ".mp4tmp-";

std::atomic<uint64_t> g_large_threshold{MP4_LARGE_THRESHOLD};
std::atomic<uint64_t> g_temp_seq{0};

const char *path_of(const mp4_file *f) {
    return f && f->path.data ? f->path.data : "";
}

bool is(const mp4_box *b, const char *t) {
    return std::memcmp(b->type, t, 4) == 0;
}

uint64_t table_count(const mp4_box *b, uint64_t count_off) {
    return b && b->data && b->size >= 12 + count_off + 4 ? be_get32(b->data + count_off) : 0;
}

// Takes the last entry back out of a sample table (the rollback of a failed sample).
void table_pop(mp4_box *b, uint64_t count_off, uint64_t width) {
    const uint64_t n = table_count(b, count_off);
    if (!n) return;
    be_put32(b->data + count_off, uint32_t(n - 1));
    b->size -= width;
}

// ---- temporary files --------------------------------------------------------------------------

std::string dir_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Removes "<name>.mp4tmp-<pid>-<seq>" files of the folder whose writer process is gone: a data
// move that was cut short (the target kept its old content).
void remove_stale_temps(const std::string &path) {
    const std::string dir = dir_of(path);
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    const pid_t self = getpid();
    while (dirent *e = readdir(d)) {
        const char *mark = std::strstr(e->d_name, k_temp_mark);
        if (!mark) continue;
        const char *p = mark + sizeof k_temp_mark - 1;
        char *end = nullptr;
        errno = 0;
        const long pid = std::strtol(p, &end, 10);
        if (errno || end == p || *end != '-' || pid <= 0) continue;
        const char *q = end + 1;
        std::strtoull(q, &end, 10);
        if (end == q || *end != '\0') continue;
        if (pid == self || kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
        const std::string stale = dir + "/" + e->d_name;
        if (unlink(stale.c_str()) == 0)
            MLOG_T(3, "info: mp4_file_create() removed the stale temporary file[%s]. %s:%d\n", stale.c_str(),
                   MP4_LIB_AT);
    }
    closedir(d);
}

// ---- releasing ----------------------------------------------------------------------------------

void release_handle(mp4_file *f) {
    if (!f) return;
    if (f->fp) std::fclose(f->fp);
    if (f->journal_open) close(f->journal_fd);
    mp4_h264_conf_release(&f->h264);
    mp4_aac_conf_release(&f->aac);
    if (f->root) mp4_box_destroy(f->root);
    mp4_track *t = f->tracks.list;
    for (uint64_t i = 0; t && i < f->tracks.count; ++i, t = t->next) std::free(t->ticks);
    ring_free(f->tracks.list);
    std::free(f->batch);
    len_str_clear(&f->path);
    len_str_clear(&f->temp_name);
    std::free(f);
}

}  // namespace

int mp4_rename_no_replace(const char *from, const char *to) {
    if (!from || !to) return EINVAL;
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    // A file system without the flag: a hard link takes the name only when it is free.
    if (link(from, to) == 0) return unlink(from) == 0 ? 0 : errno;
    if (errno == EEXIST) return EEXIST;
    if (errno != EPERM && errno != ENOTSUP && errno != EXDEV) return errno;
    // Nor with hard links: the name checked, then taken.
    struct stat st;
    if (lstat(to, &st) == 0) return EEXIST;
    return std::rename(from, to) == 0 ? 0 : errno;
}

uint64_t mp4_file_large_threshold_set(uint64_t bytes) {
    return g_large_threshold.exchange(bytes ? bytes : MP4_LARGE_THRESHOLD);
}

// ---- opening ------------------------------------------------------------------------------------

mp4_file *mp4_file_create(const char *file_name, const char *open_mode, uint64_t open_mode_len) {
    const int mlen = open_mode ? int(std::min<uint64_t>(open_mode_len, 8)) : 0;
#define CREATE_FAIL(tail, ...)                                                                       \
    MLOG_T(1, "err: mp4_file_create(file_name[%s], open_mode[%p{%*.*s}], open_mode_len[%ld]) " tail, \
           file_name ? file_name : "", static_cast<const void *>(open_mode), mlen, mlen,             \
           open_mode ? open_mode : "", long(open_mode_len) __VA_OPT__(, ) __VA_ARGS__)
    if (!file_name || !open_mode || !open_mode_len) {
        CREATE_FAIL("failed with invalid param. %s:%d\n", MP4_LIB_AT);
        return nullptr;
    }
    auto *f = static_cast<mp4_file *>(std::calloc(1, sizeof(mp4_file)));
    if (!f || len_str_dup(&f->path, std::strlen(file_name), file_name) != 0) {
        CREATE_FAIL("failed with malloc() mp4-file. %s:%d\n", MP4_LIB_AT);
        std::free(f);
        return nullptr;
    }
    const bool rb = open_mode_len == 2 && std::memcmp(open_mode, "rb", 2) == 0;
    const bool wb = open_mode_len == 3 && std::memcmp(open_mode, "wb+", 3) == 0;
    if (!rb && !wb) {
        CREATE_FAIL("failed when fopen() with un-support mode. %s:%d\n", MP4_LIB_AT);
        release_handle(f);
        return nullptr;
    }
    if (wb) {
        remove_stale_temps(file_name);
        // A journal left by an earlier file of the name would be taken for this one's.
        unlink((std::string(file_name) + MP4_JOURNAL_SUFFIX).c_str());
    }
    f->fp = std::fopen(file_name, rb ? "rb" : "wb+");
    if (!f->fp) {
        CREATE_FAIL("failed when fopen() with syserr[%s]. %s:%d\n", std::strerror(errno), MP4_LIB_AT);
        release_handle(f);
        return nullptr;
    }
    f->mode = wb ? 1 : 0;
    if (new_box(&f->root, nullptr, "mp4 ", 0) != 0) {
        CREATE_FAIL("failed when mp4_new_box(mp4). %s:%d\n", MP4_LIB_AT);
        release_handle(f);
        return nullptr;
    }
    if (rb) {
        if (mp4_parse_file(f) != 0) {
            CREATE_FAIL("failed when mp4_parse_file(). %s:%d\n", MP4_LIB_AT);
            release_handle(f);
            return nullptr;
        }
        const long a = mp4_format_type_is_exist(f->root, "mp4a", 4);
        if (a < 0) {
            release_handle(f);
            return nullptr;
        }
        if (a == 1 && mp4_get_aac_configure(f->root, &f->aac) != 0) {
            CREATE_FAIL("failed when mp4_get_aac_configure(). %s:%d\n", MP4_LIB_AT);
            release_handle(f);
            return nullptr;
        }
        const long v = mp4_format_type_is_exist(f->root, "avc1", 4);
        if (v < 0) {
            release_handle(f);
            return nullptr;
        }
        if (v == 1 && mp4_get_h264_configure(f->root, &f->h264) != 0) {
            CREATE_FAIL("failed when mp4_get_h264_configure(). %s:%d\n", MP4_LIB_AT);
            release_handle(f);
            return nullptr;
        }
        if (a != 1 && v != 1) {
            release_handle(f);
            return nullptr;
        }
        if (mp4_file_size_mode(f) != 0) {
            CREATE_FAIL("failed when mp4_file_size_mode(). %s:%d\n", MP4_LIB_AT);
            release_handle(f);
            return nullptr;
        }
        return f;
    }
    if (mp4_file_create_fixed_head(f) != 0) {
        CREATE_FAIL("failed when mp4_file_create_file_box(). %s:%d\n", MP4_LIB_AT);
        release_handle(f);
        return nullptr;
    }
    f->data_start = MP4_HEADER_RESERVE;
    f->write_pos = MP4_HEADER_RESERVE;
    f->next_track_id = 1;
    if (fseeko(f->fp, off_t(MP4_HEADER_RESERVE), SEEK_SET) != 0) {
        CREATE_FAIL("failed when fseek() with syserr[%s]. %s:%d\n", std::strerror(errno), MP4_LIB_AT);
        release_handle(f);
        return nullptr;
    }
    return f;
#undef CREATE_FAIL
}

// ---- tracks -------------------------------------------------------------------------------------

namespace {

// Makes a box under parent and links it; null when memory runs out.
mp4_box *add_box(mp4_box *parent, const char *type, int full) {
    mp4_box *b = nullptr;
    if (new_box(&b, parent, type, full) != 0) return nullptr;
    mp4_box_append(parent, b);
    return b;
}

}  // namespace

mp4_track *mp4_file_create_track(mp4_file *file, mp4_h264_conf *h264, mp4_aac_conf *aac,
                                 const char *media_type, uint64_t type_len) {
    const int tlen = media_type ? int(std::min<uint64_t>(type_len, 8)) : 0;
#define TRACK_FAIL(tail, ...)                                                                             \
    MLOG_T(1,                                                                                             \
           "err: mp4_file_create_track(file[%p{%s}], h264[%p], aac[%p], media_type[%p{%*.*s}], "          \
           "type_len[%ld]) " tail,                                                                        \
           static_cast<void *>(file), path_of(file), static_cast<void *>(h264), static_cast<void *>(aac), \
           static_cast<const void *>(media_type), tlen, tlen, media_type ? media_type : "",               \
           long(type_len) __VA_OPT__(, ) __VA_ARGS__)
    if (!file || !media_type || !type_len || file->mode != 1 || !file->root) {
        TRACK_FAIL("failed with invalid param. %s:%d\n", MP4_LIB_AT);
        return nullptr;
    }
    const bool is_aac = type_len == 3 && std::memcmp(media_type, "aac", 3) == 0;
    const bool is_h264 = type_len == 4 && std::memcmp(media_type, "h264", 4) == 0;
    uint64_t added_sps = 0, added_pps = 0, added_aac = 0;
    if (!is_aac && !is_h264) {
        TRACK_FAIL("failed  because type is not support. %s:%d\n", MP4_LIB_AT);
        return nullptr;
    }
    if (is_aac) {
        if (!aac || !aac->adts.count || !aac->adts.list) {
            TRACK_FAIL("failed when create track with aac->count[%ld]. %s:%d\n",
                       aac ? long(aac->adts.count) : 0L, MP4_LIB_AT);
            return nullptr;
        }
        mp4_aac_data *r = aac->adts.list;
        added_aac = aac->adts.count;
        for (uint64_t i = 0; i < aac->adts.count && r; ++i, r = r->next) {
            if (!r->data || r->len < 2) {
                TRACK_FAIL("failed when create track with aac->count[%ld]. %s:%d\n", long(aac->adts.count),
                           MP4_LIB_AT);
                return nullptr;
            }
            const uint8_t b0 = r->data[0], b1 = r->data[1];
            r->object_type = b0 >> 3;
            r->sr_index = ((b0 & 7u) << 1) | (b1 >> 7);
            r->channels = (b1 >> 3) & 15u;
            auto *copy = static_cast<mp4_aac_data *>(std::calloc(1, sizeof(mp4_aac_data)));
            if (!copy) {
                TRACK_FAIL("failed when calloc() mp4_aac_data. %s:%d\n", MP4_LIB_AT);
                return nullptr;
            }
            *copy = *r;
            ring_append(file->aac.adts.list, copy);
            ++file->aac.adts.count;
        }
    } else {
        if (!h264 || !h264->sps.count || !h264->sps.list || !h264->pps.count || !h264->pps.list) {
            TRACK_FAIL("failed when create track with param sps_count[%ld], pps_count[%ld]. %s:%d\n",
                       h264 ? long(h264->sps.count) : 0L, h264 ? long(h264->pps.count) : 0L, MP4_LIB_AT);
            return nullptr;
        }
        // Parsed first, copied after: a refused SPS leaves the file's configuration as it was.
        std::vector<h264_sps_info> sizes;
        const mp4_h264_data *d = h264->sps.list;
        for (uint64_t i = 0; i < h264->sps.count && d; ++i, d = d->next) {
            h264_sps_info info{};
            if (!d->data || mfmt_video_h264_decode_sps(d->data, d->len, &info) != 0) {
                TRACK_FAIL("failed when mfmt_video_h264_decode_sps(). %s:%d\n", MP4_LIB_AT);
                return nullptr;
            }
            sizes.push_back(info);
        }
        added_sps = h264->sps.count;
        added_pps = h264->pps.count;
        for (int ring = 0; ring < 2; ++ring) {
            const mp4_h264_ring &src = ring == 0 ? h264->sps : h264->pps;
            mp4_h264_ring &dst = ring == 0 ? file->h264.sps : file->h264.pps;
            d = src.list;
            for (uint64_t i = 0; i < src.count && d; ++i, d = d->next) {
                if (!d->data && d->len) {
                    TRACK_FAIL("failed when calloc() mp4_h264_data. %s:%d\n", MP4_LIB_AT);
                    return nullptr;
                }
                auto *c = static_cast<mp4_h264_data *>(std::calloc(1, sizeof(mp4_h264_data) + d->len));
                if (!c) {
                    TRACK_FAIL("failed when calloc() mp4_h264_data. %s:%d\n", MP4_LIB_AT);
                    return nullptr;
                }
                c->len = d->len;
                c->data = reinterpret_cast<uint8_t *>(c + 1);
                if (d->len) std::memcpy(c->data, d->data, d->len);
                if (ring == 0) {
                    c->width = uint64_t(sizes[i].width);
                    c->height = uint64_t(sizes[i].height);
                }
                ring_append(dst.list, c);
                ++dst.count;
            }
        }
    }

    mp4_box *moov = mp4_box_find(file->root, "moov");
    if (!moov) {
        TRACK_FAIL("failed when create moov.trak box. %s:%d\n", MP4_LIB_AT);
        return nullptr;
    }
    mp4_box *trak = add_box(moov, "trak", 0);
    if (!trak) {
        TRACK_FAIL("failed when create moov.trak box. %s:%d\n", MP4_LIB_AT);
        return nullptr;
    }
    // From here a failure takes the whole trak back out.
    auto fail = [&](const char *what) -> mp4_track * {
        TRACK_FAIL("failed when create %s. %s:%d\n", what, MP4_LIB_AT);
        mp4_box_destroy(trak);
        return nullptr;
    };
    mp4_box *tkhd = add_box(trak, "tkhd", 1);
    if (!tkhd) return fail("trak.tkhd box");
    if (set_tkhd_box(tkhd, 0, file->next_track_id, 1, is_aac, 0, 0) != 0) {
        TRACK_FAIL("failed when set_tkhd_box(). %s:%d\n", MP4_LIB_AT);
        mp4_box_destroy(trak);
        return nullptr;
    }
    mp4_box *mdia = add_box(trak, "mdia", 0);
    if (!mdia) return fail("trak.mdia");
    mp4_box *mdhd = add_box(mdia, "mdhd", 1);
    if (!mdhd) return fail("mdia.mdhd");
    mp4_box *hdlr = add_box(mdia, "hdlr", 1);
    if (!hdlr) return fail("mdia.hdlr");
    mp4_box *minf = add_box(mdia, "minf", 0);
    if (!minf) return fail("mdia.minf");
    if (!add_box(minf, is_aac ? "smhd" : "vmhd", 1)) return fail(is_aac ? "minf.smhd" : "minf.vmhd");
    if (set_hdlr_box(hdlr, 0, is_aac ? "soun" : "vide", nullptr, 0) != 0) {
        TRACK_FAIL("failed when set hdlr box. %s:%d\n", MP4_LIB_AT);
        mp4_box_destroy(trak);
        return nullptr;
    }
    mp4_box *dinf = add_box(minf, "dinf", 0);
    if (!dinf) return fail("minf.dinf");
    mp4_box *stbl = add_box(minf, "stbl", 0);
    if (!stbl) return fail("minf.stbl");
    mp4_box *dref = add_box(dinf, "dref", 1);
    if (!dref) return fail("dinf.dref");
    {
        mp4_box *url = nullptr;
        if (new_box(&url, nullptr, "url ", 1) != 0) return fail("dref.url");
        if (set_url_box(url, 0, k_maker, sizeof k_maker - 1) != 0) {
            mp4_box_destroy(url);
            TRACK_FAIL("failed when set_url_bok(). %s:%d\n", MP4_LIB_AT);
            mp4_box_destroy(trak);
            return nullptr;
        }
        const long rc = set_dref_box(dref, url);
        mp4_box_destroy(url);
        if (rc != 0) {
            TRACK_FAIL("failed when set_dref_box(). %s:%d\n", MP4_LIB_AT);
            mp4_box_destroy(trak);
            return nullptr;
        }
    }
    struct kid {
        const char *type, *what;
    };
    // A track made after the switch to 64-bit offsets starts with co64.
    const kid kids[] = {
        {"stsd", "stbl.stsd"}, {"stts", "stbl.stts"},
        {"stsc", "stbl.stsc"}, {file->large ? "co64" : "stco", file->large ? "stbl.co64" : "stbl.stco"},
        {"stsz", "stbl.stsz"}, {"stss", "stbl.stss"}};
    for (const kid &k : kids) {
        if (is_aac && std::strcmp(k.type, "stss") == 0) continue;
        if (!add_box(stbl, k.type, 1)) return fail(k.what);
    }
    auto *t = static_cast<mp4_track *>(std::calloc(1, sizeof(mp4_track)));
    if (!t) {
        TRACK_FAIL("failed when calloc() mp4_track. %s:%d\n", MP4_LIB_AT);
        mp4_box_destroy(trak);
        return nullptr;
    }
    ++file->next_track_id;
    t->file = file;
    t->trak = trak;
    t->wait_key = is_h264 ? 1 : 0;
    t->mark_wait_key = t->wait_key;  // a track made while samples are gathered has none of them
    t->is_video = is_h264 ? 1 : 0;
    t->conf_sps = added_sps;
    t->conf_pps = added_pps;
    t->conf_aac = added_aac;
    ring_append(file->tracks.list, t);
    ++file->tracks.count;
    return t;
#undef TRACK_FAIL
}

// ---- samples ------------------------------------------------------------------------------------

namespace {

// Notes where every track stands before the first sample gathered.
void mark_tracks(mp4_file *file) {
    mp4_track *t = file->tracks.list;
    for (uint64_t i = 0; t && i < file->tracks.count; ++i, t = t->next) {
        t->mark_samples = t->samples;
        t->mark_keys = table_count(t->w_stss, 0);
        t->mark_last_tick = t->last_tick;
        t->mark_tick_shift = t->tick_shift;
        t->mark_wait_key = t->wait_key;
    }
}

// Takes every track back to where it stood before the samples gathered, which go.
void take_back_batch(mp4_file *file) {
    mp4_track *t = file->tracks.list;
    for (uint64_t i = 0; t && i < file->tracks.count; ++i, t = t->next) {
        if (t->w_stsz) {
            while (table_count(t->w_stsz, 4) > t->mark_samples) table_pop(t->w_stsz, 4, 4);
            while (table_count(t->w_offsets, 0) > t->mark_samples)
                table_pop(t->w_offsets, 0, file->large ? 8 : 4);
            while (t->w_stss && table_count(t->w_stss, 0) > t->mark_keys) table_pop(t->w_stss, 0, 4);
        }
        t->samples = std::min(t->samples, t->mark_samples);
        t->last_tick = t->mark_last_tick;
        t->tick_shift = t->mark_tick_shift;
        t->wait_key = t->mark_wait_key;
    }
    file->write_pos = file->batch_pos;
    file->data_len -= std::min(file->data_len, file->batch_len);
    file->batch_len = 0;
    file->batch_samples = 0;
}

// Writes the samples gathered. 0, or the system error number of a write that failed: the samples
// are then refused (said once for a run of failures) and the tracks taken back.
long write_batch(mp4_file *file) {
    if (!file->batch_len) return 0;
    if (const int e = put_at(fileno(file->fp), file->batch, file->batch_len, file->batch_pos)) {
        if (!file->write_failing)
            MLOG_T(1,
                   "err: mp4_file(file[%p{%s}]) failed when write [%lu] samples gathered with syserr[%s]. "
                   "%s:%d\n",
                   static_cast<void *>(file), path_of(file), (unsigned long)file->batch_samples,
                   std::strerror(e), MP4_LIB_AT);
        file->write_failing = e;
        file->write_refused += file->batch_samples;
        take_back_batch(file);
        return e;
    }
    file->batch_len = 0;
    file->batch_samples = 0;
    return 0;
}

}  // namespace

long mp4_file_set_batch(mp4_file *file, uint64_t bytes) {
    if (!file || file->mode != 1 || !file->fp) {
        MLOG_T(1, "err: mp4_file_set_batch(file[%p{%s}], bytes[%lu]) failed with invalid param. %s:%d\n",
               static_cast<void *>(file), path_of(file), (unsigned long)bytes, MP4_LIB_AT);
        return MP4_ERR_PARAM;
    }
    if (long rc = write_batch(file)) return rc;
    std::free(file->batch);
    file->batch = nullptr;
    file->batch_room = bytes;
    return 0;
}

long mp4_file_write_sample(mp4_track *track, const mp4_sample *sample) {
    const long slen = sample ? long(sample->len) : 0, stick = sample ? long(sample->tick) : 0;
#define SAMPLE_LOG(n, tail, ...)                                                                           \
    MLOG_T(n, "%s: mp4_file_write_sample(track[%p], sample[%p{len[%ld],tick[%ld]}]) " tail,                \
           (n) == 1 ? "err" : "warn", static_cast<void *>(track), static_cast<const void *>(sample), slen, \
           stick __VA_OPT__(, ) __VA_ARGS__)
    // A video sample is at least one NAL unit behind its length; an audio frame may be one byte
    // (an encoder's frame of digital silence is four).
    if (!track || !sample || !sample->data || sample->len == 0 || (track->is_video && sample->len <= 4) ||
        sample->len > 0xFFFFFFFFu || !track->file || !track->trak || track->file->mode != 1) {
        SAMPLE_LOG(1, "failed with invalid param. %s:%d\n", MP4_LIB_AT);
        return MP4_ERR_PARAM_VALUE;
    }
    mp4_file *file = track->file;
    if (!file->large && file->data_len >= g_large_threshold.load()) {
        const long rc = switch_to_large_file(file->root);
        if (rc != 0) {
            SAMPLE_LOG(1, "failed when switch file to large mode with ret_code[%ld]. %s:%d\n", rc,
                       MP4_LIB_AT);
            return rc;
        }
        file->large = 1;
    }

    const uint8_t *data = sample->data;
    uint64_t len = sample->len;
    bool found_key = false;
    if (track->is_video) {
        // Parameter sets in front of the picture go to the avcC, not into the sample.
        bool leading = true;
        uint64_t pos = 0, cut = 0;
        while (len - pos > 4) {
            const uint64_t n = be_get32(data + pos);
            if (n > len - pos - 4) break;
            const unsigned type = n ? (data[pos + 4] & 0x1Fu) : 0;
            if (leading && n && (type == 7 || type == 8 || type == 16)) {
                cut = pos + 4 + n;
            } else {
                leading = false;
            }
            if (type == 5) found_key = true;
            pos += 4 + n;
        }
        data += cut;
        len -= cut;
        if (len < 5) return 0;
    }
    const bool caller_key = sample->key != 0;
    if (caller_key && !found_key)
        SAMPLE_LOG(2, "meet sample telled key-frame but check data is none. %s:%d\n", MP4_LIB_AT);
    else if (!caller_key && found_key)
        SAMPLE_LOG(2, "meet sample telled none-key-frame but check is key frame. %s:%d\n", MP4_LIB_AT);
    const bool key = caller_key || found_key;
    // Gathered with the samples before it, unless it could not be: then those are written first.
    bool gather = file->batch_room && !file->write_failing && len < file->batch_room;
    if (gather && !file->batch) {
        file->batch = static_cast<uint8_t *>(std::malloc(file->batch_room));
        gather = file->batch != nullptr;
    }
    if (file->batch_len && (!gather || file->batch_len + len > file->batch_room)) {
        if (long e = write_batch(file)) {
            ++file->write_refused;  // this one too
            return e;
        }
    }
    if (gather && !file->batch_len) mark_tracks(file);
    if (track->wait_key) {
        if (!key) return 0;
        track->wait_key = 0;
    }

    if (!track->w_stsz) {
        mp4_box *stbl = path(track->trak, {"mdia", "minf", "stbl"});
        mp4_box *stsz = stbl ? mp4_box_find(stbl, "stsz") : nullptr;
        mp4_box *offsets = stbl ? mp4_box_find(stbl, file->large ? "co64" : "stco") : nullptr;
        mp4_box *stts = stbl ? mp4_box_find(stbl, "stts") : nullptr;
        mp4_box *hdlr = path(track->trak, {"mdia", "hdlr"});
        if (!stsz || !offsets || !stts || !hdlr) return MP4_ERR_NO_BOX;
        const bool vide = hdlr->data && hdlr->size >= 20 && std::memcmp(hdlr->data + 4, "vide", 4) == 0;
        mp4_box *stss = vide ? mp4_box_find(stbl, "stss") : nullptr;
        if (vide && !stss) return MP4_ERR_NO_BOX;
        track->w_offsets = offsets;
        track->w_stts = stts;
        track->w_stss = stss;
        track->w_video = vide ? 1 : 0;
        track->w_stsz = stsz;
    }
    mp4_box *stsz = track->w_stsz, *offsets = track->w_offsets, *stss = track->w_stss;
    const bool video = track->w_video != 0;

    // The sample's tick. One from before the file's start (a relative tick gone negative) counts
    // as 0. Ticks may go back a little (pictures sent in decoding order carry their presentation
    // times); a step back beyond that restarts the time line from the latest tick.
    uint64_t shift = track->tick_shift;
    uint64_t tick = sample->tick > uint64_t(INT64_MAX) ? 0 : sample->tick;
    tick = tick > uint64_t(INT64_MAX) - shift ? uint64_t(INT64_MAX) : tick + shift;
    if (track->samples && tick + MP4_TICK_JUMP_MS < track->last_tick) {
        shift += track->last_tick - tick;
        tick = track->last_tick;
    }
    if (track->samples >= track->ticks_cap) {
        const uint64_t cap = track->ticks_cap ? track->ticks_cap * 2 : 256;
        auto *p = static_cast<uint64_t *>(std::realloc(track->ticks, cap * sizeof(uint64_t)));
        if (!p) {
            SAMPLE_LOG(1, "failed when set stts box. %s:%d\n", MP4_LIB_AT);
            return MP4_ERR_MEM;
        }
        track->ticks = p;
        track->ticks_cap = cap;
    }

    // Rolls back what this sample appended so far; the next sample goes where this one would have.
    int appended = 0;
    auto rollback = [&]() {
        if (appended >= 2) table_pop(offsets, 0, file->large ? 8 : 4);
        if (appended >= 1) table_pop(stsz, 4, 4);
    };
    long rc = set_stsz_box(stsz, len);
    if (rc != 0) {
        SAMPLE_LOG(1, "failed when set stsz box. %s:%d\n", MP4_LIB_AT);
        rollback();
        return rc;
    }
    appended = 1;
    rc = file->large ? set_co64_box(offsets, file->write_pos)
                     : set_stco_box(offsets, uint32_t(file->write_pos));
    if (rc != 0) {
        if (file->large)
            SAMPLE_LOG(1, "failed when set co64 box. %s:%d\n", MP4_LIB_AT);
        else
            SAMPLE_LOG(1, "failed when set stco box. %s:%d\n", MP4_LIB_AT);
        rollback();
        return rc;
    }
    appended = 2;

    // Written at the offset just recorded, whatever an earlier failed write left behind.
    if (gather) {
        if (!file->batch_len) {
            file->batch_pos = file->write_pos;
            file->batch_tick = mtime_steady_ms();
        }
        std::memcpy(file->batch + file->batch_len, data, len);
        file->batch_len += len;
        ++file->batch_samples;
    } else if (const int e = put_at(fileno(file->fp), data, len, file->write_pos)) {
        // A full disk refuses every sample from here on: said once, not for each of them.
        if (!file->write_failing)
            SAMPLE_LOG(1, "failed when fwrite() with syserr[%s]. %s:%d\n", std::strerror(e), MP4_LIB_AT);
        file->write_failing = e;
        ++file->write_refused;
        rollback();
        return e;
    }
    if (video && key) {
        rc = set_stss_box(stss, table_count(stsz, 4));
        if (rc != 0) {
            SAMPLE_LOG(1, "failed when set stss box. %s:%d\n", MP4_LIB_AT);
            rollback();
            if (gather) {
                file->batch_len -= len;
                --file->batch_samples;
            }
            return rc;
        }
    }
    if (file->write_failing) {
        MLOG_T(2,
               "warn: mp4_file_write_sample(track[%p], sample[%p{len[%ld],tick[%ld]}]) writes again after "
               "%lu samples were refused with syserr[%s]. %s:%d\n",
               static_cast<void *>(track), static_cast<const void *>(sample), slen, stick,
               (unsigned long)file->write_refused, std::strerror(int(file->write_failing)), MP4_LIB_AT);
        file->write_failing = 0;
        file->write_refused = 0;
    }
    const bool first_of_track = track->samples == 0;
    if (first_of_track) track->first_tick = tick;
    track->ticks[track->samples++] = tick;
    track->tick_shift = shift;
    track->last_tick = std::max(track->last_tick, tick);
    file->write_pos += len;
    file->data_len += len;
    // The header in the reserve is kept up to date by the clock: a writer killed now loses at
    // most what it wrote in the last interval (a writer faster than the clock publishes no more
    // often for it). A track's first sample publishes at once: a track made after the last
    // publication (a video track made at its first key frame) would else be missing from a file
    // killed within the interval.
    const bool publish =
        !file->publish_warned && ((!file->slot && !file->journal_open) || first_of_track ||
                                  mtime_steady_ms() >= file->publish_wall + MP4_PUBLISH_INTERVAL_MS);
    // What was gathered goes before a publication (which may list it) and in time.
    if (file->batch_len && (publish || file->batch_len >= file->batch_room ||
                            mtime_steady_ms() >= file->batch_tick + MP4_BATCH_MS)) {
        if (long e = write_batch(file)) return e;
    }
    if (publish) mp4_file_publish(file);
    return 0;
#undef SAMPLE_LOG
}

long switch_to_large_file(mp4_box *root) {
    mp4_box *moov = mp4_box_find(root, "moov");
    if (!moov) return MP4_ERR_NO_BOX;
    mp4_box *c = moov->child;
    for (int64_t i = 0; c && i < moov->count; ++i, c = c->next) {
        if (!is(c, "trak")) continue;
        mp4_box *stbl = path(c, {"mdia", "minf", "stbl"});
        if (!stbl) return MP4_ERR_NO_BOX;
        mp4_box *stco = mp4_box_find(stbl, "stco");
        if (!stco) {
            if (mp4_box_find(stbl, "co64")) continue;  // made after an earlier switch
            return MP4_ERR_NO_BOX;
        }
        const uint64_t n = table_count(stco, 0);
        auto *p = static_cast<uint8_t *>(std::calloc(1, 4 + 8 * n + 8));
        if (!p) {
            MLOG_TREE(1, "err: switch_to_large_file() failed when calloc memory. %s:%d.\n", MP4_LIB_AT);
            return MP4_ERR_MEM;
        }
        be_put32(p, uint32_t(n));
        for (uint64_t k = 0; k < n; ++k) be_put64(p + 4 + 8 * k, be_get32(stco->data + 4 + 4 * k));
        std::free(stco->data);
        stco->data = p;
        stco->data_cap = 4 + 8 * n + 8;
        stco->size = 12 + 4 + 8 * n;
        std::memcpy(stco->type, "co64", 4);
    }
    return 0;
}

// ---- finalising ---------------------------------------------------------------------------------

namespace {

// Container sizes are the sums of their children; the leaves hold their own sizes.
uint64_t sum_sizes(mp4_box *b) {
    if (b->count == 0) return b->size;
    uint64_t s = 8;
    mp4_box *c = b->child;
    for (int64_t i = 0; c && i < b->count; ++i, c = c->next) s += sum_sizes(c);
    b->size = s;
    return s;
}

// Sizes of moov and everything in it, the skip box (filling the reserve when the header fits in
// it with a skip of at least its own 8 bytes, else 8) and the root.
long layout_sizes(mp4_file *f) {
    mp4_box *ftyp = mp4_box_find(f->root, "ftyp"), *moov = mp4_box_find(f->root, "moov"),
            *skip = mp4_box_find(f->root, "skip"), *wide = mp4_box_find(f->root, "wide"),
            *mdat = mp4_box_find(f->root, "mdat");
    if (!ftyp || !moov || !skip || !wide || !mdat) return MP4_ERR_NO_BOX;
    sum_sizes(moov);
    skip->size = 8;
    wide->size = 8;
    const uint64_t fixed = ftyp->size + moov->size + wide->size + 8;  // 8: the mdat header
    if (fixed + 8 <= MP4_HEADER_RESERVE) skip->size = MP4_HEADER_RESERVE - fixed;
    mdat->size = 8 + f->data_len;
    f->root->size = ftyp->size + moov->size + skip->size + wide->size + mdat->size;
    return 0;
}

uint64_t header_size(const mp4_file *f) {
    return f->root->size - f->data_len;
}

// Links node into parent's ring right after `after` (a child of parent).
void insert_after(mp4_box *parent, mp4_box *node, mp4_box *after) {
    node->parent = parent;
    node->prev = after;
    node->next = after->next;
    after->next->prev = node;
    after->next = node;
    ++parent->count;
}

// Gives a leaf node the payload bytes (version and flags apart).
long set_payload(mp4_box *b, const std::vector<uint8_t> &bytes) {
    auto *p = static_cast<uint8_t *>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (!p) return MP4_ERR_MEM;
    if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    std::free(b->data);
    b->data = p;
    b->data_cap = bytes.size();
    b->size = 12 + bytes.size();
    return 0;
}

void put32(std::vector<uint8_t> &v, uint64_t x) {
    uint8_t b[4];
    be_put32(b, uint32_t(x));
    v.insert(v.end(), b, b + 4);
}

// The times of a track's samples as the tables give them (ms; the movie and the media time
// scales are both 1000).
struct track_times {
    std::vector<uint64_t> delta;  // time-to-sample, per sample in decoding order
    std::vector<uint64_t> comp;   // composition offset per sample; empty when all are 0
    uint64_t empty = 0;           // movie time of the first presented sample (an empty edit)
    uint64_t media_start = 0;     // media time the presentation starts at
    uint64_t span = 0;            // presented length
    uint64_t media = 0;           // the sum of the deltas
    bool edit() const { return empty || media_start; }
};

// From the ticks as written: decoding times are the ticks in rising order (pictures are written
// in decoding order with their presentation ticks, which go back and forth by a few pictures:
// sorting within a window of 16 gives the order they are presented in), and each sample's
// composition offset brings it back to its own tick. Audio is presented as it comes.
track_times times_of(const mp4_track *t, bool video) {
    track_times r;
    const uint64_t n = t->samples;
    if (!n || !t->ticks) return r;
    const uint64_t *p = t->ticks;
    std::vector<uint64_t> dts(n);
    if (video) {
        constexpr uint64_t k_window = 16;
        std::vector<uint64_t> heap;
        auto push = [&](uint64_t v) {
            heap.push_back(v);
            std::push_heap(heap.begin(), heap.end(), std::greater<uint64_t>());
        };
        for (uint64_t k = 0; k <= k_window && k < n; ++k) push(p[k]);
        for (uint64_t k = 0; k < n; ++k) {
            std::pop_heap(heap.begin(), heap.end(), std::greater<uint64_t>());
            const uint64_t v = heap.back();
            heap.pop_back();
            dts[k] = k ? std::max(v, dts[k - 1]) : v;
            if (k + k_window + 1 < n) push(p[k + k_window + 1]);
        }
    } else {
        for (uint64_t k = 0; k < n; ++k) dts[k] = k ? std::max(p[k], dts[k - 1]) : p[k];
    }
    const uint64_t base = dts[0];
    // The deepest reordering: every composition offset is made at least 0 by it.
    uint64_t lead = 0;
    for (uint64_t k = 0; video && k < n; ++k)
        if (dts[k] > p[k] && dts[k] - p[k] <= MP4_TICK_JUMP_MS) lead = std::max(lead, dts[k] - p[k]);
    std::vector<uint64_t> comp(n);
    bool any_comp = false;
    for (uint64_t k = 0; video && k < n; ++k) {
        const int64_t c = int64_t(p[k]) - int64_t(dts[k]) + int64_t(lead);
        comp[k] = c > 0 ? uint64_t(c) : 0;
        any_comp = any_comp || comp[k] != 0;
    }
    r.delta.resize(n);
    for (uint64_t k = 0; k + 1 < n; ++k) r.delta[k] = std::min<uint64_t>(dts[k + 1] - dts[k], 0xFFFFFFFFu);
    // The last sample lasts as long as the one before it.
    r.delta[n - 1] = n >= 2 ? r.delta[n - 2] : 0;
    uint64_t first = UINT64_MAX, last = 0;
    for (uint64_t k = 0; k < n; ++k) {
        const uint64_t at = dts[k] - base + comp[k];
        first = std::min(first, at);
        last = std::max(last, at);
        r.media += r.delta[k];
    }
    r.media_start = first;
    r.empty = base + first - lead;
    r.span = std::max<uint64_t>(last + r.delta[n - 1] - first, 1);
    if (any_comp) r.comp = std::move(comp);
    return r;
}

// Fills one trak of a header (the file's own tree when it is finalised, a copy of it when it is
// published) from its track: sample description, time tables, edit list, the media and track
// headers. The track's length on the movie's time line goes to *movie_duration.
long fill_trak(mp4_file *file, mp4_box *trak, mp4_track *t, uint64_t *movie_duration) {
#define STEP_FAIL(step, rc)                                                            \
    do {                                                                               \
        MLOG_TREE(1, "err: mp4_adjust_box(writer[%p) failed when " step "(). %s:%d\n", \
                  static_cast<void *>(file), MP4_LIB_AT);                              \
        return (rc);                                                                   \
    } while (0)
    mp4_box *tkhd = mp4_box_find(trak, "tkhd");
    if (!tkhd || !tkhd->data || tkhd->size < 12 + 80) return MP4_ERR_NO_BOX;
    const bool audio = be_get16(tkhd->data + 32) != 0;
    const uint64_t track_id = be_get32(tkhd->data + 8);
    mp4_box *mdhd = path(trak, {"mdia", "mdhd"}), *hdlr = path(trak, {"mdia", "hdlr"}),
            *minf = path(trak, {"mdia", "minf"});
    mp4_box *mhd = minf ? mp4_box_find(minf, audio ? "smhd" : "vmhd") : nullptr;
    mp4_box *dinf = minf ? mp4_box_find(minf, "dinf") : nullptr;
    mp4_box *stbl = minf ? mp4_box_find(minf, "stbl") : nullptr;
    mp4_box *offsets = stbl ? mp4_box_find(stbl, file->large ? "co64" : "stco") : nullptr;
    mp4_box *stsz = stbl ? mp4_box_find(stbl, "stsz") : nullptr;
    mp4_box *stss = stbl && !audio ? mp4_box_find(stbl, "stss") : nullptr;
    mp4_box *stsd = stbl ? mp4_box_find(stbl, "stsd") : nullptr;
    mp4_box *stts = stbl ? mp4_box_find(stbl, "stts") : nullptr;
    mp4_box *stsc = stbl ? mp4_box_find(stbl, "stsc") : nullptr;
    if (!mdhd || !hdlr || !mhd || !dinf || !offsets || !stsz || (!audio && !stss) || !stsd || !stts || !stsc)
        return MP4_ERR_NO_BOX;

    mp4_box *entry = nullptr;
    if (new_box(&entry, nullptr, audio ? "mp4a" : "avc1", 0) != 0) {
        if (audio) STEP_FAIL("mp4_new_box(mp4a)", MP4_ERR_MEM);
        STEP_FAIL("mp4_new_box(avc1)", MP4_ERR_MEM);
    }
    long rc;
    if (audio) {
        const mp4_aac_data *a = file->aac.adts.list;
        if (!a || a->sr_index > 11) {
            mp4_box_destroy(entry);
            MLOG_TREE(1,
                      "err: mp4_adjust_box(writer[%p) failed because sample frequency rate with index[%ld]is "
                      "not correct. %s:%d\n",
                      static_cast<void *>(file), a ? long(a->sr_index) : -1L, MP4_LIB_AT);
            return MP4_ERR_PARAM_VALUE;
        }
        rc = set_aac_audio_sample_desc(entry, 1, mp4_aac_sample_rate(a->sr_index), a->object_type,
                                       a->sr_index, a->channels);
        if (rc != 0) {
            mp4_box_destroy(entry);
            STEP_FAIL("set_aac_audio_sample_desc", rc);
        }
    } else {
        rc = set_h264_visual_sample_desc(entry, 1, k_maker, sizeof k_maker - 1, &file->h264);
        if (rc != 0) {
            mp4_box_destroy(entry);
            STEP_FAIL("set_h264_visual_sample_desc", rc);
        }
    }
    rc = set_stsd_box(stsd, entry);
    mp4_box_destroy(entry);
    if (rc != 0) STEP_FAIL("set_stsd_box", rc);

    const track_times tt = times_of(t, !audio);
    // The time-to-sample table: one entry per sample, merged into runs.
    for (uint64_t k = 0; k < tt.delta.size(); ++k)
        if ((rc = set_stts_box(stts, 1, tt.delta[k])) != 0) STEP_FAIL("mp4_adjust_stts", rc);
    if ((rc = mp4_adjust_stts(stts)) != 0) STEP_FAIL("mp4_adjust_stts", rc);
    if (!tt.comp.empty()) {
        // Composition offsets, in runs, right after the time-to-sample table.
        std::vector<uint8_t> pl;
        put32(pl, 0);
        uint64_t runs = 0;
        for (uint64_t k = 0; k < tt.comp.size();) {
            uint64_t j = k;
            while (j < tt.comp.size() && tt.comp[j] == tt.comp[k]) ++j;
            put32(pl, j - k);
            put32(pl, tt.comp[k]);
            ++runs;
            k = j;
        }
        be_put32(pl.data(), uint32_t(runs));
        mp4_box *ctts = nullptr;
        if (new_box(&ctts, stbl, "ctts", 1) != 0 || set_payload(ctts, pl) != 0) {
            if (ctts) mp4_box_destroy(ctts);
            STEP_FAIL("set_ctts_box", MP4_ERR_MEM);
        }
        insert_after(stbl, ctts, stts);
    }
    if ((rc = set_stsc_box(stsc, 1, 1, 1)) != 0) STEP_FAIL("set_stsc_box", rc);
    if (audio) {
        if ((rc = set_smhd_box(mhd, 0, 0)) != 0) STEP_FAIL("set_smhd_box", rc);
    } else if ((rc = set_vmhd_box(mhd)) != 0) {
        STEP_FAIL("set_vmhd_box", rc);
    }
    if ((rc = set_hdlr_box(hdlr, 0, audio ? "soun" : "vide", k_author, sizeof k_author - 1)) != 0)
        STEP_FAIL("set_hdlr_box", rc);
    // Never 0 (a one-sample track still lasts a tick), at most what the 32-bit field holds.
    const uint64_t media = std::clamp<uint64_t>(tt.media, 1, 0xFFFFFFFFu);
    if ((rc = set_mdhd_box(mdhd, 0, k_timescale, media, k_language)) != 0) STEP_FAIL("set_mdhd_box", rc);
    uint64_t length = tt.span;
    if (tt.edit()) {
        // The track starts where its first sample is presented: an empty edit up to there, then
        // the media from its first presented sample on.
        std::vector<uint8_t> pl;
        put32(pl, tt.empty ? 2 : 1);
        if (tt.empty) {
            put32(pl, std::min<uint64_t>(tt.empty, 0xFFFFFFFFu));
            put32(pl, 0xFFFFFFFFu);  // media_time -1: nothing is presented
            put32(pl, 0x00010000);   // rate 1.0
        }
        put32(pl, std::min<uint64_t>(tt.span, 0xFFFFFFFFu));
        put32(pl, std::min<uint64_t>(tt.media_start, 0x7FFFFFFFu));
        put32(pl, 0x00010000);
        mp4_box *edts = nullptr, *elst = nullptr;
        if (new_box(&edts, trak, "edts", 0) != 0) STEP_FAIL("set_edts_box", MP4_ERR_MEM);
        if (new_box(&elst, edts, "elst", 1) != 0 || set_payload(elst, pl) != 0) {
            if (elst) mp4_box_destroy(elst);
            mp4_box_destroy(edts);
            STEP_FAIL("set_elst_box", MP4_ERR_MEM);
        }
        mp4_box_append(edts, elst);
        insert_after(trak, edts, tkhd);
        length += tt.empty;
    }
    length = std::clamp<uint64_t>(length, 1, 0xFFFFFFFFu);
    const mp4_h264_data *sps = file->h264.sps.list;
    if ((rc = set_tkhd_box(tkhd, 0, track_id, length, audio, audio || !sps ? 0 : sps->width,
                           audio || !sps ? 0 : sps->height)) != 0)
        STEP_FAIL("set_tkhd_box", rc);
    t->duration = media;
    *movie_duration = std::max(*movie_duration, length);
    return 0;
#undef STEP_FAIL
}

// The track record of a trak of the file's tree; none when it has none.
mp4_track *track_of(mp4_file *file, const mp4_box *trak) {
    mp4_track *t = file->tracks.list;
    for (uint64_t i = 0; t && i < file->tracks.count; ++i, t = t->next)
        if (t->trak == trak) return t;
    return nullptr;
}

// Writes moov and everything in it, in the order of the layout.
long write_moov(FILE *fp, mp4_box *moov, bool large) {
    long rc;
    mp4_box *b = nullptr;
    if ((rc = mp4_box_write(fp, moov, 0)) != 0) return rc;
    if ((rc = mp4_write_box(moov, &b, fp, "mvhd", 1)) != 0) return rc;
    mp4_box *trak = moov->child;
    for (int64_t i = 0; trak && i < moov->count; ++i, trak = trak->next) {
        if (!is(trak, "trak")) continue;
        mp4_box *mdia = nullptr, *minf = nullptr, *dinf = nullptr, *stbl = nullptr, *tkhd = nullptr;
        if ((rc = mp4_box_write(fp, trak, 0)) != 0) return rc;
        if ((rc = mp4_write_box(trak, &tkhd, fp, "tkhd", 1)) != 0) return rc;
        const bool video = be_get16(tkhd->data + 32) == 0;
        if (mp4_box *edts = mp4_box_find(trak, "edts")) {
            if ((rc = mp4_box_write(fp, edts, 0)) != 0) return rc;
            if ((rc = mp4_write_box(edts, &b, fp, "elst", 1)) != 0) return rc;
        }
        if ((rc = mp4_write_box(trak, &mdia, fp, "mdia", 0)) != 0) return rc;
        if ((rc = mp4_write_box(mdia, &b, fp, "mdhd", 1)) != 0) return rc;
        if ((rc = mp4_write_box(mdia, &b, fp, "hdlr", 1)) != 0) return rc;
        if ((rc = mp4_write_box(mdia, &minf, fp, "minf", 0)) != 0) return rc;
        if ((rc = mp4_write_box(minf, &b, fp, video ? "vmhd" : "smhd", 1)) != 0) return rc;
        if ((rc = mp4_write_box(minf, &dinf, fp, "dinf", 0)) != 0) return rc;
        if ((rc = mp4_write_box(dinf, &b, fp, "dref", 1)) != 0) return rc;
        if ((rc = mp4_write_box(minf, &stbl, fp, "stbl", 0)) != 0) return rc;
        for (const char *t : {"stsd", "stts"})
            if ((rc = mp4_write_box(stbl, &b, fp, t, 1)) != 0) return rc;
        if (mp4_box_find(stbl, "ctts") && (rc = mp4_write_box(stbl, &b, fp, "ctts", 1)) != 0) return rc;
        for (const char *t : {"stsc", "stsz"})
            if ((rc = mp4_write_box(stbl, &b, fp, t, 1)) != 0) return rc;
        if ((rc = mp4_write_box(stbl, &b, fp, large ? "co64" : "stco", 1)) != 0) return rc;
        if (video && (rc = mp4_write_box(stbl, &b, fp, "stss", 1)) != 0) return rc;
    }
    return 0;
}

// The bytes a writer makes into a string (an in-memory stream); MP4_ERR_WRITE when it fails.
template <typename F>
long to_bytes(std::string *out, F write) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *m = open_memstream(&buf, &len);
    if (!m) return MP4_ERR_MEM;
    long rc = write(m);
    if (std::fclose(m) != 0 && rc == 0) rc = MP4_ERR_WRITE;
    if (rc == 0) out->assign(buf, len);
    std::free(buf);
    return rc;
}

// A copy of a box and everything below it.
mp4_box *clone_box(const mp4_box *b) {
    mp4_box *c = nullptr;
    if (new_box(&c, nullptr, b->type, 0) != 0) return nullptr;
    c->size = b->size;
    c->version_flags = b->version_flags;
    if (b->data && b->data_cap) {
        c->data = static_cast<uint8_t *>(std::malloc(b->data_cap));
        if (!c->data) {
            std::free(c);
            return nullptr;
        }
        std::memcpy(c->data, b->data, b->data_cap);
        c->data_cap = b->data_cap;
    }
    const mp4_box *k = b->child;
    for (int64_t i = 0; k && i < b->count; ++i, k = k->next) {
        mp4_box *kc = clone_box(k);
        if (!kc) {
            mp4_box_destroy(c);
            return nullptr;
        }
        mp4_box_append(c, kc);
    }
    return c;
}

// The moov of the file as it stands, as bytes: a copy of the tree with the tracks that have
// samples, filled as finalising would. 1 when no track has a sample.
long render_moov(mp4_file *file, std::string *out) {
    mp4_box *moov = mp4_box_find(file->root, "moov");
    if (!moov) return MP4_ERR_NO_BOX;
    mp4_box *copy = nullptr;
    if (new_box(&copy, nullptr, "moov", 0) != 0) return MP4_ERR_MEM;
    struct guard {
        mp4_box *b;
        ~guard() { mp4_box_destroy(b); }
    } g{copy};
    uint64_t movie_duration = 0;
    bool any = false;
    const mp4_box *c = moov->child;
    for (int64_t i = 0; c && i < moov->count; ++i, c = c->next) {
        mp4_track *t = is(c, "trak") ? track_of(file, c) : nullptr;
        if (is(c, "trak") && (!t || !t->samples)) continue;
        mp4_box *cc = clone_box(c);
        if (!cc) return MP4_ERR_MEM;
        mp4_box_append(copy, cc);
        if (!t) continue;
        if (long rc = fill_trak(file, cc, t, &movie_duration)) return rc;
        any = true;
    }
    if (!any) return 1;
    mp4_box *mvhd = mp4_box_find(copy, "mvhd");
    if (!mvhd) return MP4_ERR_NO_BOX;
    if (long rc = set_mvhd_box(mvhd, 0, k_timescale, movie_duration, file->next_track_id)) return rc;
    sum_sizes(copy);
    return to_bytes(out, [&](FILE *m) { return write_moov(m, copy, file->large); });
}

// Zero bytes over [off, off + len): the room a published header left behind.
int zero_at(int fd, uint64_t off, uint64_t len) {
    if (!len) return 0;
    if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(off), off_t(len)) == 0) return 0;
    const std::string zeros(std::min<uint64_t>(len, 65536), '\0');
    for (uint64_t done = 0; done < len;) {
        const uint64_t n = std::min<uint64_t>(zeros.size(), len - done);
        if (int e = put_at(fd, zeros.substr(0, n), off + done)) return e;
        done += n;
    }
    return 0;
}

}  // namespace

namespace {

// Puts a header (moov bytes) into the place not in force, then makes it the one in force. The
// file's skeleton (ftyp, a skip over both places, wide and an mdat running to the end of the
// file) is written first when nothing was published yet. 0, 1 when it does not fit a place, or a
// system error number.
long put_header(mp4_file *file, const std::string &moov) {
    const int fd = fileno(file->fp);
    if (moov.size() + 8 > MP4_SLOT_ROOM) return 1;
    const std::string ftyp = box_header(20, "ftyp") + "isom" + std::string(4, '\0') + "isom";
    int e = 0;
    if (!file->slot) {
        e = put_at(fd, ftyp + box_header(MP4_HEADER_RESERVE - 16 - 20, "skip"), 0);
        if (!e) e = put_at(fd, box_header(8, "wide") + box_header(0, "mdat"), MP4_HEADER_RESERVE - 16);
        if (e) return e;
        file->reserve_used = std::max<uint64_t>(file->reserve_used, 28);
    }
    if (file->slot == 1) {
        // At MP4_SLOT_B, hidden behind the moov in force and its skip box; in force once the box
        // at 20 is a skip box reaching to it.
        const std::string b = moov + box_header(MP4_HEADER_RESERVE - 16 - MP4_SLOT_B - moov.size(), "skip");
        if ((e = put_at(fd, b, MP4_SLOT_B)) != 0) return e;
        file->reserve_used = std::max<uint64_t>(file->reserve_used, MP4_SLOT_B + b.size());
        if ((e = put_at(fd, box_header(MP4_SLOT_ROOM, "skip"), 20)) != 0) return e;
        file->slot = 2;
        return 0;
    }
    // At 20: all but its first 8 bytes go behind the skip box there, then those 8.
    const std::string a = moov + box_header(MP4_HEADER_RESERVE - 16 - 20 - moov.size(), "skip");
    if ((e = put_at(fd, a.substr(8), 28)) != 0) return e;
    file->reserve_used = std::max<uint64_t>(file->reserve_used, 20 + a.size());
    if ((e = put_at(fd, a.substr(0, 8), 20)) != 0) return e;
    file->slot = 1;
    return 0;
}

}  // namespace

namespace {

// ---- the journal ----------------------------------------------------------------------------------
//
// Layout: the 8 bytes "mp4jnl02", then records: 32-bit payload length, the payload's CRC-32, the
// payload. Payloads, all numbers big-endian:
//   'I' the tie, first and only there: the length (32) of the file's first media data it covers
//       (at most MP4_JOURNAL_TIE_BYTES from MP4_HEADER_RESERVE on) and their CRC-32 (32);
//   'T' track: track_ID (32), video (8), then the track's SPS, PPS and AAC configurations, each
//       list a 32-bit count of 16-bit lengths with their bytes;
//   'S' samples of a track: track_ID (32), large (8), count (32), then per sample its offset (64),
//       size (32), tick (64) and key flag (8).
// Journals of "mp4jnl01" (written before the tie) have the same records without the tie.
constexpr char k_journal_magic[] = "mp4jnl02";
constexpr char k_journal_magic_untied[] = "mp4jnl01";
constexpr uint64_t k_journal_tie_payload = 9;
constexpr uint64_t k_journal_entry = 21;
constexpr uint64_t k_journal_batch = 4096;  // samples in one record at most
constexpr uint64_t k_journal_max_tracks = 16;

std::string journal_path(const char *path) {
    return std::string(path) + MP4_JOURNAL_SUFFIX;
}

void put8(std::string &s, uint64_t v) {
    s.push_back(char(uint8_t(v)));
}
void put32s(std::string &s, uint64_t v) {
    char b[4];
    be_put32(b, uint32_t(v));
    s.append(b, 4);
}
void put64s(std::string &s, uint64_t v) {
    char b[8];
    be_put64(b, v);
    s.append(b, 8);
}

void journal_record(std::string &out, const std::string &payload) {
    put32s(out, payload.size());
    put32s(out, crc32_update(0, payload.data(), int64_t(payload.size())));
    out += payload;
}

template <typename R>
void put_conf_list(std::string &s, const R *list, uint64_t skip, uint64_t count) {
    const R *r = list;
    for (uint64_t i = 0; r && i < skip; ++i) r = r->next;
    put32s(s, count);
    for (uint64_t i = 0; i < count; ++i, r = r ? r->next : r) {
        const uint64_t len = r && r->data ? std::min<uint64_t>(r->len, 0xFFFF) : 0;
        s.push_back(char(len >> 8));
        s.push_back(char(len & 0xFF));
        if (len) s.append(reinterpret_cast<const char *>(r->data), len);
    }
}

// Appends to the journal what the last publication into it left out: the tracks made since and
// every track's new samples. Opens the journal (the whole file so far) on the first call. 0 or
// the system error number; what was appended counts only when all of it was written.
// The CRC-32 of `len` bytes of a file from `off` on; false when they cannot all be read.
bool crc_of_range(int fd, uint64_t off, uint64_t len, uint32_t *crc) {
    std::string buf(std::min<uint64_t>(len, 65536), '\0');
    uint32_t c = 0;
    for (uint64_t done = 0; done < len;) {
        const ssize_t r =
            pread(fd, buf.data(), std::min<uint64_t>(buf.size(), len - done), off_t(off + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        c = crc32_update(c, buf.data(), int64_t(r));
        done += uint64_t(r);
    }
    *crc = c;
    return true;
}

long journal_append(mp4_file *file) {
    if (!file->journal_open) {
        const std::string jp = journal_path(path_of(file));
        // The tie: the first media data, written already and never written again.
        const uint64_t tie_len = std::min(file->data_len, MP4_JOURNAL_TIE_BYTES);
        uint32_t tie_crc = 0;
        if (!crc_of_range(fileno(file->fp), MP4_HEADER_RESERVE, tie_len, &tie_crc))
            return errno ? errno : EIO;
        std::string tie;
        put8(tie, 'I');
        put32s(tie, tie_len);
        put32s(tie, tie_crc);
        std::string head(k_journal_magic, 8);
        journal_record(head, tie);
        const int fd = open(jp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return errno ? errno : EIO;
        if (int e = put_at(fd, head, 0)) {
            close(fd);
            unlink(jp.c_str());
            return e;
        }
        file->journal_fd = fd;
        file->journal_open = 1;
        file->journal_pos = head.size();
    }
    std::string out;
    uint64_t sps_at = 0, pps_at = 0, aac_at = 0;
    struct progress {
        mp4_track *t;
        uint64_t samples, keys;
    };
    std::vector<progress> done;
    mp4_track *t = file->tracks.list;
    for (uint64_t i = 0; t && i < file->tracks.count; ++i, t = t->next) {
        const uint64_t my_sps = sps_at, my_pps = pps_at, my_aac = aac_at;
        sps_at += t->conf_sps;
        pps_at += t->conf_pps;
        aac_at += t->conf_aac;
        if (!t->trak) continue;
        mp4_box *tkhd = mp4_box_find(t->trak, "tkhd");
        mp4_box *stbl = path(t->trak, {"mdia", "minf", "stbl"});
        mp4_box *stsz = stbl ? mp4_box_find(stbl, "stsz") : nullptr;
        mp4_box *offsets = stbl ? mp4_box_find(stbl, file->large ? "co64" : "stco") : nullptr;
        mp4_box *stss = stbl ? mp4_box_find(stbl, "stss") : nullptr;
        if (!tkhd || !tkhd->data || tkhd->size < 12 + 12 || !stsz || !offsets) return MP4_ERR_NO_BOX;
        const uint64_t id = be_get32(tkhd->data + 8);
        if (!t->journal_described) {
            std::string p;
            put8(p, 'T');
            put32s(p, id);
            put8(p, t->is_video ? 1 : 0);
            put_conf_list(p, file->h264.sps.list, my_sps, t->conf_sps);
            put_conf_list(p, file->h264.pps.list, my_pps, t->conf_pps);
            put_conf_list(p, file->aac.adts.list, my_aac, t->conf_aac);
            journal_record(out, p);
        }
        // The new samples, from the tables: sizes, offsets, ticks and the key samples' numbers.
        uint64_t k = t->journal_samples, key_at = t->journal_keys;
        const uint64_t keys = stss ? table_count(stss, 0) : 0;
        while (k < t->samples) {
            const uint64_t n = std::min(k_journal_batch, t->samples - k);
            std::string p;
            p.reserve(10 + n * k_journal_entry);
            put8(p, 'S');
            put32s(p, id);
            put8(p, file->large ? 1 : 0);
            put32s(p, n);
            for (uint64_t j = k; j < k + n; ++j) {
                const uint64_t off =
                    file->large ? be_get64(offsets->data + 4 + 8 * j) : be_get32(offsets->data + 4 + 4 * j);
                bool key = false;
                while (key_at < keys && be_get32(stss->data + 4 + 4 * key_at) < j + 1) ++key_at;
                if (key_at < keys && be_get32(stss->data + 4 + 4 * key_at) == j + 1) key = true;
                put64s(p, off);
                put32s(p, be_get32(stsz->data + 8 + 4 * j));
                put64s(p, t->ticks[j]);
                put8(p, key ? 1 : 0);
            }
            journal_record(out, p);
            k += n;
        }
        done.push_back({t, k, key_at});
    }
    if (!out.empty()) {
        if (int e = put_at(file->journal_fd, out, file->journal_pos)) return e;
        file->journal_pos += out.size();
    }
    for (const progress &p : done) {
        p.t->journal_described = 1;
        p.t->journal_samples = p.samples;
        p.t->journal_keys = p.keys;
    }
    return 0;
}

// The latest tick of the file's samples.
uint64_t latest_tick(const mp4_file *file) {
    uint64_t latest = 0;
    const mp4_track *t = file->tracks.list;
    for (uint64_t i = 0; t && i < file->tracks.count; ++i, t = t->next)
        if (t->samples) latest = std::max(latest, t->last_tick);
    return latest;
}

// Said once: what the file holds from the last publication on is lost to a kill.
void warn_unpublished(mp4_file *file, uint64_t header, long why) {
    file->publish_warned = 1;
    const uint64_t from = file->published_ms, latest = latest_tick(file);
    const uint64_t so_far = latest > from ? latest - from : 0;
    MLOG_T(2,
           "warn: mp4_file_publish(file[%p{%s}]) header[%ld] outgrew the room for updates and the journal "
           "failed with syserr[%s]: the media from %lu.%03lu s on (%lu.%03lu s so far) is at risk until "
           "the file is completed. %s:%d\n",
           static_cast<void *>(file), path_of(file), long(header),
           why > 0 ? std::strerror(int(why)) : "bad tables", (unsigned long)(from / 1000),
           (unsigned long)(from % 1000), (unsigned long)(so_far / 1000), (unsigned long)(so_far % 1000),
           MP4_LIB_AT);
}

}  // namespace

long mp4_file_publish(mp4_file *file) {
    if (!file || file->mode != 1 || !file->root || !file->fp) return MP4_ERR_PARAM;
    file->publish_wall = mtime_steady_ms();
    if (long e = write_batch(file)) return e;
    if (file->publish_warned) return 1;
    long rc;
    if (!file->journal_open) {
        std::string moov;
        rc = render_moov(file, &moov);
        if (rc != 0) return rc;
        if (moov.size() + 8 <= MP4_SLOT_ROOM) {
            rc = put_header(file, moov);
            if (rc != 0)
                MLOG_T(
                    1,
                    "err: mp4_file_publish(file[%p{%s}]) failed when write header with syserr[%s]. %s:%d\n",
                    static_cast<void *>(file), path_of(file), std::strerror(int(rc)), MP4_LIB_AT);
            else
                file->published_ms = latest_tick(file);
            return rc;
        }
        // Too large for its place: the reserve keeps the last header that fitted, the journal
        // takes over from here on.
        MLOG_T(3,
               "info: mp4_file_publish(file[%p{%s}]) header[%ld] no longer fits its place in the reserve: "
               "publishes into the journal from %lu ms on. %s:%d\n",
               static_cast<void *>(file), path_of(file), long(moov.size()), (unsigned long)latest_tick(file),
               MP4_LIB_AT);
        if ((rc = journal_append(file)) != 0) {
            warn_unpublished(file, moov.size(), rc);
            return 1;
        }
        file->published_ms = latest_tick(file);
        return 0;
    }
    if ((rc = journal_append(file)) != 0) {
        std::string moov;
        render_moov(file, &moov);
        warn_unpublished(file, moov.size(), rc);
        return 1;
    }
    file->published_ms = latest_tick(file);
    return 0;
}

long mp4_adjust_box(mp4_file *file) {
    if (!file || !file->root) {
        MLOG_TREE(1, "err: mp4_adjust_box(writer[%p) failed with invalid param. %s:%d\n",
                  static_cast<void *>(file), MP4_LIB_AT);
        return MP4_ERR_PARAM;
    }
    if (!file->h264.sps.list && !file->aac.adts.list) {
        MLOG_TREE(1,
                  "err: mp4_adjust_box(writer[%p) failed with param writer->h264.sps.list[%p], "
                  "writer->aac.adts.list[%p]. %s:%d\n",
                  static_cast<void *>(file), static_cast<void *>(file->h264.sps.list),
                  static_cast<void *>(file->aac.adts.list), MP4_LIB_AT);
        return MP4_ERR_PARAM;
    }
    mp4_box *ftyp = mp4_box_find(file->root, "ftyp"), *moov = mp4_box_find(file->root, "moov");
    if (!ftyp || !moov || !mp4_box_find(file->root, "skip") || !mp4_box_find(file->root, "wide") ||
        !mp4_box_find(file->root, "mdat"))
        return MP4_ERR_NO_BOX;
#define STEP_FAIL(step, rc)                                                            \
    do {                                                                               \
        MLOG_TREE(1, "err: mp4_adjust_box(writer[%p) failed when " step "(). %s:%d\n", \
                  static_cast<void *>(file), MP4_LIB_AT);                              \
        return (rc);                                                                   \
    } while (0)

    std::vector<mp4_box *> traks;
    mp4_box *c = moov->child;
    for (int64_t i = 0; c && i < moov->count; ++i, c = c->next)
        if (is(c, "trak")) traks.push_back(c);
    uint64_t movie_duration = 0;
    bool any = false;
    for (mp4_box *trak : traks) {
        mp4_track *t = track_of(file, trak);
        if (!t) {
            MLOG_TREE(
                1, "err: mp4_adjust_box(writer[%p) failed because find track connect to trak failed. %s:%d\n",
                static_cast<void *>(file), MP4_LIB_AT);
            return MP4_ERR_NO_TRACK_RECORD;
        }
        // A track that never got a sample is left out of the file.
        if (t->samples == 0) {
            MLOG_TREE(2, "warn: mp4_adjust_box(writer[%p) leaves out track[%p] without samples. %s:%d\n",
                      static_cast<void *>(file), static_cast<void *>(t), MP4_LIB_AT);
            mp4_box_destroy(trak);
            t->trak = nullptr;
            continue;
        }
        if (long rc = fill_trak(file, trak, t, &movie_duration)) return rc;
        any = true;
    }
    if (!any) {
        MLOG_TREE(1, "err: mp4_adjust_box(writer[%p) failed because sample counts is zero. %s:%d\n",
                  static_cast<void *>(file), MP4_LIB_AT);
        return MP4_ERR_NO_SAMPLES;
    }
    mp4_box *mvhd = mp4_box_find(moov, "mvhd");
    if (!mvhd) return MP4_ERR_NO_BOX;
    long rc = set_mvhd_box(mvhd, 0, k_timescale, movie_duration, file->next_track_id);
    if (rc != 0) STEP_FAIL("set_mvhd_box", rc);
    if ((rc = set_ftyp_box(ftyp, "isom", 4, 0, "isom", 4)) != 0) STEP_FAIL("set_ftyp_box", rc);
    if ((rc = layout_sizes(file)) != 0) STEP_FAIL("set_skip_box", rc);
    return 0;
#undef STEP_FAIL
}

long mp4_file_move_data(mp4_file *file) {
    if (!file || !file->root || !file->fp || !file->path.data) return MP4_ERR_PARAM;
    // Named after the process that writes it, so that an open after its death can tell it stale.
    const std::string temp_path = std::string(file->path.data) + k_temp_mark + std::to_string(getpid()) +
                                  "-" + std::to_string(g_temp_seq.fetch_add(1));
    if (len_str_dup(&file->temp_name, temp_path.size(), temp_path.c_str()) != 0) return MP4_ERR_MEM;
    std::vector<uint8_t> buf;
    try {
        buf.resize(k_copy_chunk);
    } catch (...) {
        MLOG_T(1, "err: mp4_file_move_data() failed with malloc(%ld). %s:%d.\n", long(k_copy_chunk),
               MP4_LIB_AT);
        return MP4_ERR_MEM;
    }
    const uint64_t new_start = header_size(file);
    const char *temp = file->temp_name.data;
    const int out = open(temp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out < 0) {
        const int e = errno;
        MLOG_T(
            1,
            "err: mp4_file_move_data() failed when create temp file[%s] with system error no[%d]. %s:%d.\n",
            temp, e, MP4_LIB_AT);
        return e;
    }
    // The new file keeps the mode the target was given.
    struct stat st;
    if (fstat(fileno(file->fp), &st) == 0) fchmod(out, st.st_mode & 07777);
    const int in = fileno(file->fp);
    int err = 0;
    for (uint64_t done = 0; done < file->data_len && !err;) {
        const uint64_t n = std::min<uint64_t>(k_copy_chunk, file->data_len - done);
        const ssize_t r = pread(in, buf.data(), n, off_t(MP4_HEADER_RESERVE + done));
        if (r <= 0) {
            if (r < 0 && errno == EINTR) continue;
            err = r < 0 ? errno : EIO;
            break;
        }
        for (ssize_t w = 0; w < r && !err;) {
            const ssize_t k =
                pwrite(out, buf.data() + w, size_t(r - w), off_t(new_start + done + uint64_t(w)));
            if (k > 0)
                w += k;
            else if (!(k < 0 && errno == EINTR))
                err = k < 0 ? errno : ENOSPC;
        }
        done += uint64_t(r);
    }
    FILE *nf = err ? nullptr : fdopen(out, "w+b");
    if (!nf) {
        if (!err) err = errno;
        MLOG_T(1,
               "err: mp4_file_move_data() failed when copy data into temp file[%s] with system error "
               "no[%d]. %s:%d.\n",
               temp, err, MP4_LIB_AT);
        close(out);
        unlink(temp);
        return err;
    }
    // Chunk offsets follow the data.
    mp4_box *moov = mp4_box_find(file->root, "moov");
    if (!moov || !mp4_box_find(file->root, "skip")) {
        std::fclose(nf);
        unlink(temp);
        return MP4_ERR_NO_BOX;
    }
    const uint64_t shift = new_start - MP4_HEADER_RESERVE;
    mp4_box *c = moov->child;
    for (int64_t i = 0; c && i < moov->count; ++i, c = c->next) {
        if (!is(c, "trak")) continue;
        mp4_box *stbl = path(c, {"mdia", "minf", "stbl"});
        mp4_box *offsets = stbl ? mp4_box_find(stbl, file->large ? "co64" : "stco") : nullptr;
        if (!offsets) {
            std::fclose(nf);
            unlink(temp);
            return MP4_ERR_NO_BOX;
        }
        const uint64_t n = table_count(offsets, 0);
        for (uint64_t k = 0; k < n; ++k) {
            if (file->large) {
                uint8_t *p = offsets->data + 4 + 8 * k;
                be_put64(p, be_get64(p) + shift);
            } else {
                uint8_t *p = offsets->data + 4 + 4 * k;
                be_put32(p, uint32_t(be_get32(p) + shift));
            }
        }
    }
    // The target stays as it is until the finished file replaces it.
    if (std::fclose(file->fp) != 0) {
        MLOG_T(1, "err: mp4_file_move_data() failed when close file[%s]. %s:%d.\n", path_of(file),
               MP4_LIB_AT);
    }
    file->fp = nf;
    file->data_start = new_start;
    return 0;
}

long mp4_file_write_tree(mp4_file *file) {
    if (!file || !file->fp || !file->root) return MP4_ERR_PARAM;
    if (fseeko(file->fp, 0, SEEK_SET) != 0) {
        MLOG_T(1, "err: mp4_file_write_tree() failed. %s:%d.\n", MP4_LIB_AT);
        return MP4_ERR_SEEK;
    }
    long rc = mp4_adjust_box(file);
    if (rc != 0) {
        MLOG_T(1, "err: mp4_file_write_tree() failed because adjust box failed. %s:%d.\n", MP4_LIB_AT);
        return rc;
    }
    // Offsets and the mdat size must fit their 32-bit fields, also where the data moves behind a
    // header larger than the reserve; else the file turns large here (the header grows with it).
    for (int round = 0; round < 2 && !file->large; ++round) {
        const uint64_t start = std::max(header_size(file), MP4_HEADER_RESERVE);
        if (start + file->data_len <= 0xFFFFFFFFu) break;
        if ((rc = switch_to_large_file(file->root)) != 0 || (rc = layout_sizes(file)) != 0) {
            MLOG_T(1, "err: mp4_file_write_tree() failed because adjust box failed. %s:%d.\n", MP4_LIB_AT);
            return rc;
        }
        file->large = 1;
    }
    const bool move = header_size(file) > MP4_HEADER_RESERVE;
    if (move && (rc = mp4_file_move_data(file)) != 0) {
        MLOG_T(1, "err: mp4_file_write_tree() failed when move data with ret_code[%ld]. %s:%d.\n", rc,
               MP4_LIB_AT);
        return rc;
    }
    // The header as bytes: ftyp, moov, the skip box's header.
    mp4_box *root = file->root, *ftyp = mp4_box_find(root, "ftyp"), *moov = mp4_box_find(root, "moov");
    mp4_box *skip = mp4_box_find(root, "skip");
    if (!ftyp || !moov || !skip) return MP4_ERR_NO_BOX;
    std::string head;
    rc = to_bytes(&head, [&](FILE *m) -> long {
        long r;
        if ((r = mp4_box_write(m, ftyp, 0)) != 0) return r;
        if (std::fwrite(ftyp->data, 1, 12, m) != 12) return MP4_ERR_WRITE;
        if ((r = write_moov(m, moov, file->large != 0)) != 0) return r;
        return mp4_box_write(m, skip, 0);
    });
    if (rc != 0) return rc;
    const int fd = fileno(file->fp);
    int e = 0;
    if (!move && file->slot && moov->size + 8 <= MP4_SLOT_ROOM) {
        // A header was published: the final one takes its place at 20 the same way, so that a kill
        // meanwhile leaves a header in force. The place at 20 must not be in force while it is written.
        if (file->slot == 1 && (rc = put_header(file, head.substr(20, moov->size))) != 0) return rc;
        if ((e = put_at(fd, head.substr(28), 28)) == 0 && (e = put_at(fd, head.substr(0, 20), 0)) == 0)
            e = put_at(fd, head.substr(20, 8), 20);
        file->slot = 1;
    } else {
        e = put_at(fd, head, 0);
    }
    if (e) {
        MLOG_T(1, "err: mp4_write_box() failed. %s:%d.\n", MP4_LIB_AT);
        return MP4_ERR_WRITE;
    }
    // The skip box's room holds zeros, as in a file written in one go.
    const uint64_t used = std::min(file->reserve_used, file->data_start - 16);
    if (!move && used > head.size() && (e = zero_at(fd, head.size(), used - head.size())) != 0) return e;
    std::string tail;
    if (!file->large) {
        tail = box_header(8, "wide") + box_header(8 + file->data_len, "mdat");
    } else {
        tail = box_header(1, "mdat") + std::string(8, '\0');
        be_put64(tail.data() + 8, file->data_len + 16);
    }
    if ((e = put_at(fd, tail, file->data_start - 16)) != 0) {
        MLOG_T(1,
               "err: mp4_file_write_tree() failed when write data into file with system error no[%d]. "
               "%s:%d.\n",
               e, MP4_LIB_AT);
        return e;
    }
    if (std::fflush(file->fp) != 0) return errno ? errno : EIO;
    // Bytes past the data (a sample whose write failed and was taken back, or what a writer wrote
    // after its last publication) are no part of the file.
    struct stat st;
    const uint64_t end = file->data_start + file->data_len;
    if (fstat(fd, &st) == 0 && uint64_t(st.st_size) > end) {
        if (ftruncate(fd, off_t(end)) != 0) return errno;
    }
    // A moved file replaces the target by rename: it must be complete on disk first.
    if (move && fdatasync(fd) != 0) return errno;
    return 0;
}

long mp4_file_destroy(mp4_file *file) {
    if (!file) {
        MLOG_T(1, "err: mp4_file_destroy(file[%p{%s}]) with invalid param. %s:%d\n",
               static_cast<void *>(file), "", MP4_LIB_AT);
        return MP4_ERR_PARAM;
    }
    long rc = 0;
    if (file->mode == 1) {
        // What was gathered is written (or, when that fails, left out) before the file completes.
        write_batch(file);
        // Everything into the journal first: a finalising that fails leaves all of it recoverable.
        if (file->journal_open && !file->publish_warned) journal_append(file);
        rc = mp4_file_write_tree(file);
        if (rc != 0)
            MLOG_T(1, "err: mp4_file_destroy(file[%p{%s}]) failed when mp4_file_write_tree(). %s:%d\n",
                   static_cast<void *>(file), path_of(file), MP4_LIB_AT);
    }
    const bool moved = file->mode == 1 && file->data_start != MP4_HEADER_RESERVE;
    if (file->fp) {
        const int closed = std::fclose(file->fp);
        file->fp = nullptr;
        if (closed != 0 && rc == 0) {
            rc = errno ? errno : EIO;
            MLOG_T(1, "err: mp4_file_destroy(file[%p{%s}]) failed when fclose() with syserr[%s]. %s:%d\n",
                   static_cast<void *>(file), path_of(file), std::strerror(int(rc)), MP4_LIB_AT);
        }
    }
    if (moved) {
        if (rc == 0 && std::rename(file->temp_name.data, file->path.data) != 0) {
            const int e = errno;
            MLOG_T(
                1,
                "err: mp4_file_destroy(file[%p{%s}]) failed when rename() from[%s] with syserr[%s]. %s:%d\n",
                static_cast<void *>(file), path_of(file), file->temp_name.data, std::strerror(e), MP4_LIB_AT);
            rc = e;
        }
        // A move that did not end in the rename leaves the target as it was.
        if (rc != 0) unlink(file->temp_name.data);
    }
    // The journal goes with the completed file; a file that could not be completed keeps it.
    if (file->mode == 1 && rc == 0 && file->path.data) unlink(journal_path(file->path.data).c_str());
    release_handle(file);
    return rc;
}

// ---- completing from the journal ------------------------------------------------------------------

namespace {

struct journal_sample {
    uint64_t offset, size, tick;
    bool key;
};

struct journal_track {
    uint64_t id = 0;
    bool video = false;
    std::vector<std::string> sps, pps, aac;
    std::vector<journal_sample> samples;
    bool ended = false;  // a sample outside the data ended the track
};

// Big-endian fields of a byte range; a read past its end sets `bad` and gives 0.
struct field_reader {
    const uint8_t *p;
    uint64_t n, at = 0;
    bool bad = false;
    uint64_t take(uint64_t w) {
        if (bad || n - at < w) {
            bad = true;
            return 0;
        }
        uint64_t v = 0;
        for (uint64_t i = 0; i < w; ++i) v = v << 8 | p[at + i];
        at += w;
        return v;
    }
    std::string bytes(uint64_t len) {
        if (bad || n - at < len) {
            bad = true;
            return {};
        }
        std::string s(reinterpret_cast<const char *>(p + at), len);
        at += len;
        return s;
    }
};

bool read_conf_list(field_reader &r, std::vector<std::string> *out) {
    const uint64_t count = r.take(4);
    if (r.bad || count > 64) return false;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t len = r.take(2);
        std::string b = r.bytes(len);
        if (r.bad || len == 0) return false;
        out->push_back(std::move(b));
    }
    return true;
}

// What ties a journal to its file: the length and CRC-32 of the file's first media data.
struct journal_tie {
    bool untied = false;  // a journal of "mp4jnl01", written before journals carried a tie
    uint64_t len = 0;
    uint64_t crc = 0;
};

// The tracks of a journal, with the samples its records list, up to the first record that does
// not check (a kill cut it short) or does not make sense. A journal of this format without its
// tie first lists nothing.
std::vector<journal_track> read_journal(const std::string &bytes, journal_tie *tie) {
    std::vector<journal_track> tracks;
    *tie = journal_tie{};
    if (bytes.size() < 8) return tracks;
    tie->untied = bytes.compare(0, 8, k_journal_magic_untied, 8) == 0;
    if (!tie->untied && bytes.compare(0, 8, k_journal_magic, 8) != 0) return tracks;
    bool tied = tie->untied;
    const auto *base = reinterpret_cast<const uint8_t *>(bytes.data());
    for (uint64_t at = 8; bytes.size() - at >= 8;) {
        const uint64_t len = be_get32(base + at), crc = be_get32(base + at + 4);
        if (len == 0 || len > bytes.size() - at - 8) break;
        const uint8_t *payload = base + at + 8;
        if (crc32_update(0, payload, int64_t(len)) != crc) break;
        at += 8 + len;
        field_reader r{payload, len};
        if (!tied) {
            // The tie, or nothing at all.
            if (len != k_journal_tie_payload || r.take(1) != 'I') break;
            tie->len = r.take(4);
            tie->crc = r.take(4);
            if (tie->len > MP4_JOURNAL_TIE_BYTES) break;
            tied = true;
            continue;
        }
        const uint64_t kind = r.take(1), id = r.take(4);
        auto known =
            std::find_if(tracks.begin(), tracks.end(), [&](const journal_track &t) { return t.id == id; });
        if (kind == 'T') {
            journal_track t;
            t.id = id;
            t.video = r.take(1) != 0;
            if (id == 0 || known != tracks.end() || tracks.size() >= k_journal_max_tracks ||
                !read_conf_list(r, &t.sps) || !read_conf_list(r, &t.pps) || !read_conf_list(r, &t.aac) ||
                r.at != r.n)
                break;
            if (t.video ? t.sps.empty() || t.pps.empty() || !t.aac.empty()
                        : t.aac.empty() || !t.sps.empty() || !t.pps.empty())
                break;
            if (!t.video &&
                std::any_of(t.aac.begin(), t.aac.end(), [](const std::string &a) { return a.size() < 2; }))
                break;
            tracks.push_back(std::move(t));
        } else if (kind == 'S') {
            r.take(1);  // large: the offsets tell
            const uint64_t count = r.take(4);
            if (r.bad || known == tracks.end() || count == 0 || (r.n - r.at) != count * k_journal_entry)
                break;
            for (uint64_t i = 0; i < count; ++i) {
                journal_sample s;
                s.offset = r.take(8);
                s.size = r.take(4);
                s.tick = r.take(8);
                s.key = r.take(1) != 0;
                known->samples.push_back(s);
            }
        } else {
            break;
        }
    }
    return tracks;
}

// An H.264 or AAC configuration made of the journal's bytes, in the rings the writer takes.
struct conf_rings {
    std::vector<mp4_h264_data> h264_recs;
    std::vector<mp4_aac_data> aac_recs;
    mp4_h264_conf h264{};
    mp4_aac_conf aac{};
    explicit conf_rings(journal_track &t) {
        h264_recs.resize(t.sps.size() + t.pps.size());
        aac_recs.resize(t.aac.size());
        size_t i = 0;
        for (int ring = 0; ring < 2; ++ring)
            for (std::string &b : ring == 0 ? t.sps : t.pps) {
                mp4_h264_data &d = h264_recs[i++];
                d.len = b.size();
                d.data = reinterpret_cast<uint8_t *>(b.data());
                mp4_h264_ring &r = ring == 0 ? h264.sps : h264.pps;
                ring_append(r.list, &d);
                ++r.count;
            }
        for (size_t k = 0; k < t.aac.size(); ++k) {
            mp4_aac_data &d = aac_recs[k];
            d.len = t.aac[k].size();
            d.data = reinterpret_cast<uint8_t *>(t.aac[k].data());
            ring_append(aac.adts.list, &d);
            ++aac.adts.count;
        }
    }
};

// The first samples (offset and size) of the first video and the first audio track that the
// header in force of a file lists; false when the file does not read.
bool listed_samples(const char *path, std::vector<std::pair<uint64_t, uint64_t>> out[2]) {
    mp4_file *f = mp4_file_create(path, "rb", 2);
    if (!f) return false;
    bool ok = true;
    for (int k = 0; k < 2 && ok; ++k) {
        if (mp4_format_type_is_exist(f->root, k ? "mp4a" : "avc1", 4) != 1) continue;
        mp4_track *t = mp4_file_open_track(f, k ? "aac" : "h264", k ? 3 : 4);
        if (!t) continue;
        if (mp4_track_read_ctx_prepare(t) != 0) {
            ok = false;
            break;
        }
        for (uint64_t n = 1; n <= t->sample_counts; ++n) {
            mp4_sample_info info{};
            if (mp4_track_get_sample_info_by_sample_no(t, n, &info) != 0) {
                ok = false;
                break;
            }
            out[k].emplace_back(info.offset, info.size);
        }
    }
    mp4_file_destroy(f);
    return ok;
}

// Why a journal is not the file's, or null when it is tied to it: its tie names the file's first
// media data, and the samples the file's header in force lists (when it has one) are the
// journal's first ones, track by track. An untied journal needs the header in force.
const char *journal_foreign(const char *path, const journal_tie &tie,
                            const std::vector<journal_track> &tracks, uint64_t in_force) {
    if (!tie.untied) {
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        uint32_t crc = 0;
        const bool read = fd >= 0 && crc_of_range(fd, MP4_HEADER_RESERVE, tie.len, &crc);
        if (fd >= 0) close(fd);
        if (!read || crc != tie.crc) return "its tie names other media data";
    } else if (!in_force) {
        return "a journal without a tie, and no header in force to check it against";
    }
    if (!in_force) return nullptr;
    std::vector<std::pair<uint64_t, uint64_t>> listed[2];
    if (!listed_samples(path, listed)) return "the header in force does not read";
    uint64_t compared = 0;
    for (int k = 0; k < 2; ++k) {
        const auto jt = std::find_if(tracks.begin(), tracks.end(),
                                     [&](const journal_track &t) { return t.video == (k == 0); });
        if (listed[k].empty()) continue;
        if (jt == tracks.end()) return "the header in force lists a track the journal does not";
        const size_t n = std::min(listed[k].size(), jt->samples.size());
        for (size_t i = 0; i < n; ++i)
            if (listed[k][i].first != jt->samples[i].offset || listed[k][i].second != jt->samples[i].size)
                return "its samples are not those of the header in force";
        compared += n;
    }
    if (!compared) return "the header in force shares no sample with it";
    return nullptr;
}

}  // namespace

long mp4_file_complete_from_journal(const char *path, uint64_t in_force) {
#define JOURNAL_LOG(n, tail, ...)                                   \
    MLOG_T(n, "%s: mp4_file_complete_from_journal(path[%s]) " tail, \
           (n) == 1   ? "err"                                       \
           : (n) == 2 ? "warn"                                      \
                      : "info",                                     \
           path ? path : "" __VA_OPT__(, ) __VA_ARGS__)
    if (!path || !*path) return MP4_ERR_PARAM;
    const std::string jp = journal_path(path);
    std::string bytes;
    {
        const int fd = open(jp.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errno == ENOENT ? 1 : errno;
        struct stat st;
        int e = fstat(fd, &st) != 0 ? errno : 0;
        // A journal lists a few dozen bytes a sample: one of gigabytes is no journal of ours, nor
        // is anything but a file.
        if (!e && (!S_ISREG(st.st_mode) || uint64_t(st.st_size) > (uint64_t(1) << 30))) {
            close(fd);
            JOURNAL_LOG(2, "finds no journal it can read beside the file. %s:%d\n", MP4_LIB_AT);
            return 1;
        }
        if (!e) {
            bytes.resize(uint64_t(st.st_size));
            for (uint64_t got = 0; !e && got < bytes.size();) {
                const ssize_t r = pread(fd, bytes.data() + got, bytes.size() - got, off_t(got));
                if (r > 0)
                    got += uint64_t(r);
                else if (r == 0)
                    bytes.resize(got);
                else if (errno != EINTR)
                    e = errno;
            }
        }
        close(fd);
        if (e) {
            JOURNAL_LOG(1, "failed when read the journal with syserr[%s]. %s:%d\n", std::strerror(e),
                        MP4_LIB_AT);
            return e;
        }
    }
    struct stat st;
    if (stat(path, &st) != 0) return errno;
    const uint64_t file_size = uint64_t(st.st_size);
    journal_tie tie;
    std::vector<journal_track> tracks = read_journal(bytes, &tie);
    // Every sample inside the data; one that is not ends its track (what follows it would be
    // presented out of its place).
    uint64_t end = 0, count = 0;
    bool large = false;
    for (journal_track &t : tracks) {
        size_t k = 0;
        for (; k < t.samples.size(); ++k) {
            const journal_sample &s = t.samples[k];
            if (s.offset < MP4_HEADER_RESERVE || s.size == 0 || s.size > file_size ||
                s.offset > file_size - s.size || s.tick > uint64_t(INT64_MAX) || (t.video && s.size <= 4))
                break;
            end = std::max(end, s.offset + s.size);
        }
        t.ended = k < t.samples.size();
        t.samples.resize(k);
        count += k;
        if (!t.samples.empty() && t.samples.back().offset > 0xFFFFFFFFu) large = true;
    }
    if (count <= in_force) {
        JOURNAL_LOG(2,
                    "finds %lu samples in the journal, the header in force %lu: completes from that. %s:%d\n",
                    (unsigned long)count, (unsigned long)in_force, MP4_LIB_AT);
        return 1;
    }
    // A journal of another recording left under this file's name lists samples of that one: its
    // offsets point into the wrong bytes here.
    if (const char *why = journal_foreign(path, tie, tracks, in_force)) {
        JOURNAL_LOG(2, "refuses the journal: it is not this file's (%s); the header in force serves. %s:%d\n",
                    why, MP4_LIB_AT);
        return MP4_JOURNAL_FOREIGN;
    }

    // A write handle over the file as it is, its tables made from the journal, finalised as the
    // writer would have.
    auto *f = static_cast<mp4_file *>(std::calloc(1, sizeof(mp4_file)));
    if (!f || len_str_dup(&f->path, std::strlen(path), path) != 0) {
        std::free(f);
        return MP4_ERR_MEM;
    }
    f->fp = std::fopen(path, "rb+");
    if (!f->fp) {
        const int e = errno;
        release_handle(f);
        return e;
    }
    f->mode = 1;
    f->large = large ? 1 : 0;
    long rc = mp4_file_create_fixed_head(f);
    if (rc != 0) {
        release_handle(f);
        return rc;
    }
    f->data_start = MP4_HEADER_RESERVE;
    f->data_len = end - MP4_HEADER_RESERVE;
    f->write_pos = end;
    f->reserve_used = MP4_HEADER_RESERVE - 16;  // every header published there is cleared
    uint64_t next_id = 1;
    // The AAC records of the handle point to the journal's bytes (`tracks`), which outlive it.
    for (journal_track &jt : tracks) {
        conf_rings conf(jt);
        f->next_track_id = jt.id;
        mp4_track *t = jt.video ? mp4_file_create_track(f, &conf.h264, nullptr, "h264", 4)
                                : mp4_file_create_track(f, nullptr, &conf.aac, "aac", 3);
        if (!t) {
            JOURNAL_LOG(2, "finds a track it cannot make in the journal. %s:%d\n", MP4_LIB_AT);
            release_handle(f);
            return 1;
        }
        next_id = std::max(next_id, jt.id + 1);
        t->wait_key = 0;
        mp4_box *stbl = mp4_bytes::path(t->trak, {"mdia", "minf", "stbl"});
        mp4_box *stsz = stbl ? mp4_box_find(stbl, "stsz") : nullptr;
        mp4_box *offsets = stbl ? mp4_box_find(stbl, f->large ? "co64" : "stco") : nullptr;
        mp4_box *stss = stbl && jt.video ? mp4_box_find(stbl, "stss") : nullptr;
        if (!stsz || !offsets || (jt.video && !stss)) {
            release_handle(f);
            return MP4_ERR_NO_BOX;
        }
        if (!jt.samples.empty()) {
            t->ticks = static_cast<uint64_t *>(std::malloc(jt.samples.size() * sizeof(uint64_t)));
            if (!t->ticks) {
                release_handle(f);
                return MP4_ERR_MEM;
            }
            t->ticks_cap = jt.samples.size();
        }
        for (const journal_sample &s : jt.samples) {
            rc = set_stsz_box(stsz, s.size);
            if (!rc)
                rc = f->large ? set_co64_box(offsets, s.offset) : set_stco_box(offsets, uint32_t(s.offset));
            if (!rc && s.key && stss) rc = set_stss_box(stss, t->samples + 1);
            if (rc) {
                release_handle(f);
                return rc;
            }
            if (!t->samples) t->first_tick = s.tick;
            t->ticks[t->samples++] = s.tick;
            t->last_tick = std::max(t->last_tick, s.tick);
        }
    }
    f->next_track_id = next_id;
    JOURNAL_LOG(3, "completes %lu samples of %lu tracks%s. %s:%d\n", (unsigned long)count,
                (unsigned long)tracks.size(),
                std::any_of(tracks.begin(), tracks.end(), [](const journal_track &t) { return t.ended; })
                    ? " (a track ends at a sample outside the data)"
                    : "",
                MP4_LIB_AT);
    rc = mp4_file_destroy(f);
    if (rc != 0) JOURNAL_LOG(1, "failed when mp4_file_destroy() ret[%ld]. %s:%d\n", rc, MP4_LIB_AT);
    return rc;
#undef JOURNAL_LOG
}
