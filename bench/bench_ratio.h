// A main() for benchmarks that compare our code with a peer: after the usual console table it
// prints, for each pair, our time divided by the peer's (lower is better) beside the goal.
//
// A goal may differ on a busy machine: the machine counts as busy while it runs when the highest
// 1-minute load average (/proc/loadavg) seen during the run exceeds three quarters of its
// processors (eight busy loops on eight cores give about 8-9), and each line is judged by the
// goal of what the machine was. The load is printed when the run starts, beside each benchmark's
// row as it finishes, and with the ratios.
//
// Times are CPU time per iteration, which a busy machine disturbs less than wall time; a pair whose
// work runs on threads of its own (a pipeline, a queue) is compared by its wall (or manual) time
// instead, marked `real_time` in its goal. With
// --benchmark_repetitions=N (the default here is 3) repetition i of ours is set against
// repetition i of the peer; the line gives the median of those ratios and their range, so
// the spread of one run is visible next to the figure.
#pragma once
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

struct bench_goal {
    const char *label;       // what the line is about
    const char *ours;        // full benchmark name of our run (as printed in the table)
    const char *peer;        // full benchmark name of the peer's run
    double goal;             // the ratio ours / peer must not exceed this; 0: the ratio is only reported
    bool real_time = false;  // compare wall (or manual) times, not the calling thread's CPU time
    // Compare this counter of the two runs instead of their times (a figure the benchmark measures
    // itself, such as the CPU time of another process per message).
    const char *counter = nullptr;
    double busy_goal = 0;  // the goal on a busy machine; 0: the same as `goal`
};

// The 1-minute load average, or -1 when /proc/loadavg cannot be read.
inline double bench_load_now() {
    double load = -1;
    if (FILE *f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = -1;
        std::fclose(f);
    }
    return load;
}

// Whether a 1-minute load average means a busy machine (see above).
inline bool bench_load_busy(double load) {
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    return load > 0.75 * double(cpus > 0 ? cpus : 1);
}

namespace bench_ratio_detail {

class collector : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, std::vector<double>> cpu;   // per repetition, in order
    std::map<std::string, std::vector<double>> real;  // the same, wall or manual time
    // Per benchmark and counter, per repetition.
    std::map<std::string, std::map<std::string, std::vector<double>>> counters;
    double load_min = 1e9, load_max = -1;  // 1-minute load averages seen as runs finished

    collector() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    // Every repetition is kept for the ratios; the table shows the median and the coefficient
    // of variation of each benchmark (all rows when there is a single repetition).
    void ReportRuns(const std::vector<Run> &runs) override {
        const double load = bench_load_now();
        if (load >= 0) {
            load_min = std::min(load_min, load);
            load_max = std::max(load_max, load);
        }
        std::vector<Run> shown;
        for (const Run &r : runs) {
            if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
                cpu[r.run_name.str()].push_back(r.GetAdjustedCPUTime());
                real[r.run_name.str()].push_back(r.GetAdjustedRealTime());
                for (const auto &[name, c] : r.counters) counters[r.run_name.str()][name].push_back(c.value);
            }
            if (r.run_type == Run::RT_Aggregate ? r.aggregate_name == "median" || r.aggregate_name == "cv"
                                                : r.repetitions <= 1)
                shown.push_back(r);
        }
        if (shown.empty()) return;
        ConsoleReporter::ReportRuns(shown);
        std::printf("    (load %.2f)\n", load);
        std::fflush(stdout);
    }
};

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace bench_ratio_detail

// Runs the registered benchmarks and prints the ratio lines. Returns the process exit code.
// `interleave`: unless the command line says otherwise, the repetitions of all benchmarks run in
// a random order, so that a slower minute of the machine falls on both sides of the pairs.
// `busy`: when given, receives what the machine counted as during the run, so that lines a
// benchmark prints after these are judged by the same goals.
inline int bench_ratio_main(int argc, char **argv, const std::vector<bench_goal> &goals,
                            bool interleave = false, bool *busy = nullptr) {
    std::vector<char *> args(argv, argv + argc);
    bool has_reps = false, has_order = false;
    for (int i = 1; i < argc; ++i) {
        has_reps |= std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
        has_order |= std::strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0;
    }
    static char reps[] = "--benchmark_repetitions=3";
    static char no_aggregates[] = "--benchmark_report_aggregates_only=false";
    static char random_order[] = "--benchmark_enable_random_interleaving=true";
    if (!has_reps) {
        args.push_back(reps);
        args.push_back(no_aggregates);
    }
    if (interleave && !has_order) args.push_back(random_order);
    int n = static_cast<int>(args.size());
    const double load_start = bench_load_now();
    std::printf("load at start (1-minute average, /proc/loadavg): %.2f on %ld processors\n", load_start,
                sysconf(_SC_NPROCESSORS_ONLN));
    std::fflush(stdout);
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    bench_ratio_detail::collector rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();

    if (load_start >= 0) {
        rep.load_min = std::min(rep.load_min, load_start);
        rep.load_max = std::max(rep.load_max, load_start);
    }
    const bool was_busy = rep.load_max >= 0 && bench_load_busy(rep.load_max);
    if (busy) *busy = was_busy;
    bool printed_head = false;
    for (const bench_goal &g : goals) {
        std::map<std::string, std::vector<double>> picked;
        if (g.counter) {
            for (const char *name : {g.ours, g.peer}) {
                auto run = rep.counters.find(name);
                if (run == rep.counters.end()) continue;
                auto c = run->second.find(g.counter);
                if (c != run->second.end()) picked[name] = c->second;
            }
        }
        auto &times = g.counter ? picked : g.real_time ? rep.real : rep.cpu;
        auto a = times.find(g.ours), b = times.find(g.peer);
        if (a == times.end() || b == times.end()) continue;  // filtered out or skipped
        size_t k = std::min(a->second.size(), b->second.size());
        if (k == 0) continue;
        std::vector<double> r;
        for (size_t i = 0; i < k; ++i) r.push_back(a->second[i] / b->second[i]);
        double med = bench_ratio_detail::median(r);
        auto [lo, hi] = std::minmax_element(r.begin(), r.end());
        if (!printed_head) {
            std::printf(
                "\nratio = our CPU time / the peer's (wall time, or the figure named, where marked), median "
                "of %zu repetition pairs [range]\n",
                k);
            std::printf("load during the run: %.2f .. %.2f: %s machine, judged by its goals\n", rep.load_min,
                        rep.load_max, was_busy ? "busy" : "quiet");
            printed_head = true;
        }
        const std::string what = g.counter     ? std::string(" (") + g.counter + ")"
                                 : g.real_time ? " (wall)"
                                               : "";
        const char *wall = what.c_str();
        const double goal = was_busy && g.busy_goal > 0 ? g.busy_goal : g.goal;
        if (g.goal > 0 && g.busy_goal > 0)
            std::printf("ratio %-44s %6.2f  [%5.2f .. %5.2f]  goal <= %.2f quiet, %.2f busy  %s%s\n", g.label,
                        med, *lo, *hi, g.goal, g.busy_goal, med <= goal ? "met" : "MISSED", wall);
        else if (g.goal > 0)
            std::printf("ratio %-44s %6.2f  [%5.2f .. %5.2f]  goal <= %.2f  %s%s\n", g.label, med, *lo, *hi,
                        g.goal, med <= goal ? "met" : "MISSED", wall);
        else
            std::printf("ratio %-44s %6.2f  [%5.2f .. %5.2f]  (reported, no goal)%s\n", g.label, med, *lo,
                        *hi, wall);
    }
    std::fflush(stdout);
    return 0;
}
