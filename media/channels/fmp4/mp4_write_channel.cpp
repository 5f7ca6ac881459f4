// The write channel: H.264 and AAC samples into one MP4 file, or into a recording index of MP4
// segments (one folder per local date with its day list, and a root list of the day lists).
//
// Every file named ".mp4" and every listed segment is a whole MP4: a segment is written as
// "<name>.mp4.part", completed (its header written) and renamed before it is listed. A segment name
// already taken in its day folder gets a suffix ("-1", "-2", ...); a root list that exists but
// does not parse is moved aside before a new one is begun.
//
// A recorder killed mid-segment leaves its ".part" readable up to the last second (the writer
// publishes its header every second: into the reserve at the file's start, or into a journal
// beside it, "<name>.mp4.part.jnl", once the header outgrew its place there; the journal goes
// when the segment is completed), and one killed between a rename and the listing leaves an
// unlisted ".mp4". A recorder starting on an index completes every ".part" that no live recorder
// holds (or removes it when nothing in it can be read) and lists it with every unlisted segment:
// after the list its recorder was filling when they continue it, else in a day list of their own.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "fmp4/_fmp4.h"
#include "mcore/file_ex.h"
#include "mcore/mtime.h"
#include "mcore/printf_ex.h"
#include "mmedia/media_internal.h"

PRINTF_EX_MODULE("media.channels.fmp4.mp4_write_channel")

