/*
 * Checks the AAC header helpers against fixed byte strings, against themselves in round trips, and
 * against a stream made by ffmpeg. Most inputs and expected outputs are written as hex, so a
 * failure shows the bytes directly. The rejection tests also look at what was logged and whether
 * the output buffer stayed untouched. The stream test needs ffmpeg and ffprobe to be runnable, and
 * the last test runs lookups on several threads at once.
 */
#include "mmedia_format/audio_aac.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mcore/test_support.h"

using test_support::from_hex;
using test_support::to_hex;

namespace {

// Encodes into a zeroed 8-byte buffer and returns only the bytes written, as hex, or an empty
// string on failure. The claimed size can be lowered to provoke errors but must not exceed 8; the
// raw result goes out through `res`.
std::string config(int64_t type, int64_t rate, int64_t channels, int64_t size = 8, int64_t *res = nullptr) {
    uint8_t buf[8] = {};
    int64_t r = mfmt_audio_aac_config_encode(buf, size, type, rate, channels);
    if (res) *res = r;
    return r > 0 ? to_hex(buf, r) : "";
}

}  // namespace

TEST(AacConfig, KnownBytes) {
    aac_config_info info{};
    // In bits this is 00010 0100 0010 000: type 2, index 4, 2 channels and three spare zeros.
    const std::string c = from_hex("1210");
    ASSERT_EQ(mfmt_audio_aac_config_decode(c.data(), c.size(), &info), 0);
    EXPECT_EQ(info.object_type, 2);
    EXPECT_EQ(info.freq_index, 4);
    EXPECT_EQ(info.sample_rate, 44100u);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(config(2, 44100, 2), "1210");
    // 16000 has index 8, whose low bit is 0, so the second byte holds only the channel count: 1 <<
    // 3 = 0x08.
    EXPECT_EQ(config(2, 16000, 1), "1408");
}

TEST(AacConfig, ExplicitRateWarnsAndRoundTrips) {
    test_support::log_capture log;
    int64_t res = 0;
    const std::string hex = config(2, 7350, 1, 5, &res);
    EXPECT_EQ(res, 5);
    // Index 15 splits into 7 in the first byte (0x10 | 7) and a top bit in the second (0x80 |
    // 0x08); 0x001cb6 is 7350.
    EXPECT_EQ(hex, "1788001cb6");
    ASSERT_EQ(log.size(), 1u);
    const std::string &line = log.lines[0];
    EXPECT_EQ(line[0], '[');
    EXPECT_NE(line.find("] warn: mfmt_audio_aac_config_encode(buf[0x"), std::string::npos) << line;
    EXPECT_NE(line.find("], object_type_index[2], sample_frequency[7350], channels[1]) not stand sample "
                        "frequency. audio_aac.cpp:"),
              std::string::npos)
        << line;
    EXPECT_EQ(line.back(), '\n');
    // The line must end in a bare newline, without a carriage return before it.
    EXPECT_NE(line[line.size() - 2], '\r');

    aac_config_info info{};
    const std::string c = from_hex(hex);
    ASSERT_EQ(mfmt_audio_aac_config_decode(c.data(), c.size(), &info), 0);
    EXPECT_EQ(info.freq_index, 15);
    EXPECT_EQ(info.sample_rate, 7350u);
    EXPECT_EQ(info.channels, 1);
}

// Every table rate and the explicit rates above 16 bits survive encode then decode: the rate
// field is wide enough for 96000 and 88200 and the decoder reads all 24 bits of an explicit rate.
TEST(AacConfig, RoundTripAllRates) {
    test_support::log_capture quiet;
    std::vector<int64_t> rates(mfmt_audio_aac_freq_table, mfmt_audio_aac_freq_table + MFMT_AAC_FREQ_COUNT);
    // One explicit rate fits in 16 bits, two need more, and the last is the largest the 24-bit
    // field holds.
    rates.insert(rates.end(), {7350, 100000, 192000, 0xFFFFFF});
    for (int64_t rate : rates) {
        // 15 sets all four channel bits, so a field packed one bit too narrow or shifted wrongly
        // shows up here.
        for (int64_t ch : {0, 1, 2, 7, 15}) {
            uint8_t buf[5];
            const int64_t n = mfmt_audio_aac_config_encode(buf, sizeof buf, 2, rate, ch);
            // The conditional binds last: 5 bytes are expected for 7350 and for anything above
            // 96000, and 2 for the table rates.
            ASSERT_EQ(n, rate == 7350 || rate > 96000 ? 5 : 2) << rate;
            aac_config_info info{};
            ASSERT_EQ(mfmt_audio_aac_config_decode(buf, n, &info), 0) << rate;
            EXPECT_EQ(info.object_type, 2);
            EXPECT_EQ(info.sample_rate, uint64_t(rate)) << rate;
            EXPECT_EQ(info.channels, ch);
        }
    }
}

