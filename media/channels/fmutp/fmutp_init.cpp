// Settings, peer id, the scramble switches and the family thread.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "fmutp/_fmutp.h"
#include "mcore/printf_ex.h"
#include "mutp/utp_link.h"
#include "peer_family/peer_family.h"
#include "peer_family/peer_family_factory.h"

// Builds the family's state from the module settings and runs the thread that drives the utp
// instance. Create hangs the family data on factory->obj.data, where start, stop and destroy find
// it again. The thread works from the shared control block instead, which holds its own copy of
// the instance pointer. Start therefore needs a completed create, while destroy performs the stop
// itself before it releases the instance.
PRINTF_EX_MODULE("media.channels.fmutp.fmutp_init")

namespace {

const fmutp_test_hooks *g_hooks;

// These apply when neither the family's key nor the general one gives a number.
constexpr int64_t kDefaultMinKbps = 64;
constexpr int64_t kDefaultMaxKbps = 1024;
constexpr int64_t kDefaultInitKbps = 300;
constexpr int64_t kDefaultProxyPort = 8608;
constexpr uint64_t kWaitMs = 10;

int64_t get_int(media_params *p, const char *key, int64_t def) {
    return peer_family_int_setting(p, key, def);
}

// The family's key, else the general one, else `def` (a key counts when it holds a number).
int64_t rate_setting(media_params *p, const char *family_key, const char *general_key, int64_t def) {
    // The general lookup runs first and its result becomes the default of the family lookup. With
    // general 200 and family 100 the result is 100; with general 200 alone it is 200.
    return get_int(p, family_key, get_int(p, general_key, def));
}

// Ids of 32 characters drawn from the first 62 characters of this text (its "0" twice, its last
// "z" never).
constexpr char kIdChars[] = "01234567890ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

void draw_id(char *out) {
    peer_family_draw_id(kIdChars, out);
}

// The switch names, kept encoded (each byte XOR 0x5A) and decoded on first use.
constexpr unsigned char kPlainName[] = {0x17, 0x16, 0x13, 0x18, 0x05, 0x0F, 0x0E,
                                        0x0A, 0x05, 0x0A, 0x16, 0x1B, 0x13, 0x14};  // MLIB_UTP_PLAIN
constexpr unsigned char kScrambleName[] = {
    0x17, 0x16, 0x13, 0x18, 0x05, 0x0F, 0x0E, 0x0A, 0x05,
    0x09, 0x19, 0x08, 0x1B, 0x17, 0x18, 0x16, 0x1F};  // MLIB_UTP_SCRAMBLE

template <size_t N>
std::string decoded(const unsigned char (&name)[N]) {
    // The encoded arrays have no closing NUL; the string supplies the one getenv needs.
    std::string s(N, '\0');
    for (size_t i = 0; i < N; ++i) s[i] = char(name[i] ^ 0x5A);
    return s;
}

bool one_of(const char *v, std::initializer_list<const char *> words) {
    // getenv returns null for an unset variable, which strcmp must not receive; unset counts as no
    // match.
    if (!v) return false;
    for (const char *w : words)
        if (std::strcmp(v, w) == 0) return true;
    return false;
}

}  // namespace

uint64_t fmutp__scramble_setting() {
    // Later changes to the environment have no effect. Both switches must agree to turn scrambling
    // off: plain "1" with scramble "0" gives 0, but plain "1" alone gives 1, and so does "YES",
    // because case matters.
    static const uint64_t flag = [] {
        const std::string plain = decoded(kPlainName), scramble = decoded(kScrambleName);
        const bool off = one_of(std::getenv(plain.c_str()), {"1", "yes", "true", "enable"}) &&
                         one_of(std::getenv(scramble.c_str()), {"0", "disable", "no", "false"});
        return off ? uint64_t(0) : uint64_t(1);
    }();
    return flag;
}

void fmutp__set_test_hooks(const fmutp_test_hooks *hooks) {
    // Only the pointer is kept, so the hooks must outlive every create that reads them.
    g_hooks = hooks;
}

fmutp_factory_data *fmutp_factory_data_of(media_factory *factory) {
    return factory ? static_cast<fmutp_factory_data *>(factory->obj.data) : nullptr;
}

