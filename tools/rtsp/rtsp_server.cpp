/*
 * Serves preloaded H.264 and AAC files to players and writes published streams to disk, all
 * through callbacks of one RTSP module. load parses the files into shared vectors and one session
 * description; start then creates the module and attaches the server state to it. run alternates
 * between letting the module work, which fires the callbacks, and sending each started player the
 * units that are due. Each accepted session owns a binding, reached through the session's ref.
 * Closing only marks the binding, and run frees it later.
 */
#include "tools/rtsp/rtsp_server.h"

#include <cstdio>
#include <list>
#include <memory>
#include <vector>

#include "mcore/mtime.h"
#include "mmedia_format/audio_aac.h"
#include "mrtsp/rtsp_session.h"
#include "msdp/sdp.h"
#include "tools/rtsp/media_files.h"

namespace rtsp_peer {

namespace {

int64_t now_ms() {
    return static_cast<int64_t>(mtime_tick_ms());
}

// Something bound to a session: a player of the files or a recording.
struct binding {
    // Besides letting the list delete derived objects, a virtual member is what allows
    // dynamic_cast to tell a player from a recording.
    virtual ~binding() = default;
    // Set by on_close; the object stays in the list until run calls forget_closed.
    bool closed = false;
};

// One viewer's position in the shared file data. video and audio index the next unit to send in
// the current loop, so players don't disturb each other.
struct player : binding {
    rtsp_session *session = nullptr;
    bool started = false;
    // Clock reading when playback started; it corresponds to time stamp 0 of the first loop.
    int64_t t0 = 0;
    uint64_t loop = 0;  // loops done
    size_t video = 0, audio = 0;
};

// Output files of one publisher, plus what its description said about the codecs. The description
// is read when the first media arrives, not when the session is accepted.
struct recording : binding {
    media_files::writer video, audio;
    bool described = false, video_started = false;
    std::vector<uint8_t> sps, pps;
    aac_config_info aac{};
    bool have_aac = false;
};

// A published path as a file name: letters, digits, "-", "_" and "." kept, the rest "_".
std::string file_name(const std::string &path) {
    std::string out;
    for (char c : path) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '_' || c == '.';
        // Leading slashes and dots are dropped, so a name can't begin with "..": "/../cam 1" gives
        // "cam_1", and "/" alone leaves nothing and becomes "stream".
        if (out.empty() && (c == '/' || c == '.')) continue;
        out += keep ? c : '_';
    }
    return out.empty() ? "stream" : out;
}

}  // namespace

struct server::impl {
    server_options opt;
    server_stats stats;
    rtsp_mod *mod = nullptr;
    std::vector<media_files::access_unit> video;
    media_files::adts_stream audio;
    std::vector<media_files::adts_frame> audio_loop;  // the frames that end within one loop
    // Length of one pass through the files, set by the video when there is one and otherwise by
    // the audio. Zero means nothing is loaded, and pace and next_due then do nothing.
    int64_t loop_ms = 0;
    std::string sdp;
    std::list<std::unique_ptr<binding>> bindings;

    // The callbacks are static, so they find the server through the module's ref, which start
    // sets.
    static impl *of(rtsp_session *s) {
        return static_cast<impl *>(rtsp_mod_get_ref(rtsp_session_get_mod(s)));
    }

    bool load(std::string *error);
    void pace(player &p, int64_t now);
    // When the player's next unit is due (steady milliseconds); -1 for none.
    int64_t next_due(const player &p) const;
    void forget_closed();

    static int on_req_play(rtsp_session *s, len_str path);
    static int on_req_record(rtsp_session *s, len_str path);
    static int on_close(rtsp_session *s, len_str url);
    static int on_ctrl(rtsp_session *s, const rtsp_ctrl *c);
    static int on_media(rtsp_session *s, const uint8_t *d, uint64_t len, uint64_t ts, len_str format);
};

