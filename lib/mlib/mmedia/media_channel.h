// The media graph: one module, the channel families (factories) plugged into it, the channel
// classes they declare, and the small shared records every family uses (object header, stream
// types, parameter lists, capabilities, channel names, events and channel locks).
//
// Conventions of the whole graph:
// - Every record starts with a `media_object` header. Its tag holds four lower-case letters and
//   four blanks while the object is live and the same letters in upper case from its destruction
//   on; every entry point checks it. A destroyed object stays in memory until the last holder lets
//   go (use count), so a routine that holds an object may look at its tag after any call out.
// - Functions return 0, a count, a length or a pointer on success and a small negative code (or
//   null) on failure; the reason is logged (module "lib.mlib.mmedia.media_channel"), nothing is
//   thrown.
// - Locks: one global lock over the whole graph and one plain lock per channel. A thread holds at
//   most one of them. Every public function a handler may call takes the handler's event as its
//   last argument (`ctx_event`): the function releases the channel lock the event carries, works
//   under the global lock and takes the channel lock again before it returns. A thread that holds
//   no media lock passes null. See media_lock_check.h for the checker of debug builds.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "mcore/len_str.h"

struct hash_ex;
struct mevent_obj;

struct media_channel;
struct media_ostream;
struct media_istream;
struct media_sample;
struct media_module;
struct media_factory;
struct media_channel_class;
struct media_params;
struct media_event;

// A `len_str` over a string literal, for constant tables (class descriptors, keys).
#define MEDIA_LSTR(lit) (len_str{sizeof(lit) - 1, const_cast<char *>(lit)})

// ---------------------------------------------------------------------------------------------
// Object header and kind table

// Kind numbers; the numbers 5, 6, 8 and 10 also name the owner of an input queue in the channel
// parameter "thread".
enum media_kind_index : int64_t {
    media_kind_null = 0,
    media_kind_type = 1,
    media_kind_params = 2,
    media_kind_capability = 3,
    media_kind_name = 4,
    media_kind_module = 5,
    media_kind_factory = 6,
    media_kind_channel_class = 7,
    media_kind_channel = 8,
    media_kind_ostream = 9,
    media_kind_istream = 10,
    media_kind_sample = 11,
    media_kind_counts = 12,
};

struct media_object;
// Releases what an object of a kind owns besides its own memory (the record is freed after it).
typedef void (*media_object_free_fn)(media_object *obj);

// One entry of the kind table. The two counters are relaxed atomics: parameter lists are made and
// destroyed by their owners without the global lock.
struct media_object_kind {
    len_str name;
    int64_t index;
    char live_tag[8];
    char dead_tag[8];
    std::atomic<uint64_t> live_counts;   // created and not yet freed
    std::atomic<uint64_t> total_counts;  // ever created
    media_object_free_fn free_fn;        // null: nothing to release but the record
};

extern media_object_kind media_object_kinds[media_kind_counts];

// Header of every graph object.
struct media_object {
    char tag[8];
    uint64_t use_counts;      // holders keeping the record in memory (a live object may have 0)
    media_object_kind *kind;  // entry in media_object_kinds
    void *data;               // first user word ("channel.data", "ostream.data", family data)
    void *ctl_data;           // second user word ("channel.ctl.data", "ostream.ctl.data")
    uint64_t reserved;
};
static_assert(sizeof(media_object) == 48);

// Kind index of any object (its header's kind entry), -1 for null.
int64_t media_object_kind_of(const void *obj);
// Name of an object's kind ("channel", "ostream", ...), "" for null.
const char *media_object_kind_name(const void *obj);

// ---------------------------------------------------------------------------------------------
// Stream types

// A stream type: one allocation holding the texts and the format record. A type never changes
// once it is shared; samples and streams hold uses on it.
struct media_type {
    media_object obj;
    len_str major;             // "video", "audio"
    len_str minor;             // "h264/nal", "yuv/420p", "aac/adts", "pcm"; "*" in a capability
    uint64_t format_capacity;  // bytes reserved for the format record
    void *format;              // format record agreed between writer and reader families
    uint64_t format_len;       // valid bytes of the format record
    uint64_t media_kind;       // 1 video, 2 audio, 0 other (from the major type, case ignored)
    uint64_t user;             // 0 at creation, never copied
};

