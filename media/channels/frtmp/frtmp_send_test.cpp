// Samples of the graph to a player over loopback: sequence headers, key-frame gating, key-frame
// requests, time stamps and audio, as the player's own module receives them.
#include <malloc.h>

#include "frtmp/frtmp_test_support.h"
#include "mrtmp/rtmp_internal.h"

// The sanitizers' count of the bytes the process holds (their allocator replaces malloc's).
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

using namespace frtmp_test;

std::string hex(const std::string &s) {
    return test_support::to_hex(s);
}

video_h264_fmt fmt_of(const std::string &s, const std::string &p) {
    video_h264_fmt f{};
    f.sps_len = s.size();
    std::memcpy(f.sps, s.data(), s.size());
    f.pps_len = p.size();
    std::memcpy(f.pps, p.data(), p.size());
    return f;
}

class FrtmpSend : public graph {
  protected:
    // A source in group `path` (video with the format given, audio with `af` when given) and a
    // player of the path whose server channel is linked to it.
    bool play(const std::string &path, const video_h264_fmt *vf, const audio_aac_fmt *af = nullptr) {
        src = make("t_src", "name=" + path);
        if (!src) return false;
        video = testkit::src_open(src, "video", "h264/nal", vf, vf ? sizeof *vf : 0);
        if (af) audio = testkit::src_open(src, "audio", "aac/adts", af, sizeof *af);
        if (!video || (af && !audio)) return false;
        if (!player.start(url(path), false) || !player.wait_ready()) return false;
        media_channel *server = nullptr;
        const bool made =
            test_support::eventually([&] { return (server = channel_of("rtmp_server_play", path)); });
        const uint64_t want = af ? 2 : 1;
        const bool linked = made && test_support::eventually([&] { return linked_inputs(server) == want; });
        media_handle_release_channel(server);
        // The link's own key-frame request has reached the source.
        return linked && test_support::eventually([&] { return idr_requests() >= 1; });
    }
    int64_t write(media_ostream *os, const std::string &payload, int64_t ts, bool key = false) {
        testkit::write_spec w;
        w.ostream = os;
        w.time_stamp = ts;
        w.flags = key ? 1 : 0;
        w.size = payload.size();
        w.payload = payload.data();
        testkit::src_write(src, w);
        return w.result;
    }
    // The player's messages of a type once there are `n` of them (all there are after a bounded wait).
    std::vector<peer::message> wait_for(uint64_t type, size_t n) {
        test_support::eventually([&] { return player.count(type) >= n; }, 10000);
        return player.messages(type);
    }
    size_t idr_requests() {
        size_t n = 0;
        for (const auto &c : testkit::calls_of("event", "t_src")) n += c.type == "ctrl" && c.sub == "idr";
        return n;
    }

    media_channel *src = nullptr;
    media_ostream *video = nullptr;
    media_ostream *audio = nullptr;
    peer player;
};

// Video before the first key frame is dropped (and a key frame asked for); the first sample with
// parameter sets and an IDR slice sends the sequence header and the frame with one time stamp,
// counted from the first sample the channel saw; units before the slice are not sent.
TEST_F(FrtmpSend, FirstKeyFrameGoesOutWithItsSequenceHeader) {
    ASSERT_TRUE(play("/live/a", nullptr)) << log->all();
    const std::string s = sps(), p = pps(), sei = bytes({6, 5, 1, 0x80});
    const std::string k = idr(1), p1 = pslice(2), p2 = pslice(3);
    EXPECT_EQ(write(video, length_prefixed({p1}), 6960), 0);
    EXPECT_EQ(write(video, length_prefixed({s, p, sei, k}), 7000, true), 0);
    EXPECT_EQ(write(video, length_prefixed({p2}), 7040), 0);
    const auto m = wait_for(9, 3);
    ASSERT_EQ(m.size(), 3u) << log->all();
    EXPECT_EQ(hex(m[0].body), hex(avc_header(s, p)));
    EXPECT_EQ(hex(m[1].body), hex(avc_frame(true, {k})));
    EXPECT_EQ(hex(m[2].body), hex(avc_frame(false, {p2})));
    EXPECT_EQ(m[0].ts, 40u);
    EXPECT_EQ(m[1].ts, 40u);
    EXPECT_EQ(m[2].ts, 80u);
    // Asked at the link and at the dropped sample.
    EXPECT_EQ(idr_requests(), 2u);
}

