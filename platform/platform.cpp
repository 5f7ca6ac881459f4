/*
 * Assembles the platform's services into one object and takes them apart in a fixed order. Both
 * create() functions fill a PlatformParts, keep raw pointers to the concrete types they want to
 * expose, and move the parts into the Platform base, which owns them from then on. The base
 * constructor fills any gap, so the accessors can dereference without a check. Build order matters
 * where one part uses another: loops need the clock, and the localizer and defaults need the
 * languages from the system info.
 */
#include "platform/platform.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("app.platform.platform")

namespace platform {

namespace {

std::string temp_root() {
    const char *t = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset.
    return (t && *t) ? t : "/tmp";
}

// A new private folder under the temporary root; empty on failure.
std::string make_sandbox() {
    // mkdtemp() replaces the six X characters in place, so the string passed in must be writable
    // and afterwards holds the real folder name.
    std::string templ = path_join(temp_root(), "mlib-platform-XXXXXX");
    if (!mkdtemp(templ.data())) {
        MLOG_T(1, "err: make_sandbox() failed when mkdtemp(%s). %s:%d\n", templ.c_str(), MLOG_AT);
        return {};
    }
    return templ;
}

}  // namespace

// Each part goes through ensure(), which leaves a given one alone and otherwise logs a warning and
// calls the maker. The makers run only when needed, so no folder is made by DirPaths when the
// caller brought its own paths.
Platform::Platform(PlatformParts parts) : p_(std::move(parts)) {
    auto ensure = [](auto &part, const char *what, auto make) {
        if (part) return;
        MLOG_T(2, "warn: Platform() got no %s: a plain stand-in takes its place. %s:%d\n", what, MLOG_AT);
        part = make();
    };
    ensure(p_.clock, "clock", [] { return std::make_unique<SystemClock>(); });
    ensure(p_.paths, "paths", [] {
        // The name depends on the process id alone, so platforms of one process that lack paths
        // share this folder.
        std::string home = path_join(temp_root(), "mlib-platform-" + std::to_string(getpid()));
        return std::make_unique<DirPaths>(home, path_join(home, "bundle"));
    });
    ensure(p_.system, "system info", [] { return std::make_unique<FixedSystemInfo>(); });
    ensure(p_.resolver, "resolver", [] { return std::make_unique<StaticResolver>(); });
    ensure(p_.localizer, "localizer", [] { return std::make_unique<TableLocalizer>(); });
    ensure(p_.defaults, "user defaults", [] { return std::make_unique<InMemoryDefaults>(); });
    ensure(p_.notifications, "notification center",
           [] { return std::make_unique<LocalNotificationCenter>(); });
    ensure(p_.ui, "UI hooks", [] { return std::make_unique<HeadlessUi>(); });
    ensure(p_.url_loader, "URL loader", [] { return std::make_unique<CurlUrlLoader>(); });
    // Refers to the clock in p_, which the first ensure() call has already made certain to exist;
    // keep this after it.
    ensure(p_.main_loop, "main loop", [&] { return std::make_unique<RunLoop>(*p_.clock); });
    ensure(p_.threads, "threads", [] { return std::make_unique<SystemThreads>(); });
    ensure(p_.provisioning, "provisioning profile", [] { return std::make_unique<NoProvisioningProfile>(); });
    ensure(p_.capture, "capture access", [] { return std::make_unique<V4l2CaptureAccess>(); });
}

// The order is written out because members would otherwise go in reverse order of declaration,
// with capture and provisioning first. The threads end while the loop object and the other
// services still exist, so work that is finishing can still reach them. The loop goes before the
// clock it was built on.
Platform::~Platform() {
    p_.main_loop->stop();
    p_.threads.reset();
    p_.main_loop.reset();
    p_.url_loader.reset();
    p_.ui.reset();
    p_.notifications.reset();
    p_.defaults.reset();
    p_.localizer.reset();
    p_.resolver.reset();
    p_.system.reset();
    p_.paths.reset();
    p_.clock.reset();
    p_.provisioning.reset();
    p_.capture.reset();
    // Members of a derived class are already destroyed at this point, so the function must own
    // whatever it uses.
    if (after_teardown_) after_teardown_();
}

std::unique_ptr<HostPlatform> HostPlatform::create(HostConfig config) {
    PlatformParts parts;
    parts.clock = std::make_unique<SystemClock>();
    parts.paths = std::make_unique<DirPaths>(config.home, config.bundle);
    parts.system = std::make_unique<HostSystemInfo>(config.app, config.overrides);
    parts.resolver = std::make_unique<SystemResolver>();
    // Read once, for both the string table and the registered defaults, so that the two agree.
    std::vector<std::string> languages = parts.system->preferred_languages();
    parts.localizer = std::make_unique<TableLocalizer>(TableLocalizer::from_bundle(*parts.paths, languages));
    auto defaults =
        std::make_unique<FileDefaults>(path_join(parts.paths->preferences(), config.app.id + ".defaults"));
    defaults->register_defaults({{kDefaultsLanguagesKey, DefaultsValue(languages)}});
    parts.defaults = std::move(defaults);
    parts.notifications = std::make_unique<LocalNotificationCenter>();
    auto ui = std::make_unique<HeadlessUi>();
    // Taken before the move, which leaves ui null. The object itself stays where it is, so the
    // pointer is good for as long as the platform holds the part.
    HeadlessUi *ui_raw = ui.get();
    parts.ui = std::move(ui);
    parts.url_loader = std::make_unique<CurlUrlLoader>();
    // Bound to the clock object and not to the parts struct, so moving the parts later does not
    // disturb the reference.
    auto loop = std::make_unique<RunLoop>(*parts.clock);
    RunLoop *loop_raw = loop.get();
    parts.main_loop = std::move(loop);
    auto threads = std::make_unique<SystemThreads>(config.global_queue_width);
    SystemThreads *threads_raw = threads.get();
    parts.threads = std::move(threads);
    parts.provisioning = std::make_unique<NoProvisioningProfile>();
    parts.capture = std::make_unique<V4l2CaptureAccess>();
    // The constructor is private, which rules out std::make_unique here.
    return std::unique_ptr<HostPlatform>(new HostPlatform(std::move(parts), loop_raw, threads_raw, ui_raw));
}

std::unique_ptr<TestPlatform> TestPlatform::create(TestConfig config) {
    // When no fresh folder can be made, this is empty and the home falls back to a name with the
    // process id. That fallback is used but not deleted at the end.
    std::string sandbox = make_sandbox();
    std::string home =
        sandbox.empty() ? path_join(temp_root(), "mlib-platform-" + std::to_string(getpid())) : sandbox;
    std::string bundle = config.bundle.empty() ? path_join(home, "bundle") : config.bundle;
    // DirPaths makes the home folders but not the bundle, so the default one is made here; a
    // bundle named by the caller is left as it is.
    if (config.bundle.empty()) make_dirs(bundle);

    PlatformParts parts;
    auto clock = std::make_unique<ManualClock>(config.start_ms);
    auto loop = std::make_unique<ManualMainLoop>(*clock);
    auto defaults = std::make_unique<InMemoryDefaults>();
    auto system =
        config.facts ? std::make_unique<FixedSystemInfo>(*config.facts) : std::make_unique<FixedSystemInfo>();
    auto resolver = std::make_unique<StaticResolver>();
    auto ui = std::make_unique<HeadlessUi>();
    auto threads = std::make_unique<SystemThreads>();
    // Has to come before system is moved into the parts, as the local pointer is null from then
    // on.
    defaults->register_defaults({{kDefaultsLanguagesKey, DefaultsValue(system->preferred_languages())}});

    // These keep the concrete types within reach of the test accessors; the parts hold the same
    // objects through their interfaces.
    ManualClock *clock_raw = clock.get();
    ManualMainLoop *loop_raw = loop.get();
    InMemoryDefaults *defaults_raw = defaults.get();
    FixedSystemInfo *system_raw = system.get();
    StaticResolver *resolver_raw = resolver.get();
    HeadlessUi *ui_raw = ui.get();
    SystemThreads *threads_raw = threads.get();

    parts.clock = std::move(clock);
    parts.paths = std::make_unique<DirPaths>(home, bundle);
    parts.system = std::move(system);
    parts.resolver = std::move(resolver);
    parts.localizer = std::make_unique<TableLocalizer>(std::move(config.strings));
    parts.defaults = std::move(defaults);
    parts.notifications = std::make_unique<LocalNotificationCenter>();
    parts.ui = std::move(ui);
    parts.url_loader = std::make_unique<CurlUrlLoader>();
    parts.main_loop = std::move(loop);
    parts.threads = std::move(threads);
    parts.provisioning = std::make_unique<FixedProvisioningProfile>(config.release_mode);
    auto capture = std::make_unique<FixedCaptureAccess>(config.capture_result);
    FixedCaptureAccess *capture_raw = capture.get();
    parts.capture = std::move(capture);

    std::unique_ptr<TestPlatform> p(new TestPlatform(std::move(parts)));
    p->clock_ = clock_raw;
    p->loop_ = loop_raw;
    p->defaults_ = defaults_raw;
    p->system_ = system_raw;
    p->resolver_ = resolver_raw;
    p->ui_ = ui_raw;
    p->threads_ = threads_raw;
    p->capture_ = capture_raw;
    // Set to the home folder in both cases, so sandbox() also gives a usable path after the
    // fallback.
    p->sandbox_ = home;
    // The lambda copies the folder name because sandbox_ is gone by the time it runs.
    if (!sandbox.empty())
        p->after_teardown_ = [sandbox] {
            // With an error code remove_all() reports a failed deletion instead of throwing, and
            // an exception leaving the destructor would end the process.
            std::error_code ec;
            std::filesystem::remove_all(sandbox, ec);
        };
    return p;
}

}  // namespace platform
