// The bandwidth estimator of a utp tunnel: send records, reported arrivals, one-second steps,
// the physical and the valid window, the pacing rate and the dump.
#include "mutp/utp_bw.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "mutp/utp_internal.h"

namespace {

constexpr uint64_t kMask = utp_bw_tick_mask;
constexpr uint64_t kLater = uint64_t(1) << 26;
constexpr uint64_t kSeqModulus = 16384;
// A queue stands on the path when the delays of a while are this much above the least on
// average (µs). The delays also hold the time the peer took to read each datagram, which a busy
// host stretches by some milliseconds.
constexpr uint64_t kStanding = 10000;
// Steps after the path was last full in which the pacing keeps close to the receive rate.
constexpr uint64_t kCalm = 10;
// The receive rate's quarter of a second (µs), and the least time between its first and last
// arrival that gives a rate.
constexpr uint64_t kQuarter = 250000, kQuarterSpan = 50000;
// The ramp's span (µs): it looks at the sender this often at most. It raises the rate up to this
// many times at each look, and never beyond four times what the path delivered (in the span that
// ended, or in a step of the valid window): its pace follows the deliveries.
constexpr uint64_t kRampSpan = 100000;
constexpr float kRampGrowth = 4;
// A slope counts once this many datagrams were sent.
constexpr uint64_t kSlopeDatagrams = 20;
// Of the receive rate: while the path is full, and in the steps after.
constexpr float kDrain = 0.97f, kProbe = 1.1f;

// t later than u: 0 < (t - u) mod 2^28 < 2^26.
bool later(uint64_t t, uint64_t u) {
    const uint64_t d = (t - u) & kMask;
    return d != 0 && d < kLater;
}

// The process's dump file and its line count (under the utp lock).
FILE *g_dump = nullptr;
uint64_t g_dump_count = 0;

// The windows and records are plain data, zero-filled by calloc: large blocks come as fresh
// zero pages, which the system provides only as the steps fill them.
template <typename T>
T *zeroed(uint64_t n) {
    return static_cast<T *>(std::calloc(n ? n : 1, sizeof(T)));
}

void free_window(bw_window &w) {
    // Only the lists and arrays that were made (most ring indexes never get one): a sanitizer
    // build records the stack of every free, of a null pointer too.
    if (w.kept)
        for (uint64_t i = 0; i < w.steps; ++i) {
            if (w.kept[i].list) std::free(w.kept[i].list);
            if (w.kept[i].delays) std::free(w.kept[i].delays);
        }
    std::free(w.kept);
    std::free(w.delayed);
    std::free(w.aggregate_delays);
    std::free(w.aggregate_sizes);
    std::free(w.ring);
    std::free(w.history);
    w.kept = nullptr;
    w.delayed = nullptr;
    w.aggregate_delays = nullptr;
    w.aggregate_sizes = nullptr;
    w.ring = nullptr;
    w.history = nullptr;
}

// `with_delays`: the window keeps its steps' delays by size (the physical window).
bool alloc_window(bw_window &w, uint64_t steps, uint64_t history_len, bool with_delays) {
    w.steps = steps;
    w.history_len = history_len;
    w.ring = zeroed<bw_counts>(steps);
    w.history = zeroed<float>(history_len);
    if (with_delays) {
        w.kept = zeroed<bw_kept>(steps);
        w.delayed = zeroed<uint64_t>((steps + 63) / 64);
        w.aggregate_delays = zeroed<uint64_t>(utp_bw_sizes);
        w.aggregate_sizes = zeroed<uint16_t>(utp_bw_aggregate_listed);
    }
    return w.ring && w.history &&
           (!with_delays || (w.kept && w.delayed && w.aggregate_delays && w.aggregate_sizes));
}

// The step names the sizes it saw in its list (they are few enough).
bool listed(const bw_step &s) {
    return s.sizes_listed <= utp_bw_sizes_listed;
}

// Zeroes a step. Its delays by size are 0 outside the sizes it recorded: only those are cleared
// (those it lists, when it does).
void clear_step(bw_step &s) {
    if (listed(s)) {
        for (uint64_t i = 0; i < s.sizes_listed; ++i) s.delay_by_size[s.listed[i]] = 0;
    } else if (s.sizes_to > s.sizes_from) {
        std::memset(s.delay_by_size + s.sizes_from, 0, (s.sizes_to - s.sizes_from) * sizeof(uint64_t));
    }
    static_cast<bw_counts &>(s) = bw_counts{};
    s.sizes_listed = 0;
}

// Size `s` got its first delay in the aggregate: named in its list while there is room.
void aggregate_names(bw_window &w, uint64_t s) {
    if (w.aggregate_listed < utp_bw_aggregate_listed) w.aggregate_sizes[w.aggregate_listed] = uint16_t(s);
    if (w.aggregate_listed <= utp_bw_aggregate_listed) ++w.aggregate_listed;
}

void push_history(bw_window &w, float rate) {
    w.rate = rate;
    if (w.history_len) w.history[w.history_pushed % w.history_len] = rate;
    ++w.history_pushed;
}

// The smallest delay of a step merged into an aggregate (the larger size wins a tie).
void merge_smallest(bw_counts &a, uint64_t delay, uint64_t size) {
    if (delay == 0) return;
    if (a.smallest_delay == 0 || a.smallest_delay > delay) {
        a.smallest_delay = delay;
        a.size_at_smallest = size;
    } else if (a.smallest_delay == delay && size > a.size_at_smallest) {
        a.size_at_smallest = size;
    }
}

// Whether the physical window's merged delays stay as they are when the current step is pushed:
// they are those of the steps it holds (no memory ran out for one), the step has no delay, and
// the one it replaces had none either.
bool merge_stays(const bw_window &w, const bw_step &cur) {
    const uint64_t i = w.pushed % w.steps;
    return w.kept && w.merged_held && cur.smallest_delay == 0 && !(w.delayed[i / 64] >> (i % 64) & 1);
}

// Copies the current step into a window's ring and aggregate; the number of earlier steps the
// window holds (c) and the index just written. With `stays` (merge_stays), the aggregate keeps the
// merged delays, and the points of the slope, that it has.
uint64_t push_step(bw_window &w, const bw_step &cur, uint64_t *written, bool stays = false) {
    const uint64_t c = w.pushed < w.steps ? w.pushed : w.steps;
    *written = w.pushed % w.steps;
    bw_counts &slot = w.ring[*written];
    w.sent = w.sent - (c == w.steps ? slot.sent : 0) + cur.sent;
    slot = cur;
    // The sizes the step recorded: it has no delay outside them, and nothing reads one there.
    const uint64_t from = cur.sizes_from, n = cur.sizes_to > from ? cur.sizes_to - from : 0;
    if (w.kept && cur.smallest_delay) {
        bw_kept &k = w.kept[*written];
        k.by_size = !listed(cur);
        bool kept = false;
        if (k.by_size) {
            if (!k.delays) k.delays = zeroed<uint64_t>(utp_bw_sizes);
            if (k.delays) {
                std::memcpy(k.delays + from, cur.delay_by_size + from, n * sizeof(uint64_t));
                kept = true;
            }
        } else {
            if (!k.list) k.list = zeroed<bw_size_delay>(utp_bw_sizes_listed);
            if (k.list) {
                k.count = cur.sizes_listed;
                for (uint64_t i = 0; i < k.count; ++i) {
                    const uint64_t s = cur.listed[i];
                    k.list[i] = bw_size_delay{uint32_t(s), uint32_t(cur.delay_by_size[s])};
                }
                kept = true;
            }
        }
        if (!kept)
            slot.smallest_delay = slot.size_at_smallest = 0;  // no memory: the window forgets its delays
    }
    // The merge after this push holds the delays of the steps the window holds, unless the step's
    // were forgotten (its own go into the aggregate all the same).
    if (w.kept && !stays) w.merged_held = slot.smallest_delay == cur.smallest_delay;
    if (w.delayed) {
        const uint64_t bit = uint64_t(1) << (*written % 64);
        if (slot.smallest_delay)
            w.delayed[*written / 64] |= bit;
        else
            w.delayed[*written / 64] &= ~bit;
    }
    if (stays) {
        const bw_counts merged = w.aggregate;
        w.aggregate = cur;
        w.aggregate.smallest_delay = merged.smallest_delay;
        w.aggregate.size_at_smallest = merged.size_at_smallest;
        w.aggregate.second_delay = merged.second_delay;
        w.aggregate.second_size = merged.second_size;
        ++w.pushed;
        return c;
    }
    w.aggregate = cur;
    if (uint64_t *a = w.aggregate_delays) {
        if (w.aggregate_listed <= utp_bw_aggregate_listed) {
            for (uint64_t i = 0; i < w.aggregate_listed; ++i) a[w.aggregate_sizes[i]] = 0;
        } else if (w.aggregate_to > w.aggregate_from) {
            std::memset(a + w.aggregate_from, 0, (w.aggregate_to - w.aggregate_from) * sizeof(uint64_t));
        }
        w.aggregate_listed = 0;
        if (listed(cur)) {
            for (uint64_t i = 0; i < cur.sizes_listed; ++i) {
                const uint64_t s = cur.listed[i];
                a[s] = cur.delay_by_size[s];
                aggregate_names(w, s);
            }
        } else {
            std::memcpy(a + from, cur.delay_by_size + from, n * sizeof(uint64_t));
            w.aggregate_listed = utp_bw_aggregate_listed + 1;  // by the range
        }
        w.aggregate_from = n ? from : 0;
        w.aggregate_to = n ? from + n : 0;
    }
    ++w.pushed;
    return c;
}

// Merges the physical window's step at ring index `i` (it has a delay) into the aggregate.
void merge_step(bw_window &w, uint64_t i) {
    bw_counts &a = w.aggregate;
    uint64_t *const delays = w.aggregate_delays;
    const bw_counts &e = w.ring[i];
    const bw_kept &k = w.kept[i];
    if (k.by_size) {
        // The smaller non-zero delay of each size, without branches: 0 (none) becomes the
        // largest value for the comparison and comes back as 0 when both are none.
        // Outside the sizes the step recorded, its delays are none.
        const uint64_t *d = k.delays;
        for (uint64_t s = e.sizes_from; s < e.sizes_to; ++s)
            delays[s] = std::min(d[s] - 1, delays[s] - 1) + 1;
        w.aggregate_listed = utp_bw_aggregate_listed + 1;  // by the range
    } else {
        for (uint64_t j = 0; j < k.count; ++j) {
            const bw_size_delay &p = k.list[j];
            uint64_t &to = delays[p.size];
            if (!to) {
                aggregate_names(w, p.size);
                to = p.delay;
            } else if (p.delay < to) {
                to = p.delay;
            }
        }
    }
    if (e.sizes_to > e.sizes_from) {
        w.aggregate_from =
            w.aggregate_to > w.aggregate_from ? std::min(w.aggregate_from, e.sizes_from) : e.sizes_from;
        w.aggregate_to = std::max(w.aggregate_to, e.sizes_to);
    }
    merge_smallest(a, e.smallest_delay, e.size_at_smallest);
}

// The physical window's merged delays after the current step was pushed (written at `written`;
// c: its earlier steps) and the second point of its slope: of the sizes at least 500 bytes above
// the one with the smallest delay, the point that gives the most bytes per microsecond of extra
// delay.
void merge_window(bw_window &w, uint64_t c, uint64_t written) {
    bw_counts &a = w.aggregate;
    const uint64_t *const delays = w.aggregate_delays;
    // Only the earlier steps that measured a delay: one without has none by size either (each one
    // recorded goes through merge_smallest), and most steps of a quiet tunnel are such. The merge
    // takes the smaller delay (the larger size on a tie) whatever the order of the steps.
    for (uint64_t word = 0; word * 64 < c; ++word)
        for (uint64_t bits = w.delayed[word]; bits; bits &= bits - 1) {
            const uint64_t i = word * 64 + uint64_t(__builtin_ctzll(bits));
            if (i < c && i != written) merge_step(w, i);
        }
    const uint64_t s1 = a.size_at_smallest, d1 = a.smallest_delay;
    a.second_delay = a.second_size = 0;
    if (s1 + 500 > utp_bw_sizes - 1) return;
    bool chosen = false;
    int64_t e = 0, f = 0;
    auto consider = [&](uint64_t s, uint64_t d) {
        const int64_t diff = int64_t(d) - int64_t(d1), h = int64_t(s - s1);
        if (!chosen || h * e > diff * f) {
            chosen = true;
            e = diff;
            f = h;
            a.second_delay = d;
            a.second_size = s;
        }
    };
    if (w.aggregate_listed <= utp_bw_aggregate_listed) {
        // The sizes the aggregate names, in ascending order (the smaller size wins a tie).
        uint16_t far[utp_bw_aggregate_listed];
        uint64_t n = 0;
        for (uint64_t i = 0; i < w.aggregate_listed; ++i)
            if (w.aggregate_sizes[i] >= s1 + 500) far[n++] = w.aggregate_sizes[i];
        std::sort(far, far + n);
        for (uint64_t i = 0; i < n; ++i) consider(far[i], delays[far[i]]);
    } else {
        for (uint64_t s = s1 + 500; s < w.aggregate_to; ++s)  // none beyond
            if (delays[s]) consider(s, delays[s]);
    }
}

// The physical window's rate from its merge (c: its earlier steps): the slope to the second point,
// once five datagrams were sent for each earlier step.
float physical_rate(bw_window &w, uint64_t c) {
    bw_counts &a = w.aggregate;
    a.sent = w.sent;
    const uint64_t s1 = a.size_at_smallest;
    if (s1 + 500 > utp_bw_sizes - 1 || a.second_size == 0) return 0;
    const int64_t e = int64_t(a.second_delay) - int64_t(a.smallest_delay), f = int64_t(a.second_size - s1);
    if (e < 1 || a.sent < 5 * c) return 0;
    return utp_bw__level_of(float(f) / float(e));
}

// The valid window's aggregate after the current step was added; its rate.
float valid_rate(bw_cb *bw, float ph) {
    bw_window &w = bw->valid;
    uint64_t written = 0;
    const uint64_t c = push_step(w, *bw->current, &written);
    bw_counts &a = w.aggregate;
    for (uint64_t i = 0; i < c; ++i) {
        if (i == written) continue;
        const bw_counts &e = w.ring[i];
        a.sent += e.sent;
        a.bytes_sent += e.bytes_sent;
        a.bytes_arrived += e.bytes_arrived;
        a.received += e.received;
        a.bytes_received += e.bytes_received;
        a.user_sent += e.user_sent;
        a.gap_sum += e.gap_sum;
    }
    a.loss =
        a.bytes_sent > a.bytes_arrived ? float(a.bytes_sent - a.bytes_arrived) / float(a.bytes_sent) : 0.0f;
    a.window_length = (c < w.steps ? c + 1 : c) * bw->time_step;
    if (a.sent <= 5 * c) return utp_bw_rate_start;
    if (ph <= 0) {
        // No slope to go by: what the path delivered. The best step of the window, so that a
        // window still holding the steps of a ramp does not drag the rate back to them.
        float best = 0;
        for (uint64_t i = 0; i < c + 1 && i < w.steps; ++i)
            best = std::max(best, float(w.ring[i].bytes_arrived) / float(bw->time_step));
        const float v = a.bytes_sent ? best * float(a.user_sent) / float(a.bytes_sent) : 0.0f;
        return std::max(v, utp_bw_rate_start);
    }
    const float A = float(a.bytes_arrived), S = float(a.bytes_sent), G = float(a.gap_sum);
    const float W = float(a.window_length);
    float v;
    if (a.loss >= 0.3f) {
        v = A / W;
    } else {
        const float r = a.loss / 0.3f, u = r * r;
        v = (1 - u) * A / (S / ph + G) + u * A / W;
    }
    if (!(v > 0)) v = 0;
    if (v > ph) v = ph;
    if (S >= 1) v = v * float(a.user_sent) / S;
    return v;
}

// Whether a physical rate bounds the path: a slope at the top level does not. Datagrams of every
// size that a bottleneck lets through alike (a token bucket holding tokens) still differ by the
// hosts' own cost per byte, a microsecond or two over a few hundred bytes, which reads as the
// fastest level; it says only that no link serialised them, as no slope at all does.
bool bounds_path(float ph) {
    return ph > 0 && ph < utp_bw_rate_top;
}

// The level of the slope that the physical window's delays together with the current step's show
// by now (0: none), by the rule of the physical rate without its count of datagrams: while large
// datagrams take longer than small ones, a link serialises them and the step's close will give
// its rate.
float slope_now(const bw_cb *bw) {
    const bw_counts &p = bw->physical.aggregate;
    const bw_step &c = *bw->current;
    // The first few datagrams of a tunnel (its connect data, a message or two of each size) show
    // slopes of any kind.
    if (p.sent + c.sent < kSlopeDatagrams) return 0;
    const uint64_t *const pd = bw->physical.aggregate_delays;
    auto delay_at = [&](uint64_t s) {
        const uint64_t a = pd[s], b = c.delay_by_size[s];
        return a && b ? std::min(a, b) : a ? a : b;
    };
    const uint64_t end = std::max(bw->physical.aggregate_to, c.sizes_to);  // no delay beyond
    uint64_t d1 = p.smallest_delay, s1 = p.size_at_smallest;
    if (c.smallest_delay &&
        (d1 == 0 || c.smallest_delay < d1 || (c.smallest_delay == d1 && c.size_at_smallest > s1))) {
        d1 = c.smallest_delay;
        s1 = c.size_at_smallest;
    }
    if (d1 == 0 || s1 + 500 > utp_bw_sizes - 1) return 0;
    bool chosen = false;
    int64_t e = 0, f = 0;
    for (uint64_t s = s1 + 500; s < end; ++s) {
        const uint64_t d = delay_at(s);
        if (d == 0) continue;
        const int64_t diff = int64_t(d) - int64_t(d1), h = int64_t(s - s1);
        if (!chosen || h * e > diff * f) {
            chosen = true;
            e = diff;
            f = h;
        }
    }
    const float level = chosen && e >= 1 ? utp_bw__level_of(float(f) / float(e)) : 0;
    return bounds_path(level) ? level : 0;
}

// The least one-way delay seen: the physical window's and the current step's (0: none yet).
uint64_t base_delay(const bw_cb *bw) {
    const uint64_t a = bw->physical.aggregate.smallest_delay, b = bw->current->smallest_delay;
    return a && b ? std::min(a, b) : a ? a : b;
}

// The delays of a while (`sum` of `count`) lay a queue's worth above the least ever seen on
// average.
bool queue_stood(const bw_cb *bw, uint64_t sum, uint64_t count) {
    const uint64_t base = base_delay(bw);
    return count && base && sum / count >= base + kStanding;
}

// The most bytes per microsecond the peer received in a quarter of a second over the last ones
// (0: none measured yet).
float receive_rate(const bw_cb *bw) {
    float best = 0;
    const uint64_t n = std::min<uint64_t>(bw->rx_pushed, std::size(bw->rx_rates));
    for (uint64_t i = 0; i < n; ++i) best = std::max(best, bw->rx_rates[i]);
    return best;
}

// An arrival at `arrive` (local clock) of `size` bytes, reported at `now`, for the receive rate.
void count_received(bw_cb *bw, uint64_t now, uint64_t arrive, uint64_t size) {
    if (bw->rx_count == 0) {
        bw->rx_start = now;
        bw->rx_first = bw->rx_last = arrive;
        bw->rx_bytes = 0;  // the first arrival opens the time the others take
    } else {
        bw->rx_bytes += size;
        if (later(arrive, bw->rx_last)) bw->rx_last = arrive;
    }
    ++bw->rx_count;
    if (((now - bw->rx_start) & kMask) < kQuarter) return;
    const uint64_t span = (bw->rx_last - bw->rx_first) & kMask;
    if (bw->rx_count >= 2 && span >= kQuarterSpan && span < kLater)
        bw->rx_rates[bw->rx_pushed++ % std::size(bw->rx_rates)] = float(bw->rx_bytes) / float(span);
    bw->rx_count = 0;
}

// The most bytes per microsecond the path delivered in a step of the valid window, or in the
// ramp's span that ends (`span_bytes` over `span` µs).
float best_delivered(const bw_cb *bw, uint64_t span_bytes, uint64_t span) {
    float best = 0;
    const bw_window &w = bw->valid;
    const uint64_t n = std::min(w.pushed, w.steps);
    for (uint64_t i = 0; i < n; ++i)
        best = std::max(best, float(w.ring[i].bytes_arrived) / float(bw->time_step));
    if (span > 0) best = std::max(best, float(span_bytes) / float(span));
    return best;
}

void catch_up(bw_cb *bw, uint64_t t) {
    while (later(t, bw->current->due)) utp_bw__step(bw);
}

#define BW_LOG(n, level, fmt, ...) \
    MTUNNEL_LOG(utp_proto(), n, level " " fmt " %s:%d\n" __VA_OPT__(, ) __VA_ARGS__, MLOG_AT)

}  // namespace

