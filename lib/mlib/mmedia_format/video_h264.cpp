#include "mmedia_format/video_h264.h"

#include <cmath>
#include <cstdlib>

#include "mcore/byte_order.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("lib.mlib.mmedia_format.video_h264");

namespace {

// Reads the RBSP of a NAL unit bit by bit, dropping the emulation-prevention byte of every
// 00 00 03 on the way. Reading past the end sets `failed` and yields zero bits.
struct rbsp_reader {
    const uint8_t *p;
    uint64_t len;
    uint64_t pos = 0;    // next byte to load
    uint64_t zeros = 0;  // zero bytes just loaded, for emulation prevention
    uint32_t cur = 0;
    int bits_left = 0;
    bool failed = false;

    bool load() {
        if (pos < len && zeros >= 2 && p[pos] == 3) {
            ++pos;
            zeros = 0;
        }
        if (pos >= len) {
            failed = true;
            return false;
        }
        cur = p[pos++];
        zeros = cur == 0 ? zeros + 1 : 0;
        bits_left = 8;
        return true;
    }
    uint32_t bit() {
        if (bits_left == 0 && !load()) return 0;
        --bits_left;
        return (cur >> bits_left) & 1;
    }
    uint64_t bits(int n) {
        uint64_t v = 0;
        for (int i = 0; i < n && !failed; ++i) v = v << 1 | bit();
        return failed ? 0 : v;
    }
    // Unsigned Exp-Golomb code; values up to 2^32 - 2 (at most 31 leading zeros).
    uint64_t ue() {
        int zeros_seen = 0;
        while (!failed && bit() == 0) {
            if (failed) break;
            if (++zeros_seen > 31) {
                failed = true;
                break;
            }
        }
        if (failed) return 0;
        return ((uint64_t(1) << zeros_seen) - 1) + bits(zeros_seen);
    }
    int64_t se() {
        const uint64_t k = ue();
        return (k & 1) ? int64_t((k + 1) / 2) : -int64_t(k / 2);
    }
};

bool high_profile(uint64_t profile_idc) {
    switch (profile_idc) {
        case 100:
        case 110:
        case 122:
        case 244:
        case 44:
        case 83:
        case 86:
        case 118:
        case 128:
        case 138:
        case 139:
        case 134:
        case 135:
        case 144:
            return true;
        default:
            return false;
    }
}

void skip_scaling_list(rbsp_reader &r, int size) {
    int64_t last = 8, next = 8;
    for (int j = 0; j < size && next != 0 && !r.failed; ++j) {
        next = (last + r.se() + 256) % 256;
        if (next != 0) last = next;
    }
}

void skip_hrd(rbsp_reader &r) {
    const uint64_t cpb_cnt = r.ue() + 1;
    if (cpb_cnt > 32) {
        r.failed = true;
        return;
    }
    r.bits(8);  // bit_rate_scale, cpb_size_scale
    for (uint64_t i = 0; i < cpb_cnt && !r.failed; ++i) {
        r.ue();   // bit_rate_value_minus1
        r.ue();   // cpb_size_value_minus1
        r.bit();  // cbr_flag
    }
    r.bits(20);  // four delay and offset lengths
}

// max_num_reorder_frames of the VUI from behind its timing on, or -1 when not stated or the unit
// ends first.
int64_t vui_reorder(rbsp_reader &r, bool timing) {
    if (timing) r.bit();  // fixed_frame_rate_flag
    const bool nal_hrd = r.bit();
    if (nal_hrd) skip_hrd(r);
    const bool vcl_hrd = r.bit();
    if (vcl_hrd) skip_hrd(r);
    if (nal_hrd || vcl_hrd) r.bit();      // low_delay_hrd_flag
    r.bit();                              // pic_struct_present_flag
    if (!r.bit() || r.failed) return -1;  // bitstream_restriction_flag
    r.bit();                              // motion_vectors_over_pic_boundaries_flag
    for (int i = 0; i < 4; ++i) r.ue();   // bytes and bits per picture and macroblock, vector lengths
    const uint64_t reorder = r.ue();
    const uint64_t buffering = r.ue();
    if (r.failed || reorder > 16 || buffering > 16 || reorder > buffering) return -1;
    return static_cast<int64_t>(reorder);
}

}  // namespace

