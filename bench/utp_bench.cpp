// The utp tunnel's reliable delivery and estimator beside the rtdp tunnel and kernel TCP.
//
// NamespacePath: A behind a port-preserving NAT sends for 20 s to B on the public network, the
//   NAT's public side limited to 20 Mbit/s (tbf) and dropping 0 %, 2 % or 5 % of what it forwards
//   (both directions, nft numgen); over utp (paced), over rtdp (paced) and over TCP, in the same
//   run, and for reference over utp unpaced.
//   Goodput counts checked payload bytes at the receiver; utp's published estimate, physical
//   level and pacing rate are printed over time. The goals: paced utp carries at least 0.9 of what
//   TCP carries at 0 % (on a quiet machine and beside eight busy loops alike) and 0.8 at 2 % (a
//   line each, met or missed, with the 1-minute load average of /proc/loadavg). Needs root.
// Recovery: in-process on a virtual clock (to the microsecond) through the test network: 25 ms
//   one way, its 20 Mbit/s bottleneck with 100 ms of queue, 5 % random loss both ways; the
//   goodput beside the same path without loss, and the time from a lost fragment's would-be
//   arrival to the arrival of its retransmission; utp and rtdp.
// Loopback: 64 MiB of checked messages between two instances on loopback (utp, rtdp) and over a
//   TCP connection on loopback; goodput and CPU time per delivered MiB, and the tunnels'
//   retransmissions (goal: none, on a path that loses nothing).
// Estimator: one one-second step of a tunnel's estimator whose windows are full; the memory of
//   a tunnel, idle and once its estimator runs.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mcore/byte_order.h"
#include "mcore/digest.h"
#include "mp2pex/p2pex_internal.h"
#include "mtunnel/tunnel_impair.h"
#include "mutp/utp_internal.h"
#include "tools/netlab/netlab.h"
#include "tunnel_loopback.h"
#include "tunnel_namespace.h"

namespace {

using namespace tunnel_bench;

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[size_t(p * double(v.size() - 1))];
}

// ---- Namespace path ---------------------------------------------------------------------------------

