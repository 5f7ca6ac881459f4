// The family's entry.
#include "fmutp/_fmutp.h"

#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("media.channels.fmutp._fmutp")

int64_t fmutp_factory_entry(media_factory *factory, media_event *event) {
    if (!factory || !event || !event->type.len || !event->type.data) {
        MLOG_T(1, "err: fmutp_factory_entry(factory[%p], event[%p]) failed with invalid param. %s:%d\n",
               static_cast<void *>(factory), static_cast<void *>(event), MLOG_AT);
        return -1;
    }
    const len_str &type = event->type;
    int64_t r = 0;
    if (media_event_is(type, media_ev_create)) {
        // The channel classes come with the channels (not built yet): none is registered.
        r = fmutp_factory_on_create(factory, event);
        if (r) {
            MLOG_T(1, "err: fmutp_factory_entry(factory[%p], event[%.*s]) failed when create. %s:%d\n",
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
        return -2;
    }
    if (r) {
        MLOG_T(1, "err: fmutp_factory_entry(factory[%p], event[%.*s]) failed. %s:%d\n",
               static_cast<void *>(factory), static_cast<int>(type.len), type.data, MLOG_AT);
    }
    return r;
}
