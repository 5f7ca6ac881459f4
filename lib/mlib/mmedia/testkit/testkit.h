// Test kit of the media graph, linked by tests and benchmarks only: channel families whose
// handlers record every call they get (with the thread and the media locks it held), a module
// handler that records and can refuse, sources and sinks of samples, and registration-only
// stand-ins of the codec families' transform classes for the type search.
//
// Families (factory entries):
// - testkit_factory_entry registers, in this order:
//     t_src            out "pack:video/h264/nal,video/yuv/420p,audio/aac/adts,audio/pcm", no write handler
//     t_sink           in "pack:video/*,audio/*"
//     t_xform_v        "pack:video/h264/nal" to "pack:video/yuv/420p"
//     t_xform_a        "pack:audio/aac/adts" to "pack:audio/pcm"
//     t_refuse_create  in "pack:video/*,audio/*"; its handler fails a channel's "create"
//     t_refuse_link    in "pack:video/*,audio/*"; its handler refuses "link"."check"
// - testkit_codec_entry registers the transform classes of the codec family named by the
//   factory's short name ("h264", "faacx", "fflv", "fnellymoser") with their exact names and
//   type lists; install_codec_standins creates the four factories in the engine's order.
//
// Behaviour of the testkit_factory_entry classes, configured per channel by its parameters:
//   "t.flags"        or-ed into the channel's flags by its "create" (bits 0 to 2 for the graph)
//   "t.label"        name of the channel in the records (default: the class name)
//   "t.destroy_on"   "type" or "type.sub" of an event on which the class handler destroys its
//                    own channel (passing its event), as "link.linked"
//   "t.ctrl_result"  result of the class handler for "ctrl" events (default 0)
//   "t.sleep_ms", "t.result", "t.destroy_at" (write handlers): sleep in each delivery, the
//                    handler's result, destroy the own channel at the n-th sample
// t_src opens an output stream on the "ctrl" "open" with the params "major", "minor" and "fmt"
// (hexadecimal format record; "fmt.capacity" optional), answering "ostream" (the stream's
// address as a number) in the same list; on the "ctrl" "nest" it calls media_channel_ctrl
// "inner" on its own channel with its event and answers "nest.result" and "nest.lockcounts".
// t_xform_v turns each H.264 sample into a w×h×3/2 yuv/420p sample, w and h from the sample's
// video_h264_fmt; it opens its output stream at its first sample and gives it a new format
// (media_ostream_set_format) when the size changes.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "mmedia/media_channel.h"
#include "mmedia/media_lock_check.h"

int64_t testkit_factory_entry(media_factory *factory, media_event *event);
int64_t testkit_codec_entry(media_factory *factory, media_event *event);
int64_t testkit_module_on_event(media_channel *channel, media_event *event);

