/*
 * Runs one tunnel instance, rtdp or utp, as a peer that accepts and opens links and records what
 * arrives on them. camera_impl hides the choice of protocol behind one set of link calls, and the
 * public methods reach links by their index in three lists. The tunnel's callbacks fill the
 * records under one mutex, and readers copy out of them under the same one. Records are not
 * removed, so an index stays good after its link closed. Free functions at the top handle the
 * key=value connect texts and the binary heads of samples.
 */
#include "rtdp_camera.h"

#include <arpa/inet.h>

#include <cstring>
#include <deque>
#include <mutex>

#include "mp2pex/p2pex_internal.h"
#include "mp2pex/p2pex_link.h"
#include "mutp/utp_internal.h"
#include "mutp/utp_link.h"

namespace rtdp_cam {

// Joins key=value lines by CRLF, with none after the last: {a, "x y"} and {b, "1"} become a=x\sy,
// CRLF, b=1. Escaping covers the values, not the keys, so a key must hold neither '=' nor CRLF or
// params_parse would split it elsewhere.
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

// Reverses params_text, splitting each line at its first '=' so that a value may hold more of
// them. Repeated keys stay separate entries in their order. On false, out still holds the entries
// read before the bad line.
bool params_parse(const std::string &text, std::vector<std::pair<std::string, std::string>> *out) {
    out->clear();
    size_t pos = 0;
    // With <= the loop also looks at an empty last line: an empty text, or one that ends in CRLF,
    // gets there with pos equal to the size and is refused for want of an '='.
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

// Puts a 12-byte head before the payload: three 32-bit words, low byte first whatever the
// machine's own order. Flags 0x01020304 start the record with the bytes 04 03 02 01.
std::string sample_record(uint32_t flags, uint32_t time_stamp, uint32_t sample_id,
                          const std::string &payload) {
    std::string r(12, '\0');
    const uint32_t w[3] = {flags, time_stamp, sample_id};
    for (int i = 0; i < 3; ++i)
        for (int b = 0; b < 4; ++b) r[size_t(i * 4 + b)] = static_cast<char>((w[i] >> (8 * b)) & 0xff);
    return r + payload;
}

// The utp form has a 24-byte head: flags in bytes 0 to 3, bytes 4 to 7 left zero, then the time
// stamp at 8 and the sample id at 16 as 64-bit values, low byte first.
std::string utp_sample_record(uint32_t flags, uint64_t time_stamp, uint64_t sample_id,
                              const std::string &payload) {
    std::string r(24, '\0');
    const uint64_t w[3] = {flags, time_stamp, sample_id};
    for (int b = 0; b < 4; ++b) r[size_t(b)] = static_cast<char>((flags >> (8 * b)) & 0xff);
    for (int i = 1; i < 3; ++i)
        for (int b = 0; b < 8; ++b) r[size_t(i * 8 + b)] = static_cast<char>((w[i] >> (8 * b)) & 0xff);
    return r + payload;
}

// The head is the fixed part plus as many 4-byte words as the upper five bits of the first byte
// say: with fixed 12 and a first byte of 0x10, 0x10 >> 3 is 2 and the result 20. It is not held
// against the record's size, so a caller has to compare before cutting.
size_t sample_record_head(const std::string &record, size_t fixed) {
    return record.empty() ? 0 : fixed + size_t(uint8_t(record[0]) >> 3) * 4;
}

namespace {

// What is known of one link. Its address goes to the link layer as the callbacks' user pointer, so
// a record must not move or go away while its link can still call back.
struct link_rec {
    camera_impl *cam = nullptr;
    mtunnel_link_cb *link = nullptr;
    std::string text;
    uint32_t option = 0;
    bool connected = false, closed = false;
    std::vector<std::string> messages;
};

// What the camera reads of a link, in the same form for both tunnels.
struct link_facts {
    mtunnel_link_manage_cb *manager = nullptr;
    uint32_t own_id = 0, peer_id = 0;
    uint32_t option = 0;
    uint64_t pending = 0;  // messages not acknowledged yet, queued ones included
};

}  // namespace

// m guards the three lists and the fields of their records. The callbacks take it too, and it is
// not recursive, so links are created, accepted, sent on and destroyed with it released.
struct camera_impl {
    mutable std::mutex m;
    mtunnel_cb *inst = nullptr;
    bool utp = false, scramble = true;
    bool uniform = false;  // paced sending
    uint16_t port = 0;
    std::string id;
    // A deque keeps references to its elements valid across emplace_back, so the link_rec pointers
    // held by the link layer stay good while the lists grow; a vector would move the records.
    std::deque<link_rec> channels, outgoing, incoming;

    // The link layer of the instance's tunnel: the calls below pick the protocol's.
    bool facts(mtunnel_link_cb *l, link_facts *f) const {
        if (!l) return false;
        if (utp) {
            // Translates into the p2pex terms: ids cut to 32 bits, the urgent flag turned into an
            // option value, and pending summed from two counts as on the rtdp side.
            utp_link_info i{};
            if (utp_link_get_info(l, &i) != 0) return false;
            *f = {i.link_manage_cb, static_cast<uint32_t>(i.link_id), static_cast<uint32_t>(i.peer_link_id),
                  i.urgent ? uint32_t(p2pex_link_urgent) : uint32_t(p2pex_link_normal),
                  i.counts_in_queue + i.pending};
            return true;
        }
        p2pex_link_info i{};
        if (p2pex_link_get_info(l, &i) != 0) return false;
        *f = {i.manager, i.own_id, i.peer_id, i.option, i.unacked + i.queued};
        return true;
    }
    bool peer(mtunnel_link_cb *l, std::string *p2pid, std::pair<std::string, uint16_t> *addr) const {
        if (!l) return false;
        if (utp) {
            utp_link_peer p{};
            if (utp_link_get_peer(l, &p) != 0) return false;
            if (p2pid) *p2pid = std::string(p.p2pid, p.p2pid_len);
            if (addr) *addr = {std::string(p.addr, strnlen(p.addr, sizeof p.addr)), p.port};
            return true;
        }
        p2pex_link_peer p{};
        if (p2pex_link_get_peer(l, &p) != 0) return false;
        if (p2pid) *p2pid = std::string(p.p2pid, p.p2pid_len);
        if (addr) *addr = {std::string(p.addr, strnlen(p.addr, sizeof p.addr)), p.port};
        return true;
    }
    int64_t send(mtunnel_link_cb *l, const std::string &msg) const {
        if (!l) return -1;
        return utp ? utp_link_send(l, msg.data(), msg.size(), nullptr, 0)
                   : p2pex_link_send(l, msg.data(), msg.size(), nullptr, 0);
    }
    void destroy(mtunnel_link_cb *l) const {
        if (l) (void)(utp ? utp_link_destroy(l) : p2pex_link_destroy(l));
    }
    // Where a link goes: over `manager`'s tunnel, to `ip`:`port`, or to `p2pid` through the
    // proxy at `ip`:`port`.
    struct way {
        mtunnel_link_manage_cb *manager = nullptr;
        std::string ip, p2pid;
        uint16_t port = 0;
    };
    // Opens a link with text as its connect data and r as the pointer its callbacks get. The
    // parameter block points into w and text, so both must stay alive during the call. With a
    // manager set, the address fields of w are ignored.
    mtunnel_link_cb *create(const way &w, link_rec *r, const std::string &text, uint32_t option) const {
        if (utp) {
            utp_link_create_param lp{};
            lp.link_manage_cb = w.manager;
            if (!w.manager) {
                lp.cb = inst;
                lp.scramble = scramble ? 1 : 0;
                // Without a peer id, ip and port name the peer itself; with one, the same two
                // fields name the proxy that leads to it.
                if (w.p2pid.empty()) {
                    lp.remote_addr = len_str_slice(w.ip.data(), w.ip.size());
                    lp.remote_port = w.port;
                } else {
                    lp.remote_p2pid = len_str_slice(w.p2pid.data(), w.p2pid.size());
                    lp.proxy_addr = len_str_slice(w.ip.data(), w.ip.size());
                    lp.proxy_port = w.port;
                }
            }
            lp.urgent = option == p2pex_link_urgent ? 1 : 0;
            lp.on_data = on_data;
            lp.on_notify = on_utp_notify;
            lp.ref = r;
            lp.data = text.data();
            lp.data_len = text.size();
            return utp_link_create(&lp);
        }
        p2pex_link_param lp{};
        lp.manager = w.manager;
        if (!w.manager) {
            lp.inst = inst;
            if (w.p2pid.empty()) {
                lp.remote_addr = len_str_slice(w.ip.data(), w.ip.size());
                lp.remote_port = w.port;
            } else {
                lp.remote_p2pid = len_str_slice(w.p2pid.data(), w.p2pid.size());
                lp.proxy_addr = len_str_slice(w.ip.data(), w.ip.size());
                lp.proxy_port = w.port;
            }
        }
        lp.option = option;
        lp.on_data = on_data;
        lp.on_notify = on_notify;
        lp.user = r;
        lp.data = text.data();
        lp.data_len = text.size();
        return p2pex_link_create(&lp);
    }

    static void on_data(mtunnel_link_cb *, void *user, const void *data, uint64_t len) {
        auto *r = static_cast<link_rec *>(user);
        std::lock_guard<std::mutex> g(r->cam->m);
        r->messages.emplace_back(static_cast<const char *>(data), len);
    }
    // Serves both protocols. The connected flag is not taken back on close, so a link that was up
    // and ended has both flags set. Clearing link makes later sends return -1 instead of reaching
    // a closed link.
    static void notice(link_rec *r, int32_t type) {
        std::lock_guard<std::mutex> g(r->cam->m);
        if (type == p2pex_link_connected) r->connected = true;
        if (type == p2pex_link_closed) {
            r->closed = true;
            r->link = nullptr;
        }
    }
    static void on_notify(p2pex_link_cb *, void *user, const p2pex_link_notify *n) {
        notice(static_cast<link_rec *>(user), n->type);
    }
    static void on_utp_notify(link_cb *, void *ref, const utp_link_notify *n) {
        // notice() compares against the p2pex values alone; this stops the build if the utp values
        // ever differ from them.
        static_assert(int(utp_link_notify_connected) == int(p2pex_link_connected) &&
                      int(utp_link_notify_released) == int(p2pex_link_closed));
        notice(static_cast<link_rec *>(ref), n->type);
    }
    // Called for a link the other side opens. The type entry in its connect data picks the list:
    // "channel" goes to channels, "istream" to incoming, and a link with another type or none is
    // destroyed.
    static void on_link_create(void *ref, mtunnel_link_cb *link, const void *data, uint64_t len) {
        auto *c = static_cast<camera_impl *>(ref);
        const std::string text(static_cast<const char *>(data), len);
        std::vector<std::pair<std::string, std::string>> kv;
        std::string type;
        const char *type_key = c->utp ? "mutp.type" : "rtdp.type";
        // A text that does not parse leaves type empty, and the link is turned away below. With a
        // repeated type key the last one counts.
        if (params_parse(text, &kv))
            for (auto &e : kv)
                if (e.first == type_key) type = e.second;
        link_rec *r = nullptr;
        {
            std::lock_guard<std::mutex> g(c->m);
            if (type == "channel")
                r = &c->channels.emplace_back();
            else if (type == "istream")
                r = &c->incoming.emplace_back();
            // The record has to be complete before the accept below: from then on on_data may run
            // with r, and it needs r->cam to find the mutex.
            if (r) {
                r->cam = c;
                r->link = link;
                r->text = text;
                link_facts f;
                if (c->facts(link, &f)) r->option = f.option;
            }
        }
        if (!r) {
            c->destroy(link);
            return;
        }
        int64_t accepted = -1;
        if (c->utp) {
            utp_link_accept_param ap{};
            ap.link_cb = link;
            ap.on_data = on_data;
            ap.on_notify = on_utp_notify;
            ap.ref = r;
            ap.urgent = r->option == p2pex_link_urgent ? 1 : 0;
            accepted = utp_link_accept(&ap);
        } else {
            p2pex_link_accept_param ap{};
            ap.link = link;
            ap.on_data = on_data;
            ap.on_notify = on_notify;
            ap.user = r;
            ap.option = r->option;
            accepted = p2pex_link_accept(&ap);
        }
        // The record stays in its list, marked closed, so the indexes of later links do not shift.
        if (accepted != 0) {
            std::lock_guard<std::mutex> g(c->m);
            r->closed = true;
            r->link = nullptr;
        }
    }
};

namespace {

// The messages of a link from index `first` on (the camera's lock held).
std::vector<std::string> messages_from(const link_rec &r, size_t first) {
    // An index at or past the end gives an empty list, so a caller can pass the number it has
    // read: with 5 messages, 3 returns the last two and 5 returns none.
    if (first >= r.messages.size()) return {};
    return std::vector<std::string>(r.messages.begin() + static_cast<std::ptrdiff_t>(first),
                                    r.messages.end());
}

}  // namespace

camera::camera() : impl_(std::make_unique<camera_impl>()) {}
// Ends the instance while impl_ still exists; the callbacks hold pointers into camera_impl, which
// is freed only after this body.
camera::~camera() {
    stop();
}

namespace {

// Sets the fields that p2pex_param and utp_param name alike; the port list has a different name in
// each and is left to the caller. False when ip is not a dotted IPv4 address. The parameters point
// into c->id, so the id must be set first.
template <class Param>
bool fill_start(camera_impl *c, Param &p, const std::string &ip, const p2pex_seams *seams) {
    p.p2pid = len_str_slice(c->id.data(), c->id.size());
    p.proxy_local = 1;  // only an instance with proxy ports listens on fixed ports
    in_addr a{};
    if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
    p.proxy_ip = a.s_addr;
    p.port_counts = 1;
    p.own_thread = 1;
    p.send_uniform = c->uniform ? 1 : 0;
    p.on_link_create = camera_impl::on_link_create;
    p.link_create_ref = c;
    p.seams = seams;
    return true;
}

// Reads the port from the instance's own socket, not from the request, which may have been 0 for a
// free one. The result is 0 when no socket is marked fixed. The caller passes the tunnel module's
// lock, which is not the camera's.
uint16_t fixed_port_of(mtunnel_cb *inst, std::mutex &lock) {
    std::lock_guard<std::mutex> g(lock);
    for (auto &kv : inst->sockets)
        if (kv.second->fixed) return kv.second->local_port;
    return 0;
}

}  // namespace

// If creation works but no fixed port is found, the result is false with inst still set; stop() or
// the destructor then ends the instance.
bool camera::start(const std::string &id, const std::string &ip, int64_t port, const p2pex_seams *seams) {
    impl_->id = id;
    impl_->utp = false;
    int64_t ports[1] = {port};
    p2pex_param p{};
    if (!fill_start(impl_.get(), p, ip, seams)) return false;
    p.ports = ports;
    impl_->inst = p2pex_create(&p);
    if (!impl_->inst) return false;
    impl_->port = fixed_port_of(impl_->inst, p2pex_proto_rtdp()->module->lock);
    return impl_->port != 0;
}

bool camera::start_utp(const std::string &id, const std::string &ip, int64_t port, const p2pex_seams *seams,
                       bool scramble) {
    impl_->id = id;
    // Set before utp_create, as on_link_create reads it and may run as soon as the instance has
    // its own thread.
    impl_->utp = true;
    // Kept for later: create() applies it to utp links opened by address, not to those on an
    // existing tunnel.
    impl_->scramble = scramble;
    int64_t ports[1] = {port};
    utp_param p{};
    if (!fill_start(impl_.get(), p, ip, seams)) return false;
    p.proxy_port = ports;
    impl_->inst = utp_create(&p);
    if (!impl_->inst) return false;
    impl_->port = fixed_port_of(impl_->inst, utp_proto()->module->lock);
    return impl_->port != 0;
}

// Read by fill_start alone, so it has to be called before the start; a running instance does not
// change.
void camera::set_uniform(bool on) {
    impl_->uniform = on;
}

bool camera::utp() const {
    return impl_->utp;
}

// A second call finds inst null and does nothing. The records stay, so texts and messages can
// still be read afterwards.
void camera::stop() {
    if (impl_->inst) (void)(impl_->utp ? utp_destroy(impl_->inst) : p2pex_destroy(impl_->inst));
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

// Suits polling: pass the number of channels seen so far and get the texts of newer ones, or an
// empty list.
std::vector<std::string> camera::channel_texts_from(size_t first) const {
    std::lock_guard<std::mutex> g(impl_->m);
    std::vector<std::string> out;
    for (size_t n = first; n < impl_->channels.size(); ++n) out.push_back(impl_->channels[n].text);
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

std::vector<std::string> camera::channel_messages_from(size_t n, size_t first) const {
    std::lock_guard<std::mutex> g(impl_->m);
    return n < impl_->channels.size() ? messages_from(impl_->channels[n], first) : std::vector<std::string>{};
}

// False also for a channel that does not exist, so it does not prove that a link is open.
bool camera::channel_closed(size_t n) const {
    std::lock_guard<std::mutex> g(impl_->m);
    return n < impl_->channels.size() && impl_->channels[n].closed;
}

// Takes the link out of the record under the lock and destroys it after. A second close finds
// null, which destroy() ignores, and closed is set here without waiting for a notice.
void camera::close_channel(size_t n) {
    mtunnel_link_cb *l = nullptr;
    {
        std::lock_guard<std::mutex> g(impl_->m);
        if (n >= impl_->channels.size()) return;
        l = impl_->channels[n].link;
        impl_->channels[n].link = nullptr;
        impl_->channels[n].closed = true;
    }
    impl_->destroy(l);
}

// The signed index lets a caller pass on the -1 of a failed open_istream or dial, which is
// ignored.
void camera::close_istream(int64_t n) {
    mtunnel_link_cb *l = nullptr;
    {
        std::lock_guard<std::mutex> g(impl_->m);
        if (n < 0 || size_t(n) >= impl_->outgoing.size()) return;
        l = impl_->outgoing[size_t(n)].link;
        impl_->outgoing[size_t(n)].link = nullptr;
        impl_->outgoing[size_t(n)].closed = true;
    }
    impl_->destroy(l);
}

namespace {

// The link of entry `n` of one of the camera's lists (null when there is none), picked under the lock.
mtunnel_link_cb *link_at(camera_impl *c, std::deque<link_rec> camera_impl::*list, int64_t n) {
    // The member pointer lets one function serve all three lists. The lock ends with the return,
    // so the caller can use the link layer without holding it.
    std::lock_guard<std::mutex> g(c->m);
    const auto &l = c->*list;
    return n >= 0 && size_t(n) < l.size() ? l[size_t(n)].link : nullptr;
}

uint32_t own_id_of(camera_impl *c, mtunnel_link_cb *l) {
    link_facts f;
    return c->facts(l, &f) ? f.own_id : 0;
}

uint32_t peer_id_of(camera_impl *c, mtunnel_link_cb *l) {
    link_facts f;
    return c->facts(l, &f) ? f.peer_id : 0;
}

std::string peer_of(camera_impl *c, mtunnel_link_cb *l) {
    std::string id;
    return c->peer(l, &id, nullptr) ? id : std::string();
}

std::pair<std::string, uint16_t> address_of(camera_impl *c, mtunnel_link_cb *l) {
    std::pair<std::string, uint16_t> a;
    return c->peer(l, nullptr, &a) ? a : std::pair<std::string, uint16_t>{"", 0};
}

// Creates the outgoing link that `w` leads to for the record `r` at `index`, with `text` as its
// connect data. The index, or -1 (the record is then closed).
int64_t create_outgoing(camera_impl *cam, link_rec *r, int64_t index, const camera_impl::way &w,
                        const std::string &text, uint32_t option) {
    // Called unlocked: callbacks for r may already come in from the instance's thread, and they
    // need the mutex.
    mtunnel_link_cb *l = cam->create(w, r, text, option);
    std::lock_guard<std::mutex> g(cam->m);
    if (!l) {
        r->closed = true;
        return -1;
    }
    // A close notice can arrive before create() returns; storing l then would bring back the
    // pointer that notice() had cleared.
    if (!r->closed) r->link = l;
    return index;
}

// Opens a link with `text` on the tunnel of the control link `find` picks (called under the
// lock; null refuses), recorded among the outgoing links. Its index, or -1.
template <class Find>
int64_t open_outgoing(camera_impl *cam, Find find, const std::string &text, uint32_t option) {
    mtunnel_link_cb *ctrl = nullptr;
    link_rec *r = nullptr;
    int64_t index = -1;
    {
        std::lock_guard<std::mutex> g(cam->m);
        // Checked before a record is added, so a refusal leaves the outgoing list and its indexes
        // as they were.
        if (!(ctrl = find())) return -1;
        r = &cam->outgoing.emplace_back();
        r->cam = cam;
        r->text = text;
        r->option = option;
        index = static_cast<int64_t>(cam->outgoing.size() - 1);
    }
    link_facts f;
    if (!cam->facts(ctrl, &f)) return -1;
    camera_impl::way w;
    // The manager is enough: the new link shares the control link's tunnel, so no address or peer
    // id is needed.
    w.manager = f.manager;
    return create_outgoing(cam, r, index, w, text, option);
}

}  // namespace

uint32_t camera::ctrl_link_peer_id(size_t n) const {
    return peer_id_of(impl_.get(), link_at(impl_.get(), &camera_impl::channels, int64_t(n)));
}

uint32_t camera::ctrl_link_own_id(size_t n) const {
    return own_id_of(impl_.get(), link_at(impl_.get(), &camera_impl::channels, int64_t(n)));
}

uint32_t camera::incoming_istream_own_id(size_t n) const {
    return own_id_of(impl_.get(), link_at(impl_.get(), &camera_impl::incoming, int64_t(n)));
}

uint32_t camera::incoming_istream_peer_id(size_t n) const {
    return peer_id_of(impl_.get(), link_at(impl_.get(), &camera_impl::incoming, int64_t(n)));
}

// Opens the stream on the tunnel of channel n. A closed channel has a null link and is refused
// like an unknown index.
int64_t camera::open_istream(size_t n, const std::string &text, uint32_t option) {
    camera_impl *c = impl_.get();
    return open_outgoing(
        c, [&]() -> mtunnel_link_cb * { return n < c->channels.size() ? c->channels[n].link : nullptr; },
        text, option);
}

// Names a destination instead of reusing a tunnel: the peer at ip and port when p2pid is empty,
// else the peer p2pid through the proxy there.
int64_t camera::dial(const std::string &ip, uint16_t port, const std::string &text, const std::string &p2pid,
                     uint32_t option) {
    link_rec *r = nullptr;
    int64_t index = -1;
    {
        std::lock_guard<std::mutex> g(impl_->m);
        if (!impl_->inst) return -1;
        r = &impl_->outgoing.emplace_back();
        r->cam = impl_.get();
        r->text = text;
        r->option = option;
        index = static_cast<int64_t>(impl_->outgoing.size() - 1);
    }
    camera_impl::way w;
    w.ip = ip;
    w.port = port;
    w.p2pid = p2pid;
    return create_outgoing(impl_.get(), r, index, w, text, option);
}

// Takes the index that open_istream, open_istream_via or dial returned, as all three append to the
// outgoing list. Gives -1 when that link is closed or unknown.
int64_t camera::send(int64_t n, const std::string &message) {
    return impl_->send(link_at(impl_.get(), &camera_impl::outgoing, n), message);
}

int64_t camera::send_channel(size_t n, const std::string &message) {
    return impl_->send(link_at(impl_.get(), &camera_impl::channels, int64_t(n)), message);
}

uint32_t camera::istream_peer_id(int64_t n) const {
    return peer_id_of(impl_.get(), link_at(impl_.get(), &camera_impl::outgoing, n));
}

uint32_t camera::istream_own_id(int64_t n) const {
    return own_id_of(impl_.get(), link_at(impl_.get(), &camera_impl::outgoing, n));
}

// Stays true after the link closed; ask istream_closed as well to know whether it is still up.
bool camera::istream_connected(int64_t n) const {
    std::lock_guard<std::mutex> g(impl_->m);
    return n >= 0 && size_t(n) < impl_->outgoing.size() && impl_->outgoing[size_t(n)].connected;
}

// 0 can mean that everything is acknowledged or that the link is gone, so a wait for 0 has to look
// at istream_closed too.
uint64_t camera::istream_pending(int64_t n) const {
    link_facts f;
    return impl_->facts(link_at(impl_.get(), &camera_impl::outgoing, n), &f) ? f.pending : 0;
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

std::vector<std::string> camera::istream_messages_from(int64_t n, size_t first) const {
    std::lock_guard<std::mutex> g(impl_->m);
    return n >= 0 && size_t(n) < impl_->outgoing.size() ? messages_from(impl_->outgoing[size_t(n)], first)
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

// Counts without copying the messages, which suits repeated polling; an earlier count serves as
// first in incoming_istream_messages_from.
size_t camera::incoming_istream_message_count(size_t n) const {
    std::lock_guard<std::mutex> g(impl_->m);
    return n < impl_->incoming.size() ? impl_->incoming[n].messages.size() : 0;
}

std::pair<std::string, uint16_t> camera::channel_peer_address(size_t n) const {
    return address_of(impl_.get(), link_at(impl_.get(), &camera_impl::channels, int64_t(n)));
}

std::pair<std::string, uint16_t> camera::istream_peer_address(int64_t n) const {
    return address_of(impl_.get(), link_at(impl_.get(), &camera_impl::outgoing, n));
}

// Empty once the channel's link is gone, as the peer is asked of the link layer and not kept in
// the record.
std::string camera::channel_peer(size_t n) const {
    return peer_of(impl_.get(), link_at(impl_.get(), &camera_impl::channels, int64_t(n)));
}

std::string camera::istream_peer(int64_t n) const {
    return peer_of(impl_.get(), link_at(impl_.get(), &camera_impl::outgoing, n));
}

std::string camera::incoming_istream_peer(size_t n) const {
    return peer_of(impl_.get(), link_at(impl_.get(), &camera_impl::incoming, int64_t(n)));
}

std::vector<std::string> camera::incoming_istream_messages_from(size_t n, size_t first) const {
    std::lock_guard<std::mutex> g(impl_->m);
    return n < impl_->incoming.size() ? messages_from(impl_->incoming[n], first) : std::vector<std::string>{};
}

// Puts a further stream on the tunnel of an outgoing link, such as one made by dial(), where
// open_istream starts from a channel the peer opened. The link at via must still be open, or the
// result is -1.
int64_t camera::open_istream_via(int64_t via, const std::string &text, uint32_t option) {
    camera_impl *c = impl_.get();
    return open_outgoing(
        c,
        [&]() -> mtunnel_link_cb * {
            return via >= 0 && size_t(via) < c->outgoing.size() ? c->outgoing[size_t(via)].link : nullptr;
        },
        text, option);
}

}  // namespace rtdp_cam
