#pragma once
// MLIB_HOT marks a function on the per-message path of a served stream: a publisher's message
// read, handed through the graph and queued and written to every player, and the event loop
// around it. Such functions are placed together in the text (the compiler's hot subsection):
// the thread that runs them sleeps between messages, and after a sleep every code page it
// touches costs a page-table walk, which on a virtual machine weighs more than the work itself.
#define MLIB_HOT __attribute__((hot))
