// The text snapshot of the graph: one numbered line per module, factory, class, channel and
// stream, filtered and cut to a window of item numbers. The walk holds G throughout, so it
// formats each line into a stack buffer and does nothing else.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mcore/json.h"
#include "mmedia/media_internal.h"

// Turns the live object graph into text by walking nested rings from the module down through
// factories, classes and channels to streams. Arguments choose which kinds are printed and which
// names match. Each match takes the next number, and those inside the requested window are
// formatted by a line function and handed to one output object, which enforces the size limit for
// a buffer, a file or stdout. Once that output has stopped, later text is dropped and the
// remaining walk is cut short. The global lock covers the walk, so pointers read from the graph
// are used directly, without taking references.
PRINTF_EX_MODULE("lib.mlib.mmedia.media_channel")

namespace {

// Atomic because it is incremented before the global lock is taken, so concurrent dumps still get
// distinct numbers. Help requests use up a number too.
std::atomic<long> g_snapshot_number{0};

// Stand in for a size or counts argument of 0.
constexpr int64_t kDefaultSize = 65536;
constexpr int64_t kDefaultCounts = 256;
// Upper bound for the end of the window: an item numbered at or above it is counted but not
// written.
constexpr int64_t kMaxIndex = 0xFFFFFFFFLL;

// An array rather than a pointer, so that sizeof yields the text length including its NUL.
const char kHelp[] =
    " --help      : get help\r\n"
    " --filter    : filter string, if empty all items will be matched.\r\n"
    " --type      : type list split by \",\"\r\n"
    "     module          : output module\r\n"
    "     factory         : output factory\r\n"
    "     channel_class   : output channel class\r\n"
    "     channel         : output channel\r\n"
    "     ostream         : output ostream\r\n"
    "     istream         : output istream\r\n"
    "     all             : output all type\r\n"
    "     default         : same as channel\r\n";

// The result is printed with %s, which ignores the stored length, so non-null data must end in a
// NUL. Null becomes an empty string because %s must not receive a null pointer.
const char *text_of(const len_str &s) {
    return s.data ? s.data : "";
}

// Where the text goes, with the room rule: a buffer takes a piece only when it fits whole with
// its NUL (the first one that does not ends the output); a file takes every piece whole, and
// the output ends after one longer than the room.
struct sink {
    // Exactly one of buf and fp is set before the first write; put() takes buf as the sign of
    // buffer mode.
    char *buf = nullptr;
    FILE *fp = nullptr;
    int64_t size = 0;
    // Bytes accepted so far, without the NUL. In file mode it may end up larger than size.
    int64_t written = 0;
    // Stays set once raised, so a short line can't slip in after a longer one was refused and
    // leave an unnoticed gap in the middle.
    bool stopped = false;

    void put(const char *p, int64_t len) {
        if (stopped) return;
        // With size 100 and nothing written, room is 99, and the longest piece a buffer accepts is
        // 98 bytes. With 90 bytes already in a file, room is 9: a 20-byte piece is still written
        // whole, written becomes 110 and the output stops.
        const int64_t room = size - written - 1;
        if (buf) {
            if (len + 1 > room) {
                stopped = true;
                return;
            }
            std::memcpy(buf + written, p, static_cast<size_t>(len));
            written += len;
            // Terminated after each piece, so the buffer is a valid string whenever the output
            // stops.
            buf[written] = '\0';
            return;
        }
        std::fwrite(p, 1, static_cast<size_t>(len), fp);
        written += len;
        if (len > room) stopped = true;
    }

