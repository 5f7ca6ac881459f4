// Test fixture for tunnel instances on loopback: a virtual clock, the impairment filter, and
// recorders of what each instance's tunnels report. Only for tests.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <mutex>
#include <string>
#include <vector>

#include "mtunnel/tunnel_impair.h"
#include "mp2pex/p2pex_internal.h"

namespace p2pex_test {

inline std::mutex &module_lock() {
    return p2pex_proto_rtdp()->module->lock;
}

struct vclock {
    uint64_t now = 1000000;  // never 0: the timer list reads 0 as "not set"
    static uint64_t fn(void *ref) { return static_cast<vclock *>(ref)->now; }
};

struct event {
    p2pex_tunnel_cb *tunnel;
    p2pex_tunnel_notify note;
    uint64_t at;
};

// A message a tunnel delivered.
struct message {
    p2pex_tunnel_cb *tunnel;
    std::string data;
    uint64_t at;
};

// One instance of the test network and what its tunnels reported.
struct node {
    std::string id;
    p2pex_cb *inst = nullptr;
    const vclock *clock = nullptr;
    uint64_t direct_call = 0;
    std::mutex m;
    std::vector<event> events;
    std::vector<message> received;  // unless `on_message` is set
    // Called for each delivered message instead of recording it (lock released, unless the
    // instance's tunnels have the direct-call flag).
    std::function<void(p2pex_tunnel_cb *, const uint8_t *, uint64_t)> on_message;
    std::vector<p2pex_tunnel_cb *> created;
    std::vector<std::unique_ptr<std::pair<node *, p2pex_tunnel_cb *>>> users;

