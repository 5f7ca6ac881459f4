// rtmp_msg: payloads of the RTMP protocol control, user control and command messages.
//
// Encoders allocate the payload (malloc; the caller frees it) and return 0 or -1; decoders read
// a received payload of an exact length and return 0 or -1.
#pragma once
#include <cstdint>

#include "mrtmp/rtmp_amf.h"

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

struct rtmp_user_ctrl {
    uint16_t evt_type;
    uint32_t evt_data;    // a stream id or a value
    uint32_t buffer_len;  // milliseconds, event type 3 only
};

struct rtmp_peer_bw {
    uint32_t window;
    uint8_t limit_type;
};

int rtmp__encode_set_chunk_size(uint8_t **buf, uint64_t *len, uint32_t chunk_size);
int rtmp__encode_acknowledgement(uint8_t **buf, uint64_t *len, uint32_t received);
// 6 bytes, 10 for event type 3.
int rtmp__encode_user_ctrl_msg(uint8_t **buf, uint64_t *len, const rtmp_user_ctrl *uc);
int rtmp__msg_win_ack_size(uint8_t **buf, uint64_t *len, uint32_t window);
int rtmp__encode_set_peer_bw(uint8_t **buf, uint64_t *len, const rtmp_peer_bw *bw);
int rtmp__encode_data(uint8_t **buf, uint64_t *len, const amf_node *tree);
int rtmp__encode_cmd(uint8_t **buf, uint64_t *len, const amf_node *tree);

int rtmp__msg_on_set_chunk_size(const uint8_t *payload, uint64_t len, uint32_t *chunk_size);
int rtmp__decode_win_ack_size(const uint8_t *payload, uint64_t len, uint32_t *window);
int rtmp__decode_set_peer_bw(const uint8_t *payload, uint64_t len, rtmp_peer_bw *bw);
int rtmp__decode_user_ctrl(const uint8_t *payload, uint64_t len, rtmp_user_ctrl *uc);
// AMF0 payload, or with amf3 set one AMF3 format byte followed by AMF0. The tree is the caller's.
int rtmp__decode_cmd(const uint8_t *payload, uint64_t len, bool amf3, amf_node **tree);
