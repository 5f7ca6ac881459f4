// Test support of the add-camera screen and the two camera guides: the screens as the device list
// and the sign-in screen open them, QR pictures made by the qrencode program, and waits for the
// stand-in's answers.
#pragma once
#include <QTest>
#include <string>

#include "app/ipc/screens/GuideViewController.h"
#include "app/ipc/screens/IPCAddDevicesViewController.h"
#include "app/ipc/screens/WifiGuideViewController.h"
#include "app/ipc/screens/screens_testing.h"
#include "mcore/test_support.h"

namespace ipc::testing {

struct AddCameraFixture : ScreensFixture {
    test_support::temp_dir tmp{"add_camera"};

    IPCAddDevicesViewController *add() const { return dynamic_cast<IPCAddDevicesViewController *>(top()); }
    GuideViewController *guide() const { return dynamic_cast<GuideViewController *>(top()); }
    WifiGuideViewController *wifi() const { return dynamic_cast<WifiGuideViewController *>(top()); }
    platform::ui::QrScannerViewController *scanner() const {
        return dynamic_cast<platform::ui::QrScannerViewController *>(top());
    }

    // Signs in to the demo account, waits for its `cells` cameras and taps "+".
    void openAdd(size_t cells = 5) {
        launch();
        login()->txtUser()->setText(cloud_stub::kDemoUser);
        login()->txtPassword()->setText(cloud_stub::kDemoPassword);
        tap(login()->btnLogin());
        ASSERT_TRUE(settleUntil([&] { return list() && list()->gridView()->cells().size() == cells; }));
        tap(list()->addDevicesButton());
        ASSERT_TRUE(settleUntil([&] { return add() && add()->is_visible(); }));
    }

    // A PNG of the QR code of `text`, drawn by qrencode (the text exactly, no line added).
    std::string qrPicture(const std::string &name, const std::string &text) {
        const std::string in = tmp.file(name + ".txt"), out = tmp.file(name + ".png");
        test_support::write_file(in, text);
        int rc = -1;
        test_support::run("qrencode -s 6 -o '" + out + "' -r '" + in + "' 2>&1", &rc);
        EXPECT_EQ(rc, 0) << "qrencode";
        return out;
    }

    std::string shown(QLabel *l) const { return l->text().toStdString(); }
    // Whether the status label's text is drawn in the screens' red (errors) or green (progress).
    bool red(QLabel *l) const { return l->styleSheet().contains(boards::kRed.name()); }
    bool green(QLabel *l) const { return l->styleSheet().contains(boards::kGreen.name()); }

    // Waits until the label reads the text of `key`.
    bool waitText(QLabel *l, const char *key, int64_t ms = 20000) {
        const std::string want = text(key);
        return pumpUntil([&] { return shown(l) == want; }, ms);
    }
    // The number of requests of a type the stand-in has had.
    size_t count(const char *type) const { return stub->requests(type).size(); }
    // Waits (real time) until the stand-in has had `n` requests of a type.
    bool waitCount(const char *type, size_t n) {
        return pumpUntil([&] { return count(type) >= n; });
    }
};

}  // namespace ipc::testing
