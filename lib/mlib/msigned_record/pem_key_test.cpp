/*
 * Checks the built-in key table and the PEM writer against what the openssl tool produces from the
 * private test keys. The table tests compare texts, returned addresses and concurrent first use;
 * the writer tests compare whole texts, have openssl read them back, and probe the buffer limits
 * where -1 turns into success or -2.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mcore/test_support.h"
#include "msigned_record/signed_record.h"
#include "msigned_record/test_keys.h"

namespace {

// Runs pem_key_encode into a buffer of `room` bytes filled with 'x' and cuts the result to the
// returned length, so a length that is too large shows up as stray characters. A negative result
// becomes an empty string; pass rc to tell -1 from -2.
std::string pem(const std::string &der, const std::string &type, int64_t room = 8192, int64_t *rc = nullptr) {
    std::string buf(static_cast<size_t>(room), 'x');
    const int64_t r = pem_key_encode(static_cast<int64_t>(der.size()), der.data(),
                                     static_cast<int64_t>(type.size()), type.data(), room, buf.data());
    if (rc) *rc = r;
    return r < 0 ? "" : buf.substr(0, static_cast<size_t>(r));
}

TEST(BuiltinPubkey, SizesAndTextsMatchTheTestKeys) {
    const char *first[11];
    for (int id = 0; id < 11; ++id) {
        int64_t bits = 0, len = 0;
        const char *text = builtin_pubkey_query(id, &bits, &len);
        ASSERT_NE(text, nullptr) << id;
        EXPECT_EQ(bits, id == 0 ? 512 : 1024) << id;
        // 251 is 31 + 188 + 3 line feeds + 29, and 162 is 31 + 100 + 2 line feeds + 29 for the
        // small key.
        EXPECT_EQ(len, id == 0 ? 162 : 251) << id;
        // Equal lengths show that the text holds no inner NUL and is terminated right at len.
        EXPECT_EQ(std::strlen(text), static_cast<size_t>(len));
        // The public half of the committed private key, as openssl writes it.
        int rc = 0;
        const std::string want =
            test_keys::openssl("rsa -in '" + test_keys::path(id) + "' -RSAPublicKey_out", &rc);
        ASSERT_EQ(rc, 0) << id;
        EXPECT_EQ(std::string(text, static_cast<size_t>(len)), want) << id;
        first[id] = text;
    }
    for (int id = 0; id < 11; ++id) {
        int64_t bits = 0, len = 0;
        // Both sides are const char *, so this compares addresses: a repeated query must return
        // the same storage, not just equal characters.
        EXPECT_EQ(builtin_pubkey_query(id, &bits, &len), first[id]);  // same text again
    }
    test_support::log_capture log;
    int64_t bits = 0, len = 0;
    EXPECT_EQ(builtin_pubkey_query(11, &bits, &len), nullptr);
    EXPECT_EQ(builtin_pubkey_query(-1, &bits, &len), nullptr);
    EXPECT_EQ(builtin_pubkey_query(1, nullptr, &len), nullptr);
    EXPECT_EQ(builtin_pubkey_query(1, &bits, nullptr), nullptr);
    // Two ids just outside the range and two missing outputs: each refusal logs one line.
    EXPECT_EQ(log.count("err: builtin_pubkey_query(id["), 4u);
}

// First queries from many threads at once: each sees the plain text, none a half-made one.
TEST(BuiltinPubkeyConcurrency, FirstQueriesFromManyThreads) {
    constexpr int kThreads = 8;
    std::vector<std::string> seen[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &seen] {
            // Each thread starts at a different id (thread 3 at id 3 in round 0) and moves on by
            // one per round, so the threads ask for different entries at the same moment.
            for (int round = 0; round < 50; ++round)
                for (int id = (t + round) % 11, k = 0; k < 11; ++k, id = (id + 1) % 11) {
                    int64_t bits = 0, len = 0;
                    const char *text = builtin_pubkey_query(id, &bits, &len);
                    // Only round 0 is kept, which gives exactly eleven strings per thread; later
                    // rounds just add load. A null result is stored as "" and fails the check
                    // after the join. No lock is needed, as each thread writes only its own
                    // seen[t].
                    if (round == 0)
                        seen[t].push_back(text ? std::to_string(id) + std::string(text, len) : "");
                }
        });
    for (auto &th : threads) th.join();
    std::set<std::string> distinct;
    for (auto &v : seen) {
        ASSERT_EQ(v.size(), 11u);
        for (auto &s : v) {
            ASSERT_FALSE(s.empty());
            EXPECT_NE(s.find("-----BEGIN RSA PUBLIC KEY-----\n"), std::string::npos);
            distinct.insert(s);
        }
    }
    // The id in front of each string keeps the entries apart, so a single differing text in one
    // thread would raise the count to twelve.
    EXPECT_EQ(distinct.size(), 11u);  // every thread saw the same eleven texts
}

TEST(PemKeyEncode, EqualsOpensslAndReadsBack) {
    test_support::temp_dir d;
    // 96 bytes of key data fill the last Base64 line exactly: no empty line may follow.
    int rc = 0;
    // At 688 bits the 96 bytes become 96 / 3 * 4 = 128 characters, two lines of 64 with nothing
    // left over.
    test_keys::openssl("genrsa -out '" + d.file("k688.pem") + "' 688", &rc);
    ASSERT_EQ(rc, 0);
    for (const std::string &key : {test_keys::path(0), test_keys::path(5), d.file("k688.pem")}) {
        const std::string der =
            test_keys::openssl("rsa -in '" + key + "' -RSAPublicKey_out -outform DER", &rc);
        ASSERT_EQ(rc, 0);
        const std::string want = test_keys::openssl("rsa -in '" + key + "' -RSAPublicKey_out", &rc);
        const std::string text = pem(der, "RSA PUBLIC KEY");
        EXPECT_EQ(text, want) << key;
        test_support::write_file(d.file("out.pem"), text);
        // Reading back is a check of its own: openssl must accept the text as a public key,
        // whatever the comparison above says.
        test_keys::openssl("rsa -RSAPublicKey_in -noout -in '" + d.file("out.pem") + "'", &rc);
        EXPECT_EQ(rc, 0) << "openssl could not read:\n" << text;
    }
    // 140 bytes, a 14-character type: 31 + 188 (padded) + 3 line feeds + 29.
    std::string der140(140, '\x5a');
    const std::string t = pem(der140, "RSA PUBLIC KEY");
    EXPECT_EQ(t.size(), 251u);
    auto lines = test_support::split(t, '\n');
    // Begin line, three body lines of 64, 64 and 60, end line, and the empty piece behind the
    // final line feed.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "-----BEGIN RSA PUBLIC KEY-----");
    EXPECT_EQ(lines[1].size(), 64u);
    EXPECT_EQ(lines[3].size(), 60u);
    EXPECT_EQ(lines[3][59], '=');  // 140 = 46 * 3 + 2: one pad character
    EXPECT_NE(lines[3][58], '=');
    EXPECT_EQ(lines[4], "-----END RSA PUBLIC KEY-----");
    EXPECT_EQ(lines[5], "");
}

TEST(PemKeyEncode, RoomAndParameters) {
    const std::string der(140, '\x11');
    const std::string type = "RSA PUBLIC KEY";
    int64_t rc = 0;
    // The smallest room accepted is 2 * 14 + (560 + 12) / 3 + 35 = 253; the text takes 251.
    char buf[300];
    // The 'x' fill proves that the NUL at index 251 was written by the call.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(pem_key_encode(140, der.data(), 14, type.data(), 253, buf), 251);
    EXPECT_EQ(buf[251], '\0');
    test_support::log_capture log;
    // One byte below the rule gives -1 although the text itself would fit in 252: the parameter
    // check decides before anything is written.
    EXPECT_EQ(pem_key_encode(140, der.data(), 14, type.data(), 252, buf), -1);
    // Each of the next five calls spoils one parameter and keeps the rest valid; with the call
    // above that makes the six log lines.
    EXPECT_EQ(pem_key_encode(0, der.data(), 14, type.data(), 300, buf), -1);
    EXPECT_EQ(pem_key_encode(140, nullptr, 14, type.data(), 300, buf), -1);
    EXPECT_EQ(pem_key_encode(140, der.data(), 0, type.data(), 300, buf), -1);
    EXPECT_EQ(pem_key_encode(140, der.data(), 14, nullptr, 300, buf), -1);
    EXPECT_EQ(pem_key_encode(140, der.data(), 14, type.data(), 300, nullptr), -1);
    EXPECT_EQ(log.count("failed with invalid param."), 6u);
    // Long data passes the size rule but its line feeds do not fit: -2.
    const std::string big(3000, '\x22');
    // The room is 4067. After the 31-character begin line, 62 lines of 65 take 4030 and leave 6,
    // too few for the last 32 characters, so the failure falls in the body and not at the end
    // line.
    const int64_t room = 2 * 14 + (4 * 3000 + 12) / 3 + 35;
    EXPECT_EQ(pem(big, type, room, &rc), "");
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(log.count("failed when write base64 text (buffer too small)."), 1u);
    // 4167 bytes hold the full 4123; the 4000 characters make 62 full lines and one of 32, hence
    // 63 line feeds.
    EXPECT_EQ(pem(big, type, room + 100, &rc).size(), static_cast<size_t>(31 + 4000 + 63 + 29));
}

}  // namespace
