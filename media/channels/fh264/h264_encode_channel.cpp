// The "h264_encode" class: planar 4:2:0 pictures to H.264 on x264.
//
// The encoder is opened at "create" (preset "veryfast", tune "zerolatency", no B-pictures, average
// bit rate) and its SPS and PPS go into the output stream's format record. Each input picture is
// handed to the encoder in place; the units of one encode call become one sample, each behind its
// length. With frame threads ("sliced.thread" 0) the encoder returns earlier pictures: every input
// gets a running number as its x264 time stamp, a ring maps the numbers back to the inputs' time
// stamps, and each output sample carries the time stamp of the picture it holds. "idr" marks the
// next input picture as IDR and is asked again only when that picture comes out without one; "mbw"
// changes the target bit rate and the buffer of the running encoder from its next picture on (the
// VBV maximum put in force at the open bounds the rate).
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fh264/_fh264.h"
#include "mcore/file_ex.h"
#include "mmedia/media_format.h"

extern "C" {
#include <x264.h>
}

PRINTF_EX_MODULE("media.channels.fh264.h264_encode_channel")

namespace {

constexpr uint64_t kRing = 1024;  // above any output delay x264 can have

struct stamp {
    int64_t pts;  // the running number given to the encoder
    int64_t time_stamp;
};

struct h264_encode_channel_data {
    codec_channel_common common;
    video_h264_fmt fmt;
    x264_param_t param;
    x264_t *encoder;
    int64_t force_idr;    // ask for an IDR picture at the next input
    int64_t idr_pending;  // an input was marked IDR and has not come out yet
    int64_t idr_pts;
    int64_t fps;
    int64_t kbps;
    FILE *dump;
    int64_t next_pts;
    int64_t delayed_frames;
    int64_t vbv_max_open;  // the VBV maximum in force after the open (kbit/s)
    stamp stamps[kRing];
};

const codec_class_desc kClass{&printf_ex__this_module,
                              "h264_encode_channel_on_create",
                              "h264_encode_channel_on_write",
                              sizeof(h264_encode_channel_data),
                              "video",
                              "h264/nal",
                              sizeof(video_h264_fmt)};

h264_encode_channel_data *data_of(media_channel *channel) {
    return static_cast<h264_encode_channel_data *>(codec_channel_data(channel));
}

void release(void *p) {
    auto *d = static_cast<h264_encode_channel_data *>(p);
    if (d->encoder) x264_encoder_close(d->encoder);  // pictures still inside are dropped
    d->encoder = nullptr;
    if (d->dump) std::fclose(d->dump);
    d->dump = nullptr;
}

// The library's own lines, in the class's log module: its errors as errors, its warnings (such as
// the constant-rate assumption every open makes) and notes from level 3 on.
void x264_log_line(void *, int level, const char *fmt, va_list args) {
    const int64_t ours = level <= X264_LOG_ERROR ? 1 : level == X264_LOG_DEBUG ? 4 : 3;
    if (!MLOG_ON(ours)) return;
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, args);
    size_t n = std::strlen(text);
    while (n && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = '\0';
    const char *word = level <= X264_LOG_ERROR     ? "err"
                       : level == X264_LOG_WARNING ? "warn"
                       : level == X264_LOG_INFO    ? "info"
                                                   : "debug";
    printf_ex_log("[%s] %s: x264: %s %s:%d\n", mtime_to_str(0), word, text, MLOG_AT);
}

// The first start code 00 00 01 of a unit at a position below its size - 3: the offset of the
// unit's body behind it, or -1.
int64_t body_offset(const uint8_t *p, int64_t size) {
    for (int64_t k = 0; k < size - 3; ++k)
        if (p[k] == 0 && p[k + 1] == 0 && p[k + 2] == 1) return k + 3;
    return -1;
}

// A parameter set of the headers into the format record's room (at most 127 bytes).
bool take_set(const x264_nal_t &nal, uint8_t *out, uint64_t *len) {
    const int64_t at = body_offset(nal.p_payload, nal.i_payload);
    if (at < 0 || nal.i_payload - at > 127) return false;
    *len = static_cast<uint64_t>(nal.i_payload - at);
    std::memcpy(out, nal.p_payload + at, *len);
    return true;
}

// A text parameter into `out` (size bytes, NUL-terminated); `def` when absent or empty.
void text_param(media_params *p, const char *key, const char *def, char *out, size_t size) {
    const len_str *v = p ? media_params_get(p, std::strlen(key), key) : nullptr;
    if (v && v->data && v->len && v->len < size) {
        std::memcpy(out, v->data, v->len);
        out[v->len] = '\0';
    } else {
        std::snprintf(out, size, "%s", def);
    }
}

int64_t int_param(media_params *p, const char *key, int64_t def) {
    return p ? media_params_get_int(p, std::strlen(key), key, def) : def;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Events

int64_t h264_encode_channel_on_create(media_channel *channel, media_event *event) {
    media_params *params = event ? event->params : nullptr;
    char preset[32];
    char tune[32];
    text_param(params, "preset", "veryfast", preset, sizeof preset);
    text_param(params, "tune", "zerolatency", tune, sizeof tune);
    auto *d = static_cast<h264_encode_channel_data *>(codec_channel_data_create(&kClass, channel, event));
    if (!d) return -1;
    d->kbps = int_param(params, "kbps", 300);
    d->fps = int_param(params, "fps", 15);
    x264_param_t &p = d->param;
    x264_param_default_preset(&p, preset, tune);  // an unknown name keeps the defaults of that step
    p.pf_log = x264_log_line;
    p.i_width = static_cast<int>(int_param(params, "width", 640));
    p.i_height = static_cast<int>(int_param(params, "height", 360));
    p.b_intra_refresh = 0;
    p.i_fps_num = static_cast<uint32_t>(d->fps);
    p.i_keyint_max = static_cast<int>(d->fps * 10);
    p.b_sliced_threads = static_cast<int>(int_param(params, "sliced.thread", 0));
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = static_cast<int>(d->kbps);
    p.rc.i_vbv_buffer_size = static_cast<int>(d->kbps);
    p.i_bframe = 0;
    p.i_bframe_pyramid = X264_B_PYRAMID_NONE;
    auto ch = [channel] { return codec_channel_text(channel); };
    auto ev = [event] { return codec_event_text(event); };
    d->encoder = x264_encoder_open(&p);
    if (!d->encoder) {
        MLOG_T(1,
               "err: h264_encode_channel_on_create(channel[%s], event[%s]) failed when x264_encoder_open(). "
               "%s:%d\n",
               ch().s, ev().s, MLOG_AT);
        return -2;
    }
    x264_encoder_parameters(d->encoder, &p);
    d->vbv_max_open = p.rc.i_vbv_max_bitrate;
    d->delayed_frames = x264_encoder_maximum_delayed_frames(d->encoder);
    x264_nal_t *nals = nullptr;
    int n = 0;
    if (x264_encoder_headers(d->encoder, &nals, &n) < 0 || n < 2 ||
        !take_set(nals[0], d->fmt.sps, &d->fmt.sps_len) || !take_set(nals[1], d->fmt.pps, &d->fmt.pps_len)) {
        MLOG_T(1,
               "err: h264_encode_channel_on_create(channel[%s], event[%s]) failed when get sps/pps by "
               "x264_encoder_headers(). %s:%d\n",
               ch().s, ev().s, MLOG_AT);
        return -3;
    }
    d->fmt.bitrate = static_cast<uint64_t>(d->kbps) * 1000;
    d->fmt.fps = static_cast<uint64_t>(d->fps);
    d->fmt.width = static_cast<uint64_t>(p.i_width);
    d->fmt.height = static_cast<uint64_t>(p.i_height);
    if (codec_channel_ostream_prepare(&kClass, channel, event, &d->fmt, sizeof d->fmt)) return -4;
    const uint64_t id = codec_family_next_channel_id(channel);
    char name[1024] = "";
    if (file_log_name_prepare("h264_log", "h264_log_module", "media.channels.fh264.h264_encode_channel",
                              "encode", static_cast<int64_t>(id), "h264", sizeof name, name) == 0 &&
        name[0])
        d->dump = std::fopen(name, "wb");
    return 0;
}

int64_t h264_encode_channel_on_ctrl(media_channel *channel, media_event *event) {
    h264_encode_channel_data *d = data_of(channel);
    if (!d || !d->encoder || !event || event->sub.len != 3 || !event->sub.data) return 0;
    if (std::memcmp(event->sub.data, "idr", 3) == 0) {
        // One request marks one picture; a request while a marked one is still inside the
        // encoder is answered by that picture.
        if (!d->idr_pending) d->force_idr = 1;
        return 0;
    }
    if (std::memcmp(event->sub.data, "mbw", 3) != 0) return 0;
    d->kbps = int_param(event->params, "kbps", 300);
    d->param.rc.i_bitrate = static_cast<int>(d->kbps);
    d->param.rc.i_vbv_buffer_size = static_cast<int>(d->kbps);
    // The library keeps a stream that started at a constant rate at one by lowering the maximum
    // with the rate; the maximum of the open is given each time, so that a lowered rate can be
    // raised again (never above it).
    d->param.rc.i_vbv_max_bitrate = static_cast<int>(d->vbv_max_open);
    if (x264_encoder_reconfig(d->encoder, &d->param)) {
        MLOG_T(1,
               "err: h264_encode_channel_on_ctrl(channel[%s], event[%s]) x264_encoder_reconfig() for rate "
               "change "
               "failed. %s:%d\n",
               codec_channel_text(channel).s, codec_event_text(event).s, MLOG_AT);
    }
    x264_encoder_parameters(d->encoder, &d->param);
    return 0;
}

int64_t h264_encode_channel_on_destroy(media_channel *channel, media_event *event) {
    return codec_channel_destroy(channel, event, release);
}

int64_t h264_encode_channel_on_event(media_channel *channel, media_event *event) {
    if (!event) return 0;
    if (media_event_is(event->type, media_ev_ctrl)) {
        h264_encode_channel_on_ctrl(channel, event);
        return 0;
    }
    if (!codec_event_for_channel(event)) return 0;
    if (media_event_is(event->type, media_ev_create)) return h264_encode_channel_on_create(channel, event);
    if (media_event_is(event->type, media_ev_destroy)) return h264_encode_channel_on_destroy(channel, event);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Encoding

int64_t h264_encode_channel_on_write(media_channel *channel, media_istream *istream, media_sample *sample,
                                     media_event *event) {
    if (!codec_channel_write_valid(&kClass, channel, istream, sample, event)) return 0;
    h264_encode_channel_data *d = data_of(channel);
    int64_t status = 0;
    media_ostream *os = codec_channel_write_ostream(&kClass, channel, istream, sample, event, &d->fmt,
                                                    sizeof d->fmt, &status);
    if (!os) return status == codec_ostream_create_failed ? -1 : -2;
    // The picture must be what the encoder was opened for: x264 reads W x H x 3/2 bytes.
    video_yuv_fmt in{};
    const media_type *t = sample->type;
    const bool filled = t && t->format && t->format_len >= sizeof in;
    if (filled) std::memcpy(&in, t->format, sizeof in);
    const uint64_t w = static_cast<uint64_t>(d->param.i_width);
    const uint64_t h = static_cast<uint64_t>(d->param.i_height);
    if (!filled || in.width != w || in.height != h || sample->size < w * h * 3 / 2) {
        MLOG_T(1,
               "err: h264_encode_channel_on_write(%s) failed with invalid picture: format[%ld] size[%ldx%ld] "
               "payload[%ld], encoder[%ldx%ld]. %s:%d\n",
               codec_write_text(channel, istream, sample, event).s, static_cast<long>(t ? t->format_len : 0),
               static_cast<long>(in.width), static_cast<long>(in.height), static_cast<long>(sample->size),
               static_cast<long>(w), static_cast<long>(h), MLOG_AT);
        codec_ostream_release(os);
        return -2;
    }
    x264_picture_t pic_in;
    x264_picture_t pic_out;
    x264_picture_init(&pic_in);
    pic_in.i_type = d->force_idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
    pic_in.img.i_csp = X264_CSP_I420;
    pic_in.img.i_plane = 3;
    pic_in.img.i_stride[0] = static_cast<int>(w);
    pic_in.img.i_stride[1] = static_cast<int>(w / 2);
    pic_in.img.i_stride[2] = static_cast<int>(w / 2);
    pic_in.img.plane[0] = sample->data;
    pic_in.img.plane[1] = sample->data + w * h;
    pic_in.img.plane[2] = sample->data + w * h + w * h / 4;
    pic_in.i_pts = d->next_pts++;
    d->stamps[static_cast<uint64_t>(pic_in.i_pts) % kRing] = stamp{pic_in.i_pts, sample->time_stamp};
    if (d->force_idr) {
        d->force_idr = 0;
        d->idr_pending = 1;
        d->idr_pts = pic_in.i_pts;
    }
    x264_nal_t *nals = nullptr;
    int n = 0;
    if (x264_encoder_encode(d->encoder, &nals, &n, &pic_in, &pic_out) < 0) {
        MLOG_T(1, "err: h264_encode_channel_on_write(%s) failed when x264_encoder_encode(). %s:%d\n",
               codec_write_text(channel, istream, sample, event).s, MLOG_AT);
        codec_ostream_release(os);
        return -2;
    }
    if (n <= 0) {
        codec_ostream_release(os);
        return 0;  // the encoder holds the picture back
    }
    uint64_t total = 0;
    for (int i = 0; i < n; ++i) {
        const int64_t at = body_offset(nals[i].p_payload, nals[i].i_payload);
        if (at >= 0) total += 4 + static_cast<uint64_t>(nals[i].i_payload - at);
        if (d->dump) std::fwrite(nals[i].p_payload, 1, static_cast<size_t>(nals[i].i_payload), d->dump);
    }
    if (d->dump) std::fflush(d->dump);
    const bool idr = pic_out.i_type == X264_TYPE_IDR;
    if (d->idr_pending && pic_out.i_pts >= d->idr_pts) {
        d->idr_pending = 0;
        if (!idr || pic_out.i_pts != d->idr_pts) d->force_idr = 1;  // not answered: ask again
    }
    media_sample *s = total ? media_sample_create(os->type, total) : nullptr;
    if (!s) {
        MLOG_T(1, "err: h264_encode_channel_on_write(%s) failed when media_sample_create(). %s:%d\n",
               codec_write_text(channel, istream, sample, event).s, MLOG_AT);
        codec_ostream_release(os);
        return -2;
    }
    const stamp &st = d->stamps[static_cast<uint64_t>(pic_out.i_pts) % kRing];
    s->time_stamp = st.pts == pic_out.i_pts ? st.time_stamp : sample->time_stamp;
    if (idr)
        s->flags |= media_sample_flag_key;
    else
        s->flags &= ~uint64_t{media_sample_flag_key};
    uint8_t *w8 = s->data;
    for (int i = 0; i < n; ++i) {
        const int64_t at = body_offset(nals[i].p_payload, nals[i].i_payload);
        if (at < 0) continue;
        const auto len = static_cast<uint32_t>(nals[i].i_payload - at);
        w8[0] = static_cast<uint8_t>(len >> 24);
        w8[1] = static_cast<uint8_t>(len >> 16);
        w8[2] = static_cast<uint8_t>(len >> 8);
        w8[3] = static_cast<uint8_t>(len);
        std::memcpy(w8 + 4, nals[i].p_payload + at, len);
        w8 += 4 + len;
    }
    media_sample_write(os, s, event);
    media_sample_destroy(s);
    codec_ostream_release(os);
    return 0;
}

int64_t h264_encode__state(media_channel *channel, h264_encode_state *out) {
    if (!out || !media_object_kind_of(channel) || !channel->channel_class ||
        channel->channel_class->channel_on_event != h264_encode_channel_on_event)
        return -1;
    h264_encode_channel_data *d = data_of(channel);
    if (!d || !d->encoder) return -1;
    // The library's parameters now: a rate change is in force from the next picture on.
    x264_param_t p;
    x264_encoder_parameters(d->encoder, &p);
    *out = h264_encode_state{};
    out->width = p.i_width;
    out->height = p.i_height;
    out->fps_num = p.i_fps_num;
    out->fps_den = p.i_fps_den;
    out->keyint_max = p.i_keyint_max;
    out->bitrate = p.rc.i_bitrate;
    out->vbv_buffer_size = p.rc.i_vbv_buffer_size;
    out->vbv_max_bitrate = p.rc.i_vbv_max_bitrate;
    out->bframe = p.i_bframe;
    out->sliced_threads = p.b_sliced_threads;
    out->threads = p.i_threads;
    out->rc_method = p.rc.i_rc_method;
    out->force_idr = d->force_idr;
    out->idr_pending = d->idr_pending;
    out->delayed_frames = d->delayed_frames;
    out->cabac = p.b_cabac;
    out->frame_reference = p.i_frame_reference;
    out->lookahead = p.rc.i_lookahead;
    out->deblock_alpha = p.i_deblocking_filter_alphac0;
    out->intra_refresh = p.b_intra_refresh;
    return 0;
}
