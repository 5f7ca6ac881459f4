// The page classes of the settings forms, registered by name with the dialog package
// (Ui::form_classes()), so that a form opens the page its root names. A form whose page class is
// not registered opens the package's plain form page.
#pragma once
#include "app/ipc/settings/SettingsApp.h"

namespace ipc {

// Registers every settings page class for `app` (which must outlive the pages it makes).
void registerSettingsPages(SettingsApp &app);

}  // namespace ipc
