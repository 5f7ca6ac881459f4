// The "aac_decode" class on streams of the ffmpeg program's AAC encoder, against ffmpeg's own
// decode of the same files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "faacx/faacx_test_support.h"
#include "maacd/maacd.h"
#include "mmedia_format/audio_aac.h"

namespace {

using faacx_test::records;
using maacd_test::adts_frame;

class AacDecode : public faacx_test::graph {
  protected:
    void SetUp() override {
        graph::SetUp();
        ASSERT_FALSE(dir.path.empty());
    }
    // An ffmpeg stream, its frames and ffmpeg's decode of it.
    struct clip {
        std::string file;
        std::vector<adts_frame> frames;
        std::vector<int16_t> ref;
    };
    clip make_clip(const std::string &name, const std::string &source, const std::string &options,
                   double seconds) {
        clip c;
        const std::string bytes = maacd_test::make_adts(dir.path, name, source, options, seconds);
        c.file = dir.path + "/" + name + ".aac";
        c.frames = maacd_test::split_adts(bytes);
        if (!c.frames.empty()) c.ref = maacd_test::ffmpeg_pcm(c.file);
        return c;
    }
    // A raw-block source, the decoder (xform) and a PCM recorder in a group of their own: the
    // source's stream, or null when any of them could not be made.
    media_ostream *raw_chain(media_channel **raw_src) {
        const std::string g = group();
        *raw_src = make("t_src_raw", g);
        media_ostream *os = *raw_src ? faacx_test::raw_open(*raw_src, "") : nullptr;
        xform = os ? make("aac_decode", g) : nullptr;
        return xform && make("t_rec_pcm", g) ? os : nullptr;
    }
    // Channel `ch` of ffmpeg's interleaved decode.
    static std::vector<int16_t> channel(const std::vector<int16_t> &pcm, size_t channels, size_t ch) {
        std::vector<int16_t> v;
        for (size_t i = ch; i < pcm.size(); i += channels) v.push_back(pcm[i]);
        return v;
    }
    static uint64_t rate_of(const std::string &format) {
        audio_pcm_fmt f{};
        if (format.size() != sizeof f) return 0;
        std::memcpy(&f, format.data(), sizeof f);
        return f.sample_rate;
    }
    int64_t state(media_channel *c, aac_decode_state *s) {
        return faacx_test::inside(c,
                                  [&](media_channel *ch, media_event *) { return aac_decode__state(ch, s); });
    }
    test_support::temp_dir dir{"faacx_decode"};
};

// Stereo at 44.1 kHz and 5.1 at 48 kHz: one mono sample of 1024 samples per frame, the first
// channel the decoder gives (left; the centre of 5.1, its first element) as ffmpeg decodes it
// within 2, the rate in the output record, the input's time stamps. The frames go straight into
// their output samples: the channel's PCM buffer stays unused.
TEST_F(AacDecode, FirstChannelOfEachFrame) {
    const struct {
        const char *name, *source, *options;
        size_t channels, ffmpeg_channel;
        uint64_t rate;
    } rows[] = {
        {"stereo", "aevalsrc=0.5*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=44100", "-b:a 128k -aac_pns 0", 2, 0,
         44100},
        {"surround",
         "aevalsrc=0.2*sin(2*PI*300*t)|0.2*sin(2*PI*500*t)|0.4*sin(2*PI*700*t)|0.1*sin(2*PI*60*t)|0.2*sin(2*"
         "PI*900*t)|"
         "0.2*sin(2*PI*1100*t):c=5.1:s=48000",
         "-b:a 256k -aac_pns 0", 6, 2, 48000},
    };
    for (const auto &row : rows) {
        faacx_test::rec_reset();
        const clip c = make_clip(row.name, row.source, row.options, 0.5);
        ASSERT_FALSE(c.frames.empty()) << row.name << ": ffmpeg cannot make the stream";
        ASSERT_FALSE(c.ref.empty()) << row.name;
        ASSERT_TRUE(chain("aac/adts", "", "aac_decode", "t_rec_pcm")) << row.name;
        for (size_t i = 0; i < c.frames.size(); ++i)
            ASSERT_EQ(write(c.frames[i].bytes, static_cast<int64_t>(i) * 23), 0)
                << row.name << " " << i << "\n"
                << log->all();
        aac_decode_state st{};
        ASSERT_EQ(state(xform, &st), 0);
        EXPECT_EQ(st.channels, row.channels);
        EXPECT_EQ(st.pcm_capacity, 0u);
        const auto got = records("t_rec_pcm");
        ASSERT_EQ(got.size(), c.frames.size()) << row.name;
        std::string pcm;
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].payload.size(), 2048u);
            EXPECT_EQ(got[i].time_stamp, static_cast<int64_t>(i) * 23);
            EXPECT_EQ(rate_of(got[i].format), row.rate) << row.name;
            pcm += got[i].payload;
        }
        const std::vector<int16_t> ours = maacd_test::samples_of(pcm);
        const std::vector<int16_t> theirs = channel(c.ref, row.channels, row.ffmpeg_channel);
        EXPECT_EQ(ours.size(), theirs.size()) << row.name;
        EXPECT_LE(maacd_test::max_diff(ours, theirs, std::min(ours.size(), theirs.size())), 2) << row.name;
        EXPECT_EQ(log->count("err:"), 0u) << log->all();
    }
}

