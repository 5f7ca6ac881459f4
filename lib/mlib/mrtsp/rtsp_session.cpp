// The RTSP module: sessions, the event loop with its inactivity time-out, the byte paths of the
// connections (framing of messages and interleaved frames, send queues), UDP receive, and the
// media path (samples to RTP, RTP to media callbacks).
#include <arpa/inet.h>
#include <poll.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/random.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "mcore/mtime.h"
#include "mcore/printf_ex.h"
#include "mrtsp/rtsp_internal.h"

PRINTF_EX_MODULE("lib.mlib.mrtsp.rtsp_session")

namespace {

constexpr char k_mod_tag[8] = {'r', 't', 's', 'm', ' ', ' ', ' ', ' '};
constexpr char k_session_tag[8] = {'r', 't', 's', 's', ' ', ' ', ' ', ' '};
constexpr char k_sock_tag[4] = {'r', 't', 's', 'k'};

constexpr uint64_t k_default_sessions = 48;
constexpr uint64_t k_events_per_session = 5;
constexpr uint64_t k_session_timeout_ms = 30000;
// An accepted connection completes its first request within this time or is closed.
constexpr uint64_t k_first_request_ms = 10000;
// With the pool full, a connection that has completed no request for this long makes way for a
// newcomer (a client's first request comes at once; idle and slow senders go first).
constexpr uint64_t k_replace_after_ms = 100;
// With the pool full, a connection that completed requests but holds no playing or recording
// session makes way once its last request is this old (a client that keeps a slot with a byte now
// and then, and never plays).
constexpr uint64_t k_replace_idle_ms = 10000;
// A recording ended by TEARDOWN takes what its client still sends for this long after the reply.
constexpr uint64_t k_record_linger_ms = 1000;
// How far (ms) a track's first packet may lie from the RTP-Info rtptime of PLAY for that rtptime
// to be taken as the start of the track's time.
constexpr int64_t k_rtptime_reach_ms = 10000;
// How far (ms) the packet an RTP-Info seq names may lie from its rtptime: the two describe one
// packet. Farther, the server told a position it did not play from (a shared media that skipped
// the seek asked for): the rtptime is not taken.
constexpr int64_t k_rtptime_own_packet_ms = 1000;
// How far (ms) a sender report may lie from its track's packets, or step a track from where it
// stands, and still be believed: a sender's clocks do not drift that far, nor do its packets lag.
constexpr int64_t k_report_reach_ms = 10000;
// How far (ms) a track's stamps may step back and still be its sender's own order (pictures sent
// ahead of those they are predicted from, datagrams overtaking one another): a step further back
// is its sender's time line going back.
constexpr int64_t k_step_back_ms = 500;
// A step back of a session's other tracks this soon (ms) after its first track's is the same one.
constexpr uint64_t k_step_together_ms = 5000;
// How many packets before its RTP-Info seq a track's first packets may be numbered and be left
// out as sent before the PLAY (farther, the seq is taken for wrong and the packets are taken).
constexpr int k_before_play_packets = 1000;
constexpr uint64_t k_default_queue_bytes = 4u << 20;
constexpr uint64_t k_conn_buf_first = 8192;
// One interleaved frame: "$", the channel, a 16-bit length and that many bytes.
constexpr uint64_t k_conn_buf_max = 4 + 65535;
// A message (header and body) taken from a peer.
constexpr uint64_t k_max_message = 65536;
constexpr uint64_t k_rtp_buf = 16384;
constexpr uint64_t k_rtcp_buf = 1024;
// Datagrams read for one readable event before the others get their turn.
constexpr int k_datagrams_per_event = 64;
constexpr int k_reads_per_event = 16;
// Least time (us) from the start of a pass that only served connections to the next wait. A
// sender over a connection (RTP interleaved) sends each packet on its own, and a pass for each
// would wake the loop a thousand times a second for a few cameras; after the pause a pass takes
// what every connection brought meanwhile (TCP holds it, and slows its sender when it must).
// Datagram sockets, whose buffers may overflow while the loop sleeps, and the listener end the
// pacing: a pass that served any of them is followed by the wait at once.
constexpr uint64_t k_pass_gap_us = 10000;

uint64_t mono_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

bool mod_ok(const rtsp_mod *m) {
    return m && memcmp(m->tag, k_mod_tag, sizeof k_mod_tag) == 0;
}
bool sock_ok(const rtsp_sock *k) {
    return k && memcmp(k->tag, k_sock_tag, sizeof k_sock_tag) == 0;
}

inline uint16_t rd16(const uint8_t *p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t rd32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

const char *url_of(const rtsp_session *s) {
    return s && s->url ? s->url : "";
}

// ---- rings ----

void ring_add(rtsp_session **head, uint64_t *counts, rtsp_session *s) {
    if (!*head) {
        s->prev = s->next = s;
        *head = s;
    } else {
        rtsp_session *tail = (*head)->prev;
        s->prev = tail;
        s->next = *head;
        tail->next = s;
        (*head)->prev = s;
    }
    ++*counts;
}

void ring_del(rtsp_session **head, uint64_t *counts, rtsp_session *s) {
    if (s->next == s) {
        *head = nullptr;
    } else {
        s->prev->next = s->next;
        s->next->prev = s->prev;
        if (*head == s) *head = s->next;
    }
    s->prev = s->next = nullptr;
    --*counts;
}

// ---- sockets and queues ----

void free_packet(rtsp_packet *p) {
    if (p->session && p->session->queued_bytes >= p->len) p->session->queued_bytes -= p->len;
    free(p);
}

void queue_push(rtsp_sock *k, rtsp_packet *p) {
    if (!k->send_head) {
        p->prev = p->next = p;
        k->send_head = p;
    } else {
        rtsp_packet *tail = k->send_head->prev;
        p->prev = tail;
        p->next = k->send_head;
        tail->next = p;
        k->send_head->prev = p;
    }
    ++k->send_counts;
    if (p->session) p->session->queued_bytes += p->len;
}

rtsp_packet *queue_pop(rtsp_sock *k) {
    rtsp_packet *p = k->send_head;
    if (!p) return nullptr;
    if (p->next == p) {
        k->send_head = nullptr;
    } else {
        p->prev->next = p->next;
        p->next->prev = p->prev;
        k->send_head = p->next;
    }
    --k->send_counts;
    k->send_offset = 0;
    return p;
}

void queue_clear(rtsp_sock *k) {
    while (rtsp_packet *p = queue_pop(k)) free_packet(p);
}

// Removes the session's packets from a shared socket's queue (a partly sent first packet stays,
// without its owner).
void queue_forget_session(rtsp_sock *k, rtsp_session *s) {
    rtsp_packet *p = k->send_head;
    for (uint64_t n = k->send_counts; n > 0 && p; --n) {
        rtsp_packet *next = p->next;
        if (p->session == s) {
            if (p == k->send_head && k->send_offset) {
                p->session = nullptr;
            } else {
                if (p->next == p) {
                    k->send_head = nullptr;
                } else {
                    p->prev->next = p->next;
                    p->next->prev = p->prev;
                    if (k->send_head == p) k->send_head = p->next;
                }
                --k->send_counts;
                p->session = nullptr;
                free(p);
            }
        }
        p = next;
    }
    s->queued_bytes = 0;
}

rtsp_packet *packet_new(uint64_t len) {
    auto *p = static_cast<rtsp_packet *>(malloc(sizeof(rtsp_packet) + len));
    if (!p) return nullptr;
    memset(p, 0, sizeof *p);
    p->len = len;
    p->data = reinterpret_cast<uint8_t *>(p + 1);
    return p;
}

// A socket record closed: out of the poller, its descriptor closed; the record and its buffers
// wait for the end of the event loop pass (an event of the pass may still point at it).
void sock_close(rtsp_mod *m, rtsp_sock *k) {
    if (!k) return;
    if (k->fd >= 0) {
        if (k->interest && netx_ctl(m->poll, netx_op_del, k->fd, nullptr) < 0)
            MLOG_T(1, "err: del rtsp session from epoll polling meet err, fd[%ld]. %s:%d\n",
                   static_cast<long>(k->fd), MLOG_AT);
        close(static_cast<int>(k->fd));
        k->fd = -1;
    }
    k->interest = 0;
    memset(k->tag, 0, sizeof k->tag);
    k->session = nullptr;
    k->channel = nullptr;
    k->grave_next = m->grave_socks;
    m->grave_socks = k;
}

void sock_free(rtsp_sock *k) {
    queue_clear(k);
    free(k->recv_buf);
    free(k);
}

rtsp_sock *sock_new(rtsp_mod *m, uint32_t kind, int64_t fd) {
    auto *k = static_cast<rtsp_sock *>(calloc(1, sizeof(rtsp_sock)));
    if (!k) return nullptr;
    memcpy(k->tag, k_sock_tag, sizeof k->tag);
    k->kind = kind;
    k->mod = m;
    k->fd = fd;
    return k;
}

void free_graves(rtsp_mod *m) {
    while (rtsp_sock *k = m->grave_socks) {
        m->grave_socks = k->grave_next;
        sock_free(k);
    }
    while (rtsp_rtp_channel *c = m->grave_channels) {
        m->grave_channels = c->grave_next;
        if (c->fua) rtp_destroy_packet(c->fua);
        free(c->control_url);
        free(c->au_buf);
        free(c);
    }
}

// Clears a pool record but for its module, which is written once, at creation: a thread that
// still holds a closed session reads the module without a lock, takes it, and finds the record
// refused by its tag.
void clear_record(rtsp_session *s) {
    static_assert(offsetof(rtsp_session, mod) == sizeof s->tag &&
                  offsetof(rtsp_session, prev) == 2 * sizeof s->tag);
    memset(s->tag, 0, sizeof s->tag);
    memset(reinterpret_cast<char *>(s) + offsetof(rtsp_session, prev), 0,
           sizeof *s - offsetof(rtsp_session, prev));
}

// Sessions closed during the pass become free records.
void release_dead(rtsp_mod *m) {
    while (rtsp_session *s = m->dead) {
        m->dead = s->next;
        clear_record(s);
        ring_add(&m->free_ring, &m->free_counts, s);
    }
}

bool is_video_key(const uint8_t *d, uint64_t len) {
    if (len && d[0] == 0x80) {
        rtp_header_info h;
        if (rtp_read_header(d, len, &h) != 0 || h.payload_len < 2) return false;
        const uint8_t *pl = d + h.payload_offset;
        const uint8_t t = pl[0] & 0x1F;
        if (t == 5 || t == 7) return true;
        if (t == 28) return (pl[1] & 0x80) && (pl[1] & 0x1F) == 5;
        if (t == 24)
            for (uint64_t at = 1; at + 3 <= h.payload_len; at += 2 + rd16(pl + at)) {
                const uint8_t u = pl[at + 2] & 0x1F;
                if (u == 5 || u == 7) return true;
            }
        return false;
    }
    for (uint64_t pos = 0; len - pos > 4;) {
        const uint64_t n = (uint64_t{d[pos]} << 24) | (uint64_t{d[pos + 1]} << 16) |
                           (uint64_t{d[pos + 2]} << 8) | d[pos + 3];
        if (n == 0 || n > len - pos - 4) break;
        const uint8_t t = d[pos + 4] & 0x1F;
        if (t == 5 || t == 7) return true;
        pos += 4 + n;
    }
    return false;
}

}  // namespace

// ---- sessions ----

bool rtsp__session_alive(const rtsp_session *s) {
    return s && memcmp(s->tag, k_session_tag, sizeof k_session_tag) == 0;
}

namespace {

void touch_one(rtsp_session *s) {
    rtsp_mod *m = s->mod;
    s->last_active = m->now;
    if (m->active_ring && m->active_ring->prev != s) {
        ring_del(&m->active_ring, &m->active_counts, s);
        ring_add(&m->active_ring, &m->active_counts, s);
    }
}

}  // namespace

// The two halves of a tunnel live and time out together: what one does refreshes both.
void rtsp__touch(rtsp_session *s) {
    touch_one(s);
    if (rtsp__session_alive(s->tunnel_peer) && s->tunnel_peer->tunnel_peer == s) touch_one(s->tunnel_peer);
}

http_msg *rtsp__msg(rtsp_session *s) {
    rtsp_session *post = s->tunnel_role == 1 ? s->tunnel_peer : nullptr;
    if (post && rtsp__session_alive(post) && post->msg && post->msg->complete) return post->msg;
    return s->msg;
}

bool rtsp__has_output(const rtsp_session *s) {
    return s->conn && s->conn->send_head;
}

int rtsp__sock_interest(rtsp_sock *k, uint64_t flags) {
    if (!k || k->fd < 0) return -1;
    if (k->interest == flags) return 0;
    netx_event ev{flags, reinterpret_cast<uint64_t>(k)};
    const int64_t op = k->interest ? netx_op_mod : netx_op_add;
    if (netx_ctl(k->mod->poll, op, k->fd, &ev) < 0) return -1;
    k->interest = flags;
    return 0;
}

namespace {

// Runs a callback of the session with the mutex released and its in-callback count raised. A
// close asked for meanwhile happens when the last callback has returned.
template <class F>
int call_back(rtsp_session *s, F &&f) {
    rtsp_mod *m = s->mod;
    ++s->in_callback;
    m->lock.unlock();
    const int r = f();
    m->lock.lock();
    --s->in_callback;
    if (!rtsp__session_alive(s)) return rtsp_err_dead;
    if (s->in_callback == 0 && s->close_pending && !s->in_close) {
        rtsp__close_session(s);
        return rtsp_err_dead;
    }
    return r;
}

}  // namespace

int rtsp__call_on_media_data(rtsp_session *s, const uint8_t *data, uint64_t len, uint64_t ts_ms,
                             const char *format) {
    rtsp_on_media_data_fn fn = s->on_media_data;
    if (!fn) {
        MLOG_T(2, "[%s] warn: session[%p{url[%s]}] missing on_media_data(). %s:%d\n", mtime_to_str(0),
               static_cast<void *>(s), url_of(s), MLOG_AT);
        return 0;
    }
    const len_str f = len_str_of(format);
    const int r = call_back(s, [&] { return fn(s, data, len, ts_ms, f); });
    if (r != 0 && r != rtsp_err_dead)
        MLOG_T(1, "err: session[%p{url[%s]}] invoke on media data failed, ret[%d]. %s:%d\n",
               static_cast<void *>(s), url_of(s), r, MLOG_AT);
    return r;
}

int rtsp__call_on_ctrl(rtsp_session *s, const char *method, uint64_t method_len, const char *params,
                       uint64_t params_len) {
    rtsp_on_ctrl_fn fn = s->on_ctrl;
    if (!fn) {
        MLOG_T(2, "[%s] warn: session[%p{url[%s]}] missing on ctrl callback. %s:%d\n", mtime_to_str(0),
               static_cast<void *>(s), url_of(s), MLOG_AT);
        return 0;
    }
    rtsp_ctrl ctrl{0, 0, len_str_slice(method, method_len), len_str_slice(params, params_len)};
    return call_back(s, [&] { return fn(s, &ctrl); });
}

int rtsp__call_on_req(rtsp_session *s, len_str path) {
    rtsp_on_req_fn fn = s->on_req;
    if (!fn) return -1;
    return call_back(s, [&] { return fn(s, path); });
}

void rtsp__rtp_channel_destroy(rtsp_rtp_channel *c) {
    if (!c) return;
    rtsp_session *s = c->session;
    rtsp_mod *m = s->mod;
    sock_close(m, c->rtp_sock);
    sock_close(m, c->rtcp_sock);
    c->rtp_sock = c->rtcp_sock = nullptr;
    c->grave_next = m->grave_channels;
    m->grave_channels = c;
}

rtsp_rtp_channel *rtsp__rtp_channel_create(rtsp_session *s) {
    auto *c = static_cast<rtsp_rtp_channel *>(calloc(1, sizeof(rtsp_rtp_channel)));
    if (!c) {
        MLOG_T(1, "err: rtsp__rtp_channel_create(session[%p]) failed when malloc(). %s:%d\n",
               static_cast<void *>(s), MLOG_AT);
        return nullptr;
    }
    c->session = s;
    c->payload_type = -1;
    c->rtp_id = c->rtcp_id = -1;
    c->media_kind = 2;
    c->size_length = 13;
    c->index_length = 3;
    c->index_delta_length = 3;
    if (!s->channels) {
        c->prev = c->next = c;
        s->channels = c;
    } else {
        rtsp_rtp_channel *tail = s->channels->prev;
        c->prev = tail;
        c->next = s->channels;
        tail->next = c;
        s->channels->prev = c;
    }
    ++s->channel_counts;
    return c;
}

int rtsp__close_session(rtsp_session *s) {
    if (!rtsp__session_alive(s) || s->in_close) return -1;
    rtsp_mod *m = s->mod;
    if (s->in_callback) {
        MLOG_T(2, "[%s] warn: rtsp__close_session(session[%p{url[%s]}]) still in callback. %s:%d\n",
               mtime_to_str(0), static_cast<void *>(s), url_of(s), MLOG_AT);
        s->close_pending = 1;
        return -1;
    }
    s->in_close = 1;
    if (rtsp_session *peer = s->tunnel_peer) {
        s->tunnel_peer = nullptr;
        if (rtsp__session_alive(peer) && peer->tunnel_peer == s) {
            peer->tunnel_peer = nullptr;
            peer->closing = s->closing == 1 ? 1 : peer->closing;
            rtsp__close_session(peer);
        }
    }
    // A client session that never had a reply never reached its server.
    if ((s->type == rtsp_type_client_play || s->type == rtsp_type_client_record) && !s->close_cause &&
        !s->replies)
        s->close_cause = rtsp_close_unreachable;
    if (s->ref && s->on_close && s->closing != 1) {
        rtsp_on_close_fn fn = s->on_close;
        const len_str url{s->url_len, s->url};
        call_back(s, [&] { return fn(s, url); });
    }
    s->ref = nullptr;
    if (s->conn) {
        sock_close(m, s->conn);
        s->conn = nullptr;
    }
    queue_forget_session(&m->rtp_sock, s);
    queue_forget_session(&m->rtcp_sock, s);
    if (s->msg) http_msg_destroy(s->msg);
    s->msg = nullptr;
    while (rtsp_rtp_channel *c = s->channels) {
        if (c->next == c) {
            s->channels = nullptr;
        } else {
            c->prev->next = c->next;
            c->next->prev = c->prev;
            s->channels = c->next;
        }
        rtsp__rtp_channel_destroy(c);
    }
    s->video = s->audio = nullptr;
    rtsp__free_public_list(s);
    if (s->sdp) sdp_destroy(s->sdp);
    free(s->sdp_text);
    free(s->url);
    free(s->base_url);
    len_str_clear(&s->cookie);
    len_str_clear(&s->user);
    len_str_clear(&s->password);
    len_str_clear(&s->auth_realm);
    len_str_clear(&s->auth_nonce);
    len_str_clear(&s->auth_opaque);
    ring_del(&m->active_ring, &m->active_counts, s);
    if (m->in_pass) {
        memset(s->tag, 0, sizeof s->tag);
        s->next = m->dead;
        m->dead = s;
    } else {
        clear_record(s);
        ring_add(&m->free_ring, &m->free_counts, s);
    }
    return 0;
}

// ---- randomness ----

void rtsp__random(void *out, uint64_t len) {
    auto *p = static_cast<uint8_t *>(out);
    while (len) {
        const ssize_t n = getrandom(p, len, 0);
        if (n > 0) {
            p += n;
            len -= static_cast<uint64_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // Not on any kernel this runs on (3.17 and later): the clock's bits at least.
            MLOG_T(1, "err: rtsp__random() failed when getrandom() with sys errno[%d]. %s:%d\n", errno,
                   MLOG_AT);
            for (uint64_t i = 0, t = mtime_tick_us(); i < len; ++i)
                p[i] = static_cast<uint8_t>(t >> (8 * (i % 8)));
            return;
        }
    }
}

void rtsp__random_stream(rtsp_rtp_channel *c) {
    uint8_t r[10];
    rtsp__random(r, sizeof r);
    c->ssrc = (uint64_t{r[0]} << 24) | (uint64_t{r[1]} << 16) | (uint64_t{r[2]} << 8) | r[3];
    c->first_seq = c->next_seq = (uint64_t{r[4]} << 8) | r[5];
    c->ts_base = (uint64_t{r[6]} << 24) | (uint64_t{r[7]} << 16) | (uint64_t{r[8]} << 8) | r[9];
}

// ---- module ----

rtsp_mod *rtsp_mod_create(const rtsp_mod_params *params) {
    if (!params || !params->on_media_data_client_play || !params->on_media_data_server_record ||
        !params->on_req_server_play || !params->on_req_server_record || !params->on_close_server_play ||
        !params->on_close_server_record || !params->on_close_client_play || !params->on_close_client_record) {
        MLOG_T(1, "err: rtsp_mod_create(params[%p]) failed with invalid param. %s:%d\n",
               static_cast<const void *>(params), MLOG_AT);
        return nullptr;
    }
    const uint64_t n = params->max_sessions ? params->max_sessions : k_default_sessions;
    auto *m = new (std::nothrow) rtsp_mod();
    if (m) {
        m->sessions = static_cast<rtsp_session *>(calloc(n, sizeof(rtsp_session)));
        m->events = static_cast<netx_event *>(calloc(n * k_events_per_session, sizeof(netx_event)));
    }
    if (!m || !m->sessions || !m->events) {
        MLOG_T(1, "err: rtsp_mod_create() failed when malloc(%ld) module. %s:%d\n", static_cast<long>(n),
               MLOG_AT);
        if (m) {
            free(m->sessions);
            free(m->events);
        }
        delete m;
        return nullptr;
    }
    m->params = *params;
    m->max_sessions = n;
    m->timeout_ms = k_session_timeout_ms;
    m->created = m->now = mtime_steady_ms();
    m->listen_fd = m->rtp_fd = m->rtcp_fd = -1;
    m->max_queue_bytes = params->max_queue_bytes ? params->max_queue_bytes : k_default_queue_bytes;
    m->range.udp_min = params->udp_min ? params->udp_min : 10000;
    m->range.udp_max = params->udp_max && params->udp_max > params->udp_min + 4 ? params->udp_max : 20000;
    m->range.next = (m->range.udp_min + 1) & ~uint64_t{1};
    for (uint64_t i = 0; i < n; ++i) {
        m->sessions[i].mod = m;
        ring_add(&m->free_ring, &m->free_counts, &m->sessions[i]);
    }
    for (rtsp_sock *k : {&m->listen_sock, &m->rtp_sock, &m->rtcp_sock}) {
        memcpy(k->tag, k_sock_tag, sizeof k->tag);
        k->mod = m;
        k->fd = -1;
    }
    m->listen_sock.kind = rtsp_sock_rtsp;
    m->rtp_sock.kind = rtsp_sock_rtp;
    m->rtcp_sock.kind = rtsp_sock_rtcp;
    memcpy(m->tag, k_mod_tag, sizeof k_mod_tag);
    bool ok = true;
    m->poll = netx_create(static_cast<int64_t>(n * k_events_per_session));
    if (m->poll <= 0) {
        MLOG_T(1, "err: rtsp_mod_create() failed when netx_create(). %s:%d\n", MLOG_AT);
        ok = false;
    }
    if (ok && params->port) {
        m->listen_fd =
            netx_open(netx_sock_stream, nullptr, static_cast<int64_t>(params->port), netx_open_reuse);
        if (m->listen_fd >= 0) {
            m->port = params->port;
            m->listen_sock.fd = m->listen_fd;
            if (rtsp__sock_interest(&m->listen_sock, netx_ev_read | netx_ev_except) != 0) {
                MLOG_T(1,
                       "err: rtsp_mod_create() faield when add module fd [%ld] on tcp port [: %ld] to epoll "
                       "polling. %s:%d\n",
                       static_cast<long>(m->listen_fd), static_cast<long>(params->port), MLOG_AT);
                ok = false;
            }
        }
    }
    if (ok) {
        rtp_udp_port rtp{-1, 0}, rtcp{-1, 0};
        if (rtsp_rtp_get_port_pair(&m->range, &rtp, &rtcp) != 0) {
            MLOG_T(1, "err: rtsp_mod_create() failed when open rtp and rtcp port[%ld]. %s:%d\n",
                   static_cast<long>(m->range.udp_min), MLOG_AT);
            ok = false;
        } else {
            m->rtp_fd = m->rtp_sock.fd = rtp.fd;
            m->rtp_port = rtp.port;
            m->rtcp_fd = m->rtcp_sock.fd = rtcp.fd;
            m->rtcp_port = rtcp.port;
            for (rtsp_sock *k : {&m->rtp_sock, &m->rtcp_sock}) {
                if (rtsp__sock_interest(k, netx_ev_except) != 0) {
                    MLOG_T(1,
                           "err: rtsp_mod_create() when add server %s fd [%ld] on udp port to epoll polling. "
                           "%s:%d\n",
                           k == &m->rtp_sock ? "rtp" : "rtcp", static_cast<long>(k->fd), MLOG_AT);
                    ok = false;
                }
                int v = 2097152;
                setsockopt(static_cast<int>(k->fd), SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
            }
        }
    }
    if (!ok) {
        for (rtsp_sock *k : {&m->listen_sock, &m->rtp_sock, &m->rtcp_sock})
            if (k->fd >= 0) {
                if (k->interest) netx_ctl(m->poll, netx_op_del, k->fd, nullptr);
                close(static_cast<int>(k->fd));
            }
        if (m->poll > 0) netx_destroy(m->poll);
        free(m->sessions);
        free(m->events);
        delete m;
        return nullptr;
    }
    return m;
}

int rtsp_mod_destroy(rtsp_mod *mod) {
    if (!mod_ok(mod)) {
        MLOG_T(1, "err: rtsp_mod_destroy(mod[%p]) failed with invalid param. %s:%d\n",
               static_cast<void *>(mod), MLOG_AT);
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(mod->lock);
        mod->in_pass = 0;
        while (rtsp_session *s = mod->active_ring) {
            if (rtsp__close_session(s) != 0) {
                // A callback still runs (a misuse): take the session out of the ring regardless.
                ring_del(&mod->active_ring, &mod->active_counts, s);
            }
        }
        for (rtsp_sock *k : {&mod->listen_sock, &mod->rtp_sock, &mod->rtcp_sock}) {
            if (k->fd >= 0) {
                if (k->interest) netx_ctl(mod->poll, netx_op_del, k->fd, nullptr);
                close(static_cast<int>(k->fd));
                k->fd = -1;
            }
            queue_clear(k);
            free(k->recv_buf);
            k->recv_buf = nullptr;
        }
        if (netx_destroy(mod->poll) != 0)
            MLOG_T(1, "err: rtsp_mod_destroy(mod[%p]) meet err close epoll fd failed. %s:%d\n",
                   static_cast<void *>(mod), MLOG_AT);
        free_graves(mod);
        release_dead(mod);
        memset(mod->tag, 0, sizeof mod->tag);
    }
    free(mod->sessions);
    free(mod->events);
    free(mod->batch);
    delete mod;
    return 0;
}

void rtsp_mod_set_ref(rtsp_mod *mod, void *ref) {
    if (mod_ok(mod)) mod->ref = ref;
}
void *rtsp_mod_get_ref(rtsp_mod *mod) {
    return mod_ok(mod) ? mod->ref : nullptr;
}

// ---- client sessions ----

namespace {

rtsp_session *take_free(rtsp_mod *m) {
    rtsp_session *s = m->free_ring;
    if (!s) return nullptr;
    ring_del(&m->free_ring, &m->free_counts, s);
    clear_record(s);
    return s;
}

void give_back(rtsp_mod *m, rtsp_session *s) {
    clear_record(s);
    ring_add(&m->free_ring, &m->free_counts, s);
}

// The session url without credentials and with "rtsp:" for "trtsp:"; user and password split off.
bool prepare_url(const len_str &in, char **url, uint64_t *url_len, len_str *user, len_str *password,
                 uint64_t *interleaved) {
    const char *t = in.data;
    uint64_t n = in.len;
    *interleaved = 0;
    if (n > 6 && strncasecmp(t, "trtsp:", 6) == 0) {
        ++t;
        --n;
        *interleaved = 1;
    }
    if (n > UINT32_MAX) return false;
    url_info ui{};
    if (url_parse(t, static_cast<uint32_t>(n), &ui) != 0) return false;
    uint64_t cut_from = 0, cut_len = 0;
    if (ui.user.len || ui.password.len) {
        // "user[:password]@" lies between the protocol's "://" and the host.
        const char *from = ui.rest.data ? ui.rest.data : t;
        const char *at = ui.host.data;
        if (at && at > from) {
            cut_from = static_cast<uint64_t>(from - t);
            cut_len = static_cast<uint64_t>(at - from);
        }
        if (len_str_dup(user, ui.user.len, ui.user.data) != 0 ||
            len_str_dup(password, ui.password.len, ui.password.data) != 0)
            return false;
    }
    char *u = static_cast<char *>(malloc(n - cut_len + 1));
    if (!u) {
        MLOG_T(1, "err: rtsp_session_create() failed when malloc url fix buffer. %s:%d\n", MLOG_AT);
        return false;
    }
    memcpy(u, t, cut_from);
    memcpy(u + cut_from, t + cut_from + cut_len, n - cut_from - cut_len);
    *url_len = n - cut_len;
    u[*url_len] = 0;
    *url = u;
    return true;
}

// Takes a free record, connects it (or takes the given connected socket) and makes it active.
rtsp_session *rtsp__session_connect(rtsp_mod *m, char *url, uint64_t url_len, int64_t fd,
                                    const sockaddr_in *peer) {
    rtsp_session *s = take_free(m);
    if (!s) {
        MLOG_T(1, "err: rtsp__rtsp__session_connect(url[%s]) failed alloc connection. %s:%d\n", url, MLOG_AT);
        free(url);
        if (fd >= 0) close(static_cast<int>(fd));
        return nullptr;
    }
    s->url = url;
    s->url_len = url_len;
    bool ok = url_parse(url, static_cast<uint32_t>(url_len), &s->url_parts) == 0 && s->url_parts.host.len > 0;
    if (!ok)
        MLOG_T(1, "err: rtsp__rtsp__session_connect(url[%s]) faile with invalid url. %s:%d\n", url, MLOG_AT);
    if (ok && fd < 0) {
        char host[256];
        const uint64_t hl = s->url_parts.host.len < sizeof host - 1 ? s->url_parts.host.len : sizeof host - 1;
        memcpy(host, s->url_parts.host.data, hl);
        host[hl] = 0;
        const int64_t port = s->url_parts.port ? static_cast<int64_t>(s->url_parts.port) : 554;
        fd = netx_connect(host, port, nullptr, 0, &s->peer);
        if (fd < 1) {
            MLOG_T(1, "err: rtsp__rtsp__session_connect() connect to {ip[%s]:port[%d]} failed. %s:%d\n", host,
                   static_cast<int>(port), MLOG_AT);
            ok = false;
            fd = -1;
        }
    } else if (ok && peer) {
        s->peer = *peer;
    }
    if (ok) {
        s->conn = sock_new(m, rtsp_sock_rtsp, fd);
        if (!s->conn) {
            ok = false;
        } else {
            s->conn->session = s;
            if (rtsp__sock_interest(s->conn, netx_ev_read | netx_ev_write | netx_ev_except) != 0) {
                MLOG_T(1,
                       "err: rtsp__rtsp__session_connect(url[%s]) failed when netx_ctl( netx_event_add). "
                       "%s:%d\n",
                       url, MLOG_AT);
                ok = false;
            }
        }
    }
    if (!ok) {
        if (s->conn) {
            sock_close(m, s->conn);  // closes the descriptor too
        } else if (fd >= 0) {
            close(static_cast<int>(fd));
        }
        free(s->url);
        give_back(m, s);
        return nullptr;
    }
    memcpy(s->tag, k_session_tag, sizeof s->tag);
    s->last_req = rtsp_req_none;
    ring_add(&m->active_ring, &m->active_counts, s);
    return s;
}

rtsp_session *session_create(rtsp_mod *mod, const rtsp_session_desc *desc, int64_t fd,
                             const sockaddr_in *peer) {
    if (!mod_ok(mod) || !desc || !(desc->flags & rtsp_desc_url) || !desc->url.len || !desc->url.data) {
        MLOG_T(1, "err: rtsp_session_create(mod[%p], desc[%p]) failed with invalid param. %s:%d\n",
               static_cast<void *>(mod), static_cast<const void *>(desc), MLOG_AT);
        if (fd >= 0) close(static_cast<int>(fd));
        return nullptr;
    }
    char *url = nullptr;
    uint64_t url_len = 0, interleaved = 0;
    len_str user{0, nullptr}, password{0, nullptr};
    if (!prepare_url(desc->url, &url, &url_len, &user, &password, &interleaved)) {
        len_str_clear(&user);
        len_str_clear(&password);
        if (fd >= 0) close(static_cast<int>(fd));
        return nullptr;
    }
    std::lock_guard<std::mutex> g(mod->lock);
    rtsp_session *s = rtsp__session_connect(mod, url, url_len, fd, peer);
    if (!s) {
        MLOG_T(1, "err: rtsp_session_create() failed when rtsp__rtsp__session_connect(). %s:%d\n", MLOG_AT);
        len_str_clear(&user);
        len_str_clear(&password);
        return nullptr;
    }
    s->tcp_interleaved = interleaved;
    s->user = user;
    s->password = password;
    if ((desc->flags & rtsp_desc_user) && desc->user.len)
        len_str_dup(&s->user, desc->user.len, desc->user.data);
    if ((desc->flags & rtsp_desc_password) && desc->password.len)
        len_str_dup(&s->password, desc->password.len, desc->password.data);
    // Credentials go with every request, Basic until the server asks for Digest.
    s->auth_scheme = s->user.len || s->password.len ? 1 : 0;
    if (desc->flags & rtsp_desc_ref) s->ref = desc->ref;
    s->last_active = mod->now;
    if (desc->mode.len == 6 && strncasecmp(desc->mode.data, "record", 6) == 0) {
        s->type = rtsp_type_client_record;
        s->on_close = mod->params.on_close_client_record;
        s->on_ctrl = mod->params.on_ctrl_client_record;
    } else {
        s->type = rtsp_type_client_play;
        s->on_close = mod->params.on_close_client_play;
        s->on_media_data = mod->params.on_media_data_client_play;
    }
    if ((desc->flags & rtsp_desc_sdp) && desc->sdp.len && s->type == rtsp_type_client_record &&
        rtsp__set_sdp(s, desc->sdp.data, desc->sdp.len) != 0) {
        s->closing = 1;
        rtsp__close_session(s);
        return nullptr;
    }
    if (rtsp__req_options(s) != 0) {
        MLOG_T(1, "err: rtsp_session_create() failed when rtsp__req_options(). %s:%d\n", MLOG_AT);
        s->closing = 1;
        rtsp__close_session(s);
        return nullptr;
    }
    return s;
}

}  // namespace

rtsp_session *rtsp_session_create(rtsp_mod *mod, const rtsp_session_desc *desc) {
    return session_create(mod, desc, -1, nullptr);
}

rtsp_session *rtsp__session_create_on_fd(rtsp_mod *mod, const rtsp_session_desc *desc, int64_t fd,
                                         const sockaddr_in *peer) {
    return session_create(mod, desc, fd, peer);
}

int rtsp_session_destroy(rtsp_session *s) {
    rtsp_mod *m = s ? s->mod : nullptr;
    if (!s || !mod_ok(m)) {
        MLOG_T(1, "err: rtsp_session_destroy(session[%p]) failed with invalid param. %s:%d\n",
               static_cast<void *>(s), MLOG_AT);
        return -1;
    }
    std::lock_guard<std::mutex> g(m->lock);
    if (!rtsp__session_alive(s)) return -1;
    s->closing = 1;
    if (s->in_callback) {
        MLOG_T(
            3,
            "[%s] tag: rtsp_session_destroy(session[%p{url[%s]}]) session try close in callbacking. %s:%d\n",
            mtime_to_str(0), static_cast<void *>(s), url_of(s), MLOG_AT);
        s->close_pending = 1;
        return 0;
    }
    rtsp__close_session(s);
    return 0;
}

namespace {

// Takes the description text: copied, parsed, and in place of the old one. 0, or -1 invalid,
// -2 no memory, -3 not a description.
int take_sdp(rtsp_session *s, const char *text, uint64_t len) {
    if (!text) {
        MLOG_T(1, "err: rtsp__set_sdp(session[%p]) faield with invalid param. %s:%d\n",
               static_cast<void *>(s), MLOG_AT);
        return -1;
    }
    if (len > k_max_message) {
        MLOG_T(1,
               "err: rtsp__set_sdp(session[%p], len[%ld]) failed with a description above %ld bytes. %s:%d\n",
               static_cast<void *>(s), static_cast<long>(len), static_cast<long>(k_max_message), MLOG_AT);
        return -1;
    }
    char *copy = static_cast<char *>(malloc(len + 1));
    if (!copy) {
        MLOG_T(1, "err: rtsp__set_sdp(session[%p]) failed when save sdp content. %s:%d\n",
               static_cast<void *>(s), MLOG_AT);
        return -2;
    }
    memcpy(copy, text, len);
    copy[len] = 0;
    sdp_session *parsed = sdp_create(copy, len);
    if (!parsed) {
        MLOG_T(1, "err: rtsp__set_sdp(session[%p]) failed when parse sdp content. %s:%d\n",
               static_cast<void *>(s), MLOG_AT);
        free(copy);
        return -3;
    }
    if (s->sdp) sdp_destroy(s->sdp);
    free(s->sdp_text);
    s->sdp = parsed;
    s->sdp_text = copy;
    s->sdp_len = len;
    return 0;
}

}  // namespace

int rtsp__set_sdp(rtsp_session *s, const char *text, uint64_t len) {
    // A server play session waiting to answer DESCRIBE answers it now.
    if (s->type == rtsp_type_server_play && s->last_req == rtsp_req_describe && !s->sdp_done) {
        int r = take_sdp(s, text, len);
        if (r == 0 && rtsp__on_sdp(s) != 0) r = -4;
        if (r != 0) {
            MLOG_T(1, "err: session[%p{url[%s]}] dealwith sdp failed. %s:%d\n", static_cast<void *>(s),
                   url_of(s), MLOG_AT);
            rtsp__send_status_reply(s, 500, nullptr);
            s->close_after_send = 1;
            return r;
        }
        s->sdp_done = 1;
        return rtsp__send_describe_reply(s);
    }
    if (const int r = take_sdp(s, text, len)) return r;
    if (s->type == rtsp_type_client_record && !s->sdp_done && s->last_req == rtsp_req_announce)
        return rtsp__req_announce(s);
    return 0;
}

int rtsp_session_update(rtsp_session *s, const rtsp_session_desc *desc) {
    rtsp_mod *m = s ? s->mod : nullptr;
    if (!s || !mod_ok(m) || !desc) {
        MLOG_T(1, "err: rtsp_session_update(session[%p], desc[%p]) invalid param. %s:%d\n",
               static_cast<void *>(s), static_cast<const void *>(desc), MLOG_AT);
        return -1;
    }
    std::lock_guard<std::mutex> g(m->lock);
    if (!rtsp__session_alive(s)) return -1;
    if ((desc->flags & rtsp_desc_sdp) && rtsp__set_sdp(s, desc->sdp.data, desc->sdp.len) != 0) {
        MLOG_T(1, "err: rtsp_session_update(session[%p]) failed when rtsp__set_sdp(). %s:%d\n",
               static_cast<void *>(s), MLOG_AT);
        return -1;
    }
    return 0;
}

int rtsp_session_ctrl(rtsp_session *s, const len_str *method, const len_str *params) {
    rtsp_mod *m = s ? s->mod : nullptr;
    if (!s || !mod_ok(m) || !method || !method->len || !method->data) {
        MLOG_T(1, "err: rtsp_session_ctrl(session[%p]) invalid param. %s:%d\n", static_cast<void *>(s),
               MLOG_AT);
        return -1;
    }
    std::lock_guard<std::mutex> g(m->lock);
    if (!rtsp__session_alive(s)) return -1;
    if (s->state != rtsp_state_init) rtsp__req_ctrl(s, method, params);
    return 0;
}

void rtsp_session_set_ref(rtsp_session *s, void *ref) {
    if (!s || !mod_ok(s->mod)) return;
    std::lock_guard<std::mutex> g(s->mod->lock);
    if (rtsp__session_alive(s)) s->ref = ref;
}
void *rtsp_session_get_ref(rtsp_session *s) {
    return rtsp__session_alive(s) ? s->ref : nullptr;
}
rtsp_mod *rtsp_session_get_mod(rtsp_session *s) {
    return rtsp__session_alive(s) ? s->mod : nullptr;
}
uint32_t rtsp_session_get_type(rtsp_session *s) {
    return rtsp__session_alive(s) ? s->type : 0;
}
uint32_t rtsp_session_get_state(rtsp_session *s) {
    return rtsp__session_alive(s) ? s->state : 0;
}
int rtsp_session_query(rtsp_session *s, uint32_t *type, uint32_t *state, uint32_t *waits_sdp) {
    if (!s || !mod_ok(s->mod)) return -1;
    std::lock_guard<std::mutex> g(s->mod->lock);
    if (!rtsp__session_alive(s)) return -1;
    if (type) *type = s->type;
    if (state) *state = s->state;
    if (waits_sdp)
        *waits_sdp =
            !s->sdp_done && ((s->type == rtsp_type_server_play && s->last_req == rtsp_req_describe) ||
                             (s->type == rtsp_type_client_record && s->last_req == rtsp_req_announce));
    return 0;
}
uint32_t rtsp_session_close_cause(rtsp_session *s) {
    return rtsp__session_alive(s) ? s->close_cause : rtsp_close_other;
}

namespace {

// A sample of a track seen: its media time.
void note_seen(rtsp_rtp_channel *c, uint64_t ts_ms) {
    c->has_seen = 1;
    c->seen_ms = ts_ms;
}

}  // namespace

int rtsp_session_note_media(rtsp_session *s, const uint8_t *data, uint64_t len, uint64_t timestamp_ms,
                            const len_str *format) {
    if (!s || !mod_ok(s->mod) || !data || !len || !format || !format->data) return -1;
    std::lock_guard<std::mutex> g(s->mod->lock);
    if (!rtsp__session_alive(s)) return -1;
    const bool video = format->len == 5 && memcmp(format->data, "video", 5) == 0;
    if (rtsp_rtp_channel *c = video ? s->video : s->audio) note_seen(c, timestamp_ms);
    return 0;
}

int rtsp_session_get_sdp(rtsp_session *s, len_str *out) {
    if (!out || !rtsp__session_alive(s) || !s->sdp_text) return -1;
    *out = len_str_slice(s->sdp_text, s->sdp_len);
    return 0;
}

// ---- connection bytes ----

namespace {

// Makes room for `need` bytes in a connection's receive buffer; false beyond the cap.
bool conn_reserve(rtsp_sock *k, uint64_t need) {
    if (need <= k->recv_cap) return true;
    if (need > k_conn_buf_max) return false;
    uint64_t cap = k->recv_cap ? k->recv_cap : k_conn_buf_first;
    while (cap < need) cap *= 2;
    if (cap > k_conn_buf_max) cap = k_conn_buf_max;
    auto *b = static_cast<uint8_t *>(realloc(k->recv_buf, cap));
    if (!b) return false;
    k->recv_buf = b;
    k->recv_cap = cap;
    return true;
}

// One unit of the buffered bytes: 1 more needed, 0 one unit done, negative failure.
// What follows a POST half's header in the buffer is base64 text: decoded in place.
bool decode_rest(rtsp_session *s) {
    rtsp_sock *k = s->conn;
    const uint64_t n = k->filled - k->consumed;
    if (!n) return true;
    auto *raw = static_cast<uint8_t *>(malloc(n));
    if (!raw) return false;
    memcpy(raw, k->recv_buf + k->consumed, n);
    k->filled = k->consumed + rtsp__tunnel_decode(s, raw, n, k->recv_buf + k->consumed);
    free(raw);
    return true;
}

// A complete request parsed on a POST half is one of its GET half's: answered there.
int tunnel_dispatch(rtsp_session *post) {
    rtsp_session *g = post->tunnel_peer;
    if (!rtsp__session_alive(g)) {
        MLOG_T(1, "err: session[%p] failed with missing ref GET x-session. %s:%d\n",
               static_cast<void *>(post), MLOG_AT);
        return -1;
    }
    const int r = rtsp__on_rtsp_msg_data(g);
    if (!rtsp__session_alive(post) || !rtsp__session_alive(g)) return rtsp_err_dead;
    return r;
}

int rtsp__on_tcp_recv_data(rtsp_session *s) {
    rtsp_sock *k = s->conn;
    uint8_t *p = k->recv_buf + k->consumed;
    const uint64_t avail = k->filled - k->consumed;
    if (s->close_after_send == 1) {
        // The last answer is on its way: what the peer sends meanwhile is not read.
        k->consumed = k->filled;
        return 1;
    }
    if (s->msg_fed == 0 && p[0] == '$') {
        if (avail < 4) return 1;
        const uint64_t frame = 4 + rd16(p + 2);
        if (avail < frame) {
            if (!conn_reserve(k, frame)) {
                MLOG_T(1, "err: session[%p{url[%s]}] failed when grow the receive buffer to [%ld]. %s:%d\n",
                       static_cast<void *>(s), url_of(s), static_cast<long>(frame), MLOG_AT);
                return -1;
            }
            return 1;
        }
        k->consumed += frame;
        // Media a client records through a tunnel arrive on its POST half for the GET half's tracks.
        rtsp_session *owner = s->tunnel_role == 2 && rtsp__session_alive(s->tunnel_peer) ? s->tunnel_peer : s;
        const int r = rtsp_on_rtp_interleaved_data(owner, p, frame);
        if (r == rtsp_err_dead || !rtsp__session_alive(s)) return rtsp_err_dead;
        if (r < 0) {
            MLOG_T(
                2,
                "[%s] warn: session[%p{url[%s]}] failed deal with interleaved rtp data not success. %s:%d\n",
                mtime_to_str(0), static_cast<void *>(s), url_of(s), MLOG_AT);
            return -1;
        }
        return 0;
    }
    if (!s->msg) {
        s->msg = http_msg_create(nullptr, nullptr);
        if (!s->msg) {
            MLOG_T(1,
                   "err: session[%p{url[%s]}] meet err when create http header in rtsp_handle_recv. %s:%d\n",
                   static_cast<void *>(s), url_of(s), MLOG_AT);
            return -1;
        }
        s->msg_fed = 0;
    }
    http_msg *msg = s->msg;
    // Only what the message can still take: its header lies within its first 4096 bytes, its body
    // is as long as its Content-Length says.
    uint64_t want = avail;
    if (!msg->header_done) {
        const uint64_t room = http_msg_header_max > s->msg_fed ? http_msg_header_max - s->msg_fed : 1;
        if (want > room) want = room;
    } else if (msg->content_length != http_msg_unknown_length) {
        const uint64_t total = msg->content_start.count + msg->content_length;
        if (total > s->msg_fed && want > total - s->msg_fed) want = total - s->msg_fed;
    }
    uint64_t fed = 0;
    int64_t r = 1;
    while (fed < want) {
        uint64_t room = 0;
        char *dst = http_msg_buf_prepare(msg, &room);
        if (!dst) {
            MLOG_T(1, "err: session[%p{url[%s]}] meet err when http_msg_buf_prepare(). %s:%d\n",
                   static_cast<void *>(s), url_of(s), MLOG_AT);
            http_msg_destroy(msg);
            s->msg = nullptr;
            return rtsp_err_memory;
        }
        const uint64_t n = want - fed < room ? want - fed : room;
        memcpy(dst, p + fed, n);
        fed += n;
        r = http_msg_append(msg, n);
        if (r <= 0) break;
    }
    if (r < 0) {
        MLOG_T(1, "err: session[%p{url[%s]}] failed when http_msg_append() with ret [%ld]. %s:%d\n",
               static_cast<void *>(s), url_of(s), static_cast<long>(r), MLOG_AT);
        return -1;
    }
    const uint64_t before = s->msg_fed;
    s->msg_fed += fed;
    if (msg->header_done && s->accepted && !s->tunnel_role && s->last_req == rtsp_req_none) {
        const int b = rtsp__tunnel_bind(s);
        if (b < 0) return b;
        if (b == 2) {
            // Refused with an answer: nothing more is read.
            k->consumed = k->filled;
            http_msg_destroy(msg);
            s->msg = nullptr;
            s->msg_fed = 0;
            return 1;
        }
        if (b == 1) {
            // A POST half: its header is done with; the body is the base64 text of requests.
            k->consumed += msg->content_start.count - before;
            http_msg_destroy(msg);
            s->msg = nullptr;
            s->msg_fed = 0;
            if (!decode_rest(s)) return rtsp_err_memory;
            return 0;
        }
    }
    if (msg->header_done && msg->content_length != http_msg_unknown_length &&
        msg->content_start.count + msg->content_length > k_max_message) {
        MLOG_T(1, "err: session[%p{url[%s]}] refuses a message of [%ld] bytes, above %ld. %s:%d\n",
               static_cast<void *>(s), url_of(s),
               static_cast<long>(msg->content_start.count + msg->content_length),
               static_cast<long>(k_max_message), MLOG_AT);
        return -1;
    }
    if (r == 1) {
        k->consumed += fed;
        return 1;
    }
    // Complete: bytes fed beyond its end stay in the buffer for the next unit.
    const uint64_t used = msg->content_end.count - before;
    k->consumed += used;
    const int d = s->tunnel_role == 2 ? tunnel_dispatch(s) : rtsp__on_rtsp_msg_data(s);
    if (!rtsp__session_alive(s)) return rtsp_err_dead;
    if (s->msg == msg) {
        http_msg_destroy(msg);
        s->msg = nullptr;
    }
    s->msg_fed = 0;
    return d < 0 ? d : 0;
}

}  // namespace

int rtsp__on_tcp_recv_bytes(rtsp_session *s) {
    rtsp_sock *k = s->conn;
    for (;;) {
        if (s->tunnel_role == 2 && s->b64_bad) {
            // Requests through a tunnel come base64-encoded: a POST half sending anything else is
            // not a tunnel client.
            MLOG_T(1, "err: session[%p{url[%s]}] closes a tunnel POST whose body is not base64. %s:%d\n",
                   static_cast<void *>(s), url_of(s), MLOG_AT);
            rtsp__close_session(s);
            return rtsp_err_dead;
        }
        if (k->consumed >= k->filled) break;
        const int r = rtsp__on_tcp_recv_data(s);
        if (r == rtsp_err_dead) return r;
        if (r < 0) {
            MLOG_T(2, "[%s] warn: session[%p{url[%s]}] deal with recv data meet something error. %s:%d\n",
                   mtime_to_str(0), static_cast<void *>(s), url_of(s), MLOG_AT);
            return r;
        }
        if (r == 1) break;
    }
    if (k->consumed == k->filled) {
        k->consumed = k->filled = 0;
    } else if (k->consumed) {
        memmove(k->recv_buf, k->recv_buf + k->consumed, k->filled - k->consumed);
        k->filled -= k->consumed;
        k->consumed = 0;
    }
    return 0;
}

namespace {

// Room for received bytes: the free tail of the buffer, grown for a POST half whose base64 needs
// at least one group. False when full.
bool recv_room(rtsp_session *s) {
    rtsp_sock *k = s->conn;
    if (!k->recv_buf && !conn_reserve(k, k_conn_buf_first)) {
        MLOG_T(1, "err: session[%p] failed when malloc(%d). %s:%d\n", static_cast<void *>(s),
               static_cast<int>(k_conn_buf_first), MLOG_AT);
        return false;
    }
    if (s->tunnel_role == 2 && k->recv_cap - k->filled < 3) conn_reserve(k, k->filled + 3);
    if (k->filled == k->recv_cap || (s->tunnel_role == 2 && k->recv_cap - k->filled < 3)) {
        // The unit at the start needs more than the buffer holds: it was grown when possible.
        MLOG_T(1, "err: session[%p{url[%s]}] receive buffer full at [%ld] bytes. %s:%d\n",
               static_cast<void *>(s), url_of(s), static_cast<long>(k->recv_cap), MLOG_AT);
        return false;
    }
    return true;
}

// How many raw bytes may be taken now: for a POST half, as much base64 as decodes into the room.
uint64_t recv_limit(const rtsp_session *s) {
    const rtsp_sock *k = s->conn;
    const uint64_t room = k->recv_cap - k->filled;
    if (s->tunnel_role != 2) return room;
    return (room / 3) * 4 - s->b64_counts;
}

// Received bytes into the buffer (a POST half's decoded from base64).
void recv_take(rtsp_session *s, const uint8_t *data, uint64_t n) {
    rtsp_sock *k = s->conn;
    if (s->tunnel_role == 2) {
        k->filled += rtsp__tunnel_decode(s, data, n, k->recv_buf + k->filled);
    } else {
        if (data != k->recv_buf + k->filled) memcpy(k->recv_buf + k->filled, data, n);
        k->filled += n;
    }
}

// One read of a connection: 1 when nothing was there, 2 when it took less than it had room for
// (the connection held no more then: what comes later wakes the loop again).
int recv_once(rtsp_session *s) {
    rtsp_sock *k = s->conn;
    if (!recv_room(s)) return -1;
    uint8_t raw[8192];
    const bool post = s->tunnel_role == 2;
    uint64_t limit = recv_limit(s);
    if (post && limit > sizeof raw) limit = sizeof raw;
    uint8_t *to = post ? raw : k->recv_buf + k->filled;
    const ssize_t n = recv(static_cast<int>(k->fd), to, limit, 0);
    if (n == 0) return rtsp_err_peer_closed;
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 1;
        if (errno == ECONNRESET) return rtsp_err_peer_closed;
        MLOG_T(1, "err: session[%p{url[%s]}] failed when recv() with sys errno[%d]. %s:%d\n",
               static_cast<void *>(s), url_of(s), errno, MLOG_AT);
        return -1;
    }
    recv_take(s, to, static_cast<uint64_t>(n));
    const int r = rtsp__on_tcp_recv_bytes(s);
    return r == 0 && static_cast<uint64_t>(n) < limit ? 2 : r;
}

// What a connection holds is read in one pass, up to k_reads_per_event reads: the packets of
// both tracks that a sender sent together (over TCP or tunnelled in HTTP) then come at one module
// time, as they came. (Read a piece a pass, those behind the first pieces would seem to come one
// pass later each, and a track placed by its first packet's arrival would lie that much late.)
// A read that leaves room ends the pass: the connection was empty, and one more read would only
// be told so.
int rtsp__on_tcp_recv(rtsp_session *s) {
    for (int i = 0; i < k_reads_per_event; ++i) {
        const int r = recv_once(s);
        if (r != 0) return r == 1 || r == 2 ? 0 : r;
        if (!rtsp__session_alive(s) || !s->conn) return 0;
    }
    return 0;
}

int rtsp__on_tcp_send(rtsp_sock *k) {
    while (rtsp_packet *p = k->send_head) {
        const ssize_t n =
            send(static_cast<int>(k->fd), p->data + k->send_offset, p->len - k->send_offset, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
            if (errno == ECONNRESET || errno == EPIPE) return rtsp_err_peer_closed;
            MLOG_T(1, "err: meet err when send() with sys errno[%d]. %s:%d\n", errno, MLOG_AT);
            return -1;
        }
        if (n == 0) return rtsp_err_peer_closed;
        k->send_offset += static_cast<uint64_t>(n);
        if (k->send_offset < p->len) return 0;
        free_packet(queue_pop(k));
    }
    if (rtsp__sock_interest(k, netx_ev_read | netx_ev_except) != 0) {
        MLOG_T(1, "err: failed when netx_ctl(). %s:%d\n", MLOG_AT);
        return -1;
    }
    return 0;
}

int rtsp__on_udp_send(rtsp_sock *k) {
    while (rtsp_packet *p = k->send_head) {
        const ssize_t n = sendto(static_cast<int>(k->fd), p->data, p->len, 0,
                                 reinterpret_cast<const sockaddr *>(&p->dest), sizeof p->dest);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
        if (n < 0) {
            char ip[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &p->dest.sin_addr, ip, sizeof ip);
            MLOG_T(1,
                   "err: send rtp data with send ret [%ld] from local port {%ld} to remote{%s [:%d]} with "
                   "net-errno[%ld]. %s:%d\n",
                   static_cast<long>(n), static_cast<long>(k->fd), ip, ntohs(p->dest.sin_port),
                   static_cast<long>(errno), MLOG_AT);
        }
        // Sent, or refused for good: either way the next one goes on.
        free_packet(queue_pop(k));
    }
    if (rtsp__sock_interest(k, netx_ev_except) != 0) {
        MLOG_T(1, "err: meet err when mod epoll fd. %s:%d\n", MLOG_AT);
        return -1;
    }
    return 0;
}

void end_session(rtsp_session *s, int r) {
    if (!rtsp__session_alive(s)) return;
    if (r == rtsp_err_peer_closed)
        MLOG_T(4, "[%s] info: session[%p{url[%s]}] closed by the peer. %s:%d\n", mtime_to_str(0),
               static_cast<void *>(s), url_of(s), MLOG_AT);
    else
        MLOG_T(2, "[%s] warn: session[%p{url[%s]}] ends with [%d]. %s:%d\n", mtime_to_str(0),
               static_cast<void *>(s), url_of(s), r, MLOG_AT);
    rtsp__close_session(s);
}

// A server session for an accepted socket; null when none could be made (the socket is closed).
rtsp_session *accept_session(rtsp_mod *m, int64_t fd, const sockaddr_in *peer) {
    rtsp_session *s = take_free(m);
    rtsp_sock *c = s ? sock_new(m, rtsp_sock_rtsp, fd) : nullptr;
    if (!s || !c) {
        MLOG_T(1, "err: failed when create rtsp session for fd[%ld]. %s:%d\n", static_cast<long>(fd),
               MLOG_AT);
        if (s) give_back(m, s);
        close(static_cast<int>(fd));
        return nullptr;
    }
    c->session = s;
    s->conn = c;
    if (peer) s->peer = *peer;
    s->last_req = rtsp_req_none;
    s->type = rtsp_type_server_play;
    s->state = rtsp_state_init;
    s->last_active = m->now;
    s->accepted = 1;
    s->accepted_at = m->now;
    s->accept_pass = m->pass_no;
    if (rtsp__sock_interest(c, netx_ev_read | netx_ev_except) != 0) {
        MLOG_T(1, "err: failed when netx_ctl(sock[%ld{%s}], operation[add]). %s:%d\n", static_cast<long>(fd),
               netx_addr_str(fd), MLOG_AT);
        c->fd = -1;
        sock_close(m, c);
        close(static_cast<int>(fd));
        give_back(m, s);
        return nullptr;
    }
    memcpy(s->tag, k_session_tag, sizeof s->tag);
    ring_add(&m->active_ring, &m->active_counts, s);
    return s;
}

// An accepted connection that has completed no request yet (idle, or a slow sender).
bool unserved(const rtsp_session *s) {
    return s->accepted && !s->requests && !s->tunnel_role && !s->in_callback && !s->close_after_send;
}

// An accepted connection that completed requests, holds no playing or recording session and has
// sent no complete request for k_replace_idle_ms (tunnel halves are left to the time-out: the
// other half may be the one playing).
bool idle_after_requests(const rtsp_session *s, uint64_t now) {
    return s->accepted && s->requests && !s->tunnel_role && !s->in_callback && !s->close_after_send &&
           s->state != rtsp_state_playing && s->state != rtsp_state_recording &&
           now >= s->last_request_at + k_replace_idle_ms;
}

// With the pool full: the oldest connection that has completed no request makes way for the
// newcomer, once it has had its time to send one; else the one whose last request is the oldest
// among those that serve nobody. 1 a record is free now; 0 every session is serving (the newcomer
// is refused); -1 the candidates are too young: the listener waits.
int make_room(rtsp_mod *m) {
    rtsp_session *victim = nullptr, *idle = nullptr;
    uint64_t young_until = 0;
    rtsp_session *s = m->active_ring;
    for (uint64_t i = 0; s && i < m->active_counts; ++i, s = s->next) {
        if (idle_after_requests(s, m->now) && (!idle || s->last_request_at < idle->last_request_at)) idle = s;
        if (!unserved(s)) continue;
        if (s->accept_pass == m->pass_no || m->now < s->accepted_at + k_replace_after_ms) {
            const uint64_t at = s->accepted_at + k_replace_after_ms;
            if (!young_until || at < young_until) young_until = at;
            continue;
        }
        if (!victim || s->accepted_at < victim->accepted_at) victim = s;
    }
    if (!victim && idle && !young_until) {
        victim = idle;
        MLOG_T(4,
               "[%s] info: session[%p] of [%s] makes way for a newcomer, serving nobody and no request in "
               "[%ld] ms. %s:%d\n",
               mtime_to_str(0), static_cast<void *>(victim),
               victim->conn ? netx_addr_str(victim->conn->fd) : "",
               static_cast<long>(m->now - victim->last_request_at), MLOG_AT);
    } else if (victim) {
        MLOG_T(4, "[%s] info: session[%p] of [%s] makes way for a newcomer, no request in [%ld] ms. %s:%d\n",
               mtime_to_str(0), static_cast<void *>(victim),
               victim->conn ? netx_addr_str(victim->conn->fd) : "",
               static_cast<long>(m->now - victim->accepted_at), MLOG_AT);
    }
    if (victim && victim->ref) {
        // Its owner hears of the close and may still hold the record: it is freed at the end of the
        // pass, and the newcomer taken in the next one.
        rtsp__close_session(victim);
        m->listen_paused = 1;
        m->listen_resume_at = m->now;
        rtsp__sock_interest(&m->listen_sock, netx_ev_except);
        return -1;
    }
    if (victim) {
        // Nothing refers to it: its record is free at once.
        const uint32_t in_pass = m->in_pass;
        m->in_pass = 0;
        rtsp__close_session(victim);
        m->in_pass = in_pass;
        return 1;
    }
    if (young_until) {
        m->listen_paused = 1;
        m->listen_resume_at = young_until;
        rtsp__sock_interest(&m->listen_sock, netx_ev_except);
        return -1;
    }
    return 0;
}

void on_listener(rtsp_mod *m) {
    for (int64_t counts = 0;; ++counts) {
        if (!m->free_ring) {
            // Only for a newcomer that is there: nobody makes way for nothing.
            pollfd p{static_cast<int>(m->listen_fd), POLLIN, 0};
            if (poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) return;
            if (make_room(m) < 0) return;  // the newcomers wait in the backlog
        }
        sockaddr_in peer{};
        const int64_t fd = netx_accept(m->listen_fd, &peer);
        if (fd < 0) {
            if (errno != 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                MLOG_T(1, "err: accept with net-errno[%d] with accept-counts[%ld]. %s:%d\n", errno,
                       static_cast<long>(counts), MLOG_AT);
            return;
        }
        // room 0: every session serves a client; the newcomer is closed at once.
        accept_session(m, fd, &peer);
    }
}

// The listener read again once a record is free or the youngest candidate has had its time.
void resume_listener(rtsp_mod *m, uint64_t now) {
    if (!m->listen_paused || (!m->free_ring && now < m->listen_resume_at)) return;
    m->listen_paused = 0;
    rtsp__sock_interest(&m->listen_sock, netx_ev_read | netx_ev_except);
}

void rtsp__on_rtsp_event(rtsp_mod *m, rtsp_sock *k, uint64_t flags) {
    rtsp_session *s = k->session;
    if (!s) {
        if (flags & netx_ev_read) on_listener(m);
        return;
    }
    if (!rtsp__session_alive(s)) return;
    rtsp__touch(s);
    int r = 0;
    if (flags & netx_ev_read) r = rtsp__on_tcp_recv(s);
    if (r == rtsp_err_dead || !rtsp__session_alive(s)) return;
    if (r == 0 && (flags & netx_ev_write)) r = rtsp__on_tcp_send(k);
    if (r == 0 && (flags & netx_ev_except)) r = -1;
    if (r == 0 && s->close_after_send == 1 && !k->send_head) {
        MLOG_T(4, "[%s] info: session[%p{url[%s]}] closes after its last answer. %s:%d\n", mtime_to_str(0),
               static_cast<void *>(s), url_of(s), MLOG_AT);
        rtsp__close_session(s);
        return;
    }
    if (r == 0 && s->close_after_send == 2 && !k->send_head && !s->linger_until)
        s->linger_until = m->now + k_record_linger_ms;
    if (r != 0) end_session(s, r);
}

// The module time (steady ms) a datagram came at, by its kernel receive stamp (wall clock): now
// less what it waited; 0 without a stamp.
uint64_t arrival_of(msghdr *mh) {
    for (cmsghdr *cm = CMSG_FIRSTHDR(mh); cm; cm = CMSG_NXTHDR(mh, cm)) {
        if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec came{}, now{};
        memcpy(&came, CMSG_DATA(cm), sizeof came);
        if (clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;
        const int64_t waited =
            (static_cast<int64_t>(now.tv_sec) - came.tv_sec) * 1000 + (now.tv_nsec - came.tv_nsec) / 1000000;
        const uint64_t tick = mtime_steady_ms();
        if (waited <= 0) return tick;
        return static_cast<uint64_t>(waited) < tick ? tick - static_cast<uint64_t>(waited) : 0;
    }
    return 0;
}

// A readable or writable UDP socket: a channel's own (RTP packets or RTCP), or the module's.
void on_udp_event(rtsp_sock *k, uint64_t flags) {
    rtsp_rtp_channel *c = k->channel;
    if (!c) {
        // The module's own sockets: media leave from them.
        if (flags & netx_ev_write) rtsp__on_udp_send(k);
        return;
    }
    if (!(flags & netx_ev_read)) return;
    rtsp_session *s = c->session;
    const uint64_t cap = k->kind == rtsp_sock_rtp ? k_rtp_buf : k_rtcp_buf;
    if (!k->recv_buf) {
        k->recv_buf = static_cast<uint8_t *>(malloc(cap));
        if (!k->recv_buf) {
            MLOG_T(1, "err: session[%p] meet err when alloc memory for recv buffer. %s:%d\n",
                   static_cast<void *>(s), MLOG_AT);
            return;
        }
        k->recv_cap = cap;
    }
    for (int i = 0; i < k_datagrams_per_event; ++i) {
        iovec io{k->recv_buf, cap};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr mh{};
        mh.msg_iov = &io;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(static_cast<int>(k->fd), &mh, MSG_TRUNC);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (n <= 0) {
            MLOG_T(1,
                   "err: session[%p{url[%s]}] recv err on port[%ld], ret[%ld] with net-errno[%ld]. %s:%d\n",
                   static_cast<void *>(s), url_of(s), static_cast<long>(c->rtp_id), static_cast<long>(n),
                   static_cast<long>(errno), MLOG_AT);
            return;
        }
        rtsp__touch(s);
        if (k->kind != rtsp_sock_rtp) {
            if (static_cast<uint64_t>(n) <= cap)
                rtsp__on_rtcp_recv_data(c, k->recv_buf, static_cast<uint64_t>(n));
            continue;
        }
        if (static_cast<uint64_t>(n) > cap) {
            MLOG_T(2, "[%s] warn: session[%p] drops a datagram of [%ld] bytes. %s:%d\n", mtime_to_str(0),
                   static_cast<void *>(s), static_cast<long>(n), MLOG_AT);
            continue;
        }
        c->rx_at = arrival_of(&mh);
        rtsp__on_rtp_recv_data(c, k->recv_buf, static_cast<uint64_t>(n));
        if (!rtsp__session_alive(s)) return;
        c->rx_at = 0;
        if (!sock_ok(k)) return;
    }
}

void rtsp__on_rtp_event(rtsp_sock *k, uint64_t flags) {
    on_udp_event(k, flags);
}

void rtsp__on_rtcp_event(rtsp_sock *k, uint64_t flags) {
    on_udp_event(k, flags);
}

// Key-frame requests of sessions whose video resumed after their queue drained.
void ask_key_frames(rtsp_mod *m) {
    for (uint64_t guard = m->active_counts; guard > 0; --guard) {
        rtsp_session *found = nullptr;
        if (rtsp_session *s = m->active_ring) {
            do {
                if (s->want_idr) {
                    found = s;
                    break;
                }
                s = s->next;
            } while (s != m->active_ring);
        }
        if (!found) return;
        found->want_idr = 0;
        rtsp__call_on_ctrl(found, "idr", 3, "", 0);
    }
}

// Playing and recording client sessions refresh their server session before its time-out runs
// out: the first refresh half the time-out after the session started, then at that interval. A
// refresh is not sent again while the one before waits for its reply, unless that one is as old
// as the interval.
void refresh_sessions(rtsp_mod *m) {
    rtsp_session *s = m->active_ring;
    for (uint64_t i = 0; s && i < m->active_counts; ++i, s = s->next) {
        if ((s->type != rtsp_type_client_play && s->type != rtsp_type_client_record) || !s->started ||
            (s->state != rtsp_state_playing && s->state != rtsp_state_recording) || s->close_after_send)
            continue;
        const uint64_t every = rtsp__keepalive_interval_ms(s);
        if (!s->ka_due) {
            s->ka_due = m->now + every;
            continue;
        }
        if (m->now < s->ka_due || s->wait_cseq) continue;
        if (s->ka_cseq && m->now - s->ka_sent_at < every) continue;
        s->ka_due = m->now + every;
        if (rtsp__req_keepalive(s) != 0)
            MLOG_T(2, "[%s] warn: session[%p{url[%s]}] failed when queue its refresh. %s:%d\n",
                   mtime_to_str(0), static_cast<void *>(s), url_of(s), MLOG_AT);
    }
}

}  // namespace

int rtsp__session_feed(rtsp_session *s, const uint8_t *data, uint64_t len) {
    if (!s || !mod_ok(s->mod)) return -1;
    rtsp_mod *m = s->mod;
    std::lock_guard<std::mutex> g(m->lock);
    m->in_pass = 1;
    int r = 0;
    while (len && rtsp__session_alive(s) && r == 0) {
        if (!recv_room(s)) {
            r = -1;
            break;
        }
        const uint64_t limit = recv_limit(s);
        const uint64_t n = len < limit ? len : limit;
        recv_take(s, data, n);
        data += n;
        len -= n;
        r = rtsp__on_tcp_recv_bytes(s);
    }
    if (r != 0 && r != rtsp_err_dead) end_session(s, r);
    ask_key_frames(m);
    m->in_pass = 0;
    release_dead(m);
    free_graves(m);
    return r;
}

int rtsp_mod_wait(rtsp_mod *mod, uint64_t timeout_ms) {
    if (!mod_ok(mod) || mod->poll <= 0) {
        MLOG_T(1, "err: rtsp_mod_wait(mod[%p]) failed with invalid param. %s:%d\n", static_cast<void *>(mod),
               MLOG_AT);
        return -6;
    }
    const int64_t max = static_cast<int64_t>(mod->max_sessions * k_events_per_session);
    int64_t wait = timeout_ms > INT32_MAX ? INT32_MAX : static_cast<int64_t>(timeout_ms);
    {
        std::lock_guard<std::mutex> g(mod->lock);
        const uint64_t now = mtime_steady_ms();
        resume_listener(mod, now);
        if (mod->listen_paused && mod->listen_resume_at > now &&
            mod->listen_resume_at - now < static_cast<uint64_t>(wait))
            wait = static_cast<int64_t>(mod->listen_resume_at - now);
    }
    if (mod->paced_pass_us) {
        const uint64_t at = mono_us(), until = mod->paced_pass_us + k_pass_gap_us;
        if (at < until) {
            const uint64_t pause = std::min<uint64_t>(until - at, static_cast<uint64_t>(wait) * 1000);
            const timespec ts{static_cast<time_t>(pause / 1000000),
                              static_cast<long>(pause % 1000000) * 1000};
            if (pause) nanosleep(&ts, nullptr);
            wait -= static_cast<int64_t>(pause / 1000);
        }
    }
    int64_t n = netx_wait(mod->poll, mod->events, max, wait);
    if (n < 0) {
        if (errno != EINTR) {
            MLOG_T(2, "[%s] warn: rtsp_mod_wait() failed with netx_wait() result[%ld]. %s:%d\n",
                   mtime_to_str(0), static_cast<long>(n), MLOG_AT);
            return 0;
        }
        n = 0;
    }
    const uint64_t pass_us = mono_us();
    std::lock_guard<std::mutex> g(mod->lock);
    mod->now = mtime_steady_ms();
    mod->in_pass = 1;
    ++mod->pass_no;
    bool connections_only = n > 0;
    for (int64_t i = 0; i < n && connections_only; ++i) {
        const auto *k = reinterpret_cast<const rtsp_sock *>(mod->events[i].data);
        connections_only = sock_ok(k) && k->kind == rtsp_sock_rtsp && k != &mod->listen_sock;
    }
    mod->paced_pass_us = connections_only ? pass_us : 0;
    // Datagrams first: those a client sent before closing its connection are taken before the
    // close is seen (a channel's sockets are polled only from its PLAY reply or RECORD on, so
    // none comes ahead of those). The listener last: what the connections accepted before have
    // sent is read before newcomers may take their place.
    for (int pass = 0; pass < 3; ++pass) {
        for (int64_t i = n - 1; i >= 0; --i) {
            auto *k = reinterpret_cast<rtsp_sock *>(mod->events[i].data);
            if (!sock_ok(k)) continue;
            const int kind_pass = k->kind != rtsp_sock_rtsp ? 0 : k == &mod->listen_sock ? 2 : 1;
            if (kind_pass != pass) continue;
            if (k->kind == rtsp_sock_rtsp)
                rtsp__on_rtsp_event(mod, k, mod->events[i].flags);
            else if (k->kind == rtsp_sock_rtp)
                rtsp__on_rtp_event(k, mod->events[i].flags);
            else
                rtsp__on_rtcp_event(k, mod->events[i].flags);
        }
    }
    ask_key_frames(mod);
    refresh_sessions(mod);
    while (rtsp_session *s = mod->active_ring) {
        if (mod->now < s->last_active || mod->now - s->last_active <= mod->timeout_ms) break;
        MLOG_T(2,
               "[%s] warn: meet timeout session[%p{url[%s]}] server time[%d] session time [%d] . then close "
               "it. %s:%d\n",
               mtime_to_str(0), static_cast<void *>(s), url_of(s), static_cast<int>(mod->now - mod->created),
               static_cast<int>(s->last_active - mod->created), MLOG_AT);
        if (rtsp__close_session(s) != 0) break;
    }
    // Recordings ended by TEARDOWN whose client has not closed in their time.
    for (uint64_t guard = mod->active_counts; guard > 0; --guard) {
        rtsp_session *done = nullptr;
        rtsp_session *t = mod->active_ring;
        for (uint64_t i = 0; t && i < mod->active_counts && !done; ++i, t = t->next)
            if (t->close_after_send == 2 && t->linger_until && mod->now >= t->linger_until) done = t;
        if (!done || rtsp__close_session(done) != 0) break;
    }
    // Connections that have not completed a first request in their time.
    for (uint64_t guard = mod->active_counts; guard > 0; --guard) {
        rtsp_session *expired = nullptr;
        rtsp_session *t = mod->active_ring;
        for (uint64_t i = 0; t && i < mod->active_counts && !expired; ++i, t = t->next)
            if (unserved(t) && mod->now > t->accepted_at + k_first_request_ms) expired = t;
        if (!expired) break;
        MLOG_T(2, "[%s] warn: session[%p] of [%s] completed no request in [%ld] ms: closed. %s:%d\n",
               mtime_to_str(0), static_cast<void *>(expired),
               expired->conn ? netx_addr_str(expired->conn->fd) : "",
               static_cast<long>(mod->now - expired->accepted_at), MLOG_AT);
        if (rtsp__close_session(expired) != 0) break;
    }
    mod->in_pass = 0;
    release_dead(mod);
    free_graves(mod);
    return 0;
}

rtsp_session *rtsp__session_accept_fd(rtsp_mod *mod, int64_t fd, const sockaddr_in *peer) {
    if (!mod_ok(mod)) {
        if (fd >= 0) close(static_cast<int>(fd));
        return nullptr;
    }
    std::lock_guard<std::mutex> g(mod->lock);
    if (!mod->free_ring && make_room(mod) < 0 && !mod->free_ring) {
        close(static_cast<int>(fd));
        return nullptr;
    }
    return accept_session(mod, fd, peer);
}

// ---- queues ----

namespace {

// Sends at once when nothing waits before it; queues the rest. 0, or -2 without memory.
int send_or_queue(rtsp_sock *k, rtsp_session *owner, const uint8_t *prefix, uint64_t prefix_len,
                  const uint8_t *data, uint64_t len, const sockaddr_in *dest) {
    uint64_t done = 0;
    const uint64_t total = prefix_len + len;
    if (!k->send_head && k->fd >= 0) {
        if (dest) {
            const ssize_t n = sendto(static_cast<int>(k->fd), data, len, 0,
                                     reinterpret_cast<const sockaddr *>(dest), sizeof *dest);
            if (n >= 0) return 0;
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                char ip[INET_ADDRSTRLEN] = "";
                inet_ntop(AF_INET, &dest->sin_addr, ip, sizeof ip);
                MLOG_T(1,
                       "err: send rtp data with send ret [%ld] from local port {%ld} to remote{%s [:%d]} "
                       "with net-errno[%ld]. %s:%d\n",
                       static_cast<long>(n), static_cast<long>(k->fd), ip, ntohs(dest->sin_port),
                       static_cast<long>(errno), MLOG_AT);
                return 0;  // refused for good: dropped
            }
        } else if (owner && owner->state >= rtsp_state_playing) {
            iovec iov[2] = {{const_cast<uint8_t *>(prefix), prefix_len}, {const_cast<uint8_t *>(data), len}};
            msghdr mh{};
            mh.msg_iov = prefix_len ? iov : iov + 1;
            mh.msg_iovlen = prefix_len ? 2 : 1;
            const ssize_t n = sendmsg(static_cast<int>(k->fd), &mh, MSG_NOSIGNAL);
            if (n > 0) done = static_cast<uint64_t>(n);
            if (done == total) return 0;
            // Errors other than a full socket are found again by the event loop.
        }
    }
    rtsp_packet *p = packet_new(total - done);
    if (!p) return rtsp_err_memory;
    uint64_t at = 0;
    if (done < prefix_len) {
        memcpy(p->data, prefix + done, prefix_len - done);
        at = prefix_len - done;
        memcpy(p->data + at, data, len);
    } else {
        memcpy(p->data, data + (done - prefix_len), total - done);
    }
    if (dest) p->dest = *dest;
    p->session = owner;
    queue_push(k, p);
    return 0;
}

}  // namespace

int rtsp__add_rtsp_package(rtsp_session *s, const void *data, uint64_t len) {
    rtsp_sock *k = s->conn;
    if (!k) return -1;
    rtsp_packet *p = packet_new(len);
    if (!p) {
        MLOG_T(1, "err: session[%p] alloc memory failed. %s:%d\n", static_cast<void *>(s), MLOG_AT);
        return rtsp_err_memory;
    }
    memcpy(p->data, data, len);
    p->session = s;
    queue_push(k, p);
    if (rtsp__sock_interest(k, netx_ev_read | netx_ev_write | netx_ev_except) != 0) {
        MLOG_T(1, "err: session[%p] failed when add sock into poll. %s:%d\n", static_cast<void *>(s),
               MLOG_AT);
        return -1;
    }
    return 0;
}

int rtsp__add_rtp_package(rtsp_rtp_channel *c, const uint8_t *data, uint64_t len, int kind) {
    rtsp_session *s = c->session;
    rtsp_mod *m = s->mod;
    if (c->tcp) {
        rtsp_sock *k = s->conn;
        if (!k || len > 65535) return -1;
        const uint8_t hdr[4] = {'$', static_cast<uint8_t>(kind == 1 ? c->rtp_id : c->rtcp_id),
                                static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
        if (send_or_queue(k, s, hdr, 4, data, len, nullptr) != 0) {
            MLOG_T(1, "err: session[%p] failed when malloc(). %s:%d\n", static_cast<void *>(s), MLOG_AT);
            return rtsp_err_memory;
        }
        if (k->send_head && rtsp__sock_interest(k, netx_ev_read | netx_ev_write | netx_ev_except) != 0) {
            MLOG_T(1, "err: session[%p] failed when mod epoll fd. %s:%d\n", static_cast<void *>(s), MLOG_AT);
            return -1;
        }
        return 0;
    }
    rtsp_sock *k = kind == 1 ? &m->rtp_sock : &m->rtcp_sock;
    const sockaddr_in *dest = kind == 1 ? &c->rtp_peer : &c->rtcp_peer;
    if (send_or_queue(k, s, nullptr, 0, data, len, dest) != 0) {
        MLOG_T(1, "err: session[%p] failed when malloc(). %s:%d\n", static_cast<void *>(s), MLOG_AT);
        return rtsp_err_memory;
    }
    if (k->send_head && rtsp__sock_interest(k, netx_ev_write | netx_ev_except) != 0) {
        MLOG_T(1, "err: session[%p] failed when mod epoll fd. %s:%d\n", static_cast<void *>(s), MLOG_AT);
        return -1;
    }
    return 0;
}

int rtsp__add_channel_sock(rtsp_mod *, rtsp_rtp_channel *c) {
    if (!c || c->tcp) return 0;
    for (rtsp_sock *k : {c->rtcp_sock, c->rtp_sock}) {
        if (!k) continue;
        if (rtsp__sock_interest(k, netx_ev_read | netx_ev_except) != 0) {
            MLOG_T(1, "err: add udp fd to epoll polling failed, fd[%ld]. %s:%d\n", static_cast<long>(k->fd),
                   MLOG_AT);
            return -1;
        }
    }
    return 0;
}

int rtsp__send_sender_report(rtsp_rtp_channel *c, uint32_t rtp_ts, uint64_t ts_ms) {
    rtsp_session *s = c->session;
    // SR: the time it is sent (wall clock), the track's RTP time stamp of that moment on the
    // session's one time line (the packet's, moved on by the time since its media time came),
    // the track's counts; then SDES with the session's CNAME (one for every track, so that
    // receivers group them).
    int64_t sec = 0, usec = 0;
    mtime_now(&sec, &usec);
    const int64_t wall_us = sec * 1000000 + usec;
    const int64_t since_us = wall_us - (s->wall_base_us + static_cast<int64_t>(ts_ms) * 1000);
    const int64_t units = since_us * static_cast<int64_t>(rtsp__clock_of(c));
    rtp_ts += static_cast<uint32_t>(units >= 0 ? units / 1000000 : -(-units / 1000000));
    const uint64_t ntp_sec = static_cast<uint64_t>(wall_us / 1000000) + 2208988800ull;
    const uint64_t ntp_frac = (static_cast<uint64_t>(wall_us % 1000000) << 32) / 1000000;
    char cname[80];
    const int cn = snprintf(cname, sizeof cname, "orva-%.64s", s->session_id);
    const uint64_t name_len = cn > 0 ? static_cast<uint64_t>(cn) : 0;
    // SDES chunk: SSRC, CNAME item (type, length, text), the end item, padded to 32 bits.
    const uint64_t chunk = (4 + 2 + name_len + 1 + 3) / 4 * 4;
    uint8_t b[28 + 4 + 4 + 88] = {};
    const uint64_t sdes_words = (4 + chunk) / 4 - 1;
    b[0] = 0x80;
    b[1] = 200;
    b[2] = 0;
    b[3] = 6;
    auto wr32 = [](uint8_t *p, uint64_t v) {
        p[0] = static_cast<uint8_t>(v >> 24);
        p[1] = static_cast<uint8_t>(v >> 16);
        p[2] = static_cast<uint8_t>(v >> 8);
        p[3] = static_cast<uint8_t>(v);
    };
    wr32(b + 4, c->ssrc);
    wr32(b + 8, ntp_sec);
    wr32(b + 12, ntp_frac);
    wr32(b + 16, rtp_ts);
    wr32(b + 20, c->packets_sent);
    wr32(b + 24, c->octets_sent);
    uint8_t *d = b + 28;
    d[0] = 0x81;
    d[1] = 202;
    d[2] = static_cast<uint8_t>(sdes_words >> 8);
    d[3] = static_cast<uint8_t>(sdes_words);
    wr32(d + 4, c->ssrc);
    d[8] = 1;
    d[9] = static_cast<uint8_t>(name_len);
    memcpy(d + 10, cname, name_len);
    return rtsp__add_rtp_package(c, b, 28 + 4 + chunk, 2);
}

// ---- media out ----

namespace {

uint64_t clock_of(const rtsp_rtp_channel *c) {
    return rtsp__clock_of(c);
}

// The packets of one sample, gathered in the module's batch buffer to leave together: each
// behind the 4-byte header it carries when interleaved.
struct video_send_ctx {
    rtsp_rtp_channel *c;
    rtsp_mod *m;
    uint64_t used;
    int result;
};

int gather_video_packet(void *ctx, const uint8_t *packet, uint64_t len) {
    auto *v = static_cast<video_send_ctx *>(ctx);
    rtsp_mod *m = v->m;
    if (len > 65535) {
        v->result = -1;
        return 0;
    }
    const uint64_t need = v->used + 4 + len;
    if (need > m->batch_cap) {
        uint64_t cap = m->batch_cap ? m->batch_cap : 16384;
        while (cap < need) cap *= 2;
        auto *b = static_cast<uint8_t *>(realloc(m->batch, cap));
        if (!b) {
            v->result = rtsp_err_memory;
            return 0;
        }
        m->batch = b;
        m->batch_cap = cap;
    }
    uint8_t *o = m->batch + v->used;
    o[0] = '$';
    o[1] = static_cast<uint8_t>(v->c->rtp_id);
    o[2] = static_cast<uint8_t>(len >> 8);
    o[3] = static_cast<uint8_t>(len);
    memcpy(o + 4, packet, len);
    v->used = need;
    return 0;
}

// Sends the gathered packets: interleaved, in one write; as datagrams, in one system call per 64.
// What the socket does not take now waits in its queue.
int flush_video(rtsp_session *s, rtsp_rtp_channel *c, const uint8_t *batch, uint64_t used) {
    if (c->tcp) {
        rtsp_sock *k = s->conn;
        if (!k) return -1;
        if (send_or_queue(k, s, nullptr, 0, batch, used, nullptr) != 0) return rtsp_err_memory;
        if (k->send_head && rtsp__sock_interest(k, netx_ev_read | netx_ev_write | netx_ev_except) != 0)
            return -1;
        return 0;
    }
    rtsp_sock *k = &s->mod->rtp_sock;
    uint64_t at = 0;
    if (!k->send_head && k->fd >= 0) {
        while (at < used) {
            mmsghdr msgs[64];
            iovec iov[64];
            unsigned n = 0;
            for (uint64_t p = at; p < used && n < 64; ++n) {
                const uint64_t len = rd16(batch + p + 2);
                iov[n] = {const_cast<uint8_t *>(batch + p + 4), len};
                msgs[n] = mmsghdr{};
                msgs[n].msg_hdr.msg_name = &c->rtp_peer;
                msgs[n].msg_hdr.msg_namelen = sizeof c->rtp_peer;
                msgs[n].msg_hdr.msg_iov = &iov[n];
                msgs[n].msg_hdr.msg_iovlen = 1;
                p += 4 + len;
            }
            const int r = sendmmsg(static_cast<int>(k->fd), msgs, n, 0);
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
            // Sent, or the first one refused for good (dropped, as a single datagram would be).
            const unsigned done = r > 0 ? static_cast<unsigned>(r) : 1;
            if (r < 0) {
                char ip[INET_ADDRSTRLEN] = "";
                inet_ntop(AF_INET, &c->rtp_peer.sin_addr, ip, sizeof ip);
                MLOG_T(
                    1,
                    "err: send rtp data with send ret [%ld] from local port {%ld} to remote{%s [:%d]} with "
                    "net-errno[%ld]. %s:%d\n",
                    static_cast<long>(r), static_cast<long>(k->fd), ip, ntohs(c->rtp_peer.sin_port),
                    static_cast<long>(errno), MLOG_AT);
            }
            for (unsigned i = 0; i < done; ++i) at += 4 + rd16(batch + at + 2);
        }
    }
    for (; at < used; at += 4 + rd16(batch + at + 2))
        if (send_or_queue(k, s, nullptr, 0, batch + at + 4, rd16(batch + at + 2), &c->rtp_peer) != 0)
            return rtsp_err_memory;
    if (k->send_head && rtsp__sock_interest(k, netx_ev_write | netx_ev_except) != 0) return -1;
    return 0;
}

// A track's first sender report goes out with the packets of its first tenth of a second, the next
// ones 0.2, 0.4, 0.8, 1.6 and 3.2 s after the one before, then one every 5 s: a player that joins
// has the tracks on one time line from its first pictures on. Not with the very first packet:
// GStreamer's receiver over TCP, given a report before its jitter buffer has taken the track's
// first packet, lines the tracks up by how far apart their first packets arrived (35-55 ms off)
// until the track's next report. A receiver that starts slowly beside other work (a busy machine)
// may still be behind a tenth of a second in; the reports that follow soon mend it within a second
// rather than five.
constexpr uint64_t k_first_report_ms = 100;
constexpr uint64_t k_second_report_ms = 200;
constexpr uint64_t k_report_every_ms = 5000;

void report_if_due(rtsp_session *s, rtsp_rtp_channel *c, uint32_t rtp_ts, uint64_t ts_ms) {
    rtsp_mod *m = s->mod;
    if (!c->packets_sent) return;
    if (!c->sr_due) {
        c->sr_due = m->now + k_first_report_ms;
        return;
    }
    if (m->now < c->sr_due) return;
    c->sr_gap = c->sr_gap ? std::min(c->sr_gap * 2, k_report_every_ms) : k_second_report_ms;
    c->sr_due = m->now + c->sr_gap;
    if (rtsp__send_sender_report(c, rtp_ts, ts_ms) != 0)
        MLOG_T(2, "[%s] warn: session[%p{url[%s]}] failed when queue a sender report. %s:%d\n",
               mtime_to_str(0), static_cast<void *>(s), url_of(s), MLOG_AT);
}

// How far the numbering of RTP packets passed on may step, back (reordering) or forward (lost
// packets: 4 s of a 2 Mbit/s stream), and still be the same sender's.
constexpr int16_t k_pass_seq_jump = 1000;

int send_video(rtsp_session *s, rtsp_rtp_channel *c, const uint8_t *data, uint64_t len, uint64_t ts_ms) {
    const uint32_t ts = rtsp__rtp_time(c, ts_ms);
    if (data[0] != 0x80) {
        c->passing = 0;
        video_send_ctx ctx{c, s->mod, 0, 0};
        const int64_t counts =
            rtp_encode_each(c->next_seq & 0xFFFF, ts, static_cast<uint64_t>(c->payload_type) & 0x7F, c->ssrc,
                            rtp_video_mtu, data, len, gather_video_packet, &ctx);
        if (counts < 0) {
            MLOG_T(1, "err: session[%p] meet err when invoke rtp_get_video_package. %s:%d\n",
                   static_cast<void *>(s), MLOG_AT);
            return -1;
        }
        c->next_seq += static_cast<uint64_t>(counts);
        c->last_ts = ts;
        if (ctx.result != 0) return -1;
        // Each packet in the batch: the 4-byte frame header, the 12-byte RTP header, its payload.
        c->packets_sent += static_cast<uint64_t>(counts);
        c->octets_sent += ctx.used - static_cast<uint64_t>(counts) * 16;
        if (flush_video(s, c, s->mod->batch, ctx.used) != 0) {
            MLOG_T(1, "err: session[%p] failed when queue video packets. %s:%d\n", static_cast<void *>(s),
                   MLOG_AT);
            return -1;
        }
        report_if_due(s, c, ts, ts_ms);
        return 0;
    }
    rtp_header_info h;
    if (rtp_read_header(data, len, &h) != 0 || h.payload_len == 0) {
        MLOG_T(1, "err: session[%p] drops a malformed RTP packet of [%ld] bytes. %s:%d\n",
               static_cast<void *>(s), static_cast<long>(len), MLOG_AT);
        return -1;
    }
    // A step of the sender's numbering that no loss or reordering explains: the source began a new
    // session (a publisher that published again), numbered from its own random start. Its packets
    // go on from the track's own next number: a player drops packets numbered back as too late.
    const int16_t step = static_cast<int16_t>(h.seq - c->pass_last_seq);
    if (!c->passing || step <= -k_pass_seq_jump || step >= k_pass_seq_jump) {
        c->passing = 1;
        c->pass_seq_delta = static_cast<uint16_t>(c->next_seq - h.seq);
    }
    c->pass_last_seq = h.seq;
    const uint8_t nal = data[h.payload_offset] & 0x1F;
    if (nal == 7 || nal == 8) {
        // Its number goes to the next packet: the player sees no gap.
        --c->pass_seq_delta;
        MLOG_T(3, "[%s] tag: session[%p] ignore sps|pps. %s:%d\n", mtime_to_str(0), static_cast<void *>(s),
               MLOG_AT);
        return 0;
    }
    const uint16_t seq = static_cast<uint16_t>(h.seq + c->pass_seq_delta);
    c->next_seq = uint64_t{seq} + 1;
    c->last_ts = ts;
    ++c->packets_sent;
    c->octets_sent += h.payload_len;
    // The packet whole, under the channel's payload type, SSRC and numbering; its marker kept.
    const uint64_t out_len = 12 + h.payload_len;
    uint8_t stack[2048];
    uint8_t *buf = out_len <= sizeof stack ? stack : static_cast<uint8_t *>(malloc(out_len));
    if (!buf) return rtsp_err_memory;
    rtp_encode_header(buf, static_cast<uint64_t>(c->payload_type) & 0x7F, ts, c->ssrc, h.marker, seq);
    memcpy(buf + 12, data + h.payload_offset, h.payload_len);
    const int r = rtsp__add_rtp_package(c, buf, out_len, 1);
    if (buf != stack) free(buf);
    if (r == 0) report_if_due(s, c, ts, ts_ms);
    return r;
}

// One access unit in one packet: the RTP header, one 16-bit AU header (13-bit size, index 0).
int send_audio_unit(rtsp_session *s, rtsp_rtp_channel *c, const uint8_t *au, uint64_t au_len, uint32_t ts) {
    if (au_len == 0 || au_len > 8191) {
        MLOG_T(2, "[%s] warn: session[%p] drops an audio unit of [%ld] bytes. %s:%d\n", mtime_to_str(0),
               static_cast<void *>(s), static_cast<long>(au_len), MLOG_AT);
        return 0;
    }
    const uint64_t len = 16 + au_len;
    uint8_t stack[2048];
    uint8_t *buf = len <= sizeof stack ? stack : static_cast<uint8_t *>(malloc(len));
    if (!buf) return rtsp_err_memory;
    rtp_encode_header(buf, static_cast<uint64_t>(c->payload_type) & 0x7F, ts, c->ssrc, 1,
                      c->next_seq & 0xFFFF);
    buf[12] = 0x00;
    buf[13] = 0x10;
    buf[14] = static_cast<uint8_t>(au_len >> 5);
    buf[15] = static_cast<uint8_t>((au_len << 3) & 0xFF);
    memcpy(buf + 16, au, au_len);
    ++c->next_seq;
    ++c->packets_sent;
    c->octets_sent += 4 + au_len;
    const int r = rtsp__add_rtp_package(c, buf, len, 1);
    if (buf != stack) free(buf);
    return r;
}

// The access units of a sample: one, or each frame of ADTS, each in its own packet, 1024
// samples apart.
int send_audio_units(rtsp_session *s, rtsp_rtp_channel *c, const uint8_t *data, uint64_t len, uint32_t ts) {
    const bool adts = len >= 7 && data[0] == 0xFF && (data[1] & 0xF0) == 0xF0;
    if (!adts) return send_audio_unit(s, c, data, len, ts);
    // One or more ADTS frames: each frame's access unit in its own packet, 1024 samples apart.
    uint64_t pos = 0;
    for (uint32_t i = 0; len - pos >= 7 && data[pos] == 0xFF && (data[pos + 1] & 0xF0) == 0xF0; ++i) {
        const uint8_t *f = data + pos;
        const uint64_t hdr = (f[1] & 0x01) ? 7 : 9;
        uint64_t flen = (uint64_t{f[3] & 0x03u} << 11) | (uint64_t{f[4]} << 3) | (f[5] >> 5);
        if (flen < hdr || flen > len - pos) {
            if (pos != 0) break;
            flen = len;  // a single frame whose length field disagrees: what was given
            if (flen < hdr) return 0;
        }
        if (int r = send_audio_unit(s, c, f + hdr, flen - hdr, ts + i * 1024)) return r;
        pos += flen;
    }
    return 0;
}

int send_audio(rtsp_session *s, rtsp_rtp_channel *c, const uint8_t *data, uint64_t len, uint64_t ts_ms) {
    const uint32_t ts = rtsp__rtp_time(c, ts_ms);
    const int r = send_audio_units(s, c, data, len, ts);
    if (r == 0) report_if_due(s, c, ts, ts_ms);
    return r;
}

}  // namespace

int rtsp_session_send_media_data(rtsp_session *s, const uint8_t *data, uint64_t len, uint64_t timestamp_ms,
                                 const len_str *format) {
    rtsp_mod *m = s ? s->mod : nullptr;
    if (!s || !mod_ok(m) || !data || !len || !format || !format->len || !format->data) {
        MLOG_T(1,
               "err: rtsp_session_send_media_data(session[%p], data[%p], len[%ld]) failed with invalid "
               "param. %s:%d\n",
               static_cast<void *>(s), static_cast<const void *>(data), static_cast<long>(len), MLOG_AT);
        return -1;
    }
    std::lock_guard<std::mutex> g(m->lock);
    if (!rtsp__session_alive(s)) {
        MLOG_T(1, "err: rtsp_session_send_media_data(session[%p]) failed with invalid param. %s:%d\n",
               static_cast<void *>(s), MLOG_AT);
        return -1;
    }
    if (s->state != rtsp_state_playing && s->state != rtsp_state_recording) {
        MLOG_T(3,
               "[%s] tag: session[%p{url[%s]}] is not playing or recording state , so not to send any media "
               "data. %s:%d\n",
               mtime_to_str(0), static_cast<void *>(s), url_of(s), MLOG_AT);
        return 0;
    }
    const bool video = format->len == 5 && memcmp(format->data, "video", 5) == 0;
    rtsp_rtp_channel *c = video ? s->video : s->audio;
    // A track the player did not set up gets nothing.
    if (c && s->type == rtsp_type_server_play && !c->setup) return 0;
    if (!c) {
        MLOG_T(2,
               "[%s] warn: session[%p] meet unknown medie channel, it haven't create the media session, "
               "maybe because of the wrong sps pps data. %s:%d\n",
               mtime_to_str(0), static_cast<void *>(s), MLOG_AT);
        return 0;
    }
    rtsp__touch(s);
    note_seen(c, timestamp_ms);
    if (!s->has_wall_base) {
        // The media time of this first sample is now on the wall clock, for every track.
        int64_t sec = 0, usec = 0;
        mtime_now(&sec, &usec);
        s->has_wall_base = 1;
        s->wall_base_us = sec * 1000000 + usec - static_cast<int64_t>(timestamp_ms) * 1000;
        // A player told the rtptimes of media time 0 (a source whose media times are far from 0,
        // a publisher's on its receive clock among them, would otherwise start hours late, or
        // its tracks apart): they are those of this first sample, on every track alike.
        if (s->info_unseen) {
            s->info_unseen = 0;
            rtsp_rtp_channel *o = s->channels;
            for (uint64_t i = 0; o && i < s->channel_counts; ++i, o = o->next)
                o->ts_base -= timestamp_ms * rtsp__clock_of(o) / 1000;
        }
    }
    const uint64_t bound = m->max_queue_bytes;
    if (!video) {
        if (s->queued_bytes > bound) return 0;
        return send_audio(s, c, data, len, timestamp_ms) == 0 ? 0 : -1;
    }
    if (s->video_drop == 1 && s->queued_bytes < bound / 2) {
        s->video_drop = 2;
        s->want_idr = 1;
    }
    if (s->video_drop == 0 && s->queued_bytes > bound) {
        MLOG_T(2, "[%s] warn: session[%p{url[%s]}] drops video: [%ld] bytes wait to be sent. %s:%d\n",
               mtime_to_str(0), static_cast<void *>(s), url_of(s), static_cast<long>(s->queued_bytes),
               MLOG_AT);
        s->video_drop = 1;
    }
    if (s->video_drop == 1) return 0;
    if (s->video_drop == 2) {
        if (!is_video_key(data, len)) return 0;
        s->video_drop = 0;
    }
    return send_video(s, c, data, len, timestamp_ms) == 0 ? 0 : -1;
}

// ---- media in ----

namespace {

// Clock units of `ms` milliseconds, rounded up: the stamp that many units after a track's zero
// reads exactly `ms` (for clocks of 1 kHz and more).
int64_t units_of(const rtsp_rtp_channel *c, int64_t ms) {
    const int64_t rate = static_cast<int64_t>(clock_of(c));
    const int64_t u = ms * rate;
    return u / 1000 + (u > 0 && u % 1000 ? 1 : 0);
}

// Where an unwrapped stamp of a placed track lies on the session's time line (ms, signed).
int64_t line_ms(const rtsp_rtp_channel *c, int64_t ext) {
    const int64_t rate = static_cast<int64_t>(clock_of(c));
    const int64_t t = (ext - c->anchor) * 1000;
    return t >= 0 ? t / rate : -((-t + rate - 1) / rate);
}

// The time line moves later by `ms` for every placed track but `except` (their stamps jump
// forward, never back), and for the tracks still to come.
void line_later(rtsp_session *s, const rtsp_rtp_channel *except, int64_t ms) {
    rtsp_rtp_channel *o = s->channels;
    for (uint64_t i = 0; o && i < s->channel_counts; ++i, o = o->next)
        if (o != except && o->anchored) o->anchor -= units_of(o, ms);
    s->rx_base_ms += ms;
    s->info_later_ms += ms;
    if (s->has_sr_line) s->sr_line += ms;
}

// The tracks placed by RTP-Info (`info`) or the others move later by `ms`, those to come with them.
void group_later(rtsp_session *s, bool info, int64_t ms) {
    rtsp_rtp_channel *o = s->channels;
    for (uint64_t i = 0; o && i < s->channel_counts; ++i, o = o->next)
        if (o->anchored && (o->has_rtptime != 0) == info) o->anchor -= units_of(o, ms);
    if (info) {
        s->info_later_ms += ms;
    } else {
        s->rx_base_ms += ms;
        if (s->has_sr_line) s->sr_line += ms;
    }
}

const char *kind_of(const rtsp_rtp_channel *c) {
    return c->media_kind == 0 ? "video" : "audio";
}

int64_t abs64(int64_t v) {
    return v < 0 ? -v : v;
}

// A track's sender report is not taken (one warning): the track keeps its place.
void refuse_report(rtsp_session *s, rtsp_rtp_channel *c, const char *why, int64_t ms) {
    c->sr_used = 1;
    c->sr_refused = 1;
    MLOG_T(2,
           "[%s] warn: session[%p{url[%s]}] takes no sender report of its %s track (NTP [%lu] ms, rtptime "
           "[%u]): %s [%ld] ms. %s:%d\n",
           mtime_to_str(0), static_cast<void *>(s), url_of(s), kind_of(c),
           static_cast<unsigned long>(c->sr_ntp_ms), c->sr_rtp, why, static_cast<long>(ms), MLOG_AT);
}

// A report that disagrees with the senders' line by more than the reach is refused; when it and
// the report that defined the line both came before the session's first packet, nothing tells
// which of the two is right: the line goes too (its track never moved by it).
void refuse_disagreeing(rtsp_session *s, rtsp_rtp_channel *c, int64_t step) {
    if (c->sr_early && s->sr_line_early) {
        s->has_sr_line = 0;
        refuse_report(s, c, "it and the report before it, both before the first packets, disagree by", step);
        return;
    }
    refuse_report(s, c, "it would step the track from the senders' time line by", step);
}

// A placed track with its first sender report goes onto the senders' time line. The first such
// track defines that line where it stands; a later one moves to it, forward, or, where it would
// go back, everything placed before it moves forward instead. A report that lies far from its
// track's packets, or would step its track far, is refused.
void place_by_report(rtsp_session *s, rtsp_rtp_channel *c) {
    c->sr_used = 1;
    const int64_t at = c->ext_rx_ts + static_cast<int32_t>(c->sr_rtp - c->last_rx_ts);
    const int64_t now_ms = line_ms(c, at);
    const int64_t lag = now_ms - line_ms(c, c->ext_rx_ts);
    if (abs64(lag) > k_report_reach_ms) {
        refuse_report(s, c, "its rtptime lies from the track's latest packet by", lag);
        return;
    }
    if (!s->has_sr_line) {
        s->has_sr_line = 1;
        s->sr_line_early = c->sr_early;
        s->sr_line_info = c->has_rtptime;
        s->sr_line = now_ms - static_cast<int64_t>(c->sr_ntp_ms);
        return;
    }
    // The tracks placed by RTP-Info keep what it put between them; the line already is theirs.
    if (c->has_rtptime && s->sr_line_info) return;
    const int64_t want = static_cast<int64_t>(c->sr_ntp_ms) + s->sr_line;
    if (abs64(want - now_ms) > k_report_reach_ms) {
        refuse_disagreeing(s, c, want - now_ms);
        return;
    }
    if (c->has_rtptime) {
        // The first report of a track placed by RTP-Info, the line that of the others: those
        // tracks move onto it together, or, where they would go back, the others move forward.
        s->sr_line_info = 1;
        if (want >= now_ms)
            group_later(s, true, want - now_ms);
        else
            group_later(s, false, now_ms - want);
    } else if (want >= now_ms) {
        const int64_t anchor = at - units_of(c, want);
        if (anchor < c->anchor) c->anchor = anchor;
    } else {
        line_later(s, c, now_ms - want);
    }
    MLOG_T(4, "[%s] info: session[%p] moves a track by [%ld] ms onto its sender's clock. %s:%d\n",
           mtime_to_str(0), static_cast<void *>(s), static_cast<long>(want - now_ms), MLOG_AT);
}

// A placed track whose stamps step back further than its sender's own order explains: its
// sender's time line went back (a server sharing one live media among its clients sends it back
// to its start when another client asks to play from there; a source looping a file). The track
// goes on where it stood: its first stamp after the step lands after its last one by the pause
// between their packets (one step of the track at least). The session's other tracks, whose
// stamps step back with it, move as far, so that they stay in step; one that would then come
// less than a step after its own last stamp (sound frames would overlap) moves on to a step after
// it, and every other track with it.
void rx_step_back(rtsp_rtp_channel *c, int64_t prev_ext, uint64_t now) {
    rtsp_session *s = c->session;
    const int64_t last = line_ms(c, prev_ext);
    const int64_t back = last - line_ms(c, c->ext_rx_ts);
    const int64_t step = c->last_rx_step > 0 ? line_ms(c, c->anchor + c->last_rx_step) : 1;
    const int64_t pause = now > c->last_rx_at ? static_cast<int64_t>(now - c->last_rx_at) : 0;
    const bool together = s->rx_steps && c->rx_step_seen != s->rx_steps && now >= s->rx_step_at &&
                          now - s->rx_step_at <= k_step_together_ms;
    if (together) {
        c->anchor -= units_of(c, s->rx_step_ms);
    } else {
        ++s->rx_steps;
        s->rx_step_at = now;
        s->rx_step_ms = back + (pause > step ? pause : step);
        c->anchor -= units_of(c, s->rx_step_ms);
    }
    c->rx_step_seen = s->rx_steps;
    const int64_t at = line_ms(c, c->ext_rx_ts);
    int64_t more = 0;
    if (at < last + step) {
        more = last + step - at;
        c->anchor -= units_of(c, more);
        line_later(s, c, more);
    }
    MLOG_T(2,
           "[%s] warn: session[%p{url[%s]}] takes its %s track's stamps stepping back [%ld] ms: they go on "
           "[%ld] ms after its last. %s:%d\n",
           mtime_to_str(0), static_cast<void *>(s), url_of(s), kind_of(c), static_cast<long>(back),
           static_cast<long>(line_ms(c, c->ext_rx_ts) - last), MLOG_AT);
}

// Whether a track of the session is placed by the RTP-Info of PLAY.
bool any_rtptime(const rtsp_session *s) {
    const rtsp_rtp_channel *o = s->channels;
    for (uint64_t i = 0; o && i < s->channel_counts; ++i, o = o->next)
        if (o->has_rtptime) return true;
    return false;
}

// Unwraps a received time stamp against the channel's previous one. The track's first packet
// places it on the session's time line: by the RTP-Info rtptime of PLAY; else by its sender
// report once the senders' time line is known; else at the time it came on the session's receive
// clock (the session's first packet stays at its own stamp), so that the tracks of one session
// start together however their senders picked their first stamps.
void rx_unwrap(rtsp_rtp_channel *c, uint32_t ts) {
    rtsp_session *s = c->session;
    const uint64_t now = c->rx_at ? c->rx_at : s->mod->now;
    if (!c->have_rx_ts) {
        c->have_rx_ts = 1;
        c->ext_rx_ts = ts;
    } else {
        const int64_t prev = c->ext_rx_ts;
        const int32_t step = static_cast<int32_t>(ts - c->last_rx_ts);
        c->ext_rx_ts += step;
        if (c->anchored && step < 0 && -static_cast<int64_t>(step) > units_of(c, k_step_back_ms))
            rx_step_back(c, prev, now);
        else if (step > 0 && step <= units_of(c, k_step_back_ms))
            c->last_rx_step = step;
    }
    c->last_rx_ts = ts;
    c->last_rx_at = now;
    if (c->anchored) return;
    c->anchored = 1;
    if (c->has_rtptime) {
        c->anchor = c->ext_rx_ts + static_cast<int32_t>(c->rtptime - ts);
        const int64_t off = line_ms(c, c->ext_rx_ts);
        if (c->info_seq_met && abs64(off) > k_rtptime_own_packet_ms) {
            // The packet the seq names does not lie at the rtptime: the server told where its
            // media stood, not where it plays from (gst-rtsp-server sharing a live media whose
            // seek did not happen: the picture's rtptime 2.4 s off, the sound's right). The
            // track is placed as a track without RTP-Info, its report relating it to the others.
            MLOG_T(2,
                   "[%s] warn: session[%p{url[%s]}] takes no RTP-Info rtptime [%u] of its %s track: the "
                   "packet its seq names lies [%ld] ms from it. %s:%d\n",
                   mtime_to_str(0), static_cast<void *>(s), url_of(s), c->rtptime, kind_of(c),
                   static_cast<long>(off), MLOG_AT);
            c->has_rtptime = 0;
        } else if (off > k_rtptime_reach_ms || off < -k_rtptime_reach_ms) {
            // An rtptime this far from the track's first packet does not describe its packets (a
            // relay telling its own numbering while passing on its source's): not taken, nor
            // made the start of a time line that would put this track hours from the others.
            MLOG_T(2,
                   "[%s] warn: session[%p{url[%s]}] takes no RTP-Info rtptime [%u] lying [%ld] ms from the "
                   "track's first packet. %s:%d\n",
                   mtime_to_str(0), static_cast<void *>(s), url_of(s), c->rtptime, static_cast<long>(off),
                   MLOG_AT);
            c->has_rtptime = 0;
        }
    }
    // Where the track's arrival puts it.
    int64_t arrival = 0;
    if (s->has_rx_base) {
        const int64_t since = now >= s->rx_base_now ? static_cast<int64_t>(now - s->rx_base_now) : 0;
        arrival = c->ext_rx_ts - units_of(c, s->rx_base_ms + since);
    } else if (any_rtptime(s)) {
        // The session's first packet, the other tracks placed by RTP-Info: it comes at the start
        // of what PLAY plays, the line's 0.
        arrival = c->ext_rx_ts - units_of(c, s->info_later_ms);
    }
    if (c->has_rtptime) {
        // Placed by it, as far later as the tracks placed by it moved so far.
        c->anchor -= units_of(c, s->info_later_ms);
    } else if (c->has_sr && !c->sr_refused && s->has_sr_line) {
        // Placed by its report, unless the report lies far from the packet or would put the track
        // far from where its arrival does.
        c->sr_used = 1;
        const int64_t at = c->ext_rx_ts + static_cast<int32_t>(c->sr_rtp - ts);
        const int64_t by_report = at - units_of(c, static_cast<int64_t>(c->sr_ntp_ms) + s->sr_line);
        c->anchor = arrival;
        const int64_t lag = line_ms(c, at) - line_ms(c, c->ext_rx_ts);
        const int64_t arrives = line_ms(c, c->ext_rx_ts);
        c->anchor = by_report;
        const int64_t step = line_ms(c, c->ext_rx_ts) - arrives;
        if (abs64(lag) > k_report_reach_ms) {
            c->anchor = arrival;
            refuse_report(s, c, "its rtptime lies from the track's first packet by", lag);
        } else if (abs64(step) > k_report_reach_ms) {
            c->anchor = arrival;
            refuse_disagreeing(s, c, step);
        }
    } else {
        c->anchor = arrival;
    }
    const int64_t first = line_ms(c, c->ext_rx_ts);
    if (first < 0) {
        // Before the line's start (a report placing the track earlier than the line's zero).
        c->anchor -= units_of(c, -first);
        line_later(s, c, -first);
    }
    if (!s->has_rx_base) {
        s->has_rx_base = 1;
        s->rx_base_now = now;
        s->rx_base_ms = line_ms(c, c->ext_rx_ts);
    }
    if (c->has_sr && !c->sr_used) place_by_report(s, c);
}

// The unwrapped time stamp (plus `extra` clock units) in milliseconds.
uint64_t ms_of(const rtsp_rtp_channel *c, uint64_t extra) {
    int64_t t = c->ext_rx_ts + static_cast<int64_t>(extra) - c->anchor;
    if (t < 0) t = 0;
    const uint64_t rate = clock_of(c);
    return static_cast<uint64_t>(t) / rate * 1000 + static_cast<uint64_t>(t) % rate * 1000 / rate;
}

// Reads `n` bits (n <= 32) from a bit position.
uint32_t read_bits(const uint8_t *p, uint64_t *pos, uint32_t n) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; ++i, ++*pos) v = (v << 1) | ((p[*pos >> 3] >> (7 - (*pos & 7))) & 1);
    return v;
}

// The largest AudioMuxElements gathered from the packets of one time stamp.
constexpr uint64_t k_latm_max = 65536;

struct latm_delivery {
    rtsp_session *s;
    rtsp_rtp_channel *c;
    uint32_t index;
};

int deliver_latm_payload(void *ctx, const uint8_t *payload, uint64_t len) {
    auto *d = static_cast<latm_delivery *>(ctx);
    // One access unit of 1024 samples after another under the element's time stamp.
    const int r =
        rtsp__call_on_media_data(d->s, payload, len, ms_of(d->c, uint64_t{d->index++} * 1024), "audio");
    return r == rtsp_err_dead || !rtsp__session_alive(d->s) ? 1 : 0;
}

// MP4A-LATM: the AudioMuxElements of the packets up to the one with the marker (an element larger
// than a packet comes in fragments under one time stamp), then each payload an access unit.
void on_latm(rtsp_session *s, rtsp_rtp_channel *c, const rtp_header_info &h, const uint8_t *pl) {
    rx_unwrap(c, h.time_stamp);
    const bool follows = h.seq == static_cast<uint16_t>(c->au_seq + 1);
    if (c->au_len && (h.time_stamp != c->au_ts || !follows)) {
        MLOG_T(2, "[%s] warn: session[%p] drops [%ld] bytes of an audio element missing a packet. %s:%d\n",
               mtime_to_str(0), static_cast<void *>(s), static_cast<long>(c->au_len), MLOG_AT);
        // A packet of the same time stamp is the broken element's next fragment.
        c->latm_skip = h.time_stamp == c->au_ts;
        c->au_len = 0;
    } else if (c->latm_skip && h.time_stamp != c->au_ts) {
        c->latm_skip = 0;
    }
    if (c->latm_skip) {
        c->au_seq = h.seq;
        if (h.marker) c->latm_skip = 0;
        return;
    }
    if (c->au_len + h.payload_len > k_latm_max) {
        MLOG_T(2, "[%s] warn: session[%p] drops an audio element above %ld bytes. %s:%d\n", mtime_to_str(0),
               static_cast<void *>(s), static_cast<long>(k_latm_max), MLOG_AT);
        c->au_len = 0;
        return;
    }
    if (c->au_cap < c->au_len + h.payload_len) {
        const uint64_t cap = c->au_len + h.payload_len < 2048 ? 2048 : k_latm_max;
        auto *b = static_cast<uint8_t *>(realloc(c->au_buf, cap));
        if (!b) {
            c->au_len = 0;
            return;
        }
        c->au_buf = b;
        c->au_cap = cap;
    }
    if (h.payload_len) memcpy(c->au_buf + c->au_len, pl, h.payload_len);
    c->au_len += h.payload_len;
    c->au_ts = h.time_stamp;
    c->au_seq = h.seq;
    if (!h.marker) return;
    // Handed on from the buffer: a callback may end the session, but its channel (buffer and all)
    // goes only at the end of the pass.
    const uint64_t n = c->au_len;
    c->au_len = 0;
    // Only elements whose lengths account for every byte are handed on (a fragment whose start
    // was lost rarely does): nothing of a broken one is.
    if (mfmt_audio_latm_payloads(
            &c->latm_config, c->au_buf, n, [](void *, const uint8_t *, uint64_t) { return 0; }, nullptr) <
        0) {
        MLOG_T(2,
               "[%s] warn: session[%p] drops an audio element whose lengths disagree with its [%ld] bytes. "
               "%s:%d\n",
               mtime_to_str(0), static_cast<void *>(s), static_cast<long>(n), MLOG_AT);
        return;
    }
    latm_delivery d{s, c, 0};
    mfmt_audio_latm_payloads(&c->latm_config, c->au_buf, n, deliver_latm_payload, &d);
}

void on_audio(rtsp_session *s, rtsp_rtp_channel *c, const rtp_header_info &h, const uint8_t *pl) {
    if (c->latm) {
        on_latm(s, c, h, pl);
        return;
    }
    if (!c->aac) {
        MLOG_T(3, "[%s] tag: session[%p] drops audio that is not mpeg4-generic. %s:%d\n", mtime_to_str(0),
               static_cast<void *>(s), MLOG_AT);
        return;
    }
    const uint64_t n = h.payload_len;
    if (n < 2) return;
    const uint64_t hdr_bits = rd16(pl);
    const uint64_t hdr_bytes = (hdr_bits + 7) / 8;
    const uint32_t first_bits = c->size_length + c->index_length;
    const uint32_t next_bits = c->size_length + c->index_delta_length;
    if (c->size_length == 0 || c->size_length > 16 || 2 + hdr_bytes > n || hdr_bits < first_bits) {
        MLOG_T(2, "[%s] warn: session[%p] drops an audio packet with bad AU headers. %s:%d\n",
               mtime_to_str(0), static_cast<void *>(s), MLOG_AT);
        return;
    }
    uint32_t sizes[64];
    uint32_t counts = 0;
    uint64_t bit = 0;
    const uint8_t *hp = pl + 2;
    while (counts < 64) {
        const uint32_t need = counts == 0 ? first_bits : next_bits;
        if (bit + need > hdr_bits) break;
        sizes[counts++] = read_bits(hp, &bit, c->size_length);
        bit += need - c->size_length;
    }
    const uint8_t *data = pl + 2 + hdr_bytes;
    uint64_t remaining = n - 2 - hdr_bytes;
    rx_unwrap(c, h.time_stamp);
    // One access unit larger than the packet: a fragment, the rest follows under the same time
    // stamp (the marker on the last).
    if (counts == 1 && sizes[0] > remaining) {
        if (c->au_need && (c->au_need != sizes[0] || c->au_ts != h.time_stamp)) c->au_need = c->au_len = 0;
        if (!c->au_need) {
            c->au_need = sizes[0];
            c->au_len = 0;
            c->au_ts = h.time_stamp;
        }
        if (c->au_len + remaining > c->au_need) {
            c->au_need = c->au_len = 0;
            return;
        }
        if (c->au_cap < c->au_need) {
            auto *b = static_cast<uint8_t *>(realloc(c->au_buf, c->au_need));
            if (!b) {
                c->au_need = c->au_len = 0;
                return;
            }
            c->au_buf = b;
            c->au_cap = c->au_need;
        }
        memcpy(c->au_buf + c->au_len, data, remaining);
        c->au_len += remaining;
        if (c->au_len < c->au_need) return;
        c->au_need = 0;
        rtsp__call_on_media_data(s, c->au_buf, c->au_len, ms_of(c, 0), "audio");
        return;
    }
    c->au_need = c->au_len = 0;
    for (uint32_t i = 0; i < counts; ++i) {
        if (sizes[i] > remaining) break;
        const int r = rtsp__call_on_media_data(s, data, sizes[i], ms_of(c, uint64_t{i} * 1024), "audio");
        if (r == rtsp_err_dead || !rtsp__session_alive(s)) return;
        data += sizes[i];
        remaining -= sizes[i];
    }
}

}  // namespace

int rtsp__on_rtp_video_out(rtsp_session *s, uint8_t *packet, uint64_t len, uint64_t errind) {
    if (!rtsp__session_alive(s) || !s->video || !s->video->fua) {
        MLOG_T(1, "err: rtsp__on_rtp_video_out(session[%p]) failed with invalid param. %s:%d\n",
               static_cast<void *>(s), MLOG_AT);
        return -1;
    }
    rtsp_rtp_channel *c = s->video;
    // The packet keeps its sender's marker (the end of an access unit): passed on as it is, it
    // ends the picture there for the next receiver too.
    const int r = rtp_decode_append(c->fua, packet, len, errind);
    if (r != 0) return r;
    const uint64_t ts_ms = ms_of(c, 0);
    // Each NAL unit on its own (a STAP-A carries several).
    const uint8_t *b = c->fua->buffer;
    const uint64_t blen = c->fua->buffer_len;
    for (uint64_t pos = 0; pos + 4 <= blen;) {
        const uint64_t n = (uint64_t{b[pos]} << 24) | (uint64_t{b[pos + 1]} << 16) |
                           (uint64_t{b[pos + 2]} << 8) | b[pos + 3];
        if (n > blen - pos - 4) break;
        const int cr = rtsp__call_on_media_data(s, b + pos, 4 + n, ts_ms, "video/nal");
        if (cr == rtsp_err_dead || !rtsp__session_alive(s)) return rtsp_err_dead;
        pos += 4 + n;
    }
    return rtp_decode_delete(c->fua);
}

void rtsp__on_rtp_recv_data(rtsp_rtp_channel *c, uint8_t *packet, uint64_t len) {
    rtsp_session *s = c->session;
    rtp_header_info h;
    if (rtp_read_header(packet, len, &h) != 0) {
        MLOG_T(3, "[%s] tag: session[%p] drops a packet of [%ld] bytes shorter than its headers. %s:%d\n",
               mtime_to_str(0), static_cast<void *>(s), static_cast<long>(len), MLOG_AT);
        return;
    }
    if (static_cast<int64_t>(h.payload_type) != c->payload_type || c->media_kind > 1) {
        MLOG_T(
            1,
            "err: session[%p] meet unknown media type or the rtp data not match the payload, pt[%u]. %s:%d\n",
            static_cast<void *>(s), h.payload_type, MLOG_AT);
        return;
    }
    if (c->has_info_seq) {
        const int before = static_cast<int16_t>(static_cast<uint16_t>(c->info_seq - h.seq));
        c->info_seq_met = before == 0;
        if (before > 0 && before <= k_before_play_packets) {
            MLOG_T(
                3,
                "[%s] tag: session[%p] leaves out packet [%u], sent before PLAY (its first is [%u]). %s:%d\n",
                mtime_to_str(0), static_cast<void *>(s), h.seq, c->info_seq, MLOG_AT);
            return;
        }
        c->has_info_seq = 0;
    }
    if (c->media_kind == 1) {
        on_audio(s, c, h, packet + h.payload_offset);
        return;
    }
    if (h.payload_len == 0) return;
    // The packet as handed on: the fixed header and the payload, without CSRC list, extension
    // and padding.
    if (h.payload_offset != 12 || (packet[0] & 0x20)) {
        memmove(packet + 12, packet + h.payload_offset, h.payload_len);
        packet[0] = 0x80;
        len = 12 + h.payload_len;
    }
    rx_unwrap(c, h.time_stamp);
    const int r = rtsp__on_rtp_video_out(s, packet, len, 0);
    if (r == rtsp_err_dead || !rtsp__session_alive(s)) return;
    rtsp__call_on_media_data(s, packet, len, ms_of(c, 0), "video/rtp");
}

void rtsp__on_rtcp_recv_data(rtsp_rtp_channel *c, const uint8_t *packet, uint64_t len) {
    // Only the first report of a track counts: the clocks of a sender drift little over a
    // recording, and a time line moved under packets already delivered would jump each time.
    if (c->has_sr) return;
    rtsp_session *s = c->session;
    for (uint64_t at = 0; at + 4 <= len;) {
        const uint8_t *p = packet + at;
        const uint64_t size = (uint64_t{rd16(p + 2)} + 1) * 4;
        if ((p[0] >> 6) != 2 || size > len - at) return;
        if (p[1] == 200 && size >= 28) {
            const uint64_t sec = rd32(p + 8), frac = rd32(p + 12);
            c->has_sr = 1;
            c->sr_rtp = rd32(p + 16);
            c->sr_ntp_ms = sec * 1000 + ((frac * 1000) >> 32);
            c->sr_early = !s->has_rx_base;
            // A sender whose clock was never set (common in cameras) reports NTP 0.
            if (sec == 0 && frac == 0) {
                refuse_report(s, c, "a sender's clock that was never set, at", 0);
                return;
            }
            // A track already placed moves onto the senders' line now; one still to come, at its
            // first packet.
            if (c->anchored) place_by_report(s, c);
            return;
        }
        at += size;
    }
}

int rtsp_on_rtp_interleaved_data(rtsp_session *s, uint8_t *frame, uint64_t len) {
    if (!s->channels) {
        MLOG_T(1, "err: session[%p] can not find the rtp session. %s:%d\n", static_cast<void *>(s), MLOG_AT);
        return -1;
    }
    const int64_t id = frame[1];
    rtsp_rtp_channel *c = s->channels;
    for (uint64_t i = 0; i < s->channel_counts; ++i, c = c->next) {
        if (c->rtp_id == id && c->tcp) {
            rtsp__on_rtp_recv_data(c, frame + 4, len - 4);
            return rtsp__session_alive(s) ? 0 : rtsp_err_dead;
        }
        if (c->rtcp_id == id && c->tcp) {
            rtsp__on_rtcp_recv_data(c, frame + 4, len - 4);
            return 0;
        }
    }
    MLOG_T(4, "[%s] info: Interleaved package arrived unknown rtp data on channel %d.datasize[%d]. %s:%d\n",
           mtime_to_str(0), static_cast<int>(id), static_cast<int>(len - 4), MLOG_AT);
    return 0;
}
