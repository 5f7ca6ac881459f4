/*
 * Implements counting events on a process-shared mutex and condition kept in one record.
 * mevent_create attaches a handle to a record, setting the record up first unless it already
 * matches; mevent_set raises the pending count and signals, mevent_wait lowers it, sleeping once
 * if it is zero. mevent_destroy detaches, and the last handle tears the record down. The pending
 * count is guarded by the record's mutex, the handle count is atomic, and a process-wide set
 * remembers which records were allocated here.
 */
#include "mcore/mevent.h"
#include "mcore/mevent_internal.h"

#include <atomic>
#include <cerrno>
#include <limits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("lib.mlib.mcore.mevent")

namespace {

// All eight bytes are used and there is no NUL, so the tag is compared with memcmp and never as a
// string.
constexpr char kTag[8] = {'e', 'v', 'n', 't', ' ', ' ', ' ', ' '};
constexpr uint64_t kBaseSize = 184;

// The size formula leaves at least 181 bytes beside the key; the fixed part and the NUL must fit.
static_assert(offsetof(mevent_map, key) + 1 <= kBaseSize - 3, "mevent_map outgrew its size formula");

// Records this library allocated. The last handle of such a record frees it, whichever handle
// made it: a record shared by handles that are destroyed in any order is neither leaked nor
// freed while still in use.
std::mutex g_owned_lock;
// Callers hold g_owned_lock. The set is allocated once and never deleted, so handles may still be
// destroyed while static destructors run.
std::unordered_set<mevent_map *> &owned() {
    static auto *s = new std::unordered_set<mevent_map *>;
    return *s;
}

const char *key_of(const mevent_obj *obj) {
    return obj && obj->map ? obj->map->key : "";
}
long here_of(const mevent_obj *obj) {
    return obj ? long(obj->here) : 0;
}
long counts_of(const mevent_obj *obj) {
    return obj && obj->map ? long(obj->map->counts) : 0;
}

// The key is read only after tag and size agree. Size alone cannot tell keys apart: "k7" and "abc"
// both give 184.
bool matches(const mevent_map *m, uint64_t size, const char *key) {
    if (std::memcmp(m->tag, kTag, sizeof kTag) != 0 || m->size != size) return false;
    return !key || std::strcmp(m->key, key) == 0;
}

// Process-shared mutex and a condition on the monotonic clock; false (nothing left to destroy)
// on failure.
bool init_sync(mevent_map *m) {
    // Each failure branch undoes exactly the steps that succeeded before it, because destroying an
    // object that was never initialised is undefined.
    if (pthread_mutexattr_init(&m->mutex_attr) != 0) return false;
    if (pthread_mutexattr_setpshared(&m->mutex_attr, PTHREAD_PROCESS_SHARED) != 0 ||
        pthread_mutex_init(&m->mutex, &m->mutex_attr) != 0) {
        pthread_mutexattr_destroy(&m->mutex_attr);
        return false;
    }
    if (pthread_condattr_init(&m->cond_attr) != 0) {
        pthread_mutex_destroy(&m->mutex);
        pthread_mutexattr_destroy(&m->mutex_attr);
        return false;
    }
    if (pthread_condattr_setpshared(&m->cond_attr, PTHREAD_PROCESS_SHARED) != 0 ||
        pthread_condattr_setclock(&m->cond_attr, CLOCK_MONOTONIC) != 0 ||
        pthread_cond_init(&m->cond, &m->cond_attr) != 0) {
        pthread_condattr_destroy(&m->cond_attr);
        pthread_mutex_destroy(&m->mutex);
        pthread_mutexattr_destroy(&m->mutex_attr);
        return false;
    }
    return true;
}

}  // namespace

uint64_t mevent_map_size(const char *key) {
    uint64_t klen = key ? std::strlen(key) : 0;
    // Rounds down to a multiple of four: a five-character key gives 189, stored as 188.
    return (klen + kBaseSize) & ~uint64_t(3);
}

timespec mevent__deadline(const timespec &now, uint64_t timeout_ms) {
    constexpr time_t kMax = std::numeric_limits<time_t>::max();
    timespec d = now;
    uint64_t sec = timeout_ms / 1000;
    long nsec = long(timeout_ms % 1000) * 1000000L + now.tv_nsec;
    // Both parts are below one second, so the sum is below two and one carry is enough: 0.6 s +
    // 1.5 s gives sec 1 and 1.1e9 ns, which becomes sec 2 and 1e8 ns.
    if (nsec >= 1000000000L) {
        nsec -= 1000000000L;
        ++sec;
    }
    d.tv_nsec = nsec;
    // Compares against the room left instead of adding first, since signed overflow is undefined.
    // A negative `now` is caught first because kMax minus it would overflow too.
    if (now.tv_sec < 0 || sec > uint64_t(kMax - now.tv_sec)) {
        d.tv_sec = kMax;
        d.tv_nsec = 999999999L;
    } else {
        d.tv_sec = now.tv_sec + time_t(sec);
    }
    return d;
}

