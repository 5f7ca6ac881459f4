// Link messages as the link manager of a connected tunnel receives them. The instance ("fuzzed",
// the side with the smaller p2pid, so the peer's ids carry bit 30) has a tunnel to "peer-c" with two links of
// its own: 0x80000001 waiting for its connect_ack with two messages queued, and 0x80000002 likewise empty.
// Invitations are accepted when their connect data starts with 'A' (left offered otherwise); a received data
// message starting with 'D' destroys its link from the data callback, one starting with 'S' is
// sent back from there. Every datagram the instance sends is dropped by its filter. The instance is
// kept from one input to the next: each input opens the tunnel anew and closes it at its end, on a
// clock set back to its start. Input: records
//   [selector][length, 16-bit little-endian][link message]
// where an odd selector instead advances the clock by (selector >> 1) x 100 ms and runs a step.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "mcore/byte_order.h"
#include "mcore/fuzz_support.h"
#include "mp2pex/p2pex_fuzz_support.h"
#include "mp2pex/p2pex_internal.h"
#include "mtunnel/tunnel_fuzz_support.h"

namespace {

const p2pex_addr kPeer = p2pex_addr_make(0x7F000002, 5000);

std::vector<uint8_t> peer_connect() {
    return p2pex_fuzz::peer_connect("peer-c", kPeer);
}

volatile uint8_t g_sink;

void on_data(p2pex_link_cb *link, void *, const void *data, uint64_t len) {
    const auto *d = static_cast<const uint8_t *>(data);
    uint8_t x = 0;
    for (uint64_t i = 0; i < len; ++i) x ^= d[i];
    g_sink = x;
    if (len && d[0] == 'D') p2pex_link_destroy(link);
    if (len && d[0] == 'S') p2pex_link_send(link, data, len, nullptr, 0);
}

void on_notify(p2pex_link_cb *, void *, const p2pex_link_notify *n) {
    g_sink = uint8_t(n->type);
}

void on_link_create(void *, p2pex_link_cb *link, const void *data, uint64_t len) {
    if (len == 0 || static_cast<const uint8_t *>(data)[0] != 'A') return;
    p2pex_link_accept_param a{};
    a.link = link;
    a.on_data = on_data;
    a.on_notify = on_notify;
    a.min_bps = 64;
    a.max_bps = 512;
    p2pex_link_accept(&a);
}

// The instance lives from one input to the next (mtunnel/tunnel_fuzz_support.h); one that could
// not be brought back to its first state is freed and made anew. Null when none can be made.
p2pex_cb *g_inst = nullptr;

p2pex_cb *instance() {
    const p2pex_proto *P = p2pex_proto_rtdp();
    p2pex_fuzz::g_now = 5000000;
    if (g_inst) {
        std::lock_guard<std::mutex> g(P->module->lock);
        if (mtunnel_fuzz::clean(P, g_inst, 1)) {
            mtunnel_fuzz::take_clock(g_inst);
            return g_inst;
        }
    }
    if (g_inst) p2pex_destroy(g_inst);
    p2pex_seams seams;
    int64_t port;
    p2pex_param prm = p2pex_fuzz::fuzzed_instance(seams, port);
    prm.on_link_create = on_link_create;
    g_inst = p2pex_create(&prm);
    return g_inst;
}

// Ends the input's tunnels (their managers and links with them) and runs passes until the
// records are freed.
void close_tunnels(p2pex_cb *inst) {
    const p2pex_proto *P = p2pex_proto_rtdp();
    {
        std::lock_guard<std::mutex> g(P->module->lock);
        mtunnel_fuzz::end_tunnels(inst);
    }
    for (int i = 0; i < 4; ++i) {
        p2pex_wait(inst);
        std::lock_guard<std::mutex> g(P->module->lock);
        if (mtunnel_fuzz::clean(P, inst, 1)) break;
    }
}

// A step of the instance; one with nothing to do only takes the clock's time, and that is all it
// does here (the wait on the socket alone would take longer than most steps).
void step(p2pex_cb *inst) {
    {
        std::lock_guard<std::mutex> g(p2pex_proto_rtdp()->module->lock);
        if (mtunnel_fuzz::idle(inst, p2pex_fuzz::g_now)) {
            mtunnel_fuzz::take_clock(inst);
            return;
        }
    }
    p2pex_wait(inst);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    const p2pex_proto *P = p2pex_proto_rtdp();
    std::mutex &lock = P->module->lock;
    // An input without a record makes its instance anew and frees it at its end, tunnel and all
    // (then makes the one of the inputs after it): making and freeing it stay covered.
    const bool whole = size < 3;
    if (whole && g_inst) {
        p2pex_destroy(g_inst);
        g_inst = nullptr;
    }
    p2pex_cb *inst = instance();
    if (!inst) return 0;
    p2pex_link_manage_cb *m = nullptr;
    {
        std::lock_guard<std::mutex> g(lock);
        const std::vector<uint8_t> c = peer_connect();
        p2pex__deliver(inst->sockets.begin()->second, &kPeer, c.data(), c.size());
        auto it = inst->tunnels.find("peer-c");
        if (it != inst->tunnels.end()) m = p2pex__tunnel(it->second)->link_manager;
    }
    if (m) {
        for (int k = 0; k < 2; ++k) {
            p2pex_link_param lp{};
            lp.manager = m;
            lp.on_data = on_data;
            lp.on_notify = on_notify;
            lp.min_bps = k ? 0 : 64;
            lp.max_bps = k ? 0 : 1024;
            lp.option = uint32_t(k);
            p2pex_link_cb *l = p2pex_link_create(&lp);
            if (l && k == 0) {
                p2pex_link_send(l, "queued", 6, nullptr, 0);
                p2pex_link_send(l, "behind", 6, "it", 2);
            }
        }
    }
    size_t pos = 0;
    while (m && pos + 3 <= size) {
        const uint8_t sel = data[pos];
        const size_t len = le_get16(data + pos + 1);
        pos += 3;
        if (sel & 1) {
            p2pex_fuzz::g_now += uint64_t(sel >> 1) * 100;
            step(inst);
            continue;
        }
        const size_t n = len < size - pos ? len : size - pos;
        {
            std::lock_guard<std::mutex> g(lock);
            // The manager ends with its tunnel (a release of the last link ends both).
            auto it = inst->tunnels.find("peer-c");
            if (it == inst->tunnels.end() || p2pex__tunnel(it->second)->link_manager != m ||
                !p2pex__tag_is(m->tag, p2pex_tag_manager))
                break;
            // The tunnel hands over a copy: nothing past the message is readable.
            const std::vector<uint8_t> msg(data + pos, data + pos + n);
            p2pex_link_manage__on_tunnel_data(m, msg.data(), msg.size());
        }
        pos += n;
    }
    if (whole) {
        p2pex_destroy(inst);
        g_inst = nullptr;
        instance();
    } else {
        close_tunnels(inst);
    }
    return 0;
}
