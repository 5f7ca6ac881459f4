// The RTSP channel family: the RTSP module joined to the media graph. Its factory ("frtsp.a")
// makes the module from the media module's settings, runs the family thread that drives it and
// registers four classes: "rtsp_client_play" and "rtsp_server_record" turn what a session
// receives into samples, "rtsp_server_play" and "rtsp_client_record" turn samples into RTP.
//
// Sessions and their channels. A session record of the module is never freed while the module
// lives, but once a session has closed its record serves the next session the module opens. So
// that no thread ever hands the module the record of a closed session:
// - a session's ref is the id of its binding in the registry of live handles (kind
//   frtsp_handle_session, holding the channel), never the channel's address: a callback looks the
//   binding up and finds the channel held, or nothing;
// - the binding is dropped exactly once, by whichever side ends first: the session's close
//   callback, or the channel's "destroy", which then destroys the session;
// - a thread that calls the module with a session of its channel (from a channel handler, the
//   channel's lock released) does so under the family's gate, shared, and only while the binding
//   is live; the binding is dropped under the gate held alone, so a session that closes on its own
//   account (whose record may serve another session once its close callback returned) is never
//   used after its close.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "mmedia/media_channel.h"
#include "mmedia/media_handle.h"
#include "mrtsp/rtsp_session.h"

// Registry kinds of the family: the session a server channel is being made for (the channel
// parameter "rtsp.session" names it), and a session bound to its channel (the session's ref).
inline constexpr uint64_t frtsp_handle_open = media_handle_kind("rtsp", 1);
inline constexpr uint64_t frtsp_handle_session = media_handle_kind("rtsp", 2);
// A channel whose session closed while the channel was being made: ended by the family thread
// once its creation is over (holding the channel).
inline constexpr uint64_t frtsp_handle_late_close = media_handle_kind("rtsp", 3);

// Class slots of the family data, in registration order.
enum : int {
    frtsp_class_client_play = 0,
    frtsp_class_server_play = 1,
    frtsp_class_client_record = 2,
    frtsp_class_server_record = 3,
    frtsp_class_counts = 4,
};

// What the family thread shares with the factory and the channels. The thread holds it too, so a
// "stop" or "destroy" raised on the family thread itself never frees what the thread reads next.
struct frtsp_shared {
    rtsp_mod *module = nullptr;
    std::atomic<int64_t> running{0};
    std::atomic<int64_t> thread{0};                  // the family thread's id, 0 when none runs
    std::atomic<bool> destroy_module_at_end{false};  // "destroy" raised on the family thread
    std::shared_mutex gate;                          // see above
    // Ids (frtsp_handle_late_close) of channels for the family thread to end after its next wait.
    std::mutex late_lock;
    std::vector<uint64_t> late_closes;
    ~frtsp_shared() {
        for (const uint64_t id : late_closes) media_handle_drop(id);
    }
};

// On the family thread after each wait: ends the channels whose session closed during their
// creation.
void frtsp_run_late_closes(frtsp_shared *shared);

// Family data (the factory's data word) from "create" to "destroy".
struct frtsp_factory_data {
    media_channel_class *classes[frtsp_class_counts];
    rtsp_mod *module;
    std::shared_ptr<frtsp_shared> shared;
    // The creation parameters of the module as read from the settings.
    rtsp_mod_params params;
};

// The entry the media module calls for "create", "start", "stop" and "destroy". 0, the failing
// step's negative result, or the address of the text "unknown command" (an event it does not
// know) or "invalid param" (no factory, event or event type): any non-zero result is a failure.
int64_t frtsp_factory_entry(media_factory *factory, media_event *event);

int64_t frtsp_factory_on_create(media_factory *factory, media_event *event);
int64_t frtsp_factory_on_register(media_factory *factory, media_event *event);
int64_t frtsp_factory_on_start(media_factory *factory);
int64_t frtsp_factory_on_stop(media_factory *factory);
int64_t frtsp_factory_on_destroy(media_factory *factory);
// The family thread (its argument: a std::shared_ptr<frtsp_shared> it owns).
void *frtsp_thread_factory(void *arg);

// The family data of a factory of this family, or of the factory of a channel's class; null when
// there is none.
frtsp_factory_data *frtsp_factory_data_of(media_factory *factory);
frtsp_factory_data *frtsp_factory_data_of_channel(const media_channel *channel);

// ---- class callbacks (one source each) ---------------------------------------------------------

int64_t rtsp_client_play_channel_on_event(media_channel *channel, media_event *event);
int64_t rtsp_server_play_channel_on_event(media_channel *channel, media_event *event);
int64_t rtsp_client_record_channel_on_event(media_channel *channel, media_event *event);
int64_t rtsp_server_record_channel_on_event(media_channel *channel, media_event *event);

int64_t rtsp_client_play_channel_on_create(media_channel *channel, media_event *event);
int64_t rtsp_server_play_channel_on_create(media_channel *channel, media_event *event);
int64_t rtsp_client_record_channel_on_create(media_channel *channel, media_event *event);
int64_t rtsp_server_record_channel_on_create(media_channel *channel, media_event *event);

// ---- module callbacks (frtsp_utils) -------------------------------------------------------------

int rtsp_server_play_on_req(rtsp_session *session, len_str path);
int rtsp_server_record_on_req(rtsp_session *session, len_str path);
int frtsp_conn_on_close(rtsp_session *session, len_str url);
int frtsp_conn_on_ctrl(rtsp_session *session, const rtsp_ctrl *ctrl);
int frtsp_conn_on_media_data(rtsp_session *session, const uint8_t *data, uint64_t len, uint64_t timestamp_ms,
                             len_str format);
