// Test helper: a tiny HTTP/1.1 server on 127.0.0.1 (ephemeral port) for the URL loader's
// tests. Each connection gets one reply chosen by the handler: a whole body, a chunked
// body sent piece by piece, a request held until release or shut-down, or a close without
// an answer. Every wait is bounded; it only ever listens on loopback.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace platform::testing {

struct SeenRequest {
    std::string method;
    std::string target;                                        // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
};

struct Reply {
    enum Mode { full, chunked, hold, close_without_answer } mode = full;
    int status = 200;
    std::string location;             // full: sent as a "Location" header when not empty
    std::string body;                 // full
    // An entry should not be empty: its size line would read "0", which HTTP clients take as the
    // end of the body.
    std::vector<std::string> chunks;  // chunked: one HTTP chunk each
    int64_t chunk_gap_ms = 0;         // chunked: pause before each chunk after the first
    // chunked: when set, the last chunk waits (up to 5 s) until it turns true.
    std::shared_ptr<std::atomic<bool>> last_chunk_gate;
};

class LoopbackHttpServer {
  public:
    using Handler = std::function<Reply(const SeenRequest &)>;

    // The handler runs on connection threads, at the same time for connections that overlap, so
    // state it captures needs its own locking. It must not throw: nothing on those threads
    // catches. When the set-up fails, listening() is false, port() stays 0 and no thread is
    // started.
    explicit LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 128) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        // Port 0 let the kernel pick a free port; getsockname reads it back. The accept thread
        // starts last, once fd_ and port_ have their final values.
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    // Stops in a fixed order. The flag is set under m_ so that no waiter can test it and then miss
    // the notify. The accept thread is joined first, so conns_ can't grow after the swap. The
    // joins run without m_, because connection threads take that lock to finish. The listening
    // socket is closed last, when nobody polls it any more.
    ~LoopbackHttpServer() {
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        cv_.notify_all();
        if (acceptor_.joinable()) acceptor_.join();
        std::vector<std::thread> conns;
        {
            std::lock_guard<std::mutex> g(m_);
            conns.swap(conns_);
        }
        for (auto &t : conns) t.join();
        if (fd_ >= 0) close(fd_);
    }

    bool listening() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }
    std::string url(std::string_view target) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
    }

    std::vector<SeenRequest> requests() const {
        std::lock_guard<std::mutex> g(m_);
        return seen_;
    }
    size_t connections() const { return accepted_.load(); }
    // Chunked replies whose last chunk gave up waiting for its gate.
    size_t gate_timeouts() const { return gate_timeouts_.load(); }

    // Waits until `n` requests have been read (real time). False on time-out.
    bool wait_requests(size_t n, int64_t timeout_ms) {
        // serve() records a request only after the handler has returned, so success here also
        // means the handler is done with those requests. It doesn't mean the replies have been
        // sent.
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return seen_.size() >= n; });
    }

    // Lets every held request go (their connections close without an answer).
    void release_held() {
        {
            std::lock_guard<std::mutex> g(m_);
            // Never reset: a request answered with hold after this call closes at once as well.
            released_ = true;
        }
        cv_.notify_all();
    }

  private:
    static constexpr int64_t kMaxWaitMs = 30000;

    bool stopping() {
        std::lock_guard<std::mutex> g(m_);
        return stop_;
    }

    void accept_loop() {
        while (!stopping()) {
            pollfd p{fd_, POLLIN, 0};
            // The short poll lets the loop look at stop_ about every 50 ms, even when no client
            // connects.
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            accepted_.fetch_add(1);
            std::lock_guard<std::mutex> g(m_);
            // The thread owns c and closes it whichever way serve() returns. Ended threads stay in
            // conns_ until the destructor joins them.
            conns_.emplace_back([this, c] {
                serve(c);
                close(c);
            });
        }
    }

    static bool send_all(int c, std::string_view data) {
        while (!data.empty()) {
            // send() may take only part of the data, so the loop goes on with the rest.
            // MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would end the
            // process.
            ssize_t n = send(c, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(size_t(n));
        }
        return true;
    }

    // Sleeps up to `ms`, waking early on shut-down. False when shutting down.
    bool pause(int64_t ms) {
        std::unique_lock<std::mutex> lk(m_);
        return !cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return stop_; });
    }

    bool read_head(int c, SeenRequest &req) {
        std::string buf;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (buf.find("\r\n\r\n") == std::string::npos) {
            // The 5 s limit covers the whole head, not each read, so a client that sends a byte at
            // a time can't extend it. The size is tested before each read, so buf can pass 65536
            // by up to one 4096-byte read.
            if (std::chrono::steady_clock::now() > deadline || stopping() || buf.size() > 65536) return false;
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char tmp[4096];
            ssize_t n = recv(c, tmp, sizeof tmp, 0);
            if (n <= 0) return false;
            buf.append(tmp, size_t(n));
        }
        std::string_view head(buf.data(), buf.find("\r\n\r\n"));
        size_t eol = head.find("\r\n");
        std::string_view line = head.substr(0, eol);
        // With "GET /a?b=1 HTTP/1.1", sp1 is 3 and sp2 is 10, so the method is "GET" and the
        // target is the 6 characters from index 4. A line with a single space makes both equal and
        // is refused.
        size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
        if (sp1 == std::string_view::npos || sp2 == sp1) return false;
        req.method = std::string(line.substr(0, sp1));
        req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
        // eol is the end of the line just handled, so each round steps over its CRLF to the next
        // line. The last header has no CRLF within head, which sets eol to npos; the round still
        // stores that header before the loop ends.
        while (eol != std::string_view::npos) {
            head.remove_prefix(eol + 2);
            eol = head.find("\r\n");
            std::string_view h = head.substr(0, eol);
            size_t colon = h.find(':');
            if (colon == std::string_view::npos) continue;
            std::string name(h.substr(0, colon));
            for (char &ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
            std::string_view value = h.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            req.headers.emplace_back(std::move(name), std::string(value));
        }
        return true;
    }

    void serve(int c) {
        SeenRequest req;
        if (!read_head(c, req)) return;
        Reply r = handler_(req);
        {
            std::lock_guard<std::mutex> g(m_);
            seen_.push_back(req);
        }
        cv_.notify_all();
        char head[256];
        switch (r.mode) {
            case Reply::close_without_answer:
                return;
            case Reply::hold: {
                std::unique_lock<std::mutex> lk(m_);
                cv_.wait_for(lk, std::chrono::milliseconds(kMaxWaitMs), [&] { return stop_ || released_; });
                return;
            }
            case Reply::full: {
                snprintf(head, sizeof head,
                         "HTTP/1.1 %d Status\r\nContent-Length: %zu\r\nConnection: close\r\n", r.status,
                         r.body.size());
                std::string all = head;
                if (!r.location.empty()) all += "Location: " + r.location + "\r\n";
                all += "\r\n";
                if (send_all(c, all)) send_all(c, r.body);
                return;
            }
            case Reply::chunked: {
                snprintf(head, sizeof head,
                         "HTTP/1.1 %d Status\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
                         r.status);
                if (!send_all(c, head)) return;
                for (size_t i = 0; i < r.chunks.size(); ++i) {
                    if (i > 0 && r.chunk_gap_ms > 0 && !pause(r.chunk_gap_ms)) return;
                    // The gate counts only from the second chunk on; a reply with one chunk
                    // ignores it. It is polled every 5 ms because setting the atomic notifies
                    // nobody. After a time-out the chunk is still sent, and gate_timeouts() tells
                    // the test.
                    if (i + 1 == r.chunks.size() && i > 0 && r.last_chunk_gate) {
                        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                        while (!r.last_chunk_gate->load() && std::chrono::steady_clock::now() < until)
                            if (!pause(5)) return;
                        if (!r.last_chunk_gate->load()) gate_timeouts_.fetch_add(1);
                    }
                    char size[32];
                    // Chunk sizes are hexadecimal: 26 bytes give "1a".
                    snprintf(size, sizeof size, "%zx\r\n", r.chunks[i].size());
                    if (!send_all(c, size) || !send_all(c, r.chunks[i]) || !send_all(c, "\r\n")) return;
                }
                send_all(c, "0\r\n\r\n");
                return;
            }
        }
    }

    Handler handler_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread acceptor_;
    // Guards conns_, seen_, stop_ and released_. cv_ goes with it and serves every wait, so
    // changes to the last three are followed by notify_all.
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::thread> conns_;
    std::vector<SeenRequest> seen_;
    std::atomic<size_t> accepted_{0};
    std::atomic<size_t> gate_timeouts_{0};
    bool stop_ = false;
    bool released_ = false;
};

}  // namespace platform::testing
