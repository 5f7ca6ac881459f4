#include "rtdp_camera.h"

#include <arpa/inet.h>

#include <cstring>
#include <deque>
#include <mutex>

#include "mp2pex/p2pex_internal.h"
#include "mp2pex/p2pex_link.h"

namespace rtdp_cam {

std::string params_text(const std::vector<std::pair<std::string, std::string>> &entries) {
    std::string out;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i) out += "\r\n";
        out += entries[i].first;
        out += '=';
        for (unsigned char c : entries[i].second) {
            switch (c) {
                case 0:
                    out += "\\0";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case ' ':
                    out += "\\s";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                default:
                    out += static_cast<char>(c);
            }
        }
    }
    return out;
}

bool params_parse(const std::string &text, std::vector<std::pair<std::string, std::string>> *out) {
    out->clear();
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        const size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) return false;
        std::string v;
        for (size_t i = eq + 1; i < line.size(); ++i) {
            if (line[i] != '\\') {
                v += line[i];
                continue;
            }
            if (++i >= line.size()) return false;
            switch (line[i]) {
                case '0':
                    v += '\0';
                    break;
                case 't':
                    v += '\t';
                    break;
                case 'n':
                    v += '\n';
                    break;
                case 'r':
                    v += '\r';
                    break;
                case 's':
                    v += ' ';
                    break;
                case '\\':
                    v += '\\';
                    break;
                default:
                    return false;
            }
        }
        out->emplace_back(line.substr(0, eq), v);
        if (end == text.size()) break;
        pos = end + 2;
    }
    return true;
}

std::string sample_record(uint32_t flags, uint32_t time_stamp, uint32_t sample_id,
                          const std::string &payload) {
    std::string r(12, '\0');
    const uint32_t w[3] = {flags, time_stamp, sample_id};
    for (int i = 0; i < 3; ++i)
        for (int b = 0; b < 4; ++b) r[size_t(i * 4 + b)] = static_cast<char>((w[i] >> (8 * b)) & 0xff);
    return r + payload;
}

namespace {

struct link_rec {
    camera_impl *cam = nullptr;
    p2pex_link_cb *link = nullptr;
    std::string text;
    uint32_t option = 0;
    bool connected = false, closed = false;
    std::vector<std::string> messages;
};

}  // namespace

struct camera_impl {
    mutable std::mutex m;
    p2pex_cb *inst = nullptr;
    uint16_t port = 0;
    std::string id;
    std::deque<link_rec> channels, outgoing, incoming;

    static void on_data(p2pex_link_cb *, void *user, const void *data, uint64_t len) {
        auto *r = static_cast<link_rec *>(user);
        std::lock_guard<std::mutex> g(r->cam->m);
        r->messages.emplace_back(static_cast<const char *>(data), len);
    }
    static void on_notify(p2pex_link_cb *, void *user, const p2pex_link_notify *n) {
        auto *r = static_cast<link_rec *>(user);
        std::lock_guard<std::mutex> g(r->cam->m);
        if (n->type == p2pex_link_connected) r->connected = true;
        if (n->type == p2pex_link_closed) {
            r->closed = true;
            r->link = nullptr;
        }
    }
    static void on_link_create(void *ref, p2pex_link_cb *link, const void *data, uint64_t len) {
        auto *c = static_cast<camera_impl *>(ref);
        const std::string text(static_cast<const char *>(data), len);
        std::vector<std::pair<std::string, std::string>> kv;
        std::string type;
        if (params_parse(text, &kv))
            for (auto &e : kv)
                if (e.first == "rtdp.type") type = e.second;
        link_rec *r = nullptr;
        {
            std::lock_guard<std::mutex> g(c->m);
            if (type == "channel")
                r = &c->channels.emplace_back();
            else if (type == "istream")
                r = &c->incoming.emplace_back();
            if (r) {
                r->cam = c;
                r->link = link;
                r->text = text;
                p2pex_link_info i{};
                if (p2pex_link_get_info(link, &i) == 0) r->option = i.option;
            }
        }
        if (!r) {
            p2pex_link_destroy(link);
            return;
        }
        p2pex_link_accept_param ap{};
        ap.link = link;
        ap.on_data = on_data;
        ap.on_notify = on_notify;
        ap.user = r;
        ap.option = r->option;
        if (p2pex_link_accept(&ap) != 0) {
            std::lock_guard<std::mutex> g(c->m);
            r->closed = true;
            r->link = nullptr;
        }
    }
};

