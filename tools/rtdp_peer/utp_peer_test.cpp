// The stand-in peer on the utp tunnel (`--proto utp`): its options, and real processes in network
// namespaces meeting directly, through a proxy, behind NATs and on one LAN. No utp peer ever sends
// a datagram to 100.100.100.100 (an ephemeral socket learns its port from the system).
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "rtdp_peer.h"
#include "tools/netlab/netlab.h"

namespace {

// Checks the peer program at two levels: its argument parser in-process, then real peer processes
// in network namespaces. A namespace test builds its topology in utp_lab and starts the listening
// side first; where a proxy introduces the peers, B must be registered before another node asks
// for it. Processes report through event lines: wait_for yields the index of a matching line or a
// negative number, and line_of turns that into the event to check. Tests that look for the probe
// set up the counters before any peer starts and read them after all have stopped.
TEST(UtpPeerOptions, ProtoSelectsTheTunnelForProxiesAndNodes) {
    rtdp_peer_options o;
    std::string err;
    EXPECT_EQ(o.proto, "rtdp");
    ASSERT_EQ(rtdp_peer_parse({"proxy", "--proto", "utp", "--port", "9100", "--id", "P"}, &o, &err), 0)
        << err;
    EXPECT_EQ(o.proto, "utp");
    ASSERT_EQ(
        rtdp_peer_parse({"node", "--proto", "utp", "--id", "a", "--register", "198.18.0.1:9100", "--connect",
                         "b", "--via", "198.18.0.1:9100", "--reconnect", "1", "--local-ip", "198.19.1.2"},
                        &o, &err),
        0)
        << err;
    EXPECT_EQ(o.proto, "utp");
    ASSERT_EQ(
        rtdp_peer_parse({"node", "--proto", "rtdp", "--id", "a", "--to", "h:2", "--send", "9"}, &o, &err), 0)
        << err;
    ASSERT_EQ(rtdp_peer_parse({"node", "--proto", "utp", "--id", "a", "--to", "h:2", "--send", "9",
                               "--backlog", "70000", "--uniform"},
                              &o, &err),
              0)
        << err;
    EXPECT_EQ(o.send, 9u);
    EXPECT_EQ(o.backlog, 70000u);
    EXPECT_TRUE(o.uniform);
    ASSERT_EQ(rtdp_peer_parse({"node", "--proto", "utp", "--tcp", "--id", "a", "--port", "9"}, &o, &err), 0)
        << err;
    EXPECT_TRUE(o.tcp);
    ASSERT_EQ(
        rtdp_peer_parse({"node", "--proto", "utp", "--id", "a", "--to", "h:2", "--send", "9", "--links", "3"},
                        &o, &err),
        0)
        << err;
    EXPECT_EQ(o.links, 3);
    ASSERT_EQ(
        rtdp_peer_parse({"node", "--proto", "utp", "--id", "a", "--register", "h:2", "--forward", "B,ack"},
                        &o, &err),
        0)
        << err;
    // "B,ack" splits at the comma: the id in front, the request for an answer behind it.
    EXPECT_EQ(o.forward_id, "B");
    EXPECT_TRUE(o.forward_ack);
    ASSERT_EQ(rtdp_peer_parse({"node", "--proto", "utp", "--id", "a", "--register", "h:2", "--forward", "B"},
                              &o, &err),
              0)
        << err;
    // The options object still holds true from the "B,ack" parse above, so this shows that a plain
    // id switches the flag off again.
    EXPECT_FALSE(o.forward_ack);
    // The media roles speak the utp family's texts on the utp tunnel.
    ASSERT_EQ(
        rtdp_peer_parse({"camera", "--proto", "utp", "--id", "c", "--port", "9", "--relay", "h:2"}, &o, &err),
        0)
        << err;
    EXPECT_EQ(o.proto, "utp");
    EXPECT_EQ(o.relay_port, 2);
    ASSERT_EQ(
        rtdp_peer_parse({"relay", "--proto", "utp", "--id", "r", "--port", "9", "--camera", "c"}, &o, &err),
        0)
        << err;
    EXPECT_EQ(o.proto, "utp");
    EXPECT_EQ(o.camera_id, "c");
    // Several rows are a command line accepted above with one thing changed, such as --forward
    // without --register or with a word other than ack behind the comma, so a wrong acceptance
    // points at that rule.
    const std::vector<std::vector<std::string>> bad = {
        {"node", "--proto", "tcp", "--id", "a"},
        {"node", "--proto"},
        {"node", "--proto", "utp", "--id", "a", "--to", "h:2", "--forward", "B"},  // no registration
        {"node", "--id", "a", "--register", "h:2", "--forward", "B"},              // rtdp
        {"node", "--proto", "utp", "--id", "a", "--register", "h:2", "--forward", "B,now"},
        {"node", "--proto", "utp", "--id", "a", "--register", "h:2", "--forward", ",ack"},
        {"proxy", "--proto", "utp", "--id", "p", "--port", "9", "--forward", "B"},
        {"node", "--proto", "utp", "--id", "a", "--send", "9"},  // to whom?
        {"node", "--proto", "utp", "--tcp", "--id", "a", "--to", "h:2"},
        {"camera", "--proto", "utp", "--id", "c", "--port", "9", "--register", "h:2"},
        {"relay", "--proto", "utp", "--id", "r", "--port", "9"},  // passes nothing on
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

// Has to agree with the --ip and --port the tests give the proxy and with its host number 1 in
// add_public, or no node can register.
constexpr const char *kProxy = "198.18.0.1:9100";

// A lab whose every namespace counts datagrams to 100.100.100.100 (a probe some peers send to
// learn their port): hosts what they send, NATs what they forward.
struct utp_lab {
    netlab::lab lab;
    // The namespaces added through the wrappers below; one added on lab directly would be neither
    // counted nor checked.
    std::vector<std::string> hosts;
    void add_public(const std::string &name, int host) {
        lab.add_public(name, host);
        hosts.push_back(name);
    }
    void add_nat(const std::string &name, int side, netlab::nat_kind kind) {
        lab.add_nat(name, side, kind);
        hosts.push_back(name);
    }
    void add_lan(const std::string &name, const std::string &nat, int host) {
        lab.add_lan(name, nat, host);
        hosts.push_back(name);
    }
    // Call after the last add_* and before the first peer: it reaches only the names in hosts so
    // far, and expect_no_probe reads a counter on each of them.
    void count_probes() {
        for (const std::string &h : hosts) lab.add_counter(h, "probe", "ip daddr 100.100.100.100");
    }
    void expect_no_probe() {
        for (const std::string &h : hosts) EXPECT_EQ(lab.read_counter(h, "probe").packets, 0u) << h;
    }
    // The stand-in peer on utp in a host of the lab; waits for its "ready" line.
    netlab::process &peer(const std::string &host, std::vector<std::string> args) {
        // The role has to stay the first argument after the program path: {"node", "--id", "B"}
        // becomes path, node, --proto, utp, --id, B. args must therefore hold at least the role.
        args.insert(args.begin() + 1, {"--proto", "utp"});
        args.insert(args.begin(), RTDP_PEER_PATH);
        netlab::process &p = lab.start(host, args);
        // EXPECT rather than ASSERT, because a fatal assertion needs a void function and this one
        // returns the process. A peer that never gets ready fails the test but is still handed
        // back.
        EXPECT_GE(p.wait_for([](const event &e) { return e.get("event") == "ready"; }, 5000), 0)
            << host << ": " << p.errors();
        return p;
    }
};

// An empty tunnel matches any line with that event name. Both strings are captured by value, since
// the predicate outlives the arguments it was built from.
auto is(const std::string &ev, const std::string &tunnel = "") {
    return [ev, tunnel](const event &e) {
        return e.get("event") == ev && (tunnel.empty() || e.get("tunnel") == tunnel);
    };
}

std::string ip_of(const std::string &hostport) {
    // Cuts at the last colon, so "host:9200" gives "host"; without a colon the whole string comes
    // back.
    return hostport.substr(0, hostport.rfind(':'));
}

event line_of(netlab::process &p, int64_t i) {
    auto all = p.events();
    // A wait that timed out (a negative index) becomes an empty event, so callers can test
    // line.empty() or let a comparison fail with a dump instead of reading out of range.
    return i >= 0 && size_t(i) < all.size() ? all[size_t(i)] : event{};
}

std::string dump(netlab::process &p) {
    std::string out = p.name() + ":\n";
    for (auto &l : p.lines()) out += "  " + l + "\n";
    return out + p.errors();
}

void stop_cleanly(netlab::process &p) {
    EXPECT_EQ(p.stop(5000), 0) << p.name() << ": " << p.errors();
    // The process has ended by now, so its "exit" line must already be there and the wait gets 0
    // ms.
    EXPECT_GE(p.wait_for(is("exit"), 0), 0) << p.name();
}

// B listens on a known port and is also registered, so A1 can dial it by address while A2 gives
// only its id and goes through the proxy.
TEST(UtpPeerNetns, PublicPeersConnectByAddressAndThroughTheProxy) {
    NEEDS_NAMESPACES();
    utp_lab l;
    l.add_public("proxy", 1);
    l.add_public("a", 10);
    l.add_public("b", 11);
    ASSERT_TRUE(l.lab.ok()) << l.lab.last_error();
    l.count_probes();
    netlab::process &p = l.peer("proxy", {"proxy", "--ip", "198.18.0.1", "--port", "9100", "--id", "P"});
    netlab::process &b = l.peer(
        "b", {"node", "--id", "B", "--port", "9200", "--register", kProxy, "--local-ip", "198.18.0.11"});
    // A2's request can only succeed once the proxy has a tunnel to B.
    ASSERT_GE(b.wait_for(is("connected", "register"), 5000), 0) << dump(b);

    netlab::process &a1 =
        l.peer("a", {"node", "--id", "A1", "--to", "198.18.0.11:9200", "--local-ip", "198.18.0.10"});
    const event c1 = line_of(a1, a1.wait_for(is("connected", "connect"), 5000));
    EXPECT_EQ(c1.get("remote"), "198.18.0.11:9200") << dump(a1);
    EXPECT_EQ(c1.get("peer"), "B");

    netlab::process &a2 = l.peer("a", {"node", "--id", "A2", "--register", kProxy, "--connect", "B", "--via",
                                       kProxy, "--local-ip", "198.18.0.10"});
    const event c2 = line_of(a2, a2.wait_for(is("connected", "connect"), 5000));
    EXPECT_EQ(ip_of(c2.get("remote")), "198.18.0.11") << dump(a2);
    EXPECT_EQ(c2.get("peer"), "B");
    // The proxy's own line shows that A2's request passed through it and which public address it
    // saw for A2.
    const event relay = line_of(
        p,
        p.wait_for([](const event &e) { return e.get("event") == "relay" && e.get("from") == "A2"; }, 2000));
    EXPECT_EQ(relay.num("forward_count"), 1) << dump(p);
    EXPECT_EQ(ip_of(relay.get("public")), "198.18.0.10");
    EXPECT_GE(
        b.wait_for([](const event &e) { return e.get("event") == "connected" && e.get("peer") == "A2"; },
                   5000),
        0);
    // The nodes stop before the proxy they are registered at; the counters are read last, so they
    // cover the shutdown too.
    for (netlab::process *x : {&a1, &a2, &b, &p}) stop_cleanly(*x);
    l.expect_no_probe();
}

// A paced transfer behind a port-preserving NAT that drops 5 % both ways, and the same bytes
// over TCP: both arrive checked (order, size, CRC-32), the tunnel sending some again.
TEST(UtpPeerNetns, CheckedTransferThroughALossyNatPacedAndByTcp) {
    NEEDS_NAMESPACES();
    utp_lab l;
    l.add_public("b", 10);
    l.add_nat("natA", 1, netlab::nat_kind::port_preserving);
    l.add_lan("a", "natA", 2);
    // Set before any process starts, so the handshakes meet the loss as well as the data.
    l.lab.set_drop("natA", 5);
    ASSERT_TRUE(l.lab.ok()) << l.lab.last_error();
    const std::string bytes = "3000000";
    netlab::process &b = l.peer("b", {"node", "--id", "B", "--port", "9200", "--local-ip", "198.18.0.10"});
    netlab::process &bt = l.peer("b", {"node", "--tcp", "--id", "BT", "--port", "9300"});
    netlab::process &a = l.peer("a", {"node", "--id", "A", "--to", "198.18.0.10:9200", "--send", bytes,
                                      "--uniform", "--local-ip", "198.19.1.2"});
    // Started on the lab directly, so --proto is spelled out and no "ready" line is awaited.
    netlab::process &at = l.lab.start("a", {RTDP_PEER_PATH, "node", "--proto", "utp", "--tcp", "--id", "AT",
                                            "--to", "198.18.0.10:9300", "--send", bytes});
    for (netlab::process *rx : {&b, &bt}) {
        const event got = line_of(*rx, rx->wait_for(is("received"), 40000));
        ASSERT_FALSE(got.line.empty()) << dump(*rx) << dump(a) << dump(at);
        EXPECT_EQ(got.get("bytes"), bytes) << rx->name();
        EXPECT_EQ(got.num("bad"), 0) << rx->name();
    }
    const event sent = line_of(a, a.wait_for(is("sent"), 10000));
    ASSERT_FALSE(sent.line.empty()) << dump(a);
    EXPECT_EQ(sent.get("bytes"), bytes);
    // At about 1400 bytes a datagram, 3,000,000 bytes take over 2100 datagrams and 5 % of those is
    // over 100, so a run without a single repeat isn't plausible.
    EXPECT_GT(sent.num("retransmissions"), 0) << "the NAT drops 5 %";
    // The sender's progress shows its estimator (the tunnel's progress lines, one of them just
    // before "sent" however short the transfer; others may come before them).
    const int64_t tunnel_progress = a.wait_for(
        [](const netlab::event &e) { return e.get("event") == "progress" && e.num("rate_kbps") >= 0; }, 0);
    ASSERT_GE(tunnel_progress, 0) << dump(a);
    EXPECT_GT(line_of(a, tunnel_progress).num("rate_kbps"), 0) << dump(a);
    for (netlab::process *x : {&a, &b}) stop_cleanly(*x);
    // The TCP sender is stopped only after it has reported its own end; the receiver's line alone
    // doesn't show that.
    EXPECT_GE(at.wait_for(is("sent"), 10000), 0) << dump(at);
    for (netlab::process *x : {&at, &bt}) stop_cleanly(*x);
}

// Neither node is told the other's address: A knows B's id, and the proxy, which both can reach,
// brings them together.
TEST(UtpPeerNetns, PortPreservingNatsConnectToEachOthersPublicAddress) {
    NEEDS_NAMESPACES();
    utp_lab l;
    l.add_public("proxy", 1);
    // Addresses follow from these numbers: the NAT of side n gets public host n + 1, and its LAN
    // hosts sit in subnet n. The literals below rely on that.
    l.add_nat("natA", 1, netlab::nat_kind::port_preserving);
    l.add_nat("natB", 2, netlab::nat_kind::port_preserving);
    l.add_lan("a", "natA", 2);
    l.add_lan("b", "natB", 2);
    ASSERT_TRUE(l.lab.ok()) << l.lab.last_error();
    l.count_probes();
    netlab::process &p = l.peer("proxy", {"proxy", "--ip", "198.18.0.1", "--port", "9100", "--id", "P"});
    netlab::process &b = l.peer("b", {"node", "--id", "B", "--register", kProxy, "--local-ip", "198.19.2.2"});
    const event breg = line_of(b, b.wait_for(is("connected", "register"), 5000));
    ASSERT_FALSE(breg.line.empty()) << dump(b);
    netlab::process &a = l.peer("a", {"node", "--id", "A", "--register", kProxy, "--connect", "B", "--via",
                                      kProxy, "--local-ip", "198.19.1.2"});
    const event ac = line_of(a, a.wait_for(is("connected", "connect"), 5000));
    ASSERT_FALSE(ac.line.empty()) << dump(a) << dump(b) << dump(p);
    // Bounds the time A itself reports, so a connection that succeeds only after long retries
    // fails the test.
    EXPECT_LE(ac.num("ms"), 3000);
    // A port-preserving NAT keeps the socket's port: B is reached at natB's address with it.
    EXPECT_EQ(ac.get("remote"), "198.18.0.3:" + breg.get("local_port"));
    // B asked for nobody, so its end of the tunnel is labelled "accepted"; it sees natA's public
    // address, not A's private one.
    const event bc = line_of(b, b.wait_for(is("connected", "accepted"), 5000));
    EXPECT_EQ(ip_of(bc.get("remote")), "198.18.0.2") << dump(b);
    for (netlab::process *x : {&a, &b, &p}) stop_cleanly(*x);
    l.expect_no_probe();
}

TEST(UtpPeerNetns, PeersBehindOneNatMeetOnTheirLan) {
    NEEDS_NAMESPACES();
    utp_lab l;
    l.add_public("proxy", 1);
    l.add_nat("natA", 1, netlab::nat_kind::port_preserving);
    l.add_lan("a", "natA", 2);
    l.add_lan("b", "natA", 3);
    ASSERT_TRUE(l.lab.ok()) << l.lab.last_error();
    l.count_probes();
    netlab::process &p = l.peer("proxy", {"proxy", "--ip", "198.18.0.1", "--port", "9100", "--id", "P"});
    // --local-ip carries the private address at which A is expected to reach B.
    netlab::process &b = l.peer("b", {"node", "--id", "B", "--register", kProxy, "--local-ip", "198.19.1.3"});
    const event breg = line_of(b, b.wait_for(is("connected", "register"), 5000));
    ASSERT_FALSE(breg.line.empty()) << dump(b);
    netlab::process &a = l.peer("a", {"node", "--id", "A", "--register", kProxy, "--connect", "B", "--via",
                                      kProxy, "--local-ip", "198.19.1.2"});
    const event ac = line_of(a, a.wait_for(is("connected", "connect"), 5000));
    // The private addresses meet (connect kind 3), not the NAT's.
    EXPECT_EQ(ac.get("remote"), "198.19.1.3:" + breg.get("local_port")) << dump(a);
    const event bc = line_of(b, b.wait_for(is("connected", "accepted"), 5000));
    EXPECT_EQ(ip_of(bc.get("remote")), "198.19.1.2") << dump(b);
    for (netlab::process *x : {&a, &b, &p}) stop_cleanly(*x);
    l.expect_no_probe();
}

// Three links over one utp tunnel between peers behind NATs that met through the proxy: each
// link's 2 MB arrive checked (order, size, CRC-32) through a NAT that drops 2 %.
TEST(UtpPeerNetns, ThreeLinksThroughNatsAndTheProxyArriveChecked) {
    NEEDS_NAMESPACES();
    utp_lab l;
    l.add_public("proxy", 1);
    l.add_nat("natA", 1, netlab::nat_kind::port_preserving);
    l.add_nat("natB", 2, netlab::nat_kind::port_preserving);
    l.add_lan("a", "natA", 2);
    l.add_lan("b", "natB", 2);
    l.lab.set_drop("natA", 2);
    ASSERT_TRUE(l.lab.ok()) << l.lab.last_error();
    netlab::process &p = l.peer("proxy", {"proxy", "--ip", "198.18.0.1", "--port", "9100", "--id", "P"});
    // B is given --links 1, yet the checks below expect all three of A's links to arrive here.
    netlab::process &b =
        l.peer("b", {"node", "--id", "B", "--register", kProxy, "--local-ip", "198.19.2.2", "--links", "1"});
    ASSERT_GE(b.wait_for(is("connected", "register"), 5000), 0) << dump(b);
    netlab::process &a =
        l.peer("a", {"node", "--id", "A", "--register", kProxy, "--connect", "B", "--via", kProxy,
                     "--local-ip", "198.19.1.2", "--send", "6000000", "--links", "3"});
    // A "sent" line may name a link; the one without a link carries the total for all three.
    const event all = line_of(
        a,
        a.wait_for([](const event &e) { return e.get("event") == "sent" && e.get("link").empty(); }, 40000));
    ASSERT_FALSE(all.line.empty()) << dump(a) << dump(b) << dump(p);
    EXPECT_EQ(all.get("bytes"), "6000000");
    EXPECT_GT(all.num("retransmissions"), 0) << "the NAT drops 2 %";
    // Filled from A's connected lines and keyed by link number, so the comparisons also catch a
    // missing or an extra link.
    std::map<std::string, std::string> lanes, ids;
    for (const event &e : a.events())
        if (e.get("event") == "link" && e.get("state") == "connected") {
            lanes[e.get("link")] = e.get("lane");
            ids[e.get("link")] = e.get("id");
        }
    EXPECT_EQ(lanes, (std::map<std::string, std::string>{{"0", "urgent"}, {"1", "normal"}, {"2", "urgent"}}));
    // "A" is the smaller id: its links carry no side bit.
    EXPECT_EQ(ids, (std::map<std::string, std::string>{
                       {"0", "0x80000001"}, {"1", "0x80000002"}, {"2", "0x80000003"}}));
    int64_t at = -1;
    for (int k = 0; k < 3; ++k) {
        // Each search starts one past the last hit, the first at 0, so three separate "received"
        // lines are needed; searching from 0 each time would find the same line again.
        at = b.wait_for(is("received"), 10000, size_t(at + 1));
        ASSERT_GE(at, 0) << dump(b);
    }
    std::map<std::string, int64_t> received;
    for (const event &e : b.events()) {
        if (e.get("event") != "received") continue;
        EXPECT_EQ(e.num("bad"), 0) << e.line;
        // 6,000,000 bytes over 3 links make 2,000,000 each. Keying by link shows that the lines
        // came from three different links.
        received[e.get("link")] = e.num("bytes");
    }
    EXPECT_EQ(received, (std::map<std::string, int64_t>{{"0", 2000000}, {"1", 2000000}, {"2", 2000000}}));
    for (netlab::process *x : {&a, &b, &p}) stop_cleanly(*x);
}

// Forwards between registered nodes through the proxy: delivered and answered when asked, and
// "to.offline" for a peer the proxy has no tunnel to.
TEST(UtpPeerNetns, ForwardsTravelThroughTheProxyAndAreAnswered) {
    NEEDS_NAMESPACES();
    utp_lab l;
    l.add_public("proxy", 1);
    l.add_public("a", 10);
    l.add_nat("natB", 2, netlab::nat_kind::port_preserving);
    l.add_lan("b", "natB", 2);
    ASSERT_TRUE(l.lab.ok()) << l.lab.last_error();
    netlab::process &p = l.peer("proxy", {"proxy", "--ip", "198.18.0.1", "--port", "9100", "--id", "P"});
    netlab::process &b = l.peer("b", {"node", "--id", "B", "--register", kProxy, "--local-ip", "198.19.2.2"});
    // Without this wait the forward could reach the proxy before B has a tunnel there and be
    // answered "to.offline".
    ASSERT_GE(b.wait_for(is("connected", "register"), 5000), 0) << dump(b);
    netlab::process &a = l.peer("a", {"node", "--id", "A", "--register", kProxy, "--forward", "B,ack"});
    const event sent = line_of(a, a.wait_for(is("forward"), 5000));
    ASSERT_FALSE(sent.line.empty()) << dump(a);
    EXPECT_EQ(sent.num("result"), 0);
    const event got = line_of(b, b.wait_for(is("forwarded"), 5000));
    ASSERT_FALSE(got.line.empty()) << dump(b) << dump(p);
    EXPECT_EQ(got.get("from"), "A");
    // The payload is expected to be "forward from " and the sender's id, 14 bytes for A.
    EXPECT_EQ(got.num("bytes"), int64_t(std::string("forward from A").size()));
    const event ack = line_of(a, a.wait_for(is("forward_ack"), 5000));
    ASSERT_FALSE(ack.line.empty()) << dump(a) << dump(p);
    EXPECT_EQ(ack.get("from"), "B");
    // An empty result stands for delivery; a failure carries a word, as for A2 below.
    EXPECT_EQ(ack.get("result"), "");
    EXPECT_EQ(ack.get("cookie"), "7274647070656572");  // "rtdppeer", unchanged through the proxy
    // C is never started. A2 doesn't ask for an ack, yet an answer is expected all the same: a
    // failure is reported unasked.
    netlab::process &a2 = l.peer("a", {"node", "--id", "A2", "--register", kProxy, "--forward", "C"});
    const event offline = line_of(a2, a2.wait_for(is("forward_ack"), 5000));
    ASSERT_FALSE(offline.line.empty()) << dump(a2) << dump(p);
    EXPECT_EQ(offline.get("from"), "C");
    EXPECT_EQ(offline.get("result"), "to.offline");
    for (netlab::process *x : {&a, &a2, &b, &p}) stop_cleanly(*x);
}

// Minutes of real time at worst: labelled slow, out of the usual run.
TEST(SlowUtpPeerNetns, RandomPortNatsFallBackThroughTheProxyAndGiveUp) {
    NEEDS_NAMESPACES();
    utp_lab l;
    l.add_public("proxy", 1);
    // With random ports, the mapping the proxy sees doesn't tell which port the NAT will use
    // towards the other peer, so no direct connection is expected.
    l.add_nat("natA", 1, netlab::nat_kind::random);
    l.add_nat("natB", 2, netlab::nat_kind::random);
    l.add_lan("a", "natA", 2);
    l.add_lan("b", "natB", 2);
    ASSERT_TRUE(l.lab.ok()) << l.lab.last_error();
    l.count_probes();
    netlab::process &p = l.peer("proxy", {"proxy", "--ip", "198.18.0.1", "--port", "9100", "--id", "P"});
    netlab::process &b = l.peer("b", {"node", "--id", "B", "--register", kProxy, "--local-ip", "198.19.2.2"});
    ASSERT_GE(b.wait_for(is("connected", "register"), 5000), 0) << dump(b);
    // Taken before A starts, so ms() measures one 30 s budget shared by the checks on both nodes.
    const auto t0 = std::chrono::steady_clock::now();
    auto ms = [&] {
        return int64_t(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                .count());
    };
    netlab::process &a = l.peer("a", {"node", "--id", "A", "--register", kProxy, "--connect", "B", "--via",
                                      kProxy, "--local-ip", "198.19.1.2"});
    const event ac = line_of(a, a.wait_for(is("closed", "connect"), 30000));
    ASSERT_FALSE(ac.line.empty()) << "A never gave up\n" << dump(a);
    EXPECT_EQ(ac.num("reason"), 0);
    EXPECT_LE(ms(), 30000);
    // Counts A's requests that reached the proxy with request_new_port set to 1; at least one must
    // appear before A gives up.
    size_t fallbacks = 0;
    for (auto &e : p.events())
        if (e.get("event") == "relay" && e.get("from") == "A" && e.num("request_new_port") == 1) ++fallbacks;
    EXPECT_GE(fallbacks, 1u) << dump(p);
    // B ends every tunnel A's attempts made there.
    int64_t at = -1;
    // The first attempt and each fallback are expected to leave a tunnel at B, so 2 fallbacks call
    // for 3 closed lines. Each wait gets what is left of the 30 s, never less than 0: at 22,000 ms
    // that is 8000.
    for (size_t i = 0; i <= fallbacks; ++i)
        at = b.wait_for(is("closed", "accepted"), std::max<int64_t>(0, 30000 - ms()), size_t(at + 1));
    EXPECT_GE(at, 0) << "B did not end its tunnels within 30 s\n" << dump(b);
    // A zero wait over the lines A has printed: giving up must not have been preceded by a
    // connection.
    EXPECT_EQ(a.wait_for(is("connected", "connect"), 0), -1);
    for (netlab::process *x : {&a, &b, &p}) stop_cleanly(*x);
    l.expect_no_probe();
}

}  // namespace
