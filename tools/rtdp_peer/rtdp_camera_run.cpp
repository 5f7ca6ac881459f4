// The camera role as a program.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rtdp_camera.h"
#include "rtdp_camera_media.h"
#include "rtdp_peer.h"

namespace {

uint64_t wall_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

uint64_t now_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

using kv_list = std::vector<std::pair<std::string, std::string>>;

const std::string *find(const kv_list &kv, const std::string &key) {
    for (auto &e : kv)
        if (e.first == key) return &e.second;
    return nullptr;
}

std::string field(const std::string &text, const std::string &key) {
    kv_list kv;
    if (!rtdp_cam::params_parse(text, &kv)) return "";
    const std::string *v = find(kv, key);
    return v ? *v : "";
}

// A link id or count as the peer writes it: decimal, or hexadecimal behind "0x". False when the
// value is absent or not a number.
bool number(const kv_list &kv, const std::string &key, uint64_t *out) {
    const std::string *v = find(kv, key);
    if (!v || v->empty() || (*v)[0] == '-' || (*v)[0] == '+' || (*v)[0] == ' ') return false;
    const bool hex = v->size() > 2 && (*v)[0] == '0' && ((*v)[1] == 'x' || (*v)[1] == 'X');
    char *end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(v->c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
    if (errno || !end || *end) return false;
    *out = n;
    return true;
}

// JSON text of a value made of printable characters (anything else becomes '?').
std::string json(const std::string &s) {
    std::string out = "\"";
    for (char c : s) out += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c > 31 ? c : '?');
    return out + "\"";
}

struct stream_state {
    int64_t link = -1;
    const rtdp_cam::media_track *track = nullptr;
    // The number of samples sent (the next one's id); sample k is the track's k % size, in
    // round k / size.
    size_t next = 0;
    // How many samples the stream sends in all (SIZE_MAX: until its link closes).
    size_t end = 0;
    uint64_t start = 0;
    uint32_t option = 0;
    // The mirror link straight to the final receiver of a relayed stream, while there is one.
    int64_t mirror = -1;
    bool mirror_connected = false;
    size_t by_mirror = 0;
};

// A control link: one a peer opened (accepted "channel" link n), or the one the camera opened to
// its relay (its link n among those it opened).
enum class channel_role { live, replay, talk };

struct channel_state {
    bool dialed = false;
    size_t n = 0;
    channel_role role = channel_role::live;
    double replay_ms = 0;  // a replay's length as its URL names it (0: the program's --replay-seconds)
    stream_state video, audio;
    bool opened = false, reported = false;
    size_t events_seen = 0;
    uint64_t done_at = 0;  // when the last sample was sent
    bool closed = false;
};

// What the path of a channel's source URL asks for: "/replay/<token>" a recording; a sender's
// link (talk-back) carries nothing from the camera; anything else is the live stream.
channel_role role_of(const std::string &src, const std::string &from, const rtdp_cam::proto_words &W) {
    if (from != W.recv_class()) return channel_role::talk;
    const size_t scheme = src.find("://");
    const size_t path = src.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (path != std::string::npos && src.compare(path, 8, "/replay/") == 0) return channel_role::replay;
    return channel_role::live;
}

// The length a replay's source URL asks for ("length_ms=<ms>" in its query: the service names
// the recording's length so), or 0 when it names none.
double replay_length_ms(const std::string &src) {
    const size_t q = src.find('?');
    if (q == std::string::npos) return 0;
    const std::string key = "length_ms=";
    for (size_t at = q + 1; at < src.size();) {
        const size_t end = std::min(src.find('&', at), src.size());
        if (src.compare(at, key.size(), key) == 0) {
            const std::string v = src.substr(at + key.size(), end - at - key.size());
            char *stop = nullptr;
            const double ms = std::strtod(v.c_str(), &stop);
            return !v.empty() && stop && !*stop && ms > 0 && ms <= 86400000 ? ms : 0;
        }
        at = end + 1;
    }
    return 0;
}

const char *role_name(channel_role r) {
    return r == channel_role::replay ? "replay" : r == channel_role::talk ? "talk" : "live";
}

// A replay that sent everything closes its links once the peer acknowledged every sample, so
// that the tail arrives before the receiver hears of the end; at the latest after this.
constexpr uint64_t kReplayCloseMaxWaitMs = 3000;

struct camera_run {
    explicit camera_run(const rtdp_peer_options &o) : opt(o) { W.utp = o.proto == "utp"; }
    const rtdp_peer_options &opt;
    rtdp_cam::proto_words W;
    rtdp_cam::camera cam;
    uint64_t started = now_ms();
    unsigned long ms() const { return static_cast<unsigned long>(now_ms() - started); }
    rtdp_cam::media_track video, audio;

