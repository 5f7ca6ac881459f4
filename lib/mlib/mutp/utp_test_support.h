// Test fixture for utp instances on loopback: a virtual clock, the test network of the tunnel
// core, recorders of what each instance's tunnels report, and datagrams as a peer builds them.
// Only for tests.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "mcore/byte_order.h"
#include "mtunnel/tunnel_impair.h"
#include "mutp/utp_internal.h"

namespace utp_test {

inline std::mutex &module_lock() {
    return utp_proto()->module->lock;
}

// Runs `f` with the utp lock held.
template <typename F>
auto locked(F &&f) {
    std::lock_guard<std::mutex> g(module_lock());
    return f();
}

// Milliseconds (`now`) and the microseconds within the current millisecond (`sub_us`).
struct vclock {
    uint64_t now = 1000000;  // never 0: the timer list reads 0 as "not set"
    uint64_t sub_us = 0;
    static uint64_t fn(void *ref) { return static_cast<vclock *>(ref)->now; }
    static uint64_t us_fn(void *ref) { return static_cast<vclock *>(ref)->us(); }
    uint64_t us() const { return now * 1000 + sub_us; }
    void set_us(uint64_t us) {
        now = us / 1000;
        sub_us = us % 1000;
    }
};

struct event {
    tunnel_cb *tunnel;
    utp_tunnel_notice note;
    uint64_t at;
};

// A message a tunnel handed up.
struct delivery {
    tunnel_cb *tunnel;
    std::vector<uint8_t> bytes;
    uint64_t at;
};

// One instance of the test network and what its tunnels reported.
struct node {
    std::string id;
    utp_cb *inst = nullptr;
    const vclock *clock = nullptr;
    std::mutex m;
    std::vector<event> events;
    std::vector<tunnel_cb *> created;
    std::vector<std::unique_ptr<std::pair<node *, tunnel_cb *>>> users;
    // Messages: recorded, or given to `data_fn` when set (then not recorded).
    std::vector<delivery> messages;
    std::function<void(tunnel_cb *, const uint8_t *, uint64_t)> data_fn;
    uint64_t link_owned = 0;     // tunnel callbacks with the lock held (as the link layer's)
    bool keep_delivered = true;  // delivered notices are kept as events too
    uint64_t delivered = 0, delivered_bytes = 0;

    static void on_tunnel_create(void *ref, tunnel_cb *t) {
        auto *n = static_cast<node *>(ref);
        std::pair<node *, tunnel_cb *> *user;
        {
            std::lock_guard<std::mutex> g(n->m);
            n->created.push_back(t);
            n->users.push_back(std::make_unique<std::pair<node *, tunnel_cb *>>(n, t));
            user = n->users.back().get();
        }
        utp_tunnel_set_callbacks(t, &node::on_data, &node::on_notice, user, n->link_owned);
    }
    static void on_notice(void *ref, const utp_tunnel_notice *note) {
        auto *u = static_cast<std::pair<node *, tunnel_cb *> *>(ref);
        node *n = u->first;
        std::lock_guard<std::mutex> g(n->m);
        if (note->type == utp_notice_delivered) {
            ++n->delivered;
            n->delivered_bytes += note->size;
            if (!n->keep_delivered) return;
        }
        n->events.push_back({u->second, *note, n->clock ? n->clock->now : 0});
    }
    // Delivered notices so far, and their user bytes (also when not kept as events).
    std::pair<uint64_t, uint64_t> delivered_so_far() {
        std::lock_guard<std::mutex> g(m);
        return {delivered, delivered_bytes};
    }
    static void on_data(void *ref, const void *data, uint64_t len) {
        auto *u = static_cast<std::pair<node *, tunnel_cb *> *>(ref);
        node *n = u->first;
        const auto *p = static_cast<const uint8_t *>(data);
        if (n->data_fn) {
            n->data_fn(u->second, p, len);
            return;
        }
        std::lock_guard<std::mutex> g(n->m);
        n->messages.push_back({u->second, std::vector<uint8_t>(p, p + len), n->clock ? n->clock->now : 0});
    }
    // The events from the `from`th on.
    std::vector<event> events_from(size_t from) {
        std::lock_guard<std::mutex> g(m);
        return from < events.size() ? std::vector<event>(events.begin() + std::ptrdiff_t(from), events.end())
                                    : std::vector<event>();
    }
    std::vector<delivery> received() {
        std::lock_guard<std::mutex> g(m);
        return messages;
    }
    std::vector<event> notes(int32_t type) {
        std::lock_guard<std::mutex> g(m);
        std::vector<event> out;
        for (auto &e : events)
            if (e.note.type == type) out.push_back(e);
        return out;
    }
};

// Several instances on one virtual clock and one test network.
struct vnet {
    vclock clock;
    mtunnel_impair net;
    utp_seams seams{};
    std::vector<std::unique_ptr<node>> nodes;