int64_t mfmt_video_h264_decode_sps(const void *data, uint64_t len, h264_sps_info *info) {
    if (!data || !info || len < 1) return -1;
    rbsp_reader r{static_cast<const uint8_t *>(data), len};
    if ((r.bits(8) & 0x1F) != 7) return -1;
    const uint64_t profile_idc = r.bits(8);
    r.bits(8);                   // constraint flags
    r.bits(8);                   // level_idc
    if (r.ue() > 31) return -1;  // seq_parameter_set_id

    uint64_t chroma_format_idc = 1;
    bool separate_colour_plane = false;
    if (high_profile(profile_idc)) {
        chroma_format_idc = r.ue();
        if (chroma_format_idc > 3) return -1;
        if (chroma_format_idc == 3) separate_colour_plane = r.bit();
        r.ue();         // bit_depth_luma_minus8
        r.ue();         // bit_depth_chroma_minus8
        r.bit();        // qpprime_y_zero_transform_bypass_flag
        if (r.bit()) {  // seq_scaling_matrix_present_flag
            const int lists = chroma_format_idc == 3 ? 12 : 8;
            for (int i = 0; i < lists && !r.failed; ++i)
                if (r.bit()) skip_scaling_list(r, i < 6 ? 16 : 64);
        }
    }

    if (r.ue() > 12) return -1;  // log2_max_frame_num_minus4
    const uint64_t poc_type = r.ue();
    if (poc_type > 2) return -1;
    if (poc_type == 0) {
        if (r.ue() > 12) return -1;  // log2_max_pic_order_cnt_lsb_minus4
    } else if (poc_type == 1) {
        r.bit();  // delta_pic_order_always_zero_flag
        r.se();   // offset_for_non_ref_pic
        r.se();   // offset_for_top_to_bottom_field
        const uint64_t cycle = r.ue();
        if (cycle > 255) return -1;
        for (uint64_t i = 0; i < cycle && !r.failed; ++i) r.se();
    }

    const uint64_t max_num_ref_frames = r.ue();
    r.bit();  // gaps_in_frame_num_value_allowed_flag
    const uint64_t width_mbs = r.ue() + 1;
    const uint64_t height_map_units = r.ue() + 1;
    const uint64_t frame_mbs_only = r.bit();
    if (!frame_mbs_only) r.bit();  // mb_adaptive_frame_field_flag
    r.bit();                       // direct_8x8_inference_flag
    uint64_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
    if (r.bit()) {
        crop_left = r.ue();
        crop_right = r.ue();
        crop_top = r.ue();
        crop_bottom = r.ue();
    }

    int64_t frame_time = 0;
    int64_t reorder = -1;
    if (r.bit()) {                                    // vui_parameters_present_flag
        if (r.bit() && r.bits(8) == 255) r.bits(32);  // aspect ratio idc, sar width and height
        if (r.bit()) r.bit();                         // overscan
        if (r.bit()) {                                // video signal type
            r.bits(4);
            if (r.bit()) r.bits(24);
        }
        if (r.bit()) {  // chroma location
            r.ue();
            r.ue();
        }
        const bool timing = r.bit();
        if (timing) {
            const uint64_t num_units_in_tick = r.bits(32);
            const uint64_t time_scale = r.bits(32);
            // A zero time scale carries no timing (and would divide by zero).
            if (time_scale != 0) {
                const float t =
                    2000000.0f * static_cast<float>(num_units_in_tick) / static_cast<float>(time_scale);
                frame_time = static_cast<int64_t>(std::llround(t));
            }
        }
        // The rest of the VUI is read only for the reordering it may state: a unit that ends
        // inside it leaves that unknown.
        if (!r.failed) {
            rbsp_reader rest = r;
            reorder = vui_reorder(rest, timing);
        }
    }
    if (r.failed) return -1;

    // Crop offsets count in chroma sample units: 2 × 2 for 4:2:0, but 1 in monochrome and 4:4:4
    // rows and columns, and 1 row in 4:2:2.
    const bool mono_or_separate = chroma_format_idc == 0 || separate_colour_plane;
    const int64_t crop_unit_x = (mono_or_separate || chroma_format_idc == 3) ? 1 : 2;
    const int64_t crop_unit_y =
        ((mono_or_separate || chroma_format_idc != 1) ? 1 : 2) * (2 - static_cast<int64_t>(frame_mbs_only));
    const int64_t width =
        static_cast<int64_t>(width_mbs * 16) - crop_unit_x * static_cast<int64_t>(crop_left + crop_right);
    const int64_t height = static_cast<int64_t>((2 - frame_mbs_only) * height_map_units * 16) -
                           crop_unit_y * static_cast<int64_t>(crop_top + crop_bottom);
    if (width <= 0 || height <= 0) return -1;
    info->width = width;
    info->height = height;
    info->frame_time = frame_time;
    info->max_num_ref_frames = static_cast<int64_t>(max_num_ref_frames);
    // Baseline pictures are never reordered.
    info->max_num_reorder_frames = reorder >= 0 ? reorder : profile_idc == 66 ? 0 : -1;
    return 0;
}

