#include "app/ipc/screens/media_families.h"

#include <cstring>
#include <iterator>

#include "mcore/printf_ex.h"
#include "mmedia/media_channel.h"

PRINTF_EX_MODULE("app.ipc.screens.media_families")

namespace ipc {

namespace {

int64_t absent_channel_event(media_channel *channel, media_event *event) {
    // Both tests matter: a create event aimed at another target, or a different event on this
    // channel, falls through to 0 and is not refused.
    if (media_event_is(event->type, media_ev_create) && event->target == channel) {
        MLOG_T(1,
               "err: absent_channel_event(chl[%p]) failed: the family of this channel is not part of this "
               "program yet. %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return -1;
    }
    return 0;
}

#define ABSENT_CLASS(name, in, out) \
    { MEDIA_LSTR(name), MEDIA_LSTR(in), MEDIA_LSTR(out), absent_channel_event, nullptr }
// Has to stay a macro of a plain literal: the compiler joins it to the prefix before it, so
// "pack:" PACK4 becomes one string starting "pack:video/h264/nal,video/flv1".
#define PACK4 "video/h264/nal,video/flv1,audio/aac/adts,audio/nellymoser"

// Direction follows the role: client_play and server_publish take rtmp: in and give pack: out, the
// other two the reverse.
const media_channel_class_desc kRtmp[] = {
    ABSENT_CLASS("rtmp_client_play", "rtmp:video/h264,video/flv1,audio/aac/adts,audio/nellymoser",
                 "pack:" PACK4),
    ABSENT_CLASS("rtmp_server_play", "pack:" PACK4, "rtmp:video/h264,audio/aac/adts"),
    ABSENT_CLASS("rtmp_client_publish", "pack:" PACK4, "rtmp:video/h264,audio/aac/adts"),
    ABSENT_CLASS("rtmp_server_publish", "rtmp:video/h264,audio/aac/adts", "pack:" PACK4),
};
const media_channel_class_desc kRtsp[] = {
    ABSENT_CLASS("rtsp_client_play", "rtsp:video/h264/rtp,audio/aac/adts",
                 "pack:video/h264/nal,video/h264/rtp,audio/aac/adts,audio/pcm"),
    ABSENT_CLASS("rtsp_server_play", "pack:video/h264/nal,video/h264/rtp,audio/aac/adts",
                 "rtsp:video/h264/rtp,audio/aac/adts"),
    ABSENT_CLASS("rtsp_client_record", "pack:video/h264/nal,video/h264/rtp,audio/aac/adts",
                 "rtsp:video/h264/rtp,audio/aac/adts"),
    ABSENT_CLASS("rtsp_server_record", "rtsp:video/h264/rtp,audio/aac/adts",
                 "pack:video/h264/nal,video/h264/rtp,audio/aac/adts,audio/pcm"),
};
const media_channel_class_desc kMutp[] = {
    ABSENT_CLASS("mutp_send", "pack:" PACK4, "mutp:video/*,audio/*"),
    ABSENT_CLASS("mutp_recv", "mutp:video/*,audio/*", "pack:video/*,audio/*"),
};

int64_t absent_entry(const char *family, const media_channel_class_desc *classes, size_t n, media_factory *f,
                     media_event *ev) {
    if (!media_event_is(ev->type, media_ev_create)) return 0;
    MLOG_T(2,
           "warn: absent_entry(%s) the family is not part of this program yet: its channels are refused. "
           "%s:%d\n",
           family, MLOG_AT);
    // Stops at the first class that fails to register and returns -1; classes registered before it
    // are not undone here.
    for (size_t i = 0; i < n; ++i)
        if (!media_channel_class_create(f, &classes[i], ev)) return -1;
    return 0;
}

// An entry receives only the factory and the event, so each family needs its own function to bind
// its name and array. std::size follows the array, so a new row needs no change here.
int64_t absent_rtmp_entry(media_factory *f, media_event *ev) {
    return absent_entry("frtmp.a", kRtmp, std::size(kRtmp), f, ev);
}
int64_t absent_rtsp_entry(media_factory *f, media_event *ev) {
    return absent_entry("frtsp.a", kRtsp, std::size(kRtsp), f, ev);
}
int64_t absent_mutp_entry(media_factory *f, media_event *ev) {
    return absent_entry("fmutp.a", kMutp, std::size(kMutp), f, ev);
}

}  // namespace

const mec_family *programMediaFamilies() {
    // The initialiser runs on the first call only, and t is static too, so the returned pointer
    // stays valid for the whole run.
    static const mec_family *table = [] {
        static mec_family t[mec_family_counts];
        for (uint64_t i = 0; i < mec_family_counts; ++i) {
            t[i] = mec_families_production[i];
            // Must come before the name checks, or a family with a real entry would be
            // overwritten. A row with no entry and another file name keeps its null entry.
            if (t[i].entry) continue;
            if (std::strcmp(t[i].file, "frtmp.a") == 0) t[i].entry = absent_rtmp_entry;
            if (std::strcmp(t[i].file, "frtsp.a") == 0) t[i].entry = absent_rtsp_entry;
            if (std::strcmp(t[i].file, "fmutp.a") == 0) t[i].entry = absent_mutp_entry;
        }
        return t;
    }();
    return table;
}

int64_t installMediaFamilies() {
    return mec__families_set(programMediaFamilies());
}

}  // namespace ipc
