/*
 * Keeps running totals of the current time step and, when a later push shows that the step has
 * ended, folds them into sliding windows of several lengths. speed_statistic_push works out how
 * many steps have passed and has close_steps finish them before it counts the new sample. The base
 * ring remembers the latest single steps, as many as the longest level covers, so that each window
 * can subtract the step that leaves it. Levels must therefore read the base ring before the
 * closing step is written into it.
 */
#include "mcore/speed_statistic.h"
#include "mcore/speed_statistic_internal.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("lib.mlib.mcore.speed_statistic")

namespace {

constexpr uint64_t kMaxSteps = 4096;
// 8192 * 1000: dividing by a span in milliseconds gives a multiplier that turns bytes into bytes
// per second after a shift by 13, with no division per step. Over 3000 ms it is 2730, so 300 bytes
// give 819000 >> 13 = 99, slightly low from rounding down.
constexpr uint64_t kFactorBase = 8192000;

std::atomic<bool> g_fast_forward{true};

// Fills one slot in each column held and moves the index on, wrapping at his_counts. The index
// thus names the oldest slot once the ring has gone round.
void write_entry(speed_statistic_level *l, uint64_t counts, uint64_t bytes, uint64_t rate, int64_t max,
                 uint64_t ref) {
    uint64_t i = l->index;
    if (l->counts) l->counts[i] = counts;
    if (l->bytes) l->bytes[i] = bytes;
    if (l->rates) l->rates[i] = rate;
    if (l->maxs) l->maxs[i] = max;
    if (l->refs) l->refs[i] = ref;
    l->index = i + 1 >= l->his_counts ? 0 : i + 1;
}

void write_window(speed_statistic_level *l) {
    write_entry(l, l->win_counts, l->win_bytes, l->win_rate, l->win_max, l->win_ref);
}

// Closes the current step: every extra level's window slides by one step (its oldest step read
// back from the base ring), the base level records the step itself, and the next step begins.
void close_step(speed_statistic *st) {
    speed_statistic_level *b = st->base;
    if (b) {
        for (uint64_t n = 0; n < st->level_counts; ++n) {
            speed_statistic_level *l = &st->levels[n];
            // Until the window has its full number of steps nothing leaves it, and win_ref keeps
            // the value seeded by the first push.
            if (l->fill < l->steps) {
                ++l->fill;
            } else {
                // Slot of the step that leaves the window, counted back from the next write
                // position. With 60 slots, index 1 and 3 steps it is 1 + 60 - 3 = 58. For the
                // longest level it can be the very slot the base is about to overwrite.
                uint64_t p = b->index >= l->steps ? b->index - l->steps : b->index + b->his_counts - l->steps;
                if (l->counts) l->win_counts -= b->counts[p];
                if (l->bytes) l->win_bytes -= b->bytes[p];
                if (l->maxs) {
                    // A maximum can't be subtracted like a sum, so it is rebuilt from the steps
                    // that remain, starting one past p. The closing step isn't in the ring yet and
                    // is folded in below.
                    int64_t mx = 0;
                    uint64_t q = p;
                    for (uint64_t k = 1; k < l->steps; ++k) {
                        q = q + 1 >= b->his_counts ? 0 : q + 1;
                        mx = k == 1 ? b->maxs[q] : std::max(mx, b->maxs[q]);
                    }
                    l->win_max = mx;
                }
                if (l->refs) l->win_ref = b->refs[p + 1 >= b->his_counts ? 0 : p + 1];
            }
            ++l->since;
            l->win_counts += st->step_counts;
            l->win_bytes += st->step_bytes;
            if (st->step_max > l->win_max) l->win_max = st->step_max;
            l->win_rate = (l->win_bytes * l->factor) >> 13;
            // Entries don't overlap: a level of 5 steps writes one at every fifth close, although
            // its window slides at each close.
            if (l->since >= l->steps) {
                write_window(l);
                l->since = 0;
            }
        }
        b->win_counts = st->step_counts;
        b->win_bytes = st->step_bytes;
        b->win_max = st->step_max;
        b->win_ref = st->last_ref;
        // The window field takes the step's plain bytes, while the ring entry below gets the rate
        // scaled to a second. The two agree when a step is 1000 ms.
        b->win_rate = st->step_bytes;
        b->fill = b->since = 1;
        write_entry(b, st->step_counts, st->step_bytes, (st->step_bytes * st->factor) >> 13, st->step_max,
                    st->last_ref);
    }
    st->step_counts = 0;
    st->step_bytes = 0;
    st->step_max = 0;
    // Advances by a whole step, not to the tick of the push, so step boundaries stay aligned with
    // the first push.
    st->step_start += st->step_tick;
}

// Closes `k` steps, all but the first empty. Once the base ring holds nothing but empty steps
// and every window has slid past the last real one, each further empty step only advances the
// ring indexes and rewrites the same window entry: those steps are applied in one go, with the
// same result as closing them one by one.
void close_steps(speed_statistic *st, uint64_t k) {
    speed_statistic_level *b = st->base;
    uint64_t one_by_one = k;
    // One close takes the real step and his_counts more overwrite the whole base ring with empty
    // ones; by then every window is full as well. With 60 slots and k = 1000, 62 steps are closed
    // singly and 938 are left. Without levels there is no history, so one close is enough.
    if (g_fast_forward.load(std::memory_order_relaxed)) one_by_one = std::min(k, b ? b->his_counts + 2 : 1);
    for (uint64_t i = 0; i < one_by_one; ++i) close_step(st);
    uint64_t rest = k - one_by_one;
    if (rest == 0) return;
    st->step_start += rest * st->step_tick;  // wraps as the repeated additions would
    if (!b) return;
    // Reducing rest first keeps the sum small even when rest is huge.
    b->index = (b->index + rest % b->his_counts) % b->his_counts;
    for (uint64_t n = 0; n < st->level_counts; ++n) {
        speed_statistic_level *l = &st->levels[n];
        uint64_t entries = rest / l->steps;
        uint64_t since = l->since + rest % l->steps;
        // The partial group already open can complete one more entry. With 5 steps, since 3 and
        // rest 938, there are 187 entries and 3 steps over; 3 + 3 = 6 completes entry 188 and
        // leaves since at 1.
        if (since >= l->steps) {
            ++entries;
            since -= l->steps;
        }
        l->since = since;
        uint64_t writes = std::min(entries, l->his_counts);
        // Only the last his_counts entries survive. Of 188 entries in a ring of 10, 178 would be
        // overwritten, so the index moves by 178 % 10 = 8 and ten are written.
        uint64_t skip = (entries - writes) % l->his_counts;  // entries overwritten again later
        l->index = (l->index + skip) % l->his_counts;
        for (uint64_t i = 0; i < writes; ++i) write_window(l);
    }
}

}  // namespace

