// Settings, peer id and the family thread.

#include <cstring>
#include <new>

#include "frtdp/_frtdp.h"
#include "mcore/printf_ex.h"
#include "peer_family/peer_family.h"
#include "peer_family/peer_family_factory.h"

// Turns the module's settings into one tunnel instance and runs the thread that drives it.
// Creation attaches the family data to the factory, settles the video rate limits and the peer id,
// then makes the tunnel; start launches the thread loop, stop ends it, and destroy stops before it
// frees. The thread and the factory meet only in the shared control block, which carries the
// tunnel pointer and the run state. Creation has to come first, since start, stop and destroy do
// nothing without family data.
PRINTF_EX_MODULE("media.channels.frtdp.frtdp_init")

namespace {

// Read without a lock and only during "create", so a test sets it before making the factory and
// may clear it right after.
const frtdp_test_hooks *g_hooks;

constexpr int64_t kDefaultMinKbps = 64;
constexpr int64_t kDefaultMaxKbps = 1024;
constexpr int64_t kDefaultProxyPort = 8606;
constexpr uint64_t kWaitMs = 10;

int64_t get_int(media_params *p, const char *key) {
    return peer_family_int_setting(p, key, 0);
}

// The first non-zero of the family's key and the general one, else `def`.
int64_t rate_setting(media_params *p, const char *family_key, const char *general_key, int64_t def) {
    // Zero counts as unset: a family key of 0 with a general key of 200 gives 200, and 0 in both
    // gives the default.
    int64_t v = get_int(p, family_key);
    if (!v) v = get_int(p, general_key);
    return v ? v : def;
}

// 32 characters drawn evenly from the 62 digits and letters, from the kernel's random source.
void draw_id(char *out) {
    static const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    peer_family_draw_id(kDigits, out);
}

}  // namespace

void frtdp__set_test_hooks(const frtdp_test_hooks *hooks) {
    g_hooks = hooks;
}

frtdp_factory_data *frtdp_factory_data_of(media_factory *factory) {
    return factory ? static_cast<frtdp_factory_data *>(factory->obj.data) : nullptr;
}

