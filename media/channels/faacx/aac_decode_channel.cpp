// The "aac_decode" class: ADTS frames or raw AAC blocks to 16-bit mono PCM through maacd.
//
// The decoder is made at the first usable sample: an ADTS frame (its header gives the parameters)
// or, for raw input, the first sample whose stream record carries an AudioSpecificConfig (samples
// before it are dropped without a word), and the output stream gets the decoder's sample rate
// through media_ostream_set_format. An ADTS sample may hold several frames, each with one or more
// raw blocks: the PCM room grows to what the sample's headers announce, so that every frame of it
// is decoded in one call; a raw sample gets room for a few blocks. Each input sample gives one PCM
// sample, the first channel of all its frames in order, with the input's time stamp. The decoder
// is asked for that channel alone (maacd_first_channel_only): the others are not transformed, and
// ADTS frames are decoded straight into the output sample.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "faacx/_faacx.h"
#include "maacd/maacd.h"
#include "mmedia/media_format.h"
#include "mmedia/media_internal.h"
#include "mmedia_format/audio_aac.h"

PRINTF_EX_MODULE("media.channels.faacx.aac_decode_channel")

namespace {

constexpr uint64_t kFrameBytes = 2048;  // 1024 samples of 16 bits, one channel
constexpr uint64_t kMaxChannels = AACDEC_MAX_CHANNELS;
// Blocks a raw sample gets room for (one is the rule: 8192 bytes of mono).
constexpr uint64_t kRawBlocks = 4;
// Blocks an ADTS sample gets room for at most (4 s of sound at 16 kHz); the frames of a larger
// sample do not fit and the decoder refuses the sample ("buffer overflow").
constexpr uint64_t kMaxSampleBlocks = 64;

struct aac_decode_channel_data {
    codec_channel_common common;
    maacd_info info;
    maac_codec codec;
    void *decoder;
    int64_t adts;           // the decoder takes ADTS frames
    uint64_t out_channels;  // channels of the decoder's output: 1 once it gives the first alone
    uint8_t *pcm;           // the decoder's output for one input sample; grows, never shrinks
    uint64_t pcm_capacity;
};

const codec_class_desc kClass{&printf_ex__this_module,
                              "aac_decode_channel_on_create",
                              "aac_decode_channel_on_write",
                              sizeof(aac_decode_channel_data),
                              "audio",
                              "pcm",
                              sizeof(audio_pcm_fmt)};

aac_decode_channel_data *data_of(media_channel *channel) {
    return static_cast<aac_decode_channel_data *>(codec_channel_data(channel));
}

void release(void *p) {
    auto *d = static_cast<aac_decode_channel_data *>(p);
    if (d->decoder && d->codec.destroy) d->codec.destroy(d->decoder);
    d->decoder = nullptr;
    maacd_uninit(&d->codec);
    std::free(d->pcm);
    d->pcm = nullptr;
}

bool minor_is(const media_type *t, const char *minor) {
    const size_t n = std::strlen(minor);
    return t && t->minor.data && t->minor.len == n && std::memcmp(t->minor.data, minor, n) == 0;
}

// The parts of a line about one write.
struct write_line {
    media_channel *channel;
    media_istream *istream;
    media_sample *sample;
    media_event *event;
    void operator()(const char *what) const {
        CODEC_LOG(&printf_ex__this_module, 1, "err: aac_decode_channel_on_write(%s) %s. %s:%d\n",
                  codec_write_text(channel, istream, sample, event).s, what, MLOG_AT);
    }
};

// Sample i of `dst` = sample i x `k` of `pcm`, for `n` samples (the common channel counts with
// their stride known to the compiler).
template <uint64_t K>
void take_every(const int16_t *pcm, uint64_t n, int16_t *dst) {
    for (uint64_t i = 0; i < n; ++i) dst[i] = pcm[i * K];
}
void first_channel(const int16_t *pcm, uint64_t k, uint64_t n, int16_t *dst) {
    switch (k) {
        case 1:
            std::memcpy(dst, pcm, n * 2);
            return;
        case 2:
            return take_every<2>(pcm, n, dst);
        case 6:
            return take_every<6>(pcm, n, dst);
        default:
            for (uint64_t i = 0; i < n; ++i) dst[i] = pcm[i * k];
    }
}

// The raw blocks the ADTS frames of a payload announce, frame after frame by their lengths, up to
// the first place that holds no frame header (the decoder says what is wrong there). At least 1.
uint64_t adts_blocks(const uint8_t *p, uint64_t len) {
    uint64_t blocks = 0;
    for (uint64_t at = 0; at + 7 <= len && blocks <= kMaxSampleBlocks;) {
        const uint8_t *h = p + at;
        if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) break;
        const uint64_t frame = (uint64_t{h[3] & 3u} << 11) | (uint64_t{h[4]} << 3) | (h[5] >> 5);
        if (frame < 7) break;
        blocks += (h[6] & 3u) + 1;
        at += frame;
    }
    return blocks ? blocks : 1;
}

