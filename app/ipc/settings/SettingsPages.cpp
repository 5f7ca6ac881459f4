/*
 * Ties each settings page class to the text name under which the form package looks it up. One
 * template makes a factory per class; when the package runs it, the factory receives the form's
 * root element and returns a shared page bound to the application object. Registration itself
 * constructs no page, so the order of the entries has no effect. It has to run before the first
 * form that needs one of these pages is opened.
 */
#include "app/ipc/settings/SettingsPages.h"

#include "app/ipc/settings/IPCAlarmViewController.h"
#include "app/ipc/settings/IPCAlertIndependentViewController.h"
#include "app/ipc/settings/IPCAlertLinkageViewController.h"
#include "app/ipc/settings/IPCConfigViewController.h"
#include "app/ipc/settings/IPCDelDeviceViewController.h"
#include "app/ipc/settings/IPCGuestPasswordViewController.h"
#include "app/ipc/settings/IPCInfoViewController.h"
#include "app/ipc/settings/IPCNetworkViewController.h"
#include "app/ipc/settings/IPCNicknameViewController.h"
#include "app/ipc/settings/IPCOSDViewController.h"
#include "app/ipc/settings/IPCOthersViewController.h"
#include "app/ipc/settings/IPCPasswordViewController.h"
#include "app/ipc/settings/IPCSDViewController.h"
#include "app/ipc/settings/IPCScheduledViewController.h"
#include "app/ipc/settings/IPCSettingsGuestPasswordViewController.h"
#include "app/ipc/settings/IPCSettingsPasswordViewController.h"
#include "app/ipc/settings/IPCSettingsViewController.h"
#include "app/ipc/settings/IPCStreamViewController.h"
#include "app/ipc/settings/IPCSysViewController.h"
#include "app/ipc/settings/IPCTimeViewController.h"
#include "platform/ui/form.h"

namespace ipc {

namespace {

// Page must be constructible from a SettingsApp reference and a shared root element, in that
// order; a class that is not stops the build here instead of failing when its form opens.
template <class Page>
void add(SettingsApp &app, const char *name) {
    // The stored factory keeps this pointer without owning the application, and dereferences it on
    // every run.
    SettingsApp *a = &app;
    app.ui().form_classes().add(name,
                                [a](platform::ui::Ui &, std::shared_ptr<platform::ui::RootElement> root) {
                                    // The root is moved into the page, so the factory keeps no
                                    // share of it, and each run yields a new page object.
                                    return std::make_shared<Page>(*a, std::move(root));
                                });
}

}  // namespace

// The strings are not checked against the classes by the compiler: a misspelt one still builds,
// but the form then gets the plain page.
void registerSettingsPages(SettingsApp &app) {
    add<IPCConfigViewController>(app, "IPCConfigViewController");
    add<IPCInfoViewController>(app, "IPCInfoViewController");
    add<IPCNicknameViewController>(app, "IPCNicknameViewController");
    add<IPCPasswordViewController>(app, "IPCPasswordViewController");
    add<IPCGuestPasswordViewController>(app, "IPCGuestPasswordViewController");
    add<IPCSettingsPasswordViewController>(app, "IPCSettingsPasswordViewController");
    add<IPCSettingsGuestPasswordViewController>(app, "IPCSettingsGuestPasswordViewController");
    add<IPCDelDeviceViewController>(app, "IPCDelDeviceViewController");
    add<IPCSettingsViewController>(app, "IPCSettingsViewController");
    add<IPCNetworkViewController>(app, "IPCNetworkViewController");
    add<IPCOSDViewController>(app, "IPCOSDViewController");
    add<IPCSDViewController>(app, "IPCSDViewController");
    add<IPCStreamViewController>(app, "IPCStreamViewController");
    add<IPCSysViewController>(app, "IPCSysViewController");
    add<IPCAlarmViewController>(app, "IPCAlarmViewController");
    add<IPCAlertIndependentViewController>(app, "IPCAlertIndependentViewController");
    add<IPCAlertLinkageViewController>(app, "IPCAlertLinkageViewController");
    add<IPCOthersViewController>(app, "IPCOthersViewController");
    add<IPCTimeViewController>(app, "IPCTimeViewController");
    add<IPCScheduledViewController>(app, "IPCScheduledViewController");
}

}  // namespace ipc
