// The stand-in's server: one thread, the core socket poller, one answer per connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <unordered_map>

#include "mcore/http.h"
#include "mcore/mtime.h"
#include "mcore/net_ex.h"
#include "mcore/printf_ex.h"
#include "tools/cloud_stub/cloud_stub.h"

// Serves HTTP on the loopback address from a single thread that owns the table of connections. A
// connection is read until its request is whole; the request is logged, matched against the
// controls set for its type and passed to a handler, and once the answer is written the connection
// drains until the client closes. Handlers answer through a Responder, from whichever thread they
// like: the reply is queued in a shared core and a pipe wakes the poller. Handlers, controls and
// the request log sit behind the server's own mutex, the answer queue behind the core's. A server
// can be started once, and stopping it is final.
PRINTF_EX_MODULE("tools.cloud_stub.server")

namespace cloud_stub {

namespace detail {

// What the serving thread shares with Responders (which may outlive the server).
struct Core {
    // Shared by the serving thread and the threads that answer, so it is held for short steps
    // only. Loop::close() locks it too and must not be called with it held.
    std::mutex m;
    bool stopped = false;
    std::set<uint64_t> waiting;  // connections whose asynchronous handler has not answered
    std::vector<std::pair<uint64_t, Reply>> answers;
    // start() opens both ends non-blocking, so wake() cannot stall under m and drain_wake() can
    // read until the pipe is empty.
    int wake_r = -1, wake_w = -1;

    // Under m.
    void wake() {
        char c = 1;
        if (wake_w >= 0) (void)!::write(wake_w, &c, 1);  // a full pipe is awake already
    }
};

}  // namespace detail

// Erasing the connection from waiting is what claims it: of several calls for one request only the
// first finds it there and returns true. False also tells that the client has left or the server
// has stopped.
bool Responder::answer(Reply reply) const {
    if (!core_) return false;
    std::lock_guard<std::mutex> g(core_->m);
    if (core_->stopped || !core_->waiting.erase(conn_)) return false;
    core_->answers.emplace_back(conn_, std::move(reply));
    core_->wake();
    return true;
}

// A snapshot: the client may leave right afterwards, so only the result of answer() tells whether
// a reply was accepted.
bool Responder::waiting() const {
    if (!core_) return false;
    std::lock_guard<std::mutex> g(core_->m);
    return !core_->stopped && core_->waiting.count(conn_);
}

namespace {

const char *reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Content Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// The body comes beside the reply because shaping may have changed it, and Content-Length must
// count the bytes really sent. A status outside 100 to 999 becomes 500, so the status line keeps
// three digits.
std::string response_bytes(const Reply &r, const std::string &body) {
    int status = r.status >= 100 && r.status <= 999 ? r.status : 500;
    std::string type = r.content_type;
    // A line break in the type would end its header early and turn the rest into further header
    // lines.
    type.erase(std::remove_if(type.begin(), type.end(), [](char c) { return c == '\r' || c == '\n'; }),
               type.end());
    // Room for the longest case: 46 bytes of status line with the 431 text, 38 for a length of 20
    // digits and 19 for Connection make 103, so n is the full length and nothing is cut.
    char head[160];
    int n = std::snprintf(head, sizeof head, "HTTP/1.1 %d %s\r\nContent-Length: %zu\r\nConnection: close\r\n",
                          status, reason(status), body.size());
    std::string out(head, static_cast<size_t>(n));
    if (!type.empty()) out += "Content-Type: " + type + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

// The dots come on top of the limit: clip(s, 64) can return 67 characters.
std::string clip(const std::string &s, size_t n) {
    return s.size() <= n ? s : s.substr(0, n) + "...";
}

}  // namespace

// One client, owned by Loop::conns. It goes from reading through waiting and writing to draining;
// a refused request skips waiting, and a connection can be closed in every state. msg is there
// only while reading.
struct Server::Conn {
    enum State { reading, waiting, writing, draining };
    uint64_t id = 0;
    int fd = -1;
    State state = reading;
    http_msg_ptr msg;
    size_t got = 0;         // request bytes so far (or bytes ignored while waiting)
    // Its meaning follows the state: in reading the request is late, in waiting a finished answer
    // is due or a drop takes effect, in draining the linger is over.
    uint64_t deadline = 0;  // ms; 0 for none
    uint64_t connected = 0;
    uint64_t arrival = 0;
    Controls controls;
    bool ready = false;  // waiting: the answer is made and waits for its delay
    std::string out;
    size_t out_off = 0;
    uint64_t watch = 0;
};

// Lives on the serving thread's stack for the length of run(), so conns needs no lock.
struct Server::Loop {
    enum : uint64_t { id_listen = 1, id_wake = 2 };
    Server &s;
    std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
    // Ids start above the two fixed ones and are not reused, so a late event or answer for a
    // closed connection finds nothing rather than a newer client.
    uint64_t next_id = 16;

