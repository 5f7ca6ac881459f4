// Reading and writing JSON: our relaxed JSON tree beside RapidJSON's DOM (and nlohmann::json) on
// four documents of about 1-2 MB each:
//   device_list  a reply of the service listing devices (the shape the app reads most);
//   numbers      a flat array of numbers with six or seven decimals;
//   escaped      an array of strings full of escapes (quotes, backslashes, \n, \t, \/, \u);
//   nested       an array of small objects nested four to five levels deep.
// Throughput is reported as bytes per second of the text read or written.
//
// The ratio lines at the end give our time over RapidJSON's beside the goal (decoding: 0.9 on a
// quiet machine, 1.0 on a busy one): first from the repetitions of each side run on its own, then
// for decoding from both sides' reads alternating on one thread (BM_json_decode_pairs), which this
// machine's unequal processors cannot set apart.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/bench_support.h"
#include "mcore/json.h"

namespace {

// One reply of the service listing devices, grown to at least 1 MiB, built as our tree.
json_object *make_reply() {
    json_object *root = json_create_object(nullptr, 0, nullptr);
    json_create_int(root, 3, "ret", 0);
    json_create_string(root, 4, "from", 6, "server");
    json_create_long(root, 11, "from_handle", 1234567890123);
    json_create_string(root, 2, "to", 6, "client");
    json_create_long(root, 9, "to_handle", 42);
    json_object *data = json_create_object(root, 4, "data");
    json_object *devs = json_create_array(data, 4, "devs");
    for (int i = 0;; ++i) {
        char sn[32], nick[64], ver[16], ssid[48];
        std::snprintf(sn, sizeof sn, "1jfiegbq%08d", i);
        std::snprintf(nick, sizeof nick, i % 5 ? "Camera %d \"garden\"" : "Cam\xc3\xa9ra %d salon", i);
        std::snprintf(ver, sizeof ver, "v3.%d.%d", i % 9, i % 31);
        std::snprintf(ssid, sizeof ssid, "home-net-%d", i % 4);
        json_object *d = json_create_object(devs, 0, nullptr);
        json_create_string(d, 2, "sn", std::strlen(sn), sn);
        json_create_string(d, 4, "nick", std::strlen(nick), nick);
        json_create_string(d, 3, "ver", std::strlen(ver), ver);
        json_create_string(d, 5, "model", 8, "IPC-T200");
        json_create_int(d, 6, "online", i % 3 != 0);
        json_create_string(d, 4, "wifi", std::strlen(ssid), ssid);
        json_create_int(d, 7, "quality", (i * 37) % 100);
        json_create_double(d, 6, "signal", -40.5 - i % 20);
        json_object *msg = json_create_object(d, 3, "msg");
        json_create_long(msg, 3, "max", 100000 + i);
        json_create_long(msg, 3, "min", 1);
        json_create_long(msg, 4, "last", 99990 + i);
        json_create_array(d, 4, "tags");
        if (i % 64 == 63 && devs->counts * 170 > (1u << 20)) break;
    }
    return root;
}

std::string encode(json_object *o) {
    std::vector<char> buf(4 << 20);
    int64_t r = json_encode(o, buf.data(), buf.size());
    if (r < 0) std::abort();
    return std::string(buf.data(), size_t(r));
}

// The same document in strict JSON (names quoted), written from the tree.
std::string strict_of(json_object *o) {
    std::string out;
    auto text = [&](const len_str &s) {
        out += '"';
        for (uint64_t i = 0; i < s.len; ++i) {
            char c = s.data[i];
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    };
    if (o->type == JSON_STRING) {
        text(o->value);
    } else if (o->type <= JSON_NUMBER) {
        out.append(o->value.data, o->value.len);
    } else {
        out += o->type == JSON_OBJECT ? '{' : '[';
        json_object *c = o->children;
        for (uint64_t i = 0; i < o->counts; ++i, c = c->next) {
            if (i) out += ',';
            if (o->type == JSON_OBJECT) {
                text(c->name);
                out += ':';
            }
            out += strict_of(c);
        }
        out += o->type == JSON_OBJECT ? '}' : ']';
    }
    return out;
}

// Deterministic pseudo-random numbers for the generated documents.
struct lcg {
    uint32_t x;
    uint32_t next() { return x = x * 1664525u + 1013904223u; }
    uint32_t below(uint32_t n) { return (next() >> 8) % n; }
};

// About 2 MB: [-123.456789,0.1234567,...]
std::string make_numbers() {
    lcg r{7};
    std::string t = "[";
    char num[32];
    while (t.size() < 2'000'000) {
        if (t.size() > 1) t += ',';
        const int decimals = 6 + int(r.below(2));
        const double v = (double(r.next()) / 4294967296.0 - 0.5) * (r.below(4) == 0 ? 2000.0 : 2.0);
        std::snprintf(num, sizeof num, "%.*f", decimals, v);
        t += num;
    }
    return t + "]";
}

// About 1 MB: ["line \"one\"\n\tC:\\dir\\file caf\u00e9 http:\/\/x ...", ...]
std::string make_escaped() {
    static const char *const pieces[] = {
        "\\\"", "\\\\", "\\n", "\\t", "\\/", "\\r", "\\b", "\\u00e9", "\\u4e2d", "\\ud83d\\ude00", "\\u0001"};
    static const char *const words[] = {"camera", "motion", "detected", "at",     "gate",    "C:",
                                        "dir",    "file",   "https:",   "host",   "path",    "caf",
                                        "record", "alarm",  "snapshot", "stored", "channel", "0042"};
    lcg r{11};
    std::string t = "[";
    while (t.size() < 1'000'000) {
        if (t.size() > 1) t += ',';
        t += '"';
        const int n = 3 + int(r.below(14));
        for (int i = 0; i < n; ++i) {
            t += words[r.below(std::size(words))];
            t += r.below(3) == 0 ? pieces[r.below(std::size(pieces))] : " ";
        }
        t += '"';
    }
    return t + "]";
}

// About 1 MB of small objects nested four to five levels deep.
std::string make_nested() {
    lcg r{23};
    std::string t = "[";
    char buf[512];
    for (int i = 0; t.size() < 1'000'000; ++i) {
        if (i) t += ',';
        std::snprintf(
            buf, sizeof buf,
            "{\"id\":%d,\"pos\":{\"x\":%u,\"y\":%u},\"cfg\":{\"video\":{\"res\":{\"w\":%u,\"h\":%u},"
            "\"fps\":%u},\"audio\":{\"on\":%s}},\"tags\":[\"t%u\",{\"k\":%u}],\"st\":{\"a\":{\"b\":{}}}}",
            i, r.below(1000), r.below(1000), 640 + r.below(1280), 360 + r.below(720), 5 + r.below(26),
            r.below(2) ? "true" : "false", r.below(100), r.below(10));
        t += buf;
    }
    return t + "]";
}

struct Doc {
    const char *name;
    std::string relaxed, strict;  // the same document as we write it and in strict JSON
};

Doc make_doc(const char *name) {
    if (!std::strcmp(name, "device_list")) {
        json_object *tree = make_reply();
        Doc d{name, encode(tree), strict_of(tree)};
        json_destroy(tree);
        return d;
    }
    std::string strict = !std::strcmp(name, "numbers")   ? make_numbers()
                         : !std::strcmp(name, "escaped") ? make_escaped()
                                                         : make_nested();
    json_ptr tree(json_decode(strict.size(), strict.data()));
    if (!tree) std::abort();
    return Doc{name, encode(tree.get()), strict};
}

const Doc &doc(int i) {
    static const Doc docs[] = {make_doc("device_list"), make_doc("numbers"), make_doc("escaped"),
                               make_doc("nested")};
    return docs[i];
}

constexpr int kDocs = 4;

void name_args(benchmark::internal::Benchmark *b) {
    for (int i = 0; i < kDocs; ++i) b->Arg(i);
}

// ---------------------------------------------------------------------------------------------
// One side at a time.

void mlib_decode(benchmark::State &st, const std::string &t) {
    for (auto _ : st) {
        json_ptr o(json_decode(t.size(), t.data()));
        if (!o) st.SkipWithError("decode failed");
        benchmark::DoNotOptimize(o.get());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(t.size()));
    st.counters["text_bytes"] = double(t.size());
}

void BM_mlib_decode_relaxed(benchmark::State &st) {
    st.SetLabel(doc(int(st.range(0))).name);
    mlib_decode(st, doc(int(st.range(0))).relaxed);
}

void BM_mlib_decode_strict(benchmark::State &st) {
    st.SetLabel(doc(int(st.range(0))).name);
    mlib_decode(st, doc(int(st.range(0))).strict);
}

// Freeing a tree read from the text (the reading is not timed).
void BM_mlib_destroy(benchmark::State &st) {
    const Doc &d = doc(int(st.range(0)));
    st.SetLabel(d.name);
    for (auto _ : st) {
        st.PauseTiming();
        json_object *o = json_decode(d.strict.size(), d.strict.data());
        st.ResumeTiming();
        if (json_destroy(o) != 0) st.SkipWithError("destroy failed");
    }
}

void BM_mlib_encode(benchmark::State &st) {
    const Doc &d = doc(int(st.range(0)));
    st.SetLabel(d.name);
    json_ptr tree(json_decode(d.strict.size(), d.strict.data()));
    std::vector<char> buf(d.relaxed.size() + 64);
    for (auto _ : st) {
        int64_t r = json_encode(tree.get(), buf.data(), buf.size());
        if (r < 0) st.SkipWithError("encode failed");
        benchmark::DoNotOptimize(buf.data());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(d.relaxed.size()));
}

void BM_nlohmann_parse(benchmark::State &st) {
    const Doc &d = doc(int(st.range(0)));
    st.SetLabel(d.name);
    for (auto _ : st) {
        auto j = nlohmann::json::parse(d.strict);
        benchmark::DoNotOptimize(j);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(d.strict.size()));
}

void BM_rapidjson_parse(benchmark::State &st) {
    const Doc &d = doc(int(st.range(0)));
    st.SetLabel(d.name);
    for (auto _ : st) {
        rapidjson::Document rd;
        rd.Parse(d.strict.c_str(), d.strict.size());
        if (rd.HasParseError()) st.SkipWithError("parse failed");
        benchmark::DoNotOptimize(rd);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(d.strict.size()));
}

void BM_rapidjson_write(benchmark::State &st) {
    const Doc &d = doc(int(st.range(0)));
    st.SetLabel(d.name);
    rapidjson::Document rd;
    rd.Parse(d.strict.c_str(), d.strict.size());
    size_t n = 0;
    for (auto _ : st) {
        rapidjson::StringBuffer sb;
        rapidjson::Writer<rapidjson::StringBuffer> w(sb);
        rd.Accept(w);
        n = sb.GetSize();
        benchmark::DoNotOptimize(sb.GetString());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
}

// ---------------------------------------------------------------------------------------------
// Both sides in alternation on one thread: our strict and relaxed reads and RapidJSON's parse of a
// document, one after another in a rotating order, each timed by this thread's processor clock.
// The processors of this machine do not run alike (one read of the nested document takes 1.9 ms
// on some and 3.4 ms on others, for minutes at a time), so two runs of a repetition pair that land
// on different processors compare the processors; the three reads of one round run on the same
// one. The sums over all rounds give the ratios, and blocks of 16 rounds their spread.

// Per document: our strict read over RapidJSON's, and our relaxed read over it.
alternating_ratio g_decode_pairs[kDocs][2];

void BM_json_decode_pairs(benchmark::State &st) {
    const int i = int(st.range(0));
    const Doc &d = doc(i);
    st.SetLabel(d.name);
    alternating_ratio *sums = g_decode_pairs[i];
    const auto read_ours = [](const std::string &t) {
        json_ptr o(json_decode(t.size(), t.data()));
        benchmark::DoNotOptimize(o.get());
        return o != nullptr;
    };
    const auto read_peer = [&d] {
        rapidjson::Document rd;
        rd.Parse(d.strict.c_str(), d.strict.size());
        benchmark::DoNotOptimize(rd);
        return !rd.HasParseError();
    };
    int round = 0;
    for (auto _ : st) {
        double took[3];
        bool ok = true;
        for (int k = 0; k < 3; ++k) {
            const int side = (round + k) % 3;  // each side first, second and third in turn
            const double t0 = thread_cpu_s();
            ok &= side == 2 ? read_peer() : read_ours(side == 0 ? d.strict : d.relaxed);
            took[side] = thread_cpu_s() - t0;
        }
        if (!ok) {
            st.SkipWithError("decode failed");
            break;
        }
        ++round;
        sums[0].add(took[0], took[2]);
        sums[1].add(took[1], took[2]);
    }
}

// The alternating reads' lines: our time over RapidJSON's, strict and relaxed, for each document.
void print_decode_pairs(bool busy) {
    const double goal = busy ? 1.0 : 0.9;
    for (int i = 0; i < kDocs; ++i) {
        for (int k = 0; k < 2; ++k) {
            const alternating_ratio &r = g_decode_pairs[i][k];
            if (!r.ready()) continue;
            const double ratio = r.ratio();
            const std::string label = std::string(k ? "json decode relaxed " : "json decode ") + doc(i).name;
            std::printf(
                "ratio %-44s %6.2f  [%5.2f .. %5.2f]  goal <= %.2f  %s (alternating reads on one thread: "
                "processor time of %zu rounds; [10th .. 90th percentile of %zu blocks of 16]; %s)\n",
                label.c_str(), ratio, r.low(), r.high(), goal, ratio <= goal ? "met" : "MISSED",
                r.blocks() * 16, r.blocks(), busy ? "busy" : "quiet");
        }
    }
    std::fflush(stdout);
}

}  // namespace

BENCHMARK(BM_mlib_decode_relaxed)->Apply(name_args)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mlib_decode_strict)->Apply(name_args)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rapidjson_parse)->Apply(name_args)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_nlohmann_parse)->Apply(name_args)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mlib_destroy)->Apply(name_args)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mlib_encode)->Apply(name_args)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rapidjson_write)->Apply(name_args)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_json_decode_pairs)->Apply(name_args)->Unit(benchmark::kMillisecond)->MinTime(2)->Repetitions(3);

