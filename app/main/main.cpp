// mlibcam: the app on a desktop.
//
// Usage:
//   mlibcam [--service URL [--gateway-prime P --gateway-root G --gateway-value V]] [--home DIR]
//           [--album DIR] [--bundle DIR] [--open-url URL] [--verbose] [--screenshot FILE --user U --password
//           P
//           [--settings NICK [--settings-page TITLEKEY] | --live NICK [--live-seconds N] [--snapshot] |
//           --messages NICK | --records NICK | --add-camera QRPNG]] [--help]
//
//   --service URL   every address of the client's constants (gateway lookup, network probes,
//                   fallback server, camera hotspot) points at URL (a local stand-in service), so
//                   nothing leaves the machine. The stand-in prints its exchange group; pass it
//                   with the three --gateway- options.
//   --home DIR      the app's home folder (settings, documents, caches); default ~/.mlibcam. With
//                   --home the program writes nothing outside DIR: the configuration, cache, data
//                   and state folders of the libraries under it (sound server client, fonts) go
//                   into DIR too. The log is a file in DIR/log/ (the first start line names it).
//   --album DIR     where "Save" writes snapshots and alarm pictures (PNG files IMG_<n>.png);
//                   default DIR/Pictures of the home.
//   --verbose       the log goes to standard error as well as to its file.
//   --bundle DIR    the bundle resources; default the source tree's app/bundle.
//   --open-url URL  handled as the launch URL ("mlibcam://?m=aa&u=...&t=...": activation, "pr":
//                   password reset, "pv": camera hand-over).
//   --screenshot FILE --user U --password P
//                   offscreen: types the user and the password, taps sign-in, waits at most 30 s
//                   for every cell of the device list and the online cameras' thumbnails, writes
//                   the window as PNG and exits 0; a sign-in that fails ends it at once with the
//                   reason and status 1, as does anything that never came.
//   --settings NICK [--settings-page TITLEKEY]
//                   with --screenshot: then opens the settings of the camera named NICK as a user
//                   does (a long press on its cell, "mcs_settings") and, with --settings-page, the
//                   menu row titled by the text of TITLEKEY ("mcs_nickname"); waits for what it
//                   opened to load and writes that.
//   --live NICK     with --screenshot: then taps the camera named NICK and waits (at most 30 s
//                   from the tap) for its picture to arrive and for three ticks of the speed
//                   display, and writes the screen as it shows on the display. The picture is drawn
//                   with OpenGL, so this one runs on the display (X: 'xvfb-run -a' without one), not
//                   offscreen. It tells the time from the tap to the first picture drawn.
//   --live-seconds N
//                   with --live: plays N seconds more before writing, and tells the CPU time the
//                   program took meanwhile.
//   --snapshot      with --live: then taps the snapshot button, waits for the viewer with the
//                   picture, saves it to the album through the viewer's share button and "mcs_save"
//                   (telling the file), and writes the viewer once the toast has gone.
//   --messages NICK with --screenshot: then opens the messages tab of the camera named NICK as a user
//                   does (a long press on its cell, "mcs_messages"), waits (at most 30 s) for the
//                   first page of messages with the thumbnails of the rows on screen, and writes it.
//   --records NICK  the same, then turns to the records page and waits for the first page of
//                   recordings with the thumbnails of the cells on screen.
//   --add-camera QRPNG
//                   with --screenshot: then taps "+", the QR button, and has the scanner read the
//                   picture QRPNG through its picture-file path; writes the add-camera screen once
//                   its id and password fields are filled (a code the screen refuses ends it with
//                   status 1).
//   --help          prints the options and exits 0.
//
// Without a display (and without --screenshot) it says so in one line and exits 2. On start it
// prints two lines: where its log and its album are, and, as an info line, what this desktop lacks
// of a phone's services (push notifications, a sound device: the camera's sound and talk-back then
// use a silent one; a runtime folder). After them the terminal hears only the program's own results
// and failures: the log (the core logger's lines, Qt's and libav's messages, and whatever a
// library writes to standard error) goes to the log file, and with --verbose to standard error too.
// The sound device: MLIB_AUDIO_BACKEND (alsa, the default, or null: a silent device, also taken
// when no ALSA device opens) and MLIB_AUDIO_DEVICE (the ALSA device, default "default").
#include <QApplication>
#include <QAudioDevice>
#include <QImage>
#include <QMediaDevices>
#include <QScreen>
#include <QTimer>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/ipc/screens/AppDelegate.h"
#include "app/ipc/screens/DeviceTabBarController.h"
#include "app/ipc/screens/IPCAddDevicesViewController.h"
#include "app/ipc/screens/IPCAlarmTableViewController.h"
#include "app/ipc/screens/IPCListViewController.h"
#include "app/ipc/screens/IPCPageViewController.h"
#include "app/ipc/screens/IPCRecordViewController.h"
#include "app/ipc/screens/IPCViewController.h"
#include "app/ipc/screens/LoginViewController.h"
#include "app/ipc/settings/DeviceSettingsViewController.h"
#include "app/ipc/settings/IPCConfigViewController.h"
#include "mcore/printf_ex.h"
#include "platform/audio/voice_unit.h"
#include "platform/platform.h"
#include "platform/ui/services.h"
#include "platform/ui/ui.h"