bool server::impl::load(std::string *error) {
    std::vector<uint8_t> sps, pps;
    if (!opt.video.empty()) {
        video = media_files::read_annexb(opt.video, opt.fps);
        media_files::first_parameter_sets(media_files::split_annexb(media_files::read_all(opt.video)), &sps,
                                          &pps);
        if (video.empty() || sps.size() < 4 || pps.empty()) {
            *error = "no H.264 with parameter sets in " + opt.video;
            return false;
        }
        // Rounded to the nearest millisecond: 300 frames at 29.97 fps give 10010.
        loop_ms = static_cast<int64_t>(static_cast<double>(video.size()) * 1000.0 / opt.fps + 0.5);
    }
    if (!opt.audio.empty()) {
        if (!media_files::read_adts(opt.audio, &audio)) {
            *error = "no ADTS frames in " + opt.audio;
            return false;
        }
        // An AAC frame holds 1024 samples, so at 16000 Hz it lasts 64 ms; at 48000 Hz the division
        // truncates to 21.
        const int64_t frame_ms =
            1024 * 1000 / static_cast<int64_t>(audio.sample_rate ? audio.sample_rate : 1);
        if (!loop_ms) loop_ms = static_cast<int64_t>(audio.frames.back().ts_ms) + frame_ms;
        // Audio running past the loop's end is left out, or it would overlap the start of the next
        // loop. With a 10000 ms loop and 64 ms frames, the last frame kept starts at 9936 or
        // earlier.
        for (auto &f : audio.frames)
            if (static_cast<int64_t>(f.ts_ms) + frame_ms <= loop_ms) audio_loop.push_back(f);
    }
    // sdp stays empty here, which on_req_play takes as nothing to serve.
    if (video.empty() && audio_loop.empty()) return true;  // a recording server only
    static const char k_origin[] = "- 0 0 IN IP4 0.0.0.0";
    static const char k_name[] = "rtsp_serve";
    // The descriptor only points at the parameter sets and the audio configuration, so they must
    // outlive the sdp_h264_create call.
    sdp_h264_desc d{};
    d.origin = k_origin;
    d.origin_len = sizeof k_origin - 1;
    d.name = k_name;
    d.name_len = sizeof k_name - 1;
    d.sps = sps.data();
    d.sps_len = sps.size();
    d.pps = pps.data();
    d.pps_len = pps.size();
    d.frame_rate = static_cast<int64_t>(opt.fps + 0.5);
    d.video_payload_type = 96;
    d.config = audio.config.data();
    d.config_len = audio_loop.empty() ? 0 : audio.config.size();
    d.audio_payload_type = 97;
    char *text = nullptr;
    uint64_t len = 0;
    if (sdp_h264_create(&d, &text, &len) != 0) {
        *error = "cannot describe the files";
        return false;
    }
    // Copied first, because the text is released on the next line.
    sdp.assign(text, len);
    sdp_h264_destroy(text);
    // The description names 16 kHz mono: the file's own rate and channels in their place.
    const std::string generic = "mpeg4-generic/16000/1";
    const size_t at = sdp.find(generic);
    if (at != std::string::npos && !audio_loop.empty())
        sdp.replace(
            at, generic.size(),
            "mpeg4-generic/" + std::to_string(audio.sample_rate) + "/" + std::to_string(audio.channels));
    return true;
}

// Hands the player every unit that is due by now.
void server::impl::pace(player &p, int64_t now) {
    if (!p.started || p.closed || loop_ms <= 0) return;
    // Elapsed play time. With loop_ms 10000, a unit stamped 40 in loop 2 is due at 20040 and is
    // sent with that stamp, so stamps keep rising across loops.
    const int64_t t = now - p.t0;
    static const len_str vf = len_str_of("video"), af = len_str_of("audio");
    // At most four loops are handled per call, which bounds the work after a long delay or with
    // very short files; the next call carries on from there.
    for (int guard = 0; guard < 4; ++guard) {
        const int64_t base = static_cast<int64_t>(p.loop) * loop_ms;
        while (p.video < video.size() && base + static_cast<int64_t>(video[p.video].ts_ms) <= t) {
            // The index advances before the result is known: a unit that fails to send is skipped,
            // not retried, and isn't counted.
            const auto &u = video[p.video++];
            if (rtsp_session_send_media_data(p.session, u.units.data(), u.units.size(),
                                             static_cast<uint64_t>(base) + u.ts_ms, &vf) == 0)
                ++stats.video_sent;
        }
        while (p.audio < audio_loop.size() && base + static_cast<int64_t>(audio_loop[p.audio].ts_ms) <= t) {
            const auto &f = audio_loop[p.audio++];
            if (rtsp_session_send_media_data(p.session, f.data.data(), f.data.size(),
                                             static_cast<uint64_t>(base) + f.ts_ms, &af) == 0)
                ++stats.audio_sent;
        }
        // A new loop needs both tracks finished and the full loop time elapsed. At 25 fps the last
        // frame of a 10000 ms loop leaves at 9960, and the restart waits for 10000.
        if (p.video < video.size() || p.audio < audio_loop.size() || !opt.loop || t < base + loop_ms) return;
        ++p.loop;
        p.video = p.audio = 0;
    }
}

