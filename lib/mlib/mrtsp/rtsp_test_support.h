// Test kit of the RTSP module: a recorder of the module's callbacks, a fake RTSP server on a
// loopback socket that the test thread drives together with rtsp_mod_wait, and a fake clock.
// Only for tests.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "mcore/mtime.h"
#include "mrtsp/rtsp_internal.h"

namespace rtsp_test {

// What the callbacks of the module saw. A session's ref points at its recorder.
struct recorder {
    struct media {
        std::string format;
        std::vector<uint8_t> data;
        uint64_t ts;
    };
    // Guards the four lists below, since the callbacks append to them under it and count() and
    // of() read them under it. The on_media hook is not covered, so set it before media can
    // arrive.
    std::mutex lock;
    std::vector<media> got;
    std::vector<std::string> closes;  // url of each on_close
    // Runs parallel to closes: on_close appends to both under one lock, so causes[i] belongs to
    // closes[i].
    std::vector<uint32_t> causes;     // rtsp_session_close_cause in each on_close
    std::vector<std::string> ctrls;   // method of each on_ctrl
    // Called inside on_media_data after recording (may destroy the session).
    std::function<void(rtsp_session *)> on_media;

    size_t count(const std::string &format) {
        std::lock_guard<std::mutex> g(lock);
        size_t n = 0;
        for (auto &m : got) n += m.format == format;
        return n;
    }
    // Returns copies, so the caller can inspect the payloads after the lock is released, while
    // later callbacks keep appending to got.
    std::vector<media> of(const std::string &format) {
        std::lock_guard<std::mutex> g(lock);
        std::vector<media> out;
        for (auto &m : got)
            if (m.format == format) out.push_back(m);
        return out;
    }
};

inline recorder *rec_of(rtsp_session *s) {
    return static_cast<recorder *>(rtsp_session_get_ref(s));
}

inline int on_media(rtsp_session *s, const uint8_t *d, uint64_t len, uint64_t ts, len_str f) {
    recorder *r = rec_of(s);
    if (!r) return 0;
    {
        // The lock lives in its own block so that it is released before the hook runs. A hook that
        // calls count() or of() would otherwise lock the same non-recursive mutex twice and
        // deadlock.
        std::lock_guard<std::mutex> g(r->lock);
        r->got.push_back({std::string(f.data, f.len), std::vector<uint8_t>(d, d + len), ts});
    }
    // This has to stay the last use of s, because the hook may have destroyed the session by the
    // time it returns.
    if (r->on_media) r->on_media(s);
    return 0;
}
// Answers -1 to every request and records nothing. A test that wants another answer replaces
// on_req_server_play or on_req_server_record in the result of params().
inline int on_req(rtsp_session *, len_str) {
    return -1;
}
inline int on_close(rtsp_session *s, len_str url) {
    if (recorder *r = rec_of(s)) {
        std::lock_guard<std::mutex> g(r->lock);
        r->closes.emplace_back(url.data, url.len);
        r->causes.push_back(rtsp_session_close_cause(s));
    }
    return 0;
}
inline int on_ctrl(rtsp_session *s, const rtsp_ctrl *c) {
    if (recorder *r = rec_of(s)) {
        std::lock_guard<std::mutex> g(r->lock);
        r->ctrls.emplace_back(c->method.data, c->method.len);
    }
    return 0;
}

inline rtsp_mod_params params(uint64_t port = 0, uint64_t sessions = 0) {
    // Value-initialised, so each field not assigned below stays zero or null.
    rtsp_mod_params p{};
    p.udp_min = 0;
    p.udp_max = 0;
    p.port = port;
    p.max_sessions = sessions;
    p.on_media_data_client_play = on_media;
    p.on_media_data_server_record = on_media;
    p.on_req_server_play = on_req;
    p.on_req_server_record = on_req;
    p.on_close_server_play = on_close;
    p.on_close_server_record = on_close;
    p.on_close_client_play = on_close;
    p.on_close_client_record = on_close;
    p.on_ctrl_server_play = on_ctrl;
    p.on_ctrl_client_record = on_ctrl;
    return p;
}

inline rtsp_session_desc desc(const std::string &url, recorder *r, const char *mode = "play") {
    rtsp_session_desc d{};
    // The ref flag is set only together with a recorder. Without one the callbacks find no
    // recorder and return 0 without recording.
    d.flags = rtsp_desc_url | (r ? uint64_t{rtsp_desc_ref} : uint64_t{0});
    d.url = len_str_slice(url.data(), url.size());
    d.mode = len_str_of(mode);
    d.ref = r;
    return d;
}

// Takes the descriptor by value, so the result of desc() can be passed straight in and still has
// an address to hand to the module.
inline rtsp_session *open_session(rtsp_mod *mod, rtsp_session_desc d) {
    return rtsp_session_create(mod, &d);
}

// A fake clock: mtime_tick_ms reads `ms`, which starts at the same time in every test.
struct fake_clock {
    static constexpr int64_t k_start = 1700000000000;
    // The time is a function-local static because source() is a plain function pointer with no
    // object to read from. All fake_clock objects therefore share one time.
    static std::atomic<int64_t> &ms() {
        static std::atomic<int64_t> v{k_start};
        return v;
    }
    // Splits milliseconds into seconds and microseconds: 1700000000123 gives sec 1700000000 and
    // usec 123000.
    static void source(int64_t *sec, int64_t *usec) {
        const int64_t t = ms().load();
        *sec = t / 1000;
        *usec = t % 1000 * 1000;
    }
    fake_clock() {
        // Reset before the source is installed, so the module cannot read the time an earlier test
        // left behind.
        ms() = k_start;
        mtime_source_set(source);
    }
    ~fake_clock() { mtime_source_set(nullptr); }
    void advance(int64_t d) { ms() += d; }
};

// One RTSP request as the fake server read it.
struct request {
    // Keeps the line break of the last header but not the blank line. header() relies on this, as
    // it looks for a line break to end each value.
    std::string text;  // start line and headers
    std::string body;
    std::string method() const { return text.substr(0, text.find(' ')); }
    std::string uri() const {
        const size_t a = text.find(' ') + 1;
        return text.substr(a, text.find(' ', a) - a);
    }
    // A header's value, "" when absent.
    std::string header(const std::string &name) const {
        size_t pos = 0;
        // The first match is the end of the start line, so the start line itself is never taken
        // for a header. Names compare without case, the colon stops "Content" from matching
        // "Content-Length", and the first matching header wins.
        while ((pos = text.find("\r\n", pos)) != std::string::npos) {
            pos += 2;
            if (strncasecmp(text.c_str() + pos, (name + ":").c_str(), name.size() + 1) == 0) {
                size_t v = pos + name.size() + 1;
                while (text[v] == ' ') ++v;
                return text.substr(v, text.find("\r\n", v) - v);
            }
        }
        return "";
    }
    // Unlike header(), this compares case exactly, and it also tells a header with an empty value
    // from an absent one.
    bool has(const std::string &name) const { return text.find("\r\n" + name + ":") != std::string::npos; }
    long cseq() const { return std::atol(header("CSeq").c_str()); }
};

// A listening loopback socket and the one connection the client under test makes to it. Every
// wait runs rtsp_mod_wait of the module, so the client makes progress in the same thread.
struct fake_server {
    int listen_fd = -1;
    int fd = -1;
    uint16_t port = 0;
    std::string in;  // bytes received and not yet taken
    rtsp_mod *mod = nullptr;

