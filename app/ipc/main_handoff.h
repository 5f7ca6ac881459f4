// Handing work from a worker to the main loop when the worker may be told to stop meanwhile.
//
// post_and_wait blocks a worker until the main thread has run its task. A worker that the main
// thread itself may stop and wait for (a queue thread that the agent's destructor joins, an
// operation that a queue's destructor cancels) must not block that way: the main thread would wait
// for the worker while the worker waits for the main thread. run_on_main_unless gives the wait up
// while the task is still queued as soon as the worker's stop condition holds; the task then never
// runs.
#pragma once
#include <cstdint>
#include <functional>

#include "platform/main_loop.h"

namespace ipc {

// Runs `fn` on the main loop and waits for it. On the main thread `fn` runs inline. From another
// thread the wait ends without `fn` having run when `abandon()` turns true (tested every
// `slice_ms`) or the loop stops while `fn` still waits in the queue; once `fn` has started the
// wait lasts until it returns. True when `fn` ran.
bool run_on_main_unless(platform::MainLoop &loop, std::function<void()> fn,
                        const std::function<bool()> &abandon, int64_t slice_ms = 10);

}  // namespace ipc
