// Reading and writing a 1 MiB device-list reply: our relaxed JSON tree beside nlohmann::json and
// RapidJSON on the equivalent strict JSON. Throughput is reported as bytes per second of the
// text read or written.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <string>
#include <vector>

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
    std::string probe;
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

struct Doc {
    json_object *tree;
    std::string relaxed, strict;
    Doc() : tree(make_reply()), relaxed(encode(tree)), strict(strict_of(tree)) {}
};

const Doc &doc() {
    static Doc d;
    return d;
}

// Reads `t` into a tree and frees it, once an iteration.
void mlib_decode(benchmark::State &st, const std::string &t) {
    for (auto _ : st) {
        json_ptr o(json_decode(t.size(), t.data()));
        if (!o) st.SkipWithError("decode failed");
        benchmark::DoNotOptimize(o.get());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(t.size()));
}

void BM_mlib_decode_relaxed(benchmark::State &st) {
    mlib_decode(st, doc().relaxed);
    st.counters["text_bytes"] = double(doc().relaxed.size());
}

void BM_mlib_decode_strict(benchmark::State &st) {
    mlib_decode(st, doc().strict);
}

void BM_mlib_encode(benchmark::State &st) {
    std::vector<char> buf(doc().relaxed.size() + 64);
    for (auto _ : st) {
        int64_t r = json_encode(doc().tree, buf.data(), buf.size());
        if (r < 0) st.SkipWithError("encode failed");
        benchmark::DoNotOptimize(buf.data());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(doc().relaxed.size()));
}

void BM_nlohmann_parse(benchmark::State &st) {
    const std::string &t = doc().strict;
    for (auto _ : st) {
        auto j = nlohmann::json::parse(t);
        benchmark::DoNotOptimize(j);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(t.size()));
}

void BM_nlohmann_dump(benchmark::State &st) {
    auto j = nlohmann::json::parse(doc().strict);
    size_t n = 0;
    for (auto _ : st) {
        std::string s = j.dump();
        n = s.size();
        benchmark::DoNotOptimize(s);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
}

void BM_rapidjson_parse(benchmark::State &st) {
    const std::string &t = doc().strict;
    for (auto _ : st) {
        rapidjson::Document d;
        d.Parse(t.c_str(), t.size());
        if (d.HasParseError()) st.SkipWithError("parse failed");
        benchmark::DoNotOptimize(d);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(t.size()));
    st.counters["text_bytes"] = double(t.size());
}

void BM_rapidjson_write(benchmark::State &st) {
    rapidjson::Document d;
    d.Parse(doc().strict.c_str(), doc().strict.size());
    size_t n = 0;
    for (auto _ : st) {
        rapidjson::StringBuffer sb;
        rapidjson::Writer<rapidjson::StringBuffer> w(sb);
        d.Accept(w);
        n = sb.GetSize();
        benchmark::DoNotOptimize(sb.GetString());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
}

}  // namespace

BENCHMARK(BM_mlib_decode_relaxed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mlib_decode_strict)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_nlohmann_parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rapidjson_parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mlib_encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_nlohmann_dump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rapidjson_write)->Unit(benchmark::kMillisecond);
