#include "mp2pex/p2pex_bw.h"

#include <algorithm>

namespace {

// Times are compared as signed differences: a start in the future (a pause) is negative.
inline int64_t since(uint64_t now, uint64_t then) {
    return static_cast<int64_t>(now - then);
}

uint64_t column_sum(const p2pex_bw *bw, unsigned c) {
    uint64_t s = 0;
    for (unsigned i = 0; i < p2pex_bw_slots; ++i) s += bw->col[c][i];
    return s;
}

void clear_slot(p2pex_bw *bw, unsigned slot) {
    for (auto &c : bw->col) c[slot % p2pex_bw_slots] = 0;
}

void raise_factors(p2pex_bw *bw) {
    bw->fast = std::max(bw->fast, 0.01);
    bw->slow = std::max(bw->slow, 0.01);
}

void publish(p2pex_bw *bw, uint64_t now, uint64_t pause, p2pex_bw_result *r) {
    bw->monitor_start = bw->count_start = now + pause;
    bw->slot = 0;
    for (auto &c : bw->col)
        for (auto &v : c) v = 0;
    bw->avg_delay = 0;
    bw->lose_rate = 0;
    ++bw->notify_counts;
    r->published = true;
}

// Until the path first filled, the rate doubles after every quarter second in which the pacing
// held the sender for a tenth of the time and a full window hardly did (as in a period): a ramp that waited
// for whole periods would spend seconds of a transfer below the path.
void ramp(p2pex_bw *bw, uint64_t now, const p2pex_bw_input &in) {
    if (!bw->ramp_started) {
        bw->ramp_started = true;
        bw->ramp_at = now;
        bw->ramp_paced = in.paced_holds;
        bw->ramp_full = in.window_holds;
        return;
    }
    const int64_t span = since(now, bw->ramp_at);
    if (span < 250) return;
    const uint64_t paced = in.paced_holds - std::min(in.paced_holds, bw->ramp_paced);
    const uint64_t full = in.window_holds - std::min(in.window_holds, bw->ramp_full);
    bw->ramp_at = now;
    bw->ramp_paced = in.paced_holds;
    bw->ramp_full = in.window_holds;
    if (paced * 10 < uint64_t(span) || full * 4 >= paced) return;
    const uint64_t rate = std::min(bw->rate * 2, std::max(bw->rate, bw->ramp_most));
    if (rate == bw->rate) return;
    bw->rate = rate;
    bw->window_bytes = rate * 1000;
    bw->window_start = now - 1000;
}

}  // namespace

bool p2pex_bw_measuring(p2pex_bw *bw, uint64_t now) {
    if (!bw->started) {
        bw->started = true;
        bw->monitor_start = bw->count_start = now;
    }
    const int64_t d = since(now, bw->monitor_start);
    return d >= 0 && d <= 2147483648LL;
}

void p2pex_bw_enqueued(p2pex_bw *bw, uint64_t now, uint64_t bytes) {
    if (!p2pex_bw_measuring(bw, now)) return;
    bw->col[p2pex_bw_col_enqueued][bw->slot] += bytes;
}

void p2pex_bw_sent(p2pex_bw *bw, uint64_t now, bool retransmission) {
    if (!p2pex_bw_measuring(bw, now)) return;
    bw->col[p2pex_bw_col_sends][bw->slot] += 1;
    if (retransmission) bw->col[p2pex_bw_col_retrans][bw->slot] += 1;
}

void p2pex_bw_acked(p2pex_bw *bw, uint64_t now, uint64_t bytes, uint64_t delay, bool complete) {
    if (!p2pex_bw_measuring(bw, now)) return;
    const unsigned s = bw->slot;
    bw->col[p2pex_bw_col_acked][s] += bytes;
    uint64_t &least = bw->min_ring[bw->min_idx];
    if (least == 0 || least > delay) least = delay;  // a delay of 0 leaves the entry empty
    if (complete) {
        bw->col[p2pex_bw_col_completed][s] += 1;
        bw->col[p2pex_bw_col_delay_sum][s] += delay;
        bw->col[p2pex_bw_col_delay_max][s] = std::max(bw->col[p2pex_bw_col_delay_max][s], delay);
    }
}

