// tunnel_frame: what the UDP peer tunnels (rtdp in mp2pex, utp in mutp) share of their datagrams,
// as pure functions over byte spans, and the description of one tunnel protocol.
//
// Every datagram two instances of a protocol exchange starts with an 8-byte header (16-bit fields
// little-endian):
//
//   byte 0     bits 0-3 type, bits 4-6 version (the protocol's plain or scrambled one), bit 7 zero
//   byte 1     used by delivery frames only
//   bytes 2-3  delivery frames: the peer's latest accepted message number
//   bytes 4-5  message number, or the protocol's "none" while the sender is not connected
//   bytes 6-7  the checksum of the plain datagram, or a fixed marker in a plain rtdp frame
//
// The numbers and codecs that differ between the protocols (versions, the message number space,
// the connect message, the scrambler, log names) sit in one protocol description (mtunnel_proto),
// so that the instance, its pass and the tunnel state machine exist once for both. Nothing here
// keeps state or logs; the parsers answer "malformed" instead of reading past their input.
#pragma once
#include <cstdint>
#include <cstring>

#include "mcore/printf_ex.h"

enum : uint64_t {
    mtunnel_frame_head = 8,         // header bytes
    mtunnel_frame_max = 1400,       // largest datagram, and the receive buffer
    mtunnel_connect_fixed = 60,     // fixed part of a connect message
    mtunnel_p2pid_max = 256,        // longest peer id a connect message may carry
    mtunnel_addr_size = 16,         // address record
    mtunnel_max_tunnels = 1024,     // tunnels per instance
    mtunnel_max_sockets = 100,      // sockets per instance (poll size)
    mtunnel_max_events = 100,       // socket events per pass
    mtunnel_max_timers = 50,        // timers fired per pass
    mtunnel_reads_per_event = 256,  // datagrams read from one socket per pass
    mtunnel_forward_max = 16,       // a connect relayed this often is not relayed again
    // A socket's receive buffer: the windows of both queues of a peer, sent back to back (a
    // lossless path delivers them as a burst), fit in it with the system's accounting of each
    // datagram (about 2.3 KB for 1400 bytes); 64 KiB held fewer than one window. The system caps
    // it at net.core.rmem_max (208 KiB by default, which still holds them).
    mtunnel_socket_rcvbuf = 256 * 1024,
    mtunnel_socket_sndbuf = 64 * 1024,
};

enum : uint8_t {
    mtunnel_msg_connect = 1,
    mtunnel_msg_release = 2,
    mtunnel_msg_keepalive = 3,
    mtunnel_msg_data = 10,
    mtunnel_msg_ack = 11,
    mtunnel_msg_ack_req = 12,
};

// Address record (16 bytes; in memory and inside connect messages): {length byte, family 2, port
// big-endian, IPv4 address big-endian, 8 zero bytes}. Equal when all 16 bytes are; all zero
// means "none".
struct mtunnel_addr {
    uint8_t b[mtunnel_addr_size];
};

// `ip` in host order (127.0.0.1 is 0x7F000001), `port` in host order.
mtunnel_addr mtunnel_addr_make(uint32_t ip, uint16_t port);
uint32_t mtunnel_addr_ip(const mtunnel_addr &a);  // host order
uint16_t mtunnel_addr_port(const mtunnel_addr &a);
inline bool mtunnel_addr_zero(const mtunnel_addr &a) {
    static const mtunnel_addr zero{};
    return std::memcmp(a.b, zero.b, sizeof a.b) == 0;
}
inline bool operator==(const mtunnel_addr &x, const mtunnel_addr &y) {
    return std::memcmp(x.b, y.b, sizeof x.b) == 0;
}
inline bool operator!=(const mtunnel_addr &x, const mtunnel_addr &y) {
    return !(x == y);
}
// 10.x, 127.x, 172.16-31.x and 192.168.x.
bool mtunnel_addr_private(const mtunnel_addr &a);
// Dotted text of the address (no port) in one of four rotating per-thread buffers, for log lines.
const char *mtunnel_addr_ip_text(const mtunnel_addr &a);

// Checksum: exclusive or of the datagram read as little-endian 16-bit words, bytes 6-7 taken as
// 0; an odd last byte enters the low 8 bits.
uint16_t mtunnel_frame__checksum(const uint8_t *f, uint64_t len);

