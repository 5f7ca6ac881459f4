// mdsp: the audio devices of the media half, a microphone (mode 'r') and a speaker (mode 'w'),
// both carried by the platform's one shared voice-processing I/O audio unit.
//
// Each device owns a ring of fixed-size PCM frames under its own lock and counting event: the
// platform's audio thread fills the microphone's ring and drains the speaker's through the unit's
// two callbacks, while callers take captured frames with a blocking read and queue frames for
// playback with a write that gives up when the ring stays full.
//
// The first device configures the unit (stream format, voice processing) for both; a second one
// changes none of its properties. At most one device of each mode is open at a time.
#pragma once
#include <cstdint>

#include "mcore/len_str.h"

struct maud_process;
struct mdsp_au;

// Voice flag bits of a description (in force only when the description names the device).
enum : uint64_t {
    MDSP_VOICE_PROCESSING = 1,  // echo cancellation and the rest of the unit's voice processing
    MDSP_VOICE_DUCK = 2,        // ducking of other audio
    MDSP_VOICE_AGC = 4,         // automatic gain control
};

// Description of a device; copied into the device, where the defaults are applied to the copy.
struct mdsp_desc {
    int64_t dev_id;         // device index; must be 0
    char mod[8];            // 'r' microphone or 'w' speaker, then anything
    int64_t channels;       // default 1 (the only value taken)
    int64_t sample_rate;    // Hz, default 16000
    int64_t sample_bits;    // default 16 (the only value taken)
    int64_t frame_samples;  // samples per frame, default sample_rate / 50
    int64_t frame_counts;   // frames in the ring, default 3; 1 or less becomes 2
    int64_t start_frames;   // speaker: queued frames at which playback starts (cut to frame_counts)
    uint64_t flags;         // MDSP_VOICE_ bits
    len_str name;           // the caller's name of the device (copied)
    len_str debug;          // the caller's debug text (copied, kept with the device)
};

// Device information of a device index.
struct mdsp_device_info {
    char name[8];  // "dsp0"
};

// One frame of a ring.
struct mdsp_frame {
    int64_t capacity;     // bytes
    unsigned char *data;  // into the ring memory
    int64_t offset;       // bytes already taken out
    int64_t tick;         // ms, when the first byte was taken out
    int64_t filled;       // bytes filled
    int64_t time_stamp;   // ms; microphone: when its first byte was captured
};

struct mdsp_device {
    char tag[8];  // "dspd    " while usable, "DSPD    " once destroyed
    mdsp_desc desc;
    mdsp_device_info *info;
    mdsp_au *au;         // the audio-unit side: lock, state, event, ring
    maud_process *proc;  // an attached capture-side processor, destroyed with the device
};

// Opens a device on the shared unit; null on failure (logged).
mdsp_device *mdsp_create(const mdsp_desc *desc);
// Stops (the unit too when no other device runs) and frees the device. 0, or -1.
int64_t mdsp_destroy(mdsp_device *dev);
// Microphone: fills `buf` with `size` captured bytes, waiting up to ten times 100 ms for frames;
// the first read starts the device. *tick (when given) gets the time stamp (ms) of the last frame
// the call finished. 0; -1 bad parameter, start failure or the device went; -2 time-out (the bytes
// copied so far stay in `buf`).
int64_t mdsp_read(mdsp_device *dev, int64_t size, void *buf, int64_t *tick);
// Speaker: queues `len` bytes, waiting up to nine times 100 ms while the ring is full; playback
// starts once `start_frames` frames are queued. `tick` is the caller's time stamp of the data,
// which playback does not use. 0; -1 bad parameter, start failure or the device went; -2 the ring
// stayed full (the rest of the data is dropped).
int64_t mdsp_write(mdsp_device *dev, int64_t len, const void *data, int64_t tick);
