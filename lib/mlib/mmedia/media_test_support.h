// Shared pieces of the media graph's tests.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "mcore/mtime.h"
#include "mcore/test_support.h"
#include "mmedia/media_internal.h"
#include "mmedia/testkit/testkit.h"

namespace media_test {

// Every test ends with each kind's live count back at its start value and no failure armed.
class graph_test : public ::testing::Test {
  protected:
    void SetUp() override {
        testkit::reset();
        start_ = testkit::live_counts();
    }
    void TearDown() override {
        media__alloc_fail_nth(0, false);
        EXPECT_EQ(testkit::to_string(testkit::live_counts()), testkit::to_string(start_));
        testkit::reset();
    }
    testkit::kind_counts start_{};
};

// Whether another thread can take G right now (bounded: one try, no waiting on a leak).
inline bool global_free_elsewhere() {
    bool got = false;
    std::thread t([&] {
        got = media__global_try_lock(MLOG_AT);
        if (got) media__global_unlock(MLOG_AT);
    });
    t.join();
    return got;
}

// Whether another thread can take the mutex right now.
inline bool mutex_free_elsewhere(std::mutex &m) {
    bool got = false;
    std::thread t([&] {
        got = m.try_lock();
        if (got) m.unlock();
    });
    t.join();
    return got;
}

// Pairs of a list in ring order from its head (the head does not move).
inline std::vector<std::pair<std::string, std::string>> pairs_of(const media_params *p) {
    std::vector<std::pair<std::string, std::string>> out;
    const media_param *x = p->params;
    for (uint64_t i = 0; x && i < p->counts; ++i, x = x->next)
        out.emplace_back(std::string(x->key.data, x->key.len), std::string(x->value.data, x->value.len));
    return out;
}

// Concatenation by append (g++ 12 warns falsely, -Wrestrict, on "literal" + std::string&&).
template <class... A>
std::string cat(const A &...parts) {
    std::string out;
    (out.append(parts), ...);
    return out;
}

inline std::string str(const len_str *s) {
    return s && s->data ? std::string(s->data, s->len) : std::string("<null>");
}

// A stack type for searches and look-ups.
struct stack_type {
    media_type t{};
    stack_type(const char *major, const char *minor) {
        t.major = len_str_of(major);
        t.minor = len_str_of(minor);
    }
};

// A channel lock and an event carrying it, as a handler of a channel would hold them.
struct test_lock {
    std::mutex m;
    media_lock h{&m, 0};
    media_event ev{};
    test_lock() {
        ev.type = media_event_names[media_ev_call];
        ev.lock = &h;
    }
};

inline uint64_t live(int64_t kind) {
    return media_object_kinds[kind].live_counts;
}

// A module with the test kit's module handler and family ("testkit.a"); at the end the module
// goes, logs no "maybe lost" line and every kind count is 0.
class graph_fixture : public graph_test {
  protected:
    void SetUp() override {
        graph_test::SetUp();
        log = std::make_unique<test_support::log_capture>();
        const media_module_desc d{0, nullptr, testkit_module_on_event};
        module = media_module_create(&d);
        ASSERT_NE(module, nullptr);
        factory = media_factory_create(module, "testkit.a", testkit_factory_entry, nullptr);
        ASSERT_NE(factory, nullptr);
    }
    void TearDown() override {
        if (module) {
            EXPECT_EQ(media_module_destroy(module), 0);
            module = nullptr;
        }
        EXPECT_EQ(log->count("maybe lost"), 0u) << log->all();
        // MMEDIA_TEST_LOG=1 shows what the graph logged, for reading its messages.
        if (std::getenv("MMEDIA_TEST_LOG")) std::fputs(log->all().c_str(), stdout);
        for (int k = 0; k < media_kind_counts; ++k) EXPECT_EQ(live(k), 0u) << media_object_kinds[k].name.data;
        log.reset();
        graph_test::TearDown();
    }
    media_channel *make(const char *cls, const std::string &params = "", media_event *ctx = nullptr) {
        return testkit::channel_create(module, cls, params, ctx);
    }
    media_channel_class *cls(const char *name) {
        return media_search_channel_class(module, nullptr, std::strlen(name), name);
    }
    media_module *module = nullptr;
    media_factory *factory = nullptr;
    std::unique_ptr<test_support::log_capture> log;
};

// A wall clock for the graph's tick that moves only when a test moves it.
class fake_clock {
  public:
    fake_clock() {
        ms_ = 1700000000000LL;
        wall_step_ = 0;
        mtime_source_set(&now);
        mtime_steady_source_set(&steady);
    }
    ~fake_clock() {
        mtime_steady_source_set(nullptr);
        mtime_source_set(nullptr);
    }
    fake_clock(const fake_clock &) = delete;
    fake_clock &operator=(const fake_clock &) = delete;
    void advance(int64_t ms) { ms_ += ms; }
    // The steady clock's milliseconds.
    int64_t ms() const { return ms_; }
    // Steps the wall clock alone by `ms` (back when negative), as a time service does.
    void step_wall(int64_t ms) { wall_step_ += ms; }

  private:
    // The tick reads microseconds as (usec * 1048) >> 20: the smallest usec that gives the
    // millisecond wanted.
    static void now(int64_t *sec, int64_t *usec) {
        const int64_t ms = ms_ + wall_step_;
        *sec = ms / 1000;
        *usec = (ms % 1000 * 1048576 + 1047) / 1048;
    }
    static uint64_t steady() { return static_cast<uint64_t>(ms_.load()); }
    static inline std::atomic<int64_t> ms_{0};
    static inline std::atomic<int64_t> wall_step_{0};
};

// Runs a function in a channel's context (media_channel_call) from a lambda.
template <class F>
int64_t call_in(media_channel *c, F &&f, media_event *ctx = nullptr) {
    using fn = std::remove_reference_t<F>;
    auto thunk = [](media_channel *ch, void *param, media_event *ev) -> int64_t {
        return (*static_cast<fn *>(param))(ch, ev);
    };
    return media_channel_call(c, thunk, const_cast<void *>(static_cast<const void *>(&f)), ctx);
}

}  // namespace media_test
