/*
 * Reads the camera's alarm actions and lets the user edit one at a time. setInfoDone starts each
 * round: it fills the chooser, shows the first action, sets the visibility and installs the
 * handlers. Edits live only in the elements until apply gathers them into a set; choosing another
 * segment overwrites them from the loaded list. A successful set loads again, so the form returns
 * to the first action with the camera's values.
 */
#include "app/ipc/settings/IPCAlertLinkageViewController.h"

#include "app/ipc/widgets/xToastView.h"

namespace ipc {

using namespace platform::ui;

IPCAlertLinkageViewController::IPCAlertLinkageViewController(SettingsApp &app,
                                                             std::shared_ptr<RootElement> root)
    : SettingsPage(app, std::move(root), "IPCAlertLinkageViewController") {}

void IPCAlertLinkageViewController::set_up_table(TableView &table) {
    l_enable = 0;
    SettingsPage::set_up_table(table);
}

void IPCAlertLinkageViewController::sendLoad() {
    request([this](MsgHandler h) { return utils ? utils->ccm_alert_action_get(sn, std::move(h)) : -1; },
            replyTo(&IPCAlertLinkageViewController::setInfoDone));
}

std::string IPCAlertLinkageViewController::nameOf(const std::string &token) const {
    const std::string key = utils ? utils->utils().TAVU_GetMsgText("", token) : token;
    const std::string shown = ui().text(key);
    // A key without a text stands for itself, so that the chooser has no nameless segment;
    // "pir_alert" is shown this way.
    return shown.empty() ? key : shown;
}

void IPCAlertLinkageViewController::setInfoDone(const MJsonMsgPtr &msg) {
    if (!active()) return;
    auto *name = root().find<SegmentedElement>("el_name");
    auto *btn = root().find<ButtonElement>("btn");
    auto *alertbtn = root().find<ButtonElement>("alertbtn");
    const AlertActionsReading r =
        readAlertActions(msg.get(), [this](const std::string &token) { return nameOf(token); });
    // A failed load leaves the texts, actions_ and l_enable as they were and only disables the
    // elements.
    if (!r.ok) {
        for (Element *e :
             {static_cast<Element *>(name), static_cast<Element *>(btn), static_cast<Element *>(alertbtn)})
            if (e) e->enabled = false;
        reload();
        resFail();
        return;
    }
    if (r.enable) l_enable = *r.enable;
    if (alertbtn) {
        alertbtn->set_caption(ui().qtext(l_enable ? "mcs_alert_off" : "mcs_alert_on"));
        std::weak_ptr<ViewController> weak = weak_from_this();
        alertbtn->on_selected = [weak](Element &) {
            auto me = std::dynamic_pointer_cast<IPCAlertLinkageViewController>(weak.lock());
            if (!me) return;
            const std::string members = alertSwitchMembers(me->l_enable);
            me->request(
                [&](MsgHandler h) {
                    return me->utils ? me->utils->ccm_alert_action_set(me->sn, members, std::move(h)) : -1;
                },
                me->replyTo(&IPCAlertLinkageViewController::btnInfoDone));
        };
    }
    // The list is immutable and shared by actions_ and the chooser's handler. The next load makes
    // a new one instead of changing this, so a handler keeps a valid list for as long as it
    // exists.
    auto actions = std::make_shared<const std::vector<AlertAction>>(r.actions);
    actions_ = actions;
    std::vector<QString> names;
    for (const AlertAction &a : *actions) names.push_back(QString::fromStdString(a.row[AlertAction::kName]));
    if (name) {
        name->items = names;
        // Selection counts from 1, so 1 is the action at list position 0; the chooser's handler
        // and apply both subtract one.
        name->selected_index = 1;
    }
    if (actions->empty()) {
        // Nothing to show: the builder's rows stay, nothing can be chosen or sent.
        if (name) name->enabled = false;
        if (btn) {
            btn->enabled = false;
            // Drops the handler an earlier load with actions may have installed.
            btn->on_selected = nullptr;
        }
        hide_loading();
        reload();
        return;
    }
    // The order matters: applyVisibility reads the switches that showAction has just set, and
    // would otherwise go by the previous action.
    showAction(actions, 0);
    applyVisibility();
    attachActions(actions);
    // Undoes the disabling left by an earlier reply that failed or had no actions.
    if (name) name->enabled = true;
    if (btn) btn->enabled = true;
    hide_loading();
    reload();
}

void IPCAlertLinkageViewController::showAction(const Actions &actions, size_t index) {
    if (!actions || index >= actions->size()) return;
    const auto &row = (*actions)[index].row;
    // The row holds texts, so a switch is on when the leading number is not zero: "1" gives on,
    // "0" gives off.
    auto on = [&](AlertAction::Row r) { return leadingInt(row[r]) != 0; };
    if (auto *e = root().find<BooleanElement>("el_status")) e->set_value(on(AlertAction::kEnable));
    if (auto *e = root().find<LabelElement>("el_sources"))
        e->value = QString::fromStdString(row[AlertAction::kSources]);
    if (auto *e = root().find<BooleanElement>("el_output")) e->set_value(on(AlertAction::kIoOut));
    if (auto *e = root().find<BooleanElement>("el_snap_status")) e->set_value(on(AlertAction::kSnapshot));
    if (auto *e = root().find<BooleanElement>("el_record_status")) e->set_value(on(AlertAction::kRecord));
    if (auto *e = root().find<EntryElement>("el_record_interval"))
        e->text = QString::fromStdString(row[AlertAction::kPreRecord]);
}

// Goes by the switches and not by the loaded row, so it also fits edits not yet sent. With the
// action on and recording off, the sections show and only the length is hidden; a missing
// "el_status" counts as off and hides everything handled here.
void IPCAlertLinkageViewController::applyVisibility() {
    auto *status = root().find<BooleanElement>("el_status");
    auto *record = root().find<BooleanElement>("el_record_status");
    const bool enabled = status && status->value;
    for (const char *key : {"s22", "s3", "s4"})
        if (Section *s = root().section_by_key(key)) s->hidden = !enabled;
    for (const char *key : {"el_output", "el_snap_status", "el_record_status"})
        if (Element *e = root().element_by_key(key)) e->hidden = !enabled;
    if (Element *e = root().element_by_key("el_record_interval"))
        e->hidden = !enabled || !(record && record->value);
}

// Runs after each load that brought actions and replaces the earlier handlers. They hold the page
// weakly, because they are stored in elements of its own root and a strong pointer would keep the
// page alive.
void IPCAlertLinkageViewController::attachActions(const Actions &actions) {
    std::weak_ptr<ViewController> weak = weak_from_this();
    auto me = [weak] { return std::dynamic_pointer_cast<IPCAlertLinkageViewController>(weak.lock()); };
    if (auto *e = root().find<BooleanElement>("el_status"))
        e->on_changed = [me](BooleanElement &) {
            if (auto p = me()) {
                p->applyVisibility();
                p->reload();
            }
        };
    if (auto *e = root().find<BooleanElement>("el_record_status"))
        e->on_changed = [me](BooleanElement &rec) {
            auto p = me();
            if (!p) return;
            // The recording switch has a row only while the action is on, so its own value is
            // enough to decide here.
            if (Element *interval = p->root().element_by_key("el_record_interval"))
                interval->hidden = !rec.value;
            p->reload();
        };
    if (auto *e = root().find<BooleanElement>("el_snap_status"))
        e->on_changed = [me](BooleanElement &) {
            if (auto p = me()) p->reload();
        };
    if (auto *e = root().find<SegmentedElement>("el_name"))
        e->on_changed = [me, actions](SegmentedElement &seg) {
            auto p = me();
            // With three actions, selections 1 to 3 reach positions 0 to 2. Below 1 no action is
            // meant, and showAction ignores a position past the end.
            if (!p || seg.selected_index < 1) return;
            p->showAction(actions, size_t(seg.selected_index - 1));
            p->applyVisibility();
            p->reload();
        };
    if (auto *e = root().find<ButtonElement>("btn"))
        e->on_selected = [me](Element &) {
            if (auto p = me()) p->apply();
        };
}

void IPCAlertLinkageViewController::apply() {
    auto *record = root().find<BooleanElement>("el_record_status");
    auto *interval = root().find<EntryElement>("el_record_interval");
    const std::string preRecord = interval ? interval->text.toStdString() : std::string();
    // The length is checked only while recording is on: "7" then stops here with the hint, but is
    // sent as typed when recording is off.
    if (record && record->value && !preRecordValid(preRecord)) {
        // Shown over the page itself.
        if (xToastView *t = xToastView::alertToast(ui(), ui().qtext("mcs_prerecord_interval_range_hint")))
            t->showIn(is_view_loaded() ? view() : nullptr);
        return;
    }
    auto *name = root().find<SegmentedElement>("el_name");
    const int64_t i = name ? name->selected_index - 1 : -1;
    // A missing chooser gives -1 and an empty list has no position 0, so neither sends anything.
    if (i < 0 || size_t(i) >= actions_->size()) return;
    const AlertAction &a = (*actions_)[size_t(i)];
    auto on = [&](const char *key) {
        auto *b = root().find<BooleanElement>(key);
        return b && b->value;
    };
    AlertActionSet set;
    set.token = a.token;
    set.enable = on("el_status");
    // Hidden switches are read too, so an action being turned off still sends its output, snapshot
    // and recording values as they stand.
    set.ioOut = on("el_output");
    set.snapshot = on("el_snap_status");
    set.record = on("el_record_status");
    // The form has no field for this, so the loaded value goes back unchanged, as do the sources
    // below; only the length comes from the typed text.
    set.snapshotInterval = a.row[AlertAction::kSnapshotInterval];
    set.preRecord = preRecord;
    set.sourcesText = a.sourcesText;
    const std::string members = alertActionMembers(set);
    show_loading();
    // The lambda borrows the local members by reference, which relies on request calling it before
    // apply returns.
    request([&](MsgHandler h) { return utils ? utils->ccm_alert_action_set(sn, members, std::move(h)) : -1; },
            replyTo(&IPCAlertLinkageViewController::btnInfoDone));
}

void IPCAlertLinkageViewController::btnInfoDone(const MJsonMsgPtr &msg) {
    if (!active()) return;
    if (permissionDenied(msg)) {
        hide_loading();
        return;
    }
    if (resultPasses(msg)) {
        setSuccess();
        // Reloading replaces actions_, so the next apply takes its token, snapshot interval and
        // sources from what the camera now reports.
        sendLoad();
    } else {
        setFail();
    }
}

}  // namespace ipc
