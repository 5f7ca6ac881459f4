/*
 * Runs an RTMP server and an RTMP client on one thread, both driven by rtmp_wait() in a loop, with
 * work done in the module's callbacks. On the server, an "open" request attaches a player or
 * stream record to the connection as its user pointer, later callbacks find their state through
 * that pointer, and "close" ends the record's use. Published media goes from on_data into the
 * recording and through forward() to the players of the same url, while pace_files() feeds the
 * players that get the file. The client keeps its state in one client_state shared by its
 * connections and sends or counts media until a time limit, the end of the file or a close.
 */
#include "tools/rtmp/rtmp_peer.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "mcore/json.h"
#include "mcore/mtime.h"

namespace rtmp_peer {

// The user record of every server connection: the connection's module is out of reach once
// the connection is being closed, its user pointer is not.
struct conn_owner {
    // Read by server_of() without knowing whether the record is a player or a stream.
    server *srv = nullptr;
};

// One published url. The record stays in streams_ after its publisher leaves, and publisher is
// then null. The user pointer is stored as a stream and read back as a conn_owner, so conn_owner
// has to stay at the start of the object: no virtual functions and no other base before it. The
// same holds for player.
struct server::stream : conn_owner {
    std::string url;
    rtmp_conn *publisher = nullptr;
    // Latest codec headers from the publisher, kept because a player that joins midway needs them
    // before it can decode.
    std::vector<uint8_t> video_header, audio_header;
    flv::writer record;
};

// One playing connection, owned by players_. The fields next, start_ms and offset serve file
// playback; headers_sent and wait_key serve relaying.
struct server::player : conn_owner {
    rtmp_conn *conn = nullptr;
    std::string url;
    bool from_file = false;
    size_t next = 0;        // next tag of the file
    uint64_t start_ms = 0;  // when the file started for this player
    uint64_t offset = 0;    // added to the file's time stamps (loops)
    bool headers_sent = false;
    bool wait_key = true;
};

namespace {

// A connection has no record until its "open" has been handled, so for that first request the
// server comes from the module's user pointer, set in start().
server *server_of(rtmp_conn *conn) {
    if (auto *o = static_cast<conn_owner *>(rtmp_conn_get_user(conn))) return o->srv;
    return static_cast<server *>(rtmp_get_user(rtmp_conn_get_mod(conn)));
}

// Copies len bytes, since a len_str carries its own length and need not end in a zero byte.
std::string method_of(const rtmp_req *req) {
    return std::string(req->method.data ? req->method.data : "", req->method.len);
}
std::string type_of(const rtmp_req *req) {
    return std::string(req->type.data ? req->type.data : "", req->type.len);
}
// Yields an empty string when there are no params, no "url" among them, or a value that is not a
// string. The 3 is the length of the key.
std::string url_param(const rtmp_req *req) {
    len_str v{};
    json_object *u = req->params ? json_get_child(req->params, nullptr, 3, "url") : nullptr;
    if (!u || json_get_string(u, &v) != 0) return "";
    return std::string(v.data ? v.data : "", v.len);
}

// Flattens a url into one file name: "/live/a?x" becomes "_live_a_x" and then "live_a_x". A url
// made of separators alone, such as "//", shrinks to nothing and becomes "stream".
std::string file_name_of(const std::string &url) {
    std::string n = url;
    for (char &c : n)
        if (c == '/' || c == '\\' || c == ':' || c == '?') c = '_';
    while (!n.empty() && n[0] == '_') n.erase(0, 1);
    return n.empty() ? "stream" : n;
}

}  // namespace

server::server() = default;

// The body runs before the members are destroyed, so the records named by the connections' user
// pointers still exist while the module is torn down.
server::~server() {
    if (mod_) rtmp_destroy(mod_);
}

// The whole file is read into tags_ before the module is created, so an unreadable file fails
// without opening a port. An empty file name leaves tags_ empty, and no player is then served from
// a file.
bool server::start(const server_options &opt) {
    opt_ = opt;
    if (!opt.file.empty() && !flv::read_file(opt.file, &tags_)) {
        std::fprintf(stderr, "rtmp_serve: cannot read %s\n", opt.file.c_str());
        return false;
    }
    rtmp_params p{};
    p.port = opt.port;
    p.on_data = &server::on_data;
    p.on_req = &server::on_req;
    p.send_buf = opt.send_buf;
    mod_ = rtmp_create(&p);
    if (!mod_) return false;
    // server_of() depends on this for connections that have no record yet.
    rtmp_set_user(mod_, this);
    return true;
}

// Handles the three request types that matter here: "open" creates the record or returns -1 to
// turn the connection down, "close" ends its use, and "ctrl" adds to the counters. Other types
// return 0 unchanged.
int server::on_req(rtmp_conn *conn, rtmp_req *req) {
    server *s = server_of(conn);
    if (!s) return -1;
    const std::string type = type_of(req), method = method_of(req);
    if (type == "open") {
        const std::string url = url_param(req);
        std::printf("open %s %s\n", method.c_str(), url.c_str());
        std::fflush(stdout);
        if (method == "play") {
            auto p = std::make_unique<player>();
            p->srv = s;
            p->conn = conn;
            p->url = url;
            auto it = s->streams_.find(url);
            // Decided once, at open. A player that starts on the file stays on it even if a
            // publisher for the url turns up later; one that finds neither publisher nor file
            // waits for forward() to reach it.
            p->from_file = (it == s->streams_.end() || !it->second->publisher) && !s->tags_.empty();
            p->start_ms = mtime_tick_ms();
            // The raw pointer stays valid after the move into players_, because the record itself
            // is on the heap and only its ownership moves.
            rtmp_conn_set_user(conn, p.get());
            s->players_[conn] = std::move(p);
            ++s->stats_.players;
            return 0;
        }
        if (method == "publish") {
            // Finds the record left by an earlier publisher of this url or makes a new one. A
            // second publisher is refused while the first is connected, before any field is
            // touched.
            auto &st = s->streams_[url];
            if (!st) st = std::make_unique<stream>();
            if (st->publisher) return -1;  // one publisher per name
            st->srv = s;
            st->url = url;
            st->publisher = conn;
            // The new publisher may encode differently, so headers of the previous one must not
            // reach players.
            st->video_header.clear();
            st->audio_header.clear();
            if (!s->opt_.record_dir.empty())
                st->record.open(s->opt_.record_dir + "/" + file_name_of(url) + ".flv");
            rtmp_conn_set_user(conn, st.get());
            ++s->stats_.publishers;
            return 0;
        }
        return -1;
    }
    // The lines are printed before the player record is erased, since the url is read out of it.
    // Stream records are kept for the next publisher of the url.
    if (type == "close") {
        ++s->stats_.closes;
        if (auto it = s->players_.find(conn); it != s->players_.end())
            std::printf("close %s\n", it->second->url.c_str());
        for (auto &[url, st] : s->streams_)
            if (st->publisher == conn) {
                st->record.close();
                std::printf("close %s\n", url.c_str());
            }
        std::fflush(stdout);
        // Does nothing for a publisher, which has no entry in players_.
        s->players_.erase(conn);
        for (auto &[url, st] : s->streams_)
            if (st->publisher == conn) {
                st->publisher = nullptr;
                st->record.close();
            }
        return 0;
    }
    if (type == "ctrl") {
        if (method == "overload_warn") ++s->stats_.overload_warn;
        if (method == "overload_discard") ++s->stats_.overload_discard;
        if (method == "overload_remove") ++s->stats_.overload_remove;
        if (method == "idr") ++s->stats_.idr_requests;
        return 0;
    }
    return 0;
}

// Takes one message from a publisher: it is recorded first, then kept if it is a codec header,
// then relayed.
int server::on_data(rtmp_conn *conn, rtmp_msg *msg) {
    server *s = server_of(conn);
    auto *st = static_cast<stream *>(static_cast<conn_owner *>(rtmp_conn_get_user(conn)));
    if (!s || !st) return 0;
    ++s->stats_.frames_received;
    // A stream without a record directory, or whose file could not be opened, skips this and is
    // still relayed.
    if (st->record.is_open())
        st->record.write(static_cast<uint8_t>(msg->type), static_cast<uint32_t>(msg->timestamp), msg->payload,
                         msg->len);
    if (msg->type == rtmp_msg_video && flv::is_video_header(msg->payload, msg->len))
        st->video_header.assign(msg->payload, msg->payload + msg->len);
    if (msg->type == rtmp_msg_audio && flv::is_audio_header(msg->payload, msg->len))
        st->audio_header.assign(msg->payload, msg->payload + msg->len);
    // Comes after the headers are stored, because forward() sends them from the stream's copy and
    // drops the header messages themselves.
    s->forward(*st, *msg);
    return 0;
}

// Relays one message to the players of this url that are not on the file. A player first gets the
// stored headers, stamped with the time of the current message so that its clock does not jump
// back.
void server::forward(stream &st, const rtmp_msg &msg) {
    const bool video = msg.type == rtmp_msg_video;
    for (auto &[conn, p] : players_) {
        if (p->from_file || p->url != st.url) continue;
        if (!p->headers_sent) {
            if (!st.video_header.empty())
                rtmp_send_media(conn, 0, st.video_header.data(), st.video_header.size(), msg.timestamp);
            if (!st.audio_header.empty())
                rtmp_send_media(conn, 1, st.audio_header.data(), st.audio_header.size(), msg.timestamp);
            p->headers_sent = true;
        }
        if (flv::is_video_header(msg.payload, msg.len) || flv::is_audio_header(msg.payload, msg.len))
            continue;
        // Decoding can only begin at a key frame, so what comes before it is dropped, audio
        // included, and the player starts with picture and sound together.
        if (p->wait_key) {
            if (!video || !flv::is_key_frame(msg.payload, msg.len)) continue;
            p->wait_key = false;
        }
        // The second argument is 0 for video and 1 for audio. Only messages that the module
        // accepted are counted.
        if (rtmp_send_media(conn, video ? 0 : 1, msg.payload, msg.len, msg.timestamp) == 0)
            ++stats_.frames_sent;
    }
}

// Sends each file player the tags that have come due since the last call. now must not be earlier
// than a player's start_ms, as the difference is unsigned.
void server::pace_files(uint64_t now) {
    if (tags_.empty()) return;
    const uint32_t first = tags_.front().ts, last = tags_.back().ts;
    // Collected first: a send may end a connection and with it its player record.
    std::vector<rtmp_conn *> conns;
    for (auto &[conn, p] : players_)
        if (p->from_file) conns.push_back(conn);
    for (rtmp_conn *conn : conns) {
        // Caps the tags handled for one player in one call, so a long backlog cannot keep the
        // others waiting. It also ends the turn for a looped file with nothing but headers, which
        // would otherwise wrap around endlessly.
        for (int guard = 0; guard < 1000; ++guard) {
            // Looked up again at each turn because the previous send may have removed the player.
            auto it = players_.find(conn);
            if (it == players_.end()) break;
            player &p = *it->second;
            if (p.next >= tags_.size()) {
                if (!opt_.loop) break;
                // Moves the next pass to 40 ms after the last tag. For a file from 0 to 4960 ms
                // the offset grows by 5000, so its first tag is due at 5000 and time stamps keep
                // rising.
                p.offset += last - first + 40;
                p.next = 0;
                // Skips the script and codec headers at the head of the file, which the player
                // received or passed over in the first pass.
                while (p.next < tags_.size() &&
                       (tags_[p.next].type == flv::tag_script ||
                        flv::is_video_header(tags_[p.next].body.data(), tags_[p.next].body.size()) ||
                        flv::is_audio_header(tags_[p.next].body.data(), tags_[p.next].body.size())))
                    ++p.next;
                continue;
            }
            const flv::tag &t = tags_[p.next];
            // Time since this player's start. With first 1000, a tag at 1500 and offset 5000 it is
            // 5500, and that value is also sent as the time stamp.
            const uint64_t due = t.ts - first + p.offset;
            if (due > now - p.start_ms) break;
            ++p.next;
            // A script tag is stepped over without being sent; next has already moved on. A tag
            // whose send fails is not tried again either.
            if (t.type != flv::tag_audio && t.type != flv::tag_video) continue;
            if (rtmp_send_media(conn, t.type == flv::tag_audio, t.body.data(), t.body.size(), due) == 0)
                ++stats_.frames_sent;
        }
    }
}

// The stop flag and the duration are checked once per turn, so the end can come one wait late.
void server::run() {
    const uint64_t start = mtime_tick_ms();
    while (!stop_) {
        const uint64_t now = mtime_tick_ms();
        if (opt_.duration_ms > 0 && now - start >= static_cast<uint64_t>(opt_.duration_ms)) break;
        // Pacing a file needs a short wait; relaying wakes with the publisher's data anyway.
        bool pacing = false;
        for (auto &[conn, p] : players_) pacing = pacing || p->from_file;
        rtmp_wait(mod_, pacing ? 5 : 50);
        // The clock is read again because a player may have opened during the wait. Its start_ms
        // would be later than the loop's now, and the unsigned difference would wrap to a huge
        // value, making the tags due at once.
        pace_files(mtime_tick_ms());
    }
    // Finishes the recordings of publishers still connected; the others were closed at their
    // "close".
    for (auto &[url, st] : streams_) st->record.close();
}

// ---- client ----------------------------------------------------------------------------------

namespace {

// Shared by run_client() and both callbacks, through the user pointer of each connection.
struct client_state {
    const client_options *opt;
    client_result result;
    flv::writer out;
    // The connection whose media is recorded, or the publishing one. client_on_req() sets it to
    // null when that connection closes.
    rtmp_conn *first = nullptr;
    uint64_t first_media_ms = 0;
    int open = 0;
};

// Counts media over all connections but writes only what the first one receives, so several
// players do not mix in one file.
int client_on_data(rtmp_conn *conn, rtmp_msg *msg) {
    auto *cs = static_cast<client_state *>(rtmp_conn_get_user(conn));
    if (!cs) return 0;
    if (cs->first_media_ms == 0) cs->first_media_ms = mtime_tick_ms();
    ++cs->result.messages;
    cs->result.bytes += msg->len;
    (msg->type == rtmp_msg_video ? cs->result.video : cs->result.audio) += 1;
    if (conn == cs->first && cs->out.is_open())
        cs->out.write(static_cast<uint8_t>(msg->type), static_cast<uint32_t>(msg->timestamp), msg->payload,
                      msg->len);
    return 0;
}

// On "close", a status code replaces whatever error was held, while the plain "connection closed"
// fills in only when there is none.
int client_on_req(rtmp_conn *conn, rtmp_req *req) {
    auto *cs = static_cast<client_state *>(rtmp_conn_get_user(conn));
    if (!cs) return 0;
    if (type_of(req) == "close") {
        --cs->open;
        if (conn == cs->first) cs->first = nullptr;
        len_str v{};
        json_object *code = req->params ? json_get_child(req->params, nullptr, 4, "code") : nullptr;
        if (code && json_get_string(code, &v) == 0 && v.len)
            cs->result.error = std::string(v.data, v.len);
        else if (cs->result.error.empty())
            cs->result.error = "connection closed";
    }
    return 0;
}

}  // namespace

// Sets up the files, then the module and its connections, then loops on rtmp_wait() with one
// branch for publishing and one for playing. Publishing succeeds when no error was noted; playing
// also needs at least one media message.
client_result run_client(const client_options &opt) {
    client_state cs;
    cs.opt = &opt;
    std::vector<flv::tag> tags;
    if (opt.publish && !flv::read_file(opt.file, &tags)) {
        cs.result.error = "cannot read " + opt.file;
        return cs.result;
    }
    if (!opt.publish && !opt.file.empty() && !cs.out.open(opt.file)) {
        cs.result.error = "cannot write " + opt.file;
        return cs.result;
    }
    rtmp_params p{};
    p.on_data = client_on_data;
    p.on_req = client_on_req;
    p.recv_buf = opt.recv_buf;
    rtmp_mod *mod = rtmp_create(&p);
    if (!mod) {
        cs.result.error = "rtmp_create failed";
        return cs.result;
    }
    rtmp_set_user(mod, &cs);
    std::vector<rtmp_conn *> conns;
    // Publishing uses a single connection whatever count says, and a count below 1 plays with one.
    const int n = opt.publish ? 1 : (opt.count < 1 ? 1 : opt.count);
    for (int i = 0; i < n; ++i) {
        rtmp_conn *c = rtmp_create_conn(
            mod, opt.publish ? rtmp_conn_client_publish_live : rtmp_conn_client_play, opt.url.c_str(), 0);
        if (!c) {
            cs.result.error = "cannot connect to " + opt.url;
            // The connections made so far hold the address of cs, so the module goes before cs
            // leaves scope.
            rtmp_destroy(mod);
            return cs.result;
        }
        rtmp_conn_set_user(c, &cs);
        conns.push_back(c);
        ++cs.open;
    }
    cs.first = conns[0];
    const uint64_t start = mtime_tick_ms();
    bool stalled = false;
    // Publishing: tags paced by their time stamps from the moment the server took publish.
    size_t next = 0;
    uint64_t pub_start = 0, offset = 0;
    bool done = false;
    while (!done && cs.open > 0) {
        rtmp_wait(mod, 5);
        const uint64_t now = mtime_tick_ms();
        if (opt.publish) {
            if (!cs.first) break;
            // Zero means publish has not been accepted yet. Starting the clock at acceptance keeps
            // the connection time out of the pacing, otherwise the first tags would leave in a
            // burst.
            if (pub_start == 0) {
                if (rtmp_conn_check_media(cs.first) == 0) pub_start = now;
                if (pub_start == 0 && now - start > static_cast<uint64_t>(opt.timeout_ms)) {
                    cs.result.error = "publish not accepted in time";
                    break;
                }
                continue;
            }
            if (opt.duration_ms > 0 && now - pub_start >= static_cast<uint64_t>(opt.duration_ms)) break;
            // cs.first is tested at each turn because a close clears it. The pacing matches the
            // server's pace_files(): same cap, same 40 ms gap between passes, same skipping of
            // headers.
            for (int guard = 0; guard < 1000 && cs.first; ++guard) {
                if (next >= tags.size()) {
                    if (!opt.loop) {
                        done = true;
                        break;
                    }
                    offset += tags.back().ts - tags.front().ts + 40;
                    next = 0;
                    while (next < tags.size() &&
                           (tags[next].type == flv::tag_script ||
                            flv::is_video_header(tags[next].body.data(), tags[next].body.size()) ||
                            flv::is_audio_header(tags[next].body.data(), tags[next].body.size())))
                        ++next;
                    continue;
                }
                const flv::tag &t = tags[next];
                const uint64_t due = t.ts - tags.front().ts + offset;
                if (due > now - pub_start) break;
                ++next;
                if (t.type != flv::tag_audio && t.type != flv::tag_video) continue;
                if (rtmp_send_media(cs.first, t.type == flv::tag_audio, t.body.data(), t.body.size(), due) ==
                    0) {
                    ++cs.result.messages;
                    cs.result.bytes += t.body.size();
                }
            }
            continue;
        }
        if (cs.first_media_ms == 0) {
            if (now - start > static_cast<uint64_t>(opt.timeout_ms)) {
                // Keeps a status code already delivered by a close, which says more than the
                // timeout.
                if (cs.result.error.empty()) cs.result.error = "no media in time";
                break;
            }
            continue;
        }
        const uint64_t since = now - cs.first_media_ms;
        // Happens once per run. Sleeping keeps rtmp_wait() from being called, so nothing is read
        // meanwhile. since was measured before the sleep, so a duration that runs out during the
        // stall ends the run one turn later.
        if (!stalled && opt.stall_at_ms >= 0 && since >= static_cast<uint64_t>(opt.stall_at_ms)) {
            stalled = true;  // the sockets fill up: the server has to cope
            std::this_thread::sleep_for(std::chrono::milliseconds(opt.stall_ms));
        }
        if (opt.duration_ms > 0 && since >= static_cast<uint64_t>(opt.duration_ms)) break;
    }
    // Applies only when the file was sent to its end: up to 200 waits of 5 ms, about a second, cut
    // short if the connection closes.
    if (opt.publish && done) {
        // Give the queue a moment to leave before the socket closes.
        for (int i = 0; i < 200 && cs.first; ++i) rtmp_wait(mod, 5);
    }
    rtmp_destroy(mod);
    cs.out.close();
    // A play that got media and was ended by the server's close (not by a refusal) is fine.
    if (opt.publish)
        cs.result.ok = cs.result.error.empty();
    else
        cs.result.ok =
            cs.first_media_ms != 0 && (cs.result.error.empty() || cs.result.error == "connection closed");
    return cs.result;
}

}  // namespace rtmp_peer
