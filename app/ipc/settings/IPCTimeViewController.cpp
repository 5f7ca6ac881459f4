/*
 * Fills a form from a camera's clock reading and turns the form back into the two texts that set
 * the clock. A load runs timeLoadStep through the runner, and its callback hands the reading to
 * setInfoDone, which fills the elements and arms the button. That button calls apply, which reads
 * the form, builds both texts and passes them to timeApplyStep, one of whose callbacks starts the
 * load again. Between load and apply the state lives in the form elements themselves, except the
 * zone text, which is also kept in cameraZone_ for when no row matches.
 */
#include "app/ipc/settings/IPCTimeViewController.h"

#include <cctype>

#include "app/ipc/settings/SettingsForms.h"
#include "app/ipc/settings/core/AlarmSettings.h"

namespace ipc {

using namespace platform::ui;

namespace {

// A whole decimal number of at most nine digits; none for anything else.
std::optional<int> whole(const std::string &t) {
    // Nine digits keep the sum inside a 32-bit int: the largest value is 999999999, while a tenth
    // digit could overflow v. Signs and spaces are refused too, and leading zeros are harmless, so
    // "09" gives 9.
    if (t.empty() || t.size() > 9) return std::nullopt;
    int v = 0;
    for (char c : t) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

}  // namespace

IPCTimeViewController::IPCTimeViewController(SettingsApp &app, std::shared_ptr<RootElement> root)
    : SettingsPage(app, std::move(root), "IPCTimeViewController") {}

SettingsRunner &IPCTimeViewController::runner() {
    if (!runner_) runner_ = std::make_unique<SettingsRunner>(ui().platform(), utils, activeFlag());
    return *runner_;
}

QDateTime IPCTimeViewController::cameraDate(const TimeReading &v) {
    const auto year = whole(v.year), mon = whole(v.mon), day = whole(v.day);
    const auto hour = whole(v.hour), min = whole(v.min), sec = whole(v.sec);
    if (!year || !mon || !day || !hour || !min || !sec) return {};
    const QDate date(*year, *mon, *day);
    const QTime time(*hour, *min, *sec);
    // Numbers alone are not enough: 30 February or hour 24 passes whole() but is refused here, and
    // the whole reading then counts as invalid.
    if (!date.isValid() || !time.isValid()) return {};
    return TAVU_WallClock(date, time);
}

void IPCTimeViewController::onSetInfo() {
    auto self = std::static_pointer_cast<IPCTimeViewController>(shared_from_this());
    IPCTimeViewController *page = self.get();
    const bool started = runner().run(
        "ipc.set.time.load", sn,
        [page](SettingsStep &step) {
            timeLoadStep(step, {[page] { page->loadFailed("btn"); },
                                [page](const TimeReading &r) {
                                    page->hide_loading();
                                    page->setInfoDone(r);
                                }});
        },
        self);
    // Posted rather than called in place, so the failure is handled after onSetInfo has returned;
    // the captured self keeps the page alive until then.
    if (!started) ui().loop().post([self] { self->loadFailed("btn"); });
}

void IPCTimeViewController::setInfoDone(const TimeReading &r) {
    // Both pickers get the same value, and apply takes only the date part from one and the time
    // part from the other. An invalid reading empties both, so apply then sets neither hasDate nor
    // hasTime.
    const QDateTime at = cameraDate(r);
    if (auto *date = root().find<DateElement>("date")) {
        date->set_caption(ui().qtext("mcs_date"));
        date->mode = DateElement::Mode::date;
        date->date = at;
    }
    if (auto *time = root().find<DateElement>("time")) {
        time->set_caption(ui().qtext("mcs_time"));
        time->mode = DateElement::Mode::time;
        time->date = at;
    }
    cameraZone_ = r.zone;
    if (auto *zone = root().find<RadioElement>("zone")) {
        // Cleared first because a reload may find a row left from the previous reading; without a
        // match it stays -1 and apply falls back to cameraZone_.
        zone->selected_index = -1;
        const auto &zones = zone->items();
        for (size_t i = 0; i < zones.size(); ++i)
            if (zones[i].toStdString() == r.zone) {
                zone->selected_index = int64_t(i);
                break;
            }
    }
    if (auto *boo = root().find<BooleanElement>("boo")) {
        boo->set_value(leadingInt(r.autoSync) != 0);
        // A weak pointer, since the form belongs to the page: a strong one stored in its own
        // element would keep the page alive.
        std::weak_ptr<ViewController> weak = weak_from_this();
        boo->on_changed = [weak](BooleanElement &) {
            auto me = std::dynamic_pointer_cast<IPCTimeViewController>(weak.lock());
            if (!me) return;
            me->enablePickers();
            me->reload();
        };
    }
    // Must follow set_value above, because it reads the switch to decide whether the pickers are
    // enabled.
    enablePickers();
    if (auto *server = root().find<EntryElement>("server")) server->text = QString::fromStdString(r.server);
    if (auto *btn = root().find<ButtonElement>("btn")) {
        btn->enabled = true;
        std::weak_ptr<ViewController> weak = weak_from_this();
        btn->on_selected = [weak](Element &) {
            if (auto me = std::dynamic_pointer_cast<IPCTimeViewController>(weak.lock())) me->apply();
        };
    }
    reload();
}

void IPCTimeViewController::enablePickers() {
    auto *boo = root().find<BooleanElement>("boo");
    // A form without the switch counts as manual, so the pickers stay enabled.
    const bool manual = !(boo && boo->value);
    for (const char *key : {"date", "time"})
        if (Element *e = root().element_by_key(key)) e->enabled = manual;
}

void IPCTimeViewController::apply() {
    show_loading();
    TimeSetFields f;
    if (auto *date = root().find<DateElement>("date"); date && date->date.isValid()) {
        const QDate d = date->date.date();
        f.hasDate = true;
        f.year = d.year(), f.mon = d.month(), f.day = d.day();
    }
    if (auto *time = root().find<DateElement>("time"); time && time->date.isValid()) {
        const QTime t = time->date.time();
        f.hasTime = true;
        f.hour = t.hour(), f.min = t.minute(), f.sec = t.second();
    }
    auto *zone = root().find<RadioElement>("zone");
    const int64_t row = zone ? zone->selected_index : -1;
    // The range check covers a missing element, row -1 and an index past the list; row 0 is a
    // valid choice.
    f.zone = zone && row >= 0 && size_t(row) < zone->items().size() ? zone->items()[size_t(row)].toStdString()
                                                                    : cameraZone_;
    auto *boo = root().find<BooleanElement>("boo");
    f.ntp = boo && boo->value;
    auto *server = root().find<EntryElement>("server");
    f.server = server ? server->text.toStdString() : std::string();
    // Built here on the main thread and captured by value, so the worker never reads form
    // elements.
    const std::string dateMembers = dateSetMembers(f), ntpMembers = ntpSetMembers(f);
    auto self = std::static_pointer_cast<IPCTimeViewController>(shared_from_this());
    IPCTimeViewController *page = self.get();
    const bool started = runner().run(
        "ipc.set.time.apply", sn,
        [page, dateMembers, ntpMembers](SettingsStep &step) {
            timeApplyStep(step, dateMembers, ntpMembers,
                          {[page] { page->hide_loading(); }, [page] { page->setSuccess(); },
                           [page] { page->setFail(); }, [page] { page->onSetInfo(); }});
        },
        self);
    if (!started) setFail();
}

}  // namespace ipc