namespace {

constexpr int64_t kDefaultTargetDuration = 300;
// Sample bytes a segment gathers before it writes them (a quarter of a second of a camera's
// 2 Mbit/s; the writer writes them at least twice a second).
constexpr uint64_t kSegmentBatchBytes = 65536;

mp4_write_data *data_of(media_channel *channel) {
    if (!channel || !channel->channel_class ||
        channel->channel_class->channel_on_event != mp4_write_channel_on_event)
        return nullptr;
    return static_cast<mp4_write_data *>(channel->obj.data);
}

struct text {
    char s[512];
};
text chan_str(const media_channel *c) {
    media__global_guard g(MLOG_AT);
    text t;
    std::snprintf(t.s, sizeof t.s, "%s", media__channel_str(c).s);
    return t;
}
text istream_str(const media_istream *s) {
    media__global_guard g(MLOG_AT);
    text t;
    std::snprintf(t.s, sizeof t.s, "%s",
                  media___object_valid(s, media_kind_istream) ? media__istream_str(s).s : "");
    return t;
}

#define CREATE_ERR(tail, ...)                                                                        \
    MLOG_T(1, "err: mp4_write_channel_on_create(channel[%s], event[%s]) " tail, chan_str(channel).s, \
           media__event_str(event).s __VA_OPT__(, ) __VA_ARGS__)
#define WRITE_ERR(tail, ...)                                                                                 \
    MLOG_T(1, "err: mp4_write_channel_on_write(channel[%s], istream[%s], sample[%p{%ld}], event[%p]) " tail, \
           chan_str(channel).s, istream_str(istream).s, static_cast<const void *>(data),                     \
           static_cast<long>(size), static_cast<void *>(event) __VA_OPT__(, ) __VA_ARGS__)
#define FILE_ERR(fn, tail, ...) \
    MLOG_T(1, "err: " fn "(channel[%s]) " tail, chan_str(channel).s __VA_OPT__(, ) __VA_ARGS__)

bool channel_live(const media_channel *c) {
    media__global_guard g(MLOG_AT);
    return media__channel_live(c);
}

bool ends_with_nocase(const std::string &s, const char *tail) {
    const size_t n = std::strlen(tail);
    return s.size() >= n && strncasecmp(s.c_str() + s.size() - n, tail, n) == 0;
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

int64_t now_sec() {
    int64_t sec = 0, usec = 0;
    mtime_now(&sec, &usec);
    return sec;
}

struct tm local_tm(int64_t sec) {
    struct tm t {};
    mtime_localtime(sec, &t);
    return t;
}

std::string fmt(const char *f, int a, int b, int c) {
    char buf[32];
    std::snprintf(buf, sizeof buf, f, a, b, c);
    return buf;
}

uint64_t be32(const uint8_t *p) {
    return (uint64_t(p[0]) << 24) | (uint64_t(p[1]) << 16) | (uint64_t(p[2]) << 8) | p[3];
}

// The NAL units of a length-prefixed payload: whether one holds a slice (types 1 to 5) or an IDR
// slice (type 5), and the first SPS and PPS. A length running past the payload ends the walk.
struct nal_scan {
    bool slice = false, idr = false;
    const uint8_t *sps = nullptr, *pps = nullptr;
    uint64_t sps_len = 0, pps_len = 0;
};
nal_scan scan_nals(const uint8_t *p, uint64_t size) {
    nal_scan s;
    for (uint64_t pos = 0; size - pos > 4;) {
        const uint64_t n = be32(p + pos);
        if (n > size - pos - 4) break;
        if (n) {
            const unsigned type = p[pos + 4] & 0x1F;
            s.slice = s.slice || (type >= 1 && type <= 5);
            s.idr = s.idr || type == 5;
            if (type == 7 && !s.sps) s.sps = p + pos + 4, s.sps_len = n;
            if (type == 8 && !s.pps) s.pps = p + pos + 4, s.pps_len = n;
        }
        pos += 4 + n;
    }
    return s;
}

// The input streams of the channel get an empty track slot (a new file takes their samples).
void clear_track_slots(media_channel *channel) {
    media__global_guard g(MLOG_AT);
    media_istream *is = channel->istreams;
    for (uint64_t i = 0; is && i < channel->istream_counts; ++i, is = is->chl_next) is->obj.data = nullptr;
}

// Asks the producer of an input stream for a key frame: "idr" on the channel of its linked output
// stream, that stream as target, the input stream as source.
void raise_idr(media_channel *channel, media_istream *istream, media_event *event) {
    media_ostream *os = nullptr;
    media_channel *up = nullptr;
    {
        media__global_guard g(MLOG_AT);
        if (media__istream_live(istream) && istream->ostream && media__ostream_live(istream->ostream)) {
            os = istream->ostream;
            up = os->channel;
            media___object_hold(os);
            media___object_hold(up);
            media___object_hold(istream);
        }
    }
    if (!os) return;
    const void *data = nullptr;
    const uint64_t size = 0;
    if (media_channel_ctrl(up, 3, "idr", os, istream, nullptr, event) < 0)
        WRITE_ERR("failed when raise ctrl.idr. %s:%d\n", MLOG_AT);
    media__global_guard g(MLOG_AT);
    media___object_release(os);
    media___object_release(up);
    media___object_release(istream);
}

// Moves a root list that does not parse out of the way: "<dst>.bad-<n>", the first n not taken.
void move_aside(media_channel *channel, media_event *event, const std::string &path) {
    for (int n = 1; n < 10000; ++n) {
        const std::string bad = path + ".bad-" + std::to_string(n);
        if (exists(bad)) continue;
        if (std::rename(path.c_str(), bad.c_str()) == 0) {
            MLOG_T(2,
                   "warn: mp4_write_channel_on_create(channel[%s], event[%s]) root list[%s] does not parse, "
                   "moved to [%s]. %s:%d\n",
                   chan_str(channel).s, media__event_str(event).s, path.c_str(), bad.c_str(), MLOG_AT);
        } else {
            const int e = errno;
            CREATE_ERR("failed when rename(%s, %s) with syserr[%s]. %s:%d\n", path.c_str(), bad.c_str(),
                       std::strerror(e), MLOG_AT);
        }
        return;
    }
}

// A video track of the open file: the parameter sets of the stream's format record, else the
// first ones among the units of `data` (length-prefixed). Null when there are none.
mp4_track *make_video_track(mp4_write_data *d, const video_h264_fmt *vfmt, const uint8_t *data,
                            uint64_t size) {
    const nal_scan s = data ? scan_nals(data, size) : nal_scan{};
    const bool own_sps = vfmt && vfmt->sps_len && vfmt->sps_len <= 128;
    const bool own_pps = vfmt && vfmt->pps_len && vfmt->pps_len <= 128;
    const uint8_t *sps = own_sps ? vfmt->sps : s.sps;
    const uint64_t sps_len = own_sps ? vfmt->sps_len : s.sps_len;
    const uint8_t *pps = own_pps ? vfmt->pps : s.pps;
    const uint64_t pps_len = own_pps ? vfmt->pps_len : s.pps_len;
    if (!sps || !pps) return nullptr;
    mp4_h264_data sr{}, pr{};
    sr.prev = sr.next = &sr;
    pr.prev = pr.next = &pr;
    sr.len = sps_len;
    sr.data = const_cast<uint8_t *>(sps);
    pr.len = pps_len;
    pr.data = const_cast<uint8_t *>(pps);
    mp4_h264_conf conf{};
    conf.sps = {1, &sr};
    conf.pps = {1, &pr};
    mp4_track *t = mp4_file_create_track(d->open_file, &conf, nullptr, "h264", 4);
    if (t) t->is_video = 1;
    return t;
}

// An audio track of the open file from the stream's AudioSpecificConfig. Null without one.
mp4_track *make_audio_track(mp4_write_data *d, const audio_aac_fmt *afmt) {
    if (!afmt || afmt->config_len < 2 || afmt->config_len > sizeof afmt->config) return nullptr;
    // The file refers to the bytes until it is completed: they stay in the channel data.
    std::memcpy(d->aac_config, afmt->config, afmt->config_len);
    d->aac_config_len = afmt->config_len;
    mp4_aac_data rec{};
    rec.prev = rec.next = &rec;
    rec.len = d->aac_config_len;
    rec.data = d->aac_config;
    mp4_aac_conf conf{};
    conf.adts = {1, &rec};
    mp4_track *t = mp4_file_create_track(d->open_file, nullptr, &conf, "aac", 3);
    if (t) t->is_video = 0;
    return t;
}

// A key frame at hand for a new file's video track whose format gives no parameter sets: the
// sample that opens the file, or one the first file waited with.
struct key_unit {
    media_istream *istream;
    const uint8_t *data;
    uint64_t size;
};

// The tracks of a new file for the linked input streams, video first and audio after, whichever
// sample opened the file: every file of a recording has its tracks in the same order (a player
// that joins the segments maps its streams by their place). A stream whose format gives no
// parameter sets gets its track from a key frame of `keys`, else from its first key frame later.
void make_tracks(media_channel *channel, mp4_write_data *d, const std::vector<key_unit> &keys) {
    struct wanted {
        media_istream *istream;
        bool video;
        video_h264_fmt vf;
        audio_aac_fmt af;
    };
    std::vector<wanted> all;
    {
        media__global_guard g(MLOG_AT);
        media_istream *is = channel->istreams;
        for (uint64_t i = 0; is && i < channel->istream_counts; ++i, is = is->chl_next) {
            const media_type *t = is->type;
            if (!media__istream_live(is) || !is->ostream || !t || is->obj.data) continue;
            wanted w{is, t->media_kind == 1, {}, {}};
            const std::string minor(t->minor.data ? t->minor.data : "", t->minor.len);
            if (w.video && minor == "h264/nal" && t->format && t->format_len >= sizeof w.vf)
                std::memcpy(&w.vf, t->format, sizeof w.vf);
            else if (!w.video && t->media_kind == 2 && minor == "aac/adts" && t->format &&
                     t->format_len >= sizeof w.af)
                std::memcpy(&w.af, t->format, sizeof w.af);
            else
                continue;
            all.push_back(w);
        }
    }
    for (const bool video : {true, false})
        for (wanted &w : all) {
            if (w.video != video) continue;
            const auto k = std::find_if(keys.begin(), keys.end(),
                                        [&](const key_unit &u) { return u.istream == w.istream; });
            mp4_track *t = !video            ? make_audio_track(d, &w.af)
                           : k != keys.end() ? make_video_track(d, &w.vf, k->data, k->size)
                                             : make_video_track(d, &w.vf, nullptr, 0);
            if (!t) continue;
            t->user = w.istream;
            w.istream->obj.data = t;
        }
}

// Takes a segment's ".part" for this recorder alone: made exclusively, and locked before its name
// appears, so that no other recorder writes into it and a recorder starting on the index meanwhile
// sees it live. The locked descriptor, or -1 with errno (EEXIST: the name is taken).
int take_part(const std::string &folder, const std::string &part) {
    int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) {
        char proc[64];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            linkat(AT_FDCWD, proc, AT_FDCWD, part.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return fd;
        const int e = errno;
        close(fd);
        if (e == EEXIST) {
            errno = EEXIST;
            return -1;
        }
        // No /proc, or a file system that refuses: made by name, then locked.
    }
    fd = open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) (void)flock(fd, LOCK_EX | LOCK_NB);  // nobody else holds a file just made
    return fd;
}

// Raises a list's target duration to `seconds` when it states less (it never goes down: a list
// keeps its target while it grows).
void fit_target(m3u8_list *list, int64_t seconds) {
    if (list && list->x_target_duration && list->x_target_duration->num < seconds)
        list->x_target_duration->num = seconds;
}

// Saves the root list with what other recorders on the index added to it meanwhile: under the
// index's lock (on its data folder), the list on disk is read again and the day lists of this
// recorder it does not name are added to it. False when it could not be saved.
bool save_root(mp4_write_data *d) {
    const std::string data_dir = d->dst_path + ".dat";
    const int lk = open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lk >= 0)
        while (flock(lk, LOCK_EX) != 0 && errno == EINTR) {
        }
    m3u8_list *disk = exists(d->dst_path) ? m3u8_list_load(d->dst_path.c_str(), 0) : nullptr;
    if (disk) {
        std::set<std::string> named;
        m3u8_item *it = disk->lists;
        for (uint64_t i = 0; it && i < disk->list_counts; ++i, it = it->kind_next)
            named.insert(std::string(it->url.data ? it->url.data : "", it->url.len));
        bool whole = true;
        it = d->root_list->lists;
        for (uint64_t i = 0; it && i < d->root_list->list_counts; ++i, it = it->kind_next) {
            const std::string url(it->url.data ? it->url.data : "", it->url.len);
            if (named.count(url)) continue;
            whole = whole &&
                    m3u8_list_add_list(disk, it->num, it->bandwidth, static_cast<int64_t>(it->codecs.len),
                                       it->codecs.data, static_cast<int64_t>(url.size()), url.c_str());
        }
        if (whole) {
            m3u8_list_destroy(d->root_list);
            d->root_list = disk;
        } else {
            m3u8_list_destroy(disk);
        }
    }
    const bool saved = m3u8_list_save(d->root_list, d->dst_path.c_str()) == 0;
    if (lk >= 0) close(lk);
    return saved;
}

