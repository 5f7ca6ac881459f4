// The tunnel instance: creation, sockets, the pass, send queues, the receive pool, the datagram
// filter and destruction.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "mcore/mthread.h"
#include "mtunnel/tunnel_internal.h"

namespace {

// Instances whose user callback runs on this thread with the lock released (innermost last).
thread_local std::vector<const mtunnel_cb *> tls_in_callback;

// The list is thread-local, so a hit means that this very thread is inside a callback entered
// through mtunnel__call_unlocked. finish_destroy needs that answer: waiting there for the callback
// to return would be waiting for itself.
bool in_callback_here(const mtunnel_cb *inst) {
    return std::find(tls_in_callback.begin(), tls_in_callback.end(), inst) != tls_in_callback.end();
}

// mtunnel_addr holds address and port in host byte order; sockaddr_in holds both in network order.
// This function and sockaddr_of are the crossing points for whole socket addresses.
mtunnel_addr addr_of(const sockaddr_in &sa) {
    return mtunnel_addr_make(ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port));
}

sockaddr_in sockaddr_of(const mtunnel_addr &a) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(mtunnel_addr_port(a));
    sa.sin_addr.s_addr = htonl(mtunnel_addr_ip(a));
    return sa;
}

// Reads the record itself, so the pointer must still refer to an existing instance. For a pointer
// of unknown age, mtunnel__alive has to come first, because it looks the pointer up without
// touching what it points to.
bool alive_tag(const mtunnel_cb *inst) {
    return mtunnel__tag_is(inst->tag, mtunnel_tag_alive);
}

// The socket's address as the filter sees it: the bound address, else the instance's local one.
mtunnel_addr local_of(const mtunnel_socket_cb *s) {
    const mtunnel_cb *inst = s->inst;
    // All three candidates are in host order and 0 means unset. inst->local_ip is filled by
    // mtunnel__get_local_addr, so the filter may see the address 0 before that has run.
    uint32_t ip = s->local_ip ? s->local_ip : inst->seam_local_ip ? inst->seam_local_ip : inst->local_ip;
    return mtunnel_addr_make(ip, s->local_port);
}

// Sends without asking the filter. release_held relies on this: a held datagram has already had
// its verdict, and asking again could hold it a second time. The result is that of sendto, with
// errno set on -1.
int64_t raw_sendto(int64_t fd, const mtunnel_addr &to, const uint8_t *data, uint64_t len) {
    sockaddr_in sa = sockaddr_of(to);
    return ::sendto(static_cast<int>(fd), data, len, 0, reinterpret_cast<const sockaddr *>(&sa), sizeof sa);
}

// Stores a copy of the datagram for release_held, so the caller may reuse its buffer at once. The
// socket is kept as a plain pointer, which is why socket_free removes its entries. The rising
// held_order number lets release_held tell old entries from ones added while it runs.
void hold(mtunnel_cb *inst, uint64_t dir, uint64_t due_us, mtunnel_socket_cb *s, const mtunnel_addr &peer,
          const uint8_t *data, uint64_t len) {
    try {
        mtunnel_held h{dir, due_us, inst->held_order++, s, peer, std::vector<uint8_t>(data, data + len)};
        // Keeps the list sorted by due time, with equal times in order of arrival. With dues 100,
        // 200, 200 and 300, a new entry due at 200 goes to index 3, after both of its equals.
        auto pos = std::upper_bound(
            inst->held.begin(), inst->held.end(), h,
            [](const mtunnel_held &a, const mtunnel_held &b) { return a.due_us < b.due_us; });
        inst->held.insert(pos, std::move(h));
    } catch (const std::bad_alloc &) {
        // The datagram is lost, as on a network.
    }
}

// Passes a datagram through the filter. Result: the verdict; `peer` as the filter left it.
int64_t filter_pass(mtunnel_socket_cb *s, uint64_t dir, mtunnel_addr *peer, const uint8_t *data,
                    uint64_t len) {
    mtunnel_cb *inst = s->inst;
    // Without a filter the clock is not even read, so ordinary traffic pays nothing for this hook.
    if (!inst->filter.fn) return mtunnel_filter_pass;
    const uint64_t now_us = mtunnel__clock_us(inst);
    mtunnel_datagram d{dir, inst->now, local_of(s), *peer, data, len, 0, 0, 0, inst->proto, now_us, 0};
    int64_t v = inst->filter.fn(inst->filter.ref, &d);
    *peer = d.peer;
    // The microsecond time wins over the millisecond one: hold_until 1500 becomes 1500000, unless
    // hold_until_us is set. If both are 0 the datagram is due at once and leaves at the next
    // release_held.
    if (v == mtunnel_filter_hold)
        hold(inst, dir, d.hold_until_us ? d.hold_until_us : d.hold_until * 1000, s, d.peer, data, len);
    // Copies come on top of the original, for passed and held datagrams alike; other verdicts make
    // none. With copies 2 and dup_at 0, a passed datagram goes on at once and two more wait with
    // the present time as their due time. Copies use the peer as the filter left it.
    if (v == mtunnel_filter_pass || v == mtunnel_filter_hold)
        for (uint64_t i = 0; i < d.copies; ++i)
            hold(inst, dir, d.dup_at ? d.dup_at * 1000 : now_us, s, d.peer, data, len);
    return v;
}

// Hands out a buffer from the cheapest source: the spare one, then the pool, then the heap. The
// result is null when memory is short. The caller returns it with put_buf, even after a tunnel has
// kept it.
mtunnel_recv_buf *take_buf(mtunnel_cb *inst) {
    mtunnel_recv_buf *b = inst->spare;
    if (b) {
        inst->spare = nullptr;
    } else if (!inst->recv_pool.empty()) {
        b = static_cast<mtunnel_recv_buf *>(inst->recv_pool.front());
        inst->recv_pool.remove(&b->node);
    } else {
        b = new (std::nothrow) mtunnel_recv_buf;
        if (!b) return nullptr;
    }
    // Reused buffers still carry the marks of their last use. A stale in_pool would make put_buf
    // ignore the buffer and leak it. The data bytes are not cleared, so b->len is what says how
    // many of them count.
    b->kept = 0;
    b->in_pool = 0;
    b->frag = 0;
    b->len = 0;
    return b;
}

// A buffer that no tunnel kept becomes the spare one again (or goes back to the pool).
void put_buf(mtunnel_cb *inst, mtunnel_recv_buf *b) {
    // A kept buffer belongs to a tunnel until mtunnel__recv_buf_free takes it back. If that
    // already happened during mtunnel__on_recv, in_pool is set, and pushing the buffer again would
    // link its node twice.
    if (b->kept || b->in_pool) return;
    if (!inst->spare) {
        inst->spare = b;
        return;
    }
    b->in_pool = 1;
    inst->recv_pool.push_back(&b->node, b);
}

