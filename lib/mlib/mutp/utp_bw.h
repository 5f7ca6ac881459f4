// The bandwidth estimator of a utp tunnel (`bw_cb`), seen from the sending side.
//
// Every datagram the tunnel sends is recorded with its size (datagram length + 50) and send time
// (utp_bw__push_send); every arrival time the peer reports back in an ack block is matched to
// that record (utp_bw__push_arrive). In steps of one second the estimator derives
//   - the physical rate: the bottleneck's capacity, the slope of the smallest one-way delay seen
//     per datagram size, rounded to one of 13 levels (over a window of 120 steps);
//   - the valid rate: the user bytes per microsecond the path delivers, from the bytes sent and
//     arrived, the loss between them and the spacing of arrivals (over a window of 5 steps);
//   - the pacing rate that the tunnel's sending keeps to.
// When the delay slope is unusable (no physical rate: a path whose bottleneck lets datagrams of
// every size through alike, as a token bucket does while it holds tokens), the slope gives nothing
// to go by, and what the path delivered does:
//   - the valid rate is the most bytes whose arrival was reported in one step of the valid window,
//     per microsecond, scaled to user bytes (never below the rate a fresh tunnel starts at);
//   - the receive rate is the most the peer received in a quarter of a second over the last 20
//     quarters measured (five seconds of traffic), from the arrival ticks it reported (bytes over
//     the time between the first and the last arrival of the quarter);
//   - the path is full in a step when the delays reported in it lie 10 ms or more above the least
//     the physical window saw on average (a queue stands on the path), or a quarter of the bytes
//     sent in it did not arrive;
//   - until the path was first full (and again 10 steps after it last was), the pacing rate keeps
//     the room above the valid rate that the slope's rate has, and ramps up within a step: every
//     100 ms, while the tunnel waited on its pacing rather than on its window, no queue stood and
//     the delays show no slope (with twenty datagrams sent at least), it rises up to four times,
//     and never beyond four times what the path delivered (in that span, or in a step of the valid
//     window) (utp_bw__ramp); a step's close keeps a rate the ramp reached;
//   - while a queue stands, the pacing rate is a little below the receive rate (the queue drains:
//     a deep one holds every lost fragment's retransmission behind it while the window stays
//     pinned at the hole), also within a step as soon as the ramp's span shows the queue (then
//     below what the peer received over that span, when that was more); after a step that lost a
//     quarter, the receive rate; in the k-th step after, 1.1^k times it (at most the room above),
//     to find out whether the path takes more now.
// Rates are single-precision bytes per microsecond (x 7812.5: kbps of 1024 bits per second).
// All ticks are microsecond ticks masked to 28 bits; a tick t is later than u when
// 0 < (t - u) mod 2^28 < 2^26.
//
// The record is small; its windows' counts are allocated once the tunnel is connected
// (utp_bw__ready), and until then the pushes record nothing. Its send records (256 KB in all) come
// in blocks of 64 as the sends' sequences reach them. A step of the physical window that measured
// a delay keeps the sizes it saw as a list of (size, smallest delay) when they are few (at most
// utp_bw_sizes_listed, 1 KB), and as an array by size (12 KB) only when they are more; both are
// made for a ring index as such steps first land on it, so a quiet tunnel holds none. Merging the
// window then walks what its steps saw rather than every size each time. Only the current step
// and the physical window's aggregate hold delays by size besides; the valid window keeps counts
// alone.
//
// Everything runs under the utp lock. The dump file and its line count are shared by the process.
#pragma once
#include <cstdint>
#include <string>
#include <type_traits>

struct tunnel_cb;

enum : uint64_t {
    utp_bw_records = 4096,      // send records, by message sequence mod 4096
    utp_bw_records_block = 64,  // send records are made in blocks of this many, as sends reach them
    utp_bw_sizes = 1500,        // delay-by-size entries (sizes 0..1499)
    utp_bw_tick_mask = 0xFFFFFFF,
    utp_bw_levels = 13,
    utp_bw_sizes_listed = 128,     // sizes a step keeps as a list; beyond, its delays stay by size
    utp_bw_aggregate_listed = 256  // sizes the physical aggregate lists; beyond, it goes by its range
};

// The rate levels in bytes per microsecond, ascending (64 kbps to 1048576 kbps).
extern const float utp_bw_level[utp_bw_levels];
inline constexpr float utp_bw_rate_min = 0.008192f;
inline constexpr float utp_bw_rate_top = 134.217728f;
inline constexpr float utp_bw_rate_start = 0.065536f;  // pacing of a fresh estimator, and the
                                                       // valid rate it falls back to

struct bw_msg {
    uint64_t seq, size, user, send, arrive, start, finish, gap;
};

