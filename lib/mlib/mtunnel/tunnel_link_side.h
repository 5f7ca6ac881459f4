// The scaffolding of the link tests of both tunnels, written once: the test side (one instance
// whose tunnels carry links, and what its links report), the virtual network's sides and the
// reading of a link's record. Each protocol's link test derives its side from `link_side`, giving
// the protocol (`Proto`) and the side itself (`Self`, which may add its own records):
//   notify                      the protocol's notification record
//   accept_param                its description of an acceptance (the side's `accept_with`)
//   accept(self, link, param)   accepts an offered link with the side's callbacks and the other
//                               fields of `param`
//   make_urgent(param)          puts a link accepted with `param` on the urgent lane
// Links are opened by `link_opener`, for which the protocol also names its description of a new
// link and where that description keeps each setting:
//   create_param, create_link   the description and the call that opens a link with it
//   who                         fields<instance, manager, urgency, reference>
//   limits                      fields<rate min, max, size max, high, low, ratio max, high, low>
//   manager_of(link)            the manager of a link, read through the protocol's record
//   info_rec, get_info          a link's record and the call that reads it
//   by_address(param)           leaves a description to a peer with no id to its address alone
//   connected                   the notification of a connected link
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "mcore/len_str.h"
#include "mtunnel/tunnel_fields.h"
#include "mtunnel/tunnel_link.h"

namespace tunnel_link_test {

// Every event of every side gets the next number, so that tests can order them.
inline std::atomic<uint64_t> g_seq{0};

// Invitations are accepted at once (on the urgent lane) unless `accept` is off.
template <class Proto, class Self>
struct link_side {
    using notify = typename Proto::notify;
    struct note_rec {
        mtunnel_link_cb *link;
        uint64_t link_id;  // the link's own id: a freed link's address may be reused by a new one
        int32_t type;
        decltype(notify::value) value;
        uint64_t seq;
        std::thread::id thread;
    };
    struct data_rec {
        mtunnel_link_cb *link;
        std::string data;
        uint64_t seq;
    };
    struct invite_rec {
        mtunnel_link_cb *link;
        std::string data;
        int64_t accepted;
    };
    std::string id;
    typename Proto::node *n = nullptr;
    std::mutex m;
    std::vector<note_rec> notes;
    std::vector<data_rec> data;
    std::vector<invite_rec> invites;
    bool accept = true;
    typename Proto::accept_param accept_with{};  // the callbacks and link are filled in
    // Called for each message instead of recording it (lock released).
    std::function<void(mtunnel_link_cb *, const uint8_t *, uint64_t)> on_message;
    // Called for each notification after it was recorded.
    std::function<void(mtunnel_link_cb *, const notify &)> on_note;

    static void on_link_create(void *ref, mtunnel_link_cb *l, const void *d, uint64_t len) {
        auto *s = static_cast<Self *>(ref);
        int64_t accepted = -2;
        if (s->accept) {
            typename Proto::accept_param a = s->accept_with;
            Proto::make_urgent(a);
            accepted = Proto::accept(s, l, a);
        }
        std::lock_guard<std::mutex> g(s->m);
        s->invites.push_back({l, std::string(static_cast<const char *>(d), len), accepted});
    }
    static void on_data(mtunnel_link_cb *l, void *ref, const void *d, uint64_t len) {
        auto *s = static_cast<Self *>(ref);
        if (s->on_message) {
            s->on_message(l, static_cast<const uint8_t *>(d), len);
            return;
        }
        std::lock_guard<std::mutex> g(s->m);
        s->data.push_back({l, std::string(static_cast<const char *>(d), len), g_seq++});
    }
    static void on_notify(mtunnel_link_cb *l, void *ref, const notify *nt) {
        auto *s = static_cast<Self *>(ref);
        {
            std::lock_guard<std::mutex> g(s->m);
            s->notes.push_back({l, l->own_id, nt->type, nt->value, g_seq++, std::this_thread::get_id()});
        }
        if (s->on_note) s->on_note(l, *nt);
    }

