/*
 * Receives an HTTP or RTSP message into a series of growing buffers and parses it in place as
 * bytes arrive. The caller gets room from http_msg_buf_prepare, fills it and reports the amount to
 * http_msg_append, which answers 1 for more needed, 0 for complete or a negative error. Header
 * lines come first and must fit the first buffer; then the plain or chunked body is packed without
 * gaps. The counts in recv_pos, parse_pos and content_end mark the received, consumed and decoded
 * bytes. Bytes behind a complete message wait until http_msg_create copies them into its
 * successor.
 */
#include "mcore/http.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "mcore/char_code.h"
#include "mcore/http_internal.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("lib.mlib.mcore.http")

namespace {

// Eight characters without a terminating zero, so it is compared by size and printed with a
// bounded format.
constexpr char http__tag[8] = {'h', 't', 't', 'p', ' ', ' ', ' ', ' '};
constexpr uint64_t buf0_size = http_msg_header_max;

bool http__valid(const http_msg *m) {
    return m && std::memcmp(m->tag, http__tag, sizeof(http__tag)) == 0;
}

// Buffer i holds 4096 << i bytes and is filled completely before buffer i + 1 is used, so a
// stream count alone tells the buffer and the offset.
inline void pos_of(uint64_t count, uint64_t *index, uint64_t *offset) {
    // The buffers before i hold 4096 * (2^i - 1) bytes together, so i is the position of the
    // highest set bit of count / 4096 + 1. Count 4095 gives q = 1, buffer 0, offset 4095; count
    // 4096 gives q = 2, buffer 1, offset 0; count 12288 gives q = 4, buffer 2, offset 0. A count
    // at a boundary thus names the next buffer, whether or not it has been allocated yet.
    uint64_t q = count / buf0_size + 1;
    uint64_t i = 63 - static_cast<uint64_t>(__builtin_clzll(q));
    *index = i;
    *offset = count - buf0_size * ((uint64_t{1} << i) - 1);
}

// The bytes before stream count `end` (end > 0) in their buffer: pointer behind the last one
// and how many there are.
inline char *back_span(http_msg *m, uint64_t end, uint64_t *avail) {
    uint64_t i, off;
    // Looks up the last byte rather than `end` itself, because an `end` on a boundary would
    // already belong to the next buffer.
    pos_of(end - 1, &i, &off);
    *avail = off + 1;
    return m->bufs[i].data + off + 1;
}

// A memmove over stream counts. The direction follows from the two positions: moving down copies
// from the front and moving up from the back, so an overlapping source is read before it is
// overwritten. Both ranges must lie in allocated buffers.
void move_counts(http_msg *m, uint64_t from, uint64_t to, uint64_t n) {
    if (!n || from == to) return;
    if (to < from) {
        while (n) {
            uint64_t a, b;
            char *s = http_msg__span(m, from, from + n, &a);
            char *d = http_msg__span(m, to, to + n, &b);
            // A step ends at whichever comes first: the end of the data, of the source buffer or
            // of the target buffer. The piece itself may overlap, hence memmove.
            uint64_t k = std::min({n, a, b});
            std::memmove(d, s, k);
            from += k;
            to += k;
            n -= k;
        }
    } else {
        // These ends are exclusive and walk downwards, with the pointers from back_span standing
        // just behind the bytes to copy.
        uint64_t fe = from + n, te = to + n;
        while (n) {
            uint64_t a, b;
            char *s = back_span(m, fe, &a);
            char *d = back_span(m, te, &b);
            uint64_t k = std::min({n, a, b});
            std::memmove(d - k, s - k, k);
            fe -= k;
            te -= k;
            n -= k;
        }
    }
}

inline bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

inline void trim(const char *&s, const char *&e) {
    while (s < e && is_blank(*s)) ++s;
    while (e > s && is_blank(e[-1])) --e;
}

// Maps a field name to the spelling of the name table: "Content-Length" becomes "content_length".
// Letters outside A to Z and all other bytes stay as they are.
inline char fold(char c) {
    if (c == '-') return '_';
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    return c;
}

// Compares without regard to ASCII case; `lower` must already be in lower case, and the caller
// must make sure that `s` has `n` bytes.
inline bool ieq_prefix(const char *s, const char *lower, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

using mcore_detail::hex_value;

struct http_msg_header_def {
    uint64_t id;
    uint64_t name_len;
    const char *name;
};

// Derives id, length and text from one token, so the name searched for is exactly the identifier
// behind ehmht_, underscores included.
#define HDEF(n) \
    { ehmht_##n, sizeof(#n) - 1, #n }
// The order must follow the ids: header_id returns the position in this array, and that number is
// used as the index into header_index.
const http_msg_header_def http_msg__header_defs[] = {
    HDEF(start_line),
    HDEF(cache_control),
    HDEF(connection),
    HDEF(date),
    HDEF(pragma),
    HDEF(trailer),
    HDEF(transfer_encoding),
    HDEF(upgrade),
    HDEF(via),
    HDEF(warning),
    HDEF(accept),
    HDEF(accept_charset),
    HDEF(accept_encoding),
    HDEF(accept_lanuage),
    HDEF(authorization),
    HDEF(expect),
    HDEF(from),
    HDEF(host),
    HDEF(if_match),
    HDEF(if_modified_since),
    HDEF(if_none_match),
    HDEF(if_range),
    HDEF(if_unmodified_since),
    HDEF(max_forwards),
    HDEF(proxy_authorization),
    HDEF(range),
    HDEF(referer),
    HDEF(te),
    HDEF(user_agent),
    HDEF(accpet_range),
    HDEF(age),
    HDEF(etag),
    HDEF(location),
    HDEF(proxy_authenticate),
    HDEF(retry_after),
    HDEF(server),
    HDEF(vary),
    HDEF(www_authenticate),
    HDEF(allow),
    HDEF(content_encoding),
    HDEF(content_language),
    HDEF(content_length),
    HDEF(content_location),
    HDEF(content_md5),
    HDEF(content_range),
    HDEF(content_type),
    HDEF(expires),
    HDEF(last_modified),
    HDEF(extension_header),
    HDEF(cookie),
    HDEF(set_cookie),
    HDEF(http_x_forwarded_for),
    HDEF(session),
    HDEF(transport),
    HDEF(rtp_info),
    HDEF(cseq),
    HDEF(public),
    HDEF(x_sessioncookie),
    HDEF(method),
    HDEF(params),
};
#undef HDEF
static_assert(sizeof(http_msg__header_defs) / sizeof(http_msg__header_defs[0]) == ehmht_max);

constexpr uint64_t header_buckets = 85;

// Hashes the folded bytes, so spellings that differ in case or in dash and underscore reach the
// same bucket.
inline uint64_t name_hash(const char *s, uint64_t n) {
    uint64_t h = 0;
    for (uint64_t i = 0; i < n; ++i) h = h * 31 + static_cast<unsigned char>(fold(s[i]));
    return h % header_buckets;
}

// The name index, built once (thread-safe static initialisation) before any parser uses it.
struct header_index_table {
    // First id of a bucket's chain, with -1 for an empty one; `next` continues the chain in the
    // same way.
    int16_t head[header_buckets];
    int16_t next[ehmht_max];
    header_index_table() {
        std::fill(std::begin(head), std::end(head), int16_t{-1});
        std::fill(std::begin(next), std::end(next), int16_t{-1});
        // Runs downwards and puts each id at the front, which leaves the chains in ascending
        // order.
        for (uint64_t i = ehmht_max; i-- > 1;) {  // the start line is never a field name
            const http_msg_header_def &d = http_msg__header_defs[i];
            if (d.id != i) {
                MLOG(
                    2,
                    "warn: the type[%s] value[%d != %ld], lost some type in http_msg__header_defs. %s:%d\r\n",
                    d.name, static_cast<int>(d.id), static_cast<long>(i), MLOG_AT);
            }
            uint64_t h = name_hash(d.name, d.name_len);
            next[i] = head[h];
            head[h] = static_cast<int16_t>(i);
        }
    }
};

int64_t header_id(const char *s, uint64_t n) {
    // Built on the first call. Names that share a bucket are told apart by length first and then
    // byte by byte; an unknown name ends the chain and gives -1.
    static const header_index_table idx;
    for (int16_t i = idx.head[name_hash(s, n)]; i >= 0; i = idx.next[i]) {
        const http_msg_header_def &d = http_msg__header_defs[i];
        if (d.name_len != n) continue;
        uint64_t k = 0;
        while (k < n && fold(s[k]) == d.name[k]) ++k;
        if (k == n) return i;
    }
    return -1;
}

inline len_str slice(const char *s, const char *e) {
    return len_str{static_cast<uint64_t>(e - s), const_cast<char *>(s)};
}

// Prints at most four characters of the tag, since the tag has no terminating zero; a null message
// prints as an empty string.
#define HMSG_FMT "hmsg[%p{%.4s}]"
#define HMSG_ARGS(m) static_cast<const void *>(m), (m) ? (m)->tag : ""

// Request target: leading part, extension and parameters.
void split_target(http_msg *m) {
    const char *t = m->url.data, *te = t + m->url.len;
    const char *last = nullptr;
    // Searches backwards for the last separator, because what follows it decides the form of the
    // target.
    for (const char *p = te; p > t; --p)
        if (p[-1] == '/' || p[-1] == '\\' || p[-1] == '?') {
            last = p - 1;
            break;
        }
    const char *lead_end = te;
    const char *params = nullptr;
    // "/live/a.flv?x=1" takes this branch: the parameters are "?x=1" with the question mark
    // included, the extension is ".flv" with its dot, and the path is "/live/a".
    if (last && *last == '?') {
        params = last;
        lead_end = last;
    } else if (last && last + 1 < te && last[1] == '-') {
        // The static request form: ".../type/-name-value-...".
        params = last + 1;
        lead_end = last;
    }
    m->ext = nullptr;
    m->ext_len = 0;
    m->params = params ? slice(params, te) : len_str{0, nullptr};
    if (params && *params == '?') {
        while (lead_end > t && (lead_end[-1] == '/' || lead_end[-1] == '\\')) --lead_end;
        // Stops at a separator as well as at a dot, so a dot in a directory name is not taken for
        // an extension.
        const char *p = lead_end;
        while (p > t && p[-1] != '.' && p[-1] != '/' && p[-1] != '\\') --p;
        if (p > t && p[-1] == '.') {
            m->ext = const_cast<char *>(p - 1);
            m->ext_len = static_cast<uint64_t>(lead_end - (p - 1));
            lead_end = p - 1;
        }
    } else {
        // In the static form the search starts within the parameters, so that an extension at the
        // end can be cut off them. A plain "/a/b.flv" gives the path "/a/b" and the extension
        // ".flv".
        const char *from = params ? params : t;
        const char *p = te;
        while (p > from && p[-1] != '.' && p[-1] != '/' && p[-1] != '\\') --p;
        if (p > from && p[-1] == '.') {
            m->ext = const_cast<char *>(p - 1);
            m->ext_len = static_cast<uint64_t>(te - (p - 1));
            if (params) m->params.len = static_cast<uint64_t>((p - 1) - params);
            lead_end = p - 1;
        }
    }
    m->path = slice(t, lead_end);
}

// Splits "GET /a HTTP/1.1" at its blanks into method, url and version; the slices point into the
// receive buffer. The range must already be trimmed. A request without a version is refused,
// because the version slice is then empty.
int64_t parse_req_start_line(http_msg *m, const char *s, const char *e) {
    const char *p = s;
    while (p < e && !is_blank(*p)) ++p;
    m->method = slice(s, p);
    if (m->method.len <= 1) {
        if (MLOG_ON(2)) {
            const printf_ex_text t = printf_ex_escaped_text(m->method.data, m->method.len);
            MLOG(2, "warn: http_msg__parse_req_start_line(" HMSG_FMT ") invalid method[%*.*s] now. %s:%d\r\n",
                 HMSG_ARGS(m), MLOG_TEXT(t), MLOG_AT);
        }
        return -1;
    }
    while (p < e && is_blank(*p)) ++p;
    const char *u = p;
    while (p < e && !is_blank(*p)) ++p;
    m->url = slice(u, p);
    while (p < e && is_blank(*p)) ++p;
    m->version = slice(p, e);
    const char *v = m->version.data;
    // The length test comes first so that the bytes up to v[5] exist; the shortest accepted
    // version has 8 characters, such as "HTTP/1.1".
    if (m->version.len <= 7 || !(ieq_prefix(v, "http", 4) || ieq_prefix(v, "rtsp", 4)) || v[4] != '/' ||
        v[5] < '0' || v[5] > '9') {
        if (MLOG_ON(2)) {
            const printf_ex_text t = printf_ex_escaped_text(m->version.data, m->version.len);
            MLOG(2,
                 "warn: http_msg__parse_req_start_line(" HMSG_FMT
                 ") invalid http-version[%*.*s] now. %s:%d\r\n",
                 HMSG_ARGS(m), MLOG_TEXT(t), MLOG_AT);
        }
        return -1;
    }
    split_target(m);
    return 0;
}

// A response reuses the request members: for "HTTP/1.1 200 OK" method holds "HTTP/1.1", path holds
// "200", ext_len holds the number 200 and url holds "OK". Code that reads these members must look
// at is_response first.
int64_t parse_rsp_start_line(http_msg *m, const char *s, const char *e) {
    const char *p = s;
    while (p < e && !is_blank(*p)) ++p;
    m->method = slice(s, p);
    while (p < e && is_blank(*p)) ++p;
    const char *d = p;
    while (p < e && !is_blank(*p)) ++p;
    m->path = slice(d, p);
    uint64_t status = 0;
    bool ok = m->path.len == 3;
    // Digits are read only when the text has exactly three characters, so the loop cannot run past
    // it; "200" builds up as 2, 20, 200.
    for (uint64_t i = 0; ok && i < 3; ++i) {
        if (d[i] < '0' || d[i] > '9')
            ok = false;
        else
            status = status * 10 + static_cast<uint64_t>(d[i] - '0');
    }
    if (!ok || status < 100 || status > 600) {
        if (MLOG_ON(1)) {
            const printf_ex_text t = printf_ex_escaped_text(m->path.data, m->path.len);
            MLOG(1, "err: http_msg__parse_rsp_start_line(" HMSG_FMT ") invalid status[%*.*s]. %s:%d\r\n",
                 HMSG_ARGS(m), MLOG_TEXT(t), MLOG_AT);
        }
        return -1;
    }
    m->ext_len = status;
    if (p < e) ++p;  // one blank or tab
    // The caller has trimmed the line, so a status with nothing but blanks behind it ends here and
    // is refused.
    if (p >= e) {
        MLOG(1, "err: http_msg__parse_rsp_start_line(" HMSG_FMT ") missing response reason. %s:%d\r\n",
             HMSG_ARGS(m), MLOG_AT);
        return -1;
    }
    m->url = slice(p, e);
    return 0;
}

// Lines of the header inside the first buffer: 1 more needed, 0 done, negative on error.
int64_t http_msg__parse_header(http_msg *m) {
    char *b = m->bufs[0].data;
    const uint64_t end = std::min(m->recv_pos.count, buf0_size);
    // Once the first buffer is full, a line without an end can no longer be completed, and waiting
    // turns into HTTP_ERR_HEADER_SIZE.
    const bool full = m->recv_pos.count >= buf0_size;
    uint64_t pos = m->parse_pos.count;
    int64_t r = 1;
#define HDR_FMT "err: http_msg__parse_header(" HMSG_FMT ", data[%p], data_len[%ld], parse_pos[%p]) "
#define HDR_ARGS HMSG_ARGS(m), static_cast<void *>(b), static_cast<long>(end), static_cast<void *>(b + pos)
    for (;;) {
        const char *lf = static_cast<const char *>(std::memchr(b + pos, '\n', end - pos));
        if (!lf) {
            r = full ? int64_t(HTTP_ERR_HEADER_SIZE) : 1;
            break;
        }
        uint64_t le = static_cast<uint64_t>(lf - b);
        uint64_t next = le + 1;
        // No slot used yet means that the start line is still to come.
        if (m->field_counts == 0) {
            const char *s = b + pos, *e = b + le;
            if (e > s && e[-1] == '\r') --e;
            trim(s, e);
            if (e - s <= 5) {
                if (MLOG_ON(1)) {
                    const printf_ex_text t = printf_ex_escaped_text(s, static_cast<uint64_t>(e - s));
                    MLOG(1, HDR_FMT "failed with invalid header-first-line[%*.*s]. %s:%d\r\n", HDR_ARGS,
                         MLOG_TEXT(t), MLOG_AT);
                }
                r = HTTP_ERR_MALFORMED;
                break;
            }
            m->start_line = slice(s, e);
            // Slot 0 belongs to the start line, so real fields begin at 1 and a 0 in header_index
            // can mean that a field is absent.
            m->fields[0].name = len_str{0, nullptr};
            m->fields[0].value = m->start_line;
            m->field_counts = 1;
            // A line that begins with a protocol name, a slash and a digit is a status line;
            // anything else is tried as a request. The length test protects the reads up to s[5].
            if (e - s > 7 &&
                (std::memcmp(s, "HTTP", 4) == 0 || std::memcmp(s, "http", 4) == 0 ||
                 std::memcmp(s, "RTSP", 4) == 0 || std::memcmp(s, "rtsp", 4) == 0) &&
                s[4] == '/' && s[5] >= '0' && s[5] <= '9') {
                m->is_response = 1;
                if (parse_rsp_start_line(m, s, e) < 0) {
                    MLOG(1, HDR_FMT "failed http_msg__parse_rsp_start_line(). %s:%d\r\n", HDR_ARGS, MLOG_AT);
                    r = HTTP_ERR_MALFORMED;
                    break;
                }
            } else if (parse_req_start_line(m, s, e) < 0) {
                MLOG(1, HDR_FMT "failed http_parse_req_start_line(). %s:%d\r\n", HDR_ARGS, MLOG_AT);
                r = HTTP_ERR_MALFORMED;
                break;
            }
            pos = next;
            continue;
        }
        // An empty line, with or without a carriage return, ends the header; parse_pos then stands
        // on the first byte of the body.
        if (le == pos || (le == pos + 1 && b[pos] == '\r')) {
            m->header_done = 1;
            pos = next;
            r = 0;
            break;
        }
        // A line feed followed by a blank or tab continues the field: the next byte decides.
        bool wait = false;
        for (;;) {
            // The field cannot be stored yet, since a blank as the next byte would make it longer.
            // Even a complete last line therefore waits until one more byte is there.
            if (next >= end) {
                wait = true;
                break;
            }
            if (!is_blank(b[next])) break;
            const char *lf2 = static_cast<const char *>(std::memchr(b + next, '\n', end - next));
            if (!lf2) {
                wait = true;
                break;
            }
            // Extends the field over the continuation line. As nothing is copied, the value keeps
            // the line break and the blanks inside it.
            le = static_cast<uint64_t>(lf2 - b);
            next = le + 1;
        }
        if (wait) {
            r = full ? int64_t(HTTP_ERR_HEADER_SIZE) : 1;
            break;
        }
        const char *s = b + pos, *e = b + le;
        if (e > s && e[-1] == '\r') --e;
        if (const char *colon = static_cast<const char *>(std::memchr(s, ':', static_cast<size_t>(e - s)))) {
            const char *ns = s, *ne = colon, *vs = colon + 1, *ve = e;
            trim(ns, ne);
            trim(vs, ve);
            // Lines without a colon, and fields with an empty name or value, are passed over
            // without an error and take no slot.
            if (ne > ns && ve > vs) {
                if (m->field_counts >= http_msg_max_fields) {
                    MLOG(1, HDR_FMT "failed with field_counts[%ld >= max(%ld)] overflow. %s:%d\r\n", HDR_ARGS,
                         static_cast<long>(m->field_counts), static_cast<long>(http_msg_max_fields), MLOG_AT);
                    r = HTTP_ERR_MALFORMED;
                    break;
                }
                http_msg_field &f = m->fields[m->field_counts];
                f.name = slice(ns, ne);
                f.value = slice(vs, ve);
                int64_t id = header_id(ns, static_cast<uint64_t>(ne - ns));
                // Known names are indexed by id. When a name is repeated, all its occurrences stay
                // in `fields` but the index points to the last. Unknown names give -1 and can be
                // found only by walking `fields`.
                if (id > 0) m->header_index[id] = m->field_counts;
                ++m->field_counts;
            }
        }
        pos = next;
    }
    // Stored on the way out of every branch, so that finished lines are not parsed twice.
    http_msg__pos_set(&m->parse_pos, pos);
    if (r == 0) {
        // Without the field the length stays unknown, which later code distinguishes from a length
        // of 0.
        m->content_length = http_msg_unknown_length;
        if (uint64_t i = m->header_index[ehmht_content_length]) {
            const len_str &v = m->fields[i].value;
            uint64_t n = 0;
            bool ok = v.len > 0;
            for (uint64_t k = 0; ok && k < v.len; ++k) {
                char c = v.data[k];
                // Refuse what would overflow or reach the unknown-length marker: a length the
                // peer and this parser read differently lets a second request hide in a body.
                if (c < '0' || c > '9' ||
                    (n = n * 10 + static_cast<uint64_t>(c - '0')) >= http_msg_unknown_length)
                    ok = false;
            }
            if (!ok) {
                if (MLOG_ON(1)) {
                    const printf_ex_text t = printf_ex_escaped_text(v.data, v.len);
                    MLOG(1, HDR_FMT "failed with invalid content-length[%*.*s]. %s:%d\r\n", HDR_ARGS,
                         MLOG_TEXT(t), MLOG_AT);
                }
                return HTTP_ERR_MALFORMED;
            }
            m->content_length = n;
        }
    }
    return r;
#undef HDR_FMT
#undef HDR_ARGS
}

// Completes the header and prepares the body state. It passes on 1 while lines are missing; with 0
// the transfer form is settled and the body starts out empty at parse_pos.
int64_t http_msg__append_header(http_msg *m) {
    int64_t r = http_msg__parse_header(m);
    if (r == HTTP_ERR_MALFORMED) {
        MLOG(1, "err: http_msg__append_header(" HMSG_FMT ") when http_parse_header(). %s:%d\r\n",
             HMSG_ARGS(m), MLOG_AT);
        return r;
    }
    if (r == HTTP_ERR_HEADER_SIZE) {
        MLOG(1, "err: http_msg__append_header(" HMSG_FMT ") header over flow 4k. %s:%d\r\n", HMSG_ARGS(m),
             MLOG_AT);
        return r;
    }
    if (r != 0) return r;
    if (uint64_t i = m->header_index[ehmht_transfer_encoding]) {
        const len_str &v = m->fields[i].value;
        // The whole value has to be "chunked" in any case; a list such as "gzip, chunked" is
        // refused, as no other coding is handled here.
        if (v.len != 7 || !ieq_prefix(v.data, "chunked", 7)) {
            if (MLOG_ON(1)) {
                const printf_ex_text t = printf_ex_escaped_text(v.data, v.len);
                MLOG(1,
                     "err: http_msg__append_header(" HMSG_FMT
                     ") with unknown transfer-encoding[%*.*s]. %s:%d\r\n",
                     HMSG_ARGS(m), MLOG_TEXT(t), MLOG_AT);
            }
            return HTTP_ERR_CODING;
        }
        m->chunked_status = chunk_size;
        // Replaces a Content-Length that may have come along, so the chunk sizes alone decide
        // where the body ends.
        m->content_length = http_msg_unknown_length;  // known once the last chunk has come
    }
    // Both ends of the body begin where the header stops; chunked_decode then advances
    // content_end.
    m->content_start = m->parse_pos;
    m->content_end = m->parse_pos;
    // Comes after the content positions and the length have been set.
    if (m->fx.enabled && http_msg__x_file_exchange_active(m) < 0) {
        MLOG(1, "err: http_msg__append_header(" HMSG_FMT ") failed when file_exchange.active. %s:%d\r\n",
             HMSG_ARGS(m), MLOG_AT);
        return HTTP_ERR_FILE;
    }
    return 0;
}

// The transfer step: plain or chunked transfer of the received bytes into the body (decoded
// in place, the body end never passes the parse position). 0, or -3 for a bad chunk size.
int64_t http_msg__chunked_decode(http_msg *m) {
    uint64_t src = m->parse_pos.count;
    const uint64_t end = m->recv_pos.count;
    uint64_t dst = m->content_end.count;
    // The packed body may never overtake the unread input, or the moves below would overwrite
    // bytes that are still to be parsed.
    if (dst > src) {
        MLOG(1,
             "err: http_msg__append_transfer(" HMSG_FMT
             ") http_msg__move_data() from[%ld:%ld|%ld] to [%ld:%ld|%ld]. %s:%d\r\n",
             HMSG_ARGS(m), static_cast<long>(m->parse_pos.index), static_cast<long>(m->parse_pos.offset),
             static_cast<long>(src), static_cast<long>(m->content_end.index),
             static_cast<long>(m->content_end.offset), static_cast<long>(dst), MLOG_AT);
        return -1;
    }
    int64_t r = 0;
    if (m->chunked_status == chunk_off) {
        uint64_t take = end - src;
        // Takes no more than the body still lacks. With a length of 5 and 50 bytes behind the
        // header, 5 are taken and 45 stay behind parse_pos for the next message. With an unknown
        // length everything is taken and `complete` stays unset.
        if (m->content_length != http_msg_unknown_length)
            take = std::min(take, m->content_length - m->content_recv);
        move_counts(m, src, dst, take);
        src += take;
        dst += take;
        m->content_recv += take;
        if (m->content_length != http_msg_unknown_length && m->content_recv == m->content_length)
            m->complete = 1;
    } else {
        // Walks the input buffer by buffer while the state lives in the message, so a chunk may be
        // split anywhere between calls or buffers. "5\\r\\nhello\\r\\n0\\r\\n\\r\\n" runs through
        // size, size line, data, data end, size, size line, after last and final line feed to
        // done, leaving "hello".
        while (src < end && m->chunked_status != chunk_done && r == 0) {
            uint64_t n;
            char *p = http_msg__span(m, src, end, &n);
            uint64_t i = 0;  // bytes of this span consumed
            while (i < n && m->chunked_status != chunk_done && r == 0) {
                switch (m->chunked_status) {
                    case chunk_size: {
                        // Adds up hex digits across calls: "1a" gives 1, then 1 * 16 + 10 = 26.
                        // When the span ends within the number, the state stays and the next span
                        // continues it.
                        for (; i < n; ++i) {
                            int v = hex_value(p[i]);
                            if (v < 0) break;
                            m->chunked_size = m->chunked_size * 16 + static_cast<uint64_t>(v);
                            ++m->chunked_digits;
                            if (m->chunked_size >= http_msg_unknown_length) break;
                        }
                        // A byte that is not a digit is an error only when no digit came before
                        // it; otherwise it starts the rest of the size line.
                        if (m->chunked_size >= http_msg_unknown_length || (i < n && !m->chunked_digits)) {
                            MLOG(1,
                                 "err: http_msg__append_transfer(" HMSG_FMT ") invalid chunk size. %s:%d\r\n",
                                 HMSG_ARGS(m), MLOG_AT);
                            r = HTTP_ERR_MALFORMED;
                        } else if (i < n) {
                            m->chunked_status = chunk_size_line;
                        }
                        break;
                    }
                    case chunk_size_line:
                    case chunk_data_end:
                    case chunk_trailer:
                    case chunk_final_lf: {
                        // These four states skip to the next line feed and differ only in what
                        // follows. Text after a chunk size is passed over this way.
                        const char *lf = static_cast<const char *>(std::memchr(p + i, '\n', n - i));
                        if (!lf) {
                            i = n;
                            break;
                        }
                        i = static_cast<uint64_t>(lf - p) + 1;
                        switch (m->chunked_status) {
                            case chunk_size_line:
                                // Size 0 marks the last chunk, after which trailer lines or the
                                // closing empty line follow.
                                m->chunked_status = m->chunked_size ? chunk_data : chunk_after_last;
                                break;
                            case chunk_data_end:
                                m->chunked_status = chunk_size;
                                // All three counters restart together; a leftover digit count
                                // would let an empty size line pass as a number.
                                m->chunked_size = m->chucked_len = m->chunked_digits = 0;
                                break;
                            case chunk_trailer:
                                m->chunked_status = chunk_after_last;
                                break;
                            default:  // chunk_final_lf
                                m->chunked_status = chunk_done;
                                break;
                        }
                        break;
                    }
                    case chunk_data: {  // moved down to the end of the decoded body
                        // Limited by this span and by what the chunk still lacks, so a chunk
                        // crossing a buffer boundary is moved in several steps.
                        uint64_t take = std::min(n - i, m->chunked_size - m->chucked_len);
                        move_counts(m, src + i, dst, take);
                        i += take;
                        dst += take;
                        m->chucked_len += take;
                        m->content_recv += take;
                        if (m->chucked_len == m->chunked_size) m->chunked_status = chunk_data_end;
                        break;
                    }
                    case chunk_after_last:
                        // The byte is only looked at, not consumed, so the next state finds the
                        // line feed whether or not a carriage return precedes it.
                        if (p[i] == '\r' || p[i] == '\n') {
                            m->chunked_status = chunk_final_lf;
                        } else {
                            MLOG(2,
                                 "warn: http_msg__chunked_decode() entity after chunked data be ignore. "
                                 "%s:%d\r\n",
                                 MLOG_AT);
                            // A trailer line is skipped up to its line feed and the state returns
                            // to chunk_after_last, so any number of them may follow.
                            m->chunked_status = chunk_trailer;
                        }
                        break;
                    default:
                        MLOG(1,
                             "err: http_msg__chunked_decode(src[%p{%p}], src_len[%ld], dst[%p{%p}], "
                             "dst_len[%ld], "
                             "chunked_status[%p{%ld}], chunked_size[%p{%ld}], chucked_len[%p{%ld}]) failed "
                             "with "
                             "invalid chunked decode status. %s:%d\r\n",
                             static_cast<void *>(&m->parse_pos), static_cast<void *>(p), static_cast<long>(n),
                             static_cast<void *>(&m->content_end), static_cast<void *>(nullptr),
                             static_cast<long>(dst), static_cast<void *>(&m->chunked_status),
                             static_cast<long>(m->chunked_status), static_cast<void *>(&m->chunked_size),
                             static_cast<long>(m->chunked_size), static_cast<void *>(&m->chucked_len),
                             static_cast<long>(m->chucked_len), MLOG_AT);
                        MLOG(1,
                             "err: http_msg__append_transfer(" HMSG_FMT
                             ") when http_msg__chunked_decode(). %s:%d\r\n",
                             HMSG_ARGS(m), MLOG_AT);
                        r = -1;
                        break;
                }
            }
            // Advanced only after the span is done, because the moves above compute their source
            // as src + i.
            src += i;
        }
        if (m->chunked_status == chunk_done) {
            m->complete = 1;
            // The decoded size becomes the length, so a finished chunked message looks like one
            // that had announced it.
            m->content_length = m->content_recv;
        }
    }
    http_msg__pos_set(&m->parse_pos, src);
    http_msg__pos_set(&m->content_end, dst);
    return r;
}

// For a response the protocol version is in `method`, which is why the test reads that member.
inline bool is_rtsp_response(const http_msg *m) {
    return m->is_response && m->method.len >= 4 && ieq_prefix(m->method.data, "rtsp", 4);
}

}  // namespace

void http_msg__pos_set(http_msg_pos *pos, uint64_t count) {
    pos->count = count;
    pos_of(count, &pos->index, &pos->offset);
}

// Longest contiguous piece of [from, to) starting at `from`. The caller loops and advances by the
// returned length. `from` must be below `to` and lie in an allocated buffer.
char *http_msg__span(http_msg *m, uint64_t from, uint64_t to, uint64_t *len) {
    uint64_t i, off;
    pos_of(from, &i, &off);
    *len = std::min(to - from, m->bufs[i].size - off);
    return m->bufs[i].data + off;
}

// Makes sure that `min_size` bytes can follow the received ones and returns all the free bytes,
// which may be spread over several buffers. It does not move recv_pos.
int64_t http_msg__buf_prepare(http_msg *m, uint64_t min_size) {
    uint64_t allocated = 0;
    while (allocated < http_msg_max_bufs && m->bufs[allocated].data) ++allocated;
    if (allocated == http_msg_max_bufs && m->recv_pos.count >= m->capacity && min_size) {
        MLOG(1,
             "err: http_msg__buf_prepare(" HMSG_FMT
             ", min_size[%ld]) failed with recv_index[%ld] overflow. %s:%d\r\n",
             HMSG_ARGS(m), static_cast<long>(min_size), static_cast<long>(m->recv_pos.index), MLOG_AT);
        return HTTP_BUF_ERR_FULL;
    }
    uint64_t free_bytes = m->capacity - m->recv_pos.count;
    // Adds buffers until the request fits. With 4000 bytes received and 10000 wanted, 96 are free;
    // buffer 1 brings that to 8288 and buffer 2 to 24672. Buffers added before a failure stay with
    // the message and are used later.
    while (free_bytes < min_size) {
        if (allocated == http_msg_max_bufs) {
            MLOG(1,
                 "err: http_msg__buf_prepare(" HMSG_FMT
                 ", min_size[%ld]) failed with recv_index[%ld] overflow "
                 "remained max[%ld]bytes. %s:%d\r\n",
                 HMSG_ARGS(m), static_cast<long>(min_size), static_cast<long>(m->recv_pos.index),
                 static_cast<long>(free_bytes), MLOG_AT);
            return HTTP_BUF_ERR_TOO_SMALL;
        }
        uint64_t size = buf0_size << allocated;
        char *d = static_cast<char *>(std::malloc(size));
        if (!d) {
            MLOG(1,
                 "err: http_msg__buf_prepare(" HMSG_FMT
                 ", min_size[%ld]) failed when buf[%ld] malloc(%ld). %s:%d\r\n",
                 HMSG_ARGS(m), static_cast<long>(min_size), static_cast<long>(allocated),
                 static_cast<long>(size), MLOG_AT);
            return HTTP_BUF_ERR_MEMORY;
        }
        m->bufs[allocated].data = d;
        m->bufs[allocated].size = size;
        m->capacity += size;
        free_bytes += size;
        ++allocated;
    }
    return static_cast<int64_t>(free_bytes);
}

char *http_msg_buf_prepare(http_msg *m, uint64_t *size) {
    if (!http__valid(m) || !size) {
        MLOG(1, "err: http_msg_buf_prepare(" HMSG_FMT ", size[%p]) failed with invalid param. %s:%d\r\n",
             HMSG_ARGS(http__valid(m) ? m : nullptr), static_cast<void *>(size), MLOG_AT);
        return nullptr;
    }
    // One free byte is enough: the function hands out what is left of the current buffer, so the
    // caller must respect `size` and call again for more.
    if (http_msg__buf_prepare(m, 1) < 0) {
        MLOG(1,
             "err: http_msg_buf_prepare(" HMSG_FMT
             ", size[%p]) failed when http_msg__buf_prepare(). %s:%d\r\n",
             HMSG_ARGS(m), static_cast<void *>(size), MLOG_AT);
        return nullptr;
    }
    http_msg_pos &r = m->recv_pos;
    // http_msg_append only adds to the offset, which can leave recv_pos at the end of a full
    // buffer. The step to the next one happens here, once that buffer is certain to exist.
    if (m->bufs[r.index].data && r.offset == m->bufs[r.index].size) {
        ++r.index;
        r.offset = 0;
    }
    *size = m->bufs[r.index].size - r.offset;
    return m->bufs[r.index].data + r.offset;
}

// Makes an empty message and, with `old`, feeds it the bytes that `old` received but did not
// consume. `old` is only read and still has to be destroyed by the caller.
http_msg *http_msg_create(http_msg *old, const http_msg_params *params) {
    const bool fx = params && (params->flags & http_fx_enable);
#define CREATE_FMT "err: http_msg_create(old[%p{%.4s}], params[%p{[%s %*.*s]}]) "
#define CREATE_ARGS                                                                               \
    HMSG_ARGS(old), static_cast<const void *>(params), fx ? "file_exchange," : "",                \
        fx ? static_cast<int>(params->path.len) : 0, fx ? static_cast<int>(params->path.len) : 0, \
        fx ? params->path.data : ""
    // The record and the first receive buffer (which holds every header) in one allocation;
    // the field slots are written before they are read and stay uninitialised.
    http_msg *m = static_cast<http_msg *>(std::malloc(sizeof(http_msg) + buf0_size));
    if (!m) {
        MLOG(1, CREATE_FMT "failed when malloc() http-header. %s:%d\r\n", CREATE_ARGS, MLOG_AT);
        return nullptr;
    }
    // Clears everything in front of `fields`, and the next call everything from header_index on.
    // Both rely on header_index following the field array directly; a member placed between them
    // would stay uninitialised.
    std::memset(static_cast<void *>(m), 0, offsetof(http_msg, fields));
    std::memset(static_cast<void *>(&m->header_index), 0,
                sizeof(http_msg) - offsetof(http_msg, header_index));
    std::memcpy(m->tag, http__tag, sizeof(http__tag));
    m->bufs[0].size = buf0_size;
    // Buffer 0 lies directly behind the record, so it is released with the record and must never
    // be freed by itself.
    m->bufs[0].data = reinterpret_cast<char *>(m + 1);
    m->capacity = buf0_size;
    m->content_length = http_msg_unknown_length;
    m->fx.pattern_pos = -1;
    // Enabled before any bytes are carried over, since these may already contain the whole header
    // and activate the exchange.
    if (fx && http_msg__x_file_exchange_enable(m, params) < 0) {
        MLOG(1, CREATE_FMT "failed when http_msg__x_file_exchange_enable(). %s:%d\r\n", CREATE_ARGS, MLOG_AT);
        http_msg_destroy(m);
        return nullptr;
    }
    if (http__valid(old)) {
        // Carry over what the old message received behind its own end.
        uint64_t from = old->parse_pos.count;
        const uint64_t to = old->recv_pos.count;
        while (from < to) {
            uint64_t room = 0, n = 0;
            char *d = http_msg_buf_prepare(m, &room);
            if (!d) {
                MLOG(1, CREATE_FMT "failed when http_msg_buf_prepare(). %s:%d\r\n", CREATE_ARGS, MLOG_AT);
                http_msg_destroy(m);
                return nullptr;
            }
            const char *s = http_msg__span(old, from, to, &n);
            n = std::min(n, room);
            std::memcpy(d, s, n);
            // The result is not needed here: a completed message is marked as such and a header or
            // chunk-size error is kept in m->error, so a later append, even of 0 bytes, reports
            // it.
            http_msg_append(m, n);
            from += n;
        }
    }
    return m;
#undef CREATE_FMT
#undef CREATE_ARGS
}

int64_t http_msg_destroy(http_msg *m) {
    if (!http__valid(m)) {
        MLOG(1, "err: http_msg_destroy(" HMSG_FMT ") failed with invalid param. %s:%d\r\n",
             HMSG_ARGS(static_cast<http_msg *>(nullptr)), MLOG_AT);
        return HTTP_ERR_PARAM;
    }
    http_msg__x_file_exchange_release(m);
    // Starts at 1 because buffer 0 is part of the record; unused entries are null, which free
    // accepts.
    for (uint64_t i = 1; i < http_msg_max_bufs; ++i) std::free(m->bufs[i].data);
    std::free(m);
    return 0;
}

// Accounts for `len` bytes written to the place that http_msg_buf_prepare returned, then parses as
// far as it can. Calls must follow that pairing, since `len` may not exceed the rest of the
// current buffer.
int64_t http_msg_append(http_msg *m, uint64_t len) {
    if (!http__valid(m) || (len && (!m->bufs[m->recv_pos.index].data ||
                                    len > m->bufs[m->recv_pos.index].size - m->recv_pos.offset))) {
        MLOG(1, "err: http_msg_append(" HMSG_FMT ", len[%ld]) failed with invalid param. %s:%d\r\n",
             HMSG_ARGS(http__valid(m) ? m : nullptr), static_cast<long>(len), MLOG_AT);
        return HTTP_ERR_PARAM;
    }
    m->recv_pos.offset += len;
    m->recv_pos.count += len;
    // A stored error is final and returned again at every call. Bytes that arrive after an error
    // or after completion are still counted, which is how the start of the next message is kept.
    if (m->error) return m->error;
    if (m->complete) return 0;
    if (m->parse_pos.count == m->recv_pos.count) return 1;
    // When the header ends within this call, control goes on to the body, so one call can finish a
    // whole message.
    if (!m->header_done) {
        int64_t r = http_msg__append_header(m);
        if (r < 0) m->error = r;
        if (r != 0) return r;
        if (m->chunked_status == chunk_off &&
            (m->content_length == 0 ||
             (m->content_length == http_msg_unknown_length && (!m->is_response || is_rtsp_response(m))))) {
            // A request without a length has no body; so has an RTSP response (its length
            // stays unknown, as the RTSP layer expects), whose replies usually carry none.
            if (!m->is_response) m->content_length = 0;
            m->complete = 1;
            http_msg__x_file_exchange_complete(m);
            return 0;
        }
    }
    int64_t r = http_msg__chunked_decode(m);
    if (r == HTTP_ERR_MALFORMED) {
        m->error = r;
        return r;
    }
    // Given the new body end after each decoding step, and before completion is handled below.
    http_msg__append_content(m, m->content_end.count);
    if (m->complete) {
        http_msg__x_file_exchange_complete(m);
        return 0;
    }
    return 1;
}

// Copies the decoded body from its start, up to `buf_size` bytes, and returns the number copied.
// Nothing is consumed, so it can be called again.
int64_t http_msg_get_content(http_msg *m, uint64_t buf_size, char *buf) {
    if (!http__valid(m) || (!buf && buf_size)) {
        MLOG(1,
             "err: http_msg_get_content(" HMSG_FMT
             ", buf_size[%ld], buf[%p]) failed with invalid param. %s:%d\r\n",
             HMSG_ARGS(http__valid(m) ? m : nullptr), static_cast<long>(buf_size), static_cast<void *>(buf),
             MLOG_AT);
        return HTTP_ERR_PARAM;
    }
    // An unfinished body is allowed only when its length is unknown, because then no point of
    // completion may ever come.
    if (!m->header_done || (!m->complete && m->content_length != http_msg_unknown_length)) {
        MLOG(1,
             "err: http_msg_get_content(" HMSG_FMT
             ", buf_size[%ld], buf[%p]) failed with uncomplete content. %s:%d\r\n",
             HMSG_ARGS(m), static_cast<long>(buf_size), static_cast<void *>(buf), MLOG_AT);
        return HTTP_ERR_INCOMPLETE;
    }
    uint64_t from = m->content_start.count;
    const uint64_t to = std::min(m->content_end.count, from + buf_size);
    uint64_t copied = 0;
    while (from < to) {
        uint64_t n;
        const char *s = http_msg__span(m, from, to, &n);
        std::memcpy(buf + copied, s, n);
        copied += n;
        from += n;
    }
    // A zero is added only when there is room: a body of 5 bytes is terminated in a buffer of 6
    // but not in one of 5, so use the returned length.
    if (copied < buf_size) buf[copied] = 0;
    return static_cast<int64_t>(copied);
}

// Gives a pointer into the message, valid until it is destroyed, or null for an absent field. The
// start line is never indexed, so its id gives null as well.
const len_str *http_msg_header(const http_msg *m, uint64_t id) {
    if (!http__valid(m) || id >= ehmht_max || !m->header_index[id]) return nullptr;
    return &m->fields[m->header_index[id]].value;
}

// Only the counts of the two positions are used; index and offset are ignored. Both ranges must
// already be covered by buffers, as nothing is allocated here.
int64_t http_msg__move_data(http_msg *m, uint64_t count, const http_msg_pos *from, const http_msg_pos *to) {
    if (!http__valid(m) || !from || !to) return HTTP_ERR_PARAM;
    move_counts(m, from->count, to->count, count);
    return 0;
}

// Opens a gap at `pos` and fills it with the pieces. With 30 bytes received, pos 10 and 5 bytes to
// insert, bytes 10 to 29 move to 15 to 34 and the new ones take 10 to 14. The pieces must not
// point into the moved part, since the move comes first.
int64_t http_msg__insert_data(http_msg *m, uint64_t pos, const len_str *pieces, uint64_t piece_counts) {
    if (!http__valid(m) || pos > m->recv_pos.count || (piece_counts && !pieces)) return HTTP_ERR_PARAM;
    uint64_t total = 0;
    for (uint64_t i = 0; i < piece_counts; ++i) total += pieces[i].len;
    if (!total) return 0;
    // Room is needed before the move, which writes up to `total` bytes behind the received data.
    // On failure the message content is unchanged.
    if (http_msg__buf_prepare(m, total) < 0) return -2;
    const uint64_t recv = m->recv_pos.count;
    move_counts(m, pos, pos + total, recv - pos);
    uint64_t at = pos;
    for (uint64_t i = 0; i < piece_counts; ++i) {
        uint64_t done = 0;
        // A piece may cross a buffer boundary, so it is copied span by span.
        while (done < pieces[i].len) {
            uint64_t n;
            char *d = http_msg__span(m, at, at + pieces[i].len - done, &n);
            std::memcpy(d, pieces[i].data + done, n);
            done += n;
            at += n;
        }
    }
    http_msg__pos_set(&m->recv_pos, recv + total);
    // A parse position exactly at `pos` moves too, so inserted bytes count as already parsed.
    // content_start and content_end are not adjusted; a caller that relies on them must do so.
    if (m->parse_pos.count >= pos) http_msg__pos_set(&m->parse_pos, m->parse_pos.count + total);
    return 0;
}

// Closes the gap by moving the tail down: with 30 received, pos 10 and count 5, bytes 15 to 29
// move to 10 to 24 and 25 remain. The buffers are kept for later data.
int64_t http_msg__drop_data(http_msg *m, uint64_t pos, uint64_t count) {
    if (!http__valid(m) || pos + count > m->recv_pos.count) return HTTP_ERR_PARAM;
    if (!count) return 0;
    const uint64_t recv = m->recv_pos.count;
    move_counts(m, pos + count, pos, recv - pos - count);
    http_msg__pos_set(&m->recv_pos, recv - count);
    uint64_t p = m->parse_pos.count;
    // With the same numbers, a parse position of 20 becomes 15, one of 12 lay inside the dropped
    // bytes and becomes 10, and one of 8 stays.
    if (p >= pos) http_msg__pos_set(&m->parse_pos, p >= pos + count ? p - count : pos);
    return 0;
}
