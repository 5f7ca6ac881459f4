#include "rtdp_peer.h"

#include "rtdp_camera_media.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tools/netlab/netlab.h"

namespace {

TEST(RtdpPeerOptions, ParsesRolesAndRefusesBadCombinations) {
    rtdp_peer_options o;
    std::string err;
    ASSERT_EQ(rtdp_peer_parse(
                  {"proxy", "--ip", "198.18.0.1", "--port", "9100", "--port", "9101", "--id", "P"}, &o, &err),
              0)
        << err;
    EXPECT_EQ(o.role, "proxy");
    EXPECT_EQ(o.ports, (std::vector<int64_t>{9100, 9101}));
    ASSERT_EQ(rtdp_peer_parse(
                  {"node", "--id", "a", "--register", "198.18.0.1:9100", "--connect", "b", "--via",
                   "198.18.0.1:9100", "--local-ip", "198.19.1.2", "--seconds", "1.5", "--reconnect", "2"},
                  &o, &err),
              0)
        << err;
    EXPECT_EQ(o.register_host, "198.18.0.1");
    EXPECT_EQ(o.register_port, 9100);
    EXPECT_EQ(o.connect_id, "b");
    EXPECT_EQ(o.via_port, 9100);
    EXPECT_DOUBLE_EQ(o.seconds, 1.5);
    EXPECT_EQ(o.reconnect, 2);
    ASSERT_EQ(rtdp_peer_parse({"node", "--id", "a", "--to", "198.18.0.10:9200", "--send", "4000000",
                               "--uniform", "--backlog", "65536"},
                              &o, &err),
              0)
        << err;
    EXPECT_EQ(o.send, 4000000u);
    EXPECT_EQ(o.backlog, 65536u);
    EXPECT_TRUE(o.uniform);
    EXPECT_FALSE(o.tcp);
    ASSERT_EQ(rtdp_peer_parse({"node", "--tcp", "--id", "b", "--port", "9300"}, &o, &err), 0) << err;
    EXPECT_TRUE(o.tcp);
    ASSERT_EQ(
        rtdp_peer_parse({"node", "--id", "a", "--tcp", "--to", "198.18.0.10:9300", "--send", "10"}, &o, &err),
        0)
        << err;
    EXPECT_TRUE(o.tcp);
    EXPECT_EQ(o.send, 10u);
    ASSERT_EQ(rtdp_peer_parse({"node", "--id", "a", "--to", "h:2", "--send", "9", "--links", "3"}, &o, &err),
              0)
        << err;
    EXPECT_EQ(o.links, 3);

    const std::vector<std::vector<std::string>> bad = {
        {},
        {"relay", "--id", "x"},
        {"node"},                                           // no id
        {"proxy", "--id", "p"},                             // no port
        {"node", "--id", "a", "--port", "70000"},           // port out of range
        {"node", "--id", "a", "--to", "198.18.0.1"},        // no port
        {"node", "--id", "a", "--to", "198.18.0.1:0"},      // port 0
        {"node", "--id", "a", "--connect", "b"},            // no proxy
        {"node", "--id", "a", "--via", "198.18.0.1:9100"},  // no peer
        {"node", "--id", "a", "--connect", "b", "--via", "h:1", "--to", "h:2"},
        {"node", "--id", "a", "--local-ip", "host"},  // not an address
        {"node", "--id", "a", "--seconds"},           // no value
        {"node", "--id", "a", "--colour", "red"},
        {"proxy", "--id", "p", "--port", "1", "--to", "h:2"},  // a proxy opens no tunnel
        {"node", "--id", "a", "--to", "h:2", "--send", "0"},
        {"node", "--id", "a", "--to", "h:2", "--send", "-5"},
        {"node", "--id", "a", "--to", "h:2", "--send", "12k"},
        {"node", "--id", "a", "--send", "100"},                                       // to whom?
        {"node", "--tcp", "--id", "a", "--register", "h:1", "--port", "9"},           // no tunnels over TCP
        {"node", "--tcp", "--id", "a", "--port", "9", "--to", "h:2", "--send", "1"},  // both ends
        {"node", "--tcp", "--id", "a", "--to", "h:2"},                                // nothing to send
        {"node", "--tcp", "--id", "a"},
        {"proxy", "--tcp", "--id", "p", "--port", "1"},
        {"node", "--id", "a", "--to", "h:2", "--links", "0"},
        {"node", "--id", "a", "--to", "h:2", "--links", "65"},
        {"node", "--id", "a", "--to", "h:2", "--links", "two"},
        {"node", "--tcp", "--id", "a", "--port", "9", "--links", "1"},  // links need a tunnel
        {"proxy", "--id", "p", "--port", "1", "--links", "1"},
        {"node", "--id", "a", "--to", "h:2", "--reconnect", "1", "--links", "1"},
    };
    for (const auto &args : bad) {
        std::string joined;
        for (auto &a : args) joined += a + " ";
        EXPECT_EQ(rtdp_peer_parse(args, &o, &err), -1) << joined;
        EXPECT_FALSE(err.empty()) << joined;
    }
}

// ---- Real processes in network namespaces ------------------------------------------------------

#define NEEDS_NAMESPACES()                             \
    do {                                               \
        const std::string why = netlab::unavailable(); \
        if (!why.empty()) GTEST_SKIP() << why;         \
    } while (0)

using netlab::event;

constexpr const char *kProxy = "198.18.0.1:9100";

// The stand-in peer in a host of the lab; waits for its "ready" line.
netlab::process &peer(netlab::lab &lab, const std::string &host, std::vector<std::string> args) {
    args.insert(args.begin(), RTDP_PEER_PATH);
    netlab::process &p = lab.start(host, args);
    EXPECT_GE(p.wait_for([](const event &e) { return e.get("event") == "ready"; }, 5000), 0)
        << host << ": " << p.errors();
    return p;
}

auto is(const std::string &ev, const std::string &tunnel = "") {
    return [ev, tunnel](const event &e) {
        return e.get("event") == ev && (tunnel.empty() || e.get("tunnel") == tunnel);
    };
}

std::string ip_of(const std::string &hostport) {
    return hostport.substr(0, hostport.rfind(':'));
}

event line_of(netlab::process &p, int64_t i) {
    auto all = p.events();
    return i >= 0 && size_t(i) < all.size() ? all[size_t(i)] : event{};
}

// What a peer printed, for failure messages.
std::string dump(netlab::process &p) {
    std::string out = p.name() + ":\n";
    for (auto &l : p.lines()) out += "  " + l + "\n";
    return out + p.errors();
}

// Ends a peer and checks that it ended cleanly.
void stop_cleanly(netlab::process &p) {
    EXPECT_EQ(p.stop(5000), 0) << p.name() << ": " << p.errors();
    EXPECT_GE(p.wait_for(is("exit"), 0), 0) << p.name();
}

struct timer {
    std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
    int64_t ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    }
};

