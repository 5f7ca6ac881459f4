// The loopback benchmarks of the two tunnels (bench/p2pex_bench.cpp, bench/utp_bench.cpp): 64 MiB
// of checked messages between two instances of a protocol on loopback, and over a TCP connection
// on loopback, with goodput and CPU time per delivered MiB.
#pragma once
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "mcore/byte_order.h"
#include "mcore/digest.h"
#include "mp2pex/p2pex_internal.h"
#include "mutp/utp_internal.h"

namespace tunnel_bench {

// Provides the bodies of two benchmarks that send the same numbered, checksummed messages, one
// through a tunnel protocol and one through TCP. In loopback_tunnel one thread gives both
// instances their turns, tops up the sender's queue and stops once on_loop_data has counted all
// bytes; the module's lock guards its access to the tunnel. In loopback_tcp a second thread
// receives while the first one sends. Both report the same goodput, CPU and bad-message counters,
// so their rows can be compared.
inline double cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// 67108864 bytes, exactly 4096 messages of kMsg, so the byte counts reach this limit without a
// partial message.
inline constexpr uint64_t kLoopBytes = 64ull << 20;
inline constexpr uint64_t kMsg = 16384;

// A message of kMsg bytes: index, CRC-32 of the rest, pseudo-random rest.
inline void make_message(std::vector<uint8_t> &m, uint32_t index, const std::vector<uint8_t> &pool) {
    // Shifts the start by 8 bytes per index and repeats after 64, so neighbouring messages differ:
    // index 65 starts at offset 8. The largest offset is 504, so the pool must hold at least kMsg
    // + 504 bytes.
    m.assign(pool.begin() + (index % 64) * 8, pool.begin() + (index % 64) * 8 + kMsg);
    le_put32(m.data(), index);
    // The checksum covers only what follows the 8-byte header; check_message compares the index on
    // its own.
    le_put32(m.data() + 4, crc32_update(0, m.data() + 8, int64_t(kMsg - 8)));
}
inline bool check_message(const uint8_t *d, uint64_t n, uint32_t index) {
    // The length is tested first, so the header of a shorter message is not read.
    return n == kMsg && le_get32(d) == index && le_get32(d + 4) == crc32_update(0, d + 8, int64_t(n - 8));
}

inline std::vector<uint8_t> random_pool() {
    // The extra 1024 bytes leave room for the shifted starts in make_message. The fixed seed gives
    // the same bytes on every run.
    std::vector<uint8_t> pool(kMsg + 1024);
    std::mt19937_64 rng(3);
    for (auto &b : pool) b = uint8_t(rng());
    return pool;
}

struct loop_rx {
    uint32_t next = 0;
    uint64_t bytes = 0, bad = 0;
};

inline void on_loop_data(void *user, const void *data, uint64_t len) {
    auto *r = static_cast<loop_rx *>(user);
    // `next` advances with every delivery, good or bad. If message 5 is lost, message 6 is
    // compared with 5, and all later ones count as bad too.
    if (!check_message(static_cast<const uint8_t *>(data), len, r->next++)) ++r->bad;
    // Bad messages count here as well, so corrupt data shows up in `bad` and does not keep the
    // sending loop waiting.
    r->bytes += len;
}

// Bob, a proxy on a port the system picks (`*port`), whose tunnels deliver to `rx` on the
// passing thread, and alice, who opens the tunnel to him.
template <class Param, auto ports_member, auto create_fn, class Tunnel>
void loop_pair(mtunnel_seams *seams, int64_t *port, loop_rx *rx, mtunnel_cb **a, mtunnel_cb **b) {
    Param pb{};
    pb.p2pid = len_str_of("bob");
    pb.proxy_local = 1;
    // The pointer-to-member parameter lets one template fill the port field of either protocol,
    // whose parameter types name it differently. The caller's value of 0 leaves the choice to the
    // system.
    pb.*ports_member = port;
    pb.port_counts = 1;
    pb.wait_time = 1;
    pb.seams = seams;
    pb.tunnel_create_ref = rx;
    pb.on_tunnel_create = [](void *ref, Tunnel *t) {
        t->on_data = on_loop_data;
        t->user = ref;
        t->direct_call = 1;
    };
    // Alice only sends, so she gets neither a port nor a callback for incoming tunnels.
    Param pa{};
    pa.p2pid = len_str_of("alice");
    pa.wait_time = 1;
    pa.seams = seams;
    *b = create_fn(&pb);
    *a = create_fn(&pa);
}

// 64 MiB of checked messages between two instances of a protocol on loopback (unpaced: the
// peer is at a private address). `queued` says how many fragments wait unsent.
inline void loopback_tunnel(benchmark::State &st, bool utp) {
    const std::vector<uint8_t> pool = random_pool();
    const mtunnel_proto *P = utp ? utp_proto() : p2pex_proto_rtdp();
    for (auto _ : st) {
        loop_rx rx;
        mtunnel_seams seams{};
        seams.local_ip = 0x7F000001;
        int64_t port = 0;
        mtunnel_cb *a = nullptr, *b = nullptr;
        if (utp)
            loop_pair<utp_param, &utp_param::proxy_port, utp_create, tunnel_cb>(&seams, &port, &rx, &a, &b);
        else
            loop_pair<p2pex_param, &p2pex_param::ports, p2pex_create, p2pex_tunnel_cb>(&seams, &port, &rx, &a,
                                                                                       &b);
        std::mutex &lock = P->module->lock;
        mtunnel_tunnel_cb *t;
        {
            std::lock_guard<std::mutex> g(lock);
            mtunnel_tunnel_param tp{};
            tp.inst = a;
            tp.remote_addr = len_str_of("127.0.0.1");
            // `port` went in as 0, so the number really bound is taken from bob's first socket.
            tp.remote_port = b->sockets.begin()->second->local_port;
            t = mtunnel_tunnel__create(P, &tp);
            mtunnel_tunnel__connect(t);
        }
        // Reads the tunnel's state, so it is called with the lock held.
        auto queued = [&] {
            return utp ? utp__tunnel(t)->normal.unsent.count : p2pex__tunnel(t)->send_normal.queued.count;
        };
        // Both clocks start just after the connect call, so the rest of the handshake is part of
        // the measured time.
        const double cpu0 = cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<uint8_t> m;
        uint32_t index = 0;
        bool done = false;
        // After 60 s the run ends even if data is still missing; the rates then rest on the bytes
        // that did arrive.
        while (!done && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60)) {
            // Both waits come before the lock is taken. The mutex is not recursive, so it must be
            // free for any code that locks it.
            utp ? utp_wait(a) : p2pex_wait(a);
            utp ? utp_wait(b) : p2pex_wait(b);
            std::lock_guard<std::mutex> g(lock);
            if (t->connect_state != mtunnel_state_connected) continue;
            // Keeps the sender supplied without queueing all 64 MiB at once. The count is checked
            // before each message, so the fragments of the last one may carry it past 400.
            while (uint64_t(index) * kMsg < kLoopBytes && queued() < 400) {
                make_message(m, index++, pool);
                if (utp)
                    utp_tunnel__send_user_data(utp__tunnel(t), nullptr, 0, m.data(), int32_t(m.size()),
                                               nullptr, 0, 0, 0);
                else
                    p2pex_tunnel__send_user_data(p2pex__tunnel(t), nullptr, 0, m.data(), m.size(), nullptr, 0,
                                                 0, false);
            }
            done = rx.bytes >= kLoopBytes;
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = cpu_seconds() - cpu0;
        st.SetIterationTime(secs);
        // Megabits are decimal: 67108864 bytes in 1 s give about 536.9. The CPU figure below uses
        // binary MiB.
        st.counters["Mbit"] = double(rx.bytes) * 8 / secs / 1e6;
        st.counters["cpu_ms_per_MiB"] = cpu * 1000 / (double(rx.bytes) / 1048576);
        st.counters["bad"] = double(rx.bad);
        {
            std::lock_guard<std::mutex> g(lock);
            const uint64_t sends = utp ? utp__tunnel(t)->total_sends : p2pex__tunnel(t)->total_sends;
            const uint64_t re =
                utp ? utp__tunnel(t)->total_retransmissions : p2pex__tunnel(t)->total_retransmissions;
            // Guards against division by zero when nothing was sent; 5 retransmissions in 2000
            // sends give 0.25.
            st.counters["retrans_pct"] = sends ? 100.0 * double(re) / double(sends) : 0;
            st.counters["retransmissions"] = double(re);
            std::printf("  %s on loopback: %llu retransmissions of %llu data datagrams (goal 0): %s\n",
                        utp ? "utp" : "rtdp", (unsigned long long)re, (unsigned long long)sends,
                        re == 0 ? "met" : "MISSED");
            std::fflush(stdout);
        }
        // The counters above are read first, because the tunnel belongs to alice's instance.
        utp ? utp_destroy(a) : p2pex_destroy(a);
        utp ? utp_destroy(b) : p2pex_destroy(b);
    }
}

// The same over a TCP connection on loopback.
inline void loopback_tcp(benchmark::State &st) {
    const std::vector<uint8_t> pool = random_pool();
    for (auto _ : st) {
        const int ls = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in me{};
        me.sin_family = AF_INET;
        me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t ml = sizeof me;
        bind(ls, reinterpret_cast<sockaddr *>(&me), sizeof me);
        listen(ls, 1);
        // The bind used port 0, so this fetches the port the system chose, for connect below. As
        // the socket is already listening, connect can succeed before the reader reaches accept.
        getsockname(ls, reinterpret_cast<sockaddr *>(&me), &ml);
        uint64_t got = 0, bad = 0;
        // Process CPU time includes the reader thread, so both ends of the connection are counted,
        // as in the tunnel case.
        const double cpu0 = cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::thread reader([&] {
            const int fd = accept(ls, nullptr, nullptr);
            std::vector<uint8_t> buf(kMsg);
            uint32_t index = 0;
            while (got < kLoopBytes) {
                size_t have = 0;
                while (have < kMsg) {
                    // TCP keeps no message borders, so one recv may bring 10000 bytes and the next
                    // the other 6384. A closed connection or an error ends the reader, and a
                    // partial message is not counted.
                    const ssize_t r = recv(fd, buf.data() + have, kMsg - have, 0);
                    if (r <= 0) break;
                    have += size_t(r);
                }
                if (have < kMsg) break;
                if (!check_message(buf.data(), kMsg, index++)) ++bad;
                got += kMsg;
            }
            close(fd);
        });
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        connect(fd, reinterpret_cast<sockaddr *>(&me), sizeof me);
        std::vector<uint8_t> m;
        for (uint32_t index = 0; uint64_t(index) * kMsg < kLoopBytes; ++index) {
            make_message(m, index, pool);
            size_t sent = 0;
            while (sent < m.size()) {
                // send may take only part of the message, hence the loop. MSG_NOSIGNAL turns a
                // closed peer into an error return instead of a SIGPIPE that would end the
                // process.
                const ssize_t w = send(fd, m.data() + sent, m.size() - sent, MSG_NOSIGNAL);
                if (w <= 0) break;
                sent += size_t(w);
            }
        }
        // The join makes `got` and `bad` readable here without a lock. Since the time is taken
        // after it, the figure covers delivery and not just handing the data to the kernel.
        reader.join();
        close(fd);
        close(ls);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = cpu_seconds() - cpu0;
        st.SetIterationTime(secs);
        st.counters["Mbit"] = double(got) * 8 / secs / 1e6;
        st.counters["cpu_ms_per_MiB"] = cpu * 1000 / (double(got) / 1048576);
        st.counters["bad"] = double(bad);
    }
}

}  // namespace tunnel_bench
