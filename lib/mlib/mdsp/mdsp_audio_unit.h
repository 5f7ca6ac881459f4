// The audio-unit side of mdsp: the device record's lock, state and ring, the shared unit context
// and the unit's two callbacks.
//
// Lock order: the context lock before a device lock. A thread that holds a device lock never
// waits for the context lock and never calls the unit (it lets its device lock go first), so the
// unit can be started and stopped (which waits for a callback in progress) under the context lock
// while the callbacks take device locks.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "mdsp/mdsp.h"
#include "platform/audio/voice_unit.h"

struct mevent_obj;

enum : int64_t {
    MDSP_STATE_NEW = 0,
    MDSP_STATE_OPENED = 1,
    MDSP_STATE_RUNNING = 2,
    MDSP_STATE_CLOSING = 3,
};

struct mdsp_au {
    std::mutex lock;
    std::atomic<int64_t> state{MDSP_STATE_NEW};  // changed under `lock`; read anywhere
    mevent_obj *event = nullptr;
    int64_t frame_counts = 0;
    mdsp_frame *frames = nullptr;
    int64_t read_idx = 0, write_idx = 0;
    // Microphone: free frames that capture may still fill; speaker: frames queued and complete.
    int64_t counter = 0;
    int64_t completed = 0;  // frames completed by the audio thread
    bool have_h0 = false;
    int64_t h0 = 0;  // host-time sum of the first frame ever captured
    int64_t start_tick = 0;
    unsigned char *ring = nullptr;
    au_stream_format fmt{};
    int64_t users = 0;  // reads and writes inside the device; destroy frees it at 0
    // Speaker: the last render ran out of queued sound. The "fill zero" warning is told when the
    // sound runs out, not again for every period until it comes back (a muted or ended stream).
    bool starved = false;
};

mdsp_device_info *mdsp__info_query(int64_t dev_index);
// Registers the device with the shared unit, making and configuring the unit for the first
// device. 0; -1 (mode already open, no memory), -3 (no unit), -4 (a property), -5 (initialise).
int64_t mdsp__create(mdsp_device *dev);
// Starts the unit unless it runs and marks the device running. `lk` holds the device lock; it is
// let go and taken again inside. 0 or -1 (also when the device began closing meanwhile).
int64_t mdsp__start(mdsp_device *dev, std::unique_lock<std::mutex> &lk);
// Waits (at most 500 ms) for the audio thread to acknowledge the close, then stops the unit when
// the other device is not running. `lk` holds the device lock (let go and taken again). 0 or the
// unit's error.
int64_t mdsp__stop(mdsp_device *dev, std::unique_lock<std::mutex> &lk);
// Removes the device from the context (waiting for a callback that still uses it), stops the unit
// when no running device is left, and uninitialises and disposes it when no device is left. The
// device lock is not held.
void mdsp__close(mdsp_device *dev);
au_status mdsp__on_in(void *ref, uint32_t *flags, const au_time_stamp *time_stamp, uint32_t bus,
                      uint32_t frames, au_buffer_list *data);
au_status mdsp__on_out(void *ref, uint32_t *flags, const au_time_stamp *time_stamp, uint32_t bus,
                       uint32_t frames, au_buffer_list *data);

// What tests look at: the shared context.
struct mdsp__context_view {
    bool unit;        // a unit exists
    bool configured;  // initialised
    bool started;
    mdsp_device *mic, *spk;
    uint64_t capture_bytes;  // the capture buffer of the input callback
};
mdsp__context_view mdsp__context();