void BM_NamespacePath(benchmark::State &st) {
    const int loss = int(st.range(0));
    const std::string why = netlab::unavailable();
    if (!why.empty()) {
        st.SkipWithError(("skipped: " + why).c_str());
        return;
    }
    for (auto _ : st) {
        netlab::lab lab;
        if (!make_path(lab, loss)) {
            st.SkipWithError(lab.last_error().c_str());
            return;
        }
        const transfer tcp = run_transfer(lab, "tcp", "9300");
        const transfer utp = run_transfer(lab, "utp", "9200");
        const transfer rtdp = run_transfer(lab, "rtdp", "9400");
        // For reference: the delivery without the estimator's pacing.
        const transfer free = run_transfer(lab, "utp", "9500", {.unpaced = true});
        st.SetIterationTime(80);
        if (!tcp.ok || !utp.ok || !rtdp.ok || !free.ok) {
            st.SkipWithError(
                ("transfer failed: " + tcp.why + " " + utp.why + " " + rtdp.why + " " + free.why).c_str());
            return;
        }
        std::printf("  %d %% drop, utp's published estimate over time (s: Mbit/s):", loss);
        double est_last = 0;
        for (auto &[ms, kbps] : utp.estimates) {
            std::printf(" %.1f:%.1f", double(ms) / 1000, kbps_to_mbit(double(kbps)));
            if (ms <= 20500) est_last = kbps_to_mbit(double(kbps));
        }
        std::printf("\n  %d %% drop, utp each second (s: physical level / pacing rate, Mbit/s):", loss);
        for (auto &e : utp.progress)
            std::printf(" %.0f:%.1f/%.1f", double(e.num("ms")) / 1000,
                        kbps_to_mbit(double(e.num("physical_kbps"))),
                        kbps_to_mbit(double(e.num("rate_kbps"))));
        std::printf(
            "\n  %d %% drop, utp each second (s: ms held by the pacing / by a full window / steps since the "
            "path "
            "was full):",
            loss);
        int64_t paced = 0, full = 0;
        for (auto &e : utp.progress) {
            std::printf(" %.0f:%lld/%lld/%lld", double(e.num("ms")) / 1000,
                        (long long)(e.num("paced_ms") - paced), (long long)(e.num("window_ms") - full),
                        (long long)e.num("steps_since_full"));
            paced = e.num("paced_ms");
            full = e.num("window_ms");
        }
        std::printf("\n");
        print_per_second("utp", loss, utp);
        print_per_second("rtdp", loss, rtdp);
        print_per_second("TCP", loss, tcp);
        print_per_second("utp unpaced", loss, free);
        st.counters["utp_Mbit"] = utp.goodput_mbit;
        st.counters["rtdp_Mbit"] = rtdp.goodput_mbit;
        st.counters["tcp_Mbit"] = tcp.goodput_mbit;
        st.counters["utp_vs_tcp"] = tcp.goodput_mbit > 0 ? utp.goodput_mbit / tcp.goodput_mbit : 0;
        st.counters["utp_vs_rtdp"] = rtdp.goodput_mbit > 0 ? utp.goodput_mbit / rtdp.goodput_mbit : 0;
        st.counters["utp_retrans_pct"] = utp.retrans_pct;
        st.counters["rtdp_retrans_pct"] = rtdp.retrans_pct;
        st.counters["tcp_retrans_pct"] = tcp.retrans_pct;
        st.counters["utp_estimate_Mbit_20s"] = est_last;
        st.counters["utp_unpaced_Mbit"] = free.goodput_mbit;
        st.counters["utp_unpaced_retrans_pct"] = free.retrans_pct;
        st.counters["bad_messages"] = double(utp.bad + rtdp.bad + tcp.bad + free.bad);
        const double ratio = tcp.goodput_mbit > 0 ? utp.goodput_mbit / tcp.goodput_mbit : 0;
        const double goal = loss == 0 ? 0.9 : loss == 2 ? 0.8 : 0;
        double load = -1;
        if (FILE *f = std::fopen("/proc/loadavg", "r")) {
            if (std::fscanf(f, "%lf", &load) != 1) load = -1;
            std::fclose(f);
        }
        const std::string label = std::string("paced utp / TCP goodput, ") + std::to_string(loss) + " % drop";
        if (goal > 0)
            std::printf("ratio %-44s %6.2f  goal >= %.2f  %s  (load %.2f)\n", label.c_str(), ratio, goal,
                        ratio >= goal ? "met" : "MISSED", load);
        else
            std::printf("ratio %-44s %6.2f  (reported, no goal)  (load %.2f)\n", label.c_str(), ratio, load);
        std::fflush(stdout);
    }
}
BENCHMARK(BM_NamespacePath)->Arg(0)->Arg(2)->Arg(5)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// ---- In-process path ------------------------------------------------------------------------------

struct vclock {
    uint64_t us = 5000000000ull;
    static uint64_t fn(void *ref) { return static_cast<vclock *>(ref)->us; }
};

// The two tunnels of one run, whichever the protocol.
struct proto_ops {
    const mtunnel_proto *P;
    std::function<mtunnel_cb *(const mtunnel_seams *, bool listen, uint64_t uniform, void *sink)> create;
    std::function<void(mtunnel_cb *)> step;
    std::function<void(mtunnel_cb *)> destroy;
    // Keeps both queues of the tunnel fed (lock held).
    std::function<void(mtunnel_tunnel_cb *, const std::vector<uint8_t> &)> feed;
    std::function<std::pair<uint64_t, uint64_t>(mtunnel_tunnel_cb *)> sends;  // sends, retransmissions
};

void count_bytes(void *ref, const void *, uint64_t len) {
    *static_cast<uint64_t *>(ref) += len;
}

