/*
 * Checks CRC-32, MD5, SHA-256 and HMAC-SHA256 against published vectors and against results
 * computed by Python. The hex helpers turn each digest into a string that can be compared
 * directly, and one cached set of random messages feeds the CRC, MD5 and SHA-256 tests. CRC and
 * SHA checks that depend on the implementation run inside a wrapper that switches the
 * processor-specific code on, then off. Separate tests cover refused arguments, their log lines
 * and the reuse of a context after finalising.
 */
#include "mcore/digest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mcore/test_support.h"

namespace {

std::string md5_hex(const std::string &s) {
    uint8_t d[16];
    md5_digest(s.data(), static_cast<uint32_t>(s.size()), d);
    return test_support::to_hex(d, 16);
}

// An empty message goes straight to sha256_final, because sha256_update refuses a length of 0 with
// -1. The fresh context already stands at the start of a message.
std::string sha_hex(const std::string &s) {
    sha256_ctx ctx;
    if (!s.empty()) {
        EXPECT_EQ(sha256_update(&ctx, s.size(), s.data()), 0);
    }
    uint8_t d[32];
    EXPECT_EQ(sha256_final(&ctx, 32, d), 0);
    return test_support::to_hex(d, 32);
}

// An empty key is passed as null with length 0, which sha256_hmac accepts as the empty key. The
// data must not be empty, since a data length of 0 is refused and would fail the expectation here.
std::string hmac_hex(const std::string &key, const std::string &data) {
    uint8_t d[32];
    EXPECT_EQ(sha256_hmac(key.size(), key.empty() ? nullptr : key.data(), data.size(), data.data(), d), 0);
    return test_support::to_hex(d, 32);
}

// Runs a body once with the processor-specific paths and once with the portable code.
template <class F>
void both_paths(F f) {
    for (bool accel : {true, false}) {
        SCOPED_TRACE(accel ? "accelerated path" : "portable path");
        // Each setter returns the previous setting, which is put back after the body so that later
        // tests see the switches unchanged. A failed ASSERT inside the body returns only from the
        // body, so the restoring calls still run.
        bool old_c = crc32__accel_set(accel), old_s = sha256__accel_set(accel);
        f();
        crc32__accel_set(old_c);
        sha256__accel_set(old_s);
    }
}

// Random buffers with lengths around every block and fold boundary, with their digests by
// python's zlib and hashlib: "hex crc md5 sha256" per line.
const std::vector<std::string> &random_vectors() {
    // The static local runs Python once and shares the result between tests. The fixed seed
    // repeats the same messages on each run. Lengths 0 to 299 cross the 64-byte block size and the
    // 256-byte length from which crc32_update may fold; with the seven longer ones there are 307
    // lines.
    static const std::vector<std::string> lines = test_support::python(R"(
import random, zlib, hashlib
r = random.Random(20240611)
lens = list(range(0, 300)) + [511, 512, 513, 1000, 4096 + 13, 65536 + 63, (1 << 20) + 7]
for n in lens:
    d = bytes(r.getrandbits(8) for _ in range(n)) if n < 70000 else r.randbytes(n)
    print(d.hex(), "%08x" % zlib.crc32(d), hashlib.md5(d).hexdigest(), hashlib.sha256(d).hexdigest())
)");
    return lines;
}

}  // namespace

TEST(Crc32, CheckValueWholeAndInPieces) {
    both_paths([] {
        const char *s = "123456789";
        EXPECT_EQ(crc32_update(0, s, 9), 0xCBF43926u);
        // Feeding the first result back in must equal one call over all nine bytes, because
        // crc32_update undoes its final inversion on entry.
        EXPECT_EQ(crc32_update(crc32_update(0, s, 4), s + 4, 5), 0xCBF43926u);
        // Nothing to add: the CRC comes back unchanged.
        EXPECT_EQ(crc32_update(0x1234u, nullptr, 9), 0x1234u);
        EXPECT_EQ(crc32_update(0x1234u, s, 0), 0x1234u);
        EXPECT_EQ(crc32_update(0x1234u, s, -5), 0x1234u);
    });
}

