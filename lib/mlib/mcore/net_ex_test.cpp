/*
 * Exercises the socket poller and the socket helpers through their public calls, on real
 * descriptors of the local machine. The poller tests run in two ways: plain tests create and
 * destroy their own polls to check handles, capacity and result codes, while the fixture gives a
 * test a fresh poll and socket pairs whose registered data shows which socket was reported and in
 * what order. The socket tests build loopback connections with the helpers themselves, so a
 * failure there can come from opening, connecting or accepting. Handle numbers are state shared by
 * the whole process: a test that leaves a poll behind shifts the numbers the first test expects.
 * Waits on other threads' work are bounded by time, and lower and upper limits on elapsed time
 * tell a real wake-up from a time-out.
 */
#include "mcore/net_ex.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mcore/printf_ex.h"
#include "mcore/test_support.h"

namespace {

// A poll and the socket pairs registered in it; everything is released on scope exit.
struct NetxWait : ::testing::Test {
    // Stays -1 if creation fails; the fatal check in SetUp then keeps the test body from running.
    int64_t poll = -1;
    // Owns both ends of every pair put here. A test may push a pair it made itself, registered end
    // first, and TearDown then cleans it up too.
    std::vector<int> fds;  // [2i] registered end, [2i+1] peer
    void SetUp() override {
        poll = netx_create(64);
        ASSERT_GT(poll, 0);
    }
    void TearDown() override {
        // Unregisters before closing, while the numbers still mean these sockets, and empties the
        // poll so that destroying it has nothing to warn about. The result is ignored because a
        // test may have stopped before registering a pair it pushed.
        for (size_t i = 0; i < fds.size(); i += 2) netx_ctl(poll, netx_op_del, fds[i], nullptr);
        for (int fd : fds) close(fd);
        EXPECT_EQ(0, netx_destroy(poll));
    }
    // Registers a new pair's first end with the given interest; data = index.
    int add_pair(uint64_t flags) {
        int sv[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv));
        fds.push_back(sv[0]);
        fds.push_back(sv[1]);
        // The size is read after both pushes, so the first pair gets 2 / 2 - 1 = 0 and the second
        // 4 / 2 - 1 = 1. Pairs pushed by hand count as well.
        netx_event ev{flags, fds.size() / 2 - 1};
        EXPECT_EQ(0, netx_ctl(poll, netx_op_add, sv[0], &ev));
        return sv[0];
    }
    // The byte goes in at the peer and the fixture never reads it, so the registered end stays
    // readable in every later wait of the test.
    void make_readable(size_t i) { ASSERT_EQ(1, write(fds[2 * i + 1], "x", 1)); }
    // Returns the data values in the order the wait reported them, unsorted, since the rotation
    // tests compare that order. A negative result fails the check and gives an empty list.
    std::vector<uint64_t> wait_data(int64_t max, int64_t timeout = 200) {
        std::vector<netx_event> evs(static_cast<size_t>(max));
        int64_t n = netx_wait(poll, evs.data(), max, timeout);
        EXPECT_GE(n, 0);
        std::vector<uint64_t> out;
        for (int64_t i = 0; i < n; ++i) out.push_back(evs[i].data);
        return out;
    }
};

// The port in host byte order. The address starts zeroed, so a failed lookup gives 0, the same as
// an unbound socket.
uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t l = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    return ntohs(a.sin_port);
}

