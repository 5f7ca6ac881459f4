// Pieces shared by the tests of the FLV1 and Nellymoser families: the packets of FLV files that
// the ffmpeg program makes at test time, a source of "video/flv1" and "audio/nellymoser" samples,
// recording sinks of pictures and PCM, and a graph of the source, a family and the sinks.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mcore/test_support.h"
#include "mmedia/media_format.h"
#include "mmedia/media_internal.h"
#include "mmedia/testkit/testkit.h"

namespace flv_test {

// The payloads of an FLV file's tags of one kind (8 audio, 9 video), without their first byte
// (the codec byte of the tag's data), with their time stamps. Empty when the file is not FLV.
struct packet {
    std::string data;
    int64_t time_stamp = 0;
};
inline std::vector<packet> flv_packets(const std::string &file, int type) {
    const std::string b = test_support::read_file(file);
    std::vector<packet> out;
    if (b.size() < 13 || b.compare(0, 3, "FLV") != 0) return out;
    auto u = [&](size_t i) { return static_cast<uint64_t>(static_cast<uint8_t>(b[i])); };
    size_t at = static_cast<size_t>(u(5) << 24 | u(6) << 16 | u(7) << 8 | u(8)) + 4;
    while (at + 11 <= b.size()) {
        const size_t n = static_cast<size_t>(u(at + 1) << 16 | u(at + 2) << 8 | u(at + 3));
        if (at + 11 + n > b.size()) break;
        if ((u(at) & 0x1f) == static_cast<uint64_t>(type) && n > 1) {
            packet p;
            p.data = b.substr(at + 12, n - 1);
            p.time_stamp =
                static_cast<int64_t>(u(at + 4) << 16 | u(at + 5) << 8 | u(at + 6) | u(at + 7) << 24);
            out.push_back(p);
        }
        at += 11 + n + 4;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Recording sinks ("t_rec_yuv", "t_rec_pcm") and the source "t_src_flv".

struct recorded {
    std::string cls;
    std::string payload;
    std::string format;
    const media_type *type = nullptr;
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
inline std::vector<recorded> records(const std::string &cls) {
    std::lock_guard<std::mutex> g(rec_mutex());
    std::vector<recorded> out;
    for (const auto &r : rec_store())
        if (r.cls == cls) out.push_back(r);
    return out;
}
inline void rec_reset() {
    std::lock_guard<std::mutex> g(rec_mutex());
    rec_store().clear();
}
template <const char *Name>
int64_t rec_write(media_channel *, media_istream *, media_sample *s, media_event *) {
    recorded r;
    r.cls = Name;
    r.payload.assign(reinterpret_cast<const char *>(s->data), s->size);
    if (s->type->format && s->type->format_len)
        r.format.assign(static_cast<const char *>(s->type->format), s->type->format_len);
    r.type = s->type;
    r.time_stamp = s->time_stamp;
    std::lock_guard<std::mutex> g(rec_mutex());
    rec_store().push_back(std::move(r));
    return 0;
}
inline int64_t quiet_event(media_channel *, media_event *) {
    return 0;
}
inline constexpr char kRecYuv[] = "t_rec_yuv";
inline constexpr char kRecPcm[] = "t_rec_pcm";

inline int64_t rec_entry(media_factory *factory, media_event *event) {
    static const media_channel_class_desc classes[] = {
        {MEDIA_LSTR("t_rec_yuv"), MEDIA_LSTR("pack:video/yuv/420p"), len_str{0, nullptr}, quiet_event,
         rec_write<kRecYuv>},
        {MEDIA_LSTR("t_rec_pcm"), MEDIA_LSTR("pack:audio/pcm"), len_str{0, nullptr}, quiet_event,
         rec_write<kRecPcm>},
        {MEDIA_LSTR("t_src_flv"), len_str{0, nullptr}, MEDIA_LSTR("pack:video/flv1,audio/nellymoser"),
         quiet_event, nullptr},
    };
    if (media_event_is(event->type, media_ev_create))
        for (const auto &c : classes)
            if (!media_channel_class_create(factory, &c, event)) return -1;
    return 0;
}

using testkit::inside;

// ---------------------------------------------------------------------------------------------
// The graph: a module with the test kit, the recorders and the family of `entry` as `file`.

class graph : public ::testing::Test {
  protected:
    void start(const char *file, media_factory_entry_fn entry) {
        testkit::reset();
        rec_reset();
        log = std::make_unique<test_support::log_capture>();
        media_module_desc d{0, "", testkit_module_on_event};
        module = media_module_create(&d);
        ASSERT_NE(module, nullptr);
        ASSERT_NE(media_factory_create(module, "testkit.a", testkit_factory_entry, nullptr), nullptr);
        ASSERT_NE(media_factory_create(module, "rec.a", rec_entry, nullptr), nullptr);
        family = media_factory_create(module, file, entry, nullptr);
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
    // A "t_src_flv" stream of `major`/`minor`, the class `cls` and the recorder `rec` in a group of
    // their own. False when one is missing.
    bool chain(const char *major, const char *minor, const char *cls, const char *rec,
               const std::string &params = "") {
        const std::string g = "name=g" + std::to_string(++groups_);
        src = make("t_src_flv", g);
        if (!src) return false;
        inside(src, [&](media_channel *ch, media_event *ev) -> int64_t {
            media_type t{};
            t.major = len_str{std::strlen(major), const_cast<char *>(major)};
            t.minor = len_str{std::strlen(minor), const_cast<char *>(minor)};
            in = media_ostream_create(ch, &t, nullptr, ev);
            return 0;
        });
        xform = make(cls, g + "\n" + params);
        return in && xform && make(rec, g);
    }
    // One sample of the source's stream: the last receiver's result.
    int64_t write(const std::string &payload, int64_t ts) {
        return inside(src, [&](media_channel *, media_event *ev) -> int64_t {
            media_sample *s = media_sample_create(in->type, payload.size());
            if (!s) return -100;
            std::memcpy(s->data, payload.data(), payload.size());
            s->time_stamp = ts;
            const int64_t r = media_sample_write(in, s, ev);
            media_sample_destroy(s);
            return r;
        });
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

}  // namespace flv_test
