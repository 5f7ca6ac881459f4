// Test pieces of the media view's core: a surface that records what it is given, and an engine on
// the stand-in families with the program's endpoint family (so that canvas pictures and sound
// reach the view as they do in the program).
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "mcore/printf_ex.h"
#include "mme_ios/core/mme_ios_core.h"
#include "mmec/mec_pack_test_support.h"
#include "platform/audio/audio_session.h"
#include "platform/audio/voice_unit.h"

namespace mme_ios_test {

// One picture the surface drew: its size, the first bytes of its planes and the ranges.
struct drawn {
    int64_t width = 0, height = 0;
    uint8_t y0 = 0, u0 = 0, v0 = 0;
    mme_ios_ranges ranges{};
};

class fake_surface : public mme_ios_surface {
  public:
    int64_t surface_draw(const mme_ios_picture &p, const mme_ios_ranges &r) override {
        std::lock_guard<std::mutex> g(m_);
        draws_.push_back(drawn{p.width, p.height, p.y[0], p.u[0], p.v[0], r});
        return 0;
    }
    int64_t surface_resize(int64_t w, int64_t h) override {
        std::lock_guard<std::mutex> g(m_);
        resizes_.emplace_back(w, h);
        return 0;
    }
    std::vector<drawn> draws() {
        std::lock_guard<std::mutex> g(m_);
        return draws_;
    }
    size_t draw_count() {
        std::lock_guard<std::mutex> g(m_);
        return draws_.size();
    }
    std::vector<std::pair<int64_t, int64_t>> resizes() {
        std::lock_guard<std::mutex> g(m_);
        return resizes_;
    }

  private:
    std::mutex m_;
    std::vector<drawn> draws_;
    std::vector<std::pair<int64_t, int64_t>> resizes_;
};

// The events an owner received, with what it saw of the view when each arrived.
struct owner_log {
    std::mutex m;
    std::vector<MMediaEngineEventPtr> events;
    std::vector<std::string> seen;  // per event, as the owner's check wrote it
    std::vector<MMediaEngineEventPtr> of(const std::string &type) {
        std::lock_guard<std::mutex> g(m);
        std::vector<MMediaEngineEventPtr> out;
        for (const auto &e : events)
            if (e->type() && *e->type() == type) out.push_back(e);
        return out;
    }
};

// The stand-in families (the endpoint family of the program), the sound devices on `backend`, a
// fresh audio session, the view's log module at level 4.
class fixture : public mec_test::fmea_fixture {
  protected:
    void SetUp() override {
        mec_test::fmea_fixture::SetUp();
        ASSERT_EQ(au_backend_set(backend()), 0);
        audio_session_debug_reset();
        {
            // The module registers with its first line; then it is set to tell its flags.
            MMediaEngineCore c;
            c.ctrl(0, "query");
        }
        printf_ex_level_set("lib.mlib.mme_ios", 4);
        log->clear();
    }
    void TearDown() override {
        printf_ex_level_set("lib.mlib.mme_ios", 2);
        EXPECT_EQ(au_debug_units(), 0) << "a sound device outlived its view";
        mec_test::fmea_fixture::TearDown();
    }
    virtual const char *backend() const { return "null"; }

    // The owner's method: records the event, and what `check` says of the view at that moment.
    MMediaEngineEventMethod method(owner_log &o, std::function<std::string()> check = {}) {
        return [&o, check](MMediaEngineEventPtr e) {
            std::string s = check ? check() : std::string();
            std::lock_guard<std::mutex> g(o.m);
            o.events.push_back(std::move(e));
            o.seen.push_back(std::move(s));
        };
    }
};

}  // namespace mme_ios_test
