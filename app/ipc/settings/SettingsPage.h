// SettingsPage: the skeleton every camera settings page follows, on the dialog package's form page.
//
// Page start (the package's hook that hands the page its new table, while its view is being
// made), in this order unless a page says otherwise: the liveness flag to 1; `sn`, `utils` and
// `agent` from the application; the load request (sendLoad); the package's table set-up; no
// bounce and the page as the table's style provider. Page loaded: the package's set-up, then the
// loading indicator while the load runs (loadsOnOpen). About to disappear: the flag to 0.
//
// Reply handlers test the flag first: a request holds its page until its reply was handed over
// (replyTo), so a reply that comes after the user left finds a page that still exists and whose
// flag is 0, and changes nothing.
//
// Toasts go into the superview of the page's view: setSuccess, setFail and resFail hide the
// loading indicator first; hintResult (input rules) is shown while no indicator is up.
//
// Threads: the main thread. Pages that send several requests in a row run them with a
// SettingsRunner over activeFlag().
//
// Log module "app.ipc.settings.SettingsPage".
#pragma once
#include <atomic>
#include <cstdint>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/ipc/settings/SettingsApp.h"
#include "app/ipc/settings/core/SettingsReplies.h"
#include "app/ipc/settings/core/SettingsRunner.h"
#include "app/ipc/widgets/xToastView.h"
#include "platform/ui/form.h"

namespace ipc {

class SettingsPage : public platform::ui::FormViewController {
  public:
    // An entry's row: its title and its field in this size, the field at the right end of the row
    // taking what the title leaves but this gap, and never narrower than the minimum.
    static constexpr double kEntryPoints = 15;
    static constexpr int kEntryGap = 8;
    static constexpr int kEntryFieldMinWidth = 100;
    SettingsPage(SettingsApp &app, std::shared_ptr<platform::ui::RootElement> root, std::string className);
    ~SettingsPage() override;
    SettingsApp &app() const { return app_; }

    // The camera and the session, taken at the page start.
    std::string sn;
    std::shared_ptr<TAVUMsgAgent> utils;
    std::shared_ptr<TAVUAgent> agent;

    // The liveness flag (`_active`): 1 from the page start until it is about to disappear.
    int64_t active() const { return active_->load(); }
    void setActive(int64_t v) { active_->store(v); }
    const ActiveFlag &activeFlag() const { return active_; }

    void set_up_table(platform::ui::TableView &table) override;
    void view_did_load() override;
    void view_will_disappear(bool animated) override;

    // ---- the result tests of the frame (SettingsReplies.h)
    static bool resultPasses(const MJsonMsgPtr &msg) { return replyResultPasses(msg.get()); }
    static bool codePasses(const MJsonMsgPtr &msg, bool retRequired) {
        return replyCodePasses(msg.get(), retRequired);
    }
    static bool permissionDenied(const MJsonMsgPtr &msg) { return replyPermissionDenied(msg.get()); }

    // ---- toasts
    virtual void setSuccess();
    // The failure toast with its default text, or with `text`.
    virtual void setFail(std::optional<QString> text = std::nullopt);
    // The failure toast "mcs_access_server_failed".
    virtual void resFail();
    // The alert toast of an input rule.
    void hintResult(const QString &text);
    // The toast shown last, while it is up (for tests and screenshots).
    xToastView *lastToast() const { return toast_; }

    // The handler of a request this page waits for: it holds the page until the reply was handed
    // to `handler` on the main thread.
    template <class P>
    MsgHandler replyTo(void (P::*handler)(const MJsonMsgPtr &)) {
        auto self = std::static_pointer_cast<P>(shared_from_this());
        return [self, handler](const MJsonMsgPtr &msg) { ((*self).*handler)(msg); };
    }

    // Sends through `send` with the handler; a request that could not start is answered like one
    // that got no reply, on the next pass of the main loop.
    void request(const std::function<int64_t(MsgHandler)> &send, MsgHandler handler);

    // The text of an entry as typed, or none when nobody typed into it.
    std::optional<std::string> entryText(const std::string &key) const;

  protected:
    // Step 2 of the page start: `sn` from the application's camera, `utils` and `agent`.
    virtual void takeSession();
    // Step 3: the load request (none by default).
    virtual void sendLoad() {}
    // Whether the page opens with a load (its indicator shows until the load reply).
    virtual bool loadsOnOpen() const { return true; }
    // Whether leaving the page clears the flag (pages that keep handling replies say no).
    virtual bool clearsActiveOnDisappear() const { return true; }
    // A failed load: the element `button` disabled, the table reloaded, the indicator hidden, the
    // failure toast "mcs_access_server_failed".
    void loadFailed(const std::string &button = "btn");
    // Shows a toast in the superview of the page's view.
    void showToast(xToastView *toast);
    // The style provider's look of every row: an entry's field takes the right end of its row,
    // beside its title (kEntryPoints).
    void style_cell(platform::ui::TableCell &cell, platform::ui::Element &e,
                    platform::ui::IndexPath) override;

  private:
    SettingsApp &app_;
    ActiveFlag active_ = std::make_shared<std::atomic<int64_t>>(0);
    QPointer<xToastView> toast_;
};

}  // namespace ipc
