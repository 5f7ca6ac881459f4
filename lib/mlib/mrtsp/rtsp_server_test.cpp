// The server half of the RTSP module: accepted connections driven by raw loopback clients from
// the test thread, the replies byte for byte, media both ways, RTSP over HTTP, and the pool under
// idle and slow connections.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "mcore/basex.h"
#include "mcore/loopback_port.h"
#include "mcore/test_support.h"
#include "mrtsp/rtsp_test_support.h"

using namespace rtsp_test;

namespace {

using bytes = std::vector<uint8_t>;

const std::string k_banner =
    "ORVA/0.1 (Build/2011.11.04; Platform/Universal; Release/Vantorelbuskan; state/beta; )";
// The fake clock's time as the Date header writes it.
constexpr int64_t k_clock_start = 1700000000000;
const std::string k_date = "Tue, 14 Nov 2023 22:13:20 GMT";

// The owner of a server module: what its callbacks saw, and how on_req answers.
struct owner {
    std::mutex lock;
    std::vector<std::string> paths;  // on_req, play and record alike
    std::vector<std::string> closes;
    std::vector<std::pair<std::string, std::string>> ctrls;  // method, params
    std::vector<recorder::media> media;
    std::vector<rtsp_session *> sessions;  // bound by on_req
    int refuse = 0;                        // on_req's result
    std::string sdp;                       // given at once inside on_req when not empty

    size_t count(const std::string &format) {
        std::lock_guard<std::mutex> g(lock);
        size_t n = 0;
        for (auto &m : media) n += m.format == format;
        return n;
    }
    size_t closes_of() {
        std::lock_guard<std::mutex> g(lock);
        return closes.size();
    }
};

owner *owner_of(rtsp_session *s) {
    return static_cast<owner *>(rtsp_mod_get_ref(rtsp_session_get_mod(s)));
}

int srv_on_req(rtsp_session *s, len_str path) {
    owner *o = owner_of(s);
    std::string sdp;
    {
        std::lock_guard<std::mutex> g(o->lock);
        o->paths.emplace_back(path.data, path.len);
        if (o->refuse) return o->refuse;
        o->sessions.push_back(s);
        sdp = o->sdp;
    }
    rtsp_session_set_ref(s, o);
    if (!sdp.empty()) {
        rtsp_session_desc d{};
        d.flags = rtsp_desc_sdp;
        d.sdp = len_str_slice(sdp.data(), sdp.size());
        rtsp_session_update(s, &d);
    }
    return 0;
}
int srv_on_close(rtsp_session *s, len_str url) {
    owner *o = owner_of(s);
    std::lock_guard<std::mutex> g(o->lock);
    o->closes.emplace_back(url.data, url.len);
    return 0;
}
int srv_on_ctrl(rtsp_session *s, const rtsp_ctrl *c) {
    owner *o = owner_of(s);
    std::lock_guard<std::mutex> g(o->lock);
    o->ctrls.emplace_back(std::string(c->method.data, c->method.len),
                          std::string(c->params.data, c->params.len));
    return 0;
}
int srv_on_media(rtsp_session *s, const uint8_t *d, uint64_t len, uint64_t ts, len_str f) {
    owner *o = owner_of(s);
    std::lock_guard<std::mutex> g(o->lock);
    o->media.push_back({std::string(f.data, f.len), bytes(d, d + len), ts});
    return 0;
}

struct server {
    owner own;
    uint16_t port = test_support::free_loopback_port();
    rtsp_mod *mod = nullptr;
    explicit server(uint64_t sessions = 0) {
        rtsp_mod_params p = params(port, sessions);
        p.on_req_server_play = srv_on_req;
        p.on_req_server_record = srv_on_req;
        p.on_close_server_play = srv_on_close;
        p.on_close_server_record = srv_on_close;
        p.on_ctrl_server_play = srv_on_ctrl;
        p.on_media_data_server_record = srv_on_media;
        mod = rtsp_mod_create(&p);
        if (mod) rtsp_mod_set_ref(mod, &own);
    }
    ~server() {
        if (mod) rtsp_mod_destroy(mod);
    }
    std::string url(const std::string &path = "/live/cam") const {
        return "rtsp://127.0.0.1:" + std::to_string(port) + path;
    }
    void give_sdp(rtsp_session *s, const std::string &sdp = two_track_sdp()) {
        rtsp_session_desc d{};
        d.flags = rtsp_desc_sdp;
        d.sdp = len_str_slice(sdp.data(), sdp.size());
        EXPECT_EQ(rtsp_session_update(s, &d), 0);
    }
    rtsp_session *bound(size_t i = 0) {
        std::lock_guard<std::mutex> g(own.lock);
        return i < own.sessions.size() ? own.sessions[i] : nullptr;
    }
};

// A raw client connection; every wait also runs the module's pass (when one is given).
struct client {
    int fd = -1;
    std::string in;
    bool eof = false;
    rtsp_mod *mod;
    client(rtsp_mod *m, uint16_t port) : mod(m) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        } else {
            fcntl(fd, F_SETFL, O_NONBLOCK);
        }
    }
    ~client() {
        if (fd >= 0) close(fd);
    }
    client(const client &) = delete;
    void send(const std::string &b) {
        size_t off = 0;
        for (int tries = 0; off < b.size() && tries < 10000; ++tries) {
            const ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (n > 0)
                off += static_cast<size_t>(n);
            else
                pump(1);
        }
    }
    void pump(int ms = 2) {
        if (mod) rtsp_mod_wait(mod, static_cast<uint64_t>(ms));
        char buf[65536];
        for (;;) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n == 0) eof = true;
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
        }
    }
    bool until(const std::function<bool()> &cond, int ms = 3000) {
        const auto t0 = std::chrono::steady_clock::now();
        while (!cond()) {
            if (test_support::ms_since(t0) > ms) return false;
            pump();
        }
        return true;
    }
    // The next complete message (header and Content-Length body); "" when none came in `ms`.
    std::string reply(int ms = 3000) {
        std::string out;
        until(
            [&] {
                const size_t end = in.find("\r\n\r\n");
                if (in.empty() || in[0] == '$' || end == std::string::npos) return false;
                const std::string head = in.substr(0, end + 4);
                size_t body = 0;
                const size_t cl = head.find("Content-Length: ");
                if (cl != std::string::npos) body = static_cast<size_t>(std::atol(head.c_str() + cl + 16));
                if (in.size() < end + 4 + body) return false;
                out = in.substr(0, end + 4 + body);
                in.erase(0, end + 4 + body);
                return true;
            },
            ms);
        return out;
    }
    bool closed(int ms = 3000) {
        return until([&] { return eof; }, ms);
    }
};

// Matches a reply against a pattern: the text as is, but for "{hex8}" (8 upper-case hexadecimal
// digits), "{id}" (a session id: 16 lower-case hexadecimal digits) and "{n}" (a number), whose
// values are returned in order.
bool reply_matches(const std::string &text, const std::string &pattern,
                   std::vector<std::string> *caps = nullptr) {
    std::string re;
    for (size_t i = 0; i < pattern.size();) {
        if (pattern.compare(i, 6, "{hex8}") == 0) {
            re += "([0-9A-F]{8})";
            i += 6;
        } else if (pattern.compare(i, 4, "{id}") == 0) {
            re += "([0-9a-f]{16})";
            i += 4;
        } else if (pattern.compare(i, 3, "{n}") == 0) {
            re += "([0-9]+)";
            i += 3;
        } else {
            const char c = pattern[i++];
            if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) re += '\\';
            re += c;
        }
    }
    std::smatch m;
    if (!std::regex_match(text, m, std::regex(re))) return false;
    if (caps)
        for (size_t i = 1; i < m.size(); ++i) caps->push_back(m[i].str());
    return true;
}

std::string ok_head(long cseq) {
    return "RTSP/1.0 200 OK\r\nServer: " + k_banner + "\r\nCseq: " + std::to_string(cseq) + "\r\n";
}
std::string status(int code, const char *reason, long cseq) {
    return "RTSP/1.0 " + std::to_string(code) + " " + reason + "\r\nCSeq: " + std::to_string(cseq) +
           "\r\n\r\n";
}
std::string describe(const std::string &url, long cseq, const std::string &accept = "application/sdp") {
    return "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\nAccept: " + accept +
           "\r\n\r\n";
}
std::string setup(const std::string &url, long cseq, const std::string &transport,
                  const std::string &session = "") {
    return "SETUP " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\nTransport: " + transport +
           "\r\n" + (session.empty() ? "" : "Session: " + session + "\r\n") + "\r\n";
}
std::string req(const std::string &method, const std::string &url, long cseq,
                const std::string &headers = "") {
    return method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers + "\r\n";
}
std::string describe_reply(const std::string &url, long cseq, const std::string &sdp = two_track_sdp()) {
    return ok_head(cseq) + "Date: " + k_date + "\r\nContent-Length: " + std::to_string(sdp.size()) +
           "\r\nContent-Type: application/sdp\r\nContent-Base: " + url + "/\r\n\r\n" + sdp;
}
std::string tcp_setup_reply(long cseq, int ids) {
    return ok_head(cseq) + "Session: {id}\r\nDate: " + k_date + "\r\nExpires: " + k_date +
           "\r\nTransport: RTP/AVP/TCP;UNICAST;mode=play;interleaved=" + std::to_string(ids) + "-" +
           std::to_string(ids + 1) + ";ssrc={hex8}\r\n\r\n";
}

// One step of a conversation: a request and the reply it gets ("" none), or an action.
struct step {
    std::string send;
    std::string expect;  // a pattern for reply_matches
    enum { reply, give_sdp, open_after, closed_after } kind = reply;
};