// A connected loopback TCP pair made with the functions under test.
struct TcpPair {
    // A field still at -1 marks the step that failed. The constructor reports nothing itself, so a
    // test must check the fields before using them.
    int listener = -1, client = -1, server = -1;
    TcpPair() {
        uint32_t lo = htonl(INADDR_LOOPBACK);
        listener = static_cast<int>(netx_open(netx_sock_stream, &lo, 0, 0));
        if (listener < 0) return;
        // The listener was opened with port 0, which lets the kernel pick a free one; the client
        // has to ask the listener for the number.
        client = static_cast<int>(netx_connect("127.0.0.1", local_port(listener), nullptr, 0, nullptr));
        // The listener does not block, so accept gives -1 until the connection is pending. Up to
        // 200 tries 5 ms apart allow it about one second.
        for (int i = 0; i < 200 && server < 0; ++i) {
            server = static_cast<int>(netx_accept(listener, nullptr));
            if (server < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // A test that closes one of the sockets itself must set its field to -1, or the number is
    // closed twice and may by then belong to another descriptor.
    ~TcpPair() {
        for (int fd : {listener, client, server})
            if (fd >= 0) close(fd);
    }
};

}  // namespace

TEST(NetxPoll, HandlesCountFromOneAndTableGrowsAndResets) {
    test_support::log_capture cap;
    EXPECT_EQ(-1, netx_create(0));
    EXPECT_EQ(-1, netx_create(-3));
    std::vector<int64_t> hs;
    for (int i = 0; i < 17; ++i) hs.push_back(netx_create(4));
    // Holds only if no other poll is alive in the process, so earlier tests must have destroyed
    // theirs.
    for (int i = 0; i < 17; ++i) EXPECT_EQ(i + 1, hs[i]);
    // A freed slot is reused before the table grows.
    EXPECT_EQ(0, netx_destroy(hs[4]));
    // hs[4] held handle 5, and the new poll gets 5 again, so the list is once more a full set of
    // live handles for the loop that destroys them.
    EXPECT_EQ(5, netx_create(4));
    for (int64_t h : hs) EXPECT_EQ(0, netx_destroy(h));
    // Every poll is destroyed by now, so a handle that was valid a moment ago must be refused.
    EXPECT_EQ(-1, netx_destroy(hs[0]));
    EXPECT_TRUE(cap.any_contains("failed with invalid poll handle."));
    // The last poll is gone: handles start again at 1.
    int64_t h = netx_create(4);
    EXPECT_EQ(1, h);
    EXPECT_EQ(0, netx_destroy(h));
    EXPECT_EQ(-1, netx_destroy(0));
    EXPECT_EQ(-1, netx_destroy(99));
}

TEST(NetxPoll, OversizedPollIsCappedAt1024) {
    test_support::log_capture cap;
    int64_t h = netx_create(5000);
    ASSERT_GT(h, 0);
    EXPECT_TRUE(cap.any_contains("warn: netx_create(max_counts[5000]) counts ==> 1024."));
    netx_event ev{netx_ev_read, 0};
    // Registration is tested with bare numbers: nothing here opens these descriptors, waits on
    // them or closes them.
    for (int fd = 1; fd <= 1024; ++fd) ASSERT_EQ(0, netx_ctl(h, netx_op_add, fd, &ev)) << fd;
    EXPECT_EQ(-5, netx_ctl(h, netx_op_add, 1025, &ev));
    EXPECT_TRUE(cap.any_contains("failed because poll is full."));
    // One delete makes exactly one place, so the add of 1025 that was just refused now succeeds.
    EXPECT_EQ(0, netx_ctl(h, netx_op_del, 77, nullptr));
    EXPECT_EQ(0, netx_ctl(h, netx_op_add, 1025, &ev));
    // Runs to 1025 to include the late addition. 77 is already gone, so its delete fails, and the
    // results are ignored for that reason.
    for (int fd = 1; fd <= 1025; ++fd) netx_ctl(h, netx_op_del, fd, nullptr);
    EXPECT_EQ(0, netx_destroy(h));
}

TEST(NetxPoll, CtlResultCodes) {
    test_support::log_capture cap;
    int64_t h = netx_create(2);
    ASSERT_GT(h, 0);
    netx_event ev{netx_ev_read, 7};
    // The rows are one running script on a poll of capacity 2, not independent cases: each relies
    // on what the rows before it left registered, so moving or inserting a row changes the results
    // expected below it.
    struct Case {
        int64_t handle, op, fd;
        const netx_event *ev;
        int64_t want;
        const char *log;
    } cases[] = {
        {h, netx_op_add, 5, &ev, 0, nullptr},
        {h, netx_op_add, 5, &ev, -4, "failed because fd exist."},
        {h, netx_op_mod, 5, &ev, 0, nullptr},
        {h, netx_op_mod, 6, &ev, -2, "failed because fd not exist."},
        {h, netx_op_add, 6, &ev, 0, nullptr},
        {h, netx_op_add, 7, &ev, -5, "failed because poll is full."},
        {h, netx_op_del, 5, nullptr, 0, nullptr},
        {h, netx_op_del, 5, nullptr, -3, "failed because fd not exist."},
        {h, netx_op_add, 7, &ev, 0, nullptr},  // the deleted item is free again
        {h, 4, 7, &ev, -1, "failed unknown operation."},
        {h, netx_op_add, 0, &ev, -1, "failed with invalid param."},
        {h, netx_op_add, 8, nullptr, -1, "failed with invalid param."},
        {h + 1, netx_op_add, 8, &ev, -1, "failed with invalid param."},
    };
    for (const Case &c : cases) {
        // A row without a message must leave the log as it was, which shows that successful calls
        // are silent.
        size_t before = cap.size();
        EXPECT_EQ(c.want, netx_ctl(c.handle, c.op, c.fd, c.ev)) << "op " << c.op << " fd " << c.fd;
        if (c.log) {
            EXPECT_TRUE(cap.any_contains(c.log)) << c.log;
        } else {
            EXPECT_EQ(before, cap.size());
        }
    }
    // Registered items are forgotten with a warning, not closed.
    EXPECT_EQ(0, netx_destroy(h));
    // After the script 6 and 7 are still registered: 5 was deleted and 7 took its place.
    EXPECT_TRUE(cap.any_contains("still have item it."));
}

TEST_F(NetxWait, EmptyPollSleepsForTheTimeout) {
    netx_event evs[2];
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, netx_wait(poll, evs, 2, 60));
    // The limit is 10 ms below the time-out asked for, to allow for timer and clock rounding.
    EXPECT_GE(test_support::ms_since(t0), 50);
    EXPECT_EQ(-1, netx_wait(poll, nullptr, 2, 10));
    EXPECT_EQ(-1, netx_wait(poll, evs, 0, 10));
    EXPECT_EQ(-1, netx_wait(poll + 100, evs, 2, 10));
}

TEST_F(NetxWait, ReportsWhatIsReadyWithTheRegisteredData) {
    add_pair(netx_ev_read);
    add_pair(netx_ev_write);  // a socket pair end is writable at once
    add_pair(netx_ev_read | netx_ev_write);
    netx_event evs[8];
    // Two of the three are ready: the first pair wants to read and has no data yet, while the
    // other two are writable from the start.
    int64_t n = netx_wait(poll, evs, 8, 100);
    ASSERT_EQ(2, n);
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (int64_t i = 0; i < n; ++i) got.emplace_back(evs[i].data, evs[i].flags);
    // The poll's starting point moves between waits, so the results are sorted by data before they
    // are compared by position.
    std::sort(got.begin(), got.end());
    EXPECT_EQ((std::pair<uint64_t, uint64_t>{1, netx_ev_write}), got[0]);  // write-only: never readable
    EXPECT_EQ((std::pair<uint64_t, uint64_t>{2, netx_ev_write}), got[1]);
    make_readable(0);
    make_readable(1);
    make_readable(2);
    n = netx_wait(poll, evs, 8, 100);
    ASSERT_EQ(3, n);
    got.clear();
    for (int64_t i = 0; i < n; ++i) got.emplace_back(evs[i].data, evs[i].flags);
    std::sort(got.begin(), got.end());
    EXPECT_EQ((std::pair<uint64_t, uint64_t>{0, netx_ev_read}), got[0]);
    // This socket also has a byte waiting, but it was registered for writing only, so the read
    // flag must not appear.
    EXPECT_EQ((std::pair<uint64_t, uint64_t>{1, netx_ev_write}), got[1]);
    EXPECT_EQ((std::pair<uint64_t, uint64_t>{2, netx_ev_read | netx_ev_write}), got[2]);
    // Nothing asked for: sleeps and reports nothing.
    netx_event none{0, 9};
    // Modifies to an empty interest while all three are still readable and writable, so a report
    // could only come from ignoring the new flags.
    for (size_t i = 0; i < 3; ++i) netx_ctl(poll, netx_op_mod, fds[2 * i], &none);
    EXPECT_EQ(0, netx_wait(poll, evs, 8, 20));
}

TEST_F(NetxWait, FullResultArrayContinuesBehindTheLastReported) {
    for (int i = 0; i < 4; ++i) add_pair(netx_ev_read);
    for (int i = 0; i < 4; ++i) make_readable(i);
    // All four are ready but only two fit. The walk stops full after 1, so the next starts at 2,
    // and the one after 3 wraps round to 0.
    EXPECT_EQ((std::vector<uint64_t>{0, 1}), wait_data(2));
    EXPECT_EQ((std::vector<uint64_t>{2, 3}), wait_data(2));
    EXPECT_EQ((std::vector<uint64_t>{0, 1}), wait_data(2));
}

TEST_F(NetxWait, WalkReachingTheEndMovesTheStartByOne) {
    for (int i = 0; i < 3; ++i) add_pair(netx_ev_read);
    for (int i = 0; i < 3; ++i) make_readable(i);
    // With four places for three ready sockets the walk ends before the array is full. The start
    // then moves on by one, 0 to 1 to 2, so a different socket comes first each time.
    EXPECT_EQ((std::vector<uint64_t>{0, 1, 2}), wait_data(4));
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 0}), wait_data(4));
    EXPECT_EQ((std::vector<uint64_t>{2, 0, 1}), wait_data(4));
}

