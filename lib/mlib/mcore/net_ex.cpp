/*
 * Wraps epoll in a table of polls addressed by integer handles, and opens, connects and accepts
 * non-blocking IPv4 sockets. A handle from netx_create() leads through the table to a shared poll;
 * netx_ctl() keeps its descriptors in hash chains and a ring and passes their interest to the
 * kernel, and netx_wait() turns kernel events back into registered items, from a starting point
 * that moves on. The table lock guards the handles, a poll's lock its items and ring, and its wait
 * lock the buffers of a wait. A wait takes the wait lock first, then the poll's lock.
 */
#include "mcore/net_ex.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "mcore/hot.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("lib.mlib.mcore.net_ex")

namespace {

// Eight characters with no terminator, so it is compared with memcmp() and printed through a
// format that limits the length.
constexpr char netx__magic[8] = {'n', 't', 'x', 'p', ' ', ' ', ' ', ' '};
constexpr int64_t netx__max_counts = 1024;
// Number of slots added whenever the table is full.
constexpr size_t netx__table_step = 16;

// Logging must never change what the caller reads from errno.
struct errno_keep {
    int saved = errno;
    ~errno_keep() { errno = saved; }
};

// An item is either free, with fd 0 and linked through hash_next into the free list, or
// registered, and then it sits in one hash bucket and in the ring at the same time.
struct netx_item {
    netx_item *hash_next;  // next in the hash chain, or in the free list
    netx_item *ring_next;
    netx_item *ring_prev;
    int64_t fd;  // 0 while the item is free
    netx_event event;
    uint64_t order;      // rising with every add: the ring's order from any item
    bool watched;        // in the kernel's interest list (it asks for something)
    bool always_ready;   // a descriptor the kernel cannot watch: reported ready, as poll() would
    uint64_t ready_gen;  // wait generation for which `ready` is valid
    uint64_t ready;
};

struct netx_poll {
    char magic[8];
    int64_t max_counts = 0;
    // Number of registered items; it stays between 0 and max_counts, and netx_destroy() checks
    // this range.
    int64_t counts = 0;
    int64_t bucket_counts = 0;
    std::mutex lock;
    netx_item *free_items = nullptr;
    netx_item *ring = nullptr;
    std::vector<netx_item *> buckets;
    // Sized once in netx_create() and never grown, because the buckets, the ring and the free list
    // hold pointers into it.
    std::vector<netx_item> items;
    uint64_t next_order = 0;
    // Number of items with always_ready set. While it is above 0, a wait only looks at the
    // kernel's events and does not block.
    int64_t always_ready_counts = 0;
    // The kernel keeps the interest set between waits (epoll): a wait costs what is ready, not
    // what is registered.
    int epfd = -1;
    // Owned by the waiting thread; prepared at creation so that a wait never allocates.
    std::mutex wait_lock;
    std::vector<epoll_event> kevents;
    std::vector<netx_item *> ready_items;
    // Raised before each use, so the first generation is 1 and a ready_gen of 0 matches no wait.
    uint64_t gen = 0;
    // Runs when the last shared pointer is released, so a netx_destroy() on another thread does
    // not close the epoll descriptor under a running wait.
    ~netx_poll() {
        if (epfd >= 0) close(epfd);
    }
};

// The process-wide table of polls. Protocol threads look polls up while another thread may
// create or destroy one, so the table has its own lock, and a looked-up poll stays alive
// (shared ownership) until the call that uses it returns.
struct netx_table {
    std::mutex lock;
    std::vector<std::shared_ptr<netx_poll>> slots;
    // Number of occupied slots; when it drops to 0, netx_destroy() releases the vector.
    size_t live = 0;
};

netx_table &table() {
    static netx_table *t = new netx_table;  // never destroyed: polls may outlive static teardown
    return *t;
}

// Handle n is slot n - 1. The shared pointer is copied under the table lock, which keeps the poll
// alive after the lock is gone; a handle out of range or an empty slot gives null.
MLIB_HOT std::shared_ptr<netx_poll> netx__get(int64_t handle) {
    netx_table &t = table();
    std::lock_guard<std::mutex> g(t.lock);
    if (handle < 1 || static_cast<uint64_t>(handle) > t.slots.size()) return nullptr;
    return t.slots[handle - 1];
}

// Writing to a connection whose peer has gone raises SIGPIPE, which by default ends the process.
// With the signal ignored, the write fails with EPIPE instead.
void netx__ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof(sa));
        // Leave a handler the application installed alone.
        if (sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
    });
}

// The constructor of this global runs during static initialisation. netx_create() and the socket
// openers make the same call again, which covers a use from another static initialiser that
// happens to run earlier.
struct netx__startup {
    netx__startup() { netx__ignore_sigpipe(); }
} netx__startup_once;

// A null ip gives an empty string, so log lines can pass an optional address without a check of
// their own.
const char *ip_text(const uint32_t *ip, char *buf, size_t n) {
    buf[0] = 0;
    if (ip) inet_ntop(AF_INET, ip, buf, n);
    return buf;
}