const float utp_bw_level[utp_bw_levels] = {0.008192f, 0.016384f, 0.032768f,  0.065536f, 0.131072f,
                                           0.262144f, 0.524288f, 1.048576f,  2.097152f, 4.194304f,
                                           7.077888f, 13.1072f,  134.217728f};

float utp_bw__level_of(float g) {
    if (!(g > utp_bw_level[0])) return utp_bw_level[0];
    uint64_t hi = 0;
    while (hi < utp_bw_levels && !(utp_bw_level[hi] > g)) ++hi;
    if (hi == utp_bw_levels) return utp_bw_rate_top;  // the top level once g reaches it
    const uint64_t lo = hi ? hi - 1 : 0;
    return (utp_bw_level[lo] + utp_bw_level[hi]) * 0.5f <= g ? utp_bw_level[hi] : utp_bw_level[lo];
}

bw_cb *utp_bw__create(tunnel_cb *tunnel, uint64_t time_step, uint64_t physical_step, uint64_t valid_step,
                      uint64_t max_his_counts, uint64_t now_us) {
    if (time_step == 0 || physical_step == 0 || valid_step == 0) {
        BW_LOG(1, "err:",
               "utp_bw__create( time_step:%d, physical_step:%d, valid_step:%d, max_his_counts:%d ) invalid "
               "param",
               int(time_step), int(physical_step), int(valid_step), int(max_his_counts));
        return nullptr;
    }
    auto *bw = new (std::nothrow) bw_cb;
    if (!bw) {
        BW_LOG(
            1, "err:",
            "utp_bw__create( time_step:%d, physical_step:%d, valid_step:%d, max_his_counts:%d ) calloc fail",
            int(time_step), int(physical_step), int(valid_step), int(max_his_counts));
        return nullptr;
    }
    bw->tunnel = tunnel;
    bw->time_step = time_step;
    bw->physical_steps = physical_step;
    bw->valid_steps = valid_step;
    bw->history_len = max_his_counts;
    bw->step_start = now_us & kMask;
    return bw;
}

