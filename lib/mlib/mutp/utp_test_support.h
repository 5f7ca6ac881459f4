// Test fixture for utp instances on loopback: a virtual clock, the test network of the tunnel
// core, recorders of what each instance's tunnels report, and datagrams as a peer builds them.
// Only for tests.
#pragma once
#include <gtest/gtest.h>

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

struct vclock {
    uint64_t now = 1000000;  // never 0: the timer list reads 0 as "not set"
    static uint64_t fn(void *ref) { return static_cast<vclock *>(ref)->now; }
};

struct event {
    tunnel_cb *tunnel;
    utp_tunnel_notice note;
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

    static void on_tunnel_create(void *ref, tunnel_cb *t) {
        auto *n = static_cast<node *>(ref);
        std::pair<node *, tunnel_cb *> *user;
        {
            std::lock_guard<std::mutex> g(n->m);
            n->created.push_back(t);
            n->users.push_back(std::make_unique<std::pair<node *, tunnel_cb *>>(n, t));
            user = n->users.back().get();
        }
        utp_tunnel_set_callbacks(t, nullptr, &node::on_notice, user, 0);
    }
    static void on_notice(void *ref, const utp_tunnel_notice *note) {
        auto *u = static_cast<std::pair<node *, tunnel_cb *> *>(ref);
        node *n = u->first;
        std::lock_guard<std::mutex> g(n->m);
        n->events.push_back({u->second, *note, n->clock ? n->clock->now : 0});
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
    node &make(const std::string &id, bool listen = false) {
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

}  // namespace utp_test
