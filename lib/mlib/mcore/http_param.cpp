// Parameter lists: a line of name/value pairs (a URL query, the "-" form of the static
// request URL) split into a ring of decoded pairs.
#include <cstdlib>
#include <cstring>

#include "mcore/http.h"
#include "mcore/char_code.h"
#include "mcore/http_internal.h"
#include "mcore/printf_ex.h"

// http_param_add_line cuts a line at the separators its flag selects and passes each raw pair to
// http_param_add, which decodes it with http_param__unescape and links it at the end of the ring.
// The caller's list pointer is the first node, and null is the empty list. Each node and its two
// texts share one allocation, so texts found through http_param_get last until http_param_destroy.
// Nothing here locks, so callers sharing a list must take turns.
PRINTF_EX_MODULE("lib.mlib.mcore.http_param")

namespace {

using mcore_detail::hex_value;

// Folds ASCII letters only, whatever the locale; other bytes have to match exactly.
inline char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

// Output never outgrows input, so the one length check up front covers every write. "a%2Fb+c"
// turns 7 characters into the 5 of "a/b c". A failure may leave part of the result in buf.
int64_t http_param__unescape(const len_str *text, uint64_t buf_size, char *buf, char extra_escape) {
    if (!text || (text->len && !text->data) || !buf || text->len > buf_size) return -1;
    const char *s = text->data;
    const uint64_t n = text->len;
    uint64_t out = 0;
    for (uint64_t i = 0; i < n; ++i) {
        char c = s[i];
        if (c == '+') {
            buf[out++] = ' ';
        } else if (c == '%' || (extra_escape && c == extra_escape)) {
            // Counts the characters behind the sign; i < n keeps the subtraction from wrapping.
            // For "%4" that is 1, so the escape is cut short.
            if (n - i - 1 < 2) {
                if (MLOG_ON(1)) {
                    const printf_ex_text t = printf_ex_escaped_text(s + i, n - i);
                    MLOG(1, "err: data[%*.*s] not complete(%%xx). %s:%d\r\n", MLOG_TEXT(t), MLOG_AT);
                }
                return -1;
            }
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi < 0 || lo < 0) {
                if (MLOG_ON(1)) {
                    const printf_ex_text t = printf_ex_escaped_text(s + i, 3);
                    MLOG(1, "err: invalid number char data[%*.*s]. %s:%d\r\n", MLOG_TEXT(t), MLOG_AT);
                }
                return -1;
            }
            // "%2F" gives 2 * 16 + 15 = 47, a slash. "%00" is accepted, so callers must go by the
            // length and not by the first NUL.
            buf[out++] = static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            buf[out++] = c;
        }
    }
    if (out < buf_size) buf[out] = 0;
    return static_cast<int64_t>(out);
}

// Returns 0 both for a stored pair and for one skipped under kind 0; -1 is a bad argument or no
// memory, -2 a broken name, -4 a broken value. Linking comes last, so a failure leaves the list as
// it was.
int64_t http_param_add(http_param **list, uint64_t kind, const len_str *name, uint32_t value_mode,
                       const len_str *value) {
    if (!list || !name || !name->data || !name->len || (value && value->len && !value->data)) {
        MLOG(1, "err: add param failed. %s:%d\r\n", MLOG_AT);
        return -1;
    }
    len_str nm = *name;
    if (kind == 0) {
        // Routing pairs of the request URL carry "h", data pairs "d"; the rest is not ours.
        if (nm.len < 2) return 0;
        if (nm.data[0] == 'h')
            kind = 1;
        else if (nm.data[0] == 'd')
            kind = 2;
        else
            return 0;
        // Works on the copy nm, so the caller's name keeps its prefix: "duser" is stored as "user"
        // with kind 2.
        ++nm.data;
        --nm.len;
    }
    len_str val = value ? *value : len_str{0, nullptr};
    // Sized by the raw lengths plus a NUL each, which is enough because decoding can only shorten.
    const uint64_t size = sizeof(http_param) + nm.len + 1 + val.len + 1;
    auto *p = static_cast<http_param *>(std::malloc(size));
    if (!p) {
        MLOG(1, "err: malloc[%d] http-param failed. %s:%d\r\n", static_cast<int>(size), MLOG_AT);
        return -1;
    }
    char *nbuf = reinterpret_cast<char *>(p + 1);
    int64_t nl = http_param__unescape(&nm, nm.len + 1, nbuf, 0);
    if (nl < 0) {
        std::free(p);
        MLOG(1, "err: save http param name failed. %s:%d\r\n", MLOG_AT);
        return -2;
    }
    // The value follows the decoded name, not the raw one: "b%41" reserves 5 bytes but uses 3, and
    // the spare ones stay at the end of the block.
    char *vbuf = nbuf + nl + 1;
    int64_t vl;
    if (value_mode & http_param_raw) {
        if (val.len) std::memcpy(vbuf, val.data, val.len);
        vbuf[val.len] = 0;
        vl = static_cast<int64_t>(val.len);
    } else {
        vl = http_param__unescape(&val, val.len + 1, vbuf, (value_mode & http_param_underscore) ? '_' : 0);
        if (vl < 0) {
            std::free(p);
            MLOG(1, "err: save http param value failed. %s:%d\r\n", MLOG_AT);
            return -4;
        }
    }
    p->kind = kind;
    p->name = len_str{static_cast<uint64_t>(nl), nbuf};
    p->value = len_str{static_cast<uint64_t>(vl), vbuf};
    if (!*list) {
        p->next = p->prev = p;
        *list = p;
    } else {
        // first->prev is the last node. It must be read for p->prev and used to reach the old last
        // node before it is overwritten; *list stays put, which keeps the order of insertion.
        http_param *first = *list;
        p->next = first;
        p->prev = first->prev;
        first->prev->next = p;
        first->prev = p;
    }
    return 0;
}

