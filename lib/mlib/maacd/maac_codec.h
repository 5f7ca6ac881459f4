// The codec descriptor through which the AAC channels drive a decoder (maacd) or an encoder
// (maace) alike: create an instance from a description, transcode one buffer, destroy it.
#pragma once
#include <cstdint>

// Input and output of a transcode call. On output `len` is the capacity on entry and the bytes
// produced on return.
struct maac_buf {
    uint64_t len;
    void *data;
};

struct maac_codec {
    char tag[8];  // "madc   \0" (decoder) or "maec   \0" (encoder); zeros once cleared
    uint64_t name_len;
    const char *name;  // "maacd" or "maace"
    // (description, information out) -> instance or null.
    void *(*create)(const void *desc, void *info);
    // (instance) -> 0 or -1.
    int64_t (*destroy)(void *instance);
    // (instance, input, output) -> 0 or negative.
    int64_t (*transcode)(void *instance, maac_buf *in, maac_buf *out);
};
