// AppDelegate: the application's start-up and the session record every screen reads.
//
// It owns the one TAVUAgent for the life of the process, the main storyboard and the main
// window; it registers for pushes (there is no push service on this platform: the
// registration fails and is logged, and tests hand tokens and payloads in directly), sends a
// changed push token to the service, raises a camera's newest message id when a push arrives,
// and answers launch URLs: "aa" account activation, "pr" password reset, "pv" a sign-in
// handed over by another app. The screens reach it through the storyboard that made them.
//
// Threads: the main thread only.
//
// Log module "app.ipc.screens.AppDelegate".
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/ipc/TAVUAgent.h"
#include "app/ipc/settings/SettingsApp.h"
#include "platform/ui/controllers.h"

namespace ipc {

class IPCListViewController;

// The platform's boolValue rule: after leading blanks, a sign and zeros, a text that begins with
// Y, y, T, t or a digit 1 to 9 is true; anything else is false.
bool boolValue(const std::string &text);

class AppDelegate : public SettingsApp {
  public:
    static constexpr const char *kStoryboardName = "MainStoryboard_iPhone";
    static constexpr const char *kWindowTitle = "mlib cam";

    AppDelegate(platform::ui::Ui &ui, SessionConstants constants, SessionOptions options = {});
    ~AppDelegate() override;
    AppDelegate(const AppDelegate &) = delete;
    AppDelegate &operator=(const AppDelegate &) = delete;

    platform::ui::Ui &ui() const override { return ui_; }
    platform::Platform &platform() const;

    // ---- application events
    // The launch sequence; shows the window with the storyboard's first screen, then handles
    // the launch URL when one is given. True.
    bool didFinishLaunching(const std::optional<std::string> &launchUrl = std::nullopt);
    void didRegisterUserNotificationSettings();
    // `description` is the token's description ("<0a1b 2c3d ...>").
    void didRegisterForRemoteNotifications(const std::string &description);
    void didFailToRegisterForRemoteNotifications(const std::string &error);
    // A push payload: the "msg" dictionary's "sn" and "id" (relaxed JSON text of the payload).
    void didReceiveRemoteNotification(const std::string &payloadJson);
    // Launch by URL; always true.
    bool openURL(const std::string &url);
    void applicationWillResignActive();
    void applicationDidBecomeActive();

    // ---- for the screens
    bool isLoginByID() const override;
    std::shared_ptr<SettingsListScreen> settingsListScreen() const override;
    void autoLoginFailedAlert(const MJsonMsgPtr &msg);

    platform::ui::Window *window() const { return window_.get(); }
    const std::shared_ptr<TAVUAgent> &agent() const override { return agent_; }
    const std::shared_ptr<TAVUMsgAgent> &utils() const override { return utils_; }
    platform::ui::Storyboard &mainStoryboard() const { return *storyboard_; }
    // The application icon's badge number (set by pushes).
    int64_t badgeNumber() const { return badge_; }
    // How often the badge was set (a push sets it to 1 and at once to 0).
    int64_t badgeSets() const { return badgeSets_; }

    // Session fields (the camera, the launch mode and switches are SettingsApp's).
    int64_t is_replay = 0;
    std::string fps, rtdp;
    std::string directConnectedDevID;
    std::weak_ptr<IPCListViewController> listViewController;
    std::string user, password, serialNumber;
    bool keepLogin = false;
    std::string shoppingURL;
    bool firstLaunch = false;

  private:
    platform::ui::Ui &ui_;
    std::shared_ptr<TAVUAgent> agent_;
    std::shared_ptr<TAVUMsgAgent> utils_;
    std::unique_ptr<platform::ui::Storyboard> storyboard_;
    std::unique_ptr<platform::ui::Window> window_;
    platform::ui::Timers timers_;
    int64_t badge_ = 0;
    int64_t badgeSets_ = 0;
};

}  // namespace ipc
