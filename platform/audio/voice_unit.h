// voice_unit: the phone platform's voice-processing I/O audio unit, on this machine.
//
// One component (type 'auou', subtype 'vpio', maker 'appl') whose instances carry the
// microphone on bus 1 and the speaker on bus 0. The owner sets properties by id, scope and bus,
// initialises and starts the unit; the unit then calls, once per period of the sound device, the
// input callback (captured samples are ready: fetch them with au_unit_render on bus 1) and then
// the render callback (fill the buffer list with samples to play).
//
// Backends, chosen by the environment variable "MLIB_AUDIO_BACKEND" and logged once:
//   "alsa" (default)  one full-duplex thread on the ALSA device named by "MLIB_AUDIO_DEVICE"
//                     (default "default"), periods of 256 frames at the unit's stream format;
//                     paced by the device, or by the clock where the device does not pace (the
//                     ALSA null and file plugins). A device that cannot be opened falls back to
//                     "null".
//   "null"            a clock thread: silence captured, output dropped.
//   "virtual"         no thread: tests step the callbacks (voice_unit_virtual.h).
//
// With voice processing on (bypass 0) the unit cancels the echo of its own output in what it
// captures and, with the AGC property, controls the gain, through a capture-side processor of its
// own. With bypass 1 it only moves samples. Ducking of other audio is logged only.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

typedef int32_t au_status;  // 0, or one of the AU_ERR_ codes

enum : au_status {
    AU_ERR_PARAM = -50,                // bad argument
    AU_ERR_INVALID_PROPERTY = -10879,  // unknown property, scope or bus
    AU_ERR_INVALID_VALUE = -10851,     // value of the wrong size or out of range
    AU_ERR_UNINITIALIZED = -10867,     // the unit is not initialised
    AU_ERR_INITIALIZED = -10849,       // the property cannot change while initialised
    AU_ERR_FORMAT = -10868,            // stream formats the backend cannot run
    AU_ERR_TOO_MANY_FRAMES = -10874,   // more frames than the buffer holds or the period announced
    AU_ERR_NO_CONNECTION = -10876,     // bus without I/O, or rendering outside a period
    AU_ERR_FAILED_INITIALIZATION = -10875,
};

// Four-character codes as numbers ('auou' and so on).
constexpr uint32_t au_fourcc(const char (&c)[5]) {
    return uint32_t(uint8_t(c[0])) << 24 | uint32_t(uint8_t(c[1])) << 16 | uint32_t(uint8_t(c[2])) << 8 |
           uint32_t(uint8_t(c[3]));
}

enum : uint32_t {
    AU_SCOPE_GLOBAL = 0,
    AU_SCOPE_INPUT = 1,
    AU_SCOPE_OUTPUT = 2,
};

// Property ids.
enum : uint32_t {
    AU_PROP_STREAM_FORMAT = 8,               // au_stream_format; output scope of bus 1, input scope of bus 0
    AU_PROP_MAX_FRAMES_PER_SLICE = 14,       // uint32_t, read only: the most frames one callback asks for
    AU_PROP_SET_RENDER_CALLBACK = 23,        // au_callback, global scope, bus 0
    AU_PROP_ENABLE_IO = 2003,                // uint32_t; input scope bus 1, output scope bus 0
    AU_PROP_SET_INPUT_CALLBACK = 2005,       // au_callback, global scope, bus 1
    AU_PROP_BYPASS_VOICE_PROCESSING = 2100,  // uint32_t, global scope
    AU_PROP_VOICE_PROCESSING_AGC = 2101,     // uint32_t, global scope
    AU_PROP_DUCK_NON_VOICE_AUDIO = 2102,     // uint32_t, global scope
};

constexpr uint32_t AU_FORMAT_LPCM = au_fourcc("lpcm");
enum : uint32_t {
    AU_FORMAT_FLAG_SIGNED_INTEGER = 4,
    AU_FORMAT_FLAG_PACKED = 8,
};

