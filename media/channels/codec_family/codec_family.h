// What the codec channel families (fh264, faacx, fflv, fnellymoser) share: the factory entry with
// its handlers, the family data, and the steps every codec channel class takes the same way (the
// create step, the output stream made at "create" or at the first sample, the write prologue and
// the destroy step).
//
// A family describes itself once in a `codec_family_desc` and its named entry points hand over:
//
//   int64_t fh264_factory_entry(media_factory *f, media_event *e) {
//       return codec_family_entry(&kFh264, f, e);
//   }
//
// The lines are logged under the log modules the family gives (its entry's and its on_create's
// source files), with the family's name in the function names ("fh264_factory_entry", ...).
//
// A class describes itself in a `codec_class_desc`. Its channel data starts with a
// `codec_channel_common` record (the value of "ostream_create_on_data" and the output stream); the
// skeleton allocates it zeroed (`data_size` bytes) with the graph's allocator, attaches it as the
// channel's data at once and frees it at "destroy" after the class's release routine.
#pragma once
#include <atomic>
#include <cstdint>

#include "mcore/printf_ex.h"
#include "mmedia/media_channel.h"

// ---------------------------------------------------------------------------------------------
// Families

enum : uint64_t { codec_family_class_max = 2 };

// Factory data of every codec family, allocated zeroed at "create" and freed at "destroy".
struct codec_family_data {
    // The registered classes in table order (the module owns and destroys them); a family with one
    // class uses the first slot only.
    media_channel_class *classes[codec_family_class_max];
    // Channels made so far by the family's classes that count themselves (fh264: both), starting
    // at 0; the new value names a channel's dump file.
    std::atomic<uint64_t> channel_counter;
};

struct codec_family_desc {
    const char *name;  // "fh264": prefix of the handler names in log lines
    const media_channel_class_desc *classes;
    uint64_t class_counts;      // 1 .. codec_family_class_max
    printf_ex_mod *entry_log;   // module of the entry's and on_register's lines
    printf_ex_mod *create_log;  // module of on_create's lines
    // Run by on_create after the data is made (a decoding library's registration), or null.
    void (*on_create_extra)();
};

// Result codes of the entry besides 0 and the handlers' own.
enum : int64_t {
    codec_family_err_invalid_param = -1001,    // "invalid param"
    codec_family_err_unknown_command = -1002,  // "unknown command"
};

// The factory entry: "create" (on_create, then on_register), "start", "stop", "destroy"; anything
// else, including a four-letter type other than "stop", is an unknown command. 0 or non-zero.
int64_t codec_family_entry(const codec_family_desc *desc, media_factory *factory, media_event *event);
// The handlers the entry runs (each family's named handlers call these).
int64_t codec_family_on_create(const codec_family_desc *desc, media_factory *factory, media_event *event);
int64_t codec_family_on_register(const codec_family_desc *desc, media_factory *factory, media_event *event);
int64_t codec_family_on_start(const codec_family_desc *desc, media_factory *factory, media_event *event);
int64_t codec_family_on_stop(const codec_family_desc *desc, media_factory *factory, media_event *event);
int64_t codec_family_on_destroy(const codec_family_desc *desc, media_factory *factory, media_event *event);

// Routes libavcodec's and libavutil's log (av_log) through the core logger, once for the process
// (the first codec family's "start" does it): errors at level 1 ("err:"), warnings at 2, information
// at 4, verbose and debug at 5, on the module "media.channels.codec_family.av_log". Nothing of
// theirs reaches the terminal by itself any more.
void codec_family_av_log_route();

// The family data of a factory, or of the factory of a channel's class; null when there is none.
codec_family_data *codec_family_data_of(media_factory *factory);
codec_family_data *codec_family_data_of_channel(media_channel *channel);

// The channel's factory counter raised by one: the new value (0 when the channel has no family
// data).
uint64_t codec_family_next_channel_id(media_channel *channel);

// ---------------------------------------------------------------------------------------------
// Channel classes

// The first member of every codec channel data record.
struct codec_channel_common {
    int64_t ostream_create_on_data;  // the channel parameter of that name
    media_ostream *ostream;          // the output stream, null until made (compared, never read)
};

struct codec_class_desc {
    printf_ex_mod *log;        // the class's log module
    const char *on_create;     // function names of its lines: "h264_decode_channel_on_create"
    const char *on_write;      // "h264_decode_channel_on_write"
    uint64_t data_size;        // bytes of the channel data, codec_channel_common first
    const char *major;         // output stream type: "video"
    const char *minor;         // "yuv/420p"
    uint64_t format_capacity;  // bytes of its format record
};

// Whether the event is aimed at the channel itself (its target's kind is "channel").
bool codec_event_for_channel(const media_event *event);

