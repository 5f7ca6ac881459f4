// Stored playlist files loaded with their child lists: the input is split into a root list and
// two child lists that may name each other, the root or files that do not exist.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "mcore/fuzz_support.h"
#include "mplaylist/m3u8.h"

namespace {

// A fixed buffer rather than a string: the exit handler runs after static objects are gone.
char g_dir[64];

void cleanup() {
    char path[128];
    for (const char *f : {"/index.m3u8", "/day/a.m3u8", "/day/b.m3u8"}) {
        std::snprintf(path, sizeof path, "%s%s", g_dir, f);
        unlink(path);
    }
    std::snprintf(path, sizeof path, "%s/day", g_dir);
    rmdir(path);
    rmdir(g_dir);
}

const char *work_dir() {
    // In memory when the system has a tmpfs at /dev/shm: rewriting the three files on a disk
    // file system writes them back at every input (a truncated file is flushed when closed),
    // which made the disk, not the parser, set the pace.
    static const bool made = [] {
        bool ok = false;
        for (const char *base : {"/dev/shm", "/tmp"}) {
            std::snprintf(g_dir, sizeof g_dir, "%s/m3u8_load_fuzz_XXXXXX", base);
            if ((ok = mkdtemp(g_dir) != nullptr)) break;
        }
        if (!ok) return false;
        char day[128];
        std::snprintf(day, sizeof day, "%s/day", g_dir);
        mkdir(day, 0755);
        std::atexit(cleanup);
        return true;
    }();
    return made ? g_dir : "/tmp";
}

void put(const std::string &path, const char *data, size_t len) {
    if (FILE *f = std::fopen(path.c_str(), "wb")) {
        if (len) std::fwrite(data, 1, len, f);
        std::fclose(f);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    const std::string dir = work_dir();
    // Parts are separated by "\n====\n".
    const std::string in(reinterpret_cast<const char *>(data), size);
    std::string parts[3];
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        size_t sep = i < 2 ? in.find("\n====\n", at) : std::string::npos;
        parts[i] = in.substr(at, sep == std::string::npos ? std::string::npos : sep - at);
        if (sep == std::string::npos) {
            at = in.size();
        } else {
            at = sep + 6;
        }
    }
    put(dir + "/index.m3u8", parts[0].data(), parts[0].size());
    put(dir + "/day/a.m3u8", parts[1].data(), parts[1].size());
    put(dir + "/day/b.m3u8", parts[2].data(), parts[2].size());
    if (m3u8_list *list = m3u8_list_load((dir + "/index.m3u8").c_str(), 1)) {
        int64_t t = 0, p = 0;
        m3u8_list_seek_by_time(list, 1425445567, &t, &p);
        p = 0;
        m3u8_list_seek_by_duration(list, 450, &t, &p);
        int64_t nt = 0, np = 0;
        int steps = 0;
        for (m3u8_item *it = m3u8_list_next(list, nullptr, &nt, &np); it && steps < 100000;
             it = m3u8_list_next(list, it, &nt, &np))
            ++steps;
        m3u8_list_destroy(list);
    }
    return 0;
}
