// Internals of the media graph shared by its source files and its tests: allocation (with the
// test seam that fails a chosen allocation), the object life cycle, rings, the global lock and
// the lock hand-over, and the routines of types, capabilities, names and the module.
//
// Everything marked "under G" runs with the global media lock held.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "mcore/printf_ex.h"
#include "mmedia/media_channel.h"
#include "mmedia/media_lock_check.h"

// ---------------------------------------------------------------------------------------------
// Allocation

// Zeroed memory for the graph, released with media__free. Every allocation of the graph goes
// through here so that tests can make any one of them fail.
void *media__alloc(size_t size);
void media__free(void *p);
// Test seam: the `nth` allocation from now on (1 = the next one) fails, once; 0 disarms. With
// `this_thread_only` only the calling thread's allocations count.
void media__alloc_fail_nth(uint64_t nth, bool this_thread_only);
// True while an armed failure has not happened yet.
bool media__alloc_fail_armed();
// Allocations requested since the start (failed ones included).
uint64_t media__alloc_counts();

// Owned, NUL-terminated copy of `len` bytes into `out` ({0, null} for length 0). 0, or -1 when
// memory runs out (out left {0, null}).
int64_t media__str_dup(len_str *out, uint64_t len, const char *src);
void media__str_free(len_str *s);

// ---------------------------------------------------------------------------------------------
// Object life cycle (one set of helpers for every kind)

// Allocates `size` zeroed bytes, sets the kind and the live tag, counts the object. Null when
// memory runs out.
void *media___object_create(int64_t kind, size_t size);
// Whether the object bears the live (or dead) tag of the kind.
bool media___object_live(const void *obj, int64_t kind);
bool media___object_dead(const void *obj, int64_t kind);
// Live or dead object of the kind (anything that may still be in memory).
bool media___object_valid(const void *obj, int64_t kind);
void media___object_hold(void *obj);
// Writes the dead tag; the record stays until its last holder lets go.
void media___object_kill(void *obj);
// Writes the dead tag and frees the record at once when nobody holds it.
void media___object_destroy(void *obj);
// Drops one use; frees the record when it was the last and the object is dead.
void media___object_release(void *obj);
// First four tag bytes for "%4.4s" ("" for null).
const char *media__tag(const void *obj);

// Free routines of the kinds built here.
void media___params_free(media_object *obj);
void media___capability_free(media_object *obj);
void media___name_free(media_object *obj);
void media___module_destroy(media_object *obj);
void media___factory_free(media_object *obj);
void media___channel_class_free(media_object *obj);

// Intrusive circular doubly linked rings: `head` is the first element, head->prev the last.
template <class T, T *T::*Prev, T *T::*Next>
struct media__ring {
    static void append(T *&head, T *x) {
        if (!head) {
            x->*Prev = x->*Next = x;
            head = x;
            return;
        }
        T *last = head->*Prev;
        x->*Prev = last;
        x->*Next = head;
        last->*Next = x;
        head->*Prev = x;
    }
    static void push_front(T *&head, T *x) {
        append(head, x);
        head = x;
    }
    static void remove(T *&head, T *x) {
        if (x->*Next == x) {
            if (head == x) head = nullptr;
        } else {
            (x->*Prev)->*Next = x->*Next;
            (x->*Next)->*Prev = x->*Prev;
            if (head == x) head = x->*Next;
        }
        x->*Prev = x->*Next = nullptr;
    }
};

// First live element of a ring (of kind `kind`), or null. Destroy loops restart from the head
// after every call out, since the ring may have changed meanwhile.
template <class T, T *T::*Next>
T *media__ring_first_live(T *head, int64_t kind) {
    if (!head) return nullptr;
    T *x = head;
    do {
        if (media___object_live(x, kind)) return x;
        x = x->*Next;
    } while (x != head);
    return nullptr;
}

// Adds the figures of one freed channel to a statistics block.
void media___stat_add(media_channel_stat *stat, uint64_t links, uint64_t bytes, uint64_t frames,
                      uint64_t ticks);

