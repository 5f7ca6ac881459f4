/*
 * Checks the logger through its gate macros and public calls, with the lines collected by a
 * capture or read back from real files. Set-up reads the environment once per process, so a case
 * that depends on a variable skips itself unless MLIB_ENV_CASE names it. Levels are shared by the
 * whole process, which is why the cases without a prepared environment put them back to 2. The
 * rotation cases empty the directory, log, and then list the files by the line count in their
 * names.
 */
#include "mcore/fuzz_support.h"
#include "mcore/printf_ex.h"
#include "mcore/printf_ex_internal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "mcore/test_support.h"

PRINTF_EX_MODULE("lib.mlib.mcore.printf_ex_test")

namespace {

// Each case collects the logger's lines from its start to its end.
struct Capture : ::testing::Test {
    test_support::log_capture cap;
};

// Registers a new variable under `name` and returns the level the registry chose for it. The
// pointers in `vars` may move when it grows, the atomics they own do not, so the addresses the
// registry keeps stay valid.
int64_t level_of(const char *name) {
    static std::vector<std::unique_ptr<std::atomic<int64_t>>> vars;  // must outlive the registry
    vars.push_back(std::make_unique<std::atomic<int64_t>>(6));
    printf_ex_level_register(name, vars.back().get());
    return vars.back()->load();
}

bool in_env_case(const char *name) {
    const char *c = std::getenv("MLIB_ENV_CASE");
    return c && std::string(c) == name;
}

std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> out = test_support::dir_entries(dir, false);
    std::sort(out.begin(), out.end(), [](const std::string &a, const std::string &b) {
        // Sort by the trailing line count so rotation order is visible.
        auto n = [](const std::string &s) {
            // In "p-<time>-16.txt" the last dash stands before 16, and atol stops at the dot.
            // Compared as numbers, 8 comes before 16, which text order would reverse.
            auto dash = s.rfind('-');
            return std::atol(s.c_str() + dash + 1);
        };
        return n(a) < n(b);
    });
    return out;
}

// Leftovers of an earlier run would be counted as rotated files.
void clean_dir(const std::string &dir) {
    for (auto &f : files_in(dir)) std::remove((dir + f).c_str());
}

using test_support::read_file;

}  // namespace

TEST_F(Capture, GateLogsAtOrBelowLevelOnly) {
    MLOG_ON(1);  // registers the module, so that the level change below reaches it
    printf_ex_level_set("lib.mlib.mcore.printf_ex_test", 3);
    int evaluated = 0;
    MLOG(4, "info: hidden %d. %s:%d\r\n", ++evaluated, MLOG_AT);
    MLOG(3, "tag: shown %d. %s:%d\r\n", ++evaluated, MLOG_AT);
    MLOG_T(1, "err: timed. %s:%d\n", MLOG_AT);
    ASSERT_EQ(cap.lines.size(), 2u);
    EXPECT_EQ(evaluated, 1) << "a suppressed line must not evaluate its arguments";
    // rfind from position 0 can match only at the start, so this tests a prefix. The 1 shows that
    // the hidden line left `evaluated` at 0.
    EXPECT_EQ(cap.lines[0].rfind("tag: shown 1. printf_ex_test.cpp:", 0), 0u) << cap.lines[0];
    EXPECT_EQ(cap.lines[0].substr(cap.lines[0].size() - 2), "\r\n");
    // "[" + 29-character time + "] err: timed. file:line\n"
    ASSERT_GT(cap.lines[1].size(), 32u);
    EXPECT_EQ(cap.lines[1][0], '[');
    // '[' is at 0 and the time fills 1 to 29, which puts ']' at 30.
    EXPECT_EQ(cap.lines[1].substr(30, 7), "] err: ");
    printf_ex_level_set("lib.mlib.mcore.printf_ex_test", 2);
}

TEST_F(Capture, LevelSetMatchesPrefixesOfAList) {
    std::atomic<int64_t> json{6}, mec{6}, chan{6}, other{6};
    printf_ex_level_register("lib.mlib.mcore.json_lvl", &json);
    printf_ex_level_register("lib.mlib.mmec.mec_lvl", &mec);
    printf_ex_level_register("media.channels.fh264.h264_decode_channel_lvl", &chan);
    printf_ex_level_register("app.ipc.tavua.X_lvl", &other);
    // Two real entries: the blanks, the comma and the last ';' leave only empty ones. The count
    // below is a lower bound, as other registered names may start with "media".
    int64_t changed = printf_ex_level_set("lib.mlib.mcore.json_lvl;media  ,;", 5);
    EXPECT_GE(changed, 2);
    EXPECT_EQ(json.load(), 5);
    EXPECT_EQ(chan.load(), 5);
    EXPECT_NE(mec.load(), 5);
    EXPECT_NE(other.load(), 5);
    // An entry longer than the name never matches; case is ignored.
    EXPECT_EQ(printf_ex_level_set("APP.IPC.TAVUA.X_LVL.longer", 4), 0);
    EXPECT_GE(printf_ex_level_set("APP.IPC.TAVUA.X_LVL", 4), 1);
    EXPECT_EQ(other.load(), 4);
    // A null list changes every registered module.
    int64_t all = printf_ex_level_set(nullptr, 1);
    EXPECT_GE(all, 4);
    EXPECT_EQ(mec.load(), 1);
    printf_ex_level_set(nullptr, 2);
}

