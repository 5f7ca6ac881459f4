// IPCConfigViewController: the device-settings menu (TAVU_BuildConfigRoot), one row per settings
// page of the camera. A row opens its page on the navigation stack; inside a split view (a
// tablet) a row of the menu replaces the right side, and a page's own sub-pages are pushed there.
// The back button ("mcs_back") closes the settings and, when another app handed over the sign-in
// ("pv"), returns to that app.
//
// Threads: the main thread.
#pragma once
#include <memory>

#include "app/ipc/settings/SettingsPage.h"

namespace ipc {

class IPCConfigViewController : public SettingsPage {
  public:
    IPCConfigViewController(SettingsApp &app, std::shared_ptr<platform::ui::RootElement> root);

    // The device list (set by whoever makes the menu; the menu itself does not use it).
    std::weak_ptr<SettingsListScreen> listViewController;

    void set_up_table(platform::ui::TableView &table) override;
    void view_will_appear(bool animated) override;
    bool should_autorotate_to(platform::ui::Orientation o) const override;
    void open_element(std::shared_ptr<platform::ui::RootElement> sub) override;

    // Closes the settings (the screen they are presented in); "pv": back to the calling app.
    void backToMain();
    void onDone() { backToMain(); }
    // The back button while the menu is on top of its navigation.
    platform::ui::Button *backButton();

  protected:
    bool loadsOnOpen() const override { return false; }
};

}  // namespace ipc
