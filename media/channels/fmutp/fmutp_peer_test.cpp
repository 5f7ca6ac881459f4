// The family against the stand-in peer programs on loopback: `rtdp_peer --proto utp camera`
// streaming to a receiving channel, and the same camera registered at `rtdp_peer --proto utp
// relay`, which passes its streams on to the app and the app's talk-back on to the camera.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fmutp/_fmutp.h"
#include "fmutp/fmutp_program_support.h"
#include "fmutp/fmutp_test_support.h"
#include "mcore/loopback_port.h"
#include "mcore/test_support.h"
#include "mmedia/media_format.h"
#include "mmedia/media_internal.h"
#include "mmedia/testkit/testkit.h"
#include "tools/rtdp_peer/rtdp_camera_media.h"

namespace {

using namespace fmutp_test;

class FmutpPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        testkit::reset();
        g_seams = utp_seams{};
        g_seams.local_ip = 0x7f000001;
        fmutp__set_test_hooks(&g_hooks);
        log = std::make_unique<test_support::log_capture>();
        media_module_desc d{0, "", testkit_module_on_event};
        module = media_module_create(&d);
        ASSERT_NE(module, nullptr);
        ASSERT_NE(media_factory_create(module, "testkit.a", testkit_factory_entry, nullptr), nullptr);
        ASSERT_NE(media_factory_create(module, "fmutp.a", fmutp_factory_entry, nullptr), nullptr);
    }
    void TearDown() override {
        if (module) {
            EXPECT_EQ(media_module_destroy(module), 0);
        }
        fmutp__set_test_hooks(nullptr);
        EXPECT_TRUE(test_support::eventually(
            [] { return media_handle_counts(media_handle_family("mutp")) == 0; }, 5000))
            << media_handle_counts(media_handle_family("mutp"));
        log.reset();
        testkit::reset();
    }
    media_channel *make(const char *cls, std::vector<std::pair<std::string, std::string>> kv) {
        media_params *p = media_params_create(0, nullptr);
        for (auto &e : kv)
            media_params_set(p, e.first.size(), e.first.data(), e.second.size(), e.second.data());
        media_channel_class *c = media_search_channel_class(module, nullptr, std::strlen(cls), cls);
        media_channel *ch = c ? media_channel_create(c, p, nullptr) : nullptr;
        media_params_destroy(p);
        return ch;
    }
    // Starts a peer program and waits for its "ready" line; its port, or 0.
    static uint16_t start(peer_program &peer, std::vector<std::string> args) {
        args.insert(args.begin(), RTDP_PEER_PATH);
        for (const char *a : {"--proto", "utp", "--ip", "127.0.0.1", "--seconds", "60", "--port", "0"})
            args.push_back(a);
        if (!peer.prog.start(args)) return 0;
        const std::vector<std::string> ready = peer.find({"\"ready\""}, 10000);
        return ready.empty() ? 0 : test_support::ready_line_port(ready[0]);
    }
    // The ids of the sink's samples of each kind, in arrival order.
    static void received(std::vector<uint64_t> *video, std::vector<uint64_t> *audio) {
        for (auto &d : testkit::deliveries("t_sink"))
            (d.type && d.type->media_kind == 1 ? video : audio)->push_back(d.sample_id);
    }
    static std::vector<uint64_t> count_to(uint64_t n, uint64_t from = 0) {
        std::vector<uint64_t> v;
        for (uint64_t i = from; i < n; ++i) v.push_back(i);
        return v;
    }

    // The camera program streams `samples` of each kind to the receiving channel `recv` through
    // a relay and moves them to a mirror link straight to the app once the relay names it: they
    // arrive once and in order, from the switch on every one; the channel goes direct and counts
    // as direct exactly the samples the mirror carried.
    void mirror_switch(peer_program &cam, media_channel *recv, uint64_t samples) {
        const auto last_arrived = [&] {
            std::vector<uint64_t> v, a;
            received(&v, &a);
            return !v.empty() && v.back() == samples - 1 && !a.empty() && a.back() == samples - 1;
        };
        ASSERT_TRUE(test_support::eventually(last_arrived, 20000)) << cam.all() << log->all();
        // Where the camera moved each stream to its mirror.
        std::map<std::string, uint64_t> switched;
        for (const std::string &line : cam.find({"\"mirror\"", "\"state\":\"connected\""}, 5000, 2)) {
            const std::string major = line.find("\"video\"") != std::string::npos ? "video" : "audio";
            const size_t at_sample = line.find("\"sample\":");
            ASSERT_NE(at_sample, std::string::npos) << line;
            switched[major] = std::stoull(line.substr(at_sample + 9));
        }
        ASSERT_EQ(switched.size(), 2u) << cam.all();
        // Once and in order; from the switch on every sample (those still on their way through the
        // relay when the mirror was attached are dropped).
        std::vector<uint64_t> video, audio;
        received(&video, &audio);
        for (auto *kind : {&video, &audio}) {
            const std::string major = kind == &video ? "video" : "audio";
            SCOPED_TRACE(major);
            EXPECT_TRUE(std::is_sorted(kind->begin(), kind->end()) &&
                        std::adjacent_find(kind->begin(), kind->end()) == kind->end())
                << "out of order or twice";
            EXPECT_LT(switched[major], samples) << "the mirror connected after the last sample";
            std::vector<uint64_t> tail;
            for (uint64_t id : *kind)
                if (id >= switched[major]) tail.push_back(id);
            EXPECT_EQ(tail, count_to(samples, switched[major])) << cam.all();
        }
        // (The count follows the delivery of the last sample: read once it settled.)
        const uint64_t by_mirror = (samples - switched["video"]) + (samples - switched["audio"]);
        const auto p2p = [&](uint64_t *samples) {
            std::lock_guard<std::mutex> g(recv->mutex);
            *samples = recv->p2p_samples.load();
            return recv->flags.load() & media_channel_flag_p2p;
        };
        uint64_t p2p_samples = 0;
        EXPECT_TRUE(
            test_support::eventually([&] { return p2p(&p2p_samples) && p2p_samples == by_mirror; }, 5000))
            << p2p_samples << " direct, " << by_mirror << " by the mirror\n"
            << cam.all();
    }

    media_module *module = nullptr;
    std::unique_ptr<test_support::log_capture> log;
};