int64_t utp_bw__ready(bw_cb *bw, uint64_t now_us) {
    if (!bw) return -1;
    if (bw->ready) return 0;
    bw->current = zeroed<bw_step>(1);
    const bool ok = bw->current && alloc_window(bw->physical, bw->physical_steps, bw->history_len, true) &&
                    alloc_window(bw->valid, bw->valid_steps, bw->history_len, false);
    if (!ok) {
        BW_LOG(
            1, "err:",
            "utp_bw__create( time_step:%d, physical_step:%d, valid_step:%d, max_his_counts:%d ) calloc fail",
            int(bw->time_step), int(bw->physical_steps), int(bw->valid_steps), int(bw->history_len));
        std::free(bw->current);
        bw->current = nullptr;
        free_window(bw->physical);
        free_window(bw->valid);
        return -1;
    }
    // The steps count from the connection on.
    bw->step_start = now_us & kMask;
    bw->current->due = (bw->step_start + bw->time_step) & kMask;
    bw->pace_start = bw->step_start;
    bw->pace_bytes = 0;
    bw->ready = true;
    return 0;
}

int64_t utp_bw__destroy(bw_cb *bw) {
    if (!bw) return 0;
    for (bw_msg *&b : bw->records) {
        std::free(b);
        b = nullptr;
    }
    std::free(bw->current);
    free_window(bw->physical);
    free_window(bw->valid);
    delete bw;
    return 0;
}

