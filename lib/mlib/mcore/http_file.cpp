/*
 * Moves message bodies into files while they arrive and leaves only the file's name in the body. A
 * response goes to one file as a whole; in a multipart request, each part with a Content-Type
 * header gets its own. The settings are stored first, the mode is chosen once the header can be
 * read, the append step then consumes new data, and the complete or release step closes what is
 * still open. All state sits in m->fx. Offsets are positions in the stream, so whenever data is
 * dropped or inserted, content_end, line_start and data_from must be kept in step with it.
 */
#include "mcore/http_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("lib.mlib.mcore.http")

namespace {

// The two macros belong together: the pointer and at most 4 characters of the tag, which therefore
// needs no terminator.
#define HMSG_FMT "hmsg[%p{%.4s}]"
#define HMSG_ARGS(m) static_cast<const void *>(m), (m)->tag

// The number that patterns format when the caller gives none (read, never advanced).
uint64_t http_fx_default_counter = 0;

// A file is written under a temporary name and renamed when it is complete, so that a
// reader never sees half a body under the announced name.
const char tmp_suffix[] = ".~part";

// The states fx_before_first, fx_part_header_start and fx_part_data_start stand at the start of a
// line and test it for the delimiter. fx_skip_before_first, fx_part_header and fx_part_data look
// for the end of that line.
enum : uint64_t {
    fx_off = 0,
    fx_response = 1,
    fx_before_first = 2,
    fx_part_header_start = 3,
    fx_part_data_start = 4,
    fx_skip_before_first = 5,
    fx_part_header = 6,
    fx_part_data = 7,
};

// The pattern from its "%": flags, width, precision, an optional length modifier and one
// integer conversion, with only "%%" after it. The conversion is rebuilt for a 64-bit value.
bool parse_pattern(const char *s, uint64_t n, char *fmt, size_t fmt_size, uint64_t *used) {
    // The caller passes s at the '%', so parsing begins behind it. "%05lu.bin" gives spec_end 3,
    // the conversion 'u', used 5 and the format "%05llu".
    uint64_t i = 1;
    while (i < n && s[i] && std::strchr("-+ #0", s[i])) ++i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    }
    // The caller's length modifier is left out of the copy, since "ll" takes its place.
    uint64_t spec_end = i;
    while (i < n && s[i] && std::strchr("hlqjzt", s[i])) ++i;
    // strchr also finds the terminating zero, hence the separate test for it. "%s", "%n" and a '*'
    // width end here.
    if (i >= n || !s[i] || !std::strchr("diouxX", s[i])) return false;
    char conv = s[i++];
    // A second conversion, or a lone '%' at the end, would be a format that the single argument
    // does not fit.
    for (uint64_t k = i; k < n; ++k) {
        if (s[k] != '%') continue;
        if (k + 1 < n && s[k + 1] == '%') {
            ++k;
            continue;
        }
        return false;
    }
    // The 4 covers "ll", the conversion character and the terminator.
    if (spec_end + 4 > fmt_size || spec_end > 32) return false;
    std::memcpy(fmt, s, spec_end);
    fmt[spec_end] = 'l';
    fmt[spec_end + 1] = 'l';
    fmt[spec_end + 2] = conv;
    fmt[spec_end + 3] = 0;
    *used = i;
    return true;
}

// Ends the current file: renames it to its real name if keep is set and all data was written, else
// removes it. Without an open file it does nothing, so it can be called more than once. The open
// file has to be the last entry of fx.files, because the name is taken from there.
void close_file(http_msg *m, bool keep) {
    http_msg_file_exchange &fx = m->fx;
    if (!fx.fp) return;
    // Buffered data may fail to reach the disk only now, so both results count. fclose stands
    // before "&& ok" so that it runs even after a failed flush.
    bool ok = std::fflush(fx.fp) == 0;
    ok = std::fclose(fx.fp) == 0 && ok;
    fx.fp = nullptr;
    if (!fx.file_counts) return;
    const http_msg_file &f = fx.files[fx.file_counts - 1];
    // sizeof(tmp_suffix) includes the terminator: a name of 3 characters needs 3 + 7 bytes.
    char *tmp = static_cast<char *>(std::malloc(f.len + sizeof(tmp_suffix)));
    if (!tmp) return;
    std::memcpy(tmp, f.name, f.len);
    std::memcpy(tmp + f.len, tmp_suffix, sizeof(tmp_suffix));
    if (keep && ok)
        std::rename(tmp, f.name);
    else
        std::remove(tmp);
    std::free(tmp);
}

