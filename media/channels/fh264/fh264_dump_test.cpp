// Dump files: with "h264_log" and "h264_log_module" set, each channel writes its H.264 (the
// decoder's input, the encoder's output) as an Annex-B stream that ffprobe reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fh264/fh264_test_support.h"

namespace {

class EnvCaseFh264Dump : public fh264_test::graph {};

TEST_F(EnvCaseFh264Dump, BothClassesDumpTheirStreams) {
    const char *prefix = std::getenv("h264_log");
    ASSERT_TRUE(prefix && *prefix) << "run by the module's environment test";
    std::filesystem::remove_all(prefix);
    std::filesystem::create_directories(prefix);
    test_support::temp_dir dir{"fh264_dump"};
    const fh264_test::clip c = fh264_test::make_clip(dir.path, "d", 176, 144, 5, "-pix_fmt yuv420p", false);
    ASSERT_TRUE(c.ok);
    ASSERT_TRUE(decode_chain(c.track.format.data(), c.track.format.size()));
    for (const auto &s : c.track.samples) ASSERT_EQ(write(s.payload, s.time_stamp), 0);
    ASSERT_EQ(media_channel_destroy(decoder, nullptr), 0);  // closes its file
    ASSERT_TRUE(encode_chain(64, 48, "width=64\nheight=48\nsliced.thread=1"));
    const std::string pic(64 * 48 * 3 / 2, '\x50');
    for (int i = 0; i < 7; ++i) ASSERT_EQ(write(pic, i * 66), 0);
    ASSERT_EQ(media_channel_destroy(encoder, nullptr), 0);

    const std::vector<std::string> files = test_support::files_with_suffix(prefix, ".h264");
    ASSERT_EQ(files.size(), 2u) << test_support::dir_entries(prefix).size();
    // The counter of the family: the decoder was its first channel, the encoder its second.
    const struct {
        const char *name;
        int frames;
    } want[] = {{"media.channels.fh264.h264_decode_channel-decode-", 5},
                {"media.channels.fh264.h264_encode_channel-encode-", 7}};
    for (const auto &w : want) {
        std::string file;
        for (const auto &f : files)
            if (f.find(w.name) != std::string::npos) file = f;
        ASSERT_FALSE(file.empty()) << w.name;
        const std::string id = w.frames == 5 ? "-1-" : "-2-";
        EXPECT_NE(file.substr(file.find(w.name)).find(id), std::string::npos) << file;
        int rc = -1;
        const std::string probe = test_support::run(
            "ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames -of csv=p=0 '" +
                file + "' 2>&1",
            &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(probe, "h264," + std::to_string(w.frames) + "\n") << file;
    }
    // The decoder's dump is its input in Annex-B form, byte for byte.
    std::string annexb;
    for (const auto &s : c.track.samples)
        for (const auto &u : fh264_test::units_of(s.payload)) annexb += std::string("\0\0\0\1", 4) + u;
    for (const auto &f : files) {
        if (f.find("decode") != std::string::npos) {
            EXPECT_TRUE(test_support::read_file(f) == annexb);
        }
    }
}

}  // namespace
