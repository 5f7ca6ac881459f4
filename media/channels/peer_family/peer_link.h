// The link and record layer of the peer-tunnel channel families (rtdp: frtdp, utp: fmutp): control
// links (opened by URL, or offered by a peer with a "channel" connect text), stream links and the
// record of each carried stream, the incoming-link handler, media events between the two peers and
// the event handlers of the two channel classes. Both tunnels carry the same link type
// (mtunnel_link_cb); what differs is said by a family description (peer_link_family): the link
// calls (a small table of function pointers), the key prefix ("rtdp."/"mutp."), the default port,
// the registry kinds and the sample record each family keeps for itself.
//
// Nothing that the tunnel or a peer hands in is taken as a pointer: every link and record that a
// callback or a parameter names is an id in the registry of live handles (mmedia/media_handle.h),
// looked up (and its channel held) on use. An id that names nothing, or something of another kind,
// reaches no memory.
//
// Locks: every routine here runs inside the channel concerned (its event context held); the lock
// is released around each call into the tunnel, and tunnel callbacks enter the channel through
// media_channel_call.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "mcore/len_str.h"
#include "mmedia/media_channel.h"

struct mtunnel_cb;
struct mtunnel_link_cb;
struct mtunnel_link_manage_cb;

// ---- What the layer asks of a tunnel's links ------------------------------------------------------

// Link notices as both tunnels number them.
enum : int32_t {
    peer_link_connected = 1,
    peer_link_closed = 2,
    peer_link_rate = 3,  // value: the link's share, kbps
    peer_link_overload = 11,
    peer_link_overload_removed = 12,
    peer_link_send_refused = 13,
};
struct peer_link_notice {
    int32_t type;
    uint64_t value;
};

// What a link is (state 0 for a handle that is not a live link).
struct peer_link_info {
    mtunnel_link_manage_cb *manager;  // to open or find more links on the same tunnel
    uint32_t own_id;                  // the link's id on this side
    uint32_t peer_id;                 // the peer's id of it
    uint32_t state;                   // 4: established
    uint64_t urgent;
    void *user;  // what its callbacks are handed (a registry id of the layer)
};

// The peer at the far end of a link's tunnel.
struct peer_link_peer {
    char p2pid[257];
    uint64_t p2pid_len;
    char addr[16];
    uint16_t port;
};

// The callbacks a link gets: those of a control link or those of a stream link.
enum : uint32_t { peer_link_role_ctrl = 0, peer_link_role_stream = 1 };

// A link to open: on `manager`'s tunnel when given, else on the instance's tunnel to
// `remote_p2pid` (through the proxy when given) or to `remote_addr`:`remote_port`.
struct peer_link_open {
    uint32_t role;
    mtunnel_link_manage_cb *manager;
    mtunnel_cb *inst;
    len_str remote_p2pid;
    len_str remote_addr;
    int64_t remote_port;
    len_str proxy_addr;
    int64_t proxy_port;
    uint64_t scramble;  // for a tunnel created by the open
    uint64_t min_kbps, max_kbps;
    uint64_t urgent;
    void *user;  // handed back in the callbacks
    const void *data;
    uint64_t data_len;
};

// The link calls of one tunnel. `get`: by `link_id` among `manager`'s links, or among those of the
// instance's tunnel to `p2pid`.
struct peer_link_ops {
    mtunnel_link_cb *(*open)(const peer_link_open *param);
    int64_t (*accept)(mtunnel_link_cb *link, uint32_t role, uint64_t urgent, void *user);
    mtunnel_link_cb *(*get)(mtunnel_link_manage_cb *manager, mtunnel_cb *inst, len_str p2pid,
                            uint32_t link_id);
    int64_t (*send)(mtunnel_link_cb *link, const void *b1, uint64_t l1, const void *b2, uint64_t l2);
    int64_t (*destroy)(mtunnel_link_cb *link);
    int64_t (*info)(mtunnel_link_cb *link, peer_link_info *info);
    int64_t (*peer)(mtunnel_link_cb *link, peer_link_peer *peer);
    int64_t (*status)(mtunnel_link_cb *link, char *buf, uint64_t *size);
};

// ---- Channels and records ---------------------------------------------------------------------------

struct peer_link_family;

