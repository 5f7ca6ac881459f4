/*
 * Checks and releases debug blocks, and keeps the per-site records they are counted in. mem_free
 * steps back from the caller's address to the header, verifies both marks, unlinks the block from
 * the live ring, then lowers the process-wide and the site's live counters. Sites are found
 * through a hash table and also chained in one list. A single mutex guards the ring, the counters
 * and both site structures.
 */
#include "mcore/mem_debug.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("lib.mlib.mcore.mem_debug")

namespace {

constexpr char kHead[8] = {'m', 'b', 'a', 'b', ' ', ' ', ' ', '\0'};
constexpr char kEnd[8] = {'m', 'b', 'a', 'e', ' ', ' ', ' ', '\0'};
constexpr char kHeadFreed[8] = {'m', 'b', 'f', 'b', ' ', ' ', ' ', '\0'};
constexpr char kEndFreed[8] = {'m', 'b', 'f', 'e', ' ', ' ', ' ', '\0'};
constexpr uint64_t kBuckets = 4095;

std::mutex g_lock;
mem_debug_state g_state;
mem_block_grp **g_table;  // kBuckets buckets, allocated on first use

// Caller holds g_lock.
mem_block_grp *get_grp(const char *file, int64_t line) {
    if (!g_table) {
        g_table = static_cast<mem_block_grp **>(std::malloc(kBuckets * sizeof(mem_block_grp *)));
        if (!g_table) {
            MLOG(1,
                 "err: mem_get_block_grp(file[%s], line[%ld]) failed when _sys_malloc(%d) group hash table. "
                 "%s:%d\r\n",
                 file ? file : "", long(line), int(kBuckets * sizeof(mem_block_grp *)), MLOG_AT);
            return nullptr;
        }
        std::memset(g_table, 0, kBuckets * sizeof(mem_block_grp *));
    }
    uintptr_t f = reinterpret_cast<uintptr_t>(file);
    uint64_t bucket = ((f + uintptr_t(line)) ^ f) % kBuckets;
    for (mem_block_grp *g = g_table[bucket]; g; g = g->hash_next)
        if (g->file == file && g->line == line) return g;
    auto *g = static_cast<mem_block_grp *>(std::malloc(sizeof(mem_block_grp)));
    if (!g) {
        MLOG(1,
             "err: mem_get_block_grp(file[%s], line[%ld]) failed when _sys_malloc(%d) mem_block_grp. "
             "%s:%d\r\n",
             file ? file : "", long(line), int(sizeof(mem_block_grp)), MLOG_AT);
        return nullptr;
    }
    std::memset(g, 0, sizeof *g);
    g->file = file;
    g->line = line;
    g->hash_next = g_table[bucket];
    g_table[bucket] = g;
    g->next = g_state.grps;
    g_state.grps = g;
    ++g_state.grp_counts;
    return g;
}

}  // namespace

mem_debug_state *mem_debug__state() {
    return &g_state;
}
// The mutex is not recursive: a caller holding it must not call mem_get_block_grp or mem_free,
// which take it themselves.
void mem_debug__lock() {
    g_lock.lock();
}
void mem_debug__unlock() {
    g_lock.unlock();
}

// The returned record stays valid after the lock is released, because nothing here frees or moves
// one; its counters still need the lock.
mem_block_grp *mem_get_block_grp(const char *file, int64_t line) {
    std::lock_guard<std::mutex> g(g_lock);
    return get_grp(file, line);
}

void mem_free(void *addr, const char *file, int64_t line) {
    if (!addr) return;
    g_lock.lock();
    auto *head = reinterpret_cast<mem_block_head *>(static_cast<char *>(addr) - sizeof(mem_block_head));
    bool head_ok = std::memcmp(head->magic, kHead, 8) == 0;
    // The size and file of a block without its head mark are not to be trusted: its end mark
    // and file name are not read, so the report itself cannot fault.
    char *end = head_ok ? static_cast<char *>(addr) + head->size : nullptr;
    bool end_ok = head_ok && std::memcmp(end, kEnd, 8) == 0;
    if (!end_ok) {
        MLOG(1,
             "err: mem_free(addr[%p], file[%s], line[%ld]) failed with invalid block[%p{size[%ld], "
             "magic[%4.4s], "
             "magic_end[%4.4s], file[%s], line[%ld]}]. %s:%d\r\n",
             addr, file ? file : "", long(line), static_cast<void *>(head), long(head->size), head->magic,
             head_ok ? end : "????", head_ok && head->file ? head->file : "", long(head->line), MLOG_AT);
        // abort() need not flush stdio buffers, so buffered output is pushed out first.
        std::fflush(stdout);
        g_lock.unlock();
        std::abort();
    }
    std::memcpy(head->magic, kHeadFreed, 8);
    std::memcpy(end, kEndFreed, 8);
    if (head->next && head->prev) {
        head->prev->next = head->next;
        head->next->prev = head->prev;
    }
    // A block alone in the ring points to itself, also after the unlinking above, so that case
    // empties the ring instead of leaving `first` on freed memory.
    if (g_state.first == head) g_state.first = head->next == head ? nullptr : head->next;
    --g_state.counts;
    g_state.bytes -= int64_t(head->size);
    // get_grp is called directly because g_lock is already held. If it returns null, only the
    // site's counters are skipped; the block is still released.
    if (mem_block_grp *grp = get_grp(head->file, head->line)) {
        --grp->live_blocks;
        grp->live_bytes -= int64_t(head->size);
    }
    g_lock.unlock();
    std::free(head);
}
