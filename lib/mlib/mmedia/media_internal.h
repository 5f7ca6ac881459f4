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
#include "mcore/speed_statistic.h"
#include "mmedia/media_channel.h"
#include "mmedia/media_lock_check.h"

// ---------------------------------------------------------------------------------------------
// Allocation

// Zeroed memory for the graph, released with media__free. Every allocation of the graph goes
// through here so that tests can make any one of them fail.
void *media__alloc(size_t size);
// Like media__alloc (the same seam and count), without zeroing: for sample payloads.
void *media__alloc_uninit(size_t size);
void media__free(void *p);
// Blocks of samples (uninitialised): a big block freed goes to a cache of its size class (four
// classes an octave from 4 KiB to 4 MiB, 256 blocks a class and 32 MiB in all at most) for the
// next sample of that class, instead of back to the allocator, which would give its pages back and
// fault them in again for every sample of a stream. Smaller blocks, and every block in sanitizer
// builds, are plain allocations. `size` is the size asked for, given again to media__block_free.
// The byte `at` bytes after the pointer given starts a cache line (for a sample: its payload, so
// that a codec's vector loads and stores of it never straddle two lines); `at` is given again too.
void *media__block_alloc(size_t size, size_t at);
void media__block_free(void *p, size_t size, size_t at);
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
// The same with only the first `zeroed` bytes zeroed (a record with a payload behind it).
void *media___object_create_partly_zeroed(int64_t kind, size_t size, size_t zeroed);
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
void media___channel_free(media_object *obj);
void media___ostream_free(media_object *obj);
void media___istream_free(media_object *obj);
void media___sample_free(media_object *obj);

// The letter a byte of a value is escaped with in the params text form ("\\" and the letter),
// or 0 for a byte written as it is.
char media__params_escape_of(char c);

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

// Holds every object of a small set for a scope (under G), and lets them go at its end. Used to
// walk what may change while G is released for a call out.
template <class T>
class media__held {
  public:
    explicit media__held(T *obj) : obj_(obj) {
        if (obj_) media___object_hold(obj_);
    }
    ~media__held() {
        if (obj_) media___object_release(obj_);
    }
    media__held(const media__held &) = delete;
    media__held &operator=(const media__held &) = delete;
    T *get() const { return obj_; }

  private:
    T *obj_;
};

// Adds the figures of one freed channel to a statistics block.
void media___stat_add(media_channel_stat *stat, uint64_t links, uint64_t bytes, uint64_t frames,
                      uint64_t ticks);

// The graph's millisecond tick (creation ticks, write ticks, idle limit): every reading of time
// goes through here.
uint64_t media__tick_ms();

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

// Raises an event to a channel event handler (the module's or a class's) for `channel`, under
// that channel's lock with G released (under G on entry and return). 0 when `fn` is null.
int64_t media__raise(media_channel_on_event_fn fn, media_channel *channel, media_event_name_index type,
                     len_str sub, void *target, void *source, media_params *params, const char *file,
                     int line);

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

// ---------------------------------------------------------------------------------------------
// Channels, streams and samples (under G)

bool media__channel_live(const media_channel *c);
// media_channel_call for a channel found by its handle: one destroyed meanwhile is no failure, 1
// without a line.
int64_t media__channel_call_if_live(media_channel *channel, media_channel_call_fn fn, void *param,
                                    media_event *ctx_event);
bool media__ostream_live(const media_ostream *s);
bool media__istream_live(const media_istream *s);
// Takes G itself: `want` held when it is still a live output stream of the channel, else null. A
// channel's destruction may free its streams while a family is in a graph call, so a kept stream
// address is only compared against the channel's ring, never read, before it is held.
media_ostream *media__ostream_hold_if_live(media_channel *c, const media_ostream *want);
// Takes G itself: drops a hold taken by media__ostream_hold_if_live (null: nothing).
void media__ostream_release(media_ostream *s);
// media__ostream_hold_if_live for a scope: get() is the held stream, or null when the channel no
// longer has `want` (or `want` is null).
class media__held_ostream {
  public:
    media__held_ostream(media_channel *c, const media_ostream *want)
        : os_(want ? media__ostream_hold_if_live(c, want) : nullptr) {}
    ~media__held_ostream() { media__ostream_release(os_); }
    media__held_ostream(const media__held_ostream &) = delete;
    media__held_ostream &operator=(const media__held_ostream &) = delete;
    media_ostream *get() const { return os_; }

  private:
    media_ostream *os_;
};
// Writes `sample` to the kept stream `want` of channel `c` (a family's channel, held by the call
// it runs in) only if the channel still has it live, holding it across the write: the write
// releases the caller's channel lock, so the channel's destruction may free the stream meanwhile.
// MEDIA_WRITE_ERR_PARAM when the stream is gone, else what media_sample_write answers.
int64_t media__ostream_write_if_live(media_channel *c, const media_ostream *want, media_sample *sample,
                                     media_event *ctx_event);
// The module of a channel (through its class and factory), or null.
media_module *media__channel_module(const media_channel *c);
// "%p{[tag]class[name]}" of a channel, "%p{[tag]class[name].major/minor}" of a stream.
struct media__obj_text {
    char s[256];
};
media__obj_text media__channel_str(const media_channel *c);
media__obj_text media__ostream_str(const media_ostream *s);
media__obj_text media__istream_str(const media_istream *s);

