// What the fuzz targets of the tunnel protocols share to keep an instance from one input to the
// next: making an instance (its sockets, its poll set) and freeing it would take most of an
// input's time. Each input opens its tunnels, closes them whole at its end, and starts on a clock
// set back to where a new instance's would be, so that it behaves the same whichever input ran
// before it. Only for fuzz targets; everything here runs with the protocol's lock held.
#pragma once
#include <cstdint>

#include "mcore/timer_ex.h"
#include "mtunnel/tunnel_internal.h"

namespace mtunnel_fuzz {

// Nothing waits for the end of a pass or for a socket: no link to close, no record to free, no
// paced tunnel, no held or queued datagram, no callback out.
inline bool settled(const mtunnel_cb *inst) {
    if (!mtunnel__tag_is(inst->tag, mtunnel_tag_alive) || inst->in_step || inst->callbacks_out ||
        !inst->held.empty() || !inst->transmit.empty() || !inst->close_links.empty() ||
        !inst->destroy_links.empty() || !inst->destroy_managers.empty() || !inst->destroy_tunnels.empty() ||
        !inst->dead_sockets.empty() || !inst->timers)
        return false;
    for (const auto &kv : inst->sockets)
        if (!kv.second->send_queue.empty()) return false;
    return true;
}

// The instance as it was made: settled, without a tunnel, manager or timer, and with its fixed
// sockets alone (`sockets` of them); no link or manager of the protocol is left either.
inline bool clean(const mtunnel_proto *P, const mtunnel_cb *inst, uint64_t sockets) {
    return mtunnel__alive(P, inst) && settled(inst) && inst->all_tunnels.empty() && inst->tunnels.empty() &&
           inst->addrs.empty() && inst->all_managers.empty() && !inst->timers->first &&
           inst->sockets.size() == sockets && P->module->live_links.empty() &&
           P->module->live_managers.empty();
}

// A pass at `now` (the instance's clock) would only read the clock: settled and no timer due
// (a timer is due once the clock is at most 2^31 ms past its time). Datagrams that reach the
// instance by its sockets are not looked for: the targets hand every one over themselves.
inline bool idle(const mtunnel_cb *inst, uint64_t now) {
    if (!settled(inst)) return false;
    const timer_ex *first = inst->timers->first;
    return !first || now - first->due > (uint64_t(1) << 31);
}

// What a pass does to an idle instance: it takes the clock's time. Also how a clean instance
// starts again on a clock set back.
inline void take_clock(mtunnel_cb *inst) {
    inst->now = mtunnel__clock(inst);
    inst->now_us = mtunnel__clock_us(inst);
    inst->timers->now = inst->now;
}

// Ends every tunnel as the instance's destruction would (their link managers and links with
// them); the records go at the end of the next pass.
inline void end_tunnels(mtunnel_cb *inst) {
    for (mtunnel_tunnel_cb *t : inst->all_tunnels.snapshot<mtunnel_tunnel_cb>())
        mtunnel_tunnel__inactive(t, 1);
}

}  // namespace mtunnel_fuzz
