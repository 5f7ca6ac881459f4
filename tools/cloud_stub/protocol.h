// The stand-in's reading of the client's sign-in material, written from the protocol with
// OpenSSL (MD5, single DES, RSA) and nothing of the client's own code: node ids, password
// proofs, the client context, and the signed gateway record it hands out.
//
//   node id      Base64 (alphabet with '_' and '.', no pads) of: '0', a 16-byte MD5 seal, then
//                tagged big-endian numbers without leading zero bytes: 0x40+n the counter
//                (n <= 4), 0x60+n the link id (1 <= n <= 8), 0x80+n a value (n <= 4), 0xA0+n
//                n carried bytes. The seal is the MD5 of the tagged parts followed by the
//                length byte and the bytes of the link's key, which the token does not carry.
//   DES          single DES, CBC, zero IV, the key being the first 8 bytes of MD5(key text).
//   proof        hex of the DES encryption of the password's 16-byte MD5 (two blocks).
//   context      "data:application/octet-stream;base64," + Base64 of the DES encryption of
//                P, P - 1 bytes 0xFF, then the JSON document (P = 1..8 fills the last block).
//   digest       MD5 of the first n bytes of the password's UTF-8 text, n being its length in
//                UTF-16 code units.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cloud_stub {

using Digest = std::array<uint8_t, 16>;

// ---- node ids ----------------------------------------------------------------------------

struct NidToken {
    Digest seal{};
    std::optional<uint32_t> counter;
    std::optional<uint64_t> link_id;
    std::optional<uint32_t> value;
    std::string bytes;
    std::string sealed;  // the token's bytes behind the seal, as the seal covers them
};

enum : int64_t {
    nid_ok = 0,
    nid_bad_text = -1,     // empty, too long, or not the Base64 alphabet
    nid_bad_version = -2,  // the first byte is not '0', or the token is shorter than 17 bytes
    nid_bad_part = -3,     // an unknown tag, a part out of order or twice, a part cut short
};

// Longest token text read (a client's token has at most 64 characters).
constexpr size_t max_nid_text = 256;

// Reads a token text. nid_ok with `out` filled, else a negative code and `out` cleared.
int64_t nid_decode(std::string_view text, NidToken *out);
// Whether the token's seal is the MD5 of its parts and of `key` (at most 255 bytes).
bool nid_seal_matches(const NidToken &token, std::string_view key);

// ---- passwords, DES and the client context -------------------------------------------------

Digest md5(std::string_view data);
// The digest a password is stored and proved by.
Digest password_digest(std::string_view utf8);
// The password's length in UTF-16 code units (a malformed byte counts as one unit).
size_t utf16_length(std::string_view utf8);

// CBC decryption under the key text; none when the input is empty or not whole blocks.
std::optional<std::string> des_decrypt(std::string_view cipher, std::string_view key_text);
// CBC encryption (zero-filled last block), for tests that play the client by hand.
std::string des_encrypt(std::string_view plain, std::string_view key_text);

// The digest inside a password proof (32 hex digits); none when it does not read.
std::optional<Digest> proof_digest(std::string_view hex, std::string_view key_text);
// The JSON document inside a client context; none when it does not decrypt or unpad.
std::optional<std::string> context_document(std::string_view context, std::string_view key_text);

std::string to_hex(std::string_view bytes);
std::optional<std::string> from_hex(std::string_view hex);
// Standard Base64 without line breaks; none for bad input.
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

// ---- the signed gateway record -------------------------------------------------------------

// Encrypts `plain` block by block with the RSA private key (PEM text; PKCS#1 v1.5 type 1, as a
// raw signature) and gives the payload "data:application/octet-stream;base64,<...>"; none when
// the key does not read or a block fails.
std::optional<std::string> sign_record(std::string_view private_pem, std::string_view plain);

// The stand-in's own server key for certificates: a PKCS#1 RSAPublicKey DER that holds no '"',
// '\' and NUL byte, so that its raw bytes may stand inside a JSON string. Made once per
// process (a fresh 1023-bit key with exponent 17); empty when OpenSSL fails.
const std::string &server_key_der();

}  // namespace cloud_stub
