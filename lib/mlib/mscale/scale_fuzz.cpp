// Fuzzes picture geometry: types, rectangles, line steps (also too short or negative) and
// rotations come from the input; every plane is allocated exactly as large as its description
// says, so any access outside the described picture is caught by the sanitizer.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mcore/fuzz_support.h"
#include "mscale/scale.h"

namespace {

const char *const kTypes[] = {"yuv/420p", "yuv/yv12", "yuv/420sp", "yuv/422sp", "yuv/yuyv",
                              "yuv/yvyu", "yuv/uyvy", "yuv/vyuy",  "bgr/24",    "rgb/24",
                              "bgr/565",  "bgra/32",  "rgba/32"};

// Once the input runs out, each further byte reads as 0, so even an empty input yields a complete
// case: the first type on both sides, rotation 0 and zero sizes.
struct reader {
    const uint8_t *p;
    size_t n;
    uint8_t byte() {
        if (!n) return 0;
        --n;
        return *p++;
    }
};

// The plane pointers in img address the heap buffers in planes, so a picture must outlive each
// copy of its img. Growing the outer vector moves the buffers without changing their addresses.
struct picture {
    std::vector<std::vector<unsigned char>> planes;
    scale_image img{};
};

int plane_count(const std::string &t) {
    if (t == "yuv/420p" || t == "yuv/yv12") return 3;
    if (t == "yuv/420sp" || t == "yuv/422sp") return 2;
    return 1;
}

// right is left + width, so the columns before the rectangle count too. Paired chroma needs as
// many bytes as luma: half the pixels, two bytes each.
int64_t row_bytes(const std::string &t, int p, int64_t right) {
    if (t == "yuv/420p" || t == "yuv/yv12") return p ? right / 2 : right;
    if (t == "yuv/420sp" || t == "yuv/422sp") return right;
    if (t == "bgr/24" || t == "rgb/24") return right * 3;
    if (t == "bgra/32" || t == "rgba/32") return right * 4;
    return right * 2;
}

int64_t rows(const std::string &t, int p, int64_t bottom) {
    if (p && t != "yuv/422sp") return bottom / 2;
    return bottom;
}

// Bits 0 to 2 of flags turn single planes bottom-up, bit 7 drops the last plane, and the whole
// byte is the initial fill.
void make(reader &r, picture &pic, const char *type) {
    const std::string t = type;
    scale_image &im = pic.img;
    im.type = len_str{std::strlen(type), const_cast<char *>(type)};
    im.width = (r.byte() % 33) * 2;
    im.height = (r.byte() % 33) * 2;
    im.left = r.byte() % 9;  // odd values too: they must be refused
    im.top = r.byte() % 9;
    const uint8_t flags = r.byte();
    im.planes = plane_count(t) - ((flags & 0x80) ? 1 : 0);
    for (int p = 0; p < im.planes; ++p) {
        const int64_t need = row_bytes(t, p, im.left + im.width);
        // The step runs from need - 2 to need + 5.
        int64_t step = need + int64_t(r.byte() % 8) - 2;  // sometimes too short
        if (step <= 0) step = 1;
        const int64_t n = rows(t, p, im.top + im.height);
        // With no rows, one is still allocated, so data points at real memory.
        pic.planes.emplace_back(size_t(step * (n > 0 ? n : 1)), static_cast<unsigned char>(flags));
        auto &buf = pic.planes.back();
        if (flags & (1 << p)) {  // bottom-up
            // With 4 rows and step 10, data starts at offset 30 and walks back to 0.
            im.plane[p].data = buf.data() + (n > 0 ? n - 1 : 0) * step;
            im.plane[p].step = -step;
        } else {
            im.plane[p].data = buf.data();
            im.plane[p].step = step;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    reader r{data, size};
    const size_t ntypes = sizeof kTypes / sizeof kTypes[0];
    const char *st = kTypes[r.byte() % ntypes];
    const char *dt = kTypes[r.byte() % ntypes];
    static const int64_t kRadians[] = {0, 90, 180, 270, 360, 45, -90};
    scale_ctx ctx{};
    ctx.radians = kRadians[r.byte() % 7];
    picture src, dst;
    make(r, src, st);
    make(r, dst, dt);
    ctx.src = src.img;
    ctx.dst = dst.img;
    // Pixels are read after both geometries, so short inputs still vary the shapes.
    for (auto &pl : src.planes)
        for (auto &b : pl) b = r.byte();
    // A refusal is a valid outcome, so transform's result is ignored.
    if (scale_init(&ctx) == 0) {
        scale_transform(&ctx);
        scale_uninit(&ctx);
    }
    return 0;
}
