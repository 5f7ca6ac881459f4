// The cases across NATs that both peer-tunnel families pass alike, written once: a typed suite
// each family's netns test instantiates with peer_family_netns_test::family<&its_link_family,
// its_factory_entry> (frtdp_netns_test.cpp, fmutp_netns_test.cpp). The app side (module, family,
// sink, talk-back source) runs in a host behind natA, whose forwarding drops 2 % of the
// datagrams; the camera program (RTDP_PEER_PATH, on the family's tunnel) and the relay program
// run in the public network or behind natB.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mcore/test_support.h"
#include "mmedia/media_internal.h"
#include "mmedia/testkit/testkit.h"
#include "peer_family/peer_link.h"
#include "tools/netlab/in_namespace.h"
#include "tools/netlab/netlab.h"
#include "tools/rtdp_peer/rtdp_camera_media.h"

namespace peer_family_netns_test {

// A family for the suite: its description (name, key prefix, default port, link calls) and its
// factory entry.
template <const peer_link_family *fam_, auto entry_>
struct family {
    static constexpr const peer_link_family *fam = fam_;
    static constexpr auto entry = entry_;
};

inline media_channel *make(media_module *m, const std::string &cls,
                           std::vector<std::pair<std::string, std::string>> kv) {
    media_params *p = media_params_create(0, nullptr);
    for (auto &e : kv) media_params_set(p, e.first.size(), e.first.data(), e.second.size(), e.second.data());
    media_channel_class *c = media_search_channel_class(m, nullptr, cls.size(), cls.c_str());
    media_channel *ch = c ? media_channel_create(c, p, nullptr) : nullptr;
    media_params_destroy(p);
    return ch;
}

// The state of the primary or the mirror link of a sending channel's stream (4: connected), or 0.
inline uint64_t stream_link_state(const peer_link_family *fam, media_channel *send, bool mirror) {
    std::lock_guard<std::mutex> g(send->mutex);
    peer_link_record *r = send->istreams ? peer_link_record_of(fam, send->istreams) : nullptr;
    mtunnel_link_cb *l = r ? (mirror ? r->mirror_link : r->primary) : nullptr;
    peer_link_info i{};
    return l && fam->ops->info(l, &i) == 0 ? i.state : 0u;
}

// A module of the test kit's classes and a family: the app's side. Destroyed with the object or
// by end() (inside the namespace it was made in); null when the module or family failed.
struct family_module {
    media_module *module = nullptr;
    family_module(const char *family_file, media_factory_entry_fn entry) {
        media_module_desc d{0, "", testkit_module_on_event};
        module = media_module_create(&d);
        if (module && (!media_factory_create(module, "testkit.a", testkit_factory_entry, nullptr) ||
                       !media_factory_create(module, family_file, entry, nullptr))) {
            media_module_destroy(module);
            module = nullptr;
        }
    }
    family_module(const family_module &) = delete;
    family_module &operator=(const family_module &) = delete;
    ~family_module() { end(); }
    void end() {
        if (module) {
            EXPECT_EQ(media_module_destroy(module), 0);
        }
        module = nullptr;
    }
};

// Writes talk-back samples 1..n of 9 bytes to a test source's stream, stamped `step` ms apart.
inline void write_talk_back(media_channel *src, media_ostream *os, uint64_t n, int64_t step) {
    for (uint64_t id = 1; id <= n; ++id) {
        testkit::write_spec w;
        w.ostream = os;
        w.sample_id = id;
        w.time_stamp = static_cast<int64_t>(id) * step;
        w.size = 9;
        w.payload = "talk-back";
        EXPECT_EQ(testkit::src_write(src, w), 0);
    }
}

template <class T>
class PeerFamilyNetns : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string why = netlab::unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        testkit::reset();
    }
    void TearDown() override { testkit::reset(); }
    // The rtdp_peer arguments of the family's tunnel and its default port.
    static std::vector<std::string> peer(std::vector<std::string> args) {
        if (std::string(T::fam->proto) == "mutp") args.insert(args.begin() + 1, {"--proto", "utp"});
        args.insert(args.begin(), RTDP_PEER_PATH);
        return args;
    }
    static std::string port() { return std::to_string(T::fam->default_port); }
    static std::string url(const char *path) { return std::string(T::fam->proto) + "://198.18.0.10/" + path; }
    void camera_behind_a_nat(netlab::nat_kind nat_b);
};

TYPED_TEST_SUITE_P(PeerFamilyNetns);

