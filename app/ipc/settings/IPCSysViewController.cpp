/*
 * Runs the camera's upgrade, factory reset and restart, each after a confirmation. A tap opens a
 * tagged alert, alertViewWillDismiss turns its tag into onUpipc, onReset or onRestart, and these
 * hand the exchange with the camera to the runner as a step. The steps wait for replies there and
 * send their changes to the page back through onMainWhileActive. The upgrade step polls until the
 * camera reports an end or too many replies are missing; a reset that passes goes on to a restart.
 */
#include "app/ipc/settings/IPCSysViewController.h"

#include "app/ipc/settings/SettingsAlerts.h"
#include "app/ipc/settings/core/CameraPageReplies.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("app.ipc.settings.IPCSysViewController")

namespace ipc {

using namespace platform::ui;

IPCSysViewController::IPCSysViewController(SettingsApp &app, std::shared_ptr<RootElement> root)
    : SettingsPage(app, std::move(root), "IPCSysViewController") {}

SettingsRunner &IPCSysViewController::runner() {
    // Created on first use, with utils as it stands at that moment, and then kept for all later
    // steps.
    if (!runner_) runner_ = std::make_unique<SettingsRunner>(ui().platform(), utils, activeFlag());
    return *runner_;
}

void IPCSysViewController::sendLoad() {
    request([this](MsgHandler h) { return utils ? utils->ccm_upgrade_get(sn, std::move(h)) : -1; },
            replyTo(&IPCSysViewController::onccm_upgrade_getDone));
}

void IPCSysViewController::set_up_table(TableView &table) {
    // The base class sets up the table first. Only the reset and restart rows are wired here; "up"
    // gets its action in onccm_upgrade_getDone, because it depends on the state the camera
    // reports.
    SettingsPage::set_up_table(table);
    std::weak_ptr<ViewController> weak = weak_from_this();
    auto me = [weak] { return std::dynamic_pointer_cast<IPCSysViewController>(weak.lock()); };
    if (Element *reset = root().element_by_key("reset")) {
        reset->enabled = true;
        reset->on_selected = [me](Element &) {
            if (auto p = me()) p->reset();
        };
    }
    if (Element *restart = root().element_by_key("restart")) {
        restart->enabled = true;
        restart->on_selected = [me](Element &) {
            if (auto p = me()) p->restart();
        };
    }
}

void IPCSysViewController::onccm_upgrade_getDone(const MJsonMsgPtr &msg) {
    if (!active()) return;
    hide_loading();
    _updata_fail_counts->store(0);
    auto *up = root().find<ButtonElement>("up");
    const UpgradeReading r = readUpgrade(msg.get());
    // Without data, or with an error code, neither version is known, so the upgrade row is turned
    // off and the caption says why.
    if (!r.hasData || !r.code.empty()) {
        if (up) {
            up->set_caption(ui().qtext("mcs_access_server_failed"));
            up->enabled = false;
        }
        reload();
        return;
    }
    // A reply that names no state is taken as "free", which lets tapUp offer the upgrade.
    const std::string stat = r.stat.empty() ? std::string("free") : r.stat;
    if (!r.curVer.empty())
        if (Section *s1 = root().section_by_key("s1"))
            s1->footer = ui().qtext("mcs_software_version") + " : " + QString::fromStdString(r.curVer);
    if (up) {
        // The versions are compared as plain strings for equality, with no notion of newer or
        // older: any difference offers validVer, and two empty strings count as up to date.
        if (r.curVer == r.validVer) {
            up->enabled = false;
            up->set_caption(ui().qtext("mcs_already_latest_version"));
        } else {
            up->enabled = true;
            up->set_caption(ui().qtext("mcs_upgrade_to_ver") + " : " + QString::fromStdString(r.validVer));
        }
    }
    reload();
    if (up) {
        std::weak_ptr<ViewController> weak = weak_from_this();
        // The state is copied into the action, so a tap acts on what this reply said until another
        // successful load replaces the action.
        up->on_selected = [weak, stat](Element &) {
            if (auto p = std::dynamic_pointer_cast<IPCSysViewController>(weak.lock())) p->tapUp(stat);
        };
    }
}

std::shared_ptr<AlertView> IPCSysViewController::showAlert(const QString &title, const QString &message,
                                                           const QString &cancel, const QString &other,
                                                           int64_t tag) {
    // The alerts that ask for a decision come through here, so their buttons end in
    // alertViewWillDismiss and the tag alone tells what was asked. A new alert replaces the
    // pointer to the previous one.
    alert_ = showTaggedAlert<IPCSysViewController>(
        ui(), std::static_pointer_cast<IPCSysViewController>(shared_from_this()), title, message, cancel,
        {other}, tag, AlertDismissal::will,
        [](IPCSysViewController &p, AlertView &a, int button) { p.alertViewWillDismiss(a, button); });
    return alert_;
}

void IPCSysViewController::tapUp(const std::string &stat) {
    // Only "free" leads to the upgrade question. "finish" offers the restart that puts the new
    // version into effect, and any other state is worded as a failed update; both use kRebootTag,
    // so accepting restarts the camera.
    if (stat == "free") {
        upipc();
        return;
    }
    const bool finished = stat == "finish";
    showAlert(ui().qtext(finished ? "mcs_upgrade_finish" : "mcs_update_failed"),
              ui().qtext(finished ? "mcs_restart_to_take_effect" : "mcs_please_restart"),
              ui().qtext("mcs_reset_later"), ui().qtext("mcs_reset_now"), kRebootTag);
}

void IPCSysViewController::upipc() {
    showAlert(ui().qtext("mcs_do_you_want_upgrade"), QString(), ui().qtext("mcs_cancel"),
              ui().qtext("mcs_upgrade"), kUpgradeTag);
}

void IPCSysViewController::reset() {
    showAlert(ui().qtext("mcs_restore_factory_settings_prompt"), QString(), ui().qtext("mcs_cancel"),
              ui().qtext("mcs_ok"), kResetTag);
}

// Only asks, after a delay of kAfterMs; the command itself is sent by onRestart. The page may be
// closed during the delay, hence the weak pointer.
void IPCSysViewController::restart() {
    std::weak_ptr<ViewController> weak = weak_from_this();
    ui().loop().post_after(kAfterMs, [weak] {
        auto p = std::dynamic_pointer_cast<IPCSysViewController>(weak.lock());
        if (!p) return;
        p->showAlert(p->ui().qtext("mcs_do_you_want_restart"), QString(), p->ui().qtext("mcs_cancel"),
                     p->ui().qtext("mcs_reboot"), kRebootTag);
    });
}

void IPCSysViewController::alertViewWillDismiss(AlertView &alert, int button) {
    // Button 1 is the one passed to showAlert as `other`. Cancelling, or any other index, starts
    // nothing.
    if (button != 1) return;
    switch (alert.tag()) {
        case kUpgradeTag:
            onUpipc();
            break;
        case kResetTag:
            onReset();
            break;
        case kRebootTag:
            onRestart();
            break;
        default:
            break;
    }
}

// Turns off the rows that could start another command while an upgrade is running. endRun undoes
// it through resignIgnoreBtn, so the two lists of keys must stay the same.
void IPCSysViewController::ignoreBtn() {
    for (const char *k : {"reset_boo", "reset", "restart", "up"})
        if (Element *e = root().element_by_key(k)) e->enabled = false;
}

void IPCSysViewController::resignIgnoreBtn() {
    for (const char *k : {"reset_boo", "reset", "restart", "up"})
        if (Element *e = root().element_by_key(k)) e->enabled = true;
}

// Common end of an upgrade run: the progress toast goes, the rows work again, and only then,
// kAfterMs later, `after` reports the outcome. A null `after` ends the run without a message. It
// changes the page, so steps call it through onMainWhileActive.
void IPCSysViewController::endRun(std::function<void(IPCSysViewController &)> after) {
    if (progress_) progress_->dismissToast();
    progress_ = nullptr;
    resignIgnoreBtn();
    reload();
    if (!after) return;
    std::weak_ptr<ViewController> weak = weak_from_this();
    ui().loop().post_after(kAfterMs, [weak, after] {
        if (auto p = std::dynamic_pointer_cast<IPCSysViewController>(weak.lock())) after(*p);
    });
}

void IPCSysViewController::onUpipc() {
    auto self = std::static_pointer_cast<IPCSysViewController>(shared_from_this());
    // Every run counts its missing replies afresh.
    _updata_fail_counts->store(0);
    // The step takes its own share of the counter that onccm_upgrade_getDone also sets to 0, so
    // both work on one value.
    auto counts = _updata_fail_counts;
    runner().run(
        "ipc.sys.upgrade", sn,
        [p = self.get(), counts](SettingsStep &step) {
            const MJsonMsgPtr cmd = step.send("ccm_upgrade", "img_src:download");
            // The send waits for the camera, and the page may have been left meanwhile; each reply
            // is therefore followed by this test before it is used.
            if (!step.active()) return;
            // A refusal ends the step at once: nothing was started, so there is nothing to poll.
            if (permissionDenied(cmd)) {
                step.onMainWhileActive([p] { p->hide_loading(); });
                return;
            }
            if (!readUpgrade(cmd.get()).code.empty()) {
                step.onMainWhileActive([p] { p->setFail(); });
            } else {
                step.onMainWhileActive([p] {
                    p->progress_ = xToastView::progressToast(p->ui(), p->ui().qtext("mcs_upgrading"));
                    p->showToast(p->progress_);
                    p->ignoreBtn();
                    p->reload();
                });
            }
            // The page is held by the runner until this step has ended (`p` stays valid).
            for (bool first = true;; first = false) {
                // The first poll goes out at once and later ones wait kPollMs. A pause that
                // returns false ends the step.
                if (!first && !step.pause(kPollMs)) return;
                const MJsonMsgPtr poll = step.send("ccm_upgrade_get", "CheckVersion:\"1\"");
                if (!step.active()) return;
                const UpgradePoll verdict = classifyUpgradePoll(poll.get());
                if (verdict == UpgradePoll::missing) {
                    // fetch_add returns the count before this reply. With a limit of 3 it would
                    // return 0, 1 and 2, and the third missing reply would end the run, quietly,
                    // since endRun gets no follow-up.
                    if (counts->fetch_add(1) == kMissingPolls - 1) {
                        step.onMainWhileActive([p] { p->endRun(nullptr); });
                        return;
                    }
                    // Goes back to the pause, so a missing reply is not followed by an immediate
                    // retry.
                    continue;
                }
                const std::string stat = readUpgrade(poll.get()).stat;
                MLOG_T(4, "%s---%s\n", "xreq", stat.c_str());
                // Only nextReset clears the count of missing replies. A verdict that falls to the
                // default keeps it, so missing replies add up even when others arrive between
                // them.
                switch (verdict) {
                    case UpgradePoll::nextReset:
                        counts->store(0);
                        break;
                    case UpgradePoll::failed:
                        step.onMainWhileActive([p] {
                            p->endRun([](IPCSysViewController &q) {
                                q.showToast(xToastView::failToast(q.ui(), q.ui().qtext("mcs_update_failed")));
                            });
                        });
                        return;
                    case UpgradePoll::finished:
                        // The end of the upgrade does not restart the camera by itself: the alert
                        // carries kRebootTag, and its second button leads to onRestart.
                        step.onMainWhileActive([p] {
                            p->endRun([](IPCSysViewController &q) {
                                q.showAlert(q.ui().qtext("mcs_upgrade_finish"),
                                            q.ui().qtext("mcs_restart_to_take_effect"),
                                            q.ui().qtext("mcs_reset_later"), q.ui().qtext("mcs_reset_now"),
                                            kRebootTag);
                            });
                        });
                        return;
                    default:
                        break;
                }
            }
        },
        self);
}

void IPCSysViewController::onReset() {
    show_loading();
    auto self = std::static_pointer_cast<IPCSysViewController>(shared_from_this());
    auto *keep = root().find<BooleanElement>("reset_boo");
    // The switch is read here, before the step starts, so the step works with a plain string and
    // not with the form. On sends backup:"1"; off, or a form without the switch, sends backup:"0".
    const std::string backup = keep && keep->value ? "1" : "0";
    runner().run(
        "ipc.sys.restore", sn,
        [p = self.get(), backup](SettingsStep &step) {
            const MJsonMsgPtr msg = step.send("ccm_restore", "backup:\"" + backup + "\"");
            if (!step.active()) return;
            if (permissionDenied(msg)) {
                step.onMainWhileActive([p] { p->hide_loading(); });
                return;
            }
            const bool passed = systemStepPassed(msg.get());
            step.onMainWhileActive([p, passed] {
                p->hide_loading();
                if (passed)
                    p->onRestart();
                else
                    p->setFail();
            });
        },
        self);
}

void IPCSysViewController::onRestart() {
    show_loading();
    auto self = std::static_pointer_cast<IPCSysViewController>(shared_from_this());
    runner().run(
        "ipc.sys.reboot", sn,
        [p = self.get()](SettingsStep &step) {
            const MJsonMsgPtr msg = step.send("ccm_reboot");
            if (!step.active()) return;
            if (permissionDenied(msg)) {
                step.onMainWhileActive([p] { p->hide_loading(); });
                return;
            }
            const bool passed = systemStepPassed(msg.get());
            step.onMainWhileActive([p, passed] {
                p->hide_loading();
                // The delayed call can run after the step has ended and the runner has let go of
                // the page, so `p` must not be used in it; the weak pointer is tried instead.
                std::weak_ptr<ViewController> weak = p->weak_from_this();
                p->ui().loop().post_after(kAfterMs, [weak, passed] {
                    auto q = std::dynamic_pointer_cast<IPCSysViewController>(weak.lock());
                    if (!q) return;
                    if (passed) {
                        // Created directly and not through showAlert: it has a single button and
                        // no tag, so closing it starts no command.
                        q->alert_ = AlertView::create(q->ui(), q->ui().qtext("mcs_restarting"),
                                                      q->ui().qtext("mcs_visit_again_later"), nullptr,
                                                      q->ui().qtext("mcs_i_know"));
                        q->alert_->show();
                    } else {
                        q->setFail();
                    }
                });
            });
        },
        self);
}

}  // namespace ipc