    std::string name(const channel_state &c) const {
        return c.dialed ? std::string("\"relay\"") : std::to_string(c.n);
    }
    // The peer's events on the control link that came since the last call.
    std::vector<std::string> new_events(const channel_state &c) const {
        return c.dialed ? cam.istream_messages_from(int64_t(c.n), c.events_seen)
                        : cam.channel_messages_from(c.n, c.events_seen);
    }
    std::string peer(const channel_state &c) const {
        return c.dialed ? cam.istream_peer(int64_t(c.n)) : cam.channel_peer(c.n);
    }
    std::pair<std::string, uint16_t> address(const channel_state &c) const {
        return c.dialed ? cam.istream_peer_address(int64_t(c.n)) : cam.channel_peer_address(c.n);
    }

    std::string stream_text(const rtdp_cam::media_track &t, const kv_list &tail) const {
        kv_list kv{{W.key("type"), "istream"},
                   {"major", t.major},
                   {"sub", t.sub},
                   {"format", t.format},
                   {"format_valid_len", std::to_string(t.format.size())}};
        kv.insert(kv.end(), tail.begin(), tail.end());
        return rtdp_cam::params_text(kv);
    }

    // How many samples of `t` a stream of the channel's role sends.
    size_t stream_end(const rtdp_cam::media_track &t, const channel_state &c) const {
        if (c.role == channel_role::live) return opt.loop ? SIZE_MAX : t.samples.size();
        const double ms = c.replay_ms > 0 ? c.replay_ms : opt.replay_seconds * 1000.0;
        const double n = std::ceil(ms / t.interval_ms - 1e-9);
        const size_t want = n < 1 ? 1 : static_cast<size_t>(n);
        return opt.loop ? want : std::min(want, t.samples.size());
    }

    // Opens the video and the audio stream link on the control link's tunnel.
    void open_streams(channel_state &c) {
        const uint32_t ctrl = c.dialed ? cam.istream_peer_id(int64_t(c.n)) : cam.ctrl_link_peer_id(c.n);
        const kv_list tail{{W.key("ctrl_link_id"), std::to_string(ctrl)}};
        for (stream_state *s : {&c.video, &c.audio}) {
            const rtdp_cam::media_track &t = s == &c.video ? video : audio;
            s->end = stream_end(t, c);
            s->option = s == &c.video ? p2pex_link_normal : p2pex_link_urgent;
            s->link = c.dialed ? cam.open_istream_via(int64_t(c.n), stream_text(t, tail), s->option)
                               : cam.open_istream(c.n, stream_text(t, tail), s->option);
            s->track = &t;
            s->start = now_ms();
        }
        if (c.role == channel_role::live && opt.loop && opt.wall_clock) {
            // Sample k is due k intervals after the start: the first sent is due now.
            const rtdp_cam::live_start at = rtdp_cam::live_start_at(video, audio, wall_ms());
            c.video.next = at.video;
            c.audio.next = at.audio;
            for (stream_state *s : {&c.video, &c.audio})
                s->start -= static_cast<uint64_t>(double(s->next) * s->track->interval_ms);
        }
        c.opened = true;
        std::printf(
            "{\"event\":\"streams\",\"channel\":%s,\"start_ms\":%llu,\"video_interval_us\":%llu,"
            "\"audio_interval_us\":%llu}\n",
            name(c).c_str(), static_cast<unsigned long long>(c.video.start),
            static_cast<unsigned long long>(std::llround(video.interval_ms * 1000)),
            static_cast<unsigned long long>(std::llround(audio.interval_ms * 1000)));
    }

    void remove_mirror(stream_state &s, const char *why) {
        if (s.mirror < 0) return;
        cam.close_istream(s.mirror);
        s.mirror = -1;
        s.mirror_connected = false;
        std::printf("{\"event\":\"mirror\",\"state\":\"%s\",\"major\":%s,\"sample\":%zu,\"ms\":%lu}\n", why,
                    json(s.track->major).c_str(), s.next, ms());
    }

