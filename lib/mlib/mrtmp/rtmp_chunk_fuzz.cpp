// Bytes from an RTMP peer: cut into chunks, assembled into messages and dispatched by type
// (protocol control, user control, data, commands, aggregates), in receives of varying size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mcore/fuzz_support.h"
#include "mrtmp/rtmp_internal.h"

// Plays the receiving side of a connection without a socket. The first two input bytes choose the
// setup and the receive size, and the rest is copied into the receive buffer piece by piece. After
// each piece, complete messages are taken and dispatched until none is left; the first error from
// either step ends the run. A broken buffer or length invariant aborts, which the fuzzer reports
// as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    if (size < 2) return 0;
    static const uint64_t chunk_sizes[] = {1, 2, 128, 4096, 60000};
    std::unique_ptr<rtmp_conn> conn(new rtmp_conn);
    rtmp__ctl_conn_init(conn.get(), -1, 0, 0, data[0] & 0x80);
    conn->state = (data[0] & 0x80) ? 12 : 9;
    // The low bits also vary with the role bit: 0x82 is 130, and 130 % 5 = 0 gives chunk size 1
    // with state 12.
    conn->chunk.read_chunk_size = chunk_sizes[data[0] % 5];
    conn->on_cmd = [](rtmp_conn *, amf_node *cmd) {
        uint8_t *buf = nullptr;
        uint64_t len = 0;
        if (amf0__tree2buf(cmd, &buf, &len) >= 0) free(buf);
        return 0;
    };
    conn->on_data = [](rtmp_conn *, rtmp_msg *m) { return m->len > 0 && m->payload[0] == 0xEE ? 1 : 0; };
    // From 1 to 1786 bytes (1 + 255 * 7), so headers and payloads get split at many places.
    const size_t piece = 1 + data[1] * 7;
    data += 2;
    size -= 2;
    bool ended = false;
    for (size_t off = 0; off < size && !ended;) {
        rtmp_chunk *c = &conn->chunk;
        uint64_t room = rtmp_recv_buf_size - c->read_pos - c->avail;
        size_t n = size - off < piece ? size - off : piece;
        if (n > room) n = room;
        if (n == 0) break;  // a chunk that can never complete
        memcpy(c->recv_buf + c->read_pos + c->avail, data + off, n);
        c->avail += n;
        c->total_received += n;
        c->since_ack += n;
        off += n;
        rtmp__ctl_check_ack(conn.get());
        for (int i = 0; i < 100000; ++i) {
            rtmp_msg *m = nullptr;
            if (rtmp__chunk_get_msg(c, &m) != 0) {
                ended = true;
                break;
            }
            if (!m) break;
            if (m->len > rtmp_wire_max_msg_len) abort();
            // m points into its chunk stream's state, which later reads reuse, so it is dispatched
            // before the next rtmp__chunk_get_msg().
            if (rtmp__ctl_on_msg(conn.get(), m) != 0) {
                ended = true;
                break;
            }
        }
        // rtmp__chunk_get_msg() compacts on its error path too, so this holds even when the run
        // has ended.
        if (c->read_pos > rtmp_recv_compact_at) abort();
    }
    rtmp__ctl_conn_release(conn.get());
    return 0;
}