// A key frame written while the link to the player's channel is being made (the stream already
// takes writes, the channel's own link handler has not run yet) goes out with its sequence header.
TEST_F(FrtmpSend, KeyFrameWrittenWhileTheLinkIsMadeGoesOut) {
    const std::string s = sps(), p = pps(), k = idr(1);
    const video_h264_fmt vf = fmt_of(s, p);
    std::atomic<int> written{0};
    input_linked_hook() = [&](media_channel *c, media_event *ev) {
        if (text(c->channel_class->name) != "rtmp_server_play" || ev->source != video) return;
        media_ctx_event_unlock(ev, MLOG_AT);
        if (write(video, length_prefixed({k}), 1000, true) == 0) ++written;
        media_ctx_event_lock(ev, MLOG_AT);
    };
    ASSERT_TRUE(play("/live/j", &vf)) << log->all();
    ASSERT_EQ(written.load(), 1);
    const auto m = wait_for(9, 2);
    ASSERT_EQ(m.size(), 2u) << log->all();
    EXPECT_EQ(hex(m[0].body), hex(avc_header(s, p)));
    EXPECT_EQ(hex(m[1].body), hex(avc_frame(true, {k})));
}

// A producer whose format record holds the parameter sets: the header comes from the record, even
// when the samples carry other sets. Without an IDR slice nothing follows it, and a key frame is
// asked for at the 1st, 33rd and 65th dropped sample.
TEST_F(FrtmpSend, HeaderFromTheFormatAndKeyFrameRequestsWhileWaiting) {
    const std::string s = sps(), p = pps(), other = sps(176, 144);
    const video_h264_fmt vf = fmt_of(s, p);
    ASSERT_TRUE(play("/live/b", &vf)) << log->all();
    testkit::reset();
    for (int i = 0; i < 70; ++i) EXPECT_EQ(write(video, length_prefixed({other, p, pslice(i)}), i * 40), 0);
    const auto m = wait_for(9, 1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(hex(m[0].body), hex(avc_header(s, p)));
    EXPECT_EQ(idr_requests(), 3u);
    // The key frame ends the wait.
    EXPECT_EQ(write(video, length_prefixed({idr(9)}), 70 * 40, true), 0);
    EXPECT_EQ(wait_for(9, 2).size(), 2u);
}

// New parameter sets of the producer: their own header goes out before the next IDR frame, and
// not before (the frames between belong to the old sets).
TEST_F(FrtmpSend, FormatChangeSendsItsHeaderBeforeTheNextKeyFrame) {
    const std::string a = sps(320, 240), b = sps(640, 480), p = pps();
    const video_h264_fmt fa = fmt_of(a, p), fb = fmt_of(b, p);
    ASSERT_TRUE(play("/live/c", &fa)) << log->all();
    EXPECT_EQ(write(video, length_prefixed({idr(1)}), 0, true), 0);
    ASSERT_EQ(testkit::src_set_format(src, video, &fb, sizeof fb), 0);
    EXPECT_EQ(write(video, length_prefixed({pslice(2)}), 40), 0);
    EXPECT_EQ(write(video, length_prefixed({idr(3)}), 80, true), 0);
    EXPECT_EQ(write(video, length_prefixed({pslice(4)}), 120), 0);
    const auto m = wait_for(9, 6);
    ASSERT_EQ(m.size(), 6u);
    EXPECT_EQ(hex(m[0].body), hex(avc_header(a, p)));
    EXPECT_EQ(hex(m[1].body), hex(avc_frame(true, {idr(1)})));
    EXPECT_EQ(hex(m[2].body), hex(avc_frame(false, {pslice(2)})));
    EXPECT_EQ(hex(m[3].body), hex(avc_header(b, p)));
    EXPECT_EQ(m[3].ts, 80u);
    EXPECT_EQ(hex(m[4].body), hex(avc_frame(true, {idr(3)})));
    EXPECT_EQ(hex(m[5].body), hex(avc_frame(false, {pslice(4)})));
}

// Audio: the AAC header once before the first frame (again when the configuration changes), the
// ADTS header stripped by its own length (9 bytes with a CRC), a format without a configuration
// refused. Audio first fixes the time base once it went out, and sound from before it is left out
// (it would go back to 0).
TEST_F(FrtmpSend, AacFramesAndTimeBase) {
    const std::string s = sps(), p = pps();
    const video_h264_fmt vf = fmt_of(s, p);
    const audio_aac_fmt af{16000, 16, 2, {0x14, 0x08}};
    ASSERT_TRUE(play("/live/d", &vf, &af)) << log->all();
    const std::string r1 = raw_aac(1), r2 = raw_aac(2), r3 = raw_aac(3);
    EXPECT_EQ(write(audio, adts(r1), 1000), 0);
    EXPECT_EQ(write(audio, adts(r2, true), 1020), 0);
    EXPECT_EQ(write(audio, adts("").substr(0, 5), 1025), 0);  // shorter than its header: dropped
    EXPECT_EQ(write(video, length_prefixed({idr(1)}), 1040, true), 0);
    EXPECT_EQ(write(audio, adts(r3), 900), 0);
    const audio_aac_fmt stereo{48000, 16, 2, {0x11, 0x90}};
    ASSERT_EQ(testkit::src_set_format(src, audio, &stereo, sizeof stereo), 0);
    EXPECT_EQ(write(audio, adts(r1), 1100), 0);
    const auto a = wait_for(8, 5);
    ASSERT_EQ(a.size(), 5u);
    EXPECT_EQ(hex(a[0].body), hex(bytes({0xAF, 0}) + aac_config()));
    EXPECT_EQ(hex(a[1].body), hex(bytes({0xAF, 1}) + r1));
    EXPECT_EQ(hex(a[2].body), hex(bytes({0xAF, 1}) + r2));
    EXPECT_EQ(hex(a[3].body), hex(bytes({0xAF, 0, 0x11, 0x90})));
    EXPECT_EQ(hex(a[4].body), hex(bytes({0xAF, 1}) + r1));
    EXPECT_EQ(a[0].ts, 0u);
    EXPECT_EQ(a[2].ts, 20u);
    EXPECT_EQ(a[4].ts, 100u);
    const auto v = wait_for(9, 2);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[1].ts, 40u);
    // A stream type without a configuration: every frame fails and nothing goes out.
    const audio_aac_fmt none{};
    ASSERT_EQ(testkit::src_set_format(src, audio, &none, sizeof none), 0);
    EXPECT_EQ(write(audio, adts(r2), 1200), -1);
    ASSERT_TRUE(player.drained());
    EXPECT_EQ(player.count(8), 5u);
}

