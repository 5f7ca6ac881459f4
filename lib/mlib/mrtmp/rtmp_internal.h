// rtmp_internal: what the sources of the RTMP library share among themselves and with their
// tests: the connection and module records and every double-underscore routine. Nothing
// outside lib/mlib/mrtmp includes this header; the rest of the system uses rtmp_mod.h.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <vector>

#include "mcore/json.h"
#include "mcore/net_ex.h"
#include "mrtmp/rtmp_amf.h"
#include "mrtmp/rtmp_chunk.h"
#include "mrtmp/rtmp_ctl.h"
#include "mrtmp/rtmp_hand.h"
#include "mrtmp/rtmp_mod.h"
#include "mrtmp/rtmp_msg.h"

// ---- AMF0 value trees -----------------------------------------------------------------------

// kind, then by kind: number (double), boolean (int, low byte kept), string (const char *,
// uint32_t length), pair (const char *name, uint32_t name length, amf_node *value taken over);
// nothing more for the containers, null and undefined.
amf_node *amf__new_node(uint32_t kind, ...);
int amf__append(amf_node *parent, amf_node *child);
int amf__free(amf_node *node);
// AMF0 encoded size, or -1.
int64_t amf__sizeof(const amf_node *node);

// Encoders: allocate exactly the encoded size (malloc; the caller frees) and return it, or -1.
int64_t amf0__tree2buf(const amf_node *tree, uint8_t **buf, uint64_t *len);
// The recursive writer: writes at out, which must hold amf__sizeof(node) bytes.
int64_t amf0__tree2buf1(const amf_node *node, uint8_t *out);
int64_t amf3__tree2buf(const amf_node *tree, uint8_t **buf, uint64_t *len);

// Decoders: a root of every value in the buffer, or NULL.
amf_node *amf0__buf2tree(const uint8_t *buf, uint64_t len);
// One value at *cursor; advances the cursor and lowers *remain by what it consumed, also on
// failure.
amf_node *amf0__buf2tree1(const uint8_t **cursor, uint64_t *remain);
amf_node *amf3__buf2tree(const uint8_t *buf, uint64_t len);

enum : int { amf_kchild_wrong_container = -1, amf_kchild_too_few = -2 };
// k-th child (from 1) of a root or strict array: 0, or one of the codes above.
int amf__get_kchild(const amf_node *container, uint64_t k, amf_node **child);
// Value of the first pair named exactly so in an object or ECMA array (NULL when none): 0; -1.
int amf__get_obj_child(const amf_node *container, const char *name, uint64_t name_len, amf_node **value);
int amf__get_num(const amf_node *node, double *out);
// Text length with *text pointing into the node, or -1.
int64_t amf__get_str(const amf_node *node, const char **text);

// Debug print of a tree (level 0 for a root).
void amf__dump_tree1(FILE *fp, const amf_node *node, int64_t level);

// ---- message payloads -----------------------------------------------------------------------
// Encoders allocate the payload (malloc; the caller frees it) and return 0 or -1; decoders read
// a received payload of an exact length and return 0 or -1.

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

// ---- chunk stream ---------------------------------------------------------------------------

// Sets up a zeroed chunk state (chunk sizes 128, window 0, empty queue) with its receive buffer;
// 0, or -1 (nothing is held then).
int rtmp__chunk_init(rtmp_chunk *c);
// Frees the chunk streams with their payloads, every queued record and the receive buffer; 0 or -1.
int rtmp__chunk_free(rtmp_chunk *c);
// Encodes msg into chunks at the end of the output queue and adds their size to the queued
// counter. 0, or -1 (bad message, memory) with nothing queued.
int rtmp__chunk_append_msg(rtmp_chunk *c, const rtmp_msg *msg);
// The same for a message whose bytes are head (head_len of msg->len) followed by msg->payload
// (the rest): one copy into the record, however the caller holds the two.
int rtmp__chunk_append_parts(rtmp_chunk *c, const rtmp_msg *msg, const uint8_t *head, uint64_t head_len);
// The same, with the chunks after the first header held once for all who send the same message:
// *cache is the body last made (held; replaced when the message differs, released by its owner
// with rtmp__shared_body_release). Messages with extended time stamps get records of their own.
// rest_key: 0, or the sender's key of the bytes at msg->payload (rtmp_send_media_parts): with
// the same key, place and head they are taken for the body's without comparing them.
int rtmp__chunk_append_shared(rtmp_chunk *c, const rtmp_msg *msg, const uint8_t *head, uint64_t head_len,
                              rtmp_shared_body **cache, uint64_t rest_key = 0);
