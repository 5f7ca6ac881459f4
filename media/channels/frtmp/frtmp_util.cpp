// Connection callbacks and both media paths of the RTMP family.
#include "frtmp/frtmp_util.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <span>
#include <string>
#include <utility>

#include "mcore/hot.h"
#include "mcore/mtime.h"
#include "mcore/printf_ex.h"
#include "mmedia/media_format.h"
#include "mmedia/media_internal.h"
#include "mmedia_format/video_h264.h"

// Joins RTMP connections to media channels in both directions. A received message finds its
// channel through the connection's handle, is parsed as video or audio, and leaves through
// ensure_stream and write_sample as samples of the channel's output streams. In the other
// direction a written sample gets a time relative to the first ones, is given its FLV tag head and
// goes out through send_body. Both directions keep their state in the channel's data: the
// connection binding and what was learned of the codecs. Calls into the module or the graph may
// release the channel's lock, so that data is checked with `still` afterwards, before it is
// touched again. Sequence headers must precede the frames that depend on them, and a destroy
// clears the data pointer before it ends the connection.
PRINTF_EX_MODULE("media.channels.frtmp.frtmp_util")

namespace {

// h264_fmt_of copies both sets without looking at their lengths, so the check against this limit
// in frtmp__parse_rtmp_sps_pps is what keeps those copies inside the record.
constexpr uint64_t kSetMax = 128;  // SPS and PPS bytes a video_h264_fmt holds

// Against a literal: its length is known, and the comparison is made in place (no call).
template <size_t N>
bool is(const len_str &s, const char (&t)[N]) {
    // N counts the terminating zero: "open" has N = 5 and compares 4 bytes. An empty literal
    // matches any string of length 0 without looking at its data, and a null pointer with a
    // nonzero length matches nothing.
    return s.len == N - 1 && (N == 1 || (s.data && std::memcmp(s.data, t, N - 1) == 0));
}

// The casts come before the shifts because a byte of 0x80 or more, promoted to a signed int, would
// be shifted into the sign bit. Bytes 00 00 01 02 give 258.
uint32_t be32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint16_t be16(const uint8_t *p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
// Takes 64 bits so that container sizes can be passed as they are, but writes the low 32 bits
// only: 300 becomes 00 00 01 2C.
void put_be32(uint8_t *p, uint64_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Tells a destroy of the channel itself from an event aimed at another object; the send side frees
// its data for the former only.
bool event_for_channel(const media_event *e) {
    return e && media_object_kind_of(e->target) == media_kind_channel;
}

// Whether `data` is still the channel's data: a call that released the channel's lock may have let
// another thread destroy the channel and free it.
bool still(media_channel *channel, const void *data) {
    // Compares addresses and never reads through `data`, so a pointer that has been freed
    // meanwhile may be passed. The channel itself is read and must still exist.
    return data && channel && channel->obj.data == data;
}

// Calls the module with the channel's connection: inside the family's gate, entered while the
// channel's lock is held, and with that lock released. `*gone` tells whether the channel's data
// went meanwhile (then nothing of it may be touched).
template <class F>
int call_module(media_channel *channel, const void *data, const frtmp_conn_binding &b, media_event *event,
                bool *gone, F &&fn) {
    // Copied first because `b` lies inside the channel's data, which may be freed while the lock
    // is released; the gate is left through this copy.
    rtmp_conn *conn = b.conn;
    frtmp_shared *s = b.shared;
    *gone = false;
    // Without a connection the call fails with `*gone` false: the data is still there, and callers
    // treat it as an ordinary error.
    if (!conn || !s) return -1;
    // Entering before the unlock leaves no moment in which this thread holds neither the channel's
    // lock nor the gate.
    const uint64_t token = frtmp_gate_enter(&s->gate);
    int r;
    {
        // The inner block makes this scope end after the lock is taken again and before the gate
        // is left.
        frtmp_sending_scope scope(conn, b.handle);
        media_ctx_event_unlock(event, MLOG_AT);
        r = fn(conn);
        media_ctx_event_lock(event, MLOG_AT);
    }
    frtmp_gate_leave(&s->gate, token);
    *gone = !still(channel, data);
    // The module's result comes back even when the data went, so a caller that goes on using the
    // data must look at `*gone` first, whatever this value is.
    return r;
}

// Lets go of the channel's connection: the family ends it (unless the module closed it already),
// and the binding is dropped (callbacks find the channel no more).
void release_binding(frtmp_conn_binding *b, media_event *event) {
    // The binding is emptied before the connection is ended: whoever reads it during that call
    // finds no connection, and a second release finds nothing left to do.
    rtmp_conn *conn = b->conn;
    const uint64_t handle = b->handle;
    frtmp_shared *s = b->shared;
    b->conn = nullptr;
    b->handle = 0;
    // A null connection means none was ever bound, or frtmp_on_conn_close_routine took it out when
    // the module closed it.
    if (conn) frtmp__conn_end(s, conn, handle, event);
    if (handle) media_handle_drop(handle);
    // Ended before the family thread came to end it: the thread finds nothing.
    if (b->refused) media_handle_drop(std::exchange(b->refused, 0));
}

void refer_clear(h264_refer *r) {
    *r = h264_refer{};
}

// Builds the two sets as length-prefixed units, the form in which samples carry H.264. With an SPS
// of 10 bytes and a PPS of 4 the result has 22: length at 0, SPS at 4, second length at 14, PPS at
// 18.
std::vector<uint8_t> pack_of(const std::vector<uint8_t> &sps, const std::vector<uint8_t> &pps) {
    std::vector<uint8_t> out(sps.size() + pps.size() + 8);
    put_be32(out.data(), sps.size());
    std::memcpy(out.data() + 4, sps.data(), sps.size());
    put_be32(out.data() + 4 + sps.size(), pps.size());
    std::memcpy(out.data() + 8 + sps.size(), pps.data(), pps.size());
    return out;
}

// The record starts zeroed so that the bytes behind a short set are the same each time.
// same_format compares whole records, and stale bytes there would make equal sets look like a new
// format. Neither set may be longer than kSetMax.
video_h264_fmt h264_fmt_of(const h264_refer &r) {
    video_h264_fmt f{};
    f.sps_len = r.sps.size();
    std::memcpy(f.sps, r.sps.data(), r.sps.size());
    f.pps_len = r.pps.size();
    std::memcpy(f.pps, r.pps.data(), r.pps.size());
    return f;
}

// A byte comparison of the whole record, unused tail included, so both sides must have been built
// from a zeroed structure. A stream without a format record differs from any format.
bool same_format(const media_type *t, const void *fmt, uint64_t len) {
    return t && t->format && t->format_len == len && std::memcmp(t->format, fmt, len) == 0;
}

// Gives back a hold taken with media__ostream_hold_if_live, taking the global lock for the release
// itself.
MLIB_HOT void release_stream(media_ostream *os) {
    media__global_guard g(MLOG_AT);
    media___object_release(os);
}

// Has three outcomes: a stream to write to, `gone` when the channel's data must not be touched any
// more, or neither, which callers take as a failure. They test `gone` first, because it is a quiet
// end and not an error.
struct stream_result {
    media_ostream *os = nullptr;
    bool gone = false;
};

// A stream of the channel made now (with a format record when given), or given that format when it
// has another one.
MLIB_HOT stream_result ensure_stream(media_channel *channel, const void *data, media_ostream **slot,
                                     const char *major, const char *minor, uint64_t capacity, const void *fmt,
                                     uint64_t fmt_len, media_event *event) {
    stream_result r;
    // A filled slot means the stream was made by an earlier message. Without a format record, as
    // for flv1 and nellymoser, it is handed back as it is.
    if (media_ostream *os = *slot) {
        if (fmt && fmt_len && !same_format(os->type, fmt, fmt_len)) {
            // The hold keeps the stream's memory valid while the format change may release the
            // channel's lock. A stream that is no longer live gives null here and counts as a
            // failed change.
            media_ostream *held = media__ostream_hold_if_live(channel, os);
            const int64_t x = held ? media_ostream_set_format(held, fmt_len, fmt, event) : -1;
            if (held) release_stream(held);
            if (!still(channel, data)) {
                // `slot` points into the data that just went, so it may not be read on this path.
                r.gone = true;
                return r;
            }
            // A failed change is logged and does not end the message: as long as the slot still
            // names the stream, it is returned below.
            if (x)
                MLOG_T(1,
                       "err: frtmp_recv_channel(channel[%p]) failed when media_ostream_set_format(%s/%s). "
                       "%s:%d\n",
                       static_cast<void *>(channel), major, minor, MLOG_AT);
            // The destroy handler empties the slot when its stream goes. The result then holds
            // neither a stream nor `gone`, and the caller fails this message; the next one finds
            // an empty slot and makes a new stream.
            if (*slot != os) return r;  // destroyed meanwhile
        }
        r.os = os;
        return r;
    }
    // The names are string literals; the casts only fit them into len_str, whose pointer is not
    // const.
    media_type t{};
    t.major = len_str{std::strlen(major), const_cast<char *>(major)};
    t.minor = len_str{std::strlen(minor), const_cast<char *>(minor)};
    t.format_capacity = capacity;
    t.format = const_cast<void *>(fmt);
    // The length is forced to 0 without a record, so the type cannot announce bytes that are not
    // there.
    t.format_len = fmt ? fmt_len : 0;
    media_ostream *os = media_ostream_create(channel, &t, nullptr, event);
    // Creation runs handlers and may release the lock, so this check has to come before anything
    // is stored through `slot`.
    if (!still(channel, data)) {
        r.gone = true;
        return r;
    }
    if (!os) {
        MLOG_T(1, "err: frtmp_recv_channel(channel[%p]) failed when media_ostream_create(%s/%s). %s:%d\n",
               static_cast<void *>(channel), major, minor, MLOG_AT);
        return r;
    }
    // A stream refused by a handler, or destroyed while the lock was released, is not kept.
    if (media_ostream *held = media__ostream_hold_if_live(channel, os)) {
        // The hold only proved the stream live and is given back at once. The slot keeps a bare
        // pointer, which frtmp_recv_channel_on_destroy clears when the stream is destroyed.
        media__global_guard g(MLOG_AT);
        media___object_release(held);
    } else {
        // Neither a stream nor `gone` is reported, and the slot stays empty, so the next message
        // tries again.
        return r;
    }
    *slot = os;
    r.os = os;
    return r;
}

// Writes one sample of `len` bytes (a head, then a body) into a stream. 0 written (or its write
// failed: logged), 1 the channel's data went meanwhile, -1 no sample could be made.
MLIB_HOT int64_t write_sample(media_channel *channel, const void *data, media_ostream *os,
                              const uint8_t *head, uint64_t head_len, const uint8_t *body, uint64_t body_len,
                              uint64_t ts, bool key, media_event *event) {
    // Held for the write: the graph call releases the channel's lock, and a destroy of the channel
    // meanwhile may free its streams.
    os = media__ostream_hold_if_live(channel, os);
    // A stream that went before the write drops the sample without an error, so 0 does not prove
    // that anything was written. A caller with a second sample to write looks at its slot again.
    if (!os) return 0;
    media_sample *s = media_sample_create(os->type, head_len + body_len);
    if (!s) {
        MLOG_T(1, "err: frtmp_recv_channel(channel[%p]) failed when media_sample_create(). %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        // The hold must be given back on this early way out too, or the stream would never be
        // freed.
        release_stream(os);
        return -1;
    }
    // Most callers have no head and pass a null pointer with length 0; the test keeps memcpy from
    // being called with it.
    if (head_len) std::memcpy(s->data, head, head_len);
    if (body_len) std::memcpy(s->data + head_len, body, body_len);
    s->time_stamp = static_cast<int64_t>(ts);
    if (key) s->flags |= media_sample_flag_key;
    // A negative result is logged and goes no further: one refused sample does not make the
    // message fail, and so does not reach the module as an error.
    const int64_t r = media_sample_write(os, s, event);
    if (r < 0)
        MLOG_T(
            2,
            "warn: frtmp_recv_channel(channel[%p]) failed when invoke media_sample_write() ret[%ld]. %s:%d\n",
            static_cast<void *>(channel), static_cast<long>(r), MLOG_AT);
    media_sample_destroy(s);
    release_stream(os);
    // Looked at last, after the write that may have released the lock. 1 tells the caller to
    // return without reading the channel's data again.
    return still(channel, data) ? 0 : 1;
}

}  // namespace

// ---- channel data ------------------------------------------------------------------------------

frtmp_recv_data *frtmp_recv_data_of(media_channel *channel) {
    // The data pointer has no type of its own; the class's event handler is what proves which
    // structure it points to. Playing as a client and being published to as a server are the two
    // receiving roles. The result may still be null once the channel is being destroyed.
    if (media_object_kind_of(channel) != media_kind_channel || !channel->channel_class) return nullptr;
    const auto fn = channel->channel_class->channel_on_event;
    if (fn != rtmp_client_play_channel_on_event && fn != rtmp_server_publish_channel_on_event) return nullptr;
    return static_cast<frtmp_recv_data *>(channel->obj.data);
}

// The counterpart for the two sending roles, serving a player and publishing as a client. A
// further class would have to be listed here, or its channels would seem to have no data.
frtmp_send_data *frtmp_send_data_of(media_channel *channel) {
    if (media_object_kind_of(channel) != media_kind_channel || !channel->channel_class) return nullptr;
    const auto fn = channel->channel_class->channel_on_event;
    if (fn != rtmp_server_play_channel_on_event && fn != rtmp_client_publish_channel_on_event) return nullptr;
    return static_cast<frtmp_send_data *>(channel->obj.data);
}

// Looks at the class alone, so it still answers when the channel's data has been cleared.
bool frtmp_is_client_class(media_channel *channel) {
    if (media_object_kind_of(channel) != media_kind_channel || !channel->channel_class) return false;
    const auto fn = channel->channel_class->channel_on_event;
    return fn == rtmp_client_play_channel_on_event || fn == rtmp_client_publish_channel_on_event;
}

// A class has one event handler, so at most one of the two lookups can match. Null is returned for
// a foreign channel and for one whose data is gone.
frtmp_conn_binding *frtmp_binding_of(media_channel *channel) {
    if (frtmp_recv_data *d = frtmp_recv_data_of(channel)) return &d->bind;
    if (frtmp_send_data *d = frtmp_send_data_of(channel)) return &d->bind;
    return nullptr;
}

// The data belongs to the channel from here on and is deleted by frtmp_recv_channel_on_destroy. On
// a failed allocation the channel is left as it was. Without family data the binding gets no
// shared state, and call_module then refuses to run.
frtmp_recv_data *frtmp_recv_data_create(media_channel *channel) {
    auto *d = new (std::nothrow) frtmp_recv_data();
    if (!d) return nullptr;
    frtmp_family_data *fd = frtmp_family_data_of_channel(channel);
    d->bind.shared = fd ? fd->shared.get() : nullptr;
    channel->obj.data = d;
    return d;
}

// Works like frtmp_recv_data_create, with frtmp_send_channel_on_destroy as the place where the
// data is deleted.
frtmp_send_data *frtmp_send_data_create(media_channel *channel) {
    auto *d = new (std::nothrow) frtmp_send_data();
    if (!d) return nullptr;
    frtmp_family_data *fd = frtmp_family_data_of_channel(channel);
    d->bind.shared = fd ? fd->shared.get() : nullptr;
    channel->obj.data = d;
    return d;
}

int64_t frtmp_bind_server_conn(media_channel *channel, frtmp_conn_binding *bind, media_event *event,
                               bool set_speed, const frtmp_send_data *rates) {
    // Parameters that come with the event win over those kept in the channel.
    media_params *p = event && event->params ? event->params : channel->params;
    uint64_t id = 0;
    rtmp_conn *conn = nullptr;
    // Only the connection whose "open" the family thread runs now is handed over: an id from
    // anywhere else, or a number that is no id of the kind, reaches no connection.
    if (media_handle_param(p, "rtmp.conn.pointer", &id))
        conn = static_cast<rtmp_conn *>(media_handle_get(frtmp_handle_open, id, nullptr));
    // Four things must hold: the id led to a connection, that connection is the one being opened,
    // the binding has its family, and the calling thread runs for that same family. Thus a
    // connection of one family cannot end up with a channel of another.
    if (!conn || !frtmp__opening_is(conn) || !bind->shared || frtmp__current_family() != bind->shared) {
        MLOG_T(1, "err: frtmp_server_channel_on_create(channel[%p]) failed when get connection. %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return -2;
    }
    // The handle stands for the channel in the connection's callbacks. Once it is dropped, a late
    // callback finds no channel instead of a stale pointer.
    const uint64_t handle = media_handle_put(frtmp_handle_conn, conn, channel);
    if (!handle) {
        MLOG_T(1, "err: frtmp_server_channel_on_create(channel[%p]) failed when malloc handle. %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return -1;
    }
    // The user word carries the handle number, not an address. Code that reads it must resolve it
    // through the handle table.
    rtmp_conn_set_user(conn, reinterpret_cast<void *>(static_cast<uintptr_t>(handle)));
    frtmp__conn_bound(bind->shared, handle);
    // Filled after the last step that can fail, so an unsuccessful call leaves the binding empty
    // and a later release has no connection to end.
    bind->conn = conn;
    bind->handle = handle;
    if (set_speed && rates)
        rtmp_conn_set_speed(conn, static_cast<uint64_t>(rates->init_kbps),
                            static_cast<uint64_t>(rates->min_kbps), static_cast<uint64_t>(rates->max_kbps));
    return 0;
}

// ---- connection callbacks -------------------------------------------------------------------------

int frtmp_conn_on_req(rtmp_conn *conn, rtmp_req *req) {
    if (!req) return 0;
    // Handled apart because no channel exists yet. Its result goes back to the module, while the
    // other requests return 0 whatever becomes of them.
    if (is(req->type, "open")) return rtmp_server_conn_on_open(conn, req);
    const bool close = is(req->type, "close");
    // Stays null for a type that is neither "ctrl" nor "close"; such a request ends in the warning
    // below.
    media_channel_call_fn routine = nullptr;
    if (is(req->type, "ctrl"))
        routine = frtmp_on_conn_ctrl;
    else if (close)
        routine = frtmp_on_conn_close_routine;
    // The binding of a closing connection, read before its channel clears the user word.
    const uint64_t handle =
        close && frtmp__current_family() ? reinterpret_cast<uintptr_t>(rtmp_conn_get_user(conn)) : 0;
    // The channel comes back held, which keeps it in existence during the call; the release
    // further down pairs with this on both branches.
    media_channel *ch = frtmp__conn_channel(conn);
    if (conn && ch && routine) {
        // The state is read now, while the connection is still in it: the close routine needs it
        // to tell a failed connect from the end of a running session. Other requests carry -1.
        frtmp_conn_req_pair pair{conn, req, close ? rtmp_conn_get_state(conn) : -1};
        const int64_t r = media_channel_call(ch, routine, &pair, nullptr);
        if (r)
            MLOG_T(
                2,
                "warn: frtmp_conn_on_req(conn[%p], req[%.*s]) failed when call channel[%p] ret[%ld]. %s:%d\n",
                static_cast<void *>(conn), static_cast<int>(req->type.len), req->type.data,
                static_cast<void *>(ch), static_cast<long>(r), MLOG_AT);
    } else {
        // A close that finds no channel is the usual end when the channel was destroyed first, so
        // it is logged as information; for other requests it is a warning.
        MLOG_T(close ? 3 : 2,
               "%s: frtmp_conn_on_req(conn[%p], req[%.*s]) failed when call channel[%p]. %s:%d\n",
               close ? "info" : "warn", static_cast<void *>(conn), static_cast<int>(req->type.len),
               req->type.data ? req->type.data : "", static_cast<void *>(ch), MLOG_AT);
    }
    // Also reached with a null channel, when the lookup found none.
    media_handle_release_channel(ch);
    // Uses the handle read above, since the close routine may have cleared both the user word and
    // the binding by now.
    if (close) frtmp__conn_closed(conn, handle);
    return 0;
}

int rtmp_server_conn_on_open(rtmp_conn *conn, rtmp_req *req) {
    rtmp_mod *mod = rtmp_conn_get_mod(conn);
    // The module's user word holds the media factory, through which the family's channel classes
    // are reached.
    auto *factory = static_cast<media_factory *>(mod ? rtmp_get_user(mod) : nullptr);
    frtmp_family_data *fd = frtmp_family_data_of(factory);
    if (!mod || !factory || !fd || !req) {
        MLOG_T(1, "err: rtmp_server_conn_on_open() failed with invalid param mod[%p] factory[%p]. %s:%d\n",
               static_cast<void *>(mod), static_cast<void *>(factory), MLOG_AT);
        return -1;
    }
    // Stays empty when the request has no "url" string; the channel is then created with an empty
    // "src", and it is left to its handlers to accept that.
    std::string url;
    if (req->params && req->params->type == JSON_OBJECT) {
        json_object *u = json_get_child(req->params, nullptr, 3, "url");
        if (u && u->type == JSON_STRING && u->value.data) url.assign(u->value.data, u->value.len);
    }
    // Despite its name, the "rtmp.conn.pointer" parameter carries a handle id and not an address.
    // frtmp_bind_server_conn turns it back into the connection while the open lasts.
    const uint64_t open_id = media_handle_put(frtmp_handle_open, conn, nullptr);
    media_params *p = open_id ? media_params_create(0, nullptr) : nullptr;
    // The numbers are the lengths of the keys: "src" has 3 characters, "rtmp.conn.pointer" has 17.
    // They must change along with the keys.
    if (!p || media_params_set(p, 3, "src", url.size(), url.data()) ||
        media_params_set_int(p, 17, "rtmp.conn.pointer", static_cast<int64_t>(open_id))) {
        MLOG_T(1, "err: rtmp_server_conn_on_open() failed when media_params_create() with url[%s]. %s:%d\n",
               url.c_str(), MLOG_AT);
        // Either of the two may exist without the other here, so they are undone separately.
        if (p) media_params_destroy(p);
        if (open_id) media_handle_drop(open_id);
        return -1;
    }
    // Whatever is not "play" is treated as a publish.
    const bool play = is(req->method, "play");
    media_channel_class *cls = fd->classes[play ? frtmp_class_server_play : frtmp_class_server_publish];
    // Marks this connection as the one being opened for as long as the channel is made;
    // frtmp_bind_server_conn accepts no other.
    frtmp__opening_begin(conn);
    media_channel *ch = media_channel_create(cls, p, nullptr);
    // Called right after the creation and before its result is looked at, so the mark is taken
    // back on failure as well.
    const bool released = frtmp__opening_end();
    // Ends the id's life with the open: a copy of the parameters kept by the channel no longer
    // leads to the connection.
    media_handle_drop(open_id);
    media_params_destroy(p);
    if (!ch) {
        MLOG_T(1,
               "err: rtmp_server_conn_on_open(conn[%p], url[%s]) failed when media_channel_create(). %s:%d\n",
               static_cast<void *>(conn), url.c_str(), MLOG_AT);
        return -1;
    }
    // The channel was destroyed while it was made: the module ends the connection.
    if (released) return -1;
    MLOG_T(3, "info: rtmp_server_conn_on_open(conn[%p]) %s url[%s] channel[%p]. %s:%d\n",
           static_cast<void *>(conn), play ? "play" : "publish", url.c_str(), static_cast<void *>(ch),
           MLOG_AT);
    return 0;
}

int64_t frtmp_on_conn_close_routine(media_channel *channel, void *param, media_event *event) {
    auto *pair = static_cast<frtmp_conn_req_pair *>(param);
    frtmp_conn_binding *b = frtmp_binding_of(channel);
    // A close for a connection that the channel no longer holds must not destroy the channel, so
    // the connection has to match the binding.
    if (!b || !pair || b->conn != pair->conn) return 0;
    const uint64_t handle = b->handle;
    // Emptied before the channel is destroyed, so that release_binding finds no connection and
    // does not end one that is closing already.
    b->conn = nullptr;
    b->handle = 0;
    media_handle_drop(handle);
    // The module clears it once the callback returns; on the family thread it is ours to write.
    if (frtmp__current_family()) rtmp_conn_set_user(pair->conn, nullptr);
    // The state was taken when the close arrived. A client still waiting for the first handshake
    // answer never had a session, which is reported as a failed connect.
    if (frtmp_is_client_class(channel) && pair->state == static_cast<int64_t>(rtmp_state_c_wait_s0s1)) {
        // A connect that failed, maybe while the channel is still being made (a refusal on
        // loopback comes at once): the family thread ends it once it is made, as a failed connect.
        if (b->shared && frtmp__connect_refused(b->shared, channel, b) == 0) return 0;
        // Reached when the family could not take the refusal over. The reason is stored before the
        // destroy below so that handlers of that event can read it.
        static const char kInfo[] = "network.connect.failed";
        media_params_set(channel->params, 12, "destroy.info", sizeof kInfo - 1, kInfo);
    }
    // The destroy handler deletes the data that holds `b`, so the binding may not be used after
    // this call.
    if (media_channel_destroy(channel, event)) {
        MLOG_T(2,
               "warn: frtmp_on_conn_close_routine(channel[%p]) failed when media_channel_destroy(). %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return -2;
    }
    return 0;
}

namespace {

template <size_t N>
bool major_is(const media_type *t, const char (&m)[N]) {
    // A null type matches nothing, so callers need no check of their own.
    return t && is(t->major, m);
}

// A producer asked for something: its output stream (held) and our input stream (held).
struct ctrl_target {
    // Both pointers are held, not owned: each entry must go through release_targets. `watchers` is
    // the number of links at the moment of the search and may be out of date later.
    media_ostream *os;
    media_istream *is;
    uint64_t watchers;
};

// The video inputs of the channel that are linked to a live producer, held (under G).
std::vector<ctrl_target> video_producers(media_channel *channel) {
    std::vector<ctrl_target> out;
    media__global_guard g(MLOG_AT);
    media_istream *is = channel->istreams;
    // Bounded by the count as well as by a null link, all under the global lock, since linking on
    // other threads changes this list.
    for (uint64_t i = 0; is && i < channel->istream_counts; ++i, is = is->chl_next) {
        media_ostream *os = is->ostream;
        // The order matters: the input is found live before its type is read, and the output
        // before its channel is looked at.
        if (!media__istream_live(is) || !major_is(is->type, "video") || !media__ostream_live(os) ||
            !media__channel_live(os->channel))
            continue;
        // The holds outlive the guard, so the producers can be called after the global lock is
        // gone.
        media___object_hold(os);
        media___object_hold(is);
        // The count includes this channel's own link, so 1 means that nobody else watches the
        // producer.
        out.push_back({os, is, os->linked_counts});
    }
    return out;
}

// Gives back what video_producers held, under one guard, and empties the list so that a second
// call would release nothing twice.
void release_targets(std::vector<ctrl_target> &targets) {
    media__global_guard g(MLOG_AT);
    for (ctrl_target &t : targets) {
        media___object_release(t.os);
        media___object_release(t.is);
    }
    targets.clear();
}

}  // namespace

int64_t frtmp_on_conn_ctrl(media_channel *channel, void *param, media_event *event) {
    auto *pair = static_cast<frtmp_conn_req_pair *>(param);
    rtmp_req *req = pair ? pair->req : nullptr;
    uint64_t inputs = 0;
    {
        // Other threads link streams under the global lock, so even the count is read inside it.
        media__global_guard g(MLOG_AT);
        inputs = channel->istream_counts;
    }
    // Receiving channels have no input streams: what their peer asks for goes nowhere.
    if (!req || !inputs || !req->method.len || !req->method.data) return 0;
    media_params *params = nullptr;
    json_object *obj = req->params;
    // A request without members goes on with null parameters instead of an empty set.
    if (obj && obj->type == JSON_OBJECT && obj->counts && obj->children) {
        params = media_params_create(0, nullptr);
        if (!params) {
            MLOG_T(1, "err: frtmp_on_conn_ctrl(channel[%p]) failed when media_params_create(). %s:%d\n",
                   static_cast<void *>(channel), MLOG_AT);
            return -1;
        }
        json_object *m = obj->children;
        for (uint64_t i = 0; i < obj->counts; ++i, m = m->next) {
            const std::string name(m->name.data ? m->name.data : "", m->name.len);
            const bool scalar = m->type == JSON_INTEGER || m->type == JSON_NUMBER || m->type == JSON_STRING;
            // Integers, numbers and strings are passed on as their text. One member of another
            // type, or without a name, refuses the whole request, so a producer does not act on
            // half of it.
            if (!scalar || name.empty() ||
                media_params_set(params, name.size(), name.data(), scalar ? m->value.len : 0,
                                 scalar ? m->value.data : nullptr)) {
                MLOG_T(1,
                       "err: frtmp_on_conn_ctrl(channel[%p]) failed when media_params_set(%s[type{%ld}]). "
                       "%s:%d\n",
                       static_cast<void *>(channel), name.c_str(), static_cast<long>(m->type), MLOG_AT);
                media_params_destroy(params);
                return -1;
            }
        }
    }
    // A copy, because the forwarded method may differ from the one received.
    std::string method(req->method.data, req->method.len);
    // Pause and overload are two separate reasons to stop, merged into one state. If the peer
    // pauses, then overload_warn and overload_remove arrive, the second flag is 0 again but the
    // first is still 1, so "pause" is forwarded. Only when both are 0 does it become "play". Other
    // methods pass unchanged.
    if (frtmp_send_data *sd = frtmp_send_data_of(channel)) {
        bool mapped = true;
        if (method == "play")
            sd->peer_paused.store(0);
        else if (method == "pause")
            sd->peer_paused.store(1);
        else if (method == "overload_warn")
            sd->overloaded.store(1);
        else if (method == "overload_remove")
            sd->overloaded.store(0);
        else
            mapped = false;
        if (mapped) method = sd->peer_paused.load() || sd->overloaded.load() ? "pause" : "play";
    }
    // Holds every target first, because the calls in the loop may release the channel's lock and
    // the list of inputs may change under it.
    std::vector<ctrl_target> targets = video_producers(channel);
    int64_t result = 0;
    for (const ctrl_target &t : targets) {
        // One player's stall or pause never stops a producer that others watch too: the module
        // discards for that player alone.
        if (method == "pause" && t.watchers > 1) {
            // Only a pause is kept back: with 2 watchers it stops here, while a "play" still
            // reaches the producer.
            MLOG_T(3, "info: frtmp_on_conn_ctrl(channel[%p]) pause not forwarded: %lu watchers. %s:%d\n",
                   static_cast<void *>(channel), static_cast<unsigned long>(t.watchers), MLOG_AT);
            continue;
        }
        if (media_channel_ctrl(t.os->channel, method.size(), method.data(), t.os, t.is, params, event)) {
            MLOG_T(
                1,
                "err: frtmp_on_conn_ctrl(channel[%p], method[%s]) failed when media_channel_ctrl(). %s:%d\n",
                static_cast<void *>(channel), method.c_str(), MLOG_AT);
            // The first failure ends the round, but the way out still runs through the releases
            // below.
            result = -1;
            break;
        }
    }
    release_targets(targets);
    if (params) media_params_destroy(params);
    return result;
}

// ---- receive path -----------------------------------------------------------------------------------

MLIB_HOT int frtmp_recv_channel_on_media_data(rtmp_conn *conn, rtmp_msg *msg) {
    media_channel *ch = frtmp__conn_channel(conn);
    if (conn && ch && msg) {
        frtmp_conn_msg_pair pair{conn, msg};
        const int64_t r = media_channel_call(ch, frtmp_recv_channel_on_media_data_routine, &pair, nullptr);
        media_handle_release_channel(ch);
        // The channel has been released by now; on failure its address is used for the log line
        // and nothing else.
        if (r == 0) return 0;
    } else {
        // A missing channel is an error for media, unlike for a close: the module gets -1.
        media_handle_release_channel(ch);
    }
    MLOG_T(1, "err: frtmp_recv_channel_on_media_data(conn[%p], channel[%p]) failed. %s:%d\n",
           static_cast<void *>(conn), static_cast<void *>(ch), MLOG_AT);
    return -1;
}

MLIB_HOT int64_t frtmp_recv_channel_on_media_data_routine(media_channel *channel, void *param,
                                                          media_event *event) {
    auto *pair = static_cast<frtmp_conn_msg_pair *>(param);
    if (!pair || !pair->msg) return -1;
    // Everything that is not video is treated as audio, so the caller must hand over media
    // messages only.
    const bool video = pair->msg->type == rtmp_msg_video;
    const int64_t r = video ? frtmp_recv_channel_on_video(channel, pair->msg, event)
                            : frtmp_recv_channel_on_audio(channel, pair->msg, event);
    if (r) {
        MLOG_T(1,
               "err: frtmp_recv_channel_on_media_data_routine(channel[%p]) failed when "
               "frtmp_recv_channel_on_%s(). %s:%d\n",
               static_cast<void *>(channel), video ? "video" : "audio", MLOG_AT);
        return -1;
    }
    return 0;
}

int64_t frtmp__parse_rtmp_sps_pps(const uint8_t *body, uint64_t n, std::vector<uint8_t> *sps,
                                  std::vector<uint8_t> *pps) {
    // Byte 1 is the AVC packet type, 0 for a sequence header. The codec in byte 0 is left to the
    // caller.
    if (n < 2 || body[1] != 0) return frtmp_header_not_header;
    // The SPS length sits at 11 and 12 and its data starts at 13. Requiring 16 bytes also keeps
    // the subtraction of 13 below from wrapping.
    if (n <= 15) return frtmp_header_short;
    const uint64_t s = be16(body + 11);
    // Compares against what is left instead of adding to the length, so no sum can overflow.
    if (n - 13 < s) return frtmp_header_short;
    const uint64_t r = n - 13 - s;
    // After the SPS come a count byte and two length bytes, so at least 3 must remain. With n = 40
    // and an SPS of 20, 7 remain: a PPS of up to 4 bytes fits, starting at 36.
    if (r <= 2) return frtmp_header_short;
    const uint64_t p = be16(body + 14 + s);
    if (r - 3 < p || s == 0 || p == 0) return frtmp_header_short;
    // Reported apart from a short header because log_header treats it as an error, not as a
    // warning.
    if (s > kSetMax || p > kSetMax) return frtmp_header_too_long;
    // Written only after all checks, so on any other result the caller's vectors are unchanged.
    // Just the first SPS and the first PPS are taken.
    sps->assign(body + 13, body + 13 + s);
    pps->assign(body + 16 + s, body + 16 + s + p);
    return frtmp_header_ok;
}

namespace {

// Any other result is logged by the caller or not at all. The channel may be null; it is merely
// printed.
void log_header(media_channel *channel, int64_t r, uint64_t n) {
    if (r == frtmp_header_too_long)
        MLOG_T(
            1,
            "err: frtmp__collect_sps_pps_from_rtmps(channel[%p]) refused: sps/pps above %lu bytes. %s:%d\n",
            static_cast<void *>(channel), static_cast<unsigned long>(kSetMax), MLOG_AT);
    else if (r == frtmp_header_short)
        MLOG_T(2,
               "warn: frtmp__collect_sps_pps_from_rtmps(channel[%p]) sps pps packer error len[%ld]. %s:%d\n",
               static_cast<void *>(channel), static_cast<long>(n), MLOG_AT);
}

}  // namespace

int64_t frtmp__collect_sps_pps_from_rtmps(h264_refer *refer, const uint8_t *body, uint64_t n) {
    // Sets that were collected once are kept; replacing them by a later header is done in
    // frtmp_recv_channel_on_video.
    if (!refer->pack_sps_pps.empty()) return 0;
    std::vector<uint8_t> sps, pps;
    const int64_t r = frtmp__parse_rtmp_sps_pps(body, n, &sps, &pps);
    if (r == frtmp_header_not_header) {
        MLOG_T(1, "err: frtmp__collect_sps_pps_from_rtmps() not start with sps/pps. %s:%d\n", MLOG_AT);
        return -1;
    }
    // A damaged header is not a failure: the pack stays empty, and the caller recognises by that
    // that it has to wait for another one.
    if (r != frtmp_header_ok) {
        log_header(nullptr, r, n);
        return 0;
    }
    refer->sps = std::move(sps);
    refer->pps = std::move(pps);
    refer->pack_sps_pps = pack_of(refer->sps, refer->pps);
    return 0;
}

MLIB_HOT int64_t frtmp_recv_channel_on_video(media_channel *channel, rtmp_msg *msg, media_event *event) {
    const uint8_t *p = msg->payload;
    const uint64_t n = msg->len;
    // Three bytes are the least accepted here, which covers the reads of p[0] and p[1]; longer
    // parts are checked where they are read.
    if (n <= 2 || !p) {
        MLOG_T(2, "warn: frtmp_recv_channel_on_video(channel[%p]) empty payload. %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return 0;
    }
    frtmp_recv_data *d = frtmp_recv_data_of(channel);
    if (!d) {
        MLOG_T(1, "err: frtmp_recv_channel_on_video(channel[%p]) invalid channel data. %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return -1;
    }
    // The low half of the first byte names the codec, the high half the frame type: 0x17 is a key
    // frame of codec 7, 0x27 a dependent one.
    const int codec = p[0] & 0x0F;
    const bool key = (p[0] >> 4) == 1;
    const uint64_t ts = msg->timestamp;
    // An unknown codec is skipped with 0 and the connection goes on. Codecs 4 and 5 pass this test
    // and fail below with -1.
    if (codec != 2 && codec != 4 && codec != 5 && codec != 7) {
        MLOG_T(2, "warn: frtmp_recv_channel_on_video(channel[%p]) failed with unsupported[%d]. %s:%d\n",
               static_cast<void *>(channel), codec, MLOG_AT);
        return 0;
    }
    if (codec == 4 || codec == 5) {
        // No output type of the class carries VP6.
        MLOG_T(1,
               "err: frtmp_recv_channel_on_video(channel[%p]) failed with un-supported codec_id[%d]. %s:%d\n",
               static_cast<void *>(channel), codec, MLOG_AT);
        return -1;
    }
    if (codec == 2) {
        // The slots are indexed by codec id, 2 here and 7 for AVC. No format record exists, so
        // this stream never has its format changed.
        const stream_result sr = ensure_stream(channel, d, &d->video[2], "video", "flv1",
                                               sizeof(video_h264_fmt), nullptr, 0, event);
        if (sr.gone) return 0;
        if (!sr.os) return -1;
        // A sample that cannot be made drops the message.
        write_sample(channel, d, sr.os, nullptr, 0, p + 1, n - 1, ts, key, event);
        return 0;
    }
    // AVC.
    h264_refer &r = d->refer;
    // From here on p[1] is the AVC packet type; 0 marks a sequence header.
    const bool header = p[1] == 0;
    if (!r.header_done || header) {
        if (!r.header_done) {
            // Until a first header has been taken, an AVC message of another type ends in an error
            // here, since its frames could not be described.
            if (frtmp__collect_sps_pps_from_rtmps(&r, p, n) != 0) {
                MLOG_T(1,
                       "err: frtmp_recv_channel_on_video(channel[%p]) failed when "
                       "frtmp__collect_pack_sps_pps_from_rtmps(). %s:%d\n",
                       static_cast<void *>(channel), MLOG_AT);
                return -1;
            }
            if (r.pack_sps_pps.empty()) return 0;  // malformed: ignored
        } else {
            // A later sequence header: new parameter sets replace the old ones, the same ones
            // change nothing; it never becomes frame data.
            std::vector<uint8_t> sps, pps;
            const int64_t x = frtmp__parse_rtmp_sps_pps(p, n, &sps, &pps);
            // A damaged later header leaves the sets in use as they are, and the frames go on with
            // them.
            if (x != frtmp_header_ok) {
                log_header(channel, x, n);
                return 0;
            }
            // Publishers may repeat their header; stopping here avoids a needless format change
            // and an extra sample.
            if (sps == r.sps && pps == r.pps) return 0;
            r.sps = std::move(sps);
            r.pps = std::move(pps);
            r.pack_sps_pps = pack_of(r.sps, r.pps);
        }
        // The format goes to the stream before the sets are written as a sample, so readers see
        // the new type first.
        const video_h264_fmt f = h264_fmt_of(r);
        const stream_result sr =
            ensure_stream(channel, d, &d->video[7], "video", "h264/nal", sizeof f, &f, sizeof f, event);
        if (sr.gone) return 0;
        if (!sr.os) return -1;
        // Set before the write, because the write may end with the channel's data freed, and `r`
        // lies in it.
        r.header_done = 1;
        // A copy for the same reason: the vector in the channel's data could vanish or be replaced
        // while the graph call has the lock released.
        const std::vector<uint8_t> pack = r.pack_sps_pps;
        // The sets are written without the key flag, as they hold no picture. Only a sample that
        // could not be made counts as a failure; lost data returns 0.
        return write_sample(channel, d, sr.os, nullptr, 0, pack.data(), pack.size(), ts, false, event) < 0
                   ? -1
                   : 0;
    }
    // Five bytes of tag head come before the data, so 6 is the least that holds any.
    if (n < 6) return 0;
    // The picture is presented at its decoding time plus the composition time (signed, 24 bits):
    // the pack carries its presentation time, as the graph's samples do.
    const int64_t pts = std::max<int64_t>(int64_t(ts) + frtmp__composition_time(p), 0);
    // Built again for each frame. When nothing changed, ensure_stream just compares it; when the
    // stream was destroyed, this is what a new one is made from.
    const video_h264_fmt f = h264_fmt_of(r);
    const stream_result sr =
        ensure_stream(channel, d, &d->video[7], "video", "h264/nal", sizeof f, &f, sizeof f, event);
    if (sr.gone) return 0;
    if (!sr.os) return -1;
    // The parameter sets go ahead of each key frame with the same time, so a reader that joins at
    // this point can start decoding without having seen the header.
    if (key && !r.pack_sps_pps.empty()) {
        const std::vector<uint8_t> pack = r.pack_sps_pps;
        const int64_t w =
            write_sample(channel, d, sr.os, nullptr, 0, pack.data(), pack.size(), pts, false, event);
        if (w == 1) return 0;
        if (w < 0) return -1;
        // The data is known to be there, as the write did not return 1, so the slot may be read;
        // it no longer matches if the destroy handler cleared it.
        if (d->video[7] != sr.os) return 0;  // the stream went meanwhile
    }
    // The units after the 5 head bytes are passed on with their length prefixes, unchanged.
    return write_sample(channel, d, sr.os, nullptr, 0, p + 5, n - 5, pts, key, event) < 0 ? -1 : 0;
}

int64_t frtmp_recv_channel_on_audio(media_channel *channel, rtmp_msg *msg, media_event *event) {
    // Indexed by the sound format, the high half of the first byte, so 16 entries cover every
    // value. The two null entries are formats 5 and 10, which are handled before the table is used
    // and thus never printed.
    static const char *const kIgnored[16] = {
        "[0x00:Linear PCM, platform endian]",
        "[0x01:adpcm]",
        "[0x02:MP3]",
        "[0x03:Linear PCM, little endian]",
        "[0x04:Nellymoser 16-kHz mono]",
        nullptr,
        "[0x06:Nellymoser]",
        "[0x07:G.711 A-law logarithmic PCM]",
        "[0x08:G.711 mu-law logarithmic PCM]",
        "[0x09:reserved]",
        nullptr,
        "[0x0B:not used]",
        "[0x0C:not used]",
        "[0x0D:not used]",
        "[0x0E:MP3 8-kHz]",
        "[0x0F:Device-specific sound]",
    };
    if (msg->len <= 2 || !msg->payload) {
        MLOG_T(2, "warn: frtmp_recv_channel_on_audio(channel[%p]) empty payload. %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return 0;
    }
    // For example 0xAF gives 10, which is AAC, and 0x52 gives 5, Nellymoser.
    const int format = msg->payload[0] >> 4;
    int64_t r = 0;
    if (format == 5) {
        r = frtmp_recv_channel_on_audio_nellymoser(channel, msg, event);
    } else if (format == 10) {
        r = frtmp_recv_channel_on_audio_aac(channel, msg, event);
    } else {
        MLOG_T(2, "warn: frtmp_recv_channel_on_audio(channel[%p]) can't support sound format%s. %s:%d\n",
               static_cast<void *>(channel), kIgnored[format], MLOG_AT);
        // An unsupported sound format is dropped without an error, so the video of the same
        // connection goes on.
        return 0;
    }
    if (r)
        MLOG_T(1,
               "err: frtmp_recv_channel_on_audio(channel[%p]) failed when frtmp_recv_channel_on_audio_%s(). "
               "%s:%d\n",
               static_cast<void *>(channel), format == 5 ? "nellymoser" : "aac", MLOG_AT);
    return r ? -1 : 0;
}

MLIB_HOT int64_t frtmp_recv_channel_on_audio_aac(media_channel *channel, rtmp_msg *msg, media_event *event) {
    const uint8_t *p = msg->payload;
    const uint64_t n = msg->len;
    if (n <= 2 || !p) {
        MLOG_T(2, "warn: frtmp_recv_channel_on_audio_aac(channel[%p]) empty payload. %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return 0;
    }
    frtmp_recv_data *d = frtmp_recv_data_of(channel);
    if (!d) {
        MLOG_T(1, "err: frtmp_recv_channel_on_audio_aac(channel[%p]) invalid channel data. %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return -1;
    }
    // Any AAC body counts, whatever its rate, size and channel bits (a mono publisher writes 0xAE):
    // the AudioSpecificConfig describes the audio.
    if (p[1] == 0) {
        // At least 1, since n is above 2. Up to 16 bytes pass the next test, which also bounds the
        // unchecked copy into the format record below.
        const uint64_t c = n - 2;
        if (c >= 17) {
            MLOG_T(1,
                   "err: frtmp_recv_channel_on_audio_aac(channel[%p]) failed with aac-header length[%ld]. "
                   "%s:%d\n",
                   static_cast<void *>(channel), static_cast<long>(c), MLOG_AT);
            return -1;
        }
        aac_config_info info{};
        // Decoded before anything is stored: a config that cannot be read leaves the earlier one
        // in use.
        if (mfmt_audio_aac_config_decode(p + 2, c, &info) != 0) {
            MLOG_T(1,
                   "err: frtmp_recv_channel_on_audio_aac(channel[%p]) failed when "
                   "mfmt_audio_aac_config_decode(). %s:%d\n",
                   static_cast<void *>(channel), MLOG_AT);
            return -1;
        }
        // Kept in two forms: the decoded values fill the ADTS header of each frame, the raw bytes
        // rebuild the stream's format record.
        d->aac_config = info;
        d->aac_config_bytes.assign(p + 2, p + 2 + c);
        audio_aac_fmt f{};
        f.sample_rate = info.sample_rate;
        f.sample_bits = 16;
        f.config_len = c;
        std::memcpy(f.config, p + 2, c);
        // A config writes no sample. It makes the stream, or gives it the new format, so that
        // readers know the audio before its first frame.
        const stream_result sr =
            ensure_stream(channel, d, &d->aac, "audio", "aac/adts", sizeof f, &f, sizeof f, event);
        if (sr.gone) return 0;
        return sr.os ? 0 : -1;
    }
    if (p[1] != 1) {
        MLOG_T(
            1,
            "err: frtmp_recv_channel_on_audio_aac(channel[%p]) failed with un-supported header[%d]. %s:%d\n",
            static_cast<void *>(channel), p[1], MLOG_AT);
        return -1;
    }
    // A frame before any config is refused, because neither the stream's format nor the ADTS
    // header can be filled in without it.
    if (d->aac_config_bytes.empty()) {
        MLOG_T(1, "err: frtmp_recv_channel_on_audio_aac(channel[%p]) missing aac config data. %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return -1;
    }
    // Zeroed and filled exactly as when the config arrived, so the comparison in ensure_stream
    // finds no change; if the stream was destroyed, it is made again from this.
    audio_aac_fmt f{};
    f.sample_rate = d->aac_config.sample_rate;
    f.sample_bits = 16;
    f.config_len = d->aac_config_bytes.size();
    std::memcpy(f.config, d->aac_config_bytes.data(), d->aac_config_bytes.size());
    const stream_result sr =
        ensure_stream(channel, d, &d->aac, "audio", "aac/adts", sizeof f, &f, sizeof f, event);
    if (sr.gone) return 0;
    if (!sr.os) return -1;
    uint8_t head[7];
    const int64_t object = d->aac_config.object_type;
    // ADTS has two bits for the profile, the object type minus one. Object 2 gives 1; a type
    // outside 1 to 4, such as 5, does not fit and is written as 1, the value for AAC-LC.
    const int64_t profile = object >= 1 && object <= 4 ? object - 1 : 1;
    if (mfmt_audio_aac_adts_header_encode(head, 1, 0, profile, d->aac_config.sample_rate,
                                          d->aac_config.channels, n - 2) != 0) {
        MLOG_T(1,
               "err: frtmp_recv_channel_on_audio_aac(channel[%p]) failed when "
               "mfmt_audio_aac_adts_header_encode(). %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return -1;
    }
    // The message has raw AAC after its two tag bytes; write_sample joins the 7-byte header and
    // that data into one sample, which the stream's type "aac/adts" calls for.
    return write_sample(channel, d, sr.os, head, sizeof head, p + 2, n - 2, msg->timestamp, false, event) < 0
               ? -1
               : 0;
}

int64_t frtmp_recv_channel_on_audio_nellymoser(media_channel *channel, rtmp_msg *msg, media_event *event) {
    const uint8_t *p = msg->payload;
    const uint64_t n = msg->len;
    if (n <= 2 || !p) {
        MLOG_T(2, "warn: frtmp_recv_channel_on_audio_nellymoser(channel[%p]) empty payload. %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return 0;
    }
    frtmp_recv_data *d = frtmp_recv_data_of(channel);
    if (!d) return -1;
    // There is no config in this format, so the stream is created from its names alone, without a
    // record.
    const stream_result sr =
        ensure_stream(channel, d, &d->nellymoser, "audio", "nellymoser", 8, nullptr, 0, event);
    if (sr.gone) return 0;
    if (!sr.os) {
        MLOG_T(2,
               "warn: frtmp_recv_channel_on_audio_nellymoser(channel[%p]) failed when "
               "media_ostream_create(). %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return -1;
    }
    // One tag byte is skipped, as there is no packet type here. The result is dropped on purpose
    // of the return value: a sample that cannot be made loses this message, not the connection.
    write_sample(channel, d, sr.os, nullptr, 0, p + 1, n - 1, msg->timestamp, false, event);
    return 0;
}

int64_t frtmp_recv_channel_on_ctrl(media_channel *channel, media_event *event) {
    const len_str &sub = event->sub;
    // These are the requests that are forwarded to the peer; any other one is ignored and reported
    // as handled.
    if (!is(sub, "pause") && !is(sub, "play") && !is(sub, "seek") && !is(sub, "idr") && !is(sub, "mbw"))
        return 0;
    frtmp_recv_data *d = frtmp_recv_data_of(channel);
    if (!d) return 0;
    // Owns the object for the whole function, while the request below merely points to it. It must
    // therefore outlive the call into the module.
    json_ptr obj;
    if (media_params *p = event->params; p && p->counts) {
        obj.reset(json_create_object(nullptr, 0, nullptr));
        bool ok = obj != nullptr;
        const media_param *x = p->params;
        // Each value is sent as a JSON string, numbers included, because parameters are kept as
        // text. The first member that cannot be made ends the loop and fails the request.
        for (uint64_t i = 0; ok && x && i < p->counts; ++i, x = x->next)
            ok = json_create_string(obj.get(), x->key.len, x->key.data, x->value.len, x->value.data) !=
                 nullptr;
        if (!ok) {
            MLOG_T(1,
                   "err: frtmp_recv_channel_on_ctrl(channel[%p]) failed when build json-object data. %s:%d\n",
                   static_cast<void *>(channel), MLOG_AT);
            return -1;
        }
    }
    rtmp_req req{event->type, sub, obj.get()};
    // Not looked at afterwards, since nothing below the call touches the channel's data.
    bool gone = false;
    const int r =
        call_module(channel, d, d->bind, event, &gone, [&](rtmp_conn *c) { return rtmp_send_ctrl(c, &req); });
    if (r) {
        MLOG_T(
            1,
            "err: frtmp_recv_channel_on_ctrl(channel[%p], sub[%.*s]) failed when rtmp_send_ctrl(). %s:%d\n",
            static_cast<void *>(channel), static_cast<int>(sub.len), sub.data, MLOG_AT);
        return -2;
    }
    return 0;
}

int64_t frtmp_recv_channel_on_destroy(media_channel *channel, media_event *event) {
    frtmp_recv_data *d = frtmp_recv_data_of(channel);
    if (!d || !event) return 0;
    const int64_t kind = media_object_kind_of(event->target);
    // A stream that goes away by itself has its slot emptied, so no later message writes through a
    // dead pointer; ensure_stream makes a new one when needed.
    if (kind == media_kind_ostream) {
        auto *os = static_cast<media_ostream *>(event->target);
        if (os == d->aac)
            d->aac = nullptr;
        else if (os == d->nellymoser)
            d->nellymoser = nullptr;
        else
            for (media_ostream *&v : d->video)
                if (v == os) v = nullptr;
        return 0;
    }
    if (kind != media_kind_channel) return 0;
    // Cleared first: from here on `still` is false for a call that waits with the lock released,
    // and lookups by callbacks return null. Only then may the connection be ended, which uses the
    // same event and its lock.
    channel->obj.data = nullptr;
    refer_clear(&d->refer);
    release_binding(&d->bind, event);
    // Comes last because release_binding works on the binding inside this structure.
    delete d;
    return 0;
}

// ---- send path -----------------------------------------------------------------------------------------

int32_t frtmp__composition_time(const uint8_t *body) {
    // Reads bytes 2 to 4, so the caller must have checked that there are at least 5. A message at
    // 1000 with 00 00 50 here is presented at 1080.
    const uint32_t v = (uint32_t(body[2]) << 16) | (uint32_t(body[3]) << 8) | body[4];
    // Moving the 24-bit value to the top and back copies its sign bit down: FF FF D8 becomes -40,
    // where a plain read would give 16777176.
    return static_cast<int32_t>(v << 8) >> 8;
}

MLIB_HOT uint64_t frtmp__decoding_time(frtmp_dts_track *t, uint64_t pts) {
    // Estimates decoding times from presentation times given in decoding order. It keeps the last
    // times in a ring and learns how far pictures are reordered. With a depth of 1, the times 0,
    // 80, 40 yield 0, 1, 40: the second picture would get 0 again and is moved up by one.
    constexpr size_t k = frtmp_dts_track::kWindow;
    // A time line that starts again far back (a new source, a loop) starts the track again.
    constexpr uint64_t kRestart = 5000;
    // With a last decoding time of 20000, a picture at 14000 starts the track again, one at 16000
    // does not. The addition is on the left so that the unsigned values cannot wrap below zero.
    if (t->count && pts + kRestart < t->last_dts) {
        // This depth comes from the SPS and not from pictures seen, so it outlives the reset.
        const size_t stated = t->stated;
        *t = frtmp_dts_track{};
        t->stated = stated;
    }
    // The pictures before this one that are presented after it: the reordering it shows.
    const size_t before = std::min(t->count, k - 1);
    size_t later = 0;
    // Walks the ring backwards from the newest entry; each comparison adds 0 or 1. After 0 and 80,
    // a picture at 40 finds one later time.
    for (size_t i = 0; i < before; ++i) later += t->recent[(t->count - 1 - i) % k] > pts;
    // The depth only grows until the track is started again: shrinking it would let decoding times
    // jump ahead of pictures still to come.
    t->depth = std::max({t->depth, later, t->stated});
    t->recent[t->count % k] = pts;
    ++t->count;
    // No reordering met (no picture so far came after a later one): none of the recent pictures
    // is presented after this one, so it decodes at its presentation time.
    if (t->depth == 0) {
        // Each result is at least one above the last, so two pictures with the same time do not
        // share a decoding time. The first has no predecessor to compare with.
        const uint64_t dts = t->count > 1 ? std::max(pts, t->last_dts + 1) : pts;
        t->last_dts = dts;
        return dts;
    }
    // Decoding trails presentation by `depth` pictures: the (depth + 1)-th latest presentation
    // time among the recent pictures comes no later than this picture's own.
    uint64_t v[k];
    // The ring is partly filled at the start, and only the entries written so far are looked at.
    const size_t n = std::min(t->count, k);
    std::copy(t->recent, t->recent + n, v);
    // Until depth + 1 pictures are known, the earliest of them is used.
    const size_t at = std::min(t->depth, n - 1);
    // Sorts a copy, since the ring must keep its order of arrival. With the descending comparison,
    // v[at] becomes the value that at others are not below.
    std::nth_element(v, v + at, v + n, std::greater<uint64_t>());
    uint64_t dts = v[at];
    // Keeps the sequence strictly rising. This may push the result past the picture's own time,
    // and the composition time is negative then.
    if (t->count > 1) dts = std::max(dts, t->last_dts + 1);
    t->last_dts = dts;
    return dts;
}

namespace {

// MaxDpbMbs of H.264 Table A-1 by level_idc; 0 for a level the table does not name. Level 1b is
// level_idc 9, or 11 with constraint_set3_flag in the Baseline, Main and Extended profiles.
uint64_t max_dpb_mbs(uint8_t profile_idc, uint8_t constraints, uint8_t level_idc) {
    // Tested ahead of the switch, where level 11 would otherwise get 900 and level 9 would count
    // as unknown.
    const bool one_b = level_idc == 9 || (level_idc == 11 && (constraints & 0x10) &&
                                          (profile_idc == 66 || profile_idc == 77 || profile_idc == 88));
    if (one_b) return 396;
    switch (level_idc) {
        case 10:
            return 396;
        case 11:
            return 900;
        case 12:
        case 13:
        case 20:
            return 2376;
        case 21:
            return 4752;
        case 22:
        case 30:
            return 8100;
        case 31:
            return 18000;
        case 32:
            return 20480;
        case 40:
        case 41:
            return 32768;
        case 42:
            return 34816;
        case 50:
            return 110400;
        case 51:
        case 52:
            return 184320;
        case 60:
        case 61:
        case 62:
            return 696320;
        default:
            // Tells frtmp__reorder_bound that it cannot derive a limit, so it falls back to its
            // greatest value.
            return 0;
    }
}

}  // namespace

// Answers how many pictures may have to wait for reordering, from the most exact source to the
// least: the number stated in the SPS, an intra-only profile, the picture store allowed by the
// level, and at last 16. Too large a value costs delay, too small a one gives decoding times that
// are too late.
size_t frtmp__reorder_bound(const uint8_t *sps, size_t len) {
    constexpr size_t kMost = 16;
    h264_sps_info info{};
    if (!sps || len < 4 || mfmt_video_h264_decode_sps(sps, len, &info) != 0) return kMost;
    // A negative number falls through to the estimates below; a stated 0 counts and means no
    // reordering.
    if (info.max_num_reorder_frames >= 0)
        return std::min(static_cast<size_t>(info.max_num_reorder_frames), kMost);
    // Byte 0 is the unit's header, which is why at least 4 bytes were required above.
    const uint8_t profile = sps[1], constraints = sps[2], level = sps[3];
    // The intra profiles (constraint_set3_flag in High and its 10-bit, 4:2:2 and 4:4:4 kinds).
    const bool intra = (constraints & 0x10) && (profile == 44 || profile == 86 || profile == 100 ||
                                                profile == 110 || profile == 122 || profile == 244);
    // With intra pictures alone, no picture refers to a later one, so the decoding order is the
    // presentation order.
    if (intra) return 0;
    const uint64_t dpb = max_dpb_mbs(profile, constraints, level);
    // Counts 16x16 blocks, rounding up. A picture of 1920x1080 has 120 x 68 = 8160; at level 40
    // the store of 32768 blocks holds 4 of them.
    const uint64_t mbs =
        static_cast<uint64_t>((info.width + 15) / 16) * static_cast<uint64_t>((info.height + 15) / 16);
    // Also keeps the division below from having a zero divisor.
    if (!dpb || !mbs) return kMost;
    return static_cast<size_t>(std::min<uint64_t>(dpb / mbs, kMost));
}

// Writes the sequence header that frtmp__parse_rtmp_sps_pps reads, with the same offsets. The 16
// fixed bytes are 13 before the SPS and 3 between the sets. On failure the header built earlier
// stays untouched.
int64_t frtmp__build_rtmp_sps_pps(h264_refer *refer) {
    const std::vector<uint8_t> &s = refer->sps, &p = refer->pps;
    // Three bytes behind the SPS's first are copied into the header, and both lengths must fit 16
    // bits.
    if (s.size() < 4 || s.size() > 0xFFFF || p.empty() || p.size() > 0xFFFF) return -1;
    std::vector<uint8_t> b(16 + s.size() + p.size());
    // A key frame of codec 7. Bytes 1 to 4 stay zero: packet type 0 for a sequence header and no
    // composition time.
    b[0] = 0x17;
    b[5] = 1;
    b[6] = s[1];
    b[7] = s[2];
    b[8] = s[3];
    // Six reserved bits set, then 3 for length prefixes of 4 bytes, the size that the scans here
    // read and that the frames are sent with.
    b[9] = 0xFF;
    // Three reserved bits set, then a count of one SPS; the byte after the SPS says one PPS.
    b[10] = 0xE1;
    b[11] = static_cast<uint8_t>(s.size() >> 8);
    b[12] = static_cast<uint8_t>(s.size());
    std::memcpy(b.data() + 13, s.data(), s.size());
    b[13 + s.size()] = 1;
    b[14 + s.size()] = static_cast<uint8_t>(p.size() >> 8);
    b[15 + s.size()] = static_cast<uint8_t>(p.size());
    std::memcpy(b.data() + 16 + s.size(), p.data(), p.size());
    refer->rtmp_sps_pps = std::move(b);
    return 0;
}

namespace {

using bytes = std::span<const uint8_t>;

bool same(bytes a, const std::vector<uint8_t> &b) {
    // The form with both ends compares the lengths as well, so a set that is merely the start of
    // the other is not equal.
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The first SPS and the first PPS among the length-prefixed units of a sample, within it.
void sets_of_nals(const uint8_t *d, uint64_t n, bytes *sps, bytes *pps) {
    // Needs a length prefix and at least one byte behind it; anything shorter ends the scan.
    while (n > 4) {
        const uint64_t len = be32(d);
        // A unit that claims more than is left ends the scan, and what was found before it stays
        // valid.
        if (len > n - 4) break;
        if (len) {
            const int type = d[4] & 0x1F;
            // These are views into the sample, not copies, and are valid no longer than its data.
            // Unit type 7 is an SPS, 8 a PPS, and later ones of a kind are passed over.
            if (type == 7 && sps->empty()) *sps = bytes(d + 4, len);
            if (type == 8 && pps->empty()) *pps = bytes(d + 4, len);
        }
        // A unit of length 0 still moves on by its 4 prefix bytes, so the loop comes to an end.
        d += 4 + len;
        n -= 4 + len;
        if (!sps->empty() && !pps->empty()) break;
    }
}

// SPS and PPS of a format record that holds both, within the record (a type's record never
// changes once it is shared).
bool sets_of_fmt(const void *fmt, uint64_t fmt_len, bytes *sps, bytes *pps) {
    if (!fmt || fmt_len < sizeof(video_h264_fmt)) return false;
    // The lengths are copied out byte by byte, so the record need not be aligned for the
    // structure.
    const auto *rec = static_cast<const uint8_t *>(fmt);
    uint64_t sps_len = 0, pps_len = 0;
    std::memcpy(&sps_len, rec + offsetof(video_h264_fmt, sps_len), sizeof sps_len);
    std::memcpy(&pps_len, rec + offsetof(video_h264_fmt, pps_len), sizeof pps_len);
    // Either both sets are returned or none: a record with one empty or oversized set is treated
    // as having no sets.
    if (!sps_len || sps_len > sizeof(video_h264_fmt::sps) || !pps_len ||
        pps_len > sizeof(video_h264_fmt::pps))
        return false;
    *sps = bytes(rec + offsetof(video_h264_fmt, sps), sps_len);
    *pps = bytes(rec + offsetof(video_h264_fmt, pps), pps_len);
    return true;
}

}  // namespace

int64_t frtmp__collect_sps_pps_from_h264_nals(h264_refer *refer, const uint8_t *data, uint64_t len) {
    // A filled pack means that both sets are known already.
    if (!refer->pack_sps_pps.empty()) return 0;
    bytes sps, pps;
    sets_of_nals(data, len, &sps, &pps);
    // Only what is missing is filled in, so an SPS from one sample can be completed by a PPS from
    // another; until then the header is not built and 0 is returned.
    if (refer->sps.empty()) refer->sps.assign(sps.begin(), sps.end());
    if (refer->pps.empty()) refer->pps.assign(pps.begin(), pps.end());
    if (refer->rtmp_sps_pps.empty() && !refer->sps.empty() && !refer->pps.empty() &&
        frtmp__build_rtmp_sps_pps(refer) != 0) {
        MLOG_T(
            1,
            "err: frtmp__collect_sps_pps_from_h264_nals() failed when frtmp__build_rtmp_sps_pps(). %s:%d\n",
            MLOG_AT);
        return -1;
    }
    return 0;
}

int64_t frtmp__collect_sps_pps_from_fmt(h264_refer *refer, const void *fmt, uint64_t fmt_len) {
    if (!refer->pack_sps_pps.empty()) return 0;
    bytes sps, pps;
    // A record without both sets is no error; the sets may still come with the samples.
    if (!sets_of_fmt(fmt, fmt_len, &sps, &pps)) return 0;
    if (refer->sps.empty()) refer->sps.assign(sps.begin(), sps.end());
    if (refer->pps.empty()) refer->pps.assign(pps.begin(), pps.end());
    // No test for empty sets is needed here, as sets_of_fmt returns both or fails.
    if (refer->rtmp_sps_pps.empty() && frtmp__build_rtmp_sps_pps(refer) != 0) {
        MLOG_T(1, "err: frtmp__collect_sps_pps_from_fmt() failed when frtmp__build_rtmp_sps_pps(). %s:%d\n",
               MLOG_AT);
        return -1;
    }
    return 0;
}

namespace {

// Sends one tag body, its tag head (the codec bytes) then the data: 0 sent, 1 the channel's data
// went meanwhile, -1 failed (logged). The two parts are copied once, into the connection's queue
// (once for all the connections a sample goes to: `key` is its write serial, 0 for other data).
MLIB_HOT int64_t send_body(media_channel *channel, frtmp_send_data *sd, bool audio,
                           std::initializer_list<uint8_t> head, const uint8_t *data, uint64_t n, uint64_t t,
                           media_event *event, uint64_t key = 0) {
    bool gone = false;
    // The lambda refers to the arguments by address, which works because call_module runs it
    // before returning. `data` must stay valid while the lock is released, so callers pass copies
    // of what lies in the channel's data.
    const int r = call_module(channel, sd, sd->bind, event, &gone, [&](rtmp_conn *c) {
        return rtmp_send_media_parts(c, audio ? 1 : 0, head.begin(), head.size(), data, n, t, key);
    });
    if (r)
        MLOG_T(1,
               "err: frtmp_send_channel_on_write(channel[%p]) failed when invoke rtmp_send_media(%s, %ld) . "
               "%s:%d\n",
               static_cast<void *>(channel), audio ? "audio" : "video", static_cast<long>(head.size() + n),
               MLOG_AT);
    // Comes before `sd` is touched and outranks an error: if the data went, the caller has to stop
    // even when the send failed too.
    if (gone) return 1;
    // A frame (a one-byte head, or AVC and AAC packet type 1), not a sequence header: the time
    // line stands from now on.
    if (!r && (head.size() == 1 || (head.size() >= 2 && head.begin()[1] == 1))) sd->sent_any = 1;
    return r ? -1 : 0;
}
MLIB_HOT int64_t send_body(media_channel *channel, frtmp_send_data *sd, bool audio,
                           const std::vector<uint8_t> &body, uint64_t t, media_event *event) {
    // For a body that already includes its tag bytes, as the H.264 sequence header does. With an
    // empty head it does not count as a frame, so sent_any stays as it is and the base time can
    // still move.
    return send_body(channel, sd, audio, {}, body.data(), body.size(), t, event);
}

// idr_gone is kept apart from success because the channel's data, and with it the counter, may not
// be used after it.
enum idr_result : int64_t { idr_ok = 0, idr_failed = -1, idr_gone = 1 };

// Asks the producer of the input stream for a key frame on the first and every 32nd call.
idr_result request_idr(media_channel *channel, frtmp_send_data *sd, media_istream *istream,
                       media_event *event) {
    // Asks at counts 0, 32, 64 and so on, so that a producer is not flooded by a request for each
    // sample while its key frame is on the way.
    if (sd->idr_counter % 32 == 0) {
        media_ostream *os = nullptr;
        {
            media__global_guard g(MLOG_AT);
            // Checked from the input outwards, since each pointer may be followed only after the
            // object holding it was found live.
            if (media__istream_live(istream) && media__ostream_live(istream->ostream) &&
                media__channel_live(istream->ostream->channel)) {
                os = istream->ostream;
                // Both are held over the call, during which the channel's lock may be released and
                // the link undone.
                media___object_hold(os);
                media___object_hold(istream);
            }
        }
        if (os) {
            const int64_t r = media_channel_ctrl(os->channel, 3, "idr", os, istream, nullptr, event);
            {
                media__global_guard g(MLOG_AT);
                media___object_release(os);
                media___object_release(istream);
            }
            // Must come before the counter is touched, as that lies in the channel's data.
            if (!still(channel, sd)) return idr_gone;
            if (r) {
                MLOG_T(1,
                       "err: frtmp_send_channel_on_write(channel[%p]) failed when invoke "
                       "media_channel_ctrl(idr). %s:%d\n",
                       static_cast<void *>(channel), MLOG_AT);
                // The counter has not moved, so the next sample asks again at once instead of
                // waiting for 32 more.
                return idr_failed;
            }
        }
    }
    // Also counts when no live producer was found; the next attempt then comes after 32 calls.
    ++sd->idr_counter;
    return idr_ok;
}

size_t stated_reorder(const std::vector<uint8_t> &sps) {
    return frtmp__reorder_bound(sps.data(), sps.size());
}

int64_t send_h264(media_channel *channel, frtmp_send_data *sd, media_istream *istream, media_sample *sample,
                  uint64_t t, media_event *event) {
    // Refers into the channel's data, so neither `r` nor `sd` may be used once a send has returned
    // 1.
    h264_refer &r = sd->refer;
    const uint8_t *data = sample->data;
    const uint64_t n = sample->size;
    // The parameter sets this sample comes with: its type's format record when that holds them,
    // else its own units.
    // Views into the sample or its type's record: no copy unless they are kept.
    bytes sps, pps;
    const media_type *type = sample->type;
    // The format record is preferred, and the sample's units are searched only when it does not
    // hold both sets.
    if (!type || !sets_of_fmt(type->format, type->format_len, &sps, &pps)) {
        sps = pps = bytes();
        sets_of_nals(data, n, &sps, &pps);
    }
    // Before the first header the sets are gathered piece by piece; afterwards only a complete and
    // different pair replaces them.
    if (r.rtmp_sps_pps.empty()) {
        // A sample with only an SPS keeps it; a later one's PPS completes the pair.
        if (r.sps.empty() && !sps.empty()) r.sps.assign(sps.begin(), sps.end());
        if (r.pps.empty() && !pps.empty()) r.pps.assign(pps.begin(), pps.end());
        if (!r.sps.empty() && !r.pps.empty() && frtmp__build_rtmp_sps_pps(&r) != 0) {
            MLOG_T(1,
                   "err: frtmp_send_channel_on_write(channel[%p]) failed when "
                   "frtmp__collect_sps_pps_from_h264_nals(). %s:%d\n",
                   static_cast<void *>(channel), MLOG_AT);
            // Sets that cannot form a header are thrown away, so a later sample can start a new
            // pair.
            r.sps.clear();
            r.pps.clear();
            return -1;
        }
        // The SPS tells how much reordering to expect, so the track waits long enough from the
        // first picture and need not learn it from a late one.
        if (!r.rtmp_sps_pps.empty()) sd->dts.stated = stated_reorder(r.sps);
    } else if (!sps.empty() && !pps.empty() && (!same(sps, r.sps) || !same(pps, r.pps))) {
        // The stream's format changed: its own sequence header goes out before its next IDR frame.
        std::vector<uint8_t> old_sps = r.sps, old_pps = r.pps;
        r.sps.assign(sps.begin(), sps.end());
        r.pps.assign(pps.begin(), pps.end());
        if (frtmp__build_rtmp_sps_pps(&r) != 0) {
            // Puts the old pair back and rebuilds its header, so that sets and header match each
            // other again.
            r.sps = old_sps;
            r.pps = old_pps;
            frtmp__build_rtmp_sps_pps(&r);
        } else if (r.header_done) {
            // Needed only after a first header went out; before that, the step below sends the
            // current one anyway.
            sd->header_pending = 1;
        }
        sd->dts.stated = stated_reorder(r.sps);
    }
    // Placed after the collecting, so sets that arrive before the connection takes media are not
    // lost.
    if (!sd->conn_ready) return 0;
    if (r.rtmp_sps_pps.empty()) {
        // Without the sets nothing sent could be decoded. A key frame request is the way to get
        // them, and its outcome changes nothing for this sample.
        request_idr(channel, sd, istream, event);
        return 0;
    }
    if (!r.header_done) {
        // Copied because the send releases the lock, and the original may be freed or rebuilt
        // during it.
        const std::vector<uint8_t> header = r.rtmp_sps_pps;
        const int64_t x = send_body(channel, sd, false, header, t, event);
        if (x) return x > 0 ? 0 : -1;
        // Marked after a successful send only, so a failed header is tried again with the next
        // sample. It already carries the newest sets, so none is pending.
        r.header_done = 1;
        sd->header_pending = 0;
    }
    // The first slice decides: units before it (parameter sets, SEI, delimiters) are not sent.
    uint64_t at = 0, off = 0;
    int slice = 0;
    while (n - at > 4) {
        const uint64_t len = be32(data + at);
        if (len > n - at - 4) {
            MLOG_T(2,
                   "warn: frtmp_send_channel_on_write(channel[%p]) invalid nal_len[%ld] "
                   "data_remained_len[%ld]. %s:%d\n",
                   static_cast<void *>(channel), static_cast<long>(len), static_cast<long>(n - at - 4),
                   MLOG_AT);
            break;
        }
        // The length was checked just above, so the byte is inside the sample; an empty unit has
        // no type byte and counts as 0.
        const int type = len ? data[at + 4] & 0x1F : 0;
        if (type == 1 || type == 5) {
            // Type 5 is a slice of an IDR picture, 1 of any other. With an SPS of 10 bytes and a
            // PPS of 4 in front, `off` becomes 22. From there everything up to the sample's end is
            // sent, later slices included.
            slice = type;
            off = at;
            break;
        }
        at += 4 + len;
    }
    // A player cannot begin in the middle of a group, so all is dropped until the first IDR
    // picture, with a request for one now and then.
    if (slice != 5 && !sd->key_seen) {
        const idr_result x = request_idr(channel, sd, istream, event);
        return x == idr_failed ? -1 : 0;
    }
    // A sample with parameter sets alone was used above; it must not reach the decoding track,
    // which counts pictures.
    if (!slice) return 0;
    // The message goes at the picture's decoding time; its composition time brings the player
    // back to the presentation time the sample carries.
    const uint64_t dts = frtmp__decoding_time(&sd->dts, t);
    // Called once for each picture that is to be sent and after all tests that drop one, since
    // each call changes the track.
    if (slice == 5) {
        if (sd->header_pending) {
            // A changed header waits for this point because the pictures before the IDR still need
            // the old sets.
            const std::vector<uint8_t> header = sd->refer.rtmp_sps_pps;
            const int64_t x = send_body(channel, sd, false, header, dts, event);
            if (x) return x > 0 ? 0 : -1;
            sd->header_pending = 0;
        }
        // Set before the frame is sent, as the data may be gone afterwards.
        sd->key_seen = 1;
    }
    // The field has 24 bits with a sign. A picture at 1080 decoded at 1000 gets 80, written as 00
    // 00 50; the value is below zero when the decoding time had to be moved past the picture's
    // own.
    const int64_t cts = std::clamp<int64_t>(int64_t(t) - int64_t(dts), -0x800000, 0x7FFFFF);
    const uint8_t kind = slice == 5 ? 0x17 : 0x27;
    const int64_t x =
        send_body(channel, sd, false, {kind, 1, uint8_t(cts >> 16), uint8_t(cts >> 8), uint8_t(cts)},
                  data + off, n - off, dts, event, sample->write_serial);
    return x < 0 ? -1 : 0;
}

int64_t send_aac(media_channel *channel, frtmp_send_data *sd, media_sample *sample, uint64_t t,
                 media_event *event) {
    const media_type *type = sample->type;
    // A local, zeroed copy: it stays valid while a send releases the lock, and the log line below
    // prints zeros when there is no record.
    audio_aac_fmt f{};
    // A longer record is accepted and its first part used.
    const bool have = type && type->format && type->format_len >= sizeof f;
    if (have) std::memcpy(&f, type->format, sizeof f);
    if (!have || !f.config_len || f.config_len > sizeof f.config) {
        MLOG_T(1,
               "err: frtmp_send_channel_on_write(channel[%p]) invalid fmt rate[%lu] bits[%lu] "
               "config_len[%lu] config[%02x %02x]. %s:%d\n",
               static_cast<void *>(channel), static_cast<unsigned long>(f.sample_rate),
               static_cast<unsigned long>(f.sample_bits), static_cast<unsigned long>(f.config_len),
               f.config[0], f.config[1], MLOG_AT);
        return -1;
    }
    const uint8_t *config = f.config;
    // Compares length and bytes with the config sent last, so an unchanged one is not repeated for
    // each frame.
    if (!sd->aac_header_sent ||
        !std::equal(config, config + f.config_len, sd->aac_config_sent.begin(), sd->aac_config_sent.end())) {
        // A new configuration goes out before the frames made with it.
        if (send_body(channel, sd, true, {0xAF, 0}, config, f.config_len, t, event) == 1) return 0;
        sd->aac_header_sent = 1;
        sd->aac_config_sent.assign(config, config + f.config_len);
    }
    const uint8_t *d = sample->data;
    const uint64_t n = sample->size;
    // The ADTS header: 7 bytes, 9 with its CRC (protection_absent 0).
    if (n < 7 || d[0] != 0xFF || (d[1] & 0xF0) != 0xF0) {
        MLOG_T(2, "warn: frtmp_send_channel_on_write(channel[%p]) no adts header in %lu bytes. %s:%d\n",
               static_cast<void *>(channel), static_cast<unsigned long>(n), MLOG_AT);
        return 0;
    }
    // The lowest bit of the second byte decides: 0xF1 means 7 bytes, 0xF0 means 9.
    const uint64_t head = (d[1] & 1) ? 7 : 9;
    // A header without any audio behind it is skipped without an error.
    if (n <= head) return 0;
    // The ADTS header is taken off because the player has the same facts from the config. The rest
    // of the sample goes out as one raw AAC packet, marked by type 1.
    return send_body(channel, sd, true, {0xAF, 1}, d + head, n - head, t, event, sample->write_serial) < 0
               ? -1
               : 0;
}

}  // namespace

namespace {

// The FLV codec id the send path gives a video type: 2 "flv1", 7 "h264/nal", 8 any other.
int32_t video_codec_of(const media_type *type) {
    // The caller must have a type, which the test for "video" before each call ensures. The 8
    // makes frtmp_send_channel_on_write look again at the next sample.
    return is(type->minor, "flv1") ? 2 : is(type->minor, "h264/nal") ? 7 : 8;
}

}  // namespace

MLIB_HOT int64_t frtmp_send_channel_on_write(media_channel *channel, media_istream *istream,
                                             media_sample *sample, media_event *event) {
    frtmp_send_data *sd = frtmp_send_data_of(channel);
    if (!sd || !sample || !media__istream_live(istream) || istream->channel != channel || !sd->bind.conn) {
        MLOG_T(2, "warn: frtmp_send_channel_on_write(channel[%p]) invalid media-resouce. %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return 0;
    }
    // Asked until the connection agrees, then remembered, so later samples save the call into the
    // module.
    if (!sd->conn_ready) {
        bool gone = false;
        const int r = call_module(channel, sd, sd->bind, event, &gone,
                                  [](rtmp_conn *c) { return rtmp_conn_check_media(c); });
        // The flag below lies in the channel's data, so this test comes first.
        if (gone) return 0;
        // A connection that is not ready is no error: H.264 samples go on, to have their parameter
        // sets collected, and the others are dropped further down.
        if (r == 0) sd->conn_ready = 1;
    }
    // Time runs from the earliest sample the channel saw before its first frame went out (a
    // sequence header may go before: nothing is presented at its time): a picture is presented
    // after the sound of its decoding time, so a player that joins on a picture would otherwise
    // get the sound that follows it at 0, many frames on one instant.
    if (sd->sample_count++ == 0 || (!sd->sent_any && sample->time_stamp < sd->base_time_stamp))
        sd->base_time_stamp = sample->time_stamp;
    // If sound at 5000 comes first and a picture at 4960 follows before any frame was sent, the
    // base moves back to 4960 and a sample at 5000 then gets 40. Once a frame is out, the base
    // stays.
    const int64_t rel = sample->time_stamp - sd->base_time_stamp;
    // A sample from before the base is put at 0 instead of wrapping to a huge unsigned time.
    const uint64_t t = rel > 0 ? static_cast<uint64_t>(rel) : 0;
    const media_type *type = sample->type;
    if (major_is(type, "video")) {
        // A stream is written to from the moment it is linked, while the link's handlers (this
        // channel's among them, which sets the codec) still run on the linking thread: a sample
        // that comes first names its codec itself, or a key frame written as the player joins is lost.
        if (sd->video_codec == 0 || sd->video_codec == 8) sd->video_codec = video_codec_of(type);
        if (sd->video_codec == 2) {
            if (!sd->conn_ready) return 0;
            // The high half is the frame type, 1 for a key frame and 2 for others; the low half is
            // codec 2.
            const uint8_t kind = (sample->flags & media_sample_flag_key) ? 0x12 : 0x22;
            return send_body(channel, sd, false, {kind}, sample->data, sample->size, t, event,
                             sample->write_serial) < 0
                       ? -1
                       : 0;
        }
        // Other video types are dropped without an error, so the channel's sound goes on.
        if (sd->video_codec != 7) return 0;
        // Not held back by conn_ready, unlike the other kinds; send_h264 tests it itself after
        // reading the parameter sets.
        return send_h264(channel, sd, istream, sample, t, event);
    }
    if (major_is(type, "audio")) {
        if (!sd->conn_ready) return 0;
        // Sound from before the time line's start (a player that joined on a picture presented
        // after it) would go out at 0, on one instant with the sound that did: it is left out.
        if (rel < 0) return 0;
        if (is(type->minor, "nellymoser"))
            return send_body(channel, sd, true, {0x52}, sample->data, sample->size, t, event,
                             sample->write_serial) < 0
                       ? -1
                       : 0;
        // Every other audio type is tried as AAC, and one without a fitting format record is
        // refused there.
        return send_aac(channel, sd, sample, t, event);
    }
    MLOG_T(1, "err: frtmp_send_channel_on_write(channel[%p]) failed with un-supported sample-type. %s:%d\n",
           static_cast<void *>(channel), MLOG_AT);
    return -1;
}

int64_t frtmp_send_channel_on_link(media_channel *channel, media_event *event) {
    // Reacts only to a finished link whose source is an output stream; other link events pass
    // without effect.
    if (!is(event->sub, "linked") || media_object_kind_of(event->source) != media_kind_ostream) return 0;
    auto *os = static_cast<media_ostream *>(event->source);
    int32_t codec = 0;
    {
        // The stream's type is replaced under the global lock by a new format.
        media__global_guard g(MLOG_AT);
        if (!major_is(os->type, "video")) return 0;
        codec = video_codec_of(os->type);
    }
    frtmp_send_data *sd = frtmp_send_data_of(channel);
    if (!sd) return 0;
    // Set even when a sample has named a codec before, so a new link to a producer of another kind
    // takes effect.
    sd->video_codec = codec;
    // A player can start only at a key frame, so one is asked for at once. If that fails the link
    // still stands, and for H.264 the write path asks again.
    if (media_channel_ctrl(os->channel, 3, "idr", os, event->target, nullptr, event))
        MLOG_T(1, "err: frtmp_send_channel_on_link(channel[%p]) failed when media_ostream_ctl(idr). %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
    return 0;
}

int64_t frtmp_send_channel_on_destroy(media_channel *channel, media_event *event) {
    // Streams that go away need no handling here, as the sending data keeps no pointers to them.
    if (!event_for_channel(event)) return 0;
    frtmp_send_data *sd = frtmp_send_data_of(channel);
    if (!sd) return 0;
    // Cleared before the binding is released, so a write waiting in call_module finds its data
    // gone and stops. The structure is deleted last, because the release still works on the
    // binding inside it.
    channel->obj.data = nullptr;
    refer_clear(&sd->refer);
    release_binding(&sd->bind, event);
    delete sd;
    return 0;
}
