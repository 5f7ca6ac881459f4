// Records and internal routines of the RTSP module, shared by its sources, tests and fuzz targets.
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "mcore/http.h"
#include "mcore/net_ex.h"
#include "mcore/url.h"
#include "mmedia_format/audio_latm.h"
#include "mrtsp/rtp__packet.h"
#include "mrtsp/rtsp_session.h"
#include "msdp/sdp.h"

struct rtsp_rtp_channel;

// Kinds of socket record.
enum : uint32_t { rtsp_sock_rtsp = 0, rtsp_sock_rtp = 1, rtsp_sock_rtcp = 2 };

// Request kinds (last_req).
enum : uint32_t {
    rtsp_req_none = 1,
    rtsp_req_options = 2,
    rtsp_req_describe = 3,
    rtsp_req_announce = 4,
    rtsp_req_setup = 5,
    rtsp_req_play = 6,
    rtsp_req_record = 8,
    rtsp_req_teardown = 10,
};

// The session time-out of a server that names none in its Session header (seconds).
inline constexpr uint64_t rtsp_default_session_timeout = 60;

// Results of the byte paths besides 0 and -1.
enum : int {
    rtsp_err_memory = -2,
    rtsp_err_peer_closed = -4,
    rtsp_err_dead = -5,  // the session was closed during a callback
};

// One queued message or datagram; its bytes follow the record.
struct rtsp_packet {
    rtsp_packet *prev;
    rtsp_packet *next;
    uint64_t len;
    uint8_t *data;
    sockaddr_in dest;       // datagrams
    rtsp_session *session;  // whose queue bound it counts against
};

// A socket with its send queue and receive buffer. The listener's and the module's UDP records
// live in the module; the others are freed at the end of the event loop pass that closed them.
struct rtsp_sock {
    char tag[4];  // "rtsk" while open
    uint32_t kind;
    rtsp_mod *mod;
    rtsp_session *session;      // connections
    rtsp_rtp_channel *channel;  // a channel's own UDP sockets
    int64_t fd;
    uint64_t interest;  // poller flags asked for
    uint64_t send_counts;
    rtsp_packet *send_head;
    uint64_t send_offset;  // bytes of the first packet already sent
    uint8_t *recv_buf;
    uint64_t recv_cap;
    uint64_t consumed;
    uint64_t filled;
    rtsp_sock *grave_next;
};

// One method name of the peer's Public header; the name follows the record.
struct rtsp_public_method {
    rtsp_public_method *prev;
    rtsp_public_method *next;
    rtsp_session *session;
    uint64_t len;
    char *name;
};

