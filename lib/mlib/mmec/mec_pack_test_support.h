// Test pieces for the media the engine hands to the app and takes from it: an app that records
// its packs (copies of type and payload), the stand-in families with the real endpoint family in
// their place, and pack builders.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mmec/fmea/fmea.h"
#include "mmec/mec_test_support.h"

namespace mec_test {

// One pack the app received, copied.
struct app_pack {
    int64_t chl_id = 0;
    std::string major;
    std::string minor;
    mec_pack_type type{};  // pointers in it are dead after the callback
    std::string sps, pps, config;
    uint64_t time_stamp = 0;
    uint64_t sample_id = 0;
    uint64_t flags = 0;
    std::string data;
    // The address the payload had during the callback, good for comparing only. The bytes
    // themselves are kept in `data`.
    const void *data_ptr = nullptr;
    std::thread::id thread;
};

// Records events and packs; `on_pack_hook` runs inside on_pack (with the live pack).
class pack_app {
  public:
    // The description text is kept in this object and the returned record points at it. The object
    // must outlive each use of the record, and a second call replaces the text that an earlier
    // record points to.
    mec_create_desc desc(const std::string &text) {
        text_ = text;
        return mec_create_desc{&pack_app::on_event, &pack_app::on_pack, this,
                               len_str{text_.size(), text_.data()}};
    }
    std::function<void(mec_obj *, mec_pack *)> on_pack_hook;  // set before the engine starts
    // When false, `data` stays empty while the address and the other fields are still recorded,
    // which spares copying large payloads.
    bool keep_data = true;

    // A negative chl_id and an empty major match everything. The result is a copy, so a test can
    // walk it without the lock while packs keep arriving.
    std::vector<app_pack> packs(int64_t chl_id = -1, const std::string &major = "") {
        std::lock_guard<std::mutex> g(m_);
        std::vector<app_pack> out;
        for (const auto &p : packs_)
            if ((chl_id < 0 || p.chl_id == chl_id) && (major.empty() || p.major == major)) out.push_back(p);
        return out;
    }
    std::vector<app_event> events(const std::string &type = "", const std::string &code = "") {
        std::lock_guard<std::mutex> g(m_);
        std::vector<app_event> out;
        for (const auto &e : events_)
            if ((type.empty() || e.type == type) && (code.empty() || e.code == code)) out.push_back(e);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_);
        packs_.clear();
        events_.clear();
    }

  private:
    // The event is copied into a local record first, and the lock is held only for adding it to
    // the list.
    static int64_t on_event(mec_obj *, mec_event *ev, void *ref) {
        auto *self = static_cast<pack_app *>(ref);
        app_event a;
        a.type = str(ev->type);
        a.code = str(ev->code);
        a.chl_id = ev->chl.id;
        a.params = json_text(ev->params);
        a.thread = std::this_thread::get_id();
        std::lock_guard<std::mutex> g(self->m_);
        self->events_.push_back(a);
        return 0;
    }
    static int64_t on_pack(mec_obj *e, mec_pack *p, void *ref) {
        auto *self = static_cast<pack_app *>(ref);
        app_pack a;
        a.chl_id = p->chl_id;
        a.major = str(p->type->major);
        a.minor = str(p->type->minor);
        a.type = *p->type;
        const bool video = a.major == "video";
        // The major type decides which codec part is read. SPS and PPS are taken only when both
        // sets are announced and the minor type starts with "h264"; rfind with position 0 is a
        // prefix test.
        if (video && p->type->h264.sets.counts >= 2 && a.minor.rfind("h264", 0) == 0) {
            a.sps = str(p->type->h264.sets.sps);
            a.pps = str(p->type->h264.sets.pps);
        }
        if (!video && p->type->aac.counts >= 1 && a.minor.rfind("aac", 0) == 0)
            a.config = str(p->type->aac.config);
        a.time_stamp = p->time_stamp;
        a.sample_id = p->sample_id;
        a.flags = p->flags;
        if (self->keep_data) a.data.assign(static_cast<const char *>(p->data), p->data_len);
        a.data_ptr = p->data;
        a.thread = std::this_thread::get_id();
        // Runs before the lock is taken, so the hook may call packs(), events() or clear() without
        // blocking itself. The current pack is not in the list yet at that moment.
        if (self->on_pack_hook) self->on_pack_hook(e, p);
        std::lock_guard<std::mutex> g(self->m_);
        self->packs_.push_back(std::move(a));
        return 0;
    }
    std::string text_;
    std::mutex m_;
    std::vector<app_event> events_;
    std::vector<app_pack> packs_;
};

