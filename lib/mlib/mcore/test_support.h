// Test helpers shared by the *_test.cpp files: the logger's lines, scratch directories, file
// contents, and outside programs (python3, openssl, basenc, ffprobe) run as independent oracles.
// Only for tests.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "mcore/mtime.h"
#include "mcore/printf_ex.h"

namespace test_support {

// Standard output of a shell command, run through child_program (below); `rc` gets its wait status.
inline std::string run(const std::string &cmd, int *rc = nullptr, int limit_s = 240);
// The wait status of a shell command whose output is the test's own (as std::system, but bounded).
inline int run_status(const std::string &cmd, int limit_s = 240);

// A scratch directory under the system's temporary folder, removed with its content when the
// object goes. `path` is empty when it could not be made.
struct temp_dir {
    std::string path;
    explicit temp_dir(const std::string &prefix = "mcore_test") {
        std::error_code ec;
        std::filesystem::path base = std::filesystem::temp_directory_path(ec);
        std::string tmpl = ((ec ? std::filesystem::path("/tmp") : base) / (prefix + "_XXXXXX")).string();
        if (mkdtemp(tmpl.data())) path = tmpl;
    }
    ~temp_dir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    std::string file(const std::string &name) const { return path + "/" + name; }
};

inline void write_file(const std::string &path, const std::string &data) {
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    if (!data.empty()) {
        ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
    }
    std::fclose(f);
}

// Whole content of a file; empty when it cannot be read.
inline std::string read_file(const std::string &path) {
    std::string out;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

inline bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

inline bool is_dir(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Names of the entries of a directory in byte order, "." and ".." left out; the other names
// that start with a dot only when `with_hidden`.
inline std::vector<std::string> dir_entries(const std::string &dir, bool with_hidden = true) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == ".." || (!with_hidden && n[0] == '.')) continue;
            out.push_back(n);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Number of entries of a directory, "." and ".." not counted.
inline size_t entries_count(const std::string &dir) {
    return dir_entries(dir).size();
}

// Paths (dir + "/" + name) of the files of a directory whose names end with `suffix` and are
// longer than it, sorted; names that start with a dot are left out.
inline std::vector<std::string> files_with_suffix(const std::string &dir, const std::string &suffix) {
    std::vector<std::string> out;
    for (auto &n : dir_entries(dir, false))
        if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(dir + "/" + n);
    return out;
}

// Top of the source tree (CTest passes MLIB_SOURCE_DIR), or "." when not given.
inline std::string source_dir() {
    const char *d = std::getenv("MLIB_SOURCE_DIR");
    return d ? d : ".";
}

// The lines of a text, without their line ends.
inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream is(text);
    for (std::string l; std::getline(is, l);) lines.push_back(l);
    return lines;
}

// Runs a python3 script (written to a temporary file) and returns its output lines.
inline std::vector<std::string> python(const std::string &script) {
    temp_dir d;
    std::string path = d.file("oracle.py");
    write_file(path, script);
    int rc = 0;
    std::string out = run("python3 '" + path + "'", &rc);
    EXPECT_EQ(rc, 0) << "python oracle failed:\n" << script;
    return lines_of(out);
}

// First output line of a python3 script, empty when it printed none.
inline std::string python_line(const std::string &script) {
    auto out = python(script);
    return out.empty() ? "" : out[0];
}

inline std::string from_hex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Lower-case hexadecimal text of bytes.
inline std::string to_hex(const void *data, size_t len) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    const auto *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < len; ++i) {
        out.push_back(d[p[i] >> 4]);
        out.push_back(d[p[i] & 15]);
    }
    return out;
}

inline std::string to_hex(const std::string &s) {
    return to_hex(s.data(), s.size());
}

inline std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    out.push_back(cur);
    return out;
}

// Milliseconds gone since `t0` on the steady clock.
inline int64_t ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
        .count();
}

// Raises this process's descriptor limit to `want` (at most the hard limit) when it is lower;
// returns the limit in force after.
inline uint64_t raise_fd_limit(uint64_t want) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    if (lim.rlim_cur < want) {
        lim.rlim_cur = std::min<rlim_t>(want, lim.rlim_max);
        setrlimit(RLIMIT_NOFILE, &lim);
        getrlimit(RLIMIT_NOFILE, &lim);
    }
    return lim.rlim_cur;
}