// One media line of the session description.
struct rtsp_rtp_channel {
    rtsp_session *session;
    rtsp_rtp_channel *prev;
    rtsp_rtp_channel *next;
    char *control_url;
    uint64_t control_len;
    int64_t payload_type;  // -1 when the media line gives none
    uint64_t ts_base;
    uint64_t last_ts;
    uint64_t first_seq;
    uint64_t next_seq;
    uint64_t ssrc;
    uint32_t tcp;
    uint32_t media_kind;  // 0 video, 1 audio, 2 other
    rtp_packet *fua;
    int64_t rtp_id;  // interleaved ids, or the ports of the own pair
    int64_t rtcp_id;
    sockaddr_in rtp_peer;
    sockaddr_in rtcp_peer;
    rtsp_sock *rtp_sock;
    rtsp_sock *rtcp_sock;
    uint32_t setup;  // a SETUP for it was answered (server sessions send media only then)
    // From the media line: clock rate of its rtpmap, and for "mpeg4-generic" audio the AU-header
    // sizes of its fmtp.
    uint64_t clock_rate;
    uint32_t aac;
    uint32_t size_length;
    uint32_t index_length;
    uint32_t index_delta_length;
    // "MP4A-LATM" audio with its StreamMuxConfig in the fmtp (cpresent=0), and that configuration.
    uint32_t latm;
    aac_latm_config latm_config;
    // Audio the library takes: AAC as mpeg4-generic with an AudioSpecificConfig it reads and AU
    // headers it can split, or as LATM with a StreamMuxConfig it reads.
    uint32_t audio_taken;
    // Received time stamps unwrapped against the previous one; the RTP-Info rtptime of PLAY.
    uint32_t have_rx_ts;
    uint32_t last_rx_ts;
    int64_t ext_rx_ts;
    uint32_t has_rtptime;
    uint32_t rtptime;
    // The RTP-Info seq of PLAY, the first packet of what was asked for, until a packet at or after
    // it came: packets numbered shortly before it were sent before the PLAY (a server that sends a
    // shared media back to its start still had them on their way) and are not taken.
    uint32_t has_info_seq;
    uint16_t info_seq;
    // The track's first packet taken is the one its RTP-Info seq names: its stamp is the rtptime.
    uint32_t info_seq_met;
    // The unwrapped stamp that lies at 0 on the session's time line, once the first packet came:
    // from the rtptime, else from the sender's reports, else from when the packet came.
    int64_t anchor;
    uint32_t anchored;
    // The track's first RTCP sender report, its RTP time stamp and wall-clock time (NTP, ms);
    // sr_used once it has placed the track on the session's sender time line (the tracks placed
    // by RTP-Info keep their places against each other: their reports relate the others to them).
    uint32_t has_sr;
    uint32_t sr_used;
    uint32_t sr_rtp;
    uint64_t sr_ntp_ms;
    // The report came before the session's first packet; it was refused (the track keeps the
    // placement its first packet's arrival gave).
    uint32_t sr_early;
    uint32_t sr_refused;
    // The module time (ms) the packet being read came at, by the kernel's receive stamp of its
    // datagram (0: unknown, the time of the module's pass stands for it). A pass that handles
    // much takes long: a datagram that came meanwhile would seem to come only at the next.
    uint64_t rx_at;
    // The module time (ms) the track's latest packet came at, and the track's latest step forward
    // (clock units; 0: none yet). Its sender's stamps that step back far (a source sent back to an
    // earlier point) go on after its last on the time line: rx_step_seen is the session's step the
    // track has taken.
    uint64_t last_rx_at;
    int64_t last_rx_step;
    uint64_t rx_step_seen;
    // Sending: the time stamp (ms) of the last sample the owner had for this track, given also
    // before PLAY (the start of RTP-Info), the packets and payload octets sent, when the next
    // sender report is due (module ms; 0: the track has sent nothing yet) and how long after the
    // one before (ms; 0: none was sent yet).
    uint32_t has_seen;
    uint64_t seen_ms;
    // RTP packets passed on go out on the track's own numbering, as packets it makes itself: their
    // stamps from their media time, their sequence numbers moved by pass_seq_delta (set at the first
    // one passed on after a packet of the track's own, and again where the sender's numbering jumps
    // as a new sender's would), so that gaps in the sender's stay gaps.
    uint32_t passing;
    uint16_t pass_seq_delta;
    uint16_t pass_last_seq;  // the sender's number of the last packet passed on
    uint64_t packets_sent;
    uint64_t octets_sent;
    uint64_t sr_due;
    uint64_t sr_gap;
    // An AAC access unit fragmented over several packets (mpeg4-generic), or the AudioMuxElements
    // of packets up to the one with the marker (LATM; au_seq the last packet's sequence number).
    uint8_t *au_buf;
    uint64_t au_len;
    uint64_t au_need;
    uint64_t au_cap;
    uint32_t au_ts;
    uint16_t au_seq;
    uint32_t latm_skip;  // a fragment was lost: the rest of that element is not taken
    rtsp_rtp_channel *grave_next;
};

