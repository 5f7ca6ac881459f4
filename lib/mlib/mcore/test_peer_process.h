// A peer program run by a test under a time limit (the interop tests against ffmpeg, GStreamer,
// nginx and our own tools), with the shell quoting and port waits around it. Only for tests.
#pragma once
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

#include "mcore/loopback_port.h"
#include "mcore/test_support.h"

namespace test_support {

// The text in single quotes for /bin/sh.
inline std::string shq(const std::string &s) {
    std::string o = "'";
    for (char c : s) {
        if (c == '\'')
            o += "'\\''";
        else
            o += c;
    }
    return o + "'";
}

// A peer binary that is missing fails the test: the bootstrap installs every one.
inline void require(const std::string &bin) {
    int rc = 0;
    run("command -v " + bin + " >/dev/null 2>&1", &rc);
    ASSERT_EQ(rc, 0) << bin << " is not installed (scripts/bootstrap installs it)";
}

// One peer process under `timeout`, output to a log file, in a process group of its own, started
// and stopped through child_program. `timeout` runs in the foreground mode: it hands a SIGTERM on
// to the program alone, without the SIGCONT it otherwise sends after it. That SIGCONT can cancel
// the stop signal with which the exit-time leak check of our sanitizer-built programs halts their
// threads, and the program then spins for ever in its exit. `pid` is that of `timeout` (a signal
// sent to it reaches the program), -1 once it has ended.
struct peer_process {
    pid_t pid = -1;
    std::string log;
    int status = -1;
    peer_process(const std::string &cmd, const std::string &log_path, int limit_s) : log(log_path) {
        const std::string line = "exec timeout --foreground -s KILL " + std::to_string(limit_s) + " " + cmd +
                                 " >" + shq(log) + " 2>&1";
        child_program::options o;
        o.null_output = true;
        o.own_group = true;
        if (proc_.start({"/bin/sh", "-c", line}, o)) pid = proc_.pid();
    }
    ~peer_process() { stop(); }
    peer_process(const peer_process &) = delete;
    peer_process &operator=(const peer_process &) = delete;
    bool running() {
        if (proc_.running()) return true;
        if (pid > 0) status = proc_.status();
        pid = -1;
        return false;
    }
    // Waits up to limit_ms for the end; the exit status, or -1 when it did not end.
    int wait_exit(int64_t limit_ms) {
        const int r = proc_.wait_exit(limit_ms);
        running();
        return r;
    }
    // SIGTERM, at most 5 s, then SIGKILL to the whole group (`timeout` cannot hand a SIGKILL on),
    // which fails the test: the program must not outlive it.
    void stop() {
        if (!running()) return;
        proc_.stop();
        running();
    }
    std::string output() const { return read_file(log); }

  private:
    child_program proc_;
};

// Whether a socket of this host listens on the TCP port (read from /proc, without connecting:
// a peer that takes a single connection must not be handed a probe).
inline bool port_listening(uint16_t port) {
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        for (const std::string &line : lines_of(read_file(table))) {
            // "sl local_address rem_address st ...": local port, then state 0A (listening).
            std::istringstream is(line);
            std::string sl, local, remote, st;
            is >> sl >> local >> remote >> st;
            if (st == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0) return true;
        }
    }
    return false;
}

// Waits (`ms`, 30 s by default) until the port is listening or the peer has ended; never connects.
inline bool wait_listening(uint16_t port, peer_process &p, int64_t ms = 30000) {
    return eventually([&] { return port_listening(port) || !p.running(); }, ms) && port_listening(port);
}

// Waits (10 s at most) until something listens on the loopback port or the peer has ended.
inline bool wait_port(uint16_t port, peer_process &p) {
    return eventually([&] { return loopback_port_open(port) || !p.running(); }, 10000) &&
           loopback_port_open(port);
}

}  // namespace test_support
