/*
 * Packs and unpacks two AAC headers by shifting and masking single bytes: the short stream
 * configuration and the 7 or 9 byte header in front of an ADTS frame. Both encoders turn a rate
 * into its 4-bit index through one lookup, and both decoders turn the index back through the same
 * table, so the two directions cannot drift apart. The decoders write to the result only once the
 * input has passed their checks, and the encoders check their arguments before storing the first
 * byte.
 */
#include "mmedia_format/audio_aac.h"

#include <atomic>

#include "mcore/byte_order.h"
#include "mcore/hot.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("lib.mlib.mmedia_format.audio_aac");

// The position of a rate is the index stored in the stream, so reordering or inserting entries
// changes every header written and read.
const int64_t mfmt_audio_aac_freq_table[MFMT_AAC_FREQ_COUNT] = {96000, 88200, 64000, 48000, 44100, 32000,
                                                                24000, 22050, 16000, 12000, 11025, 8000};

namespace {
// Only a hint: every use checks the entry it names, so racing writers do no harm.
std::atomic<int64_t> last_freq_index{4};

inline constexpr int64_t explicit_rate_max = 0xFFFFFF;     // 24-bit field
inline constexpr uint64_t adts_frame_length_max = 0x1FFF;  // 13-bit field
}  // namespace

// Tries the entry found last, then scans the table. A rate that is absent leaves the hint alone
// and costs a full scan each time.
int64_t mfmt_audio_aac_freq_index(int64_t sample_rate) {
    const int64_t hint = last_freq_index.load(std::memory_order_relaxed);
    if (hint >= 0 && hint < MFMT_AAC_FREQ_COUNT && mfmt_audio_aac_freq_table[hint] == sample_rate)
        return hint;
    for (int64_t i = 0; i < MFMT_AAC_FREQ_COUNT; ++i) {
        if (mfmt_audio_aac_freq_table[i] == sample_rate) {
            // Relaxed order is enough because the index publishes no other data; a stale value
            // only costs the scan.
            last_freq_index.store(i, std::memory_order_relaxed);
            return i;
        }
    }
    return MFMT_AAC_FREQ_EXPLICIT;
}

int64_t mfmt_audio_aac_config_decode(const void *data, uint64_t len, aac_config_info *info) {
    if (!data || !info || len < 2) return -1;
    const auto *p = static_cast<const uint8_t *>(data);
    // The index straddles two bytes: 0x12 0x10 gives (2 << 1) | 0 = 4, which is 44100.
    const uint8_t index = static_cast<uint8_t>((p[0] & 7) << 1 | p[1] >> 7);
    uint32_t rate;
    if (index < MFMT_AAC_FREQ_COUNT) {
        rate = static_cast<uint32_t>(mfmt_audio_aac_freq_table[index]);
    } else if (index == MFMT_AAC_FREQ_EXPLICIT && len >= 5) {
        // The whole 24-bit rate the encoder writes, not only its low 16 bits.
        rate = be_get24(p + 2);
    } else {
        return -1;
    }
    // Nothing is stored before this point, so a rejected config leaves the caller's struct as it
    // was.
    info->object_type = p[0] >> 3;
    info->freq_index = index;
    info->sample_rate = rate;
    info->channels = (p[1] >> 3) & 15;
    return 0;
}

int64_t mfmt_audio_aac_config_encode(void *buf, uint64_t size, int64_t object_type, int64_t sample_rate,
                                     int64_t channels) {
    // Values that do not fit their fields would spill into the neighbouring ones.
    if (!buf || size < 2 || object_type < 0 || object_type > 31 || channels < 0 || channels > 15 ||
        sample_rate <= 0 || sample_rate > explicit_rate_max) {
        MLOG_T(1,
               "err: mfmt_audio_aac_config_encode(buf[%p], object_type_index[%ld], sample_frequency[%ld], "
               "channels[%ld]) failed with invalid param. %s:%d\n",
               buf, object_type, sample_rate, channels, MLOG_AT);
        return -1;
    }
    const int64_t index = mfmt_audio_aac_freq_index(sample_rate);
    if (index == MFMT_AAC_FREQ_EXPLICIT) {
        MLOG_T(2,
               "warn: mfmt_audio_aac_config_encode(buf[%p], object_type_index[%ld], sample_frequency[%ld], "
               "channels[%ld]) not stand sample frequency. %s:%d\n",
               buf, object_type, sample_rate, channels, MLOG_AT);
        // The size is checked before the first store, so a buffer that is too small stays
        // untouched, though the warning above is already logged.
        if (size < 5) {
            MLOG_T(
                1,
                "err: mfmt_audio_aac_config_encode(buf[%p], object_type_index[%ld], sample_frequency[%ld], "
                "channels[%ld]) buffer overflow, at least need 5 bytes buf. %s:%d\n",
                buf, object_type, sample_rate, channels, MLOG_AT);
            return -2;
        }
    }
    auto *p = static_cast<uint8_t *>(buf);
    // Type 2, 44100 (index 4) and 2 channels give 16 | 2 = 0x12, then 0 | 16 = 0x10.
    p[0] = static_cast<uint8_t>(object_type << 3 | index >> 1);
    p[1] = static_cast<uint8_t>((index & 1) << 7 | channels << 3);
    if (index != MFMT_AAC_FREQ_EXPLICIT) return 2;
    be_put24(p + 2, static_cast<uint32_t>(sample_rate));
    return 5;
}