const bw_msg &utp_bw__record(const bw_cb *bw, uint64_t q) {
    static const bw_msg none{};
    const bw_msg *block = bw->records[(q % utp_bw_records) / utp_bw_records_block];
    return block ? block[q % utp_bw_records_block] : none;
}

int64_t utp_bw__push_send(bw_cb *bw, uint64_t q, uint64_t z, uint64_t b, uint64_t t) {
    if (!bw || !bw->ready) return 0;
    t &= kMask;
    if (bw->dump) {
        char line[96];
        std::snprintf(line, sizeof line, "1,   %ld,   %ld,    %ld\r", long(q), long(z), long(t));
        utp_bw__dump(bw->dump_path, bw->dump_lines, line);
    }
    bw_msg *&block = bw->records[(q % utp_bw_records) / utp_bw_records_block];
    if (!block) block = zeroed<bw_msg>(utp_bw_records_block);
    if (!block) {
        BW_LOG(1, "err:", "utp_bw__push_send( cb:%p, seq:%d ) calloc fail", static_cast<void *>(bw), int(q));
        return 0;  // not recorded: its arrival will be refused
    }
    bw_msg &r = block[q % utp_bw_records_block];
    r = bw_msg{q, z, b, t, 0, t, t, 0};
    const float ph = bw->physical.rate;
    if (ph > 0) {
        // Behind its predecessor on the bottleneck: it starts when that one has crossed it.
        const bw_msg &p = utp_bw__record(bw, q + utp_bw_records - 1);
        if (p.size && (p.seq + 1) % kSeqModulus == q && later(t, p.send) && later(p.finish, t))
            r.start = p.finish;
        r.finish = (r.start + uint64_t(float(z) / ph)) & kMask;
    }
    catch_up(bw, t);
    bw_step &cur = *bw->current;
    ++cur.sent;
    cur.bytes_sent += z;
    cur.user_sent += b;
    return 0;
}

