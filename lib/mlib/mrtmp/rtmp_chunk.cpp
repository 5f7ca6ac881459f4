#include "mrtmp/rtmp_internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "mcore/byte_order.h"
#include "mcore/hot.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("lib.mlib.mrtmp.rtmp_chunk")

namespace {

// Message header sizes of formats 0 to 3, after the basic header.
constexpr uint64_t msg_header_sizes[4] = {11, 7, 3, 0};

// Size of the basic header that carries a chunk stream id (2 to 65599).
uint64_t basic_header_size(uint64_t csid) {
    return csid < 64 ? 1 : csid < 320 ? 2 : 3;
}

// Writes the basic header of format fmt; returns its size.
uint64_t put_basic_header(uint8_t *p, unsigned fmt, uint64_t csid) {
    const auto f = static_cast<uint8_t>(fmt << 6);
    if (csid < 64) {
        p[0] = static_cast<uint8_t>(f | csid);
        return 1;
    }
    if (csid < 320) {
        p[0] = f;
        p[1] = static_cast<uint8_t>(csid - 64);
        return 2;
    }
    p[0] = static_cast<uint8_t>(f | 1);
    le_put16(p + 1, static_cast<uint16_t>(csid - 64));
    return 3;
}

// A record and its bytes are one allocation: the bytes follow the record.
bnode *new_bnode(uint64_t size) {
    auto *n = static_cast<bnode *>(malloc(sizeof(bnode) + size));
    if (!n) {
        MLOG_T(1, "err: rtmp__chunk_append_msg() failed when invoke malloc(%s(%d)). %s:%d\n", "bnode",
               static_cast<int>(sizeof(bnode) + size), MLOG_AT);
        return nullptr;
    }
    n->data = reinterpret_cast<uint8_t *>(n + 1);
    n->size = size;
    n->body = nullptr;
    n->prev = n->next = n;
    return n;
}

// Records that hold only a first header (their message's bytes shared) are all of one size:
// sent ones wait on the connection's spare chain for the next, up to a few.
constexpr uint64_t k_header_record_room = 24;  // a three-byte basic header, 11, an extended time stamp
constexpr uint64_t k_max_spare_records = 8;

bnode *new_header_bnode(rtmp_chunk *c, uint64_t size) {
    bnode *n = c->spare;
    if (n) {
        c->spare = n->next;
        --c->spare_counts;
        n->prev = n->next = n;
    } else if (!(n = new_bnode(k_header_record_room))) {
        return nullptr;
    }
    n->size = size;
    return n;
}

// A record taken off the queue: kept as a spare when it is a header record and room is left.
void drop_record(rtmp_chunk *c, bnode *n) {
    const bool header = n->body != nullptr;
    rtmp__shared_body_release(n->body);
    n->body = nullptr;
    if (header && c->spare_counts < k_max_spare_records) {
        n->next = c->spare;
        c->spare = n;
        ++c->spare_counts;
        return;
    }
    free(n);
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
        rtmp__shared_body_release(n->body);
        free(n);
        n = next;
    } while (n != head);
}

rtmp_chunk_stream *find_stream(rtmp_chunk *c, uint64_t csid) {
    if (csid < rtmp_direct_chunk_streams) return c->streams[csid];
    for (uint64_t i = 0; i < c->extra_counts; ++i)
        if (c->extra[i]->msg.chunk_id == csid) return c->extra[i];
    return nullptr;
}

rtmp_chunk_stream *add_stream(rtmp_chunk *c, uint64_t csid) {
    // A peer that opens chunk streams without end would make every lookup slower and hold
    // one payload buffer per stream.
    if (c->stream_counts >= rtmp_max_chunk_streams) {
        MLOG_T(1, "err: rtmp__chunk_get_msg() failed with more than %ld chunk streams (id[%ld]). %s:%d\n",
               static_cast<long>(rtmp_max_chunk_streams), static_cast<long>(csid), MLOG_AT);
        return nullptr;
    }
    if (csid >= rtmp_direct_chunk_streams && !c->extra) {
        c->extra =
            static_cast<rtmp_chunk_stream **>(calloc(rtmp_max_chunk_streams, sizeof(rtmp_chunk_stream *)));
        if (!c->extra) {
            MLOG_T(1, "err: rtmp__chunk_get_msg() failed when calloc(extra chunk streams). %s:%d\n", MLOG_AT);
            return nullptr;
        }
    }
    auto *s = static_cast<rtmp_chunk_stream *>(calloc(1, sizeof(rtmp_chunk_stream)));
    if (!s) {
        MLOG_T(1, "err: rtmp__chunk_get_msg() failed when calloc(rtmp_chunk_stream). %s:%d\n", MLOG_AT);
        return nullptr;
    }
    s->msg.chunk_id = csid;
    if (csid < rtmp_direct_chunk_streams)
        c->streams[csid] = s;
    else
        c->extra[c->extra_counts++] = s;
    ++c->stream_counts;
    return s;
}

