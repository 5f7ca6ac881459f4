/*
 * Simulated time for queue threads: it stands still until advance moves it, and each move first
 * waits until the counted threads are blocked with nothing due to wake them. Threads enter the
 * count through thread_begin and leave it through thread_end; in between, wait and sleep park them
 * as waiters in blocked_. The mutex m_ guards the time, the count, the list and the sleep
 * generation, and one condition variable announces their changes.
 */
#include "mmedia/testkit/virtual_clock.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "mcore/mevent.h"

namespace testkit {
namespace {

// Bound of every wait of the test's thread for the queue threads (real time).
constexpr auto kSettleLimit = std::chrono::seconds(20);

// Callers may hold m_ here, so m_ must not be requested while the map's mutex is held.
bool pending(mevent_obj *ev) {
    pthread_mutex_lock(&ev->map->mutex);
    const bool p = ev->map->counts > 0;
    pthread_mutex_unlock(&ev->map->mutex);
    return p;
}

}  // namespace

virtual_clock::virtual_clock(uint64_t start_ms) : now_(start_ms) {
    media_clock_install(this);
}

virtual_clock::~virtual_clock() {
    {
        std::unique_lock<std::mutex> lk(m_);
        if (!cv_.wait_for(lk, kSettleLimit, [&] { return running_ == 0; }))
            std::fprintf(stderr, "virtual_clock: %ld queue threads still run on a clock that goes\n",
                         static_cast<long>(running_));
    }
    media_clock_install(nullptr);
}

bool virtual_clock::ready(const waiter &w) const {
    if (now_ >= w.deadline) return true;
    return w.ev ? pending(w.ev) : generation_ != w.token;
}

// Comparing counts is not enough: a woken thread stays in blocked_ until it gets m_ back, so a
// ready waiter still counts as running.
bool virtual_clock::quiet() const {
    if (static_cast<int64_t>(blocked_.size()) != running_) return false;
    return std::none_of(blocked_.begin(), blocked_.end(), [&](const waiter *w) { return ready(*w); });
}

bool virtual_clock::settle_locked(std::unique_lock<std::mutex> &lk) {
    return cv_.wait_for(lk, kSettleLimit, [&] { return quiet(); });
}

// The waiter lives on the caller's stack and must leave the list before this returns.
void virtual_clock::block(std::unique_lock<std::mutex> &lk, waiter &w) {
    blocked_.push_back(&w);
    cv_.notify_all();
    cv_.wait(lk, [&] { return ready(w); });
    blocked_.erase(std::find(blocked_.begin(), blocked_.end(), &w));
    cv_.notify_all();
}

// Stops at each deadline on the way. From 100, advance(50) with a deadline at 120 goes to 120 and
// settles; if that thread then sleeps 10, the next stop is 130, then 150.
bool virtual_clock::advance(uint64_t ms) {
    std::unique_lock<std::mutex> lk(m_);
    const uint64_t target = now_ + ms;
    for (;;) {
        if (!settle_locked(lk)) return false;
        uint64_t next = target;
        for (const waiter *w : blocked_)
            if (w->deadline > now_ && w->deadline < next) next = w->deadline;
        now_ = next;
        cv_.notify_all();
        if (next == target) break;
    }
    return settle_locked(lk);
}

bool virtual_clock::settle() {
    std::unique_lock<std::mutex> lk(m_);
    return settle_locked(lk);
}

uint64_t virtual_clock::now() const {
    std::lock_guard<std::mutex> g(m_);
    return now_;
}

int64_t virtual_clock::threads() const {
    std::lock_guard<std::mutex> g(m_);
    return running_;
}

uint64_t virtual_clock::tick_ms() {
    return now();
}

int64_t virtual_clock::wait(mevent_obj *ev, uint64_t ms) {
    std::unique_lock<std::mutex> lk(m_);
    if (!pending(ev)) {
        waiter w{now_ + ms, ev, 0};
        block(lk, w);
        // When deadline and signal coincide, the signal wins.
        if (!pending(ev)) return MEVENT_ERR_TIMEOUT;
    }
    // One waiter per event: the signal seen is still there.
    return mevent_wait(ev, 0);
}

int64_t virtual_clock::set(mevent_obj *ev) {
    const int64_t r = mevent_set(ev);
    // Locking after the signal keeps the notify from falling between a waiter's check and its
    // wait.
    std::lock_guard<std::mutex> g(m_);
    cv_.notify_all();
    return r;
}

uint64_t virtual_clock::sleep_token() {
    std::lock_guard<std::mutex> g(m_);
    return generation_;
}

void virtual_clock::sleep(uint64_t ms, uint64_t token) {
    std::unique_lock<std::mutex> lk(m_);
    // A wake_sleepers call since the token was taken ends the sleep before it starts.
    if (generation_ != token) return;
    waiter w{now_ + ms, nullptr, token};
    block(lk, w);
}

void virtual_clock::wake_sleepers() {
    std::lock_guard<std::mutex> g(m_);
    ++generation_;
    cv_.notify_all();
}

void virtual_clock::poll(uint64_t ms) {
    // The end of a queue thread wakes this at once; real time only bounds it.
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait_for(lk, std::chrono::milliseconds(ms));
}

void virtual_clock::thread_begin() {
    std::lock_guard<std::mutex> g(m_);
    ++running_;
}

void virtual_clock::thread_end() {
    std::lock_guard<std::mutex> g(m_);
    --running_;
    cv_.notify_all();
}

}  // namespace testkit