// ---------------------------------------------------------------------------------------------
// Parameter lists

// One key/value pair: a single allocation holding both texts, each followed by a NUL.
struct media_param {
    media_param *prev;
    media_param *next;
    len_str key;
    len_str value;
    char text[];
};

// A list of key/value pairs with the text form "key=value" lines. A list has no lock and even a
// read moves its ring head: one thread at a time uses it.
struct media_params {
    media_object obj;
    len_str *name;        // value of the pair with key "name" (the last one added), or null
    len_str *src;         // likewise for "src"
    uint64_t counts;      // pairs
    media_param *params;  // ring head
};

// New list; with a text, its pairs are read from the text form (a failure while reading keeps
// the pairs read so far). Null only when memory runs out.
media_params *media_params_create(uint64_t len, const char *text);
// Copy of every pair of `params` in ring order from its head (an empty list for a null or dead
// one). Null when memory runs out for the list or any pair.
media_params *media_params_dup(media_params *params);
// 0, or -1 for a list that is not live.
int64_t media_params_destroy(media_params *params);
// Replaces the first pair with the key or appends one; an empty or null value removes the first
// pair with the key. 0, or -1 (not a live list, no key, or no memory).
int64_t media_params_set(media_params *params, uint64_t key_len, const char *key, uint64_t value_len,
                         const char *value);
// As media_params_set with the value as decimal text.
int64_t media_params_set_int(media_params *params, uint64_t key_len, const char *key, int64_t value);
// The value of the first pair with the key, or null. Valid until that pair is replaced or
// removed or the list destroyed. A hit moves the ring head to the pair after it.
len_str *media_params_get(media_params *params, uint64_t key_len, const char *key);
// The value read as decimal or "0x" hexadecimal (a fraction is dropped), or `def` when the key
// is absent or the value is not a number.
int64_t media_params_get_int(media_params *params, uint64_t key_len, const char *key, int64_t def);
// Writes the text form (pairs joined by CR LF, values escaped) into `buf`, a NUL behind when
// room is left. Bytes written without the NUL, or -1 (bad arguments), -2 (a key does not fit),
// -3 (a value does not fit).
int64_t media_params_2_desc(media_params *params, char *buf, int64_t size);

// ---------------------------------------------------------------------------------------------
// Capabilities and channel names (graph internals shown by the records)

// A parsed type list of a channel class, as "pack:video/h264/nal,audio/aac/adts".
struct media_capability {
    media_object obj;
    len_str protocol;  // owned copy: "pack", "io.function", "file.mp4", "rtdp", ...
    int64_t sign;      // -1, 0 or +1 from a "-" or "+" right before the colon
    uint64_t type_counts;
    media_type **types;  // types with empty format records, in list order
};

// The group record of every channel created with the same "name" parameter.
struct media_name {
    media_object obj;
    media_name *prev;  // module's ring of names
    media_name *next;
    media_module *module;
    uint64_t hash_next;  // chain link of the module's name table
    len_str name;        // owned copy, the table's key
    uint64_t channel_counts;
    media_channel *channels;  // newest first
    uint64_t ostream_counts;
    media_ostream *ostreams;  // newest first
    // The group's time line, kept by media_sample_write from what its sources (channels without
    // input streams) write: a source whose first sample comes after the group's sources fell
    // silent (a publisher that publishes again, a camera that restarts) starts a new session,
    // whose stamps are moved to go on after the line's last one by the real pause. The streams of
    // the current session get `line_shift` added; each kind's stamps never go below what the
    // sessions before wrote (`line_floor`). Under G.
    uint64_t line_session;     // the current session, 1 for the first; 0 before any sample
    int64_t line_shift;        // ms added to the stamps of the current session
    uint64_t line_tick;        // write tick of the latest sample of a source
    int64_t line_end;          // the latest stamp written by a source (shift included)
    int64_t line_kind_end[3];  // the same per media kind (0 other, 1 video, 2 audio)
    int64_t line_floor[3];     // line_kind_end when the current session began
};

