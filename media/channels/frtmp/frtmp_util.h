// The two media paths of the RTMP family: FLV tag bodies to samples (the receiving classes) and
// samples to tag bodies (the sending classes), with the channel data of both.
//
// FLV video tag body: byte 0 frame type (high 4 bits: 1 key, 2 inter) and codec id (low 4 bits:
// 2 Sorenson H.263, 7 AVC); for AVC byte 1 the packet type (0 sequence header, 1 NAL units),
// bytes 2-4 the composition time, then the decoder configuration or the length-prefixed NAL units.
// AVC decoder configuration as written: 1, SPS bytes 1-3, 0xFF, 0xE1, SPS length (2 bytes), SPS,
// 1, PPS length (2 bytes), PPS. FLV audio tag body: byte 0 sound format (high 4 bits: 10 AAC,
// 5 Nellymoser), rate, size and channel bits; for AAC byte 1 the packet type (0 the
// AudioSpecificConfig, 1 a raw frame).
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "frtmp/_frtmp.h"
#include "mmedia_format/audio_aac.h"

// SPS and PPS at the head of both channel data records.
struct h264_refer {
    uint64_t header_done;  // receive: the SPS/PPS sample went out; send: the sequence header went out
    std::vector<uint8_t> pps;
    std::vector<uint8_t> sps;
    std::vector<uint8_t> rtmp_sps_pps;  // send: the AVC sequence header body
    std::vector<uint8_t> pack_sps_pps;  // receive: SPS and PPS behind 4-byte lengths
};

// The connection binding every channel data record carries.
struct frtmp_conn_binding {
    rtmp_conn *conn = nullptr;  // cleared when the connection closes first
    uint64_t handle = 0;        // its registry id (the connection's user word)
    frtmp_shared *shared = nullptr;
    uint64_t refused = 0;  // frtmp_handle_refused id while the family thread is to end the channel
};

// Receiving channel data (rtmp_client_play, rtmp_server_publish).
struct frtmp_recv_data {
    h264_refer refer{};
    frtmp_conn_binding bind;
    media_ostream *nellymoser = nullptr;
    aac_config_info aac_config{};
    std::vector<uint8_t> aac_config_bytes;  // the last AudioSpecificConfig, empty until one came
    media_ostream *aac = nullptr;
    media_ostream *video[8] = {};
};

// Decoding times for pictures that come in decoding order with their presentation times (ms).
// The decoding times trail by as many pictures as the stream may reorder: what its SPS allows
// (frtmp__reorder_bound), or the deepest met so far when a stream breaks it. A picture is then
// decoded no later than it is presented from the first on; a bound below the stream's own
// reordering gives a reordered picture the next millisecond and a negative composition time.
struct frtmp_dts_track {
    static constexpr size_t kWindow = 17;  // reordering up to 16 pictures deep
    uint64_t recent[kWindow] = {};         // presentation times of the last pictures, ring
    size_t count = 0;                      // pictures seen
    size_t depth = 0;                      // deepest reordering met
    size_t stated = 0;                     // reordering the stream's SPS allows
    uint64_t last_dts = 0;
};
// The most pictures a stream may reorder by its SPS (NAL unit with its header byte): the VUI's
// max_num_reorder_frames when stated; else, as H.264 infers it (E.2.1), 0 for the intra profiles
// and the DPB's size in frames at the SPS's level and picture size (A.3.1, Table A-1), at most
// 16; baseline never reorders. An SPS that cannot be read gives 16.
size_t frtmp__reorder_bound(const uint8_t *sps, size_t len);
// The decoding time of the next picture, presented at `pts`: rising from picture to picture.
uint64_t frtmp__decoding_time(frtmp_dts_track *t, uint64_t pts);
// The composition time of an AVC video tag body of at least 5 bytes (bytes 2-4, signed).
int32_t frtmp__composition_time(const uint8_t *body);

