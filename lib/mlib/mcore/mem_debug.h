// mem_debug: the release side of the memory-debugging allocator.
//
// A debug block is six 64-bit words, the caller's bytes and an end mark:
//
//   [prev][next][file][line][size]["mbab   \0"] caller's bytes ... ["mbae   \0"]
//
// Live blocks form one process-wide ring and are counted per allocation site (file name address
// and line). mem_free checks both marks; a block that fails the check is reported and the process
// stops, before a corrupted heap can do more harm.
#pragma once
#include <cstdint>

struct mem_block_head {
    mem_block_head *prev;  // ring of live blocks
    mem_block_head *next;
    const char *file;  // allocating source file name (compared by address)
    int64_t line;      // allocating line
    uint64_t size;     // the caller's size
    char magic[8];     // "mbab   \0" while live, "mbfb   \0" once freed
};

// One allocation site.
struct mem_block_grp {
    mem_block_grp *next;       // list of all sites
    mem_block_grp *hash_next;  // next site of the same bucket
    const char *file;
    int64_t line;
    int64_t total_blocks;  // blocks ever allocated here (counted by the allocating side)
    int64_t live_bytes;    // bytes still live from here
    int64_t total_bytes;   // bytes ever allocated here (counted by the allocating side)
    int64_t live_blocks;   // blocks still live from here
};

// Process-wide state of the allocator.
struct mem_debug_state {
    mem_block_head *first;  // first block of the live ring; null when none
    int64_t counts;         // live blocks
    int64_t bytes;          // live bytes
    mem_block_grp *grps;    // every site, newest first
    int64_t grp_counts;
};

// Releases the block whose caller's bytes start at `addr` (null: nothing). `file` and `line`
// name the releasing call. An invalid block is logged and stops the process.
void mem_free(void *addr, const char *file, int64_t line);
// The record of the site (`file` address, `line`), created on first use; null when memory runs
// out (logged).
mem_block_grp *mem_get_block_grp(const char *file, int64_t line);

// The allocator's state and its lock, for an allocating side in any module (and tests) to link
// blocks in: used across modules, so they stay here.
mem_debug_state *mem_debug__state();
void mem_debug__lock();
void mem_debug__unlock();
