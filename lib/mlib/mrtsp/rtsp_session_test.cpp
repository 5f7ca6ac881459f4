// The RTSP module and its client sessions against a fake server driven from the test thread.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "mcore/loopback_port.h"
#include "mcore/test_support.h"
#include "mrtsp/rtsp_test_support.h"

using namespace rtsp_test;

namespace {

using bytes = std::vector<uint8_t>;

// A UDP socket pair of the fake server (RTP on an even port, RTCP on the next).
struct udp_pair {
    int rtp = -1, rtcp = -1;
    uint16_t port = 0;
    udp_pair() {
        for (uint16_t p = 41000 + static_cast<uint16_t>(getpid() % 4000) * 2; p < 65000 && rtcp < 0; p += 2) {
            rtp = open_at(p);
            if (rtp < 0) continue;
            rtcp = open_at(static_cast<uint16_t>(p + 1));
            if (rtcp < 0) {
                close(rtp);
                rtp = -1;
                continue;
            }
            port = p;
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
        for (;;) {
            const ssize_t n = recv(rtp, buf, sizeof buf, 0);
            if (n < 0) break;
            out.emplace_back(buf, buf + n);
        }
        return out;
    }
    void send_to(uint16_t port_to, const bytes &b) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_to);
        sendto(rtp, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
};

// Client ports of a UDP SETUP request.
std::pair<int, int> client_ports(const request &r) {
    const std::string t = r.header("Transport");
    const size_t at = t.find("client_port=");
    if (at == std::string::npos) return {-1, -1};
    int a = -1, b = -1;
    sscanf(t.c_str() + at + 12, "%d-%d", &a, &b);
    return {a, b};
}

// Interleaved frames at the head of what the fake server read: {channel, packet}.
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

std::string frame(int channel, const bytes &packet) {
    std::string f = {'$', static_cast<char>(channel), static_cast<char>(packet.size() >> 8),
                     static_cast<char>(packet.size() & 0xFF)};
    return f + std::string(packet.begin(), packet.end());
}

bytes rtp(uint8_t pt, uint16_t seq, uint32_t ts, const bytes &payload, bool marker = false) {
    bytes p(12 + payload.size());
    p[0] = 0x80;
    p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | pt);
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    for (int i = 0; i < 4; ++i) p[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(ts >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) p[8 + static_cast<size_t>(i)] = static_cast<uint8_t>(i + 1);
    std::copy(payload.begin(), payload.end(), p.begin() + 12);
    return p;
}

// Runs a play session through OPTIONS .. PLAY; the requests the server saw.
std::vector<request> play_through(fake_server &srv, bool tcp, const std::string &sdp = two_track_sdp(),
                                  const std::string &play_headers = "", udp_pair *udp = nullptr) {
    std::vector<request> seen;
    request r = srv.next();
    seen.push_back(r);
    srv.reply(r, k_public);
    r = srv.next();
    seen.push_back(r);
    srv.reply(r, "Content-Type: application/sdp\r\n", sdp);
    for (int track = 0; track < 2; ++track) {
        r = srv.next();
        seen.push_back(r);
        std::string t;
        if (tcp)
            t = "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * track) + "-" +
                std::to_string(2 * track + 1) + "\r\n";
        else
            t = "Transport: RTP/AVP;unicast;client_port=" + std::to_string(client_ports(r).first) + "-" +
                std::to_string(client_ports(r).second) +
                ";server_port=" + std::to_string(udp ? udp->port : 6970) + "-" +
                std::to_string(udp ? udp->port + 1 : 6971) + "\r\n";
        srv.reply(r, t + "Session: 0123456789abcdef;timeout=60\r\n");
    }
    r = srv.next();
    seen.push_back(r);
    srv.reply(r, "Session: 0123456789abcdef\r\n" + play_headers);
    return seen;
}

bool playing(fake_server &srv, rtsp_session *s) {
    return srv.until([&] { return rtsp_session_get_state(s) == rtsp_state_playing; });
}

TEST(RtspClient, PlayRequestSequenceOverUdpAndTcp) {
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "trtsp" : "rtsp");
        module m;
        ASSERT_NE(m.mod, nullptr);
        fake_server srv(m.mod);
        recorder rec;
        const std::string url = srv.url("/live/cam", tcp ? "trtsp" : "rtsp");
        rtsp_session *s = open_session(m.mod, desc(url, &rec));
        ASSERT_NE(s, nullptr);
        const auto seen = play_through(srv, tcp);
        ASSERT_TRUE(playing(srv, s));
        ASSERT_EQ(seen.size(), 5u);
        const std::string plain = srv.url("/live/cam");
        EXPECT_EQ(seen[0].text, "OPTIONS " + plain + " RTSP/1.0\r\nCSeq: 1\r\n");
        EXPECT_EQ(seen[1].text, "DESCRIBE " + plain + " RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n");
        EXPECT_EQ(seen[2].uri(), plain + "/trackID=1");
        EXPECT_EQ(seen[3].uri(), plain + "/trackID=2");
        EXPECT_FALSE(seen[2].has("Session"));
        EXPECT_EQ(seen[3].header("Session"), "0123456789abcdef");
        EXPECT_EQ(seen[4].header("Session"), "0123456789abcdef");
        EXPECT_EQ(seen[4].method(), "PLAY");
        EXPECT_EQ(seen[4].header("Range"), "npt=0.000-");
        if (tcp) {
            EXPECT_EQ(seen[2].header("Transport"), "RTP/AVP/TCP;interleaved=0-1;unicast;mode=play;");
            EXPECT_EQ(seen[3].header("Transport"), "RTP/AVP/TCP;interleaved=2-3;unicast;mode=play;");
        } else {
            const auto [a, b] = client_ports(seen[2]);
            EXPECT_EQ(a % 2, 0);
            EXPECT_EQ(b, a + 1);
            EXPECT_EQ(seen[2].header("Transport"), "RTP/AVP;unicast;client_port=" + std::to_string(a) + "-" +
                                                       std::to_string(b) +
                                                       ";mode=play,RTP/AVP/TCP;unicast;mode=play;");
            EXPECT_NE(client_ports(seen[3]).first, a);
        }
        rtsp_session_destroy(s);
        EXPECT_TRUE(rec.closes.empty());  // destroyed by its owner: no on_close
    }
}

TEST(RtspClient, ServerChoosingTcpForAUdpOfferMakesTheTrackInterleaved) {
    module m;
    fake_server srv(m.mod);
    recorder rec;
    rtsp_session *s = open_session(m.mod, desc(srv.url(), &rec));
    ASSERT_NE(s, nullptr);
    request r = srv.next();
    srv.reply(r, k_public);
    r = srv.next();
    srv.reply(r, "", "v=0\r\ns=x\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:v\r\n");
    r = srv.next();
    EXPECT_NE(client_ports(r).first, -1);
    srv.reply(r, "Transport: RTP/AVP/TCP;unicast;interleaved=4-5\r\nSession: 77\r\n");
    r = srv.next();
    ASSERT_EQ(r.method(), "PLAY");
    srv.reply(r, "Session: 77\r\n");
    ASSERT_TRUE(playing(srv, s));
    srv.send_raw(frame(4, rtp(96, 1, 9000, bytes{0x65, 1, 2, 3}, true)) + frame(5, bytes(20, 0)));
    ASSERT_TRUE(srv.until([&] { return rec.count("video/nal") == 1; }));
    EXPECT_EQ(rec.of("video/nal")[0].data, (bytes{0, 0, 0, 4, 0x65, 1, 2, 3}));
    rtsp_session_destroy(s);
}

TEST(RtspClient, CtrlIsSentOnlyToServersThatListIt) {
    struct row {
        const char *pub;  // Public header, "" for none
        bool sent;
    };
    for (const row &w : {row{"Public: OPTIONS, DESCRIBE,SETUP, PLAY , ctrl\r\n", true}, row{"", false},
                         row{"Public: OPTIONS, PLAY\r\n", false}}) {
        SCOPED_TRACE(w.pub);
        module m;
        fake_server srv(m.mod);
        recorder rec;
        test_support::log_capture log;
        rtsp_session *s = open_session(m.mod, desc(srv.url("/a"), &rec));
        request r = srv.next();
        srv.reply(r, w.pub);
        r = srv.next();
        srv.reply(r, "", "v=0\r\ns=x\r\nm=video 0 RTP/AVP 96\r\na=control:v\r\n");
        r = srv.next();
        srv.reply(r, "Transport: RTP/AVP/TCP;interleaved=0-1\r\nSession: 5\r\n");
        r = srv.next();
        srv.reply(r, "Session: 5\r\n");
        ASSERT_TRUE(playing(srv, s));
        const len_str method = len_str_of("idr"), p = len_str_of("a=1");
        EXPECT_EQ(rtsp_session_ctrl(s, &method, &p), 0);
        r = srv.next(300);
        if (w.sent) {
            EXPECT_EQ(r.text, "CTRL " + srv.url("/a") +
                                  " RTSP/1.0\r\nCSeq: 5\r\nSession: 5\r\nMethod: idr\r\nParams: a=1\r\n");
        } else {
            EXPECT_EQ(r.text, "");
        }
        if (!*w.pub) {
            EXPECT_EQ(log.count("because the option reply do not arrive"), 1u);
        }
        rtsp_session_destroy(s);
    }
}

