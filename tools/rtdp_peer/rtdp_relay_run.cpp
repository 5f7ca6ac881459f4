// The relay role as a program: passes streams on between its source peers and its receivers.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "rtdp_camera.h"
#include "rtdp_peer.h"

namespace {

// One polling loop in rtdp_relay_run takes what has reached the camera object and moves it on.
// Each round sorts new control links into sources, senders, receivers and sinks, ties new incoming
// streams to those links, opens onward links, copies sample records and finally carries receivers'
// requests back to the source. That order matters, because a stream is matched to its control link
// once, when it is first seen. The hub hides whether a control link was accepted or dialed, and a
// stream's position in streams is also its index in the camera's incoming list.
uint64_t now_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Quotes and backslashes get a backslash in front; control characters turn into '?', which keeps
// each event on one output line. Where plain char is signed, bytes from 0x80 up are negative and
// become '?' too.
std::string json(const std::string &s) {
    std::string out = "\"";
    for (char c : s) out += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c > 31 ? c : '?');
    return out + "\"";
}

// A control link of the relay: one a peer opened (accepted "channel" link n) or one the relay
// dialed (its link n among those it opened).
struct ctrl_ref {
    // Accepted and dialed links are numbered separately, so n means nothing without this flag:
    // {false, 0} and {true, 0} are two different links.
    bool dialed = false;
    size_t n = 0;
};

struct hub {
    rtdp_cam::camera cam;

    // A dialed link also has to be connected, since it has a number from the moment of dialing; an
    // accepted one only has to be still open.
    bool ready(const ctrl_ref &c) const {
        return c.dialed ? cam.istream_connected(int64_t(c.n)) && !cam.istream_closed(int64_t(c.n))
                        : !cam.channel_closed(c.n);
    }
    // The two ends' ids of one link differ in the top bit alone, so flipping it turns the peer's
    // id into ours: 0x80000003 becomes 3.
    uint32_t own_id(const ctrl_ref &c) const {
        return c.dialed ? cam.istream_peer_id(int64_t(c.n)) ^ 0x80000000u : cam.ctrl_link_own_id(c.n);
    }
    // Goes into ctrl_link_id of the streams opened to that peer, mirroring how the relay compares
    // an incoming ctrl_link_id with its own id.
    uint32_t peer_side_id(const ctrl_ref &c) const {
        return c.dialed ? cam.istream_peer_id(int64_t(c.n)) : cam.ctrl_link_peer_id(c.n);
    }
    std::string peer(const ctrl_ref &c) const {
        return c.dialed ? cam.istream_peer(int64_t(c.n)) : cam.channel_peer(c.n);
    }
    int64_t send(const ctrl_ref &c, const std::string &m) {
        return c.dialed ? cam.send(int64_t(c.n), m) : cam.send_channel(c.n, m);
    }
    int64_t open(const ctrl_ref &c, const std::string &text, uint32_t option) {
        return c.dialed ? cam.open_istream_via(int64_t(c.n), text, option)
                        : cam.open_istream(c.n, text, option);
    }
};

// One stream a source opened to the relay, and where it goes.
struct passed_stream {
    std::vector<std::pair<std::string, std::string>> text;
    std::string major;
    // Must be checked before upstream is used: a default ctrl_ref looks like accepted link 0.
    bool has_upstream = false;
    bool from_sender = false;  // talk-back: it goes to the sinks, not to the receivers
    ctrl_ref upstream;
    struct out {
        ctrl_ref to;
        int64_t link = -1;
        // Index of the next record to read from the incoming stream. Each onward link keeps its
        // own, so a late receiver starts from record 0 whatever the others have had.
        size_t sent = 0;
    };
    std::vector<out> outs;
};

std::string get(const std::vector<std::pair<std::string, std::string>> &kv, const std::string &key) {
    for (auto &e : kv)
        if (e.first == key) return e.second;
    return "";
}