// Copies up to n bytes of the stream at `from` into out.
uint64_t peek(http_msg *m, uint64_t from, uint64_t to, char *out, uint64_t n) {
    uint64_t got = 0;
    to = std::min(to, from + n);
    // The range may be spread over several buffers; each span yields only the piece that lies in
    // one of them, with its length in k.
    while (from < to) {
        uint64_t k;
        const char *s = http_msg__span(m, from, to, &k);
        std::memcpy(out + got, s, k);
        got += k;
        from += k;
    }
    return got;
}

// Stream position of the next line feed in [from, to), or `to`.
uint64_t find_lf(http_msg *m, uint64_t from, uint64_t to) {
    while (from < to) {
        uint64_t k;
        const char *s = http_msg__span(m, from, to, &k);
        if (const void *lf = std::memchr(s, '\n', k))
            return from + static_cast<uint64_t>(static_cast<const char *>(lf) - s);
        from += k;
    }
    return to;
}

// Compares without regard to ASCII case. s needs no terminator, as n bounds it; p must have one.
bool iprefix(const char *s, uint64_t n, const char *p) {
    uint64_t pl = std::strlen(p);
    if (n < pl) return false;
    for (uint64_t i = 0; i < pl; ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        char d = p[i];
        if (d >= 'A' && d <= 'Z') d = static_cast<char>(d - 'A' + 'a');
        if (c != d) return false;
    }
    return true;
}

// Writes the file part's data that is certain: up to `upto` (exclusive), then drops it from
// the body. Returns the number of bytes dropped.
uint64_t flush_part_data(http_msg *m, uint64_t upto) {
    http_msg_file_exchange &fx = m->fx;
    // data_from is the first byte of the part not yet written; nothing before it may be touched,
    // since the file's name stands there.
    if (upto <= fx.data_from) return 0;
    uint64_t n = upto - fx.data_from;
    if (fx.fp) {
        uint64_t from = fx.data_from;
        while (from < upto) {
            uint64_t k;
            const char *s = http_msg__span(m, from, upto, &k);
            if (std::fwrite(s, 1, k, fx.fp) != k) {
                MLOG(1,
                     "err: http_msg__append_content(" HMSG_FMT
                     ") failed when fwrite() with syserr[%s]. %s:%d\r\n",
                     HMSG_ARGS(m), std::strerror(errno), MLOG_AT);
                // The part keeps its data in the body.
                close_file(m, false);
                return 0;
            }
            from += k;
        }
    } else {
        // Without a file the part is an ordinary field, or its file failed, and its data stays in
        // the body.
        return 0;
    }
    // What follows slides down to data_from, which therefore stays as it is. With data_from 500,
    // upto 800 and the end at 900, 300 bytes go and the end becomes 600. The caller has to correct
    // line_start by the returned count.
    http_msg__drop_data(m, fx.data_from, n);
    http_msg__pos_set(&m->content_end, m->content_end.count - n);
    return n;
}

// Where the data before the line at `line` ends: without the line end in front of it.
uint64_t data_end_before(http_msg *m, uint64_t line) {
    // Takes off "\n" or "\r\n", but never goes below data_from. For data "abc\r\n" from 100 and
    // the delimiter at 105, the result is 103.
    uint64_t e = line;
    char c[2];
    if (e > m->fx.data_from && peek(m, e - 1, e, c, 1) == 1 && c[0] == '\n') {
        --e;
        if (e > m->fx.data_from && peek(m, e - 1, e, c, 1) == 1 && c[0] == '\r') --e;
    }
    return std::max(e, m->fx.data_from);
}

