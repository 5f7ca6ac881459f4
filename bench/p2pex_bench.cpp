// The tunnel's reliable delivery beside kernel TCP, which is what a user would pick instead.
//
// NamespacePath: A behind a port-preserving NAT sends for 20 s to B on the public network, the
//   NAT's public side limited to 20 Mbit/s (tbf) and dropping 0 % or 5 % of what it forwards
//   (both directions); once over a link of our tunnel (paced, estimator running) and once over
//   TCP, in the same run. Goodput counts checked payload bytes at the receiver. Needs root.
//   Prints the goals: goodput over 20 s and from 10 s to 20 s at least 0.8x TCP's without loss and
//   1.0x with it, the estimate at 20 s within 10 % of the path. P2PEX_BENCH_TRACE=1 adds the
//   sender's trace once a second (pacing rate, estimate, sends, retransmissions, what held the
//   sender, fragments in flight, delays).
// Recovery: in-process on a virtual clock through the test network (the datagram filter): 25 ms
//   one way, its 20 Mbit/s bottleneck with 100 ms of queue, 5 % random loss both ways. The time from a lost
//   fragment's would-be arrival to the arrival of its retransmission, and the goodput beside the same
//   transfer without loss.
// Loopback: 64 MiB of checked messages between two instances on loopback, and over a TCP
//   connection on loopback; goodput and CPU time per delivered MiB.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mcore/byte_order.h"
#include "mcore/digest.h"
#include "mp2pex/p2pex_internal.h"
#include "mtunnel/tunnel_impair.h"
#include "tools/netlab/netlab.h"
#include "tunnel_loopback.h"
#include "tunnel_namespace.h"

namespace {

using namespace tunnel_bench;

// ---- Namespace path ---------------------------------------------------------------------------------

bool tracing() {
    return std::getenv("P2PEX_BENCH_TRACE") != nullptr;
}

// A number after "key:" in a trace line, or -1.
double trace_num(const std::string &line, const char *key) {
    const std::string k = std::string(" ") + key + ":";
    const size_t at = line.find(k);
    return at == std::string::npos ? -1 : std::strtod(line.c_str() + at + k.size(), nullptr);
}

// The sender's trace once a second: pacing rate and estimate (Mbit/s), the window the pacing
// allows, fragments sent and sent again in that second, what stopped sending (pacing, a full
// window, the socket), in flight, and the delays the estimator saw.
void print_trace(const std::vector<std::string> &lines) {
    std::printf(
        "    s  rate  valid  deque  sends retr  paced  wfull  sock  inflight  min/avg/max delay ms\n");
    double first = -1, next = 0;
    double prev[5] = {0, 0, 0, 0, 0};
    for (const std::string &l : lines) {
        const double tick = trace_num(l, "tick");
        if (tick < 0) continue;
        if (first < 0) first = tick;
        if (tick - first < next) continue;
        next += 1000;
        const char *cum[5] = {"sends", "retrans", "paced_holds", "window_holds", "socket_holds"};
        double d[5];
        for (int i = 0; i < 5; ++i) {
            const double v = trace_num(l, cum[i]);
            d[i] = v - prev[i];
            prev[i] = v;
        }
        std::printf(
            "  %3.0f %5.1f %6.1f %6.1f %6.0f %4.0f %6.0f %6.0f %5.0f  %3.0f/%-3.0f   %3.0f/%3.0f/%3.0f\n",
            (tick - first) / 1000, kbps_to_mbit(trace_num(l, "rate") * 125 / 16),
            kbps_to_mbit(trace_num(l, "valid") * 125 / 16), kbps_to_mbit(trace_num(l, "deque") * 125 / 16),
            d[0], d[1], d[2], d[3], d[4], trace_num(l, "inflight_u"), trace_num(l, "inflight_n"),
            trace_num(l, "min_delay"), trace_num(l, "avg_delay"), trace_num(l, "max_delay"));
    }
}

// A transfer over the tunnel's link interface (with the sender's trace when asked for), or over
// TCP.
transfer run_transfer(netlab::lab &lab, bool tcp, const std::string &port) {
    transfer_options o;
    o.links = true;
    o.trace_module = tracing() ? "lib.mlib.mp2pex" : nullptr;
    o.trace_prefix = "p2pex_tunnel";
    o.verbose = std::getenv("P2PEX_BENCH_VERBOSE") != nullptr;
    return tunnel_bench::run_transfer(lab, tcp ? "tcp" : "rtdp", port, o);
}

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
        const transfer tcp = run_transfer(lab, true, "9300");
        const transfer tun = run_transfer(lab, false, "9200");
        st.SetIterationTime(40);
        if (!tcp.ok || !tun.ok) {
            st.SkipWithError(("transfer failed: " + tcp.why + " " + tun.why).c_str());
            return;
        }
        double est_last = 0;
        std::printf("  %d %% drop, the tunnel's published estimate over time (s: Mbit/s):", loss);
        for (auto &[ms, kbps] : tun.estimates) {
            std::printf(" %.1f:%.1f", double(ms) / 1000, kbps_to_mbit(double(kbps)));
            if (ms <= 20500) est_last = kbps_to_mbit(double(kbps));
        }
        std::printf("\n");
        print_per_second("tunnel", loss, tun);
        print_per_second("TCP", loss, tcp);
        if (tracing()) {
            std::printf("  %d %% drop, the tunnel's sender once a second:\n", loss);
            print_trace(tun.trace);
        }
        // The goals, beside TCP on the same path in the same run. The tunnel's start is slower than
        // TCP's (its estimate and pacing begin low), so the figure after the first 10 s is shown too.
        const double goal = loss ? 1.0 : 0.8;
        const double ratio = tcp.goodput_mbit > 0 ? tun.goodput_mbit / tcp.goodput_mbit : 0;
        const double tun_late =
            (bytes_at(tun.received, 20000) - bytes_at(tun.received, 10000)) * 8 / 10 / 1e6;
        const double tcp_late =
            (bytes_at(tcp.received, 20000) - bytes_at(tcp.received, 10000)) * 8 / 10 / 1e6;
        const double ratio_late = tcp_late > 0 ? tun_late / tcp_late : 0;
        const double est_pct = est_last / 20.0 * 100;
        std::printf(
            "  %d %% drop, goodput over 20 s: tunnel %.2f Mbit/s, TCP %.2f Mbit/s, %.2fx (goal >= %.1fx): "
            "%s\n",
            loss, tun.goodput_mbit, tcp.goodput_mbit, ratio, goal, ratio >= goal ? "met" : "missed");
        std::printf(
            "  %d %% drop, goodput from 10 s to 20 s: tunnel %.2f Mbit/s, TCP %.2f Mbit/s, %.2fx (goal >= "
            "%.1fx): %s\n",
            loss, tun_late, tcp_late, ratio_late, goal, ratio_late >= goal ? "met" : "missed");
        std::printf(
            "  %d %% drop, estimate at 20 s: %.2f Mbit/s, %.0f %% of the 20 Mbit/s path (goal 90-110 %%): "
            "%s\n",
            loss, est_last, est_pct, est_pct >= 90 && est_pct <= 110 ? "met" : "missed");
        std::fflush(stdout);
        st.counters["tunnel_Mbit_10_20s"] = tun_late;
        st.counters["tcp_Mbit_10_20s"] = tcp_late;
        st.counters["tunnel_Mbit"] = tun.goodput_mbit;
        st.counters["tcp_Mbit"] = tcp.goodput_mbit;
        st.counters["tunnel_vs_tcp"] = tcp.goodput_mbit > 0 ? tun.goodput_mbit / tcp.goodput_mbit : 0;
        st.counters["tunnel_retrans_pct"] = tun.retrans_pct;
        st.counters["tcp_retrans_pct"] = tcp.retrans_pct;
        st.counters["estimate_Mbit_20s"] = est_last;
        st.counters["estimate_vs_link_pct"] = est_last / 20.0 * 100;
        st.counters["bad_messages"] = double(tun.bad + tcp.bad);
    }
}
BENCHMARK(BM_NamespacePath)->Arg(0)->Arg(5)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// ---- In-process paths ---------------------------------------------------------------------------------

