// IPCScheduledViewController: when the camera records to its card (TAVU_BuildScheduledRoot): on or
// off, round the clock or in up to four weekly slots of a start, an end and week days. It reads
// "ccm_record_task_get" and sends "ccm_record_task_set" (the result-text test); a success reads
// the schedule again. The liveness flag drops when the page has disappeared.
//
// The slot tables (sections, switches, pickers, day rows and labels by slot) belong to the page and
// are filled from its form at each load. Times of day are held to 0 .. 86399 seconds when shown and
// when sent. A slot is sent while its switch is on and one of its days is on; only the slots sent
// are checked for a start after their end. The camera's "SdIsNotReady" shows
// "mcs_sdcard_not_ready".
//
// Threads: the main thread.
#pragma once
#include <array>
#include <optional>

#include "app/ipc/settings/SettingsForms.h"
#include "app/ipc/settings/SettingsPage.h"
#include "app/ipc/settings/core/ScheduleSettings.h"

namespace ipc {

class IPCScheduledViewController : public SettingsPage {
  public:
    static constexpr int kSlots = 4;
    static constexpr int kDays = 7;

    IPCScheduledViewController(SettingsApp &app, std::shared_ptr<platform::ui::RootElement> root);

    void getInfoDone(const MJsonMsgPtr &msg);
    void setInfoDone(const MJsonMsgPtr &msg);
    // The apply tap.
    void apply();
    void view_did_disappear(bool animated) override;

    // A time of day from seconds after midnight ("%02ld:%02ld:%02ld" read as "HH:mm:ss"); none when
    // the text makes no time (24 hours or more, negative).
    static std::optional<QDateTime> longToDate(int64_t seconds);
    // Seconds after midnight of a picker's time; 0 without one.
    static int64_t dateToLong(const QDateTime &time);

    // The slot tables of the last load (null before the first).
    struct Slot {
        platform::ui::Section *section = nullptr;
        platform::ui::BooleanElement *on = nullptr;
        platform::ui::DateElement *start = nullptr, *end = nullptr;
        std::array<ImageBooleanElement *, kDays> days{};
        platform::ui::LabelElement *list = nullptr;
    };
    const std::array<Slot, kSlots> &slotTables() const { return slots_; }

  protected:
    void sendLoad() override;
    bool clearsActiveOnDisappear() const override { return false; }

  private:
    void fillTables();
    void attachActions();
    // The short names of the days switched on, Sunday first, one blank apart.
    QString dayText(const Slot &slot) const;
    void showSlotSections(bool shown);
    void enableSlots(bool enabled);
    std::array<Slot, kSlots> slots_{};
};

}  // namespace ipc