// F_SETFL replaces the whole set of status flags, so the current ones are read first and kept.
int set_nonblock(int fd) {
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl < 0) return -1;
    return fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// The address is in network byte order, so the first byte in memory is the first octet on any
// host. Addresses starting with 0 (unset) or 127 (loopback) are refused.
bool usable_ip(uint32_t ip_net) {
    uint8_t first = reinterpret_cast<const uint8_t *>(&ip_net)[0];
    return first != 0 && first != 127;
}

// Returns the item registered for fd, or null. Through link it also hands out the pointer that
// leads to the item, so a caller can unlink it without a second walk. The caller holds the poll's
// lock.
netx_item *netx__find(netx_poll *p, int64_t fd, netx_item ***link) {
    netx_item **pp = &p->buckets[static_cast<uint64_t>(fd) % static_cast<uint64_t>(p->bucket_counts)];
    while (*pp && (*pp)->fd != fd) pp = &(*pp)->hash_next;
    if (link) *link = pp;
    return *pp;
}

// The arguments below must stay in the order of this format. They accept a null p, so a failed
// lookup can be logged with the same text.
#define NETX_POLL_FMT "poll[%ld{%p{magic[%4.4s], counts[%ld], max_counts[%ld]}}]"
#define NETX_POLL_ARGS(h, p)                                             \
    static_cast<long>(h), static_cast<void *>(p), (p) ? (p)->magic : "", \
        (p) ? static_cast<long>((p)->counts) : 0L, (p) ? static_cast<long>((p)->max_counts) : 0L

}  // namespace

// The poll is built completely before the table lock is taken, so other threads' lookups do not
// wait for its allocations and cannot see it half finished. The result is a handle from 1 upwards
// or one of the NETX_ERR codes.
int64_t netx_create(int64_t max_counts) {
    netx__ignore_sigpipe();
    if (max_counts <= 0) {
        MLOG(1, "err: netx_create(max_counts[%ld]) failed with invalid param. %s:%d\r\n",
             static_cast<long>(max_counts), MLOG_AT);
        return NETX_ERR_PARAM;
    }
    int64_t asked = max_counts;
    if (max_counts > netx__max_counts) {
        MLOG(2, "warn: netx_create(max_counts[%ld]) counts ==> %d. %s:%d\r\n", static_cast<long>(asked),
             static_cast<int>(netx__max_counts), MLOG_AT);
        max_counts = netx__max_counts;
    }

    std::shared_ptr<netx_poll> p;
    try {
        p = std::make_shared<netx_poll>();
        p->items.assign(static_cast<size_t>(max_counts), netx_item{});
        // Setting the two low bits makes the bucket count odd and no smaller than max_counts: 5
        // gives 7 buckets and 1024 gives 1027.
        p->bucket_counts = max_counts | 3;
        p->buckets.assign(static_cast<size_t>(p->bucket_counts), nullptr);
        p->kevents.assign(static_cast<size_t>(max_counts), epoll_event{});
        p->ready_items.reserve(static_cast<size_t>(max_counts));
    } catch (const std::bad_alloc &) {
        MLOG(1, "err: netx_create(max_counts[%ld]) failed when malloc(%ld) poll. %s:%d\r\n",
             static_cast<long>(asked),
             static_cast<long>(sizeof(netx_poll) +
                               max_counts * (sizeof(netx_item) + sizeof(epoll_event) + sizeof(netx_item *))),
             MLOG_AT);
        return NETX_ERR_NO_MEMORY;
    }
    // EPOLL_CLOEXEC keeps the descriptor from being inherited by a program started with exec.
    p->epfd = epoll_create1(EPOLL_CLOEXEC);
    if (p->epfd < 0) {
        errno_keep keep;
        MLOG(1, "err: netx_create(max_counts[%ld]) failed inner error. %s:%d\r\n", static_cast<long>(asked),
             MLOG_AT);
        return NETX_ERR_NO_MEMORY;
    }
    std::memcpy(p->magic, netx__magic, sizeof(p->magic));
    p->max_counts = max_counts;
    // Chained from the back, so the first add takes items[0].
    for (int64_t i = max_counts - 1; i >= 0; --i) {
        p->items[i].hash_next = p->free_items;
        p->free_items = &p->items[i];
    }

    netx_table &t = table();
    std::lock_guard<std::mutex> g(t.lock);
    // The lowest empty slot is taken, so a handle value can return: with polls 1, 2 and 3,
    // destroying 2 makes the next create return 2 again.
    size_t slot = 0;
    while (slot < t.slots.size() && t.slots[slot]) ++slot;
    if (slot == t.slots.size()) {
        try {
            // The new slots are empty, so slot, which was the old size, now points at the first of
            // them.
            t.slots.resize(t.slots.size() + netx__table_step);
        } catch (const std::bad_alloc &) {
            MLOG(1, "err: netx_create(max_counts[%ld]) failed when malloc(%ld) poll-list. %s:%d\r\n",
                 static_cast<long>(asked),
                 static_cast<long>((t.slots.size() + netx__table_step) * sizeof(t.slots[0])), MLOG_AT);
            return NETX_ERR_NO_TABLE;
        }
    }
    if (slot >= t.slots.size() || t.slots[slot]) {
        MLOG(1, "err: netx_create(max_counts[%ld]) failed inner error. %s:%d\r\n", static_cast<long>(asked),
             MLOG_AT);
        return NETX_ERR_NO_SLOT;
    }
    t.slots[slot] = std::move(p);
    ++t.live;
    return static_cast<int64_t>(slot) + 1;
}

