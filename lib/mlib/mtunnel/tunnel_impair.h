// tunnel_impair: a test network for tunnel instances of one process (rtdp or utp), built on their
// datagram filter (the seams' filter). One object serves every instance of a test:
//
//   mtunnel_impair net(seed);
//   seams.filter = net.filter();            // in each instance's seams
//   net.set_loss(5); net.set_delay(20, 80); net.set_reorder(2, 30); net.set_duplicate(1);
//   net.set_jitter_in_order(true);          // jitter without reordering
//   net.alias(real, seen);                  // "public" address of a socket (a NAT mapping)
//   net.rebind(real, new_port, at);         // the mapping moves at a clock time
//   net.nat(public_ip, inside);             // sockets `inside` names are seen at public_ip
//   net.confine(owned);                     // nothing leaves for an address `owned` refuses
//   net.set_bottleneck(through, 262144, 64 * 1024);  // a 2 Mbit/s link with a 64 KiB queue
//   net.set_token_bucket(through, 2.5e6, 4000, 250000);  // 20 Mbit/s as tc's tbf shapes it
//   net.set_observer(fn);                   // sees every decision (benchmarks measure with it)
//
// Loss, delay (with jitter), reordering and duplication apply to datagrams as they are sent, from
// a seeded random source, so a run repeats exactly. A bottleneck serialises the datagrams of the
// sockets it covers at its rate, to the microsecond of the instances' clock, behind a queue
// limited in bytes (a datagram finding it full is dropped); a token bucket instead lets a datagram
// through at once while it holds tokens for it, whatever its size, and holds the others until the
// tokens have come (a shaped line); the random impairments then apply to
// what leaves it, a datagram lost there having used the link. Address aliases act like a NAT: a receiver
// sees `real` as `seen`, and datagrams sent to `seen` reach `real`; datagrams sent to a mapping
// that has expired are lost. A rule, when set, decides before the random impairments. Every
// datagram can be recorded with its (unscrambled) type and message number. Only for tests.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include "mcore/byte_order.h"
#include "mtunnel/tunnel.h"

class mtunnel_impair {
  public:
    struct frame_record {
        uint64_t dir;  // mtunnel_dir_send / mtunnel_dir_recv
        uint64_t now;
        mtunnel_addr local;  // the instance's socket
        mtunnel_addr peer;   // after address mapping
        int64_t verdict;
        uint8_t type;  // 0 for a datagram under 8 bytes
        uint16_t seq;
        bool scrambled;
        std::vector<uint8_t> plain;  // the datagram, unscrambled
    };
    struct counters {
        uint64_t sent = 0, received = 0, dropped = 0, held = 0, duplicated = 0;
        uint64_t queue_drops = 0;  // dropped by a full bottleneck queue (counted in `dropped` too)
    };
    using rule_fn = std::function<int64_t(mtunnel_datagram &)>;  // a verdict, or -1: no decision
    // Every decision: the datagram as decided (peer mapped, hold times set), its verdict and, for a
    // sent one, when it would arrive (microseconds of the instances' clock; also for one dropped
    // after the bottleneck). Called with the network's lock held.
    using observer_fn = std::function<void(const mtunnel_datagram &, int64_t verdict, uint64_t arrive_us)>;

    explicit mtunnel_impair(uint64_t seed = 1) : rng_(seed) {}
    mtunnel_impair(const mtunnel_impair &) = delete;
    mtunnel_impair &operator=(const mtunnel_impair &) = delete;

    mtunnel_filter filter() { return mtunnel_filter{&mtunnel_impair::filter_fn, this}; }

