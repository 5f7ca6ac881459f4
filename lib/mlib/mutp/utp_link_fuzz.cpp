// Link messages as the link manager of a live tunnel receives them. Two instances on loopback with
// a virtual clock: "fuzzed" (a proxy that reads forwards; the smaller p2pid, so the peer's ids carry
// the side bit) and "peer-c", which opened the tunnel with a link of its own. "fuzzed" has two links
// of its own on the tunnel: 0x80000001 (with a bandwidth range, two messages sent before it was
// established) and 0x80000002. Invitations are accepted when their connect data starts with 'A'
// (left offered otherwise); a received data message starting with 'D' destroys its link from the
// data callback, one starting with 'S' is sent back from there without that 'S' (each leading 'S'
// is one more crossing: the input bounds how long two links answer each other). Input: records
//   [selector][length, 16-bit little-endian][link message]
// where an odd selector instead advances the clock by (selector >> 1) x 100 ms (150 s in all at
// most: past that, the clock stays) and runs a pass of both instances (the peer's answers arrive
// then). The instances' datagrams never touch their sockets: a filter takes each one as it is
// sent, and the pass of the instance it is addressed to handles it, as if read from its socket.
// The instances are kept from one input to the next: each input opens the tunnel anew and closes
// it at its end, on a clock set back to its start.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "mcore/byte_order.h"
#include "mcore/fuzz_support.h"
#include "mtunnel/tunnel_fuzz_support.h"
#include "mutp/utp_internal.h"

