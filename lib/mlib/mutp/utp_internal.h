// Records, codecs and module-private functions of the utp tunnel. Everything here runs with the
// utp lock held unless a comment says otherwise.
//
// The instance, its sockets, its pass and the tunnel state machine are the tunnel core's
// (mtunnel/tunnel_internal.h); this header gives them their utp names, and adds utp's datagram
// codecs, its tunnel record (the core's, then its rate statistics, the estimator's figures, the
// bandwidth notice and the arrival ring) and the status text.
#pragma once
#include <cstdint>
#include <string>

#include "mcore/speed_statistic.h"
#include "mtunnel/tunnel_internal.h"
#include "mutp/utp.h"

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
    utp_arrival_ring = 64,      // arrival ticks kept, by message number AND 63
    utp_tick_mask = 0xFFFFFFF,  // protocol times: 28-bit ticks
};

using socket_cb = mtunnel_socket_cb;
using utp_tunnel_param = mtunnel_tunnel_param;

// One utp tunnel: the core's record, then what utp keeps besides.
struct tunnel_cb : mtunnel_tunnel_cb {
    // Send and receive rates of the urgent and the normal queue (the status text reads them).
    speed_statistic *urgent_send_speed = nullptr, *urgent_recv_speed = nullptr;
    speed_statistic *normal_send_speed = nullptr, *normal_recv_speed = nullptr;
    // The estimator's figures in bytes per microsecond (physical rate, valid rate, send speed of
    // the valid window, pacing rate) and its loss ratio. A tunnel to this instance itself has the
    // top of the scale as its valid rate.
    double bw_ph = 0, bw_valid = 0, bw_send_speed = 0, bw_pacing = 0, bw_lose = 0;
    uint64_t bw_notified = 0;         // kbps of the last bandwidth notice
    uint64_t unlimited_disabled = 0;  // bandwidth notices report 0 for unlimited
    uint64_t bw_dump = 0;             // the estimator's dump: on, its file, its line limit
    std::string bw_dump_path;
    uint64_t bw_dump_line_max = 0;
    uint16_t peer_first_frag = 0;                // the peer's initial fragment sequence (its connect)
    uint16_t peer_recv_latest = 0;               // bytes 2-3 of the last datagram received
    uint64_t pending_arrivals = 0;               // datagrams received (holes counted) since the last ack
    uint64_t holes = 0;                          // message numbers skipped by accepted datagrams
    uint64_t arrival_us[utp_arrival_ring] = {};  // 28-bit microsecond ticks by message number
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
// The status text into `buf`; `*len` is its size on entry and the text length on return (0 when
// the text does not fit). 0, or -1 for a missing or inactive tunnel.
int64_t utp_tunnel__get_status(tunnel_cb *t, char *buf, uint64_t *len);