// A player that joins on a picture it cannot show yet (no key frame) and then gets the sound of
// that moment: the sound's earlier time stamps start its time line (nothing went out before
// them), so that neither sound nor pictures go back; once the first message went out, sound from
// before it is left out.
TEST_F(FrtmpSend, TimeLineStartsAtTheEarliestSampleBeforeTheFirstMessage) {
    const std::string s = sps(), p = pps();
    const video_h264_fmt vf = fmt_of(s, p);
    const audio_aac_fmt af{16000, 16, 2, {0x14, 0x08}};
    ASSERT_TRUE(play("/live/j", &vf, &af)) << log->all();
    const std::string r1 = raw_aac(1), r2 = raw_aac(2), r3 = raw_aac(3);
    EXPECT_EQ(write(video, length_prefixed({pslice(1)}), 1080), 0);  // waits for a key frame
    EXPECT_EQ(write(audio, adts(r1), 1000), 0);
    EXPECT_EQ(write(audio, adts(r2), 1021), 0);
    EXPECT_EQ(write(video, length_prefixed({idr(2)}), 1120, true), 0);
    EXPECT_EQ(write(audio, adts(r3), 990), 0);
    EXPECT_EQ(write(audio, adts(r1), 1042), 0);
    const auto a = wait_for(8, 4);
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[0].ts, 0u);  // the configuration
    EXPECT_EQ(a[1].ts, 0u);
    EXPECT_EQ(a[2].ts, 21u);
    EXPECT_EQ(hex(a[3].body), hex(bytes({0xAF, 1}) + r1));
    EXPECT_EQ(a[3].ts, 42u);
    const auto v = wait_for(9, 2);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[1].ts, 120u);
    ASSERT_TRUE(player.drained());
    EXPECT_EQ(player.count(8), 4u);
}

