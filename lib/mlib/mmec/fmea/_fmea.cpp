// The family's entry: factory data and the registration of its eight classes.
#include <cstring>

#include "mcore/printf_ex.h"
#include "mmec/fmea/fmea.h"

// Answers the factory's lifecycle events for the endpoint family. Create first allocates the
// factory data, then walks a constant table and stores each class made from it in that data;
// destroy releases the data, and start and stop succeed with nothing to do. Failures are logged at
// each level they pass through and come back as -1.
PRINTF_EX_MODULE("lib.mlib.mmec.fmea._fmea")

namespace {

// The name is both stringized into the class name and pasted into the handler's name, so vid_play
// needs a function vid_play_on_event. Capture rows pass a null write handler because their input
// comes from the app, not from a stream.
#define FMEA_CLASS(name, in, out, write) \
    { MEDIA_LSTR(#name), MEDIA_LSTR(in), MEDIA_LSTR(out), name##_on_event, write }

// Registration order; "io.function" is the app side, which no stream of the graph carries.
const media_channel_class_desc kClasses[fmea_class_counts] = {
    FMEA_CLASS(vid_capture, "io.function:video/yuv/420p", "pack:video/yuv/420p", nullptr),
    FMEA_CLASS(vid_h264_capture, "io.function:video/h264", "pack:video/h264/nal", nullptr),
    FMEA_CLASS(vid_play, "pack:video/yuv/420p", "io.function:video/yuv/420p", vid_play_on_write),
    FMEA_CLASS(vid_h264_play, "pack:video/h264/nal", "io.function:video/h264", vid_h264_play_on_write),
    FMEA_CLASS(aud_capture, "io.function:audio/pcm", "pack:audio/pcm", nullptr),
    FMEA_CLASS(aud_aac_capture, "io.function:audio/aac", "pack:audio/aac/adts", nullptr),
    FMEA_CLASS(aud_play, "pack:audio/pcm", "io.function:audio/pcm", aud_play_on_write),
    FMEA_CLASS(aud_aac_play, "pack:audio/aac/adts", "io.function:audio/aac", aud_aac_play_on_write),
};
#undef FMEA_CLASS

// Creates the classes in table order; the first failure stops (the classes made stay).
int64_t register_classes(media_factory *factory, media_event *event) {
    auto *fd = static_cast<fmea_factory_data *>(factory->obj.data);
    for (int i = 0; i < fmea_class_counts; ++i) {
        // The index ties table row, enum value and slot together, so all three must keep one
        // order. The data starts zeroed: if row 3 fails, slots 0 to 2 hold classes and 3 to 7 are
        // null.
        if (!(fd->classes[i] = media_channel_class_create(factory, &kClasses[i], event))) {
            MLOG_T(1, "err: fmea__register(factory[%p]) failed when media_channel_class_create(%s). %s:%d\n",
                   static_cast<void *>(factory), kClasses[i].name.data, MLOG_AT);
            return -1;
        }
    }
    return 0;
}

}  // namespace

int64_t fmea_factory_entry(media_factory *factory, media_event *event) {
    if (!factory || !event || !event->type.len || !event->type.data) {
        MLOG_T(1, "err: fmea_factory_entry(factory[%p], event[%p]) invalid param. %s:%d\n",
               static_cast<void *>(factory), static_cast<void *>(event), MLOG_AT);
        return -1;
    }
    if (media_event_is(event->type, media_ev_create)) {
        // Must come before registration, which writes through the factory's data pointer without
        // checking it.
        if (fmea__factory_create(factory)) {
            MLOG_T(1, "err: fmea_factory_entry(factory[%p], event[create]) failed when create. %s:%d\n",
                   static_cast<void *>(factory), MLOG_AT);
            return -1;
        }
        if (register_classes(factory, event)) {
            MLOG_T(1, "err: fmea_factory_entry(factory[%p], event[create]) failed when register. %s:%d\n",
                   static_cast<void *>(factory), MLOG_AT);
            return -1;
        }
        return 0;
    }
    if (media_event_is(event->type, media_ev_destroy)) {
        fmea__factory_destroy(factory);
        return 0;
    }
    if (media_event_is(event->type, media_ev_start) || media_event_is(event->type, media_ev_stop)) return 0;
    // The type is printed by its length, as a precision, which printf takes as an int.
    MLOG_T(1, "err: fmea_factory_entry(factory[%p], event[%.*s]) unknown command. %s:%d\n",
           static_cast<void *>(factory), static_cast<int>(event->type.len), event->type.data, MLOG_AT);
    return -1;
}
