// Control links, stream links and the sample record of the rtdp family.
//
// Nothing that the tunnel or a peer hands in is taken as a pointer: every link and record that a
// callback or a parameter names is an id in the registry of live handles (mmedia/media_handle.h),
// looked up (and its channel held) on use. An id that names nothing, or something of another kind, reaches no
// memory.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "frtdp/_frtdp.h"
#include "mmedia/media_handle.h"
#include "mp2pex/p2pex_link.h"

// Private data of every rtdp_send and rtdp_recv channel (obj.data).
struct frtdp_channel_data {
    int64_t video_min_kbps;
    int64_t video_max_kbps;
    int64_t overload;
    int64_t paused;
    p2pex_link_cb *ctrl_link;  // the control link, or null
    uint64_t ctrl_handle;      // its registry id (the user data of its callbacks)
    int64_t ctrl_connected;    // set once the peer accepted the control link
    frtdp_factory_data *family;
};

// One carried stream: its primary link and at most one mirror link.
struct frtdp_stream_link_data {
    char tag[4];   // "rtld" while alive, "RTLD" once destroyed
    void *stream;  // sending side: the input stream; receiving side: the output stream
    int64_t link_estimate;
    int64_t remote_cap;
    int64_t applied_rate;
    p2pex_link_cb *primary;
    uint64_t pairing_id;
    p2pex_link_cb *mirror;
    uint64_t sample_count;
    int64_t key_frame;
    uint64_t handle;  // registry id: the user data of its links' callbacks
    // Receiving side: the last 32-bit time stamp and the 64-bit value it was unwrapped to.
    int64_t have_time_stamp;
    uint32_t last_wire_time_stamp;
    int64_t last_time_stamp;
    // Sending side: the format last announced to the peer.
    std::vector<uint8_t> announced_format;
    // Receiving side: this side's own id of the primary link, for a sending channel of the same
    // process that relays the stream (read there without this channel's lock).
    std::atomic<uint32_t> primary_own_id;
};

// Kinds of this family's entries in the registry of live handles (mmedia/media_handle.h). A caller
// of the sending channel's "p2pex.get_status" control registers its text buffer
// (frtdp_handle_buffer, a char array) and its size value (frtdp_handle_size, a uint64_t: the buffer
// size on entry, the text length on return) and names the two ids in the parameters "buffer" and
// "buffer_size".
inline constexpr uint64_t frtdp_handle_link = media_handle_kind("rtdp", 1);
inline constexpr uint64_t frtdp_handle_record = media_handle_kind("rtdp", 2);
inline constexpr uint64_t frtdp_handle_ctrl = media_handle_kind("rtdp", 3);
inline constexpr uint64_t frtdp_handle_buffer = media_handle_kind("rtdp", 4);
inline constexpr uint64_t frtdp_handle_size = media_handle_kind("rtdp", 5);

frtdp_channel_data *frtdp_channel_data_of(media_channel *channel);
// The control link of a channel of the family, from the registry (no lock of the channel is
// needed), or null. The handle may have died since: the tunnel checks it on every use.
p2pex_link_cb *frtdp_control_link_of(media_channel *channel);
// The peer id at the far end of a link's tunnel, or empty.
std::string frtdp_link_peer_id(p2pex_link_cb *link);

int64_t frtdp_on_media_channel_create(media_channel *channel, media_event *event);
int64_t frtdp_on_media_channel_destroy(media_channel *channel, media_event *event);
int64_t frtdp_stream_link_create(media_istream *istream, const char *mirror_peer_id,
                                 uint64_t mirror_ctrl_link_id, media_event *event);
int64_t frtdp_stream_link_destroy(frtdp_stream_link_data *record, media_event *event);
int64_t frtdp_stream_write_sample(media_ostream *ostream, frtdp_stream_link_data *record, const void *data,
                                  uint64_t len, int64_t direct, media_event *event);
// The rate rule: the smaller of estimate and cap (0 standing for none), within min and max.
int64_t frtdp_rate_rule(int64_t estimate, int64_t cap, int64_t min_kbps, int64_t max_kbps);
// Sends a media event on the control link (about `stream_link` when given). 0, -1 (no text), -2
// (refused by the link).
int64_t frtdp_send_media_event(p2pex_link_cb *ctrl, p2pex_link_cb *stream_link, const char *type,
                               const char *sub, media_params *params, media_event *event);
// A media event of the peer, inside the channel of the control link. 0, -1, -2.
int64_t frtdp_factory_on_media_event(media_channel *channel, p2pex_link_cb *ctrl, media_params *params,
                                     media_event *event);

// The callbacks of control links (user data: the control entry's registry id): each runs its
// routine inside the channel (media_channel_call) with the link, the data or the notification.
void frtdp_channel_link_on_data(p2pex_link_cb *link, void *user, const void *data, uint64_t len);
void frtdp_channel_link_on_notify(p2pex_link_cb *link, void *user, const p2pex_link_notify *notify);
int64_t frtdp_channel_link_on_data_routine(media_channel *channel, void *call, media_event *event);
int64_t frtdp_channel_link_on_notify_routine(media_channel *channel, void *call, media_event *event);
// The callbacks of stream links (user data: the record's registry id), as the tunnel calls them:
// data reaches the record's output stream (frtdp_stream_link_push_data), notifications the record
// (frtdp_stream_link_on_notify_routine), each inside the stream's channel.
void frtdp_stream_link_on_data(p2pex_link_cb *link, void *user, const void *data, uint64_t len);
void frtdp_stream_link_on_notify(p2pex_link_cb *link, void *user, const p2pex_link_notify *notify);
int64_t frtdp_stream_link_push_data(media_channel *channel, void *call, media_event *event);
int64_t frtdp_stream_link_on_notify_routine(media_channel *channel, void *call, media_event *event);

// The record attached to a stream (its obj.data when that is a live record), or null.
frtdp_stream_link_data *frtdp_record_of(void *stream);

// The link a record's samples go by: the mirror while it is connected, else the primary link
// while that is connected; null when neither is.
p2pex_link_cb *frtdp_active_link(const frtdp_stream_link_data *r);

// Checks a format record announced for a stream type: for the known types it must fill the
// type's record and its inner lengths must fit. 0, or -1.
int64_t frtdp_format_check(const len_str &major, const len_str &minor, const void *format, uint64_t len,
                           uint64_t valid_len);