TEST(RtspServerReplies, RequestsAndTheirRepliesByteForByte) {
    fake_clock clock;
    const std::string url = "rtsp://127.0.0.1:{port}/live/cam";
    const std::string opts =
        "RTSP/1.0 200 OK\r\nCseq: 3\r\nServer: " + k_banner +
        "\r\nPublic: DESCRIBE, SETUP, TEARDOWN, PLAY, OPTIONS, ANNOUNCE, RECORD, CTRL\r\n\r\n";
    // Reaching the playing state over TCP, for the cases that need it.
    const std::vector<step> to_playing = {
        {describe(url, 1), ""},
        {"", "", step::give_sdp},
        {"", describe_reply(url, 1)},
        {setup(url + "/trackID=1", 2, "RTP/AVP/TCP;unicast;interleaved=4-5"), tcp_setup_reply(2, 0)},
        {req("PLAY", url, 3, "Session: {session}\r\n"), ""},
    };
    auto then = [&](std::vector<step> tail) {
        std::vector<step> all = to_playing;
        all.back().expect = ok_head(3) + "Session: {id}\r\nDate: " + k_date + "\r\nExpires: " + k_date +
                            "\r\nRange: npt=now-\r\nRTP-Info: url=" + url +
                            "/trackID=1;seq={n};rtptime={n}\r\n\r\n";
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    struct row {
        const char *name;
        std::vector<step> steps;
    };
    const row rows[] = {
        {"options lists the eight methods", {{req("OPTIONS", "*", 3), opts}}},
        {"accept with two types",
         {{describe(url, 2, "application/sdp, application/rtsl"), status(551, "Option not supported", 2)}}},
        {"describe waits for the sdp, content base is the uri and /",
         {{describe(url, 4), ""}, {"", "", step::give_sdp}, {"", describe_reply(url, 4)}}},
        {"setup before describe",
         {{setup(url + "/trackID=1", 2, "RTP/AVP/TCP;interleaved=0-1"), status(400, "Bad Request", 2)},
          {"", "", step::open_after}}},
        {"setup of a control no media line has",
         {{describe(url, 1), ""},
          {"", "", step::give_sdp},
          {"", describe_reply(url, 1)},
          {setup(url + "/trackID=9", 2, "RTP/AVP/TCP;interleaved=0-1"), status(400, "Bad Request", 2)}}},
        {"play before any setup", {{req("PLAY", url, 5, "Session: 1\r\n"), status(400, "Bad Request", 5)}}},
        {"interleaved 4-5 answered 0-1, play without session 454 and the session stays",
         then({{req("PLAY", url, 4), status(454, "Session Not Found", 4)}, {"", "", step::open_after}})},
        {"pause 405",
         then({{req("PAUSE", url, 4, "Session: {session}\r\n"), status(405, "Method Not Allowed", 4)},
               {req("PAUSE", url, 5, "Session: {session}\r\n"), status(405, "Method Not Allowed", 5)},
               {"", "", step::open_after}})},
        {"get_parameter answered as a refresh, set_parameter 405, and the session stays",
         then({{req("GET_PARAMETER", url, 4, "Session: {session}\r\n"), ok_head(4) + "Session: {id}\r\n\r\n"},
               {req("SET_PARAMETER", url, 5, "Session: {session}\r\n"), status(405, "Method Not Allowed", 5)},
               {"", "", step::open_after}})},
        {"ctrl without method 400",
         then({{req("CTRL", url, 4, "Session: {session}\r\n"), status(400, "Bad Request", 4)},
               {"", "", step::closed_after}})},
        {"ctrl with method reaches on_ctrl, no reply",
         then({{req("CTRL", url, 4, "Session: {session}\r\nMethod: mbw\r\nParams: kbps=300\r\n"), ""},
               {"", "", step::open_after}})},
        {"teardown", then({{req("TEARDOWN", url, 4, "Session: {session}\r\n"),
                            "RTSP/1.0 200 OK\r\nServer: " + k_banner +
                                "\r\nCSeq: 4\r\nSession: {id}\r\nConnection: Close\r\n\r\n"},
                           {"", "", step::closed_after}})},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        server srv;
        ASSERT_NE(srv.mod, nullptr);
        client c(srv.mod, srv.port);
        ASSERT_GE(c.fd, 0);
        const std::string port = std::to_string(srv.port);
        std::string session;
        auto fill = [&](std::string t) {
            for (const auto &[key, value] :
                 {std::pair<std::string, std::string>{"{port}", port}, {"{session}", session}})
                for (size_t at; (at = t.find(key)) != std::string::npos;) t.replace(at, key.size(), value);
            return t;
        };
        for (const step &s : r.steps) {
            if (s.kind == step::give_sdp) {
                ASSERT_TRUE(c.until([&] { return srv.bound() != nullptr; }));
                EXPECT_EQ(c.reply(150), "");  // nothing before the description
                srv.give_sdp(srv.bound());
                continue;
            }
            if (s.kind == step::open_after || s.kind == step::closed_after) {
                if (s.kind == step::closed_after) {
                    EXPECT_TRUE(c.closed());
                } else {
                    c.send(req("OPTIONS", "*", 99));
                    EXPECT_NE(c.reply().find("Cseq: 99"), std::string::npos);
                }
                continue;
            }
            if (!s.send.empty()) c.send(fill(s.send));
            if (s.expect.empty()) {
                EXPECT_EQ(c.reply(150), "");
                continue;
            }
            std::vector<std::string> caps;
            const std::string got = c.reply();
            EXPECT_TRUE(reply_matches(got, fill(s.expect), &caps)) << got;
            if (s.expect.find("Session: {id}") != std::string::npos && !caps.empty()) session = caps[0];
        }
        if (std::string(r.name).find("ctrl with method") == 0) {
            std::lock_guard<std::mutex> g(srv.own.lock);
            EXPECT_EQ(srv.own.ctrls,
                      (std::vector<std::pair<std::string, std::string>>{{"idr", ""}, {"mbw", "kbps=300"}}));
        }
        if (std::string(r.name) == "teardown") {
            EXPECT_TRUE(c.until([&] { return srv.own.closes_of() > 0; }));
            c.until([] { return false; }, 50);
            EXPECT_EQ(srv.own.closes_of(), 1u);  // once
            EXPECT_EQ(srv.mod->active_counts, 0u);
        }
    }
}

// A client session answers the requests a server sends it: OPTIONS lists "OPTIONS, CTRL", a CTRL
// of a recording session reaches on_ctrl unanswered, anything else is 405; its own requests keep
// their numbering.
TEST(RtspServerReplies, ClientSessionServesOptionsAndCtrl) {
    module m;
    fake_server srv(m.mod);
    recorder rec;
    rtsp_session *s = record_through(srv, m.mod, &rec);
    ASSERT_NE(s, nullptr);
    rec.ctrls.clear();
    srv.send_raw("OPTIONS " + srv.url("/r") + " RTSP/1.0\r\nCSeq: 40\r\n\r\n");
    const request r = srv.next();
    EXPECT_EQ(r.text, "RTSP/1.0 200 OK\r\nCseq: 40\r\nServer: " + k_banner + "\r\nPublic: OPTIONS, CTRL\r\n");
    srv.send_raw("CTRL " + srv.url("/r") + " RTSP/1.0\r\nCSeq: 41\r\nMethod: idr\r\nParams: a=1\r\n\r\n");
    ASSERT_TRUE(srv.until([&] { return !rec.ctrls.empty(); }));
    EXPECT_EQ(rec.ctrls, std::vector<std::string>{"idr"});
    srv.send_raw("DESCRIBE " + srv.url("/r") + " RTSP/1.0\r\nCSeq: 42\r\n\r\n");
    EXPECT_EQ(srv.next().text, "RTSP/1.0 405 Method Not Allowed\r\nCSeq: 42\r\n");
    EXPECT_EQ(srv.next(100).text, "");  // the CTRL got none
    EXPECT_EQ(rtsp_session_get_type(s), rtsp_type_client_record);
    EXPECT_EQ(rtsp_session_get_state(s), rtsp_state_recording);
    rtsp_session_destroy(s);
}

// A UDP socket pair of a test client (RTP on an even port, RTCP on the next).
struct udp_pair {
    int rtp = -1, rtcp = -1;
    uint16_t port = 0;
    udp_pair() {
        for (uint16_t p = 30000 + static_cast<uint16_t>(getpid() % 8000) * 2; p < 65000 && rtcp < 0; p += 2) {
            rtp = open_at(p);
            rtcp = rtp >= 0 ? open_at(static_cast<uint16_t>(p + 1)) : -1;
            if (rtcp < 0 && rtp >= 0) {
                close(rtp);
                rtp = -1;
            }
            if (rtcp >= 0) port = p;
        }
    }
    ~udp_pair() {
        if (rtp >= 0) close(rtp);
        if (rtcp >= 0) close(rtcp);
    }
    static int open_at(uint16_t p) {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(p);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        fcntl(fd, F_SETFL, O_NONBLOCK);
        return fd;
    }
    std::vector<bytes> read_all() {
        std::vector<bytes> out;
        uint8_t buf[70000];
        for (ssize_t n; (n = recv(rtp, buf, sizeof buf, 0)) >= 0;) out.emplace_back(buf, buf + n);
        return out;
    }
    void send_to(uint16_t to, const bytes &b) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to);
        sendto(rtp, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
};

bytes rtp(uint8_t pt, uint16_t seq, uint32_t ts, const bytes &payload, bool marker = true) {
    bytes p(12 + payload.size());
    p[0] = 0x80;
    p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | pt);
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    for (int i = 0; i < 4; ++i) p[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(ts >> (24 - 8 * i));
    p[11] = 7;
    std::copy(payload.begin(), payload.end(), p.begin() + 12);
    return p;
}

// One AAC access unit behind its AU header section (13-bit size, 3-bit index).
bytes aac_payload(const bytes &au) {
    bytes p(4 + au.size());
    p[1] = 0x10;
    p[2] = static_cast<uint8_t>(au.size() >> 5);
    p[3] = static_cast<uint8_t>((au.size() << 3) & 0xFF);
    std::copy(au.begin(), au.end(), p.begin() + 4);
    return p;
}

std::string frame(int channel, const bytes &packet) {
    std::string f = {'$', static_cast<char>(channel), static_cast<char>(packet.size() >> 8),
                     static_cast<char>(packet.size() & 0xFF)};
    return f + std::string(packet.begin(), packet.end());
}

// Interleaved frames at the head of what a client read: {channel, packet}.
std::vector<std::pair<int, bytes>> take_frames(std::string &in) {
    std::vector<std::pair<int, bytes>> out;
    while (in.size() >= 4 && in[0] == '$') {
        const size_t n = (static_cast<uint8_t>(in[2]) << 8) | static_cast<uint8_t>(in[3]);
        if (in.size() < 4 + n) break;
        out.emplace_back(static_cast<uint8_t>(in[1]),
                         bytes(in.begin() + 4, in.begin() + 4 + static_cast<long>(n)));
        in.erase(0, 4 + n);
    }
    return out;
}

const len_str k_video = len_str_of("video"), k_audio = len_str_of("audio");
const bytes k_idr{0, 0, 0, 5, 0x65, 1, 2, 3, 4};
const bytes k_adts{0xFF, 0xF1, 0x60, 0x40, 0x01, 0x7F, 0xFC, 9, 9, 9, 9};  // 11 bytes, 4-byte unit

// UDP: the Transport names the connection's local address as source and echoes the client's
// ports; media reach those ports under the SSRC given; a UDP offer without client_port is 461.
TEST(RtspServerPlay, UdpTracksGetMediaAtTheClientsPorts) {
    fake_clock clock;
    server srv;
    client c(srv.mod, srv.port);
    udp_pair video, audio;
    ASSERT_GE(audio.rtcp, 0);
    c.send(describe(srv.url(), 1));
    ASSERT_TRUE(c.until([&] { return srv.bound() != nullptr; }));
    srv.give_sdp(srv.bound());
    ASSERT_EQ(c.reply(), describe_reply(srv.url(), 1));
    c.send(setup(srv.url() + "/trackID=1", 2, "RTP/AVP;unicast"));
    EXPECT_EQ(c.reply(), status(461, "Unsupported transport", 2));
    std::vector<std::string> ssrc;
    const std::string ports = std::to_string(srv.mod->rtp_port) + "-" + std::to_string(srv.mod->rtcp_port);
    for (auto [track, pair, cseq] : {std::tuple{1, &video, 3}, std::tuple{2, &audio, 4}}) {
        c.send(setup(srv.url() + "/trackID=" + std::to_string(track), cseq,
                     "RTP/AVP;unicast;client_port=" + std::to_string(pair->port) + "-" +
                         std::to_string(pair->port + 1),
                     ssrc.empty() ? "" : ssrc[0]));
        const std::string got = c.reply();
        EXPECT_TRUE(
            reply_matches(got,
                          ok_head(cseq) + "Session: {id}\r\nDate: " + k_date + "\r\nExpires: " + k_date +
                              "\r\nTransport: RTP/AVP;UNICAST;mode=play;source=127.0.0.1;client_port=" +
                              std::to_string(pair->port) + "-" + std::to_string(pair->port + 1) +
                              ";server_port=" + ports + ";ssrc={hex8}\r\n\r\n",
                          &ssrc))
            << got;
    }
    ASSERT_EQ(ssrc.size(), 4u);
    EXPECT_EQ(ssrc[0], ssrc[2]);  // the id of the first SETUP kept
    c.send(req("PLAY", srv.url(), 5, "Session: " + ssrc[0] + "\r\n"));
    EXPECT_NE(c.reply().find("RTP-Info: url="), std::string::npos);
    {
        std::lock_guard<std::mutex> g(srv.own.lock);
        EXPECT_EQ(srv.own.ctrls, (std::vector<std::pair<std::string, std::string>>{{"idr", ""}}));
    }
    rtsp_session *s = srv.bound();
    EXPECT_EQ(rtsp_session_send_media_data(s, k_idr.data(), k_idr.size(), 1000, &k_video), 0);
    EXPECT_EQ(rtsp_session_send_media_data(s, k_adts.data(), k_adts.size(), 1000, &k_audio), 0);
    std::vector<bytes> v, a;
    c.until([&] {
        for (auto &p : video.read_all()) v.push_back(p);
        for (auto &p : audio.read_all()) a.push_back(p);
        return !v.empty() && !a.empty();
    });
    ASSERT_EQ(v.size(), 1u);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(test_support::to_hex(v[0].data() + 8, 4),
              test_support::to_hex(test_support::from_hex(ssrc[1])));
    EXPECT_EQ(bytes(v[0].begin() + 12, v[0].end()), bytes(k_idr.begin() + 4, k_idr.end()));
    EXPECT_EQ(test_support::to_hex(a[0].data() + 8, 4),
              test_support::to_hex(test_support::from_hex(ssrc[3])));
    EXPECT_EQ(bytes(a[0].begin() + 12, a[0].end()), aac_payload(bytes{9, 9, 9, 9}));
}

// TCP: the PLAY reply comes first, then the media in frames of the server's channel ids; a track
// not set up gets nothing; TEARDOWN's reply is the last thing sent, then the connection closes
// and the owner hears once.
TEST(RtspServerPlay, InterleavedMediaFollowTheReplyUntilTeardown) {
    fake_clock clock;
    server srv;
    client c(srv.mod, srv.port);
    c.send(describe(srv.url(), 1));
    ASSERT_TRUE(c.until([&] { return srv.bound() != nullptr; }));
    srv.give_sdp(srv.bound());
    ASSERT_EQ(c.reply(), describe_reply(srv.url(), 1));
    std::vector<std::string> caps;
    c.send(setup(srv.url() + "/trackID=2", 2, "RTP/AVP/TCP;unicast;interleaved=6-7"));
    ASSERT_TRUE(
        reply_matches(c.reply(),
                      ok_head(2) + "Session: {id}\r\nDate: " + k_date + "\r\nExpires: " + k_date +
                          "\r\nTransport: RTP/AVP/TCP;UNICAST;mode=play;interleaved=0-1;ssrc={hex8}\r\n\r\n",
                      &caps));
    rtsp_session *s = srv.bound();
    // Before PLAY nothing is sent.
    EXPECT_EQ(rtsp_session_send_media_data(s, k_adts.data(), k_adts.size(), 0, &k_audio), 0);
    c.send(req("PLAY", srv.url(), 3, "Session: " + caps[0] + "\r\n"));
    EXPECT_NE(c.reply().find("RTP-Info: url=" + srv.url() + "/trackID=2;seq="), std::string::npos);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rtsp_session_send_media_data(s, k_idr.data(), k_idr.size(), 40u * i, &k_video), 0);
        EXPECT_EQ(rtsp_session_send_media_data(s, k_adts.data(), k_adts.size(), 64u * i, &k_audio), 0);
    }
    c.until([&] { return c.in.size() >= 3 * (4 + 16 + 4); }, 1000);
    const auto frames = take_frames(c.in);
    ASSERT_EQ(frames.size(), 3u);
    for (auto &[ch, pk] : frames) {
        EXPECT_EQ(ch, 0);
        EXPECT_EQ(bytes(pk.begin() + 12, pk.end()), aac_payload(bytes{9, 9, 9, 9}));
    }
    c.send(req("TEARDOWN", srv.url(), 4, "Session: " + caps[0] + "\r\n"));
    EXPECT_EQ(c.reply(), "RTSP/1.0 200 OK\r\nServer: " + k_banner + "\r\nCSeq: 4\r\nSession: " + caps[0] +
                             "\r\nConnection: Close\r\n\r\n");
    ASSERT_TRUE(c.closed());
    EXPECT_EQ(c.in, "");
    c.until([] { return false; }, 50);
    std::lock_guard<std::mutex> g(srv.own.lock);
    EXPECT_EQ(srv.own.closes, std::vector<std::string>{srv.url()});
}

