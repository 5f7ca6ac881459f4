// Settings, the RTSP module and the family thread.
#include <pthread.h>

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "frtsp/_frtsp.h"
#include "mcore/mthread.h"
#include "mcore/printf_ex.h"

// Ties an RTSP module to a media factory and drives it from one thread. Create reads the settings,
// builds the module and puts its pointer in a shared record; start launches the thread, which
// waits on the module and runs late closes until the running flag drops. The factory data and the
// thread both hold the shared record, so it outlives whichever goes first. Stop and destroy may
// come from the family thread itself, inside a module callback, and then leave the last steps to
// that thread instead of waiting for it.
PRINTF_EX_MODULE("media.channels.frtsp.frtsp_init")

namespace {

// Passed to each rtsp_mod_wait call; the running flag and the late closes get their turn only
// between those calls.
constexpr uint64_t kWaitMs = 10;

// The family record of the family thread running on this thread, or null.
thread_local frtsp_shared *t_family = nullptr;

int64_t setting(media_params *p, const char *key, int64_t def) {
    return p ? media_params_get_int(p, std::strlen(key), key, def) : def;
}

}  // namespace

frtsp_factory_data *frtsp_factory_data_of(media_factory *factory) {
    return factory ? static_cast<frtsp_factory_data *>(factory->obj.data) : nullptr;
}

frtsp_factory_data *frtsp_factory_data_of_channel(const media_channel *channel) {
    const media_channel_class *cls = channel ? channel->channel_class : nullptr;
    return cls ? frtsp_factory_data_of(cls->factory) : nullptr;
}

// A null event or null params gives the defaults: port 0, UDP 7970 to 20000, 32 sessions.
int64_t frtsp_factory_on_create(media_factory *factory, media_event *event) {
    auto *fd = new (std::nothrow) frtsp_factory_data();
    std::shared_ptr<frtsp_shared> shared;
    if (fd) {
        // make_shared throws where the nothrow new returns null; catching it here brings both
        // failures to the one error path below.
        try {
            shared = std::make_shared<frtsp_shared>();
        } catch (...) {
            delete fd;
            fd = nullptr;
        }
    }
    if (!fd) {
        MLOG_T(1, "err: frtsp_factory_on_create(factory[%p]) failed when malloc(%d) factory data. %s:%d\n",
               static_cast<void *>(factory), static_cast<int>(sizeof(frtsp_factory_data)), MLOG_AT);
        return -1;
    }
    fd->shared = std::move(shared);
    factory->obj.data = fd;

    media_params *p = event ? event->params : nullptr;
    rtsp_mod_params &mp = fd->params;
    const int64_t port = setting(p, "rtsp.net.port", 0);
    // A port outside 1 to 65535 becomes 0, so 70000 is not cut down to 16 bits. The UDP default
    // below follows the result: 7980 with a port, 7970 without.
    mp.port = port > 0 && port < 65536 ? static_cast<uint64_t>(port) : 0;
    const int64_t udp_min = setting(p, "rtsp.net.udp_min", mp.port ? 7980 : 7970);
    const int64_t udp_max = setting(p, "rtsp.net.udp_max", 20000);
    const int64_t counts = setting(p, "rtsp.net.max_counts", 32);
    mp.udp_min = udp_min > 0 ? static_cast<uint64_t>(udp_min) : 0;
    mp.udp_max = udp_max > 0 ? static_cast<uint64_t>(udp_max) : 0;
    mp.max_sessions = counts > 0 ? static_cast<uint64_t>(counts) : 0;
    mp.on_media_data_client_play = frtsp_conn_on_media_data;
    mp.on_media_data_server_record = frtsp_conn_on_media_data;
    mp.on_req_server_play = rtsp_server_play_on_req;
    mp.on_req_server_record = rtsp_server_record_on_req;
    mp.on_close_server_play = frtsp_conn_on_close;
    mp.on_close_server_record = frtsp_conn_on_close;
    mp.on_close_client_play = frtsp_conn_on_close;
    mp.on_close_client_record = frtsp_conn_on_close;
    mp.on_ctrl_server_play = frtsp_conn_on_ctrl;
    mp.on_ctrl_client_record = frtsp_conn_on_ctrl;

    fd->module = rtsp_mod_create(&mp);
    if (!fd->module) {
        MLOG_T(1, "err: frtsp_factory_on_create(factory[%p]) failed when rtsp_mod_create(). %s:%d\n",
               static_cast<void *>(factory), MLOG_AT);
        return -1;
    }
    // The thread reaches the module through the shared record, since the factory data may be
    // deleted while the thread still runs.
    fd->shared->module = fd->module;
    rtsp_mod_set_ref(fd->module, factory);
    MLOG_T(3, "info: frtsp_factory_on_create(factory[%p]) port[%ld] udp[%ld-%ld] sessions[%ld]. %s:%d\n",
           static_cast<void *>(factory), static_cast<long>(mp.port), static_cast<long>(mp.udp_min),
           static_cast<long>(mp.udp_max), static_cast<long>(mp.max_sessions), MLOG_AT);
    return 0;
}

