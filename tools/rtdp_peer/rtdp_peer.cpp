// The stand-in peer: options, the tunnels it opens, and its event lines.
#include "rtdp_peer.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "mp2pex/p2pex_internal.h"

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) {
    g_stop.store(true);
}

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

enum class kind { reg, connect, accepted };
const char *kind_name(kind k) {
    return k == kind::reg ? "register" : k == kind::connect ? "connect" : "accepted";
}

struct peer;

struct tunnel_rec {
    peer *owner;
    kind k;
    uint64_t opened;
    p2pex_tunnel_cb *tunnel;
};

struct peer {
    rtdp_peer_options opt;
    p2pex_cb *inst = nullptr;
    uint64_t started = 0;
    std::vector<std::unique_ptr<tunnel_rec>> recs;
    kind opening = kind::accepted;  // the kind of the tunnel being created by this program
    uint64_t opening_at = 0;
    // Set by callbacks (lock held), acted on by the loop.
    bool registered = false, connect_due = false;
    int64_t reconnects_left = 0;
    uint64_t connected = 0, closed = 0;
    p2pex_tunnel_cb *connect_tunnel = nullptr;
};

void on_notify(void *user, const p2pex_tunnel_notify *n) {
    auto *r = static_cast<tunnel_rec *>(user);
    peer *pr = r->owner;
    p2pex_tunnel_cb *t = r->tunnel;  // the module lock is held (direct call)
    const uint64_t ms = now_ms() - r->opened;
    if (n->type == p2pex_notify_connected) {
        ++pr->connected;
        emit({{"event", json_text("connected")},
              {"tunnel", json_text(kind_name(r->k))},
              {"peer", json_text(t->remote_p2pid)},
              {"remote", json_text(addr_text(t->remote_addr_ind))},
              {"local_port", std::to_string(t->socket ? t->socket->local_port : 0)},
              {"ms", std::to_string(ms)}});
        if (r->k == kind::reg) {
            pr->registered = true;
            if (!pr->opt.connect_id.empty() || !pr->opt.to_host.empty()) pr->connect_due = true;
        }
    } else if (n->type == p2pex_notify_inactive) {
        ++pr->closed;
        emit({{"event", json_text("closed")},
              {"tunnel", json_text(kind_name(r->k))},
              {"peer", json_text(t->remote_p2pid)},
              {"reason", std::to_string(n->reason)},
              {"ms", std::to_string(ms)}});
        if (r->k == kind::connect && t == pr->connect_tunnel) {
            pr->connect_tunnel = nullptr;
            if (pr->reconnects_left > 0) {
                --pr->reconnects_left;
                pr->connect_due = true;
            }
        }
    }
}

void on_tunnel_create(void *ref, p2pex_tunnel_cb *t) {
    auto *pr = static_cast<peer *>(ref);
    std::lock_guard<std::mutex> g(p2pex_proto_rtdp()->module->lock);
    const uint64_t opened = pr->opening == kind::accepted ? pr->started : pr->opening_at;
    pr->recs.push_back(std::make_unique<tunnel_rec>(tunnel_rec{pr, pr->opening, opened, t}));
    t->on_notify = on_notify;
    t->user = pr->recs.back().get();
    t->direct_call = 1;
}

// Relayed connect messages as they leave this instance (the filter runs with the lock held).
int64_t observe(void *ref, p2pex_datagram *d) {
    (void)ref;
    if (d->dir != p2pex_dir_send || d->len < p2pex_connect_fixed) return p2pex_filter_pass;
    std::vector<uint8_t> f(d->data, d->data + d->len);
    if (((f[0] >> 4) & 7) == p2pex_version_scrambled)
        p2pex_frame__base_confusion_decode(f.data(), int64_t(f.size()));
    if ((f[0] & 0x0F) != p2pex_msg_connect) return p2pex_filter_pass;
    p2pex_connect_info ci;
    const char *why = "";
    if (p2pex_frame__parse_connect(f.data(), f.size(), &ci, &why) != 0 || ci.forward_count == 0)
        return p2pex_filter_pass;
    emit({{"event", json_text("relay")},
          {"from", json_text(std::string(ci.from, ci.from_len))},
          {"to", json_text(std::string(ci.to, ci.to_len))},
          {"forward_count", std::to_string(ci.forward_count)},
          {"request_new_port", std::to_string(ci.request_new_port)},
          {"public", json_text(addr_text(ci.public_addr))},
          {"dest", json_text(addr_text(d->peer))}});
    return p2pex_filter_pass;
}

// Opens a tunnel (by address, by id through a proxy, or both) and starts it.
p2pex_tunnel_cb *open_tunnel(peer &pr, kind k, const std::string &id, const std::string &host, int64_t port,
                             const std::string &proxy, int64_t proxy_port) {
    std::lock_guard<std::mutex> g(p2pex_proto_rtdp()->module->lock);
    p2pex_tunnel_param p{};
    p.inst = pr.inst;
    p.remote_p2pid = len_str_slice(id.data(), id.size());
    p.remote_addr = len_str_slice(host.data(), host.size());
    p.remote_port = port;
    p.proxy_addr = len_str_slice(proxy.data(), proxy.size());
    p.proxy_port = proxy_port;
    pr.opening = k;
    pr.opening_at = now_ms();
    p2pex_tunnel_cb *t = p2pex_tunnel__create(&p);
    pr.opening = kind::accepted;
    if (!t) return nullptr;
    if (p2pex_tunnel__connect(t) != 0) {
        p2pex_tunnel__inactive(t, 1);
        return nullptr;
    }
    return t;
}