    // The format attribute counts the implicit this as argument 1, hence 2 and 3.
    void printf(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (stopped) return;
        char local[2048];
        va_list ap;
        va_start(ap, fmt);
        const int n = std::vsnprintf(local, sizeof local, fmt, ap);
        va_end(ap);
        // A formatting error drops this line alone; later lines are still written.
        if (n < 0) return;
        // vsnprintf returns the length without the NUL, so 2047 is the longest text that fits
        // here; a result of 2048 already means truncation.
        if (static_cast<size_t>(n) < sizeof local) {
            put(local, n);
            return;
        }
        // A long name or src: the line is formatted again at its length.
        char *big = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
        if (!big) {
            stopped = true;
            return;
        }
        // The first vsnprintf consumed the argument list, so it has to be started again before the
        // second pass.
        va_start(ap, fmt);
        std::vsnprintf(big, static_cast<size_t>(n) + 1, fmt, ap);
        va_end(ap);
        put(big, n);
        std::free(big);
    }
};

bool contains(const len_str &text, const char *filter, size_t filter_len) {
    // Tested before the text, so an empty filter also matches an item whose name or src is null.
    if (!filter_len) return true;
    if (!text.data || text.len < filter_len) return false;
    // A case-sensitive byte search bounded by the stored length.
    return memmem(text.data, text.len, filter, filter_len) != nullptr;
}

struct selection {
    bool module = false, factory = false, channel_class = false, channel = false, ostream = false,
         istream = false;
};

// Names are found as substrings, not as split list entries. "channel_class" therefore turns on
// both class and channel lines, since it contains "channel". A list that begins with "default"
// selects channels alone, whatever follows, and "all" anywhere in the text selects all six kinds.
selection select_kinds(const char *type) {
    selection s;
    if (!type || !*type || std::strncmp(type, "default", 7) == 0) {
        s.channel = true;
        return s;
    }
    if (std::strstr(type, "all")) return selection{true, true, true, true, true, true};
    s.module = std::strstr(type, "module") != nullptr;
    s.factory = std::strstr(type, "factory") != nullptr;
    s.channel_class = std::strstr(type, "channel_class") != nullptr;
    s.channel = std::strstr(type, "channel") != nullptr;
    s.ostream = std::strstr(type, "ostream") != nullptr;
    s.istream = std::strstr(type, "istream") != nullptr;
    return s;
}

// Builds the whole line before a single put(), so a buffer receives it complete or not at all. The
// 96 level counters need at most 20 characters and a comma each, about 2016 bytes, which leaves
// ample space in 4096 for the rest. Anyone extending the line must keep n below that size, because
// the remaining space is computed unsigned and would wrap. The %4.4s reads no more than four tag
// bytes, so the tag needs no NUL.
void module_line(sink &out, long snap, long index, const media_module *m) {
    char line[4096];
    int n = std::snprintf(
        line, sizeof line,
        "[%ld][%ld] module[%p{magic[%4.4s],use[%ld]},factorys[%ld],channels[{total_bytes[%lld],"
        "counts[%ld],idle_counts[%ld],low_fps_counts[%ld],stream_links[%ld],stream_links_levels[",
        snap, index, static_cast<const void *>(m), m->obj.tag, static_cast<long>(m->obj.use_counts),
        static_cast<long>(m->factory_counts), static_cast<long long>(m->stat.total_bytes),
        static_cast<long>(m->stat.counts), static_cast<long>(m->stat.idle_counts),
        static_cast<long>(m->stat.low_fps_counts), static_cast<long>(m->stat.stream_links));
    const uint64_t *levels[3] = {m->stat.stream_links_levels, m->stat.bytes_log2_levels,
                                 m->stat.tick_log2_levels};
    // Each entry closes the array of the same index and opens the next one; the last closes the
    // line.
    const char *after[3] = {"],bytes_log2_levels[", "],tick_log2_levels[", "]}]}]\r\n"};
    for (int a = 0; a < 3; ++a) {
        for (int i = 0; i < 32; ++i)
            n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), i ? ",%ld" : "%ld",
                               static_cast<long>(levels[a][i]));
        n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "%s", after[a]);
    }
    out.put(line, n);
}

