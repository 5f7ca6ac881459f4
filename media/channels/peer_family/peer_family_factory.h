// What the factories of the two peer-tunnel families do alike: read their settings (the peer id,
// the local proxy's address and ports) and run their tunnel instance on a family thread. Each
// family keeps its own keys ("rtdp."/"mutp."), defaults, log lines and named entry points.
#pragma once
#include <cstdint>
#include <memory>
#include <thread>

#include "mcore/len_str.h"
#include "mmedia/media_channel.h"

// A settings value: the number under `key`, else `def` (also without settings).
int64_t peer_family_int_setting(media_params *p, const char *key, int64_t def);
// A settings text, or null.
len_str *peer_family_text_setting(media_params *p, const char *key);

// The peer id of this process (32 characters and a NUL): "<proto>.id" when given (cut to 32
// characters), else 32 characters from `draw` with the first one '0', or 'z' for a local proxy,
// and "<proto>.id_prefix" (at most 8 characters) over the start.
void peer_family_peer_id(media_params *p, const char *proto, bool proxy, void (*draw)(char *out),
                         char out[33]);

// The families' drawer of a peer id: 32 characters, each drawn evenly from the first 62 of
// `chars`, from the kernel's random source (getrandom), so that two processes started in the
// same instant draw ids of their own. Only when that source fails (never expected on Linux) the
// characters it could not give come from the clock.
void peer_family_draw_id(const char *chars, char out[32]);

// The local proxy's settings: the IPv4 address "<proto>.proxy.ip" (network order; 0 when absent
// or not an address), and "<proto>.proxy.port.counts" ports (at least one, at most 1024: more
// keys than any settings text holds): the first is the value of "<proto>.proxy.port", or
// `default_port` when that is absent or at or below 0, the others the positive values of
// "<proto>.proxy.port.<n>". The ports come calloc'ed (the caller frees them); null with `*counts`
// holding the number asked for when they cannot be had.
int64_t *peer_family_proxy_ports(media_params *p, const char *proto, int64_t default_port, uint32_t *ip,
                                 uint64_t *n, int64_t *counts);

// The family thread: runs `wait` on the instance until `running` is cleared. False when a wait
// failed (the thread ends then).
template <class Ctl, class Inst>
bool peer_family_thread_loop(Ctl &ctl, Inst *inst, int64_t (*wait)(Inst *)) {
    while (ctl.running.load())
        if (wait(inst) != 0) return false;
    return true;
}

// Starts the family thread of a factory's data `fd` (its `ctl` with `thread_id` and `running`,
// its `thread`) running `fn(factory, ctl)`, unless it runs already. 0, or -1 when no thread could
// be made.
template <class Fd, class Fn>
int64_t peer_family_thread_start(Fd *fd, media_factory *factory, Fn fn) {
    if (fd->ctl->thread_id.load()) return 0;  // runs already
    if (fd->thread.joinable()) fd->thread.join();
    fd->ctl->running.store(1);
    fd->ctl->thread_id.store(1);
    try {
        fd->thread = std::thread(fn, factory, fd->ctl);
    } catch (...) {
        fd->ctl->running.store(0);
        fd->ctl->thread_id.store(0);
        return -1;
    }
    return 0;
}

// Stops the family thread and returns once it has ended; raised on that thread itself, it only
// asks it to end (the thread ends when the current pass returns).
template <class Fd>
void peer_family_thread_stop(Fd *fd) {
    fd->ctl->running.store(0);
    if (!fd->thread.joinable()) return;
    if (fd->thread.get_id() == std::this_thread::get_id()) {
        fd->thread.detach();
        return;
    }
    fd->thread.join();
}