// The camera behind natB registers at the relay in the public network and streams to the app
// behind natA through it. The relay reports the app as the one receiver, so the camera opens a
// mirror link straight to the app (through the relay as proxy); the app's talk-back likewise
// opens its mirror to the camera. With port-preserving NATs both mirrors connect: past the switch
// every sample comes by the mirror, in order and complete (those in flight on the relay at the
// switch may be lost), and the channel is direct. With a random-port natB the mirrors never
// connect and everything comes through the relay, in order.
template <class T>
void PeerFamilyNetns<T>::camera_behind_a_nat(netlab::nat_kind nat_b) {
    using netlab::in_namespace;
    const bool cone = nat_b == netlab::nat_kind::port_preserving;
    const std::string relay_id = "1relay00000000000000000000000000",
                      cam_id = "1camera000000000000000000000000c";
    // 5 s at 25 fps; 10 s with cone NATs, where the mirror's connect may take a retry or two
    // on the lossy path before the switch.
    const uint64_t kSamples = cone ? 250 : 125;
    constexpr uint64_t kTalkBack = 25;
    netlab::lab lab;
    lab.add_public("relay", 10);
    lab.add_nat("natA", 1, netlab::nat_kind::port_preserving);
    lab.add_lan("a", "natA", 2);
    lab.set_drop("natA", 2);
    lab.add_nat("natB", 2, nat_b);
    lab.add_lan("cam", "natB", 2);
    ASSERT_TRUE(lab.ok()) << lab.last_error();
    netlab::process &relay =
        lab.start("relay", peer({"relay", "--id", relay_id, "--ip", "198.18.0.10", "--port", port(),
                                 "--camera", cam_id, "--seconds", "40"}));
    ASSERT_GE(relay.wait_for([](const netlab::event &e) { return e.get("event") == "ready"; }, 5000), 0)
        << relay.errors();
    netlab::process *cam = nullptr;
    std::vector<uint64_t> video, audio;
    uint64_t p2p_samples = 0, p2p_flag = 0;
    bool talk_mirror = false;
    {
        in_namespace ns(lab.ns("a"));
        ASSERT_TRUE(ns.ok()) << lab.ns("a");
        const std::string fam_file = std::string(T::fam->name) + ".a";
        const std::string proto = T::fam->proto;
        family_module app(fam_file.c_str(), T::entry);
        media_module *module = app.module;
        ASSERT_NE(module, nullptr);
        media_channel *recv = make(module, proto + "_recv", {{"src", url("live")}, {"name", "g"}});
        ASSERT_NE(recv, nullptr);
        ASSERT_NE(make(module, "t_sink", {{"name", "g"}}), nullptr);
        ns.at_home([&] {
            cam = &lab.start(
                "cam", peer({"camera", "--id", cam_id, "--port", port(), "--relay", "198.18.0.10:" + port(),
                             "--samples", std::to_string(kSamples), "--fps", "25", "--seconds", "40"}));
        });
        // The camera opens its mirrors on the relay's report. The talk-back stream starts after
        // that, so that the app's mirror finds the tunnel to the camera (two tunnels opened
        // between the same peers at once from both ends do not meet).
        const auto mirrors = [&](const std::string &state) {
            return [&, state] {
                int n = 0;
                for (auto &e : cam->events()) n += e.get("event") == "mirror" && e.get("state") == state;
                return n >= 2;
            };
        };
        EXPECT_TRUE(test_support::eventually(mirrors("opened"), 15000));
        if (cone) {
            EXPECT_TRUE(test_support::eventually(mirrors("connected"), 15000));
        }
        media_channel *src = make(module, "t_src", {{"name", "t"}});
        ASSERT_NE(src, nullptr);
        const std::string af = rtdp_cam::aac_format();
        media_ostream *os = testkit::src_open(src, "audio", "aac/adts", af.data(), af.size());
        ASSERT_NE(os, nullptr);
        media_channel *send = make(module, proto + "_send", {{"src", url("talk")}, {"name", "t"}});
        ASSERT_NE(send, nullptr);
        // Talk-back: with cone NATs once the app's mirror to the camera is connected, else once
        // the relayed link is.
        const auto state = [&](bool mirror) { return stream_link_state(T::fam, send, mirror); };
        EXPECT_TRUE(test_support::eventually([&] { return state(false) == 4; }, 15000));
        if (cone) {
            EXPECT_TRUE(test_support::eventually([&] { return state(true) == 4; }, 15000));
        }
        talk_mirror = state(true) == 4;
        write_talk_back(src, os, kTalkBack, 23);
        // Until the last sample of each kind has arrived.
        const auto last_arrived = [&] {
            bool v = false, a = false;
            for (auto &dl : testkit::deliveries("t_sink"))
                (dl.type && dl.type->media_kind == 1 ? v : a) |= dl.sample_id == kSamples - 1;
            return v && a;
        };
        EXPECT_TRUE(test_support::eventually(last_arrived, 30000));
        for (auto &dl : testkit::deliveries("t_sink"))
            (dl.type && dl.type->media_kind == 1 ? video : audio).push_back(dl.sample_id);
        // (The direct count follows the delivery of the last sample.)
        test_support::eventually(
            [&] {
                std::lock_guard<std::mutex> g(recv->mutex);
                return recv->p2p_samples.load() > 0;
            },
            cone ? 2000 : 0);
        {
            std::lock_guard<std::mutex> g(recv->mutex);
            p2p_samples = recv->p2p_samples.load();
            p2p_flag = recv->flags.load() & media_channel_flag_p2p;
        }
        app.end();
    }
    ASSERT_NE(cam, nullptr);
    const auto lines = [&] {
        std::string s;
        for (netlab::process *p : {&relay, cam}) {
            for (auto &l : p->lines()) s += p->name() + ": " + l + "\n";
            s += p->errors();
        }
        return s;
    };
    // Where the camera switched each stream to its mirror (none without one).
    std::map<std::string, int64_t> switched;
    bool opened = false;
    for (auto &e : cam->events()) {
        if (e.get("event") != "mirror") continue;
        opened = opened || e.get("state") == "opened";
        if (e.get("state") == "connected") switched[e.get("major")] = e.num("sample");
    }
    EXPECT_TRUE(opened) << lines();  // the camera took the relay's report either way
    uint64_t by_mirror = 0;
    for (auto *kind : {&video, &audio}) {
        const std::string major = kind == &video ? "video" : "audio";
        SCOPED_TRACE(major);
        EXPECT_TRUE(std::is_sorted(kind->begin(), kind->end()) &&
                    std::adjacent_find(kind->begin(), kind->end()) == kind->end())
            << "out of order or twice";
        // From the switch on (from the start without a mirror) nothing is missing.
        const uint64_t from = cone && switched.count(major) ? uint64_t(switched[major]) : 0;
        if (cone) {
            EXPECT_TRUE(switched.count(major)) << lines();
            EXPECT_LT(from, kSamples) << "the mirror connected after the last sample";
        } else {
            EXPECT_FALSE(switched.count(major)) << lines();
        }
        std::vector<uint64_t> tail, want;
        for (uint64_t id : *kind)
            if (id >= from) tail.push_back(id);
        for (uint64_t id = from; id < kSamples; ++id) want.push_back(id);
        EXPECT_EQ(tail, want) << lines();
        by_mirror += kSamples - from;
    }
    if (cone) {
        EXPECT_NE(p2p_flag, 0u);
        EXPECT_EQ(p2p_samples, by_mirror) << "samples past the switch that did not come by the mirror";
    } else {
        EXPECT_EQ(p2p_flag, 0u);
        EXPECT_EQ(p2p_samples, 0u);
    }
    // Every talk-back sample reached the camera: by the app's mirror with cone NATs.
    EXPECT_EQ(talk_mirror, cone);
    const std::string want_mirror = cone ? std::to_string(kTalkBack) : "0";
    EXPECT_GE(cam->wait_for(
                  [&](const netlab::event &e) {
                      return e.get("event") == "talkback" && e.num("samples") == int64_t(kTalkBack) &&
                             e.get("mirror_samples") == want_mirror;
                  },
                  5000),
              0)
        << lines();
    cam->stop(5000);
    relay.stop(5000);
}

TYPED_TEST_P(PeerFamilyNetns, CameraBehindAConeNatSwitchesToItsMirror) {
    this->camera_behind_a_nat(netlab::nat_kind::port_preserving);
}

TYPED_TEST_P(PeerFamilyNetns, CameraBehindARandomPortNatStaysOnTheRelay) {
    this->camera_behind_a_nat(netlab::nat_kind::random);
}

REGISTER_TYPED_TEST_SUITE_P(PeerFamilyNetns, CameraBehindAConeNatSwitchesToItsMirror,
                            CameraBehindARandomPortNatStaysOnTheRelay);

}  // namespace peer_family_netns_test