// A connect message (type 1) as both protocols carry it from byte 8: relay count,
// request_new_port, first fragment number, both peer id lengths (32-bit little-endian), the
// sender's private and public address records, the connected flag, the attempt stamp and the ids.
struct mtunnel_connect_info {
    uint8_t forward_count;
    uint8_t request_new_port;
    uint16_t first_frag;
    const char *from;
    uint32_t from_len;
    const char *to;
    uint32_t to_len;
    mtunnel_addr private_addr, public_addr;
    uint32_t connected;
    uint32_t stamp;
    uint64_t scramble;  // rtdp: the capability item's value (0 without one)
    bool tlv_failed;    // rtdp: an item ran past the end; `scramble` holds what was read before
};

struct mtunnel_module;
struct mtunnel_hooks;

// The bytes, numbers, codecs, texts and hooks of one tunnel protocol. The instance, its pass and
// the tunnel state machine read everything protocol-specific from here; the module state (lock,
// registries, counters) is per protocol, so the two protocols never share a lock.
struct mtunnel_proto {
    const char *name;    // prefix of function names in log lines ("p2pex", "utp")
    printf_ex_mod *log;  // log module
    uint8_t version_plain, version_scrambled;
    uint16_t seq_none, seq_modulus, seq_window, seq_start;
    bool plain_marker;  // plain datagrams carry `marker` in bytes 6-7 instead of the checksum
    uint16_t marker;
    uint16_t first_frag;
    uint16_t frag_urgent;      // lane bit of fragment numbers
    const char *nat_test_env;  // environment variable of the port-scan switch, read at every creation
    uint32_t stamp_mask;       // attempt stamps: the instance's millisecond tick masked by this
    bool connect_from_fixed;   // an outgoing tunnel without a socket may send from a fixed port
    bool punch_port_wrap;      // connect kind 2: public port + 2 and + 1 wrap at 16 bits (else skipped)
    // Where a tunnel's scramble flag comes from: the capability the peer's every connect carries
    // (rtdp), or, for a tunnel a connect creates, the form in which that connect arrived (utp).
    bool scramble_by_capability;
    int (*scramble)(uint8_t *f, int64_t len);
    int (*unscramble)(uint8_t *f, int64_t len);
    // Builds bytes 1-3 (zero) and 8.. of a connect message; its length, or -1 when it does not fit.
    int64_t (*build_connect)(uint8_t *f, uint64_t room, const mtunnel_connect_info *ci);
    // 0, or -1 with `why` naming the fault; the ids point into `f`.
    int (*parse_connect)(const uint8_t *f, uint64_t len, mtunnel_connect_info *ci, const char **why);
    // A proxy's relay in place: the source becomes the sender's public address while the count is
    // 0, then the count is raised. The new count, or -1 for a message under 60 bytes.
    int (*relay_connect)(uint8_t *f, uint64_t len, const mtunnel_addr *from);
    mtunnel_module *module;
    const mtunnel_hooks *hooks;
};

// Writes byte 0 (type and the plain version), bytes 4-5 (`seq`) and bytes 6-7 (marker, or the
// checksum followed by scrambling when `scramble`). 0, or -1 when scrambling fails.
int mtunnel_frame__seal(const mtunnel_proto *P, uint8_t *f, uint64_t len, uint8_t type, uint16_t seq,
                        bool scramble);

// Checking a received datagram in place (it is unscrambled when it came scrambled).
enum : int {
    mtunnel_open_ok = 0,
    mtunnel_open_short = 1,      // fewer than 8 bytes
    mtunnel_open_decode = 2,     // unscrambling failed
    mtunnel_open_version = 3,    // version not plain after unscrambling
    mtunnel_open_checksum = 4,   // wrong checksum
    mtunnel_open_no_marker = 5,  // plain rtdp frame without the marker
};
struct mtunnel_open_info {
    bool scrambled;
    uint8_t version;  // bits 4-6 of byte 0 as found (after unscrambling)
    uint16_t recv_sum, calc_sum;
};
int mtunnel_frame__open(const mtunnel_proto *P, uint8_t *f, uint64_t len, mtunnel_open_info *info);

// Ordering of message numbers: `latest` is the receiver's latest accepted number ("none" before
// the first). A number ahead by d (1 to window - 1) is accepted with d - 1 holes.
enum : int {
    mtunnel_order_accept = 0,      // next in order (or the first): latest moves
    mtunnel_order_gap = 1,         // ahead by 2..window-1: latest moves, an ack is due
    mtunnel_order_unnumbered = 2,  // "none": no check, latest stays
    mtunnel_order_drop = 3,        // repeated, behind, or a window or more ahead
    mtunnel_order_invalid = 4,     // above "none": not a message number at all
};
// `distance` (optional) receives d: 1 for the next number (and the first), 0 otherwise.
int mtunnel_frame__order(const mtunnel_proto *P, uint16_t latest, uint16_t n, uint16_t *latest_out,
                         uint32_t *distance = nullptr);
