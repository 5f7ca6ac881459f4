// The forms of the settings pages: one builder per page, each returning a new root of the dialog
// package (title, the page class that shows it, grouped sections of keyed elements, the apply
// button "btn" alone in the last section where the page has one).
//
// Titles are the localised texts of their keys ("mcs_..."), except where a form gives plain text
// ("OSD", "DNS", the date formats, "50hz"/"60hz", the buffer times). The device-settings menu
// (TAVU_BuildConfigRoot) holds the other camera forms as its rows; the app settings form
// (TAVU_BuildSettingsRoot) holds the two account password forms.
//
// Threads: the main thread (the builders read the application's state and the user defaults).
#pragma once
#include <QDateTime>
#include <QImage>
#include <QTimeZone>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ipc/MDeviceList.h"
#include "app/ipc/settings/SettingsApp.h"
#include "platform/ui/form.h"

namespace ipc {

using FormRoot = std::shared_ptr<platform::ui::RootElement>;

// Device info ("mcs_about", IPCInfoViewController): the logo section (key "img" with the cached
// logo as its header, when the user defaults hold the camera's logo), then model, firmware, device
// id, nickname, the hidden sensor row and the manufacturer.
FormRoot TAVU_BuildInfoRoot(platform::ui::Ui &ui, const MDevice &dev);
// Nickname ("mcs_nickname", IPCNicknameViewController): the entry "nick" and "btn".
FormRoot TAVU_BuildNicknameRoot(platform::ui::Ui &ui, const MDevice &dev);
// Old, new and confirmed password ("mcs_admin_password"): "cur", "new", "new2" and "btn"; shown
// by `className` (IPCPasswordViewController or IPCSettingsPasswordViewController).
FormRoot TAVU_BuildPasswordRoot(platform::ui::Ui &ui, const std::string &className);
// Admin password, guest password and confirmation ("mcs_guest_password"): "pwd", "guestPwd",
// "confirmPwd" and "btn"; shown by `className`.
FormRoot TAVU_BuildGuestPasswordRoot(platform::ui::Ui &ui, const std::string &className);
FormRoot TAVU_BuildStreamRoot(platform::ui::Ui &ui);
FormRoot TAVU_BuildNetworkRoot(platform::ui::Ui &ui);
FormRoot TAVU_BuildOSDRoot(platform::ui::Ui &ui);
FormRoot TAVU_BuildSDRoot(platform::ui::Ui &ui);
FormRoot TAVU_BuildAlarmRoot(platform::ui::Ui &ui);
// The alarm button's section only while the agent's alertIndependent is 0.
FormRoot TAVU_BuildAlertLinkageRoot(SettingsApp &app);
FormRoot TAVU_BuildAlertIndependentRoot(platform::ui::Ui &ui);
// The zone row is hidden for firmware not greater than "13.06.01.00.00" (and without a version).
FormRoot TAVU_BuildTimeRoot(platform::ui::Ui &ui, const Text &firmwareVersion);
FormRoot TAVU_BuildScheduledRoot(platform::ui::Ui &ui);
// The upgrade, restore and reboot buttons are hidden by their launch switches.
FormRoot TAVU_BuildSysRoot(SettingsApp &app);
FormRoot TAVU_BuildOthersRoot(platform::ui::Ui &ui);
// Delete ("mcs_delete_camera", IPCDelDeviceViewController): an empty section, then the button
// "delete".
FormRoot TAVU_BuildDelDeviceRoot(platform::ui::Ui &ui);
// The device-settings menu of the application's camera ("mcs_settings"): the sixteen forms above
// as rows, hidden by the launch switches, the camera's state and its firmware (configRowsHidden);
// no sections when the camera is not in the device list.
FormRoot TAVU_BuildConfigRoot(SettingsApp &app);
// The app's own settings ("mcs_settings", IPCSettingsViewController), from the stored
// configuration record.
FormRoot TAVU_BuildSettingsRoot(SettingsApp &app);

// The header of the device info page's logo section: the picture centred (the table owns each view
// made).
std::function<QWidget *()> TAVU_LogoHeader(const QImage &picture);

// The caption followed by two blanks `n` times (n halved, toward zero, when the first preferred
// language is exactly "ar"); unchanged for n <= 0.
QString TAVU_PadCaption(platform::ui::Ui &ui, const QString &caption, int32_t n);
// Two captions made equally long for sliders side by side: the one shorter in GB18030 bytes is
// padded by the difference.
void TAVU_EvenCaptions(platform::ui::Ui &ui, QString &first, QString &second);

// The zones of the date and time page, as shown and as sent, east first.
const std::vector<QString> &TAVU_TimeZones();

// The phone's time zone (the platform's fact), UTC when the zone database does not know it.
QTimeZone TAVU_PhoneZone(platform::ui::Ui &ui);
// A wall-clock date and time as the date pickers hold it: the numbers without a zone (kept as UTC,
// so that nothing converts them and a time that a daylight-saving change skips stays as it is).
QDateTime TAVU_WallClock(const QDate &date, const QTime &time);
// The phone's wall clock now: the platform clock's time in the phone's zone.
QDateTime TAVU_PhoneNow(platform::ui::Ui &ui);

// A switch drawn as a picture: `on_image` while on, `off_image` while off ("imgOn.png",
// "imgOff.png" on the schedule's day rows). A tap toggles it.
class ImageBooleanElement : public platform::ui::BooleanElement {
  public:
    ImageBooleanElement(QString caption, bool value, std::string on_image, std::string off_image)
        : BooleanElement(std::move(caption), value),
          on_image(std::move(on_image)),
          off_image(std::move(off_image)) {}
    std::string on_image, off_image;
    platform::ui::TableCell *make_cell(platform::ui::FormViewController &form) override;
    void selected(platform::ui::FormViewController &form) override;

  private:
    void show_picture(platform::ui::FormViewController &form);
};

}  // namespace ipc
