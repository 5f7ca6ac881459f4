// The decoder wrapper: descriptions from ADTS headers and AudioSpecificConfigs, ADTS inputs of
// several frames, blocks and CRC words, the output capacity, and the process-wide instance count.
#include "maacd/maacd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "maacd/maacd_test_support.h"
#include "mcore/test_support.h"
#include "mmedia_format/audio_aac.h"

namespace {

using maacd_test::adts_frame;

// Streams made once a process, when a test first needs them: 16 kHz mono and 44.1 kHz stereo.
struct streams {
    test_support::temp_dir dir{"maacd_test"};
    std::vector<adts_frame> mono, stereo;
};
streams &store() {
    static streams s;
    return s;
}
const std::vector<adts_frame> &mono() {
    static const bool made = [] {
        store().mono = maacd_test::split_adts(maacd_test::make_adts(
            store().dir.path, "mono", "sine=f=1000:r=16000", "-b:a 32k -aac_pns 0", 0.5));
        return true;
    }();
    (void)made;
    return store().mono;
}
const std::vector<adts_frame> &stereo() {
    static const bool made = [] {
        store().stereo = maacd_test::split_adts(maacd_test::make_adts(
            store().dir.path, "stereo", "aevalsrc=0.5*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=44100",
            "-b:a 96k -aac_pns 0", 0.5));
        return true;
    }();
    (void)made;
    return store().stereo;
}

// A decoder owned by a test.
struct decoder {
    maacd_decoder *d = nullptr;
    maacd_info info{};
    decoder(int64_t adts, const std::string &data) {
        const maacd_desc desc{adts, data.size(), data.data()};
        d = maacd_create(&desc, &info);
    }
    ~decoder() {
        if (d) maacd_destroy(d);
    }
    // The PCM of one input (result in `r`), `capacity` bytes of room.
    std::string decode(const std::string &input, int64_t *r, uint64_t capacity = 6 * 4 * 2048) {
        std::string out(capacity, '\x77');
        maac_buf in{input.size(), const_cast<char *>(input.data())};
        maac_buf o{out.size(), out.data()};
        *r = maacd_decode(d, &in, &o);
        return *r == 0 ? out.substr(0, o.len) : std::string();
    }
};

class Maacd : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(mono().empty()) << "ffmpeg cannot make the mono stream"; }
    test_support::log_capture log;
};

TEST_F(Maacd, DescriptorIsFilledAndCleared) {
    maac_codec c{};
    ASSERT_EQ(maacd_init(&c), 0);
    EXPECT_EQ(std::string(c.tag, 8), std::string("madc   \0", 8));
    EXPECT_EQ(std::string(c.name, c.name_len), "maacd");
    ASSERT_TRUE(c.create && c.destroy && c.transcode);
    // The operations are the decoder's.
    const std::string first = mono()[0].bytes;
    const maacd_desc desc{1, first.size(), first.data()};
    maacd_info info{};
    void *inst = c.create(&desc, &info);
    ASSERT_NE(inst, nullptr);
    std::string out(2048, '\0');
    maac_buf in{first.size(), const_cast<char *>(first.data())}, o{out.size(), out.data()};
    EXPECT_EQ(c.transcode(inst, &in, &o), 0);
    EXPECT_EQ(o.len, 2048u);
    EXPECT_EQ(c.destroy(inst), 0);
    ASSERT_EQ(maacd_uninit(&c), 0);
    const maac_codec zero{};
    EXPECT_EQ(std::memcmp(&c, &zero, sizeof c), 0);
    EXPECT_EQ(maacd_init(nullptr), -1);
    EXPECT_EQ(maacd_uninit(nullptr), -1);
    EXPECT_TRUE(log.any_contains("err: maacd_init(codec[(nil)]) failed with invalid param. maacd.cpp:"));
}

