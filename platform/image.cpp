/*
 * Turns JPEG and PNG bytes into RGBA pictures through libjpeg and libpng, and writes pictures as
 * JPEG. decode_image chooses the codec by the leading bytes and lets it fill a new Image, which is
 * dropped when the codec fails, so a half-filled picture never reaches the caller. encode_jpeg
 * checks the picture and maps the quality before encode_jpeg_into runs the encoder. Both libjpeg
 * paths install the same error handlers, which jump back to the setjmp of the running call.
 */
#include "platform/image.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

// jpeglib.h needs FILE and size_t declared before it.
#include <jerror.h>
#include <jpeglib.h>

#include "mcore/printf_ex.h"
#include "platform/paths.h"

PRINTF_EX_MODULE("app.platform.image")

namespace platform {

namespace {

// Largest file the decoder reads (a thumbnail is some tens of kilobytes).
constexpr size_t kMaxImageFileBytes = size_t(64) << 20;

// libjpeg reports fatal errors through error_exit, which must not return: it jumps back to
// the call that started the work. Warnings come through emit_message(-1); a premature end of
// the data is a warning there (the rest of the picture would be grey), which counts as fatal
// here.
struct JpegError {
    // Has to stay the first member: libjpeg only knows this part, and jpeg_fail casts its address
    // back to the whole JpegError.
    jpeg_error_mgr mgr;
    jmp_buf jump;
    char text[JMSG_LENGTH_MAX];
};

// The message is formatted before the jump, while libjpeg's error details are at hand; the code
// after setjmp logs it from err->text.
[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
    auto *err = reinterpret_cast<JpegError *>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->text);
    longjmp(err->jump, 1);
}

// Negative levels are warnings, the others trace output. Warnings other than the early end are
// dropped, so a picture that raises them still decodes.
void jpeg_message(j_common_ptr cinfo, int level) {
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) jpeg_fail(cinfo);
}

// Takes the place of libjpeg's default, which prints to stderr.
void jpeg_silent(j_common_ptr) {}

jpeg_error_mgr *jpeg_errors(JpegError *err) {
    // Fills the whole handler table, so it must run before the three replacements below or it
    // would overwrite them.
    jpeg_std_error(&err->mgr);
    err->mgr.error_exit = jpeg_fail;
    err->mgr.emit_message = jpeg_message;
    err->mgr.output_message = jpeg_silent;
    err->text[0] = 0;
    return &err->mgr;
}

// Decodes into *out (allocated by the caller, so nothing of this frame changes after setjmp).
bool decode_jpeg(const unsigned char *data, size_t len, Image *out) {
    jpeg_decompress_struct cinfo;
    JpegError err;
    // Set before the decompressor is created, because creation can already fail and report through
    // it.
    cinfo.err = jpeg_errors(&err);
    // setjmp returns 0 on the first pass; a libjpeg failure further down comes back here with 1.
    if (setjmp(err.jump)) {
        MLOG_T(5, "debug: decode_jpeg(len[%zu]) not a picture: %s. %s:%d\n", len, err.text, MLOG_AT);
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(len));
    jpeg_read_header(&cinfo, TRUE);
    // Checked on the header's numbers, before any pixel memory is taken. The product is made in 64
    // bits, since two JPEG sides can exceed a signed 32-bit int. 8192x4096 is exactly the limit
    // and passes.
    if (int64_t(cinfo.image_width) * int64_t(cinfo.image_height) > kMaxImagePixels) {
        MLOG_T(5, "debug: decode_jpeg(len[%zu]) refused %ux%u pixels. %s:%d\n", len, cinfo.image_width,
               cinfo.image_height, MLOG_AT);
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    // CMYK files need a conversion libjpeg does not offer towards RGBA: "not a picture".
    cinfo.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&cinfo);
    out->width = cinfo.output_width;
    out->height = cinfo.output_height;
    const size_t stride = size_t(out->width) * 4;
    out->rgba.assign(stride * size_t(out->height), 0);
    // jpeg_read_scanlines advances output_scanline itself, which both ends the loop and places the
    // next row.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out->rgba.data() + stride * cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    // Reads on to the end marker, so a file that lacks one can still fail here, after all rows are
    // out.
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return out->width > 0 && out->height > 0;
}

