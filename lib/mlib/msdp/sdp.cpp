/*
 * Parses session description text into a tree of structs and releases that tree again. sdp_create
 * scans the text for a letter followed by "=", cuts the value at the line end and hands it to
 * store_field, which files it under the session or under the newest media block. Media, times,
 * attributes and bandwidths are kept as circular lists with a counter, so field order in the text
 * decides ownership. The nodes and the session struct come from sdp__alloc, whose per-thread
 * counters can make a chosen allocation fail, and free_session unwinds everything both on a parse
 * error and in sdp_destroy.
 */
#include "msdp/sdp.h"

#include <cstdlib>
#include <cstring>

#include "mcore/printf_ex.h"
#include "msdp/sdp_internal.h"

PRINTF_EX_MODULE("lib.mlib.msdp.sdp")

namespace {

// Zero means no failure is armed; being per thread, arming it does not disturb parsing on other
// threads.
thread_local uint64_t t_fail_countdown = 0;
thread_local uint64_t t_alloc_counts = 0;

// A slice of [b, e); empty slices are {0, null}.
len_str slice(const char *b, const char *e) {
    return e > b ? len_str_slice(b, uint64_t(e - b)) : len_str{0, nullptr};
}

// Cuts the next blank-separated part off [*cur, end).
len_str next_part(const char *&cur, const char *end) {
    // Each blank ends exactly one part, so "a  b" with two blanks gives "a", an empty part, then
    // "b". Once the cursor reaches the end, further calls keep returning empty slices, which is
    // how absent trailing parts come out empty.
    const char *b = cur;
    const char *blank = b < end ? static_cast<const char *>(std::memchr(b, ' ', size_t(end - b))) : nullptr;
    const char *e = blank ? blank : end;
    cur = blank ? blank + 1 : end;
    return slice(b, e);
}

// Splits at the first ":" (whole value and nothing when there is none).
void split_colon(const char *b, const char *e, len_str *left, len_str *right) {
    // Only the first colon counts: "x:1:2" gives "x" and "1:2".
    const char *colon = b < e ? static_cast<const char *>(std::memchr(b, ':', size_t(e - b))) : nullptr;
    *left = slice(b, colon ? colon : e);
    *right = colon ? slice(colon + 1, e) : len_str{0, nullptr};
}

template <class T>
void ring_append(T *&first, uint64_t &counts, T *e) {
    // The first element's prev is the last one, so appending needs no walk and store_field can
    // reach the newest media directly. A single element points at itself both ways.
    if (!first) {
        e->prev = e->next = e;
        first = e;
    } else {
        T *last = first->prev;
        e->prev = last;
        e->next = first;
        last->next = e;
        first->prev = e;
    }
    ++counts;
}

template <class T>
void ring_free(T *&first, uint64_t &counts) {
    T *e = first;
    for (uint64_t i = 0; e && i < counts; ++i) {
        // The link has to be read before the node is released. The walk ends on returning to the
        // head or after counts nodes, whichever comes first.
        T *next = e->next;
        sdp__free(e);
        if (next == first) break;
        e = next;
    }
    first = nullptr;
    counts = 0;
}

void parse_connection(const char *b, const char *e, sdp_connection *c) {
    c->net_type = next_part(b, e);
    c->addr_type = next_part(b, e);
    c->addr = next_part(b, e);
}

// `at_end`: the field's "=" is the last byte of the text.
int64_t sdp_parse_attr(sdp_attr_list *list, const char *b, const char *e, bool at_end) {
    // Only a value starting at the very end of the text is rejected: a final "a=" fails the whole
    // parse, while "a=" followed by a newline adds a node with empty name and value.
    if (at_end) {
        MLOG(1, "err: sdp_parse_attr() attribute's content is null. %s%d\n", MLOG_AT);
        return -1;
    }
    auto *a = static_cast<sdp_attr *>(sdp__alloc(sizeof(sdp_attr)));
    if (!a) {
        MLOG(1, "err: sdp_parse_attr() alloc memory failed. %s:%d\n", MLOG_AT);
        return -1;
    }
    split_colon(b, e, &a->name, &a->value);
    ring_append(list->list, list->counts, a);
    return 0;
}

int64_t sdp_parse_bandw(sdp_attr_list *list, const char *b, const char *e, bool at_end) {
    if (at_end) {
        MLOG(2, "err: sdp_parse_bandw() failed because content of string is null. %s:%d\n", MLOG_AT);
        return -1;
    }
    auto *a = static_cast<sdp_attr *>(sdp__alloc(sizeof(sdp_attr)));
    if (!a) {
        MLOG(1, "err: sdp_parse_bandw() failed %s%d\n", MLOG_AT);
        return -1;
    }
    split_colon(b, e, &a->name, &a->value);
    ring_append(list->list, list->counts, a);
    return 0;
}

int64_t sdp_parse_media(sdp_session *sdp, const char *b, const char *e) {
    auto *m = static_cast<sdp_media *>(sdp__alloc(sizeof(sdp_media)));
    if (!m) {
        MLOG(1, "err: sdp_parse_media() alloc memory failed. %s:%d\n", MLOG_AT);
        return -1;
    }
    m->media = next_part(b, e);
    m->port = next_part(b, e);
    m->proto = next_part(b, e);
    m->fmt = next_part(b, e);
    ring_append(sdp->medias.list, sdp->medias.counts, m);
    return 0;
}

int64_t sdp_parse_time(sdp_session *sdp, const char *b, const char *e) {
    auto *t = static_cast<sdp_time *>(sdp__alloc(sizeof(sdp_time)));
    if (!t) return -1;
    t->start = next_part(b, e);
    t->stop = next_part(b, e);
    ring_append(sdp->times.list, sdp->times.counts, t);
    return 0;
}

// Stores one field of kind `c` whose value is [b, e).
int64_t store_field(sdp_session *sdp, char c, const char *b, const char *e, bool at_end) {
    // Null until the first "m" field. From then on i, c, k, a and b fields go to the latest media,
    // so a "c" after the second "m" belongs to the second media and not to the session.
    sdp_media *media = sdp->medias.list ? sdp->medias.list->prev : nullptr;
    switch (c) {
        // Single-valued fields are overwritten when repeated, so the last occurrence wins.
        case 'v':
            sdp->version = slice(b, e);
            return 0;
        case 's':
            sdp->name = slice(b, e);
            return 0;
        case 'e':
            sdp->email = slice(b, e);
            return 0;
        case 'o':
            sdp->origin = slice(b, e);
            return 0;
        case 'u':
            sdp->uri = slice(b, e);
            return 0;
        case 'p':
            sdp->phone = slice(b, e);
            return 0;
        case 'z':
            sdp->zone = slice(b, e);
            return 0;
        case 'r':
            sdp->repeat.interval = next_part(b, e);
            sdp->repeat.duration = next_part(b, e);
            // Takes all that remains, blanks included: "7d 1h 0 25h" leaves "0 25h" here.
            sdp->repeat.offsets = slice(b, e);
            return 0;
        case 't':
            return sdp_parse_time(sdp, b, e);
        case 'm':
            return sdp_parse_media(sdp, b, e);
        case 'i':
            (media ? media->info : sdp->info) = slice(b, e);
            return 0;
        case 'c':
            parse_connection(b, e, media ? &media->conn : &sdp->conn);
            return 0;
        case 'k': {
            sdp_key *k = media ? &media->key : &sdp->key;
            split_colon(b, e, &k->method, &k->key);
            return 0;
        }
        case 'a':
            return sdp_parse_attr(media ? &media->attrs : &sdp->attrs, b, e, at_end);
        case 'b':
            return sdp_parse_bandw(media ? &media->bandws : &sdp->bandws, b, e, at_end);
    }
    return 0;
}

// Must list the same letters as the switch in store_field. A letter missing here is never stored,
// and one present only here would be consumed and silently dropped.
bool field_letter(char c) {
    switch (c) {
        case 'a':
        case 'b':
        case 'c':
        case 'e':
        case 'i':
        case 'k':
        case 'm':
        case 'o':
        case 'p':
        case 'r':
        case 's':
        case 't':
        case 'u':
        case 'v':
        case 'z':
            return true;
    }
    return false;
}

void free_session(sdp_session *sdp) {
    sdp_media *m = sdp->medias.list;
    for (uint64_t i = 0; m && i < sdp->medias.counts; ++i) {
        // The media node holds the head of these lists, so they have to go before the media ring
        // itself is freed.
        ring_free(m->attrs.list, m->attrs.counts);
        ring_free(m->bandws.list, m->bandws.counts);
        m = m->next;
    }
    ring_free(sdp->medias.list, sdp->medias.counts);
    ring_free(sdp->attrs.list, sdp->attrs.counts);
    ring_free(sdp->bandws.list, sdp->bandws.counts);
    ring_free(sdp->times.list, sdp->times.counts);
    sdp__free(sdp);
}

}  // namespace