TEST(PrintfEx, RegisterWithNullNameSetsDefaultOnly) {
    std::atomic<int64_t> v{6};
    EXPECT_EQ(printf_ex_level_register(nullptr, &v), 0);
    // 2 is the built-in default, so this case needs a process without "printf_ex_level".
    EXPECT_EQ(v.load(), 2);
    EXPECT_EQ(printf_ex_level_register("x", nullptr), 0);
}

TEST(PrintfEx, SwitchValueConversion) {
    struct Case {
        const char *text;
        int64_t value;
        int64_t result;
    } cases[] = {
        {"0x10", 16, 0}, {"0XfF", 255, 0}, {"-0x10", -16, 0}, {"123", 123, 0}, {"1.5", 1, 0},
        {"-42", -42, 0}, {"0x", 0, -1},    {"abc", 0, -1},    {"12a", 0, -1},  {"0xg1", 0, -1},
    };
    for (auto &c : cases) {
        // Differs from every expected value, so a conversion that left its output alone would
        // show, also in the failing cases, which must store 0.
        int64_t v = 77;
        std::string t = c.text;
        EXPECT_EQ(printf_ex__str2num(t.data(), t.data() + t.size(), &v), c.result) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

// Eight threads write 500 lines each, 4000 in all, while level changes walk the module list under
// the same lock. They set 2 each time, so the level 1 lines keep passing.
TEST(PrintfExConcurrency, LinesNeverInterleave) {
    test_support::log_capture cap;
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([t] {
            for (int i = 0; i < 500; ++i) {
                MLOG_T(1, "err: thread[%d] line[%d]. %s:%d\n", t, i, MLOG_AT);
                if (i % 100 == 0) printf_ex_level_set("lib.mlib.mcore.printf_ex_test", 2);
            }
        });
    for (auto &th : ts) th.join();
    cap.stop();
    ASSERT_EQ(cap.lines.size(), 4000u);
    for (auto &l : cap.lines) {
        // A last character '\n' that is also the first one found means that the capture call got
        // exactly one whole line.
        ASSERT_EQ(l.back(), '\n');
        ASSERT_EQ(l.find('\n'), l.size() - 1);
    }
}

// ---- cases run in their own process with a prepared environment (see CMakeLists.txt) ----

TEST(EnvCase, Level5Prefix) {
    if (!in_env_case("level5_prefix")) GTEST_SKIP();
    EXPECT_EQ(level_of("lib.mlib.mcore.json"), 5);
    EXPECT_EQ(level_of("lib.mlib.mmec.mec"), 2);
}

TEST(EnvCase, UpperCaseEntry) {
    if (!in_env_case("upper_case")) GTEST_SKIP();
    EXPECT_EQ(level_of("lib.mlib.mcore.json"), 4);
    EXPECT_EQ(level_of("media.channels.fh264.x"), 2);
}

TEST(EnvCase, SixBeatsOne) {
    if (!in_env_case("six_beats_one")) GTEST_SKIP();
    // Registration tries the lists from 6 down to 1 and stops at the first match.
    EXPECT_EQ(level_of("lib.mlib.mcore.json"), 6);
    EXPECT_EQ(level_of("lib.mlib.mmec.mec"), 1);
}

TEST(EnvCase, Level0Silences) {
    if (!in_env_case("level0_silences")) GTEST_SKIP();
    // The lists give 1 to 6, so a 0 can come only from "printf_ex_level".
    EXPECT_EQ(level_of("lib.mlib.mcore.json"), 0);
    test_support::log_capture cap;
    // This module starts at 6 and so gets past the first comparison; registration then stores 0,
    // and the second one, in printf_ex__gate_slow, drops the line.
    MLOG(1, "err: must not appear. %s:%d\r\n", MLOG_AT);
    cap.stop();
    EXPECT_TRUE(cap.lines.empty());
}

// A fuzz target turns the logger off before any module has logged: the modules that register
// afterwards are silent too.
TEST(EnvCase, FuzzLogOffReachesModulesRegisteredLater) {
    if (!in_env_case("fuzz_log_off")) GTEST_SKIP();
    // Registration can store 0 only from the default, which set-up reads once, so this call has to
    // come before the first level_of.
    fuzz_support::log_off();
    EXPECT_EQ(level_of("lib.mlib.mcore.json"), 0);
    EXPECT_EQ(level_of("media.channels.frtdp.x"), 0);
}

TEST(EnvCase, LevelNotSingleDigit) {
    if (!in_env_case("level_not_digit")) GTEST_SKIP();
    EXPECT_EQ(level_of("lib.mlib.mcore.json"), 2);
}

TEST(EnvCase, LevelSetList) {
    if (!in_env_case("level_set_list")) GTEST_SKIP();
    std::atomic<int64_t> a{6}, b{6}, c{6};
    printf_ex_level_register("lib.mlib.mcore.json", &a);
    printf_ex_level_register("media.channels.fh264.h264_decode_channel", &b);
    printf_ex_level_register("lib.mlib.mmec.mec", &c);
    // Nothing has gone through MLOG yet, so this file's own module is not in the list and the
    // three above are all that count.
    int64_t before_all = printf_ex_level_set(nullptr, 2);
    EXPECT_EQ(before_all, 3);  // only what this process registered
    EXPECT_EQ(printf_ex_level_set("lib.mlib.mcore.json;media", 5), 2);
    EXPECT_EQ(a.load(), 5);
    EXPECT_EQ(b.load(), 5);
    EXPECT_EQ(c.load(), 2);
}

TEST(EnvCase, FileInDirectory) {
    if (!in_env_case("file_dir")) GTEST_SKIP();
    std::string dir = std::getenv("printf_ex");
    // Has to come before the first line: the logger keeps its file open and would go on writing to
    // a removed one.
    clean_dir(dir);
    MLOG(1, "err: first line. %s:%d\r\n", MLOG_AT);
    auto files = files_in(dir);
    ASSERT_EQ(files.size(), 1u);
    // printf_ex-YYYYMMDDhhmmss-0.txt
    EXPECT_EQ(files[0].size(), std::string("printf_ex-20261212065500-0.txt").size()) << files[0];
    EXPECT_EQ(files[0].rfind("printf_ex-", 0), 0u);
    EXPECT_EQ(files[0].substr(files[0].size() - 6), "-0.txt");
    EXPECT_NE(read_file(dir + files[0]).find("err: first line. printf_ex_test.cpp:"), std::string::npos);
}

// The file is named before the first line; the echo gets what the file gets while it is set.
TEST(EnvCase, OutputNamesTheFileAndTheEchoCopiesLines) {
    if (!in_env_case("file_output")) GTEST_SKIP();
    std::string dir = std::getenv("printf_ex");
    clean_dir(dir);
    const std::string file = printf_ex_output();
    ASSERT_EQ(file.rfind(dir + "printf_ex-", 0), 0u) << file;
    EXPECT_EQ(files_in(dir).size(), 1u) << "made before any line";
    EXPECT_EQ(printf_ex_output(), file);
    FILE *echo = std::tmpfile();
    ASSERT_NE(echo, nullptr);
    printf_ex_echo_set(echo);
    MLOG(1, "err: echoed %d. %s:%d\r\n", 7, MLOG_AT);
    printf_ex_echo_set(nullptr);
    MLOG(1, "err: not echoed. %s:%d\r\n", MLOG_AT);
    std::rewind(echo);
    std::string copied;
    char buf[256];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, echo)) > 0;) copied.append(buf, n);
    std::fclose(echo);
    EXPECT_EQ(copied.rfind("err: echoed 7. printf_ex_test.cpp:", 0), 0u) << copied;
    EXPECT_EQ(copied.find("not echoed"), std::string::npos) << copied;
    const std::string written = read_file(file);
    EXPECT_NE(written.find("err: echoed 7."), std::string::npos) << written;
    EXPECT_NE(written.find("err: not echoed."), std::string::npos) << written;
    EXPECT_EQ(files_in(dir).size(), 1u);
}

