// speed_statistic: per-step totals and sliding-window rates of a stream of (tick, size) samples
// at several time scales.
//
// One allocation holds the record, its level records and every history ring; pushing never
// allocates. Callers read the fields directly. No lock: the owner pushes from one thread.
//
//   uint64_t steps[] = {3, 5, 10};
//   speed_statistic *st = speed_statistic_create(1000, 23, 10, 3, steps);
//   speed_statistic_push(st, mtime_tick_ms(), bytes, wished_bps);
//   st->base->win_rate;       // bytes in the last whole second
//   st->levels[0].win_rate;   // bytes per second over the last 3 seconds
#pragma once
#include <cstdint>

// History columns every level holds (flag bits of speed_statistic_create).
enum : uint64_t {
    speed_statistic_counts = 0x01,
    speed_statistic_bytes = 0x02,
    speed_statistic_rates = 0x04,  // bytes are held too
    speed_statistic_maxs = 0x08,
    speed_statistic_refs = 0x10,
};

// One time scale.
struct speed_statistic_level {
    uint64_t steps;       // steps one entry covers (1 for the base level)
    uint64_t factor;      // 8,192,000 / (steps * step_tick)
    uint64_t his_counts;  // entries of the history ring
    uint64_t index;       // where the next entry is written
    // History rings of his_counts entries each, null when the column is not held.
    uint64_t *counts;  // pushes
    uint64_t *bytes;   // bytes
    uint64_t *rates;   // bytes per second
    int64_t *maxs;     // largest push
    uint64_t *refs;    // ref of the window's oldest step (the base level: the step's last ref)
    uint64_t fill;     // steps in the sliding window so far (up to steps)
    uint64_t since;    // steps added since the last entry was written
    // Sliding window over the last `steps` steps.
    uint64_t win_counts;
    uint64_t win_bytes;
    uint64_t win_rate;  // win_bytes * factor >> 13 (the base level: the step's bytes as they are)
    int64_t win_max;
    uint64_t win_ref;  // ref recorded with the window's oldest step
};

struct speed_statistic {
    uint64_t step_tick;             // milliseconds of one step, 1..4096
    uint64_t factor;                // 8,192,000 / step_tick: bytes * factor >> 13 is bytes per second
    uint64_t step_counts;           // pushes in the current step
    uint64_t step_bytes;            // sizes pushed in the current step
    int64_t step_max;               // largest size pushed in the current step
    uint64_t last_ref;              // ref of the last push (every push but the first)
    uint64_t start_tick;            // tick of the first push
    uint64_t step_start;            // tick at which the current step began
    uint64_t level_counts;          // extra levels
    speed_statistic_level *base;    // one step an entry; null without levels
    speed_statistic_level *levels;  // level_counts records, one after the other
    uint64_t started;               // a first push happened (its tick may well be 0)
};

// A statistic of `step_tick` ms steps (1..4096) whose levels hold the columns of `flag`, each
// extra level keeping `his_counts` entries of steps[i] steps (1..4096). Without levels only the
// current step's totals are kept. Null on bad arguments or no memory (logged).
speed_statistic *speed_statistic_create(uint64_t step_tick, uint64_t flag, uint64_t his_counts,
                                        uint64_t level_counts, const uint64_t *steps);
// 0, or -1 for null (logged).
int64_t speed_statistic_destroy(speed_statistic *stat);
// Counts one push of `size` bytes at `tick`, first closing every step that ended before it (a
// push of size 0 just moves time forward, and still counts). 0, or -1 for null (logged).
int64_t speed_statistic_push(speed_statistic *stat, uint64_t tick, uint64_t size, uint64_t ref);
