// rtmp_msg: RTMP messages: their types, the user control events and the message record that
// the chunk stream hands out and takes in.
#pragma once
#include <cstdint>

enum : uint64_t {
    rtmp_msg_set_chunk_size = 1,
    rtmp_msg_abort = 2,
    rtmp_msg_ack = 3,
    rtmp_msg_user_ctrl = 4,
    rtmp_msg_win_ack_size = 5,
    rtmp_msg_set_peer_bw = 6,
    rtmp_msg_audio = 8,
    rtmp_msg_video = 9,
    rtmp_msg_amf3_data = 15,
    rtmp_msg_amf3_so = 16,
    rtmp_msg_amf3_cmd = 17,
    rtmp_msg_amf0_data = 18,
    rtmp_msg_amf0_so = 19,
    rtmp_msg_amf0_cmd = 20,
    rtmp_msg_aggregate = 22,
};

// User control event types.
enum : uint16_t {
    rtmp_uc_stream_begin = 0,
    rtmp_uc_stream_eof = 1,
    rtmp_uc_stream_dry = 2,
    rtmp_uc_set_buffer_length = 3,
    rtmp_uc_stream_is_recorded = 4,
    rtmp_uc_ping_request = 5,
    rtmp_uc_ping_response = 6,
};

// One message, received (a view into its chunk stream) or to be sent.
struct rtmp_msg {
    uint64_t type;
    uint64_t len;        // payload length
    uint64_t timestamp;  // milliseconds (32 bits on the wire)
    uint64_t stream_id;  // message stream id
    uint64_t chunk_id;   // chunk stream id
    uint8_t *payload;
};

struct rtmp_user_ctrl {
    uint16_t evt_type;
    uint32_t evt_data;    // a stream id or a value
    uint32_t buffer_len;  // milliseconds, event type 3 only
};

struct rtmp_peer_bw {
    uint32_t window;
    uint8_t limit_type;
};