// The camera program takes the receiving channel's control link with the family's three keys and
// streams both kinds on it: every sample arrives in order with its time stamp, key flag and the
// type and format the camera announced.
TEST_F(FmutpPeer, LiveViewFromTheCameraProgram) {
    constexpr uint64_t kSamples = 60;
    peer_program cam;
    const uint16_t port =
        start(cam, {"camera", "--id", "2camera00000000000000000000000000", "--samples", "60", "--fps", "50"});
    ASSERT_NE(port, 0);
    const std::string url = "mutp://127.0.0.1:" + std::to_string(port) + "/live";
    ASSERT_NE(make("mutp_recv", {{"src", url}, {"name", "g"}}), nullptr);
    ASSERT_NE(make("t_sink", {{"name", "g"}}), nullptr);
    const std::vector<std::string> lines = cam.find({"\"channel\""}, 10000);
    ASSERT_EQ(lines.size(), 1u) << cam.all();
    const std::string &line = lines[0];
    EXPECT_NE(line.find("\"from\":\"mutp_recv\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"src\":\"" + url + "\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"role\":\"live\""), std::string::npos) << line;
    ASSERT_TRUE(
        test_support::eventually([] { return testkit::deliveries("t_sink").size() >= 2 * kSamples; }, 20000))
        << testkit::deliveries("t_sink").size() << "\n"
        << log->all();
    const rtdp_cam::media_track video = rtdp_cam::synthetic_video(kSamples, 50);
    const rtdp_cam::media_track audio = rtdp_cam::synthetic_audio(kSamples);
    std::vector<uint64_t> ids[2];
    for (auto &d : testkit::deliveries("t_sink")) {
        const bool is_video = d.type && d.type->media_kind == 1;
        const rtdp_cam::media_track &t = is_video ? video : audio;
        std::vector<uint64_t> &got = ids[is_video ? 0 : 1];
        ASSERT_LT(d.sample_id, kSamples);
        const rtdp_cam::media_sample_rec &want = t.samples[d.sample_id];
        EXPECT_EQ(std::string(d.type->minor.data, d.type->minor.len), t.sub);
        EXPECT_EQ(d.format, t.format) << t.major;
        EXPECT_EQ(d.time_stamp, int64_t(want.time_stamp)) << t.major << " " << d.sample_id;
        EXPECT_EQ(d.flags & 1, want.key ? 1u : 0u) << t.major << " " << d.sample_id;
        EXPECT_EQ(d.size, want.payload.size()) << t.major << " " << d.sample_id;
        got.push_back(d.sample_id);
    }
    EXPECT_EQ(ids[0], count_to(kSamples));
    EXPECT_EQ(ids[1], count_to(kSamples));
    EXPECT_EQ(cam.prog.stop(), 0);
}

