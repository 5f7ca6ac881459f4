// The "h264_decode" class: H.264 samples to planar 4:2:0 pictures on libavcodec's decoder.
//
// The decoder opens at the first sample, with the SPS and PPS of the sample's format record as its
// configuration when the record holds them. Each sample is turned into Annex-B form in a padded
// packet buffer of the channel (the sample itself is never written: other receivers may read it
// at the same time) and fed one access unit at a time, since the decoder gives at most one picture
// per packet. Every picture becomes one sample of W8 x H8 (the picture's size rounded up to
// multiples of 8) with the time stamp of the sample that carried it, cut to its low 32 bits (the
// stamp travels through the decoder as the packet's, so that pictures it reorders keep their own);
// the output stream's format record follows the picture size through media_ostream_set_format.
//
// A decoder that reorders holds pictures back until later ones come. When the input stream ends
// (its source's stream or channel goes) while the channel lives, what it holds is drained into the
// output stream once the stream's queue has played out (a replay's source is often done sending
// seconds before its buffer is), and the decoder starts afresh for a stream linked later: the
// parameter sets of that stream's format record go to it ahead of the stream's first sample (a
// record's sets are often the only ones its stream has).
#include <cstdio>
#include <cstring>
#include <string>

#include "codec_family/codec_picture.h"
#include "fh264/_fh264.h"
#include "mcore/file_ex.h"
#include "mmedia/media_format.h"
#include "mmedia/media_internal.h"
#include "mmedia_format/video_h264.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

PRINTF_EX_MODULE("media.channels.fh264.h264_decode_channel")