#ifndef MLIBCAM_BUNDLE_DIR
#define MLIBCAM_BUNDLE_DIR "app/bundle"
#endif

PRINTF_EX_MODULE("app.main.mlibcam")

namespace {

// The program's own results and failures: the terminal's standard error, also once standard error
// itself goes to the log file.
FILE *g_terminal = stderr;

int usage(const char *why) {
    std::fprintf(
        stderr,
        "mlibcam: %s\nusage: mlibcam [--service URL [--gateway-prime P --gateway-root G --gateway-value V]] "
        "[--home DIR] [--album DIR] [--bundle DIR] [--open-url URL] [--verbose] "
        "[--screenshot FILE --user U --password P "
        "[--settings NICK [--settings-page TITLEKEY] | --live NICK [--live-seconds N] [--snapshot] | "
        "--messages NICK | "
        "--records NICK | --add-camera QRPNG]] [--help]\n",
        why);
    return 2;
}

int help() {
    std::printf(
        "usage: mlibcam [options]\n"
        "The camera app in a 320 x 480 window (scripts/run starts it against the local stand-in).\n"
        "  --service URL          send every request to URL (a stand-in of the cloud service)\n"
        "  --gateway-prime P      the stand-in's exchange prime (cloud_stub_server prints it)\n"
        "  --gateway-root G       the stand-in's exchange root (printed likewise)\n"
        "  --gateway-value V      the stand-in's public gateway value (printed likewise)\n"
        "  --home DIR             keep settings, documents, caches and the log in DIR (default ~/.mlibcam)\n"
        "  --album DIR            save snapshots and alarm pictures into DIR (default <home>/Pictures)\n"
        "  --verbose              write the log to standard error too (it always goes to <home>/log/)\n"
        "  --bundle DIR           the bundle resources (default the source tree's app/bundle)\n"
        "  --open-url URL         open a launch URL: mlibcam://?m=aa|pr|pv&u=USER&t=TOKEN\n"
        "  --screenshot FILE      sign in offscreen, write the device list as PNG, exit (0: written)\n"
        "  --user U               the user for --screenshot\n"
        "  --password P           the password for --screenshot\n"
        "  --settings NICK        with --screenshot: open that camera's settings and write them\n"
        "  --settings-page KEY    with --settings: open the menu row titled by KEY's text\n"
        "  --messages NICK        with --screenshot: open that camera's messages and write them\n"
        "  --records NICK         with --screenshot: open that camera's recordings and write them\n"
        "  --add-camera QRPNG     with --screenshot: tap +, scan the QR picture QRPNG, write the add screen\n"
        "  --live NICK            with --screenshot: play that camera and write its picture (needs a\n"
        "                         display: xvfb-run -a)\n"
        "  --live-seconds N       with --live: play N seconds more and tell the CPU time taken\n"
        "  --snapshot             with --live: then take a snapshot, save it to the album and write\n"
        "                         the viewer showing it\n"
        "  --help                 print this and exit\n"
        "Environment:\n"
        "  MLIB_AUDIO_BACKEND     the sound device of the camera's sound and talk-back: alsa (default) or\n"
        "                         null (a silent one, also taken when no ALSA device opens)\n"
        "  MLIB_AUDIO_DEVICE      the ALSA device to open (default \"default\"; aplay -L lists them)\n"
        "  printf_ex_level        the log's level, 0 (nothing) to 6 (everything); default 2: errors and\n"
        "                         warnings (printf_ex_level_5=MODULE,... for some modules alone)\n"
        "  printf_ex              a folder (ending in /) for the log files instead of <home>/log/\n");
    return 0;
}

bool set(const char *name) {
    const char *v = std::getenv(name);
    return v && *v;
}

// Whether Qt will find a screen: a platform plugin of its own (offscreen, vnc, ...), or an X or
// Wayland display for the usual ones.
bool has_display() {
    const char *qpa = std::getenv("QT_QPA_PLATFORM");
    const std::string p = qpa ? qpa : "";
    if (!p.empty() && !p.starts_with("xcb") && !p.starts_with("wayland")) return true;
    return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

// A folder for the process's runtime files (mode 0700) when the session has none, and, with
// an explicit home, the libraries' configuration, cache, data and state folders under it.
// Returns the runtime folder it made, or empty.
std::string settle_environment(const std::string &home, bool explicit_home) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::string runtime;
    if (!set("XDG_RUNTIME_DIR")) {
        runtime = home + "/.run";
        fs::create_directories(runtime, ec);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace, ec);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    if (explicit_home) {
        for (auto [var, sub] :
             {std::pair{"XDG_CONFIG_HOME", "/.config"}, std::pair{"XDG_CACHE_HOME", "/.cache"},
              std::pair{"XDG_DATA_HOME", "/.local/share"}, std::pair{"XDG_STATE_HOME", "/.local/state"}}) {
            const std::string dir = home + sub;
            fs::create_directories(dir, ec);
            setenv(var, dir.c_str(), 1);
        }
    }
    return runtime;
}

// Qt's messages go to the log at the logger's levels (debug 5, info 4, warning 2, critical and
// fatal 1); its lines about a missing sound server are summed up in the start line.
bool g_no_sound_server = false;
void qt_messages(QtMsgType type, const QMessageLogContext &ctx, const QString &msg) {
    if (type == QtWarningMsg && msg.startsWith(QLatin1String("PulseAudioService:"))) g_no_sound_server = true;
    int64_t level = 1;
    const char *word = "err";
    switch (type) {
        case QtDebugMsg:
            level = 5;
            word = "debug";
            break;
        case QtInfoMsg:
            level = 4;
            word = "info";
            break;
        case QtWarningMsg:
            level = 2;
            word = "warn";
            break;
        default:
            break;
    }
    if (!MLOG_ON(level) && type != QtFatalMsg) return;
    const QByteArray text = msg.toUtf8();
    const std::string shown = printf_ex_escaped(text.constData(), uint64_t(text.size()));
    printf_ex_log("[%s] %s: qt(%s) %s. %s:%d\n", mtime_to_str(0), word, ctx.category ? ctx.category : "",
                  shown.c_str(), MLOG_AT);
}

// From here on standard error (what libraries write there by themselves) goes to the end of the
// log file; the program's own lines keep the terminal.
void stderr_to(const std::string &file) {
    const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const int saved = dup(STDERR_FILENO);
    FILE *terminal = saved >= 0 ? fdopen(saved, "w") : nullptr;
    if (!terminal) {
        if (saved >= 0) close(saved);
        close(fd);
        return;
    }
    std::fflush(stderr);
    if (dup2(fd, STDERR_FILENO) < 0) {
        std::fclose(terminal);
        close(fd);
        return;
    }
    close(fd);
    setvbuf(terminal, nullptr, _IOLBF, 0);
    g_terminal = terminal;
}

struct Options {
    std::string service, prime, root, value, home, bundle = MLIBCAM_BUNDLE_DIR, open_url, screenshot, user,
                                                   password, settings, settings_page, live, messages, records,
                                                   add_camera, album;
    int live_seconds = 0;
    bool verbose = false, snapshot = false;
};

// The reason a sign-in of the screenshot run failed (the sign-in screen's red text), or empty
// while it runs or when it went through.
std::string sign_in_failure(ipc::AppDelegate &app) {
    auto *root = app.window() ? app.window()->root() : nullptr;
    auto *login = dynamic_cast<ipc::LoginViewController *>(root);
    if (!login || root->presented() || login->isLoginning()) return {};
    if (!login->lblStatus()->isVisible() || login->lblStatus()->text().isEmpty()) return {};
    return login->lblStatus()->text().toStdString();
}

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

// The list's cell of the camera named `nick`; null with `error` set when there is none.
ipc::IPCGridViewCell *cell_named(ipc::AppDelegate &app, ipc::IPCListViewController &list,
                                 const std::string &nick, std::string *error) {
    std::string sn;
    for (const auto &d : app.agent()->devList().ary())
        if (d->nick.value_or("") == nick) sn = d->serialNumber.value_or("");
    ipc::IPCGridViewCell *cell = sn.empty() ? nullptr : list.getCellByDevID(sn);
    if (!cell) *error = "no camera named \"" + nick + "\" in the list";
    return cell;
}

// A long press on the cell, then the bar's item titled `title`; whether the bar had one.
bool press_and_pick(ipc::IPCListViewController &list, ipc::IPCGridViewCell &cell, const QString &title) {
    list.didLongPressCell(*list.gridView(), cell, 0);
    const auto &items = list.editMenu().items();
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i].title == title) {
            list.editMenu().pick(int(i));
            return true;
        }
    return false;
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
            ipc::IPCGridViewCell *cell = cell_named(app, list, nick, &error);
            if (!cell) return error;
            press_and_pick(list, *cell, ui.qtext("mcs_settings"));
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

