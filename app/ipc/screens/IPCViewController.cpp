/*
 * Runs the screen that plays one camera, live or as a replay, with talk-back, pan-tilt, snapshot
 * and recording controls over the picture. When the screen appears, a live camera's address is
 * requested and TAVU_PlayDone() passes it on to TAVU_EngineCreate(); a replay goes there directly.
 * Engine events start on an engine thread and reach the screen through events_ on the main loop,
 * while a timer polls the channel for its speed. Answers to requests may arrive after the screen
 * has left, so their handlers test active_ before they touch the view. destroyVideoPlay() takes
 * the stream down whenever the screen leaves, the definition changes or a lost camera is tried
 * again.
 */
#include "app/ipc/screens/IPCViewController.h"

#include <QBuffer>
#include <QDateTime>
#include <QFontMetrics>
#include <QXmlStreamReader>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "app/ipc/screens/AppDelegate.h"
#include "app/ipc/screens/IPCListViewController.h"
#include "app/ipc/widgets/xToastView.h"
#include "mcore/json.h"
#include "mcore/printf_ex.h"
#include "platform/ui/animation.h"
#include "platform/ui/services.h"

PRINTF_EX_MODULE("app.ipc.screens.IPCViewController")

namespace ipc {

using namespace platform::ui;

namespace {

// The pointer belongs to the string inside the optional and lasts only as long as that string
// does. Absent text gives "(null)", so the result can go straight to a %s.
const char *C(const std::optional<std::string> &t) {
    return t ? t->c_str() : "(null)";
}

// Whether the bundle's "Application" plist holds a true brosvik (<true/>, or a text or number that
// reads as true).
bool brosvikOf(const std::optional<std::string> &plist) {
    if (!plist) return false;
    QXmlStreamReader xml(QByteArray::fromStdString(*plist));
    // A plist dictionary is a flat run of pairs, a key element followed by its value element. This
    // flag remembers whether the last key read was the wanted one, so <key>brosvik</key><true/>
    // sets it at the key and returns true at the value.
    bool next_is_it = false;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement) continue;
        const QString name = xml.name().toString();
        if (name == "key") {
            next_is_it = xml.readElementText() == "brosvik";
            continue;
        }
        if (!next_is_it || name == "dict" || name == "plist") continue;
        if (name == "true") return true;
        if (name == "false") return false;
        return boolValue(xml.readElementText().toStdString());
    }
    // A plist without the key ends here, and so does malformed XML, because atEnd() also turns
    // true on a parse error.
    return false;
}

// The screen's view: touches that no control took (pan-tilt) go to the screen, and a pinch zooms
// the media view.
class LiveView : public View {
  public:
    using View::View;
    // These are optional: an unset handler makes the touch a no-op and the zoom step return false.
    std::function<void(QPointF)> began, ended;
    std::function<bool(double)> zoom;

  protected:
    void touches_began(const Touch &t) override {
        if (began) began(t.location);
    }
    void touches_ended(const Touch &t) override {
        if (ended) ended(t.location);
    }
    bool zoom_step(double factor, QPointF, bool) override { return zoom && zoom(factor); }
};

