// Test support of the settings pages: the app signed in to the in-process stand-in with the demo
// account (ScreensFixture), a page opened as the dialog package opens it (in a navigation of a
// window of its own), the toasts it shows, and a small application of our own for the form tests
// that need no service.
#pragma once
#include <QImage>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ipc/screens/screens_testing.h"
#include "app/ipc/settings/SettingsApp.h"
#include "app/ipc/settings/SettingsForms.h"
#include "app/ipc/settings/SettingsPage.h"
#include "app/ipc/widgets/xToastView.h"
#include "platform/ui/form.h"
#include "platform/ui/testing_ui.h"

namespace ipc::testing {

// An application for the builders: a test Ui, an agent that signed in nowhere, cameras added to
// its device list by the test.
struct FormApp : SettingsApp {
    platform::ui::Ui &ui_;
    std::shared_ptr<TAVUAgent> agent_;
    std::shared_ptr<TAVUMsgAgent> utils_;
    bool byId = false;
    explicit FormApp(platform::ui::Ui &ui) : ui_(ui) {
        agent_ = TAVUAgent::create(ui.platform());
        utils_ = agent_->utils();
    }
    platform::ui::Ui &ui() const override { return ui_; }
    const std::shared_ptr<TAVUAgent> &agent() const override { return agent_; }
    const std::shared_ptr<TAVUMsgAgent> &utils() const override { return utils_; }
    bool isLoginByID() const override { return byId; }
    std::shared_ptr<SettingsListScreen> settingsListScreen() const override { return nullptr; }

    MDevicePtr addCamera(const std::string &sn, Text status, Text firmware) {
        auto d = std::make_shared<MDevice>();
        d->serialNumber = sn;
        d->setStatus(std::move(status));
        d->firmwareVersion = std::move(firmware);
        d->nick = "nick-" + sn;
        agent_->devList().addDevice(d);
        return d;
    }
};

// The texts of the toasts shown in a widget tree now.
inline std::vector<std::string> toastTexts(QWidget *root) {
    std::vector<std::string> out;
    if (!root) return out;
    for (QWidget *w : root->findChildren<QWidget *>())
        if (auto *t = dynamic_cast<xToastView *>(w); t && !t->dismissed() && t->label())
            out.push_back(t->label()->text().toStdString());
    return out;
}

// The colour of a pixel of what a widget shows.
inline QColor pixelAt(QWidget *w, QPoint at) {
    return w->grab().toImage().pixelColor(at);
}

struct SettingsFixture : ScreensFixture {
    std::unique_ptr<platform::ui::Window> pageWindow;
    std::shared_ptr<platform::ui::NavigationController> pageNav;

    void TearDown() override {
        closePage();
        ScreensFixture::TearDown();
    }

    // Signs in to the demo account (with the cameras a test added to it) and waits for the list.
    void signIn() {
        for (const auto &c : extraCameras) svc->add_camera(c);
        launch();
        size_t cameras = 0;
        for (const auto &c : extraCameras) cameras += c.owner == cloud_stub::kDemoUser;
        cameras += cloud_stub::demo_cameras().size();
        ASSERT_NE(login(), nullptr);
        login()->txtUser()->setText(cloud_stub::kDemoUser);
        login()->txtPassword()->setText(cloud_stub::kDemoPassword);
        tap(login()->btnLogin());
        ASSERT_TRUE(settleUntil([&] { return list() && list()->gridView()->cells().size() == cameras; }));
    }
    // A camera of the demo account besides the demo's, online with the demo's password (declared
    // at the stand-in by signIn).
    std::deque<cloud_stub::Camera> extraCameras;
    cloud_stub::Camera &addCamera(const std::string &sn, const std::string &firmware) {
        cloud_stub::Camera c;
        c.sn = sn;
        c.owner = cloud_stub::kDemoUser;
        c.password = "camera1";
        c.nick = "nick " + sn;
        c.img_ver = firmware;
        extraCameras.push_back(c);
        return extraCameras.back();
    }

    // Opens the page a form names, as the package makes it, on the camera `sn`.
    template <class Page = SettingsPage>
    std::shared_ptr<Page> openPage(const FormRoot &root, const std::string &sn = {}) {
        if (!sn.empty()) app->curr_snDev = sn;
        const auto *make = ui->form_classes().find(root->controller_name);
        EXPECT_NE(make, nullptr) << root->controller_name;
        if (!make) return nullptr;
        auto page = std::dynamic_pointer_cast<Page>((*make)(*ui, root));
        EXPECT_NE(page, nullptr) << root->controller_name;
        if (!page) return nullptr;
        closePage();
        pageWindow = std::make_unique<platform::ui::Window>(*ui);
        pageNav = std::make_shared<platform::ui::NavigationController>(*ui, page);
        pageWindow->set_root(pageNav);
        pageWindow->make_key_and_visible();
        flush();
        return page;
    }
    // Leaves the page: it is about to disappear, then goes.
    void leavePage() {
        if (pageNav && pageNav->top()) pageNav->top()->begin_appearance(false, false);
    }
    void closePage() {
        leavePage();
        pageWindow.reset();
        pageNav.reset();
        flush();
    }
    std::vector<std::string> toasts() const { return toastTexts(pageWindow.get()); }

    // The requests of a type the stand-in got, newest last.
    std::vector<cloud_stub::Request> sent(const std::string &type) const { return stub->requests(type); }
};

}  // namespace ipc::testing
