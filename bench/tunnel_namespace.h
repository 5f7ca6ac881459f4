// The namespace path of the two tunnels' benchmarks (bench/p2pex_bench.cpp, bench/utp_bench.cpp):
// A behind a port-preserving NAT sends to B on the public network, the NAT's public side limited
// to 20 Mbit/s and dropping a share of what it forwards; one transfer runs rtdp_peer
// (RTDP_PEER_PATH) at both ends over a tunnel or over TCP.
#pragma once
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tools/netlab/netlab.h"

namespace tunnel_bench {

inline double kbps_to_mbit(double kbps) {
    return kbps * 1024 / 1e6;
}

// The path: a public host "b" and "a" behind natA, whose public side carries 20 Mbit/s and drops
// `loss` % of what it forwards. False when the lab could not be made (its last_error says why).
inline bool make_path(netlab::lab &lab, int loss) {
    lab.add_public("b", 10);
    lab.add_nat("natA", 1, netlab::nat_kind::port_preserving);
    lab.add_lan("a", "natA", 2);
    lab.set_rate("natA", "eth0", 20000);
    if (loss) lab.set_drop("natA", loss);
    return lab.ok();
}

struct transfer {
    bool ok = false;
    std::string why;
    double goodput_mbit = 0;  // checked payload per second over the first 20 s
    double retrans_pct = 0;
    int64_t bad = 0;
    std::vector<std::pair<int64_t, int64_t>> estimates;  // (ms, kbps) published
    std::vector<netlab::event> progress;                 // the sender's progress lines
    std::vector<std::pair<int64_t, int64_t>> received;   // (ms, bytes)
    std::vector<std::string> trace;                      // the sender's trace lines (when asked for)
};

// Payload bytes received `ms` after the first, from the receiver's progress lines.
inline double bytes_at(const std::vector<std::pair<int64_t, int64_t>> &progress, int64_t ms) {
    if (ms <= 0) return 0;
    double prev_ms = 0, prev_bytes = 0;
    for (auto &[t, b] : progress) {
        if (t >= ms)
            return prev_bytes + (double(b) - prev_bytes) * double(ms - prev_ms) / double(t - prev_ms);
        prev_ms = double(t);
        prev_bytes = double(b);
    }
    return -1;  // the run did not last that long
}

// How a tunnel's transfer runs: paced unless `unpaced`; over the link interface (one link) when
// `links`; `trace_module`, when given, is the log module whose level-5 trace lines of the sender
// ("trace: <trace_prefix>") are kept; `verbose` prints the sender's lines.
struct transfer_options {
    bool unpaced = false;
    bool links = false;
    const char *trace_module = nullptr;
    const char *trace_prefix = nullptr;
    bool verbose = false;
};

// `how`: "utp", "rtdp" or "tcp".
inline transfer run_transfer(netlab::lab &lab, const std::string &how, const std::string &port,
                             const transfer_options &o = {}) {
    transfer out;
    const std::string total = "100000000000";
    std::vector<std::string> rx = {RTDP_PEER_PATH, "node", "--id", "B", "--port", port, "--seconds", "30"};
    std::vector<std::string> tx = {RTDP_PEER_PATH,        "node",   "--id", "A",         "--to",
                                   "198.18.0.10:" + port, "--send", total,  "--seconds", "25"};
    if (how == "tcp") {
        rx.insert(rx.begin() + 2, "--tcp");
        tx.insert(tx.begin() + 2, "--tcp");
    } else {
        rx.insert(rx.begin() + 2, {"--proto", how});
        tx.insert(tx.begin() + 2, {"--proto", how});
        rx.insert(rx.end(), {"--local-ip", "198.18.0.10"});
        tx.insert(tx.end(), {"--local-ip", "198.19.1.2"});
        if (!o.unpaced) tx.push_back("--uniform");
        if (o.links) {
            // Over the link interface, as the tunnel's users send.
            rx.insert(rx.end(), {"--links", "1"});
            tx.insert(tx.end(), {"--links", "1"});
        }
    }
    netlab::process &b = lab.start("b", rx);
    if (b.wait_for([](const netlab::event &e) { return e.get("event") == "ready"; }, 5000) < 0) {
        out.why = "receiver not ready: " + b.errors();
        return out;
    }
    if (how != "tcp" && o.trace_module) setenv("printf_ex_level_5", o.trace_module, 1);
    netlab::process &a = lab.start("a", tx);
    unsetenv("printf_ex_level_5");
    if (a.wait_exit(35000) < 0) {
        out.why = "sender did not end";
        a.stop();
    }
    b.stop();
    for (auto &e : b.events())
        if (e.get("event") == "progress") {
            out.received.emplace_back(e.num("ms"), e.num("bytes"));
            out.bad = std::max(out.bad, e.num("bad"));
        }
    if (o.verbose)
        for (auto &l : a.lines()) std::printf("    %s\n", l.c_str());
    if (o.trace_prefix)
        for (auto &l : a.lines())
            if (l.find(std::string("trace: ") + o.trace_prefix) != std::string::npos) out.trace.push_back(l);
    int64_t sends = 0, retrans = 0;
    for (auto &e : a.events()) {
        if (e.get("event") == "estimate") out.estimates.emplace_back(e.num("ms"), e.num("kbps"));
        if (e.get("event") == "progress") out.progress.push_back(e);
        if ((e.get("event") == "progress" || e.get("event") == "sent") && e.num("sends") > 0) {
            sends = e.num("sends");
            retrans = e.num("retransmissions");
        }
    }
    const double bytes = bytes_at(out.received, 20000);
    if (bytes < 0) {
        out.why += (out.why.empty() ? "" : "; ") + how + ": fewer than 20 s of data";
        for (netlab::process *p : {&a, &b}) {
            const auto lines = p->lines();
            out.why += "\n" + p->name() + ":";
            for (size_t i = lines.size() > 6 ? lines.size() - 6 : 0; i < lines.size(); ++i)
                out.why += "\n  " + lines[i];
            out.why += "\n" + p->errors();
        }
        return out;
    }
    out.goodput_mbit = bytes * 8 / 20 / 1e6;
    out.retrans_pct = sends ? 100.0 * double(retrans) / double(sends) : 0;
    out.ok = true;
    return out;
}

// The bytes a transfer received in each of its first 20 seconds, in Mbit/s, on one line.
inline void print_per_second(const char *what, int loss, const transfer &t) {
    std::printf("  %d %% drop, received per second (Mbit/s) %-11s:", loss, what);
    for (int s = 1; s <= 20; ++s)
        std::printf(" %.1f",
                    (bytes_at(t.received, s * 1000) - bytes_at(t.received, (s - 1) * 1000)) * 8 / 1e6);
    std::printf("\n");
}

}  // namespace tunnel_bench