// Each frame gives 1024 samples per channel, and the same PCM as the decoder reading the ADTS
// stream by itself; the information says the header's rate and channels.
TEST_F(Maacd, FramesOfMonoAndStereoStreams) {
    const struct {
        const std::vector<adts_frame> *frames;
        uint64_t rate, channels, bytes;
    } rows[] = {{&mono(), 16000, 1, 2048}, {&stereo(), 44100, 2, 4096}};
    for (const auto &row : rows) {
        ASSERT_FALSE(row.frames->empty()) << "ffmpeg cannot make the stream of " << row.rate << " Hz";
        decoder dec(1, (*row.frames)[0].bytes);
        ASSERT_NE(dec.d, nullptr);
        EXPECT_EQ(dec.info.sample_rate, row.rate);
        EXPECT_EQ(dec.info.channels, row.channels);
        EXPECT_EQ(dec.info.sample_bits, 16u);
        aacdec_handle *ref = aacdec_create();
        std::vector<int16_t> block(AACDEC_MAX_CHANNELS * 1024);
        for (size_t i = 0; i < row.frames->size(); ++i) {
            int64_t r = 0;
            const std::string pcm = dec.decode((*row.frames)[i].bytes, &r);
            ASSERT_EQ(r, 0) << i;
            ASSERT_EQ(pcm.size(), row.bytes) << i;
            const auto *p = reinterpret_cast<const uint8_t *>((*row.frames)[i].bytes.data());
            int32_t left = static_cast<int32_t>((*row.frames)[i].bytes.size());
            ASSERT_EQ(aacdec_decode(ref, &p, &left, block.data()), 0);
            EXPECT_EQ(std::memcmp(pcm.data(), block.data(), pcm.size()), 0) << "frame " << i;
        }
        aacdec_destroy(ref);
    }
    EXPECT_EQ(log.count("err:"), 0u) << log.all();
}

// Several frames in one input, a frame of two raw blocks, and frames with CRC words (one block,
// and two blocks with their positions and CRCs) all give the PCM of the plain frames one by one.
TEST_F(Maacd, FramesBlocksAndCrcWordsInOneInput) {
    const auto &f = stereo();
    ASSERT_GE(f.size(), 8u);
    std::string expected;
    {
        decoder plain(1, f[0].bytes);
        for (size_t i = 0; i < 8; ++i) {
            int64_t r = 0;
            expected += plain.decode(f[i].bytes, &r);
            ASSERT_EQ(r, 0);
        }
    }
    const struct {
        const char *name;
        std::vector<std::string> inputs;
    } rows[] = {
        {"two frames per input",
         {f[0].bytes + f[1].bytes, f[2].bytes + f[3].bytes, f[4].bytes + f[5].bytes,
          f[6].bytes + f[7].bytes}},
        {"two blocks per frame",
         {maacd_test::join_blocks({f[0], f[1]}, false), maacd_test::join_blocks({f[2], f[3]}, false),
          maacd_test::join_blocks({f[4], f[5]}, false) + maacd_test::join_blocks({f[6], f[7]}, false)}},
        {"crc, one block",
         {maacd_test::join_blocks({f[0]}, true), maacd_test::join_blocks({f[1]}, true),
          maacd_test::join_blocks({f[2]}, true) + maacd_test::join_blocks({f[3]}, true),
          maacd_test::join_blocks({f[4]}, true), maacd_test::join_blocks({f[5]}, true),
          maacd_test::join_blocks({f[6]}, true), maacd_test::join_blocks({f[7]}, true)}},
        {"crc, three and one blocks",
         {maacd_test::join_blocks({f[0], f[1], f[2]}, true), maacd_test::join_blocks({f[3]}, true),
          maacd_test::join_blocks({f[4], f[5], f[6], f[7]}, true)}},
    };
    for (const auto &row : rows) {
        // The description may be a protected header as well.
        decoder dec(1, row.inputs[0]);
        ASSERT_NE(dec.d, nullptr) << row.name;
        std::string got;
        for (const auto &in : row.inputs) {
            int64_t r = 0;
            got += dec.decode(in, &r);
            ASSERT_EQ(r, 0) << row.name << "\n" << log.all();
        }
        EXPECT_EQ(got.size(), expected.size()) << row.name;
        EXPECT_TRUE(got == expected) << row.name;
    }
}

