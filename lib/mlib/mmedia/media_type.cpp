// Stream types, capabilities (parsed type lists of channel classes) and channel-name records.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "mcore/hash_ex.h"
#include "mmedia/media_internal.h"

PRINTF_EX_MODULE("lib.mlib.mmedia.media_channel")

namespace {

// Lengths are 64-bit but the precision of "%.*s" is an int. A plain cast would turn 2^32 + 5 into
// 5 and could turn other lengths negative, so large ones are cut to INT32_MAX.
int as_int(uint64_t n) {
    return n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
}

// memcmp and "%s" need a non-null pointer even when there is nothing to read. The length is not
// touched, so a text with null data must carry length 0 wherever the two are used together.
const char *text_of(const len_str &s) {
    return s.data ? s.data : "";
}

// Room of a text in a type record: the text, its NUL and padding, (len + 4) & ~3.
uint64_t text_room(uint64_t len) {
    // The result is a multiple of 4 and at least len + 1, so the NUL fits: 3 gives 4, 5 gives 8
    // and 8 gives 12.
    return (len + 4) & ~uint64_t{3};
}

// Rounds up to a multiple of 8 and leaves exact multiples alone: 0 stays 0, 20 becomes 24, 24
// stays 24.
uint64_t round8(uint64_t n) {
    return (n + 7) & ~uint64_t{7};
}

using name_ring = media__ring<media_name, &media_name::prev, &media_name::next>;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Types

uint64_t media___type_kind(uint64_t major_len, const char *major) {
    // Both known names have five letters, so the length test already turns away "vide" and
    // "videos". The comparisons then read exactly five bytes, and the text needs no NUL.
    if (major_len != 5 || !major) return 0;
    if (strncasecmp(major, "video", 5) == 0) return 1;
    if (strncasecmp(major, "audio", 5) == 0) return 2;
    return 0;
}

// Builds the record, both texts and the format in one allocation, so destroying the object gives
// back all of it. The inputs are copied. Returns null for a part longer than kMaxPart or when
// there is no memory.
media_type *media___type_create(uint64_t major_len, const char *major, uint64_t minor_len, const char *minor,
                                uint64_t format_capacity, uint64_t format_len, const void *format) {
    // A null pointer overrides its length. This has to come before the offsets are computed and
    // before the copies, which test only the lengths.
    if (!major) major_len = 0;
    if (!minor) minor_len = 0;
    if (!format) format_len = 0;
    // Lengths that cannot be one allocation (they would wrap the size below).
    constexpr uint64_t kMaxPart = uint64_t{1} << 40;
    if (major_len > kMaxPart || minor_len > kMaxPart || format_capacity > kMaxPart || format_len > kMaxPart)
        return nullptr;
    // The format record starts on an 8-byte boundary: families read it as a structure.
    const uint64_t major_off = sizeof(media_type);
    // With "video" and "h264/nal" the major text takes 8 bytes and the minor 12, so the format
    // starts at the next multiple of 8 after those 20 bytes.
    const uint64_t minor_off = major_off + text_room(major_len);
    const uint64_t format_off = round8(minor_off + text_room(minor_len));
    // The larger value wins: a capacity of 2 with a 6-byte format gives room for 6, so the copy
    // below cannot run over.
    const uint64_t capacity = format_capacity > format_len ? format_capacity : format_len;
    // The extra byte leaves a zero after a format that fills its capacity. No NUL is written here
    // for the texts or the format, so this relies on the object memory coming back zeroed.
    auto *t = static_cast<media_type *>(media___object_create(media_kind_type, format_off + capacity + 1));
    if (!t) return nullptr;
    char *base = reinterpret_cast<char *>(t);
    char *ma = base + major_off;
    char *mi = base + minor_off;
    if (major_len) std::memcpy(ma, major, major_len);
    if (minor_len) std::memcpy(mi, minor, minor_len);
    t->major = len_str{major_len, ma};
    t->minor = len_str{minor_len, mi};
    t->format_capacity = capacity;
    t->format = base + format_off;
    if (format_len) std::memcpy(t->format, format, format_len);
    t->format_len = format_len;
    // The kind ignores case, so "VIDEO" is also kind 1, although the comparisons of types below
    // are case-sensitive.
    t->media_kind = media___type_kind(major_len, major);
    return t;
}

// Compares the texts only: two streams of one type with different format records are equal.
// Lengths go first, so memcmp stays inside both texts. Neither pointer may be null.
bool media___type_equal(const media_type *a, const media_type *b) {
    return a->major.len == b->major.len && a->minor.len == b->minor.len &&
           std::memcmp(text_of(a->major), text_of(b->major), a->major.len) == 0 &&
           std::memcmp(text_of(a->minor), text_of(b->minor), a->minor.len) == 0;
}

bool media___type_check(const media_capability *cap, const media_type *type) {
    if (!cap || !type) return false;
    if (cap->protocol.len != 4 || std::memcmp(cap->protocol.data, "pack", 4) != 0) return false;
    for (uint64_t i = 0; i < cap->type_counts; ++i) {
        const media_type *c = cap->types[i];
        if (c->major.len != type->major.len ||
            std::memcmp(text_of(c->major), text_of(type->major), c->major.len) != 0)
            continue;
        if (c->minor.len == 1 && c->minor.data[0] == '*') return true;
        if (c->minor.len == type->minor.len &&
            std::memcmp(text_of(c->minor), text_of(type->minor), c->minor.len) == 0)
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Capabilities

void media___capability_free(media_object *obj) {
    // The cast back from the object header needs that header to be the first member of
    // media_capability.
    auto *cap = reinterpret_cast<media_capability *>(obj);
    media__str_free(&cap->protocol);
    // The capability owns the types in its array, which media___capability_add_types made for it.
    // They go before the array that points to them.
    for (uint64_t i = 0; i < cap->type_counts; ++i) media___object_destroy(cap->types[i]);
    media__free(cap->types);
    cap->types = nullptr;
    cap->type_counts = 0;
}

// Parses "protocol[+|-]:major/minor,..." and appends the types. The first list fixes protocol and
// sign, later ones must repeat them. Returns 0, -2 for a bad protocol, -3 or -4 without memory, -5
// when no entry was valid. A failure undoes nothing: a protocol or types stored before it stay in
// the capability until that is destroyed.
int64_t media___capability_add_types(media_capability *cap, len_str types) {
    char tail[192];
    int64_t r = 0;
    const char *s = types.data ? types.data : "";
    const uint64_t n = types.data ? types.len : 0;
    const char *colon = static_cast<const char *>(std::memchr(s, ':', n));
    uint64_t proto_len = colon ? static_cast<uint64_t>(colon - s) : 0;
    int64_t sign = 0;
    // A sign right before the colon is cut off the name: "rtdp-:" gives the name "rtdp" and sign
    // -1. For "+:video/x" the name shrinks to length 0 and is refused below.
    if (proto_len && (s[proto_len - 1] == '-' || s[proto_len - 1] == '+')) {
        sign = s[proto_len - 1] == '-' ? -1 : 1;
        --proto_len;
    }
    const char *end = s + n;
    uint64_t commas = 0;
    uint64_t accepted = 0;
    if (!colon || !proto_len) {
        std::snprintf(tail, sizeof tail, "failed with invalid protocol type[%.*s]. %s:%d\n",
                      as_int(colon ? static_cast<uint64_t>(colon - s) : n), s, MLOG_AT);
        r = -2;
        goto fail;
    }
    // Null data means that no list has been accepted for the protocol yet, which needs a record
    // that starts out zeroed.
    if (!cap->protocol.data) {
        if (media__str_dup(&cap->protocol, proto_len, s)) {
            std::snprintf(tail, sizeof tail, "failed when save protocol str[%*.*s] %s:%d\n",
                          as_int(proto_len), as_int(proto_len), s, MLOG_AT);
            r = -4;
            goto fail;
        }
        cap->sign = sign;
    } else if (cap->protocol.len != proto_len || std::memcmp(cap->protocol.data, s, proto_len) != 0 ||
               cap->sign != sign) {
        std::snprintf(tail, sizeof tail,
                      "failed with invalid protocol type[not match already setted protocol:%.*s]. %s:%d\n",
                      as_int(proto_len), s, MLOG_AT);
        r = -2;
        goto fail;
    }
    // Commas plus one is the upper bound of entries, so the append loop needs no bounds check.
    // Skipped entries just leave slots unused: "video/a,b,audio/c" reserves three and fills two.
    for (const char *p = colon + 1; p < end; ++p) commas += *p == ',';
    {
        const uint64_t slots = cap->type_counts + commas + 1;
        auto **grown = static_cast<media_type **>(media__alloc(slots * sizeof(media_type *)));
        if (!grown) {
            std::snprintf(tail, sizeof tail, "failed when malloc(%ld) type-list %s:%d\n",
                          static_cast<long>(slots * sizeof(media_type *)), MLOG_AT);
            r = -3;
            goto fail;
        }
        // The old array is freed only after the new one exists and holds its pointers, so running
        // out of memory leaves the earlier types in place.
        if (cap->type_counts) std::memcpy(grown, cap->types, cap->type_counts * sizeof(media_type *));
        media__free(cap->types);
        cap->types = grown;
    }
    // The bound is <= so that an empty last entry is visited and skipped. For "pack:" n and pos
    // are both 5, the entry has length 0, and pos becomes 6, which ends the loop.
    for (uint64_t pos = static_cast<uint64_t>(colon - s) + 1; pos <= n;) {
        const char *p = s + pos;
        const char *e = static_cast<const char *>(std::memchr(p, ',', n - pos));
        if (!e) e = end;
        const uint64_t len = static_cast<uint64_t>(e - p);
        // The first slash splits the entry, so "video/h264/nal" becomes "video" and "h264/nal". A
        // slash at either end would leave an empty part, and such entries are skipped without an
        // error.
        const char *slash = len >= 2 ? static_cast<const char *>(std::memchr(p, '/', len)) : nullptr;
        if (slash && slash != p && slash != e - 1) {
            media_type *t =
                media___type_create(static_cast<uint64_t>(slash - p), p, static_cast<uint64_t>(e - slash - 1),
                                    slash + 1, 0, 0, nullptr);
            if (!t) {
                std::snprintf(tail, sizeof tail, "failed when save type[%*.*s]. %s:%d\n", as_int(len),
                              as_int(len), p, MLOG_AT);
                r = -4;
                goto fail;
            }
            cap->types[cap->type_counts++] = t;
            ++accepted;
        }
        pos += len + 1;
    }
    // Counts this call only, so a later list without a valid entry fails even if the capability
    // already has types.
    if (!accepted) {
        std::snprintf(tail, sizeof tail, "failed have not any valid type(like audio/mp3). %s:%d\n", MLOG_AT);
        r = -5;
        goto fail;
    }
    return 0;
fail:
    MLOG_T(
        1,
        "err: media___capability_add_types(capability[%p{counst[%ld], protocol[%.*s]}], types[%p{%.*s}]) %s",
        static_cast<void *>(cap), static_cast<long>(cap->type_counts), as_int(cap->protocol.len),
        text_of(cap->protocol), static_cast<void *>(types.data), as_int(n), s, tail);
    return r;
}

// Returns a capability that the caller owns and ends with media___object_destroy, or null. An
// invalid list gives null as well as a lack of memory.
media_capability *media___capability_create(len_str types) {
    auto *cap = static_cast<media_capability *>(
        media___object_create(media_kind_capability, sizeof(media_capability)));
    if (!cap) {
        MLOG_T(1, "err: media___capability_create(types[%p{%.*s}]) failed when malloc(%d). %s:%d\n",
               static_cast<void *>(types.data), as_int(types.data ? types.len : 0), text_of(types),
               static_cast<int>(sizeof(media_capability)), MLOG_AT);
        return nullptr;
    }
    if (media___capability_add_types(cap, types)) {
        MLOG_T(1,
               "err: media___capability_create(types[%p{%.*s}]) failed when media___capability_add_types(). "
               "%s:%d\n",
               static_cast<void *>(types.data), as_int(types.data ? types.len : 0), text_of(types), MLOG_AT);
        // Takes along whatever the failed parse had already stored: the protocol text, the array
        // and the types.
        media___object_destroy(cap);
        return nullptr;
    }
    return cap;
}

// ---------------------------------------------------------------------------------------------
// Channel names

void media___name_free(media_object *obj) {
    auto *name = reinterpret_cast<media_name *>(obj);
    media_module *module = name->module;
    // The module is null when media___name_open gives up on a record before linking it. Ring and
    // counter then never knew the record and must not be changed.
    if (module) {
        name_ring::remove(module->names, name);
        --module->name_counts;
        name->module = nullptr;
        // Comes after the last use of the module, because the name's hold may be the one that
        // still keeps a destroyed module in memory.
        media___object_release(module);
    }
    media__str_free(&name->name);
}

// Does nothing for a name that is already dead. The record leaves the table here, but stays in the
// module's ring and counter until media___name_free runs.
void media___name_destroy(media_name *name) {
    if (!media___object_live(name, media_kind_name)) return;
    // Out of the table at once: a channel that opens the name later gets a new record, even while
    // this one is still held.
    if (name->module && name->module->name_table) hash_ex_del(name->module->name_table, &name->name);
    // Has to follow the table removal: without holders this frees the record and the text that
    // served as the key.
    media___object_destroy(name);
}

// Finds the record of a name or makes one with its own copy of the text. It takes no use on the
// record, so a caller that keeps the pointer must hold it. Returns null for an empty name, a dead
// module or a lack of memory.
media_name *media___name_open(media_module *module, len_str name) {
    if (!name.data || !name.len || !media___object_live(module, media_kind_module) || !module->name_table) {
        MLOG_T(1, "err: media___name_open(mod[%p], name[%p{%*.*s}]) invalid param. %s:%d\n",
               static_cast<void *>(module), static_cast<void *>(name.data), as_int(name.data ? name.len : 0),
               as_int(name.data ? name.len : 0), text_of(name), MLOG_AT);
        return nullptr;
    }
    if (auto *found = static_cast<media_name *>(hash_ex_get(module->name_table, &name))) return found;
    auto *rec = static_cast<media_name *>(media___object_create(media_kind_name, sizeof(media_name)));
    if (rec && media__str_dup(&rec->name, name.len, name.data)) {
        media___object_destroy(rec);
        rec = nullptr;
    }
    if (!rec) {
        MLOG_T(1,
               "err: media___name_open(mod[%p], name[%p{%*.*s}]) failed when malloc() channel-name. %s:%d\n",
               static_cast<void *>(module), static_cast<void *>(name.data), as_int(name.len),
               as_int(name.len), name.data, MLOG_AT);
        return nullptr;
    }
    // On failure rec->module is still null, so the destroy frees only the record and its text.
    if (hash_ex_add(module->name_table, rec)) {
        MLOG_T(1, "err: media___name_open(mod[%p], name[%p{%*.*s}]) failed when hash_ex_add(). %s:%d\n",
               static_cast<void *>(module), static_cast<void *>(name.data), as_int(name.len),
               as_int(name.len), name.data, MLOG_AT);
        media___object_destroy(rec);
        return nullptr;
    }
    // Linking starts once nothing that follows can fail the open. Hold, ring entry, counter and
    // module pointer belong together, and media___name_free takes back all four.
    media___object_hold(module);
    name_ring::append(module->names, rec);
    ++module->name_counts;
    rec->module = module;
    hash_ex *tbl = module->name_table;
    if (tbl->counts > tbl->bucket_counts) {
        const uint64_t n = tbl->counts;
        // The integer division comes first: 24 names give 3 * 24 / 8 = 9 and 4 * 9 + 13 = 49
        // buckets.
        const uint64_t grown = 4 * (3 * n / 8) + 13;
        auto *buckets = static_cast<uint64_t *>(media__alloc(grown * sizeof(uint64_t)));
        // A failed growth is only a warning, since the name is already in the table. The old
        // buckets stay in use and the next new name tries again.
        if (!buckets || hash_ex_update(tbl, buckets, grown)) {
            media__free(buckets);
            MLOG_T(
                2,
                "warn: media___name_open(mod[%p], name[%p{%*.*s}]) failed when hash_ex_update() name-table "
                "%s:%d\n",
                static_cast<void *>(module), static_cast<void *>(name.data), as_int(name.len),
                as_int(name.len), name.data, MLOG_AT);
        } else {
            // The old array may go only now that the table has moved to the new one; name_buckets
            // keeps the pointer for the next growth.
            media__free(module->name_buckets);
            module->name_buckets = buckets;
        }
    }
    return rec;
}
