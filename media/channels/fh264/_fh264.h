// The H.264 channel family ("h264.a"): the classes "h264_encode" (planar 4:2:0 pictures to H.264
// on x264) and "h264_decode" (H.264 to planar 4:2:0 pictures on libavcodec), on the codec family
// skeleton. Both classes count their channels in the family's counter, which names the dump files
// ("h264_log" / "h264_log_module").
#pragma once
#include <cstdint>

#include "codec_family/codec_family.h"
#include "mmedia/media_channel.h"

// The family.
const codec_family_desc *fh264_family_desc();
int64_t fh264_factory_entry(media_factory *factory, media_event *event);
int64_t fh264_factory_on_create(media_factory *factory, media_event *event);
int64_t fh264_factory_on_register(media_factory *factory, media_event *event);
int64_t fh264_factory_on_start(media_factory *factory, media_event *event);
int64_t fh264_factory_on_stop(media_factory *factory, media_event *event);
int64_t fh264_factory_on_destroy(media_factory *factory, media_event *event);
// The log module of on_create (defined beside it).
printf_ex_mod *fh264_init_log_module();

// "h264_decode": one picture sample per decoded picture, with the time stamp (low 32 bits) of the
// input sample that carried it; what the decoder holds back is drained when its input stream ends.
int64_t h264_decode_channel_on_event(media_channel *channel, media_event *event);
int64_t h264_decode_channel_on_write(media_channel *channel, media_istream *istream, media_sample *sample,
                                     media_event *event);
int64_t h264_decode_channel_on_create(media_channel *channel, media_event *event);
int64_t h264_decode_channel_on_destroy(media_channel *channel, media_event *event);
// Opens the decoder, with the SPS and PPS of a `video_h264_fmt` record of `fmt_len` bytes as its
// configuration when the record holds both (else a warning and none). 0 or -2.
int64_t h264_decode__codec_open(media_channel *channel, const void *fmt, uint64_t fmt_len);
// Decodes one sample (4-byte big-endian lengths, each followed by its NAL unit). 0 or -1.
int64_t h264_decode_1_sample(media_channel *channel, uint64_t size, const void *data, int64_t time_stamp,
                             media_event *event);
// Feeds one access unit in Annex-B form (in the channel's padded packet buffer) to the decoder,
// stamped `time_stamp`, and writes every picture it gives to `ostream`, each with its own packet's
// stamp. 0, -1, or -2 when the channel was destroyed meanwhile by another thread (its data is gone).
int64_t h264_decode_channel__decode_nal(media_channel *channel, media_ostream *ostream, uint64_t length,
                                        int64_t time_stamp, media_event *event);
// Writes every picture the decoder still holds to the output stream and makes the decoder ready for
// a new stream (its input has ended). 0, or -2 when the channel was destroyed meanwhile.
int64_t h264_decode__drain(media_channel *channel, media_event *event);

// "h264_encode": one H.264 sample per encoded picture (units behind 4-byte big-endian lengths),
// key flag on IDR pictures, the time stamp of the input picture it came from.
int64_t h264_encode_channel_on_event(media_channel *channel, media_event *event);
int64_t h264_encode_channel_on_write(media_channel *channel, media_istream *istream, media_sample *sample,
                                     media_event *event);
int64_t h264_encode_channel_on_create(media_channel *channel, media_event *event);
int64_t h264_encode_channel_on_ctrl(media_channel *channel, media_event *event);
int64_t h264_encode_channel_on_destroy(media_channel *channel, media_event *event);

// What an encode channel runs with, for tests: the encoder's parameters in force now (a rate change
// takes effect with the next picture), its key-picture request and its output delay. 0, or -1 when the
// channel is not an open encode channel. Call under the channel's lock (media_channel_call).
struct h264_encode_state {
    int64_t width;
    int64_t height;
    int64_t fps_num;
    int64_t fps_den;
    int64_t keyint_max;
    int64_t bitrate;          // kbit/s
    int64_t vbv_buffer_size;  // kbit
    int64_t vbv_max_bitrate;  // kbit/s
    int64_t bframe;
    int64_t sliced_threads;
    int64_t threads;
    int64_t rc_method;
    int64_t force_idr;       // 1 while a key picture is to be asked for at the next input
    int64_t idr_pending;     // 1 while an asked key picture has not come out
    int64_t delayed_frames;  // the encoder's maximum output delay in pictures
    // Settings the preset and the tune choose.
    int64_t cabac;
    int64_t frame_reference;
    int64_t lookahead;
    int64_t deblock_alpha;
    int64_t intra_refresh;
};
int64_t h264_encode__state(media_channel *channel, h264_encode_state *out);