uint32_t be32_at(const bytes &b, size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// A sender report as a player reads it: SSRC, NTP time in microseconds since 1900, RTP time stamp,
// counts, and the CNAME of its SDES.
struct sender_report {
    uint32_t ssrc = 0, rtp = 0, packets = 0, octets = 0;
    int64_t ntp_us = 0;
    std::string cname;
};
bool read_report(const bytes &b, sender_report *out) {
    if (b.size() < 28 || b[0] != 0x80 || b[1] != 200 || ((b[2] << 8) | b[3]) != 6) return false;
    out->ssrc = be32_at(b, 4);
    out->ntp_us = static_cast<int64_t>(be32_at(b, 8)) * 1000000 +
                  static_cast<int64_t>((uint64_t{be32_at(b, 12)} * 1000000) >> 32);
    out->rtp = be32_at(b, 16);
    out->packets = be32_at(b, 20);
    out->octets = be32_at(b, 24);
    const size_t sdes = 28;
    if (b.size() < sdes + 10 || b[sdes + 1] != 202 || (b[sdes] & 0x1F) != 1 ||
        be32_at(b, sdes + 4) != out->ssrc || b[sdes + 8] != 1 || b.size() < sdes + 10 + b[sdes + 9] ||
        (b.size() - sdes) != (((b[sdes + 2] << 8) | b[sdes + 3]) + 1u) * 4)
        return false;
    out->cname.assign(b.begin() + sdes + 10, b.begin() + sdes + 10 + b[sdes + 9]);
    return true;
}

// DESCRIBE, then SETUP of both tracks interleaved on the connection (0-1 and 2-3): `caps` gets
// the session and each track's SSRC from the replies.
static void setup_both_tracks_over_tcp(server &srv, client &c, std::vector<std::string> *caps) {
    c.send(describe(srv.url(), 1));
    ASSERT_TRUE(c.until([&] { return srv.bound() != nullptr; }));
    srv.give_sdp(srv.bound());
    ASSERT_EQ(c.reply(), describe_reply(srv.url(), 1));
    c.send(setup(srv.url() + "/trackID=1", 2, "RTP/AVP/TCP;unicast;interleaved=0-1"));
    ASSERT_TRUE(reply_matches(c.reply(), tcp_setup_reply(2, 0), caps));
    c.send(setup(srv.url() + "/trackID=2", 3, "RTP/AVP/TCP;unicast;interleaved=2-3", (*caps)[0]));
    ASSERT_TRUE(reply_matches(c.reply(), tcp_setup_reply(3, 2), caps));
}

// A player joining a stream that runs: RTP-Info gives every track its first sequence number and
// the RTP time stamps of one media time, the earliest the owner noted before PLAY. Each track's
// first sender report comes with its packets a tenth of a second after its first, the next ones
// ever further apart up to every 5 s, with the time it is sent and the RTP time stamp of that
// moment: both tracks' reports lie on one clock (their NTP and RTP times map to the same media
// time line), under one CNAME, with the track's counts.
TEST(RtspServerPlay, RtpInfoAndSenderReportsLineTheTracksUp) {
    fake_clock clock;
    server srv;
    client c(srv.mod, srv.port);
    std::vector<std::string> caps;
    ASSERT_NO_FATAL_FAILURE(setup_both_tracks_over_tcp(srv, c, &caps));
    ASSERT_EQ(caps.size(), 4u);
    const uint32_t video_ssrc = static_cast<uint32_t>(std::stoul(caps[1], nullptr, 16));
    const uint32_t audio_ssrc = static_cast<uint32_t>(std::stoul(caps[3], nullptr, 16));
    rtsp_session *s = srv.bound();
    // The source runs: the owner notes its latest times while the player sets up.
    EXPECT_EQ(rtsp_session_note_media(s, k_idr.data(), k_idr.size(), 3600040, &k_video), 0);
    EXPECT_EQ(rtsp_session_note_media(s, k_adts.data(), k_adts.size(), 3599990, &k_audio), 0);
    EXPECT_EQ(rtsp_session_note_media(s, k_adts.data(), k_adts.size(), 3600000, &k_audio), 0);
    c.send(req("PLAY", srv.url(), 4, "Session: " + caps[0] + "\r\n"));
    const std::string play = c.reply();
    std::vector<std::string> info;
    ASSERT_TRUE(reply_matches(
        play,
        ok_head(4) + "Session: " + caps[0] + "\r\nDate: " + k_date + "\r\nExpires: " + k_date +
            "\r\nRange: npt=now-\r\nRTP-Info: url=" + srv.url() +
            "/trackID=1;seq={n};rtptime={n},url=" + srv.url() + "/trackID=2;seq={n};rtptime={n}\r\n\r\n",
        &info))
        << play;
    ASSERT_EQ(info.size(), 4u);
    // Both rtptimes stand for 3600000 ms (the packets below show it), each on its track's random
    // base: neither is the plain media time, whose 0 some players take for no rtptime at all.
    const uint32_t vbase = static_cast<uint32_t>(std::stoul(info[1]));
    const uint32_t abase = static_cast<uint32_t>(std::stoul(info[3]));
    EXPECT_FALSE(vbase == static_cast<uint32_t>(3600000ul * 90) &&
                 abase == static_cast<uint32_t>(3600000ul * 44100 / 1000));
    // Audio from 3600000 ms; the video from its key frame at 3600040 ms, 50 ms late: no report
    // with a track's first packet.
    const int64_t t0 = clock.ms();
    EXPECT_EQ(rtsp_session_send_media_data(s, k_adts.data(), k_adts.size(), 3600000, &k_audio), 0);
    clock.advance(90);
    c.pump();
    EXPECT_EQ(rtsp_session_send_media_data(s, k_idr.data(), k_idr.size(), 3600040, &k_video), 0);
    c.until([&] { return c.in.size() >= (4 + 20) + (4 + 17); }, 2000);
    auto frames = take_frames(c.in);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].first, 2);
    EXPECT_EQ(frames[1].first, 0);
    const bytes a0 = frames[0].second, v0 = frames[1].second;
    EXPECT_EQ(((a0[2] << 8) | a0[3]), std::stoi(info[2]));
    EXPECT_EQ(((v0[2] << 8) | v0[3]), std::stoi(info[0]));
    EXPECT_EQ(be32_at(a0, 4) - abase, 0u);
    EXPECT_EQ(be32_at(v0, 4) - vbase, 40u * 90);
    // A tenth of a second after each track's first packet its report follows its next packet:
    // the audio of 3600070 ms 40 ms late, the video of 3600170 ms 30 ms late.
    clock.advance(20);
    c.pump();
    EXPECT_EQ(rtsp_session_send_media_data(s, k_adts.data(), k_adts.size(), 3600070, &k_audio), 0);
    clock.advance(90);
    c.pump();
    EXPECT_EQ(rtsp_session_send_media_data(s, k_idr.data(), k_idr.size(), 3600170, &k_video), 0);
    const size_t report_size = 4 + 28 + 4 + 24;
    c.until([&] { return c.in.size() >= (4 + 20) + (4 + 17) + 2 * report_size; }, 2000);
    frames = take_frames(c.in);
    ASSERT_EQ(frames.size(), 4u);
    const int order[] = {2, 3, 0, 1};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(frames[i].first, order[i]) << i;
    sender_report ra, rv;
    ASSERT_TRUE(read_report(frames[1].second, &ra));
    ASSERT_TRUE(read_report(frames[3].second, &rv));
    EXPECT_EQ(ra.ssrc, audio_ssrc);
    EXPECT_EQ(rv.ssrc, video_ssrc);
    EXPECT_FALSE(ra.cname.empty());
    EXPECT_EQ(ra.cname, rv.cname);
    EXPECT_EQ(ra.packets, 2u);
    EXPECT_EQ(ra.octets, 2u * (4 + 4));
    EXPECT_EQ(rv.packets, 2u);
    EXPECT_EQ(rv.octets, 2 * (k_idr.size() - 4));
    // A report tells the time it is sent, and its track's RTP time stamp of that moment: its
    // packet's, moved on by how late the packet is.
    const int64_t ntp_t0_us = (t0 + 2208988800000ll) * 1000;
    EXPECT_NEAR(static_cast<double>(ra.ntp_us), static_cast<double>(ntp_t0_us + 110000), 1.0);
    EXPECT_NEAR(static_cast<double>(rv.ntp_us), static_cast<double>(ntp_t0_us + 200000), 1.0);
    EXPECT_EQ(ra.rtp, be32_at(frames[0].second, 4) + 40u * 44100 / 1000);
    EXPECT_EQ(rv.rtp, be32_at(frames[2].second, 4) + 30u * 90);
    // One clock: NTP time minus media time (from RTP-Info's start) is the same for both tracks.
    const auto media_us = [](const sender_report &r, uint32_t base, uint64_t rate) {
        return static_cast<int64_t>(static_cast<uint64_t>(r.rtp - base) * 1000000 / rate);
    };
    EXPECT_NEAR(static_cast<double>((rv.ntp_us - media_us(rv, vbase, 90000)) -
                                    (ra.ntp_us - media_us(ra, abase, 44100))),
                0.0, 25.0);
    // The audio's next reports come 0.2, 0.4, 0.8, 1.6 and 3.2 s after the one before, then every
    // 5 s, each right after its packet with what was sent up to it: the audio goes on, a packet
    // every 10 ms of the clock, 40 ms late as above. (Its first report went at t0 + 110 ms.)
    ASSERT_EQ(clock.ms(), t0 + 200);
    constexpr uint64_t k_more = 1700;
    uint64_t audio_in = 0;  // audio packets read since the first report
    std::vector<int64_t> report_at;
    std::vector<std::pair<int, bytes>> read;
    for (uint64_t i = 1; i <= k_more; ++i) {
        clock.advance(10);
        c.pump(0);
        ASSERT_EQ(rtsp_session_send_media_data(s, k_adts.data(), k_adts.size(), 3600160 + i * 10, &k_audio),
                  0);
    }
    ASSERT_TRUE(c.until(
        [&] {
            for (auto &f : take_frames(c.in)) read.push_back(std::move(f));
            return std::count_if(read.begin(), read.end(), [](const auto &f) { return f.first == 2; }) >=
                   static_cast<long>(k_more);
        },
        5000));
    uint32_t last_rtp = 0;
    for (const auto &[channel, packet] : read) {
        ASSERT_TRUE(channel == 2 || channel == 3) << channel;
        if (channel == 2) {
            ++audio_in;
            last_rtp = be32_at(packet, 4);
            continue;
        }
        ASSERT_GT(audio_in, 0u);
        sender_report later;
        ASSERT_TRUE(read_report(packet, &later));
        EXPECT_EQ(later.packets, 2 + audio_in);
        EXPECT_EQ(later.octets, (2 + audio_in) * (4 + 4));
        EXPECT_EQ(later.rtp, last_rtp + 40u * 44100 / 1000);
        report_at.push_back(200 + static_cast<int64_t>(audio_in) * 10);
    }
    std::vector<int64_t> gaps;
    for (size_t i = 0; i < report_at.size(); ++i) gaps.push_back(report_at[i] - (i ? report_at[i - 1] : 110));
    EXPECT_EQ(gaps, (std::vector<int64_t>{200, 400, 800, 1600, 3200, 5000, 5000}));
}