// Private data of every channel of the two classes (obj.data).
struct peer_link_channel {
    int64_t video_min_kbps;
    int64_t video_max_kbps;
    int64_t overload;
    int64_t paused;
    mtunnel_link_cb *ctrl_link;  // the control link, or null
    uint64_t ctrl_handle;        // its registry id (the user data of its callbacks)
    int64_t ctrl_connected;      // set once the peer accepted the control link
    media_factory *factory;      // the family's factory
};

// One carried stream: its primary link and at most one mirror link.
struct peer_link_record {
    char tag[4];   // the family's live tag, its dead tag once destroyed
    void *stream;  // sending side: the input stream; receiving side: the output stream
    int64_t link_estimate;
    int64_t remote_cap;
    int64_t applied_rate;
    mtunnel_link_cb *primary;
    uint64_t pairing_id;
    mtunnel_link_cb *mirror_link;
    uint64_t idr_counts;  // sending side: samples sent before the first key frame passed
    int64_t key_frame;
    uint64_t handle;  // registry id: the user data of its links' callbacks
    // Receiving side, for a sample record whose time stamp is narrower than 64 bits: the last wire
    // value and the 64-bit value it was unwrapped to.
    int64_t have_time_stamp;
    uint32_t last_wire_time_stamp;
    int64_t last_time_stamp;
    // Sending side: the format last announced to the peer.
    std::vector<uint8_t> announced_format;
    // Receiving side: this side's own id of the primary link, for a sending channel of the same
    // process that relays the stream (read there without this channel's lock).
    std::atomic<uint32_t> primary_own_id;
};

// What a channel needs of its family's factory data.
struct peer_link_home {
    media_channel_class *send_class;
    media_channel_class *recv_class;
    int64_t video_min_kbps;
    int64_t video_max_kbps;
    mtunnel_cb *inst;   // the tunnel instance, or null
    uint64_t scramble;  // handed to the tunnels the family opens
};

// One family.
struct peer_link_family {
    const char *name;      // "frtdp": the family's name in log lines
    const char *proto;     // "rtdp": the key prefix ("rtdp.") and the class names ("rtdp_send")
    const char *link_api;  // "p2pex": the prefix of the link calls, in log lines
    const peer_link_ops *ops;
    int64_t default_port;  // of a control link's URL without one
    char live_tag[4], dead_tag[4];
    // Registry kinds: the peer's link handed to a new channel, records, control entries, and the
    // text buffer and size value of a "p2pex.get_status" caller.
    uint64_t handle_link, handle_record, handle_ctrl, handle_buffer, handle_size;
    bool refuse_long_texts;  // connect and event texts over 1024 bytes are refused
    bool order_kbps;         // a channel's minimum above its maximum becomes the maximum
    media_channel_on_event_fn send_on_event, recv_on_event;  // the two classes' handlers
    // The family data of a factory: false when it has none.
    bool (*home)(media_factory *factory, peer_link_home *out);
    // The sample record: the receiver's writer of one stream-link message into the output stream
    // (0, or negative for a message that holds no sample), and the head the sender puts before a
    // sample's bytes (its length; `out` holds 64 bytes).
    int64_t (*write_sample)(media_ostream *os, peer_link_record *r, const void *data, uint64_t len,
                            int64_t direct, media_event *event);
    uint64_t (*sample_head)(const media_sample *sample, uint8_t *out);
};

peer_link_channel *peer_link_channel_of(const peer_link_family *fam, media_channel *channel);
// The control link of a channel of the family, from the registry (no lock of the channel is
// needed), or null. The handle may have died since: the tunnel checks it on every use.
mtunnel_link_cb *peer_link_control_of(const peer_link_family *fam, media_channel *channel);
// The peer id at the far end of a link's tunnel, or empty.
std::string peer_link_peer_id(const peer_link_family *fam, mtunnel_link_cb *link);
// The record attached to a stream (its obj.data when that is a live record of the family), or null.
peer_link_record *peer_link_record_of(const peer_link_family *fam, void *stream);
// The link a record's samples go by: the mirror while it is connected, else the primary link
// while that is connected; null when neither is.
mtunnel_link_cb *peer_link_active(const peer_link_family *fam, const peer_link_record *r);

int64_t peer_link_channel_create(const peer_link_family *fam, media_channel *channel, media_event *event);
int64_t peer_link_channel_destroy(const peer_link_family *fam, media_channel *channel, media_event *event);
int64_t peer_link_stream_create(const peer_link_family *fam, media_istream *istream,
                                const char *mirror_peer_id, uint64_t mirror_ctrl_link_id, media_event *event);