// Takes the poll out of the table. The object itself goes when the last call that uses it lets go
// of its shared pointer, and sockets still registered are not closed.
int64_t netx_destroy(int64_t poll) {
    std::shared_ptr<netx_poll> p;
    {
        netx_table &t = table();
        std::lock_guard<std::mutex> g(t.lock);
        if (poll >= 1 && static_cast<uint64_t>(poll) <= t.slots.size()) p = t.slots[poll - 1];
        if (!p) {
            MLOG(1, "err: netx_destroy(" NETX_POLL_FMT ") failed with invalid poll handle. %s:%d\r\n",
                 NETX_POLL_ARGS(poll, p.get()), MLOG_AT);
            return NETX_ERR_PARAM;
        }
        // This returns before the slot is cleared, so a poll that fails the check keeps its
        // handle.
        if (std::memcmp(p->magic, netx__magic, sizeof(netx__magic)) != 0 || p->counts < 0 ||
            p->counts > p->max_counts) {
            MLOG(1, "err: netx_destroy(" NETX_POLL_FMT ") failed with invalid poll. %s:%d\r\n",
                 NETX_POLL_ARGS(poll, p.get()), MLOG_AT);
            return NETX_ERR_DAMAGED;
        }
        t.slots[poll - 1].reset();
        if (--t.live == 0) {
            // The last poll is gone: release the table, handles count from 1 again.
            std::vector<std::shared_ptr<netx_poll>>().swap(t.slots);
        }
    }
    // The table lock has been released by now, so waiting here for a running netx_ctl() does not
    // hold up lookups of other polls.
    std::lock_guard<std::mutex> g(p->lock);
    if (p->counts) {
        MLOG(2, "warn: netx_destroy(" NETX_POLL_FMT ") still have item it. %s:%d\r\n",
             NETX_POLL_ARGS(poll, p.get()), MLOG_AT);
    }
    return 0;
}

namespace {

// Errors and hang-ups are not requested, because epoll reports them for any watched descriptor. A
// result of 0 means that there is nothing to watch for.
uint32_t netx__kernel_events(uint64_t flags) {
    uint32_t e = 0;
    if (flags & netx_ev_read) e |= EPOLLIN;
    if (flags & netx_ev_write) e |= EPOLLOUT;
    if (flags & netx_ev_except) e |= EPOLLPRI;
    return e;
}

// Brings the kernel's interest in the item's descriptor in line with its flags. A socket that asks
// for nothing is not watched at all (the kernel would report its errors and hang-ups regardless).
// A descriptor the kernel cannot watch (closed, or a kind epoll refuses) is reported ready at every
// wait, as poll() reports it, so that its owner finds out.
void netx__watch(netx_poll *p, netx_item *it) {
    const uint32_t want = netx__kernel_events(it->event.flags);
    // While such an item still asks for something it stays in this state, and the kernel is not
    // tried again. Once its flags drop to nothing the state ends, and a later change that asks for
    // events goes through epoll_ctl() afresh.
    if (it->always_ready) {
        if (want) return;
        it->always_ready = false;
        --p->always_ready_counts;
        return;
    }
    if (!want) {
        if (it->watched) epoll_ctl(p->epfd, EPOLL_CTL_DEL, static_cast<int>(it->fd), nullptr);
        it->watched = false;
        return;
    }
    epoll_event ev{};
    ev.events = want;
    // The event carries the descriptor number and not the item's address, since by the time it is
    // delivered the item may have been freed and reused for another socket.
    ev.data.fd = static_cast<int>(it->fd);
    int r = epoll_ctl(p->epfd, it->watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, static_cast<int>(it->fd), &ev);
    // Closed and opened again under the same number since it was added: the kernel forgot it.
    if (r != 0 && it->watched && errno == ENOENT)
        r = epoll_ctl(p->epfd, EPOLL_CTL_ADD, static_cast<int>(it->fd), &ev);
    if (r == 0) {
        it->watched = true;
        return;
    }
    // A regular file ends up here, for example: epoll_ctl() refuses it with EPERM. netx_ctl()
    // still reports success, and the item is served by the ring walk in netx_wait().
    it->watched = false;
    it->always_ready = true;
    ++p->always_ready_counts;
}

// Run before an item returns to the free list. Without the count going down here, a removed
// always_ready item would keep later waits from ever blocking.
void netx__unwatch(netx_poll *p, netx_item *it) {
    if (it->watched) {
        errno_keep keep;
        // Fails harmlessly when the descriptor was closed first (the kernel dropped it then).
        epoll_ctl(p->epfd, EPOLL_CTL_DEL, static_cast<int>(it->fd), nullptr);
    }
    if (it->always_ready) --p->always_ready_counts;
    it->watched = it->always_ready = false;
}

}  // namespace

