// dh: Diffie-Hellman key agreement over decimal texts. Prime, generator, secret, public key and
// shared key are all held as decimal digits with a NUL behind them.
//
//   dh_mod *a = dh_create(&prime, &root);
//   len_str *mine = dh_get_public_key(a);           // send to the peer
//   len_str *shared = dh_get_share_key(a, &theirs); // the peer's public key
//   dh_destroy(a);
//
// A context must not be used by two threads at once; separate contexts are independent.
#pragma once
#include <cstdint>

#include "mcore/len_str.h"

// The exchange context; it owns its five texts.
struct dh_mod {
    len_str prime;
    len_str root;       // the generator
    len_str secret;     // decimal digits, may start with '0'
    len_str pub_key;    // root^secret mod prime, made on first request
    len_str share_key;  // remote^secret mod prime, remade on every request
};

// Copies prime (at least 5 digits) and root (at least 1) and draws the secret at once: prime
// length - 1 - (0..4) digits from the system's cryptographic generator. NULL on failure.
dh_mod *dh_create(const len_str *prime, const len_str *root);
// Wipes the five texts and frees the context. 0, or -1 for NULL.
int64_t dh_destroy(dh_mod *mod);
// The public key text, computed on the first call and kept. NULL on failure.
len_str *dh_get_public_key(dh_mod *mod);
// The shared key text for the peer's public key; replaced by the next call. The remote key must
// be decimal digits only with 1 < key < prime - 1 (a trivial key would fix the shared key).
// NULL on failure.
len_str *dh_get_share_key(dh_mod *mod, const len_str *remote_key);