proto_ops utp_ops() {
    proto_ops o;
    o.P = utp_proto();
    o.create = [](const mtunnel_seams *seams, bool listen, uint64_t uniform, void *sink) {
        static int64_t port = 0;
        utp_param p{};
        p.p2pid = len_str_of(listen ? "bob" : "alice");
        p.proxy_local = listen ? 1 : 0;
        p.proxy_port = listen ? &port : nullptr;
        p.port_counts = listen ? 1 : 0;
        p.send_uniform = uniform;
        p.seams = seams;
        p.tunnel_create_ref = sink;
        p.on_tunnel_create = [](void *ref, tunnel_cb *t) {
            t->on_data = count_bytes;
            t->user = ref;
            t->direct_call = 1;
        };
        return utp_create(&p);
    };
    o.step = [](mtunnel_cb *i) { utp_wait(i); };
    o.destroy = [](mtunnel_cb *i) { utp_destroy(i); };
    o.feed = [](mtunnel_tunnel_cb *base, const std::vector<uint8_t> &payload) {
        tunnel_cb *t = utp__tunnel(base);
        for (bool urgent : {false, true})
            while ((urgent ? t->urgent : t->normal).unsent.count < 250)
                if (utp_tunnel__send_user_data(t, nullptr, 0, payload.data(), 32768, nullptr, 0, 0, urgent) <
                    0)
                    break;
    };
    o.sends = [](mtunnel_tunnel_cb *base) {
        tunnel_cb *t = utp__tunnel(base);
        return std::make_pair(t->total_sends, t->total_retransmissions);
    };
    return o;
}

proto_ops rtdp_ops() {
    proto_ops o;
    o.P = p2pex_proto_rtdp();
    o.create = [](const mtunnel_seams *seams, bool listen, uint64_t uniform, void *sink) {
        static int64_t port = 0;
        p2pex_param p{};
        p.p2pid = len_str_of(listen ? "bob" : "alice");
        p.proxy_local = listen ? 1 : 0;
        p.ports = listen ? &port : nullptr;
        p.port_counts = listen ? 1 : 0;
        p.send_uniform = uniform;
        p.seams = seams;
        p.tunnel_create_ref = sink;
        p.on_tunnel_create = [](void *ref, p2pex_tunnel_cb *t) {
            t->on_data = count_bytes;
            t->user = ref;
            t->direct_call = 1;
        };
        return p2pex_create(&p);
    };
    o.step = [](mtunnel_cb *i) { p2pex_wait(i); };
    o.destroy = [](mtunnel_cb *i) { p2pex_destroy(i); };
    o.feed = [](mtunnel_tunnel_cb *base, const std::vector<uint8_t> &payload) {
        p2pex_tunnel_cb *t = p2pex__tunnel(base);
        for (bool urgent : {false, true})
            while ((urgent ? t->send_urgent : t->send_normal).queued.count < 250)
                if (p2pex_tunnel__send_user_data(t, nullptr, 0, payload.data(), 32768, nullptr, 0, 0,
                                                 urgent) < 0)
                    break;
    };
    o.sends = [](mtunnel_tunnel_cb *base) {
        p2pex_tunnel_cb *t = p2pex__tunnel(base);
        return std::make_pair(t->total_sends, t->total_retransmissions);
    };
    return o;
}

// The frame of a datagram, unscrambled.
std::vector<uint8_t> plain(const mtunnel_proto *P, const mtunnel_datagram &d) {
    std::vector<uint8_t> c(d.data, d.data + d.len);
    if (c.size() >= 8 && ((c[0] >> 4) & 7) == P->version_scrambled)
        P->unscramble(c.data(), int64_t(c.size()));
    return c;
}

struct sim_result {
    double goodput_mbit = 0;
    std::vector<double> recoveries;  // ms
    uint64_t retrans = 0, sends = 0;
    float physical = 0, pacing = 0;  // utp's estimator at the end
};