// Adds, removes or changes one descriptor under the poll's lock. The event is copied into the
// item, so the caller's structure is not needed afterwards.
int64_t netx_ctl(int64_t poll, int64_t operation, int64_t fd, const netx_event *event) {
    std::shared_ptr<netx_poll> sp = netx__get(poll);
    netx_poll *p = sp.get();
#define NETX_CTL_LOG(text)                                                                             \
    MLOG(1, "err: netx_ctl(" NETX_POLL_FMT ", operation[%ld], fd[%ld], event[%p]) " text " %s:%d\r\n", \
         NETX_POLL_ARGS(poll, p), static_cast<long>(operation), static_cast<long>(fd),                 \
         static_cast<const void *>(event), MLOG_AT)
    // Descriptor 0 is refused because fd 0 marks a free item. A missing event is an error only for
    // add and mod; del does not read it.
    if (!p || fd <= 0 || fd > INT_MAX || ((operation == netx_op_add || operation == netx_op_mod) && !event)) {
        NETX_CTL_LOG("failed with invalid param.");
        return NETX_ERR_PARAM;
    }
    // Declared after the parameter check, so from here on the caller's errno survives the epoll
    // calls and the logging on every way out.
    errno_keep keep;
    std::lock_guard<std::mutex> g(p->lock);
    netx_item **link = nullptr;
    netx_item *it = netx__find(p, fd, &link);
    switch (operation) {
        case netx_op_add:
            if (it) {
                NETX_CTL_LOG("failed because fd exist.");
                return NETX_ERR_ADD_KNOWN;
            }
            if (!p->free_items) {
                NETX_CTL_LOG("failed because poll is full.");
                return NETX_ERR_FULL;
            }
            it = p->free_items;
            p->free_items = it->hash_next;
            it->fd = fd;
            it->event = *event;
            // The item may have been used before; clearing the generation keeps the mark of an
            // earlier wait from counting for the new descriptor.
            it->ready_gen = 0;
            it->order = ++p->next_order;
            it->watched = it->always_ready = false;
            // The new item goes to the head of its chain. The lookup above has already ruled out a
            // second entry for the same descriptor.
            it->hash_next = p->buckets[static_cast<uint64_t>(fd) % static_cast<uint64_t>(p->bucket_counts)];
            p->buckets[static_cast<uint64_t>(fd) % static_cast<uint64_t>(p->bucket_counts)] = it;
            if (!p->ring) {
                p->ring = it->ring_next = it->ring_prev = it;
            } else {
                // Inserted just before the ring's start, so a walk from the start reaches the new
                // item last.
                it->ring_next = p->ring;
                it->ring_prev = p->ring->ring_prev;
                p->ring->ring_prev->ring_next = it;
                p->ring->ring_prev = it;
            }
            ++p->counts;
            // Comes last, once the item is fully linked. A descriptor that epoll refuses stays
            // registered and is marked always_ready.
            netx__watch(p, it);
            return 0;
        case netx_op_del:
            if (!it) {
                NETX_CTL_LOG("failed because fd not exist.");
                return NETX_ERR_DEL_UNKNOWN;
            }
            // Must come before fd is cleared below, because the kernel is told by descriptor
            // number.
            netx__unwatch(p, it);
            *link = it->hash_next;
            // An item whose ring_next is itself is the only one, so the ring becomes empty.
            if (it->ring_next == it) {
                p->ring = nullptr;
            } else {
                // The start has to leave the removed item before its neighbours are joined, or
                // p->ring would point into the free list.
                if (p->ring == it) p->ring = it->ring_next;
                it->ring_prev->ring_next = it->ring_next;
                it->ring_next->ring_prev = it->ring_prev;
            }
            it->fd = 0;
            it->event.flags = 0;
            it->ring_next = it->ring_prev = nullptr;
            it->hash_next = p->free_items;
            p->free_items = it;
            --p->counts;
            return 0;
        case netx_op_mod:
            if (!it) {
                NETX_CTL_LOG("failed because fd not exist.");
                return NETX_ERR_MOD_UNKNOWN;
            }
            // The kernel is called only when the requested events differ, so a change of data
            // alone costs no system call. An always_ready item goes through netx__watch() in any
            // case, since dropping its flags has to end that state.
            if (netx__kernel_events(it->event.flags) != netx__kernel_events(event->flags) ||
                it->always_ready) {
                it->event = *event;
                netx__watch(p, it);
            } else {
                it->event = *event;
            }
            return 0;
        default:
            NETX_CTL_LOG("failed unknown operation.");
            return NETX_ERR_PARAM;
    }
#undef NETX_CTL_LOG
}

