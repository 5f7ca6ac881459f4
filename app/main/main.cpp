// mlibcam: the app on a desktop.
//
// Usage:
//   mlibcam [--service URL [--gateway-prime P --gateway-root G --gateway-value V]] [--home DIR]
//           [--bundle DIR] [--open-url URL] [--screenshot FILE --user U --password P
//           [--settings NICK [--settings-page TITLEKEY]]]
//
//   --service URL   every address of the client's constants (gateway lookup, network probes,
//                   fallback server, camera hotspot) points at URL (a local stand-in service), so
//                   nothing leaves the machine. The stand-in prints its exchange group; pass it
//                   with the three --gateway- options.
//   --home DIR      the app's home folder (settings, documents, caches); default ~/.mlibcam.
//   --bundle DIR    the bundle resources; default the source tree's app/bundle.
//   --open-url URL  handled as the launch URL ("mlibcam://?m=pv&u=...&t=...").
//   --screenshot FILE --user U --password P
//                   types the user and the password, taps sign-in, waits at most 30 s for every
//                   cell of the device list and the online cameras' thumbnails, writes the window
//                   as PNG and exits 0; else names what never came and exits 1.
//   --settings NICK [--settings-page TITLEKEY]
//                   with --screenshot: then opens the settings of the camera named NICK as a user
//                   does (a long press on its cell, "mcs_settings") and, with --settings-page, the
//                   menu row titled by the text of TITLEKEY ("mcs_nickname"); waits for what it
//                   opened to load and writes that.
#include <QApplication>
#include <QImage>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/ipc/screens/AppDelegate.h"
#include "app/ipc/screens/DeviceTabBarController.h"
#include "app/ipc/screens/IPCListViewController.h"
#include "app/ipc/screens/LoginViewController.h"
#include "app/ipc/settings/DeviceSettingsViewController.h"
#include "app/ipc/settings/IPCConfigViewController.h"
#include "platform/audio/voice_unit.h"
#include "platform/platform.h"
#include "platform/ui/services.h"
#include "platform/ui/ui.h"

#ifndef MLIBCAM_BUNDLE_DIR
#define MLIBCAM_BUNDLE_DIR "app/bundle"
#endif

namespace {

int usage(const char *why) {
    std::fprintf(
        stderr,
        "mlibcam: %s\nusage: mlibcam [--service URL [--gateway-prime P --gateway-root G --gateway-value V]] "
        "[--home DIR] [--bundle DIR] [--open-url URL] [--screenshot FILE --user U --password P "
        "[--settings NICK [--settings-page TITLEKEY]]]\n",
        why);
    return 2;
}

struct Options {
    std::string service, prime, root, value, home, bundle = MLIBCAM_BUNDLE_DIR, open_url, screenshot, user,
                                                   password, settings, settings_page;
};

// What the screenshot run still waits for; empty when everything came.
std::string missing(ipc::AppDelegate &app) {
    auto *root = app.window() ? app.window()->root() : nullptr;
    auto *list = root ? dynamic_cast<ipc::IPCListViewController *>(root->presented()) : nullptr;
    if (!list) {
        auto *login = dynamic_cast<ipc::LoginViewController *>(root);
        std::string why = "the device list (sign-in not done";
        if (login && login->lblStatus()->isVisible()) why += ": " + login->lblStatus()->text().toStdString();
        return why + ")";
    }
    if (!list->is_visible() || list->view()->pos() != QPoint(0, 0))
        return "the device list to finish sliding in";
    ipc::MDeviceList &devs = app.agent()->devList();
    if (devs.counts() == 0) return "the cameras of the list";
    if (list->gridView()->cells().size() != size_t(devs.counts())) return "every cell of the list";
    for (int32_t i = 0; i < devs.counts(); ++i) {
        ipc::MDevicePtr d = devs.getDeviceByIndex(i);
        if (d && d->isOnline() && !d->img)
            return "the thumbnail of " + d->nick.value_or(d->serialNumber.value_or("?"));
    }
    return {};
}

// The way into a camera's settings, one step per poll: the long press and "mcs_settings", then the
// menu row. What it still waits for; empty when the screen to photograph is up and loaded. A step
// that cannot be taken sets `error`.
struct SettingsWalk {
    std::string nick, page_key;
    bool pressed = false, row_tapped = false;
    std::string error;

