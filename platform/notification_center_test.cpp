/*
 * Checks which observers a post reaches, in what order and on which thread. The tests register
 * lambdas that write to local counters or a log string, post, and compare the result at once,
 * which works because delivery is finished when post() returns. Later tests change the
 * registrations from inside a callback and from a second thread while posts are running.
 */
#include "platform/notification_center.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace platform;

namespace {
// Only the address of an Owner matters: the centre compares owner pointers and does not read
// through them.
struct Owner {
    int dummy = 0;
};
}  // namespace

// The observer with the empty name takes its turn by registration like the others, so its entry
// stands between those of a and b2 in the log. The observer of "other" adds nothing.
TEST(NotificationCenter, ObserversOfTheNameHearPostsInRegistrationOrder) {
    LocalNotificationCenter nc;
    Owner a, b, c;
    std::string log;
    const void *sender = &c;
    nc.add_observer(&a, "againmmq", [&](const Notification &n) {
        log += "a:" + n.name + ";";
        EXPECT_EQ(n.object, sender);
        EXPECT_EQ(n.user_info.at("why"), "relogin");
    });
    nc.add_observer(&b, "other", [&](const Notification &) { log += "b;"; });
    nc.add_observer(&c, "", [&](const Notification &n) { log += "all:" + n.name + ";"; });
    nc.add_observer(&b, "againmmq", [&](const Notification &) { log += "b2;"; });
    Notification n;
    n.name = "againmmq";
    n.object = sender;
    n.user_info["why"] = "relogin";
    nc.post(n);
    EXPECT_EQ(log, "a:againmmq;all:againmmq;b2;");
    log.clear();
    // Only the observer with the empty name is left to hear this. The first one, whose at("why")
    // would throw on the empty user_info, is not called.
    nc.post("nobody listens");
    EXPECT_EQ(log, "all:nobody listens;");
}

TEST(NotificationCenter, RemovalByOwnerAndByName) {
    LocalNotificationCenter nc;
    Owner a, b;
    int a1 = 0, a2 = 0, b1 = 0;
    nc.add_observer(&a, "one", [&](const Notification &) { ++a1; });
    nc.add_observer(&a, "two", [&](const Notification &) { ++a2; });
    nc.add_observer(&b, "one", [&](const Notification &) { ++b1; });
    // Takes away one of the owner's two registrations: a still hears "two", and b still hears
    // "one".
    nc.remove_observer(&a, "one");
    nc.post("one");
    nc.post("two");
    EXPECT_EQ(a1, 0);
    EXPECT_EQ(a2, 1);
    EXPECT_EQ(b1, 1);
    nc.remove_observer(&a);
    nc.post("two");
    EXPECT_EQ(a2, 1);
    // Of three registrations, one went by name and one with the rest of owner a, which leaves the
    // one of b.
    EXPECT_EQ(nc.observer_count(), 1u);
}

// In the first post the copied list holds first and second. The callback of first clears the flag
// of second, which is then skipped, and adds late, which is not in the copy. The second post
// copies first and one late entry, so late_calls is 1, although first has by then added another.
TEST(NotificationCenter, ChangesDuringAPostApplyAtOnceForRemovalAndNextTimeForAdditions) {
    LocalNotificationCenter nc;
    Owner first, second, late;
    int second_calls = 0, late_calls = 0;
    nc.add_observer(&first, "n", [&](const Notification &) {
        nc.remove_observer(&second);
        nc.add_observer(&late, "n", [&](const Notification &) { ++late_calls; });
    });
    nc.add_observer(&second, "n", [&](const Notification &) { ++second_calls; });
    nc.post("n");
    EXPECT_EQ(second_calls, 0);
    EXPECT_EQ(late_calls, 0);
    nc.post("n");
    EXPECT_EQ(late_calls, 1);
}

// The callback takes the centre's mutex through remove_observer(), so this would hang if post()
// still held it during the call.
TEST(NotificationCenter, ObserverMayRemoveItselfWhileCalled) {
    LocalNotificationCenter nc;
    Owner o;
    int calls = 0;
    nc.add_observer(&o, "n", [&](const Notification &) {
        ++calls;
        nc.remove_observer(&o);
    });
    nc.post("n");
    nc.post("n");
    EXPECT_EQ(calls, 1);
}

TEST(NotificationCenterConcurrency, PostsRunOnThePostersThreadWhileObserversComeAndGo) {
    LocalNotificationCenter nc;
    Owner steady;
    std::atomic<int> on_poster_thread{0}, calls{0};
    nc.add_observer(&steady, "tick", [&](const Notification &n) {
        calls.fetch_add(1);
        // Each poster passes the address of its own thread id as the object, so the callback can
        // compare it with the thread it runs on.
        auto *expected = static_cast<const std::thread::id *>(n.object);
        if (*expected == std::this_thread::get_id()) on_poster_thread.fetch_add(1);
    });
    std::atomic<bool> stop{false};
    // Adds and removes other observers of the same name to change the list under the posters. Each
    // add is paired with a remove before the stop flag is looked at again, so no extra entry is
    // left at the end.
    std::thread churn([&] {
        std::vector<Owner> owners(16);
        for (int round = 0; round < 200 && !stop; ++round)
            for (auto &o : owners) {
                nc.add_observer(&o, "tick", [](const Notification &) {});
                nc.remove_observer(&o);
            }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            std::thread::id self = std::this_thread::get_id();
            for (int k = 0; k < 200; ++k) nc.post("tick", &self);
        });
    for (auto &t : threads) t.join();
    stop = true;
    churn.join();
    // Four threads post 200 times each, and the steady observer must hear all 800 however the
    // churn interleaves.
    EXPECT_EQ(calls.load(), 800);
    EXPECT_EQ(on_poster_thread.load(), 800);
    EXPECT_EQ(nc.observer_count(), 1u);
}
