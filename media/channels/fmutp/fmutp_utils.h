// Control links, stream links and the sample record of the mutp family: the family's description of
// the peer-tunnel link layer (peer_family/peer_link.h), its named entry points, and its sample
// record. Every sample of a stream is one message on its link, integers little-endian:
//   0-3    flags: the sample's flags word; bits 3-7 of byte 0 give n, the number of 4-byte extension
//          words after the head (a sender writes none and clears those bits in what it sends)
//   4-7    reserved (0)
//   8-15   time stamp (milliseconds)
//   16-23  sample id
//   24..   n extension words (skipped), then the payload: at least one byte
//
// Nothing that the tunnel or a peer hands in is taken as a pointer: every link and record that a
// callback or a parameter names is an id in the registry of live handles (mmedia/media_handle.h),
// looked up (and its channel held) on use. An id that names nothing, or something of another
// kind, reaches no memory.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "fmutp/_fmutp.h"
#include "mmedia/media_handle.h"
#include "mutp/utp_link.h"
#include "peer_family/peer_link.h"

inline constexpr uint64_t fmutp_sample_head_size = 24;

// The head of a sample as this side sends it: the flags without bits 3-7 (a sample received with
// extension words keeps them in its flags; sent on unchanged, every hop would lose 4n bytes of
// payload), a zero reserved word, the time stamp and the id.
void fmutp_sample_head(uint32_t flags, uint64_t time_stamp, uint64_t id, uint8_t out[fmutp_sample_head_size]);

// A received sample: its fields and its payload within the message.
struct fmutp_sample_view {
    uint32_t flags;  // all 32 bits, as received
    uint64_t time_stamp;
    uint64_t id;
    const uint8_t *payload;
    uint64_t size;
};
// Reads one stream-link message. 0, or -1 when it is shorter than 25 bytes or its extension words
// leave no payload (24 + 4n must be below the length); nothing past `len` is read.
int64_t fmutp_sample_parse(const uint8_t *msg, uint64_t len, fmutp_sample_view *out);

// Private data of every mutp_send and mutp_recv channel (obj.data), and the record of one carried
// stream: its primary link and at most one mirror link (peer_family/peer_link.h).
using fmutp_channel_data = peer_link_channel;
using fmutp_stream_link_data = peer_link_record;

// Kinds of this family's entries in the registry of live handles (mmedia/media_handle.h). A caller
// of the sending channel's "p2pex.get_status" control registers its text buffer
// (fmutp_handle_buffer, a char array) and its size value (fmutp_handle_size, a uint64_t: the buffer
// size on entry, the text length on return) and names the two ids in the parameters "buffer" and
// "buffer_size".
inline constexpr uint64_t fmutp_handle_link = media_handle_kind("mutp", 1);
inline constexpr uint64_t fmutp_handle_record = media_handle_kind("mutp", 2);
inline constexpr uint64_t fmutp_handle_ctrl = media_handle_kind("mutp", 3);
inline constexpr uint64_t fmutp_handle_buffer = media_handle_kind("mutp", 4);
inline constexpr uint64_t fmutp_handle_size = media_handle_kind("mutp", 5);

// The family's description, for the link layer.
extern const peer_link_family fmutp_link_family;

// The entry points below that the two families share are defined by PEER_LINK_ENTRY_POINTS
// (peer_family/peer_link_entries.h).
fmutp_channel_data *fmutp_channel_data_of(media_channel *channel);
// The control link of a channel of the family, from the registry (no lock of the channel is
// needed), or null. The handle may have died since: the tunnel checks it on every use.
link_cb *fmutp_control_link_of(media_channel *channel);
// The peer id at the far end of a link's tunnel, or empty.
std::string fmutp_link_peer_id(link_cb *link);

int64_t fmutp_on_media_channel_create(media_channel *channel, media_event *event);
int64_t fmutp_channel_data_destroy(media_channel *channel, media_event *event);
int64_t fmutp_stream_link_create(media_istream *istream, const char *mirror_peer_id,
                                 uint64_t mirror_ctrl_link_id, media_event *event);
int64_t fmutp_stream_link_data_destroy(fmutp_stream_link_data *record, media_event *event);
int64_t fmutp_stream_write_sample(media_ostream *ostream, fmutp_stream_link_data *record, const void *data,
                                  uint64_t len, int64_t direct, media_event *event);
// The rate rule: the smaller of estimate and cap (0 standing for none), within min and max.
int64_t fmutp_rate_rule(int64_t estimate, int64_t cap, int64_t min_kbps, int64_t max_kbps);
// Sends a media event on the control link (about `stream_link` when given). 0, -1 (no text), -2
// (refused by the link).
int64_t fmutp_send_media_event(link_cb *ctrl, link_cb *stream_link, const char *type, const char *sub,
                               media_params *params, media_event *event);
// A media event of the peer, inside the channel of the control link. 0, -1, -2.
int64_t fmutp_factory_on_media_event(media_channel *channel, link_cb *ctrl, media_params *params,
                                     media_event *event);

// The callbacks of control links (user data: the control entry's registry id): each runs its
// routine inside the channel (media_channel_call) with the link, the data or the notification.
void fmutp_channel_link_on_data(link_cb *link, void *user, const void *data, uint64_t len);
void fmutp_channel_link_on_notify(link_cb *link, void *user, const utp_link_notify *notify);
int64_t fmutp_channel_link_on_data_routine(media_channel *channel, void *call, media_event *event);
int64_t fmutp_channel_link_on_notify_routine(media_channel *channel, void *call, media_event *event);
// The callbacks of stream links (user data: the record's registry id), as the tunnel calls them:
// data reaches the record's output stream (fmutp_stream_link_push_data), notifications the record
// (fmutp_stream_link_on_notify_routine), each inside the stream's channel.
void fmutp_stream_link_on_data(link_cb *link, void *user, const void *data, uint64_t len);
void fmutp_stream_link_on_notify(link_cb *link, void *user, const utp_link_notify *notify);
int64_t fmutp_stream_link_push_data(media_channel *channel, void *call, media_event *event);
int64_t fmutp_stream_link_on_notify_routine(media_channel *channel, void *call, media_event *event);

// The record attached to a stream (its obj.data when that is a live record), or null.
fmutp_stream_link_data *fmutp_record_of(void *stream);

// The link a record's samples go by: the mirror while it is connected, else the primary link
// while that is connected; null when neither is.
link_cb *fmutp_active_link(const fmutp_stream_link_data *r);

// Checks a format record announced for a stream type: for the known types it must fill the
// type's record and its inner lengths must fit. 0, or -1.
int64_t fmutp_format_check(const len_str &major, const len_str &minor, const void *format, uint64_t len,
                           uint64_t valid_len);