TEST(PrintfEx, OutputOnStandardOutputIsUnnamedAndEchoed) {
    EXPECT_EQ(printf_ex_output(), "");
    FILE *echo = std::tmpfile();
    ASSERT_NE(echo, nullptr);
    testing::internal::CaptureStdout();
    printf_ex_echo_set(echo);
    MLOG(1, "err: to both. %s:%d\r\n", MLOG_AT);
    printf_ex_echo_set(stdout);  // the stream the lines go to already: written once
    MLOG(1, "err: once. %s:%d\r\n", MLOG_AT);
    printf_ex_echo_set(nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    std::rewind(echo);
    char buf[256] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, echo);
    std::fclose(echo);
    EXPECT_NE(out.find("err: to both."), std::string::npos) << out;
    // Equal positions from both ends mean one occurrence, but also none, as both searches then
    // give npos; the next check rules that out.
    EXPECT_EQ(out.find("err: once."), out.rfind("err: once.")) << out;
    EXPECT_NE(out.find("err: once."), std::string::npos) << out;
    EXPECT_EQ(std::string(buf, n).rfind("err: to both. printf_ex_test.cpp:", 0), 0u) << buf;
}

TEST(EnvCase, RotateByCounts) {
    if (!in_env_case("file_counts")) GTEST_SKIP();
    std::string dir = std::getenv("printf_ex");
    clean_dir(dir);
    for (int i = 0; i < 40; ++i) MLOG(1, "err: line %d. %s:%d\r\n", i, MLOG_AT);
    auto files = files_in(dir);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].substr(files[0].size() - 6), "-0.txt");
    EXPECT_EQ(files[1].substr(files[1].size() - 7), "-16.txt");
    EXPECT_EQ(files[2].substr(files[2].size() - 7), "-32.txt");
    std::string second = read_file(dir + files[1]);
    EXPECT_EQ(std::count(second.begin(), second.end(), '\n'), 16);
    EXPECT_EQ(second.rfind("err: line 16.", 0), 0u);
}

