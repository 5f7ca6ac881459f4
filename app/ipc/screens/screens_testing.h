// Test support of the screens: the app on Qt's offscreen platform with the manual clock, its
// agent over real HTTP to the in-process stand-in with the demo account (no push timer: tests
// push through the service), recording UI services, and screenshots under <build>/screenshots.
#pragma once
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "app/ipc/screens/AppDelegate.h"
#include "app/ipc/screens/IPCListViewController.h"
#include "app/ipc/screens/LoginViewController.h"
#include "mcore/test_support.h"
#include "platform/localizer.h"
#include "platform/ui/animation.h"
#include "platform/ui/services.h"
#include "platform/ui/testing_ui.h"
#include "tools/cloud_stub/demo.h"

namespace ipc::testing {

inline platform::StringTable bundleStrings() {
    std::ifstream in(test_support::source_dir() + "/app/bundle/en.lproj/Localizable.strings");
    std::stringstream ss;
    ss << in.rdbuf();
    return platform::parse_strings_table(ss.str());
}

struct ScreensFixture : ::testing::Test {
    std::unique_ptr<platform::TestPlatform> p;
    platform::ui::UiServices::Doubles doubles;
    std::unique_ptr<platform::ui::Ui> ui;
    std::unique_ptr<platform::ui::ManualAnimationDriver> driver;
    std::unique_ptr<cloud_stub::Server> stub;
    std::unique_ptr<cloud_stub::Service> svc;
    std::unique_ptr<AppDelegate> app;
    uint16_t port = 0;

    virtual void configure(platform::TestConfig &) {}

    void SetUp() override {
        platform::ui::testing::ensure_test_application();
        platform::TestConfig c;
        c.bundle = test_support::source_dir() + "/app/bundle";
        c.strings = bundleStrings();
        configure(c);
        p = platform::TestPlatform::create(std::move(c));
        ui = std::make_unique<platform::ui::Ui>(
            *p, platform::ui::UiServices::recording(p->main_loop(), &doubles));
        driver = std::make_unique<platform::ui::ManualAnimationDriver>(p->manual_clock());
        startService(0);
    }

    void TearDown() override {
        closeApp();
        svc.reset();
        if (stub) stub->stop();
        driver.reset();
        ui.reset();
        p.reset();
    }

    // Ends the app: animations run out first, then the app goes with its workers, and the
    // references that queued calls still hold are let go, all before the Ui goes.
    void closeApp() {
        if (app) advance(1000);
        app.reset();
        pumpUntil([&] { return p->system_threads().live_detached() == 0; }, 20000);
        for (int i = 0; i < 3; ++i) {
            flush();
            QCoreApplication::sendPostedEvents();
        }
    }

    void startService(uint16_t at) {
        cloud_stub::Options o;
        o.port = at;
        stub = std::make_unique<cloud_stub::Server>(o);
        ASSERT_EQ(stub->start(), 0);
        port = stub->port();
        cloud_stub::ServiceOptions so;
        so.key_dir = test_support::source_dir() + "/lib/mlib/msigned_record/test_keys";
        so.schema_dir = test_support::source_dir() + "/app/bundle";
        svc = std::make_unique<cloud_stub::Service>(*stub, so);
        ASSERT_TRUE(svc->ready());
        cloud_stub::install_demo(*svc);
    }
    void stopService() {
        svc.reset();
        stub->stop();
    }

    SessionConstants constants() const {
        SessionConstants c;
        c.prime = svc->prime();
        c.generator = svc->root();
        c.gateway_value = svc->gateway_public_value();
        const std::string base = stub->url();
        c.list_a = {base + "/gw"};
        c.list_b = {base + "/gw"};
        c.probes = {base + "/probe"};
        c.fallback = base + "/ccm";
        c.signup_account = "signup@example.com";
        c.hotspot = base + "/ccm";
        return c;
    }

    // Starts the app (the sign-in screen, or what the launch URL shows).
    void launch(const std::optional<std::string> &url = std::nullopt) {
        SessionOptions o;
        o.mmq.backoff_step_ms = 20;
        o.mmq.backoff_steps = 5;
        app = std::make_unique<AppDelegate>(*ui, constants(), o);
        app->didFinishLaunching(url);
        flush();
    }

    LoginViewController *login() const { return dynamic_cast<LoginViewController *>(app->window()->root()); }
    IPCListViewController *list() const {
        auto *r = app->window()->root();
        return r ? dynamic_cast<IPCListViewController *>(r->presented()) : nullptr;
    }
    platform::ui::ViewController *top() const { return app->window()->top_controller(); }
    // The screens from the root to the top, for the messages of failed waits.
    std::string shownChain() const {
        std::string out;
        for (platform::ui::ViewController *c = app->window()->root(); c; c = c->presented())
            out += (out.empty() ? "" : " > ") + c->class_name();
        return out.empty() ? "nothing" : out;
    }

    // Qt's events and the main loop, without moving time.
    void flush() {
        for (int i = 0; i < 4; ++i) {
            QApplication::processEvents();
            QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            if (p->manual_loop().pump() == 0) break;
        }
        QApplication::processEvents();
    }
    // Moves the manual clock in steps of 10 ms (timers fire, animations move).
    void advance(int64_t ms) {
        while (ms > 0) {
            const int64_t step = std::min<int64_t>(ms, 10);
            QApplication::processEvents();
            p->manual_loop().advance(step);
            driver->advance();
            ms -= step;
        }
        flush();
    }
    // Pumps (real time) until done, at most `ms`.
    bool pumpUntil(const std::function<bool()> &done, int64_t ms = 20000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // Waits for replies and lets animations end (each pass moves the clock 50 ms).
    bool settleUntil(const std::function<bool()> &done, int64_t ms = 20000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            flush();
            advance(50);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    void tap(QWidget *w) {
        QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
        flush();
    }
    void type(QWidget *w, const QString &text) {
        QTest::keyClicks(w, text);
        flush();
    }
    std::string text(const char *key) const { return ui->text(key); }
    void shot(const std::string &name) {
        EXPECT_FALSE(platform::ui::testing::save_screenshot(app->window(), name).empty());
    }

    // Types the demo account into the sign-in screen and taps sign-in; waits for the list and
    // its five cells.
    void signInDemo() {
        ASSERT_NE(login(), nullptr);
        login()->txtUser()->setText(cloud_stub::kDemoUser);
        login()->txtPassword()->setText(cloud_stub::kDemoPassword);
        tap(login()->btnLogin());
        ASSERT_TRUE(settleUntil([&] { return list() && list()->gridView()->cells().size() == 5; }))
            << (login() ? login()->lblStatus()->text().toStdString() : "");
    }

    std::vector<std::string> types() const {
        std::vector<std::string> t;
        for (auto &r : stub->requests()) t.push_back(r.type);
        return t;
    }
};

}  // namespace ipc::testing
