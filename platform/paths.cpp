/*
 * Joins paths, makes folders, reads and writes whole files, and looks up bundle resources. The
 * Paths methods build on the virtual folder getters and on the free functions: read_resource()
 * goes through resource_path(), which vets the name, and then read_file(). Failures come back as
 * false or none rather than as exceptions. DirPaths makes its folders on construction, so later
 * writers find them in place.
 */
#include "platform/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "mcore/file_ex.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("app.platform.paths")

namespace platform {

std::string path_join(std::string_view dir, std::string_view name) {
    std::string out(dir);
    // The two tests cover the two ways to miss a single slash: "/a" and "b" get one added, "/a/"
    // and "/b" lose one. With an empty dir nothing is added, so a relative name stays relative.
    if (!out.empty() && out.back() != '/' && !name.empty() && name.front() != '/') out += '/';
    if (!out.empty() && out.back() == '/' && !name.empty() && name.front() == '/') name.remove_prefix(1);
    out += name;
    return out;
}

bool make_dirs(const std::string &path) {
    if (path.empty()) return false;
    std::string cur;
    size_t pos = 0;
    // Makes one prefix per round, parents first: "/a/b" gives "", which is skipped, then "/a",
    // then "/a/b".
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        cur = path.substr(0, slash);
        pos = slash + 1;
        if (cur.empty()) continue;
        if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
            MLOG_T(1, "err: make_dirs(path[%s]) failed when mkdir(%s) [%s]. %s:%d\n", path.c_str(),
                   cur.c_str(), strerror(errno), MLOG_AT);
            return false;
        }
    }
    // EEXIST is also what mkdir reports when a plain file has the name, so the result rests on
    // what is really there.
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> read_file(const std::string &path, size_t max_bytes) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // A signal arriving before any data was read is no error; the read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            MLOG_T(1, "err: read_file(path[%s]) failed when read() [%s]. %s:%d\n", path.c_str(),
                   strerror(errno), MLOG_AT);
            close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        // Checked before the block is added, so the result never grows past the limit; a file of
        // exactly max_bytes still passes.
        if (out.size() + size_t(n) > max_bytes) {
            MLOG_T(1, "err: read_file(path[%s]) failed: larger than %zu bytes. %s:%d\n", path.c_str(),
                   max_bytes, MLOG_AT);
            close(fd);
            return std::nullopt;
        }
        out.append(buf, size_t(n));
    }
    close(fd);
    return out;
}

bool write_file_atomic(const std::string &path, std::string_view data, uint32_t new_mode) {
    if (file_save_mode(path.c_str(), data.data(), int64_t(data.size()), 0, new_mode) == 0) return true;
    // Saved first, since the calls that build the log line could change errno.
    int err = errno;
    MLOG_T(1, "err: write_file_atomic(path[%s], len[%zu]) failed when file_save() [%s]. %s:%d\n",
           path.c_str(), data.size(), strerror(err), MLOG_AT);
    return false;
}

std::string Paths::document_path(std::string_view name) const {
    return path_join(documents(), name);
}

std::optional<std::string> Paths::resource_path(std::string_view name, std::string_view type) const {
    std::string file(name);
    if (!type.empty()) {
        file += '.';
        file += type;
    }
    // An absolute name is refused here, and so is an empty one, which would otherwise name the
    // bundle folder itself.
    if (file.empty() || file.front() == '/') return std::nullopt;
    // A resource name stays inside the bundle: no ".." component.
    size_t pos = 0;
    while (pos <= file.size()) {
        size_t slash = file.find('/', pos);
        if (slash == std::string::npos) slash = file.size();
        // Compares whole components of the joined name and type, so "a/../b" is refused while
        // "a..b" passes.
        if (file.compare(pos, slash - pos, "..") == 0 && slash - pos == 2) return std::nullopt;
        pos = slash + 1;
    }
    std::string full = path_join(bundle(), file);
    struct stat st;
    if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return full;
}

std::optional<std::string> Paths::read_resource(std::string_view name, std::string_view type) const {
    std::optional<std::string> p = resource_path(name, type);
    if (!p) return std::nullopt;
    return read_file(*p);
}

// Trailing slashes go first, because the getters append "/Documents" and the like to home_; a lone
// "/" is kept.
DirPaths::DirPaths(std::string home, std::string bundle)
    : home_(std::move(home)), bundle_(std::move(bundle)) {
    while (home_.size() > 1 && home_.back() == '/') home_.pop_back();
    while (bundle_.size() > 1 && bundle_.back() == '/') bundle_.pop_back();
    // The bundle folder is not made here. Construction goes through even if a folder cannot be
    // made.
    for (const std::string &d : {documents(), tmp(), preferences()}) make_dirs(d);
}

}  // namespace platform