struct rtsp_session {
    char tag[8];  // "rtss    " while live
    rtsp_mod *mod;
    rtsp_session *prev;
    rtsp_session *next;
    rtsp_sock *conn;
    uint32_t type;
    uint32_t state;
    uint32_t last_req;
    void *ref;
    uint64_t closing;  // 1 destroyed by the owner (no on_close), 2 after a TEARDOWN
    uint64_t in_callback;
    uint64_t sdp_done;
    sockaddr_in peer;
    char session_id[256];
    uint64_t session_timeout;  // the ";timeout=" of the Session header, seconds; 0 none
    uint64_t last_active;
    uint64_t cseq;
    uint64_t rcseq;  // CSeq of the request being answered (server and client sessions alike)
    http_msg *msg;
    uint64_t msg_fed;      // bytes of the connection fed into msg
    uint64_t tunnel_role;  // 0 none, 1 GET half, 2 POST half
    rtsp_session *tunnel_peer;
    len_str cookie;
    // Base64 characters of a POST half waiting for the rest of their group of four.
    char b64_carry[4];
    uint32_t b64_counts;
    uint32_t b64_bad;  // its body held a character that is neither base64 nor white space
    rtsp_on_media_data_fn on_media_data;
    rtsp_on_req_fn on_req;
    rtsp_on_close_fn on_close;
    rtsp_on_ctrl_fn on_ctrl;
    rtsp_rtp_channel *video;
    rtsp_rtp_channel *audio;
    rtsp_public_method *publics;
    uint64_t public_counts;
    uint64_t options_state;
    url_info url_parts;
    char *url;
    uint64_t url_len;
    char *base_url;  // Content-Base of the DESCRIBE reply, or null
    uint64_t base_len;
    len_str user;
    len_str password;
    sdp_session *sdp;
    char *sdp_text;
    uint64_t sdp_len;
    uint64_t setup_counts;
    rtsp_rtp_channel *channels;
    uint64_t channel_counts;
    uint64_t started;
    uint64_t tcp_interleaved;
    // Send queue bound.
    uint64_t queued_bytes;
    uint32_t video_drop;  // 0 sending, 1 over the bound, 2 drained, waiting for a key frame
    uint32_t want_idr;    // ask the owner for a key frame on the next pass
    // Closing.
    uint32_t close_pending;  // close refused during a callback: close when it returns
    uint32_t in_close;
    // The last reply is queued: 1 close once it is sent and take no more input; 2 (a recording
    // ended by TEARDOWN) go on taking the media the client still sends until it closes, or until
    // linger_until once the reply is out.
    uint32_t close_after_send;
    uint64_t linger_until;
    // Accepted connections: when, in which event loop pass, the requests completed since and when
    // the last one was.
    uint32_t accepted;
    uint64_t accepted_at;
    uint64_t accept_pass;
    uint64_t requests;
    uint64_t last_request_at;
    // Receiving: the time line every track's stamps are put on. Until a sender report relates the
    // tracks, each starts at the time its first packet came on the session's receive clock: the
    // module time of the session's first packet (rx_base_now) is rx_base_ms on the line. Once a
    // placed track has a sender report, the senders' wall clock (NTP ms) plus sr_line is the line.
    uint32_t has_rx_base;
    uint64_t rx_base_now;
    int64_t rx_base_ms;
    uint32_t has_sr_line;
    uint32_t sr_line_early;  // the report that defined the line came before the first packet
    int64_t sr_line;
    // The line is that of the tracks placed by RTP-Info: one of them reported, so the tracks
    // placed otherwise are on the same line as they.
    uint32_t sr_line_info;
    // How far (ms) the tracks placed by RTP-Info moved later on the line, for those still to come.
    int64_t info_later_ms;
    // Receiving: the steps back of the senders' stamps so far, the module time (ms) of the latest
    // and how far (ms) its first track moved on the time line to go on after its last stamp; the
    // session's other tracks, whose stamps step back with it, move as far.
    uint64_t rx_steps;
    uint64_t rx_step_at;
    int64_t rx_step_ms;
    // Sending: the wall-clock time (us since 1970) at which the media time 0 of the session's
    // samples lies, fixed by the first sample sent; the sender reports of every track read it.
    uint32_t has_wall_base;
    // The PLAY reply gave each track's rtptime at media time 0, no sample having been seen: the
    // first sample sent moves every track's stamps so that its media time reads that rtptime.
    uint32_t info_unseen;
    int64_t wall_base_us;
    // Client sessions: replies received, the CSeq of the request whose reply is awaited (0 none),
    // and why the session closed (rtsp_close_*).
    uint64_t replies;
    uint64_t wait_cseq;
    uint32_t close_cause;
    // Credentials: the scheme sent (0 none, 1 Basic, 2 Digest), the 401 replies to the request in
    // progress, and the Digest challenge taken (realm, nonce, opaque, qop "auth", nonce count).
    uint32_t auth_scheme;
    uint32_t auth_refusals;
    uint32_t auth_stale_taken;
    uint32_t auth_qop;
    len_str auth_realm;
    len_str auth_nonce;
    len_str auth_opaque;
    uint64_t auth_nc;
    // Keep-alive of a playing or recording client session: when the next refresh is due (module
    // ms; 0 not scheduled), the CSeq of the refresh awaiting its reply (0 none) and of the one
    // before it, and when that was sent.
    uint64_t ka_due;
    uint32_t ka_options;  // GET_PARAMETER was refused: OPTIONS from then on
    uint64_t ka_cseq;
    uint64_t ka_prev_cseq;
    uint64_t ka_sent_at;
    // A server session's peer named itself in a User-Agent header: another program than ours
    // (which sends none), that knows no CTRL; it is sent no CTRL, nor the OPTIONS that probes for it
    // (1; 2 once that was logged).
    uint32_t peer_named;
};

