// The family's handlers besides the registration: family data at "create", nothing to start or
// stop, the data freed at "destroy".
#include "faacx/_faacx.h"

PRINTF_EX_MODULE("media.channels.faacx.faacx_init")

printf_ex_mod *faacx_init_log_module() {
    return &printf_ex__this_module;
}

int64_t faacx_factory_on_create(media_factory *factory, media_event *event) {
    return codec_family_on_create(faacx_family_desc(), factory, event);
}

int64_t faacx_factory_on_start(media_factory *factory, media_event *event) {
    return codec_family_on_start(faacx_family_desc(), factory, event);
}

int64_t faacx_factory_on_stop(media_factory *factory, media_event *event) {
    return codec_family_on_stop(faacx_family_desc(), factory, event);
}

int64_t faacx_factory_on_destroy(media_factory *factory, media_event *event) {
    return codec_family_on_destroy(faacx_family_desc(), factory, event);
}