    explicit fake_server(rtsp_mod *m) : mod(m) {
        listen_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        // The port stays 0, so the kernel picks a free one and tests do not collide over a fixed
        // number. getsockname below then reads back which port it was.
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t l = sizeof a;
        getsockname(listen_fd, reinterpret_cast<sockaddr *>(&a), &l);
        port = ntohs(a.sin_port);
        // The backlog lets the kernel complete the client's connect before pump() accepts it,
        // which matters because client and server share one thread.
        listen(listen_fd, 8);
    }
    ~fake_server() {
        if (fd >= 0) close(fd);
        if (listen_fd >= 0) close(listen_fd);
    }
    std::string url(const std::string &path = "/x", const char *scheme = "rtsp") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path;
    }
    // The module runs first, so whatever it connects or sends in this step can be picked up by the
    // accept and the reads below.
    void pump(int ms = 2) {
        if (mod) rtsp_mod_wait(mod, static_cast<uint64_t>(ms));
        // Only one connection is held at a time; further ones wait in the backlog while fd is set.
        if (fd < 0) {
            pollfd p{listen_fd, POLLIN, 0};
            if (poll(&p, 1, 0) == 1) {
                fd = accept(listen_fd, nullptr, nullptr);
                // Without this the read loop below would block once the data ran out, and the
                // client in the same thread could never send more.
                fcntl(fd, F_SETFL, O_NONBLOCK);
            }
        }
        if (fd >= 0) {
            char buf[65536];
            for (;;) {
                const ssize_t n = recv(fd, buf, sizeof buf, 0);
                // Ends on no data, on an error and on a close by the peer alike. The socket stays
                // open, so closed() can tell these apart later.
                if (n <= 0) break;
                in.append(buf, static_cast<size_t>(n));
            }
        }
    }
    // Pumps until cond holds or `ms` passed (wall time, bounded).
    bool until(const std::function<bool()> &cond, int ms = 3000) {
        // Uses the steady clock, so a fake_clock that stands still or jumps does not affect the
        // limit.
        const auto t0 = std::chrono::steady_clock::now();
        // The condition is tested before the first pump, so one that already holds returns without
        // running the module. It is also tested after the last pump, and never again once it was
        // true, which next() needs because its condition consumes input.
        while (!cond()) {
            if (std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(ms)) return false;
            pump();
        }
        return true;
    }
    // The next complete request (headers and Content-Length body); empty text on time-out.
    request next(int ms = 3000) {
        request r;
        until(
            [&] {
                const size_t end = in.find("\r\n\r\n");
                if (end == std::string::npos) return false;
                r.text = in.substr(0, end + 2);
                const size_t body = static_cast<size_t>(std::atol(r.header("Content-Length").c_str()));
                // Four bytes cover the blank line: with end at 50 and a 10-byte body, 64 bytes
                // must be there. Until then nothing is removed from in.
                if (in.size() < end + 4 + body) return false;
                r.body = in.substr(end + 4, body);
                // Removes just this request; bytes of a following one stay for the next call.
                in.erase(0, end + 4 + body);
                return true;
            },
            ms);
        return r;
    }
    void send_raw(const std::string &bytes) {
        size_t off = 0;
        for (int tries = 0; off < bytes.size() && tries < 10000; ++tries) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
            // that would kill the test process.
            const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n > 0)
                off += static_cast<size_t>(n);
            else
                pump(1);
        }
    }
    // The request's CSeq is echoed so the client can match the answer. Each line in headers must
    // bring its own line break, and Content-Length is added here for a non-empty body, so callers
    // leave it out.
    void reply(const request &r, const std::string &headers = "", const std::string &body = "",
               int status = 200) {
        std::string t = "RTSP/1.0 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                        "\r\nCSeq: " + std::to_string(r.cseq()) + "\r\n" + headers;
        if (!body.empty()) t += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        send_raw(t + "\r\n" + body);
    }
    // Peeks, so a waiting byte is not lost, and unread data counts as still open. It does not run
    // the module, so wait for a close with until().
    bool closed() {
        char c;
        const ssize_t n = recv(fd, &c, 1, MSG_PEEK);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
};