    // A media event of the peer: "linked" and "unlinked" decide on the stream's mirror link.
    void on_event(channel_state &c, const std::string &text) {
        kv_list kv;
        if (!rtdp_cam::params_parse(text, &kv)) return;
        const std::string *type = find(kv, W.key("event.type")), *sub = find(kv, W.key("event.sub"));
        if (!type || !sub) return;
        uint64_t target = 0;
        stream_state *s = nullptr;
        if (number(kv, W.key("event.target.link_id"), &target))
            for (stream_state *t : {&c.video, &c.audio})
                if (t->link >= 0 && cam.istream_own_id(t->link) == target) s = t;
        if (*type == "ctrl") {  // a consumer's request: the camera only tells of it
            std::printf("{\"event\":\"ctrl\",\"sub\":%s,\"major\":%s}\n", json(*sub).c_str(),
                        json(s ? s->track->major : "").c_str());
            return;
        }
        if (*type != "link" || (*sub != "linked" && *sub != "unlinked") || !s) return;
        remove_mirror(*s, "removed");
        uint64_t watch = 0, to_ctrl = 0;
        if (!number(kv, "link.watch_counts", &watch)) watch = 0;
        const std::string *to_peer = find(kv, W.key("to.peer_id"));
        if (!to_peer || to_peer->empty() || !number(kv, W.key("to.ctrl_link_id"), &to_ctrl) || watch != 1)
            return;
        // The relay passes the stream on to one receiver: a link straight to it, through the
        // relay as proxy; the receiver finds its control link to the relay by the relay's id
        // and its own id of that link, and the relayed stream by the relay's id of ours.
        const std::string relay = peer(c);
        const std::pair<std::string, uint16_t> via = address(c);
        if (relay.empty() || via.first.empty()) return;
        const std::string mirror_text =
            stream_text(*s->track, {{W.key("mirror.id"), relay},
                                    {W.key("mirror.ctrl_link_id"), std::to_string(to_ctrl)},
                                    {W.key("mirror.link_id"), std::to_string(cam.istream_peer_id(s->link))}});
        s->mirror = cam.dial(via.first, via.second, mirror_text, *to_peer, s->option);
        std::printf("{\"event\":\"mirror\",\"state\":\"%s\",\"major\":%s,\"to\":%s,\"ms\":%lu}\n",
                    s->mirror >= 0 ? "opened" : "failed", json(s->track->major).c_str(),
                    json(*to_peer).c_str(), ms());
    }

    // Sends what is due by the mirror link once it is connected, else by the stream link; false
    // while samples are left.
    bool stream_step(stream_state &s, uint64_t now) {
        if (s.link < 0 || !s.track) return true;
        if (cam.istream_closed(s.link)) {
            remove_mirror(s, "removed");
            return true;
        }
        if (s.mirror >= 0 && cam.istream_closed(s.mirror)) {
            s.mirror = -1;
            s.mirror_connected = false;
            std::printf(
                "{\"event\":\"mirror\",\"state\":\"closed\",\"major\":%s,\"sample\":%zu,\"ms\":%lu}\n",
                json(s.track->major).c_str(), s.next, ms());
        }
        const bool by_mirror = s.mirror >= 0 && cam.istream_connected(s.mirror);
        if (by_mirror && !s.mirror_connected) {
            s.mirror_connected = true;
            std::printf(
                "{\"event\":\"mirror\",\"state\":\"connected\",\"major\":%s,\"sample\":%zu,\"ms\":%lu}\n",
                json(s.track->major).c_str(), s.next, ms());
        }
        if (!by_mirror && !cam.istream_connected(s.link)) return false;
        const size_t size = s.track->samples.size();
        while (s.next < s.end &&
               now >= s.start + static_cast<uint64_t>(double(s.next) * s.track->interval_ms)) {
            const rtdp_cam::media_sample_rec &r = s.track->samples[s.next % size];
            // A repeat goes on from where the media ended: its stamps count on by the rounds sent.
            const uint64_t round = s.next / size;
            const uint64_t stamp =
                r.time_stamp + uint64_t(std::llround(double(round) * double(size) * s.track->interval_ms));
            if (cam.send(by_mirror ? s.mirror : s.link, W.record(r.key ? 1 : 0, stamp, s.next, r.payload)) <
                0)
                break;
            ++s.next;
            if (by_mirror) ++s.by_mirror;
        }
        return s.next >= s.end;
    }

    bool control_closed(const channel_state &c) const {
        return c.dialed ? cam.istream_closed(int64_t(c.n)) : cam.channel_closed(c.n);
    }

    // Closes the control link and the stream links of an accepted channel (the camera ends it).
    void close_channel(channel_state &c) {
        for (stream_state *s : {&c.video, &c.audio}) {
            remove_mirror(*s, "removed");
            if (s->link >= 0) cam.close_istream(s->link);
        }
        cam.close_channel(c.n);
    }