TEST(Crc32, MatchesZlibOnRandomDataAndSplits) {
    const auto &lines = random_vectors();
    ASSERT_GT(lines.size(), 300u);
    both_paths([&] {
        for (const auto &l : lines) {
            auto f = test_support::split(l, ' ');
            // The line for length 0 begins with a space, so this also requires split to keep an
            // empty first field.
            ASSERT_EQ(f.size(), 4u);
            std::string d = test_support::from_hex(f[0]);
            uint32_t want = static_cast<uint32_t>(std::stoul(f[1], nullptr, 16));
            EXPECT_EQ(crc32_update(0, d.data(), static_cast<int64_t>(d.size())), want) << "len " << d.size();
            // Split at an odd place, so the second part starts unaligned.
            size_t cut = d.size() / 3 + (d.size() > 1);
            // For 1000 bytes the cut is 333 + 1 = 334, leaving 666. Both parts then exceed the
            // folding threshold, while for short messages the parts go through the tables in
            // either pass. For 0 or 1 bytes the cut is 0, and the first call hands the starting
            // value back.
            if (cut <= d.size()) {
                uint32_t c = crc32_update(0, d.data(), static_cast<int64_t>(cut));
                c = crc32_update(c, d.data() + cut, static_cast<int64_t>(d.size() - cut));
                EXPECT_EQ(c, want) << "len " << d.size() << " cut " << cut;
            }
        }
    });
}