namespace {

// Read from the monotonic clock, so setting the wall clock neither stretches nor cuts short the
// deadline of a wait.
int64_t netx__now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// Blocks in the kernel without holding the poll's lock, so netx_ctl() can change the set
// meanwhile, then takes the lock to match events with items. Returns the number of entries
// written. 0 means a timeout, but it can also come earlier, when what the kernel reported is no
// longer registered or no longer asked for.
MLIB_HOT int64_t netx_wait(int64_t poll, netx_event *events, int64_t max_events_counts, int64_t timeout) {
    std::shared_ptr<netx_poll> sp = netx__get(poll);
    netx_poll *p = sp.get();
#define NETX_WAIT_FMT "err: netx_wait(" NETX_POLL_FMT ", events[%p], max_events_counts[%ld], timeout[%ld]) "
#define NETX_WAIT_ARGS                                                                          \
    NETX_POLL_ARGS(poll, p), static_cast<void *>(events), static_cast<long>(max_events_counts), \
        static_cast<long>(timeout)
    if (!p || !events || max_events_counts < 1 || timeout < 0) {
        MLOG(1, NETX_WAIT_FMT "failed with invalid param. %s:%d\r\n", NETX_WAIT_ARGS, MLOG_AT);
        return NETX_ERR_PARAM;
    }
    // One waiter at a time: the kernel's result array is the waiter's.
    std::lock_guard<std::mutex> wg(p->wait_lock);
    bool any_always = false;
    {
        std::lock_guard<std::mutex> g(p->lock);
        any_always = p->always_ready_counts > 0;
    }
    // A signal that interrupts the wait is no failure: the wait goes on for what is left of it.
    const int64_t deadline = netx__now_ms() + (timeout > INT_MAX ? INT_MAX : timeout);
    int n = 0;
    // The remaining time is worked out again after every interruption: a timeout of 100
    // interrupted after 30 goes on with about 70. With an always_ready item present the first pass
    // uses 0 and only collects what is ready now.
    for (int64_t left = any_always ? 0 : deadline - netx__now_ms();; left = deadline - netx__now_ms()) {
        n = epoll_wait(p->epfd, p->kevents.data(), static_cast<int>(p->kevents.size()),
                       left > 0 ? static_cast<int>(left) : 0);
        if (n >= 0 || errno != EINTR) break;
        // An interruption with no time left counts as an ordinary timeout, not as an error.
        if (left <= 0) {
            n = 0;
            break;
        }
    }
    if (n < 0) {
        errno_keep keep;
        MLOG(1, NETX_WAIT_FMT "failed when select() ret[%ld] with syserrno[%d]. %s:%d\r\n", NETX_WAIT_ARGS,
             static_cast<long>(n), keep.saved, MLOG_AT);
        return NETX_ERR_WAIT;
    }

    std::lock_guard<std::mutex> g(p->lock);
    // With an empty ring or nothing ready, this leaves before the generation and the ring's start
    // are touched.
    if (!p->ring || (n == 0 && p->always_ready_counts == 0)) return 0;
    const uint64_t gen = ++p->gen;
    std::vector<netx_item *> &ready = p->ready_items;
    ready.clear();
    for (int i = 0; i < n; ++i) {
        const epoll_event &ke = p->kevents[static_cast<size_t>(i)];
        // Looked up by descriptor: a socket removed and added again during the wait is reported
        // with its new data, one removed is not reported.
        netx_item *it = netx__find(p, ke.data.fd, nullptr);
        // The generation test keeps an item from being put into the list twice in one wait.
        if (!it || it->ready_gen == gen) continue;
        uint64_t r = 0;
        // An error counts as both readable and writable and a hang-up as readable, so the owner
        // meets the condition in its next read or write. The mask below keeps only what was asked
        // for: EPOLLERR on an item that wants just writing gives netx_ev_write.
        if (ke.events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP | EPOLLERR)) r |= netx_ev_read;
        if (ke.events & (EPOLLOUT | EPOLLERR)) r |= netx_ev_write;
        if (ke.events & EPOLLPRI) r |= netx_ev_except;
        r &= it->event.flags;
        if (!r) continue;
        it->ready = r;
        it->ready_gen = gen;
        ready.push_back(it);
    }
    // The kernel knows nothing of these items, so the whole ring is searched for them. The
    // do-while relies on the ring being non-empty, which was checked above.
    if (p->always_ready_counts > 0) {
        netx_item *it = p->ring;
        do {
            if (it->always_ready && it->ready_gen != gen && it->event.flags) {
                it->ready = it->event.flags;
                it->ready_gen = gen;
                ready.push_back(it);
            }
            it = it->ring_next;
        } while (it != p->ring);
    }
    // The kernel woke the wait but no event matched a current interest; the start still moves on
    // by one.
    if (ready.empty()) {
        p->ring = p->ring->ring_next;
        return 0;
    }
    // Reported in ring order from the ring's start: the ring is the order of registration, turned
    // at its start.
    const uint64_t first = p->ring->order;
    // Items from the starting one's order upwards sort first, the lower ones after them. With
    // orders 1, 2 and 3 all ready and the start at 2, the report runs 2, 3, 1.
    auto key = [first](const netx_item *it) {
        return std::pair<bool, uint64_t>(it->order < first, it->order);
    };
    if (ready.size() > 1)
        std::sort(ready.begin(), ready.end(),
                  [&](const netx_item *a, const netx_item *b) { return key(a) < key(b); });
    int64_t got = 0;
    netx_item *last = nullptr;
    for (netx_item *it : ready) {
        events[got].flags = it->ready;
        events[got].data = it->event.data;
        last = it;
        // Items that no longer fit are not lost. The interest is level-triggered, so the kernel
        // reports them again at the next wait if they are still ready. With three ready and room
        // for two, the next wait starts at the third.
        if (++got == max_events_counts) break;
    }
    // A full result array: the next wait starts behind the last socket reported, so sockets
    // that are always ready (writable ones) cannot starve the rest of the ring. Otherwise the
    // start moves on by one.
    if (got == max_events_counts && last)
        p->ring = last->ring_next;
    else
        p->ring = p->ring->ring_next;
    return got;
#undef NETX_WAIT_FMT
#undef NETX_WAIT_ARGS
}

