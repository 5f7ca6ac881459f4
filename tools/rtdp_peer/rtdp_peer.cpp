// The stand-in peer: options, the tunnels it opens, and its event lines.
#include "rtdp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include "mcore/byte_order.h"
#include "mcore/digest.h"
#include "mp2pex/p2pex_internal.h"
#include "mutp/utp_internal.h"

namespace {

// Set from signal handlers and polled by the loops, which is why both flags are atomics and the
// handlers do nothing but store. Everything else, such as closing tunnels or printing the exit
// line, happens later in ordinary code that sees the flag.
std::atomic<bool> g_stop{false};
// Raised by SIGUSR1 to make a waiting `--open-after` open happen at once. The main loop looks at
// it only while an open is waiting, so a signal that comes earlier stays stored and ends the wait
// as soon as it starts.
std::atomic<bool> g_open_now{false};

void on_signal(int) {
    g_stop.store(true);
}

void on_open_signal(int) {
    g_open_now.store(true);
}

// Milliseconds of the steady clock, so that differences and deadlines do not jump when the
// calendar time is set. The values mean something only relative to each other within one run.
uint64_t now_ms() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

std::string json_text(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

std::string addr_text(const p2pex_addr &a) {
    return std::string(p2pex_addr_ip_text(a)) + ":" + std::to_string(p2pex_addr_port(a));
}

// One line of a JSON object: built from "key", value pairs (values already in JSON form).
void emit(std::initializer_list<std::pair<const char *, std::string>> fields) {
    // The values are put in as they are: a number goes in bare and a string has to come through
    // json_text first, or the line stops being valid JSON. The whole line is written with one call
    // and flushed, so that a program reading a pipe sees each event when it happens.
    std::string line = "{";
    bool first = true;
    for (auto &f : fields) {
        if (!first) line += ",";
        first = false;
        line += json_text(f.first) + ":" + f.second;
    }
    line += "}\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

bool split_host_port(const std::string &text, std::string *host, int64_t *port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    char *end = nullptr;
    const long p = std::strtol(text.c_str() + colon + 1, &end, 10);
    if (!end || *end || p <= 0 || p > 65535) return false;
    *host = text.substr(0, colon);
    *port = p;
    return true;
}

// ---- Checked messages -------------------------------------------------------------------------

constexpr uint32_t kMagic = 0x50445452;  // "RTDP"
// Size of the head next() writes, in bytes: four 32-bit fields (magic, number, payload size,
// checksum) and the 64-bit total, 4 x 4 + 8 = 24. Sender, checker and the TCP reassembly all rely
// on this layout, so they have to change together.
constexpr uint64_t kHead = 24;
// The largest payload of one message. It also sizes the pool and is the bound by which the TCP
// receiver tells a plausible size field from a broken stream.
constexpr uint64_t kMaxPayload = 65536;

// The messages a sender makes: random sizes, payloads cut from a random pool, a head each.
struct msg_source {
    std::mt19937_64 rng{20240611};
    std::vector<uint8_t> pool;
    uint64_t total = 0, made = 0;
    uint32_t index = 0;
    // The generator first fills the pool and then goes on to choose sizes and offsets, so one seed
    // and one total give the same messages in each run. The pool is four payloads long and is not
    // resized afterwards, which keeps the pointers handed out by next() valid as long as the
    // source lives.
    explicit msg_source(uint64_t t, uint64_t seed = 20240611) : rng(seed), pool(4 * kMaxPayload), total(t) {
        for (auto &b : pool) b = uint8_t(rng());
    }
    bool done() const { return made >= total; }
    // The next message: its head, and its payload in the pool.
    void next(uint8_t head[kHead], const uint8_t **payload, uint64_t *size) {
        // A size of 1 to 65536, cut down to what is left so that the payloads add up to exactly
        // `total`. With a total of 100000 and a first size of 60000, a second draw of 50000
        // becomes 40000. Callers have to check done() first: with nothing left the size would be
        // 0.
        uint64_t n = 1 + rng() % kMaxPayload;
        if (n > total - made) n = total - made;
        // The offset stays below 262144 - 65536 = 196608, so even a full-size payload ends inside
        // the pool.
        const uint64_t off = rng() % (pool.size() - kMaxPayload);
        *payload = pool.data() + off;
        *size = n;
        // The head is little-endian: magic at 0, message number at 4, payload size at 8, checksum
        // of the payload alone at 12, and the total of the whole transfer at 16. Each message
        // repeats the total, so a receiver learns it from whichever one it accepts first.
        le_put32(head, kMagic);
        le_put32(head + 4, index++);
        le_put32(head + 8, uint32_t(n));
        le_put32(head + 12, crc32_update(0, *payload, int64_t(n)));
        le_put64(head + 16, total);
        made += n;
    }
};

// The receiving side's check of each message. The stream is checked from the number of the first
// message it brings on: a sender that goes on after the tunnel (or this receiver) was made anew
// resumes where it stood.
struct msg_check {
    // The number the next message must carry. It advances only on an accepted message, so after a
    // gap the later ones count as bad too: if 7 is expected and 8 arrives, `bad` grows and 7 stays
    // expected.
    uint32_t next = 0;
    bool numbered = false;  // `next` taken from the first message
    uint32_t first_index = 0;
    uint64_t bytes = 0, messages = 0, bad = 0, total = 0;
    // Clock times: `first` is when the first message came, good or bad, with 0 meaning none yet,
    // and `last_progress` is when the last progress line was printed. The periodic reports skip a
    // check whose `first` is still 0.
    uint64_t first = 0, last_progress = 0;
    bool reported = false;
    void on_message(const uint8_t *d, uint64_t n, uint64_t now) {
        if (!first) first = now;
        // The length is tested before the head is read, as a shorter message has no complete head.
        // Taking the number from this message makes the comparison below succeed for it, while
        // size and checksum are still checked.
        if (!numbered && n >= kHead && le_get32(d) == kMagic) {
            numbered = true;
            first_index = next = le_get32(d + 4);
        }
        // The order of the tests matters: the length comes first, so the reads of the head stay
        // inside the message and n - kHead cannot wrap around. A message that fails counts in
        // `bad` alone and adds nothing to `bytes` or `messages`.
        if (n < kHead || le_get32(d) != kMagic || le_get32(d + 4) != next || le_get32(d + 8) != n - kHead ||
            le_get32(d + 12) != crc32_update(0, d + kHead, int64_t(n - kHead))) {
            ++bad;
            return;
        }
        ++next;
        ++messages;
        bytes += n - kHead;
        total = le_get64(d + 16);
    }
    // `total` is 0 until a message was accepted, so an idle check is not complete. `bytes` holds
    // only payload accepted here, so a receiver that joined in the middle of a transfer stays
    // below the total and goes on with progress lines.
    bool complete() const { return total && bytes >= total; }
};

// Prints the counters and restarts the one-second interval. The time is counted from the first
// message, so callers use it only after one has arrived.
void emit_recv_progress(msg_check &c, uint64_t now) {
    emit({{"event", "\"progress\""},
          {"role", "\"recv\""},
          {"ms", std::to_string(now - c.first)},
          {"bytes", std::to_string(c.bytes)},
          {"messages", std::to_string(c.messages)},
          {"first", std::to_string(c.first_index)},
          {"bad", std::to_string(c.bad)}});
    c.last_progress = now;
}

// The final line of a transfer. Setting `reported` keeps later messages from printing it again and
// also stops the periodic progress lines for this check.
void emit_received(msg_check &c, uint64_t now) {
    emit({{"event", "\"received\""},
          {"bytes", std::to_string(c.bytes)},
          {"messages", std::to_string(c.messages)},
          {"bad", std::to_string(c.bad)},
          {"ms", std::to_string(now - c.first)}});
    c.reported = true;
}

// Why a tunnel exists: this node's registration, this node's open to its peer, or an open that
// came from outside. on_notify decides by it whether a connection leads to the peer's open and
// whether a close may lead to a reconnect.
enum class kind { reg, connect, accepted };
const char *kind_name(kind k) {
    return k == kind::reg ? "register" : k == kind::connect ? "connect" : "accepted";
}

struct peer;

// What this program knows of one tunnel. The tunnel's `user` pointer leads here, so the records
// are held by unique_ptr and stay in peer::recs when their tunnel ends. `tunnel` may then be out
// of date, which open_tunnel allows for when it searches the records.
struct tunnel_rec {
    peer *owner;
    kind k;
    uint64_t opened;
    mtunnel_tunnel_cb *tunnel;
    msg_check rx;
    // A utp proxy's tunnels and a utp node's registration tunnel: the link manager that gets the
    // tunnel's messages and notices after this program (so that forwards travel).
    mtunnel_link_manage_cb *links = nullptr;
};

// The transfer of `--send` on the tunnel to the peer.
struct sender {
    // Outlives a single tunnel: after a reconnect the same source goes on with its next message.
    // It is null without `--send`, and then feed_sender does nothing.
    std::unique_ptr<msg_source> src;
    uint64_t queued = 0, acked = 0, messages = 0;  // payload bytes
    // The same on the tunnel in use: what a closed tunnel had in flight is never acknowledged, so
    // the backlog of a new tunnel starts empty.
    uint64_t tunnel_queued = 0, tunnel_acked = 0;
    // `started` is set when the first connected tunnel is fed and not again after a reconnect, so
    // the reported times cover the whole transfer, gaps included, but not the first connection
    // setup.
    uint64_t started = 0, last_progress = 0;
    uint64_t window_at = 0, window_acked = 0, backlog = 128 * 1024;
    bool reported = false;
};

// A link of `--links`: one this node opened (with the part of `--send` it carries), or one a peer
// opened here. Touched only by the thread that steps the instance (callbacks and the loop).
struct link_rec {
    // The record's address is the reference given to the link layer and comes back in each
    // callback. It is therefore held by unique_ptr, so that the lists in `peer` can grow without
    // moving it.
    peer *owner;
    uint32_t index;
    mtunnel_link_cb *link = nullptr;  // null once closed
    uint32_t own_id = 0;
    // This link's own share of `--send`. It is null on accepted links and on opened ones whose
    // share is 0, and feed_links passes over those.
    std::unique_ptr<msg_source> src;
    uint64_t started = 0;
    bool sent_reported = false;
    msg_check rx;
};

// The state of one run of a proxy or node. Its address goes into the instance as the reference of
// the creation callbacks and of the filter, so it has to exist before the instance does and
// outlive it.
struct peer {
    rtdp_peer_options opt;
    std::vector<std::unique_ptr<link_rec>> opened, accepted;  // links of this node, of its peers
    bool links_reported = false;
    uint64_t links_opened = 0, links_started = 0, links_progress = 0;
    uint64_t links_window_at = 0, links_window_acked = 0, links_backlog = 128 * 1024;
    uint64_t estimates_seen = 0;             // the link manager's count of published estimates
    const mtunnel_proto *P = nullptr;        // the tunnel protocol (`--proto`)
    const mtunnel_link_proto *LP = nullptr;  // and its link layer
    bool forward_sent = false;
    mtunnel_cb *inst = nullptr;
    uint64_t started = 0;
    std::vector<std::unique_ptr<tunnel_rec>> recs;
    // The creation callback does not say why a tunnel comes up, so open_tunnel sets this around
    // its create call and adopt reads it. At other times it has to be `accepted`, or a tunnel a
    // peer opens would be taken for one of our own.
    kind opening = kind::accepted;  // the kind of the tunnel being created by this program
    uint64_t opening_at = 0;
    // Set by callbacks (lock held), acted on by the loop.
    bool registered = false, connect_due = false;
    uint64_t open_at = 0;  // when the first open to the peer is due (`--open-after`), 0: not waiting
    bool opened_once = false;
    // How many more times a closed tunnel to the peer is opened again. on_notify takes one off for
    // each close that asks for a new open; at 0 the tunnel stays closed.
    int64_t reconnects_left = 0;
    uint64_t connected = 0, closed = 0;
    mtunnel_tunnel_cb *connect_tunnel = nullptr;
    sender tx;
};

void send_forward(peer &pr, mtunnel_link_manage_cb *m);

// Turns the notices of a tunnel into event lines and into requests to the main loop. It does not
// open anything itself: the lock is held here and open_tunnel takes the same std::mutex, so the
// open is left to the loop through `connect_due`.
void on_notify(void *user, const p2pex_tunnel_notify *n) {
    auto *r = static_cast<tunnel_rec *>(user);
    peer *pr = r->owner;
    mtunnel_tunnel_cb *t = r->tunnel;  // the module lock is held (direct call)
    const uint64_t ms = now_ms() - r->opened;
    // The link manager's turn comes after the lines (it may free the record).
    struct after {
        // The destructor hands the notice on at whatever point the function ends. It uses its own
        // copies of the manager and the notice, so the record need not be read again by then. It
        // must stay ahead of the branches below.
        mtunnel_link_manage_cb *m;
        const p2pex_tunnel_notify *n;
        ~after() {
            if (m) mtunnel_link_manage__on_tunnel_notify(m, n);
        }
    } then{r->links, n};
    // The forward needs the registration to be up, so the first connected notice of that tunnel
    // sends it. `forward_sent` keeps a later connection from sending it a second time.
    if (r->links && n->type == p2pex_notify_connected && r->k == kind::reg && !pr->opt.forward_id.empty() &&
        !pr->forward_sent) {
        pr->forward_sent = true;
        send_forward(*pr, r->links);
    }
    if (n->type == p2pex_notify_connected) {
        ++pr->connected;
        emit({{"event", json_text("connected")},
              {"tunnel", json_text(kind_name(r->k))},
              {"peer", json_text(t->remote_p2pid)},
              {"remote", json_text(addr_text(t->remote_addr_ind))},
              {"local_port", std::to_string(t->socket ? t->socket->local_port : 0)},
              {"ms", std::to_string(ms)}});
        // With `--register` the peer's tunnel is opened only from here, once the proxy has
        // accepted the registration. Without a peer to open, the node just stays registered.
        if (r->k == kind::reg) {
            pr->registered = true;
            if (!pr->opt.connect_id.empty() || !pr->opt.to_host.empty()) pr->connect_due = true;
        }
    } else if (n->type == p2pex_notify_acked) {
        // Only the tunnel that carries `--send` counts. The reference that comes back is the
        // payload size tunnel_send gave, without the 24-byte head, so `acked` can be compared
        // directly with the source's total. tx.acked runs across reconnects and tx.tunnel_acked
        // belongs to this tunnel alone.
        if (t == pr->connect_tunnel) {
            pr->tx.acked += n->ref;  // the payload size
            pr->tx.tunnel_acked += n->ref;
            ++pr->tx.messages;
        }
    } else if (n->type == p2pex_notify_bandwidth) {
        emit({{"event", json_text("estimate")},
              {"kbps", std::to_string(n->kbps)},
              {"unlimited", std::to_string(n->unlimited)},
              {"ms", std::to_string(ms)}});
    } else if (n->type == p2pex_notify_inactive) {
        ++pr->closed;
        emit({{"event", json_text("closed")},
              {"tunnel", json_text(kind_name(r->k))},
              {"peer", json_text(t->remote_p2pid)},
              {"reason", std::to_string(n->reason)},
              {"ms", std::to_string(ms)}});
        // The handle is dropped at once so that feed_sender does not touch a tunnel that has
        // ended. What was queued but not acknowledged is forgotten with it; otherwise it would
        // count against the backlog of the next tunnel for good.
        if (r->k == kind::connect && t == pr->connect_tunnel) {
            pr->connect_tunnel = nullptr;
            pr->tx.tunnel_queued = pr->tx.tunnel_acked = 0;
            if (pr->reconnects_left > 0) {
                --pr->reconnects_left;
                pr->connect_due = true;
            }
        }
    }
}

void on_data(void *user, const void *data, uint64_t len) {
    auto *r = static_cast<tunnel_rec *>(user);  // the module lock is held (direct call)
    // A tunnel with a link manager carries the link layer's messages and not the checked ones, so
    // they go to the manager and leave this record's counters at 0.
    if (r->links) {
        mtunnel_link_manage__on_tunnel_data(r->links, data, len);
        return;
    }
    const uint64_t now = now_ms();
    r->rx.on_message(static_cast<const uint8_t *>(data), len, now);
    // The last progress line goes out before "received", so a reader that follows progress lines
    // sees the final count even when the transfer ended within the first second. emit_received
    // then sets `reported`, which closes this branch.
    if (r->rx.complete() && !r->rx.reported) {
        emit_recv_progress(r->rx, now);
        emit_received(r->rx, now);
    }
}

// Every tunnel of the instance reports to this program (direct calls, the lock held).
void adopt(peer *pr, mtunnel_tunnel_cb *t) {
    std::lock_guard<std::mutex> g(pr->P->module->lock);
    // A tunnel a peer opened has no opening time of ours, so its times count from the start of the
    // program. Our own count from the moment open_tunnel was called.
    const uint64_t opened = pr->opening == kind::accepted ? pr->started : pr->opening_at;
    pr->recs.push_back(std::make_unique<tunnel_rec>(tunnel_rec{pr, pr->opening, opened, t, {}, nullptr}));
    if (pr->P == utp_proto() && (pr->opt.role == "proxy" || pr->opening == kind::reg)) {
        // The manager takes the tunnel's callbacks; this program takes them back and hands on.
        pr->recs.back()->links = utp_link_manage__create(utp_link_proto(), t);
    }
    // These assignments have to follow the creation of the link manager, which puts its own
    // callbacks on the tunnel. In the other order the manager's would stay and this program would
    // see neither notices nor data of that tunnel.
    t->on_notify = on_notify;
    t->on_data = on_data;
    t->user = pr->recs.back().get();
    t->direct_call = 1;
}

// With `--links` a tunnel to a peer gets no tunnel_rec, so on_notify prints no lines for it and it
// does not enter the counts of the exit line; its life shows in the link lines instead. The
// registration tunnel is adopted in either case, because its connected notice starts the peer's
// open.
void on_tunnel_create(void *ref, p2pex_tunnel_cb *t) {
    auto *pr = static_cast<peer *>(ref);
    if (pr->opt.links && pr->opening != kind::reg) {
        // The tunnel to a peer carries links: its link manager takes its callbacks.
        p2pex_link_manage_on_tunnel_create(ref, t);
        return;
    }
    adopt(pr, t);
}

// The utp form of on_tunnel_create, with the same choice. The two differ in the tunnel type of
// their signature and in the link manager they call, so a change to the rule belongs in both.
void on_utp_tunnel_create(void *ref, tunnel_cb *t) {
    auto *pr = static_cast<peer *>(ref);
    if (pr->opt.links && pr->opening != kind::reg) {
        utp_link_manage_on_tunnel_create(ref, t);
        return;
    }
    adopt(pr, t);
}

std::string hex_of(const uint8_t *d, uint64_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint64_t i = 0; i < n; ++i) {
        out += digits[d[i] >> 4];
        out += digits[d[i] & 15];
    }
    return out;
}

// The forward of `--forward` on the registration tunnel (lock held).
void send_forward(peer &pr, mtunnel_link_manage_cb *m) {
    const rtdp_peer_options &o = pr.opt;
    const std::string data = "forward from " + o.id;
    // Eight bytes, the length on_forward_ack prints. The constant value lets a reader of the event
    // lines match an acknowledgement to this forward.
    const uint8_t cookie[8] = {'r', 't', 'd', 'p', 'p', 'e', 'e', 'r'};
    const int64_t r = utp_link__send_msg_forward(m, len_str_slice(o.id.data(), o.id.size()),
                                                 len_str_slice(o.forward_id.data(), o.forward_id.size()),
                                                 cookie, data.data(), data.size(), o.forward_ack ? 1 : 0);
    emit({{"event", json_text("forward")},
          {"to", json_text(o.forward_id)},
          {"flag_ack", o.forward_ack ? "1" : "0"},
          {"result", std::to_string(r)}});
}

// The sender's id comes with a length and is copied by it, without relying on a terminating zero.
// The content is not looked at; only its size is reported.
void on_forward_data(void *, const char *from, uint64_t from_len, const void *, uint64_t len) {
    emit({{"event", json_text("forwarded")},
          {"from", json_text(std::string(from, from_len))},
          {"bytes", std::to_string(len)}});
}

void on_forward_ack(const uint8_t *cookie, const char *from, uint64_t from_len, const char *result,
                    uint64_t result_len) {
    emit({{"event", json_text("forward_ack")},
          {"from", json_text(std::string(from, from_len))},
          {"result", json_text(std::string(result, result_len))},
          {"cookie", json_text(hex_of(cookie, 8))}});
}

// A message on the tunnel of either protocol (head, then payload; the reference is the payload's
// size): its size, or -1.
int64_t tunnel_send(const peer &pr, mtunnel_tunnel_cb *t, const uint8_t *head, const uint8_t *payload,
                    uint64_t size) {
    // Head and payload go in as two pieces and arrive as one message, which on_data checks as a
    // whole. The narrowing to 32 bits loses nothing, since a payload is at most 65536 bytes.
    if (pr.P == utp_proto())
        return utp_tunnel__send_user_data(utp__tunnel(t), head, int32_t(kHead), payload, int32_t(size),
                                          nullptr, 0, size, 0);
    return p2pex_tunnel__send_user_data(p2pex__tunnel(t), head, kHead, payload, size, nullptr, 0, size,
                                        false);
}

// The tunnel's counters of data sent and sent again.
std::pair<uint64_t, uint64_t> tunnel_sends(const peer &pr, mtunnel_tunnel_cb *t) {
    if (pr.P == utp_proto()) return {utp__tunnel(t)->total_sends, utp__tunnel(t)->total_retransmissions};
    return {p2pex__tunnel(t)->total_sends, p2pex__tunnel(t)->total_retransmissions};
}

// Prints one progress line of the sending side. Both protocols share the fields up to
// `valid_kbps`, while the later ones are those their own estimator keeps. The caller holds the
// module lock, because the tunnel's counters are read directly.
void emit_send_progress(const peer &pr, mtunnel_tunnel_cb *base, uint64_t ms, uint64_t acked,
                        uint64_t limit) {
    const auto [sends, retrans] = tunnel_sends(pr, base);
    if (pr.P == utp_proto()) {
        // The estimator: the pacing rate, the valid rate and the physical level (kbps).
        const bw_cb *bw = utp__tunnel(base)->bw;
        // The estimator may be absent, and then its figures are printed as 0. `steps_since_full`
        // is capped at 999, and the same 999 stands for a missing estimator, so the number stays
        // short in the line.
        emit({{"event", json_text("progress")},
              {"role", json_text("send")},
              {"ms", std::to_string(ms)},
              {"bytes", std::to_string(acked)},
              {"sends", std::to_string(sends)},
              {"retransmissions", std::to_string(retrans)},
              {"rate_kbps", std::to_string(bw ? utp__kbps(bw->pacing) : 0)},
              {"valid_kbps", std::to_string(bw ? utp__kbps(bw->valid.rate) : 0)},
              {"physical_kbps", std::to_string(bw ? utp__kbps(bw->physical.rate) : 0)},
              {"ramps", std::to_string(bw ? bw->ramps : 0)},
              {"steps_since_full", std::to_string(bw ? std::min<uint64_t>(bw->steps_since_full, 999) : 999)},
              {"paced_ms", std::to_string(utp__tunnel(base)->paced_holds)},
              {"window_ms", std::to_string(utp__tunnel(base)->window_holds)},
              {"backlog", std::to_string(limit)}});
        return;
    }
    const p2pex_tunnel_cb *t = p2pex__tunnel(base);
    emit({{"event", json_text("progress")},
          {"role", json_text("send")},
          {"ms", std::to_string(ms)},
          {"bytes", std::to_string(acked)},
          {"sends", std::to_string(sends)},
          {"retransmissions", std::to_string(retrans)},
          {"rate_kbps", std::to_string(p2pex_bw_kbps(t->bw.rate))},
          {"valid_kbps", std::to_string(p2pex_bw_kbps(t->bw.valid))},
          {"min_delay", std::to_string(t->bw.min_delay)},
          {"avg_delay", std::to_string(t->bw.avg_delay)},
          {"max_delay", std::to_string(t->bw.max_delay)},
          {"periods", std::to_string(t->bw.periods)},
          {"increases", std::to_string(t->bw.inc_fast_counts + t->bw.inc_slow_counts)},
          {"fast_decreases", std::to_string(t->bw.dec_fast_counts)},
          {"slow_decreases", std::to_string(t->bw.average_dec_slow_counts + t->bw.single_dec_slow_counts)},
          {"backlog", std::to_string(limit)}});
}

// Keeps the tunnel to the peer fed (module lock held) and reports progress once a second and at
// the end, before "sent".
void feed_sender(peer &pr, uint64_t now) {
    sender &tx = pr.tx;
    mtunnel_tunnel_cb *t = pr.connect_tunnel;
    // Called on each turn of the loop whatever the state, so this sorts out the idle cases:
    // nothing to send, no tunnel, a handle that no longer carries the tunnel tag, or a tunnel
    // still connecting.
    if (!tx.src || !t || !mtunnel__tag_is(t->tag, mtunnel_tag_tunnel) ||
        t->connect_state != mtunnel_state_connected)
        return;
    if (!tx.started) tx.started = tx.last_progress = tx.window_at = now;
    // Without a fixed backlog: what was acknowledged in the last quarter of a second.
    if (now - tx.window_at >= 250) {
        if (!pr.opt.backlog) tx.backlog = std::max<uint64_t>(128 * 1024, (tx.acked - tx.window_acked) / 4);
        tx.window_at = now;
        tx.window_acked = tx.acked;
    }
    const uint64_t limit = pr.opt.backlog ? pr.opt.backlog : tx.backlog;
    // The limit is tested before a message is made, so the backlog can pass it by up to one
    // payload: with a limit of 131072 and 131071 bytes outstanding, one more message of up to
    // 65536 still goes. The difference uses the counters of this tunnel, not those of the whole
    // transfer.
    while (!tx.src->done() && tx.tunnel_queued - tx.tunnel_acked < limit) {
        uint8_t head[kHead];
        const uint8_t *payload;
        uint64_t size;
        tx.src->next(head, &payload, &size);
        if (tunnel_send(pr, t, head, payload, size) < 0) {
            emit({{"event", json_text("error")}, {"what", json_text("the tunnel refused a message")}});
            // Marks the source as exhausted so that no later turn tries again. The refused message
            // was not added to `queued`, which therefore stays below the total, and so the
            // condition for "sent" is never met after a refusal.
            tx.src->made = tx.src->total;
            break;
        }
        tx.queued += size;
        tx.tunnel_queued += size;
    }
    if (now - tx.last_progress >= 1000) {
        emit_send_progress(pr, t, now - tx.started, tx.acked, limit);
        tx.last_progress = now;
    }
    // Everything made was handed to this tunnel or to one before it, and this one has acknowledged
    // all it was given.
    if (tx.src->done() && tx.queued >= tx.src->total && tx.tunnel_acked >= tx.tunnel_queued && !tx.reported) {
        tx.reported = true;
        // The estimator's last figures, also when the whole transfer took less than a second.
        emit_send_progress(pr, t, now - tx.started, tx.acked, limit);
        const auto [sends, retrans] = tunnel_sends(pr, t);
        emit({{"event", json_text("sent")},
              {"bytes", std::to_string(tx.acked)},
              {"messages", std::to_string(tx.messages)},
              {"ms", std::to_string(now - tx.started)},
              {"sends", std::to_string(sends)},
              {"retransmissions", std::to_string(retrans)}});
    }
}

// Called from the loop and not from the data callback, so a receiver whose sender has stalled
// still prints a line each second with unchanged counters. It ends once the transfer was reported
// as received.
void report_receivers(peer &pr, uint64_t now) {
    for (auto &r : pr.recs)
        if (r->rx.first && !r->rx.reported && now - r->rx.last_progress >= 1000)
            emit_recv_progress(r->rx, now);
}

// Relayed connect messages as they leave this instance (the filter runs with the lock held).
int64_t observe(void *ref, mtunnel_datagram *d) {
    const mtunnel_proto *P = static_cast<const peer *>(ref)->P;
    if (d->dir != mtunnel_dir_send || d->len < mtunnel_connect_fixed) return mtunnel_filter_pass;
    // Works on a copy because unscrambling changes the bytes in place, while the datagram itself
    // still has to leave as it was built.
    std::vector<uint8_t> f(d->data, d->data + d->len);
    // Bits 4 to 6 of the first byte are the version and the low four bits the message type: 0x21
    // would be version 2, type 1. The type is read only after the unscrambling, since before it
    // the byte may not be the plain one.
    if (((f[0] >> 4) & 7) == P->version_scrambled) P->unscramble(f.data(), int64_t(f.size()));
    if ((f[0] & 0x0F) != mtunnel_msg_connect) return mtunnel_filter_pass;
    mtunnel_connect_info ci;
    const char *why = "";
    // A forward count of 0 is a connect message this node sent for itself, which is no relaying
    // and gives no line.
    if (P->parse_connect(f.data(), f.size(), &ci, &why) != 0 || ci.forward_count == 0)
        return mtunnel_filter_pass;
    emit({{"event", json_text("relay")},
          {"from", json_text(std::string(ci.from, ci.from_len))},
          {"to", json_text(std::string(ci.to, ci.to_len))},
          {"forward_count", std::to_string(ci.forward_count)},
          {"request_new_port", std::to_string(ci.request_new_port)},
          {"public", json_text(addr_text(ci.public_addr))},
          {"dest", json_text(addr_text(d->peer))}});
    return mtunnel_filter_pass;
}

// Opens a tunnel (by address, by id through a proxy, or both) and starts it.
mtunnel_tunnel_cb *open_tunnel(peer &pr, kind k, const std::string &id, const std::string &host, int64_t port,
                               const std::string &proxy, int64_t proxy_port) {
    std::lock_guard<std::mutex> g(pr.P->module->lock);
    mtunnel_tunnel_param p{};
    p.inst = pr.inst;
    p.remote_p2pid = len_str_slice(id.data(), id.size());
    p.remote_addr = len_str_slice(host.data(), host.size());
    p.remote_port = port;
    p.proxy_addr = len_str_slice(proxy.data(), proxy.size());
    p.proxy_port = proxy_port;
    // Tells adopt, which runs during the create call, what the tunnel is for. The value goes back
    // to `accepted` directly after the call and before the null check, so a failed create cannot
    // leave the wrong kind behind for the next tunnel a peer opens.
    pr.opening = k;
    pr.opening_at = now_ms();
    mtunnel_tunnel_cb *t = mtunnel_tunnel__create(pr.P, &p);
    pr.opening = kind::accepted;
    if (!t) return nullptr;
    // The peer's attempt came first: its tunnel is the one (create hands it back). The open joins
    // it and says so; from here the tunnel's lines name it by this open's kind.
    for (auto &r : pr.recs) {
        // Looks for a record that was there before this open. A record of an ended tunnel may hold
        // an address that a new tunnel got again, so the tunnel must also point back to the
        // record. One that already has this kind is the record adopt has just made, or one joined
        // before, and needs no change.
        if (r->tunnel != t || t->user != r.get() || r->k == k) continue;
        emit({{"event", json_text(kind_name(k))},
              {"tunnel", json_text(kind_name(r->k))},
              {"peer", json_text(t->remote_p2pid)},
              {"connected", t->connect_state == mtunnel_state_connected ? "1" : "0"},
              {"remote", json_text(addr_text(t->remote_addr_ind))},
              {"local_port", std::to_string(t->socket ? t->socket->local_port : 0)},
              {"ms", std::to_string(now_ms() - r->opened)}});
        // From here on_notify treats the tunnel as our own open, so that its close can lead to a
        // reconnect. The opening time moves only after the line above, which still shows how long
        // the tunnel had existed.
        r->k = k;
        r->opened = pr.opening_at;
    }
    if (mtunnel_tunnel__connect(t) != 0) {
        // The tunnel exists by now and may have its record and callbacks, so it has to be ended
        // properly when the connect is refused; returning null alone would leave it in the
        // instance.
        mtunnel_tunnel__inactive(t, 1);
        return nullptr;
    }
    return t;
}

// Opens the tunnel that carries `--send`, the first time and after each close that allows a
// reconnect. It must be called without the module lock, which open_tunnel takes. The counters of
// the tunnel start at 0 while those of the transfer go on.
void open_peer_tunnel(peer &pr) {
    const rtdp_peer_options &o = pr.opt;
    pr.tx.tunnel_queued = pr.tx.tunnel_acked = 0;
    if (!o.connect_id.empty())
        pr.connect_tunnel = open_tunnel(pr, kind::connect, o.connect_id, "", 0, o.via_host, o.via_port);
    else if (!o.to_host.empty())
        pr.connect_tunnel = open_tunnel(pr, kind::connect, "", o.to_host, o.to_port, "", 0);
    if (!pr.connect_tunnel)
        emit({{"event", json_text("error")}, {"what", json_text("cannot open the tunnel")}});
}

// ---- Links ------------------------------------------------------------------------------------

std::string hex_id(uint32_t id) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", id);
    return b;
}

// The receiving end of a link, opened or accepted, each with its own check and numbering. That is
// why every link can be complete on its own, while the other links of the same tunnel are still
// receiving.
void link_on_data(mtunnel_link_cb *, void *user, const void *data, uint64_t len) {
    auto *r = static_cast<link_rec *>(user);
    const uint64_t now = now_ms();
    r->rx.on_message(static_cast<const uint8_t *>(data), len, now);
    if (r->rx.complete() && !r->rx.reported) {
        r->rx.reported = true;
        emit({{"event", json_text("received")},
              {"link", std::to_string(r->index)},
              {"bytes", std::to_string(r->rx.bytes)},
              {"messages", std::to_string(r->rx.messages)},
              {"bad", std::to_string(r->rx.bad)},
              {"ms", std::to_string(now - r->rx.first)}});
    }
}

// The common part of both protocols' link notices, whose types differ but both have a `type`. The
// lane is worked out from the index by the rule open_peer_links uses: even numbers urgent, odd
// ones normal.
void link_notice(link_rec *r, int32_t type) {
    if (type == mtunnel_link_connected) {
        emit({{"event", json_text("link")},
              {"state", json_text("connected")},
              {"link", std::to_string(r->index)},
              {"id", json_text(hex_id(r->own_id))},
              {"lane", json_text(r->index % 2 == 0 ? "urgent" : "normal")}});
    } else if (type == mtunnel_link_released) {
        // feed_links tests this pointer before each use. Once it is null the link counts as
        // unfinished, and the line for the whole transfer is not printed.
        r->link = nullptr;  // the handle is gone
        emit({{"event", json_text("link")},
              {"state", json_text("closed")},
              {"link", std::to_string(r->index)},
              {"id", json_text(hex_id(r->own_id))}});
    }
}

void link_on_notify_rtdp(p2pex_link_cb *, void *user, const p2pex_link_notify *n) {
    link_notice(static_cast<link_rec *>(user), n->type);
}
void link_on_notify_utp(link_cb *, void *user, const utp_link_notify *n) {
    link_notice(static_cast<link_rec *>(user), n->type);
}
// The parameter structs hold one untyped function pointer for both protocols. The handler picked
// here must be the one whose signature belongs to the protocol in `P`, because calling a function
// through a pointer of another type is undefined.
mtunnel_fn link_on_notify(const peer &pr) {
    return pr.P == utp_proto() ? reinterpret_cast<mtunnel_fn>(&link_on_notify_utp)
                               : reinterpret_cast<mtunnel_fn>(&link_on_notify_rtdp);
}

void on_link_create(void *ref, mtunnel_link_cb *link, const void *, uint64_t) {
    auto *pr = static_cast<peer *>(ref);
    if (!pr->opt.links) {
        // Without `--links` nobody here would read the link, so it is ended at once and gets no
        // record.
        mtunnel_link_destroy(pr->LP, link);
        return;
    }
    auto r = std::make_unique<link_rec>();
    r->owner = pr;
    // The number is the record's place in `accepted`. A link that could not be accepted is not
    // added, so the next one gets the same number.
    r->index = uint32_t(pr->accepted.size());
    r->link = link;
    mtunnel_link_info info{};
    mtunnel_link_get_info(pr->LP, link, &info);
    r->own_id = info.own_id;
    mtunnel_link_accept_param a{};
    a.link = link;
    a.on_data = link_on_data;
    a.on_notify = link_on_notify(*pr);
    a.ref = r.get();
    // The accepting end takes over the lane the link came with, so both directions use the same
    // one.
    a.urgent = info.urgent;
    if (mtunnel_link_accept(pr->LP, &a) != 0) {
        emit({{"event", json_text("error")}, {"what", json_text("cannot accept a link")}});
        return;
    }
    emit({{"event", json_text("link")},
          {"state", json_text("accepted")},
          {"link", std::to_string(r->index)},
          {"id", json_text(hex_id(r->own_id))}});
    // Moving the unique_ptr leaves the record where it is, so the address already given as `ref`
    // stays right. Without this step the record would be freed at the end of the function while
    // the link still points to it.
    pr->accepted.push_back(std::move(r));
}

// Opens `--links` links to the peer over one tunnel (the first one creates it), lanes alternating.
void open_peer_links(peer &pr) {
    const rtdp_peer_options &o = pr.opt;
    pr.opened.clear();
    pr.links_opened = now_ms();
    mtunnel_link_manage_cb *manager = nullptr;
    for (int64_t k = 0; k < o.links; ++k) {
        auto r = std::make_unique<link_rec>();
        r->owner = &pr;
        r->index = uint32_t(k);
        if (o.send) {
            // Splits `--send` evenly and gives the remainder to the first link: 1000003 bytes over
            // 4 links are 250003 and three times 250000. With fewer bytes than links, 3 over 4 for
            // example, the first link carries all 3 and the others get no source.
            const uint64_t share = o.send / uint64_t(o.links) + (k == 0 ? o.send % uint64_t(o.links) : 0);
            // A seed of its own for each link, so the links carry different bytes and sizes that
            // still repeat from run to run.
            if (share) r->src = std::make_unique<msg_source>(share, 20240611 + uint64_t(k));
        }
        mtunnel_link_param p{};
        p.manager = manager;
        p.inst = pr.inst;
        // Only the first link names the peer, and creating it also creates the tunnel. The later
        // ones pass the manager found in the first link's info, and that is what puts them on the
        // same tunnel.
        if (!manager) {
            if (!o.connect_id.empty()) {
                p.remote_p2pid = len_str_slice(o.connect_id.data(), o.connect_id.size());
                p.proxy_addr = len_str_slice(o.via_host.data(), o.via_host.size());
                p.proxy_port = o.via_port;
            } else {
                p.remote_addr = len_str_slice(o.to_host.data(), o.to_host.size());
                p.remote_port = o.to_port;
            }
        }
        p.urgent = k % 2 == 0 ? 1 : 0;
        p.on_data = link_on_data;
        p.on_notify = link_on_notify(pr);
        p.ref = r.get();
        r->link = mtunnel_link_create(pr.LP, &p);
        mtunnel_link_info info{};
        if (!r->link || mtunnel_link_get_info(pr.LP, r->link, &info) != 0) {
            emit({{"event", json_text("error")}, {"what", json_text("cannot open a link")}});
            return;
        }
        r->own_id = info.own_id;
        manager = info.manager;
        pr.opened.push_back(std::move(r));
    }
}

// Keeps the links to the peer fed (without the module lock: the link functions take it) and
// reports progress once a second.
void feed_links(peer &pr, uint64_t now) {
    // Shared by the links: `--backlog`, or what was acknowledged in the last quarter of a second.
    const uint64_t backlog = pr.opt.backlog ? pr.opt.backlog : pr.links_backlog;
    // Each link's part of the shared backlog, but at least 16384 bytes. 131072 over 4 links are
    // 32768 each; over 64 they would be 2048, and the floor applies. The inner maximum avoids a
    // division by zero while no link is open.
    const uint64_t limit = std::max<uint64_t>(16 * 1024, backlog / std::max<uint64_t>(1, pr.opened.size()));
    uint64_t acked = 0, total = 0;
    bool all_done = !pr.opened.empty();
    mtunnel_tunnel_cb *tunnel = nullptr;
    for (auto &r : pr.opened) {
        if (!r->src) continue;
        total += r->src->total;
        mtunnel_link_info info{};
        // A link that is gone keeps the whole transfer from counting as done. Its bytes also drop
        // out of the sum, so `acked` can be smaller than in the call before.
        if (!r->link || mtunnel_link_get_info(pr.LP, r->link, &info) != 0) {
            all_done = false;
            continue;
        }
        tunnel = info.tunnel;
        if (info.state == 4) {
            if (!r->started) r->started = now;
            if (!pr.links_started) pr.links_started = pr.links_progress = now;
            while (!r->src->done() && info.size_in_queue < limit) {
                uint8_t head[kHead];
                const uint8_t *payload;
                uint64_t size;
                r->src->next(head, &payload, &size);
                if (mtunnel_link_send(pr.LP, r->link, head, kHead, payload, size) < 0) {
                    emit({{"event", json_text("error")}, {"what", json_text("the link refused a message")}});
                    r->src->made = r->src->total;
                    break;
                }
                // The queue size in `info` is what ends this loop, so it has to be read again
                // after each message. With the old value the loop would hand the link its entire
                // source in one go.
                if (mtunnel_link_get_info(pr.LP, r->link, &info) != 0) break;
            }
        }
        // An exhausted source is not enough: messages may still wait in the link or be under way.
        // Both counters have to be 0 before the link's "sent" line is printed.
        const bool done = r->src->done() && info.state == 4 && info.size_in_queue == 0 && info.pending == 0;
        // For a link still at work this is an estimate: what it took in less what is still queued,
        // never more than the payload made so far. A finished link counts with its exact total, so
        // the last figures add up.
        acked += done ? r->src->total : std::min(r->src->made, info.sent_bytes - info.size_in_queue);
        if (done && !r->sent_reported) {
            r->sent_reported = true;
            emit({{"event", json_text("sent")},
                  {"link", std::to_string(r->index)},
                  {"bytes", std::to_string(r->src->total)},
                  {"messages", std::to_string(info.sent_messages)},
                  {"ms", std::to_string(now - r->started)}});
        }
        all_done = all_done && done;
    }
    // Until a link with a source has started there is no time to count from, so the tunnel's
    // figures and the lines below wait.
    if (!pr.links_started || !tunnel) return;
    if (now - pr.links_window_at >= 250) {
        pr.links_backlog =
            std::max<uint64_t>(128 * 1024, (acked - std::min(acked, pr.links_window_acked)) / 4);
        pr.links_window_at = now;
        pr.links_window_acked = acked;
    }
    // Filled under the lock and printed after it is released, so that writing the lines does not
    // hold up the module.
    uint64_t sends = 0, retransmissions = 0, estimates = 0, kbps = 0, unlimited = 0;
    {
        // The tunnel and its manager are freed only by a step of this thread: still there.
        std::lock_guard<std::mutex> g(pr.P->module->lock);
        std::tie(sends, retransmissions) = tunnel_sends(pr, tunnel);
        if (const mtunnel_link_manage_cb *m = tunnel->link_manager) {
            estimates = m->bw_notify_counts;
            kbps = m->bw_valid;
            unlimited = m->bw_unlimited;
        }
    }
    // The estimate the tunnel published to its links, as the tunnel's own lines show it.
    if (estimates != pr.estimates_seen) {
        // Compares the manager's count and not the rate, so an estimate equal to the one before
        // still gets a line. When several were published between two turns of the loop, only the
        // latest is shown.
        pr.estimates_seen = estimates;
        emit({{"event", json_text("estimate")},
              {"kbps", std::to_string(kbps)},
              {"unlimited", std::to_string(unlimited)},
              {"ms", std::to_string(now - pr.links_opened)}});
    }
    if (now - pr.links_progress >= 1000) {
        emit({{"event", json_text("progress")},
              {"role", json_text("send")},
              {"ms", std::to_string(now - pr.links_started)},
              {"bytes", std::to_string(acked)},
              {"sends", std::to_string(sends)},
              {"retransmissions", std::to_string(retransmissions)}});
        pr.links_progress = now;
    }
    if (all_done && !pr.links_reported) {
        pr.links_reported = true;
        emit({{"event", json_text("sent")},
              {"bytes", std::to_string(total)},
              {"links", std::to_string(pr.opened.size())},
              {"ms", std::to_string(now - pr.links_started)},
              {"sends", std::to_string(sends)},
              {"retransmissions", std::to_string(retransmissions)}});
    }
}

// The counterpart of report_receivers for accepted links, with the link's number in each line. The
// records are touched only by the thread that runs the loop, so no lock is needed.
void report_link_receivers(peer &pr, uint64_t now) {
    for (auto &r : pr.accepted)
        if (r->rx.first && !r->rx.reported && now - r->rx.last_progress >= 1000) {
            emit({{"event", json_text("progress")},
                  {"role", json_text("recv")},
                  {"link", std::to_string(r->index)},
                  {"ms", std::to_string(now - r->rx.first)},
                  {"bytes", std::to_string(r->rx.bytes)},
                  {"messages", std::to_string(r->rx.messages)},
                  {"bad", std::to_string(r->rx.bad)}});
            r->rx.last_progress = now;
        }
}

// ---- TCP ----------------------------------------------------------------------------------------

// Segment counters of this network namespace's TCP.
struct tcp_counters {
    uint64_t out = 0, retrans = 0;
};
// The Linux proc file gives two lines that begin with "Tcp:", the first with the names and the
// second with the values in the same order. Both are read word by word side by side, so a counter
// is found by its name and not by a fixed column. If the file cannot be read, both counters stay
// 0.
tcp_counters read_tcp_counters() {
    tcp_counters c;
    std::ifstream f("/proc/net/snmp");
    std::string names, values;
    while (std::getline(f, names)) {
        if (names.rfind("Tcp:", 0) != 0 || !std::getline(f, values)) continue;
        std::istringstream n(names), v(values);
        std::string key, val;
        while (n >> key && v >> val) {
            if (key == "OutSegs") c.out = std::strtoull(val.c_str(), nullptr, 10);
            if (key == "RetransSegs") c.retrans = std::strtoull(val.c_str(), nullptr, 10);
        }
        break;
    }
    return c;
}

// The common condition of the TCP loops: no stop signal yet and the deadline not passed. An `end`
// of 0 means no deadline.
bool time_left(uint64_t end) {
    return !g_stop.load() && (end == 0 || now_ms() < end);
}

// Writes all of `len` bytes unless the time runs out. False when it did not.
bool write_all(int fd, const uint8_t *p, uint64_t len, uint64_t end) {
    while (len) {
        pollfd pf{fd, POLLOUT, 0};
        if (!time_left(end)) return false;
        // The 100 ms timeout brings the loop back to time_left while the socket takes nothing, so
        // a stop signal or the deadline is noticed.
        if (poll(&pf, 1, 100) <= 0) continue;
        // MSG_NOSIGNAL turns a write to a closed connection into an ordinary error. The call may
        // take only part of the bytes, so the pointer and the length move on by what it returned.
        const ssize_t w = ::send(fd, p, len, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        p += w;
        len -= uint64_t(w);
    }
    return true;
}

int tcp_send(const rtdp_peer_options &opt, uint64_t end) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(opt.to_port));
    // Takes a dotted IPv4 address only; host names are not looked up.
    if (inet_pton(AF_INET, opt.to_host.c_str(), &to.sin_addr) != 1) {
        emit({{"event", json_text("error")}, {"what", json_text("invalid address")}});
        return 1;
    }
    const uint64_t opened = now_ms();
    int fd = -1;
    while (time_left(end)) {
        // Each attempt gets a new socket, as the state of a socket after a failed connect is not
        // specified. `fd` goes back to -1 so that the check after the loop can tell running out of
        // time from success.
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) break;
        ::close(fd);
        fd = -1;
        usleep(100 * 1000);  // the peer may not listen yet
    }
    if (fd < 0) return 1;
    emit({{"event", json_text("connected")},
          {"tunnel", json_text("tcp")},
          {"remote", json_text(opt.to_host + ":" + std::to_string(opt.to_port))},
          {"ms", std::to_string(now_ms() - opened)}});
    // Taken once the connection stands, so the differences leave out the segments of the setup.
    // The counters cover the whole namespace, so other TCP traffic in it during the transfer is
    // included.
    const tcp_counters before = read_tcp_counters();
    msg_source src(opt.send);
    const uint64_t started = now_ms();
    uint64_t written = 0, last = started;
    uint32_t messages = 0;
    while (!src.done() && time_left(end)) {
        uint8_t head[kHead];
        const uint8_t *payload;
        uint64_t size;
        src.next(head, &payload, &size);
        // A message counts only when head and payload were written completely. If time runs out
        // between the two, `written` leaves out this message.
        if (!write_all(fd, head, kHead, end) || !write_all(fd, payload, size, end)) break;
        written += size;
        ++messages;
        const uint64_t now = now_ms();
        if (now - last >= 1000) {
            const tcp_counters c = read_tcp_counters();
            emit({{"event", json_text("progress")},
                  {"role", json_text("send")},
                  {"ms", std::to_string(now - started)},
                  {"bytes", std::to_string(written)},
                  {"sends", std::to_string(c.out - before.out)},
                  {"retransmissions", std::to_string(c.retrans - before.retrans)}});
            last = now;
        }
    }
    // The peer closes after the last byte it expects; its end of the stream says all arrived.
    ::shutdown(fd, SHUT_WR);
    uint8_t sink[256];
    while (time_left(end)) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 100) <= 0) continue;
        // Whatever arrives is thrown away; only the end of the stream or an error matters. The
        // time in the "sent" line therefore includes the wait for the receiver, not just the
        // writing.
        if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
    }
    const tcp_counters after = read_tcp_counters();
    emit({{"event", json_text("sent")},
          {"bytes", std::to_string(written)},
          {"messages", std::to_string(messages)},
          {"ms", std::to_string(now_ms() - started)},
          {"sends", std::to_string(after.out - before.out)},
          {"retransmissions", std::to_string(after.retrans - before.retrans)}});
    ::close(fd);
    return 0;
}