// ---------------------------------------------------------------------------------------------
// Events and channel locks

// A channel's lock handle; an event's lock field points at it.
struct media_lock {
    std::mutex *mutex;    // the channel's plain, non-recursive lock
    uint64_t lockcounts;  // holders counted by the graph
};

// The record given to every handler and taken as `ctx_event` by every graph function a handler
// may call. Built on the stack of whoever raises it; valid only during the handler call.
struct media_event {
    len_str type;          // one of the event names below
    len_str sub;           // sub-type, empty for none
    void *target;          // factory, channel, output or input stream
    void *source;          // a second object concerned, or null
    media_lock *lock;      // the lock of the channel whose handler runs, or null
    void *callback;        // the handler or function being called
    media_params *params;  // the sender's list, or null
};

// The names used for event types and sub-types, in this order.
enum media_event_name_index : int {
    media_ev_create = 0,
    media_ev_destroy,
    media_ev_ctrl,
    media_ev_start,
    media_ev_stop,
    media_ev_link,
    media_ev_check,
    media_ev_linked,
    media_ev_unlinked,
    media_ev_active,
    media_ev_call,
    media_ev_sample,
    media_ev_write,
    media_ev_play,
    media_ev_pause,
    media_ev_name_counts,
};
extern const len_str media_event_names[media_ev_name_counts];

// True when `s` equals the event name (same length and bytes).
bool media_event_is(const len_str &s, media_event_name_index name);

// Release the lock the event carries (lockcounts - 1) / take it again (lockcounts + 1, logging a
// count that was not 0 before). Nothing for a null event or one without a lock. Result 0.
int64_t media_ctx_event_unlock(media_event *event, const char *file, int line);
int64_t media_ctx_event_lock(media_event *event, const char *file, int line);

// ---------------------------------------------------------------------------------------------
// Module, factories and channel classes

typedef int64_t (*media_channel_on_event_fn)(media_channel *channel, media_event *event);
typedef int64_t (*media_channel_on_write_fn)(media_channel *channel, media_istream *istream,
                                             media_sample *sample, media_event *event);
// Entry of a channel family (see media_factory_create).
typedef int64_t (*media_factory_entry_fn)(media_factory *factory, media_event *event);

// Figures of freed channels, summed per class and per module.
struct media_channel_stat {
    int64_t total_bytes;
    uint64_t counts;
    uint64_t idle_counts;
    uint64_t low_fps_counts;
    uint64_t stream_links;
    uint64_t stream_links_levels[32];
    uint64_t bytes_log2_levels[32];
    uint64_t tick_log2_levels[32];
};

struct media_queue_entry;
struct media_queue_jitter;
struct media_queue_delay;

// An input queue with its thread; embedded in the module, each factory, each channel and each
// input stream. Used by channels whose "thread" parameter names the owner: "module" (one queue
// for every such channel), "factory" (one per factory), "channel" (shared by the channel's input
// streams) or "istream" (one per input stream); without, a sample reaches the write handler in
// the writer's thread. The thread starts at the first sample of an input stream it serves and
// ends once its owner is destroyed. Channel and input-stream queues pace their samples by the
// channel's "flow_ctrl": "jitter" (held back by an adaptive delay measured from the arrivals;
// settings "jitter.min", "jitter.max", "jitter.init", "jitter.range") or "delay" (a span
// buffered, then played at the pace of the time stamps, a video source paused and resumed;
// "delay.buf.min", "delay.buf.max", "delay.discard.min", "delay.descard.max",
// "delay.pause.samples.min"); anything else is first in, first out. What an input stream may
// queue is bounded by "queue.max.ms" (time-stamp span, 20000) and "queue.max.bytes" (64 MiB):
// above either its oldest entries are dropped (a video stream's up to its next key frame).
struct media_queue {
    void *owner;
    char owner_tag[8];  // the owner's live tag when the queue was prepared
    media_queue_jitter *jitter;
    media_queue_delay *delay;
    mevent_obj *event;  // wake event, made with the thread
    uint64_t counts;
    media_queue_entry *entries;  // oldest first
    int64_t thread_id;           // 0 when no thread runs
    uint64_t bytes;
    // Set by a clear that did not wait for the thread (called from another queue thread whose own
    // owner is being destroyed): the thread frees the wake event and the flow state as it ends.
    uint8_t left_to_thread;
};

