// Events, the global media lock, channel lock handles, the lock hand-over and the lock checker.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "mcore/hot.h"
#include "mmedia/media_internal.h"

PRINTF_EX_MODULE("lib.mlib.mmedia.media_channel")

#ifndef MMEDIA_LOCK_CHECK
#define MMEDIA_LOCK_CHECK 1
#endif

const len_str media_event_names[media_ev_name_counts] = {
    MEDIA_LSTR("create"),   MEDIA_LSTR("destroy"), MEDIA_LSTR("ctrl"),  MEDIA_LSTR("start"),
    MEDIA_LSTR("stop"),     MEDIA_LSTR("link"),    MEDIA_LSTR("check"), MEDIA_LSTR("linked"),
    MEDIA_LSTR("unlinked"), MEDIA_LSTR("active"),  MEDIA_LSTR("call"),  MEDIA_LSTR("sample"),
    MEDIA_LSTR("write"),    MEDIA_LSTR("play"),    MEDIA_LSTR("pause"),
};

// Compares length, then bytes, so a prefix such as "creat" (5 against 6) or a different case does
// not match. The data test keeps a null pointer away from memcmp.
MLIB_HOT bool media_event_is(const len_str &s, media_event_name_index name) {
    const len_str &n = media_event_names[name];
    return s.len == n.len && s.data && std::memcmp(s.data, n.data, n.len) == 0;
}