// Serves a single connection: the listening socket is closed once one was accepted or the time is
// over. Running out of time without a connection returns 0, while failing to listen returns 1.
int tcp_receive(const rtdp_peer_options &opt, uint64_t end) {
    const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_port = htons(uint16_t(opt.ports[0]));
    // Without `--ip` the zeroed structure stands for all local addresses.
    if (!opt.ip.empty()) inet_pton(AF_INET, opt.ip.c_str(), &me.sin_addr);
    if (::bind(ls, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0 || ::listen(ls, 1) != 0) {
        emit({{"event", json_text("error")}, {"what", json_text("cannot listen")}});
        ::close(ls);
        return 1;
    }
    emit({{"event", json_text("ready")},
          {"role", json_text("node")},
          {"id", json_text(opt.id)},
          {"ip", json_text(opt.ip.empty() ? "0.0.0.0" : opt.ip)},
          {"ports", json_text(std::to_string(opt.ports[0]))}});
    int fd = -1;
    while (fd < 0 && time_left(end)) {
        pollfd pf{ls, POLLIN, 0};
        if (poll(&pf, 1, 100) > 0) fd = ::accept(ls, nullptr, nullptr);
    }
    ::close(ls);
    if (fd < 0) return 0;
    emit({{"event", json_text("connected")}, {"tunnel", json_text("tcp")}});
    msg_check rx;
    std::vector<uint8_t> buf;
    std::vector<uint8_t> chunk(256 * 1024);
    while (time_left(end)) {
        pollfd pf{fd, POLLIN, 0};
        const int pr = poll(&pf, 1, 100);
        const uint64_t now = now_ms();
        // Comes before the test of the poll result, so progress lines go on each second while no
        // data arrives.
        if (rx.first && !rx.reported && now - rx.last_progress >= 1000) emit_recv_progress(rx, now);
        if (pr <= 0) continue;
        const ssize_t r = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (r <= 0) break;
        buf.insert(buf.end(), chunk.begin(), chunk.begin() + r);
        size_t at = 0;
        // TCP keeps no message borders, so they are rebuilt from the size in each head. A message
        // of 24 + 1000 bytes that comes as 600 and 424 waits in `buf` after the first read; the
        // second makes 1024 bytes, which are checked and removed.
        while (buf.size() - at >= kHead) {
            const uint64_t n = le_get32(buf.data() + at + 8);
            // No sender makes a payload this large, so the position in the stream is lost. All
            // that was collected is dropped and counted as one bad message, instead of waiting for
            // up to 4 GB to arrive.
            if (n > kMaxPayload) {
                ++rx.bad;
                at = buf.size();
                break;
            }
            if (buf.size() - at < kHead + n) break;
            rx.on_message(buf.data() + at, kHead + n, now);
            at += kHead + n;
        }
        // The consumed part is removed once after the loop and not after each message, which saves
        // moving the rest of the buffer again and again. An incomplete message stays at the front.
        buf.erase(buf.begin(), buf.begin() + std::ptrdiff_t(at));
        if (rx.complete() && !rx.reported) {
            emit_recv_progress(rx, now);
            emit_received(rx, now);
            ::shutdown(fd, SHUT_WR);
        }
    }
    // A transfer that was cut short prints its final counters here; a complete one has already
    // done so.
    if (rx.first && !rx.reported) emit_recv_progress(rx, now_ms());
    ::close(fd);
    return 0;
}

int tcp_run(const rtdp_peer_options &opt) {
    const uint64_t end = opt.seconds > 0 ? now_ms() + uint64_t(opt.seconds * 1000) : 0;
    const int rc = opt.to_host.empty() ? tcp_receive(opt, end) : tcp_send(opt, end);
    emit({{"event", json_text("exit")}, {"connected", "1"}, {"closed", "1"}});
    return rc;
}

}  // namespace

