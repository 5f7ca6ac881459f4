// The kind table, the object life cycle, the graph's allocator with its test seam, and the
// statistics of freed channels.
#include <pthread.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "mcore/hot.h"
#include "mcore/bits.h"
#include "mmedia/media_clock.h"
#include "mmedia/media_internal.h"

// Creates, counts and frees the library's reference-counted objects, and supplies the memory they
// live in. Creation stamps a kind's live tag and bumps its counters; destroying swaps in the dead
// tag, and memory goes back once the object is dead and its use count is zero, whichever comes
// last. Samples take cache-line-placed blocks, recycled through size-class lists, while other
// kinds use the plain heap. Plain and block allocations share one counter and one armed failure,
// so a test can make a chosen allocation return null. Channel statistics are folded into
// histograms at the end.
PRINTF_EX_MODULE("lib.mlib.mmedia.media_channel")

#define MEDIA_KIND(idx, nm, t, T, fn)                                      \
    {                                                                      \
        MEDIA_LSTR(nm), idx, {t[0], t[1], t[2], t[3], ' ', ' ', ' ', ' '}, \
            {T[0], T[1], T[2], T[3], ' ', ' ', ' ', ' '}, {0}, {0}, fn     \
    }

media_object_kind media_object_kinds[media_kind_counts] = {
    MEDIA_KIND(0, "null", "null", "NULL", nullptr),
    MEDIA_KIND(1, "type", "type", "TYPE", nullptr),
    MEDIA_KIND(2, "params", "mprm", "MPRM", media___params_free),
    MEDIA_KIND(3, "capability", "mcap", "MCAP", media___capability_free),
    MEDIA_KIND(4, "name", "mnam", "MNAM", media___name_free),
    MEDIA_KIND(5, "module", "mmod", "MMOD", media___module_destroy),
    MEDIA_KIND(6, "factory", "mfct", "MFCT", media___factory_free),
    MEDIA_KIND(7, "channel_class", "mcls", "MCLS", media___channel_class_free),
    MEDIA_KIND(8, "channel", "mchl", "MCHL", media___channel_free),
    MEDIA_KIND(9, "ostream", "most", "MOST", media___ostream_free),
    MEDIA_KIND(10, "istream", "mist", "MIST", media___istream_free),
    MEDIA_KIND(11, "sample", "msmp", "MSMP", media___sample_free),
};

namespace {

std::atomic<uint64_t> g_alloc_counts{0};
// > 0 while a failure is armed: the allocation that takes it from 1 to 0 fails.
std::atomic<int64_t> g_fail_countdown{0};
// Thread whose allocations count (0: every thread).
std::atomic<uint64_t> g_fail_thread{0};

uint64_t this_thread_key() {
    return static_cast<uint64_t>(pthread_self());
}

}  // namespace

namespace {

// Counts an allocation and tells whether the armed failure hits it.
bool alloc_fails() {
    // Counted before the failure test, so failed allocations and those of other threads are
    // included.
    g_alloc_counts.fetch_add(1, std::memory_order_relaxed);
    if (g_fail_countdown.load(std::memory_order_relaxed) <= 0) return false;
    const uint64_t t = g_fail_thread.load(std::memory_order_relaxed);
    // The thread test comes first, so other threads don't use up the countdown. Armed with 3,
    // matching calls see 3, 2 and 1, and the third fails. Racing threads may push the value below
    // zero, but only one of them sees 1, and the check above treats zero or less as disarmed.
    return (t == 0 || t == this_thread_key()) &&
           g_fail_countdown.fetch_sub(1, std::memory_order_relaxed) == 1;
}

}  // namespace

MLIB_HOT void *media__alloc(size_t size) {
    // A zero size becomes one byte, so that null means failure and not an empty request.
    return alloc_fails() ? nullptr : std::calloc(1, size ? size : 1);
}

void *media__alloc_uninit(size_t size) {
    return alloc_fails() ? nullptr : std::malloc(size ? size : 1);
}

