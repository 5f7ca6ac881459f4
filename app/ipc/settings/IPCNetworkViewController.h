// IPCNetworkViewController: the camera's network interfaces (TAVU_BuildNetworkRoot). One
// "ccm_net_get" reads the wired ("eth0") and the Wi-Fi ("ra0") interface; the page shows one at a
// time, the Wi-Fi one when the camera has it, else the first that came, and one "ccm_net_set"
// applies the one shown: on or off, DHCP or static IPv4 addresses and DNS servers, and for Wi-Fi a
// network of the camera's own scan (client) or an access point with its DHCP server. Typed
// addresses must be dotted IPv4 quads (a mask contiguous) and a Wi-Fi key at most 64 bytes:
// otherwise a hint says so and nothing is sent. After a set the page waits 15.0 s on the main
// loop while the camera applies it, then reads again and shows the success toast.
//
// Opened from the settings menu, or alone by the device list (`isAlone`: a "mcs_done" button that
// closes the list's extra window through `listViewController`). The liveness flag stays 1 while
// the page is covered (the Wi-Fi list page), until the page goes.
//
// Threads: the main thread.
#pragma once
#include <vector>

#include "app/ipc/settings/SettingsPage.h"
#include "app/ipc/settings/core/NetworkSettings.h"

namespace ipc {

class IPCNetworkViewController : public SettingsPage {
  public:
    static constexpr int64_t kSettleMs = 15000;
    IPCNetworkViewController(SettingsApp &app, std::shared_ptr<platform::ui::RootElement> root);
    ~IPCNetworkViewController() override;

    bool isAlone = false;
    std::shared_ptr<SettingsListScreen> listViewController;

    void view_did_load() override;
    void view_will_disappear(bool animated) override;

    void onSetInfo(const MJsonMsgPtr &msg);
    void setInfoDone(NetworkLoad load);
    void onFreshNetwork();
    void onFreshNetworkDone(const MJsonMsgPtr &msg);
    // The apply tap.
    void apply();
    void btnInfo(const MJsonMsgPtr &msg);
    void setSuccess() override;
    void onDone();

    // The last load result, the Wi-Fi list texts shown, the interface switch's items.
    const NetworkLoad &arr() const { return load_; }
    const std::vector<std::string> &wifiList() const { return _wifiList; }
    std::vector<QString> token() const;
    NetworkTexts texts() const;

  protected:
    void sendLoad() override;
    bool clearsActiveOnDisappear() const override { return false; }
    // The chosen network's text is cut with an ellipsis where it would not fit beside its title
    // (entry fields take the rest of their rows, as on every settings page).
    void cell_will_appear(platform::ui::TableCell &cell, platform::ui::Element &e,
                          platform::ui::IndexPath at) override;

  private:
    // The interface at the switch's index (counted from 1), the last one for a larger index.
    size_t shownAt(int64_t index) const;
    // Shows the values and sections of interface `i` as loaded (the switch's action).
    void showInterface(size_t i);
    void fillIPv4(const NetInterface &n);
    void setWifiList(const WifiList &list);
    void attachActions();
    void setHidden(const char *key, bool hidden);
    bool accessPoint() const;

    NetworkLoad load_;
    std::vector<std::string> _wifiList;
};

}  // namespace ipc
