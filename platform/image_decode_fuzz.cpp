// Arbitrary bytes into the picture decoder: a picture or none, and a picture always has all its
// pixels.
#include <cstdlib>

#include "mcore/fuzz_support.h"
#include "platform/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    platform::ImagePtr img = platform::decode_image(data, size);
    if (img) {
        if (img->width <= 0 || img->height <= 0 || img->width * img->height > platform::kMaxImagePixels ||
            img->rgba.size() != size_t(img->width * img->height * 4))
            std::abort();
        // Whatever was decoded encodes again.
        if (img->width * img->height <= 4096 && !platform::encode_jpeg(*img, 0.5)) std::abort();
    }
    return 0;
}