// A stream whose frames carry two raw blocks gets room for both at once, straight in its output
// samples whatever its channels (the channel's buffer stays unused).
TEST_F(AacDecode, RoomForEveryBlockOfAFrame) {
    const struct {
        const char *name, *source, *options;
        size_t channels;
        uint64_t buffer;  // the channel's PCM buffer afterwards
    } rows[] = {
        {"mono", "sine=f=1000:r=16000", "-b:a 32k -aac_pns 0", 1, 0},
        {"stereo", "aevalsrc=0.5*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=44100", "-b:a 96k -aac_pns 0", 2, 0},
    };
    for (const auto &row : rows) {
        faacx_test::rec_reset();
        const clip c = make_clip(std::string("room_") + row.name, row.source, row.options, 0.3);
        ASSERT_GE(c.frames.size(), 4u) << row.name;
        ASSERT_TRUE(chain("aac/adts", "", "aac_decode", "t_rec_pcm")) << row.name;
        for (size_t i = 0; i + 1 < c.frames.size(); i += 2)
            ASSERT_EQ(write(maacd_test::join_blocks({c.frames[i], c.frames[i + 1]}, false), int64_t(i)), 0)
                << row.name;
        aac_decode_state st{};
        ASSERT_EQ(state(xform, &st), 0) << row.name;
        EXPECT_EQ(st.pcm_capacity, row.buffer) << row.name;
        const auto got = records("t_rec_pcm");
        ASSERT_EQ(got.size(), c.frames.size() / 2) << row.name;
        for (const auto &r : got) EXPECT_EQ(r.payload.size(), 4096u) << row.name;
        const std::vector<int16_t> ours = maacd_test::samples_of(faacx_test::joined(got));
        const std::vector<int16_t> theirs = channel(c.ref, row.channels, 0);
        EXPECT_LE(maacd_test::max_diff(ours, theirs, ours.size()), 2) << row.name;
        EXPECT_EQ(log->count("err:"), 0u) << row.name << "\n" << log->all();
    }
}