bool same(const ctrl_ref &a, const ctrl_ref &b) {
    return a.dialed == b.dialed && a.n == b.n;
}

// A link id as the peer writes it: decimal, or hexadecimal behind "0x".
bool link_id(const std::string &v, uint32_t *out) {
    // strtoull would accept a sign or a leading space, so these are refused first. A bare "0x"
    // counts as decimal, where parsing stops at the x and fails.
    if (v.empty() || v[0] == '-' || v[0] == '+' || v[0] == ' ') return false;
    const bool hex = v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X');
    char *end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(v.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
    // Trailing characters, overflow and values above 32 bits all fail, with *out left as it was.
    // "0x80000001" gives 2147483649; "4294967296" is refused.
    if (errno || !end || *end || n > 0xffffffffull) return false;
    *out = static_cast<uint32_t>(n);
    return true;
}

}  // namespace

int rtdp_relay_run(const rtdp_peer_options &opt) {
    hub h;
    rtdp_cam::proto_words W;
    W.utp = opt.proto == "utp";
    const std::string ip = opt.ip.empty() ? "0.0.0.0" : opt.ip;
    if (!(W.utp ? h.cam.start_utp(opt.id, ip, opt.ports[0]) : h.cam.start(opt.id, ip, opt.ports[0]))) {
        std::printf("{\"event\":\"error\",\"what\":\"cannot create the instance\"}\n");
        return 1;
    }
    // Sources send streams for the receivers; senders send streams (talk-back) for the sinks. A
    // registered camera is both a source and a sink, over the control link it opened.
    std::vector<ctrl_ref> sources, senders, receivers, sinks;
    const bool by_camera = !opt.camera_id.empty();
    // Without a camera id the relay dials one far end: the source if one is given, otherwise the
    // sink. With a camera id it dials nobody and waits for links to come in.
    const bool as_receiver = !opt.source_host.empty();
    if (!by_camera) {
        const std::string far_host = as_receiver ? opt.source_host : opt.sink_host;
        const int64_t far_port = as_receiver ? opt.source_port : opt.sink_port;
        const std::string src = W.scheme() + far_host + ":" + std::to_string(far_port) + "/relay";
        const int64_t dialed =
            h.cam.dial(far_host, static_cast<uint16_t>(far_port),
                       rtdp_cam::params_text(
                           {{W.key("type"), "channel"},
                            {W.key("src"), src},
                            {W.key("channel.class.from"), as_receiver ? W.recv_class() : W.send_class()}}));
        if (dialed < 0) {
            std::printf("{\"event\":\"error\",\"what\":\"cannot open the link to %s\"}\n", src.c_str());
            return 1;
        }
        (as_receiver ? sources : sinks).push_back({true, size_t(dialed)});
    }
    std::printf("{\"event\":\"ready\",\"role\":\"relay\",\"id\":%s,\"ports\":\"%u\"}\n", json(opt.id).c_str(),
                h.cam.port());
    std::fflush(stdout);
    size_t channels_seen = 0;
    std::map<size_t, size_t> events_seen;  // per accepted receiver's control link
    std::vector<passed_stream> streams;
    // passed counts copies, not records: one record sent to two receivers adds 2.
    uint64_t passed = 0, forwarded = 0;
    const uint64_t end = opt.seconds > 0 ? now_ms() + static_cast<uint64_t>(opt.seconds * 1000) : 0;
    while (!rtdp_peer_stopping() && (end == 0 || now_ms() < end)) {
        // Peers that open a control link: receivers, senders, or the registered camera.
        const size_t first = channels_seen;
        const std::vector<std::string> texts = h.cam.channel_texts_from(first);
        for (; channels_seen < first + texts.size(); ++channels_seen) {
            std::vector<std::pair<std::string, std::string>> kv;
            rtdp_cam::params_parse(texts[channels_seen - first], &kv);
            const std::string from = get(kv, W.key("channel.class.from"));
            const bool receiver = from == W.recv_class();
            const ctrl_ref c{false, channels_seen};
            // Leaving the loop without raising channels_seen brings this link up again next round,
            // with those behind it waiting in order. A link that has already closed is let
            // through, or it would block the queue for good.
            if (by_camera && !receiver && h.peer(c).empty() && !h.cam.channel_closed(channels_seen))
                break;  // its peer id is not known yet: the next round
            std::printf("{\"event\":\"channel\",\"from\":%s}\n", json(from).c_str());
            // The camera's one control link serves both directions: its streams go to the
            // receivers, and talk-back goes to it.
            if (by_camera && !receiver && h.peer(c) == opt.camera_id) {
                sources.push_back(c);
                sinks.push_back(c);
                std::printf("{\"event\":\"camera\",\"id\":%s}\n", json(opt.camera_id).c_str());
            } else if (receiver && (by_camera || as_receiver)) {
                receivers.push_back(c);
            } else if (!receiver && (by_camera || !as_receiver)) {
                senders.push_back(c);
            }
        }
        // Streams that sources and senders open to the relay.
        const std::vector<std::string> incoming = h.cam.incoming_istream_texts();
        // streams.size() is the cursor into the incoming list, so entries must never be removed
        // from streams.
        for (size_t i = streams.size(); i < incoming.size(); ++i) {
            passed_stream &s = streams.emplace_back();
            rtdp_cam::params_parse(incoming[i], &s.text);
            s.major = get(s.text, "major");
            const std::string ctrl = get(s.text, W.key("ctrl_link_id"));
            // Ids are compared as decimal text and the first match is kept, with sources tried
            // before senders.
            for (const std::vector<ctrl_ref> *list : {&sources, &senders})
                for (const ctrl_ref &u : *list)
                    if (!s.has_upstream && !ctrl.empty() && std::to_string(h.own_id(u)) == ctrl) {
                        s.upstream = u;
                        s.has_upstream = true;
                        s.from_sender = list == &senders;
                    }
            // A stream on no known control link goes where this relay passes streams.
            if (!s.has_upstream) s.from_sender = !by_camera && !as_receiver;
        }
        for (size_t i = 0; i < streams.size(); ++i) {
            passed_stream &s = streams[i];
            if (by_camera && !s.has_upstream) continue;
            for (const ctrl_ref &d : s.from_sender ? sinks : receivers) {
                bool have = false;
                for (auto &o : s.outs) have = have || same(o.to, d);
                const std::string next = h.peer(d);
                // A link that isn't ready, or whose peer id is unknown, is tried again next round.
                // An onward link that closes stays in outs, so it isn't reopened for the same
                // control link.
                if (have || !h.ready(d) || next.empty()) continue;
                std::vector<std::pair<std::string, std::string>> kv;
                // Prefixed keys belong to the hop the stream came in on and are dropped, except
                // the type; those for the next hop are added afresh below.
                for (auto &e : s.text)
                    if (e.first.rfind(W.prefix(), 0) != 0 || e.first == W.key("type")) kv.push_back(e);
                kv.emplace_back(W.key("ctrl_link_id"), std::to_string(h.peer_side_id(d)));
                const std::string from = h.cam.incoming_istream_peer(i);
                if (!from.empty()) kv.emplace_back(W.key("from.id"), from);
                kv.emplace_back(W.key("from.link_id"), std::to_string(h.cam.incoming_istream_own_id(i)));
                const int64_t link = h.open(d, rtdp_cam::params_text(kv), s.major == "video" ? 0 : 1);
                // Nothing is recorded, so the open is tried again next round.
                if (link < 0) continue;
                s.outs.push_back({d, link, 0});
                std::printf("{\"event\":\"relayed\",\"stream\":%zu,\"to\":%s,\"major\":%s}\n", i,
                            json(next).c_str(), json(s.major).c_str());
                // The source hears of the receiver behind the relay (the first one).
                if (s.has_upstream && h.ready(s.upstream)) {
                    // With a second receiver the count says 2 while the "to" entries still name
                    // the first.
                    const ctrl_ref &first = s.outs.front().to;
                    // The target id is the source's side of the stream link: if ours is
                    // 0x80000002, the event names 2.
                    const std::string ev = rtdp_cam::params_text(
                        {{"link.watch_counts", std::to_string(s.outs.size())},
                         {W.key("to.peer_id"), h.peer(first)},
                         {W.key("to.ctrl_link_id"), std::to_string(h.peer_side_id(first))},
                         {W.key("event.type"), "link"},
                         {W.key("event.sub"), "linked"},
                         {W.key("event.target.link_id"),
                          std::to_string(h.cam.incoming_istream_own_id(i) ^ 0x80000000u)}});
                    if (h.send(s.upstream, ev) > 0)
                        std::printf("{\"event\":\"linked\",\"stream\":%zu,\"to\":%s}\n", i,
                                    json(h.peer(first)).c_str());
                }
            }
            // Every sample record goes on, in order, once the next link is connected.
            for (auto &o : s.outs) {
                // Until the link connects, sent stays put and no record is skipped.
                if (!h.cam.istream_connected(o.link) || h.cam.istream_closed(o.link)) continue;
                for (const std::string &m : h.cam.incoming_istream_messages_from(i, o.sent)) {
                    // A failed send leaves sent on this record, so the next round starts with it
                    // and the order is kept.
                    if (h.cam.send(o.link, m) < 0) break;
                    ++o.sent;
                    ++passed;
                }
            }
        }
        // A receiver's requests ("idr", "mbw", ...) about a passed-on stream go on to its source,
        // naming the source's stream link.
        for (const ctrl_ref &r : receivers) {
            if (r.dialed) continue;
            size_t &seen = events_seen[r.n];
            const std::vector<std::string> ev = h.cam.channel_messages_from(r.n, seen);
            // Advanced before the events are handled, so each is looked at once; a request whose
            // source isn't ready is dropped, not queued.
            seen += ev.size();
            for (const std::string &text : ev) {
                std::vector<std::pair<std::string, std::string>> kv;
                if (!rtdp_cam::params_parse(text, &kv) || get(kv, W.key("event.type")) != "ctrl") continue;
                const std::string sub = get(kv, W.key("event.sub"));
                if (sub != "idr" && sub != "pause" && sub != "play" && sub != "seek" && sub != "mbw")
                    continue;
                uint32_t target = 0;
                if (!link_id(get(kv, W.key("event.target.link_id")), &target)) continue;
                for (size_t i = 0; i < streams.size(); ++i) {
                    passed_stream &s = streams[i];
                    bool to_this = false;
                    for (auto &o : s.outs)
                        to_this = to_this || (same(o.to, r) && h.cam.istream_own_id(o.link) == target);
                    if (!to_this || !s.has_upstream || !h.ready(s.upstream)) continue;
                    // Rewriting kv doesn't disturb the search, because target was read from it
                    // beforehand.
                    for (auto &e : kv)
                        if (e.first == W.key("event.target.link_id"))
                            e.second = std::to_string(h.cam.incoming_istream_own_id(i) ^ 0x80000000u);
                    if (h.send(s.upstream, rtdp_cam::params_text(kv)) > 0) {
                        ++forwarded;
                        std::printf("{\"event\":\"forwarded\",\"stream\":%zu,\"sub\":%s}\n", i,
                                    json(sub).c_str());
                    }
                }
            }
        }
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    h.cam.stop();
    std::printf("{\"event\":\"exit\",\"streams\":%zu,\"passed\":%lu,\"forwarded\":%lu}\n", streams.size(),
                static_cast<unsigned long>(passed), static_cast<unsigned long>(forwarded));
    std::fflush(stdout);
    return 0;
}