    explicit vnet(uint64_t seed = 1, uint64_t start = 1000000) : net(seed) {
        clock.now = start;
        seams.clock = &vclock::fn;
        seams.clock_ref = &clock;
        seams.clock_us = &vclock::us_fn;
        seams.clock_us_ref = &clock;
        seams.filter = net.filter();
        seams.local_ip = 0x7F000001;
        seams.no_wait = 1;
    }
    ~vnet() {
        for (auto &n : nodes)
            if (n->inst) {
                utp_destroy(n->inst);
                n->inst = nullptr;
            }
    }

    // An instance; `listen`: a proxy with one fixed socket on a port the system picks.
    node &make(const std::string &id, bool listen = false, bool uniform = false) {
        nodes.push_back(std::make_unique<node>());
        node &n = *nodes.back();
        n.id = id;
        n.clock = &clock;
        int64_t port = 0;
        utp_param p{};
        p.p2pid = len_str_slice(n.id.data(), n.id.size());
        p.proxy_local = listen ? 1 : 0;
        p.proxy_port = listen ? &port : nullptr;
        p.port_counts = listen ? 1 : 0;
        p.on_tunnel_create = &node::on_tunnel_create;
        p.tunnel_create_ref = &n;
        p.send_uniform = uniform ? 1 : 0;
        p.seams = &seams;
        n.inst = utp_create(&p);
        EXPECT_NE(n.inst, nullptr) << id;
        return n;
    }