// A decoder made from the stream's AudioSpecificConfig takes the raw blocks without headers.
TEST_F(Maacd, RawBlocksAfterAConfig) {
    const auto &f = stereo();
    ASSERT_GE(f.size(), 6u) << "ffmpeg cannot make the stereo stream";
    uint8_t config[5];
    ASSERT_EQ(mfmt_audio_aac_config_encode(config, sizeof config, 2, 44100, 2), 2);
    decoder raw(0, std::string(reinterpret_cast<char *>(config), 2));
    decoder adts(1, f[0].bytes);
    ASSERT_NE(raw.d, nullptr);
    EXPECT_EQ(raw.info.sample_rate, 44100u);
    EXPECT_EQ(raw.info.channels, 2);
    for (size_t i = 0; i < 6; ++i) {
        int64_t r1 = 0, r2 = 0;
        const std::string a = raw.decode(f[i].payload(), &r1);
        const std::string b = adts.decode(f[i].bytes, &r2);
        ASSERT_EQ(r1, 0);
        ASSERT_EQ(r2, 0);
        EXPECT_EQ(a.size(), 4096u);
        EXPECT_TRUE(a == b) << i;
    }
}

// Room for exactly one frame decodes one block; a byte less answers -4 and writes nothing; a
// second frame that does not fit answers -4 and leaves the count as it was.
TEST_F(Maacd, OutputCapacity) {
    const auto &f = mono();
    decoder dec(1, f[0].bytes);
    ASSERT_NE(dec.d, nullptr);
    std::string out(2048, '\x11');
    maac_buf in{f[0].bytes.size(), const_cast<char *>(f[0].bytes.data())};
    maac_buf o{2047, out.data()};
    EXPECT_EQ(maacd_decode(dec.d, &in, &o), -4);
    EXPECT_EQ(o.len, 2047u);
    EXPECT_EQ(out, std::string(2048, '\x11'));
    EXPECT_TRUE(log.any_contains(") buffer overflow. maacd.cpp:"));
    o.len = 2048;
    EXPECT_EQ(maacd_decode(dec.d, &in, &o), 0);
    EXPECT_EQ(o.len, 2048u);
    const std::string two = f[1].bytes + f[2].bytes;
    maac_buf in2{two.size(), const_cast<char *>(two.data())};
    o.len = 2048;
    EXPECT_EQ(maacd_decode(dec.d, &in2, &o), -4);
    EXPECT_EQ(o.len, 2048u);
}

// Inputs that cannot be decoded: too short for their header (-1, nothing decoded), no header
// where a frame starts or a block that fails (-3); the decoder stays usable.
TEST_F(Maacd, BadInputs) {
    const auto &f = mono();
    decoder dec(1, f[0].bytes);
    ASSERT_NE(dec.d, nullptr);
    const std::string crc = maacd_test::join_blocks({f[1]}, true);
    std::string no_sync = f[1].bytes;
    no_sync[0] = 0;
    std::string bad_block = f[1].bytes;
    bad_block[7] = 0x40;                    // a coupling channel element, which the decoder refuses
    std::string short_length = f[1].bytes;  // a frame length of 5, below its own header
    short_length[4] = 0;
    short_length[5] = static_cast<char>((5 << 5) | (short_length[5] & 0x1F));
    const struct {
        const char *name;
        std::string input;
        int64_t result;
        const char *line;
    } rows[] = {
        {"6 bytes", f[1].bytes.substr(0, 6), -1, "failed with invalid param"},
        {"a protected header cut after 8 bytes", crc.substr(0, 8), -1, "failed with invalid param"},
        {"no sync word", no_sync, -3, "decode aac failed with err[-3]"},
        {"frame length below the header", short_length, -3, "decode aac failed with err[-3]"},
        {"a good frame, then no header", f[1].bytes + no_sync, -3, "decode aac failed with err[-3]"},
        {"a damaged block", bad_block, -3, "decode aac failed with err[-8]"},
    };
    for (const auto &row : rows) {
        log.clear();
        int64_t r = 0;
        dec.decode(row.input, &r);
        EXPECT_EQ(r, row.result) << row.name;
        EXPECT_TRUE(log.any_contains(row.line)) << row.name << "\n" << log.all();
        // The next good frame decodes.
        const std::string pcm = dec.decode(f[2].bytes, &r);
        EXPECT_EQ(r, 0) << row.name;
        EXPECT_EQ(pcm.size(), 2048u) << row.name;
    }
    // A few bytes behind whole frames are passed over with a warning.
    int64_t r = 0;
    EXPECT_EQ(dec.decode(f[3].bytes + "\xff\xf1\x50", &r).size(), 2048u);
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(log.any_contains("warn: maacd_decode("));
    // Argument checks.
    std::string out(4096, '\0');
    maac_buf in{f[2].bytes.size(), const_cast<char *>(f[2].bytes.data())}, o{out.size(), out.data()};
    maac_buf empty_in{0, const_cast<char *>(f[2].bytes.data())}, no_room{0, out.data()};
    EXPECT_EQ(maacd_decode(nullptr, &in, &o), -1);
    EXPECT_EQ(maacd_decode(dec.d, nullptr, &o), -1);
    EXPECT_EQ(maacd_decode(dec.d, &empty_in, &o), -1);
    EXPECT_EQ(maacd_decode(dec.d, &in, &no_room), -1);
    maacd_decoder fake{};
    std::memcpy(fake.tag, "AACD    ", 8);
    EXPECT_EQ(maacd_decode(&fake, &in, &o), -1);
    EXPECT_EQ(maacd_destroy(&fake), -1);
    EXPECT_EQ(maacd_destroy(nullptr), -1);
    EXPECT_TRUE(log.any_contains("err: maacd_destroy(decoder[(nil)]) failed with invalid param."));
}

