#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "mcore/byte_order.h"
#include "mcore/digest.h"
#include "mcore/test_support.h"
#include "mp2pex/p2pex_test_support.h"

using namespace p2pex_test;

namespace {

// Silences the tunnel's log lines for a while.
struct quiet_log {
    int64_t saved;
    quiet_log() {
        printf_ex_on(*p2pex_proto_rtdp()->log, 1);
        saved = p2pex_proto_rtdp()->log->level.load();
        printf_ex_level_set("lib.mlib.mp2pex", 0);
    }
    ~quiet_log() { printf_ex_level_set("lib.mlib.mp2pex", saved); }
};

// `size` bytes that depend on `seed`.
std::string pattern(uint64_t size, uint64_t seed) {
    std::string s(size, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto &c : s) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = char(x >> 24);
    }
    return s;
}

// Two connected instances on the virtual network: alice opened a tunnel by address to bob.
struct pair_net {
    vnet v;
    node &b;
    node &a;
    uint16_t pb;
    p2pex_tunnel_cb *ta;
    p2pex_tunnel_cb *tb = nullptr;
    uint16_t pa = 0;
    explicit pair_net(uint64_t seed = 1, uint64_t a_uniform = 0, const std::string &host = "127.0.0.1")
        : v(seed),
          b(v.make("bob", true)),
          a(v.make("alice", false, 0, a_uniform)),
          pb(fixed_port(b.inst)),
          ta(open_tunnel(a.inst, pb, "", host)) {
        EXPECT_NE(ta, nullptr);
        EXPECT_TRUE(v.run_until([&] { return a.notes(1).size() == 1 && b.notes(1).size() == 1; }, 1000));
        tb = tunnel_of(b.inst, "alice");
        pa = locked([&] { return ta->socket ? ta->socket->local_port : uint16_t(0); });
        v.net.clear_frames();
    }
};

// A data frame as recorded by the network (unscrambled).
struct data_frame {
    uint64_t now;
    uint16_t seq, frag, plen;
    uint8_t flags;
};
std::vector<data_frame> data_frames(p2pex_impair &net, uint64_t dir, uint16_t port) {
    std::vector<data_frame> out;
    for (auto &f : net.frames(dir, port, p2pex_msg_data))
        out.push_back({f.now, f.seq, le_get16(f.plain.data() + 8), le_get16(f.plain.data() + 10), f.plain[1]});
    return out;
}

// ---- Fragments, numbers and lanes ---------------------------------------------------------------

TEST(P2pexDelivery, MessagesArriveWholeAndInOrderOnBothLanes) {
    pair_net p;
    const std::vector<uint64_t> sizes = {1, 1270, 1271, 65536, 1048576};
    std::vector<std::string> sent[2];
    for (int lane : {0, 1})
        for (size_t i = 0; i < sizes.size(); ++i) {
            sent[lane].push_back(pattern(sizes[i], lane * 100 + i));
            EXPECT_EQ(send_message(p.ta, sent[lane].back(), lane == 1, i), int64_t(sizes[i]));
        }
    ASSERT_TRUE(p.v.run_until([&] { return p.b.messages().size() == 2 * sizes.size(); }, 60000));
    // Each lane keeps its order.
    std::vector<std::string> got[2];
    for (auto &m : p.b.messages()) {
        EXPECT_EQ(m.tunnel, p.tb);
        const int lane = std::find(sent[1].begin(), sent[1].end(), m.data) != sent[1].end() ? 1 : 0;
        got[lane].push_back(m.data);
    }
    EXPECT_TRUE(got[0] == sent[0]);
    EXPECT_TRUE(got[1] == sent[1]);

    // First transmissions: numbers from 2 (0x8002), one fragment for 1 and 1270 bytes, two for 1271.
    for (int lane : {0, 1}) {
        std::vector<data_frame> firsts;
        std::set<uint16_t> seen;
        for (auto &d : data_frames(p.v.net, p2pex_dir_send, p.pa))
            if (bool(d.frag & 0x8000) == (lane == 1) && seen.insert(d.frag).second) firsts.push_back(d);
        ASSERT_GE(firsts.size(), 4u);
        const uint16_t base = lane ? 0x8000 : 0;
        EXPECT_EQ(firsts[0].frag, base + 2);
        const std::vector<std::pair<uint8_t, uint16_t>> want = {{0xC0, 1}, {0xC0, 1270}, {0x80, 1270}, {0x40, 1}};
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(firsts[i].flags & 0xC0, want[i].first) << lane << " " << i;
            EXPECT_EQ(firsts[i].plen, want[i].second) << lane << " " << i;
            EXPECT_EQ(firsts[i].frag, base + 2 + i);
        }
        size_t frags = 0;
        for (uint64_t s : sizes) frags += (s + 1269) / 1270;
        EXPECT_EQ(firsts.size(), frags);
    }
}

}  // namespace
