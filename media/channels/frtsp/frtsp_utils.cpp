// Channel data, sessions bound to channels, control requests and the two media paths.
#include "frtsp/frtsp_utils.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "mcore/pack_text.h"
#include "mcore/printf_ex.h"
#include "mmedia/media_internal.h"
#include "msdp/sdp.h"

// Joins media channels to RTSP sessions and moves media and control requests between them. A
// binding registered under an id links the two: the session's ref carries the id, and session
// callbacks look it up to enter the channel through media_channel_call. Received data gets a
// format and goes to an output stream; samples to send wait for a description, a playing or
// recording session and a key frame. Before taking the family's gate, code gives up the channel's
// lock, so the channel may die in between and must be tested again afterwards.
PRINTF_EX_MODULE("media.channels.frtsp.frtsp")

namespace {

using shared_lock = std::shared_lock<std::shared_mutex>;
using unique_lock = std::unique_lock<std::shared_mutex>;

// The lengths must match as well as the bytes, so "idr" does not match "idr2", and case counts. A
// null data pointer matches nothing.
bool is(const len_str &s, const char *text) {
    const size_t n = std::strlen(text);
    return s.len == n && s.data && std::memcmp(s.data, text, n) == 0;
}

// Takes the global guard just for the test. Callers use it after graph calls and after giving up
// the channel's lock, since the channel may have been destroyed by then and its data freed.
bool channel_live(const media_channel *c) {
    media__global_guard g(MLOG_AT);
    return media__channel_live(c);
}

// The shifted bytes are widened first, so a leading byte of 0x80 or more cannot overflow a signed
// int. Bytes 00 00 01 02 give 258. The caller makes sure that four bytes are there.
uint64_t be32(const uint8_t *p) {
    return (uint64_t(p[0]) << 24) | (uint64_t(p[1]) << 16) | (uint64_t(p[2]) << 8) | p[3];
}

// The ref of a bound session is not a usable pointer: it holds the registry id of the binding.
// Looking the id up lets a late callback find nothing instead of a freed channel.
uint64_t handle_of(rtsp_session *s) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(rtsp_session_get_ref(s)));
}

void *ref_of(uint64_t handle) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(handle));
}

frtsp_factory_data *family_of(rtsp_session *s) {
    return frtsp_factory_data_of(static_cast<media_factory *>(rtsp_mod_get_ref(rtsp_session_get_mod(s))));
}

// A server channel being made in a request callback: the session it is for, and the binding the
// channel's "create" made (registry id, 0 for none).
struct open_rec {
    // Valid only during media_channel_create in server_on_req, since the record lives on that
    // method's stack.
    rtsp_session *session;
    // Written by frtsp_bind_server and read back by server_on_req once the channel exists.
    uint64_t bound;
};

// The binding of a channel of any class of the family, or null.
frtsp_binding *binding_of(media_channel *channel) {
    if (frtsp_recv_channel_data *d = frtsp_recv_data_of(channel)) return &d->bind;
    if (frtsp_send_channel_data *d = frtsp_send_data_of(channel)) return &d->bind;
    return nullptr;
}

// Lets go of the channel's session: the binding dropped (so that no callback of the session
// reaches the channel any more) and, unless the session closed first, the session destroyed. Runs
// with the event's lock released.
void release_binding(frtsp_binding *b, bool destroy_session, media_event *event) {
    rtsp_session *s = b->session;
    const uint64_t id = b->handle;
    const bool closed = b->closed != 0;
    // Cleared while the channel's lock is still held, so a thread entering the channel during the
    // gap below finds it without a session.
    b->session = nullptr;
    b->handle = 0;
    if (!id) return;
    media_ctx_event_unlock(event, MLOG_AT);
    {
        // Exclusive, so this waits for the session calls being made under the shared gate. A
        // caller that comes later looks the id up, finds it gone and leaves the session alone.
        unique_lock g(b->shared->gate);
        // Gone from the registry: the session's close callback took it (the session is closing).
        if (media_handle_get(frtsp_handle_session, id, nullptr)) {
            media_handle_drop(id);
            // The session's ref stays: it names the binding just dropped (ids are never given
            // twice), which no callback finds any more, and the family thread reads it without
            // the module's lock.
            if (s && !closed && destroy_session) rtsp_session_destroy(s);
        }
    }
    media_ctx_event_lock(event, MLOG_AT);
}

}  // namespace

// ---- channel data --------------------------------------------------------------------------------

frtsp_recv_channel_data *frtsp_recv_data_of(media_channel *channel) {
    // The class's event callback serves as the type tag: only client play and server record
    // channels keep receive data in obj.data. For anything else the cast below would be wrong, so
    // the answer is null.
    if (media_object_kind_of(channel) != media_kind_channel || !channel->channel_class) return nullptr;
    const media_channel_on_event_fn fn = channel->channel_class->channel_on_event;
    if (fn != rtsp_client_play_channel_on_event && fn != rtsp_server_record_channel_on_event) return nullptr;
    return static_cast<frtsp_recv_channel_data *>(channel->obj.data);
}

// Counterpart for the sending side, that is server play and client record channels. The result is
// also null for a channel of the right class once its data has been deleted.
frtsp_send_channel_data *frtsp_send_data_of(media_channel *channel) {
    if (media_object_kind_of(channel) != media_kind_channel || !channel->channel_class) return nullptr;
    const media_channel_on_event_fn fn = channel->channel_class->channel_on_event;
    if (fn != rtsp_server_play_channel_on_event && fn != rtsp_client_record_channel_on_event) return nullptr;
    return static_cast<frtsp_send_channel_data *>(channel->obj.data);
}

// The channel owns the new data from here on, and frtsp_recv_channel_on_destroy deletes it. The
// binding gets only a plain pointer to the shared block, which the factory data owns.
frtsp_recv_channel_data *frtsp_recv_channel_data_create(media_channel *channel) {
    frtsp_factory_data *fd = frtsp_factory_data_of_channel(channel);
    if (!fd) return nullptr;
    auto *d = new (std::nothrow) frtsp_recv_channel_data();
    if (!d) return nullptr;
    d->bind.shared = fd->shared.get();
    channel->obj.data = d;
    return d;
}

frtsp_send_channel_data *frtsp_send_channel_data_create(media_channel *channel) {
    frtsp_factory_data *fd = frtsp_factory_data_of_channel(channel);
    if (!fd) return nullptr;
    auto *d = new (std::nothrow) frtsp_send_channel_data();
    if (!d) return nullptr;
    d->bind.shared = fd->shared.get();
    channel->obj.data = d;
    return d;
}

