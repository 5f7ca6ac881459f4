/*
 * Cuts a URL into protocol, login, host, port, path and file in one pass, without allocating.
 * url_parse first finds the protocol, then the first "/" that parts host from path, and then
 * splits each side on its own. The results are pointers into the caller's text, so that text must
 * outlive the url_info.
 */
#include "mcore/url.h"

#include <strings.h>

#include <cstring>

#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("lib.mlib.mcore.url")

namespace {

// An empty or reversed range becomes {0, null}, which gives absent and empty parts one form. The
// const_cast only suits len_str's pointer type.
inline len_str url__slice(const char *b, const char *e) {
    return e > b ? len_str{static_cast<uint64_t>(e - b), const_cast<char *>(b)} : len_str{0, nullptr};
}

// Plain ASCII ranges: unlike isalnum, the result does not depend on the locale or on the sign of
// `char`.
inline bool url__alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Needs b <= e, since a negative distance would turn into a huge size_t; b == e finds nothing.
const char *url__find(const char *b, const char *e, char c) {
    const void *p = std::memchr(b, c, static_cast<size_t>(e - b));
    return p ? static_cast<const char *>(p) : nullptr;
}

}  // namespace

int64_t url_parse(const char *url, uint32_t len, url_info *info) {
    if (!url || !len || !info) {
        MLOG(1, "err: try parse url with invalid param. %s:%d\r\n", MLOG_AT);
        return -1;
    }
    std::memset(info, 0, sizeof *info);
    const char *const end = url + len;

    // Protocol: letters and digits followed by ":/"; one more "/" is skipped when present.
    const char *p = url;
    while (p < end && url__alnum(*p)) ++p;
    const char *rest = url;
    // The "/" after the colon is what marks a protocol: in "host:554/live/s" a digit follows, so
    // "host" is left for the host part.
    if (p > url && end - p >= 2 && p[0] == ':' && p[1] == '/') {
        info->protocol = url__slice(url, p);
        rest = p + 2;
        if (rest < end && *rest == '/') ++rest;
    }
    info->rest = url__slice(rest, end);

    // Host part up to the first "/"; the path runs from there to the first "#" or the end.
    const char *slash = url__find(rest, end, '/');
    const char *host_end = slash ? slash : end;
    const char *path_b = slash ? slash : end;
    const char *path_e = end;
    if (slash) {
        if (const char *hash = url__find(slash, end, '#')) path_e = hash;
    }

    const bool drive = host_end - rest == 2 && rest[1] == ':' && info->protocol.len == 4 &&
                       strncasecmp(info->protocol.data, "file", 4) == 0;
    if (drive) {
        // file://C:/dir/f: no host; the path is "/C:/dir/" (starting at the "/" before the drive).
        path_b = rest - 1;
    } else {
        const char *hb = rest;
        if (const char *at = url__find(hb, host_end, '@')) {
            const char *colon = url__find(hb, at, ':');
            if (colon) {
                info->user = url__slice(hb, colon);
                info->password = url__slice(colon + 1, at);
            } else {
                info->user = url__slice(hb, at);
            }
            hb = at + 1;
        }
        if (const char *colon = url__find(hb, host_end, ':')) {
            info->host = url__slice(hb, colon);
            info->port_str = url__slice(colon + 1, host_end);
            uint64_t port = 0;
            for (const char *q = colon + 1; q < host_end; ++q) {
                // The limit is tested after each digit, so `port` stops growing long before 64
                // bits and a very long digit string ends as 0.
                if (*q < '0' || *q > '9' || (port = port * 10 + uint64_t(*q - '0')) > 65535) {
                    port = 0;
                    break;
                }
            }
            info->port = port;
        } else {
            info->host = url__slice(hb, host_end);
        }
    }

    // File: after the last "/" or "\" of the path; the path keeps the separator.
    const char *sep = nullptr;
    for (const char *q = path_e; q > path_b; --q)
        if (q[-1] == '/' || q[-1] == '\\') {
            sep = q - 1;
            break;
        }
    if (sep) {
        info->path = url__slice(path_b, sep + 1);
        info->file = url__slice(sep + 1, path_e);
    } else {
        // Reached only when no "/" follows the protocol: both ends are then at the end of the
        // text, and file stays {0, null}.
        info->file = url__slice(path_b, path_e);
    }
    return 0;
}
