/*
 * Writes PCM samples to a wave file that gets its real name only once it is complete. wav_open
 * checks the format, opens a ".tmp" file and reserves the header with zeros; wav_write appends
 * blocks and uses their ticks to fill gaps; wav_close fills in the header, syncs and renames. The
 * `written` counter links the steps: it gives the current position for gaps and the sizes in the
 * header. wav_log_open is a front end that opens a dump only if two environment variables ask for
 * it. There is no lock on a wav_file, so calls on one record must not overlap.
 */
#include "mcore/wav.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "mcore/byte_order.h"
#include "mcore/mtime.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("lib.mlib.mcore.wavefile")

namespace {

// Marks a live record. The eight bytes have no terminator, so they are compared with memcmp and
// logged with "%.4s".
constexpr char kTag[8] = {'w', 'a', 'v', 'e', ' ', ' ', ' ', ' '};
// 12 bytes of RIFF and WAVE marks, 24 of format chunk and 8 of data chunk head.
constexpr uint64_t kHeader = 44;
// Limits the silence that one far-off tick can add. For 16 kHz 16-bit mono, at 32,000 bytes a
// second, it is about 32.8 seconds.
constexpr uint64_t kMaxGap = 1048576;
constexpr char kTmpSuffix[] = ".tmp";

// Shared by the whole process and atomic, so dumps opened at the same moment from several threads
// still get different numbers.
std::atomic<int64_t> g_dump_count{0};

// The tag is set as the last step of wav_open. The pointer must be null or point to readable
// memory, as the tag is read through it.
inline bool wav__ok(const wav_file *f) {
    return f && std::memcmp(f->tag, kTag, 8) == 0 && f->fp;
}
inline const char *wav__tag(const wav_file *f) {
    return f ? f->tag : "";
}
inline const char *wav__name(const wav_file *f) {
    return f && f->name ? f->name : "";
}
// Passing a null pointer to "%s" is undefined, and the refused arguments are the ones that get
// logged.
inline const char *s_or_null(const char *s) {
    return s ? s : "(null)";
}

// Keeps the low 16 bits. The values stored with it fit, since wav_open admits at most 2 channels
// and 64 bits.
inline void put16(uint8_t *p, uint64_t v) {
    le_put16(p, uint16_t(v));
}

inline void put32(uint8_t *p, uint64_t v) {
    le_put32(p, v > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(v));  // a dump past 4 GiB cannot say its size
}

// Rewrites the first 44 bytes from the counters in the record and leaves the file position behind
// them, so no samples may be written afterwards.
bool wav__save_file_header(wav_file *f) {
    uint8_t h[kHeader];
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own mark and size field: a file of 32,044 bytes stores 32,036
    // here and 32,000 as data size below.
    put32(h + 4, f->written - 8);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);
    put16(h + 22, f->channels);
    put32(h + 24, f->sample_rate);
    // Bytes per second, for example 16000 * 1 * 16 / 8 = 32000. wav_open has limited the rate so
    // that this fits the field.
    put32(h + 28, f->sample_rate * f->channels * f->sample_bits / 8);
    put16(h + 32, f->channels * f->sample_bits / 8);
    put16(h + 34, f->sample_bits);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, f->written - kHeader);
    const char *step = "fseek";
    if (std::fseek(f->fp, 0, SEEK_SET) == 0) {
        step = "fwrite";
        if (std::fwrite(h, 1, kHeader, f->fp) == kHeader && std::fflush(f->fp) == 0) return true;
    }
    // Saved at once, because the logging calls may change errno.
    const int err = errno;
    MLOG(1, "err: wav__save_file_header(file[%p{%s}]) failed when %s() with syserr[%d{%s}]. %s:%d\r\n",
         static_cast<void *>(f), f->name, step, err, std::strerror(err), MLOG_AT);
    return false;
}

}  // namespace