// Opens the next file (its tracks made, a video track from `keys` where its format lacks the
// parameter sets). 0, or -3; failures are said unless `quiet` (a run of them said already).
int64_t create_file(media_channel *channel, mp4_write_data *d, const std::vector<key_unit> &keys,
                    bool quiet) {
    d->file_time = now_sec();
    d->file_tm = local_tm(d->file_time);
    if (d->index_mode) {
        if (!d->day_list || d->file_tm.tm_year != d->day_tm.tm_year ||
            d->file_tm.tm_yday != d->day_tm.tm_yday) {
            if (d->day_list) m3u8_list_destroy(d->day_list);  // saved at each close
            d->day_list = nullptr;
            d->day_time = d->file_time;
            d->day_tm = d->file_tm;
            d->day_stem.clear();
        }
        const std::string folder =
            d->dst_path + ".dat/" +
            fmt("%04d-%02d-%02d/", d->day_tm.tm_year + 1900, d->day_tm.tm_mon + 1, d->day_tm.tm_mday);
        if (dir_make(folder.c_str()) != 0)
            FILE_ERR("mp4_write_channel__create_file", "failed when dir_make(%s). %s:%d\n", folder.c_str(),
                     MLOG_AT);
        // A name taken already (a channel made again within the second, the repeated hour at the end
        // of summer time) gets a suffix; the day's first segment also names the day list.
        const std::string stem =
            fmt("%02d-%02d-%02d", d->file_tm.tm_hour, d->file_tm.tm_min, d->file_tm.tm_sec);
        std::string name = stem;
        auto taken = [&](const std::string &n) {
            return exists(folder + n + ".mp4") || exists(folder + n + ".mp4.part") ||
                   (d->day_stem.empty() && exists(folder + n + ".m3u8"));
        };
        // Another recorder on the index may take a name between the look and the making: the
        // making decides, and a name taken goes on to the next suffix.
        int fd = -1;
        for (int n = 0; fd < 0 && n < 100000; ++n) {
            name = n ? stem + "-" + std::to_string(n) : stem;
            if (taken(name)) continue;
            fd = take_part(folder, folder + name + ".mp4.part");
            if (fd < 0 && errno != EEXIST) {
                const int e = errno;
                if (!quiet)
                    FILE_ERR("mp4_write_channel__create_file",
                             "failed when open(%s) with syserr[%s]. %s:%d\n",
                             (folder + name + ".mp4.part").c_str(), std::strerror(e), MLOG_AT);
                return -3;
            }
        }
        if (fd < 0) {
            if (!quiet)
                FILE_ERR("mp4_write_channel__create_file", "failed when name a segment in [%s]. %s:%d\n",
                         folder.c_str(), MLOG_AT);
            return -3;
        }
        d->lock_fd = fd;
        if (d->day_stem.empty()) d->day_stem = name;
        d->file_path = folder + name + ".mp4";
        d->file_base_len = folder.size();
    } else {
        d->file_path = d->dst_path;
    }
    const std::string part = d->file_path + ".part";
    d->open_file = mp4_file_create(part.c_str(), "wb+", 3);
    if (!d->open_file) {
        if (d->lock_fd >= 0) {
            unlink(part.c_str());
            close(d->lock_fd);
            d->lock_fd = -1;
        }
        if (!quiet)
            FILE_ERR("mp4_write_channel__create_file", "failed when mp4_file_create(). %s:%d\n", MLOG_AT);
        return -3;
    }
    // A run of refused writes goes on in the new file without being said again.
    d->open_file->write_failing = d->write_failing;
    d->open_file->write_refused = d->write_refused;
    // A recording index's segments gather their samples and write them a few times a second (a
    // recorder of many cameras would else write at each of their samples); a full disk then
    // refuses what was gathered together. Losing the file's writer loses no more than before.
    if (d->index_mode) mp4_file_set_batch(d->open_file, kSegmentBatchBytes);
    make_tracks(channel, d, keys);
    return 0;
}

// Completes the open file, renames it to its name and, in index mode, lists it in the day list
// (and a new day list in the root list) with the span up to `end_ts`. 0 when listed (or not in
// index mode), 1 when complete but not listed, -1 when the file could not be completed (nothing
// listed; a file without samples is removed).
int64_t close_file(media_channel *channel, mp4_write_data *d, uint64_t end_ts) {
    mp4_file *f = d->open_file;
    if (!f) return -1;
    d->open_file = nullptr;
    // The segment's lock goes once it is listed (or given up).
    struct unlock {
        int &fd;
        ~unlock() {
            if (fd >= 0) close(fd);
            fd = -1;
        }
    } held{d->lock_fd};
    clear_track_slots(channel);
    uint64_t samples = 0;
    mp4_track *t = f->tracks.list;
    for (uint64_t i = 0; t && i < f->tracks.count; ++i, t = t->next) samples += t->samples;
    const std::string part = d->file_path + ".part";
    const long rc = mp4_file_destroy(f);
    if (rc != 0 || !samples) {
        if (!samples) std::remove(part.c_str());
        FILE_ERR("mp4_write_channel__close_file",
                 "failed when mp4_file_destroy(%s) ret[%ld] samples[%lu]. %s:%d\n", part.c_str(), rc,
                 static_cast<unsigned long>(samples), MLOG_AT);
        return -1;
    }
    // Never over a segment of another recorder that took the name meanwhile: the next free name.
    int e = d->index_mode ? mp4_rename_no_replace(part.c_str(), d->file_path.c_str())
                          : (std::rename(part.c_str(), d->file_path.c_str()) == 0 ? 0 : errno);
    if (e == EEXIST) {
        const std::string stem = d->file_path.substr(0, d->file_path.size() - 4);
        for (int n = 1; e == EEXIST && n < 100000; ++n) {
            const std::string other = stem + "-" + std::to_string(n) + ".mp4";
            if (exists(other) || exists(other + ".part")) continue;
            if ((e = mp4_rename_no_replace(part.c_str(), other.c_str())) == 0) d->file_path = other;
        }
    }
    if (e != 0) {
        FILE_ERR("mp4_write_channel__close_file", "failed when rename(%s) with syserr[%s]. %s:%d\n",
                 part.c_str(), std::strerror(e), MLOG_AT);
        return -1;
    }
    if (!d->index_mode) return 0;
    // Whole seconds, rounded: a list of segments cut short by their last second would drift from
    // the recording's time and send a seek by time to the wrong segment.
    const int64_t span = static_cast<int64_t>(end_ts - d->file_start_ts);
    const int64_t duration = span < 1500 ? 1 : (span + 500) / 1000;
    bool made = false;
    if (!d->day_list) {
        d->day_list = m3u8_list_create(d->target_duration, d->media_sequence, d->day_time);
        d->list_path =
            d->dst_path + ".dat/" +
            fmt("%04d-%02d-%02d/", d->day_tm.tm_year + 1900, d->day_tm.tm_mon + 1, d->day_tm.tm_mday) +
            d->day_stem + ".m3u8";
        made = d->day_list != nullptr;
    }
    const std::string url = d->file_path.substr(d->file_base_len);
    const char *step = !d->day_list ? "mp4_list_create" : nullptr;
    if (!step &&
        !m3u8_list_add_seg(d->day_list, duration, 0, nullptr, static_cast<int64_t>(url.size()), url.c_str()))
        step = "mp4_list_add_seg";
    if (step) {
        FILE_ERR("mp4_write_channel__close_file", "failed when %s(). %s:%d\n", step, MLOG_AT);
        return 1;
    }
    // The cut waits for the first key frame past the target duration: the list's target is the
    // configured one plus the longest key-frame interval seen, so that every segment stays within
    // it (and never less than a segment it lists, such as a last one that ended without a cut).
    fit_target(
        d->day_list,
        std::max<int64_t>(d->target_duration + static_cast<int64_t>((d->key_gap_ms + 999) / 1000), duration));
    if (m3u8_list_save(d->day_list, d->list_path.c_str()) != 0) {
        FILE_ERR("mp4_write_channel__close_file", "failed when mp4_list_save(%s). %s:%d\n",
                 d->list_path.c_str(), MLOG_AT);
        return 1;
    }
    if (made) {
        const std::string rel = d->list_path.substr(d->dst_dir_len);
        if (!m3u8_list_add_list(d->root_list, 0, static_cast<uint64_t>(duration), 0, nullptr,
                                static_cast<int64_t>(rel.size()), rel.c_str()) ||
            !save_root(d)) {
            FILE_ERR("mp4_write_channel__close_file", "failed when mp4_list_save(%s). %s:%d\n",
                     d->dst_path.c_str(), MLOG_AT);
            return 1;
        }
    }
    return 0;
}