// The destroy sequence of a channel: dead tag, off the idle ring (counted as idle), its input
// queue cleared, its input and then output streams destroyed, "destroy" to the module's and the
// class's handler. The record is freed at its last release.
void media__channel_destroy(media_channel *channel);
// Takes a channel off the module's idle ring (idle count - 1, the ring's use dropped).
void media__channel_idle_leave(media_channel *channel);

// A stream of the channel with its own copy of `type` / a hold on `type`; null on no memory.
media_ostream *media___ostream_create(media_channel *channel, const media_type *type);
media_istream *media___istream_create(media_channel *channel, media_type *type);
// "check" with the four handlers, attach, "linked" with them: 0, or -1 / -2 (refused or died in
// the check, output / input side), -3 / -4 (module handler in the linked phase), -5 / -6
// (class handlers in the linked phase; the link stays).
enum : int64_t {
    MEDIA_LINK_ERR_OSTREAM = -1,        // refused or died in the check, output side
    MEDIA_LINK_ERR_ISTREAM = -2,        // refused or died in the check, input side
    MEDIA_LINK_ERR_MOD_OSTREAM = -3,    // output channel's module handler in the linked phase
    MEDIA_LINK_ERR_MOD_ISTREAM = -4,    // input channel's module handler in the linked phase
    MEDIA_LINK_ERR_CLASS_OSTREAM = -5,  // output channel's class handler in the linked phase
    MEDIA_LINK_ERR_CLASS_ISTREAM = -6,  // input channel's class handler in the linked phase
};
int64_t media__stream_link(media_ostream *ostream, media_istream *istream);
// Detaches a linked pair, raises "unlinked" and applies flag bits 0 and 1.
void media__stream_unlink(media_ostream *ostream, media_istream *istream);
// Links a new named channel to the newest matching output streams of its group (one video and
// one audio at most).
void media__channel_try_create_istreams(media_channel *channel);
// Links a new output stream to the channels of its group that accept its type.
void media__try_link_waiting_channels(media_ostream *ostream);
void media__ostream_destroy(media_ostream *ostream);
void media__istream_destroy(media_istream *istream);
// Delivers a sample to one input stream: its write handler in this thread, or its input queue.
int64_t media__sample_write_directly(media_istream *istream, media_ostream *ostream, media_sample *sample,
                                     media_event *ctx_event);

// ---------------------------------------------------------------------------------------------
// Input queues (under G)

// One queued sample for one input stream; it holds a use on both. It sits in three rings: the
// sample's, the input stream's and the queue's (each oldest first).
struct media_queue_entry {
    media_queue_entry *sample_prev;
    media_queue_entry *sample_next;
    media_sample *sample;
    media_queue_entry *istream_prev;
    media_queue_entry *istream_next;
    media_istream *istream;
    media_queue_entry *queue_prev;
    media_queue_entry *queue_next;
    media_queue *queue;
};

// State of the jitter rule (milliseconds).
struct media_queue_jitter {
    int64_t min;
    int64_t max;
    int64_t jitter;         // J: how long a sample is held behind its schedule
    int64_t range;          // window of the lateness maximum
    int64_t lowered_tick;   // tick of the last lowering of J
    speed_statistic *stat;  // lateness of the arrivals, one level of range / 1000 one-second steps
};

// State of the delay rule (milliseconds, but the count and the flags).
struct media_queue_delay {
    int64_t discard_min;  // backward time-stamp jump that empties the queue (negative)
    int64_t discard_max;  // forward jump that empties it
    int64_t buf_min;      // span buffered before playing
    int64_t buf_max;      // span above which a video source is paused
    int64_t pause_samples_min;
    int64_t clock_tick;        // when play started
    int64_t clock_time_stamp;  // the time stamp played then
    int64_t buffering;
    int64_t paused;
};

// Reads a channel's queue settings from its list (at its creation, before any handler runs).
void media__queue_settings_read(media_params *params, media_queue_settings *out);
// Chooses the queue of an input stream by its channel's "thread" kind at its first sample,
// creates the flow state of a channel or input-stream queue and starts the queue's thread
// unless it runs already. 0; -1 (no memory for the flow state or the wake event); -2 (the
// thread cannot be started, the owner is gone, or a shared queue has lost its thread). The
// input stream's queue in use is set on success only.
int64_t media__sample_queue_prepare(media_istream *istream);
// The arrival step of the queue's flow rule, then a new entry at the queue's tail, the input
// stream's bound applied and the thread woken. 0; -3 (no memory for the entry); -4 (the
// queue's owner is gone).
int64_t media__sample_queue_put(media_queue *queue, media_istream *istream, media_sample *sample);
// The loop of a queue thread (entered and left under G).
void media__sample_queue_run(media_queue *queue);
// Stops a queue (waits for its thread to end unless called on it), drains its entries and frees
// its wake event and flow state. Used when the queue's owner is destroyed.
void media__queue_clear(media_queue *queue);
// Clears an input stream's own queue and takes its entries out of the queue it used.
void media__istream_queue_leave(media_istream *istream);
