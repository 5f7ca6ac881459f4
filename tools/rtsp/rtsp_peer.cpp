/*
 * Runs one client job from start to end, either playing or publishing, and returns its counts and
 * error. Both jobs create a module, open sessions whose reference points to a player record, and
 * then loop on rtsp_mod_wait. The callbacks find their player through that reference, add to the
 * shared result and set the closed flag, which the loops poll. Players and result must therefore
 * outlive the sessions, so the module is destroyed before they go out of scope. A non-empty error
 * text is what marks a run as failed.
 */
#include "tools/rtsp/rtsp_peer.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "mcore/mtime.h"
#include "mmedia_format/audio_aac.h"
#include "mrtsp/rtsp_session.h"
#include "msdp/sdp.h"
#include "tools/rtsp/media_files.h"

namespace rtsp_peer {

namespace {

// One session of a run and what it received.
struct player {
    // Shared by all players of a run, so the counts are sums over its sessions.
    client_result *res = nullptr;
    // Set for the first session of a play run only, so that several sessions do not mix their data
    // in one file. A recording run leaves it false.
    bool write = false;
    bool closed = false;
    uint32_t cause = rtsp_close_other;  // why the session closed
    bool described = false;
    bool started_video = false;  // the first key frame has been written
    // Zero means no media yet; play takes the largest value over all players to measure idle time.
    int64_t last_media_ms = 0;
    media_files::writer video, audio;
    // A plain handle that the player does not close itself; play closes it once the module is
    // gone.
    FILE *ts_log = nullptr;
    std::vector<uint8_t> sps, pps;
    aac_config_info aac{};
    bool have_aac = false;
};

int64_t now_ms() {
    return static_cast<int64_t>(mtime_tick_ms());
}

// The parameter sets and the AAC configuration of the session's description.
void describe(player *p, rtsp_session *s) {
    // Set before the lookup, so a missing or unusable description is not parsed again for every
    // packet.
    p->described = true;
    len_str sdp{};
    if (rtsp_session_get_sdp(s, &sdp) != 0) return;
    uint64_t sl = 0, pl = 0;
    uint8_t sps[SDP_H264_PARAM_SET_MAX], pps[SDP_H264_PARAM_SET_MAX];
    // A sound-only session has no parameter sets to look for.
    if (media_files::describes_video(sdp.data, sdp.len) &&
        get_sps_pps(sdp.data, sdp.len, &sl, sps, &pl, pps) == 0) {
        p->sps.assign(sps, sps + sl);
        p->pps.assign(pps, pps + pl);
    }
    uint64_t cl = 0;
    uint8_t cfg[SDP_AAC_CONFIG_MAX];
    // Both steps must succeed, because ADTS headers are built from these values. Without them
    // audio is still counted but not written.
    if (get_audio_config(sdp.data, sdp.len, &cl, cfg) == 0 &&
        mfmt_audio_aac_config_decode(cfg, cl, &p->aac) == 0)
        p->have_aac = true;
}

void stamp(int64_t *first, int64_t *last, uint64_t ts) {
    // A negative first value means nothing has been stamped yet, which lets a time stamp of 0
    // count as a real first one.
    if (*first < 0) *first = static_cast<int64_t>(ts);
    *last = static_cast<int64_t>(ts);
}

// Receives media in each form the session delivers, told apart by the format text. Every call adds
// to the byte count and renews the idle clock, also for forms that are not handled below. The
// description is read on the first call, before any unit is written, since the dump needs its
// parameter sets.
int on_media(rtsp_session *s, const uint8_t *d, uint64_t len, uint64_t ts, len_str format) {
    auto *p = static_cast<player *>(rtsp_session_get_ref(s));
    if (!p) return 0;
    if (!p->described) describe(p, s);
    const std::string f(format.data, format.len);
    p->last_media_ms = now_ms();
    p->res->bytes += len;
    if (f == "video/rtp") {
        ++p->res->video_packets;
        // The fixed RTP header is 12 bytes, so without CSRC entries or an extension byte 12 is the
        // NAL header. Type 24 is STAP-A, a packet that carries several NAL units.
        if (len > 12 && (d[12] & 0x1F) == 24) ++p->res->stap_packets;
        return 0;
    }
    if (f == "video/nal") {
        ++p->res->video_units;
        stamp(&p->res->video_first_ms, &p->res->video_last_ms, ts);
        if (p->ts_log) std::fprintf(p->ts_log, "v %lu\n", static_cast<unsigned long>(ts));
        // A unit starts with a 4-byte length, which puts the NAL header at d[4]; anything shorter
        // than 5 bytes holds no NAL unit.
        if (!p->write || len < 5) return 0;
        const int type = d[4] & 0x1F;
        // The dump starts at the first key frame, with the description's parameter sets.
        if (!p->started_video) {
            // Slices before the first IDR picture refer to frames that were not received, so they
            // are dropped. Parameter sets in the stream pass even earlier: SPS, PPS, IDR gives a
            // file with those two sets, then the description's sets, then the IDR slice.
            if (type != 5 && type != 7 && type != 8) return 0;
            if (type == 5) {
                p->started_video = true;
                if (!p->sps.empty() && !p->pps.empty()) {
                    p->video.annexb_unit(p->sps.data(), p->sps.size());
                    p->video.annexb_unit(p->pps.data(), p->pps.size());
                }
            }
        }
        p->video.annexb_unit(d + 4, len - 4);
        return 0;
    }
    if (f == "audio") {
        ++p->res->audio_frames;
        stamp(&p->res->audio_first_ms, &p->res->audio_last_ms, ts);
        if (p->ts_log) std::fprintf(p->ts_log, "a %lu\n", static_cast<unsigned long>(ts));
        if (p->write && p->have_aac)
            p->audio.adts_frame(d, len, p->aac.object_type, p->aac.sample_rate, p->aac.channels);
    }
    return 0;
}

// Answers requests to the server roles with -1, since this program only opens sessions of its own.
int on_req(rtsp_session *, len_str) {
    return -1;
}

// Copies the cause while the session can still be asked. The closed flag tells play and record to
// stop using the session pointer and not to destroy it.
int on_close(rtsp_session *s, len_str) {
    if (auto *p = static_cast<player *>(rtsp_session_get_ref(s))) {
        p->closed = true;
        p->cause = rtsp_session_close_cause(s);
    }
    return 0;
}

// What the error line says of a session's close cause.
std::string cause_text(uint32_t cause) {
    switch (cause) {
        case rtsp_close_unauthorized:
            return ": credentials refused";
        case rtsp_close_unreachable:
            return ": server unreachable";
        default:
            return "";
    }
}

int on_ctrl(rtsp_session *, const rtsp_ctrl *) {
    return 0;
}

rtsp_mod *make_module(const client_options &opt, int sessions) {
    rtsp_mod_params p{};
    p.udp_min = opt.udp_min;
    p.udp_max = opt.udp_max;
    // Leaves room for at least one session more than asked for: 1 gives 8, 8 gives 9, 20 gives 21.
    p.max_sessions = static_cast<uint64_t>(sessions < 8 ? 8 : sessions + 1);
    p.on_media_data_client_play = on_media;
    p.on_media_data_server_record = on_media;
    p.on_req_server_play = on_req;
    p.on_req_server_record = on_req;
    p.on_close_server_play = on_close;
    p.on_close_server_record = on_close;
    p.on_close_client_play = on_close;
    p.on_close_client_record = on_close;
    p.on_ctrl_server_play = on_ctrl;
    p.on_ctrl_client_record = on_ctrl;
    return rtsp_mod_create(&p);
}

// The slices point into the strings of opt instead of copying them, so opt must stay alive while
// the descriptor is in use. The flags say which fields are filled in; empty credentials leave
// their flag unset.
rtsp_session_desc session_desc(const client_options &opt, void *ref, const char *mode) {
    rtsp_session_desc d{};
    d.flags = rtsp_desc_url | rtsp_desc_ref;
    d.url = len_str_slice(opt.url.data(), opt.url.size());
    d.mode = len_str_of(mode);
    d.ref = ref;
    if (!opt.user.empty()) {
        d.flags |= rtsp_desc_user;
        d.user = len_str_slice(opt.user.data(), opt.user.size());
    }
    if (!opt.password.empty()) {
        d.flags |= rtsp_desc_password;
        d.password = len_str_slice(opt.password.data(), opt.password.size());
    }
    return d;
}

client_result play(const client_options &opt) {
    client_result res;
    rtsp_mod *mod = make_module(opt, opt.count);
    if (!mod) {
        res.error = "cannot create the RTSP module";
        return res;
    }
    std::vector<std::unique_ptr<player>> players;
    std::vector<rtsp_session *> sessions;
    for (int i = 0; i < opt.count; ++i) {
        auto p = std::make_unique<player>();
        p->res = &res;
        p->write = i == 0;
        if (p->write) {
            // A failed open does not return at once. The session is still created, the wait loop
            // is then skipped because the error is set, and the common cleanup below runs.
            if (!opt.video.empty() && !p->video.open(opt.video)) res.error = "cannot write " + opt.video;
            if (!opt.audio.empty() && !p->audio.open(opt.audio)) res.error = "cannot write " + opt.audio;
            if (!opt.ts_log.empty()) p->ts_log = std::fopen(opt.ts_log.c_str(), "w");
        }
        rtsp_session_desc d = session_desc(opt, p.get(), "play");
        rtsp_session *s = rtsp_session_create(mod, &d);
        // Breaking out before both push_back calls keeps sessions and players the same length,
        // which the cleanup by index relies on.
        if (!s) {
            res.error = "cannot open a session to " + opt.url;
            break;
        }
        sessions.push_back(s);
        players.push_back(std::move(p));
    }
    const int64_t t0 = now_ms();
    // Stays at -1 until some session has received media. Until then only the time-out applies;
    // afterwards the duration and idle limits do.
    int64_t first = -1;
    while (res.error.empty()) {
        rtsp_mod_wait(mod, 10);
        const int64_t now = now_ms();
        size_t open = 0;
        int64_t last = 0;
        for (auto &p : players) {
            open += !p->closed;
            if (p->last_media_ms > last) last = p->last_media_ms;
        }
        if (last && first < 0) first = now;
        if (first < 0) {
            // front() needs at least one player: the command line refuses counts below 1, and a
            // failed creation sets an error that keeps this loop from running.
            if (open == 0)
                res.error = "the session closed before any media" + cause_text(players.front()->cause);
            else if (now - t0 > opt.timeout_ms)
                res.error = "no media within the time-out";
            continue;
        }
        // Once media has arrived, a close by the other side is a normal end. A duration of 0 means
        // no limit. The idle limit looks at the newest media of all sessions, so one silent
        // session does not end the run while another still receives.
        if (open == 0) break;
        if (opt.duration_ms && now - first >= opt.duration_ms) break;
        if (now - last >= opt.idle_ms) break;
    }
    // Sessions that reported their close are skipped. The order matters: sessions go first, then
    // the module, and the logs are closed last because on_media writes to them.
    for (size_t i = 0; i < sessions.size(); ++i)
        if (!players[i]->closed) rtsp_session_destroy(sessions[i]);
    rtsp_mod_destroy(mod);
    for (auto &p : players)
        if (p->ts_log) std::fclose(p->ts_log);
    // Raw RTP packets alone are not enough; at least one whole NAL unit or audio frame must have
    // come out.
    res.ok = res.error.empty() && (res.video_units + res.audio_frames) > 0;
    if (res.error.empty() && !res.ok) res.error = "no media";
    return res;
}

std::string hex(const std::vector<uint8_t> &b) {
    std::string s;
    char t[3];
    for (uint8_t c : b) {
        std::snprintf(t, sizeof t, "%02x", c);
        s += t;
    }
    return s;
}

std::string base64(const std::vector<uint8_t> &b) {
    static const char *a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    // Packs three bytes into 24 bits and emits four characters, with '=' for each missing byte.
    // The bytes 67 42 give v = 0x674200, the indices 25, 52 and 8, and so "Z0I=".
    for (size_t i = 0; i < b.size(); i += 3) {
        const uint32_t v = (uint32_t{b[i]} << 16) | (i + 1 < b.size() ? uint32_t{b[i + 1]} << 8 : 0) |
                           (i + 2 < b.size() ? b[i + 2] : 0);
        s += a[(v >> 18) & 63];
        s += a[(v >> 12) & 63];
        s += i + 1 < b.size() ? a[(v >> 6) & 63] : '=';
        s += i + 2 < b.size() ? a[v & 63] : '=';
    }
    return s;
}

client_result record(const client_options &opt) {
    client_result res;
    std::vector<media_files::access_unit> video;
    media_files::adts_stream audio;
    std::vector<uint8_t> sps, pps;
    if (!opt.video.empty()) {
        video = media_files::read_annexb(opt.video, opt.fps);
        media_files::first_parameter_sets(media_files::split_annexb(media_files::read_all(opt.video)), &sps,
                                          &pps);
        // The SPS must have 4 bytes because bytes 1 to 3 are read for the profile-level-id below.
        if (video.empty() || sps.size() < 4 || pps.empty()) {
            res.error = "no H.264 with parameter sets in " + opt.video;
            return res;
        }
    }
    if (!opt.audio.empty() && !media_files::read_adts(opt.audio, &audio)) {
        res.error = "no ADTS frames in " + opt.audio;
        return res;
    }
    // Time stamps rise, so trimming from the back is enough. With 1000 ms at 25 fps, the unit at
    // 1000 goes and the one at 960 becomes the last.
    if (opt.duration_ms) {
        while (!video.empty() && static_cast<int64_t>(video.back().ts_ms) >= opt.duration_ms)
            video.pop_back();
        while (!audio.frames.empty() && static_cast<int64_t>(audio.frames.back().ts_ms) >= opt.duration_ms)
            audio.frames.pop_back();
    }
    std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=rtsp_client\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
    if (!video.empty()) {
        // Six hex digits and the terminator. These SPS bytes hold profile, constraint flags and
        // level: 67 42 C0 1E gives "42C01E".
        char pli[7];
        std::snprintf(pli, sizeof pli, "%02X%02X%02X", sps[1], sps[2], sps[3]);
        sdp +=
            "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 "
            "packetization-mode=1;profile-level-id=" +
            std::string(pli) + ";sprop-parameter-sets=" + base64(sps) + "," + base64(pps) +
            "\r\na=control:trackID=1\r\n";
    }
    if (!audio.frames.empty()) {
        // The sizes describe the AU header of the AAC-hbr mode, 13 bits of size and 3 of index, 16
        // bits together. The receiver needs config to decode, as the RTP payload has no ADTS
        // header to tell it.
        sdp += "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/" + std::to_string(audio.sample_rate) +
               "/" + std::to_string(audio.channels) +
               "\r\na=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
               "indexdeltalength=3;config=" +
               hex(audio.config) + "\r\na=control:trackID=2\r\n";
    }
    rtsp_mod *mod = make_module(opt, 1);
    if (!mod) {
        res.error = "cannot create the RTSP module";
        return res;
    }
    // Lives on the stack and is the session's reference, so every path below destroys the module
    // before returning.
    player p;
    p.res = &res;
    rtsp_session_desc d = session_desc(opt, &p, "record");
    d.flags |= rtsp_desc_sdp;
    d.sdp = len_str_slice(sdp.data(), sdp.size());
    rtsp_session *s = rtsp_session_create(mod, &d);
    if (!s) {
        rtsp_mod_destroy(mod);
        res.error = "cannot open a session to " + opt.url;
        return res;
    }
    const int64_t t0 = now_ms();
    // Testing closed first keeps the state query away from a session that has already closed.
    while (!p.closed && rtsp_session_get_state(s) != 3) {
        if (now_ms() - t0 > opt.timeout_ms) break;
        rtsp_mod_wait(mod, 10);
    }
    // The loop can end through a close, the time-out or the awaited state, so both conditions are
    // tested again.
    if (p.closed || rtsp_session_get_state(s) != 3) {
        res.error = p.closed ? "the session closed before recording" + cause_text(p.cause)
                             : "not recording within the time-out";
    } else {
        const int64_t start = now_ms();
        size_t vi = 0, ai = 0;
        const len_str vf = len_str_of("video"), af = len_str_of("audio");
        while (!p.closed && (vi < video.size() || ai < audio.frames.size())) {
            const int64_t t = now_ms() - start;
            // Sends everything due by now, so a late wake-up catches up: at t = 85 with 25 fps,
            // the units at 0, 40 and 80 have gone out. The index moves on even if a send fails;
            // the unit is then skipped, not retried, and missing from the count.
            while (vi < video.size() && static_cast<int64_t>(video[vi].ts_ms) <= t) {
                const auto &u = video[vi++];
                if (rtsp_session_send_media_data(s, u.units.data(), u.units.size(), u.ts_ms, &vf) == 0)
                    ++res.video_sent;
            }
            while (ai < audio.frames.size() && static_cast<int64_t>(audio.frames[ai].ts_ms) <= t) {
                const auto &f = audio.frames[ai++];
                if (rtsp_session_send_media_data(s, f.data.data(), f.data.size(), f.ts_ms, &af) == 0)
                    ++res.audio_sent;
            }
            rtsp_mod_wait(mod, 5);
        }
        // The module keeps running for linger_ms after the last send, before the session is
        // destroyed. A close during this time still counts as an error.
        const int64_t end = now_ms();
        while (!p.closed && now_ms() - end < opt.linger_ms) rtsp_mod_wait(mod, 10);
        if (p.closed) res.error = "the session closed while recording";
    }
    if (!p.closed) rtsp_session_destroy(s);
    rtsp_mod_destroy(mod);
    // Unlike play, this does not look at the counts: refused sends show only in video_sent and
    // audio_sent.
    res.ok = res.error.empty();
    return res;
}

}  // namespace

client_result run_client(const client_options &opt) {
    return opt.record ? record(opt) : play(opt);
}

}  // namespace rtsp_peer