// The queue settings of a channel, read once from its parameters at its creation (so that no
// queue thread reads the list while a handler of the channel uses it). Each value is the
// parameter read as decimal or "0x" text, 0 when absent or not a number; the rules that use them
// apply their defaults and bounds.
struct media_queue_settings {
    int64_t jitter_min;               // "jitter.min"
    int64_t jitter_max;               // "jitter.max"
    int64_t jitter_init;              // "jitter.init"
    int64_t jitter_range;             // "jitter.range"
    int64_t delay_buf_min;            // "delay.buf.min"
    int64_t delay_buf_max;            // "delay.buf.max"
    int64_t delay_discard_min;        // "delay.discard.min"
    int64_t delay_discard_max;        // "delay.descard.max" (spelled so)
    int64_t delay_pause_samples_min;  // "delay.pause.samples.min"
    int64_t max_ms;                   // "queue.max.ms": time-stamp span an input stream may queue
    int64_t max_bytes;                // "queue.max.bytes": bytes an input stream may queue
};

struct media_module_desc {
    uint64_t conf_len;
    const char *conf;  // settings text (parameter text form)
    media_channel_on_event_fn channel_on_event;
};

struct media_module {
    media_object obj;
    len_str conf;  // owned copy of the settings text
    media_channel_on_event_fn channel_on_event;
    uint64_t name_counts;
    media_name *names;
    hash_ex *name_table;
    uint64_t *name_buckets;
    uint64_t factory_counts;
    media_factory *factories;  // creation order
    uint64_t idle_limit_ms;    // 10000
    uint64_t idle_counts;
    media_channel *idle_channels;
    media_params *params;  // settings list, given to every factory's "create" and "start"
    media_queue queue;
    media_channel_stat stat;
};

struct media_factory {
    media_object obj;  // obj.data belongs to the family
    media_module *module;
    media_factory *prev;
    media_factory *next;
    len_str name;  // short name: base name of the file up to its last "."
    len_str file;
    void *lib;  // loaded library, or null
    media_factory_entry_fn entry;
    uint64_t class_counts;
    media_channel_class *classes;  // registration order
    media_queue queue;
};

// The constant record by which a family declares a class.
struct media_channel_class_desc {
    len_str name;                                // unique in the program, as "h264_decode"
    len_str in_types;                            // type list of what its channels read, empty for none
    len_str out_types;                           // type list of what they write, empty for none
    media_channel_on_event_fn channel_on_event;  // required
    media_channel_on_write_fn channel_on_write;  // null for classes that only produce
};

struct media_channel_class {
    media_object obj;
    media_factory *factory;
    media_channel_class *prev;
    media_channel_class *next;
    len_str name;
    len_str in_types;
    len_str out_types;
    media_channel_on_event_fn channel_on_event;
    media_channel_on_write_fn channel_on_write;
    media_capability *in_cap;   // null when in_types is empty
    media_capability *out_cap;  // null when out_types is empty
    uint64_t channel_counts;
    media_channel *channels;  // live channels in creation order
    media_channel_stat stat;
};

// The module: settings text, the channel event handler that sees the events of every channel,
// and the name table. Null on failure (logged). Takes no lock; runs before any other graph call.
media_module *media_module_create(const media_module_desc *desc);
// Destroys every factory (with their classes and channels); the module is freed when nothing
// holds it any more. 0, or -1 for anything but a live module.
int64_t media_module_destroy(media_module *module);
// A family: with `entry` the file name only names it; without, the file is loaded as a shared
// library and its "media_factory_entry" is the entry. The entry gets "create" then "start"
// (with the module's settings list) with the global lock released; a failing one gets "stop"
// and "destroy" and the result is null.
media_factory *media_factory_create(media_module *module, const char *factory_file,
                                    media_factory_entry_fn entry, media_event *ctx_event);
