// rtmp_ctl: the message layer of one RTMP connection: non-blocking receive and send, dispatch
// of received messages by type, the builders of outgoing messages and the acknowledgement
// rule.
//
// The connection record carries what this layer needs; the module that owns connections adds
// its own state behind `user` and supplies the two callbacks. Every function runs with the
// module's lock held; the module's on_data callback releases it around the call to its user.
#pragma once
#include <cstdint>

#include "mrtmp/rtmp_amf.h"
#include "mrtmp/rtmp_chunk.h"
#include "mrtmp/rtmp_msg.h"

struct rtmp_conn;

// Connection states in which media messages reach on_data (the others drop them).
enum : uint64_t {
    rtmp_client_state_playing = 9,
    rtmp_server_state_publishing = 12,
};

struct rtmp_conn {
    int64_t fd;          // non-blocking stream socket
    int64_t poll;        // netx poll the socket is registered with (0: none)
    uint64_t poll_data;  // the data registered with it
    bool writing;        // writable interest is on
    bool is_server;
    uint64_t state;
    rtmp_chunk chunk;
    rtmp_msg *cur_msg;  // the message being handled
    // A decoded command (types 20 and 17): 0 go on, 1 end normally, negative end with an error.
    // The tree is freed after the call.
    int (*on_cmd)(rtmp_conn *conn, amf_node *cmd);
    // An audio or video message while the connection receives media; same results.
    int (*on_data)(rtmp_conn *conn, rtmp_msg *msg);
    void *user;
};

// Fills a connection record (zeroed first) for a registered socket; 0 or -1. The chunk state is
// freed by rtmp__ctl_conn_release.
int rtmp__ctl_conn_init(rtmp_conn *conn, int64_t fd, int64_t poll, uint64_t poll_data, bool is_server);
int rtmp__ctl_conn_release(rtmp_conn *conn);

int rtmp__ctl_append_msg(rtmp_conn *conn, const rtmp_msg *msg);
// 0 (queue empty, or the socket would block), 1 (peer closed or reset), -1 (send error).
int rtmp__ctl_send(rtmp_conn *conn);
// 0 (bytes taken or nothing yet), 1 (end of stream or reset), -1 (receive error, or a chunk that
// can never fit the receive buffer).
int rtmp__ctl_recv(rtmp_conn *conn);
// 0 go on, 1 the connection ends normally, negative the connection ends with an error.
int rtmp__ctl_on_msg(rtmp_conn *conn, rtmp_msg *msg);
// The acknowledgement rule, applied on every readable event once the handshake is over and
// before chunks are decoded; 0 or -1.
int rtmp__ctl_check_ack(rtmp_conn *conn);

int rtmp__ctl_build_ack(rtmp_conn *conn);
int rtmp__ctl_build_usr_ctl(rtmp_conn *conn, const rtmp_user_ctrl *uc);
// Also becomes the connection's window size.
int rtmp__ctl_build_win_ack_size(rtmp_conn *conn, uint32_t window);
int rtmp__ctl_build_set_peer_bw(rtmp_conn *conn, const rtmp_peer_bw *bw);
// Queued with the current write chunk size, which then becomes chunk_size (1 or more).
int rtmp__ctl_build_set_chunk_size(rtmp_conn *conn, uint32_t chunk_size);
int rtmp__ctl_build_audio_data(rtmp_conn *conn, const uint8_t *payload, uint64_t len, uint64_t timestamp);
int rtmp__ctl_build_video_data(rtmp_conn *conn, const uint8_t *payload, uint64_t len, uint64_t timestamp);
int rtmp__ctl_build_cmd(rtmp_conn *conn, const amf_node *tree, uint64_t chunk_id, uint64_t stream_id);
int rtmp__ctl_build_data(rtmp_conn *conn, const amf_node *tree, uint64_t chunk_id);
