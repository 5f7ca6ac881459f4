// The read channel: a raw H.264 file (or pushed bytes) as one sample per NAL unit, paced at a
// frame rate.
#include <strings.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "fh264file/_fh264file.h"
#include "mcore/mthread.h"
#include "mcore/mtime.h"
#include "mcore/printf_ex.h"
#include "mmedia/media_handle.h"
#include "mmedia/media_internal.h"
#include "mmedia_format/video_h264.h"

// Turns an H.264 byte stream into video samples, each holding one NAL unit behind a four-byte
// big-endian length. Creating the channel finds the SPS and PPS, opens an output stream that
// carries them in its format and starts the threads. The reader copies file chunks into a ring,
// which a control event can also fill with pushed bytes. The sender cuts units out of the ring and
// writes them once the clock and the frame count say they are due. Both share one data record with
// the event handlers, and destruction waits for them to end before it frees that record.
PRINTF_EX_MODULE("media.channels.fh264file.h264file_read_channel")

namespace {

// The file read size follows from this: a tenth of it, so 524288 / 10 = 52428 bytes by default.
constexpr int64_t kDefaultBufferSize = 0x80000;
// A ring below this cannot hold a parameter set; above it the channel would hold memory no
// stream needs.
constexpr int64_t kMinBufferSize = 64;
constexpr int64_t kMaxBufferSize = int64_t{1} << 28;
constexpr int64_t kDefaultFps = 25;
constexpr int64_t kMaxFps = 120;
// Tested before a parameter set is copied into the format record. A longer SPS or PPS is logged
// and passed over.
constexpr uint64_t kMaxSetLen = 128;
// Both threads sleep this long between steps, so one step can find several frames due: at 120 fps
// a frame lasts about 8.3 ms.
constexpr auto kStepPause = std::chrono::milliseconds(10);

// While set, create starts no threads and the step functions have to be called from outside.
std::atomic<bool> g_manual_steps{false};

// The handler comparison makes sure the channel is of this class before obj.data is cast. The
// result is also null before create attaches the data and after free_data clears it, so callers
// test it.
h264file_read_data *data_of(media_channel *channel) {
    if (!channel || channel->channel_class == nullptr ||
        channel->channel_class->channel_on_event != h264file_read_channel_on_event)
        return nullptr;
    return static_cast<h264file_read_data *>(channel->obj.data);
}

struct chan_text {
    char s[256];
};
// Copies the text while the global guard is held and returns it by value, so it stays valid after
// the guard is gone. Text beyond 255 characters is cut.
chan_text chan_str(const media_channel *c) {
    media__global_guard g(MLOG_AT);
    chan_text t;
    std::snprintf(t.s, sizeof t.s, "%s", media__channel_str(c).s);
    return t;
}

// Needs variables named channel and event in scope. The "%s:%d" that ends each tail is filled by
// MLOG_AT.
#define READ_ERR(fn, tail, ...)                                                 \
    MLOG_T(1, "err: " fn "(channel[%s], event[%s]) " tail, chan_str(channel).s, \
           media__event_str(event).s __VA_OPT__(, ) __VA_ARGS__)
#define DATA_ERR(tail, ...)                                     \
    MLOG_T(1, "err: fh264file_on_read_data(channel[%s]) " tail, \
           chan_str(channel).s __VA_OPT__(, ) __VA_ARGS__)

// The lengths must agree before the bytes are compared, so a longer word that merely begins with
// `s` does not match.
bool sub_is(const media_event *e, const char *s) {
    return e->sub.len == std::strlen(s) && std::memcmp(e->sub.data, s, e->sub.len) == 0;
}

int64_t param_int(media_params *p, const char *key, int64_t def) {
    return p ? media_params_get_int(p, std::strlen(key), key, def) : def;
}

// An empty value counts as missing: an empty "src" gives null here, and create then looks to
// "header".
len_str *param_text(media_params *p, const char *key) {
    len_str *v = p ? media_params_get(p, std::strlen(key), key) : nullptr;
    return v && v->len && v->data ? v : nullptr;
}

// Rounds up to a multiple of 16, the macroblock size: 1080 gives (1080 + 15) / 16 = 68, and 68 *
// 16 = 1088.
uint64_t round16(int64_t v) {
    return static_cast<uint64_t>((v + 15) / 16 * 16);
}

// ---- the ring ----------------------------------------------------------------------------------

uint8_t ring_at(const h264file_read_data *d, uint64_t i) {
    // `i` counts from the oldest byte and must be below ring_count; the modulo hides the wrap from
    // callers.
    return d->ring[(d->ring_start + i) % d->ring_size];
}

// Appends all `n` bytes or nothing.
bool ring_append(h264file_read_data *d, const uint8_t *bytes, uint64_t n) {
    // ring_count stays within ring_size, so the subtraction cannot wrap below zero. Refusing a
    // partial append lets the caller offer the same bytes again without tracking how far it got.
    if (n > d->ring_size - d->ring_count) return false;
    uint64_t at = (d->ring_start + d->ring_count) % d->ring_size;
    // Split at the end of the buffer. With size 64, start 60 and count 2, `at` is 62: of 5 bytes,
    // 2 go to the end and 3 to index 0.
    const uint64_t first = n < d->ring_size - at ? n : d->ring_size - at;
    std::memcpy(d->ring + at, bytes, first);
    std::memcpy(d->ring, bytes + first, n - first);
    d->ring_count += n;
    return true;
}

// Clamped to what is held, so start and count stay consistent even if the caller asks for more.
void ring_drop(h264file_read_data *d, uint64_t n) {
    if (n > d->ring_count) n = d->ring_count;
    d->ring_start = (d->ring_start + n) % d->ring_size;
    d->ring_count -= n;
}

// Leaves the bytes in the ring; the caller follows with ring_drop. `n` must not exceed ring_count,
// or stale bytes would be copied.
void ring_copy(const h264file_read_data *d, uint8_t *out, uint64_t n) {
    const uint64_t first = n < d->ring_size - d->ring_start ? n : d->ring_size - d->ring_start;
    std::memcpy(out, d->ring + d->ring_start, first);
    std::memcpy(out + first, d->ring, n - first);
}

// The first 00 00 01 at or after `from` (i + 2 < n), or n.
uint64_t find_start_code(const h264file_read_data *d, uint64_t from) {
    const uint64_t n = d->ring_count;
    for (uint64_t i = from; i + 2 < n; ++i) {
        // A byte above 1 can be no part of a start code, so with the loop's own increment the
        // search moves on by three positions.
        if (ring_at(d, i + 2) > 1) {
            i += 2;  // no start code can end at i + 2 nor begin before it
            continue;
        }
        if (ring_at(d, i) == 0 && ring_at(d, i + 1) == 0 && ring_at(d, i + 2) == 1) return i;
    }
    return n;
}

// The next NAL unit at the ring's start: its length and the length of the start code after it.
// False when none is complete yet.
bool next_nal(h264file_read_data *d, uint64_t *nal_len, uint64_t *code_len) {
    // With nal_started set, the ring begins at the first byte of a unit. The sender keeps it so by
    // dropping the unit and the following start code together, hence the flag stays set from unit
    // to unit.
    for (;;) {
        if (!d->nal_started) {
            const uint64_t i = find_start_code(d, 0);
            if (i >= d->ring_count) {
                if (d->eof) ring_drop(d, d->ring_count);  // no unit can begin any more
                return false;
            }
            // The start code goes too, along with whatever stood before it. Clearing `skipping`
            // here lets a later oversized unit be logged and counted anew.
            ring_drop(d, i + 3);
            d->nal_started = 1;
            d->skipping = 0;
        }
        const uint64_t n = d->ring_count;
        uint64_t i = n >= 4 ? find_start_code(d, 0) : n;
        uint64_t code = 0;
        if (i >= n) {
            // Before the end of the file a unit without a following start code may still grow, so
            // the caller has to wait for more bytes.
            if (!d->eof || !n) return false;
            // The last NAL unit of the file: everything left, less trailing zero bytes.
            code = 0;
        } else {
            code = 3;
        }
        uint64_t len = i;
        // Zeros before a start code are not part of the unit and are added to the code length. For
        // 65 88 80 00 00 00 01 the code is found at 4, giving len 3 and code 4, which covers the
        // four-byte form.
        while (len > 0 && ring_at(d, len - 1) == 0) {
            --len;
            if (code) ++code;
        }
        if (!code && i >= n) code = n - len;  // the trailing zeros go with the last unit
        // Two start codes in a row, or nothing but zeros, make no unit. They are dropped and the
        // search goes on with what is left.
        if (len == 0) {
            ring_drop(d, code ? code : n);
            if (!d->ring_count) return false;
            continue;
        }
        *nal_len = len;
        *code_len = code;
        return true;
    }
}

// A ring that holds no complete NAL unit and cannot take the bytes waiting for it never will:
// the unit is larger than the ring. Its bytes are dropped up to the next start code (the last two
// bytes stay: they may begin one).
bool skip_oversized(media_channel *channel, h264file_read_data *d) {
    // want_bytes is set when an append was refused. If it would fit by now, or the file has ended,
    // the ring is not stuck and nothing may be dropped.
    if (d->eof || !d->want_bytes || d->want_bytes <= d->ring_size - d->ring_count) return false;
    const uint64_t keep = d->ring_count < 2 ? d->ring_count : 2;
    // One unit can overflow the ring several times; `skipping` keeps the log line and the counter
    // to one entry until a start code is found.
    if (!d->skipping) {
        DATA_ERR("skipped a NAL unit larger than the ring[%lu] up to the next start code. %s:%d\n",
                 static_cast<unsigned long>(d->ring_size), MLOG_AT);
        ++d->skipped_nals;
    }
    ring_drop(d, d->ring_count - keep);
    d->nal_started = 0;
    d->skipping = 1;
    return true;
}

// ---- threads -------------------------------------------------------------------------------------

void *reader_thread(void *arg) {
    auto *channel = static_cast<media_channel *>(arg);
    auto *d = static_cast<h264file_read_data *>(channel->obj.data);
    // `d` is used without the channel's lock here, which holds because destruction waits for
    // reader_thread to become 0 before freeing it.
    while (d->reader_run.load()) {
        const int64_t r = media_channel_call(channel, h264file_read_channel__reader_step, nullptr, nullptr);
        if (r != 0) break;  // the end of the file, a read error (logged) or the channel's end
        std::this_thread::sleep_for(kStepPause);
    }
    d->reader_thread.store(0);  // the last touch: the destroy handler may free `d` from now on
    return nullptr;
}

void *sender_thread(void *arg) {
    auto *channel = static_cast<media_channel *>(arg);
    auto *d = static_cast<h264file_read_data *>(channel->obj.data);
    while (d->sender_run.load()) {
        const int64_t r = media_channel_call(channel, h264file_read_channel__sender_step, nullptr, nullptr);
        // A negative result does not end the thread: after a failed sample allocation the unit is
        // still in the ring and is tried again.
        if (r > 0) break;  // the last unit went out, or the channel's data is gone
        std::this_thread::sleep_for(kStepPause);
    }
    d->sender_thread.store(0);
    return nullptr;
}

// `id` is a running flag rather than a real thread id. Were it set after mthread_create, a thread
// that ended at once could have its 0 overwritten, and stop_thread would wait for ever.
bool start_thread(std::atomic<int64_t> &id, std::atomic<int64_t> &run, mthread_routine fn, media_channel *c) {
    run.store(1);
    id.store(1);  // set before the thread may end and clear it
    if (mthread_create(fn, c) != 0) return true;
    run.store(0);
    id.store(0);
    return false;
}

// Clears the run flag and waits for the thread to end, giving the channel's lock up meanwhile
// (the thread may be waiting for it).
void stop_thread(std::atomic<int64_t> &id, std::atomic<int64_t> &run, media_event *event) {
    // The flag is read between steps, so a step in progress finishes first and a sleeping thread
    // may take up to kStepPause to notice.
    run.store(0);
    while (id.load()) {
        media_ctx_event_unlock(event, MLOG_AT);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        media_ctx_event_lock(event, MLOG_AT);
    }
}

// Both threads must have ended, since they keep a raw pointer to `d`. Clearing obj.data makes
// data_of return null from here on.
void free_data(media_channel *channel, h264file_read_data *d) {
    if (d->file) std::fclose(d->file);
    delete[] d->read_buf;
    delete[] d->ring;
    channel->obj.data = nullptr;
    delete d;
}

}  // namespace

