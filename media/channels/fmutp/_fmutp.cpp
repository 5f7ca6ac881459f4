// The family's entry and its class table.
#include "fmutp/_fmutp.h"

#include "mcore/printf_ex.h"

// Routes each media-module command to its family handler by comparing the event's type text, and
// defines the two channel classes. On "create" the family data is built first and the classes
// registered second, since registration stores the class pointers in that data. The other commands
// go to one handler each, and a non-zero result is logged and handed back to the caller.
PRINTF_EX_MODULE("media.channels.fmutp._fmutp")

namespace {

template <size_t N>
len_str lit(const char (&s)[N]) {
    // N counts the literal's closing NUL, which the length must leave out: "mutp_send" is an array
    // of 10, giving length 9.
    return len_str_slice(s, N - 1);
}

// Registered in this order: the family data keeps the send class first.
const media_channel_class_desc kClasses[2] = {
    {lit("mutp_send"), lit("pack:video/h264/nal,video/flv1,audio/aac/adts,audio/nellymoser"),
     lit("mutp:video/*,audio/*"), mutp_send_channel_on_event, mutp_send_channel_on_write},
    {lit("mutp_recv"), lit("mutp:video/*,audio/*"), lit("pack:video/*,audio/*"), mutp_recv_channel_on_event,
     nullptr},
};

}  // namespace

int64_t fmutp_factory_on_register(media_factory *factory, media_event *event) {
    fmutp_factory_data *fd = fmutp_factory_data_of(factory);
    if (!fd) return -1;
    // Slot i receives the class made from kClasses[i], so this order and the table's must change
    // together.
    media_channel_class **slots[2] = {&fd->send_class, &fd->recv_class};
    for (int i = 0; i < 2; ++i) {
        *slots[i] = media_channel_class_create(factory, &kClasses[i], event);
        if (!*slots[i]) {
            MLOG_T(1,
                   "err: fmutp_factory_on_register(factory[%p]) failed when "
                   "media_channel_class_create(%.*s). %s:%d\n",
                   static_cast<void *>(factory), static_cast<int>(kClasses[i].name.len),
                   kClasses[i].name.data, MLOG_AT);
            // Stops at the first failure; when the send class fails, the receive class is not
            // tried and its slot stays as it was.
            return -1;
        }
    }
    return 0;
}

int64_t fmutp_factory_entry(media_factory *factory, media_event *event) {
    // An event without type text is refused here, so the comparisons and logs below can read it.
    if (!factory || !event || !event->type.len || !event->type.data) {
        MLOG_T(1, "err: fmutp_factory_entry(factory[%p], event[%p]) failed with invalid param. %s:%d\n",
               static_cast<void *>(factory), static_cast<void *>(event), MLOG_AT);
        return -1;
    }
    const len_str &type = event->type;
    int64_t r = 0;
    if (media_event_is(type, media_ev_create)) {
        r = fmutp_factory_on_create(factory, event);
        // Runs only after a 0 from create, because it needs the family data; create's own -1 or -2
        // passes through unchanged.
        if (r == 0) r = fmutp_factory_on_register(factory, event);
        if (r) {
            MLOG_T(1,
                   "err: fmutp_factory_entry(factory[%p], event[%.*s]) failed when create|register. %s:%d\n",
                   static_cast<void *>(factory), static_cast<int>(type.len), type.data, MLOG_AT);
        }
        return r;
    }
    if (media_event_is(type, media_ev_start)) {
        r = fmutp_factory_on_start(factory);
    } else if (media_event_is(type, media_ev_stop)) {
        r = fmutp_factory_on_stop(factory);
    } else if (media_event_is(type, media_ev_destroy)) {
        r = fmutp_factory_on_destroy(factory);
    } else {
        MLOG_T(1, "err: fmutp_factory_entry(factory[%p], event[%.*s]) unknown command. %s:%d\n",
               static_cast<void *>(factory), static_cast<int>(type.len), type.data, MLOG_AT);
        // Returns ahead of the shared failure log, so an unknown command is logged once.
        return -2;
    }
    if (r) {
        MLOG_T(1, "err: fmutp_factory_entry(factory[%p], event[%.*s]) failed. %s:%d\n",
               static_cast<void *>(factory), static_cast<int>(type.len), type.data, MLOG_AT);
    }
    return r;
}