const uint8_t *mfmt_video_h264_get_nal(const void *data, uint64_t len, int64_t *nal_len,
                                       int64_t *emulation_count) {
    if (!data || len < 3 || !nal_len) {
        MLOG(1, "err: mfmt_video_h264_get_nal() failed with invalid param. %s:%d\r\n", MLOG_AT);
        return nullptr;
    }
    const auto *p = static_cast<const uint8_t *>(data);
    bool started = false;
    uint64_t start = 0;
    int64_t count = 0;
    uint64_t i = 0;
    while (i + 3 <= len) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 3) {
            if (i + 3 < len) ++count;
            // The byte after the 03 may itself begin a start code or another 00 00 03.
            i += 3;
            continue;
        }
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            if (!started) {
                started = true;
                start = i + 3;
                count = 0;
                i = start;
                continue;
            }
            uint64_t end = i;
            while (end > start && p[end - 1] == 0) --end;  // leading zero of a 4-byte start code
            *nal_len = static_cast<int64_t>(end - start);
            if (emulation_count) *emulation_count = count;
            return p + start;
        }
        ++i;
    }
    *nal_len = -1;
    if (emulation_count) *emulation_count = count;
    return p + start;
}

namespace {

// Appends an entry to a list made by nal_list_new, growing it four entries at a time. False when
// memory ran out (the list is then left as it was).
bool nal_list_add(h264_nal *&list, uint64_t &count, const uint8_t *data, uint64_t len,
                  uint64_t emulation_count) {
    if (count > 0 && count % 4 == 0) {
        auto *grown = static_cast<h264_nal *>(std::realloc(list, (count + 4) * sizeof(h264_nal)));
        if (!grown) return false;
        list = grown;
    }
    list[count++] = h264_nal{len, data, emulation_count};
    return true;
}

// The list's first block, so that an empty list is still a list.
h264_nal *nal_list_new() {
    return static_cast<h264_nal *>(std::malloc(4 * sizeof(h264_nal)));
}

}  // namespace

h264_nal *mfmt_video_h264_nal_list_create(const void *data, uint64_t len, uint64_t *count) {
    if (!data || len < 3 || !count) {
        MLOG(1, "err: mfmt_video_h264_nal_list_create() failed with invalid param. %s:%d\r\n", MLOG_AT);
        return nullptr;
    }
    const auto *p = static_cast<const uint8_t *>(data);
    h264_nal *list = nal_list_new();
    uint64_t n = 0;
    if (!list) {
        MLOG(1, "err: mfmt_video_h264_nal_list_create() failed when malloc(). %s:%d\r\n", MLOG_AT);
        return nullptr;
    }
    uint64_t pos = 0;
    while (len - pos >= 3) {
        int64_t unit_len = 0, emulation = 0;
        const uint8_t *unit = mfmt_video_h264_get_nal(p + pos, len - pos, &unit_len, &emulation);
        if (!unit) break;
        const uint64_t ulen =
            unit_len < 0 ? static_cast<uint64_t>(p + len - unit) : static_cast<uint64_t>(unit_len);
        if (ulen && !nal_list_add(list, n, unit, ulen, static_cast<uint64_t>(emulation))) {
            MLOG(1, "err: mfmt_video_h264_nal_list_create() failed when malloc(). %s:%d\r\n", MLOG_AT);
            std::free(list);
            return nullptr;
        }
        if (unit_len < 0) break;
        pos = static_cast<uint64_t>(unit + ulen - p);
    }
    *count = n;
    return list;
}

h264_nal *mfmt_video_h264_nal_list_create2(const void *data, uint64_t len, uint64_t *count) {
    if (!data || len <= 3 || !count) {
        MLOG(1, "err: mfmt_video_h264_nal_list_create2() failed with invalid param. %s:%d\r\n", MLOG_AT);
        return nullptr;
    }
    const auto *p = static_cast<const uint8_t *>(data);
    h264_nal *list = nal_list_new();
    uint64_t n = 0;
    if (!list) {
        MLOG(1, "err: mfmt_video_h264_nal_list_create() failed when malloc(). %s:%d\r\n", MLOG_AT);
        return nullptr;
    }
    uint64_t pos = 0;
    while (len - pos >= 4) {
        const uint64_t ulen = be_get32(p + pos);
        if (ulen > len - pos - 4) {
            MLOG(1, "err: mfmt_video_h264_nal_list_create2() meet a overflow nal. %s:%d\r\n", MLOG_AT);
            break;
        }
        if (ulen && !nal_list_add(list, n, p + pos + 4, ulen, 0)) {
            MLOG(1, "err: mfmt_video_h264_nal_list_create() failed when malloc(). %s:%d\r\n", MLOG_AT);
            std::free(list);
            return nullptr;
        }
        pos += 4 + ulen;
    }
    *count = n;
    return list;
}

int64_t mfmt_video_h264_nal_list_destroy(h264_nal *list) {
    std::free(list);
    return 0;
}