// Display indices of pictures in decoding order, as an encoder with three B pictures in a pyramid
// sends them: 0, 4 2 1 3, 8 6 5 7, ...
std::vector<int> pyramid(int pictures) {
    std::vector<int> out{0};
    for (int g = 1; static_cast<int>(out.size()) < pictures; g += 4)
        for (int d : {3, 1, 0, 2})
            if (static_cast<int>(out.size()) < pictures) out.push_back(g + d);
    return out;
}

int32_t cts_of(const std::string &body) {
    return frtmp__composition_time(reinterpret_cast<const uint8_t *>(body.data()));
}

size_t bound_of(const std::string &sps) {
    return frtmp__reorder_bound(reinterpret_cast<const uint8_t *>(sps.data()), sps.size());
}

// How many pictures a stream may reorder, by its SPS: what its VUI states, or what H.264 infers
// without it (the DPB's frames at the level and picture size, at most 16; none for the intra
// profiles and baseline). An SPS that cannot be read may reorder as much as any.
TEST(FrtmpDecodingTime, ReorderBoundFromTheSps) {
    struct table_case {
        const char *name;
        std::string sps;
        size_t bound;
    } cases[] = {
        {"baseline", sps(1280, 720), 0},
        {"stated 2", reordering_sps(80, 45, 31, 2), 2},
        {"stated 0", reordering_sps(80, 45, 31, 0), 0},
        {"720p at level 3.1", reordering_sps(80, 45, 31), 5},                    // 18000 / 3600
        {"720p at level 3.0", reordering_sps(80, 45, 30), 2},                    // 8100 / 3600
        {"1080p at level 4.0", reordering_sps(120, 68, 40), 4},                  // 32768 / 8160
        {"1080p at level 5.1", reordering_sps(120, 68, 51), 16},                 // 184320 / 8160, capped
        {"QCIF at level 1b, Main", reordering_sps(11, 9, 11, -1, 77, 0x10), 4},  // 396 / 99
        {"QCIF at level 1.1, Main", reordering_sps(11, 9, 11, -1, 77, 0), 9},    // 900 / 99
        {"QCIF at level 1b by its own number", reordering_sps(11, 9, 9, -1, 77, 0), 4},
        {"High 4:4:4 Intra", reordering_sps(80, 45, 31, -1, 244, 0x10), 0},
        {"a level no table names", reordering_sps(80, 45, 7), 16},
        {"not an SPS", std::string("\x68\xce\x38\x80", 4), 16},
        {"nothing", std::string(), 16},
    };
    for (const auto &tc : cases) EXPECT_EQ(bound_of(tc.sps), tc.bound) << tc.name;
}

