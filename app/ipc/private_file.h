// Files that hold secrets (the password digest, the account's cameras): mode 0600 in a folder of
// mode 0700, whatever the process umask.
//
// The core's file_save replaces a file atomically and gives the new file the mode of the one it
// replaces. So before a save the folder is made private and the target is given mode 0600, or, when
// it does not exist yet, created empty with that mode; a save that then fails removes such a
// placeholder again, so a failed first save leaves no file behind.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace ipc {

class PrivateFileSave {
  public:
    // Prepares the folder of `path` and the target; ok() tells whether that worked.
    explicit PrivateFileSave(std::string path);
    // A save that was not committed removes the placeholder it made.
    ~PrivateFileSave();
    PrivateFileSave(const PrivateFileSave &) = delete;
    PrivateFileSave &operator=(const PrivateFileSave &) = delete;

    bool ok() const { return ok_; }
    const std::string &path() const { return path_; }
    // The save went through: keep the file.
    void commit() { committed_ = true; }

  private:
    std::string path_;
    bool ok_ = false;
    bool created_ = false;
    bool committed_ = false;
};

// Writes `data` to `path` atomically (file_save) with the modes above. 0, or -1 (the file keeps
// what it held; a file that did not exist is not left behind).
int64_t private_file_save(const std::string &path, std::string_view data);

}  // namespace ipc
