// Pieces shared by the H.264 family's tests: clips made by the ffmpeg program at test time (their
// samples, format record and ffmpeg's own decode), recording sinks that copy what they get, and a
// graph of a test-kit source, the family and the sinks.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fh264/_fh264.h"
#include "mcore/test_support.h"
#include "mmedia/media_format.h"
#include "mmedia/media_internal.h"
#include "mmedia/testkit/testkit.h"
#include "tools/rtdp_peer/rtdp_camera_media.h"

namespace fh264_test {

// ---------------------------------------------------------------------------------------------
// Recording sinks: "t_rec_yuv" takes pictures, "t_rec_nal" H.264 samples; each keeps a copy.

struct recorded {
    std::string cls;
    const media_channel *channel = nullptr;
    std::string payload;
    std::string format;
    const media_type *type = nullptr;
    uint64_t type_user = 0;
    int64_t time_stamp = 0;
    uint64_t sample_id = 0;
    uint64_t flags = 0;
};

inline std::mutex &rec_mutex() {
    static std::mutex m;
    return m;
}
inline std::vector<recorded> &rec_store() {
    static std::vector<recorded> v;
    return v;
}
inline std::vector<recorded> records(const std::string &cls = "") {
    std::lock_guard<std::mutex> g(rec_mutex());
    std::vector<recorded> out;
    for (const auto &r : rec_store())
        if (cls.empty() || r.cls == cls) out.push_back(r);
    return out;
}
inline void rec_reset() {
    std::lock_guard<std::mutex> g(rec_mutex());
    rec_store().clear();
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
    r.sample_id = s->sample_id;
    r.flags = s->flags;
    std::lock_guard<std::mutex> g(rec_mutex());
    rec_store().push_back(std::move(r));
    return 0;
}
inline int64_t rec_event(media_channel *, media_event *) {
    return 0;
}
inline constexpr char kRecYuv[] = "t_rec_yuv";
inline constexpr char kRecNal[] = "t_rec_nal";

inline int64_t rec_entry(media_factory *factory, media_event *event) {
    static const media_channel_class_desc classes[] = {
        {MEDIA_LSTR("t_rec_yuv"), MEDIA_LSTR("pack:video/yuv/420p"), len_str{0, nullptr}, rec_event,
         rec_write<kRecYuv>},
        {MEDIA_LSTR("t_rec_nal"), MEDIA_LSTR("pack:video/h264/nal"), len_str{0, nullptr}, rec_event,
         rec_write<kRecNal>},
    };
    if (media_event_is(event->type, media_ev_create))
        for (const auto &c : classes)
            if (!media_channel_class_create(factory, &c, event)) return -1;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Clips

// An H.264 clip of ffmpeg's test picture: its access units as samples with their format record,
// and ffmpeg's decode of the file (planar 4:2:0 pictures one after another).
struct clip {
    bool ok = false;
    std::string file;
    rtdp_cam::media_track track;
    std::string ref;
    int w = 0;
    int h = 0;
    uint64_t frame_bytes() const { return static_cast<uint64_t>(w) * h + 2 * uint64_t(w / 2) * (h / 2); }
    uint64_t ref_frames() const { return frame_bytes() ? ref.size() / frame_bytes() : 0; }
};

// `frames` pictures of WxH at 25 fps through libx264 without B-pictures, Annex-B; `extra` goes to
// ffmpeg's output options (another pixel format, x264 settings).
inline clip make_clip(const std::string &dir, const std::string &name, int w, int h, int frames,
                      const std::string &extra = "-pix_fmt yuv420p", bool decode = true) {
    clip c;
    c.w = w;
    c.h = h;
    c.file = dir + "/" + name + ".h264";
    int rc = -1;
    test_support::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
                          std::to_string(h) + ":rate=25 -frames:v " + std::to_string(frames) +
                          " -c:v libx264 -preset veryfast -bf 0 " + extra + " -f h264 '" + c.file + "' 2>&1",
                      &rc);
    if (rc != 0 || !rtdp_cam::read_h264_annexb(c.file, 25, &c.track)) return c;
    if (decode) {
        const std::string ref = dir + "/" + name + ".yuv";
        test_support::run("ffmpeg -v error -y -threads 1 -i '" + c.file + "' -f rawvideo -pix_fmt yuv420p '" +
                              ref + "' 2>&1",
                          &rc);
        if (rc != 0) return c;
        c.ref = test_support::read_file(ref);
    }
    c.ok = true;
    return c;
}

// Clips with B pictures, 176 x 144 at 25 fps: x264 (through ffmpeg) at -bf 2 and at -bf 3, in one
// run, each as an Annex-B stream and as the list of its packets with their pts (ffmpeg's framecrc,
// in frames); the access units in decode order with the pts in ms, and ffmpeg's decode in display
// order (only with `decode`). Empty when ffmpeg cannot make them.
struct b_clip {
    clip c;
    std::vector<int64_t> pts;  // of each access unit, decode order
};
inline std::vector<b_clip> make_b_clips(const std::string &dir, int frames, bool decode = true) {
    const int bfs[2] = {2, 3};
    std::string encode = "ffmpeg -v error -y -f lavfi -i testsrc2=size=176x144:rate=25:duration=" +
                         std::to_string(frames / 25.0);
    std::string decode_cmd = "ffmpeg -v error -y";
    std::string decode_out;
    for (int i = 0; i < 2; ++i) {
        const std::string base = dir + "/bf" + std::to_string(bfs[i]);
        encode += " -map 0:v -c:v libx264 -preset veryfast -threads 1 -pix_fmt yuv420p -bf " +
                  std::to_string(bfs[i]) + " -f tee '[f=h264]" + base + ".h264|[f=framecrc]" + base + ".crc'";
        decode_cmd += " -threads 1 -i '" + base + ".h264'";
        decode_out += " -map " + std::to_string(i) + ":v -f rawvideo -pix_fmt yuv420p '" + base + ".yuv'";
    }
    int rc = -1;
    test_support::run(encode + " </dev/null 2>&1", &rc);
    if (rc != 0) return {};
    if (decode) {
        test_support::run(decode_cmd + decode_out + " </dev/null 2>&1", &rc);
        if (rc != 0) return {};
    }
    std::vector<b_clip> out;
    for (int bf : bfs) {
        b_clip b;
        clip &c = b.c;
        const std::string base = dir + "/bf" + std::to_string(bf);
        c.w = 176;
        c.h = 144;
        c.file = base + ".h264";
        if (!rtdp_cam::read_h264_annexb(c.file, 25, &c.track)) return {};
        // Packet lines: stream, dts, pts, duration, size, crc, ...
        std::istringstream crc(test_support::read_file(base + ".crc"));
        for (std::string line; std::getline(crc, line);) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream f(line);
            std::string stream, dts, pts;
            if (std::getline(f, stream, ',') && std::getline(f, dts, ',') && std::getline(f, pts, ','))
                b.pts.push_back(std::stoll(pts) * 40);
        }
        if (decode) c.ref = test_support::read_file(base + ".yuv");
        c.ok = b.pts.size() == c.track.samples.size();
        out.push_back(b);
    }
    return out;
}

