#include "mrtmp/rtmp_chunk.h"

#include <cstdlib>
#include <cstring>

#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("lib.mlib.mrtmp.rtmp_chunk")

namespace {

constexpr uint64_t header_sizes[4] = {12, 8, 4, 1};

uint64_t rd24(const uint8_t *p) {
    return (static_cast<uint64_t>(p[0]) << 16) | (static_cast<uint64_t>(p[1]) << 8) | p[2];
}
uint64_t rd32le(const uint8_t *p) {
    return static_cast<uint64_t>(p[0]) | (static_cast<uint64_t>(p[1]) << 8) |
           (static_cast<uint64_t>(p[2]) << 16) | (static_cast<uint64_t>(p[3]) << 24);
}
void wr24(uint8_t *p, uint64_t v) {
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
}

bnode *new_bnode(uint64_t size) {
    auto *n = static_cast<bnode *>(calloc(1, sizeof(bnode)));
    if (!n) {
        MLOG_T(1, "err: rtmp__chunk_append_msg() failed when invoke malloc(%s(%d)). %s:%d\n", "bnode",
               static_cast<int>(sizeof(bnode)), MLOG_AT);
        return nullptr;
    }
    n->data = static_cast<uint8_t *>(malloc(size));
    if (!n->data) {
        MLOG_T(1, "err: rtmp__chunk_append_msg() failed when invoke malloc(%s(%d)). %s:%d\n", "bnode->data",
               static_cast<int>(size), MLOG_AT);
        free(n);
        return nullptr;
    }
    n->size = size;
    n->prev = n->next = n;
    return n;
}

// Appends ring b (may be NULL) behind ring a; returns the joined head.
bnode *ring_join(bnode *a, bnode *b) {
    if (!a) return b;
    if (!b) return a;
    bnode *a_tail = a->prev, *b_tail = b->prev;
    a_tail->next = b;
    b->prev = a_tail;
    b_tail->next = a;
    a->prev = b_tail;
    return a;
}

void ring_free(bnode *head) {
    if (!head) return;
    bnode *n = head;
    do {
        bnode *next = n->next;
        free(n->data);
        free(n);
        n = next;
    } while (n != head);
}

void compact(rtmp_chunk *c) {
    if (c->avail == 0) {
        c->read_pos = 0;
    } else if (c->read_pos > rtmp_recv_compact_at) {
        memmove(c->recv_buf, c->recv_buf + c->read_pos, c->avail);
        c->read_pos = 0;
    }
}

}  // namespace

int rtmp__chunk_init(rtmp_chunk *c) {
    if (!c) return -1;
    c->read_pos = c->avail = c->total_received = 0;
    memset(c->streams, 0, sizeof c->streams);
    c->read_chunk_size = c->write_chunk_size = rtmp_default_chunk_size;
    c->out_head = nullptr;
    c->out_counts = c->out_first_sent = 0;
    c->window_size = c->since_ack = 0;
    c->queued = c->sent = 0;
    return 0;
}

int rtmp__chunk_free(rtmp_chunk *c) {
    if (!c) return -1;
    for (auto &s : c->streams) {
        if (!s) continue;
        free(s->msg.payload);
        free(s);
        s = nullptr;
    }
    ring_free(c->out_head);
    c->out_head = nullptr;
    c->out_counts = c->out_first_sent = 0;
    return 0;
}

int rtmp__chunk_pop_front(rtmp_chunk *c) {
    if (!c || !c->out_head) return -1;
    bnode *n = c->out_head;
    if (n->next == n) {
        c->out_head = nullptr;
    } else {
        n->prev->next = n->next;
        n->next->prev = n->prev;
        c->out_head = n->next;
    }
    free(n->data);
    free(n);
    --c->out_counts;
    c->out_first_sent = 0;
    return 0;
}