    explicit Loop(Server &srv) : s(srv) {}

    void watch(Conn &c, uint64_t flags) {
        if (c.watch == flags) return;
        netx_event ev{flags, c.id};
        netx_ctl(s.poll_, netx_op_mod, c.fd, &ev);
        c.watch = flags;
    }

    // Taking the id out of waiting makes a later Responder::answer() return false. Callers must
    // return without touching c, whose memory goes with the table entry.
    void close(Conn &c) {
        netx_ctl(s.poll_, netx_op_del, c.fd, nullptr);
        ::close(c.fd);
        c.msg.reset();
        {
            std::lock_guard<std::mutex> g(s.core_->m);
            s.core_->waiting.erase(c.id);
        }
        conns.erase(c.id);  // c is gone from here on
        s.connection_count(-1);
    }

    // Closes the connection that has waited longest without sending its whole request head, to
    // make room: idle connections must not shut out those that talk. False when there is none.
    bool evict_idle() {
        Conn *oldest = nullptr;
        for (auto &kv : conns) {
            Conn &c = *kv.second;
            // A connection whose head is in is spared however old it is. Equal connect ticks are
            // settled by the lower id, which was accepted earlier.
            if (c.state == Conn::reading && c.msg && !c.msg->header_done &&
                (!oldest || c.connected < oldest->connected ||
                 (c.connected == oldest->connected && c.id < oldest->id)))
                oldest = &c;
        }
        if (!oldest) return false;
        MLOG_T(2, "warn: cloud_stub closed idle connection %s to make room. %s:%d\n",
               netx_addr_str(oldest->fd), MLOG_AT);
        s.bad_requests_.fetch_add(1);
        close(*oldest);
        return true;
    }

    // Takes at most 64 connections per event, so that a burst cannot keep the open ones waiting.
    // With the table full a newcomer needs an idle connection evicted; if none is idle it is
    // closed without an answer.
    void accept_all() {
        for (int i = 0; i < 64; ++i) {
            sockaddr_in peer{};
            int64_t fd = netx_accept(s.listen_fd_, &peer);
            if (fd < 0) return;
            // Counted once the connection is settled (kept or refused), so that a reader that
            // sees N accepted also sees the open count those N left behind.
            struct count_accept {
                Server &s;
                ~count_accept() { s.accepted_.fetch_add(1); }
            } counted{s};
            if (conns.size() >= s.options_.max_connections && !evict_idle()) {
                MLOG_T(2, "warn: cloud_stub accept() refused connection %s: %zu open. %s:%d\n",
                       netx_addr_str(fd), conns.size(), MLOG_AT);
                ::close(static_cast<int>(fd));
                continue;
            }
            auto c = std::make_unique<Conn>();
            c->id = next_id++;
            c->fd = static_cast<int>(fd);
            c->msg.reset(http_msg_create(nullptr, nullptr));
            c->connected = mtime_tick_ms();
            // The shorter of the two time-outs, and at least 1 ms: with 2000 for the head and
            // 10000 for the request, the head has 2000 ms.
            c->deadline =
                c->connected + static_cast<uint64_t>(std::max<int64_t>(
                                   std::min(s.options_.head_timeout_ms, s.options_.request_timeout_ms), 1));
            netx_event ev{netx_ev_read, c->id};
            if (!c->msg || netx_ctl(s.poll_, netx_op_add, c->fd, &ev) != 0) {
                MLOG_T(1, "err: cloud_stub accept() failed when setting up connection %s. %s:%d\n",
                       netx_addr_str(fd), MLOG_AT);
                ::close(c->fd);
                continue;
            }
            c->watch = netx_ev_read;
            // Counted only once the poller has the socket. The failure path above uses the plain
            // ::close() because Loop::close() would lower a count that was not raised yet.
            s.connection_count(1);
            conns.emplace(c->id, std::move(c));
        }
    }

