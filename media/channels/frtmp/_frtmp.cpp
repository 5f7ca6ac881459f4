// The family's entry and its class table.
#include "frtmp/_frtmp.h"

#include <cstdio>

#include "mcore/printf_ex.h"
#include "mmedia/media_internal.h"

// Gives the media module its way into the RTMP family: one entry matches the factory's life-cycle
// events by name and passes each to its handler. "create" also registers the channel classes of
// the table, once the family data is there to hold them. The helpers build the text for log lines
// and accept a null factory, because the entry logs rejected arguments as well.
PRINTF_EX_MODULE("media.channels.frtmp._frtmp")

namespace {

// Registered in this order (the slots of frtmp_family_data::classes).
const media_channel_class_desc kClasses[frtmp_class_counts] = {
    {MEDIA_LSTR("rtmp_client_play"), MEDIA_LSTR("rtmp:video/h264,video/flv1,audio/aac/adts,audio/nellymoser"),
     MEDIA_LSTR("pack:video/h264/nal,video/flv1,audio/aac/adts,audio/nellymoser"),
     rtmp_client_play_channel_on_event, nullptr},
    {MEDIA_LSTR("rtmp_server_play"),
     MEDIA_LSTR("pack:video/h264/nal,video/flv1,audio/aac/adts,audio/nellymoser"),
     MEDIA_LSTR("rtmp:video/h264,audio/aac/adts"), rtmp_server_play_channel_on_event,
     rtmp_server_play_channel_on_write},
    {MEDIA_LSTR("rtmp_client_publish"),
     MEDIA_LSTR("pack:video/h264/nal,video/flv1,audio/aac/adts,audio/nellymoser"),
     MEDIA_LSTR("rtmp:video/h264,audio/aac/adts"), rtmp_client_publish_channel_on_event,
     rtmp_client_publish_channel_on_write},
    {MEDIA_LSTR("rtmp_server_publish"), MEDIA_LSTR("rtmp:video/h264,audio/aac/adts"),
     MEDIA_LSTR("pack:video/h264/nal,video/flv1,audio/aac/adts,audio/nellymoser"),
     rtmp_server_publish_channel_on_event, nullptr},
};

// Results of the entry besides 0 and the handlers' own.
enum : int64_t {
    kInvalidParam = -1001,    // "invalid param"
    kUnknownCommand = -1002,  // "unknown command"
};

// Precision for "%.*s": a name of 200 characters is cut to 64, and one without data prints
// nothing.
int len_of(const len_str &s) {
    return s.data ? static_cast<int>(s.len > 64 ? 64 : s.len) : 0;
}

// Returned by value, so each log call has its own text, which lasts until that call ends and is
// shared with no other thread.
struct args_text {
    char s[384];
};
args_text args_of(const media_factory *f, const media_event *e) {
    args_text t;
    const char *fname = f && f->name.data ? f->name.data : "";
    // The tag is read for at most four characters and so needs no terminator; text beyond the
    // buffer is cut off by snprintf.
    std::snprintf(t.s, sizeof t.s, "factory[%p{[%4.4s]%s}], event[%s]", static_cast<const void *>(f),
                  f ? f->obj.tag : "", fname, media__event_str(e).s);
    return t;
}

}  // namespace

int64_t frtmp_factory_on_register(media_factory *factory, media_event *event) {
    frtmp_family_data *fd = frtmp_family_data_of(factory);
    if (!fd) return -1;
    for (int i = 0; i < frtmp_class_counts; ++i) {
        // Table row i must land in slot i, because the frtmp_class_ constants index these slots.
        // The first failure stops the loop, and "create" then fails with -1.
        fd->classes[i] = media_channel_class_create(factory, &kClasses[i], event);
        if (!fd->classes[i]) {
            MLOG_T(1,
                   "err: frtmp_factory_on_register(%s) failed when media_channel_class_create(%.*s). %s:%d\n",
                   args_of(factory, event).s, len_of(kClasses[i].name), kClasses[i].name.data, MLOG_AT);
            return -1;
        }
    }
    return 0;
}

int64_t frtmp_factory_entry(media_factory *factory, media_event *event) {
    // An empty type is an invalid parameter (-1001); a non-empty one that matches no command is
    // unknown (-1002).
    if (!factory || !event || !event->type.len || !event->type.data) {
        MLOG_T(1, "err: frtmp_factory_entry(%s) invalid param. %s:%d\n", args_of(factory, event).s, MLOG_AT);
        return kInvalidParam;
    }
    const len_str &type = event->type;
    if (media_event_is(type, media_ev_create)) {
        // Registration writes into the family data, so it runs only after the create step has
        // succeeded.
        int64_t r = frtmp_factory_on_create(factory, event);
        if (r == 0) r = frtmp_factory_on_register(factory, event);
        if (r)
            MLOG_T(1, "err: frtmp_factory_entry(%s) failed when create|register. %s:%d\n",
                   args_of(factory, event).s, MLOG_AT);
        return r;
    }
    if (media_event_is(type, media_ev_start)) {
        const int64_t r = frtmp_factory_on_start(factory);
        if (r) MLOG_T(1, "err: frtmp_factory_entry(%s) failed. %s:%d\n", args_of(factory, event).s, MLOG_AT);
        return r;
    }
    if (media_event_is(type, media_ev_stop)) return frtmp_factory_on_stop(factory);
    if (media_event_is(type, media_ev_destroy)) return frtmp_factory_on_destroy(factory);
    MLOG_T(1, "err: frtmp_factory_entry(%s) unknown command. %s:%d\n", args_of(factory, event).s, MLOG_AT);
    return kUnknownCommand;
}
