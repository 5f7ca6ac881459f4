// Random packs into the H.264 and AAC capture classes (and PCM into the AAC one), each input on a
// fresh chl so that every input can open its stream.
//
// Input: byte 0 bit 0 the class (0 H.264, 1 AAC), bits 1-2 the minor type, bit 3 key flag; byte 1
// the parameter-set / configuration count; bytes 2-3 the lengths of the SPS / configuration and of
// the PPS taken from the front of the rest; the remainder is the pack data. Then again, for a
// second pack into the same channel.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "mcore/fuzz_support.h"
#include "mcore/printf_ex.h"
#include "mmec/fmea/fmea.h"
#include "mmec/mec.h"
#include "mmec/mec_chl.h"
#include "mmec/mec_internal.h"
#include "mmec/mec_module.h"
#include "mmec/standin/standin.h"

namespace {

int64_t on_event(mec_obj *, mec_event *, void *) {
    return 0;
}
int64_t on_pack(mec_obj *, mec_pack *, void *) {
    return 0;
}

mec_obj *engine() {
    static mec_obj *e = [] {
        static mec_family table[mec_family_counts];
        for (uint64_t i = 0; i < mec_family_counts; ++i) table[i] = standin::families[i];
        table[0] = mec_family{"fmea.a", fmea_factory_entry};
        mec__families_set(table);
        static std::string desc = "{canvas:{type:'none'},speaker:{type:'none'}}";
        const mec_create_desc d{on_event, on_pack, nullptr, len_str{desc.size(), desc.data()}};
        return mec_create(&d, nullptr);
    }();
    return e;
}

media_channel *capture_of(mec_obj *e, int64_t id, bool video) {
    mec__lock_guard g(MLOG_AT);
    mec_chl *c = mec__chl_find(e, id);
    return c ? (video ? c->video_capture : c->audio_capture) : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    mec_obj *e = engine();
    if (!e || size < 4) return 0;
    const bool aac = data[0] & 1;
    static std::string text_h264 = "{src:[{url:'data:/',type:'video/h264'}],dst:[{url:'rtdp://peer'}]}";
    static std::string text_aac = "{src:[{url:'data:/',type:'audio/aac'}],dst:[{url:'rtdp://peer'}]}";
    std::string &text = aac ? text_aac : text_h264;
    const len_str t{text.size(), text.data()};
    const int64_t id = mec_chl_create(e, &t);
    if (id < 0) return 0;
    media_channel *c = capture_of(e, id, !aac);
    static const char *const kMinors[2][4] = {{"h264", "h264/nal", "H264", "h26"},
                                              {"aac/adts", "aac", "pcm", "aac/raw"}};
    size_t pos = 0;
    for (int round = 0; round < 2 && c && size - pos >= 4; ++round) {
        const uint8_t b0 = data[pos];
        const uint8_t counts = data[pos + 1];
        size_t l1 = data[pos + 2];
        size_t l2 = data[pos + 3];
        pos += 4;
        const char *minor = kMinors[aac][(b0 >> 1) & 3];
        std::string major = std::strcmp(minor, "pcm") == 0 || aac ? "audio" : "video";
        mec_pack_type type{};
        type.major = len_str{major.size(), major.data()};
        type.minor = len_str{std::strlen(minor), const_cast<char *>(minor)};
        l1 = l1 < size - pos ? l1 : size - pos;
        std::string first(reinterpret_cast<const char *>(data + pos), l1);
        pos += l1;
        l2 = l2 < size - pos ? l2 : size - pos;
        std::string second(reinterpret_cast<const char *>(data + pos), l2);
        pos += l2;
        if (aac) {
            type.aac.counts = counts & 1;
            type.aac.config = len_str{first.size(), first.data()};
        } else {
            type.width = counts;
            type.height = l2;
            type.h264.sets.counts = counts & 3;
            type.h264.sets.sps = len_str{first.size(), first.data()};
            type.h264.sets.pps = len_str{second.size(), second.data()};
        }
        std::string payload(reinterpret_cast<const char *>(data + pos), size - pos);
        mec_pack p{};
        p.chl_id = id;
        p.type = &type;
        p.data = payload.data();
        p.data_len = payload.size();
        p.flags = (b0 >> 3) & 1;
        mea_write_sample(c, &p);
        pos += (size - pos) / 2;
    }
    mec_chl_destroy(e, id);
    // What the stand-ins recorded would grow with every input (and make every input look leaky).
    standin::forget_records();
    return 0;
}
