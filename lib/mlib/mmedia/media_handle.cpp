// The registry of live handles.
#include "mmedia/media_handle.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "mcore/hot.h"
#include "mmedia/media_channel.h"
#include "mmedia/media_internal.h"

namespace {

// One registered id. The entry owns one use of its channel, taken before the insert and given back
// after the erase, but it doesn't own the memory at ptr.
struct handle_entry {
    uint64_t kind;
    void *ptr;
    uint64_t size;
    media_channel *channel;
};

// Guards the map and the counter. Look-ups take G while holding this mutex, so a thread that
// already holds G must not wait for it, or the two can deadlock.
std::mutex g_mutex;
std::unordered_map<uint64_t, handle_entry> g_entries;
// Starts at 1, which leaves 0 free to mean failure.
uint64_t g_next = 1;

void hold_channel(media_channel *c) {
    media__global_lock(MLOG_AT);
    media___object_hold(c);
    media__global_unlock(MLOG_AT);
}

constexpr uint64_t kFamilyMask = 0xFFFFFFFF00000000ull;

}  // namespace

uint64_t media_handle_put_sized(uint64_t kind, void *ptr, uint64_t size, media_channel *channel) {
    // Held before the entry becomes visible, since another thread could find it by channel or
    // pointer as soon as the mutex is free.
    if (channel) hold_channel(channel);
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        try {
            id = g_next;
            g_entries.emplace(id, handle_entry{kind, ptr, size, channel});
            // Advances only after a successful insert, so a throwing emplace uses up no id.
            ++g_next;
        } catch (...) {
            id = 0;
        }
    }
    if (!id && channel) media_handle_release_channel(channel);
    return id;
}

uint64_t media_handle_put(uint64_t kind, void *ptr, media_channel *channel) {
    return media_handle_put_sized(kind, ptr, 0, channel);
}

// On a miss it returns before writing *size or *channel, so callers must initialise both if they
// read them regardless of the result.
MLIB_HOT void *media_handle_get_sized(uint64_t kind, uint64_t id, uint64_t *size, media_channel **channel) {
    media_channel *held = nullptr;
    void *ptr = nullptr;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        auto it = g_entries.find(id);
        // An entry whose pointer is not set yet names nothing (and holds nothing for the caller).
        if (it == g_entries.end() || it->second.kind != kind || !it->second.ptr) return nullptr;
        ptr = it->second.ptr;
        if (size) *size = it->second.size;
        held = it->second.channel;
        // The caller's hold is taken while the entry's own hold still keeps the record: a drop on
        // another thread waits for the registry's lock (G is taken after it, never before).
        if (channel && held) {
            media__global_lock(MLOG_AT);
            media___object_hold(held);
            media__global_unlock(MLOG_AT);
        }
    }
    if (channel) *channel = held;
    return ptr;
}

MLIB_HOT void *media_handle_get(uint64_t kind, uint64_t id, media_channel **channel) {
    return media_handle_get_sized(kind, id, nullptr, channel);
}

// Only the pointer changes; kind, size and channel stay as registered. Setting null makes look-ups
// miss again while the entry keeps its channel hold.
void media_handle_set(uint64_t id, void *ptr) {
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = g_entries.find(id);
    if (it != g_entries.end()) it->second.ptr = ptr;
}

void media_handle_drop(uint64_t id) {
    media_channel *ch = nullptr;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        auto it = g_entries.find(id);
        if (it == g_entries.end()) return;
        ch = it->second.channel;
        g_entries.erase(it);
    }
    // Released after the registry lock is gone, from the copy taken before the erase; this may be
    // the last use and free the record.
    if (ch) media_handle_release_channel(ch);
}

MLIB_HOT void media_handle_release_channel(media_channel *channel) {
    if (!channel) return;
    media__global_lock(MLOG_AT);
    media___object_release(channel);
    media__global_unlock(MLOG_AT);
}

// Scans every entry. A null channel matches only entries registered without one, and the result
// carries no hold.
void *media_handle_find(uint64_t kind, const media_channel *channel, const void *skip) {
    std::lock_guard<std::mutex> g(g_mutex);
    for (auto &kv : g_entries)
        if (kv.second.kind == kind && kv.second.channel == channel && kv.second.ptr && kv.second.ptr != skip)
            return kv.second.ptr;
    return nullptr;
}

media_channel *media_handle_channel_of(uint64_t kind, const void *ptr) {
    if (!ptr) return nullptr;
    std::lock_guard<std::mutex> g(g_mutex);
    for (auto &kv : g_entries) {
        if (kv.second.kind != kind || kv.second.ptr != ptr || !kv.second.channel) continue;
        // Taken under the registry lock, so a concurrent drop cannot give back the entry's own use
        // first.
        hold_channel(kv.second.channel);
        return kv.second.channel;
    }
    return nullptr;
}

bool media_handle_param(media_params *params, const char *key, uint64_t *out) {
    if (!params || !key || !out) return false;
    const uint64_t n = std::strlen(key);
    len_str *v = media_params_get(params, n, key);
    if (!v || !v->len) return false;
    // Two different defaults: a value that is not a number gives back the default.
    const int64_t a = media_params_get_int(params, n, key, -1);
    const int64_t b = media_params_get_int(params, n, key, -2);
    if (a != b) return false;
    *out = static_cast<uint64_t>(a);
    return true;
}

uint64_t media_handle_counts(uint64_t family) {
    std::lock_guard<std::mutex> g(g_mutex);
    if (!family) return g_entries.size();
    uint64_t n = 0;
    // Masks both sides, so a full kind passed as family counts its whole family.
    for (auto &kv : g_entries) n += (kv.second.kind & kFamilyMask) == (family & kFamilyMask);
    return n;
}