// A state machine over lines that continues from fx.status and fx.line_start on each call. It
// returns 0 when it needs more data, so a line or delimiter may arrive in any number of pieces.
int64_t multipart_scan(http_msg *m) {
    http_msg_file_exchange &fx = m->fx;
    for (;;) {
        // Read anew in each round, because flushing and inserting below move the end.
        uint64_t end = m->content_end.count;
        uint64_t line = fx.line_start;
        switch (fx.status) {
            case fx_before_first:
            case fx_part_header_start:
            case fx_part_data_start: {
                if (line >= end) return 0;
                int64_t k = http_msg__multipart_match(m, &fx.matched, line, end);
                // What is there so far agrees with the delimiter but is too short to decide; the
                // same line is tested again when more has come.
                if (k == 1) return 0;
                if (fx.status == fx_before_first) {
                    fx.status = k == 0 ? fx_part_header : fx_skip_before_first;
                } else if (fx.status == fx_part_header_start) {
                    // A new part begins, so a Content-Type seen before it no longer counts. The
                    // delimiter line itself is then read as a header line of kind 2 and passed
                    // over.
                    if (k == 0) fx.file_part = 0;
                    fx.status = fx_part_header;
                } else if (k == 0) {
                    // The part ends: its data goes to the file without the line end in front
                    // of the delimiter; the file's name stays in the body.
                    uint64_t dropped = flush_part_data(m, data_end_before(m, line));
                    // The delimiter moved down with the dropped data, so the line start has to
                    // follow before the scan goes on.
                    fx.line_start -= dropped;
                    close_file(m, true);
                    fx.file_part = 0;
                    fx.status = fx_part_header;
                } else {
                    fx.status = fx_part_data;
                }
                break;
            }
            case fx_skip_before_first:
            case fx_part_data:
            case fx_part_header: {
                uint64_t lf = find_lf(m, line, end);
                if (lf == end) {
                    // Only file data may leave early. An unfinished header line or the text before
                    // the first part just waits for its end.
                    if (fx.status == fx_part_data && fx.fp) {
                        // A long line of file data: write all but a carriage return that may
                        // belong to the line end.
                        uint64_t upto = end;
                        char c;
                        // If "\r" is the last byte, the next one may be "\n" with a delimiter
                        // behind it, and then neither belongs to the file.
                        if (upto > fx.data_from && peek(m, upto - 1, upto, &c, 1) == 1 && c == '\r') --upto;
                        uint64_t dropped = flush_part_data(m, upto);
                        // The line is not a delimiter: what is left of it starts where the
                        // written data was.
                        if (dropped)
                            fx.line_start = fx.line_start >= upto ? fx.line_start - dropped : fx.data_from;
                    }
                    // The status stays as it is, so the rest of this line is not mistaken for a
                    // line start when it comes.
                    return 0;
                }
                if (fx.status != fx_part_header) {
                    // A finished data line is not written yet: its line end belongs to the
                    // delimiter if one follows.
                    fx.line_start = lf + 1;
                    fx.status = fx.status == fx_skip_before_first ? fx_before_first : fx_part_data_start;
                    break;
                }
                int64_t kind = http_msg__multipart_line_kind(m, line, lf + 1);
                if (kind == 1) {
                    uint64_t data = lf + 1;
                    // Set before the file is opened: if that fails, the part is still scanned to
                    // its delimiter, with its data left in the body.
                    fx.status = fx_part_data_start;
                    fx.line_start = data;
                    if (fx.file_part) {
                        if (http_msg__x_file_exchange_open_file(m) < 0) {
                            MLOG(1,
                                 "err: http_msg__append_content(" HMSG_FMT
                                 ") failed when "
                                 "http_msg__x_file_exchange_open_file(). %s:%d\r\n",
                                 HMSG_ARGS(m), MLOG_AT);
                            break;
                        }
                        const http_msg_file &f = fx.files[fx.file_counts - 1];
                        len_str piece{f.len, f.name};
                        // The name goes in front of the part's data, so a reader of the body finds
                        // it as the part's content.
                        if (http_msg__insert_data(m, data, &piece, 1) < 0) {
                            MLOG(1,
                                 "err: http_msg__append_content(" HMSG_FMT
                                 ") failed when insert X-File-Exchange "
                                 "path. %s:%d\r\n",
                                 HMSG_ARGS(m), MLOG_AT);
                            close_file(m, false);
                            break;
                        }
                        http_msg__pos_set(&m->content_end, m->content_end.count + f.len);
                        // Both positions go past the name, so that it is neither written to the
                        // file nor dropped. With data at 300 and a name of 12 bytes they become
                        // 312.
                        fx.line_start = data + f.len;
                        fx.data_from = fx.line_start;
                    }
                    break;
                }
                if (kind == 5) {
                    // A part must not pose as one written by the exchange.
                    uint64_t k;
                    char *p = http_msg__span(m, line, lf, &k);
                    // Overwriting one byte changes the header's name without moving any position.
                    if (k) p[0] = '_';
                } else if (kind == 4) {
                    // Content-Type is what marks a part as a file; it takes effect at the blank
                    // line that ends the part's header.
                    fx.file_part = 1;
                }
                fx.line_start = lf + 1;
                fx.status = fx_part_header_start;
                break;
            }
            default:
                MLOG(1,
                     "err: http_msg__append_content(" HMSG_FMT
                     ") failed in invalid status[%ld](inner error!). %s:%d\r\n",
                     HMSG_ARGS(m), static_cast<long>(fx.status), MLOG_AT);
                return -4;
        }
    }
}

}  // namespace

