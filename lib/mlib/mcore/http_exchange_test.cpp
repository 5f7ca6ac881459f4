// Real exchanges over loopback: python's http.server answers our client code, curl talks to
// a small server loop built from the poller and the message parser.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "mcore/http.h"
#include "mcore/http_test_support.h"
#include "mcore/net_ex.h"
#include "mcore/test_support.h"

namespace {

using test_support::Msg;

// A given seed yields the same bytes on every run, since the output of mt19937 is fixed by the
// standard. The full range 0 to 255 occurs, zero bytes and line ends included, so the body can
// only survive if it is handled by length.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

// Sends as much as the socket takes, then waits for it to become writable and tries again. The fd
// must already be registered with the poll, because only its events are changed here. False means
// a hard send error or that 2000 rounds were not enough.
bool send_all(int fd, const std::string &data, int64_t poll) {
    size_t off = 0;
    for (int i = 0; i < 2000 && off < data.size(); ++i) {
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // This replaces the read interest of the fd; read_message sets it back. The result of the
        // wait is not looked at, since the next send shows whether there is room.
        netx_event ev{netx_ev_write, 0}, out[1];
        netx_ctl(poll, netx_op_mod, fd, &ev);
        netx_wait(poll, out, 1, 50);
    }
    return off == data.size();
}

// Reads one message from fd through the poll (registered for reading). 0 when complete.
int64_t read_message(int fd, int64_t poll, http_msg *m, int max_waits) {
    // The fd may still be registered for writing from send_all, so the interest is switched before
    // the first wait.
    netx_event ev{netx_ev_read, static_cast<uint64_t>(fd)}, out[2];
    netx_ctl(poll, netx_op_mod, fd, &ev);
    for (int i = 0; i < max_waits; ++i) {
        // Each wait uses up one of max_waits, whether or not it brings an event, so a silent peer
        // cannot hang the test.
        if (netx_wait(poll, out, 2, 100) <= 0) continue;
        for (;;) {
            uint64_t room = 0;
            char *p = http_msg_buf_prepare(m, &room);
            if (!p) return -100;
            ssize_t n = recv(fd, p, room, 0);
            // The socket is drained: go back to the poll for more.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n <= 0) return m->complete ? 0 : -101;  // closed by the peer
            int64_t r = http_msg_append(m, static_cast<uint64_t>(n));
            // A positive result means that more bytes are needed; 0 (complete) and negative errors
            // go to the caller as they are.
            if (r <= 0) return r;
        }
    }
    return -102;
}

// python3 -m http.server on 127.0.0.1 and a port of the system's choice, which its start line
// ("Serving HTTP on ... port N") tells; its request log goes the same way.
struct PythonServer {
    test_support::child_program proc;
    int port = 0;
    // On any failure port stays 0, which the test checks. Python runs with -u so that its start
    // line arrives at once and not when a buffer fills.
    explicit PythonServer(const std::string &dir) {
        test_support::child_program::options o;
        o.stderr_too = true;
        if (!proc.start(
                {"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", dir}, o))
            return;
        const std::string l = proc.wait_line(" port ", 15000);
        // The 6 skips " port " itself, and atoi stops at the first character that is no digit:
        // "... port 8000 (http" gives 8000.
        if (!l.empty()) port = std::atoi(l.c_str() + l.find(" port ") + 6);
    }
};

}  // namespace