// Called from close_dead_sockets at the end of a pass. The descriptor leaves the poll set before
// it is closed, because once closed its number can be given to another socket.
void socket_free(mtunnel_socket_cb *s) {
    mtunnel_cb *inst = s->inst;
    netx_ctl(inst->poll, netx_op_del, s->fd, nullptr);
    ::close(static_cast<int>(s->fd));
    inst->sockets.erase(s->fd);
    inst->dead_sockets.remove(&s->dead_node);
    // Held datagrams point at their socket, and release_held would follow that pointer after the
    // delete below.
    inst->held.erase(std::remove_if(inst->held.begin(), inst->held.end(),
                                    [s](const mtunnel_held &h) { return h.sock == s; }),
                     inst->held.end());
    delete s;
}

// Datagrams the filter held whose time has come: sent, or handled as received.
void release_held(mtunnel_cb *inst) {
    // Handling a datagram can make the instance send, and the filter may hold that new datagram
    // with a time already due. Entries numbered from this limit on wait for the next pass, so the
    // loop ends even if each delivery adds another.
    const uint64_t limit = inst->held_order;
    for (size_t i = 0; i < inst->held.size() && alive_tag(inst);) {
        // The list is sorted by due time, so the first entry still in the future ends the search.
        if (inst->held[i].due_us > inst->now_us) break;
        if (inst->held[i].order >= limit) {
            ++i;
            continue;
        }
        // The entry is taken out of the list before it is used, since delivery may insert into or
        // erase from the vector and leave a reference into it dangling.
        mtunnel_held h = std::move(inst->held[i]);
        inst->held.erase(inst->held.begin() + static_cast<std::ptrdiff_t>(i));
        if (h.dir == mtunnel_dir_send)
            raw_sendto(h.sock->fd, h.peer, h.bytes.data(), h.bytes.size());
        else if (!h.sock->dead)  // a closing socket reads nothing more
            mtunnel__deliver(h.sock, &h.peer, h.bytes.data(), h.bytes.size());
        i = 0;  // delivery may have changed the list
    }
}

// Reads until the socket is empty, but at most mtunnel_reads_per_event datagrams, so that one busy
// socket cannot keep the pass from the others.
void on_readable(mtunnel_cb *inst, int64_t fd) {
    const mtunnel_proto *P = inst->proto;
    for (uint64_t n = 0; n < mtunnel_reads_per_event && alive_tag(inst); ++n) {
        // Looked up again for each datagram, because handling the previous one may have let the
        // socket go or run a callback that ended the instance.
        auto it = inst->sockets.find(fd);
        if (it == inst->sockets.end() || it->second->dead) return;  // closed at the end of the pass
        mtunnel_socket_cb *s = it->second;
        mtunnel_recv_buf *b = take_buf(inst);
        if (!b) {
            MTUNNEL_LOG(P, 1, "err: %s__schedule( cb:" MTUNNEL_CB_FMT " ) fail when hmap_malloc %s:%d\n",
                        P->name, MTUNNEL_CB_ARGS(inst), MLOG_AT);
            return;
        }
        sockaddr_in sa{};
        socklen_t sl = sizeof sa;
        // MSG_TRUNC makes recvfrom report the real length of a datagram even when it did not fit.
        // One byte too many gives mtunnel_frame_max + 1, which the check below recognises;
        // otherwise a cut datagram would look like a full one.
        ssize_t r = ::recvfrom(static_cast<int>(fd), b->data, mtunnel_frame_max, MSG_TRUNC,
                               reinterpret_cast<sockaddr *>(&sa), &sl);
        if (r < 0) {
            // errno is saved before put_buf runs, since later calls may overwrite it. An
            // interrupted read is tried again and uses up one of the rounds.
            int e = errno;
            put_buf(inst, b);
            if (e == EINTR) continue;
            return;  // nothing more to read
        }
        mtunnel_addr from = addr_of(sa);
        if (r == 0 || uint64_t(r) > mtunnel_frame_max) {
            MTUNNEL_LOG(P, 1,
                        "err: %s__schedule( cb:" MTUNNEL_CB_FMT
                        " ) fail when recvfrom, %s datagram len:%ld from %s:%d, ingore %s:%d\n",
                        P->name, MTUNNEL_CB_ARGS(inst), r == 0 ? "empty" : "truncated", static_cast<long>(r),
                        mtunnel_addr_ip_text(from), mtunnel_addr_port(from), MLOG_AT);
            put_buf(inst, b);
            continue;
        }
        b->len = uint64_t(r);
        // The filter may rewrite the sender, so mtunnel__on_recv gets the address as it stands
        // after this call. For a held datagram the bytes have been copied, and the buffer can go
        // straight back.
        int64_t v = filter_pass(s, mtunnel_dir_recv, &from, b->data, b->len);
        if (v == mtunnel_filter_pass) {
            if (mtunnel__on_recv(s, b, &from) < 0)
                MTUNNEL_LOG(P, 1, "err: %s__schedule( cb:" MTUNNEL_CB_FMT " ) fail when %s__on_recv %s:%d\n",
                            P->name, MTUNNEL_CB_ARGS(inst), P->name, MLOG_AT);
        }
        // Also reached when mtunnel__on_recv failed or kept the buffer; put_buf looks at the marks
        // and leaves a kept one alone.
        put_buf(inst, b);
    }
}

// Both queues of a tunnel, the urgent one first: 0 or -1.
int64_t transmit_queues(mtunnel_tunnel_cb *t) {
    // A protocol without a transmit hook has nothing to send here. Any result other than 0 from
    // the urgent queue, positive or negative, skips the second queue and is returned as it is.
    const mtunnel_hooks *H = t->inst->proto->hooks;
    if (!H->transmit) return 0;
    int64_t r = H->transmit(t, true);
    if (r == 0) r = H->transmit(t, false);
    return r;
}

// Logs a failure instead of returning it, so one tunnel's error does not keep the pass from
// serving the rest of the ring.
void transmit_both(mtunnel_tunnel_cb *t, const char *where) {
    const mtunnel_proto *P = t->inst->proto;
    if (transmit_queues(t) < 0)
        MTUNNEL_LOG(P, 1, "err: %s( cb:" MTUNNEL_CB_FMT " ) fail when %s_tunnel__transmit %s:%d\n", where,
                    MTUNNEL_CB_ARGS(t->inst), P->name, MLOG_AT);
}

// Sockets whose last user let go close now: the pass that may have handled their events is over.
void close_dead_sockets(mtunnel_cb *inst) {
    // Works on a snapshot, because both branches unlink the socket from the list being walked.
    for (mtunnel_socket_cb *s : inst->dead_sockets.snapshot<mtunnel_socket_cb>()) {
        if (s->use_count > 0) {  // taken again meanwhile
            s->dead = 0;
            inst->dead_sockets.remove(&s->dead_node);
            continue;
        }
        socket_free(s);
    }
}

