#include "msigned_record/signed_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcore/basex.h"
#include "mcore/json.h"
#include "mcore/test_support.h"
#include "msigned_record/test_keys.h"

namespace {

// A gateway record as the service writes it: compact relaxed JSON, longer than one block.
const std::string kRecord =
    "{svr:\"gw7.cloud.test\",port:7080,sess:{nid:\"Qm9vdA\",lid:4660},list:[\"a1.cloud.test\",\"a2.cloud."
    "test\"],"
    "ok:1}";

// Each chunk signed on its own with the private key (PKCS#1 v1.5 type 1, no digest), the
// signatures joined: the server's block-by-block encryption. (openssl pkeyutl takes at most 64
// bytes of input without a digest.)
std::string sign_blocks(const std::string &plain, int key_id, size_t chunk) {
    test_support::temp_dir d;
    std::string out;
    for (size_t at = 0; at < plain.size(); at += chunk) {
        test_support::write_file(d.file("in"), plain.substr(at, chunk));
        int rc = 0;
        test_keys::openssl("pkeyutl -sign -inkey '" + test_keys::path(key_id) +
                               "' -pkeyopt rsa_padding_mode:pkcs1 -in '" + d.file("in") + "' -out '" +
                               d.file("sig") + "'",
                           &rc);
        EXPECT_EQ(rc, 0) << "openssl pkeyutl -sign failed";
        out += test_support::read_file(d.file("sig"));
    }
    return out;
}

std::string base_n(const std::string &bin, uint32_t flag) {
    std::string buf(bin.size() * 2 + 16, '\0');
    const int64_t n = basex_encode(bin.data(), static_cast<int64_t>(bin.size()), buf.data(),
                                   static_cast<int64_t>(buf.size()), 0, flag);
    EXPECT_GT(n, 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
}

struct key_text {
    int64_t bits = 0, len = 0;
    const char *text = nullptr;
    explicit key_text(int id) { text = builtin_pubkey_query(id, &bits, &len); }
};

// The decoded tree written back as text, or "(null)".
std::string decode(int key_id, const std::string &payload) {
    key_text k(key_id);
    EXPECT_NE(k.text, nullptr);
    json_object *rec =
        signed_record_decode(k.bits, k.len, k.text, static_cast<int64_t>(payload.size()), payload.data());
    if (!rec) return "(null)";
    std::string buf(4096, '\0');
    const int64_t n = json_encode(rec, buf.data(), buf.size());
    EXPECT_EQ(signed_record_destroy(rec), 0);
    return n < 0 ? "(encode failed)" : buf.substr(0, static_cast<size_t>(n));
}

class SignedRecord : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_GT(kRecord.size(), 64u);
        ASSERT_LE(kRecord.size(), 128u);
        cipher_ = new std::string(sign_blocks(kRecord, 5, 64));
        ASSERT_EQ(cipher_->size(), 256u);
    }
    static void TearDownTestSuite() {
        delete cipher_;
        cipher_ = nullptr;
    }
    static std::string *cipher_;
};
std::string *SignedRecord::cipher_ = nullptr;