struct rtsp_mod {
    char tag[8];  // "rtsm    "
    int64_t poll;
    uint64_t max_sessions;
    netx_event *events;
    // Steady ms (a wall clock set by its time service moves no deadline): the module's making
    // and the current pass.
    uint64_t created;
    uint64_t now;
    uint64_t timeout_ms;
    std::mutex lock;
    uint32_t bind_ip;
    int64_t listen_fd;
    uint64_t port;
    int64_t rtp_fd;
    uint64_t rtp_port;
    int64_t rtcp_fd;
    uint64_t rtcp_port;
    rtsp_sock listen_sock;
    rtsp_sock rtp_sock;
    rtsp_sock rtcp_sock;
    rtsp_session *sessions;
    uint64_t free_counts;
    rtsp_session *free_ring;
    uint64_t active_counts;
    rtsp_session *active_ring;  // least recently active first
    rtp_port_range range;
    rtsp_mod_params params;
    void *ref;
    // Event loop pass in progress (callbacks may release the lock inside it): sessions closed now
    // join the free ring at its end.
    uint32_t in_pass;
    rtsp_session *dead;  // closed in this pass, linked by next
    rtsp_sock *grave_socks;
    rtsp_rtp_channel *grave_channels;
    uint64_t max_queue_bytes;
    // Accepting: the pass counter, and a listener left unread while every session that a
    // newcomer could replace is too young to be replaced (until then, or until a record frees).
    uint64_t pass_no;
    // Start (monotonic clock, us) of the last pass when its events were all of connections, else
    // 0: the next wait begins no sooner than k_pass_gap_us after it (see rtsp_mod_wait).
    uint64_t paced_pass_us;
    uint32_t listen_paused;
    uint64_t listen_resume_at;
    // The packets of the sample being sent (under the mutex).
    uint8_t *batch;
    uint64_t batch_cap;
};

// The RTP clock rate of a track: its rtpmap's, else 90 kHz for video and 16 kHz for audio.
inline uint64_t rtsp__clock_of(const rtsp_rtp_channel *c) {
    return c->clock_rate ? c->clock_rate : (c->media_kind == 0 ? 90000 : 16000);
}
// The RTP time stamp of a track at media time `ts_ms` (what the track's packets carry): from the
// track's random base on. (A stamp of 0 at the start of the media made an RTP-Info "rtptime=0",
// which some players take for no rtptime at all; they then line each track up by its first packet.)
inline uint32_t rtsp__rtp_time(const rtsp_rtp_channel *c, uint64_t ts_ms) {
    return static_cast<uint32_t>(c->ts_base + ts_ms * rtsp__clock_of(c) / 1000);
}

// ---- rtsp_session.cpp ----