// Describes a socket by its local address and, when it is connected, the peer's behind "<->". A
// bad descriptor or a socket that is not IPv4 gives an empty string.
const char *netx_addr_str(int64_t fd) {
    thread_local char bufs[2][128];
    thread_local unsigned turn = 0;
    // Two buffers per thread take turns, so one log line can name two sockets, as netx_accept()
    // does. The third call on a thread overwrites the first result.
    char *out = bufs[turn++ & 1];
    out[0] = 0;
    sockaddr_in a{};
    socklen_t al = sizeof(a);
    char ip[INET_ADDRSTRLEN];
    if (fd >= 0 && getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&a), &al) == 0 &&
        a.sin_family == AF_INET) {
        inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
        int len = std::snprintf(out, 128, "%s:%d", ip, ntohs(a.sin_port));
        // getsockname() has written the actual length into al, so it is set back to the full
        // buffer size before the next call reads it.
        al = sizeof(a);
        if (len > 0 && len < 128 &&
            getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&a), &al) == 0 &&
            a.sin_family == AF_INET) {
            inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
            std::snprintf(out + len, 128 - len, "<->%s:%d", ip, ntohs(a.sin_port));
        }
    }
    return out;
}

// Opens a non-blocking socket and binds it when a port or an address is given; a stream socket is
// also put into the listening state. Returns the descriptor, or -1 with errno from the step that
// failed.
int64_t netx_open(int64_t type, const uint32_t *ip, int64_t port, uint64_t flag) {
    netx__ignore_sigpipe();
    char ipt[INET_ADDRSTRLEN];
// Works on the local fd, which must be declared before the first use. keep is restored only when
// the block is left, after close(), so the caller sees the error of the failed step and not one
// from logging or closing.
#define NETX_OPEN_FAIL(what)                                                                        \
    do {                                                                                            \
        errno_keep keep;                                                                            \
        MLOG(1,                                                                                     \
             "err: netx_open(type[%ld], ip[%p{%s}], port[%ld], flag[0x%lx]) failed when " what      \
             " with syserrno[%d]. %s:%d\r\n",                                                       \
             static_cast<long>(type), static_cast<const void *>(ip), ip_text(ip, ipt, sizeof(ipt)), \
             static_cast<long>(port), static_cast<unsigned long>(flag), keep.saved, MLOG_AT);       \
        if (fd >= 0) close(fd);                                                                     \
        return -1;                                                                                  \
    } while (0)
    int fd = -1;
    int st = type == netx_sock_stream ? SOCK_STREAM : type == netx_sock_dgram ? SOCK_DGRAM : -1;
    if (st < 0 || port < 0 || port > 65535) {
        // No system call has failed yet at this point, so errno is set by hand for the log line
        // and the caller.
        errno = EINVAL;
        NETX_OPEN_FAIL("socket()");
    }
    fd = socket(AF_INET, st | SOCK_CLOEXEC, 0);
    if (fd < 0) NETX_OPEN_FAIL("socket()");
    // SO_REUSEADDR lets a listener bind its port again while old connections on it are still in
    // TIME_WAIT. Without a fixed port there is nothing to reuse.
    if (port && (flag & netx_open_reuse)) {
        int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
            NETX_OPEN_FAIL("setsockopt(SO_REUSEADDR)");
    }
    if (set_nonblock(fd) != 0) NETX_OPEN_FAIL("set NONBLOCK");
    // With neither given, the bind is left out and the kernel assigns a port itself, for a stream
    // socket at listen().
    if (port || ip) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = ip ? *ip : htonl(INADDR_ANY);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
            // Only the log line is dropped; the caller still gets -1 and EADDRINUSE.
            if (errno == EADDRINUSE && (flag & netx_open_quiet_in_use)) {
                errno_keep keep;
                close(fd);
                return -1;
            }
            NETX_OPEN_FAIL("bind()");
        }
    }
    if (st == SOCK_STREAM && listen(fd, 32) != 0) NETX_OPEN_FAIL("listen()");
    return fd;
