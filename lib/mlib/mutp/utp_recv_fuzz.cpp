// The receive path of a utp instance that holds a connected and an unconnected tunnel, fed with
// datagrams the way the filter hands over held ones (no socket reads); every datagram the
// instance sends is dropped by its filter. Input: records of
//   [selector][length, 16-bit little-endian][datagram]
// where the selector's low two bits pick the source (0 the connected peer, 1 the address of the
// unconnected tunnel, 2 an unknown address) and 3 advances the clock by (selector >> 2) x 250 ms
// and runs a pass (timers, teardown). The fuzzed instance is a proxy at which the connected peer
// has registered, so that connects for that peer are relayed; a third tunnel waits for its
// proxy's answer (state 1).
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "mcore/byte_order.h"
#include "mcore/fuzz_support.h"
#include "mutp/utp_internal.h"

namespace {

const mtunnel_addr kConnected = mtunnel_addr_make(0x7F000002, 5000);
const mtunnel_addr kUnconnected = mtunnel_addr_make(0x7F000003, 6000);
const mtunnel_addr kUnknown = mtunnel_addr_make(0x7F000004, 7000);

uint64_t g_now = 5000000;

uint64_t virtual_clock(void *) {
    return g_now;
}

int64_t drop_sends(void *, mtunnel_datagram *d) {
    return d->dir == mtunnel_dir_send ? mtunnel_filter_drop : mtunnel_filter_pass;
}

std::vector<uint8_t> peer_connect(const std::string &from) {
    std::vector<uint8_t> f(mtunnel_frame_max);
    mtunnel_connect_info ci{};
    ci.first_frag = 1;
    ci.from = from.data();
    ci.from_len = uint32_t(from.size());
    ci.stamp = 77;
    ci.private_addr = kConnected;
    f.resize(size_t(utp_frame__build_connect(f.data(), f.size(), &ci)));
    mtunnel_frame__seal(utp_proto(), f.data(), f.size(), mtunnel_msg_connect, utp_seq_none, false);
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    std::mutex &lock = utp_proto()->module->lock;
    g_now = 5000000;
    utp_seams seams{};
    seams.clock = virtual_clock;
    seams.filter = mtunnel_filter{drop_sends, nullptr};
    seams.local_ip = 0x7F000001;
    seams.no_wait = 1;
    int64_t port = 0;
    utp_param prm{};
    prm.p2pid = len_str_of("fuzzed");
    prm.proxy_local = 1;
    prm.proxy_ip = 0x0100007F;  // 127.0.0.1 in network order
    prm.proxy_port = &port;
    prm.port_counts = 1;
    prm.seams = &seams;
    utp_cb *inst = utp_create(&prm);
    if (!inst) return 0;
    {
        std::lock_guard<std::mutex> g(lock);
        socket_cb *s = inst->sockets.begin()->second;
        const std::vector<uint8_t> c = peer_connect("peer-c");
        utp__deliver(s, &kConnected, c.data(), c.size());
        utp_tunnel_param tp{};
        tp.inst = inst;
        tp.remote_addr = len_str_of("127.0.0.3");
        tp.remote_port = 6000;
        tp.scramble = 1;
        if (tunnel_cb *t = utp_tunnel__create(&tp)) utp_tunnel__connect(t);
        utp_tunnel_param via{};
        via.inst = inst;
        via.remote_p2pid = len_str_of("peer-v");
        via.proxy_addr = len_str_of("127.0.0.4");
        via.proxy_port = 7000;
        if (tunnel_cb *t = utp_tunnel__create(&via)) utp_tunnel__connect(t);
    }
    size_t pos = 0;
    while (pos + 3 <= size) {
        const uint8_t sel = data[pos];
        const size_t len = le_get16(data + pos + 1);
        pos += 3;
        if ((sel & 3) == 3) {
            g_now += uint64_t(sel >> 2) * 250;
            utp_wait(inst);
            continue;
        }
        const size_t n = len < size - pos ? len : size - pos;
        const mtunnel_addr &from = (sel & 3) == 0 ? kConnected : (sel & 3) == 1 ? kUnconnected : kUnknown;
        {
            std::lock_guard<std::mutex> g(lock);
            for (auto &kv : inst->sockets)
                if (kv.second->fixed) {
                    utp__deliver(kv.second, &from, data + pos, n);
                    break;
                }
        }
        pos += n;
    }
    utp_destroy(inst);
    return 0;
}