void speed_statistic__fast_forward(bool on) {
    g_fast_forward.store(on);
}

speed_statistic *speed_statistic_create(uint64_t step_tick, uint64_t flag, uint64_t his_counts,
                                        uint64_t level_counts, const uint64_t *steps) {
    // A level writes its entries into a ring of his_counts: an empty ring has no room for them.
    if (step_tick < 1 || step_tick > kMaxSteps ||
        (level_counts && ((flag & 0xFFFFFFFFu) == 0 || !steps || his_counts == 0))) {
        MLOG(1,
             "err: speed_statistic_create(step_tick[%ld], flag[0x%08x], his_counts[%ld], steps[%ld]) failed "
             "with "
             "invalid param. %s:%d\r\n",
             long(step_tick), unsigned(flag), long(his_counts), long(level_counts), MLOG_AT);
        return nullptr;
    }
    uint64_t max_steps = 0;
    for (uint64_t i = 0; i < level_counts; ++i) {
        if (steps[i] < 1 || steps[i] > kMaxSteps) {
            MLOG(1, "err: speed_statistic_create() failed at steps[%ld] == [%ld] range:<1-%ld>. %s:%d\r\n",
                 long(i), long(steps[i]), long(kMaxSteps), MLOG_AT);
            return nullptr;
        }
        max_steps = std::max(max_steps, steps[i]);
    }

    bool has_counts = flag & speed_statistic_counts;
    // Rates need the bytes column too, because the window's byte total is kept right by
    // subtracting old steps from it.
    bool has_bytes = flag & (speed_statistic_bytes | speed_statistic_rates);
    bool has_rates = flag & speed_statistic_rates;
    bool has_maxs = flag & speed_statistic_maxs;
    bool has_refs = flag & speed_statistic_refs;
    uint64_t width = 8 * (uint64_t(has_counts) + has_bytes + has_rates + has_maxs + has_refs);

    uint64_t size = sizeof(speed_statistic);
    if (level_counts) {
        uint64_t per_level, rings, records, base_ring;
        if (__builtin_mul_overflow(width, his_counts, &per_level) ||
            __builtin_mul_overflow(per_level, level_counts, &rings) ||
            __builtin_mul_overflow(level_counts + 1, uint64_t(sizeof(speed_statistic_level)), &records) ||
            __builtin_mul_overflow(width, max_steps, &base_ring) ||
            __builtin_add_overflow(size, records, &size) || __builtin_add_overflow(size, rings, &size) ||
            __builtin_add_overflow(size, base_ring, &size)) {
            // An overflow in any product or sum becomes the largest size, which is then handled
            // like a failed allocation.
            size = UINT64_MAX;
        }
    }
    // Zeroed memory is relied on: indexes, windows and started begin at 0, and base and levels
    // stay null when there are no levels.
    void *mem = size == UINT64_MAX ? nullptr : std::calloc(1, size);
    if (!mem) {
        MLOG(1, "err: speed_statistic_create() failed when calloc(%ld). %s:%d\r\n", long(size), MLOG_AT);
        return nullptr;
    }

    auto *st = static_cast<speed_statistic *>(mem);
    st->step_tick = step_tick;
    st->factor = kFactorBase / step_tick;
    st->level_counts = level_counts;
    if (!level_counts) return st;

    st->base = reinterpret_cast<speed_statistic_level *>(st + 1);
    st->levels = st->base + 1;
    uint64_t *cursor = reinterpret_cast<uint64_t *>(st->levels + level_counts);
    // Hands out consecutive stretches of the block to one level's columns. A column that isn't
    // held gets null and uses no space, which must match how width was computed above.
    auto carve = [&](speed_statistic_level *l, uint64_t n_steps, uint64_t entries) {
        l->steps = n_steps;
        l->factor = kFactorBase / (n_steps * step_tick);
        l->his_counts = entries;
        auto take = [&](bool held) -> uint64_t * {
            if (!held) return nullptr;
            uint64_t *p = cursor;
            cursor += entries;
            return p;
        };
        l->counts = take(has_counts);
        l->bytes = take(has_bytes);
        l->rates = take(has_rates);
        l->maxs = reinterpret_cast<int64_t *>(take(has_maxs));
        l->refs = take(has_refs);
    };
    carve(st->base, 1, max_steps);
    for (uint64_t i = 0; i < level_counts; ++i) carve(&st->levels[i], steps[i], his_counts);
    return st;
}

