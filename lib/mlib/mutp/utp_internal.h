// Records, codecs and module-private functions of the utp tunnel. Everything here runs with the
// utp lock held unless a comment says otherwise.
//
// The instance, its sockets, its pass and the tunnel state machine are the tunnel core's
// (mtunnel/tunnel_internal.h); this header gives them their utp names, and adds utp's datagram
// codecs, its tunnel record (the core's, then its reliable delivery, its bandwidth estimator, the
// bandwidth notice and the arrival ring) and the status text.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "mcore/speed_statistic.h"
#include "mtunnel/tunnel_internal.h"
#include "mtunnel/tunnel_link.h"
#include "mutp/utp.h"
#include "mutp/utp_bw.h"
#include "mutp/utp_link.h"

enum : uint8_t { utp_version_plain = 2, utp_version_scrambled = 3 };
enum : uint16_t {
    utp_seq_none = 0x4000,     // message number of a datagram sent while not connected
    utp_seq_modulus = 0x4000,  // message numbers run 0..0x3FFF
    utp_seq_window = 4096,     // a number this far ahead or more is dropped
    utp_seq_start = 9000,      // last sent message number of a new tunnel
    utp_first_frag = 1,        // the initial fragment sequence a tunnel announces
    utp_frag_urgent = 0x8000,  // queue bit of fragment sequences
};
enum : uint64_t {
    utp_arrival_ring = 64,           // arrival ticks kept, by message number AND 63
    utp_tick_mask = 0xFFFFFFF,       // protocol times: 28-bit ticks
    utp_data_head = 12,              // data message: header, frag_seq, frag_len
    utp_frag_max = 1244,             // payload of one fragment
    utp_window = 64,                 // fragments in flight per queue; the receive window
    utp_ack_head = 8,                // fixed part of an ack block
    utp_ack_ticks_max = 64,          // arrival ticks in one ack block
    utp_ack_bits_max = 64,           // bitmap bits that count, per queue
    utp_msg_max = 16 * 1024 * 1024,  // largest message sent or reassembled
    utp_rto = 2000,                  // ms after its last transmission a fragment is sent again
    utp_message_pool = 8192,         // messages queued per tunnel at most
    utp_fragment_pool = 32768,       // fragments queued or in flight per tunnel at most
};
enum : uint8_t { utp_frag_first = 0x80, utp_frag_last = 0x40 };

using socket_cb = mtunnel_socket_cb;
using utp_tunnel_param = mtunnel_tunnel_param;

// A message being sent, until every fragment of it is acknowledged.
struct message_cb {
    uint64_t ref = 0;
    uint64_t unacked = 0;  // fragments not yet acknowledged
    uint64_t queued = 0;   // instance tick when it was queued
    uint64_t user = 0;     // bytes of the second and third buffer
    mtunnel_node node;     // in its queue's message list
};

// One fragment: unsent (sequence 0x4000), then in flight until acknowledged. It keeps its whole
// datagram; the ack block behind the payload is rebuilt at every transmission.
struct fragment_cb {
    message_cb *msg = nullptr;
    bool urgent = false;
    uint16_t frag_seq = utp_seq_none;
    uint16_t carrier = 0;    // message sequence of the datagram that last carried it
    uint64_t len = 0;        // 12 + payload
    uint64_t user = 0;       // payload bytes that came from the second and third buffer
    uint64_t last_send = 0;  // instance tick; 0: due at once
    mtunnel_node node;       // in the unsent or the in-flight list
    uint8_t datagram[mtunnel_frame_max];
};

// One of the two queues (urgent, normal): its sending and its receiving side.
struct queue_cb {
    uint16_t last_assigned = 0;                // sequence of the last fragment sent for the first time
    uint16_t send_frag_seq_finish = 0;         // the peer's in-order point as last acknowledged
    mtunnel_ring messages;                     // oldest first
    mtunnel_ring inflight;                     // by last transmission, the one sent longest ago first
    mtunnel_ring unsent;                       // in message order
    uint16_t recv_point = 0;                   // every fragment up to this one has been received
    mtunnel_ring delivery;                     // received fragments in order, waiting to be handed up
    mtunnel_recv_buf *slots[utp_window] = {};  // fragments ahead of the point, by sequence mod 64
    uint64_t span = 0;                         // farthest slot in use, as a distance from the point
    // How far the message at the front of `delivery` has been summed up (resumed next time).
    mtunnel_node *scanned = nullptr;
    uint64_t scanned_bytes = 0, scanned_count = 0;
};

