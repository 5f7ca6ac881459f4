/*
 * Replaces or releases the heap text a record owns. Both functions pass the old pointer to free,
 * so a record must hold null or malloc'd text on entry, never a slice.
 */
#include "mcore/len_str.h"

#include <cstdlib>

int64_t len_str_dup(len_str *str, uint64_t len, const char *src) {
    if (!str) return -1;
    char *copy = nullptr;
    if (len) {
        // Allocate and copy before releasing the old text, so a source inside it stays valid.
        if (len + 1 == 0 || !(copy = static_cast<char *>(std::malloc(len + 1)))) {
            // A length of UINT64_MAX wraps len + 1 to 0 and lands here too.
            std::free(str->data);
            str->data = nullptr;
            str->len = 0;
            return -1;
        }
        if (src)
            std::memcpy(copy, src, len);
        else
            std::memset(copy, 0, len);
        copy[len] = 0;
    }
    std::free(str->data);
    str->data = copy;
    str->len = len;
    return 0;
}

int64_t len_str_clear(len_str *str) {
    if (!str) return -1;
    std::free(str->data);
    str->data = nullptr;
    str->len = 0;
    return 0;
}