TEST(RtdpPeerNetns, PublicPeersConnectByAddressAndById) {
    NEEDS_NAMESPACES();
    netlab::lab lab;
    lab.add_public("proxy", 1);
    lab.add_public("a", 10);
    lab.add_public("b", 11);
    ASSERT_TRUE(lab.ok()) << lab.last_error();
    netlab::process &p = peer(lab, "proxy", {"proxy", "--ip", "198.18.0.1", "--port", "9100", "--id", "P"});
    netlab::process &b = peer(
        lab, "b", {"node", "--id", "B", "--port", "9200", "--register", kProxy, "--local-ip", "198.18.0.11"});
    ASSERT_GE(b.wait_for(is("connected", "register"), 5000), 0);

    // By address, to B's listening port.
    netlab::process &a1 =
        peer(lab, "a", {"node", "--id", "A1", "--to", "198.18.0.11:9200", "--local-ip", "198.18.0.10"});
    const event c1 = line_of(a1, a1.wait_for(is("connected", "connect"), 5000));
    EXPECT_EQ(c1.get("remote"), "198.18.0.11:9200");
    EXPECT_EQ(c1.get("peer"), "B");

    // By id through the proxy, after registering there.
    netlab::process &a2 = peer(lab, "a",
                               {"node", "--id", "A2", "--register", kProxy, "--connect", "B", "--via", kProxy,
                                "--local-ip", "198.18.0.10"});
    const event c2 = line_of(a2, a2.wait_for(is("connected", "connect"), 5000));
    EXPECT_EQ(ip_of(c2.get("remote")), "198.18.0.11");
    EXPECT_EQ(c2.get("peer"), "B");
    const event relay =
        line_of(p, p.wait_for(
                       [](const event &e) {
                           return e.get("event") == "relay" && e.get("from") == "A2" && e.get("to") == "B";
                       },
                       2000));
    EXPECT_EQ(relay.num("forward_count"), 1);
    EXPECT_EQ(ip_of(relay.get("public")), "198.18.0.10");
    EXPECT_GE(
        b.wait_for([](const event &e) { return e.get("event") == "connected" && e.get("peer") == "A2"; },
                   5000),
        0);
    for (netlab::process *x : {&a1, &a2, &b, &p}) stop_cleanly(*x);
}

