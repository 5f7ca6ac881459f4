#include <liburing.h>
#include <malloc.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mcore/hot.h"
#include "mcore/mtime.h"
#include "mcore/pack_text.h"
#include "mcore/printf_ex.h"
#include "mcore/url.h"
#include "mrtmp/rtmp_internal.h"

PRINTF_EX_MODULE("lib.mlib.mrtmp.rtmp_mod")

namespace {

constexpr char k_mod_tag[8] = {'r', 't', 'm', 'm', ' ', ' ', ' ', ' '};
constexpr char k_conn_tag[4] = {'r', 't', 'm', 'c'};
constexpr int k_wait_events = 4;
constexpr uint64_t k_default_open_timeout_ms = 30000;
constexpr uint64_t k_default_handshake_timeout_ms = 10000;
constexpr uint64_t k_sweep_every_ms = 1000;

bool mod_ok(const rtmp_mod *m) {
    return m && memcmp(m->tag, k_mod_tag, sizeof k_mod_tag) == 0;
}
bool conn_ok(const rtmp_conn *c) {
    return c && memcmp(c->tag, k_conn_tag, sizeof k_conn_tag) == 0;
}

uint64_t or_default(uint64_t v, uint64_t d) {
    return v ? v : d;
}

void store(uint64_t &field, uint64_t v) {
    std::atomic_ref<uint64_t>(field).store(v, std::memory_order_relaxed);
}
uint64_t load(uint64_t &field) {
    return std::atomic_ref<uint64_t>(field).load(std::memory_order_relaxed);
}

void ring_add(rtmp_conn **head, uint64_t *counts, rtmp_conn *c) {
    if (!*head) {
        c->prev = c->next = c;
        *head = c;
    } else {
        rtmp_conn *tail = (*head)->prev;
        c->prev = tail;
        c->next = *head;
        tail->next = c;
        (*head)->prev = c;
    }
    ++*counts;
}

void ring_del(rtmp_conn **head, uint64_t *counts, rtmp_conn *c) {
    if (c->next == c) {
        *head = nullptr;
    } else {
        c->prev->next = c->next;
        c->next->prev = c->prev;
        if (*head == c) *head = c->next;
    }
    c->prev = c->next = nullptr;
    --*counts;
}

// Connection records freed since the allocator last gave memory back, and how many call for it.
constexpr uint64_t k_trim_after_records = 64;

void free_released(rtmp_mod *m) {
    while (rtmp_conn *c = m->released) {
        ring_del(&m->released, &m->released_counts, c);
        free(c);
        ++m->freed_since_trim;
    }
}

// A crowd that went leaves the allocator holding the pages of its records' receive buffers (64 kB
// each, too small to be mapped apart): they go back to the system once a second while records are
// freed in numbers.
void give_back(rtmp_mod *m, uint64_t now) {
    if (m->freed_since_trim < k_trim_after_records) return;
    if (now - m->last_trim < 1000 && now >= m->last_trim) return;
    m->last_trim = now;
    m->freed_since_trim = 0;
    malloc_trim(0);
}

void free_info(rtmp_conn_info *info) {
    free(info->url);
    free(info->tc_url);
    free(info->stream_name);
    free(info->app);
    free(info->host);
    free(info->port_str);
    memset(info, 0, sizeof *info);
}

char *dup_slice(const char *p, uint64_t n) {
    char *s = static_cast<char *>(malloc(n + 1));
    if (!s) return nullptr;
    if (n) memcpy(s, p, n);
    s[n] = 0;
    return s;
}

// A server connection sends media while playing to its peer, a client while publishing.
bool sends_media(const rtmp_conn *c) {
    return c->is_server ? c->state == rtmp_state_play : c->state == rtmp_state_publish;
}

// Ends a connection found failing inside the event loop: its user hears "close".
void end_conn(rtmp_conn *c, int result) {
    if (!conn_ok(c)) return;
    if (result != rtmp_run_end)
        MLOG_T(1, "err: rtmp_wait() failed when rtmp__run(conn[%p], state[%ld]) ret[%d]. %s:%d\n",
               static_cast<void *>(c), static_cast<long>(c->state), result, MLOG_AT);
    rtmp__destroy_conn(c, true);
}

int queue_handshake(rtmp_conn *c, const uint8_t *bytes, uint64_t len) {
    return rtmp__chunk_append_raw(&c->chunk, bytes, len);
}

// Decodes and dispatches every complete message: 0, 1 (end normally) or negative.
int run_messages(rtmp_conn *c) {
    if (rtmp__ctl_check_ack(c)) return rtmp_run_err_ack;
    for (;;) {
        rtmp_msg *m = nullptr;
        if (rtmp__chunk_get_msg(&c->chunk, &m) != 0) return rtmp_run_err_decode;
        if (!m) return 0;
        const int r = rtmp__ctl_on_msg(c, m);
        if (!conn_ok(c)) return rtmp_run_err_handler;  // destroyed inside a callback
        if (r < 0) return rtmp_run_err_handler;
        if (r == 1) return rtmp_run_end;
    }
}

void consume(rtmp_chunk *ch, uint64_t n) {
    ch->read_pos += n;
    ch->avail -= n;
    if (ch->avail == 0) ch->read_pos = 0;
}

// FLV tag body kinds that overload control tells apart.
bool is_sequence_header(bool audio, const uint8_t *d, uint64_t len) {
    if (len < 2) return false;
    if (audio) return (d[0] >> 4) == 10 && d[1] == 0;  // AAC AudioSpecificConfig
    return (d[0] & 0x0F) == 7 && d[1] == 0;            // AVC decoder configuration
}
bool is_key_frame(const uint8_t *d) {
    return (d[0] >> 4) == 1;
}

// on_req from inside rtmp_send_media with the overload flag handling of a report.
int report_overload(rtmp_conn *c, const char *what) {
    c->overload = true;
    const int r = rtmp__conn_on_req(c, "ctrl", what, nullptr);
    if (r == rtmp_cb_ok) return 0;
    if (r == rtmp_cb_failed) c->overload = false;
    MLOG_T(1, "err: rtmp_send_media(conn[%p]) failed when callback on_req(ctrl, overload). %s:%d\n",
           static_cast<void *>(c), MLOG_AT);
    return -1;
}

uint64_t clamp(rtmp_conn *c, uint64_t n) {
    const uint64_t lo = load(c->min_kbps), hi = load(c->max_kbps);
    if (n < lo) return lo;
    if (n > hi) return hi;
    return n;
}

}  // namespace