// The way to a camera's live picture: a tap on its cell, then the screen slides in, asks for the
// stream, and the picture arrives ("link" "active": the still picture goes) and the speed display
// ticks three times. What it still waits for; empty when the picture is there. A step that cannot
// be taken sets `error`.
// The live screen shown over the device list, if any.
ipc::IPCViewController *live_screen(ipc::AppDelegate &app) {
    auto *root = app.window() ? app.window()->root() : nullptr;
    auto *list = root ? dynamic_cast<ipc::IPCListViewController *>(root->presented()) : nullptr;
    auto *tabs = list ? dynamic_cast<ipc::DeviceTabBarController *>(list->presented()) : nullptr;
    return tabs ? dynamic_cast<ipc::IPCViewController *>(tabs->selected()) : nullptr;
}

struct LiveWalk {
    using clock = std::chrono::steady_clock;
    std::string nick;
    int hold_seconds = 0;
    // With --snapshot: the album the snapshot is saved to, and the steps of taking and saving it.
    bool snapshot = false;
    std::string album;
    bool snap_tapped = false, viewer_seen = false, save_pressed = false, saved_told = false;
    clock::time_point viewer_at, saved_at;
    std::string saved_path;
    bool tapped = false, first_told = false, holding = false, arrival_seen = false;
    uint64_t shown_at_arrival = 0;
    clock::time_point tapped_at, hold_until;
    double hold_cpu = 0;
    std::string error;

