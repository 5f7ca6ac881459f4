// mevent internals, for mevent.cpp and its tests only.
#pragma once
#include <time.h>

#include <cstdint>

// Deadline `timeout_ms` after `now`, nanoseconds carried into the seconds; saturates instead of
// wrapping for huge time-outs.
timespec mevent__deadline(const timespec &now, uint64_t timeout_ms);
