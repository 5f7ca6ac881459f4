// The syntax read here is that of ISO/IEC 14496-3: StreamMuxConfig, LatmGetValue, PayloadLengthInfo
// and PayloadMux of the LATM layer (subpart 1), AudioSpecificConfig and GASpecificConfig (subpart 1
// and 4).
#include "mmedia_format/audio_latm.h"

#include <cstring>

namespace {

// Reads bits most significant first; a read past the end marks the reader short and gives 0.
struct bit_reader {
    const uint8_t *p;
    uint64_t bits;  // in all
    uint64_t pos = 0;
    bool short_read = false;

    uint64_t get(uint32_t n) {
        if (pos > bits || n > bits - pos) {
            short_read = true;
            pos = bits;
            return 0;
        }
        uint64_t v = 0;
        for (uint32_t i = 0; i < n; ++i, ++pos) v = (v << 1) | ((p[pos >> 3] >> (7 - (pos & 7))) & 1);
        return v;
    }
    // The next n bits without taking them; ~0 when fewer remain before `end`.
    uint64_t peek(uint32_t n, uint64_t end) const {
        if (end > bits) end = bits;
        if (pos > end || n > end - pos) return ~uint64_t{0};
        uint64_t v = 0;
        for (uint64_t i = pos; i < pos + n; ++i) v = (v << 1) | ((p[i >> 3] >> (7 - (i & 7))) & 1);
        return v;
    }
    void skip(uint64_t n) {
        if (pos > bits || n > bits - pos) {
            short_read = true;
            pos = bits;
            return;
        }
        pos += n;
    }
};

uint64_t latm_get_value(bit_reader &r) {
    const uint64_t bytes = r.get(2) + 1;
    uint64_t v = 0;
    for (uint64_t i = 0; i < bytes; ++i) v = (v << 8) | r.get(8);
    return v;
}

uint32_t audio_object_type(bit_reader &r) {
    uint32_t t = static_cast<uint32_t>(r.get(5));
    if (t == 31) t = 32 + static_cast<uint32_t>(r.get(6));
    return t;
}

// A sampling frequency index and, for index 15, the 24-bit rate behind it.
uint32_t sampling_frequency(bit_reader &r, uint8_t *index) {
    *index = static_cast<uint8_t>(r.get(4));
    if (*index == MFMT_AAC_FREQ_EXPLICIT) return static_cast<uint32_t>(r.get(24));
    if (*index < MFMT_AAC_FREQ_COUNT) return static_cast<uint32_t>(mfmt_audio_aac_freq_table[*index]);
    return 0;
}

bool general_audio(uint32_t t) {
    return (t >= 1 && t <= 4) || t == 6 || t == 7 || t == 17 || (t >= 19 && t <= 23);
}

// An AudioSpecificConfig at the reader, whose bits end at `end` at the latest: 0 read (info
// filled), -2 a kind not taken.
int64_t read_asc(bit_reader &r, uint64_t end, aac_config_info *info, uint32_t *core) {
    uint32_t type = audio_object_type(r);
    info->object_type = static_cast<uint8_t>(type < 32 ? type : 0);
    info->sample_rate = sampling_frequency(r, &info->freq_index);
    const uint32_t channels = static_cast<uint32_t>(r.get(4));
    info->channels = static_cast<uint8_t>(channels);
    const bool hierarchical = type == 5 || type == 29;
    if (hierarchical) {
        uint8_t ext_index = 0;
        sampling_frequency(r, &ext_index);
        type = audio_object_type(r);
        if (type == 22) r.get(4);  // extensionChannelConfiguration
    }
    *core = type;
    if (!general_audio(type) || channels == 0 || info->sample_rate == 0) return -2;
    // GASpecificConfig.
    r.get(1);                  // frameLengthFlag
    if (r.get(1)) r.skip(14);  // dependsOnCoreCoder, coreCoderDelay
    const bool extension = r.get(1) != 0;
    if (type == 6 || type == 20) r.skip(3);  // layerNr
    if (extension) {
        if (type == 22) r.skip(5 + 11);                                       // numOfSubFrame, layer_length
        if (type == 17 || type == 19 || type == 20 || type == 23) r.skip(3);  // resilience flags
        r.skip(1);                                                            // extensionFlag3
    }
    if (type == 17 || (type >= 19 && type <= 23)) {
        const uint64_t ep_config = r.get(2);
        if (ep_config >= 2) return -2;  // error protection configurations are not read
    }
    // Backward compatible signalling of SBR (and PS) behind the core's configuration. With LATM
    // version 0 nothing says where the configuration ends: the extension is there when its sync
    // word is (what follows a configuration without it, frameLengthType 0 and a buffer fullness,
    // never reads so).
    if (!hierarchical && r.peek(11, end) == 0x2B7 && end - r.pos >= 16) {
        r.skip(11);
        const uint32_t ext = audio_object_type(r);
        uint8_t ext_index = 0;
        if (ext == 5) {
            if (r.get(1)) {  // sbrPresentFlag
                sampling_frequency(r, &ext_index);
                if (r.peek(11, end) == 0x548) r.skip(11 + 1);  // psPresentFlag
            }
        } else if (ext == 22) {
            if (r.get(1)) sampling_frequency(r, &ext_index);
            r.skip(4);  // extensionChannelConfiguration
        }
    }
    return 0;
}

}  // namespace