// Frees an instance record and everything it holds (creation failures and destruction).
void instance_free(mtunnel_cb *inst) {
    // Also runs on half-built instances: poll may be -1, timers null and the lists empty. The
    // order matters, as hooks still find the instance's sockets and timers in place, and held
    // datagrams go before the sockets they point at. The instance must already be out of the live
    // set, or never have entered it.
    const mtunnel_hooks *H = inst->proto->hooks;
    if (H->free_all) H->free_all(inst);
    for (mtunnel_tunnel_cb *t : inst->all_tunnels.snapshot<mtunnel_tunnel_cb>()) {
        inst->all_tunnels.remove(&t->all_node);
        if (H->tunnel_free) H->tunnel_free(t, false);
        std::memcpy(t->tag, mtunnel_tag_tunnel_freed, 8);
        // Unlike free_all and tunnel_free, this hook is called without a null check, so each
        // protocol that creates tunnels has to supply it.
        H->tunnel_delete(t);
    }
    for (mtunnel_msg_buf *mb : inst->msg_bufs) delete mb;
    inst->msg_bufs.clear();
    for (auto &kv : inst->addrs) delete kv.second;
    inst->addrs.clear();
    while (!inst->recv_pool.empty()) {
        // The list node lies inside the buffer, so the buffer is unlinked before it is deleted.
        auto *b = static_cast<mtunnel_recv_buf *>(inst->recv_pool.front());
        inst->recv_pool.remove(&b->node);
        delete b;
    }
    delete inst->spare;
    inst->spare = nullptr;
    inst->held.clear();
    // The map still contains dead sockets that close_dead_sockets has not reached, so this one
    // loop covers them too.
    for (auto &kv : inst->sockets) {
        mtunnel_socket_cb *s = kv.second;
        netx_ctl(inst->poll, netx_op_del, s->fd, nullptr);
        ::close(static_cast<int>(s->fd));
        delete s;
    }
    inst->sockets.clear();
    if (inst->poll > 0) netx_destroy(inst->poll);
    if (inst->timers) timer_ex_destroy(inst->timers);
    delete inst;
}

// What the own thread needs once its instance may be gone. The serial tells the instance from a
// later one allocated at the same address, and the shared sync block outlives the instance so that
// the end of the thread can still be reported.
struct thread_arg {
    const mtunnel_proto *P;
    mtunnel_cb *inst;
    uint64_t serial;
    std::shared_ptr<mtunnel_thread_sync> sync;
};

// The live set is asked first, by pointer value alone; the serial may be read only after that says
// the record exists.
bool same_instance(const thread_arg &a) {
    return mtunnel__alive(a.P, a.inst) && a.inst->serial == a.serial;
}

}  // namespace

// The own thread: passes back to back until its instance is freed (which a pass of this thread
// or of a destroying thread does); it touches nothing of the instance after that.
void *mtunnel__thread(void *data) {
    // The thread owns its argument from here on. mtunnel__create deletes it only when the thread
    // could not be started.
    std::unique_ptr<thread_arg> arg(static_cast<thread_arg *>(data));
    mtunnel_module *m = arg->P->module;
    m->lock.lock();
    while (same_instance(*arg)) {
        mtunnel_cb *inst = arg->inst;
        if (inst->in_step || (!alive_tag(inst) && inst->callbacks_out)) {
            // Another thread's step runs, or callbacks hold an ending instance: wait for them.
            std::unique_lock<std::mutex> lk(m->lock, std::adopt_lock);
            // The end of a step does not signal this condition variable, so the 5 ms limit makes
            // sure the state is looked at again. The return of the last callback does signal it.
            m->cv.wait_for(lk, std::chrono::milliseconds(5));
            // Lets go of the wrapper without unlocking: this loop locks and unlocks the module by
            // hand and expects to hold the lock at its top.
            lk.release();
            continue;
        }
        mtunnel__schedule(inst);
        // Gives other threads a turn between passes. The instance may have been freed by the pass
        // just made, which is why only the module is used here and the loop condition checks
        // again.
        m->lock.unlock();
        m->lock.lock();
    }
    m->lock.unlock();
    {
        // Set after the last use of the module lock, because finish_destroy sleeps on this block
        // and returns to its caller once done is true.
        std::lock_guard<std::mutex> g(arg->sync->m);
        arg->sync->done = true;
    }
    arg->sync->cv.notify_all();
    return nullptr;
}

namespace {

// Destruction of an instance whose tag is already "p2pi": frees it before returning unless a
// step of another thread, or a callback on this thread, will.
void finish_destroy(mtunnel_cb *inst) {
    // Expects the module lock held and holds it again on return, though it may be released in
    // between. Which path applies depends on who will free the instance: the callback's own step,
    // the own thread, another thread's step, or this call.
    const mtunnel_proto *P = inst->proto;  // the instance may be gone below: no dereference after a step
    mtunnel_module *m = P->module;
    if (in_callback_here(inst)) return;  // the running step frees it at its end
    if (inst->own_thread && inst->sync) {
        // A copy of the shared pointer, taken while the instance surely exists; the thread may
        // free the instance as soon as the lock is released. The lock must be released, or the
        // thread could not finish its last pass.
        std::shared_ptr<mtunnel_thread_sync> sync = inst->sync;
        m->lock.unlock();
        {
            std::unique_lock<std::mutex> lk(sync->m);
            sync->cv.wait(lk, [&] { return sync->done; });
        }
        m->lock.lock();
        return;
    }
    if (inst->in_step) return;  // another thread's step waits on the sockets; it frees the instance
    // With the ending tag set the pass neither waits nor reads. It flushes, destroys the tunnels
    // and frees the instance, unless callbacks are still out on other threads; the loop below
    // waits for those.
    mtunnel__schedule(inst);
    std::unique_lock<std::mutex> lk(m->lock, std::adopt_lock);
    while (mtunnel__alive(P, inst)) {
        if (!inst->in_step && inst->callbacks_out == 0) {
            mtunnel__schedule(inst);
            continue;
        }
        m->cv.wait_for(lk, std::chrono::milliseconds(5));
    }
    // The mutex still belongs to the lock guard of mtunnel_destroy_with. Without this release it
    // would be unlocked twice.
    lk.release();
}

// Spans all: keep-alives, retries and silence ends must not move when the wall clock is set.
uint64_t system_clock(void *) {
    return mtime_steady_ms();
}

// The millisecond clock of an instance whose seams give only a microsecond one.
uint64_t clock_from_us(void *inst) {
    // Whole milliseconds, rounded down: 2999 microseconds give 2. Both clocks of the instance thus
    // come from one source and cannot drift apart.
    auto *i = static_cast<mtunnel_cb *>(inst);
    return i->clock_us(i->clock_us_ref) / 1000;
}

}  // namespace

// Compares pointer values only, so it may be asked about null or about an instance freed long ago.
// The module lock must be held, and the answer holds only as long as it is.
bool mtunnel__alive(const mtunnel_proto *P, const mtunnel_cb *inst) {
    return inst && P->module->live.count(inst) != 0;
}

// A fresh reading. The pass stores one in inst->now, and code that compares times within a pass
// uses that stored value.
uint64_t mtunnel__clock(mtunnel_cb *inst) {
    return inst->clock(inst->clock_ref);
}