TEST_F(NetxWait, TenWritableSocketsWithFourSlotsAreAllReportedInThreeWaits) {
    for (int i = 0; i < 10; ++i) add_pair(netx_ev_write);
    std::set<uint64_t> seen;
    for (int w = 0; w < 3; ++w) {
        auto got = wait_data(4);
        // Three waits give 12 reports for 10 sockets. Continuing behind the last reported yields
        // 0-3, 4-7, then 8, 9, 0, 1, so all are seen; starting at 0 each time would never get past
        // 3.
        EXPECT_EQ(4u, got.size());
        seen.insert(got.begin(), got.end());
    }
    EXPECT_EQ(10u, seen.size());
}

// What the kernel cannot watch is reported ready at once, as poll() does (its owner finds out on
// its next call): a regular file.
TEST_F(NetxWait, UnwatchableDescriptorsAreReportedReady) {
    // An idle pair beside the file: it must not be reported with it, and it keeps the poll from
    // being empty in the last wait.
    add_pair(netx_ev_read);
    test_support::temp_dir dir("netx_test");
    test_support::write_file(dir.file("f"), "x");
    const int file = open(dir.file("f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    netx_event ev{netx_ev_read, 77};
    ASSERT_EQ(0, netx_ctl(poll, netx_op_add, file, &ev));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ((std::vector<uint64_t>{77}), wait_data(4, 2000));
    // Far below the 2000 ms time-out, so the file was reported by readiness and not found when the
    // time ran out.
    EXPECT_LT(test_support::ms_since(t0), 1000);
    // The file is not in fds, so TearDown would neither unregister nor close it; the test does
    // both, in that order.
    EXPECT_EQ(0, netx_ctl(poll, netx_op_del, file, nullptr));
    close(file);
    // Nothing is ready again once it is gone.
    EXPECT_EQ((std::vector<uint64_t>{}), wait_data(4, 30));
}

// A socket registered by another thread while the protocol thread waits is seen by that wait.
TEST_F(NetxWait, SocketAddedDuringTheWaitIsSeen) {
    // Keeps the poll from being empty, so the wait is a real one on a silent socket and not the
    // plain sleep of a poll with nothing registered.
    add_pair(netx_ev_read);
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv));
    fds.push_back(sv[0]);
    fds.push_back(sv[1]);
    // The byte is there before the socket is registered, so readiness depends on the add alone and
    // no later write can wake the wait.
    ASSERT_EQ(1, write(sv[1], "x", 1));
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        netx_event ev{netx_ev_read, 5};
        EXPECT_EQ(0, netx_ctl(poll, netx_op_add, sv[0], &ev));
    });
    const auto t0 = std::chrono::steady_clock::now();
    const auto got = wait_data(4, 5000);
    t.join();
    EXPECT_EQ((std::vector<uint64_t>{5}), got);
    // Half of the 5000 ms time-out: the add at about 50 ms must have ended the wait, not its
    // expiry.
    EXPECT_LT(test_support::ms_since(t0), 2500);
}