// ---------------------------------------------------------------------------------------------
// Locks

// The global media lock G.
void media__global_lock(const char *file, int line);
void media__global_unlock(const char *file, int line);
// For tests that check G is free: takes G when nobody holds it (then media__global_unlock).
bool media__global_try_lock(const char *file, int line);

// Takes a channel lock handle (lockcounts + 1, with the relock check) / gives it back.
void media__lock_take(media_lock *lock, const media_event *ev, const char *file, int line);
void media__lock_give(media_lock *lock, const char *file, int line);

// The hand-over of every public function that takes a `ctx_event`: on entry the caller's channel
// lock is released and G taken; on every exit G is released and the caller's lock taken again
// when the event still carries it (a channel destroy may have cleared it).
class media__handover {
  public:
    media__handover(media_event *ctx_event, const char *file, int line);
    ~media__handover();
    media__handover(const media__handover &) = delete;
    media__handover &operator=(const media__handover &) = delete;

  private:
    media_event *ctx_;
    const char *file_;
    int line_;
};

// G for the scope (functions without a ctx_event).
class media__global_guard {
  public:
    media__global_guard(const char *file, int line) : file_(file), line_(line) {
        media__global_lock(file, line);
    }
    ~media__global_guard() { media__global_unlock(file_, line_); }
    media__global_guard(const media__global_guard &) = delete;
    media__global_guard &operator=(const media__global_guard &) = delete;

  private:
    const char *file_;
    int line_;
};

// Calls a handler out of the graph (under G on entry and on return): G is released; when the
// event carries a channel lock, that lock is taken around the call and given back through the
// event's lock field afterwards. A handler that destroyed its own channel has cleared that field
// (its lock was released by the destroy call's hand-over) and nothing is given back.
template <class F>
int64_t media__call_out(media_event *ev, const char *file, int line, F &&fn) {
    media__global_unlock(file, line);
    if (ev->lock) media__lock_take(ev->lock, ev, file, line);
    const int64_t r = fn();
    if (ev->lock) media__lock_give(ev->lock, file, line);
    media__global_lock(file, line);
    return r;
}

// An event for a handler call; `lock` is the channel lock the handler runs under.
media_event media__event_make(media_event_name_index type, len_str sub, void *target, void *source,
                              media_lock *lock, void *callback, media_params *params);

// "%p{type.sub[target-kind->source-kind]}" of an event, for messages.
struct media__event_text {
    char s[192];
};
media__event_text media__event_str(const media_event *ev);

// ---------------------------------------------------------------------------------------------
// Types, capabilities, names

// Media kind of a major type: 1 "video", 2 "audio" (case ignored), else 0.
uint64_t media___type_kind(uint64_t major_len, const char *major);
// A type with use count 0; the format record (`format_len` bytes, copied when not 0) gets
// max(capacity, len) bytes and a NUL. Null when memory runs out.
media_type *media___type_create(uint64_t major_len, const char *major, uint64_t minor_len, const char *minor,
                                uint64_t format_capacity, uint64_t format_len, const void *format);
// Same major and minor bytes.
bool media___type_equal(const media_type *a, const media_type *b);
// The capability is "pack" and lists the type (same major; same minor or minor "*").
bool media___type_check(const media_capability *cap, const media_type *type);

media_capability *media___capability_create(len_str types);
// 0; -2 (bad or mismatching protocol), -3 / -4 (no memory), -5 (no valid type in the list).
int64_t media___capability_add_types(media_capability *cap, len_str types);

// The module's record for the name, created when absent (under G). Null for an empty name or on
// failure (logged). Takes no use on the record.
media_name *media___name_open(media_module *module, len_str name);
// Takes the record out of the name table (a later open of the name makes a new record) and
// destroys it (under G).
void media___name_destroy(media_name *name);

// ---------------------------------------------------------------------------------------------
// Module, factories, classes (under G)

void media__module_destroy(media_module *module);
void media__factory_destroy(media_factory *factory);
void media__channel_class_destroy(media_channel_class *cls);
