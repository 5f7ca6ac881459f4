// AAC bit-level helpers: the AudioSpecificConfig and the ADTS frame header. Pure functions over
// the caller's memory; the only shared state is a hint of the last sampling-frequency index.
#pragma once
#include <cstdint>

// Sampling-frequency table of MPEG-4 audio, indexes 0 to 11. Index 15 means "rate given
// explicitly".
inline constexpr int64_t MFMT_AAC_FREQ_COUNT = 12;
inline constexpr int64_t MFMT_AAC_FREQ_EXPLICIT = 15;
extern const int64_t mfmt_audio_aac_freq_table[MFMT_AAC_FREQ_COUNT];

// Index of `sample_rate` in the table (the last index found is tried first), or 15 when absent.
int64_t mfmt_audio_aac_freq_index(int64_t sample_rate);

struct aac_config_info {
    uint8_t object_type;
    uint8_t freq_index;
    uint32_t sample_rate;  // wide enough for 96000, 88200 and explicit 24-bit rates
    uint8_t channels;      // the 4-bit channel configuration
};

// Reads an AudioSpecificConfig: object type (5 bits), frequency index (4), channel configuration
// (4), three zero bits; with index 15 a 24-bit big-endian rate follows in bytes 2 to 4.
// 0, or -1 for a missing argument, fewer than 2 bytes, an index above 11 other than 15, or index 15
// with fewer than 5 bytes.
int64_t mfmt_audio_aac_config_decode(const void *data, uint64_t len, aac_config_info *info);

// Writes the config for `object_type` (0..31), `sample_rate` and `channels` (0..15). Result: its
// length (2, or 5 with an explicit rate), -1 for a missing buffer, a size below 2 or a value the
// fields cannot hold, -2 when an explicit rate needs 5 bytes and the buffer is smaller.
int64_t mfmt_audio_aac_config_encode(void *buf, uint64_t size, int64_t object_type, int64_t sample_rate,
                                     int64_t channels);

struct aac_adts_info {
    const uint8_t *header;    // first byte of the header in the caller's data
    uint64_t payload_offset;  // from the start of the data to the first byte after the header
    uint16_t sync;            // 0xFFF
    uint8_t id;
    uint8_t layer;
    uint8_t protection_absent;
    uint8_t private_bit;
    uint8_t profile;
    uint8_t freq_index;
    uint64_t sample_rate;  // from the table when freq_index <= 11, else left as it was
    uint8_t channels;
    uint8_t copy_status;
    uint8_t home;
    uint16_t frame_length;  // 13 bits, the whole frame with its header
    uint16_t buffer_fullness;
    uint8_t raw_data_blocks;  // the 2-bit field plus one
    uint16_t crc;             // only when protection is present
};

// Finds the first ADTS header (sync word 0xFFF at any byte position with at least 8 bytes from
// it) and reads it. 0, -1 for bad arguments (missing, fewer than 7 bytes), -2 when no complete
// header is found.
int64_t mfmt_audio_aac_adts_header_decode(const void *data, uint64_t len, aac_adts_info *info);

// Writes a 7-byte ADTS header without CRC for a payload of `payload_len` bytes: buffer fullness
// 0x7FF, one raw data block; a rate not in the table gives index 15. 0, or -1 for a missing buffer
// or a payload too long for the 13-bit frame length.
int64_t mfmt_audio_aac_adts_header_encode(void *buf, int64_t id, int64_t layer, int64_t profile,
                                          int64_t sample_rate, int64_t channels, uint64_t payload_len);