// Declares a class of the factory; called by the entry while it handles "create", passing that
// event. The descriptor is copied. Null on failure (logged).
media_channel_class *media_channel_class_create(media_factory *factory, const media_channel_class_desc *desc,
                                                media_event *ctx_event);
// First class with exactly that name: only the factory's classes when it is a live factory that
// has some, else every class of the module. No use is taken on the result.
media_channel_class *media_search_channel_class(media_module *module, media_factory *factory,
                                                uint64_t name_len, const char *name);
// Depth-first search of a chain of "pack" to "pack" classes from one type to another: the number
// of classes in the first chain found (1 or more), or -1. class_stack[i] is the chain's i-th
// class and type_stack[i] the type it produces (its own capability record); both stacks hold
// `stack_size` entries. Not finding a chain is not logged.
int64_t media_search_transform(media_module *module, media_type *from, media_type *to, int64_t stack_size,
                               media_type **type_stack, media_channel_class **class_stack);

// ---------------------------------------------------------------------------------------------
// Channels

// Bits of media_channel::flags. The graph reads bits 0 to 2, which the channel's family sets
// (bit 2 counts only when set during the channel's "create" events); bit 3 is the tunnel
// families' own. The word is atomic: tunnel families change bit 3 on their threads while the
// engine reads it.
enum : uint64_t {
    media_channel_flag_destroy_on_no_input = 1,   // destroy when its last linked input stream goes
    media_channel_flag_destroy_on_no_output = 2,  // destroy when its last output link goes
    media_channel_flag_keep_idle = 4,             // stay on the idle ring until first linked
    media_channel_flag_p2p = 8,                   // the tunnel path is direct peer to peer
};

// One working instance of a channel class. Everything but the atomics is guarded by the global
// lock; a family reads its own fields (data words, params) under the channel lock.
struct media_channel {
    media_object obj;  // obj.data: "channel.data", then the family's; obj.ctl_data: "channel.ctl.data"
    media_lock lock;   // handle of `mutex`, carried by the events of this channel's handlers
    media_name *name;  // group record; null without a "name" parameter
    media_channel *name_prev;
    media_channel *name_next;
    media_channel_class *channel_class;  // held
    media_channel *class_prev;
    media_channel *class_next;
    media_channel *idle_prev;  // module's idle ring; both null when not on it
    media_channel *idle_next;
    len_str src;  // owned copy of "src" (empty when absent)
    uint64_t istream_counts;
    media_istream *istreams;  // creation order
    uint64_t istream_linked_counts;
    uint64_t ostream_counts;
    media_ostream *ostreams;  // creation order
    uint64_t ostream_link_counts;
    std::atomic<uint64_t> flags;
    media_params *params;    // the channel's own copy of its creation list
    uint64_t create_tick;    // ms
    uint64_t ostream_links;  // links ever made by its output streams
    uint64_t istream_links;  // and by its input streams
    uint64_t istream_samples;
    uint64_t ostream_samples;
    uint64_t istream_bytes;
    uint64_t ostream_bytes;
    std::atomic<uint64_t> p2p_samples;  // arrived over the direct path (tunnel families)
    std::atomic<uint64_t> p2p_bytes;
    int32_t thread_kind;  // "thread": module 5, factory 6, channel 8, istream 10; else 0
    int32_t flow_ctrl;    // "flow_ctrl": jitter 1, delay 2, speed 3; else 0
    media_queue queue;
    media_queue_settings queue_settings;
    uint64_t line_session;  // the session of its group's time line its streams began in (0 none)
    std::mutex mutex;       // plain, non-recursive; lives until the record is freed
};

// A function run in a channel's context by media_channel_call.
typedef int64_t (*media_channel_call_fn)(media_channel *channel, void *param, media_event *event);