int rtmp__chunk_append_msg(rtmp_chunk *c, const rtmp_msg *msg) {
    if (!c || !msg || (msg->len && !msg->payload) || c->write_chunk_size == 0) {
        MLOG_T(1, "err: rtmp__chunk_append_msg(chunk[%p], msg[%p]) failed with invalid param. %s:%d\n",
               static_cast<void *>(c), static_cast<const void *>(msg), MLOG_AT);
        return -1;
    }
    // The header has room for 24 bits of length and six bits of chunk stream id; ids 0 and 1
    // would be read by a peer as the longer basic-header forms.
    if (msg->len > rtmp_max_msg_len || msg->chunk_id < 2 || msg->chunk_id >= rtmp_chunk_streams) {
        MLOG_T(1,
               "err: rtmp__chunk_append_msg(chunk[%p], msg[%p{type:%ld, len:%ld, csid:%ld}]) failed with "
               "length or chunk stream id out of range. %s:%d\n",
               static_cast<void *>(c), static_cast<const void *>(msg), static_cast<long>(msg->type),
               static_cast<long>(msg->len), static_cast<long>(msg->chunk_id), MLOG_AT);
        return -1;
    }
    const uint64_t cs = c->write_chunk_size;
    uint64_t first = msg->len < cs ? msg->len : cs;
    bnode *ring = new_bnode(12 + first);
    if (!ring) return -1;
    uint8_t *h = ring->data;
    h[0] = static_cast<uint8_t>(msg->chunk_id);
    // Only the low 24 bits are sent; 0xFFFFFF would announce an extended timestamp the peer
    // then expects, so that one value is sent one millisecond early.
    uint64_t ts = msg->timestamp & 0xFFFFFF;
    if (ts == 0xFFFFFF) ts = 0xFFFFFE;
    wr24(h + 1, ts);
    wr24(h + 4, msg->len);
    h[7] = static_cast<uint8_t>(msg->type);
    h[8] = static_cast<uint8_t>(msg->stream_id);
    h[9] = static_cast<uint8_t>(msg->stream_id >> 8);
    h[10] = static_cast<uint8_t>(msg->stream_id >> 16);
    h[11] = static_cast<uint8_t>(msg->stream_id >> 24);
    if (first) memcpy(h + 12, msg->payload, first);
    uint64_t total = 12 + first, counts = 1;
    for (uint64_t off = first; off < msg->len; off += cs) {
        uint64_t n = msg->len - off < cs ? msg->len - off : cs;
        bnode *b = new_bnode(1 + n);
        if (!b) {
            ring_free(ring);  // nothing of a half-queued message may reach the peer
            return -1;
        }
        b->data[0] = static_cast<uint8_t>(0xC0 | msg->chunk_id);
        memcpy(b->data + 1, msg->payload + off, n);
        ring = ring_join(ring, b);
        total += 1 + n;
        ++counts;
    }
    c->out_head = ring_join(c->out_head, ring);
    c->out_counts += counts;
    c->queued += total;
    return 0;
}

int rtmp__chunk_get_msg(rtmp_chunk *c, rtmp_msg **out) {
    if (!c || !out) {
        MLOG_T(1, "err: rtmp__chunk_get_msg() failed with invalid param. %s:%d\n", MLOG_AT);
        return -1;
    }
    *out = nullptr;
    int ret = 0;
    while (c->avail > 0) {
        const uint8_t *p = c->recv_buf + c->read_pos;
        const unsigned fmt = p[0] >> 6;
        const uint64_t csid = p[0] & 0x3F;
        uint64_t hsize = header_sizes[fmt];
        if (fmt < 3) {
            if (c->avail < 4) break;
            if (p[1] == 0xFF && p[2] == 0xFF && p[3] == 0xFF) hsize += 4;  // extended timestamp, unread
        }
        if (c->avail < hsize) break;
        rtmp_chunk_stream *s = c->streams[csid];
        if (!s) {
            if (hsize <= 4) {
                MLOG_T(1,
                       "err: rtmp__chunk_get_msg() failed with channel[%ld] = NULL and header_size[%ld] <= "
                       "4. %s:%d\n",
                       static_cast<long>(csid), static_cast<long>(hsize), MLOG_AT);
                ret = -1;
                break;
            }
            s = static_cast<rtmp_chunk_stream *>(calloc(1, sizeof(rtmp_chunk_stream)));
            if (!s) {
                MLOG_T(1, "err: rtmp__chunk_get_msg() failed when calloc(rtmp_chunk_stream). %s:%d\n",
                       MLOG_AT);
                ret = -1;
                break;
            }
            c->streams[csid] = s;
        }
        // What this chunk would carry, before anything changes.
        uint64_t len = s->msg.len, received = s->received;
        if (fmt <= 1) {
            len = rd24(p + 4);
            received = 0;  // a partial message on this chunk stream is dropped
        }
        const uint64_t missing = len - received;
        const uint64_t copy = missing < c->read_chunk_size ? missing : c->read_chunk_size;
        if (c->avail < hsize + copy) break;

        if (fmt <= 1) {
            if (len != s->msg.len || (len && !s->msg.payload)) {
                free(s->msg.payload);
                s->msg.payload = nullptr;
                s->msg.len = 0;
                if (len) {
                    s->msg.payload = static_cast<uint8_t *>(malloc(len));
                    if (!s->msg.payload) {
                        MLOG_T(1, "err: rtmp__chunk_get_msg() failed when malloc(%ld) payload. %s:%d\n",
                               static_cast<long>(len), MLOG_AT);
                        ret = -1;
                        break;
                    }
                }
            }
            s->msg.len = len;
            s->msg.type = p[7];
            s->received = 0;
        }
        switch (fmt) {
            case 0:
                s->msg.timestamp = rd24(p + 1);
                s->delta = s->msg.timestamp;
                s->msg.stream_id = rd32le(p + 8);
                break;
            case 1:
            case 2:
                s->delta = rd24(p + 1);
                s->msg.timestamp += s->delta;
                break;
            default:
                if (s->received == 0) s->msg.timestamp += s->delta;
                break;
        }
        if (copy) memcpy(s->msg.payload + s->received, p + hsize, copy);
        s->received += copy;
        c->read_pos += hsize + copy;
        c->avail -= hsize + copy;
        if (s->received == s->msg.len) {
            s->msg.chunk_id = csid;
            s->received = 0;
            *out = &s->msg;
            break;
        }
    }
    compact(c);
    return ret;
}
