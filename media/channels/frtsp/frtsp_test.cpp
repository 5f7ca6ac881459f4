// The RTSP family in one process: its factory and settings; server channels made by a scripted
// client's DESCRIBE and ANNOUNCE; the description, key-frame gating and control of the sending
// side; the conversion of what a session receives; client channels played from the family's own
// server; and the pairing of channels with sessions when either ends first.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frtsp/frtsp_test_support.h"
#include "mmec/mec_module.h"

namespace {

using frtsp_test::adts_frame;
using frtsp_test::base64;
using frtsp_test::description;
using frtsp_test::hex;
using frtsp_test::length_prefixed;
using frtsp_test::notices;
using frtsp_test::pps;
using frtsp_test::rtsp_conn;
using frtsp_test::sps;
using frtsp_test::video_au;
using test_support::eventually;

std::string str(const len_str *s) {
    return s && s->data ? std::string(s->data, s->len) : std::string();
}

media_event event_of(const char *type, media_params *params = nullptr) {
    media_event e{};
    e.type = len_str_slice(type, std::strlen(type));
    e.params = params;
    return e;
}

// ---- the factory -----------------------------------------------------------------------------------

struct settings_case {
    const char *name;
    std::string text;  // "{P}" stands for a free port
    bool listener;
    uint64_t udp_min, udp_max, sessions;
};

void PrintTo(const settings_case &c, std::ostream *os) {
    *os << c.name;
}

class FrtspFactory : public ::testing::TestWithParam<settings_case> {};

// The module's settings: a port gives a listener and moves the UDP range up; numbers may be
// written in hexadecimal.
TEST_P(FrtspFactory, SettingsMakeTheModule) {
    const settings_case &c = GetParam();
    const uint16_t port = test_support::free_loopback_port();
    std::string text = c.text;
    if (const size_t at = text.find("{P}"); at != std::string::npos)
        text.replace(at, 3, std::to_string(port));
    const media_module_desc d{text.size(), text.c_str(), nullptr};
    media_module *m = media_module_create(&d);
    ASSERT_NE(m, nullptr);
    media_factory *f = media_factory_create(m, "frtsp.a", frtsp_factory_entry, nullptr);
    ASSERT_NE(f, nullptr);
    frtsp_factory_data *fd = frtsp_factory_data_of(f);
    ASSERT_NE(fd, nullptr);
    ASSERT_NE(fd->module, nullptr);
    EXPECT_EQ(fd->params.port, c.listener ? port : 0u);
    EXPECT_EQ(fd->module->range.udp_min, c.udp_min);
    EXPECT_EQ(fd->module->range.udp_max, c.udp_max);
    EXPECT_EQ(fd->module->max_sessions, c.sessions);
    EXPECT_EQ(fd->module->listen_fd >= 0, c.listener);
    EXPECT_EQ(test_support::port_listening(port), c.listener);
    // The four classes in their order, and the family thread.
    const char *names[] = {"rtsp_client_play", "rtsp_server_play", "rtsp_client_record",
                           "rtsp_server_record"};
    for (int i = 0; i < frtsp_class_counts; ++i) EXPECT_EQ(str(&fd->classes[i]->name), names[i]);
    EXPECT_NE(fd->shared->thread.load(), 0);
    std::shared_ptr<frtsp_shared> shared = fd->shared;
    EXPECT_EQ(media_module_destroy(m), 0);
    EXPECT_EQ(shared->thread.load(), 0);
    EXPECT_FALSE(test_support::port_listening(port));
}

INSTANTIATE_TEST_SUITE_P(
    Settings, FrtspFactory,
    ::testing::Values(settings_case{"none", "", false, 7970, 20000, 32},
                      settings_case{"port", "rtsp.net.port={P}", true, 7980, 20000, 32},
                      settings_case{"all",
                                    "rtsp.net.port={P}\nrtsp.net.udp_min=0x7530\nrtsp.net.udp_max=30100\n"
                                    "rtsp.net.max_counts=4",
                                    true, 30000, 30100, 4}),
    [](const ::testing::TestParamInfo<settings_case> &i) { return std::string(i.param.name); });

// "create" and at once "destroy": the module and the data go without a thread ever running; the
// module's UDP pair is free again.
TEST(FrtspFactoryEntry, CreateThenDestroyWithoutStart) {
    media_factory f{};
    media_params *p = media_params_create(0, nullptr);
    media_event create = event_of("create", p);
    ASSERT_EQ(frtsp_factory_on_create(&f, &create), 0);
    frtsp_factory_data *fd = frtsp_factory_data_of(&f);
    ASSERT_NE(fd, nullptr);
    const uint64_t rtp_port = fd->module->rtp_port;
    EXPECT_GE(rtp_port, 7970u);
    EXPECT_EQ(fd->shared->thread.load(), 0);
    media_event destroy = event_of("destroy");
    EXPECT_EQ(frtsp_factory_entry(&f, &destroy), 0);
    EXPECT_EQ(f.obj.data, nullptr);
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(rtp_port));
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    close(s);
    media_params_destroy(p);
    // Without data every command but "create" does nothing.
    media_event start = event_of("start"), stop = event_of("stop");
    EXPECT_EQ(frtsp_factory_entry(&f, &start), 0);
    EXPECT_EQ(frtsp_factory_entry(&f, &stop), 0);
    EXPECT_EQ(frtsp_factory_entry(&f, &destroy), 0);
}

