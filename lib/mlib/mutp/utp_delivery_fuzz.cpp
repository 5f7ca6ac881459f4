// Data, ack and ack-request datagrams into the receive path of a connected utp tunnel that has
// fragments in flight on both queues. Input: records of
//   [selector][length, 16-bit little-endian][bytes]
// where the selector's low two bits pick the type (0 data, 1 ack, 2 ack request) and 3 advances
// the clock by (selector >> 2) x 50 ms and runs a pass (timers: retransmissions, delayed acks).
// For a datagram, bit 2 numbers it next in order (else the bytes' own number stays) and bit 3
// scrambles it; the header's type, version, number and checksum are written, the rest of the
// bytes (byte 1, bytes 2-3 and the body) are the input's. Every datagram the instance sends is
// dropped by its filter; messages it hands up are read whole.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "mcore/byte_order.h"
#include "mcore/fuzz_support.h"
#include "mutp/utp_internal.h"

namespace {

const mtunnel_addr kPeer = mtunnel_addr_make(0x7F000002, 5000);

uint64_t g_now = 5000000;
volatile uint64_t g_sink = 0;

uint64_t virtual_clock(void *) {
    return g_now;
}

int64_t drop_sends(void *, mtunnel_datagram *d) {
    return d->dir == mtunnel_dir_send ? mtunnel_filter_drop : mtunnel_filter_pass;
}

void on_data(void *, const void *data, uint64_t len) {
    const auto *p = static_cast<const uint8_t *>(data);
    uint64_t x = 0;
    for (uint64_t i = 0; i < len; ++i) x += p[i];
    g_sink = x;
}

void on_notice(void *, const utp_tunnel_notice *n) {
    g_sink = n->ref + n->size;
}

std::vector<uint8_t> peer_connect() {
    std::vector<uint8_t> f(mtunnel_frame_max);
    const std::string from = "peer-c";
    mtunnel_connect_info ci{};
    ci.first_frag = 1;
    ci.from = from.data();
    ci.from_len = uint32_t(from.size());
    ci.stamp = 77;
    ci.private_addr = kPeer;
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
    prm.send_uniform = 1;
    prm.seams = &seams;
    utp_cb *inst = utp_create(&prm);
    if (!inst) return 0;
    socket_cb *s = nullptr;
    tunnel_cb *t = nullptr;
    {
        std::lock_guard<std::mutex> g(lock);
        s = inst->sockets.begin()->second;
        const std::vector<uint8_t> c = peer_connect();
        utp__deliver(s, &kPeer, c.data(), c.size());
        auto it = inst->tunnels.find("peer-c");
        if (it != inst->tunnels.end()) {
            t = utp__tunnel(it->second);
            t->on_data = on_data;
            t->on_notify = on_notice;
            t->direct_call = 1;
            std::vector<uint8_t> m(3000, 0x5A);
            utp_tunnel__send_user_data(t, m.data(), 4, m.data(), 2996, nullptr, 0, 1, 0);
            utp_tunnel__send_user_data(t, nullptr, 0, m.data(), 100, nullptr, 0, 2, 1);
        }
    }
    size_t pos = 0;
    while (t && pos + 3 <= size) {
        const uint8_t sel = data[pos];
        const size_t len = le_get16(data + pos + 1);
        pos += 3;
        if ((sel & 3) == 3) {
            g_now += uint64_t(sel >> 2) * 50;
            utp_wait(inst);
            continue;
        }
        const size_t n = len < size - pos ? len : size - pos;
        std::vector<uint8_t> f(data + pos, data + pos + n);
        pos += n;
        if (f.size() < mtunnel_frame_head) f.resize(mtunnel_frame_head, 0);
        if (f.size() > mtunnel_frame_max) f.resize(mtunnel_frame_max);
        const uint8_t type = (sel & 3) == 0   ? mtunnel_msg_data
                             : (sel & 3) == 1 ? mtunnel_msg_ack
                                              : mtunnel_msg_ack_req;
        std::lock_guard<std::mutex> g(lock);
        auto it = inst->tunnels.find("peer-c");  // a pass may have ended and freed it
        if (it == inst->tunnels.end()) break;
        t = utp__tunnel(it->second);
        const uint16_t seq =
            (sel & 4) ? uint16_t((t->recv_latest + 1) % utp_seq_modulus) : le_get16(f.data() + 4);
        mtunnel_frame__seal(utp_proto(), f.data(), f.size(), type, seq, (sel & 8) != 0);
        utp__deliver(s, &kPeer, f.data(), f.size());
    }
    utp_destroy(inst);
    return 0;
}
