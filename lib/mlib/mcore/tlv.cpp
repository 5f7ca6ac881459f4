/*
 * Reads and builds items made of a type byte, a 32-bit big-endian length and the value. Parsing
 * copies no value bytes but points into the caller's buffer; building writes the header and either
 * appends a small integer to it or keeps a pointer to the caller's value.
 */
#include "mcore/tlv.h"

#include <cstring>

#include "mcore/byte_order.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("lib.mlib.mcore.tlv")

int64_t tlv_parse(const void *data, uint64_t data_len, tlv_info *info) {
    // The header takes 5 bytes; this check also keeps data_len - 5 below from wrapping.
    if (!data || !info || data_len < 5) {
        MLOG(1, "err: tlv_parse(data[%p], data_len[%ld], info[%p]) failed with invalid param. %s:%d", data,
             static_cast<long>(data_len), static_cast<void *>(info), MLOG_AT);
        return -1;
    }
    const auto *p = static_cast<const uint8_t *>(data);
    const uint64_t type = p[0];
    const uint64_t len = be_get32(p + 1);
    // In 64 bits: a stated length near 4 GiB must not wrap round to a small sum.
    if (len > data_len - 5) {
        MLOG(1,
             "err: tlv_parse(data[%p], data_len[%ld], info[%p]) failed with invalid data type[%ld] len[%ld]. "
             "%s:%d",
             data, static_cast<long>(data_len), static_cast<void *>(info), static_cast<long>(type),
             static_cast<long>(len), MLOG_AT);
        return -1;
    }
    // Bytes after the item are accepted: data_len 10 with len 2 leaves 3 unread.
    info->type = type;
    info->len = len;
    info->value = p + 5;
    // Stays 0 for other lengths, so check `len` before relying on it. Bytes 01 02 give 258.
    info->int_value = 0;
    if (len == 1 || len == 2 || len == 4)
        info->int_value = len == 1 ? p[5] : len == 2 ? be_get16(p + 5) : be_get32(p + 5);
    return 0;
}

int64_t tlv__build(uint64_t type, uint64_t len, const void *value, uint64_t flag, tlv_build_info *info) {
    if (!info || (!value && len) || len > 0xFFFFFFFFull) {
        MLOG(1,
             "err: tlv__build(type[%d], len[%ld], value[%p], flag[%ld], build_info[%p]) failed with invalid "
             "param. %s:%d\r\n",
             static_cast<int>(type & 0xff), static_cast<long>(len), value, static_cast<long>(flag),
             static_cast<void *>(info), MLOG_AT);
        return -1;
    }
    std::memset(info, 0, sizeof *info);
    // Only the low byte is kept: 0x101 is stored as 1.
    info->head[0] = static_cast<uint8_t>(type);
    be_put32(info->head + 1, static_cast<uint32_t>(len));
    info->head_len = 5;
    if (!len) return 0;
    if ((flag & TLV_FLAG_INT) && (len == 1 || len == 2 || len == 4)) {
        // The integer is in the machine's order; the item carries it big-endian.
        if (len == 1) {
            info->head[5] = *static_cast<const uint8_t *>(value);
        } else if (len == 2) {
            uint16_t h;
            // Copied bytewise, as `value` need not be aligned.
            std::memcpy(&h, value, 2);
            be_put16(info->head + 5, h);
        } else {
            uint32_t v;
            std::memcpy(&v, value, 4);
            be_put32(info->head + 5, v);
        }
        // The integer now counts as part of the head, up to 9 bytes, and `value` stays null.
        info->head_len = 5 + len;
        return 0;
    }
    // Not copied: the caller's bytes must outlive `info`.
    info->value_len = len;
    info->value = value;
    return 0;
}
