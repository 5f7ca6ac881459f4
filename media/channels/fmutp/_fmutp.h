// The mutp channel family: the utp tunnel joined to the media graph. Its factory ("fmutp.a")
// makes the one utp instance of the process from the module's settings and runs the family thread
// that drives it. The channel classes "mutp_send" and "mutp_recv" (stream links, media events,
// the send and receive channels) are not built yet: the family registers none, and a link a peer
// opens is released at once.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "mmedia/media_channel.h"
#include "mutp/utp.h"

// What the family thread shares with "start" and "stop". The thread holds it too, so a "stop"
// or "destroy" raised on the family thread itself never frees what the thread reads next.
struct fmutp_thread_ctl {
    std::atomic<uint64_t> thread_id{0};  // non-zero while the family thread runs
    std::atomic<int64_t> running{0};     // 1 while the family thread is to keep going
    utp_cb *instance = nullptr;
};

// Family data, kept in the factory's obj.data from "create" to "destroy" (also after a failed
// "create": "destroy" frees it).
struct fmutp_factory_data {
    media_channel_class *send_class = nullptr;  // none registered yet
    media_channel_class *recv_class = nullptr;
    int64_t video_min_kbps = 0;  // family defaults of the channels' "video.*_kbps" keys
    int64_t video_max_kbps = 0;
    int64_t video_init_kbps = 0;
    uint64_t scramble = 1;       // handed to every tunnel the family opens: scrambled datagrams
    utp_cb *instance = nullptr;  // the utp instance, or null when it could not be made
    char p2pid[33] = {};         // peer id of this process, NUL-terminated
    std::shared_ptr<fmutp_thread_ctl> ctl;
    std::thread thread;
};

// The entry the media module calls for every factory command: "create", "start", "stop",
// "destroy". 0, or non-zero for a failed or unknown command (logged).
int64_t fmutp_factory_entry(media_factory *factory, media_event *event);

// 0, -1 (no family data) or -2 (no ports list, or the instance could not be made: a fixed port
// that cannot be bound, for one).
int64_t fmutp_factory_on_create(media_factory *factory, media_event *event);
// 0, or -1 when the thread cannot be started.
int64_t fmutp_factory_on_start(media_factory *factory);
// Returns once the family thread has ended; raised on that thread, it only asks it to end.
int64_t fmutp_factory_on_stop(media_factory *factory);
int64_t fmutp_factory_on_destroy(media_factory *factory);
void fmutp_thread_factory(media_factory *factory, std::shared_ptr<fmutp_thread_ctl> ctl);

// The family data of a factory of this family, or null.
fmutp_factory_data *fmutp_factory_data_of(media_factory *factory);

// The scramble flag of the process, settled from the two switches on the first call: 0 when
// MLIB_UTP_PLAIN is "1", "yes", "true" or "enable" and MLIB_UTP_SCRAMBLE is "0", "disable",
// "no" or "false" (exact texts), else 1.
uint64_t fmutp__scramble_setting();

// Test hook: null in production. `create` replaces utp_create for the family's instance (it sees
// the description the family built and may change what it hands on, e.g. the ports); `seams` is
// given to the instance.
struct fmutp_test_hooks {
    utp_cb *(*create)(const utp_param *param);
    const utp_seams *seams;
};
void fmutp__set_test_hooks(const fmutp_test_hooks *hooks);
