/*
 * Shows the camera's recording schedule in a form and sends the edited form back. sendLoad() asks
 * for the schedule; getInfoDone() collects the form's elements into slots_, fills them from the
 * reply and attaches the handlers that hide, grey and fold rows. apply() reads the same elements
 * into the list to send, and setInfoDone() reports the outcome and loads again after a success.
 * The form holds the edited values and slots_ only points into it, so fillTables() has to run
 * before a slot is read.
 */
#include "app/ipc/settings/IPCScheduledViewController.h"

#include <QTime>

namespace ipc {

using namespace platform::ui;

namespace {

// The days' short names, Sunday first. Saturday's has a key of its own: "mcs_sat" names a time
// zone in the localisation table.
const char *const kShortNames[IPCScheduledViewController::kDays] = {
    "mcs_sun", "mcs_mon", "mcs_tue", "mcs_wed", "mcs_thu", "mcs_fri", "mcs_saturday_short"};

// Makes an element's key: ("sec_time", 2) gives "sec_time2" and, for a day row, ("weeks", 0, 3)
// gives "weeks03". A negative d adds nothing.
std::string keyed(const char *prefix, int n, int d = -1) {
    return prefix + std::to_string(n) + (d >= 0 ? std::to_string(d) : std::string());
}

}  // namespace

IPCScheduledViewController::IPCScheduledViewController(SettingsApp &app, std::shared_ptr<RootElement> root)
    : SettingsPage(app, std::move(root), "IPCScheduledViewController") {}

// clearsActiveOnDisappear() returns false for this page, so the flag is dropped here;
// getInfoDone() and setInfoDone() then ignore a reply that comes later.
void IPCScheduledViewController::view_did_disappear(bool animated) {
    setActive(0);
    SettingsPage::view_did_disappear(animated);
}

std::optional<QDateTime> IPCScheduledViewController::longToDate(int64_t s) {
    if (s < 0) return std::nullopt;
    // The hours are capped at 99 before they are narrowed to int, so a huge count cannot wrap
    // round into a valid hour. 28800 gives 08:00:00; 90000 gives hour 25, which the next line
    // turns into no time.
    const QTime t(int(std::min<int64_t>(s / 3600, 99)), int(s / 60 % 60), int(s % 60));
    if (s / 3600 >= 24 || !t.isValid()) return std::nullopt;
    return TAVU_WallClock(QDate(2000, 1, 1), t);
}

int64_t IPCScheduledViewController::dateToLong(const QDateTime &time) {
    if (!time.isValid()) return 0;
    const QTime t = time.time();
    return int64_t(t.hour()) * 3600 + t.minute() * 60 + t.second();
}

void IPCScheduledViewController::sendLoad() {
    request([this](MsgHandler h) { return utils ? utils->ccm_record_task_get(sn, std::move(h)) : -1; },
            replyTo(&IPCScheduledViewController::getInfoDone));
}

void IPCScheduledViewController::fillTables() {
    for (int n = 0; n < kSlots; ++n) {
        Slot &s = slots_[size_t(n)];
        s.section = root().section_by_key(keyed("sec_time", n));
        s.on = root().find<BooleanElement>(keyed("times", n));
        s.start = root().find<DateElement>(keyed("starttime", n));
        s.end = root().find<DateElement>(keyed("endtime", n));
        for (int d = 0; d < kDays; ++d)
            s.days[size_t(d)] = root().find<ImageBooleanElement>(keyed("weeks", n, d));
        s.list = root().find<LabelElement>(keyed("set_week", n));
    }
}

// Reads the day rows, not the camera's mask, so the same text serves a load and a tap on a day.
// With no day on it is empty.
QString IPCScheduledViewController::dayText(const Slot &slot) const {
    QString text;
    for (int d = 0; d < kDays; ++d) {
        if (!slot.days[size_t(d)] || !slot.days[size_t(d)]->value) continue;
        const QString name = ui().qtext(kShortNames[d]);
        text = text.isEmpty() ? name : QStringLiteral("%1 %2").arg(text, name);
    }
    return text;
}

void IPCScheduledViewController::showSlotSections(bool shown) {
    if (Section *all = root().section_by_key("sec_alltime")) all->hidden = !shown;
    for (Slot &s : slots_)
        if (s.section) s.section->hidden = !shown;
}

// Leaves the slots' values and hidden flags alone, so they outlast a switch to round the clock and
// apply() still sends them.
void IPCScheduledViewController::enableSlots(bool enabled) {
    for (Slot &s : slots_) {
        for (Element *e : {static_cast<Element *>(s.on), static_cast<Element *>(s.start),
                           static_cast<Element *>(s.end), static_cast<Element *>(s.list)})
            if (e) e->enabled = enabled;
        for (ImageBooleanElement *d : s.days)
            if (d) d->enabled = enabled;
    }
}

void IPCScheduledViewController::getInfoDone(const MJsonMsgPtr &msg) {
    if (!active()) return;
    auto *btn = root().find<ButtonElement>("btn");
    if (btn) btn->enabled = true;
    const ScheduleReading r = readSchedule(msg.get());
    // After a failed reading the slots keep what they had, and the button is disabled until a
    // later reading succeeds.
    if (!r.ok) {
        if (btn) btn->enabled = false;
        reload();
        resFail();
        return;
    }
    fillTables();
    // The days are cleared first because the loop over r.times only switches days on; a day left
    // from an earlier load would otherwise stay set.
    for (Slot &s : slots_) {
        if (s.list) {
            s.list->value.clear();
            s.list->set_caption(ui().qtext("mcs_unfolding"));
        }
        for (ImageBooleanElement *d : s.days)
            if (d) {
                d->hidden = true;
                d->set_value(false);
            }
    }
    if (auto *enable = root().find<BooleanElement>("enable")) enable->set_value(r.enable != 0);
    showSlotSections(r.enable != 0);
    if (auto *all = root().find<BooleanElement>("alltime")) all->set_value(r.fullTime != 0);
    enableSlots(r.fullTime == 0);
    for (size_t n = 0; n < r.times.size() && n < size_t(kSlots); ++n) {
        const Times_Obj &t = r.times[n];
        Slot &s = slots_[n];
        if (s.on) s.on->set_value(true);
        for (auto [picker, seconds] : {std::pair{s.start, t.start}, std::pair{s.end, t.end}})
            if (picker) {
                // Clamping comes first, so longToDate() gets a second within the day: -10 shows as
                // 00:00:00 and 90000 as 23:59:59.
                picker->date = longToDate(clampDaySeconds(seconds)).value_or(QDateTime());
                picker->hidden = false;
            }
        // Bit d of wday is day d, with Sunday as bit 0: 62 is binary 0111110, which switches on
        // days 1 to 5, Monday to Friday.
        for (int d = 0; d < kDays; ++d)
            if ((t.wday >> d) & 1)
                if (ImageBooleanElement *day = s.days[size_t(d)]) day->set_value(true);
        if (s.list) {
            s.list->value = dayText(s);
            s.list->hidden = false;
        }
    }
    attachActions();
    hide_loading();
    reload();
}

void IPCScheduledViewController::attachActions() {
    // The handlers are stored in the form this page holds, so a strong pointer in them would make
    // the page keep itself alive. They capture a slot's number and look it up when they run, so
    // they follow a refilled table.
    std::weak_ptr<ViewController> weak = weak_from_this();
    auto me = [weak] { return std::dynamic_pointer_cast<IPCScheduledViewController>(weak.lock()); };
    if (auto *enable = root().find<BooleanElement>("enable"))
        enable->on_changed = [me](BooleanElement &e) {
            if (auto p = me()) {
                p->showSlotSections(e.value);
                p->reload();
            }
        };
    if (auto *all = root().find<BooleanElement>("alltime"))
        all->on_changed = [me](BooleanElement &e) {
            if (auto p = me()) {
                p->enableSlots(!e.value);
                p->reload();
            }
        };
    for (size_t n = 0; n < size_t(kSlots); ++n) {
        Slot &s = slots_[n];
        if (s.on)
            s.on->on_changed = [me, n](BooleanElement &e) {
                auto p = me();
                if (!p) return;
                Slot &slot = p->slots_[n];
                for (Element *x : {static_cast<Element *>(slot.start), static_cast<Element *>(slot.end),
                                   static_cast<Element *>(slot.list)})
                    if (x) x->hidden = !e.value;
                for (ImageBooleanElement *d : slot.days)
                    if (d) d->hidden = true;
                p->reload();
            };
        if (s.list)
            s.list->on_selected = [me, n](Element &) {
                auto p = me();
                if (!p) return;
                Slot &slot = p->slots_[n];
                // The first day row stands for all seven: if it is hidden the slot is folded and
                // this tap unfolds it. Without that row a tap can only fold.
                const bool unfold = slot.days[0] && slot.days[0]->hidden;
                for (ImageBooleanElement *d : slot.days)
                    if (d) d->hidden = !unfold;
                if (slot.list)
                    slot.list->set_caption(p->ui().qtext(unfold ? "mcs_folding" : "mcs_unfolding"));
                p->reload();
            };
        for (ImageBooleanElement *d : s.days)
            if (d)
                d->on_changed = [me, n](BooleanElement &) {
                    auto p = me();
                    if (!p) return;
                    Slot &slot = p->slots_[n];
                    if (slot.list) slot.list->value = p->dayText(slot);
                    p->reload();
                };
    }
    if (auto *btn = root().find<ButtonElement>("btn"))
        btn->on_selected = [me](Element &) {
            if (auto p = me()) p->apply();
        };
}

// Takes the slots in order and stops at the first one that starts after its end, in which case
// nothing is sent; equal times pass. Round the clock does not skip the slots: they are checked and
// sent as usual.
void IPCScheduledViewController::apply() {
    show_loading();
    std::vector<Times_Obj> sent;
    for (const Slot &s : slots_) {
        // A slot switched off stays out of the request, whatever days it keeps.
        if (!s.on || !s.on->value) continue;
        int32_t mask = 0;
        for (int d = 0; d < kDays; ++d)
            if (s.days[size_t(d)] && s.days[size_t(d)]->value) mask |= 1 << d;
        if (mask == 0) continue;
        const int64_t start = clampDaySeconds(s.start ? dateToLong(s.start->date) : 0);
        const int64_t end = clampDaySeconds(s.end ? dateToLong(s.end->date) : 0);
        if (start > end) {
            setFail(ui().qtext("mcs_end_time_should_lt_begin"));
            return;
        }
        sent.push_back(Times_Obj::initByJson(mask, start, end));
    }
    auto *enable = root().find<BooleanElement>("enable");
    auto *all = root().find<BooleanElement>("alltime");
    const std::string task = scheduleTaskText(enable && enable->value, all && all->value, sent);
    // The lambda refers to the local task, so request() has to call it before apply() returns.
    // Without utils it yields -1 and sends nothing.
    request([&](MsgHandler h) { return utils ? utils->ccm_record_task_set(sn, task, std::move(h)) : -1; },
            replyTo(&IPCScheduledViewController::setInfoDone));
}

void IPCScheduledViewController::setInfoDone(const MJsonMsgPtr &msg) {
    if (!active()) return;
    hide_loading();
    const std::string result = replyResultText(msg.get());
    if (result == kSdNotReady) {
        setFail(ui().qtext("mcs_sdcard_not_ready"));
        return;
    }
    if (permissionDenied(msg)) {
        hide_loading();
        return;
    }
    // Success needs both data and an empty result text, so a null message never counts as one.
    // Loading again then replaces the edited values with what the camera reports.
    if (msg && msg->data() && result.empty()) {
        setSuccess();
        sendLoad();
    } else {
        setFail(ui().qtext("mcs_failed_to_set_the"));
    }
}

}  // namespace ipc