// Unknown commands and missing arguments answer with their texts (non-zero: a failure).
TEST(FrtspFactoryEntry, UnknownCommandsAndMissingArguments) {
    test_support::log_capture log;
    media_factory f{};
    media_event reload = event_of("reload");
    const int64_t r = frtsp_factory_entry(&f, &reload);
    ASSERT_NE(r, 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(r), "unknown command");
    EXPECT_TRUE(log.any_contains("unknown command"));
    media_event empty = event_of("");
    for (int64_t got : {frtsp_factory_entry(nullptr, &reload), frtsp_factory_entry(&f, nullptr),
                        frtsp_factory_entry(&f, &empty)}) {
        ASSERT_NE(got, 0);
        EXPECT_STREQ(reinterpret_cast<const char *>(got), "invalid param");
    }
}

TEST(FrtspFactoryEntry, ProductionTableHoldsTheFamily) {
    EXPECT_STREQ(mec_families_production[6].file, "frtsp.a");
    EXPECT_EQ(mec_families_production[6].entry, frtsp_factory_entry);
}

// ---- parameter sets and key frames ------------------------------------------------------------------

struct key_case {
    const char *name;
    std::string packet;  // RTP payload behind a 12-byte header
    bool key;
};

std::string rtp(const std::string &payload) {
    return std::string("\x80\x60\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01", 12) + payload;
}

TEST(FrtspKeyFrames, PacketsAndUnitsThatStartAKeyFrame) {
    const std::string idr = "\x65\x88\x84", p = "\x41\x9a\x02";
    const key_case cases[] = {
        {"single idr", rtp(idr), true},
        {"single p", rtp(p), false},
        {"single sps", rtp(sps()), false},
        {"fu-a start idr", rtp(std::string("\x7c\x85\x11\x22", 4)), true},
        {"fu-a middle idr", rtp(std::string("\x7c\x05\x11\x22", 4)), false},
        {"fu-a end idr", rtp(std::string("\x7c\x45\x11\x22", 4)), false},
        {"fu-a start p", rtp(std::string("\x5c\x81\x11\x22", 4)), false},
        {"stap-a sps pps idr",
         rtp(std::string("\x18", 1) + std::string(1, '\0') + char(sps().size()) + sps() +
             std::string(1, '\0') + char(pps().size()) + pps() + std::string(1, '\0') + char(idr.size()) +
             idr),
         true},
        {"stap-a sps pps", rtp(std::string("\x18\x00", 2) + char(sps().size()) + sps()), false},
        {"csrc and extension before an idr",
         std::string("\x91\x60\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x07\xbe\xde\x00\x01\x01"
                     "\x02\x03\x04",
                     24) +
             idr,
         true},
        {"header only", rtp(""), false},
    };
    for (const key_case &c : cases)
        EXPECT_EQ(frtsp__rtp_is_key(reinterpret_cast<const uint8_t *>(c.packet.data()), c.packet.size()),
                  c.key)
            << c.name;
    const std::string units[] = {length_prefixed({idr}), length_prefixed({sps(), pps(), idr}),
                                 length_prefixed({p}), length_prefixed({sps()})};
    const bool keys[] = {true, true, false, false};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(frtsp__nal_is_key(reinterpret_cast<const uint8_t *>(units[i].data()), units[i].size()),
                  keys[i])
            << i;
    // A length that runs past the end hides what it claims.
    std::string cut = length_prefixed({idr});
    cut[3] = 9;
    EXPECT_FALSE(frtsp__nal_is_key(reinterpret_cast<const uint8_t *>(cut.data()), cut.size()));
}

TEST(FrtspParameterSets, CollectedFromUnitsAndOverflowRefused) {
    test_support::log_capture log;
    video_h264_fmt f{};
    const std::string d = length_prefixed({sps(), std::string("\x41\x01", 2), pps()});
    ASSERT_EQ(frtsp__collect_sps_pps_from_h264s(&f, reinterpret_cast<const uint8_t *>(d.data()), d.size()),
              0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(f.sps), f.sps_len), sps());
    EXPECT_EQ(std::string(reinterpret_cast<char *>(f.pps), f.pps_len), pps());
    // An SPS of 129 bytes stops the walk: the PPS before it stays, no SPS is taken.
    video_h264_fmt g{};
    const std::string big = length_prefixed({pps(), "\x67" + std::string(128, '\x11'), sps()});
    EXPECT_EQ(
        frtsp__collect_sps_pps_from_h264s(&g, reinterpret_cast<const uint8_t *>(big.data()), big.size()), -1);
    EXPECT_EQ(g.sps_len, 0u);
    EXPECT_EQ(g.pps_len, pps().size());
    EXPECT_TRUE(log.any_contains("sps len[129] overflow"));
}