// Returns -1 when memory runs out before anything is attached, which leaves an earlier instance
// untouched. Returns -2 once the new data is attached but has no tunnel; destroy accepts that
// state.
int64_t frtdp_factory_on_create(media_factory *factory, media_event *event) {
    auto *fd = new (std::nothrow) frtdp_factory_data();
    if (!fd) {
        MLOG_T(1, "err: frtdp_factory_on_create(factory[%p]) failed when malloc(%d) factory data. %s:%d\n",
               static_cast<void *>(factory), static_cast<int>(sizeof(frtdp_factory_data)), MLOG_AT);
        return -1;
    }
    // make_shared reports failure by throwing; the exception is turned into a null fd here so that
    // it never leaves the callback.
    try {
        fd->ctl = std::make_shared<frtdp_thread_ctl>();
    } catch (...) {
        delete fd;
        fd = nullptr;
    }
    if (!fd) {
        MLOG_T(1, "err: frtdp_factory_on_create(factory[%p]) failed when malloc(%d) factory data. %s:%d\n",
               static_cast<void *>(factory), static_cast<int>(sizeof(frtdp_thread_ctl)), MLOG_AT);
        return -1;
    }
    // A second "create" of the same factory replaces nothing it made before: the first tunnel
    // instance, its sockets and its thread go.
    if (frtdp_factory_data_of(factory)) frtdp_factory_on_destroy(factory, event);
    factory->obj.data = fd;
    media_params *p = event ? event->params : nullptr;

    fd->video_min_kbps = rate_setting(p, "rtdp.video.min_kbps", "video.min_kbps", kDefaultMinKbps);
    fd->video_max_kbps = rate_setting(p, "rtdp.video.max_kbps", "video.max_kbps", kDefaultMaxKbps);
    // Each limit falls back separately, so a minimum of 2000 set alone meets the default maximum
    // of 1024; the pair is reconciled before it is used.
    peer_family_order_kbps(&fd->video_min_kbps, &fd->video_max_kbps);

    p2pex_param desc{};
    desc.proxy_local = get_int(p, "rtdp.proxy.local") != 0;
    int64_t *ports = nullptr;
    if (desc.proxy_local) {
        int64_t counts = 0;
        ports =
            peer_family_proxy_ports(p, "rtdp", kDefaultProxyPort, &desc.proxy_ip, &desc.port_counts, &counts);
        if (!ports) {
            MLOG_T(1, "err: frtdp_factory_on_create(factory[%p]) failed when calloc(%ld, %ld) ports. %s:%d\n",
                   static_cast<void *>(factory), static_cast<long>(counts),
                   static_cast<long>(sizeof(int64_t)), MLOG_AT);
            return -2;
        }
        desc.ports = ports;
    }
    peer_family_peer_id(p, "rtdp", desc.proxy_local != 0, draw_id, fd->p2pid);

    desc.p2pid = len_str_slice(fd->p2pid, std::strlen(fd->p2pid));
    desc.wait_time = kWaitMs;
    desc.send_uniform = static_cast<uint64_t>(get_int(p, "rtdp.send.uniform"));
    // The instance gets no thread of its own because the family thread drives it through
    // p2pex_wait.
    desc.own_thread = 0;
    desc.on_tunnel_create = nullptr;
    desc.on_link_create = frtdp_link_on_create;
    desc.link_create_ref = factory;
    desc.seams = g_hooks ? g_hooks->seams : nullptr;
    fd->p2pex = g_hooks && g_hooks->create ? g_hooks->create(&desc) : p2pex_create(&desc);
    // Freed whether or not creation succeeded, so the instance must not keep this array; without a
    // local proxy the pointer is null and free does nothing.
    std::free(ports);
    // The thread takes the tunnel from the control block, never from the family data, which may be
    // deleted first.
    fd->ctl->p2pex = fd->p2pex;
    if (!fd->p2pex) {
        MLOG_T(1, "err: frtdp_factory_on_create(factory[%p]) failed when p2pex_create(). %s:%d\n",
               static_cast<void *>(factory), MLOG_AT);
        return -2;
    }
    MLOG_T(3, "info: frtdp_factory_on_create(factory[%p]) p2pid[%s] video[%ld-%ld] kbps. %s:%d\n",
           static_cast<void *>(factory), fd->p2pid, static_cast<long>(fd->video_min_kbps),
           static_cast<long>(fd->video_max_kbps), MLOG_AT);
    return 0;
}

void frtdp_thread_factory(media_factory *factory, std::shared_ptr<frtdp_thread_ctl> ctl) {
    if (!peer_family_thread_loop(*ctl, ctl->p2pex, p2pex_wait))
        MLOG_T(1, "err: frtdp_thread_factory(factory[%p]) failed when invoke p2pexf_wait(). %s:%d\n",
               static_cast<void *>(factory), MLOG_AT);
    // Cleared last, since a non-zero id means the thread still runs.
    ctl->thread_id.store(0);
}

int64_t frtdp_factory_on_start(media_factory *factory) {
    frtdp_factory_data *fd = frtdp_factory_data_of(factory);
    if (!fd || peer_family_thread_start(fd, factory, frtdp_thread_factory) == 0) return 0;
    MLOG_T(1, "err: frtdp_factory_on_start() failed when invoke mthread_create(). %s:%d\n", MLOG_AT);
    return -1;
}

int64_t frtdp_factory_on_stop(media_factory *factory, media_event *) {
    if (frtdp_factory_data *fd = frtdp_factory_data_of(factory)) peer_family_thread_stop(fd);
    return 0;
}

int64_t frtdp_factory_on_destroy(media_factory *factory, media_event *event) {
    frtdp_factory_data *fd = frtdp_factory_data_of(factory);
    if (!fd) return 0;
    // Never free what a running thread reads.
    frtdp_factory_on_stop(factory, event);
    if (fd->p2pex) p2pex_destroy(fd->p2pex);
    fd->p2pex = nullptr;
    factory->obj.data = nullptr;
    // Destroying a joinable std::thread terminates the process, so the stop above must have joined
    // or detached it by now.
    delete fd;
    return 0;
}