// Takes over the heap-allocated holder from start. The local shared_ptr then keeps the record
// alive to the last store, even if destroy has already deleted the factory data.
void *frtsp_thread_factory(void *arg) {
    auto *holder = static_cast<std::shared_ptr<frtsp_shared> *>(arg);
    std::shared_ptr<frtsp_shared> shared = std::move(*holder);
    delete holder;
    t_family = shared.get();
    pthread_setname_np(pthread_self(), "frtsp");
    while (shared->running.load()) {
        if (rtsp_mod_wait(shared->module, kWaitMs) != 0) {
            MLOG_T(1, "err: rtsp thread funproc failed when rtsp_mod_wait ( ). %s:%d\n", MLOG_AT);
            break;
        }
        frtsp_run_late_closes(shared.get());
    }
    // "destroy" came on this thread: the module goes now that no callback of it runs.
    if (shared->destroy_module_at_end.load() && shared->module) {
        rtsp_mod_destroy(shared->module);
        shared->module = nullptr;
    }
    t_family = nullptr;
    // Comes last because a stop on another thread waits for this 0 and its caller may then destroy
    // the module.
    shared->thread.store(0);
    return nullptr;
}

int64_t frtsp_factory_on_start(media_factory *factory) {
    frtsp_factory_data *fd = frtsp_factory_data_of(factory);
    if (!fd || !fd->module) return 0;
    frtsp_shared *sh = fd->shared.get();
    if (sh->thread.load()) return 0;  // runs already
    // Both flags are set before the thread exists: it would leave its loop at once on running 0,
    // and a late store of 1 to thread could overwrite its final 0 and make stop wait forever.
    sh->running.store(1);
    sh->thread.store(1);
    auto *holder = new (std::nothrow) std::shared_ptr<frtsp_shared>(fd->shared);
    const int64_t id = holder ? mthread_create(frtsp_thread_factory, holder) : 0;
    if (!id) {
        delete holder;
        sh->running.store(0);
        sh->thread.store(0);
        MLOG_T(1, "err: frtsp_factory_on_start () meet err when create thread. %s:%d\n", MLOG_AT);
        return -1;
    }
    return 0;
}

int64_t frtsp_factory_on_stop(media_factory *factory) {
    frtsp_factory_data *fd = frtsp_factory_data_of(factory);
    if (!fd) return 0;
    frtsp_shared *sh = fd->shared.get();
    sh->running.store(0);
    // Raised on the family thread itself: it ends when the current pass returns.
    if (t_family == sh) return 0;
    while (sh->thread.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}

int64_t frtsp_factory_on_destroy(media_factory *factory) {
    frtsp_factory_data *fd = frtsp_factory_data_of(factory);
    if (!fd) return 0;
    frtsp_factory_on_stop(factory);
    if (fd->module) {
        if (t_family == fd->shared.get()) {
            // Inside a callback of the module: it is destroyed by the thread once the pass is
            // over; callbacks until then find no factory.
            rtsp_mod_set_ref(fd->module, nullptr);
            fd->shared->destroy_module_at_end.store(true);
        } else if (rtsp_mod_destroy(fd->module) != 0) {
            MLOG_T(1, "err: frtsp_factory_on_destroy () meet err when invoke rtsp_mod_destroy (). %s:%d\n",
                   MLOG_AT);
            // The factory data and module stay attached on this failure, though the thread has
            // already been stopped.
            return -1;
        }
        fd->module = nullptr;
    }
    factory->obj.data = nullptr;
    delete fd;
    return 0;
}