TEST(FrtspParameterSets, HexadecimalSetsDecodedWhenTheStreamAgrees) {
    auto record = [](const std::string &s, const std::string &p) {
        video_h264_fmt f{};
        f.fps = 7;
        f.sps_len = s.size();
        std::memcpy(f.sps, s.data(), s.size());
        f.pps_len = p.size();
        std::memcpy(f.pps, p.data(), p.size());
        return f;
    };
    const std::string stream = length_prefixed({sps(), pps(), std::string("\x65\x01", 2)});
    const auto *data = reinterpret_cast<const uint8_t *>(stream.data());
    // Hexadecimal text of the stream's sets: replaced by the bytes, other fields cleared.
    video_h264_fmt f = record(hex(sps()), hex(pps()));
    uint64_t inband = 0;
    ASSERT_EQ(frtsp__try_hex_sps_pps(&f, data, stream.size(), &inband), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(f.sps), f.sps_len), sps());
    EXPECT_EQ(std::string(reinterpret_cast<char *>(f.pps), f.pps_len), pps());
    EXPECT_EQ(f.fps, 0u);
    EXPECT_EQ(inband, 1u);
    // Only the PPS agrees: still taken.
    f = record(hex(std::string("\x67\x42\x00\x0a", 4)), hex(pps()));
    EXPECT_EQ(frtsp__try_hex_sps_pps(&f, data, stream.size(), &inband), 0);
    EXPECT_EQ(f.sps_len, 4u);
    // Neither agrees, an odd length, a character that is no digit, real sets: untouched.
    const video_h264_fmt untouched[] = {record(hex(std::string("\x67\x42\x00\x0a", 4)), hex("\x68\x01")),
                                        record(hex(sps()) + "0", hex(pps())),
                                        record(hex(sps()), "zz" + hex(pps()).substr(2)),
                                        record(sps(), pps())};
    for (const video_h264_fmt &u : untouched) {
        video_h264_fmt x = u;
        EXPECT_EQ(frtsp__try_hex_sps_pps(&x, data, stream.size(), &inband), -1);
        EXPECT_EQ(std::memcmp(&x, &u, sizeof x), 0);
    }
}

// ---- server channels: playing --------------------------------------------------------------------------

class FrtspServerPlay : public frtsp_test::graph {
  protected:
    // The idr requests the source got on its video stream.
    static size_t video_idr() {
        size_t n = 0;
        for (const auto &x : notices("idr")) n += x.target_major == "video";
        return n;
    }
    static size_t audio_ctrl() {
        size_t n = 0;
        for (const auto &x : notices()) n += x.target_major == "audio";
        return n;
    }
};