int64_t server::impl::next_due(const player &p) const {
    if (!p.started || p.closed || loop_ms <= 0) return -1;
    const int64_t base = p.t0 + static_cast<int64_t>(p.loop) * loop_ms;
    int64_t due = -1;
    if (p.video < video.size()) due = base + static_cast<int64_t>(video[p.video].ts_ms);
    // The earlier of the two tracks decides.
    if (p.audio < audio_loop.size()) {
        const int64_t a = base + static_cast<int64_t>(audio_loop[p.audio].ts_ms);
        if (due < 0 || a < due) due = a;
    }
    if (due < 0 && opt.loop) due = base + loop_ms;  // the next loop
    return due;
}

// Must run outside any iteration over bindings, since erasing destroys the element.
void server::impl::forget_closed() {
    for (auto it = bindings.begin(); it != bindings.end();)
        it = (*it)->closed ? bindings.erase(it) : std::next(it);
}

int server::impl::on_req_play(rtsp_session *s, len_str) {
    impl *d = of(s);
    if (d->sdp.empty()) return rtsp_req_not_found;  // nothing to serve
    auto p = std::make_unique<player>();
    p->session = s;
    // The raw pointer stays valid after the move below, because only ownership changes hands and
    // the object stays where it is on the heap.
    rtsp_session_set_ref(s, p.get());
    d->bindings.push_back(std::move(p));
    ++d->stats.players;
    rtsp_session_desc desc{};
    desc.flags = rtsp_desc_sdp;
    desc.sdp = len_str_slice(d->sdp.data(), d->sdp.size());
    return rtsp_session_update(s, &desc);
}

int server::impl::on_req_record(rtsp_session *s, len_str path) {
    impl *d = of(s);
    if (d->opt.record.empty()) return -1;
    auto r = std::make_unique<recording>();
    const std::string base = d->opt.record + "/" + file_name(std::string(path.data, path.len));
    // Both files are opened even if one kind of media never arrives. On failure nothing has been
    // attached to the session or counted yet.
    if (!r->video.open(base + ".h264") || !r->audio.open(base + ".aac")) return -1;
    rtsp_session_set_ref(s, r.get());
    d->bindings.push_back(std::move(r));
    ++d->stats.publishers;
    return 0;
}

int server::impl::on_close(rtsp_session *s, len_str) {
    impl *d = of(s);
    auto *b = static_cast<binding *>(rtsp_session_get_ref(s));
    // A session without a binding, such as one refused at the request, isn't counted as a close.
    if (!b) return 0;
    b->closed = true;
    // Files are closed now instead of when the binding is freed, so they are complete once the
    // session ends.
    if (auto *r = dynamic_cast<recording *>(b)) {
        r->video.close();
        r->audio.close();
    }
    ++d->stats.closes;
    return 0;
}

// A PLAY starts the player's files from their beginning; later key-frame requests need nothing
// (the file has its key frames).
int server::impl::on_ctrl(rtsp_session *s, const rtsp_ctrl *) {
    auto *p = dynamic_cast<player *>(static_cast<binding *>(rtsp_session_get_ref(s)));
    if (p && !p->started) {
        p->started = true;
        // Counting from here, not from on_req_play, keeps the time spent on session setup from
        // making the first units overdue.
        p->t0 = now_ms();
        std::printf("playing %lu\n", static_cast<unsigned long>(++of(s)->stats.playing));
        std::fflush(stdout);
    }
    return 0;
}

