// The "nellymoser_decode" class: Nellymoser audio (8000 Hz mono, 64-byte blocks of 256 samples)
// to 16-bit PCM on libavcodec.
//
// The decoder opens at "create". Each sample, one or more blocks, is handed to it from a padded
// copy; its float samples become 16-bit as the ffmpeg program converts them (x * 32768 rounded to
// the nearest, clipped), at most 1024 of them (2048 bytes) per sample, and every one is written
// twice: a stream labelled 16000 Hz, as its output record says from the start.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "fnellymoser/_fnellymoser.h"
#include "mmedia/media_format.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

PRINTF_EX_MODULE("media.channels.fnellymoser.nellymoser_decode_channel")

namespace {

constexpr uint64_t kPcmSamples = 1024;  // 2048 bytes handed to the decoder per call
constexpr uint64_t kOutputRate = 16000;

struct nellymoser_decode_channel_data {
    codec_channel_common common;
    const AVCodec *codec;
    AVCodecContext *ctx;
    AVFrame *frame;
    AVPacket *pkt;
    AVBufferRef *pkt_buf;  // the sample's bytes, AV_INPUT_BUFFER_PADDING_SIZE zeros behind
    alignas(16) int16_t pcm[kPcmSamples];
};

const codec_class_desc kClass{&printf_ex__this_module,
                              "nellymoser_decode_channel_on_event",
                              "nellymoser_decode_channel_on_write",
                              sizeof(nellymoser_decode_channel_data),
                              "audio",
                              "pcm",
                              sizeof(audio_pcm_fmt)};

const audio_pcm_fmt kFormat{kOutputRate};

nellymoser_decode_channel_data *data_of(media_channel *channel) {
    return static_cast<nellymoser_decode_channel_data *>(codec_channel_data(channel));
}

void release(void *p) {
    auto *d = static_cast<nellymoser_decode_channel_data *>(p);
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
    void operator()(const char *what) const {
        CODEC_LOG(&printf_ex__this_module, 1, "err: nellymoser_decode_channel_on_write(%s) %s. %s:%d\n",
                  codec_write_text(channel, istream, sample, event).s, what, MLOG_AT);
    }
};

// Room for `need` bytes and the zero padding in the channel's packet buffer. Null when memory
// runs out.
uint8_t *packet_room(nellymoser_decode_channel_data *d, uint64_t need) {
    const uint64_t want = need + AV_INPUT_BUFFER_PADDING_SIZE;
    if (d->pkt_buf && (static_cast<uint64_t>(d->pkt_buf->size) < want || !av_buffer_is_writable(d->pkt_buf)))
        av_buffer_unref(&d->pkt_buf);
    if (!d->pkt_buf) {
        if (want > INT32_MAX) return nullptr;
        d->pkt_buf = av_buffer_alloc(static_cast<size_t>(want));
        if (!d->pkt_buf) return nullptr;
    }
    std::memset(d->pkt_buf->data + need, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    return d->pkt_buf->data;
}

// The 16-bit sample of a float one, as the ffmpeg program's conversion makes it.
int16_t to_s16(float x) {
    const long v = std::lrintf(x * 32768.0f);
    return static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

// Appends the frame's samples to the PCM buffer (`*count` of them so far). False when the frame is
// not mono float or does not fit.
bool take_frame(nellymoser_decode_channel_data *d, uint64_t *count) {
    const AVFrame *f = d->frame;
    const bool flt = f->format == AV_SAMPLE_FMT_FLT || f->format == AV_SAMPLE_FMT_FLTP;
    if (!flt || f->ch_layout.nb_channels != 1 || f->nb_samples < 0 || !f->data[0]) return false;
    const auto n = static_cast<uint64_t>(f->nb_samples);
    if (n > kPcmSamples - *count) return false;
    const auto *x = reinterpret_cast<const float *>(f->data[0]);
    for (uint64_t i = 0; i < n; ++i) d->pcm[*count + i] = to_s16(x[i]);
    *count += n;
    return true;
}

int64_t on_create(media_channel *channel, media_event *event) {
    if (!codec_channel_data_create(&kClass, channel, event)) return -1;
    // A stream that cannot be made now is tried again by the first sample.
    codec_channel_ostream_prepare(&kClass, channel, event, &kFormat, sizeof kFormat);
    nellymoser_decode_channel_data *d = data_of(channel);
    if (!d) return -1;  // destroyed while the stream was made
    auto fail = [&](const char *step) {
        CODEC_LOG(
            &printf_ex__this_module, 1,
            "err: nellymoser_decode_channel_on_event(channel[%s], event[%s]) failed when invoke %s. %s:%d\n",
            codec_channel_text(channel).s, codec_event_text(event).s, step, MLOG_AT);
        return -1;
    };
    d->codec = avcodec_find_decoder(AV_CODEC_ID_NELLYMOSER);
    if (!d->codec) return fail("avcodec_find_decoder(AV_CODEC_ID_NELLYMOSER)");
    d->ctx = avcodec_alloc_context3(d->codec);
    if (!d->ctx) return fail("avcodec_alloc_context()");
    d->frame = av_frame_alloc();
    d->pkt = av_packet_alloc();
    if (!d->frame || !d->pkt) {
        avcodec_free_context(&d->ctx);
        return fail("avcodec_alloc_context()");
    }
    // No rate or channel count is given: the decoder is mono and needs none.
    if (avcodec_open2(d->ctx, d->codec, nullptr) < 0) {
        avcodec_free_context(&d->ctx);
        return fail("avcodec_open()");
    }
    return 0;
}

}  // namespace

int64_t nellymoser_decode_channel_on_event(media_channel *channel, media_event *event) {
    if (!event || !codec_event_for_channel(event)) return 0;
    if (media_event_is(event->type, media_ev_create)) return on_create(channel, event);
    if (media_event_is(event->type, media_ev_destroy)) return codec_channel_destroy(channel, event, release);
    return 0;
}

int64_t nellymoser_decode_channel_on_write(media_channel *channel, media_istream *istream,
                                           media_sample *sample, media_event *event) {
    if (!codec_channel_write_valid(&kClass, channel, istream, sample, event)) return 0;
    nellymoser_decode_channel_data *d = data_of(channel);
    const write_line line{channel, istream, sample, event};
    int64_t status = 0;
    media_ostream *os = codec_channel_ostream_get(&kClass, channel, event, &kFormat, sizeof kFormat, &status);
    if (status == codec_ostream_gone) return 0;  // destroyed while its stream was made: data freed
    if (status == codec_ostream_create_failed) line("failed when media_ostream_create()");
    if (!os) {
        line("missing ostream");
        return -1;
    }
    if (!sample->size) {
        codec_ostream_release(os);
        return 0;
    }
    uint8_t *buf = d->ctx ? packet_room(d, sample->size) : nullptr;
    if (!buf) {
        line(d->ctx ? "failed when av_buffer_alloc() packet" : "failed when avcodec_decode_audio2()");
        codec_ostream_release(os);
        return -1;
    }
    std::memcpy(buf, sample->data, sample->size);
    d->pkt->buf = av_buffer_ref(d->pkt_buf);
    d->pkt->data = d->pkt_buf->data;
    d->pkt->size = static_cast<int>(sample->size);
    int r = avcodec_send_packet(d->ctx, d->pkt);
    av_packet_unref(d->pkt);
    uint64_t count = 0;
    bool ok = r >= 0;
    // Every frame the packet gives is taken out, also past a failure, so that none is left for the
    // next sample.
    while ((r = avcodec_receive_frame(d->ctx, d->frame)) == 0) {
        ok = take_frame(d, &count) && ok;
        av_frame_unref(d->frame);
    }
    if (!ok || (r < 0 && r != AVERROR(EAGAIN))) {
        line("failed when avcodec_decode_audio2()");
        codec_ostream_release(os);
        return -1;
    }
    int64_t result = 0;
    if (count) {
        media_sample *s = media_sample_create(os->type, count * 4);
        if (!s) {
            if (codec_channel_live(channel)) line("failed when media_sample_create()");
            result = -1;
        } else {
            auto *out = reinterpret_cast<int16_t *>(s->data);
            for (uint64_t i = 0; i < count; ++i) out[2 * i] = out[2 * i + 1] = d->pcm[i];
            s->time_stamp = sample->time_stamp;
            if (media_sample_write(os, s, event) < 0 && codec_channel_live(channel))
                line("failed when media_sample_write()");
            media_sample_destroy(s);
        }
    }
    codec_ostream_release(os);
    return result;
}