    // The CPU time of the process so far, in seconds.
    static double cpu_seconds() {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }

    std::string missing(ipc::AppDelegate &app, ipc::IPCListViewController &list) {
        if (!tapped) {
            ipc::IPCGridViewCell *cell = cell_named(app, list, nick, &error);
            if (!cell) return error;
            list.didSelectCell(*list.gridView(), *cell, 0);
            if (!list.presented()) {
                error = "the camera \"" + nick + "\" does not play (not online)";
                return error;
            }
            tapped = true;
            tapped_at = clock::now();
            return "the live screen to open";
        }
        auto *tabs = dynamic_cast<ipc::DeviceTabBarController *>(list.presented());
        auto *live = tabs ? dynamic_cast<ipc::IPCViewController *>(tabs->selected()) : nullptr;
        if (!live || !tabs->is_visible() || tabs->view()->pos() != QPoint(0, 0))
            return "the live screen to finish sliding in";
        if (!live->engine()) return "the stream's address from the service (ccm_play)";
        // The first picture: the first time the view shows its buffer after video arrived (the
        // still picture went); what it showed before was the black of an empty view.
        const bool arrived = live->chlId() > 0 && live->stillImage()->isHidden();
        if (arrived && !arrival_seen) {
            arrival_seen = true;
            shown_at_arrival = live->engine()->presented();
        }
        if (!first_told && arrival_seen && live->engine()->presented() > shown_at_arrival) {
            first_told = true;
            std::printf(
                "mlibcam: first picture %lld ms after the tap\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - tapped_at).count()));
            std::fflush(stdout);
        }
        if (live->chlId() <= 0 || !live->stillImage()->isHidden())
            return "the picture (\"link\" \"active\" from the camera)";
        if (live->ctrlPlayCheckCounts() < 3)
            return "three ticks of the speed display (" + std::to_string(live->ctrlPlayCheckCounts()) +
                   " so far)";
        if (hold_seconds > 0) {
            if (!holding) {
                holding = true;
                hold_until = clock::now() + std::chrono::seconds(hold_seconds);
                hold_cpu = cpu_seconds();
            }
            if (clock::now() < hold_until) return "the end of the playing time";
            if (hold_cpu >= 0) {
                const double cpu = cpu_seconds() - hold_cpu;
                std::printf("mlibcam: played %d s: %.3f s of CPU (%.1f%% of a core)\n", hold_seconds, cpu,
                            100 * cpu / hold_seconds);
                std::fflush(stdout);
                hold_cpu = -1;
            }
        }
        if (snapshot) return snapshot_missing(app.ui(), *live);
        return {};
    }

    // The snapshot button, the viewer with the picture, its share button and "mcs_save" in the
    // sheet, the file in the album and the toast gone. What it still waits for; empty when done.
    std::string snapshot_missing(platform::ui::Ui &ui, ipc::IPCViewController &live) {
        namespace fs = std::filesystem;
        if (!snap_tapped) {
            live.onPictureButtonClick();
            snap_tapped = true;
            return "the snapshot (ccm_snapshot)";
        }
        ipc::xPhotoView *viewer = live.photoView();
        if (!viewer || !viewer->isVisible() || viewer->scrollView()->photo()->image().isNull())
            return "the snapshot in its viewer";
        if (!viewer_seen) {
            viewer_seen = true;
            viewer_at = clock::now();
        }
        // The viewer turns in over 0.8 s.
        if (clock::now() - viewer_at < std::chrono::milliseconds(1200)) return "the viewer to finish turning";
        if (!save_pressed) {
            for (int n = 1;; ++n) {
                saved_path = album + "/IMG_" + std::to_string(n) + ".png";
                std::error_code ec;
                if (!fs::exists(saved_path, ec)) break;
            }
            viewer->sharePhotoView();
            const auto &sheet = live.shareSheet();
            int save = -1;
            for (int i = 0; sheet && i < sheet->button_count(); ++i)
                if (sheet->button_title(i) == ui.qtext("mcs_save")) save = i;
            if (save < 0) {
                error = "the snapshot viewer's sheet offers no " + ui.text("mcs_save");
                return error;
            }
            sheet->press(save);
            save_pressed = true;
            return "the album to save the snapshot";
        }
        if (live.albumAlert()) {
            error = "the album did not save the snapshot";
            return error;
        }
        std::error_code ec;
        if (!fs::exists(saved_path, ec)) return "the album to save the snapshot";
        if (!saved_told) {
            saved_told = true;
            saved_at = clock::now();
            std::printf("mlibcam: saved the snapshot as %s\n", saved_path.c_str());
            std::fflush(stdout);
        }
        // The picture is written once the toast that tells of the saving has gone.
        if (clock::now() - saved_at < std::chrono::milliseconds(2500)) return "the saved toast to go";
        return {};
    }
};

// The way to a camera's messages tab: the long press and "mcs_messages", for the records then the
// second segment; the first page and the thumbnails of what is on screen. What it still waits for;
// empty when everything came. A step that cannot be taken sets `error`.
struct MessagesWalk {
    std::string nick;
    bool records = false;
    bool pressed = false, turned = false;
    std::string error;