// Decoding times made from presentation times with the reordering the SPS allows: always rising,
// never after the presentation times from the first picture on, equal to them when the stream
// cannot reorder, and trailing them by the bound's pictures (no more) once the stream runs. A
// time line that starts again far back is followed at once.
TEST(FrtmpDecodingTime, RisesAndStaysAtOrBeforePresentation) {
    struct table_case {
        const char *name;
        std::vector<uint64_t> pts;
        std::string sps;
    };
    std::vector<uint64_t> plain, b, restart;
    for (int i = 0; i < 40; ++i) plain.push_back(1000 + i * 40);
    for (int i : pyramid(40)) b.push_back(1000 + i * 40);
    for (int i : pyramid(40)) restart.push_back(20000 + i * 40);
    for (int i : pyramid(40)) restart.push_back(i * 40);
    const std::string baseline = sps(), stated = reordering_sps(20, 15, 30, 2),
                      unstated = reordering_sps(20, 15, 40), unstated_720p = reordering_sps(80, 45, 31);
    const table_case cases[] = {
        {"no reordering, baseline", plain, baseline},
        {"no reordering, reordering allowed", plain, unstated},
        {"pyramid of three B, stated", b, stated},
        {"pyramid of three B, not stated", b, unstated},
        {"pyramid of three B, not stated, 720p", b, unstated_720p},
        {"pyramid starting again, stated", restart, stated},
        {"pyramid starting again, not stated", restart, unstated},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        frtmp_dts_track t;
        t.stated = bound_of(tc.sps);
        uint64_t last = 0;
        for (size_t i = 0; i < tc.pts.size(); ++i) {
            SCOPED_TRACE(i);
            const uint64_t dts = frtmp__decoding_time(&t, tc.pts[i]);
            EXPECT_LE(dts, tc.pts[i]);
            if (i % 40 == 0) {
                EXPECT_EQ(dts, tc.pts[i]);
            } else {
                EXPECT_GT(dts, last);
            }
            if (t.stated == 0) {
                EXPECT_EQ(dts, tc.pts[i]);
            }
            // Past the first pictures, decoding trails presentation by the bound's pictures and
            // those a picture of the pyramid is presented ahead of its place (no more).
            if (i % 40 > t.stated + 4) {
                EXPECT_GE(dts + (t.stated + 5) * 40, tc.pts[i]);
            }
            last = dts;
        }
    }
}

// Pictures in decoding order with their presentation times (three B pictures in a pyramid, an SPS
// without a VUI, as camera encoders write it): every message goes at a rising decoding time no
// later than its presentation time, and its composition time gives the player the presentation
// time back, from the first picture on.
TEST_F(FrtmpSend, PicturesInDecodingOrderKeepTheirPresentationTimes) {
    const std::string s = reordering_sps(20, 15, 30), p = pps();
    const video_h264_fmt vf = fmt_of(s, p);
    ASSERT_TRUE(play("/live/bp", &vf)) << log->all();
    const std::vector<int> order = pyramid(33);
    for (size_t i = 0; i < order.size(); ++i) {
        const bool key = order[i] % 16 == 0;
        const std::string pic = key ? idr(order[i]) : pslice(order[i]);
        EXPECT_EQ(write(video, length_prefixed({pic}), 5000 + order[i] * 40, key), 0);
    }
    const auto m = wait_for(9, order.size() + 1);
    ASSERT_EQ(m.size(), order.size() + 1) << log->all();
    EXPECT_EQ(hex(m[0].body), hex(avc_header(s, p)));
    for (size_t i = 0; i < order.size(); ++i) {
        SCOPED_TRACE(i);
        const auto &x = m[i + 1];
        ASSERT_GE(x.body.size(), 5u);
        EXPECT_EQ(int64_t(x.ts) + cts_of(x.body), order[i] * 40);
        if (i) {
            EXPECT_GT(x.ts, m[i].ts);
        }
        EXPECT_GE(cts_of(x.body), 0);
    }
}