// Whether a sample at `ts` lies past the open segment's target duration (a recording index): the
// segment ends at the first key frame from there.
bool past_target(const mp4_write_data *d, int64_t ts) {
    return d->index_mode && d->open_file && !d->stopping &&
           ts - static_cast<int64_t>(d->file_start_ts) > d->target_duration_ms;
}

// A sample for the file: a video access unit or an audio frame. `type` gives the format for a new
// track. 0, -2, -3 or -5.
int64_t write_now(media_channel *channel, media_istream *istream, const media_type *type,
                  const video_h264_fmt *vfmt, const uint8_t *data, uint64_t size, int64_t ts, uint64_t key,
                  bool video, bool idr, media_event *event,
                  const std::vector<key_unit> *keys_held = nullptr) {
    mp4_write_data *d = data_of(channel);
    if (!d) return 0;
    // Segment end: at the first key frame past the target duration, once the segment holds
    // pictures of that stream (a segment opened by the sound before the first key frame takes
    // it, however late it comes). A video stream the segment has no track for (it came after the
    // first file stopped waiting for it) ends the segment at its first key frame: the next ones
    // all have their tracks in the same order.
    const auto *own = static_cast<const mp4_track *>(istream->obj.data);
    bool late_video = video && idr && d->index_mode && d->open_file && !own;
    if (late_video && !(vfmt && vfmt->sps_len && vfmt->pps_len)) {
        // Only where a track can be made of it: a key frame that cannot make one ends nothing.
        const nal_scan n = scan_nals(data, size);
        late_video = n.sps && n.pps;
    }
    if (late_video || (past_target(d, ts) && (!idr || own->samples))) {
        if (idr) {
            const int64_t span = ts - static_cast<int64_t>(d->file_start_ts);
            const std::string url = d->file_path;
            if (close_file(channel, d, static_cast<uint64_t>(ts)) >= 0) {
                media_params *p = media_params_create(0, nullptr);
                if (!p || media_params_set_int(p, 12, "seg.duration", span) != 0 ||
                    media_params_set(p, 7, "seg.url", url.size(), url.data()) != 0) {
                    WRITE_ERR("failed when build ctrl params. %s:%d\n", MLOG_AT);
                } else if (channel_live(channel) && media_channel_ctrl(channel, 17, "notify.finish.seg",
                                                                       channel, nullptr, p, event) < 0) {
                    WRITE_ERR("failed when raise ctrl.notify.finish.seg. %s:%d\n", MLOG_AT);
                }
                if (p) media_params_destroy(p);
                if (!(d = data_of(channel))) return 0;  // destroyed meanwhile
            }
        } else if (video) {
            raise_idr(channel, istream, event);
            if (!(d = data_of(channel))) return 0;
        }
    }
    if (!d->open_file) {
        if (video && !idr) {
            raise_idr(channel, istream, event);
            return 0;
        }
        std::vector<key_unit> keys;
        if (video) keys.push_back({istream, data, size});
        if (keys_held) keys.insert(keys.end(), keys_held->begin(), keys_held->end());
        if (create_file(channel, d, keys, d->create_failing != 0) != 0) {
            // Said for the first file that cannot be opened; the samples after it, which try
            // again, until one opens, are not.
            if (d->create_failing++) return 0;
            WRITE_ERR("failed when create mp4 file. %s:%d\n", MLOG_AT);
            return -2;
        }
        if (d->create_failing) {
            MLOG_T(2,
                   "warn: mp4_write_channel_on_write(channel[%s]) opens files again after %lu samples could "
                   "not open one. %s:%d\n",
                   chan_str(channel).s, static_cast<unsigned long>(d->create_failing - 1), MLOG_AT);
            d->create_failing = 0;
        }
        d->file_start_ts = static_cast<uint64_t>(ts);
    }
    auto *track = static_cast<mp4_track *>(istream->obj.data);
    if (!track && video && !idr) {
        // A video track is made at its stream's first key frame (the writer would drop what
        // comes before it): a stream linked late then ends a segment there, see above.
        raise_idr(channel, istream, event);
        return 0;
    }
    d->written_bytes += size;
    if (!track) {
        const std::string minor(type->minor.data, type->minor.len);
        if (video && minor != "h264/nal") {
            WRITE_ERR("failed with un support video type. %s:%d\n", MLOG_AT);
            return -2;
        }
        if (!video && type->media_kind == 2 && minor != "aac/adts") {
            WRITE_ERR("failed with un support audio type. %s:%d\n", MLOG_AT);
            return -2;
        }
        if (!video && type->media_kind != 2) {
            WRITE_ERR("failed with un support media type. %s:%d\n", MLOG_AT);
            return -3;
        }
        const auto *afmt = !video && type->format_len >= sizeof(audio_aac_fmt)
                               ? static_cast<const audio_aac_fmt *>(type->format)
                               : nullptr;
        track = video ? make_video_track(d, vfmt, data, size) : make_audio_track(d, afmt);
        if (!track) {
            WRITE_ERR("failed when create track with param root[%p]. %s:%d\n",
                      static_cast<void *>(d->open_file), MLOG_AT);
            return -2;
        }
        track->user = istream;
        istream->obj.data = track;
    }
    mp4_sample s{};
    s.data = data;
    s.len = size;
    if (!video) {
        // The ADTS header goes: 7 bytes, 9 with its CRC.
        const uint64_t head = size >= 2 && !(data[1] & 1) ? 9 : 7;
        if (size <= head) return 0;
        s.data += head;
        s.len -= head;
    }
    s.key = video ? key & 1 : 0;  // the key flag means nothing to an audio track
    // The tick relative to the file's start: signed, a sample from before it counts as 0.
    const int64_t rel = ts - static_cast<int64_t>(d->file_start_ts);
    s.tick = rel > 0 ? static_cast<uint64_t>(rel) : 0;
    mp4_file *f = d->open_file;
    const uint64_t refused = f->write_refused;
    const long wr = mp4_file_write_sample(track, &s);
    d->write_failing = f->write_failing;
    d->write_refused = f->write_refused;
    if (wr != 0) {
        // A sample a full disk refused: the writer said the run once when it began and says when
        // writing works again; the graph is not told of each one either.
        if (f->write_failing && f->write_refused > refused) return 0;
        WRITE_ERR("failed when mp4_file_write_sample(). %s:%d\n", MLOG_AT);
        return -5;
    }
    return 0;
}

