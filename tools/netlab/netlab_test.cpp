#include "netlab.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "mcore/test_support.h"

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
    test_support::child_program proc;
    std::string text;  // the lines read so far
    explicit child(const std::string &mode) {
        test_support::child_program::options o;
        o.env = {"NETLAB_HELPER=" + mode};
        proc.start({"/proc/self/exe", "--gtest_filter=EnvCaseLab.Helper"}, o);
    }
    // The first line that starts with `head` (empty when none came within the time).
    std::string line(const std::string &head, int timeout_ms) {
        const std::string l = proc.wait_line(head, timeout_ms);
        if (!l.empty()) text += l + "\n";
        return l.rfind(head, 0) == 0 ? l : "";
    }
    // Reads to the end of its output (or until the time is up).
    void read_to_end(int timeout_ms) { text += proc.read_all(timeout_ms); }
    int wait_exit(int timeout_ms) { return proc.wait_exit(timeout_ms); }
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
    ASSERT_GT(c.proc.pid(), 0);
    const std::string l = c.line("lab ", 20000);
    ASSERT_FALSE(l.empty()) << c.text;
    const std::string prefix = l.substr(4, l.find(' ', 4) - 4);
    const pid_t started = pid_t(std::atol(l.c_str() + l.rfind(' ') + 1));
    c.read_to_end(20000);
    EXPECT_EQ(c.wait_exit(20000), 1);  // the helper failed midway
    EXPECT_NE(c.text.find("failing on purpose"), std::string::npos);
    EXPECT_EQ(namespaces_now().find(prefix), std::string::npos);
    EXPECT_FALSE(started > 0 && kill(started, 0) == 0);
}

TEST(NetlabNetns, StartUpSweepRemovesLeftoversOfAKilledCreator) {
    NEEDS_NAMESPACES();
    child c("hang");
    ASSERT_GT(c.proc.pid(), 0);
    const std::string l = c.line("lab ", 20000);
    ASSERT_FALSE(l.empty()) << c.text;
    const std::string prefix = l.substr(4, l.find(' ', 4) - 4);
    c.proc.signal(SIGKILL);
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
