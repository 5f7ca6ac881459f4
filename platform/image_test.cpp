/*
 * Tests the picture codec on files that ffmpeg generates, on damaged copies of them, and on its
 * own JPEG output. The fixture's make() writes a picture into the test's folder and also returns
 * its bytes, so the same picture can go through decode_image and load_image_file. The encoder is
 * checked both by ffprobe, as an independent reader, and by decoding its output again. Both tools
 * must be on the PATH.
 */
#include "platform/image.h"

#include <gtest/gtest.h>

#include <random>

#include "mcore/test_support.h"

using namespace platform;

namespace {

struct ImageTest : ::testing::Test {
    test_support::temp_dir dir{"image_test"};

    // A picture file made by ffmpeg from one of its test sources.
    std::string make(const std::string &name, const std::string &source, const std::string &extra = "") {
        std::string path = dir.file(name);
        int rc = 0;
        // The lavfi sources have no end of their own; -frames:v 1 stops after one picture. The
        // extra options stand before the output path, so they apply to the output.
        test_support::run("ffmpeg -loglevel error -y -f lavfi -i '" + source + "' -frames:v 1 " + extra +
                              " '" + path + "' 2>&1",
                          &rc);
        // Does not end the test when ffmpeg fails; the callers' ASSERT on the decoded picture does
        // that.
        EXPECT_EQ(rc, 0) << source;
        return test_support::read_file(path);
    }
};

TEST_F(ImageTest, FilesMadeByFfmpegDecodeToTheirSize) {
    // The list mixes pixel layouts that must all come out as RGBA. 33x17 is no multiple of the
    // JPEG block size, so the padding of the edge blocks must be cut off: 33 * 17 * 4 = 2244
    // bytes.
    struct Case {
        const char *name;
        const char *source;
        const char *extra;
        int64_t w, h;
    } cases[] = {
        {"a.jpg", "testsrc=size=64x48", "", 64, 48},
        {"b.jpg", "testsrc=size=33x17", "-pix_fmt yuvj444p", 33, 17},
        {"gray.jpg", "testsrc=size=20x10", "-pix_fmt gray", 20, 10},
        {"prog.jpg", "testsrc=size=40x30", "-c:v mjpeg -huffman optimal", 40, 30},
        {"a.png", "testsrc=size=64x48", "", 64, 48},
        {"rgba.png", "testsrc=size=7x5", "-pix_fmt rgba", 7, 5},
        {"gray16.png", "testsrc=size=9x3", "-pix_fmt gray16be", 9, 3},
        {"pal.png", "testsrc=size=12x12", "-pix_fmt pal8", 12, 12},
    };
    for (const Case &c : cases) {
        std::string bytes = make(c.name, c.source, c.extra);
        ImagePtr img = decode_image(bytes);
        ASSERT_TRUE(img) << c.name;
        EXPECT_EQ(img->width, c.w) << c.name;
        EXPECT_EQ(img->height, c.h) << c.name;
        EXPECT_EQ(img->rgba.size(), size_t(c.w * c.h * 4)) << c.name;
        // The same through the file loader.
        ImagePtr from_file = load_image_file(dir.file(c.name));
        ASSERT_TRUE(from_file) << c.name;
        EXPECT_EQ(from_file->rgba, img->rgba) << c.name;
    }
}

TEST_F(ImageTest, PixelsCarryTheirColours) {
    // Solid colours survive both decoders (JPEG within its loss).
    struct Case {
        const char *name;
        const char *colour;
        int r, g, b;
    } cases[] = {{"red.png", "red", 255, 0, 0},
                 {"blue.png", "blue", 0, 0, 255},
                 {"green.jpg", "0x00FF00", 0, 255, 0},
                 {"white.jpg", "white", 255, 255, 255}};
    for (const Case &c : cases) {
        ImagePtr img = decode_image(make(c.name, std::string("color=c=") + c.colour + ":size=16x16"));
        ASSERT_TRUE(img) << c.name;
        // The pixel in column 8 of row 8, 16 pixels a row and 4 bytes a pixel: offset 544.
        const uint8_t *px = &img->rgba[(8 * 16 + 8) * 4];
        EXPECT_NEAR(px[0], c.r, 6) << c.name;
        EXPECT_NEAR(px[1], c.g, 6) << c.name;
        EXPECT_NEAR(px[2], c.b, 6) << c.name;
        // Exact even for JPEG, which stores no alpha: the decoder fills in opaque.
        EXPECT_EQ(px[3], 255) << c.name;
    }
}

TEST_F(ImageTest, BytesThatAreNoWholePictureGiveNone) {
    std::string jpg = make("t.jpg", "testsrc=size=64x48");
    std::string png = make("t.png", "testsrc=size=64x48");
    // The whole files must decode first, or the refusals below would prove nothing about the
    // damage.
    ASSERT_TRUE(decode_image(jpg));
    ASSERT_TRUE(decode_image(png));

    // A fixed seed gives the same noise on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::string noise(4096, 0);
    for (char &ch : noise) ch = char(rng());
    std::string noisy_jpeg = "\xFF\xD8\xFF" + noise;  // a JPEG signature and nothing sound behind it
    // The first 8 bytes are the PNG signature, which gets the noise past the format check and into
    // the PNG decoder.
    std::string noisy_png = png.substr(0, 8) + noise;

    // The cuts fall at different stages of decoding. Dropping 2 bytes removes just the JPEG end
    // marker, with all the picture data present. 33 bytes are the PNG signature (8) and the
    // complete header chunk (25), so the size is known but no pixel follows.
    struct Case {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"text", "<html>not found</html>"},
        {"random", noise},
        {"jpeg signature then noise", noisy_jpeg},
        {"png signature then noise", noisy_png},
        {"jpeg cut in its header", jpg.substr(0, 100)},
        {"jpeg cut in its data", jpg.substr(0, jpg.size() / 2)},
        {"jpeg without its end marker", jpg.substr(0, jpg.size() - 2)},
        {"png cut in its data", png.substr(0, png.size() / 2)},
        {"png with its header alone", png.substr(0, 33)},
    };
    for (const Case &c : cases) EXPECT_FALSE(decode_image(c.bytes)) << c.what;
    // A null pointer gives no picture even when the length claims there are bytes.
    EXPECT_FALSE(decode_image(nullptr, 10));
    EXPECT_FALSE(load_image_file(dir.file("missing.jpg")));
}