// Checks and stores the settings without opening a file. The counter is kept as a pointer and read
// when a name is built, so it must live as long as names can still be made. Returns 0, or -3 for a
// bad pattern, an empty path or lack of memory.
int64_t http_msg__x_file_exchange_enable(http_msg *m, const http_msg_params *params) {
    http_msg_file_exchange &fx = m->fx;
    fx.enabled = 1;
    fx.pattern_pos = -1;
    fx.counter = params->counter ? params->counter : &http_fx_default_counter;
    if (params->flags & http_fx_pattern) {
        // Exactly one integer conversion: anything else would make the name formatting read
        // arguments that are not there.
        const char *pct =
            params->path.data
                ? static_cast<const char *>(std::memchr(params->path.data, '%', params->path.len))
                : nullptr;
        // The format is only a by-product here; opening a file parses the pattern again.
        char fmt[40];
        uint64_t used = 0;
        if (!pct || !parse_pattern(pct, params->path.len - static_cast<uint64_t>(pct - params->path.data),
                                   fmt, sizeof(fmt), &used)) {
            MLOG(1,
                 "err: http_msg__x_file_exchange_enable(" HMSG_FMT
                 ", params[%p]) invalid file-exchange path pattern[%*.*s]. %s:%d\r\n",
                 HMSG_ARGS(m), static_cast<const void *>(params), static_cast<int>(params->path.len),
                 static_cast<int>(params->path.len), params->path.data ? params->path.data : "", MLOG_AT);
            return -3;
        }
        // The offset of the '%' in the path; -1 stands for a path without a pattern.
        fx.pattern_pos = pct - params->path.data;
    }
    if (params->flags & http_fx_keep_path) {
        // The path is borrowed, so the caller has to keep it alive; path_owned tells the release
        // step not to free it.
        fx.path = params->path;
        fx.path_owned = 0;
    } else if (len_str_dup(&fx.path, params->path.len, params->path.data) < 0) {
        MLOG(1,
             "err: http_msg__x_file_exchange_enable(" HMSG_FMT
             ", params[%p]) malloc file-exchange path failed. %s:%d\r\n",
             HMSG_ARGS(m), static_cast<const void *>(params), MLOG_AT);
        return -3;
    } else {
        fx.path_owned = 1;
    }
    if (!fx.path.len) {
        MLOG(1,
             "err: http_msg__x_file_exchange_enable(" HMSG_FMT
             ", params[%p]) malloc file-exchange path failed. %s:%d\r\n",
             HMSG_ARGS(m), static_cast<const void *>(params), MLOG_AT);
        return -3;
    }
    return 0;
}

