// Logger cost: a statement whose level is off, and lines per second written to a log file
// (one flush per line) from 1 and 8 threads, beside spdlog writing the same lines to a file
// through a basic_file_sink_mt that flushes every line.
//
// The logger reads its environment once, at its first line, so this program has its own main:
// it points "printf_ex" at a scratch directory before any benchmark runs and removes the
// directory at the end.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("bench.printf_ex")

namespace {

std::shared_ptr<spdlog::logger> g_peer;
std::atomic<long> g_sink{0};

void BM_MlogDisabled(benchmark::State &state) {
    long i = 0;
    for (auto _ : state) {
        MLOG(5, "debug: disabled line[%ld] value[%s]. %s:%d\n", ++i, "abcdef", MLOG_AT);
        benchmark::DoNotOptimize(i);
    }
    g_sink += i;
}
BENCHMARK(BM_MlogDisabled);

void BM_SpdlogDisabled(benchmark::State &state) {
    long i = 0;
    for (auto _ : state) {
        g_peer->debug("debug: disabled line[{}] value[{}]. {}:{}", ++i, "abcdef", __FILE_NAME__, __LINE__);
        benchmark::DoNotOptimize(i);
    }
    g_sink += i;
}
BENCHMARK(BM_SpdlogDisabled);

void BM_MlogToFile(benchmark::State &state) {
    long i = 0;
    int t = state.thread_index();
    for (auto _ : state)
        MLOG(2, "info: bench thread[%d] line[%ld] value[%s]. %s:%d\n", t, ++i, "abcdef", MLOG_AT);
    state.SetItemsProcessed(i);
}
BENCHMARK(BM_MlogToFile)->Threads(1)->Threads(8)->UseRealTime();

void BM_SpdlogToFile(benchmark::State &state) {
    long i = 0;
    int t = state.thread_index();
    for (auto _ : state)
        g_peer->info("info: bench thread[{}] line[{}] value[{}]. {}:{}", t, ++i, "abcdef", __FILE_NAME__,
                     __LINE__);
    state.SetItemsProcessed(i);
}
BENCHMARK(BM_SpdlogToFile)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    char dir_template[] = "/tmp/printf_ex_bench.XXXXXX";
    if (!mkdtemp(dir_template)) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string dir = dir_template;
    // One file for the whole run, as the peer's basic sink writes: no rotation by lines or size.
    setenv("printf_ex", (dir + "/mlog/").c_str(), 1);
    setenv("printf_ex_switch_counts", "0x7fffffffffff", 1);
    setenv("printf_ex_switch_size", "0x7fffffffffff", 1);

    g_peer = spdlog::basic_logger_mt("peer", dir + "/spdlog.txt", true);
    g_peer->set_pattern("%v");  // the message only, like the logger's core-library lines
    g_peer->set_level(spdlog::level::info);
    g_peer->flush_on(spdlog::level::trace);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    g_peer.reset();
    spdlog::shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