int server::impl::on_media(rtsp_session *s, const uint8_t *data, uint64_t len, uint64_t, len_str format) {
    impl *d = of(s);
    auto *r = dynamic_cast<recording *>(static_cast<binding *>(rtsp_session_get_ref(s)));
    if (!r) return 0;
    if (!r->described) {
        // Set before parsing, so a description that can't be read isn't tried again for every
        // unit.
        r->described = true;
        len_str text{};
        if (rtsp_session_get_sdp(s, &text) == 0) {
            uint64_t sl = 0, pl = 0, cl = 0;
            uint8_t sps[SDP_H264_PARAM_SET_MAX], pps[SDP_H264_PARAM_SET_MAX], cfg[SDP_AAC_CONFIG_MAX];
            // A sound-only session has no parameter sets to look for.
            if (media_files::describes_video(text.data, text.len) &&
                get_sps_pps(text.data, text.len, &sl, sps, &pl, pps) == 0) {
                r->sps.assign(sps, sps + sl);
                r->pps.assign(pps, pps + pl);
            }
            // Without a decoded configuration, audio units are dropped: the ADTS header needs its
            // object type, rate and channels.
            if (get_audio_config(text.data, text.len, &cl, cfg) == 0 &&
                mfmt_audio_aac_config_decode(cfg, cl, &r->aac) == 0)
                r->have_aac = true;
        }
    }
    const std::string f(format.data, format.len);
    if (f == "video/nal" && len > 4) {
        // The NAL header follows a 4-byte prefix, and its low five bits are the type: 0x65 gives 5
        // (IDR slice), 0x67 gives 7 (SPS).
        const int type = data[4] & 0x1F;
        // The recording starts at the first key frame, behind the description's parameter sets
        // unless the stream carries its own.
        if (!r->video_started) {
            if (type != 5 && type != 7) return 0;
            r->video_started = true;
            // A start on type 7 means the stream brings its own parameter sets, so the stored ones
            // aren't written.
            if (type == 5 && !r->sps.empty() && !r->pps.empty()) {
                r->video.annexb_unit(r->sps.data(), r->sps.size());
                r->video.annexb_unit(r->pps.data(), r->pps.size());
            }
        }
        r->video.annexb_unit(data + 4, len - 4);
        ++d->stats.video_received;
    } else if (f == "audio" && r->have_aac) {
        r->audio.adts_frame(data, len, r->aac.object_type, r->aac.sample_rate, r->aac.channels);
        ++d->stats.audio_received;
    }
    return 0;
}

server::server() : d_(new impl) {}

server::~server() {
    // The module goes first, since its ref points to the state deleted next.
    if (d_->mod) rtsp_mod_destroy(d_->mod);
    delete d_;
}

bool server::start(const server_options &opt) {
    d_->opt = opt;
    // Loading comes before the module is created, so unusable files fail without opening the port.
    if (!d_->load(&error)) return false;
    rtsp_mod_params p{};
    p.udp_min = opt.udp_min;
    p.udp_max = opt.udp_max;
    p.port = opt.port;
    p.max_sessions = opt.max_sessions;
    p.on_media_data_client_play = impl::on_media;
    p.on_media_data_server_record = impl::on_media;
    p.on_req_server_play = impl::on_req_play;
    p.on_req_server_record = impl::on_req_record;
    p.on_close_server_play = impl::on_close;
    p.on_close_server_record = impl::on_close;
    p.on_close_client_play = impl::on_close;
    p.on_close_client_record = impl::on_close;
    p.on_ctrl_server_play = impl::on_ctrl;
    d_->mod = rtsp_mod_create(&p);
    if (!d_->mod) {
        error = "cannot create the RTSP module";
        return false;
    }
    // Needed before run drives the module, as every callback goes through this ref.
    rtsp_mod_set_ref(d_->mod, d_);
    running_ = true;
    return true;
}

void server::run() {
    const int64_t t0 = now_ms();
    int64_t wait = 20;
    while (running_) {
        // Callbacks and pacing share this thread, so the bindings need no lock.
        rtsp_mod_wait(d_->mod, static_cast<uint64_t>(wait));
        const int64_t now = now_ms();
        // The module is waited on until the next unit of any player is due, 10 to 20 ms: units
        // leave up to 10 ms late, the wake-ups stay few whatever the number of players (each
        // wait polls every connection).
        int64_t next = now + 20;
        for (auto &b : d_->bindings)
            if (auto *p = dynamic_cast<player *>(b.get())) {
                d_->pace(*p, now);
                const int64_t due = d_->next_due(*p);
                if (due >= 0 && due < next) next = due;
            }
        d_->forget_closed();
        if (d_->opt.duration_ms && now - t0 >= d_->opt.duration_ms) break;
        // A unit due in 3 ms, or already overdue, gives a wait of 10; one due in 14 gives 14; none
        // gives 20.
        wait = next - now < 10 ? 10 : next - now;
    }
}

// The counters are plain integers changed while run is active, so another thread should read them
// only after run has returned.
const server_stats &server::stats() const {
    return d_->stats;
}

}  // namespace rtsp_peer
