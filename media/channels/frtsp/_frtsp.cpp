// The family's entry and its class table.
#include "frtsp/_frtsp.h"

#include "frtsp/frtsp_utils.h"
#include "mcore/printf_ex.h"

// Routes the media module's events for the RTSP family and registers its four channel classes.
// Creation runs in two steps, first the family data and then the classes, which are stored in that
// data. Start, stop and destroy are passed on to their own handlers. Results are plain integers,
// and two of the failures are the address of a text.
PRINTF_EX_MODULE("media.channels.frtsp._frtsp")

namespace {

// N counts the closing zero byte, which the slice must leave out: "rtsp_client_play" is an array
// of 17 and gives a length of 16.
template <size_t N>
len_str lit(const char (&s)[N]) {
    return len_str_slice(s, N - 1);
}

// Both texts need static storage, because their addresses are handed to the caller as results and
// must stay valid after the entry returns.
const char kUnknownCommand[] = "unknown command";
const char kInvalidParam[] = "invalid param";

int64_t text_result(const char *text) {
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(text));
}

// Registered in this order (the family data keeps them in the same slots).
const media_channel_class_desc kClasses[frtsp_class_counts] = {
    {lit("rtsp_client_play"), lit("rtsp:video/h264/rtp,audio/aac/adts"),
     lit("pack:video/h264/nal,video/h264/rtp,audio/aac/adts,audio/pcm"), rtsp_client_play_channel_on_event,
     nullptr},
    {lit("rtsp_server_play"), lit("pack:video/h264/nal,video/h264/rtp,audio/aac/adts"),
     lit("rtsp:video/h264/rtp,audio/aac/adts"), rtsp_server_play_channel_on_event,
     frtsp_send_channel_on_media_data},
    {lit("rtsp_client_record"), lit("pack:video/h264/nal,video/h264/rtp,audio/aac/adts"),
     lit("rtsp:video/h264/rtp,audio/aac/adts"), rtsp_client_record_channel_on_event,
     frtsp_send_channel_on_media_data},
    {lit("rtsp_server_record"), lit("rtsp:video/h264/rtp,audio/aac/adts"),
     lit("pack:video/h264/nal,video/h264/rtp,audio/aac/adts,audio/pcm"), rtsp_server_record_channel_on_event,
     nullptr},
};

}  // namespace

// Needs the family data, so it can only follow a successful create step.
int64_t frtsp_factory_on_register(media_factory *factory, media_event *event) {
    frtsp_factory_data *fd = frtsp_factory_data_of(factory);
    if (!fd) return -1;
    // Table row i fills slot i, so the rows must keep the order of the class enum. The first
    // failure ends the loop: if row 2 fails, slots 0 and 1 stay filled, row 3 is not tried and the
    // result is -1.
    for (int i = 0; i < frtsp_class_counts; ++i) {
        fd->classes[i] = media_channel_class_create(factory, &kClasses[i], event);
        if (!fd->classes[i]) {
            MLOG_T(
                1,
                "err: frtsp_factory_on_register(factory[%p]) failed when media_channel_class_create(%.*s). "
                "%s:%d\n",
                static_cast<void *>(factory), static_cast<int>(kClasses[i].name.len), kClasses[i].name.data,
                MLOG_AT);
            return -1;
        }
    }
    return 0;
}

int64_t frtsp_factory_entry(media_factory *factory, media_event *event) {
    // An event with an empty type is turned away here, before any comparison or logging reads the
    // type's bytes.
    if (!factory || !event || !event->type.len || !event->type.data) {
        MLOG_T(1, "err: frtsp_factory_entry(factory[%p], event[%p]) failed with invalid param. %s:%d\n",
               static_cast<void *>(factory), static_cast<void *>(event), MLOG_AT);
        return text_result(kInvalidParam);
    }
    const len_str &type = event->type;
    if (media_event_is(type, media_ev_create)) {
        // Classes are registered only when the create step returned 0; otherwise its result is
        // kept, logged and returned.
        int64_t r = frtsp_factory_on_create(factory, event);
        if (r == 0) r = frtsp_factory_on_register(factory, event);
        if (r)
            MLOG_T(1,
                   "err: frtsp_factory_entry(factory[%p], event[%.*s]) failed when create|register. %s:%d\n",
                   static_cast<void *>(factory), static_cast<int>(type.len), type.data, MLOG_AT);
        return r;
    }
    if (media_event_is(type, media_ev_start)) return frtsp_factory_on_start(factory);
    if (media_event_is(type, media_ev_stop)) return frtsp_factory_on_stop(factory);
    if (media_event_is(type, media_ev_destroy)) return frtsp_factory_on_destroy(factory);
    // The type is printed by length and cut at 64 bytes, so a type of 200 bytes logs its first 64.
    MLOG_T(1, "err: frtsp_factory_entry(factory[%p], event[%.*s]) unknown command. %s:%d\n",
           static_cast<void *>(factory), static_cast<int>(type.len < 64 ? type.len : 64), type.data, MLOG_AT);
    return text_result(kUnknownCommand);
}
