// MP4 files from outside: the reader of the whole file (first byte even) or one container
// level on its own (first byte odd), then every query the opener runs on what was read, and
// the nodes written back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "mcore/fuzz_support.h"
#include "mmp4/mp4_lib.h"

namespace {

void write_back(mp4_box *b, FILE *out) {
    if (!b) return;
    mp4_box *c = b->child;
    for (int64_t i = 0; c && i < b->count; ++i, c = c->next) {
        mp4_box_write(out, c, c->data != nullptr);
        write_back(c, out);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::quiet_log();
    if (size < 1) return 0;
    mp4_file f{};
    if (new_box(&f.root, nullptr, "mp4 ", 0) != 0) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    if (mode & 1) {
        mp4_box *moov = nullptr;
        if (new_box(&moov, f.root, "moov", 0) == 0) {
            mp4_box_append(f.root, moov);
            mp4_moov_parse(moov, size ? data : nullptr, size);
        }
    } else {
        // fmemopen of an empty buffer is refused: an empty file is its own case.
        f.fp = size ? fmemopen(const_cast<uint8_t *>(data), size, "rb") : std::fopen("/dev/null", "rb");
        if (f.fp) {
            mp4_parse_file(&f);
            std::fclose(f.fp);
            f.fp = nullptr;
        }
    }
    mp4_format_type_is_exist(f.root, "mp4a", 4);
    mp4_format_type_is_exist(f.root, "avc1", 4);
    mp4_file_size_mode(&f);
    mp4_get_aac_configure(f.root, &f.aac);
    mp4_get_h264_configure(f.root, &f.h264);
    if (FILE *out = std::fopen("/dev/null", "wb")) {
        write_back(f.root, out);
        std::fclose(out);
    }
    mp4_aac_conf_release(&f.aac);
    mp4_h264_conf_release(&f.h264);
    mp4_box_destroy(f.root);
    return 0;
}