// Client record: the ANNOUNCE leaves once the description is given, the SETUPs offer the module's
// own ports, the RECORD reply asks for a key frame; then the packets of every media kind.
TEST(RtspMedia, RecordSessionSendsPacketsOfTheirLayout) {
    module m;
    fake_server srv(m.mod);
    udp_pair udp;
    ASSERT_GE(udp.rtcp, 0);
    recorder rec;
    rtsp_session *s = open_session(m.mod, desc(srv.url("/rec"), &rec, "RECORD"));
    ASSERT_NE(s, nullptr);
    request r = srv.next();
    srv.reply(r, k_public);
    EXPECT_EQ(srv.next(200).text, "");  // no description yet: nothing
    const std::string sdp =
        "v=0\r\ns=x\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n"
        "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/16000/1\r\na=control:trackID=2\r\n";
    rtsp_session_desc d{};
    d.flags = rtsp_desc_sdp;
    d.sdp = len_str_slice(sdp.data(), sdp.size());
    ASSERT_EQ(rtsp_session_update(s, &d), 0);
    r = srv.next();
    ASSERT_EQ(r.method(), "ANNOUNCE");
    EXPECT_EQ(r.header("Content-Type"), "application/sdp");
    EXPECT_EQ(r.body, sdp);
    srv.reply(r);
    for (int track = 0; track < 2; ++track) {
        r = srv.next();
        ASSERT_EQ(r.method(), "SETUP");
        EXPECT_EQ(client_ports(r).first, static_cast<int>(m.mod->rtp_port));
        EXPECT_NE(r.header("Transport").find("mode=record"), std::string::npos);
        srv.reply(r, "Transport: RTP/AVP;unicast;client_port=1-2;server_port=" + std::to_string(udp.port) +
                         "-" + std::to_string(udp.port + 1) + "\r\nSession: 9\r\n");
    }
    r = srv.next();
    ASSERT_EQ(r.method(), "RECORD");
    srv.reply(r, "Session: 9\r\n");
    ASSERT_TRUE(srv.until([&] { return rtsp_session_get_state(s) == rtsp_state_recording; }));
    EXPECT_EQ(rec.ctrls, std::vector<std::string>{"idr"});
    EXPECT_EQ(srv.next(100).text, "");  // no second ANNOUNCE

    auto adts = [](uint64_t total, bool crc) {
        bytes f(total, 0x11);
        f[0] = 0xFF;
        f[1] = crc ? 0xF0 : 0xF1;
        f[3] = static_cast<uint8_t>((total >> 11) & 3);
        f[4] = static_cast<uint8_t>(total >> 3);
        f[5] = static_cast<uint8_t>((total & 7) << 5);
        return f;
    };
    const len_str audio = len_str_of("audio"), video = len_str_of("video"), h264 = len_str_of("video/h264");
    const bytes f100 = adts(100, false), f9 = adts(60, true), big = adts(7 + 8191, false);
    EXPECT_EQ(rtsp_session_send_media_data(s, f100.data(), f100.size(), 1000, &audio), 0);
    EXPECT_EQ(rtsp_session_send_media_data(s, f9.data(), f9.size(), 1064, &audio), 0);
    EXPECT_EQ(rtsp_session_send_media_data(s, big.data(), big.size(), 1128, &audio), 0);
    const bytes sample{0, 0, 0, 3, 0x65, 7, 8};
    EXPECT_EQ(rtsp_session_send_media_data(s, sample.data(), sample.size(), 1000, &video), 0);
    EXPECT_EQ(rtsp_session_send_media_data(s, sample.data(), sample.size(), 1040, &video), 0);
    EXPECT_EQ(rtsp_session_send_media_data(s, sample.data(), sample.size(), 1080, &h264),
              0);  // the audio track
    const bytes sps = rtp(33, 500, 4242, bytes{0x67, 1, 2}, true),
                idr = rtp(33, 501, 4242, bytes(3000, 0x65), true);
    EXPECT_EQ(rtsp_session_send_media_data(s, sps.data(), sps.size(), 0, &video), 0);
    EXPECT_EQ(rtsp_session_send_media_data(s, idr.data(), idr.size(), 0, &video), 0);

    std::vector<bytes> got;
    srv.until([&] {
        for (auto &p : udp.read_all()) got.push_back(p);
        return got.size() >= 7;
    });
    ASSERT_EQ(got.size(), 7u);
    // 100-byte ADTS frame at 1000 ms on a 16 kHz clock; the next at 1064 ms, 1024 units on (the
    // stamps start from the track's random base).
    auto stamp = [](const bytes &p) {
        return (uint32_t{p[4]} << 24) | (uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) | p[7];
    };
    EXPECT_EQ(got[0].size(), 109u);
    EXPECT_EQ(got[0][1], 0x80 | 97);
    EXPECT_EQ(stamp(got[1]) - stamp(got[0]), 1024u);
    EXPECT_EQ(bytes(got[0].begin() + 12, got[0].begin() + 16), (bytes{0x00, 0x10, 0x02, 0xE8}));
    // A frame with CRC: a 9-byte header; then an access unit of 8191 bytes, whole.
    EXPECT_EQ(got[1].size(), 60u - 9 + 16);
    EXPECT_EQ(got[2].size(), 8191u + 16);
    EXPECT_EQ((got[2][14] << 5) | (got[2][15] >> 3), 8191);
    // Video 40 ms later is 3600 more on the wire.
    EXPECT_EQ(stamp(got[4]) - stamp(got[3]), 3600u);
    EXPECT_EQ(got[3][1], 0x80 | 96);
    // "video/h264" went to the audio track.
    EXPECT_EQ(got[5][1] & 0x7F, 97);
    // A forwarded SPS is skipped; a forwarded 3000-byte slice goes out whole with its marker under
    // the track's payload type, SSRC and numbering: the sequence number after the track's last,
    // the stamp of its media time (0 ms: 1000 ms before the first picture's).
    ASSERT_EQ(got[6].size(), idr.size());
    EXPECT_EQ(got[6][1], 0x80 | 96);
    auto seq = [](const bytes &p) { return (p[2] << 8) | p[3]; };
    EXPECT_EQ(seq(got[6]), (seq(got[4]) + 1) & 0xFFFF);
    EXPECT_EQ(stamp(got[3]) - stamp(got[6]), 1000u * 90);
    EXPECT_EQ(bytes(got[6].begin() + 8, got[6].begin() + 12), bytes(got[3].begin() + 8, got[3].begin() + 12));
    EXPECT_EQ(bytes(got[6].begin() + 12, got[6].end()), bytes(idr.begin() + 12, idr.end()));
    rtsp_session_destroy(s);
}

TEST(RtspMedia, ReceivedPacketsBecomeUnitsAccessUnitsAndStamps) {
    module m;
    fake_server srv(m.mod);
    recorder rec;
    rtsp_session *s = open_session(m.mod, desc(srv.url("/x", "trtsp"), &rec));
    ASSERT_NE(s, nullptr);
    // RTP-Info gives both tracks their start: delivered time stamps begin at 0 for both.
    play_through(srv, true, two_track_sdp(),
                 "RTP-Info: url=" + srv.url("/x") +
                     "/trackID=1;seq=10;rtptime=4294960000,url=trackID=2;seq=5;rtptime=1000\r\n");
    ASSERT_TRUE(playing(srv, s));
    std::string seg;
    // A FU-A series across the 32-bit wrap of the video clock (its sender marks the end of the
    // access unit on its last packet), then a STAP-A 40 ms later whose sender set no marker.
    seg += frame(0, rtp(96, 10, 4294960000u, bytes{0x7C, 0x85, 1, 2}));
    seg += frame(0, rtp(96, 11, 4294960000u, bytes{0x7C, 0x05, 3}));
    seg += frame(0, rtp(96, 12, 4294960000u, bytes{0x7C, 0x45, 4}, true));
    seg += frame(0, rtp(96, 13, 4294960000u + 3600, bytes{24, 0, 2, 0x67, 9, 0, 1, 0x68}));
    // Seven access units in one packet (AU headers 13/3/3: 7 x 16 bits), 44.1 kHz.
    bytes au{0x00, 7 * 16};
    bytes data;
    for (int i = 0; i < 7; ++i) {
        const int n = 10 + i;
        au.push_back(static_cast<uint8_t>(n >> 5));
        au.push_back(static_cast<uint8_t>((n << 3) & 0xFF));
        data.insert(data.end(), static_cast<size_t>(n), static_cast<uint8_t>(i));
    }
    au.insert(au.end(), data.begin(), data.end());
    seg += frame(2, rtp(97, 5, 1000 + 44100, au, true));
    seg += frame(0, rtp(99, 14, 5, bytes{0x65, 1}, true));  // foreign payload type: dropped
    srv.send_raw(seg);
    ASSERT_TRUE(srv.until([&] { return rec.count("audio") == 7; }));
    const auto nal = rec.of("video/nal");
    ASSERT_EQ(nal.size(), 3u);
    EXPECT_EQ(nal[0].data, (bytes{0, 0, 0, 5, 0x65, 1, 2, 3, 4}));
    EXPECT_EQ(nal[1].data, (bytes{0, 0, 0, 2, 0x67, 9}));
    EXPECT_EQ(nal[2].data, (bytes{0, 0, 0, 1, 0x68}));
    EXPECT_EQ(nal[0].ts, 0u);
    EXPECT_EQ(nal[1].ts, 40u);  // across the wrap: still rising
    // The packets are handed on with their senders' markers, whatever NAL units end in them.
    const auto pk = rec.of("video/rtp");
    ASSERT_EQ(pk.size(), 4u);
    EXPECT_EQ(pk[0].data[1] & 0x80, 0);
    EXPECT_EQ(pk[1].data[1] & 0x80, 0);
    EXPECT_EQ(pk[2].data[1] & 0x80, 0x80);
    EXPECT_EQ(pk[3].data[1] & 0x80, 0);
    const auto a = rec.of("audio");
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(a[static_cast<size_t>(i)].data, bytes(static_cast<size_t>(10 + i), static_cast<uint8_t>(i)))
            << i;
        EXPECT_EQ(a[static_cast<size_t>(i)].ts, (44100u + 1024u * static_cast<uint64_t>(i)) * 1000 / 44100)
            << i;
    }
    rtsp_session_destroy(s);
}

TEST(RtspMedia, FragmentedAccessUnitAndSplitFrames) {
    module m;
    fake_server srv(m.mod);
    recorder rec;
    rtsp_session *s = open_session(m.mod, desc(srv.url("/x", "trtsp"), &rec));
    play_through(srv, true);
    ASSERT_TRUE(playing(srv, s));
    // An access unit of 300 bytes in two packets under one time stamp.
    bytes head{0x00, 0x10, static_cast<uint8_t>(300 >> 5), static_cast<uint8_t>((300 << 3) & 0xFF)};
    bytes p1 = head, p2 = head;
    p1.insert(p1.end(), 200, 0xA1);
    p2.insert(p2.end(), 100, 0xA1);
    // One interleaved frame split over three reads.
    const std::string f = frame(2, rtp(97, 1, 88200, p1)) + frame(2, rtp(97, 2, 88200, p2, true));
    srv.send_raw(f.substr(0, 3));
    srv.until([&] { return false; }, 30);
    srv.send_raw(f.substr(3, 150));
    srv.until([&] { return false; }, 30);
    srv.send_raw(f.substr(153));
    ASSERT_TRUE(srv.until([&] { return rec.count("audio") == 1; }));
    srv.until([&] { return false; }, 50);
    const auto a = rec.of("audio");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].data, bytes(300, 0xA1));
    EXPECT_EQ(a[0].ts, 2000u);  // no RTP-Info: the stamp itself, on the 44.1 kHz clock
    rtsp_session_destroy(s);
}

