// Settings, the RTMP module, the family thread and the connections it makes and ends.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <unordered_map>

#include "mcore/hot.h"
#include "frtmp/_frtmp.h"
#include "mcore/mtime.h"
#include "mcore/printf_ex.h"
#include "mcore/url.h"
#include "mmedia/media_internal.h"
#include "frtmp/frtmp_util.h"

PRINTF_EX_MODULE("media.channels.frtmp.frtmp_init")

namespace {

// The longest wait of a pass: what other threads leave for the family thread wakes it
// (rtmp_wake), and the module's sockets wake it as they become ready, also those given interest
// during the wait; the time-outs it keeps are a second and a tenth long.
constexpr int64_t kWaitMs = 100;
constexpr int64_t kRetryMs = 10;
constexpr uint64_t kConnectTimeoutMs = 10000;

const frtmp_test_hooks *g_hooks;

// The family whose thread this is (set on the family thread for its life).
thread_local frtmp_shared *t_family;
// Innermost sending scope of this thread.
thread_local frtmp_sending_scope *t_scope;

int64_t get_int(media_params *p, const char *key, int64_t def) {
    return p ? media_params_get_int(p, std::strlen(key), key, def) : def;
}

// The first of the family's key and the general one that is not 0, else `def`.
int64_t rate_setting(media_params *p, const char *family_key, const char *general_key, int64_t def) {
    int64_t v = get_int(p, family_key, 0);
    if (!v) v = get_int(p, general_key, 0);
    return v ? v : def;
}

uint64_t non_negative(int64_t v) {
    return v > 0 ? static_cast<uint64_t>(v) : 0;
}

bool on_family_thread(frtmp_shared *s) {
    return t_family == s;
}

void drop_pending(frtmp_shared *s, rtmp_conn *conn) {
    std::erase_if(s->pending, [conn](const frtmp_pending_client &p) { return p.conn == conn; });
}

// Whether a client URL names a host and a stream name: a connection to it that cannot be made
// failed at its connect.
bool connectable(const std::string &url) {
    url_info u{};
    return !url.empty() && url.size() < UINT32_MAX &&
           url_parse(url.data(), static_cast<uint32_t>(url.size()), &u) == 0 && u.host.len && u.file.len;
}

// Makes and binds a client connection; on the family thread or while none runs.
void make_conn(frtmp_shared *s, frtmp_conn_request *req) {
    rtmp_conn *conn = rtmp_create_conn(s->module, req->type, req->url.c_str(), -1);
    if (!conn) {
        // Refused inside connect() (the kernel answers at once, loopback under load, an address
        // no route leads to) or a host that is not known: the channel is made all the same and
        // ends like one whose refusal comes a moment later (with a family thread to end it).
        req->refused = on_family_thread(s) && connectable(req->url);
        return;
    }
    const uint64_t handle = media_handle_put(frtmp_handle_conn, conn, req->channel);
    if (!handle) {
        // Known to nobody else: it goes with the next pass.
        rtmp_destroy_conn(conn);
        return;
    }
    rtmp_conn_set_user(conn, reinterpret_cast<void *>(static_cast<uintptr_t>(handle)));
    frtmp__conn_bound(s, handle);
    if (req->set_speed) rtmp_conn_set_speed(conn, req->init_kbps, req->min_kbps, req->max_kbps);
    req->conn = conn;
    req->handle = handle;
    if (on_family_thread(s)) {
        const uint64_t limit = s->connect_timeout_ms ? s->connect_timeout_ms : kConnectTimeoutMs;
        s->pending.push_back({conn, handle, mtime_steady_ms() + limit});
    }
}

// The channel's side of a handshake that never came: the channel lets go of the connection and
// is destroyed as after a failed connect. 1 when the channel held the connection, else 0.
int64_t connect_timeout_routine(media_channel *channel, void *param, media_event *event) {
    auto *conn = static_cast<rtmp_conn *>(param);
    frtmp_conn_binding *b = frtmp_binding_of(channel);
    if (!b || b->conn != conn) return 0;
    const uint64_t handle = b->handle;
    b->conn = nullptr;
    b->handle = 0;
    media_handle_drop(handle);
    static const char kInfo[] = "network.connect.failed";
    media_params_set(channel->params, 12, "destroy.info", sizeof kInfo - 1, kInfo);
    MLOG_T(2,
           "warn: frtmp_thread_factory() channel[%p] conn[%p] closed: no handshake by its deadline. %s:%d\n",
           static_cast<void *>(channel), static_cast<void *>(conn), MLOG_AT);
    if (media_channel_destroy(channel, event))
        MLOG_T(2, "warn: frtmp_thread_factory() failed when media_channel_destroy(). %s:%d\n", MLOG_AT);
    return 1;
}

// Client connections past their handshake deadline (family thread, between passes).
MLIB_HOT void check_pending(frtmp_shared *s) {
    if (s->pending.empty()) return;
    const uint64_t now = mtime_steady_ms();
    std::vector<rtmp_conn *> expired;
    std::unordered_map<rtmp_conn *, uint64_t> handle_of;
    std::erase_if(s->pending, [&](const frtmp_pending_client &p) {
        const int64_t st = rtmp_conn_get_state(p.conn);
        if (st != static_cast<int64_t>(rtmp_state_c_wait_s0s1) &&
            st != static_cast<int64_t>(rtmp_state_c_wait_s2))
            return true;  // answered
        if (now < p.deadline_ms) return false;
        expired.push_back(p.conn);
        handle_of[p.conn] = p.handle;
        return true;
    });
    for (rtmp_conn *conn : expired) {
        media_channel *ch = frtmp__conn_channel(conn);
        int64_t taken = 0;
        if (ch) {
            taken = media_channel_call(ch, connect_timeout_routine, conn, nullptr);
            media_handle_release_channel(ch);
        }
        // A channel destroyed meanwhile has handed the connection to `ends` already.
        if (taken != 1) continue;
        bool mine = false;
        {
            std::lock_guard<std::mutex> g(s->m);
            mine = s->live.erase(handle_of[conn]) > 0;
        }
        if (!mine) continue;
        frtmp_gate_sync(&s->gate);
        rtmp_destroy_conn(conn);
    }
}

// The channel's side of a connection refused at once: it is destroyed as after a failed connect.
int64_t refused_routine(media_channel *channel, void *param, media_event *event) {
    const uint64_t id = *static_cast<const uint64_t *>(param);
    frtmp_conn_binding *b = frtmp_binding_of(channel);
    if (!b || b->refused != id) return 0;
    b->refused = 0;
    static const char kInfo[] = "network.connect.failed";
    media_params_set(channel->params, 12, "destroy.info", sizeof kInfo - 1, kInfo);
    MLOG_T(2, "warn: frtmp_thread_factory() channel[%p] closed: its connection was refused. %s:%d\n",
           static_cast<void *>(channel), MLOG_AT);
    if (media_channel_destroy(channel, event))
        MLOG_T(2, "warn: frtmp_thread_factory() failed when media_channel_destroy(). %s:%d\n", MLOG_AT);
    return 0;
}

// Whether the graph is still making the channel. A channel in the making sits on its module's
// idle ring until its handlers' "create" is through, and the graph takes it off under its lock:
// a channel destroyed before that fails its creation, which is what this family avoids. (One kept
// on the ring on purpose is not waited for.)
bool being_made(media_channel *channel) {
    media__global_guard g(MLOG_AT);
    return media__channel_live(channel) && channel->idle_next &&
           !(channel->flags.load() & media_channel_flag_keep_idle);
}

// Ends the client channels whose connection was refused (family thread, between passes); one
// still being made waits for a later pass.
MLIB_HOT void run_refused(frtmp_shared *s) {
    std::vector<uint64_t> ids, later;
    {
        std::lock_guard<std::mutex> g(s->m);
        ids.swap(s->refused);
    }
    for (uint64_t id : ids) {
        media_channel *ch = nullptr;
        const bool live = media_handle_get(frtmp_handle_refused, id, &ch) != nullptr;
        if (live && ch && being_made(ch)) {
            later.push_back(id);
        } else {
            if (live && ch) media_channel_call(ch, refused_routine, &id, nullptr);
            media_handle_drop(id);
        }
        media_handle_release_channel(ch);
    }
    if (later.empty()) return;
    std::lock_guard<std::mutex> g(s->m);
    s->refused.insert(s->refused.end(), later.begin(), later.end());
}

// What the channels asked of the family thread (between passes, no lock held).
MLIB_HOT void run_requests(frtmp_shared *s) {
    {
        // Most passes have nothing to do: no queue is made for them (a deque allocates at once).
        std::lock_guard<std::mutex> g(s->m);
        if (s->creates.empty() && s->ends.empty()) return;
    }
    std::deque<frtmp_conn_request *> creates;
    std::vector<rtmp_conn *> ends;
    {
        std::lock_guard<std::mutex> g(s->m);
        creates.swap(s->creates);
        ends.swap(s->ends);
    }
    for (frtmp_conn_request *req : creates) {
        make_conn(s, req);
        std::lock_guard<std::mutex> g(s->m);
        req->done = true;
    }
    if (!creates.empty()) s->cv.notify_all();
    if (ends.empty()) return;
    frtmp_gate_sync(&s->gate);
    for (rtmp_conn *conn : ends) {
        drop_pending(s, conn);
        rtmp_destroy_conn(conn);
    }
}

}  // namespace