TEST_F(NetxWait, DescriptorAbove1024IsServed) {
    // The limit has to exceed 2047, the number used below; a machine that does not allow it skips
    // the test.
    const uint64_t limit = test_support::raise_fd_limit(2100);
    if (limit < 2100) GTEST_SKIP() << "descriptor limit " << limit << " too low";
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv));
    // Gives the socket a chosen high number, beyond the 1024 that select() can handle. The low
    // original is closed next, so 2047 is the only descriptor left for that end.
    int hi = dup2(sv[0], 2047);
    ASSERT_EQ(2047, hi);
    close(sv[0]);
    // Pushed before add_pair is called, which fixes the indexes: the low pair becomes number 1
    // with its peer at fds[3].
    fds.push_back(hi);
    fds.push_back(sv[1]);
    int low = add_pair(netx_ev_read);
    netx_event ev{netx_ev_read, 42};
    ASSERT_EQ(0, netx_ctl(poll, netx_op_add, hi, &ev));
    ASSERT_EQ(1, write(sv[1], "x", 1));
    EXPECT_EQ((std::vector<uint64_t>{42}), wait_data(4));
    ASSERT_EQ(1, write(fds[3], "y", 1));  // the low socket's peer
    auto got = wait_data(4);
    std::sort(got.begin(), got.end());
    // 42 shows up again because its byte was never read.
    EXPECT_EQ((std::vector<uint64_t>{1, 42}), got);
    (void)low;
}

