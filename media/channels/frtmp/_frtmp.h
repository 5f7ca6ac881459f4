// The RTMP channel family: the RTMP module joined to the media graph. Its factory ("frtmp.a")
// makes the module from the media module's settings, runs the family thread that drives it and
// registers four classes: "rtmp_client_play" and "rtmp_server_publish" turn received FLV tag
// bodies into samples, "rtmp_server_play" and "rtmp_client_publish" turn samples into tag bodies.
//
// Connections and their channels. A connection record of the module is freed by the family
// thread at the end of the rtmp_wait pass in which the connection ended, whichever thread ended
// it. So that no other thread ever holds a record the family thread frees:
// - client connections are made on the family thread (a channel's "create" hands the request over
//   and waits for it), and every connection a channel ends is ended on the family thread too;
// - each bound connection is in the family's set of live bindings (by registry id) until either
//   its channel hands it over to be ended or the module reports its close: whichever comes first
//   takes it out, so that a connection is ended once and never after its record went;
// - a thread that calls the module with a connection of its channel does so inside the family's
//   gate (frtmp_gate_enter/leave), entered while it holds the channel's lock and the connection
//   is still bound; before a record can be freed the family thread waits for every thread that
//   entered the gate earlier (frtmp_gate_sync).
// A connection's user word is the id of its binding in the registry of live handles (kind
// frtmp_handle_conn: the connection, holding its channel), never the channel's address: a
// callback that runs while the channel is being destroyed finds nothing.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "mmedia/media_channel.h"
#include "mmedia/media_handle.h"
#include "mrtmp/rtmp_mod.h"

// Registry kinds of the family. An accepted connection being opened ("rtmp.conn.pointer" of the
// server channel's parameters names it), and a connection bound to its channel (its user word).
inline constexpr uint64_t frtmp_handle_open = media_handle_kind("rtmp", 1);
inline constexpr uint64_t frtmp_handle_conn = media_handle_kind("rtmp", 2);
// A client channel whose connection was refused (at once, inside connect() or for a host that is
// not known, or by the peer before the handshake): made all the same, and ended by the family
// thread once its creation is over (holding the channel).
inline constexpr uint64_t frtmp_handle_refused = media_handle_kind("rtmp", 3);

// Class slots of the family data, in registration order.
enum : int {
    frtmp_class_client_play = 0,
    frtmp_class_server_play = 1,
    frtmp_class_client_publish = 2,
    frtmp_class_server_publish = 3,
    frtmp_class_counts = 4,
};

// Epoch gate of the threads that call the module with a connection pointer (see above).
struct frtmp_conn_gate {
    std::atomic<uint64_t> epoch{0};
    std::atomic<int64_t> readers[2]{};
};
// Enters the gate: a token for frtmp_gate_leave.
uint64_t frtmp_gate_enter(frtmp_conn_gate *gate);
void frtmp_gate_leave(frtmp_conn_gate *gate, uint64_t token);
// Waits until every thread that entered the gate before the call has left it. Never called
// from inside the gate.
void frtmp_gate_sync(frtmp_conn_gate *gate);

// A client connection made for a channel on the family thread.
struct frtmp_conn_request {
    int64_t type = 0;  // rtmp_conn_client_play or rtmp_conn_client_publish_live
    std::string url;
    media_channel *channel = nullptr;
    bool set_speed = false;
    uint64_t init_kbps = 0, min_kbps = 0, max_kbps = 0;
    // Results.
    rtmp_conn *conn = nullptr;
    uint64_t handle = 0;   // the binding's registry id
    bool refused = false;  // no connection: refused at once, to a URL with a host and a stream name
    bool done = false;
};

// A client connection that has not yet answered its handshake, with its deadline (steady ms).
struct frtmp_pending_client {
    rtmp_conn *conn;
    uint64_t handle;
    uint64_t deadline_ms;
};

// What the family thread shares with the factory and the channels. The thread holds it too: a
// "stop" or "destroy" raised on the family thread itself never frees what it reads next.
struct frtmp_shared {
    rtmp_mod *module = nullptr;
    std::atomic<int64_t> running{0};
    std::atomic<uint64_t> thread{0};                 // non-zero while the family thread runs
    std::atomic<bool> destroy_module_at_end{false};  // "destroy" raised on the family thread
    uint64_t connect_timeout_ms = 0;
    frtmp_conn_gate gate;

    std::mutex m;  // guards what follows
    std::condition_variable cv;
    bool accepting = false;  // the family thread takes requests
    std::thread::id thread_id;
    std::deque<frtmp_conn_request *> creates;
    std::vector<rtmp_conn *> ends;      // connections of destroyed channels, ended by the thread
    std::unordered_set<uint64_t> live;  // registry ids of the bound connections
    std::vector<uint64_t> refused;      // ids (frtmp_handle_refused) of channels to end
    // Family thread only.
    std::vector<frtmp_pending_client> pending;
    ~frtmp_shared() {
        for (const uint64_t id : refused) media_handle_drop(id);
    }
};

// Family data (the factory's data word) from "create" to "destroy".
struct frtmp_family_data {
    media_channel_class *classes[frtmp_class_counts];
    rtmp_mod *module;
    std::atomic<uint64_t> thread;  // 1 while the family thread runs
    std::atomic<int64_t> running;  // 1 while the family thread shall go on
    int64_t min_video_in_second, max_video_in_second;
    int64_t min_left_bytes, max_left_bytes;
    int64_t min_kbps, max_kbps, init_kbps;
    int64_t port, max_counts;
    std::shared_ptr<frtmp_shared> shared;
    std::thread worker;
};

