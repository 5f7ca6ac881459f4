/*
 * Keeps the UI state in memory and appends an event for each accepted call. One mutex guards the
 * event list, the open alerts and the plain values. An alert stays in the open map from
 * show_alert() until dismiss_alert() or press() removes it, and only press() runs its callback.
 */
#include "platform/ui_hooks.h"

#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("app.platform.ui_hooks")

namespace platform {

void HeadlessUi::set_network_activity_visible(bool visible) {
    MLOG_T(4, "info: ui: network activity indicator %s. %s:%d\n", visible ? "shown" : "hidden", MLOG_AT);
    std::lock_guard<std::mutex> g(m_);
    // Only a change from hidden to shown counts: true, true, false, true adds 2 here but records
    // four events.
    if (visible && !activity_) ++shows_;
    activity_ = visible;
    events_.push_back({Event::activity, visible ? 1 : 0, {}});
}

AlertId HeadlessUi::show_alert(Alert alert) {
    MLOG_T(4, "info: ui: alert [%s] [%s] with %zu buttons. %s:%d\n", alert.title.c_str(),
           alert.message.c_str(), alert.buttons.size(), MLOG_AT);
    std::lock_guard<std::mutex> g(m_);
    AlertId id = next_++;
    // The title is copied into the event before the alert is moved into the map.
    events_.push_back({Event::alert_shown, int64_t(id), alert.title});
    open_.emplace(id, std::move(alert));
    return id;
}

bool HeadlessUi::dismiss_alert(AlertId id, int button) {
    // Declared before the guard, so it is destroyed after the unlock, along with whatever its
    // callback captured.
    Alert gone;  // released outside the lock
    std::lock_guard<std::mutex> g(m_);
    auto it = open_.find(id);
    if (it == open_.end()) return false;
    MLOG_T(4, "info: ui: alert [%s] dismissed with button %d. %s:%d\n", it->second.title.c_str(), button,
           MLOG_AT);
    events_.push_back({Event::alert_dismissed, button, it->second.title});
    gone = std::move(it->second);
    open_.erase(it);
    return true;
}

// The alert leaves the map before its callback runs, so a second press of the same id returns
// false and records nothing.
bool HeadlessUi::press(AlertId id, int button) {
    Alert alert;
    {
        std::lock_guard<std::mutex> g(m_);
        auto it = open_.find(id);
        if (it == open_.end()) return false;
        events_.push_back({Event::alert_pressed, button, it->second.title});
        alert = std::move(it->second);
        open_.erase(it);
    }
    MLOG_T(4, "info: ui: alert [%s] button %d pressed. %s:%d\n", alert.title.c_str(), button, MLOG_AT);
    // Called with the mutex released: it is not recursive, and a callback that shows another alert
    // would otherwise lock it twice.
    if (alert.on_button) alert.on_button(button);
    return true;
}

void HeadlessUi::set_badge(int64_t number) {
    MLOG_T(4, "info: ui: badge %ld. %s:%d\n", long(number), MLOG_AT);
    std::lock_guard<std::mutex> g(m_);
    badge_ = number;
    events_.push_back({Event::badge, number, {}});
}

void HeadlessUi::register_for_push(unsigned kinds) {
    MLOG_T(4, "info: ui: register for push (badge %d, sound %d, alert %d). %s:%d\n",
           (kinds & push_badge) ? 1 : 0, (kinds & push_sound) ? 1 : 0, (kinds & push_alert) ? 1 : 0, MLOG_AT);
    std::lock_guard<std::mutex> g(m_);
    // Replaces the earlier kinds instead of adding to them; 5, for example, means badge and alert
    // without sound.
    push_ = kinds;
    events_.push_back({Event::push, int64_t(kinds), {}});
}

// Returns a copy, so the caller can walk it while other threads add events.
std::vector<HeadlessUi::Event> HeadlessUi::events() const {
    std::lock_guard<std::mutex> g(m_);
    return events_;
}

// Empties only the record; open alerts, the badge, the show count and the next id stay as they
// are.
void HeadlessUi::clear_events() {
    std::lock_guard<std::mutex> g(m_);
    events_.clear();
}

bool HeadlessUi::activity_visible() const {
    std::lock_guard<std::mutex> g(m_);
    return activity_;
}

int64_t HeadlessUi::activity_shows() const {
    std::lock_guard<std::mutex> g(m_);
    return shows_;
}

int64_t HeadlessUi::badge() const {
    std::lock_guard<std::mutex> g(m_);
    return badge_;
}

unsigned HeadlessUi::push_kinds() const {
    std::lock_guard<std::mutex> g(m_);
    return push_;
}

std::map<AlertId, std::string> HeadlessUi::open_alerts() const {
    std::lock_guard<std::mutex> g(m_);
    std::map<AlertId, std::string> out;
    // Copies just the titles, leaving the callbacks in the map.
    for (const auto &[id, a] : open_) out.emplace(id, a.title);
    return out;
}

}  // namespace platform