// Samples holding one, two or three whole ADTS frames (and frames of two raw blocks): every frame
// of every sample is decoded, its PCM in the sample's one output in order (2048 bytes a block), the
// whole as ffmpeg decodes the stream within 2, each output with its input's time stamp.
TEST_F(AacDecode, EveryFrameOfASample) {
    const clip mono = make_clip("multi", "sine=f=800:r=16000", "-b:a 32k -aac_pns 0", 0.7);
    const clip stereo = make_clip("multi2", "aevalsrc=0.5*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=44100",
                                  "-b:a 96k -aac_pns 0", 0.4);
    ASSERT_GE(mono.frames.size(), 12u) << "ffmpeg cannot make the stream";
    ASSERT_GE(stereo.frames.size(), 12u) << "ffmpeg cannot make the stream";
    const struct {
        const char *name;
        const clip *c;
        size_t channels;
        std::vector<size_t> frames_a_sample;  // in turn
        bool two_blocks;                      // frames of two raw blocks each
    } rows[] = {
        {"one a sample", &mono, 1, {1}, false},
        {"two a sample", &mono, 1, {2}, false},
        {"three a sample", &mono, 1, {3}, false},
        {"one, two, three", &mono, 1, {1, 2, 3}, false},
        {"three, one", &mono, 1, {3, 1}, false},
        {"stereo, one, three", &stereo, 2, {1, 3}, false},
        {"frames of two blocks, three a sample", &mono, 1, {3}, true},
    };
    for (const auto &row : rows) {
        faacx_test::rec_reset();
        const clip &c = *row.c;
        std::vector<adts_frame> frames = c.frames;
        if (row.two_blocks) {
            std::vector<adts_frame> joined;
            for (size_t i = 0; i + 1 < frames.size(); i += 2) {
                const std::string two = maacd_test::join_blocks({frames[i], frames[i + 1]}, false);
                joined.push_back(maacd_test::split_adts(two).at(0));
            }
            frames = joined;
        }
        ASSERT_TRUE(chain("aac/adts", "", "aac_decode", "t_rec_pcm")) << row.name;
        std::vector<uint64_t> blocks_in;  // raw blocks in each sample written
        size_t at = 0;
        for (size_t k = 0; at < frames.size(); ++k) {
            const size_t n =
                std::min(row.frames_a_sample[k % row.frames_a_sample.size()], frames.size() - at);
            std::string sample;
            for (size_t i = 0; i < n; ++i) sample += frames[at + i].bytes;
            ASSERT_EQ(write(sample, static_cast<int64_t>(k) * 100), 0) << row.name << ", sample " << k << "\n"
                                                                       << log->all();
            blocks_in.push_back(n * (row.two_blocks ? 2 : 1));
            at += n;
        }
        const auto got = records("t_rec_pcm");
        ASSERT_EQ(got.size(), blocks_in.size()) << row.name;
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].payload.size(), blocks_in[k] * 2048) << row.name << ", sample " << k;
            EXPECT_EQ(got[k].time_stamp, static_cast<int64_t>(k) * 100) << row.name;
        }
        const std::vector<int16_t> ours = maacd_test::samples_of(faacx_test::joined(got));
        const std::vector<int16_t> theirs = channel(c.ref, row.channels, 0);
        // Two-block frames are made of the first 2 x (n / 2) frames: ffmpeg's decode of as many.
        EXPECT_EQ(ours.size(), (row.two_blocks ? c.frames.size() / 2 * 2 : c.frames.size()) * 1024)
            << row.name;
        EXPECT_LE(maacd_test::max_diff(ours, theirs, std::min(ours.size(), theirs.size())), 2) << row.name;
        EXPECT_EQ(log->count("err:"), 0u) << row.name << "\n" << log->all();
    }
}

