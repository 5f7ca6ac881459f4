// The main storyboard "MainStoryboard_iPhone": every scene and segue the screens name, the
// sign-in screen first.
#pragma once
#include <memory>

#include "platform/ui/controllers.h"

namespace ipc {

class AppDelegate;

// The storyboard with the app's scenes and segues; each screen it makes takes `app`.
std::unique_ptr<platform::ui::Storyboard> makeMainStoryboard(AppDelegate &app);

}  // namespace ipc
