// IPCListViewController: the cameras of the signed-in account in a grid, with their thumbnails,
// nicks, state dots and unread counts. Takes pushed messages while shown (state changes, alarms
// with sound and vibration at most once a second), opens a camera's tabs, deletes cameras, opens
// the add-camera screen, the video-size menu and leaves the session.
//
// Two hidden debug fields under the top bar (a 0.5 s long press on the bar shows and hides them)
// hand a frame rate and a protocol text to the live screen. A camera's settings open in an extra
// window of their own (beginConfig2), which RestoreRootView closes.
//
// Threads: the main thread only; callbacks that come after the user left change nothing.
//
// Log module "app.ipc.screens.IPCListViewController".
#pragma once
#include <QLabel>
#include <QLineEdit>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/ipc/TAVUAgent.h"
#include "app/ipc/screens/IPCGridViewCell.h"
#include "app/ipc/settings/SettingsApp.h"
#include "app/ipc/widgets/Tessaro.h"
#include "platform/ui/controllers.h"
#include "platform/ui/dialogs.h"

namespace ipc {

class AppDelegate;
class LoginViewController;

class IPCListViewController : public platform::ui::ViewController,
                              public TAVUAgentDelegate,
                              public TessaroDataSource,
                              public TessaroDelegate,
                              public platform::ui::PopoverMenuDelegate,
                              public SettingsListScreen {
  public:
    static constexpr int64_t kAlertSpacingMs = 1000;
    static constexpr int kBarHeight = 44;
    // Where the screen menu's row texts (and the check mark) begin inside the menu.
    static constexpr int kMenuRowIndent = 10;
    static constexpr int64_t kDeleteAlertTag = 10086;
    static constexpr const char *kMinAllItemsFirmware = "13.03.22.17.01";

    IPCListViewController(platform::ui::Ui &ui, AppDelegate &app);
    ~IPCListViewController() override;

    // Set by the sign-in screen before the list opens.
    std::weak_ptr<LoginViewController> loginView;
    bool isLoginByDevID = false;
    std::string idLoginID;
    bool isFirstAppear = false;

    void view_did_load() override;
    void view_will_appear(bool animated) override;
    // The long-press bar goes with the screen.
    void view_will_disappear(bool animated) override;
    void prepare_for_segue(platform::ui::Segue &segue, const std::any &sender) override;

    // ---- actions
    void onBackBtn() override;
    // Unregisters from pushed messages (the agent closes the session when no screen is left);
    // later callbacks change nothing.
    void leaveSession();
    // Leaves as onBackBtn does; `closed` runs once the list has closed.
    void onBackBtnThen(std::function<void()> closed);
    void onAddDeviceBtn();
    void onVideoSizeBtn();
    void reloadGridView();
    void setupPageControl();
    // Opens the camera's settings in the extra window: the network page alone on a phone; the
    // menu page beside the network page on a tablet.
    void beginConfig2(const std::string &sn);
    // Opens the app settings in the extra window (a navigation around the app settings page).
    void onSettingsView();
    // Closes the extra window: the list's window is the key window again.
    void RestoreRootView() override;
    // ---- for the settings pages
    bool loginByDevID() const override { return isLoginByDevID; }
    std::string loginID() const override { return idLoginID; }
    void clearLoginPassword(const QString &placeholder) override;
    // The frame rate the live screen asks for: the debug field's number when it holds one above 0
    // (0 when above 24), else the budget of a 1280 x 720 picture (kept while `key` stays the same
    // and the kept value is not 0), 0 when outside 1..24.
    int64_t getFPSValue(int64_t key, int64_t height);
    // The end of editing in the debug fields, and the end of the long press on the top bar.
    void onProfileInputDone();
    void onFpsInputDone();
    void toggleDebugFields();
    IPCGridViewCell *getCellByDevID(const std::string &sn) const;
    void setCurDevID(const std::string &sn);
    const std::string &curDevID() const { return curDevID_; }
    void menuPlay();
    void menuMessages();
    void menuPlayback();
    void menuSettings();
    void menuDelete();
    // The delete confirmation closes with that button (0 cancel, 1 delete).
    void deleteAlertClosed(int button);
    // The screen menu's rows for a profile number.
    void updateVideoOptions(int32_t profile);
    const std::vector<std::string> &settingOptions() const { return settingOptions_; }
    int32_t curProfileID() const { return curProfileID_; }
    // The long-press menu's titles for a camera (what the menu would offer).
    std::vector<std::string> menuTitlesFor(const std::string &sn) const;
    void createGuideBoard();
    void removeGuideBoard();

    // ---- agent callbacks
    bool respondsTo(TAVUCallback c) const override {
        return c == TAVUCallback::MMQInfo || c == TAVUCallback::DeviceList ||
               c == TAVUCallback::DelDeviceDone || c == TAVUCallback::refreshSrceen;
    }
    void TAVU_MMQInfo(const AlarmInfoPtr &info) override;
    void TAVU_DeviceList(MDeviceList &list) override;
    void TAVU_DelDeviceDone(bool ok) override;
    void refreshSrceen(const std::string &sn) override;

    // ---- grid
    int64_t numberOfCellsInGridView(Tessaro &grid) override;
    TessaroCell *cellAtIndex(Tessaro &grid, int64_t index) override;
    void didSelectCell(Tessaro &, TessaroCell &cell, int64_t index) override;
    void didLongPressCell(Tessaro &, TessaroCell &cell, int64_t index) override;
    void upReflesh(Tessaro &, int64_t index) override;
    bool answersUpReflesh() const override { return true; }

    // ---- popover menu
    void popover_picked(platform::ui::PopoverMenu &menu, int row) override;
    void popover_closed(platform::ui::PopoverMenu &menu) override;

    // ---- views and state
    Tessaro *gridView() const { return grid_; }
    platform::ui::View *viewBar() const { return viewBar_; }
    platform::ui::Button *btnVideoSize() const { return btnVideoSize_; }
    platform::ui::Button *btnExit() const { return btnExit_; }
    platform::ui::Button *addDevicesButton() const { return addDevicesButton_; }
    platform::ui::ActivityIndicator *actindDevicesLoaddingView() const { return actind_; }
    QLabel *lblStatus() const { return lblStatus_; }
    QLineEdit *txtProtocol() const { return txtProtocol_; }
    QLineEdit *txtFps() const { return txtFps_; }
    // The extra window (the screen's `window`) while it is open.
    platform::ui::Window *extraWindow() const { return window_.get(); }
    platform::ui::View *guideBoard() const { return guideBoard_; }
    platform::ui::EditMenu &editMenu() { return editMenu_; }
    const std::shared_ptr<platform::ui::AlertView> &deleteAlert() const { return deleteAlert_; }
    const std::shared_ptr<platform::ui::PopoverMenu> &curVideoSizePopView() const { return popView_; }
    bool active() const { return active_; }
    bool onDelete() const { return onDelete_; }

  protected:
    platform::ui::View *load_view() override;

  private:
    std::shared_ptr<IPCListViewController> self();
    std::string mmqKey() const;
    void tapCamera(const std::string &sn);
    std::string thumbnailPath(const std::string &sn) const;
    // A network page of the extra window for the application's camera (`alone`: with the
    // "mcs_done" button that closes the window), its list this screen.
    std::shared_ptr<platform::ui::ViewController> networkPage(bool alone);
    // Hides the extra window and drops it on the next pass of the loop.
    void retireWindow();

    AppDelegate &app_;
    std::shared_ptr<TAVUAgent> agent_;
    std::shared_ptr<TAVUMsgAgent> utils_;
    platform::ui::Timers timers_;
    bool active_ = false;
    bool onDelete_ = false;
    bool registered_ = false;
    std::string curDevID_;
    int32_t curProfileID_ = 0;
    std::vector<std::string> settingOptions_;
    uint32_t msgSoundID_ = 0;
    std::optional<uint64_t> lastMsgNotificationTick_;

    Tessaro *grid_ = nullptr;
    platform::ui::View *viewBar_ = nullptr;
    platform::ui::Button *btnVideoSize_ = nullptr;
    platform::ui::Button *btnExit_ = nullptr;
    platform::ui::Button *addDevicesButton_ = nullptr;
    platform::ui::ActivityIndicator *actind_ = nullptr;
    QLabel *lblStatus_ = nullptr;
    QLabel *lblTitle_ = nullptr;
    QLineEdit *txtProtocol_ = nullptr;
    QLineEdit *txtFps_ = nullptr;
    int64_t fpsKey_ = 0, fpsValue_ = 0;
    // The extra window, and one closed from within itself, dropped on the next pass of the loop.
    std::unique_ptr<platform::ui::Window> window_, closedWindow_;
    QPointer<platform::ui::View> guideBoard_;
    platform::ui::EditMenu editMenu_;
    std::shared_ptr<platform::ui::AlertView> deleteAlert_;
    std::shared_ptr<platform::ui::PopoverMenu> popView_;
};

}  // namespace ipc