MLIB_HOT void media__free(void *p) {
    std::free(p);
}

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kBlockCache = false;  // a reused block would hide a use after free
#else
constexpr bool kBlockCache = true;
#endif
// Size classes four to an octave, from 4 KiB to 4 MiB, each a multiple of 4 KiB.
constexpr int kClassesPerOctave = 4;
constexpr int kFirstOctave = 12, kLastOctave = 22;
// Ten octaves of four steps, plus one for the top size itself: 41 classes.
constexpr int kClasses = (kLastOctave - kFirstOctave) * kClassesPerOctave + 1;
constexpr size_t kKeptPerClass = 256;              // blocks
constexpr int64_t kKeptBytes = int64_t{32} << 20;  // all classes together

// Free blocks of one size, used as a stack under the class's own lock.
struct block_class {
    size_t size = 0;
    std::mutex m;
    size_t count = 0;
    void *blocks[kKeptPerClass];
};

struct block_cache {
    block_class classes[kClasses];
    // Atomic because the classes lock separately yet share this total.
    std::atomic<int64_t> kept_bytes{0};
    block_cache() {
        for (int i = 0; i < kClasses; ++i) {
            // Rounding up to 4 KiB makes small neighbours coincide: i = 1 gives about 4871, which
            // becomes 8192, as do i = 2 to 4. The search takes the first fit, so the later equals
            // stay empty.
            const double v = std::ldexp(1.0, kFirstOctave) * std::exp2(double(i) / kClassesPerOctave);
            classes[i].size = (static_cast<size_t>(std::ceil(v)) + 4095) & ~size_t{4095};
        }
    }
};

block_cache &blocks() {
    static block_cache c;
    return c;
}

// The class of a block size, or null when its blocks are not kept.
block_class *class_of(size_t size) {
    // Sizes up to 2048 are left out, since even the smallest class would waste half its block or
    // more. 2049 already goes to the 4096 class.
    if (!kBlockCache || size <= (size_t{1} << (kFirstOctave - 1)) || size > (size_t{1} << kLastOctave))
        return nullptr;
    block_cache &c = blocks();
    for (block_class &k : c.classes)
        if (k.size >= size) return &k;
    return nullptr;
}

// Blocks come from the allocator on a cache line's start; the caller's pointer sits `lead` bytes
// into the block, so that the byte `at` bytes after it starts a line.
constexpr size_t kLineBytes = 64;
constexpr size_t lead_of(size_t at) {
    // With at = 100 the remainder is 36, so the lead is 28 and byte 28 + 100 = 128 starts a line.
    // The outer remainder turns a lead of 64 into 0.
    return (kLineBytes - at % kLineBytes) % kLineBytes;
}
void *line_alloc(size_t bytes) {
    // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 100 becomes
    // 128.
    return std::aligned_alloc(kLineBytes, (bytes + kLineBytes - 1) & ~(kLineBytes - 1));
}

}  // namespace

// Returns memory with unspecified contents, since a recycled block keeps its old bytes. The same
// size and at must be given to media__block_free, which works out the lead and the class from them
// again.
MLIB_HOT void *media__block_alloc(size_t size, size_t at) {
    const size_t lead = lead_of(at);
    block_class *k = class_of(size + lead);
    if (alloc_fails()) return nullptr;
    void *base = nullptr;
    if (k) {
        std::lock_guard<std::mutex> g(k->m);
        if (k->count) {
            blocks().kept_bytes.fetch_sub(static_cast<int64_t>(k->size), std::memory_order_relaxed);
            base = k->blocks[--k->count];
        }
    }
    // A new block gets the full class size, not the requested one, so that once freed it can serve
    // any request of its class.
    if (!base) base = line_alloc(k ? k->size : size + lead);
    return base ? static_cast<char *>(base) + lead : nullptr;
}

