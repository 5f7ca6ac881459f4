// IPCViewController: the screen that plays one camera, live with sound or the replay of one
// recording; the first tab of the camera tabs. It asks the service for the stream, builds the
// media view (MMediaEngine) and its play channel, shows the speed once a second, and carries the
// controls: talk-back, the camera's sound, pan-tilt by swiping, snapshots with saving and mailing,
// recording on the camera, the image board (picture settings and stream size) and the Wi-Fi board,
// the message list and the settings.
//
// The scene is made in code: the media view at the back with a still picture over it until video
// arrives; the control bar at the top (back, talk, speaker, snapshot, record, Wi-Fi, video, image
// settings), the status view under it (speed label and its colour; a tap opens the Wi-Fi board,
// since the Wi-Fi button itself is hidden while the screen shows), the recording marks, the shop
// button, the activity indicator and the small progress indicator, and at the bottom the play
// control panel with the second back button and the option panel (messages, settings).
//
// Threads: the main thread, except the engine's events, which come on its threads and go on to the
// main loop through live::MediaEvents without waiting.
//
// Log module "app.ipc.screens.IPCViewController".
#pragma once
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/ipc/TAVUAgent.h"
#include "app/ipc/live_play.h"
#include "app/ipc/widgets/xControlBoard.h"
#include "app/ipc/widgets/xPhotoView.h"
#include "mme_ios/mme_ios.h"
#include "platform/ui/controllers.h"
#include "platform/ui/dialogs.h"

