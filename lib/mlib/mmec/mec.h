// The engine (`mec`): the small interface through which the app's media view drives the media
// graph. This header holds the records both sides read and write: the creation descriptor, the
// engine handle, events and answers, media packs and their format.
//
// Every field of an engine and of its chls is read and changed under the engine lock E
// (mec_internal.h). Event records handed to the app live only during the callback; a pack type
// filled by the engine for a callback, and the pointers in it, are valid only during that callback.
#pragma once
#include <cstddef>
#include <cstdint>

#include "mcanvas/mcanvas.h"
#include "mcore/len_str.h"

struct json_object;
struct aud_mixer_obj;
struct mec_module;
struct mec_chl;
struct mec_obj;
struct mec_engine_params;

// ---------------------------------------------------------------------------------------------
// Events and answers

// An engine event handed to the app, or the answer of a control call. The app reads it in place.
struct mec_event {
    char tag[8];     // "mevt    "
    len_str type;    // "notify", "link", "ctrl", "close" for events, "result" for answers
    int64_t status;  // 0 or a negative answer code
    len_str code;    // the answer code, or the event's detail
    struct {
        int64_t id;  // 0 when no chl is concerned
        len_str type;
        len_str url;
    } chl;
    json_object *params;  // or null
};

// ---------------------------------------------------------------------------------------------
// Media packs

// One plane of a raw picture in a pack's data; planes lie one after another in plane order.
struct mec_pack_plane {
    int64_t stride;  // bytes per line; negative for a plane stored bottom-up
    uint64_t size;   // bytes
    uint64_t lines;
};

// An AAC decoder configuration list (one entry): words 8 to 10 of an AAC pack type.
struct mec_pack_aac_config {
    uint64_t counts;  // 1
    len_str config;   // AudioSpecificConfig
};

// The H.264 parameter-set list: words 25 to 29 of an H.264 pack type.
struct mec_pack_h264_sets {
    uint64_t counts;  // 2
    len_str sps;
    len_str pps;
};

// The format of a pack: 34 words of 64 bits, allocated zeroed by the app. The view of the words
// depends on the kind of pack:
//   audio:        channels (5), sample rate (6), sample bits (7)
//   raw video:    rotation (5), width (6), height (7), canvas layout (8-11), planes (12-33)
//   encoded H.264: width (6), height (7), parameter sets (25-29)
//   encoded AAC:  channels 1 (5), sample rate (6), 12 (7), decoder configuration (8-10)
// Word 0 is the generation of a canvas pack (raised whenever the canvas buffer changes) or the
// stream type's user word for encoded packs.
struct mec_pack_type {
    uint64_t generation;  // 0
    len_str major;        // 1-2: "audio", "video"
    len_str minor;        // 3-4: "pcm", "aac...", "h264...", "yuv/420p", "bgr/24", ...
    union {               // 5
        uint64_t channels;
        int64_t rotation;
    };
    union {  // 6
        uint64_t sample_rate;
        uint64_t width;
    };
    union {  // 7
        uint64_t sample_bits;
        uint64_t height;
    };
    union {  // 8-11
        uint64_t layout[4];
        mec_pack_aac_config aac;
    };
    uint64_t plane_counts;  // 12, at most 7
    union {                 // 13-33
        mec_pack_plane planes[7];
        struct {
            uint64_t reserved[12];    // 13-24
            mec_pack_h264_sets sets;  // 25-29
        } h264;
    };
};

// The media view reads these words by index.
static_assert(sizeof(mec_pack_type) == 34 * 8);
static_assert(offsetof(mec_pack_type, generation) == 0 * 8);
static_assert(offsetof(mec_pack_type, major) == 1 * 8 && offsetof(mec_pack_type, minor) == 3 * 8);
static_assert(offsetof(mec_pack_type, channels) == 5 * 8 && offsetof(mec_pack_type, width) == 6 * 8 &&
              offsetof(mec_pack_type, height) == 7 * 8);
static_assert(offsetof(mec_pack_type, layout) == 8 * 8 && offsetof(mec_pack_type, aac.counts) == 8 * 8 &&
              offsetof(mec_pack_type, aac.config) == 9 * 8);
static_assert(offsetof(mec_pack_type, plane_counts) == 12 * 8 && offsetof(mec_pack_type, planes) == 13 * 8);
static_assert(offsetof(mec_pack_type, h264.sets.counts) == 25 * 8 &&
              offsetof(mec_pack_type, h264.sets.sps) == 26 * 8 &&
              offsetof(mec_pack_type, h264.sets.pps) == 28 * 8);

// One media pack in either direction.
struct mec_pack {
    int64_t chl_id;  // the chl written to, or the chl the pack comes from (0: canvas, audio)
    mec_pack_type *type;
    uint64_t time_stamp;  // ms
    uint64_t sample_id;
    uint64_t data_len;
    void *data;
    uint64_t flags;  // bit 0 key frame; encoded packs carry the sample's bits 0 and 1
};

// ---------------------------------------------------------------------------------------------
// Creation descriptor and engine handle

typedef int64_t (*mec_on_event_fn)(mec_obj *engine, mec_event *event, void *ref);
typedef int64_t (*mec_on_pack_fn)(mec_obj *engine, mec_pack *pack, void *ref);

