// The graph's clock: every reading of time, every sleep and every timed wait of the media graph
// goes through one object, so that tests can run the graph on a virtual clock (long waits in
// milliseconds, the same result on every run). The system clock is installed by default.
//
// Users: the tick (creation and write ticks, the idle clean-up, the flow rules of the queues),
// the queue threads' waits on their wake events and their sleeps, and queue clear's polling for
// the end of a queue thread.
#pragma once
#include <cstdint>

struct mevent_obj;

class media_clock {
  public:
    virtual ~media_clock() = default;
    // Milliseconds.
    virtual uint64_t tick_ms() = 0;
    // Waits at most `ms` for one signal of the event; the results of mevent_wait (0: a signal
    // was taken; MEVENT_ERR_TIMEOUT: the time passed).
    virtual int64_t wait(mevent_obj *ev, uint64_t ms) = 0;
    // Signals the event (mevent_set's result).
    virtual int64_t set(mevent_obj *ev) = 0;
    // A queue thread's sleep of `ms`, cut short when wake_sleepers() was called after `token`
    // was taken with sleep_token(). The token is taken under the global lock before the thread
    // lets it go, and wake_sleepers() is called under it: no wake-up is lost in between.
    virtual uint64_t sleep_token() = 0;
    virtual void sleep(uint64_t ms, uint64_t token) = 0;
    virtual void wake_sleepers() = 0;
    // One step of a wait for the end of a queue thread (queue clear).
    virtual void poll(uint64_t ms) = 0;
    // A queue thread is being started (before the start; thread_end follows when the start
    // failed) / has ended: called by the thread after its last touch of the graph.
    virtual void thread_begin() {}
    virtual void thread_end() {}
};

// The clock in use.
media_clock *media_clock_get();
// Installs a clock (null: the system clock). Only while no queue thread runs: a thread ends on
// the clock it started with.
void media_clock_install(media_clock *clock);
