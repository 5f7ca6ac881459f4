#include "rtdp_peer.h"

#include "rtdp_camera_media.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "mcore/test_support.h"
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
    ASSERT_EQ(rtdp_peer_parse({"node", "--id", "a", "--to", "h:2", "--open-after", "1500"}, &o, &err), 0)
        << err;
    EXPECT_EQ(o.open_after_ms, 1500);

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
        {"node", "--id", "a", "--open-after", "10"},  // no peer to open to
        {"node", "--id", "a", "--to", "h:2", "--open-after", "-1"},
        {"node", "--id", "a", "--to", "h:2", "--open-after", "60001"},
        {"node", "--id", "a", "--to", "h:2", "--open-after", "1s"},
    };
    for (const auto &args : bad) {
        std::string joined;
        for (auto &a : args) joined += a + " ";
        EXPECT_EQ(rtdp_peer_parse(args, &o, &err), -1) << joined;
        EXPECT_FALSE(err.empty()) << joined;
    }
    // An option it does not know is named as such, last on the line or not; a known one without
    // its value is told so.
    const std::pair<std::vector<std::string>, std::string> said[] = {
        {{"camera", "--id", "c", "--port", "0", "--bogus"}, "unknown option --bogus"},
        {{"camera", "--bogus", "--id", "c", "--port", "0"}, "unknown option --bogus"},
        {{"camera", "--id", "c", "--port"}, "option --port needs a value"},
    };
    for (const auto &[args, want] : said) {
        EXPECT_EQ(rtdp_peer_parse(args, &o, &err), -1);
        EXPECT_EQ(err, want);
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

// The receiver is killed mid-stream and started again: the sender's tunnel ends, a new one
// connects and the stream goes on over it (what the dead tunnel had in flight does not hold the
// new one's backlog).
TEST(RtdpPeerNetns, SenderGoesOnAfterTheReceiverIsKilledAndStartedAgain) {
    NEEDS_NAMESPACES();
    netlab::lab lab;
    lab.add_public("a", 10);
    lab.add_public("b", 11);
    ASSERT_TRUE(lab.ok()) << lab.last_error();
    const std::vector<std::string> receiver = {"node", "--id",       "B",          "--port",
                                               "9200", "--local-ip", "198.18.0.11"};
    netlab::process &b = peer(lab, "b", receiver);
    netlab::process &a = peer(lab, "a",
                              {"node", "--id", "A", "--to", "198.18.0.11:9200", "--send", "1000000000",
                               "--reconnect", "1", "--local-ip", "198.18.0.10"});
    auto sending = [](const event &e) {
        return e.get("event") == "progress" && e.get("role") == "send" && e.num("bytes") > 0;
    };
    const int64_t before = a.wait_for(sending, 10000);
    ASSERT_GE(before, 0) << dump(a) << dump(b);
    ASSERT_EQ(kill(b.pid(), SIGKILL), 0);
    EXPECT_NE(b.wait_exit(5000), -1);
    netlab::process &b2 = peer(lab, "b", receiver);
    const int64_t closed = a.wait_for(is("closed", "connect"), 15000, size_t(before));
    ASSERT_GE(closed, 0) << dump(a);
    const int64_t again = a.wait_for(is("connected", "connect"), 5000, size_t(closed));
    ASSERT_GE(again, 0) << dump(a);
    // The new tunnel carries the stream: from its first progress line on, the acknowledged bytes
    // grow (they stood still while the dead tunnel's bytes in flight held the backlog), and the
    // new receiver gets messages: in mid-stream, checked from the first it saw, none bad.
    const int64_t first = a.wait_for(sending, 5000, size_t(again));
    ASSERT_GE(first, 0) << dump(a);
    const int64_t acked = line_of(a, first).num("bytes");
    EXPECT_GE(a.wait_for([&](const event &e) { return sending(e) && e.num("bytes") > acked + 256 * 1024; },
                         10000, size_t(first + 1)),
              0)
        << dump(a);
    const event got = line_of(
        b2, b2.wait_for([](const event &e) { return e.get("event") == "progress" && e.num("messages") > 20; },
                        10000));
    ASSERT_FALSE(got.line.empty()) << dump(b2);
    EXPECT_GT(got.num("first"), 0) << got.line;
    EXPECT_EQ(got.num("bad"), 0) << got.line;
    for (netlab::process *x : {&a, &b2}) stop_cleanly(*x);
    for (const event &e : b2.events()) {
        if (e.get("event") == "progress") {
            EXPECT_EQ(e.num("bad"), 0) << e.line;
        }
    }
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

// Two peers behind NATs of one kind register at the proxy and open a tunnel to each other at
// the same moment (each as soon as its registration connects).
struct both_ends {
    netlab::lab lab;
    netlab::process *p = nullptr, *a = nullptr, *b = nullptr;
    explicit both_ends(netlab::nat_kind kind) {
        lab.add_public("proxy", 1);
        lab.add_nat("natA", 1, kind);
        lab.add_nat("natB", 2, kind);
        lab.add_lan("a", "natA", 2);
        lab.add_lan("b", "natB", 2);
        if (!lab.ok()) return;
        p = &peer(lab, "proxy", {"proxy", "--ip", "198.18.0.1", "--port", "9100", "--id", "P"});
        a = &lab.start("a", {RTDP_PEER_PATH, "node", "--id", "A", "--register", kProxy, "--connect", "B",
                             "--via", kProxy, "--local-ip", "198.19.1.2"});
        b = &lab.start("b", {RTDP_PEER_PATH, "node", "--id", "B", "--register", kProxy, "--connect", "A",
                             "--via", kProxy, "--local-ip", "198.19.2.2"});
    }
    // Tunnels the other's attempt made here, each counted once: by its "connected" line, by its
    // "closed" line when it ended unconnected, or by the open that joined it before it connected
    // (its later lines name the open). An open that joins one already connected names it again
    // but makes no other tunnel, and the tunnel's close is then under the open's name.
    static size_t accepted(netlab::process &x) {
        size_t n = 0, connected = 0;
        for (auto &e : x.events()) {
            if (e.get("tunnel") != "accepted") continue;
            const std::string ev = e.get("event");
            if (ev == "connected") {
                ++n;
                ++connected;
            } else if (ev == "closed") {
                if (connected > 0)
                    --connected;
                else
                    ++n;
            } else if (ev == "connect") {
                if (e.num("connected") == 0)
                    ++n;
                else if (connected > 0)
                    --connected;
            }
        }
        return n;
    }
    // Opens that joined the tunnel the other's attempt had made.
    static size_t joined(netlab::process &x) {
        size_t n = 0;
        for (auto &e : x.events())
            if (e.get("event") == "connect") ++n;
        return n;
    }
    // Tunnels to the other that connected here.
    static size_t tunnels(netlab::process &x) {
        size_t n = 0;
        for (auto &e : x.events())
            if (e.get("event") == "connected" && e.get("tunnel") != "register") ++n;
        return n;
    }
    // The connected line of a side's tunnel to the other within `ms`: its own open's, or the one
    // the other's attempt made, which its open joined (connected then, or later under the open's
    // name). Empty when none came.
    static event tunnel_to_peer(netlab::process &x, int64_t ms) {
        const int64_t at = x.wait_for(
            [](const event &e) {
                return (e.get("event") == "connected" && e.get("tunnel") == "connect") ||
                       (e.get("event") == "connect" && e.get("connected") == "1");
            },
            ms);
        const event e = line_of(x, at);
        if (e.get("event") != "connect") return e;
        EXPECT_EQ(e.get("tunnel"), "accepted") << e.line;
        return line_of(x, x.wait_for(is("connected", "accepted"), 0));
    }
};

TEST(RtdpPeerNetns, BothEndsOpenAtOnceThroughConeNatsMakeOneTunnel) {
    NEEDS_NAMESPACES();
    both_ends n(netlab::nat_kind::port_preserving);
    ASSERT_TRUE(n.lab.ok()) << n.lab.last_error();
    const event ac = both_ends::tunnel_to_peer(*n.a, 5000);
    const event bc = both_ends::tunnel_to_peer(*n.b, 5000);
    ASSERT_FALSE(ac.line.empty() || bc.line.empty()) << dump(*n.a) << dump(*n.b) << dump(*n.p);
    EXPECT_EQ(ac.get("peer"), "B");
    EXPECT_EQ(bc.get("peer"), "A");
    // Each talks to the other's NAT at the port of the other's one tunnel.
    EXPECT_EQ(ac.get("remote"), "198.18.0.3:" + bc.get("local_port"));
    EXPECT_EQ(bc.get("remote"), "198.18.0.2:" + ac.get("local_port"));
    // Nothing else was made or ended for a while after: one tunnel on each side.
    EXPECT_EQ(n.a->wait_for(is("closed"), 1500), -1) << dump(*n.a);
    EXPECT_EQ(n.b->wait_for(is("closed"), 0), -1) << dump(*n.b);
    for (netlab::process *x : {n.a, n.b}) {
        EXPECT_EQ(both_ends::tunnels(*x), 1u) << dump(*x);
        // A tunnel the other's attempt made here is this side's only when its open joined it.
        EXPECT_EQ(both_ends::accepted(*x), both_ends::joined(*x)) << dump(*x);
    }
    for (netlab::process *x : {n.a, n.b, n.p}) stop_cleanly(*x);
}

// B registers and waits before it opens; A, started then, opens at once and its attempt makes B's
// side of the tunnel. B, told to open now (SIGUSR1), joins that tunnel and says so, and its
// messages travel on it.
TEST(RtdpPeerNetns, AnOpenAfterThePeersAttemptJoinsTheTunnelItMade) {
    NEEDS_NAMESPACES();
    netlab::lab lab;
    lab.add_public("proxy", 1);
    lab.add_nat("natA", 1, netlab::nat_kind::port_preserving);
    lab.add_nat("natB", 2, netlab::nat_kind::port_preserving);
    lab.add_lan("a", "natA", 2);
    lab.add_lan("b", "natB", 2);
    ASSERT_TRUE(lab.ok()) << lab.last_error();
    netlab::process &p = peer(lab, "proxy", {"proxy", "--ip", "198.18.0.1", "--port", "9100", "--id", "P"});
    netlab::process &b = peer(lab, "b",
                              {"node", "--id", "B", "--register", kProxy, "--connect", "A", "--via", kProxy,
                               "--local-ip", "198.19.2.2", "--open-after", "60000", "--send", "300000"});
    ASSERT_GE(b.wait_for(is("connected", "register"), 5000), 0) << dump(b);
    ASSERT_GE(p.wait_for(is("connected", "accepted"), 5000), 0) << dump(p);
    netlab::process &a = peer(lab, "a",
                              {"node", "--id", "A", "--register", kProxy, "--connect", "B", "--via", kProxy,
                               "--local-ip", "198.19.1.2"});
    const event ac = line_of(a, a.wait_for(is("connected", "connect"), 10000));
    const event accepted = line_of(b, b.wait_for(is("connected", "accepted"), 10000));
    ASSERT_FALSE(ac.line.empty() || accepted.line.empty()) << dump(a) << dump(b) << dump(p);
    EXPECT_EQ(b.wait_for(is("connect"), 0), -1) << "B opened before it was told to";
    ASSERT_EQ(kill(b.pid(), SIGUSR1), 0);
    const event joined = line_of(b, b.wait_for(is("connect"), 5000));
    ASSERT_FALSE(joined.line.empty()) << dump(b);
    EXPECT_EQ(joined.get("tunnel"), "accepted");
    EXPECT_EQ(joined.get("peer"), "A");
    EXPECT_EQ(joined.num("connected"), 1);
    EXPECT_EQ(joined.get("remote"), accepted.get("remote"));
    EXPECT_EQ(joined.get("local_port"), accepted.get("local_port"));
    EXPECT_EQ(accepted.get("remote"), "198.18.0.2:" + ac.get("local_port"));
    // B's messages come over it, checked.
    const event got = line_of(a, a.wait_for(is("received"), 10000));
    ASSERT_FALSE(got.line.empty()) << dump(a) << dump(b);
    EXPECT_EQ(got.num("bytes"), 300000);
    EXPECT_EQ(got.num("bad"), 0);
    for (netlab::process *x : {&a, &b}) {
        EXPECT_EQ(both_ends::tunnels(*x), 1u) << dump(*x);
        EXPECT_EQ(x->wait_for(is("closed"), 0), -1) << dump(*x);
    }
    for (netlab::process *x : {&a, &b, &p}) stop_cleanly(*x);
}

// Random-port NATs: no direct path, as for one end alone; each side's one tunnel (its own open's,
// or the one the other's attempt made here, which its open joined) ends after the fall-backs (the
// lower id's), and neither makes a second one for the other's attempt.
TEST(SlowRtdpPeerNetns, BothEndsOpenAtOnceThroughRandomPortNatsEndOnce) {
    NEEDS_NAMESPACES();
    both_ends n(netlab::nat_kind::random);
    ASSERT_TRUE(n.lab.ok()) << n.lab.last_error();
    const event ac = line_of(*n.a, n.a->wait_for(is("closed", "connect"), 40000));
    const event bc = line_of(*n.b, n.b->wait_for(is("closed", "connect"), 40000));
    ASSERT_FALSE(ac.line.empty() || bc.line.empty()) << dump(*n.a) << dump(*n.b);
    EXPECT_EQ(ac.num("reason"), 0);
    EXPECT_EQ(bc.num("reason"), 0);
    EXPECT_EQ(n.a->wait_for(is("connected", "connect"), 0), -1);
    EXPECT_EQ(n.b->wait_for(is("connected", "connect"), 0), -1);
    for (netlab::process *x : {n.a, n.b}) {
        EXPECT_EQ(both_ends::accepted(*x), both_ends::joined(*x)) << dump(*x);
        EXPECT_LE(both_ends::joined(*x), 1u) << dump(*x);
        size_t closed = 0;
        for (auto &e : x->events()) closed += e.get("event") == "closed" && e.get("tunnel") != "register";
        EXPECT_EQ(closed, 1u) << dump(*x);
    }
    // Only A (the lower id) fell back more than once through the proxy.
    size_t from_a = 0, from_b = 0;
    for (auto &e : n.p->events())
        if (e.get("event") == "relay" && e.num("request_new_port") == 1)
            (e.get("from") == "A" ? from_a : from_b)++;
    EXPECT_EQ(from_a, 2u) << dump(*n.p) << dump(*n.a) << dump(*n.b);
    EXPECT_LE(from_b, 1u) << dump(*n.p) << dump(*n.a) << dump(*n.b);
    for (netlab::process *x : {n.a, n.b, n.p}) stop_cleanly(*x);
}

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
    ASSERT_EQ(rtdp_peer_parse({"relay", "--id", "r", "--port", "9000", "--camera", "1cam"}, &o, &err), 0)
        << err;
    EXPECT_EQ(o.camera_id, "1cam");
    EXPECT_TRUE(o.source_host.empty() && o.sink_host.empty());
    ASSERT_EQ(rtdp_peer_parse({"camera", "--id", "c", "--port", "0", "--relay", "10.0.0.9:8606"}, &o, &err),
              0)
        << err;
    EXPECT_EQ(o.relay_host, "10.0.0.9");
    EXPECT_EQ(o.relay_port, 8606);
    for (const std::vector<std::string> &bad : std::vector<std::vector<std::string>>{
             {"relay", "--id", "r", "--port", "1"},                                      // nowhere to pass on
             {"relay", "--id", "r", "--port", "1", "--source", "a:1", "--sink", "b:2"},  // both
             {"relay", "--id", "r", "--source", "a:1"},                                  // no port
             {"relay", "--id", "r", "--port", "1", "--source", "a"},                     // no port in address
             {"camera", "--id", "c", "--port", "1", "--source", "a:1"},                  // not a relay
             {"relay", "--id", "r", "--port", "1", "--sink", "b:2", "--send", "10"},
             {"relay", "--id", "r", "--port", "1", "--source", "a:1", "--camera", "c"},  // two sources
             {"relay", "--id", "r", "--port", "1", "--relay", "a:1"},                    // a camera option
             {"camera", "--id", "c", "--port", "1", "--camera", "c"},                    // a relay option
             {"camera", "--id", "c", "--port", "1", "--relay", "a"},                     // no port in address
         })
        EXPECT_EQ(rtdp_peer_parse(bad, &o, &err), -1) << bad.size();
}

TEST(RtdpPeerCamera, OptionsAndFilesMadeByFfmpeg) {
    rtdp_peer_options o;
    std::string err;
    ASSERT_EQ(
        rtdp_peer_parse({"camera", "--id", "c", "--port", "8606", "--ip", "127.0.0.1", "--samples", "10",
                         "--fps", "30", "--h264", "a.h264", "--adts", "a.aac", "--talkback-out", "t.aac"},
                        &o, &err),
        0)
        << err;
    EXPECT_EQ(o.samples, 10u);
    EXPECT_EQ(o.talkback_out, "t.aac");
    EXPECT_DOUBLE_EQ(o.fps, 30);
    EXPECT_EQ(o.h264, "a.h264");
    for (const std::vector<std::string> &bad : std::vector<std::vector<std::string>>{
             {"camera", "--id", "c"},                                   // no port
             {"camera", "--id", "c", "--port", "1", "--to", "h:2"},     // a camera is called
             {"camera", "--id", "c", "--port", "1", "--fps", "0"},      // no rate
             {"node", "--id", "n", "--port", "1", "--h264", "a.h264"},  // not a camera
             {"node", "--id", "n", "--port", "1", "--talkback-out", "t.aac"},
             {"camera", "--id", "c", "--port", "1", "--samples", "-1"},
             {"node", "--id", "n", "--port", "1", "--video-kbps", "100"},  // not a camera
             {"camera", "--id", "c", "--port", "1", "--video-kbps", "100", "--h264", "a.h264"},
             {"camera", "--id", "c", "--port", "1", "--video-kbps", "0"},
             {"camera", "--id", "c", "--port", "1", "--video-kbps", "2M"},
         })
        EXPECT_EQ(rtdp_peer_parse(bad, &o, &err), -1) << bad.size();
    ASSERT_EQ(rtdp_peer_parse({"camera", "--id", "c", "--port", "8608", "--video-kbps", "2000", "--uniform"},
                              &o, &err),
              0)
        << err;
    EXPECT_EQ(o.video_kbps, 2000u);
    EXPECT_TRUE(o.uniform);

    // Synthetic video at a rate: each group of 50 samples carries what the rate gives for 2 s, an
    // eighth of it in the IDR unit; the units are whole and differ from sample to sample.
    for (const uint64_t kbps : {500u, 2000u}) {
        SCOPED_TRACE(kbps);
        const rtdp_cam::media_track t = rtdp_cam::synthetic_video(100, 25, kbps);
        ASSERT_EQ(t.samples.size(), 100u);
        uint64_t group = 0;
        for (size_t i = 0; i < 50; ++i) group += t.samples[i].payload.size();
        EXPECT_NEAR(double(group), double(kbps) * 125 * 2, double(kbps) * 125 * 2 * 0.01);
        EXPECT_NEAR(double(t.samples[0].payload.size()), double(group) / 8, double(group) * 0.01);
        EXPECT_TRUE(t.samples[50].key);
        EXPECT_FALSE(t.samples[49].key);
        EXPECT_EQ(t.samples[1].payload.size(), t.samples[2].payload.size());
        EXPECT_NE(t.samples[1].payload, t.samples[2].payload);
        for (auto &s : t.samples) {
            ASSERT_GE(s.payload.size(), 5u);
            const auto *p = reinterpret_cast<const uint8_t *>(s.payload.data());
            EXPECT_EQ(4 + ((size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3]),
                      s.payload.size());
            EXPECT_EQ(p[4], s.key ? 0x65 : 0x41);
        }
    }
    EXPECT_LT(rtdp_cam::synthetic_video(1, 25).samples[0].payload.size(), 20u);  // no rate: a few bytes

    // A folder of this test's own: parallel runs do not share the media files.
    test_support::temp_dir scratch("rtdp_peer_cam");
    ASSERT_FALSE(scratch.path.empty());
    const std::string h264 = scratch.file("cam_test.h264"), aac = scratch.file("cam_test.aac");
    const std::string cmd =
        "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -t 2 -c:v libx264 -g 25 "
        "-bf 0 -f h264 " +
        h264 + " -f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 -c:a aac -f adts " + aac;
    int rc = -1;
    const std::string said = test_support::run(cmd + " 2>&1", &rc);
    ASSERT_EQ(rc, 0) << cmd << "\n" << said;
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
    EXPECT_FALSE(rtdp_cam::read_h264_annexb(scratch.file("missing.h264"), 25, &v));
}

}  // namespace

