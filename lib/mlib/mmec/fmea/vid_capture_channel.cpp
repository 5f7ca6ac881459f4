// The "vid_capture" class of the endpoint family.
#include "mcore/printf_ex.h"
#include "mmec/fmea/fmea.h"

// Gives a "vid_capture" channel its 8 bytes of channel data by passing each event to
// fmea__channel_data_event, and turns a failure there into a logged -1.
PRINTF_EX_MODULE("lib.mlib.mmec.fmea.vid_capture_channel")

int64_t vid_capture_on_event(media_channel *channel, media_event *event) {
    if (fmea__channel_data_event(channel, event, 8)) {
        MLOG_T(
            1,
            "err: vid_capture_on_event(channel[%p], event[%p]) failed when malloc(%d) channel-data. %s:%d\n",
            static_cast<void *>(channel), static_cast<void *>(event), static_cast<int>(8), MLOG_AT);
        return -1;
    }
    return 0;
}
