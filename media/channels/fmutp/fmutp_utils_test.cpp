/*
 * Checks the sample codec of the stream links without opening a link: messages are laid out byte
 * by byte and handed to fmutp_sample_parse. The first test covers the length rules, with the
 * payload ending right at or just past each limit. The second follows one sample through a hop,
 * parsing it, writing a new head with fmutp_sample_head and parsing the result again.
 */
#include "fmutp/fmutp_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcore/byte_order.h"

namespace {

// The count in flags and the number of words really present (ext) are set apart, so a row can make
// them disagree. Extension words keep the 0xEE fill, which would show up in a payload that began
// too early.
std::vector<uint8_t> record(uint32_t flags, uint64_t ts, uint64_t id, uint32_t ext,
                            const std::string &payload) {
    std::vector<uint8_t> m(24 + 4 * ext, 0xEE);
    le_put32(m.data(), flags);
    le_put32(m.data() + 4, 0);
    le_put64(m.data() + 8, ts);
    le_put64(m.data() + 16, id);
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

TEST(FmutpSample, ParseChecksTheLengthsBeforeReading) {
    struct row {
        const char *what;
        std::vector<uint8_t> msg;
        int64_t want;
        std::string payload;
    };
    // With flags 0xFF, n is 31 and the payload starts at 24 + 124 = 148. The 149-byte message
    // leaves one byte; the one with 100 payload bytes is only 124 long and must be refused.
    const row rows[] = {
        {"24 bytes: no payload", record(4, 1, 1, 0, ""), -1, ""},
        {"25 bytes: one byte", record(4, 1, 1, 0, "x"), 0, "x"},
        {"one extension word and nothing after it", record(4 | (1 << 3), 1, 1, 1, ""), -1, ""},
        {"one extension word skipped", record(4 | (1 << 3), 1, 1, 1, "ab"), 0, "ab"},
        {"31 extension words skipped", record(0xFF, 1, 1, 31, "z"), 0, "z"},
        {"n counts past the message", record(0xFF, 1, 1, 0, std::string(100, 'q')), -1, ""},
        {"under the head", std::vector<uint8_t>(10, 0), -1, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fmutp_sample_view v{};
        ASSERT_EQ(fmutp_sample_parse(r.msg.data(), r.msg.size(), &v), r.want);
        if (r.want == 0) {
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(v.payload), v.size), r.payload);
        }
    }
    fmutp_sample_view v{};
    // A length of 30 would pass the size check, so the refusal has to come from the null pointer.
    EXPECT_EQ(fmutp_sample_parse(nullptr, 30, &v), -1);
}

TEST(FmutpSample, FieldsTravelIntactAndTheSenderClearsTheExtensionCount) {
    // A received sample that had two extension words: flags (bits 3-7 = 2), a time stamp above
    // 2^32 ms and the id are read as they came.
    const uint32_t flags = 0x00010005 | (2 << 3);
    const uint64_t ts = (uint64_t(1) << 32) + 1234, id = 0x0102030405060708ull;
    const std::vector<uint8_t> in = record(flags, ts, id, 2, "payload");
    fmutp_sample_view v{};
    ASSERT_EQ(fmutp_sample_parse(in.data(), in.size(), &v), 0);
    EXPECT_EQ(v.flags, flags);
    EXPECT_EQ(v.time_stamp, ts);
    EXPECT_EQ(v.id, id);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(v.payload), v.size), "payload");
    // Sent on: the head holds no extension count, so the next hop reads the whole payload.
    uint8_t head[fmutp_sample_head_size];
    fmutp_sample_head(v.flags, v.time_stamp, v.id, head);
    std::vector<uint8_t> out(head, head + sizeof head);
    out.insert(out.end(), v.payload, v.payload + v.size);
    fmutp_sample_view w{};
    ASSERT_EQ(fmutp_sample_parse(out.data(), out.size(), &w), 0);
    // Left in place, the count of 2 would put the payload at byte 32 of a 31-byte message, and the
    // parse above would fail.
    EXPECT_EQ(w.flags, 0x00010005u) << "bits 3-7 cleared, the others kept";
    EXPECT_EQ(le_get32(head + 4), 0u);
    EXPECT_EQ(w.time_stamp, ts);
    EXPECT_EQ(w.id, id);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(w.payload), w.size), "payload");
}

}  // namespace
