// The family's handlers besides the registration: family data at "create", nothing to start or
// stop, the data freed at "destroy".
#include "fh264/_fh264.h"

PRINTF_EX_MODULE("unknown")

printf_ex_mod *fh264_init_log_module() {
    return &printf_ex__this_module;
}

int64_t fh264_factory_on_create(media_factory *factory, media_event *event) {
    return codec_family_on_create(fh264_family_desc(), factory, event);
}

int64_t fh264_factory_on_start(media_factory *factory, media_event *event) {
    return codec_family_on_start(fh264_family_desc(), factory, event);
}

int64_t fh264_factory_on_stop(media_factory *factory, media_event *event) {
    return codec_family_on_stop(fh264_family_desc(), factory, event);
}

int64_t fh264_factory_on_destroy(media_factory *factory, media_event *event) {
    return codec_family_on_destroy(fh264_family_desc(), factory, event);
}