    // Tells of a control link that closed, once; its streams stop.
    void report_closed(channel_state &c, const char *by) {
        if (c.closed) return;
        c.closed = true;
        for (stream_state *s : {&c.video, &c.audio}) {
            remove_mirror(*s, "removed");
            if (s->link >= 0 && std::strcmp(by, "peer") == 0) cam.close_istream(s->link);
        }
        std::printf(
            "{\"event\":\"closed\",\"n\":%s,\"role\":\"%s\",\"by\":\"%s\",\"video\":%zu,\"audio\":%zu,"
            "\"ms\":%lu}\n",
            name(c).c_str(), role_name(c.role), by, c.video.next, c.audio.next, ms());
    }

    void channel_step(channel_state &c, uint64_t now) {
        if (c.closed) return;
        for (const std::string &e : new_events(c)) {
            ++c.events_seen;
            on_event(c, e);
        }
        if (control_closed(c)) {
            report_closed(c, "peer");
            return;
        }
        if (!c.opened) return;
        bool done = true;
        for (stream_state *s : {&c.video, &c.audio}) done = stream_step(*s, now) && done;
        if (done && !c.reported && c.video.link >= 0) {
            c.reported = true;
            c.done_at = now;
            std::printf(
                "{\"event\":\"streamed\",\"channel\":%s,\"video\":%zu,\"audio\":%zu,\"mirror_video\":%zu,"
                "\"mirror_audio\":%zu}\n",
                name(c).c_str(), c.video.next, c.audio.next, c.video.by_mirror, c.audio.by_mirror);
        }
        const bool acknowledged =
            cam.istream_pending(c.video.link) == 0 && cam.istream_pending(c.audio.link) == 0;
        if (c.role == channel_role::replay && c.reported && !c.dialed &&
            (acknowledged || now >= c.done_at + kReplayCloseMaxWaitMs)) {
            close_channel(c);
            report_closed(c, "camera");
        }
    }
};

// Appends the payloads of the samples that came on the "audio" "aac/adts" stream links since the
// last call (each message a sample record: its header, extension words, the payload).
void append_talkback(const rtdp_cam::camera &cam, const rtdp_cam::proto_words &W,
                     const std::vector<std::string> &texts, FILE *out, std::vector<size_t> *written) {
    written->resize(texts.size(), 0);
    for (size_t i = 0; i < texts.size(); ++i) {
        if (field(texts[i], "major") != "audio" || field(texts[i], "sub") != "aac/adts") continue;
        const std::vector<std::string> msgs = cam.incoming_istream_messages_from(i, (*written)[i]);
        for (const std::string &m : msgs) {
            const size_t head = rtdp_cam::sample_record_head(m, W.record_fixed());
            if (m.size() > head) std::fwrite(m.data() + head, 1, m.size() - head, out);
        }
        (*written)[i] += msgs.size();
    }
    std::fflush(out);
}

}  // namespace