// A lower limit of file sizes for this process, under which writes past it fail with EFBIG as on a
// full disk. SIGXFSZ is ignored while the object lives (the write fails instead of the process
// ending); set() lowers the limit, lift() puts back the one in force before, and the object's end
// puts back both, whichever assertion ended the test.
class file_size_limit {
  public:
    file_size_limit() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ok_ = getrlimit(RLIMIT_FSIZE, &saved_) == 0 && sigaction(SIGXFSZ, &ignore, &old_) == 0;
    }
    ~file_size_limit() {
        lift();
        if (ok_) sigaction(SIGXFSZ, &old_, nullptr);
    }
    file_size_limit(const file_size_limit &) = delete;
    file_size_limit &operator=(const file_size_limit &) = delete;

    // Whether the limit could be read and the signal ignored.
    bool ok() const { return ok_; }
    // The limit in force before.
    const rlimit &saved() const { return saved_; }
    // Files may grow to `bytes` and no further.
    bool set(uint64_t bytes) {
        rlimit lim = saved_;
        lim.rlim_cur = static_cast<rlim_t>(bytes);
        if (!ok_ || setrlimit(RLIMIT_FSIZE, &lim) != 0) return false;
        lowered_ = true;
        return true;
    }
    // The limit in force before, again.
    bool lift() {
        if (!lowered_) return true;
        lowered_ = false;
        return setrlimit(RLIMIT_FSIZE, &saved_) == 0;
    }

  private:
    rlimit saved_{};
    struct sigaction old_ {};
    bool ok_ = false, lowered_ = false;
};

