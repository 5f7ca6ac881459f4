// Big-endian field access and the ring helpers shared by the MP4 sources. Internal.
#pragma once
#include <cstdint>
#include <cstdlib>

namespace mp4_bytes {

inline uint64_t rd16(const uint8_t *p) {
    return (uint64_t(p[0]) << 8) | p[1];
}
inline uint64_t rd32(const uint8_t *p) {
    return (uint64_t(p[0]) << 24) | (uint64_t(p[1]) << 16) | (uint64_t(p[2]) << 8) | p[3];
}
inline uint64_t rd64(const uint8_t *p) {
    return (rd32(p) << 32) | rd32(p + 4);
}
inline void wr16(uint8_t *p, uint64_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void wr32(uint8_t *p, uint64_t v) {
    wr16(p, v >> 16);
    wr16(p + 2, v);
}
inline void wr64(uint8_t *p, uint64_t v) {
    wr32(p, v >> 32);
    wr32(p + 4, v);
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

}  // namespace mp4_bytes