TEST(RtdpPeerNetns, PortPreservingNatsConnectDirectly) {
    NEEDS_NAMESPACES();
    netlab::lab lab;
    lab.add_public("proxy", 1);
    lab.add_nat("natA", 1, netlab::nat_kind::port_preserving);
    lab.add_nat("natB", 2, netlab::nat_kind::port_preserving);
    lab.add_lan("a", "natA", 2);
    lab.add_lan("b", "natB", 2);
    lab.add_counter("natA", "to_natb", "ip daddr 198.18.0.3 meta l4proto udp");
    ASSERT_TRUE(lab.ok()) << lab.last_error();
    netlab::process &p = peer(lab, "proxy", {"proxy", "--ip", "198.18.0.1", "--port", "9100", "--id", "P"});
    netlab::process &b =
        peer(lab, "b", {"node", "--id", "B", "--register", kProxy, "--local-ip", "198.19.2.2"});
    const event breg = line_of(b, b.wait_for(is("connected", "register"), 5000));
    netlab::process &a = peer(lab, "a",
                              {"node", "--id", "A", "--register", kProxy, "--connect", "B", "--via", kProxy,
                               "--local-ip", "198.19.1.2"});
    const event ac = line_of(a, a.wait_for(is("connected", "connect"), 5000));
    ASSERT_FALSE(ac.line.empty()) << dump(a) << dump(b) << dump(p);
    EXPECT_LE(ac.num("ms"), 3000);
    // Each side talks to the other's NAT, at the port its own socket has (port-preserving).
    EXPECT_EQ(ac.get("remote"), "198.18.0.3:" + breg.get("local_port"));
    const event bc = line_of(b, b.wait_for(is("connected", "accepted"), 5000));
    EXPECT_EQ(ip_of(bc.get("remote")), "198.18.0.2");
    EXPECT_GT(lab.read_counter("natA", "to_natb").packets, 0u);
    for (netlab::process *x : {&a, &b, &p}) stop_cleanly(*x);
}