#undef NETX_OPEN_FAIL
}

// Starts a connection and returns without waiting for it. The socket turns writable once the
// attempt has ended, and SO_ERROR then holds the outcome. A given local_addr is bound first.
int64_t netx_connect_by_addr(const sockaddr_in *addr, const sockaddr_in *local_addr) {
    netx__ignore_sigpipe();
    char at[INET_ADDRSTRLEN] = "", lt[INET_ADDRSTRLEN] = "";
    if (addr) inet_ntop(AF_INET, &addr->sin_addr, at, sizeof(at));
    if (local_addr) inet_ntop(AF_INET, &local_addr->sin_addr, lt, sizeof(lt));
#define NETX_CONN_FAIL(what)                                                                         \
    do {                                                                                             \
        errno_keep keep;                                                                             \
        MLOG(1,                                                                                      \
             "err: netx_connect_by_addr(addr[%p{%s:%d}], local_addr[%p{%s:%ld}) failed when " what   \
             " with syserrno[%d]. %s:%d\r\n",                                                        \
             static_cast<const void *>(addr), at, addr ? ntohs(addr->sin_port) : 0,                  \
             static_cast<const void *>(local_addr), lt,                                              \
             local_addr ? static_cast<long>(ntohs(local_addr->sin_port)) : 0L, keep.saved, MLOG_AT); \
        if (fd >= 0) close(fd);                                                                      \
        return -1;                                                                                   \
    } while (0)
    int fd = -1;
    if (!addr) {
        errno = EINVAL;
        NETX_CONN_FAIL("socket()");
    }
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) NETX_CONN_FAIL("socket()");
    if (set_nonblock(fd) != 0) NETX_CONN_FAIL("fcntl(NONBLOCK)");
    if (local_addr) {
        int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
            NETX_CONN_FAIL("setsockopt(SO_REUSEADDR)");
        if (bind(fd, reinterpret_cast<const sockaddr *>(local_addr), sizeof(*local_addr)) != 0)
            NETX_CONN_FAIL("bind()");
    }
    // EINPROGRESS is the normal answer of a non-blocking connect, so it counts as success. For any
    // other error errno is carried past close(), and no line is logged.
    if (connect(fd, reinterpret_cast<const sockaddr *>(addr), sizeof(*addr)) != 0 && errno != EINPROGRESS) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    // Linux has no per-socket switch against SIGPIPE; the library ignores the signal once at
    // start-up (netx__ignore_sigpipe), and senders may add MSG_NOSIGNAL.
    return fd;
#undef NETX_CONN_FAIL
}

int64_t netx_connect(const char *host, int64_t port, const uint32_t *local_ip, int64_t local_port,
                     sockaddr_in *addr) {
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    if (!host || port < 0 || port > 65535) {
        errno = EINVAL;
        return -1;
    }
    // A numeric address is used as it is; only a real name goes to getaddrinfo(), which may block
    // the caller while it resolves.
    if (inet_pton(AF_INET, host, &remote.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *res = nullptr;
        int rc = getaddrinfo(host, nullptr, &hints, &res);
        if (rc != 0 || !res) {
            // getaddrinfo() has its own set of codes, and errno is meaningful only with
            // EAI_SYSTEM. For the other codes errno is set to EHOSTUNREACH below, so the caller
            // still finds a proper errno value.
            int e = rc == EAI_SYSTEM ? errno : rc;
            char lt[INET_ADDRSTRLEN];
            {
                errno_keep keep;
                MLOG(1,
                     "err: netx_connect(host[%s], port[%ld], local_ip[%p{%s}], local_port[%ld], addr[%p]) "
                     "failed "
                     "when gethostbyname() with syserrno[%d]. %s:%d\r\n",
                     host, static_cast<long>(port), static_cast<const void *>(local_ip),
                     ip_text(local_ip, lt, sizeof(lt)), static_cast<long>(local_port),
                     static_cast<void *>(addr), e, MLOG_AT);
            }
            if (res) freeaddrinfo(res);
            if (rc != EAI_SYSTEM) errno = EHOSTUNREACH;
            return -1;
        }
        // The first result is taken. The hints restrict the lookup to AF_INET, which makes the
        // cast to sockaddr_in valid.
        remote.sin_addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    // Filled in before the connection is tried, so the caller has the resolved address even when
    // the connect fails.
    if (addr) *addr = remote;
    // local_ip takes effect only together with a local_port; with port 0 the kernel picks both the
    // source address and the port.
    if (local_port) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<uint16_t>(local_port));
        local.sin_addr.s_addr = local_ip ? *local_ip : htonl(INADDR_ANY);
        return netx_connect_by_addr(&remote, &local);
    }
    return netx_connect_by_addr(&remote, nullptr);
}