// Whether the channel's first file may open now: a video and a sound stream linked, each with its
// format (a video stream's parameter sets may come with a key frame held), and no other linked
// stream of those kinds without; or a second since the first sample held (by the samples' time
// stamps or by the clock), or much held.
bool first_file_due(media_channel *channel, mp4_write_data *d) {
    if (d->pending.empty()) return false;
    if (d->pending_bytes > (16u << 20) || mtime_steady_ms() - d->wait_tick >= 1000) return true;
    int64_t lo = d->pending.front().ts, hi = lo;
    for (const mp4_pending_sample &p : d->pending) lo = std::min(lo, p.ts), hi = std::max(hi, p.ts);
    if (hi - lo >= 1000) return true;
    bool video = false, audio = false, all = true;
    media__global_guard g(MLOG_AT);
    media_istream *is = channel->istreams;
    for (uint64_t i = 0; is && i < channel->istream_counts; ++i, is = is->chl_next) {
        const media_type *t = is->type;
        if (!media__istream_live(is) || !is->ostream || !t) continue;
        const std::string minor(t->minor.data ? t->minor.data : "", t->minor.len);
        if (t->media_kind == 1 && minor == "h264/nal") {
            video_h264_fmt vf{};
            if (t->format && t->format_len >= sizeof vf) std::memcpy(&vf, t->format, sizeof vf);
            bool ready = vf.sps_len && vf.sps_len <= 128 && vf.pps_len && vf.pps_len <= 128;
            for (const mp4_pending_sample &p : d->pending) {
                if (ready) break;
                if (p.istream != is || !p.idr) continue;
                const nal_scan n = scan_nals(reinterpret_cast<const uint8_t *>(p.data.data()), p.data.size());
                ready = n.sps && n.pps;
            }
            video = true;
            all = all && ready;
        } else if (t->media_kind == 2 && minor == "aac/adts") {
            audio_aac_fmt af{};
            if (t->format && t->format_len >= sizeof af) std::memcpy(&af, t->format, sizeof af);
            audio = true;
            all = all && af.config_len >= 2 && af.config_len <= sizeof af.config;
        }
    }
    return video && audio && all;
}

// Writes the samples the first file (or a cut) waited with, in their order, opening the file with
// the first that may open it. Its tracks are made for every linked stream at once (video first), a video
// stream without parameter sets in its format from its first key frame held.
int64_t drain_pending(media_channel *channel, mp4_write_data *d, media_event *event) {
    d->first_opened = 1;
    d->cut_holding = 0;
    std::vector<mp4_pending_sample> held;
    held.swap(d->pending);
    d->pending_bytes = 0;
    std::vector<key_unit> keys;
    for (const mp4_pending_sample &k : held)
        if (k.video && k.idr &&
            std::none_of(keys.begin(), keys.end(), [&](const key_unit &u) { return u.istream == k.istream; }))
            keys.push_back({k.istream, reinterpret_cast<const uint8_t *>(k.data.data()), k.data.size()});
    int64_t r = 0;
    for (mp4_pending_sample &p : held) {
        {
            media__global_guard g(MLOG_AT);
            if (!media___object_valid(p.istream, media_kind_istream)) continue;
        }
        media_type t{};
        t.minor = len_str{p.minor.size(), p.minor.data()};
        t.media_kind = p.media_kind;
        if (p.has_afmt) {
            t.format = &p.afmt;
            t.format_len = sizeof p.afmt;
        }
        r = write_now(channel, p.istream, &t, p.has_vfmt ? &p.vfmt : nullptr,
                      reinterpret_cast<const uint8_t *>(p.data.data()), p.data.size(), p.ts, p.key, p.video,
                      p.idr, event, &keys);
        if (!data_of(channel)) return r;  // destroyed meanwhile
    }
    return r;
}

// Holds a sample in `pending` (the first file's wait, or a cut's); false when there is no room.
bool hold(mp4_write_data *d, media_istream *istream, const media_type *type, const video_h264_fmt *vfmt,
          const uint8_t *data, uint64_t size, int64_t ts, uint64_t key, bool video, bool idr) {
    try {
        mp4_pending_sample p{};
        p.istream = istream;
        p.video = video;
        p.idr = idr;
        p.key = key;
        p.ts = ts;
        p.data.assign(reinterpret_cast<const char *>(data), size);
        p.minor.assign(type->minor.data ? type->minor.data : "", type->minor.len);
        p.media_kind = type->media_kind;
        if (vfmt) p.has_vfmt = true, p.vfmt = *vfmt;
        if (!video && type->format && type->format_len >= sizeof p.afmt) {
            p.has_afmt = true;
            std::memcpy(&p.afmt, type->format, sizeof p.afmt);
        }
        if (d->pending.empty()) d->wait_tick = mtime_steady_ms();
        d->pending.push_back(std::move(p));
        d->pending_bytes += size;
    } catch (...) {
        return false;
    }
    return true;
}

// Whether the key frame at `ts` of `istream` cuts the open segment while the segment has a sound
// track, whose samples stamped before it may still come (see mp4_write_data.cut_holding).
bool cut_waits_for_sound(media_channel *channel, const mp4_write_data *d, media_istream *istream,
                         int64_t ts) {
    const auto *own = static_cast<const mp4_track *>(istream->obj.data);
    if (!past_target(d, ts) || !own || !own->samples) return false;
    media__global_guard g(MLOG_AT);
    media_istream *is = channel->istreams;
    for (uint64_t i = 0; is && i < channel->istream_counts; ++i, is = is->chl_next)
        if (is != istream && is->obj.data && is->type && is->type->media_kind == 2 && media__istream_live(is))
            return true;
    return false;
}

// A sample while a cut waits for the sound. 0, -2, -3 or -5.
int64_t put_while_cut_waits(media_channel *channel, mp4_write_data *d, media_istream *istream,
                            const media_type *type, const video_h264_fmt *vfmt, const uint8_t *data,
                            uint64_t size, int64_t ts, uint64_t key, bool video, bool idr,
                            media_event *event) {
    constexpr int64_t kCutWaitMs = 500;  // of pictures past the key frame
    if (!video && ts < d->cut_ts)        // sound of the segment the cut ends
        return write_now(channel, istream, type, vfmt, data, size, ts, key, video, idr, event);
    const bool held = hold(d, istream, type, vfmt, data, size, ts, key, video, idr);
    if (held && video && ts - d->cut_ts < kCutWaitMs && d->pending_bytes <= (16u << 20) &&
        mtime_steady_ms() - d->wait_tick < 1000)
        return 0;
    d->cut_holding = 0;
    const int64_t r = drain_pending(channel, d, event);
    if (held || !(d = data_of(channel))) return r;
    return write_now(channel, istream, type, vfmt, data, size, ts, key, video, idr, event);
}