// A paced tunnel from A (seen at 198.18.0.1) to B (198.18.0.2) through the test network: 25 ms
// each way, A's datagrams through a bottleneck of 20 Mbit/s with 100 ms of queue, `loss` % lost
// both ways (after the bottleneck); `ms` of the virtual clock with both queues kept full. The
// clock moves from one held datagram's time to the next (1 ms at most), so that arrivals are
// stamped to the microsecond.
sim_result simulate(const proto_ops &ops, double loss, uint64_t ms) {
    vclock clock;
    mtunnel_impair net(7);
    uint16_t a_port = 0, b_port = 0;
    std::map<uint16_t, double> lost;
    sim_result out;
    net.record(false);
    net.set_loss(loss);
    net.set_delay(25, 25);
    net.set_bottleneck([&](const mtunnel_addr &l) { return mtunnel_addr_port(l) == a_port; }, 2.5e6, 250000);
    net.set_observer([&](const mtunnel_datagram &d, int64_t verdict, uint64_t arrive_us) {
        if (d.len < 12) return;
        const uint16_t port = mtunnel_addr_port(d.local);
        const bool at_b = d.dir == mtunnel_dir_recv && port == b_port;
        const bool lost_from_a =
            d.dir == mtunnel_dir_send && port == a_port && verdict == mtunnel_filter_drop;
        if (!at_b && !lost_from_a) return;
        const std::vector<uint8_t> f = plain(ops.P, d);
        if ((f[0] & 0x0F) != mtunnel_msg_data) return;
        const uint16_t frag = le_get16(f.data() + 8);
        if (lost_from_a) {
            lost.emplace(frag, double(arrive_us) / 1000);
            return;
        }
        auto it = lost.find(frag);
        if (it != lost.end()) {
            out.recoveries.push_back(double(d.now_us) / 1000 - it->second);
            lost.erase(it);
        }
    });
    mtunnel_cb *insts[2] = {nullptr, nullptr};
    net.nat(0xC6120001, [&](const mtunnel_addr &r) { return mtunnel_addr_port(r) == a_port; });
    net.nat(0xC6120002, [&](const mtunnel_addr &r) { return mtunnel_addr_port(r) == b_port; });
    mtunnel_seams seams{};
    seams.clock_us = vclock::fn;
    seams.clock_us_ref = &clock;
    seams.filter = net.filter();
    seams.local_ip = 0x7F000001;
    seams.no_wait = 1;
    uint64_t delivered = 0;
    mtunnel_cb *b = ops.create(&seams, true, 1, &delivered);
    mtunnel_cb *a = ops.create(&seams, false, 1, &delivered);
    insts[0] = a;
    insts[1] = b;
    std::mutex &lock = ops.P->module->lock;
    mtunnel_tunnel_cb *t = nullptr;
    {
        std::lock_guard<std::mutex> g(lock);
        b_port = b->sockets.begin()->second->local_port;
        mtunnel_tunnel_param tp{};
        tp.inst = a;
        tp.remote_addr = len_str_of("198.18.0.2");
        tp.remote_port = b_port;
        t = mtunnel_tunnel__create(ops.P, &tp);
        a_port = t->socket ? t->socket->local_port : 0;
        mtunnel_tunnel__connect(t);
        if (!a_port && t->socket) a_port = t->socket->local_port;
    }
    std::vector<uint8_t> payload(65536, 0x5A);
    uint64_t start = 0, counted_from = 0;
    for (uint64_t guard = 0; guard < 50000000; ++guard) {
        uint64_t next = clock.us + 1000;
        {
            std::lock_guard<std::mutex> g(lock);
            for (mtunnel_cb *i : insts)
                if (!i->held.empty() && i->held.front().due_us > clock.us)
                    next = std::min(next, i->held.front().due_us);
        }
        clock.us = next;
        for (int round = 0; round < 2; ++round)
            for (mtunnel_cb *i : insts) ops.step(i);
        std::lock_guard<std::mutex> g(lock);
        if (t->connect_state != mtunnel_state_connected) continue;
        if (!start) {
            start = clock.us;
            counted_from = delivered;
        }
        if (clock.us - start >= ms * 1000) break;
        ops.feed(t, payload);
    }
    {
        std::lock_guard<std::mutex> g(lock);
        const auto [sends, retrans] = ops.sends(t);
        out.sends = sends;
        out.retrans = retrans;
        if (ops.P == utp_proto()) {
            out.physical = utp__tunnel(t)->bw->physical.rate;
            out.pacing = utp__tunnel(t)->bw->pacing;
        }
    }
    out.goodput_mbit = double(delivered - counted_from) * 8 / (double(ms) / 1000) / 1e6;
    ops.destroy(a);
    ops.destroy(b);
    return out;
}

