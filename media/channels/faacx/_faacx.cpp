// The family's entry and its class table.
#include "faacx/_faacx.h"

PRINTF_EX_MODULE("media.channels.faacx._faacx")

namespace {

// Registered in this order: the family data keeps the encode class in its first slot.
const media_channel_class_desc kClasses[2] = {
    {MEDIA_LSTR("aac_encode"), MEDIA_LSTR("pack:audio/pcm"), MEDIA_LSTR("pack:audio/aac/adts"),
     aac_encode_channel_on_event, aac_encode_channel_on_write},
    {MEDIA_LSTR("aac_decode"), MEDIA_LSTR("pack:audio/aac/adts,audio/aac/raw"), MEDIA_LSTR("pack:audio/pcm"),
     aac_decode_channel_on_event, aac_decode_channel_on_write},
};

}  // namespace

const codec_family_desc *faacx_family_desc() {
    // The family uses no decoding library's registration.
    static const codec_family_desc desc{
        "faacx", kClasses, 2, &printf_ex__this_module, faacx_init_log_module(), nullptr};
    return &desc;
}

int64_t faacx_factory_entry(media_factory *factory, media_event *event) {
    return codec_family_entry(faacx_family_desc(), factory, event);
}

int64_t faacx_factory_on_register(media_factory *factory, media_event *event) {
    return codec_family_on_register(faacx_family_desc(), factory, event);
}
