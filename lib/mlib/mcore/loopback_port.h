// Loopback ports for tests and benchmarks that start servers of their own or of a peer program:
// one held for as long as a test needs nothing to answer on it, one free at the moment of asking,
// and whether anything listens on one.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>

namespace test_support {

// 127.0.0.1 at the port (0: any free one when bound).
inline sockaddr_in loopback_address(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A loopback port bound to a socket of `type` while this object lives, never listening and never
// read. A TCP connect to it is answered with a reset (refused); UDP datagrams sent to it go
// unanswered. The kernel hands a bound port to no other socket that asks for any free one, nor to
// one that binds it by number: a server that another test starts meanwhile cannot take it, as it
// could take a port that was only bound for a moment. port() is 0 when no socket could be had.
class held_loopback_port {
  public:
    explicit held_loopback_port(int type = SOCK_STREAM) {
        fd_ = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        sockaddr_in a = loopback_address(0);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~held_loopback_port() {
        if (fd_ >= 0) close(fd_);
    }
    held_loopback_port(const held_loopback_port &) = delete;
    held_loopback_port &operator=(const held_loopback_port &) = delete;

    uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// The kernel's range of ports for sockets that ask for any free one (connects included), from
// /proc (Linux's default when it cannot be read).
inline void ephemeral_port_range(int *lo, int *hi) {
    *lo = 32768;
    *hi = 60999;
    if (FILE *f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        int a = 0, b = 0;
        if (std::fscanf(f, "%d %d", &a, &b) == 2 && a > 0 && a <= b && b < 65536) {
            *lo = a;
            *hi = b;
        }
        std::fclose(f);
    }
}

// A loopback TCP port nobody listens on, for a server to be started on (0 when no socket). It is
// drawn at random from below the kernel's ephemeral range and found free by a bind, then released.
// Between that release and the server's bind the kernel gives it to nobody: no connect of any
// process takes it as its local port and no socket asking for any free port gets it, as either can
// take a port the kernel chose from its range. Only another explicit pick of the same number could,
// one chance in thousands. (Without SO_REUSEADDR the bind also passes over ports that a closed
// connection still holds.)
inline uint16_t free_loopback_port() {
    int lo = 0, hi = 0;
    ephemeral_port_range(&lo, &hi);
    const int first = std::max(1024, lo - 16384), last = lo - 1;
    if (last - first >= 1024) {
        thread_local std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(getpid()));
        std::uniform_int_distribution<int> any(first, last);
        for (int i = 0; i < 256; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) break;
            const uint16_t port = static_cast<uint16_t>(any(pick));
            const sockaddr_in a = loopback_address(port);
            const bool free = bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
            close(fd);
            if (free) return port;
        }
    }
    return held_loopback_port().port();
}

// Whether a connect to the loopback port is accepted.
inline bool loopback_port_open(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    const sockaddr_in a = loopback_address(port);
    const bool ok = connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

}  // namespace test_support