// Stops at the first pair that fails and returns -2; pairs stored before it remain in the list.
int64_t http_param_add_line(http_param **list, const len_str *line, uint32_t flag) {
    if (!list || !line || !line->data || !line->len) {
        MLOG(1, "err: add param line failed with invalid param. %s:%d\r\n", MLOG_AT);
        return -1;
    }
    const uint64_t kind = flag & http_param_kind_mask;
    // Bits 3 and 4 choose the separators: 0x30 >> 3 is 6, and 6 & 3 is 2, the dash form. The value
    // 3 falls back to "&" and "=".
    const uint32_t seps = (flag >> 3) & 3;
    const char pair_sep = seps == 1 ? ';' : seps == 2 ? '-' : '&';
    // In the dash form both separators are equal, so names and values simply alternate and a name
    // without a value would take the next name as its value.
    const char value_sep = seps == 2 ? '-' : '=';
    const uint32_t mode = flag & (http_param_raw | http_param_underscore);
    const char *p = line->data, *end = p + line->len;
    while (p < end) {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
        if (p >= end) break;
        const char *ns = p;
        while (p < end && *p != value_sep && *p != pair_sep) ++p;
        len_str name{static_cast<uint64_t>(p - ns), const_cast<char *>(ns)};
        len_str value{0, nullptr};
        // Only the first value separator splits, so "b=c=d" has the value "c=d".
        if (p < end && *p == value_sep) {
            const char *vs = ++p;
            while (p < end && *p != pair_sep) ++p;
            value = len_str{static_cast<uint64_t>(p - vs), const_cast<char *>(vs)};
        }
        if (p < end) ++p;  // the pair separator
        // An empty name, as between the two signs of "&&", is passed over along with any value.
        if (name.len && http_param_add(list, kind, &name, mode, &value) < 0) {
            MLOG(1, "err: add param failed. %s:%d\r\n", MLOG_AT);
            return -2;
        }
    }
    return 0;
}

// Returns the first match in list order, ignoring ASCII case and the kind. The node still belongs
// to the list.
http_param *http_param_get(http_param *list, const len_str *name) {
    if (!list || !name || !name->data || !name->len) {
        MLOG(1, "err: get param with invalid param. %s:%d\r\n", MLOG_AT);
        return nullptr;
    }
    http_param *p = list;
    do {
        if (p->name.len == name->len) {
            uint64_t i = 0;
            while (i < name->len && lower(p->name.data[i]) == lower(name->data[i])) ++i;
            if (i == name->len) return p;
        }
        p = p->next;
    } while (p != list);
    return nullptr;
}

int64_t http_param_destroy(http_param *list) {
    if (!list) return 0;
    // Starts behind list so that list stays valid as the end mark of the loop, and frees it last.
    http_param *p = list->next;
    while (p != list) {
        http_param *n = p->next;
        std::free(p);
        p = n;
    }
    std::free(list);
    return 0;
}
