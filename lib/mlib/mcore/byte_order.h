// Byte-order access: big- and little-endian reads and writes of 16, 24, 32 and 64 bits at
// any (unaligned) address. Small inline functions over memcpy and byte shifts; the compiler
// turns them into single loads/stores with a byte swap where the target allows.
//
//   uint32_t v = be_get32(p);   be_put32(p, v);   le_get16(p);   le_put64(p, v); ...
//
// Every module that reads or writes wire or file formats uses these, never its own copies.
#pragma once
#include <cstdint>
#include <cstring>

inline uint16_t be_get16(const void *p) {
    const auto *b = static_cast<const uint8_t *>(p);
    return uint16_t((uint16_t(b[0]) << 8) | b[1]);
}
inline uint32_t be_get24(const void *p) {
    const auto *b = static_cast<const uint8_t *>(p);
    return (uint32_t(b[0]) << 16) | (uint32_t(b[1]) << 8) | b[2];
}
inline uint32_t be_get32(const void *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}
inline uint64_t be_get64(const void *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}
inline void be_put16(void *p, uint16_t v) {
    auto *b = static_cast<uint8_t *>(p);
    b[0] = uint8_t(v >> 8);
    b[1] = uint8_t(v);
}
inline void be_put24(void *p, uint32_t v) {
    auto *b = static_cast<uint8_t *>(p);
    b[0] = uint8_t(v >> 16);
    b[1] = uint8_t(v >> 8);
    b[2] = uint8_t(v);
}
inline void be_put32(void *p, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}
inline void be_put64(void *p, uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

inline uint16_t le_get16(const void *p) {
    const auto *b = static_cast<const uint8_t *>(p);
    return uint16_t(b[0] | (uint16_t(b[1]) << 8));
}
inline uint32_t le_get24(const void *p) {
    const auto *b = static_cast<const uint8_t *>(p);
    return b[0] | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16);
}
inline uint32_t le_get32(const void *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint64_t le_get64(const void *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void le_put16(void *p, uint16_t v) {
    auto *b = static_cast<uint8_t *>(p);
    b[0] = uint8_t(v);
    b[1] = uint8_t(v >> 8);
}
inline void le_put24(void *p, uint32_t v) {
    auto *b = static_cast<uint8_t *>(p);
    b[0] = uint8_t(v);
    b[1] = uint8_t(v >> 8);
    b[2] = uint8_t(v >> 16);
}
inline void le_put32(void *p, uint32_t v) {
    std::memcpy(p, &v, 4);
}
inline void le_put64(void *p, uint64_t v) {
    std::memcpy(p, &v, 8);
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "byte_order.h assumes a little-endian host");
