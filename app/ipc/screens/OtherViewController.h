// OtherViewController: the waiting screen of a sign-in handed over by another app ("pv" launch
// URL). It signs in with the handed-over user and password (keeping them as the app's own when
// asked), fetches the device list and opens the camera tabs on the handed-over camera. A
// refused sign-in shows "mcs_login_faided" and then returns to the calling app.
#pragma once
#include <array>
#include <memory>

#include "app/ipc/TAVUAgent.h"
#include "platform/ui/controllers.h"

namespace ipc {

class AppDelegate;

class OtherViewController : public platform::ui::ViewController, public TAVUAgentDelegate {
  public:
    OtherViewController(platform::ui::Ui &ui, AppDelegate &app);
    void view_did_load() override;
    void view_did_appear(bool animated) override;
    void view_will_disappear(bool animated) override;

    bool respondsTo(TAVUCallback c) const override {
        return c == TAVUCallback::LoginDone || c == TAVUCallback::DeviceList;
    }
    void TAVU_LoginDone(bool ok, const Text &result) override;
    void TAVU_DeviceList(MDeviceList &list) override;

    platform::ui::ActivityIndicator *indicator() const { return indicator_; }
    // How often the camera tabs were presented.
    int tabsPresented() const { return tabsPresented_; }

  protected:
    platform::ui::View *load_view() override;

  private:
    std::shared_ptr<OtherViewController> self();
    AppDelegate &app_;
    platform::ui::ActivityIndicator *indicator_ = nullptr;
    PasswordMD5 md5_{};
    int tabsPresented_ = 0;
};

}  // namespace ipc