void factory_line(sink &out, long snap, long index, const media_factory *f) {
    out.printf(
        "  [%ld][%ld] factory[%p{magic[%4.4s],use[%ld]},name[%s],channel_classes[%ld],module[%p]}]\r\n", snap,
        index, static_cast<const void *>(f), f->obj.tag, static_cast<long>(f->obj.use_counts),
        text_of(f->name), static_cast<long>(f->class_counts), static_cast<void *>(f->module));
}

void class_line(sink &out, long snap, long index, const media_channel_class *c) {
    const media_channel_stat &s = c->stat;
    out.printf(
        "    [%ld][%ld] channel_class[%p{magic[%4.4s],use[%ld]},name[%s],in[%s],out[%s],channels[%ld],"
        "factory[%p],stat[{total_bytes[%lld],counts[%ld],idle_counts[%ld],low_fps_counts[%ld],stream_links[%"
        "ld]}]}]"
        "\r\n",
        snap, index, static_cast<const void *>(c), c->obj.tag, static_cast<long>(c->obj.use_counts),
        text_of(c->name), text_of(c->in_types), text_of(c->out_types), static_cast<long>(c->channel_counts),
        static_cast<void *>(c->factory), static_cast<long long>(s.total_bytes), static_cast<long>(s.counts),
        static_cast<long>(s.idle_counts), static_cast<long>(s.low_fps_counts),
        static_cast<long>(s.stream_links));
}

// "channel[%p{name[..],src[..],channel_class[..]}]" closing part shared by the stream lines.
struct owner_text {
    // Borrowed pointers into the graph, usable while the global lock is held.
    const void *channel;
    const char *name;
    const char *src;
    const void *cls;
    const char *cls_name;
    const void *factory;
    const char *factory_name;
    const void *module;
};

// The channel must not be null, but its name, class and the class's factory may be: missing parts
// give empty strings and null pointers, so a partly attached channel still prints.
owner_text owner_of(const media_channel *c) {
    const media_channel_class *cls = c->channel_class;
    const media_factory *f = cls ? cls->factory : nullptr;
    return owner_text{c,
                      c->name ? text_of(c->name->name) : "",
                      text_of(c->src),
                      cls,
                      cls ? text_of(cls->name) : "",
                      f,
                      f ? text_of(f->name) : "",
                      f ? static_cast<const void *>(f->module) : nullptr};
}

// ticks is the channel's age in milliseconds: created at 2000 and dumped at 5000, it shows 3000.
void channel_line(sink &out, long snap, long index, const media_channel *c, uint64_t now) {
    const owner_text o = owner_of(c);
    out.printf(
        "      [%ld][%ld] channel[%p{magic[%4.4s],use[%ld]},name[%s],src[%s],ticks[%ld],idle_check[%d],"
        "ostreams[%ld{his_linked[%ld],frames[%llu],bytes[%llu]}]}],istreams[%ld{his_linked[%ld],frames[%llu],"
        "bytes[%llu]}]}],channel_class[%p{name[%s],factory[%p{name[%s],module[%p]}]}]}]\r\n",
        snap, index, static_cast<const void *>(c), c->obj.tag, static_cast<long>(c->obj.use_counts), o.name,
        o.src, static_cast<long>(now - c->create_tick), c->idle_next ? 1 : 0,
        static_cast<long>(c->ostream_counts), static_cast<long>(c->ostream_links),
        static_cast<unsigned long long>(c->ostream_samples),
        static_cast<unsigned long long>(c->ostream_bytes), static_cast<long>(c->istream_counts),
        static_cast<long>(c->istream_links), static_cast<unsigned long long>(c->istream_samples),
        static_cast<unsigned long long>(c->istream_bytes), o.cls, o.cls_name, o.factory, o.factory_name,
        o.module);
}