// A player whose PLAY comes before any sample of the source (nothing noted) is told rtptimes that
// its first packets then carry: the first sample sent, whose media time is hours from 0 (a
// publisher's tracks come on its receive clock), reads them on every track alike, the tracks'
// later packets move on from them by their media time, and the sender reports agree.
TEST(RtspServerPlay, RtpInfoGivenBeforeAnySampleIsTheFirstPackets) {
    fake_clock clock;
    server srv;
    client c(srv.mod, srv.port);
    std::vector<std::string> caps;
    ASSERT_NO_FATAL_FAILURE(setup_both_tracks_over_tcp(srv, c, &caps));
    ASSERT_EQ(caps.size(), 4u);
    rtsp_session *s = srv.bound();
    c.send(req("PLAY", srv.url(), 4, "Session: " + caps[0] + "\r\n"));
    std::vector<std::string> info;
    const std::string play = c.reply();
    ASSERT_TRUE(reply_matches(play.substr(play.find("RTP-Info:")),
                              "RTP-Info: url=" + srv.url() + "/trackID=1;seq={n};rtptime={n},url=" +
                                  srv.url() + "/trackID=2;seq={n};rtptime={n}\r\n\r\n",
                              &info))
        << play;
    ASSERT_EQ(info.size(), 4u);
    const uint32_t vbase = static_cast<uint32_t>(std::stoul(info[1]));
    const uint32_t abase = static_cast<uint32_t>(std::stoul(info[3]));
    // 12 h 20 min into the publisher's receive clock: the video first, the audio 16 ms later.
    const uint64_t at = 44370788;
    EXPECT_EQ(rtsp_session_send_media_data(s, k_idr.data(), k_idr.size(), at, &k_video), 0);
    EXPECT_EQ(rtsp_session_send_media_data(s, k_adts.data(), k_adts.size(), at + 16, &k_audio), 0);
    clock.advance(200);
    c.pump();
    EXPECT_EQ(rtsp_session_send_media_data(s, k_idr.data(), k_idr.size(), at + 200, &k_video), 0);
    EXPECT_EQ(rtsp_session_send_media_data(s, k_adts.data(), k_adts.size(), at + 216, &k_audio), 0);
    const size_t report_size = 4 + 28 + 4 + 24;
    c.until([&] { return c.in.size() >= 2 * (4 + 17) + 2 * (4 + 20) + 2 * report_size; }, 2000);
    std::vector<uint32_t> video, audio;
    std::vector<sender_report> reports;
    for (const auto &[ch, pk] : take_frames(c.in)) {
        sender_report r;
        if (ch % 2 && read_report(pk, &r)) reports.push_back(r);
        if (ch == 0) video.push_back(be32_at(pk, 4));
        if (ch == 2) audio.push_back(be32_at(pk, 4));
    }
    ASSERT_EQ(video.size(), 2u);
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(video[0], vbase);
    EXPECT_EQ(video[1] - vbase, 200u * 90);
    EXPECT_NEAR(static_cast<double>(audio[0] - abase), 16.0 * 44100 / 1000, 1.0);
    EXPECT_NEAR(static_cast<double>(audio[1] - abase), 216.0 * 44100 / 1000, 1.0);
    // Each report, sent 200 ms after the first sample, tells the stamp of 200 ms past the rtptime.
    ASSERT_EQ(reports.size(), 2u);
    for (const sender_report &r : reports) {
        const bool is_video = r.ssrc == static_cast<uint32_t>(std::stoul(caps[1], nullptr, 16));
        const double from = is_video ? (r.rtp - vbase) / 90.0 : (r.rtp - abase) / 44.1;
        EXPECT_NEAR(from, 200.0, 1.0) << (is_video ? "video" : "audio");
    }
}

// A track whose RTP packets are passed on (a relay) is told and sent on the server's own
// numbering, as a track it packetises itself, whatever the owner noted before PLAY: the packets
// that follow carry the RTP-Info seq on, with stamps that stand for their media time from its
// rtptime, across the wrap of the sender's stamps; a gap in the sender's numbers stays a gap, a
// parameter set that is not passed on leaves none; the marker is kept; the track's first report
// tells the stamps of that numbering.
TEST(RtspServerPlay, RtpInfoDescribesPassedOnPackets) {
    struct row {
        const char *name;
        bool noted_video;  // the owner noted a passed-on packet before PLAY (or only audio)
    };
    for (const row r : {row{"video noted", true}, row{"only audio noted", false}}) {
        SCOPED_TRACE(r.name);
        fake_clock clock;
        server srv;
        client c(srv.mod, srv.port);
        std::vector<std::string> caps;
        ASSERT_NO_FATAL_FAILURE(setup_both_tracks_over_tcp(srv, c, &caps));
        rtsp_session *s = srv.bound();
        const uint32_t upstream_ts = 4294967000u;  // wraps 296 units later
        const bytes before = rtp(96, 60000, upstream_ts, bytes{0x41, 1, 2});
        if (r.noted_video) {
            EXPECT_EQ(rtsp_session_note_media(s, before.data(), before.size(), 5000, &k_video), 0);
        }
        EXPECT_EQ(rtsp_session_note_media(s, k_adts.data(), k_adts.size(), 4990, &k_audio), 0);
        c.send(req("PLAY", srv.url(), 4, "Session: " + caps[0] + "\r\n"));
        std::vector<std::string> info;
        const std::string play = c.reply();
        ASSERT_TRUE(reply_matches(
            play,
            ok_head(4) + "Session: " + caps[0] + "\r\nDate: " + k_date + "\r\nExpires: " + k_date +
                "\r\nRange: npt=now-\r\nRTP-Info: url=" + srv.url() +
                "/trackID=1;seq={n};rtptime={n},url=" + srv.url() + "/trackID=2;seq={n};rtptime={n}\r\n\r\n",
            &info))
            << play;
        ASSERT_EQ(info.size(), 4u);
        const uint32_t vseq = static_cast<uint32_t>(std::stoul(info[0]));
        const uint32_t vstart = static_cast<uint32_t>(std::stoul(info[1]));
        const uint32_t astart = static_cast<uint32_t>(std::stoul(info[3]));
        // 40 ms on, across the wrap: an SPS (not passed on), a key frame in two packets; then,
        // one packet lost, the next picture 40 ms later; a tenth of a second on, with the clock, one
        // more picture (30 ms late), and the track's report.
        const uint32_t at = upstream_ts + 3600;
        const bytes sent[] = {
            rtp(96, 60001, at, bytes{0x67, 1, 2}), rtp(96, 60002, at, bytes{0x65, 1, 2}, false),
            rtp(96, 60003, at, bytes{0x65, 3, 4}, true), rtp(96, 60005, at + 3600, bytes{0x41, 5, 6}, true),
            rtp(96, 60006, at + 7200, bytes{0x41, 7, 8}, true)};
        const uint64_t ms[] = {5040, 5040, 5040, 5080, 5120};
        for (size_t i = 0; i < std::size(sent); ++i) {
            if (i == 4) {
                clock.advance(110);
                c.pump();
            }
            EXPECT_EQ(rtsp_session_send_media_data(s, sent[i].data(), sent[i].size(), ms[i], &k_video), 0);
            if (i == 3) {
                EXPECT_EQ(rtsp_session_send_media_data(s, k_adts.data(), k_adts.size(), 5000, &k_audio), 0);
            }
        }
        std::vector<std::pair<int, bytes>> frames;
        c.until([&] {
            for (auto &f : take_frames(c.in)) frames.push_back(f);
            return frames.size() >= 6;
        });
        ASSERT_EQ(frames.size(), 6u);
        const int order[] = {0, 0, 0, 2, 0, 1};
        for (size_t i = 0; i < 6; ++i) EXPECT_EQ(frames[i].first, order[i]) << i;
        const bytes *video[] = {&frames[0].second, &frames[1].second, &frames[2].second, &frames[4].second};
        const uint32_t seq_step[] = {0, 1, 3, 4};
        const uint32_t ms_on[] = {50, 50, 90, 130};
        const bool marker[] = {false, true, true, true};
        for (size_t i = 0; i < 4; ++i) {
            const bytes &p = *video[i];
            EXPECT_EQ(static_cast<uint32_t>((p[2] << 8) | p[3]), (vseq + seq_step[i]) & 0xFFFF) << i;
            EXPECT_EQ(be32_at(p, 4) - vstart, ms_on[i] * 90) << i;
            EXPECT_EQ((p[1] & 0x80) != 0, marker[i]) << i;
            EXPECT_EQ(bytes(p.begin() + 12, p.end()), bytes(sent[i + 1].begin() + 12, sent[i + 1].end()))
                << i;
        }
        sender_report rv;
        ASSERT_TRUE(read_report(frames[5].second, &rv));
        EXPECT_EQ(rv.rtp, be32_at(frames[4].second, 4) + 30u * 90);
        EXPECT_EQ(rv.packets, 4u);
        // The audio's rtptime is its own stamp of 4990 ms: a frame of 5000 ms comes 441 units on.
        EXPECT_EQ(be32_at(frames[3].second, 4) - astart, 441u);
        EXPECT_EQ(((frames[3].second[2] << 8) | frames[3].second[3]), std::stoi(info[2]));
    }
}

