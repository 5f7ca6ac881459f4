// Test kit of the media graph, linked by tests and benchmarks only: channel families whose
// handlers record every call they get (with the thread and the media locks it held), a module
// handler that records and can refuse, and registration-only stand-ins of the codec families'
// transform classes for the type search.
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
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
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
    std::string who;      // factory short name (entries) or class name
    std::string type;
    std::string sub;
    int64_t target_kind = -1;
    int64_t source_kind = -1;
    std::thread::id thread;
    std::vector<media_lock_held> held;  // media locks the thread held during the call
    const media_lock *event_lock = nullptr;
    const media_params *params = nullptr;  // the event's list
    uint64_t lockcounts = 0;               // of the event's lock during the call
};

// Forgets the recorded calls and resets the switches.
void reset();
std::vector<call> calls();
// Calls of one handler kind (and one factory or class when `who` is given), in order.
std::vector<call> calls_of(const std::string &handler, const std::string &who = "");
// "type" or "type.sub" of each call of `calls_of(handler, who)`.
std::vector<std::string> events_of(const std::string &handler, const std::string &who = "");
// The call ran holding exactly the channel lock its event carried, and nothing else.
bool under_own_lock_only(const call &c);
// The call ran holding no media lock at all.
bool under_no_lock(const call &c);

// Behaviour switches (read by the handlers on any thread).
struct switches {
    std::mutex m;
    std::string entry_fail;                 // event type on which testkit_factory_entry returns -1
    bool module_refuse_link_check = false;  // testkit_module_on_event refuses "link"."check"
};
switches &config();
void set_entry_fail(const std::string &type);
void set_module_refuse_link_check(bool on);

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

}  // namespace testkit