// ---- A camera behind a relay, on loopback --------------------------------------------------------

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "mcore/loopback_port.h"
#include "mcore/test_support.h"
#include "rtdp_camera.h"

namespace {

// The program on the host's loopback, its standard output in a file.
struct loopback_program {
    std::string out_path;
    test_support::child_program proc;
    bool start(const std::string &name, std::vector<std::string> args) {
        out_path = ::testing::TempDir() + "/rtdp_peer_" + name + "_" + std::to_string(getpid()) + ".out";
        args.insert(args.begin(), RTDP_PEER_PATH);
        test_support::child_program::options o;
        o.out_file = out_path;
        return proc.start(args, o);
    }
    pid_t pid() const { return proc.pid(); }
    std::vector<netlab::event> events() const {
        std::ifstream f(out_path);
        std::stringstream ss;
        ss << f.rdbuf();
        const std::string all = ss.str();
        std::vector<netlab::event> out;
        size_t pos = 0, nl;
        while ((nl = all.find('\n', pos)) != std::string::npos) {
            out.push_back(netlab::parse_event(all.substr(pos, nl - pos)));
            pos = nl + 1;
        }
        return out;
    }
    // The first line that satisfies `pred` within `ms`; an empty event when none did.
    netlab::event wait_for(const std::function<bool(const netlab::event &)> &pred, int64_t ms) const {
        netlab::event found;
        test_support::eventually(
            [&] {
                for (auto &e : events())
                    if (pred(e)) return found = e, true;
                return false;
            },
            ms);
        return found;
    }
    std::string dump() const {
        std::string s;
        for (auto &e : events()) s += e.line + "\n";
        return s;
    }
    // SIGTERM, SIGKILL after 5 s (a failure); the wait status.
    int stop() { return proc.stop(); }
    ~loopback_program() {
        stop();
        if (!out_path.empty()) unlink(out_path.c_str());
    }
};

auto line(const std::string &ev, const std::string &key = "", const std::string &value = "") {
    return
        [=](const netlab::event &e) { return e.get("event") == ev && (key.empty() || e.get(key) == value); };
}

std::map<std::string, std::string> fields(const std::string &text) {
    std::vector<std::pair<std::string, std::string>> kv;
    std::map<std::string, std::string> out;
    if (rtdp_cam::params_parse(text, &kv))
        for (auto &e : kv) out[e.first] = e.second;
    return out;
}

std::vector<uint32_t> sample_ids(const std::vector<std::string> &records) {
    std::vector<uint32_t> ids;
    for (auto &m : records) {
        uint32_t id = 0;
        if (m.size() >= 12) std::memcpy(&id, m.data() + 8, 4);
        ids.push_back(m.size() >= 12 ? id : ~0u);
    }
    return ids;
}

// The port a peer program started with "--port 0" took, from its "ready" line; 0 when none came.
uint16_t ready_port(loopback_program &camera) {
    const netlab::event ready = camera.wait_for(line("ready"), 10000);
    return ready.line.empty() ? 0 : static_cast<uint16_t>(std::stoul(ready.get("ports")));
}

// A camera that registered at the relay streams through it to a receiver, opens a mirror link
// to the receiver when the relay reports it as the one watcher, and sends by the mirror until a
// second receiver makes the relay report two watchers; a receiver's request reaches the camera
// naming its stream.
TEST(RtdpPeerRelay, RegisteredCameraMirrorsToTheOneReceiver) {
    const std::string relay_id = "1relay00000000000000000000000000",
                      cam_id = "1camera000000000000000000000000b";
    loopback_program relay, camera;
    ASSERT_TRUE(relay.start("relay", {"relay", "--id", relay_id, "--ip", "127.0.0.1", "--port", "0",
                                      "--camera", cam_id, "--seconds", "30"}));
    const uint16_t port = ready_port(relay);
    ASSERT_NE(port, 0) << relay.dump();
    const std::string at = "127.0.0.1:" + std::to_string(port);
    const auto channel_text = [&](const char *from) {
        return rtdp_cam::params_text({{"rtdp.type", "channel"},
                                      {"rtdp.src", "rtdp://" + at + "/live"},
                                      {"rtdp.channel.class.from", from}});
    };
    rtdp_cam::camera app, app2;
    ASSERT_TRUE(app.start("1app0000000000000000000000000000", "127.0.0.1", 0));
    const int64_t ctrl = app.dial("127.0.0.1", port, channel_text("rtdp_recv"));
    ASSERT_GE(ctrl, 0);
    ASSERT_TRUE(test_support::eventually([&] { return app.istream_connected(ctrl); }));

    constexpr uint32_t kSamples = 150;  // 3 s at 50 fps
    ASSERT_TRUE(
        camera.start("camera", {"camera", "--id", cam_id, "--ip", "127.0.0.1", "--port", "0", "--relay", at,
                                "--samples", std::to_string(kSamples), "--fps", "50", "--seconds", "30"}));
    ASSERT_FALSE(camera.wait_for(line("registered", "relay", relay_id), 10000).line.empty()) << camera.dump();
    // Two relayed streams and their two mirrors reach the receiver.
    ASSERT_TRUE(test_support::eventually([&] { return app.incoming_istream_texts().size() == 4; }))
        << camera.dump() << relay.dump();
    std::map<std::string, size_t> relayed, mirrored;  // by major
    const std::vector<std::string> texts = app.incoming_istream_texts();
    for (size_t i = 0; i < texts.size(); ++i)
        (fields(texts[i]).count("rtdp.mirror.id") ? mirrored : relayed)[fields(texts[i])["major"]] = i;
    ASSERT_EQ(relayed.size(), 2u);
    ASSERT_EQ(mirrored.size(), 2u);
    const rtdp_cam::media_track tracks[] = {rtdp_cam::synthetic_video(kSamples, 50),
                                            rtdp_cam::synthetic_audio(kSamples)};
    for (const rtdp_cam::media_track &t : tracks) {
        SCOPED_TRACE(t.major);
        ASSERT_TRUE(relayed.count(t.major) && mirrored.count(t.major));
        const auto r = fields(texts[relayed[t.major]]);
        EXPECT_EQ(r.at("rtdp.from.id"), cam_id);
        EXPECT_EQ(r.at("rtdp.ctrl_link_id"), std::to_string(app.istream_own_id(ctrl)));
        // The mirror text, byte for byte: the stream's keys, then the relay's id, the receiver's
        // own id of its control link to the relay and the relay's id of the first stream link.
        EXPECT_EQ(
            texts[mirrored[t.major]],
            rtdp_cam::params_text({{"rtdp.type", "istream"},
                                   {"major", t.major},
                                   {"sub", t.sub},
                                   {"format", t.format},
                                   {"format_valid_len", std::to_string(t.format.size())},
                                   {"rtdp.mirror.id", relay_id},
                                   {"rtdp.mirror.ctrl_link_id", std::to_string(app.istream_own_id(ctrl))},
                                   {"rtdp.mirror.link_id", r.at("rtdp.from.link_id")}}));
    }
    // A key-frame request about the relayed video reaches the camera about its video stream.
    const std::string idr = rtdp_cam::params_text(
        {{"rtdp.event.type", "ctrl"},
         {"rtdp.event.sub", "idr"},
         {"rtdp.event.target.link_id", std::to_string(app.incoming_istream_peer_id(relayed["video"]))}});
    ASSERT_GT(app.send(ctrl, idr), 0);
    EXPECT_FALSE(camera.wait_for(line("ctrl", "sub", "idr"), 10000).line.empty()) << relay.dump();
    EXPECT_EQ(camera.wait_for(line("ctrl", "sub", "idr"), 0).get("major"), "video");

    // A second receiver: two watchers, so the mirrors go and the samples take the relay again.
    ASSERT_TRUE(test_support::eventually([&] {
        return app.incoming_istream_messages(mirrored["video"]).size() >= 10 &&
               app.incoming_istream_messages(mirrored["audio"]).size() >= 10;
    })) << camera.dump();
    ASSERT_TRUE(app2.start("1app0000000000000000000000000002", "127.0.0.1", 0));
    ASSERT_GE(app2.dial("127.0.0.1", port, channel_text("rtdp_recv")), 0);
    const netlab::event streamed = camera.wait_for(line("streamed", "channel", "relay"), 15000);
    ASSERT_FALSE(streamed.line.empty()) << camera.dump();
    for (const rtdp_cam::media_track &t : tracks) {
        SCOPED_TRACE(t.major);
        const size_t ri = relayed[t.major], mi = mirrored[t.major];
        EXPECT_TRUE(test_support::eventually([&] {
            return app.incoming_istream_messages(ri).size() + app.incoming_istream_messages(mi).size() >=
                   kSamples;
        })) << camera.dump();
        const std::vector<uint32_t> by_relay = sample_ids(app.incoming_istream_messages(ri));
        const std::vector<uint32_t> by_mirror = sample_ids(app.incoming_istream_messages(mi));
        ASSERT_FALSE(by_mirror.empty());
        const uint32_t first = by_mirror.front(), end = by_mirror.back() + 1;
        EXPECT_LT(end, kSamples) << "the mirror was never removed";
        std::vector<uint32_t> want_mirror, want_relay;
        for (uint32_t id = first; id < end; ++id) want_mirror.push_back(id);
        for (uint32_t id = 0; id < kSamples; ++id)
            if (id < first || id >= end) want_relay.push_back(id);
        EXPECT_EQ(by_mirror, want_mirror);
        EXPECT_EQ(by_relay, want_relay);
        EXPECT_EQ(streamed.num("mirror_" + t.major), int64_t(by_mirror.size()));
        // The camera told where it switched.
        EXPECT_EQ(camera.wait_for(line("mirror", "state", "connected"), 0).line.empty(), false);
        bool connected_at = false, removed_at = false;
        for (auto &e : camera.events()) {
            if (e.get("event") != "mirror" || e.get("major") != t.major) continue;
            connected_at = connected_at || (e.get("state") == "connected" && e.num("sample") == first);
            removed_at = removed_at || (e.get("state") == "removed" && e.num("sample") == end);
        }
        EXPECT_TRUE(connected_at && removed_at) << camera.dump();
    }
    EXPECT_EQ(camera.stop(), 0);
    EXPECT_EQ(relay.stop(), 0);
}

}  // namespace