int64_t utp_bw__push_arrive(bw_cb *bw, uint64_t q, uint64_t time_local, uint64_t time_arrive) {
    if (!bw || !bw->ready) return 0;
    if (bw->dump) {
        char line[96];
        std::snprintf(line, sizeof line, "2,   %ld,   %ld, 0\r", long(q), long(time_arrive));
        utp_bw__dump(bw->dump_path, bw->dump_lines, line);
    }
    if (time_arrive == 0) return 0;
    time_local &= kMask;
#define ARRIVE_LOG(n, level, tail, ...)                                                           \
    BW_LOG(n, level, "utp_bw__push_arrive( cb:%p, seq:%d, time_local:%d, time_arrive:%d ) " tail, \
           static_cast<void *>(bw), int(q), int(time_local), int(time_arrive) __VA_OPT__(, ) __VA_ARGS__)
    bw_msg *const block = bw->records[(q % utp_bw_records) / utp_bw_records_block];
    if (!block) {  // never sent: the record reads all zero
        ARRIVE_LOG(2, "warn:", "msg->seq = %d", 0);
        return -1;
    }
    bw_msg &r = block[q % utp_bw_records_block];
    if (r.arrive) {
        ARRIVE_LOG(2, "warn:", "msg->time_arrive = %d", int(r.arrive));
        return -1;
    }
    if (r.seq != q || r.size == 0) {  // overwritten by a later datagram, or never sent
        ARRIVE_LOG(2, "warn:", "msg->seq = %d", int(r.seq));
        return -1;
    }
    if (bw->clock_offset < 0) bw->clock_offset = int64_t((time_local + 1000000 - time_arrive) & kMask);
    r.arrive = (time_arrive + uint64_t(bw->clock_offset)) & kMask;
    if (r.arrive == 0) r.arrive = 1;  // 0 reads as "none"
    catch_up(bw, time_local);
    bw_step &cur = *bw->current;
    const uint64_t delay = (r.arrive - r.send) & kMask;
    if (r.size < utp_bw_sizes) {
        uint64_t &by_size = cur.delay_by_size[r.size];
        if (by_size == 0 || by_size > delay) {
            // The step lists the size when it gets a delay (while the list has room). A delay of 0
            // (an arrival on the send's tick) clears the entry; as the size could get a delay and
            // be named again, the step goes by its range of sizes from then on.
            if (by_size == 0 && delay && listed(cur)) {
                if (cur.sizes_listed < utp_bw_sizes_listed) cur.listed[cur.sizes_listed] = uint16_t(r.size);
                ++cur.sizes_listed;
            } else if (by_size && !delay) {
                cur.sizes_listed = utp_bw_sizes_listed + 1;
            }
            by_size = delay;
        }
        cur.sizes_from = cur.sizes_to ? std::min(cur.sizes_from, r.size) : r.size;
        cur.sizes_to = std::max(cur.sizes_to, r.size + 1);
    }
    merge_smallest(cur, delay, r.size);
    cur.bytes_arrived += r.size;
    bw->step_delays += delay;
    ++bw->step_delay_count;
    bw->span_delays += delay;
    ++bw->span_delay_count;
    bw->span_bytes += r.size;
    if (bw->span_rx_count++ == 0) {
        bw->span_rx_first = bw->span_rx_last = r.arrive;
        bw->span_rx_bytes = 0;
    } else {
        bw->span_rx_bytes += r.size;
        if (later(r.arrive, bw->span_rx_last)) bw->span_rx_last = r.arrive;
    }
    count_received(bw, time_local, r.arrive, r.size);
    if (bw->physical.rate > 0) {
        const bw_msg &p = utp_bw__record(bw, q + utp_bw_records - 1);
        if (p.size && p.seq == (q + kSeqModulus - 1) % kSeqModulus && p.arrive >= 1) {
            const int64_t gap =
                int64_t((r.arrive - p.arrive) & kMask) - int64_t((r.finish - p.finish) & kMask);
            if (gap > 1048576) {
                ARRIVE_LOG(1, "err:", "invalid time:%d", int(gap));
                return -1;
            }
            if (gap >= 1) {
                r.gap = uint64_t(gap);
                cur.gap_sum += uint64_t(gap);
            }
        }
    }
#undef ARRIVE_LOG
    return 0;
}

