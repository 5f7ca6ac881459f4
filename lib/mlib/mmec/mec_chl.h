// Engine channels ("chl"): one media session of an engine (the live picture and sound of a
// camera, a replay, a talk-back stream), built from a chl description as a small media graph of
// source, transform and destination channels that share the chl's name, so that the graph links
// their streams. The chl wires transforms (decoders, encoders) between its sources' output streams
// and its destinations, accepts the channels the RTMP and RTSP servers create for incoming
// connections (attached by virtual host), tells the app about channel events and destroys itself
// when its network side is gone.
//
// Everything here runs under E. E is released around media channel creation and destruction and
// around the app's callbacks (together with the channel lock the graph's event carries), so any of
// it may be destroyed meanwhile by another thread: chls and channel refs are reference counted
// (`holds`), a chl is valid while its tag is "plch" and a ref while it is `linked` into its chl; a
// ref's `channel` is set only while that channel's record exists (its "destroy" handler clears it).
// A channel record whose control data is a ref holds that ref from its "create" to its "destroy"
// (or until the chl lets the channel go), so its handlers never read a freed ref, also when the
// channel dies on another thread while its creation is still returning.
#pragma once
#include <cstdint>

#include "mcanvas/mcanvas.h"
#include "mcore/len_str.h"
#include "mmec/mec.h"
#include "mscale/scale.h"

struct json_object;
struct wav_file;
struct aud_mixer_line;
struct media_channel;
struct media_channel_class;
struct media_event;
struct media_ostream;
struct mec_chl_params;
struct mec_param_stream;

enum : int32_t {
    mec_ref_transform = 0,
    mec_ref_source = 1,
    mec_ref_destination = 2,
};

// The link between a chl and one media channel it uses. Its address is the channel's control
// data ("channel.ctl.data"), by which every handler finds the chl.
struct channel_ref {
    channel_ref *prev;  // the chl's ring of this kind
    channel_ref *next;
    mec_chl *chl;            // held by the ref
    int32_t kind;            // mec_ref_*
    uint64_t remote;         // 1: attached when a server class created the channel
    mec_param_stream *node;  // the description node (null for transforms and attached channels)
    media_channel *channel;  // null until created, and once destroyed
    // Ours:
    media_channel_class *channel_class;  // the class it is made of (each transform class once a chl)
    uint64_t holds;                      // the ring's hold while linked, and temporary ones
    uint64_t linked;                     // 1 while in its chl's ring
    uint64_t gone;                       // 1 once its channel's "destroy" was handled
    uint64_t channel_held;               // 1 while a channel record points at it (one of `holds`)
};

// One chl of an engine. Every field is read and changed under E.
struct mec_chl {
    char tag[8];  // "plch    ", "PLCH    " once destruction starts
    uint64_t id;  // 1024 on
    mec_obj *engine;
    mec_chl *prev;  // the engine's ring, creation order
    mec_chl *next;
    len_str name;  // the description's "name", or "chl.<engine id>.<chl id>"
    uint64_t built;
    len_str text;  // copy of the description text
    mec_chl_params *desc;
    channel_ref *srcs;
    uint64_t src_counts;
    channel_ref *dsts;
    uint64_t dst_counts;
    channel_ref *trans;
    uint64_t trans_counts;
    // Video in (app pictures), from the "data:/" source node's "cam" settings
    int64_t video_in_width;
    int64_t video_in_height;
    int64_t video_in_position;
    int64_t video_in_fps;
    media_channel *video_capture;
    mec_pack_type video_in_pack_type;
    mec_pack video_in_pack;
    scale_ctx scaler;  // destination: the video-in picture
    unsigned char *video_in_buf;
    uint64_t video_in_buf_size;
    int64_t scaler_width;  // of the last scaler set-up
    int64_t scaler_height;
    // App video pacing
    uint64_t video_interval;  // 1000 / capture fps, ms
    uint64_t video_offered;
    uint64_t video_last_tick;
    uint64_t video_window_start;
    uint64_t video_window_offered;
    uint64_t video_window_accepted;
    media_channel *video_play;
    // Picture on the canvas
    int64_t pic_position;
    int64_t pic_fps;
    mcanvas_pic *pic;
    uint64_t pic_interval;  // 1000 / pic fps, ms
    uint64_t pic_counts;    // pictures and encoded video packs received for the app
    uint64_t pic_last_tick;
    uint64_t pic_window_start;
    uint64_t pic_window_received;
    uint64_t pic_window_drawn;
    // App audio in
    wav_file *audio_wave_log;
    uint64_t audio_in_bytes;
    uint64_t audio_in_first_ts;
    media_channel *audio_capture;
    aud_mixer_line *mixer_line;
    media_channel *audio_play;
    int64_t mute;
    // Audio received for the app
    uint64_t audio_counts;
    uint64_t audio_last_tick;
    uint64_t audio_window_start;
    uint64_t audio_window_counts;
    uint64_t audio_window_bytes;
    // Ours:
    uint64_t holds;          // the engine's ring while linked, each ref, and temporary ones
    uint64_t video_in_busy;  // 1 while a writer converts into the video-in buffer or writes it
    char scaler_type[32];    // the scaler's source type text
    // 1 once its last source ended with samples still queued in its transforms or destinations:
    // they play out before the chl closes; 2 once it is destroyed meanwhile.
    uint64_t draining;
};