// ---- The camera's live and replay roles, on loopback ---------------------------------------------

namespace {

TEST(RtdpPeerCamera, LoopAndReplayOptions) {
    rtdp_peer_options o;
    std::string err;
    ASSERT_EQ(rtdp_peer_parse({"camera", "--id", "c", "--port", "0"}, &o, &err), 0) << err;
    EXPECT_FALSE(o.loop);
    EXPECT_DOUBLE_EQ(o.replay_seconds, 6);
    ASSERT_EQ(
        rtdp_peer_parse({"camera", "--id", "c", "--port", "0", "--loop", "--replay-seconds", "2"}, &o, &err),
        0)
        << err;
    EXPECT_TRUE(o.loop);
    EXPECT_DOUBLE_EQ(o.replay_seconds, 2);
    for (const std::vector<std::string> &bad : std::vector<std::vector<std::string>>{
             {"camera", "--id", "c", "--port", "0", "--replay-seconds", "0"},
             {"camera", "--id", "c", "--port", "0", "--replay-seconds", "-1"},
             {"camera", "--id", "c", "--port", "0", "--replay-seconds", "2s"},
             {"camera", "--id", "c", "--port", "0", "--replay-seconds"},
             {"node", "--id", "n", "--port", "1", "--loop"},
             {"camera", "--id", "c", "--port", "0", "--wall-clock"},
             {"relay", "--id", "r", "--port", "1", "--camera", "c", "--replay-seconds", "2"},
         })
        EXPECT_EQ(rtdp_peer_parse(bad, &o, &err), -1) << ::testing::PrintToString(bad);
}

// A live stream of a camera that loops since the epoch starts at the key frame before the loop's
// point at that time, the audio at that key frame's time: 100 video samples at 50 fps (2 s, key
// every 50), audio of 1024 samples at 44.1 kHz (23.22 ms each).
TEST(RtdpPeerCamera, WallClockStartIsTheKeyFrameBeforeTheLoopsPoint) {
    const rtdp_cam::media_track video = rtdp_cam::synthetic_video(100, 50),
                                audio = rtdp_cam::synthetic_audio(40);
    const struct {
        uint64_t wall_ms;
        size_t video, audio;
    } cases[] = {
        {0, 0, 0},
        {999, 0, 0},
        {1000, 50, 43 % 40},
        {1999, 50, 43 % 40},
        {2000, 0, 0},
        {2000 * 1000 + 1500, 50, 43 % 40},
        {uint64_t(1) << 52, 0, 0},
    };
    for (const auto &c : cases) {
        const rtdp_cam::live_start at = rtdp_cam::live_start_at(video, audio, c.wall_ms);
        EXPECT_EQ(at.video, c.video) << c.wall_ms;
        EXPECT_EQ(at.audio, c.audio) << c.wall_ms;
        EXPECT_TRUE(video.samples[at.video].key) << c.wall_ms;
    }
    // Without video nothing moves; without audio the audio stays at its start.
    const rtdp_cam::live_start none = rtdp_cam::live_start_at(rtdp_cam::media_track{}, audio, 1500);
    EXPECT_EQ(none.video, 0u);
    EXPECT_EQ(none.audio, 0u);
    EXPECT_EQ(rtdp_cam::live_start_at(video, rtdp_cam::media_track{}, 1500).video, 50u);
    rtdp_peer_options o;
    std::string err;
    ASSERT_EQ(rtdp_peer_parse({"camera", "--id", "c", "--port", "0", "--loop", "--wall-clock"}, &o, &err), 0)
        << err;
    EXPECT_TRUE(o.wall_clock);
}

// An app stand-in that opens a receiving channel to the camera program with a source URL.
struct CameraViewer {
    rtdp_cam::camera app;
    int64_t ctrl = -1;
    bool open(uint16_t port, const std::string &path) {
        if (!app.start("1app0000000000000000000000000000", "127.0.0.1", 0)) return false;
        ctrl =
            app.dial("127.0.0.1", port,
                     rtdp_cam::params_text({{"rtdp.type", "channel"},
                                            {"rtdp.src", "rtdp://127.0.0.1:" + std::to_string(port) + path},
                                            {"rtdp.channel.class.from", "rtdp_recv"}}));
        return ctrl >= 0;
    }
    // The records of the stream link of that major (empty until it came).
    std::vector<std::string> records(const std::string &major) const {
        const std::vector<std::string> texts = app.incoming_istream_texts();
        for (size_t i = 0; i < texts.size(); ++i)
            if (fields(texts[i])["major"] == major) return app.incoming_istream_messages(i);
        return {};
    }
};

uint32_t stamp_of(const std::string &record) {
    uint32_t t = 0;
    if (record.size() >= 12) std::memcpy(&t, record.data() + 4, 4);
    return t;
}

// A live stream with --loop starts the media again with ids and stamps going on, and stops when
// the receiver closes its control link.
TEST(RtdpPeerCamera, LiveLoopGoesOnUntilTheReceiverLeaves) {
    loopback_program camera;
    ASSERT_TRUE(
        camera.start("live", {"camera", "--id", "1camera000000000000000000000000l", "--ip", "127.0.0.1",
                              "--port", "0", "--samples", "10", "--fps", "50", "--loop", "--seconds", "30"}));
    const uint16_t port = ready_port(camera);
    ASSERT_NE(port, 0) << camera.dump();
    CameraViewer viewer;
    ASSERT_TRUE(viewer.open(port, "/live/demo01"));
    const netlab::event ch = camera.wait_for(line("channel"), 10000);
    EXPECT_EQ(ch.get("role"), "live") << camera.dump();
    EXPECT_EQ(ch.get("src"), "rtdp://127.0.0.1:" + std::to_string(port) + "/live/demo01");
    ASSERT_TRUE(test_support::eventually([&] { return viewer.records("video").size() >= 25; }, 15000))
        << camera.dump();
    const std::vector<std::string> got = viewer.records("video");
    const rtdp_cam::media_track sent = rtdp_cam::synthetic_video(10, 50);
    for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(sample_ids({got[k]})[0], k);
        EXPECT_EQ(stamp_of(got[k]), 20 * k) << k;  // 10 samples of 20 ms a round
        EXPECT_EQ(got[k].substr(12), sent.samples[k % 10].payload) << k;
    }
    EXPECT_TRUE(camera.wait_for(line("streamed"), 0).line.empty()) << "a looping stream never ends";