camera::camera() : impl_(std::make_unique<camera_impl>()) {}
camera::~camera() {
    stop();
}

bool camera::start(const std::string &id, const std::string &ip, int64_t port, const p2pex_seams *seams) {
    impl_->id = id;
    int64_t ports[1] = {port};
    p2pex_param p{};
    p.p2pid = len_str_slice(impl_->id.data(), impl_->id.size());
    p.proxy_local = 1;  // only an instance with proxy ports listens on fixed ports
    in_addr a{};
    if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
    p.proxy_ip = a.s_addr;
    p.ports = ports;
    p.port_counts = 1;
    p.own_thread = 1;
    p.on_link_create = camera_impl::on_link_create;
    p.link_create_ref = impl_.get();
    p.seams = seams;
    impl_->inst = p2pex_create(&p);
    if (!impl_->inst) return false;
    std::lock_guard<std::mutex> g(p2pex_proto_rtdp()->module->lock);
    for (auto &kv : impl_->inst->sockets)
        if (kv.second->fixed) impl_->port = kv.second->local_port;
    return impl_->port != 0;
}

void camera::stop() {
    if (impl_->inst) p2pex_destroy(impl_->inst);
    impl_->inst = nullptr;
}

uint16_t camera::port() const {
    return impl_->port;
}

std::vector<std::string> camera::channel_texts() const {
    std::lock_guard<std::mutex> g(impl_->m);
    std::vector<std::string> out;
    for (auto &r : impl_->channels) out.push_back(r.text);
    return out;
}

std::vector<uint32_t> camera::channel_options() const {
    std::lock_guard<std::mutex> g(impl_->m);
    std::vector<uint32_t> out;
    for (auto &r : impl_->channels) out.push_back(r.option);
    return out;
}

std::vector<std::string> camera::channel_messages(size_t n) const {
    std::lock_guard<std::mutex> g(impl_->m);
    return n < impl_->channels.size() ? impl_->channels[n].messages : std::vector<std::string>{};
}

bool camera::channel_closed(size_t n) const {
    std::lock_guard<std::mutex> g(impl_->m);
    return n < impl_->channels.size() && impl_->channels[n].closed;
}

void camera::close_channel(size_t n) {
    p2pex_link_cb *l = nullptr;
    {
        std::lock_guard<std::mutex> g(impl_->m);
        if (n >= impl_->channels.size()) return;
        l = impl_->channels[n].link;
        impl_->channels[n].link = nullptr;
        impl_->channels[n].closed = true;
    }
    if (l) p2pex_link_destroy(l);
}

void camera::close_istream(int64_t n) {
    p2pex_link_cb *l = nullptr;
    {
        std::lock_guard<std::mutex> g(impl_->m);
        if (n < 0 || size_t(n) >= impl_->outgoing.size()) return;
        l = impl_->outgoing[size_t(n)].link;
        impl_->outgoing[size_t(n)].link = nullptr;
        impl_->outgoing[size_t(n)].closed = true;
    }
    if (l) p2pex_link_destroy(l);
}

namespace {

// The link of entry `n` of one of the camera's lists (null when there is none), picked under the lock.
p2pex_link_cb *link_at(camera_impl *c, std::deque<link_rec> camera_impl::*list, int64_t n) {
    std::lock_guard<std::mutex> g(c->m);
    const auto &l = c->*list;
    return n >= 0 && size_t(n) < l.size() ? l[size_t(n)].link : nullptr;
}

uint32_t own_id_of(p2pex_link_cb *l) {
    p2pex_link_info i{};
    return l && p2pex_link_get_info(l, &i) == 0 ? i.own_id : 0;
}

uint32_t peer_id_of(p2pex_link_cb *l) {
    p2pex_link_info i{};
    return l && p2pex_link_get_info(l, &i) == 0 ? i.peer_id : 0;
}

std::string peer_of(p2pex_link_cb *l) {
    p2pex_link_peer peer{};
    return l && p2pex_link_get_peer(l, &peer) == 0 ? std::string(peer.p2pid, peer.p2pid_len) : std::string();
}

std::pair<std::string, uint16_t> address_of(p2pex_link_cb *l) {
    p2pex_link_peer peer{};
    if (!l || p2pex_link_get_peer(l, &peer) != 0) return {"", 0};
    return {std::string(peer.addr, strnlen(peer.addr, sizeof peer.addr)), peer.port};
}

}  // namespace