// One utp tunnel: the core's record, then what utp keeps besides.
struct tunnel_cb : mtunnel_tunnel_cb {
    // Send and receive rates of the urgent and the normal queue (the status text reads them).
    speed_statistic *urgent_send_speed = nullptr, *urgent_recv_speed = nullptr;
    speed_statistic *normal_send_speed = nullptr, *normal_recv_speed = nullptr;
    bw_cb *bw = nullptr;                         // the estimator
    uint64_t bw_notified = 0;                    // kbps of the last bandwidth notice
    uint64_t unlimited_disabled = 0;             // bandwidth notices report 0 for unlimited
    uint16_t peer_first_frag = 0;                // the peer's initial fragment sequence (its connect)
    uint16_t peer_recv_latest = 0;               // bytes 2-3 of the last datagram received
    uint64_t pending_arrivals = 0;               // arrival ticks not yet reported (holes counted)
    uint64_t holes = 0;                          // message numbers skipped by accepted datagrams
    uint64_t arrival_us[utp_arrival_ring] = {};  // 28-bit microsecond ticks by message number
    // Reliable delivery.
    queue_cb urgent, normal;
    std::unordered_map<uint16_t, fragment_cb *> frags;  // in flight, by sequence (with the queue bit)
    uint64_t pending_acks = 0;                          // fragments received since an ack block last went out
    uint64_t acks_since_delivery = 0;                   // ack blocks sent since the last in-order arrival
    uint64_t rto = utp_rto;
    uint64_t message_pool = utp_message_pool, fragment_pool = utp_fragment_pool;
    uint64_t messages_live = 0, fragments_live = 0;
    std::vector<fragment_cb *> spare_frags;               // fragment records for reuse
    uint64_t total_sends = 0, total_retransmissions = 0;  // data datagrams sent, and sent again
    // Milliseconds in which the pacing, and a full window, held the sender back, and when each was
    // last found holding it (instance ticks).
    uint64_t paced_holds = 0, window_holds = 0, paced_tick = 0, window_tick = 0;
    uint64_t link_floor_kbps = 0;  // the links' demand: the estimator's pacing never goes below it
};
inline tunnel_cb *utp__tunnel(mtunnel_tunnel_cb *t) {
    return static_cast<tunnel_cb *>(t);
}

// The utp protocol on the tunnel core (its module holds the utp lock).
const mtunnel_proto *utp_proto();

// ---- Datagrams ---------------------------------------------------------------------------------

// The keyless scrambler pair, in place: byte 1 and the type nibble stay readable, the version
// becomes 3 (encode) or 2 (decode); bytes 2-7 are masked with values derived from bytes 0-1 and
// fixed constants, the body runs through an exclusive-or chain of 32-bit words and a byte step
// for the tail. 0, or -1 ("invalid param.") below 8 bytes.
int utp_frame_base_confusion_encode(uint8_t *f, int64_t len);
int utp_frame__base_confusion_decode(uint8_t *f, int64_t len);

// Connect message (type 1), after the header: relay count (1 byte), request new port (1), the
// initial fragment sequence (2), from_len and to_len (4 each), the private and the public address
// record, connected (4), the attempt stamp (4); at 60 the sender's p2pid and a 0, then the
// addressed p2pid and a 0 when to_len is not 0. Length 60 + from_len + 1 + (to_len + 1 when to_len
// is not 0); the receiver reads neither 0.
// Builds bytes 1-3 (zero) and 8.. in `f`; the length, or -1 for no sender id, an id above 256
// bytes or a message that does not fit `room`.
int64_t utp_frame__build_connect(uint8_t *f, uint64_t room, const mtunnel_connect_info *ci);
// 0, or -1 with `why`: under 60 bytes, no sender id, an id above 256 bytes or past the end of the
// datagram, an initial fragment sequence outside 0..0x3FFF. The ids point into `f`.
int utp_frame__parse_connect(const uint8_t *f, uint64_t len, mtunnel_connect_info *ci, const char **why);
// A proxy's relay in place: the source address becomes the public address while the relay count
// is 0, then the count is raised. The new count, or -1 under 60 bytes.
int utp_frame__relay_connect(uint8_t *f, uint64_t len, const mtunnel_addr *from);

