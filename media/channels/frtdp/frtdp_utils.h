// Control links, stream links and the sample record of the rtdp family: the family's description
// of the peer-tunnel link layer (peer_family/peer_link.h), its named entry points, and its sample
// record. Each stream-link message is one sample, integers in host order:
//   0-3    flags: the sample's flags word; bits 3-7 of byte 0 give n, the number of 4-byte extension
//          words after the head (a sender writes none and clears those bits in what it sends)
//   4-7    time stamp (milliseconds, the low 32 bits; the receiver unwraps it)
//   8-11   sample id (the low 32 bits)
//   12..   n extension words (skipped), then the payload: at least one byte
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
#include "peer_family/peer_link.h"

// Private data of every rtdp_send and rtdp_recv channel (obj.data), and the record of one carried
// stream: its primary link and at most one mirror link (peer_family/peer_link.h).
using frtdp_channel_data = peer_link_channel;
using frtdp_stream_link_data = peer_link_record;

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

// The family's description, for the link layer.
extern const peer_link_family frtdp_link_family;

// The entry points below that the two families share are defined by PEER_LINK_ENTRY_POINTS
// (peer_family/peer_link_entries.h).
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