// Sending channel data (rtmp_server_play, rtmp_client_publish).
struct frtmp_send_data {
    h264_refer refer{};
    uint64_t aac_header_sent = 0;
    uint64_t conn_ready = 0;
    uint64_t key_seen = 0;
    uint64_t idr_counter = 0;
    int64_t init_kbps = 0, min_kbps = 0, max_kbps = 0;
    std::atomic<int64_t> peer_paused{0};
    std::atomic<int64_t> overloaded{0};
    frtmp_conn_binding bind;
    uint64_t sample_count = 0;
    int64_t base_time_stamp = 0;
    uint64_t sent_any = 0;  // a frame went to the connection: the time base stands from then on
    int32_t video_codec = 0;
    // A sequence header of new parameter sets waits for the next IDR frame.
    uint64_t header_pending = 0;
    std::vector<uint8_t> aac_config_sent;  // the configuration of the AAC header that went out
    frtmp_dts_track dts;                   // decoding times of the AVC pictures sent
};

// The data of a channel of the receiving or the sending classes (null for other channels or none).
frtmp_recv_data *frtmp_recv_data_of(media_channel *channel);
frtmp_send_data *frtmp_send_data_of(media_channel *channel);
bool frtmp_is_client_class(media_channel *channel);
// The binding of a channel of any class of the family, or null.
frtmp_conn_binding *frtmp_binding_of(media_channel *channel);

// Create steps shared by the classes: the data attached at once. Null when memory runs out.
frtmp_recv_data *frtmp_recv_data_create(media_channel *channel);
frtmp_send_data *frtmp_send_data_create(media_channel *channel);
// A sending channel's bit rates from its parameters ("video.init_kbps", "video.min_kbps",
// "video.max_kbps"), 0 taking the family's.
void frtmp__send_rates(media_channel *channel, media_params *params, frtmp_send_data *d);
// The connection an accepted stream was opened on ("rtmp.conn.pointer"), bound to the channel;
// 0, or -2 when there is none.
int64_t frtmp_bind_server_conn(media_channel *channel, frtmp_conn_binding *bind, media_event *event,
                               bool set_speed, const frtmp_send_data *rates);

// ---- receive path (frtmp_util) -------------------------------------------------------------

struct frtmp_conn_msg_pair {
    rtmp_conn *conn;
    rtmp_msg *msg;
};
int frtmp_recv_channel_on_media_data(rtmp_conn *conn, rtmp_msg *msg);
int64_t frtmp_recv_channel_on_media_data_routine(media_channel *channel, void *pair, media_event *event);
int64_t frtmp_recv_channel_on_video(media_channel *channel, rtmp_msg *msg, media_event *event);
int64_t frtmp_recv_channel_on_audio(media_channel *channel, rtmp_msg *msg, media_event *event);
int64_t frtmp_recv_channel_on_audio_aac(media_channel *channel, rtmp_msg *msg, media_event *event);
int64_t frtmp_recv_channel_on_audio_nellymoser(media_channel *channel, rtmp_msg *msg, media_event *event);
int64_t frtmp_recv_channel_on_ctrl(media_channel *channel, media_event *event);
int64_t frtmp_recv_channel_on_destroy(media_channel *channel, media_event *event);

// Results of reading an AVC sequence header.
enum : int64_t {
    frtmp_header_ok = 0,
    frtmp_header_not_header = -1,  // byte 1 is not 0
    frtmp_header_short = 1,        // a length inside runs past the end, or the body is too short
    frtmp_header_too_long = 2,     // an SPS or PPS above the 128 bytes of the format record
};
// SPS and PPS of a sequence header body.
int64_t frtmp__parse_rtmp_sps_pps(const uint8_t *body, uint64_t len, std::vector<uint8_t> *sps,
                                  std::vector<uint8_t> *pps);
// Fills the receive side's SPS, PPS and length-prefixed block from the first sequence header.
// 0, or -1 for a body that is no sequence header.
int64_t frtmp__collect_sps_pps_from_rtmps(h264_refer *refer, const uint8_t *body, uint64_t len);

// ---- send path (frtmp_util) ----------------------------------------------------------------

int64_t frtmp_send_channel_on_write(media_channel *channel, media_istream *istream, media_sample *sample,
                                    media_event *event);
int64_t frtmp_send_channel_on_link(media_channel *channel, media_event *event);
int64_t frtmp_send_channel_on_destroy(media_channel *channel, media_event *event);
int64_t frtmp__collect_sps_pps_from_h264_nals(h264_refer *refer, const uint8_t *data, uint64_t len);
int64_t frtmp__collect_sps_pps_from_fmt(h264_refer *refer, const void *fmt, uint64_t fmt_len);
int64_t frtmp__build_rtmp_sps_pps(h264_refer *refer);