// A sample for the file, through the wait of the channel's first file (see mp4_write_data). 0,
// -2, -3 or -5.
int64_t put(media_channel *channel, media_istream *istream, const media_type *type,
            const video_h264_fmt *vfmt, const uint8_t *data, uint64_t size, int64_t ts, uint64_t key,
            bool video, bool idr, media_event *event) {
    mp4_write_data *d = data_of(channel);
    if (!d) return 0;
    if (video && idr) {
        if (d->last_key_istream == istream && ts > d->last_key_ts)
            d->key_gap_ms = std::max<uint64_t>(d->key_gap_ms, static_cast<uint64_t>(ts - d->last_key_ts));
        d->last_key_istream = istream;
        d->last_key_ts = ts;
    }
    if (d->first_opened) {
        if (d->cut_holding)
            return put_while_cut_waits(channel, d, istream, type, vfmt, data, size, ts, key, video, idr,
                                       event);
        if (video && idr && cut_waits_for_sound(channel, d, istream, ts) &&
            hold(d, istream, type, vfmt, data, size, ts, key, video, idr)) {
            d->cut_holding = 1;
            d->cut_ts = ts;
            return 0;
        }
        return write_now(channel, istream, type, vfmt, data, size, ts, key, video, idr, event);
    }
    // A picture before its stream's first key frame opens nothing: a key frame is asked for.
    if (video && !idr && std::none_of(d->pending.begin(), d->pending.end(), [&](const mp4_pending_sample &p) {
            return p.istream == istream && p.idr;
        })) {
        raise_idr(channel, istream, event);
        return 0;
    }
    if (!hold(d, istream, type, vfmt, data, size, ts, key, video, idr)) {
        // No room to wait: the first file opens with what it has, this sample goes as it is.
        const int64_t r = drain_pending(channel, d, event);
        if (!(d = data_of(channel))) return r;
        return write_now(channel, istream, type, vfmt, data, size, ts, key, video, idr, event);
    }
    if (!first_file_due(channel, d)) return 0;
    return drain_pending(channel, d, event);
}

// Writes the video access unit put together so far (taken out of the channel data first: the
// data may go while the lock is given up).
int64_t flush_au(media_channel *channel, mp4_write_data *d, media_event *event) {
    if (d->au.empty()) return 0;
    std::string au;
    au.swap(d->au);
    const video_h264_fmt vfmt = d->au_format;
    const int64_t ts = d->au_ts;
    const uint64_t key = d->au_key;
    const bool slice = d->au_slice, idr = d->au_idr;
    media_istream *istream = d->au_istream;
    d->au_key = d->au_slice = d->au_idr = 0;
    d->au_istream = nullptr;
    // Units without a picture never make a sample of their own.
    if (!slice || !istream) return 0;
    media_type type{};
    type.major = MEDIA_LSTR("video");
    type.minor = MEDIA_LSTR("h264/nal");
    type.media_kind = 1;
    return put(channel, istream, &type, &vfmt, reinterpret_cast<const uint8_t *>(au.data()), au.size(), ts,
               key, true, idr, event);
}

// ---- what a killed recorder left --------------------------------------------------------------

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string norm(const std::string &path) {
    return std::filesystem::path(path).lexically_normal().string();
}

// A path of the data folder as the root list names it: relative to the root list's folder.
std::string relative_to(const std::string &path, const std::string &dir) {
    return std::filesystem::path(path).lexically_relative(dir.empty() ? "." : dir).string();
}

// Whether a live recorder holds the file (its segment's lock).
bool held(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool busy = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return busy;
}

// The local time a segment or list was named after: its date folder and "HH-MM-SS" (with any
// suffix); -1 when the names do not read.
int64_t named_time(const std::string &day, const std::string &name) {
    struct tm t {};
    int y = 0, mo = 0, dd = 0, h = 0, mi = 0, se = 0;
    if (std::sscanf(day.c_str(), "%4d-%2d-%2d", &y, &mo, &dd) != 3 ||
        std::sscanf(name.c_str(), "%2d-%2d-%2d", &h, &mi, &se) != 3)
        return -1;
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = dd;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = se;
    t.tm_isdst = -1;
    return mtime_mktime(&t);
}