namespace ipc {

class AppDelegate;

class IPCViewController : public platform::ui::ViewController,
                          public TAVUAgentDelegate,
                          public xPhotoViewDelegate {
  public:
    static constexpr int64_t kTickMs = 1000;
    static constexpr int64_t kBlinkMs = 100;
    static constexpr int64_t kBoardCloseMs = 5000;
    static constexpr int64_t kBackDelayMs = 30;
    // A live view whose camera stopped sending opens its road again this often while the screen is
    // up and the camera is not back (a try the camera answers is not made again).
    static constexpr int64_t kReopenMs = 3000;
    static constexpr int kBarHeight = 44;
    // The pan-tilt request's token and speeds.
    static constexpr const char *kPtzToken = "ptz0";
    static constexpr int64_t kPtzSpeedX = 50, kPtzSpeedY = 25;

    IPCViewController(platform::ui::Ui &ui, AppDelegate &app);
    ~IPCViewController() override;

    // Set from outside before the view loads (the record lists, for a replay).
    std::string url;
    int64_t standSpeedBytes = 0;
    QImage videoImage;

    // ---- life
    void view_did_load() override;
    void initUI();
    void view_will_appear(bool animated) override;
    void view_will_disappear(bool animated) override;
    bool should_autorotate_to(platform::ui::Orientation o) const override;
    void did_rotate(platform::ui::Orientation from) override;

    // ---- the stream
    void getUrlFromServerByDeviceID(const std::string &sn);
    int64_t getFPSValue(int64_t width, int64_t height);
    void TAVU_EngineCreate();
    void TAVU_EngineCreateFail();
    void onTimer();
    // On an engine thread.
    void onMediaEvent(const MMediaEngineEventPtr &event);
    void onVideoArrived();
    void onPlayClosed();
    // Live view, the camera gone: one tick of the tries (kReopenMs), and one try (the play
    // request and the channel again).
    void reopenTick();
    void reopenLive();
    void onTalkClosed() {}
    void destroyVideoPlay();
    void updateStatusVPos();
    void startProgress();
    void stopProgress();
    void onBackButtonClick();

    // ---- controls
    void onMicphoneButtonClick();
    void onccm_talk_ack(const MJsonMsgPtr &msg);
    // The talk button shows talking (true) or mute.
    void TAVU_MicDone(bool talking) override;
    // Flips the camera's sound on the play channel; the new mute state.
    bool TAVU_Speaker();
    void onSpeakerButtonClick();
    // A touch on the screen's view began or ended there (pan-tilt).
    void touchesBegan(QPointF at);
    void touchesEnded(QPointF at);
    void onTAVU_ccm_ptz_ctlDone(const MJsonMsgPtr &msg);
    void onPictureButtonClick();
    void closePhotoView() override;
    void sharePhotoView() override;
    void onRecordButtonClick();
    void onRecordingChangeBtnStatus();
    void onMessageClick();
    void onSettingsClick();
    void onShowOrHideOptionControl();
    void jumpToShoppingApp();
    void playAction();

    // ---- boards
    void onImageSettingsButtonClick();
    void onWifiButtonClick();
    void createControlBoard();
    // With a board: closes it. Without one (a tap on the picture): shows or hides the controls.
    void closeControlBoard(QWidget *sender);
    void setControlBoardAllow();
    void createWifiBoard();
    void closeWifiBoard();
    // The image board's stream size changed.
    void observeDefinitionValue(int32_t value);
    // The image board's settings go to the camera.
    void sendVideoSource(QWidget *sender, double brightness, double saturation, double contrast,
                         double sharpness, int mode);
    void startRecognizer();

    // ---- agent callbacks
    bool respondsTo(TAVUCallback c) const override {
        return c == TAVUCallback::PlayDone || c == TAVUCallback::SnapshotDone ||
               c == TAVUCallback::RecordDone || c == TAVUCallback::GetVideoSourceDone ||
               c == TAVUCallback::SetVideoSourceDone;
    }
    void TAVU_PlayDone(bool ok, const Text &url) override;
    void TAVU_SnapshotDone(const platform::ImagePtr &img) override;
    void TAVU_RecordDone(bool ok, const Text &result) override;
    void TAVU_GetVideoSourceDone(bool ok, const std::optional<TAVUParams> &params) override;
    void TAVU_SetVideoSourceDone(bool, const Text &) override {}

    // ---- state and views (for tests)
    const std::string &devID() const { return devID_; }
    const std::string &nick() const { return nick_; }
    int64_t is_replay() const { return is_replay_; }
    int32_t curProfileID() const { return curProfileID_; }
    bool active() const { return active_; }
    bool isNewRecordVersion() const { return isNewRecordVersion_; }
    int64_t speakerIsMute() const { return speaker_is_mute_; }
    int64_t chlId() const { return events_->chl_id.load(); }
    int64_t chlIdAudioOut() const { return events_->chl_id_audio_out.load(); }
    int64_t inAudioOuting() const { return events_->in_audio_outing.load(); }
    int64_t inPTZMoving() const { return inPTZMoving_; }
    int32_t onPicture() const { return onPicture_; }
    int32_t isHandleRecord() const { return isHandleRecord_; }
    int32_t ctrlPlayCheckCounts() const { return ctrl_play_check_counts_; }
    int64_t lastSpeedStatus() const { return last_speed_status_; }
    bool timerRunning() const { return timer_ != 0; }
    bool reopenScheduled() const { return reopen_ != 0; }
    // Between a live camera's going and its first picture back.
    bool reopening() const { return reopening_; }
    bool blinkRunning() const { return record_timer_ != 0; }
    MMediaEngine *engine() const { return engine_; }
    platform::ui::Button *backButton() const { return back_; }
    platform::ui::Button *backButton2() const { return back2_; }
    platform::ui::Button *micButton() const { return mic_; }
    platform::ui::Button *speakerButton() const { return speaker_; }
    platform::ui::Button *pictureButton() const { return picture_; }
    platform::ui::Button *recordButton() const { return record_; }
    platform::ui::Button *wifiButton() const { return wifi_; }
    platform::ui::Button *videoButton() const { return video_; }
    platform::ui::Button *imageSettingsButton() const { return imageSettings_; }
    platform::ui::Button *shopButton() const { return shop_; }
    platform::ui::Button *optionButton() const { return option_; }
    platform::ui::Button *messagesButton() const { return messages_; }
    platform::ui::Button *settingsButton() const { return settings_; }
    platform::ui::Button *statusView() const { return statusView_; }
    platform::ui::View *controlView() const { return controlView_; }
    platform::ui::View *playControlPanel() const { return playPanel_; }
    platform::ui::View *optionPanel() const { return optionPanel_; }
    QLabel *speedLabel() const { return speedLabel_; }
    // The speed's colour (its background).
    platform::ui::View *speedStatusLabel() const { return speedStatus_; }
    platform::ui::ActivityIndicator *activityIndicator() const { return actind_; }
    platform::ui::ActivityIndicator *progressIndicator() const { return progress_; }
    platform::ui::ImageView *stillImage() const { return still_; }
    platform::ui::ImageView *recording() const { return recording_; }
    platform::ui::ImageView *recording2() const { return recording2_; }
    xControlBoard *controlBoard() const { return board_; }
    xWifiBoard *wifiBoard() const { return wifiBoard_; }
    xPhotoView *photoView() const { return photoView_; }
    const std::shared_ptr<platform::ui::ActionSheet> &shareSheet() const { return sheet_; }
    const std::shared_ptr<platform::ui::AlertView> &albumAlert() const { return albumAlert_; }
    // The colour of the speed level shown (red, orange, yellow, green).
    static QColor statusColour(int index);

  protected:
    platform::ui::View *load_view() override;

  private:
    std::shared_ptr<IPCViewController> self();
    platform::ui::TabBarController *tabs() const;
    void setTabBarHidden(bool hidden);
    bool phoneLandscape() const;
    platform::ui::ViewController *topController();
    void setSpeedText(const QString &text);
    void placeBoard(QWidget *board, int width, int height, QWidget *button, bool animated);
    void saveSnapshot();
    void mailSnapshot();
    void albumSaved(int error);
    void stopBlink();
    // Whether the play channel has received anything (the camera answers it).
    bool cameraAnswers();

    // The agent and the session of the app delegate, reached through it: the agent holds this
    // screen while a request of it waits, so the screen holds neither.
    TAVUAgent &agent() const;
    TAVUMsgAgent &utils() const;

    AppDelegate &app_;
    platform::ui::Timers timers_;
    std::shared_ptr<live::MediaEvents> events_;

    // Screen state.
    std::string devID_, nick_, fps_, rtdp_;
    int64_t is_replay_ = 0;
    int32_t curProfileID_ = 0;
    bool active_ = false;
    bool isNewRecordVersion_ = false;
    int64_t speaker_is_mute_ = 1;
    int64_t last_speed_status_ = 0;
    int32_t ctrl_play_check_counts_ = 0;
    int64_t inPTZMoving_ = 0;
    int32_t onPicture_ = 0;
    int32_t isHandleRecord_ = 0;
    int64_t onRecord_ = 0;
    int32_t flicker_ = 0;
    bool scrolling_ = false;
    QPointF startPoint_, endPoint_;
    live::SpeedHistory history_;
    live::FpsChoice fpsChoice_;
    platform::TimerId timer_ = 0, record_timer_ = 0, boardClose_ = 0, wifiClose_ = 0, reopen_ = 0;
    bool reopening_ = false;

    // Views.
    MMediaEngine *engine_ = nullptr;
    platform::ui::View *controlView_ = nullptr, *playPanel_ = nullptr, *optionPanel_ = nullptr;
    platform::ui::Button *back_ = nullptr, *back2_ = nullptr, *mic_ = nullptr, *speaker_ = nullptr,
                         *picture_ = nullptr, *record_ = nullptr, *wifi_ = nullptr, *video_ = nullptr,
                         *imageSettings_ = nullptr, *shop_ = nullptr, *option_ = nullptr,
                         *messages_ = nullptr, *settings_ = nullptr, *statusView_ = nullptr;
    QLabel *speedLabel_ = nullptr;
    platform::ui::View *speedStatus_ = nullptr;
    platform::ui::ActivityIndicator *actind_ = nullptr, *progress_ = nullptr;
    platform::ui::ImageView *still_ = nullptr, *recording_ = nullptr, *recording2_ = nullptr;
    QPointer<xControlBoard> board_;
    QPointer<xWifiBoard> wifiBoard_;
    QPointer<xPhotoView> photoView_;
    std::shared_ptr<platform::ui::ActionSheet> sheet_;
    std::shared_ptr<platform::ui::AlertView> albumAlert_;
    bool recognizer_ = false;
};

}  // namespace ipc
