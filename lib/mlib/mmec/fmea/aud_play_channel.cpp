// The "aud_play" class of the endpoint family.
#include "mcore/printf_ex.h"
#include "mmec/fmea/fmea.h"
#include "mmec/mec_chl.h"
#include "mmedia/media_format.h"

PRINTF_EX_MODULE("lib.mlib.mmec.fmea.aud_play_channel")

int64_t aud_play_on_event(media_channel *channel, media_event *event) {
    if (fmea__channel_data_event(channel, event, 8)) {
        MLOG_T(1,
               "err: aud_play_on_event(channel[%p], event[%p]) failed when malloc(%d) channel-data. %s:%d\n",
               static_cast<void *>(channel), static_cast<void *>(event), static_cast<int>(8), MLOG_AT);
        return -1;
    }
    return 0;
}

int64_t aud_play_on_write(media_channel *channel, media_istream *, media_sample *sample, media_event *event) {
    // The format is read from the sample's own type, which no other thread replaces.
    audio_pcm_fmt fmt{16000};
    if (sample->type->format && sample->type->format_len >= sizeof fmt)
        fmt = *static_cast<const audio_pcm_fmt *>(sample->type->format);
    const int64_t r = fmea__call_chl(channel, event, [&](mec_chl *chl) {
        return mec_chl_on_pcm_audio(chl, &fmt, sample->sample_id, sample->time_stamp, sample->data,
                                    sample->size);
    });
    // A chl being destroyed drops what still comes: its channels go with it.
    if (r == mec_chl_gone) return 0;
    if (r < 0) {
        MLOG_T(1, "err: aud_play_on_write(channel[%p], sample[%p]) failed when mec_chl_on_audio(). %s:%d\n",
               static_cast<void *>(channel), static_cast<void *>(sample), MLOG_AT);
        return -1;
    }
    return 0;
}
