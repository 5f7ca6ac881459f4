// The built-in public key table (generated into builtin_pubkey_table.cpp): key texts stored
// scrambled, each byte XOR the stored byte before it, the first XOR builtin_pubkey__start.
#pragma once
#include <cstdint>

struct builtin_pubkey__entry {
    int64_t bits;               // key size
    int64_t len;                // text length
    const unsigned char *text;  // scrambled PEM text
};

inline constexpr int builtin_pubkey__count = 11;
extern const unsigned char builtin_pubkey__start;
extern const builtin_pubkey__entry builtin_pubkey__table[builtin_pubkey__count];