TEST(RtdpPeerNetns, SymmetricNatsFallBackThroughTheProxyAndGiveUp) {
    NEEDS_NAMESPACES();
    netlab::lab lab;
    lab.add_public("proxy", 1);
    lab.add_nat("natA", 1, netlab::nat_kind::random);
    lab.add_nat("natB", 2, netlab::nat_kind::random);
    lab.add_lan("a", "natA", 2);
    lab.add_lan("b", "natB", 2);
    ASSERT_TRUE(lab.ok()) << lab.last_error();
    netlab::process &p = peer(lab, "proxy", {"proxy", "--ip", "198.18.0.1", "--port", "9100", "--id", "P"});
    netlab::process &b =
        peer(lab, "b", {"node", "--id", "B", "--register", kProxy, "--local-ip", "198.19.2.2"});
    ASSERT_GE(b.wait_for(is("connected", "register"), 5000), 0);
    const timer t;
    netlab::process &a = peer(lab, "a",
                              {"node", "--id", "A", "--register", kProxy, "--connect", "B", "--via", kProxy,
                               "--local-ip", "198.19.1.2"});
    const event ac = line_of(a, a.wait_for(is("closed", "connect"), 30000));
    ASSERT_FALSE(ac.line.empty()) << "A never gave up";
    EXPECT_EQ(ac.num("reason"), 0);
    EXPECT_LE(t.ms(), 30000);
    // A's fall-backs reached the proxy from new sockets asking for a new port.
    size_t fallbacks = 0;
    for (auto &e : p.events())
        if (e.get("event") == "relay" && e.get("from") == "A" && e.num("request_new_port") == 1) ++fallbacks;
    EXPECT_EQ(fallbacks, 2u);
    // B started its side anew for each and gave the last one up too.
    int64_t at = -1;
    for (int i = 0; i < 3; ++i)
        at = b.wait_for(is("closed", "accepted"), std::max<int64_t>(0, 30000 - t.ms()), size_t(at + 1));
    EXPECT_GE(at, 0) << "B did not end all its tunnels within 30 s";
    EXPECT_EQ(a.wait_for(is("connected", "connect"), 0), -1);
    for (netlab::process *x : {&a, &b, &p}) stop_cleanly(*x);
}

TEST(RtdpPeerNetns, PeersBehindOneNatMeetOnTheirLan) {
    NEEDS_NAMESPACES();
    netlab::lab lab;
    lab.add_public("proxy", 1);
    lab.add_nat("natA", 1, netlab::nat_kind::port_preserving);
    lab.add_lan("a", "natA", 2);
    lab.add_lan("b", "natA", 3);
    ASSERT_TRUE(lab.ok()) << lab.last_error();
    netlab::process &p = peer(lab, "proxy", {"proxy", "--ip", "198.18.0.1", "--port", "9100", "--id", "P"});
    netlab::process &b =
        peer(lab, "b", {"node", "--id", "B", "--register", kProxy, "--local-ip", "198.19.1.3"});
    const event breg = line_of(b, b.wait_for(is("connected", "register"), 5000));
    netlab::process &a = peer(lab, "a",
                              {"node", "--id", "A", "--register", kProxy, "--connect", "B", "--via", kProxy,
                               "--local-ip", "198.19.1.2"});
    const event ac = line_of(a, a.wait_for(is("connected", "connect"), 5000));
    EXPECT_EQ(ac.get("remote"), "198.19.1.3:" + breg.get("local_port"));
    const event bc = line_of(b, b.wait_for(is("connected", "accepted"), 5000));
    EXPECT_EQ(ip_of(bc.get("remote")), "198.19.1.2");
    for (netlab::process *x : {&a, &b, &p}) stop_cleanly(*x);
}

