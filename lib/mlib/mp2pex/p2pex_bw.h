// p2pex_bw: the bandwidth estimate of one tunnel, its pacing rate and its retransmission
// time-out, as plain state and functions of the instance tick (no lock, no clock, no log).
//
// The estimate (the valid bandwidth) is raised step by step while the delays between accepting a
// message and its acknowledgement stay close to the smallest delay seen, and cut when they grow.
// Measurements go into seven columns of five one-second slots; once a second a period is
// evaluated. A change of the estimate is a publication: the columns are cleared and measuring
// pauses for 0, 2000 or 3000 ms. Bandwidths are bytes per millisecond; times milliseconds.
//
//   p2pex_bw bw;
//   p2pex_bw_enqueued(&bw, now, size);                 // a message accepted
//   p2pex_bw_sent(&bw, now, retransmission);           // a fragment sent
//   p2pex_bw_acked(&bw, now, bytes, delay, complete);  // user bytes acknowledged
//   p2pex_bw_result r = p2pex_bw_calc(&bw, now, in);   // after each of these
//   if (r.published) ... notify bw.valid x 125 / 16 kbit/s ...
#pragma once
#include <cstdint>

enum : unsigned {
    p2pex_bw_col_acked = 0,  // acknowledged user bytes
    p2pex_bw_col_enqueued,   // bytes of accepted messages
    p2pex_bw_col_completed,  // completely acknowledged messages
    p2pex_bw_col_sends,      // fragment sends (a retransmission counts twice)
    p2pex_bw_col_retrans,    // retransmissions
    p2pex_bw_col_delay_sum,  // sum of the delays of completed messages
    p2pex_bw_col_delay_max,  // largest delay (also the age of the oldest pending message)
    p2pex_bw_columns,
};
enum : unsigned { p2pex_bw_slots = 5, p2pex_bw_ring = 10 };

struct p2pex_bw {
    // Pacing (read by the sending side).
    uint64_t rate = 500;  // bytes per ms; at least 15 once set by an evaluation
    uint64_t window_start = 0, window_bytes = 0;
    uint64_t rto = 2000;  // retransmission time-out
    // The estimate.
    uint64_t valid = 0;
    double fast = 0.2, slow = 0.1;
    int64_t t1 = 130, t2 = 250, t3 = 500, t4 = 1000;
    bool started = false;
    uint64_t monitor_start = 0, count_start = 0;
    uint64_t periods = 0;
    unsigned slot = 0;
    uint64_t col[p2pex_bw_columns][p2pex_bw_slots] = {};
    uint64_t enque = 0, deque = 0;
    uint64_t avg_delay = 0, lose_rate = 0;              // of the window; 0 without data
    uint64_t shown_avg_delay = 0, shown_lose_rate = 0;  // the last non-zero values
    uint64_t max_delay = 0, min_delay = 0;
    uint64_t min_ring[p2pex_bw_ring] = {};
    unsigned min_idx = 0;
    uint64_t deque_ring[p2pex_bw_ring] = {};
    unsigned deque_idx = 0;
    uint64_t inc_fast_counts = 0, inc_slow_counts = 0, dec_fast_counts = 0;
    uint64_t average_dec_slow_counts = 0, single_dec_slow_counts = 0, notify_counts = 0;
    uint64_t unlimited_disabled = 0;
    // The sender's hold counts at the last evaluation (see p2pex_bw_input).
    uint64_t paced_mark = 0, window_mark = 0;
    // The highest pacing rate since the path first filled (0: not yet): set below what the path
    // delivered whenever a full window held the sender, raised by a twentieth after each period the
    // pacing alone held it.
    uint64_t ceiling = 0;
    // The ramp before the path first filled: the start of the current quarter second, the hold
    // counts at its start, and the most it may raise the rate to (eight times the last peak).
    bool ramp_started = false;
    uint64_t ramp_at = 0, ramp_paced = 0, ramp_full = 0;
    uint64_t ramp_most = 4000;
};

// What the estimator needs of the tunnel besides its own state.
struct p2pex_bw_input {
    bool pending_normal = false, pending_urgent = false;  // the lane has unacknowledged messages
    uint64_t oldest_normal = 0, oldest_urgent = 0;        // acceptance time of its oldest one
    uint64_t demand_kbps = 0;                             // what the links of the tunnel ask for
    // Milliseconds in which the sender stopped with data waiting, counted since the tunnel began:
    // held by the pacing, or by a full send window. Between two evaluations they tell what limited
    // the period.
    uint64_t paced_holds = 0, window_holds = 0;
};

struct p2pex_bw_result {
    bool published = false;
    bool window_error = false;  // the window was 0 (1000 used); the times for the log line
    uint64_t now = 0, monitor_start = 0, count_start = 0;
};

// Measuring (columns fed, estimator running) rather than pausing after a publication. The first
// call starts the measurement.
bool p2pex_bw_measuring(p2pex_bw *bw, uint64_t now);
// Feeding points; each does nothing during a pause.
void p2pex_bw_enqueued(p2pex_bw *bw, uint64_t now, uint64_t bytes);
void p2pex_bw_sent(p2pex_bw *bw, uint64_t now, bool retransmission);
void p2pex_bw_acked(p2pex_bw *bw, uint64_t now, uint64_t bytes, uint64_t delay, bool complete);
// One run of the estimator.
p2pex_bw_result p2pex_bw_calc(p2pex_bw *bw, uint64_t now, const p2pex_bw_input &in);

// Bytes per millisecond as kbit/s (1 kbit = 1024 bits), rounded toward 0.
inline uint64_t p2pex_bw_kbps(uint64_t bytes_per_ms) {
    return bytes_per_ms * 125 / 16;
}