// Builds the next name, opens its temporary file and only then adds the entry. A failure thus
// leaves file_counts as it was. The counter is read but not advanced here.
int64_t http_msg__x_file_exchange_open_file(http_msg *m) {
    http_msg_file_exchange &fx = m->fx;
    const uint64_t cap = fx.path.len + 16;
    char *name = static_cast<char *>(std::malloc(cap + 1));
    bool ok = name != nullptr;
    uint64_t len = 0;
    if (ok) {
        const long long value = static_cast<long long>(*fx.counter);
        // A plain path names the first file as it is; later ones get the number appended. With
        // "up" and a counter of 7 that is "up", then "up7".
        if (fx.pattern_pos < 0) {
            std::memcpy(name, fx.path.data, fx.path.len);
            len = fx.path.len;
            if (fx.file_counts)
                len += static_cast<uint64_t>(
                    std::snprintf(name + len, cap + 1 - len, "%llu", static_cast<unsigned long long>(value)));
            name[len] = 0;
        } else {
            char fmt[40];
            // For "/tmp/f%03d.bin" and a counter of 7, k is 6 and used is 4: the text before the
            // '%' is copied, "007" formatted, and ".bin" added by the loop.
            uint64_t k = static_cast<uint64_t>(fx.pattern_pos), used = 0;
            parse_pattern(fx.path.data + k, fx.path.len - k, fmt, sizeof(fmt), &used);
            std::memcpy(name, fx.path.data, k);
            int w = std::snprintf(name + k, cap + 1 - k, fmt, value);
            len = k + static_cast<uint64_t>(w < 0 ? 0 : w);
            // The text behind the conversion, "%%" read as "%".
            for (uint64_t i = k + used; ok && i < fx.path.len; ++i) {
                // The pattern was checked to have only pairs here, so skipping one '%' always
                // lands on the second.
                if (fx.path.data[i] == '%') ++i;
                if (len >= cap)
                    ok = false;
                else
                    name[len++] = fx.path.data[i];
            }
            if (w < 0) ok = false;
            // snprintf returns the full length even if it had to cut the text: "%40d" gives 40
            // against a cap of 20, and the name is refused.
            if (len > cap) ok = false;
            if (ok) name[len] = 0;
        }
        if (len > cap) ok = false;
    }
    if (ok) {
        // Room for one more entry. The pointer is stored at once, since realloc may have moved the
        // array, but the entry does not count until the file is open.
        void *grown = std::realloc(fx.files, (fx.file_counts + 1) * sizeof(http_msg_file));
        if (!grown)
            ok = false;
        else
            fx.files = static_cast<http_msg_file *>(grown);
    }
    if (!ok) {
        std::free(name);
        MLOG(1,
             "err: http_msg__x_file_exchange_open_file(" HMSG_FMT
             ") failed when prepare file-name buffer. %s:%d\r\n",
             HMSG_ARGS(m), MLOG_AT);
        return -1;
    }
    if (fx.fp) {
        MLOG(2,
             "warn: http_msg__x_file_exchange_open_file(" HMSG_FMT
             ") still have fp active, why open one. %d:%d\r\n",
             HMSG_ARGS(m), static_cast<int>(fx.file_counts), __LINE__);
        // This must come before the new entry is added, as close_file takes the name from the last
        // one.
        close_file(m, true);
    }
    std::string tmp(name, len);
    tmp += tmp_suffix;
    fx.fp = std::fopen(tmp.c_str(), "wb");
    if (!fx.fp) {
        MLOG(1,
             "err: http_msg__x_file_exchange_open_file(" HMSG_FMT
             ") failed when fopen(%s) with syserr[%s]. %s:%d\r\n",
             HMSG_ARGS(m), name, std::strerror(errno), MLOG_AT);
        std::free(name);
        return -2;
    }
    // The entry takes over the name's memory, which the release step frees.
    fx.files[fx.file_counts++] = http_msg_file{len, name};
    return 0;
}