// 0 with *msg set to the next complete message (valid until the next call), 0 with *msg NULL
// when none is complete yet, -1 on a protocol or memory failure.
int rtmp__chunk_get_msg(rtmp_chunk *c, rtmp_msg **msg);
// Queues bytes as they are (handshake packets); 0 or -1.
int rtmp__chunk_append_raw(rtmp_chunk *c, const uint8_t *data, uint64_t len);
// Unlinks and frees the oldest queued record; 0 or -1 when the queue is empty.
int rtmp__chunk_pop_front(rtmp_chunk *c);

// ---- handshake ------------------------------------------------------------------------------

rtmp_handshake *rtmp__handshake_create();
int rtmp__handshake_destroy(rtmp_handshake *hs);

void rtmp__handshake_get_digest_info_by_client_ver(uint32_t version, uint64_t *modulus, uint64_t *base);

// Client: C0 + C1 out, then S0 + S1 in (at least 1537 bytes), then C2 out.
int rtmp__handshake_build_C0C1(rtmp_handshake *hs, uint8_t *c0, uint8_t *c1);
int rtmp__handshake_update_S0S1(rtmp_handshake *hs, const uint8_t *s0s1);
int rtmp__handshake_build_C2(rtmp_handshake *hs, uint8_t *c2);

// Server: C0 + C1 in (at least 1537 bytes), then S0 + S1 and S2 out.
int rtmp__handshake_update_C0C1(rtmp_handshake *hs, const uint8_t *c0c1);
int rtmp__handshake_build_S0S1(rtmp_handshake *hs, uint8_t *s0, uint8_t *s1);
int rtmp__handshake_build_S2(rtmp_handshake *hs, uint8_t *s2);

// Fills the half's packet 1 from its time, version, base and modulus and records the digest
// offset; fills the own half's packet 2 from the peer half's packet 1.
void rtmp__handshake_build_hand1(rtmp_handshake_half *half);
void rtmp__handshake_build_hand2(rtmp_handshake_half *own, const rtmp_handshake_half *peer);

// Digest offset of a packet 1 under a scheme: base + (sum of the 4 bytes at base mod modulus) + 4.
uint64_t rtmp__handshake_digest_offset(const uint8_t *p1, uint64_t base, uint64_t modulus);

// ---- connection and module records ----------------------------------------------------------

struct rtmp_conn_info {
    char *url;  // client: the URL; server: "/" app "/" stream name
    char *tc_url;
    char *stream_name;
    char *app;  // client: the URL path without its slashes ("live"); server: as the peer's connect named it
    char *host;
    char *port_str;
    uint64_t port;
};

// A decoded command (types 20 and 17) for connections that bypass the command table (tests);
// same results as the handlers.
typedef int (*rtmp_on_cmd_fn)(rtmp_conn *conn, amf_node *cmd);

struct rtmp_conn {
    char tag[8];  // "rtmc", cleared when destroyed
    rtmp_mod *mod;
    rtmp_conn *prev, *next;  // the module's active or released ring
    rtmp_handshake *hs;
    rtmp_conn_info info;
    int64_t fd;          // non-blocking stream socket
    int64_t poll;        // netx poll the socket is registered with (0: none)
    uint64_t poll_data;  // the data registered with it
    bool writing;        // writable interest is on
    bool is_server;
    bool opened;  // the user knows the connection (client: from creation; server: once open succeeded)
    uint64_t state;
    uint64_t mode;
    rtmp_msg *cur_msg;  // the message being handled
    void *user;
    double stream_id;  // client: the created stream id
    rtmp_on_data_fn on_data;
    rtmp_on_req_fn on_req;
    rtmp_on_cmd_fn on_cmd;  // when set, replaces the command table
    uint64_t created_tick;  // steady ms, for the open deadline of server connections
    char close_code[64];    // the onStatus code that ended a client connection, if any