uint64_t g_now = 5000000;
uint64_t vclock(void *) {
    return g_now;
}

// The frame of a datagram, unscrambled.
std::vector<uint8_t> plain(const p2pex_datagram &d) {
    std::vector<uint8_t> c(d.data, d.data + d.len);
    if (c.size() >= 8 && ((c[0] >> 4) & 7) == p2pex_version_scrambled)
        p2pex_frame__base_confusion_decode(c.data(), int64_t(c.size()));
    return c;
}

// A path of `one_way` ms each way; from A to B the test network's bottleneck of 20 Mbit/s with
// 100 ms of queue; `loss` % random loss both ways (after the bottleneck: a lost datagram used
// it). It notes when each lost fragment would have arrived and when the fragment does arrive.
struct sim_path {
    mtunnel_impair net{7};
    uint16_t a_port = 0, b_port = 0;
    std::map<uint16_t, double> lost;  // fragment -> would-be arrival (ms) of its first lost copy
    std::vector<double> recoveries;

    explicit sim_path(double loss, uint64_t one_way = 25, double rate = 2.5e6, uint64_t queue_ms = 100) {
        net.record(false);
        net.set_loss(loss);
        net.set_delay(one_way, one_way);
        net.set_bottleneck([this](const mtunnel_addr &local) { return p2pex_addr_port(local) == a_port; },
                           rate, uint64_t(rate * double(queue_ms) / 1000));
        net.set_observer([this](const mtunnel_datagram &d, int64_t verdict, uint64_t arrive_us) {
            if (d.len < 12) return;
            const uint16_t port = p2pex_addr_port(d.local);
            const bool at_b = d.dir == p2pex_dir_recv && port == b_port;
            const bool lost_from_a =
                d.dir == p2pex_dir_send && port == a_port && verdict == p2pex_filter_drop;
            if (!at_b && !lost_from_a) return;
            const std::vector<uint8_t> f = plain(d);
            if ((f[0] & 0x0F) != p2pex_msg_data) return;
            const uint16_t frag = le_get16(f.data() + 8);
            if (lost_from_a) {
                lost.emplace(frag, double(arrive_us) / 1000);
                return;
            }
            auto it = lost.find(frag);
            if (it != lost.end()) {
                recoveries.push_back(double(d.now) - it->second);
                lost.erase(it);
            }
        });
    }
};