namespace {

// G: one process-wide lock, constant-initialised before any thread can use it.
std::mutex g_media_global_mutex;

// The number is the pthread handle, useful for telling threads apart in messages; it is not the
// kernel's thread id.
long thread_number() {
    return static_cast<long>(pthread_self());
}

// Text of a len_str for "%.*s" (never a null pointer).
const char *text_of(const len_str &s) {
    return s.data ? s.data : "";
}
// Goes together with text_of: null data gives length 0 whatever len says, so "%.*s" reads nothing.
// The cast is needed because that precision argument has to be an int.
int len_of(const len_str &s) {
    return s.data ? static_cast<int>(s.len) : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lock checker

#if MMEDIA_LOCK_CHECK
namespace {

// Each lock taken must rank above those held, so the three named ranks fill three entries at most;
// the bound protects the array against other ranks.
constexpr int kMaxHeld = 8;

// Entries 0 to n - 1 are the locks held, in the order they were taken.
struct held_locks {
    int n = 0;
    media_lock_held e[kMaxHeld];
};
// One list per thread, so the checker needs no lock of its own. It also means that a lock has to
// be released by the thread that took it.
thread_local held_locks t_held;

const char *rank_name(int64_t rank) {
    switch (rank) {
        case media_lock_rank_channel:
            return "channel";
        case media_lock_rank_engine:
            return "engine";
        case media_lock_rank_global:
            return "global";
        default:
            return "unknown";
    }
}

// Reports the offending lock, then each lock the thread holds with the place it was taken, and
// aborts. It does not return, so callers need no way to go on after it.
[[noreturn]] void violation(const char *what, int64_t rank, const void *lock, const char *file, int line) {
    std::fprintf(stderr, "media lock check: thread[%ld] %s: %s lock[%p] at %s:%d\n", thread_number(), what,
                 rank_name(rank), lock, file ? file : "?", line);
    for (int i = 0; i < t_held.n; ++i)
        std::fprintf(stderr, "media lock check:   holds %s lock[%p] taken at %s:%d\n",
                     rank_name(t_held.e[i].rank), t_held.e[i].lock, t_held.e[i].file ? t_held.e[i].file : "?",
                     t_held.e[i].line);
    std::fprintf(stderr,
                 "media lock check: a thread holds at most one channel lock, then the engine lock, then the "
                 "global lock, taken in that order (a handler calls the graph with its own event)\n");
    std::fflush(stderr);
    std::abort();
}

}  // namespace

bool media_lock_check_enabled() {
    return true;
}

// Records a lock about to be taken. Callers run it before they block on the mutex, so a deadlock
// in the making ends in a report instead of a hang.
void media_lock_check_take(int64_t rank, const void *lock, const char *file, int line) {
    for (int i = 0; i < t_held.n; ++i) {
        const media_lock_held &h = t_held.e[i];
        // The three tests go from special to general. The same lock and a second channel lock
        // would also satisfy the last one, h.rank >= rank, and would then be reported only as out
        // of order.
        if (h.lock == lock && h.rank == rank)
            violation("takes a lock it already holds", rank, lock, file, line);
        if (h.rank == rank && rank == media_lock_rank_channel)
            violation("takes a second channel lock", rank, lock, file, line);
        if (h.rank >= rank) violation("takes a lock out of order", rank, lock, file, line);
    }
    if (t_held.n == kMaxHeld) violation("holds too many locks", rank, lock, file, line);
    t_held.e[t_held.n++] = media_lock_held{rank, lock, file, line};
}

// Removes a lock wherever it stands in the list, so locks may be released in any order. With
// channel, engine and global held, dropping engine moves global from entry 2 to 1 and leaves n at
// 2.
void media_lock_check_drop(int64_t rank, const void *lock, const char *file, int line) {
    for (int i = t_held.n - 1; i >= 0; --i) {
        if (t_held.e[i].rank == rank && t_held.e[i].lock == lock) {
            for (int j = i + 1; j < t_held.n; ++j) t_held.e[j - 1] = t_held.e[j];
            --t_held.n;
            return;
        }
    }
    violation("releases a lock it does not hold", rank, lock, file, line);
}

// Copies at most max entries but returns the full number held, so a null out with max 0 just asks
// for the count.
int64_t media_lock_check_held(media_lock_held *out, int64_t max) {
    for (int i = 0; out && i < t_held.n && i < max; ++i) out[i] = t_held.e[i];
    return t_held.n;
}

// A null lock asks whether any lock of that rank is held.
bool media_lock_check_holds(int64_t rank, const void *lock) {
    for (int i = 0; i < t_held.n; ++i)
        if (t_held.e[i].rank == rank && (!lock || t_held.e[i].lock == lock)) return true;
    return false;
}

#else

// Without the checker the same functions exist but know nothing: holds() is false even for a lock
// that is held. Code that relies on its answer has to ask this function first.
bool media_lock_check_enabled() {
    return false;
}
void media_lock_check_take(int64_t, const void *, const char *, int) {}
void media_lock_check_drop(int64_t, const void *, const char *, int) {}
int64_t media_lock_check_held(media_lock_held *, int64_t) {
    return 0;
}
bool media_lock_check_holds(int64_t, const void *) {
    return false;
}

#endif

// ---------------------------------------------------------------------------------------------
// Global lock and channel lock handles

MLIB_HOT void media__global_lock(const char *file, int line) {
    // Checked before locking, because a thread that locks a std::mutex it already owns would hang
    // or worse.
    media_lock_check_take(media_lock_rank_global, &g_media_global_mutex, file, line);
    g_media_global_mutex.lock();
}

MLIB_HOT void media__global_unlock(const char *file, int line) {
    // Checked before unlocking: a thread that does not hold the lock aborts here and does not
    // unlock a mutex it does not own.
    media_lock_check_drop(media_lock_rank_global, &g_media_global_mutex, file, line);
    g_media_global_mutex.unlock();
}

// The lock is recorded before the attempt, so the order rules apply even when it fails; a failure
// takes the record back.
bool media__global_try_lock(const char *file, int line) {
    media_lock_check_take(media_lock_rank_global, &g_media_global_mutex, file, line);
    if (g_media_global_mutex.try_lock()) return true;
    media_lock_check_drop(media_lock_rank_global, &g_media_global_mutex, file, line);
    return false;
}

// Locks a channel. A null lock or one without a mutex is skipped, and media__lock_give skips the
// same cases, so the pair stays balanced.
MLIB_HOT void media__lock_take(media_lock *lock, const media_event *ev, const char *file, int line) {
    if (!lock || !lock->mutex) return;
    media_lock_check_take(media_lock_rank_channel, lock, file, line);
    lock->mutex->lock();
    // lockcounts changes under the mutex and should be 0 here. Anything else means the bookkeeping
    // is off; that is logged with the value after the increment (3 becomes 4) and the caller still
    // gets the lock.
    if (lock->lockcounts++ != 0) {
        MLOG_T(1, "err: lock[%p] event[%.*s.%.*s] thread[%ld] func[%p] relock lockcounts[%ld]. %s:%d\r\n",
               static_cast<void *>(lock), ev ? len_of(ev->type) : 0, ev ? text_of(ev->type) : "",
               ev ? len_of(ev->sub) : 0, ev ? text_of(ev->sub) : "", thread_number(),
               ev ? ev->callback : nullptr, static_cast<long>(lock->lockcounts), file ? file : "", line);
    }
}

MLIB_HOT void media__lock_give(media_lock *lock, const char *file, int line) {
    if (!lock || !lock->mutex) return;
    // Counted down while the mutex is still held, as the next owner expects 0. The test keeps the
    // count from wrapping below 0.
    if (lock->lockcounts) --lock->lockcounts;
    media_lock_check_drop(media_lock_rank_channel, lock, file, line);
    lock->mutex->unlock();
}

// A null event, or one without a lock, is accepted and does nothing; the result is 0 either way.
MLIB_HOT int64_t media_ctx_event_unlock(media_event *event, const char *file, int line) {
    if (event && event->lock) media__lock_give(event->lock, file, line);
    return 0;
}

MLIB_HOT int64_t media_ctx_event_lock(media_event *event, const char *file, int line) {
    if (event && event->lock) media__lock_take(event->lock, event, file, line);
    return 0;
}

// Swaps the channel lock of the caller's event for the global lock for as long as the object
// lives. Between the two steps neither lock is held, so another thread may change the channel:
// what was read under its lock has to be checked again. A null event takes just the global lock.
MLIB_HOT media__handover::media__handover(media_event *ctx_event, const char *file, int line)
    : ctx_(ctx_event), file_(file), line_(line) {
    if (ctx_ && ctx_->lock) media__lock_give(ctx_->lock, file_, line_);
    media__global_lock(file_, line_);
}

MLIB_HOT media__handover::~media__handover() {
    // The global lock has to go first, since taking a channel lock under it breaks the lock order.
    // ctx_ is used here again, so the event must outlive this object.
    media__global_unlock(file_, line_);
    if (ctx_ && ctx_->lock) media__lock_take(ctx_->lock, ctx_, file_, line_);
}

// ---------------------------------------------------------------------------------------------
// Events

MLIB_HOT media_event media__event_make(media_event_name_index type, len_str sub, void *target, void *source,
                                       media_lock *lock, void *callback, media_params *params) {
    media_event ev{};
    ev.type = media_event_names[type];
    ev.sub = sub;
    ev.target = target;
    ev.source = source;
    ev.lock = lock;
    ev.callback = callback;
    ev.params = params;
    return ev;
}

// Builds the log text in a fixed buffer returned by value, so no caller shares it; snprintf cuts
// text that is too long. The kinds of target and source are looked up from their pointers.
media__event_text media__event_str(const media_event *ev) {
    media__event_text t;
    if (!ev) {
        std::snprintf(t.s, sizeof t.s, "%p{.[->]}", static_cast<const void *>(ev));
        return t;
    }
    std::snprintf(t.s, sizeof t.s, "%p{%.*s.%.*s[%s->%s]}", static_cast<const void *>(ev), len_of(ev->type),
                  text_of(ev->type), len_of(ev->sub), text_of(ev->sub), media_object_kind_name(ev->target),
                  media_object_kind_name(ev->source));
    return t;
}

// Calls a channel's handler with a new event and returns the result of the call. Without a handler
// it returns 0 and leaves the channel untouched.
int64_t media__raise(media_channel_on_event_fn fn, media_channel *channel, media_event_name_index type,
                     len_str sub, void *target, void *source, media_params *params, const char *file,
                     int line) {
    if (!fn) return 0;
    // Held across the call: the handler may destroy the channel, whose record (and lock) must
    // stay until the lock is given back and the caller has looked at its tag.
    media___object_hold(channel);
    // The event lives on this stack frame, so a handler must not keep its address after it
    // returns.
    media_event ev =
        media__event_make(type, sub, target, source, &channel->lock, reinterpret_cast<void *>(fn), params);
    const int64_t r = media__call_out(&ev, file, line, [&] { return fn(channel, &ev); });
    media___object_release(channel);
    return r;
}