wav_file *wav_open(const char *filename, const char *mode, const wav_desc *desc) {
    auto bad_param = [&] {
        MLOG(1, "err:wav_open(filename[%s], mod[%s], desc[%p]) failed with invalid param. %s:%d\r\n",
             s_or_null(filename), s_or_null(mode), static_cast<const void *>(desc), MLOG_AT);
        return static_cast<wav_file *>(nullptr);
    };
    // Only the first character of the mode counts, so "wb" works like "w".
    if (!filename || !*filename || !mode || (mode[0] != 'r' && mode[0] != 'w') || !desc) return bad_param();
    const size_t n = std::strlen(filename);
    // One block holds the record, the target name and the temporary name, so a single free
    // releases everything and the two name pointers must not be freed on their own.
    const size_t size = sizeof(wav_file) + 2 * (n + 1) + sizeof kTmpSuffix;
    // Zeroed memory leaves the tag blank, so wav__ok refuses the record until it is complete.
    auto *f = static_cast<wav_file *>(std::calloc(1, size));
    if (!f) {
        MLOG(1,
             "err:wav_open(filename[%s], mod[%s], desc[%p]) failed when malloc(%ld) wav-file object. "
             "%s:%d\r\n",
             filename, mode, static_cast<const void *>(desc), static_cast<long>(size), MLOG_AT);
        return nullptr;
    }
    f->name = reinterpret_cast<char *>(f + 1);
    std::memcpy(f->name, filename, n + 1);
    f->name_len = n;
    f->tmp_name = f->name + n + 1;
    std::memcpy(f->tmp_name, filename, n);
    std::memcpy(f->tmp_name + n, kTmpSuffix, sizeof kTmpSuffix);
    f->mode = mode[0];
    if (f->mode == 'r') {
        MLOG(1, "err:wav_open(filename[%s], mod[%s], desc[%p]) not support 'r' mode now. %s:%d\r\n", filename,
             mode, static_cast<const void *>(desc), MLOG_AT);
        std::free(f);
        return nullptr;
    }
    f->channels = desc->channels;
    f->sample_rate = desc->sample_rate;
    f->sample_bits = desc->sample_bits;
    const char *bad = nullptr;
    uint64_t bad_value = 0;
    // The order matters: channels and sample_bits are known to be good before the rate check
    // divides by their product. For 16-bit stereo the highest rate is 0xFFFFFFFF / 4 = 1073741823.
    if (f->channels != 1 && f->channels != 2) {
        bad = "channels", bad_value = f->channels;
    } else if (!f->sample_bits || f->sample_bits % 8 || f->sample_bits > 64) {
        bad = "sample_bits", bad_value = f->sample_bits;
    } else if (!f->sample_rate || f->sample_rate > 0xFFFFFFFFull / (f->channels * f->sample_bits / 8)) {
        // The header's byte rate is a 32-bit field.
        bad = "sample_rate", bad_value = f->sample_rate;
    }
    if (bad) {
        MLOG(1, "err:wav_open(filename[%s], mod[%s], desc[%p]) file with invalid %s[%ld]. %s:%d\r\n",
             filename, mode, static_cast<const void *>(desc), bad, static_cast<long>(bad_value), MLOG_AT);
        std::free(f);
        return nullptr;
    }
    f->frame_size = f->channels * f->sample_bits / 8;
    f->fp = std::fopen(f->tmp_name, "wb");
    if (!f->fp) {
        const int err = errno;
        MLOG(1,
             "err:wav_open(filename[%s], mod[%s], desc[%p]) file when fopen() with syserr[%d{%s}]. %s:%d\r\n",
             filename, mode, static_cast<const void *>(desc), err, std::strerror(err), MLOG_AT);
        std::free(f);
        return nullptr;
    }
    // Reserves the header's place, so samples land at their final offsets and wav_close only has
    // to overwrite these bytes.
    static const uint8_t zero[kHeader] = {};
    if (std::fwrite(zero, 1, kHeader, f->fp) != kHeader) {
        const int err = errno;
        MLOG(1,
             "err:wav_open(filename[%s], mod[%s], desc[%p]) failed when fwrite() placeholder header with "
             "syserr[%d{%s}]. %s:%d\r\n",
             filename, mode, static_cast<const void *>(desc), err, std::strerror(err), MLOG_AT);
        std::fclose(f->fp);
        ::unlink(f->tmp_name);
        std::free(f);
        return nullptr;
    }
    f->written = kHeader;
    std::memcpy(f->tag, kTag, 8);
    return f;
}

