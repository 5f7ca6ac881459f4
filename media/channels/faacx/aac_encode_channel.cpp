// The "aac_encode" class: 16-bit mono PCM to ADTS frames through maace.
//
// The encoder is made at the first sample whose stream record gives the sample rate (16 kbit/s,
// mono, 1024 samples a frame, ADTS), and the output stream gets the rate, 16 bits and the
// encoder's AudioSpecificConfig through media_ostream_set_format. The encoder is handed whole
// frames only: the frames of a block are encoded from the block itself, one output sample each,
// frame k stamped the block's time + k x 1024 x 1000 / rate; what is left of a block waits in the
// channel for the next one, and a first frame of it is completed there.
#include <cstdio>
#include <cstring>

#include "faacx/_faacx.h"
#include "maace/maace.h"
#include "mmedia/media_format.h"
#include "mmedia/media_internal.h"

PRINTF_EX_MODULE("media.channels.faacx.aac_encode_channel")

namespace {

constexpr uint64_t kFrameSamples = 1024;
constexpr uint64_t kFrameBytes = kFrameSamples * 2;  // one channel of 16 bits

struct aac_encode_channel_data {
    codec_channel_common common;
    maac_codec codec;
    void *encoder;
    maace_info info;
    uint64_t sample_rate;
    uint8_t out[4096];             // the encoder's output for one frame
    uint8_t pending[kFrameBytes];  // the start of the next frame
    uint64_t pending_len;
};

const codec_class_desc kClass{&printf_ex__this_module,
                              "aac_encode_channel_on_create",
                              "aac_encode_channel_on_write",
                              sizeof(aac_encode_channel_data),
                              "audio",
                              "aac/adts",
                              sizeof(audio_aac_fmt)};

aac_encode_channel_data *data_of(media_channel *channel) {
    return static_cast<aac_encode_channel_data *>(codec_channel_data(channel));
}

void release(void *p) {
    auto *d = static_cast<aac_encode_channel_data *>(p);
    if (d->encoder && d->codec.destroy) d->codec.destroy(d->encoder);
    d->encoder = nullptr;
    maace_uninit(&d->codec);
}

struct write_line {
    media_channel *channel;
    media_istream *istream;
    media_sample *sample;
    media_event *event;
    void operator()(const char *what) const {
        CODEC_LOG(&printf_ex__this_module, 1, "err: aac_encode_channel_on_write(%s) %s. %s:%d\n",
                  codec_write_text(channel, istream, sample, event).s, what, MLOG_AT);
    }
};

// The sample rate of the sample's stream record (0 when the record does not give one).
uint64_t rate_of(const media_sample *sample) {
    const media_type *t = sample->type;
    audio_pcm_fmt f{};
    if (!t || !t->format || t->format_len < sizeof f) return 0;
    std::memcpy(&f, t->format, sizeof f);
    return f.sample_rate;
}

// Result of encode_frame for a channel destroyed (and its data freed) by another thread while the
// frame's write had the channel's lock released.
constexpr int64_t kGone = -100;

// Encodes one whole frame and writes it, stamped `ts`. 0, -2 (encode failed), -3 (no sample) or
// kGone (touch nothing of the data).
int64_t encode_frame(aac_encode_channel_data *d, media_ostream *os, const uint8_t *pcm, int64_t ts,
                     media_channel *channel, media_event *event, const write_line &line) {
    maac_buf in{kFrameBytes, const_cast<uint8_t *>(pcm)};
    maac_buf out{sizeof d->out, d->out};
    if (d->codec.transcode(d->encoder, &in, &out)) {
        line("encode failed");
        return -2;
    }
    media_sample *s = out.len ? media_sample_create(os->type, out.len) : nullptr;
    if (!s) {
        // (A channel on its way out has its stream's type gone: no line.)
        if (!out.len || codec_channel_live(channel)) line("failed when media_sample_create()");
        return -3;
    }
    std::memcpy(s->data, d->out, out.len);
    s->time_stamp = ts;
    const int64_t written = media_sample_write(os, s, event);
    media_sample_destroy(s);
    if (!codec_channel_still(channel, d)) return kGone;
    if (written < 0 && codec_channel_live(channel)) line("failed when media_sample_write()");
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Events

int64_t aac_encode_channel_on_create(media_channel *channel, media_event *event) {
    if (!codec_channel_data_create(&kClass, channel, event)) return -1;
    if (maace_init(&data_of(channel)->codec)) {
        CODEC_LOG(
            &printf_ex__this_module, 1,
            "err: aac_encode_channel_on_create(channel[%s], event[%s]) failed when init aac encoder. %s:%d\n",
            codec_channel_text(channel).s, codec_event_text(event).s, MLOG_AT);
        return -2;
    }
    if (codec_channel_ostream_prepare(&kClass, channel, event, nullptr, 0)) return -3;
    return 0;
}

int64_t aac_encode_channel_on_event(media_channel *channel, media_event *event) {
    if (!event || !codec_event_for_channel(event)) return 0;
    if (media_event_is(event->type, media_ev_create)) return aac_encode_channel_on_create(channel, event);
    if (media_event_is(event->type, media_ev_destroy)) return codec_channel_destroy(channel, event, release);
    return 0;
}

int64_t aac_encode__pending(media_channel *channel, uint64_t *bytes) {
    if (!bytes || media_object_kind_of(channel) != media_kind_channel || !channel->channel_class ||
        channel->channel_class->channel_on_write != aac_encode_channel_on_write)
        return -1;
    aac_encode_channel_data *d = data_of(channel);
    if (!d || !d->encoder) return -1;
    *bytes = d->pending_len;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Encoding

int64_t aac_encode_channel_on_write(media_channel *channel, media_istream *istream, media_sample *sample,
                                    media_event *event) {
    if (!codec_channel_write_valid(&kClass, channel, istream, sample, event)) return 0;
    aac_encode_channel_data *d = data_of(channel);
    const write_line line{channel, istream, sample, event};
    int64_t status = 0;
    media_ostream *os = codec_channel_ostream_get(&kClass, channel, event, nullptr, 0, &status);
    if (status == codec_ostream_gone) return 0;  // destroyed while its stream was made: data freed
    if (status == codec_ostream_create_failed) {
        line("failed when media_ostream_create()");
        return -3;
    }
    if (!d->encoder) {
        const uint64_t rate = rate_of(sample);
        if (!rate) {
            line("invalid param");
            codec_ostream_release(os);
            return -1;
        }
        const maace_desc desc{16, 1, rate, kFrameSamples, 1};
        d->info = maace_info{};
        d->encoder = d->codec.create ? d->codec.create(&desc, &d->info) : nullptr;
        if (!d->encoder) {
            line("failed when maacd_create()");
            codec_ostream_release(os);
            return -2;
        }
        d->sample_rate = rate;
        d->pending_len = 0;
        if (os) {
            audio_aac_fmt fmt{rate, 16, 0, {}};
            fmt.config_len = d->info.config_len <= sizeof fmt.config ? d->info.config_len : 0;
            if (d->info.config) std::memcpy(fmt.config, d->info.config, fmt.config_len);
            const int64_t r = media_ostream_set_format(os, sizeof fmt, &fmt, event);
            if (!codec_channel_still(channel, d)) {
                codec_ostream_release(os);
                return 0;
            }
            if (r) line("failed when media_ostream_set_format()");
        }
    }
    if (!os || media_object_kind_of(istream) != media_kind_istream) {
        line("invalid param");
        codec_ostream_release(os);
        return -1;
    }
    const auto *p = sample->data;
    uint64_t left = sample->size;
    int64_t k = 0;
    const auto rate = static_cast<int64_t>(d->sample_rate);
    auto stamp = [&] { return sample->time_stamp + k * static_cast<int64_t>(kFrameSamples) * 1000 / rate; };
    // Every frame's write lets the channel's lock go: a frame whose channel went meanwhile ends the
    // call without a look at the data.
    int64_t result = 0;
    if (d->pending_len) {
        const uint64_t take = left < kFrameBytes - d->pending_len ? left : kFrameBytes - d->pending_len;
        std::memcpy(d->pending + d->pending_len, p, take);
        d->pending_len += take;
        p += take;
        left -= take;
        if (d->pending_len == kFrameBytes) {
            d->pending_len = 0;
            result = encode_frame(d, os, d->pending, stamp(), channel, event, line);
            ++k;
        }
    }
    for (; result == 0 && left >= kFrameBytes; left -= kFrameBytes, p += kFrameBytes, ++k)
        result = encode_frame(d, os, p, stamp(), channel, event, line);
    if (result == kGone) {
        codec_ostream_release(os);
        return 0;
    }
    // What is left waits for the next block (a failed frame drops the rest of the block).
    if (result == 0 && left) {
        std::memcpy(d->pending + d->pending_len, p, left);
        d->pending_len += left;
    }
    codec_ostream_release(os);
    return result;
}
