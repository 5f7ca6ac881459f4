#include "netlab.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

#define NEEDS_NAMESPACES()                             \
    do {                                               \
        const std::string why = netlab::unavailable(); \
        if (!why.empty()) GTEST_SKIP() << why;         \
    } while (0)

std::string namespaces_now() {
    std::string out;
    netlab::run_command({"ip", "netns", "list"}, &out);
    return out;
}

// This test program again, running one helper case in a child process; its standard output
// comes back through a pipe.
struct child {
    pid_t pid = -1;
    int out = -1;
    std::string text;
    explicit child(const std::string &mode) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            setenv("NETLAB_HELPER", mode.c_str(), 1);
            execl("/proc/self/exe", "netlab_test", "--gtest_filter=EnvCaseLab.Helper", nullptr);
            _exit(127);
        }
        close(fds[1]);
        out = fds[0];
    }
    ~child() {
        if (out >= 0) close(out);
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Reads until a line starts with `head` (or the child ends, or the time is up).
    std::string line(const std::string &head, int timeout_ms) {
        const auto t0 = std::chrono::steady_clock::now();
        for (;;) {
            size_t start = 0;
            for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
                if (text.compare(start, head.size(), head) == 0) return text.substr(start, nl - start);
            const auto left = timeout_ms - std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - t0)
                                               .count();
            if (left <= 0) return "";
            pollfd pf{out, POLLIN, 0};
            if (poll(&pf, 1, int(left)) <= 0) continue;
            char buf[4096];
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) return "";
            text.append(buf, size_t(n));
        }
    }
    int wait_exit(int timeout_ms) {
        for (int i = 0; i < timeout_ms / 10; ++i) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
};

TEST(NetlabNetns, NatForwardsAndCountsDatagrams) {
    NEEDS_NAMESPACES();
    netlab::lab lab;
    lab.add_public("srv", 10);
    lab.add_nat("natA", 1, netlab::nat_kind::port_preserving);
    lab.add_lan("a", "natA", 2);
    ASSERT_TRUE(lab.ok()) << lab.last_error();
    EXPECT_EQ(lab.address("natA"), "198.18.0.2");
    EXPECT_EQ(lab.address("a"), "198.19.1.2");
    lab.add_counter("natA", "to_srv", "ip daddr 198.18.0.10 meta l4proto udp");
    lab.add_counter("natA", "to_other", "ip daddr 198.18.0.11 meta l4proto udp");
    lab.add_counter("a", "sent", "ip daddr 198.18.0.10 meta l4proto udp");
    lab.add_counter("srv", "sent", "meta l4proto udp");
    ASSERT_TRUE(lab.ok()) << lab.last_error();
    // Three datagrams from the LAN host to the public host pass the NAT's forward chain.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(lab.run("a", {"bash", "-c", "echo x > /dev/udp/198.18.0.10/9"}), 0);
    EXPECT_EQ(lab.read_counter("natA", "to_srv").packets, 3u);
    EXPECT_EQ(lab.read_counter("natA", "to_other").packets, 0u);
    // A host's counter counts what it sends.
    EXPECT_EQ(lab.read_counter("a", "sent").packets, 3u);
    EXPECT_EQ(lab.read_counter("srv", "sent").packets, 0u);
    // The host namespace has none of it: the lab's names only.
    for (const std::string &n : lab.namespaces()) EXPECT_EQ(n.rfind(lab.prefix(), 0), 0u) << n;
    std::string routes;
    netlab::run_command({"ip", "-4", "addr"}, &routes);
    EXPECT_EQ(routes.find("198.18."), std::string::npos);
    EXPECT_EQ(routes.find("198.19."), std::string::npos);
}

TEST(NetlabNetns, ProgramsEndAndNamespacesGoWithTheLab) {
    NEEDS_NAMESPACES();
    std::string prefix;
    pid_t pid;
    {
        netlab::lab lab;
        lab.add_public("h", 10);
        ASSERT_TRUE(lab.ok()) << lab.last_error();
        prefix = lab.prefix();
        netlab::process &p =
            lab.start("h", {"/bin/sh", "-c", "echo '{\"event\":\"ready\",\"n\":7}'; sleep 60"});
        ASSERT_GE(p.wait_for([](const netlab::event &e) { return e.get("event") == "ready"; }, 5000), 0);
        EXPECT_EQ(p.events()[0].num("n"), 7);
        pid = p.pid();
        EXPECT_TRUE(p.running());
        EXPECT_NE(namespaces_now().find(prefix), std::string::npos);
    }
    EXPECT_EQ(namespaces_now().find(prefix), std::string::npos);
    EXPECT_FALSE(kill(pid, 0) == 0);
}

TEST(NetlabNetns, AFailingTestLeavesNoNamespace) {
    NEEDS_NAMESPACES();
    child c("fail");
    ASSERT_GT(c.pid, 0);
    const std::string l = c.line("lab ", 20000);
    ASSERT_FALSE(l.empty()) << c.text;
    const std::string prefix = l.substr(4, l.find(' ', 4) - 4);
    const pid_t started = pid_t(std::atol(l.c_str() + l.rfind(' ') + 1));
    c.line("no such line", 20000);     // reads to the end of its output
    EXPECT_EQ(c.wait_exit(20000), 1);  // the helper failed midway
    EXPECT_NE(c.text.find("failing on purpose"), std::string::npos);
    EXPECT_EQ(namespaces_now().find(prefix), std::string::npos);
    EXPECT_FALSE(started > 0 && kill(started, 0) == 0);
}

TEST(NetlabNetns, StartUpSweepRemovesLeftoversOfAKilledCreator) {
    NEEDS_NAMESPACES();
    child c("hang");
    ASSERT_GT(c.pid, 0);
    const std::string l = c.line("lab ", 20000);
    ASSERT_FALSE(l.empty()) << c.text;
    const std::string prefix = l.substr(4, l.find(' ', 4) - 4);
    kill(c.pid, SIGKILL);
    EXPECT_EQ(c.wait_exit(5000), 128 + SIGKILL);
    EXPECT_NE(namespaces_now().find(prefix), std::string::npos);  // left behind
    netlab::lab lab;                                              // sweeps at start-up
    EXPECT_EQ(namespaces_now().find(prefix), std::string::npos);
}

// Runs in a child process of the two tests above.
TEST(EnvCaseLab, Helper) {
    const char *mode = std::getenv("NETLAB_HELPER");
    if (!mode) GTEST_SKIP() << "a helper of the namespace tests";
    netlab::lab lab;
    lab.add_public("h", 10);
    lab.add_nat("natA", 1, netlab::nat_kind::random);
    lab.add_lan("a", "natA", 2);
    ASSERT_TRUE(lab.ok()) << lab.last_error();
    netlab::process &p = lab.start("a", {"/bin/sleep", "60"});
    std::printf("lab %s %d\n", lab.prefix().c_str(), int(p.pid()));
    std::fflush(stdout);
    if (std::string(mode) == "hang") std::this_thread::sleep_for(std::chrono::seconds(30));
    ASSERT_TRUE(false) << "failing on purpose";
}

}  // namespace
