// A camera owner's journey through the app in the real window (xcb under xvfb-run, label "gl"),
// driven only by mouse and keyboard events on what the window draws: sign in, the live picture,
// talk, a snapshot saved, a recording, the image board, the messages and the replay of a recording;
// the camera settings, a nickname, a refused network address, the app settings, signing out; and
// adding the free demo cameras by their QR codes through the guides. Each state is kept as a picture
// under <build>/screenshots/journey/ and the layout check looks at each.
#include <QApplication>
#include <QFileDialog>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <regex>
#include <thread>

#include "app/ipc/screens/IPCAlarmTableViewController.h"
#include "app/ipc/screens/IPCListViewController.h"
#include "app/ipc/screens/IPCPageViewController.h"
#include "app/ipc/screens/IPCRecordViewController.h"
#include "app/ipc/screens/window_testing.h"
#include "app/ipc/screens/xUIImageView.h"
#include "app/ipc/settings/IPCConfigViewController.h"
#include "app/ipc/widgets/Tessaro.h"
#include "app/ipc/widgets/xControlBoard.h"
#include "app/ipc/widgets/xPhotoView.h"
#include "platform/ui/form.h"
#include "platform/ui/services.h"

namespace ipc::testing {
namespace {

using platform::ui::FormViewController;
using platform::ui::NavigationController;
using platform::ui::SegmentedControl;

struct OpenGlJourney : RealWindow {
    test_support::log_capture log;