// ---- callbacks ----------------------------------------------------------------------------------

bool rtmp__conn_alive(const rtmp_conn *conn) {
    return conn_ok(conn);
}

MLIB_HOT int rtmp__conn_on_data(rtmp_conn *conn, rtmp_msg *msg) {
    if (!conn->on_data) return rtmp_cb_ok;
    rtmp_mod *m = conn->mod;
    if (m) m->lock.unlock();
    const int r = conn->on_data(conn, msg);
    if (m) m->lock.lock();
    if (!conn_ok(conn)) return rtmp_cb_destroyed;
    return r == 0 ? rtmp_cb_ok : rtmp_cb_failed;
}

int rtmp__conn_on_req(rtmp_conn *conn, const char *type, const char *method, json_object *params) {
    if (!conn->on_req) return rtmp_cb_ok;
    rtmp_req req{len_str_of(type), len_str_of(method), params};
    rtmp_mod *m = conn->mod;
    if (m) m->lock.unlock();
    const int r = conn->on_req(conn, &req);
    if (m) m->lock.lock();
    if (!conn_ok(conn)) return rtmp_cb_destroyed;
    return r == 0 ? rtmp_cb_ok : rtmp_cb_failed;
}

// ---- module ----------------------------------------------------------------------------------

rtmp_mod *rtmp_create(const rtmp_params *params) {
    if (!params) {
        MLOG_T(1, "err: rtmp_create() failed with invalid param. %s:%d\n", MLOG_AT);
        return nullptr;
    }
    auto *m = new (std::nothrow) rtmp_mod();
    if (!m) {
        MLOG_T(1, "err: rtmp_create() failed when new rtmp_mod. %s:%d\n", MLOG_AT);
        return nullptr;
    }
    m->params = *params;
    m->listen_fd = -1;
    m->wake_fd = -1;
    // One place more for the wake.
    const uint64_t asked = or_default(params->max_counts, 1024) + 1;
    m->poll_capacity = asked < 1024 ? asked : 1024;
    m->poll = netx_create(static_cast<int64_t>(m->poll_capacity));
    if (m->poll <= 0) {
        MLOG_T(1, "err: rtmp_create() failed when netx_create(). %s:%d\n", MLOG_AT);
        delete m;
        return nullptr;
    }
    m->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    netx_event wake{netx_ev_read, reinterpret_cast<uint64_t>(&m->wake_fd)};
    if (m->wake_fd < 0 || netx_ctl(m->poll, netx_op_add, m->wake_fd, &wake) < 0) {
        MLOG_T(1, "err: rtmp_create() failed when eventfd(). %s:%d\n", MLOG_AT);
        if (m->wake_fd >= 0) close(m->wake_fd);
        netx_destroy(m->poll);
        delete m;
        return nullptr;
    }
    if (params->port) {
        m->listen_fd =
            netx_open(netx_sock_stream, nullptr, static_cast<int64_t>(params->port), netx_open_reuse);
        if (m->listen_fd < 0) {
            MLOG_T(1, "err: rtmp_create() failed when netx_open(%ld). %s:%d\n",
                   static_cast<long>(params->port), MLOG_AT);
            netx_ctl(m->poll, netx_op_del, m->wake_fd, nullptr);
            close(m->wake_fd);
            netx_destroy(m->poll);
            delete m;
            return nullptr;
        }
        netx_event ev{netx_ev_read | netx_ev_except, reinterpret_cast<uint64_t>(m)};
        if (netx_ctl(m->poll, netx_op_add, m->listen_fd, &ev) < 0) {
            MLOG_T(1, "err: rtmp_create() failed when invoke netx_ctl(). %s:%d\n", MLOG_AT);
            close(static_cast<int>(m->listen_fd));
            netx_ctl(m->poll, netx_op_del, m->wake_fd, nullptr);
            close(m->wake_fd);
            netx_destroy(m->poll);
            delete m;
            return nullptr;
        }
    }
    memcpy(m->tag, k_mod_tag, sizeof k_mod_tag);
    return m;
}

namespace {

constexpr unsigned k_ring_entries = 256;

void drop_ring(rtmp_mod *mod) {
    if (!mod->ring) return;
    io_uring_queue_exit(mod->ring);
    delete mod->ring;
    mod->ring = nullptr;
}

}  // namespace

int rtmp_destroy(rtmp_mod *mod) {
    if (!mod_ok(mod)) return 0;
    {
        std::lock_guard<std::mutex> g(mod->lock);
        memset(mod->tag, 0, sizeof mod->tag);
        while (mod->active) rtmp__destroy_conn(mod->active, false);
        if (mod->listen_fd >= 0) {
            netx_ctl(mod->poll, netx_op_del, mod->listen_fd, nullptr);
            close(static_cast<int>(mod->listen_fd));
            mod->listen_fd = -1;
        }
        netx_ctl(mod->poll, netx_op_del, mod->wake_fd, nullptr);
        close(mod->wake_fd);
        netx_destroy(mod->poll);
        free_released(mod);
        rtmp__shared_body_release(std::exchange(mod->shared_body, nullptr));
        drop_ring(mod);
    }
    delete mod;
    return 0;
}