MLIB_HOT void media__block_free(void *p, size_t size, size_t at) {
    if (!p) return;
    const size_t lead = lead_of(at);
    void *base = static_cast<char *>(p) - lead;
    if (block_class *k = class_of(size + lead)) {
        block_cache &c = blocks();
        std::lock_guard<std::mutex> g(k->m);
        // The bytes are added before the limit is tested, so frees running at once in different
        // classes can't all pass on the same old total. A full class skips the addition.
        if (k->count < kKeptPerClass &&
            c.kept_bytes.fetch_add(static_cast<int64_t>(k->size), std::memory_order_relaxed) +
                    static_cast<int64_t>(k->size) <=
                kKeptBytes) {
            k->blocks[k->count++] = base;
            return;
        }
        // Takes back the addition made above. The count hasn't changed under the lock, so this
        // test is true exactly when the addition took place.
        if (k->count < kKeptPerClass)
            c.kept_bytes.fetch_sub(static_cast<int64_t>(k->size), std::memory_order_relaxed);
    }
    std::free(base);
}

// nth = 1 fails the next matching allocation and 0 disarms. A failure fires once, leaving the
// countdown at zero.
void media__alloc_fail_nth(uint64_t nth, bool this_thread_only) {
    // Disarms first, so the old countdown isn't meant to run against the new thread filter.
    g_fail_countdown.store(0, std::memory_order_relaxed);
    g_fail_thread.store(this_thread_only ? this_thread_key() : 0, std::memory_order_relaxed);
    g_fail_countdown.store(static_cast<int64_t>(nth), std::memory_order_relaxed);
}

bool media__alloc_fail_armed() {
    return g_fail_countdown.load(std::memory_order_relaxed) > 0;
}

uint64_t media__alloc_counts() {
    return g_alloc_counts.load(std::memory_order_relaxed);
}

MLIB_HOT uint64_t media__tick_ms() {
    return media_clock_get()->tick_ms();
}

// Returns 0 on success and -1 when memory runs out. An empty string succeeds with null data, so
// test the result and not the pointer. Whatever out held is overwritten without being freed.
int64_t media__str_dup(len_str *out, uint64_t len, const char *src) {
    out->len = 0;
    out->data = nullptr;
    if (!len) return 0;
    // The extra byte is the terminator, already zero because media__alloc clears its memory. With
    // a null src the whole buffer stays zero, ready for the caller to fill.
    auto *p = static_cast<char *>(media__alloc(len + 1));
    if (!p) return -1;
    if (src) std::memcpy(p, src, len);
    out->len = len;
    out->data = p;
    return 0;
}

void media__str_free(len_str *s) {
    media__free(s->data);
    // Resetting the fields makes a second call harmless.
    s->len = 0;
    s->data = nullptr;
}

MLIB_HOT int64_t media_object_kind_of(const void *obj) {
    if (!obj) return -1;
    const auto *o = static_cast<const media_object *>(obj);
    return o->kind ? o->kind->index : -1;
}

const char *media_object_kind_name(const void *obj) {
    if (!obj) return "";
    const auto *o = static_cast<const media_object *>(obj);
    return o->kind ? o->kind->name.data : "";
}

namespace {

// Accepts null, so creators can pass a failed allocation straight through. It doesn't set
// use_counts, which has to be zeroed beforehand, and kind indexes the table unchecked.
void *object_init(void *mem, int64_t kind) {
    auto *o = static_cast<media_object *>(mem);
    if (!o) return nullptr;
    media_object_kind *k = &media_object_kinds[kind];
    std::memcpy(o->tag, k->live_tag, 8);
    o->kind = k;
    k->live_counts.fetch_add(1, std::memory_order_relaxed);
    k->total_counts.fetch_add(1, std::memory_order_relaxed);
    return o;
}

}  // namespace

void *media___object_create(int64_t kind, size_t size) {
    // A sample's memory is a block (media___object_destroy gives it back as one).
    if (kind == media_kind_sample) return media___object_create_partly_zeroed(kind, size, size);
    return object_init(media__alloc(size), kind);
}

