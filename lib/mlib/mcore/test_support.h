// Test helpers shared by the *_test.cpp files: the logger's lines, scratch directories, file
// contents, and outside programs (python3, openssl, basenc, ffprobe) run as independent oracles.
// Only for tests.
#pragma once
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "mcore/printf_ex.h"

namespace test_support {

// Standard output of a shell command; `rc` gets its exit status.
inline std::string run(const std::string &cmd, int *rc = nullptr) {
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) {
        if (rc) *rc = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    int st = pclose(f);
    if (rc) *rc = st;
    return out;
}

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

// A program run beside the test, its standard output read line by line (a peer stand-in that
// prints one line per event). Ended with SIGTERM by stop() or on destruction.
class child_program {
  public:
    child_program() = default;
    child_program(const child_program &) = delete;
    child_program &operator=(const child_program &) = delete;
    ~child_program() { stop(); }

    // Starts args[0] with the rest as its arguments; false when it could not be started.
    bool start(const std::vector<std::string> &args) {
        if (args.empty() || pid_ > 0) return false;
        int fds[2];
        if (pipe(fds) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        const int r = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        out_ = fds[0];
        if (r != 0) {
            pid_ = -1;
            close(out_);
            out_ = -1;
        }
        return r == 0;
    }

    // The next line holding `needle`, waiting at most `ms`; empty when none came. Lines passed
    // over on the way are dropped.
    std::string wait_line(const std::string &needle, int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            size_t nl;
            while ((nl = buffered_.find('\n')) != std::string::npos) {
                std::string line = buffered_.substr(0, nl);
                buffered_.erase(0, nl + 1);
                if (line.find(needle) != std::string::npos) return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || out_ < 0) return "";
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) return "";
            buffered_.append(buf, static_cast<size_t>(n));
        }
    }

    // Ends it; its wait status (-1 when it was not running).
    int stop() {
        int status = -1;
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (out_ >= 0) close(out_);
        out_ = -1;
        return status;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffered_;
};

}  // namespace test_support
