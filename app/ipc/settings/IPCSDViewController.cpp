/*
 * Turns the camera's disk reply into visible rows and buttons, and confirmed taps into disk
 * commands. onSetInfo() sets the rows from each load and has attachActions() wire the taps; a tap
 * only opens an alert, and alertViewDidDismiss() picks the command by the alert's tag. A command's
 * reply goes to setSDCard(), which after a pause loads the card again, so the page changes its
 * state display from a new reply and not from the command itself. The reply handlers do nothing
 * once the page is inactive.
 */
#include "app/ipc/settings/IPCSDViewController.h"

#include <algorithm>

#include "app/ipc/reply_reading.h"
#include "app/ipc/settings/SettingsAlerts.h"
#include "app/ipc/settings/core/CameraPageReplies.h"

namespace ipc {

using namespace platform::ui;

namespace {

// Every operation button must be listed here, since showButtons() hides or shows only these keys.
const char *const kButtons[] = {"mount", "format", "unmount", "repair"};

}  // namespace

IPCSDViewController::IPCSDViewController(SettingsApp &app, std::shared_ptr<RootElement> root)
    : SettingsPage(app, std::move(root), "IPCSDViewController") {}

void IPCSDViewController::sendLoad() {
    request([this](MsgHandler h) { return utils ? utils->ccm_disk_get(sn, std::move(h)) : -1; },
            replyTo(&IPCSDViewController::onSetInfo));
}

void IPCSDViewController::view_did_disappear(bool animated) {
    SettingsPage::view_did_disappear(animated);
    // From here on, late replies and a pending success pause stop at their active() checks.
    setActive(0);
}

// A key may name a row, a section or both, so both are looked up; one that names neither is
// ignored.
void IPCSDViewController::setHidden(const char *key, bool hidden) {
    if (Element *e = root().element_by_key(key)) e->hidden = hidden;
    if (Section *s = root().section_by_key(key)) s->hidden = hidden;
}

// Takes the complete set, not a change to it: {"mount"} also hides the other three, and an empty
// list hides them all.
void IPCSDViewController::showButtons(const std::vector<std::string> &shown) {
    for (const char *b : kButtons) setHidden(b, std::find(shown.begin(), shown.end(), b) == shown.end());
}

void IPCSDViewController::onSetInfo(const MJsonMsgPtr &msg) {
    if (!active()) return;
    const DiskReading d = readDisk(msg.get());
    if (!d.ok) {
        // A failed load leaves the rows as they were and only locks the confirm button; the next
        // good reply unlocks it.
        if (Element *b = root().element_by_key("btn")) b->enabled = false;
        resFail();
        reload();
        return;
    }
    if (Element *b = root().element_by_key("btn")) b->enabled = true;
    // Hidden flags survive from one load to the next, so the rows are shown again first and the
    // special cases below hide what does not apply.
    for (const char *k : {"btn", "s0", "boo_enable", "sd_status", "sd_capacity", "sd_usage"})
        setHidden(k, false);
    showButtons({});
    auto *sw = root().find<BooleanElement>("boo_enable");
    if (sw) sw->value = d.enable != 0;
    if (d.hasAvailable) setHidden("sd_av", false);
    auto label = [this](const char *key) { return root().find<LabelElement>(key); };
    if (d.noCard) {
        setHidden("boo_enable", true);
        if (auto *l = label("sd_status")) l->value = ui().qtext("mcs_no_sdcard");
        for (const char *k : {"sd_capacity", "sd_usage", "sd_av", "btn"}) setHidden(k, true);
        showButtons({});
        hide_loading();
        reload();
        return;
    }
    // Wired again on every load, because the switch's callback keeps the enabled state of the
    // reply it was created with.
    attachActions(d.enable != 0);
    const std::pair<const char *, const std::string *> sizes[] = {
        {"sd_capacity", &d.size}, {"sd_usage", &d.used}, {"sd_av", &d.available}};
    for (auto [key, v] : sizes)
        if (auto *l = label(key)) l->value = QString::fromStdString(*v) + "MB";
    // An unknown state has no text key, so the row keeps its earlier text.
    if (!d.stateKey.empty())
        if (auto *l = label("sd_status")) l->value = ui().qtext(d.stateKey.c_str());
    showButtons(diskButtons(d.state));
    if (d.state == "formating" || d.state == "repairing") {
        restartAlertView(ui().qtext(d.state == "formating" ? "mcs_formating" : "mcs_repairing"));
        for (const char *k : {"sd_capacity", "sd_usage", "sd_av"}) setHidden(k, true);
    }
    // Comes last so that it overrides everything shown above: a disabled card keeps only the
    // switch and the confirm button, whatever its state is.
    if (d.enable == 0) {
        if (sw) sw->value = false;
        for (const char *k : {"sd_status", "sd_capacity", "sd_usage", "sd_av", "s0"}) setHidden(k, true);
        showButtons({});
    }
    hide_loading();
    reload();
}

void IPCSDViewController::attachActions(bool enabledAtLoad) {
    // The callbacks are stored in elements that the page itself holds, so they take a weak
    // pointer; a strong one would be a cycle.
    std::weak_ptr<ViewController> weak = weak_from_this();
    auto me = [weak] { return std::dynamic_pointer_cast<IPCSDViewController>(weak.lock()); };
    // Button key, prompt text and alert tag. The tags must match the cases in
    // alertViewDidDismiss().
    const std::pair<const char *, std::pair<const char *, int64_t>> ops[] = {
        {"format", {"mcs_format_prompt", 1111}},
        {"unmount", {"mcs_umount_prompt", 2222}},
        {"mount", {"mcs_mount_prompt", 3333}},
        {"repair", {"mcs_repair_prompt", 4444}}};
    for (auto [key, prompt] : ops)
        if (Element *b = root().element_by_key(key))
            b->on_selected = [me, prompt](Element &) {
                if (auto p = me()) p->buildAlertView(p->ui().qtext(prompt.first), prompt.second);
            };
    if (Element *btn = root().element_by_key("btn"))
        btn->on_selected = [me](Element &) {
            auto p = me();
            if (!p) return;
            auto *sw = p->root().find<BooleanElement>("boo_enable");
            const bool on = sw && sw->value;
            p->buildAlertView(
                p->ui().qtext("mcs_to_determine_the") + p->ui().qtext(on ? "mcs_enabled" : "mcs_disable"),
                on ? 1 : 0);
        };
    if (auto *sw = root().find<BooleanElement>("boo_enable"))
        sw->on_changed = [me, enabledAtLoad](BooleanElement &e) {
            auto p = me();
            if (!p) return;
            for (const char *k : {"sd_status", "sd_capacity", "sd_usage", "sd_av", "s0"})
                p->setHidden(k, !e.value);
            // Switching on is only a wish until it is confirmed and sent. A card loaded as
            // disabled gets its rows back, but no operations before a new load reports it enabled.
            if (!e.value || !enabledAtLoad) {
                p->showButtons({});
            } else {
                auto *status = p->root().find<LabelElement>("sd_status");
                const std::string shown = status ? status->value.toStdString() : std::string();
                // The reply is gone by now, so the state is read back from the text in the status
                // row. These button sets have to agree with what diskButtons() gives for the same
                // states.
                auto is = [&](const char *key) { return reply::iequals(shown, p->ui().text(key)); };
                if (is("mcs_readonly")) {
                    p->showButtons({"format", "repair"});
                } else if (is("mcs_mounted")) {
                    p->showButtons({"format", "unmount", "repair"});
                } else if (is("mcs_unmounted")) {
                    p->showButtons({"mount"});
                } else {
                    p->showButtons({});
                    if (is("mcs_formating") || is("mcs_repairing"))
                        for (const char *k : {"sd_usage", "sd_capacity"}) p->setHidden(k, true);
                }
            }
            p->reload();
        };
}

// Takes the finished text, not its key. Button 0 is cancel and 1 is OK, which
// alertViewDidDismiss() relies on.
std::shared_ptr<AlertView> IPCSDViewController::buildAlertView(const QString &message, int64_t tag) {
    alert_ = showTaggedAlert<IPCSDViewController>(
        ui(), std::static_pointer_cast<IPCSDViewController>(shared_from_this()), QString(), message,
        ui().qtext("mcs_cancel"), {ui().qtext("mcs_ok")}, tag, AlertDismissal::did,
        [](IPCSDViewController &p, AlertView &a, int button) { p.alertViewDidDismiss(a, button); });
    return alert_;
}

std::shared_ptr<AlertView> IPCSDViewController::restartAlertView(const QString &title) {
    alert_ = showTaggedAlert<IPCSDViewController>(
        ui(), std::static_pointer_cast<IPCSDViewController>(shared_from_this()), title,
        ui().qtext("mcs_restart_to_take_effect"), ui().qtext("mcs_cancel"), {ui().qtext("mcs_reboot")},
        kRestartTag, AlertDismissal::did,
        [](IPCSDViewController &p, AlertView &a, int button) { p.alertViewDidDismiss(a, button); });
    return alert_;
}

void IPCSDViewController::send(const std::string &what, bool enable) {
    show_loading();
    request(
        [this, what, enable](MsgHandler h) {
            // A lambda's return statements must all deduce one type, hence int64_t here and not a
            // plain -1.
            if (!utils) return int64_t(-1);
            return enable ? utils->ccm_disk_ctlEnable(sn, what, std::move(h))
                          : utils->ccm_disk_ctl(sn, what, std::move(h));
        },
        replyTo(&IPCSDViewController::setSDCard));
}

void IPCSDViewController::alertViewDidDismiss(AlertView &alert, int button) {
    if (button != 1) return;
    switch (alert.tag()) {
        case 0:
        case 1:
            // For tag 1 this builds conf:{enable:"1"}, and for tag 0 the same with "0".
            send("conf:{enable:\"" + std::to_string(alert.tag()) + "\"}", true);
            break;
        case 1111:
            send("format", false);
            break;
        case 2222:
            // The command is spelled "umount", while the button's key is "unmount".
            send("umount", false);
            break;
        case 3333:
            send("mount", false);
            break;
        case 4444:
            send("repair", false);
            break;
        case kRestartTag:
            show_loading();
            request([this](MsgHandler h) { return utils ? utils->ccm_reboot(sn, std::move(h)) : -1; },
                    replyTo(&IPCSDViewController::onReboot));
            break;
        default:
            break;
    }
}

void IPCSDViewController::setSDCard(const MJsonMsgPtr &msg) {
    if (!active()) return;
    if (permissionDenied(msg)) {
        hide_loading();
        return;
    }
    if (!codePasses(msg, true)) {
        setFail();
        return;
    }
    // The page is held weakly: once it went there is nothing to show.
    std::weak_ptr<ViewController> weak = weak_from_this();
    // The loading state stays on during the pause and ends with the new load's reply. active() is
    // asked again because the page may have disappeared within that second.
    ui().loop().post_after(kSuccessPauseMs, [weak] {
        auto self = std::dynamic_pointer_cast<IPCSDViewController>(weak.lock());
        if (!self || !self->active()) return;
        self->setSuccess();
        self->sendLoad();
    });
}

// Shows the toast and nothing more, since the load that follows it ends the loading state.
void IPCSDViewController::setSuccess() {
    showToast(xToastView::successToast(ui()));
}

void IPCSDViewController::onReboot(const MJsonMsgPtr &msg) {
    if (!active()) return;
    const bool ok = replyResultPasses(msg.get());
    hide_loading();
    if (ok)
        alert_ = AlertView::create(ui(), ui().qtext("mcs_restarting"), ui().qtext("mcs_visit_again_later"),
                                   nullptr, ui().qtext("mcs_i_know"));
    else
        alert_ = AlertView::create(ui(), QString(), ui().qtext("mcs_restart_failed"), nullptr,
                                   ui().qtext("mcs_i_know"));
    alert_->show();
}

}  // namespace ipc
