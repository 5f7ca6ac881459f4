// Command messages from a peer through a connection in any state and role: the command table,
// the server's answers, the client's sequence and "ctrl". Everything queued in answer must be
// well-formed chunks holding decodable AMF.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mcore/byte_order.h"
#include "mcore/fuzz_support.h"
#include "mrtmp/rtmp_internal.h"

namespace {

// Bits 1 to 3 of the first input byte index this table, so its eight entries match the modulus 8
// where it is read.
const uint64_t states[] = {4, 5, 6, 7, 8, 9, 12, 13};
const uint64_t types[] = {20, 17, 18, 15, 1, 4, 5, 6, 22, 8};

// Replays the circular output list through a fresh reader, as the receiving side would see it. Any
// chunk or AMF value that does not decode aborts the run.
void check_queue(rtmp_chunk *out) {
    std::unique_ptr<rtmp_chunk> r(new rtmp_chunk);
    rtmp__chunk_init(r.get());
    if (bnode *n = out->out_head) {
        do {
            for (uint64_t off = 0; off < n->size;) {
                uint64_t room = rtmp_recv_buf_size - r->read_pos - r->avail;
                // A node larger than the free space goes in by pieces, and complete messages are
                // drained after each piece.
                uint64_t k = n->size - off < room ? n->size - off : room;
                memcpy(r->recv_buf + r->read_pos + r->avail, n->data + off, k);
                r->avail += k;
                off += k;
                for (;;) {
                    rtmp_msg *m = nullptr;
                    if (rtmp__chunk_get_msg(r.get(), &m) != 0) abort();  // our own output must decode
                    if (!m) break;
                    // Later chunks are cut at the announced size, so the reader must switch before
                    // it parses them.
                    if (m->type == rtmp_msg_set_chunk_size) r->read_chunk_size = be_get32(m->payload);
                    if (m->type == rtmp_msg_amf0_cmd || m->type == rtmp_msg_amf0_data) {
                        amf_node *t = amf0__buf2tree(m->payload, m->len);
                        if (!t) abort();
                        amf__free(t);
                    }
                }
            }
            n = n->next;
        } while (n != out->out_head);
    }
    // Leftover bytes would mean the queue ends inside an unfinished chunk.
    if (r->avail != 0) abort();
    rtmp__chunk_free(r.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    if (size < 2) return 0;
    std::unique_ptr<rtmp_conn> conn(new rtmp_conn);
    const bool server = data[0] & 1;
    rtmp__ctl_conn_init(conn.get(), -1, 0, 0, server);
    conn->state = states[(data[0] >> 1) % 8];
    // A client gets mode 1, 2 or 3. With a first byte of 0x50, 5 % 3 is 2, so the mode is 3, the
    // state index is 0 and cur_kbps is 300.
    conn->mode = server ? rtmp_mode_server_new : 1 + (data[0] >> 4) % 3;
    conn->min_kbps = 100;
    conn->max_kbps = 2048;
    conn->cur_kbps = (data[0] & 0x80) ? 0 : 300;
    conn->info.app = strdup("live");
    conn->info.stream_name = strdup((data[1] & 1) ? "mp4:clip" : "cam");
    // The callback captures nothing, so it reads the input byte through a static that is set again
    // for each run.
    static uint8_t mode_byte;
    mode_byte = data[1];
    conn->on_req = [](rtmp_conn *c, rtmp_req *req) {
        // A failing or destroying owner now and then.
        if ((mode_byte & 6) == 2) return -1;
        if ((mode_byte & 6) == 4 && req->type.len == 4) memset(c->tag, 0, sizeof c->tag);
        return 0;
    };
    data += 2;
    size -= 2;
    while (size >= 3 && rtmp__conn_alive(conn.get())) {
        const uint64_t type = types[data[0] % 10];
        // Each record is a type byte, a big-endian 16-bit length and the payload. A length beyond
        // the remaining input is cut to it.
        uint64_t len = be_get16(data + 1);
        data += 3;
        size -= 3;
        if (len > size) len = size;
        // A heap copy of the exact length lets a memory checker catch reads past the payload. An
        // empty payload still gets a real pointer.
        uint8_t *p = static_cast<uint8_t *>(malloc(len ? len : 1));
        if (len) memcpy(p, data, len);
        rtmp_msg m{type, len, 0, 0, 3, p};
        const int r = rtmp__ctl_on_msg(conn.get(), &m);
        free(p);
        data += len;
        size -= len;
        if (r != 0) break;
    }
    // The queue is checked even after a refused message, because answers queued before the refusal
    // must decode too.
    check_queue(&conn->chunk);
    for (char *s : {conn->info.url, conn->info.tc_url, conn->info.stream_name, conn->info.app,
                    conn->info.host, conn->info.port_str})
        free(s);
    rtmp__ctl_conn_release(conn.get());
    return 0;
}