TEST(EnvCase, PrefixPath) {
    if (!in_env_case("file_prefix")) GTEST_SKIP();
    std::string prefix = std::getenv("printf_ex");  // ".../logtest_prefix/p": files named p-<digits>-<n>.txt
    clean_dir(prefix.substr(0, prefix.rfind('/') + 1));
    // The three files may well start in the same second; only the line count, 0 to 2, then keeps
    // their names apart.
    for (int i = 0; i < 3; ++i) MLOG(1, "err: line %d. %s:%d\r\n", i, MLOG_AT);
    std::string dir = prefix.substr(0, prefix.rfind('/') + 1);
    auto files = files_in(dir);
    ASSERT_EQ(files.size(), 3u);  // "1.5" reads as 1 line a file
    for (auto &f : files) EXPECT_EQ(f.rfind("p-", 0), 0u) << f;
}

namespace {
std::atomic<int64_t> g_log_clock{0};
void log_clock(int64_t *sec, int64_t *usec) {
    *sec = g_log_clock.load();
    *usec = 0;
}
}  // namespace

TEST(EnvCase, RotateByTime) {
    if (!in_env_case("file_time")) GTEST_SKIP();
    g_log_clock = 1800000000;
    // Set before the first line, because set-up already reads the clock to find the first switch
    // time.
    mtime_source_set(log_clock);
    std::string dir = std::getenv("printf_ex");
    clean_dir(dir);
    MLOG(1, "err: a. %s:%d\r\n", MLOG_AT);
    // A period of 20 seconds is too short for cut_back to round, so the next switch is the start
    // plus 20: at 19 the file stays, at 20 a new one is due.
    g_log_clock += 19;
    MLOG(1, "err: b. %s:%d\r\n", MLOG_AT);  // same file: 20 s not yet over
    g_log_clock += 1;
    MLOG(1, "err: c. %s:%d\r\n", MLOG_AT);  // new file
    mtime_source_set(nullptr);
    auto files = files_in(dir);
    // The bad "printf_ex_switch_size" is reported as the first line, then a and b share the
    // first file and c opens the second.
    ASSERT_EQ(files.size(), 2u);
    // Three lines came before: the error report, a and b.
    EXPECT_EQ(files[1].substr(files[1].size() - 6), "-3.txt");
    std::string first = read_file(dir + files[0]);
    EXPECT_NE(first.find("err: convert dec string to number meet invalid number string[       abc]"),
              std::string::npos)
        << first;
    EXPECT_EQ(read_file(dir + files[1]).rfind("err: c.", 0), 0u);
}

TEST(EnvCase, UnwritablePath) {
    if (!in_env_case("file_unwritable")) GTEST_SKIP();
    testing::internal::CaptureStdout();
    // The open fails, `out` stays null and the line falls back to standard output. Capturing
    // starts first, as the logger picks its stream with this line.
    MLOG(1, "err: to stdout. %s:%d\r\n", MLOG_AT);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("err: to stdout."), std::string::npos);
}
