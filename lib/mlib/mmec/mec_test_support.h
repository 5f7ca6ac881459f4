// Shared pieces of the engine's tests: engines made and freed the way the engine interface does
// (description read, E held around the allocation), and a fixture that installs the stand-in
// families and checks that every test leaves the module idle, nothing of the graph alive and no
// "maybe lost" line.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mcore/test_support.h"
#include "mmec/mec.h"
#include "mmec/mec_internal.h"
#include "mmec/mec_module.h"
#include "mmec/mec_param.h"
#include "mmec/standin/standin.h"
#include "mmedia/media_channel.h"

namespace mec_test {

inline std::string str(const len_str &s) {
    return s.data ? std::string(s.data, s.len) : std::string();
}

// An engine allocated from the description text (kept in the engine's `desc`), or null.
inline mec_obj *engine_alloc(const std::string &desc) {
    const len_str t{desc.size(), const_cast<char *>(desc.data())};
    mec_engine_params *d = mec__param_for_engine_create(&t);
    if (!d) return nullptr;
    mec__lock(MLOG_AT);
    mec_obj *e = mec__engine_alloc(d, nullptr);
    if (e) e->desc = d;
    mec__unlock(MLOG_AT);
    if (!e) mec__param_for_engine_free(d);
    return e;
}

// Frees an engine (and its description); 0 or the allocator's code.
inline int64_t engine_free(mec_obj *e) {
    mec_engine_params *d = e ? e->desc : nullptr;
    mec__lock(MLOG_AT);
    const int64_t r = mec__engine_free(e);
    mec__unlock(MLOG_AT);
    if (r == 0) mec__param_for_engine_free(d);
    return r;
}

inline uint64_t module_state() {
    mec__lock_guard g(MLOG_AT);
    return mec__module()->state;
}

inline uint64_t live(int64_t kind) {
    return media_object_kinds[kind].live_counts.load();
}

// The stand-in families installed for the test; at its end the module is idle, every kind count of
// the graph is 0 and nothing was reported lost.
class fixture : public ::testing::Test {
  protected:
    void SetUp() override {
        standin::reset();
        ASSERT_EQ(module_state(), mec_module_idle) << "a module survived an earlier test";
        ASSERT_EQ(standin::install(), 0);
        log = std::make_unique<test_support::log_capture>();
    }
    void TearDown() override {
        mec__alloc_fail_nth(0, false);
        for (mec_obj *e : engines_) engine_free(e);
        engines_.clear();
        EXPECT_EQ(module_state(), mec_module_idle);
        EXPECT_EQ(log->count("maybe lost"), 0u) << log->all();
        for (int k = 0; k < media_kind_counts; ++k) EXPECT_EQ(live(k), 0u) << media_object_kinds[k].name.data;
        if (std::getenv("MMEC_TEST_LOG")) std::fputs(log->all().c_str(), stdout);
        log.reset();
        standin::uninstall();
        standin::reset();
    }
    // An engine freed by the fixture unless the test frees it (forget()).
    mec_obj *engine(const std::string &desc = "") {
        mec_obj *e = engine_alloc(desc);
        if (e) engines_.push_back(e);
        return e;
    }
    void forget(mec_obj *e) { std::erase(engines_, e); }
    int64_t free_engine(mec_obj *e) {
        forget(e);
        return engine_free(e);
    }
    std::unique_ptr<test_support::log_capture> log;

  private:
    std::vector<mec_obj *> engines_;
};

}  // namespace mec_test