TEST(RtdpPeerNetns, NewMappingEndsTheTunnelAndANewOneConnects) {
    NEEDS_NAMESPACES();
    netlab::lab lab;
    lab.add_public("b", 10);
    lab.add_nat("natA", 1, netlab::nat_kind::random);
    lab.add_lan("a", "natA", 2);
    lab.set_udp_timeouts("natA", 3);
    ASSERT_TRUE(lab.ok()) << lab.last_error();
    netlab::process &b = peer(lab, "b", {"node", "--id", "B", "--port", "9200", "--local-ip", "198.18.0.10"});
    netlab::process &a = peer(
        lab, "a",
        {"node", "--id", "A", "--to", "198.18.0.10:9200", "--reconnect", "1", "--local-ip", "198.19.1.2"});
    const int64_t first = a.wait_for(is("connected", "connect"), 5000);
    ASSERT_GE(first, 0) << a.errors();
    // Idle past the mapping's life: the next keep-alive (10 s) leaves from a new port, B answers
    // it with a release and A ends at once.
    const event closed = line_of(a, a.wait_for(is("closed", "connect"), 15000, size_t(first)));
    ASSERT_FALSE(closed.line.empty());
    EXPECT_EQ(closed.num("reason"), 0);
    EXPECT_GE(closed.num("ms"), 9900);
    EXPECT_LE(closed.num("ms"), 11000);
    const int64_t again = a.wait_for(is("connected", "connect"), 5000, size_t(first + 1));
    EXPECT_GE(again, 0) << "the new tunnel did not connect";
    EXPECT_GE(
        b.wait_for(is("connected", "accepted"), 5000, size_t(b.wait_for(is("connected", "accepted"), 0) + 1)),
        0);
    for (netlab::process *x : {&a, &b}) stop_cleanly(*x);
}

// Checked messages through a NAT that drops 5 % of what it forwards, over a link of the tunnel
// (paced, the peer at a public address) and over TCP on the same path.
TEST(RtdpPeerNetns, CheckedTransferThroughALossyNatByLinkAndByTcp) {
    NEEDS_NAMESPACES();
    netlab::lab lab;
    lab.add_public("b", 10);
    lab.add_nat("natA", 1, netlab::nat_kind::port_preserving);
    lab.add_lan("a", "natA", 2);
    lab.set_drop("natA", 5);
    lab.add_counter("natA", "to_b", "ip daddr 198.18.0.10");
    ASSERT_TRUE(lab.ok()) << lab.last_error();
    const std::string bytes = "3000000";
    netlab::process &b =
        peer(lab, "b", {"node", "--id", "B", "--port", "9200", "--local-ip", "198.18.0.10", "--links", "1"});
    netlab::process &bt = lab.start("b", {RTDP_PEER_PATH, "node", "--tcp", "--id", "BT", "--port", "9300"});
    ASSERT_GE(bt.wait_for(is("ready"), 5000), 0) << bt.errors();
    netlab::process &a = peer(lab, "a",
                              {"node", "--id", "A", "--to", "198.18.0.10:9200", "--send", bytes, "--uniform",
                               "--local-ip", "198.19.1.2", "--links", "1"});
    netlab::process &at = lab.start(
        "a", {RTDP_PEER_PATH, "node", "--tcp", "--id", "AT", "--to", "198.18.0.10:9300", "--send", bytes});
    for (netlab::process *rx : {&b, &bt}) {
        const event got = line_of(*rx, rx->wait_for(is("received"), 40000));
        ASSERT_FALSE(got.line.empty()) << dump(*rx) << dump(a) << dump(at);
        EXPECT_EQ(got.get("bytes"), bytes) << rx->name();
        EXPECT_EQ(got.num("bad"), 0) << rx->name();
    }
    // The links' total (the link's own line has no tunnel counters).
    const event sent = line_of(
        a,
        a.wait_for([](const event &e) { return e.get("event") == "sent" && e.get("link").empty(); }, 10000));
    ASSERT_FALSE(sent.line.empty()) << dump(a);
    EXPECT_EQ(sent.get("bytes"), bytes);
    EXPECT_GT(sent.num("retransmissions"), 0) << "the NAT drops 5 %";
    EXPECT_GT(lab.read_counter("natA", "to_b").packets, 2000u);
    for (netlab::process *x : {&a, &b}) stop_cleanly(*x);
    EXPECT_GE(at.wait_for(is("sent"), 10000), 0) << dump(at);
    for (netlab::process *x : {&at, &bt}) stop_cleanly(*x);
}

