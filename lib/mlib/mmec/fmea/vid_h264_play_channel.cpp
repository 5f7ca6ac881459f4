// The "vid_h264_play" class of the endpoint family.
#include "mcore/printf_ex.h"
#include "mmec/fmea/fmea.h"
#include "mmec/mec_chl.h"

// Passes compressed samples written to a "vid_h264_play" channel on to its engine chl through
// mec_chl_on_media_pack. The event handler sets up 8 bytes of channel data; the write handler
// reaches the chl through fmea__call_chl.
PRINTF_EX_MODULE("lib.mlib.mec.fmea.vid_h264_play_channel")

int64_t vid_h264_play_on_event(media_channel *channel, media_event *event) {
    if (fmea__channel_data_event(channel, event, 8)) {
        MLOG_T(1,
               "err: vid_h264_play_on_event(channel[%p], event[%p]) failed when malloc(%d) channel-data. "
               "%s:%d\n",
               static_cast<void *>(channel), static_cast<void *>(event), static_cast<int>(8), MLOG_AT);
        return -1;
    }
    return 0;
}

int64_t vid_h264_play_on_write(media_channel *channel, media_istream *, media_sample *sample,
                               media_event *event) {
    const int64_t r =
        fmea__call_chl(channel, event, [&](mec_chl *chl) { return mec_chl_on_media_pack(chl, sample); });
    // A chl being destroyed drops what still comes: its channels go with it.
    if (r == mec_chl_gone) return 0;
    // Negative results alone count as errors here; a positive one is reported to the caller as 0.
    // mec_chl_gone has to be sorted out before this test.
    if (r < 0) {
        MLOG_T(1,
               "err: vid_h264_play_on_write(channel[%p], sample[%p]) failed when mec_chl_on_media_pack(). "
               "%s:%d\n",
               static_cast<void *>(channel), static_cast<void *>(sample), MLOG_AT);
        return -1;
    }
    return 0;
}