void utp_bw__push_received(bw_cb *bw, uint64_t size) {
    if (!bw || !bw->ready) return;
    ++bw->current->received;
    bw->current->bytes_received += size;
}

int64_t utp_bw__step(bw_cb *bw) {
    if (!bw || !bw->ready) return 0;
    bw_window &w = bw->physical;
    const float old = w.rate;
    uint64_t written = 0;
    // A step without a delay, where the window held none, leaves the merge as it was: a tunnel that
    // went quiet (or a clock that moved on by many steps) merges nothing.
    const bool stays = merge_stays(w, *bw->current);
    const uint64_t c = push_step(w, *bw->current, &written, stays);
    if (!stays) merge_window(w, c, written);
    float ph = physical_rate(w, c);
    push_history(w, ph);
    // A new level makes what the valid window holds stale: it starts again from this step, which
    // is then closed a second time (once; the physical window holds it twice).
    if (!bw->repeating && old > 0 && ph > 0 && old != ph) {
        std::memset(bw->valid.ring, 0, bw->valid.steps * sizeof(bw_counts));
        bw->valid.pushed = 0;
        bw->valid.sent = 0;
        bw->repeating = true;
        return 0;
    }
    bw->repeating = false;
    // The rates go by the slope only where it bounds the path; the top level counts as none.
    if (!bounds_path(ph)) ph = 0;
    const float v = valid_rate(bw, ph);
    push_history(bw->valid, v);
    // Whether the path was full in this step: a queue stood on it (the physical aggregate holds
    // the step by now), or a quarter of what was sent did not arrive (a queue too short to show
    // in the delays overflowed; random loss on a path, its reports lost too, stays far below).
    const bw_step &cur = *bw->current;
    const bool queued = bw->full_in_step || queue_stood(bw, bw->step_delays, bw->step_delay_count);
    const bool full = queued || (cur.bytes_sent > cur.bytes_arrived &&
                                 (cur.bytes_sent - cur.bytes_arrived) * 4 >= cur.bytes_sent);
    if (ph <= 0) bw->steps_since_full = full ? 0 : bw->steps_since_full + (bw->steps_since_full < kCalm);
    const bool calm = bw->steps_since_full >= kCalm;

    // Pacing: the valid rate scaled back from user bytes to bytes on the wire, with room (1 / 0.7).
    const bw_counts &a = bw->valid.aggregate;
    float total = bw->pacing;  // a window without user bytes keeps the rate it had
    if (a.user_sent > 0 && a.bytes_sent > 0) {
        total = v * float(a.bytes_sent) / float(a.user_sent) * 1.4285714f;
        if (ph > 0 && total > ph) total = ph;
    }
    if (!std::isfinite(total)) total = bw->pacing;
    if (ph <= 0 && calm) {
        // A ramp the path kept up with is not taken back by a window that still holds slower steps.
        if (bw->ramped && total < bw->pacing) total = bw->pacing;
    } else if (ph <= 0) {
        // Close to what the peer received while the path is full, or was lately: below it while a
        // queue stands (what was received is what the path carries then), at it after a loss, and
        // above it in the steps after, the more the longer the path takes it.
        const float rx = receive_rate(bw);
        const float probe = std::min(1.4285714f, std::pow(kProbe, float(bw->steps_since_full)));
        if (rx > 0) total = rx * (queued ? kDrain : full ? 1.0f : probe);
    }
    bw->ramped = false;
    bw->full_in_step = false;
    const float fl = bw->floor ? bw->floor(bw->floor_ref) : 0.0f;
    if (total < fl) total = fl;
    if (!(total >= utp_bw_rate_min)) total = utp_bw_rate_min;
    bw->pacing = total;

    clear_step(*bw->current);
    bw->step_delays = bw->step_delay_count = 0;
    bw->step_start = (bw->step_start + bw->time_step) & kMask;
    bw->current->due = (bw->step_start + bw->time_step) & kMask;
    bw->pace_start = bw->step_start;
    bw->pace_bytes = 0;
    if (bw->tunnel) utp_tunnel__bw_notify(bw->tunnel);
    return 0;
}