void free_stream(rtmp_chunk_stream *s) {
    if (!s) return;
    free(s->msg.payload);
    free(s);
}

// Copies what is buffered of the current chunk's payload: 1 when that chunk is complete, 0
// when more is to come, -1 without memory. The payload buffer grows with what arrives, not
// with what the header announced: a peer gets no memory for bytes it never sends.
int take_payload(rtmp_chunk *c) {
    uint64_t n = c->avail < c->part_left ? c->avail : c->part_left;
    rtmp_chunk_stream *s = c->part;
    if (s->received + n > s->capacity) {
        uint64_t cap = s->capacity * 2 > 4096 ? s->capacity * 2 : 4096;
        if (cap < s->received + n) cap = s->received + n;
        if (cap > s->msg.len) cap = s->msg.len;
        auto *p = static_cast<uint8_t *>(realloc(s->msg.payload, cap));
        if (!p) {
            MLOG_T(1, "err: rtmp__chunk_get_msg() failed when realloc(%ld) payload. %s:%d\n",
                   static_cast<long>(cap), MLOG_AT);
            return -1;
        }
        s->msg.payload = p;
        s->capacity = cap;
    }
    if (n) memcpy(s->msg.payload + s->received, c->recv_buf + c->read_pos, n);
    s->received += n;
    c->read_pos += n;
    c->avail -= n;
    c->part_left -= n;
    return c->part_left == 0 ? 1 : 0;
}

}  // namespace

int rtmp__chunk_init(rtmp_chunk *c) {
    if (!c) return -1;
    c->recv_buf = static_cast<uint8_t *>(malloc(rtmp_recv_buf_size));
    if (!c->recv_buf) return -1;
    c->read_pos = c->avail = c->total_received = 0;
    memset(c->streams, 0, sizeof c->streams);
    c->extra = nullptr;
    c->extra_counts = c->stream_counts = 0;
    c->part = nullptr;
    c->part_left = 0;
    c->max_msg_len = rtmp_default_max_msg_len;
    c->read_chunk_size = c->write_chunk_size = rtmp_default_chunk_size;
    c->out_head = nullptr;
    c->out_counts = c->out_first_sent = 0;
    c->spare = nullptr;
    c->spare_counts = 0;
    c->window_size = c->since_ack = 0;
    c->queued = c->sent = 0;
    return 0;
}

int rtmp__chunk_free(rtmp_chunk *c) {
    if (!c) return -1;
    for (auto &s : c->streams) {
        free_stream(s);
        s = nullptr;
    }
    for (uint64_t i = 0; i < c->extra_counts; ++i) free_stream(c->extra[i]);
    free(c->extra);
    c->extra = nullptr;
    c->extra_counts = c->stream_counts = 0;
    c->part = nullptr;
    c->part_left = 0;
    ring_free(c->out_head);
    c->out_head = nullptr;
    c->out_counts = c->out_first_sent = 0;
    while (bnode *n = c->spare) {
        c->spare = n->next;
        free(n);
    }
    c->spare_counts = 0;
    free(c->recv_buf);
    c->recv_buf = nullptr;
    c->read_pos = c->avail = 0;
    return 0;
}

MLIB_HOT int rtmp__chunk_pop_front(rtmp_chunk *c) {
    if (!c || !c->out_head) return -1;
    bnode *n = c->out_head;
    if (n->next == n) {
        c->out_head = nullptr;
    } else {
        n->prev->next = n->next;
        n->next->prev = n->prev;
        c->out_head = n->next;
    }
    drop_record(c, n);
    --c->out_counts;
    c->out_first_sent = 0;
    return 0;
}

