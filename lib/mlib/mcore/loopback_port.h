// Loopback TCP ports for tests and benchmarks that start servers of their own or of a peer
// program: one free at the moment of asking, one that refuses every connection for as long as it
// is held, and whether anything listens on one.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace test_support {

// 127.0.0.1 at the port (0: any free one when bound).
inline sockaddr_in loopback_address(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A loopback port nobody listens on: bound for a moment, then released (0 when no socket).
inline uint16_t free_loopback_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a = loopback_address(0);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// A loopback port that refuses connections while this object lives. The socket stays bound and
// never listens, so a connect is answered with a reset, and the kernel hands the port to no other
// socket that asks for any free one: a server that another test starts meanwhile cannot take it, as
// it could take a port that was only bound for a moment (port() is 0 when no socket could be had).
class refused_loopback_port {
  public:
    refused_loopback_port() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        sockaddr_in a = loopback_address(0);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~refused_loopback_port() {
        if (fd_ >= 0) close(fd_);
    }
    refused_loopback_port(const refused_loopback_port &) = delete;
    refused_loopback_port &operator=(const refused_loopback_port &) = delete;

    uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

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