// A thread that opens the control link may be held up before it takes its channel's lock again,
// while the camera already answers with its stream links: they find the channel all the same, and
// the picture comes.
test_support::log_capture *g_held_log;
std::atomic<int> g_held_opens{0};
void hold_up_until_answered(const peer_link_family *fam) {
    ++g_held_opens;
    // Until both stream links have their records (next to the control link's entry), or were
    // refused; at most 5 s.
    test_support::eventually(
        [fam] {
            return media_handle_counts(fam->handle_ctrl & ~uint64_t{0xFFFFFFFF}) >= 3 ||
                   g_held_log->any_contains("failed meet invalid param");
        },
        5000);
}

TEST_F(FmutpPeer, LiveViewWhileTheOpenerIsHeldUp) {
    constexpr uint64_t kSamples = 20;
    g_held_log = log.get();
    g_held_opens = 0;
    peer_link__set_after_open(hold_up_until_answered);
    struct reset {
        ~reset() { peer_link__set_after_open(nullptr); }
    } reset_seam;
    peer_program cam;
    const uint16_t port =
        start(cam, {"camera", "--id", "2camera00000000000000000000000000", "--samples", "20", "--fps", "50"});
    ASSERT_NE(port, 0);
    ASSERT_NE(make("t_sink", {{"name", "g"}}), nullptr);
    ASSERT_NE(
        make("mutp_recv", {{"src", "mutp://127.0.0.1:" + std::to_string(port) + "/live"}, {"name", "g"}}),
        nullptr);
    EXPECT_EQ(g_held_opens.load(), 1);
    EXPECT_FALSE(log->any_contains("failed meet invalid param")) << log->all();
    ASSERT_TRUE(
        test_support::eventually([] { return testkit::deliveries("t_sink").size() >= 2 * kSamples; }, 20000))
        << testkit::deliveries("t_sink").size() << "\n"
        << cam.all() << log->all();
    std::vector<uint64_t> video, audio;
    received(&video, &audio);
    EXPECT_EQ(video, count_to(kSamples));
    EXPECT_EQ(audio, count_to(kSamples));
    EXPECT_EQ(cam.prog.stop(), 0);
}

