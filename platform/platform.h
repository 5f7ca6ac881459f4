// The platform object: every service of the platform layer, bundled and handed to the
// client. Nothing in the layer is global, so a test builds as many isolated platforms as
// it likes.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "platform/capture.h"
#include "platform/clock.h"
#include "platform/localizer.h"
#include "platform/main_loop.h"
#include "platform/notification_center.h"
#include "platform/paths.h"
#include "platform/provisioning.h"
#include "platform/system_info.h"
#include "platform/threads.h"
#include "platform/ui_hooks.h"
#include "platform/url_loader.h"
#include "platform/user_defaults.h"

namespace platform {

// The user-defaults key of the preferred languages, registered from the system's facts.
inline constexpr const char *kDefaultsLanguagesKey = "AppleLanguages";

struct PlatformParts {
    std::unique_ptr<Clock> clock;
    std::unique_ptr<Paths> paths;
    std::unique_ptr<SystemInfo> system;
    std::unique_ptr<HostResolver> resolver;
    std::unique_ptr<Localizer> localizer;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<NotificationCenter> notifications;
    std::unique_ptr<UiHooks> ui;
    std::unique_ptr<UrlLoader> url_loader;
    std::unique_ptr<MainLoop> main_loop;  // usually runs on `clock`
    std::unique_ptr<Threads> threads;
    std::unique_ptr<ProvisioningProfile> provisioning;
    std::unique_ptr<CaptureAccess> capture;
};

class Platform {
  public:
    // Takes every part; a missing one is replaced by a plain stand-in (logged).
    explicit Platform(PlatformParts parts);
    // Stops the main loop first, so that workers waiting on it are let go, then ends the
    // threads' queues, then the rest.
    virtual ~Platform();
    Platform(const Platform &) = delete;
    Platform &operator=(const Platform &) = delete;

    Clock &clock() const { return *p_.clock; }
    Paths &paths() const { return *p_.paths; }
    SystemInfo &system() const { return *p_.system; }
    HostResolver &resolver() const { return *p_.resolver; }
    Localizer &localizer() const { return *p_.localizer; }
    UserDefaults &defaults() const { return *p_.defaults; }
    NotificationCenter &notifications() const { return *p_.notifications; }
    UiHooks &ui() const { return *p_.ui; }
    UrlLoader &url_loader() const { return *p_.url_loader; }
    MainLoop &main_loop() const { return *p_.main_loop; }
    Threads &threads() const { return *p_.threads; }
    ProvisioningProfile &provisioning() const { return *p_.provisioning; }
    CaptureAccess &capture() const { return *p_.capture; }

  protected:
    // Runs at the very end of the destructor, after every part is gone.
    std::function<void()> after_teardown_;

  private:
    PlatformParts p_;
};

struct HostConfig {
    std::string home;    // the app's sandbox folder (made when missing)
    std::string bundle;  // the folder of the bundle resources
    AppIdentity app;
    SystemOverrides overrides;
    size_t global_queue_width = 4;
};

// The production platform on this machine: system clocks, a RunLoop bound to the creating
// thread, libcurl, user defaults in <home>/Library/Preferences/<app id>.defaults, the
// bundle's string table for the preferred languages, and headless UI hooks until a window
// provides real ones.
class HostPlatform final : public Platform {
  public:
    static std::unique_ptr<HostPlatform> create(HostConfig config);
    RunLoop &run_loop() const { return *loop_; }
    SystemThreads &system_threads() const { return *threads_; }
    HeadlessUi &headless_ui() const { return *ui_; }

  private:
    HostPlatform(PlatformParts parts, RunLoop *loop, SystemThreads *threads, HeadlessUi *ui)
        : Platform(std::move(parts)), loop_(loop), threads_(threads), ui_(ui) {}
    RunLoop *loop_;
    SystemThreads *threads_;
    HeadlessUi *ui_;
};

struct TestConfig {
    // Bundle folder; empty: an empty "bundle" folder inside the sandbox.
    std::string bundle;
    // The system facts; the FixedSystemInfo defaults when none.
    std::optional<SystemFacts> facts;
    // The localiser's table.
    StringTable strings;
    int64_t start_ms = 0;
    // What the provisioning profile reader reports (ReleaseMode; any value).
    int64_t release_mode = release_unknown;
    // What opening the video capture device answers (CaptureResult; any value).
    int64_t capture_result = capture_ok;
};

// A platform of test doubles in a fresh sandbox folder (removed when it goes): manual clock
// and main loop (the creating thread is the main thread), in-memory defaults, fixed system
// facts, a static resolver, headless UI; real threads and real libcurl for loopback tests.
class TestPlatform final : public Platform {
  public:
    static std::unique_ptr<TestPlatform> create(TestConfig config = {});
    ManualClock &manual_clock() const { return *clock_; }
    ManualMainLoop &manual_loop() const { return *loop_; }
    InMemoryDefaults &memory_defaults() const { return *defaults_; }
    FixedSystemInfo &fixed_system() const { return *system_; }
    StaticResolver &static_resolver() const { return *resolver_; }
    HeadlessUi &headless_ui() const { return *ui_; }
    SystemThreads &system_threads() const { return *threads_; }
    FixedCaptureAccess &fixed_capture() const { return *capture_; }
    const std::string &sandbox() const { return sandbox_; }

  private:
    explicit TestPlatform(PlatformParts parts) : Platform(std::move(parts)) {}
    ManualClock *clock_ = nullptr;
    ManualMainLoop *loop_ = nullptr;
    InMemoryDefaults *defaults_ = nullptr;
    FixedSystemInfo *system_ = nullptr;
    StaticResolver *resolver_ = nullptr;
    HeadlessUi *ui_ = nullptr;
    SystemThreads *threads_ = nullptr;
    FixedCaptureAccess *capture_ = nullptr;
    std::string sandbox_;
};

}  // namespace platform