// The stand-in families with the real endpoint family.
inline const mec_family *families_with_fmea() {
    // Static, because the address is handed out and has to stay valid after the return.
    static mec_family table[mec_family_counts];
    for (uint64_t i = 0; i < mec_family_counts; ++i) table[i] = standin::families[i];
    // Entry 0 is fmea in the fixed creation order.
    table[0] = mec_family{"fmea.a", fmea_factory_entry};
    return table;
}

class fmea_fixture : public engine_fixture {
  protected:
    void SetUp() override {
        engine_fixture::SetUp();
        // Comes after the base set-up and before an engine is made, since the table is refused
        // while a module exists.
        ASSERT_EQ(mec__families_set(families_with_fmea()), 0);
    }
    // Creates an engine whose description text lives in `a` and notes it for TearDown. `a`
    // therefore has to outlive the engine's creation, and its callbacks refer to `a` as long as
    // they can still be called.
    mec_obj *create_engine(pack_app &a, const std::string &desc, const std::string *params = nullptr) {
        const mec_create_desc d = a.desc(desc);
        const len_str p{params ? params->size() : 0, params ? const_cast<char *>(params->data()) : nullptr};
        mec_obj *e = mec_create(&d, params ? &p : nullptr);
        if (e) adopt(e);
        return e;
    }
    void adopt(mec_obj *e) { adopted_.push_back(e); }
    void TearDown() override {
        // Engines the test left over go before the base class cleans up.
        for (mec_obj *e : adopted_) EXPECT_EQ(mec_destroy(e), 0);
        adopted_.clear();
        engine_fixture::TearDown();
    }
    int64_t destroy_engine(mec_obj *e) {
        // Taken off the list first, otherwise TearDown would destroy the same engine a second
        // time.
        std::erase(adopted_, e);
        return mec_destroy(e);
    }

  private:
    std::vector<mec_obj *> adopted_;
};

// A pack type for the app's writes.
inline mec_pack_type pack_type(const char *major, const char *minor) {
    // The names are pointed to, not copied, so they must live as long as the type does; string
    // literals fit.
    mec_pack_type t{};
    t.major = len_str{std::strlen(major), const_cast<char *>(major)};
    t.minor = len_str{std::strlen(minor), const_cast<char *>(minor)};
    return t;
}

inline mec_pack make_pack(int64_t chl_id, mec_pack_type *type, std::string &data, uint64_t ts = 0,
                          uint64_t id = 0) {
    // Borrows both `type` and `data`. Changing the string's size afterwards can leave the pack
    // with a stale pointer or length.
    mec_pack p{};
    p.chl_id = chl_id;
    p.type = type;
    p.data = data.data();
    p.data_len = data.size();
    p.time_stamp = ts;
    p.sample_id = id;
    return p;
}

// The media channels of a chl (read under E).
struct chl_channels {
    media_channel *video_capture = nullptr, *audio_capture = nullptr, *video_play = nullptr,
                  *audio_play = nullptr;
};
// All four stay null when the engine has no chl with this id. E is released on return, so the
// pointers stay good only while the test keeps the chl and its channels in place.
inline chl_channels channels_of(mec_obj *e, int64_t id) {
    mec__lock_guard g(MLOG_AT);
    chl_channels c;
    if (mec_chl *chl = mec__chl_find(e, id)) {
        c.video_capture = chl->video_capture;
        c.audio_capture = chl->audio_capture;
        c.video_play = chl->video_play;
        c.audio_play = chl->audio_play;
    }
    return c;
}

}  // namespace mec_test