namespace {
// At namespace scope because a signal handler gets no context of its own; atomic because the
// handler and the test body both use it.
std::atomic<int> g_usr1{0};
void on_usr1(int) {
    ++g_usr1;
}
}  // namespace

// A signal that interrupts the wait (a handler without SA_RESTART, as at a program's shutdown) is
// no failure: the wait goes on for the rest of its time, or until a socket is ready, and nothing
// is logged.
TEST_F(NetxWait, InterruptedWaitGoesOn) {
    add_pair(netx_ev_read);
    struct sigaction sa {};
    sa.sa_handler = on_usr1;  // no SA_RESTART
    sigemptyset(&sa.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));
    // Signals are aimed at this thread, the one inside the wait. A signal sent to the process
    // could be delivered to the helper thread and interrupt nothing.
    pthread_t self = pthread_self();
    struct row {
        const char *what;
        int ready_after_ms;  // -1: nothing becomes ready
        int64_t timeout;
        int64_t want;
    };
    // The order matters: the second row leaves an unread byte in the socket, after which a row
    // expecting nothing ready could not pass.
    const row rows[] = {{"nothing ready: the whole time-out", -1, 300, 0}, {"ready meanwhile", 150, 5000, 1}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        test_support::log_capture cap;
        g_usr1 = 0;
        std::atomic<bool> done{false};
        std::thread t([&] {
            // Signals every 20 ms until the wait has returned (bounded).
            for (int i = 0; i < 250 && !done.load(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                // For 150 ms this is i == 7, reached after eight sleeps, so the byte arrives at
                // about 160 ms with several signals already sent.
                if (r.ready_after_ms >= 0 && i == r.ready_after_ms / 20) make_readable(0);
                if (!done.load()) pthread_kill(self, SIGUSR1);
            }
        });
        netx_event evs[2];
        const auto t0 = std::chrono::steady_clock::now();
        const int64_t n = netx_wait(poll, evs, 2, r.timeout);
        const int64_t took = test_support::ms_since(t0);
        done = true;
        // The sender must be finished before the old signal action is restored, since the default
        // action of SIGUSR1 ends the process.
        t.join();
        EXPECT_EQ(r.want, n);
        // Proves that the wait really was interrupted, and more than once; otherwise the row would
        // pass without testing anything.
        EXPECT_GE(g_usr1.load(), 2);
        if (r.want == 0) {
            // A wait ended by the first signal would return after about 20 ms instead of 300. The
            // 5 ms allow for rounding.
            EXPECT_GE(took, r.timeout - 5);
        }
        EXPECT_EQ(0u, cap.size()) << cap.all();
    }
    sigaction(SIGUSR1, &old, nullptr);
}

