// The stand-in's network-facing decoding: arbitrary queries into flat keys (which must come
// back unchanged after being written in the client's escaped form again), and arbitrary
// request targets through the core parser and the stand-in's request checks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "mcore/fuzz_support.h"
#include "mcore/http.h"
#include "mcore/printf_ex.h"
#include "tools/cloud_stub/cloud_stub.h"

namespace {

// Escapes each byte other than an ASCII letter, digit or "." as "%" and two lowercase digits, so
// "a b" becomes "a%20b". An "&", "=", "+" or "%" inside a key or value thus cannot act as syntax
// when the text is decoded again.
std::string esc(const std::string &v) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : v) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Decodes, checks the bounds on what came out, writes the maps as a new query and decodes that;
// both passes must give equal maps. A refused query must leave both maps empty.
void check_query(std::string_view q) {
    cloud_stub::FlatQuery flat;
    int64_t rc = cloud_stub::decode_query(q, &flat);
    if (rc != cloud_stub::decode_ok) {
        // The failure codes run from -1 down to decode_key_too_long (-4), so any other value is a
        // code that the header does not define.
        if (rc < cloud_stub::decode_key_too_long || rc > cloud_stub::decode_ok) __builtin_trap();
        if (!flat.routing.empty() || !flat.data.empty()) __builtin_trap();
        return;
    }
    size_t total = 0;
    std::string again;
    for (auto *map : {&flat.routing, &flat.data}) {
        for (auto &kv : *map) {
            if (kv.first.empty() || kv.first.size() > cloud_stub::max_key_bytes) __builtin_trap();
            total += kv.first.size() + kv.second.size();
            if (!again.empty()) again.push_back('&');
            again += (map == &flat.routing ? "h" : "d") + esc(kv.first) + "=" + esc(kv.second);
        }
    }
    if (flat.routing.size() + flat.data.size() > cloud_stub::max_query_pairs) __builtin_trap();
    if (total > q.size()) __builtin_trap();  // decoding never grows a text
    // Escaping can turn one byte into three, so an accepted query may grow past the bound when
    // rewritten; decoding it would then rightly fail.
    if (again.size() > cloud_stub::max_query_bytes) return;
    cloud_stub::FlatQuery back;
    if (cloud_stub::decode_query(again, &back) != cloud_stub::decode_ok) __builtin_trap();
    if (back.routing != flat.routing || back.data != flat.data) __builtin_trap();
}

void check_request(std::string_view target) {
    std::string text = "GET " + std::string(target) + " HTTP/1.1\r\nHost: f\r\n\r\n";
    http_msg_ptr msg(http_msg_create(nullptr, nullptr));
    http_msg *m = msg.get();
    if (!m) return;
    size_t off = 0;
    int64_t r = 1;
    // Feeds the parser as much as it has room for on each round; 1 means it wants more, 0 that the
    // message is complete.
    while (off < text.size() && r == 1) {
        uint64_t room = 0;
        char *p = http_msg_buf_prepare(m, &room);
        if (!p) break;
        size_t n = std::min<size_t>(room, text.size() - off);
        std::memcpy(p, text.data() + off, n);
        off += n;
        r = http_msg_append(m, n);
    }
    if (r == 0) {
        cloud_stub::Request req;
        int st = cloud_stub::request_from_msg(m, &req);
        if (st != 0 && st != 400 && st != 404 && st != 405) __builtin_trap();
        if (st == 0) {
            if (req.type.empty() || req.type.size() > cloud_stub::max_type_bytes) __builtin_trap();
            // The 3 is the length of ".js". A "/" before the type makes the target one byte longer
            // still, hence no test for equality.
            if (req.prefix.size() + req.type.size() + 3 > req.target.size()) __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    if (size < 1) return 0;
    std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    if (data[0] & 1)
        check_request(rest);
    else
        check_query(rest);
    return 0;
}