// Lets the other roles' loops, such as the camera's, end on the same signals without access to the
// flag itself.
bool rtdp_peer_stopping() {
    return g_stop.load();
}

// Fills a local copy and assigns it to `out` only when every check has passed, so a failure
// returns -1 with a text in `error` and leaves `out` as it was. Single values are checked while
// reading; combinations are checked afterwards, so the order of options does not matter.
int rtdp_peer_parse(const std::vector<std::string> &args, rtdp_peer_options *out, std::string *error) {
    rtdp_peer_options o;
    if (args.empty() ||
        (args[0] != "proxy" && args[0] != "node" && args[0] != "camera" && args[0] != "relay")) {
        *error = "the first argument is the role: proxy, node, camera or relay";
        return -1;
    }
    o.role = args[0];
    bool replay_given = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--wall-clock") {
            o.wall_clock = true;
            continue;
        }
        if (a == "--tcp" || a == "--uniform" || a == "--loop") {
            (a == "--tcp" ? o.tcp : a == "--loop" ? o.loop : o.uniform) = true;
            continue;
        }
        // An option of another program is unknown here, with or without a value after it.
        static const std::set<std::string> kValued = {
            "--id",           "--proto",     "--ip",         "--port",    "--register",       "--connect",
            "--via",          "--to",        "--source",     "--sink",    "--relay",          "--camera",
            "--local-ip",     "--seconds",   "--send",       "--backlog", "--h264",           "--adts",
            "--talkback-out", "--samples",   "--video-kbps", "--fps",     "--replay-seconds", "--forward",
            "--links",        "--reconnect", "--open-after"};
        // Known names are tested before the value is asked for, so a misspelled last option is
        // called unknown and not short of a value. A new option that takes a value needs an entry
        // in this set as well as a branch below.
        if (!kValued.count(a)) {
            *error = "unknown option " + a;
            return -1;
        }
        if (i + 1 >= args.size()) {
            *error = "option " + a + " needs a value";
            return -1;
        }
        const std::string &v = args[++i];
        char *end = nullptr;
        if (a == "--id") {
            o.id = v;
        } else if (a == "--proto") {
            if (v != "rtdp" && v != "utp") {
                *error = "--proto is rtdp or utp";
                return -1;
            }
            o.proto = v;
        } else if (a == "--ip") {
            o.ip = v;
        } else if (a == "--port") {
            const long p = std::strtol(v.c_str(), &end, 10);
            if (!end || *end || p < 0 || p > 65535) {
                *error = "invalid port " + v;
                return -1;
            }
            // The option may be repeated, and each use adds a port. Port 0 is allowed and leaves
            // the choice to the system; the "ready" line then shows the port that was picked.
            o.ports.push_back(p);
        } else if (a == "--register") {
            if (!split_host_port(v, &o.register_host, &o.register_port)) {
                *error = "invalid address " + v;
                return -1;
            }
        } else if (a == "--connect") {
            o.connect_id = v;
        } else if (a == "--via") {
            if (!split_host_port(v, &o.via_host, &o.via_port)) {
                *error = "invalid address " + v;
                return -1;
            }
        } else if (a == "--to") {
            if (!split_host_port(v, &o.to_host, &o.to_port)) {
                *error = "invalid address " + v;
                return -1;
            }
        } else if (a == "--source" || a == "--sink") {
            if (!split_host_port(v, a == "--source" ? &o.source_host : &o.sink_host,
                                 a == "--source" ? &o.source_port : &o.sink_port)) {
                *error = "invalid address " + v;
                return -1;
            }
        } else if (a == "--relay") {
            if (!split_host_port(v, &o.relay_host, &o.relay_port)) {
                *error = "invalid address " + v;
                return -1;
            }
        } else if (a == "--camera") {
            o.camera_id = v;
        } else if (a == "--local-ip") {
            in_addr ia;
            if (inet_pton(AF_INET, v.c_str(), &ia) != 1) {
                *error = "invalid address " + v;
                return -1;
            }
            o.local_ip = v;
        } else if (a == "--seconds") {
            o.seconds = std::strtod(v.c_str(), &end);
            if (!end || *end || o.seconds < 0) {
                *error = "invalid seconds " + v;
                return -1;
            }
        } else if (a == "--send" || a == "--backlog") {
            const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
            // strtoull accepts a leading minus and wraps the number, so "-1" would become the
            // largest 64-bit value. The sign is therefore refused explicitly, along with empty
            // text and 0.
            if (!end || *end || v.empty() || v[0] == '-' || n == 0) {
                *error = "invalid byte count " + v;
                return -1;
            }
            (a == "--send" ? o.send : o.backlog) = n;
        } else if (a == "--h264") {
            o.h264 = v;
        } else if (a == "--adts") {
            o.adts = v;
        } else if (a == "--talkback-out") {
            o.talkback_out = v;
        } else if (a == "--samples") {
            const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
            if (!end || *end || v.empty() || v[0] == '-') {
                *error = "invalid count " + v;
                return -1;
            }
            o.samples = n;
        } else if (a == "--video-kbps") {
            const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
            if (!end || *end || v.empty() || v[0] == '-' || n == 0 || n > 100000) {
                *error = "invalid rate " + v;
                return -1;
            }
            o.video_kbps = n;
        } else if (a == "--fps") {
            o.fps = std::strtod(v.c_str(), &end);
            // Written as a negated range so that "nan", which strtod accepts, is refused as well:
            // each comparison with it is false.
            if (!end || *end || !(o.fps > 0 && o.fps <= 1000)) {
                *error = "invalid fps " + v;
                return -1;
            }
        } else if (a == "--replay-seconds") {
            o.replay_seconds = std::strtod(v.c_str(), &end);
            if (!end || *end || !(o.replay_seconds > 0 && o.replay_seconds <= 86400)) {
                *error = "invalid seconds " + v;
                return -1;
            }
            // The option has a default, so its value cannot show whether it was given. The later
            // check that only a camera takes it needs this flag.
            replay_given = true;
        } else if (a == "--forward") {
            // "cam7" gives the id alone and "cam7,ack" also asks for an acknowledgement. "cam7,"
            // is refused because the part after the comma is empty, and ",ack" because the id is.
            const size_t comma = v.find(',');
            o.forward_id = v.substr(0, comma);
            const std::string flag = comma == std::string::npos ? "" : v.substr(comma + 1);
            if (o.forward_id.empty() || (comma != std::string::npos && flag != "ack")) {
                *error = "--forward takes PEERID or PEERID,ack";
                return -1;
            }
            o.forward_ack = comma != std::string::npos;
        } else if (a == "--links") {
            o.links = std::strtol(v.c_str(), &end, 10);
            if (!end || *end || o.links < 1 || o.links > 64) {
                *error = "invalid link count " + v;
                return -1;
            }
        } else if (a == "--reconnect") {
            o.reconnect = std::strtol(v.c_str(), &end, 10);
            if (!end || *end || o.reconnect < 0) {
                *error = "invalid count " + v;
                return -1;
            }
        } else if (a == "--open-after") {
            o.open_after_ms = std::strtol(v.c_str(), &end, 10);
            if (!end || *end || o.open_after_ms < 0 || o.open_after_ms > 60000) {
                *error = "invalid milliseconds " + v;
                return -1;
            }
        } else {
            *error = "unknown option " + a;
            return -1;
        }
    }
    if (o.id.empty()) {
        *error = "--id is needed";
        return -1;
    }
    if (o.role == "camera" && (o.ports.size() != 1 || !o.register_host.empty() || !o.connect_id.empty() ||
                               !o.to_host.empty() || o.send || o.tcp || o.links)) {
        *error = "a camera takes one --port and opens no tunnel but the one to its --relay";
        return -1;
    }
    // The sum counts how many of the three options were given, so it refuses none as well as two
    // or three of them.
    if (o.role == "relay" &&
        (o.ports.size() != 1 || !o.register_host.empty() || !o.connect_id.empty() || !o.to_host.empty() ||
         o.send || o.tcp || o.links ||
         int(!o.source_host.empty()) + int(!o.sink_host.empty()) + int(!o.camera_id.empty()) != 1)) {
        *error = "a relay takes one --port and one of --source, --sink or --camera";
        return -1;
    }
    if (o.role != "relay" && (!o.source_host.empty() || !o.sink_host.empty() || !o.camera_id.empty())) {
        *error = "--source, --sink and --camera are relay options";
        return -1;
    }
    if (o.role != "camera" && !o.relay_host.empty()) {
        *error = "--relay is a camera option";
        return -1;
    }
    if (o.role != "camera" && (!o.h264.empty() || !o.adts.empty() || o.loop || replay_given ||
                               !o.talkback_out.empty() || o.video_kbps)) {
        *error =
            "--h264, --adts, --loop, --replay-seconds, --talkback-out and --video-kbps are camera options";
        return -1;
    }
    if (o.video_kbps && !o.h264.empty()) {
        *error = "--video-kbps is the synthetic video's (no --h264)";
        return -1;
    }
    if (o.wall_clock && !o.loop) {
        *error = "--wall-clock goes with --loop";
        return -1;
    }
    if (o.role == "proxy" && o.ports.empty()) {
        *error = "a proxy needs --port";
        return -1;
    }
    // True when exactly one of the two was given. With only `--connect` both sides are true, with
    // only `--via` both are false; with both options or neither the sides differ and the check
    // passes.
    if (!o.connect_id.empty() == o.via_host.empty()) {
        *error = "--connect and --via go together";
        return -1;
    }
    if (!o.connect_id.empty() && !o.to_host.empty()) {
        *error = "--connect and --to exclude each other";
        return -1;
    }
    if (o.role == "proxy" &&
        (!o.register_host.empty() || !o.connect_id.empty() || !o.to_host.empty() || o.send || o.tcp)) {
        *error = "a proxy opens no tunnels";
        return -1;
    }
    if (o.send && o.connect_id.empty() && o.to_host.empty()) {
        *error = "--send needs a peer (--connect or --to)";
        return -1;
    }
    if (o.open_after_ms && (o.connect_id.empty() && o.to_host.empty())) {
        *error = "--open-after needs a peer (--connect or --to)";
        return -1;
    }
    if (o.links && (o.role == "proxy" || o.tcp || o.reconnect)) {
        *error = "--links goes with neither a proxy, --tcp nor --reconnect";
        return -1;
    }
    if (!o.forward_id.empty() && (o.proto != "utp" || o.role != "node" || o.register_host.empty() || o.tcp)) {
        *error = "--forward is for a utp node with --register";
        return -1;
    }
    if (o.tcp) {
        if (!o.register_host.empty() || !o.connect_id.empty() || o.reconnect || o.uniform) {
            *error = "--tcp takes only --port, or --to and --send";
            return -1;
        }
        // The first comparison refuses both ends at once as well as neither: a port makes this the
        // receiver, an address the sender. The rest allows a single port and asks the sender for
        // an amount, because tcp_run chooses the direction by the address alone.
        if (o.to_host.empty() == o.ports.empty() || o.ports.size() > 1 || (!o.to_host.empty() && !o.send)) {
            *error = "--tcp needs --port (to receive) or --to with --send";
            return -1;
        }
    }
    *out = o;
    return 0;
}