    // Advances the clock by `ms` in steps of `step`, running one pass of every instance each time.
    void run(uint64_t ms, uint64_t step = 10) {
        for (uint64_t t = 0; t < ms; t += step) {
            clock.now += step;
            for (auto &n : nodes)
                if (n->inst) utp_wait(n->inst);
        }
    }
    // The earliest time (microseconds) at which an instance holds a datagram of the network.
    uint64_t next_due_us() {
        uint64_t due = UINT64_MAX;
        std::lock_guard<std::mutex> g(module_lock());
        for (auto &n : nodes)
            if (n->inst && !n->inst->held.empty()) due = std::min(due, n->inst->held.front().due_us);
        return due;
    }
    // Runs the clock on to `us` from one held datagram's time to the next (at most `step_us`
    // apart), two passes of every instance each time: a datagram released by one instance is
    // read by its receiver at the time it arrives.
    template <typename F>
    void run_events_until(uint64_t us, uint64_t step_us, F &&each) {
        while (clock.us() < us) {
            uint64_t next = std::min(clock.us() + step_us, us);
            const uint64_t due = next_due_us();
            if (due > clock.us() && due < next) next = due;
            clock.set_us(next);
            for (int round = 0; round < 2; ++round)
                for (auto &n : nodes)
                    if (n->inst) utp_wait(n->inst);
            each();
        }
    }
    // Runs until `cond` holds or `ms` passed; false when it never held.
    template <typename F>
    bool run_until(F cond, uint64_t ms, uint64_t step = 10) {
        for (uint64_t t = 0; t < ms; t += step) {
            if (cond()) return true;
            run(step, step);
        }
        return cond();
    }
};

inline mtunnel_addr loop_addr(uint16_t port) {
    return mtunnel_addr_make(0x7F000001, port);
}

// The port of an instance's first fixed socket.
inline uint16_t fixed_port(utp_cb *inst) {
    return locked([&]() -> uint16_t {
        for (auto &kv : inst->sockets)
            if (kv.second->fixed) return kv.second->local_port;
        return 0;
    });
}

inline uint16_t socket_port(tunnel_cb *t) {
    return locked([&] { return t->socket ? t->socket->local_port : uint16_t(0); });
}

// Opens a tunnel (by address, through a proxy, or both) and starts it, as the link layer does.
inline tunnel_cb *open_tunnel(utp_cb *inst, const std::string &remote_id, uint16_t port,
                              uint16_t proxy_port = 0, int64_t *connect_result = nullptr) {
    return locked([&]() -> tunnel_cb * {
        const std::string host = "127.0.0.1";
        utp_tunnel_param p{};
        p.inst = inst;
        p.remote_p2pid = len_str_slice(remote_id.data(), remote_id.size());
        if (port) {
            p.remote_addr = len_str_slice(host.data(), host.size());
            p.remote_port = port;
        }
        if (proxy_port) {
            p.proxy_addr = len_str_slice(host.data(), host.size());
            p.proxy_port = proxy_port;
        }
        tunnel_cb *t = utp_tunnel__create(&p);
        if (t) {
            const int64_t r = utp_tunnel__connect(t);
            if (connect_result) *connect_result = r;
        }
        return t;
    });
}

// The tunnel an instance keeps for a peer id, or null.
inline tunnel_cb *tunnel_of(utp_cb *inst, const std::string &remote_id) {
    return locked([&]() -> tunnel_cb * {
        auto it = inst->tunnels.find(remote_id);
        return it == inst->tunnels.end() ? nullptr : utp__tunnel(it->second);
    });
}

inline size_t tunnel_count(utp_cb *inst) {
    return locked([&] { return static_cast<size_t>(inst->all_tunnels.count); });
}

// Whether a socket of the instance sits at this loopback address (lock held, as in the filter).
inline bool owns(const utp_cb *inst, const mtunnel_addr &a) {
    if (!inst || mtunnel_addr_ip(a) != 0x7F000001) return false;
    for (const auto &kv : inst->sockets)
        if (kv.second->local_port == mtunnel_addr_port(a)) return true;
    return false;
}

// A confinement for the network: only the sockets of its own instances are reached.
inline std::function<bool(const mtunnel_addr &)> own_sockets(vnet &v) {
    return [&v](const mtunnel_addr &to) {
        for (auto &n : v.nodes)
            if (owns(n->inst, to)) return true;
        return false;
    };
}

// A peer id with a random part, so that tests never meet ids of another run.
inline std::string random_id(const std::string &prefix) {
    static std::mt19937_64 rng{std::random_device{}()};
    char buf[32];
    std::snprintf(buf, sizeof buf, "-%016llx", static_cast<unsigned long long>(rng()));
    return prefix + buf;
}

// A connect message as a peer sends it.
struct connect_spec {
    std::string from, to;
    uint32_t stamp = 77;
    uint32_t connected = 0;
    uint8_t relay = 0, request_new_port = 0;
    mtunnel_addr lan{}, pub{};
    bool scramble = false;
};
inline std::vector<uint8_t> connect_frame(const connect_spec &c) {
    std::vector<uint8_t> f(mtunnel_frame_max);
    mtunnel_connect_info ci{};
    ci.forward_count = c.relay;
    ci.request_new_port = c.request_new_port;
    ci.first_frag = utp_first_frag;
    ci.from = c.from.data();
    ci.from_len = uint32_t(c.from.size());
    ci.to = c.to.data();
    ci.to_len = uint32_t(c.to.size());
    ci.private_addr = c.lan;
    ci.public_addr = c.pub;
    ci.connected = c.connected;
    ci.stamp = c.stamp;
    f.resize(size_t(utp_frame__build_connect(f.data(), f.size(), &ci)));
    mtunnel_frame__seal(utp_proto(), f.data(), f.size(), mtunnel_msg_connect, utp_seq_none, c.scramble);
    return f;
}

// An 8-byte datagram of a type (plain or scrambled).
inline std::vector<uint8_t> short_frame(uint8_t type, uint16_t seq = utp_seq_none, bool scramble = false) {
    std::vector<uint8_t> f(8, 0);
    mtunnel_frame__seal(utp_proto(), f.data(), f.size(), type, seq, scramble);
    return f;
}

// The connect messages among recorded datagrams, parsed.
struct seen_connect {
    mtunnel_impair::frame_record rec;
    mtunnel_connect_info ci;
    std::string from, to;
};
inline std::vector<seen_connect> connects(mtunnel_impair &net, uint64_t dir, uint16_t local_port = 0) {
    std::vector<seen_connect> out;
    for (auto &r : net.frames(dir, local_port, mtunnel_msg_connect)) {
        seen_connect s{r, {}, {}, {}};
        const char *why = "";
        if (utp_frame__parse_connect(s.rec.plain.data(), s.rec.plain.size(), &s.ci, &why) != 0) continue;
        s.from.assign(s.ci.from, s.ci.from_len);
        if (s.ci.to_len) s.to.assign(s.ci.to, s.ci.to_len);
        out.push_back(std::move(s));
    }
    return out;
}

// Feeds a datagram to an instance as if its first socket had read it from `from`.
inline int64_t feed(utp_cb *inst, const mtunnel_addr &from, const std::vector<uint8_t> &d) {
    return locked([&]() -> int64_t {
        if (inst->sockets.empty()) return -100;
        return utp__deliver(inst->sockets.begin()->second, &from, d.data(), d.size());
    });
}

// The status text of a tunnel.
inline std::string status_of(tunnel_cb *t) {
    return locked([&] {
        char buf[1024];
        uint64_t len = sizeof buf;
        if (utp_tunnel__get_status(t, buf, &len) != 0) return std::string();
        return std::string(buf, len);
    });
}

// ---- Two peers ------------------------------------------------------------------------------------

inline constexpr uint32_t kSeenA = 0xC6120001;  // 198.18.0.1: alice as bob sees her
inline constexpr uint32_t kSeenB = 0xC6120002;  // 198.18.0.2: bob as alice sees him

// A datagram as decided by the filter, unscrambled.
inline std::vector<uint8_t> plain_of(const mtunnel_datagram &d) {
    std::vector<uint8_t> f(d.data, d.data + d.len);
    if (f.size() >= 8 && ((f[0] >> 4) & 7) == utp_version_scrambled)
        utp_frame__base_confusion_decode(f.data(), int64_t(f.size()));
    return f;
}
inline uint8_t type_of(const std::vector<uint8_t> &f) {
    return f.size() >= 8 ? f[0] & 0x0F : 0;
}
inline uint16_t frag_seq_of(const std::vector<uint8_t> &f) {
    return f.size() >= 12 ? le_get16(f.data() + 8) : 0;
}

// Two instances: alice opens a tunnel by address to bob (listening). With `seen_public` each
// sees the other at a 198.18.0.x address (a NAT of the test network), so that their tunnels are
// not taken for private peers and may be paced.
struct peers {
    vnet v;
    node &b;
    node &a;
    uint16_t pb = 0, pa = 0;
    tunnel_cb *ta = nullptr, *tb = nullptr;
    bool seen_public;