// A DESCRIBE makes one rtsp_server_play channel for the path; with the formats of the linked
// video and audio streams known, the first sample hands the description over (both parts); after
// PLAY video waits for a key frame, each P-frame before it asking the video source for one, and
// audio with it.
TEST_F(FrtspServerPlay, DescribeThenKeyFrameGating) {
    source src = make_source("/live/cam");
    rtsp_conn c(port);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send_text("DESCRIBE " + c.url("/live/cam") +
                            " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n"));
    media_channel *ch = ready_channel(frtsp_class_server_play, 2);
    ASSERT_NE(ch, nullptr) << log->all();
    EXPECT_EQ(str(media_params_get(ch->params, 3, "src")), "/live/cam");
    // The linked streams give both formats: the first sample describes.
    EXPECT_EQ(write(src, true, video_au(0, false), 0), 0);
    EXPECT_EQ(frtsp_send_data_of(ch)->sdp_sent, 1u);
    EXPECT_EQ(write(src, false, adts_frame(0), 0), 0);
    const std::string d = c.reply();
    ASSERT_EQ(d.find("RTSP/1.0 200"), 0u) << d << log->all();
    const std::string sdp = rtsp_conn::body_of(d);
    EXPECT_NE(sdp.find("o=vantorelbuskan\r\ns=sample\r\n"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("m=video 0 RTP/AVP 96\r\n"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("sprop-parameter-sets=" + base64(sps()) + "," + base64(pps())), std::string::npos)
        << sdp;
    EXPECT_NE(sdp.find("m=audio 0 RTP/AVP 97\r\n"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("config=1408\r\n"), std::string::npos) << sdp;
    EXPECT_EQ(video_idr(), 1u);  // asked once the description went
    EXPECT_EQ(frtsp_send_data_of(ch)->sdp_sent, 1u);

    const std::string base = c.url("/live/cam") + "/";
    ASSERT_EQ(c.request("SETUP", base + "trackID=1", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
                  .find("RTSP/1.0 200"),
              0u);
    ASSERT_EQ(c.request("SETUP", base + "trackID=2", "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n")
                  .find("RTSP/1.0 200"),
              0u);
    ASSERT_EQ(c.request("PLAY", c.url("/live/cam")).find("RTSP/1.0 200"), 0u);
    // The PLAY itself asks for a key frame.
    ASSERT_TRUE(eventually([&] { return video_idr() == 2; }, 5000));
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(write(src, true, video_au(i, false), 40 * i), 0);
        EXPECT_EQ(video_idr(), 2u + i);
        EXPECT_EQ(write(src, false, adts_frame(i), 40 * i + 5), 0);
    }
    EXPECT_EQ(audio_ctrl(), 0u);
    // Nothing before the key frame, the sound neither: both tracks start at one instant.
    c.drain(300);
    EXPECT_EQ(c.count(0), 0u);
    EXPECT_EQ(c.count(2), 0u);
    // The key frame goes (its three units as single packets), and every frame after it, the
    // sound with them.
    EXPECT_EQ(write(src, true, video_au(4, true), 160, true), 0);
    EXPECT_EQ(write(src, false, adts_frame(4), 165), 0);
    EXPECT_EQ(write(src, true, video_au(5, false), 200), 0);
    EXPECT_EQ(write(src, false, adts_frame(5), 205), 0);
    EXPECT_EQ(video_idr(), 5u);
    ASSERT_TRUE(c.wait_frames(4, 0)) << log->all();
    ASSERT_TRUE(c.wait_frames(2, 2)) << log->all();
    std::vector<int> types;
    for (const auto &f : c.frames)
        if (f.first == 0) types.push_back(frtsp_test::rtp_nal_type(f.second));
    EXPECT_EQ(types, (std::vector<int>{7, 8, 5, 1}));
    // Each audio packet: the AU header and the frame without its ADTS header.
    for (const auto &f : c.frames)
        if (f.first == 2) {
            EXPECT_EQ(f.second.size(), 12u + 4 + 20);
        }
}

// Video alone with its parameter sets known: the description waits for the 14th sample and has
// the video part only; samples 1 to 13 are dropped.
TEST_F(FrtspServerPlay, VideoOnlyDescribedAtTheFourteenthSample) {
    source src = make_source("/live/v", true, false);
    rtsp_conn c(port);
    ASSERT_TRUE(c.send_text("DESCRIBE " + c.url("/live/v") +
                            " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n"));
    media_channel *ch = ready_channel(frtsp_class_server_play, 1);
    ASSERT_NE(ch, nullptr) << log->all();
    for (int i = 0; i < 13; ++i) write(src, true, video_au(i, i == 0), 40 * i, i == 0);
    const frtsp_send_channel_data *d = frtsp_send_data_of(ch);
    EXPECT_EQ(d->sample_counts, 13u);
    EXPECT_EQ(d->sdp_sent, 0u);
    EXPECT_EQ(video_idr(), 0u);
    write(src, true, video_au(13, false), 40 * 13);
    EXPECT_EQ(d->sdp_sent, 1u);
    const std::string r = c.reply();
    ASSERT_EQ(r.find("RTSP/1.0 200"), 0u) << r;
    const std::string sdp = rtsp_conn::body_of(r);
    EXPECT_NE(sdp.find("m=video"), std::string::npos) << sdp;
    EXPECT_EQ(sdp.find("m=audio"), std::string::npos) << sdp;
}

// A linked sound stream whose format has not come yet (a publisher's first sound frame arrives
// after its first pictures) is waited for past the 14th sample, for up to 2 s of media: it
// describes both parts once its format comes; a sound whose format never comes leaves a
// description of the video part at 2 s.
TEST_F(FrtspServerPlay, LinkedSoundIsWaitedForUpToTwoSeconds) {
    for (const bool comes : {true, false}) {
        SCOPED_TRACE(comes ? "the sound's format comes" : "it never comes");
        const std::string path = comes ? "/live/late" : "/live/never";
        source src = make_source(path, true, false);
        src.audio = testkit::src_open(src.channel, "audio", "aac/adts");
        ASSERT_NE(src.audio, nullptr);
        rtsp_conn c(port);
        ASSERT_TRUE(c.send_text("DESCRIBE " + c.url(path) +
                                " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n"));
        media_channel *ch = nullptr;
        ASSERT_TRUE(test_support::eventually([&] {
            for (media_channel *x : channels_of(frtsp_class_server_play))
                if (str(media_params_get(x->params, 3, "src")) == path && x->istream_linked_counts >= 2)
                    ch = x;
            return ch != nullptr;
        })) << log->all();
        for (int i = 0; i < 20; ++i) write(src, true, video_au(i, i == 0), 40 * i, i == 0);
        EXPECT_EQ(frtsp_send_data_of(ch)->sdp_sent, 0u);
        if (comes) {
            const audio_aac_fmt af = frtsp_test::audio_format();
            ASSERT_EQ(testkit::src_set_format(src.channel, src.audio, &af, sizeof af), 0);
            write(src, false, adts_frame(0), 800);
        } else {
            write(src, true, video_au(50, false), 2000);
        }
        EXPECT_EQ(frtsp_send_data_of(ch)->sdp_sent, 1u);
        const std::string sdp = rtsp_conn::body_of(c.reply());
        EXPECT_NE(sdp.find("m=video"), std::string::npos) << sdp;
        EXPECT_EQ(sdp.find("m=audio") != std::string::npos, comes) << sdp;
    }
}

// A player's pause (and play) reaches the source only while that player is the source's only
// consumer; its idr always does, on the video stream alone.
TEST_F(FrtspServerPlay, PauseOnlyFromTheOnlyPlayer) {
    source src = make_source("/live/cam");
    frtsp_test::feeder feed(3000, 5, [&](int i) {
        write(src, true, video_au(i, i % 10 == 0), 40 * i, i % 10 == 0);
        write(src, false, adts_frame(i), 40 * i);
    });
    auto ctrl = [&](rtsp_conn &c, const char *method) {
        return c.send_text("CTRL " + c.url("/live/cam") + " RTSP/1.0\r\nCSeq: 99\r\nSession: " + c.session +
                           "\r\nMethod: " + method + "\r\nParams: k=v\r\n\r\n");
    };
    auto one = std::make_unique<rtsp_conn>(port);
    rtsp_conn two(port);
    ASSERT_FALSE(one->play("/live/cam").empty()) << log->all();
    ASSERT_FALSE(two.play("/live/cam").empty()) << log->all();
    ASSERT_TRUE(two.wait_frames(5, 0));
    ASSERT_TRUE(ctrl(two, "pause"));
    ASSERT_TRUE(ctrl(two, "idr"));
    // The requests are served in order: once the idr arrived, the pause was dealt with.
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto &n : notices("idr"))
                if (n.params.count("k")) return true;
            return false;
        },
        5000));
    EXPECT_TRUE(notices("pause").empty());
    // The first player leaves: the second is the only one now.
    one->request("TEARDOWN", one->url("/live/cam"));
    one.reset();
    ASSERT_TRUE(eventually([&] { return channel_counts(frtsp_class_server_play) == 1; }, 5000));
    ASSERT_TRUE(ctrl(two, "pause"));
    ASSERT_TRUE(eventually([&] { return !notices("pause").empty(); }, 5000)) << log->all();
    const auto p = notices("pause");
    EXPECT_EQ(p[0].target_major, "video");
    EXPECT_EQ(p[0].params.at("k"), "v");
    for (const auto &n : notices()) EXPECT_NE(n.target_major, "audio") << n.sub;
    feed.stop();
}

