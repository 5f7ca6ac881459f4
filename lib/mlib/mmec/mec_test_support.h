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
// the graph is 0, no producer is left and nothing was reported lost.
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
        // With the module down every channel has had its "destroy", which ends its producer.
        EXPECT_TRUE(standin::producers().empty()) << "a source channel never had its destroy";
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

// ---------------------------------------------------------------------------------------------
// The app side of the engine interface

#include <functional>
#include <mutex>
#include <thread>

#include "mcore/json.h"
#include "mmec/mec_chl.h"
#include "mmedia/media_lock_check.h"

namespace mec_test {

// Compact JSON text of a tree ("" for null).
inline std::string json_text(json_object *o) {
    if (!o) return "";
    std::string buf(1 << 16, '\0');
    const int64_t n = json_encode(o, buf.data(), buf.size());
    return n > 0 ? buf.substr(0, static_cast<size_t>(n)) : std::string("<encode failed>");
}

// One event the app received.
struct app_event {
    std::string type;
    std::string code;
    int64_t status = 0;
    int64_t chl_id = 0;
    std::string params;  // JSON text
    std::thread::id thread;
    int64_t locks_held = -1;  // media locks the callback's thread held (lock checker)
};

// A callback the test sets while the graph's threads may be calling it.
class guarded_hook {
  public:
    using fn = std::function<void(mec_obj *, const app_event &)>;
    guarded_hook &operator=(fn f) {
        std::lock_guard<std::mutex> g(m_);
        f_ = std::move(f);
        return *this;
    }
    fn get() {
        std::lock_guard<std::mutex> g(m_);
        return f_;
    }

  private:
    std::mutex m_;
    fn f_;
};

// Records every event; `hook` runs inside the callback (after recording) on the graph's thread.
class app {
  public:
    mec_create_desc desc(const std::string &text) {
        text_ = text;
        return mec_create_desc{&app::on_event, &app::on_pack, this, len_str{text_.size(), text_.data()}};
    }
    guarded_hook hook;

    std::vector<app_event> events(const std::string &type = "") {
        std::lock_guard<std::mutex> g(m_);
        std::vector<app_event> out;
        for (const auto &e : events_)
            if (type.empty() || e.type == type) out.push_back(e);
        return out;
    }
    // "type:code" of each event, in order.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto &e : events()) out.push_back(e.type + ":" + e.code);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_);
        events_.clear();
    }
    uint64_t packs() { return packs_.load(); }

  private:
    static int64_t on_event(mec_obj *e, mec_event *ev, void *ref) {
        auto *self = static_cast<app *>(ref);
        app_event a;
        a.type = str(ev->type);
        a.code = str(ev->code);
        a.status = ev->status;
        a.chl_id = ev->chl.id;
        a.params = json_text(ev->params);
        a.thread = std::this_thread::get_id();
        a.locks_held = media_lock_check_held(nullptr, 0);
        {
            std::lock_guard<std::mutex> g(self->m_);
            self->events_.push_back(a);
        }
        if (const guarded_hook::fn h = self->hook.get()) h(e, a);
        return 0;
    }
    static int64_t on_pack(mec_obj *, mec_pack *, void *ref) {
        ++static_cast<app *>(ref)->packs_;
        return 0;
    }
    std::string text_;
    std::mutex m_;
    std::vector<app_event> events_;
    std::atomic<uint64_t> packs_{0};
};

// The answer of a control call, copied; the record is freed (and that checked).
struct answer {
    int64_t status = -100;
    std::string type;
    std::string code;
    int64_t chl_id = 0;
    std::string params;
    bool null = true;
};

inline answer ctrl(mec_obj *e, int64_t chl, const std::string &method, const std::string &params = "") {
    const len_str m{method.size(), const_cast<char *>(method.data())};
    const len_str p{params.size(), const_cast<char *>(params.data())};
    mec_event *ev = mec_ctrl(e, chl, &m, params.empty() ? nullptr : &p);
    answer a;
    if (!ev) return a;
    a.null = false;
    a.status = ev->status;
    a.type = str(ev->type);
    a.code = str(ev->code);
    a.chl_id = ev->chl.id;
    a.params = json_text(ev->params);
    mec_obj *owner = e;
    {
        mec__lock_guard g(MLOG_AT);
        if (!mec__engine_valid(e)) owner = nullptr;
    }
    if (owner) {
        EXPECT_EQ(mec__event_destroy(owner, ev), 0);
    } else {
        // The answer to a bad engine cannot be given back through the interface.
        EXPECT_EQ(mec__event_destroy(e, ev), -1);
        for (len_str *s : {&ev->type, &ev->code, &ev->chl.type, &ev->chl.url}) mec__free(s->data);
        json_destroy(ev->params);
        mec__free(ev);
    }
    return a;
}

inline int64_t chl_create(mec_obj *e, const std::string &text) {
    const len_str t{text.size(), const_cast<char *>(text.data())};
    return mec_chl_create(e, &t);
}

// The chl of an id, read under E (null when there is none).
inline mec_chl *chl_of(mec_obj *e, int64_t id) {
    mec__lock_guard g(MLOG_AT);
    return mec__chl_find(e, id);
}

// Names of the classes of a chl's ring (`kind`), in ring order.
inline std::vector<std::string> ring_classes(mec_obj *e, int64_t id, int32_t kind) {
    std::vector<std::string> out;
    mec__lock_guard g(MLOG_AT);
    mec_chl *c = mec__chl_find(e, id);
    if (!c) return out;
    channel_ref *head = kind == mec_ref_source ? c->srcs : kind == mec_ref_destination ? c->dsts : c->trans;
    if (channel_ref *r = head) do {
            out.push_back(r->channel_class ? str(r->channel_class->name) : std::string("?"));
            r = r->next;
        } while (r != head);
    return out;
}

// Engines made with mec_create and destroyed with mec_destroy by the fixture (unless the test
// destroys them itself through destroy()).
class engine_fixture : public fixture {
  protected:
    void TearDown() override {
        for (mec_obj *e : made_) EXPECT_EQ(mec_destroy(e), 0);
        made_.clear();
        fixture::TearDown();
    }
    mec_obj *create(app &a, const std::string &desc, const std::string *params = nullptr) {
        const mec_create_desc d = a.desc(desc);
        const len_str p{params ? params->size() : 0, params ? const_cast<char *>(params->data()) : nullptr};
        mec_obj *e = mec_create(&d, params ? &p : nullptr);
        std::lock_guard<std::mutex> g(made_m_);
        if (e) made_.push_back(e);
        return e;
    }
    int64_t destroy(mec_obj *e) {
        forget_engine(e);
        return mec_destroy(e);
    }
    void forget_engine(mec_obj *e) {
        std::lock_guard<std::mutex> g(made_m_);
        std::erase(made_, e);
    }

  private:
    std::mutex made_m_;  // engines may be made on several threads
    std::vector<mec_obj *> made_;
};

}  // namespace mec_test