std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> out;
    if (DIR *dp = opendir(dir.c_str())) {
        while (dirent *e = readdir(dp))
            if (e->d_name[0] != '.') out.emplace_back(e->d_name);
        closedir(dp);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// When a day list was made, by its name: the time it is named after, then the number of its
// suffix ("HH-MM-SS-N.m3u8", made after "HH-MM-SS.m3u8" of the same second).
std::pair<int64_t, long> list_made(const std::string &day, const std::string &path) {
    const std::string stem = std::filesystem::path(path).stem().string();
    const long suffix = stem.size() > 9 && stem[8] == '-' ? std::strtol(stem.c_str() + 9, nullptr, 10) : 0;
    return {named_time(day, stem), suffix};
}

// A list's duration of a segment from its span in ms: whole seconds, rounded, at least 1.
int64_t listed_seconds(uint64_t span_ms) {
    return span_ms < 1500 ? 1 : static_cast<int64_t>((span_ms + 500) / 1000);
}

// The movie's duration of a complete MP4 (ms); false when it does not open.
bool duration_of(const std::string &path, uint64_t *ms) {
    mp4_file *f = mp4_file_create(path.c_str(), "rb", 2);
    if (!f) return false;
    *ms = 0;
    const mp4_box *mvhd = mp4_box_find(mp4_box_find(f->root, "moov"), "mvhd");
    if (mvhd && mvhd->data && mvhd->size >= 12 + 16 && (mvhd->version_flags >> 24) == 0) {
        const uint64_t ts = be32(mvhd->data + 8), dur = be32(mvhd->data + 12);
        if (ts) *ms = dur * 1000 / ts;
    }
    mp4_file_destroy(f);
    return true;
}

// Completes the ".part" segments of the index that no live recorder holds and lists them with the
// segments no list names; lists day lists the root list lost. In the day folders of the data folder.
void recover_index(media_channel *channel, mp4_write_data *d, media_event *event) {
#define RECOVER_LOG(n, tail, ...)                                                                         \
    MLOG_T(n, "%s: mp4_write_channel_on_create(channel[%s], event[%s]) " tail, (n) == 1 ? "err" : "info", \
           chan_str(channel).s, media__event_str(event).s __VA_OPT__(, ) __VA_ARGS__)
    const std::string data_dir = d->dst_path + ".dat/";
    const std::string dst_dir = d->dst_path.substr(0, d->dst_dir_len);
    // What the root list names: its day lists and their segments.
    std::set<std::string> lists, segs;
    if (m3u8_list *full = exists(d->dst_path) ? m3u8_list_load(d->dst_path.c_str(), 1) : nullptr) {
        m3u8_item *it = full->lists;
        for (uint64_t i = 0; it && i < full->list_counts; ++i, it = it->kind_next) {
            if (it->path.data) lists.insert(norm(std::string(it->path.data, it->path.len)));
            m3u8_item *sg = it->child ? it->child->segs : nullptr;
            for (uint64_t k = 0; sg && k < it->child->seg_counts; ++k, sg = sg->kind_next)
                if (sg->path.data) segs.insert(norm(std::string(sg->path.data, sg->path.len)));
        }
        m3u8_list_destroy(full);
    }
    bool root_changed = false;
    for (const std::string &day : names_in(data_dir)) {
        if (day.size() != 10 || named_time(day, "00-00-00") < 0) continue;
        const std::string folder = data_dir + day + "/";
        // The folder's day lists the root names (loaded when needed), and those it lost.
        std::map<std::string, m3u8_list *> day_lists;
        std::set<std::string> dirty;
        for (const std::string &n : names_in(folder)) {
            if (!ends_with(n, ".m3u8")) continue;
            const std::string p = norm(folder + n);
            m3u8_list *l = m3u8_list_load(p.c_str(), 0);
            if (!l) continue;
            if (!lists.count(p)) {
                if (!l->seg_counts) {
                    m3u8_list_destroy(l);
                    continue;
                }
                const std::string rel = relative_to(p, dst_dir);
                if (!m3u8_list_add_list(d->root_list, 0,
                                        static_cast<uint64_t>(std::max<int64_t>(l->segs->num, 1)), 0, nullptr,
                                        static_cast<int64_t>(rel.size()), rel.c_str())) {
                    m3u8_list_destroy(l);
                    continue;
                }
                root_changed = true;
                lists.insert(p);
                RECOVER_LOG(3, "lists the day list[%s] the root list lost. %s:%d\n", p.c_str(), MLOG_AT);
            }
            m3u8_item *sg = l->segs;
            for (uint64_t k = 0; sg && k < l->seg_counts; ++k, sg = sg->kind_next)
                if (sg->path.data) segs.insert(norm(std::string(sg->path.data, sg->path.len)));
            day_lists[p] = l;
        }
        // Segments no list names: ".part" files completed first.
        struct orphan {
            std::string name;  // in the folder
            uint64_t ms;
        };
        std::vector<orphan> orphans;
        for (const std::string &n : names_in(folder)) {
            const std::string p = folder + n;
            // A journal whose ".part" is gone (completed by a recovery cut short after its rename).
            if (ends_with(n, std::string(".mp4.part") + MP4_JOURNAL_SUFFIX)) {
                const std::string part = p.substr(0, p.size() - (sizeof MP4_JOURNAL_SUFFIX - 1));
                if (!exists(part) && unlink(p.c_str()) == 0)
                    RECOVER_LOG(3, "removed the journal[%s] of a completed segment. %s:%d\n", p.c_str(),
                                MLOG_AT);
                continue;
            }
            if (ends_with(n, ".mp4.part")) {
                if (held(p)) continue;
                const std::string stem = n.substr(0, n.size() - 9);
                // Its own name, unless a segment has it (or another ".part" a suffixed one).
                std::string name = stem + ".mp4";
                for (int k = 1;
                     k < 100000 && (exists(folder + name) || (k > 1 && exists(folder + name + ".part"))); ++k)
                    name = stem + "-" + std::to_string(k) + ".mp4";
                uint64_t ms = 0;
                const long rc = mp4_file_recover(p.c_str(), (folder + name).c_str(), &ms);
                if (rc == 0) {
                    orphans.push_back({name, ms});
                    RECOVER_LOG(3, "completed the segment[%s] of a recorder that ended. %s:%d\n", p.c_str(),
                                MLOG_AT);
                } else if (rc == MP4_RECOVER_EMPTY) {
                    RECOVER_LOG(
                        3, "removed the segment[%s] of a recorder that ended: nothing in it reads. %s:%d\n",
                        p.c_str(), MLOG_AT);
                } else {
                    RECOVER_LOG(1, "failed when mp4_file_recover(%s) ret[%ld]. %s:%d\n", p.c_str(), rc,
                                MLOG_AT);
                }
            }
        }
        for (const std::string &n : names_in(folder)) {
            const std::string p = folder + n;
            if (!ends_with(n, ".mp4") || segs.count(norm(p)) || held(p)) continue;
            if (std::any_of(orphans.begin(), orphans.end(), [&](const orphan &o) { return o.name == n; }))
                continue;
            uint64_t ms = 0;
            if (!duration_of(p, &ms)) {
                RECOVER_LOG(1, "failed when open the unlisted segment[%s]. %s:%d\n", p.c_str(), MLOG_AT);
                continue;
            }
            orphans.push_back({n, ms});
        }
        std::sort(orphans.begin(), orphans.end(),
                  [](const orphan &a, const orphan &b) { return a.name < b.name; });
        for (const orphan &o : orphans) {
            const int64_t start = named_time(day, o.name);
            const int64_t seconds = listed_seconds(o.ms);
            // The list whose last segment ends where this one starts (its recorder's); of lists
            // whose last segments started in the same second, the one made last: a recorder
            // killed soon after the one before it would otherwise have its last segment listed in
            // the list before its own.
            m3u8_list *to = nullptr;
            std::string to_path;
            int64_t best = -1;
            std::pair<int64_t, long> best_made{-1, -1};
            for (auto &[path, l] : day_lists) {
                if (!l->seg_counts || !l->segs) continue;
                const m3u8_item *last = l->segs->kind_prev;
                const std::string url = last->url.data ? std::string(last->url.data, last->url.len) : "";
                const int64_t t = named_time(day, url);
                if (t < 0 || start < 0 || t > start || std::llabs(t + last->num - start) > 2 || t < best)
                    continue;
                const std::pair<int64_t, long> made = list_made(day, path);
                if (t == best && made < best_made) continue;
                best = t;
                best_made = made;
                to = l;
                to_path = path;
            }
            if (!to) {
                // A day list of its own, named after it.
                const std::string stem = o.name.substr(0, o.name.size() - 4);
                std::string name = stem + ".m3u8";
                for (int k = 1; k < 100000 && exists(folder + name); ++k)
                    name = stem + "-" + std::to_string(k) + ".m3u8";
                to = m3u8_list_create(d->target_duration, d->media_sequence, start < 0 ? now_sec() : start);
                if (!to) continue;
                to_path = norm(folder + name);
                const std::string rel = relative_to(to_path, dst_dir);
                if (!m3u8_list_add_list(d->root_list, 0, static_cast<uint64_t>(seconds), 0, nullptr,
                                        static_cast<int64_t>(rel.size()), rel.c_str())) {
                    m3u8_list_destroy(to);
                    continue;
                }
                root_changed = true;
                day_lists[to_path] = to;
            }
            if (!m3u8_list_add_seg(to, seconds, 0, nullptr, static_cast<int64_t>(o.name.size()),
                                   o.name.c_str()))
                continue;
            fit_target(to, seconds);
            dirty.insert(to_path);
            RECOVER_LOG(3, "lists the segment[%s%s] in [%s]. %s:%d\n", folder.c_str(), o.name.c_str(),
                        to_path.c_str(), MLOG_AT);
        }
        for (const std::string &p : dirty)
            if (m3u8_list_save(day_lists[p], p.c_str()) != 0)
                FILE_ERR("mp4_write_channel_on_create", "failed when mp4_list_save(%s). %s:%d\n", p.c_str(),
                         MLOG_AT);
        for (auto &[path, l] : day_lists) m3u8_list_destroy(l);
    }
    if (root_changed && !save_root(d))
        FILE_ERR("mp4_write_channel_on_create", "failed when mp4_list_save(%s). %s:%d\n", d->dst_path.c_str(),
                 MLOG_AT);
#undef RECOVER_LOG
}

}  // namespace

