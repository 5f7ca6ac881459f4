// The mutp channel family: the utp tunnel joined to the media graph. Its factory ("fmutp.a")
// makes the one utp instance of the process from the module's settings and runs the family thread
// that drives it, and registers the channel classes "mutp_send" and "mutp_recv" (send first).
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
    media_channel_class *send_class = nullptr;  // registered first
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
// Registers the two classes in table order: 0, or -1 (a class made before stays registered).
int64_t fmutp_factory_on_register(media_factory *factory, media_event *event);
// 0, or -1 when the thread cannot be started.
int64_t fmutp_factory_on_start(media_factory *factory);
// Returns once the family thread has ended; raised on that thread, it only asks it to end.
int64_t fmutp_factory_on_stop(media_factory *factory);
int64_t fmutp_factory_on_destroy(media_factory *factory);
void fmutp_thread_factory(media_factory *factory, std::shared_ptr<fmutp_thread_ctl> ctl);

// The family data of a factory of this family, or null.
fmutp_factory_data *fmutp_factory_data_of(media_factory *factory);

// Channel callbacks of the two classes.
int64_t mutp_send_channel_on_event(media_channel *channel, media_event *event);
int64_t mutp_send_channel_on_write(media_channel *channel, media_istream *istream, media_sample *sample,
                                   media_event *event);
int64_t mutp_recv_channel_on_event(media_channel *channel, media_event *event);
// The events the two handlers dispatch: "create", "destroy", "link" and "ctrl" of each class.
int64_t mutp_recv_channel_on_create(media_channel *channel, media_event *event);
int64_t mutp_recv_channel_on_destroy(media_channel *channel, media_event *event);
int64_t mutp_recv_channel_on_link(media_channel *channel, media_event *event);
int64_t mutp_recv_channel_on_ctrl(media_channel *channel, media_event *event);
int64_t mutp_send_channel_on_destroy(media_channel *channel, media_event *event);
int64_t mutp_send_channel_on_link(media_channel *channel, media_event *event);
int64_t mutp_send_channel_on_ctrl(media_channel *channel, media_event *event);
// The status text of the tunnel that carries the first stream of a mutp_send channel (its
// "p2pex.get_status" control): `*size` is the buffer size on entry and the text length on return.
// 0, or -1 (no connected stream link, or not such a channel; the buffer is left as it was).
int64_t fmutp_send_channel_get_status(media_channel *channel, char *buf, uint64_t *size);

// The incoming-link handler installed on the utp instance: "channel" and "istream" connect texts.
void fmutp_link_on_create(void *factory, link_cb *link, const void *data, uint64_t len);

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
