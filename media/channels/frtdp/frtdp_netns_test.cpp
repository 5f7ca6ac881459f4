// The family end to end across NATs: the app side (module, family, sink) in a host behind natA,
// whose forwarding drops 2 % of the datagrams, and the camera program in the public network or,
// registered at the relay program in the public network, behind natB.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "frtdp/frtdp_utils.h"
#include "mcore/test_support.h"
#include "mmedia/media_format.h"
#include "mmedia/media_internal.h"
#include "mmedia/testkit/testkit.h"
#include "peer_family/peer_family_netns_suite.h"
#include "tools/netlab/in_namespace.h"
#include "tools/netlab/netlab.h"
#include "tools/rtdp_peer/rtdp_camera_media.h"

namespace {

using netlab::in_namespace;

using peer_family_netns_test::family_module;
using peer_family_netns_test::make;
using peer_family_netns_test::stream_link_state;
using peer_family_netns_test::write_talk_back;

TEST(FrtdpNetns, CameraInThePublicNetworkStreamsToTheAppBehindALossyNat) {
    const std::string why = netlab::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    netlab::lab lab;
    lab.add_public("cam", 10);
    lab.add_nat("natA", 1, netlab::nat_kind::port_preserving);
    lab.add_lan("a", "natA", 2);
    lab.set_drop("natA", 2);
    ASSERT_TRUE(lab.ok()) << lab.last_error();
    // 20 s of 25 fps video and audio samples, numbered.
    netlab::process &cam = lab.start(
        "cam", {RTDP_PEER_PATH, "camera", "--id", "1camera000000000000000000000000a", "--ip", "198.18.0.10",
                "--port", "8606", "--samples", "500", "--fps", "25", "--seconds", "50"});
    ASSERT_GE(cam.wait_for([](const netlab::event &e) { return e.get("event") == "ready"; }, 5000), 0)
        << cam.errors();

    testkit::reset();
    std::vector<uint64_t> video, audio;
    std::vector<std::string> cam_lines;
    {
        in_namespace ns(lab.ns("a"));
        ASSERT_TRUE(ns.ok()) << lab.ns("a");
        family_module app("frtdp.a", frtdp_factory_entry);
        media_module *module = app.module;
        ASSERT_NE(module, nullptr);
        const std::string url = "rtdp://198.18.0.10/live";  // the default port, 8606
        // The sink first: the camera is already running, and beside load its first samples could
        // reach the receiver before a sink made after it was there to take them.
        ASSERT_NE(make(module, "t_sink", {{"name", "g"}}), nullptr);
        ASSERT_NE(make(module, "rtdp_recv", {{"src", url}, {"name", "g"}}), nullptr);
        // Talk-back: an AAC source of the app towards the camera.
        media_channel *src = make(module, "t_src", {{"name", "t"}});
        ASSERT_NE(src, nullptr);
        const std::string af = rtdp_cam::aac_format();
        media_ostream *os = testkit::src_open(src, "audio", "aac/adts", af.data(), af.size());
        ASSERT_NE(os, nullptr);
        media_channel *send = make(module, "rtdp_send", {{"src", url}, {"name", "t"}});
        ASSERT_NE(send, nullptr);
        EXPECT_TRUE(test_support::eventually(
            [&] { return stream_link_state(&frtdp_link_family, send, false) == 4; }, 10000));
        write_talk_back(src, os, 50, 23);
        EXPECT_TRUE(
            test_support::eventually([] { return testkit::deliveries("t_sink").size() >= 1000; }, 45000))
            << testkit::deliveries("t_sink").size();
        for (auto &dl : testkit::deliveries("t_sink"))
            (dl.type && dl.type->media_kind == 1 ? video : audio).push_back(dl.sample_id);
        app.end();
    }
    std::vector<uint64_t> want(500);
    for (uint64_t i = 0; i < 500; ++i) want[i] = i;
    EXPECT_EQ(video, want);
    EXPECT_EQ(audio, want);
    // The camera got all 50 talk-back samples on one link.
    EXPECT_GE(cam.wait_for(
                  [](const netlab::event &e) {
                      return e.get("event") == "talkback" && e.get("links") == "1" &&
                             e.get("samples") == "50";
                  },
                  5000),
              0)
        << [&] {
               std::string s;
               for (auto &l : cam.lines()) s += l + "\n";
               return s;
           }();
    cam.stop(5000);
    testkit::reset();
}

}  // namespace

namespace peer_family_netns_test {
struct frtdp_family : family<&frtdp_link_family, frtdp_factory_entry> {};
INSTANTIATE_TYPED_TEST_SUITE_P(FrtdpNetns, PeerFamilyNetns, frtdp_family);
}  // namespace peer_family_netns_test