    void signIn() {
        addShortRecording();
        launch();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(win()));
        state("sign_in");
        typeInto(drawingKey("mcs_input_username"), cloud_stub::kDemoUser);
        typeInto(drawingKey("mcs_input_password"), cloud_stub::kDemoPassword);
        clickKey("mcs_sign_in");
        waitFor([&] { return list() && list()->gridView()->cells().size() == 5 && top() == list(); },
                "the device list");
        settle(600);
        state("list");
    }
    // Front door's newest recording lasts 4 s (the camera program's own replays last 2): long
    // enough that a replay outlasts the window's own work of opening it on a busy machine (a
    // 1 s one had played out and gone before the test could look at its channel), short
    // enough to play whole in little time.
    static constexpr int64_t kShortRecordingMs = 4000;
    void addShortRecording() {
        cloud_stub::StoredMessage m;
        m.msg_id = cloud_stub::kDemoHistory + 1;
        m.date = int64_t(std::time(nullptr)) - 60;
        m.type = m.code = "record";
        m.video_token = "rec_short";
        m.video_length = kShortRecordingMs;
        m.img_thumb_token = cloud_stub::demo_sn("Front door") + "_t1";
        svc->add_message(cloud_stub::demo_sn("Front door"), m);
    }
    // The grid's cells on top, by their nicks.
    size_t cellsShown() {
        size_t n = 0;
        for (auto &d : app->agent()->devList().ary())
            if (drawing(QString::fromStdString(d->nick.value_or("")))) ++n;
        return n;
    }
    // The form page on top of the navigation the window on top shows.
    FormViewController *page() const {
        std::function<FormViewController *(platform::ui::ViewController *)> walk =
            [&](platform::ui::ViewController *c) -> FormViewController * {
            if (!c) return nullptr;
            if (auto *n = dynamic_cast<NavigationController *>(c); n && n->is_visible())
                if (auto *f = dynamic_cast<FormViewController *>(n->top())) return f;
            for (auto &ch : c->children())
                if (auto *f = walk(ch.get())) return f;
            return walk(c->presented());
        };
        auto *w = dynamic_cast<platform::ui::Window *>(win());
        return w ? walk(w->root()) : nullptr;
    }
    bool pageShown(FormViewController *p) const {
        return p && page() == p && p->view()->pos().x() == 0 && !p->loading();
    }
    // The segment of a shown segmented control that reads `title`, clicked.
    void clickSegment(const QString &title) {
        for (auto *s : childrenOf<SegmentedControl>(win()))
            for (int i = 0; i < s->count(); ++i)
                if (s->title(i) == title && onTop(s, s->segment_rect(i).center())) {
                    click(s, s->segment_rect(i).center());
                    return;
                }
        FAIL() << "no segment '" << title.toStdString() << "' " << onScreen();
    }
    // Something of the picture shows at the window's centre: SMPTE bars are many colours in a row.
    size_t coloursAcrossTheMiddle() {
        const QImage img = QGuiApplication::primaryScreen()->grabWindow(win()->winId()).toImage();
        std::set<QRgb> seen;
        const int y = img.height() / 2 - 40;
        for (int x = 0; x < img.width(); x += 4) seen.insert(img.pixel(x, y) & 0xF0F0F0);
        return seen.size();
    }
    size_t missingPictures() { return log.count("found no such picture"); }
    // Lets the app run for `ms` of real time with its clock moving at the pace of the wall clock
    // (the manual clock otherwise runs ahead of it), or until `done`; whether `done` came.
    bool inRealTime(
        int64_t ms, const std::function<bool()> &done = [] { return false; }) {
        const auto start = std::chrono::steady_clock::now();
        int64_t moved = 0;
        for (;;) {
            if (done()) return true;
            const int64_t now = test_support::ms_since(start);
            if (now >= ms) return false;
            if (now > moved) {
                advance(now - moved);
                moved = now;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // The pictures the live screen's engine has received on its play channel; -1 without one.
    int64_t liveFrames() {
        if (!live() || !live()->engine() || live()->chlId() <= 0) return -1;
        MMediaEngineEventPtr q = live()->engine()->ctrl(live()->chlId(), "query", "{}");
        std::smatch m;
        const std::string text = q ? q->data().value_or("") : "";
        static const std::regex framesIn("video_frames\"?:([0-9]+)");
        return std::regex_search(text, m, framesIn) ? std::stoll(m[1]) : -1;
    }
    // The QR code of a free demo camera as a PNG, drawn by qrencode as scripts/run draws it.
    std::string qrPicture(const char *nick) {
        for (const auto &c : cloud_stub::free_demo_cameras())
            if (std::string(c.nick) == nick) {
                const std::string out = folder + "/" + c.sn + ".png";
                int rc = -1;
                test_support::run(
                    "printf '%s' '" + cloud_stub::demo_qr_text(c) + "' | qrencode -s 6 -o '" + out + "' 2>&1",
                    &rc);
                EXPECT_EQ(rc, 0) << "qrencode";
                return out;
            }
        ADD_FAILURE() << "no free demo camera " << nick;
        return {};
    }
    // "Choose a picture…" of the scanner: the file dialog it opens gets the path typed and Return.
    void choosePicture(const std::string &path) {
        int tries = 0;
        std::function<void()> typeIt = [&, path] {
            auto *d = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            if (!d || !d->isVisible()) {
                if (++tries < 200) QTimer::singleShot(20, typeIt);
                return;
            }
            QWindow *w = d->windowHandle();
            for (char c : path) QTest::keyClick(w, c);
            QTest::keyClick(w, Qt::Key_Return);
            // A completion list may have taken the first Return.
            if (d->isVisible()) QTest::keyClick(w, Qt::Key_Return);
        };
        QTimer::singleShot(20, typeIt);
        click(drawing(QString::fromUtf8("Choose a picture\u2026")));
    }
    // "+", the QR button, the camera's QR picture: the add-camera screen with both fields filled.
    void scanQr(const char *nick) {
        const std::string png = qrPicture(nick);
        clickText("+");
        waitFor([&] { return drawingKey("mcs_action_next") && drawingPicture("qrcode.png"); },
                "the add-camera screen");
        state(std::string("add_") + nick);
        clickPicture("qrcode.png");
        waitFor([&] { return drawing(QString::fromUtf8("Choose a picture\u2026")) != nullptr; },
                "the QR scanner");
        state(std::string("scanner_") + nick);
        choosePicture(png);
        waitFor(
            [&] {
                return drawingKey("mcs_action_next") && !drawing(QString::fromUtf8("Choose a picture\u2026"));
            },
            "the add-camera screen with the code read");
        state(std::string("scanned_") + nick);
    }
    // Porch after its code was read: Next finds it online and asking for its password (filled from
    // the code), Next adds it; its weak password opens the camera-password guide, where a new one is
    // typed twice and applied; the Wi-Fi guide follows.
    void porchThroughThePasswordGuide() {
        clickKey("mcs_action_next");
        waitFor([&] { return drawingKey("mcs_state_device_online") != nullptr; },
                "Porch to ask for its password");
        state("porch_password");
        clickKey("mcs_action_next");
        waitFor([&] { return drawingKey("mcs_input_new_pass") != nullptr; }, "the camera-password guide");
        state("password_guide");
        typeInto(drawingKey("mcs_input_new_pass"), "porch-pass-6");
        typeInto(drawingKey("mcs_input_new_pass_again"), "porch-pass-6");
        clickKey("mcs_apply");
        waitFor([&] { return !stub->requests("ccm_pwd_set").empty(); }, "the new camera password sent");
        // The guide rests 5 s once the camera took it, then adds the camera with it.
        settle(5500);
        waitFor([&] { return drawingKey("mcs_action_skip") != nullptr; }, "the Wi-Fi guide");
        state("wifi_guide");
    }
    // The summary's OK: back on the list, which reloads and shows `cells` cameras, `nick` among them.
    void finishAdding(const char *nick, size_t cells, const std::vector<const char *> &lines) {
        waitFor([&] { return drawingKey("mcs_finish") && drawingKey("mcs_action_ok"); }, "the summary");
        state(std::string("summary_") + nick);
        for (const char *line :
             {"mcs_action_add_device", "mcs_action_modify_password", "mcs_action_config_wifi"}) {
            const bool want = std::find(lines.begin(), lines.end(), std::string(line)) != lines.end();
            EXPECT_EQ(drawing(ui->qtext(line) + " : " + ui->qtext("mcs_state_success")) != nullptr, want)
                << nick << ": the line " << line << " " << onScreen();
        }
        const size_t lists = stub->requests("ccm_devs_get").size();
        clickKey("mcs_action_ok");
        waitFor([&] { return top() == list() && list()->view()->pos() == QPoint(0, 0); }, "back on the list");
        waitFor([&] { return stub->requests("ccm_devs_get").size() > lists; }, "the list to reload");
        waitFor([&] { return list()->gridView()->cells().size() == cells && drawing(nick); },
                std::string("the list with ") + nick);
        state(std::string("added_") + nick);
    }
    // `nick`'s live picture; its camera program `camera` (started with `args`) goes away during
    // the live view and comes back 5 s later on the same port: the screen says the camera is not
    // sending (a live view has no end) and asks for the stream again every 3 s, and within 10 s of
    // the camera's return the picture moves again without a tap, nothing but the live channel's
    // play requests sent meanwhile.
    void pictureComesBackWith(const char *nick, CameraPeer &camera, const std::vector<std::string> &args) {
        ASSERT_NO_FATAL_FAILURE(signIn());
        clickText(nick);
        waitFor([&] { return live() && live()->is_visible() && top()->view()->pos() == QPoint(0, 0); },
                "the live screen");
        waitFor([&] { return live()->chlId() > 0 && live()->stillImage()->isHidden(); },
                "the camera's picture");
        ASSERT_TRUE(live()->engine()->valid()) << "no GL context on this display";
        EXPECT_TRUE(pumpUntil([&] { return coloursAcrossTheMiddle() >= 6; }, 20000))
            << "no bars in the picture";
        state("live");
        const size_t before = stub->requests().size();
        const uint16_t port = camera.port();

        camera.stop();
        ASSERT_TRUE(inRealTime(30000, [&] { return drawingKey("mcs_camera_not_sending") != nullptr; }))
            << "never came: the camera not sending " << onScreen();
        EXPECT_EQ(drawingKey("mcs_the_end"), nullptr) << "a live view has no end";
        state("camera_not_sending");
        inRealTime(5000);
        EXPECT_NE(drawingKey("mcs_camera_not_sending"), nullptr) << onScreen();
        const size_t tries = stub->requests("ccm_play").size();
        EXPECT_GE(tries, 2u) << "not asked again in 5 s";

        CameraPeer back;
        ASSERT_TRUE(back.start(args, port)) << "the camera did not start again on port " << port;
        const auto returned = std::chrono::steady_clock::now();
        // The picture moves: the engine counts new pictures on a play channel, twice a while apart,
        // and the bars show.
        int64_t seen = -1;
        auto moving = [&] {
            if (live()->reopening()) return false;
            const int64_t n = liveFrames();
            if (n <= 0) return false;
            if (seen < 0 || n < seen) {
                seen = n;
                return false;
            }
            return n >= seen + 5 && coloursAcrossTheMiddle() >= 6;
        };
        const bool back_in_time = inRealTime(20000, moving);
        const int64_t took = test_support::ms_since(returned);
        ASSERT_TRUE(back_in_time) << "the picture did not move again; " << onScreen();
        EXPECT_LE(took, 10000) << "the picture moved again only " << took << " ms after the camera came back";
        EXPECT_EQ(drawingKey("mcs_camera_not_sending"), nullptr) << onScreen();
        state("camera_back");
        std::vector<std::string> others;
        const std::vector<cloud_stub::Request> all = stub->requests();
        for (size_t i = before; i < all.size(); ++i)
            if (all[i].type != "ccm_play" && all[i].type.rfind("mmq_", 0) != 0) others.push_back(all[i].type);
        EXPECT_EQ(others, std::vector<std::string>{}) << "requests besides the live channel's";
        std::printf("%s back: the picture moved %ld ms after its return, after %zu play requests\n", nick,
                    static_cast<long>(took), stub->requests("ccm_play").size());
        clickKey("mcs_back");
        waitFor([&] { return top() == list() && list()->view()->pos() == QPoint(0, 0); }, "back on the list");
        EXPECT_EQ(layoutFaults, std::vector<std::string>{});
    }
};

// Sign in; the live picture; talk on and off; a snapshot saved; a recording on and off; the image
// board's brightness, kept when it opens again; back; the messages tab with a picture; a recording
// replayed to its end.
TEST_F(OpenGlJourney, LiveMessagesAndReplay) {
    ASSERT_NO_FATAL_FAILURE(signIn());
    EXPECT_EQ(missingPictures(), 0u) << log.all();
    clickText("Front door");
    waitFor([&] { return live() && live()->is_visible() && top()->view()->pos() == QPoint(0, 0); },
            "the live screen");
    waitFor([&] { return live()->chlId() > 0 && live()->stillImage()->isHidden(); }, "the camera's picture");
    ASSERT_TRUE(live()->engine()->valid()) << "no GL context on this display";
    EXPECT_TRUE(pumpUntil([&] { return coloursAcrossTheMiddle() >= 6; }, 20000)) << "no bars in the picture";
    state("live");

    clickPicture("micphone_mute.png");
    waitFor([&] { return live()->chlIdAudioOut() > 0; }, "talking");
    EXPECT_FALSE(camLine("\"role\":\"talk\"").empty());
    EXPECT_NE(drawingPicture("micphone_on3.png"), nullptr);
    state("talking");
    clickPicture("micphone_on3.png");
    waitFor([&] { return live()->chlIdAudioOut() == 0; }, "talk to end");

    clickPicture("live_snapshot.png");
    waitFor([&] { return live()->photoView() != nullptr; }, "the snapshot");
    settle(1000);
    state("snapshot");
    ASSERT_FALSE(childrenOf<platform::ui::NavigationBar>(live()->photoView()).empty());
    click(childrenOf<platform::ui::NavigationBar>(live()->photoView()).front()->right_button());
    clickKey("mcs_save");
    waitFor([&] { return doubles.album->saved().size() == 1; }, "the snapshot in the album");
    state("snapshot_saved");
    clickKey("mcs_done");
    settle(1000);
    EXPECT_EQ(live()->photoView(), nullptr);

    clickPicture("live_record.png");
    waitFor([&] { return live()->isHandleRecord() == 0 && live()->blinkRunning(); }, "recording");
    state("recording");
    clickPicture("live_record.png");
    waitFor([&] { return live()->isHandleRecord() == 0 && !live()->blinkRunning(); },
            "the recording to stop");

    // The image board: a click at four fifths of the brightness slider sets 80.
    clickPicture("live_image.png");
    waitFor([&] { return live()->controlBoard() && drawingKey("mcs_brightness"); }, "the image board");
    QWidget *label = drawingKey("mcs_brightness");
    const QPoint at = label->mapTo(win(), QPoint(label->width() + 8, label->height() / 2));
    auto *slider = dynamic_cast<xSlider *>(win()->childAt(at));
    ASSERT_NE(slider, nullptr) << "no slider beside " << onScreen();
    const size_t sets = stub->requests("ccm_img_set").size();
    click(slider, QPoint(slider->width() * 4 / 5, slider->height() / 2));
    settle(800);
    waitFor([&] { return stub->requests("ccm_img_set").size() > sets; }, "the brightness to be sent");
    EXPECT_NEAR(slider->value(), 80, 1);
    state("image_board");
    clickPicture("live_image.png");
    waitFor([&] { return !live()->controlBoard(); }, "the image board to close");
    clickPicture("live_image.png");
    waitFor([&] { return live()->controlBoard() != nullptr; }, "the image board again");
    settle(600);
    QWidget *label2 = drawingKey("mcs_brightness");
    auto *again = dynamic_cast<xSlider *>(
        win()->childAt(label2->mapTo(win(), QPoint(label2->width() + 8, label2->height() / 2))));
    ASSERT_NE(again, nullptr);
    EXPECT_NEAR(again->value(), 80, 1) << "the brightness was not kept";
    state("image_board_again");
    clickPicture("live_image.png");

    clickKey("mcs_back");
    waitFor([&] { return top() == list() && list()->view()->pos() == QPoint(0, 0); }, "back on the list");
    state("back");

    // The messages tab, from the long-press bar: a thumbnail opens its picture.
    longPress(drawing("Front door"));
    clickKey("mcs_messages");
    IPCPageViewController *pages = nullptr;
    waitFor(
        [&] {
            auto *t = dynamic_cast<platform::ui::TabBarController *>(top());
            pages = t ? dynamic_cast<IPCPageViewController *>(t->selected()) : nullptr;
            return pages && pages->alarmList() && !pages->alarmList()->section_title().isEmpty();
        },
        "the messages");
    xUIImageView *thumb = nullptr;
    waitFor(
        [&] {
            for (auto *t : childrenOf<xUIImageView>(win()))
                if (!t->image().isNull() && onTop(t, t->rect().center())) return (thumb = t) != nullptr;
            return false;
        },
        "a thumbnail");
    EXPECT_EQ(missingPictures(), 0u) << log.all();
    state("messages");
    click(thumb);
    waitFor([&] { return drawingKey("mcs_done") != nullptr; }, "the message's picture");
    settle(1000);
    state("message_picture");
    clickKey("mcs_done");
    settle(1000);

    clickSegment(ui->qtext("mcs_record_2"));
    IPCRecordViewController *records = nullptr;
    waitFor(
        [&] {
            records = pages->recordGrid();
            return records && records->is_visible() && !records->onUpdata() && !records->recordArr().empty();
        },
        "the recordings");
    settle(600);
    state("records");
    TessaroCell *first = nullptr;
    for (auto *c : childrenOf<TessaroCell>(records->gridView()))
        if (c->index() == 0 && onTop(c, c->rect().center())) first = c;
    ASSERT_NE(first, nullptr) << onScreen();
    click(first);
    waitFor([&] { return drawingKey("mcs_the_end") != nullptr; }, "the replay to reach its end", 30000);
    state("replay_end");
    clickKey("mcs_back");
    settle(600);
    EXPECT_EQ(layoutFaults, std::vector<std::string>{});
}

// Front door's camera, on the rtdp tunnel, goes away during the live view and comes back
// (pictureComesBackWith).
TEST_F(OpenGlJourney, LivePictureComesBackWithTheCamera) {
    ASSERT_NO_FATAL_FAILURE(pictureComesBackWith("Front door", cam, cameraArgs()));
}

// The same for Garden, whose camera streams over the utp tunnel ("mutp://"): the tunnel to the
// program that ended times out, and the new program on the same port is a new peer to it.
struct OpenGlUtpGarden : OpenGlJourney {
    CameraPeer garden;
    static std::vector<std::string> gardenArgs() { return {"--proto", "utp"}; }
    cloud_stub::DemoSetup demoSetup() override {
        if (!garden.start(gardenArgs())) ADD_FAILURE() << "Garden's camera did not start";
        return {cam.address(), "mutp://" + garden.address(), nullptr};
    }
};

TEST_F(OpenGlUtpGarden, LivePictureComesBackWithTheCamera) {
    ASSERT_NO_FATAL_FAILURE(pictureComesBackWith("Garden", garden, gardenArgs()));
}

// The camera settings: a new nickname is kept; a bad network address is refused with the page's
// message and nothing is sent; the app settings; Porch added by its QR code through both guides;
// signing out. (Every row of the camera settings and of the app settings, each page they open and
// Back, is the walk of OpenGlRows, run with this journey.)
TEST_F(OpenGlJourney, SettingsAndSigningOut) {
    ASSERT_NO_FATAL_FAILURE(signIn());
    longPress(drawing("Front door"));
    clickKey("mcs_settings");
    waitFor([&] { return dynamic_cast<IPCConfigViewController *>(page()) && pageShown(page()); }, "the menu");
    EXPECT_EQ(missingPictures(), 0u) << log.all();
    FormViewController *menu = page();
    state("menu");
    // (Each row of the menu opening its page, and every row of those, is OpenGlRows' walk.)

    // The nickname: changed, left, opened again.
    clickRevealed("mcs_nickname");
    waitFor([&] { return page() != menu && pageShown(page()); }, "the nickname page");
    FormViewController *nick = page();
    QLineEdit *field = nullptr;
    for (auto *f : nick->view()->findChildren<QLineEdit *>())
        if (onTop(f, f->rect().center())) field = f;
    ASSERT_NE(field, nullptr) << onScreen();
    typeInto(field, "Porch light");
    clickRevealed("mcs_apply");
    waitFor([&] { return !stub->requests("ccm_nick_set").empty(); }, "the new nickname sent");
    waitFor([&] { return pageShown(nick); }, "the nickname answered");
    state("nickname_set");
    click(menu->navigation_controller()->bar()->left_button());
    waitFor([&] { return pageShown(menu); }, "back on the menu");
    clickRevealed("mcs_nickname");
    waitFor([&] { return page() != menu && pageShown(page()); }, "the nickname page again");
    EXPECT_NE(drawing("Porch light"), nullptr) << "the nickname was not kept " << onScreen();
    state("nickname_kept");
    click(menu->navigation_controller()->bar()->left_button());
    waitFor([&] { return pageShown(menu); }, "back on the menu");

    // The network page: a static address that is no address.
    clickRevealed("mcs_network");
    waitFor([&] { return page() != menu && pageShown(page()); }, "the network page");
    state("network");
    // A static address: the DHCP switch off, then an address that is none.
    clickRevealed("mcs_dhcp_ip");
    QWidget *caption = nullptr;
    for (QWidget *w : allDrawing(ui->qtext("mcs_ip_address")))
        if (auto *cell = dynamic_cast<platform::ui::TableCell *>(w->parentWidget()->parentWidget());
            cell && cell->findChild<QLineEdit *>())
            caption = w;
    ASSERT_NE(caption, nullptr) << "no address field " << onScreen();
    typeInto(caption->parentWidget()->parentWidget()->findChild<QLineEdit *>(), "999.1.1.1");
    const size_t sets = stub->requests("ccm_net_set").size();
    clickRevealed("mcs_apply");
    waitFor([&] { return drawingKey("mcs_ip_address_rule") != nullptr; }, "the page's message");
    state("network_refused");
    settle(600);
    EXPECT_EQ(stub->requests("ccm_net_set").size(), sets) << "a refused address was sent";
    click(menu->navigation_controller()->bar()->left_button());
    waitFor([&] { return pageShown(menu); }, "back on the menu");
    click(dynamic_cast<IPCConfigViewController *>(menu)->backButton());
    waitFor([&] { return top() == list(); }, "back on the list");

    // The app settings from the list's menu.
    clickText(QString::fromUtf8("\u2630"));
    state("list_menu");
    clickKey("mcs_settings");
    waitFor(
        [&] { return page() && page()->class_name() == "IPCSettingsViewController" && pageShown(page()); },
        "the app settings");
    state("app_settings");
    // (Its rows are OpenGlRows' walk.)
    EXPECT_EQ(missingPictures(), 0u) << log.all();
    clickKey("mcs_done");
    waitFor([&] { return top() == list() && win() == app->window(); }, "back on the list");

    // "+": Porch by its QR code, through both guides (the Wi-Fi one skipped).
    ASSERT_NO_FATAL_FAILURE(scanQr("Porch"));
    ASSERT_NO_FATAL_FAILURE(porchThroughThePasswordGuide());
    clickKey("mcs_action_skip");
    ASSERT_NO_FATAL_FAILURE(
        finishAdding("Porch", 6, {"mcs_action_add_device", "mcs_action_modify_password"}));

    clickText(QString::fromUtf8("\u2630"));
    clickKey("mcs_exit");
    waitFor([&] { return top() == login(); }, "the sign-in screen");
    state("signed_out");
    EXPECT_EQ(layoutFaults, std::vector<std::string>{});
}

// Adding by QR code in the real window: Porch through the camera-password guide and the Wi-Fi guide,
// where a network is chosen from the camera's list and joined; Shed, offline at first, through the
// waiting board. Each road ends on the list, reloaded, with the new camera.
TEST_F(OpenGlJourney, AddingCamerasByTheirQrCodes) {
    ASSERT_NO_FATAL_FAILURE(signIn());
    ASSERT_NO_FATAL_FAILURE(scanQr("Porch"));
    ASSERT_NO_FATAL_FAILURE(porchThroughThePasswordGuide());
    // The network list: the camera scans (its first scan finds nothing yet), then lists what it sees.
    clickText(QString::fromUtf8("\u25BE"));
    waitFor([&] { return drawing("home") != nullptr; }, "the networks Porch sees", 30000);
    state("wifi_list");
    clickText("home");
    EXPECT_EQ(drawingKey("mcs_select_network"), nullptr) << "the list stays open";
    EXPECT_NE(drawing("home"), nullptr) << "the network field";
    typeInto(drawingKey("mcs_please_input_password"), "home-pass");
    clickKey("mcs_apply");
    waitFor([&] { return stub->requests("ccm_net_set").size() >= 2; }, "the network sent");
    // The guide asks every 5 s until the camera joined, then rests 5 s.
    for (int i = 0; i < 6 && !drawingKey("mcs_finish"); ++i) settle(5000);
    ASSERT_NO_FATAL_FAILURE(finishAdding(
        "Porch", 6, {"mcs_action_add_device", "mcs_action_modify_password", "mcs_action_config_wifi"}));

    // Shed answers as offline twice: the waiting board, which probes every 3 s.
    ASSERT_NO_FATAL_FAILURE(scanQr("Shed"));
    clickKey("mcs_action_next");
    waitFor([&] { return drawingKey("mcs_state_wait_device_online") != nullptr; }, "the waiting board");
    state("waiting_board");
    for (int i = 0; i < 4 && !drawingKey("mcs_state_device_online"); ++i) settle(3000);
    waitFor([&] { return drawingKey("mcs_state_device_online") != nullptr; }, "Shed to come online");
    clickKey("mcs_action_next");
    ASSERT_NO_FATAL_FAILURE(finishAdding("Shed", 7, {"mcs_action_add_device"}));
    EXPECT_EQ(layoutFaults, std::vector<std::string>{});
}

// The app settings lie over the list inside the app's window and keep every click and key until
// Done. The clicks of a user at the window's points: the list's menu, Settings, Tone, "3" (the tone
// list stays, with 3 marked), then where Back, a row below and a row above lie; nothing of it
// reaches the list, and the stand-in hears of none of it. After Done the keys typed go to no field.
TEST_F(OpenGlJourney, AppSettingsLieOverTheListAndKeepItsClicks) {
    ASSERT_NO_FATAL_FAILURE(signIn());
    QWidget *main = app->window();
    auto clickAt = [&](QPoint p) {
        QTest::mouseClick(main->windowHandle(), Qt::LeftButton, {}, p);
        flush();
        settle(600);
    };
    auto atPoint = [&](QPoint p) { return main->childAt(p); };
    auto within = [](QWidget *outer, QWidget *w) { return w && (w == outer || outer->isAncestorOf(w)); };
    const size_t sentBefore = stub->requests().size();

    clickAt({24, 22});
    ASSERT_NE(drawingKey("mcs_settings"), nullptr) << "the list's menu " << onScreen();
    clickAt({70, 283});
    waitFor(
        [&] { return page() && page()->class_name() == "IPCSettingsViewController" && pageShown(page()); },
        "the app settings");
    FormViewController *settings = page();
    QPointer<QWidget> layer = win();
    ASSERT_NE(layer.data(), main) << "the settings are the key window";
    EXPECT_EQ(layer->window(), main) << "the settings lie inside the app's window";
    EXPECT_EQ(ui->key_window(), layer);
    state("app_settings");
    // Every point of the window is the settings' own while they are shown.
    for (QPoint p : {QPoint(24, 22), QPoint(120, 273), QPoint(120, 175), QPoint(300, 470), QPoint(5, 300)})
        EXPECT_TRUE(within(layer, atPoint(p))) << "a click at " << p.x() << "," << p.y() << " reaches "
                                               << (atPoint(p) ? describe(atPoint(p)) : "nothing");

    clickAt({120, 191});
    waitFor([&] { return page() != settings && pageShown(page()); }, "the tone list");
    FormViewController *tones = page();
    EXPECT_EQ(tones->root().title(), ui->qtext("mcs_notify_tone"));
    clickAt({120, 219});
    auto *ring = settings->root().find<platform::ui::RadioElement>("ring");
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring->selected_index, 3) << onScreen();
    EXPECT_EQ(page(), tones) << "the tone list went back by itself " << onScreen();
    ASSERT_FALSE(doubles.sounds->events().empty());
    EXPECT_EQ(std::filesystem::path(doubles.sounds->events().back().path).filename(), "msg3.mp3");
    state("tone_chosen");

    // Back, then two rows of the settings: each opens its page or turns, inside the settings.
    clickAt({50, 22});
    waitFor([&] { return pageShown(settings); }, "back on the settings");
    EXPECT_EQ(settings->cell_for(*ring)->detail_label()->text(), "3");
    for (QPoint p : {QPoint(120, 273), QPoint(120, 175)}) {
        clickAt(p);
        EXPECT_EQ(win(), layer.data()) << "the settings closed at " << p.x() << "," << p.y();
        if (page() != settings) {
            click(page()->navigation_controller()->bar()->left_button());
            waitFor([&] { return pageShown(settings); }, "back on the settings");
        }
    }
    EXPECT_EQ(top(), list());
    EXPECT_EQ(drawingKey("mcs_action_next"), nullptr) << "an add form opened " << onScreen();
    state("settings_kept");

    // Done: the list is the window again, and nothing typed now lands in a field.
    std::vector<std::pair<QLineEdit *, QString>> fields;
    for (auto *f : main->findChildren<QLineEdit *>()) fields.emplace_back(f, f->text());
    clickKey("mcs_done");
    waitFor([&] { return win() == main && top() == list(); }, "back on the list");
    EXPECT_TRUE(!layer || layer->isHidden()) << "the settings are still shown";
    keys("12");
    for (auto &[f, text] : fields) EXPECT_EQ(f->text(), text) << "a key reached a field of the list";
    EXPECT_EQ(app->utils()->utils().TAVU_LoadConf()->ring, 3u);

    std::vector<std::string> types;
    for (size_t i = sentBefore; i < stub->requests().size(); ++i) types.push_back(stub->requests()[i].type);
    EXPECT_TRUE(stub->requests("ccm_dev_add").empty()) << "a camera was added that nobody asked for";
    // The app settings send nothing; the list reads on by itself meanwhile, and changes nothing.
    for (const std::string &t : types)
        for (const char *change : {"_add", "_set", "_del", "_ctl", "reboot", "restore", "upgrade"})
            EXPECT_EQ(t.find(change), std::string::npos) << "the settings' clicks sent " << t;
    state("list_again");
    EXPECT_EQ(layoutFaults, std::vector<std::string>{});
}

// The layout check of the states: a control drawn over the middle of another by mistake (the "Sign
// up" button moved onto the sign-in title, or a button of a plain container view laid there) is a
// fault; a board laid over the same title on purpose hides it from the check and is none.
TEST_F(OpenGlJourney, LayoutCheckTellsAControlOverAnotherFromABoard) {
    launch();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(win()));
    settle(600);
    QWidget *title = drawingKey("mcs_app_title");
    QWidget *signUp = drawingKey("mcs_sign_up");
    ASSERT_NE(title, nullptr) << onScreen();
    ASSERT_NE(signUp, nullptr) << onScreen();
    state("sign_in");
    ASSERT_EQ(layoutFaults, std::vector<std::string>{});
    const QRect was = signUp->geometry();
    const QPoint middle = title->mapTo(signUp->parentWidget(), title->rect().center());
    signUp->setGeometry(
        QRect(QPoint(0, 0), was.size()).translated(middle - QRect(QPoint(0, 0), was.size()).center()));
    signUp->raise();
    flush();
    ASSERT_FALSE(onTop(title, title->rect().center())) << "the button lies over the title's middle";
    state("sign_up_over_the_title");
    ASSERT_FALSE(layoutFaults.empty()) << "the check let a button over the title pass";
    const std::string name = ui->text("mcs_app_title");
    bool named = false;
    for (const std::string &f : layoutFaults) named = named || f.find(name) != std::string::npos;
    EXPECT_TRUE(named) << "no fault names the title: " << layoutFaults.front();
    signUp->setGeometry(was);

    // A button over the title inside a plain container view (screens group their controls so):
    // the container draws nothing and is no board; the button still lies over the title.
    layoutFaults.clear();
    auto *group =
        new platform::ui::View(QRect(QPoint(0, 0), title->parentWidget()->size()), title->parentWidget());
    auto *stray = new platform::ui::Button(QRect(0, 0, 120, 30), group);
    stray->set_title("Stray");
    stray->move(middle - QPoint(60, 15));
    group->show();
    group->raise();
    flush();
    ASSERT_FALSE(onTop(title, title->rect().center()));
    state("grouped_button_over_the_title");
    named = false;
    for (const std::string &f : layoutFaults) named = named || f.find(name) != std::string::npos;
    EXPECT_TRUE(named) << "the check took a plain container for a board: "
                       << (layoutFaults.empty() ? std::string("no fault") : layoutFaults.front());
    delete group;

    // A board over the title, as the waiting and summary boards lie over a screen.
    layoutFaults.clear();
    auto *board = new platform::ui::View(QRect(0, title->y() - 20, title->parentWidget()->width(), 120),
                                         title->parentWidget());
    board->set_background(QColor(64, 64, 64));
    board->show();
    board->raise();
    flush();
    ASSERT_FALSE(onTop(title, title->rect().center()));
    state("board_over_the_title");
    EXPECT_EQ(layoutFaults, std::vector<std::string>{});
    delete board;
}

// Porch by its QR code, its camera password changed as a user types it (Return after each field),
// the Wi-Fi guide skipped, then Shed through the waiting board: the owner stays signed in all along
// (one sign-in, no "Password changed"), and the first click on "Choose a picture…" opens the dialog.
TEST_F(OpenGlJourney, AddingShedAfterPorchsPasswordKeepsTheOwnerSignedIn) {
    ASSERT_NO_FATAL_FAILURE(signIn());
    ASSERT_NE(login(), nullptr);
    const QString signInPassword = login()->txtPassword()->text();
    ASSERT_NO_FATAL_FAILURE(scanQr("Porch"));
    clickKey("mcs_action_next");
    waitFor([&] { return drawingKey("mcs_state_device_online") != nullptr; },
            "Porch to ask for its password");
    clickKey("mcs_action_next");
    waitFor([&] { return drawingKey("mcs_input_new_pass") != nullptr; }, "the camera-password guide");
    click(drawingKey("mcs_input_new_pass"));
    keys("porch123");
    key(Qt::Key_Return);
    keys("porch123");
    key(Qt::Key_Return);
    clickKey("mcs_apply");
    waitFor([&] { return drawingKey("mcs_state_modify_pass_success") != nullptr; }, "the password changed");
    settle(5500);
    waitFor([&] { return drawingKey("mcs_action_skip") != nullptr; }, "the Wi-Fi guide");
    state("wifi_guide");
    clickKey("mcs_action_skip");
    ASSERT_NO_FATAL_FAILURE(
        finishAdding("Porch", 6, {"mcs_action_add_device", "mcs_action_modify_password"}));

    ASSERT_NO_FATAL_FAILURE(scanQr("Shed"));
    clickKey("mcs_action_next");
    waitFor([&] { return drawingKey("mcs_state_wait_device_online") != nullptr; }, "the waiting board");
    state("waiting_board");
    for (int i = 0; i < 4 && !drawingKey("mcs_state_device_online"); ++i) settle(3000);
    waitFor([&] { return drawingKey("mcs_state_device_online") != nullptr; }, "Shed to come online");
    clickKey("mcs_action_next");
    ASSERT_NO_FATAL_FAILURE(finishAdding("Shed", 7, {"mcs_action_add_device"}));
    settle(3000);
    EXPECT_EQ(stub->requests("cacs_login_req").size(), 1u) << "the owner was signed in again";
    for (auto &v : svc->verdicts())
        EXPECT_TRUE(v.result != "accounts.sid.invalid" && (v.type != "cacs_login_req" || v.result.empty()))
            << v.type << " refused [" << v.result << "]";
    EXPECT_EQ(drawingKey("mcs_password_expired"), nullptr) << onScreen();
    EXPECT_EQ(login()->txtPassword()->text(), signInPassword) << "keys reached the sign-in screen";
    EXPECT_EQ(top(), list());
    EXPECT_EQ(layoutFaults, std::vector<std::string>{});
}

// The demo's Wi-Fi guide for a camera added by its QR code: the camera joins the network chosen
// from its list with the key the owner typed (not the stand-in's), the guide takes no touches
// while it asks, says "Saved", and the summary lists the Wi-Fi line.
TEST_F(OpenGlJourney, WifiGuideEndsWellForACameraAddedByQr) {
    ASSERT_NO_FATAL_FAILURE(signIn());
    ASSERT_NO_FATAL_FAILURE(scanQr("Porch"));
    ASSERT_NO_FATAL_FAILURE(porchThroughThePasswordGuide());
    clickText(QString::fromUtf8("\u25BE"));
    waitFor([&] { return drawing("home") != nullptr; }, "the networks Porch sees", 30000);
    clickText("home");
    typeInto(drawingKey("mcs_please_input_password"), "our own key");
    clickKey("mcs_apply");
    waitFor([&] { return drawingKey("mcs_request_send") != nullptr; }, "Asking the camera...");
    waitFor([&] { return stub->requests("ccm_net_set").size() >= 2; }, "the network sent");
    state("wifi_asking");
    // While it asks, a click on Skip does nothing.
    QWidget *skip = drawingKey("mcs_action_skip");
    ASSERT_NE(skip, nullptr) << onScreen();
    QTest::mouseClick(win()->windowHandle(), Qt::LeftButton, {}, skip->mapTo(win(), skip->rect().center()));
    flush();
    settle(600);
    EXPECT_NE(drawingKey("mcs_request_send"), nullptr)
        << "the guide took a touch while asking " << onScreen();
    EXPECT_EQ(drawingKey("mcs_finish"), nullptr) << "skipped while asking";
    // The guide asks every 5 s until the camera says it joined.
    for (int i = 0; i < 6 && !drawingKey("mcs_set_successfully"); ++i) settle(5000);
    EXPECT_NE(drawingKey("mcs_set_successfully"), nullptr) << onScreen();
    EXPECT_EQ(drawingKey("mcs_access_server_failed"), nullptr) << onScreen();
    state("wifi_saved");
    const std::vector<cloud_stub::Request> sets = stub->requests("ccm_net_set");
    ASSERT_FALSE(sets.empty());
    EXPECT_EQ(sets.back().get("info_ifs_wifi_client_conf_ssid").value_or(""), "home");
    EXPECT_EQ(sets.back().get("info_ifs_wifi_client_conf_key").value_or(""), "our own key");
    settle(5500);
    ASSERT_NO_FATAL_FAILURE(finishAdding(
        "Porch", 6, {"mcs_action_add_device", "mcs_action_modify_password", "mcs_action_config_wifi"}));
    EXPECT_EQ(layoutFaults, std::vector<std::string>{});
}

// A recording replayed from the record grid plays as long as the grid lists it, with every picture
// the camera sent, and ends with "The end".
TEST_F(OpenGlJourney, ReplayPlaysTheWholeRecording) {
    ASSERT_NO_FATAL_FAILURE(signIn());
    longPress(drawing("Front door"));
    state("long_press_bar");
    clickKey("mcs_playback");
    IPCPageViewController *pages = nullptr;
    waitFor(
        [&] {
            auto *t = dynamic_cast<platform::ui::TabBarController *>(top());
            pages = t ? dynamic_cast<IPCPageViewController *>(t->selected()) : nullptr;
            return pages && pages->alarmList();
        },
        "the messages");
    clickSegment(ui->qtext("mcs_record_2"));
    IPCRecordViewController *records = nullptr;
    waitFor(
        [&] {
            records = pages->recordGrid();
            return records && records->is_visible() && !records->onUpdata() && !records->recordArr().empty();
        },
        "the recordings");
    settle(600);
    TessaroCell *first = nullptr;
    for (auto *c : childrenOf<TessaroCell>(records->gridView()))
        if (c->index() == 0 && onTop(c, c->rect().center())) first = c;
    ASSERT_NE(first, nullptr) << onScreen();
    // The grid lists it as long as it is.
    const QString length = QString("00:%1").arg(kShortRecordingMs / 1000, 2, 10, QChar('0'));
    bool listed = false;
    for (QLabel *l : first->findChildren<QLabel *>()) listed = listed || l->text().startsWith(length);
    EXPECT_TRUE(listed) << onScreen();
    state("records");
    const size_t before = cam.lines("\"streamed\"").size();
    click(first);
    // From the click on the app's clock moves at the pace of the wall clock: settling moves it
    // 50 ms a turn, which plays the recording out, and closes its channel, before the counting
    // thread below could look.
    auto *replay = [&]() -> IPCViewController * {
        IPCViewController *r = nullptr;
        inRealTime(10000, [&] { return (r = dynamic_cast<IPCViewController *>(top())) && r->chlId() > 0; });
        return r;
    }();
    ASSERT_NE(replay, nullptr) << onScreen();
    // The pictures the app received, as its engine counts them, until the replay's channel closed
    // (the engine drops the channel, and its count, as it tells the close). A thread of the test
    // asks every 5 ms: the main thread, drawing between its looks, may look again only after the
    // close under load.
    MMediaEngine *engine = replay->engine();
    ASSERT_NE(engine, nullptr);
    const int64_t chl = replay->chlId();
    std::atomic<int64_t> frames{0};
    std::atomic<bool> ended{false};
    std::thread counter([&] {
        const std::regex framesIn("video_frames\"?:([0-9]+)");
        for (int i = 0; i < 8000 && !ended; ++i) {
            if (MMediaEngineEventPtr q = engine->ctrl(chl, "query", "{}")) {
                std::smatch m;
                const std::string text = q->data().value_or("");
                if (std::regex_search(text, m, framesIn))
                    frames = std::max<int64_t>(frames, std::stoll(m[1]));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const bool reachedEnd = inRealTime(30000, [&] { return drawingKey("mcs_the_end") != nullptr; });
    ended = true;
    counter.join();
    ASSERT_TRUE(reachedEnd) << "never came: the replay to reach its end " << onScreen();
    state("replay_end");
    const std::string streamed = cam.wait("\"streamed\"", 5000, before + 1);
    ASSERT_FALSE(streamed.empty()) << "the camera never finished sending";
    const int64_t sent = CameraPeer::number(streamed, "video");
    EXPECT_EQ(sent, kShortRecordingMs * 25 / 1000) << "the camera sent as long as the grid lists";
    // The test asks many times a second: the pictures of the last moment before the close at
    // most are not counted.
    EXPECT_GE(frames.load(), sent - 3) << "pictures lost";
    EXPECT_LE(frames.load(), sent);
    EXPECT_FALSE(coloursAcrossTheMiddle() < 6) << "the replay's last picture is not shown";
    clickKey("mcs_back");
    settle(600);
    EXPECT_EQ(layoutFaults, std::vector<std::string>{});
}

// The device list shows the online cameras' pictures (frames of the camera's media, as the demo
// answers them), and no cell keeps its loading indicator once the list is back on top: after a
// camera played, and after one that does not play (Office asks for its password again).
TEST_F(OpenGlJourney, ListShowsTheCamerasPicturesAndNoSpinnerStays) {
    // The demo's frames, made from the camera's media as scripts/run makes them.
    const std::string frames = folder + "/frames";
    std::filesystem::create_directories(frames + "/full");
    std::filesystem::create_directories(frames + "/thumb");
    int rc = -1;
    test_support::run("ffmpeg -v error -y -i '" + liveMedia().h264 + "' -vf fps=1 -q:v 3 '" + frames +
                          "/full/%02d.jpg' && ffmpeg -v error -y -i '" + liveMedia().h264 +
                          "' -vf fps=1,scale=160:90 -q:v 4 '" + frames + "/thumb/%02d.jpg' 2>&1",
                      &rc);
    ASSERT_EQ(rc, 0) << "ffmpeg";
    std::string why;
    std::shared_ptr<const cloud_stub::DemoFrames> loaded = cloud_stub::DemoFrames::load(frames, &why);
    ASSERT_TRUE(loaded) << why;
    svc->set_picture_source(cloud_stub::demo_frames_source(loaded));
    ASSERT_NO_FATAL_FAILURE(signIn());
    auto cellOf = [&](const char *nick) { return list()->getCellByDevID(cloud_stub::demo_sn(nick)); };
    // Colours along a row through the upper part of a cell's picture, as the window shows it.
    auto coloursIn = [&](IPCGridViewCell *c) {
        const QImage img = QGuiApplication::primaryScreen()->grabWindow(win()->winId()).toImage();
        const QPoint at = c->mapTo(win(), QPoint(0, c->height() / 4));
        std::set<QRgb> seen;
        for (int x = 2; x < c->width() - 2; x += 2) seen.insert(img.pixel(at.x() + x, at.y()) & 0xF0F0F0);
        return seen.size();
    };
    const std::vector<const char *> online = {"Front door", "Garden", "Hallway"};
    waitFor(
        [&] {
            for (const char *n : online)
                if (coloursIn(cellOf(n)) < 6) return false;
            return true;
        },
        "the cameras' pictures in the list");
    state("list_pictures");
    for (const char *n : {"Garage", "Office"})
        EXPECT_EQ(cellOf(n)->backgroundView()->image(), ui->image_named("camera_logo.png")) << n;

    // A camera that played: back on the list, its indicator has stopped.
    clickText("Front door");
    waitFor([&] { return live() && live()->is_visible() && top()->view()->pos() == QPoint(0, 0); },
            "the live screen");
    clickKey("mcs_back");
    waitFor([&] { return top() == list() && list()->view()->pos() == QPoint(0, 0); }, "back on the list");
    settle(600);
    EXPECT_FALSE(cellOf("Front door")->actindView()->isVisible()) << "a spinner stays on Front door";
    // Office does not play: it asks for its password again; back from there, no spinner either.
    clickText("Office");
    waitFor([&] { return top() != list() && drawingKey("mcs_action_next"); }, "Office's password form");
    state("office_password");
    EXPECT_TRUE(cellOf("Office")->loading()) << "the tapped camera's action is under way";
    clickKey("mcs_cancel");
    waitFor([&] { return top() == list() && list()->view()->pos() == QPoint(0, 0); }, "back on the list");
    settle(600);
    for (auto &d : app->agent()->devList().ary())
        EXPECT_FALSE(list()->getCellByDevID(d->serialNumber.value_or(""))->actindView()->isVisible())
            << d->nick.value_or("") << ": a spinner stays";
    state("list_after_office");

    // The long-press bar stands over the pictures, clear of the captions of its row.
    longPress(drawing("Garden"));
    platform::ui::View *bar = list()->editMenu().bar();
    ASSERT_NE(bar, nullptr);
    const QRect barAt(bar->mapTo(win(), QPoint(0, 0)), bar->size());
    for (const char *n : {"Front door", "Garden"}) {
        platform::ui::View *strip = cellOf(n)->textLabelBackgroundView();
        EXPECT_FALSE(barAt.intersects(QRect(strip->mapTo(win(), QPoint(0, 0)), strip->size())))
            << "the bar covers " << n << "'s caption";
    }
    state("long_press_bar");
    EXPECT_EQ(layoutFaults, std::vector<std::string>{});
}

}  // namespace
}  // namespace ipc::testing
