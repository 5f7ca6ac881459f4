/*
 * Creates directory paths, loads whole files into memory, replaces files atomically and builds
 * names for log files. A save writes a locked temporary file beside the target, flushes it and
 * renames it over the target, so a reader opening the path finds either the old content or the
 * new. Before that it clears temporaries left by writers that died, recognising them by the
 * process id in their name. Two process-wide atomic counters keep temporary names and log names
 * distinct between threads.
 */
#include "mcore/file_ex.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "mcore/mtime.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("lib.mlib.mcore.file")

namespace {

// Directory messages are logged under a module of their own, which dir_make tests directly before
// it logs.
printf_ex_mod g_dir_module{"lib.mlib.mcore.dir"};

inline const char *s_or_null(const char *s) {
    return s ? s : "(null)";
}

// mkdir that accepts an existing directory (and only a directory).
bool dir__one(const char *path) {
    // Trying mkdir first and looking only after EEXIST means that a directory created meanwhile by
    // another process still counts as success.
    if (mkdir(path, 0774) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return true;
    // dir_make logs the text of errno, so a path blocked by a plain file is reported as not being
    // a directory.
    errno = ENOTDIR;
    return false;
}

// A write may take only part of the data, so the loop advances by what was accepted and repeats a
// call interrupted by a signal. With n of 0 it succeeds without writing, which is how an empty
// file is saved.
bool write_all(int fd, const char *p, size_t n) {
    while (n) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

std::atomic<int64_t> g_save_seq{0};
std::atomic<int64_t> g_log_name_count{0};

// Temporary files of a save are named "<target>.tmp-<pid>-<n>" beside the target, and their
// writer holds an exclusive lock on them until they are renamed or removed.
constexpr char kTmpMark[] = ".tmp-";

// The writer's process id of `name` when it is a temporary file of `base`, else 0.
long tmp_writer(const char *name, const std::string &base) {
    // For base "a.txt", the name "a.txt.tmp-123-4" yields 123, while "a.txt.tmp-123-4x" yields 0
    // because of the trailing character.
    const size_t n = base.size(), m = sizeof kTmpMark - 1;
    // The base must be compared first: only when it matches is the name known to have n
    // characters, so that name + n lies within it.
    if (std::strncmp(name, base.data(), n) != 0 || std::strncmp(name + n, kTmpMark, m) != 0) return 0;
    const char *p = name + n + m;
    long pid = 0;
    const char *digits = p;
    while (*p >= '0' && *p <= '9' && pid < 100000000) pid = pid * 10 + (*p++ - '0');
    // The digit loop stops once the id reaches nine digits, which keeps it within pid_t. A longer
    // number then fails here, because the next character is not a dash.
    if (p == digits || *p++ != '-' || !(*p >= '0' && *p <= '9')) return 0;
    while (*p >= '0' && *p <= '9') ++p;
    return *p ? 0 : pid;
}

// Removes the temporary files of the target `base` in `dir` that a writer left behind when it
// was killed: a file whose process is gone and whose lock nobody holds. Files of this process
// and of live processes are writes in progress and stay.
void remove_stale_temporaries(const std::string &dir, const std::string &base) {
    // With an empty base, names that merely begin with the mark would count as temporaries of this
    // target.
    if (base.empty()) return;
    DIR *d = ::opendir(dir.c_str());
    if (!d) return;
    const long self = static_cast<long>(::getpid());
    // This descriptor belongs to the directory stream and is closed by closedir, so it must not be
    // closed separately.
    const int dfd = ::dirfd(d);
    while (const dirent *e = ::readdir(d)) {
        const long pid = tmp_writer(e->d_name, base);
        if (pid <= 0 || pid == self) continue;
        // Signal 0 only asks whether the process exists. Only ESRCH means it is gone; a refusal
        // such as EPERM means it is alive under another user.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        // The lock tells a writer in another process-id space, whose id means nothing here.
        const int fd = ::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        // O_NOFOLLOW makes a symbolic link fail here, and O_NONBLOCK keeps the open from waiting
        // on a FIFO.
        if (fd < 0) continue;
        struct stat st;
        // LOCK_NB gives up at once if a writer still holds its lock. A lock gained here goes away
        // with the close below.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlinkat(dfd, e->d_name, 0);
        ::close(fd);
    }
    ::closedir(d);
}

}  // namespace

int64_t dir_make(const char *path) {
    if (!path || !*path) return 0;
    const size_t n = std::strlen(path);
    char *work = static_cast<char *>(std::malloc(n + 1));
    if (!work) {
        if (printf_ex_on(g_dir_module, 1))
            printf_ex_log(
                "err: dir_make(path[%s]) failed whent malloc(%ld) to save temp directory path failed. "
                "%s:%d\r\n",
                path, static_cast<long>(n + 1), MLOG_AT);
        return FILE_ERR_MEMORY;
    }
    // Saves errno before logging and freeing can change it, and cuts the working copy at `upto` so
    // that the message names the directory that failed. Directories already created stay.
    auto fail = [&](size_t upto) {
        const int err = errno;
        work[upto] = 0;
        if (printf_ex_on(g_dir_module, 1))
            printf_ex_log("err: dir_make(path[%s]) failed when mkdir(%s) with syserr[%s]. %s:%d\r\n", path,
                          work, std::strerror(err), MLOG_AT);
        std::free(work);
        return int64_t(FILE_ERR_MKDIR);
    };
    for (size_t i = 0; i < n; ++i) {
        const bool sep = path[i] == '/' || path[i] == '\\';
        // Backslashes separate like slashes; on this system the directories get "/".
        work[i] = sep ? '/' : path[i];
        if (sep) {
            // Ends the string just behind the separator, so "a/b/c" creates "a/" and then "a/b/".
            // The next round overwrites this terminator; for a separator in the last position it
            // falls on the extra byte allocated for it.
            work[i + 1] = 0;
            if (!dir__one(work)) return fail(i + 1);
        }
    }
    work[n] = 0;
    // Creates the last component, which has no separator behind it. A path ending in a separator
    // was finished in the loop.
    if (path[n - 1] != '/' && path[n - 1] != '\\' && !dir__one(work)) return fail(n);
    std::free(work);
    return 0;
}

// Returns a malloc'ed buffer that the caller owns and releases with file_unload. `*len` is set
// only on success, so it must not be read after a null result.
char *file_load(const char *name, int64_t *len, uint64_t flags) {
    const unsigned long fl = static_cast<unsigned long>(flags);
    if (!name || !*name) {
        MLOG(1, "err: file_load(name[%s], len[%p], flags[%08lx]) failed with invalid param. %s:%d\r\n",
             s_or_null(name), static_cast<void *>(len), fl, MLOG_AT);
        return nullptr;
    }
    FILE *f = std::fopen(name, "rb");
    if (!f) {
        MLOG(1, "err: file_load(name[%s], len[%p], flags[%08lx]) failed when %s() with syserr[%s]. %s:%d\r\n",
             name, static_cast<void *>(len), fl, "fopen", std::strerror(errno), MLOG_AT);
        return nullptr;
    }
    const bool locked = (flags & FILE_FLAG_LOCK) != 0;
    // Waits until other holders of a lock on this file let go.
    if (locked && flock(fileno(f), LOCK_EX)) {
        MLOG(1, "err: file_load(name[%s], len[%p], flags[%08lx]) failed when %s() with syserr[%s]. %s:%d\r\n",
             name, static_cast<void *>(len), fl, "flcok", std::strerror(errno), MLOG_AT);
        std::fclose(f);
        return nullptr;
    }
    // Every exit after this point must go through here, so that the lock is dropped and the stream
    // closed.
    auto finish = [&](char *result) {
        if (locked) flock(fileno(f), LOCK_UN);
        std::fclose(f);
        return result;
    };
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) || (size = std::ftell(f)) < 0 || std::fseek(f, 0, SEEK_SET)) {
        MLOG(1, "err: file_load(name[%s], len[%p], flags[%08lx]) failed when %s() with syserr[%s]. %s:%d\r\n",
             name, static_cast<void *>(len), fl, "flock/fgetpos/fseek", std::strerror(errno), MLOG_AT);
        return finish(nullptr);
    }
    // An empty file gives null without a log line, so the result alone does not tell it from a
    // failure. The upper limit is 2 GiB less one byte.
    if (size < 1 || size > 2147483647L) return finish(nullptr);
    char *data = static_cast<char *>(std::malloc(static_cast<size_t>(size) + 1));
    if (!data) {
        MLOG(1,
             "err: file_load(name[%s], len[%p], flags[%08lx]) failed when %s(%ld) with syserr[%s]. %s:%d\r\n",
             name, static_cast<void *>(len), fl, "malloc", size + 1, std::strerror(errno), MLOG_AT);
        return finish(nullptr);
    }
    if (std::fread(data, 1, static_cast<size_t>(size), f) != static_cast<size_t>(size)) {
        MLOG(1,
             "err: file_load(name[%s], len[%p], flags[%08lx]) failed when %s(%ld) with syserr[%s]. %s:%d\r\n",
             name, static_cast<void *>(len), fl, "fread", size, std::strerror(errno), MLOG_AT);
        std::free(data);
        return finish(nullptr);
    }
    // The extra byte allocated holds this terminator, so text can be used as a C string; `*len`
    // does not count it.
    data[size] = 0;
    if (len) *len = size;
    return finish(data);
}