// Chooses the mode from the finished header. A request that is not multipart/form-data leaves the
// status alone, so its body is not sent to a file. A response opens its file right away and puts
// the path at the start of the body.
int64_t http_msg__x_file_exchange_active(http_msg *m) {
    http_msg_file_exchange &fx = m->fx;
    if (!m->is_response) {
        const len_str *ct = http_msg_header(m, ehmht_content_type);
        // 19 is the length of "multipart/form-data".
        if (!ct || ct->len < 19 || !iprefix(ct->data, ct->len, "multipart/form-data")) return 0;
        const char *b = nullptr;
        // The bound keeps all 9 characters of the comparison inside the header value, which is not
        // taken to be terminated.
        for (uint64_t i = 19; i + 9 <= ct->len; ++i)
            if (std::memcmp(ct->data + i, "boundary=", 9) == 0) {
                b = ct->data + i + 9;
                break;
            }
        // This points into the header's own data and is not a copy, so that data must stay in
        // place while the body is scanned.
        fx.boundary = b;
        fx.boundary_len = 0;
        if (b) {
            const char *e = ct->data + ct->len;
            // The value ends at a space, a semicolon, a zero byte or the end of the header:
            // "boundary=abc; x" gives a length of 3.
            while (b + fx.boundary_len < e && b[fx.boundary_len] && b[fx.boundary_len] != ' ' &&
                   b[fx.boundary_len] != ';')
                ++fx.boundary_len;
        }
        fx.status = fx_before_first;
        fx.line_start = m->content_start.count;
        return 0;
    }
    if (http_msg__x_file_exchange_open_file(m) < 0) {
        MLOG(1,
             "err: http_msg__x_file_exchange_active(" HMSG_FMT
             ") failed when http_msg__x_file_exchange_open_file(). %s:%d\r\n",
             HMSG_ARGS(m), MLOG_AT);
        return -1;
    }
    const http_msg_file &f = fx.files[fx.file_counts - 1];
    len_str piece{f.len, f.name};
    if (http_msg__insert_data(m, m->content_start.count, &piece, 1) < 0) {
        MLOG(1,
             "err: http_msg__x_file_exchange_active(" HMSG_FMT
             ") failed when insert X-File-Exchange path. %s:%d\r\n",
             HMSG_ARGS(m), MLOG_AT);
        close_file(m, false);
        return -2;
    }
    // The body now consists of the path alone; received data is counted behind it.
    http_msg__pos_set(&m->content_end, m->content_start.count + f.len);
    // Set last, so that the append step does not look for a path that was not inserted.
    fx.status = fx_response;
    return 0;
}

// Compares the bytes at scan with "--" and the boundary. 0 is a full match, -1 a mismatch, and 1
// means the data ended while still matching: for the boundary "abc" and "--ab" that is 1 with
// matched 4. What follows is not examined, so the closing "--abc--" matches too.
int64_t http_msg__multipart_match(http_msg *m, uint64_t *matched, uint64_t scan, uint64_t end) {
    const uint64_t need = 2 + m->fx.boundary_len;
    for (uint64_t i = 0; i < need; ++i) {
        if (scan + i >= end) {
            if (matched) *matched = i;
            return 1;
        }
        char c;
        // One byte at a time, because the delimiter may straddle two buffers.
        peek(m, scan + i, end, &c, 1);
        if (c != (i < 2 ? '-' : m->fx.boundary[i - 2])) {
            if (matched) *matched = 0;
            return -1;
        }
    }
    if (matched) *matched = need;
    return 0;
}