wav_file *wav_log_open(const char *module, const char *type, int64_t id, uint64_t sample_bits,
                       uint64_t sample_rate, uint64_t channels) {
    const char *prefix = std::getenv("wave_log");
    const char *list = std::getenv("wave_log_module");
    // A plain substring search, so the list needs no particular separator.
    if (!module || !prefix || !*prefix || !list || !*list || !std::strstr(list, module)) return nullptr;
    // Counted only after the filter, so calls that want no dump use up no numbers; the first dump
    // gets 1.
    const int64_t count = g_dump_count.fetch_add(1) + 1;
    // The extra 96 bytes cover the date, the time, two 64-bit numbers, the dashes, ".wav" and the
    // terminator.
    const size_t size = std::strlen(prefix) + std::strlen(module) + (type ? std::strlen(type) : 0) + 96;
    char *name = static_cast<char *>(std::malloc(size));
    if (!name) {
        MLOG(1,
             "err: wav_log_open(module[%s], type[%s], id[%ld] sample_bits[%ld], sample_rate[%ld], "
             "channels[%ld]) "
             "failed when malloc(%ld). %s:%d\r\n",
             module, s_or_null(type), static_cast<long>(id), static_cast<long>(sample_bits),
             static_cast<long>(sample_rate), static_cast<long>(channels), static_cast<long>(size), MLOG_AT);
        return nullptr;
    }
    int64_t sec = 0, usec = 0;
    mtime_now(&sec, &usec);
    struct tm tm {};
    mtime_localtime(sec, &tm);
    std::snprintf(name, size, "%s%s-%s%s%04d%02d%02d-%02d%02d%02d-%ld-%ld.wav", prefix, module,
                  type ? type : "", type ? "-" : "", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec, static_cast<long>(id), static_cast<long>(count));
    // wav_desc wants channels, rate, bits, the reverse of this function's parameter order; as all
    // are uint64_t, a mix-up would compile.
    const wav_desc desc{channels, sample_rate, sample_bits};
    wav_file *f = wav_open(name, "w", &desc);
    // wav_open keeps its own copy of the name.
    std::free(name);
    return f;
}

