// The rtdp channel family: the peer tunnel joined to the media graph. Its factory ("frtdp.a")
// registers the classes "rtdp_send" and "rtdp_recv", makes the one tunnel instance of the process
// from the module's settings and runs the family thread that drives it.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "mmedia/media_channel.h"
#include "mp2pex/p2pex.h"

// What the family thread shares with "start" and "stop". The thread holds it too, so a "stop"
// or "destroy" raised on the family thread itself never frees what the thread reads next.
struct frtdp_thread_ctl {
    std::atomic<uint64_t> thread_id{0};  // non-zero while the family thread runs
    std::atomic<int64_t> running{0};     // 1 while the family thread is to keep going
    p2pex_cb *p2pex = nullptr;
};

// Family data, kept in the factory's obj.data from "create" to "destroy".
struct frtdp_factory_data {
    media_channel_class *send_class;  // registered first
    media_channel_class *recv_class;
    int64_t video_min_kbps;
    int64_t video_max_kbps;
    p2pex_cb *p2pex;  // the tunnel instance, or null when it could not be made
    char p2pid[33];   // peer id of this process, NUL-terminated
    std::shared_ptr<frtdp_thread_ctl> ctl;
    std::thread thread;
};

// The entry the media module calls for every factory command: "create", "start", "stop",
// "destroy". 0, or non-zero for a failed or unknown command (logged).
int64_t frtdp_factory_entry(media_factory *factory, media_event *event);

int64_t frtdp_factory_on_create(media_factory *factory, media_event *event);
int64_t frtdp_factory_on_register(media_factory *factory, media_event *event);
int64_t frtdp_factory_on_start(media_factory *factory);
int64_t frtdp_factory_on_stop(media_factory *factory, media_event *event);
int64_t frtdp_factory_on_destroy(media_factory *factory, media_event *event);
void frtdp_thread_factory(media_factory *factory, std::shared_ptr<frtdp_thread_ctl> ctl);

// The family data of a factory of this family, or null.
frtdp_factory_data *frtdp_factory_data_of(media_factory *factory);

// Channel callbacks of the two classes.
int64_t rtdp_send_channel_on_event(media_channel *channel, media_event *event);
int64_t rtdp_send_channel_on_write(media_channel *channel, media_istream *istream, media_sample *sample,
                                   media_event *event);
int64_t rtdp_recv_channel_on_event(media_channel *channel, media_event *event);
// The events the two handlers dispatch: "create", "destroy", "link" and "ctrl" of each class.
int64_t rtdp_recv_channel_on_create(media_channel *channel, media_event *event);
int64_t rtdp_recv_channel_on_destroy(media_channel *channel, media_event *event);
int64_t rtdp_recv_channel_on_link(media_channel *channel, media_event *event);
int64_t rtdp_recv_channel_on_ctrl(media_channel *channel, media_event *event);
int64_t rtdp_send_channel_on_destroy(media_channel *channel, media_event *event);
int64_t rtdp_send_channel_on_link(media_channel *channel, media_event *event);
int64_t rtdp_send_channel_on_ctrl(media_channel *channel, media_event *event);
// The status text of the tunnel that carries the first stream of an rtdp_send channel (its
// "p2pex.get_status" control): `*size` is the buffer size on entry and the text length on return.
// 0, or -1 (no connected stream link, or not such a channel; the buffer is left as it was).
int64_t frtdp_send_channel_get_status(media_channel *channel, char *buf, uint64_t *size);

// The incoming-link handler installed on the tunnel instance.
void frtdp_link_on_create(void *factory, p2pex_link_cb *link, const void *data, uint64_t len);

// Test hook: null in production. `create` replaces p2pex_create for the family's tunnel instance
// (it sees the description the family built and may change what it hands on, e.g. the ports);
// `seams` is given to the instance.
struct frtdp_test_hooks {
    p2pex_cb *(*create)(const p2pex_param *param);
    const p2pex_seams *seams;
};
void frtdp__set_test_hooks(const frtdp_test_hooks *hooks);
