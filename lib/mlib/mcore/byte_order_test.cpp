/*
 * Checks the byte-order helpers from two sides. Fixed bytes are first read at every width in both
 * orders and compared with literal values, which pins the readers on their own. A table of writer
 * and reader pairs then goes through one loop that checks each written byte, the bytes on either
 * side, and the value read back.
 */
#include "mcore/byte_order.h"

#include <gtest/gtest.h>

#include <cstdint>

// One buffer, every width, both orders, at an odd (unaligned) offset.
TEST(ByteOrder, ReadsAndWritesEveryWidthUnaligned) {
    uint8_t buf[12] = {0};
    uint8_t *p = buf + 1;
    const uint8_t pattern[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    std::memcpy(p, pattern, 8);
    EXPECT_EQ(be_get16(p), 0x0123u);
    EXPECT_EQ(be_get24(p), 0x012345u);
    EXPECT_EQ(be_get32(p), 0x01234567u);
    EXPECT_EQ(be_get64(p), 0x0123456789ABCDEFull);
    EXPECT_EQ(le_get16(p), 0x2301u);
    EXPECT_EQ(le_get24(p), 0x452301u);
    EXPECT_EQ(le_get32(p), 0x67452301u);
    EXPECT_EQ(le_get64(p), 0xEFCDAB8967452301ull);

    uint8_t out[12];
    struct Case {
        // Lambdas without captures convert to these plain function pointers; widening every value
        // to 64 bits lets one loop serve all widths.
        void (*put)(void *, uint64_t);
        uint64_t (*get)(const void *);
        int width;
        bool big;
    };
    const Case cases[] = {
        {[](void *q, uint64_t v) { be_put16(q, uint16_t(v)); },
         [](const void *q) -> uint64_t { return be_get16(q); }, 2, true},
        {[](void *q, uint64_t v) { be_put24(q, uint32_t(v)); },
         [](const void *q) -> uint64_t { return be_get24(q); }, 3, true},
        {[](void *q, uint64_t v) { be_put32(q, uint32_t(v)); },
         [](const void *q) -> uint64_t { return be_get32(q); }, 4, true},
        {[](void *q, uint64_t v) { be_put64(q, v); }, [](const void *q) -> uint64_t { return be_get64(q); },
         8, true},
        {[](void *q, uint64_t v) { le_put16(q, uint16_t(v)); },
         [](const void *q) -> uint64_t { return le_get16(q); }, 2, false},
        {[](void *q, uint64_t v) { le_put24(q, uint32_t(v)); },
         [](const void *q) -> uint64_t { return le_get24(q); }, 3, false},
        {[](void *q, uint64_t v) { le_put32(q, uint32_t(v)); },
         [](const void *q) -> uint64_t { return le_get32(q); }, 4, false},
        {[](void *q, uint64_t v) { le_put64(q, v); }, [](const void *q) -> uint64_t { return le_get64(q); },
         8, false},
    };
    for (const Case &c : cases) {
        std::memset(out, 0xAA, sizeof out);
        // Keeps the low `width` bytes, so width 3 gives 0xABCDEF. Width 8 needs its own case
        // because shifting a 64-bit value by 64 is undefined.
        const uint64_t v = 0x0123456789ABCDEFull & (c.width == 8 ? ~0ull : ((1ull << (8 * c.width)) - 1));
        c.put(out + 3, v);
        // The widest value fills out[3] to out[10], so the guard behind it is out[11], the last
        // element.
        EXPECT_EQ(out[2], 0xAA) << c.width;
        EXPECT_EQ(out[3 + c.width], 0xAA) << c.width;
        for (int i = 0; i < c.width; ++i) {
            // For width 3 the first byte has shift 16 in big-endian order (0xAB) and shift 0 in
            // little-endian order (0xEF).
            const int shift = c.big ? 8 * (c.width - 1 - i) : 8 * i;
            EXPECT_EQ(out[3 + i], uint8_t(v >> shift)) << c.width << " byte " << i;
        }
        EXPECT_EQ(c.get(out + 3), v) << c.width;
    }
}