// Bytes past zeroed are left uninitialised, so zeroed must at least cover the object header, use
// count included.
MLIB_HOT void *media___object_create_partly_zeroed(int64_t kind, size_t size, size_t zeroed) {
    void *mem = kind == media_kind_sample ? media__block_alloc(size, sizeof(media_sample))
                                          : media__alloc_uninit(size);
    if (mem) std::memset(mem, 0, zeroed < size ? zeroed : size);
    return object_init(mem, kind);
}

// Compares the first eight bytes of the object, so the tag has to stay at its start.
MLIB_HOT bool media___object_live(const void *obj, int64_t kind) {
    return obj && std::memcmp(obj, media_object_kinds[kind].live_tag, 8) == 0;
}

MLIB_HOT bool media___object_dead(const void *obj, int64_t kind) {
    return obj && std::memcmp(obj, media_object_kinds[kind].dead_tag, 8) == 0;
}

bool media___object_valid(const void *obj, int64_t kind) {
    return media___object_live(obj, kind) || media___object_dead(obj, kind);
}

namespace {

bool object_is_dead(const media_object *o) {
    return o->kind && std::memcmp(o->tag, o->kind->dead_tag, 8) == 0;
}

void object_free(media_object *o) {
    media_object_kind *k = o->kind;
    k->live_counts.fetch_sub(1, std::memory_order_relaxed);
    // Runs before the memory goes back, so it can still read the object. For a sample it must
    // leave size intact, because the block's size is computed from it just below.
    if (k->free_fn) k->free_fn(o);
    if (k == &media_object_kinds[media_kind_sample])
        media__block_free(o, sizeof(media_sample) + reinterpret_cast<media_sample *>(o)->size + 8,
                          sizeof(media_sample));
    else
        media__free(o);
}

}  // namespace

MLIB_HOT void media___object_hold(void *obj) {
    // A new object starts at zero, so the count covers holders only, not the creator, who ends its
    // part with media___object_destroy.
    ++static_cast<media_object *>(obj)->use_counts;
}

void media___object_kill(void *obj) {
    auto *o = static_cast<media_object *>(obj);
    std::memcpy(o->tag, o->kind->dead_tag, 8);
}

// With holders left, this only marks the object dead, and the last media___object_release frees
// it.
MLIB_HOT void media___object_destroy(void *obj) {
    auto *o = static_cast<media_object *>(obj);
    media___object_kill(o);
    if (o->use_counts == 0) object_free(o);
}

MLIB_HOT void media___object_release(void *obj) {
    auto *o = static_cast<media_object *>(obj);
    if (o->use_counts == 0) {
        MLOG_T(1, "err: media___object_release(obj[%p{[%4.4s]%s}]) use counts already 0. %s:%d\n", obj,
               o->tag, media_object_kind_name(o), MLOG_AT);
        return;
    }
    // A live object whose count drops to zero is kept, since its creator hasn't destroyed it yet.
    if (--o->use_counts == 0 && object_is_dead(o)) object_free(o);
}

const char *media__tag(const void *obj) {
    return obj ? static_cast<const char *>(obj) : "";
}

void media___stat_add(media_channel_stat *stat, uint64_t links, uint64_t bytes, uint64_t frames,
                      uint64_t ticks) {
    stat->total_bytes += static_cast<int64_t>(bytes);
    stat->stream_links += links;
    // frames * 1000 / (ticks + 1) < 6, without overflowing for huge frame counts.
    const uint64_t span = ticks == UINT64_MAX ? ticks : ticks + 1;
    // Integer division: over 9999 ticks, 59 frames give 59000 / 10000 = 5 and count as low, while
    // 60 give 6 and don't. Entries without links are skipped.
    if (links && frames <= UINT64_MAX / 1000 && frames * 1000 / span < 6) ++stat->low_fps_counts;
    // The last slot gathers 31 links and more.
    ++stat->stream_links_levels[links < 31 ? links : 31];
    ++stat->bytes_log2_levels[bytes >= (uint64_t{1} << 32) ? 31 : bits_highest_index(bytes)];
    const int64_t t = bits_highest_index(ticks);
    ++stat->tick_log2_levels[t < 31 ? t : 31];
}
