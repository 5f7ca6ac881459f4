/*
 * Turns a serial number into its binary id: it checks the parameters, requires a leading '1' and
 * decodes the other characters straight into the caller's buffer. A refusal is logged with the
 * serial number cut to 64 characters.
 */
#include "mdev_id/dev_id.h"

#include <string>

#include "mcore/basex.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("lib.mlib.mdev_id.dev_id")

namespace {

// The serial number need not end in a NUL: log lines show a bounded copy.
std::string shown(const char *sn, int64_t sn_len) {
    if (!sn) return "(null)";
    // A negative length shows as empty, since the cast would turn it into a huge size.
    return std::string(sn, sn_len > 0 ? static_cast<size_t>(sn_len > 64 ? 64 : sn_len) : 0);
}

}  // namespace

int64_t dev_id_from_sn(int64_t sn_len, const char *sn, int64_t buf_size, void *buf) {
    // A '1' and one more character carry only 5 bits, less than a byte, so 3 is the smallest
    // useful length.
    if (sn_len <= 2 || !sn || buf_size <= 0 || !buf) {
        MLOG_T(1,
               "err: dev_id_from_sn(sn_len[%ld], sn[%s], buf_size[%ld], buf[%p]) failed with invalid param. "
               "%s:%d\n",
               static_cast<long>(sn_len), shown(sn, sn_len).c_str(), static_cast<long>(buf_size), buf,
               MLOG_AT);
        return -1;
    }
    if (sn[0] != '1') {
        MLOG_T(1,
               "err: dev_id_from_sn(sn_len[%ld], sn[%s], buf_size[%ld], buf[%p]) invalid device serial no. "
               "%s:%d\n",
               static_cast<long>(sn_len), shown(sn, sn_len).c_str(), static_cast<long>(buf_size), buf,
               MLOG_AT);
        return -2;
    }
    // '1' is also a letter of the alphabet, so it must be skipped: "1abcdefgh" decodes 8
    // characters, 40 bits, into 5 bytes.
    const int64_t n = basex_decode(sn + 1, sn_len - 1, buf, buf_size, BASEX_ALPHABET_BASE32);
    if (n < 0) {
        MLOG_T(1,
               "err: dev_id_from_sn(sn_len[%ld], sn[%s], buf_size[%ld], buf[%p]) failed when "
               "korvel32A_encode(). "
               "%s:%d\n",
               static_cast<long>(sn_len), shown(sn, sn_len).c_str(), static_cast<long>(buf_size), buf,
               MLOG_AT);
        return -2;
    }
    return n;
}
