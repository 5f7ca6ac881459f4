// Test pieces of the mp4 family: a media graph with the family, a copying sink and a source of
// synthetic H.264 and AAC samples; a module handler that keeps every notification with its
// parameters; and readers of what was written (lists, MP4 samples).
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fh264file/fh264file_test_support.h"
#include "fmp4/_fmp4.h"
#include "mcore/test_support.h"
#include "mmedia/media_format.h"
#include "mmedia/media_handle.h"
#include "mmedia/media_test_support.h"

namespace fmp4_test {

// ---- notifications --------------------------------------------------------------------------------

struct notice {
    const media_channel *channel = nullptr;
    std::string sub;
    std::map<std::string, std::string> params;
};

inline std::mutex &notice_mutex() {
    static std::mutex m;
    return m;
}
inline std::vector<notice> &notice_store() {
    static std::vector<notice> v;
    return v;
}
inline std::vector<notice> notices(const std::string &sub = "") {
    std::lock_guard<std::mutex> g(notice_mutex());
    std::vector<notice> out;
    for (const auto &n : notice_store())
        if (sub.empty() || n.sub == sub) out.push_back(n);
    return out;
}
inline void notices_reset() {
    std::lock_guard<std::mutex> g(notice_mutex());
    notice_store().clear();
}

inline std::map<std::string, std::string> params_map(media_params *p) {
    std::map<std::string, std::string> m;
    if (!p) return m;
    const media_param *x = p->params;
    for (uint64_t i = 0; x && i < p->counts; ++i, x = x->next)
        m[std::string(x->key.data, x->key.len)] = std::string(x->value.data, x->value.len);
    return m;
}

// The module handler: keeps every "ctrl" event of a channel (its sub-type and parameters).
inline int64_t module_on_event(media_channel *channel, media_event *event) {
    if (media_event_is(event->type, media_ev_ctrl)) {
        notice n;
        n.channel = channel;
        n.sub.assign(event->sub.data ? event->sub.data : "", event->sub.len);
        n.params = params_map(event->params);
        std::lock_guard<std::mutex> g(notice_mutex());
        notice_store().push_back(std::move(n));
    }
    return 0;
}

// ---- synthetic media ----------------------------------------------------------------------------------

inline const std::string &sps() {
    static const std::string s = file_test::sps_nal(320, 240);
    return s;
}
inline const std::string &pps() {
    static const std::string s = file_test::pps_nal();
    return s;
}
inline video_h264_fmt video_format() {
    video_h264_fmt f{};
    f.fps = 25;
    f.sps_len = sps().size();
    std::memcpy(f.sps, sps().data(), sps().size());
    f.pps_len = pps().size();
    std::memcpy(f.pps, pps().data(), pps().size());
    return f;
}
inline audio_aac_fmt audio_format() {
    audio_aac_fmt f{};
    f.sample_rate = 16000;
    f.sample_bits = 16;
    f.config_len = 2;
    f.config[0] = 0x14;  // AAC-LC, 16000 Hz, mono
    f.config[1] = 0x08;
    return f;
}
// Video frame n: parameter sets and an IDR slice every `gop` frames, else a P slice; the slice's
// bytes carry n.
inline std::string video_au(uint64_t n, uint64_t gop) {
    const bool key = n % gop == 0;
    const std::string slice = file_test::slice_nal(key ? 5 : 1, 40 + n % 13, static_cast<int>(n));
    return key ? file_test::length_prefixed({sps(), pps(), slice}) : file_test::length_prefixed({slice});
}
// Audio frame n as an ADTS frame (7-byte header, no CRC) of a 20-byte payload carrying n.
inline std::string adts_frame(uint64_t n) {
    std::string payload(20, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(0x21 + (n * 7 + i) % 200);
    uint8_t h[7];
    mfmt_audio_aac_adts_header_encode(h, 0, 0, 1, 16000, 1, payload.size());
    return std::string(reinterpret_cast<char *>(h), 7) + payload;
}

// ---- the graph -----------------------------------------------------------------------------------------

class graph : public ::testing::Test {
  protected:
    void SetUp() override {
        testkit::reset();
        file_test::cap_reset();
        notices_reset();
        log = std::make_unique<test_support::log_capture>();
        const media_module_desc d{0, nullptr, module_on_event};
        module = media_module_create(&d);
        ASSERT_NE(module, nullptr);
        ASSERT_NE(media_factory_create(module, "testkit.a", testkit_factory_entry, nullptr), nullptr);
        ASSERT_NE(media_factory_create(module, "cap.a", file_test::cap_entry, nullptr), nullptr);
        family = media_factory_create(module, "fmp4.a", fmp4_factory_entry, nullptr);
        ASSERT_NE(family, nullptr);
    }
    void TearDown() override {
        if (module) {
            EXPECT_EQ(media_module_destroy(module), 0);
        }
        fmp4__set_test_hooks(nullptr);
        for (int k = 0; k < media_kind_counts; ++k)
            EXPECT_EQ(media_test::live(k), 0u) << media_object_kinds[k].name.data;
        EXPECT_EQ(media_handle_counts(media_handle_family("hndl")), 0u);
        if (std::getenv("FMP4_TEST_LOG")) std::fputs(log->all().c_str(), stdout);
        log.reset();
        file_test::cap_reset();
        notices_reset();
        testkit::reset();
    }
    media_channel *make(const char *cls, const std::string &params) {
        return testkit::channel_create(module, cls, params);
    }

    // A source of synthetic samples in a group: a video and an audio stream.
    struct source {
        media_channel *channel = nullptr;
        media_ostream *video = nullptr;
        media_ostream *audio = nullptr;
    };
    source make_source(const std::string &group, bool video = true, bool audio = true) {
        source s;
        s.channel = make("t_src", "name=" + group);
        EXPECT_NE(s.channel, nullptr);
        if (!s.channel) return s;
        const video_h264_fmt vf = video_format();
        const audio_aac_fmt af = audio_format();
        if (video) s.video = testkit::src_open(s.channel, "video", "h264/nal", &vf, sizeof vf);
        if (audio) s.audio = testkit::src_open(s.channel, "audio", "aac/adts", &af, sizeof af);
        return s;
    }
    static int64_t write(const source &s, bool video, const std::string &payload, int64_t ts,
                         uint64_t flags = 0) {
        testkit::write_spec w;
        w.ostream = video ? s.video : s.audio;
        w.time_stamp = ts;
        w.flags = flags;
        w.size = payload.size();
        w.payload = payload.data();
        testkit::src_write(s.channel, w);
        return w.result;
    }
    // Video frames 40 ms apart and audio frames 64 ms apart from `from_ms` up to `to_ms` (not
    // included), in time order; frame numbers count from 0 at 0 ms.
    // Pictures of 40 ms and sound frames of 64 ms from `from_ms` to `to_ms`, each sound frame
    // `sound_lag_ms` after the pictures of its time (the graph brings each stream on its own).
    static void feed(const source &s, int64_t from_ms, int64_t to_ms, uint64_t gop = 25,
                     int64_t sound_lag_ms = 0) {
        int64_t v = (from_ms + 39) / 40, a = (from_ms + 63) / 64;
        while ((s.video && v * 40 < to_ms) || (s.audio && a * 64 < to_ms)) {
            const bool take_video =
                s.video && v * 40 < to_ms && (!s.audio || a * 64 >= to_ms || v * 40 <= a * 64 + sound_lag_ms);
            if (take_video) {
                write(s, true, video_au(static_cast<uint64_t>(v), gop), v * 40,
                      v % static_cast<int64_t>(gop) == 0);
                ++v;
            } else {
                write(s, false, adts_frame(static_cast<uint64_t>(a)), a * 64);
                ++a;
            }
        }
    }

    media_module *module = nullptr;
    media_factory *family = nullptr;
    std::unique_ptr<test_support::log_capture> log;
};

// ---- what was written ---------------------------------------------------------------------------------

// The lines of a list file without their line ends ({} when it cannot be read).
inline std::vector<std::string> list_lines(const std::string &path) {
    std::vector<std::string> out;
    for (auto l : test_support::lines_of(test_support::read_file(path))) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        out.push_back(l);
    }
    return out;
}
// The URL lines of a list.
inline std::vector<std::string> list_urls(const std::string &path) {
    std::vector<std::string> out;
    for (const auto &l : list_lines(path))
        if (!l.empty() && l[0] != '#') out.push_back(l);
    return out;
}
// The "#EXTINF" durations of a list.
inline std::vector<int64_t> list_durations(const std::string &path) {
    std::vector<int64_t> out;
    for (const auto &l : list_lines(path))
        if (l.rfind("#EXTINF:", 0) == 0) out.push_back(std::stoll(l.substr(8)));
    return out;
}

// The samples of one track of an MP4 file as the sample reader gives them.
struct mp4_samples {
    std::vector<std::string> data;
    std::vector<uint64_t> time_ms;
    std::vector<uint64_t> sync;
    std::string sps, pps;  // video: the first of each
    bool ok = false;
};
inline mp4_samples read_track(const std::string &path, bool video) {
    mp4_samples out;
    mp4_file *f = mp4_file_create(path.c_str(), "rb", 2);
    if (!f) return out;
    mp4_track *t = mp4_file_open_track(f, video ? "h264" : "aac", video ? 4 : 3);
    if (t) {
        out.ok = true;
        if (video && f->h264.sps.list && f->h264.pps.list) {
            out.sps.assign(reinterpret_cast<char *>(f->h264.sps.list->data), f->h264.sps.list->len);
            out.pps.assign(reinterpret_cast<char *>(f->h264.pps.list->data), f->h264.pps.list->len);
        }
        mp4_sample_info info{};
        for (uint64_t n = 1; mp4_track_sample_query(t, MP4_SEEK_SAMPLE, n, &info) == 0; ++n) {
            std::string buf(info.size, '\0');
            if (mp4_track_sample_read(t, n, info.size, buf.data(), &info) != 0) {
                out.ok = false;
                break;
            }
            out.data.push_back(buf);
            out.time_ms.push_back(info.time_ms);
            out.sync.push_back(info.is_sync);
            if (info.is_last) break;
        }
    }
    mp4_file_destroy(f);
    return out;
}

// The local calendar time of the fake clock's second, as the writer names its files.
inline struct tm local_of(int64_t sec) {
    struct tm t {};
    mtime_localtime(sec, &t);
    return t;
}
inline std::string day_folder(int64_t sec) {
    const struct tm t = local_of(sec);
    char b[32];
    std::snprintf(b, sizeof b, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return b;
}
inline std::string clock_name(int64_t sec) {
    const struct tm t = local_of(sec);
    char b[32];
    std::snprintf(b, sizeof b, "%02d-%02d-%02d", t.tm_hour, t.tm_min, t.tm_sec);
    return b;
}

}  // namespace fmp4_test
