/*
 * Checks the QR functions against each other and against a code made by an outside tool, then
 * drives the scanner screen through a delegate that records what it is told. The screen tests rest
 * on the rule that one read or one cancel finishes the scanner, and whatever follows leaves the
 * records unchanged.
 */
#include "platform/ui/qr_scanner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "platform/ui/testing_ui.h"
#include "mcore/test_support.h"

using namespace platform::ui;
using platform::ui::testing::save_screenshot;
using platform::ui::testing::UiTestBed;

namespace {

// Counts and stores every callback, so a test can tell a repeated or missing report from a single
// one.
struct Reader : QrScannerDelegate {
    std::vector<std::string> read;
    int cancels = 0;
    void qr_scanner_did_read(QrScannerViewController &, const std::string &t) override { read.push_back(t); }
    void qr_scanner_did_cancel(QrScannerViewController &) override { ++cancels; }
};

}  // namespace

TEST(Qr, OwnDrawingReadsBackAndNoiseReadsAsNothing) {
    platform::ui::testing::ensure_test_application();
    // The texts cover plain ASCII, a line break inside the code, and characters outside Latin-1,
    // which survive only if writing and reading both use UTF-8.
    for (const std::string text : {"ID:1JFIEGAAAAAA", "ID:ABCDEF123456\r\nPassword:secret", "äöü 日本"}) {
        QImage img = draw_qr(text, 6);
        ASSERT_FALSE(img.isNull());
        EXPECT_EQ(decode_qr(img), text);
    }
    QImage blank(200, 200, QImage::Format_RGB32);
    blank.fill(Qt::white);
    EXPECT_EQ(decode_qr(blank), std::nullopt);
    // A null picture takes the early return in decode_qr() and never reaches ZXing.
    EXPECT_EQ(decode_qr(QImage()), std::nullopt);
}

TEST(Qr, ScannerReadsADeviceIdMadeByQrencode) {
    UiTestBed bed;
    std::string png = bed.platform().sandbox() + "/id.png";
    std::string cmd = "qrencode -s 4 -o '" + png + "' 'ID:1JFIEGABCDEF'";
    // The qrencode program must be installed; without it the test stops here rather than failing
    // later on a missing picture.
    ASSERT_EQ(test_support::run_status(cmd), 0) << "qrencode missing";
    std::string beep = bed.platform().sandbox() + "/beep.wav";
    FILE *f = std::fopen(beep.c_str(), "wb");
    ASSERT_TRUE(f);
    // Four bytes are no playable sound, but RecordingSounds::create_sound() only asks for a
    // regular file.
    std::fputs("RIFF", f);
    std::fclose(f);

    Window window(bed.ui());
    auto scanner = std::make_shared<QrScannerViewController>(bed.ui());
    Reader reader;
    scanner->set_delegate(&reader);
    scanner->set_hint(QStringLiteral("Put the code on the camera inside the frame"));
    scanner->set_cancel_title(QStringLiteral("Cancel"));
    scanner->set_result_sound(beep);
    window.set_root(scanner);
    window.make_key_and_visible();
    bed.flush();
    EXPECT_FALSE(scanner->uses_camera());  // no camera on a test machine: the picture picker
    ASSERT_NE(scanner->pick_button(), nullptr);
    save_screenshot(&window, "qr_scanner");
    // A failed load leaves the scanner unfinished, so the good file that follows is still read.
    EXPECT_FALSE(scanner->scan_file(bed.platform().sandbox() + "/missing.png"));
    EXPECT_TRUE(scanner->scan_file(png));
    EXPECT_EQ(reader.read, (std::vector<std::string>{"ID:1JFIEGABCDEF"}));
    EXPECT_EQ(bed.doubles().sounds->played_paths(), (std::vector<std::string>{beep}));
    // Finished: a second picture and the cancel do nothing more.
    EXPECT_FALSE(scanner->scan_picture(draw_qr("ID:OTHER")));
    scanner->cancel_button()->send_action();
    EXPECT_EQ(reader.read.size(), 1u);
    EXPECT_EQ(reader.cancels, 0);
}

TEST(Qr, CancelReachesTheDelegateOnce) {
    UiTestBed bed;
    Window window(bed.ui());
    auto scanner = std::make_shared<QrScannerViewController>(bed.ui());
    Reader reader;
    scanner->set_delegate(&reader);
    window.set_root(scanner);
    window.make_key_and_visible();
    bed.tap(scanner->cancel_button());
    // The second tap meets finished_ already set and returns before the delegate call.
    bed.tap(scanner->cancel_button());
    EXPECT_EQ(reader.cancels, 1);
    EXPECT_TRUE(reader.read.empty());
}