// MD5 has no switch for processor-specific code, so this test runs once, without both_paths. The
// 80-digit message is longer than one 64-byte block and so needs a second one.
TEST(Md5, KnownVectorsAndPythonOracle) {
    // RFC 1321 test suite.
    EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5_hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
              "57edf4a22be3c955ac49da2e2107b67a");
    for (const auto &l : random_vectors()) {
        auto f = test_support::split(l, ' ');
        std::string d = test_support::from_hex(f[0]);
        EXPECT_EQ(md5_hex(d), f[2]) << "len " << d.size();
    }
    // A null pointer with no bytes is the empty message.
    uint8_t out[16];
    md5_digest(nullptr, 0, out);
    EXPECT_EQ(test_support::to_hex(out, 16), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Sha256, PythonOracleWholeAndIncremental) {
    const auto &lines = random_vectors();
    both_paths([&] {
        EXPECT_EQ(sha_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        for (const auto &l : lines) {
            auto f = test_support::split(l, ' ');
            std::string d = test_support::from_hex(f[0]);
            EXPECT_EQ(sha_hex(d), f[3]) << "len " << d.size();
            // Fed in uneven pieces through the block buffer.
            sha256_ctx ctx;
            // The step runs 1, 4, 13, 40, 24, 73 and so on, and stays between 1 and 97. Pieces
            // therefore start at 0, 1, 5, 18, 58 and 82: the one at 58 crosses the first block
            // boundary, and the one at 82 is itself longer than a block. The minimum trims the
            // last piece to what is left. An empty message skips the loop, leaving only the final
            // call.
            for (size_t pos = 0, step = 1; pos < d.size(); pos += step, step = step * 3 % 97 + 1)
                ASSERT_EQ(sha256_update(&ctx, std::min(step, d.size() - pos), d.data() + pos), 0);
            uint8_t dg[32];
            ASSERT_EQ(sha256_final(&ctx, 32, dg), 0);
            EXPECT_EQ(test_support::to_hex(dg, 32), f[3]) << "pieces, len " << d.size();
        }
    });
}

TEST(Sha256, FinalTruncatesAndStartsOver) {
    sha256_ctx ctx;
    ASSERT_EQ(sha256_update(&ctx, 3, "xyz"), 0);
    uint8_t d[32];
    std::memset(d, 0xAA, sizeof d);
    ASSERT_EQ(sha256_final(&ctx, 16, d), 0);
    const std::string full = sha_hex("xyz");
    // 16 digest bytes are 32 hex characters, so the truncated digest must be the first half of the
    // full one.
    EXPECT_EQ(test_support::to_hex(d, 16), full.substr(0, 32));
    EXPECT_EQ(d[16], 0xAA);  // nothing behind the requested length
    // The same context now hashes a new message from scratch.
    ASSERT_EQ(sha256_update(&ctx, 3, "abc"), 0);
    ASSERT_EQ(sha256_final(&ctx, 32, d), 0);
    EXPECT_EQ(test_support::to_hex(d, 32), sha_hex("abc"));
}

TEST(Sha256, RefusesBadCalls) {
    test_support::log_capture cap;
    sha256_ctx ctx;
    // One byte more than a digest, so the refused length of 33 still describes memory that exists.
    uint8_t d[33];
    EXPECT_EQ(sha256_update(nullptr, 1, "a"), -1);
    EXPECT_EQ(sha256_update(&ctx, 0, "a"), -1);
    EXPECT_EQ(sha256_update(&ctx, 1, nullptr), -1);
    EXPECT_EQ(sha256_final(&ctx, 33, d), -1);
    EXPECT_EQ(sha256_final(&ctx, 32, nullptr), -1);
    EXPECT_EQ(sha256_final(nullptr, 32, d), -1);
    EXPECT_EQ(sha256_init(nullptr), -1);
    // One log line is expected from each of the six refused calls, so the wording of that message
    // is part of what is tested.
    EXPECT_EQ(cap.count("invalid param"), 6u);
    // The refused calls did not disturb the context.
    ASSERT_EQ(sha256_final(&ctx, 32, d), 0);
    EXPECT_EQ(test_support::to_hex(d, 32), sha_hex(""));
}

TEST(HmacSha256, Rfc4231Vectors) {
    both_paths([] {
        // Case 1, 2, 4 and 6 (a 131-byte key, hashed first).
        EXPECT_EQ(hmac_hex(std::string(20, '\x0b'), "Hi There"),
                  "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
        EXPECT_EQ(hmac_hex("Jefe", "what do ya want for nothing?"),
                  "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
        std::string k4;
        for (int i = 1; i <= 25; ++i) k4.push_back(static_cast<char>(i));
        EXPECT_EQ(hmac_hex(k4, std::string(50, '\xcd')),
                  "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b");
        // A key longer than the 64-byte block is replaced by its SHA-256 digest before use, which
        // this vector exercises.
        EXPECT_EQ(
            hmac_hex(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    });
}

TEST(HmacSha256, LongKeyEqualsItsDigestAndMatchesPython) {
    std::string key(100, '\0');
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i * 7 + 1);
    uint8_t kd[32];
    sha256_ctx ctx;
    // The 100-byte key exceeds the block size, so HMAC under it must equal HMAC under its own
    // 32-byte digest. That comparison needs no outside reference value.
    ASSERT_EQ(sha256_update(&ctx, key.size(), key.data()), 0);
    ASSERT_EQ(sha256_final(&ctx, 32, kd), 0);
    const std::string msg = "message under a long key";
    EXPECT_EQ(hmac_hex(key, msg), hmac_hex(std::string(reinterpret_cast<char *>(kd), 32), msg));

    // Keys of 0 to 130 bytes around the 64-byte block, against python's hmac.
    auto lines = test_support::python(R"(
import hmac, hashlib
for n in range(0, 131, 3):
    k = bytes((i * 31 + n) & 255 for i in range(n)); d = bytes((i * 17 + 3) & 255 for i in range(n + 1))
    print(k.hex(), d.hex(), hmac.new(k, d, hashlib.sha256).hexdigest())
)");
    // Key lengths 0, 3, 6 up to 129 make 44 lines, with 63 and 66 on either side of the block
    // size. The data is one byte longer than the key, so it is never empty, which sha256_hmac
    // would refuse.
    ASSERT_EQ(lines.size(), 44u);
    for (const auto &l : lines) {
        auto f = test_support::split(l, ' ');
        EXPECT_EQ(hmac_hex(test_support::from_hex(f[0]), test_support::from_hex(f[1])), f[2])
            << "key " << f[0];
    }
}

TEST(HmacSha256, RefusesBadCalls) {
    test_support::log_capture cap;
    uint8_t d[32];
    EXPECT_EQ(sha256_hmac(3, "key", 0, "data", d), -1);    // no data
    EXPECT_EQ(sha256_hmac(3, nullptr, 4, "data", d), -1);  // key missing but length given
    EXPECT_EQ(sha256_hmac(3, "key", 4, nullptr, d), -1);
    EXPECT_EQ(sha256_hmac(3, "key", 4, "data", nullptr), -1);
    // Both searches match the log text letter for letter, including the spelling "disgest[". The
    // first also fixes the order and format of the leading arguments, so a change to the message
    // must be made here too.
    EXPECT_EQ(cap.count("err: sha256_hmac(key_len[3], key["), 4u);
    EXPECT_EQ(cap.count("disgest["), 4u);
    // An absent key of length 0 is the empty key.
    EXPECT_EQ(sha256_hmac(0, nullptr, 4, "data", d), 0);
}