// Data message (type 10), after the header: frag_seq (2, bit 15 for the urgent queue), frag_len
// (2), the payload, padding to a multiple of 4, then an ack block. Byte 1 holds 0x80 on the first
// fragment of a message and 0x40 on its last.
struct utp_data_view {
    uint8_t flags;
    uint16_t frag_seq, frag_len;
    const uint8_t *payload;
    uint64_t ack_off, ack_len;  // the ack block behind the padded payload (0 bytes: none)
};
// 0, or -1 with `why`: under 12 bytes, frag_len 0 or past the datagram, bit 14 of frag_seq set.
int utp_frame__parse_data(const uint8_t *f, uint64_t len, utp_data_view *v, const char **why);

// Ack block: the urgent and the normal in-order point (2 bytes each), the bitmap lengths U and N
// (1 byte each), the count T of arrival ticks (1), a reserved byte; the two bitmaps (bit i, most
// significant first: fragment point + 1 + i waits in a slot), padding of U + N to a multiple of
// 4, then T arrival ticks of 4 bytes. Its length is 8 + pad4(U + N) + 4T.
struct utp_ack_view {
    uint16_t urgent_point, normal_point;
    uint8_t urgent_len, normal_len;  // bitmap bytes
    const uint8_t *urgent_bits, *normal_bits;
    uint8_t tick_counts;
    const uint8_t *ticks;  // 4 x tick_counts bytes
};
// 0, or -1 with `why`: under 8 bytes, more than 64 ticks, bitmaps or ticks past `len`.
int utp_frame__parse_ack(const uint8_t *block, uint64_t len, utp_ack_view *v, const char **why);
// Bit i of a bitmap of `bytes` bytes; only the first 64 count.
bool utp_frame__ack_bit(const uint8_t *bits, uint8_t bytes, uint64_t i);
// What an ack block says: the points, the slots in use after each point (bit i: point + 1 + i),
// how many bits of them to send, and the arrival ticks on offer (recent[0] the latest message
// sequence's, recent[1] the one before, ...).
struct utp_ack_in {
    uint16_t urgent_point, normal_point;
    uint64_t urgent_bits, normal_bits;  // bits to send (the spans)
    uint64_t urgent_mask, normal_mask;
    uint64_t ticks_wanted;
    const uint32_t *recent;  // utp_ack_ticks_max entries
};
// Writes the block into `block` (`room` bytes); its length and, in `ticks_used`, T. -1 when the
// room is 7 bytes or less.
int64_t utp_frame__build_ack(uint8_t *block, int64_t room, const utp_ack_in &in, uint64_t *ticks_used);

// ---- Instance (the core's routines under their utp names) ------------------------------------

// The instance of a create description (lock held).
utp_cb *utp__create(const utp_param *param);
inline constexpr auto &utp__destroy = mtunnel__destroy;
inline constexpr auto &utp__schedule = mtunnel__schedule;
inline constexpr auto &utp__thread = mtunnel__thread;
// A socket bound to `ip` (network order, 0: any) and `port` (0: one the system picks); the
// caller adds its reference.
socket_cb *utp_socket__create(utp_cb *inst, uint32_t ip, int64_t port);
inline constexpr auto &utp__on_send = mtunnel__on_send;
inline constexpr auto &utp__on_recv = mtunnel__on_recv;
inline constexpr auto &utp__get_sockaddr_in_by_addr = mtunnel__get_sockaddr_in_by_addr;
inline constexpr auto &utp__get_local_addr = mtunnel__get_local_addr;
inline constexpr auto &utp__send_msg_release = mtunnel__send_msg_release;
// Handles one datagram as if read from a socket (held datagrams, fuzzing).
inline constexpr auto &utp__deliver = mtunnel__deliver;

// ---- Tunnels -------------------------------------------------------------------------------------