inline video_h264_fmt format_of(const clip &c) {
    video_h264_fmt f{};
    std::memcpy(&f, c.track.format.data(), std::min(c.track.format.size(), sizeof f));
    return f;
}

// The visible region of picture `i` of a clip's ffmpeg decode against a W8 x H8 sample: "" when
// equal, else where they first differ.
inline std::string compare_visible(const clip &c, uint64_t i, const std::string &sample) {
    const uint64_t w8 = (c.w + 7) / 8 * 8, h8 = (c.h + 7) / 8 * 8;
    if (sample.size() != w8 * h8 * 3 / 2) return "sample size " + std::to_string(sample.size());
    const char *ref = c.ref.data() + i * c.frame_bytes();
    const uint64_t pw[3] = {uint64_t(c.w), uint64_t(c.w / 2), uint64_t(c.w / 2)};
    const uint64_t ph[3] = {uint64_t(c.h), uint64_t(c.h / 2), uint64_t(c.h / 2)};
    const uint64_t sw[3] = {w8, w8 / 2, w8 / 2};
    const uint64_t sh[3] = {h8, h8 / 2, h8 / 2};
    uint64_t ref_at = 0, s_at = 0;
    for (int p = 0; p < 3; ++p) {
        for (uint64_t r = 0; r < ph[p]; ++r)
            if (std::memcmp(ref + ref_at + r * pw[p], sample.data() + s_at + r * sw[p], pw[p]) != 0)
                return "plane " + std::to_string(p) + " row " + std::to_string(r);
        ref_at += pw[p] * ph[p];
        s_at += sw[p] * sh[p];
    }
    return "";
}