uint32_t camera::ctrl_link_peer_id(size_t n) const {
    return peer_id_of(link_at(impl_.get(), &camera_impl::channels, int64_t(n)));
}

uint32_t camera::ctrl_link_own_id(size_t n) const {
    return own_id_of(link_at(impl_.get(), &camera_impl::channels, int64_t(n)));
}

uint32_t camera::incoming_istream_own_id(size_t n) const {
    return own_id_of(link_at(impl_.get(), &camera_impl::incoming, int64_t(n)));
}

uint32_t camera::incoming_istream_peer_id(size_t n) const {
    return peer_id_of(link_at(impl_.get(), &camera_impl::incoming, int64_t(n)));
}

// Creates the outgoing link `lp` leads to (the caller set its way) for the record `r` at `index`,
// with `text` as its connect data. The index, or -1 (the record is then closed).
static int64_t create_outgoing(camera_impl *cam, link_rec *r, int64_t index, p2pex_link_param &lp,
                               const std::string &text, uint32_t option) {
    lp.option = option;
    lp.on_data = camera_impl::on_data;
    lp.on_notify = camera_impl::on_notify;
    lp.user = r;
    lp.data = text.data();
    lp.data_len = text.size();
    p2pex_link_cb *l = p2pex_link_create(&lp);
    std::lock_guard<std::mutex> g(cam->m);
    if (!l) {
        r->closed = true;
        return -1;
    }
    if (!r->closed) r->link = l;
    return index;
}

// Opens a link with `text` on the tunnel of the control link `find` picks (called under the
// lock; null refuses), recorded among the outgoing links. Its index, or -1.
template <class Find>
static int64_t open_outgoing(camera_impl *cam, Find find, const std::string &text, uint32_t option) {
    p2pex_link_cb *ctrl = nullptr;
    link_rec *r = nullptr;
    int64_t index = -1;
    {
        std::lock_guard<std::mutex> g(cam->m);
        if (!(ctrl = find())) return -1;
        r = &cam->outgoing.emplace_back();
        r->cam = cam;
        r->text = text;
        r->option = option;
        index = static_cast<int64_t>(cam->outgoing.size() - 1);
    }
    p2pex_link_info ci{};
    if (p2pex_link_get_info(ctrl, &ci) != 0) return -1;
    p2pex_link_param lp{};
    lp.manager = ci.manager;
    return create_outgoing(cam, r, index, lp, text, option);
}

int64_t camera::open_istream(size_t n, const std::string &text, uint32_t option) {
    camera_impl *c = impl_.get();
    return open_outgoing(
        c, [&]() -> p2pex_link_cb * { return n < c->channels.size() ? c->channels[n].link : nullptr; }, text,
        option);
}

int64_t camera::dial(const std::string &ip, uint16_t port, const std::string &text, const std::string &p2pid,
                     uint32_t option) {
    link_rec *r = nullptr;
    int64_t index = -1;
    p2pex_cb *inst = nullptr;
    {
        std::lock_guard<std::mutex> g(impl_->m);
        if (!impl_->inst) return -1;
        inst = impl_->inst;
        r = &impl_->outgoing.emplace_back();
        r->cam = impl_.get();
        r->text = text;
        r->option = option;
        index = static_cast<int64_t>(impl_->outgoing.size() - 1);
    }
    p2pex_link_param lp{};
    lp.inst = inst;
    if (p2pid.empty()) {
        lp.remote_addr = len_str_slice(ip.data(), ip.size());
        lp.remote_port = port;
    } else {
        lp.remote_p2pid = len_str_slice(p2pid.data(), p2pid.size());
        lp.proxy_addr = len_str_slice(ip.data(), ip.size());
        lp.proxy_port = port;
    }
    return create_outgoing(impl_.get(), r, index, lp, text, option);
}