// Makes the outputs in table order and stores each in its slot at once. On a failure the earlier
// ones are taken back: with i at 2, those are the h264/nal and h264/rtp streams.
int64_t frtsp_recv_create_ostreams(media_channel *channel, frtsp_recv_channel_data *d, media_event *event) {
    struct spec {
        const char *minor;
        uint64_t capacity;
        // A pointer to member, so that one loop can fill three different fields.
        media_ostream *frtsp_recv_channel_data::*slot;
    };
    // The capacity reserves room for a format record that is set later, by recv_audio or
    // recv_video, when data arrives.
    static const spec kStreams[3] = {
        {"h264/nal", sizeof(video_h264_fmt), &frtsp_recv_channel_data::nal},
        {"h264/rtp", sizeof(video_h264_fmt), &frtsp_recv_channel_data::rtp},
        {"aac/adts", sizeof(audio_aac_fmt), &frtsp_recv_channel_data::aac},
    };
    media_ostream *made[3] = {};
    for (int i = 0; i < 3; ++i) {
        const spec &k = kStreams[i];
        const char *major = i < 2 ? "video" : "audio";
        media_type t{};
        t.major = len_str_slice(major, std::strlen(major));
        t.minor = len_str_slice(k.minor, std::strlen(k.minor));
        t.format_capacity = k.capacity;
        made[i] = media_ostream_create(channel, &t, nullptr, event);
        // A stream that was made is not enough: the channel may have been destroyed during the
        // call, and then its streams must not be touched.
        if (!made[i] || !channel_live(channel)) {
            MLOG_T(1,
                   "err: frtsp_recv_create_ostreams(channel[%p]) failed when media_ostream_create(%s/%s). "
                   "%s:%d\n",
                   static_cast<void *>(channel), major, k.minor, MLOG_AT);
            for (int j = 0; j < i; ++j)
                if (made[j] && channel_live(channel)) media_ostream_destroy(made[j], event);
            return -1;
        }
        d->*k.slot = made[i];
    }
    return 0;
}

// ---- sessions and channels -------------------------------------------------------------------------

int64_t frtsp_bind_client(media_channel *channel, frtsp_binding *bind, const char *mode, media_event *,
                          bool *missing_src) {
    // Returns 0 when bound, -1 for a missing source and -2 for other failures. missing_src is
    // written only in the source case. No id stays registered after a failure.
    frtsp_factory_data *fd = frtsp_factory_data_of_channel(channel);
    if (!fd || !fd->module) return -2;
    media_params *p = channel->params;
    const len_str *src = p ? media_params_get(p, 3, "src") : nullptr;
    if (!src || !src->len || !src->data) {
        if (missing_src) *missing_src = true;
        return -1;
    }
    // The flags say which fields are filled in; user and password are offered only when they are
    // not empty.
    rtsp_session_desc desc{};
    desc.flags = rtsp_desc_url | rtsp_desc_ref;
    desc.mode = len_str_slice(mode, std::strlen(mode));
    desc.url = *src;
    if (const len_str *user = media_params_get(p, 4, "user"); user && user->len) {
        desc.flags |= rtsp_desc_user;
        desc.user = *user;
    }
    if (const len_str *pw = media_params_get(p, 8, "password"); pw && pw->len) {
        desc.flags |= rtsp_desc_password;
        desc.password = *pw;
    }
    // The id has to exist before the session does, because the session takes it as its ref and its
    // callbacks find the channel by it. If the session cannot be made, the id is dropped again.
    const uint64_t id = media_handle_put(frtsp_handle_session, bind, channel);
    if (!id) return -2;
    desc.ref = ref_of(id);
    // Made under the channel's lock: the session's close reaches the channel (through
    // media_channel_call) only once the channel holds it.
    rtsp_session *s = rtsp_session_create(fd->module, &desc);
    if (!s) {
        media_handle_drop(id);
        return -2;
    }
    bind->session = s;
    bind->handle = id;
    bind->closed = 0;
    return 0;
}

// The session already exists here: server_on_req passes it through the "rtsp.session" parameter,
// an id that leads to its open_rec. A channel created without that parameter fails. The session's
// own ref is set later, by server_on_req.
int64_t frtsp_bind_server(media_channel *channel, frtsp_binding *bind, media_event *) {
    uint64_t open_id = 0;
    if (!channel->params || !media_handle_param(channel->params, "rtsp.session", &open_id)) return -1;
    auto *rec = static_cast<open_rec *>(media_handle_get(frtsp_handle_open, open_id, nullptr));
    if (!rec || !rec->session) return -1;
    const uint64_t id = media_handle_put(frtsp_handle_session, bind, channel);
    if (!id) return -1;
    bind->session = rec->session;
    bind->handle = id;
    bind->closed = 0;
    rec->bound = id;
    return 0;
}

// With destroy_session false only the binding goes and the session lives on. The channel's lock is
// released and taken again on the way.
void frtsp_unbind_failed_create(frtsp_binding *bind, bool destroy_session, media_event *event) {
    release_binding(bind, destroy_session, event);
}