    void set_loss(double pct) {
        with_lock([&] { loss_ = pct; });
    }
    void set_delay(uint64_t min_ms, uint64_t max_ms) {
        with_lock([&] {
            delay_min_ = min_ms;
            delay_max_ = max_ms < min_ms ? min_ms : max_ms;
        });
    }
    // With `on`, jitter keeps the order of the datagrams between two addresses (a path whose
    // delay varies but which queues first in, first out); only `set_reorder` then reorders.
    void set_jitter_in_order(bool on) {
        with_lock([&] { in_order_ = on; });
    }
    void set_reorder(double pct, uint64_t extra_ms) {
        with_lock([&] {
            reorder_ = pct;
            reorder_extra_ = extra_ms;
        });
    }
    void set_duplicate(double pct) {
        with_lock([&] { dup_ = pct; });
    }
    // Random impairments count from this clock time on (0: always).
    void set_active_from(uint64_t t) {
        with_lock([&] { active_from_ = t; });
    }
    void alias(const mtunnel_addr &real, const mtunnel_addr &seen, uint64_t from = 0,
               uint64_t until = std::numeric_limits<uint64_t>::max()) {
        with_lock([&] { aliases_.push_back({real, seen, from, until}); });
    }
    // From `at` on, `real` is seen at `new_port` (same address); datagrams to the address it was
    // seen at before are lost.
    void rebind(const mtunnel_addr &real, uint16_t new_port, uint64_t at) {
        with_lock([&] {
            mtunnel_addr before = real;
            for (auto &a : aliases_)
                if (key(a.real) == key(real) && a.until > at) {
                    before = a.seen;
                    a.until = at;
                }
            if (!has_alias(real, at - 1)) aliases_.push_back({real, before, 0, at});
            aliases_.push_back({real, mtunnel_addr_make(mtunnel_addr_ip(before), new_port), at,
                                std::numeric_limits<uint64_t>::max()});
        });
    }
    // A port-preserving NAT in front of the sockets that `inside` names (by their real address):
    // a receiver sees them at `public_ip` with their own port, and datagrams sent to
    // public_ip:port reach the socket when `inside` names it. Unlike `alias`, it also covers
    // sockets made later (fall-backs to a new socket). Called with the module lock held.
    void nat(uint32_t public_ip, std::function<bool(const mtunnel_addr &real)> inside) {
        with_lock([&] { nats_.push_back({public_ip, std::move(inside)}); });
    }
    // Datagrams to a destination (after address mapping) that `owned` refuses are dropped instead
    // of being sent: a test's punches and scans then reach no program outside it. Called with the
    // module lock held.
    void confine(std::function<bool(const mtunnel_addr &to)> owned) {
        with_lock([&] { confine_ = std::move(owned); });
    }
    void block_sends(bool on) {
        with_lock([&] { block_ = on; });
    }
    void fail_sends(bool on) {
        with_lock([&] { fail_ = on; });
    }
    void set_rule(rule_fn rule) {
        with_lock([&] { rule_ = std::move(rule); });
    }
    void record(bool on) {
        with_lock([&] { record_ = on; });
    }
    // Datagrams sent by the sockets `through` names (by their real address) cross a link of
    // `bytes_per_s`, one after the other, each taking its length + 28 bytes (IPv4 and UDP
    // headers), behind a queue of at most `queue_bytes`. A rate of 0 removes the bottleneck.
    void set_bottleneck(std::function<bool(const mtunnel_addr &local)> through, double bytes_per_s,
                        uint64_t queue_bytes) {
        with_lock([&] {
            through_ = std::move(through);
            rate_ = bytes_per_s;
            queue_bytes_ = queue_bytes;
            link_free_us_ = 0;
            bucket_ = 0;
        });
    }
    // A token bucket in place of the link (as tc's tbf shapes a line): the datagrams of the
    // sockets `through` names need their length + 28 bytes in tokens, which come at `bytes_per_s`
    // up to `burst` bytes. One that finds enough leaves at once, whatever its size; the others
    // wait in order until theirs have come, in a queue of at most `queue_bytes` (a datagram that
    // would wait for more is dropped). Replaces a bottleneck; a rate of 0 removes it.
    void set_token_bucket(std::function<bool(const mtunnel_addr &local)> through, double bytes_per_s,
                          uint64_t burst, uint64_t queue_bytes) {
        with_lock([&] {
            through_ = std::move(through);
            rate_ = bytes_per_s;
            queue_bytes_ = queue_bytes;
            link_free_us_ = 0;
            bucket_ = double(burst);
            tokens_ = double(burst);
            tokens_at_us_ = 0;
        });
    }
    void set_observer(observer_fn fn) {
        with_lock([&] { observer_ = std::move(fn); });
    }

    std::vector<frame_record> frames() {
        std::lock_guard<std::mutex> g(m_);
        return frames_;
    }
    // Recorded datagrams of one direction whose socket is `local_port` (0: any) and type (0: any).
    std::vector<frame_record> frames(uint64_t dir, uint16_t local_port = 0, uint8_t type = 0) {
        std::lock_guard<std::mutex> g(m_);
        std::vector<frame_record> out;
        for (const auto &f : frames_)
            if (f.dir == dir && (!local_port || mtunnel_addr_port(f.local) == local_port) &&
                (!type || f.type == type))
                out.push_back(f);
        return out;
    }
    void clear_frames() {
        with_lock([&] { frames_.clear(); });
    }
    counters stats() {
        std::lock_guard<std::mutex> g(m_);
        return stats_;
    }

