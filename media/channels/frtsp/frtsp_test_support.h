// Test pieces of the RTSP family: a media graph with the family (its listener on a free loopback
// port), the graph's test kit and a copying sink; a module handler that names the server channels
// by their path (as the engine's virtual hosts do) and keeps every control request; synthetic
// H.264 and AAC; and a scripted RTSP client on a TCP connection with RTP interleaved.
#pragma once
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fh264file/fh264file_test_support.h"
#include "frtsp/_frtsp.h"
#include "frtsp/frtsp_utils.h"
#include "mcore/loopback_port.h"
#include "mcore/test_peer_process.h"
#include "mcore/test_support.h"
#include "mmedia/media_format.h"
#include "mmedia/media_handle.h"
#include "mmedia/media_test_support.h"
#include "mmedia_format/audio_aac.h"
#include "mrtsp/rtsp_internal.h"

namespace frtsp_test {

using file_test::length_prefixed;

// A thread that runs `fn(i)` for i = 0.. up to `counts` times, `pause_ms` apart, until stopped;
// stopped and joined when it goes out of scope (also when an assertion ends the test early).
class feeder {
  public:
    template <class Fn>
    feeder(int counts, int pause_ms, Fn fn)
        : thread_([this, counts, pause_ms, fn] {
              for (int i = 0; i < counts && !stop_; ++i) {
                  fn(i);
                  std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
              }
          }) {}
    ~feeder() { stop(); }
    feeder(const feeder &) = delete;
    feeder &operator=(const feeder &) = delete;
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- control requests seen by the module handler ------------------------------------------------

struct notice {
    const media_channel *channel = nullptr;  // the channel the request was aimed at
    std::string sub;
    std::string target_major;  // of the output stream it was aimed at, if any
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

// Server channels refused by the module handler (as an engine without a fitting host does).
inline std::atomic<bool> &refuse_server_channels() {
    static std::atomic<bool> v{false};
    return v;
}

inline bool class_is(const media_channel *c, const char *prefix) {
    return c && c->channel_class && c->channel_class->name.data &&
           std::strncmp(c->channel_class->name.data, prefix, std::strlen(prefix)) == 0;
}

// The module handler: a server channel joins the group of its path; every "ctrl" is kept.
inline int64_t module_on_event(media_channel *channel, media_event *event) {
    if (media_event_is(event->type, media_ev_create) && event->target == channel &&
        class_is(channel, "rtsp_server_")) {
        if (refuse_server_channels()) return -1;
        const len_str *src = media_params_get(channel->params, 3, "src");
        if (src && src->len && !media_params_get(channel->params, 4, "name"))
            media_params_set(channel->params, 4, "name", src->len, src->data);
        return 0;
    }
    if (media_event_is(event->type, media_ev_ctrl)) {
        notice n;
        n.channel = channel;
        n.sub.assign(event->sub.data ? event->sub.data : "", event->sub.len);
        if (media_object_kind_of(event->target) == media_kind_ostream) {
            const auto *os = static_cast<const media_ostream *>(event->target);
            if (os->type) n.target_major.assign(os->type->major.data, os->type->major.len);
        }
        if (event->params) {
            const media_param *x = event->params->params;
            for (uint64_t i = 0; x && i < event->params->counts; ++i, x = x->next)
                n.params[std::string(x->key.data, x->key.len)] = std::string(x->value.data, x->value.len);
        }
        std::lock_guard<std::mutex> g(notice_mutex());
        notice_store().push_back(std::move(n));
    }
    return 0;
}

// ---- synthetic media ------------------------------------------------------------------------------

inline const std::string &sps() {
    static const std::string s = file_test::sps_nal(320, 240);
    return s;
}
inline const std::string &pps() {
    static const std::string s = file_test::pps_nal();
    return s;
}
inline video_h264_fmt video_format(bool with_sets = true) {
    video_h264_fmt f{};
    f.fps = 25;
    if (with_sets) {
        f.sps_len = sps().size();
        std::memcpy(f.sps, sps().data(), sps().size());
        f.pps_len = pps().size();
        std::memcpy(f.pps, pps().data(), pps().size());
    }
    return f;
}
inline audio_aac_fmt audio_format() {
    audio_aac_fmt f{};
    f.sample_rate = 16000;
    f.sample_bits = 16;
    f.config_len = 2;
    f.config[0] = 0x14;  // AAC LC, 16000 Hz, mono
    f.config[1] = 0x08;
    return f;
}
// Frame n: parameter sets and an IDR slice when `key`, else a P slice; its bytes carry n.
inline std::string video_au(uint64_t n, bool key, size_t size = 40) {
    const std::string slice = file_test::slice_nal(key ? 5 : 1, size, static_cast<int>(n));
    return key ? length_prefixed({sps(), pps(), slice}) : length_prefixed({slice});
}
// An ADTS frame (7-byte header, no CRC) of `payload` bytes carrying n.
inline std::string adts_frame(uint64_t n, size_t payload = 20) {
    std::string p(payload, '\0');
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(0x21 + (n * 7 + i) % 200);
    uint8_t h[7];
    mfmt_audio_aac_adts_header_encode(h, 0, 0, 1, 16000, 1, p.size());
    return std::string(reinterpret_cast<char *>(h), 7) + p;
}
inline std::string base64(const std::string &s) {
    static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= s.size(); i += 3) {
        const uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
        for (int k2 = 18; k2 >= 0; k2 -= 6) out += k[(v >> k2) & 63];
    }
    if (s.size() - i == 1) {
        const uint32_t v = uint8_t(s[i]) << 16;
        out += k[(v >> 18) & 63];
        out += k[(v >> 12) & 63];
        out += "==";
    } else if (s.size() - i == 2) {
        const uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
        out += k[(v >> 18) & 63];
        out += k[(v >> 12) & 63];
        out += k[(v >> 6) & 63];
        out += '=';
    }
    return out;
}
inline std::string hex(const std::string &s) {
    static const char k[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += k[c >> 4];
        out += k[c & 15];
    }
    return out;
}
// A description with a video line (sprop-parameter-sets as given, none when empty) and an
// mpeg4-generic audio line with the configuration "1408" (AAC LC, 16 kHz, mono).
inline std::string description(const std::string &sprop, bool audio = true) {
    std::string s =
        "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=t\r\nt=0 0\r\n"
        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
    if (!sprop.empty()) s += "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=" + sprop + "\r\n";
    s += "a=control:trackID=1\r\n";
    if (audio)
        s += "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/16000/1\r\n"
             "a=fmtp:97 streamtype=5;profile-level-id=15;mode=AAC-hbr;sizelength=13;indexlength=3;"
             "indexdeltalength=3;config=1408\r\na=control:trackID=2\r\n";
    return s;
}

// ---- a scripted RTSP client -------------------------------------------------------------------------

// One TCP connection to the family's listener; replies read with their bodies, interleaved frames
// collected on the way. Every wait is bounded.
class rtsp_conn {
  public:
    explicit rtsp_conn(uint16_t port) : port_(port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~rtsp_conn() {
        if (fd_ >= 0) close(fd_);
    }
    rtsp_conn(const rtsp_conn &) = delete;
    rtsp_conn &operator=(const rtsp_conn &) = delete;

    bool ok() const { return fd_ >= 0; }
    std::string url(const std::string &path) const {
        return "rtsp://127.0.0.1:" + std::to_string(port_) + path;
    }
    bool send_text(const std::string &t) {
        size_t done = 0;
        while (done < t.size()) {
            const ssize_t n = ::send(fd_, t.data() + done, t.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // A request with a CSeq (and the session once known), then its reply; empty when none came.
    std::string request(const std::string &method, const std::string &uri, const std::string &headers = "",
                        const std::string &body = "", int ms = 5000) {
        std::string t = method + " " + uri + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n";
        if (!session.empty()) t += "Session: " + session + "\r\n";
        t += headers;
        if (!body.empty()) t += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        t += "\r\n" + body;
        if (!send_text(t)) return "";
        std::string r = reply(ms);
        const size_t at = r.find("Session: ");
        if (session.empty() && at != std::string::npos) {
            const size_t end = r.find_first_of(";\r", at + 9);
            session = r.substr(at + 9, end - at - 9);
        }
        return r;
    }
    // Plays the path over TCP: DESCRIBE, SETUP of both tracks (interleaved 0-1, 2-3), PLAY.
    // The DESCRIBE reply's body, or empty on any failure.
    std::string play(const std::string &path, bool audio = true, int ms = 5000) {
        const std::string d = request("DESCRIBE", url(path), "Accept: application/sdp\r\n", "", ms);
        if (d.find("RTSP/1.0 200") != 0) return "";
        const std::string base = url(path) + "/";
        if (request("SETUP", base + "trackID=1", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
                .find("RTSP/1.0 200") != 0)
            return "";
        if (audio &&
            request("SETUP", base + "trackID=2", "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n")
                    .find("RTSP/1.0 200") != 0)
            return "";
        if (request("PLAY", url(path), "Range: npt=0.000-\r\n").find("RTSP/1.0 200") != 0) return "";
        return body_of(d);
    }
    static std::string body_of(const std::string &reply) {
        const size_t at = reply.find("\r\n\r\n");
        return at == std::string::npos ? "" : reply.substr(at + 4);
    }
    // The next reply (status line, headers and Content-Length body); empty after `ms`.
    std::string reply(int ms = 5000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            take_frames();
            const size_t end = buf_.find("\r\n\r\n");
            if (end != std::string::npos && buf_.compare(0, 5, "RTSP/") == 0) {
                size_t len = 0;
                const size_t cl = buf_.find("Content-Length: ");
                if (cl != std::string::npos && cl < end) len = std::stoul(buf_.substr(cl + 16));
                if (buf_.size() >= end + 4 + len) {
                    std::string r = buf_.substr(0, end + 4 + len);
                    buf_.erase(0, end + 4 + len);
                    return r;
                }
            }
            if (!fill(until)) return "";
        }
    }
    // Waits until `n` interleaved frames of `channel` (-1: any) have come.
    bool wait_frames(size_t n, int channel = -1, int ms = 5000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            take_frames();
            if (count(channel) >= n) return true;
            if (!fill(until)) return false;
        }
    }
    // Reads what comes for `ms` (frames kept).
    void drain(int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (fill(until)) take_frames();
        take_frames();
    }
    // Whether the server closed the connection within `ms`.
    bool closed_by_peer(int ms = 5000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!eof_) {
            if (!fill(until)) break;
            take_frames();
        }
        return eof_;
    }
    size_t count(int channel) const {
        size_t n = 0;
        for (const auto &f : frames) n += channel < 0 || f.first == channel;
        return n;
    }
    void shut() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    std::string session;
    std::vector<std::pair<int, std::string>> frames;  // interleaved channel id, RTP packet

  private:
    bool fill(std::chrono::steady_clock::time_point until) {
        if (fd_ < 0 || eof_) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) return true;
        char b[65536];
        const ssize_t n = recv(fd_, b, sizeof b, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buf_.append(b, static_cast<size_t>(n));
        return true;
    }
    void take_frames() {
        while (buf_.size() >= 4 && buf_[0] == '$') {
            const size_t len = (uint8_t(buf_[2]) << 8) | uint8_t(buf_[3]);
            if (buf_.size() < 4 + len) return;
            frames.emplace_back(uint8_t(buf_[1]), buf_.substr(4, len));
            buf_.erase(0, 4 + len);
        }
    }
    uint16_t port_;
    int fd_ = -1;
    bool eof_ = false;
    int cseq_ = 0;
    std::string buf_;
};

// NAL type of an RTP packet's payload (12-byte header), the FU-A's original type for fragments.
inline int rtp_nal_type(const std::string &p) {
    if (p.size() < 13) return -1;
    const int t = uint8_t(p[12]) & 0x1F;
    if (t == 28 && p.size() > 13) return uint8_t(p[13]) & 0x1F;
    return t;
}

// "capv.a": sinks that copy what they get (file_test::captured) and read one kind of video only:
// "cap_nal_sink" ("h264/nal" and AAC) and "cap_rtp_sink" ("h264/rtp" and AAC).
inline int64_t capv_entry(media_factory *factory, media_event *event) {
    if (!media_event_is(event->type, media_ev_create)) return 0;
    static const media_channel_class_desc k[2] = {
        {MEDIA_LSTR("cap_nal_sink"), MEDIA_LSTR("pack:video/h264/nal,audio/aac/adts"), len_str{0, nullptr},
         file_test::cap_on_event, file_test::cap_on_write},
        {MEDIA_LSTR("cap_rtp_sink"), MEDIA_LSTR("pack:video/h264/rtp,audio/aac/adts"), len_str{0, nullptr},
         file_test::cap_on_event, file_test::cap_on_write},
    };
    for (const auto &d : k)
        if (!media_channel_class_create(factory, &d, event)) return -1;
    return 0;
}

// ---- the graph ---------------------------------------------------------------------------------------

class graph : public ::testing::Test {
  protected:
    void SetUp() override {
        testkit::reset();
        file_test::cap_reset();
        notices_reset();
        refuse_server_channels() = false;
        log = std::make_unique<test_support::log_capture>();
        port = test_support::free_loopback_port();
        ASSERT_NE(port, 0);
        conf = "rtsp.net.port=" + std::to_string(port) + "\n" + extra_settings();
        const media_module_desc d{conf.size(), conf.c_str(), module_on_event};
        module = media_module_create(&d);
        ASSERT_NE(module, nullptr);
        ASSERT_NE(media_factory_create(module, "testkit.a", testkit_factory_entry, nullptr), nullptr);
        ASSERT_NE(media_factory_create(module, "cap.a", file_test::cap_entry, nullptr), nullptr);
        ASSERT_NE(media_factory_create(module, "capv.a", capv_entry, nullptr), nullptr);
        family = media_factory_create(module, "frtsp.a", frtsp_factory_entry, nullptr);
        ASSERT_NE(family, nullptr) << log->all();
        ASSERT_TRUE(test_support::eventually([&] { return test_support::port_listening(port); }, 5000));
    }
    void TearDown() override {
        if (module) {
            EXPECT_EQ(media_module_destroy(module), 0);
        }
        module = nullptr;
        for (int k = 0; k < media_kind_counts; ++k)
            EXPECT_EQ(media_test::live(k), 0u) << media_object_kinds[k].name.data;
        EXPECT_EQ(media_handle_counts(media_handle_family("rtsp")), 0u);
        if (std::getenv("FRTSP_TEST_LOG")) std::fputs(log->all().c_str(), stdout);
        log.reset();
        file_test::cap_reset();
        notices_reset();
        refuse_server_channels() = false;
        testkit::reset();
    }
    virtual std::string extra_settings() { return ""; }

    frtsp_factory_data *fd() const { return frtsp_factory_data_of(family); }
    rtsp_mod *rtsp() const { return fd() ? fd()->module : nullptr; }
    uint64_t active_sessions() {
        std::lock_guard<std::mutex> g(rtsp()->lock);
        return rtsp()->active_counts;
    }
    media_channel *make(const char *cls, const std::string &params) {
        return testkit::channel_create(module, cls, params);
    }
    media_channel_class *frtsp_class(int slot) const { return fd()->classes[slot]; }
    // The channels of a class of the family (in creation order).
    std::vector<media_channel *> channels_of(int slot) {
        std::vector<media_channel *> out;
        media__global_guard g(MLOG_AT);
        media_channel_class *cls = frtsp_class(slot);
        media_channel *c = cls->channels;
        for (uint64_t i = 0; c && i < cls->channel_counts; ++i, c = c->class_next)
            if (media__channel_live(c)) out.push_back(c);
        return out;
    }
    size_t channel_counts(int slot) { return channels_of(slot).size(); }
    // The channel of a class once it is made and has `inputs` linked input streams (`outputs` output
    // streams), or null when that did not happen within 5 s.
    media_channel *ready_channel(int slot, uint64_t inputs, uint64_t outputs = 0) {
        media_channel *found = nullptr;
        test_support::eventually(
            [&] {
                media__global_guard g(MLOG_AT);
                media_channel_class *cls = frtsp_class(slot);
                media_channel *c = cls->channels;
                for (uint64_t i = 0; c && i < cls->channel_counts; ++i, c = c->class_next)
                    if (media__channel_live(c) && c->obj.data && c->istream_linked_counts >= inputs &&
                        c->ostream_counts >= outputs)
                        found = c;
                return found != nullptr;
            },
            5000);
        return found;
    }

    // A source of synthetic samples in a group.
    struct source {
        media_channel *channel = nullptr;
        media_ostream *video = nullptr;
        media_ostream *audio = nullptr;
    };
    source make_source(const std::string &group, bool video = true, bool audio = true,
                       bool video_sets = true) {
        source s;
        s.channel = make("t_src", "name=" + group + "\nt.label=src");
        EXPECT_NE(s.channel, nullptr);
        if (!s.channel) return s;
        const video_h264_fmt vf = video_format(video_sets);
        const audio_aac_fmt af = audio_format();
        if (video) s.video = testkit::src_open(s.channel, "video", "h264/nal", &vf, sizeof vf);
        if (audio) s.audio = testkit::src_open(s.channel, "audio", "aac/adts", &af, sizeof af);
        return s;
    }
    static int64_t write(const source &s, bool video, const std::string &payload, int64_t ts,
                         bool key = false) {
        testkit::write_spec w;
        w.ostream = video ? s.video : s.audio;
        w.time_stamp = ts;
        w.flags = key ? uint64_t{media_sample_flag_key} : uint64_t{0};
        w.size = payload.size();
        w.payload = payload.data();
        testkit::src_write(s.channel, w);
        return w.result;
    }
    // A sink of a group that keeps copies of what it gets, under `label`.
    media_channel *make_sink(const std::string &group, const std::string &label) {
        return make("cap_sink", "name=" + group + "\ncap.label=" + label);
    }

    media_module *module = nullptr;
    media_factory *family = nullptr;
    uint16_t port = 0;
    std::string conf;
    std::unique_ptr<test_support::log_capture> log;
};

}  // namespace frtsp_test
