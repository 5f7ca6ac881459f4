// The shared child starter of the tests: a child's output is read while the test waits, a child
// that ignores SIGTERM is killed 5 s after it and the test is told, and shell commands are bounded.
// And the loopback port that refuses connections while a test holds it.
#include "mcore/test_support.h"

#include "mcore/loopback_port.h"

#include <errno.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <set>
#include <string>

namespace {

using test_support::child_program;

// The failures a statement reports on this thread, kept from the running test.
template <typename F>
std::vector<std::string> failures_of(F f) {
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter r(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        f();
    }
    std::vector<std::string> out;
    for (int i = 0; i < results.size(); ++i) out.push_back(results.GetTestPartResult(i).message());
    return out;
}

// A child that prints 4 MB after its ready line, nobody reading them, then a last line, and that
// ignores SIGTERM: stop() ends it (SIGKILL 5 s after SIGTERM) and fails the test with the
// program's name; what it printed was read meanwhile, its last line among it.
TEST(ChildProgram, StopsAChildThatFloodsItsOutputAndIgnoresSigterm) {
    child_program c;
    ASSERT_TRUE(c.start({"/bin/sh", "-c",
                         "trap '' TERM; echo ready; yes 0123456789abcdef0123456789abcdef0123456789abcde | "
                         "head -c 4194304; echo; echo written; exec sleep 120"}));
    ASSERT_EQ(c.wait_line("ready", 30000), "ready");
    const pid_t pid = c.pid();
    int status = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const auto failures = failures_of([&] { status = c.stop(); });
    const int64_t took = test_support::ms_since(t0);
    EXPECT_LT(took, 6000);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("/bin/sh (pid " + std::to_string(pid) + ") still ran "), std::string::npos)
        << failures[0];
    EXPECT_NE(failures[0].find("ms after SIGTERM: killed"), std::string::npos) << failures[0];
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_NE(kill(pid, 0), 0);  // reaped
    EXPECT_EQ(c.wait_line("written", 0), "written");
}

// A child that ends on SIGTERM is stopped without a failure, with its wait status; one that ended
// by itself gives its exit code; a child in a group of its own takes the group's other members
// with it when it has to be killed.
TEST(ChildProgram, EndsAsAskedAndTellsHowItEnded) {
    {
        child_program c;
        ASSERT_TRUE(c.start({"/bin/sh", "-c", "echo ready; exec sleep 120"}));
        ASSERT_EQ(c.wait_line("ready", 30000), "ready");
        int status = 0;
        EXPECT_TRUE(failures_of([&] { status = c.stop(); }).empty());
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    }
    {
        child_program c;
        ASSERT_TRUE(c.start({"sh", "-c", "echo one; echo two; exit 3"}));  // found on the PATH
        EXPECT_EQ(c.wait_exit(30000), 3);
        EXPECT_EQ(c.read_all(30000), "one\ntwo\n");
        EXPECT_TRUE(failures_of([&] { c.stop(); }).empty());
    }
    {
        test_support::temp_dir d;
        child_program::options o;
        o.own_group = true;
        o.out_file = d.file("out");
        o.env = {"CHILD_PROGRAM_WORD=kept"};
        child_program c;
        // The shell waits for a sleeper of its group; both ignore SIGTERM.
        ASSERT_TRUE(c.start(
            {"/bin/sh", "-c",
             "trap '' TERM; sleep 120 & echo $! > " + d.file("pid") + "; echo \"$CHILD_PROGRAM_WORD\"; wait"},
            o));
        ASSERT_TRUE(
            test_support::eventually([&] { return test_support::read_file(d.file("pid")).size() > 1; }));
        const pid_t sleeper = std::atoi(test_support::read_file(d.file("pid")).c_str());
        ASSERT_GT(sleeper, 0);
        EXPECT_EQ(failures_of([&] { c.stop(); }).size(), 1u);
        EXPECT_EQ(test_support::read_file(d.file("out")), "kept\n");
        // The sleeper was killed with the group (gone, or dead and not yet reaped by its new parent).
        EXPECT_TRUE(test_support::eventually(
            [&] {
                const std::string st = test_support::read_file("/proc/" + std::to_string(sleeper) + "/stat");
                return st.empty() || st.find(") Z ") != std::string::npos;
            },
            10000));
    }
}

// run(): a command's standard output and wait status, its standard error left out; a command
// that outlives its limit is stopped and fails the test, however much it printed.
TEST(ChildProgram, RunIsBounded) {
    int rc = -1;
    EXPECT_EQ(test_support::run("echo out; echo err >&2; exit 2", &rc), "out\n");
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 2) << rc;
    EXPECT_EQ(test_support::run_status("exit 0"), 0);
    std::string out;
    const auto failures =
        failures_of([&] { out = test_support::run("yes | head -c 1000000; exec sleep 120", &rc, 1); });
    EXPECT_EQ(out.size(), 1000000u);
    ASSERT_GE(failures.size(), 1u);
    EXPECT_NE(failures[0].find("still running after 1 s"), std::string::npos) << failures[0];
}

// A free port for a server lies below the kernel's ephemeral range, where no connect and no bind
// to any free port can take it before the server binds it, and a server can bind it. Picks are
// spread (random), so that two tests asking at once seldom get the same one.
TEST(FreeLoopbackPort, LiesWhereOnlyAnExplicitBindCanTakeIt) {
    int lo = 0, hi = 0;
    test_support::ephemeral_port_range(&lo, &hi);
    ASSERT_LT(lo, hi);
    std::set<uint16_t> seen;
    for (int i = 0; i < 40; ++i) {
        const uint16_t port = test_support::free_loopback_port();
        ASSERT_NE(port, 0);
        EXPECT_LT(port, lo);
        EXPECT_GE(port, 1024);
        seen.insert(port);
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        const sockaddr_in a = test_support::loopback_address(port);
        EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a), 0) << port;
        EXPECT_EQ(listen(fd, 4), 0);
        close(fd);
    }
    EXPECT_GE(seen.size(), 30u);
}

// A port held to refuse connections: a connect is refused, and a server that binds it as the
// test servers do (address reuse on) cannot have it while it is held; once released, it can.
TEST(RefusedLoopbackPort, RefusesConnectionsAndIsNobodyElsesWhileHeld) {
    auto bind_server = [](uint16_t port) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd, 0);
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const sockaddr_in a = test_support::loopback_address(port);
        const bool ok = bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0 && listen(fd, 4) == 0;
        const int err = ok ? 0 : errno;
        close(fd);
        return err;
    };
    uint16_t port = 0;
    {
        const test_support::held_loopback_port held;
        port = held.port();
        ASSERT_NE(port, 0);
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        const sockaddr_in a = test_support::loopback_address(port);
        EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a), -1);
        EXPECT_EQ(errno, ECONNREFUSED);
        close(fd);
        EXPECT_EQ(bind_server(port), EADDRINUSE);
        EXPECT_FALSE(test_support::loopback_port_open(port));
    }
    EXPECT_EQ(bind_server(port), 0);
}

}  // namespace
