#include "fmutp/fmutp_utils.h"

#include "mcore/byte_order.h"

void fmutp_sample_head(uint32_t flags, uint64_t time_stamp, uint64_t id,
                       uint8_t out[fmutp_sample_head_size]) {
    le_put32(out, flags & ~uint32_t(0xF8));
    le_put32(out + 4, 0);
    le_put64(out + 8, time_stamp);
    le_put64(out + 16, id);
}

int64_t fmutp_sample_parse(const uint8_t *msg, uint64_t len, fmutp_sample_view *out) {
    if (!msg || !out || len <= fmutp_sample_head_size) return -1;
    const uint64_t skip = fmutp_sample_head_size + 4 * uint64_t(msg[0] >> 3);
    if (skip >= len) return -1;
    out->flags = le_get32(msg);
    out->time_stamp = le_get64(msg + 8);
    out->id = le_get64(msg + 16);
    out->payload = msg + skip;
    out->size = len - skip;
    return 0;
}
