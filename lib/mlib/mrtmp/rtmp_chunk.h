// rtmp_chunk: the RTMP chunk stream of one connection.
//
// Received bytes land in a fixed receive buffer and are cut into complete messages by
// rtmp__chunk_get_msg; outgoing messages are cut into chunks on an output queue by
// rtmp__chunk_append_msg. Only the one-byte basic header is understood (chunk stream ids 0 to
// 63). The caller serialises all calls for a connection.
#pragma once
#include <cstdint>

enum : uint64_t {
    rtmp_recv_buf_size = 65536,
    rtmp_recv_compact_at = 32768,  // the read position beyond which unread bytes move to the front
    rtmp_chunk_streams = 64,
    rtmp_default_chunk_size = 128,
    rtmp_max_msg_len = 0xFFFFFF,  // the 24-bit length field of a chunk header
};

// One message, received (a view into its chunk stream) or to be sent.
struct rtmp_msg {
    uint64_t type;
    uint64_t len;        // payload length
    uint64_t timestamp;  // milliseconds
    uint64_t stream_id;  // message stream id
    uint64_t chunk_id;   // chunk stream id
    uint8_t *payload;
};

// One record of the output queue.
struct bnode {
    bnode *prev;
    bnode *next;
    uint64_t size;
    uint8_t *data;  // owned
};

// Per chunk stream id: the message being assembled.
struct rtmp_chunk_stream {
    uint64_t delta;     // last timestamp delta
    uint64_t received;  // bytes of the current message so far
    rtmp_msg msg;       // type, length, timestamp, stream id, chunk id and the owned payload buffer
};

struct rtmp_chunk {
    uint8_t recv_buf[rtmp_recv_buf_size];
    uint64_t read_pos;
    uint64_t avail;           // unread bytes from read_pos on
    uint64_t total_received;  // since the connection began, handshake bytes included
    rtmp_chunk_stream *streams[rtmp_chunk_streams];
    uint64_t read_chunk_size;
    uint64_t write_chunk_size;
    bnode *out_head;  // ring of queued records, oldest first
    uint64_t out_counts;
    uint64_t out_first_sent;  // bytes of the first record already sent
    uint64_t window_size;     // 0: no acknowledgements
    uint64_t since_ack;       // bytes received since the last acknowledgement
    uint64_t queued;          // bytes put on the output queue, chunk headers included
    uint64_t sent;            // bytes sent; queued - sent is the unsent backlog
};

// Sets up a zeroed chunk state (chunk sizes 128, window 0, empty queue); 0 or -1.
int rtmp__chunk_init(rtmp_chunk *c);
// Frees the chunk streams with their payloads and every queued record; 0 or -1.
int rtmp__chunk_free(rtmp_chunk *c);

// Encodes msg into chunks at the end of the output queue and adds their size to the queued
// counter. 0, or -1 (bad message, memory) with nothing queued.
int rtmp__chunk_append_msg(rtmp_chunk *c, const rtmp_msg *msg);
// 0 with *msg set to the next complete message (valid until the next call), 0 with *msg NULL
// when none is complete yet, -1 on a protocol or memory failure.
int rtmp__chunk_get_msg(rtmp_chunk *c, rtmp_msg **msg);

// Unlinks and frees the oldest queued record; 0 or -1 when the queue is empty.
int rtmp__chunk_pop_front(rtmp_chunk *c);
