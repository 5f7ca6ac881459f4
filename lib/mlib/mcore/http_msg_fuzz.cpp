// Feeds a byte stream to the message parser twice, whole and in pieces whose sizes come from
// the input, message after message (bytes behind a complete message carried over), and
// requires both ways to agree on every result and body.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mcore/fuzz_support.h"
#include "mcore/http.h"

namespace {

struct Outcome {
    int64_t result = 1;
    uint64_t complete = 0, is_response = 0, field_counts = 0, content_length = 0;
    std::string body;
    bool operator==(const Outcome &o) const {
        return result == o.result && complete == o.complete && is_response == o.is_response &&
               field_counts == o.field_counts && content_length == o.content_length && body == o.body;
    }
};

void check(http_msg *m) {
    // Positions stay ordered and inside what was received.
    if (m->content_end.count > m->recv_pos.count || m->parse_pos.count > m->recv_pos.count) __builtin_trap();
    if (m->header_done && m->content_start.count > m->content_end.count) __builtin_trap();
    if (m->field_counts > http_msg_max_fields) __builtin_trap();
    for (uint64_t i = 1; i < m->field_counts; ++i)
        if (!m->fields[i].name.len || !m->fields[i].value.len) __builtin_trap();
}

// Parses up to 4 messages of `data`; `pieces` drives the piece sizes (empty: whole).
std::vector<Outcome> run(const uint8_t *data, size_t size, const uint8_t *pieces, size_t npieces) {
    std::vector<Outcome> out;
    http_msg *m = http_msg_create(nullptr, nullptr);
    size_t off = 0, pi = 0;
    for (int msgs = 0; m && msgs < 4; ++msgs) {
        Outcome o;
        if (m->complete) o.result = 0;
        if (m->error) o.result = m->error;  // the carried bytes may already have failed
        while (off < size && o.result == 1) {
            uint64_t room = 0;
            char *p = http_msg_buf_prepare(m, &room);
            if (!p) __builtin_trap();
            size_t n = size - off;
            if (npieces) n = std::min<size_t>(n, 1 + pieces[pi++ % npieces] % 64);
            n = std::min<size_t>(n, room);
            std::memcpy(p, data + off, n);
            off += n;
            o.result = http_msg_append(m, n);
            check(m);
        }
        if (o.result == 1 && m->complete) o.result = 0;
        o.complete = m->complete;
        o.is_response = m->is_response;
        o.field_counts = m->field_counts;
        o.content_length = m->content_length;
        if (m->complete) {
            std::string b(m->content_end.count - m->content_start.count + 1, '\0');
            int64_t n = http_msg_get_content(m, b.size(), b.data());
            if (n < 0 || static_cast<size_t>(n) != b.size() - 1 || b.back() != 0) __builtin_trap();
            b.pop_back();
            o.body = b;
        }
        out.push_back(o);
        if (!m->complete || o.result < 0) break;
        // Whatever came behind the message goes to the next one; the rest of the input too.
        http_msg *next = http_msg_create(m, nullptr);
        http_msg_destroy(m);
        m = next;
    }
    if (m) http_msg_destroy(m);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    if (size < 1) return 0;
    // First byte: how many of the following bytes are piece sizes.
    size_t npieces = std::min<size_t>(data[0] % 16, size - 1);
    const uint8_t *pieces = data + 1;
    const uint8_t *stream = data + 1 + npieces;
    size_t len = size - 1 - npieces;
    std::vector<Outcome> whole = run(stream, len, nullptr, 0);
    std::vector<Outcome> cut = run(stream, len, pieces, npieces ? npieces : 1);
    if (!npieces) {
        static const uint8_t one[1] = {0};
        cut = run(stream, len, one, 1);  // byte by byte
    }
    if (!(whole == cut)) __builtin_trap();
    return 0;
}
