/*
 * Writes real wave files into a temporary directory and checks them byte by byte, with Python's
 * wave module and with ffprobe. The outside readers matter because a header that is wrong in a
 * consistent way could still match the test's own arithmetic. Other tests cover the placing of
 * blocks by tick, the gap limit, refused arguments and the environment switches for dumps. Most
 * sizes follow from 16 kHz 16-bit mono, where one millisecond is 32 bytes.
 */
#include "mcore/wav.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mcore/byte_order.h"
#include "mcore/test_support.h"

namespace {

// Does not check the range: `at` + 4 must lie within the string, so callers assert the file size
// first.
uint32_t le32(const std::string &s, size_t at) {
    return le_get32(s.data() + at);
}

// A repeatable byte pattern. Steps of 13 modulo 256 repeat only after 256 bytes, so lost or
// shifted data show up in a comparison.
std::string pcm(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i * 13));
    return s;
}

}  // namespace

TEST(Wav, OneSecondOfMonoReadsBackInPythonAndFfprobe) {
    test_support::temp_dir t;
    const std::string p = t.file("mic.wav");
    const wav_desc desc{1, 16000, 16};
    wav_file *f = wav_open(p.c_str(), "w", &desc);
    ASSERT_NE(f, nullptr);
    // One second: 16,000 samples of 2 bytes.
    const std::string data = pcm(32000, 1);
    // off / 32 turns bytes into milliseconds, so block 640 gets tick 20. Each place then equals
    // what is already written and no silence is added.
    for (size_t off = 0; off < data.size(); off += 640)  // 20 ms blocks at their ticks
        ASSERT_EQ(wav_write(f, 640, data.data() + off, static_cast<int64_t>(off / 32)), 0);
    // Until it is closed the file is not under its name, and its header is still zero.
    EXPECT_FALSE(test_support::exists(p));
    EXPECT_EQ(test_support::read_file(f->tmp_name).substr(0, 44), std::string(44, '\0'));
    ASSERT_EQ(wav_close(f), 0);

    const std::string file = test_support::read_file(p);
    ASSERT_EQ(file.size(), 32044u);
    EXPECT_EQ(file.substr(0, 4), "RIFF");
    // 32,044 bytes less the 8 of the RIFF mark and its size field.
    EXPECT_EQ(le32(file, 4), 32036u);
    EXPECT_EQ(le32(file, 40), 32000u);
    EXPECT_EQ(file.substr(44), data);
    // One entry means that the temporary file was renamed and not left beside the result.
    EXPECT_EQ(test_support::entries_count(t.path), 1u);

    auto py =
        test_support::python("import wave\nw = wave.open('" + p +
                             "')\n"
                             "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes(),"
                             " w.getnframes() / w.getframerate())\n");
    ASSERT_EQ(py.size(), 1u);
    // Channels, bytes per sample, rate, frames, and seconds as frames / rate.
    EXPECT_EQ(py[0], "1 2 16000 16000 1.0");

    // The command sends stderr into the same text, so a failure prints ffprobe's own message.
    int rc = 0;
    std::string probe = test_support::run(
        "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels:format=duration "
        "-of default=noprint_wrappers=1 '" +
            p + "' 2>&1",
        &rc);
    ASSERT_EQ(rc, 0) << "ffprobe is needed (package ffmpeg): " << probe;
    EXPECT_NE(probe.find("codec_name=pcm_s16le"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=16000"), std::string::npos) << probe;
    EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;
    EXPECT_NE(probe.find("duration=1.000000"), std::string::npos) << probe;
}

TEST(Wav, TicksPlaceBlocksAndFillGapsWithSilence) {
    test_support::temp_dir t;
    const std::string p = t.file("gap.wav");
    const wav_desc desc{1, 16000, 16};
    wav_file *f = wav_open(p.c_str(), "w", &desc);
    ASSERT_NE(f, nullptr);
    const std::string a = pcm(4000, 3), b = pcm(2, 9);
    // 3 is no multiple of the 2-byte frame. Nothing is written, so the next block still starts at
    // byte 0 of the data.
    EXPECT_EQ(wav_write(f, 3, a.data(), 0), -1);  // not a whole frame
    ASSERT_EQ(wav_write(f, 4000, a.data(), 0), 0);
    ASSERT_EQ(wav_write(f, 2, b.data(), 1000), 0);  // 1 s = 32,000 bytes: 28,000 bytes of silence first
    EXPECT_EQ(f->written, 44u + 32002u);
    // Tick 10 belongs at byte 320, but 32,002 bytes are already there.
    ASSERT_EQ(wav_write(f, 2, b.data(), 10), 0);  // behind what is written: simply appended
    ASSERT_EQ(wav_close(f), 0);
    const std::string file = test_support::read_file(p);
    ASSERT_EQ(file.size(), 44u + 32004u);
    // In the file: 44 bytes of header, 4,000 of `a`, 28,000 of silence up to offset 32,044, then
    // both copies of `b`.
    EXPECT_EQ(file.substr(44, 4000), a);
    EXPECT_EQ(file.substr(4044, 28000), std::string(28000, '\0'));
    EXPECT_EQ(file.substr(32044), b + b);
}

TEST(Wav, GapOverOneMebibyteIsRefused) {
    test_support::temp_dir t;
    const wav_desc desc{1, 16000, 16};
    wav_file *f = wav_open(t.file("far.wav").c_str(), "w", &desc);
    ASSERT_NE(f, nullptr);
    test_support::log_capture cap;
    const std::string b = pcm(2, 1);
    EXPECT_EQ(wav_write(f, 2, b.data(), 40000), -2);  // 1,280,000 bytes of gap
    // Only the placeholder header is counted, so no part of the silence was written before the
    // refusal.
    EXPECT_EQ(f->written, 44u);
    EXPECT_EQ(cap.count("failed with invalid tick empty too long."), 1u);
    // The log shows the first four characters of the tag, then the target name and not the
    // temporary one.
    EXPECT_EQ(cap.count("{wave:" + t.file("far.wav") + "}"), 1u);
    // The same record is used on purpose: a refused gap must not spoil the file for later blocks.
    ASSERT_EQ(wav_write(f, 2, b.data(), 32), 0);  // 32 ms = 1,024 bytes: exactly one zero piece
    EXPECT_EQ(f->written, 44u + 1024u + 2u);
    ASSERT_EQ(wav_close(f), 0);
}

TEST(Wav, GapsEndOnWholeFrames) {
    // 16-bit stereo at 44.1 kHz: 4 ms is 705.6 bytes; the block goes to byte 704, so left and
    // right samples stay in their channels.
    test_support::temp_dir t;
    const std::string p = t.file("stereo.wav");
    const wav_desc desc{2, 44100, 16};
    wav_file *f = wav_open(p.c_str(), "w", &desc);
    ASSERT_NE(f, nullptr);
    // Four different bytes, so a block shifted by even one byte would not compare equal.
    const std::string frame = "\x11\x22\x33\x44";
    ASSERT_EQ(wav_write(f, 4, frame.data(), 0), 0);
    ASSERT_EQ(wav_write(f, 4, frame.data(), 4), 0);
    ASSERT_EQ(wav_close(f), 0);
    const std::string file = test_support::read_file(p);
    // Silence runs from byte 4 to 704, and the second frame makes it 708.
    ASSERT_EQ(file.size(), 44u + 708u);
    EXPECT_EQ(le32(file, 40) % 4, 0u);
    EXPECT_EQ(file.substr(44 + 704), frame);
    auto py = test_support::python("import wave\nw = wave.open('" + p +
                                   "')\nprint(w.getnchannels(), w.getnframes())\n");
    ASSERT_EQ(py.size(), 1u);
    // 708 / 4 = 177 whole frames.
    EXPECT_EQ(py[0], "2 177");
}

TEST(Wav, OpenRefusals) {
    test_support::temp_dir t;
    const std::string p = t.file("x.wav");
    test_support::log_capture cap;
    // Each row breaks one field, so the message must name that field and its value. The row with 0
    // bits must be caught before the rate check, which would otherwise divide by zero.
    struct {
        wav_desc d;
        const char *log;
    } bad[] = {
        {{3, 16000, 16}, "file with invalid channels[3]."},
        {{1, 0, 16}, "file with invalid sample_rate[0]."},
        {{1, 16000, 12}, "file with invalid sample_bits[12]."},
        {{2, 16000, 0}, "file with invalid sample_bits[0]."},
    };
    for (const auto &c : bad) {
        EXPECT_EQ(wav_open(p.c_str(), "w", &c.d), nullptr);
        EXPECT_EQ(cap.count(c.log), 1u) << c.log << "\n" << cap.all();
    }
    const wav_desc ok{1, 8000, 8};
    EXPECT_EQ(wav_open(p.c_str(), "r", &ok), nullptr);
    EXPECT_EQ(cap.count("not support 'r' mode now."), 1u);
    EXPECT_EQ(wav_open(p.c_str(), "a", &ok), nullptr);
    EXPECT_EQ(wav_open("", "w", &ok), nullptr);
    EXPECT_EQ(wav_open(p.c_str(), "w", nullptr), nullptr);
    // Four bad formats, the "r" mode, and the three calls refused for their parameters: "a", an
    // empty name and a null description.
    EXPECT_EQ(cap.count("err:wav_open(filename["), 8u);
    EXPECT_EQ(cap.count("failed with invalid param."), 3u);
    // The directory "no" does not exist, so this call passes the checks and fails in fopen.
    EXPECT_EQ(wav_open(t.file("no/dir.wav").c_str(), "w", &ok), nullptr);
    EXPECT_EQ(cap.count("file when fopen() with syserr["), 1u);
    // The formats are refused before the temporary file is created, so there is nothing to clean
    // up.
    EXPECT_EQ(test_support::entries_count(t.path), 0u);  // nothing left behind
    EXPECT_EQ(wav_close(nullptr), -1);
    EXPECT_EQ(wav_write(nullptr, 2, "ab", 0), -1);
}

TEST(Wav, LogOpenFollowsTheEnvironment) {
    test_support::temp_dir t;
    // Clears whatever the surrounding shell has set, so the first call sees no request for a dump.
    unsetenv("wave_log");
    unsetenv("wave_log_module");
    EXPECT_EQ(wav_log_open("lib.mlib.maud_mixer.aud_mixer", "mixer", 1, 16, 16000, 1), nullptr);
    // The prefix goes in front of the name as it is, so a directory needs its closing "/".
    setenv("wave_log", (t.path + "/").c_str(), 1);
    // A list that names only another module must give no dump, although the prefix is set.
    setenv("wave_log_module", "lib.mlib.mmec.mec", 1);
    EXPECT_EQ(wav_log_open("lib.mlib.maud_mixer.aud_mixer", "mixer", 1, 16, 16000, 1), nullptr);
    setenv("wave_log_module", "lib.mlib.mmec.mec;lib.mlib.maud_mixer.aud_mixer", 1);
    wav_file *f = wav_log_open("lib.mlib.maud_mixer.aud_mixer", "mixer", 7, 16, 16000, 1);
    ASSERT_NE(f, nullptr);
    // Copied now, because wav_close frees the record together with its name.
    const std::string name = f->name;
    const std::string head = t.path + "/lib.mlib.maud_mixer.aud_mixer-mixer-";
    EXPECT_EQ(name.compare(0, head.size(), head), 0) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".wav");
    // <date>-<time>-<id>-<count>.wav
    auto parts = test_support::split(name.substr(head.size()), '-');
    // The split relies on an id without a minus sign. The last part, the count, is not compared,
    // since it depends on the dumps opened earlier in the process.
    ASSERT_EQ(parts.size(), 4u) << name;
    EXPECT_EQ(parts[0].size(), 8u);
    EXPECT_EQ(parts[1].size(), 6u);
    EXPECT_EQ(parts[2], "7");
    const std::string b = pcm(320, 2);
    ASSERT_EQ(wav_write(f, 320, b.data(), 0), 0);
    ASSERT_EQ(wav_close(f), 0);
    EXPECT_EQ(test_support::read_file(name).size(), 44u + 320u);
    // The environment belongs to the whole process, so it is cleared for the tests that follow.
    unsetenv("wave_log");
    unsetenv("wave_log_module");
}