TEST(NetxSocket, ListenConnectAcceptOverLoopback) {
    test_support::log_capture cap;
    TcpPair p;
    ASSERT_GE(p.listener, 0);
    ASSERT_GE(p.client, 0);
    ASSERT_GE(p.server, 0);
    EXPECT_NE(0, local_port(p.listener));
    for (int fd : {p.listener, p.client, p.server}) EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    // Copied into strings at once, because the function reuses two buffers per thread and a later
    // call would overwrite an earlier result.
    std::string a = netx_addr_str(p.client), b = netx_addr_str(p.server);
    EXPECT_EQ("127.0.0.1:" + std::to_string(local_port(p.client)) +
                  "<->127.0.0.1:" + std::to_string(local_port(p.listener)),
              a);
    EXPECT_EQ("127.0.0.1:" + std::to_string(local_port(p.listener)) +
                  "<->127.0.0.1:" + std::to_string(local_port(p.client)),
              b);
    EXPECT_EQ("127.0.0.1:" + std::to_string(local_port(p.listener)), std::string(netx_addr_str(p.listener)));
    // Nothing pending: -1, EAGAIN, no message.
    size_t lines = cap.size();
    sockaddr_in peer{};
    // Cleared so that the check below sees the value accept left and not an older one.
    errno = 0;
    EXPECT_EQ(-1, netx_accept(p.listener, &peer));
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    EXPECT_EQ(lines, cap.size());
    // Data flows through the poll.
    int64_t h = netx_create(4);
    netx_event ev{netx_ev_read, 5};
    ASSERT_EQ(0, netx_ctl(h, netx_op_add, p.server, &ev));
    ASSERT_EQ(5, send(p.client, "hello", 5, MSG_NOSIGNAL));
    netx_event out[2];
    // The time-out only bounds a failure; delivery over loopback should end the wait much sooner.
    ASSERT_EQ(1, netx_wait(h, out, 2, 1000));
    EXPECT_EQ(5u, out[0].data);
    char buf[8];
    EXPECT_EQ(5, recv(p.server, buf, sizeof(buf), 0));
    netx_ctl(h, netx_op_del, p.server, nullptr);
    netx_destroy(h);
}

