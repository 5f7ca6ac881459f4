// Settings, peer id and the family thread.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <random>

#include "frtdp/_frtdp.h"
#include "mcore/mtime.h"
#include "mcore/printf_ex.h"
#include "peer_family/peer_family.h"

PRINTF_EX_MODULE("media.channels.frtdp.frtdp_init")

namespace {

const frtdp_test_hooks *g_hooks;

constexpr int64_t kDefaultMinKbps = 64;
constexpr int64_t kDefaultMaxKbps = 1024;
constexpr int64_t kDefaultProxyPort = 8606;
constexpr uint64_t kWaitMs = 10;

int64_t get_int(media_params *p, const char *key) {
    return p ? media_params_get_int(p, std::strlen(key), key, 0) : 0;
}

len_str *get_text(media_params *p, const char *key) {
    return p ? media_params_get(p, std::strlen(key), key) : nullptr;
}

// The first non-zero of the family's key and the general one, else `def`.
int64_t rate_setting(media_params *p, const char *family_key, const char *general_key, int64_t def) {
    int64_t v = get_int(p, family_key);
    if (!v) v = get_int(p, general_key);
    return v ? v : def;
}

void make_peer_id(media_params *p, bool proxy, char out[33]) {
    len_str *given = get_text(p, "rtdp.id");
    if (given && given->len && given->data) {
        // The tunnel checks the id; a longer text is cut to the 32 characters a peer id has.
        const uint64_t n = given->len < 32 ? given->len : 32;
        std::memcpy(out, given->data, n);
        out[n] = 0;
        return;
    }
    static const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::mt19937_64 gen(mtime_tick_us());
    std::uniform_int_distribution<int> pick(0, 61);
    for (int i = 0; i < 32; ++i) out[i] = kDigits[pick(gen)];
    out[32] = 0;
    out[0] = proxy ? 'z' : '0';
    len_str *prefix = get_text(p, "rtdp.id_prefix");
    if (prefix && prefix->data) {
        const uint64_t n = prefix->len < 8 ? prefix->len : 8;
        std::memcpy(out, prefix->data, n);
    }
}

}  // namespace

void frtdp__set_test_hooks(const frtdp_test_hooks *hooks) {
    g_hooks = hooks;
}

frtdp_factory_data *frtdp_factory_data_of(media_factory *factory) {
    return factory ? static_cast<frtdp_factory_data *>(factory->obj.data) : nullptr;
}

int64_t frtdp_factory_on_create(media_factory *factory, media_event *event) {
    auto *fd = new (std::nothrow) frtdp_factory_data();
    if (!fd) {
        MLOG_T(1, "err: frtdp_factory_on_create(factory[%p]) failed when malloc(%d) factory data. %s:%d\n",
               static_cast<void *>(factory), static_cast<int>(sizeof(frtdp_factory_data)), MLOG_AT);
        return -1;
    }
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
    factory->obj.data = fd;
    media_params *p = event ? event->params : nullptr;

    fd->video_min_kbps = rate_setting(p, "rtdp.video.min_kbps", "video.min_kbps", kDefaultMinKbps);
    fd->video_max_kbps = rate_setting(p, "rtdp.video.max_kbps", "video.max_kbps", kDefaultMaxKbps);
    peer_family_order_kbps(&fd->video_min_kbps, &fd->video_max_kbps);

    p2pex_param desc{};
    desc.proxy_local = get_int(p, "rtdp.proxy.local") != 0;
    int64_t *ports = nullptr;
    if (desc.proxy_local) {
        int64_t counts = get_int(p, "rtdp.proxy.port.counts");
        if (counts <= 0) counts = 1;
        len_str *ip = get_text(p, "rtdp.proxy.ip");
        if (ip && ip->len && ip->data && ip->len < 64) {
            char text[64];
            std::memcpy(text, ip->data, ip->len);
            text[ip->len] = 0;
            in_addr a{};
            if (inet_pton(AF_INET, text, &a) == 1) desc.proxy_ip = a.s_addr;
        }
        ports = static_cast<int64_t *>(std::calloc(static_cast<size_t>(counts), sizeof(int64_t)));
        if (!ports) {
            MLOG_T(1, "err: frtdp_factory_on_create(factory[%p]) failed when calloc(%ld, %ld) ports. %s:%d\n",
                   static_cast<void *>(factory), static_cast<long>(counts),
                   static_cast<long>(sizeof(int64_t)), MLOG_AT);
            return -2;
        }
        uint64_t n = 0;
        const int64_t first = get_int(p, "rtdp.proxy.port");
        ports[n++] = first ? first : kDefaultProxyPort;
        for (int64_t j = 1; j < counts; ++j) {
            char key[48];
            std::snprintf(key, sizeof key, "rtdp.proxy.port.%ld", static_cast<long>(j));
            const int64_t v = get_int(p, key);
            if (v > 0) ports[n++] = v;
        }
        desc.ports = ports;
        desc.port_counts = n;
    }
    make_peer_id(p, desc.proxy_local != 0, fd->p2pid);

    desc.p2pid = len_str_slice(fd->p2pid, std::strlen(fd->p2pid));
    desc.wait_time = kWaitMs;
    desc.send_uniform = static_cast<uint64_t>(get_int(p, "rtdp.send.uniform"));
    desc.own_thread = 0;
    desc.on_tunnel_create = nullptr;
    desc.on_link_create = frtdp_link_on_create;
    desc.link_create_ref = factory;
    desc.seams = g_hooks ? g_hooks->seams : nullptr;
    fd->p2pex = g_hooks && g_hooks->create ? g_hooks->create(&desc) : p2pex_create(&desc);
    std::free(ports);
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
    while (ctl->running.load()) {
        if (p2pex_wait(ctl->p2pex) != 0) {
            MLOG_T(1, "err: frtdp_thread_factory(factory[%p]) failed when invoke p2pexf_wait(). %s:%d\n",
                   static_cast<void *>(factory), MLOG_AT);
            break;
        }
    }
    ctl->thread_id.store(0);
}

int64_t frtdp_factory_on_start(media_factory *factory) {
    frtdp_factory_data *fd = frtdp_factory_data_of(factory);
    if (!fd) return 0;
    if (fd->ctl->thread_id.load()) return 0;  // runs already
    if (fd->thread.joinable()) fd->thread.join();
    fd->ctl->running.store(1);
    fd->ctl->thread_id.store(1);
    try {
        fd->thread = std::thread(frtdp_thread_factory, factory, fd->ctl);
    } catch (...) {
        fd->ctl->running.store(0);
        fd->ctl->thread_id.store(0);
        MLOG_T(1, "err: frtdp_factory_on_start() failed when invoke mthread_create(). %s:%d\n", MLOG_AT);
        return -1;
    }
    return 0;
}

int64_t frtdp_factory_on_stop(media_factory *factory, media_event *) {
    frtdp_factory_data *fd = frtdp_factory_data_of(factory);
    if (!fd) return 0;
    fd->ctl->running.store(0);
    if (!fd->thread.joinable()) return 0;
    if (fd->thread.get_id() == std::this_thread::get_id()) {
        // Raised on the family thread itself: it ends when the current step returns.
        fd->thread.detach();
        return 0;
    }
    fd->thread.join();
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
    delete fd;
    return 0;
}
