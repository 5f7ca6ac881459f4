// IPCSettingsViewController: the app's own settings (TAVU_BuildSettingsRoot), in a window of its
// own that the device list opens: sound and vibration on alarms and the tone (a choice plays it
// at once), the live view's buffering, the account's two password pages, the version and clearing
// the cached pictures. Nothing is saved until "mcs_done": then the stored configuration record
// takes the four choices (the other fields kept), a server of type "MS" renews the push
// registration (with sound or without), and the window closes.
//
// Clearing removes every entry of the app's "tmp" folder and of Documents/"photosIniOS", each by
// its own path: a symbolic link goes as a link (its target stays), and a folder that is itself a
// link is left alone.
//
// Threads: the main thread.
#pragma once
#include <memory>

#include "app/ipc/settings/SettingsPage.h"

namespace ipc {

class IPCSettingsViewController : public SettingsPage {
  public:
    IPCSettingsViewController(SettingsApp &app, std::shared_ptr<platform::ui::RootElement> root);
    ~IPCSettingsViewController() override;

    // The device list that opened the page.
    std::weak_ptr<SettingsListScreen> listViewController;

    void set_up_table(platform::ui::TableView &table) override;
    void view_will_appear(bool animated) override;
    bool should_autorotate_to(platform::ui::Orientation o) const override;
    // Opens a password page; the account password page gets the device list.
    void open_element(std::shared_ptr<platform::ui::RootElement> sub) override;

    // Saves the choices and closes the window.
    void onDone();
    // Plays the chosen tone (the previous preview's sound goes first).
    void previewTone(int64_t tone);
    // Empties the two picture folders.
    void clearCache();
    // The system sound of the tone being previewed; 0 when none.
    uint32_t msgSoundID() const { return msgSoundID_; }

  protected:
    bool loadsOnOpen() const override { return false; }

  private:
    void disposeSound();
    uint32_t msgSoundID_ = 0;
};

// Removes every entry of `folder` (not the folder): links as links, folders with what they hold,
// never following a link. Nothing when `folder` itself is a link or no folder. The number of
// entries that could not be removed.
size_t clearFolder(const std::string &folder);

}  // namespace ipc