tunnel_cb *utp_tunnel__create(const utp_tunnel_param *param);
tunnel_cb *utp_tunnel__get(const utp_tunnel_param *key);
inline constexpr auto &utp_tunnel__connect = mtunnel_tunnel__connect;
inline constexpr auto &utp_tunnel__add_remote_addr = mtunnel_tunnel__add_remote_addr;
inline constexpr auto &utp_tunnel__inactive = mtunnel_tunnel__inactive;
inline constexpr auto &utp_tunnel__destroy = mtunnel_tunnel__destroy;
inline constexpr auto &utp_tunnel__send_msg = mtunnel_tunnel__send_msg;
inline constexpr auto &utp_tunnel__send_msg_connect = mtunnel_tunnel__send_msg_connect;
inline constexpr auto &utp_tunnel__send_msg_connect_back = mtunnel_tunnel__send_msg_connect_back;
inline constexpr auto &utp_tunnel__forward_msg_connect = mtunnel_tunnel__forward_msg_connect;
inline constexpr auto &utp_tunnel__on_msg_connect = mtunnel_tunnel__on_msg_connect;
inline constexpr auto &utp_tunnel__on_connected = mtunnel_tunnel__on_connected;
inline constexpr auto &utp_tunnel__start_timer_connect = mtunnel_tunnel__start_timer_connect;
inline constexpr auto &utp_tunnel__send_msg_keepalive = mtunnel_tunnel__send_msg_keepalive;
inline constexpr auto &utp_tunnel__send_msg_release = mtunnel_tunnel__send_msg_release;
inline constexpr auto &utp_tunnel__on_timeout_connect = mtunnel_tunnel__on_timeout_connect;
inline constexpr auto &utp_tunnel__on_timeout_keepalive = mtunnel_tunnel__on_timeout_keepalive;
inline constexpr auto &utp_tunnel__on_timeout_release = mtunnel_tunnel__on_timeout_release;
// Bandwidth notice (type 4) when the valid rate moved by 10 kbps and by a tenth of the last
// notified value at least. 0.
int64_t utp_tunnel__bw_notify(tunnel_cb *t);

// ---- Reliable delivery (utp_delivery.cpp) --------------------------------------------------------
//
// Messages are cut into fragments of at most 1244 bytes, queued on the urgent or the normal queue
// and sent with at most 64 in flight per queue; the peer acknowledges them by in-order points and
// bitmaps in ack blocks, which every data datagram and every ack carries; a fragment is sent again
// 2000 ms after its last transmission, or at once when a later datagram is known to have arrived.

// Queues a message of up to three buffers (signed 32-bit lengths; buffer 0 is the head, 1 and 2
// the user's bytes). The total, or -1: not an active tunnel, an empty message, over 16 MiB, a
// negative length, or no record left (then nothing is queued). A loopback tunnel hands the
// message up at once (the delivered notice first).
int64_t utp_tunnel__send_user_data(tunnel_cb *t, const void *b0, int32_t l0, const void *b1, int32_t l1,
                                   const void *b2, int32_t l2, uint64_t ref, uint64_t urgent);
int64_t utp_tunnel__transmit(tunnel_cb *t, uint16_t tail_msg_seq, bool urgent);
int64_t utp_tunnel__send_fragment(tunnel_cb *t, fragment_cb *f);
// Writes bytes 2-3 of `hdr` and the ack block at `block`: its length, or -1 (room of 7 or less).
int64_t utp_tunnel__build_ack_bitmap(tunnel_cb *t, uint8_t *hdr, uint8_t *block, int64_t room);
int64_t utp_tunnel__send_msg_ack(tunnel_cb *t);
int64_t utp_tunnel__send_msg_ack_req(tunnel_cb *t);
// The ack block of `frame` at `position` + 8 (`len`: the datagram's length). 0 (also when the block
// is ignored) or -1.
int64_t utp_tunnel__on_msg_ack(tunnel_cb *t, const uint8_t *frame, uint64_t position, uint64_t len);
int64_t utp_tunnel__on_msg_data(tunnel_cb *t, mtunnel_recv_buf *b, const uint8_t *frame, bool ack_now);
int64_t utp_tunnel__on_user_data(tunnel_cb *t, bool urgent);
int64_t utp_tunnel__ack_fragment(tunnel_cb *t, uint16_t frag_seq);
void utp_tunnel__on_timeout_transmit(void *tunnel);
void utp_tunnel__on_timeout_ack(void *tunnel);
int64_t utp_tunnel__disable_ulimited_bandwidth(tunnel_cb *t);
// An ack request is answered with an ack.
int64_t utp_tunnel__on_msg_keepalive(tunnel_cb *t);
// Queue state of a new tunnel, and its release (kept receive buffers back to the pool, or freed).
void utp_tunnel__delivery_init(tunnel_cb *t);
void utp_tunnel__delivery_free(tunnel_cb *t, bool to_pool);
// The receive path's delivery part (hooks of the core).
const char *utp__check_frame(const uint8_t *f, uint64_t len);
int64_t utp__dispatch(mtunnel_socket_cb *s, mtunnel_tunnel_cb *t, mtunnel_recv_buf *b,
                      const mtunnel_addr *from, uint8_t type, bool gap, const char **what);