// The button belongs to its Qt parent, so callers keep the pointer without deleting it.
Button *barButton(QWidget *parent, const QRect &frame, const QImage &image) {
    auto *b = new Button(frame, parent);
    b->set_image(image);
    return b;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life

IPCViewController::IPCViewController(Ui &ui, AppDelegate &app)
    : ViewController(ui, "IPCViewController"),
      app_(app),
      timers_(ui.loop()),
      events_(live::MediaEvents::create(ui.loop())) {
    set_title(ui.qtext("mcs_play"));
    tab_bar_item().title = ui.qtext("mcs_play");
    tab_bar_item().image = ui.image_named("tab_video.png");
    tab_bar_item().selected_image = ui.image_named("tab_video_selected.png");
}

// The handlers attached to events_ capture a bare this, as does the board's callback. They are cut
// off before the engine goes down, so that nothing calls into a screen that is half destroyed.
IPCViewController::~IPCViewController() {
    events_->detach();
    if (board_) board_->definitionValueChanged = nullptr;
    if (engine_) engine_->engine_destroy();
}

// The reference is taken without a check, so an agent must exist. destroyVideoPlay() tests
// app_.agent() itself before it comes here.
TAVUAgent &IPCViewController::agent() const {
    return *app_.agent();
}

TAVUMsgAgent &IPCViewController::utils() const {
    return *app_.utils();
}

// The object must already be owned by a shared_ptr, which rules out calls from the constructor and
// destructor. Requests that carry this pointer keep the screen alive until their answer has come.
std::shared_ptr<IPCViewController> IPCViewController::self() {
    return std::static_pointer_cast<IPCViewController>(shared_from_this());
}

TabBarController *IPCViewController::tabs() const {
    return tab_bar_controller();
}

void IPCViewController::setTabBarHidden(bool hidden) {
    // The screen takes the bar's place while it is hidden (no blank band where it was).
    if (TabBarController *t = tabs()) t->set_tab_bar_hidden(hidden);
}

bool IPCViewController::phoneLandscape() const {
    const Orientation o = ui().orientation();
    return !ui().is_tablet() && (o == Orientation::landscape_left || o == Orientation::landscape_right);
}

// Presenting and dismissing go through the outermost container, so they act on the whole scene and
// not on one tab.
ViewController *IPCViewController::topController() {
    ViewController *top = this;
    while (top->parent()) top = top->parent();
    return top;
}

// An index out of range takes the nearest end: -1 gives red and 7 gives green.
QColor IPCViewController::statusColour(int index) {
    static const QColor colours[4] = {QColor(255, 0, 0), QColor(255, 128, 0), QColor(255, 255, 0),
                                      QColor(0, 255, 0)};
    return colours[std::clamp(index, 0, 3)];
}

// Builds the widget tree once and keeps raw pointers to its parts, which their Qt parents own.
// Creation order is stacking order, so the panels made later lie above the still picture. Frames
// are worked out for the starting size, and the autoresizing flags carry them through a rotation.
View *IPCViewController::load_view() {
    // The area above the tab bar.
    const QSize s = ui().screen_size();
    auto *v = new LiveView(QRect(0, 0, s.width(), s.height() - TabBarController::kBarHeight), nullptr);
    v->set_background(Qt::black);
    const int w = v->width(), h = v->height();
    v->began = [this](QPointF p) { touchesBegan(p); };
    v->ended = [this](QPointF p) { touchesEnded(p); };
    v->zoom = [this](double factor) {
        if (!engine_) return false;
        engine_->core().pinch(factor);
        return true;
    };

    still_ = new ImageView(QRect(0, 0, w, h), v);
    still_->set_content_mode(ContentMode::aspect_fit);
    // The still picture covers the whole view; if it took touches, drags on it would not reach the
    // view as pan-tilt.
    still_->set_user_interaction_enabled(false);
    set_autoresizing(still_, flexible_width | flexible_height);

    controlView_ = new View(QRect(0, 0, w, kBarHeight), v);
    controlView_->set_background(QColor(0, 0, 0, 160));
    set_autoresizing(controlView_, flexible_width);
    back_ = new Button(QRect(4, 7, 56, 30), controlView_);
    back_->set_title_color(Qt::white);
    back_->set_font(system_font(14));
    back_->set_border(1, QColor(255, 255, 255, 140));
    back_->set_corner_radius(5);
    back_->set_action([this] { onBackButtonClick(); });
    // The buttons from the right: image settings, video, Wi-Fi, record, snapshot, speaker, talk.
    struct Slot {
        Button **button;
        const char *picture;
        std::function<void()> action;
    } places[] = {
        {&imageSettings_, "live_image.png", [this] { onImageSettingsButtonClick(); }},
        {&video_, "live_video.png", [this] { onMessageClick(); }},
        {&wifi_, "live_wifi.png", [this] { onWifiButtonClick(); }},
        {&record_, "live_record.png", [this] { onRecordButtonClick(); }},
        {&picture_, "live_snapshot.png", [this] { onPictureButtonClick(); }},
        {&speaker_, "speaker_mute.png", [this] { onSpeakerButtonClick(); }},
        {&mic_, "micphone_mute.png", [this] { onMicphoneButtonClick(); }},
    };
    // The table's order is the order from the right edge. In a view 390 wide the first button sits
    // at 390 - 36 = 354 and the seventh at 390 - 252 = 138; each is 32 wide, which leaves a gap of
    // 4.
    for (size_t i = 0; i < std::size(places); ++i) {
        *places[i].button = barButton(controlView_, QRect(w - 36 * int(i + 1), 6, 32, 32),
                                      ui().image_named(places[i].picture));
        (*places[i].button)->set_action(places[i].action);
        set_autoresizing(*places[i].button, flexible_left_margin);
    }

    statusView_ = new Button(QRect(w - 116, kBarHeight, 110, 22), v);
    set_autoresizing(statusView_, flexible_left_margin);
    statusView_->set_action([this] { onWifiButtonClick(); });
    speedLabel_ = make_label(statusView_, QRect(0, 0, 86, 22), QString(), 12, Qt::white,
                             Qt::AlignRight | Qt::AlignVCenter);
    speedStatus_ = new View(QRect(92, 5, 16, 12), statusView_);
    // A tap on the coloured dot passes through to the status button beneath it.
    speedStatus_->set_user_interaction_enabled(false);

    recording_ = new ImageView(QRect(8, kBarHeight + 5, 12, 12), v);
    recording_->set_image(ui().image_named("recording.png"));
    recording2_ = new ImageView(QRect(24, kBarHeight + 5, 36, 12), v);
    recording2_->set_image(ui().image_named("recording2.png"));
    // The marks are made transparent, not hidden, because TAVU_RecordDone() and the blink work on
    // their alpha alone.
    for (ImageView *m : {recording_, recording2_}) {
        m->set_user_interaction_enabled(false);
        set_alpha(m, 0);
    }

    shop_ = new Button(QRect(4, 0, 60, 28), v);
    shop_->set_title("Shop");
    shop_->set_title_color(Qt::white);
    shop_->set_font(system_font(13, true));
    shop_->set_background(QColor(230, 120, 20, 200));
    shop_->set_corner_radius(5);
    shop_->set_action([this] { jumpToShoppingApp(); });

    actind_ = new ActivityIndicator(ui().loop(), ActivityIndicator::white_large, v);
    actind_->setGeometry(w / 2 - 18, h / 2 - 18, 37, 37);
    set_autoresizing(
        actind_, flexible_left_margin | flexible_right_margin | flexible_top_margin | flexible_bottom_margin);
    actind_->set_hides_when_stopped(true);
    progress_ = new ActivityIndicator(ui().loop(), ActivityIndicator::white, v);
    progress_->setGeometry(w / 2 - 10, kBarHeight + 2, 20, 20);
    set_autoresizing(progress_, flexible_left_margin | flexible_right_margin);
    progress_->set_hides_when_stopped(true);

    playPanel_ = new View(QRect(0, h - 40, w, 40), v);
    playPanel_->set_background(QColor(0, 0, 0, 120));
    set_autoresizing(playPanel_, flexible_width | flexible_top_margin);
    back2_ = new Button(QRect(4, 5, 56, 30), playPanel_);
    back2_->set_title_color(Qt::white);
    back2_->set_font(system_font(14));
    back2_->set_action([this] { onBackButtonClick(); });
    option_ = barButton(playPanel_, QRect(w - 40, 4, 32, 32), ui().image_named("live_more.png"));
    set_autoresizing(option_, flexible_left_margin);
    option_->set_action([this] { onShowOrHideOptionControl(); });

    // The panel is 74 high and starts 118 above the bottom, so it ends 44 above it, 4 clear of the
    // play panel.
    optionPanel_ = new View(QRect(w - 134, h - 40 - 78, 130, 74), v);
    optionPanel_->set_background(QColor(0, 0, 0, 170));
    optionPanel_->set_corner_radius(6);
    set_autoresizing(optionPanel_, flexible_left_margin | flexible_top_margin);
    messages_ = new Button(QRect(5, 5, 120, 30), optionPanel_);
    messages_->set_title(ui().qtext("mcs_messages"));
    messages_->set_title_color(Qt::white);
    messages_->set_font(system_font(14));
    messages_->set_action([this] { onMessageClick(); });
    settings_ = new Button(QRect(5, 39, 120, 30), optionPanel_);
    settings_->set_title(ui().qtext("mcs_settings"));
    settings_->set_title_color(Qt::white);
    settings_->set_font(system_font(14));
    settings_->set_action([this] { onSettingsClick(); });
    // Alpha 0 is the closed state that onShowOrHideOptionControl() tests for. The 0.5 below is the
    // shown state that closeControlBoard() restores after hiding the controls.
    set_alpha(optionPanel_, 0);
    set_alpha(controlView_, 0.5);
    return v;
}

void IPCViewController::view_did_load() {
    scrolling_ = false;
    onPicture_ = 0;
    isHandleRecord_ = 0;
    active_ = true;
    if (TabBarController *t = tabs()) set_alpha(t->tab_bar(), 0.8);
    std::optional<TavuiConf> conf = utils().utils().TAVU_LoadConf();
    curProfileID_ = live::profileFromStored(conf ? std::optional<uint32_t>(conf->profile_id) : std::nullopt);
    back_->set_title(ui().qtext("mcs_back"));
    back2_->set_title(ui().qtext("mcs_back"));
    speedStatus_->set_corner_radius(4);
    speedStatus_->set_background(statusColour(0));
    // The sound starts muted. The flag and the button's picture have to agree, and the flag also
    // goes into the play description, so a rebuilt engine keeps the user's last choice.
    speaker_is_mute_ = 1;
    speaker_->set_image(ui().image_named("speaker_mute.png"));
    onRecord_ = 0;
    flicker_ = 0;
    // The launch values are copied here once, so a later change of these fields in app_ does not
    // redirect a screen that is already loaded.
    devID_ = app_.curr_snDev;
    is_replay_ = app_.is_replay;
    fps_ = app_.fps;
    rtdp_ = app_.rtdp;
    if (MDevicePtr d = agent().devList().getDevice(devID_)) nick_ = d->nick.value_or("");
    // The camera's list thumbnail (its picture of a moment ago) shows until live video arrives; a
    // replay shows nothing until its own first picture comes.
    const std::string thumb = ui().platform().paths().document_path(std::string(TAVUAgent::kThumbnailFolder) +
                                                                    "/" + devID_ + ".jpg");
    if (!is_replay_ && !devID_.empty() && std::filesystem::exists(thumb))
        still_->set_image(QImage(QString::fromStdString(thumb)));
    initUI();
}

void IPCViewController::initUI() {
    shop_->setVisible(brosvikOf(ui().platform().paths().read_resource("Application", "plist")));
    if (is_replay_) playPanel_->hide();
    // A camera that is not in the device list counts as having an older record version;
    // hiddenButtons() then decides from that, the launch flags and the replay state which buttons
    // go.
    MDevicePtr d = agent().devList().getDevice(devID_);
    isNewRecordVersion_ = d && live::isNewRecordVersion(d->firmwareVersion);
    live::LaunchFlags f;
    f.disableAll = app_.disable.disableAll;
    f.disableVoice = app_.disable.disableVoice;
    f.disableMicrophone = app_.disable.disableMicrophone;
    f.disableSnapshot = app_.disable.disableSnapshot;
    f.disableVideoRecord = app_.disable.disableVideoRecord;
    f.disableOtherSetting = app_.disable.disableOtherSetting;
    const live::HiddenButtons hide = live::hiddenButtons(f, is_replay_ != 0, isNewRecordVersion_);
    speaker_->setVisible(!hide.speaker);
    mic_->setVisible(!hide.talk);
    record_->setVisible(!hide.record);
    picture_->setVisible(!hide.snapshot);
    imageSettings_->setVisible(!hide.image);
    video_->setVisible(!hide.video);
}

// Leaving the screen destroys the engine, so each appearance starts the stream anew. active_ is
// set before anything is requested, because the answers are dropped while it is false.
void IPCViewController::view_will_appear(bool) {
    active_ = true;
    setSpeedText("0KB");
    speedLabel_->show();
    statusView_->show();
    speedStatus_->show();
    speedStatus_->set_background(statusColour(0));
    // Reset together with the dot's colour: onTimer() repaints the dot only when the level differs
    // from this value.
    last_speed_status_ = 0;
    actind_->set_hides_when_stopped(true);
    // The status button carries the same action, so the Wi-Fi board can still be opened while this
    // button is hidden.
    wifi_->hide();
    updateStatusVPos();
    if (is_replay_) {
        // No address is requested for a replay, so url must already be set when the screen
        // appears.
        TAVU_EngineCreate();
    } else {
        actind_->start_animating();
        getUrlFromServerByDeviceID(devID_);
    }
}

// Stops the retries, then the stream. A play request may still be on its way; its answer finds
// active_ false in TAVU_PlayDone() and builds no engine for a screen that has left.
void IPCViewController::view_will_disappear(bool) {
    if (reopen_) timers_.cancel(reopen_);
    reopen_ = 0;
    reopening_ = false;
    destroyVideoPlay();
    active_ = false;
    if (actind_->is_animating()) actind_->stop_animating();
    set_alpha(optionPanel_, 0);
}

bool IPCViewController::should_autorotate_to(Orientation o) const {
    return o != Orientation::portrait_upside_down;
}

void IPCViewController::did_rotate(Orientation) {
    setControlBoardAllow();
    if (photoView_) photoView_->reSetPhotoFrameWhenRotate();
    updateStatusVPos();
}

void IPCViewController::setSpeedText(const QString &text) {
    speedLabel_->setText(text);
    // Fitted to the label's width.
    QFont f = system_font(12);
    while (f.pixelSize() > 6 && QFontMetrics(f).horizontalAdvance(text) > speedLabel_->width())
        f.setPixelSize(f.pixelSize() - 1);
    speedLabel_->setFont(f);
}

void IPCViewController::updateStatusVPos() {
    statusView_->move(statusView_->x(), controlView_->y() + 44);
    int y = controlView_->y();
    // QRect::right() is the last pixel inside, so the + 1 gives the edge beyond it. In a view 390
    // wide the status button starts at 274 and the image button ends at 386, so the shop button
    // moves down from 0 to 60. In a replay it stays at the top.
    if (!is_replay_ && statusView_->x() <= imageSettings_->geometry().right() + 1) y += 60;
    shop_->move(shop_->x(), y);
}

void IPCViewController::startProgress() {
    progress_->show();
    progress_->start_animating();
}

void IPCViewController::stopProgress() {
    progress_->stop_animating();
}

void IPCViewController::onBackButtonClick() {
    topController()->dismiss(true);
    // A screen opened by another app through a "pv" address leads back to that app's own address.
    // An absent or empty target leaves only the dismissal.
    if (app_.urlMethod == std::optional<std::string>("pv") && app_.fromTarget && !app_.fromTarget->empty())
        ui().services().urls->open(*app_.fromTarget);
}

// ---------------------------------------------------------------------------------------------
// The stream

int64_t IPCViewController::getFPSValue(int64_t width, int64_t height) {
    TAVUMsgAgent &u = utils();
    return fpsChoice_.value(fps_, width, height,
                            [&u](int64_t w, int64_t h) { return u.utils().TAVU_GetFpsBudget(w, h); });
}

void IPCViewController::getUrlFromServerByDeviceID(const std::string &sn) {
    const live::Profile p = live::profileOf(curProfileID_);
    // Kept for onTimer(), which grades the measured speed against the figure of the profile that
    // was requested.
    standSpeedBytes = p.standSpeedBytes;
    const int64_t fps = getFPSValue(p.width, p.height);
    MLOG(4, "fps[%ld]\n", long(fps));
    agent().TAVU_Play(sn, std::string(p.token), fps, rtdp_, self());
}

void IPCViewController::TAVU_PlayDone(bool ok, const Text &u) {
    if (!active_) return;
    if (!ok || !u) {
        MLOG_T(2, "warn: ipc view get media url failed. %s:%d\n", MLOG_AT);
        // (A camera that went is asked for again at the next try.)
        return;
    }
    url = *u;
    TAVU_EngineCreate();
}

// Replaces any engine that still runs, then opens a channel on the new one and starts the tick. A
// non-zero engine_create() result or a channel id of 0 or less ends in TAVU_EngineCreateFail().
// playAction() also comes here and plays the address that is already held.
void IPCViewController::TAVU_EngineCreate() {
    View *v = view();
    if (engine_) {
        engine_->engine_destroy();
        delete engine_;
        engine_ = nullptr;
    }
    engine_ = new MMediaEngine(v, v->rect(), &ui().loop());
    set_autoresizing(engine_, flexible_left_margin | flexible_width | flexible_right_margin |
                                  flexible_top_margin | flexible_height | flexible_bottom_margin);
    // Touches and pinches go to the screen's view.
    engine_->set_user_interaction_enabled(false);
    // The canvas is created after the controls and would cover them. At the bottom it also lies
    // under the still picture, which stays visible until onVideoArrived() hides it.
    engine_->lower();
    updateStatusVPos();
    // The handlers are in place before engine_create(), so events sent during the start already
    // have somewhere to go.
    events_->attach({[this] { onVideoArrived(); }, [this] { onPlayClosed(); }, [this] { onTalkClosed(); }});
    // The engine's callback holds neither the screen nor a strong reference to the events. If they
    // are gone when an event comes, lock() fails and the event is dropped.
    std::weak_ptr<live::MediaEvents> weak = events_;
    const int rc = engine_->engine_create("", this, [weak](MMediaEngineEventPtr e) {
        // On an engine thread: nothing here but the shared ids and a post to the main loop.
        MLOG(4, "onMediaEvent(evt[%p{type[%s],code[%s],chl_id[%ld]}].\n", static_cast<void *>(e.get()),
             C(e->type()), C(e->code()), long(e->chl_id()));
        if (auto ev = weak.lock())
            ev->onEvent(e->type(), e->code(), e->chl_id(), e->data() && !e->data()->empty());
    });
    if (rc != 0) {
        TAVU_EngineCreateFail();
        return;
    }
    // Laid out once shown, as the next layout pass would: the canvas takes the view's aspect.
    engine_->show();
    const int64_t b = live::bufferingOf([&] {
        std::optional<TavuiConf> conf = utils().utils().TAVU_LoadConf();
        return conf ? conf->buf : 0u;
    }());
    const std::string desc = live::playDescription(url, is_replay_ != 0, b, speaker_is_mute_);
    // The old samples belong to another channel, and its byte total cannot be compared with the
    // one that starts now.
    history_.clear();
    const int64_t id = engine_->chl_create(desc);
    if (id <= 0) {
        TAVU_EngineCreateFail();
        return;
    }
    // The id is published only after the channel exists. onTimer(), cameraAnswers() and
    // TAVU_Speaker() read 0 as "no channel".
    events_->chl_id = id;
    MLOG(4, "media engine create succeed and chl-create success.\n");
    ctrl_play_check_counts_ = 0;
    if (timer_) timers_.cancel(timer_);
    // A tick belongs to the engine it was started for. The QPointer turns null when that engine is
    // deleted, so a new engine at the same address is not mistaken for the old one.
    QPointer<MMediaEngine> carried(engine_);
    timer_ = timers_.every(kTickMs, [this, carried] {
        if (carried && carried == engine_) onTimer();
    });
    stopProgress();
    if (!is_replay_) startRecognizer();
}

// Events are cut off before the engine is deleted, then the screen closes itself after
// kBackDelayMs. The weak pointer keeps that wait from holding the screen alive, and nothing is
// dismissed if it has gone by then.
void IPCViewController::TAVU_EngineCreateFail() {
    events_->detach();
    if (engine_) {
        engine_->engine_destroy();
        delete engine_;
        engine_ = nullptr;
    }
    actind_->stop_animating();
    actind_->hide();
    std::weak_ptr<IPCViewController> weak = self();
    timers_.after(kBackDelayMs, [weak] {
        if (auto me = weak.lock()) me->onBackButtonClick();
    });
}

// Asks the channel for its statistics on each tick and turns them into the speed text, the
// progress wheel and the dot's colour. Without a channel, an answer or a byte total it returns
// early, and the display keeps its last state.
void IPCViewController::onTimer() {
    const int64_t chl = events_->chl_id.load();
    if (!chl || !engine_) return;
    ++ctrl_play_check_counts_;
    // A replay is told to play on the first tick after its engine was built. A live channel gets
    // no such command here.
    if (is_replay_ && ctrl_play_check_counts_ == 1) engine_->ctrl(chl, "play", "{}");
    MMediaEngineEventPtr answer = engine_->ctrl(chl, "query", "{}");
    if (!answer) return;
    const live::QueryStats q = live::readQuery(answer->data());
    if (!q.has_total) return;
    // A monotonic clock is needed, since speed is bytes over elapsed time and a change of the wall
    // clock would distort it.
    const uint64_t now = uint64_t(ui().platform().clock().monotonic_ms());
    const live::SpeedHistory::Reading r = history_.push(now, q.total_bytes, standSpeedBytes);
    bool spinning = false;
    const std::string text = live::speedText(is_replay_ != 0, q, r.speed, &spinning);
    if (spinning)
        startProgress();
    else
        stopProgress();
    // While a camera that went is asked for again, the label keeps saying so.
    if (!reopening_) setSpeedText(QString::fromStdString(text));
    if (r.level != last_speed_status_) {
        speedStatus_->set_background(statusColour(live::colourIndexOf(r.level)));
        last_speed_status_ = r.level;
    }
}

// Events handed straight to the screen take the same way through events_ as those from the
// engine's callback, so both are treated alike.
void IPCViewController::onMediaEvent(const MMediaEngineEventPtr &e) {
    if (!e) return;
    events_->onEvent(e->type(), e->code(), e->chl_id(), e->data() && !e->data()->empty());
}

void IPCViewController::onVideoArrived() {
    // A camera that went is back: the label no longer says it is not sending (the speed shows
    // from the next tick on).
    if (reopening_) setSpeedText("0KB");
    reopening_ = false;
    if (reopen_) timers_.cancel(reopen_);
    reopen_ = 0;
    // The first live picture replaces the thumbnail, and the empty image lets go of its pixels.
    if (still_) {
        still_->hide();
        still_->set_image(QImage());
    }
    actind_->stop_animating();
    actind_->hide();
}

void IPCViewController::onPlayClosed() {
    if (actind_->is_animating()) {
        actind_->stop_animating();
        actind_->hide();
    }
    if (is_replay_) {
        setSpeedText(ui().qtext("mcs_the_end"));
        return;
    }
    // A live camera has no end: it stopped sending. The screen says so and opens its road again
    // every kReopenMs until the camera is back, and the picture moves on without a tap.
    MLOG(3, "info: the camera stopped sending; tried again every %ld ms.\n", long(kReopenMs));
    setSpeedText(ui().qtext("mcs_camera_not_sending"));
    if (!active_) return;
    // Set so that onTimer() leaves the message in the label while the tries go on.
    reopening_ = true;
    // A further close during the tries finds the timer running and does not start a second one.
    if (!reopen_) reopen_ = timers_.every(kReopenMs, [this] { reopenTick(); });
}

// Bytes count as an answer, not the mere existence of a channel: a total of 0, a missing total or
// a query without a reply all give false.
bool IPCViewController::cameraAnswers() {
    const int64_t chl = events_->chl_id.load();
    if (!chl || !engine_) return false;
    MMediaEngineEventPtr answer = engine_->ctrl(chl, "query", "{}");
    const live::QueryStats q = live::readQuery(answer ? answer->data() : std::nullopt);
    return q.has_total && q.total_bytes > 0;
}

void IPCViewController::reopenTick() {
    if (!active_ || !reopening_) {
        if (reopen_) timers_.cancel(reopen_);
        reopen_ = 0;
        return;
    }
    // A try the camera answers is given its time to bring the picture; any other is made again.
    if (cameraAnswers()) return;
    reopenLive();
}

void IPCViewController::reopenLive() {
    if (!active_ || is_replay_) return;
    reopening_ = true;
    // The old channel and engine go first; the request then brings a fresh address, from which
    // TAVU_PlayDone() builds new ones.
    destroyVideoPlay();
    getUrlFromServerByDeviceID(devID_);
}

void IPCViewController::destroyVideoPlay() {
    // Only the blinking mark ends here; no command to stop recording goes to the camera.
    if (app_.agent() && agent().isRecording()) stopBlink();
    if (timer_) timers_.cancel(timer_);
    timer_ = 0;
    if (engine_) {
        // The id is taken and cleared in one step, because events_ is shared with the engine
        // thread. Whoever reads it from now on sees no channel, even before the channel is
        // destroyed.
        const int64_t chl = events_->chl_id.exchange(0);
        if (chl > 0) engine_->chl_destroy(chl);
        // The engine's teardown ends the talk channel.
        events_->chl_id_audio_out = 0;
        events_->in_audio_outing = 0;
        engine_->engine_destroy();
        // Tasks the old engine's events posted do nothing now.
        events_->detach();
        delete engine_;
        engine_ = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// Talk-back and sound

void IPCViewController::onMicphoneButtonClick() {
    // The button toggles on two shared values. The first tap sets in_audio_outing to 1 and
    // requests an address, and the answer stores the channel id. A tap between the two is ignored,
    // and one after them closes the channel and clears both.
    const int64_t talk = events_->chl_id_audio_out.load();
    if (talk == 0) {
        // A request that runs already is answered first.
        if (events_->in_audio_outing.load()) return;
        events_->in_audio_outing = 1;
        std::shared_ptr<IPCViewController> me = self();
        const int64_t rc = utils().ccm_talk(devID_, std::string(), std::string("rtdp"),
                                            [me](const MJsonMsgPtr &m) { me->onccm_talk_ack(m); });
        TAVU_MicDone(true);
        // A negative result is handled as an empty answer, which clears the flag. It runs after
        // TAVU_MicDone(true), so the button ends with the muted picture.
        if (rc < 0) onccm_talk_ack(nullptr);
        return;
    }
    TAVU_MicDone(false);
    if (engine_) engine_->chl_destroy(talk);
    events_->chl_id_audio_out = 0;
    events_->in_audio_outing = 0;
}

void IPCViewController::onccm_talk_ack(const MJsonMsgPtr &msg) {
    if (!active_) return;
    MLOG(4, "ipc view get audio out url ret\n");
    json_object *data = msg ? msg->data() : nullptr;
    json_object *uri = data ? json_get_child(data, nullptr, 3, "uri") : nullptr;
    len_str u{};
    if (uri && uri->type == JSON_OBJECT) json_get_string(json_get_child(uri, nullptr, 3, "url"), &u);
    if (u.len > 0 && u.data) {
        // Without an engine the id is -1 and takes the same failure path as a channel that could
        // not be created.
        const int64_t id =
            engine_ ? engine_->chl_create(live::talkDescription(std::string(u.data, u.len))) : -1;
        if (id > 0) {
            events_->chl_id_audio_out = id;
            MLOG(4, "create out audio chl[%ld].\n", long(id));
            // in_audio_outing stays 1 while the channel is open; it is cleared when the talk ends.
            return;
        }
        events_->chl_id_audio_out = 0;
        MLOG_T(2, "warn: create out audio failed. %s:%d\n", MLOG_AT);
    } else {
        MLOG_T(2, "warn: get out audio url failed. %s:%d\n", MLOG_AT);
    }
    events_->in_audio_outing = 0;
    TAVU_MicDone(false);
}

void IPCViewController::TAVU_MicDone(bool talking) {
    mic_->set_image(ui().image_named(talking ? "micphone_on3.png" : "micphone_mute.png"));
}

// Flips the mute flag and returns the new state for the button's picture: from 1 it becomes 0,
// "{value:0}" is sent and false comes back. Without a channel there is nothing to switch, so the
// flag is set to muted and true is returned.
bool IPCViewController::TAVU_Speaker() {
    const int64_t chl = events_->chl_id.load();
    if (!chl || !engine_) {
        speaker_is_mute_ = 1;
        return true;
    }
    speaker_is_mute_ = speaker_is_mute_ ? 0 : 1;
    MMediaEngineEventPtr a = engine_->ctrl(chl, "speaker.mute", speaker_is_mute_ ? "{value:1}" : "{value:0}");
    if (!a || a->status() != 0)
        MLOG_T(2, "warn: ctrl chl[%ld] mute[%ld] failed. %s:%d\n", long(chl), long(speaker_is_mute_),
               MLOG_AT);
    return speaker_is_mute_ != 0;
}

void IPCViewController::onSpeakerButtonClick() {
    const bool muted = TAVU_Speaker();
    speaker_->set_image(ui().image_named(muted ? "speaker_mute.png" : "speaker_on2.png"));
}

// ---------------------------------------------------------------------------------------------
// Pan-tilt

void IPCViewController::touchesBegan(QPointF at) {
    startPoint_ = at;
}

// Turns a drag into a pan-tilt move. ptzSteps() gets both end points, the view's size and the
// current zoom, which counts as 1.0 while no engine exists.
void IPCViewController::touchesEnded(QPointF at) {
    endPoint_ = at;
    const double s = engine_ ? engine_->scale() : 1.0;
    const live::PtzSteps steps = live::ptzSteps(startPoint_.x(), startPoint_.y(), endPoint_.x(),
                                                endPoint_.y(), view()->width(), view()->height(), s);
    // Moves can overlap, so they are counted. Two quick drags make 2; the first answer leaves 1
    // and the wheel turning, and the second brings 0 and stops it.
    ++inPTZMoving_;
    startProgress();
    std::shared_ptr<IPCViewController> me = self();
    const int64_t rc =
        utils().ccm_ptz_ctl(devID_, std::string(kPtzToken), steps.x, steps.y, kPtzSpeedX, kPtzSpeedY,
                            [me](const MJsonMsgPtr &m) { me->onTAVU_ccm_ptz_ctlDone(m); });
    // A request that could not be sent is counted down at once, or the wheel would wait for an
    // answer to it.
    if (rc < 0) onTAVU_ccm_ptz_ctlDone(nullptr);
}

void IPCViewController::onTAVU_ccm_ptz_ctlDone(const MJsonMsgPtr &) {
    if (!active_) return;
    if (--inPTZMoving_ <= 0) {
        inPTZMoving_ = 0;
        stopProgress();
    }
}

// ---------------------------------------------------------------------------------------------
// Snapshot

void IPCViewController::onPictureButtonClick() {
    // One snapshot at a time: taps are ignored until TAVU_SnapshotDone() clears the flag.
    if (onPicture_) return;
    onPicture_ = 1;
    startProgress();
    agent().TAVU_Snapshot(devID_, self());
}

void IPCViewController::TAVU_SnapshotDone(const platform::ImagePtr &img) {
    stopProgress();
    // The button takes taps again whenever the answer comes.
    onPicture_ = 0;
    if (!active_) return;
    if (!img) {
        xToastView::failToast(ui(), ui().qtext("mcs_snapshot_failed"))->showIn(view());
        return;
    }
    View *v = view();
    // The view has no parent until the transition's block adds it. The QPointer lets that block do
    // nothing if the view was deleted in the meantime.
    QPointer<xPhotoView> pv = new xPhotoView(ui(), v->rect(), nullptr);
    set_autoresizing(pv, flexible_width | flexible_height);
    pv->scrollView()->photo()->set_image(to_qimage(*img));
    pv->setXdelegate(this);
    transition(v, 800, [v, pv] {
        if (!pv) return;
        pv->setParent(v);
        pv->setGeometry(v->rect());
        pv->show();
        pv->raise();
    });
    photoView_ = pv;
    setTabBarHidden(true);
}

void IPCViewController::closePhotoView() {
    QPointer<xPhotoView> pv = photoView_;
    // The member is cleared before the fade, so a rotation or a save during it no longer finds the
    // view. The local pointer carries the view to the block.
    photoView_ = nullptr;
    if (sheet_) sheet_.reset();
    transition(view(), 800, [pv] {
        // deleteLater() only queues the deletion, so the view can still be hidden on the next
        // line.
        if (pv) pv->deleteLater();
        if (pv) pv->hide();
    });
    setTabBarHidden(false);
}

void IPCViewController::sharePhotoView() {
    if (devID_.empty() || !photoView_ || photoView_->scrollView()->photo()->image().isNull()) return;
    // The platform's share sheet here copies to the clipboard; the sheet of actions offers saving
    // to the album and mailing.
    sheet_ = ActionSheet::create(ui(), QString(), ui().qtext("mcs_exit"), QString(),
                                 {ui().qtext("mcs_save"), QStringLiteral("E-mail")});
    // The screen owns the sheet and the sheet owns this callback, so a strong pointer would form a
    // cycle that keeps the screen alive. The index follows the list above: 0 saves and 1 mails.
    std::weak_ptr<IPCViewController> weak = self();
    sheet_->on_pick = [weak](int i) {
        auto me = weak.lock();
        if (!me) return;
        if (i == 0)
            me->saveSnapshot();
        else if (i == 1)
            me->mailSnapshot();
    };
    sheet_->show_in(photoView_);
}

void IPCViewController::saveSnapshot() {
    if (!photoView_) return;
    // The album may answer after the screen has gone; the result is then dropped.
    std::weak_ptr<IPCViewController> weak = self();
    ui().services().album->save(photoView_->scrollView()->photo()->image(), [weak](int error) {
        if (auto me = weak.lock()) me->albumSaved(error);
    });
}

void IPCViewController::albumSaved(int error) {
    if (error == 0) {
        xToastView::successToast(ui(), ui().qtext("mcs_saved_successfully"))->showIn(view());
        return;
    }
    QString title, message;
    // Denied access gets its own title and a hint about the privacy setting. Other errors share a
    // title, and those without their own text show the error number.
    if (error == kAlbumAccessDenied) {
        title = ui().qtext("mcs_please_allow_access_album");
        message = ui().qtext("mcs_ios_privacy_setting_for_photo_prompt");
    } else {
        title = ui().qtext("mcs_save_failed");
        message = error == kAlbumBusy ? ui().qtext("mcs_busy_when_write")
                                      : QString("The picture could not be saved (error %1).").arg(error);
    }
    albumAlert_ = AlertView::create(ui(), title, message, nullptr, ui().qtext("mcs_i_know"));
    albumAlert_->show();
}

void IPCViewController::mailSnapshot() {
    MailComposer &mail = *ui().services().mail;
    // Without a photo or a way to send mail, the tap does nothing.
    if (!photoView_ || !mail.can_send()) return;
    const QImage picture = photoView_->scrollView()->photo()->image();
    MailDraft d;
    d.subject = "Snapshot";
    QByteArray jpeg;
    QBuffer buf(&jpeg);
    buf.open(QIODevice::WriteOnly);
    // Quality 0 is Qt's strongest JPEG compression, which keeps the attachment small at the cost
    // of detail.
    picture.save(&buf, "JPEG", 0);
    d.attachments.push_back({"photo.jpg", "jpg", jpeg.toStdString()});
    d.body = nick_.empty() ? devID_ : nick_;
    std::weak_ptr<IPCViewController> weak = self();
    mail.compose(d, [weak](MailResult r) {
        auto me = weak.lock();
        // Only a failure is reported; other results close without a message.
        if (me && r == MailResult::failed)
            xToastView::failToast(me->ui(), me->ui().qtext("mcs_fail"))->showIn(me->view());
    });
}

// ---------------------------------------------------------------------------------------------
// Recording on the camera

void IPCViewController::onRecordButtonClick() {
    // One request at a time, whether it starts or stops a recording; TAVU_RecordDone() opens the
    // button again.
    if (isHandleRecord_) return;
    isHandleRecord_ = 1;
    agent().TAVU_Record(devID_, self());
}

void IPCViewController::TAVU_RecordDone(bool ok, const Text &result) {
    // The button takes taps again whatever the answer, also after the screen left.
    isHandleRecord_ = 0;
    if (!active_) return;
    if (!ok) {
        if (result && !result->empty())
            xToastView::alertToast(ui(), QString::fromStdString(*result))->showIn(view());
        else
            xToastView::failToast(ui(), ui().qtext("mcs_fail"))->showIn(view());
        return;
    }
    // The new state is read from the agent, since the answer says only whether the request worked.
    // While recording, the button is dimmed to 0.1 and the mark is fully shown.
    if (agent().isRecording()) {
        set_alpha(record_, 0.1);
        set_alpha(recording_, 1.0);
        // A second timer would double the pace of the blink, so a running one is kept.
        if (!record_timer_) record_timer_ = timers_.every(kBlinkMs, [this] { onRecordingChangeBtnStatus(); });
    } else {
        onRecord_ = 0;
        set_alpha(record_, 0.5);
        set_alpha(recording_, 0);
        set_alpha(recording2_, 0);
        stopBlink();
    }
}

void IPCViewController::stopBlink() {
    if (record_timer_) timers_.cancel(record_timer_);
    record_timer_ = 0;
}

// One step of the blink. From alpha 0 with flicker_ 0 the first step only turns the direction;
// five steps of 0.2 then raise it to 1, and five more bring it back to 0.
void IPCViewController::onRecordingChangeBtnStatus() {
    double a = alpha(recording2_);
    if (flicker_) {
        a += 0.2;
        // Repeated steps of 0.2 can miss 0 or 1 by a rounding error, so both ends are tested with
        // a small tolerance.
        if (a >= 1 - 1e-9) flicker_ = 0;
    } else {
        a -= 0.2;
        if (a <= 1e-9) flicker_ = 1;
    }
    set_alpha(recording2_, std::clamp(a, 0.0, 1.0));
}

// ---------------------------------------------------------------------------------------------
// Other scenes and panels

void IPCViewController::onMessageClick() {
    // Nothing is presented if the storyboard has no scene of this name.
    if (auto vc = app_.mainStoryboard().instantiate("IPCAlarmTableViewController"))
        topController()->present(vc, true);
}

void IPCViewController::onSettingsClick() {
    if (auto vc = app_.mainStoryboard().instantiate("DeviceSettingsViewController"))
        topController()->present(vc, true);
}

void IPCViewController::onShowOrHideOptionControl() {
    // Only an alpha of exactly 0 opens the panel; with any other value the tap closes it.
    animate_alpha(optionPanel_, alpha(optionPanel_) == 0 ? 1.0 : 0.0, 1000);
}

void IPCViewController::jumpToShoppingApp() {
    ui().services().urls->open(app_.shoppingURL);
}

void IPCViewController::playAction() {
    actind_->start_animating();
    TAVU_EngineCreate();
}

// ---------------------------------------------------------------------------------------------
// Boards

void IPCViewController::placeBoard(QWidget *board, int width, int height, QWidget *button, bool animated) {
    const int x = (view()->width() - width) / 2;
    const QRect to(x, 30, width, height);
    // The middle of the button in the board's own coordinates, 16 being half of its width of 32.
    // In a view 320 wide a board of 300 starts at 10; a button at 284 gives 284 + 16 - 10 = 290.
    const double tip = button->mapTo(view(), QPoint(0, 0)).x() + 16 - x;
    if (auto *b = dynamic_cast<xControlBoard *>(board)) b->setAllowPosition(tip);
    if (auto *b = dynamic_cast<xWifiBoard *>(board)) b->setAllowPosition(tip);
    if (animated) {
        board->setGeometry(x, -150, width, height);
        animate_frame(board, to, 300);
    } else {
        board->setGeometry(to);
    }
}

// At most one board is open. While either is, a tap only closes it, and the next tap opens the
// wanted one. The Wi-Fi button follows the same rule.
void IPCViewController::onImageSettingsButtonClick() {
    if (board_)
        closeControlBoard(imageSettings_);
    else if (wifiBoard_)
        closeWifiBoard();
    else
        createControlBoard();
}

void IPCViewController::onWifiButtonClick() {
    if (wifiBoard_)
        closeWifiBoard();
    else if (board_)
        closeControlBoard(wifi_);
    else
        createWifiBoard();
}

// Opens the board at once and lets TAVU_GetVideoSourceDone() fill in the camera's values when they
// arrive. Its callbacks capture a bare this, so closeControlBoard() clears them before it lets the
// board go.
void IPCViewController::createControlBoard() {
    const int width = ui().is_tablet() ? 470 : 300;
    std::optional<TavuiConf> conf = utils().utils().TAVU_LoadConf();
    auto *b = new xControlBoard(ui(), QRect(0, -150, width, 280), view(),
                                conf ? std::optional<uint32_t>(conf->profile_id) : std::nullopt,
                                app_.disable.disableOtherSettingCam);
    set_autoresizing(b, flexible_left_margin | flexible_right_margin | flexible_bottom_margin);
    board_ = b;
    placeBoard(b, width, 280, imageSettings_, true);
    b->show();
    b->raise();
    b->valueChangeDone = [this](QWidget *sender, double br, double sa, double co, double sh, int mode) {
        sendVideoSource(sender, br, sa, co, sh, mode);
    };
    b->valueChangeing = [this](QWidget *) {
        // Each change starts the countdown again, so the board closes kBoardCloseMs after the last
        // one. No countdown runs before the first change.
        if (boardClose_) timers_.cancel(boardClose_);
        boardClose_ = timers_.after(kBoardCloseMs, [this] {
            // The timer has fired, so its handle is cleared before closeControlBoard() would
            // cancel it.
            boardClose_ = 0;
            closeControlBoard(nullptr);
        });
    };
    b->definitionValueChanged = [this](int32_t v) { observeDefinitionValue(v); };
    agent().TAVU_GetVideoSource(devID_, self());
    if (phoneLandscape()) setTabBarHidden(true);
}

// Does one of two things: closes the image board if it is open, otherwise shows or hides the
// controls. A single tap on a live picture comes here for both.
void IPCViewController::closeControlBoard(QWidget *) {
    if (board_) {
        if (boardClose_) timers_.cancel(boardClose_);
        boardClose_ = 0;
        QPointer<xControlBoard> b = board_;
        // The board stays on screen for the 200 ms fade after board_ has been cleared, and must
        // not call back during that time.
        b->definitionValueChanged = nullptr;
        b->valueChangeDone = nullptr;
        b->valueChangeing = nullptr;
        board_ = nullptr;
        animate_alpha(b, 0.2, 200, [b] {
            if (b) b->deleteLater();
        });
    } else {
        // A tap on the picture shows or hides the controls; touches wait meanwhile.
        ui().begin_ignoring_interaction();
        Ui *u = &ui();
        // The pause is as long as the two fades, so a second tap cannot read an alpha that is
        // still on its way.
        timers_.after(500, [u] { u->end_ignoring_interaction(); });
        const bool shown = alpha(controlView_) != 0;
        if (TabBarController *t = tabs()) animate_alpha(t->tab_bar(), shown ? 0.0 : 0.8, 500);
        animate_alpha(controlView_, shown ? 0.0 : 0.5, 500);
    }
    if (phoneLandscape()) setTabBarHidden(false);
}

// A rotation changes the view's width, so an open board is centred again and its pointer moved
// back to the button, without animation.
void IPCViewController::setControlBoardAllow() {
    if (!board_) return;
    placeBoard(board_, ui().is_tablet() ? 470 : 250, 210, imageSettings_, false);
}

void IPCViewController::createWifiBoard() {
    const int width = ui().is_tablet() ? 470 : 250;
    auto *b = new xWifiBoard(ui(), QRect(0, -150, width, 250), view());
    set_autoresizing(b, flexible_left_margin | flexible_right_margin | flexible_bottom_margin);
    wifiBoard_ = b;
    placeBoard(b, width, 250, wifi_, true);
    const std::string sn = devID_;
    AppDelegate *app = &app_;
    Ui *u = &ui();
    // Captures the application, the Ui and a copy of the device id, but not the screen, so it does
    // not depend on the screen's state.
    b->wifisetting = [app, u, sn] {
        std::shared_ptr<IPCListViewController> list = app->listViewController.lock();
        if (!list) {
            // No device list shows (a camera opened by another app): one of our own opens the window.
            list = std::make_shared<IPCListViewController>(*u, *app);
            app->listViewController = list;
        }
        list->beginConfig2(sn);
    };
    MDevicePtr d = agent().devList().getDevice(devID_);
    const Text wifs = d ? d->wifs : std::nullopt, wifq = d ? d->wifq : std::nullopt;
    MLOG(4, "dev::----------------%s,-----------%s\n", C(wifs), C(wifq));
    // One value without the other is not shown: "Home" and "70" read "Home 70%", while a missing
    // half gives "none 0%". All three places are filled in a single pass, so a "%2" inside the
    // first text stays as it is.
    const bool both = !text_empty(wifs) && !text_empty(wifq);
    b->labwifi()->setText(QString("%1 %2%3").arg(QString::fromStdString(both ? *wifs : "none"),
                                                 QString::fromStdString(both ? *wifq : "0"), "%"));
    b->show();
    b->raise();
    // Counted from the opening, unlike the image board, which waits for a first change.
    wifiClose_ = timers_.after(kBoardCloseMs, [this] {
        wifiClose_ = 0;
        closeWifiBoard();
    });
}

void IPCViewController::closeWifiBoard() {
    if (!wifiBoard_) return;
    if (wifiClose_) timers_.cancel(wifiClose_);
    wifiClose_ = 0;
    QPointer<xWifiBoard> b = wifiBoard_;
    // Cleared before the fade, so a second close returns at once and a new board can be opened
    // while the old one disappears.
    wifiBoard_ = nullptr;
    animate_alpha(b, 0.2, 200, [b] {
        if (b) b->deleteLater();
    });
}

void IPCViewController::observeDefinitionValue(int32_t v) {
    if (v >= 0 && v < 4) {
        // The board counts from 0 and the stored profile from 1, so choice 2 is saved as 3. A
        // value outside 0 to 3 leaves the profile alone, yet the stream below is still restarted.
        utils().utils().TAVU_UpdateConf([v](TavuiConf &c) { c.profile_id = uint32_t(v + 1); });
        curProfileID_ = v + 1;
    }
    closeControlBoard(nullptr);
    actind_->show();
    actind_->start_animating();
    // The old stream ends before the new request, which already uses the profile set above.
    destroyVideoPlay();
    getUrlFromServerByDeviceID(devID_);
}

void IPCViewController::sendVideoSource(QWidget *sender, double br, double sa, double co, double sh,
                                        int mode) {
    char body[256];
    // The reset button ignores the values passed in: it moves the controls to the defaults and
    // sends those same defaults with the mode "auto".
    if (sender && tag(sender) == xControlBoard::kResetTag) {
        if (board_) {
            board_->slider(xControlBoard::kBrightnessTag)->setValue(xControlBoard::kBrightness);
            board_->slider(xControlBoard::kSaturationTag)->setValue(xControlBoard::kSaturation);
            board_->slider(xControlBoard::kContrastTag)->setValue(xControlBoard::kContrast);
            board_->slider(xControlBoard::kSharpnessTag)->setValue(xControlBoard::kSharpness);
            board_->modeControl()->set_selected_index(0);
        }
        std::snprintf(body, sizeof body,
                      "{brightness:%f,color_saturation:%f,contrast:%f,sharpness:%f,mode:\"auto\"}",
                      xControlBoard::kBrightness, xControlBoard::kSaturation, xControlBoard::kContrast,
                      xControlBoard::kSharpness);
    } else {
        // snprintf() cuts the text at the buffer's size and cannot write past it. %f gives six
        // decimals, so 50 is sent as 50.000000. Any mode other than 1 or 2 is sent as "auto".
        std::snprintf(body, sizeof body,
                      "{brightness:%f,color_saturation:%f,contrast:%f,sharpness:%f,mode:\"%s\"}", br, sa, co,
                      sh,
                      mode == 1   ? "day"
                      : mode == 2 ? "night"
                                  : "auto");
    }
    agent().TAVU_SetVideoSource(devID_, std::string(body), self());
}

void IPCViewController::TAVU_GetVideoSourceDone(bool ok, const std::optional<TAVUParams> &params) {
    // The board may have been closed before the answer came. The list needs five entries, four
    // numbers in the order of the tags below and then the mode, so a shorter one is dropped before
    // it is indexed.
    if (!active_ || !board_ || !ok || !params || params->size() < 5) return;
    const int64_t tags[4] = {xControlBoard::kBrightnessTag, xControlBoard::kSaturationTag,
                             xControlBoard::kContrastTag, xControlBoard::kSharpnessTag};
    for (size_t i = 0; i < 4; ++i)
        if (const int64_t *n = std::get_if<int64_t>(&(*params)[i]))
            board_->slider(tags[i])->setValue(double(*n));
    const std::string *mode = std::get_if<std::string>(&(*params)[4]);
    board_->modeControl()->set_selected_index(mode && *mode == "day" ? 1 : mode && *mode == "night" ? 2 : 0);
}

void IPCViewController::startRecognizer() {
    // Each new live engine leads here, but the gesture stays with the view. A second one would run
    // closeControlBoard() twice per tap.
    if (recognizer_) return;
    recognizer_ = true;
    view()->add_gesture(
        std::make_unique<TapGesture>(1, [this](TapGesture &) { closeControlBoard(nullptr); }));
}

}  // namespace ipc
