// timer_ex: an owner-driven list of one-shot and periodic timers.
//
// The list has no lock: its owner starts, stops and schedules from one thread (or under its own
// lock), typically between socket waits:
//
//   timer_ex_cb *tl = timer_ex_create();
//   timer_ex *keep = timer_ex_start(tl, 1000, timer_ex_periodic, on_keepalive, ctx);
//   for (;;) { wait_for_io(...); timer_ex_sch(tl, 0, mtime_steady_ms()); }
#pragma once
#include <cstdint>

typedef void (*timer_ex_on_timer)(void *data);

enum : uint64_t {
    timer_ex_periodic = 1,
    timer_ex_oneshot = 2,
};

// One timer.
struct timer_ex {
    char tag[8];                 // "tmex    "
    timer_ex *next;              // next timer of the list (due order)
    timer_ex_on_timer callback;  // called with `data` when the timer fires
    uint64_t interval;           // milliseconds
    uint64_t mode;               // timer_ex_periodic or timer_ex_oneshot
    void *data;                  // the caller's pointer
    uint64_t due;                // millisecond tick at which the timer fires
    uint64_t armed_in;           // private: schedule round that armed it (0: outside a round)
};

// A timer list.
struct timer_ex_cb {
    char tag[8];      // "tecb    "
    timer_ex *first;  // the next timer due
    uint64_t now;     // tick of the last schedule call; 0 before the first start or call
    // Private state of the schedule call in progress.
    timer_ex *firing;         // timer whose callback runs (already off the list)
    uint64_t firing_stopped;  // the running callback stopped `firing`
    uint64_t round;           // schedule calls so far
};

// An empty list, or null when memory runs out (logged).
timer_ex_cb *timer_ex_create();
// Frees every timer and the list. 0, or -1 (a list or timer without its tag: nothing is freed).
// Not to be called from a callback of the same list.
int64_t timer_ex_destroy(timer_ex_cb *list);
// A timer due `interval` ms after the list's "now" (which is taken from mtime_steady_ms() when
// still 0). Mode timer_ex_periodic or timer_ex_oneshot. Null on a bad list, a null callback,
// a bad mode or no memory (logged). A one-shot timer's handle is invalid once it has fired.
timer_ex *timer_ex_start(timer_ex_cb *list, uint64_t interval, uint64_t mode, timer_ex_on_timer callback,
                         void *data);
// Sets the list's "now" to `now` and runs the callbacks of due timers, at most `max_counts` of
// them (0: no limit). A timer is due when now - due, as a signed difference, lies in 0..2^31;
// a periodic timer is re-armed at now + interval after its callback. A timer armed during this
// call does not fire again in it. 0, or -1 (bad list or timer: logged). Not to be called from a
// callback.
int64_t timer_ex_sch(timer_ex_cb *list, uint64_t max_counts, uint64_t now);
// Removes `timer` from the list and frees it. A callback may stop its own timer (freed once the
// callback returns). 0, or -1 when the timer is not in the list (a one-shot that already fired,
// a timer of another list, one stopped before): then nothing is touched or freed.
int64_t timer_ex_stop(timer_ex_cb *list, timer_ex *timer);