int64_t mp4_write_channel_on_create(media_channel *channel, media_event *event) {
    if (!event || event->target != channel) return 0;
    auto *d = new (std::nothrow) mp4_write_data();
    if (!d) {
        CREATE_ERR("failed when malloc(%d) channel-data. %s:%d\n", static_cast<int>(sizeof(mp4_write_data)),
                   MLOG_AT);
        return -1;
    }
    channel->obj.data = d;
    media_params *p = channel->params;
    try {
        const len_str *src = p ? media_params_get(p, 3, "src") : nullptr;
        std::string dst = src && src->data ? std::string(src->data, src->len) : std::string();
        if (dst.size() >= 7 && strncasecmp(dst.c_str(), "file://", 7) == 0) dst.erase(0, 7);
        if (ends_with_nocase(dst, ".m3u8")) {
            d->index_mode = 1;
            d->media_sequence = p ? media_params_get_int(p, 14, "media_sequence", 0) : 0;
            d->target_duration =
                p ? media_params_get_int(p, 15, "target_duration", kDefaultTargetDuration) : 0;
            if (d->target_duration <= 0) d->target_duration = kDefaultTargetDuration;
        }
        d->target_duration_ms = d->target_duration * 1000;
        if (dst.empty()) {
            const struct tm t = local_tm(now_sec());
            char name[64];
            std::snprintf(name, sizeof name, "%04d-%02d-%02d-%02d-%02d-%02d.mp4", t.tm_year + 1900,
                          t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
            dst = name;
        }
        d->dst_path = dst;
        const size_t sep = dst.find_last_of("/\\");
        d->dst_dir_len = sep == std::string::npos ? 0 : sep + 1;
        if (sep != std::string::npos && sep > 0 && dir_make(dst.substr(0, sep).c_str()) != 0)
            CREATE_ERR("failed when dir_make(%s). %s:%d\n", dst.substr(0, sep).c_str(), MLOG_AT);
        if (d->index_mode) {
            d->list_path = dst + ".dat/";
            dir_make(d->list_path.c_str());
            d->file_path = d->list_path;
            // A new index has no root list yet: nothing is looked for (and nothing said).
            const bool there = exists(dst);
            d->root_list = there ? m3u8_list_load(dst.c_str(), 0) : nullptr;
            if (!d->root_list) {
                // Never overwrite an index that cannot be read with an empty one: every earlier day
                // would be lost.
                if (there) move_aside(channel, event, dst);
                d->root_list = m3u8_list_create(0, 0, 0);
            }
            if (!d->root_list) {
                CREATE_ERR("failed when open [%s]. %s:%d\n", dst.c_str(), MLOG_AT);
                return -3;
            }
            recover_index(channel, d, event);
        } else {
            d->list_path = dst.substr(0, d->dst_dir_len ? d->dst_dir_len - 1 : 0);
            d->file_path = dst;
        }
    } catch (...) {
        CREATE_ERR("failed when malloc(%ld) path. %s:%d\n", 256L, MLOG_AT);
        return -2;
    }
    return 0;
}

int64_t mp4_write_channel_on_write(media_channel *channel, media_istream *istream, media_sample *sample,
                                   media_event *event) {
    const void *data = sample;
    const uint64_t size = sample ? sample->size : 0;
    mp4_write_data *d = data_of(channel);
    if (!d || !sample || !istream || !sample->type) {
        WRITE_ERR("invalid media-resouce. %s:%d\n", MLOG_AT);
        return 0;
    }
    d->last_ts = static_cast<uint64_t>(sample->time_stamp);
    const media_type *type = sample->type;
    const bool video = type->media_kind == 1;
    if (!video || type->minor.len != 8 || std::memcmp(type->minor.data, "h264/nal", 8) != 0)
        return put(channel, istream, type, nullptr, sample->data, sample->size, sample->time_stamp,
                   sample->flags, video, false, event);
    // Video: units are put together into access units. A unit with a picture of another time stamp
    // (or from another stream) ends the one before.
    int64_t r = 0;
    if (!d->au.empty() && (d->au_istream != istream || (d->au_slice && sample->time_stamp != d->au_ts))) {
        r = flush_au(channel, d, event);
        if (!(d = data_of(channel))) return r;
    }
    const nal_scan s = scan_nals(sample->data, sample->size);
    try {
        d->au.append(reinterpret_cast<const char *>(sample->data), sample->size);
    } catch (...) {
        WRITE_ERR("failed when malloc(%ld) access unit. %s:%d\n", static_cast<long>(d->au.size() + size),
                  MLOG_AT);
        d->au.clear();
        return -2;
    }
    if (s.slice || !d->au_slice) d->au_ts = sample->time_stamp;
    d->au_key |= sample->flags & 1;
    d->au_slice |= s.slice;
    d->au_idr |= s.idr;
    d->au_istream = istream;
    if (type->format && type->format_len >= sizeof(video_h264_fmt))
        std::memcpy(&d->au_format, type->format, sizeof(video_h264_fmt));
    return r;
}

int64_t mp4_write_channel_on_destroy(media_channel *channel, media_event *event) {
    mp4_write_data *d = data_of(channel);
    if (!d || !event) return 0;
    if (media_object_kind_of(event->target) == media_kind_istream) {
        // The last access unit of a stream that goes is written while its track slot is there,
        // and so are the samples the first file waited with, if it has any of them.
        // A cut held for the sound is not made then (see mp4_write_data.stopping).
        d->stopping = 1;
        if (d->au_istream == event->target) flush_au(channel, d, event);
        if (!(d = data_of(channel))) return 0;
        if (std::any_of(d->pending.begin(), d->pending.end(),
                        [&](const mp4_pending_sample &p) { return p.istream == event->target; }))
            drain_pending(channel, d, event);
        if ((d = data_of(channel))) d->stopping = 0;
        return 0;
    }
    if (event->target != channel) return 0;
    d->stopping = 1;
    flush_au(channel, d, event);
    if (!(d = data_of(channel))) return 0;
    if (!d->pending.empty()) drain_pending(channel, d, event);
    if (!(d = data_of(channel))) return 0;
    if (d->open_file) close_file(channel, d, d->last_ts);
    if (d->day_list) m3u8_list_destroy(d->day_list);
    if (d->root_list) m3u8_list_destroy(d->root_list);
    channel->obj.data = nullptr;
    delete d;
    return 0;
}

int64_t mp4_write_channel_on_event(media_channel *channel, media_event *event) {
    if (!channel || !event) return 0;
    if (media_event_is(event->type, media_ev_create)) return mp4_write_channel_on_create(channel, event);
    if (media_event_is(event->type, media_ev_destroy)) return mp4_write_channel_on_destroy(channel, event);
    return 0;
}
