// The "flv_decode" class: FLV1 video (Sorenson H.263) to planar 4:2:0 pictures on libavcodec.
//
// The decoder opens at "create". Each sample is one coded picture, handed to the decoder from a
// padded copy of the channel's own; every picture that comes out becomes one sample of W8 x H8
// (the picture's size rounded up to multiples of 8) with the input's time stamp, copied by the
// codec family's picture copy (8-bit 4:2:0 only, rows bounded by the planes). The output stream's
// record follows the picture size through media_ostream_set_format.
#include <cstdio>
#include <cstring>

#include "codec_family/codec_picture.h"
#include "fflv/_fflv.h"
#include "mmedia/media_format.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

PRINTF_EX_MODULE("media.channels.fflv.flv_decode_channel")

namespace {

struct flv_decode_channel_data {
    codec_channel_common common;
    const AVCodec *codec;
    AVCodecContext *ctx;
    AVFrame *frame;
    AVPacket *pkt;
    AVBufferRef *pkt_buf;  // the sample's bytes, AV_INPUT_BUFFER_PADDING_SIZE zeros behind
    int64_t refusing;      // 1 while pictures of `refused_format` are dropped (warned once)
    int64_t refused_format;
};

const codec_class_desc kClass{&printf_ex__this_module,
                              "flv_decode_channel_on_create",
                              "flv_decode_channel_on_write",
                              sizeof(flv_decode_channel_data),
                              "video",
                              "yuv/420p",
                              sizeof(video_yuv_fmt)};

flv_decode_channel_data *data_of(media_channel *channel) {
    return static_cast<flv_decode_channel_data *>(codec_channel_data(channel));
}

void release(void *p) {
    auto *d = static_cast<flv_decode_channel_data *>(p);
    av_frame_free(&d->frame);
    av_packet_free(&d->pkt);
    av_buffer_unref(&d->pkt_buf);
    if (d->ctx) avcodec_free_context(&d->ctx);  // closes an opened decoder
}

struct write_line {
    media_channel *channel;
    media_istream *istream;
    media_sample *sample;
    media_event *event;
    void operator()(int level, const char *what) const {
        CODEC_LOG(&printf_ex__this_module, level, "%s: flv_decode_channel_on_write(%s) %s. %s:%d\n",
                  level == 1 ? "err" : "warn", codec_write_text(channel, istream, sample, event).s, what,
                  MLOG_AT);
    }
};

// Room for `need` bytes and the zero padding in the channel's packet buffer (a new one when the
// decoder still holds the old). Null when memory runs out.
uint8_t *packet_room(flv_decode_channel_data *d, uint64_t need) {
    const uint64_t want = need + AV_INPUT_BUFFER_PADDING_SIZE;
    if (d->pkt_buf && (static_cast<uint64_t>(d->pkt_buf->size) < want || !av_buffer_is_writable(d->pkt_buf)))
        av_buffer_unref(&d->pkt_buf);
    if (!d->pkt_buf) {
        if (want > INT32_MAX) return nullptr;
        const uint64_t size = want + want / 4 < INT32_MAX ? want + want / 4 : want;
        d->pkt_buf = av_buffer_alloc(static_cast<size_t>(size));
        if (!d->pkt_buf) return nullptr;
    }
    std::memset(d->pkt_buf->data + need, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    return d->pkt_buf->data;
}

// Result of the steps below for a channel destroyed (and its data freed) by another thread while
// a graph call had its lock released.
constexpr int64_t kGone = -2;

// One decoded picture to the output stream. 0 (written, or dropped for its format), -1, kGone.
int64_t write_picture(flv_decode_channel_data *d, media_ostream *os, const write_line &line) {
    AVFrame *f = d->frame;
    if (!codec_channel_live(line.channel)) return -1;
    if (!codec_frame_is_yuv420p(f)) {
        if (!d->refusing || d->refused_format != f->format) {
            const char *name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(f->format));
            char what[128];
            std::snprintf(what, sizeof what, "picture format[%s] is not 8-bit 4:2:0, pictures dropped",
                          name ? name : "unknown");
            line(2, what);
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
        const int64_t r = media_ostream_set_format(os, sizeof yuv, &yuv, line.event);
        if (!codec_channel_still(line.channel, d)) return kGone;
        if (r) {
            line(1, "failed when media_ostream_set_format()");
            return -1;
        }
    }
    media_sample *s = media_sample_create(os->type, codec_picture_bytes(w8, h8));
    if (!s) {
        if (!codec_channel_live(line.channel)) return -1;  // on its way out: its stream's type is gone
        line(1, "failed when media_sample_create()");
        return -1;
    }
    codec_frame_copy_yuv420p(f, w8, h8, s->data);
    s->time_stamp = line.sample->time_stamp;
    const int64_t written = media_sample_write(os, s, line.event);
    media_sample_destroy(s);
    if (!codec_channel_still(line.channel, d)) return kGone;
    if (written < 0 && codec_channel_live(line.channel)) line(1, "failed when media_sample_write()");
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Events

int64_t flv_decode_channel_on_create(media_channel *channel, media_event *event) {
    if (!codec_channel_data_create(&kClass, channel, event)) return -1;
    if (codec_channel_ostream_prepare(&kClass, channel, event, nullptr, 0)) return -1;
    flv_decode_channel_data *d = data_of(channel);
    auto fail = [&](const char *step) {
        CODEC_LOG(&printf_ex__this_module, 1,
                  "err: flv_decode_channel_on_create(channel[%s], event[%s]) failed when invoke %s. %s:%d\n",
                  codec_channel_text(channel).s, codec_event_text(event).s, step, MLOG_AT);
        return -1;
    };
    d->codec = avcodec_find_decoder(AV_CODEC_ID_FLV1);
    if (!d->codec) return fail("avcodec_find_decoder(AV_CODEC_ID_FLV1)");
    d->ctx = avcodec_alloc_context3(d->codec);
    if (!d->ctx) return fail("avcodec_alloc_context()");
    d->frame = av_frame_alloc();
    d->pkt = av_packet_alloc();
    if (!d->frame || !d->pkt) {
        avcodec_free_context(&d->ctx);
        return fail("avcodec_alloc_frame()");
    }
    if (avcodec_open2(d->ctx, d->codec, nullptr) < 0) {
        avcodec_free_context(&d->ctx);
        return fail("avcodec_open()");
    }
    return 0;
}

int64_t flv_decode_channel_on_destroy(media_channel *channel, media_event *event) {
    return codec_channel_destroy(channel, event, release);
}

int64_t flv_decode_channel_on_event(media_channel *channel, media_event *event) {
    if (!event || !codec_event_for_channel(event)) return 0;
    if (media_event_is(event->type, media_ev_create)) return flv_decode_channel_on_create(channel, event);
    if (media_event_is(event->type, media_ev_destroy)) return flv_decode_channel_on_destroy(channel, event);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Decoding

int64_t flv_decode_channel_on_write(media_channel *channel, media_istream *istream, media_sample *sample,
                                    media_event *event) {
    if (!codec_channel_write_valid(&kClass, channel, istream, sample, event)) return 0;
    flv_decode_channel_data *d = data_of(channel);
    const write_line line{channel, istream, sample, event};
    int64_t status = 0;
    media_ostream *os =
        codec_channel_write_ostream(&kClass, channel, istream, sample, event, nullptr, 0, &status);
    if (!os) return -1;
    // No decoder (its opening failed at "create"), or nothing to decode: an empty packet would
    // end the decoder's stream.
    if (!d->ctx || !avcodec_is_open(d->ctx) || !sample->size) {
        codec_ostream_release(os);
        return d->ctx && avcodec_is_open(d->ctx) ? 0 : -1;
    }
    uint8_t *buf = packet_room(d, sample->size);
    if (!buf) {
        line(1, "failed when av_buffer_alloc() packet");
        codec_ostream_release(os);
        return -1;
    }
    std::memcpy(buf, sample->data, sample->size);
    int r = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The packet refers to the channel's buffer, so that the library takes it without a copy.
        d->pkt->buf = av_buffer_ref(d->pkt_buf);
        d->pkt->data = d->pkt_buf->data;
        d->pkt->size = static_cast<int>(sample->size);
        d->pkt->flags = AV_PKT_FLAG_KEY;
        r = avcodec_send_packet(d->ctx, d->pkt);
        av_packet_unref(d->pkt);
        if (r != AVERROR(EAGAIN)) break;
        // Pictures still waiting: take them, then the packet again.
        while (avcodec_receive_frame(d->ctx, d->frame) == 0) {
            if (write_picture(d, os, line) == kGone) {
                // The frame went with the channel's data; so did the decoder.
                codec_ostream_release(os);
                return 0;
            }
            av_frame_unref(d->frame);
        }
    }
    int64_t result = 0;
    if (r < 0) {
        line(1, "failed when avcodec_decode_video2()");
        result = -1;
    }
    while (result == 0) {
        r = avcodec_receive_frame(d->ctx, d->frame);
        if (r == AVERROR(EAGAIN)) break;  // no (more) picture from this sample
        if (r < 0) {
            line(1, "failed when avcodec_decode_video2()");
            result = -1;
            break;
        }
        result = write_picture(d, os, line);
        if (result == kGone) {
            result = 0;
            break;
        }
        av_frame_unref(d->frame);
    }
    codec_ostream_release(os);
    return result;
}