TEST(AacConfig, DecodeRejects) {
    aac_config_info info{};
    // The index comes from the low three bits of the first byte and the top bit of the second:
    // 0x16 0x80 gives 12 | 1 = 13, and 0x17 0x00 gives 14 | 0 = 14.
    struct {
        const char *hex;
        const char *why;
    } cases[] = {
        {"12", "one byte"},
        {"1680", "index 13"},
        {"1700", "index 14"},
        {"1788001c", "index 15 with 4 bytes"},
    };
    for (auto &c : cases) {
        const std::string b = from_hex(c.hex);
        EXPECT_EQ(mfmt_audio_aac_config_decode(b.data(), b.size(), &info), -1) << c.why;
    }
    EXPECT_EQ(mfmt_audio_aac_config_decode(nullptr, 2, &info), -1);
    EXPECT_EQ(mfmt_audio_aac_config_decode("\x12\x10", 2, nullptr), -1);
}

TEST(AacConfig, EncodeRejects) {
    test_support::log_capture log;
    // The fill pattern makes any stray write visible when the buffer is compared further down.
    uint8_t buf[5] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(mfmt_audio_aac_config_encode(nullptr, 5, 2, 44100, 2), -1);
    EXPECT_EQ(mfmt_audio_aac_config_encode(buf, 1, 2, 44100, 2), -1);
    // Values that would spill into the neighbouring fields.
    EXPECT_EQ(mfmt_audio_aac_config_encode(buf, 5, 32, 44100, 2), -1);
    EXPECT_EQ(mfmt_audio_aac_config_encode(buf, 5, 2, 44100, 16), -1);
    // One more than 0xFFFFFF, the first rate that needs a 25th bit.
    EXPECT_EQ(mfmt_audio_aac_config_encode(buf, 5, 2, 0x1000000, 2), -1);
    EXPECT_EQ(mfmt_audio_aac_config_encode(buf, 5, 2, -44100, 2), -1);
    // Each of the six calls above must log exactly one error, so adding a case here means raising
    // both counts.
    EXPECT_EQ(log.count("] err: mfmt_audio_aac_config_encode("), 6u);
    EXPECT_EQ(log.count(") failed with invalid param. audio_aac.cpp:"), 6u);
    // The C library on Linux prints a null pointer given to %p as (nil).
    EXPECT_TRUE(log.any_contains("(buf[(nil)], object_type_index[2], sample_frequency[44100], channels[2])"));
    EXPECT_EQ(to_hex(buf, 5), "aaaaaaaaaa");

    // An explicit rate with a 4-byte buffer: warning, then overflow, nothing written.
    const size_t before = log.size();
    EXPECT_EQ(mfmt_audio_aac_config_encode(buf, 4, 2, 7350, 2), -2);
    // The warning about the rate comes before the size check, so this one call leaves two lines,
    // in that order.
    ASSERT_EQ(log.size(), before + 2);
    EXPECT_NE(log.lines[before].find("] warn: "), std::string::npos);
    EXPECT_NE(log.lines[before + 1].find("] err: mfmt_audio_aac_config_encode(buf[0x"), std::string::npos);
    EXPECT_NE(
        log.lines[before + 1].find("sample_frequency[7350], channels[2]) buffer overflow, at least need 5 "
                                   "bytes buf. audio_aac.cpp:"),
        std::string::npos);
    EXPECT_EQ(to_hex(buf, 5), "aaaaaaaaaa");
}