  private:
    struct alias_rec {
        mtunnel_addr real, seen;
        uint64_t from, until;
    };
    struct nat_rec {
        uint32_t public_ip;
        std::function<bool(const mtunnel_addr &)> inside;
    };

    template <typename F>
    void with_lock(F &&f) {
        std::lock_guard<std::mutex> g(m_);
        f();
    }
    static uint64_t key(const mtunnel_addr &a) {
        return (uint64_t(mtunnel_addr_ip(a)) << 16) | mtunnel_addr_port(a);
    }
    bool has_alias(const mtunnel_addr &real, uint64_t at) const {
        for (const auto &a : aliases_)
            if (key(a.real) == key(real) && a.from <= at && at < a.until) return true;
        return false;
    }
    bool chance(double pct) {
        if (pct <= 0) return false;
        return std::uniform_real_distribution<double>(0, 100)(rng_) < pct;
    }

    void note(const mtunnel_datagram &d, int64_t verdict) {
        if (!record_) return;
        frame_record r{d.dir, d.now, d.local, d.peer, verdict, 0, 0, false, {d.data, d.data + d.len}};
        if (r.plain.size() >= 8) {
            if (d.proto && ((r.plain[0] >> 4) & 7) == d.proto->version_scrambled) {
                r.scrambled = true;
                d.proto->unscramble(r.plain.data(), int64_t(r.plain.size()));
            }
            r.type = r.plain[0] & 0x0F;
            r.seq = le_get16(r.plain.data() + 4);
        }
        frames_.push_back(std::move(r));
    }

    static int64_t filter_fn(void *ref, mtunnel_datagram *d) {
        return static_cast<mtunnel_impair *>(ref)->decide(*d);
    }

    int64_t decide(mtunnel_datagram &d) {
        std::lock_guard<std::mutex> g(m_);
        uint64_t arrive_us = 0;
        const int64_t v = decide_locked(d, &arrive_us);
        if (observer_) observer_(d, v, arrive_us);
        return v;
    }

    // Whether the datagram gets onto the bottleneck (a full queue drops it), and in `cross` its
    // time there: microseconds from now until it has crossed the link (or would have); 0 for
    // datagrams the bottleneck does not cover.
    bool cross_bottleneck(const mtunnel_datagram &d, double *cross) {
        *cross = 0;
        if (rate_ <= 0 || !through_ || !through_(d.local)) return true;
        const double now = double(d.now_us ? d.now_us : d.now * 1000);
        const double start = std::max(now, link_free_us_);
        const double wire = double(d.len + 28);
        if (bucket_ > 0) {
            // Behind the datagrams waiting before it, with the tokens gathered by then.
            const double have = std::min(bucket_, tokens_ + (start - tokens_at_us_) * rate_ / 1e6);
            const double leave = have >= wire ? start : start + (wire - have) * 1e6 / rate_;
            if ((leave - now) * rate_ / 1e6 > double(queue_bytes_)) return false;
            tokens_ = have >= wire ? have - wire : 0;
            tokens_at_us_ = leave;
            link_free_us_ = leave;
            *cross = leave - now;
            return true;
        }
        *cross = start - now + wire * 1e6 / rate_;
        if ((start - now) * rate_ / 1e6 + wire > double(queue_bytes_)) return false;
        link_free_us_ = start + wire * 1e6 / rate_;
        return true;
    }