// 4-byte big-endian length, then the unit.
inline std::string unit(const std::string &nal) {
    std::string s(4, '\0');
    const auto n = static_cast<uint32_t>(nal.size());
    s[0] = static_cast<char>(n >> 24);
    s[1] = static_cast<char>(n >> 16);
    s[2] = static_cast<char>(n >> 8);
    s[3] = static_cast<char>(n);
    return s + nal;
}

// The units of a length-prefixed sample (empty on a malformed one).
inline std::vector<std::string> units_of(const std::string &s) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at + 4 <= s.size()) {
        const uint32_t n = (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
                           (uint32_t(uint8_t(s[at + 2])) << 8) | uint8_t(s[at + 3]);
        if (n > s.size() - at - 4) return {};
        out.push_back(s.substr(at + 4, n));
        at += 4 + n;
    }
    return at == s.size() ? out : std::vector<std::string>{};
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
        family = media_factory_create(module, "h264.a", fh264_factory_entry, nullptr);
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
    // A source writing "video/h264/nal" with the record `fmt` (`fmt_len` bytes), an h264_decode
    // channel and a picture recorder, in a group of their own. False when one is missing.
    bool decode_chain(const void *fmt, uint64_t fmt_len, const std::string &decode_params = "") {
        const std::string g = "name=d" + std::to_string(++groups_);
        src = make("t_src", g);
        if (!src) return false;
        in = testkit::src_open(src, "video", "h264/nal", fmt, fmt_len, "fmt.capacity=304");
        decoder = make("h264_decode", g + "\n" + decode_params);
        return in && decoder && make("t_rec_yuv", g);
    }
    // A source writing "video/yuv/420p" pictures of w x h, an h264_encode channel and an H.264
    // recorder in a group of their own.
    bool encode_chain(uint64_t w, uint64_t h, const std::string &encode_params = "") {
        const std::string g = "name=e" + std::to_string(++groups_);
        src = make("t_src", g);
        if (!src) return false;
        const video_yuv_fmt yuv{0, w, h};
        in = testkit::src_open(src, "video", "yuv/420p", &yuv, sizeof yuv);
        encoder = make("h264_encode", g + "\n" + encode_params);
        return in && encoder && make("t_rec_nal", g);
    }
    int64_t write(const std::string &payload, int64_t ts, uint64_t id = 0) {
        testkit::write_spec w;
        w.ostream = in;
        w.time_stamp = ts;
        w.sample_id = id;
        w.size = payload.size();
        w.payload = payload.data();
        return testkit::src_write(src, w);
    }
    // Runs `fn` under the channel's lock.
    template <class F>
    int64_t inside(media_channel *c, F &&fn) {
        return testkit::inside(c, std::forward<F>(fn));
    }

    media_module *module = nullptr;
    media_factory *family = nullptr;
    media_channel *src = nullptr;
    media_ostream *in = nullptr;
    media_channel *decoder = nullptr;
    media_channel *encoder = nullptr;
    std::unique_ptr<test_support::log_capture> log;

  private:
    int groups_ = 0;
};

}  // namespace fh264_test
