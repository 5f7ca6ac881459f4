// Where the app keeps its files: home, documents, tmp and the read-only bundle resources.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class Paths {
  public:
    virtual ~Paths() = default;
    virtual std::string home() const = 0;
    virtual std::string documents() const = 0;
    virtual std::string tmp() const = 0;
    // The folder of the app's bundle resources.
    virtual std::string bundle() const = 0;
    // Where the user defaults file lives.
    virtual std::string preferences() const = 0;

    // documents() with `name` appended as a path component.
    std::string document_path(std::string_view name) const;
    // The bundle file "<name>.<type>" ("<name>" when type is empty) when it exists as a
    // regular file; none otherwise, and for names that would leave the bundle folder.
    std::optional<std::string> resource_path(std::string_view name, std::string_view type) const;
    // The content of that resource (at most 64 MiB), or none.
    std::optional<std::string> read_resource(std::string_view name, std::string_view type) const;
};

// The layout of a phone app's sandbox under one home folder: <home>/Documents,
// <home>/tmp and <home>/Library/Preferences, made when missing.
class DirPaths final : public Paths {
  public:
    DirPaths(std::string home, std::string bundle);
    std::string home() const override { return home_; }
    std::string documents() const override { return home_ + "/Documents"; }
    std::string tmp() const override { return home_ + "/tmp"; }
    std::string bundle() const override { return bundle_; }
    std::string preferences() const override { return home_ + "/Library/Preferences"; }

  private:
    std::string home_;
    std::string bundle_;
};

// `dir` + "/" + `name` (no doubled slash).
std::string path_join(std::string_view dir, std::string_view name);
// Makes the folder and its missing parents. True when it exists afterwards.
bool make_dirs(const std::string &path);
// The whole file, or none when it cannot be read or is larger than `max_bytes`.
std::optional<std::string> read_file(const std::string &path, size_t max_bytes = size_t(64) << 20);
// Replaces the file atomically through the core library's file_save: a temporary file beside
// it, flushed to the disk, renamed over the target, the folder flushed. A replaced file keeps
// its mode, a new one gets `new_mode` (less the umask). On any failure the target keeps its old
// content, the temporary file is removed and the result is false (logged).
bool write_file_atomic(const std::string &path, std::string_view data, uint32_t new_mode = 0644);

}  // namespace platform