void open_peer_tunnel(peer &pr) {
    const rtdp_peer_options &o = pr.opt;
    if (!o.connect_id.empty())
        pr.connect_tunnel = open_tunnel(pr, kind::connect, o.connect_id, "", 0, o.via_host, o.via_port);
    else if (!o.to_host.empty())
        pr.connect_tunnel = open_tunnel(pr, kind::connect, "", o.to_host, o.to_port, "", 0);
    if (!pr.connect_tunnel)
        emit({{"event", json_text("error")}, {"what", json_text("cannot open the tunnel")}});
}

}  // namespace

int rtdp_peer_parse(const std::vector<std::string> &args, rtdp_peer_options *out, std::string *error) {
    rtdp_peer_options o;
    if (args.empty() || (args[0] != "proxy" && args[0] != "node")) {
        *error = "the first argument is the role: proxy or node";
        return -1;
    }
    o.role = args[0];
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (i + 1 >= args.size()) {
            *error = "option " + a + " needs a value";
            return -1;
        }
        const std::string &v = args[++i];
        char *end = nullptr;
        if (a == "--id") {
            o.id = v;
        } else if (a == "--ip") {
            o.ip = v;
        } else if (a == "--port") {
            const long p = std::strtol(v.c_str(), &end, 10);
            if (!end || *end || p < 0 || p > 65535) {
                *error = "invalid port " + v;
                return -1;
            }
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
        } else if (a == "--reconnect") {
            o.reconnect = std::strtol(v.c_str(), &end, 10);
            if (!end || *end || o.reconnect < 0) {
                *error = "invalid count " + v;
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
    if (o.role == "proxy" && o.ports.empty()) {
        *error = "a proxy needs --port";
        return -1;
    }
    if (!o.connect_id.empty() == o.via_host.empty()) {
        *error = "--connect and --via go together";
        return -1;
    }
    if (!o.connect_id.empty() && !o.to_host.empty()) {
        *error = "--connect and --to exclude each other";
        return -1;
    }
    if (o.role == "proxy" && (!o.register_host.empty() || !o.connect_id.empty() || !o.to_host.empty())) {
        *error = "a proxy opens no tunnels";
        return -1;
    }
    *out = o;
    return 0;
}

int rtdp_peer_run(const rtdp_peer_options &opt) {
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    std::signal(SIGPIPE, SIG_IGN);
    auto pr = std::make_unique<peer>();
    pr->opt = opt;
    pr->started = now_ms();
    pr->reconnects_left = opt.reconnect;

    p2pex_seams seams{};
    seams.filter = p2pex_filter{observe, nullptr};
    if (!opt.local_ip.empty()) {
        in_addr ia;
        inet_pton(AF_INET, opt.local_ip.c_str(), &ia);
        seams.local_ip = ntohl(ia.s_addr);
    }
    std::vector<int64_t> ports = opt.ports;
    p2pex_param p{};
    p.p2pid = len_str_slice(opt.id.data(), opt.id.size());
    // Only an instance with proxy ports listens on fixed ports; a node that listens relays too.
    p.proxy_local = ports.empty() ? 0 : 1;
    if (!opt.ip.empty()) {
        in_addr ia;
        if (inet_pton(AF_INET, opt.ip.c_str(), &ia) != 1) {
            std::fprintf(stderr, "rtdp_peer: invalid address %s\n", opt.ip.c_str());
            return 2;
        }
        p.proxy_ip = ia.s_addr;
    }
    p.ports = ports.empty() ? nullptr : ports.data();
    p.port_counts = ports.size();
    p.on_tunnel_create = on_tunnel_create;
    p.tunnel_create_ref = pr.get();
    p.seams = &seams;
    pr->inst = p2pex_create(&p);
    if (!pr->inst) {
        emit({{"event", json_text("error")}, {"what", json_text("cannot create the instance")}});
        return 1;
    }
    std::string bound;
    for (int64_t port : ports) bound += (bound.empty() ? "" : ",") + std::to_string(port);
    emit({{"event", json_text("ready")},
          {"role", json_text(opt.role)},
          {"id", json_text(opt.id)},
          {"ip", json_text(opt.ip.empty() ? "0.0.0.0" : opt.ip)},
          {"ports", json_text(bound)}});

    if (!opt.register_host.empty()) {
        if (!open_tunnel(*pr, kind::reg, "", opt.register_host, opt.register_port, "", 0))
            emit({{"event", json_text("error")}, {"what", json_text("cannot register")}});
    } else if (!opt.connect_id.empty() || !opt.to_host.empty()) {
        open_peer_tunnel(*pr);
    }
    const uint64_t end = opt.seconds > 0 ? pr->started + uint64_t(opt.seconds * 1000) : 0;
    while (!g_stop.load() && (end == 0 || now_ms() < end)) {
        if (p2pex_wait(pr->inst) != 0) break;
        bool due;
        {
            std::lock_guard<std::mutex> g(p2pex_proto_rtdp()->module->lock);
            due = pr->connect_due;
            pr->connect_due = false;
        }
        if (due) open_peer_tunnel(*pr);
    }
    p2pex_destroy(pr->inst);
    emit({{"event", json_text("exit")},
          {"connected", std::to_string(pr->connected)},
          {"closed", std::to_string(pr->closed)}});
    return 0;
}
