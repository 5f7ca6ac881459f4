// The family's entry and its class table.
#include "fmp4/_fmp4.h"

#include <cstdio>

#include "mcore/printf_ex.h"
#include "mmedia/media_internal.h"

// Routes the factory's lifecycle commands to their handlers and builds the family's two channel
// classes from one constant table. "create" runs two steps in order: the family data is made
// first, then registration stores the created classes in it. The result is 0 on success and
// non-zero on failure, and failures are logged here with the factory and event as text.
PRINTF_EX_MODULE("media.channels.fmp4._fmp4")

namespace {

// Registered in this order: the family data keeps the read class first.
const media_channel_class_desc kClasses[2] = {
    {MEDIA_LSTR("mp4_read"), MEDIA_LSTR("file.mp4:video/h264/nal"),
     MEDIA_LSTR("pack:video/h264/nal,audio/aac/adts"), mp4_read_channel_on_event, nullptr},
    {MEDIA_LSTR("mp4_write"), MEDIA_LSTR("pack:video/h264/nal,audio/aac/adts"),
     MEDIA_LSTR("file.mp4:video/h264/nal,audio/aac/adts"), mp4_write_channel_on_event,
     mp4_write_channel_on_write},
};

int len_of(const len_str &s) {
    // The cap comes before the cast because "%.*s" takes an int precision: a length of 200 prints
    // 64 characters, and null data gives 0.
    return s.data ? static_cast<int>(s.len > 64 ? 64 : s.len) : 0;
}

// "factory[%p{[tag]name}], event[%p{type.sub[target->source]}]" of a factory command.
struct args_text {
    char s[384];
};
args_text args_of(const media_factory *f, const media_event *e) {
    args_text t;
    const char *fname = f && f->name.data ? f->name.data : "";
    // The precision in "%4.4s" reads at most four bytes of the tag, so it needs no terminator;
    // text beyond the buffer is cut.
    std::snprintf(t.s, sizeof t.s, "factory[%p{[%4.4s]%s}], event[%s]", static_cast<const void *>(f),
                  f ? f->obj.tag : "", fname, media__event_str(e).s);
    return t;
}

}  // namespace

int64_t fmp4_factory_on_register(media_factory *factory, media_event *event) {
    auto *fd = factory ? static_cast<fmp4_factory_data *>(factory->obj.data) : nullptr;
    if (!fd) return -1;
    // Must stay in the order of kClasses: index 0 fills read_class, index 1 write_class.
    media_channel_class **slots[2] = {&fd->read_class, &fd->write_class};
    for (int i = 0; i < 2; ++i) {
        *slots[i] = media_channel_class_create(factory, &kClasses[i], event);
        if (!*slots[i]) {
            MLOG_T(1,
                   "err: fmp4_factory_on_register(%s) failed when media_channel_class_create(%.*s). "
                   "%s:%d\n",
                   args_of(factory, event).s, len_of(kClasses[i].name), kClasses[i].name.data, MLOG_AT);
            return -1;
        }
    }
    return 0;
}

int64_t fmp4_factory_entry(media_factory *factory, media_event *event) {
    if (!factory || !event || !event->type.len || !event->type.data) {
        MLOG_T(1, "err: fmp4_factory_entry(%s) invalid param %s:%d\n", args_of(factory, event).s, MLOG_AT);
        return -1;
    }
    const len_str &type = event->type;
    if (media_event_is(type, media_ev_create)) {
        int64_t r = fmp4_factory_on_create(factory, event);
        // Skipped when the first step fails, since registration returns -1 without family data in
        // obj.data.
        if (r == 0) r = fmp4_factory_on_register(factory, event);
        if (r)
            MLOG_T(1, "err: fmp4_factory_entry(%s) failed when create|register %s:%d\n",
                   args_of(factory, event).s, MLOG_AT);
        return r;
    }
    int64_t r = 0;
    if (media_event_is(type, media_ev_start) || media_event_is(type, media_ev_stop)) {
        r = 0;  // the family has no thread of its own
    } else if (media_event_is(type, media_ev_destroy)) {
        r = fmp4_factory_on_destroy(factory, event);
    } else {
        MLOG_T(1, "err: fmp4_factory_entry(%s) unknown command %s:%d\n", args_of(factory, event).s, MLOG_AT);
        // Returns here so that an unknown command is not logged a second time below.
        return -1;
    }
    if (r) MLOG_T(1, "err: fmp4_factory_entry(%s) failed %s:%d\n", args_of(factory, event).s, MLOG_AT);
    return r;
}