// A description of one H.264 track and one AAC track (44.1 kHz stereo, AU headers 13/3/3).
inline std::string two_track_sdp(const std::string &video_control = "trackID=1",
                                 const std::string &audio_control = "trackID=2") {
    return "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nt=0 0\r\n"
           "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
           "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0LAHtkDxWhAAAADAEAAAAwDxYuS,aMuMsg==\r\n"
           "a=control:" +
           video_control +
           "\r\n"
           "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/44100/2\r\n"
           "a=fmtp:97 "
           "streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;"
           "config=1210\r\n"
           "a=control:" +
           audio_control + "\r\n";
}

// Ends with a line break, so it can be passed to reply() as headers.
inline const char *const k_public =
    "Public: DESCRIBE, SETUP, TEARDOWN, PLAY, OPTIONS, ANNOUNCE, RECORD, CTRL\r\n";

struct module {
    rtsp_mod *mod;
    explicit module(rtsp_mod_params p = params()) : mod(rtsp_mod_create(&p)) {}
    ~module() {
        if (mod) rtsp_mod_destroy(mod);
    }
    // A copy would destroy the same module twice.
    module(const module &) = delete;
    module &operator=(const module &) = delete;
};

// A record session brought to the recording state over TCP.
inline rtsp_session *record_through(fake_server &srv, rtsp_mod *mod, recorder *rec) {
    const std::string sdp =
        "v=0\r\ns=x\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:v\r\n"
        "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/16000/1\r\na=control:a\r\n";
    const std::string url = srv.url("/r", "trtsp");
    rtsp_session_desc d = desc(url, rec, "record");
    d.flags |= rtsp_desc_sdp;
    d.sdp = len_str_slice(sdp.data(), sdp.size());
    rtsp_session *s = rtsp_session_create(mod, &d);
    if (!s) return nullptr;
    for (int i = 0; i < 5; ++i) {
        request r = srv.next();
        if (r.method() == "SETUP") {
            // Returns the client's own Transport line, so whatever it proposed counts as accepted.
            srv.reply(r, "Transport: " + r.header("Transport") + "\r\nSession: 1\r\n");
        } else {
            srv.reply(r, i == 0 ? k_public : "");
        }
    }
    // The last reply has only been sent at this point; the client must still be pumped to read it
    // and change state.
    srv.until([&] { return rtsp_session_get_state(s) == rtsp_state_recording; });
    return s;
}

}  // namespace rtsp_test