// Three links over one tunnel between peers behind NATs that met through the proxy: each link's
// 2 MB arrive checked (order, size, CRC-32) through a NAT that drops 2 %.
TEST(RtdpPeerNetns, ThreeLinksThroughNatsAndTheProxyArriveChecked) {
    NEEDS_NAMESPACES();
    netlab::lab lab;
    lab.add_public("proxy", 1);
    lab.add_nat("natA", 1, netlab::nat_kind::port_preserving);
    lab.add_nat("natB", 2, netlab::nat_kind::port_preserving);
    lab.add_lan("a", "natA", 2);
    lab.add_lan("b", "natB", 2);
    lab.set_drop("natA", 2);
    ASSERT_TRUE(lab.ok()) << lab.last_error();
    netlab::process &p = peer(lab, "proxy", {"proxy", "--ip", "198.18.0.1", "--port", "9100", "--id", "P"});
    netlab::process &b = peer(
        lab, "b", {"node", "--id", "B", "--register", kProxy, "--local-ip", "198.19.2.2", "--links", "1"});
    ASSERT_GE(b.wait_for(is("connected", "register"), 5000), 0) << dump(b);
    netlab::process &a = peer(lab, "a",
                              {"node", "--id", "A", "--register", kProxy, "--connect", "B", "--via", kProxy,
                               "--local-ip", "198.19.1.2", "--send", "6000000", "--links", "3"});
    const event all = line_of(
        a,
        a.wait_for([](const event &e) { return e.get("event") == "sent" && e.get("link").empty(); }, 40000));
    ASSERT_FALSE(all.line.empty()) << dump(a) << dump(b) << dump(p);
    EXPECT_EQ(all.get("bytes"), "6000000");
    EXPECT_GT(all.num("retransmissions"), 0) << "the NAT drops 2 %";
    std::map<std::string, std::string> lanes;
    std::map<std::string, int64_t> received;
    for (const event &e : a.events())
        if (e.get("event") == "link" && e.get("state") == "connected") lanes[e.get("link")] = e.get("lane");
    EXPECT_EQ(lanes, (std::map<std::string, std::string>{{"0", "urgent"}, {"1", "normal"}, {"2", "urgent"}}));
    int64_t at = -1;
    for (int k = 0; k < 3; ++k) {
        at = b.wait_for(is("received"), 10000, size_t(at + 1));
        ASSERT_GE(at, 0) << dump(b);
    }
    for (const event &e : b.events()) {
        if (e.get("event") != "received") continue;
        EXPECT_EQ(e.num("bad"), 0) << e.line;
        received[e.get("link")] = e.num("bytes");
    }
    EXPECT_EQ(received, (std::map<std::string, int64_t>{{"0", 2000000}, {"1", 2000000}, {"2", 2000000}}));
    for (netlab::process *x : {&a, &b, &p}) stop_cleanly(*x);
}

}  // namespace

// ---- The camera role ----------------------------------------------------------------------------