    viewer.app.close_istream(viewer.ctrl);
    const netlab::event closed = camera.wait_for(line("closed", "by", "peer"), 10000);
    ASSERT_FALSE(closed.line.empty()) << camera.dump();
    EXPECT_EQ(closed.get("role"), "live");
    // Nothing more is sent once the camera noticed: what arrives stays within what it had sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(int64_t(viewer.records("video").size()), closed.num("video"));
    EXPECT_EQ(camera.stop(), 0);
}

// A camera whose control link carried many requests of its peer takes each one once (a "ctrl" line
// apiece), streaming on meanwhile, and ends within the 5 s that child_program::stop grants after
// SIGTERM. Its loop takes only the messages that came since its last turn: copying all of them each
// turn churned the heap for as long as the camera ran, and AddressSanitizer's leak check at exit
// walks the whole heap (after minutes of a session, over 5 s on a busy machine).
TEST(RtdpPeerCamera, ManyRequestsOnTheControlLinkAreTakenOnceAndTheCameraStillStops) {
    loopback_program camera;
    ASSERT_TRUE(camera.start(
        "requests", {"camera", "--id", "1camera000000000000000000000000q", "--ip", "127.0.0.1", "--port", "0",
                     "--samples", "10", "--fps", "50", "--loop", "--seconds", "120"}));
    const uint16_t port = ready_port(camera);
    ASSERT_NE(port, 0) << camera.dump();
    CameraViewer viewer;
    ASSERT_TRUE(viewer.open(port, "/live/demo01"));
    ASSERT_TRUE(test_support::eventually([&] { return viewer.app.istream_connected(viewer.ctrl); }, 15000));
    ASSERT_TRUE(test_support::eventually([&] { return !viewer.records("video").empty(); }, 15000))
        << camera.dump();
    // The requests, at most 256 of them unacknowledged at a time.
    constexpr int kRequests = 20000;
    const std::string request =
        rtdp_cam::params_text({{"rtdp.event.type", "ctrl"}, {"rtdp.event.sub", "idr"}});
    for (int k = 0; k < kRequests; ++k) {
        ASSERT_TRUE(
            test_support::eventually([&] { return viewer.app.istream_pending(viewer.ctrl) < 256; }, 30000))
            << k;
        ASSERT_GT(viewer.app.send(viewer.ctrl, request), 0) << k;
    }
    ASSERT_TRUE(
        test_support::eventually([&] { return viewer.app.istream_pending(viewer.ctrl) == 0; }, 30000));
    // The stream goes on meanwhile, and a while after the last request.
    const size_t before = viewer.records("video").size();
    ASSERT_TRUE(
        test_support::eventually([&] { return viewer.records("video").size() >= before + 100; }, 30000));
    EXPECT_EQ(camera.stop(), 0);
    size_t taken = 0;
    for (const netlab::event &e : camera.events()) taken += line("ctrl", "sub", "idr")(e);
    EXPECT_EQ(taken, size_t(kRequests));
}

