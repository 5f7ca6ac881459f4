// Pieces shared by the AAC family's tests: recording sinks that copy what they get, a source of
// raw AAC (which the test kit's source does not write), and a graph of a source, the family and
// the sinks.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "faacx/_faacx.h"
#include "maacd/maacd_test_support.h"
#include "mcore/test_support.h"
#include "mmedia/media_format.h"
#include "mmedia/media_internal.h"
#include "mmedia/testkit/testkit.h"

namespace faacx_test {

// ---------------------------------------------------------------------------------------------
// Recording sinks: "t_rec_pcm" takes PCM, "t_rec_adts" ADTS frames; each keeps a copy.

struct recorded {
    std::string cls;
    const media_channel *channel = nullptr;
    std::string payload;
    std::string format;
    const media_type *type = nullptr;
    uint64_t type_user = 0;
    int64_t time_stamp = 0;
};

inline std::mutex &rec_mutex() {
    static std::mutex m;
    return m;
}
inline std::vector<recorded> &rec_store() {
    static std::vector<recorded> v;
    return v;
}
inline std::vector<recorded> records(const std::string &cls = "", const media_channel *channel = nullptr) {
    std::lock_guard<std::mutex> g(rec_mutex());
    std::vector<recorded> out;
    for (const auto &r : rec_store())
        if ((cls.empty() || r.cls == cls) && (!channel || r.channel == channel)) out.push_back(r);
    return out;
}
// Forgets what a recorder got (before it goes, so that a recorder made later at the same address
// starts empty).
inline void rec_forget(const media_channel *channel) {
    std::lock_guard<std::mutex> g(rec_mutex());
    std::erase_if(rec_store(), [channel](const recorded &r) { return r.channel == channel; });
}
inline void rec_reset() {
    std::lock_guard<std::mutex> g(rec_mutex());
    rec_store().clear();
}
// The payloads of the records joined.
inline std::string joined(const std::vector<recorded> &rs) {
    std::string s;
    for (const auto &r : rs) s += r.payload;
    return s;
}

template <const char *Name>
int64_t rec_write(media_channel *c, media_istream *, media_sample *s, media_event *) {
    recorded r;
    r.cls = Name;
    r.channel = c;
    r.payload.assign(reinterpret_cast<const char *>(s->data), s->size);
    if (s->type->format && s->type->format_len)
        r.format.assign(static_cast<const char *>(s->type->format), s->type->format_len);
    r.type = s->type;
    r.type_user = s->type->user;
    r.time_stamp = s->time_stamp;
    std::lock_guard<std::mutex> g(rec_mutex());
    rec_store().push_back(std::move(r));
    return 0;
}
inline int64_t quiet_event(media_channel *, media_event *) {
    return 0;
}
inline constexpr char kRecPcm[] = "t_rec_pcm";
inline constexpr char kRecAdts[] = "t_rec_adts";

// The recorders, and "t_src_raw": a source of "audio/aac/raw" without a write handler.
inline int64_t rec_entry(media_factory *factory, media_event *event) {
    static const media_channel_class_desc classes[] = {
        {MEDIA_LSTR("t_rec_pcm"), MEDIA_LSTR("pack:audio/pcm"), len_str{0, nullptr}, quiet_event,
         rec_write<kRecPcm>},
        {MEDIA_LSTR("t_rec_adts"), MEDIA_LSTR("pack:audio/aac/adts"), len_str{0, nullptr}, quiet_event,
         rec_write<kRecAdts>},
        {MEDIA_LSTR("t_src_raw"), len_str{0, nullptr}, MEDIA_LSTR("pack:audio/aac/raw"), quiet_event,
         nullptr},
    };
    if (media_event_is(event->type, media_ev_create))
        for (const auto &c : classes)
            if (!media_channel_class_create(factory, &c, event)) return -1;
    return 0;
}

using testkit::inside;

// A "t_src_raw" output stream with a 40-byte record of which `fmt` fills the first bytes.
inline media_ostream *raw_open(media_channel *src, const std::string &fmt) {
    media_ostream *os = nullptr;
    inside(src, [&](media_channel *ch, media_event *ev) -> int64_t {
        media_type t{};
        t.major = MEDIA_LSTR("audio");
        t.minor = MEDIA_LSTR("aac/raw");
        t.format_capacity = sizeof(audio_aac_fmt);
        t.format = fmt.empty() ? nullptr : const_cast<char *>(fmt.data());
        t.format_len = fmt.size();
        os = media_ostream_create(ch, &t, nullptr, ev);
        return os ? 0 : -1;
    });
    return os;
}

// One sample of the stream's type written from inside its channel: the last receiver's result.
inline int64_t raw_write(media_channel *src, media_ostream *os, const std::string &payload, int64_t ts) {
    return inside(src, [&](media_channel *, media_event *ev) -> int64_t {
        media_sample *s = media_sample_create(os->type, payload.size());
        if (!s) return -100;
        std::memcpy(s->data, payload.data(), payload.size());
        s->time_stamp = ts;
        const int64_t r = media_sample_write(os, s, ev);
        media_sample_destroy(s);
        return r;
    });
}

inline std::string aac_record(uint64_t rate, const std::string &config) {
    audio_aac_fmt f{rate, 16, config.size(), {}};
    std::memcpy(f.config, config.data(), std::min(config.size(), sizeof f.config));
    return std::string(reinterpret_cast<const char *>(&f), sizeof f);
}

// ---------------------------------------------------------------------------------------------
// The graph

class graph : public ::testing::Test {
  protected:
    void SetUp() override {
        testkit::reset();
        rec_reset();
        log = std::make_unique<test_support::log_capture>();
        media_module_desc d{0, "", testkit_module_on_event};
        module = media_module_create(&d);
        ASSERT_NE(module, nullptr);
        ASSERT_NE(media_factory_create(module, "testkit.a", testkit_factory_entry, nullptr), nullptr);
        ASSERT_NE(media_factory_create(module, "rec.a", rec_entry, nullptr), nullptr);
        family = media_factory_create(module, "faacx.a", faacx_factory_entry, nullptr);
        ASSERT_NE(family, nullptr);
    }
    void TearDown() override {
        if (module) {
            EXPECT_EQ(media_module_destroy(module), 0);
        }
        log.reset();
        rec_reset();
        testkit::reset();
    }
    media_channel *make(const char *cls, const std::string &params) {
        return testkit::channel_create(module, cls, params);
    }
    std::string group() { return "name=g" + std::to_string(++groups_); }
    // A test-kit source of `minor` ("aac/adts" or "pcm") with the record `fmt`, the class `cls`
    // and the recorder `rec` in a group of their own. False when one is missing.
    bool chain(const char *minor, const std::string &fmt, const char *cls, const char *rec,
               const std::string &params = "") {
        const std::string g = group();
        src = make("t_src", g);
        if (!src) return false;
        const uint64_t cap = std::strcmp(minor, "pcm") == 0 ? sizeof(audio_pcm_fmt) : sizeof(audio_aac_fmt);
        in = testkit::src_open(src, "audio", minor, fmt.empty() ? nullptr : fmt.data(), fmt.size(),
                               "fmt.capacity=" + std::to_string(cap));
        xform = make(cls, g + "\n" + params);
        return in && xform && make(rec, g);
    }
    int64_t write(const std::string &payload, int64_t ts) {
        testkit::write_spec w;
        w.ostream = in;
        w.time_stamp = ts;
        w.size = payload.size();
        w.payload = payload.data();
        return testkit::src_write(src, w);
    }

    media_module *module = nullptr;
    media_factory *family = nullptr;
    media_channel *src = nullptr;
    media_ostream *in = nullptr;
    media_channel *xform = nullptr;
    std::unique_ptr<test_support::log_capture> log;

  private:
    int groups_ = 0;
};

}  // namespace faacx_test
