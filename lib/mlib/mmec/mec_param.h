// Engine and channel descriptions: the relaxed JSON texts in which the app describes an engine
// and each engine channel (chl), the records they become with their defaults and ranges, and the
// export of a media parameter list as JSON (how channel events are described to the app).
//
// Readers never fail on the content of a text: absent, empty or unreadable texts and members take
// their defaults. They fail (null) only when memory runs out. All strings of the records are
// owned, NUL-terminated copies.
#pragma once
#include <cstdint>

#include "mcore/len_str.h"

struct json_object;
struct media_params;

// A virtual host of an engine (server channels are attached by it).
struct mec_vhost {
    len_str type;  // "in", "out", "all"; "out" when absent
    len_str name;
};

// The engine description (also the form of the optional params text of engine creation).
struct mec_engine_params {
    // "container"
    len_str charset;  // "utf-8"
    len_str platform;
    len_str url;  // backslashes turned into "/"
    len_str reference;
    // "canvas"
    len_str canvas_type;  // "bgr/24", "rgb/24", "bgr/565", "bgra/32", "rgba/32", "yuv/420p", "none"
    int64_t width;        // 0, or 16 to 1920
    int64_t height;       // 0, or 16 to 1280
    int64_t fps;          // 1 to 60, default 25
    int64_t vertical_reverse;
    double aspect_ratio;  // 0 to 1024
    int64_t power_2;
    int64_t align;   // 0 to 1024
    int64_t origin;  // default 1
    // "speaker": the format is always 16-bit mono 16000 Hz with 1024-sample frames
    len_str speaker_type;  // "normal" or "none"
    int64_t sample_bits;
    int64_t sample_rate;
    int64_t channels;
    int64_t frame_samples;
    int64_t speaker_thread;  // default 1
    // "vhosts"
    uint64_t vhost_counts;
    mec_vhost *vhosts;
    // "module"
    len_str mutp_id;
    int64_t mutp_proxy_local;  // 0 or 1
    int64_t mutp_proxy_port;   // 0 to 65535
    len_str rtdp_id;
    int64_t rtdp_proxy_local;
    int64_t rtdp_proxy_port;
    int64_t rtmp_port;  // 0 to 65535
    int64_t rtsp_port;
};

// One node of a chl description: a source, destination or transform.
struct mec_param_stream {
    mec_param_stream *prev;  // ring of its list, in text order
    mec_param_stream *next;
    len_str url;
    uint64_t video_counts;  // kinds named by its types
    uint64_t audio_counts;
    uint64_t type_counts;
    len_str *types;  // grown 4 entries at a time
    len_str thread;
    len_str flow_ctrl;
    int64_t jitter_min;
    int64_t jitter_max;
    int64_t jitter_init;
    int64_t delay_buf_min;
    int64_t bitrate_min;
    int64_t bitrate_max;
    int64_t bitrate_init;
    int64_t cam_position;  // placement mode of app pictures (source nodes), default "center"
    int64_t cam_width;     // 640, or 16 to 1920
    int64_t cam_height;    // 360, or 16 to 1280
    int64_t cam_fps;       // 10, or 1 to 60
    int64_t pause;
    int64_t seg_duration;  // destination nodes: 300, or 1 to 268435455
};

// A chl description.
struct mec_chl_params {
    len_str name;  // empty: the chl makes one
    int64_t keep;
    uint64_t src_video_counts;
    uint64_t src_audio_counts;
    uint64_t src_data_counts;  // source nodes whose url starts with "data:/"
    uint64_t src_counts;
    mec_param_stream *srcs;
    uint64_t dst_video_counts;  // destinations and transforms
    uint64_t dst_audio_counts;
    uint64_t dst_counts;
    mec_param_stream *dsts;
    uint64_t trans_counts;
    mec_param_stream *trans;
    int64_t pic_position;  // placement mode of the chl's canvas picture, default "fit"
    int64_t pic_fps;       // 25, or 1 to 60
    int64_t mute;
};

// The engine description of `text` (null, empty or unreadable: all defaults). Null only when
// memory runs out (logged).
mec_engine_params *mec__param_for_engine_create(const len_str *text);
// Frees a record from mec__param_for_engine_create (null accepted). 0.
int64_t mec__param_for_engine_free(mec_engine_params *params);

// The chl description of `text`. Null only when memory runs out (logged).
mec_chl_params *mec__param_for_chl_create(const len_str *text);
// Appends one type piece to a node and counts the kinds it names. 0, or -1 (no memory).
int64_t mec__param_for_chl_add_type(mec_param_stream *node, uint64_t len, const char *piece);
// Frees a record from mec__param_for_chl_create (null accepted). 0.
int64_t mec__param_for_chl_free(mec_chl_params *params);

// A member of a parsed description by name (null object accepted), and its value read as text
// (any value that is not an object or array), integer or number: false when absent or of another
// kind.
json_object *mec__json_member(json_object *o, const char *name);
bool mec__json_get_str(json_object *o, const char *name, len_str *out);
bool mec__json_get_long(json_object *o, const char *name, int64_t *out);
bool mec__json_get_double(json_object *o, const char *name, double *out);

// Adds the pairs of `params` (in the list's current order) to `json` (null: a new object): a key
// "a.b.c" becomes object "a" holding object "a.b" holding the string "a.b.c"; values are strings.
// A pair whose key prefix names a member that is a string already is skipped (logged). The object
// filled, or null on failure (a new root is then destroyed; a given object keeps what was added).
json_object *media_params_to_json(media_params *params, json_object *json);