// The peer's TEARDOWN (or its connection closing) destroys the channel, which does not destroy
// the session again; a channel destroyed first destroys its session.
TEST_F(FrtspServerPlay, ChannelAndSessionEndTogether) {
    source src = make_source("/live/cam");
    frtsp_test::feeder feed(4000, 4,
                            [&](int i) { write(src, true, video_au(i, i % 10 == 0), 40 * i, i % 10 == 0); });
    const uint64_t idle = active_sessions();
    {
        rtsp_conn c(port);
        ASSERT_FALSE(c.play("/live/cam", false).empty());
        ASSERT_TRUE(c.wait_frames(3, 0));
        EXPECT_EQ(c.request("TEARDOWN", c.url("/live/cam")).find("RTSP/1.0 200"), 0u);
        EXPECT_TRUE(eventually([&] { return channel_counts(frtsp_class_server_play) == 0; }, 5000));
        EXPECT_TRUE(c.closed_by_peer());
    }
    {
        rtsp_conn c(port);
        ASSERT_FALSE(c.play("/live/cam", false).empty());
        ASSERT_TRUE(c.wait_frames(3, 0));
        c.shut();
        EXPECT_TRUE(eventually([&] { return channel_counts(frtsp_class_server_play) == 0; }, 5000));
    }
    {
        rtsp_conn c(port);
        ASSERT_FALSE(c.play("/live/cam", false).empty());
        ASSERT_TRUE(c.wait_frames(3, 0));
        std::vector<media_channel *> chs = channels_of(frtsp_class_server_play);
        ASSERT_EQ(chs.size(), 1u);
        EXPECT_EQ(media_channel_destroy(chs[0], nullptr), 0);
        EXPECT_TRUE(c.closed_by_peer()) << log->all();
    }
    feed.stop();
    EXPECT_TRUE(eventually([&] { return active_sessions() == idle; }, 5000));
    EXPECT_EQ(media_handle_counts(media_handle_family("rtsp")), 0u);
    EXPECT_FALSE(log->any_contains("failed when media_channel_destroy()"));
}

// A DESCRIBE for a path nobody serves (the channel refused): the client gets 404 Not Found and the
// connection ends; nothing stays behind.
TEST_F(FrtspServerPlay, RefusedChannelAnswersTheRequest) {
    frtsp_test::refuse_server_channels() = true;
    rtsp_conn c(port);
    const std::string r = c.request("DESCRIBE", c.url("/nobody"), "Accept: application/sdp\r\n");
    EXPECT_EQ(r.find("RTSP/1.0 404 Not Found\r\n"), 0u) << r;
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_EQ(channel_counts(frtsp_class_server_play), 0u);
    EXPECT_TRUE(log->any_contains("failed when media_channel_create()"));
}

// ---- server channels: recording, and the conversion of what arrives ------------------------------------

class FrtspServerRecord : public frtsp_test::graph {
  protected:
    // ANNOUNCE of the description on `path`: the session of the one rtsp_server_record channel.
    rtsp_session *announce(rtsp_conn &c, const std::string &path, const std::string &sdp) {
        const std::string r = c.request("ANNOUNCE", c.url(path), "Content-Type: application/sdp\r\n", sdp);
        EXPECT_EQ(r.find("RTSP/1.0 200"), 0u) << r << log->all();
        std::vector<media_channel *> chs = channels_of(frtsp_class_server_record);
        if (chs.size() != 1) {
            ADD_FAILURE() << chs.size() << " record channels";
            return nullptr;
        }
        channel = chs[0];
        return frtsp_recv_data_of(channel)->bind.session;
    }
    static int deliver(rtsp_session *s, const std::string &data, uint64_t ts, const char *format) {
        return frtsp_conn_on_media_data(s, reinterpret_cast<const uint8_t *>(data.data()), data.size(), ts,
                                        len_str_slice(format, std::strlen(format)));
    }
    media_ostream *ostream(int i) {
        media_ostream *os = channel->ostreams;
        for (int k = 0; k < i; ++k) os = os->chl_next;
        return os;
    }
    static video_h264_fmt video_fmt_of(const std::string &record) {
        video_h264_fmt f{};
        std::memcpy(&f, record.data(), std::min(record.size(), sizeof f));
        return f;
    }
    media_channel *channel = nullptr;
};

TEST_F(FrtspServerRecord, AnnounceMakesOneChannelWithThreeStreams) {
    rtsp_conn c(port);
    ASSERT_NE(announce(c, "/live/in", description(base64(sps()) + "," + base64(pps()))), nullptr);
    EXPECT_EQ(str(media_params_get(channel->params, 3, "src")), "/live/in");
    ASSERT_EQ(channel->ostream_counts, 3u);
    const char *types[3][2] = {{"video", "h264/nal"}, {"video", "h264/rtp"}, {"audio", "aac/adts"}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(str(&ostream(i)->type->major), types[i][0]);
        EXPECT_EQ(str(&ostream(i)->type->minor), types[i][1]);
        EXPECT_EQ(ostream(i)->type->format_len, 0u);
    }
    // The peer leaves: the channel goes with its session.
    c.shut();
    EXPECT_TRUE(eventually([&] { return channel_counts(frtsp_class_server_record) == 0; }, 5000));
}