// The camera registers at the relay program; the app plays and talks through the relay. The
// relay reports the app as the one receiver, so the camera opens a mirror link straight to the
// app (through the relay as proxy) and moves its samples to it. The app's talk-back reaches the
// camera.
TEST_F(FmutpPeer, CameraBehindTheRelayProgramSwitchesToItsMirror) {
    // 5 s of media: the mirror's first open may come before the camera's tunnel to the app is
    // usable and be made again later (beside a loaded machine, 2 s ended before both streams moved).
    constexpr uint64_t kSamples = 250;
    constexpr uint64_t kTalkBack = 20;
    const std::string cam_id = "1camera000000000000000000000000d";
    peer_program relay, cam;
    const uint16_t relay_port =
        start(relay, {"relay", "--id", "1relay00000000000000000000000000", "--camera", cam_id});
    ASSERT_NE(relay_port, 0);
    const std::string at = "127.0.0.1:" + std::to_string(relay_port);
    ASSERT_NE(start(cam, {"camera", "--id", cam_id, "--relay", at, "--samples", std::to_string(kSamples),
                          "--fps", "50"}),
              0);
    ASSERT_FALSE(cam.find({"\"registered\""}, 10000).empty()) << cam.all() << relay.all();
    media_channel *recv = make("mutp_recv", {{"src", "mutp://" + at + "/live"}, {"name", "g"}});
    ASSERT_NE(recv, nullptr);
    ASSERT_NE(make("t_sink", {{"name", "g"}}), nullptr);

    // Talk-back: written once its stream link is ready (samples before that are dropped).
    media_channel *src = make("t_src", {{"name", "t"}});
    ASSERT_NE(src, nullptr);
    const std::string af = rtdp_cam::aac_format();
    media_ostream *os = testkit::src_open(src, "audio", "aac/adts", af.data(), af.size());
    ASSERT_NE(os, nullptr);
    media_channel *send = make("mutp_send", {{"src", "mutp://" + at + "/talk"}, {"name", "t"}});
    ASSERT_NE(send, nullptr);
    ASSERT_TRUE(test_support::eventually([&] { return talk_link_state(send, false) == 4; }, 10000))
        << relay.all() << cam.all() << log->all();
    for (uint64_t id = 1; id <= kTalkBack; ++id) {
        testkit::write_spec w;
        w.ostream = os;
        w.sample_id = id;
        w.time_stamp = static_cast<int64_t>(id * 23);
        w.size = 9;
        w.payload = "talk-back";
        EXPECT_EQ(testkit::src_write(src, w), 0);
    }

    mirror_switch(cam, recv, kSamples);
    EXPECT_FALSE(cam.find({"\"talkback\"", "\"samples\":" + std::to_string(kTalkBack) + ","}, 10000).empty())
        << cam.all();
    EXPECT_EQ(cam.prog.stop(), 0);
    EXPECT_EQ(relay.prog.stop(), 0);
}

// The relay program dials the camera program as a receiver and passes its streams on to the app,
// which the camera then reaches by its mirror links as well.
TEST_F(FmutpPeer, RelayProgramDialingTheCameraPassesItsStreamsOn) {
    constexpr uint64_t kSamples = 150;  // the camera starts before the app is there
    peer_program relay, cam;
    const uint16_t cam_port = start(cam, {"camera", "--id", "1camera000000000000000000000000e", "--samples",
                                          std::to_string(kSamples), "--fps", "50"});
    ASSERT_NE(cam_port, 0);
    const uint16_t relay_port = start(relay, {"relay", "--id", "1relay00000000000000000000000001", "--source",
                                              "127.0.0.1:" + std::to_string(cam_port)});
    ASSERT_NE(relay_port, 0);
    const std::vector<std::string> channel = cam.find({"\"channel\""}, 10000);
    ASSERT_EQ(channel.size(), 1u) << cam.all() << relay.all();
    EXPECT_NE(channel[0].find("\"from\":\"mutp_recv\""), std::string::npos) << channel[0];
    EXPECT_NE(channel[0].find("\"role\":\"live\""), std::string::npos) << channel[0];
    media_channel *recv = make(
        "mutp_recv", {{"src", "mutp://127.0.0.1:" + std::to_string(relay_port) + "/live"}, {"name", "g"}});
    ASSERT_NE(recv, nullptr);
    ASSERT_NE(make("t_sink", {{"name", "g"}}), nullptr);
    mirror_switch(cam, recv, kSamples);
    EXPECT_EQ(cam.prog.stop(), 0);
    EXPECT_EQ(relay.prog.stop(), 0);
}

}  // namespace
