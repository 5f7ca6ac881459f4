// Responses parsed per second by our message parser and by Node's http-parser, on the same
// bytes, fed whole and in 100-byte pieces. http-parser knows no RTSP: it gets the same bytes
// with "RTSP" replaced by "HTTP" (same length), and a reply without a length is ended for it
// by the end of input, as for an HTTP/1.0 response.
#include <benchmark/benchmark.h>
#include <http_parser.h>

#include <cstring>
#include <string>
#include <vector>

#include "mcore/http.h"
#include "mcore/printf_ex.h"

namespace {

// The body is built before the headers so that Content-Length comes from sdp.size(); the SDP text
// can be edited without a count to correct by hand.
std::string describe_reply() {
    std::string sdp =
        "v=0\r\no=- 1700000000 1 IN IP4 192.168.1.20\r\ns=Live\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
        "a=control:*\r\na=range:npt=0-\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
        "a=fmtp:96 "
        "packetization-mode=1;profile-level-id=4D401F;sprop-parameter-sets=Z01AH5WoFAFuQA==,aO48gA==\r\n"
        "a=control:trackID=1\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\n"
        "a=fmtp:97 streamtype=5;profile-level-id=15;mode=AAC-hbr;config=1408;sizelength=13;indexlength=3\r\n"
        "a=control:trackID=2\r\n";
    return "RTSP/1.0 200 OK\r\nCSeq: 2\r\nDate: Sat, 12 Dec 2026 07:00:00 GMT\r\n"
           "Content-Base: rtsp://192.168.1.20:554/live/ch0/\r\nContent-Type: application/sdp\r\n"
           "Content-Length: " +
           std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

// Headers only, with no Content-Length, so the blank line is the last thing in it. Our parser has
// to report completion there, while http-parser goes on waiting for a body until BM_http_parser
// signals the end of input.
std::string setup_reply() {
    return "RTSP/1.0 200 OK\r\nCSeq: 3\r\nDate: Sat, 12 Dec 2026 07:00:00 GMT\r\n"
           "Session: 66334873;timeout=60\r\n"
           "Transport: "
           "RTP/AVP/UDP;unicast;client_port=5000-5001;server_port=6970-6971;ssrc=1A2B3C4D;mode=\"play\"\r\n"
           "\r\n";
}

std::string http_reply() {
    std::string json =
        "{ret:\"\",data:{sn:\"1jfiegbq1rv5a\",nick:\"door\",ver:\"v3.4.1.1712041750\",model:\"c1\","
        "online:1,wifi:{ssid:\"home\",quality:78},msgs:[{id:1001,type:\"alert\",date:1700000000},"
        "{id:1002,type:\"motion\",date:1700000100},{id:1003,type:\"snapshot\",date:1700000200}]}}";
    return "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Sat, 12 Dec 2026 07:00:00 GMT\r\n"
           "Content-Type: application/json; charset=utf-8\r\nContent-Length: " +
           std::to_string(json.size()) +
           "\r\nConnection: keep-alive\r\nCache-Control: no-cache\r\nAccess-Control-Allow-Origin: *\r\n\r\n" +
           json;
}

// Chunk sizes are hexadecimal: 40 announces the 64 'a' bytes and 80 the 128 'b' bytes, so a size
// and its repeat count must change together. The zero chunk and the blank line after it end the
// message.
std::string chunked_reply() {
    return "HTTP/1.1 200 OK\r\nServer: x\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
           "40\r\n" +
           std::string(64, 'a') + "\r\n" + "80\r\n" + std::string(128, 'b') + "\r\n" + "0\r\n\r\n";
}

// The texts are built on the first call and then returned by reference, so neither benchmark
// builds them in its timed loop. The index is unchecked and must be 0 to 3, in the same order as
// in sample_name().
const std::string &sample(int which) {
    static const std::string s[] = {describe_reply(), setup_reply(), http_reply(), chunked_reply()};
    return s[which];
}
const char *sample_name(int which) {
    static const char *n[] = {"rtsp_describe_reply", "rtsp_setup_reply", "http_json_reply",
                              "http_chunked_reply"};
    return n[which];
}

// The static's initializer runs on the first call only, so the level is set once even though the
// library may enter the benchmark function several times.
void quiet() {
    static bool once = [] {
        printf_ex_level_set(nullptr, 0);
        return true;
    }();
    (void)once;
}

void BM_mlib_http_msg(benchmark::State &st) {
    quiet();
    const std::string &text = sample(static_cast<int>(st.range(0)));
    // An argument of 0 means the whole text in one piece.
    const size_t piece = st.range(1) ? static_cast<size_t>(st.range(1)) : text.size();
    st.SetLabel(std::string(sample_name(static_cast<int>(st.range(0)))) +
                (st.range(1) ? " in 100-byte pieces" : " whole"));
    for (auto _ : st) {
        // Each iteration starts a new message, so creating it is part of the measured time.
        http_msg_ptr msg(http_msg_create(nullptr, nullptr));
        http_msg *m = msg.get();
        // 1 keeps the loop feeding and 0 means the message is complete; any other value stops the
        // loop and is reported as an error below.
        int64_t r = 1;
        for (size_t off = 0; off < text.size() && r == 1;) {
            uint64_t room;
            char *p = http_msg_buf_prepare(m, &room);
            // The smallest of the piece size, the space offered and the bytes left: with ample
            // room, 250 bytes in pieces of 100 go in as 100, 100 and 50.
            size_t n = std::min<size_t>({piece, room, text.size() - off});
            std::memcpy(p, text.data() + off, n);  // stands in for recv() into the prepared space
            r = http_msg_append(m, n);
            off += n;
        }
        // Also catches a text that ran out while the parser still wanted more, since r is then
        // still 1.
        if (r != 0) st.SkipWithError("not complete");
        benchmark::DoNotOptimize(m->header_index[ehmht_cseq]);
        benchmark::DoNotOptimize(m->content_end.count);
    }
    // One item is one response, which makes the items rate responses per second.
    st.SetItemsProcessed(st.iterations());
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(text.size()));
}

// What a caller of http-parser keeps to get what our record offers: the field slices, the
// body slices and the completion.
struct PeerMsg {
    // Points into the benchmark's text without copying, so a slice is valid only while that string
    // lives unchanged.
    struct Slice {
        const char *p;
        size_t n;
    };
    Slice names[64], values[64];
    size_t fields = 0;
    // Tells which callback ran last, and so whether the next name bytes start a new field or
    // continue a cut one.
    bool in_value = false;
    Slice body[64];
    size_t bodies = 0;
    bool complete = false;
};

// http-parser may deliver one name in several calls. A new slice starts only for the first field
// or after a value; "Content-Le" followed by "ngth" stays one field. Returning 0 lets parsing go
// on.
int on_field(http_parser *p, const char *at, size_t n) {
    auto *m = static_cast<PeerMsg *>(p->data);
    if (m->in_value || m->fields == 0) {
        if (m->fields < 64) m->names[m->fields++] = {at, n};
        m->in_value = false;
    } else {
        m->names[m->fields - 1].n += n;  // a name cut by a piece end
    }
    return 0;
}
int on_value(http_parser *p, const char *at, size_t n) {
    auto *m = static_cast<PeerMsg *>(p->data);
    if (!m->in_value) {
        m->values[m->fields - 1] = {at, n};
        m->in_value = true;
    } else {
        // Growing the length is enough because all pieces lie next to each other in one string, so
        // the continuation starts where the slice ends.
        m->values[m->fields - 1].n += n;
    }
    return 0;
}
int on_body(http_parser *p, const char *at, size_t n) {
    auto *m = static_cast<PeerMsg *>(p->data);
    // Each call gets its own slice: the chunked reply fed whole gives two, of 64 and 128 bytes,
    // and a piece ending inside a chunk adds another.
    if (m->bodies < 64) m->body[m->bodies++] = {at, n};
    return 0;
}
int on_complete(http_parser *p) {
    static_cast<PeerMsg *>(p->data)->complete = true;
    return 0;
}

void BM_http_parser(benchmark::State &st) {
    // A copy, because the replacement below must not alter the shared sample that our parser
    // reads.
    std::string text = sample(static_cast<int>(st.range(0)));
    for (size_t at = text.find("RTSP/1.0"); at != std::string::npos; at = text.find("RTSP/1.0", at))
        text.replace(at, 4, "HTTP");
    const size_t piece = st.range(1) ? static_cast<size_t>(st.range(1)) : text.size();
    st.SetLabel(std::string(sample_name(static_cast<int>(st.range(0)))) +
                (st.range(1) ? " in 100-byte pieces" : " whole"));
    http_parser_settings settings;
    http_parser_settings_init(&settings);
    settings.on_header_field = on_field;
    settings.on_header_value = on_value;
    settings.on_body = on_body;
    settings.on_message_complete = on_complete;
    for (auto _ : st) {
        http_parser parser;
        PeerMsg m;
        http_parser_init(&parser, HTTP_RESPONSE);
        parser.data = &m;
        for (size_t off = 0; off < text.size() && !m.complete;) {
            size_t n = std::min(piece, text.size() - off);
            // http-parser consuming fewer bytes than it was given means it stopped early, which
            // counts as a failure unless the message is already complete.
            if (http_parser_execute(&parser, &settings, text.data() + off, n) != n && !m.complete) break;
            off += n;
        }
        if (!m.complete) http_parser_execute(&parser, &settings, nullptr, 0);  // end of input
        if (!m.complete) st.SkipWithError("not complete");
        benchmark::DoNotOptimize(m.fields);
        benchmark::DoNotOptimize(m.bodies);
    }
    st.SetItemsProcessed(st.iterations());
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(text.size()));
}

// Registers every reply both whole and in pieces, eight runs per benchmark; the suffix /1/100 is
// the SETUP reply in 100-byte pieces. The bound 4 must match the arrays in sample() and
// sample_name(), and the labels name 100 literally.
void args(benchmark::internal::Benchmark *b) {
    for (int which = 0; which < 4; ++which)
        for (int piece : {0, 100}) b->Args({which, piece});
}

}  // namespace

BENCHMARK(BM_mlib_http_msg)->Apply(args);
BENCHMARK(BM_http_parser)->Apply(args);