// Takes one pending connection from a listening socket. The peer's address is written only on
// success.
int64_t netx_accept(int64_t fd, sockaddr_in *addr) {
    sockaddr_in peer{};
    socklen_t pl = sizeof(peer);
    int s = accept4(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&peer), &pl, SOCK_CLOEXEC);
    if (s < 0) {
        // An empty queue on a non-blocking listener is the ordinary end of an accept loop, so it
        // returns -1 without a log line.
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            errno_keep keep;
            MLOG(1,
                 "err: netx_accept(fd[%ld{%s}], addr[%p]) failed when accept() == ret-socket[%ld{%s}] with "
                 "net-errno[%d]. %s:%d\r\n",
                 static_cast<long>(fd), netx_addr_str(fd), static_cast<void *>(addr), static_cast<long>(s),
                 "", keep.saved, MLOG_AT);
        }
        return -1;
    }
    // On Linux an accepted socket does not inherit O_NONBLOCK from its listener, so it is set
    // here.
    if (set_nonblock(s) != 0) {
        errno_keep keep;
        MLOG(1,
             "err: netx_accept(fd[%ld{%s}], addr[%p]) failed when set NONBLOCK == ret-socket[%ld{%s}] with "
             "syserrno[%d]. %s:%d\r\n",
             static_cast<long>(fd), netx_addr_str(fd), static_cast<void *>(addr), static_cast<long>(s),
             netx_addr_str(s), keep.saved, MLOG_AT);
        close(s);
        return -1;
    }
    if (addr) *addr = peer;
    return s;
}

// Tries three sources in turn and returns the first address that usable_ip() accepts, in network
// byte order. When all of them fail, *addr is left untouched.
int64_t netx_get_local_ip(uint32_t *addr) {
    if (!addr) {
        MLOG(1, "err: netx_get_local_ip(addr[%p]) failed with invalid param. %s:%d\r\n",
             static_cast<void *>(addr), MLOG_AT);
        return NETX_ERR_PARAM;
    }
    // 1. The source address of a route off the machine: connecting a datagram socket only
    //    picks the route, nothing is sent.
    int64_t s = netx_open(netx_sock_dgram, nullptr, 0, 0);
    if (s < 0) {
        MLOG(1, "err: netx_get_local_ip(addr[%p]) fail when %s. %s:%d\r\n", static_cast<void *>(addr),
             "netx_open", MLOG_AT);
    } else {
        sockaddr_in out{};
        out.sin_family = AF_INET;
        out.sin_port = htons(53);
        inet_pton(AF_INET, "100.100.100.100", &out.sin_addr);
        if (connect(static_cast<int>(s), reinterpret_cast<sockaddr *>(&out), sizeof(out)) != 0) {
            MLOG(1, "err: netx_get_local_ip(addr[%p]) fail when %s. %s:%d\r\n", static_cast<void *>(addr),
                 "connect", MLOG_AT);
        } else {
            sockaddr_in me{};
            socklen_t ml = sizeof(me);
            // After the connect, the socket's own name is the source address the kernel chose for
            // that route.
            if (getsockname(static_cast<int>(s), reinterpret_cast<sockaddr *>(&me), &ml) == 0 &&
                usable_ip(me.sin_addr.s_addr)) {
                close(static_cast<int>(s));
                *addr = me.sin_addr.s_addr;
                return 0;
            }
        }
        close(static_cast<int>(s));
    }
    // 2. The host's own name.
    char name[256];
    if (gethostname(name, sizeof(name)) != 0) {
        MLOG(1, "err: netx_get_local_ip(addr[%p]) fail when gethostname() with net-errno[%d]. %s:%d\r\n",
             static_cast<void *>(addr), errno, MLOG_AT);
    } else {
        // A name that was cut off may come back without a terminator, so one is forced in.
        name[sizeof(name) - 1] = 0;
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo *res = nullptr;
        int rc = getaddrinfo(name, nullptr, &hints, &res);
        if (rc != 0 || !res) {
            MLOG(1,
                 "err: netx_get_local_ip(addr[%p]) fail when gethostbyname() with net-errno[%d]. %s:%d\r\n",
                 static_cast<void *>(addr), rc == EAI_SYSTEM ? errno : rc, MLOG_AT);
            if (res) freeaddrinfo(res);
        } else {
            // Copied out before the result list that holds it is freed.
            uint32_t ip = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr.s_addr;
            freeaddrinfo(res);
            if (usable_ip(ip)) {
                *addr = ip;
                return 0;
            }
        }
    }
    // 3. The interface list.
    ifaddrs *ifs = nullptr;
    if (getifaddrs(&ifs) == 0) {
        for (ifaddrs *i = ifs; i; i = i->ifa_next) {
            // An interface without an address is listed with a null ifa_addr, so the pointer is
            // tested before the family.
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
            uint32_t ip = reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr;
            if (usable_ip(ip)) {
                *addr = ip;
                freeifaddrs(ifs);
                return 0;
            }
        }
        freeifaddrs(ifs);
    }
    MLOG(1, "err: netx_get_local_ip(addr[%p]) fail. %s:%d\r\n", static_cast<void *>(addr), MLOG_AT);
    return NETX_ERR_NO_ADDRESS;
}