    std::string missing(ipc::AppDelegate &app, ipc::IPCListViewController &list) {
        platform::ui::Ui &ui = app.ui();
        if (!pressed) {
            std::string sn;
            for (const auto &d : app.agent()->devList().ary())
                if (d->nick.value_or("") == nick) sn = d->serialNumber.value_or("");
            ipc::IPCGridViewCell *cell = sn.empty() ? nullptr : list.getCellByDevID(sn);
            if (!cell) {
                error = "no camera named \"" + nick + "\" in the list";
                return error;
            }
            list.didLongPressCell(*list.gridView(), *cell, 0);
            const auto &items = list.editMenu().items();
            for (size_t i = 0; i < items.size(); ++i)
                if (items[i].title == ui.qtext("mcs_settings")) list.editMenu().pick(int(i));
            pressed = true;
            return "the camera's settings to open";
        }
        auto *tabs = dynamic_cast<ipc::DeviceTabBarController *>(list.presented());
        auto *host = tabs ? dynamic_cast<ipc::DeviceSettingsViewController *>(tabs->selected()) : nullptr;
        if (!host || !host->menu() || !tabs->is_visible() || tabs->view()->pos() != QPoint(0, 0))
            return "the camera's settings to finish sliding in";
        ipc::IPCConfigViewController *menu = host->menu();
        if (page_key.empty()) return {};
        if (!row_tapped) {
            for (const auto &s : menu->root().sections())
                for (const auto &e : s->elements())
                    if (auto *r = dynamic_cast<platform::ui::RootElement *>(e.get());
                        r && !r->hidden && r->title() == ui.qtext(page_key))
                        menu->tap(*r);
            if (menu->navigation_controller()->top() == menu) {
                error = "no row " + page_key + " in the camera's settings";
                return error;
            }
            row_tapped = true;
            return "the settings page to open";
        }
        auto *page = dynamic_cast<platform::ui::FormViewController *>(menu->navigation_controller()->top());
        if (!page || !page->is_visible() || page->view()->pos().x() != 0)
            return "the settings page to slide in";
        if (page->loading()) return "the settings page to load";
        return {};
    }
};

}  // namespace

