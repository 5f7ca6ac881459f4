/*
 * Converts RTMP control message payloads between structs and wire bytes, and hands command and
 * data trees to the AMF codec. Fixed-size encoders get an exactly sized heap buffer from one
 * shared allocator and fill it, while tree encoders leave the allocation to the codec. Decoders
 * check pointers and length before they read a byte. Every entry point returns 0 on success or -1
 * after logging.
 */
#include "mrtmp/rtmp_internal.h"

#include <cstdlib>

#include "mcore/byte_order.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("lib.mlib.mrtmp.rtmp_msg")

namespace {

// Writes the caller's pointer and length only once malloc has succeeded, so a failure leaves both
// untouched. The returned pointer is the same block as *buf; the caller owns it and releases it
// with free().
uint8_t *alloc_out(const char *fn, uint8_t **buf, uint64_t *len, uint64_t size) {
    if (!buf || !len) {
        MLOG_T(1, "err: %s() failed with invalid param. %s:%d\n", fn, MLOG_AT);
        return nullptr;
    }
    auto *b = static_cast<uint8_t *>(malloc(size));
    if (!b) {
        MLOG_T(1, "err: %s() failed when malloc(%ld). %s:%d\n", fn, static_cast<long>(size), MLOG_AT);
        return nullptr;
    }
    *buf = b;
    *len = size;
    return b;
}

// The value goes out most significant byte first: 4096 becomes 00 00 10 00.
int encode_u32(const char *fn, uint8_t **buf, uint64_t *len, uint32_t v) {
    uint8_t *b = alloc_out(fn, buf, len, 4);
    if (!b) return -1;
    be_put32(b, v);
    return 0;
}

// The length must be exactly 4, so a longer payload is refused too. On failure *out keeps its old
// value.
int decode_u32(const char *fn, const uint8_t *payload, uint64_t len, uint32_t *out) {
    if (!payload || !out || len != 4) {
        MLOG_T(1, "err: %s(payload[%p], len[%ld]) failed with need 4 bytes. %s:%d\n", fn,
               static_cast<const void *>(payload), static_cast<long>(len), MLOG_AT);
        return -1;
    }
    *out = be_get32(payload);
    return 0;
}

// Output is AMF0 whichever message type will carry it. A negative codec result is the only one
// treated as failure.
int encode_tree(const char *fn, uint8_t **buf, uint64_t *len, const amf_node *tree) {
    if (!buf || !len || !tree) {
        MLOG_T(1, "err: %s(tree[%p]) failed with invalid param. %s:%d\n", fn, static_cast<const void *>(tree),
               MLOG_AT);
        return -1;
    }
    if (amf0__tree2buf(tree, buf, len) < 0) {
        MLOG_T(1, "err: %s(tree[%p]) failed when amf0__tree2buf(). %s:%d\n", fn,
               static_cast<const void *>(tree), MLOG_AT);
        return -1;
    }
    return 0;
}

}  // namespace

int rtmp__encode_set_chunk_size(uint8_t **buf, uint64_t *len, uint32_t chunk_size) {
    return encode_u32("rtmp__encode_set_chunk_size", buf, len, chunk_size);
}

int rtmp__encode_acknowledgement(uint8_t **buf, uint64_t *len, uint32_t received) {
    return encode_u32("rtmp__encode_acknowledgement", buf, len, received);
}

int rtmp__msg_win_ack_size(uint8_t **buf, uint64_t *len, uint32_t window) {
    return encode_u32("rtmp__msg_win_ack_size", buf, len, window);
}

int rtmp__encode_user_ctrl_msg(uint8_t **buf, uint64_t *len, const rtmp_user_ctrl *uc) {
    if (!uc) {
        MLOG_T(1, "err: rtmp__encode_user_ctrl_msg() failed with invalid param. %s:%d\n", MLOG_AT);
        return -1;
    }
    // Only this event carries a second 32-bit field: 2 bytes of type plus 4 of data make 6, and
    // the buffer length brings it to 10.
    const bool with_buffer = uc->evt_type == rtmp_uc_set_buffer_length;
    // malloc does not clear the block, so the size here must match the bytes written below.
    uint8_t *b = alloc_out("rtmp__encode_user_ctrl_msg", buf, len, with_buffer ? 10 : 6);
    if (!b) return -1;
    be_put16(b, uc->evt_type);
    be_put32(b + 2, uc->evt_data);
    if (with_buffer) be_put32(b + 6, uc->buffer_len);
    return 0;
}