// Picks the clock that agrees with the millisecond one. A replaced millisecond clock is scaled,
// 1234 becoming 1234000, instead of being mixed with the system's microseconds; due times in the
// two units could otherwise not be compared.
uint64_t mtunnel__clock_us(mtunnel_cb *inst) {
    if (inst->clock_us) return inst->clock_us(inst->clock_us_ref);
    if (inst->clock != system_clock) return inst->clock(inst->clock_ref) * 1000;
    return mtime_steady_us();
}

// The time cut to the protocol's stamp width, with 0 replaced by 1 so that a stamp is always
// nonzero. With a mask of 0xffff, time 65536 cuts to 0 and gives 1.
uint32_t mtunnel__stamp(const mtunnel_cb *inst) {
    const uint32_t s = uint32_t(inst->now) & inst->proto->stamp_mask;
    return s ? s : 1;
}

uint64_t mtunnel__addr_key(const mtunnel_addr &a) {
    return (uint64_t(mtunnel_addr_ip(a)) << 16) | mtunnel_addr_port(a);
}

timer_ex *mtunnel__timer(mtunnel_cb *inst, uint64_t ms, timer_ex_on_timer fn, void *data, uint64_t mode) {
    inst->timers->now = inst->now;  // timers run on the instance's clock
    return timer_ex_start(inst->timers, ms, mode, fn, data);
}

// Takes the buffer returned last, or a new one, with room for at least size bytes. Growing
// discards the old contents. The result is null when memory is short; otherwise the caller gives
// it back with mtunnel__msg_buf_put.
mtunnel_msg_buf *mtunnel__msg_buf_take(mtunnel_cb *inst, uint64_t size) {
    mtunnel_msg_buf *mb = nullptr;
    if (!inst->msg_bufs.empty()) {
        mb = inst->msg_bufs.back();
        inst->msg_bufs.pop_back();
    } else {
        mb = new (std::nothrow) mtunnel_msg_buf;
        if (!mb) return nullptr;
    }
    // A buffer of 4096 bytes asked for 10000 grows to 10000 + 2 * 4096 = 18192.
    if (mb->size < size) {
        // Made at the first delivery that needs one; grown to the size plus twice what it had,
        // so that a run of large messages does not reallocate for each.
        const uint64_t want =
            mb->size ? size + 2 * mb->size : std::max<uint64_t>(size, mtunnel_msg_buf_initial);
        // The old block is replaced only once the new one exists, so after a failure the buffer
        // goes back to the list intact and usable.
        uint8_t *d = new (std::nothrow) uint8_t[want];
        if (!d) {
            mtunnel__msg_buf_put(inst, mb);
            return nullptr;
        }
        mb->data.reset(d);
        mb->size = want;
    }
    return mb;
}

// Takes ownership in every case: a buffer that finds no place, or for which the list cannot grow,
// is deleted.
void mtunnel__msg_buf_put(mtunnel_cb *inst, mtunnel_msg_buf *mb) {
    // A few buffers are kept for the next deliveries; more only pile up after a burst of
    // concurrent ones.
    if (inst->msg_bufs.size() < 4) {
        try {
            inst->msg_bufs.push_back(mb);
            return;
        } catch (const std::bad_alloc &) {
        }
    }
    delete mb;
}

// Clearing the caller's pointer lets this be called again, or for a timer that was not started,
// without effect.
void mtunnel__timer_stop(mtunnel_cb *inst, timer_ex **timer) {
    if (*timer) timer_ex_stop(inst->timers, *timer);
    *timer = nullptr;
}

// Runs user code without the module lock, so that it may call back into the library. The lock is
// held on entry and again on return, but tunnels, sockets and the tag may have changed meanwhile.
// The instance record itself survives, because a pass frees it only when callbacks_out is 0.
void mtunnel__call_unlocked(mtunnel_cb *inst, void (*fn)(void *), void *arg) {
    mtunnel_module *m = inst->proto->module;
    ++inst->callbacks_out;
    tls_in_callback.push_back(inst);
    m->lock.unlock();
    fn(arg);
    m->lock.lock();
    tls_in_callback.pop_back();
    // Wakes finish_destroy and the own thread, which may be waiting for the last callback before
    // an ending instance can be freed.
    if (--inst->callbacks_out == 0) m->cv.notify_all();
}

// Opens, binds and registers a socket, or undoes the steps already taken and returns null.
// param->ip is in network order, while the local_ip kept in the socket is in host order. No use is
// counted here: the caller adds its own.
mtunnel_socket_cb *mtunnel_socket__create(const mtunnel_socket_param *param) {
    mtunnel_cb *inst = param->inst;
    const mtunnel_proto *P = inst->proto;
    in_addr ia;
    ia.s_addr = param->ip;
    char ipt[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &ia, ipt, sizeof ipt);
#define MTUNNEL_SOCK_FAIL(tail, ...)                                                                   \
    MTUNNEL_LOG(P, 1,                                                                                  \
                "err: %s_socket__create( param:%p{local_p2pid:%s, local_ip:%s, local_port:%d} ) " tail \
                " %s:%d\n",                                                                            \
                P->name, static_cast<const void *>(param), inst->p2pid.c_str(), ipt,                   \
                static_cast<int>(param->port) __VA_OPT__(, ) __VA_ARGS__, MLOG_AT)
    if (param->port < 0 || param->port > 65535) {
        MTUNNEL_SOCK_FAIL("fail when netx_open");
        return nullptr;
    }
    auto *s = new (std::nothrow) mtunnel_socket_cb;
    if (!s) {
        MTUNNEL_SOCK_FAIL("fail when hmap_calloc");
        return nullptr;
    }
    s->inst = inst;
    s->fixed = param->fixed;
    s->local_ip = ntohl(param->ip);
    // Bound at once (port 0: the system picks one), so that its port is known from the start.
    uint32_t ip = param->ip;
    s->fd = netx_open(netx_sock_dgram, &ip, param->port, 0);
    if (s->fd < 0) {
        MTUNNEL_SOCK_FAIL("fail when netx_open");
        delete s;
        return nullptr;
    }
    // A refused buffer size counts as failure of the whole socket, for either direction.
    for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
        const int size = int(opt == SO_RCVBUF ? mtunnel_socket_rcvbuf : mtunnel_socket_sndbuf);
        if (setsockopt(static_cast<int>(s->fd), SOL_SOCKET, opt, &size, sizeof size) != 0) {
            long e = errno;
            MTUNNEL_SOCK_FAIL("fail when setsockopt failed with net-errno[%ld].", e);
            ::close(static_cast<int>(s->fd));
            delete s;
            return nullptr;
        }
    }
    sockaddr_in me{};
    socklen_t ml = sizeof me;
    // Finds the port the system picked when 0 was asked for. If the call fails, local_port stays
    // unset and the check below rejects the socket.
    if (getsockname(static_cast<int>(s->fd), reinterpret_cast<sockaddr *>(&me), &ml) == 0)
        s->local_port = ntohs(me.sin_port);
    // The event carries the descriptor, which the pass looks up in inst->sockets. Write events are
    // not requested while nothing is queued.
    netx_event ev{netx_ev_read | netx_ev_except, static_cast<uint64_t>(s->fd)};
    if (s->local_port == 0 || netx_ctl(inst->poll, netx_op_add, s->fd, &ev) != 0) {
        MTUNNEL_SOCK_FAIL("fail when netx_ctl");
        ::close(static_cast<int>(s->fd));
        delete s;
        return nullptr;
    }
    s->poll_flags = ev.flags;
    try {
        inst->sockets.emplace(s->fd, s);
    } catch (const std::bad_alloc &) {
        MTUNNEL_SOCK_FAIL("fail when hmap_calloc");
        netx_ctl(inst->poll, netx_op_del, s->fd, nullptr);
        ::close(static_cast<int>(s->fd));
        delete s;
        return nullptr;
    }