TEST(NetxSocket, OpenDatagramWithoutPortIsNotBound) {
    int64_t s = netx_open(netx_sock_dgram, nullptr, 0, 0);
    ASSERT_GE(s, 0);
    EXPECT_EQ(0, local_port(static_cast<int>(s)));
    close(static_cast<int>(s));
    // With a port and reuse: bound there.
    uint32_t lo = htonl(INADDR_LOOPBACK);
    int64_t l = netx_open(netx_sock_stream, &lo, 0, 0);
    ASSERT_GE(l, 0);
    // Borrows a number the kernel just found free, then reopens it explicitly; a fixed port could
    // be in use on the machine.
    uint16_t port = local_port(static_cast<int>(l));
    close(static_cast<int>(l));
    int64_t r = netx_open(netx_sock_stream, &lo, port, netx_open_reuse);
    ASSERT_GE(r, 0);
    EXPECT_EQ(port, local_port(static_cast<int>(r)));
    int on = 0;
    socklen_t ol = sizeof(on);
    getsockopt(static_cast<int>(r), SOL_SOCKET, SO_REUSEADDR, &on, &ol);
    EXPECT_NE(0, on);
    // The port is taken: a second listener without reuse fails with the bind message.
    test_support::log_capture cap;
    // r is still listening on the port, so the bind must fail. 98 in the message is EADDRINUSE on
    // Linux.
    EXPECT_EQ(-1, netx_open(netx_sock_stream, &lo, port, 0));
    EXPECT_TRUE(cap.any_contains("failed when bind() with syserrno[98]."));
    // A caller that walks a range hears of a taken port by the result alone; other failures
    // are still logged.
    cap.clear();
    errno = 0;
    EXPECT_EQ(-1, netx_open(netx_sock_stream, &lo, port, netx_open_quiet_in_use));
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(cap.size(), 0u) << cap.all();
    // 70000 is above 65535, the highest port. The failure is EINVAL (22) and not a port in use, so
    // the quiet flag must not suppress its message.
    EXPECT_EQ(-1, netx_open(netx_sock_stream, &lo, 70000, netx_open_quiet_in_use));
    EXPECT_TRUE(cap.any_contains("failed when socket() with syserrno[22].")) << cap.all();
    close(static_cast<int>(r));
    // The type is neither 1 (stream) nor 2 (datagram).
    EXPECT_EQ(-1, netx_open(3, nullptr, 0, 0));
}

TEST(NetxSocket, ConnectResolvesNamesAndReportsFailures) {
    uint32_t lo = htonl(INADDR_LOOPBACK);
    int64_t l = netx_open(netx_sock_stream, &lo, 0, 0);
    ASSERT_GE(l, 0);
    sockaddr_in remote{};
    int64_t c = netx_connect("localhost", local_port(static_cast<int>(l)), nullptr, 0, &remote);
    ASSERT_GE(c, 0);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), remote.sin_addr.s_addr);
    // The stored address keeps its port in network byte order, hence the conversion before
    // comparing.
    EXPECT_EQ(local_port(static_cast<int>(l)), ntohs(remote.sin_port));
    close(static_cast<int>(c));
    // A label longer than 63 bytes cannot be put into a query: the lookup fails without a
    // packet leaving the machine.
    test_support::log_capture cap;
    std::string bad(70, 'q');
    bad += ".invalid";
    EXPECT_EQ(-1, netx_connect(bad.c_str(), 80, nullptr, 0, nullptr));
    // The text stops at the bracket, so the error number is left open.
    EXPECT_TRUE(cap.any_contains("failed when gethostbyname() with syserrno["));
    // A refused connection (nobody listens on the closed port) fails quietly or later.
    close(static_cast<int>(l));
}