// Parameter sets from the description: the first unit of any type makes the format valid (a new
// type for the stream; the old one is never written) and is written, IDR units with the key flag.
TEST_F(FrtspServerRecord, DescriptionSetsTheVideoFormat) {
    rtsp_conn c(port);
    rtsp_session *s = announce(c, "/live/in", description(base64(sps()) + "," + base64(pps())));
    ASSERT_NE(s, nullptr);
    ASSERT_NE(make("cap_nal_sink", "name=/live/in\ncap.label=nal"), nullptr);
    ASSERT_NE(make("cap_rtp_sink", "name=/live/in\ncap.label=rtp"), nullptr);
    const media_type *before = ostream(0)->type;
    ASSERT_EQ(before->format_len, 0u);
    EXPECT_EQ(deliver(s, length_prefixed({"\x41\x9a\x01"}), 40, "video/nal"), 0);
    EXPECT_EQ(deliver(s, length_prefixed({"\x65\x88\x01"}), 80, "video/nal"), 0);
    const std::string fu_start = rtp(std::string("\x7c\x85\x01\x02", 4));
    const std::string fu_end = rtp(std::string("\x7c\x45\x03\x04", 4));
    EXPECT_EQ(deliver(s, fu_start, 80, "video/rtp"), 0);
    EXPECT_EQ(deliver(s, fu_end, 80, "video/rtp"), 0);
    // A new type (the old one, freed by now, was never written).
    EXPECT_NE(ostream(0)->type, before);
    EXPECT_EQ(ostream(0)->type->format_len, sizeof(video_h264_fmt));
    const auto nal = file_test::captured("nal");
    ASSERT_EQ(nal.size(), 2u);
    EXPECT_EQ(nal[0].time_stamp, 40);
    EXPECT_EQ(nal[0].flags & 1, 0u);
    EXPECT_EQ(nal[1].flags & 1, 1u);
    EXPECT_EQ(nal[1].data, length_prefixed({"\x65\x88\x01"}));
    const video_h264_fmt f = video_fmt_of(nal[0].format);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(f.sps), f.sps_len), sps());
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(f.pps), f.pps_len), pps());
    EXPECT_EQ(f.bitrate, 90000u);
    const auto r = file_test::captured("rtp");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].data, fu_start);
    EXPECT_EQ(r[0].flags & 1, 1u);
    EXPECT_EQ(r[1].flags & 1, 0u);
    EXPECT_EQ(video_fmt_of(r[0].format).sps_len, sps().size());
}

// Without parameter sets in the description: units are dropped until the stream has carried an
// SPS and a PPS, written from the unit that completes the pair on; RTP packets stay dropped.
TEST_F(FrtspServerRecord, ParameterSetsFromTheStream) {
    rtsp_conn c(port);
    rtsp_session *s = announce(c, "/live/in", description(""));
    ASSERT_NE(s, nullptr);
    ASSERT_NE(make("cap_nal_sink", "name=/live/in\ncap.label=nal"), nullptr);
    ASSERT_NE(make("cap_rtp_sink", "name=/live/in\ncap.label=rtp"), nullptr);
    deliver(s, length_prefixed({"\x41\x01"}), 0, "video/nal");
    deliver(s, length_prefixed({sps()}), 40, "video/nal");
    deliver(s, rtp("\x65\x01"), 40, "video/rtp");
    EXPECT_TRUE(file_test::captured().empty());
    deliver(s, length_prefixed({pps()}), 40, "video/nal");
    deliver(s, length_prefixed({"\x65\x02"}), 40, "video/nal");
    deliver(s, rtp("\x65\x01"), 80, "video/rtp");
    const auto nal = file_test::captured("nal");
    ASSERT_EQ(nal.size(), 2u);
    EXPECT_EQ(nal[0].data, length_prefixed({pps()}));
    EXPECT_EQ(video_fmt_of(nal[1].format).sps_len, sps().size());
    EXPECT_TRUE(file_test::captured("rtp").empty());
    EXPECT_TRUE(log->any_contains("failed when get_sps_pps()"));
}

// A description whose sets are hexadecimal text: decoded once the stream's SPS agrees.
TEST_F(FrtspServerRecord, HexadecimalDescriptionDecoded) {
    rtsp_conn c(port);
    rtsp_session *s = announce(c, "/live/in", description(base64(hex(sps())) + "," + base64(hex(pps()))));
    ASSERT_NE(s, nullptr);
    ASSERT_NE(make("cap_nal_sink", "name=/live/in\ncap.label=nal"), nullptr);
    deliver(s, length_prefixed({sps()}), 0, "video/nal");
    const auto nal = file_test::captured("nal");
    ASSERT_EQ(nal.size(), 1u);
    const video_h264_fmt f = video_fmt_of(nal[0].format);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(f.sps), f.sps_len), sps());
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(f.pps), f.pps_len), pps());
    EXPECT_TRUE(log->any_contains("none-stand sps|pps data"));
}