// Descriptions the decoder refuses: missing parts, a config with sampling index 13 (refused by
// the config reader), a rate outside the table (explicit in a config, index 13 in a header: refused
// when the parameters are set); the instance count stays.
TEST_F(Maacd, RefusedDescriptions) {
    uint8_t explicit_rate[5];
    ASSERT_EQ(mfmt_audio_aac_config_encode(explicit_rate, sizeof explicit_rate, 2, 12345, 1), 5);
    std::string header13 = mono()[0].bytes;
    header13[2] = static_cast<char>((header13[2] & ~0x3C) | (13 << 2));
    const struct {
        const char *name;
        int64_t adts;
        std::string data;
        const char *line;
    } rows[] = {
        {"empty", 1, "", "maacd_create(desc["},
        {"config index 13", 0, std::string("\x16\x88", 2), "failed when mfmt_audio_aac_config_decode()."},
        {"config one byte", 0, std::string("\x14", 1), "failed when mfmt_audio_aac_config_decode()."},
        {"config at 12345 Hz", 0, std::string(reinterpret_cast<char *>(explicit_rate), 5),
         "failed when set params()."},
        {"header index 13", 1, header13, "failed when set params()."},
        {"no header", 1, std::string(16, '\0'), "failed when mfmt_audio_aac_adts_header_decode()."},
    };
    const uint64_t before = maacd__instances();
    for (const auto &row : rows) {
        log.clear();
        decoder dec(row.adts, row.data);
        EXPECT_EQ(dec.d, nullptr) << row.name;
        EXPECT_TRUE(log.any_contains(row.line)) << row.name << "\n" << log.all();
        EXPECT_EQ(maacd__instances(), before) << row.name;
    }
    maacd_info info{};
    const maacd_desc null_data{1, 7, nullptr};
    EXPECT_EQ(maacd_create(&null_data, &info), nullptr);
    const maacd_desc good{1, mono()[0].bytes.size(), mono()[0].bytes.data()};
    EXPECT_EQ(maacd_create(&good, nullptr), nullptr);
    EXPECT_EQ(maacd_create(nullptr, &info), nullptr);
    EXPECT_TRUE(log.any_contains("err: maacd_create(desc[(nil)], info["));
}

