// Base64 encode and decode throughput over 1 MiB and the encoding of one 64-byte value (a
// digest or key, the common call), ours beside OpenSSL's EVP_EncodeBlock and EVP_DecodeBlock in
// the same run; Base32 for reference. The ratio lines at the end give our time over OpenSSL's.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/bench_support.h"
#include "mcore/basex.h"

namespace {

// The buffer is built on the first call and then shared by reference, so each benchmark reads the
// same bytes. The encoders compared here therefore see identical input.
const std::vector<unsigned char> &raw() {
    static const std::vector<unsigned char> b = lcg_bytes(1 << 20, 7);
    return b;
}

// Returns the padded encoding of raw(), built once per alphabet and then reused, so the decode
// benchmarks pay for encoding only before their timed loops.
const std::string &text(uint32_t flag) {
    static std::string t[3];
    // The low two bits of flag pick the slot, and there are three slots, so those bits must be 0,
    // 1 or 2. Flags that differ only in higher bits share a slot, and the first caller's text is
    // kept.
    std::string &s = t[flag & 3];
    if (s.empty()) {
        // Twice the input plus 16 gives 2097168 characters. Padded Base64 of 1048576 bytes takes
        // 349526 groups of 4, or 1398104, and Base32 takes 209716 groups of 8, or 1677728.
        s.resize(raw().size() * 2 + 16);
        int64_t n = basex_encode(raw().data(), static_cast<int64_t>(raw().size()), s.data(),
                                 static_cast<int64_t>(s.size()), 0, flag | BASEX_FLAG_PAD);
        // Trims the spare room, so that t.size() in the decoders covers encoded text only.
        s.resize(static_cast<size_t>(n));
    }
    return s;
}

void BM_base64_encode_mcore(benchmark::State &state) {
    const auto &b = raw();
    std::string out(b.size() * 2, '\0');
    for (auto _ : state)
        benchmark::DoNotOptimize(basex_encode(b.data(), static_cast<int64_t>(b.size()), out.data(),
                                              static_cast<int64_t>(out.size()), 0, BASEX_FLAG_PAD));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

// Differs from the plain encode run only in the 76 and the CRLF flag, so the gap between the two
// results is the cost of breaking lines.
void BM_base64_encode_lines_mcore(benchmark::State &state) {
    const auto &b = raw();
    std::string out(b.size() * 2, '\0');
    for (auto _ : state)
        benchmark::DoNotOptimize(basex_encode(b.data(), static_cast<int64_t>(b.size()), out.data(),
                                              static_cast<int64_t>(out.size()), 76,
                                              BASEX_FLAG_PAD | BASEX_FLAG_CRLF));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

// EVP_EncodeBlock is given no output size and adds a terminating NUL, so out must hold 1398105
// bytes here.
void BM_base64_encode_openssl(benchmark::State &state) {
    const auto &b = raw();
    std::string out(b.size() * 2, '\0');
    for (auto _ : state)
        benchmark::DoNotOptimize(EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), b.data(),
                                                 static_cast<int>(b.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

void BM_base64_encode_64_mcore(benchmark::State &state) {
    const auto &b = raw();
    // 64 bytes encode to 22 groups of 4, or 88 characters, and OpenSSL's NUL makes 89 in the twin
    // benchmark below.
    char out[100];
    for (auto _ : state) {
        benchmark::DoNotOptimize(b.data());
        benchmark::DoNotOptimize(basex_encode(b.data(), 64, out, sizeof out, 0, BASEX_FLAG_PAD));
        // Makes the compiler treat memory as read and changed on each pass, so that work on so
        // small a buffer is not dropped or carried over between iterations.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 64));
}

void BM_base64_encode_64_openssl(benchmark::State &state) {
    const auto &b = raw();
    unsigned char out[100];
    for (auto _ : state) {
        benchmark::DoNotOptimize(b.data());
        benchmark::DoNotOptimize(EVP_EncodeBlock(out, b.data(), 64));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 64));
}

void BM_base64_decode_mcore(benchmark::State &state) {
    const auto &t = text(0);
    std::vector<unsigned char> out(t.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(basex_decode(t.data(), static_cast<int64_t>(t.size()), out.data(),
                                              static_cast<int64_t>(out.size()), 0));
    // Counts decoded bytes, not characters read, which keeps the rate comparable with the encode
    // runs.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw().size()));
}

// EVP_DecodeBlock counts padding as zero bytes, so it yields 349526 * 3 = 1048578 bytes, two more
// than raw() holds. The rate still uses the raw size, as in the run above.
void BM_base64_decode_openssl(benchmark::State &state) {
    const auto &t = text(0);
    std::vector<unsigned char> out(t.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(EVP_DecodeBlock(
            out.data(), reinterpret_cast<const unsigned char *>(t.data()), static_cast<int>(t.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw().size()));
}

// No pad flag is passed here, while the text decoded below is padded.
void BM_base32_encode_mcore(benchmark::State &state) {
    const auto &b = raw();
    std::string out(b.size() * 2, '\0');
    for (auto _ : state)
        benchmark::DoNotOptimize(basex_encode(b.data(), static_cast<int64_t>(b.size()), out.data(),
                                              static_cast<int64_t>(out.size()), 0, BASEX_ALPHABET_BASE32));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

void BM_base32_decode_mcore(benchmark::State &state) {
    const auto &t = text(BASEX_ALPHABET_BASE32);
    std::vector<unsigned char> out(t.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(basex_decode(t.data(), static_cast<int64_t>(t.size()), out.data(),
                                              static_cast<int64_t>(out.size()), BASEX_ALPHABET_BASE32));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw().size()));
}

}  // namespace

BENCHMARK(BM_base64_encode_mcore);
BENCHMARK(BM_base64_encode_lines_mcore);
BENCHMARK(BM_base64_encode_openssl);
BENCHMARK(BM_base64_encode_64_mcore);
BENCHMARK(BM_base64_encode_64_openssl);
BENCHMARK(BM_base64_decode_mcore);
BENCHMARK(BM_base64_decode_openssl);
BENCHMARK(BM_base32_encode_mcore);
BENCHMARK(BM_base32_decode_mcore);

int main(int argc, char **argv) {
    // The strings repeat the function names registered above, so renaming a benchmark means
    // changing them too. Only the 64-byte pair is listed for a ratio.
    return bench_ratio_main(
        argc, argv,
        {{"base64 encode 64 B", "BM_base64_encode_64_mcore", "BM_base64_encode_64_openssl", 1.0}});
}
