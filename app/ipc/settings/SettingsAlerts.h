// The confirmation alerts of the settings pages: an alert told apart by its tag, whose dismissal
// (will or did, as the page wants it) reaches the page while the page exists. The alert keeps the
// relay that reaches the page, and the relay holds the page weakly, so an alert that outlives its
// page does nothing.
//
// Threads: the main thread.
#pragma once
#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "platform/ui/dialogs.h"

namespace ipc {

enum class AlertDismissal { will, did };

// Shows an alert over the key window: `title`, `message`, the cancel button (index 0, none when
// empty) and the others, with `tag`. `onDismiss(alert, button)` runs at the dismissal chosen, on
// the page held weakly by `page`. The alert, or null when no window could show it.
template <class Page>
std::shared_ptr<platform::ui::AlertView> showTaggedAlert(
    platform::ui::Ui &ui, const std::shared_ptr<Page> &page, const QString &title, const QString &message,
    const QString &cancel, const std::vector<QString> &others, int64_t tag, AlertDismissal when,
    std::function<void(Page &, platform::ui::AlertView &, int)> onDismiss) {
    struct Relay : platform::ui::AlertViewDelegate {
        std::weak_ptr<Page> page;
        AlertDismissal when;
        std::function<void(Page &, platform::ui::AlertView &, int)> fn;
        void run(platform::ui::AlertView &a, int button) {
            if (auto p = page.lock(); p && fn) fn(*p, a, button);
        }
        void alert_will_dismiss(platform::ui::AlertView &a, int button) override {
            if (when == AlertDismissal::will) run(a, button);
        }
        void alert_did_dismiss(platform::ui::AlertView &a, int button) override {
            if (when == AlertDismissal::did) run(a, button);
        }
    };
    auto relay = std::make_shared<Relay>();
    relay->page = page;
    relay->when = when;
    relay->fn = std::move(onDismiss);
    auto alert = platform::ui::AlertView::create(ui, title, message, relay.get(), cancel, others);
    alert->set_tag(tag);
    // The alert keeps its delegate for as long as it lives.
    alert->on_click = [relay](int) {};
    if (!alert->show()) return nullptr;
    return alert;
}

}  // namespace ipc
