// Shared pieces of the media graph's tests.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

}  // namespace media_test
