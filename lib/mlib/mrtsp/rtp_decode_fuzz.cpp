// Sequences of received RTP packets through the reassembler (every unit handed out must lie in its
// buffer), and the same bytes through the packetiser as a sample of length-prefixed units.
//
// Input: packets, each a 2-byte big-endian length and that many bytes; a last byte of a damaged
// packet marks it damaged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mcore/fuzz_support.h"
#include "mrtsp/rtp__packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    rtp_packet *d = rtp_decode_create_packet();
    if (!d) return 0;
    size_t pos = 0;
    while (pos + 2 <= size) {
        size_t n = (size_t{data[pos]} << 8) | data[pos + 1];
        pos += 2;
        if (n > size - pos) n = size - pos;
        const bool damaged = n > 0 && (data[pos + n - 1] & 0xF0) == 0xD0 && (data[pos] & 1);
        if (rtp_decode_append(d, data + pos, n, damaged ? 1 : 0) == 0) {
            // Walk the units: every length lies inside the buffer.
            uint64_t units = 0;
            for (uint64_t at = 0; at < d->buffer_len; ++units) {
                if (at + 4 > d->buffer_len) abort();
                const uint64_t len = (uint64_t{d->buffer[at]} << 24) | (uint64_t{d->buffer[at + 1]} << 16) |
                                     (uint64_t{d->buffer[at + 2]} << 8) | d->buffer[at + 3];
                if (len > d->buffer_len - at - 4) abort();
                at += 4 + len;
            }
            if (units != d->units || units == 0) abort();
            rtp_decode_delete(d);
        }
        pos += n;
    }
    rtp_destroy_packet(d);
    if (rtp_packet *e = rtp_encode_create_packet(65530, 1, 96, 2, rtp_video_mtu, data, size)) {
        rtp_sub_packet *s = e->first;
        for (uint64_t i = 0; i < e->subs; ++i, s = s->next)
            if (s->len > rtp_video_mtu || s->len < 12) abort();
        rtp_destroy_packet(e);
    }
    return 0;
}
