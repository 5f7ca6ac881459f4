/*
 * Checks the cache on files under a test platform's home, and the loader over a fake fetch in
 * place of the service. The fake blocks at a gate: shut, it pins workers inside a fetch while a
 * test looks at the queue; open, it lets them go on to the hand-off. Hand-offs progress only while
 * the test thread pumps the loop, so not pumping holds workers there. The fetch captures the
 * fixture, so a loader must be gone before it.
 */
#include "app/ipc/MessagePictures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "platform/paths.h"
#include "platform/platform.h"

using namespace ipc;

namespace {

namespace fs = std::filesystem;

// A picture of one colour made from the token's last byte.
platform::Image flatImage(const std::string &token, int64_t w = 32, int64_t h = 18) {
    platform::Image img;
    img.width = w;
    img.height = h;
    img.rgba.resize(size_t(w * h * 4));
    // Wraps modulo 256: a token ending in '1' (49) gives 245, one ending in '7' (55) gives 275 and
    // so 19.
    const uint8_t c = token.empty() ? 0 : uint8_t(token.back() * 5);
    for (size_t i = 0; i < img.rgba.size(); i += 4) {
        img.rgba[i] = c;
        img.rgba[i + 1] = uint8_t(255 - c);
        img.rgba[i + 2] = 90;
        img.rgba[i + 3] = 255;
    }
    return img;
}

// Every file below the folder, relative.
std::set<std::string> filesUnder(const std::string &dir) {
    std::set<std::string> out;
    // A missing folder sets ec and gives an empty set instead of throwing, so tests can list a
    // folder that was never made.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file()) out.insert(fs::relative(it->path(), dir).string());
    return out;
}

TEST(MessagePictureCache, FileNamesOnlyFromSafeSerialNumbersAndTokens) {
    auto p = platform::TestPlatform::create();
    const std::string home = p->paths().home();
    MessagePictureCache cache(home);
    EXPECT_EQ(cache.path("demo01", "t1"), home + "/tmp/demo01/t1.jpg");
    const platform::Image img = flatImage("x");
    // The 61-byte token makes a 65-byte name with ".jpg", the same length as the refused serial
    // number in the last row.
    struct Case {
        std::string sn, token;
    } refused[] = {{"demo01", "../x"},
                   {"demo01", "a/b"},
                   {"demo01", ""},
                   {"demo01", ".."},
                   {"..", "t1"},
                   {"a/b", "t1"},
                   {"", "t1"},
                   {"demo01", std::string(61, 'a')},
                   {"demo01", "t 1"},
                   {"demo01", "t\n"},
                   {std::string(65, 's'), "t1"}};
    // Lists the whole sandbox, not just the cache folder, so a file that "../x" put elsewhere in
    // it would show up too.
    const std::set<std::string> before = filesUnder(p->sandbox());
    for (const Case &c : refused) {
        EXPECT_FALSE(cache.path(c.sn, c.token)) << c.sn << "/" << c.token;
        EXPECT_FALSE(cache.store(c.sn, c.token, img, 1.0, true)) << c.sn << "/" << c.token;
        EXPECT_EQ(cache.load(c.sn, c.token), nullptr);
    }
    EXPECT_EQ(filesUnder(p->sandbox()), before);  // nothing written anywhere
}

TEST(MessagePictureCache, FullPicturesGoOnlyIntoAnExistingFolderAndThumbnailsAreSmaller) {
    auto p = platform::TestPlatform::create();
    MessagePictureCache cache(p->paths().home());
    // A noisy picture, so that the quality shows in the size.
    platform::Image img = flatImage("n", 160, 90);
    // Skipping i % 4 == 3 keeps alpha at 255. The other bytes jump about within 0..250, for
    // example 138 at i = 1 and 25 at i = 2.
    for (size_t i = 0; i < img.rgba.size(); ++i)
        if (i % 4 != 3) img.rgba[i] = uint8_t((i * 7919) % 251);
    // The order carries the test: the full picture is refused while the folder is missing, the
    // thumbnail makes the folder, and the same full store then succeeds.
    EXPECT_FALSE(cache.store("demo01", "p1", img, MessagePictureLoader::kFullQuality, false));
    EXPECT_FALSE(fs::exists(p->paths().home() + "/tmp/demo01"));
    ASSERT_TRUE(cache.store("demo01", "t1", img, MessagePictureLoader::kThumbnailQuality, true));
    ASSERT_TRUE(cache.store("demo01", "p1", img, MessagePictureLoader::kFullQuality, false));
    platform::ImagePtr back = cache.load("demo01", "p1");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, 160);
    EXPECT_LT(fs::file_size(*cache.path("demo01", "t1")), fs::file_size(*cache.path("demo01", "p1")) / 2);
    EXPECT_EQ(filesUnder(p->paths().home() + "/tmp"),
              (std::set<std::string>{"demo01/t1.jpg", "demo01/p1.jpg"}));
}

