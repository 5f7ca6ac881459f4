/*
 * Fills the about form from one request, or from two when the first answer is not enough.
 * set_up_table asks an online camera, setInfoDone writes the answer into the rows and either
 * finishes or hands over to ipcConfig, and ipcConfigDone completes the rows. A failure of either
 * request ends in resFail. A logo is fetched beside this path and reaches the page only through a
 * weak pointer on the main loop.
 */
#include "app/ipc/settings/IPCInfoViewController.h"

#include "app/ipc/settings/SettingsForms.h"
#include "app/ipc/settings/core/SettingsRules.h"
#include "mcore/printf_ex.h"
#include "platform/image.h"

PRINTF_EX_MODULE("app.ipc.settings.IPCInfoViewController")

namespace ipc {

using namespace platform::ui;

IPCInfoViewController::IPCInfoViewController(SettingsApp &app, std::shared_ptr<RootElement> root)
    : SettingsPage(app, std::move(root), "IPCInfoViewController"), timers_(app.ui().loop()) {}

void IPCInfoViewController::set_up_table(TableView &table) {
    sn = app().curr_snDev;
    utils = app().utils();
    agent = app().agent();
    MDevicePtr dev = agent ? agent->devList().getDevice(sn) : nullptr;
    FormViewController::set_up_table(table);
    table.set_bounces(false);
    if (dev && dev->isOnline() && utils) {
        setActive(1);
        // loadsOnOpen() returns this flag, so an offline camera's page does not count as loading
        // and keeps the form as it was built.
        requested_ = true;
        // A non-zero result is treated as a request that brings no reply. The null message then
        // takes the usual failure path from a timer, not from inside set_up_table.
        if (utils->ccm_dev_info_get(sn, replyTo(&IPCInfoViewController::setInfoDone)) != 0)
            timers_.after(0, [this] { setInfoDone(nullptr); });
    }
}

void IPCInfoViewController::view_will_appear(bool animated) {
    SettingsPage::view_will_appear(animated);
    if (NavigationController *nav = navigation_controller())
        nav->bar()->set_background_image(ui().image_named("navbar_bg.png"));
}

void IPCInfoViewController::setValue(const char *key, const std::string &value) {
    if (auto *l = root().find<LabelElement>(key)) l->value = QString::fromStdString(value);
}

void IPCInfoViewController::resFail() {
    hide_loading();
    // The qualified call reaches the base class; a plain resFail() would enter this override again
    // and start another timer each time.
    timers_.after(kFailToastDelayMs, [this] { SettingsPage::resFail(); });
}

void IPCInfoViewController::setInfoDone(const MJsonMsgPtr &msg) {
    if (!active()) return;
    const std::vector<std::string> langs = ui().platform().system().preferred_languages();
    const DeviceInfoReading info =
        readDeviceInfo(msg.get(), manufacturerLanguage(langs.empty() ? std::string() : langs.front()));
    // Leaves before any row is written, so that a failed request keeps the values the form was
    // built with.
    if (!info.ok) {
        resFail();
        return;
    }
    setValue("version", info.version);
    setValue("nick", info.nick);
    setValue("model", info.model);
    if (info.sensorFault)
        if (auto *s = root().find<LabelElement>("sensor")) {
            s->value = ui().qtext("mcs_fault");
            s->hidden = false;
        }
    // The overlay stays up on this path and "mfc" stays unwritten; ipcConfigDone or resFail takes
    // the overlay down.
    if (needsIpcConfig(info, app().isLoginByID())) {
        ipcConfig();
        return;
    }
    setValue("mfc", info.mfc);
    hide_loading();
    reload();
}

void IPCInfoViewController::ipcConfig() {
    if (!utils || utils->ccms_get_ipc_config_req(sn, replyTo(&IPCInfoViewController::ipcConfigDone)) != 0)
        timers_.after(0, [this] { ipcConfigDone(nullptr); });
}

void IPCInfoViewController::ipcConfigDone(const MJsonMsgPtr &msg) {
    if (!active()) return;
    const IpcConfigReading cfg = readIpcConfig(msg.get());
    if (!cfg.ok) {
        resFail();
        return;
    }
    // The logo's address is also its key in the defaults, so a stored logo is not fetched again.
    if (!cfg.logo.empty() && !ui().platform().defaults().get(cfg.logo)) downloadLogo(cfg.logo);
    setValue("model", cfg.model);
    setValue("mfc", cfg.mfc);
    hide_loading();
    reload();
}

void IPCInfoViewController::downloadLogo(const std::string &url) {
    ++logoDownloads_;
    std::weak_ptr<ViewController> weak = weak_from_this();
    std::shared_ptr<TAVUMsgAgent> u = utils;
    platform::Platform *p = &ui().platform();
    // The task holds its own copies of the helper, the platform pointer and the address, so the
    // download can finish after the page is gone.
    p->threads().global_queue().add([weak, u, p, url](const platform::CancelToken &) {
        Text bytes = u->downloadURL(url, kLogoTimeoutSec);
        platform::ImagePtr img = bytes ? platform::decode_image(*bytes) : nullptr;
        // Data that does not decode is not stored, so the address stays unknown and a later
        // opening tries again.
        if (!img) {
            MLOG_T(2, "warn: downloadLogo() %s gave no picture: nothing kept. %s:%d\n",
                   bytes ? "the data" : "the download", MLOG_AT);
            return;
        }
        // Stored before the page is looked up: a page closed meanwhile still leaves the logo for
        // the next opening.
        p->defaults().set_bytes(url, platform::Bytes(bytes->begin(), bytes->end()));
        p->defaults().synchronize();
        // The header is the main thread's; the page is looked up there too.
        p->main_loop().post([weak, img] {
            auto me = std::dynamic_pointer_cast<IPCInfoViewController>(weak.lock());
            if (!me) return;
            // A form built without a logo has no "img" section, and then nothing changes on the
            // open page.
            if (Section *s = me->root().section_by_key("img")) {
                s->header_view = TAVU_LogoHeader(to_qimage(*img));
                me->reload();
            }
        });
    });
}

}  // namespace ipc
