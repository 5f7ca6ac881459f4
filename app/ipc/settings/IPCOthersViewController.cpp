/*
 * Runs the load and the apply as steps on worker threads and brings their results back to the
 * form. The load step ends in loadFailed or in setInfoDone, which fills the rows and arms the
 * button for apply. apply turns the rows into member texts before its step starts, so the worker
 * gets finished copies and need not read the form.
 */
#include "app/ipc/settings/IPCOthersViewController.h"

#include <algorithm>

namespace ipc {

using namespace platform::ui;

IPCOthersViewController::IPCOthersViewController(SettingsApp &app, std::shared_ptr<RootElement> root)
    : SettingsPage(app, std::move(root), "IPCOthersViewController") {}

SettingsRunner &IPCOthersViewController::runner() {
    // Built on first use and then kept, so the load and later applies share one runner with the
    // utils of that moment.
    if (!runner_) runner_ = std::make_unique<SettingsRunner>(ui().platform(), utils, activeFlag());
    return *runner_;
}

void IPCOthersViewController::sendLoad() {
    auto self = std::static_pointer_cast<IPCOthersViewController>(shared_from_this());
    // The callbacks use this bare pointer; it stays valid because self is handed to the runner
    // along with the step.
    IPCOthersViewController *page = self.get();
    const bool started = runner().run(
        "ipc.set.others.load", sn,
        [page](SettingsStep &step) {
            othersLoadStep(step, {[page] { page->loadFailed("btn"); },
                                  [page](const OthersReading &r) { page->setInfoDone(r); }});
        },
        self);
    // Without a step no callback comes. The failure is posted, so it runs after sendLoad has
    // returned, and the lambda's self keeps the page alive until then.
    if (!started) ui().loop().post([self] { self->loadFailed("btn"); });
}

void IPCOthersViewController::setInfoDone(const OthersReading &r) {
    if (auto *btn = root().find<ButtonElement>("btn")) {
        std::weak_ptr<ViewController> weak = weak_from_this();
        btn->on_selected = [weak](Element &) {
            if (auto me = std::dynamic_pointer_cast<IPCOthersViewController>(weak.lock())) me->apply();
        };
    }
    // A level outside the slider's range shows as the nearest end: on a range of 0 to 100, 130
    // becomes 100.
    if (auto *s = root().find<SliderElement>("speaker"))
        s->set_value(std::clamp(double(r.speaker), s->min, s->max));
    if (auto *s = root().find<SliderElement>("micro"))
        s->set_value(std::clamp(double(r.mic), s->min, s->max));
    if (auto *b = root().find<BooleanElement>("boo")) b->set_value(r.flip);
    if (auto *hz = root().find<SegmentedElement>("hz")) hz->selected_index = r.hzIndex;
    reload();
    hide_loading();
}

void IPCOthersViewController::apply() {
    show_loading();
    auto *speaker = root().find<SliderElement>("speaker");
    auto *mic = root().find<SliderElement>("micro");
    auto *flip = root().find<BooleanElement>("boo");
    auto *hz = root().find<SegmentedElement>("hz");
    // A missing slider counts as 0 and a missing switch as off. Levels lose their fraction, so
    // 63.8 goes out as "63"; frequency item 1 is sent as "1", anything else as "0".
    const OthersSetMembers members{micSetMembers(mic ? mic->value : 0),
                                   speakerSetMembers(speaker ? speaker->value : 0),
                                   miscSetMembers(flip && flip->value, hz && hz->selected_index == 1)};
    auto self = std::static_pointer_cast<IPCOthersViewController>(shared_from_this());
    IPCOthersViewController *page = self.get();
    const bool started = runner().run(
        "ipc.set.others.apply", sn,
        [page, members](SettingsStep &step) {
            othersSetStep(step, members,
                          {[page] { page->hide_loading(); },
                           [page](bool passed) {
                               if (passed)
                                   page->setSuccess();
                               else
                                   page->setFail();
                           }});
        },
        self);
    // No step means no callback, so the overlay raised above must be ended here.
    if (!started) setFail();
}

}  // namespace ipc