// The entry the media module calls for "create", "start", "stop" and "destroy". 0, or non-zero
// for a failed or unknown command (logged).
int64_t frtmp_factory_entry(media_factory *factory, media_event *event);

int64_t frtmp_factory_on_create(media_factory *factory, media_event *event);
int64_t frtmp_factory_on_register(media_factory *factory, media_event *event);
int64_t frtmp_factory_on_start(media_factory *factory);
int64_t frtmp_factory_on_stop(media_factory *factory);
int64_t frtmp_factory_on_destroy(media_factory *factory);
void frtmp_thread_factory(media_factory *factory, std::shared_ptr<frtmp_shared> shared);

// The family data of a factory of this family, or of the factory of a channel's class; null when
// there is none.
frtmp_family_data *frtmp_family_data_of(media_factory *factory);
frtmp_family_data *frtmp_family_data_of_channel(media_channel *channel);

// Requests between the family thread and the channels (frtmp_init).
// Makes a client connection bound to `req->channel` (on the family thread; directly when no
// family thread runs or when called on it). The connection, or null.
rtmp_conn *frtmp__conn_create(frtmp_shared *shared, frtmp_conn_request *req);
// A connection bound to a channel under the registry id `handle` (on the family thread).
void frtmp__conn_bound(frtmp_shared *shared, uint64_t handle);
// Ends a connection whose channel let go of it (on the family thread, once the gate is clear),
// unless the module closed it already.
void frtmp__conn_end(frtmp_shared *shared, rtmp_conn *conn, uint64_t handle, media_event *event);
// The family thread's part of a connection's close (its binding's id, 0 for none): it is no
// longer to be ended by the family and its record goes at the end of the pass, so the gate is
// cleared first.
void frtmp__conn_closed(rtmp_conn *conn, uint64_t handle);
// The family thread runs the "open" of an accepted connection: a channel destroyed meanwhile lets
// go of it without a request (the module ends it when "open" fails). _end tells whether that
// happened; _is whether a connection is the one being opened.
void frtmp__opening_begin(rtmp_conn *conn);
bool frtmp__opening_end();
bool frtmp__opening_is(rtmp_conn *conn);
// A client channel whose connection was refused (the last step of its "create", or the close of a
// connection that never got past its first handshake step): the family thread ends the channel
// once the graph has made it, with "destroy.info" "network.connect.failed". 0, or -1 (no memory).
struct frtmp_conn_binding;
int64_t frtmp__connect_refused(frtmp_shared *shared, media_channel *channel, frtmp_conn_binding *bind);
// The shared record of the family whose thread is the calling thread, or null.
frtmp_shared *frtmp__current_family();
// The channel bound to a connection, held (media_handle_release_channel lets it go), or null.
media_channel *frtmp__conn_channel(rtmp_conn *conn);
// Marks, for callbacks raised inside rtmp_send_media on a channel's thread, which binding the
// connection has (the connection's user word is the family thread's).
struct frtmp_sending_scope {
    frtmp_sending_scope(rtmp_conn *conn, uint64_t handle);
    ~frtmp_sending_scope();
    frtmp_sending_scope(const frtmp_sending_scope &) = delete;
    frtmp_sending_scope &operator=(const frtmp_sending_scope &) = delete;
    rtmp_conn *conn;
    uint64_t handle;
    frtmp_sending_scope *outer;
};

// ---- class callbacks ---------------------------------------------------------------------------

int64_t rtmp_client_play_channel_on_event(media_channel *channel, media_event *event);
int64_t rtmp_server_publish_channel_on_event(media_channel *channel, media_event *event);
int64_t rtmp_client_publish_channel_on_event(media_channel *channel, media_event *event);
int64_t rtmp_client_publish_channel_on_write(media_channel *channel, media_istream *istream,
                                             media_sample *sample, media_event *event);
int64_t rtmp_server_play_channel_on_event(media_channel *channel, media_event *event);
int64_t rtmp_server_play_channel_on_write(media_channel *channel, media_istream *istream,
                                          media_sample *sample, media_event *event);

int64_t rtmp_client_play_channel_on_create(media_channel *channel, media_event *event);
int64_t rtmp_client_publish_channel_on_create(media_channel *channel, media_event *event);
int64_t rtmp_server_play_channel_on_create(media_channel *channel, media_event *event);
int64_t rtmp_server_publish_channel_on_create(media_channel *channel, media_event *event);

// ---- connection callbacks (frtmp_util) --------------------------------------------------------

// The pair a module callback hands into its channel.
struct frtmp_conn_req_pair {
    rtmp_conn *conn;
    rtmp_req *req;
    int64_t state;  // "close": the connection's state, read before the channel's lock is taken
};
int frtmp_conn_on_req(rtmp_conn *conn, rtmp_req *req);
int rtmp_server_conn_on_open(rtmp_conn *conn, rtmp_req *req);
int64_t frtmp_on_conn_ctrl(media_channel *channel, void *pair, media_event *event);
int64_t frtmp_on_conn_close_routine(media_channel *channel, void *pair, media_event *event);

// Test seam: null in production. Changes the deadline of a client connection's handshake (0:
// the default of 10 s) and the send buffer of every connection's socket (0: the system's).
struct frtmp_test_hooks {
    uint64_t connect_timeout_ms;
    uint64_t send_buf;
};
void frtmp__set_test_hooks(const frtmp_test_hooks *hooks);
