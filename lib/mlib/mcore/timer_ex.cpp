#include "mcore/timer_ex.h"

#include <cstdlib>
#include <cstring>

#include "mcore/mtime.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("lib.mlib.mcore.timer_ex")

namespace {

constexpr char kListTag[8] = {'t', 'e', 'c', 'b', ' ', ' ', ' ', ' '};
constexpr char kTimerTag[8] = {'t', 'm', 'e', 'x', ' ', ' ', ' ', ' '};
constexpr char kListDead[8] = {'T', 'E', 'C', 'B', ' ', ' ', ' ', ' '};
constexpr char kTimerDead[8] = {'T', 'M', 'E', 'X', ' ', ' ', ' ', ' '};
constexpr uint64_t kHalfRange = uint64_t(1) << 31;

bool list_ok(const timer_ex_cb *l) {
    if (l && std::memcmp(l->tag, kListTag, 8) == 0) return true;
    MLOG(1, "err: invalid timer_ex_cb(%p). %s:%d\r\n", static_cast<const void *>(l), MLOG_AT);
    return false;
}

bool timer_ok(const timer_ex *t) {
    if (std::memcmp(t->tag, kTimerTag, 8) == 0) return true;
    MLOG(1, "err: invalid timer_ex(%p). %s:%d\r\n", static_cast<const void *>(t), MLOG_AT);
    return false;
}

void free_timer(timer_ex *t) {
    std::memcpy(t->tag, kTimerDead, 8);
    std::free(t);
}

// `a` lies strictly after `b` on the wrapping tick line.
bool after(uint64_t a, uint64_t b) {
    uint64_t d = a - b;
    return d >= 1 && d <= kHalfRange;
}

// In front of the first timer due strictly later: equal due times keep their arming order.
void insert(timer_ex_cb *l, timer_ex *t) {
    timer_ex **link = &l->first;
    while (*link && !after((*link)->due, t->due)) link = &(*link)->next;
    t->next = *link;
    *link = t;
}

}  // namespace

timer_ex_cb *timer_ex_create() {
    auto *l = static_cast<timer_ex_cb *>(std::calloc(1, sizeof(timer_ex_cb)));
    if (!l) {
        MLOG(1, "err: calloc failed. %s:%d\r\n", MLOG_AT);
        return nullptr;
    }
    std::memcpy(l->tag, kListTag, 8);
    return l;
}

int64_t timer_ex_destroy(timer_ex_cb *list) {
    if (!list_ok(list)) return -1;
    for (timer_ex *t = list->first; t; t = t->next)
        if (!timer_ok(t)) return -1;
    for (timer_ex *t = list->first; t;) {
        timer_ex *next = t->next;
        free_timer(t);
        t = next;
    }
    std::memcpy(list->tag, kListDead, 8);
    std::free(list);
    return 0;
}

timer_ex *timer_ex_start(timer_ex_cb *list, uint64_t interval, uint64_t mode, timer_ex_on_timer callback,
                         void *data) {
    if (!list_ok(list)) return nullptr;
    if (!callback) {
        MLOG(1, "err: callback is NULL. %s:%d\r\n", MLOG_AT);
        return nullptr;
    }
    if (mode != timer_ex_periodic && mode != timer_ex_oneshot) {
        MLOG(1, "err: mode error. %s:%d\r\n", MLOG_AT);
        return nullptr;
    }
    auto *t = static_cast<timer_ex *>(std::calloc(1, sizeof(timer_ex)));
    if (!t) {
        MLOG(1, "err: calloc failed. %s:%d\r\n", MLOG_AT);
        return nullptr;
    }
    if (list->now == 0) list->now = mtime_steady_ms();
    std::memcpy(t->tag, kTimerTag, 8);
    t->callback = callback;
    t->interval = interval;
    t->mode = mode;
    t->data = data;
    t->due = list->now + interval;
    t->armed_in = list->firing ? list->round : 0;
    insert(list, t);
    return t;
}

int64_t timer_ex_sch(timer_ex_cb *list, uint64_t max_counts, uint64_t now) {
    if (!list_ok(list)) return -1;
    list->now = now;
    uint64_t round = ++list->round;
    uint64_t fired = 0;
    for (;;) {
        timer_ex *t = list->first;
        if (!t) return 0;
        if (!timer_ok(t)) return -1;
        uint64_t overdue = now - t->due;  // signed difference 0..2^31: due
        if (overdue > kHalfRange) return 0;
        // Armed by a callback of this call (an interval of 0): it waits for the next call, or a
        // periodic timer of interval 0 would keep this loop busy for ever.
        if (t->armed_in == round) return 0;
        list->first = t->next;
        t->next = nullptr;

        list->firing = t;
        list->firing_stopped = 0;
        t->callback(t->data);
        list->firing = nullptr;

        if (list->firing_stopped || t->mode != timer_ex_periodic) {
            free_timer(t);
        } else {
            t->due = list->now + t->interval;
            t->armed_in = round;
            insert(list, t);
        }
        if (max_counts && ++fired >= max_counts) return 0;
    }
}

int64_t timer_ex_stop(timer_ex_cb *list, timer_ex *timer) {
    if (!list_ok(list)) return -1;
    if (timer && timer == list->firing) {
        // Its callback is running and the timer is off the list: the schedule call frees it
        // once the callback returns, so the callback may still use its handle.
        if (list->firing_stopped) return -1;
        list->firing_stopped = 1;
        return 0;
    }
    // Found by address before anything is read through the handle: a timer that is not in the
    // list may already be freed.
    for (timer_ex **link = &list->first; *link; link = &(*link)->next) {
        if (*link != timer) continue;
        if (!timer_ok(timer)) return -1;
        *link = timer->next;
        free_timer(timer);
        return 0;
    }
    MLOG(1, "err: invalid timer_ex(%p). %s:%d\r\n", static_cast<void *>(timer), MLOG_AT);
    return -1;
}