// Create step, first part: allocates the zeroed channel data and attaches it at once. The data, or
// null after the line "failed when malloc(%d) channel-data." (the class answers its own code).
void *codec_channel_data_create(const codec_class_desc *cls, media_channel *channel, media_event *event);
// The channel's data (null when none is attached). Read under the channel's lock: from the class's
// "create" to its "destroy", which the graph never runs while another callback of the channel does.
void *codec_channel_data(media_channel *channel);
// Whether the channel is still live (not being destroyed); takes the graph's global lock.
bool codec_channel_live(media_channel *channel);
// Whether `data` is still the channel's data. Every graph call that takes the callback's event
// (media_ostream_create, media_ostream_set_format, media_sample_write, and the steps below that
// make the output stream) releases the channel's lock meanwhile, and another thread may destroy
// the channel and run its "destroy": after such a call a class looks at nothing of its data
// before this check.
bool codec_channel_still(media_channel *channel, const void *data);

// Create step, last part: reads "ostream_create_on_data" (default 0) from the event's params into
// the data and, when it is 0, makes the output stream with `format_len` bytes of `format` (null:
// an empty record of the class's capacity). 0 (the data still attached), or -1 after the line
// "failed when media_ostream_create()." or when the channel was destroyed meanwhile (then without
// a line; the class answers its own code and touches nothing of the data).
int64_t codec_channel_ostream_prepare(const codec_class_desc *cls, media_channel *channel, media_event *event,
                                      const void *format, uint64_t format_len);
// Makes the output stream now (no line). 0, -1, or -2 when the channel was destroyed meanwhile.
int64_t codec_channel_ostream_create(const codec_class_desc *cls, media_channel *channel, media_event *event,
                                     const void *format, uint64_t format_len);

// Write prologue, step 1: the channel is live and has data, and a sample is given. False after the line
// "invalid media-resouce." (the class answers 0).
bool codec_channel_write_valid(const codec_class_desc *cls, media_channel *channel, media_istream *istream,
                               media_sample *sample, media_event *event);

// The output stream of the channel for one write, held (release it with codec_ostream_release):
// made now when the data holds none yet (with `format_len` bytes of `format`, as at "create").
// Null with `*status` codec_ostream_create_failed, codec_ostream_missing when the stream the data
// names is no longer one of the channel's live streams, or codec_ostream_gone (touch nothing of the
// data). No line is logged.
enum : int64_t {
    codec_ostream_ok = 0,
    codec_ostream_create_failed = -1,
    codec_ostream_missing = -2,
    codec_ostream_gone = -3,  // the channel was destroyed while the stream was made: data freed
};
media_ostream *codec_channel_ostream_get(const codec_class_desc *cls, media_channel *channel,
                                         media_event *event, const void *format, uint64_t format_len,
                                         int64_t *status);
// The same for the write callback, with its lines ("failed when media_ostream_create()." or
// "missing ostream." under the class's on_write name; none for a channel destroyed meanwhile).
media_ostream *codec_channel_write_ostream(const codec_class_desc *cls, media_channel *channel,
                                           media_istream *istream, media_sample *sample, media_event *event,
                                           const void *format, uint64_t format_len, int64_t *status);
void codec_ostream_release(media_ostream *ostream);

// Destroy step: when the event is aimed at the channel and data is attached, runs `release` on the
// data (codec instances, buffers, files), frees it and clears the channel's data word. 0.
int64_t codec_channel_destroy(media_channel *channel, media_event *event, void (*release)(void *data));

// ---------------------------------------------------------------------------------------------
// Log line pieces, for the classes' own lines. The channel and stream pieces take the graph's
// global lock to read tags and names: never call them while holding it.

// One piece of a line, and a whole argument list.
struct codec_log_piece {
    char s[320];
};
struct codec_log_text {
    char s[1024];
};
// "%p{[%4.4s]%s[%s]}" of a channel: pointer, tag, class name, channel name.
codec_log_piece codec_channel_text(const media_channel *channel);
// "%p{%*.*s.%*.*s[%*.*s->%*.*s]}" of an event: type, sub-type, target and source kinds.
codec_log_piece codec_event_text(const media_event *event);
// "%p{[%4.4s]%s[%s].%s/%s}" of an input stream (the types from the sample when given).
codec_log_piece codec_istream_text(const media_istream *istream, const media_channel *channel,
                                   const media_sample *sample);
// The line head every class writes with its function name: "channel[...], istream[...]],
// sample[%p{%ld}], event[%p]".
codec_log_text codec_write_text(const media_channel *channel, const media_istream *istream,
                                const media_sample *sample, const media_event *event);

// Logs one line under the module `mod` (a printf_ex_mod pointer) at `level`, with the time string
// in front ("[%s] " + fmt); nothing is evaluated when the level is off.
#define CODEC_LOG(mod, level, fmt, ...)                                             \
    do {                                                                            \
        if (printf_ex_on(*(mod), (level)))                                          \
            printf_ex_log("[%s] " fmt, mtime_to_str(0) __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)