p2pex_bw_result p2pex_bw_calc(p2pex_bw *bw, uint64_t now, const p2pex_bw_input &in) {
    p2pex_bw_result r;
    r.now = now;
    if (!p2pex_bw_measuring(bw, now)) return r;

    // The oldest unacknowledged message counts as a delay already.
    uint64_t &dmax = bw->col[p2pex_bw_col_delay_max][bw->slot];
    if (in.pending_normal)
        dmax = std::max<uint64_t>(dmax, uint64_t(std::max<int64_t>(0, since(now, in.oldest_normal))));
    if (in.pending_urgent)
        dmax = std::max<uint64_t>(dmax, uint64_t(std::max<int64_t>(0, since(now, in.oldest_urgent))));

    bool fast_decrease = false;
    uint64_t advance = 1;
    if (int64_t(dmax) >= bw->t4) {
        // Fast decrease: the estimate halves at once and measuring pauses for 3 s.
        ++bw->dec_fast_counts;
        const uint64_t cand = uint64_t(double(bw->valid) * 0.5);
        bw->fast /= 2;
        bw->slow /= 2;
        raise_factors(bw);
        if (bw->notify_counts == 0 || cand == 0) {
            bw->max_delay = dmax;
            bw->valid = cand;
            publish(bw, now, 3000, &r);
        } else if (cand != bw->valid) {
            bw->valid = cand;
            publish(bw, now, 3000, &r);
        }
        fast_decrease = true;
    } else {
        if (!bw->ceiling) ramp(bw, now, in);
        const int64_t since_count = since(now, bw->count_start);
        if (since_count < 1000) return r;
        // Evaluation of a period.
        ++bw->periods;
        advance = uint64_t(since_count / 1000);
        for (uint64_t k = 1; k < advance && k < p2pex_bw_slots; ++k) clear_slot(bw, unsigned(bw->slot + k));
        uint64_t window = uint64_t(std::min<int64_t>(since(now, bw->monitor_start), 5000));
        if (window == 0) {
            r.window_error = true;
            r.monitor_start = bw->monitor_start;
            r.count_start = bw->count_start;
            window = 1000;
        }
        bw->enque = column_sum(bw, p2pex_bw_col_enqueued) / window;
        bw->deque = column_sum(bw, p2pex_bw_col_acked) / window;
        bw->deque_ring[bw->deque_idx] = bw->deque;
        bw->deque_idx = (bw->deque_idx + 1) % p2pex_bw_ring;
        uint64_t peak = std::max({bw->valid, bw->deque, in.demand_kbps * 16 / 125});
        for (uint64_t v : bw->deque_ring) peak = std::max(peak, v);
        // What limited the sender in this period (milliseconds held with data waiting). Held by
        // the pacing for a tenth of it and hardly by the window: the path took all that was
        // paced, so the rate may grow faster than the peak does (a deque paced at the rate never
        // exceeds it). Held by a full window for a tenth of it, more than by the pacing: the
        // tunnel carried all that the path (or the window) carries. A burst that waits a moment
        // (a live stream's key frame) is neither.
        const uint64_t paced = in.paced_holds - std::min(in.paced_holds, bw->paced_mark);
        const uint64_t full = in.window_holds - std::min(in.window_holds, bw->window_mark);
        bw->paced_mark = in.paced_holds;
        bw->window_mark = in.window_holds;
        // What the path delivered in this period alone (the deque spans up to five).
        const uint64_t period_rate = bw->col[p2pex_bw_col_acked][bw->slot] / uint64_t(since_count);
        const uint64_t tenth = uint64_t(since_count) / 10;
        const bool pacing_limited = paced >= tenth && full * 4 < paced;
        // The window held the sender for a tenth of the period, more than the pacing did, while
        // the pacing let out more than the path delivered: the surplus waited in the path's
        // queue. (A window that fills from a burst the pacing's credit let out at once, or
        // behind holes at the start, says nothing about the path.)
        const bool window_full = full >= tenth;
        const bool window_limited =
            window_full && full > paced && double(bw->rate) > double(period_rate) * 1.1;
        // Data waited on the pacing or the window for a fifth of the period (the sender is tried
        // at events, not every millisecond): the deque measured what the path carries, not what
        // the sender had to send.
        const bool waiting = paced + full >= 2 * tenth;
        if (window_limited) {
            // Paced faster than the path: the surplus waits in the path's queue, up to a whole
            // window, and every lost fragment's retransmission waits behind it while the window
            // stays pinned at the hole. The rate drops below what was delivered, so that the
            // queue drains. A period that a hole pinned delivered less than the path carries: the
            // best deque of the last three periods stands in for it then. The pacing counts retransmissions,
            // the acknowledged bytes do not: they are scaled by the window's sends per first send
            // (the sends column counts a retransmission twice).
            const uint64_t all = column_sum(bw, p2pex_bw_col_sends);
            const uint64_t again = column_sum(bw, p2pex_bw_col_retrans);
            const double wire = all > 2 * again ? double(all - again) / double(all - 2 * again) : 1.0;
            uint64_t recent = period_rate;
            for (unsigned k = 1; k <= 3; ++k)
                recent =
                    std::max(recent, bw->deque_ring[(bw->deque_idx + p2pex_bw_ring - k) % p2pex_bw_ring]);
            bw->ceiling = std::max<uint64_t>(15, uint64_t(double(recent) * std::min(wire, 2.0) * 0.95));
        } else if (pacing_limited && bw->ceiling) {
            bw->ceiling = std::max(bw->ceiling + 1, uint64_t(double(bw->ceiling) * 1.05));
        }
        // Neither grows past eight times the peak: a sender whose bursts alone wait on the pacing
        // (a live stream's key frames) would otherwise raise them without bound.
        const uint64_t most = std::max<uint64_t>(15, peak * 8);
        bw->ramp_most = most;
        if (bw->ceiling) bw->ceiling = std::min(bw->ceiling, most);
        if (bw->periods > 9 || peak > bw->rate || pacing_limited || bw->ceiling) {
            uint64_t rate = std::max<uint64_t>(15, uint64_t(double(peak) * 1.3));
            // Until the path first filled, the ramp raises a rate the path keeps up with; the
            // peak, which lags behind it, does not take it back.
            if (pacing_limited && !bw->ceiling) rate = std::max(rate, std::min(bw->rate, most));
            // Once it did, the ceiling is the rate while the path limits the sender (the peak
            // lags behind a ramp), and the most it may be while the sender runs short of data.
            if (bw->ceiling)
                rate = window_limited || pacing_limited ? bw->ceiling : std::min(rate, bw->ceiling);
            // A window that held the sender that long leaves little room above what got through.
            if (window_full && !window_limited)
                rate = std::min(rate, std::max(bw->rate, uint64_t(double(period_rate) * 1.05)));
            if (rate != bw->rate) {
                bw->rate = rate;
                bw->window_bytes = rate * 1000;
                bw->window_start = now - 1000;
            }
        }
        const uint64_t completed = column_sum(bw, p2pex_bw_col_completed);
        bw->avg_delay = completed ? column_sum(bw, p2pex_bw_col_delay_sum) / completed : 0;
        if (bw->avg_delay) bw->shown_avg_delay = bw->avg_delay;
        uint64_t least = 0;
        for (uint64_t v : bw->min_ring)
            if (v && (least == 0 || v < least)) least = v;
        bw->min_delay = least;
        bw->min_idx = (bw->min_idx + 1) % p2pex_bw_ring;
        bw->min_ring[bw->min_idx] = 0;
        bw->max_delay = 0;
        for (uint64_t v : bw->col[p2pex_bw_col_delay_max]) bw->max_delay = std::max(bw->max_delay, v);
        const uint64_t sends = column_sum(bw, p2pex_bw_col_sends);
        bw->lose_rate = sends ? column_sum(bw, p2pex_bw_col_retrans) * 100 / sends : 0;
        if (bw->lose_rate) bw->shown_lose_rate = bw->lose_rate;
        const int64_t base = int64_t(bw->min_delay);
        bw->t1 = base + 100;
        bw->t2 = base + 220;
        bw->t3 = base + 470;
        bw->t4 = base + 970;
        bw->rto = uint64_t(base + 1970);

        // Decision.
        const int64_t since_monitor = since(now, bw->monitor_start);
        const int64_t maxd = int64_t(bw->max_delay), avg = int64_t(bw->avg_delay);
        bool decided = true;
        uint64_t cand = bw->valid, pause = 0;
        if (maxd >= bw->t3) {
            ++bw->single_dec_slow_counts;
            cand = uint64_t(double(bw->deque) * 0.9);
            pause = 2000;
        } else if (since_monitor < 3000) {
            decided = false;
        } else if (avg >= bw->t2) {
            ++bw->average_dec_slow_counts;
            cand = uint64_t(double(bw->deque) * 0.9);
            pause = 2000;
        } else if (since_monitor < 5000) {
            decided = false;
        } else if (avg >= bw->t1 || maxd >= bw->t2) {
            // Delays from retransmissions or from the sender's own queue. With data waiting all
            // along, the deque is still what the path carried.
            if (bw->notify_counts == 0 || waiting) cand = bw->deque;
        } else {
            double factor;
            if (maxd >= bw->t1) {
                ++bw->inc_slow_counts;
                factor = bw->slow;
            } else {
                ++bw->inc_fast_counts;
                factor = bw->fast;
            }
            if (waiting) {
                // The deque is what the path carried with data waiting: a raise beyond it would
                // only be a guess.
                cand = bw->deque;
            } else {
                cand = bw->deque + std::max<uint64_t>(4, uint64_t(double(bw->deque) * factor));
                cand = std::max(cand, bw->valid);
            }
        }
        if (decided) {
            raise_factors(bw);
            if (cand != bw->valid) {
                bw->valid = cand;
                publish(bw, now, pause, &r);
            }
        }
    }

    // Period roll-over.
    if (since(now, bw->count_start) >= 1000) {
        bw->count_start = now;
        bw->slot = unsigned((bw->slot + (fast_decrease ? 1 : advance)) % p2pex_bw_slots);
        clear_slot(bw, bw->slot);
    }
    return r;
}