    static void on_tunnel_create(void *ref, p2pex_tunnel_cb *t) {
        auto *n = static_cast<node *>(ref);
        std::pair<node *, p2pex_tunnel_cb *> *user;
        {
            std::lock_guard<std::mutex> g(n->m);
            n->created.push_back(t);
            n->users.push_back(std::make_unique<std::pair<node *, p2pex_tunnel_cb *>>(n, t));
            user = n->users.back().get();
        }
        p2pex_tunnel_set_callbacks(t, &node::on_data, &node::on_notify, user, n->direct_call);
    }
    static void on_data(void *user, const void *data, uint64_t len) {
        auto *u = static_cast<std::pair<node *, p2pex_tunnel_cb *> *>(user);
        node *n = u->first;
        if (n->on_message) {
            n->on_message(u->second, static_cast<const uint8_t *>(data), len);
            return;
        }
        std::lock_guard<std::mutex> g(n->m);
        n->received.push_back(
            {u->second, std::string(static_cast<const char *>(data), len), n->clock ? n->clock->now : 0});
    }
    std::vector<message> messages() {
        std::lock_guard<std::mutex> g(m);
        return received;
    }
    static void on_notify(void *user, const p2pex_tunnel_notify *note) {
        auto *u = static_cast<std::pair<node *, p2pex_tunnel_cb *> *>(user);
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

// Several instances on one virtual clock and one impairment filter.
struct vnet {
    vclock clock;
    mtunnel_impair net;
    p2pex_seams seams{};
    std::vector<std::unique_ptr<node>> nodes;

    explicit vnet(uint64_t seed = 1) : net(seed) {
        seams.clock = &vclock::fn;
        seams.clock_ref = &clock;
        seams.filter = net.filter();
        seams.local_ip = 0x7F000001;
        seams.no_wait = 1;
    }
    ~vnet() {
        // Nulled one by one: the filter of the others may still look at the nodes.
        for (auto &n : nodes)
            if (n->inst) {
                p2pex_destroy(n->inst);
                n->inst = nullptr;
            }
    }

    // An instance; `listen`: a proxy-port instance with one socket on a port the system picks.
    // `tweak` may change the description last (for example to leave the tunnels to the link
    // manager).
    node &make(const std::string &id, bool listen = false, uint64_t direct_call = 0,
               uint64_t send_uniform = 0, const std::function<void(p2pex_param &)> &tweak = {}) {
        nodes.push_back(std::make_unique<node>());
        node &n = *nodes.back();
        n.id = id;
        n.clock = &clock;
        n.direct_call = direct_call;
        int64_t port = 0;
        p2pex_param p{};
        p.p2pid = len_str_slice(n.id.data(), n.id.size());
        p.proxy_local = listen ? 1 : 0;
        p.ports = listen ? &port : nullptr;
        p.port_counts = listen ? 1 : 0;
        p.on_tunnel_create = &node::on_tunnel_create;
        p.tunnel_create_ref = &n;
        p.send_uniform = send_uniform;
        p.seams = &seams;
        if (tweak) tweak(p);
        n.inst = p2pex_create(&p);
        EXPECT_NE(n.inst, nullptr) << id;
        return n;
    }
    void destroy(node &n) {
        EXPECT_EQ(p2pex_destroy(n.inst), 0);
        n.inst = nullptr;
    }

    // Advances the clock by `ms` in steps of `step`, running one step of every instance each time.
    void run(uint64_t ms, uint64_t step = 10) {
        for (uint64_t t = 0; t < ms; t += step) {
            clock.now += step;
            for (auto &n : nodes)
                if (n->inst) p2pex_wait(n->inst);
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

// The port of an instance's first fixed socket.
inline uint16_t fixed_port(p2pex_cb *inst) {
    std::lock_guard<std::mutex> g(module_lock());
    for (auto &kv : inst->sockets)
        if (kv.second->fixed) return kv.second->local_port;
    return 0;
}

// Opens a tunnel by address (and peer id, when given) and starts it, as the link layer does.
inline p2pex_tunnel_cb *open_tunnel(p2pex_cb *inst, uint16_t port, const std::string &remote_id = "",
                                    const std::string &host = "127.0.0.1",
                                    int64_t *connect_result = nullptr) {
    std::lock_guard<std::mutex> g(module_lock());
    p2pex_tunnel_param p{};
    p.inst = inst;
    p.remote_p2pid = len_str_slice(remote_id.data(), remote_id.size());
    p.remote_addr = len_str_slice(host.data(), host.size());
    p.remote_port = port;
    p2pex_tunnel_cb *t = p2pex_tunnel__create(&p);
    if (t) {
        int64_t r = p2pex_tunnel__connect(t);
        if (connect_result) *connect_result = r;
    }
    return t;
}

// Opens a tunnel to a peer id through a proxy on loopback and starts it, as the link layer does.
inline p2pex_tunnel_cb *open_via_proxy(p2pex_cb *inst, const std::string &remote_id, uint16_t proxy_port,
                                       int64_t *connect_result = nullptr) {
    std::lock_guard<std::mutex> g(module_lock());
    const std::string host = "127.0.0.1";
    p2pex_tunnel_param p{};
    p.inst = inst;
    p.remote_p2pid = len_str_slice(remote_id.data(), remote_id.size());
    p.proxy_addr = len_str_slice(host.data(), host.size());
    p.proxy_port = proxy_port;
    p2pex_tunnel_cb *t = p2pex_tunnel__create(&p);
    if (t) {
        int64_t r = p2pex_tunnel__connect(t);
        if (connect_result) *connect_result = r;
    }
    return t;
}

// Whether a socket of the instance sits at this loopback address (module lock held, as in the
// filter).
inline bool owns(const p2pex_cb *inst, const p2pex_addr &a) {
    if (!inst || p2pex_addr_ip(a) != 0x7F000001) return false;
    for (const auto &kv : inst->sockets)
        if (kv.second->local_port == p2pex_addr_port(a)) return true;
    return false;
}

// A confinement for the network: only the sockets of the network's own instances are reached,
// so no punch or scan datagram leaves for another program.
inline std::function<bool(const p2pex_addr &)> own_sockets(vnet &v) {
    return [&v](const p2pex_addr &to) {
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

// Runs `f` with the module lock held.
template <typename F>
auto locked(F &&f) {
    std::lock_guard<std::mutex> g(module_lock());
    return f();
}

inline size_t tunnel_count(p2pex_cb *inst) {
    return locked([&] { return static_cast<size_t>(inst->all_tunnels.count); });
}

// The tunnel an instance keeps for a peer id, or null.
inline p2pex_tunnel_cb *tunnel_of(p2pex_cb *inst, const std::string &remote_id) {
    return locked([&]() -> p2pex_tunnel_cb * {
        auto it = inst->tunnels.find(remote_id);
        return it == inst->tunnels.end() ? nullptr : p2pex__tunnel(it->second);
    });
}

// A connect message as a peer sends it (plain), for feeding instances directly.
inline std::vector<uint8_t> connect_frame(const std::string &from, const std::string &to, uint32_t stamp,
                                          uint32_t connected = 0, const p2pex_addr &lan = p2pex_addr{},
                                          bool scramble = false) {
    std::vector<uint8_t> f(p2pex_frame_max);
    p2pex_connect_info ci{};
    ci.first_frag = 1;
    ci.from = from.data();
    ci.from_len = uint32_t(from.size());
    ci.to = to.data();
    ci.to_len = uint32_t(to.size());
    ci.private_addr = lan;
    ci.connected = connected;
    ci.stamp = stamp;
    int64_t len = p2pex_frame__build_connect(f.data(), f.size(), &ci);
    f.resize(size_t(len));
    p2pex_frame__seal(p2pex_proto_rtdp(), f.data(), f.size(), p2pex_msg_connect, p2pex_seq_none, scramble);
    return f;
}

// An 8-byte frame of a type (plain or scrambled).
inline std::vector<uint8_t> short_frame(uint8_t type, uint16_t seq = p2pex_seq_none, bool scramble = false) {
    std::vector<uint8_t> f(8, 0);
    p2pex_frame__seal(p2pex_proto_rtdp(), f.data(), f.size(), type, seq, scramble);
    return f;
}

// Sends a message on a tunnel (`head` as its first part, `data` as its second).
inline int64_t send_message(p2pex_tunnel_cb *t, const std::string &data, bool urgent = false,
                            uint64_t ref = 0, const std::string &head = "") {
    std::lock_guard<std::mutex> g(module_lock());
    return p2pex_tunnel__send_user_data(t, head.data(), head.size(), data.data(), data.size(), nullptr, 0,
                                        ref, urgent);
}

// The status text of a tunnel.
inline std::string status_of(p2pex_tunnel_cb *t) {
    std::lock_guard<std::mutex> g(module_lock());
    char buf[2048];
    uint64_t size = sizeof buf;
    if (p2pex_tunnel__get_status(t, buf, &size) != 0) return "";
    return std::string(buf, size);
}

// Feeds a datagram to an instance as if its first socket had read it from `from`.
inline int64_t feed(p2pex_cb *inst, const p2pex_addr &from, const std::vector<uint8_t> &d) {
    std::lock_guard<std::mutex> g(module_lock());
    if (inst->sockets.empty()) return -100;
    return p2pex__deliver(inst->sockets.begin()->second, &from, d.data(), d.size());
}

}  // namespace p2pex_test