namespace {

// Calls fn(bytes, n) for the message bytes [off, off + n) of a message held as head then rest.
template <class F>
void message_bytes(const uint8_t *head, uint64_t head_len, const uint8_t *rest, uint64_t off, uint64_t n,
                   F &&fn) {
    if (off < head_len) {
        const uint64_t k = std::min(n, head_len - off);
        fn(head + off, k);
        off += k;
        n -= k;
    }
    if (n) fn(rest + (off - head_len), n);
}

// Walks the body of a message cut into chunks after its first header: fn(wire_offset, bytes, n)
// for each piece of message bytes, with the format 3 headers between the chunks left out.
template <class F>
void body_pieces(uint64_t len, uint64_t cs, uint64_t bh, const uint8_t *head, uint64_t head_len,
                 const uint8_t *rest, F &&fn) {
    uint64_t at = 0;
    for (uint64_t off = 0; off < len; off += cs) {
        if (off) at += bh;
        const uint64_t n = std::min(cs, len - off);
        message_bytes(head, head_len, rest, off, n, [&](const uint8_t *p, uint64_t k) {
            fn(at, p, k);
            at += k;
        });
    }
}

// Writes a message's bytes cut into chunks, after its first header: a format 3 header (with the
// extended time stamp, which every chunk repeats when the message has one) before each chunk but
// the first. Returns the end of what it wrote.
MLIB_HOT uint8_t *put_chunks(uint8_t *h, const rtmp_msg *msg, const uint8_t *head, uint64_t head_len,
                             uint64_t cs) {
    const auto ts = static_cast<uint32_t>(msg->timestamp);
    const bool ext = ts >= rtmp_ext_timestamp;
    for (uint64_t off = 0; off < msg->len; off += cs) {
        if (off) {
            h += put_basic_header(h, 3, msg->chunk_id);
            if (ext) {
                be_put32(h, ts);
                h += 4;
            }
        }
        message_bytes(head, head_len, msg->payload, off, std::min(cs, msg->len - off),
                      [&](const uint8_t *p, uint64_t k) {
                          memcpy(h, p, k);
                          h += k;
                      });
    }
    return h;
}

// Writes the format 0 header of a message (with its extended time stamp when it needs one);
// returns the end of what it wrote.
uint8_t *put_first_header(uint8_t *h, const rtmp_msg *msg) {
    const auto ts = static_cast<uint32_t>(msg->timestamp);
    const bool ext = ts >= rtmp_ext_timestamp;
    h += put_basic_header(h, 0, msg->chunk_id);
    be_put24(h, ext ? static_cast<uint32_t>(rtmp_ext_timestamp) : ts);
    be_put24(h + 3, static_cast<uint32_t>(msg->len));
    h[6] = static_cast<uint8_t>(msg->type);
    le_put32(h + 7, static_cast<uint32_t>(msg->stream_id));
    h += 11;
    if (ext) {
        be_put32(h, ts);
        h += 4;
    }
    return h;
}

// Whether a message held as head then payload can be cut into chunks; logs why not.
MLIB_HOT bool appendable(const rtmp_chunk *c, const rtmp_msg *msg, const uint8_t *head, uint64_t head_len) {
    if (!c || !msg || (msg->len > head_len && !msg->payload) || head_len > msg->len || (head_len && !head) ||
        c->write_chunk_size == 0) {
        MLOG_T(1, "err: rtmp__chunk_append_msg(chunk[%p], msg[%p]) failed with invalid param. %s:%d\n",
               static_cast<const void *>(c), static_cast<const void *>(msg), MLOG_AT);
        return false;
    }
    // The header has room for 24 bits of length; ids 0 and 1 select the longer basic headers.
    if (msg->len > rtmp_wire_max_msg_len || msg->chunk_id < 2 || msg->chunk_id > rtmp_max_chunk_stream_id) {
        MLOG_T(1,
               "err: rtmp__chunk_append_msg(chunk[%p], msg[%p{type:%ld, len:%ld, csid:%ld}]) failed with "
               "length or chunk stream id out of range. %s:%d\n",
               static_cast<const void *>(c), static_cast<const void *>(msg), static_cast<long>(msg->type),
               static_cast<long>(msg->len), static_cast<long>(msg->chunk_id), MLOG_AT);
        return false;
    }
    return true;
}

}  // namespace

