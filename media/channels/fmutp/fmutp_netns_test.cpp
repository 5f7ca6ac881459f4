// The family end to end across NATs: the app side in a host behind natA, whose forwarding drops
// 2 % of the datagrams, and the utp camera program (rtdp_peer --proto utp camera) in the public
// network or, registered at the relay program in the public network, behind natB.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fmutp/_fmutp.h"
#include "fmutp/fmutp_program_support.h"
#include "mcore/test_support.h"
#include "mmec/mec_chl.h"
#include "mmec/mec_pack_test_support.h"
#include "mmedia/media_format.h"
#include "mmedia/media_internal.h"
#include "mmedia/testkit/testkit.h"
#include "peer_family/peer_family_netns_suite.h"
#include "tools/netlab/in_namespace.h"
#include "tools/netlab/netlab.h"
#include "tools/rtdp_peer/rtdp_camera_media.h"

namespace {

using netlab::in_namespace;

using peer_family_netns_test::make;

// A module of the test kit's classes and this family: the app's talk-back source, or the app's
// receiving side with a sink. Destroyed with the object (inside the namespace it was made in).
struct talk_module : peer_family_netns_test::family_module {
    talk_module() : family_module("fmutp.a", fmutp_factory_entry) {}
};

// `n` talk-back samples of an AAC source to the camera at `url`, written once the stream link is
// ready (what comes before is dropped). False when the link never became ready.
bool talk_back(media_module *m, const std::string &url, uint64_t n) {
    media_channel *src = make(m, "t_src", {{"name", "t"}});
    if (!src) return false;
    const std::string af = rtdp_cam::aac_format();
    media_ostream *os = testkit::src_open(src, "audio", "aac/adts", af.data(), af.size());
    media_channel *send = os ? make(m, "mutp_send", {{"src", url}, {"name", "t"}}) : nullptr;
    if (!send ||
        !test_support::eventually([&] { return fmutp_test::talk_link_state(send, false) == 4; }, 15000))
        return false;
    peer_family_netns_test::write_talk_back(src, os, n, 64);
    return true;
}

// The camera's media, made once per length in the test's folder with ffmpeg: SMPTE bars
// 320 x 180 at 25 fps, H.264 baseline with a key frame every 2 s, Annex-B; a 440 Hz tone, AAC-LC
// 16 kHz mono, ADTS. Parallel test processes each write files of their own and rename them.
struct media_files {
    std::string h264, aac;
};
media_files camera_media(int seconds) {
    namespace fs = std::filesystem;
    const std::string dir = fs::absolute("fmutp_media").string();
    fs::create_directories(dir);
    const std::string base = dir + "/bars" + std::to_string(seconds);
    media_files out{base + ".h264", base + ".aac"};
    const std::string tmp = "." + std::to_string(getpid());
    const std::string t = std::to_string(seconds);
    if (!fs::exists(out.h264)) {
        test_support::run("ffmpeg -v error -y -f lavfi -i smptebars=size=320x180:rate=25 -t " + t +
                          " -c:v libx264 -profile:v baseline -pix_fmt yuv420p -g 50 -keyint_min 50 "
                          "-sc_threshold 0 -bf 0 -f h264 '" +
                          out.h264 + tmp + "' 2>&1");
        std::error_code ec;
        fs::rename(out.h264 + tmp, out.h264, ec);
    }
    if (!fs::exists(out.aac)) {
        test_support::run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=16000 -t " + t +
                          " -c:a aac -profile:a aac_low -ar 16000 -ac 1 -f adts '" + out.aac + tmp +
                          "' 2>&1");
        std::error_code ec;
        fs::rename(out.aac + tmp, out.aac, ec);
    }
    return out;
}