mevent_obj *mevent_create(mevent_map *obj_map, const char *key) {
    uint64_t size = mevent_map_size(key);
    auto *obj = static_cast<mevent_obj *>(std::calloc(1, sizeof(mevent_obj)));
    if (!obj) {
        MLOG(1, "err: mevent_create(obj_map[%p], key[%s]) failed when malloc(%d). %s:%d\r\n",
             static_cast<void *>(obj_map), key ? key : "", int(sizeof(mevent_obj)), MLOG_AT);
        return nullptr;
    }
    mevent_map *m = obj_map;
    if (!m) {
        // The zeroed memory carries no tag, so a new record always goes through the initialisation
        // below.
        m = static_cast<mevent_map *>(std::calloc(1, size));
        if (!m) {
            MLOG(1, "err: mevent_create(obj_map[%p], key[%s]) failed when malloc(%d). %s:%d\r\n",
                 static_cast<void *>(obj_map), key ? key : "", int(size), MLOG_AT);
            std::free(obj);
            return nullptr;
        }
        // The insertion may throw when memory runs out; it is turned into a null result, with
        // record and handle both released.
        try {
            std::lock_guard<std::mutex> g(g_owned_lock);
            owned().insert(m);
        } catch (const std::bad_alloc &) {
            MLOG(1, "err: mevent_create(obj_map[%p], key[%s]) failed when malloc(%d). %s:%d\r\n",
                 static_cast<void *>(obj_map), key ? key : "", int(sizeof(void *) * 4), MLOG_AT);
            std::free(m);
            std::free(obj);
            return nullptr;
        }
        obj->here = 1;
    }
    if (!matches(m, size, key)) {
        // Also resets both counters, so signals or handle counts left in the old bytes do not
        // carry over.
        std::memset(m, 0, size);
        if (!init_sync(m)) {
            MLOG(1, "err: mevent_create(obj_map[%p], key[%s]) failed when pthread_mutex_init(). %s:%d\r\n",
                 static_cast<void *>(obj_map), key ? key : "", MLOG_AT);
            // A supplied record stays with its caller, zeroed in part or whole; one allocated
            // above leaves the set before its memory is freed, so the set holds no stale address.
            if (obj->here) {
                std::lock_guard<std::mutex> g(g_owned_lock);
                owned().erase(m);
                std::free(m);
            }
            std::free(obj);
            return nullptr;
        }
        m->size = size;
        if (key) std::memcpy(m->key, key, std::strlen(key) + 1);
        // The tag goes last: a record carries it only once it is complete.
        std::memcpy(m->tag, kTag, sizeof kTag);
    }
    // Atomic because handles may be attached and detached by several threads or processes without
    // taking the record's mutex.
    std::atomic_ref<int64_t>(m->use_counts).fetch_add(1, std::memory_order_acq_rel);
    obj->map = m;
    return obj;
}

int64_t mevent_destroy(mevent_obj *obj) {
    if (!obj || !obj->map) {
        MLOG(1,
             "err: mevent_destroy(obj[%p{map[%p], key[%s], here[%ld], counts[%ld]}]) failed with invalid "
             "param. %s:%d\r\n",
             static_cast<void *>(obj), obj ? static_cast<void *>(obj->map) : nullptr, key_of(obj),
             here_of(obj), counts_of(obj), MLOG_AT);
        return -1;
    }
    mevent_map *m = obj->map;
    // fetch_sub returns the value before the decrement, so 1 means this was the last handle.
    if (std::atomic_ref<int64_t>(m->use_counts).fetch_sub(1, std::memory_order_acq_rel) == 1) {
        pthread_mutex_destroy(&m->mutex);
        pthread_cond_destroy(&m->cond);
        pthread_mutexattr_destroy(&m->mutex_attr);
        pthread_condattr_destroy(&m->cond_attr);
        // Read before the memset, which clears the size field as well. Losing the tag makes a
        // later mevent_create on the same memory initialise it again.
        uint64_t size = m->size;
        std::memset(static_cast<void *>(m), 0, size);
        bool mine;
        {
            std::lock_guard<std::mutex> g(g_owned_lock);
            // erase reports 1 only for a record allocated here. The decision does not use `here`,
            // since the last handle may not be the one that allocated the record.
            mine = owned().erase(m) != 0;
        }
        if (mine) std::free(m);
    }
    std::free(obj);
    return 0;
}

int64_t mevent_wait(mevent_obj *obj, uint64_t timeout_ms) {
    if (!obj || !obj->map) return MEVENT_ERR_PARAM;
    mevent_map *m = obj->map;
    if (pthread_mutex_lock(&m->mutex) != 0) return MEVENT_ERR_LOCK;
    int64_t ret;
    if (m->counts > 0) {
        --m->counts;
        ret = 0;
    } else {
        // The condition runs on the monotonic clock (see init_sync), so the deadline does too.
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        timespec deadline = mevent__deadline(now, timeout_ms);
        // Waits once, without a loop. If another thread takes the new signal before this one gets
        // the mutex back, or the wake-up is spurious, the count is 0 and the caller gets
        // MEVENT_ERR_NONE and may retry.
        int rc = pthread_cond_timedwait(&m->cond, &m->mutex, &deadline);
        if (rc != 0) {
            ret = MEVENT_ERR_TIMEOUT;
        } else if (m->counts <= 0) {
            ret = MEVENT_ERR_NONE;
        } else {
            --m->counts;
            ret = 0;
        }
    }
    pthread_mutex_unlock(&m->mutex);
    return ret;
}

int64_t mevent_set(mevent_obj *obj) {
    if (!obj || !obj->map) return -1;
    mevent_map *m = obj->map;
    int rc = pthread_mutex_lock(&m->mutex);
    if (rc != 0) {
        // pthread calls return the error code rather than setting errno, hence strerror(rc).
        MLOG(1,
             "err: mevent_set(obj[%p{map[%p], key[%s], here[%ld], counts[%ld]}]) failed when "
             "pthread_mutex_lock() "
             "syserr[%s]. %s:%d\r\n",
             static_cast<void *>(obj), static_cast<void *>(m), m->key, here_of(obj), long(m->counts),
             strerror(rc), MLOG_AT);
        return -1;
    }
    // Raised under the mutex, so a waiter cannot find 0 and then miss the signal before it sleeps:
    // timedwait releases the mutex and starts waiting in one step.
    ++m->counts;
    pthread_cond_signal(&m->cond);
    pthread_mutex_unlock(&m->mutex);
    return 0;
}
