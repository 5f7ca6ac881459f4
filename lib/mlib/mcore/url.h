// Splits a media or service URL into slices of the text, without copying.
#pragma once
#include <cstdint>

#include "mcore/len_str.h"

// Every slice points into the parsed text (not NUL-terminated, not owned); an absent or empty
// part is {0, null}.
struct url_info {
    len_str protocol;  // letters and digits before ":/"
    len_str rest;      // everything after "://" (or ":/"), or the whole text without a protocol
    len_str user;
    len_str password;
    len_str host;
    len_str port_str;
    uint64_t port;  // decimal value of port_str; 0 when it holds a non-digit or exceeds 65535
    len_str path;   // from the first "/" after the host up to and including the last "/" or "\"
    len_str file;   // what follows the path, up to a "#" (a "?" query stays part of it)
};

// 0 with every slice set, or -1 for a missing text or info or a length of 0. Never fails on
// the content of the text.
int64_t url_parse(const char *url, uint32_t len, url_info *info);
