// The family's entry and its class table.
#include "fh264/_fh264.h"

PRINTF_EX_MODULE("media.channels.fh264._fh264")

namespace {

// Registered in this order: the family data keeps the encode class in its first slot.
const media_channel_class_desc kClasses[2] = {
    {MEDIA_LSTR("h264_encode"), MEDIA_LSTR("pack:video/yuv/420p"), MEDIA_LSTR("pack:video/h264/nal"),
     h264_encode_channel_on_event, h264_encode_channel_on_write},
    {MEDIA_LSTR("h264_decode"), MEDIA_LSTR("pack:video/h264/nal"), MEDIA_LSTR("pack:video/yuv/420p"),
     h264_decode_channel_on_event, h264_decode_channel_on_write},
};

}  // namespace

const codec_family_desc *fh264_family_desc() {
    // The decoders of libavcodec 5.1 are registered statically: the family has nothing to
    // register at "create".
    static const codec_family_desc desc{
        "fh264", kClasses, 2, &printf_ex__this_module, fh264_init_log_module(), nullptr};
    return &desc;
}

int64_t fh264_factory_entry(media_factory *factory, media_event *event) {
    return codec_family_entry(fh264_family_desc(), factory, event);
}

int64_t fh264_factory_on_register(media_factory *factory, media_event *event) {
    return codec_family_on_register(fh264_family_desc(), factory, event);
}
