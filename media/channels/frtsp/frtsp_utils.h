// The channel data of the RTSP family, the pairing of channels with sessions, control requests in
// both directions, and the two media paths: what a session receives (whole NAL units, raw video
// RTP packets, AAC access units) written as samples, and samples sent as RTP behind a session
// description built once from the input streams' formats.
#pragma once
#include <cstdint>

#include "frtsp/_frtsp.h"
#include "mmedia/media_format.h"
#include "mmedia_format/audio_aac.h"

// The "destroy.info" of a client channel whose session ended because its server never answered
// (the transport families' text for an unreachable peer), or because the server refused the
// credentials (or wanted some and none were given).
inline constexpr const char *frtsp_close_unreachable = "network.connect.failed";
inline constexpr const char *frtsp_close_unauthorized = "network.auth.failed";

// The session a channel is bound to.
struct frtsp_binding {
    rtsp_session *session;  // null once it closed (or was let go)
    uint64_t handle;        // its registry id (the session's ref), 0 for none
    uint64_t closed;        // 1: the session closed first; the channel never destroys it
    frtsp_shared *shared;   // the family's (outlives every channel)
    // 1 while the channel's "create" runs: a close arriving then (in a window where the creation
    // let go of the channel's lock, making its output streams) only marks the binding closed;
    // destroying the channel there would free the data "create" still uses. The channel is then
    // ended by the family thread once made (`late`: its frtsp_handle_late_close id, 0 for none).
    uint64_t creating;
    uint64_t late;
};

// Private data of rtsp_client_play and rtsp_server_record channels.
struct frtsp_recv_channel_data {
    frtsp_binding bind;
    uint64_t inband;      // parameter sets carried in the stream replace those of the description
    uint64_t sdp_failed;  // the description held no usable parameter sets: never read again
    media_ostream *nal;   // "video" "h264/nal"
    media_ostream *rtp;   // "video" "h264/rtp"
    media_ostream *aac;   // "audio" "aac/adts"
    aac_config_info config;
    // The parameter sets found so far for the "h264/nal" and "h264/rtp" streams, kept here until
    // they are complete and become the stream's format (a type already made is never written).
    video_h264_fmt pending[2];
};

// Private data of rtsp_server_play and rtsp_client_record channels.
struct frtsp_send_channel_data {
    frtsp_binding bind;
    uint64_t key_seen;
    int64_t key_time_stamp;  // of the first key frame sent: no sound from before it follows
    media_istream *video;
    media_istream *audio;
    uint64_t sdp_sent;
    // Copies of what the input streams' formats held when the description was being gathered.
    uint64_t sps_len;
    uint8_t sps[128];
    uint64_t pps_len;
    uint8_t pps[128];
    uint64_t config_len;
    uint8_t config[16];
    uint64_t sample_counts;
    int64_t first_time_stamp;  // of the first sample counted
    uint64_t streaming;        // the session was seen playing or recording
};

// The data of a channel of the family's receiving or sending classes (null for other channels, or
// before "create" attached it / after "destroy" freed it). Read under the channel's lock.
frtsp_recv_channel_data *frtsp_recv_data_of(media_channel *channel);
frtsp_send_channel_data *frtsp_send_data_of(media_channel *channel);

// Attaches zeroed channel data (the binding's family record filled in). Null when memory runs out.
frtsp_recv_channel_data *frtsp_recv_channel_data_create(media_channel *channel);
frtsp_send_channel_data *frtsp_send_channel_data_create(media_channel *channel);

// The three output streams of a receiving channel, in the order "h264/nal", "h264/rtp",
// "aac/adts"; a stream that cannot be made destroys those made before. 0 / -1.
int64_t frtsp_recv_create_ostreams(media_channel *channel, frtsp_recv_channel_data *d, media_event *event);
// The last step of a receiving channel's "create": its output streams, made while the binding
// counts as in creation. 0, or -1 when the creation fails (its session destroyed with it when
// `destroy_session`). A session that closed meanwhile leaves the channel made, ended by the
// family thread right after, as if the close had come a moment later.
int64_t frtsp_recv_create_bound(media_channel *channel, frtsp_recv_channel_data *d, bool destroy_session,
                                media_event *event);

