// The endpoint family "fmea": the channels that join a chl's media graph to the app.
//
// Capture classes turn the packs the app writes (mec_write) into samples of an output stream that
// opens with the first acceptable pack; play classes hand the samples arriving at their input
// stream to the chl that owns them (pictures to the canvas, PCM to the mixer, encoded H.264 and
// AAC as packs to the app). The family has no thread: capture runs in the writer's thread, play in
// the thread that delivers the sample.
#pragma once
#include <cstdint>

#include "mmec/mec_chl.h"
#include "mmedia/media_channel.h"

struct mec_pack;

// The classes in registration order (also the order of fmea_factory_data::classes).
enum fmea_class_index : int {
    fmea_vid_capture = 0,
    fmea_vid_h264_capture,
    fmea_vid_play,
    fmea_vid_h264_play,
    fmea_aud_capture,
    fmea_aud_aac_capture,
    fmea_aud_play,
    fmea_aud_aac_play,
    fmea_class_counts,
};

// The factory's first user word.
struct fmea_factory_data {
    media_channel_class *classes[fmea_class_counts];
};

// The family's entry ("create", "destroy", "start", "stop"). 0 for success.
int64_t fmea_factory_entry(media_factory *factory, media_event *event);

// Writes one app pack into a live capture channel (in the caller's thread, under the channel's
// lock). 0 (also for a pack dropped while the stream waits for its parameter sets), or -1.
int64_t mea_write_sample(media_channel *channel, const mec_pack *pack);

// Writes the payload of a new sample: `size` bytes at `out`. 0, or -1 to drop the pack.
typedef int64_t (*mea_fill_fn)(void *ref, uint8_t *out, uint64_t size);
// As mea_write_sample for a raw picture ("video" capture class only), but the sample's payload
// (pack->data_len bytes, laid out as the pack's type says) is written by `fill` straight into the
// sample instead of being copied from pack->data: a picture converted into the sample costs no
// copy of its own. -1 also when `fill` refuses.
int64_t mea_write_sample_filled(media_channel *channel, const mec_pack *pack, mea_fill_fn fill, void *ref);

// Internals shared by the family's files.

// The class's index, or -1 when the channel is not one of the family's.
int fmea__class_index(const media_channel *channel);
// The factory data, allocated zeroed ("create") / freed ("destroy"). 0 / -1.
int64_t fmea__factory_create(media_factory *factory);
void fmea__factory_destroy(media_factory *factory);

// The classes' handlers.
int64_t vid_capture_on_event(media_channel *channel, media_event *event);
int64_t vid_h264_capture_on_event(media_channel *channel, media_event *event);
int64_t vid_play_on_event(media_channel *channel, media_event *event);
int64_t vid_play_on_write(media_channel *channel, media_istream *istream, media_sample *sample,
                          media_event *event);
int64_t vid_h264_play_on_event(media_channel *channel, media_event *event);
int64_t vid_h264_play_on_write(media_channel *channel, media_istream *istream, media_sample *sample,
                               media_event *event);
int64_t aud_capture_on_event(media_channel *channel, media_event *event);
int64_t aud_aac_capture_on_event(media_channel *channel, media_event *event);
int64_t aud_play_on_event(media_channel *channel, media_event *event);
int64_t aud_play_on_write(media_channel *channel, media_istream *istream, media_sample *sample,
                          media_event *event);
int64_t aud_aac_play_on_event(media_channel *channel, media_event *event);
int64_t aud_aac_play_on_write(media_channel *channel, media_istream *istream, media_sample *sample,
                              media_event *event);
// Allocates / frees the channel data on the channel's own "create" / "destroy"; `size` bytes,
// zeroed. 0, or -1 when memory runs out (logged by the caller).
int64_t fmea__channel_data_event(media_channel *channel, media_event *event, uint64_t size);

// The live chl behind a channel's control word, held (E taken and released here), or null. The
// holder lets go with fmea__chl_release. With `gone`, a null result tells a channel whose chl (or
// engine) is being destroyed (true) from one that has none at all (false).
mec_chl *fmea__chl_hold(media_channel *channel, bool *gone = nullptr);
void fmea__chl_release(mec_chl *chl);

// Runs `call(chl)` on the live chl behind the channel with the channel's lock released (the
// engine's lock is never taken under a channel lock of this family); its result, mec_chl_gone
// when the channel's chl is being destroyed (its samples are dropped without a line), or -1 when
// the channel has no chl.
template <class F>
int64_t fmea__call_chl(media_channel *channel, media_event *event, F &&call) {
    bool gone = false;
    mec_chl *chl = fmea__chl_hold(channel, &gone);
    if (!chl) return gone ? mec_chl_gone : -1;
    media_ctx_event_unlock(event, __FILE_NAME__, __LINE__);
    const int64_t r = call(chl);
    media_ctx_event_lock(event, __FILE_NAME__, __LINE__);
    fmea__chl_release(chl);
    return r;
}