// The video as an Annex-B stream: the parameter sets first, then every sample's NAL units (each
// behind a 4-byte big-endian length in the sample) behind start codes. Empty for a malformed
// sample.
std::string annex_b(const std::string &sps, const std::string &pps,
                    const std::vector<mec_test::app_pack> &video) {
    static const std::string start("\0\0\0\1", 4);
    std::string out = start + sps + start + pps;
    for (const auto &p : video) {
        for (size_t at = 0; at < p.data.size();) {
            if (p.data.size() - at < 4) return "";
            const size_t len = (size_t(uint8_t(p.data[at])) << 24) | (size_t(uint8_t(p.data[at + 1])) << 16) |
                               (size_t(uint8_t(p.data[at + 2])) << 8) | size_t(uint8_t(p.data[at + 3]));
            at += 4;
            if (len > p.data.size() - at) return "";
            out += start + p.data.substr(at, len);
            at += len;
        }
    }
    return out;
}

// The stand-in families with the endpoint family and this family in their places.
const mec_family *families() {
    static mec_family table[mec_family_counts];
    for (uint64_t i = 0; i < mec_family_counts; ++i) {
        table[i] = standin::families[i];
        const std::string file = mec_families_production[i].file;
        if (file == "fmea.a" || file == "fmutp.a") table[i] = mec_families_production[i];
    }
    return table;
}

class FmutpNetns : public mec_test::fmea_fixture {
  protected:
    void SetUp() override {
        const std::string why = netlab::unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        fmea_fixture::SetUp();
        ASSERT_EQ(mec__families_set(families()), 0);
        testkit::reset();
    }
    void TearDown() override {
        if (!netlab::unavailable().empty()) return;
        fmea_fixture::TearDown();
        testkit::reset();
    }
    // The camera in the public network, the app's engine (playing it) and talk-back source behind
    // natA: `seconds` of the camera's media.
    void camera_in_the_public_network(int seconds);
    mec_test::pack_app app_;
};

