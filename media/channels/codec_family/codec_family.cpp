// The shared skeleton of the codec channel families: entry, handlers and the common class steps.
#include "codec_family/codec_family.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <new>

#include "mmedia/media_internal.h"

namespace {

// A null pointer and a zero length both give "", so the result can go to printf as it is. The
// length is lost here: a caller that prints with plain %s, as the class and channel names are
// printed below, relies on a terminating zero after the text.
const char *text_or_empty(const len_str &s) {
    return s.data && s.len ? s.data : "";
}

// Narrowed to int because printf takes a width or precision given as * only as an int.
int len_or_zero(const len_str &s) {
    return s.data ? static_cast<int>(s.len) : 0;
}

// "%p{[%4.4s]%s}" of a factory.
struct factory_text {
    // snprintf cuts longer text to fit and still terminates it. The struct is returned by value,
    // so a temporary's s stays usable until the end of the log statement that called for it.
    char s[160];
};
// Also runs for a null factory, since codec_family_entry logs its invalid parameters through it;
// hence the tests of f before its name is read.
factory_text factory_str(const media_factory *f) {
    factory_text t;
    // %4.4s reads at most four characters, so the tag needs no terminating zero; %.*s bounds the
    // name by its stored length in the same way.
    std::snprintf(t.s, sizeof t.s, "%p{[%4.4s]%.*s}", static_cast<const void *>(f), media__tag(f),
                  f ? len_or_zero(f->name) : 0, f ? text_or_empty(f->name) : "");
    return t;
}

// Compares exactly len bytes and does not look at t.len, so the caller must have matched the
// length first. Otherwise a longer type with the same beginning would match, or a shorter one
// would be read past its end.
bool type_is(const len_str &t, const char *word, uint64_t len) {
    return std::memcmp(t.data, word, len) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Log line pieces

codec_log_piece codec_event_text(const media_event *ev) {
    codec_log_piece t;
    // The entry also logs calls made without an event, so null gets a fixed text in place of
    // reading the fields.
    if (!ev) {
        std::snprintf(t.s, sizeof t.s, "%p{.[->]}", static_cast<const void *>(ev));
        return t;
    }
    const char *target = media_object_kind_name(ev->target);
    const char *source = media_object_kind_name(ev->source);
    // Each %*.*s takes three arguments: width, precision and pointer. Both numbers are the text's
    // own length, so a type "create" prints with 6 and 6, neither padded nor read beyond its end.
    // The target's kind stands left of the arrow and the source's kind right of it.
    std::snprintf(t.s, sizeof t.s, "%p{%*.*s.%*.*s[%*.*s->%*.*s]}", static_cast<const void *>(ev),
                  len_or_zero(ev->type), len_or_zero(ev->type), text_or_empty(ev->type), len_or_zero(ev->sub),
                  len_or_zero(ev->sub), text_or_empty(ev->sub), static_cast<int>(std::strlen(target)),
                  static_cast<int>(std::strlen(target)), target, static_cast<int>(std::strlen(source)),
                  static_cast<int>(std::strlen(source)), source);
    return t;
}

namespace {

// Class name and channel name of a channel (both set at its creation and kept while it lives).
void channel_names(const media_channel *c, const char **cls, const char **name) {
    *cls = "";
    *name = "";
    // An invalid channel leaves both names as "", so a log line about it still prints its address
    // without reading class or parameters.
    if (!media___object_valid(c, media_kind_channel)) return;
    if (c->channel_class) *cls = text_or_empty(c->channel_class->name);
    if (c->params && c->params->name) *name = text_or_empty(*c->params->name);
}

}  // namespace

namespace {

// The pieces read tags and names, which the graph changes under its global lock: callers hold it.
codec_log_piece channel_text_locked(const media_channel *c) {
    codec_log_piece t;
    const char *cls = nullptr;
    const char *name = nullptr;
    channel_names(c, &cls, &name);
    // Needs the global lock for the tag; the text is copied into t, so nothing in the result
    // points into the graph afterwards.
    std::snprintf(t.s, sizeof t.s, "%p{[%4.4s]%s[%s]}", static_cast<const void *>(c), media__tag(c), cls,
                  name);
    return t;
}

// The address and tag are the input stream's, the names come from its channel, and the major/minor
// pair from the sample's type.
codec_log_piece istream_text_locked(const media_istream *is, const media_channel *c, const media_sample *s) {
    codec_log_piece t;
    const char *cls = nullptr;
    const char *name = nullptr;
    channel_names(c, &cls, &name);
    // A missing sample or type prints as an empty pair: the precisions become 0 and the texts "".
    const media_type *type = s ? s->type : nullptr;
    std::snprintf(t.s, sizeof t.s, "%p{[%4.4s]%s[%s].%.*s/%.*s}", static_cast<const void *>(is),
                  media__tag(is), cls, name, type ? len_or_zero(type->major) : 0,
                  type ? text_or_empty(type->major) : "", type ? len_or_zero(type->minor) : 0,
                  type ? text_or_empty(type->minor) : "");
    return t;
}

}  // namespace

codec_log_piece codec_channel_text(const media_channel *c) {
    // The result is built before the guard goes out of scope, so the tag and names are read
    // entirely under the lock.
    media__global_guard g(MLOG_AT);
    return channel_text_locked(c);
}

codec_log_piece codec_istream_text(const media_istream *is, const media_channel *c, const media_sample *s) {
    media__global_guard g(MLOG_AT);
    return istream_text_locked(is, c, s);
}

// Takes the lock once and uses the _locked pieces, not the public functions that would take it
// again. One hold also makes the channel and stream texts describe the same moment.
codec_log_text codec_write_text(const media_channel *c, const media_istream *is, const media_sample *s,
                                const media_event *ev) {
    codec_log_text t;
    media__global_guard g(MLOG_AT);
    const long size = s ? static_cast<long>(s->size) : 0L;
    std::snprintf(t.s, sizeof t.s, "channel[%s], istream[%s]], sample[%p{%ld}], event[%p]",
                  channel_text_locked(c).s, istream_text_locked(is, c, s).s, static_cast<const void *>(s),
                  size, static_cast<const void *>(ev));
    return t;
}

// ---------------------------------------------------------------------------------------------
// Families

codec_family_data *codec_family_data_of(media_factory *factory) {
    // Null comes back both for an invalid factory and for one whose data is not attached yet or
    // already freed, so callers need a single test.
    if (!media___object_valid(factory, media_kind_factory)) return nullptr;
    return static_cast<codec_family_data *>(factory->obj.data);
}

codec_family_data *codec_family_data_of_channel(media_channel *channel) {
    // Kinds, class and factory stay while the channel is in memory (no tag is read: the graph
    // changes tags under its global lock, which a channel's callbacks do not hold).
    if (media_object_kind_of(channel) != media_kind_channel || !channel->channel_class) return nullptr;
    // The channel reaches its family through its class: channel, class, factory, then the
    // factory's data word.
    media_factory *f = channel->channel_class->factory;
    return media_object_kind_of(f) == media_kind_factory ? static_cast<codec_family_data *>(f->obj.data)
                                                         : nullptr;
}

// fetch_add returns the value before the addition, so a counter at 0 gives id 1 and then 2. That
// leaves 0 to mean that no family data was found. Relaxed order is enough because the ids only
// have to differ; no other data is published through the counter.
uint64_t codec_family_next_channel_id(media_channel *channel) {
    codec_family_data *fd = codec_family_data_of_channel(channel);
    return fd ? fd->channel_counter.fetch_add(1, std::memory_order_relaxed) + 1 : 0;
}

int64_t codec_family_on_create(const codec_family_desc *d, media_factory *factory, media_event *event) {
    void *mem = media__alloc(sizeof(codec_family_data));
    if (!mem) {
        CODEC_LOG(
            d->create_log, 1,
            "err: %s_factory_on_create(factory[%s], event[%s]) failed when malloc(%d) factory data. %s:%d\n",
            d->name, factory_str(factory).s, codec_event_text(event).s,
            static_cast<int>(sizeof(codec_family_data)), MLOG_AT);
        return -1;
    }
    // The object is constructed in memory from media__alloc, so it must be ended by an explicit
    // destructor call and media__free, as codec_family_on_destroy does, and not by delete.
    auto *fd = new (mem) codec_family_data{};
    factory->obj.data = fd;
    if (d->on_create_extra) d->on_create_extra();
    return 0;
}

// Needs the data attached by codec_family_on_create, since the created classes are recorded in it;
// without it the result is -1.
int64_t codec_family_on_register(const codec_family_desc *d, media_factory *factory, media_event *event) {
    codec_family_data *fd = codec_family_data_of(factory);
    if (!fd) return -1;
    // The second bound keeps the index below codec_family_class_max whatever count the descriptor
    // gives.
    for (uint64_t i = 0; i < d->class_counts && i < codec_family_class_max; ++i) {
        fd->classes[i] = media_channel_class_create(factory, &d->classes[i], event);
        if (!fd->classes[i]) {
            CODEC_LOG(d->entry_log, 1,
                      "err: %s_factory_on_register(factory[%s], event[%s]) failed when "
                      "media_channel_class_create(%.*s). %s:%d\n",
                      d->name, factory_str(factory).s, codec_event_text(event).s,
                      len_or_zero(d->classes[i].name), text_or_empty(d->classes[i].name), MLOG_AT);
            return -1;
        }
    }
    return 0;
}

// Repeated starts, also by several families, are harmless: the routing installs the libav callback
// once per process.
int64_t codec_family_on_start(const codec_family_desc *, media_factory *, media_event *) {
    codec_family_av_log_route();
    return 0;
}

// The libav log routing stays in place, because it belongs to the whole process and other families
// may still be using it.
int64_t codec_family_on_stop(const codec_family_desc *, media_factory *, media_event *) {
    return 0;
}

// Clearing the data word makes a second destroy find nothing and return 0 without freeing again.
int64_t codec_family_on_destroy(const codec_family_desc *, media_factory *factory, media_event *) {
    if (codec_family_data *fd = codec_family_data_of(factory)) {
        fd->~codec_family_data();
        media__free(fd);
        factory->obj.data = nullptr;
    }
    return 0;
}

// Turns the text of the event's type into one of four commands and runs the matching steps.
// Invalid parameters and unknown commands have their own error codes, apart from the handlers'
// results.
int64_t codec_family_entry(const codec_family_desc *d, media_factory *factory, media_event *event) {
    if (!factory || !event || !event->type.len || !event->type.data) {
        CODEC_LOG(d->entry_log, 1, "err: %s_factory_entry(factory[%s], event[%s]) invalid param %s:%d\n",
                  d->name, factory_str(factory).s, codec_event_text(event).s, MLOG_AT);
        return codec_family_err_invalid_param;
    }
    const len_str &t = event->type;
    enum { none, create, start, stop, destroy } cmd = none;
    // Choosing by length first keeps type_is within the text and makes the match exact. "start"
    // has 5 bytes and is compared with that word alone; "stopped" has 7, is compared with
    // "destroy" only, and ends as none.
    switch (t.len) {
        case 4:
            if (type_is(t, "stop", 4)) cmd = stop;
            break;
        case 5:
            if (type_is(t, "start", 5)) cmd = start;
            break;
        case 6:
            if (type_is(t, "create", 6)) cmd = create;
            break;
        case 7:
            if (type_is(t, "destroy", 7)) cmd = destroy;
            break;
        default:
            break;
    }
    int64_t r = 0;
    switch (cmd) {
        case create:
            r = codec_family_on_create(d, factory, event);
            // Registration runs only after a successful create, because it stores the classes in
            // the data made there.
            if (r == 0) r = codec_family_on_register(d, factory, event);
            if (r) {
                CODEC_LOG(d->entry_log, 1,
                          "err: %s_factory_entry(factory[%s], event[%s]) failed when create|register %s:%d\n",
                          d->name, factory_str(factory).s, codec_event_text(event).s, MLOG_AT);
            }
            // Returns here since the failure is already logged with its own text; going on to the
            // common check below would log it twice.
            return r;
        case start:
            r = codec_family_on_start(d, factory, event);
            break;
        case stop:
            r = codec_family_on_stop(d, factory, event);
            break;
        case destroy:
            r = codec_family_on_destroy(d, factory, event);
            break;
        case none:
            CODEC_LOG(d->entry_log, 1,
                      "err: %s_factory_entry(factory[%s], event[%s]) unknown command %s:%d\n", d->name,
                      factory_str(factory).s, codec_event_text(event).s, MLOG_AT);
            return codec_family_err_unknown_command;
    }
    if (r) {
        CODEC_LOG(d->entry_log, 1, "err: %s_factory_entry(factory[%s], event[%s]) failed %s:%d\n", d->name,
                  factory_str(factory).s, codec_event_text(event).s, MLOG_AT);
    }
    return r;
}

// ---------------------------------------------------------------------------------------------
// Channel classes

bool codec_event_for_channel(const media_event *event) {
    // Only the target's kind is tested, which tells channel events from those aimed at other
    // objects such as the factory.
    return event && media_object_kind_of(event->target) == media_kind_channel;
}

void *codec_channel_data(media_channel *channel) {
    // The data word is attached and cleared under the channel's lock by the class itself; the
    // channel's tag is the graph's (changed under its global lock) and is not read here.
    if (media_object_kind_of(channel) != media_kind_channel) return nullptr;
    return channel->obj.data;
}

// Reads the graph's state under its global lock, unlike codec_channel_data. The answer holds for
// the moment of the call only, as the lock is released on return.
bool codec_channel_live(media_channel *channel) {
    media__global_guard g(MLOG_AT);
    return media__channel_live(channel);
}

// No constructor runs on the block. It has to begin with a codec_channel_common, because the
// stream helpers below cast the channel's data word to that type.
void *codec_channel_data_create(const codec_class_desc *cls, media_channel *channel, media_event *event) {
    void *data = media__alloc(cls->data_size);
    if (!data) {
        CODEC_LOG(cls->log, 1, "err: %s(channel[%s], event[%s]) failed when malloc(%d) channel-data. %s:%d\n",
                  cls->on_create, codec_channel_text(channel).s, codec_event_text(event).s,
                  static_cast<int>(cls->data_size), MLOG_AT);
        return nullptr;
    }
    channel->obj.data = data;
    return data;
}

// Compares addresses and never reads through data, which may already be freed when this is asked.
bool codec_channel_still(media_channel *channel, const void *data) {
    return data && codec_channel_data(channel) == data;
}

// Returns 0 when the stream is made and stored, -1 when there is no channel data or no stream, and
// -2 when the data was detached during the call. After -2 the caller must not touch the channel's
// data again.
int64_t codec_channel_ostream_create(const codec_class_desc *cls, media_channel *channel, media_event *event,
                                     const void *format, uint64_t format_len) {
    auto *common = static_cast<codec_channel_common *>(codec_channel_data(channel));
    if (!common) return -1;
    // The record is copied first: the graph reads it with the channel's lock let go, when a record
    // in the channel's data may be freed by a destroy meanwhile.
    std::string record;
    if (format && format_len) record.assign(static_cast<const char *>(format), format_len);
    media_type t{};
    t.major = len_str{std::strlen(cls->major), const_cast<char *>(cls->major)};
    t.minor = len_str{std::strlen(cls->minor), const_cast<char *>(cls->minor)};
    t.format_capacity = cls->format_capacity;
    // The type points into the local copy, which lives until the function returns and so outlasts
    // the create call.
    t.format = record.empty() ? nullptr : record.data();
    t.format_len = record.size();
    media_ostream *os = media_ostream_create(channel, &t, nullptr, event);
    // The channel's lock was released meanwhile: another thread may have destroyed the channel
    // and freed its data (the stream, if made, goes with the channel).
    if (!codec_channel_still(channel, common)) return -2;
    // Tested after the check above, so that a vanished channel is reported as -2 whether or not a
    // stream was made.
    if (!os) return -1;
    common->ostream = os;
    return 0;
}

int64_t codec_channel_ostream_prepare(const codec_class_desc *cls, media_channel *channel, media_event *event,
                                      const void *format, uint64_t format_len) {
    auto *common = static_cast<codec_channel_common *>(codec_channel_data(channel));
    if (!common) return -1;
    // The parameter is optional and defaults to 0, which creates the stream now. A nonzero value
    // postpones it to the first codec_channel_ostream_get, when the format may be known from the
    // data. sizeof counts the terminating zero, 23 bytes, so the name's length passed is 22.
    common->ostream_create_on_data =
        event && event->params ? media_params_get_int(event->params, sizeof("ostream_create_on_data") - 1,
                                                      "ostream_create_on_data", 0)
                               : 0;
    if (common->ostream_create_on_data) return 0;
    // Both failures become -1 for the caller, but only a real creation failure is logged.
    if (const int64_t r = codec_channel_ostream_create(cls, channel, event, format, format_len); r == -2) {
        return -1;  // destroyed meanwhile
    } else if (r) {
        CODEC_LOG(cls->log, 1, "err: %s(channel[%s], event[%s]) failed when media_ostream_create(). %s:%d\n",
                  cls->on_create, codec_channel_text(channel).s, codec_event_text(event).s, MLOG_AT);
        return -1;
    }
    return 0;
}

bool codec_channel_write_valid(const codec_class_desc *cls, media_channel *channel, media_istream *istream,
                               media_sample *sample, media_event *event) {
    // The cheap tests come first; the global lock inside codec_channel_live is taken only when a
    // sample and channel data are present.
    if (sample && codec_channel_data(channel) && codec_channel_live(channel)) return true;
    CODEC_LOG(cls->log, 1, "err: %s(%s) invalid media-resouce. %s:%d\n", cls->on_write,
              codec_write_text(channel, istream, sample, event).s, MLOG_AT);
    return false;
}

media_ostream *codec_channel_ostream_get(const codec_class_desc *cls, media_channel *channel,
                                         media_event *event, const void *format, uint64_t format_len,
                                         int64_t *status) {
    auto *common = static_cast<codec_channel_common *>(codec_channel_data(channel));
    // The stream is still missing here when its creation was postponed, so the first write makes
    // it and later ones find it stored.
    if (common && !common->ostream) {
        const int64_t r = codec_channel_ostream_create(cls, channel, event, format, format_len);
        if (r) {
            *status = r == -2 ? codec_ostream_gone : codec_ostream_create_failed;
            // Leaves without reading common again: after -2 it may point to freed memory.
            return nullptr;
        }
    }
    // common is still usable, because a creation that returned 0 has just confirmed it. The stream
    // comes back held, and each non-null result needs one codec_ostream_release.
    media_ostream *os = common ? media__ostream_hold_if_live(channel, common->ostream) : nullptr;
    *status = os ? codec_ostream_ok : codec_ostream_missing;
    return os;
}

media_ostream *codec_channel_write_ostream(const codec_class_desc *cls, media_channel *channel,
                                           media_istream *istream, media_sample *sample, media_event *event,
                                           const void *format, uint64_t format_len, int64_t *status) {
    media_ostream *os = codec_channel_ostream_get(cls, channel, event, format, format_len, status);
    // The status is set on every path of codec_channel_ostream_get, so it can be read without a
    // value from the caller. A channel gone meanwhile is left unlogged and shows only in the
    // status.
    if (*status == codec_ostream_create_failed) {
        CODEC_LOG(cls->log, 1, "err: %s(%s) failed when media_ostream_create(). %s:%d\n", cls->on_write,
                  codec_write_text(channel, istream, sample, event).s, MLOG_AT);
    } else if (*status == codec_ostream_missing) {
        CODEC_LOG(cls->log, 1, "err: %s(%s) missing ostream. %s:%d\n", cls->on_write,
                  codec_write_text(channel, istream, sample, event).s, MLOG_AT);
    }
    return os;
}

// Gives back the hold taken by codec_channel_ostream_get or codec_channel_write_ostream.
void codec_ostream_release(media_ostream *ostream) {
    media__ostream_release(ostream);
}

int64_t codec_channel_destroy(media_channel *channel, media_event *event, void (*release)(void *data)) {
    if (!codec_event_for_channel(event) || media_object_kind_of(channel) != media_kind_channel) return 0;
    void *data = channel->obj.data;
    if (!data) return 0;
    // release ends what the data owns and must leave the block itself alone, since it is freed on
    // the next line.
    if (release) release(data);
    media__free(data);
    // With the word cleared, codec_channel_still turns false for a thread that was creating a
    // stream meanwhile, and a repeated destroy returns early.
    channel->obj.data = nullptr;
    return 0;
}
