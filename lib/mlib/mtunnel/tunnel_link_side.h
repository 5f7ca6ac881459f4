// The scaffolding of the link tests of both tunnels, written once: the test side (one instance
// whose tunnels carry links, and what its links report), the virtual network's sides and the
// reading of a link's record. Each protocol's link test derives its side from `link_side`, giving
// the protocol (`Proto`) and the side itself (`Self`, which may add its own records):
//   notify                      the protocol's notification record
//   accept_param                its description of an acceptance (the side's `accept_with`)
//   accept(self, link, param)   accepts an offered link with the side's callbacks and the other
//                               fields of `param`
//   make_urgent(param)          puts a link accepted with `param` on the urgent lane
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

}  // namespace tunnel_link_test