int64_t speed_statistic_destroy(speed_statistic *stat) {
    if (!stat) {
        MLOG(1, "err: speed_statistic_destroy(stat[%p]) failed with invalid param.",
             static_cast<void *>(stat));
        return -1;
    }
    std::free(stat);
    return 0;
}

int64_t speed_statistic_push(speed_statistic *stat, uint64_t tick, uint64_t size, uint64_t ref) {
    if (!stat) {
        MLOG(1,
             "err: speed_statistic_push(stat[%p], tick[%ld], size[%ld], ref[%ld]) failed with invalid param.",
             static_cast<void *>(stat), long(tick), long(size), long(ref));
        return -1;
    }
    // The first push has no earlier step to close. It seeds every win_ref but leaves last_ref
    // alone.
    if (!stat->started) {
        // Kept apart from the start tick: 0 is a tick like any other.
        stat->started = 1;
        stat->start_tick = tick;
        stat->step_start = tick;
        if (stat->base) {
            stat->base->win_ref = ref;
            for (uint64_t i = 0; i < stat->level_counts; ++i) stat->levels[i].win_ref = ref;
        }
    } else {
        // Unsigned like the tick itself: a tick behind the step start reads as a very long
        // silence, which empties every window in one go.
        uint64_t k = (tick - stat->step_start) / stat->step_tick;
        // Closing comes before last_ref and the totals change, so the finished steps carry the
        // previous push's ref and the new size lands in the step that contains tick.
        if (k) close_steps(stat, k);
        stat->last_ref = ref;
    }
    stat->step_bytes += size;
    if (int64_t(size) > stat->step_max) stat->step_max = int64_t(size);
    ++stat->step_counts;
    return 0;
}