// The microsecond tick of the instance, masked to 28 bits.
inline uint64_t utp__tick_us(mtunnel_cb *inst) {
    return mtunnel__clock_us(inst) & utp_tick_mask;
}
// The status text into `buf`; `*len` is its size on entry and the text length on return (0 when
// the text does not fit). 0, or -1 for a missing or inactive tunnel.
int64_t utp_tunnel__get_status(tunnel_cb *t, char *buf, uint64_t *len);

// ---- Links (utp_link.cpp) ------------------------------------------------------------------------
//
// The link layer is the tunnel core's (mtunnel/tunnel_link.h): utp gives it its 8-byte data header,
// its delivery, its texts and the two forward messages (control types 10 and 11).

// The utp description of the shared link layer.
const mtunnel_link_proto *utp_link_proto();

inline constexpr auto &utp_link_manage__create = mtunnel_link_manage__create;
inline constexpr auto &utp_link_manage__on_tunnel_data = mtunnel_link_manage__on_tunnel_data;
inline constexpr auto &utp_link_manage__on_tunnel_notify = mtunnel_link_manage__on_tunnel_notify;
inline constexpr auto &utp_link_manage__modify_bandwidth = mtunnel_link_manage__modify_bandwidth;
inline constexpr auto &utp_link_manage__inactive = mtunnel_link_manage__inactive;
inline constexpr auto &utp_link_manage__destroy = mtunnel_link_manage__destroy;
inline constexpr auto &utp_link__create = mtunnel_link__create;
inline constexpr auto &utp_link__accept = mtunnel_link__accept;
inline constexpr auto &utp_link__get = mtunnel_link__get;
inline constexpr auto &utp_link__adjust_param = mtunnel_link__adjust_param;
inline constexpr auto &utp_link__inactive = mtunnel_link__inactive;
inline constexpr auto &utp_link__send_msg_connect = mtunnel_link__send_msg_connect;
inline constexpr auto &utp_link__send_msg_connect_ack = mtunnel_link__send_msg_connect_ack;
inline constexpr auto &utp_link__send_msg_release = mtunnel_link__send_msg_release;
inline constexpr auto &utp_link__send_msg_data = mtunnel_link__send_msg_data;
inline constexpr auto &utp_link__on_msg_connect = mtunnel_link__on_msg_connect;
inline constexpr auto &utp_link__on_msg_connect_ack = mtunnel_link__on_msg_connect_ack;
inline constexpr auto &utp_link__on_msg_data = mtunnel_link__on_msg_data;
inline constexpr auto &utp_link__on_data_acked = mtunnel_link__on_data_acked;
inline constexpr auto &utp_link__update_send_rate = mtunnel_link__update_send_rate;
inline constexpr auto &utp_link__destroy = mtunnel_link__destroy;
// The end of a pass: links to close, then inactive links, then inactive managers.
void utp_link__step_end(utp_cb *inst);
// Frees the links and managers an instance still holds (instance teardown).
void utp_link__free_all(utp_cb *inst);

// Forwarding (control types 10 and 11): a message for a peer named by its p2pid, taken by that peer
// or relayed by a proxy over the proxy's own tunnel to it, and the answer that travels back the
// same way with the forward's 8-byte cookie and a result text ("" delivered, "to.no_reader",
// "to.offline", "proxy.disabel_proxy", "proxy.forward_fail").
//
//   forward      0, 10, from_len, to_len, flag_ack (32 bits each), cookie (8 bytes), data_len,
//                from, to, data
//   forward_ack  0, 11, from_len, to_len, cookie, ret_len, from, to, result text
//
// Nothing in the system starts a forward: utp_link__send_msg_forward is the entry of the tests and
// of rtdp_peer's `--forward` (lock held). Both senders build the whole message and hand it to the
// manager's tunnel on the urgent queue without a link context. 0 / -1. A null cookie sends zeros.
int64_t utp_link__send_msg_forward(link_manage_cb *m, const len_str &from, const len_str &to,
                                   const uint8_t *cookie, const void *data, uint64_t data_len,
                                   uint32_t flag_ack);
int64_t utp_link__send_msg_forward_ack(link_manage_cb *m, const len_str &from, const len_str &to,
                                       const uint8_t *cookie, const char *result, uint64_t result_len);
// The whole link message as it arrived on the manager's tunnel: 0, or -1 when a relay failed.
int64_t utp_link__on_msg_forward(link_manage_cb *m, const uint8_t *msg, uint64_t len);
int64_t utp_link__on_msg_forward_ack(link_manage_cb *m, const uint8_t *msg, uint64_t len);
