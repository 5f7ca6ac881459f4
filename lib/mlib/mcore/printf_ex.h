// printf_ex: the process-wide logger with one level per log module.
//
// Every source file that logs names its module once and logs through the gate macros:
//
//   PRINTF_EX_MODULE("lib.mlib.mcore.json");
//   MLOG(1, "err: json_decode(len[%ld]) failed with invalid param. %s:%d\r\n", len, MLOG_AT);
//   MLOG_T(2, "warn: rtmp_create() failed when netx_create(). %s:%d\n", MLOG_AT);
//
// MLOG writes the line as given (core-library form, the level word is part of the format);
// MLOG_T puts the bracketed time string in front. A suppressed line costs one load and one
// comparison: no argument is evaluated.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "mcore/mtime.h"

// Links a module into the registry and sets its level from the environment
// ("printf_ex_level_6" .. "printf_ex_level_1", else the default). Null name: only the default
// level is set. Null level: nothing. Result 0.
int64_t printf_ex_level_register(const char *name, std::atomic<int64_t> *level);
// Sets the level of every registered module a list entry is a case-blind prefix of (entries split
// at tab, blank, ',' and ';'); a null or empty list changes every module. Result: modules changed.
int64_t printf_ex_level_set(const char *list, int64_t level);
// Writes one line (the format holds the whole line) under the logger's lock and flushes it.
int printf_ex_log(const char *fmt, ...) __attribute__((format(printf, 1, 2), cold));
// Bytes from outside (the network, a file) made fit to be quoted in a log line: control bytes
// (below 0x20, and 0x7f) become "\xNN", so that a peer cannot put terminal escapes or line
// breaks into a log; every other byte is kept. Null data gives "".
std::string printf_ex_escaped(const char *data, uint64_t len);
// The same for a "%*.*s" of a line in a parser's path: the thread's own copy, valid until the
// thread's next call (MLOG_TEXT gives the three arguments). Out of line and without a C++
// object in the caller's frame, so that the parser's fast path stays as lean as without it.
struct printf_ex_text {
    int len;
    const char *data;
};
printf_ex_text printf_ex_escaped_text(const char *data, uint64_t len) __attribute__((cold));
#define MLOG_TEXT(t) (t).len, (t).len, (t).data
// One-time set-up from the environment; run implicitly by the first registration, level change
// or line (callable from any module that wants the set-up done early).
void printf_ex__init();

// Where lines go: the path of the file the logger writes to now (made here when the logger writes
// to files, "printf_ex", and has not opened one yet), or empty when lines go to standard output or
// to a capture. A later file of the rotation has another name.
std::string printf_ex_output();
// Every line the logger writes (to standard output or its file) is also written to `echo` (null:
// no copy; a copy to the stream the lines already go to is not made twice).
void printf_ex_echo_set(FILE *echo);

// Test hook: when set, every line goes to `fn` instead of the configured output (still under
// the logger's lock, one call per line). Null restores normal output.
typedef void (*printf_ex_capture_fn)(void *ctx, const char *line, size_t len);
void printf_ex_capture_set(printf_ex_capture_fn fn, void *ctx);

// One log module: its dotted name, its level (6 until registered) and the registered flag.
struct printf_ex_mod {
    const char *name;
    std::atomic<int64_t> level{6};
    std::atomic<bool> registered{false};
};

// The first check of a module not yet registered; called from every module through MLOG.
bool printf_ex__gate_slow(printf_ex_mod &mod, int64_t n);

inline bool printf_ex_on(printf_ex_mod &mod, int64_t n) {
    if (mod.level.load(std::memory_order_relaxed) < n) return false;
    if (!mod.registered.load(std::memory_order_relaxed)) return printf_ex__gate_slow(mod, n);
    return true;
}

#define PRINTF_EX_MODULE(name_text)                  \
    namespace {                                      \
    printf_ex_mod printf_ex__this_module{name_text}; \
    }

// File base name and line, for the "%s:%d" that ends a line.
#define MLOG_AT __FILE_NAME__, __LINE__

#define MLOG_ON(n) printf_ex_on(printf_ex__this_module, (n))

#define MLOG(n, fmt, ...)                                                                             \
    do {                                                                                              \
        if (printf_ex_on(printf_ex__this_module, (n))) printf_ex_log(fmt __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

#define MLOG_T(n, fmt, ...)                                                         \
    do {                                                                            \
        if (printf_ex_on(printf_ex__this_module, (n)))                              \
            printf_ex_log("[%s] " fmt, mtime_to_str(0) __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)
