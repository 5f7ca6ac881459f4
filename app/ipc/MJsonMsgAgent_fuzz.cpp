// The transport's network-facing parsing: arbitrary reply bodies through dataToMsg and the
// result-text rule, and arbitrary request data and queue ids (the queue id comes from the
// service) through the URL builder.
//
// Input: one mode byte, then for mode 1 a length byte n, n bytes of queue id and the data text;
// for mode 0 the reply body.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "app/ipc/MJsonMsgAgent.h"
#include "mcore/printf_ex.h"

namespace {

void drop_line(void *, const char *, size_t) {}

struct World {
    std::unique_ptr<platform::TestPlatform> platform = platform::TestPlatform::create();
    ipc::MJsonMsgAgent agent{*platform};
};

World &world() {
    // Destroyed at exit, which also removes the platform's sandbox folder.
    static World w = [] {
        printf_ex_capture_set(&drop_line, nullptr);
        return World();
    }();
    return w;
}

void check_reply(const std::string &body) {
    ipc::MJsonMsgPtr msg = world().agent.dataToMsg(body);
    if (!msg) __builtin_trap();
    const size_t close = body.rfind('}');
    const size_t open = body.find('{');
    const bool has_span = close != std::string::npos && open != std::string::npos && open < close;
    if (!has_span && msg->json()) __builtin_trap();
    if (!msg->json() && (msg->data() || msg->type() || msg->from() || msg->to())) __builtin_trap();
    if (msg->type() && msg->type()->empty()) __builtin_trap();
    len_str r{1, nullptr};
    ipc::MJsonMsgAgent::getMsgResult(msg, &r);
    if (r.len && !r.data) __builtin_trap();
    if (!msg->data() && r.len) __builtin_trap();
    // The text points into the tree: reading it must be sound (ASan checks the bytes).
    volatile char sink = 0;
    for (uint64_t i = 0; i < r.len; ++i) sink = sink ^ r.data[i];
    (void)sink;
}

void check_url(const std::string &qid, const std::string &data) {
    const std::string srv = "http://127.0.0.1:9/ccm";
    ipc::Text url = world().agent.buildURL(srv, std::nullopt, 0, qid, 7, "t", data);
    if (!url) return;
    if (url->size() >= size_t(ipc::MJsonMsgAgent::kUrlBufSize)) __builtin_trap();
    if (url->compare(0, srv.size() + 7, srv + "/t.js?h") != 0) __builtin_trap();
    const std::string with_qid = srv + "/t.js?hqid=" + qid + "&hfrom_handle=7&";
    const std::string without = srv + "/t.js?hfrom_handle=7&";
    if (ipc::qid_is_url_safe(qid)) {
        if (url->compare(0, with_qid.size(), with_qid) != 0) __builtin_trap();
    } else {
        if (url->compare(0, without.size(), without) != 0) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const char *p = reinterpret_cast<const char *>(data) + 1;
    size_t n = size - 1;
    if (data[0] & 1) {
        if (n < 1) return 0;
        size_t qlen = static_cast<unsigned char>(p[0]) % 32;
        ++p;
        --n;
        if (qlen > n) qlen = n;
        check_url(std::string(p, qlen), std::string(p + qlen, n - qlen));
    } else {
        check_reply(std::string(p, n));
    }
    return 0;
}