int rtmp__fillup_info(rtmp_conn_info *info, const char *url) {
    url_info ui{};
    const uint64_t len = strlen(url);
    if (len == 0 || len > UINT32_MAX || url_parse(url, static_cast<uint32_t>(len), &ui) != 0 ||
        ui.file.len == 0) {
        MLOG_T(1, "err: rtmp__fillup_info(url[%s]) failed with no stream name. %s:%d\n", url, MLOG_AT);
        return -1;
    }
    // The app is the path between the host and the stream name without its slashes at either
    // end ('live' for '/live/'), and tcUrl ends with it: servers take 'live/' for another app
    // than 'live', and some refuse the '/' in an app name outright.
    const char *app = ui.path.len ? ui.path.data : ui.file.data;
    uint64_t app_len = ui.path.len;
    while (app_len && (*app == '/' || *app == '\\')) ++app, --app_len;
    while (app_len && (app[app_len - 1] == '/' || app[app_len - 1] == '\\')) --app_len;
    std::string tc = ui.protocol.len ? "" : "rtmp://";
    tc.append(url, static_cast<size_t>((app_len       ? app + app_len
                                        : ui.path.len ? ui.path.data
                                                      : ui.file.data) -
                                       url));
    info->url = dup_slice(url, len);
    info->tc_url = dup_slice(tc.data(), tc.size());
    info->port_str = dup_slice(ui.port_str.data, ui.port_str.len);
    info->host = dup_slice(ui.host.data, ui.host.len);
    info->app = dup_slice(app, app_len);
    info->stream_name = dup_slice(ui.file.data, ui.file.len);
    if (!info->url || !info->tc_url || !info->port_str || !info->host || !info->app || !info->stream_name) {
        MLOG_T(1, "err: rtmp__fillup_info(url[%s]) failed when malloc. %s:%d\n", url, MLOG_AT);
        return -1;
    }
    int64_t port = 0;
    if (ui.port_str.len == 0 ||
        pack_str2long(ui.port_str.data, ui.port_str.data + ui.port_str.len, &port) != 0 || port <= 0 ||
        port > 65535)
        port = 1935;
    info->port = static_cast<uint64_t>(port);
    return 0;
}