// The stream's channel and type are dereferenced unchecked, so both must be set on any stream
// found in a channel's ring.
void ostream_line(sink &out, long snap, long index, const media_ostream *s) {
    const owner_text o = owner_of(s->channel);
    out.printf(
        "        [%ld][%ld] ostream[%p{magic[%4.4s],use[%ld],type[%s/%s],samples[%llu],sample_bytes[%llu],"
        "istreams[%ld],channel[%p{name[%s],src[%s],channel_class[%p{name[%s],factory[%p{name[%s],module[%p]}]"
        "}]}]"
        "\r\n",
        snap, index, static_cast<const void *>(s), s->obj.tag, static_cast<long>(s->obj.use_counts),
        text_of(s->type->major), text_of(s->type->minor), static_cast<unsigned long long>(s->samples),
        static_cast<unsigned long long>(s->bytes), static_cast<long>(s->linked_counts), o.channel, o.name,
        o.src, o.cls, o.cls_name, o.factory, o.factory_name, o.module);
}

// The linked ostream is printed as a bare address and not followed, so an unlinked istream with a
// null ostream is fine.
void istream_line(sink &out, long snap, long index, const media_istream *s) {
    const owner_text o = owner_of(s->channel);
    out.printf(
        "        [%ld][%ld] istream[%p{magic[%4.4s],use[%ld],type[%s/%s],samples[%llu],sample_bytes[%llu],"
        "ostream[%p],channel[%p{name[%s],src[%s],channel_class[%p{name[%s],factory[%p{name[%s],module[%p]}]}]"
        "}],queue[{entries[%llu],bytes[%llu],drops[%llu]}]"
        "\r\n",
        snap, index, static_cast<const void *>(s), s->obj.tag, static_cast<long>(s->obj.use_counts),
        text_of(s->type->major), text_of(s->type->minor), static_cast<unsigned long long>(s->samples),
        static_cast<unsigned long long>(s->bytes), static_cast<void *>(s->ostream), o.channel, o.name, o.src,
        o.cls, o.cls_name, o.factory, o.factory_name, o.module,
        static_cast<unsigned long long>(s->queue_entry_counts),
        static_cast<unsigned long long>(s->queue_bytes), static_cast<unsigned long long>(s->queue_drops));
}

// Calls visit(x) for each element of a ring in order (nothing changes it: G is held).
template <class T, T *T::*Next, class F>
void each(T *head, F &&visit) {
    // A null head is an empty ring. Otherwise the links must lead back to head, or the loop never
    // ends. Next is a template argument because an element's link field depends on the ring being
    // walked, such as class_next or chl_next. The walk has no early exit, so visitors return at
    // once when the output has stopped.
    if (!head) return;
    T *x = head;
    do {
        visit(x);
        x = x->*Next;
    } while (x != head);
}

}  // namespace

