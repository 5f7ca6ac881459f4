// Test pieces shared by the file families' tests: a sink family that copies every sample it gets,
// H.264 parameter sets built bit by bit, Annex-B and length-prefixed NAL lists, and media made by
// the ffmpeg command line.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "mcore/test_peer_process.h"
#include "mcore/test_support.h"
#include "mmec/mec_pack_test_support.h"
#include "mmec/standin/standin.h"
#include "mmedia/media_channel.h"
#include "mmedia/media_internal.h"

namespace file_test {

// ---- a sink that keeps copies ---------------------------------------------------------------------

struct sample_copy {
    std::string who;  // the channel's "cap.label", else "cap_sink"
    std::string major, minor;
    std::string format;
    int64_t time_stamp = 0;
    uint64_t flags = 0;
    std::string data;
};

inline std::mutex &cap_mutex() {
    static std::mutex m;
    return m;
}
inline std::vector<sample_copy> &cap_store() {
    static std::vector<sample_copy> v;
    return v;
}
inline std::vector<sample_copy> captured(const std::string &who = "") {
    std::lock_guard<std::mutex> g(cap_mutex());
    std::vector<sample_copy> out;
    for (const auto &s : cap_store())
        if (who.empty() || s.who == who) out.push_back(s);
    return out;
}
inline void cap_reset() {
    std::lock_guard<std::mutex> g(cap_mutex());
    cap_store().clear();
}
// Called with each sample the sink keeps, on the writer's thread, inside the write (set while no
// write runs).
inline std::function<void(const sample_copy &)> &cap_hook() {
    static std::function<void(const sample_copy &)> f;
    return f;
}

inline int64_t cap_on_event(media_channel *, media_event *) {
    return 0;
}
inline int64_t cap_on_write(media_channel *channel, media_istream *, media_sample *s, media_event *) {
    sample_copy c;
    const len_str *label = channel->params ? media_params_get(channel->params, 9, "cap.label") : nullptr;
    c.who = label && label->data ? std::string(label->data, label->len) : "cap_sink";
    if (s->type) {
        c.major.assign(s->type->major.data, s->type->major.len);
        c.minor.assign(s->type->minor.data, s->type->minor.len);
        if (s->type->format) c.format.assign(static_cast<const char *>(s->type->format), s->type->format_len);
    }
    c.time_stamp = s->time_stamp;
    c.flags = s->flags;
    c.data.assign(reinterpret_cast<const char *>(s->data), s->size);
    if (cap_hook()) cap_hook()(c);
    std::lock_guard<std::mutex> g(cap_mutex());
    cap_store().push_back(std::move(c));
    return 0;
}
// Factory entry of the test family "cap.a": one class "cap_sink" taking every video and audio type.
inline int64_t cap_entry(media_factory *factory, media_event *event) {
    if (media_event_is(event->type, media_ev_create)) {
        static const media_channel_class_desc d{MEDIA_LSTR("cap_sink"), MEDIA_LSTR("pack:video/*,audio/*"),
                                                len_str{0, nullptr}, cap_on_event, cap_on_write};
        return media_channel_class_create(factory, &d, event) ? 0 : -1;
    }
    return 0;
}

// ---- bytes ------------------------------------------------------------------------------------------

inline std::string be32(uint64_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
    return s;
}
// NAL units behind 4-byte lengths (the "h264/nal" sample form).
inline std::string length_prefixed(const std::vector<std::string> &nals) {
    std::string out;
    for (const auto &n : nals) out += be32(n.size()) + n;
    return out;
}
// The NAL units of a length-prefixed payload (a length running past the end stops the walk).
inline std::vector<std::string> split_prefixed(const std::string &d) {
    std::vector<std::string> out;
    for (size_t p = 0; p + 4 <= d.size();) {
        const uint64_t n = (uint64_t(uint8_t(d[p])) << 24) | (uint64_t(uint8_t(d[p + 1])) << 16) |
                           (uint64_t(uint8_t(d[p + 2])) << 8) | uint8_t(d[p + 3]);
        if (n > d.size() - p - 4) break;
        out.push_back(d.substr(p + 4, n));
        p += 4 + n;
    }
    return out;
}
// The NAL units of an Annex-B stream (zero bytes in front of a start code belong to it).
inline std::vector<std::string> split_annexb(const std::string &d) {
    std::vector<std::string> out;
    size_t start = std::string::npos;
    for (size_t i = 0; i + 3 <= d.size();) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                while (end > start && d[end - 1] == 0) --end;
                if (end > start) out.push_back(d.substr(start, end - start));
            }
            i += 3;
            start = i;
            continue;
        }
        ++i;
    }
    if (start != std::string::npos) {
        size_t end = d.size();
        while (end > start && d[end - 1] == 0) --end;
        if (end > start) out.push_back(d.substr(start, end - start));
    }
    return out;
}