// A channel of the class, configured by `params` (copied; keys read here: "channel.data",
// "channel.ctl.data", "thread", "flow_ctrl", "name", "src" and the queue settings, see
// media_queue). The module's handler and then the
// class's get "create" under the new channel's lock; a failure of either gives null after both
// got "destroy". A named channel whose class has a write handler is linked at once to the
// matching output streams of its group. Null on failure (logged).
media_channel *media_channel_create(media_channel_class *channel_class, media_params *params,
                                    media_event *ctx_event);
// Destroys its streams and the channel ("destroy" to the module's and the class's handler); the
// record is freed when nothing holds it any more. A handler may destroy its own channel with its
// own event. 0, or -1 for anything but a live channel.
int64_t media_channel_destroy(media_channel *channel, media_event *ctx_event);
// Raises "ctrl" with the sub-type to the module's handler and then to the class's, under the
// channel's lock. `target`: null, the channel itself or a stream (another channel is refused);
// `params` travel in the event. The class handler's result, or -1 for invalid arguments (or a
// channel that died before its class handler ran).
int64_t media_channel_ctrl(media_channel *channel, uint64_t sub_len, const char *sub, void *target,
                           void *source, media_params *params, media_event *ctx_event);
// Runs fn(channel, param, event of type "call") under the channel's lock with the global lock
// released. The function may create streams, write samples and destroy its own channel, passing
// its event. Its result, or -1 (not a live channel, or no function).
int64_t media_channel_call(media_channel *channel, media_channel_call_fn fn, void *param,
                           media_event *ctx_event);

// ---------------------------------------------------------------------------------------------
// Streams

// An output stream: a channel writes its samples through it to every linked input stream.
struct media_ostream {
    media_object obj;  // obj.data: "ostream.data"; obj.ctl_data: "ostream.ctl.data"
    uint64_t samples;  // written
    uint64_t bytes;
    media_channel *channel;  // held
    media_ostream *chl_prev;
    media_ostream *chl_next;
    media_name *name;  // the group it joined (held); null while not in it
    media_ostream *group_prev;
    media_ostream *group_next;
    // Held; replaced (never written) by media_ostream_set_format under the global lock. The
    // producing family reads it under its channel's lock to make samples.
    media_type *type;
    uint64_t wlist_changes;  // link changes since the writing list was built
    uint64_t wlist_len;
    media_istream **wlist;  // linked input streams in link order
    uint64_t linked_counts;
    media_istream *linked;  // ring of linked input streams, link order
    // A source's stream on its group's time line: the session it began in (0 before its first
    // sample) and the shift its last sample got.
    uint64_t line_session;
    int64_t line_shift;
};

// An input stream, made by the graph to link a channel to an output stream of its group.
struct media_istream {
    media_object obj;  // user words: the receiving family's
    uint64_t samples;  // received
    uint64_t bytes;
    media_channel *channel;  // held
    media_istream *chl_prev;
    media_istream *chl_next;
    media_ostream *ostream;  // linked output stream (the link holds it), or null
    media_istream *link_prev;
    media_istream *link_next;
    uint64_t wlist_pos;  // 1-based place in the output stream's writing list, 0 for none
    media_type *type;    // held: the type of the output stream it was last linked to
    uint64_t queue_entry_counts;
    media_queue_entry *queue_entries;
    int64_t base_time_stamp;  // of its first sample
    int64_t last_recv_time_stamp;
    int64_t last_deliver_time_stamp;
    int64_t base_tick;  // write tick of its first sample
    media_queue queue;
    media_queue *queue_in_use;  // null: delivered in the writer's thread
    uint64_t queue_bytes;       // bytes of its queued entries
    uint64_t queue_drops;       // entries dropped by the bound of its queue
    uint64_t queue_dropping;    // 1 during a burst of drops (one warning per burst)
};

// A new output stream of the channel. `type` (built on the caller's stack: major, minor and the
// format record with its capacity and length) is copied into a type of the stream's own; only
// "ostream.data" and "ostream.ctl.data" are read from `params`, which travel in the "create"
// events. The type must be one of the class's output types. The stream is returned even when a
// handler refuses it (it then links nowhere); null for invalid arguments, a type the class does
// not write, no memory, or a stream or channel that died meanwhile.
media_ostream *media_ostream_create(media_channel *channel, const media_type *type, media_params *params,
                                    media_event *ctx_event);
