// rtmp_mod: the RTMP module, the object through which the system uses RTMP.
//
// One module holds an optional listening socket, a socket poll, its connections and one mutex.
// It makes client connections from "rtmp:" URLs (play, publish "live", publish "record") and
// server connections for accepted sockets, drives them all from rtmp_wait (called in a loop by
// one thread), hands received media and requests to its user through two callbacks made with
// the mutex released, and sends media and control requests for the user from any thread.
//
// A connection destroyed inside a callback (or from another thread) keeps its record, with its
// tag cleared, until the end of the current rtmp_wait pass.
#pragma once
#include <cstdint>

#include "mrtmp/rtmp_ctl.h"
#include "mrtmp/rtmp_msg.h"

struct rtmp_mod;
struct rtmp_conn;

// Received audio (type 8) or video (type 9) of a connection that receives media; 0 on success.
typedef int (*rtmp_on_data_fn)(rtmp_conn *conn, rtmp_msg *msg);
// "open", "ctrl" or "close" request of a connection; 0 on success.
typedef int (*rtmp_on_req_fn)(rtmp_conn *conn, rtmp_req *req);

// Module settings; 0 in a field takes its default.
struct rtmp_params {
    uint64_t port;                 // listening TCP port; 0: no listening socket
    uint64_t max_counts;           // capacity of the socket poll (1024)
    uint64_t min_video_in_second;  // overload test: backlog in seconds (3)
    uint64_t max_video_in_second;  // stored, not used (10)
    uint64_t min_left_bytes;       // overload test: backlog in bytes (65,536)
    uint64_t max_left_bytes;       // discard threshold (524,288)
    uint64_t min_kbps;             // speed floor (100)
    uint64_t max_kbps;             // speed ceiling (2048)
    uint64_t init_kbps;            // initial speed (300)
    rtmp_on_data_fn on_data;
    rtmp_on_req_fn on_req;
    uint64_t max_msg_len;           // longest message taken from a peer (8 MiB)
    uint64_t open_timeout_ms;       // a server connection not open by then is closed (30,000)
    uint64_t handshake_timeout_ms;  // a server connection whose handshake is not done by then is closed
                                    // (10,000)
    uint64_t send_buf;              // SO_SNDBUF of every connection socket; 0: the system's
    uint64_t recv_buf;              // SO_RCVBUF of every connection socket; 0: the system's
};

// Connection types of rtmp_create_conn.
enum : int64_t {
    rtmp_conn_client_play = 1,
    rtmp_conn_client_publish_live = 2,
    rtmp_conn_client_publish_record = 3,
    rtmp_conn_server = 4,
};

rtmp_mod *rtmp_create(const rtmp_params *params);
int rtmp_destroy(rtmp_mod *mod);

// Types 1 to 3 need a URL ("rtmp://host[:port]/app/stream"), type 4 an accepted socket.
rtmp_conn *rtmp_create_conn(rtmp_mod *mod, int64_t type, const char *url, int64_t fd);
// Without a close request; -1 for a destroyed connection.
int rtmp_destroy_conn(rtmp_conn *conn);
// One pass of the event loop, waiting up to timeout_ms for the sockets; 0.
int rtmp_wait(rtmp_mod *mod, int64_t timeout_ms);
// From any thread: the wait in progress (or the next one) returns at once, so that its caller
// finds what another thread left for it without waking at short intervals to look. 0, -1 for an
// invalid module.
int rtmp_wake(rtmp_mod *mod);

// Queues one FLV audio or video tag body with its time stamp in ms; 0 or -1. Frames are
// dropped under overload (sequence headers never; video then waits for a key frame). Sent by the
// thread of rtmp_wait while it handles its events (a callback), the frame goes out at the end of
// that pass with the others the pass queued for the connection; from any other thread it is
// written at once, behind what the socket has not yet taken.
int rtmp_send_media(rtmp_conn *conn, int64_t is_audio, const uint8_t *data, uint64_t len, uint64_t ts);
// The same for a tag body held in two parts, head then rest (either may be empty): the body is
// copied once, into the connection's queue. rest_key: 0, or a number the caller gives these
// rest bytes and never gives other bytes at that place (a sample's write serial): a frame sent to
// many connections is then known again without comparing its bytes.
int rtmp_send_media_parts(rtmp_conn *conn, int64_t is_audio, const uint8_t *head, uint64_t head_len,
                          const uint8_t *rest, uint64_t rest_len, uint64_t ts, uint64_t rest_key = 0);
// Sends a "ctrl" command carrying the request's method and string parameters.
int rtmp_send_ctrl(rtmp_conn *conn, const rtmp_req *req);
int rtmp_conn_set_speed(rtmp_conn *conn, uint64_t init_kbps, uint64_t min_kbps, uint64_t max_kbps);

// 0 when media may be sent now, 1 not yet, -1 invalid connection.
int rtmp_conn_check_media(rtmp_conn *conn);
int64_t rtmp_conn_get_state(rtmp_conn *conn);
rtmp_mod *rtmp_conn_get_mod(rtmp_conn *conn);
void rtmp_set_user(rtmp_mod *mod, void *user);
void *rtmp_get_user(rtmp_mod *mod);
void rtmp_conn_set_user(rtmp_conn *conn, void *user);
void *rtmp_conn_get_user(rtmp_conn *conn);