int64_t file_unload(char *data) {
    if (!data) {
        MLOG(1, "err: file_unload(data[%p]) failed with invalid param. %s:%d\r\n", static_cast<void *>(data),
             MLOG_AT);
        return FILE_ERR_PARAM;
    }
    std::free(data);
    return 0;
}

int64_t file_save(const char *path, const void *data, int64_t len, uint64_t flags) {
    return file_save_mode(path, data, len, flags, 0666);
}

int64_t file_save_mode(const char *path, const void *data, int64_t len, uint64_t flags, uint32_t new_mode) {
    // A length of 0 is allowed and leaves an empty file, but `data` must be non-null even then.
    if (!path || !*path || !data || len < 0) return FILE_ERR_PARAM;
    const std::string target(path);
    const size_t slash = target.rfind('/');
    // "/a/x" splits into "/a" and "x", "/x" into "/" and "x", and a bare "x" is looked up in ".".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // The lock is taken on the file being replaced, so that cooperating readers and writers that
    // lock it wait until the new content is in place.
    int lock_fd = -1;
    if (flags & FILE_FLAG_LOCK) {
        // A target that does not exist yet cannot be opened, and the save then goes on without
        // this lock.
        lock_fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (lock_fd >= 0 && flock(lock_fd, LOCK_EX)) {
            const int err = errno;
            ::close(lock_fd);
            errno = err;
            return FILE_ERR_SAVE;
        }
    }
    remove_stale_temporaries(dir, base);
    struct stat st;
    // `st` holds usable values only when this is true, which is why the later fchmod depends on
    // it.
    const bool had_target = ::stat(path, &st) == 0 && S_ISREG(st.st_mode);

    std::string tmp;
    int fd = -1;
    // Process 42 saving "/a/x" first tries "/a/x.tmp-42-0". O_EXCL refuses a name already taken
    // and the next number is tried, up to 16 times; any other error ends the loop.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = target + kTmpMark + std::to_string(::getpid()) + "-" + std::to_string(g_save_seq.fetch_add(1));
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    static_cast<mode_t>(new_mode & 07777));
        if (fd < 0 && errno != EEXIST) break;
    }
    bool ok = fd >= 0;
    // Held until the temporary is renamed or removed: it tells other savers the write is live.
    if (ok) ok = ::flock(fd, LOCK_EX) == 0;
    // A replaced file keeps its mode; a new one has the mode asked (less the umask).
    if (ok && had_target) ok = ::fchmod(fd, st.st_mode & 07777) == 0;
    if (ok) ok = write_all(fd, static_cast<const char *>(data), static_cast<size_t>(len));
    // The data must reach the disk before the rename; otherwise a crash could leave the target's
    // name on incomplete content. Each step runs only if the ones before it succeeded.
    if (ok) ok = ::fsync(fd) == 0;
    if (ok) ok = ::rename(tmp.c_str(), path) == 0;
    // Cleanup below may change errno, so the value is kept and put back for the caller to read
    // after FILE_ERR_SAVE.
    const int err = errno;
    if (fd >= 0) {
        if (!ok) ::unlink(tmp.c_str());
        ::close(fd);  // releases the temporary's lock; the data is on disk already
    }
    if (ok) {
        // Make the rename itself durable.
        int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
    }
    if (lock_fd >= 0) {
        flock(lock_fd, LOCK_UN);
        ::close(lock_fd);
    }
    errno = err;
    if (!ok) return FILE_ERR_SAVE;
    return 0;
}