namespace {

uint64_t g_now = 5000000;
// How far one input may move the clock (ms). Every timer of the tunnel and its links, the
// estimator's 120-second window and the wrap of its 28-bit microsecond ticks (100 s after the
// start) come within it; an input that idles for longer only repeats them, a keepalive and an
// estimator step of each side for every further second.
constexpr uint64_t kClockBudget = 150000;
volatile uint64_t g_sink = 0;

uint64_t virtual_clock(void *) {
    return g_now;
}

// The datagrams on their way: source, destination, bytes.
struct wire_datagram {
    mtunnel_addr from, to;
    std::vector<uint8_t> bytes;
};
std::vector<wire_datagram> g_wire;

int64_t to_wire(void *, mtunnel_datagram *d) {
    if (d->dir != mtunnel_dir_send) return mtunnel_filter_pass;
    g_wire.push_back({d->local, d->peer, std::vector<uint8_t>(d->data, d->data + d->len)});
    return mtunnel_filter_drop;  // looks sent
}

// The socket of `inst` bound to the port `to` names, or null.
socket_cb *socket_at(utp_cb *inst, const mtunnel_addr &to) {
    for (auto &kv : inst->sockets)
        if (!kv.second->dead && kv.second->local_port == mtunnel_addr_port(to)) return kv.second;
    return nullptr;
}

// Hands `inst` the datagrams addressed to it that were sent before this moment (lock held).
void arrive(utp_cb *inst) {
    std::vector<wire_datagram> now;
    for (size_t i = 0; i < g_wire.size();) {
        if (socket_at(inst, g_wire[i].to)) {
            now.push_back(std::move(g_wire[i]));
            g_wire.erase(g_wire.begin() + std::ptrdiff_t(i));
        } else {
            ++i;
        }
    }
    for (const wire_datagram &w : now) {
        if (!mtunnel__alive(utp_proto(), inst) || !mtunnel__tag_is(inst->tag, mtunnel_tag_alive)) return;
        if (socket_cb *s = socket_at(inst, w.to)) utp__deliver(s, &w.from, w.bytes.data(), w.bytes.size());
    }
}

void on_data(link_cb *link, void *, const void *data, uint64_t len) {
    const auto *d = static_cast<const uint8_t *>(data);
    uint64_t x = 0;
    for (uint64_t i = 0; i < len; ++i) x += d[i];
    g_sink = x;
    if (len && d[0] == 'D') utp_link_destroy(link);
    if (len > 1 && d[0] == 'S') utp_link_send(link, d + 1, len - 1, nullptr, 0);
}

void on_notify(link_cb *, void *, const utp_link_notify *n) {
    g_sink = uint64_t(n->type);
}

void on_link_create(void *, link_cb *link, const void *data, uint64_t len) {
    if (len == 0 || static_cast<const uint8_t *>(data)[0] != 'A') return;
    utp_link_accept_param a{};
    a.link_cb = link;
    a.on_data = on_data;
    a.on_notify = on_notify;
    a.min_kbps = 64;
    a.max_kbps = 512;
    utp_link_accept(&a);
}

void on_forward_data(void *, const char *, uint64_t from_len, const void *, uint64_t len) {
    g_sink = from_len + len;
}

void on_forward_ack(const uint8_t *cookie, const char *, uint64_t from_len, const char *, uint64_t len) {
    g_sink = cookie[0] + from_len + len;
}

utp_cb *make(const char *id, utp_seams *seams, int64_t *port) {
    utp_param p{};
    p.p2pid = len_str_of(id);
    p.proxy_local = 1;
    p.proxy_ip = 0x0100007F;  // 127.0.0.1 in network order
    p.proxy_port = port;
    p.port_counts = 1;
    p.on_link_create = on_link_create;
    p.on_forward_data = on_forward_data;
    p.on_forward_ack = on_forward_ack;
    p.seams = seams;
    return utp_create(&p);
}

uint16_t port_of(utp_cb *inst) {
    for (auto &kv : inst->sockets)
        if (kv.second->fixed) return kv.second->local_port;
    return 0;
}

// The manager of `inst`'s active tunnel to `id`, or null.
link_manage_cb *manager_of(utp_cb *inst, const char *id) {
    auto it = inst->tunnels.find(id);
    if (it == inst->tunnels.end() || !mtunnel__tag_is(it->second->tag, mtunnel_tag_tunnel)) return nullptr;
    link_manage_cb *m = it->second->link_manager;
    return m && mtunnel__tag_is(m->tag, mtunnel_tag_manager) ? m : nullptr;
}

// A pass of `inst`: the datagrams that reached it, then its step. A step with nothing to do
// only takes the clock's time, and that is all it does here (the wait on the sockets alone would
// take longer than most steps).
void pass(utp_cb *inst) {
    {
        std::lock_guard<std::mutex> g(utp_proto()->module->lock);
        arrive(inst);
        if (mtunnel_fuzz::idle(inst, g_now)) {
            mtunnel_fuzz::take_clock(inst);
            return;
        }
    }
    utp_wait(inst);
}

void passes(utp_cb *a, utp_cb *b, int n) {
    for (int i = 0; i < n; ++i) {
        g_now += 5;
        pass(a);
        pass(b);
    }
}

// The two instances live from one input to the next (mtunnel/tunnel_fuzz_support.h); when they
// could not be brought back to their first state, they are freed and made anew.
struct instances {
    utp_cb *fuzzed = nullptr, *peer = nullptr;

    void drop() {
        if (peer) utp_destroy(peer);
        if (fuzzed) utp_destroy(fuzzed);
        peer = fuzzed = nullptr;
        g_wire.clear();
    }

    // Both instances, clean and on the clock's start, or false.
    bool ready() {
        std::mutex &lock = utp_proto()->module->lock;
        g_now = 5000000;
        g_wire.clear();
        if (fuzzed && peer) {
            std::lock_guard<std::mutex> g(lock);
            if (mtunnel_fuzz::clean(utp_proto(), fuzzed, 1) && mtunnel_fuzz::clean(utp_proto(), peer, 1)) {
                mtunnel_fuzz::take_clock(fuzzed);
                mtunnel_fuzz::take_clock(peer);
                return true;
            }
        }
        drop();
        utp_seams seams{};
        seams.clock = virtual_clock;
        seams.filter = mtunnel_filter{to_wire, nullptr};
        seams.local_ip = 0x7F000001;
        seams.no_wait = 1;
        int64_t pf = 0, pc = 0;
        fuzzed = make("fuzzed", &seams, &pf);
        peer = make("peer-c", &seams, &pc);
        if (fuzzed && peer) return true;
        drop();
        return false;
    }