void fh264file__set_test_hooks(const fh264file_test_hooks *hooks) {
    g_manual_steps.store(hooks && hooks->manual_steps);
}

// Fills `fmt` from the first usable SPS and the first usable PPS, in whichever order they come. A
// set that is too long or does not decode is skipped and a later one may take its place. Returns
// -1 unless both were found.
int64_t h264file_read_channel__get_config(media_channel *channel, const uint8_t *bytes, uint64_t len,
                                          video_h264_fmt *fmt) {
    h264file_read_data *d = data_of(channel);
    uint64_t counts = 0;
    h264_nal *list = bytes && len >= 3 ? mfmt_video_h264_nal_list_create(bytes, len, &counts) : nullptr;
    fmt->sps_len = fmt->pps_len = 0;
    for (uint64_t i = 0; i < counts && (!fmt->sps_len || !fmt->pps_len); ++i) {
        const h264_nal &n = list[i];
        if (!n.len) continue;
        // The low five bits of the first byte are the NAL unit type: 0x67 & 0x1F = 7 is an SPS,
        // 0x68 & 0x1F = 8 a PPS.
        const unsigned type = n.data[0] & 0x1F;
        if (type == 8 && !fmt->pps_len) {
            if (n.len > kMaxSetLen) {
                DATA_ERR("failed with invalid pps-size[%ld] %s:%d\n", static_cast<long>(n.len), MLOG_AT);
                continue;
            }
            std::memcpy(fmt->pps, n.data, n.len);
            fmt->pps_len = n.len;
        } else if (type == 7 && !fmt->sps_len) {
            if (n.len > kMaxSetLen) {
                DATA_ERR("failed with invalid sps-size[%ld] %s:%d\n", static_cast<long>(n.len), MLOG_AT);
                continue;
            }
            h264_sps_info info{};
            if (mfmt_video_h264_decode_sps(n.data, n.len, &info) != 0) {
                DATA_ERR("failed when mfmt_video_h264_decode_sps(). %s:%d\n", MLOG_AT);
                continue;
            }
            std::memcpy(fmt->sps, n.data, n.len);
            fmt->sps_len = n.len;
            fmt->width = round16(info.width);
            fmt->height = round16(info.height);
            if (d) {
                d->width = static_cast<int64_t>(fmt->width);
                d->height = static_cast<int64_t>(fmt->height);
            }
        }
    }
    mfmt_video_h264_nal_list_destroy(list);
    if (!fmt->sps_len || !fmt->pps_len) {
        DATA_ERR("fail when get sps and pps %s:%d\n", MLOG_AT);
        return -1;
    }
    // The ring is not yet aligned to a unit, so next_nal has to look for a start code first.
    if (d) d->nal_started = 0;
    return 0;
}