int64_t file_log_name_prepare(const char *env_path_name, const char *env_module_name, const char *module,
                              const char *type, int64_t id, const char *file_ex, int64_t buf_size,
                              char *buf) {
    if (buf_size <= 0 || !buf || !env_path_name || !env_module_name || !module) {
        MLOG(1,
             "err: file_log_name_prepare(env_path_name[%s], env_module_name[%s], module[%s], type[%s], "
             "id[%ld], "
             "file_ex[%s], buf_size[%ld], buf[%p]) failed with invlaid param. %s:%d\r\n",
             s_or_null(env_path_name), s_or_null(env_module_name), s_or_null(module), s_or_null(type),
             static_cast<long>(id), s_or_null(file_ex), static_cast<long>(buf_size), static_cast<void *>(buf),
             MLOG_AT);
        return FILE_ERR_PARAM;
    }
    const char *prefix = std::getenv(env_path_name);
    const char *list = std::getenv(env_module_name);
    // Returns 0 and leaves `buf` untouched when logging is not requested, so a caller must clear
    // `buf` beforehand to tell the cases apart. The module is found as a substring: "net" also
    // matches a list holding "subnet".
    if (!prefix || !*prefix || !list || !*list || !std::strstr(list, module)) return 0;
    // The constant covers everything but the four strings: 15 characters of date and time, up to
    // 20 for each of the two numbers, five separators and the terminator.
    const size_t need = std::strlen(prefix) + std::strlen(module) + (type ? std::strlen(type) : 0) +
                        (file_ex ? std::strlen(file_ex) : 0) + 96;
    if (static_cast<uint64_t>(buf_size) <= need) {
        MLOG(1,
             "err: file_log_name_prepare(env_path_name[%s], env_module_name[%s], module[%s], type[%s], "
             "id[%ld], "
             "file_ex[%s], buf_size[%ld], buf[%p]) buffer overflow, at least size [%ld]. %s:%d\r\n",
             env_path_name, env_module_name, module, s_or_null(type), static_cast<long>(id),
             s_or_null(file_ex), static_cast<long>(buf_size), static_cast<void *>(buf),
             static_cast<long>(need + 1), MLOG_AT);
        return FILE_ERR_BUFFER;
    }
    // Counts from 1 and sets apart names made within the same second. Calls that returned earlier
    // use up no number.
    const int64_t count = g_log_name_count.fetch_add(1) + 1;
    int64_t sec = 0, usec = 0;
    mtime_now(&sec, &usec);
    struct tm tm {};
    mtime_localtime(sec, &tm);
    // Prefix "/logs/", module "net", type "rx", id 7 and extension "log" give
    // "/logs/net-rx-20240102-030405-7-1.log". The prefix is joined as it stands, so a directory
    // needs its own trailing slash. Without a type or extension, its dash or dot is dropped too.
    std::snprintf(buf, static_cast<size_t>(buf_size), "%s%s-%s%s%04d%02d%02d-%02d%02d%02d-%ld-%ld%s%s",
                  prefix, module, type ? type : "", type ? "-" : "", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(id),
                  static_cast<long>(count), file_ex && *file_ex ? "." : "", file_ex ? file_ex : "");
    return 0;
}
