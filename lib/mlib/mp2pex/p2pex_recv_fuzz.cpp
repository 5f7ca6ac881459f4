// The receive path of an instance that holds a connected and an unconnected tunnel, fed with
// datagrams the way the filter hands over held ones (no socket reads); every datagram the
// instance sends is dropped by its filter. Input: records of
//   [selector][length, 16-bit little-endian][datagram]
// where the selector's low two bits pick the source (0 the connected peer, 1 the address of the
// unconnected tunnel, 2 an unknown address) and 3 advances the clock by (selector >> 2) x 250 ms
// and runs a step of both instances (timers, teardown). The fuzzed instance is a proxy at which
// the connected peer has registered; with bit 2 of the selector set, a datagram goes instead to
// a second instance that relays nothing and has registered at the first one's address.
// The connected tunnel has three messages of its own in flight (urgent fragments 0x8002-0x8004,
// normal 2-6), so that acks can acknowledge them, and a data callback that reads every byte of
// what it delivers.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "mcore/byte_order.h"
#include "mcore/fuzz_support.h"
#include "mp2pex/p2pex_fuzz_support.h"
#include "mp2pex/p2pex_internal.h"

namespace {

const p2pex_addr kConnected = p2pex_addr_make(0x7F000002, 5000);
const p2pex_addr kUnconnected = p2pex_addr_make(0x7F000003, 6000);
const p2pex_addr kUnknown = p2pex_addr_make(0x7F000004, 7000);

std::vector<uint8_t> peer_connect(const std::string &from = "peer-c", uint32_t connected = 0) {
    return p2pex_fuzz::peer_connect(from, kConnected, connected);
}

volatile uint8_t g_sink;

void on_data(void *, const void *data, uint64_t len) {
    const auto *d = static_cast<const uint8_t *>(data);
    uint8_t x = 0;
    for (uint64_t i = 0; i < len; ++i) x ^= d[i];
    g_sink = x;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    const p2pex_proto *P = p2pex_proto_rtdp();
    std::mutex &lock = P->module->lock;
    p2pex_seams seams;
    int64_t port;
    p2pex_param prm = p2pex_fuzz::fuzzed_instance(seams, port);
    p2pex_cb *inst = p2pex_create(&prm);
    if (!inst) return 0;
    p2pex_param plain{};
    plain.p2pid = len_str_of("plain");
    plain.seams = &seams;
    p2pex_cb *other = p2pex_create(&plain);
    if (!other) {
        p2pex_destroy(inst);
        return 0;
    }
    {
        std::lock_guard<std::mutex> g(lock);
        p2pex_socket_cb *s = inst->sockets.begin()->second;
        const std::vector<uint8_t> c = peer_connect();
        p2pex__deliver(s, &kConnected, c.data(), c.size());
        auto it = inst->tunnels.find("peer-c");
        if (it != inst->tunnels.end()) {
            p2pex_tunnel_cb *t = p2pex__tunnel(it->second);
            t->on_data = on_data;
            t->direct_call = 1;
            static const std::vector<uint8_t> body(5000, 0x5A);
            p2pex_tunnel__send_user_data(t, "h", 1, body.data(), 3000, nullptr, 0, 1, true);
            p2pex_tunnel__send_user_data(t, "h", 1, nullptr, 0, nullptr, 0, 2, false);
            p2pex_tunnel__send_user_data(t, "h", 1, body.data(), 5000, nullptr, 0, 3, false);
        }
        p2pex_tunnel_param tp{};
        tp.inst = inst;
        tp.remote_addr = len_str_of("127.0.0.3");
        tp.remote_port = 6000;
        if (p2pex_tunnel_cb *t = p2pex_tunnel__create(&tp)) p2pex_tunnel__connect(t);
        // The second instance registers at the first (its socket is made by the connect).
        p2pex_tunnel_param reg{};
        reg.inst = other;
        reg.remote_addr = len_str_of("127.0.0.2");
        reg.remote_port = 5000;
        if (p2pex_tunnel_cb *t = p2pex_tunnel__create(&reg)) {
            p2pex_tunnel__connect(t);
            // The first instance's connect-back, as it would answer from 127.0.0.2:5000.
            const std::vector<uint8_t> back = peer_connect("fuzzed", 1);
            if (t->socket) p2pex__deliver(t->socket, &kConnected, back.data(), back.size());
        }
    }
    size_t pos = 0;
    while (pos + 3 <= size) {
        const uint8_t sel = data[pos];
        const size_t len = le_get16(data + pos + 1);
        pos += 3;
        if ((sel & 3) == 3) {
            p2pex_fuzz::g_now += uint64_t(sel >> 2) * 250;
            p2pex_wait(inst);
            p2pex_wait(other);
            continue;
        }
        const size_t n = len < size - pos ? len : size - pos;
        const p2pex_addr &from = (sel & 3) == 0 ? kConnected : (sel & 3) == 1 ? kUnconnected : kUnknown;
        {
            std::lock_guard<std::mutex> g(lock);
            p2pex_cb *to = (sel & 4) ? other : inst;
            if (!to->sockets.empty()) {
                auto it = to->sockets.begin();
                for (auto i = to->sockets.begin(); i != to->sockets.end(); ++i)
                    if (i->second->fixed) it = i;
                p2pex__deliver(it->second, &from, data + pos, n);
            }
        }
        pos += n;
    }
    p2pex_destroy(other);
    p2pex_destroy(inst);
    return 0;
}
