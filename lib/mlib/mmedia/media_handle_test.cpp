#include "mmedia/media_handle.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mmedia/media_test_support.h"

namespace {

constexpr uint64_t kA = media_handle_kind("test", 1);
constexpr uint64_t kB = media_handle_kind("test", 2);
constexpr uint64_t kOther = media_handle_kind("othr", 1);

class MediaHandle : public media_test::graph_fixture {
  protected:
    void TearDown() override {
        EXPECT_EQ(media_handle_counts(media_handle_family("test")), 0u);
        EXPECT_EQ(media_handle_counts(media_handle_family("othr")), 0u);
        media_test::graph_fixture::TearDown();
    }
};

// An id names its memory only for its own kind, only while registered and only once a pointer
// is set; numbers that were never given name nothing.
TEST_F(MediaHandle, LookupByKindAndLife) {
    int a = 1, b = 2;
    const uint64_t ia = media_handle_put(kA, &a, nullptr);
    const uint64_t ib = media_handle_put_sized(kB, &b, sizeof b, nullptr);
    const uint64_t pending = media_handle_put(kA, nullptr, nullptr);
    ASSERT_NE(ia, 0u);
    ASSERT_NE(ib, 0u);
    ASSERT_NE(pending, 0u);
    EXPECT_TRUE(ia != ib && ib != pending && ia != pending);

    EXPECT_EQ(media_handle_get(kA, ia, nullptr), &a);
    EXPECT_EQ(media_handle_get(kB, ia, nullptr), nullptr);      // another kind
    EXPECT_EQ(media_handle_get(kOther, ib, nullptr), nullptr);  // another family
    uint64_t size = 99;
    EXPECT_EQ(media_handle_get_sized(kB, ib, &size, nullptr), &b);
    EXPECT_EQ(size, sizeof b);
    size = 99;
    EXPECT_EQ(media_handle_get_sized(kA, ia, &size, nullptr), &a);
    EXPECT_EQ(size, 0u);

    // Registered without a pointer: nothing until it is set.
    EXPECT_EQ(media_handle_get(kA, pending, nullptr), nullptr);
    media_handle_set(pending, &b);
    EXPECT_EQ(media_handle_get(kA, pending, nullptr), &b);

    // Numbers nobody was given: 0, the next id, an address.
    for (uint64_t bogus : {uint64_t{0}, pending + 1, uint64_t(reinterpret_cast<uintptr_t>(&a))})
        EXPECT_EQ(media_handle_get(kA, bogus, nullptr), nullptr) << bogus;

    EXPECT_EQ(media_handle_counts(media_handle_family("test")), 3u);
    EXPECT_GE(media_handle_counts(0), 3u);
    media_handle_drop(ia);
    media_handle_drop(ia);  // twice: nothing
    EXPECT_EQ(media_handle_get(kA, ia, nullptr), nullptr);
    media_handle_set(ia, &a);  // a dropped id stays dropped
    EXPECT_EQ(media_handle_get(kA, ia, nullptr), nullptr);
    media_handle_drop(ib);
    media_handle_drop(pending);
    // A new entry never reuses an id.
    const uint64_t again = media_handle_put(kA, &a, nullptr);
    EXPECT_GT(again, pending);
    media_handle_drop(again);
}

// The registered channel stays in memory while its entry lives, even destroyed; a lookup hands
// it back held.
TEST_F(MediaHandle, ChannelHeldWhileRegistered) {
    media_channel *c = make("t_sink");
    ASSERT_NE(c, nullptr);
    int x = 0;
    const uint64_t id = media_handle_put(kA, &x, c);
    const uint64_t ctrl = media_handle_put(kB, c, c);  // pointing at the channel itself
    ASSERT_NE(id, 0u);
    media_channel *held = nullptr;
    EXPECT_EQ(media_handle_get(kA, id, &held), &x);
    EXPECT_EQ(held, c);
    EXPECT_EQ(media_handle_channel_of(kA, &x), c);
    EXPECT_EQ(media_handle_channel_of(kB, &x), nullptr);
    // The find skips an entry that still points at its channel.
    EXPECT_EQ(media_handle_find(kB, c, c), nullptr);
    media_handle_set(ctrl, &x);
    EXPECT_EQ(media_handle_find(kB, c, c), &x);
    EXPECT_EQ(media_handle_find(kA, c, nullptr), &x);
    EXPECT_EQ(media_handle_find(kA, nullptr, nullptr), nullptr);

    EXPECT_EQ(media_channel_destroy(c, nullptr), 0);
    EXPECT_TRUE(media___object_dead(c, media_kind_channel));  // still in memory: held 4 times
    media_handle_release_channel(held);
    media_handle_release_channel(c);  // the hold of media_handle_channel_of
    media_handle_drop(ctrl);
    EXPECT_TRUE(media___object_dead(c, media_kind_channel));
    media_handle_drop(id);  // the last hold: freed now (the fixture checks the live counts)
    EXPECT_EQ(media_test::live(media_kind_channel), 0u);
}

TEST_F(MediaHandle, IdParameters) {
    const struct {
        const char *text;
        bool ok;
        uint64_t value;
    } rows[] = {
        {"id=42", true, 42},  {"id=0x2a", true, 42},  {"id=", false, 0},     {"other=1", false, 0},
        {"id=abc", false, 0}, {"id=-1", true, ~0ull}, {"id=12.5", true, 12},
    };
    for (const auto &r : rows) {
        const std::string t = r.text;
        media_params *p = media_params_create(t.size(), t.data());
        uint64_t v = 7;
        EXPECT_EQ(media_handle_param(p, "id", &v), r.ok) << r.text;
        EXPECT_EQ(v, r.ok ? r.value : 7u) << r.text;
        media_params_destroy(p);
    }
    uint64_t v = 0;
    EXPECT_FALSE(media_handle_param(nullptr, "id", &v));
}

// Look-ups race drops and new entries on other threads: a look-up gives the pointer or nothing,
// and a held channel stays in memory until let go.
class MediaHandleConcurrency : public MediaHandle {};

TEST_F(MediaHandleConcurrency, LookupsRaceDrops) {
    media_channel *c = make("t_sink");
    ASSERT_NE(c, nullptr);
    static int cells[64];
    std::atomic<uint64_t> ids[64];
    for (int i = 0; i < 64; ++i) ids[i] = media_handle_put(kA, &cells[i], c);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> hits{0};
    std::atomic<int> started{0};  // readers past their first look-up (made before any drop)
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            for (int round = 0; round < 2000 && (!stop || round == 0); ++round) {
                if (round == 1) ++started;
                const int i = round % 64;
                media_channel *held = nullptr;
                void *p = media_handle_get(kA, ids[i].load(), &held);
                if (p) {
                    EXPECT_EQ(p, &cells[i]);
                    EXPECT_EQ(held, c);
                    media_handle_release_channel(held);
                    ++hits;
                }
            }
        });
    std::thread writer([&] {
        // However the threads are scheduled, the readers look up before the entries change.
        for (int i = 0; i < 10000 && started.load() < 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int round = 0; round < 500; ++round) {
            const int i = round % 64;
            const uint64_t old = ids[i].load();
            ids[i] = media_handle_put(kA, &cells[i], c);
            media_handle_drop(old);
        }
    });
    writer.join();
    stop = true;
    for (auto &t : readers) t.join();
    EXPECT_GT(hits.load(), 0u);
    for (auto &id : ids) media_handle_drop(id.load());
    EXPECT_EQ(media_channel_destroy(c, nullptr), 0);
}

}  // namespace