    // The answer leaves now; afterwards the connection lingers until the client closes.
    void start_write(Conn &c, std::string bytes) {
        c.state = Conn::writing;
        c.out = std::move(bytes);
        c.out_off = 0;
        c.deadline = 0;
        // Tried at once, without waiting for the poller. This can close c, so nothing may use it
        // after start_write().
        on_writable(c);
    }

    // Sends what the socket takes and goes on at out_off when the poller reports room: if 60000 of
    // 100000 bytes went out, the next send starts at byte 60000.
    void on_writable(Conn &c) {
        while (c.out_off < c.out.size()) {
            // MSG_NOSIGNAL turns a vanished client into an error here instead of a SIGPIPE, which
            // would by default end the process.
            ssize_t n = ::send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL);
            if (n > 0) {
                c.out_off += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                watch(c, netx_ev_write);
                return;
            }
            close(c);  // the client went away
            return;
        }
        ::shutdown(c.fd, SHUT_WR);
        // Only the sending side is shut. Closing the socket with request bytes still unread could
        // make TCP reset the connection and cost the client its answer.
        c.state = Conn::draining;
        c.out.clear();
        c.out.shrink_to_fit();
        c.deadline = mtime_tick_ms() + static_cast<uint64_t>(std::max<int64_t>(s.options_.linger_ms, 0));
        watch(c, netx_ev_read);
    }

    // Answers a request that got neither into the log nor to a handler; controls do not apply.
    // Dropping the message is possible because the state leaves reading, so further bytes are
    // discarded, not parsed.
    void refuse(Conn &c, int status) {
        s.bad_requests_.fetch_add(1);
        c.msg.reset();
        Reply r;
        r.status = status;
        r.body = std::string(reason(status)) + "\n";
        start_write(c, response_bytes(r, r.body));
    }

    // The reply of a routed request, shaped by the controls taken when it came.
    void finish(Conn &c, const Reply &reply) {
        std::string bytes = response_bytes(reply, shape_body(c.controls, reply.body));
        // The delay runs from the arrival, so the handler's own time counts towards it: with a
        // delay of 200 ms, an answer after 150 ms waits another 50, and one after 250 ms leaves at
        // once.
        uint64_t due = c.arrival + static_cast<uint64_t>(std::max<int64_t>(c.controls.delay_ms, 0));
        if (due > mtime_tick_ms()) {
            // The connection stays in waiting with its bytes parked in out until timers() finds
            // them due.
            c.ready = true;
            c.out = std::move(bytes);
            c.deadline = due;
            return;
        }
        start_write(c, std::move(bytes));
    }