void *sdp__alloc(size_t size) {
    // Counts requests, including those that then fail.
    ++t_alloc_counts;
    // With 3 armed, two calls succeed, the third returns null, and the countdown rests at 0, so
    // later calls work normally again.
    if (t_fail_countdown > 0 && --t_fail_countdown == 0) return nullptr;
    // Zeroed memory is relied upon: list heads start null, counters start at 0 and fields absent
    // from the text stay empty.
    return std::calloc(1, size ? size : 1);
}

void sdp__free(void *p) {
    std::free(p);
}

void sdp__alloc_fail_nth(uint64_t nth) {
    t_fail_countdown = nth;
}

uint64_t sdp__alloc_counts() {
    return t_alloc_counts;
}

sdp_session *sdp_create(const char *text, uint64_t len) {
    if (!text || !len) {
        MLOG(1, "err: sdp_create() giving string is null. %s:%d\n", MLOG_AT);
        return nullptr;
    }
    auto *sdp = static_cast<sdp_session *>(sdp__alloc(sizeof(sdp_session)));
    if (!sdp) {
        MLOG(1, "err: sdp_create() alloc memory failed. %s:%d\n", MLOG_AT);
        return nullptr;
    }
    const char *p = text;
    const char *const end = text + len;
    while (p < end) {
        // The length test comes first so that p[1] is never read past the end. Anything that does
        // not start a field is skipped one byte at a time, which also passes over empty lines.
        if (end - p < 2 || p[1] != '=' || !field_letter(p[0])) {
            ++p;
            continue;
        }
        const char *b = p + 2;
        const auto *lf = static_cast<const char *>(std::memchr(b, '\n', size_t(end - b)));
        const char *e = lf ? lf : end;
        // Drops one carriage return, so "s=x" ending in CR LF yields "x".
        if (e > b && e[-1] == '\r') --e;
        if (store_field(sdp, p[0], b, e, b == end) != 0) {
            MLOG(1, "err: sdp_create() parse string failed. %s:%d\n", MLOG_AT);
            // Nodes are linked only after their allocation succeeded, so the partial session is
            // consistent and can be freed like a finished one.
            free_session(sdp);
            return nullptr;
        }
        p = lf ? lf + 1 : end;
    }
    return sdp;
}

int64_t sdp_destroy(sdp_session *sdp) {
    if (!sdp) {
        MLOG(2, "err: sdp_destroy() sdp struct is null, there is not need to destroy. %s:%d\n", MLOG_AT);
        return -2;
    }
    free_session(sdp);
    return 0;
}