// Classifies a line of a part's header: 1 blank, 2 delimiter, 3 Content-Disposition, 4
// Content-Type, 5 the exchange's own header, 0 anything else. 32 bytes are enough, as the longest
// name compared has 24.
int64_t http_msg__multipart_line_kind(http_msg *m, uint64_t line, uint64_t end) {
    char buf[32];
    uint64_t n = peek(m, line, end, buf, sizeof(buf));
    if (n == 0 || buf[0] == '\n' || (n >= 2 && buf[0] == '\r' && buf[1] == '\n')) return 1;
    if (http_msg__multipart_match(m, nullptr, line, end) == 0) return 2;
    if (iprefix(buf, n, "Content-Disposition:")) return 3;
    if (iprefix(buf, n, "Content-Type:")) return 4;
    if (iprefix(buf, n, "X-Content-file-Exchange:")) return 5;
    return 0;
}

// Runs after new body data has been counted in content_end. Messages without an active exchange
// pass through untouched.
int64_t http_msg__append_content(http_msg *m, uint64_t body_end) {
    http_msg_file_exchange &fx = m->fx;
    (void)body_end;  // the transfer step has already moved the body end
    if (!fx.enabled || fx.status == fx_off) return 0;
    if (fx.status == fx_response) {
        // The data begins behind the inserted path, which must stay in the body.
        const uint64_t from = m->content_start.count + fx.files[fx.file_counts - 1].len;
        const uint64_t to = m->content_end.count;
        if (to <= from) return 0;
        int64_t r = 0;
        // After a failed write there is no file any more; later data is still dropped below, so
        // the body does not grow in memory.
        if (fx.fp) {
            uint64_t at = from;
            while (at < to) {
                uint64_t k;
                const char *s = http_msg__span(m, at, to, &k);
                if (std::fwrite(s, 1, k, fx.fp) != k) {
                    MLOG(1,
                         "err: http_msg__append_content(" HMSG_FMT
                         ") failed when fwrite() syserr[%s]. %s:%d\r\n",
                         HMSG_ARGS(m), std::strerror(errno), MLOG_AT);
                    close_file(m, false);
                    r = -1;
                    break;
                }
                at += k;
            }
        }
        // The body holds only the path; the buffers are reused for what follows.
        http_msg__drop_data(m, from, to - from);
        http_msg__pos_set(&m->content_end, from);
        return r;
    }
    return multipart_scan(m);
}

// The message has ended, so an open file gets its real name. In a multipart body the delimiter has
// usually closed it before, and then this does nothing.
void http_msg__x_file_exchange_complete(http_msg *m) {
    if (m->fx.enabled) close_file(m, true);
}

// Frees all that the exchange holds, and first settles a file that is still open because the
// message never got to its complete step.
void http_msg__x_file_exchange_release(http_msg *m) {
    http_msg_file_exchange &fx = m->fx;
    if (fx.fp) {
        // A body of unknown length ends when its connection closes: what came is the body.
        bool whole = m->complete || (m->is_response && m->header_done && !m->chunked_status &&
                                     m->content_length == http_msg_unknown_length);
        // A body cut short leaves no file under the real name: its temporary file is removed.
        close_file(m, whole);
    }
    // This comes after close_file, which still needs the last name.
    for (uint64_t i = 0; i < fx.file_counts; ++i) std::free(fx.files[i].name);
    std::free(fx.files);
    fx.files = nullptr;
    fx.file_counts = 0;
    // A borrowed path belongs to the caller and is only forgotten.
    if (fx.path_owned) len_str_clear(&fx.path);
    fx.path = len_str{0, nullptr};
}