int main(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&](std::string &to) {
            if (i + 1 >= argc) return false;
            to = argv[++i];
            return true;
        };
        bool ok = true;
        if (a == "--service")
            ok = next(o.service);
        else if (a == "--gateway-prime")
            ok = next(o.prime);
        else if (a == "--gateway-root")
            ok = next(o.root);
        else if (a == "--gateway-value")
            ok = next(o.value);
        else if (a == "--home")
            ok = next(o.home);
        else if (a == "--bundle")
            ok = next(o.bundle);
        else if (a == "--open-url")
            ok = next(o.open_url);
        else if (a == "--screenshot")
            ok = next(o.screenshot);
        else if (a == "--user")
            ok = next(o.user);
        else if (a == "--password")
            ok = next(o.password);
        else if (a == "--settings")
            ok = next(o.settings);
        else if (a == "--settings-page")
            ok = next(o.settings_page);
        else
            return usage(("unknown option " + a).c_str());
        if (!ok) return usage((a + " wants a value").c_str());
    }
    if (!o.screenshot.empty() && (o.user.empty() || o.password.empty()))
        return usage("--screenshot wants --user and --password");
    if ((!o.settings.empty() || !o.settings_page.empty()) && o.screenshot.empty())
        return usage("--settings goes with --screenshot");
    if (!o.settings_page.empty() && o.settings.empty()) return usage("--settings-page wants --settings");
    if (!o.screenshot.empty()) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (o.home.empty()) {
        const char *h = std::getenv("HOME");
        o.home = std::string(h ? h : ".") + "/.mlibcam";
    }

    ipc::SessionConstants constants = ipc::SessionConstants::production();
    if (!o.service.empty()) {
        std::string base = o.service;
        while (!base.empty() && base.back() == '/') base.pop_back();
        constants.list_a = {base + "/gw"};
        constants.list_b = {base + "/gw"};
        constants.probes = {base + "/probe"};
        constants.fallback = base + "/ccm";
        constants.hotspot = base + "/ccm";
        if (!o.prime.empty()) constants.prime = o.prime;
        if (!o.root.empty()) constants.generator = o.root;
        if (!o.value.empty()) constants.gateway_value = o.value;
    }

    // The sound backend: ALSA where a device opens, else the clock-driven null device (logged).
    au_backend_name();
    platform::ui::ensure_application(argc, argv);
    platform::HostConfig hc;
    hc.home = o.home;
    hc.bundle = o.bundle;
    std::unique_ptr<platform::HostPlatform> plat = platform::HostPlatform::create(hc);
    if (!plat) {
        std::fprintf(stderr, "mlibcam: the platform could not be set up (home %s)\n", o.home.c_str());
        return 1;
    }
    int status = 0;
    {
        platform::ui::Ui ui(*plat);
        platform::ui::QtLoopBridge bridge(plat->run_loop());
        auto app = std::make_unique<ipc::AppDelegate>(ui, constants);
        app->didFinishLaunching(o.open_url.empty() ? std::nullopt : std::optional<std::string>(o.open_url));
        QObject::connect(qApp, &QApplication::lastWindowClosed, qApp, [] { QApplication::quit(); });

        QTimer poll;
        SettingsWalk walk;
        if (!o.screenshot.empty()) {
            auto *login = dynamic_cast<ipc::LoginViewController *>(app->window()->root());
            if (!login) {
                std::fprintf(stderr, "mlibcam: the sign-in screen is not shown\n");
                return 1;
            }
            login->txtUser()->setText(QString::fromStdString(o.user));
            login->txtPassword()->setText(QString::fromStdString(o.password));
            login->btnLogin()->send_action();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            walk.nick = o.settings;
            walk.page_key = o.settings_page;
            QObject::connect(&poll, &QTimer::timeout, qApp, [&] {
                // Once the settings are on their way the list is covered: only they are waited for.
                std::string m = walk.pressed ? std::string() : missing(*app);
                if (m.empty() && !o.settings.empty()) {
                    auto *list =
                        dynamic_cast<ipc::IPCListViewController *>(app->window()->root()->presented());
                    m = walk.missing(*app, *list);
                    if (!walk.error.empty()) {
                        std::fprintf(stderr, "mlibcam: %s\n", walk.error.c_str());
                        status = 1;
                        QApplication::quit();
                        return;
                    }
                }
                if (m.empty()) {
                    QImage shot = app->window()->grab().toImage();
                    if (shot.isNull() || !shot.save(QString::fromStdString(o.screenshot), "PNG")) {
                        std::fprintf(stderr, "mlibcam: cannot write %s\n", o.screenshot.c_str());
                        status = 1;
                    } else {
                        std::printf("mlibcam: wrote %s\n", o.screenshot.c_str());
                    }
                    QApplication::quit();
                } else if (std::chrono::steady_clock::now() > deadline) {
                    std::fprintf(stderr, "mlibcam: never came within 30 s: %s\n", m.c_str());
                    status = 1;
                    QApplication::quit();
                }
            });
            poll.start(200);
        }
        const int rc = QApplication::exec();
        poll.stop();
        if (o.screenshot.empty()) status = rc;
        app.reset();
        // The session's workers (the sign-out, the message queue's last pick) end before the
        // platform goes; at most 5 s.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (plat->system_threads().live_detached() > 0 && std::chrono::steady_clock::now() < until) {
            plat->run_loop().pump();
            QApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    plat.reset();
    return status;
}