// Returns the number of bytes written without the NUL, or -1 for invalid parameters. A buffer too
// small for the first piece gives 0 and an empty string.
int64_t media_dump(media_module *module, int64_t argc, const char *const *argv, char *buf, const char *file,
                   int64_t start, int64_t counts, int64_t size) {
    if (!argv) argc = 0;
    auto arg = [&](int64_t i) { return i < argc && argv[i] ? argv[i] : ""; };
    // A buffer needs an explicit positive size, since its capacity can't be guessed; without a
    // buffer, 0 means the default limit.
    if (!media___object_valid(module, media_kind_module) || (buf && size <= 0) || size < 0) {
        MLOG_T(1,
               "err: media_dump(mod[%p{[%4.4s]}], argc[%ld], argv[%s %s %s %s %s], buf[%p], file[%s], "
               "start[%ld], "
               "counts[%ld], size[%ld]) invalid param. %s:%d\n",
               static_cast<void *>(module), media__tag(module), static_cast<long>(argc), arg(0), arg(1),
               arg(2), arg(3), argc > 4 ? "..." : "", static_cast<void *>(buf), file ? file : "",
               static_cast<long>(start), static_cast<long>(counts), static_cast<long>(size), MLOG_AT);
        return -1;
    }
    const bool help = argv_count(argc, argv, "--help") > 0;
    const char *type = argv_get_value(argc, argv, "--type");
    const char *filter = argv_get_value(argc, argv, "--filter");
    const size_t filter_len = filter ? std::strlen(filter) : 0;

    sink out;
    out.size = size ? size : kDefaultSize;
    FILE *opened = nullptr;
    if (buf) {
        out.buf = buf;
        // Leaves an empty string even if the very first piece is refused.
        buf[0] = '\0';
    } else {
        // Without a file name, or when the file can't be opened, the text goes to stdout. Binary
        // mode keeps the \r\n endings as written.
        if (file && *file) opened = std::fopen(file, "wb");
        out.fp = opened ? opened : stdout;
    }
    const long snap = ++g_snapshot_number;

    if (help) {
        // The -1 leaves out the terminating NUL. This path doesn't take the global lock.
        out.put(kHelp, static_cast<int64_t>(sizeof kHelp - 1));
    } else {
        const selection sel = select_kinds(type);
        // The window is half open: start 100 with counts 0 gives end 356, so items 100 to 355 are
        // written.
        const int64_t end = start + (counts ? counts : kDefaultCounts) < kMaxIndex
                                ? start + (counts ? counts : kDefaultCounts)
                                : kMaxIndex;
        // Held until the end of this block, so closing or flushing the file happens after its
        // release.
        media__global_guard g(MLOG_AT);
        // Read once, so the ages of all channels in a snapshot refer to the same moment.
        const uint64_t now = media__tick_ms();
        out.printf("[%s] media.snapshot[%ld]begin--start[%ld]-----------------------------\r\n",
                   mtime_to_str(0), snap, static_cast<long>(start));
        long index = 0;
        // Numbers every matched item and writes the ones in the window.
        auto item = [&](auto &&write) {
            // The number advances even outside the window, so the closing line can report the
            // total. With 300 matches, start 256 and counts 0, items 256 to 299 are written and
            // the total is 300.
            const long i = index++;
            if (i >= start && i < end) write(i);
        };
        // The module line ignores the filter and, when selected, takes number 0.
        if (sel.module) item([&](long i) { module_line(out, snap, i, module); });
        each<media_factory, &media_factory::next>(module->factories, [&](media_factory *f) {
            if (out.stopped) return;
            // A factory or class that fails the filter loses its own line, but its children are
            // still visited.
            if (sel.factory && contains(f->name, filter, filter_len))
                item([&](long i) { factory_line(out, snap, i, f); });
            each<media_channel_class, &media_channel_class::next>(f->classes, [&](media_channel_class *c) {
                if (out.stopped) return;
                if (sel.channel_class && contains(c->name, filter, filter_len))
                    item([&](long i) { class_line(out, snap, i, c); });
                each<media_channel, &media_channel::class_next>(c->channels, [&](media_channel *ch) {
                    // Channels are matched by src, not by name. A channel that fails hides its
                    // streams too, as these have no filter of their own.
                    if (out.stopped || !contains(ch->src, filter, filter_len)) return;
                    if (sel.channel) item([&](long i) { channel_line(out, snap, i, ch, now); });
                    if (sel.ostream)
                        each<media_ostream, &media_ostream::chl_next>(ch->ostreams, [&](media_ostream *s) {
                            item([&](long i) { ostream_line(out, snap, i, s); });
                        });
                    if (sel.istream)
                        each<media_istream, &media_istream::chl_next>(ch->istreams, [&](media_istream *s) {
                            item([&](long i) { istream_line(out, snap, i, s); });
                        });
                });
            });
        });
        // Missing when the output stopped earlier, so its absence tells a reader that the snapshot
        // was cut off.
        out.printf("[%s] media.snapshot[%ld]end-----total-matched-counts[%ld]-------------------\r\n",
                   mtime_to_str(0), snap, index);
    }
    // stdout is flushed but never closed, as it belongs to the process.
    if (opened)
        std::fclose(opened);
    else if (out.fp)
        std::fflush(out.fp);
    return out.written;
}