bool rtsp__session_alive(const rtsp_session *s);
// Bytes from the system's random source (session ids, SSRC, first sequence numbers and stamps).
void rtsp__random(void *out, uint64_t len);
// A track's SSRC, first sequence number and time stamp base, drawn at random.
void rtsp__random_stream(rtsp_rtp_channel *c);
// Marks activity: last active = now, the session moves to the tail of the active ring.
void rtsp__touch(rtsp_session *s);
int rtsp__close_session(rtsp_session *s);
rtsp_rtp_channel *rtsp__rtp_channel_create(rtsp_session *s);
void rtsp__rtp_channel_destroy(rtsp_rtp_channel *c);
int rtsp__set_sdp(rtsp_session *s, const char *text, uint64_t len);
// Callbacks with the mutex released and the in-callback count raised. Results: the callback's,
// or rtsp_err_dead when the session was closed meanwhile.
int rtsp__call_on_media_data(rtsp_session *s, const uint8_t *data, uint64_t len, uint64_t ts_ms,
                             const char *format);
int rtsp__call_on_ctrl(rtsp_session *s, const char *method, uint64_t method_len, const char *params,
                       uint64_t params_len);
int rtsp__call_on_req(rtsp_session *s, len_str path);
// Framing of received connection bytes (the receive path after recv): 0, or negative to close.
int rtsp__on_tcp_recv_bytes(rtsp_session *s);
// Test and fuzz seam: takes `len` bytes as if received on the session's connection; the result
// of the framing (negative: the session would be closed, and is).
int rtsp__session_feed(rtsp_session *s, const uint8_t *data, uint64_t len);
// A client session over an existing connected socket (tests, fuzzing); as rtsp_session_create.
rtsp_session *rtsp__session_create_on_fd(rtsp_mod *mod, const rtsp_session_desc *desc, int64_t fd,
                                         const sockaddr_in *peer);
// A server session over an accepted socket (tests, fuzzing), as the listener makes them; null when
// the pool is full (the socket is closed then).
rtsp_session *rtsp__session_accept_fd(rtsp_mod *mod, int64_t fd, const sockaddr_in *peer);
// The message a request handler reads: the session's own, or for the GET half of a tunnel the
// complete request parsed on its POST half.
http_msg *rtsp__msg(rtsp_session *s);
// Whether the session's connection has bytes queued that are not sent yet.
bool rtsp__has_output(const rtsp_session *s);
void rtsp__on_rtp_recv_data(rtsp_rtp_channel *c, uint8_t *packet, uint64_t len);
int rtsp__on_rtp_video_out(rtsp_session *s, uint8_t *packet, uint64_t len, uint64_t errind);
int rtsp_on_rtp_interleaved_data(rtsp_session *s, uint8_t *frame, uint64_t len);
// An RTCP packet (compound or not) received for a channel: its first sender report places the
// channel's time stamps on the session's time line, unless no sender could mean it (NTP 0, an
// rtptime far from the track's packets, a step of more than 10 s from the senders' line): such a
// report is refused with a warning and the track keeps its place.
void rtsp__on_rtcp_recv_data(rtsp_rtp_channel *c, const uint8_t *packet, uint64_t len);
// Sets the poller interest of a socket (registers it when not yet); 0 / -1.
int rtsp__sock_interest(rtsp_sock *k, uint64_t flags);

// ---- rtsp_on_msg.cpp ----

int rtsp__req_options(rtsp_session *s);
int rtsp__req_describe(rtsp_session *s);
int rtsp__req_announce(rtsp_session *s);
int rtsp__req_setup(rtsp_session *s, rtsp_rtp_channel *c);
int rtsp__req_play(rtsp_session *s);
int rtsp__req_record(rtsp_session *s);
int rtsp__req_ctrl(rtsp_session *s, const len_str *method, const len_str *params);
// The refresh of a playing or recording client session: GET_PARAMETER when the server's Public
// lists it, else OPTIONS, with the Session header. 0 / negative.
int rtsp__req_keepalive(rtsp_session *s);
// When a refresh of the client session is due: half the server's session time-out after `from`.
uint64_t rtsp__keepalive_interval_ms(const rtsp_session *s);
// The Digest response (RFC 7616 / 2617, MD5): with qop "auth" when `nc` (8 hexadecimal digits)
// is given, with `cnonce`; without qop when `nc` is empty.
std::string rtsp__digest_response(const std::string &user, const std::string &realm,
                                  const std::string &password, const std::string &method,
                                  const std::string &uri, const std::string &nonce, const std::string &nc,
                                  const std::string &cnonce);
