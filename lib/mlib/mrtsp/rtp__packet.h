// rtp__packet: the RTP layer under the RTSP sessions.
//
// H.264 travels in RTP as single NAL unit packets and FU-A fragments when sent (packetization
// mode 1, no aggregation); the receiver also takes STAP-A packets and splits them into their NAL
// units. H.264 samples on both sides are length-prefixed NAL units (a 4-byte big-endian length in
// front of each unit, no start codes).
//
// Besides the packetiser and the reassembler this layer reads RTP headers (CSRC lists, header
// extensions and padding are skipped), opens the UDP port pairs of RTP and RTCP, and parses the
// RTSP "Transport" header. Nothing here locks: every record belongs to one RTP channel and is
// used under the RTSP module's lock.
#pragma once
#include <cstdint>

#include "mcore/len_str.h"

// The MTU of every video packet the sessions send.
inline constexpr uint64_t rtp_video_mtu = 1012;
// The largest NAL unit the reassembler builds; a larger one is dropped.
inline constexpr uint64_t rtp_max_unit_size = 4u << 20;

// One RTP packet of an encoded sample, or one held fragment.
struct rtp_sub_packet {
    rtp_sub_packet *prev;
    rtp_sub_packet *next;
    uint64_t len;
    uint8_t *data;
};

// The packets of one sample (encoder), or the receive context of one video channel (decoder).
struct rtp_packet {
    uint64_t time_stamp;  // decoder: RTP time stamp of the last completed unit
    uint64_t ssrc;        // decoder: SSRC of the last completed unit
    uint16_t seq;         // decoder: sequence number of the last packet taken in
    uint64_t buffer_len;  // decoder: bytes of the completed units in `buffer`
    uint8_t *buffer;      // decoder: length-prefixed NAL units, or null
    uint64_t subs;        // encoder: packets in the ring; decoder: fragments of the unit in progress
    rtp_sub_packet *first;
    // Decoder state.
    uint64_t units;     // NAL units in `buffer` (more than one for a STAP-A)
    uint32_t have_seq;  // a packet was taken in since creation
    uint32_t in_unit;   // a FU-A unit is being assembled in `work`
    uint32_t unit_ts;   // its time stamp
    uint8_t *work;      // assembly space: the 4-byte length, then the unit
    uint64_t work_len;
    uint64_t work_cap;
    void *block;  // encoder: the one allocation holding every packet
};

// Fields of an RTP header as read by rtp_read_header.
struct rtp_header_info {
    uint32_t marker;
    uint32_t payload_type;
    uint16_t seq;
    uint32_t time_stamp;
    uint32_t ssrc;
    uint64_t payload_offset;  // after the fixed header, the CSRC list and the extension
    uint64_t payload_len;     // without the padding
};

// Writes the 12-byte fixed header (version 2, no padding, extension or CSRC). 0.
int rtp_encode_header(uint8_t *buf, uint64_t payload_type, uint64_t time_stamp, uint64_t ssrc,
                      uint64_t marker, uint64_t seq);
// Reads an RTP header: 0, or -1 for a packet that is not version 2 or is shorter than its headers
// and padding say.
int rtp_read_header(const uint8_t *data, uint64_t len, rtp_header_info *info);

// Packetises a sample of length-prefixed NAL units (one access unit) into RTP packets of at most
// `mtu` bytes, in sending order, sequence numbers rising from `seq` (modulo 2^16), every packet
// with the same time stamp; the marker is set on the last packet of the sample only (the end of
// the access unit). A length running past the end keeps the units before it, the last of them
// marked. Null for a missing or too short sample, an MTU of 14 or less, or no
// memory. Free with rtp_destroy_packet.
rtp_packet *rtp_encode_create_packet(uint64_t seq, uint64_t time_stamp, uint64_t payload_type, uint64_t ssrc,
                                     uint64_t mtu, const uint8_t *sample, uint64_t sample_len);
// The same packets handed one by one to `fn` (no allocation); the count of packets made, or -1 for
// the invalid parameters above. A non-zero result of `fn` stops the walk and is returned.
typedef int (*rtp_packet_fn)(void *ctx, const uint8_t *packet, uint64_t len);
int64_t rtp_encode_each(uint64_t seq, uint64_t time_stamp, uint64_t payload_type, uint64_t ssrc, uint64_t mtu,
                        const uint8_t *sample, uint64_t sample_len, rtp_packet_fn fn, void *ctx);
// Frees an encoded or a receive record. 0 (also for null, which is logged).
int rtp_destroy_packet(rtp_packet *packet);

// A receive context for one video channel, or null when memory is short.
rtp_packet *rtp_decode_create_packet();
// Takes one received RTP packet. 0 when `buffer` / `buffer_len` hold `units` complete NAL units
// (length-prefixed; `time_stamp`, `ssrc` and `seq` of the packet that completed them); 1 when the
// packet was taken without completing a unit, or dropped; -1 invalid parameters; -2 or -3 no
// memory. A start fragment always begins a new unit; a gap in the sequence numbers drops the unit
// in progress; a unit above rtp_max_unit_size is dropped; so are aggregation and fragment kinds
// other than STAP-A and FU-A. `errind` non-zero marks the packet damaged: it is dropped with the
// unit in progress.
int rtp_decode_append(rtp_packet *packet, const uint8_t *data, uint64_t len, uint64_t errind);
// Releases the completed units (the context stays usable). 0; -2 for null.
int rtp_decode_delete(rtp_packet *packet);

// One UDP socket of a port pair.
struct rtp_udp_port {
    int64_t fd;  // -1 when none
    uint64_t port;
};

// The UDP port range of an RTSP module.
struct rtp_port_range {
    uint32_t bind_ip;  // network order; 0 all interfaces
    uint64_t udp_min;
    uint64_t udp_max;
    uint64_t next;  // the next RTP port to try
};

// Opens an RTP socket on an even port p and its RTCP socket on p + 1, searching from the range's
// cursor up to its end, then from its start up to the cursor. 0 with both slots filled (the cursor
// moves to p + 2), or -1 when no pair could be opened.
int rtsp_rtp_get_port_pair(rtp_port_range *range, rtp_udp_port *rtp, rtp_udp_port *rtcp);

// The first transport specification of an RTSP "Transport" header; the numbers are written only
// when present, `tcp` always.
struct rtp_transport {
    int64_t client_port[2];
    int64_t server_port[2];
    int64_t interleaved[2];
    uint64_t ssrc;
    uint32_t tcp;
    uint32_t has_client_port;
    uint32_t has_server_port;
    uint32_t has_interleaved;
    uint32_t has_ssrc;
};
// 0, or -1 when a known parameter's value does not read (a missing value or record is -1 too).
int rtp_parse_transport(const len_str *value, rtp_transport *out);
