/*
 * Prepares a save target with narrow permissions and then hands the bytes to file_save. The
 * constructor does the preparation and leaves ok() false on each early return. private_file_save
 * commits only after file_save has returned 0, and the destructor uses the flags to decide whether
 * the file stays.
 */
#include "app/ipc/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mcore/file_ex.h"
#include "mcore/printf_ex.h"
#include "platform/paths.h"

PRINTF_EX_MODULE("app.ipc.tavua.private_file")

namespace ipc {

namespace {

// "a" gives ".", "/a" gives "/" and "/x/y/a" gives "/x/y".
std::string folder_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

PrivateFileSave::PrivateFileSave(std::string path) : path_(std::move(path)) {
    if (path_.empty()) return;
    std::string dir = folder_of(path_);
    if (!platform::make_dirs(dir)) return;
    if (dir != "." && dir != "/" && chmod(dir.c_str(), 0700) != 0) {
        MLOG_T(1, "err: PrivateFileSave(path[%s]) failed when chmod(folder) [%s]. %s:%d\n", path_.c_str(),
               strerror(errno), MLOG_AT);
        return;
    }
    struct stat st;
    // lstat looks at a symbolic link itself, so a link is refused as not regular and the mode of
    // its target is not touched.
    if (lstat(path_.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            MLOG_T(1, "err: PrivateFileSave(path[%s]) failed: not a regular file. %s:%d\n", path_.c_str(),
                   MLOG_AT);
            return;
        }
        if ((st.st_mode & 07777) != 0600 && chmod(path_.c_str(), 0600) != 0) {
            MLOG_T(1, "err: PrivateFileSave(path[%s]) failed when chmod() [%s]. %s:%d\n", path_.c_str(),
                   strerror(errno), MLOG_AT);
            return;
        }
        ok_ = true;
        return;
    }
    // With O_EXCL the open fails if something appeared at the path since lstat, so created_ marks
    // only a file made here.
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        MLOG_T(1, "err: PrivateFileSave(path[%s]) failed when open() [%s]. %s:%d\n", path_.c_str(),
               strerror(errno), MLOG_AT);
        return;
    }
    // Set before fchmod, so the empty file is also removed when setting its mode fails.
    created_ = true;
    // The umask may have taken bits away from 0600; never adds any.
    bool mode_ok = fchmod(fd, 0600) == 0;
    close(fd);
    ok_ = mode_ok;
}

PrivateFileSave::~PrivateFileSave() {
    if (created_ && !committed_) unlink(path_.c_str());
}

int64_t private_file_save(const std::string &path, std::string_view data) {
    PrivateFileSave save(path);
    if (!save.ok()) return -1;
    if (file_save(path.c_str(), data.empty() ? "" : data.data(), static_cast<int64_t>(data.size()), 0) != 0) {
        MLOG_T(1, "err: private_file_save(path[%s], len[%zu]) failed when file_save(). %s:%d\n", path.c_str(),
               data.size(), MLOG_AT);
        return -1;
    }
    save.commit();
    return 0;
}

}  // namespace ipc