int rtdp_peer_run(const rtdp_peer_options &opt) {
    // Installed before the roles part ways, so stopping works the same for TCP, camera, relay,
    // proxy and node. Ignoring SIGPIPE turns a write to a closed pipe or socket into an error
    // instead of ending the process.
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGUSR1, on_open_signal);
    if (opt.tcp) return tcp_run(opt);
    if (opt.role == "camera") return rtdp_camera_run(opt);
    if (opt.role == "relay") return rtdp_relay_run(opt);
    // From here on only proxy and node are left, and they share all of the code below. The object
    // is on the heap under an owner that lives until the function returns, so its address stays
    // good until the instance is destroyed.
    auto pr = std::make_unique<peer>();
    pr->opt = opt;
    if (opt.send) pr->tx.src = std::make_unique<msg_source>(opt.send);
    pr->started = now_ms();
    pr->reconnects_left = opt.reconnect;

    const bool utp = opt.proto == "utp";
    // The protocol has to be set before the instance is created, since the callbacks and the
    // filter read it through the peer.
    pr->P = utp ? utp_proto() : p2pex_proto_rtdp();
    pr->LP = utp ? utp_link_proto() : p2pex_link_proto();
    mtunnel_seams seams{};
    seams.filter = mtunnel_filter{observe, pr.get()};
    if (!opt.local_ip.empty()) {
        in_addr ia;
        inet_pton(AF_INET, opt.local_ip.c_str(), &ia);
        // This address goes in host byte order, unlike `proxy_ip` further down, which keeps the
        // network order inet_pton gives. The text was already checked when the options were
        // parsed.
        seams.local_ip = ntohl(ia.s_addr);
    }
    std::vector<int64_t> ports = opt.ports;
    uint32_t proxy_ip = 0;
    if (!opt.ip.empty()) {
        in_addr ia;
        if (inet_pton(AF_INET, opt.ip.c_str(), &ia) != 1) {
            std::fprintf(stderr, "rtdp_peer: invalid address %s\n", opt.ip.c_str());
            return 2;
        }
        proxy_ip = ia.s_addr;
    }
    // Only an instance with proxy ports listens on fixed ports; a node that listens relays too.
    if (utp) {
        utp_param p{};
        p.p2pid = len_str_slice(opt.id.data(), opt.id.size());
        // Having ports is what makes the instance a listening one. A node that only opens tunnels
        // passes neither the flag nor a port list.
        p.proxy_local = ports.empty() ? 0 : 1;
        p.proxy_ip = proxy_ip;
        p.proxy_port = ports.empty() ? nullptr : ports.data();
        p.port_counts = ports.size();
        p.on_tunnel_create = on_utp_tunnel_create;
        p.tunnel_create_ref = pr.get();
        p.on_link_create = on_link_create;
        p.link_create_ref = pr.get();
        p.on_forward_data = on_forward_data;
        p.on_forward_ack = on_forward_ack;
        p.send_uniform = opt.uniform ? 1 : 0;
        p.seams = &seams;
        pr->inst = utp_create(&p);
    } else {
        p2pex_param p{};
        p.p2pid = len_str_slice(opt.id.data(), opt.id.size());
        p.proxy_local = ports.empty() ? 0 : 1;
        p.proxy_ip = proxy_ip;
        p.ports = ports.empty() ? nullptr : ports.data();
        p.port_counts = ports.size();
        p.on_tunnel_create = on_tunnel_create;
        p.tunnel_create_ref = pr.get();
        p.on_link_create = on_link_create;
        p.link_create_ref = pr.get();
        p.send_uniform = opt.uniform ? 1 : 0;
        p.seams = &seams;
        pr->inst = p2pex_create(&p);
    }
    if (!pr->inst) {
        emit({{"event", json_text("error")}, {"what", json_text("cannot create the instance")}});
        return 1;
    }
    // The ports it listens on: as asked, or the ones the system picked for a "--port 0".
    std::string bound;
    // One 0 among the ports is enough to take the whole list from the instance's sockets, because
    // the number the system picked is known only there. Only the fixed sockets are listening
    // ports; the others are skipped.
    if (std::find(ports.begin(), ports.end(), 0) != ports.end()) {
        std::lock_guard<std::mutex> g(pr->P->module->lock);
        for (auto &kv : pr->inst->sockets) {
            if (!kv.second->fixed) continue;
            if (!bound.empty()) bound += ",";
            bound += std::to_string(kv.second->local_port);
        }
    } else {
        for (int64_t port : ports) {
            if (!bound.empty()) bound += ",";
            bound += std::to_string(port);
        }
    }
    emit({{"event", json_text("ready")},
          {"role", json_text(opt.role)},
          {"id", json_text(opt.id)},
          {"ip", json_text(opt.ip.empty() ? "0.0.0.0" : opt.ip)},
          {"ports", json_text(bound)}});

    // Three ways to start: with `--register` the peer is opened after the registration connects,
    // with `--open-after` the loop starts the wait, and otherwise the open happens right here. A
    // failed registration prints an error, but the loop still runs, so a node with ports can be
    // reached.
    if (!opt.register_host.empty()) {
        if (!open_tunnel(*pr, kind::reg, "", opt.register_host, opt.register_port, "", 0))
            emit({{"event", json_text("error")}, {"what", json_text("cannot register")}});
    } else if (!opt.connect_id.empty() || !opt.to_host.empty()) {
        if (opt.open_after_ms) {
            pr->connect_due = true;  // the loop waits
        } else {
            pr->opened_once = true;
            opt.links ? open_peer_links(*pr) : open_peer_tunnel(*pr);
        }
    }
    const uint64_t end = opt.seconds > 0 ? pr->started + uint64_t(opt.seconds * 1000) : 0;
    while (!g_stop.load() && (end == 0 || now_ms() < end)) {
        // Steps the instance, and the callbacks above run from there. A nonzero result ends the
        // loop just as a signal or the deadline does.
        if ((utp ? utp_wait(pr->inst) : p2pex_wait(pr->inst)) != 0) break;
        bool due;
        {
            std::lock_guard<std::mutex> g(pr->P->module->lock);
            // Taken and cleared in one go under the lock. The open itself has to wait until the
            // lock is released, because open_tunnel takes it again.
            due = pr->connect_due;
            pr->connect_due = false;
            const uint64_t now = now_ms();
            feed_sender(*pr, now);
            report_receivers(*pr, now);
        }
        // The first open waits `--open-after` once it is due.
        if (due && !pr->opened_once && opt.open_after_ms) {
            pr->open_at = now_ms() + uint64_t(opt.open_after_ms);
            due = false;
        }
        // With `--open-after 500` and the open due at 1000, `open_at` becomes 1500 and the first
        // turn at or after that opens. SIGUSR1 cuts the wait short. Reconnects do not wait again,
        // since `opened_once` is set by then.
        if (pr->open_at && (now_ms() >= pr->open_at || g_open_now.exchange(false))) {
            pr->open_at = 0;
            due = true;
        }
        if (due) {
            pr->opened_once = true;
            opt.links ? open_peer_links(*pr) : open_peer_tunnel(*pr);
        }
        if (opt.links) {
            const uint64_t now = now_ms();
            feed_links(*pr, now);
            report_link_receivers(*pr, now);
        }
    }
    // The instance goes before the peer object its callbacks use, and before the exit line, so
    // that closes noticed during the teardown are still in the count.
    utp ? utp_destroy(pr->inst) : p2pex_destroy(pr->inst);
    emit({{"event", json_text("exit")},
          {"connected", std::to_string(pr->connected)},
          {"closed", std::to_string(pr->closed)}});
    return 0;
}