    // Ends every tunnel of both instances (their managers and links with them) and runs passes
    // until the records are freed.
    void close_all() {
        std::mutex &lock = utp_proto()->module->lock;
        {
            std::lock_guard<std::mutex> g(lock);
            mtunnel_fuzz::end_tunnels(fuzzed);
            mtunnel_fuzz::end_tunnels(peer);
        }
        for (int i = 0; i < 4; ++i) {
            g_wire.clear();  // the releases: both ends are gone already
            utp_wait(fuzzed);
            utp_wait(peer);
            std::lock_guard<std::mutex> g(lock);
            if (mtunnel_fuzz::clean(utp_proto(), fuzzed, 1) && mtunnel_fuzz::clean(utp_proto(), peer, 1))
                break;
        }
        g_wire.clear();
    }
};

instances g_inst;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    std::mutex &lock = utp_proto()->module->lock;
    // An input without a record makes its instances anew and frees them at its end, tunnel and
    // all (then makes those of the inputs after it): making and freeing them stay covered.
    const bool whole = size < 3;
    if (whole) g_inst.drop();
    if (!g_inst.ready()) return 0;
    utp_cb *fuzzed = g_inst.fuzzed, *peer = g_inst.peer;
    link_manage_cb *m = nullptr;
    {
        utp_link_create_param p{};
        p.cb = peer;
        p.remote_p2pid = len_str_of("fuzzed");
        p.remote_addr = len_str_of("127.0.0.1");
        {
            std::lock_guard<std::mutex> g(lock);
            p.remote_port = port_of(fuzzed);
        }
        p.on_data = on_data;
        p.on_notify = on_notify;
        p.data = "A";
        p.data_len = 1;
        utp_link_create(&p);
        passes(fuzzed, peer, 40);
        {
            std::lock_guard<std::mutex> g(lock);
            m = manager_of(fuzzed, "peer-c");
        }
    }
    if (m) {
        for (int k = 0; k < 2; ++k) {
            utp_link_create_param lp{};
            lp.link_manage_cb = m;
            lp.on_data = on_data;
            lp.on_notify = on_notify;
            lp.min_kbps = k ? 0 : 64;
            lp.max_kbps = k ? 0 : 1024;
            lp.urgent = uint64_t(k);
            lp.data = "A";
            lp.data_len = 1;
            link_cb *l = utp_link_create(&lp);
            if (l && k == 0) {
                utp_link_send(l, "queued", 6, nullptr, 0);
                utp_link_send(l, "behind", 6, "it", 2);
            }
        }
    }
    size_t pos = 0;
    uint64_t clock_left = kClockBudget;
    while (m && pos + 3 <= size) {
        const uint8_t sel = data[pos];
        const size_t len = le_get16(data + pos + 1);
        pos += 3;
        if (sel & 1) {
            const uint64_t by = std::min<uint64_t>(uint64_t(sel >> 1) * 100, clock_left);
            clock_left -= by;
            g_now += by;
            passes(fuzzed, peer, 2);
            continue;
        }
        const size_t n = len < size - pos ? len : size - pos;
        {
            std::lock_guard<std::mutex> g(lock);
            // The manager ends with its tunnel (a release of the last link ends both).
            if (manager_of(fuzzed, "peer-c") != m) break;
            // The tunnel hands over a copy: nothing past the message is readable.
            const std::vector<uint8_t> msg(data + pos, data + pos + n);
            utp_link_manage__on_tunnel_data(m, msg.data(), msg.size());
        }
        pos += n;
    }
    if (whole) {
        g_inst.drop();
        g_inst.ready();
    } else {
        g_inst.close_all();
    }
    return 0;
}