// Exp-Golomb bit writer for parameter sets.
class bit_writer {
  public:
    void bits(uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
    }
    void ue(uint64_t v) {
        const uint64_t x = v + 1;
        int n = 0;
        while ((x >> n) > 1) ++n;
        bits(0, n);
        bits(x, n + 1);
    }
    // The RBSP trailing bits; emulation prevention added.
    std::string finish() {
        bit(1);
        while (n_ % 8) bit(0);
        std::string out;
        int zeros = 0;
        for (uint8_t b : bytes_) {
            if (zeros >= 2 && b <= 3) {
                out += '\x03';
                zeros = 0;
            }
            out += static_cast<char>(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }

  private:
    void bit(uint64_t b) {
        if (n_ % 8 == 0) bytes_.push_back(0);
        if (b) bytes_.back() |= static_cast<uint8_t>(0x80 >> (n_ % 8));
        ++n_;
    }
    std::vector<uint8_t> bytes_;
    uint64_t n_ = 0;
};

// A baseline SPS NAL unit (header byte first) for a picture of width × height pixels (even sizes;
// sizes that are no multiple of 16 are cropped).
inline std::string sps_nal(uint64_t width, uint64_t height) {
    bit_writer w;
    w.bits(66, 8);  // profile_idc: baseline
    w.bits(0xC0, 8);
    w.bits(40, 8);  // level 4.0
    w.ue(0);        // seq_parameter_set_id
    w.ue(0);        // log2_max_frame_num_minus4
    w.ue(2);        // pic_order_cnt_type
    w.ue(1);        // max_num_ref_frames
    w.bits(0, 1);   // gaps_in_frame_num_value_allowed_flag
    const uint64_t mbw = (width + 15) / 16, mbh = (height + 15) / 16;
    w.ue(mbw - 1);
    w.ue(mbh - 1);
    w.bits(1, 1);  // frame_mbs_only_flag
    w.bits(1, 1);  // direct_8x8_inference_flag
    const bool crop = mbw * 16 != width || mbh * 16 != height;
    w.bits(crop, 1);
    if (crop) {
        w.ue(0);
        w.ue((mbw * 16 - width) / 2);
        w.ue(0);
        w.ue((mbh * 16 - height) / 2);
    }
    w.bits(0, 1);  // vui_parameters_present_flag
    return "\x67" + w.finish();
}
inline std::string pps_nal() {
    return std::string("\x68\xce\x38\x80", 4);
}
// A slice-like unit of a type: the header byte and `n` bytes of a pattern without zero bytes.
inline std::string slice_nal(int type, size_t n, int seed) {
    std::string s(1, static_cast<char>(type == 5 ? 0x65 : 0x41));
    for (size_t i = 0; i < n; ++i) s += static_cast<char>(1 + (seed * 31 + i * 7) % 250);
    return s;
}

// ---- ffmpeg -------------------------------------------------------------------------------------------

// H.264 baseline without B-frames, one IDR a second with SPS and PPS in front of each, at 25 fps.
inline bool make_h264(const std::string &path, const std::string &size, double seconds) {
    int rc = 0;
    test_support::run("ffmpeg -v error -y -f lavfi -i testsrc=size=" + size + ":rate=25 -t " +
                          std::to_string(seconds) +
                          " -c:v libx264 -profile:v baseline -bf 0 -g 25 -keyint_min 25 -sc_threshold 0 "
                          "-pix_fmt yuv420p -x264-params repeat-headers=1 -f h264 '" +
                          path + "' 2>&1",
                      &rc);
    return rc == 0 && test_support::exists(path);
}
// AAC-LC, 16 kHz mono, ADTS.
inline bool make_adts(const std::string &path, double seconds) {
    int rc = 0;
    test_support::run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=16000 -t " +
                          std::to_string(seconds) + " -c:a aac -ac 1 -f adts '" + path + "' 2>&1",
                      &rc);
    return rc == 0 && test_support::exists(path);
}
// The packet times (s) of a file's first stream of a kind ("v" or "a"), in the file's order.
inline std::vector<double> packet_times(const std::string &file, const char *kind) {
    std::vector<double> out;
    for (const auto &l : test_support::lines_of(
             test_support::run("ffprobe -v error -select_streams " + std::string(kind) +
                               " -show_entries packet=pts_time -of csv=p=0 " + test_support::shq(file))))
        if (!l.empty() && l != "N/A") out.push_back(std::atof(l.c_str()));
    return out;
}
// The frame hashes of a stream (the md5 column of ffmpeg's framemd5 lines), empty on failure.
inline std::vector<std::string> frame_hashes(const std::string &input, const std::string &opts = "",
                                             const std::string &map = "0:v") {
    int rc = 0;
    const std::string out = test_support::run(
        "ffmpeg -v error " + opts + " -i '" + input + "' -map " + map + " -f framemd5 - 2>/dev/null", &rc);
    std::vector<std::string> h;
    if (rc != 0) return h;
    for (const auto &line : test_support::lines_of(out)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t c = line.rfind(',');
        if (c != std::string::npos) h.push_back(line.substr(c + 1));
    }
    for (auto &x : h)
        while (!x.empty() && x[0] == ' ') x.erase(0, 1);
    return h;
}

// ---- engines ---------------------------------------------------------------------------------------------

// An engine (made with mec_create) whose module runs the stand-in families but for the real ones
// given by their place in the engine's order; its app records every event and pack. Everything
// goes at the end of the object's life, and the production table comes back.
class engine_run {
  public:
    engine_run() = default;
    engine_run(const engine_run &) = delete;
    engine_run &operator=(const engine_run &) = delete;
    ~engine_run() { stop(); }
    // `desc`: the engine's description (the module's settings live there).
    bool start(const std::vector<std::pair<uint64_t, media_factory_entry_fn>> &real,
               const std::string &settings = "",
               const std::string &desc = "{canvas:{type:'none'},speaker:{type:'none'}}") {
        standin::reset();
        for (uint64_t i = 0; i < mec_family_counts; ++i) table_[i] = standin::families[i];
        for (const auto &r : real) table_[r.first].entry = r.second;
        if (mec__families_set(table_) != 0) return false;
        const mec_create_desc d = app.desc(desc);
        const len_str p{settings.size(), const_cast<char *>(settings.data())};
        engine = mec_create(&d, settings.empty() ? nullptr : &p);
        return engine != nullptr;
    }
    void stop() {
        if (engine) {
            EXPECT_EQ(mec_destroy(engine), 0);
        }
        engine = nullptr;
        mec__families_set(nullptr);
    }
    int64_t chl(const std::string &text) { return mec_test::chl_create(engine, text); }
    // The media channel of a chl's first source or destination, held (graph_release lets it go).
    media_channel *channel_of(int64_t chl_id, bool source) {
        mec__lock_guard g(MLOG_AT);
        mec_chl *c = mec__chl_find(engine, chl_id);
        channel_ref *r = c ? (source ? c->srcs : c->dsts) : nullptr;
        media_channel *ch = r ? r->channel : nullptr;
        if (ch) mec__graph_hold(ch);
        return ch;
    }
    static void graph_release(media_channel *c) {
        if (c) mec__graph_release(c);
    }
    // media_channel_ctrl on a chl's source channel; the answers land in `answers` (text form).
    int64_t source_ctrl(int64_t chl_id, const std::string &sub, const std::string &params = "",
                        std::string *answers = nullptr) {
        media_channel *c = channel_of(chl_id, true);
        if (!c) return -100;
        media_params *p = media_params_create(params.size(), params.data());
        const int64_t r = media_channel_ctrl(c, sub.size(), sub.data(), c, nullptr, p, nullptr);
        if (answers) {
            std::string buf(8192, '\0');
            const int64_t n = media_params_2_desc(p, buf.data(), static_cast<int64_t>(buf.size()));
            answers->assign(buf.data(), n > 0 ? static_cast<size_t>(n) : 0);
        }
        media_params_destroy(p);
        graph_release(c);
        return r;
    }
    mec_test::pack_app app;
    mec_obj *engine = nullptr;

  private:
    mec_family table_[mec_family_counts]{};
};

// The value of `key` in a parameter text ("<none>" when absent).
inline std::string answer_of(const std::string &text, const std::string &key) {
    for (const auto &line : test_support::lines_of(text)) {
        std::string l = line;
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (l.rfind(key + "=", 0) == 0) return l.substr(key.size() + 1);
    }
    return "<none>";
}

}  // namespace file_test