// The loader over a fake service: fetches count how many run at once; a gate holds them.
struct MessagePicturesConcurrency : ::testing::Test {
    std::unique_ptr<platform::TestPlatform> p = platform::TestPlatform::create();
    std::mutex m;
    std::condition_variable cv;
    bool gateOpen = true;
    int inFlight = 0, maxInFlight = 0, fetches = 0, cancelledFetches = 0;
    std::set<std::string> fetched;

    PictureFetch fetch() {
        return [this](const std::string &, const std::string &token, int64_t,
                      const std::shared_ptr<platform::CancelToken> &cancel) -> Text {
            std::unique_lock<std::mutex> lk(m);
            ++fetches;
            maxInFlight = std::max(maxInFlight, ++inFlight);
            fetched.insert(token);
            // m is released before subscribe() and again before unsubscribe(), because the
            // callback locks m itself.
            lk.unlock();
            // Wakes on the cancel as a transfer does.
            const uint64_t sub = cancel->subscribe([this] {
                std::lock_guard<std::mutex> g(m);
                cv.notify_all();
            });
            lk.lock();
            // With the gate shut a fetch waits here until setGate(true) or a cancel. After ten
            // seconds it carries on as if the gate were open, so a stuck test still ends.
            cv.wait_for(lk, std::chrono::seconds(10), [&] { return gateOpen || cancel->cancelled(); });
            const bool cancelled = cancel->cancelled();
            --inFlight;
            cancelledFetches += cancelled;
            lk.unlock();
            cancel->unsubscribe(sub);
            if (cancelled || token == "broken") return cancelled ? Text() : Text("not a picture");
            return platform::encode_jpeg(flatImage(token), 0.9);
        };
    }
    std::unique_ptr<MessagePictureLoader> loader() {
        return std::make_unique<MessagePictureLoader>(p->threads(), p->main_loop(),
                                                      MessagePictureCache(p->paths().home()), fetch());
    }
    void setGate(bool open) {
        std::lock_guard<std::mutex> g(m);
        gateOpen = open;
        cv.notify_all();
    }
    template <class F>
    bool until(F done) {
        // Pumping is what runs the hand-offs. Workers block until the main thread has run their
        // callback, so a plain sleep here would not let them finish.
        return p->manual_loop().run_until([&] { return done(); }, 10000);
    }
    int started() {
        std::lock_guard<std::mutex> g(m);
        return fetches;
    }
    std::string file(const std::string &token) const {
        return p->paths().home() + "/tmp/demo01/" + token + ".jpg";
    }
};

TEST_F(MessagePicturesConcurrency, ThumbnailsTwoAtATimeShownOnTheMainThreadThenCached) {
    auto l = loader();
    setGate(false);
    std::vector<std::string> shown;
    std::atomic<bool> offMain{false};
    std::atomic<int> cachedBeforeShow{0};
    for (int i = 0; i < 8; ++i) {
        const std::string token = "t" + std::to_string(i);
        l->queueThumbnail("demo01", token, [&, token](const platform::ImagePtr &img) {
            if (!p->main_loop().is_main_thread()) offMain = true;
            if (fs::exists(file(token))) ++cachedBeforeShow;
            EXPECT_EQ(img->width, 32);
            shown.push_back(token);
        });
    }
    l->queueThumbnail("demo01", "", {});        // no token: nothing
    l->queueThumbnail("demo01", "broken", {});  // bytes that are no picture
    // Two fetch while the others wait.
    ASSERT_TRUE(until([&] { return started() == 2; }));
    // Ten calls, one dropped for its empty token, leave nine operations; two are running, so seven
    // wait.
    EXPECT_EQ(l->queued(), 7u);
    setGate(true);
    // A picture is shown before it is stored, so running() must reach zero too before the files
    // are checked.
    ASSERT_TRUE(until([&] { return shown.size() == 8 && l->running() == 0 && l->queued() == 0; }));
    EXPECT_FALSE(offMain);
    EXPECT_EQ(cachedBeforeShow, 0);
    EXPECT_LE(maxInFlight, 2);
    EXPECT_EQ(maxInFlight, 2);
    EXPECT_EQ(fetches, 9);
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(fs::exists(file("t" + std::to_string(i)))) << i;
    EXPECT_FALSE(fs::exists(file("broken")));
}