TEST(HttpExchange, ClientReadsPythonHttpServerResponses) {
    if (test_support::run_status("python3 -c 'import http.server' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 missing";
    test_support::temp_dir dir("http_exchange");
    ASSERT_FALSE(dir.path.empty());
    const std::string data = random_bytes(70000, 5);
    test_support::write_file(dir.path + "/data.bin", data);
    PythonServer server(dir.path);
    ASSERT_GT(server.port, 0);

    int64_t poll = netx_create(4);
    ASSERT_GT(poll, 0);
    struct Case {
        std::string path;
        // The 404 case covers an error reply, whose body python generates, next to the plain file.
        uint64_t status;
    } cases[] = {{"/data.bin", 200}, {"/missing.txt", 404}};
    for (const Case &c : cases) {
        int fd = static_cast<int>(netx_connect("127.0.0.1", server.port, nullptr, 0, nullptr));
        ASSERT_GE(fd, 0);
        // The fd has to be added before send_all and read_message, which both only modify an
        // existing registration.
        netx_event ev{netx_ev_write, 0};
        ASSERT_EQ(0, netx_ctl(poll, netx_op_add, fd, &ev));
        ASSERT_TRUE(send_all(
            fd, "GET " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", poll));
        Msg m(http_msg_create(nullptr, nullptr));
        EXPECT_EQ(0, read_message(fd, poll, m.get(), 100)) << c.path;
        // For a response the parser leaves the status code in ext_len.
        EXPECT_EQ(c.status, m->ext_len);
        EXPECT_EQ(1u, m->is_response);
        ASSERT_NE(nullptr, http_msg_header(m.get(), ehmht_content_length));
        // Positions carry a running count, so the difference of two counts is the body's length.
        EXPECT_EQ(m->content_length, m->content_end.count - m->content_start.count);
        if (c.status == 200) {
            // The buffer is one byte larger than the body; the call must still report exactly
            // 70000, and the spare byte is cut off before the comparison.
            std::string got(data.size() + 1, '\0');
            EXPECT_EQ(static_cast<int64_t>(data.size()),
                      http_msg_get_content(m.get(), got.size(), got.data()));
            got.resize(data.size());
            EXPECT_EQ(data, got);
        }
        netx_ctl(poll, netx_op_del, fd, nullptr);
        close(fd);
    }
    EXPECT_EQ(0, netx_destroy(poll));
}

TEST(HttpExchange, CurlGetsBackTheBodyItSent) {
    if (test_support::run_status("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl missing";
    test_support::temp_dir dir("http_exchange");
    ASSERT_FALSE(dir.path.empty());
    uint32_t lo = htonl(INADDR_LOOPBACK);
    // No port is fixed here, so that parallel runs do not collide; getsockname below tells which
    // one the system chose.
    int listener = static_cast<int>(netx_open(netx_sock_stream, &lo, 0, 0));
    ASSERT_GE(listener, 0);
    sockaddr_in a{};
    socklen_t al = sizeof(a);
    getsockname(listener, reinterpret_cast<sockaddr *>(&a), &al);
    const int port = ntohs(a.sin_port);

    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    // Serves one connection at a time, from accept to close, and echoes the request body. Only the
    // two atomics are written by one thread and read by the other while both run.
    std::thread server([&] {
        int64_t poll = netx_create(8);
        netx_event lev{netx_ev_read, 0};
        netx_ctl(poll, netx_op_add, listener, &lev);
        // The round limit ends the thread even if stop is never set.
        for (int i = 0; i < 600 && !stop; ++i) {
            netx_event out[2];
            if (netx_wait(poll, out, 2, 50) <= 0) continue;
            int fd = static_cast<int>(netx_accept(listener, nullptr));
            if (fd < 0) continue;
            netx_event ev{netx_ev_read, 1};
            netx_ctl(poll, netx_op_add, fd, &ev);
            Msg m(http_msg_create(nullptr, nullptr));
            std::string reply;
            if (read_message(fd, poll, m.get(), 100) == 0) {
                // The size is that of the decoded body, so a chunked request is answered with a
                // plain Content-Length.
                std::string b(m->content_end.count - m->content_start.count, '\0');
                http_msg_get_content(m.get(), b.size(), b.data());
                reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(b.size()) +
                        "\r\nConnection: close\r\n\r\n" + b;
            } else {
                reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            }
            send_all(fd, reply, poll);
            netx_ctl(poll, netx_op_del, fd, nullptr);
            close(fd);
            // 400 replies count as well; that the echo was right is shown by the file comparisons
            // at the end.
            ++served;
        }
        netx_ctl(poll, netx_op_del, listener, nullptr);
        netx_destroy(poll);
    });

    const std::string data = random_bytes(100000, 9);
    test_support::write_file(dir.path + "/in.bin", data);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/echo";
    // The empty 'Expect:' keeps curl from asking for a 100 Continue, which this server does not
    // send. --data-binary sends the file without touching its line ends.
    const std::string base = "curl -s -S --max-time 20 -H 'Expect:' --data-binary @" + dir.path + "/in.bin ";
    EXPECT_EQ(0, test_support::run_status(base + "-o " + dir.path + "/plain.out " + url));
    // The same bytes again, this time framed in chunks, so both ways of marking the body's end are
    // exercised.
    EXPECT_EQ(0, test_support::run_status(base + "-H 'Transfer-Encoding: chunked' -o " + dir.path +
                                          "/chunked.out " + url));
    // The thread sees stop after its current wait. The listener is closed only after the join,
    // because the thread still polls it and removes it from its poll.
    stop = true;
    server.join();
    close(listener);
    EXPECT_EQ(2, served.load());
    EXPECT_EQ(data, test_support::read_file(dir.path + "/plain.out"));
    EXPECT_EQ(data, test_support::read_file(dir.path + "/chunked.out"));
}