namespace {

// A new pacing rate from `now` on (the link layer's floor and the least rate kept): the budget
// counts anew, so that a raise lets out no burst for the time before it.
void set_pacing(bw_cb *bw, uint64_t now, float rate) {
    const float fl = bw->floor ? bw->floor(bw->floor_ref) : 0.0f;
    rate = std::max({rate, fl, utp_bw_rate_min});
    bw->pace_start = now;
    bw->pace_bytes = bw->current->bytes_sent;
    bw->pacing = rate;
}

}  // namespace

void utp_bw__ramp(bw_cb *bw, uint64_t now_us, uint64_t paced_holds, uint64_t window_holds) {
    if (!bw || !bw->ready || bounds_path(bw->physical.rate)) return;
    const uint64_t now = now_us & kMask;
    if (!bw->ramp_started) {
        bw->ramp_started = true;
        bw->ramp_at = now;
        bw->ramp_paced = paced_holds;
        bw->ramp_full = window_holds;
        bw->span_delays = bw->span_delay_count = bw->span_bytes = bw->span_rx_count = 0;
        return;
    }
    const uint64_t span = (now - bw->ramp_at) & kMask;
    if (span < kRampSpan) return;
    const uint64_t paced = paced_holds - std::min(paced_holds, bw->ramp_paced);
    const uint64_t full = window_holds - std::min(window_holds, bw->ramp_full);
    const uint64_t span_sum = bw->span_delays, span_count = bw->span_delay_count, span_bytes = bw->span_bytes;
    // What the peer received over the span, by its arrival ticks.
    const uint64_t rx_span = (bw->span_rx_last - bw->span_rx_first) & kMask;
    const float span_received = bw->span_rx_count >= 2 && rx_span >= kRampSpan / 4 && rx_span < kLater
                                    ? float(bw->span_rx_bytes) / float(rx_span)
                                    : 0.0f;
    bw->ramp_at = now;
    bw->ramp_paced = paced_holds;
    bw->ramp_full = window_holds;
    bw->span_delays = bw->span_delay_count = bw->span_bytes = bw->span_rx_count = 0;
    // A queue stood meanwhile: the path is full. The pacing falls below what the peer received at
    // once (over the span, while the queue stood, or in a quarter before), so that the queue drains.
    if (queue_stood(bw, span_sum, span_count)) {
        bw->full_in_step = true;
        const float rx = std::max(receive_rate(bw), span_received) * kDrain;
        if (rx > 0 && bw->pacing > rx) set_pacing(bw, now, rx);
        return;
    }
    // The ramp: while the path has not been full lately, the pacing alone held the sender and the
    // delays show no slope (with one, the step's close takes the rate from it).
    if (bw->full_in_step || bw->steps_since_full < kCalm) return;
    // A span after a long pause counts as one: nothing to judge by.
    const uint64_t span_ms = std::min<uint64_t>(span, kLater) / 1000;
    if (paced * 10 < span_ms || full * 4 >= paced || slope_now(bw) > 0) return;
    // Neither beyond four times what the path delivered: a sender whose bursts alone wait on the
    // pacing (a live stream's key frames) would otherwise raise it without bound.
    const float most = 4 * best_delivered(bw, span_bytes, std::min<uint64_t>(span, kLater));
    const float rate = std::min(kRampGrowth * bw->pacing, most);
    if (!(rate > bw->pacing)) return;
    set_pacing(bw, now, rate);
    bw->ramped = true;
    ++bw->ramps;
}