    std::string missing(ipc::AppDelegate &app, ipc::IPCListViewController &list) {
        platform::ui::Ui &ui = app.ui();
        if (!pressed) {
            ipc::IPCGridViewCell *cell = cell_named(app, list, nick, &error);
            if (!cell) return error;
            const bool picked = press_and_pick(list, *cell, ui.qtext("mcs_messages"));
            if (!picked || !list.presented()) {
                error = "the camera \"" + nick + "\" offers no messages";
                return error;
            }
            pressed = true;
            return "the messages to open";
        }
        auto *tabs = dynamic_cast<ipc::DeviceTabBarController *>(list.presented());
        auto *page = tabs ? dynamic_cast<ipc::IPCPageViewController *>(tabs->selected()) : nullptr;
        if (!page || !tabs->is_visible() || tabs->view()->pos() != QPoint(0, 0))
            return "the messages to finish sliding in";
        ipc::IPCAlarmTableViewController *alarms = page->alarmList();
        if (!records) {
            if (!alarms || alarms->section_title().isEmpty())
                return "the first page of messages (ccm_msg_get)";
            for (int r = 0; r < alarms->tableView()->row_count(0); ++r) {
                if (!alarms->rowOnScreen(platform::ui::IndexPath{0, r})) continue;
                platform::ui::TableCell *c = alarms->tableView()->cell_at({0, r});
                auto *thumb = c ? dynamic_cast<platform::ui::ImageView *>(platform::ui::view_with_tag(
                                      c->content_view(), ipc::IPCAlarmTableViewController::kThumbTag))
                                : nullptr;
                const size_t at = size_t(r) * size_t(alarms->slotsPerRow());
                if (at < alarms->alarmArr().size() && !alarms->alarmArr()[at]->img.empty() &&
                    (!thumb || thumb->image().isNull()))
                    return "the thumbnail of message " + std::to_string(alarms->alarmArr()[at]->msg_id);
            }
            return {};
        }
        if (!turned) {
            page->segmentedControl()->set_selected_index(1);
            page->choseCategory(1);
            turned = true;
            return "the records page to show";
        }
        ipc::IPCRecordViewController *grid = page->recordGrid();
        if (!grid || !grid->is_visible() || grid->onUpdata()) return "the first page of recordings";
        if (grid->recordArr().empty()) return {};
        grid->gridView()->layoutIfNeeded();
        const QRect shown(grid->gridView()->scrollView()->content_offset().toPoint(),
                          grid->gridView()->size());
        for (size_t i = 0; i < grid->recordArr().size(); ++i) {
            if (!grid->gridView()->cellFrame(int64_t(i)).intersects(shown)) continue;
            const ipc::AlarmInfoPtr &r = grid->recordArr()[i];
            const auto path = app.agent()->recordThumbnailPath(r->sn, r->img);
            if (path && !std::filesystem::exists(*path))
                return "the thumbnail of recording " + std::to_string(r->msg_id);
        }
        return {};
    }
};

// The way to a camera added from its QR code, one step per poll: "+", the QR button, the picture
// read through the scanner's file path. What it still waits for; empty when the add-camera screen
// shows both fields filled. A step that cannot be taken sets `error`.
struct AddCameraWalk {
    std::string picture;
    bool plus = false, qr = false, scanned = false;
    std::string error;