#undef MTUNNEL_SOCK_FAIL
    return s;
}

// The way back for a buffer that a tunnel had kept. It goes to the pool, not to the spare place. A
// second call changes nothing, as in_pool is then set, and a call from within mtunnel__on_recv is
// noticed by put_buf afterwards.
void mtunnel__recv_buf_free(mtunnel_cb *inst, mtunnel_recv_buf *b) {
    b->kept = 0;
    if (b->in_pool || b == inst->spare) return;
    b->in_pool = 1;
    inst->recv_pool.push_back(&b->node, b);
}

void mtunnel_socket__release(mtunnel_socket_cb *s) {
    // The dead check keeps a socket that is already on the list from being linked twice.
    if (--s->use_count > 0 || s->dead) return;
    // Not closed at once: the pass may still hold a ready event of its descriptor, which a new
    // socket could otherwise take over.
    s->dead = 1;
    s->inst->dead_sockets.push_back(&s->dead_node, s);
}

// Result as from sendto: the byte count, or -1 with errno. The filter may redirect the datagram,
// but it changes a copy, so the caller's address stays as it was.
int64_t mtunnel__sock_send(mtunnel_socket_cb *s, const mtunnel_addr *to, const uint8_t *data, uint64_t len) {
    mtunnel_addr dest = *to;
    switch (filter_pass(s, mtunnel_dir_send, &dest, data, len)) {
        case mtunnel_filter_pass:
            return raw_sendto(s->fd, dest, data, len);
        case mtunnel_filter_fail:
            // The two refusals differ for mtunnel__on_send: EAGAIN keeps the frame queued for a
            // later try, whereas ENETUNREACH makes it drop the frame and go on.
            errno = ENETUNREACH;
            return -1;
        case mtunnel_filter_would_block:
            errno = EAGAIN;
            return -1;
        default:  // dropped or held: gone from the sender's view
            return int64_t(len);
    }
}

// Called when the socket can be written. Frames queued earlier go first, then the tunnels waiting
// for room, and only when both are done is the write event switched off. Returning early with 0
// leaves that event on, so the rest continues at the next one.
int64_t mtunnel__on_send(mtunnel_socket_cb *s) {
    mtunnel_cb *inst = s->inst;
    const mtunnel_proto *P = inst->proto;
    while (!s->send_queue.empty()) {
        mtunnel_queued &q = s->send_queue.front();
        int64_t r = mtunnel__sock_send(s, &q.to, q.bytes.data(), q.bytes.size());
        // Read before anything else can change it; it has a meaning only when r is negative.
        int e = errno;
        if (r == int64_t(q.bytes.size()) || r == 0) {
            s->send_queue.pop_front();
            continue;
        }
        if (r > 0 || e == EAGAIN || e == EWOULDBLOCK) return 0;
        // A frame the system refuses for good would hold up everything behind it: it is lost.
        MTUNNEL_LOG(P, 1, "err: %s__on_send( local_p2pid:%s, socket_cb:%p) fail when send_to:%d %s:%d\n",
                    P->name, inst->p2pid.c_str(), static_cast<void *>(s), e, MLOG_AT);
        s->send_queue.pop_front();
    }
    while (!s->waiting.empty()) {
        auto *t = static_cast<mtunnel_tunnel_cb *>(s->waiting.front());
        // Unlinked before it sends, so that a tunnel which fills the socket again can put itself
        // back at the end of the list.
        s->waiting.remove(&t->wait_node);
        if (transmit_queues(t) < 0) {
            MTUNNEL_LOG(
                P, 1, "err: %s__on_send( local_p2pid:%s, socket_cb:%p) fail when %s_tunnel__transmit %s:%d\n",
                P->name, inst->p2pid.c_str(), static_cast<void *>(s), P->name, MLOG_AT);
            return -1;
        }
        // The tunnel's frames did not all fit. Going on would let the next tunnel's frames compete
        // with those still queued.
        if (!s->send_queue.empty()) return 0;
    }
    // Nothing is left to write. An idle socket is nearly always writable, so keeping the write
    // event would wake every pass at once.
    netx_event ev{netx_ev_read | netx_ev_except, static_cast<uint64_t>(s->fd)};
    if (netx_ctl(inst->poll, netx_op_mod, s->fd, &ev) != 0) {
        MTUNNEL_LOG(P, 1, "err: %s__on_send( local_p2pid:%s, socket_cb:%p) fail when netx_ctl %s:%d\n",
                    P->name, inst->p2pid.c_str(), static_cast<void *>(s), MLOG_AT);
        return -1;
    }
    s->poll_flags = ev.flags;
    return 0;
}

// The path of on_readable for bytes that are already in memory, such as those of a held datagram,
// and without a second look by the filter. The length is checked before the copy because the
// receive buffer has a fixed size.
int64_t mtunnel__deliver(mtunnel_socket_cb *s, const mtunnel_addr *from, const uint8_t *data, uint64_t len) {
    mtunnel_cb *inst = s->inst;
    const mtunnel_proto *P = inst->proto;
    if (len == 0 || len > mtunnel_frame_max) {
        MTUNNEL_LOG(P, 1, "err: %s__schedule( cb:" MTUNNEL_CB_FMT " ) %s datagram len:%ld, ingore %s:%d\n",
                    P->name, MTUNNEL_CB_ARGS(inst), len == 0 ? "empty" : "truncated", static_cast<long>(len),
                    MLOG_AT);
        return 0;
    }
    mtunnel_recv_buf *b = take_buf(inst);
    if (!b) {
        MTUNNEL_LOG(P, 1, "err: %s__schedule( cb:" MTUNNEL_CB_FMT " ) fail when hmap_malloc %s:%d\n", P->name,
                    MTUNNEL_CB_ARGS(inst), MLOG_AT);
        return -1;
    }
    std::memcpy(b->data, data, len);
    b->len = len;
    mtunnel_addr src = *from;
    int64_t r = mtunnel__on_recv(s, b, &src);
    if (r < 0)
        MTUNNEL_LOG(P, 1, "err: %s__schedule( cb:" MTUNNEL_CB_FMT " ) fail when %s__on_recv %s:%d\n", P->name,
                    MTUNNEL_CB_ARGS(inst), P->name, MLOG_AT);
    put_buf(inst, b);
    return r;
}