// Room in the PCM buffer for `blocks` blocks of the decoder's output. False when memory runs out
// (the old room stays).
bool pcm_room(aac_decode_channel_data *d, uint64_t blocks) {
    const uint64_t channels = d->out_channels < kMaxChannels ? d->out_channels : kMaxChannels;
    const uint64_t need = channels * blocks * kFrameBytes;
    if (need <= d->pcm_capacity) return true;
    auto *p = static_cast<uint8_t *>(std::realloc(d->pcm, need));
    if (!p) return false;
    d->pcm = p;
    d->pcm_capacity = need;
    return true;
}

// Makes the decoder for the sample. 1 made, 0 not yet (raw input without a config: dropped
// silently), -2 failed (logged).
int64_t make_decoder(aac_decode_channel_data *d, media_sample *sample, const write_line &line) {
    const media_type *t = sample->type;
    const bool adts = minor_is(t, "aac/adts");
    maacd_desc desc{adts ? 1 : 0, 0, nullptr};
    audio_aac_fmt fmt{};
    if (adts) {
        desc.len = sample->size;
        desc.data = sample->data;
    } else {
        if (!t || !t->format || !t->format_len) return 0;
        // The record is read only as far as it goes and its config only as far as its room.
        if (t->format_len < sizeof fmt) {
            char what[96];
            std::snprintf(what, sizeof what, "format record of %lu bytes is too short",
                          static_cast<unsigned long>(t->format_len));
            line(what);
            return -2;
        }
        std::memcpy(&fmt, t->format, sizeof fmt);
        if (fmt.config_len == 0) return 0;
        if (fmt.config_len > sizeof fmt.config) {
            char what[96];
            std::snprintf(what, sizeof what, "config length[%lu] is beyond the record",
                          static_cast<unsigned long>(fmt.config_len));
            line(what);
            return -2;
        }
        desc.len = fmt.config_len;
        desc.data = fmt.config;
    }
    d->info = maacd_info{};
    d->decoder = d->codec.create ? d->codec.create(&desc, &d->info) : nullptr;
    if (!d->decoder) {
        line("failed when maacd_create()");
        return -2;
    }
    d->adts = adts ? 1 : 0;
    // Only the first channel is kept: the decoder gives it alone and skips the others' transforms.
    // Should it refuse, it interleaves them all and the first is picked out here.
    d->out_channels = d->info.channels ? d->info.channels : 1;
    if (maacd_first_channel_only(static_cast<maacd_decoder *>(d->decoder)) == 0) d->out_channels = 1;
    return 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Events

int64_t aac_decode_channel_on_create(media_channel *channel, media_event *event) {
    if (!codec_channel_data_create(&kClass, channel, event)) return -1;
    if (maacd_init(&data_of(channel)->codec)) {
        CODEC_LOG(
            &printf_ex__this_module, 1,
            "err: aac_decode_channel_on_create(channel[%s], event[%s]) failed when init aac decoder. %s:%d\n",
            codec_channel_text(channel).s, codec_event_text(event).s, MLOG_AT);
        return -2;
    }
    if (codec_channel_ostream_prepare(&kClass, channel, event, nullptr, 0)) return -3;
    return 0;
}

int64_t aac_decode_channel_on_event(media_channel *channel, media_event *event) {
    if (!event || !codec_event_for_channel(event)) return 0;
    if (media_event_is(event->type, media_ev_create)) return aac_decode_channel_on_create(channel, event);
    if (media_event_is(event->type, media_ev_destroy)) return codec_channel_destroy(channel, event, release);
    return 0;
}

int64_t aac_decode__state(media_channel *channel, aac_decode_state *out) {
    if (!out || media_object_kind_of(channel) != media_kind_channel || !channel->channel_class ||
        channel->channel_class->channel_on_write != aac_decode_channel_on_write)
        return -1;
    aac_decode_channel_data *d = data_of(channel);
    if (!d || !d->decoder) return -1;
    out->pcm_capacity = d->pcm_capacity;
    out->channels = d->info.channels;
    out->sample_rate = d->info.sample_rate;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Decoding

int64_t aac_decode_channel_on_write(media_channel *channel, media_istream *istream, media_sample *sample,
                                    media_event *event) {
    if (!codec_channel_write_valid(&kClass, channel, istream, sample, event)) return 0;
    aac_decode_channel_data *d = data_of(channel);
    const write_line line{channel, istream, sample, event};
    int64_t status = 0;
    media_ostream *os = codec_channel_ostream_get(&kClass, channel, event, nullptr, 0, &status);
    if (status == codec_ostream_gone) return 0;  // destroyed while its stream was made: data freed
    if (status == codec_ostream_create_failed) {
        line("failed when media_ostream_create()");
        return -1;
    }
    int64_t result = 0;
    if (!d->decoder) {
        const int64_t made = make_decoder(d, sample, line);
        if (made <= 0) {
            codec_ostream_release(os);
            return made;
        }
        if (os) {
            const audio_pcm_fmt fmt{d->info.sample_rate};
            const int64_t r = media_ostream_set_format(os, sizeof fmt, &fmt, event);
            if (!codec_channel_still(channel, d)) {
                codec_ostream_release(os);
                return 0;
            }
            if (r) line("failed when media_ostream_set_format()");
        }
    }
    if (!os) {
        line("missing ostream");
        return -1;
    }
    const uint64_t blocks = d->adts ? adts_blocks(sample->data, sample->size) : kRawBlocks;
    // Mono PCM is what the output carries: ADTS frames are decoded straight into the output sample,
    // sized for the blocks their headers announce, when the decoder gives one channel. Should the
    // frames hold fewer, what they gave goes into a sample of its own length.
    if (d->adts && d->out_channels == 1 && blocks <= kMaxSampleBlocks) {
        media_sample *s = media_sample_create(os->type, blocks * kFrameBytes);
        if (s) {
            maac_buf in{sample->size, sample->data};
            maac_buf out{s->size, s->data};
            const int64_t r = d->codec.transcode(d->decoder, &in, &out);
            if (r == 0 && out.len && out.len < s->size) {
                media_sample *fit = media_sample_create(os->type, out.len);
                if (fit) std::memcpy(fit->data, s->data, out.len);
                media_sample_destroy(s);
                s = fit;
            }
            if (r) {
                char what[64];
                std::snprintf(what, sizeof what, "decode aac failed with err[%d]", static_cast<int>(r));
                line(what);
                result = -3;
            } else if (!s) {
                if (codec_channel_live(channel)) line("decode aac failed when media_sample_create()");
                result = -4;
            } else if (out.len) {
                s->time_stamp = sample->time_stamp;
                // Nothing of the channel's data is read from here on: its lock is let go meanwhile.
                if (media_sample_write(os, s, event) < 0 && codec_channel_live(channel))
                    line("decode aac failed when media_sample_write()");
            }
            if (s) media_sample_destroy(s);
            codec_ostream_release(os);
            return result;
        }
    }
    if (!pcm_room(d, blocks < kMaxSampleBlocks ? blocks : kMaxSampleBlocks)) {
        line("failed when malloc() pcm buffer");
        codec_ostream_release(os);
        return -3;
    }
    maac_buf in{sample->size, sample->data};
    maac_buf out{d->pcm_capacity, d->pcm};
    const int64_t r = d->codec.transcode(d->decoder, &in, &out);
    if (r) {
        char what[64];
        std::snprintf(what, sizeof what, "decode aac failed with err[%d]", static_cast<int>(r));
        line(what);
        codec_ostream_release(os);
        return -3;
    }
    if (out.len) {
        const uint64_t k = d->out_channels;
        const uint64_t bytes = out.len / k / 2 * 2;
        media_sample *s = bytes ? media_sample_create(os->type, bytes) : nullptr;
        if (!s) {
            // (A channel on its way out has its stream's type gone: no line.)
            if (!bytes || codec_channel_live(channel)) line("decode aac failed when media_sample_create()");
            result = -4;
        } else {
            first_channel(reinterpret_cast<const int16_t *>(d->pcm), k, bytes / 2,
                          reinterpret_cast<int16_t *>(s->data));
            s->time_stamp = sample->time_stamp;
            // Nothing of the channel's data is read from here on: its lock is let go meanwhile.
            if (media_sample_write(os, s, event) < 0 && codec_channel_live(channel))
                line("decode aac failed when media_sample_write()");
            media_sample_destroy(s);
        }
    }
    codec_ostream_release(os);
    return result;
}
