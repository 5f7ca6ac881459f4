// The sample record of the mutp family's stream links. Every sample of a stream is one message on
// its link, integers little-endian:
//   0-3    flags: the sample's flags word; bits 3-7 of byte 0 give n, the number of 4-byte extension
//          words after the head (a sender writes none and clears those bits in what it sends)
//   4-7    reserved (0)
//   8-15   time stamp (milliseconds)
//   16-23  sample id
//   24..   n extension words (skipped), then the payload: at least one byte
#pragma once
#include <cstdint>

inline constexpr uint64_t fmutp_sample_head_size = 24;

// The head of a sample as this side sends it: the flags without bits 3-7 (a sample received with
// extension words keeps them in its flags; sent on unchanged, every hop would lose 4n bytes of
// payload), a zero reserved word, the time stamp and the id.
void fmutp_sample_head(uint32_t flags, uint64_t time_stamp, uint64_t id, uint8_t out[fmutp_sample_head_size]);

// A received sample: its fields and its payload within the message.
struct fmutp_sample_view {
    uint32_t flags;  // all 32 bits, as received
    uint64_t time_stamp;
    uint64_t id;
    const uint8_t *payload;
    uint64_t size;
};
// Reads one stream-link message. 0, or -1 when it is shorter than 25 bytes or its extension words
// leave no payload (24 + 4n must be below the length); nothing past `len` is read.
int64_t fmutp_sample_parse(const uint8_t *msg, uint64_t len, fmutp_sample_view *out);
