/*
 * Carries the on-screen display form through one round trip. sendLoad asks the camera, onSetInfo
 * judges the reply, and a good reading goes on to setInfoDone, which fills the rows and arms the
 * apply button. apply reads the rows back, checks the text and sends all settings in one request,
 * whose reply ends in btnInfo. Both reply handlers test active() first, so a reply that arrives
 * after the page was left changes nothing.
 */
#include "app/ipc/settings/IPCOSDViewController.h"

namespace ipc {

using namespace platform::ui;

IPCOSDViewController::IPCOSDViewController(SettingsApp &app, std::shared_ptr<RootElement> root)
    : SettingsPage(app, std::move(root), "IPCOSDViewController") {}

void IPCOSDViewController::sendLoad() {
    request([this](MsgHandler h) { return utils ? utils->ccm_osd_get(sn, std::move(h)) : -1; },
            replyTo(&IPCOSDViewController::onSetInfo));
}

void IPCOSDViewController::onSetInfo(const MJsonMsgPtr &msg) {
    if (!active()) return;
    const OsdReading r = readOsd(msg.get());
    if (!r.ok) {
        // Disabled before reload(), so the redrawn button already shows it; the other rows keep
        // what they held.
        if (Element *b = root().element_by_key("btn")) b->enabled = false;
        resFail();
        reload();
        return;
    }
    if (Element *b = root().element_by_key("btn")) b->enabled = true;
    hide_loading();
    setInfoDone(r);
}

void IPCOSDViewController::setInfoDone(const OsdReading &r) {
    auto *nick = root().find<EntryElement>("nick");
    auto *nickbtn = root().find<BooleanElement>("nickbtn");
    auto *datebtn = root().find<BooleanElement>("datebtn");
    auto *date = root().find<SegmentedElement>("date");
    auto *timebtn = root().find<BooleanElement>("timebtn");
    auto *time = root().find<SegmentedElement>("time");
    auto *week = root().find<BooleanElement>("weekbtm");
    // All seven rows or none: if one is missing, the form stays unfilled and the button unarmed.
    if (!nick || !nickbtn || !datebtn || !date || !timebtn || !time || !week) return;
    nick->text = QString::fromStdString(r.text);
    nickbtn->value = r.textEnable == "1";
    nick->hidden = !nickbtn->value;
    datebtn->value = r.dateEnable == "1";
    date->hidden = !datebtn->value;
    // Items count from 1 because segment 0 is an empty end. Only an exact "MM-DD-YYYY" selects 2;
    // every other string selects 1.
    date->selected_index = r.format == "MM-DD-YYYY" ? 2 : 1;
    timebtn->value = r.timeEnable == "1";
    time->hidden = !timebtn->value;
    // Here the fallback is the other way round: only an exact "0" selects item 1, any other string
    // item 2.
    time->selected_index = r.enable12h == "0" ? 1 : 2;
    week->value = r.week == "1";

    // The callbacks live in elements the page itself holds, so a strong pointer would form a cycle
    // and keep the page alive.
    std::weak_ptr<ViewController> weak = weak_from_this();
    auto me = [weak] { return std::dynamic_pointer_cast<IPCOSDViewController>(weak.lock()); };
    nickbtn->on_changed = [me](BooleanElement &e) {
        auto p = me();
        if (!p) return;
        if (auto *n = p->root().find<EntryElement>("nick")) {
            n->hidden = !e.value;
            // Cleared in both directions, because apply() reads this text even while its row is
            // hidden.
            n->text = QString();
        }
        p->reload();
    };
    // The callback keeps the bare key pointer, so callers must pass strings that outlive it, as
    // the literals below do.
    auto follow = [me](const char *key) {
        return [me, key](BooleanElement &e) {
            auto p = me();
            if (!p) return;
            if (Element *x = p->root().element_by_key(key)) x->hidden = !e.value;
            p->reload();
        };
    };
    datebtn->on_changed = follow("date");
    timebtn->on_changed = follow("time");
    if (Element *btn = root().element_by_key("btn"))
        btn->on_selected = [me](Element &) {
            if (auto p = me()) p->apply();
        };
    reload();
}

void IPCOSDViewController::setOseFailed() {
    hintResult(ui().qtext("mcs_nick_range_hint"));
}

void IPCOSDViewController::apply() {
    auto flag = [this](const char *key) {
        auto *b = root().find<BooleanElement>(key);
        return b && b->value;
    };
    auto index = [this](const char *key) {
        auto *s = root().find<SegmentedElement>(key);
        return s ? s->selected_index : 1;
    };
    auto *nick = root().find<EntryElement>("nick");
    const std::string text = nick ? nick->text.toStdString() : std::string();
    // Checked whatever the text switch says, and before show_loading(), so a refused text leaves
    // no overlay behind.
    if (!osdTextValid(text)) {
        setOseFailed();
        return;
    }
    const std::string osd = osdSetText(text, flag("nickbtn"), index("date"), index("time"), flag("datebtn"),
                                       flag("timebtn"), flag("weekbtm"));
    show_loading();
    request([this, osd](MsgHandler h) { return utils ? utils->ccm_osd_set(sn, osd, std::move(h)) : -1; },
            replyTo(&IPCOSDViewController::btnInfo));
}

void IPCOSDViewController::btnInfo(const MJsonMsgPtr &msg) {
    if (!active()) return;
    // Taken before the code test, so a denial ends the overlay without reaching setFail().
    if (permissionDenied(msg)) {
        hide_loading();
        return;
    }
    if (codePasses(msg, true))
        setSuccess();
    else
        setFail();
}

}  // namespace ipc