    std::string missing(ipc::AppDelegate &app, ipc::IPCListViewController &list) {
        platform::ui::Ui &ui = app.ui();
        if (!plus) {
            list.addDevicesButton()->send_action();
            plus = true;
            return "the add-camera screen to open";
        }
        auto *add = dynamic_cast<ipc::IPCAddDevicesViewController *>(list.presented());
        if (!add) return "the add-camera screen to open";
        if (!qr) {
            if (!add->is_visible() || add->view()->pos() != QPoint(0, 0))
                return "the add-camera screen to finish sliding in";
            add->qrBtn()->send_action();
            qr = true;
            return "the QR scanner to open";
        }
        if (!scanned) {
            auto *scanner = dynamic_cast<platform::ui::QrScannerViewController *>(add->presented());
            if (!scanner || !scanner->is_visible() || scanner->view()->pos() != QPoint(0, 0))
                return "the QR scanner to finish sliding in";
            if (!scanner->scan_file(picture)) {
                error = "no QR code read from " + picture;
                return error;
            }
            scanned = true;
            return "the scanner to close";
        }
        if (add->presented()) {
            if (add->lab()->text() == ui.qtext("mcs_invalid_qrcode")) {
                error = "the add-camera screen refused the code in " + picture;
                return error;
            }
            return "the scanner to close";
        }
        if (!add->is_visible()) return "the scanner to close";
        if (add->textId()->text().isEmpty() || add->textPwd()->text().isEmpty())
            return "the id and the password to be filled";
        std::printf("mlibcam: the add-camera screen reads the camera %s and its password\n",
                    add->textId()->text().toStdString().c_str());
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
        else if (a == "--album")
            ok = next(o.album);
        else if (a == "--verbose")
            o.verbose = true;
        else if (a == "--snapshot")
            o.snapshot = true;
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
        else if (a == "--add-camera")
            ok = next(o.add_camera);
        else if (a == "--live")
            ok = next(o.live);
        else if (a == "--live-seconds") {
            std::string v;
            ok = next(v);
            char *end = nullptr;
            const long n = ok ? std::strtol(v.c_str(), &end, 10) : 0;
            if (ok && (end == v.c_str() || *end || n < 1 || n > 3600))
                return usage("--live-seconds wants a number of seconds from 1 to 3600");
            o.live_seconds = int(n);
        } else if (a == "--messages")
            ok = next(o.messages);
        else if (a == "--records")
            ok = next(o.records);
        else if (a == "--help" || a == "-h")
            return help();
        else
            return usage(("unknown option " + a).c_str());
        if (!ok) return usage((a + " wants a value").c_str());
    }
    if (!o.screenshot.empty() && (o.user.empty() || o.password.empty()))
        return usage("--screenshot wants --user and --password");
    if ((!o.settings.empty() || !o.settings_page.empty()) && o.screenshot.empty())
        return usage("--settings goes with --screenshot");
    if (!o.settings_page.empty() && o.settings.empty()) return usage("--settings-page wants --settings");
    if (!o.live.empty() && o.screenshot.empty()) return usage("--live goes with --screenshot");
    if (!o.live.empty() && !o.settings.empty()) return usage("--live and --settings go one at a time");
    if ((!o.messages.empty() || !o.records.empty()) && o.screenshot.empty())
        return usage("--messages and --records go with --screenshot");
    if (int(!o.live.empty()) + int(!o.settings.empty()) + int(!o.messages.empty()) + int(!o.records.empty()) >
        1)
        return usage("--live, --settings, --messages and --records go one at a time");
    if (o.live_seconds > 0 && o.live.empty()) return usage("--live-seconds goes with --live");
    if (o.snapshot && o.live.empty()) return usage("--snapshot goes with --live");
    if (!o.add_camera.empty() && o.screenshot.empty()) return usage("--add-camera goes with --screenshot");
    if (!o.add_camera.empty() &&
        (!o.settings.empty() || !o.live.empty() || !o.messages.empty() || !o.records.empty()))
        return usage("--add-camera goes alone with --screenshot");
    // The live picture is drawn with OpenGL, which the offscreen platform lacks.
    if (!o.screenshot.empty() && o.live.empty()) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (!o.live.empty()) {
        const char *qpa = std::getenv("QT_QPA_PLATFORM");
        const std::string p = qpa ? qpa : "";
        if (!p.empty() && !p.starts_with("xcb") && !p.starts_with("wayland"))
            setenv("QT_QPA_PLATFORM", "xcb", 1);
    }
    if (!has_display()) {
        if (!o.live.empty())
            std::fprintf(stderr,
                         "mlibcam: no display (DISPLAY and WAYLAND_DISPLAY are unset); --live draws with "
                         "OpenGL on one: run it as 'xvfb-run -a mlibcam ...'\n");
        else
            std::fprintf(
                stderr,
                "mlibcam: no display (DISPLAY and WAYLAND_DISPLAY are unset): run it as 'xvfb-run -a "
                "mlibcam ...', or take a picture with --screenshot FILE\n");
        return 2;
    }
    const bool explicit_home = !o.home.empty();
    if (o.home.empty()) {
        const char *h = std::getenv("HOME");
        o.home = std::string(h ? h : ".") + "/.mlibcam";
    }
    // The log goes to a file under the home (unless "printf_ex" names a folder of the user's), set
    // before anything logs: the logger reads its settings with its first line.
    const std::string log_dir = o.home + "/log/";
    if (!set("printf_ex")) setenv("printf_ex", log_dir.c_str(), 1);
    const std::string log_file = printf_ex_output();
    if (o.verbose) printf_ex_echo_set(stderr);
    const std::string album = o.album.empty() ? o.home + "/Pictures" : o.album;
    const std::string runtime = settle_environment(o.home, explicit_home);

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
    const bool no_sound_device = std::string(au_backend_name()) == "null";
    qInstallMessageHandler(qt_messages);
    platform::ui::ensure_application(argc, argv);
    {
        // The start lines: where the log and the album are, and what this desktop lacks of a
        // phone's services. They go into the log too.
        const std::string where =
            "mlibcam: log in " + (log_file.empty() ? std::string("standard output") : log_file) +
            (o.verbose ? "" : " (--verbose: here too)") + "; saved pictures go to " + album;
        std::vector<std::string> lacks = {"push notifications (alarms show in the app while it runs)"};
        const bool silent = no_sound_device || g_no_sound_server || QMediaDevices::audioOutputs().isEmpty();
        if (silent)
            lacks.push_back(
                "a sound device: the camera's sound and talk-back use a silent one and alarms are silent "
                "(MLIB_AUDIO_DEVICE names an ALSA device, MLIB_AUDIO_BACKEND=alsa|null picks the backend)");
        if (!runtime.empty()) lacks.push_back("XDG_RUNTIME_DIR (" + runtime + " instead)");
        std::string line;
        for (size_t i = 0; i < lacks.size(); ++i)
            line += (i == 0 ? "" : i + 1 == lacks.size() ? "; and " : "; ") + lacks[i];
        const std::string info = "info: mlibcam runs without " + line;
        std::printf("%s\n%s\n", where.c_str(), info.c_str());
        std::fflush(stdout);
        if (!log_file.empty())
            printf_ex_log("[%s] %s\n[%s] %s\n", mtime_to_str(0), where.c_str(), mtime_to_str(0),
                          info.c_str());
        // What libraries write to standard error by themselves joins the log.
        if (!o.verbose && !log_file.empty()) stderr_to(log_file);
    }
    platform::HostConfig hc;
    hc.home = o.home;
    hc.bundle = o.bundle;
    std::unique_ptr<platform::HostPlatform> plat = platform::HostPlatform::create(hc);
    if (!plat) {
        std::fprintf(g_terminal, "mlibcam: the platform could not be set up (home %s)\n", o.home.c_str());
        return 1;
    }
    int status = 0;
    {
        platform::ui::Ui ui(*plat, platform::ui::UiServices::desktop(plat->main_loop(), album));
        platform::ui::QtLoopBridge bridge(plat->run_loop());
        auto app = std::make_unique<ipc::AppDelegate>(ui, constants);
        app->didFinishLaunching(o.open_url.empty() ? std::nullopt : std::optional<std::string>(o.open_url));
        QObject::connect(qApp, &QApplication::lastWindowClosed, qApp, [] { QApplication::quit(); });

        QTimer poll;
        SettingsWalk walk;
        LiveWalk liveWalk;
        liveWalk.nick = o.live;
        liveWalk.hold_seconds = o.live_seconds;
        liveWalk.snapshot = o.snapshot;
        liveWalk.album = album;
        AddCameraWalk adding;
        adding.picture = o.add_camera;
        MessagesWalk messagesWalk;
        messagesWalk.nick = o.messages.empty() ? o.records : o.messages;
        messagesWalk.records = !o.records.empty();
        if (!o.screenshot.empty()) {
            auto *login = dynamic_cast<ipc::LoginViewController *>(app->window()->root());
            if (!login) {
                std::fprintf(g_terminal, "mlibcam: the sign-in screen is not shown\n");
                return 1;
            }
            login->txtUser()->setText(QString::fromStdString(o.user));
            login->txtPassword()->setText(QString::fromStdString(o.password));
            login->btnLogin()->send_action();
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            walk.nick = o.settings;
            walk.page_key = o.settings_page;
            QObject::connect(&poll, &QTimer::timeout, qApp, [&] {
                // Once the settings are on their way the list is covered: only they are waited for.
                std::string m = walk.pressed || liveWalk.tapped || messagesWalk.pressed || adding.plus
                                    ? std::string()
                                    : missing(*app);
                if (m.empty() && !o.add_camera.empty()) {
                    auto *list =
                        dynamic_cast<ipc::IPCListViewController *>(app->window()->root()->presented());
                    m = adding.missing(*app, *list);
                    if (!adding.error.empty()) {
                        std::fprintf(g_terminal, "mlibcam: %s\n", adding.error.c_str());
                        status = 1;
                        QApplication::quit();
                        return;
                    }
                }
                if (m.empty() && !messagesWalk.nick.empty()) {
                    auto *list =
                        dynamic_cast<ipc::IPCListViewController *>(app->window()->root()->presented());
                    m = messagesWalk.missing(*app, *list);
                    if (!messagesWalk.error.empty()) {
                        std::fprintf(g_terminal, "mlibcam: %s\n", messagesWalk.error.c_str());
                        status = 1;
                        QApplication::quit();
                        return;
                    }
                }
                if (m.empty() && !o.live.empty()) {
                    auto *list =
                        dynamic_cast<ipc::IPCListViewController *>(app->window()->root()->presented());
                    const bool tapped = liveWalk.tapped, holding = liveWalk.holding;
                    m = liveWalk.missing(*app, *list);
                    // The picture has 30 s of its own from the tap, looked for every 10 ms (the
                    // time to the first one is told); the playing time comes on top.
                    if (!tapped && liveWalk.tapped) {
                        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                        poll.setInterval(10);
                    }
                    if (!holding && liveWalk.holding) {
                        deadline = liveWalk.hold_until + std::chrono::seconds(30);
                        poll.setInterval(200);
                    }
                    if (!liveWalk.error.empty()) {
                        std::fprintf(g_terminal, "mlibcam: %s\n", liveWalk.error.c_str());
                        status = 1;
                        QApplication::quit();
                        return;
                    }
                }
                if (m.empty() && !o.settings.empty()) {
                    auto *list =
                        dynamic_cast<ipc::IPCListViewController *>(app->window()->root()->presented());
                    m = walk.missing(*app, *list);
                    if (!walk.error.empty()) {
                        std::fprintf(g_terminal, "mlibcam: %s\n", walk.error.c_str());
                        status = 1;
                        QApplication::quit();
                        return;
                    }
                }
                if (m.empty()) {
                    // On a display the screen's own pixels (the GL picture is composed there).
                    QImage shot =
                        o.live.empty()
                            ? app->window()->grab().toImage()
                            : QGuiApplication::primaryScreen()->grabWindow(app->window()->winId()).toImage();
                    if (shot.isNull() || !shot.save(QString::fromStdString(o.screenshot), "PNG")) {
                        std::fprintf(g_terminal, "mlibcam: cannot write %s\n", o.screenshot.c_str());
                        status = 1;
                    } else {
                        std::printf("mlibcam: wrote %s\n", o.screenshot.c_str());
                    }
                    // The stream ends here, while everything it draws with is still up.
                    if (ipc::IPCViewController *live = live_screen(*app)) live->destroyVideoPlay();
                    QApplication::quit();
                } else if (const std::string why = sign_in_failure(*app); !why.empty()) {
                    std::fprintf(g_terminal, "mlibcam: the sign-in failed: %s\n", why.c_str());
                    status = 1;
                    QApplication::quit();
                } else if (std::chrono::steady_clock::now() > deadline) {
                    std::fprintf(g_terminal, "mlibcam: never came within 30 s: %s\n", m.c_str());
                    status = 1;
                    QApplication::quit();
                }
            });
            poll.start(200);
        }
        const int rc = QApplication::exec();
        poll.stop();
        if (o.screenshot.empty()) status = rc;
        // The window goes at once. The session's workers (the sign-out, the message queue's end)
        // are stopped with the app, their transfers cancelled, and end within moments; the
        // platform waits for them, at most 1 s.
        // A stream that plays ends before its picture's window goes.
        if (ipc::IPCViewController *live = live_screen(*app)) live->destroyVideoPlay();
        if (app->window()) app->window()->hide();
        app.reset();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (plat->system_threads().live_detached() > 0 && std::chrono::steady_clock::now() < until) {
            plat->run_loop().pump();
            QApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (const int64_t left = plat->system_threads().live_detached(); left > 0) {
            // They still use the platform: the process ends without tearing it down.
            std::fprintf(g_terminal,
                         "mlibcam: %lld worker(s) still running 1 s after the window closed; leaving\n",
                         static_cast<long long>(left));
            std::fflush(stdout);
            std::fflush(g_terminal);
            std::_Exit(status);
        }
    }
    plat.reset();
    return status;
}
