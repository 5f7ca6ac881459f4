// len_str: a string as {length, pointer}. Records made by len_str_dup own their text and
// keep a NUL behind it; every other record is a slice of memory owned elsewhere.
#pragma once
#include <cstdint>
#include <cstring>
#include <string_view>

struct len_str {
    uint64_t len;
    char *data;
};

// Frees the record's old text and stores a NUL-terminated copy of `len` bytes of `src`
// (zero bytes when src is null). Length 0 leaves {0, null}. `src` may point into the
// record's own old text. 0, or -1 for a null record or no memory (record left {0, null}).
int64_t len_str_dup(len_str *str, uint64_t len, const char *src);
// Frees the text and leaves {0, null}. 0, or -1 for a null record.
int64_t len_str_clear(len_str *str);

// A slice over existing memory (never freed through the record).
inline len_str len_str_slice(const char *s, uint64_t n) {
    return len_str{n, const_cast<char *>(s)};
}
inline len_str len_str_of(const char *s) {
    return len_str{s ? std::strlen(s) : 0, const_cast<char *>(s)};
}
inline std::string_view len_str_view(const len_str &s) {
    return s.data ? std::string_view(s.data, s.len) : std::string_view();
}