int64_t camera::send(int64_t n, const std::string &message) {
    p2pex_link_cb *l = link_at(impl_.get(), &camera_impl::outgoing, n);
    return l ? p2pex_link_send(l, message.data(), message.size(), nullptr, 0) : -1;
}

int64_t camera::send_channel(size_t n, const std::string &message) {
    p2pex_link_cb *l = link_at(impl_.get(), &camera_impl::channels, int64_t(n));
    return l ? p2pex_link_send(l, message.data(), message.size(), nullptr, 0) : -1;
}

uint32_t camera::istream_peer_id(int64_t n) const {
    return peer_id_of(link_at(impl_.get(), &camera_impl::outgoing, n));
}

uint32_t camera::istream_own_id(int64_t n) const {
    return own_id_of(link_at(impl_.get(), &camera_impl::outgoing, n));
}

bool camera::istream_connected(int64_t n) const {
    std::lock_guard<std::mutex> g(impl_->m);
    return n >= 0 && size_t(n) < impl_->outgoing.size() && impl_->outgoing[size_t(n)].connected;
}

uint64_t camera::istream_pending(int64_t n) const {
    p2pex_link_cb *l = link_at(impl_.get(), &camera_impl::outgoing, n);
    p2pex_link_info i{};
    return l && p2pex_link_get_info(l, &i) == 0 ? i.unacked + i.queued : 0;
}

bool camera::istream_closed(int64_t n) const {
    std::lock_guard<std::mutex> g(impl_->m);
    return n >= 0 && size_t(n) < impl_->outgoing.size() && impl_->outgoing[size_t(n)].closed;
}

std::vector<std::string> camera::istream_messages(int64_t n) const {
    std::lock_guard<std::mutex> g(impl_->m);
    return n >= 0 && size_t(n) < impl_->outgoing.size() ? impl_->outgoing[size_t(n)].messages
                                                        : std::vector<std::string>{};
}

std::vector<std::string> camera::incoming_istream_texts() const {
    std::lock_guard<std::mutex> g(impl_->m);
    std::vector<std::string> out;
    for (auto &r : impl_->incoming) out.push_back(r.text);
    return out;
}

std::vector<std::string> camera::incoming_istream_messages(size_t n) const {
    std::lock_guard<std::mutex> g(impl_->m);
    return n < impl_->incoming.size() ? impl_->incoming[n].messages : std::vector<std::string>{};
}

std::pair<std::string, uint16_t> camera::channel_peer_address(size_t n) const {
    return address_of(link_at(impl_.get(), &camera_impl::channels, int64_t(n)));
}

std::pair<std::string, uint16_t> camera::istream_peer_address(int64_t n) const {
    return address_of(link_at(impl_.get(), &camera_impl::outgoing, n));
}

std::string camera::channel_peer(size_t n) const {
    return peer_of(link_at(impl_.get(), &camera_impl::channels, int64_t(n)));
}

std::string camera::istream_peer(int64_t n) const {
    return peer_of(link_at(impl_.get(), &camera_impl::outgoing, n));
}

std::string camera::incoming_istream_peer(size_t n) const {
    return peer_of(link_at(impl_.get(), &camera_impl::incoming, int64_t(n)));
}

std::vector<std::string> camera::incoming_istream_messages_from(size_t n, size_t first) const {
    std::lock_guard<std::mutex> g(impl_->m);
    if (n >= impl_->incoming.size() || first >= impl_->incoming[n].messages.size()) return {};
    const auto &m = impl_->incoming[n].messages;
    return std::vector<std::string>(m.begin() + static_cast<std::ptrdiff_t>(first), m.end());
}

int64_t camera::open_istream_via(int64_t via, const std::string &text, uint32_t option) {
    camera_impl *c = impl_.get();
    return open_outgoing(
        c,
        [&]() -> p2pex_link_cb * {
            return via >= 0 && size_t(via) < c->outgoing.size() ? c->outgoing[size_t(via)].link : nullptr;
        },
        text, option);
}

}  // namespace rtdp_cam