int64_t mfmt_audio_latm_config_decode(const void *data, uint64_t len, aac_latm_config *cfg) {
    if (!data || !cfg || len == 0 || len > UINT64_MAX / 8) return -1;
    std::memset(cfg, 0, sizeof *cfg);
    bit_reader r{static_cast<const uint8_t *>(data), len * 8};
    // What is not taken: why, for the reader of the code (the caller names the payload it refuses).
    auto refuse = [](const char *) { return int64_t{-2}; };
    const uint64_t version = r.get(1);
    const uint64_t version_a = version ? r.get(1) : 0;
    if (version_a) return refuse("audioMuxVersionA 1");
    if (version) latm_get_value(r);  // taraBufferFullness
    if (!r.get(1)) return refuse("streams on several time frames");
    cfg->sub_frames = static_cast<uint32_t>(r.get(6)) + 1;
    if (r.get(4) != 0) return refuse("several programs");
    if (r.get(3) != 0) return refuse("several layers");
    // The first layer of the first program always has its AudioSpecificConfig here.
    uint64_t asc_len_bits = 0;
    if (version) asc_len_bits = latm_get_value(r);
    const uint64_t asc_start = r.pos;
    const uint64_t asc_end = version && asc_len_bits <= r.bits - r.pos ? r.pos + asc_len_bits : r.bits;
    uint32_t core = 0;
    const int64_t asc = read_asc(r, asc_end, &cfg->info, &core);
    if (r.short_read) return -1;
    if (asc != 0) return refuse("an audio kind other than AAC");
    cfg->core_object_type = core;
    if (version) {
        // Version 1 gives the configuration's length: what the reader did not take is skipped.
        if (asc_len_bits < r.pos - asc_start) return -1;
        r.skip(asc_len_bits - (r.pos - asc_start));
    }
    const uint64_t asc_bits = r.pos - asc_start;
    if (asc_bits > MFMT_LATM_ASC_MAX * 8) return refuse("an AudioSpecificConfig above 16 bytes");
    for (uint64_t i = 0; i < asc_bits; ++i) {
        const uint64_t at = asc_start + i;
        if ((r.p[at >> 3] >> (7 - (at & 7))) & 1) cfg->asc[i >> 3] |= static_cast<uint8_t>(0x80 >> (i & 7));
    }
    cfg->asc_len = (asc_bits + 7) / 8;
    // Some writers end the configuration with the AudioSpecificConfig's last byte (GStreamer's
    // payloader writes nothing after it but what fits in that byte): what is missing from here on
    // reads as its default, frame length type 0 first.
    if (r.get(3) != 0 && !r.short_read) return refuse("frame lengths outside the payloads");
    r.get(8);  // latmBufferFullness
    if (r.get(1)) {
        if (version) {
            cfg->other_data_bits = latm_get_value(r);
        } else {
            for (int guard = 0; guard < 8; ++guard) {
                const bool more = r.get(1) != 0;
                cfg->other_data_bits = (cfg->other_data_bits << 8) + r.get(8);
                if (!more) break;
            }
        }
    }
    if (r.get(1)) r.get(8);  // crcCheckPresent, crcCheckSum
    if (r.short_read) cfg->other_data_bits = 0;
    return 0;
}

int64_t mfmt_audio_latm_payloads(const aac_latm_config *cfg, const void *data, uint64_t len,
                                 mfmt_latm_payload_fn fn, void *ctx) {
    if (!cfg || !fn || (!data && len) || cfg->sub_frames == 0) return -1;
    const auto *p = static_cast<const uint8_t *>(data);
    uint64_t at = 0;
    int64_t counts = 0;
    while (at < len) {
        for (uint32_t i = 0; i < cfg->sub_frames; ++i) {
            uint64_t n = 0;
            for (;;) {
                if (at >= len) return -1;
                const uint8_t b = p[at++];
                n += b;
                if (b != 255) break;
            }
            if (n > len - at) return -1;
            if (const int r = fn(ctx, p + at, n)) return r;
            ++counts;
            at += n;
        }
        // Other data, then the element ends on a byte boundary.
        const uint64_t other = (cfg->other_data_bits + 7) / 8;
        if (other > len - at) return -1;
        at += other;
    }
    return counts;
}