    std::vector<note_rec> notes_of(mtunnel_link_cb *l, int32_t type = 0) {
        std::lock_guard<std::mutex> g(m);
        std::vector<note_rec> out;
        for (auto &r : notes)
            if ((!l || r.link == l) && (!type || r.type == type)) out.push_back(r);
        return out;
    }
    std::vector<note_rec> notes_of_id(uint64_t id, int32_t type) {
        std::lock_guard<std::mutex> g(m);
        std::vector<note_rec> out;
        for (auto &r : notes)
            if (r.link_id == id && r.type == type) out.push_back(r);
        return out;
    }
    std::vector<std::string> data_of(mtunnel_link_cb *l) {
        std::lock_guard<std::mutex> g(m);
        std::vector<std::string> out;
        for (auto &r : data)
            if (r.link == l) out.push_back(r.data);
        return out;
    }
    std::vector<invite_rec> invited() {
        std::lock_guard<std::mutex> g(m);
        return invites;
    }
};

// Sides with their instances on a virtual network; the sides outlive the instances.
template <class Side, class Vnet>
struct link_net_of {
    std::vector<std::unique_ptr<Side>> sides;
    Vnet v;
    explicit link_net_of(uint64_t seed = 1) : v(seed) { v.net.confine(own_sockets(v)); }
    Side &add(const std::string &id) {
        sides.push_back(std::make_unique<Side>());
        sides.back()->id = id;
        return *sides.back();
    }
    template <typename F>
    bool until(F cond, uint64_t ms = 3000, uint64_t step = 5) {
        return v.run_until(cond, ms, step);
    }
};

// Links with the rate ranges {min, max} on one tunnel to a peer that is not there, their
// notifications told to `s`; `open_in_range(side, manager, min, max)` opens one on the tunnel of
// `manager`, or on a new one without it. Stops at the first refusal.
template <class Open, class Side>
std::vector<mtunnel_link_cb *> ranged_links(Open open_in_range, Side &s,
                                            const std::vector<std::pair<uint64_t, uint64_t>> &ranges) {
    std::vector<mtunnel_link_cb *> links;
    mtunnel_link_manage_cb *m = nullptr;
    for (const auto &r : ranges) {
        mtunnel_link_cb *l = open_in_range(s, m, r.first, r.second);
        EXPECT_NE(l, nullptr) << r.first << "-" << r.second;
        if (!l) break;
        links.push_back(l);
        m = l->manager;
    }
    return links;
}

// Tells a link manager its tunnel's bandwidth, as the tunnel does (`lock`: the module's lock).
inline void tell_bandwidth(std::mutex &lock, mtunnel_link_manage_cb *m, uint64_t kbps, uint64_t unlimited) {
    std::lock_guard<std::mutex> g(lock);
    mtunnel_notify n{};
    n.type = mtunnel_notify_bandwidth;
    n.kbps = kbps;
    n.unlimited = unlimited;
    mtunnel_link_manage__on_tunnel_notify(m, &n);
}

// A link's record (its reading is expected to succeed), and its state (0 where it cannot be read).
template <class Info, auto get_info>
Info info_of(mtunnel_link_cb *l) {
    Info i{};
    EXPECT_EQ(get_info(l, &i), 0);
    return i;
}
template <class Info, auto get_info>
uint64_t state_of(mtunnel_link_cb *l) {
    Info i{};
    return get_info(l, &i) == 0 ? i.state : 0;
}

// Where a protocol's description keeps its settings.
template <auto... F>
using fields = mtunnel_fields<F...>;

// A link's rate range and its queue's limits, in bytes and in milliseconds (0: not given).
struct link_limits {
    uint64_t min = 0, max = 0;
    uint64_t size_max = 0, size_high = 0, size_low = 0;
    uint64_t ratio_max = 0, ratio_high = 0, ratio_low = 0;
};

// How a protocol's link test opens links, written once over the protocol's description of a link.
template <class Proto, class Side>
struct link_opener {
    using param = typename Proto::create_param;
    using link = std::remove_pointer_t<decltype(Proto::create_link(nullptr))>;
    using create_param = param;
    static constexpr auto create_link = Proto::create_link;
    using side = Side;
    using notify = typename Proto::notify;
    static constexpr auto info = info_of<typename Proto::info_rec, Proto::get_info>;
    static uint64_t state(link *l) { return state_of<typename Proto::info_rec, Proto::get_info>(l); }
    static uint64_t size_in_queue(link *l) { return info(l).size_in_queue; }
    static uint64_t refused(link *l) { return info(l).refused; }
    // Accepts an offered link with the side's callbacks.
    static int64_t accept(mtunnel_link_cb *l, Side &s) { return Proto::accept(&s, l, {}); }

    // Puts an instance and a manager (either may be anything) into a cleared description.
    static void describe(param &p, void *inst, void *manager) {
        Proto::who::set(p, inst, manager, 0, nullptr);
    }

