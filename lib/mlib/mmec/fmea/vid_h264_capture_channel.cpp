// The "vid_h264_capture" class of the endpoint family.
#include <cstring>

#include "mcore/printf_ex.h"
#include "mmec/fmea/fmea.h"
#include "mcore/json.h"
#include "mmec/mec.h"
#include "mmec/mec_chl.h"
#include "mmedia/media_format.h"
// Gives an H.264 capture channel a video_h264_fmt as its channel data and forwards two control
// events, "idr" and "mbw", to the engine chl as "ctrl" events. A failed channel-data step ends the
// call with -1, while a failed forward is logged and still returns 0.
PRINTF_EX_MODULE("lib.mlib.mmec.fmea.vid_h264_capture_channel")

int64_t vid_h264_capture_on_event(media_channel *channel, media_event *event) {
    if (fmea__channel_data_event(channel, event, sizeof(video_h264_fmt))) {
        MLOG_T(1,
               "err: vid_h264_capture_on_event(channel[%p], event[%p]) failed when malloc(%d) channel-data. "
               "%s:%d\n",
               static_cast<void *>(channel), static_cast<void *>(event),
               static_cast<int>(sizeof(video_h264_fmt)), MLOG_AT);
        return -1;
    }
    // The length test comes first because the memcmp calls below read exactly three bytes.
    if (!media_event_is(event->type, media_ev_ctrl) || event->sub.len != 3) return 0;
    const bool idr = std::memcmp(event->sub.data, "idr", 3) == 0;
    const bool mbw = std::memcmp(event->sub.data, "mbw", 3) == 0;
    if (!idr && !mbw) return 0;
    json_object *params = nullptr;
    bool go = idr;
    if (mbw) {
        // {"kbps": "<value>"}: the app's encoder takes the new bit rate from it.
        const len_str *kbps = event->params ? media_params_get(event->params, 4, "kbps") : nullptr;
        params = json_create_object(nullptr, 0, nullptr);
        // A bit-rate request needs a non-empty "kbps"; without it go stays false, r becomes -1 and
        // nothing is raised.
        go = params && kbps && kbps->len && json_create_string(params, 4, "kbps", kbps->len, kbps->data);
    }
    const int64_t r = go ? fmea__call_chl(channel, event,
                                          [&](mec_chl *chl) {
                                              return mec_chl_raise_event(chl->engine, chl, 4, "ctrl", 3,
                                                                         idr ? "idr" : "mbw", params);
                                          })
                         : -1;
    if (r != 0 && r != mec_chl_gone)
        MLOG_T(1,
               "err: vid_h264_capture_on_event(channel[%p], event[%p{ctrl.%s}]) failed when raise "
               "mec.ctrl.%s event. %s:%d\n",
               static_cast<void *>(channel), static_cast<void *>(event), idr ? "idr" : "mbw",
               idr ? "idr" : "mbw", MLOG_AT);
    // The params object still belongs to this function after the raise, so it is freed on success
    // and failure alike.
    if (params) json_destroy(params);
    return 0;
}
