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
// input stream. Used by channels whose "thread" parameter names the owner.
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