TEST(NetxSocket, WritingToAClosedPeerFailsAndTheProcessLives) {
    TcpPair p;
    ASSERT_GE(p.server, 0);
    close(p.server);
    // Keeps the destructor from closing the same number again.
    p.server = -1;
    struct sigaction sa {};
    // With a null new action this only reads the current one.
    ASSERT_EQ(0, sigaction(SIGPIPE, nullptr, &sa));
    EXPECT_EQ(SIG_IGN, sa.sa_handler);
    // Plain write(): no MSG_NOSIGNAL, so only the ignored signal keeps the process alive.
    char block[4096] = {};
    ssize_t r = 0;
    int e = 0;
    // The first writes may succeed, because the client learns of the closed peer only when the
    // answer to its data comes back. The loop goes on for at most about 400 ms, treating EAGAIN as
    // not yet decided.
    for (int i = 0; i < 200; ++i) {
        r = write(p.client, block, sizeof(block));
        if (r < 0 && errno != EAGAIN) {
            e = errno;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(-1, r);
    // e stays 0 if the loop only ever met EAGAIN, so this check, unlike the one on r, tells a dead
    // peer from a full buffer.
    EXPECT_TRUE(e == EPIPE || e == ECONNRESET) << e;
}

TEST(NetxSocket, LocalIpIsNeitherZeroNorLoopback) {
    EXPECT_EQ(-1, netx_get_local_ip(nullptr));
    bool have_iface = false;
    ifaddrs *ifs = nullptr;
    if (getifaddrs(&ifs) == 0) {
        for (ifaddrs *i = ifs; i; i = i->ifa_next) {
            // getifaddrs may list an interface without an address, so the pointer is tested before
            // the family is read.
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
            uint8_t first = ntohl(reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr) >> 24;
            if (first != 0 && first != 127) have_iface = true;
        }
        freeifaddrs(ifs);
    }
    uint32_t ip = 0;
    int64_t r = netx_get_local_ip(&ip);
    // Skips only when the test's own search found no usable address either. If an interface has
    // one, the same result is a failure.
    if (!have_iface && r == -2) GTEST_SKIP() << "no address off the loopback on this machine";
    ASSERT_EQ(0, r);
    // Network byte order stores the first octet first in memory, so no conversion is needed here.
    uint8_t first = reinterpret_cast<uint8_t *>(&ip)[0];
    EXPECT_NE(0, first);
    EXPECT_NE(127, first);
}

// Another thread changes the interest set while the protocol thread waits; polls are created
// and destroyed meanwhile (the table grows under the waiter).
TEST(NetxConcurrency, CtlAndCreateWhileWaiting) {
    int64_t h = netx_create(16);
    ASSERT_GT(h, 0);
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv));
    // Starts at a value that netx_wait does not return, so a result that was never stored cannot
    // pass for 0.
    std::atomic<int64_t> waited{-100};
    netx_event evs[4];
    std::thread waiter([&] { waited = netx_wait(h, evs, 4, 1000); });
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        netx_event ev{netx_ev_read, 1};
        // No byte has been written to the pair yet, so none of these changes makes a socket ready,
        // and the wait must still end with 0 at its time-out.
        for (int i = 0; i < 50; ++i) {
            EXPECT_EQ(0, netx_ctl(h, netx_op_add, sv[0], &ev));
            EXPECT_EQ(0, netx_ctl(h, netx_op_mod, sv[0], &ev));
            EXPECT_EQ(0, netx_ctl(h, netx_op_del, sv[0], nullptr));
        }
        std::vector<int64_t> more;
        for (int i = 0; i < 40; ++i) more.push_back(netx_create(2));
        for (int64_t m : more) EXPECT_EQ(0, netx_destroy(m));
    });
    other.join();
    waiter.join();
    EXPECT_EQ(0, waited.load());

    // A socket registered by another thread during a wait is seen by the next wait.
    netx_event ev{netx_ev_read, 9};
    std::thread adder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(0, netx_ctl(h, netx_op_add, sv[0], &ev));
        EXPECT_EQ(1, write(sv[1], "x", 1));
    });
    int64_t n = 0;
    // Accepts the socket in whichever wait first sees it, within about 5 s. A negative result ends
    // the loop too and fails the check below.
    for (int i = 0; i < 50 && n == 0; ++i) n = netx_wait(h, evs, 4, 100);
    adder.join();
    EXPECT_EQ(1, n);
    EXPECT_EQ(9u, evs[0].data);
    netx_ctl(h, netx_op_del, sv[0], nullptr);
    EXPECT_EQ(0, netx_destroy(h));
    close(sv[0]);
    close(sv[1]);
}