// Turns a dotted address or a host name into an IPv4 address with the given port in host order. A
// dotted address needs no lookup. A name goes to the resolver, which can block, and its first
// answer is taken. On -1 the output is untouched.
int64_t mtunnel__get_sockaddr_in_by_addr(mtunnel_cb *inst, const std::string &text, int64_t port,
                                         mtunnel_addr *out) {
    const mtunnel_proto *P = inst->proto;
    in_addr ia{};
    if (port < 0 || port > 65535) {
        MTUNNEL_LOG(
            P, 1, "err: %s__get_sockaddr_in_by_addr( addr_in:%s, port:%d, addr_out:%p ) invalid port %s:%d\n",
            P->name, text.c_str(), static_cast<int>(port), static_cast<void *>(out), MLOG_AT);
        return -1;
    }
    if (inet_pton(AF_INET, text.c_str(), &ia) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo *res = nullptr;
        // An empty name is refused here without asking the resolver.
        int rc = text.empty() ? EAI_NONAME : getaddrinfo(text.c_str(), nullptr, &hints, &res);
        if (rc != 0 || !res) {
            MTUNNEL_LOG(P, 1,
                        "err: %s__get_sockaddr_in_by_addr( addr_in:%s, port:%d, addr_out:%p ) fail when "
                        "gethostbyname %s:%d\n",
                        P->name, text.c_str(), static_cast<int>(port), static_cast<void *>(out), MLOG_AT);
            if (res) freeaddrinfo(res);
            return -1;
        }
        ia = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    *out = mtunnel_addr_make(ntohl(ia.s_addr), static_cast<uint16_t>(port));
    return 0;
}

int64_t mtunnel__get_local_addr(mtunnel_socket_cb *s, mtunnel_addr *out) {
    mtunnel_cb *inst = s->inst;
    const mtunnel_proto *P = inst->proto;
    // The bound address wins, then the one given by the seams, then the machine's own. The last is
    // looked up once and stays in inst->local_ip, where local_of finds it too.
    uint32_t ip = s->local_ip ? s->local_ip : inst->seam_local_ip;
    if (!ip) {
        if (!inst->local_ip) {
            uint32_t net = 0;
            if (netx_get_local_ip(&net) != 0) {
                MTUNNEL_LOG(P, 1,
                            "err: %s__get_local_addr( socket_cb:%p, local_private_addr:%p ) fail when "
                            "netx_get_local_ip %s:%d\n",
                            P->name, static_cast<void *>(s), static_cast<void *>(out), MLOG_AT);
                return -1;
            }
            inst->local_ip = ntohl(net);
        }
        ip = inst->local_ip;
    }
    if (s->local_port == 0) {
        MTUNNEL_LOG(P, 1,
                    "err: %s__get_local_addr( socket_cb:%p, local_private_addr:%p ) fail to get port %s:%d\n",
                    P->name, static_cast<void *>(s), static_cast<void *>(out), MLOG_AT);
        return -1;
    }
    *out = mtunnel_addr_make(ip, s->local_port);
    return 0;
}

// Expects the module lock held. Each failure frees what exists so far and returns null: a plain
// delete before the poll set is made, instance_free after that. Entering the live set comes late,
// so other calls cannot find a half-built instance.
mtunnel_cb *mtunnel__create(const mtunnel_proto *P, const mtunnel_param *param) {
    mtunnel_module *m = P->module;
    // The variable sets a value shared by all instances of the module. Text that is not a number
    // gives 0, and when the variable is missing the earlier value stays.
    if (const char *nat = std::getenv(P->nat_test_env)) m->nat_test = std::strtoll(nat, nullptr, 10);
    const int first_port =
        param && param->ports && param->port_counts ? static_cast<int>(param->ports[0]) : 0;
// Used before param has been checked, so each field is read through a null test. It only logs;
// cleaning up and returning is left to the place that uses it.
#define MTUNNEL_CREATE_FAIL(tail, ...)                                                                 \
    MTUNNEL_LOG(P, 1,                                                                                  \
                "err: %s__create( param:%p\"{p2pid:%s, port:%d, port_counts:%d, wait_time:%d} ) " tail \
                " %s:%d\n",                                                                            \
                P->name, static_cast<const void *>(param),                                             \
                param && param->p2pid.data ? std::string(len_str_view(param->p2pid)).c_str() : "",     \
                first_port, param ? static_cast<int>(param->port_counts) : 0,                          \
                param ? static_cast<int>(param->wait_time) : 0 __VA_OPT__(, ) __VA_ARGS__, MLOG_AT)
    // Connect messages carry at most 256 bytes of peer id.
    if (!param || !param->p2pid.data || param->p2pid.len == 0 || param->p2pid.len > mtunnel_p2pid_max) {
        MTUNNEL_CREATE_FAIL("invalid param");
        return nullptr;
    }
    if (param->proxy_local && param->port_counts && !param->ports) {
        MTUNNEL_CREATE_FAIL("cb->proxy_port is NULL");
        return nullptr;
    }
    if (param->proxy_local && param->port_counts > mtunnel_max_sockets) {
        MTUNNEL_CREATE_FAIL("invalid param");
        return nullptr;
    }
    auto *inst = new (std::nothrow) mtunnel_cb;
    if (!inst) {
        MTUNNEL_CREATE_FAIL("failed when malloc(%d).", static_cast<int>(sizeof(mtunnel_cb)));
        return nullptr;
    }
    std::memcpy(inst->tag, mtunnel_tag_alive, 8);
    inst->proto = P;
    if (const mtunnel_seams *sm = param->seams) {
        inst->clock = sm->clock;
        inst->clock_ref = sm->clock_ref;
        inst->filter = sm->filter;
        inst->seam_local_ip = sm->local_ip;
        inst->no_wait = sm->no_wait;
        inst->clock_us = sm->clock_us;
        inst->clock_us_ref = sm->clock_us_ref;
        // With only a microsecond clock given, the millisecond clock is derived from it. Falling
        // back to the system clock would put timers and held datagrams on different time lines.
        if (!inst->clock && inst->clock_us) {
            inst->clock = clock_from_us;
            inst->clock_ref = inst;
        }
    }
    if (!inst->clock) inst->clock = system_clock;
    inst->now = mtunnel__clock(inst);
    inst->now_us = mtunnel__clock_us(inst);
    inst->wait_time = param->wait_time ? param->wait_time : 10;
    try {
        inst->p2pid.assign(param->p2pid.data, param->p2pid.len);
        if (param->proxy_local && param->port_counts)
            inst->ports.assign(param->ports, param->ports + param->port_counts);
    } catch (const std::bad_alloc &) {
        MTUNNEL_CREATE_FAIL("failed when len_str_dup");
        delete inst;
        return nullptr;
    }
    inst->proxy_local = param->proxy_local;
    inst->proxy_ip = param->proxy_ip;
    inst->send_uniform = param->send_uniform;
    if (param->on_tunnel_create) {
        inst->on_tunnel_create = param->on_tunnel_create;
        inst->tunnel_create_ref = param->tunnel_create_ref;
    } else {
        inst->on_tunnel_create = P->hooks->default_on_tunnel_create;  // every tunnel carries links
    }
    if (param->on_link_create) {
        inst->on_link_create = param->on_link_create;
        inst->link_create_ref = param->link_create_ref;
    }
    inst->on_forward_data = param->on_forward_data;
    inst->on_forward_ack = param->on_forward_ack;
    inst->forward_data_ref = param->forward_data_ref;
    inst->poll = netx_create(mtunnel_max_sockets);
    if (inst->poll <= 0) {
        MTUNNEL_CREATE_FAIL("fail when netx_create(%d).", static_cast<int>(mtunnel_max_sockets));
        // Tells instance_free that there is no poll set to destroy.
        inst->poll = -1;
        instance_free(inst);
        return nullptr;
    }
    // The list is empty unless proxy_local was set, and then no socket is opened at this point.
    for (int64_t port : inst->ports) {
        mtunnel_socket_param sp{inst, inst->proxy_ip, port, 1};
        mtunnel_socket_cb *s = mtunnel_socket__create(&sp);
        if (!s) {
            MTUNNEL_CREATE_FAIL("failed when %s_socket__create.", P->name);
            instance_free(inst);
            return nullptr;
        }
        // The instance's own use of a fixed socket. It keeps the count from reaching 0 when
        // tunnels let go, and mtunnel__destroy expects exactly this one to be left.
        ++s->use_count;
    }
    inst->timers = timer_ex_create();
    if (!inst->timers) {
        MTUNNEL_CREATE_FAIL("failed when timer_ex_create.");
        instance_free(inst);
        return nullptr;
    }
    try {
        m->live.insert(inst);
        inst->sync = std::make_shared<mtunnel_thread_sync>();
    } catch (const std::bad_alloc &) {
        m->live.erase(inst);
        MTUNNEL_CREATE_FAIL("fail when malloc");
        instance_free(inst);
        return nullptr;
    }
    // Set before the thread starts, because same_instance compares it with the number in the
    // thread's argument.
    inst->serial = ++m->serial;
    if (param->own_thread) {
        auto *arg = new (std::nothrow) thread_arg{P, inst, inst->serial, inst->sync};
        inst->own_thread = 1;
        // The new thread first waits for the module lock, which the caller still holds, so it sees
        // the instance only when creation is complete.
        inst->thread_id = arg ? mthread_create(mtunnel__thread, arg) : 0;
        if (!inst->thread_id) {
            MTUNNEL_CREATE_FAIL("fail when thread_create");
            delete arg;
            m->live.erase(inst);
            instance_free(inst);
            return nullptr;
        }
    }
#undef MTUNNEL_CREATE_FAIL
    return inst;
}

mtunnel_cb *mtunnel_create_with(const mtunnel_proto *P, const mtunnel_param *param) {
    std::lock_guard<std::mutex> g(P->module->lock);
    return mtunnel__create(P, param);
}

// How long the pass may sleep, in milliseconds: the wait time, shortened by the first held
// datagram and by paced sending. Without tunnels, managers or queued work it may be longer
// instead.
uint64_t mtunnel__pass_wait_ms(const mtunnel_cb *inst, uint64_t clock_us) {
    uint64_t wait = inst->wait_time;
    if (inst->all_tunnels.empty() && inst->all_managers.empty() && inst->held.empty() &&
        inst->transmit.empty()) {
        // Nothing to time but the instance's own timers: the pass sleeps until the next of them,
        // up to mtunnel_idle_wait_ms, instead of every wait time. A tunnel opened from another
        // thread sends its first datagram at once, and what answers it wakes the pass.
        uint64_t idle = mtunnel_idle_wait_ms;
        if (const timer_ex *first = inst->timers ? inst->timers->first : nullptr) {
            // The signed difference shows a timer that is overdue: due 1000 at time 1200 gives
            // -200 and so 0, while due 1500 gives 300. As the larger of this and the wait time is
            // returned, the wait time remains the lower limit.
            const int64_t left = int64_t(first->due - inst->now);
            idle = left <= 0 ? 0 : std::min<uint64_t>(idle, uint64_t(left));
        }
        return inst->no_wait ? 0 : std::max(wait, idle);
    }
    if (!inst->held.empty()) {
        // Rounded up, since waking a fraction early would find the datagram not yet due and spin.
        // Due at 12345 microseconds counts as 13 ms, so at time 10 the pass sleeps at most 3 ms.
        const uint64_t due = (inst->held.front().due_us + 999) / 1000;
        wait = due <= inst->now ? 0 : std::min(wait, due - inst->now);
    }
    if (!inst->transmit.empty() && inst->transmit_due_us) {
        const uint64_t left = inst->transmit_due_us > clock_us ? inst->transmit_due_us - clock_us : 0;
        // Also rounded up: 250 microseconds left give 1 ms and 2500 give 3. A time already reached
        // gives 0.
        wait = std::min(wait, left ? std::max<uint64_t>(1, (left + 999) / 1000) : 0);
    }
    return inst->no_wait ? 0 : wait;
}

// One pass: wait for events, run timers, release held datagrams, serve the sockets, send, then
// clean up. The module lock is held on entry and return but released during the wait and during
// callbacks. An ending instance may be freed before this returns, so the caller must not use it
// without checking again.
int64_t mtunnel__schedule(mtunnel_cb *inst) {
    const mtunnel_proto *P = inst->proto;
    mtunnel_module *m = P->module;
    // Keeps other threads from starting a second pass while the lock is released, and tells
    // finish_destroy that this one will do the freeing.
    inst->in_step = 1;
    if (alive_tag(inst)) {
        const uint64_t wait = mtunnel__pass_wait_ms(inst, mtunnel__clock_us(inst));
        m->lock.unlock();
        int64_t n = netx_wait(inst->poll, inst->events, mtunnel_max_events, static_cast<int64_t>(wait));
        // Saved before the lock is taken, which might change it.
        int err = errno;
        m->lock.lock();
        // mtunnel_destroy_with may have run during the wait, so the tag is checked a second time.
        if (alive_tag(inst)) {
            // An interrupted wait still runs timers and held datagrams; with n negative the event
            // loop below has no rounds.
            if (n >= 0 || (n == NETX_ERR_WAIT && err == EINTR)) {
                // Timers, held datagrams and events of this pass are all measured against these
                // two readings.
                inst->now = mtunnel__clock(inst);
                inst->now_us = mtunnel__clock_us(inst);
                if (timer_ex_sch(inst->timers, mtunnel_max_timers, inst->now) != 0)
                    MTUNNEL_LOG(P, 1,
                                "err: %s__schedule( cb:" MTUNNEL_CB_FMT " ) fail when timer_ex_sch %s:%d\n",
                                P->name, MTUNNEL_CB_ARGS(inst), MLOG_AT);
                release_held(inst);
                for (int64_t i = n - 1; i >= 0 && alive_tag(inst); --i) {
                    const int64_t fd = static_cast<int64_t>(inst->events[i].data);
                    const uint64_t flags = inst->events[i].flags;
                    if (flags & netx_ev_write) {
                        // The event gives only a descriptor, and its socket may have been let go
                        // by work done earlier in this pass.
                        auto it = inst->sockets.find(fd);
                        if (it != inst->sockets.end() && !it->second->dead &&
                            mtunnel__on_send(it->second) < 0) {
                            MTUNNEL_LOG(P, 1,
                                        "err: %s__schedule( cb:" MTUNNEL_CB_FMT
                                        " ) fail when %s__on_send %s:%d\n",
                                        P->name, MTUNNEL_CB_ARGS(inst), P->name, MLOG_AT);
                            break;
                        }
                    }
                    // An exception is handled by reading too: recvfrom returns a pending socket
                    // error and thereby clears it.
                    if (flags & (netx_ev_read | netx_ev_except)) on_readable(inst, fd);
                }
            } else {
                MTUNNEL_LOG(P, 1,
                            "err: %s__schedule( cb:" MTUNNEL_CB_FMT " ) netx_wait() == ret[%ld]. %s:%d\n",
                            P->name, MTUNNEL_CB_ARGS(inst), static_cast<long>(n), MLOG_AT);
            }
        }
    }
    char where[64];
    std::snprintf(where, sizeof where, "%s__schedule", P->name);
    // The tunnels on the ring now; one that is still paced joins it again for the next pass (and
    // says when it may send).
    inst->transmit_due_us = 0;
    for (mtunnel_tunnel_cb *t : inst->transmit.snapshot<mtunnel_tunnel_cb>()) {
        // Sending for one tunnel can take another off the ring after the snapshot was made.
        if (!t->xmit_node.linked()) continue;  // left the ring meanwhile
        inst->transmit.remove(&t->xmit_node);
        if (mtunnel__tag_is(t->tag, mtunnel_tag_tunnel)) transmit_both(t, where);
    }
    if (P->hooks->step_end) P->hooks->step_end(inst);
    for (mtunnel_tunnel_cb *t : inst->destroy_tunnels.snapshot<mtunnel_tunnel_cb>())
        mtunnel_tunnel__destroy(t);
    // Comes after the tunnels are destroyed, so a socket released by one of them is closed in this
    // same pass. By now no event of the pass refers to a descriptor any more.
    close_dead_sockets(inst);
    inst->in_step = 0;
    // While a callback is out the record must stay. A later pass then frees it: one made by
    // finish_destroy, the own thread or mtunnel_wait_with.
    if (!alive_tag(inst) && inst->callbacks_out == 0) mtunnel__destroy(inst);
    return 0;
}

// The last step, allowed only after the tag was set to ending. The caller must hold the module
// lock and must not touch the instance after a result of 0.
int64_t mtunnel__destroy(mtunnel_cb *inst) {
    const mtunnel_proto *P = inst->proto;
    if (!mtunnel__tag_is(inst->tag, mtunnel_tag_ending)) {
        MTUNNEL_LOG(P, 1, "err: %s__destroy( cb:" MTUNNEL_CB_FMT " ) not in inactive %s:%d\n", P->name,
                    MTUNNEL_CB_ARGS(inst), MLOG_AT);
        return -1;
    }
    close_dead_sockets(inst);
    // By this time the tunnels should have let go of their sockets, leaving fixed ones with the
    // single use counted at creation. Anything else is reported but still freed.
    for (auto &kv : inst->sockets) {
        const mtunnel_socket_cb *s = kv.second;
        if (s->use_count != 1 || !s->fixed)
            MTUNNEL_LOG(P, 2, "warn: %s__destroy( cb:" MTUNNEL_CB_FMT " ) socket leak %s:%d\n", P->name,
                        MTUNNEL_CB_ARGS(inst), MLOG_AT);
    }
    // Removed from the live set before the memory goes, since waiting threads judge by that set.
    // They wake now but continue only when the lock is free.
    P->module->live.erase(inst);
    P->module->cv.notify_all();
    instance_free(inst);
    return 0;
}

int64_t mtunnel_destroy_with(const mtunnel_proto *P, mtunnel_cb *inst) {
    std::lock_guard<std::mutex> g(P->module->lock);
    // The order protects against old pointers: the tag is read only if the live set knows the
    // instance. A second destroy call finds either no entry or the ending tag, and gets -1.
    if (!mtunnel__alive(P, inst) || !alive_tag(inst)) {
        MTUNNEL_LOG(P, 1, "err: %s_destroy( cb:%p ) fail when %s_cb_check_valid %s:%d\n", P->name,
                    static_cast<void *>(inst), P->name, MLOG_AT);
        return -1;
    }
    // Changed before the tunnels are told, so that a callback run on their behalf already finds
    // the instance ending. Loops of a running pass stop at their next tag check.
    std::memcpy(inst->tag, mtunnel_tag_ending, 8);
    for (mtunnel_tunnel_cb *t : inst->all_tunnels.snapshot<mtunnel_tunnel_cb>())
        mtunnel_tunnel__inactive(t, 1);
    finish_destroy(inst);
    return 0;
}

// Returns 0 while the instance lives, whether or not a pass was made, and 1 once it is ending or
// gone. A caller can therefore loop on 0.
int64_t mtunnel_wait_with(const mtunnel_proto *P, mtunnel_cb *inst) {
    std::lock_guard<std::mutex> g(P->module->lock);
    if (!mtunnel__alive(P, inst)) return 1;
    if (!alive_tag(inst)) {
        // Destruction requested while callbacks were out: finished here once they are back.
        if (!inst->in_step && inst->callbacks_out == 0 && !inst->own_thread) mtunnel__schedule(inst);
        return 1;
    }
    if (inst->in_step) return 0;  // a step of another thread (or of the caller's callback) runs
    mtunnel__schedule(inst);
    return 0;
}

// All four fields change under one lock, so code holding it cannot pair a new function with the
// old user pointer. The tag check refuses tunnels that are no longer active, but it reads the
// record, so the pointer must still refer to one.
int64_t mtunnel_tunnel_set_callbacks_with(const mtunnel_proto *P, mtunnel_tunnel_cb *t,
                                          mtunnel_on_data_fn on_data, mtunnel_on_notify_fn on_notify,
                                          void *user, uint64_t direct_call) {
    std::lock_guard<std::mutex> g(P->module->lock);
    if (!t || !mtunnel__tag_is(t->tag, mtunnel_tag_tunnel)) return -1;
    t->on_data = on_data;
    t->on_notify = on_notify;
    t->user = user;
    t->direct_call = direct_call;
    return 0;
}