int rtmp__chunk_append_msg(rtmp_chunk *c, const rtmp_msg *msg) {
    return rtmp__chunk_append_parts(c, msg, nullptr, 0);
}

int rtmp__chunk_append_parts(rtmp_chunk *c, const rtmp_msg *msg, const uint8_t *head, uint64_t head_len) {
    if (!appendable(c, msg, head, head_len)) return -1;
    const uint64_t cs = c->write_chunk_size;
    // From 0xFFFFFF on the time stamp travels in the 4-byte extended field, which every
    // format 3 chunk of the message repeats.
    const uint64_t ext_size = static_cast<uint32_t>(msg->timestamp) >= rtmp_ext_timestamp ? 4 : 0;
    const uint64_t bh = basic_header_size(msg->chunk_id);
    const uint64_t chunks = msg->len == 0 ? 1 : (msg->len + cs - 1) / cs;
    const uint64_t total = bh + 11 + ext_size + msg->len + (chunks - 1) * (bh + ext_size);
    // The whole message is one record: one allocation whatever the number of chunks.
    bnode *rec = new_bnode(total);
    if (!rec) return -1;
    put_chunks(put_first_header(rec->data, msg), msg, head, head_len, cs);
    c->out_head = ring_join(c->out_head, rec);
    c->out_counts += 1;
    c->queued += total;
    return 0;
}

void rtmp__shared_body_release(rtmp_shared_body *b) {
    if (b && b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) free(b);
}

MLIB_HOT int rtmp__chunk_append_shared(rtmp_chunk *c, const rtmp_msg *msg, const uint8_t *head,
                                       uint64_t head_len, rtmp_shared_body **cache, uint64_t rest_key) {
    if (!appendable(c, msg, head, head_len)) return -1;
    // Extended time stamps repeat in every chunk: such a message is nobody else's.
    if (!cache || msg->len == 0 || msg->timestamp >= rtmp_ext_timestamp)
        return rtmp__chunk_append_parts(c, msg, head, head_len);
    const uint64_t cs = c->write_chunk_size, csid = msg->chunk_id, len = msg->len;
    const uint8_t *rest = msg->payload;
    const uint64_t bh = basic_header_size(csid);
    const uint64_t chunks = (len + cs - 1) / cs;
    const uint64_t body_len = len + (chunks - 1) * bh;
    // Keyed rest bytes are known by their key, where they are and the head before them; others
    // by comparing them all.
    const bool keyed = rest_key && head_len <= sizeof(rtmp_shared_body::head);
    rtmp_shared_body *b = *cache;
    bool same = b && b->csid == csid && b->chunk_size == cs && b->msg_type == msg->type && b->msg_len == len;
    if (same && keyed && b->rest_key == rest_key && b->rest == rest && b->head_len == head_len) {
        for (uint64_t i = 0; i < head_len && same; ++i) same = b->head[i] == head[i];  // a few bytes
    } else if (same) {
        body_pieces(len, cs, bh, head, head_len, rest, [&](uint64_t at, const uint8_t *p, uint64_t n) {
            same = same && memcmp(b->data + at, p, n) == 0;
        });
    }
    if (!same) {
        auto *nb = static_cast<rtmp_shared_body *>(malloc(sizeof(rtmp_shared_body) + body_len));
        if (!nb) return rtmp__chunk_append_parts(c, msg, head, head_len);
        new (&nb->refs) std::atomic<uint64_t>(1);  // the cache's
        nb->csid = csid;
        nb->chunk_size = cs;
        nb->msg_type = msg->type;
        nb->msg_len = len;
        nb->rest_key = keyed ? rest_key : 0;
        nb->rest = rest;
        nb->head_len = keyed ? head_len : 0;
        if (keyed && head_len) memcpy(nb->head, head, head_len);
        nb->len = body_len;
        put_chunks(nb->data, msg, head, head_len, cs);
        rtmp__shared_body_release(*cache);
        *cache = b = nb;
    }
    bnode *rec = new_header_bnode(c, bh + 11);
    if (!rec) return -1;
    put_first_header(rec->data, msg);
    b->refs.fetch_add(1, std::memory_order_relaxed);
    rec->body = b;
    c->out_head = ring_join(c->out_head, rec);
    c->out_counts += 1;
    c->queued += bh + 11 + body_len;
    return 0;
}