TEST(AacAdts, EncodeKnownBytes) {
    uint8_t h[7];
    ASSERT_EQ(mfmt_audio_aac_adts_header_encode(h, 1, 0, 1, 16000, 1, 100), 0);
    // 0xf9 is the sync tail, id 1, layer 0 and no CRC. The length 107 is 13 * 8 + 3, hence 0x0d
    // and the top three bits of 0x7f; the ones that follow are the buffer fullness.
    EXPECT_EQ(to_hex(h, 7), "fff960400d7ffc");
    EXPECT_EQ(mfmt_audio_aac_adts_header_encode(nullptr, 1, 0, 1, 16000, 1, 100), -1);
    // The 13-bit frame length holds at most 8191 bytes: 8184 of payload.
    ASSERT_EQ(mfmt_audio_aac_adts_header_encode(h, 1, 0, 1, 44100, 2, 8184), 0);
    aac_adts_info info{};
    uint8_t frame[8] = {};
    // The decoder needs 8 bytes from the sync word on, so the 7-byte header is followed by one
    // zero.
    std::memcpy(frame, h, 7);
    ASSERT_EQ(mfmt_audio_aac_adts_header_decode(frame, 8, &info), 0);
    EXPECT_EQ(info.frame_length, 8191);
    // 8185 + 7 = 8192 would need a 14th bit.
    EXPECT_EQ(mfmt_audio_aac_adts_header_encode(h, 1, 0, 1, 44100, 2, 8185), -1);
    // A rate outside the table gives index 15.
    ASSERT_EQ(mfmt_audio_aac_adts_header_encode(frame, 1, 0, 1, 7350, 2, 1), 0);
    ASSERT_EQ(mfmt_audio_aac_adts_header_decode(frame, 8, &info), 0);
    // Only the index is checked, since the decoder leaves `sample_rate` alone for 15 and `info`
    // still holds 44100 from the call before.
    EXPECT_EQ(info.freq_index, 15);
}

TEST(AacAdts, DecodeFindsHeader) {
    // All accepted rows carry the same fields and differ in leading bytes and CRC, so one set of
    // expectations serves them. The payload offset counts from the start of the data: one leading
    // byte plus a 9-byte header gives 10.
    struct {
        const char *hex;
        int64_t res;
        uint64_t header_at;
        uint64_t payload_offset;
        int crc;  // -1: not present
    } cases[] = {
        {"0102fff960400d7ffc00", 0, 2, 9, -1},  // two garbage bytes before the header
        {"abfff860400d7ffc1234", 0, 1, 10, 0x1234},
        {"0001fff860400d7ffcbeef55", 0, 2, 11, 0xbeef},  // CRC present
        {"fff960400d7ffc", -2, 0, 0, -1},                // header alone: fewer than 8 bytes
        {"fff860400d7ffc12", -2, 0, 0, -1},              // CRC header cut after its first CRC byte
        {"00000000000000000000", -2, 0, 0, -1},
        {"fff960400d7f", -1, 0, 0, -1},
    };
    for (auto &c : cases) {
        const std::string b = from_hex(c.hex);
        aac_adts_info info{};
        // A marker that no row uses as its CRC, to show that the decoder leaves the field alone
        // when the header has none.
        info.crc = 0x5555;
        ASSERT_EQ(mfmt_audio_aac_adts_header_decode(b.data(), b.size(), &info), c.res) << c.hex;
        // Rejected rows have no fields to compare.
        if (c.res) continue;
        EXPECT_EQ(info.header, reinterpret_cast<const uint8_t *>(b.data()) + c.header_at) << c.hex;
        EXPECT_EQ(info.payload_offset, c.payload_offset) << c.hex;
        EXPECT_EQ(info.sync, 0xFFF);
        EXPECT_EQ(info.protection_absent, c.crc < 0 ? 1 : 0);
        EXPECT_EQ(info.crc, c.crc < 0 ? 0x5555 : c.crc) << c.hex;
        EXPECT_EQ(info.id, 1);
        EXPECT_EQ(info.layer, 0);
        EXPECT_EQ(info.profile, 1);
        EXPECT_EQ(info.freq_index, 8);
        EXPECT_EQ(info.sample_rate, 16000u);
        EXPECT_EQ(info.channels, 1);
        // 100 bytes of payload plus 7, although the rows hold at most a few bytes after the
        // header: the decoder does not ask for the whole frame.
        EXPECT_EQ(info.frame_length, 107);
        EXPECT_EQ(info.buffer_fullness, 0x7FF);
        EXPECT_EQ(info.raw_data_blocks, 1);
    }
    aac_adts_info info{};
    EXPECT_EQ(mfmt_audio_aac_adts_header_decode(nullptr, 9, &info), -1);
    EXPECT_EQ(mfmt_audio_aac_adts_header_decode("\xff\xf9\x60\x40\x0d\x7f\xfc\x00", 8, nullptr), -1);
}