// An SPS of 129 bytes in the stream is refused: the format gets no SPS and nothing is written.
TEST_F(FrtspServerRecord, OversizedSpsRefused) {
    rtsp_conn c(port);
    rtsp_session *s = announce(c, "/live/in", description(""));
    ASSERT_NE(s, nullptr);
    ASSERT_NE(make("cap_nal_sink", "name=/live/in\ncap.label=nal"), nullptr);
    deliver(s, length_prefixed({pps(), "\x67" + std::string(128, '\x11')}), 0, "video/nal");
    deliver(s, length_prefixed({"\x65\x01"}), 0, "video/nal");
    EXPECT_TRUE(file_test::captured().empty());
    EXPECT_EQ(ostream(0)->type->format_len, 0u);
    EXPECT_TRUE(log->any_contains("sps len[129] overflow"));
}

// Audio: the configuration from the description, a 7-byte ADTS header in front of each access
// unit (frame length counting it); a unit too long for the header is dropped.
TEST_F(FrtspServerRecord, AudioAccessUnitsBecomeAdtsFrames) {
    // AAC as mpeg4-generic and as LATM (the StreamMuxConfig of ffmpeg's and of GStreamer's
    // payloader): the same frames, the configuration the stream carries in the format record.
    const struct {
        const char *what;
        std::string audio;  // the audio media line and its attributes
        std::string config;
    } rows[] = {
        {"mpeg4-generic", "", "1408"},
        {"LATM as ffmpeg sends it",
         "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MP4A-LATM/16000/1\r\n"
         "a=fmtp:97 profile-level-id=40;cpresent=0;config=400028103fc0\r\na=control:trackID=2\r\n",
         "1408"},
        {"LATM as GStreamer sends it",
         "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 MP4A-LATM/16000/1\r\n"
         "a=fmtp:96 cpresent=0;config=40002810adca00\r\na=control:trackID=2\r\n",
         "140856e500"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(eventually([&] { return channel_counts(frtsp_class_server_record) == 0; }, 5000));
        rtsp_conn c(port);
        const std::string path = std::string("/live/in") + std::to_string(&r - rows);
        const std::string sdp = r.audio.empty() ? description("") : description("", false) + r.audio;
        rtsp_session *s = announce(c, path, sdp);
        ASSERT_NE(s, nullptr);
        const std::string label = "a" + std::to_string(&r - rows);
        ASSERT_NE(make("cap_nal_sink", "name=" + path + "\ncap.label=" + label), nullptr);
        const std::string au(200, '\x5a');
        EXPECT_EQ(deliver(s, au, 1000, "audio"), 0);
        EXPECT_EQ(deliver(s, std::string(8190, '\x01'), 1064, "audio"), 0);
        const auto got = file_test::captured(label);
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(got[0].data.size(), 207u);
        EXPECT_EQ(got[0].data.substr(7), au);
        EXPECT_EQ(got[0].time_stamp, 1000);
        aac_adts_info h{};
        ASSERT_EQ(mfmt_audio_aac_adts_header_decode(got[0].data.data(), got[0].data.size(), &h), 0);
        EXPECT_EQ(h.frame_length, 207);
        EXPECT_EQ(h.sample_rate, 16000u);
        EXPECT_EQ(h.channels, 1);
        EXPECT_EQ(h.protection_absent, 1);
        EXPECT_EQ(h.profile, 1);
        audio_aac_fmt f{};
        std::memcpy(&f, got[0].format.data(), std::min(got[0].format.size(), sizeof f));
        EXPECT_EQ(test_support::to_hex(f.config, f.config_len), r.config);
        EXPECT_EQ(f.sample_bits, 16u);
        EXPECT_EQ(f.sample_rate, 16000u);
        // An unknown type text fails.
        EXPECT_EQ(deliver(s, au, 0, "text"), -1);
        channel = nullptr;
    }
}

// ---- client channels, played from the family's own server -------------------------------------------

class FrtspClient : public frtsp_test::graph, public ::testing::WithParamInterface<const char *> {};

// A client play channel ("rtsp:" with RTP over UDP, "trtsp:" interleaved) plays a path served by
// the family itself: samples with their formats and key flags; its controls reach the served
// source as CTRL requests ("kbps" is not one of them).
TEST_P(FrtspClient, PlaysAndControlsTheServedSource) {
    source src = make_source("/live/cam");
    frtsp_test::feeder feed(3000, 5, [&](int i) {
        write(src, true, video_au(i, i % 10 == 0, 1500), 40 * i, i % 10 == 0);
        write(src, false, adts_frame(i), 40 * i);
    });
    const std::string url = std::string(GetParam()) + "://127.0.0.1:" + std::to_string(port) + "/live/cam";
    media_channel *client = make("rtsp_client_play", "name=relay\nsrc=" + url + "\nuser=u\npassword=p");
    ASSERT_NE(client, nullptr) << log->all();
    ASSERT_NE(make("cap_nal_sink", "name=relay\ncap.label=nal"), nullptr);
    auto video = [] {
        std::vector<file_test::sample_copy> v;
        for (auto &x : file_test::captured("nal"))
            if (x.major == "video") v.push_back(x);
        return v;
    };
    ASSERT_TRUE(eventually([&] { return video().size() >= 30; }, 10000)) << log->all();
    ASSERT_TRUE(eventually(
        [&] {
            for (auto &x : file_test::captured("nal"))
                if (x.major == "audio") return true;
            return false;
        },
        5000));
    size_t keys = 0;
    for (const auto &v : video()) {
        const video_h264_fmt f = [&] {
            video_h264_fmt x{};
            std::memcpy(&x, v.format.data(), std::min(v.format.size(), sizeof x));
            return x;
        }();
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(f.sps), f.sps_len), sps());
        const int type = uint8_t(v.data[4]) & 0x1F;
        EXPECT_EQ((v.flags & 1) != 0, type == 5) << type;
        keys += type == 5;
    }
    EXPECT_GE(keys, 1u);
    for (const auto &a : file_test::captured("nal"))
        if (a.major == "audio") {
            EXPECT_EQ(a.data.size(), adts_frame(0).size());
        }

    media_params *p = media_params_create(0, nullptr);
    media_params_set(p, 4, "kbps", 3, "512");
    EXPECT_EQ(media_channel_ctrl(client, 4, "kbps", client, nullptr, p, nullptr), 0);
    media_params_set(p, 4, "kbps", 3, "256");
    EXPECT_EQ(media_channel_ctrl(client, 3, "idr", client, nullptr, p, nullptr), 0);
    media_params_destroy(p);
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto &n : notices("idr"))
                if (n.channel == src.channel && n.params.count("kbps") && n.params.at("kbps") == "256")
                    return true;
            return false;
        },
        5000))
        << log->all();
    for (const auto &n : notices("kbps")) EXPECT_EQ(n.channel, client);  // it went nowhere else
    feed.stop();
    EXPECT_EQ(media_channel_destroy(client, nullptr), 0);
    EXPECT_TRUE(eventually([&] { return channel_counts(frtsp_class_server_play) == 0; }, 5000));
}

