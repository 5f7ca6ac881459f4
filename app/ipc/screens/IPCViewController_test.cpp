#include "app/ipc/screens/IPCViewController.h"

#include <QTest>

#include "app/ipc/screens/IPCAlarmTableViewController.h"
#include "app/ipc/screens/MainStoryboard.h"
#include "app/ipc/screens/live_testing.h"
#include "app/ipc/widgets/xToastView.h"
#include "platform/audio/testing_alsa_file.h"

namespace ipc::testing {
namespace {

using platform::ui::alpha;

struct Live : LiveFixture {
    // The toasts shown over the live screen now, by text.
    std::vector<std::string> toasts() {
        std::vector<std::string> out;
        for (QWidget *w : live()->view()->findChildren<QWidget *>())
            if (auto *t = dynamic_cast<xToastView *>(w); t && !t->dismissed())
                out.push_back(t->label()->text().toStdString());
        return out;
    }
    std::string data(const cloud_stub::Request &r, const char *key) const {
        return r.get(key).value_or("<none>");
    }
    // A swipe over the screen's view by (dx, dy) from its centre.
    void swipe(double dx, double dy) {
        QWidget *v = live()->view();
        const QPoint from(v->width() / 2, v->height() / 2);
        QTest::mousePress(v, Qt::LeftButton, {}, from);
        QTest::mouseMove(v, from + QPoint(int(dx / 2), int(dy / 2)));
        QTest::mouseRelease(v, Qt::LeftButton, {}, from + QPoint(int(dx), int(dy)));
        flush();
    }
};

// Tapping Front door asks for its live stream with the budget's frame rate, the camera hears from
// the engine's receive channel, video arrives and the speed shows.
TEST_F(Live, TapPlaysTheCameraLive) {
    open();
    IPCViewController *v = live();
    EXPECT_EQ(v->tab_bar_item().title.toStdString(), text("mcs_play"));
    EXPECT_FALSE(v->tab_bar_item().selected_image.isNull());
    ASSERT_TRUE(settleUntil([&] { return !sent("ccm_play").empty(); }));
    const cloud_stub::Request play = sent("ccm_play").front();
    EXPECT_EQ(data(play, "token"), "p1");
    EXPECT_EQ(data(play, "setup_fps"), std::to_string([&] {
                  const int64_t b = app->utils()->utils().TAVU_GetFpsBudget(160, 90);
                  return b >= 1 && b <= 24 ? b : 0;
              }()));
    EXPECT_EQ(data(play, "sess_sn"), "demo01");
    const std::string channel = camLine("\"event\":\"channel\"");
    EXPECT_NE(channel.find("\"from\":\"rtdp_recv\""), std::string::npos) << channel;
    EXPECT_NE(channel.find("\"src\":\"rtdp://" + cam.address() + "/live/demo01\""), std::string::npos)
        << channel;
    waitPlaying();
    EXPECT_FALSE(v->activityIndicator()->is_animating());
    EXPECT_TRUE(v->activityIndicator()->isHidden());
    EXPECT_EQ(v->speakerIsMute(), 1);
    EXPECT_TRUE(v->timerRunning());
    // Three ticks: the label shows kilobytes per second, capital K without a relay. The speed is
    // what came between ticks over the screen's clock, which is the test's, while the camera sends
    // on the machine's: a second of that passes before each tick (three ticks in a row took 60 ms,
    // and on a busy machine what came in so short a time made less than 1 KB a second).
    for (int tick = 0; tick < 3; ++tick) {
        const auto second = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        pumpUntil([&] { return std::chrono::steady_clock::now() >= second; }, 2000);
        advance(1000);
    }
    const QString label = v->speedLabel()->text();
    EXPECT_TRUE(label.endsWith("KB")) << label.toStdString();
    EXPECT_GT(label.chopped(2).toLongLong(), 0) << label.toStdString();
    EXPECT_GE(v->ctrlPlayCheckCounts(), 3);
    shot("live_front_door");
}

// The requests the stand-in saw from the `from`th on, by type, but the message queue's (its long
// poll runs by itself).
std::vector<std::string> typesSince(const cloud_stub::Server &stub, size_t from) {
    std::vector<std::string> out;
    const std::vector<cloud_stub::Request> all = stub.requests();
    for (size_t i = from; i < all.size(); ++i)
        if (all[i].type.rfind("mmq_", 0) != 0) out.push_back(all[i].type);
    return out;
}

// A live camera that goes away has no end: the screen says the camera is not sending and asks
// for the stream again every 3 s of its clock while no try reaches the camera, sending nothing but
// the play request. The camera back on its port, the picture comes again without a tap.
TEST_F(Live, CameraThatWentIsAskedForAgainUntilItIsBack) {
    open();
    waitPlaying();
    IPCViewController *v = live();
    const size_t before = stub->requests().size();
    cam.stop();
    const QString notSending = ui->qtext("mcs_camera_not_sending");
    EXPECT_EQ(notSending.toStdString(), "The camera is not sending");
    ASSERT_TRUE(settleUntil([&] { return v->speedLabel()->text() == notSending; }, 30000))
        << v->speedLabel()->text().toStdString();
    EXPECT_TRUE(v->reopenScheduled());
    EXPECT_EQ(v->chlId(), 0);
    // Each try waits its 3 s on the screen's clock (the label showed within 50 ms of the first's
    // start); one that nobody answers is made again.
    const size_t plays = sent("ccm_play").size();
    advance(IPCViewController::kReopenMs - 150);
    EXPECT_EQ(sent("ccm_play").size(), plays) << "asked again before its time";
    for (size_t n = 1; n <= 2; ++n) {
        advance(n == 1 ? 200 : IPCViewController::kReopenMs);
        EXPECT_TRUE(pumpUntil([&] { return sent("ccm_play").size() == plays + n; }, 10000))
            << "try " << n << " not made";
        EXPECT_TRUE(pumpUntil([&] { return v->chlId() > 0; }, 10000)) << "try " << n << " made no channel";
        EXPECT_EQ(v->speedLabel()->text(), notSending) << "the label while it tries";
    }

    // Back on the same port: a try reaches it and the pictures come. Each try is given real time
    // for the camera to answer before the screen's clock moves on to the next.
    CameraPeer back;
    ASSERT_TRUE(back.start(cameraArgs(), cam.port()));
    bool came = false;
    for (int i = 0; i < 8 && !came; ++i) {
        came = pumpUntil([&] { return v->chlId() > 0 && !v->reopening(); }, 2000);
        if (!came) advance(IPCViewController::kReopenMs);
    }
    ASSERT_TRUE(came) << "the camera's pictures never came back; the label says "
                      << v->speedLabel()->text().toStdString();
    EXPECT_FALSE(back.lines("\"event\":\"channel\"").empty()) << "no channel to the camera back";
    EXPECT_FALSE(v->reopenScheduled());
    EXPECT_NE(v->speedLabel()->text(), notSending) << "the label once the pictures came";
    const size_t tries = sent("ccm_play").size();
    advance(2000);
    EXPECT_NE(v->speedLabel()->text(), notSending);
    EXPECT_EQ(sent("ccm_play").size(), tries) << "asked again with the camera back";
    // Nothing but the play requests of the tries went out meanwhile.
    const std::vector<std::string> types = typesSince(*stub, before);
    EXPECT_FALSE(types.empty());
    for (const std::string &t : types) EXPECT_EQ(t, "ccm_play");
}

// What a camera of the demo declares, changed before the screen opens.
void changeCamera(cloud_stub::Service &svc, const char *nick,
                  const std::function<void(cloud_stub::Camera &)> &fn) {
    cloud_stub::Camera c = *svc.camera(cloud_stub::demo_sn(nick));
    fn(c);
    svc.add_camera(c);
}

// Swipes turn and tilt the camera by the view's size and the zoom; a tap tilts by nothing; the
// indicator turns until every request has its answer.
TEST_F(Live, PanTiltBySwipes) {
    open();
    waitPlaying();
    IPCViewController *v = live();
    platform::ui::set_frame(v->view(), QRect(0, 0, 320, 480));
    struct Case {
        const char *what;
        double dx, dy, zoom;
        int64_t x, y;
    } cases[] = {
        {"100 left", -100, 0, 1, 46, 0},
        {"100 left at zoom 2", -100, 0, 2, 23, 0},
        {"90 down", 0, 90, 1, 0, 8},
        {"a tap", 0, 0, 1, 0, 0},
    };
    v->engine()->setScale_max(4);
    for (const Case &c : cases) {
        v->engine()->setScale(float(c.zoom));
        const size_t before = sent("ccm_ptz_ctl").size();
        swipe(c.dx, c.dy);
        ASSERT_TRUE(settleUntil([&] {
            return sent("ccm_ptz_ctl").size() == before + 1 && v->inPTZMoving() == 0;
        })) << c.what;
        const cloud_stub::Request r = sent("ccm_ptz_ctl").back();
        EXPECT_EQ(data(r, "trans_pan_tilt_x"), std::to_string(c.x)) << c.what;
        EXPECT_EQ(data(r, "trans_pan_tilt_y"), std::to_string(c.y)) << c.what;
        EXPECT_EQ(data(r, "token"), "ptz0");
        EXPECT_EQ(data(r, "speed_pan_tilt_x"), "50");
        EXPECT_EQ(data(r, "speed_pan_tilt_y"), "25");
        EXPECT_FALSE(v->progressIndicator()->is_animating()) << c.what;
    }
    v->engine()->setScale(1);
    // The tap also showed or hid the controls, with touches kept out for 0.5 s.
    advance(600);
    // Two quick swipes, the first answered late: the indicator keeps turning until both answered.
    stub->set_delay("ccm_ptz_ctl", 1500);
    swipe(-100, 0);
    ASSERT_TRUE(settleUntil([&] { return sent("ccm_ptz_ctl").size() == 5; }));
    stub->set_delay("ccm_ptz_ctl", 0);
    swipe(0, 90);
    EXPECT_EQ(v->inPTZMoving(), 2);
    ASSERT_TRUE(pumpUntil([&] { return v->inPTZMoving() == 1; }, 10000));
    EXPECT_TRUE(v->progressIndicator()->is_animating()) << "one answer is still to come";
    ASSERT_TRUE(pumpUntil([&] { return v->inPTZMoving() == 0; }, 10000));
    EXPECT_FALSE(v->progressIndicator()->is_animating());
}

// The snapshot shows in the viewer; a second tap meanwhile sends nothing; the picture is saved to
// the album (the access refusal alerts), and mailed.
TEST_F(Live, SnapshotViewerAlbumAndMail) {
    open();
    waitPlaying();
    IPCViewController *v = live();
    stub->set_delay("ccm_snapshot", 300);
    tap(v->pictureButton());
    tap(v->pictureButton());
    EXPECT_TRUE(v->progressIndicator()->is_animating());
    ASSERT_TRUE(settleUntil([&] { return v->photoView() != nullptr; }));
    EXPECT_EQ(sent("ccm_snapshot").size(), 1u);
    EXPECT_EQ(v->onPicture(), 0);
    advance(1000);
    const QImage pic = v->photoView()->scrollView()->photo()->image();
    ASSERT_FALSE(pic.isNull());
    const QColor c = pic.pixelColor(pic.width() / 2, pic.height() / 4);
    EXPECT_NEAR(c.red(), 200, 12);
    EXPECT_NEAR(c.green(), 64, 12);
    EXPECT_NEAR(c.blue(), 48, 12);
    EXPECT_TRUE(tabs()->tab_bar()->isHidden());
    shot("live_snapshot");

    // Save: one picture in the album, and the toast.
    v->sharePhotoView();
    ASSERT_TRUE(v->shareSheet());
    EXPECT_EQ(v->shareSheet()->button_title(0).toStdString(), text("mcs_save"));
    EXPECT_EQ(v->shareSheet()->button_title(1), "E-mail");
    EXPECT_EQ(v->shareSheet()->button_title(2).toStdString(), text("mcs_exit"));
    v->shareSheet()->press(0);
    advance(100);
    ASSERT_EQ(doubles.album->saved().size(), 1u);
    EXPECT_EQ(doubles.album->saved()[0], pic);
    EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_saved_successfully")});
    advance(2000);
    // Access refused: the alert that says so.
    doubles.album->set_result(platform::ui::kAlbumAccessDenied);
    v->sharePhotoView();
    v->shareSheet()->press(0);
    advance(100);
    ASSERT_TRUE(v->albumAlert() && v->albumAlert()->visible());
    EXPECT_EQ(v->albumAlert()->title().toStdString(), text("mcs_please_allow_access_album"));
    EXPECT_EQ(v->albumAlert()->message().toStdString(), text("mcs_ios_privacy_setting_for_photo_prompt"));
    EXPECT_EQ(v->albumAlert()->button_title(0).toStdString(), text("mcs_i_know"));
    v->albumAlert()->press(0);
    doubles.album->set_result(platform::ui::kAlbumBusy);
    v->sharePhotoView();
    v->shareSheet()->press(0);
    advance(100);
    EXPECT_EQ(v->albumAlert()->title().toStdString(), text("mcs_save_failed"));
    EXPECT_EQ(v->albumAlert()->message().toStdString(), text("mcs_busy_when_write"));
    v->albumAlert()->press(0);
    // Mail: the picture as a JPEG attachment, the nick as body; a failed sending says so.
    doubles.mail->result = platform::ui::MailResult::failed;
    v->sharePhotoView();
    v->shareSheet()->press(1);
    advance(100);
    ASSERT_EQ(doubles.mail->drafts.size(), 1u);
    const platform::ui::MailDraft &d = doubles.mail->drafts[0];
    EXPECT_EQ(d.subject, "Snapshot");
    EXPECT_EQ(d.body, "Front door");
    ASSERT_EQ(d.attachments.size(), 1u);
    EXPECT_EQ(d.attachments[0].name, "photo.jpg");
    EXPECT_EQ(d.attachments[0].mime, "jpg");
    EXPECT_EQ(d.attachments[0].data.substr(0, 2), "\xff\xd8");
    EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_fail")});
    // Closing the viewer brings the tab bar back; a failed snapshot says so.
    v->closePhotoView();
    advance(1000);
    EXPECT_EQ(v->photoView(), nullptr);
    EXPECT_FALSE(tabs()->tab_bar()->isHidden());
    advance(2000);
    svc->fail_next("ccm_snapshot", 1, "dev.offline");
    tap(v->pictureButton());
    ASSERT_TRUE(settleUntil([&] { return v->onPicture() == 0; }));
    EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_snapshot_failed")});
    EXPECT_EQ(v->photoView(), nullptr);
}

// Recording: keep "60000", the marks and the blink; stop; a camera whose card is not ready, and a
// failure without a text, say so, and the button takes taps again in every case.
TEST_F(Live, RecordingOnTheCamera) {
    open();
    waitPlaying();
    IPCViewController *v = live();
    tap(v->recordButton());
    EXPECT_EQ(v->isHandleRecord(), 1);
    tap(v->recordButton());
    ASSERT_TRUE(settleUntil([&] { return v->isHandleRecord() == 0; }));
    ASSERT_EQ(sent("ccm_record_task_set").size(), 1u) << "the locked button sent nothing more";
    EXPECT_EQ(data(sent("ccm_record_task_set")[0], "task_keep"), "60000");
    EXPECT_TRUE(app->agent()->isRecording());
    EXPECT_DOUBLE_EQ(alpha(v->recordButton()), 0.1);
    EXPECT_DOUBLE_EQ(alpha(v->recording()), 1.0);
    EXPECT_TRUE(v->blinkRunning());
    // The blinking mark steps by 0.2 every 0.1 s: down to 0 first, up to 1, down again.
    std::vector<double> steps;
    for (int i = 0; i < 8; ++i) {
        p->manual_loop().advance(100);
        steps.push_back(std::round(alpha(v->recording2()) * 10) / 10);
    }
    EXPECT_EQ(steps, (std::vector<double>{0, 0.2, 0.4, 0.6, 0.8, 1.0, 0.8, 0.6}));
    tap(v->recordButton());
    ASSERT_TRUE(
        settleUntil([&] { return sent("ccm_record_task_set").size() == 2 && v->isHandleRecord() == 0; }));
    EXPECT_EQ(data(sent("ccm_record_task_set")[1], "task_keep"), TAVUAgent::kStopValue);
    EXPECT_FALSE(app->agent()->isRecording());
    EXPECT_DOUBLE_EQ(alpha(v->recordButton()), 0.5);
    EXPECT_DOUBLE_EQ(alpha(v->recording()), 0);
    EXPECT_DOUBLE_EQ(alpha(v->recording2()), 0);
    EXPECT_FALSE(v->blinkRunning());
    advance(2000);
    // A failure without a text: the fail toast.
    svc->fail_next("ccm_record_task_get", 1, "dev.offline");
    tap(v->recordButton());
    ASSERT_TRUE(settleUntil([&] { return v->isHandleRecord() == 0; }));
    EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_fail")});
    advance(2000);
    // An answer after the screen left still unlocks the button.
    auto keep = std::static_pointer_cast<IPCViewController>(v->shared_from_this());
    stub->set_delay("ccm_record_task_get", 800);
    tap(v->recordButton());
    tap(v->backButton());
    advance(500);
    EXPECT_EQ(top(), list());
    ASSERT_TRUE(pumpUntil([&] { return keep->isHandleRecord() == 0; }, 10000));
    EXPECT_FALSE(keep->active());
}

TEST_F(Live, CardNotReadyShowsItsText) {
    open("Garden");
    IPCViewController *v = live();
    tap(v->recordButton());
    ASSERT_TRUE(
        settleUntil([&] { return !sent("ccm_record_task_get").empty() && v->isHandleRecord() == 0; }));
    EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_sdcard_not_ready")});
    EXPECT_TRUE(sent("ccm_record_task_set").empty());
}

// The image board shows the camera's settings, sends one request 0.5 s after the last of three
// movements (shown at the next opening), closes 5 s after the last movement, sends the reset values,
// and a new stream size restarts the stream.
TEST_F(Live, ImageBoard) {
    changeCamera(*svc, "Front door", [](cloud_stub::Camera &c) {
        ASSERT_TRUE(c.set_setting("image", "brightness", "61"));
        ASSERT_TRUE(c.set_setting("image", "mode", "night"));
    });
    open();
    waitPlaying();
    IPCViewController *v = live();
    tap(v->imageSettingsButton());
    ASSERT_NE(v->controlBoard(), nullptr);
    xControlBoard *b = v->controlBoard();
    advance(400);
    ASSERT_TRUE(settleUntil([&] { return b->slider(1)->value() == 61; }));
    EXPECT_EQ(b->slider(2)->value(), 65);
    EXPECT_EQ(b->slider(4)->value(), 70);
    EXPECT_EQ(b->slider(8)->value(), 20);
    EXPECT_EQ(b->modeControl()->selected_index(), 2);
    EXPECT_EQ(b->sizeControl()->selected_index(), -1) << "nothing stored";
    EXPECT_EQ(b->geometry(), QRect(10, 30, 300, 280));
    EXPECT_EQ(b->allowPosition(), v->imageSettingsButton()->x() + 16 - 10);
    shot("live_image_board");
    // Three movements within 0.5 s.
    xSlider *contrast = b->slider(4);
    for (int x : {40, 80, 120}) {
        const QPoint from = contrast->thumbCenter().toPoint();
        QTest::mousePress(contrast, Qt::LeftButton, {}, from);
        QTest::mouseMove(contrast, QPoint(x, from.y()));
        QTest::mouseRelease(contrast, Qt::LeftButton, {}, QPoint(x, from.y()));
        flush();
        p->manual_loop().advance(100);
    }
    const double want = contrast->value();
    p->manual_loop().advance(380);
    flush();
    EXPECT_TRUE(sent("ccm_img_set").empty());
    advance(40);
    ASSERT_TRUE(pumpUntil([&] { return sent("ccm_img_set").size() == 1; }));
    char six[32];
    std::snprintf(six, sizeof six, "%f", want);
    const cloud_stub::Request set = sent("ccm_img_set")[0];
    EXPECT_EQ(data(set, "token"), "vs0");
    EXPECT_EQ(data(set, "conf_brightness"), "61.000000");
    EXPECT_EQ(data(set, "conf_color_saturation"), "65.000000");
    EXPECT_EQ(data(set, "conf_contrast"), six);
    EXPECT_EQ(data(set, "conf_sharpness"), "20.000000");
    EXPECT_EQ(data(set, "conf_mode"), "night");
    // Closed 5 s after the last movement.
    advance(4000);
    EXPECT_NE(v->controlBoard(), nullptr);
    advance(700);
    EXPECT_EQ(v->controlBoard(), nullptr);
    // The next opening shows what was sent.
    tap(v->imageSettingsButton());
    b = v->controlBoard();
    ASSERT_TRUE(settleUntil([&] { return b->slider(4)->value() == std::round(want); }));
    // Reset: the start values and "auto", at once.
    tap(b->resetButton());
    ASSERT_TRUE(settleUntil([&] { return sent("ccm_img_set").size() == 2; }));
    const cloud_stub::Request reset = sent("ccm_img_set")[1];
    EXPECT_EQ(data(reset, "conf_brightness"), "50.000000");
    EXPECT_EQ(data(reset, "conf_color_saturation"), "65.000000");
    EXPECT_EQ(data(reset, "conf_contrast"), "75.000000");
    EXPECT_EQ(data(reset, "conf_sharpness"), "20.000000");
    EXPECT_EQ(data(reset, "conf_mode"), "auto");
    EXPECT_EQ(b->slider(1)->value(), 50);
    EXPECT_EQ(b->modeControl()->selected_index(), 0);
    // The board stays open without movements; a new size stores profile 2 and plays again.
    advance(6000);
    ASSERT_EQ(v->controlBoard(), b);
    // Looked at before the main loop runs: the new stream may come at its first pass.
    QTest::mouseClick(b->sizeControl(), Qt::LeftButton, {}, b->sizeControl()->segment_rect(1).center());
    EXPECT_EQ(v->controlBoard(), nullptr);
    EXPECT_EQ(app->utils()->utils().TAVU_LoadConf()->profile_id, 2u);
    EXPECT_EQ(v->curProfileID(), 2);
    EXPECT_TRUE(v->activityIndicator()->is_animating());
    EXPECT_EQ(v->chlId(), 0) << "the old channel is gone";
    flush();
    ASSERT_TRUE(settleUntil([&] { return sent("ccm_play").size() == 2; }));
    EXPECT_EQ(data(sent("ccm_play")[1], "token"), "p2");
    EXPECT_FALSE(camLine("\"event\":\"channel\"", 2).empty()) << "a second link" << [&] {
        std::string all;
        for (const std::string &l : cam.lines("")) all += l + "\n";
        return all;
    }();
    // The picture returns: video arrived on the new channel.
    ASSERT_TRUE(settleUntil([&] { return v->chlId() > 0 && !v->activityIndicator()->is_animating(); }));
}

// The Wi-Fi board tells the camera's network, goes after 5 s, and its button opens the camera's
// network settings in the device list's extra window.
TEST_F(Live, WifiBoard) {
    open();
    IPCViewController *v = live();
    EXPECT_TRUE(v->wifiButton()->isHidden()) << "hidden while the screen shows";
    tap(v->statusView());
    ASSERT_NE(v->wifiBoard(), nullptr);
    EXPECT_EQ(v->wifiBoard()->labwifi()->text(), "home 80%");
    EXPECT_EQ(v->wifiBoard()->geometry().width(), 250);
    EXPECT_EQ(v->wifiBoard()->allowPosition(), v->wifiButton()->x() + 16 - v->wifiBoard()->x());
    advance(4900);
    EXPECT_NE(v->wifiBoard(), nullptr);
    advance(400);
    EXPECT_EQ(v->wifiBoard(), nullptr);
    // The image button closes an open Wi-Fi board only.
    tap(v->statusView());
    tap(v->imageSettingsButton());
    EXPECT_EQ(v->wifiBoard(), nullptr);
    EXPECT_EQ(v->controlBoard(), nullptr);
    advance(500);
    tap(v->statusView());
    tap(v->wifiBoard()->settingsButton());
    ASSERT_NE(list()->extraWindow(), nullptr);
    EXPECT_EQ(app->curr_snDev, "demo01");
    list()->RestoreRootView();
    advance(100);
}

TEST_F(Live, ButtonsByFirmwareAndLaunchFlags) {
    changeCamera(*svc, "Front door", [](cloud_stub::Camera &c) { c.img_ver = "13.05.01.00.00"; });
    open();
    IPCViewController *v = live();
    EXPECT_FALSE(v->isNewRecordVersion());
    for (auto *b : {v->recordButton(), v->pictureButton(), v->imageSettingsButton(), v->videoButton()})
        EXPECT_TRUE(b->isHidden());
    for (auto *b : {v->speakerButton(), v->micButton()}) EXPECT_FALSE(b->isHidden());
    EXPECT_TRUE(v->shopButton()->isHidden()) << "brosvik is false";
    tap(v->backButton());
    advance(500);
    // A handing-over app's disableAll.
    app->disable.disableAll = true;
    tap(list()->getCellByDevID("demo03"));
    ASSERT_TRUE(settleUntil([&] { return live() && live()->is_visible(); }));
    v = live();
    EXPECT_TRUE(v->isNewRecordVersion());
    for (auto *b : {v->speakerButton(), v->micButton(), v->recordButton(), v->pictureButton(),
                    v->imageSettingsButton()})
        EXPECT_TRUE(b->isHidden());
    EXPECT_FALSE(v->videoButton()->isHidden());
}

// The talk channel goes with the screen: the camera sees both links closed; the screen that comes
// back has no talk channel.
TEST_F(Live, LeavingWhileTalkingClosesBothLinks) {
    open();
    waitPlaying();
    IPCViewController *v = live();
    tap(v->micButton());
    ASSERT_TRUE(settleUntil([&] { return v->chlIdAudioOut() > 0; }));
    const cloud_stub::Request talk = sent("ccm_talk")[0];
    EXPECT_EQ(data(talk, "setup_trans_proto"), "rtdp");
    EXPECT_EQ(data(talk, "token"), "");
    EXPECT_FALSE(cam.wait("\"role\":\"talk\"", 10000).empty());
    tap(v->backButton());
    advance(500);
    EXPECT_EQ(top(), list());
    const std::string first = cam.wait("\"closed\"", 10000), second = cam.wait("\"closed\"", 10000, 2);
    EXPECT_FALSE(first.empty());
    EXPECT_FALSE(second.empty());
    tap(list()->getCellByDevID("demo01"));
    ASSERT_TRUE(settleUntil([&] { return live() && live()->is_visible(); }));
    EXPECT_EQ(live()->chlIdAudioOut(), 0);
    EXPECT_EQ(live()->inAudioOuting(), 0);
}

// An engine channel that cannot be made: the media view goes and the screen leaves by itself.
TEST_F(Live, EngineFailureLeavesTheScreen) {
    changeCamera(*svc, "Front door",
                 [](cloud_stub::Camera &c) { c.play_url = "rtdp://no.such.host.invalid/live"; });
    launch();
    signInDemo();
    tap(list()->getCellByDevID("demo01"));
    ASSERT_TRUE(settleUntil([&] { return sent("ccm_play").size() == 1 && top() == list(); }, 10000));
    EXPECT_EQ(app->curr_snDev, "demo01");
}

// The messages and settings actions present their scenes.
TEST_F(Live, MessagesAndSettingsScenes) {
    open();
    IPCViewController *v = live();
    tap(v->videoButton());
    advance(500);
    ASSERT_EQ(top()->class_name(), "IPCAlarmTableViewController");
    tap(dynamic_cast<IPCAlarmTableViewController *>(top())->backBtn());
    advance(500);
    EXPECT_EQ(top(), tabs());
    tap(v->optionButton());
    advance(1100);
    EXPECT_DOUBLE_EQ(alpha(v->optionPanel()), 1.0);
    tap(v->settingsButton());
    advance(500);
    EXPECT_EQ(top()->class_name(), "DeviceSettingsViewController");
}

// Replay of a recording from the URL and speed set from outside: "play" goes before the first
// "query", and the end of the recording shows.
TEST_F(Live, ReplayPlaysTheRecordingToItsEnd) {
    launch();
    signInDemo();
    // The camera's list picture is there: a live view would show it until its video came.
    const std::string thumb =
        ui->platform().paths().document_path(std::string(TAVUAgent::kThumbnailFolder) + "/demo01.jpg");
    ASSERT_TRUE(settleUntil([&] { return std::filesystem::exists(thumb); }, 10000)) << thumb;
    app->curr_snDev = "demo01";
    app->is_replay = 1;
    auto v = std::make_shared<IPCViewController>(*ui, *app);
    v->url = "rtdp://" + cam.address() + "/replay/t1";
    v->standSpeedBytes = live::kReplayStandSpeedBytes;
    list()->present(v, false);
    advance(100);
    // The replay shows none of the live camera's pictures before its own first one.
    EXPECT_TRUE(v->stillImage()->image().isNull()) << "the camera's list picture over the replay";
    EXPECT_TRUE(v->playControlPanel()->isHidden());
    EXPECT_TRUE(v->micButton()->isHidden());
    EXPECT_TRUE(sent("ccm_play").empty());
    const std::string channel = cam.wait("\"event\":\"channel\"", 10000);
    EXPECT_NE(channel.find("\"role\":\"replay\""), std::string::npos) << channel;
    ASSERT_GT(v->chlId(), 0);
    advance(1000);
    advance(1000);
    ASSERT_GE(v->ctrlPlayCheckCounts(), 2);
    const std::string ctrl = cam.wait("\"ctrl\"", 10000);
    EXPECT_NE(ctrl.find("\"sub\":\"play\""), std::string::npos) << ctrl;
    ASSERT_TRUE(
        settleUntil([&] { return v->speedLabel()->text().toStdString() == text("mcs_the_end"); }, 15000));
    EXPECT_EQ(v->chlId(), 0);
    EXPECT_TRUE(v->timerRunning()) << "the timer keeps running, doing nothing";
    const int32_t ticks = v->ctrlPlayCheckCounts();
    advance(2000);
    EXPECT_EQ(v->ctrlPlayCheckCounts(), ticks);
    v->dismiss(false);
    advance(100);
}

// The sound devices are two files (ALSA's file plugin): the microphone hears a 1 kHz tone, the
// speaker's output is kept; the camera keeps the talk-back it receives.
struct LiveSound : Live {
    platform::testing::AlsaFileDevice files{sine(1000, 16000 * 40)};
    test_support::temp_dir dir{"live_sound"};
    std::vector<std::string> cameraArgs() override { return {"--talkback-out", dir.file("talkback.aac")}; }
    void soundBackend() override { ASSERT_TRUE(files.activate()); }
};

// The camera's sound is muted until the speaker button is tapped, then its 440 Hz tone plays; the
// talk button sends the microphone's tone to the camera as AAC, and a second tap closes it.
TEST_F(LiveSound, SpeakerAndTalkBack) {
    open();
    waitPlaying();
    IPCViewController *v = live();
    // Muted: nothing of the tone reaches the speaker.
    test_support::eventually([&] { return files.speaker_output().size() > 16000; }, 5000);
    const std::vector<int16_t> before = files.speaker_output();
    double energy = 0;
    for (int16_t s : before) energy += double(s) * s;
    EXPECT_LT(before.empty() ? 0 : std::sqrt(energy / double(before.size())), 50)
        << before.size() << " samples";
    tap(v->speakerButton());
    EXPECT_EQ(v->speakerIsMute(), 0);
    const size_t from = files.speaker_output().size();
    std::vector<int16_t> heard;
    const bool tone = pumpUntil(
        [&] {
            const std::vector<int16_t> out = files.speaker_output();
            if (out.size() < from + 16000) return false;
            heard.assign(out.end() - 16000, out.end());
            return toneOver(heard, 440, 220) >= 20 && toneOver(heard, 440, 1000) >= 20;
        },
        10000);
    EXPECT_TRUE(tone) << toneOver(heard, 440, 220) << " / " << toneOver(heard, 440, 1000) << " dB";
    tap(v->speakerButton());
    EXPECT_EQ(v->speakerIsMute(), 1);

    // Talk-back.
    tap(v->micButton());
    EXPECT_EQ(v->inAudioOuting(), 1);
    ASSERT_TRUE(settleUntil([&] { return v->chlIdAudioOut() > 0; }));
    ASSERT_NE(v->engine()->core().microphone(), nullptr);
    const cloud_stub::Request talk = sent("ccm_talk")[0];
    EXPECT_EQ(data(talk, "setup_trans_proto"), "rtdp");
    EXPECT_EQ(data(talk, "token"), "");
    ASSERT_TRUE(pumpUntil(
        [&] {
            const std::vector<std::string> t = cam.lines("\"talkback\"");
            return !t.empty() && CameraPeer::number(t.back(), "samples") >= 40;
        },
        20000))
        << ::testing::PrintToString(cam.lines("\"event\""));
    tap(v->micButton());
    EXPECT_EQ(v->chlIdAudioOut(), 0);
    EXPECT_EQ(v->inAudioOuting(), 0);
    EXPECT_EQ(v->engine()->core().microphone(), nullptr) << "the microphone closes with the talk channel";
    advance(500);
    const std::string probe = test_support::run(
        "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of default=nw=1 '" +
        dir.file("talkback.aac") + "' 2>&1");
    EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=16000"), std::string::npos) << probe;
    EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;
    int rc = -1;
    test_support::run("ffmpeg -v error -y -i '" + dir.file("talkback.aac") + "' -f s16le -ac 1 -ar 16000 '" +
                          dir.file("talkback.raw") + "' 2>&1",
                      &rc);
    ASSERT_EQ(rc, 0);
    const std::vector<int16_t> sent_sound = platform::testing::read_samples(dir.file("talkback.raw"));
    ASSERT_GT(sent_sound.size(), 16000u);
    const std::vector<int16_t> tail(sent_sound.end() - 16000, sent_sound.end() - 2000);
    EXPECT_GE(toneOver(tail, 1000, 500), 20);
    EXPECT_GE(toneOver(tail, 1000, 2000), 20);
}

}  // namespace
}  // namespace ipc::testing