// Works in an order that matters: data record, parameters, buffers, parameter sets, output stream,
// clock, and the threads last, because they use what was set up before. "header" is consulted only
// without a path; the units then come in through "sample_write".
int64_t h264file_read_channel_on_create(media_channel *channel, media_event *event) {
    if (!event || event->target != channel) return 0;
    auto *d = new (std::nothrow) h264file_read_data();
    if (!d) {
        READ_ERR("h264file_read_channel_on_create", "failed when malloc(%d) channel-data. %s:%d\n",
                 static_cast<int>(sizeof(h264file_read_data)), MLOG_AT);
        return -1;
    }
    // From here on whatever was made is the destroy handler's to free.
    channel->obj.data = d;
    media_params *p = channel->params;
    len_str *src = param_text(p, "src");
    len_str *header = param_text(p, "header");
    const int64_t buffer_size = param_int(p, "buffer_size", kDefaultBufferSize);
    const int64_t fps = param_int(p, "fps", kDefaultFps);
    std::string path;
    if (src) {
        path.assign(src->data, src->len);
        if (path.size() >= 7 && strncasecmp(path.c_str(), "file://", 7) == 0) path.erase(0, 7);
    }
    if ((path.empty() && !header) || fps < 1 || fps > kMaxFps || buffer_size < kMinBufferSize ||
        buffer_size > kMaxBufferSize) {
        READ_ERR("h264file_read_channel_on_create", "invalid param %s:%d\n", MLOG_AT);
        return -1;
    }
    d->ring_size = static_cast<uint64_t>(buffer_size);
    d->ring = new (std::nothrow) uint8_t[d->ring_size];
    if (!path.empty()) {
        // Small against the ring, so that several chunks fit at once; the smallest ring of 64
        // bytes gives 6. It also bounds the probe below: SPS and PPS must lie within this first
        // chunk of the file.
        d->read_buf_size = d->ring_size / 10;
        d->read_buf = new (std::nothrow) uint8_t[d->read_buf_size];
    }
    if (!d->ring || (!path.empty() && !d->read_buf)) {
        READ_ERR("h264file_read_channel_on_create", "failed when malloc %s:%d\n", MLOG_AT);
        return -1;
    }
    if (!path.empty()) {
        d->file = std::fopen(path.c_str(), "rb");
        if (!d->file) {
            const int e = errno;
            READ_ERR("h264file_read_channel_on_create", "failed when fopen(%s) ret syserr[%s]. %s:%d\n",
                     path.c_str(), std::strerror(e), MLOG_AT);
            return -2;
        }
        const size_t n = std::fread(d->read_buf, 1, d->read_buf_size, d->file);
        // Rewinding makes the reader start from the first byte, so the probed parameter sets are
        // sent as samples too.
        if (n == 0 || std::fseek(d->file, 0, SEEK_SET) != 0) {
            READ_ERR("h264file_read_channel_on_create", "failed when fread(). %s:%d\n", MLOG_AT);
            return -1;
        }
        if (h264file_read_channel__get_config(channel, d->read_buf, n, &d->format) != 0) {
            READ_ERR("h264file_read_channel_on_create",
                     "failed when h264file_read_channel__get_config(). %s:%d\n", MLOG_AT);
            return -1;
        }
    } else if (h264file_read_channel__get_config(channel, reinterpret_cast<const uint8_t *>(header->data),
                                                 header->len, &d->format) != 0) {
        READ_ERR("h264file_read_channel_on_create",
                 "failed when h264file_read_channel__get_config(). %s:%d\n", MLOG_AT);
        return -1;
    }
    d->fps = fps;
    d->format.fps = static_cast<uint64_t>(fps);
    // The graph reads the record with the channel's lock let go: a copy of its own.
    video_h264_fmt format = d->format;
    media_type type{};
    type.major = MEDIA_LSTR("video");
    type.minor = MEDIA_LSTR("h264/nal");
    type.format = &format;
    type.format_capacity = sizeof format;
    type.format_len = sizeof format;
    media_ostream *os = media_ostream_create(channel, &type, nullptr, event);
    if (data_of(channel) != d) return -3;  // destroyed meanwhile: the data went with it
    d->ostream = os;
    if (!d->ostream) {
        READ_ERR("h264file_read_channel_on_create", "fail when media_ostream_create %s:%d\n", MLOG_AT);
        return -3;
    }
    d->pause = param_int(p, "pause", 0) ? 1 : 0;
    // start_tick is the origin of time stamps and stays put; base_tick is the origin for pacing
    // and moves on "play" and "speed".
    d->start_tick = d->base_tick = mtime_steady_ms();
    d->speed = 1.0;
    if (g_manual_steps.load()) return 0;
    // Without a file there is nothing to read, so just the sender runs. If the second start fails,
    // the reader may already be running; the destroy handler stops it.
    if ((d->file && !start_thread(d->reader_thread, d->reader_run, reader_thread, channel)) ||
        !start_thread(d->sender_thread, d->sender_run, sender_thread, channel)) {
        READ_ERR("h264file_read_channel_on_create", "failed when thread_create(). %s:%d\n", MLOG_AT);
        return -1;
    }
    return 0;
}