// The PCM is byte for byte the first channel of the decoder's interleaved output, as the channel
// picked it out of that output before it asked the decoder for the first channel alone: for the
// benchmark's streams, 5.1, stereo whose second channel has noise bands of its own, samples of
// several frames and frames of two blocks, and raw blocks after a config (the buffer then holds
// four mono blocks).
TEST_F(AacDecode, SameBytesAsTheInterleavedDecode) {
    const struct {
        const char *name, *source, *options;
        size_t frames_a_sample;
        bool two_blocks, raw;
    } rows[] = {
        {"bench stereo", "aevalsrc=0.4*sin(2*PI*440*t)+0.1*(random(0)-0.5)|0.3*sin(2*PI*660*t):s=44100",
         "-b:a 128k -aac_pns 0", 1, false, false},
        {"bench mono", "sine=f=1000:r=16000", "-b:a 32k -aac_pns 0", 1, false, false},
        {"stereo, three a sample, two blocks a frame",
         "aevalsrc=0.4*sin(2*PI*440*t)+0.1*(random(0)-0.5)|0.3*sin(2*PI*660*t):s=44100",
         "-b:a 128k -aac_pns 0", 3, true, false},
        {"stereo noise bands",
         "anoisesrc=r=44100:a=0.3:c=pink[a];anoisesrc=r=44100:a=0.3:c=white:seed=7[b];[a][b]amerge=inputs=2",
         "-b:a 48k -aac_pns 1 -aac_is 1 -aac_ms 1", 2, false, false},
        {"5.1",
         "aevalsrc=0.2*sin(2*PI*300*t)|0.2*sin(2*PI*500*t)|0.4*sin(2*PI*700*t)|0.1*sin(2*PI*60*t)|0.2*sin(2*"
         "PI*900*t)|0.2*sin(2*PI*1100*t):c=5.1:s=48000",
         "-b:a 256k -aac_pns 0", 1, false, false},
        {"stereo raw", "aevalsrc=0.5*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=44100", "-b:a 96k -aac_pns 0", 1,
         false, true},
    };
    for (const auto &row : rows) {
        faacx_test::rec_reset();
        const std::string bytes = maacd_test::make_adts(dir.path, "same", row.source, row.options, 1);
        std::vector<adts_frame> frames = maacd_test::split_adts(bytes);
        ASSERT_GE(frames.size(), 12u) << row.name << ": ffmpeg cannot make the stream";
        if (row.two_blocks) {
            std::vector<adts_frame> joined;
            for (size_t i = 0; i + 1 < frames.size(); i += 2)
                joined.push_back(
                    maacd_test::split_adts(maacd_test::join_blocks({frames[i], frames[i + 1]}, false)).at(0));
            frames = joined;
        }
        // What the decoder alone gives, interleaved, and its first channel.
        maacd_info info{};
        const maacd_desc desc{1, frames[0].bytes.size(), frames[0].bytes.data()};
        maacd_decoder *plain = maacd_create(&desc, &info);
        ASSERT_NE(plain, nullptr) << row.name;
        std::string first;
        std::vector<char> out(6 * 2 * 2048);
        for (const adts_frame &f : frames) {
            maac_buf in{f.bytes.size(), const_cast<char *>(f.bytes.data())}, o{out.size(), out.data()};
            ASSERT_EQ(maacd_decode(plain, &in, &o), 0) << row.name;
            for (uint64_t at = 0; at < o.len; at += 2 * uint64_t{info.channels}) first.append(&out[at], 2);
        }
        maacd_destroy(plain);
        if (row.raw) {
            media_channel *raw_src = nullptr;
            media_ostream *os = raw_chain(&raw_src);
            ASSERT_NE(os, nullptr) << row.name;
            uint8_t config[5];
            ASSERT_EQ(mfmt_audio_aac_config_encode(config, sizeof config, 2, info.sample_rate, info.channels),
                      2);
            const std::string record =
                faacx_test::aac_record(info.sample_rate, std::string(reinterpret_cast<char *>(config), 2));
            ASSERT_EQ(testkit::src_set_format(raw_src, os, record.data(), record.size()), 0);
            for (size_t i = 0; i < frames.size(); ++i)
                ASSERT_EQ(faacx_test::raw_write(raw_src, os, frames[i].payload(), int64_t(i)), 0) << row.name;
        } else {
            ASSERT_TRUE(chain("aac/adts", "", "aac_decode", "t_rec_pcm")) << row.name;
            for (size_t i = 0; i < frames.size(); i += row.frames_a_sample) {
                std::string sample;
                for (size_t k = i; k < std::min(frames.size(), i + row.frames_a_sample); ++k)
                    sample += frames[k].bytes;
                ASSERT_EQ(write(sample, static_cast<int64_t>(i)), 0) << row.name << "\n" << log->all();
            }
        }
        aac_decode_state st{};
        ASSERT_EQ(state(xform, &st), 0) << row.name;
        EXPECT_EQ(st.channels, info.channels) << row.name;
        EXPECT_EQ(st.pcm_capacity, row.raw ? 4u * 2048 : 0u) << row.name;
        const std::string got = faacx_test::joined(records("t_rec_pcm"));
        EXPECT_EQ(got.size(), first.size()) << row.name;
        EXPECT_TRUE(got == first) << row.name;
        EXPECT_EQ(log->count("err:"), 0u) << row.name << "\n" << log->all();
    }
}

// Raw blocks: samples before the stream's config are dropped without a word; the first after it
// makes the decoder; records too short or with a config past their room are refused with -2.
TEST_F(AacDecode, RawBlocksWaitForTheirConfig) {
    const clip c = make_clip("raw", "sine=f=700:r=16000", "-b:a 32k -aac_pns 0", 0.3);
    ASSERT_GE(c.frames.size(), 6u);
    media_channel *raw_src = nullptr;
    media_ostream *os = raw_chain(&raw_src);
    ASSERT_NE(os, nullptr);
    EXPECT_EQ(faacx_test::raw_write(raw_src, os, c.frames[0].payload(), 0), 0);
    EXPECT_EQ(log->size(), 0u) << log->all();
    // A record without a config is no config either.
    const std::string none = faacx_test::aac_record(16000, "");
    ASSERT_EQ(testkit::src_set_format(raw_src, os, none.data(), none.size()), 0);
    EXPECT_EQ(faacx_test::raw_write(raw_src, os, c.frames[0].payload(), 0), 0);
    EXPECT_EQ(log->size(), 0u) << log->all();
    EXPECT_TRUE(records("t_rec_pcm").empty());
    // Records that cannot be read whole.
    std::string long_config = faacx_test::aac_record(16000, "\x14\x08");
    const uint64_t seventeen = 17;
    std::memcpy(&long_config[16], &seventeen, 8);
    const struct {
        const char *name;
        std::string record;
        const char *line;
    } bad[] = {{"24 bytes", none.substr(0, 24), "format record of 24 bytes is too short"},
               {"config of 17", long_config, "config length[17] is beyond the record"}};
    for (const auto &b : bad) {
        ASSERT_EQ(testkit::src_set_format(raw_src, os, b.record.data(), b.record.size()), 0) << b.name;
        EXPECT_EQ(faacx_test::raw_write(raw_src, os, c.frames[1].payload(), 1), -2) << b.name;
        EXPECT_TRUE(log->any_contains(b.line)) << b.name << "\n" << log->all();
    }
    // The config arrives: every sample from then on decodes as its ADTS frame would.
    const std::string config = faacx_test::aac_record(16000, "\x14\x08");
    ASSERT_EQ(testkit::src_set_format(raw_src, os, config.data(), config.size()), 0);
    for (size_t i = 0; i < c.frames.size(); ++i)
        ASSERT_EQ(faacx_test::raw_write(raw_src, os, c.frames[i].payload(), int64_t(i) * 64), 0) << i;
    const auto got = records("t_rec_pcm");
    ASSERT_EQ(got.size(), c.frames.size());
    EXPECT_EQ(rate_of(got[0].format), 16000u);
    EXPECT_EQ(got[3].time_stamp, 192);
    const std::vector<int16_t> ours = maacd_test::samples_of(faacx_test::joined(got));
    EXPECT_LE(maacd_test::max_diff(ours, c.ref, ours.size()), 2);
}

