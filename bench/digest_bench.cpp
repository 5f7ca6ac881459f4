// MD5, SHA-256 and CRC-32 over 1 MiB buffers (MD5 also over 4 KiB and 64 KiB): ours beside
// OpenSSL's EVP digests and zlib's crc32, in the same run. Goals: MD5 within 3 % of OpenSSL
// from 4 KiB on, at least half of OpenSSL's speed for SHA-256 and at least zlib's for CRC-32;
// the ratio lines at the end give our time over the peer's beside the goal.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <vector>

#include "bench/bench_ratio.h"
#include "bench/bench_support.h"
#include "mcore/digest.h"

namespace {

// Built on the first call and kept for the whole run, so both sides of a ratio read the same
// bytes. The run helpers fetch it before their timed loops, which keeps the filling out of the
// figures.
const std::vector<unsigned char> &buffer() {
    static const std::vector<unsigned char> b = lcg_bytes(1 << 20, 1);
    return b;
}

// The byte count set after the loop is iterations times buffer size, from which the library
// derives throughput: 100 iterations give 104,857,600 bytes.
void run(benchmark::State &state, auto &&fn) {
    const auto &b = buffer();
    for (auto _ : state) fn(b);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.size()));
}

// The first state.range(0) bytes of the buffer.
void run_sized(benchmark::State &state, auto &&fn) {
    const auto &b = buffer();
    // The size comes from the Arg of the registration and is not checked against the buffer, so an
    // Arg above 1 << 20 would make fn read past its end.
    const size_t n = static_cast<size_t>(state.range(0));
    for (auto _ : state) fn(b.data(), n);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void BM_md5_mcore(benchmark::State &state) {
    run_sized(state, [](const unsigned char *p, size_t n) {
        uint8_t d[16];
        md5_digest(p, static_cast<uint32_t>(n), d);
        benchmark::DoNotOptimize(d);
    });
}

void BM_md5_openssl(benchmark::State &state) {
    run_sized(state, [](const unsigned char *p, size_t n) {
        unsigned char d[16];
        unsigned len = 0;
        EVP_Digest(p, n, d, &len, EVP_md5(), nullptr);
        benchmark::DoNotOptimize(d);
    });
}

void BM_sha256_mcore(benchmark::State &state) {
    run(state, [](const auto &b) {
        // The context lives inside the lambda, so its setup and the final step are timed too, as
        // they are within the peer's one-shot EVP_Digest.
        sha256_ctx ctx;
        uint8_t d[32];
        sha256_update(&ctx, b.size(), b.data());
        sha256_final(&ctx, 32, d);
        benchmark::DoNotOptimize(d);
    });
}

void BM_sha256_mcore_portable(benchmark::State &state) {
    // The setting outlives this function, so the former value is put back afterwards; otherwise a
    // later or repeated BM_sha256_mcore would measure the portable code.
    bool old = sha256__accel_set(false);
    BM_sha256_mcore(state);
    sha256__accel_set(old);
}

void BM_sha256_openssl(benchmark::State &state) {
    run(state, [](const auto &b) {
        unsigned char d[32];
        unsigned n = 0;
        EVP_Digest(b.data(), b.size(), d, &n, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(d);
    });
}

void BM_hmac_sha256_mcore(benchmark::State &state) {
    run(state, [](const auto &b) {
        uint8_t d[32];
        // One buffer serves as both key and message, with lengths 32 and b.size().
        sha256_hmac(32, b.data(), b.size(), b.data(), d);
        benchmark::DoNotOptimize(d);
    });
}

void BM_crc32_mcore(benchmark::State &state) {
    run(state, [](const auto &b) {
        // The checksum is only a return value, so it goes to DoNotOptimize to keep the compiler
        // from dropping the call.
        benchmark::DoNotOptimize(crc32_update(0, b.data(), static_cast<int64_t>(b.size())));
    });
}

void BM_crc32_mcore_portable(benchmark::State &state) {
    bool old = crc32__accel_set(false);
    BM_crc32_mcore(state);
    crc32__accel_set(old);
}

void BM_crc32_zlib(benchmark::State &state) {
    run(state,
        [](const auto &b) { benchmark::DoNotOptimize(crc32(0L, b.data(), static_cast<uInt>(b.size()))); });
}

}  // namespace

// Each Arg becomes a suffix of the benchmark's name, 1 << 20 giving "/1048576"; the names in main
// must change along with these sizes.
BENCHMARK(BM_md5_mcore)->Arg(4096)->Arg(65536)->Arg(1 << 20);
BENCHMARK(BM_md5_openssl)->Arg(4096)->Arg(65536)->Arg(1 << 20);
BENCHMARK(BM_sha256_mcore);
BENCHMARK(BM_sha256_mcore_portable);
BENCHMARK(BM_sha256_openssl);
BENCHMARK(BM_hmac_sha256_mcore);
BENCHMARK(BM_crc32_mcore);
BENCHMARK(BM_crc32_mcore_portable);
BENCHMARK(BM_crc32_zlib);

int main(int argc, char **argv) {
    // Limits are time ratios, so 2.0 lets SHA-256 take twice the peer's time. The portable and
    // HMAC runs have no ratio line.
    return bench_ratio_main(argc, argv,
                            {{"md5 4 KiB", "BM_md5_mcore/4096", "BM_md5_openssl/4096", 1.03},
                             {"md5 64 KiB", "BM_md5_mcore/65536", "BM_md5_openssl/65536", 1.03},
                             {"md5 1 MiB", "BM_md5_mcore/1048576", "BM_md5_openssl/1048576", 1.03},
                             {"sha256 1 MiB", "BM_sha256_mcore", "BM_sha256_openssl", 2.0},
                             {"crc32 1 MiB", "BM_crc32_mcore", "BM_crc32_zlib", 1.0}});
}
