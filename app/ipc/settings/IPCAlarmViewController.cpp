/*
 * Fills the form from the camera's alarm settings and sends them back on apply. The wiring modes
 * are not kept in a member: a successful load puts them into the button's handler, so apply
 * depends on that load. The sliders are read at the moment of the tap. Both reply handlers do
 * nothing when the page is no longer active.
 */
#include "app/ipc/settings/IPCAlarmViewController.h"

#include <algorithm>
#include <cmath>

#include "app/ipc/settings/core/AlarmSettings.h"

namespace ipc {

using namespace platform::ui;

namespace {

// A slider holds what it can show.
void setSlider(SliderElement *s, double v) {
    // With a range of 0 to 100, a level of 250 becomes 100. A slider missing from the form is
    // skipped.
    if (s) s->set_value(std::clamp(v, s->min, s->max));
}

// Cuts rather than rounds, so 37.9 gives 37; a missing slider counts as 0.
int32_t cut(const SliderElement *s) {
    return s ? int32_t(std::trunc(s->value)) : 0;
}

}  // namespace

IPCAlarmViewController::IPCAlarmViewController(SettingsApp &app, std::shared_ptr<RootElement> root)
    : SettingsPage(app, std::move(root), "IPCAlarmViewController") {}

void IPCAlarmViewController::sendLoad() {
    request([this](MsgHandler h) { return utils ? utils->ccm_alert_dev_get(sn, std::move(h)) : -1; },
            replyTo(&IPCAlarmViewController::onSetDone));
}

void IPCAlarmViewController::onSetDone(const MJsonMsgPtr &msg) {
    if (!active()) return;
    const AlarmDevReading r = readAlarmDev(msg.get());
    if (!r.ok) {
        loadFailed("btn");
        return;
    }
    if (auto *in = root().find<LabelElement>("input")) in->value = ui().qtext(wiringKey(r.inMode));
    if (auto *out = root().find<LabelElement>("output")) out->value = ui().qtext(wiringKey(r.outMode));
    setSlider(root().find<SliderElement>("sensitivity"), r.level);
    setSlider(root().find<SliderElement>("night_sensitivity"), r.nightLevel);
    if (auto *btn = root().find<ButtonElement>("btn")) {
        std::weak_ptr<ViewController> weak = weak_from_this();
        // A strong capture would let a button in the page's own form keep the page alive.
        btn->on_selected = [weak, in = r.inMode, out = r.outMode](Element &) {
            if (auto me = std::dynamic_pointer_cast<IPCAlarmViewController>(weak.lock())) me->apply(in, out);
        };
    }
    hide_loading();
    reload();
}

void IPCAlarmViewController::apply(const std::string &inMode, const std::string &outMode) {
    const int32_t day = cut(root().find<SliderElement>("sensitivity"));
    const int32_t night = cut(root().find<SliderElement>("night_sensitivity"));
    // The lambda refers to this call's locals and arguments, so it is valid only until apply
    // returns.
    request(
        [&](MsgHandler h) {
            return utils ? utils->ccm_alert_dev_set(sn, inMode, outMode, day, night, std::move(h)) : -1;
        },
        replyTo(&IPCAlarmViewController::btnInfo));
}

void IPCAlarmViewController::btnInfo(const MJsonMsgPtr &msg) {
    if (!active()) return;
    // Tested before the general code check, so a denied permission does not also run setFail.
    if (permissionDenied(msg)) {
        hide_loading();
        return;
    }
    if (codePasses(msg, false))
        setSuccess();
    else
        setFail();
}

}  // namespace ipc
