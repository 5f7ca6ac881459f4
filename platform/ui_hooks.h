// What the client asks of the UI toolkit without owning a screen: the network-activity
// indicator, alerts, the app badge and push registration. HeadlessUi stands in where there
// is no toolkit: it logs each call and records it for tests.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

using AlertId = uint64_t;  // 0 is never an alert

struct Alert {
    std::string title;
    std::string message;
    std::vector<std::string> buttons;
    int cancel_index = -1;  // the button that counts as cancel, -1 for none
    // Called on the main thread with the index of the button the user pressed.
    std::function<void(int button)> on_button;
};

enum PushKind : unsigned {
    push_badge = 1,
    push_sound = 2,
    push_alert = 4,
};

class UiHooks {
  public:
    virtual ~UiHooks() = default;
    virtual void set_network_activity_visible(bool visible) = 0;
    // Shows an alert and returns its id.
    virtual AlertId show_alert(Alert alert) = 0;
    // Takes the alert away as if that button had been chosen, without calling on_button
    // (the toolkit's programmatic dismissal). False when the alert is not shown.
    virtual bool dismiss_alert(AlertId id, int button) = 0;
    virtual void set_badge(int64_t number) = 0;
    // Registers for remote notifications of the given kinds (PushKind bits).
    virtual void register_for_push(unsigned kinds) = 0;
};

class HeadlessUi final : public UiHooks {
  public:
    struct Event {
        enum Kind { activity, alert_shown, alert_dismissed, alert_pressed, badge, push } kind;
        int64_t value = 0;  // activity 0/1, button index, badge number, push kinds, alert id
        std::string text;   // alert title
    };

    void set_network_activity_visible(bool visible) override;
    AlertId show_alert(Alert alert) override;
    bool dismiss_alert(AlertId id, int button) override;
    void set_badge(int64_t number) override;
    void register_for_push(unsigned kinds) override;

    // A user's press of a button: closes the alert and calls its on_button (on the calling
    // thread, which should be the main thread). False when the alert is not shown.
    bool press(AlertId id, int button);

    std::vector<Event> events() const;
    void clear_events();
    bool activity_visible() const;
    // How often the indicator went from hidden to shown.
    int64_t activity_shows() const;
    int64_t badge() const;
    unsigned push_kinds() const;
    // Titles of the alerts shown now, by id.
    std::map<AlertId, std::string> open_alerts() const;

  private:
    mutable std::mutex m_;
    std::vector<Event> events_;
    std::map<AlertId, Alert> open_;
    AlertId next_ = 1;
    bool activity_ = false;
    int64_t shows_ = 0;
    int64_t badge_ = 0;
    unsigned push_ = 0;
};

}  // namespace platform