namespace {

// The microseconds since the pacing's step began, and the bytes sent in it.
struct pace_spent {
    uint64_t elapsed_us;
    uint64_t bytes;
};
pace_spent spent_of(const bw_cb *bw, uint64_t now_us) {
    return {(now_us - bw->pace_start) & kMask,
            bw->current->bytes_sent - std::min(bw->current->bytes_sent, bw->pace_bytes)};
}

}  // namespace

bool utp_bw__over_budget(const bw_cb *bw, uint64_t now_us) {
    if (!bw || !bw->ready) return false;
    const pace_spent p = spent_of(bw, now_us);
    return float(p.bytes) > float(p.elapsed_us) * bw->pacing;
}

uint64_t utp_bw__pace_wait_us(const bw_cb *bw, uint64_t now_us) {
    if (!bw || !bw->ready || !(bw->pacing > 0)) return 0;
    const pace_spent p = spent_of(bw, now_us);
    const double left = double(p.bytes) / double(bw->pacing) - double(p.elapsed_us);
    return left > 0 ? uint64_t(std::ceil(left)) : 0;
}

int64_t utp_bw__dump(const std::string &path, uint64_t limit, const char *text) {
    if (g_dump_count >= limit) return 0;
    if (!g_dump) {
        g_dump = std::fopen(path.c_str(), "at+");
        if (!g_dump) {
            BW_LOG(1, "err:", "utp_bw__dump( data:%p ) fopen fail", static_cast<const void *>(text));
            return 0;
        }
    }
    std::fputs(text, g_dump);
    if (++g_dump_count >= limit) {
        std::fclose(g_dump);
        g_dump = nullptr;
    }
    return 0;
}

void utp_bw__dump_reset() {
    if (g_dump) std::fclose(g_dump);
    g_dump = nullptr;
    g_dump_count = 0;
}
