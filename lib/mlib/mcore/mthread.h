// mthread: detached threads of the media half.
#pragma once
#include <cstdint>

typedef void *(*mthread_routine)(void *data);

// Starts `routine(data)` on a new detached thread with default attributes. Result: the thread's
// identifier (the platform thread id as a signed 64-bit value), or 0 when nothing was started
// (null routine or a platform failure, both logged). Nobody joins the thread: its owner tells it
// to finish through a flag of its own and waits for its end through an event or a count.
int64_t mthread_create(mthread_routine routine, void *data);
