#include "app/ipc/settings/IPCDelDeviceViewController.h"

#include "app/ipc/settings/DeviceSettingsViewController.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("app.ipc.settings.IPCDelDeviceViewController")

namespace ipc {

using namespace platform::ui;

IPCDelDeviceViewController::IPCDelDeviceViewController(SettingsApp &app, std::shared_ptr<RootElement> root)
    : SettingsPage(app, std::move(root), "IPCDelDeviceViewController") {}

void IPCDelDeviceViewController::set_up_table(TableView &table) {
    FormViewController::set_up_table(table);
    table.set_bounces(false);
    sn = app().curr_snDev;
    agent = app().agent();
    std::weak_ptr<ViewController> weak = weak_from_this();
    if (Element *del = root().element_by_key("delete"))
        del->on_selected = [weak](Element &) {
            if (auto me = std::dynamic_pointer_cast<IPCDelDeviceViewController>(weak.lock())) me->onDelete();
        };
}

void IPCDelDeviceViewController::onDelete() {
    if (!agent) return;
    show_loading();
    agent->TAVU_DelDevice(sn, std::dynamic_pointer_cast<TAVUAgentDelegate>(shared_from_this()));
}

void IPCDelDeviceViewController::TAVU_DelDeviceDone(bool ok) {
    MLOG_T(4, "info: TAVU_DelDeviceDone(ok[%d]) sn[%s]. %s:%d\n", int(ok), sn.c_str(), MLOG_AT);
    if (!sn.empty() && ok && agent) {
        if (agent->devList().getDevice(sn)) {
            agent->devList().delDevice(sn);
        } else {
            // The camera left the list while the request ran: the deletion went through all the
            // same, so the page does not wait for good under its overlay.
            MLOG_T(3, "tag: TAVU_DelDeviceDone() sn[%s] was gone from the list already. %s:%d\n", sn.c_str(),
                   MLOG_AT);
        }
        ui().platform().notifications().post(kDeletedDeviceNotification);
        setSuccess();
        sn.clear();
    } else {
        // The camera stays, and so does the page's hold on it: a second tap tries again.
        setFail();
    }
}

}  // namespace ipc