// A client session for the channel from its parameters "src" (required), "user" and "password",
// of the kind "play" or "record", bound to the channel. 0; -1 without "src" (`missing_src` set),
// -2 when the session cannot be made.
int64_t frtsp_bind_client(media_channel *channel, frtsp_binding *bind, const char *mode, media_event *event,
                          bool *missing_src);
// The session a server channel is made for (its parameter "rtsp.session"), bound to the channel.
// 0, or -1 when there is none.
int64_t frtsp_bind_server(media_channel *channel, frtsp_binding *bind, media_event *event);
// Ends the binding of a channel whose "create" failed after it was made: a client session is
// destroyed, a server session is left to the module (it answers the request itself); either way
// the channel data forgets it, so that "destroy" finds nothing to free.
void frtsp_unbind_failed_create(frtsp_binding *bind, bool destroy_session, media_event *event);

// "destroy" of the two kinds of channel: the session let go (and destroyed unless it closed first)
// and the data freed when the target is the channel; a receiving channel's output stream as
// target is forgotten.
int64_t frtsp_recv_channel_on_destroy(media_channel *channel, media_event *event);
int64_t frtsp_send_channel_on_destroy(media_channel *channel, media_event *event);
// "ctrl" to a receiving channel: "idr", "mbw", "play", "seek" and "pause" go to the peer as CTRL.
int64_t frtsp_recv_channel_on_ctrl(media_channel *channel, media_event *event);

// ---- media ----------------------------------------------------------------------------------------

// One delivery of a session, as its on_media_data passes it.
struct frtsp_delivery {
    rtsp_session *session;
    const uint8_t *data;
    uint64_t len;
    uint64_t timestamp_ms;
    len_str format;  // "video/nal", "video/rtp" or "audio"
};
// Writes a delivery into a receiving channel (run inside it, media_channel_call). 0 when written or
// dropped by the rules; -1 on failure.
int64_t frtsp_recv_conn_on_media_data(media_channel *channel, void *delivery, media_event *event);
// The write handler of the sending classes.
int64_t frtsp_send_channel_on_media_data(media_channel *channel, media_istream *istream, media_sample *sample,
                                         media_event *event);
// A control request of the peer (an rtsp_ctrl) run inside a sending channel: it goes to the channel
// upstream of every video input stream. 0.
int64_t frtsp_send_conn_on_ctrl(media_channel *channel, void *ctrl, media_event *event);

// Copies every SPS (NAL type 7) and PPS (type 8) of length-prefixed NAL data into the record. 0, or
// -1 ("sps len[%d] overflow") for one longer than 128 bytes, the sets copied before it staying.
int64_t frtsp__collect_sps_pps_from_h264s(video_h264_fmt *fmt, const uint8_t *data, uint64_t len);
// When the record's SPS and PPS are hexadecimal text (as some senders put them, base64-encoded,
// into sprop-parameter-sets) and the decoded SPS (or else PPS) equals one the data carries: the
// record becomes the decoded sets (its other fields 0), `*inband` is set, 0. Else -1, the record
// unchanged.
int64_t frtsp__try_hex_sps_pps(video_h264_fmt *fmt, const uint8_t *data, uint64_t len, uint64_t *inband);
// Whether a "video/nal" delivery (length-prefixed) or a "video/rtp" packet starts a key frame: an
// IDR unit (type 5); for a packet, a single unit of type 5, a FU-A start fragment of type 5, or a
// STAP-A holding one.
bool frtsp__nal_is_key(const uint8_t *data, uint64_t len);
bool frtsp__rtp_is_key(const uint8_t *packet, uint64_t len);
