// The family's entry and its class table.
#include "fflv/_fflv.h"

PRINTF_EX_MODULE("media.channels.fflv._fflv")

namespace {

const media_channel_class_desc kClasses[1] = {
    {MEDIA_LSTR("flv_decode"), MEDIA_LSTR("pack:video/flv1"), MEDIA_LSTR("pack:video/yuv/420p"),
     flv_decode_channel_on_event, flv_decode_channel_on_write},
};

}  // namespace

const codec_family_desc *fflv_family_desc() {
    // The decoders of libavcodec 5.1 are registered statically: the family has nothing to
    // register at "create".
    static const codec_family_desc desc{"fflv", kClasses, 1, &printf_ex__this_module, fflv_init_log_module(),
                                        nullptr};
    return &desc;
}

int64_t fflv_factory_entry(media_factory *factory, media_event *event) {
    return codec_family_entry(fflv_family_desc(), factory, event);
}

int64_t fflv_factory_on_register(media_factory *factory, media_event *event) {
    return codec_family_on_register(fflv_family_desc(), factory, event);
}
