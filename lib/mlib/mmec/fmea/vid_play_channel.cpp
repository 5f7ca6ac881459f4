// The "vid_play" class of the endpoint family.
#include "mcore/printf_ex.h"
#include "mmec/fmea/fmea.h"
#include "mmec/mec_chl.h"
#include "mmedia/media_format.h"
#include "mscale/scale.h"
PRINTF_EX_MODULE("lib.mlib.mec.fmea.vid_play_channel")

int64_t vid_play_on_event(media_channel *channel, media_event *event) {
    if (fmea__channel_data_event(channel, event, sizeof(scale_image))) {
        MLOG_T(1,
               "err: vid_play_on_event(channel[%p], event[%p]) failed when malloc(%d) channel-data. %s:%d\n",
               static_cast<void *>(channel), static_cast<void *>(event),
               static_cast<int>(sizeof(scale_image)), MLOG_AT);
        return -1;
    }
    return 0;
}

int64_t vid_play_on_write(media_channel *channel, media_istream *, media_sample *sample, media_event *event) {
    // Width and height from the sample's own type; the planes must lie inside its payload (a
    // missing or newer, larger format would make them read past it).
    uint64_t w = 0;
    uint64_t h = 0;
    if (sample->type->format && sample->type->format_len >= sizeof(video_yuv_fmt)) {
        const auto *f = static_cast<const video_yuv_fmt *>(sample->type->format);
        w = f->width;
        h = f->height;
    }
    const bool fits = w && h && w <= 16384 && h <= 16384 && w * h + 2 * (w / 2) * (h / 2) <= sample->size;
    scale_image pic{};
    if (fits) {
        pic.type = sample->type->minor;
        pic.planes = 3;
        const auto W = static_cast<int64_t>(w);
        const auto H = static_cast<int64_t>(h);
        pic.plane[0] = scale_plane{W, sample->data};
        pic.plane[1] = scale_plane{W / 2, sample->data + W * H};
        pic.plane[2] = scale_plane{W / 2, sample->data + W * H + W * H / 4};
        pic.width = W;
        pic.height = H;
        // The channel's record keeps the last picture; the engine gets this call's own copy, as
        // another thread may deliver the next sample while this one is in the engine.
        if (channel->obj.data) *static_cast<scale_image *>(channel->obj.data) = pic;
    }
    // A picture that comes once the engine channel has begun to end (a decoder's last ones, drained
    // when the channel's source went first) has nowhere to go: dropped without a word.
    const int64_t r = fits ? fmea__call_chl(channel, event,
                                            [&](mec_chl *chl) {
                                                return mec_chl_on_pic_video(chl, sample->sample_id,
                                                                            sample->time_stamp, &pic);
                                            })
                           : -1;
    if (r == mec_chl_gone) return 0;
    if (r < 0) {
        MLOG_T(1,
               "err: vid_play_on_write(channel[%p], sample[%p{size[%ld], %ldx%ld}]) failed when "
               "mec__pic_draw(). %s:%d\n",
               static_cast<void *>(channel), static_cast<void *>(sample), static_cast<long>(sample->size),
               static_cast<long>(w), static_cast<long>(h), MLOG_AT);
        return -1;
    }
    return 0;
}