int64_t mfmt_audio_aac_adts_header_decode(const void *data, uint64_t len, aac_adts_info *info) {
    if (!data || !info || len < 7) return -1;
    const auto *d = static_cast<const uint8_t *>(data);
    // The length check above keeps the subtraction from wrapping: the loop stops as soon as 7
    // bytes remain, so p[0] to p[7] can be read in each pass.
    for (uint64_t pos = 0; len - pos >= 8; ++pos) {
        const uint8_t *p = d + pos;
        if (p[0] != 0xFF || (p[1] & 0xF0) != 0xF0) continue;
        const uint8_t protection_absent = p[1] & 1;
        // A header with CRC is 9 bytes: it must lie wholly inside the data.
        if (!protection_absent && len - pos < 9) return -2;
        info->header = p;
        info->sync = 0xFFF;
        info->id = (p[1] >> 3) & 1;
        info->layer = (p[1] >> 1) & 3;
        info->protection_absent = protection_absent;
        info->profile = p[2] >> 6;
        info->freq_index = (p[2] >> 2) & 15;
        info->private_bit = (p[2] >> 1) & 1;
        if (info->freq_index < MFMT_AAC_FREQ_COUNT)
            info->sample_rate = static_cast<uint64_t>(mfmt_audio_aac_freq_table[info->freq_index]);
        info->channels = static_cast<uint8_t>((p[2] & 1) << 2 | p[3] >> 6);
        info->copy_status = (p[3] >> 5) & 1;
        info->home = (p[3] >> 4) & 1;
        // The 13 bits lie 2, 8 and 3 across three bytes: 0x40 0x0D 0x7F gives 0 | 104 | 3 = 107.
        // The value is reported as read and not compared with len.
        info->frame_length = static_cast<uint16_t>((p[3] & 3) << 11 | p[4] << 3 | p[5] >> 5);
        info->buffer_fullness = static_cast<uint16_t>((p[5] & 0x1F) << 6 | p[6] >> 2);
        info->raw_data_blocks = static_cast<uint8_t>((p[6] & 3) + 1);
        if (protection_absent) {
            info->payload_offset = pos + 7;
        } else {
            info->crc = be_get16(p + 7);
            info->payload_offset = pos + 9;
        }
        return 0;
    }
    return -2;
}

// The buffer must have room for 7 bytes, as no size is passed. Unlike the config encoder, this one
// masks id, layer, profile and channels to their field widths instead of rejecting larger values.
MLIB_HOT int64_t mfmt_audio_aac_adts_header_encode(void *buf, int64_t id, int64_t layer, int64_t profile,
                                                   int64_t sample_rate, int64_t channels,
                                                   uint64_t payload_len) {
    // The frame length field would wrap and describe a shorter frame than the one sent.
    if (!buf || payload_len > adts_frame_length_max - 7) return -1;
    const uint64_t frame_length = payload_len + 7;
    const int64_t index = mfmt_audio_aac_freq_index(sample_rate);
    auto *p = static_cast<uint8_t *>(buf);
    p[0] = 0xFF;
    p[1] = static_cast<uint8_t>(0xF0 | (id & 1) << 3 | ((layer << 1) & 6) | 1);
    // The lookup gives at most 15, so the shifted index stays below the profile bits; profile 1
    // with 16000 (index 8) and 1 channel gives 0x40 | 0x20 = 0x60.
    p[2] = static_cast<uint8_t>((profile & 3) << 6 | index << 2 | ((channels >> 2) & 1));
    p[3] = static_cast<uint8_t>((channels & 3) << 6 | ((frame_length >> 11) & 3));
    p[4] = static_cast<uint8_t>(frame_length >> 3);
    p[5] = static_cast<uint8_t>((frame_length & 7) << 5 | 0x1F);
    // The upper six bits complete the all-ones fullness begun in p[5]; the low two stay zero,
    // which the decoder reports as one block.
    p[6] = 0xFC;
    return 0;
}