int64_t fmutp_factory_on_create(media_factory *factory, media_event *event) {
    fmutp_factory_data *fd = nullptr;
    try {
        // Built in a local before the factory is touched, so running out of memory leaves any
        // earlier family data in place.
        fd = new fmutp_factory_data();
        fd->ctl = std::make_shared<fmutp_thread_ctl>();
    } catch (...) {
        delete fd;
        MLOG_T(1, "err: fmutp_factory_on_create(factory[%p]) failed when malloc(%d) factory data. %s:%d\n",
               static_cast<void *>(factory), static_cast<int>(sizeof(fmutp_factory_data)), MLOG_AT);
        return -1;
    }
    // A second "create" of the same factory replaces nothing it made before.
    if (fmutp_factory_data_of(factory)) fmutp_factory_on_destroy(factory);
    // Attached before the steps that can still fail, so after a -2 return destroy can find and
    // free it.
    factory->obj.data = fd;
    media_params *p = event ? event->params : nullptr;
    fd->scramble = fmutp__scramble_setting();

    fd->video_min_kbps = rate_setting(p, "mutp.video.min_kbps", "video.min_kbps", kDefaultMinKbps);
    fd->video_max_kbps = rate_setting(p, "mutp.video.max_kbps", "video.max_kbps", kDefaultMaxKbps);
    fd->video_init_kbps = rate_setting(p, "mutp.video.init_kbps", "video.init_kbps", kDefaultInitKbps);
    peer_family_order_kbps(&fd->video_min_kbps, &fd->video_max_kbps);
    // Brings the initial rate into the ordered range. With 400 to 1024, the default 300 rises to
    // 400 and a configured 2000 falls to 1024.
    if (fd->video_init_kbps < fd->video_min_kbps) fd->video_init_kbps = fd->video_min_kbps;
    if (fd->video_max_kbps < fd->video_init_kbps) fd->video_init_kbps = fd->video_max_kbps;

    utp_param desc{};
    desc.proxy_local = get_int(p, "mutp.proxy.local", 0) != 0;
    int64_t *ports = nullptr;
    if (desc.proxy_local) {
        int64_t counts = 0;
        ports =
            peer_family_proxy_ports(p, "mutp", kDefaultProxyPort, &desc.proxy_ip, &desc.port_counts, &counts);
        // No utp instance exists yet at this point, so fd->instance stays null and a later start
        // does nothing.
        if (!ports) {
            MLOG_T(1, "err: fmutp_factory_on_create(factory[%p]) failed when calloc(%ld, %ld) ports. %s:%d\n",
                   static_cast<void *>(factory), static_cast<long>(counts),
                   static_cast<long>(sizeof(int64_t)), MLOG_AT);
            return -2;
        }
        desc.proxy_port = ports;
    }
    peer_family_peer_id(p, "mutp", desc.proxy_local != 0, draw_id, fd->p2pid);

    // The slice covers the array inside the family data, not a local, so the text lasts as long as
    // that data.
    desc.p2pid = len_str_slice(fd->p2pid, std::strlen(fd->p2pid));
    desc.wait_time = kWaitMs;
    desc.send_uniform = get_int(p, "mutp.send.uniform", 0) != 0;
    // The family thread drives the instance through utp_wait, so the instance is told not to run a
    // thread of its own.
    desc.own_thread = 0;
    desc.on_tunnel_create = nullptr;  // the link layer's
    desc.on_link_create = fmutp_link_on_create;
    // Comes back as the first argument of fmutp_link_on_create, which is how a new link finds its
    // factory.
    desc.link_create_ref = factory;
    desc.seams = g_hooks ? g_hooks->seams : nullptr;
    fd->instance = g_hooks && g_hooks->create ? g_hooks->create(&desc) : utp_create(&desc);
    // Released whether or not the instance was made; without a local proxy the pointer is null and
    // this does nothing.
    std::free(ports);
    // The thread reads this copy and so never needs the family data.
    fd->ctl->instance = fd->instance;
    if (!fd->instance) {
        MLOG_T(1, "err: fmutp_factory_on_create(factory[%p]) failed when utp_create(). %s:%d\n",
               static_cast<void *>(factory), MLOG_AT);
        return -2;
    }
    MLOG_T(3,
           "info: fmutp_factory_on_create(factory[%p]) p2pid[%s] video[%ld-%ld, %ld] kbps scramble[%lu]. "
           "%s:%d\n",
           static_cast<void *>(factory), fd->p2pid, static_cast<long>(fd->video_min_kbps),
           static_cast<long>(fd->video_max_kbps), static_cast<long>(fd->video_init_kbps),
           static_cast<unsigned long>(fd->scramble), MLOG_AT);
    return 0;
}

void fmutp_thread_factory(media_factory *factory, std::shared_ptr<fmutp_thread_ctl> ctl) {
    // The factory pointer is only printed here, never read, and the by-value ctl keeps the control
    // block alive until the thread returns.
    if (!peer_family_thread_loop(*ctl, ctl->instance, utp_wait))
        MLOG_T(1, "err: fmutp_thread_factory(factory[%p]) failed when invoke utp_wait(). %s:%d\n",
               static_cast<void *>(factory), MLOG_AT);
    // Cleared last, after the loop and its log, since a non-zero id means the thread is still
    // running.
    ctl->thread_id.store(0);
}

int64_t fmutp_factory_on_start(media_factory *factory) {
    fmutp_factory_data *fd = fmutp_factory_data_of(factory);
    // Without family data or an instance there is nothing to drive, and that counts as success;
    // only a failed thread start gives -1.
    if (!fd || !fd->instance || peer_family_thread_start(fd, factory, fmutp_thread_factory) == 0) return 0;
    MLOG_T(1, "err: fmutp_factory_on_start() failed when invoke thread_create(). %s:%d\n", MLOG_AT);
    return -1;
}

int64_t fmutp_factory_on_stop(media_factory *factory) {
    if (fmutp_factory_data *fd = fmutp_factory_data_of(factory)) peer_family_thread_stop(fd);
    return 0;
}

int64_t fmutp_factory_on_destroy(media_factory *factory) {
    fmutp_factory_data *fd = fmutp_factory_data_of(factory);
    if (!fd) return 0;
    // Never free what a running thread reads.
    fmutp_factory_on_stop(factory);
    // Comes after the stop because the thread's loop calls utp_wait on this same instance.
    if (fd->instance) utp_destroy(fd->instance);
    fd->instance = nullptr;
    // Once cleared, a repeated destroy or a late stop finds no family data and returns 0.
    factory->obj.data = nullptr;
    delete fd;
    return 0;
}