TEST_F(MessagePicturesConcurrency, CancelDropsWaitingThumbnailsAndRunningOnesFinish) {
    auto l = loader();
    setGate(false);
    std::set<std::string> shown;
    for (int i = 0; i < 6; ++i) {
        const std::string token = "t" + std::to_string(i);
        l->queueThumbnail("demo01", token, [&, token](const platform::ImagePtr &) { shown.insert(token); });
    }
    // Two fetches must have begun first; cancelling earlier could drop them as well. Of the six
    // operations, four are then dropped.
    ASSERT_TRUE(until([&] { return started() == 2; }));
    l->cancelAll();
    EXPECT_EQ(l->queued(), 0u);
    setGate(true);
    ASSERT_TRUE(until([&] { return shown.size() == 2 && l->running() == 0; }));
    EXPECT_EQ(shown, fetched);  // the two that ran finished, shown and cached
    EXPECT_EQ(cancelledFetches, 0);
    for (const std::string &t : shown) EXPECT_TRUE(fs::exists(file(t)));
    EXPECT_EQ(filesUnder(p->paths().home() + "/tmp/demo01").size(), 2u);
}

// Leaving while downloads run and hand-offs wait: the loader goes at once, nothing is shown or
// written afterwards, no worker is left.
TEST_F(MessagePicturesConcurrency, LeavingWhileDownloadsRunAndHandOffsWait) {
    // Even rounds shut the gate to catch workers in the fetch. Odd rounds open it and leave the
    // loop unpumped: rounds 1, 5, 9 and so on leave at once, rounds 3, 7, 11 and so on after 5 ms,
    // which varies how far the workers have got.
    for (int round = 0; round < 20; ++round) {
        auto l = loader();
        const bool blockFetches = round % 2 == 0;
        setGate(!blockFetches);
        std::atomic<int> shown{0}, done{0};
        for (int i = 0; i < 5; ++i)
            l->queueThumbnail("demo01", "r" + std::to_string(round) + "_" + std::to_string(i),
                              [&](const platform::ImagePtr &) { ++shown; });
        l->fetchFull(
            "demo01", "full" + std::to_string(round), [] { return true; },
            [&](const platform::ImagePtr &) { ++shown; }, [&](bool) { ++done; });
        if (blockFetches) {
            ASSERT_TRUE(until([&] { return started() >= 2; }));
        } else {
            // Without pumping, the workers reach their hand-offs and wait there.
            std::this_thread::sleep_for(std::chrono::milliseconds(round % 4 == 1 ? 0 : 5));
        }
        // Runs on the main thread with nobody pumping, so waiting hand-offs can end only through
        // the shutdown token that the destructor cancels.
        l.reset();
        EXPECT_TRUE(p->system_threads().wait_detached(5000));
        // The predicate never holds, so the loop is pumped for the full time; a callback left in
        // it would run now and raise shown or done.
        p->manual_loop().run_until([] { return false; }, 5);
        EXPECT_EQ(shown, 0) << round;
        EXPECT_EQ(done, 0) << round;
        setGate(true);
    }
    EXPECT_TRUE(filesUnder(p->paths().home()).empty());  // nothing shown, nothing written
    for (auto &f : filesUnder(p->paths().home())) ADD_FAILURE() << f;
}

TEST_F(MessagePicturesConcurrency, FullPictureShownWhenWantedAndCachedIntoAnExistingFolderOnly) {
    auto l = loader();
    // Row order matters: the first row needs the folder to be absent, and the folder made for the
    // second stays for the rest.
    struct Case {
        bool wanted, folder;
        std::string token;
        bool shown, cached;
    } cases[] = {
        {true, false, "p1", true, false},  // no thumbnail cached yet: shown, not cached
        {true, true, "p2", true, true},       {false, true, "p3", false, false},
        {true, true, "../x", true, false},  // shown, never a file
        {true, true, "broken", false, false},
    };
    for (const Case &c : cases) {
        if (c.folder) fs::create_directories(p->paths().home() + "/tmp/demo01");
        // Taken after the folder is made and anew for each row, so added holds only what this row
        // wrote.
        const std::set<std::string> before = filesUnder(p->sandbox());
        int shown = 0;
        std::optional<bool> done;
        ASSERT_TRUE(l->fetchFull(
            "demo01", c.token, [&] { return c.wanted; },
            [&](const platform::ImagePtr &img) { shown += img != nullptr; }, [&](bool s) { done = s; }));
        // done() is called before the thread gives up its count, so fullRunning() is awaited as
        // well.
        ASSERT_TRUE(until([&] { return done.has_value() && l->fullRunning() == 0; })) << c.token;
        EXPECT_EQ(shown, c.shown ? 1 : 0) << c.token;
        EXPECT_EQ(*done, c.shown) << c.token;
        // For "../x" this path resolves to tmp/x.jpg, the place a file would land if the token
        // were used as it came.
        EXPECT_EQ(fs::exists(file(c.token)), c.cached) << c.token;
        std::set<std::string> added;
        for (const std::string &f : filesUnder(p->sandbox()))
            if (!before.count(f)) added.insert(f);
        EXPECT_EQ(added.size(), c.cached ? 1u : 0u) << c.token;
    }
}

}  // namespace