    static void set_limits(param &p, const link_limits &l) {
        Proto::limits::set(p, l.min, l.max, l.size_max, l.size_high, l.size_low, l.ratio_max, l.ratio_high,
                           l.ratio_low);
    }
    // A description of a link from `from` to the peer `to_id` listening at `port` on loopback.
    static param to_peer(Side &from, const char *to_id, uint16_t port, uint64_t urgent = 1,
                         const std::string *data = nullptr) {
        param p{};
        Proto::who::set(p, from.n->inst, nullptr, urgent, &from);
        p.remote_p2pid = len_str_of(to_id);  // a literal: it outlives the description
        p.remote_addr = len_str_of("127.0.0.1");
        p.remote_port = port;
        p.on_data = &Side::on_data;
        p.on_notify = &Side::on_notify;
        if (data) {
            p.data = data->data();
            p.data_len = data->size();
        }
        return p;
    }
    // A link with a rate range on the tunnel of `m`, or to a peer that is not there.
    static link *open_in_range(Side &from, mtunnel_link_manage_cb *m, uint64_t min, uint64_t max) {
        param p{};
        if (m) {
            Proto::who::set(p, nullptr, m, 0, &from);
            p.on_notify = &Side::on_notify;
        } else {
            p = to_peer(from, "nobody", 9);
        }
        set_limits(p, {.min = min, .max = max});
        return Proto::create_link(&p);
    }
    // A link to the peer, or on the tunnel of `sibling`, with the queue's limits in bytes.
    static link *open(Side &from, const char *to, uint16_t port, bool urgent, link *sibling, uint64_t high,
                      uint64_t low, uint64_t max) {
        param p{};
        if (!sibling) {
            p = to_peer(from, to, port, urgent ? 1 : 0);
        } else {
            Proto::who::set(p, nullptr, Proto::manager_of(sibling), urgent ? 1 : 0, &from);
            p.on_data = &Side::on_data;
            p.on_notify = &Side::on_notify;
        }
        set_limits(p, {.size_max = max, .size_high = high, .size_low = low});
        return Proto::create_link(&p);
    }
    // A link from alice to herself through a proxy that is not there.
    static link *open_self(Side &a) {
        param p{};
        Proto::who::set(p, a.n->inst, nullptr, 1, &a);
        p.remote_p2pid = len_str_of("alice");
        p.proxy_addr = len_str_of("127.0.0.1");
        p.proxy_port = 9;
        p.on_notify = &Side::on_notify;
        return Proto::create_link(&p);
    }
    static link *open_to(Side &from, const char *to, uint16_t port, bool urgent, const std::string *data) {
        param p = to_peer(from, to, port, urgent ? 1 : 0, data);
        return Proto::create_link(&p);
    }
    static link *open_ranged(Side &from, uint64_t min, uint64_t max, uint64_t size_max, uint64_t size_high,
                             uint64_t size_low, uint64_t ratio_max, uint64_t ratio_high, uint64_t ratio_low) {
        param p = to_peer(from, "nobody", 9);
        set_limits(p, {min, max, size_max, size_high, size_low, ratio_max, ratio_high, ratio_low});
        return Proto::create_link(&p);
    }
    // A link to whoever listens at `port`, asking for the id `given`; `id_after`: the id it got.
    static link *open_by_address(Side &from, uint16_t port, const std::string *data, uint64_t given,
                                 uint64_t &id_after) {
        param p = to_peer(from, "", port, 1, data);
        Proto::by_address(p);
        p.link_id = static_cast<decltype(p.link_id)>(given);
        link *l = Proto::create_link(&p);
        id_after = p.link_id;
        return l;
    }

    // Two sides with one connected link from alice (the opener) to bob, with the queue's limits.
    template <class Net>
    struct linked_pair_of {
        Net net;
        Side &a;
        Side &b;
        link *la = nullptr;
        link *lb = nullptr;
        explicit linked_pair_of(uint64_t urgent = 1, uint64_t size_max = 0, uint64_t size_high = 0,
                                uint64_t size_low = 0)
            : a(net.make("alice")), b(net.make("bob")) {
            const std::string hello = "hello";
            param p = to_peer(a, "bob", net.port(b), urgent, &hello);
            set_limits(p, {.size_max = size_max, .size_high = size_high, .size_low = size_low});
            la = Proto::create_link(&p);
            EXPECT_NE(la, nullptr);
            EXPECT_TRUE(net.until([&] { return !a.notes_of(la, Proto::connected).empty(); }));
            if (!b.invited().empty()) lb = b.invited()[0].link;
        }
    };
};

}  // namespace tunnel_link_test