// Moves chunks from the file until the ring refuses one. Returns 0 to be called again, 1 at the
// end of the file or when there is none to read, -2 on a read error; a nonzero result ends the
// reader thread.
int64_t h264file_read_channel__reader_step(media_channel *channel, void *, media_event *) {
    h264file_read_data *d = data_of(channel);
    if (!d || !d->file) return 1;
    if (!d->read_pending && d->eof) return 1;
    for (;;) {
        if (!d->read_pending) {
            const size_t n = std::fread(d->read_buf, 1, d->read_buf_size, d->file);
            if (n == 0) {
                if (std::ferror(d->file)) {
                    DATA_ERR("failed when fread(). %s:%d\n", MLOG_AT);
                    return -2;
                }
                d->eof = 1;
                return 1;
            }
            d->read_pending = n;
        }
        if (!ring_append(d, d->read_buf, d->read_pending)) {
            // The chunk stays in read_buf with read_pending set, so the next step offers it again
            // before reading on and the byte order is kept. want_bytes tells the sender's side how
            // much room is missing.
            d->want_bytes = d->read_pending;
            return 0;
        }
        d->want_bytes = 0;
        d->read_pending = 0;
    }
}

// Sends the units that are due, then returns 0 to be called again. A positive result ends the
// sender thread: 1 when the file is used up, 2 when the data is gone.
int64_t h264file_read_channel__sender_step(media_channel *channel, void *, media_event *event) {
    h264file_read_data *d = data_of(channel);
    if (!d) return 2;
    const double rate = d->speed * static_cast<double>(d->fps);  // frames per second
    const uint64_t now = mtime_steady_ms();
    uint64_t k = 0;
    for (;;) {
        if (d->eof && !d->ring_count) return 1;  // the file's last unit went out
        if (d->pause) return 0;
        const double elapsed = now > d->base_tick ? static_cast<double>(now - d->base_tick) : 0.0;
        // Frame n is due at n * 1000 / rate ms after base_tick. At 25 fps and 100 ms elapsed the
        // floor is 2, so counts 0, 1 and 2 pass and count 3 waits until 120 ms.
        if (static_cast<double>(d->frames_since_base) > std::floor(rate * elapsed / 1000.0)) return 0;
        uint64_t len = 0, code = 0;
        if (!next_nal(d, &len, &code)) {
            if (skip_oversized(channel, d)) continue;
            return 0;
        }
        if (!d->ostream) return 0;  // the channel's destruction has begun
        // Read now, because the unit leaves the ring before the type is needed for counting.
        const unsigned type = ring_at(d, 0) & 0x1F;
        media_sample *s = media_sample_create(d->ostream->type, len + 4);
        if (!s) {
            DATA_ERR("failed when media_sample_create(). %s:%d\n", MLOG_AT);
            return -1;
        }
        // `now` is fixed for the whole step, so later frames are spread by their nominal distance:
        // at 25 fps the second frame of a step is stamped 40 ms after the first.
        s->time_stamp = static_cast<int64_t>(now - d->start_tick) +
                        static_cast<int64_t>(static_cast<double>(k) * 1000.0 / rate);
        s->flags = 0;
        s->data[0] = static_cast<uint8_t>(len >> 24);
        s->data[1] = static_cast<uint8_t>(len >> 16);
        s->data[2] = static_cast<uint8_t>(len >> 8);
        s->data[3] = static_cast<uint8_t>(len);
        ring_copy(d, s->data + 4, len);
        // Dropped before the write, which lets the lock go: the ring must already begin at the
        // next unit when the reader or a control event gets in.
        ring_drop(d, len + code);
        if (media__ostream_write_if_live(channel, d->ostream, s, event) != 0)
            DATA_ERR("failed when media_sample_write(). %s:%d\n", MLOG_AT);
        media_sample_destroy(s);
        // The write ran with the lock released: a control may have changed the channel meanwhile,
        // its destruction may have begun.
        d = data_of(channel);
        if (!d) return 2;
        // A single step ends after one unit, whatever its type. The count is cleared before the
        // increment below, so a frame just sent counts as 1 and the next waits a full interval
        // after "play".
        if (d->step) {
            d->step = 0;
            d->pause = 1;
            d->frames_since_base = 0;
        }
        // Types 1 and 5 are coded slices, and each is counted as one frame. Parameter sets and
        // other units do not advance the count, so they take no frame time of their own.
        if (type == 1 || type == 5) {
            ++d->frames_since_base;
            ++d->frame_counts;
            ++k;
        }
    }
}