    // Overload control and bandwidth detection (ticks in steady ms, rates in kbit/s of 1024 bits).
    uint64_t start_tick;  // interval start, 0 until the first media frame
    uint64_t change_tick;
    uint64_t samples[5];
    uint64_t sample_counts;
    uint64_t min_video_in_second;
    uint64_t max_video_in_second;
    uint64_t min_left_bytes;
    uint64_t max_left_bytes;
    // Written by rtmp_conn_set_speed without the mutex: accessed through std::atomic_ref.
    uint64_t min_kbps;
    uint64_t max_kbps;
    uint64_t cur_kbps;
    uint64_t req_kbps;  // the peer's request ("mbw" ctrl), 0 none
    bool overload;
    bool video_wait_key;  // a video frame was discarded: video waits for the next key frame
    uint64_t warn_bytes;
    uint64_t remove_bytes;
    // The queue waits in the module's list for the write at the end of the loop's pass.
    bool flush_pending;
    rtmp_chunk chunk;
};

struct io_uring;

// The iovecs of one send of a connection's queue.
enum : int { rtmp_send_iov = 64 };

// One connection's send in a batch (rtmp__ctl_flush_batch): its message, iovecs and state.
struct rtmp_send_slot {
    msghdr mh;
    iovec iov[rtmp_send_iov];
    uint64_t offered;
    int state;  // 0 nothing to send, 1 handed to the ring, 2 its result taken
};

struct rtmp_mod {
    char tag[8];  // "rtmm    ", cleared when destroyed
    uint64_t active_counts;
    rtmp_conn *active;  // ring
    uint64_t released_counts;
    rtmp_conn *released;  // ring; freed at the end of each rtmp_wait pass
    rtmp_params params;
    int64_t listen_fd;  // -1: none
    int64_t poll;
    uint64_t poll_capacity;  // sockets the poll holds, the listener and the wake among them
    int wake_fd;             // an eventfd in the poll: rtmp_wake ends a wait
    std::mutex lock;
    void *user;
    uint64_t last_sweep;        // tick of the last look for connections past their open deadline
    uint64_t last_detect;       // tick of the last bandwidth step over all connections
    uint64_t freed_since_trim;  // connection records freed since the allocator last gave back
    uint64_t last_trim;         // tick of that
    std::vector<rtmp_conn *> scratch;
    std::vector<rtmp_conn *> pending;  // connections whose media waits for the pass's end
    std::thread::id pass_thread;       // the thread of the rtmp_wait pass handling its events, if any
    rtmp_shared_body *shared_body;     // the last media message cut for a connection, held
    // The queues a pass filled go out in one submission to the kernel (rtmp__ctl_flush_batch),
    // through a ring made at the first pass that has two or more to write. Off when the kernel
    // refuses the ring (or it failed once): then each is written on its own.
    io_uring *ring;
    bool ring_off;
    std::vector<rtmp_conn *> batch;
    std::vector<rtmp_send_slot> slots;
};

// ---- message layer of a connection ----------------------------------------------------------

// Fills a connection record (zeroed first) for a registered socket; 0 or -1. The chunk state is
// freed by rtmp__ctl_conn_release.
int rtmp__ctl_conn_init(rtmp_conn *conn, int64_t fd, int64_t poll, uint64_t poll_data, bool is_server);
int rtmp__ctl_conn_release(rtmp_conn *conn);

int rtmp__ctl_append_msg(rtmp_conn *conn, const rtmp_msg *msg);
// 0 (queue empty, or the socket would block), 1 (peer closed or reset), -1 (send error).
int rtmp__ctl_send(rtmp_conn *conn);
// Sends what the socket takes now and keeps writable interest only while something is left:
// results as rtmp__ctl_send. For senders outside the event loop.
int rtmp__ctl_flush(rtmp_conn *conn);
// rtmp__ctl_flush of each of n connections, their sends handed to the kernel together through
// `ring` (the syscall of each send is most of its cost when it is small). `slots` holds the sends
// while the kernel reads them. False when the ring failed: every send it did not make was made on
// its own.
bool rtmp__ctl_flush_batch(io_uring *ring, rtmp_conn *const *conns, uint64_t n,
                           std::vector<rtmp_send_slot> &slots);
// Turns writable interest on (needed) or off; 0 or -1.
int rtmp__ctl_want_write(rtmp_conn *conn, bool needed);
// 0 (bytes taken or nothing yet), 1 (end of stream or reset), -1 (receive error).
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
// Queued with the current write chunk size, which then becomes chunk_size (1 to 2^31 - 1).
int rtmp__ctl_build_set_chunk_size(rtmp_conn *conn, uint32_t chunk_size);
int rtmp__ctl_build_audio_data(rtmp_conn *conn, const uint8_t *payload, uint64_t len, uint64_t timestamp);
int rtmp__ctl_build_video_data(rtmp_conn *conn, const uint8_t *payload, uint64_t len, uint64_t timestamp);
// As the two above, but the writable interest is left as it is: for a caller that sends the queue at
// once (rtmp__ctl_flush), which turns the interest on only for a rest the socket did not take.
// The tag body is head (head_len bytes, may be 0) followed by payload (len bytes).
int rtmp__ctl_queue_media(rtmp_conn *conn, bool audio, const uint8_t *head, uint64_t head_len,
                          const uint8_t *payload, uint64_t len, uint64_t timestamp, uint64_t payload_key);