namespace testkit {

// One handler call.
struct call {
    std::string handler;  // "entry", "module", "event" (class event handler), "write"
    std::string who;      // factory short name (entries), class name or "t.label"
    std::string type;
    std::string sub;
    int64_t target_kind = -1;
    int64_t source_kind = -1;
    const void *channel = nullptr;  // the channel the handler ran for (null for entries)
    const void *target = nullptr;
    const void *source = nullptr;
    std::thread::id thread;
    std::vector<media_lock_held> held;  // media locks the thread held during the call
    const media_lock *event_lock = nullptr;
    const media_params *params = nullptr;  // the event's list
    uint64_t lockcounts = 0;               // of the event's lock during the call
};

// One sample delivered to a write handler of the kit.
struct delivery {
    std::string who;  // class name or "t.label"
    const media_channel *channel = nullptr;
    // Which channel of the kit's it was, counted from 1 in the order they were made: unlike the
    // address (which a later channel may get again), it tells every channel apart, also after its
    // "destroy" event.
    uint64_t channel_serial = 0;
    const media_istream *istream = nullptr;
    const media_ostream *ostream = nullptr;  // the event's source
    const media_sample *sample = nullptr;
    const media_type *type = nullptr;
    std::string format;  // copy of the type's format record
    int64_t time_stamp = 0;
    uint64_t sample_id = 0;
    uint64_t write_serial = 0;
    uint64_t size = 0;
    uint64_t flags = 0;
    const void *payload = nullptr;
    std::thread::id thread;
    uint64_t tick = 0;  // the graph's tick (media__tick_ms) at the delivery
    std::vector<media_lock_held> held;
    const media_lock *event_lock = nullptr;
};

// Forgets the recorded calls and deliveries, the serials of the channels already destroyed, and
// resets the switches. Live channels keep their serials; later channels get higher ones.
void reset();
std::vector<call> calls();
// Calls of one handler kind (and one factory, class or label when `who` is given), in order.
std::vector<call> calls_of(const std::string &handler, const std::string &who = "");
// "type" or "type.sub" of each call of `calls_of(handler, who)`.
std::vector<std::string> events_of(const std::string &handler, const std::string &who = "");
// Deliveries (to one class or label when given), in order.
std::vector<delivery> deliveries(const std::string &who = "");
// The call ran holding exactly the channel lock its event carried, and nothing else.
bool under_own_lock_only(const call &c);
bool under_own_lock_only(const delivery &d);
// The call ran holding no media lock at all.
bool under_no_lock(const call &c);

// Behaviour switches (read by the handlers on any thread).
struct switches {
    std::mutex m;
    std::string entry_fail;                 // event type on which testkit_factory_entry returns -1
    bool module_refuse_link_check = false;  // testkit_module_on_event refuses "link"."check"
    struct refusal {
        std::string who;  // "module" or a class name
        std::string event;
        int64_t target_kind;
    };
    std::vector<refusal> refusals;
    std::string module_destroy_on;  // event on which the module handler destroys the channel
};
switches &config();
void set_entry_fail(const std::string &type);
void set_module_refuse_link_check(bool on);
// The handler `who` ("module" or a class name) answers -1 to the event "type.sub" (or "type")
// aimed at an object of `target_kind` (-1: any).
void refuse(const std::string &who, const std::string &event, int64_t target_kind = -1);
// testkit_module_on_event destroys the channel (passing its event) on the event "type.sub".
void set_module_destroy_on(const std::string &event);

// Live counts of every kind.
struct kind_counts {
    uint64_t live[media_kind_counts];
    bool operator==(const kind_counts &o) const;
};
kind_counts live_counts();
std::string to_string(const kind_counts &k);

// Creates the codec families "h264.a", "faacx.a", "fflv.a" and "fnellymoser.a" in this order
// with testkit_codec_entry. 0, or -1 when one of them failed.
int64_t install_codec_standins(media_module *module, media_event *ctx_event = nullptr);

// A channel of the module's class `cls` with the parameters of `params` (text form); null on
// failure.
media_channel *channel_create(media_module *module, const char *cls, const std::string &params = "",
                              media_event *ctx_event = nullptr);

// Opens an output stream of a t_src channel; null on failure.
media_ostream *src_open(media_channel *src, const char *major, const char *minor, const void *fmt = nullptr,
                        uint64_t fmt_len = 0, const std::string &params = "");

// One sample written by a t_src channel from the calling thread (through media_channel_call).
struct write_spec {
    media_ostream *ostream = nullptr;
    int64_t time_stamp = 0;
    uint64_t sample_id = 0;
    uint64_t flags = 0;  // bits 0 and 1, or-ed into the sample's flags
    uint64_t size = 16;
    const void *payload = nullptr;  // `size` bytes, or null for a pattern
    // Filled by the write:
    const media_sample *sample = nullptr;
    const void *payload_address = nullptr;
    const media_type *type = nullptr;
    uint64_t flags_written = 0;  // the sample's flags when it was written
    int64_t result = 0;
};
int64_t src_write(media_channel *src, write_spec &spec, media_event *ctx_event = nullptr);
// media_ostream_set_format on a stream of the channel, from inside the channel.
int64_t src_set_format(media_channel *src, media_ostream *ostream, const void *fmt, uint64_t len,
                       media_event *ctx_event = nullptr);

// Runs `fn(channel, event)` under the channel's lock (media_channel_call); its result.
template <class F>
int64_t inside(media_channel *c, F &&fn) {
    return media_channel_call(
        c,
        [](media_channel *ch, void *p, media_event *ev) -> int64_t {
            return (*static_cast<std::remove_reference_t<F> *>(p))(ch, ev);
        },
        &fn, nullptr);
}

}  // namespace testkit