// Passed-on packets whose sender's numbering steps further than loss or reordering explain come
// from a new sender (a publisher that published again, numbering from its own random start): they
// go on from the track's next number, as a player takes packets numbered back as too late. A
// step within reach stays what it is: a gap stays a gap.
TEST(RtspServerPlay, PassedOnNumberingGoesOnAcrossANewSender) {
    struct row {
        const char *name;
        uint16_t next;   // the sender's number of the packet after 60003
        uint32_t gives;  // its place after the first packet passed on
    };
    const row rows[] = {
        {"a new sender numbering 20000 back", 40003, 4},
        {"a new sender numbering 30000 on", 24467, 4},
        {"four packets lost", 60008, 8},
        {"one packet late", 60002, 2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fake_clock clock;
        server srv;
        client c(srv.mod, srv.port);
        std::vector<std::string> caps;
        ASSERT_NO_FATAL_FAILURE(setup_both_tracks_over_tcp(srv, c, &caps));
        rtsp_session *s = srv.bound();
        c.send(req("PLAY", srv.url(), 4, "Session: " + caps[0] + "\r\n"));
        ASSERT_FALSE(c.reply().empty());
        const bytes sent[] = {
            rtp(96, 60000, 1000, bytes{0x65, 1, 2}), rtp(96, 60001, 4600, bytes{0x41, 3, 4}),
            rtp(96, 60003, 8200, bytes{0x41, 5, 6}), rtp(96, r.next, 11800, bytes{0x41, 7, 8}),
            rtp(96, static_cast<uint16_t>(r.next + 1), 15400, bytes{0x41, 9, 10})};
        for (size_t i = 0; i < std::size(sent); ++i)
            EXPECT_EQ(
                rtsp_session_send_media_data(s, sent[i].data(), sent[i].size(), 5000 + 40 * i, &k_video), 0);
        std::vector<std::pair<int, bytes>> frames;
        c.until([&] {
            for (auto &f : take_frames(c.in)) frames.push_back(f);
            return frames.size() >= std::size(sent);
        });
        ASSERT_EQ(frames.size(), std::size(sent));
        const auto seq = [&](size_t i) {
            return static_cast<uint16_t>((frames[i].second[2] << 8) | frames[i].second[3]);
        };
        const uint32_t want[] = {0, 1, 3, r.gives, r.gives + 1};
        for (size_t i = 0; i < std::size(sent); ++i)
            EXPECT_EQ(static_cast<uint16_t>(seq(i) - seq(0)), want[i]) << i;
    }
}

// A player's session over TCP, described, its first track set up and played: its id ("" when a
// step failed, which is reported).
std::string playing_over_tcp(server &srv, client &c) {
    c.send(describe(srv.url(), 1));
    if (!c.until([&] { return srv.bound() != nullptr; })) {
        ADD_FAILURE() << "DESCRIBE reached no owner";
        return "";
    }
    srv.give_sdp(srv.bound());
    EXPECT_EQ(c.reply(), describe_reply(srv.url(), 1));
    std::vector<std::string> caps;
    c.send(setup(srv.url() + "/trackID=1", 2, "RTP/AVP/TCP;unicast;interleaved=0-1"));
    if (!reply_matches(c.reply(), tcp_setup_reply(2, 0), &caps)) {
        ADD_FAILURE() << "SETUP was not answered as asked";
        return "";
    }
    c.send(req("PLAY", srv.url(), 3, "Session: " + caps[0] + "\r\n"));
    EXPECT_NE(c.reply().find("Cseq: 3"), std::string::npos);
    return caps[0];
}

// A player that refreshes its session with GET_PARAMETER or OPTIONS keeps it open while no media
// flow; once the refreshes stop, it times out.
TEST(RtspServerPlay, RefreshesKeepAQuietSessionOpen) {
    fake_clock clock;
    server srv;
    client c(srv.mod, srv.port);
    const std::string session = playing_over_tcp(srv, c);
    ASSERT_FALSE(session.empty());
    long cseq = 4;
    for (int i = 0; i < 4; ++i) {  // 80 s
        clock.advance(20000);
        const std::string method = i % 2 ? "OPTIONS" : "GET_PARAMETER";
        c.send(req(method, srv.url(), cseq, "Session: " + session + "\r\n"));
        const std::string got = c.reply();
        EXPECT_EQ(got.rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << method << got;
        EXPECT_NE(got.find("Cseq: " + std::to_string(cseq)), std::string::npos) << got;
        ++cseq;
    }
    EXPECT_EQ(srv.mod->active_counts, 1u);
    EXPECT_EQ(srv.own.closes_of(), 0u);
    clock.advance(30500);
    EXPECT_TRUE(c.closed());
    EXPECT_EQ(srv.own.closes_of(), 1u);
}

// A quiet session's time-out is a span on the steady clock: a wall clock set an hour either way by
// its time service neither closes the session at once nor keeps it open for the hour.
TEST(RtspServerPlay, QuietSessionTimesOutOnTheSteadyClock) {
    for (const int64_t step_ms : {int64_t{3'600'000}, int64_t{-3'600'000}}) {
        SCOPED_TRACE(step_ms);
        fake_clock clock;
        test_support::manual_steady_clock steady;
        server srv;
        client c(srv.mod, srv.port);
        ASSERT_FALSE(playing_over_tcp(srv, c).empty());
        clock.advance(step_ms);
        steady.advance(20'000);
        EXPECT_FALSE(c.closed(200));
        EXPECT_EQ(srv.own.closes_of(), 0u);
        steady.advance(10'500);
        EXPECT_TRUE(c.closed());
        EXPECT_EQ(srv.own.closes_of(), 1u);
    }
}

// Over TCP each track of a session gets a channel pair no other track of it holds, whichever
// order the tracks are set up in (and whatever ids the client asked for): video and audio go out
// on their own channels.
TEST(RtspServerPlay, InterleavedTracksGetPairsOfTheirOwn) {
    struct row {
        const char *name;
        std::vector<int> tracks;  // trackID in set-up order
        std::vector<std::string> asked;
    };
    const row rows[] = {
        {"video then audio", {1, 2}, {"0-1", "2-3"}},
        {"audio then video", {2, 1}, {"0-1", "2-3"}},
        {"audio then video, both asking 0-1", {2, 1}, {"0-1", "0-1"}},
        {"audio then video, asking the reverse", {2, 1}, {"2-3", "0-1"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fake_clock clock;
        server srv;
        client c(srv.mod, srv.port);
        c.send(describe(srv.url(), 1));
        ASSERT_TRUE(c.until([&] { return srv.bound() != nullptr; }));
        srv.give_sdp(srv.bound());
        ASSERT_EQ(c.reply(), describe_reply(srv.url(), 1));
        std::string session;
        std::map<int, int> channel_of;  // trackID -> RTP channel id
        for (size_t i = 0; i < r.tracks.size(); ++i) {
            c.send(setup(srv.url() + "/trackID=" + std::to_string(r.tracks[i]), 2 + static_cast<long>(i),
                         "RTP/AVP/TCP;unicast;interleaved=" + r.asked[i], session));
            std::vector<std::string> caps;
            const std::string got = c.reply();
            ASSERT_TRUE(reply_matches(got,
                                      ok_head(2 + static_cast<long>(i)) + "Session: {id}\r\nDate: " + k_date +
                                          "\r\nExpires: " + k_date +
                                          "\r\nTransport: RTP/AVP/TCP;UNICAST;mode=play;interleaved={n}-{n};"
                                          "ssrc={hex8}\r\n\r\n",
                                      &caps))
                << got;
            session = caps[0];
            const int rtp_id = std::stoi(caps[1]);
            EXPECT_EQ(std::stoi(caps[2]), rtp_id + 1);
            for (auto &[track, id] : channel_of) EXPECT_GT(std::abs(id - rtp_id), 1) << "track " << track;
            channel_of[r.tracks[i]] = rtp_id;
        }
        c.send(req("PLAY", srv.url(), 9, "Session: " + session + "\r\n"));
        EXPECT_NE(c.reply().find("RTP-Info: url="), std::string::npos);
        rtsp_session *s = srv.bound();
        EXPECT_EQ(rtsp_session_send_media_data(s, k_idr.data(), k_idr.size(), 0, &k_video), 0);
        EXPECT_EQ(rtsp_session_send_media_data(s, k_adts.data(), k_adts.size(), 0, &k_audio), 0);
        std::vector<std::pair<int, bytes>> frames;
        c.until([&] {
            for (auto &f : take_frames(c.in)) frames.push_back(f);
            return frames.size() >= 2;
        });
        ASSERT_EQ(frames.size(), 2u);
        for (auto &[ch, pk] : frames) {
            const bool is_video = bytes(pk.begin() + 12, pk.end()) == bytes(k_idr.begin() + 4, k_idr.end());
            EXPECT_EQ(ch, channel_of[is_video ? 1 : 2]) << (is_video ? "video" : "audio");
        }
    }
}

// Session ids come from the system's random source: modules made at the same instant (the clock
// stands still) hand out ids that all differ, so one id seen tells nothing of another.
TEST(RtspServerPlay, SessionIdsDoNotRepeatAcrossModules) {
    fake_clock clock;
    std::set<std::string> ids;
    for (int m = 0; m < 2; ++m) {
        server srv(8);
        ASSERT_NE(srv.mod, nullptr);
        for (int i = 0; i < 3; ++i) {
            client c(srv.mod, srv.port);
            c.send(describe(srv.url(), 1));
            ASSERT_TRUE(c.until([&] { return srv.bound(static_cast<size_t>(i)) != nullptr; }));
            srv.give_sdp(srv.bound(static_cast<size_t>(i)));
            ASSERT_EQ(c.reply(), describe_reply(srv.url(), 1));
            c.send(setup(srv.url() + "/trackID=1", 2, "RTP/AVP/TCP;unicast;interleaved=0-1"));
            std::vector<std::string> caps;
            const std::string got = c.reply();
            ASSERT_TRUE(reply_matches(got, tcp_setup_reply(2, 0), &caps)) << got;
            ids.insert(caps[0]);
        }
    }
    EXPECT_EQ(ids.size(), 6u);
}

// A DESCRIBE the owner refuses: 404 Not Found when nothing serves the path, 500 when its on_req
// failed otherwise; either way the connection closes once the answer is out.
TEST(RtspServerPlay, RefusedDescribeAnswersByTheOwnersReason) {
    const struct {
        int result;
        std::string reply;
    } rows[] = {
        {rtsp_req_not_found, status(404, "Not Found", 1)},
        {-1, status(500, "Internal Server Error", 1)},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.result);
        fake_clock clock;
        server srv;
        srv.own.refuse = r.result;
        client c(srv.mod, srv.port);
        c.send(describe(srv.url("/no/such/path"), 1));
        EXPECT_EQ(c.reply(), r.reply);
        EXPECT_TRUE(c.closed());
        std::lock_guard<std::mutex> g(srv.own.lock);
        EXPECT_EQ(srv.own.paths, std::vector<std::string>{"/no/such/path"});
    }
}

// DESCRIBE again on a described session is answered from its description: no second on_req.
TEST(RtspServerPlay, RepeatedDescribeIsAnsweredOnce) {
    fake_clock clock;
    server srv;
    srv.own.sdp = two_track_sdp();  // the owner gives it inside on_req
    client c(srv.mod, srv.port);
    c.send(describe(srv.url(), 1));
    EXPECT_EQ(c.reply(), describe_reply(srv.url(), 1));
    c.send(describe(srv.url(), 2));
    EXPECT_EQ(c.reply(), describe_reply(srv.url(), 2));
    EXPECT_EQ(c.reply(150), "");
    EXPECT_EQ(srv.bound()->channel_counts, 2u);
    std::lock_guard<std::mutex> g(srv.own.lock);
    EXPECT_EQ(srv.own.paths, std::vector<std::string>{"/live/cam"});
}

// ANNOUNCE, SETUP, RECORD over TCP and over UDP (a port pair of the session's own): what the
// client sends reaches on_media_data; the server asks its recording client for a key frame.
TEST(RtspServerRecord, AnnouncedTracksDeliverMedia) {
    for (bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        fake_clock clock;
        fake_clock::ms() = k_clock_start;  // the Date of the replies
        server srv;
        client c(srv.mod, srv.port);
        udp_pair mine;
        ASSERT_GE(mine.rtcp, 0);
        const std::string sdp =
            "v=0\r\ns=pub\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:streamid=0\r\n"
            "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/16000/1\r\na=fmtp:97 "
            "sizelength=13;indexlength=3;"
            "indexdeltalength=3;config=1408\r\na=control:streamid=1\r\n";
        c.send("ANNOUNCE " + srv.url("/rec") +
               " RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/sdp\r\nContent-Length: " +
               std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
        EXPECT_EQ(c.reply(), "RTSP/1.0 200 OK\r\nServer: " + k_banner + "\r\nCSeq: 1\r\n\r\n");
        std::vector<std::string> caps;
        std::vector<uint16_t> server_ports;
        for (int track = 0; track < 2; ++track) {
            const std::string t = tcp ? "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * track) + "-" +
                                            std::to_string(2 * track + 1) + ";mode=record"
                                      : "RTP/AVP/UDP;unicast;client_port=" + std::to_string(mine.port) + "-" +
                                            std::to_string(mine.port + 1) + ";mode=record";
            c.send(setup(srv.url("/rec/streamid=") + std::to_string(track), 2 + track, t,
                         caps.empty() ? "" : caps[0]));
            const std::string got = c.reply();
            const std::string want =
                tcp ? "RTP/AVP/TCP;UNICAST;mode=record;interleaved=" + std::to_string(2 * track) + "-" +
                          std::to_string(2 * track + 1)
                    : "RTP/AVP;UNICAST;mode=record;source=127.0.0.1;client_port=" +
                          std::to_string(mine.port) + "-" + std::to_string(mine.port + 1) +
                          ";server_port={n}-{n}";
            std::vector<std::string> got_caps;
            EXPECT_TRUE(reply_matches(got,
                                      ok_head(2 + track) + "Session: {id}\r\nDate: " + k_date +
                                          "\r\nExpires: " + k_date + "\r\nTransport: " + want + "\r\n\r\n",
                                      &got_caps))
                << got;
            if (caps.empty() && !got_caps.empty()) caps.push_back(got_caps[0]);
            if (!tcp && got_caps.size() == 3) {
                server_ports.push_back(static_cast<uint16_t>(std::stoi(got_caps[1])));
                EXPECT_EQ(std::stoi(got_caps[2]), server_ports.back() + 1);
                EXPECT_EQ(server_ports.back() % 2, 0);
            }
        }
        ASSERT_FALSE(caps.empty());
        c.send(req("RECORD", srv.url("/rec"), 4, "Session: " + caps[0] + "\r\n"));
        EXPECT_EQ(c.reply(), "RTSP/1.0 200 OK\r\nServer: " + k_banner + "\r\nCseq: 4\r\nSession: " + caps[0] +
                                 "\r\nRTP-Info: url=" + srv.url("/rec/streamid=0") +
                                 ",url=" + srv.url("/rec/streamid=1") + "\r\n\r\n");
        rtsp_session *s = srv.bound();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(rtsp_session_get_type(s), rtsp_type_server_record);
        const bytes v = rtp(96, 1, 9000, bytes{0x65, 5, 6, 7}),
                    a = rtp(97, 1, 16000, aac_payload(bytes{1, 2, 3}));
        if (tcp) {
            c.send(frame(0, v) + frame(2, a) + frame(3, bytes(8, 0)));
        } else {
            ASSERT_EQ(server_ports.size(), 2u);
            mine.send_to(server_ports[0], v);
            mine.send_to(server_ports[1], a);
        }
        ASSERT_TRUE(c.until([&] { return srv.own.count("video/nal") == 1 && srv.own.count("audio") == 1; }));
        {
            std::lock_guard<std::mutex> g(srv.own.lock);
            for (auto &m : srv.own.media) {
                if (m.format == "video/nal") {
                    EXPECT_EQ(m.data, (bytes{0, 0, 0, 4, 0x65, 5, 6, 7}));
                }
                if (m.format == "audio") {
                    EXPECT_EQ(m.data, (bytes{1, 2, 3}));
                }
            }
            EXPECT_EQ(srv.own.paths, std::vector<std::string>{"/rec"});
        }
        // A key frame asked of the recording client: its methods are not known yet, so an OPTIONS
        // probe goes first, the CTRL right behind it.
        const len_str idr = len_str_of("idr");
        EXPECT_EQ(rtsp_session_ctrl(s, &idr, nullptr), 0);
        const std::string probe = c.reply(), ctrl = c.reply();
        EXPECT_EQ(probe.substr(0, probe.find("\r\n")), "OPTIONS " + srv.url("/rec") + " RTSP/1.0");
        EXPECT_TRUE(reply_matches(ctrl, "CTRL " + srv.url("/rec") + " RTSP/1.0\r\nCSeq: {n}\r\nSession: " +
                                            caps[0] + "\r\nMethod: idr\r\nParams: \r\n\r\n"))
            << ctrl;
        // TEARDOWN: answered; what the client sends behind it is still recorded until it closes,
        // or for a second after the answer.
        c.send(req("TEARDOWN", srv.url("/rec"), 5, "Session: " + caps[0] + "\r\n"));
        EXPECT_NE(c.reply().find("Connection: Close"), std::string::npos);
        const bytes last = rtp(97, 2, 17024, aac_payload(bytes{4, 5}));
        if (tcp)
            c.send(frame(2, last));
        else
            mine.send_to(server_ports[1], last);
        EXPECT_TRUE(c.until([&] { return srv.own.count("audio") == 2; }));
        EXPECT_FALSE(c.eof);
        EXPECT_EQ(srv.own.closes_of(), 0u);
        clock.advance(1001);
        EXPECT_TRUE(c.closed());
        EXPECT_EQ(srv.own.closes_of(), 1u);
    }
}

// A publisher asked for a key frame: one that names itself in a User-Agent (GStreamer's
// rtspclientsink: it knows no CTRL, and one that is sent any request never finishes its
// teardown) is sent nothing, neither the OPTIONS probe nor the CTRL, and its TEARDOWN is
// answered; the library's own record client (it sends no User-Agent) gets the CTRL, which
// reaches its on_ctrl.
TEST(RtspServerRecord, KeyFrameRequestsGoOnlyToPublishersThatKnowThem) {
    const std::string sdp =
        "v=0\r\ns=pub\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:streamid=0\r\n";
    const len_str idr = len_str_of("idr");
    {
        SCOPED_TRACE("another program");
        test_support::log_capture log;
        server srv;
        client c(srv.mod, srv.port);
        const std::string agent = "User-Agent: GStreamer/1.22.0\r\n";
        c.send("ANNOUNCE " + srv.url("/rec") + " RTSP/1.0\r\nCSeq: 1\r\n" + agent +
               "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" +
               sdp);
        ASSERT_EQ(c.reply().find("RTSP/1.0 200 OK"), 0u);
        c.send("SETUP " + srv.url("/rec/streamid=0") + " RTSP/1.0\r\nCSeq: 2\r\n" + agent +
               "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record\r\n\r\n");
        std::vector<std::string> caps;
        const std::string got = c.reply();
        ASSERT_TRUE(reply_matches(got.substr(0, got.find("Date:")), ok_head(2) + "Session: {id}\r\n", &caps))
            << got;
        c.send(req("RECORD", srv.url("/rec"), 3, agent + "Session: " + caps[0] + "\r\n"));
        ASSERT_EQ(c.reply().find("RTSP/1.0 200 OK"), 0u);
        rtsp_session *s = srv.bound();
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(rtsp_session_get_state(s), rtsp_state_recording);
        EXPECT_EQ(rtsp_session_ctrl(s, &idr, nullptr), 0);
        EXPECT_EQ(rtsp_session_ctrl(s, &idr, nullptr), 0);
        EXPECT_EQ(c.reply(300), "");
        EXPECT_EQ(log.count("sends no ctrl[idr] to a publisher of another program"), 1u);
        c.send(req("TEARDOWN", srv.url("/rec"), 4, agent + "Session: " + caps[0] + "\r\n"));
        EXPECT_EQ(c.reply().find("RTSP/1.0 200 OK"), 0u);
        EXPECT_EQ(c.in, "");
    }
    {
        SCOPED_TRACE("the library's own client");
        recorder rec;  // outlives the module, whose end closes the client
        server srv;
        const std::string url = srv.url("/rec");
        rtsp_session_desc d = desc(url, &rec, "record");
        d.flags |= rtsp_desc_sdp;
        d.sdp = len_str_slice(sdp.data(), sdp.size());
        rtsp_session *pub = rtsp_session_create(srv.mod, &d);
        ASSERT_NE(pub, nullptr);
        auto until = [&](const std::function<bool()> &cond) {
            const auto t0 = std::chrono::steady_clock::now();
            while (!cond() && test_support::ms_since(t0) < 3000) rtsp_mod_wait(srv.mod, 5);
            return cond();
        };
        ASSERT_TRUE(until([&] {
            return rtsp_session_get_state(pub) == rtsp_state_recording && srv.bound() &&
                   rtsp_session_get_state(srv.bound()) == rtsp_state_recording;
        }));
        {
            std::lock_guard<std::mutex> g(rec.lock);
            rec.ctrls.clear();  // the client's own, at its RECORD reply
        }
        EXPECT_EQ(rtsp_session_ctrl(srv.bound(), &idr, nullptr), 0);
        EXPECT_TRUE(until([&] {
            std::lock_guard<std::mutex> g(rec.lock);
            return !rec.ctrls.empty();
        }));
        std::lock_guard<std::mutex> g(rec.lock);
        for (const std::string &m : rec.ctrls) EXPECT_EQ(m, "idr");
    }
}

// An ANNOUNCE with audio the library does not take is refused (415, and a log line naming the
// payload) instead of recording the video alone and dropping the sound; AAC as mpeg4-generic and
// as LATM with its StreamMuxConfig out of band is taken.
TEST(RtspServerRecord, AnnounceOfAudioNotTakenIsRefused) {
    auto sdp = [](const std::string &audio) {
        return "v=0\r\ns=pub\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:streamid=0\r\n"
               "m=audio 0 RTP/AVP " +
               audio + "\r\na=control:streamid=1\r\n";
    };
    const struct {
        const char *what;
        std::string audio;
        bool taken;
        const char *named;
    } rows[] = {
        {"mpeg4-generic", "97\r\na=rtpmap:97 mpeg4-generic/16000/1\r\na=fmtp:97 sizelength=13;config=1408",
         true, ""},
        {"LATM as GStreamer sends it",
         "96\r\na=rtpmap:96 MP4A-LATM/16000/1\r\na=fmtp:96 cpresent=0;config=40002810adca00", true, ""},
        {"LATM as GStreamer sends it from an MP4 file",
         "96\r\na=rtpmap:96 MP4A-LATM/16000\r\na=fmtp:96 cpresent=0;config=40002810", true, ""},
        {"LATM as ffmpeg sends it",
         "97\r\na=rtpmap:97 MP4A-LATM/44100/2\r\na=fmtp:97 "
         "profile-level-id=41;cpresent=0;config=400024203fc0",
         true, ""},
        {"G.711 without an rtpmap", "0", false, "refuses audio payload[0]"},
        {"Opus", "111\r\na=rtpmap:111 opus/48000/2", false, "refuses audio payload[111 opus/48000/2]"},
        {"LATM with its configuration in the stream",
         "96\r\na=rtpmap:96 MP4A-LATM/16000/1\r\na=fmtp:96 cpresent=1", false,
         "refuses audio payload[96 MP4A-LATM/16000/1 cpresent=1]"},
        {"LATM without cpresent", "96\r\na=rtpmap:96 MP4A-LATM/16000/1\r\na=fmtp:96 config=400028103fc0",
         false, "refuses audio payload[96 MP4A-LATM/16000/1 config=400028103fc0]"},
        {"mpeg4-generic without its configuration",
         "97\r\na=rtpmap:97 mpeg4-generic/16000/1\r\na=fmtp:97 sizelength=13", false,
         "refuses audio payload[97 mpeg4-generic/16000/1 sizelength=13]"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        fake_clock clock;
        fake_clock::ms() = k_clock_start;
        server srv;
        client c(srv.mod, srv.port);
        test_support::log_capture cap;
        const std::string text = sdp(r.audio);
        c.send("ANNOUNCE " + srv.url("/rec") +
               " RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/sdp\r\n"
               "Content-Length: " +
               std::to_string(text.size()) + "\r\n\r\n" + text);
        const std::string got = c.reply();
        if (r.taken) {
            EXPECT_EQ(got, "RTSP/1.0 200 OK\r\nServer: " + k_banner + "\r\nCSeq: 1\r\n\r\n");
            EXPECT_EQ(cap.count("refuses audio payload"), 0u);
        } else {
            EXPECT_EQ(got, status(415, "Unsupported Media Type", 1));
            EXPECT_TRUE(c.closed());
            EXPECT_EQ(cap.count(r.named), 1u) << cap.all();
        }
    }
}

// LATM from a publisher: each packet's AudioMuxElements (one or more, or one in fragments under
// one time stamp up to the marker) become access units, 1024 samples apart within a packet; an
// element missing a fragment is dropped whole.
TEST(RtspServerRecord, LatmElementsBecomeAccessUnits) {
    fake_clock clock;
    fake_clock::ms() = k_clock_start;
    server srv;
    client c(srv.mod, srv.port);
    const std::string sdp =
        "v=0\r\ns=pub\r\nm=audio 0 RTP/AVP 96\r\na=rtpmap:96 MP4A-LATM/16000/1\r\n"
        "a=fmtp:96 cpresent=0;config=40002810adca00\r\na=control:streamid=0\r\n";
    c.send("ANNOUNCE " + srv.url("/rec") +
           " RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/sdp\r\n"
           "Content-Length: " +
           std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
    ASSERT_EQ(c.reply(), "RTSP/1.0 200 OK\r\nServer: " + k_banner + "\r\nCSeq: 1\r\n\r\n");
    c.send(setup(srv.url("/rec/streamid=0"), 2, "RTP/AVP/TCP;unicast;interleaved=0-1;mode=record"));
    std::vector<std::string> caps;
    ASSERT_TRUE(reply_matches(c.reply(),
                              ok_head(2) + "Session: {id}\r\nDate: " + k_date + "\r\nExpires: " + k_date +
                                  "\r\nTransport: RTP/AVP/TCP;UNICAST;mode=record;interleaved=0-1\r\n\r\n",
                              &caps));
    c.send(req("RECORD", srv.url("/rec"), 3, "Session: " + caps[0] + "\r\n"));
    EXPECT_NE(c.reply().find("RTSP/1.0 200 OK"), std::string::npos);
    auto element = [](const bytes &au) {
        bytes e;
        size_t n = au.size();
        for (; n >= 255; n -= 255) e.push_back(255);
        e.push_back(static_cast<uint8_t>(n));
        e.insert(e.end(), au.begin(), au.end());
        return e;
    };
    auto cat = [](bytes a, const bytes &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const bytes a1(10, 1), a2(300, 2), a3(20, 3), a4(700, 4), a5(30, 5), a6(40, 6);
    const bytes big = element(a4);
    const bytes lost = element(a6);
    std::string wire;
    wire += frame(0, rtp(96, 10, 16000, element(a1)));                                   // one element
    wire += frame(0, rtp(96, 11, 17024, cat(element(a2), element(a3))));                 // two elements
    wire += frame(0, rtp(96, 12, 19072, bytes(big.begin(), big.begin() + 400), false));  // fragments
    wire += frame(0, rtp(96, 13, 19072, bytes(big.begin() + 400, big.end())));
    wire += frame(0, rtp(96, 14, 20096, bytes(lost.begin(), lost.begin() + 20), false));  // 15 is lost
    wire += frame(0, rtp(96, 16, 20096, bytes(lost.begin() + 20, lost.end())));
    wire += frame(0, rtp(96, 17, 21120, element(a5)));
    c.send(wire);
    ASSERT_TRUE(c.until([&] { return srv.own.count("audio") == 5; }));
    c.until([] { return false; }, 50);
    std::lock_guard<std::mutex> g(srv.own.lock);
    std::vector<std::pair<bytes, uint64_t>> got;
    for (auto &m : srv.own.media)
        if (m.format == "audio") got.emplace_back(m.data, m.ts);
    // Time stamps in ms of the 16 kHz clock from the first packet's.
    const std::vector<std::pair<bytes, uint64_t>> want = {
        {a1, 1000}, {a2, 1064}, {a3, 1128}, {a4, 1192}, {a5, 1320}};
    EXPECT_EQ(got, want);
}

// ---- RTSP over HTTP ----

std::string b64(const std::string &s) {
    std::string out((s.size() + 2) / 3 * 4 + 1, 0);
    const int64_t n =
        basex_encode(s.data(), static_cast<int64_t>(s.size()), out.data(), static_cast<int64_t>(out.size()),
                     0, BASEX_ALPHABET_BASE64 | BASEX_FLAG_PAD);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::string get_half(const std::string &cookie, const std::string &path = "/live/cam") {
    return "GET " + path + " HTTP/1.0\r\nx-sessioncookie: " + cookie +
           "\r\nAccept: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n\r\n";
}
std::string post_half(const std::string &cookie, const std::string &path = "/live/cam") {
    return "POST " + path + " HTTP/1.0\r\nx-sessioncookie: " + cookie +
           "\r\nContent-Type: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nContent-Length: 32767\r\n"
           "Expires: Sun, 9 Jan 1972 00:00:00 GMT\r\n\r\n";
}
const std::string k_get_reply = "HTTP/1.0 200 OK\r\nServer: " + k_banner +
                                "\r\nConnection: close\r\nDate: " + k_date +
                                "\r\nCache-Control: no-store\r\nPragma: no-cache\r\nContent-Type: "
                                "application/x-rtsp-tunnelled\r\n\r\n";

struct tunnel {
    client get, post;
    tunnel(server &srv, const std::string &cookie) : get(srv.mod, srv.port), post(srv.mod, srv.port) {
        get.send(get_half(cookie));
        EXPECT_EQ(get.reply(), k_get_reply);
        post.send(post_half(cookie));
        post.until([] { return false; }, 30);
    }
};

// Two requests, each base64-encoded with its own padding, in one segment with the POST header:
// both answered on the GET connection, nothing on the POST one; a request whose text is split
// inside a group of four arrives once; media go out on the GET connection.
TEST(RtspServerTunnel, RequestsOnPostRepliesAndMediaOnGet) {
    fake_clock clock;
    server srv;
    client get(srv.mod, srv.port), post(srv.mod, srv.port);
    get.send(get_half("c00kie"));
    EXPECT_EQ(get.reply(), k_get_reply);
    const std::string opts = req("OPTIONS", srv.url(), 1), desc = describe(srv.url(), 2);
    ASSERT_EQ(b64(opts).back(), '=');  // padded: the second request would be lost after it
    post.send(post_half("c00kie") + b64(opts) + "\r\n" + b64(desc));
    EXPECT_NE(get.reply().find("Cseq: 1\r\n"), std::string::npos);
    ASSERT_TRUE(get.until([&] { return srv.bound() != nullptr; }));
    srv.give_sdp(srv.bound());
    EXPECT_EQ(get.reply(), describe_reply(srv.url(), 2));
    const std::string set = b64(setup(srv.url() + "/trackID=1", 3, "RTP/AVP/TCP;unicast;interleaved=0-1"));
    post.send(set.substr(0, 6));
    post.until([] { return false; }, 20);
    post.send(set.substr(6, 5));
    post.until([] { return false; }, 20);
    post.send(set.substr(11));
    std::vector<std::string> caps;
    EXPECT_TRUE(reply_matches(get.reply(), tcp_setup_reply(3, 0), &caps));
    ASSERT_FALSE(caps.empty());
    post.send(b64(req("PLAY", srv.url(), 4, "Session: " + caps[0] + "\r\n")));
    EXPECT_NE(get.reply().find("Cseq: 4\r\n"), std::string::npos);
    EXPECT_EQ(get.reply(100), "");  // each request answered once
    EXPECT_EQ(rtsp_session_send_media_data(srv.bound(), k_idr.data(), k_idr.size(), 0, &k_video), 0);
    ASSERT_TRUE(get.until([&] { return get.in.size() >= 4 + 12 + 5; }));
    const auto frames = take_frames(get.in);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].first, 0);
    EXPECT_EQ(post.in, "");
    // Either half closing closes the other; the owner hears once.
    close(post.fd);
    post.fd = -1;
    EXPECT_TRUE(get.closed());
    get.until([] { return false; }, 30);
    EXPECT_EQ(srv.own.closes_of(), 1u);
    EXPECT_EQ(srv.mod->active_counts, 0u);
}

// Halves that do not pair are refused: a POST whose cookie no GET has, a second POST for a
// paired GET (closed, the tunnel goes on), a GET or a POST without a cookie (400, then closed).
TEST(RtspServerTunnel, HalvesThatDoNotPairAreRefused) {
    fake_clock clock;
    server srv;
    {
        client post(srv.mod, srv.port);
        post.send(post_half("nobody") + b64(req("OPTIONS", "*", 1)));
        EXPECT_TRUE(post.closed());
        EXPECT_EQ(post.in, "");
    }
    {
        tunnel t(srv, "twice");
        client again(srv.mod, srv.port);
        again.send(post_half("twice"));
        EXPECT_TRUE(again.closed());
        t.post.send(b64(req("OPTIONS", "*", 7)));
        EXPECT_NE(t.get.reply().find("Cseq: 7\r\n"), std::string::npos);
    }
    for (const std::string &half :
         {std::string("GET /x HTTP/1.0\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n"),
          std::string("POST /x HTTP/1.0\r\nContent-Type: application/x-rtsp-tunnelled\r\nContent-Length: "
                      "32767\r\n\r\n") +
              b64(req("OPTIONS", "*", 1))}) {
        client c(srv.mod, srv.port);
        c.send(half);
        EXPECT_EQ(c.reply(), "HTTP/1.0 400 Bad Request\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(c.closed());
        EXPECT_EQ(c.in, "");
    }
}

// A POST half whose body is not base64 (requests in plain text) is closed, and its GET half with
// it, with one log line: the text in the segment of the POST header, or after it. Line breaks
// between base64 groups are no fault.
TEST(RtspServerTunnel, PostWhoseBodyIsNotBase64IsClosed) {
    fake_clock clock;
    server srv;
    const std::string plain = req("OPTIONS", srv.url(), 1);
    for (bool with_header : {true, false}) {
        SCOPED_TRACE(with_header ? "with the header" : "after it");
        test_support::log_capture log;
        client get(srv.mod, srv.port), post(srv.mod, srv.port);
        get.send(get_half("plain"));
        EXPECT_EQ(get.reply(), k_get_reply);
        if (with_header) {
            post.send(post_half("plain") + plain);
        } else {
            post.send(post_half("plain") + b64(req("OPTIONS", srv.url(), 1)) + "\r\n");
            EXPECT_NE(get.reply().find("Cseq: 1\r\n"), std::string::npos);
            post.send(plain);
        }
        EXPECT_TRUE(post.closed());
        EXPECT_TRUE(get.closed());
        EXPECT_EQ(log.count("not base64"), 1u);
        EXPECT_EQ(log.count("ends with"), 0u);
    }
}

// The POST half of a playing tunnel says nothing for minutes: the media its GET half carries
// keep both alive; once they stop, both time out together.
TEST(RtspServerTunnel, ActivityOnEitherHalfKeepsBoth) {
    fake_clock clock;
    server srv;
    srv.own.sdp = two_track_sdp();
    tunnel t(srv, "alive");
    t.post.send(b64(describe(srv.url(), 1)));
    ASSERT_EQ(t.get.reply(), describe_reply(srv.url(), 1));
    std::vector<std::string> caps;
    t.post.send(b64(setup(srv.url() + "/trackID=2", 2, "RTP/AVP/TCP;unicast;interleaved=0-1")));
    ASSERT_TRUE(reply_matches(t.get.reply(), tcp_setup_reply(2, 0), &caps));
    t.post.send(b64(req("PLAY", srv.url(), 3, "Session: " + caps[0] + "\r\n")));
    ASSERT_NE(t.get.reply().find("Cseq: 3"), std::string::npos);
    rtsp_session *s = srv.bound();
    for (int i = 0; i < 12; ++i) {  // a minute
        clock.advance(5000);
        EXPECT_EQ(rtsp_session_send_media_data(s, k_adts.data(), k_adts.size(), 5000u * i, &k_audio), 0);
        t.get.pump(1);
        t.post.pump(1);
    }
    EXPECT_EQ(srv.mod->active_counts, 2u);
    EXPECT_FALSE(t.post.eof);
    clock.advance(31000);
    EXPECT_TRUE(t.post.closed());
    EXPECT_TRUE(t.get.closed());
    EXPECT_EQ(srv.own.closes_of(), 1u);
}

// ---- connections ----

size_t open_descriptors() {
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// 40 idle connections against a pool of 32, then a slow sender and a client: the oldest idle ones
// make way, the client is served at once, and whatever has not completed a request in 10 s is
// closed. The descriptors come back.
TEST(RtspServerConnections, IdleAndSlowConnectionsMakeWayForClients) {
    fake_clock clock;
    const size_t fds_before = open_descriptors();
    {
        server srv(32);
        ASSERT_NE(srv.mod, nullptr);
        std::vector<std::unique_ptr<client>> idle;
        for (int i = 0; i < 40; ++i) {
            idle.push_back(std::make_unique<client>(nullptr, srv.port));
            rtsp_mod_wait(srv.mod, 0);
            if (i % 8 == 7) clock.advance(150);  // the older ones have had their time
        }
        client slow(srv.mod, srv.port);
        slow.send("OPT");
        clock.advance(150);
        client real(srv.mod, srv.port);
        real.send(req("OPTIONS", "*", 1));
        EXPECT_NE(real.reply().find("Public: DESCRIBE"), std::string::npos);
        size_t shut = 0;
        real.until(
            [&] {
                shut = 0;
                for (auto &c : idle) {
                    c->pump(0);
                    shut += c->eof;
                }
                return shut == 10;
            },
            1000);
        EXPECT_EQ(shut, 10u);  // the ten oldest made way
        EXPECT_EQ(srv.mod->active_counts, 32u);
        // The slow sender goes on a byte at a time; 10 s after their arrival, every connection
        // without a complete request is closed; the client stays.
        for (int i = 0; i < 6; ++i) {
            clock.advance(2000);
            slow.send("I");
            slow.pump(1);
        }
        EXPECT_TRUE(slow.closed());
        real.until([&] {
            for (auto &c : idle) c->pump(0);
            return srv.mod->active_counts == 1;
        });
        EXPECT_EQ(srv.mod->active_counts, 1u);
        for (auto &c : idle) {
            EXPECT_TRUE(c->eof);
        }
        real.send(req("OPTIONS", "*", 2));
        EXPECT_NE(real.reply().find("Cseq: 2"), std::string::npos);
    }
    EXPECT_EQ(open_descriptors(), fds_before);
}

// A pool of 4 held by four clients that completed a request each and then send a byte now and then
// (never a whole request, never playing): a newcomer is refused while their last requests are
// younger than 10 s; after that the one whose last request is the oldest makes way, and a player
// gets its media. The other three keep their slots.
TEST(RtspServerConnections, TricklersMakeWayForAPlayer) {
    fake_clock clock;
    server srv(4);
    srv.own.sdp = two_track_sdp();
    ASSERT_NE(srv.mod, nullptr);
    std::vector<std::unique_ptr<client>> tricklers;
    for (int i = 0; i < 4; ++i) {
        tricklers.push_back(std::make_unique<client>(srv.mod, srv.port));
        tricklers.back()->send(req("OPTIONS", "*", 1));
        EXPECT_NE(tricklers.back()->reply().find("Cseq: 1"), std::string::npos);
        clock.advance(500);
    }
    auto trickle = [&](const char *byte) {
        for (auto &t : tricklers) {
            if (t->eof) continue;
            t->send(byte);
            t->pump(1);
        }
    };
    trickle("D");
    clock.advance(5000);
    {
        client early(srv.mod, srv.port);
        EXPECT_TRUE(early.closed());  // every slot still serves a client that asked lately
    }
    for (const char *b : {"E", "S", "C", "R"}) {
        clock.advance(2000);
        trickle(b);
    }
    // 13 s after the first trickler's request, 11.5 s after the last one's.
    client player(srv.mod, srv.port);
    player.send(describe(srv.url(), 1));
    const std::string described = player.reply();
    ASSERT_EQ(described.rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << described;
    EXPECT_NE(described.find(two_track_sdp()), std::string::npos);
    player.send(setup(srv.url() + "/trackID=1", 2, "RTP/AVP/TCP;unicast;interleaved=0-1"));
    const std::string got = player.reply();
    const size_t at = got.find("\r\nSession: ");
    ASSERT_NE(at, std::string::npos) << got;
    EXPECT_NE(got.find(";interleaved=0-1;"), std::string::npos) << got;
    const std::string session = got.substr(at + 11, got.find("\r\n", at + 11) - at - 11);
    player.send(req("PLAY", srv.url(), 3, "Session: " + session + "\r\n"));
    EXPECT_NE(player.reply().find("RTP-Info: url="), std::string::npos);
    rtsp_session *s = srv.bound();
    ASSERT_NE(s, nullptr);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(rtsp_session_send_media_data(s, k_idr.data(), k_idr.size(), 40u * i, &k_video), 0);
    std::vector<std::pair<int, bytes>> frames;
    player.until([&] {
        for (auto &f : take_frames(player.in)) frames.push_back(f);
        return frames.size() >= 3;
    });
    EXPECT_EQ(frames.size(), 3u);
    size_t closed = 0;
    for (auto &t : tricklers) {
        t->pump(1);
        closed += t->eof;
    }
    EXPECT_EQ(closed, 1u);
    EXPECT_TRUE(tricklers[0]->eof);  // its request was the oldest
}

// With every session of the pool serving a client, a newcomer is closed at once.
TEST(RtspServerConnections, FullPoolOfServingSessionsClosesNewcomers) {
    fake_clock clock;
    server srv(4);
    std::vector<std::unique_ptr<client>> served;
    for (int i = 0; i < 4; ++i) {
        served.push_back(std::make_unique<client>(srv.mod, srv.port));
        served.back()->send(req("OPTIONS", "*", 1));
        EXPECT_NE(served.back()->reply().find("Cseq: 1"), std::string::npos);
    }
    clock.advance(1000);  // old enough to make way, had they completed no request
    client late(srv.mod, srv.port);
    EXPECT_TRUE(late.closed());
    for (auto &c : served) {
        c->send(req("OPTIONS", "*", 2));
        EXPECT_NE(c->reply().find("Cseq: 2"), std::string::npos);
    }
}

// The module serves on its own thread while the owner describes the streams from another, two
// threads send media to every session it was given (closed ones among them), three players
// take part over TCP and one through a tunnel whose POST half goes away mid-stream.
TEST(RtspServerConcurrency, UpdatesAndMediaFromOtherThreadsWhileATunnelHalfCloses) {
    server srv;
    ASSERT_NE(srv.mod, nullptr);
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        while (!stop) rtsp_mod_wait(srv.mod, 5);
    });
    std::thread describer([&] {
        size_t done = 0;
        for (int i = 0; i < 5000 && !stop; ++i) {
            if (rtsp_session *s = srv.bound(done)) {
                srv.give_sdp(s);
                ++done;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    auto sender = [&](const len_str *kind, const bytes *data) {
        for (int i = 0; i < 3000 && !stop; ++i) {
            for (size_t k = 0;; ++k) {
                rtsp_session *s = srv.bound(k);
                if (!s) break;
                rtsp_session_send_media_data(s, data->data(), data->size(), static_cast<uint64_t>(i), kind);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    std::thread v(sender, &k_video, &k_idr), a(sender, &k_audio, &k_adts);

    // Players: requests on `to`, replies on `from` (the same connection but for the tunnel).
    auto play = [&](client &to, client &from, bool base64) {
        auto put = [&](const std::string &r) { to.send(base64 ? b64(r) : r); };
        put(describe(srv.url(), 1));
        if (from.reply(5000).find("Content-Base: ") == std::string::npos) return false;
        std::vector<std::string> caps;
        put(setup(srv.url() + "/trackID=1", 2, "RTP/AVP/TCP;unicast;interleaved=0-1"));
        const std::string r = from.reply(5000);
        if (r.find("interleaved=0-1") == std::string::npos || r.find("Session: ") == std::string::npos)
            return false;
        const size_t at = r.find("Session: ") + 9;
        put(req("PLAY", srv.url(), 3, "Session: " + r.substr(at, r.find("\r\n", at) - at) + "\r\n"));
        return from.reply(5000).find("RTP-Info: ") != std::string::npos;
    };
    std::vector<std::unique_ptr<client>> players;
    for (int i = 0; i < 3; ++i) {
        players.push_back(std::make_unique<client>(nullptr, srv.port));
        EXPECT_TRUE(play(*players.back(), *players.back(), false)) << i;
    }
    client get(nullptr, srv.port), post(nullptr, srv.port);
    get.send(get_half("threads"));
    EXPECT_NE(get.reply(5000).find("HTTP/1.0 200 OK"), std::string::npos);
    post.send(post_half("threads"));
    EXPECT_TRUE(play(post, get, true));
    EXPECT_TRUE(get.until([&] { return take_frames(get.in).size() > 0; }, 5000));
    close(post.fd);
    post.fd = -1;
    EXPECT_TRUE(get.closed(5000));
    for (auto &p : players) {
        size_t frames = 0;
        EXPECT_TRUE(p->until([&] { return (frames += take_frames(p->in).size()) >= 10; }, 5000));
    }
    stop = true;
    describer.join();
    v.join();
    a.join();
    loop.join();
    EXPECT_EQ(srv.own.closes_of(), 1u);  // the tunnel's
    EXPECT_EQ(srv.mod->active_counts, 3u);
}

}  // namespace