void BM_Recovery(benchmark::State &st) {
    printf_ex_level_set("lib.mlib", 0);
    for (auto _ : st) {
        for (auto &[name, ops] : {std::make_pair(std::string("utp"), utp_ops()),
                                  std::make_pair(std::string("rtdp"), rtdp_ops())}) {
            const sim_result clean = simulate(ops, 0, 20000);
            const sim_result lossy = simulate(ops, 5, 20000);
            st.counters[name + "_lossless_Mbit"] = clean.goodput_mbit;
            st.counters[name + "_lossy_Mbit"] = lossy.goodput_mbit;
            st.counters[name + "_lossy_vs_lossless"] =
                clean.goodput_mbit > 0 ? lossy.goodput_mbit / clean.goodput_mbit : 0;
            st.counters[name + "_recovery_p50_ms"] = percentile(lossy.recoveries, 0.5);
            st.counters[name + "_recovery_p90_ms"] = percentile(lossy.recoveries, 0.9);
            st.counters[name + "_lossy_retrans_pct"] =
                lossy.sends ? 100.0 * double(lossy.retrans) / double(lossy.sends) : 0;
            if (name == "utp") {
                std::printf(
                    "  utp lossless: physical %.1f Mbit/s, pacing %.1f Mbit/s; lossy: physical %.1f, pacing "
                    "%.1f\n",
                    kbps_to_mbit(double(utp__kbps(clean.physical))),
                    kbps_to_mbit(double(utp__kbps(clean.pacing))),
                    kbps_to_mbit(double(utp__kbps(lossy.physical))),
                    kbps_to_mbit(double(utp__kbps(lossy.pacing))));
            }
        }
    }
}
BENCHMARK(BM_Recovery)->Iterations(1)->Unit(benchmark::kSecond);

// ---- Loopback -------------------------------------------------------------------------------------------

void BM_LoopbackUtp(benchmark::State &st) {
    loopback_tunnel(st, true);
}
BENCHMARK(BM_LoopbackUtp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LoopbackRtdp(benchmark::State &st) {
    loopback_tunnel(st, false);
}
BENCHMARK(BM_LoopbackRtdp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LoopbackTcp(benchmark::State &st) {
    loopback_tcp(st);
}
BENCHMARK(BM_LoopbackTcp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- Estimator ------------------------------------------------------------------------------------

// One step of an estimator whose windows hold 120 steps of 1000 datagrams of every size, each
// with a reported arrival; the memory of a tunnel beside it.
void BM_EstimatorStep(benchmark::State &st) {
    printf_ex_level_set("lib.mlib", 0);
    uint64_t t = 5000000;
    bw_cb *bw = utp_bw__create(nullptr, 1000000, 120, 5, 10, t);
    utp_bw__ready(bw, t);
    std::mt19937 rng(1);
    uint64_t seq = 0;
    auto one_second = [&] {
        for (int i = 0; i < 1000; ++i) {
            const uint64_t size = 60 + rng() % 1390, s = seq++ % 16384;
            utp_bw__push_send(bw, s, size, size - 50, t);
            utp_bw__push_arrive(bw, s, t + 30000, t + 20000 + size * 4 + rng() % 3000);
            t += 999;
        }
    };
    for (int k = 0; k < 125; ++k) one_second();
    for (auto _ : st) {
        st.PauseTiming();
        one_second();  // its pushes close the step before; the step timed below closes this one
        st.ResumeTiming();
        utp_bw__step(bw);
    }
    // A busy tunnel's: every step of the physical window measured delays.
    const double windows =
        double(utp_bw_records * sizeof(bw_msg) + sizeof(bw_step) + sizeof(bw_step::delay_by_size) +
               (120 + 5) * sizeof(bw_counts) + 120 * (sizeof(bw_kept) + sizeof(bw_step::delay_by_size)) +
               utp_bw_aggregate_listed * sizeof(uint16_t) + 20 * sizeof(float));
    st.counters["tunnel_bytes_idle"] = double(sizeof(tunnel_cb) + sizeof(bw_cb));
    st.counters["estimator_windows_bytes"] = windows;
    st.counters["rtdp_tunnel_bytes"] = double(sizeof(p2pex_tunnel_cb));
    st.counters["physical_Mbit"] = kbps_to_mbit(double(utp__kbps(bw->physical.rate)));
    utp_bw__destroy(bw);
}
BENCHMARK(BM_EstimatorStep)->Unit(benchmark::kMicrosecond);

}  // namespace