INSTANTIATE_TEST_SUITE_P(Schemes, FrtspClient, ::testing::Values("rtsp", "trtsp"));

class FrtspClientChannel : public frtsp_test::graph {};

// Without "src" no channel and no session; a port where nothing listens ends the channel.
TEST_F(FrtspClientChannel, MissingSourceAndDeadPort) {
    const uint64_t idle = active_sessions();
    EXPECT_EQ(make("rtsp_client_play", "name=x"), nullptr);
    EXPECT_EQ(make("rtsp_client_record", "name=x\nsrc="), nullptr);
    EXPECT_EQ(active_sessions(), idle);
    EXPECT_TRUE(log->any_contains("missing src url"));
    EXPECT_TRUE(log->any_contains("failed when media_params_get() url"));
    const test_support::held_loopback_port dead;
    media_channel *c =
        make("rtsp_client_play", "name=x\nsrc=rtsp://127.0.0.1:" + std::to_string(dead.port()) + "/a");
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(eventually([&] { return channel_counts(frtsp_class_client_play) == 0; }, 10000))
        << log->all();
    EXPECT_TRUE(eventually([&] { return active_sessions() == idle; }, 5000));
}

// Every allocation of a client play channel's creation failing in turn: a creation that fails
// after its session was made destroys that session itself, once (a session made meanwhile for
// another channel stays), and "destroy" frees nothing twice.
TEST_F(FrtspClientChannel, FailedCreationDestroysItsSessionOnce) {
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/none";
    media_channel *bystander = make("rtsp_client_play", "name=b\nsrc=" + url);
    ASSERT_NE(bystander, nullptr);
    ASSERT_TRUE(eventually([&] { return channel_counts(frtsp_class_server_play) == 1; }, 5000));
    // The bystander's two bindings (client and server side) and nothing else: the server lets go
    // of the record that handed it the session only after its channel was made (the count passes
    // 2 on its way up as well: client binding and that record).
    ASSERT_TRUE(eventually(
        [&] {
            const auto server = channels_of(frtsp_class_server_play);
            const frtsp_send_channel_data *d = server.size() == 1 ? frtsp_send_data_of(server[0]) : nullptr;
            return d && d->bind.handle != 0 && media_handle_counts(media_handle_family("rtsp")) == 2;
        },
        5000))
        << media_handle_counts(media_handle_family("rtsp"));
    const uint64_t before = active_sessions();
    int failed_after_session = 0;
    for (uint64_t nth = 1; nth < 200; ++nth) {
        const uint64_t handles = media_handle_counts(media_handle_family("rtsp"));
        const size_t stream_failures = log->count("failed when media_ostream_create");
        media__alloc_fail_nth(nth, true);
        media_channel *c = make("rtsp_client_play", "name=c\nsrc=rtsp://127.0.0.1:1/x");
        const bool fired = !media__alloc_fail_armed();
        media__alloc_fail_nth(0, false);
        if (c) {
            EXPECT_EQ(media_channel_destroy(c, nullptr), 0);
        } else {
            failed_after_session += log->count("failed when media_ostream_create") > stream_failures;
            // The family thread lets go of what a failed creation left in its hands.
            EXPECT_TRUE(
                eventually([&] { return media_handle_counts(media_handle_family("rtsp")) == handles; }, 5000))
                << nth << ": " << media_handle_counts(media_handle_family("rtsp")) << " handles, " << handles
                << " before";
        }
        EXPECT_TRUE(eventually([&] { return active_sessions() == before; }, 5000)) << nth;
        if (!fired) break;
    }
    EXPECT_GE(failed_after_session, 1);
    EXPECT_EQ(channel_counts(frtsp_class_client_play), 1u);
    EXPECT_NE(frtsp_recv_data_of(bystander)->bind.session, nullptr);
    EXPECT_EQ(channel_counts(frtsp_class_server_play), 1u);
}

}  // namespace