// A chl built from the description text (E held, released while channels are created), or null
// (logged; the half-built chl is destroyed).
mec_chl *mec__chl_create(mec_obj *engine, const len_str *text);
// Destroys the chl's channels (sources, transforms, destinations; E released around each), its
// mixer line and canvas picture; with a context event the app then gets "close" with `code`. The
// record goes when the last holder lets go. 0, or -1 when the chl is not valid. E held.
int64_t mec__chl_destroy(mec_chl *chl, const len_str *code, media_event *ctx_event);
// The engine's chl with that id (ids below 1024 never match), or null. E held.
mec_chl *mec__chl_find(mec_obj *engine, int64_t id);
bool mec__chl_valid(const mec_chl *chl);
// A chl destroyed while a hold keeps its record, or a live one whose engine is being destroyed (E
// held).
bool mec__chl_gone(const mec_chl *chl);
// Temporary holds on a chl that stays in use while E is released (E held).
void mec__chl_hold(mec_chl *chl);
void mec__chl_release(mec_chl *chl);

// The three handlers of mec__module_on_event, by the kind of the event's target (E held).
int64_t mec__chl_on_channel_event(media_channel *channel, media_event *event);
int64_t mec__chl_on_ostream_event(media_channel *channel, media_event *event);
int64_t mec__chl_on_istream_event(media_channel *channel, media_event *event);

// Makes sure `ostream` reaches the destination channel: nothing when the channel has an input of
// that major type already or takes the type itself, else the transform chain the type search
// finds is created. 0, or -1 when a transform could not be created. E held.
int64_t mec__chl_dst_channel_try_prepare_output(mec_chl *chl, media_channel *dst, media_ostream *ostream,
                                                media_event *event);
// A transform channel of `cls` for the chl (at most one per class). 0 / -1. E held.
int64_t mec__chl_transform_channel_create(mec_chl *chl, media_channel_class *cls, media_event *event,
                                          int64_t need_set_pic_size);
// Tells the app about an event of a channel ("notify" with the channel, the event and the chl's
// ring counts). 0, or -1 when the description could not be built. E held.
int64_t mec__notify_channel_event(mec_obj *engine, mec_chl *chl, media_channel *channel, media_event *event);
// The video-in buffer, pack and scaler destination at the chl's video-in size. 0 / -1. E held.
int64_t mec__chl_video_in_init(mec_chl *chl);

// Raises an event to the app (E held; E and the channel lock `ctx_event` carries are released
// around the callback). Nothing when the engine is being destroyed or has no on_event.
void mec__raise(mec_obj *engine, mec_chl *chl, len_str type, len_str code, json_object *params,
                media_event *ctx_event);
// The same for other parts of the engine (the endpoint channels): takes E itself. 0, or -1 for
// a bad engine.
int64_t mec_chl_raise_event(mec_obj *engine, mec_chl *chl, uint64_t type_len, const char *type,
                            uint64_t code_len, const char *code, json_object *params);

// ---------------------------------------------------------------------------------------------
// Media for the app, from the endpoint channels (called without any graph lock held; each takes
// E). 0, or -1 for a chl that is not valid or a missing argument.

struct audio_pcm_fmt;
struct media_sample;

// The result of the three hand-offs below for a chl that is being destroyed, or whose engine is
// (the caller holds the record): the data is dropped without a line, as the chl's channels go
// with it. Not a failure of the writer.
inline constexpr int64_t mec_chl_gone = 1;

// A decoded picture for the chl's canvas picture, drawn at most at the chl's picture rate; the
// composed canvas goes to on_pack at most at the canvas rate. -1 also when the chl has no
// picture on the canvas; a failed draw gives its result.
int64_t mec_chl_on_pic_video(mec_chl *chl, uint64_t sample_id, int64_t time_stamp, const scale_image *pic);
// PCM for the chl's mixer line (dropped with 0 while the chl is muted). -22 without a mixer line
// or when the mixer refuses the data.
int64_t mec_chl_on_pcm_audio(mec_chl *chl, const audio_pcm_fmt *format, uint64_t sample_id,
                             int64_t time_stamp, const void *data, uint64_t size);
// An encoded H.264 or AAC sample handed to on_pack as it is (payload not copied).
int64_t mec_chl_on_media_pack(mec_chl *chl, const media_sample *sample);
