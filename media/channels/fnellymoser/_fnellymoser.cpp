// The family's entry and its class table.
#include "fnellymoser/_fnellymoser.h"

PRINTF_EX_MODULE("media.channels.fnellymoser._fnellymoser")

namespace {

const media_channel_class_desc kClasses[1] = {
    {MEDIA_LSTR("nellymoser_decode"), MEDIA_LSTR("pack:audio/nellymoser"), MEDIA_LSTR("pack:audio/pcm"),
     nellymoser_decode_channel_on_event, nellymoser_decode_channel_on_write},
};

}  // namespace

const codec_family_desc *fnellymoser_family_desc() {
    // The decoders of libavcodec 5.1 are registered statically: the family has nothing to
    // register at "create".
    static const codec_family_desc desc{
        "fnellymoser", kClasses, 1, &printf_ex__this_module, fnellymoser_init_log_module(), nullptr};
    return &desc;
}

int64_t fnellymoser_factory_entry(media_factory *factory, media_event *event) {
    return codec_family_entry(fnellymoser_family_desc(), factory, event);
}

int64_t fnellymoser_factory_on_register(media_factory *factory, media_event *event) {
    return codec_family_on_register(fnellymoser_family_desc(), factory, event);
}
