// mevent: counting events, the blocking hand-over between the threads of the media half.
//
// Every mevent_set lets exactly one mevent_wait return 0, also when the set came first. The
// shared record may live in memory shared between processes (its mutex and condition are
// process-shared); several handles may sit on one record.
#pragma once
#include <pthread.h>
#include <time.h>

#include <cstdint>

// The shared record behind one or more handles. Callers that supply their own record (for
// example in shared memory) provide at least mevent_map_size(key) zeroed or previously used
// bytes.
struct mevent_map {
    char tag[8];         // "evnt    "
    uint64_t size;       // (length of the key + 184) with its two lowest bits cleared
    int64_t use_counts;  // handles attached
    int64_t counts;      // pending signals
    pthread_condattr_t cond_attr;
    pthread_cond_t cond;
    pthread_mutexattr_t mutex_attr;
    pthread_mutex_t mutex;
    char key[];  // the key text and a NUL (empty without a key)
};

// The handle of a counting event.
struct mevent_obj {
    uint64_t here;  // 1: the record was allocated by this handle's creation
    mevent_map *map;
};

// Bytes a record for `key` (or null) takes.
uint64_t mevent_map_size(const char *key);

// New handle on `obj_map` (null: a private record is allocated). A supplied record that already
// holds the tag, the same size and (when a key is given) the same key is used as it is; any other
// is initialised. Null when memory runs out (logged).
mevent_obj *mevent_create(mevent_map *obj_map, const char *key);
// Detaches the handle; the last handle of a record destroys its mutex and condition, zeroes the
// record and frees it when this library allocated it. 0, or -1 for a null handle (logged).
int64_t mevent_destroy(mevent_obj *obj);
// Results of mevent_wait (the others fail with MEVENT_ERR_PARAM).
enum : int64_t {
    MEVENT_ERR_PARAM = -1,    // bad handle
    MEVENT_ERR_LOCK = -2,     // the lock could not be taken
    MEVENT_ERR_TIMEOUT = -3,  // the time-out passed (or the wait failed)
    MEVENT_ERR_NONE = -4,     // the wait ended without a pending signal
};
// Takes one pending signal, waiting at most `timeout_ms` for one. 0: a signal was taken; else
// MEVENT_ERR_PARAM, MEVENT_ERR_LOCK, MEVENT_ERR_TIMEOUT or MEVENT_ERR_NONE. The deadline is measured on the
// monotonic clock, so a step of the wall clock neither shortens nor stretches the wait.
int64_t mevent_wait(mevent_obj *obj, uint64_t timeout_ms);
// Adds one pending signal and wakes one waiter. 0, or -1 (bad handle, or the lock failed: logged).
int64_t mevent_set(mevent_obj *obj);
