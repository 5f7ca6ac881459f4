/*
 * Exercises two platform bundles: the test platform with its doubles and the host platform with
 * its production services. The tests build a platform from a configuration, act through one
 * accessor and check the effect through another, and some look at what remains once the platform
 * is destroyed. Two tests run a worker that posts a task to the main loop and blocks on it. The
 * test thread must then either pump the loop or tear the platform down, or the worker would never
 * go on.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "mcore/test_support.h"
#include "platform/testing_http_server.h"

using namespace platform;
using platform::testing::LoopbackHttpServer;
using platform::testing::Reply;
using platform::testing::SeenRequest;

TEST(TestPlatform, InstancesAreIsolatedAndCleanUpTheirSandbox) {
    // Copied out of the platform because the path is checked after the block has destroyed its
    // owner.
    std::string sandbox;
    {
        auto a = TestPlatform::create();
        auto b = TestPlatform::create();
        sandbox = a->sandbox();
        EXPECT_NE(a->sandbox(), b->sandbox());
        EXPECT_NE(a->paths().documents(), b->paths().documents());
        a->defaults().set_string("token", "a");
        EXPECT_FALSE(b->defaults().get_string("token").has_value());
        // The observer is registered with a and the post goes to b under the same name, so a count
        // above 0 would mean the two share one notification center.
        int heard = 0;
        a->notifications().add_observer(&heard, "againmmq", [&](const Notification &) { ++heard; });
        b->notifications().post("againmmq");
        EXPECT_EQ(heard, 0);
        // Only a's clock moves: b still reads its default start of 0 while a reads 500.
        a->manual_clock().advance(500);
        EXPECT_EQ(b->clock().monotonic_ms(), 0);
        EXPECT_EQ(a->clock().monotonic_ms(), 500);
        EXPECT_TRUE(a->main_loop().is_main_thread());
        // The preferred languages are registered as a user default.
        EXPECT_EQ(a->defaults().get_strings(kDefaultsLanguagesKey), std::vector<std::string>{"en"});
        struct stat st;
        EXPECT_EQ(stat(a->paths().documents().c_str(), &st), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(sandbox));
}

TEST(TestPlatform, ConfigurationReachesTheDoubles) {
    TestConfig cfg;
    SystemFacts facts;
    facts.preferred_languages = {"zh-Hant", "en"};
    facts.app = AppIdentity{"Cam", "com.example.cam", "3.1"};
    cfg.facts = facts;
    cfg.strings = {{"mcs_ok", "OK"}};
    cfg.start_ms = 12345;
    auto p = TestPlatform::create(cfg);
    EXPECT_EQ(p->system().app().version, "3.1");
    EXPECT_EQ(p->defaults().get_strings(kDefaultsLanguagesKey), (std::vector<std::string>{"zh-Hant", "en"}));
    EXPECT_EQ(p->localizer().text("mcs_ok"), "OK");
    // A key that is absent from the table gives an empty text, not the key itself.
    EXPECT_EQ(p->localizer().text("mcs_missing"), "");
    EXPECT_EQ(p->clock().monotonic_ms(), 12345);
    // The entry is added through the double and looked up through the general accessor, which
    // shows that both reach the same resolver, even after creation.
    p->static_resolver().set("gw.example", {"127.0.0.1"});
    EXPECT_EQ(p->resolver().resolve_ipv4("gw.example"), std::vector<std::string>{"127.0.0.1"});
    p->ui().set_network_activity_visible(true);
    EXPECT_TRUE(p->headless_ui().activity_visible());
}

// The road of a reply: a worker fetches over loopback and hands the body to the main
// thread with post_and_wait, so the body lives exactly as long as the handler runs.
TEST(PlatformConcurrency, WorkerFetchesAndDeliversOnTheMainLoop) {
    LoopbackHttpServer server([](const SeenRequest &) {
        Reply r;
        r.body = "cb({type:\"ccm_reboot_ack\",data:{ret:\"\"}})\n";
        return r;
    });
    auto p = TestPlatform::create();
    std::string delivered;
    std::thread::id delivered_on;
    // Atomic because the worker sets it while the test thread polls it. The plain variables above
    // are read only after it has been seen true.
    std::atomic<bool> done{false};
    WaitResult result = WaitResult::not_run;
    ASSERT_TRUE(p->threads().detach("request", [&] {
        UrlRequest req;
        req.url = server.url("/ccm/ccm_reboot.js?hfrom_handle=1");
        UrlResponse resp = p->url_loader().get(req);
        result = p->main_loop().post_and_wait([&] {
            delivered = resp.body;  // borrowed from the worker while it waits
            delivered_on = std::this_thread::get_id();
        });
        // Set last, so that a reader who sees true also sees the result, the body and the thread
        // id written before it.
        done = true;
    }));
    // Pumping here is what runs the posted handler, on this thread. Without it the worker would
    // stay blocked in post_and_wait.
    EXPECT_TRUE(p->manual_loop().run_until([&] { return done.load(); }, 20000));
    // The worker captured this function's locals by reference, so it has to be finished before
    // they go out of scope.
    EXPECT_TRUE(p->system_threads().wait_detached(10000));
    EXPECT_EQ(result, WaitResult::ran);
    EXPECT_EQ(delivered, "cb({type:\"ccm_reboot_ack\",data:{ret:\"\"}})\n");
    EXPECT_EQ(delivered_on, std::this_thread::get_id());
}

TEST(PlatformConcurrency, TearDownLetsWaitingWorkersGo) {
    // -1 means no answer yet, 0 that the wait ended without the task running, 1 that it ran. The
    // worker holds its own reference to the counter, because it may still be storing its answer
    // after the block is left.
    auto state = std::make_shared<std::atomic<int>>(-1);
    auto queued = std::make_shared<std::atomic<bool>>(false);
    {
        auto p = TestPlatform::create();
        RunLoop &loop = p->manual_loop();
        p->threads().detach("waiter", [state, &loop] {
            WaitResult r = loop.post_and_wait([] {});
            state->store(r == WaitResult::ran ? 1 : 0);
        });
        // The block must not end before the task is queued, or the teardown would have no waiting
        // worker to release.
        test_support::eventually([&] { return loop.pending_tasks() != 0; });
        // Noted now because the loop is gone by the time of the checks.
        queued->store(loop.pending_tasks() == 1);
    }  // nobody pumped: the platform's teardown must release the worker
    test_support::eventually([&] { return state->load() >= 0; });
    EXPECT_TRUE(queued->load());
    EXPECT_EQ(state->load(), 0);
}

TEST(HostPlatform, BuildsTheProductionServicesInASandbox) {
    test_support::temp_dir tmp("mlib-host");
    ASSERT_FALSE(tmp.path.empty());
    const std::string root = tmp.path;
    std::string bundle = root + "/bundle";
    ASSERT_TRUE(make_dirs(bundle + "/en.lproj"));
    ASSERT_TRUE(write_file_atomic(bundle + "/en.lproj/Localizable.strings", "\"mcs_ok\" = \"OK\";"));
    HostConfig cfg;
    cfg.home = root + "/home";
    cfg.bundle = bundle;
    cfg.app = AppIdentity{"Cam", "com.example.cam", "1.2"};
    // Pins the language to the one folder the bundle has, so the localizer's answer does not
    // depend on the locale of the machine.
    cfg.overrides.preferred_languages = std::vector<std::string>{"en"};
    {
        auto p = HostPlatform::create(cfg);
        EXPECT_EQ(p->localizer().text("mcs_ok"), "OK");
        EXPECT_EQ(p->system().app().id, "com.example.cam");
        EXPECT_TRUE(p->main_loop().is_main_thread());
        p->defaults().set_bool("everLaunched", true);
        // The production loop runs tasks when pumped by its owner.
        int ran = 0;
        p->main_loop().post([&] { ++ran; });
        p->run_loop().pump();
        EXPECT_EQ(ran, 1);
    }
    // The defaults were saved at teardown, in the sandbox's preferences folder.
    std::optional<std::string> saved = read_file(root + "/home/Library/Preferences/com.example.cam.defaults");
    ASSERT_TRUE(saved.has_value());
    // A saved entry is the key, a type letter and the value, separated by tabs; true is written as
    // 1.
    EXPECT_NE(saved->find("everLaunched\tb\t1"), std::string::npos);
    {
        // The same home and app id lead to the same preferences file, so the second platform finds
        // what the first one saved.
        auto again = HostPlatform::create(cfg);
        EXPECT_TRUE(again->defaults().get_bool("everLaunched"));
        EXPECT_EQ(again->defaults().get_strings(kDefaultsLanguagesKey), std::vector<std::string>{"en"});
    }
}
