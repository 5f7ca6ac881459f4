// Whole-file reading and writing, directory creation and the names of diagnostic dump files.
#pragma once
#include <cstdint>

// Flag bit: hold an exclusive advisory lock on the file while reading / writing.
inline constexpr uint64_t FILE_FLAG_LOCK = 1;

// Result codes; each function below says which it returns.
enum : int64_t {
    FILE_ERR_PARAM = -1,   // bad arguments
    FILE_ERR_MEMORY = -1,  // dir_make: no memory
    FILE_ERR_SAVE = -1,    // file_save: the file was not replaced (the old one is intact)
    FILE_ERR_MKDIR = -2,   // dir_make: a directory cannot be created
    FILE_ERR_BUFFER = -2,  // file_log_name_prepare: the buffer is too small
};

// Creates every directory of the path ("/" and "\" both separate; mode 0774). 0 when all exist
// afterwards (also for a null or empty path); FILE_ERR_MEMORY; FILE_ERR_MKDIR (those made before
// stay).
int64_t dir_make(const char *path);

// The whole file (1 to 2,147,483,647 bytes) in a new buffer with a NUL behind it, its length in
// *len when asked; null for an empty or unreadable file. Free with file_unload.
char *file_load(const char *name, int64_t *len, uint64_t flags);
// 0, or FILE_ERR_PARAM for null.
int64_t file_unload(char *data);
// Replaces the file with `len` bytes atomically: a temporary file in the same folder is written,
// flushed to disk and renamed over the target, so readers see the old or the new content whole.
// With FILE_FLAG_LOCK the target is locked while it is replaced. A replaced file keeps its mode;
// a new one gets 0666 less the umask. Temporary files of the same target left by a writer that
// was killed are removed on the way. 0, or FILE_ERR_SAVE (the old file intact, errno kept).
int64_t file_save(const char *path, const void *data, int64_t len, uint64_t flags);
// As file_save, a new file getting `new_mode` (less the umask) instead.
int64_t file_save_mode(const char *path, const void *data, int64_t len, uint64_t flags, uint32_t new_mode);

// Name of a diagnostic dump file: <prefix><module>-[<type>-]YYYYMMDD-hhmmss-<id>-<count>[.<ext>],
// the prefix from the environment variable `env_path_name`, wanted only when it and the module
// list in `env_module_name` are set and the list contains `module`. 0 with the name written;
// 0 with the buffer untouched when no dump is wanted; FILE_ERR_PARAM; FILE_ERR_BUFFER.
int64_t file_log_name_prepare(const char *env_path_name, const char *env_module_name, const char *module,
                              const char *type, int64_t id, const char *file_ex, int64_t buf_size, char *buf);