    explicit peers(bool seen_public_ = false, bool uniform = false, uint64_t seed = 1,
                   bool link_owned = false)
        : v(seed),
          b(v.make("bob", true, uniform)),
          a(v.make("alice", false, uniform)),
          seen_public(seen_public_) {
        a.link_owned = b.link_owned = link_owned ? 1 : 0;
        pb = fixed_port(b.inst);
        v.net.confine(own_sockets(v));
        if (seen_public) {  // (a destroyed instance owns nothing: vnet forgets it)
            node *na = &a, *nb = &b;
            v.net.nat(kSeenA, [na](const mtunnel_addr &r) { return owns(na->inst, r); });
            v.net.nat(kSeenB, [nb](const mtunnel_addr &r) { return owns(nb->inst, r); });
        }
        ta = locked([&]() -> tunnel_cb * {
            const std::string host = seen_public ? "198.18.0.2" : "127.0.0.1";
            utp_tunnel_param p{};
            p.inst = a.inst;
            p.remote_addr = len_str_slice(host.data(), host.size());
            p.remote_port = pb;
            tunnel_cb *t = utp_tunnel__create(&p);
            if (t) utp_tunnel__connect(t);
            return t;
        });
        EXPECT_NE(ta, nullptr);
        EXPECT_TRUE(v.run_until(
            [&] {
                return a.notes(utp_notice_connected).size() == 1 && b.notes(utp_notice_connected).size() == 1;
            },
            1000, 1));
        tb = tunnel_of(b.inst, "alice");
        pa = socket_port(ta);
    }
    // Where bob sees alice (the source of what he receives from her), and where alice sees bob.
    mtunnel_addr a_seen() const { return mtunnel_addr_make(seen_public ? kSeenA : 0x7F000001, pa); }
    mtunnel_addr b_seen() const { return mtunnel_addr_make(seen_public ? kSeenB : 0x7F000001, pb); }

    int64_t send(tunnel_cb *t, const std::vector<uint8_t> &m, bool urgent = false, uint64_t ref = 0) {
        return locked([&] {
            return utp_tunnel__send_user_data(t, nullptr, 0, m.data(), int32_t(m.size()), nullptr, 0, ref,
                                              urgent);
        });
    }
    // Datagrams of a type that alice (or bob) sent, as the network saw them.
    std::vector<mtunnel_impair::frame_record> sent_by(uint16_t port, uint8_t type) {
        return v.net.frames(mtunnel_dir_send, port, type);
    }
};

inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    for (auto &b : v) b = uint8_t(rng());
    return v;
}

}  // namespace utp_test
