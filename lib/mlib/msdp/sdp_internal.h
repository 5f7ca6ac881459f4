// Allocation of the SDP helpers, with a test seam that fails a chosen allocation.
#pragma once
#include <cstddef>
#include <cstdint>

// Zeroed memory, released with sdp__free.
void *sdp__alloc(size_t size);
void sdp__free(void *p);
// Test seam: the calling thread's `nth` allocation from now on (1 = the next one) fails, once;
// 0 disarms.
void sdp__alloc_fail_nth(uint64_t nth);
// Allocations the calling thread has requested so far (failed ones included).
uint64_t sdp__alloc_counts();