namespace {

struct h264_decode_channel_data {
    codec_channel_common common;
    const AVCodec *codec;
    AVCodecContext *ctx;
    AVFrame *frame;
    AVPacket *pkt;
    AVBufferRef *pkt_buf;  // one access unit in Annex-B form, AV_INPUT_BUFFER_PADDING_SIZE zeros behind
    int64_t opened;
    int64_t restarted;  // 1 from a drain until the next stream's first sample
    // 1 while an input stream let go of still plays out its queue: the drain comes after its
    // last sample (a drain before would leave the samples behind without their references).
    int64_t drain_after_queue;
    FILE *dump;
    int64_t refusing;  // 1 while pictures of `refused_format` are dropped (warned once)
    int64_t refused_format;
};

const codec_class_desc kClass{&printf_ex__this_module,
                              "h264_decode_channel_on_create",
                              "h264_decode_channel_on_write",
                              sizeof(h264_decode_channel_data),
                              "video",
                              "yuv/420p",
                              sizeof(video_yuv_fmt)};

h264_decode_channel_data *data_of(media_channel *channel) {
    return static_cast<h264_decode_channel_data *>(codec_channel_data(channel));
}

void release(void *p) {
    auto *d = static_cast<h264_decode_channel_data *>(p);
    av_frame_free(&d->frame);
    av_packet_free(&d->pkt);
    av_buffer_unref(&d->pkt_buf);
    if (d->ctx) avcodec_free_context(&d->ctx);  // closes an opened decoder, frees its extradata
    d->opened = 0;
    if (d->dump) std::fclose(d->dump);
    d->dump = nullptr;
}

// The SPS and PPS of a format record, checked before they are read: the record must hold the whole
// `video_h264_fmt` and each set must fit its room.
bool sets_of(const void *fmt, uint64_t fmt_len, video_h264_fmt *out, int64_t *sps_len, int64_t *pps_len) {
    *sps_len = 0;
    *pps_len = 0;
    if (!fmt || fmt_len < sizeof(video_h264_fmt)) return false;
    std::memcpy(out, fmt, sizeof *out);
    *sps_len = static_cast<int64_t>(out->sps_len);
    *pps_len = static_cast<int64_t>(out->pps_len);
    return out->sps_len && out->pps_len && out->sps_len <= sizeof out->sps && out->pps_len <= sizeof out->pps;
}

const char *const kFmtLine = "fmt[%p{sps[%ld], pps[%ld]}]";

// NAL unit types that open a new access unit when they follow a picture's slices.
bool opens_access_unit(uint8_t type) {
    return type == 6 || type == 7 || type == 8 || type == 9 || (type >= 14 && type <= 18);
}

// Whether the lengths of the payload run exactly to its end (each prefix whole, no unit past it).
bool lengths_cover(const uint8_t *p, uint64_t len) {
    uint64_t pos = 0;
    while (pos < len) {
        if (len - pos < 4) return false;
        const uint64_t n = (uint64_t{p[pos]} << 24) | (uint64_t{p[pos + 1]} << 16) |
                           (uint64_t{p[pos + 2]} << 8) | p[pos + 3];
        if (n > len - pos - 4) return false;
        pos += 4 + n;
    }
    return true;
}

// Room for `need` bytes and the zero padding in the channel's packet buffer (a new one when the
// decoder still holds the old). Null when memory runs out.
uint8_t *packet_room(h264_decode_channel_data *d, uint64_t need) {
    const uint64_t want = need + AV_INPUT_BUFFER_PADDING_SIZE;
    if (d->pkt_buf && (static_cast<uint64_t>(d->pkt_buf->size) < want || !av_buffer_is_writable(d->pkt_buf)))
        av_buffer_unref(&d->pkt_buf);
    if (!d->pkt_buf) {
        if (want > INT32_MAX) return nullptr;
        // Some room to grow, so that sizes of one stream rarely reallocate.
        const uint64_t size = want + want / 4 < INT32_MAX ? want + want / 4 : want;
        d->pkt_buf = av_buffer_alloc(size);
        if (!d->pkt_buf) return nullptr;
    }
    std::memset(d->pkt_buf->data + need, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    return d->pkt_buf->data;
}

// Result of the steps below for a channel destroyed (and its data freed) by another thread while
// a graph call had its lock released.
constexpr int64_t kGone = -2;

// The stamp of the decoded picture: its packet's, else (no stamp came through) `ts`.
uint32_t picture_stamp(const AVFrame *f, uint32_t ts) {
    return f->pts != AV_NOPTS_VALUE ? static_cast<uint32_t>(f->pts) : ts;
}

// One decoded picture to the output stream. 0 (written or dropped for its format), -1, kGone.
int64_t write_picture(media_channel *channel, h264_decode_channel_data *d, media_ostream *os, uint32_t ts,
                      media_event *event, uint64_t nal_len) {
    AVFrame *f = d->frame;
    ts = picture_stamp(f, ts);
    if (!codec_frame_is_yuv420p(f)) {
        if (!d->refusing || d->refused_format != f->format) {
            const char *name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(f->format));
            CODEC_LOG(
                &printf_ex__this_module, 2,
                "warn: h264_decode_channel__decode_nal(channel[%s], nal[%p{%ld}], ctx_event[%p]) picture "
                "format[%s] is not 8-bit 4:2:0, pictures dropped. %s:%d\n",
                codec_channel_text(channel).s, static_cast<void *>(d->pkt_buf ? d->pkt_buf->data : nullptr),
                static_cast<long>(nal_len), static_cast<void *>(event), name ? name : "unknown", MLOG_AT);
        }
        d->refusing = 1;
        d->refused_format = f->format;
        return 0;
    }
    d->refusing = 0;
    const uint64_t w8 = codec_picture_size8(f->width);
    const uint64_t h8 = codec_picture_size8(f->height);
    if (!w8 || !h8) return 0;
    // The stream's record changes only with the picture size; its type is never written in place.
    video_yuv_fmt cur{};
    const media_type *t = os->type;
    if (t->format && t->format_len >= sizeof cur) std::memcpy(&cur, t->format, sizeof cur);
    if (t->format_len < sizeof cur || cur.width != w8 || cur.height != h8) {
        const video_yuv_fmt yuv{0, w8, h8};
        const int64_t r = media_ostream_set_format(os, sizeof yuv, &yuv, event);
        if (!codec_channel_still(channel, d)) return kGone;
        if (r) {
            CODEC_LOG(
                &printf_ex__this_module, 1,
                "err: h264_decode_channel__decode_nal(channel[%s], nal[%p{%ld}], ctx_event[%p]) failed when "
                "media_ostream_set_format(). %s:%d\n",
                codec_channel_text(channel).s, static_cast<void *>(d->pkt_buf->data),
                static_cast<long>(nal_len), static_cast<void *>(event), MLOG_AT);
            return -1;
        }
    }
    media_sample *s = media_sample_create(os->type, codec_picture_bytes(w8, h8));
    if (!s) {
        if (!codec_channel_live(channel)) return -1;  // on its way out: its stream's type is gone
        CODEC_LOG(
            &printf_ex__this_module, 1,
            "err: h264_decode_channel__decode_nal(channel[%s], nal[%p{%ld}], ctx_event[%p]) failed when "
            "media_sample_create(). %s:%d\n",
            codec_channel_text(channel).s, static_cast<void *>(d->pkt_buf->data), static_cast<long>(nal_len),
            static_cast<void *>(event), MLOG_AT);
        return -1;
    }
    codec_frame_copy_yuv420p(f, w8, h8, s->data);
    s->time_stamp = ts;
    const int64_t written = media_sample_write(os, s, event);
    media_sample_destroy(s);
    if (!codec_channel_still(channel, d)) return kGone;
    // A channel on its way out (its "destroy" still to come) has its writes refused: no line.
    if (written < 0 && codec_channel_live(channel)) {
        CODEC_LOG(
            &printf_ex__this_module, 1,
            "err: h264_decode_channel__decode_nal(channel[%s], nal[%p{%ld}], ctx_event[%p]) failed when "
            "media_sample_write(). %s:%d\n",
            codec_channel_text(channel).s, static_cast<void *>(d->pkt_buf->data), static_cast<long>(nal_len),
            static_cast<void *>(event), MLOG_AT);
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Events

int64_t h264_decode_channel_on_create(media_channel *channel, media_event *event) {
    if (!codec_channel_data_create(&kClass, channel, event)) return -1;
    if (codec_channel_ostream_prepare(&kClass, channel, event, nullptr, 0)) return -1;
    h264_decode_channel_data *d = data_of(channel);
    const uint64_t id = codec_family_next_channel_id(channel);
    char name[1024] = "";
    if (file_log_name_prepare("h264_log", "h264_log_module", "media.channels.fh264.h264_decode_channel",
                              "decode", static_cast<int64_t>(id), "h264", sizeof name, name) == 0 &&
        name[0])
        d->dump = std::fopen(name, "wb");
    return 0;
}

namespace {

// The input stream was let go of and its queue has played out.
bool istream_done(media_istream *is) {
    media__global_guard g(MLOG_AT);
    return !is->ostream && is->queue_entry_counts == 0;
}

}  // namespace

int64_t h264_decode_channel_on_destroy(media_channel *channel, media_event *event) {
    return codec_channel_destroy(channel, event, release);
}

int64_t h264_decode_channel_on_event(media_channel *channel, media_event *event) {
    if (!event) return 0;
    // One of its input streams is let go of (its source's stream or channel went): the pictures
    // held back come out while the channel lives. (In the channel's own destroy nothing more can
    // be written.)
    if (media_event_is(event->type, media_ev_link) && media_event_is(event->sub, media_ev_unlinked) &&
        media_object_kind_of(event->target) == media_kind_istream) {
        // A queue that still holds the stream's samples (a replay's buffer of seconds, its source
        // done sending early) plays them out first: the drain waits for the last of them.
        if (!istream_done(static_cast<media_istream *>(event->target))) {
            if (h264_decode_channel_data *d = data_of(channel)) d->drain_after_queue = 1;
            return 0;
        }
        h264_decode__drain(channel, event);
        return 0;
    }
    if (!codec_event_for_channel(event)) return 0;
    if (media_event_is(event->type, media_ev_create)) return h264_decode_channel_on_create(channel, event);
    if (media_event_is(event->type, media_ev_destroy)) return h264_decode_channel_on_destroy(channel, event);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Decoding

int64_t h264_decode__codec_open(media_channel *channel, const void *fmt, uint64_t fmt_len) {
    h264_decode_channel_data *d = data_of(channel);
    if (!d) return -2;
    video_h264_fmt f{};
    int64_t sps_len = 0;
    int64_t pps_len = 0;
    const bool with_sets = sets_of(fmt, fmt_len, &f, &sps_len, &pps_len);
    char fmt_text[96];
    std::snprintf(fmt_text, sizeof fmt_text, kFmtLine, fmt, static_cast<long>(sps_len),
                  static_cast<long>(pps_len));
    auto ch = [channel] { return codec_channel_text(channel); };
    d->codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!d->codec) {
        CODEC_LOG(&printf_ex__this_module, 1,
                  "err: h264_decode__codec_open(channel[%s], %s) failed when invoke "
                  "avcodec_find_decoder(AV_CODEC_ID_H264). %s:%d\n",
                  ch().s, fmt_text, MLOG_AT);
        return -2;
    }
    d->ctx = avcodec_alloc_context3(d->codec);
    if (!d->ctx) {
        CODEC_LOG(&printf_ex__this_module, 1,
                  "err: h264_decode__codec_open(channel[%s], %s) failed when invoke avcodec_alloc_context(). "
                  "%s:%d\n",
                  ch().s, fmt_text, MLOG_AT);
        return -2;
    }
    d->frame = av_frame_alloc();
    d->pkt = av_packet_alloc();
    if (!d->frame || !d->pkt) {
        CODEC_LOG(
            &printf_ex__this_module, 1,
            "err: h264_decode__codec_open(channel[%s], %s) failed when invoke avcodec_alloc_frame(). %s:%d\n",
            ch().s, fmt_text, MLOG_AT);
        av_frame_free(&d->frame);
        av_packet_free(&d->pkt);
        avcodec_free_context(&d->ctx);
        return -2;
    }
    d->ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    if (with_sets) {
        // Start code, SPS, start code, PPS; owned (and freed) by the context.
        const size_t size = f.sps_len + f.pps_len + 8;
        auto *x = static_cast<uint8_t *>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
        if (x) {
            static const uint8_t kStart[4] = {0, 0, 0, 1};
            std::memcpy(x, kStart, 4);
            std::memcpy(x + 4, f.sps, f.sps_len);
            std::memcpy(x + 4 + f.sps_len, kStart, 4);
            std::memcpy(x + 8 + f.sps_len, f.pps, f.pps_len);
            d->ctx->extradata = x;
            d->ctx->extradata_size = static_cast<int>(size);
        }
    } else {
        CODEC_LOG(&printf_ex__this_module, 2,
                  "warn: h264_decode__codec_open(channel[%s], %s) missing sps-pps data. %s:%d\n", ch().s,
                  fmt_text, MLOG_AT);
    }
    if (avcodec_open2(d->ctx, d->codec, nullptr) < 0) {
        CODEC_LOG(&printf_ex__this_module, 1,
                  "err: h264_decode__codec_open(channel[%s], %s) failed when invoke avcodec_open(). %s:%d\n",
                  ch().s, fmt_text, MLOG_AT);
        av_frame_free(&d->frame);
        av_packet_free(&d->pkt);
        avcodec_free_context(&d->ctx);
        return -2;
    }
    return 0;
}

int64_t h264_decode_channel__decode_nal(media_channel *channel, media_ostream *os, uint64_t length,
                                        int64_t time_stamp, media_event *event) {
    h264_decode_channel_data *d = data_of(channel);
    if (!d || !d->ctx || !d->pkt_buf) return -1;
    if (length == 0) return 0;
    auto warn = [&](int r) {
        CODEC_LOG(&printf_ex__this_module, 2,
                  "warn: h264_decode_channel__decode_nal(channel[%s], nal[%p{%ld}], ctx_event[%p]) "
                  "avcodec_decode_video() ret[%ld]. %s:%d\n",
                  codec_channel_text(channel).s, static_cast<void *>(d->pkt_buf->data),
                  static_cast<long>(length), static_cast<void *>(event), static_cast<long>(r), MLOG_AT);
        return -1;
    };
    // The packet refers to the channel's buffer, so that the library takes it without a copy.
    int r = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        d->pkt->buf = av_buffer_ref(d->pkt_buf);
        d->pkt->data = d->pkt_buf->data;
        d->pkt->size = static_cast<int>(length);
        d->pkt->flags = AV_PKT_FLAG_KEY;
        d->pkt->pts = time_stamp;
        r = avcodec_send_packet(d->ctx, d->pkt);
        av_packet_unref(d->pkt);
        if (r != AVERROR(EAGAIN)) break;
        // Pictures still waiting: take them, then the packet again.
        while ((r = avcodec_receive_frame(d->ctx, d->frame)) == 0) {
            if (write_picture(channel, d, os, static_cast<uint32_t>(time_stamp), event, length) == kGone)
                return kGone;
            av_frame_unref(d->frame);
        }
    }
    if (r < 0) return warn(r);
    for (;;) {
        r = avcodec_receive_frame(d->ctx, d->frame);
        if (r == AVERROR(EAGAIN)) return 0;
        if (r < 0) return warn(r);
        const int64_t w = write_picture(channel, d, os, static_cast<uint32_t>(time_stamp), event, length);
        if (w == kGone) return kGone;  // the frame went with the channel's data
        av_frame_unref(d->frame);
        if (w < 0) return -1;
    }
}

int64_t h264_decode__drain(media_channel *channel, media_event *event) {
    h264_decode_channel_data *d = data_of(channel);
    if (!d || !d->opened || !d->ctx) return 0;
    int64_t status = 0;
    media_ostream *os = codec_channel_live(channel)
                            ? codec_channel_ostream_get(&kClass, channel, event, nullptr, 0, &status)
                            : nullptr;
    if (status == codec_ostream_gone) return kGone;
    if (os && avcodec_send_packet(d->ctx, nullptr) == 0) {
        while (avcodec_receive_frame(d->ctx, d->frame) == 0) {
            const int64_t w = write_picture(channel, d, os, 0, event, 0);
            if (w == kGone) {
                codec_ostream_release(os);
                return kGone;
            }
            av_frame_unref(d->frame);
            if (w < 0) break;
        }
    }
    codec_ostream_release(os);
    // Ready for a new stream: what is left (nothing to write to) goes.
    avcodec_flush_buffers(d->ctx);
    d->restarted = 1;
    return 0;
}

int64_t h264_decode_1_sample(media_channel *channel, uint64_t size, const void *data, int64_t time_stamp,
                             media_event *event) {
    h264_decode_channel_data *d = data_of(channel);
    if (!d) return -1;
    const auto *p = static_cast<const uint8_t *>(data);
    uint64_t count = 0;
    h264_nal *list = nullptr;
    // A list is taken only when its lengths cover the whole payload.
    if (p && size > 3 && lengths_cover(p, size)) list = mfmt_video_h264_nal_list_create2(p, size, &count);
    auto head = [&] {
        codec_log_text t;
        std::snprintf(t.s, sizeof t.s, "channel[%s], size[%ld], data[%p], time_stamp[%ld], event[%s]",
                      codec_channel_text(channel).s, static_cast<long>(size), data,
                      static_cast<long>(time_stamp), codec_event_text(event).s);
        return t;
    };
    int64_t status = 0;
    media_ostream *os = codec_channel_ostream_get(&kClass, channel, event, nullptr, 0, &status);
    if (status == codec_ostream_gone) {
        mfmt_video_h264_nal_list_destroy(list);
        return -1;
    }
    if (status == codec_ostream_create_failed) {
        CODEC_LOG(&printf_ex__this_module, 1,
                  "err: h264_decode_1_sample(%s) failed when media_ostream_create(). %s:%d\n", head().s,
                  MLOG_AT);
        mfmt_video_h264_nal_list_destroy(list);
        return -1;
    }
    if (!list || !count) {
        CODEC_LOG(&printf_ex__this_module, 1, "err: h264_decode_1_sample(%s) missing nals. %s:%d\n", head().s,
                  MLOG_AT);
        mfmt_video_h264_nal_list_destroy(list);
        codec_ostream_release(os);
        return -1;
    }
    if (!os) {
        mfmt_video_h264_nal_list_destroy(list);
        CODEC_LOG(&printf_ex__this_module, 1, "err: h264_decode_1_sample(%s) missing ostream. %s:%d\n",
                  head().s, MLOG_AT);
        return -1;
    }
    int64_t result = 0;
    // One access unit at a time: units up to the next one that opens an access unit after a slice.
    for (uint64_t first = 0; first < count;) {
        uint64_t end = first;
        uint64_t bytes = 0;
        bool has_slice = false;
        for (; end < count; ++end) {
            const h264_nal &u = list[end];
            const uint8_t type = u.data[0] & 0x1f;
            const bool slice = type >= 1 && type <= 5;
            const bool first_mb0 = (type == 1 || type == 2 || type == 5) && u.len > 1 && (u.data[1] & 0x80);
            if (has_slice && (opens_access_unit(type) || first_mb0)) break;
            has_slice = has_slice || slice;
            bytes += 4 + u.len;
        }
        uint8_t *buf = packet_room(d, bytes);
        if (!buf) {
            CODEC_LOG(&printf_ex__this_module, 1,
                      "err: h264_decode_1_sample(%s) failed when av_buffer_alloc(%ld) packet. %s:%d\n",
                      head().s, static_cast<long>(bytes + AV_INPUT_BUFFER_PADDING_SIZE), MLOG_AT);
            result = -1;
            break;
        }
        uint8_t *w = buf;
        for (uint64_t i = first; i < end; ++i) {
            w[0] = 0;
            w[1] = 0;
            w[2] = 0;
            w[3] = 1;
            std::memcpy(w + 4, list[i].data, list[i].len);
            w += 4 + list[i].len;
        }
        if (d->dump) {
            std::fwrite(buf, 1, bytes, d->dump);
            std::fflush(d->dump);
        }
        const int64_t r = h264_decode_channel__decode_nal(channel, os, bytes, time_stamp, event);
        if (r == kGone) {
            result = -1;
            break;
        }
        if (r) break;  // the rest of the sample is dropped
        first = end;
    }
    mfmt_video_h264_nal_list_destroy(list);
    codec_ostream_release(os);
    return result;
}

namespace {

// After the last sample of an input stream let go of while its queue held samples: the drain
// that waited for it.
void finish_stream(media_channel *channel, media_istream *istream, media_event *event) {
    h264_decode_channel_data *d = data_of(channel);
    if (!d || !d->drain_after_queue || !istream_done(istream)) return;
    d->drain_after_queue = 0;
    h264_decode__drain(channel, event);
}

}  // namespace

int64_t h264_decode_channel_on_write(media_channel *channel, media_istream *istream, media_sample *sample,
                                     media_event *event) {
    if (!codec_channel_write_valid(&kClass, channel, istream, sample, event)) return 0;
    h264_decode_channel_data *d = data_of(channel);
    if (!d->opened) {
        const media_type *t = sample->type;
        const bool has_fmt = t && t->format && t->format_len;
        if (h264_decode__codec_open(channel, has_fmt ? t->format : nullptr, has_fmt ? t->format_len : 0)) {
            CODEC_LOG(&printf_ex__this_module, 1,
                      "err: h264_decode_channel_on_write(%s) failed when h264_decode__codec_open(). %s:%d\n",
                      codec_write_text(channel, istream, sample, event).s, MLOG_AT);
            return -1;
        }
        d->opened = 1;
    } else if (d->restarted && sample->size > 3 &&
               lengths_cover(static_cast<const uint8_t *>(sample->data), sample->size)) {
        // A new stream on the open decoder: its record's sets, as the decoder's configuration
        // would have been, go in front of its first whole sample (without them the old stream's
        // sets serve).
        d->restarted = 0;
        const media_type *t = sample->type;
        video_h264_fmt f{};
        int64_t sps_len = 0;
        int64_t pps_len = 0;
        if (t && sets_of(t->format, t->format_len, &f, &sps_len, &pps_len)) {
            std::string first(8 + f.sps_len + f.pps_len, '\0');
            auto put = [&first](size_t at, const uint8_t *p, uint64_t n) {
                first[at] = static_cast<char>(n >> 24);
                first[at + 1] = static_cast<char>(n >> 16);
                first[at + 2] = static_cast<char>(n >> 8);
                first[at + 3] = static_cast<char>(n);
                std::memcpy(&first[at + 4], p, n);
            };
            put(0, f.sps, f.sps_len);
            put(4 + f.sps_len, f.pps, f.pps_len);
            first.append(reinterpret_cast<const char *>(sample->data), sample->size);
            h264_decode_1_sample(channel, first.size(), first.data(), sample->time_stamp, event);
            finish_stream(channel, istream, event);
            return 0;
        }
    }
    h264_decode_1_sample(channel, sample->size, sample->data, sample->time_stamp, event);
    finish_stream(channel, istream, event);
    return 0;
}