// One published stream relayed to a player: FLV1, Nellymoser and AVC bodies pass both paths as
// they came.
TEST_F(FrtmpSend, RelayKeepsTheBodies) {
    peer pub;
    ASSERT_TRUE(pub.start(url("/live/r"), true));
    ASSERT_TRUE(pub.wait_ready());
    // The server publish channel's streams come with the first message of each kind: the player's
    // server channel links to them as they come.
    ASSERT_TRUE(player.start(url("/live/r"), false));
    ASSERT_TRUE(player.wait_ready());
    media_channel *server = nullptr;
    ASSERT_TRUE(
        test_support::eventually([&] { return (server = channel_of("rtmp_server_play", "/live/r")); }));
    pub.send(false, bytes({0x12, 1, 2, 3, 4}), 100);
    pub.send(true, bytes({0x52, 9, 8, 7, 6}), 110);
    ASSERT_TRUE(test_support::eventually([&] { return linked_inputs(server) == 2; }));
    media_handle_release_channel(server);
    pub.send(false, bytes({0x12, 5, 6, 7}), 140);
    pub.send(false, bytes({0x22, 8, 9}), 180);
    pub.send(true, bytes({0x52, 5, 4, 3, 2}), 190);
    // The first message of each kind may or may not have found the player's channel linked.
    const std::string last_video = bytes({0x22, 8, 9}), last_audio = bytes({0x52, 5, 4, 3, 2});
    ASSERT_TRUE(test_support::eventually([&] {
        const auto v = player.messages(9), a = player.messages(8);
        return !v.empty() && v.back().body == last_video && !a.empty() && a.back().body == last_audio;
    })) << log->all();
    const auto v = player.messages(9);
    ASSERT_GE(v.size(), 2u);
    const auto a = player.messages(8);
    EXPECT_EQ(hex(v[v.size() - 2].body), hex(bytes({0x12, 5, 6, 7})));
    EXPECT_EQ(hex(v.back().body), hex(bytes({0x22, 8, 9})));
    EXPECT_EQ(hex(a.back().body), hex(bytes({0x52, 5, 4, 3, 2})));
    EXPECT_EQ(v.back().ts - v[v.size() - 2].ts, 40u);
}

// Bytes the process's allocator holds for it: the sanitizer's count under a sanitizer, else
// glibc's.
size_t allocated_bytes() {
    if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
    return mallinfo2().uordblks;
}

// 100,000 messages through one send channel (pictures and sound, a key frame every 50th message),
// in rounds of 1,000 that the player reads before the next: the connection keeps at most its few
// spare header records and nothing queued between rounds, and what the process holds does not
// grow after the first round.
TEST_F(FrtmpSend, HundredThousandMessagesHoldNoMoreThanTheFirstThousand) {
    const std::string s = sps(), p = pps();
    const video_h264_fmt vf = fmt_of(s, p);
    const audio_aac_fmt af{16000, 16, 2, {0x14, 0x08}};
    player.keep_messages(false);
    ASSERT_TRUE(play("/live/m", &vf, &af)) << log->all();
    media_channel *server = channel_of("rtmp_server_play", "/live/m");
    ASSERT_NE(server, nullptr);
    frtmp_send_data *sd = frtmp_send_data_of(server);
    ASSERT_NE(sd, nullptr);
    rtmp_conn *conn = sd->bind.conn;
    ASSERT_NE(conn, nullptr);
    const std::string key = length_prefixed({idr(1, 400)}), inter = length_prefixed({pslice(2, 120)});
    const std::string sound = adts(raw_aac(3, 60));
    constexpr int k_messages = 100000, k_round = 1000;
    size_t first = 0, most = 0, most_spares = 0;
    int64_t ts = 0;
    for (int i = 0; i < k_messages; ++i) {
        const bool audio = i % 2 == 1;
        ts += audio ? 0 : 40;
        ASSERT_EQ(
            audio ? write(this->audio, sound, ts) : write(video, i % 50 == 0 ? key : inter, ts, i % 50 == 0),
            0)
            << i;
        if ((i + 1) % k_round) continue;
        // The round is read (bounded), and what the test kit recorded of it let go.
        const size_t want = static_cast<size_t>(i + 1);
        ASSERT_TRUE(
            test_support::eventually([&] { return player.count(8) + player.count(9) >= want + 2; }, 20000))
            << i << " " << player.count(8) << " " << player.count(9) << log->all();
        testkit::reset();
        {
            std::lock_guard<std::mutex> g(conn->mod->lock);
            EXPECT_EQ(conn->chunk.out_counts, 0u) << i;
            most_spares = std::max<size_t>(most_spares, conn->chunk.spare_counts);
        }
        const size_t now = allocated_bytes();
        if (i + 1 == k_round) first = now;
        most = std::max(most, now);
    }
    media_handle_release_channel(server);
    // The sequence headers and every message, no more.
    EXPECT_EQ(player.count(8) + player.count(9), static_cast<size_t>(k_messages) + 2);
    EXPECT_LE(most_spares, 8u);
    // A byte held per message would be 99 kB here.
    EXPECT_LE(most, first + 32 * 1024) << "held after the first round " << first << ", at most " << most;
}

}  // namespace