// An RTCP packet: a receiver report (201) or a sender report (200) with its NTP time (seconds,
// fraction) and RTP time stamp; `version` other than 2 makes it unreadable.
bytes rtcp(uint8_t type, uint32_t ntp_sec = 0, uint32_t ntp_frac = 0, uint32_t rtp_ts = 0,
           uint8_t version = 2) {
    bytes p(type == 200 ? 28 : 8);
    p[0] = static_cast<uint8_t>(version << 6);
    p[1] = type;
    p[3] = static_cast<uint8_t>(p.size() / 4 - 1);
    auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) p[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
    };
    put(4, 0x11223344);
    if (type == 200) {
        put(8, ntp_sec);
        put(12, ntp_frac);
        put(16, rtp_ts);
    }
    return p;
}

bytes join(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The NTP time (seconds, fraction) of a sender's wall clock `ms`.
std::pair<uint32_t, uint32_t> ntp_of(int64_t ms) {
    const uint64_t part = static_cast<uint64_t>(ms % 1000);
    return std::make_pair(static_cast<uint32_t>(ms / 1000),
                          part ? static_cast<uint32_t>((part << 32) / 1000 + 1) : 0u);
}

// The payload of a sound packet: one access unit of 10 bytes under its AU header.
bytes one_au() {
    bytes au{0x00, 16, 0x00, 10 << 3};
    au.insert(au.end(), 10, 0xAA);
    return au;
}

// What a sender sends: the frame, the receive time (ms) it arrives at and the kind its delivery
// is counted by (none for a report).
struct sent {
    int64_t at;
    std::string f;
    const char *kind;
};

// Sends everything in the order it arrives, the session's clock moved to each arrival: a media
// packet once the one before it was delivered, a report with 20 ms to be read.
void send_in_order(std::vector<sent> wire, fake_clock &clock, fake_server &srv, recorder &rec) {
    std::stable_sort(wire.begin(), wire.end(), [](const sent &x, const sent &y) { return x.at < y.at; });
    int64_t now = wire.front().at;
    for (const sent &w : wire) {
        clock.advance(w.at - now);
        now = w.at;
        const size_t had = w.kind ? rec.count(w.kind) : 0;
        srv.send_raw(w.f);
        if (w.kind)
            ASSERT_TRUE(srv.until([&] { return rec.count(w.kind) > had; }));
        else
            srv.until([] { return false; }, 20);
    }
}

// Without RTP-Info, the streams' first sender reports put them on the time line of the first
// stream reported: a peer that starts every stream's time stamps at random (ffmpeg does) still
// gives audio and video stamps that belong together. Only the first report before a stream's first packet
// counts; unreadable reports count for nothing; a stream that had no report keeps its raw stamps.
TEST(RtspMedia, SenderReportsPutTheStreamsOnOneTimeLine) {
    module m;
    fake_server srv(m.mod);
    recorder rec;
    rtsp_session *s = open_session(m.mod, desc(srv.url("/x", "trtsp"), &rec));
    ASSERT_NE(s, nullptr);
    play_through(srv, true);
    ASSERT_TRUE(playing(srv, s));
    const uint32_t vbase = 3000000000u, abase = 123456u;
    std::string seg;
    // Video: an unreadable report, then a receiver report with a sender report behind it (NTP
    // 1000.000 s at vbase), a later report that must not move the time line.
    seg += frame(1, rtcp(200, 999, 0, 0, 1));
    seg += frame(1, join(rtcp(201), rtcp(200, 1000, 0, vbase)));
    seg += frame(0, rtp(96, 1, vbase + 3600, bytes{0x65, 1}, true));
    seg += frame(1, rtcp(200, 5000, 0, vbase));
    seg += frame(0, rtp(96, 2, vbase + 7200, bytes{0x41, 2}, true));
    // Audio: its report half a second after video's (NTP 1000.5 s at abase), 44.1 kHz.
    seg += frame(3, rtcp(200, 1000, 0x80000000u, abase));
    const bytes au = one_au();
    seg += frame(2, rtp(97, 1, abase + 44100, au, true));
    srv.send_raw(seg);
    ASSERT_TRUE(srv.until([&] { return rec.count("video/nal") == 2 && rec.count("audio") == 1; }));
    // Video reported first: its stamps stay the raw ones; audio lies 500 ms after its report.
    const auto raw = [](uint64_t ts, uint64_t rate) { return ts / rate * 1000 + ts % rate * 1000 / rate; };
    const auto nal = rec.of("video/nal");
    EXPECT_EQ(nal[0].ts, raw(vbase + 3600, 90000));
    EXPECT_EQ(nal[1].ts, raw(vbase + 7200, 90000));
    EXPECT_EQ(rec.of("audio")[0].ts, uint64_t{vbase} * 1000 / 90000 + 500 + 1000);
    rtsp_session_destroy(s);

    // A report that comes after the stream's first packet is not used.
    fake_server srv2(m.mod);
    recorder late;
    rtsp_session *t = open_session(m.mod, desc(srv2.url("/y", "trtsp"), &late));
    ASSERT_NE(t, nullptr);
    play_through(srv2, true);
    ASSERT_TRUE(playing(srv2, t));
    srv2.send_raw(frame(2, rtp(97, 1, 88200, au, true)) + frame(3, rtcp(200, 1000, 0, 0)) +
                  frame(2, rtp(97, 2, 88200 + 1024, au, true)));
    ASSERT_TRUE(srv2.until([&] { return late.count("audio") == 2; }));
    EXPECT_EQ(late.of("audio")[0].ts, 2000u);
    EXPECT_EQ(late.of("audio")[1].ts, (88200u + 1024u) * 1000 / 44100);
    rtsp_session_destroy(t);
}

// A sender that sends no RTP-Info and its first sender reports only after its first packets
// (GStreamer's rtspclientsink reports 1.4 s in), each track's stamps from a random base. Until the
// reports relate them, the tracks start together on the session's receive clock (a track whose
// first packet comes later starts that much later); once both tracks have had their report, the
// stamps delivered are those the reports give, within a millisecond. No track's stamps ever go
// back: where a track would have to, the other moves forward instead. Audio is truly `truth` ms
// after the picture its first packet arrived with; `gap` ms of receive clock lie between the two
// first packets.
TEST(RtspMedia, TracksStartTogetherUntilLateReportsRelateThem) {
    struct row {
        const char *name;
        int64_t gap, truth;
        bool reports;
    };
    const row rows[] = {
        {"no reports, first packets together", 0, 0, false},
        {"no reports, sound 300 ms later", 300, 300, false},
        {"reports move the sound later", 0, 150, true},
        {"reports move the sound earlier: the picture moves later", 0, -150, true},
        {"reports agree with the arrival", 120, 120, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fake_clock clock;
        module m;
        fake_server srv(m.mod);
        recorder rec;
        rtsp_session *s = open_session(m.mod, desc(srv.url("/x", "trtsp"), &rec));
        ASSERT_NE(s, nullptr);
        play_through(srv, true);
        ASSERT_TRUE(playing(srv, s));
        const uint32_t vbase = 4294000000u, abase = 77777u;  // video wraps 32 bits on the way
        // The sender's wall clock (NTP ms) of the first picture.
        const int64_t ntp0 = 3900000000000;
        const bytes au = one_au();
        // Everything the sender sends over 2.4 s, by the receive time it arrives at.
        std::vector<sent> wire;
        for (int k = 0; k < 60; ++k)
            wire.push_back({40 * k,
                            frame(0, rtp(96, static_cast<uint16_t>(k), vbase + 3600u * k, {0x65, 1}, true)),
                            "video/nal"});
        for (int k = 0; k < 100; ++k)
            wire.push_back({r.gap + k * 1024 * 1000 / 44100,
                            frame(2, rtp(97, static_cast<uint16_t>(k), abase + 1024u * k, au, true)),
                            "audio"});
        if (r.reports) {
            const auto v = ntp_of(ntp0 + 1400), a = ntp_of(ntp0 + 1410);
            wire.push_back({1400, frame(1, rtcp(200, v.first, v.second, vbase + 1400u * 90)), nullptr});
            wire.push_back({1410,
                            frame(3, rtcp(200, a.first, a.second,
                                          static_cast<uint32_t>(abase + (1410 - r.truth) * 441 / 10))),
                            nullptr});
        }
        ASSERT_NO_FATAL_FAILURE(send_in_order(std::move(wire), clock, srv, rec));
        const auto v = rec.of("video/nal"), a = rec.of("audio");
        ASSERT_EQ(v.size(), 60u);
        ASSERT_EQ(a.size(), 100u);
        for (size_t i = 1; i < v.size(); ++i) EXPECT_GE(v[i].ts, v[i - 1].ts) << "picture " << i;
        for (size_t i = 1; i < a.size(); ++i) EXPECT_GE(a[i].ts, a[i - 1].ts) << "frame " << i;
        // Before any report: the tracks start as they came (the module clock's milliseconds are
        // a little short of the system's).
        EXPECT_NEAR(static_cast<double>(static_cast<int64_t>(a[0].ts - v[0].ts)), static_cast<double>(r.gap),
                    1.0);
        // After both reports (from 1.5 s on): picture k and audio frame j lie where the sender put
        // them relative to each other.
        for (size_t k = 38; k < v.size(); k += 7)
            for (size_t j = 70; j < a.size(); j += 9) {
                const int64_t want =
                    r.truth + static_cast<int64_t>(j) * 1024 * 1000 / 44100 - 40 * static_cast<int64_t>(k);
                EXPECT_NEAR(static_cast<double>(static_cast<int64_t>(a[j].ts - v[k].ts)),
                            static_cast<double>(want), 1.0)
                    << "picture " << k << ", frame " << j;
            }
        rtsp_session_destroy(s);
    }
}

// Sender reports that no camera could mean are refused with one warning each, and the tracks keep
// the placement the arrival of their first packets gave (no step where the report came): a sound
// report at NTP 0 (a sender whose clock was never set) after the picture's; a sound report an
// hour off the picture's; a sound report on another numbering than its packets (a relay's); two
// reports before the first packets whose clocks lie an hour apart (neither is taken). A sound
// report 2 s off is believed: the sound moves 2 s later. The picture's report, in time, comes
// first. Both tracks start together; the sound is truly in step with the picture.
TEST(RtspMedia, ReportsBeyondTheirReachAreRefused) {
    struct report {
        int64_t at;       // receive time (ms); the session's first packets come at 0
        int64_t ntp_off;  // the report's wall clock minus the truth (ms); `zero` says NTP 0
        int64_t rtp_off;  // its rtptime minus the truth, in ms of the track's clock
        bool zero = false;
    };
    struct row {
        const char *name;
        report video, audio;
        int64_t moved;  // ms the sound moves after both reports (0: the arrival placement kept)
        size_t warnings;
    };
    constexpr int64_t kHour = 3600000;
    const row rows[] = {
        {"sound at NTP 0", {1400, 0, 0}, {1410, 0, 0, true}, 0, 1},
        {"sound an hour off", {1400, 0, 0}, {1410, kHour, 0}, 0, 1},
        {"sound on another numbering", {1400, 0, 0}, {1410, 0, 48000000}, 0, 1},
        {"both before the first packets, an hour apart", {-20, 0, 0}, {-10, kHour, 0}, 0, 1},
        {"sound 2 s off, within reach", {1400, 0, 0}, {1410, 2000, 0}, 2000, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fake_clock clock;
        test_support::log_capture log;
        module m;
        fake_server srv(m.mod);
        recorder rec;
        rtsp_session *s = open_session(m.mod, desc(srv.url("/x", "trtsp"), &rec));
        ASSERT_NE(s, nullptr);
        play_through(srv, true);
        ASSERT_TRUE(playing(srv, s));
        const uint32_t vbase = 1200000000u, abase = 3000000000u;
        const int64_t ntp0 = 3900000000000;  // the sender's wall clock at the first picture
        const bytes au = one_au();
        std::vector<sent> wire;
        for (int k = 0; k < 60; ++k)
            wire.push_back({40 * k,
                            frame(0, rtp(96, static_cast<uint16_t>(k), vbase + 3600u * k, {0x65, 1}, true)),
                            "video/nal"});
        for (int k = 0; k < 100; ++k)
            wire.push_back({k * 1024 * 1000 / 44100,
                            frame(2, rtp(97, static_cast<uint16_t>(k), abase + 1024u * k, au, true)),
                            "audio"});
        for (int t = 0; t < 2; ++t) {
            const report &p = t == 0 ? r.video : r.audio;
            const uint32_t rate = t == 0 ? 90000 : 44100;
            const auto n = p.zero ? std::make_pair(0u, 0u) : ntp_of(ntp0 + p.at + p.ntp_off);
            const int64_t units = (p.at + p.rtp_off) * rate / 1000;
            const uint32_t rtp_ts = (t == 0 ? vbase : abase) + static_cast<uint32_t>(units);
            wire.push_back({p.at, frame(t == 0 ? 1 : 3, rtcp(200, n.first, n.second, rtp_ts)), nullptr});
        }
        ASSERT_NO_FATAL_FAILURE(send_in_order(std::move(wire), clock, srv, rec));
        const auto v = rec.of("video/nal"), a = rec.of("audio");
        ASSERT_EQ(v.size(), 60u);
        ASSERT_EQ(a.size(), 100u);
        // No stamp goes back, and none steps by more than its track's step and the move.
        for (size_t i = 1; i < v.size(); ++i) {
            EXPECT_GE(v[i].ts, v[i - 1].ts) << "picture " << i;
            EXPECT_LE(v[i].ts - v[i - 1].ts, 41u) << "picture " << i;
        }
        for (size_t i = 1; i < a.size(); ++i) {
            EXPECT_GE(a[i].ts, a[i - 1].ts) << "frame " << i;
            EXPECT_LE(a[i].ts - a[i - 1].ts, 24u + static_cast<uint64_t>(r.moved)) << "frame " << i;
        }
        // Picture k and sound frame j lie as their arrival put them, but for a report's move.
        for (size_t k = 0; k < v.size(); k += 7)
            for (size_t j = 0; j < a.size(); j += 9) {
                const bool after = j * 1024 * 1000 / 44100 > 1410;
                const int64_t want = static_cast<int64_t>(j) * 1024 * 1000 / 44100 -
                                     40 * static_cast<int64_t>(k) + (after ? r.moved : 0);
                EXPECT_NEAR(static_cast<double>(static_cast<int64_t>(a[j].ts - v[k].ts)),
                            static_cast<double>(want), 1.0)
                    << "picture " << k << ", frame " << j;
            }
        EXPECT_EQ(log.count("takes no sender report"), r.warnings) << log.all();
        rtsp_session_destroy(s);
    }
}

// An RTP-Info whose picture rtptime lies 2.4 s before the very packet its seq names (a shared
// live media of gst-rtsp-server that skipped the seek PLAY asked for; the sound's pair is right)
// is not taken for the picture, with one warning: the picture goes where its report puts it
// against the sound, which keeps its RTP-Info place. Until a report relates them, the picture
// lies where its arrival puts it: after the sound's first packet by the time between them, or, as
// the session's first packet, at the start of what PLAY plays. A track never steps back for it:
// where one would, the other moves forward. An RTP-Info that fits its packets is kept whatever the
// arrival (the control: no warning, the truth from the start).
TEST(RtspMedia, RtpInfoThatMisplacesItsOwnPacketGivesWayToReports) {
    struct row {
        const char *name;
        bool info_right;
        int64_t late;                              // the pictures' lag on the way (ms)
        int64_t video_report_at, audio_report_at;  // receive ms; negative: before the first packets
        int64_t shift;  // sound minus picture against the truth, before the first report (ms)
    };
    const row rows[] = {
        {"reports before the first packets", false, 30, -20, -10, 0},
        {"the sound's report first, after the packets", false, 30, 1400, 1410, -30},
        {"the picture's report first, after the packets", false, 30, 1410, 1400, -30},
        {"the pictures' packets first", false, -30, 1400, 1410, 0},
        {"control: an RTP-Info that fits its packets", true, 30, 1400, 1410, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fake_clock clock;
        test_support::log_capture log;
        module m;
        fake_server srv(m.mod);
        recorder rec;
        rtsp_session *s = open_session(m.mod, desc(srv.url("/x", "trtsp"), &rec));
        ASSERT_NE(s, nullptr);
        const uint32_t vbase = 4294000000u, abase = 3000000000u;  // video wraps 32 bits on the way
        const uint32_t vinfo = r.info_right ? vbase : vbase - 2400 * 90;
        play_through(srv, true, two_track_sdp(),
                     "RTP-Info: url=" + srv.url("/x") + "/trackID=1;seq=0;rtptime=" + std::to_string(vinfo) +
                         ",url=trackID=2;seq=0;rtptime=" + std::to_string(abase) + "\r\n");
        ASSERT_TRUE(playing(srv, s));
        const int64_t ntp0 = 3900000000000;  // the sender's wall clock at its media time 0
        const bytes au = one_au();
        std::vector<sent> wire;
        for (int k = 0; k < 60; ++k)
            wire.push_back({40 * k + r.late,
                            frame(0, rtp(96, static_cast<uint16_t>(k), vbase + 3600u * k, {0x65, 1}, true)),
                            "video/nal"});
        for (int k = 0; k < 100; ++k)
            wire.push_back({k * 1024 * 1000 / 44100,
                            frame(2, rtp(97, static_cast<uint16_t>(k), abase + 1024u * k, au, true)),
                            "audio"});
        // Each report tells the truth about the media time it is sent at.
        for (int t = 0; t < 2; ++t) {
            const int64_t at = t == 0 ? r.video_report_at : r.audio_report_at;
            const int64_t media = at < 0 ? 0 : at;
            const auto n = ntp_of(ntp0 + media);
            const uint32_t rtp_ts = t == 0 ? vbase + static_cast<uint32_t>(media * 90)
                                           : abase + static_cast<uint32_t>(media * 441 / 10);
            wire.push_back({at, frame(t == 0 ? 1 : 3, rtcp(200, n.first, n.second, rtp_ts)), nullptr});
        }
        ASSERT_NO_FATAL_FAILURE(send_in_order(std::move(wire), clock, srv, rec));
        const auto v = rec.of("video/nal"), a = rec.of("audio");
        ASSERT_EQ(v.size(), 60u);
        ASSERT_EQ(a.size(), 100u);
        // No stamp goes back; a track steps forward by at most its own step and the lag.
        for (size_t i = 1; i < v.size(); ++i) {
            EXPECT_GE(v[i].ts, v[i - 1].ts) << "picture " << i;
            EXPECT_LE(v[i].ts - v[i - 1].ts, 41u) << "picture " << i;
        }
        for (size_t i = 1; i < a.size(); ++i) {
            EXPECT_GE(a[i].ts, a[i - 1].ts) << "frame " << i;
            EXPECT_LE(a[i].ts - a[i - 1].ts, 24u + static_cast<uint64_t>(std::abs(r.late))) << "frame " << i;
        }
        // Picture k and sound frame j, both come before the first report or both after the
        // second: where the sender put them, but for the pictures' lag while only their arrival
        // places them.
        const int64_t first_report = std::min(r.video_report_at, r.audio_report_at);
        const int64_t last_report = std::max(r.video_report_at, r.audio_report_at);
        size_t pairs = 0;
        for (size_t k = 0; k < v.size(); k += 3)
            for (size_t j = 0; j < a.size(); j += 5) {
                const int64_t vat = 40 * static_cast<int64_t>(k) + r.late;
                const int64_t aat = static_cast<int64_t>(j) * 1024 * 1000 / 44100;
                const bool before = vat < first_report && aat < first_report;
                const bool after = vat > last_report && aat > last_report;
                if (!before && !after) continue;
                ++pairs;
                const int64_t want = static_cast<int64_t>(j) * 1024 * 1000 / 44100 -
                                     40 * static_cast<int64_t>(k) + (before ? r.shift : 0);
                EXPECT_NEAR(static_cast<double>(static_cast<int64_t>(a[j].ts - v[k].ts)),
                            static_cast<double>(want), 1.0)
                    << "picture " << k << ", frame " << j;
            }
        EXPECT_GT(pairs, 100u);
        EXPECT_EQ(log.count("takes no RTP-Info rtptime"), r.info_right ? 0u : 1u) << log.all();
        EXPECT_EQ(log.count("takes no sender report"), 0u) << log.all();
        rtsp_session_destroy(s);
    }
}

// Packets numbered just before the RTP-Info seq of PLAY were sent before the PLAY (a server that
// sends its shared media back to its start still had them on their way, their stamps seconds after
// its rtptime): they are left out, and the track starts at its rtptime. A seq that lies more than
// 1000 packets after the packets that come is taken for wrong: they are all delivered.
TEST(RtspMedia, PacketsSentBeforePlayAreLeftOut) {
    struct row {
        const char *name;
        uint16_t info_seq, first_seq;
        size_t left_out;
    };
    const row rows[] = {
        {"three packets before PLAY", 65534, 65531, 3},  // the numbers wrap on the way
        {"none before PLAY", 200, 200, 0},
        {"a seq far from the packets", 9000, 200, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        module m;
        fake_server srv(m.mod);
        recorder rec;
        rtsp_session *s = open_session(m.mod, desc(srv.url("/x", "trtsp"), &rec));
        ASSERT_NE(s, nullptr);
        const uint32_t base = 90000;
        play_through(srv, true, two_track_sdp(),
                     "RTP-Info: url=" + srv.url("/x") + "/trackID=1;seq=" + std::to_string(r.info_seq) +
                         ";rtptime=" + std::to_string(base) + ",url=trackID=2;seq=5;rtptime=1000\r\n");
        ASSERT_TRUE(playing(srv, s));
        std::string seg;
        // Before the PLAY: pictures 3 s on; from the PLAY's first packet on: from its rtptime.
        for (size_t k = 0; k < r.left_out; ++k)
            seg += frame(0, rtp(96, static_cast<uint16_t>(r.first_seq + k),
                                base + 270000 + 3600 * static_cast<uint32_t>(k), bytes{0x65, 1}, true));
        for (uint32_t k = 0; k < 5; ++k)
            seg += frame(0, rtp(96, static_cast<uint16_t>(r.first_seq + r.left_out + k), base + 3600 * k,
                                bytes{0x65, 2}, true));
        srv.send_raw(seg);
        ASSERT_TRUE(srv.until([&] { return rec.count("video/nal") == 5; }));
        srv.until([] { return false; }, 50);
        const auto v = rec.of("video/nal");
        ASSERT_EQ(v.size(), 5u);
        for (size_t k = 0; k < v.size(); ++k) EXPECT_EQ(v[k].ts, 40 * k) << "picture " << k;
        rtsp_session_destroy(s);
    }
}

// A sender whose time line goes back (a server sharing one live media among its clients sends it
// back to its start when another client asks to play it from there): at 1.2 s both tracks' stamps
// step back to those of the start. The stamps delivered never go back: each track goes on a step
// after its last, and the sound keeps its place against the picture as the sender put them after
// the step (the track that steps second moves as far as the first; where its last frames ran past
// the picture's, everything moves on after them). One warning a track. Pictures sent out of order
// (B pictures, stamps 80 ms back) are no step: their stamps are delivered as they were sent.
TEST(RtspMedia, SenderStampsSteppingBackGoOnAfterTheLast) {
    struct row {
        const char *name;
        int64_t sound_at;  // when the sound steps, from the picture's step (receive ms)
        bool reorder;      // no step: pictures out of order instead
    };
    const row rows[] = {
        {"picture steps first", 30, false},
        {"sound steps first", -30, false},
        {"sound runs 150 ms past the picture before it steps", 150, false},
        {"pictures out of order", 0, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fake_clock clock;
        test_support::log_capture log;
        module m;
        fake_server srv(m.mod);
        recorder rec;
        rtsp_session *s = open_session(m.mod, desc(srv.url("/x", "trtsp"), &rec));
        ASSERT_NE(s, nullptr);
        const uint32_t vbase = 4294000000u, abase = 3000000000u;  // video wraps 32 bits on the way
        play_through(srv, true, two_track_sdp(),
                     "RTP-Info: url=" + srv.url("/x") + "/trackID=1;seq=0;rtptime=" + std::to_string(vbase) +
                         ",url=trackID=2;seq=0;rtptime=" + std::to_string(abase) + "\r\n");
        ASSERT_TRUE(playing(srv, s));
        const bytes au = one_au();
        const int64_t step_at = r.reorder ? 1000000 : 1200;
        // The sender's media time (ms) of each picture and sound frame, by its receive time.
        struct sent {
            int64_t at;
            std::string f;
            const char *kind;
            double media;
        };
        std::vector<sent> wire;
        // B pictures: each group of three is sent as 0, +80, +40 (ms).
        const int64_t order[3] = {0, 80, -40};
        for (int k = 0; k < 60; ++k) {
            const int64_t at = 40 * k;
            int64_t media = at >= step_at ? at - step_at : at;
            if (r.reorder) media += order[k % 3];
            wire.push_back({at,
                            frame(0, rtp(96, static_cast<uint16_t>(k),
                                         vbase + static_cast<uint32_t>(media * 90), {0x65, 1}, true)),
                            "video/nal", static_cast<double>(media)});
        }
        const double frame_ms = 1024 * 1000.0 / 44100;
        int j0 = -1;
        for (int j = 0; j < 100; ++j) {
            const int64_t at = static_cast<int64_t>(j * frame_ms);
            const bool after = at >= step_at + r.sound_at;
            if (after && j0 < 0) j0 = j;
            const uint32_t units = 1024u * static_cast<uint32_t>(after ? j - j0 : j);
            wire.push_back({at, frame(2, rtp(97, static_cast<uint16_t>(j), abase + units, au, true)), "audio",
                            units * 1000.0 / 44100});
        }
        std::stable_sort(wire.begin(), wire.end(), [](const sent &x, const sent &y) { return x.at < y.at; });
        int64_t now = 0;
        std::vector<double> vm, am;  // media times, in delivery order
        for (const sent &w : wire) {
            clock.advance(w.at - now);
            now = w.at;
            const size_t had = rec.count(w.kind);
            srv.send_raw(w.f);
            ASSERT_TRUE(srv.until([&] { return rec.count(w.kind) > had; }));
            (w.kind[0] == 'v' ? vm : am).push_back(w.media);
        }
        const auto v = rec.of("video/nal"), a = rec.of("audio");
        ASSERT_EQ(v.size(), 60u);
        ASSERT_EQ(a.size(), 100u);
        if (r.reorder) {
            for (size_t k = 1; k < v.size(); ++k)
                EXPECT_EQ(static_cast<int64_t>(v[k].ts - v[0].ts), static_cast<int64_t>(vm[k] - vm[0]))
                    << "picture " << k;
            EXPECT_EQ(log.count("stepping back"), 0u) << log.all();
            rtsp_session_destroy(s);
            continue;
        }
        // No stamp goes back; none comes less than its track's step after the one before.
        for (size_t k = 1; k < v.size(); ++k) EXPECT_GE(v[k].ts, v[k - 1].ts + 39) << "picture " << k;
        for (size_t j = 1; j < a.size(); ++j) EXPECT_GE(a[j].ts, a[j - 1].ts + 22) << "frame " << j;
        // From the first picture and sound frame after both steps on, picture k and sound frame j
        // lie as the sender put them (what was delivered before the second step stays where it was).
        const int64_t both = std::max(step_at, static_cast<int64_t>(j0 * frame_ms));
        const size_t k0 = static_cast<size_t>(both / 40 + 1);
        const size_t j1 = static_cast<size_t>(static_cast<double>(both) / frame_ms + 1);
        for (size_t k = k0; k < v.size(); k += 5)
            for (size_t j = j1; j < a.size(); j += 7)
                EXPECT_NEAR(static_cast<double>(static_cast<int64_t>(a[j].ts - v[k].ts)), am[j] - vm[k], 2.0)
                    << "picture " << k << ", frame " << j;
        EXPECT_EQ(log.count("stepping back"), 2u) << log.all();
        rtsp_session_destroy(s);
    }
}

// RTP-Info whose rtptime does not describe the packets that follow (a relay telling its own
// numbering for a track whose packets it passes on, 25,000 s away): that track is not put hours
// from the other, it starts with it; the other keeps its rtptime. One warning says so.
TEST(RtspMedia, RtptimeFarFromTheFirstPacketIsNotTaken) {
    fake_clock clock;
    test_support::log_capture log;
    module m;
    fake_server srv(m.mod);
    recorder rec;
    rtsp_session *s = open_session(m.mod, desc(srv.url("/x", "trtsp"), &rec));
    ASSERT_NE(s, nullptr);
    play_through(srv, true, two_track_sdp(),
                 "RTP-Info: url=trackID=1;seq=10980;rtptime=3466045328,url=trackID=2;seq=5;rtptime=1000\r\n");
    ASSERT_TRUE(playing(srv, s));
    const bytes au = one_au();
    srv.send_raw(frame(2, rtp(97, 5, 1000 + 4410, au, true)) +
                 frame(0, rtp(96, 20459, 1206071153u, {0x65, 1}, true)) +
                 frame(0, rtp(96, 20460, 1206071153u + 3600, {0x41, 2}, true)));
    ASSERT_TRUE(srv.until([&] { return rec.count("video/nal") == 2 && rec.count("audio") == 1; }));
    const auto v = rec.of("video/nal"), a = rec.of("audio");
    EXPECT_EQ(a[0].ts, 100u);  // by its rtptime
    EXPECT_EQ(v[0].ts, 100u);  // came with it
    EXPECT_EQ(v[1].ts, 140u);
    EXPECT_EQ(log.count("takes no RTP-Info rtptime"), 1u);
    rtsp_session_destroy(s);
}

// ---- credentials ----

// The Digest responses of the standards' examples (RFC 2617 3.5, RFC 7616 3.9.1 with MD5), and
// one without qop checked against another implementation of the same hashes.
TEST(RtspClient, DigestResponsesOfTheStandards) {
    struct row {
        const char *name, *realm, *password, *nonce, *nc, *cnonce, *response;
    };
    const row rows[] = {
        {"RFC 2617", "testrealm@host.com", "Circle Of Life", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001",
         "0a4f113b", "6629fae49393a05397450978507c4ef1"},
        {"RFC 7616", "http-auth@example.org", "Circle of Life",
         "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", "00000001",
         "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", "8ca523f5e9506fed4657c9700eebdbec"},
        {"no qop", "testrealm@host.com", "Circle Of Life", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "", "",
         "670fd8c2df070c60b045671b8b24ff02"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(rtsp__digest_response("Mufasa", r.realm, r.password, "GET", "/dir/index.html", r.nonce,
                                        r.nc, r.cnonce),
                  r.response);
    }
}

// The parameters of a Digest Authorization header.
std::map<std::string, std::string> digest_params(const std::string &value) {
    std::map<std::string, std::string> out;
    if (value.rfind("Digest ", 0) != 0) return out;
    for (size_t at = 7; at < value.size();) {
        while (at < value.size() && (value[at] == ' ' || value[at] == ',')) ++at;
        const size_t eq = value.find('=', at);
        if (eq == std::string::npos) break;
        const std::string key = value.substr(at, eq - at);
        std::string v;
        at = eq + 1;
        if (at < value.size() && value[at] == '"') {
            const size_t end = value.find('"', at + 1);
            v = value.substr(at + 1, end - at - 1);
            at = end + 1;
        } else {
            const size_t end = value.find(',', at);
            v = value.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? value.size() : end;
        }
        out[key] = v;
    }
    return out;
}

// Answers a play session's requests as a server that wants credentials would once they are right:
// the description, interleaved SETUPs with "Session: 7;timeout=10", PLAY, refreshes.
void answer(fake_server &srv, const request &r, const std::string &pub) {
    const std::string m = r.method();
    if (m == "DESCRIBE") {
        srv.reply(r, "Content-Type: application/sdp\r\n", two_track_sdp());
    } else if (m == "SETUP") {
        const bool first = r.uri().find("trackID=1") != std::string::npos;
        srv.reply(r, std::string("Transport: RTP/AVP/TCP;unicast;interleaved=") + (first ? "0-1" : "2-3") +
                         "\r\nSession: 7;timeout=10\r\n");
    } else if (m == "PLAY" || m == "GET_PARAMETER") {
        srv.reply(r, "Session: 7\r\n");
    } else {
        srv.reply(r, pub);
    }
}

// Credentials go with every request: Basic at once (kept while the server takes it); Digest once
// a 401 asks for it, with or without qop, on every later request and on the refreshes, the nonce
// count rising; a stale nonce is answered with the new one.
TEST(RtspClient, CredentialsGoWithEveryRequest) {
    struct row {
        const char *name;
        std::string challenge;  // the 401 to the first request ("" none)
        bool qop;
        size_t stale_at;  // the request (counted from 0) answered 401 with a stale nonce, 0 none
    };
    const std::string pub = "Public: OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER, TEARDOWN\r\n";
    const row rows[] = {
        {"basic", "", false, 0},
        {"digest with qop",
         "WWW-Authenticate: Basic realm=\"cam\"\r\nWWW-Authenticate: Digest realm=\"cam\", nonce=\"n1\", "
         "qop=\"auth,auth-int\", opaque=\"op\"\r\n",
         true, 0},
        {"digest without qop, algorithm named",
         "WWW-Authenticate: Digest realm=\"cam\",nonce=\"n1\",algorithm=MD5\r\n", false, 0},
        {"digest, stale nonce at a setup",
         "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n1\", qop=\"auth\"\r\n", true, 4},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        fake_clock clock;
        module m;
        fake_server srv(m.mod);
        recorder rec;
        rtsp_session *s = open_session(m.mod, desc(srv.url("/cam", "trtsp").insert(8, "u:p@"), &rec));
        ASSERT_NE(s, nullptr);
        std::vector<request> seen;
        std::string nonce = "n1";
        for (int i = 0; i < 12 && rtsp_session_get_state(s) != rtsp_state_playing; ++i) {
            const request r = srv.next();
            ASSERT_FALSE(r.text.empty()) << i;
            seen.push_back(r);
            if (seen.size() == 1 && !w.challenge.empty()) {
                srv.reply(r, w.challenge, "", 401);
            } else if (w.stale_at && seen.size() == w.stale_at + 1) {
                nonce = "n2";
                srv.reply(
                    r, "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n2\", qop=\"auth\", stale=TRUE\r\n",
                    "", 401);
            } else {
                answer(srv, r, pub);
            }
            srv.until([&] { return rtsp_session_get_state(s) == rtsp_state_playing || !srv.in.empty(); },
                      500);
        }
        ASSERT_EQ(rtsp_session_get_state(s), rtsp_state_playing);
        // The session refreshes itself within the server's 10 s: that request too.
        clock.advance(5000);
        seen.push_back(srv.next());
        ASSERT_EQ(seen.back().method(), "GET_PARAMETER");
        const size_t expect = 5 + (w.challenge.empty() ? 0 : 1) + (w.stale_at ? 1 : 0) + 1;
        ASSERT_EQ(seen.size(), expect);
        uint64_t nc = 0;
        std::string last_nonce;
        for (size_t i = 0; i < seen.size(); ++i) {
            SCOPED_TRACE(seen[i].method() + " " + std::to_string(i));
            const std::string auth = seen[i].header("Authorization");
            if (w.challenge.empty() || i == 0) {
                EXPECT_EQ(auth, "Basic dTpw");  // "u:p"
                continue;
            }
            const auto d = digest_params(auth);
            ASSERT_FALSE(d.empty()) << auth;
            EXPECT_EQ(d.at("username"), "u");
            EXPECT_EQ(d.at("realm"), "cam");
            EXPECT_EQ(d.at("uri"), seen[i].uri());
            const std::string n = d.at("nonce");
            if (n != last_nonce) nc = 0;  // a new nonce counts from 1
            last_nonce = n;
            if (w.qop) {
                EXPECT_EQ(d.at("qop"), "auth");
                char want[9];
                snprintf(want, sizeof want, "%08lx", static_cast<unsigned long>(++nc));
                EXPECT_EQ(d.at("nc"), want);
                EXPECT_EQ(d.at("response"),
                          rtsp__digest_response("u", "cam", "p", seen[i].method(), seen[i].uri(), n,
                                                d.at("nc"), d.at("cnonce")));
                EXPECT_EQ(d.count("opaque") ? d.at("opaque") : "",
                          w.challenge.find("opaque") != std::string::npos ? "op" : "");
            } else {
                EXPECT_EQ(d.count("qop"), 0u);
                EXPECT_EQ(d.at("response"),
                          rtsp__digest_response("u", "cam", "p", seen[i].method(), seen[i].uri(), n, "", ""));
            }
        }
        if (w.stale_at) {
            // The stale request went again, as it was but for its credentials and CSeq.
            const request &a = seen[w.stale_at], &b = seen[w.stale_at + 1];
            EXPECT_EQ(a.method(), b.method());
            EXPECT_EQ(a.uri(), b.uri());
            EXPECT_EQ(a.header("Transport"), b.header("Transport"));
            EXPECT_EQ(b.cseq(), a.cseq() + 1);
            EXPECT_EQ(digest_params(b.header("Authorization")).at("nonce"), "n2");
        }
        EXPECT_TRUE(rec.closes.empty());
        rtsp_session_destroy(s);
    }
}

// A recording session answers a Digest challenge to its ANNOUNCE: the ANNOUNCE goes again with
// the same description, the tracks are set up once each, and it records.
TEST(RtspClient, RecordSessionAnswersAChallengeToItsAnnounce) {
    module m;
    fake_server srv(m.mod);
    recorder rec;
    const std::string sdp =
        "v=0\r\ns=x\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:v\r\n"
        "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/16000/1\r\na=control:a\r\n";
    std::string url = srv.url("/r", "trtsp");
    url.insert(8, "u:p@");
    rtsp_session_desc d = desc(url, &rec, "record");
    d.flags |= rtsp_desc_sdp;
    d.sdp = len_str_slice(sdp.data(), sdp.size());
    rtsp_session *s = rtsp_session_create(m.mod, &d);
    ASSERT_NE(s, nullptr);
    std::vector<request> seen;
    for (int i = 0; i < 8 && rtsp_session_get_state(s) != rtsp_state_recording; ++i) {
        const request r = srv.next();
        ASSERT_FALSE(r.text.empty()) << i;
        seen.push_back(r);
        if (r.method() == "ANNOUNCE" && r.header("Authorization").rfind("Digest ", 0) != 0)
            srv.reply(r, "WWW-Authenticate: Digest realm=\"rec\", nonce=\"abc\"\r\n", "", 401);
        else if (r.method() == "SETUP")
            srv.reply(r, "Transport: " + r.header("Transport") + "\r\nSession: 9\r\n");
        else
            srv.reply(r, r.method() == "OPTIONS" ? k_public : "");
        srv.until([&] { return rtsp_session_get_state(s) == rtsp_state_recording || !srv.in.empty(); }, 500);
    }
    ASSERT_EQ(rtsp_session_get_state(s), rtsp_state_recording);
    std::vector<std::string> methods;
    for (const request &r : seen) methods.push_back(r.method());
    EXPECT_EQ(methods,
              (std::vector<std::string>{"OPTIONS", "ANNOUNCE", "ANNOUNCE", "SETUP", "SETUP", "RECORD"}));
    EXPECT_EQ(seen[2].body, seen[1].body);
    EXPECT_EQ(seen[2].body, sdp);
    for (size_t i = 2; i < seen.size(); ++i) {
        const auto p = digest_params(seen[i].header("Authorization"));
        ASSERT_FALSE(p.empty()) << i;
        EXPECT_EQ(p.at("response"),
                  rtsp__digest_response("u", "rec", "p", seen[i].method(), seen[i].uri(), "abc", "", ""))
            << i;
    }
    EXPECT_EQ(s->channel_counts, 2u);
    rtsp_session_destroy(s);
}

// Refused credentials end the session with the cause rtsp_close_unauthorized: a second 401 (the
// Digest answer refused, or a stale nonce twice), Basic refused, or a 401 when none were given; a
// server that never answers is rtsp_close_unreachable, and a refusal of another kind neither.
TEST(RtspClient, RefusedCredentialsAndUnreachableServersCloseWithTheirCause) {
    const std::string digest = "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n1\", qop=\"auth\"\r\n";
    const std::string stale =
        "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n9\", qop=\"auth\", stale=true\r\n";
    struct row {
        const char *name;
        bool credentials;
        std::vector<std::string> refusals;  // the 401 replies, in order, from the first request on
        int status;                         // of the first reply when there is no 401
        size_t requests;
        uint32_t cause;
    };
    const row rows[] = {
        {"digest refused", true, {digest, digest}, 0, 2, rtsp_close_unauthorized},
        {"stale twice", true, {digest, stale, stale}, 0, 3, rtsp_close_unauthorized},
        {"basic refused", true, {"WWW-Authenticate: Basic realm=\"cam\"\r\n"}, 0, 1, rtsp_close_unauthorized},
        {"no credentials", false, {digest}, 0, 1, rtsp_close_unauthorized},
        {"a challenge of an unknown scheme",
         true,
         {"WWW-Authenticate: Bearer realm=\"x\"\r\n"},
         0,
         1,
         rtsp_close_unauthorized},
        {"not found", true, {}, 404, 1, rtsp_close_other},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        module m;
        fake_server srv(m.mod);
        recorder rec;
        std::string url = srv.url("/cam");
        if (w.credentials) url.insert(7, "u:p@");
        rtsp_session *s = open_session(m.mod, desc(url, &rec));
        ASSERT_NE(s, nullptr);
        size_t requests = 0;
        for (size_t i = 0; i < w.refusals.size() || (w.status && i == 0); ++i) {
            const request r = srv.next(1000);
            if (r.text.empty()) break;
            ++requests;
            EXPECT_EQ(r.method(), "OPTIONS");
            if (w.status)
                srv.reply(r, "", "", w.status);
            else
                srv.reply(r, w.refusals[i], "", 401);
        }
        ASSERT_TRUE(srv.until([&] { return !rec.closes.empty(); }));
        EXPECT_EQ(srv.next(100).text, "");  // nothing more
        EXPECT_EQ(requests, w.requests);
        EXPECT_EQ(rec.causes, std::vector<uint32_t>{w.cause});
    }
    // Nothing listens: no reply ever came.
    module m;
    recorder rec;
    const test_support::held_loopback_port nobody;
    rtsp_session *s =
        open_session(m.mod, desc("rtsp://u:p@127.0.0.1:" + std::to_string(nobody.port()) + "/x", &rec));
    if (s) {
        const auto t0 = std::chrono::steady_clock::now();
        while (rec.closes.empty() && test_support::ms_since(t0) < 3000) rtsp_mod_wait(m.mod, 5);
        EXPECT_EQ(rec.causes, std::vector<uint32_t>{rtsp_close_unreachable});
    }
}

// ---- refreshes ----

// A playing or recording session refreshes the server's session at half its time-out (60 s when
// the Session header names none): GET_PARAMETER when Public lists it, else OPTIONS, with the
// Session header; the refreshes go on while answered, and none goes before its time. A server that
// lists GET_PARAMETER and refuses it gets OPTIONS from then on.
TEST(RtspClient, SessionsRefreshTheServerSessionBeforeItTimesOut) {
    struct row {
        const char *name;
        bool record;
        std::string pub;
        std::string session;  // Session header of the SETUP replies
        int64_t every_ms;
        const char *method;
        bool refuse;  // the second refresh is answered 501
    };
    const row rows[] = {
        {"play, listed, timeout 10", false, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER\r\n",
         "42;timeout=10", 5000, "GET_PARAMETER", false},
        {"play, not listed, timeout 60", false, "Public: OPTIONS, DESCRIBE, SETUP, PLAY\r\n",
         "42; timeout=60", 30000, "OPTIONS", false},
        {"play, no Public, no timeout", false, "", "42", 30000, "OPTIONS", false},
        {"record, listed, timeout 4", true, "Public: OPTIONS, ANNOUNCE, SETUP, RECORD, GET_PARAMETER\r\n",
         "42;timeout=4", 2000, "GET_PARAMETER", false},
        {"play, listed but refused", false, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER\r\n",
         "42;timeout=10", 5000, "GET_PARAMETER", true},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        fake_clock clock;
        module m;
        fake_server srv(m.mod);
        recorder rec;
        const std::string sdp =
            "v=0\r\ns=x\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:v\r\n";
        const std::string url = srv.url("/k", "trtsp");
        rtsp_session_desc d = desc(url, &rec, w.record ? "record" : "play");
        if (w.record) {
            d.flags |= rtsp_desc_sdp;
            d.sdp = len_str_slice(sdp.data(), sdp.size());
        }
        rtsp_session *s = rtsp_session_create(m.mod, &d);
        ASSERT_NE(s, nullptr);
        const uint32_t goal = w.record ? rtsp_state_recording : rtsp_state_playing;
        for (int i = 0; i < 6 && rtsp_session_get_state(s) != goal; ++i) {
            const request r = srv.next();
            ASSERT_FALSE(r.text.empty()) << i;
            if (r.method() == "OPTIONS")
                srv.reply(r, w.pub);
            else if (r.method() == "DESCRIBE")
                srv.reply(r, "", sdp);
            else if (r.method() == "SETUP")
                srv.reply(r,
                          "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: " + w.session + "\r\n");
            else
                srv.reply(r, "Session: 42\r\n");
            srv.until([&] { return rtsp_session_get_state(s) == goal || !srv.in.empty(); }, 500);
        }
        ASSERT_EQ(rtsp_session_get_state(s), goal);
        long cseq = 0;
        for (int k = 0; k < 3; ++k) {
            // The connection's traffic (the last reply) counts as the session's activity there.
            clock.advance(w.every_ms - 100);
            EXPECT_EQ(srv.next(60).text, "") << k;
            clock.advance(100);
            const request r = srv.next();
            // A GET_PARAMETER refused (the second here) makes the next refresh an OPTIONS.
            EXPECT_EQ(r.method(), w.refuse && k == 2 ? std::string("OPTIONS") : std::string(w.method)) << k;
            EXPECT_EQ(r.uri(), srv.url("/k")) << k;
            EXPECT_EQ(r.header("Session"), "42") << k;
            EXPECT_GT(r.cseq(), cseq) << k;
            cseq = r.cseq();
            srv.reply(r, "Session: 42\r\n", "", w.refuse && k == 1 ? 501 : 200);
            srv.until([] { return false; }, 20);
        }
        EXPECT_TRUE(rec.closes.empty());
        EXPECT_EQ(rtsp_session_get_state(s), goal);
        rtsp_session_destroy(s);
    }
}

TEST(RtspClient, RefusedAndOversizedRepliesEndTheSession) {
    struct row {
        const char *name;
        int status;
        std::string body_len;  // Content-Length of a DESCRIBE reply
    };
    for (const row &w : {row{"401", 401, ""}, row{"454", 454, ""}, row{"body above 64 KiB", 200, "70000"}}) {
        SCOPED_TRACE(w.name);
        module m;
        fake_server srv(m.mod);
        recorder rec;
        rtsp_session *s = open_session(m.mod, desc(srv.url("/z"), &rec));
        ASSERT_NE(s, nullptr);
        request r = srv.next();
        srv.reply(r, k_public);
        r = srv.next();
        ASSERT_EQ(r.method(), "DESCRIBE");
        if (w.body_len.empty()) {
            srv.reply(r, "WWW-Authenticate: Basic realm=\"x\"\r\n", "", w.status);
        } else {
            srv.send_raw("RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: " + w.body_len + "\r\n\r\n" +
                         std::string(70000, 'a'));
        }
        ASSERT_TRUE(srv.until([&] { return !rec.closes.empty(); }));
        EXPECT_EQ(rec.closes, std::vector<std::string>{srv.url("/z")});
        EXPECT_TRUE(srv.until([&] { return srv.closed(); }));
        EXPECT_EQ(rtsp_session_get_state(s), 0u);
        EXPECT_EQ(rtsp_session_destroy(s), -1);
    }
}

// Requests and replies are sized to their content: a 255-character Session id, a long control
// value, an interleaved frame of the largest size; a 256-character id and a description above
// 64 KiB are refused.
TEST(RtspClient, SizesAtTheirLimits) {
    for (size_t id_len : {255u, 256u}) {
        SCOPED_TRACE(id_len);
        module m;
        fake_server srv(m.mod);
        recorder rec;
        rtsp_session *s = open_session(m.mod, desc(srv.url("/l", "trtsp"), &rec));
        ASSERT_NE(s, nullptr);
        request r = srv.next();
        srv.reply(r, k_public);
        r = srv.next();
        const std::string control = "/" + std::string(300, 'c');
        srv.reply(r, "Content-Base: " + srv.url("/b/") + "\r\n",
                  "v=0\r\ns=x\r\nm=video 0 RTP/AVP 96\r\na=control:" + control + "\r\n");
        r = srv.next();
        EXPECT_EQ(r.uri(), srv.url("/b") + control);  // one "/" between base and control
        const std::string id(id_len, 'i');
        srv.reply(r, "Transport: RTP/AVP/TCP;interleaved=0-1\r\nSession: " + id + ";timeout=60\r\n");
        if (id_len > 255) {
            EXPECT_TRUE(srv.until([&] { return srv.closed(); }));
            EXPECT_EQ(rec.closes.size(), 1u);
            continue;
        }
        r = srv.next();
        EXPECT_EQ(r.header("Session"), id);
        srv.reply(r, "Session: " + id + "\r\n");
        ASSERT_TRUE(playing(srv, s));
        bytes big(65535 - 12, 0x41);
        big[0] = 0x65;
        srv.send_raw(frame(0, rtp(96, 1, 0, big, true)));
        ASSERT_TRUE(srv.until([&] { return rec.count("video/nal") == 1; }));
        EXPECT_EQ(rec.of("video/nal")[0].data.size(), 4 + big.size());
        rtsp_session_destroy(s);
    }
    module m;
    fake_server srv(m.mod);
    recorder rec;
    rtsp_session *s = open_session(m.mod, desc(srv.url("/big"), &rec, "record"));
    const std::string sdp = "v=0\r\ns=x\r\nm=video 0 RTP/AVP 96\r\n" + std::string(70000, 'x');
    rtsp_session_desc d{};
    d.flags = rtsp_desc_sdp;
    d.sdp = len_str_slice(sdp.data(), sdp.size());
    EXPECT_EQ(rtsp_session_update(s, &d), -1);
    rtsp_session_destroy(s);
}

TEST(RtspModule, SessionPoolOfZeroHolds48) {
    const uint16_t port = test_support::free_loopback_port();
    module m(params(port, 0));
    ASSERT_NE(m.mod, nullptr);
    EXPECT_EQ(m.mod->max_sessions, 48u);
    std::vector<int> fds;
    auto connect_one = [&] {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        fds.push_back(fd);
        return fd;
    };
    fake_server pump(m.mod);
    // Each connection completes a request: a session that has not may make way for a newcomer.
    const std::string options = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    for (int i = 0; i < 48; ++i) {
        const int fd = connect_one();
        ASSERT_EQ(send(fd, options.data(), options.size(), 0), static_cast<ssize_t>(options.size()));
        pump.pump(0);  // the listener's backlog is 32: accept as they come
    }
    ASSERT_TRUE(pump.until([&] {
        std::lock_guard<std::mutex> g(m.mod->lock);
        uint64_t served = 0;
        rtsp_session *s = m.mod->active_ring;
        for (uint64_t i = 0; s && i < m.mod->active_counts; ++i, s = s->next) served += s->requests > 0;
        return served == 48;
    }));
    const int extra = connect_one();
    // Accepted and closed at once: the peer sees the end of the stream; the 48 stay.
    ASSERT_TRUE(pump.until([&] {
        pollfd p{extra, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }));
    char c;
    EXPECT_EQ(recv(extra, &c, 1, 0), 0);
    EXPECT_EQ(m.mod->active_counts, 48u);
    EXPECT_EQ(m.mod->free_counts, 0u);
    for (int fd : fds) close(fd);
    ASSERT_TRUE(pump.until([&] { return m.mod->active_counts == 0; }));
    EXPECT_EQ(m.mod->free_counts, 48u);
}

TEST(RtspModule, UdpRangeDefaults) {
    struct row {
        uint64_t min, max, want_min, want_max;
    };
    for (const row &r :
         {row{0, 0, 10000, 20000}, row{7980, 7983, 7980, 20000}, row{7971, 30000, 7971, 30000}}) {
        rtsp_mod_params p = params();
        p.udp_min = r.min;
        p.udp_max = r.max;
        module m(p);
        ASSERT_NE(m.mod, nullptr);
        EXPECT_EQ(m.mod->range.udp_min, r.want_min);
        EXPECT_EQ(m.mod->range.udp_max, r.want_max);
        EXPECT_GE(m.mod->rtp_port, r.want_min);
        EXPECT_EQ(m.mod->rtcp_port, m.mod->rtp_port + 1);
    }
}

TEST(RtspModule, IdleSessionsTimeOutAfter30Seconds) {
    fake_clock clock;
    module m;
    fake_server idle_srv(m.mod), busy_srv(m.mod);
    recorder idle_rec, busy_rec;
    rtsp_session *idle = open_session(m.mod, desc(idle_srv.url("/idle"), &idle_rec));
    ASSERT_NE(idle, nullptr);
    rtsp_session *busy = record_through(busy_srv, m.mod, &busy_rec);
    ASSERT_NE(busy, nullptr);
    ASSERT_EQ(rtsp_session_get_state(busy), rtsp_state_recording);
    const len_str audio = len_str_of("audio");
    const bytes au(20, 1);
    for (int step = 0; step < 4; ++step) {
        clock.advance(10000);
        rtsp_session_send_media_data(busy, au.data(), au.size(), static_cast<uint64_t>(step) * 10000, &audio);
        rtsp_mod_wait(m.mod, 0);
        if (step < 2) {
            EXPECT_TRUE(idle_rec.closes.empty()) << step;
        }
    }
    EXPECT_EQ(idle_rec.closes, std::vector<std::string>{idle_srv.url("/idle")});
    EXPECT_TRUE(busy_rec.closes.empty());
    EXPECT_EQ(rtsp_session_get_state(busy), rtsp_state_recording);
    rtsp_session_destroy(busy);
}

TEST(RtspModule, SessionDestroyedInItsOwnCallbackIsFreedAfterIt) {
    module m;
    fake_server srv(m.mod);
    recorder rec;
    int calls = 0;
    rec.on_media = [&](rtsp_session *s) {
        ++calls;
        EXPECT_EQ(rtsp_session_destroy(s), 0);
        EXPECT_EQ(rtsp_session_get_state(s), rtsp_state_playing);  // still there while the callback runs
    };
    rtsp_session *s = open_session(m.mod, desc(srv.url("/d", "trtsp"), &rec));
    play_through(srv, true);
    ASSERT_TRUE(playing(srv, s));
    // Three frames in one segment: the first one's callback ends the session.
    std::string seg;
    for (uint16_t i = 0; i < 3; ++i) seg += frame(0, rtp(96, i, 3000u * i, bytes{0x65, 1}, true));
    srv.send_raw(seg);
    ASSERT_TRUE(srv.until([&] { return srv.closed(); }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(rec.got.size(), 1u);
    EXPECT_TRUE(rec.closes.empty());
    EXPECT_EQ(rtsp_session_get_state(s), 0u);
    EXPECT_EQ(m.mod->active_counts, 0u);
    srv.pump();
    EXPECT_EQ(m.mod->free_counts, m.mod->max_sessions);
}

TEST(RtspModule, RefusedDatagramDoesNotStopTheOthers) {
    module m;
    udp_pair good;
    ASSERT_GE(good.rtcp, 0);
    // Two recording sessions over UDP: one server asks for port 0.
    std::vector<rtsp_session *> ss;
    std::vector<std::unique_ptr<fake_server>> srvs;
    std::vector<std::unique_ptr<recorder>> recs;
    for (int port : {0, static_cast<int>(good.port)}) {
        srvs.push_back(std::make_unique<fake_server>(m.mod));
        recs.push_back(std::make_unique<recorder>());
        fake_server &srv = *srvs.back();
        const std::string sdp = "v=0\r\ns=x\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/16000/1\r\n";
        const std::string url = srv.url("/u");
        rtsp_session_desc d = desc(url, recs.back().get(), "record");
        d.flags |= rtsp_desc_sdp;
        d.sdp = len_str_slice(sdp.data(), sdp.size());
        rtsp_session *s = rtsp_session_create(m.mod, &d);
        ASSERT_NE(s, nullptr);
        for (int i = 0; i < 4; ++i) {
            request r = srv.next();
            srv.reply(r, r.method() == "SETUP"
                             ? "Transport: RTP/AVP;unicast;server_port=" + std::to_string(port) + "-" +
                                   std::to_string(port ? port + 1 : 0) + "\r\nSession: 2\r\n"
                             : "");
        }
        ASSERT_TRUE(srv.until([&] { return rtsp_session_get_state(s) == rtsp_state_recording; }));
        ss.push_back(s);
    }
    const len_str audio = len_str_of("audio");
    const bytes au(30, 2);
    test_support::log_capture log;
    // Sent at once, and through the queue (the socket taken away while sending fills it).
    for (int round = 0; round < 2; ++round) {
        int64_t saved = -1;
        if (round == 1) {
            std::lock_guard<std::mutex> g(m.mod->lock);
            saved = m.mod->rtp_sock.fd;
            m.mod->rtp_sock.fd = -1;
        }
        for (int i = 0; i < 5; ++i)
            for (rtsp_session *s : ss)
                rtsp_session_send_media_data(s, au.data(), au.size(), 100u * i, &audio);
        if (round == 1) {
            std::lock_guard<std::mutex> g(m.mod->lock);
            EXPECT_EQ(m.mod->rtp_sock.send_counts, 10u);
            m.mod->rtp_sock.fd = saved;
            rtsp__sock_interest(&m.mod->rtp_sock, netx_ev_write | netx_ev_except);
        }
        size_t got = 0;
        srvs[1]->until([&] {
            got += good.read_all().size();
            return got >= 5;
        });
        EXPECT_EQ(got, 5u) << round;
    }
    EXPECT_EQ(m.mod->rtp_sock.send_counts, 0u);
    EXPECT_GE(log.count("send rtp data with send ret"), 10u);
    for (rtsp_session *s : ss) rtsp_session_destroy(s);
}

TEST(RtspModule, StalledTcpReaderCostsBoundedMemory) {
    rtsp_mod_params p = params();
    p.max_queue_bytes = 256 * 1024;
    module m(p);
    fake_server srv(m.mod);
    recorder rec;
    rtsp_session *s = record_through(srv, m.mod, &rec);
    ASSERT_NE(s, nullptr);
    rec.ctrls.clear();
    {
        std::lock_guard<std::mutex> g(m.mod->lock);
        int small = 16384;
        setsockopt(static_cast<int>(s->conn->fd), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    const int rcv = 16384;
    setsockopt(srv.fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    // 30 frames of 50 KB, a key frame every 10th: the reader does not read.
    const len_str video = len_str_of("video");
    auto frame_of = [](int i) {
        bytes f{0, 0, 0xC3, 0x50};
        f.resize(4 + 50000, static_cast<uint8_t>(i));
        f[4] = i % 10 == 0 ? 0x65 : 0x41;
        return f;
    };
    uint64_t peak = 0;
    for (int i = 0; i < 30; ++i) {
        const bytes f = frame_of(i);
        EXPECT_EQ(rtsp_session_send_media_data(s, f.data(), f.size(), static_cast<uint64_t>(i) * 40, &video),
                  0);
        rtsp_mod_wait(m.mod, 0);
        std::lock_guard<std::mutex> g(m.mod->lock);
        peak = std::max(peak, s->queued_bytes);
    }
    EXPECT_LE(peak, p.max_queue_bytes + 60000);
    EXPECT_EQ(s->video_drop, 1u);
    // The reader drains; frames go on: video resumes at the next key frame, which is asked for.
    srv.in.clear();
    for (int i = 30; i < 60; ++i) {
        const bytes f = frame_of(i);
        rtsp_session_send_media_data(s, f.data(), f.size(), static_cast<uint64_t>(i) * 40, &video);
        srv.until([&] { return false; }, 20);
    }
    srv.until([&] { return false; }, 200);
    EXPECT_EQ(s->video_drop, 0u);
    EXPECT_FALSE(rec.ctrls.empty());
    // Among the last frames received, the first start of a unit after the gap is a key frame.
    std::vector<uint8_t> firsts;
    for (auto &[ch, pk] : take_frames(srv.in)) {
        if (ch != 0 || pk.size() < 14) continue;
        const uint8_t t = pk[12] & 0x1F;
        if (t == 28 && (pk[13] & 0x80)) firsts.push_back(pk[13] & 0x1F);
    }
    ASSERT_FALSE(firsts.empty());
    EXPECT_EQ(firsts.front(), 5);
    rtsp_session_destroy(s);
}

TEST(RtspConcurrency, MediaFromTwoThreadsWhileTheSessionCloses) {
    module m;
    fake_server srv(m.mod);
    recorder rec;
    rtsp_session *s = record_through(srv, m.mod, &rec);
    ASSERT_NE(s, nullptr);
    srv.mod = nullptr;  // from here the module runs on its own thread
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        while (!stop) rtsp_mod_wait(m.mod, 5);
    });
    std::thread reader([&] {
        for (int i = 0; i < 2000 && !stop; ++i) srv.pump(1);
    });
    auto sender = [&](const char *kind) {
        const len_str f = len_str_of(kind);
        bytes d{0, 0, 0, 100};
        d.resize(104, 0x65);
        for (int i = 0; i < 400; ++i) {
            const int r = rtsp_session_send_media_data(s, d.data(), d.size(), static_cast<uint64_t>(i), &f);
            if (r != 0) break;  // the session is gone
        }
    };
    std::thread a(sender, "video"), b(sender, "audio");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rtsp_session_destroy(s);
    a.join();
    b.join();
    stop = true;
    loop.join();
    reader.join();
    EXPECT_EQ(rtsp_session_get_state(s), 0u);
    EXPECT_TRUE(rec.closes.empty());
}

}  // namespace