// ---- gate ----------------------------------------------------------------------------------------

MLIB_HOT uint64_t frtmp_gate_enter(frtmp_conn_gate *gate) {
    for (;;) {
        const uint64_t e = gate->epoch.load();
        gate->readers[e & 1].fetch_add(1);
        if (gate->epoch.load() == e) return e;
        gate->readers[e & 1].fetch_sub(1);
    }
}

MLIB_HOT void frtmp_gate_leave(frtmp_conn_gate *gate, uint64_t token) {
    gate->readers[token & 1].fetch_sub(1);
}

void frtmp_gate_sync(frtmp_conn_gate *gate) {
    const uint64_t e = gate->epoch.fetch_add(1);
    // The threads inside are in one module call each: a short wait.
    for (uint64_t spins = 0; gate->readers[e & 1].load() != 0; ++spins) {
        if (spins < 64)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// ---- requests -------------------------------------------------------------------------------------

MLIB_HOT frtmp_sending_scope::frtmp_sending_scope(rtmp_conn *c, uint64_t h)
    : conn(c), handle(h), outer(t_scope) {
    t_scope = this;
}
MLIB_HOT frtmp_sending_scope::~frtmp_sending_scope() {
    t_scope = outer;
}

frtmp_shared *frtmp__current_family() {
    return t_family;
}

MLIB_HOT media_channel *frtmp__conn_channel(rtmp_conn *conn) {
    if (!conn) return nullptr;
    uint64_t id = 0;
    for (frtmp_sending_scope *sc = t_scope; sc && !id; sc = sc->outer)
        if (sc->conn == conn) id = sc->handle;
    // The user word is written on the family thread only: only that thread reads it.
    if (!id && t_family) id = reinterpret_cast<uintptr_t>(rtmp_conn_get_user(conn));
    if (!id) return media_handle_channel_of(frtmp_handle_conn, conn);
    media_channel *ch = nullptr;
    if (media_handle_get(frtmp_handle_conn, id, &ch) != conn) {
        media_handle_release_channel(ch);
        return nullptr;
    }
    return ch;
}

rtmp_conn *frtmp__conn_create(frtmp_shared *shared, frtmp_conn_request *req) {
    if (!shared || !shared->module || !req) return nullptr;
    std::unique_lock<std::mutex> lk(shared->m);
    if (shared->accepting && !on_family_thread(shared)) {
        shared->creates.push_back(req);
        rtmp_wake(shared->module);
        shared->cv.wait(lk, [req] { return req->done; });
        return req->conn;
    }
    lk.unlock();
    make_conn(shared, req);
    return req->conn;
}

namespace {
// The accepted connection whose "open" this family thread is running, and whether its channel
// let go of it meanwhile (the module then ends it, without a close).
struct opening_state {
    rtmp_conn *conn = nullptr;
    bool released = false;
};
thread_local opening_state t_opening;
}  // namespace

void frtmp__opening_begin(rtmp_conn *conn) {
    t_opening = {conn, false};
}
bool frtmp__opening_end() {
    const bool released = t_opening.released;
    t_opening = {};
    return released;
}
bool frtmp__opening_is(rtmp_conn *conn) {
    return conn && t_opening.conn == conn;
}

int64_t frtmp__connect_refused(frtmp_shared *shared, media_channel *channel, frtmp_conn_binding *bind) {
    const uint64_t id = shared ? media_handle_put(frtmp_handle_refused, bind, channel) : 0;
    if (!id) return -1;
    bind->refused = id;
    std::lock_guard<std::mutex> g(shared->m);
    shared->refused.push_back(id);
    rtmp_wake(shared->module);
    return 0;
}

void frtmp__conn_bound(frtmp_shared *shared, uint64_t handle) {
    std::lock_guard<std::mutex> g(shared->m);
    shared->live.insert(handle);
}

void frtmp__conn_end(frtmp_shared *shared, rtmp_conn *conn, uint64_t handle, media_event *event) {
    if (!shared || !conn) return;
    {
        std::lock_guard<std::mutex> g(shared->m);
        // Closed by the module already: its record is gone or going.
        if (!shared->live.erase(handle)) return;
        if (t_opening.conn == conn) {
            t_opening.released = true;
            return;
        }
        if (shared->accepting) {
            shared->ends.push_back(conn);
            rtmp_wake(shared->module);
            return;
        }
    }
    // No family thread: nothing frees a record meanwhile.
    media_ctx_event_unlock(event, MLOG_AT);
    if (rtmp_destroy_conn(conn))
        MLOG_T(1, "err: frtmp__conn_end(conn[%p]) failed when invoke rtmp_destroy_conn(). %s:%d\n",
               static_cast<void *>(conn), MLOG_AT);
    media_ctx_event_lock(event, MLOG_AT);
}

void frtmp__conn_closed(rtmp_conn *conn, uint64_t handle) {
    frtmp_shared *s = t_family;
    if (!s) return;
    {
        std::lock_guard<std::mutex> g(s->m);
        // Either still bound (its channel will find it gone) or handed over to be ended.
        if (!handle || !s->live.erase(handle)) std::erase(s->ends, conn);
    }
    drop_pending(s, conn);
    frtmp_gate_sync(&s->gate);
}

void frtmp__set_test_hooks(const frtmp_test_hooks *hooks) {
    g_hooks = hooks;
}

// ---- factory --------------------------------------------------------------------------------------

frtmp_family_data *frtmp_family_data_of(media_factory *factory) {
    return factory ? static_cast<frtmp_family_data *>(factory->obj.data) : nullptr;
}

frtmp_family_data *frtmp_family_data_of_channel(media_channel *channel) {
    media_channel_class *cls = channel ? channel->channel_class : nullptr;
    return cls ? frtmp_family_data_of(cls->factory) : nullptr;
}

int64_t frtmp_factory_on_create(media_factory *factory, media_event *event) {
    auto *fd = new (std::nothrow) frtmp_family_data();
    if (fd) {
        try {
            fd->shared = std::make_shared<frtmp_shared>();
        } catch (...) {
            delete fd;
            fd = nullptr;
        }
    }
    if (!fd) {
        MLOG_T(1, "err: frtmp_factory_on_create(factory[%p]) failed when malloc(%d) factory data. %s:%d\n",
               static_cast<void *>(factory), static_cast<int>(sizeof(frtmp_family_data)), MLOG_AT);
        return -1;
    }
    factory->obj.data = fd;
    media_params *p = event ? event->params : nullptr;
    if (p) {
        fd->port = get_int(p, "rtmp.net.port", 0);
        fd->max_counts = get_int(p, "rtmp.net.max_counts", 0);
        fd->min_video_in_second = get_int(p, "rtmp.min_video_in_second", 0);
        fd->max_video_in_second = get_int(p, "rtmp.max_video_in_second", 0);
        fd->min_left_bytes = get_int(p, "rtmp.min_left_bytes", 0);
        fd->max_left_bytes = get_int(p, "rtmp.max_left_bytes", 0);
    } else {
        fd->min_video_in_second = 3;
        fd->max_video_in_second = 10;
        fd->min_left_bytes = 65536;
        fd->max_left_bytes = 524288;
    }
    fd->min_kbps = rate_setting(p, "rtmp.video.min_kbps", "video.min_kbps", 64);
    fd->max_kbps = rate_setting(p, "rtmp.video.max_kbps", "video.max_kbps", 1024);
    fd->init_kbps = rate_setting(p, "rtmp.video.init_kbps", "video.init_kbps", 300);
    if (fd->max_kbps < fd->min_kbps) fd->min_kbps = fd->max_kbps;
    if (fd->init_kbps < fd->min_kbps) fd->init_kbps = fd->min_kbps;
    if (fd->max_kbps < fd->init_kbps) fd->init_kbps = fd->max_kbps;

    rtmp_params mp{};
    mp.port = fd->port > 0 && fd->port <= 65535 ? static_cast<uint64_t>(fd->port) : 0;
    mp.max_counts = non_negative(fd->max_counts);
    mp.min_video_in_second = non_negative(fd->min_video_in_second);
    mp.max_video_in_second = non_negative(fd->max_video_in_second);
    mp.min_left_bytes = non_negative(fd->min_left_bytes);
    mp.max_left_bytes = non_negative(fd->max_left_bytes);
    mp.min_kbps = non_negative(fd->min_kbps);
    mp.max_kbps = non_negative(fd->max_kbps);
    mp.init_kbps = non_negative(fd->init_kbps);
    mp.send_buf = g_hooks ? g_hooks->send_buf : 0;
    mp.on_data = frtmp_recv_channel_on_media_data;
    mp.on_req = frtmp_conn_on_req;
    if (fd->port < 0 || fd->port > 65535)
        MLOG_T(2,
               "warn: frtmp_factory_on_create(factory[%p]) rtmp.net.port[%ld] out of range: no listener. "
               "%s:%d\n",
               static_cast<void *>(factory), static_cast<long>(fd->port), MLOG_AT);
    fd->module = rtmp_create(&mp);
    if (!fd->module) {
        MLOG_T(1, "err: frtmp_factory_on_create(factory[%p]) failed when rtmp_create(). %s:%d\n",
               static_cast<void *>(factory), MLOG_AT);
        return -1;
    }
    fd->shared->module = fd->module;
    fd->shared->connect_timeout_ms = g_hooks ? g_hooks->connect_timeout_ms : 0;
    rtmp_set_user(fd->module, factory);
    MLOG_T(3, "info: frtmp_factory_on_create(factory[%p]) port[%ld] video[%ld/%ld/%ld] kbps. %s:%d\n",
           static_cast<void *>(factory), static_cast<long>(mp.port), static_cast<long>(fd->min_kbps),
           static_cast<long>(fd->max_kbps), static_cast<long>(fd->init_kbps), MLOG_AT);
    return 0;
}

MLIB_HOT void frtmp_thread_factory(media_factory *factory, std::shared_ptr<frtmp_shared> s) {
    pthread_setname_np(pthread_self(), "frtmp");
    t_family = s.get();
    {
        std::lock_guard<std::mutex> g(s->m);
        s->thread_id = std::this_thread::get_id();
    }
    rtmp_mod *mod = s->module;
    // Records a previous thread left to the next pass go only once nobody uses them.
    frtmp_gate_sync(&s->gate);
    while (s->running.load()) {
        run_requests(s.get());
        check_pending(s.get());
        bool refusals = false;
        {
            std::lock_guard<std::mutex> g(s->m);
            refusals = !s->refused.empty();
        }
        // A refused channel still being made is looked at again soon.
        if (rtmp_wait(mod, refusals ? kRetryMs : kWaitMs) != 0) {
            MLOG_T(1, "err: frtmp_thread_factory(factory[%p]) failed when invoke rtmp_wait(). %s:%d\n",
                   static_cast<void *>(factory), MLOG_AT);
            break;
        }
        run_refused(s.get());
    }
    {
        std::lock_guard<std::mutex> g(s->m);
        s->accepting = false;
    }
    run_requests(s.get());
    s->pending.clear();
    if (s->destroy_module_at_end.load()) {
        frtmp_gate_sync(&s->gate);
        rtmp_destroy(mod);
    }
    t_family = nullptr;
    s->thread.store(0);
}

int64_t frtmp_factory_on_start(media_factory *factory) {
    frtmp_family_data *fd = frtmp_family_data_of(factory);
    if (!fd || !fd->module) return 0;
    if (fd->shared->thread.load()) return 0;  // runs already
    if (fd->worker.joinable()) fd->worker.join();
    fd->shared->running.store(1);
    fd->shared->thread.store(1);
    {
        std::lock_guard<std::mutex> g(fd->shared->m);
        fd->shared->accepting = true;
    }
    try {
        fd->worker = std::thread(frtmp_thread_factory, factory, fd->shared);
    } catch (...) {
        fd->shared->running.store(0);
        fd->shared->thread.store(0);
        std::lock_guard<std::mutex> g(fd->shared->m);
        fd->shared->accepting = false;
    }
    if (!fd->shared->thread.load()) {
        MLOG_T(1, "err: frtmp_factory_on_start(factory[%p]) failed when invoke thread_create(). %s:%d\n",
               static_cast<void *>(factory), MLOG_AT);
        return -1;
    }
    fd->running.store(1);
    fd->thread.store(1);
    return 0;
}

int64_t frtmp_factory_on_stop(media_factory *factory) {
    frtmp_family_data *fd = frtmp_family_data_of(factory);
    if (!fd) return 0;
    fd->running.store(0);
    fd->shared->running.store(0);
    if (fd->worker.joinable()) {
        if (fd->worker.get_id() == std::this_thread::get_id()) {
            // Raised on the family thread itself: it ends once the current callback returns.
            fd->worker.detach();
        } else {
            if (fd->module) rtmp_wake(fd->module);
            while (fd->shared->thread.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            fd->worker.join();
        }
    }
    fd->thread.store(0);
    return 0;
}

int64_t frtmp_factory_on_destroy(media_factory *factory) {
    frtmp_family_data *fd = frtmp_family_data_of(factory);
    if (!fd) return 0;
    frtmp_factory_on_stop(factory);
    if (fd->module) {
        rtmp_set_user(fd->module, nullptr);
        if (fd->shared->thread.load()) {
            // Still inside a pass of the family thread: the thread destroys it at its end.
            fd->shared->destroy_module_at_end.store(true);
        } else {
            // A channel's thread may still be inside a module call of a connection.
            frtmp_gate_sync(&fd->shared->gate);
            rtmp_destroy(fd->module);
        }
    }
    fd->module = nullptr;
    factory->obj.data = nullptr;
    delete fd;
    return 0;
}
