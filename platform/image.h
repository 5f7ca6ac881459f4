// Pictures: a decoded picture in memory and the codec the client needs for camera thumbnails,
// snapshots and maker logos (JPEG and PNG in, JPEG out).
//
// A picture is immutable once made and shared by pointer (ImagePtr): the model, the screens and
// the tasks that downloaded it may all hold the same one on any thread.
//
// Decoding is all or nothing: bytes that are not a whole JPEG or PNG file (empty, truncated,
// foreign, larger than kMaxImagePixels) give no picture, never a partial one. Failures are logged
// at debug level only: "not a picture" is an ordinary answer for downloaded bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Largest picture the decoder accepts, in pixels (a 4K camera frame is about 8.3 million).
inline constexpr int64_t kMaxImagePixels = int64_t(1) << 25;

struct Image {
    int64_t width = 0;
    int64_t height = 0;
    // Row after row, 4 bytes a pixel: red, green, blue, alpha (255 opaque); width * height * 4.
    std::vector<uint8_t> rgba;
};
using ImagePtr = std::shared_ptr<const Image>;

// Which codec the bytes begin like; none when neither.
enum class ImageFormat { jpeg, png };
std::optional<ImageFormat> sniff_image_format(const void *data, size_t len);

// The picture the bytes hold, or null.
ImagePtr decode_image(const void *data, size_t len);
inline ImagePtr decode_image(std::string_view bytes) {
    return decode_image(bytes.data(), bytes.size());
}
// The picture in the file, or null (also for a file that cannot be read).
ImagePtr load_image_file(const std::string &path);

// The picture as a baseline JPEG file (alpha dropped). quality 0..1 is mapped onto the encoder's
// 1..100 (values outside are clamped); the client writes its thumbnails at 1.0. None for a
// picture without pixels or whose pixel buffer does not match its size.
std::optional<std::string> encode_jpeg(const Image &image, double quality);

}  // namespace platform