// A replay sends the first --replay-seconds of the media once (repeating short media only with
// --loop), then closes the control link; the receiver's requests are printed.
TEST(RtdpPeerCamera, ReplaySendsItsSecondsOnceThenCloses) {
    struct Case {
        const char *samples;
        bool loop;
        size_t want_video;  // 1 s at 50 fps, or the whole media when shorter without --loop
    } cases[] = {{"100", false, 50}, {"20", false, 20}, {"20", true, 50}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.samples) + (c.loop ? " --loop" : ""));
        std::vector<std::string> args = {"camera", "--id",      "1camera000000000000000000000000r",
                                         "--ip",   "127.0.0.1", "--port",
                                         "0",      "--samples", c.samples,
                                         "--fps",  "50",        "--replay-seconds",
                                         "1",      "--seconds", "30"};
        if (c.loop) args.push_back("--loop");
        loopback_program camera;
        ASSERT_TRUE(camera.start("replay", args));
        const uint16_t port = ready_port(camera);
        ASSERT_NE(port, 0) << camera.dump();
        CameraViewer viewer;
        ASSERT_TRUE(viewer.open(port, "/replay/t1"));
        EXPECT_EQ(camera.wait_for(line("channel"), 10000).get("role"), "replay") << camera.dump();
        ASSERT_TRUE(test_support::eventually([&] { return viewer.app.istream_connected(viewer.ctrl); }));
        ASSERT_GT(viewer.app.send(viewer.ctrl, rtdp_cam::params_text({{"rtdp.event.type", "ctrl"},
                                                                      {"rtdp.event.sub", "play"}})),
                  0);
        EXPECT_FALSE(camera.wait_for(line("ctrl", "sub", "play"), 10000).line.empty()) << camera.dump();

        const netlab::event closed = camera.wait_for(line("closed", "by", "camera"), 15000);
        ASSERT_FALSE(closed.line.empty()) << camera.dump();
        EXPECT_EQ(closed.num("video"), int64_t(c.want_video));
        EXPECT_TRUE(test_support::eventually([&] { return viewer.app.istream_closed(viewer.ctrl); }, 10000));
        ASSERT_TRUE(
            test_support::eventually([&] { return viewer.records("video").size() >= c.want_video; }, 10000));
        std::vector<uint32_t> want;
        for (uint32_t k = 0; k < c.want_video; ++k) want.push_back(k);
        EXPECT_EQ(sample_ids(viewer.records("video")), want);
        EXPECT_EQ(camera.stop(), 0);
    }
}

}  // namespace