// A damaged first frame answers -2 and makes no decoder; the next good one does. A frame the
// decoder refuses later answers -3 and the stream goes on.
TEST_F(AacDecode, DamagedFrames) {
    const clip c = make_clip("dmg", "sine=f=500:r=16000", "-b:a 32k -aac_pns 0", 0.3);
    ASSERT_GE(c.frames.size(), 4u);
    ASSERT_TRUE(chain("aac/adts", "", "aac_decode", "t_rec_pcm"));
    std::string bad_header = c.frames[0].bytes;
    bad_header[2] = static_cast<char>((bad_header[2] & ~0x3C) | (13 << 2));  // sampling index 13
    EXPECT_EQ(write(bad_header, 0), -2);
    EXPECT_TRUE(log->any_contains(") failed when maacd_create(). aac_decode_channel.cpp:")) << log->all();
    aac_decode_state st{};
    EXPECT_EQ(state(xform, &st), -1);
    EXPECT_EQ(write(c.frames[0].bytes, 0), 0);
    std::string bad_block = c.frames[1].bytes;
    bad_block[7] = 0x40;  // a coupling channel element
    EXPECT_EQ(write(bad_block, 64), -3);
    EXPECT_TRUE(log->any_contains(") decode aac failed with err[-3]. aac_decode_channel.cpp:")) << log->all();
    EXPECT_EQ(write(c.frames[2].bytes, 128), 0);
    const auto got = records("t_rec_pcm");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].time_stamp, 128);
}

// With "ostream_create_on_data" the output stream comes with the first sample; before the decoder
// it has no rate, after it the record is replaced (never written in place).
TEST_F(AacDecode, OutputStreamAndItsRecord) {
    const clip c = make_clip("os", "sine=f=900:r=16000", "-b:a 32k -aac_pns 0", 0.2);
    ASSERT_GE(c.frames.size(), 2u);
    ASSERT_TRUE(chain("aac/adts", "", "aac_decode", "t_rec_pcm", "ostream_create_on_data=1"));
    {
        media__global_guard g(MLOG_AT);
        EXPECT_EQ(xform->ostream_counts, 0u);
    }
    ASSERT_EQ(write(c.frames[0].bytes, 5), 0);
    const media_type *first_type = nullptr;
    {
        media__global_guard g(MLOG_AT);
        ASSERT_EQ(xform->ostream_counts, 1u);
    }
    ASSERT_EQ(write(c.frames[1].bytes, 6), 0);
    const auto got = records("t_rec_pcm");
    ASSERT_EQ(got.size(), 2u);
    first_type = got[0].type;
    EXPECT_EQ(got[1].type, first_type);
    EXPECT_EQ(rate_of(got[0].format), 16000u);
    EXPECT_GE(got[0].type_user, 1u) << "the rate came as a new record";
    // A channel made at "create" has its stream at once, with an empty record.
    ASSERT_TRUE(chain("aac/adts", "", "aac_decode", "t_rec_pcm"));
    media__global_guard g(MLOG_AT);
    ASSERT_EQ(xform->ostream_counts, 1u);
    ASSERT_NE(xform->ostreams, nullptr);
    EXPECT_EQ(xform->ostreams->type->format_len, 0u);
    EXPECT_EQ(xform->ostreams->type->format_capacity, 8u);
}

}  // namespace
