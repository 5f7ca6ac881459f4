// The write channel: the H.264 samples it receives written as an Annex-B byte stream.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "fh264file/_fh264file.h"
#include "mcore/printf_ex.h"
#include "mmedia/media_internal.h"

// Turns samples made of length-prefixed NAL units into a file in which each unit follows a start
// code. The create event opens the file, each write appends the sample's units in order, and the
// destroy event closes it. The open file in the channel's data is the state that links these
// calls, so a write without it is logged and dropped.
PRINTF_EX_MODULE("media.channels.fh264file.h264file_write_channel")

namespace {

constexpr char kDefaultFile[] = "test-write.264";
// The four-byte form, put before each non-empty unit in place of its four-byte length, so a unit
// takes as much room in the file as in the sample.
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

// Yields null for a channel of another class and for one whose data is not attached, so callers
// test the result.
h264file_write_data *data_of(media_channel *channel) {
    if (!channel || !channel->channel_class ||
        channel->channel_class->channel_on_event != h264file_write_channel_on_event)
        return nullptr;
    return static_cast<h264file_write_data *>(channel->obj.data);
}

struct text {
    char s[512];
};

// Returned by value, so the text outlives the guard it was built under; anything beyond 511
// characters is cut.
text chan_str(const media_channel *c) {
    media__global_guard g(MLOG_AT);
    text t;
    std::snprintf(t.s, sizeof t.s, "%s", media__channel_str(c).s);
    return t;
}

text istream_str(const media_istream *s) {
    media__global_guard g(MLOG_AT);
    text t;
    std::snprintf(t.s, sizeof t.s, "%s", media__istream_str(s).s);
    return t;
}

#define WRITE_ERR(tail, ...)                                                                                \
    MLOG_T(                                                                                                 \
        1,                                                                                                  \
        "err: h264file_write_channel_on_write(channel[%s], istream[%s], sample[%p{%ld}], event[%p]) " tail, \
        chan_str(channel).s, istream_str(istream).s, static_cast<void *>(sample),                           \
        static_cast<long>(sample ? sample->size : 0), static_cast<void *>(event) __VA_OPT__(, ) __VA_ARGS__)

// Widened before shifting, because a top byte of 0x80 or more would overflow a signed int. 00 00
// 01 02 gives 258.
uint64_t be32(const uint8_t *p) {
    return (uint64_t(p[0]) << 24) | (uint64_t(p[1]) << 16) | (uint64_t(p[2]) << 8) | p[3];
}

}  // namespace

int64_t h264file_write_channel_on_create(media_channel *channel, media_event *event) {
    if (!event || event->target != channel) return 0;
    auto *d = new (std::nothrow) h264file_write_data();
    if (!d) {
        MLOG_T(1,
               "err: h264file_write_channel_on_create(channel[%s], event[%s]) failed when malloc(%d) "
               "channel-data. %s:%d\n",
               chan_str(channel).s, media__event_str(event).s, static_cast<int>(sizeof *d), MLOG_AT);
        return -1;
    }
    // Attached before the file is opened, so after a failed open the destroy handler still finds
    // the record and frees it.
    channel->obj.data = d;
    const len_str *src = channel->params ? media_params_get(channel->params, 3, "src") : nullptr;
    std::string path = src && src->len && src->data ? std::string(src->data, src->len) : kDefaultFile;
    if (path.size() >= 7 && strncasecmp(path.c_str(), "file://", 7) == 0) path.erase(0, 7);
    if (path.empty()) path = kDefaultFile;
    // Mode "wb" empties an existing file at creation, before a sample has arrived.
    d->file = std::fopen(path.c_str(), "wb");
    if (!d->file) {
        const int e = errno;
        MLOG_T(1,
               "err: h264file_write_channel_on_create(channel[%s], event[%s]) failed when fopen(%s) ret "
               "syserr[%s]. %s:%d\n",
               chan_str(channel).s, media__event_str(event).s, path.c_str(), std::strerror(e), MLOG_AT);
        return -2;
    }
    return 0;
}

int64_t h264file_write_channel_on_write(media_channel *channel, media_istream *istream, media_sample *sample,
                                        media_event *event) {
    h264file_write_data *d = data_of(channel);
    if (!d || !d->file || !sample) {
        WRITE_ERR("invalid media-resouce. %s:%d\n", MLOG_AT);
        return 0;
    }
    uint64_t istreams = 0;
    {
        // The guard covers just this read and is released before the logging below, which takes it
        // again.
        media__global_guard g(MLOG_AT);
        istreams = channel->istream_counts;
    }
    if (!istreams) {
        WRITE_ERR("missing istreams. %s:%d\n", MLOG_AT);
        return -1;
    }
    // Fewer than four bytes cannot hold even one length prefix.
    if (sample->size <= 3) {
        WRITE_ERR("sample size[%d] overflow fix-length[%d]. %s:%d\n", static_cast<int>(sample->size), 4,
                  MLOG_AT);
        return -1;
    }
    // Every length-prefixed NAL unit of the sample; a length running past the sample ends the walk
    // (nothing beyond the sample is read).
    const uint8_t *p = sample->data;
    const uint64_t size = sample->size;
    uint64_t pos = 0;
    // `pos` stays at or below `size`, so the subtraction cannot wrap. One to three bytes left at
    // the end are ignored.
    while (size - pos >= 4) {
        const uint64_t len = be32(p + pos);
        // With size 20 and a first length of 10, 10 <= 16 passes and pos becomes 14; of the 6
        // bytes left, the next unit may take 2. On an overrun the units already written stay in
        // the file and the result is 0.
        if (len > size - pos - 4) {
            WRITE_ERR("nal length[%lu] runs past the sample at[%lu]. %s:%d\n",
                      static_cast<unsigned long>(len), static_cast<unsigned long>(pos), MLOG_AT);
            break;
        }
        // A zero length writes nothing, not even a start code, and the walk moves on by its four
        // prefix bytes.
        if (len && (std::fwrite(kStartCode, 1, 4, d->file) != 4 ||
                    std::fwrite(p + pos + 4, 1, len, d->file) != len)) {
            const int e = errno;
            WRITE_ERR("failed when fwrite() with syserr[%s]. %s:%d\n", std::strerror(e), MLOG_AT);
            return -1;
        }
        pos += 4 + len;
    }
    return 0;
}

int64_t h264file_write_channel_on_event(media_channel *channel, media_event *event) {
    if (!channel || !event) return 0;
    if (media_event_is(event->type, media_ev_create)) return h264file_write_channel_on_create(channel, event);
    // Destroy events aimed at something else, such as a stream, must leave the file open.
    if (media_event_is(event->type, media_ev_destroy) && event->target == channel) {
        h264file_write_data *d = data_of(channel);
        if (!d) return 0;
        // Closing also writes out what stdio still buffers, so the file may be incomplete until
        // then. The pointer is null if the open failed.
        if (d->file) std::fclose(d->file);
        channel->obj.data = nullptr;
        delete d;
    }
    return 0;
}
