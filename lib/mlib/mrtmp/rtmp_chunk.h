// rtmp_chunk: the chunk state of one RTMP connection.
//
// Received bytes land in a fixed receive buffer and are cut into complete messages; outgoing
// messages are cut into chunks on an output queue. Basic headers of one, two and three bytes
// are understood (chunk stream ids 2 to 65599), extended timestamps are read and written, and
// a chunk's payload is taken as it arrives, so chunks larger than the receive buffer work.
#pragma once
#include <atomic>
#include <cstdint>

#include "mrtmp/rtmp_msg.h"

enum : uint64_t {
    rtmp_recv_buf_size = 65536,
    rtmp_recv_compact_at = 32768,    // the read position beyond which unread bytes move to the front
    rtmp_direct_chunk_streams = 64,  // ids below this have a slot of their own
    rtmp_max_chunk_streams = 128,    // distinct chunk streams one peer may open
    rtmp_default_chunk_size = 128,
    rtmp_max_chunk_stream_id = 65599,    // the three-byte basic header
    rtmp_wire_max_msg_len = 0xFFFFFF,    // the 24-bit length field of a chunk header
    rtmp_default_max_msg_len = 8 << 20,  // longest message taken from a peer unless set otherwise
    rtmp_ext_timestamp = 0xFFFFFF,       // the 24-bit field value that announces 4 more bytes
};

// The chunks of one message after its first chunk header, held once for every connection that
// sends the message (a publication fanned out to its players).
struct rtmp_shared_body {
    std::atomic<uint64_t> refs;
    uint64_t csid, chunk_size, msg_type, msg_len;  // what the bytes were cut for
    // The sender's key of the bytes after the message's head (0: none; see
    // rtmp_send_media_parts), where they were, and the head itself when it is short.
    uint64_t rest_key;
    const uint8_t *rest;
    uint64_t head_len;
    uint8_t head[16];
    uint64_t len;
    uint8_t data[];
};
// Takes a reference away; the last frees it. Null is nothing.
void rtmp__shared_body_release(rtmp_shared_body *b);

// One record of the output queue: its own bytes, then those of its shared body if it has one.
struct bnode {
    bnode *prev;
    bnode *next;
    uint64_t size;
    uint8_t *data;           // the record's own bytes, which follow it in its allocation
    rtmp_shared_body *body;  // held, or null
};
inline uint64_t rtmp__record_size(const bnode *n) {
    return n->size + (n->body ? n->body->len : 0);
}

// Per chunk stream id: the message being assembled.
struct rtmp_chunk_stream {
    uint64_t delta;     // last timestamp delta
    uint64_t received;  // bytes of the current message so far
    rtmp_msg msg;       // type, length, timestamp, stream id, chunk id and the owned payload buffer
    uint64_t capacity;  // size of the payload buffer
    bool ext;           // the last full header carried an extended timestamp (format 3 repeats it)
};

// The receive buffer comes last: the fields the sender and the loop use share a few cache
// lines, ahead of it.
struct rtmp_chunk {
    uint64_t read_pos;
    uint64_t avail;           // unread bytes from read_pos on
    uint64_t total_received;  // since the connection began, handshake bytes included
    rtmp_chunk_stream *streams[rtmp_direct_chunk_streams];
    rtmp_chunk_stream **extra;  // ids from 64 on, `extra_counts` of them
    uint64_t extra_counts;
    uint64_t stream_counts;   // distinct chunk streams opened by the peer
    rtmp_chunk_stream *part;  // chunk stream whose current chunk payload is incomplete
    uint64_t part_left;       // bytes of that payload still to come
    uint64_t max_msg_len;     // longest message accepted from the peer
    uint64_t read_chunk_size;
    uint64_t write_chunk_size;
    bnode *out_head;  // ring of queued records, oldest first
    uint64_t out_counts;
    bnode *spare;  // sent header records kept for the next ones (a chain by `next`)
    uint64_t spare_counts;
    uint64_t out_first_sent;  // bytes of the first record already sent
    uint64_t window_size;     // 0: no acknowledgements
    uint64_t since_ack;       // bytes received since the last acknowledgement
    uint64_t queued;          // bytes put on the output queue, chunk headers included
    uint64_t sent;            // bytes sent; queued - sent is the unsent backlog
    // rtmp_recv_buf_size bytes of its own (rtmp__chunk_init): the record stays small, and the
    // records of the connections a message goes to share few pages.
    uint8_t *recv_buf;
};