// Spins (bounded, a millisecond a turn) until `cond` holds; false when the time ran out.
template <typename F>
bool eventually(F cond, int64_t timeout_ms = 10000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A steady clock (what mtime_steady_ms reads) that moves only when the test moves it, for the
// scope; the wall clock is left as it is, so that a test can set it apart, as a time service does.
class manual_steady_clock {
  public:
    explicit manual_steady_clock(uint64_t start_ms = 50'000) {
        ms() = start_ms;
        mtime_steady_source_set(read);
    }
    ~manual_steady_clock() { mtime_steady_source_set(nullptr); }
    manual_steady_clock(const manual_steady_clock &) = delete;
    manual_steady_clock &operator=(const manual_steady_clock &) = delete;
    void advance(uint64_t d) { ms() += d; }
    uint64_t now() const { return ms().load(); }

  private:
    static std::atomic<uint64_t> &ms() {
        static std::atomic<uint64_t> v{0};
        return v;
    }
    static uint64_t read() { return ms().load(); }
};

// Collects the logger's lines from construction until stop() or destruction. `lines` may be
// read directly once the logging threads are done; the member functions take the lock.
struct log_capture {
    std::mutex m;
    std::vector<std::string> lines;
    log_capture() { printf_ex_capture_set(&fn, this); }
    ~log_capture() { stop(); }
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;
    // Gives the logger back its usual outputs; what was collected stays.
    void stop() {
        if (active_) printf_ex_capture_set(nullptr, nullptr);
        active_ = false;
    }
    static void fn(void *ctx, const char *line, size_t len) {
        auto *c = static_cast<log_capture *>(ctx);
        std::lock_guard<std::mutex> g(c->m);
        c->lines.emplace_back(line, len);
    }
    // Number of lines so far.
    size_t size() {
        std::lock_guard<std::mutex> g(m);
        return lines.size();
    }
    // Number of lines holding `needle`.
    size_t count(const std::string &needle) {
        std::lock_guard<std::mutex> g(m);
        size_t n = 0;
        for (auto &l : lines) n += l.find(needle) != std::string::npos;
        return n;
    }
    bool any_contains(const std::string &needle) { return count(needle) > 0; }
    void clear() {
        std::lock_guard<std::mutex> g(m);
        lines.clear();
    }
    std::string all() {
        std::lock_guard<std::mutex> g(m);
        std::string s;
        for (auto &l : lines) s += l;
        return s;
    }

  private:
    bool active_ = true;
};

// A program run beside the test: the one way the tests start another program (run() and
// peer_process go through it too). Its standard output goes to a pipe that a thread of its own
// reads all along, so that a child that prints much is never blocked in a write the test does not
// read (the lines wait in memory for wait_line; past 16 MiB the oldest go), or to a file, or to
// /dev/null. stop() sends SIGTERM and waits at most 5 s, then sends SIGKILL (to the child's whole
// group when it leads one) and fails the running test with a message naming the program.
class child_program {
  public:
    struct options {
        std::string out_file;          // standard output to this file (made anew), not a pipe
        bool null_output = false;      // standard output to /dev/null
        bool own_output = false;       // standard output stays the test's own
        bool stderr_too = false;       // standard error where the output goes, not the test's own
        bool own_group = false;        // the child leads a process group of its own
        std::vector<std::string> env;  // NAME=value added to (or replacing in) the environment
    };
    static constexpr int64_t kTermGraceMs = 5000;  // from SIGTERM to SIGKILL

    child_program() = default;
    child_program(const child_program &) = delete;
    child_program &operator=(const child_program &) = delete;
    ~child_program() { stop(); }

    // Starts args[0] (a path) with the rest as its arguments; false when it could not be started.
    // Standard input is /dev/null; signals are at their defaults and none is blocked.
    bool start(const std::vector<std::string> &args) { return start(args, options{}); }
    bool start(const std::vector<std::string> &args, const options &o) {
        if (args.empty() || pid_ > 0) return false;
        name_ = args[0];
        int fds[2] = {-1, -1};
        const bool piped = o.out_file.empty() && !o.null_output && !o.own_output;
        if (piped && pipe2(fds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        if (piped)
            posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        else if (!o.own_output)
            posix_spawn_file_actions_addopen(&fa, 1, o.null_output ? "/dev/null" : o.out_file.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o.stderr_too) posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawnattr_t at;
        posix_spawnattr_init(&at);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigfillset(&defaults);
        posix_spawnattr_setsigmask(&at, &none);
        posix_spawnattr_setsigdefault(&at, &defaults);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (o.own_group) {
            flags |= POSIX_SPAWN_SETPGROUP;
            posix_spawnattr_setpgroup(&at, 0);
        }
        posix_spawnattr_setflags(&at, flags);
        std::vector<std::string> env_text;
        for (char **e = environ; *e; ++e) {
            const std::string v = *e;
            const std::string key = v.substr(0, v.find('=') + 1);
            if (std::none_of(o.env.begin(), o.env.end(),
                             [&](const std::string &x) { return x.rfind(key, 0) == 0; }))
                env_text.push_back(v);
        }
        env_text.insert(env_text.end(), o.env.begin(), o.env.end());
        std::vector<char *> envp;
        for (auto &e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // A bare name is looked for on the PATH.
        const int r = (args[0].find('/') == std::string::npos ? posix_spawnp : posix_spawn)(
            &pid_, argv[0], &fa, &at, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&at);
        if (piped) close(fds[1]);
        if (r != 0) {
            pid_ = -1;
            if (piped) close(fds[0]);
            return false;
        }
        group_ = o.own_group;
        status_ = -1;
        if (piped) {
            out_ = fds[0];
            done_ = false;
            quit_ = false;
            reader_ = std::thread([this] { drain(); });
        }
        return true;
    }

    pid_t pid() const { return pid_; }

    // Whether it still runs (a child that ended is reaped here).
    bool running() {
        if (pid_ <= 0) return false;
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = st;
            pid_ = -1;
            return false;
        }
        return true;
    }
    // Waits at most `ms` for its end: its exit code (128 + the signal's number when a signal ended
    // it), or -1 when it still runs.
    int wait_exit(int64_t ms) {
        eventually([&] { return !running(); }, ms);
        if (running() || status_ < 0) return -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }
    // The wait status of its end; -1 while it runs or when it never ran.
    int status() const { return pid_ > 0 ? -1 : status_; }
    // Sends it a signal (to itself, not its group).
    void signal(int sig) {
        if (running()) kill(pid_, sig);
    }
    // Kills it at once (SIGKILL, to its group when it leads one), as a test that means to do so;
    // its wait status.
    int kill_now() {
        if (running()) {
            kill(group_ ? -pid_ : pid_, SIGKILL);
            reap();
        }
        end_reader();
        return status_;
    }

    // The next line holding `needle`, waiting at most `ms`; empty when none came (or the output
    // is not a pipe). Lines passed over on the way are dropped.
    std::string wait_line(const std::string &needle, int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::unique_lock<std::mutex> g(m_);
        for (;;) {
            std::string line;
            while (take_line(&line))
                if (line.find(needle) != std::string::npos) return line;
            if (done_ || !reader_.joinable()) return "";
            if (cv_.wait_until(g, until) == std::cv_status::timeout) {
                while (take_line(&line))  // what came with the time
                    if (line.find(needle) != std::string::npos) return line;
                return "";
            }
        }
    }
    // All of its output up to its end (its writers closed the pipe), waiting at most `ms`; what
    // came so far when the time ran out. Lines not yet taken by wait_line.
    std::string read_all(int64_t ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::unique_lock<std::mutex> g(m_);
        cv_.wait_until(g, until, [&] { return done_ || !reader_.joinable(); });
        std::string rest = buffered_.substr(taken_);
        buffered_.clear();
        taken_ = 0;
        return rest;
    }
    // Whether its output pipe was closed by every writer.
    bool output_ended() {
        std::lock_guard<std::mutex> g(m_);
        return done_;
    }

    // Ends it: SIGTERM, at most 5 s for its end, then SIGKILL, which fails the running test. Its
    // wait status (-1 when it was not started).
    int stop() {
        if (running()) {
            kill(pid_, SIGTERM);
            const auto asked = std::chrono::steady_clock::now();
            if (!eventually([&] { return !running(); }, kTermGraceMs)) {
                kill(group_ ? -pid_ : pid_, SIGKILL);
                ADD_FAILURE() << name_ << " (pid " << pid_ << ") still ran " << ms_since(asked)
                              << " ms after SIGTERM: killed";
                reap();
            }
        }
        end_reader();
        return status_;
    }

  private:
    // The next whole line not yet taken (m_ held); false when none.
    bool take_line(std::string *line) {
        const size_t nl = buffered_.find('\n', taken_);
        if (nl == std::string::npos) return false;
        line->assign(buffered_, taken_, nl - taken_);
        taken_ = nl + 1;
        if (taken_ == buffered_.size()) {
            buffered_.clear();
            taken_ = 0;
        }
        return true;
    }
    // Waits for a killed child (bounded: a child in an uninterruptible sleep is left).
    void reap() {
        if (!eventually([&] { return !running(); }, 10000))
            ADD_FAILURE() << name_ << " (pid " << pid_ << ") did not end on SIGKILL";
        pid_ = -1;
    }
    void drain() {
        char buf[65536];
        for (;;) {
            pollfd p{out_, POLLIN, 0};
            const int r = poll(&p, 1, 50);
            if (r < 0 && errno != EINTR) break;
            if (r > 0) {
                const ssize_t n = read(out_, buf, sizeof buf);
                if (n > 0) {
                    std::lock_guard<std::mutex> g(m_);
                    buffered_.append(buf, static_cast<size_t>(n));
                    if (buffered_.size() - taken_ > kKeptBytes) {
                        // The oldest go, from a line's start on.
                        const size_t nl = buffered_.find('\n', buffered_.size() - kKeptBytes / 2);
                        taken_ = nl == std::string::npos ? buffered_.size() : nl + 1;
                    }
                    if (taken_ > kKeptBytes) {
                        buffered_.erase(0, taken_);
                        taken_ = 0;
                    }
                    cv_.notify_all();
                    continue;
                }
                if (n == 0 || errno != EINTR) break;
            }
            if (quit_) break;  // the child is gone; a program it left holds the pipe
        }
        std::lock_guard<std::mutex> g(m_);
        done_ = true;
        cv_.notify_all();
    }
    void end_reader() {
        if (reader_.joinable()) {
            quit_ = true;
            reader_.join();
        }
        if (out_ >= 0) close(out_);
        out_ = -1;
    }

    static constexpr size_t kKeptBytes = size_t(16) << 20;
    std::string name_;
    pid_t pid_ = -1;
    int status_ = -1;
    bool group_ = false;
    int out_ = -1;
    std::thread reader_;
    std::atomic<bool> quit_{false};
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::string buffered_;  // what was read; lines before `taken_` were handed out
    size_t taken_ = 0;
};

// The port in a test peer's "ready" line ("ports":"N", the first when it lists more); 0 when the
// line holds none.
inline uint16_t ready_line_port(const std::string &ready) {
    const std::string key = "\"ports\":\"";
    const size_t at = ready.find(key);
    if (at == std::string::npos) return 0;
    const unsigned long port = std::strtoul(ready.c_str() + at + key.size(), nullptr, 10);
    return port > 0 && port < 65536 ? static_cast<uint16_t>(port) : 0;
}

// The port a test peer (rtdp_peer camera or relay started with "--port 0") says it took, waiting
// at most `ms` for its "ready" line; 0 when the line did not come. A port the program picks
// itself cannot be taken by another test's RTP or tunnel socket between asking and binding.
inline uint16_t wait_ready_port(child_program &p, int ms = 10000) {
    return ready_line_port(p.wait_line("\"ready\"", ms));
}

// Standard output of a shell command (its standard error goes to the test's own); `rc` gets its
// wait status. The command runs in a process group of its own, through child_program: one still
// running after `limit_s` seconds is stopped, which fails the test.
inline std::string run(const std::string &cmd, int *rc, int limit_s) {
    child_program::options o;
    o.own_group = true;
    child_program c;
    if (!c.start({"/bin/sh", "-c", cmd}, o)) {
        if (rc) *rc = -1;
        return "";
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::string out = c.read_all(int64_t(limit_s) * 1000);
    c.wait_exit(std::max<int64_t>(0, int64_t(limit_s) * 1000 - ms_since(t0)));
    if (c.running()) ADD_FAILURE() << "still running after " << limit_s << " s: " << cmd;
    const int st = c.stop();
    out += c.read_all(0);
    if (rc) *rc = st;
    return out;
}

inline int run_status(const std::string &cmd, int limit_s) {
    child_program::options o;
    o.own_group = true;
    o.own_output = true;
    child_program c;
    if (!c.start({"/bin/sh", "-c", cmd}, o)) return -1;
    if (c.wait_exit(int64_t(limit_s) * 1000) < 0)
        ADD_FAILURE() << "still running after " << limit_s << " s: " << cmd;
    return c.stop();
}

}  // namespace test_support