rtmp_conn *rtmp__create_conn(rtmp_mod *mod, int64_t type, const char *url, int64_t fd) {
    auto *c = static_cast<rtmp_conn *>(malloc(sizeof(rtmp_conn)));
    if (!c) {
        MLOG_T(1, "err: rtmp__create_conn() failed when malloc(rtmp_conn). %s:%d\n", MLOG_AT);
        return nullptr;
    }
    if (rtmp__ctl_conn_init(c, -1, mod->poll, reinterpret_cast<uint64_t>(c), type == rtmp_conn_server)) {
        MLOG_T(1, "err: rtmp__create_conn() failed when malloc(receive buffer). %s:%d\n", MLOG_AT);
        free(c);
        return nullptr;
    }
    memcpy(c->tag, k_conn_tag, sizeof k_conn_tag);
    c->mod = mod;
    ring_add(&mod->active, &mod->active_counts, c);
    const rtmp_params &p = mod->params;
    c->on_data = p.on_data;
    c->on_req = p.on_req;
    c->chunk.max_msg_len = or_default(p.max_msg_len, rtmp_default_max_msg_len);
    c->created_tick = mtime_steady_ms();
    c->min_video_in_second = or_default(p.min_video_in_second, 3);
    c->max_video_in_second = or_default(p.max_video_in_second, 10);
    c->min_left_bytes = or_default(p.min_left_bytes, 65536);
    c->max_left_bytes = or_default(p.max_left_bytes, 524288);
    c->min_kbps = or_default(p.min_kbps, 100);
    c->max_kbps = or_default(p.max_kbps, 2048);
    c->cur_kbps = or_default(p.init_kbps, 300);
    // The warning threshold follows the parameter as given: 64 KiB above it, or 64 KiB.
    c->warn_bytes = p.max_left_bytes + 65536;
    c->remove_bytes = 65536;
    c->hs = rtmp__handshake_create();
    bool ok = c->hs != nullptr;
    if (ok && type == rtmp_conn_server) {
        c->mode = rtmp_mode_server_new;
        c->state = rtmp_state_s_wait_c0c1;
        c->fd = fd;
    } else if (ok && type >= rtmp_conn_client_play && type <= rtmp_conn_client_publish_record) {
        c->mode = static_cast<uint64_t>(type);
        ok = rtmp__fillup_info(&c->info, url) == 0;
        if (ok) {
            c->fd = netx_connect(c->info.host, static_cast<int64_t>(c->info.port), nullptr, 0, nullptr);
            if (c->fd < 0) {
                MLOG_T(1, "err: rtmp__create_conn(url[%s]) failed when netx_connect(%s:%ld). %s:%d\n", url,
                       c->info.host, static_cast<long>(c->info.port), MLOG_AT);
                ok = false;
            }
        }
        if (ok) {
            c->opened = true;
            uint8_t c0c1[1 + rtmp_handshake_packet_size];
            ok = rtmp__handshake_build_C0C1(c->hs, c0c1, c0c1 + 1) == 0 &&
                 queue_handshake(c, c0c1, sizeof c0c1) == 0;
            c->state = rtmp_state_c_wait_s0s1;
        }
    } else if (ok) {
        MLOG_T(1, "err: rtmp__create_conn(type[%ld]) failed with un-support conn-type. %s:%d\n",
               static_cast<long>(type), MLOG_AT);
        ok = false;
    }
    if (ok) {
        const int fdi = static_cast<int>(c->fd);
        if (p.send_buf) {
            int v = static_cast<int>(p.send_buf);
            setsockopt(fdi, SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
        }
        if (p.recv_buf) {
            int v = static_cast<int>(p.recv_buf);
            setsockopt(fdi, SOL_SOCKET, SO_RCVBUF, &v, sizeof v);
        }
        // A server connection has nothing to say before the client's C0 + C1: no writable
        // interest, which would only wake every pass until its first (empty) send.
        const bool write_now = c->chunk.out_head != nullptr;
        netx_event ev{netx_ev_read | netx_ev_except | (write_now ? uint64_t{netx_ev_write} : uint64_t{0}),
                      c->poll_data};
        if (netx_ctl(mod->poll, netx_op_add, c->fd, &ev) < 0) {
            MLOG_T(1, "err: rtmp__create_conn(conn[%p]) failed when invoke netx_ctl(fd[%ld]). %s:%d\n",
                   static_cast<void *>(c), static_cast<long>(c->fd), MLOG_AT);
            ok = false;
        } else {
            c->writing = write_now;
        }
    }
    if (!ok) {
        if (type == rtmp_conn_server) c->fd = -1;  // the caller closes the socket it handed over
        c->opened = false;
        rtmp__destroy_conn(c, false);
        return nullptr;
    }
    return c;
}

int rtmp__destroy_conn(rtmp_conn *conn, bool from_inner) {
    if (!conn_ok(conn)) return -1;
    memset(conn->tag, 0, sizeof conn->tag);
    rtmp_mod *m = conn->mod;
    if (from_inner && conn->opened && conn->user && conn->on_req) {
        json_object *params = nullptr;
        if (conn->close_code[0]) {
            params = json_create_object(nullptr, 0, nullptr);
            if (params) json_create_string(params, 4, "code", strlen(conn->close_code), conn->close_code);
        }
        rtmp_req req{len_str_of("close"), len_str_of(""), params};
        if (m) m->lock.unlock();
        const int r = conn->on_req(conn, &req);
        if (m) m->lock.lock();
        json_destroy(params);
        if (r != 0)
            MLOG_T(1, "err: rtmp__destroy_conn(conn[%p]) failed when callback on_req(close). %s:%d\n",
                   static_cast<void *>(conn), MLOG_AT);
    }
    conn->opened = false;
    conn->user = nullptr;
    if (m) {
        ring_del(&m->active, &m->active_counts, conn);
        ring_add(&m->released, &m->released_counts, conn);
    }
    if (conn->fd >= 0) {
        if (conn->poll > 0) netx_ctl(conn->poll, netx_op_del, conn->fd, nullptr);
        close(static_cast<int>(conn->fd));
        conn->fd = -1;
    }
    free_info(&conn->info);
    rtmp__handshake_destroy(conn->hs);
    conn->hs = nullptr;
    rtmp__ctl_conn_release(conn);
    return 0;
}

rtmp_conn *rtmp_create_conn(rtmp_mod *mod, int64_t type, const char *url, int64_t fd) {
    if (!mod_ok(mod) || (!url && fd <= 0) || (type != rtmp_conn_server && !url) ||
        (type == rtmp_conn_server && fd <= 0)) {
        MLOG_T(1, "err: rtmp_create_conn(mod[%p], type[%ld], fd[%ld]) failed with invalid param. %s:%d\n",
               static_cast<void *>(mod), static_cast<long>(type), static_cast<long>(fd), MLOG_AT);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(mod->lock);
    return rtmp__create_conn(mod, type, url, fd);
}

int rtmp_destroy_conn(rtmp_conn *conn) {
    if (!conn) return -1;
    rtmp_mod *m = conn->mod;
    if (!mod_ok(m)) return -1;
    std::lock_guard<std::mutex> g(m->lock);
    return rtmp__destroy_conn(conn, false);
}

// ---- state machines -----------------------------------------------------------------------------

MLIB_HOT int rtmp__server_run(rtmp_conn *conn, int which) {
    if (which == 0) {
        const int r = rtmp__ctl_send(conn);
        if (r == 0 && conn->state == rtmp_state_unpublished && !conn->chunk.out_head) return rtmp_run_end;
        return r;
    }
    if (int r = rtmp__ctl_recv(conn)) return r;
    rtmp_chunk *ch = &conn->chunk;
    if (conn->state == rtmp_state_s_wait_c0c1) {
        if (ch->avail < 1 + rtmp_handshake_packet_size) return 0;
        if (rtmp__handshake_update_C0C1(conn->hs, ch->recv_buf + ch->read_pos)) return rtmp_run_err_hand1;
        consume(ch, 1 + rtmp_handshake_packet_size);
        uint8_t *s = static_cast<uint8_t *>(malloc(1 + 2 * rtmp_handshake_packet_size));
        if (!s) return rtmp_run_err_memory;
        const bool built = rtmp__handshake_build_S0S1(conn->hs, s, s + 1) == 0 &&
                           rtmp__handshake_build_S2(conn->hs, s + 1 + rtmp_handshake_packet_size) == 0;
        const int q = built ? queue_handshake(conn, s, 1 + 2 * rtmp_handshake_packet_size) : -1;
        free(s);
        if (q) return rtmp_run_err_build_s012;
        conn->state = rtmp_state_s_wait_c2;
        if (rtmp__ctl_want_write(conn, true)) return rtmp_run_err_interest;
    }
    if (conn->state == rtmp_state_s_wait_c2) {
        if (ch->avail < rtmp_handshake_packet_size) return 0;
        consume(ch, rtmp_handshake_packet_size);
        conn->state = rtmp_state_s_hand2;
    }
    return run_messages(conn);
}

int rtmp__client_run(rtmp_conn *conn, int which) {
    if (which == 0) {
        const int r = rtmp__ctl_send(conn);
        if (r == 0 && conn->state == rtmp_state_unpublished && !conn->chunk.out_head) return rtmp_run_end;
        return r;
    }
    if (int r = rtmp__ctl_recv(conn)) return r;
    rtmp_chunk *ch = &conn->chunk;
    if (conn->state == rtmp_state_c_wait_s0s1) {
        if (ch->avail < 1 + rtmp_handshake_packet_size) return 0;
        if (rtmp__handshake_update_S0S1(conn->hs, ch->recv_buf + ch->read_pos)) return rtmp_run_err_hand1;
        consume(ch, 1 + rtmp_handshake_packet_size);
        conn->state = rtmp_state_c_wait_s2;
    }
    if (conn->state == rtmp_state_c_wait_s2) {
        if (ch->avail < rtmp_handshake_packet_size) return 0;
        consume(ch, rtmp_handshake_packet_size);
        uint8_t c2[rtmp_handshake_packet_size];
        if (rtmp__handshake_build_C2(conn->hs, c2)) return rtmp_run_err_build_c2;
        if (queue_handshake(conn, c2, sizeof c2)) return rtmp_run_err_queue_c2;
        if (rtmp__ctl_build_connect(conn)) return rtmp_run_err_connect;
        if (rtmp__ctl_want_write(conn, true)) return rtmp_run_err_interest;
    }
    return run_messages(conn);
}

// ---- event loop -----------------------------------------------------------------------------------

namespace {

// A server connection still in its handshake.
bool shaking_hands(const rtmp_conn *c) {
    return c->is_server && c->state < rtmp_state_s_hand2;
}

// A server connection that its user does not know yet: one that has not finished its handshake,
// or not yet asked to publish or play.
bool unopened(const rtmp_conn *c) {
    return c->is_server && !c->opened;
}

// With the poll full, the oldest connection still in its handshake makes way for the newcomer (a
// real client's handshake is done in a round trip; idle and slow ones hold their slot for
// nothing); without one, the oldest past its handshake that has not asked to publish or play (a
// real client asks at once; one that trickles its commands holds the slot for nothing too).
// False when every connection publishes or plays.
bool make_room(rtmp_mod *mod) {
    const uint64_t held = mod->active_counts + (mod->listen_fd >= 0 ? 1 : 0) + 1;  // and the wake
    if (held < mod->poll_capacity) return true;
    // The ring is in the order of creation: the first found is the oldest.
    rtmp_conn *way = nullptr;
    rtmp_conn *c = mod->active;
    for (uint64_t n = mod->active_counts; n > 0 && c; --n, c = c->next) {
        if (shaking_hands(c)) {
            way = c;
            break;
        }
        if (!way && unopened(c)) way = c;
    }
    if (!way) return false;
    MLOG_T(4, "[%s] info: rtmp_wait() conn[%p] state[%ld] makes way for a newcomer after %ld ms. %s:%d\n",
           mtime_to_str(0), static_cast<void *>(way), static_cast<long>(way->state),
           static_cast<long>(mtime_steady_ms() - way->created_tick), MLOG_AT);
    rtmp__destroy_conn(way, true);
    return true;
}

// The module's ring, made at its first use; false when the kernel refuses one (then, and after a
// ring failed, the queues are written each on its own).
bool ring_ready(rtmp_mod *mod) {
    if (mod->ring) return true;
    if (mod->ring_off) return false;
    auto *ring = new (std::nothrow) io_uring;
    const int r = ring ? io_uring_queue_init(k_ring_entries, ring, 0) : -ENOMEM;
    if (r == 0) {
        mod->ring = ring;
        return true;
    }
    delete ring;
    mod->ring_off = true;
    MLOG_T(3,
           "[%s] info: rtmp_wait() mod[%p] writes each queue on its own: io_uring_queue_init() gave [%d]. "
           "%s:%d\n",
           mtime_to_str(0), static_cast<void *>(mod), r, MLOG_AT);
    return false;
}

// Writes out every queue that a pass filled, each in one write: the frames a publisher's messages
// brought to a player in the pass go together. Destroyed connections are passed over (their
// records are freed at the end of the pass).
MLIB_HOT void flush_pending(rtmp_mod *mod) {
    std::vector<rtmp_conn *> &batch = mod->batch;
    batch.clear();
    for (rtmp_conn *c : mod->pending) {
        if (!conn_ok(c) || !c->flush_pending) continue;
        c->flush_pending = false;
        if (c->chunk.out_head) batch.push_back(c);
    }
    mod->pending.clear();
    // Several queues: their writes go to the kernel in one call.
    if (batch.size() > 1 && ring_ready(mod)) {
        if (!rtmp__ctl_flush_batch(mod->ring, batch.data(), batch.size(), mod->slots)) {
            MLOG_T(2,
                   "[%s] warn: rtmp_wait() mod[%p] gives up its ring: the kernel failed a batch of [%ld] "
                   "writes. %s:%d\n",
                   mtime_to_str(0), static_cast<void *>(mod), static_cast<long>(batch.size()), MLOG_AT);
            drop_ring(mod);
            mod->ring_off = true;
        }
        return;
    }
    // A failure turns the writable interest on: the loop's next pass ends the connection.
    for (rtmp_conn *c : batch) rtmp__ctl_flush(c);
}

void accept_all(rtmp_mod *mod) {
    for (int64_t counts = 0;; ++counts) {
        const int64_t fd = netx_accept(mod->listen_fd, nullptr);
        if (fd < 0) {
            if (counts == 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                MLOG_T(1,
                       "err: rtmp_wait() failed when accept() with net-errno[%d] with accept-counts[%ld]. "
                       "%s:%d\n",
                       errno, static_cast<long>(counts), MLOG_AT);
            return;
        }
        if (!make_room(mod)) {
            // Every slot serves a publisher or a player: the newcomer is closed at once.
            MLOG_T(2, "[%s] warn: rtmp_wait() refuses a connection: all %ld slots serve. %s:%d\n",
                   mtime_to_str(0), static_cast<long>(mod->active_counts), MLOG_AT);
            close(static_cast<int>(fd));
            continue;
        }
        if (!rtmp__create_conn(mod, rtmp_conn_server, nullptr, fd)) {
            MLOG_T(1, "err: rtmp_wait() failed when rtmp__server(fd[%ld]). %s:%d\n", static_cast<long>(fd),
                   MLOG_AT);
            close(static_cast<int>(fd));
        }
    }
}

// Server connections that have not finished their handshake, or not been opened, by their
// deadline hold a socket for nothing.
void sweep_unopened(rtmp_mod *mod, uint64_t now) {
    if (now - mod->last_sweep < k_sweep_every_ms && now >= mod->last_sweep) return;
    mod->last_sweep = now;
    const uint64_t limit = or_default(mod->params.open_timeout_ms, k_default_open_timeout_ms);
    const uint64_t shake = or_default(mod->params.handshake_timeout_ms, k_default_handshake_timeout_ms);
    rtmp_conn *c = mod->active;
    for (uint64_t n = mod->active_counts; n > 0 && c; --n) {
        rtmp_conn *next = c->next;
        const uint64_t age = now >= c->created_tick ? now - c->created_tick : 0;
        if (unopened(c) && (age >= limit || (shaking_hands(c) && age >= shake))) {
            MLOG_T(2, "[%s] warn: rtmp_wait() closes conn[%p] state[%ld]: not open after %ld ms. %s:%d\n",
                   mtime_to_str(0), static_cast<void *>(c), static_cast<long>(c->state),
                   static_cast<long>(age), MLOG_AT);
            const bool last = next == c;
            rtmp__destroy_conn(c, true);
            if (last) break;
        }
        c = next;
    }
}

// The bandwidth step of connections that had no event in the pass: a sender whose socket
// takes everything at once (no writable events) and an idle one still get their reports,
// among them the end of an overload.
MLIB_HOT void detect_idle(rtmp_mod *mod, uint64_t now) {
    if (now - mod->last_detect < 100 && now >= mod->last_detect) return;
    mod->last_detect = now;
    std::vector<rtmp_conn *> &conns = mod->scratch;
    conns.clear();
    if (rtmp_conn *c = mod->active) {
        do {
            conns.push_back(c);
            c = c->next;
        } while (c != mod->active);
    }
    // A callback may destroy any connection: each is checked before its turn.
    for (rtmp_conn *c : conns)
        if (conn_ok(c)) rtmp__conn_detect_inet(c, now);
}

}  // namespace

MLIB_HOT int rtmp_wait(rtmp_mod *mod, int64_t timeout_ms) {
    if (!mod_ok(mod)) return 0;
    netx_event evs[k_wait_events];
    int64_t n = netx_wait(mod->poll, evs, k_wait_events, timeout_ms < 0 ? 0 : timeout_ms);
    if (n < 0) {
        if (errno != EINTR)
            MLOG_T(1, "err: rtmp_wait(mod[%p]) failed when netx_wait() ret[%ld] errno[%d]. %s:%d\n",
                   static_cast<void *>(mod), static_cast<long>(n), errno, MLOG_AT);
        n = 0;
    }
    std::lock_guard<std::mutex> g(mod->lock);
    // Deadlines and rates are spans: a wall clock set by its time service must not end a
    // handshake early, hold a deadline back for hours or feed the bandwidth step a false rate.
    const uint64_t now = mtime_steady_ms();
    mod->pass_thread = std::this_thread::get_id();
    for (int64_t i = 0; i < n; ++i) {
        if (evs[i].data == reinterpret_cast<uint64_t>(mod)) {
            if (mod->listen_fd >= 0) accept_all(mod);
            continue;
        }
        if (evs[i].data == reinterpret_cast<uint64_t>(&mod->wake_fd)) {
            uint64_t count = 0;
            while (read(mod->wake_fd, &count, sizeof count) > 0) {
            }
            continue;
        }
        auto *c = reinterpret_cast<rtmp_conn *>(evs[i].data);
        if (!conn_ok(c)) continue;
        auto run = c->is_server ? rtmp__server_run : rtmp__client_run;
        if (evs[i].flags & netx_ev_write) {
            if (int r = run(c, 0)) {
                end_conn(c, r);
                continue;
            }
        }
        if (evs[i].flags & netx_ev_read) {
            if (int r = run(c, 1)) {
                end_conn(c, r);
                continue;
            }
        }
        if (!conn_ok(c)) continue;
        if (evs[i].flags & netx_ev_except) {
            end_conn(c, rtmp_run_err_except);
            continue;
        }
        rtmp__conn_detect_inet(c, now);
    }
    // What the events queued leaves before the pass's bookkeeping: the players get it sooner, and
    // the sender's work before its first write stays short.
    if (!mod->pending.empty()) flush_pending(mod);
    detect_idle(mod, now);
    sweep_unopened(mod, now);
    mod->pass_thread = std::thread::id();
    // What the bookkeeping's callbacks queued, before the records of connections destroyed in this
    // pass are freed: the list may name them.
    if (!mod->pending.empty()) flush_pending(mod);
    free_released(mod);
    give_back(mod, now);
    return 0;
}

int rtmp_wake(rtmp_mod *mod) {
    if (!mod_ok(mod)) return -1;
    const uint64_t one = 1;
    // A full counter (never, in practice) already wakes the wait.
    return write(mod->wake_fd, &one, sizeof one) == sizeof one || errno == EAGAIN ? 0 : -1;
}

// ---- media and control ----------------------------------------------------------------------------

int rtmp_send_media(rtmp_conn *conn, int64_t is_audio, const uint8_t *data, uint64_t len, uint64_t ts) {
    return rtmp_send_media_parts(conn, is_audio, nullptr, 0, data, len, ts);
}

MLIB_HOT int rtmp_send_media_parts(rtmp_conn *conn, int64_t is_audio, const uint8_t *head, uint64_t head_len,
                                   const uint8_t *rest, uint64_t rest_len, uint64_t ts, uint64_t rest_key) {
    rtmp_mod *m = conn ? conn->mod : nullptr;
    const uint64_t len = head_len + rest_len;
    if (!m || (head_len && !head) || (rest_len && !rest) || len == 0) {
        MLOG_T(1, "err: rtmp_send_media(conn[%p], data[%p], len[%ld]) failed with invalid param. %s:%d\n",
               static_cast<void *>(conn), static_cast<const void *>(head_len ? head : rest),
               static_cast<long>(len), MLOG_AT);
        return -1;
    }
    // The first two bytes of the tag body tell its kind, wherever they are held.
    uint8_t first[2] = {};
    for (uint64_t i = 0; i < 2 && i < len; ++i) first[i] = i < head_len ? head[i] : rest[i - head_len];
    const uint8_t *data = first;
    std::lock_guard<std::mutex> g(m->lock);
    if (!conn_ok(conn) || !mod_ok(m)) {
        MLOG_T(1, "err: rtmp_send_media(conn[%p]) failed with invalid param. %s:%d\n",
               static_cast<void *>(conn), MLOG_AT);
        return -1;
    }
    if (!sends_media(conn)) {
        MLOG_T(2,
               "[%s] warn: rtmp_send_media(conn[%p] is_audio[%ld], data[%p], len[%ld], ts[%ld]) RTMP %s hold "
               "on a "
               "moment for %s. %s:%d\n",
               mtime_to_str(0), static_cast<void *>(conn), static_cast<long>(is_audio),
               static_cast<const void *>(head_len ? head : rest), static_cast<long>(len),
               static_cast<long>(ts), conn->is_server ? "server" : "client",
               conn->is_server ? "play" : "publish", MLOG_AT);
        return 0;
    }
    const bool audio = is_audio != 0;
    const bool was_empty = conn->chunk.out_head == nullptr;
    // A queue that waits for its write takes the frame as it is.
    const bool quiet = was_empty || conn->flush_pending;
    auto queue = [&]() {
        // Into an empty queue the frame goes without turning the writable interest on and off
        // again: the flush right after sends it and asks for the interest only for a rest.
        if (!quiet && rtmp__ctl_want_write(conn, true)) return -1;
        return rtmp__ctl_queue_media(conn, audio, head, head_len, rest, rest_len, ts, rest_key);
    };
    auto flush = [&]() {
        if (!was_empty) return;
        // Sent by the loop's thread while it handles its events (a publisher's messages fanned out
        // to the players): every queue filled in the pass is written once at the pass's end.
        if (m->pass_thread == std::this_thread::get_id()) {
            conn->flush_pending = true;
            m->pending.push_back(conn);
            return;
        }
        // From another thread (a camera's frames, the app's publication) nothing else is coming
        // that the frame could wait for without the player seeing the wait: it is written at
        // once. The socket usually takes it whole; a rest waits for the loop's writable events,
        // and the frames that come meanwhile join it.
        rtmp__ctl_flush(conn);
    };
    if (conn->start_tick == 0) {
        conn->start_tick = mtime_steady_ms();
        if (conn->start_tick == 0) conn->start_tick = 1;
        const int r = queue();
        if (r == 0) flush();
        return r;
    }
    const uint64_t backlog = conn->chunk.queued - conn->chunk.sent;
    const bool header = is_sequence_header(audio, data, len);
    const bool key = !audio && is_key_frame(data);
    bool discard = false, over = false;
    if (!header) {
        if (backlog > conn->max_left_bytes) {
            discard = over = true;
        } else if (!audio && conn->video_wait_key && !key) {
            discard = true;  // the decoder lost a reference: nothing before the next key frame helps
        }
    }
    if (discard) {
        bool ask_key = false;
        if (!audio && (!conn->video_wait_key || key)) {
            conn->video_wait_key = true;
            ask_key = true;
        }
        int r = 0;
        if (ask_key && rtmp__conn_on_req(conn, "ctrl", "idr", nullptr) == rtmp_cb_destroyed) return -1;
        if (over) r = report_overload(conn, "overload_discard");
        return r;
    }
    const int r = queue();
    if (r != 0) return r;
    if (!audio && key) conn->video_wait_key = false;
    flush();
    if (backlog + len >= conn->warn_bytes && !conn->overload) return report_overload(conn, "overload_warn");
    return 0;
}

int rtmp_send_ctrl(rtmp_conn *conn, const rtmp_req *req) {
    rtmp_mod *m = conn ? conn->mod : nullptr;
    if (!m || !req) return -1;
    std::lock_guard<std::mutex> g(m->lock);
    if (!conn_ok(conn)) return -1;
    return rtmp__ctl_build_ctrl(conn, req);
}

int rtmp_conn_set_speed(rtmp_conn *conn, uint64_t init_kbps, uint64_t min_kbps, uint64_t max_kbps) {
    if (!conn_ok(conn) || !conn->mod) return -1;
    const rtmp_params &p = conn->mod->params;
    store(conn->min_kbps, min_kbps ? min_kbps : or_default(p.min_kbps, 100));
    store(conn->max_kbps, max_kbps ? max_kbps : or_default(p.max_kbps, 2048));
    store(conn->cur_kbps, init_kbps ? init_kbps : or_default(p.init_kbps, 300));
    return 0;
}

MLIB_HOT void rtmp__conn_detect_inet(rtmp_conn *conn, uint64_t now) {
    rtmp_chunk *ch = &conn->chunk;
    if (conn->start_tick == 0 || ch->queued == 0 || now <= conn->start_tick) return;
    const uint64_t span = now - conn->start_tick;
    if (span <= 999) return;
    const double rate = static_cast<double>(ch->sent) / static_cast<double>(span) * 1000.0;
    const auto sample = static_cast<uint64_t>(rate * 8 / 1024);
    conn->samples[conn->sample_counts % 5] = sample;
    ++conn->sample_counts;
    if (conn->sample_counts < 4) return;
    const uint64_t backlog = ch->queued - ch->sent;
    uint64_t seconds;
    if (rate > 0) {
        const double secs = static_cast<double>(backlog) / rate;
        seconds = secs < 1.8e19 ? static_cast<uint64_t>(secs) : UINT64_MAX;
    } else
        seconds = backlog == 0 ? 0 : UINT64_MAX;
    uint64_t sum = 0;
    for (uint64_t s : conn->samples) sum += s;
    const uint64_t avg = sum / 5;
    const uint64_t req = conn->req_kbps;
    bool report = false;
    uint64_t n = 0;
    if (seconds > conn->min_video_in_second && backlog > conn->min_left_bytes) {
        store(conn->cur_kbps, avg);
        conn->change_tick = now;
        n = avg == 0 ? req : req ? (avg < req ? avg : req) : avg;
        report = true;
    } else if (conn->sample_counts >= 11 && conn->sample_counts % 5 == 0 && now - conn->change_tick >= 5001 &&
               sample > avg && sample > load(conn->cur_kbps) && sample > load(conn->min_kbps) &&
               sample + 30 < load(conn->max_kbps)) {
        const uint64_t up = sample + 30;
        store(conn->cur_kbps, up);
        n = up == 0 ? req : req ? (up < req ? up : req) : up;
        report = true;
    }
    ch->queued = backlog;
    ch->sent = 0;
    conn->start_tick = now;
    if (report) {
        json_object *params = json_create_object(nullptr, 0, nullptr);
        const bool built = params &&
                           json_create_long(params, 4, "kbps", static_cast<int64_t>(clamp(conn, n))) &&
                           json_create_long(params, 15, "video_in_second",
                                            seconds > INT64_MAX ? INT64_MAX : static_cast<int64_t>(seconds));
        const int r = built ? rtmp__conn_on_req(conn, "ctrl", "mbw", params) : rtmp_cb_failed;
        json_destroy(params);
        if (r != rtmp_cb_ok) {
            MLOG_T(1, "err: rtmp__conn_detect_inet(conn[%p]) failed when on_req(mbw). %s:%d\n",
                   static_cast<void *>(conn), MLOG_AT);
            return;
        }
    }
    if (conn->overload && backlog < conn->remove_bytes) {
        conn->overload = false;
        const int r = rtmp__conn_on_req(conn, "ctrl", "overload_remove", nullptr);
        if (r == rtmp_cb_failed) conn->overload = true;
        if (r != rtmp_cb_ok)
            MLOG_T(1, "err: rtmp__conn_detect_inet(conn[%p]) failed when on_req(overload_remove). %s:%d\n",
                   static_cast<void *>(conn), MLOG_AT);
    }
}

// ---- accessors ------------------------------------------------------------------------------------

int rtmp_conn_check_media(rtmp_conn *conn) {
    if (!conn || !conn->mod) return -1;
    std::lock_guard<std::mutex> g(conn->mod->lock);
    if (!conn_ok(conn)) return -1;
    return sends_media(conn) ? 0 : 1;
}

MLIB_HOT int64_t rtmp_conn_get_state(rtmp_conn *conn) {
    if (!conn) return -1;
    if (!conn->mod) return static_cast<int64_t>(conn->state);
    std::lock_guard<std::mutex> g(conn->mod->lock);
    return static_cast<int64_t>(conn->state);
}

rtmp_mod *rtmp_conn_get_mod(rtmp_conn *conn) {
    return conn_ok(conn) ? conn->mod : nullptr;
}

void rtmp_set_user(rtmp_mod *mod, void *user) {
    if (mod) mod->user = user;
}
void *rtmp_get_user(rtmp_mod *mod) {
    return mod ? mod->user : nullptr;
}
void rtmp_conn_set_user(rtmp_conn *conn, void *user) {
    if (conn) conn->user = user;
}
MLIB_HOT void *rtmp_conn_get_user(rtmp_conn *conn) {
    return conn ? conn->user : nullptr;
}