struct sim_result {
    double goodput_mbit = 0;
    std::vector<double> recoveries;
    uint64_t retrans = 0, sends = 0;
};

// Sends on both lanes of a paced tunnel to a public address for `ms` of the virtual clock.
sim_result simulate(double loss, uint64_t ms) {
    sim_path path(loss);
    p2pex_seams seams{};
    seams.clock = vclock;
    seams.filter = path.net.filter();
    seams.local_ip = 0x7F000001;
    seams.no_wait = 1;
    std::atomic<uint64_t> delivered{0};
    int64_t port = 0;
    p2pex_param pb{};
    pb.p2pid = len_str_of("bob");
    pb.proxy_local = 1;
    pb.ports = &port;
    pb.port_counts = 1;
    pb.seams = &seams;
    pb.tunnel_create_ref = &delivered;
    pb.on_tunnel_create = [](void *ref, p2pex_tunnel_cb *t) {
        t->on_data = [](void *user, const void *, uint64_t len) {
            *static_cast<std::atomic<uint64_t> *>(user) += len;
        };
        t->user = ref;
        t->direct_call = 1;
    };
    p2pex_param pa{};
    pa.p2pid = len_str_of("alice");
    pa.send_uniform = 1;
    pa.seams = &seams;
    sim_result out;
    p2pex_cb *b = p2pex_create(&pb);
    p2pex_cb *a = p2pex_create(&pa);
    std::mutex &lock = p2pex_proto_rtdp()->module->lock;
    p2pex_tunnel_cb *t = nullptr;
    {
        std::lock_guard<std::mutex> g(lock);
        path.b_port = b->sockets.begin()->second->local_port;
        // B's socket seen at a public address, so that the tunnel is paced.
        p2pex_tunnel_param tp{};
        tp.inst = a;
        tp.remote_addr = len_str_of("127.0.0.1");
        tp.remote_port = path.b_port;
        t = p2pex_tunnel__create(&tp);
        t->unlimited_bandwidth = 0;
        p2pex_tunnel__connect(t);
        path.a_port = t->socket->local_port;
    }
    std::vector<uint8_t> payload(65536, 0x5A);
    uint64_t start = 0;
    for (uint64_t step = 0; step < ms + 2000; ++step) {
        g_now += 1;
        p2pex_wait(a);
        p2pex_wait(b);
        std::lock_guard<std::mutex> g(lock);
        if (t->connect_state != p2pex_state_connected) continue;
        if (!start) start = g_now;
        if (g_now - start >= ms) break;
        // Fragments waiting to be sent on both lanes (a constant queue of about 0.3 MB each).
        for (bool urgent : {false, true})
            while ((urgent ? t->send_urgent : t->send_normal).queued.count < 250)
                if (p2pex_tunnel__send_user_data(t, nullptr, 0, payload.data(), 32768, nullptr, 0, 0,
                                                 urgent) < 0)
                    break;
    }
    {
        std::lock_guard<std::mutex> g(lock);
        out.sends = t->total_sends;
        out.retrans = t->total_retransmissions;
    }
    out.goodput_mbit = double(delivered.load()) * 8 / (double(ms) / 1000) / 1e6;
    out.recoveries = path.recoveries;
    p2pex_destroy(a);
    p2pex_destroy(b);
    return out;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[size_t(p * double(v.size() - 1))];
}

void BM_Recovery(benchmark::State &st) {
    printf_ex_level_set("lib.mlib.mp2pex", 0);
    for (auto _ : st) {
        const sim_result clean = simulate(0, 20000);
        const sim_result lossy = simulate(5, 20000);
        st.counters["lossless_Mbit"] = clean.goodput_mbit;
        st.counters["lossy_Mbit"] = lossy.goodput_mbit;
        st.counters["lossy_vs_lossless"] =
            clean.goodput_mbit > 0 ? lossy.goodput_mbit / clean.goodput_mbit : 0;
        st.counters["recovery_p50_ms"] = percentile(lossy.recoveries, 0.5);
        st.counters["recovery_p90_ms"] = percentile(lossy.recoveries, 0.9);
        st.counters["recoveries"] = double(lossy.recoveries.size());
        st.counters["lossy_retrans_pct"] =
            lossy.sends ? 100.0 * double(lossy.retrans) / double(lossy.sends) : 0;
    }
}
BENCHMARK(BM_Recovery)->Iterations(1)->Unit(benchmark::kSecond);

// ---- Loopback -------------------------------------------------------------------------------------------

void BM_LoopbackTunnel(benchmark::State &st) {
    loopback_tunnel(st, false);
}
BENCHMARK(BM_LoopbackTunnel)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LoopbackTcp(benchmark::State &st) {
    loopback_tcp(st);
}
BENCHMARK(BM_LoopbackTcp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