int64_t wav_write(wav_file *file, uint64_t size, const void *data, int64_t tick) {
    // wav__ok must come first: it guards the reads of mode and frame_size, and an open record's
    // frame_size is never 0.
    if (!wav__ok(file) || file->mode != 'w' || !size || !data || size % file->frame_size) {
        MLOG(1,
             "err: wav_write(file[%p{%.4s:%s}], size[%ld], data[%p], tick[%ld]) failed with invalid param. "
             "%s:%d\r\n",
             static_cast<void *>(file), wav__tag(file), wav__name(file), static_cast<long>(size), data,
             static_cast<long>(tick), MLOG_AT);
        return WAV_ERR_PARAM;
    }
    // Where the block belongs, on a whole frame: a byte offset inside a frame would shift every
    // later sample into the wrong channel or byte.
    unsigned __int128 place = 0;
    // 8000 is 8 bits times 1000 ms: tick 1000 at 16 kHz 16-bit mono gives byte 32000. The 128-bit
    // product cannot wrap for a large tick, and a tick of 0 or less leaves the place at 0.
    if (tick > 0)
        place = static_cast<unsigned __int128>(tick) * file->sample_rate * file->sample_bits *
                file->channels / 8000;
    place -= place % file->frame_size;
    const uint64_t have = file->written - kHeader;
    // A place at or before the end adds no silence: the block is appended where the data stop, and
    // nothing is overwritten.
    if (place > have) {
        const unsigned __int128 gap = place - have;
        // Tested before the first write, so a refused block leaves the file as it was and later
        // blocks can still be written.
        if (gap > kMaxGap) {
            MLOG(1,
                 "err: wav_write(file[%p{%.4s:%s}], size[%ld], data[%p], tick[%ld]) failed with invalid tick "
                 "empty "
                 "too long. %s:%d\r\n",
                 static_cast<void *>(file), file->tag, file->name, static_cast<long>(size), data,
                 static_cast<long>(tick), MLOG_AT);
            return WAV_ERR_GAP;
        }
        static const char zero[1024] = {};
        // 28,000 bytes go out as 27 pieces of 1024 and one of 352.
        for (uint64_t left = static_cast<uint64_t>(gap); left;) {
            const size_t n = left < sizeof zero ? static_cast<size_t>(left) : sizeof zero;
            const size_t w = std::fwrite(zero, 1, n, file->fp);
            file->written += w;
            left -= w;
            if (w != n) {
                const int err = errno;
                MLOG(1,
                     "err: wav_write(file[%p{%.4s:%s}], size[%ld], data[%p], tick[%ld]) failed fwrite() with "
                     "syserr[%d{%s}]. %s:%d\r\n",
                     static_cast<void *>(file), file->tag, file->name, static_cast<long>(size), data,
                     static_cast<long>(tick), err, std::strerror(err), MLOG_AT);
                return WAV_ERR_WRITE;
            }
        }
    }
    const size_t w = std::fwrite(data, 1, size, file->fp);
    // Counts what was accepted even when the write falls short, so the header sizes still follow
    // the file.
    file->written += w;
    if (w != size) {
        const int err = errno;
        MLOG(1,
             "err: wav_write(file[%p{%.4s:%s}], size[%ld], data[%p], tick[%ld]) failed fwrite() with "
             "syserr[%d{%s}]. %s:%d\r\n",
             static_cast<void *>(file), file->tag, file->name, static_cast<long>(size), data,
             static_cast<long>(tick), err, std::strerror(err), MLOG_AT);
        return WAV_ERR_WRITE;
    }
    return 0;
}

// Once the argument is accepted the record is freed whatever happens to the file, so the caller
// must not use it again.
int64_t wav_close(wav_file *file) {
    if (!wav__ok(file)) {
        MLOG(1, "err: wav_close(file[%p{%.4s:%s}]) failed with invalid param. %s:%d\r\n",
             static_cast<void *>(file), wav__tag(file), wav__name(file), MLOG_AT);
        return WAV_ERR_PARAM;
    }
    bool ok = true;
    if (file->mode == 'w' && file->written) {
        ok = wav__save_file_header(file);
        if (!ok)
            MLOG(1, "err: wav_close(file[%p{%s}]) failed when wav__save_file_header(). %s:%d\r\n",
                 static_cast<void *>(file), file->name, MLOG_AT);
    }
    // The header step has already flushed the stdio buffer, which fsync does not cover. Syncing
    // before the rename keeps the real name from appearing ahead of the data.
    if (ok && ::fsync(fileno(file->fp)) != 0) ok = false;
    // Runs after a failure too, since the stream must be released; an error here also stops the
    // rename.
    if (std::fclose(file->fp) != 0) ok = false;
    if (ok && std::rename(file->tmp_name, file->name) != 0) {
        const int err = errno;
        MLOG(1, "err: wav_close(file[%p{%s}]) failed when rename() with syserr[%d{%s}]. %s:%d\r\n",
             static_cast<void *>(file), file->name, err, std::strerror(err), MLOG_AT);
        ok = false;
    }
    // A file without its header is no wave file: it does not take the real name.
    if (!ok) ::unlink(file->tmp_name);
    std::memset(file->tag, 0, sizeof file->tag);
    std::free(file);
    return 0;
}
