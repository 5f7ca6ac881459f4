// A picture in memory: 8-bit RGBA pixels, rows top-down without padding. Pictures are
// shared immutable values (ImageRef) once made.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

struct Image {
    int width = 0;
    int height = 0;
    // width * height * 4 bytes: R, G, B, A for each pixel.
    std::vector<uint8_t> pixels;

    bool valid() const {
        return width > 0 && height > 0 && pixels.size() == size_t(width) * size_t(height) * 4;
    }
};

using ImageRef = std::shared_ptr<const Image>;

}  // namespace platform