// Asked for the first channel alone, a stereo decoder gives 2048 bytes a block, exactly the first
// channel of a plain decoder's output: frame by frame, several frames and blocks in one input, and
// raw blocks after a config; one block's room is 2048 bytes. The request is refused (-1) for null
// and for a decoder that has decoded a block, whose output stays interleaved.
TEST_F(Maacd, FirstChannelAlone) {
    const auto &f = stereo();
    ASSERT_GE(f.size(), 12u) << "ffmpeg cannot make the stereo stream";
    std::string first;  // the first channel of the plain decode of frames 0 .. 11
    {
        decoder plain(1, f[0].bytes);
        for (size_t i = 0; i < 12; ++i) {
            int64_t r = 0;
            const std::string pcm = plain.decode(f[i].bytes, &r);
            ASSERT_EQ(r, 0);
            ASSERT_EQ(pcm.size(), 4096u);
            for (size_t at = 0; at < pcm.size(); at += 4) first += pcm.substr(at, 2);
        }
    }
    uint8_t config[5];
    ASSERT_EQ(mfmt_audio_aac_config_encode(config, sizeof config, 2, 44100, 2), 2);
    const std::string asc(reinterpret_cast<char *>(config), 2);
    const struct {
        const char *name;
        int64_t adts;
        std::string description;
        std::vector<std::string> inputs;
        uint64_t capacity;
    } rows[] = {
        {"frame by frame",
         1,
         f[0].bytes,
         {f[0].bytes, f[1].bytes, f[2].bytes, f[3].bytes, f[4].bytes, f[5].bytes, f[6].bytes, f[7].bytes,
          f[8].bytes, f[9].bytes, f[10].bytes, f[11].bytes},
         2048},
        {"frames and blocks together",
         1,
         f[0].bytes,
         {f[0].bytes + f[1].bytes + f[2].bytes, maacd_test::join_blocks({f[3], f[4]}, false),
          maacd_test::join_blocks({f[5], f[6], f[7]}, true) + f[8].bytes,
          f[9].bytes + f[10].bytes + f[11].bytes},
         4 * 2048},
        {"raw blocks",
         0,
         asc,
         {f[0].payload(), f[1].payload(), f[2].payload(), f[3].payload(), f[4].payload(), f[5].payload(),
          f[6].payload(), f[7].payload(), f[8].payload(), f[9].payload(), f[10].payload(), f[11].payload()},
         2048},
    };
    for (const auto &row : rows) {
        decoder dec(row.adts, row.description);
        ASSERT_NE(dec.d, nullptr) << row.name;
        ASSERT_EQ(maacd_first_channel_only(dec.d), 0) << row.name;
        EXPECT_EQ(dec.info.channels, 2) << row.name;
        std::string got;
        for (const auto &in : row.inputs) {
            int64_t r = 0;
            const std::string pcm = dec.decode(in, &r, row.capacity);
            ASSERT_EQ(r, 0) << row.name << "\n" << log.all();
            EXPECT_EQ(pcm.size() % 2048, 0u) << row.name;
            got += pcm;
        }
        EXPECT_EQ(got.size(), first.size()) << row.name;
        EXPECT_TRUE(got == first) << row.name;
    }
    EXPECT_EQ(log.count("err:"), 0u) << log.all();

    decoder late(1, f[0].bytes);
    ASSERT_NE(late.d, nullptr);
    int64_t r = 0;
    EXPECT_EQ(late.decode(f[0].bytes, &r).size(), 4096u);
    EXPECT_EQ(maacd_first_channel_only(late.d), -1);
    EXPECT_EQ(late.decode(f[1].bytes, &r).size(), 4096u);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(maacd_first_channel_only(nullptr), -1);
    EXPECT_TRUE(log.any_contains("err: maacd_first_channel_only(decoder[(nil)]) failed with invalid param."));
}

// The first decoder builds the tables, the last one frees them; in between they stay.
TEST_F(Maacd, TablesFollowTheInstanceCount) {
    ASSERT_EQ(maacd__instances(), 0u);
    const uint64_t builds = maacd__table_builds(), frees = maacd__table_frees();
    const std::string first = mono()[0].bytes;
    auto *a = new decoder(1, first);
    auto *b = new decoder(1, first);
    ASSERT_TRUE(a->d && b->d);
    EXPECT_EQ(maacd__instances(), 2u);
    EXPECT_EQ(maacd__table_builds(), builds + 1);
    delete a;
    EXPECT_EQ(maacd__instances(), 1u);
    EXPECT_EQ(maacd__table_frees(), frees);
    int64_t r = 0;
    EXPECT_EQ(b->decode(mono()[1].bytes, &r).size(), 2048u);
    EXPECT_EQ(r, 0);
    delete b;
    EXPECT_EQ(maacd__instances(), 0u);
    EXPECT_EQ(maacd__table_frees(), frees + 1);
    decoder c(1, first);
    ASSERT_NE(c.d, nullptr);
    EXPECT_EQ(maacd__table_builds(), builds + 2);
    EXPECT_EQ(c.decode(mono()[1].bytes, &r).size(), 2048u);
}

}  // namespace