int rtdp_camera_run(const rtdp_peer_options &opt) {
    camera_run run(opt);
    rtdp_cam::media_track &video = run.video, &audio = run.audio;
    if (!opt.h264.empty()
            ? !rtdp_cam::read_h264_annexb(opt.h264, opt.fps, &video)
            : (video = rtdp_cam::synthetic_video(opt.samples, opt.fps, opt.video_kbps), false)) {
        std::printf("{\"event\":\"error\",\"what\":\"cannot read %s\"}\n", opt.h264.c_str());
        return 1;
    }
    if (!opt.adts.empty() ? !rtdp_cam::read_adts(opt.adts, &audio)
                          : (audio = rtdp_cam::synthetic_audio(opt.samples), false)) {
        std::printf("{\"event\":\"error\",\"what\":\"cannot read %s\"}\n", opt.adts.c_str());
        return 1;
    }
    // The talk-back's ADTS frames, appended as they arrive.
    std::unique_ptr<FILE, int (*)(FILE *)> talkback(nullptr, std::fclose);
    if (!opt.talkback_out.empty()) {
        talkback.reset(std::fopen(opt.talkback_out.c_str(), "wb"));
        if (!talkback) {
            std::printf("{\"event\":\"error\",\"what\":\"cannot write %s\"}\n", opt.talkback_out.c_str());
            return 1;
        }
    }
    std::vector<size_t> talkback_written;  // messages of each incoming stream link taken so far
    rtdp_cam::camera &cam = run.cam;
    const std::string ip = opt.ip.empty() ? "0.0.0.0" : opt.ip;
    cam.set_uniform(opt.uniform);
    if (!(run.W.utp ? cam.start_utp(opt.id, ip, opt.ports[0]) : cam.start(opt.id, ip, opt.ports[0]))) {
        std::printf("{\"event\":\"error\",\"what\":\"cannot create the instance\"}\n");
        return 1;
    }
    // Behind a NAT: the camera's sending channel opens its control link to the relay.
    channel_state registered;
    registered.dialed = true;
    bool registering = !opt.relay_host.empty();
    if (registering) {
        const rtdp_cam::proto_words &W = run.W;
        const std::string src = W.scheme() + opt.relay_host + ":" + std::to_string(opt.relay_port) + "/live";
        const int64_t l = cam.dial(opt.relay_host, static_cast<uint16_t>(opt.relay_port),
                                   rtdp_cam::params_text({{W.key("type"), "channel"},
                                                          {W.key("src"), src},
                                                          {W.key("channel.class.from"), W.send_class()}}));
        if (l < 0) {
            std::printf("{\"event\":\"error\",\"what\":\"cannot open the link to %s\"}\n", src.c_str());
            return 1;
        }
        registered.n = size_t(l);
    }
    std::printf(
        "{\"event\":\"ready\",\"role\":\"camera\",\"id\":%s,\"ports\":\"%u\",\"video\":%zu,\"audio\":%zu}\n",
        json(opt.id).c_str(), cam.port(), video.samples.size(), audio.samples.size());
    std::fflush(stdout);
    const uint64_t started = now_ms();
    const uint64_t end = opt.seconds > 0 ? started + static_cast<uint64_t>(opt.seconds * 1000) : 0;
    std::vector<channel_state> channels;
    size_t talkback_links = 0;
    uint64_t talkback_samples = 0;
    while (!rtdp_peer_stopping() && (end == 0 || now_ms() < end)) {
        for (const std::string &text : cam.channel_texts_from(channels.size())) {
            const size_t n = channels.size();
            channel_state &c = channels.emplace_back();
            c.n = n;
            const std::string from = field(text, run.W.key("channel.class.from")),
                              src = field(text, run.W.key("src"));
            c.role = role_of(src, from, run.W);
            if (c.role == channel_role::replay) c.replay_ms = replay_length_ms(src);
            std::printf("{\"event\":\"channel\",\"n\":%zu,\"from\":%s,\"src\":%s,\"role\":\"%s\"}\n", n,
                        json(from).c_str(), json(src).c_str(), role_name(c.role));
            if (c.role != channel_role::talk) run.open_streams(c);  // else talk-back only
        }
        if (registering && cam.istream_closed(int64_t(registered.n))) {
            std::printf("{\"event\":\"error\",\"what\":\"the relay closed the link\"}\n");
            registering = false;
        }
        if (registering && !registered.opened && cam.istream_connected(int64_t(registered.n))) {
            std::printf("{\"event\":\"registered\",\"relay\":%s,\"ctrl_link_id\":%u}\n",
                        json(run.peer(registered)).c_str(), cam.istream_peer_id(int64_t(registered.n)));
            run.open_streams(registered);
        }
        const uint64_t now = now_ms();
        for (channel_state &c : channels) run.channel_step(c, now);
        if (registered.opened) run.channel_step(registered, now);
        const std::vector<std::string> incoming = cam.incoming_istream_texts();
        if (talkback) append_talkback(cam, run.W, incoming, talkback.get(), &talkback_written);
        uint64_t total = 0, by_mirror = 0;
        for (size_t i = 0; i < incoming.size(); ++i) {
            const size_t k = cam.incoming_istream_message_count(i);
            total += k;
            if (!field(incoming[i], run.W.key("mirror.id")).empty()) by_mirror += k;
        }
        if (incoming.size() != talkback_links || total != talkback_samples) {
            talkback_links = incoming.size();
            talkback_samples = total;
            std::printf("{\"event\":\"talkback\",\"links\":%zu,\"samples\":%lu,\"mirror_samples\":%lu}\n",
                        incoming.size(), static_cast<unsigned long>(total),
                        static_cast<unsigned long>(by_mirror));
        }
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (talkback)
        append_talkback(cam, run.W, cam.incoming_istream_texts(), talkback.get(), &talkback_written);
    cam.stop();
    uint64_t total = 0;
    const size_t links = cam.incoming_istream_texts().size();
    for (size_t i = 0; i < links; ++i) total += cam.incoming_istream_message_count(i);
    std::printf("{\"event\":\"exit\",\"channels\":%zu,\"talkback_links\":%zu,\"talkback_samples\":%lu}\n",
                channels.size(), links, static_cast<unsigned long>(total));
    std::fflush(stdout);
    return 0;
}