TEST_F(SignedRecord, EveryPayloadFormGivesTheRecord) {
    const std::string &c = *cipher_;
    const std::string hex = test_support::to_hex(c.data(), c.size());
    std::string upper_hex = hex;
    for (char &ch : upper_hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::vector<std::pair<const char *, std::string>> forms = {
        {"hex, prefix in capitals", "DATA:APPLICATION/OCTET-STREAM;HEX," + hex},
        {"hex, upper-case digits", "data:application/octet-stream;hex," + upper_hex},
        {"hex, odd digit count", "Data:Application/Octet-Stream;Hex," + hex + "7"},
        {"base64",
         "data:application/octet-stream;base64," + base_n(c, BASEX_ALPHABET_BASE64 | BASEX_FLAG_PAD)},
        {"korvel64",
         "data:application/octet-stream;korvel64," + base_n(c, BASEX_ALPHABET_BASE64_DOT | BASEX_FLAG_PAD)},
        {"korvel32",
         "DATA:application/octet-stream;KORVEL32," + base_n(c, BASEX_ALPHABET_BASE32 | BASEX_FLAG_PAD)},
        {"raw cipher text", c},
    };
    for (auto &f : forms) EXPECT_EQ(decode(5, f.second), kRecord) << f.first;
}

TEST_F(SignedRecord, OneBlockUnderTheSmallKey) {
    const std::string rec = "{ok:1}";
    const std::string c = sign_blocks(rec, 0, 53);
    ASSERT_EQ(c.size(), 64u);
    EXPECT_EQ(decode(0, "data:application/octet-stream;base64," + base_n(c, BASEX_ALPHABET_BASE64)), rec);
}

TEST_F(SignedRecord, WrongKeyAndBadPayloadsGiveNull) {
    const std::string hex = test_support::to_hex(cipher_->data(), cipher_->size());
    test_support::log_capture log;
    // Another key: the padding of the first block does not check out.
    EXPECT_EQ(decode(4, "data:application/octet-stream;hex," + hex), "(null)");
    EXPECT_EQ(log.count("failed when decrypt block[0]."), 1u);
    // A bad digit pair before the end of the hexadecimal text.
    std::string bad = hex;
    bad.replace(40, 2, "zz");
    EXPECT_EQ(decode(5, "data:application/octet-stream;hex," + bad), "(null)");
    EXPECT_EQ(log.count("failed when decode payload"), 2u);  // helper and caller
    // A prefix with nothing behind it.
    EXPECT_EQ(decode(5, "data:application/octet-stream;base64,"), "(null)");
    // Shorter than every prefix: taken raw (and one short block does not decrypt).
    const size_t decode_lines = log.count("failed when decode payload");
    EXPECT_EQ(decode(5, "data:"), "(null)");
    EXPECT_EQ(log.count("failed when decode payload"), decode_lines);
    EXPECT_EQ(log.count("failed when decrypt block[0]."), 2u);
    // A cut cipher text: the second block is short and does not decrypt.
    EXPECT_EQ(decode(5, cipher_->substr(0, 200)), "(null)");
    EXPECT_EQ(log.count("failed when decrypt block[1]."), 1u);
}

TEST_F(SignedRecord, PlainTextThatIsNotJsonGivesNull) {
    const std::string c = sign_blocks("}this is not a record", 5, 64);
    test_support::log_capture log;
    EXPECT_EQ(decode(5, c), "(null)");
    EXPECT_EQ(log.count("signed_record"), 0u);  // it decrypted; the JSON reader refused it
}

TEST_F(SignedRecord, Parameters) {
    key_text k(5);
    const std::string &c = *cipher_;
    test_support::log_capture log;
    EXPECT_EQ(signed_record_decode(0, k.len, k.text, static_cast<int64_t>(c.size()), c.data()), nullptr);
    EXPECT_EQ(signed_record_decode(1024, 0, k.text, static_cast<int64_t>(c.size()), c.data()), nullptr);
    EXPECT_EQ(signed_record_decode(1024, k.len, nullptr, static_cast<int64_t>(c.size()), c.data()), nullptr);
    EXPECT_EQ(signed_record_decode(1024, k.len, k.text, 0, c.data()), nullptr);
    EXPECT_EQ(signed_record_decode(1024, k.len, k.text, static_cast<int64_t>(c.size()), nullptr), nullptr);
    EXPECT_EQ(log.count("failed with invalid param."), 5u);
    // key_bits is only checked for 0: the size comes from the key.
    json_object *rec = signed_record_decode(7, k.len, k.text, static_cast<int64_t>(c.size()), c.data());
    EXPECT_NE(rec, nullptr);
    EXPECT_EQ(signed_record_destroy(rec), 0);
    // Not a PKCS#1 public key text (a private key, an SPKI key, garbage): the key does not read.
    int rc = 0;
    const std::string spki = test_keys::openssl("rsa -in '" + test_keys::path(5) + "' -pubout", &rc);
    ASSERT_EQ(rc, 0);
    const std::string priv = test_support::read_file(test_keys::path(5));
    for (const std::string &key : {spki, priv, std::string("-----BEGIN RSA PUBLIC KEY-----\nAAAA\n")}) {
        EXPECT_EQ(signed_record_decode(1024, static_cast<int64_t>(key.size()), key.data(),
                                       static_cast<int64_t>(c.size()), c.data()),
                  nullptr);
    }
    EXPECT_EQ(log.count("failed when read public key."), 3u);
    EXPECT_EQ(signed_record_destroy(nullptr), 0);
}

}  // namespace
