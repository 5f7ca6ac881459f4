// Test helpers: run an outside program (python3, basenc, ffprobe) as an independent oracle and
// read what it prints. Only for *_test.cpp files.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <cstdlib>
#include <sstream>
#include <string>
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

// A scratch directory removed with its content when the object goes.
struct temp_dir {
    std::string path;
    temp_dir() {
        char tmpl[] = "/tmp/mcore_test_XXXXXX";
        const char *p = mkdtemp(tmpl);
        path = p ? p : "";
    }
    ~temp_dir() {
        if (!path.empty()) run("rm -rf '" + path + "'");
    }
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

// Runs a python3 script (written to a temporary file) and returns its output lines.
inline std::vector<std::string> python(const std::string &script) {
    temp_dir d;
    std::string path = d.file("oracle.py");
    write_file(path, script);
    int rc = 0;
    std::string out = run("python3 '" + path + "'", &rc);
    EXPECT_EQ(rc, 0) << "python oracle failed:\n" << script;
    std::vector<std::string> lines;
    std::istringstream is(out);
    for (std::string l; std::getline(is, l);) lines.push_back(l);
    return lines;
}

inline std::string from_hex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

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

// Collects the logger's lines while it lives.
struct log_capture {
    std::mutex m;
    std::vector<std::string> lines;
    log_capture() { printf_ex_capture_set(&fn, this); }
    ~log_capture() { printf_ex_capture_set(nullptr, nullptr); }
    static void fn(void *ctx, const char *line, size_t len) {
        auto *c = static_cast<log_capture *>(ctx);
        std::lock_guard<std::mutex> g(c->m);
        c->lines.emplace_back(line, len);
    }
    // Number of lines holding `needle`.
    size_t count(const std::string &needle) {
        std::lock_guard<std::mutex> g(m);
        size_t n = 0;
        for (auto &l : lines) n += l.find(needle) != std::string::npos;
        return n;
    }
    std::string all() {
        std::lock_guard<std::mutex> g(m);
        std::string s;
        for (auto &l : lines) s += l;
        return s;
    }
};

// Number of entries of a directory, "." and ".." not counted.
inline size_t entries_count(const std::string &dir) {
    int rc = 0;
    std::string out = run("ls -A '" + dir + "' | wc -l", &rc);
    return rc == 0 ? static_cast<size_t>(std::stoul(out)) : size_t(-1);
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

}  // namespace test_support
