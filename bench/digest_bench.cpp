// MD5, SHA-256 and CRC-32 over 1 MiB buffers: ours beside OpenSSL's EVP digests and zlib's
// crc32, in the same run. Goal: at least half of OpenSSL's speed for the digests and at least
// zlib's for CRC-32.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <vector>

#include "bench/bench_support.h"
#include "mcore/digest.h"

namespace {

const std::vector<unsigned char> &buffer() {
    static const std::vector<unsigned char> b = lcg_bytes(1 << 20, 1);
    return b;
}

void run(benchmark::State &state, auto &&fn) {
    const auto &b = buffer();
    for (auto _ : state) fn(b);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.size()));
}

void BM_md5_mcore(benchmark::State &state) {
    run(state, [](const auto &b) {
        uint8_t d[16];
        md5_digest(b.data(), static_cast<uint32_t>(b.size()), d);
        benchmark::DoNotOptimize(d);
    });
}

void BM_md5_openssl(benchmark::State &state) {
    run(state, [](const auto &b) {
        unsigned char d[16];
        unsigned n = 0;
        EVP_Digest(b.data(), b.size(), d, &n, EVP_md5(), nullptr);
        benchmark::DoNotOptimize(d);
    });
}

void BM_sha256_mcore(benchmark::State &state) {
    run(state, [](const auto &b) {
        sha256_ctx ctx;
        uint8_t d[32];
        sha256_update(&ctx, b.size(), b.data());
        sha256_final(&ctx, 32, d);
        benchmark::DoNotOptimize(d);
    });
}

void BM_sha256_mcore_portable(benchmark::State &state) {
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
        sha256_hmac(32, b.data(), b.size(), b.data(), d);
        benchmark::DoNotOptimize(d);
    });
}

void BM_crc32_mcore(benchmark::State &state) {
    run(state, [](const auto &b) {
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

BENCHMARK(BM_md5_mcore);
BENCHMARK(BM_md5_openssl);
BENCHMARK(BM_sha256_mcore);
BENCHMARK(BM_sha256_mcore_portable);
BENCHMARK(BM_sha256_openssl);
BENCHMARK(BM_hmac_sha256_mcore);
BENCHMARK(BM_crc32_mcore);
BENCHMARK(BM_crc32_mcore_portable);
BENCHMARK(BM_crc32_zlib);