    // The request is logged before controls or a handler see it, so a client that has its answer
    // finds its request in the log, and dropped or held requests are there too. c may be gone on
    // return.
    void dispatch(Conn &c) {
        Request req;
        int refused = request_from_msg(c.msg.get(), &req);
        c.msg.reset();
        if (refused) {
            MLOG_T(2, "warn: cloud_stub request on %s refused with status %d. %s:%d\n", netx_addr_str(c.fd),
                   refused, MLOG_AT);
            refuse(c, refused);
            return;
        }
        c.arrival = mtime_tick_ms();
        req.received_ms = c.arrival;
        s.log_request(req);
        // Prefix and target are the peer's bytes: quoted with their control bytes escaped.
        MLOG_T(4, "info: cloud_stub request[%llu] type[%s] prefix[%s] routing[%zu] data[%zu]. %s:%d\n",
               static_cast<unsigned long long>(req.seq), req.type.c_str(),
               clip(printf_ex_escaped(req.prefix.data(), req.prefix.size()), 64).c_str(), req.routing.size(),
               req.data.size(), MLOG_AT);
        // Targets carry node ids and password proofs: only at the debug level.
        MLOG_T(5, "debug: cloud_stub request[%llu] target[%s]. %s:%d\n",
               static_cast<unsigned long long>(req.seq),
               clip(printf_ex_escaped(req.target.data(), req.target.size()), 512).c_str(), MLOG_AT);

        // Taking them uses up one of a limited number of uses. The copy stays with the connection,
        // so later changes do not touch a request under way.
        c.controls = s.take_controls(req.type).value_or(Controls{});
        c.state = Conn::waiting;
        c.deadline = 0;
        c.got = 0;
        if (c.controls.drop) {
            if (c.controls.delay_ms <= 0) {
                close(c);
                return;
            }
            c.deadline = c.arrival + static_cast<uint64_t>(c.controls.delay_ms);  // dropped then
            return;
        }
        // A held request has no deadline and no entry in waiting: it lasts until the client
        // leaves, sends too much more, or the server stops.
        if (c.controls.hold) return;
        if (c.controls.reply) {
            Reply r = *c.controls.reply;
            finish(c, r);
            return;
        }
        AsyncHandler h = s.handler_for(req.type);
        {
            std::lock_guard<std::mutex> g(s.core_->m);
            // Must come before the handler runs: it may answer before it returns, and answer()
            // refuses an id that is not in waiting.
            s.core_->waiting.insert(c.id);
        }
        Responder responder(s.core_, c.id);
        try {
            // Runs on the serving thread with no lock held, and no other connection is served
            // until it returns. A long job should keep the Responder and answer from another
            // thread.
            h(req, responder);
        } catch (const std::exception &e) {
            MLOG_T(1, "err: cloud_stub handler of type[%s] threw [%s]. %s:%d\n", req.type.c_str(), e.what(),
                   MLOG_AT);
            // Has no effect if the handler had answered before it threw; the first reply stands.
            responder.answer(Reply{500, "{result:\"stub.handler.failed\"}", "text/plain; charset=utf-8"});
        } catch (...) {
            MLOG_T(1, "err: cloud_stub handler of type[%s] threw. %s:%d\n", req.type.c_str(), MLOG_AT);
            responder.answer(Reply{500, "{result:\"stub.handler.failed\"}", "text/plain; charset=utf-8"});
        }
        // Its answer, if it gave one, comes through the answer queue in this same turn.
    }