MLIB_HOT int rtmp__chunk_get_msg(rtmp_chunk *c, rtmp_msg **out) {
    if (!c || !out) {
        MLOG_T(1, "err: rtmp__chunk_get_msg() failed with invalid param. %s:%d\n", MLOG_AT);
        return -1;
    }
    *out = nullptr;
    int ret = 0;
    for (;;) {
        if (c->part) {
            const int t = take_payload(c);
            if (t < 0) {
                ret = -1;
                break;
            }
            if (t == 0) break;  // the rest of this chunk has not arrived yet
            rtmp_chunk_stream *s = c->part;
            c->part = nullptr;
            if (s->received == s->msg.len) {
                s->received = 0;
                *out = &s->msg;
                break;
            }
            continue;
        }
        if (c->avail == 0) break;
        const uint8_t *p = c->recv_buf + c->read_pos;
        const unsigned fmt = p[0] >> 6;
        uint64_t csid = p[0] & 0x3F, bh = 1;
        if (csid == 0) {
            if (c->avail < 2) break;
            csid = 64 + p[1];
            bh = 2;
        } else if (csid == 1) {
            if (c->avail < 3) break;
            csid = 64 + le_get16(p + 1);
            bh = 3;
        }
        const uint64_t mh = msg_header_sizes[fmt];
        if (c->avail < bh + mh) break;
        rtmp_chunk_stream *s = find_stream(c, csid);
        if (!s && fmt >= 2) {
            // Formats 2 and 3 carry neither length nor type: they cannot open a chunk stream.
            MLOG_T(
                1,
                "err: rtmp__chunk_get_msg() failed with channel[%ld] = NULL and header format[%u]. %s:%d\n",
                static_cast<long>(csid), fmt, MLOG_AT);
            ret = -1;
            break;
        }
        const bool ext = fmt < 3 ? be_get24(p + bh) == rtmp_ext_timestamp : s->ext;
        const uint64_t hsize = bh + mh + (ext ? 4 : 0);
        if (c->avail < hsize) break;
        uint64_t len = 0;
        if (fmt <= 1) {
            len = be_get24(p + bh + 3);
            // Checked before anything is allocated: the length is the peer's word.
            if (len > c->max_msg_len) {
                MLOG_T(1,
                       "err: rtmp__chunk_get_msg() failed with message length[%ld] over limit[%ld]. %s:%d\n",
                       static_cast<long>(len), static_cast<long>(c->max_msg_len), MLOG_AT);
                ret = -1;
                break;
            }
        }
        if (!s && !(s = add_stream(c, csid))) {
            ret = -1;
            break;
        }
        if (fmt <= 1) {
            s->msg.len = len;
            s->msg.type = p[bh + 6];
            s->received = 0;  // a partial message on this chunk stream is dropped
        }
        const uint32_t field = fmt < 3 ? be_get24(p + bh) : 0;
        const uint32_t value = ext ? be_get32(p + bh + mh) : field;
        switch (fmt) {
            case 0:
                s->msg.timestamp = value;
                s->delta = value;
                s->msg.stream_id = le_get32(p + bh + 7);
                s->ext = ext;
                break;
            case 1:
            case 2:
                s->delta = value;
                s->msg.timestamp = (s->msg.timestamp + value) & 0xFFFFFFFF;
                s->ext = ext;
                break;
            default:
                if (s->received == 0) s->msg.timestamp = (s->msg.timestamp + s->delta) & 0xFFFFFFFF;
                break;
        }
        c->read_pos += hsize;
        c->avail -= hsize;
        const uint64_t missing = s->msg.len - s->received;
        c->part = s;
        c->part_left = missing < c->read_chunk_size ? missing : c->read_chunk_size;
    }
    if (c->avail == 0) {
        c->read_pos = 0;
    } else if (c->read_pos > rtmp_recv_compact_at) {
        memmove(c->recv_buf, c->recv_buf + c->read_pos, c->avail);
        c->read_pos = 0;
    }
    return ret;
}

int rtmp__chunk_append_raw(rtmp_chunk *c, const uint8_t *data, uint64_t len) {
    if (!c || !data || len == 0) return -1;
    bnode *rec = new_bnode(len);
    if (!rec) return -1;
    memcpy(rec->data, data, len);
    c->out_head = ring_join(c->out_head, rec);
    c->out_counts += 1;
    c->queued += len;
    return 0;
}
