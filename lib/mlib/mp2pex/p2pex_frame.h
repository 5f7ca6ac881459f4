// p2pex_frame: the tunnel's datagram frame as pure functions over byte spans.
//
// Every datagram two tunnel instances exchange is one frame: an 8-byte header, then a body that
// depends on the type. Header (16-bit fields little-endian):
//
//   byte 0     bits 0-3 type, bits 4-6 version (1 plain, 4 scrambled), bit 7 zero
//   byte 1     data: bit 7 first fragment, bit 6 last; data and ack: bits 0-5 urgent bitmap bytes
//   bytes 2-3  data and ack: the peer's latest accepted message number (10000: none yet)
//   bytes 4-5  message number 0..9999, or 10000 while the sender is not connected
//   bytes 6-7  plain: the marker 0x6D70; scrambled: checksum of the plain frame
//
// Nothing here keeps state or logs except the scrambler's parameter check; the parsers answer
// "malformed" (negative) instead of reading past their input. What both tunnel protocols share
// (the address record, the checksum, sealing and opening a header, the order of message numbers,
// the protocol description) is the tunnel core's (mtunnel/tunnel_frame.h); rtdp's numbers and
// codecs fill its description (p2pex_proto_rtdp).
#pragma once
#include <cstdint>
#include <cstring>

#include "mcore/printf_ex.h"
#include "mtunnel/tunnel_frame.h"

enum : uint64_t {
    p2pex_frame_head = mtunnel_frame_head,        // header bytes
    p2pex_frame_max = mtunnel_frame_max,          // largest frame, and the receive buffer
    p2pex_payload_max = 1270,                     // largest payload of one data frame
    p2pex_connect_fixed = mtunnel_connect_fixed,  // fixed part of a connect message
    p2pex_p2pid_max = mtunnel_p2pid_max,          // longest peer id a connect message may carry
    p2pex_lane_span = 50,                         // receive slots per lane (bits of an ack bitmap that count)
    p2pex_ack_bitmap_max = 7,                     // bytes of one bitmap (50 bits)
    p2pex_addr_size = mtunnel_addr_size,          // address record
    p2pex_max_tunnels = mtunnel_max_tunnels,      // tunnels per instance
    p2pex_max_sockets = mtunnel_max_sockets,      // sockets per instance (poll size)
    p2pex_max_events = mtunnel_max_events,        // socket events per step
    p2pex_max_timers = mtunnel_max_timers,        // timers fired per step
    p2pex_reads_per_event = mtunnel_reads_per_event,  // datagrams read from one socket per step
    p2pex_forward_max = mtunnel_forward_max,          // a connect relayed this often is not relayed again
};

enum : uint16_t {
    p2pex_seq_none = 10000,     // message number of a frame sent while not connected
    p2pex_seq_modulus = 10000,  // message and fragment numbers run 0..9999
    p2pex_seq_window = 5000,    // a number this far ahead or more is dropped
    p2pex_seq_start = 9000,     // message counter of a new tunnel
    p2pex_frame_marker = 0x6D70,
    p2pex_frag_urgent = 0x8000,  // lane bit of a fragment number
    p2pex_first_frag = 1,        // first fragment number a tunnel announces
};

enum : uint8_t {
    p2pex_msg_connect = mtunnel_msg_connect,
    p2pex_msg_release = mtunnel_msg_release,
    p2pex_msg_keepalive = mtunnel_msg_keepalive,
    p2pex_msg_data = mtunnel_msg_data,
    p2pex_msg_ack = mtunnel_msg_ack,
    p2pex_msg_ack_req = mtunnel_msg_ack_req,
};

enum : uint8_t { p2pex_version_plain = 1, p2pex_version_scrambled = 4 };

// Address record (16 bytes; in memory and inside connect messages): {0, family 2, port big-endian,
// IPv4 address big-endian, 8 zero bytes}. Equal when all 16 bytes are; all zero means "none".
using p2pex_addr = mtunnel_addr;
inline constexpr auto &p2pex_addr_make = mtunnel_addr_make;
inline constexpr auto &p2pex_addr_ip = mtunnel_addr_ip;
inline constexpr auto &p2pex_addr_port = mtunnel_addr_port;
inline constexpr auto &p2pex_addr_zero = mtunnel_addr_zero;
inline constexpr auto &p2pex_addr_private = mtunnel_addr_private;
inline constexpr auto &p2pex_addr_ip_text = mtunnel_addr_ip_text;
inline constexpr auto &p2pex_frame__checksum = mtunnel_frame__checksum;

// The scrambler pair: in place, keyless, same length; keeps the type in bits 0-3 of byte 0 and
// sets version 4 (encode) or 1 (decode). -1 (logged) for a length below 8 or no frame.
int p2pex_frame__base_confusion_encode(uint8_t *f, int64_t len);
int p2pex_frame__base_confusion_decode(uint8_t *f, int64_t len);

using p2pex_proto = mtunnel_proto;

// Writes byte 0 (type and the plain version), bytes 4-5 (`seq`) and bytes 6-7 (marker, or the
// checksum followed by scrambling when `scramble`). 0, or -1 when scrambling fails.
inline constexpr auto &p2pex_frame__seal = mtunnel_frame__seal;