// The counts of a step, as a window keeps them.
struct bw_counts {
    uint64_t due;
    uint64_t smallest_delay, size_at_smallest;
    uint64_t second_delay, second_size;  // the physical aggregate's second point of the slope
    uint64_t sent, bytes_sent, bytes_arrived, received, bytes_received, user_sent, gap_sum;
    float loss;              // the valid aggregate's loss
    uint64_t window_length;  // the valid aggregate's window length (microseconds)
    // The sizes whose delay a step recorded lie in [sizes_from, sizes_to) (sizes_to 0: none).
    uint64_t sizes_from, sizes_to;
};

// A whole step: its counts and its smallest delays by size. A step without a delay
// (smallest_delay 0) has none by size either, and outside [sizes_from, sizes_to) every entry is 0.
// While `sizes_listed` is at most utp_bw_sizes_listed, `listed` names every size whose entry is not
// 0, once; beyond (too many sizes, or an entry a delay of 0 cleared), the range alone bounds them.
struct bw_step : bw_counts {
    uint64_t delay_by_size[utp_bw_sizes];  // smallest one-way delay per size; 0 = none
    uint64_t sizes_listed;
    uint16_t listed[utp_bw_sizes_listed];
};

// A size and its smallest delay, as a step of the physical window lists them.
struct bw_size_delay {
    uint32_t size, delay;
};

// What the physical window keeps of the step at a ring index: a list of `count` sizes with their
// delays (none 0) when `by_size` is false, otherwise an array by size, read only within the step's
// [sizes_from, sizes_to). Either is made when a step first needs it there and kept for the steps
// after; neither is read while the step at the index has no delay.
struct bw_kept {
    bw_size_delay *list;  // utp_bw_sizes_listed entries
    uint64_t *delays;     // utp_bw_sizes entries
    uint64_t count;
    bool by_size;
};

// Plain data: made zero-filled by calloc and cleared with memset.
static_assert(std::is_trivial_v<bw_msg> && std::is_trivial_v<bw_counts> && std::is_trivial_v<bw_step> &&
              std::is_trivial_v<bw_kept>);

struct bw_window {
    uint64_t steps = 0;        // window length in steps
    uint64_t history_len = 0;  // rates kept
    uint64_t pushed = 0;       // steps pushed
    uint64_t history_pushed = 0;
    bw_counts *ring = nullptr;  // `steps` records, index: pushed mod steps
    // The physical window's delays of its steps, by ring index (`steps` records), and which of the
    // steps it holds have a delay (a bit per ring index). Null for the valid window.
    bw_kept *kept = nullptr;
    uint64_t *delayed = nullptr;
    uint64_t sent = 0;  // the datagrams sent in the steps the ring holds
    // The physical aggregate's delays are the merge of the steps the ring holds (none forgotten).
    bool merged_held = false;
    // The window's steps together. The physical window also keeps their smallest delays by size
    // (utp_bw_sizes entries, null for the valid window), 0 outside [aggregate_from, aggregate_to).
    // While `aggregate_listed` is at most utp_bw_aggregate_listed, `aggregate_sizes` names each
    // size whose entry is not 0, once; beyond, the range alone bounds them.
    bw_counts aggregate{};
    uint64_t *aggregate_delays = nullptr;
    uint64_t aggregate_from = 0, aggregate_to = 0;
    uint16_t *aggregate_sizes = nullptr;
    uint64_t aggregate_listed = 0;
    float rate = 0;
    float *history = nullptr;  // `history_len` rates
};