int rtmp__encode_set_peer_bw(uint8_t **buf, uint64_t *len, const rtmp_peer_bw *bw) {
    if (!bw) {
        MLOG_T(1, "err: rtmp__encode_set_peer_bw() failed with invalid param. %s:%d\n", MLOG_AT);
        return -1;
    }
    uint8_t *b = alloc_out("rtmp__encode_set_peer_bw", buf, len, 5);
    if (!b) return -1;
    be_put32(b, bw->window);
    b[4] = bw->limit_type;
    return 0;
}

// Same encoding as rtmp__encode_cmd; only the function name in the log differs, since the payload
// does not hold the message type.
int rtmp__encode_data(uint8_t **buf, uint64_t *len, const amf_node *tree) {
    return encode_tree("rtmp__encode_data", buf, len, tree);
}

int rtmp__encode_cmd(uint8_t **buf, uint64_t *len, const amf_node *tree) {
    return encode_tree("rtmp__encode_cmd", buf, len, tree);
}

int rtmp__msg_on_set_chunk_size(const uint8_t *payload, uint64_t len, uint32_t *chunk_size) {
    return decode_u32("rtmp__msg_on_set_chunk_size", payload, len, chunk_size);
}

int rtmp__decode_win_ack_size(const uint8_t *payload, uint64_t len, uint32_t *window) {
    return decode_u32("rtmp__decode_win_ack_size", payload, len, window);
}

int rtmp__decode_set_peer_bw(const uint8_t *payload, uint64_t len, rtmp_peer_bw *bw) {
    if (!payload || !bw || len != 5) {
        MLOG_T(1, "err: rtmp__decode_set_peer_bw(payload[%p], len[%ld]) failed with need 5 bytes. %s:%d\n",
               static_cast<const void *>(payload), static_cast<long>(len), MLOG_AT);
        return -1;
    }
    bw->window = be_get32(payload);
    bw->limit_type = payload[4];
    return 0;
}

int rtmp__decode_user_ctrl(const uint8_t *payload, uint64_t len, rtmp_user_ctrl *uc) {
    // Six bytes are required before the type is read, which also keeps len - 2 in the later log
    // from wrapping below zero.
    if (!payload || !uc || len < 6) {
        MLOG_T(1, "err: rtmp__decode_user_ctrl(payload[%p], len[%ld]) failed with invalid param. %s:%d\n",
               static_cast<const void *>(payload), static_cast<long>(len), MLOG_AT);
        return -1;
    }
    const uint16_t type = be_get16(payload);
    // Type 3 with 6 bytes fails, as does type 0 with 10. Unknown types pass if they have 6 bytes.
    const uint64_t want = type == rtmp_uc_set_buffer_length ? 10 : 6;
    if (len != want) {
        MLOG_T(1, "err: rtmp__decode_user_ctrl() evt_type[%d] meet error evt_data_len[%ld]. %s:%d\n",
               static_cast<int>(type), static_cast<long>(len - 2), MLOG_AT);
        return -1;
    }
    uc->evt_type = type;
    uc->evt_data = be_get32(payload + 2);
    // Set to 0 for other events, so a reused struct keeps no stale length.
    uc->buffer_len = want == 10 ? be_get32(payload + 6) : 0;
    return 0;
}

int rtmp__decode_cmd(const uint8_t *payload, uint64_t len, bool amf3, amf_node **tree) {
    // A null payload is accepted when len is 0; the codec then decides the result.
    if (!tree || (!payload && len)) {
        MLOG_T(1, "err: rtmp__decode_cmd() failed with invalid param. %s:%d\n", MLOG_AT);
        return -1;
    }
    *tree = amf3 ? amf3__buf2tree(payload, len) : amf0__buf2tree(payload, len);
    // Unlike the other decoders, a failed decode has already overwritten the output, leaving *tree
    // null.
    if (!*tree) {
        MLOG_T(1, "err: rtmp__decode_cmd(payload[%p], len[%ld], amf3[%d]) failed when decode. %s:%d\n",
               static_cast<const void *>(payload), static_cast<long>(len), amf3 ? 1 : 0, MLOG_AT);
        return -1;
    }
    return 0;
}