int rtmp__ctl_build_cmd(rtmp_conn *conn, const amf_node *tree, uint64_t chunk_id, uint64_t stream_id);
int rtmp__ctl_build_data(rtmp_conn *conn, const amf_node *tree, uint64_t chunk_id);

// ---- commands -------------------------------------------------------------------------------

// Decodes one command message (type 20, or 17 with amf3 set) and runs its handler: 0, 1 or -1.
int rtmp__ctl_on_amf0_cmd(rtmp_conn *conn, rtmp_msg *msg, bool amf3);
// Runs the command table on a decoded command; 0, 1 or -1.
int rtmp__ctl_dispatch_cmd(rtmp_conn *conn, amf_node *cmd);
// The client's connect, queued after the handshake; state 5. 0 or -1.
int rtmp__ctl_build_connect(rtmp_conn *conn);
// Results of the "ctrl" command, sent and received.
enum : int {
    rtmp_ctrl_err_tree = -1,         // building the tree
    rtmp_ctrl_err_member = -2,       // adding a member (sent), making the JSON object (received)
    rtmp_ctrl_err_json_number = -3,  // a JSON number member (received)
    rtmp_ctrl_err_json_string = -4,  // a JSON string member (received)
    rtmp_ctrl_err_queue = -4,        // queueing (sent)
    rtmp_ctrl_err_on_req = -5,       // the owner's callback failed or destroyed the connection
};
// A "ctrl" command from a request: 0 or one of the codes above.
int rtmp__ctl_build_ctrl(rtmp_conn *conn, const rtmp_req *req);
// The url of a server connection from its app and stream name; 0 or -1.
int rtmp__ctl_get_full_url(rtmp_conn_info *info);

// ---- module ---------------------------------------------------------------------------------

// The user callbacks, made with the module mutex released (when the connection has a module):
// 0 done, -1 the callback failed, -2 the connection was destroyed meanwhile.
enum : int { rtmp_cb_ok = 0, rtmp_cb_failed = -1, rtmp_cb_destroyed = -2 };
int rtmp__conn_on_data(rtmp_conn *conn, rtmp_msg *msg);
// type and method are NUL-terminated; params (or NULL) stay the caller's.
int rtmp__conn_on_req(rtmp_conn *conn, const char *type, const char *method, json_object *params);
bool rtmp__conn_alive(const rtmp_conn *conn);

rtmp_conn *rtmp__create_conn(rtmp_mod *mod, int64_t type, const char *url, int64_t fd);
int rtmp__destroy_conn(rtmp_conn *conn, bool from_inner);
// Results of the state machines: go on, end normally, or end with the error named.
enum : int {
    rtmp_run_go_on = 0,
    rtmp_run_end = 1,
    rtmp_run_err_hand1 = -3,       // C0 + C1 (server) or S0 + S1 (client) refused
    rtmp_run_err_queue_c2 = -4,    // client: C2 not queued
    rtmp_run_err_memory = -5,      // server: no memory for S0 + S1 + S2
    rtmp_run_err_build_c2 = -5,    // client: C2 not built
    rtmp_run_err_build_s012 = -6,  // server: S0 + S1 + S2 not built or queued
    rtmp_run_err_connect = -6,     // client: connect not queued
    rtmp_run_err_interest = -7,    // writable interest not set
    rtmp_run_err_ack = -8,         // acknowledgement not queued
    rtmp_run_err_decode = -9,      // chunk decoding failed
    rtmp_run_err_handler = -10,    // a message handler failed (or its callback destroyed the connection)
    rtmp_run_err_except = -11,     // the poll reported an exception
};
// which: 0 writable, 1 readable; one of the codes above.
int rtmp__server_run(rtmp_conn *conn, int which);
int rtmp__client_run(rtmp_conn *conn, int which);
// URL fields of a client connection; 0 or -1.
int rtmp__fillup_info(rtmp_conn_info *info, const char *url);
void rtmp__conn_detect_inet(rtmp_conn *conn, uint64_t now);
