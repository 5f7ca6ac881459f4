// The main storyboard "MainStoryboard_iPhone": every scene and segue the screens name, the
// sign-in screen first, and the placeholder of a scene that is not built yet.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/controllers.h"

namespace ipc {

class AppDelegate;

// The storyboard with the app's scenes and segues; each screen it makes takes `app`.
std::unique_ptr<platform::ui::Storyboard> makeMainStoryboard(AppDelegate &app);

// A scene that is not built yet: its class name, "not built yet" and a Back button. Back runs
// `onBack` when set, else closes the modal screen that holds the placeholder.
class PlaceholderViewController : public platform::ui::ViewController {
  public:
    PlaceholderViewController(platform::ui::Ui &ui, std::string className);
    std::function<void()> onBack;
    platform::ui::Button *backButton() const { return back_; }
    QLabel *nameLabel() const { return name_; }
    // Closes the modal screen that holds this one (itself, or the container it lies in).
    void close();

  protected:
    platform::ui::View *load_view() override;

  private:
    platform::ui::Button *back_ = nullptr;
    QLabel *name_ = nullptr;
};

}  // namespace ipc