int64_t peer_link_stream_destroy(const peer_link_family *fam, peer_link_record *record, media_event *event);
// Sends a media event on the control link (about `stream_link` when given). 0, -1 (no text), -2
// (refused by the link).
int64_t peer_link_send_event(const peer_link_family *fam, mtunnel_link_cb *ctrl, mtunnel_link_cb *stream_link,
                             const char *type, const char *sub, media_params *params, media_event *event);
// A media event of the peer, inside the channel of the control link. 0, -1, -2.
int64_t peer_link_on_event(const peer_link_family *fam, media_channel *channel, mtunnel_link_cb *ctrl,
                           media_params *params, media_event *event);
// The incoming-link handler: "channel" and "istream" connect texts.
void peer_link_on_create(const peer_link_family *fam, void *factory, mtunnel_link_cb *link, const void *data,
                         uint64_t len);

// A received sample's fields and payload into the output stream; the channel's direct-path flag
// and counters follow `direct`. 0, or -2 when no sample could be made.
int64_t peer_link_write_sample(const peer_link_family *fam, media_ostream *os, uint64_t flags,
                               int64_t time_stamp, uint64_t id, const void *payload, uint64_t size,
                               int64_t direct, media_event *event);

// ---- Tunnel callbacks ---------------------------------------------------------------------------
// Each family's callbacks (typed for its tunnel) hand on to these, with the notice in the common
// form; each runs its routine inside the channel (media_channel_call).

void peer_link_ctrl_on_data(const peer_link_family *fam, mtunnel_link_cb *link, void *user, const void *data,
                            uint64_t len);
void peer_link_ctrl_on_notify(const peer_link_family *fam, mtunnel_link_cb *link, void *user,
                              const peer_link_notice *notice);
void peer_link_stream_on_data(const peer_link_family *fam, mtunnel_link_cb *link, void *user,
                              const void *data, uint64_t len);
void peer_link_stream_on_notify(const peer_link_family *fam, mtunnel_link_cb *link, void *user,
                                const peer_link_notice *notice);
// The routines, with the call those callbacks build (the family rides in it).
int64_t peer_link_ctrl_data_routine(media_channel *channel, void *call, media_event *event);
int64_t peer_link_ctrl_notify_routine(media_channel *channel, void *call, media_event *event);
int64_t peer_link_stream_data_routine(media_channel *channel, void *call, media_event *event);
int64_t peer_link_stream_notify_routine(media_channel *channel, void *call, media_event *event);

// ---- The two classes' event handlers ----------------------------------------------------------------

int64_t peer_link_send_on_event(const peer_link_family *fam, media_channel *channel, media_event *event);
int64_t peer_link_send_on_link(const peer_link_family *fam, media_channel *channel, media_event *event);
int64_t peer_link_send_on_ctrl(const peer_link_family *fam, media_channel *channel, media_event *event);
int64_t peer_link_send_on_destroy(const peer_link_family *fam, media_channel *channel, media_event *event);
int64_t peer_link_send_on_write(const peer_link_family *fam, media_channel *channel, media_istream *istream,
                                media_sample *sample, media_event *event);
// The status text of the tunnel that carries the first stream of a sending channel: `*size` is the
// buffer size on entry and the text length on return. 0, or -1.
int64_t peer_link_send_get_status(const peer_link_family *fam, media_channel *channel, char *buf,
                                  uint64_t *size);

int64_t peer_link_recv_on_event(const peer_link_family *fam, media_channel *channel, media_event *event);
int64_t peer_link_recv_on_create(const peer_link_family *fam, media_channel *channel, media_event *event);
int64_t peer_link_recv_on_destroy(const peer_link_family *fam, media_channel *channel, media_event *event);
int64_t peer_link_recv_on_link(const peer_link_family *fam, media_channel *channel, media_event *event);
int64_t peer_link_recv_on_ctrl(const peer_link_family *fam, media_channel *channel, media_event *event);

// ---- Test seam ------------------------------------------------------------------------------------

// Runs `fn` (null: nothing) right after the open of a control link by URL returns, before the
// opening channel's lock is taken again: a test's stand-in for a thread held up there, while the
// peer may already answer.
void peer_link__set_after_open(void (*fn)(const peer_link_family *fam));
// Runs `fn` (null: nothing) right after the open of a stream link (`mirror`: of a mirror link)
// returns, before the channel's lock is taken again: the peer may already report on the new link.
void peer_link__set_after_stream_open(void (*fn)(const peer_link_family *fam, bool mirror));