// Last step for a receiving channel that is already bound: makes the output streams and settles a
// close that came in the meantime. While creating is set, close_routine notes the close but leaves
// the channel standing, so it is not destroyed under its own creation.
int64_t frtsp_recv_create_bound(media_channel *channel, frtsp_recv_channel_data *d, bool destroy_session,
                                media_event *event) {
    d->bind.creating = 1;
    // Other threads may get into the channel during this call. Until obj.data is known to be still
    // d, the pointer is only compared and not followed.
    const int64_t made = frtsp_recv_create_ostreams(channel, d, event);
    // Destroyed meanwhile by another thread: its "destroy" freed the data.
    if (channel->obj.data != d) return -1;
    d->bind.creating = 0;
    if (made != 0) {
        frtsp_unbind_failed_create(&d->bind, destroy_session, event);
        return -1;
    }
    if (!d->bind.closed) return 0;
    // The session closed while the output streams were made (it destroys itself): the family
    // thread ends the channel once this creation is over.
    frtsp_factory_data *fd = frtsp_factory_data_of_channel(channel);
    // A second handle of its own kind, because the close has already dropped the session one.
    // frtsp_run_late_closes uses it to get back to the channel.
    const uint64_t id = fd ? media_handle_put(frtsp_handle_late_close, &d->bind, channel) : 0;
    if (!id) {
        MLOG_T(1, "err: frtsp_recv_create_bound(channel[%p]) failed with the rtsp session closed. %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return -1;
    }
    // Stored before the id is queued, since late_close_routine passes over a channel whose late is
    // 0.
    d->bind.late = id;
    std::lock_guard<std::mutex> g(fd->shared->late_lock);
    fd->shared->late_closes.push_back(id);
    return 0;
}

namespace {

// Answers a request by creating a channel of the class in the slot. The session travels as an id
// of rec among the parameters; frtsp_bind_server follows it, binds the channel and fills in
// rec.bound. Returns 0 when the channel stands, -1 when creation could not be tried, and
// rtsp_req_not_found when it failed.
int server_on_req(rtsp_session *s, len_str path, int slot, const char *fn) {
    frtsp_factory_data *fd = family_of(s);
    media_channel_class *cls = fd ? fd->classes[slot] : nullptr;
    if (!cls) {
        MLOG_T(1, "err: %s(session[%p]) failed with invalid param. %s:%d\n", fn, static_cast<void *>(s),
               MLOG_AT);
        return -1;
    }
    open_rec rec{s, 0};
    const uint64_t open_id = media_handle_put(frtsp_handle_open, &rec, nullptr);
    // The steps run only if the ones before succeeded, so one branch handles their failures, with
    // params possibly still null there.
    media_params *params = open_id ? media_params_create(0, nullptr) : nullptr;
    if (!params || media_params_set(params, 3, "src", path.len, path.data) ||
        media_params_set_int(params, 12, "rtsp.session", static_cast<int64_t>(open_id))) {
        MLOG_T(1, "err: %s(session[%p]) failed when create params. %s:%d\n", fn, static_cast<void *>(s),
               MLOG_AT);
        if (params) media_params_destroy(params);
        media_handle_drop(open_id);
        return -1;
    }
    media_channel *channel = media_channel_create(cls, params, nullptr);
    media_params_destroy(params);
    // The id points at a local record, so it goes as soon as creation is over, whether or not
    // there is a channel.
    media_handle_drop(open_id);
    if (!channel) {
        const printf_ex_text t = printf_ex_escaped_text(path.data, path.len);
        MLOG_T(1, "err: %s(session[%p], path[%*.*s]) failed when media_channel_create(). %s:%d\n", fn,
               static_cast<void *>(s), MLOG_TEXT(t), MLOG_AT);
        // The engine takes a server channel only for a path one of its chls serves.
        return rtsp_req_not_found;
    }
    // The session's ref names the binding, while the channel still holds it.
    unique_lock g(fd->shared->gate);
    // The channel may have ended already and dropped its binding; the ref is then left alone. The
    // exclusive gate keeps the binding from going between the test and the assignment.
    if (rec.bound && media_handle_get(frtsp_handle_session, rec.bound, nullptr))
        rtsp_session_set_ref(s, ref_of(rec.bound));
    return 0;
}

// The channel of a session's binding, held (media_handle_release_channel lets it go), or null.
media_channel *channel_of(rtsp_session *s) {
    media_channel *ch = nullptr;
    if (!media_handle_get(frtsp_handle_session, handle_of(s), &ch)) return nullptr;
    return ch;
}

struct close_arg {
    // The id the session carried when it closed, compared with the binding's current one.
    uint64_t handle;
    const char *info;  // the channel's "destroy.info", or null
};

// Runs inside the channel. The binding is cleared first, so that release_binding, reached through
// the channel's destruction, finds no id and leaves the closing session alone.
int64_t close_routine(media_channel *channel, void *param, media_event *event) {
    auto *arg = static_cast<close_arg *>(param);
    frtsp_binding *b = binding_of(channel);
    // The channel let go of this session meanwhile (or binds another one): nothing to do.
    if (!b || b->handle != arg->handle) return 0;
    b->session = nullptr;
    b->handle = 0;
    b->closed = 1;
    // Why a client's session ended, for the app: the server never answered, or refused the
    // credentials.
    if (arg->info && channel->params)
        media_params_set(channel->params, 12, "destroy.info", std::strlen(arg->info), arg->info);
    // frtsp_recv_create_bound sees closed when its streams are made and queues the end of the
    // channel itself.
    if (b->creating) return 0;
    if (media_channel_destroy(channel, event) != 0) {
        MLOG_T(1, "err: frtsp_conn_on_close(channel[%p]) failed when media_channel_destroy(). %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return -1;
    }
    return 0;
}

}  // namespace

namespace {

// A channel whose session closed during its creation: ended now, unless it ended meanwhile.
int64_t late_close_routine(media_channel *channel, void *, media_event *event) {
    frtsp_binding *b = binding_of(channel);
    if (!b || !b->closed || !b->late) return 0;
    // The caller has dropped this handle already; left set, it would be dropped a second time by
    // frtsp_recv_channel_on_destroy.
    b->late = 0;
    if (media_channel_destroy(channel, event) != 0) {
        MLOG_T(1, "err: frtsp_run_late_closes(channel[%p]) failed when media_channel_destroy(). %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return -1;
    }
    return 0;
}

}  // namespace

// The list is swapped out under its lock and worked off without it, so other channels can queue
// ids in the meantime. Those wait for the next run.
void frtsp_run_late_closes(frtsp_shared *shared) {
    std::vector<uint64_t> ids;
    {
        std::lock_guard<std::mutex> g(shared->late_lock);
        ids.swap(shared->late_closes);
    }
    for (const uint64_t id : ids) {
        media_channel *ch = nullptr;
        // A successful lookup also hands out the channel held, which is released at the end of the
        // loop body. An id whose channel ended first gives null and is passed over.
        const bool live = media_handle_get(frtsp_handle_late_close, id, &ch) != nullptr;
        media_handle_drop(id);
        if (live && ch) media_channel_call(ch, late_close_routine, nullptr, nullptr);
        if (ch) media_handle_release_channel(ch);
    }
}

// A player wants to receive, so the channel made for it is a sending one.
int rtsp_server_play_on_req(rtsp_session *session, len_str path) {
    return server_on_req(session, path, frtsp_class_server_play, "rtsp_server_play_on_req");
}

// A publisher sends, so its channel is a receiving one with output streams.
int rtsp_server_record_on_req(rtsp_session *session, len_str path) {
    return server_on_req(session, path, frtsp_class_server_record, "rtsp_server_record_on_req");
}

// Cuts the session off from its channel, then ends the channel through close_routine. A channel
// that has already let go is no error and gives 0; -1 means a bad session or a failed destruction.
int frtsp_conn_on_close(rtsp_session *session, len_str) {
    frtsp_factory_data *fd = session ? family_of(session) : nullptr;
    if (!session || !fd) {
        MLOG_T(1, "err: frtsp_conn_on_close(session[%p]) failed with invalid param. %s:%d\n",
               static_cast<void *>(session), MLOG_AT);
        return -1;
    }
    const uint64_t id = handle_of(session);
    const uint32_t cause = rtsp_session_close_cause(session);
    media_channel *ch = nullptr;
    {
        // Once dropped, no thread calls the module with this session any more: those that were
        // doing so have left the gate.
        unique_lock g(fd->shared->gate);
        // Lookup and drop happen under one exclusive lock, so of this method and release_binding
        // only the first finds the id. The gate is left before the channel is entered, because
        // code inside channels takes it too.
        if (media_handle_get(frtsp_handle_session, id, &ch)) media_handle_drop(id);
    }
    if (!ch) {
        // Its channel let go of it at the same time.
        MLOG_T(3, "info: frtsp_conn_on_close(session[%p]) no channel. %s:%d\n", static_cast<void *>(session),
               MLOG_AT);
        return 0;
    }
    // Only these two causes give a text; with another cause destroy.info keeps what it had.
    close_arg arg{id, cause == rtsp_close_unreachable    ? frtsp_close_unreachable
                      : cause == rtsp_close_unauthorized ? frtsp_close_unauthorized
                                                         : nullptr};
    const int64_t r = media_channel_call(ch, close_routine, &arg, nullptr);
    media_handle_release_channel(ch);
    return r == 0 ? 0 : -1;
}

int frtsp_conn_on_ctrl(rtsp_session *session, const rtsp_ctrl *ctrl) {
    media_channel *ch = session && ctrl ? channel_of(session) : nullptr;
    if (!ch) {
        MLOG_T(2, "warn: frtsp_conn_on_ctrl(session[%p]) no channel. %s:%d\n", static_cast<void *>(session),
               MLOG_AT);
        return -1;
    }
    // The cast only fits the call's untyped parameter; the routine reads the request as const
    // again.
    const int64_t r = media_channel_call(ch, frtsp_send_conn_on_ctrl, const_cast<rtsp_ctrl *>(ctrl), nullptr);
    media_handle_release_channel(ch);
    return static_cast<int>(r);
}

int frtsp_conn_on_media_data(rtsp_session *session, const uint8_t *data, uint64_t len, uint64_t timestamp_ms,
                             len_str format) {
    media_channel *ch = session ? channel_of(session) : nullptr;
    if (!ch) return -1;
    // Lives on this stack frame and merely points at the caller's data, so the receiving side must
    // take what it needs before returning. write_sample copies the bytes for that reason.
    frtsp_delivery dl{session, data, len, timestamp_ms, format};
    const int64_t r = media_channel_call(ch, frtsp_recv_conn_on_media_data, &dl, nullptr);
    media_handle_release_channel(ch);
    return static_cast<int>(r);
}

// ---- destroy and control -----------------------------------------------------------------------------

int64_t frtsp_recv_channel_on_destroy(media_channel *channel, media_event *event) {
    frtsp_recv_channel_data *d = frtsp_recv_data_of(channel);
    if (!d) return 0;
    // The event also reports the end of a single stream of the channel. Then only the slot that
    // points to it is cleared, so later deliveries find no output instead of a freed one.
    if (event->target != channel) {
        for (media_ostream *frtsp_recv_channel_data::*slot :
             {&frtsp_recv_channel_data::nal, &frtsp_recv_channel_data::rtp, &frtsp_recv_channel_data::aac})
            if (d->*slot == event->target) d->*slot = nullptr;
        return 0;
    }
    // Ended before the family thread came to it: the thread finds nothing.
    if (d->bind.late) media_handle_drop(d->bind.late);
    d->bind.late = 0;
    release_binding(&d->bind, true, event);
    // frtsp_recv_create_bound tells by this pointer that the channel ended under it. The delete
    // comes after release_binding, which still works on the binding inside d.
    channel->obj.data = nullptr;
    delete d;
    return 0;
}

// As on the receiving side, but without a late handle, which only frtsp_recv_create_bound makes.
// An input stream that ends is forgotten as the chosen video or audio, so another can take its
// place.
int64_t frtsp_send_channel_on_destroy(media_channel *channel, media_event *event) {
    frtsp_send_channel_data *d = frtsp_send_data_of(channel);
    if (!d) return 0;
    if (event->target != channel) {
        if (d->video == event->target) d->video = nullptr;
        if (d->audio == event->target) d->audio = nullptr;
        return 0;
    }
    release_binding(&d->bind, true, event);
    channel->obj.data = nullptr;
    delete d;
    return 0;
}

// Passes five kinds of request on to the session, with their parameters as text. Another request,
// or a channel without a session, gives 0 and does nothing.
int64_t frtsp_recv_channel_on_ctrl(media_channel *channel, media_event *event) {
    frtsp_recv_channel_data *d = frtsp_recv_data_of(channel);
    if (!d || !d->bind.session) return 0;
    const len_str &sub = event->sub;
    if (!is(sub, "idr") && !is(sub, "mbw") && !is(sub, "play") && !is(sub, "seek") && !is(sub, "pause"))
        return 0;
    char text[4096];
    int64_t n = 0;
    if (event->params) {
        n = media_params_2_desc(event->params, text, sizeof text);
        // A length equal to the buffer counts as too long, so at most 4095 bytes are passed on.
        if (n < 0 || n >= static_cast<int64_t>(sizeof text)) {
            MLOG_T(1, "err: frtsp_recv_channel_on_ctrl(channel[%p]) failed when build params-string. %s:%d\n",
                   static_cast<void *>(channel), MLOG_AT);
            return -1;
        }
    }
    const len_str method = sub;
    const len_str params{static_cast<uint64_t>(n), text};
    // Copied while the channel's lock is held, because d may be deleted once it is given up. The
    // session is used only if the id is still registered when the gate is held.
    rtsp_session *s = d->bind.session;
    const uint64_t id = d->bind.handle;
    frtsp_shared *sh = d->bind.shared;
    int r = -1;
    media_ctx_event_unlock(event, MLOG_AT);
    {
        shared_lock g(sh->gate);
        if (media_handle_get(frtsp_handle_session, id, nullptr)) r = rtsp_session_ctrl(s, &method, &params);
    }
    media_ctx_event_lock(event, MLOG_AT);
    // r keeps its -1 when the binding went first, so that case fails in the same way as a refused
    // request.
    if (r != 0 || !channel_live(channel)) {
        MLOG_T(1,
               "err: frtsp_recv_channel_on_ctrl(channel[%p], sub[%.*s]) failed when rtsp_req_idr(). %s:%d\n",
               static_cast<void *>(channel), static_cast<int>(sub.len), sub.data, MLOG_AT);
        return -1;
    }
    return 0;
}

namespace {

// A producer upstream of a video input stream: its output stream and our input stream (both held),
// and how many input streams that output stream feeds.
struct producer {
    media_ostream *os;
    media_istream *is;
    // Counted when the entry was made; links may have come or gone since.
    uint64_t watchers;
};

// The producers of the channel's video input streams (`only`: of that input stream alone).
std::vector<producer> video_producers(media_channel *channel, const media_istream *only) {
    std::vector<producer> out;
    media__global_guard g(MLOG_AT);
    media_istream *is = channel->istreams;
    // The inputs form a ring, so the count and not a null pointer ends the walk.
    for (uint64_t i = 0; is && i < channel->istream_counts; ++i, is = is->chl_next) {
        if (only && is != only) continue;
        media_ostream *os = is->ostream;
        // The input stream, its output stream and that stream's channel must all be live; a chain
        // with a dead link is passed over. The input's own liveness is tested before its type is
        // read.
        if (!media__istream_live(is) || !is->type || is->type->media_kind != 1 || !media__ostream_live(os) ||
            !media__channel_live(os->channel))
            continue;
        // Both are held so that they stay valid after the guard is released, while the caller
        // makes graph calls. release_producers has to follow on each path.
        media___object_hold(os);
        media___object_hold(is);
        out.push_back({os, is, os->linked_counts});
    }
    return out;
}

void release_producers(std::vector<producer> &v) {
    media__global_guard g(MLOG_AT);
    for (producer &p : v) {
        media___object_release(p.os);
        media___object_release(p.is);
    }
    v.clear();
}

// Asks the producer of the channel's video input stream for a key frame. False when the channel
// died meanwhile.
bool ask_idr(media_channel *channel, media_istream *video, media_event *event) {
    // With no video input there is nobody to ask and the answer is true. A refused request is only
    // logged, because the result speaks of the channel and not of the key frame.
    if (!video) return true;
    std::vector<producer> v = video_producers(channel, video);
    for (producer &p : v)
        if (media_channel_ctrl(p.os->channel, 3, "idr", p.os, p.is, nullptr, event) != 0)
            MLOG_T(1,
                   "err: frtsp_send_channel_on_media_data(channel[%p]) failed when media_channel_ctrl(idr). "
                   "%s:%d\n",
                   static_cast<void *>(channel), MLOG_AT);
    // Read before release_producers empties the list. If no request went out, the channel is not
    // tested again.
    const bool asked = !v.empty();
    release_producers(v);
    return !asked || channel_live(channel);
}

}  // namespace

// Hands a request from the remote side to the producers of this channel's video inputs. A producer
// that refuses is logged and the rest still get the request, with 0 as the result; -1 comes only
// from parameters that cannot be built.
int64_t frtsp_send_conn_on_ctrl(media_channel *channel, void *param, media_event *event) {
    auto *ctrl = static_cast<const rtsp_ctrl *>(param);
    frtsp_send_channel_data *d = frtsp_send_data_of(channel);
    uint64_t inputs = 0;
    {
        media__global_guard g(MLOG_AT);
        inputs = channel->istream_counts;
    }
    if (!ctrl || !d || !inputs || !ctrl->method.len || !ctrl->method.data) return 0;
    media_params *params = nullptr;
    if (ctrl->params.len && ctrl->params.data) {
        params = media_params_create(ctrl->params.len, ctrl->params.data);
        if (!params) {
            MLOG_T(1, "err: frtsp_send_conn_on_ctrl(channel[%p]) failed when media_params_create(). %s:%d\n",
                   static_cast<void *>(channel), MLOG_AT);
            return -1;
        }
    }
    const len_str &m = ctrl->method;
    // A player's pause (or play) never reaches a producer that feeds others as well.
    const bool shared_only = is(m, "pause") || is(m, "play");
    std::vector<producer> targets = video_producers(channel, nullptr);
    for (producer &t : targets) {
        // With one watcher a pause goes through; with two it stops here, while "idr" or "seek" is
        // forwarded either way.
        if (shared_only && t.watchers > 1) {
            MLOG_T(3, "info: frtsp_send_conn_on_ctrl(channel[%p]) %.*s not forwarded: %lu watchers. %s:%d\n",
                   static_cast<void *>(channel), static_cast<int>(m.len), m.data,
                   static_cast<unsigned long>(t.watchers), MLOG_AT);
            continue;
        }
        if (media_channel_ctrl(t.os->channel, m.len, m.data, t.os, t.is, params, event) != 0)
            MLOG_T(1,
                   "err: frtsp_send_conn_on_ctrl(channel[%p], method[%.*s]) failed when media_ostream_ctl(). "
                   "%s:%d\n",
                   static_cast<void *>(channel), static_cast<int>(m.len < 32 ? m.len : 32), m.data, MLOG_AT);
    }
    release_producers(targets);
    if (params) media_params_destroy(params);
    return 0;
}

// ---- parameter sets --------------------------------------------------------------------------------

int64_t frtsp__collect_sps_pps_from_h264s(video_h264_fmt *fmt, const uint8_t *data, uint64_t len) {
    // The data is a run of NAL units, each behind a 4-byte big-endian length. In 00 00 00 04 67 42
    // 00 1E the length is 4 and 0x67 & 0x1F is 7, so those four bytes become the SPS. Type 8 is
    // the PPS, and a later set replaces an earlier one. Finding no set still gives 0, so callers
    // look at the lengths.
    if (!fmt || !data) return -1;
    uint64_t at = 0;
    while (len - at >= 4) {
        const uint64_t n = be32(data + at);
        at += 4;
        // at does not pass len, so the subtraction cannot wrap. A length of 20 with 6 bytes left
        // ends the walk, and sets found before it are kept.
        if (n > len - at) break;
        if (n) {
            const int type = data[at] & 0x1F;
            if (type == 7 || type == 8) {
                if (n > sizeof fmt->sps) {
                    MLOG_T(1, "err: frtsp__collect_sps_pps_from_h264s() sps len[%d] overflow. %s:%d\n",
                           static_cast<int>(n), MLOG_AT);
                    return -1;
                }
                uint8_t *dst = type == 7 ? fmt->sps : fmt->pps;
                std::memcpy(dst, data + at, n);
                (type == 7 ? fmt->sps_len : fmt->pps_len) = n;
            }
        }
        at += n;
    }
    return 0;
}

// Repairs parameter sets that arrived as hex text, where the two characters "67" stand for the
// byte 0x67. fmt is replaced only if both texts decode in full and at least one set also appears,
// byte for byte, in data. Otherwise it stays as it was and the result is -1.
int64_t frtsp__try_hex_sps_pps(video_h264_fmt *fmt, const uint8_t *data, uint64_t len, uint64_t *inband) {
    if (!fmt || !inband || fmt->sps_len % 2 || fmt->pps_len % 2) return -1;
    video_h264_fmt decoded{};
    const int64_t pps =
        pack_hex2bin(decoded.pps, sizeof decoded.pps, reinterpret_cast<const char *>(fmt->pps),
                     static_cast<int64_t>(fmt->pps_len));
    // Half as many bytes as characters must come out: 48 characters have to give 24 bytes, and a
    // shorter result counts as not being hex.
    if (pps < 0 || static_cast<uint64_t>(pps) * 2 != fmt->pps_len) return -1;
    const int64_t sps =
        pack_hex2bin(decoded.sps, sizeof decoded.sps, reinterpret_cast<const char *>(fmt->sps),
                     static_cast<int64_t>(fmt->sps_len));
    if (sps < 0 || static_cast<uint64_t>(sps) * 2 != fmt->sps_len) return -1;
    decoded.pps_len = static_cast<uint64_t>(pps);
    decoded.sps_len = static_cast<uint64_t>(sps);
    // Set once both texts decode and before the comparison, so it stays set even if -1 follows.
    // recv_video then keeps collecting sets from NAL data.
    if (!*inband) *inband = 1;
    video_h264_fmt carried{};
    // The sets carried in the delivery serve as the proof that the decoded ones are real. Without
    // data nothing matches and the text is left alone.
    if (data) frtsp__collect_sps_pps_from_h264s(&carried, data, len);
    const bool sps_same = carried.sps_len && carried.sps_len == decoded.sps_len &&
                          std::memcmp(carried.sps, decoded.sps, decoded.sps_len) == 0;
    const bool pps_same = carried.pps_len && carried.pps_len == decoded.pps_len &&
                          std::memcmp(carried.pps, decoded.pps, decoded.pps_len) == 0;
    if (!sps_same && !pps_same) return -1;
    *fmt = decoded;
    return 0;
}

// Walks the same length-prefixed units in search of type 5, an IDR slice: 0x65 & 0x1F is 5.
// Parameter sets in front of it are stepped over, and a length beyond the data ends the search
// with false.
bool frtsp__nal_is_key(const uint8_t *data, uint64_t len) {
    if (!data) return false;
    for (uint64_t at = 0; len - at >= 4;) {
        const uint64_t n = be32(data + at);
        at += 4;
        if (n > len - at) break;
        if (n && (data[at] & 0x1F) == 5) return true;
        at += n;
    }
    return false;
}

// Tells from one packet alone whether it holds or starts an IDR slice. The 13 bytes are the fixed
// RTP header of 12 and at least one byte of payload.
bool frtsp__rtp_is_key(const uint8_t *p, uint64_t len) {
    if (!p || len < 13) return false;
    // The low four bits count the CSRC entries of 4 bytes. With p[0] at 0x92 there are two and the
    // extension bit is set: at becomes 20, and an extension of one word moves it by 4 + 4 to 28.
    uint64_t at = 12 + 4 * static_cast<uint64_t>(p[0] & 0x0F);
    if ((p[0] & 0x10) && at + 4 <= len) at += 4 + 4 * ((uint64_t(p[at + 2]) << 8) | p[at + 3]);
    if (at >= len) return false;
    const int type = p[at] & 0x1F;
    if (type == 5) return true;
    // FU-A, one NAL unit split over packets. Only the fragment with the start bit counts, so an FU
    // header of 0x85 is a key and 0x05, a later piece of such a slice, is not.
    if (type == 28) return at + 1 < len && (p[at + 1] & 0x80) && (p[at + 1] & 0x1F) == 5;
    // STAP-A, several units behind 16-bit sizes, where one IDR slice is enough. A size of zero or
    // one beyond the packet ends the search.
    if (type == 24) {
        for (uint64_t i = at + 1; i + 2 <= len;) {
            const uint64_t n = (uint64_t(p[i]) << 8) | p[i + 1];
            i += 2;
            if (!n || n > len - i) break;
            if ((p[i] & 0x1F) == 5) return true;
            i += n;
        }
    }
    return false;
}

// ---- receiving --------------------------------------------------------------------------------------

namespace {

// Whether any input stream is linked to the output stream.
bool ostream_linked(media_ostream *os) {
    media__global_guard g(MLOG_AT);
    return media__ostream_live(os) && os->linked_counts > 0;
}

// A sample of the stream's type holding `head` bytes of room and then the data.
int64_t write_sample(media_channel *channel, media_ostream *os, uint64_t head, const uint8_t *data,
                     uint64_t len, uint64_t ts, uint64_t flags, const frtsp_recv_channel_data *d,
                     media_event *event) {
    // A non-zero head also means that an ADTS header goes in front: 200 bytes of AAC with a head
    // of 7 make a sample of 207. d->config must have been decoded by then.
    media_sample *sample = media_sample_create(os->type, head + len);
    if (!sample) {
        MLOG_T(1,
               "err: frtsp_recv_conn_on_media_data(channel[%p]) failed when media_sample_create(). %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return -1;
    }
    if (head) {
        // MPEG-2, layer 0, AAC LC, the configuration's rate and channels.
        if (mfmt_audio_aac_adts_header_encode(sample->data, 1, 0, 1, d->config.sample_rate,
                                              d->config.channels, len) != 0) {
            MLOG_T(
                2,
                "warn: frtsp_recv_conn_on_media_data(channel[%p]) access unit of %lu bytes dropped. %s:%d\n",
                static_cast<void *>(channel), static_cast<unsigned long>(len), MLOG_AT);
            media_sample_destroy(sample);
            return 0;
        }
    }
    if (len) std::memcpy(sample->data + head, data, len);
    sample->time_stamp = static_cast<int64_t>(ts);
    sample->flags |= flags;
    // A failed write is logged but not passed on, so the delivery still counts as handled. The
    // sample is given back in both cases.
    const int64_t r = media__ostream_write_if_live(channel, os, sample, event);
    if (r != 0)
        MLOG_T(1, "err: frtsp_recv_conn_on_media_data(channel[%p]) failed when media_sample_write(). %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
    media_sample_destroy(sample);
    return 0;
}

// Until the output has a format, a delivery first reads the AAC configuration from the session
// description, keeps it decoded in d->config for the ADTS headers and sets the format. Later ones
// see config_len in the format and go straight to writing.
int64_t recv_audio(media_channel *channel, frtsp_recv_channel_data *d, const frtsp_delivery *dl,
                   media_event *event) {
    // Held for the rest of the delivery: a graph call gives the channel's lock up before it takes
    // the graph's, and the channel's destruction may free its streams in between.
    const media__held_ostream held(channel, d->aac);
    media_ostream *os = held.get();
    if (!os) {
        MLOG_T(1, "err: frtsp_recv_conn_on_media_data(channel[%p]) missing ostream. %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return -1;
    }
    const media_type *t = os->type;
    // The length is tested before the cast, because the format record may not have been set yet.
    const bool known = t && t->format_len >= sizeof(audio_aac_fmt) &&
                       static_cast<const audio_aac_fmt *>(t->format)->config_len;
    if (!known) {
        len_str text{0, nullptr};
        audio_aac_fmt f{};
        if (rtsp_session_get_sdp(dl->session, &text) != 0 ||
            get_audio_config(text.data, text.len, &f.config_len, f.config) != 0) {
            MLOG_T(1,
                   "err: frtsp_recv_conn_on_media_data(channel[%p]) failed when get_audio_config(). %s:%d\n",
                   static_cast<void *>(channel), MLOG_AT);
            return -1;
        }
        if (mfmt_audio_aac_config_decode(f.config, f.config_len, &d->config) != 0) {
            MLOG_T(
                1,
                "err: frtsp_recv_conn_on_media_data(channel[%p]) failed when mfmt_audio_aac_config_decode(). "
                "%s:%d\n",
                static_cast<void *>(channel), MLOG_AT);
            return -1;
        }
        f.sample_bits = 16;
        f.sample_rate = d->config.sample_rate;
        if (media_ostream_set_format(os, sizeof f, &f, event) != 0) {
            MLOG_T(1,
                   "err: frtsp_recv_conn_on_media_data(channel[%p]) failed when media_ostream_set_format(). "
                   "%s:%d\n",
                   static_cast<void *>(channel), MLOG_AT);
            return -1;
        }
        // The order matters: d may be freed with the channel, so it is read only after the channel
        // proves live. A changed slot means that the stream ended during the call.
        if (!channel_live(channel) || d->aac != os) return 0;
    }
    // The format is set before this test, so it is in place for an input stream that links later;
    // without one no sample is built.
    if (!ostream_linked(os)) return 0;
    // 7 is the size of an ADTS header without a checksum.
    return write_sample(channel, os, 7, dl->data, dl->len, dl->timestamp_ms, 0, d, event);
}

// The NAL and the RTP form have separate outputs and separate pending records. Deliveries are
// dropped until both parameter sets are known, and the format is then set once. Unlike missing
// audio, a missing video output gives 0.
int64_t recv_video(media_channel *channel, frtsp_recv_channel_data *d, const frtsp_delivery *dl, bool rtp,
                   media_event *event) {
    const media__held_ostream held(channel, rtp ? d->rtp : d->nal);  // as in recv_audio
    media_ostream *os = held.get();
    if (!os) {
        MLOG_T(1, "err: frtsp_recv_conn_on_media_data(channel[%p]) missing ostream. %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return 0;
    }
    if (!os->type || !os->type->format_len) {
        video_h264_fmt &f = d->pending[rtp ? 1 : 0];
        len_str text{0, nullptr};
        // A description that could not be read for parameter sets is not parsed again: sdp_failed
        // stops that, and inband turns to the sets in the data.
        if (!d->sdp_failed && rtsp_session_get_sdp(dl->session, &text) == 0) {
            if (get_sps_pps(text.data, text.len, &f.sps_len, f.sps, &f.pps_len, f.pps) != 0) {
                d->inband = 1;
                d->sdp_failed = 1;
                MLOG_T(2,
                       "warn: frtsp_recv_conn_on_media_data(channel[%p]) failed when get_sps_pps(). %s:%d\n",
                       static_cast<void *>(channel), MLOG_AT);
            } else if (frtsp__try_hex_sps_pps(&f, dl->data, dl->len, &d->inband) == 0) {
                MLOG_T(2,
                       "warn: frtsp_recv_conn_on_media_data(channel[%p]) somebody send rtsp data with "
                       "none-stand "
                       "sps|pps data. %s:%d\n",
                       static_cast<void *>(channel), MLOG_AT);
            }
        }
        if (!f.pps_len || !f.sps_len) {
            // Only the NAL form is scanned, because RTP packets are not a run of length-prefixed
            // units.
            if (!rtp && dl->len > 4) frtsp__collect_sps_pps_from_h264s(&f, dl->data, dl->len);
        } else if (d->inband && !rtp) {
            // With inband set, sets found in the data replace those from the description.
            frtsp__collect_sps_pps_from_h264s(&f, dl->data, dl->len);
        }
        if (!f.pps_len || !f.sps_len) return 0;
        f.bitrate = 90000;
        // A copy on the stack, because f lies in d and d may be deleted while the format is being
        // set.
        const video_h264_fmt fmt = f;
        if (media_ostream_set_format(os, sizeof fmt, &fmt, event) != 0) {
            MLOG_T(1,
                   "err: frtsp_recv_conn_on_media_data(channel[%p]) failed when media_ostream_set_format(). "
                   "%s:%d\n",
                   static_cast<void *>(channel), MLOG_AT);
            return -1;
        }
        if (!channel_live(channel) || (rtp ? d->rtp : d->nal) != os) return 0;
    }
    if (!ostream_linked(os)) return 0;
    const bool key = rtp ? frtsp__rtp_is_key(dl->data, dl->len) : frtsp__nal_is_key(dl->data, dl->len);
    return write_sample(channel, os, 0, dl->data, dl->len, dl->timestamp_ms,
                        key ? uint64_t{media_sample_flag_key} : uint64_t{0}, d, event);
}

}  // namespace

// Sorts a delivery by its format name. Empty data and a dead channel are passed over with 0, while
// an unknown name gives -1.
int64_t frtsp_recv_conn_on_media_data(media_channel *channel, void *param, media_event *event) {
    auto *dl = static_cast<const frtsp_delivery *>(param);
    frtsp_recv_channel_data *d = frtsp_recv_data_of(channel);
    if (!dl || !d || !channel_live(channel)) {
        MLOG_T(1, "err: frtsp_recv_conn_on_media_data(channel[%p]) invalid param. %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return 0;
    }
    if (!dl->data || !dl->len) return 0;
    if (is(dl->format, "audio")) return recv_audio(channel, d, dl, event);
    if (is(dl->format, "video/nal")) return recv_video(channel, d, dl, false, event);
    if (is(dl->format, "video/rtp")) return recv_video(channel, d, dl, true, event);
    const printf_ex_text t = printf_ex_escaped_text(dl->format.data, dl->format.len);
    MLOG_T(1, "err: frtsp_recv_conn_on_media_data(channel[%p], type[%*.*s]) unknown media type. %s:%d\n",
           static_cast<void *>(channel), MLOG_TEXT(t), MLOG_AT);
    return -1;
}

// ---- sending ----------------------------------------------------------------------------------------

namespace {

// The format record of a live input stream's type when it is valid (a copy), under G.
template <class F>
bool stream_format(media_istream *is, F *out) {
    media__global_guard g(MLOG_AT);
    // Liveness comes first, since a stream that has gone must not be read. A record shorter than F
    // counts as missing, which keeps the copy inside it.
    if (!media__istream_live(is) || !is->type || !is->type->format || is->type->format_len < sizeof(F))
        return false;
    std::memcpy(out, is->type->format, sizeof(F));
    return true;
}

// Runs fn(session) under the family's gate while the channel's binding is live, the event's lock
// released. fn's result, or -1 when the session is no longer bound.
template <class Fn>
int64_t with_session(const frtsp_binding &b, media_event *event, Fn &&fn) {
    // What is needed from b is copied first, because the channel, and b with it, may be deleted
    // while its lock is released. Callers must therefore test liveness before using the channel's
    // data again. The shared gate lets several channels make calls at once, while a close or an
    // unbinding waits.
    rtsp_session *s = b.session;
    const uint64_t id = b.handle;
    frtsp_shared *sh = b.shared;
    int64_t r = -1;
    media_ctx_event_unlock(event, MLOG_AT);
    {
        shared_lock g(sh->gate);
        if (s && media_handle_get(frtsp_handle_session, id, nullptr)) r = fn(s);
    }
    media_ctx_event_lock(event, MLOG_AT);
    return r;
}

// For places that go on using both: the input stream can end while its channel lives on.
bool still_live(media_channel *channel, media_istream *istream) {
    media__global_guard g(MLOG_AT);
    return media__channel_live(channel) && media__istream_live(istream);
}

// Measured on sample time stamps and not on the clock.
constexpr int64_t k_sound_wait_ms = 2000;

// Gathers the parameter sets and the AAC configuration, and hands the description over once it
// can. 1 when the sample goes on, 0 when it is dropped (or the channel went), -1 on failure.
int64_t describe(media_channel *channel, frtsp_send_channel_data *d, int64_t time_stamp, media_event *event) {
    // The streams linked to the channel give their formats before their first samples come: a
    // source whose sound arrives a little after its pictures is described with both.
    if (!d->video || !d->audio) {
        // The walk ends when the ring is back at its head. The first live, linked stream of a kind
        // is taken, and a choice made earlier is kept.
        media__global_guard g(MLOG_AT);
        if (media_istream *x = channel->istreams) do {
                if (media__istream_live(x) && x->ostream && x->type) {
                    if (x->type->media_kind == 1 && !d->video) d->video = x;
                    if (x->type->media_kind == 2 && !d->audio) d->audio = x;
                }
                x = x->chl_next;
            } while (x != channel->istreams);
    }
    if ((!d->sps_len || !d->pps_len) && d->video) {
        video_h264_fmt f{};
        // The lengths come from the stream's own record, so they are checked against its buffers
        // before anything is copied by them. Both sets are taken together or not at all.
        if (stream_format(d->video, &f) && f.sps_len && f.pps_len && f.sps_len <= sizeof f.sps &&
            f.pps_len <= sizeof f.pps) {
            std::memcpy(d->sps, f.sps, f.sps_len);
            std::memcpy(d->pps, f.pps, f.pps_len);
            d->sps_len = f.sps_len;
            d->pps_len = f.pps_len;
        }
    }
    if (!d->config_len && d->audio) {
        audio_aac_fmt f{};
        if (stream_format(d->audio, &f) && f.config_len && f.config_len <= sizeof f.config) {
            std::memcpy(d->config, f.config, f.config_len);
            d->config_len = f.config_len;
        }
    }
    // The counter starts at zero, so only the first sample sets the start time.
    if (!d->sample_counts++) d->first_time_stamp = time_stamp;
    const bool all = d->sps_len && d->pps_len && d->config_len;
    // Without every format, the description goes at the 14th sample; a linked sound stream whose
    // format has not come yet (its first frame arrives after the first pictures) is waited for
    // for up to 2 s of media.
    const bool sound_due = d->audio && !d->config_len && time_stamp - d->first_time_stamp < k_sound_wait_ms;
    // Stays 0 if no query is made or the session is no longer bound, and the sample is then
    // dropped below.
    uint32_t waits = 0;
    if (all || (d->sample_counts >= 14 && !sound_due)) {
        with_session(d->bind, event,
                     [&](rtsp_session *s) { return rtsp_session_query(s, nullptr, nullptr, &waits); });
        if (!channel_live(channel)) return 0;
    }
    if (!waits) {
        MLOG_T(2,
               "warn: frtsp_send_channel_on_media_data(channel[%p]) waiting sdp refer format data, ignore "
               "sample. %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return 0;
    }
    sdp_h264_desc desc{};
    static const char kOrigin[] = "vantorelbuskan";
    static const char kName[] = "sample";
    desc.origin = kOrigin;
    desc.origin_len = sizeof kOrigin - 1;
    desc.name = kName;
    desc.name_len = sizeof kName - 1;
    // What has not been found goes in with length 0. The description points at buffers inside d,
    // so the text is built before the channel's lock is given up.
    desc.pps = d->pps;
    desc.pps_len = d->pps_len;
    desc.sps = d->sps;
    desc.sps_len = d->sps_len;
    desc.frame_rate = 10;
    // 96 and 97 lie in the range that RTP leaves for payload types assigned by the description.
    desc.video_payload_type = 96;
    desc.config = d->config;
    desc.config_len = d->config_len;
    desc.audio_payload_type = 97;
    char *text = nullptr;
    uint64_t text_len = 0;
    if (sdp_h264_create(&desc, &text, &text_len) != 0) {
        MLOG_T(1, "err: frtsp_send_channel_on_media_data(channel[%p]) failed when h264_create_sdp(). %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return -1;
    }
    rtsp_session_desc update{};
    update.flags = rtsp_desc_sdp;
    update.sdp = len_str_slice(text, text_len);
    const int64_t r =
        with_session(d->bind, event, [&](rtsp_session *s) { return rtsp_session_update(s, &update); });
    // update.sdp points into text, so it is freed only after the update, and before the next
    // return so that no path loses it.
    sdp_h264_destroy(text);
    if (!channel_live(channel)) return 0;
    // A failed update leaves the flag at 0, and a later sample tries again.
    if (r == 0) d->sdp_sent = 1;
    if (!ask_idr(channel, d->video, event)) return 0;
    if (!d->sdp_sent) {
        MLOG_T(2,
               "warn: frtsp_send_channel_on_media_data(channel[%p]) waiting sdp refer format data, ignore "
               "sample. %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return 0;
    }
    return 1;
}

}  // namespace

// Takes a sample through the stages before a send: description, play state and, for video, the
// first key frame. Stages passed are remembered in d and not repeated. A sample that comes too
// early is dropped with 0; -1 means no session, a failed description or a failed send.
int64_t frtsp_send_channel_on_media_data(media_channel *channel, media_istream *istream, media_sample *sample,
                                         media_event *event) {
    frtsp_send_channel_data *d = frtsp_send_data_of(channel);
    bool ok = false;
    {
        media__global_guard g(MLOG_AT);
        ok = media__channel_live(channel) && media__istream_live(istream) && istream->channel == channel;
    }
    if (!ok || !d || !sample || !sample->type) {
        MLOG_T(1, "err: frtsp_send_channel_on_media_data(channel[%p]) invalid media-resouce. %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return 0;
    }
    if (!d->bind.session) {
        MLOG_T(1, "err: frtsp_send_channel_on_media_data(channel[%p]) missing rtsp-session. %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return -1;
    }
    const media_type *t = sample->type;
    const bool video = t->media_kind == 1;
    // The first stream of a kind becomes the one whose format is described, and the video one is
    // asked for key frames. What is not video is taken as audio.
    if (video && !d->video) d->video = istream;
    if (!video && !d->audio) d->audio = istream;
    if (!d->streaming) {
        // Where the source's time stands, from the first sample on: the player that starts
        // learns it in RTP-Info.
        const len_str major = t->major;
        const uint64_t ts = static_cast<uint64_t>(sample->time_stamp);
        with_session(d->bind, event, [&](rtsp_session *s) {
            return rtsp_session_note_media(s, sample->data, sample->size, ts, &major);
        });
        // The call above let the channel's lock go, so neither d nor istream may be used before
        // this test.
        if (!still_live(channel, istream)) return 0;
    }
    if (!d->sdp_sent) {
        const int64_t r = describe(channel, d, sample->time_stamp, event);
        // A result of 1 lets this same sample go on; with 0 or -1 it ends here.
        if (r <= 0) return r;
        if (!still_live(channel, istream)) return 0;
    } else {
        ++d->sample_counts;
    }
    if (!d->streaming) {
        uint32_t state = 0;
        with_session(d->bind, event,
                     [&](rtsp_session *s) { return rtsp_session_query(s, nullptr, &state, nullptr); });
        if (!still_live(channel, istream)) return 0;
        if (state != rtsp_state_playing && state != rtsp_state_recording) {
            MLOG_T(2,
                   "warn: frtsp_send_channel_on_media_data(channel[%p]) connection still preparing, ignore "
                   "sample. %s:%d\n",
                   static_cast<void *>(channel), MLOG_AT);
            return 0;
        }
        // A session never goes back from playing or recording: asked no more.
        d->streaming = 1;
    }
    if (video && !d->key_seen) {
        // Pictures before the first key frame cannot be decoded without it. Each one dropped here
        // asks the producer again, so a request that was lost is repeated.
        if (!(sample->flags & media_sample_flag_key)) {
            if (!ask_idr(channel, d->video, event)) return 0;
            MLOG_T(2,
                   "warn: frtsp_send_channel_on_media_data(channel[%p]) waiting first IDR frame, ignore "
                   "sample. %s:%d\n",
                   static_cast<void *>(channel), MLOG_AT);
            return 0;
        }
        d->key_seen = 1;
        // Sound is measured against it below: with 5000 here, a sound sample at 4980 is held back
        // and one at 5000 is sent.
        d->key_time_stamp = sample->time_stamp;
    }
    // A player joining between key frames gets its sound from the first picture on: players line
    // the tracks up by their first packets until the first sender report and jump when it comes
    // (ffmpeg by some tens of milliseconds, GStreamer by up to the wait for the key frame), so the
    // first packets of both tracks start at one instant. Sound that arrives after the picture but
    // lies before it (a publisher whose sound comes late) is not sent either.
    if (!video && d->video && (!d->key_seen || sample->time_stamp < d->key_time_stamp)) return 0;
    const len_str format = t->major;
    const int64_t r = with_session(d->bind, event, [&](rtsp_session *s) {
        return rtsp_session_send_media_data(s, sample->data, sample->size,
                                            static_cast<uint64_t>(sample->time_stamp), &format);
    });
    // A channel or stream that went during the send counts as a failure, while in the stages
    // before it gives 0.
    if (r != 0 || !still_live(channel, istream)) {
        MLOG_T(
            1,
            "err: frtsp_send_channel_on_media_data(channel[%p]) failed when rtsp_send_media_data(). %s:%d\n",
            static_cast<void *>(channel), MLOG_AT);
        return -1;
    }
    return 0;
}