// A reserved frequency index leaves the caller's rate alone.
TEST(AacAdts, ReservedIndexKeepsRate) {
    // 0xf4 is 11 1101 0 0, so the index bits read 13.
    const std::string b = from_hex("fff9f4400d7ffc00");  // index 13
    aac_adts_info info{};
    // A preset value is needed to tell "left alone" from "set to zero".
    info.sample_rate = 1234;
    ASSERT_EQ(mfmt_audio_aac_adts_header_decode(b.data(), b.size(), &info), 0);
    EXPECT_EQ(info.freq_index, 13);
    EXPECT_EQ(info.sample_rate, 1234u);
}

// A real ADTS stream from ffmpeg's AAC encoder: every frame is found back to back, the frames
// cover the file exactly, the fields match ffprobe's view and our encoder rebuilds each header.
TEST(AacAdts, FfmpegStream) {
    test_support::temp_dir dir("mmedia_format_test");
    ASSERT_FALSE(dir.path.empty());
    const std::string out = dir.file("a.aac");
    struct {
        int rate, channels;
    } cases[] = {{16000, 1}, {44100, 2}, {96000, 2}};
    for (auto &c : cases) {
        int rc = 0;
        // Each case overwrites the same file, which -y allows without a prompt.
        test_support::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=" +
                              std::to_string(c.rate) + ":duration=0.5 -ac " + std::to_string(c.channels) +
                              " -c:a aac -f adts '" + out + "'",
                          &rc);
        ASSERT_EQ(rc, 0);
        const std::string data = test_support::read_file(out);
        ASSERT_GT(data.size(), 100u);
        const std::string probe = test_support::run(
            "ffprobe -v error -show_entries stream=sample_rate,channels -of csv=p=0 '" + out + "'");
        EXPECT_EQ(probe, std::to_string(c.rate) + "," + std::to_string(c.channels) + "\n");

        uint64_t pos = 0;
        int frames = 0;
        while (pos < data.size()) {
            aac_adts_info info{};
            // The last frame may be exactly 7 + payload bytes: pad so that 8 bytes remain.
            std::string rest = data.substr(pos) + std::string(1, '\0');
            ASSERT_EQ(mfmt_audio_aac_adts_header_decode(rest.data(), rest.size(), &info), 0) << pos;
            // The decoder skips bytes until it meets a sync word, so a wrong frame length would go
            // unnoticed without this check on the position.
            ASSERT_EQ(info.header, reinterpret_cast<const uint8_t *>(rest.data())) << "gap at " << pos;
            EXPECT_EQ(info.sample_rate, uint64_t(c.rate));
            EXPECT_EQ(info.channels, c.channels);
            EXPECT_EQ(info.profile, 1);
            // This also keeps the loop moving and the subtraction below from wrapping, as the
            // payload offset is at least 7.
            ASSERT_GE(info.frame_length, info.payload_offset);
            uint8_t h[7];
            ASSERT_EQ(mfmt_audio_aac_adts_header_encode(h, info.id, info.layer, info.profile, c.rate,
                                                        c.channels, info.frame_length - 7),
                      0);
            // Equality holds only if ffmpeg writes what our encoder hard-codes: no CRC, fullness
            // 0x7FF, one block, and zero private, copy and home bits.
            EXPECT_EQ(to_hex(h, 7), to_hex(rest.data(), 7)) << "frame " << frames;
            pos += info.frame_length;
            ++frames;
        }
        // A last frame claiming more bytes than the file has would push the position past the end.
        EXPECT_EQ(pos, data.size());
        // An AAC frame normally covers 1024 samples, so half a second at 16000 Hz gives about 8
        // frames, the fewest of the three cases.
        EXPECT_GT(frames, 5);
    }
}

// The frequency-index hint is shared by all threads: lookups of different rates at once must
// each find their own index.
TEST(AacConcurrency, FrequencyHintIsOnlyAHint) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value because the loop goes on changing it; `wrong` can be a
        // reference because the threads are joined before it goes.
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 20000; ++i) {
                // The threads start at entries 0, 3, 6 and 9 and step through the table, so they
                // keep replacing each other's hint.
                const int64_t index = (t * 3 + i) % MFMT_AAC_FREQ_COUNT;
                if (mfmt_audio_aac_freq_index(mfmt_audio_aac_freq_table[index]) != index) ++wrong;
                uint8_t h[7];
                mfmt_audio_aac_adts_header_encode(h, 1, 0, 1, mfmt_audio_aac_freq_table[index], 2, 10);
                // The encoder does its own lookup, so the index is read back from the header bits
                // it wrote.
                if (((h[2] >> 2) & 15) != index) ++wrong;
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    // Whatever hint the threads left behind, a rate outside the table must still come out as 15.
    EXPECT_EQ(mfmt_audio_aac_freq_index(7350), 15);
}
