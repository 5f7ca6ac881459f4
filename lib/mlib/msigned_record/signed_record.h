// Signed server records and the keys that check them.
//
// A server encrypts a JSON record with its RSA private key, block by block (PKCS#1 v1.5 type 1
// padding, as a raw signature), and sends it as a payload; whoever holds the public key
// decrypts the blocks and reads the JSON. Payload forms, the prefix matched without regard to
// case:
//   "data:application/octet-stream;hex,"      hexadecimal digit pairs
//   "data:application/octet-stream;base64,"   standard Base64
//   "data:application/octet-stream;korvel64," Base64 order with '_' and '.', pad '-'
//   "data:application/octet-stream;korvel32," "a".."z", "1".."6", pad '0'
//   anything else                             the cipher text itself
#pragma once
#include <cstdint>

struct json_object;

// Decrypts the payload with the public key (PKCS#1 "RSA PUBLIC KEY" PEM text of pubk_len
// characters) and parses the plain text as relaxed JSON. key_bits must not be 0; the key size
// is taken from the key. The tree belongs to the caller (signed_record_destroy). NULL when the
// payload does not decode, the key does not read, a block does not decrypt under the key or
// the plain text is not JSON.
json_object *signed_record_decode(int64_t key_bits, int64_t pubk_len, const char *pubk, int64_t data_len,
                                  const void *data);
// Frees a decoded record: the result of json_destroy.
int64_t signed_record_destroy(json_object *record);

// The built-in public key of `id` (0 to 10) as PEM text with its final line feed, its size in
// bits through `bits` and its text length through `len`. The text lives as long as the
// process. NULL for an unknown id or a missing output pointer. Safe from any thread.
const char *builtin_pubkey_query(int64_t id, int64_t *bits, int64_t *len);

// Wraps binary key data into PEM text: "-----BEGIN <type>-----", the padded Base64 of the data
// in lines of 64, "-----END <type>-----", each line ending in a line feed (what OpenSSL writes
// and reads). A NUL follows when there is room. Result: the text length; -1 for bad parameters
// (buf_size below 2 * type_len + (4 * len + 12) / 3 + 35 included), -2 when the text does not
// fit.
int64_t pem_key_encode(int64_t len, const void *data, int64_t type_len, const char *type, int64_t buf_size,
                       char *buf);