// The first argument of engine creation.
struct mec_create_desc {
    mec_on_event_fn on_event;
    mec_on_pack_fn on_pack;
    void *ref;     // handed back to both callbacks
    len_str desc;  // the engine description text (relaxed JSON)
};

// An engine name: "display.%ld" of its id.
struct mec_name {
    uint64_t len;
    char text[32];  // at most 31 characters and a NUL
};

// The engine handle.
struct mec_obj {
    char tag[8];  // "meco    ", "MECO    " once destruction starts
    mec_module *module;
    mec_obj *prev;  // the module's ring of engines, creation order
    mec_obj *next;
    uint64_t id;  // the module's engine counter, first engine 1
    mec_name name;
    mec_on_event_fn on_event;
    mec_on_pack_fn on_pack;
    void *ref;
    len_str charset;
    len_str url;  // names the engine in log lines
    len_str reference;
    mec_engine_params *desc;    // owned
    mec_engine_params *params;  // owned, or null
    // Canvas
    len_str canvas_type;
    uint64_t canvas_fps;
    uint64_t canvas_interval;  // 1000 / fps ms, 0 when the rate is 0
    mcanvas_desc canvas_desc;
    uint64_t canvas_busy;  // canvas and encoded pack callbacks running
    mcanvas_obj *canvas;   // null for canvas type "none"
    mec_pack_type canvas_pack_type;
    void *canvas_buf_seen;
    mec_pack canvas_pack;
    uint64_t canvas_offered;
    uint64_t canvas_last_tick;
    uint64_t canvas_window_start;
    uint64_t canvas_window_offered;
    uint64_t canvas_window_drawn;
    // Speaker
    len_str speaker_type;  // "normal" or "none"
    uint64_t sample_bits;
    uint64_t sample_rate;
    uint64_t channels;
    uint64_t frame_samples;
    void *audio_buf;  // owned
    uint64_t audio_buf_size;
    mec_pack_type audio_pack_type;
    mec_pack audio_pack;
    aud_mixer_obj *mixer;  // null for speaker type "none"
    uint64_t speaker_thread;
    int64_t audio_thread_id;  // 0 when none runs
    uint64_t run;
    // Chls
    uint64_t last_chl_id;
    uint64_t chl_limit;  // 16
    uint64_t chl_counts;
    mec_chl *chls;
    // Callbacks running now
    uint64_t cb_audio_packs;
    uint64_t cb_canvas_packs;
    uint64_t cb_events;
    uint64_t cb_all;
    // Work in flight: the engine's calls and handlers that release E while they still use the
    // engine hold it (mec__engine_hold). Holds of a thread that is inside an app callback are
    // "parked": that thread touches nothing of the graph before it has E again. A destroyed engine
    // is freed by whoever lets go of it last (`free_pending` set by mec_destroy).
    uint64_t holds;
    uint64_t parked;
    uint64_t free_pending;
    int64_t canvas_layout_seen;   // the canvas layout revision of the last canvas pack
    void *audio_thread;           // the audio thread's handle while it runs
    uint64_t audio_thread_frees;  // 1: the audio thread frees the mixer and the buffer as it leaves
};

// ---------------------------------------------------------------------------------------------
// The interface

// A new engine from the description of `desc` and the optional params text (canvas frame rate and
// virtual hosts). The first engine sets up the media module; at most 16 exist at once. Null on
// failure (logged).
mec_obj *mec_create(const mec_create_desc *desc, const len_str *params);
// Destroys the engine's chls (no "close" events), waits for the callbacks other threads are
// running in it, frees its canvas and mixer and the engine (the last one takes the module down).
// Called from inside one of the engine's callbacks it does not wait for that one: the record is
// freed once it has returned. 0, or -1 for a bad engine.
int64_t mec_destroy(mec_obj *engine);
// A new chl of the engine from a chl description text: its id (1024 on), -1 bad argument, -9 the
// chl could not be built.
int64_t mec_chl_create(mec_obj *engine, const len_str *text);
// 0, -1 bad engine, -2 unknown chl id, or the result of the chl's destruction.
int64_t mec_chl_destroy(mec_obj *engine, int64_t chl_id);
// Runs a control method on the engine or one of its chls (0: none); the answer (type "result")
// belongs to the caller until mec__event_destroy. Null when the answer cannot be allocated.
mec_event *mec_ctrl(mec_obj *engine, int64_t chl_id, const len_str *method, const len_str *params);
// Writes an app pack (microphone PCM or AAC, camera pictures or H.264) into the chl `pack->chl_id`
// whose description has an app source ("data:/"). Pictures are paced to the chl's camera rate
// (dropped with 0) and converted to its video-in picture unless they are H.264 or already that
// picture. 0; -1 bad argument; -3 no such chl with an app source; -10 unknown major type or
// picture type; -11 no scaler for the picture; -12 conversion failed; -13 the pack's planes
// do not fit its data, or the capture channel failed; -14 no capture channel of that kind; -15 an
// audio type other than PCM or AAC.
int64_t mec_write(mec_obj *engine, mec_pack *pack);
// Frees an answer of mec_ctrl. 0, or -1 when the engine or the record is not valid.
int64_t mec__event_destroy(mec_obj *engine, mec_event *event);