TEST_F(ImageTest, JpegWrittenAtFullQualityReadsBack) {
    // The source is a PNG, so the error measured below comes from the JPEG step alone.
    ImagePtr src = decode_image(make("src.png", "testsrc=size=80x60"));
    ASSERT_TRUE(src);
    std::optional<std::string> jpg = encode_jpeg(*src, 1.0);
    ASSERT_TRUE(jpg);
    std::string path = dir.file("out.jpg");
    test_support::write_file(path, *jpg);
    std::string probe = test_support::run(
        "ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 '" +
        path + "'");
    EXPECT_EQ(probe, "mjpeg,80,60\n");

    // Quality 1.0 stays much closer to the source than quality 0, which is also smaller.
    auto mean_error = [&](const std::string &bytes) {
        // EXPECT is used because ASSERT cannot return from a lambda that yields a double. The 1e9
        // stands for a failed decode.
        ImagePtr back = decode_image(bytes);
        EXPECT_TRUE(back);
        if (!back || back->rgba.size() != src->rgba.size()) return 1e9;
        int64_t diff = 0;
        for (size_t i = 0; i < src->rgba.size(); ++i)
            diff += std::abs(int(src->rgba[i]) - int(back->rgba[i]));
        // The mean runs over all 19200 samples (80 * 60 * 4). Alpha is 255 on both sides, so it
        // adds to the count but not to the difference.
        return double(diff) / double(src->rgba.size());
    };
    std::optional<std::string> low = encode_jpeg(*src, 0.0);
    ASSERT_TRUE(low);
    EXPECT_LT(low->size(), jpg->size());
    double best = mean_error(*jpg), worst = mean_error(*low);
    EXPECT_LT(best, 12.0);
    // The lowest quality must be more than twice as far from the source as the best.
    EXPECT_LT(best * 2, worst);
}

TEST_F(ImageTest, PicturesWithoutMatchingPixelsAreNotEncoded) {
    // At 0x0 the empty buffer does match the size, so it is the check for positive sides that
    // refuses it.
    Image empty;
    EXPECT_FALSE(encode_jpeg(empty, 1.0));
    Image short_buf;
    short_buf.width = 4;
    short_buf.height = 4;
    // 63 bytes where 4x4 pixels need 64; the push_back below supplies the last one, and the same
    // picture is then accepted.
    short_buf.rgba.assign(4 * 4 * 4 - 1, 0);
    EXPECT_FALSE(encode_jpeg(short_buf, 1.0));
    short_buf.rgba.push_back(0);
    EXPECT_TRUE(encode_jpeg(short_buf, 1.0));
}

}  // namespace