// Runs the control named by the event's sub. Controls that alter pacing restart the count, the
// base tick or both, so that time spent paused or at another speed is not caught up in a burst. An
// unknown sub returns 0.
int64_t h264file_read_channel_on_ctrl(media_channel *channel, media_event *event) {
    h264file_read_data *d = data_of(channel);
    if (!d || !event) return 0;
    media_params *p = event->params;
    const uint64_t now = mtime_steady_ms();
    if (sub_is(event, "pause")) {
        d->pause = 1;
        d->frames_since_base = 0;
    } else if (sub_is(event, "play")) {
        const int64_t flag = param_int(p, "flag", 0);
        if (flag == -1) return 0;
        // A plain "play" ends single-frame stepping: a step asked for before is not left pending.
        d->step = flag == 1 ? 1 : 0;
        // The base moves only when leaving a pause; a "play" during playback must not disturb the
        // running count.
        if (d->pause) {
            d->pause = 0;
            d->base_tick = now;
        }
    } else if (sub_is(event, "speed")) {
        // The value is in thousandths: 2000 plays at double speed. Zero and negative values fall
        // back to 1.0, which keeps the sender's division by the rate valid.
        const int64_t v = param_int(p, "value", 1000);
        d->speed = v > 0 ? static_cast<double>(v) / 1000.0 : 1.0;
        d->frames_since_base = 0;
        d->base_tick = now;
    } else if (sub_is(event, "query")) {
        if (!p) return -1;
        // Media time at normal speed, in milliseconds: 50 frames at 25 fps give 2000, whatever the
        // speed was.
        const int64_t passed = d->fps ? static_cast<int64_t>(d->frame_counts * 1000 / d->fps) : 0;
        const struct {
            const char *key;
            int64_t value;
        } answers[] = {
            {"duration", static_cast<int64_t>(now - d->start_tick)},
            {"frame_counts", static_cast<int64_t>(d->frame_counts)},
            {"frame_seq", static_cast<int64_t>(d->frame_counts)},
            {"passed_time", passed},
            {"pause", d->pause},
            {"speed", static_cast<int64_t>(d->speed * 1000)},
            {"width", d->width},
            {"height", d->height},
        };
        for (const auto &a : answers)
            if (media_params_set_int(p, std::strlen(a.key), a.key, a.value) != 0) return -1;
    } else if (sub_is(event, "sample_write")) {
        // The bytes are named by an id of the registry of live handles: a bare number reaches
        // nothing.
        uint64_t id = 0, size = 0;
        const int64_t len = param_int(p, "attach.len", 0);
        const void *bytes = media_handle_param(p, "attach.data", &id)
                                ? media_handle_get_sized(media_handle_bytes, id, &size, nullptr)
                                : nullptr;
        if (!bytes || len <= 0 || static_cast<uint64_t>(len) > size) {
            READ_ERR("h264file_read_channel_on_ctrl", "invalid attach.data/attach.len. %s:%d\n", MLOG_AT);
            return -1;
        }
        if (!ring_append(d, static_cast<const uint8_t *>(bytes), static_cast<uint64_t>(len))) {
            // Nothing was stored, so the pusher has to send the same bytes again. The recorded
            // size lets skip_oversized see that the ring is too full for them.
            d->want_bytes = static_cast<uint64_t>(len);
            return -1;
        }
        d->want_bytes = 0;
    }
    return 0;
}

// Also sees the destruction of the output stream, not just of the channel. The threads are stopped
// before the data is freed, because they still use it.
int64_t h264file_read_channel_on_destroy(media_channel *channel, media_event *event) {
    h264file_read_data *d = data_of(channel);
    if (!d || !event) return 0;
    if (event->target == channel) {
        stop_thread(d->reader_thread, d->reader_run, event);
        stop_thread(d->sender_thread, d->sender_run, event);
        free_data(channel, d);
    } else if (event->target && event->target == d->ostream) {
        // The sender tests for this and sends nothing more, instead of using a stream that is
        // going away.
        d->ostream = nullptr;
    }
    return 0;
}

int64_t h264file_read_channel_on_event(media_channel *channel, media_event *event) {
    if (!channel || !event) return 0;
    if (media_event_is(event->type, media_ev_create)) return h264file_read_channel_on_create(channel, event);
    if (media_event_is(event->type, media_ev_destroy))
        return h264file_read_channel_on_destroy(channel, event);
    if (media_event_is(event->type, media_ev_ctrl)) return h264file_read_channel_on_ctrl(channel, event);
    return 0;
}