namespace {

TEST(RtdpPeerRelay, Options) {
    rtdp_peer_options o;
    std::string err;
    ASSERT_EQ(
        rtdp_peer_parse({"relay", "--id", "r", "--port", "9000", "--source", "10.0.0.2:8606"}, &o, &err), 0)
        << err;
    EXPECT_EQ(o.source_host, "10.0.0.2");
    EXPECT_EQ(o.source_port, 8606);
    EXPECT_TRUE(o.sink_host.empty());
    ASSERT_EQ(rtdp_peer_parse({"relay", "--id", "r", "--port", "9000", "--sink", "h:1"}, &o, &err), 0) << err;
    EXPECT_EQ(o.sink_host, "h");
    EXPECT_TRUE(o.source_host.empty());
    for (const std::vector<std::string> &bad : std::vector<std::vector<std::string>>{
             {"relay", "--id", "r", "--port", "1"},                                      // nowhere to pass on
             {"relay", "--id", "r", "--port", "1", "--source", "a:1", "--sink", "b:2"},  // both
             {"relay", "--id", "r", "--source", "a:1"},                                  // no port
             {"relay", "--id", "r", "--port", "1", "--source", "a"},                     // no port in address
             {"camera", "--id", "c", "--port", "1", "--source", "a:1"},                  // not a relay
             {"relay", "--id", "r", "--port", "1", "--sink", "b:2", "--send", "10"},
         })
        EXPECT_EQ(rtdp_peer_parse(bad, &o, &err), -1) << bad.size();
}

TEST(RtdpPeerCamera, OptionsAndFilesMadeByFfmpeg) {
    rtdp_peer_options o;
    std::string err;
    ASSERT_EQ(rtdp_peer_parse({"camera", "--id", "c", "--port", "8606", "--ip", "127.0.0.1", "--samples",
                               "10", "--fps", "30", "--h264", "a.h264", "--adts", "a.aac"},
                              &o, &err),
              0)
        << err;
    EXPECT_EQ(o.samples, 10u);
    EXPECT_DOUBLE_EQ(o.fps, 30);
    EXPECT_EQ(o.h264, "a.h264");
    for (const std::vector<std::string> &bad : std::vector<std::vector<std::string>>{
             {"camera", "--id", "c"},                                   // no port
             {"camera", "--id", "c", "--port", "1", "--to", "h:2"},     // a camera is called
             {"camera", "--id", "c", "--port", "1", "--fps", "0"},      // no rate
             {"node", "--id", "n", "--port", "1", "--h264", "a.h264"},  // not a camera
             {"camera", "--id", "c", "--port", "1", "--samples", "-1"},
         })
        EXPECT_EQ(rtdp_peer_parse(bad, &o, &err), -1) << bad.size();

    const std::string dir = ::testing::TempDir();
    const std::string h264 = dir + "/cam_test.h264", aac = dir + "/cam_test.aac";
    const std::string cmd =
        "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -t 2 -c:v libx264 -g 25 "
        "-bf 0 -f h264 " +
        h264 + " -f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 -c:a aac -f adts " + aac;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    rtdp_cam::media_track v, a;
    ASSERT_TRUE(rtdp_cam::read_h264_annexb(h264, 25, &v));
    EXPECT_EQ(v.samples.size(), 50u);
    EXPECT_TRUE(v.samples[0].key);
    EXPECT_TRUE(v.samples[25].key);
    EXPECT_FALSE(v.samples[1].key);
    EXPECT_EQ(v.samples[49].time_stamp, 1960u);
    ASSERT_EQ(v.format.size(), 304u);
    uint64_t sps_len = 0;
    std::memcpy(&sps_len, v.format.data() + 32, 8);
    EXPECT_GT(sps_len, 3u);
    EXPECT_EQ(v.format[40] & 0x1f, 7);  // the SPS unit itself
    // Each sample is a run of length-prefixed units that fills it exactly.
    for (auto &s : v.samples) {
        size_t i = 0;
        while (i + 4 <= s.payload.size()) {
            const auto *p = reinterpret_cast<const uint8_t *>(s.payload.data() + i);
            i += 4 + ((size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3]);
        }
        EXPECT_EQ(i, s.payload.size());
    }
    ASSERT_TRUE(rtdp_cam::read_adts(aac, &a));
    EXPECT_NEAR(double(a.samples.size()), 2 * 44100 / 1024.0, 3);
    ASSERT_EQ(a.format.size(), 40u);
    EXPECT_EQ(static_cast<uint8_t>(a.format[24]), 0x12);  // AAC LC at 44100 Hz
    EXPECT_EQ(static_cast<uint8_t>(a.format[25]), 0x08);  // mono
    EXPECT_FALSE(rtdp_cam::read_adts(h264, &a));
    EXPECT_FALSE(rtdp_cam::read_h264_annexb(dir + "/missing.h264", 25, &v));
}

}  // namespace