    // While reading, bytes go straight into the message's own buffer; in other states they land in
    // scratch and are discarded, which still reveals a client that closes. The limit of 16 rounds
    // keeps one busy client from holding up the rest.
    void on_readable(Conn &c) {
        char scratch[4096];
        for (int turn = 0; turn < 16; ++turn) {
            char *p = scratch;
            uint64_t room = sizeof scratch;
            if (c.state == Conn::reading) {
                p = http_msg_buf_prepare(c.msg.get(), &room);
                if (!p) {
                    refuse(c, 500);
                    return;
                }
            }
            ssize_t n = ::recv(c.fd, p, room, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
            if (n <= 0) {
                // End of stream or an error: a client that gives up on a held or delayed
                // request ends up here too.
                close(c);
                return;
            }
            c.got += static_cast<size_t>(n);
            if (c.state != Conn::reading) {
                // Nothing more is read from a client that has its request in (a lingering
                // client is drained until it closes or the linger ends).
                if (c.state == Conn::waiting && c.got > max_request_bytes) {
                    close(c);
                    return;
                }
                continue;
            }
            // Counts the bytes received, so it also holds for a request that declares no length. A
            // declared length is checked further down, before the whole body has come.
            if (c.got > max_request_bytes) {
                refuse(c, 413);
                return;
            }
            // Read before the append, so that the switch to the request time-out happens once.
            // That limit also counts from the connect: 2000 and 10000 ms give 10000 in all, not
            // 12000.
            const bool had_head = c.msg->header_done;
            int64_t r = http_msg_append(c.msg.get(), static_cast<uint64_t>(n));
            if (r < 0) {
                refuse(c, r == HTTP_ERR_HEADER_SIZE ? 431 : 400);
                return;
            }
            if (!had_head && c.msg->header_done) {
                // The head is in: the rest of the request has until the request time-out.
                c.deadline =
                    c.connected + static_cast<uint64_t>(std::max<int64_t>(s.options_.request_timeout_ms, 1));
            }
            if (c.msg->header_done && c.msg->content_length != http_msg_unknown_length &&
                c.msg->content_length > max_request_bytes) {
                refuse(c, 413);
                return;
            }
            // Zero means that the request is whole; a positive result asks for more bytes.
            if (r == 0) {
                dispatch(c);
                return;
            }
        }
    }

    void take_answers() {
        std::vector<std::pair<uint64_t, Reply>> answers;
        {
            std::lock_guard<std::mutex> g(s.core_->m);
            // Swapped out so that the lock is free during finish(), which can end in close() and
            // lock the same non-recursive mutex again.
            answers.swap(s.core_->answers);
        }
        for (auto &a : answers) {
            auto it = conns.find(a.first);
            // The connection can have closed between answer() and this turn; its reply is then
            // dropped.
            if (it == conns.end() || it->second->state != Conn::waiting || it->second->ready) continue;
            finish(*it->second, a.second);
        }
    }

    // The number of bytes says nothing: take_answers() fetches the whole queue anyway, so the pipe
    // is simply emptied.
    void drain_wake() {
        char buf[256];
        while (::read(s.core_->wake_r, buf, sizeof buf) > 0) {
        }
    }

    void timers(uint64_t now) {
        // Ids are gathered first because the steps below can erase entries, which would break a
        // walk over the table.
        std::vector<uint64_t> due;
        for (auto &kv : conns)
            if (kv.second->deadline && kv.second->deadline <= now) due.push_back(kv.first);
        for (uint64_t id : due) {
            auto it = conns.find(id);
            if (it == conns.end()) continue;
            Conn &c = *it->second;
            if (c.state == Conn::waiting && c.ready) {
                c.ready = false;
                start_write(c, std::move(c.out));
            } else if (c.state == Conn::reading) {
                MLOG_T(2, "warn: cloud_stub connection %s sent no whole request in time. %s:%d\n",
                       netx_addr_str(c.fd), MLOG_AT);
                s.bad_requests_.fetch_add(1);
                close(c);
            } else {
                // Here a delayed drop has come due or a linger is over.
                close(c);
            }
        }
    }

    // Milliseconds to the nearest deadline, at most 1000 and 0 once one has passed: deadlines 250
    // and 4000 ms ahead give 250.
    int64_t next_wait(uint64_t now) const {
        int64_t wait = 1000;
        for (auto &kv : conns) {
            uint64_t d = kv.second->deadline;
            if (d) wait = std::min<int64_t>(wait, d > now ? static_cast<int64_t>(d - now) : 0);
        }
        return wait;
    }

    bool stopping() {
        std::lock_guard<std::mutex> g(s.core_->m);
        return s.core_->stopped;
    }

    void run() {
        netx_event events[64];
        while (!stopping()) {
            int64_t n = netx_wait(s.poll_, events, 64, next_wait(mtime_tick_ms()));
            if (n < 0) {
                if (errno != EINTR) {
                    MLOG_T(1, "err: cloud_stub serving failed when netx_wait() [%lld]. %s:%d\n",
                           static_cast<long long>(n), MLOG_AT);
                    ::usleep(10 * 1000);
                }
                continue;
            }
            for (int64_t i = 0; i < n; ++i) {
                uint64_t id = events[i].data;
                if (id == id_listen) {
                    accept_all();
                    continue;
                }
                if (id == id_wake) {
                    drain_wake();
                    continue;
                }
                auto it = conns.find(id);
                // An earlier event of the same batch may have closed this connection, for instance
                // by eviction.
                if (it == conns.end()) continue;
                Conn &c = *it->second;
                if ((events[i].flags & netx_ev_write) && c.state == Conn::writing)
                    on_writable(c);
                else if (events[i].flags & netx_ev_read)
                    on_readable(c);
            }
            take_answers();
            timers(mtime_tick_ms());
        }
        // The ids are copied because close() erases from conns. Each close also lowers the open
        // count, so waiters see it reach 0.
        std::vector<uint64_t> ids;
        for (auto &kv : conns) ids.push_back(kv.first);
        for (uint64_t id : ids) close(*conns.at(id));
    }
};

Server::Server() : Server(Options{}) {}

Server::Server(Options options) : options_(options), core_(std::make_shared<detail::Core>()) {
    // With room for none, accept_all() would refuse everyone; with a log limit of 0, log_request()
    // would pop from an empty log.
    options_.max_connections = std::clamp<size_t>(options_.max_connections, 1, 1000);
    options_.max_log = std::max<size_t>(options_.max_log, 1);
    fallback_ = [](const Request &req, Responder r) {
        Reply rep = ack(req, "{result:\"stub.type.unknown\"}");
        rep.status = 404;
        r.answer(std::move(rep));
    };
}

Server::~Server() {
    stop();
}

// Returns 0, or -1 when called again or after stop(), -2 when the port cannot be opened and -3
// when the pipe or poller fails. A failed attempt counts as the one start. The thread comes last,
// when all it reads is in place.
int64_t Server::start() {
    if (started_) return -1;
    started_ = true;
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    int64_t fd = netx_open(netx_sock_stream, &loopback, options_.port,
                           options_.port ? uint64_t{netx_open_reuse} : uint64_t{0});
    if (fd < 0) {
        MLOG_T(1, "err: cloud_stub start(port[%u]) failed when netx_open(). %s:%d\n", options_.port, MLOG_AT);
        return -2;
    }
    listen_fd_ = static_cast<int>(fd);
    // Address reuse also after an ephemeral bind: the connections accepted inherit it, so that a
    // server started again on this port is not refused while they linger in TIME_WAIT.
    const int on = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::listen(listen_fd_, 256);  // a deeper backlog than the poller's default, for bursts of clients
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
    // Read back because with port 0 the system chooses one.
    port_ = ntohs(a.sin_port);

    int p[2];
    if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) {
        MLOG_T(1, "err: cloud_stub start(port[%u]) failed when pipe2(). %s:%d\n", port_, MLOG_AT);
        ::close(listen_fd_);
        listen_fd_ = -1;
        return -3;
    }
    core_->wake_r = p[0];
    core_->wake_w = p[1];
    // Two more than the connections, for the listener and the wake pipe.
    poll_ = netx_create(static_cast<int64_t>(options_.max_connections) + 2);
    netx_event lev{netx_ev_read, Loop::id_listen}, wev{netx_ev_read, Loop::id_wake};
    if (poll_ < 0 || netx_ctl(poll_, netx_op_add, listen_fd_, &lev) != 0 ||
        netx_ctl(poll_, netx_op_add, core_->wake_r, &wev) != 0) {
        MLOG_T(1, "err: cloud_stub start(port[%u]) failed when setting up the poller. %s:%d\n", port_,
               MLOG_AT);
        stop();
        return -3;
    }
    thread_ = std::thread([this] {
        Loop loop(*this);
        loop.run();
    });
    MLOG_T(4, "info: cloud_stub listening on 127.0.0.1:%u. %s:%d\n", port_, MLOG_AT);
    return 0;
}

// The loop is told to stop and woken, then joined before a descriptor is closed, since it uses
// them to its end. A handler on the serving thread must not call this: a thread cannot join
// itself.
void Server::stop() {
    {
        std::lock_guard<std::mutex> g(core_->m);
        if (core_->stopped) return;
        core_->stopped = true;
        core_->waiting.clear();
        core_->answers.clear();
        core_->wake();
    }
    started_ = true;  // a stopped server does not start again
    if (thread_.joinable()) thread_.join();
    if (poll_ >= 0) {
        netx_ctl(poll_, netx_op_del, listen_fd_, nullptr);
        netx_ctl(poll_, netx_op_del, core_->wake_r, nullptr);
        netx_destroy(poll_);
        poll_ = -1;
    }
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    // Nobody writes the pipe once stopped is set (writers check it under the lock).
    if (core_->wake_r >= 0) ::close(core_->wake_r);
    if (core_->wake_w >= 0) ::close(core_->wake_w);
    core_->wake_r = core_->wake_w = -1;
}

std::string Server::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void Server::on(const std::string &type, Handler handler) {
    on_async(type, [h = std::move(handler)](const Request &req, Responder r) { r.answer(h(req)); });
}

void Server::on_async(const std::string &type, AsyncHandler handler) {
    std::lock_guard<std::mutex> g(m_);
    handlers_[type] = std::move(handler);
}

void Server::remove_handler(const std::string &type) {
    std::lock_guard<std::mutex> g(m_);
    handlers_.erase(type);
}

void Server::set_fallback(AsyncHandler handler) {
    std::lock_guard<std::mutex> g(m_);
    fallback_ = std::move(handler);
}

// Returns a copy, so the handler runs without m_ and may itself register or remove handlers.
AsyncHandler Server::handler_for(const std::string &type) {
    std::lock_guard<std::mutex> g(m_);
    auto it = handlers_.find(type);
    return it != handlers_.end() ? it->second : fallback_;
}

void Server::set_controls(const std::string &type, Controls c) {
    std::lock_guard<std::mutex> g(m_);
    if (c.uses == 0)
        controls_.erase(type);
    else
        controls_[type] = std::move(c);
}

void Server::clear_controls(const std::string &type) {
    std::lock_guard<std::mutex> g(m_);
    controls_.erase(type);
}

void Server::clear_all_controls() {
    std::lock_guard<std::mutex> g(m_);
    controls_.clear();
}

// Edits the entry in place and makes a default one for a type without any, so the setters below
// add up. fn runs under m_ and must not call methods that lock it.
void Server::update_controls(const std::string &type, const std::function<void(Controls &)> &fn) {
    std::lock_guard<std::mutex> g(m_);
    fn(controls_[type]);
}

void Server::set_reply(const std::string &type, Reply reply) {
    update_controls(type, [&](Controls &c) { c.reply = std::move(reply); });
}
void Server::set_delay(const std::string &type, int64_t delay_ms) {
    update_controls(type, [&](Controls &c) { c.delay_ms = delay_ms; });
}
void Server::set_hold(const std::string &type, bool on) {
    update_controls(type, [&](Controls &c) { c.hold = on; });
}
void Server::set_drop(const std::string &type, bool on) {
    update_controls(type, [&](Controls &c) { c.drop = on; });
}
void Server::set_wrap(const std::string &type, std::string name) {
    update_controls(type, [&](Controls &c) { c.wrap = std::move(name); });
}
void Server::set_nul_between_tokens(const std::string &type, bool on) {
    update_controls(type, [&](Controls &c) { c.nul_between_tokens = on; });
}

// The type's own entry wins over the one kept under the empty type; the two are not merged. With
// uses at 2, two requests get the controls and the second removes the entry; a negative count is
// not lowered, so that entry stays.
std::optional<Controls> Server::take_controls(const std::string &type) {
    std::lock_guard<std::mutex> g(m_);
    auto it = controls_.find(type);
    if (it == controls_.end()) it = controls_.find(std::string());
    if (it == controls_.end()) return std::nullopt;
    Controls c = it->second;
    if (it->second.uses > 0 && --it->second.uses == 0) controls_.erase(it);
    return c;
}

// When the log is full the oldest entry goes: with a limit of 3 the fourth request pushes out the
// first. Sequence numbers keep rising, also after clear_requests().
void Server::log_request(Request &req) {
    {
        std::lock_guard<std::mutex> g(m_);
        req.seq = next_seq_++;
        if (log_.size() >= options_.max_log) log_.pop_front();
        log_.push_back(req);
    }
    log_cv_.notify_all();
}

std::vector<Request> Server::requests() const {
    std::lock_guard<std::mutex> g(m_);
    return std::vector<Request>(log_.begin(), log_.end());
}

std::vector<Request> Server::requests(std::string_view type) const {
    std::lock_guard<std::mutex> g(m_);
    std::vector<Request> out;
    for (const Request &r : log_)
        if (r.type == type) out.push_back(r);
    return out;
}

size_t Server::request_count() const {
    std::lock_guard<std::mutex> g(m_);
    return log_.size();
}

// Looks at the present size of the log, not at the requests ever received, so an n above max_log
// cannot be reached and ends in the time-out.
bool Server::wait_for_requests(size_t n, int64_t timeout_ms) const {
    std::unique_lock<std::mutex> lk(m_);
    return log_cv_.wait_for(lk, std::chrono::milliseconds(std::max<int64_t>(timeout_ms, 0)),
                            [&] { return log_.size() >= n; });
}

void Server::clear_requests() {
    std::lock_guard<std::mutex> g(m_);
    log_.clear();
}

// open_ is atomic yet changed under m_: otherwise a change could fall between a waiter's check and
// its sleep, and the notification would be lost.
void Server::connection_count(int delta) {
    {
        std::lock_guard<std::mutex> g(m_);
        if (delta > 0)
            open_.fetch_add(static_cast<size_t>(delta));
        else
            open_.fetch_sub(static_cast<size_t>(-delta));
    }
    open_cv_.notify_all();
}

bool Server::wait_for_open_connections_at_most(size_t n, int64_t timeout_ms) const {
    std::unique_lock<std::mutex> lk(m_);
    return open_cv_.wait_for(lk, std::chrono::milliseconds(std::max<int64_t>(timeout_ms, 0)),
                             [&] { return open_.load() <= n; });
}

// ---- requests held by a test --------------------------------------------------------------

struct HeldRequests::State {
    mutable std::mutex m;
    mutable std::condition_variable cv;
    std::vector<std::pair<Request, Responder>> held;
};

// Steps in front of the type's present handler, or of the fallback if it has none, and stores
// requests instead. The lambda holds state_ and not this, so a call under way stays valid when the
// object goes.
HeldRequests::HeldRequests(Server &server, std::string type)
    : server_(server), type_(std::move(type)), state_(std::make_shared<State>()) {
    handler_ = server_.handler_for(type_);
    server_.on_async(type_, [st = state_](const Request &req, Responder r) {
        {
            std::lock_guard<std::mutex> g(st->m);
            st->held.emplace_back(req, std::move(r));
        }
        st->cv.notify_all();
    });
}

// The earlier handler goes back first, so new requests reach it directly while the stored ones are
// handed over.
HeldRequests::~HeldRequests() {
    server_.on_async(type_, handler_);
    release();
}

size_t HeldRequests::held() const {
    std::lock_guard<std::mutex> g(state_->m);
    return state_->held.size();
}

bool HeldRequests::wait_held(size_t n, int64_t timeout_ms) const {
    std::unique_lock<std::mutex> lk(state_->m);
    return state_->cv.wait_for(lk, std::chrono::milliseconds(std::max<int64_t>(timeout_ms, 0)),
                               [&] { return state_->held.size() >= n; });
}

// Runs the remembered handler on the calling thread, in order of arrival. The list is swapped out
// first, so no lock is held meanwhile and requests that still arrive are kept for the next call.
size_t HeldRequests::release() {
    std::vector<std::pair<Request, Responder>> now;
    {
        std::lock_guard<std::mutex> g(state_->m);
        now.swap(state_->held);
    }
    for (auto &[req, r] : now) {
        try {
            if (handler_) handler_(req, r);
        } catch (...) {
            r.answer(Reply{500, "{result:\"stub.handler.failed\"}", "text/plain; charset=utf-8"});
        }
    }
    return now.size();
}

}  // namespace cloud_stub