// Checking a received datagram in place (it is unscrambled when it came scrambled).
enum : int {
    p2pex_open_ok = mtunnel_open_ok,
    p2pex_open_short = mtunnel_open_short,          // fewer than 8 bytes
    p2pex_open_decode = mtunnel_open_decode,        // unscrambling failed
    p2pex_open_version = mtunnel_open_version,      // version not plain after unscrambling
    p2pex_open_checksum = mtunnel_open_checksum,    // scrambled frame with a wrong checksum
    p2pex_open_no_marker = mtunnel_open_no_marker,  // plain frame without the marker
};
using p2pex_open_info = mtunnel_open_info;
inline constexpr auto &p2pex_frame__open = mtunnel_frame__open;

// Ordering of message numbers: `latest` is the receiver's latest accepted number (none: 10000).
enum : int {
    p2pex_order_accept = mtunnel_order_accept,          // next in order (or the first): latest moves
    p2pex_order_gap = mtunnel_order_gap,                // ahead by 2..window-1: latest moves, an ack is due
    p2pex_order_unnumbered = mtunnel_order_unnumbered,  // 10000: no check, latest stays
    p2pex_order_drop = mtunnel_order_drop,              // repeated, behind, or a window or more ahead
    p2pex_order_invalid = mtunnel_order_invalid,        // above 10000: not a message number at all
};
inline int p2pex_frame__order(const p2pex_proto *P, uint16_t latest, uint16_t n, uint16_t *latest_out) {
    return mtunnel_frame__order(P, latest, n, latest_out);
}

// Data body: bytes 8-9 fragment number, 10-11 payload length P, payload, ack block to the end.
struct p2pex_data_view {
    uint16_t frag;  // with the lane bit
    uint16_t payload_len;
    const uint8_t *payload;
    uint64_t ack_off;  // offset of the ack block from the frame start (12 + P)
    uint64_t ack_len;  // 0: none
    bool first, last;
};
// 0, or -1 for a frame under 12 bytes, P outside 1..min(1270, len - 12), or a fragment number
// whose low 15 bits are 10000 or more.
int p2pex_frame__parse_data(const uint8_t *f, uint64_t len, p2pex_data_view *v);

// Ack block: urgent cumulative (bit 15 set), normal cumulative, urgent bitmap (U bytes, U = bits
// 0-5 of header byte 1), normal bitmap (the rest). Bit i (MSB first) of a bitmap: fragment
// cumulative + 1 + i has arrived; only the first 50 bits count.
struct p2pex_ack_lane_in {  // one lane of the receiver, for building
    uint16_t cumulative;
    uint16_t span;      // bits to send, at most 50
    uint64_t occupied;  // bit i: the slot of fragment cumulative + 1 + i holds a fragment
};
// Writes header bytes 2-3 (`latest`) and bits 0-5 of byte 1 (urgent bytes; bits 6-7 kept), and
// the block at `out`. Result: the block length, or -1 when room is 3 or less.
int64_t p2pex_frame__build_ack(uint8_t *hdr, uint8_t *out, int64_t room, uint16_t latest,
                               const p2pex_ack_lane_in &urgent, const p2pex_ack_lane_in &normal);
struct p2pex_ack_lane_view {
    uint16_t cumulative;
    uint16_t bits;  // bits of the bitmap that count (at most 50)
    const uint8_t *bitmap;
};
struct p2pex_ack_view {
    p2pex_ack_lane_view urgent, normal;
};
inline bool p2pex_ack_bit(const p2pex_ack_lane_view &l, unsigned i) {
    return i < l.bits && (l.bitmap[i / 8] & (0x80 >> (i % 8)));
}
// 0, or -1 for a block under 4 bytes, U above 7 or past the block, an urgent cumulative number
// without bit 15 or with low bits of 10000 or more, a normal one of 10000 or more.
int p2pex_frame__parse_ack(uint8_t hdr_byte1, const uint8_t *block, uint64_t len, p2pex_ack_view *v);

// Connect message (type 1), from byte 8: forward count, request_new_port, first fragment number,
// both peer id lengths (32-bit little-endian), the sender's LAN and public address records, the
// connected flag, the incarnation stamp, the sender's id and a 0, the target's id and a 0 when
// there is one, then TLV items (the sender writes type 1 = it can unscramble).
using p2pex_connect_info = mtunnel_connect_info;
// Builds bytes 1-3 (zero) and 8.. of the message in `f` (the header's other bytes are the sender's).
// Result: the message length, or -1 when it does not fit `room`.
int64_t p2pex_frame__build_connect(uint8_t *f, uint64_t room, const p2pex_connect_info *ci);
// 0, or -1 with `why` naming the fault: under 60 bytes, an id length above 256 or past the end, a
// missing separator, a first fragment number of 10000 or more. The ids point into `f`.
int p2pex_frame__parse_connect(const uint8_t *f, uint64_t len, p2pex_connect_info *ci, const char **why);
// A proxy's relay of a parsed connect message, in place: the source address becomes the sender's
// public address while the forward count is 0, then the count is raised. Result: the new count,
// or -1 for a message under 60 bytes.
int p2pex_frame__relay_connect(uint8_t *f, uint64_t len, const p2pex_addr *from);

// The rtdp tunnel protocol.
const p2pex_proto *p2pex_proto_rtdp();