// Decode: our reader on the strict text (the bytes RapidJSON reads), the tree freed each time,
// beside RapidJSON's DOM parse, its document freed each time. Encode: our writer into a buffer
// beside RapidJSON's Writer into its string buffer, both from a tree of the same text.
int main(int argc, char **argv) {
    bool busy = false;
    const int rc = bench_ratio_main(
        argc, argv,
        {{"json decode device_list", "BM_mlib_decode_strict/0", "BM_rapidjson_parse/0", 0.9, false, nullptr,
          1.0},
         {"json decode numbers", "BM_mlib_decode_strict/1", "BM_rapidjson_parse/1", 0.9, false, nullptr, 1.0},
         {"json decode escaped", "BM_mlib_decode_strict/2", "BM_rapidjson_parse/2", 0.9, false, nullptr, 1.0},
         {"json decode nested", "BM_mlib_decode_strict/3", "BM_rapidjson_parse/3", 0.9, false, nullptr, 1.0},
         {"json decode relaxed device_list", "BM_mlib_decode_relaxed/0", "BM_rapidjson_parse/0", 0.9, false,
          nullptr, 1.0},
         {"json decode relaxed numbers", "BM_mlib_decode_relaxed/1", "BM_rapidjson_parse/1", 0.9, false,
          nullptr, 1.0},
         {"json decode relaxed escaped", "BM_mlib_decode_relaxed/2", "BM_rapidjson_parse/2", 0.9, false,
          nullptr, 1.0},
         {"json decode relaxed nested", "BM_mlib_decode_relaxed/3", "BM_rapidjson_parse/3", 0.9, false,
          nullptr, 1.0},
         {"json encode device_list", "BM_mlib_encode/0", "BM_rapidjson_write/0", 1.0},
         {"json encode numbers", "BM_mlib_encode/1", "BM_rapidjson_write/1", 1.0},
         {"json encode escaped", "BM_mlib_encode/2", "BM_rapidjson_write/2", 1.0},
         {"json encode nested", "BM_mlib_encode/3", "BM_rapidjson_write/3", 1.0}},
        true, &busy);
    print_decode_pairs(busy);
    return rc;
}