struct au_component_desc {
    uint32_t type, subtype, manufacturer, flags, mask;
};

struct au_stream_format {
    double sample_rate;
    uint32_t format_id;  // AU_FORMAT_LPCM
    uint32_t format_flags;
    uint32_t bytes_per_packet;
    uint32_t frames_per_packet;
    uint32_t bytes_per_frame;
    uint32_t channels;
    uint32_t bits_per_channel;
    uint32_t reserved;
};

struct au_time_stamp {
    uint64_t host_time;  // nanoseconds on the monotonic clock (virtual: what the test gives)
    double sample_time;  // frames since the unit started
};

struct au_buffer {
    uint32_t channels;
    uint32_t bytes;  // capacity on the way in, bytes delivered on the way out
    void *data;
};

struct au_buffer_list {
    uint32_t count;
    au_buffer buffers[1];
};

typedef au_status (*au_render_fn)(void *ref, uint32_t *flags, const au_time_stamp *time_stamp, uint32_t bus,
                                  uint32_t frames, au_buffer_list *data);

struct au_callback {
    au_render_fn proc;
    void *ref;
};

struct au_component;
struct au_unit;

// The component matching `desc` after `after` (null: the first); null when there is none. The
// first call of the process chooses the backend and logs it.
au_component *au_component_find_next(au_component *after, const au_component_desc *desc);
au_status au_component_instance_new(au_component *component, au_unit **out);
au_status au_unit_set_property(au_unit *unit, uint32_t id, uint32_t scope, uint32_t bus, const void *data,
                               uint32_t size);
au_status au_unit_get_property(au_unit *unit, uint32_t id, uint32_t scope, uint32_t bus, void *data,
                               uint32_t *size);
au_status au_unit_initialize(au_unit *unit);
au_status au_output_unit_start(au_unit *unit);
// Ends the periods; waits for a callback in progress, so never call it from a callback.
au_status au_output_unit_stop(au_unit *unit);
// Inside the input callback: copies the period's captured samples of bus 1 into the first buffer.
au_status au_unit_render(au_unit *unit, uint32_t *flags, const au_time_stamp *time_stamp, uint32_t bus,
                         uint32_t frames, au_buffer_list *data);
au_status au_unit_uninitialize(au_unit *unit);
au_status au_component_instance_dispose(au_unit *unit);

// The backend of this process ("alsa", "null" or "virtual"), chosen (and logged) on first use.
const char *au_backend_name();
// The sample rate (Hz) at which the started unit's backend opened its sound device (the ALSA
// device, the clock's or the virtual device's periods); 0 while no unit runs.
double au_device_sample_rate();
// Replaces the backend (no unit may exist); the name is logged. 0, or -1 for an unknown name or
// while units exist.
int au_backend_set(const char *name);

// ---- what tests look at ----------------------------------------------------------------------

// One call of au_unit_set_property, as it came.
struct au_property_call {
    uint32_t id, scope, bus;
    au_status result;
    uint32_t value;           // for uint32_t properties
    au_stream_format format;  // for AU_PROP_STREAM_FORMAT
    au_callback callback;     // for the two callback properties
};

// Unit operations, for the recorded sequence and for injected failures.
enum class au_op {
    find,
    instance_new,
    set_property,
    initialize,
    start,
    stop,
    render,
    uninitialize,
    dispose,
};

// Every property call and unit operation since the last au_debug_reset (operations as their
// names: "find", "new", "set_property", "initialize", "start", "stop", "uninitialize",
// "dispose"; renders are not recorded).
std::vector<au_property_call> au_debug_property_calls();
std::vector<std::string> au_debug_ops();
void au_debug_reset();
// The next call of `op` (for set_property: with property `id`; 0 any) fails with `status`
// (for find: returns null).
void au_debug_fail(au_op op, uint32_t id, au_status status);
// Units that exist (made and not disposed).
int au_debug_units();