struct bw_cb {
    tunnel_cb *tunnel = nullptr;  // null: no notice and no dump (synthetic feeds)
    uint64_t time_step = 0;       // microseconds
    uint64_t physical_steps = 0, valid_steps = 0, history_len = 0;
    int64_t clock_offset = -1;  // local tick - peer tick + time_step, from the first arrival
    uint64_t step_start = 0;    // 28-bit tick
    bool ready = false;         // windows allocated
    bool repeating = false;     // the step being closed runs again after a level change
    // Send records by sequence mod utp_bw_records, in blocks (null: none made yet, all zero).
    bw_msg *records[utp_bw_records / utp_bw_records_block] = {};
    bw_step *current = nullptr;
    bw_window physical, valid;
    float pacing = utp_bw_rate_start;
    // The pacing budget counts the bytes of the current step from `pace_bytes` on, over the time
    // since `pace_start`: the step start, or the moment the ramp last raised the rate (so that a
    // raise lets out no burst for the time before it).
    uint64_t pace_start = 0, pace_bytes = 0;
    // The ramp: when its current span began (valid with `ramp_started`), and the tunnel's counts
    // of milliseconds held by the pacing and by a full window at that moment.
    bool ramp_started = false;
    uint64_t ramp_at = 0, ramp_paced = 0, ramp_full = 0;
    uint64_t span_delays = 0, span_delay_count = 0;  // delays reported since the span began
    uint64_t span_bytes = 0;                         // and the bytes whose arrival they report
    // The span's arrivals at the peer: how many, the bytes after the first, the first and last tick.
    uint64_t span_rx_count = 0, span_rx_bytes = 0, span_rx_first = 0, span_rx_last = 0;
    uint64_t step_delays = 0, step_delay_count = 0;  // and in the current step
    uint64_t ramps = 0;                              // raises made
    bool ramped = false;                             // a raise in the current step
    bool full_in_step = false;                       // a span of the current step showed a queue
    uint64_t steps_since_full = UINT64_MAX;          // closed steps since the path was last full
    // The receive rate: the quarter of a second being measured (its start on the local clock, the
    // bytes reported in it after the first, the first and the last arrival tick), and the rates
    // of the last quarters.
    uint64_t rx_start = 0, rx_bytes = 0, rx_first = 0, rx_last = 0, rx_count = 0;
    float rx_rates[20] = {};
    uint64_t rx_pushed = 0;
    // The pacing floor in bytes per microsecond (the link layer's minimum rates), 0 without one.
    float (*floor)(void *ref) = nullptr;
    void *floor_ref = nullptr;
    // The dump: lines of sends and arrivals (off unless `dump` is set).
    uint64_t dump = 0;
    std::string dump_path;
    uint64_t dump_lines = 0;
};

// A record (tick = `now_us`, masked), or null when memory runs out ("calloc fail" logged).
// `tunnel` may be null. The windows come with utp_bw__ready.
bw_cb *utp_bw__create(tunnel_cb *tunnel, uint64_t time_step, uint64_t physical_step, uint64_t valid_step,
                      uint64_t max_his_counts, uint64_t now_us);
// Allocates the windows (once): 0, or -1 when memory runs out (logged).
int64_t utp_bw__ready(bw_cb *bw, uint64_t now_us);
int64_t utp_bw__destroy(bw_cb *bw);
// The send record of sequence `q` (mod utp_bw_records); all zero when none was written there.
const bw_msg &utp_bw__record(const bw_cb *bw, uint64_t q);
// A sent datagram: message sequence (0x4000 while not connected), size (length + 50), user bytes,
// send tick (microseconds). 0.
int64_t utp_bw__push_send(bw_cb *bw, uint64_t seq, uint64_t size, uint64_t user, uint64_t tick);
// An arrival the peer reported: 0, or -1 when it cannot be used (logged).
int64_t utp_bw__push_arrive(bw_cb *bw, uint64_t seq, uint64_t time_local, uint64_t time_arrive);
// A datagram this side received (the receive path): counted in the current step.
void utp_bw__push_received(bw_cb *bw, uint64_t size);
// Closes the current step. 0.
int64_t utp_bw__step(bw_cb *bw);
// The sending side was held (by the pacing or a full window) at `now_us`; `paced_holds` and
// `window_holds` count the milliseconds in which the pacing, and a full window, held it. Without a
// physical rate, once 100 ms have passed since the last look: when the delays reported meanwhile
// show a queue standing on the path, the pacing rate falls to a little below the receive rate (or
// what the peer received over the span); otherwise, when the path has not been full for 10 steps,
// the pacing held the sender for a tenth of that time and a full window for less than a quarter of
// what the pacing did, and the delays show no slope, it rises as the ramp does. Nothing with a
// physical rate: the slope gives the rate then.
void utp_bw__ramp(bw_cb *bw, uint64_t now_us, uint64_t paced_holds, uint64_t window_holds);
// Whether the pacing holds the sender back at `now_us`: the bytes counted since the pacing
// budget's start exceed the time since then times the pacing rate.
bool utp_bw__over_budget(const bw_cb *bw, uint64_t now_us);
// Microseconds from `now_us` until the pacing budget lets the sender out again; 0 when it does now.
uint64_t utp_bw__pace_wait_us(const bw_cb *bw, uint64_t now_us);
// Appends `text` to the process's dump file at `path` until `limit` lines were written. 0.
int64_t utp_bw__dump(const std::string &path, uint64_t limit, const char *text);
// Closes the dump file and counts from 0 again (for tests; lock held).
void utp_bw__dump_reset();
// The level a slope rounds to (midpoint rounding between neighbours).
float utp_bw__level_of(float slope);

// A rate in kbps (1024 bits per second), multiplied in single precision and truncated.
inline uint64_t utp__kbps(float bytes_per_us) {
    const float k = bytes_per_us * 7812.5f;
    return k > 0 ? uint64_t(k) : 0;
}

// What the pacing test reads: the bytes counted in the current step and the time since it began.
inline uint64_t utp_bw__step_bytes(const bw_cb *bw) {
    return bw && bw->current ? bw->current->bytes_sent : 0;
}
