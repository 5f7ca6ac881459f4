// What the settings pages read of the application: the camera whose settings are open, the
// agents of the signed-in session, the sign-in kind, the launch switches of a handing-over app and
// the device list that opened them. The application delegate is one; tests make their own.
//
// Threads: the main thread only.
#pragma once
#include <QString>
#include <memory>
#include <optional>
#include <string>

#include "app/ipc/TAVUAgent.h"
#include "platform/ui/ui.h"

namespace ipc {

// The switches a calling app may pass with "pv" to hide features.
struct DisableSwitches {
    bool disableAll = false, disableVoice = false, disableMicrophone = false, disableSnapshot = false,
         disableVideoRecord = false, disableOtherSetting = false, disableOtherSettingCam = false,
         disableHistory = false, disableSettings = false, disableSettingsPassword = false,
         disableSettingsNetwork = false, disableSettingsUpgrate = false, disableSettingsReboot = false,
         disableSettingsReset = false;
};

// The device list as the settings pages reach it: they close the extra window it opened them in,
// or leave the session through it.
class SettingsListScreen {
  public:
    virtual ~SettingsListScreen() = default;
    // Closes the extra window the settings are shown in (nothing when none is open).
    virtual void RestoreRootView() = 0;
    // Leaves the session: the list closes and the sign-in screen shows again.
    virtual void onBackBtn() = 0;
    // Whether the list's session is a sign-in by camera id, and that camera id.
    virtual bool loginByDevID() const = 0;
    virtual std::string loginID() const = 0;
    // Empties the sign-in screen's password field and gives it that placeholder.
    virtual void clearLoginPassword(const QString &placeholder) = 0;
};

class SettingsApp {
  public:
    virtual ~SettingsApp() = default;
    virtual platform::ui::Ui &ui() const = 0;
    virtual const std::shared_ptr<TAVUAgent> &agent() const = 0;
    virtual const std::shared_ptr<TAVUMsgAgent> &utils() const = 0;
    // Signed in by camera id (a camera's own hotspot, an "ipc" server, a user name that starts
    // with a digit).
    virtual bool isLoginByID() const = 0;
    // The device list of the session, when one is shown.
    virtual std::shared_ptr<SettingsListScreen> settingsListScreen() const = 0;

    // The camera the settings are about: set by the screen that opens them.
    std::string curr_snDev;
    // The launch URL's "m" ("pv" when another app handed over the sign-in) and the return
    // address of that app.
    std::optional<std::string> urlMethod;
    std::optional<std::string> fromTarget;
    DisableSwitches disable;
};

}  // namespace ipc