// 0, or -1 for anything but a live output stream. Its input streams stay, unlinked.
int64_t media_ostream_destroy(media_ostream *ostream, media_event *ctx_event);
// A new format record for the stream (a decoder's picture size, a reader's frame rate): the
// stream gets a new type with the same major and minor types and `len` bytes of `fmt` (its
// user word one above the old one), and its linked input streams follow. Samples made before
// keep the old type. 0, -1 (not a live stream, or no record with a length), -2 (no memory).
int64_t media_ostream_set_format(media_ostream *ostream, uint64_t len, const void *fmt,
                                 media_event *ctx_event);
// 0, or -1 for anything but a live input stream.
int64_t media_istream_destroy(media_istream *istream, media_event *ctx_event);

// ---------------------------------------------------------------------------------------------
// Samples

enum : uint64_t {
    media_sample_flag_key = 1,  // key frame
};

// One unit of media in one allocation: this header, the payload and 8 zero bytes. The writer
// owns it (the live tag) and destroys it after writing; the graph holds it by use counts while
// it delivers. Receivers read it only: from media_sample_write on, nobody writes it.
struct media_sample {
    media_object obj;
    media_type *type;  // held: the output stream's type when the sample was made
    uint64_t queue_entry_counts;
    media_queue_entry *queue_entries;
    uint64_t write_tick;  // ms, set by media_sample_write
    // Set by media_sample_write: a number of its own for each write in the process, never 0 (a
    // receiver that meets the same number meets the same bytes).
    uint64_t write_serial;
    uint64_t size;  // payload bytes
    // The next 24 bytes are one block (the tunnels send them as they are).
    uint64_t flags;      // bit 0 key frame; 4 at creation; the writer sets bits 0 and 1
    int64_t time_stamp;  // ms
    uint64_t sample_id;
    unsigned char data[];  // payload
};

// A sample of `type` (a live type: the output stream's) with `data_size` (> 0) payload bytes,
// uninitialised but for the 8 zero bytes behind them; flags 4, time stamp and id 0. Null on
// invalid arguments or no memory (logged).
media_sample *media_sample_create(media_type *type, uint64_t data_size);
// 0, or -1 for anything but a live sample. Frees it at once unless the graph still holds it.
int64_t media_sample_destroy(media_sample *sample);
// Hands the sample (time stamp, id and flags set) to every input stream linked to the output
// stream, in link order, each through its channel's write handler (under that channel's lock,
// the global lock released). A sample of a named channel without input streams (a source) is
// first put on its group's time line (see media_name): its time stamp may be moved. 0 (also with no receiver,
// and for a live stream of a channel being destroyed: the sample is dropped without a line), -1 (invalid
// arguments), -2 (no memory for the writing list), -3 (writing list inconsistent), or the last receiver's
// result.
enum : int64_t {
    MEDIA_WRITE_ERR_PARAM = -1,      // not a live output stream or sample
    MEDIA_WRITE_ERR_NO_MEMORY = -2,  // no memory for the writing list
    MEDIA_WRITE_ERR_LIST = -3,       // the writing list does not start with the first linked stream
};
int64_t media_sample_write(media_ostream *ostream, media_sample *sample, media_event *ctx_event);

// ---------------------------------------------------------------------------------------------
// Snapshot

// Writes one line per module, factory, class, channel and stream (as selected by the options
// "--type" and "--filter"; "--help" writes the help text) for the items numbered from `start`
// to `start` + `counts` (256 when 0) into `buf` (at most `size` bytes with the NUL), or, without
// a buffer, into the file `file` (standard output when null, empty or not writable) limited to
// `size` bytes (65536 when 0). Bytes written, or -1. Holds the global lock during the walk.
int64_t media_dump(media_module *module, int64_t argc, const char *const *argv, char *buf, const char *file,
                   int64_t start, int64_t counts, int64_t size);
