// Helpers shared by the MP4 sources: the configuration rings and the lookup of a box by its
// path of types. Fields are read and written through mcore/byte_order.h. Internal.
#pragma once
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "mcore/byte_order.h"
#include "mmp4/mp4_lib.h"

// Source name and line that end the log lines of the file handle and the sample reader.
#define MP4_LIB_AT "mp4_lib", __LINE__

namespace mp4_bytes {

// An 8-byte box header: the 32-bit size, then the type.
inline std::string box_header(uint64_t size, const char *type) {
    std::string h(8, '\0');
    be_put32(h.data(), uint32_t(size));
    std::memcpy(h.data() + 4, type, 4);
    return h;
}

// Writes all `len` bytes at `off`, through short writes and interruptions; 0 or the system error
// number (ENOSPC for a write that wrote nothing).
inline int put_at(int fd, const void *data, uint64_t len, uint64_t off) {
    const auto *p = static_cast<const uint8_t *>(data);
    for (uint64_t done = 0; done < len;) {
        const ssize_t w = pwrite(fd, p + done, len - done, off_t(off + done));
        if (w > 0) {
            done += uint64_t(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        return w < 0 ? errno : ENOSPC;
    }
    return 0;
}
inline int put_at(int fd, const std::string &bytes, uint64_t off) {
    return put_at(fd, bytes.data(), bytes.size(), off);
}

// Appends at the tail of a circular ring whose head is `list`.
template <typename T>
void ring_append(T *&list, T *node) {
    if (!list) {
        node->prev = node->next = node;
        list = node;
    } else {
        node->prev = list->prev;
        node->next = list;
        list->prev->next = node;
        list->prev = node;
    }
}

// Unlinks node from the ring whose head is `list`.
template <typename T>
void ring_remove(T *&list, T *node) {
    if (node->next == node) {
        list = nullptr;
    } else {
        node->prev->next = node->next;
        node->next->prev = node->prev;
        if (list == node) list = node->next;
    }
    node->prev = node->next = nullptr;
}

// Frees every element of a ring (each one allocation) and empties it.
template <typename T>
void ring_free(T *&list) {
    if (!list) return;
    T *p = list;
    list->prev->next = nullptr;
    while (p) {
        T *n = p->next;
        std::free(p);
        p = n;
    }
    list = nullptr;
}

// The box reached from b through children of the given types (the first child of each type);
// none when one is missing.
inline mp4_box *path(mp4_box *b, std::initializer_list<const char *> types) {
    for (const char *t : types) {
        b = mp4_box_find(b, t);
        if (!b) return nullptr;
    }
    return b;
}

}  // namespace mp4_bytes