    int64_t decide_locked(mtunnel_datagram &d, uint64_t *arrive_us) {
        const uint64_t now_us = d.now_us ? d.now_us : d.now * 1000;
        *arrive_us = now_us;
        if (d.dir == mtunnel_dir_recv) {
            bool seen = false;
            for (const auto &a : aliases_)
                if (key(a.real) == key(d.peer) && a.from <= d.now && d.now < a.until) {
                    d.peer = a.seen;
                    seen = true;
                    break;
                }
            for (const auto &n : nats_)
                if (!seen && n.inside(d.peer)) {
                    d.peer = mtunnel_addr_make(n.public_ip, mtunnel_addr_port(d.peer));
                    break;
                }
            ++stats_.received;
            note(d, mtunnel_filter_pass);
            return mtunnel_filter_pass;
        }
        ++stats_.sent;
        int64_t v = -1;
        bool mapped = false;
        for (const auto &a : aliases_) {
            if (key(a.seen) != key(d.peer)) continue;
            if (a.from <= d.now && d.now < a.until) {
                d.peer = a.real;
                mapped = true;
                break;
            }
            if (d.now >= a.until && !mapped) v = mtunnel_filter_drop;  // a mapping that has gone
        }
        if (mapped) v = -1;
        for (const auto &n : nats_) {
            const mtunnel_addr real = mtunnel_addr_make(0x7F000001, mtunnel_addr_port(d.peer));
            if (!mapped && mtunnel_addr_ip(d.peer) == n.public_ip && n.inside(real)) {
                d.peer = real;
                mapped = true;
                v = -1;
            }
        }
        if (v < 0 && rule_) v = rule_(d);
        if (v < 0 && block_) v = mtunnel_filter_would_block;
        if (v < 0 && fail_) v = mtunnel_filter_fail;
        // Time on the bottleneck, in microseconds (rounded up: a datagram is whole when it arrives).
        uint64_t link_us = 0;
        if (v < 0) {
            double cross = 0;
            const bool in = cross_bottleneck(d, &cross);
            link_us = uint64_t(std::ceil(cross));
            if (!in) {
                v = mtunnel_filter_drop;
                ++stats_.queue_drops;
                *arrive_us = now_us + link_us + delay_min_ * 1000;  // had it found room
            }
        }
        if (v < 0) *arrive_us = now_us + link_us;
        if (v < 0 && d.now >= active_from_) {
            if (chance(loss_)) {
                v = mtunnel_filter_drop;
                *arrive_us = now_us + link_us + delay_min_ * 1000;  // without the jitter
            } else {
                uint64_t delay = delay_min_;
                if (delay_max_ > delay_min_)
                    delay = std::uniform_int_distribution<uint64_t>(delay_min_, delay_max_)(rng_);
                if (in_order_) {
                    uint64_t &last = last_due_[std::make_pair(key(d.local), key(d.peer))];
                    if (d.now + delay < last) delay = last - d.now;
                    last = d.now + delay;
                }
                if (chance(reorder_)) delay += reorder_extra_;
                if (chance(dup_)) {
                    d.copies = 1;
                    d.dup_at = d.now + delay + (link_us + 999) / 1000;
                    ++stats_.duplicated;
                }
                if (delay || link_us) {
                    d.hold_until = d.now + delay + (link_us + 999) / 1000;
                    d.hold_until_us = now_us + link_us + delay * 1000;
                    *arrive_us = d.hold_until_us;
                    v = mtunnel_filter_hold;
                }
            }
        } else if (v < 0 && link_us) {
            d.hold_until = d.now + (link_us + 999) / 1000;
            d.hold_until_us = now_us + link_us;
            v = mtunnel_filter_hold;
        }
        if (v < 0) v = mtunnel_filter_pass;
        if ((v == mtunnel_filter_pass || v == mtunnel_filter_hold) && confine_ && !confine_(d.peer)) {
            v = mtunnel_filter_drop;
            d.copies = 0;
        }
        if (v == mtunnel_filter_drop) ++stats_.dropped;
        if (v == mtunnel_filter_hold) ++stats_.held;
        note(d, v);
        return v;
    }

    std::mutex m_;
    std::mt19937_64 rng_;
    double loss_ = 0, reorder_ = 0, dup_ = 0;
    uint64_t delay_min_ = 0, delay_max_ = 0, reorder_extra_ = 0, active_from_ = 0;
    std::vector<alias_rec> aliases_;
    std::vector<nat_rec> nats_;
    std::function<bool(const mtunnel_addr &)> confine_;
    bool block_ = false, fail_ = false, record_ = true, in_order_ = false;
    std::map<std::pair<uint64_t, uint64_t>, uint64_t> last_due_;  // per (local, peer): latest due time
    rule_fn rule_;
    observer_fn observer_;
    std::function<bool(const mtunnel_addr &)> through_;
    double rate_ = 0;  // bytes per second
    uint64_t queue_bytes_ = 0;
    double link_free_us_ = 0;  // when the link has sent what it holds
    double bucket_ = 0;        // the token bucket's size in bytes (0: a link, not a bucket)
    double tokens_ = 0;        // tokens in it at `tokens_at_us_`
    double tokens_at_us_ = 0;
    std::vector<frame_record> frames_;
    counters stats_;
};