// The Authorization header line of a request (with its CRLF), empty without credentials.
std::string rtsp__auth_line(rtsp_session *s, const char *method, const char *uri);
// A 401 reply to the session's last request: 0 when the request went again with the answer to
// the challenge, -1 when the credentials are refused (the session's close cause is set).
int rtsp__on_unauthorized(rtsp_session *s, bool keepalive);
// A sender report with the session's CNAME for a sending track whose packet of media time `ts_ms`
// carries `rtp_ts`, queued on the track's RTCP path. 0 / negative.
int rtsp__send_sender_report(rtsp_rtp_channel *c, uint32_t rtp_ts, uint64_t ts_ms);
int rtsp__on_response(rtsp_session *s);
// A complete message of the session: a request to the method table, a 200 reply to the handler
// of the last request; 0, or negative to close the session.
int rtsp__on_rtsp_msg_data(rtsp_session *s);
// 0 a request, 1 a reply to the last request (status in *status), -1 neither.
int rtsp__valid_response_msg(rtsp_session *s, uint64_t *status);
int rtsp__on_request(rtsp_session *s);
int rtsp__parse_public_field(const len_str *value, rtsp_session *s);
int rtsp__check_support_method(rtsp_session *s, const len_str *method);
void rtsp__free_public_list(rtsp_session *s);
int rtsp__on_sdp(rtsp_session *s);
// For an audio track the library does not take: its payload named ("97 MP4A-LATM/44100/2
// cpresent=1", "0" without an rtpmap) into `out` and true; false for a track it takes.
bool rtsp__audio_refused(const rtsp_session *s, const rtsp_rtp_channel *c, char *out, uint64_t size);
int rtsp__add_rtsp_package(rtsp_session *s, const void *data, uint64_t len);
// kind 1 RTP, 2 RTCP; `media` 1 video, 2 audio, 0 other (what the queue bound may drop).
int rtsp__add_rtp_package(rtsp_rtp_channel *c, const uint8_t *data, uint64_t len, int kind);
int rtsp__add_channel_sock(rtsp_mod *mod, rtsp_rtp_channel *c);
int rtsp__send_status_reply(rtsp_session *s, int64_t code, const char *body);
int rtsp__send_describe_reply(rtsp_session *s);
int rtsp__send_setup_reply(rtsp_session *s, rtsp_rtp_channel *c);
int rtsp__send_play_reply(rtsp_session *s);
int rtsp__send_record_reply(rtsp_session *s);
int rtsp__send_get_reply(rtsp_session *s);
// Tunnel binding of a connection's first message once its header is complete (the receive path
// calls it): 0 nothing to do or bound as a GET half, 1 bound as a POST half (the message is
// done with: its header bytes are consumed and what follows is base64), negative to refuse.
int rtsp__tunnel_bind(rtsp_session *s);
// Decodes base64 text of a POST half in groups of four characters (a group's padding ends only
// that group; line breaks and blanks are skipped; any other character outside the alphabet marks
// the body not base64 and ends the decoding), the last incomplete group kept for the next call. `out` holds
// at least (carried + len) / 4 * 3 bytes. The bytes written.
uint64_t rtsp__tunnel_decode(rtsp_session *s, const uint8_t *in, uint64_t len, uint8_t *out);
// Text of a status code ("OK", ...) or null.
const char *rtsp__reason(int64_t code);
// A new NUL-terminated text formatted to its size; null on failure. Free with free().
char *rtsp__format(uint64_t *len, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// A request method and its handler; a request whose method is not in the table is answered 405
// (the connection stays).
typedef int (*rtsp_method_fn)(rtsp_session *s);
struct rtsp_method_entry {
    const char *name;
    uint64_t len;
    rtsp_method_fn handler;
};
extern const rtsp_method_entry rtsp__method_table[];
extern const uint64_t rtsp__method_counts;