void FmutpNetns::camera_in_the_public_network(int seconds) {
    constexpr uint64_t kTalkBack = 50;
    const media_files media = camera_media(seconds);
    rtdp_cam::media_track sent_video, sent_audio;
    ASSERT_TRUE(rtdp_cam::read_h264_annexb(media.h264, 25, &sent_video)) << "ffmpeg made no " << media.h264;
    ASSERT_TRUE(rtdp_cam::read_adts(media.aac, &sent_audio)) << "ffmpeg made no " << media.aac;
    ASSERT_GE(sent_video.samples.size(), size_t(seconds) * 25);

    netlab::lab lab;
    lab.add_public("cam", 10);
    lab.add_nat("natA", 1, netlab::nat_kind::port_preserving);
    lab.add_lan("a", "natA", 2);
    lab.set_drop("natA", 2);
    ASSERT_TRUE(lab.ok()) << lab.last_error();
    netlab::process &cam = lab.start(
        "cam", {RTDP_PEER_PATH, "camera", "--proto", "utp", "--id", "1camera000000000000000000000000a",
                "--ip", "198.18.0.10", "--port", "8608", "--h264", media.h264, "--adts", media.aac, "--fps",
                "25", "--seconds", std::to_string(seconds + 40)});
    ASSERT_GE(cam.wait_for([](const netlab::event &e) { return e.get("event") == "ready"; }, 5000), 0)
        << cam.errors();
    const auto lines = [&] {
        std::string s;
        for (auto &l : cam.lines()) s += l + "\n";
        return s + cam.errors();
    };

    std::vector<mec_test::app_pack> video, audio;
    bool talk_ready = false;
    {
        in_namespace ns(lab.ns("a"));
        ASSERT_TRUE(ns.ok()) << lab.ns("a");
        mec_obj *e = create_engine(app_, "{canvas:{type:'none'}}");
        ASSERT_NE(e, nullptr);
        const int64_t id = mec_test::chl_create(
            e,
            "{src:[{url:'mutp://198.18.0.10/live'}],dst:[{url:'data:/',type:'video/h264;audio/aac',"
            "thread:'istream'}]}");  // the default port, 8608
        EXPECT_GE(id, 1024);
        talk_module talk;
        ASSERT_NE(talk.module, nullptr);
        talk_ready = talk_back(talk.module, "mutp://198.18.0.10/talk", kTalkBack);
        EXPECT_TRUE(test_support::eventually(
            [&] {
                return app_.packs(id, "video").size() >= sent_video.samples.size() &&
                       app_.packs(id, "audio").size() >= sent_audio.samples.size();
            },
            (seconds + 25) * 1000))
            << app_.packs(id, "video").size() << " video, " << app_.packs(id, "audio").size() << " audio\n"
            << lines();
        video = app_.packs(id, "video");
        audio = app_.packs(id, "audio");
        // The talk-back module ends first: its end counts the engine's objects still alive as
        // maybe lost (the counts are the process's); what the engine leaves behind is checked
        // once it ended too.
        talk.end();
        log->clear();
        EXPECT_EQ(destroy_engine(e), 0);
    }
    EXPECT_TRUE(talk_ready) << lines();
    // Complete, in order and intact.
    for (auto k : {std::make_pair(&video, &sent_video), std::make_pair(&audio, &sent_audio)}) {
        const std::vector<mec_test::app_pack> &got = *k.first;
        const rtdp_cam::media_track &sent = *k.second;
        SCOPED_TRACE(sent.major);
        ASSERT_EQ(got.size(), sent.samples.size());
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].sample_id, i);
            EXPECT_EQ(got[i].time_stamp, sent.samples[i].time_stamp) << i;
            EXPECT_EQ(got[i].flags & 1, sent.samples[i].key ? 1u : 0u) << i;
            EXPECT_EQ(got[i].data, sent.samples[i].payload) << i;
        }
    }
    // The H.264 the app received decodes, frame for frame.
    ASSERT_FALSE(video.empty());
    EXPECT_FALSE(video[0].sps.empty());
    const std::string stream = annex_b(video[0].sps, video[0].pps, video);
    ASSERT_FALSE(stream.empty());
    const std::string file =
        std::filesystem::absolute("fmutp_media").string() + "/received" + std::to_string(getpid()) + ".h264";
    std::ofstream(file, std::ios::binary).write(stream.data(), static_cast<std::streamsize>(stream.size()));
    int rc = -1;
    const std::string errors =
        test_support::run("ffmpeg -v error -f h264 -i - -f null - < '" + file + "' 2>&1", &rc);
    EXPECT_EQ(rc, 0) << errors;
    EXPECT_EQ(errors, "");
    const std::string crcs =
        test_support::run("ffmpeg -v error -f h264 -i - -f framecrc - < '" + file + "'", &rc);
    size_t frames = 0;
    for (size_t at = 0; at < crcs.size();) {
        const size_t nl = crcs.find('\n', at);
        const std::string l = crcs.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        frames += !l.empty() && l[0] != '#';
        at = nl == std::string::npos ? crcs.size() : nl + 1;
    }
    EXPECT_EQ(frames, sent_video.samples.size());
    std::filesystem::remove(file);
    // Every talk-back sample reached the camera.
    EXPECT_GE(cam.wait_for(
                  [&](const netlab::event &e) {
                      return e.get("event") == "talkback" && e.num("samples") == int64_t(kTalkBack);
                  },
                  5000),
              0)
        << lines();
    cam.stop(5000);
}

TEST_F(FmutpNetns, CameraInThePublicNetworkStreamsToTheAppBehindALossyNat) {
    camera_in_the_public_network(6);
}

// Twenty seconds of it (label slow).
class SlowFmutpNetns : public FmutpNetns {};
TEST_F(SlowFmutpNetns, CameraInThePublicNetworkStreamsTwentySeconds) {
    camera_in_the_public_network(20);
}

}  // namespace

namespace peer_family_netns_test {
struct fmutp_family : family<&fmutp_link_family, fmutp_factory_entry> {};
INSTANTIATE_TYPED_TEST_SUITE_P(FmutpNetns, PeerFamilyNetns, fmutp_family);
}  // namespace peer_family_netns_test