bool decode_png(const unsigned char *data, size_t len, Image *out) {
    png_image img;
    // libpng's simplified interface expects a zeroed structure with only the version set.
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, data, len)) {
        MLOG_T(5, "debug: decode_png(len[%zu]) not a picture: %s. %s:%d\n", len, img.message, MLOG_AT);
        return false;
    }
    if (img.width == 0 || img.height == 0 || int64_t(img.width) * int64_t(img.height) > kMaxImagePixels) {
        MLOG_T(5, "debug: decode_png(len[%zu]) refused %ux%u pixels. %s:%d\n", len, img.width, img.height,
               MLOG_AT);
        // The read has begun but will not be finished, so libpng's state has to be released by
        // hand.
        png_image_free(&img);
        return false;
    }
    // Makes libpng convert grey, palette and 16-bit files to 8-bit RGBA. PNG_IMAGE_SIZE depends on
    // the format, so this comes before the buffer is sized: 7x5 pixels take 140 bytes.
    img.format = PNG_FORMAT_RGBA;
    out->width = img.width;
    out->height = img.height;
    out->rgba.assign(PNG_IMAGE_SIZE(img), 0);
    // Stride 0 means rows without padding. No background is needed as alpha is kept, and no colour
    // map as the output is not indexed.
    if (!png_image_finish_read(&img, nullptr, out->rgba.data(), 0, nullptr)) {
        MLOG_T(5, "debug: decode_png(len[%zu]) not a picture: %s. %s:%d\n", len, img.message, MLOG_AT);
        png_image_free(&img);
        return false;
    }
    return true;
}

// Encodes into *out; *buf is libjpeg's growing memory destination (freed by the caller).
bool encode_jpeg_into(const Image &image, int quality, unsigned char **buf, unsigned long *size) {
    jpeg_compress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_errors(&err);
    if (setjmp(err.jump)) {
        MLOG_T(1, "err: encode_jpeg(%ldx%ld, quality[%d]) failed: %s. %s:%d\n", long(image.width),
               long(image.height), quality, err.text, MLOG_AT);
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, buf, size);
    // Size, component count and colour space must precede jpeg_set_defaults, which derives the
    // file's colour space from them. The quality follows it, because the defaults install
    // quantisation tables of their own.
    cinfo.image_width = JDIMENSION(image.width);
    cinfo.image_height = JDIMENSION(image.height);
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_EXT_RGBA;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    const size_t stride = size_t(image.width) * 4;
    while (cinfo.next_scanline < cinfo.image_height) {
        // libjpeg takes rows as non-const pointers but only reads them.
        JSAMPROW row = const_cast<JSAMPLE *>(image.rgba.data() + stride * cinfo.next_scanline);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    // Flushes the last bytes and stores the final buffer and length through buf and size.
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

}  // namespace

std::optional<ImageFormat> sniff_image_format(const void *data, size_t len) {
    const auto *b = static_cast<const unsigned char *>(data);
    if (!b) return std::nullopt;
    // The length is tested first, so short input is never read past its end. A match only selects
    // the decoder, which still has to accept the rest.
    if (len >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return ImageFormat::jpeg;
    static const unsigned char png_sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (len >= 8 && std::memcmp(b, png_sig, 8) == 0) return ImageFormat::png;
    return std::nullopt;
}

ImagePtr decode_image(const void *data, size_t len) {
    std::optional<ImageFormat> fmt = sniff_image_format(data, len);
    if (!fmt) {
        MLOG_T(5, "debug: decode_image(len[%zu]) neither JPEG nor PNG. %s:%d\n", len, MLOG_AT);
        return nullptr;
    }
    auto img = std::make_shared<Image>();
    const auto *bytes = static_cast<const unsigned char *>(data);
    bool ok =
        *fmt == ImageFormat::jpeg ? decode_jpeg(bytes, len, img.get()) : decode_png(bytes, len, img.get());
    if (!ok) return nullptr;
    return img;
}

ImagePtr load_image_file(const std::string &path) {
    std::optional<std::string> bytes = read_file(path, kMaxImageFileBytes);
    if (!bytes) return nullptr;
    return decode_image(*bytes);
}

std::optional<std::string> encode_jpeg(const Image &image, double quality) {
    // 65500 is libjpeg's limit for a side. The buffer must match exactly, as the encoder computes
    // row addresses from width and height alone: a 4x4 picture needs 64 bytes.
    if (image.width <= 0 || image.height <= 0 || image.width > 65500 || image.height > 65500 ||
        image.rgba.size() != size_t(image.width) * size_t(image.height) * 4) {
        MLOG_T(1, "err: encode_jpeg(%ldx%ld, pixels[%zu]) failed with invalid picture. %s:%d\n",
               long(image.width), long(image.height), image.rgba.size(), MLOG_AT);
        return std::nullopt;
    }
    if (!(quality >= 0)) quality = 0;  // NaN too
    // The upper bound is applied before rounding, so a huge value cannot overflow the conversion.
    // 0.5 gives 50, 0.004 rounds to 0 and is raised to 1, and 7.0 gives 100.
    int q = std::clamp(int(std::lround(std::min(quality, 1.0) * 100.0)), 1, 100);
    unsigned char *buf = nullptr;
    unsigned long size = 0;
    bool ok = encode_jpeg_into(image, q, &buf, &size);
    std::optional<std::string> out;
    // The bytes are copied into the string before libjpeg's malloc'ed buffer is freed.
    if (ok && buf && size > 0) out.emplace(reinterpret_cast<const char *>(buf), size);
    std::free(buf);
    return out;
}

}  // namespace platform
