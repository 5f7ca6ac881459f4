/*
 * Loads the camera's stream profiles and shows one at a time. sendLoad asks for them, onSetInfo
 * unpacks the reply into arrName and arrValue, and setInfoDone fills the chooser and shows the
 * first profile. Later choices call showProfile on the same two arrays, without a new request.
 */
#include "app/ipc/settings/IPCStreamViewController.h"

#include "app/ipc/settings/core/CameraPageReplies.h"

namespace ipc {

using namespace platform::ui;

IPCStreamViewController::IPCStreamViewController(SettingsApp &app, std::shared_ptr<RootElement> root)
    : SettingsPage(app, std::move(root), "IPCStreamViewController") {}

void IPCStreamViewController::sendLoad() {
    request([this](MsgHandler h) { return utils ? utils->ccm_profiles_get_ack(sn, std::move(h)) : -1; },
            replyTo(&IPCStreamViewController::onSetInfo));
}

void IPCStreamViewController::onSetInfo(const MJsonMsgPtr &msg) {
    if (!active()) return;
    // Both arrays are emptied before the reply is read, so a failed load leaves no profile of an
    // earlier one. The labels are not touched on failure.
    arrName.clear();
    arrValue.clear();
    ProfilesReading r = readProfiles(msg.get());
    if (!r.ok) {
        hide_loading();
        resFail();
        return;
    }
    arrName = std::move(r.names);
    arrValue = std::move(r.values);
    hide_loading();
    setInfoDone();
}

void IPCStreamViewController::showProfile(size_t p) {
    auto value = [&](size_t k) {
        // arrValue is flat, nine values to a profile in the order readProfiles writes them: item 3
        // of the second profile (p = 1) is at 9 * 1 + 3 = 12.
        const size_t at = 9 * p + k;
        return at < arrValue.size() && p < arrName.size() ? QString::fromStdString(arrValue[at]) : QString();
    };
    const std::pair<const char *, size_t> rows[] = {{"leixing", 0}, {"zhenlv", 3}, {"max", 4},    {"min", 5},
                                                    {"I", 6},       {"bianma", 7}, {"caiyang", 8}};
    for (auto [key, k] : rows)
        if (auto *l = root().find<LabelElement>(key)) l->value = value(k);
    // Items 1 and 2 are joined, as in "1280X720". The test on p keeps a lone "X" from showing for
    // a profile that does not exist.
    if (auto *l = root().find<LabelElement>("fenbanlv"))
        l->value = p < arrName.size() ? value(1) + "X" + value(2) : QString();
}

void IPCStreamViewController::setInfoDone() {
    if (auto *chooser = root().find<SegmentedElement>("maliu")) {
        chooser->items.clear();
        for (const std::string &n : arrName) chooser->items.push_back(QString::fromStdString(n));
        // The chooser counts from 1 and 0 means no selection, so its index 2 is profile 1 in
        // showProfile.
        chooser->selected_index = arrName.empty() ? 0 : 1;
        chooser->set_caption(QString());
        std::weak_ptr<ViewController> weak = weak_from_this();
        chooser->on_changed = [weak](SegmentedElement &e) {
            auto p = std::dynamic_pointer_cast<IPCStreamViewController>(weak.lock());
            if (!p || e.selected_index < 1) return;
            p->showProfile(size_t(e.selected_index - 1));
            p->reload();
        };
    }
    showProfile(0);
    reload();
}

void IPCStreamViewController::resFail() {
    alert_ = AlertView::create(ui(), ui().qtext("Access server failed."), QString(), nullptr, QString());
    if (!alert_->show()) return;
    if (View *panel = alert_->panel()) {
        const QWidget *parent = panel->parentWidget();
        const QSize size(296, 64);
        panel->setGeometry(QRect(
            QPoint((parent->width() - size.width()) / 2, (parent->height() - size.height()) / 2), size));
    }
    // The alert has no button and is closed by this timer, which does not keep it alive.
    std::weak_ptr<AlertView> weak = alert_;
    ui().loop().post_after(kFailAlertMs, [weak] {
        if (auto a = weak.lock()) a->dismiss(0);
    });
}

}  // namespace ipc
