// The module, the factories (channel families) and their channel classes; class look-up and the
// search for a chain of transform classes between two stream types.
#include <dlfcn.h>

#include <cstddef>
#include <cstring>

#include "mcore/hash_ex.h"
#include "mcore/mevent.h"
#include "mmedia/media_internal.h"

PRINTF_EX_MODULE("lib.mlib.mmedia.media_channel")

namespace {

// Length of the bucket array of a module's name table. The allocation and hash_ex_init() both use
// it, so the table cannot index past the array.
constexpr uint64_t kNameBuckets = 23;
// Copied into the idle_limit_ms of a module once its memory is there; 10000 ms is 10 s.
constexpr uint64_t kIdleLimitMs = 10000;

using factory_ring = media__ring<media_factory, &media_factory::prev, &media_factory::next>;
using class_ring = media__ring<media_channel_class, &media_channel_class::prev, &media_channel_class::next>;

// The "%.*s" precision is an int. A longer length is cut to INT32_MAX; a plain cast could turn it
// negative, which printf takes as no precision and reads on to a NUL.
int as_int(uint64_t n) {
    return n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
}

// Gives log calls a pointer that "%s" can take. A text with a length limit still needs that limit
// beside it, since len_str carries its own length.
const char *text_of(const len_str &s) {
    return s.data ? s.data : "";
}

// Used as the entry test of the public calls: a null pointer or an object of another kind, such as
// a settings list passed as a module, does not pass.
bool module_live(const media_module *m) {
    return media___object_live(m, media_kind_module);
}
bool factory_live(const media_factory *f) {
    return media___object_live(f, media_kind_factory);
}
bool class_live(const media_channel_class *c) {
    return media___object_live(c, media_kind_channel_class);
}

// A class without a type list on one side has a null capability there and fails this test, which
// keeps pure sources and sinks out of transform chains. The length is compared first, so memcmp
// reads four bytes only where there are four.
bool is_pack(const media_capability *cap) {
    return cap && cap->protocol.len == 4 && std::memcmp(cap->protocol.data, "pack", 4) == 0;
}

// Short name of a factory file: after the last "/" (or the last backslash when there is no "/"),
// up to the last ".".
len_str short_name_of(const char *file) {
    const char *base = std::strrchr(file, '/');
    // With both separators present the slash wins: "a\b/c.d" gives "c.d" here and "c" in the end.
    // "a\b\c.d" has no slash and also ends as "c".
    if (!base) base = std::strrchr(file, '\\');
    base = base ? base + 1 : file;
    // Searched in the last path part only, so the dot of a directory does not count: "dir.x/name"
    // stays "name". "dir/a.b.c" gives "a.b", and "dir/.a" gives an empty name.
    const char *dot = std::strrchr(base, '.');
    const size_t len = dot ? static_cast<size_t>(dot - base) : std::strlen(base);
    // The result points into `file` and is not terminated at its end; a caller that keeps it has
    // to copy it by length.
    return len_str{len, const_cast<char *>(base)};
}

// Calls a factory's entry with G released (and no channel lock).
int64_t call_entry(media_factory *f, media_event_name_index type, media_params *params) {
    // The factory is the target of the event and there is no source. `params` is the module's
    // settings for create and start, and null for stop and destroy.
    media_event ev = media__event_make(type, len_str{0, nullptr}, f, nullptr, nullptr,
                                       reinterpret_cast<void *>(f->entry), params);
    media_factory_entry_fn entry = f->entry;
    return media__call_out(&ev, MLOG_AT, [&] { return entry(f, &ev); });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Module

media_module *media_module_create(const media_module_desc *desc) {
    // These two are taken out of `desc` early so that the error messages below can print them when
    // `desc` is null.
    const void *on_event = desc ? reinterpret_cast<const void *>(desc->channel_on_event) : nullptr;
    const void *conf = desc ? static_cast<const void *>(desc->conf) : nullptr;
    auto *m = static_cast<media_module *>(media___object_create(media_kind_module, sizeof(media_module)));
    auto *tbl = static_cast<hash_ex *>(media__alloc(sizeof(hash_ex)));
    auto *buckets = static_cast<uint64_t *>(media__alloc(kNameBuckets * sizeof(uint64_t)));
    // The three allocations are tried together and judged once, so the failure branch at the end
    // may meet any mix of null and valid pointers.
    bool ok = m && tbl && buckets;
    if (ok && desc) {
        // A null or zero-length text is no error: m->conf is left as the object was created, and
        // the settings list below is built from that empty text.
        if (desc->conf && desc->conf_len) ok = media__str_dup(&m->conf, desc->conf_len, desc->conf) == 0;
        m->channel_on_event = desc->channel_on_event;
    }
    if (ok) {
        // Built from the module's own copy of the text, so the list does not depend on how long
        // the caller keeps `desc`.
        m->params = media_params_create(m->conf.len, m->conf.data);
        ok = m->params != nullptr;
    }
    if (!ok) {
        MLOG_T(
            1,
            "err: media_module_create(desc[%p{channel_on_event[%p], conf[%p]}]) failed when malloc module. "
            "%s:%d\n",
            static_cast<const void *>(desc), on_event, conf, MLOG_AT);
    } else {
        m->idle_limit_ms = kIdleLimitMs;
        // The table is intrusive: a media_name carries its own chain link (hash_next) and its own
        // key (name), and the two offsets tell the table where they lie.
        if (hash_ex_init(tbl, buckets, kNameBuckets, hash_ex_len_str_value, hash_ex_len_str_comp,
                         offsetof(media_name, hash_next), offsetof(media_name, name), nullptr, nullptr)) {
            MLOG_T(1,
                   "err: media_module_create(desc[%p{channel_on_event[%p], conf[%p]}]) failed when "
                   "hash_ex_init(). "
                   "%s:%d\n",
                   static_cast<const void *>(desc), on_event, conf, MLOG_AT);
            ok = false;
        }
    }
    if (!ok) {
        // Nothing of a module that never came up stays behind.
        media__free(tbl);
        media__free(buckets);
        // The table was not attached yet, so it is freed separately above. The module's null
        // name_table tells media___module_destroy() that the module never came up, and no lost
        // objects are reported.
        if (m) media___object_destroy(m);
        return nullptr;
    }
    // Attached last, when nothing can fail any more. From here the module owns both blocks, and a
    // non-null name_table marks a module that came up.
    m->name_table = tbl;
    m->name_buckets = buckets;
    return m;
}

// Last step of a module's life: gives back what its fields own. It also has to cope with a
// half-built module, hence the tests before the event and the settings list are destroyed.
void media___module_destroy(media_object *obj) {
    auto *m = reinterpret_cast<media_module *>(obj);
    if (m->queue.event) mevent_destroy(m->queue.event);
    m->queue.event = nullptr;
    // The module's own settings list goes before the counts are read below, otherwise it would be
    // reported as lost itself.
    if (m->params) media_params_destroy(m->params);
    m->params = nullptr;
    media__str_free(&m->conf);
    // Only a module that came up has had a graph whose objects could be lost.
    const bool was_up = m->name_table != nullptr;
    // `was_up` is read before this point because name_table, which it is derived from, is nulled
    // here.
    media__free(m->name_buckets);
    media__free(m->name_table);
    m->name_buckets = nullptr;
    m->name_table = nullptr;
    if (!was_up) return;
    // The counts belong to the process, not to this module: an object of a second module, or a
    // settings list a caller still keeps, shows up in this warning too.
    for (media_object_kind &k : media_object_kinds) {
        const uint64_t live = k.live_counts.load(std::memory_order_relaxed);
        if (live)
            MLOG_T(2, "warn: media___module_destroy(%p) media %s[%ld] his-counts[%ld] maybe lost.\r\n",
                   static_cast<void *>(m), k.name.data, static_cast<long>(live),
                   static_cast<long>(k.total_counts.load(std::memory_order_relaxed)));
    }
}

// Kills the module first, then takes its factories down one by one. The hold keeps the structure
// usable up to the last line, although each factory that goes gives back its reference to the
// module.
void media__module_destroy(media_module *module) {
    media___object_kill(module);
    media___object_hold(module);
    media__queue_clear(&module->queue);
    // The search starts again from the head in each round, because media__factory_destroy() runs
    // the entry with G released and the ring may change meanwhile. The loop ends because a
    // destroyed factory no longer counts as live, even while someone still holds it.
    while (media_factory *f = media__ring_first_live<media_factory, &media_factory::next>(
               module->factories, media_kind_factory)) {
        // Keeps `f` valid across its own destruction, whose last step gives up a use of it.
        media___object_hold(f);
        media__factory_destroy(f);
        media___object_release(f);
    }
    media___object_release(module);
}

// Takes G for the whole teardown, apart from the calls into factory entries, which release it.
// Returns 0 when the module was destroyed and -1, with a log line, for anything that is not a live
// module.
int64_t media_module_destroy(media_module *module) {
    media__global_guard g(MLOG_AT);
    if (!module_live(module)) {
        MLOG_T(1, "err: media_module_destroy(mod[%p{[%4.4s]}]) invalid param. %s:%d\n",
               static_cast<void *>(module), media__tag(module), MLOG_AT);
        return -1;
    }
    media___object_hold(module);
    media__module_destroy(module);
    media___object_release(module);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Factories

void media___factory_free(media_object *obj) {
    auto *f = reinterpret_cast<media_factory *>(obj);
    // Closed here and not in media__factory_destroy(): the library's code has to stay mapped while
    // its entry still handles stop and destroy, and until the last use of the factory is gone.
    if (f->lib) dlclose(f->lib);
    f->lib = nullptr;
    // A factory whose creation failed before it was linked has no module, so there is no ring
    // entry or count to undo.
    if (media_module *m = f->module) {
        // The ring entry goes only when the factory is freed, not when it is killed. Code walking
        // the ring can therefore meet dead factories and has to test for live ones.
        factory_ring::remove(m->factories, f);
        --m->factory_counts;
        f->module = nullptr;
        // Comes after the ring and the count were updated, since giving back this reference may
        // free the module.
        media___object_release(m);
    }
    media__str_free(&f->name);
    media__str_free(&f->file);
}

// The order is part of the contract with the entry: stop arrives while the classes still exist,
// then the classes are destroyed, then destroy arrives. A factory whose create or start failed
// goes through the same sequence.
void media__factory_destroy(media_factory *f) {
    media___object_kill(f);
    media___object_hold(f);
    media__queue_clear(&f->queue);
    call_entry(f, media_ev_stop, nullptr);
    // Like the factory loop of the module, this relies on a destroyed class no longer being live,
    // and starts from the head each time.
    while (media_channel_class *c = media__ring_first_live<media_channel_class, &media_channel_class::next>(
               f->classes, media_kind_channel_class)) {
        media___object_hold(c);
        media__channel_class_destroy(c);
        media___object_release(c);
    }
    call_entry(f, media_ev_destroy, nullptr);
    media___object_release(f);
}

// Builds the factory, loads its entry from the file when none is given, links it into the module,
// and only then sends create and start. The result is null if any step fails; nothing of the
// factory stays linked in that case.
media_factory *media_factory_create(media_module *module, const char *factory_file,
                                    media_factory_entry_fn entry, media_event *ctx_event) {
    // Gives up the lock behind ctx_event for the duration of the call and takes it back on return,
    // on the early error returns as well. Without this the entry would run under the caller's
    // lock.
    media__handover handover(ctx_event, MLOG_AT);
    const media__event_text ev_text = media__event_str(ctx_event);
// Puts the same description of the arguments before each message. __VA_OPT__ adds the comma only
// when there are further arguments.
#define FACTORY_ERR(tail, ...)                                                                              \
    MLOG_T(1,                                                                                               \
           "err: media_factory_create(mod[%p{[%4.4s]}], factory_file[%s], entry[%p], ctx_event[%s]) " tail, \
           static_cast<void *>(module), media__tag(module), factory_file ? factory_file : "",               \
           reinterpret_cast<void *>(entry), ev_text.s __VA_OPT__(, ) __VA_ARGS__)
    // The file name is required even when `entry` is given, because the factory's name is derived
    // from it.
    if (!module_live(module) || !factory_file || !*factory_file) {
        FACTORY_ERR("invalid param. %s:%d\n", MLOG_AT);
        return nullptr;
    }
    auto *f = static_cast<media_factory *>(media___object_create(media_kind_factory, sizeof(media_factory)));
    const len_str short_name = short_name_of(factory_file);
    // The tests run left to right, so nothing is copied into a null `f`. If only the first copy
    // succeeds, destroying the object frees it.
    if (!f || media__str_dup(&f->file, std::strlen(factory_file), factory_file) ||
        media__str_dup(&f->name, short_name.len, short_name.data)) {
        FACTORY_ERR("failed when malloc() factory. %s:%d\n", MLOG_AT);
        if (f) media___object_destroy(f);
        return nullptr;
    }
    if (!entry) {
        // RTLD_NOW resolves all undefined symbols at load time, so a library with a missing symbol
        // fails here and not in the middle of a later call.
        void *lib = dlopen(factory_file, RTLD_NOW);
        if (!lib) {
            // Read once and kept: dlerror() clears its message when it is called, and it may
            // return null.
            const char *why = dlerror();
            FACTORY_ERR("failed when shl_load() with syserr[%s]. %s:%d\n", why ? why : "", MLOG_AT);
            media___object_destroy(f);
            return nullptr;
        }
        void *sym = dlsym(lib, "media_factory_entry");
        if (!sym) {
            const char *why = dlerror();
            FACTORY_ERR("failed when shl_get_proc() media_factory_entry with syserr[%s]. %s:%d\n",
                        why ? why : "", MLOG_AT);
            // Closed by hand because f->lib is not set yet, so freeing the factory would not close
            // it.
            dlclose(lib);
            media___object_destroy(f);
            return nullptr;
        }
        f->lib = lib;
        entry = reinterpret_cast<media_factory_entry_fn>(sym);
    }
    f->entry = entry;
    // One use for the factory's reference, one for this call.
    media___object_hold(module);
    media___object_hold(module);
    // Linked before the entry runs, because the entry registers its classes on this factory during
    // create.
    factory_ring::append(module->factories, f);
    ++module->factory_counts;
    f->module = module;
    // G is released while the entry runs, so another thread may destroy the factory or the module
    // in that time. This use keeps `f` readable for the checks that follow.
    media___object_hold(f);

    int64_t r = call_entry(f, media_ev_create, module->params);
    // Start is sent only after a successful create, and only if the factory was not destroyed in
    // the meantime.
    if (r == 0 && factory_live(f)) r = call_entry(f, media_ev_start, module->params);
    media_factory *result = f;
    if (r != 0 || !factory_live(f)) {
        FACTORY_ERR("failed when factory->entry(%p{[%4.4s]%s}). %s:%d\n", static_cast<void *>(f),
                    media__tag(f), text_of(f->name), MLOG_AT);
        // A factory that was destroyed during its own entry call has had its teardown; only one
        // that is still live gets it here.
        if (factory_live(f)) media__factory_destroy(f);
        result = nullptr;
    }
    // The factory goes first: if this was its last use, freeing it still works on the module's
    // ring, and the module is held until the next line.
    media___object_release(f);
    media___object_release(module);
    return result;
#undef FACTORY_ERR
}

// ---------------------------------------------------------------------------------------------
// Channel classes

void media___channel_class_free(media_object *obj) {
    auto *c = reinterpret_cast<media_channel_class *>(obj);
    // Null for a class whose creation failed before it was linked, as with a malformed type list.
    if (media_factory *f = c->factory) {
        class_ring::remove(f->classes, c);
        --f->class_counts;
        c->factory = nullptr;
        media___object_release(f);
    }
    if (c->in_cap) media___object_destroy(c->in_cap);
    if (c->out_cap) media___object_destroy(c->out_cap);
    c->in_cap = c->out_cap = nullptr;
    media__str_free(&c->name);
    media__str_free(&c->in_types);
    media__str_free(&c->out_types);
}

// Copies the descriptor's texts, parses both type lists and links the class at the end of the
// factory's ring, so look-ups meet classes in the order of registration. Called from within a
// factory's entry as a rule, with the entry's own event as ctx_event.
media_channel_class *media_channel_class_create(media_factory *factory, const media_channel_class_desc *desc,
                                                media_event *ctx_event) {
    media__handover handover(ctx_event, MLOG_AT);
    const media__event_text ev_text = media__event_str(ctx_event);
    const len_str none{0, nullptr};
    // Bound to `none` when there is no descriptor, so the error macro can print all three texts
    // without testing `desc` for them.
    const len_str &dn = desc ? desc->name : none;
    const len_str &di = desc ? desc->in_types : none;
    const len_str &dout = desc ? desc->out_types : none;
    // Remembered because the macro may read the factory's name only when the pointer really is a
    // live factory.
    const bool flive = factory_live(factory);
#define CLASS_ERR(tail, ...)                                                                               \
    MLOG_T(1,                                                                                              \
           "err: media_channel_class_create(factory[%p{[%4.4s]%s}],  desc[%p{name[%.*s], in_types[%.*s], " \
           "out_types[%.*s], channel_on_event[%p], channel_on_write[%p]}], ctx_event[%s]) " tail,          \
           static_cast<void *>(factory), media__tag(factory), flive ? text_of(factory->name) : "",         \
           static_cast<const void *>(desc), as_int(dn.data ? dn.len : 0), text_of(dn),                     \
           as_int(di.data ? di.len : 0), text_of(di), as_int(dout.data ? dout.len : 0), text_of(dout),     \
           desc ? reinterpret_cast<void *>(desc->channel_on_event) : nullptr,                              \
           desc ? reinterpret_cast<void *>(desc->channel_on_write) : nullptr,                              \
           ev_text.s __VA_OPT__(, ) __VA_ARGS__)
    // A factory with an empty name, such as one made from "dir/.a", cannot own classes. The type
    // lists are optional, but the name and the event handler are not.
    if (!flive || !factory->name.len || !desc || !dn.data || !dn.len || !desc->channel_on_event) {
        CLASS_ERR("invalid param. %s:%d\n", MLOG_AT);
        return nullptr;
    }
    auto *c = static_cast<media_channel_class *>(
        media___object_create(media_kind_channel_class, sizeof(media_channel_class)));
    if (!c || media__str_dup(&c->name, dn.len, dn.data) ||
        (di.data && media__str_dup(&c->in_types, di.len, di.data)) ||
        (dout.data && media__str_dup(&c->out_types, dout.len, dout.data))) {
        CLASS_ERR("failed when malloc. %s:%d\n", MLOG_AT);
        if (c) media___object_destroy(c);
        return nullptr;
    }
    c->channel_on_event = desc->channel_on_event;
    c->channel_on_write = desc->channel_on_write;
    // An empty list is valid and leaves the capability null: the class has no output, or no input
    // below. The output list is parsed first, so when both are malformed the log names out_types.
    if (c->out_types.len && !(c->out_cap = media___capability_create(c->out_types))) {
        CLASS_ERR("failed when media___capability_create(%s). %s:%d\n", "out_types", MLOG_AT);
        media___object_destroy(c);
        return nullptr;
    }
    if (c->in_types.len && !(c->in_cap = media___capability_create(c->in_types))) {
        CLASS_ERR("failed when media___capability_create(%s). %s:%d\n", "in_cap", MLOG_AT);
        media___object_destroy(c);
        return nullptr;
    }
    // Nothing can fail from here on, so the reference, the ring entry and the count need no undo
    // path.
    media___object_hold(factory);
    c->factory = factory;
    class_ring::append(factory->classes, c);
    ++factory->class_counts;
    return c;
#undef CLASS_ERR
}

// ---------------------------------------------------------------------------------------------
// Look-up

namespace {

// Compares by length and bytes, so `name` needs no terminator and a prefix does not match:
// "h264_decod" is not "h264_decode".
bool name_is(const media_channel_class *c, uint64_t len, const char *name) {
    return c->name.len == len && std::memcmp(c->name.data, name, len) == 0;
}

media_channel_class *search_in_factory(media_factory *f, uint64_t len, const char *name) {
    media_channel_class *c = f->classes;
    if (!c) return nullptr;
    // The ring has no end marker; the walk stops on reaching the head again. Classes that are dead
    // but still held are passed over.
    do {
        if (class_live(c) && name_is(c, len, name)) return c;
        c = c->next;
    } while (c != f->classes);
    return nullptr;
}

// Lets a class appear only once in a chain, which also ends the recursion where one class undoes
// another, as an encoder and a decoder do.
bool in_stack(media_channel_class *const *class_stack, int64_t depth, const media_channel_class *c) {
    for (int64_t i = 0; i < depth; ++i)
        if (class_stack[i] == c) return true;
    return false;
}

// Depth-first search for a class that accepts `t`, trying factories and classes in ring order.
// Returns the length of the chain, or -1. From audio/pcm back to audio/pcm, aac_encode is entered
// at depth 0 with aac/adts, then aac_decode matches at depth 1 and the result is 2.
int64_t search_from(media_module *m, media_type *t, media_type *target, int64_t depth, int64_t stack_size,
                    media_type **type_stack, media_channel_class **class_stack) {
    media_factory *f = m->factories;
    if (!f) return -1;
    do {
        media_channel_class *c = f->classes;
        if (c) {
            do {
                if (class_live(c) && is_pack(c->in_cap) && is_pack(c->out_cap) &&
                    media___type_check(c->in_cap, t) && !in_stack(class_stack, depth, c)) {
                    media_capability *out = c->out_cap;
                    // All outputs of this class are compared with the target before any of them is
                    // followed. A class later in the ring is tried only after this one's branches
                    // failed, so the chain found is the first and not necessarily the shortest.
                    for (uint64_t i = 0; i < out->type_counts; ++i) {
                        if (media___type_equal(out->types[i], target)) {
                            class_stack[depth] = c;
                            type_stack[depth] = out->types[i];
                            return depth + 1;
                        }
                    }
                    // Keeps the next level inside both stacks. With stack_size 1 and depth 0 the
                    // test is 1 < 1, so only chains of one class can be found.
                    if (out->type_counts && depth + 1 < stack_size) {
                        for (uint64_t i = 0; i < out->type_counts; ++i) {
                            // Has to be set before the recursion, since in_stack() at the next
                            // level looks at the entries below its own depth. A branch that fails
                            // leaves its entries behind, so only the first entries, up to the
                            // returned length, are meaningful.
                            class_stack[depth] = c;
                            type_stack[depth] = out->types[i];
                            const int64_t r = search_from(m, out->types[i], target, depth + 1, stack_size,
                                                          type_stack, class_stack);
                            // Success is at least 1, because a match at depth d returns d + 1.
                            if (r > 0) return r;
                        }
                    }
                }
                c = c->next;
            } while (c != f->classes);
        }
        f = f->next;
    } while (f != m->factories);
    return -1;
}

}  // namespace

media_channel_class *media_search_channel_class(media_module *module, media_factory *factory,
                                                uint64_t name_len, const char *name) {
    media__global_guard g(MLOG_AT);
    if (!name || !name_len) {
        MLOG_T(1,
               "err: media_search_channel_class(mod[%p{[%4.4s]}], factory[%p], name[%*.*s]) invalid param. "
               "%s:%d\n",
               static_cast<void *>(module), media__tag(module), static_cast<void *>(factory), 0, 0, "",
               MLOG_AT);
        return nullptr;
    }
    // A live factory that has classes is searched alone, without a fallback to the others and
    // without a look at `module`. With no factory, or one without classes, the whole module is
    // searched.
    if (factory_live(factory) && factory->class_counts) return search_in_factory(factory, name_len, name);
    if (!module_live(module) || !module->factories) return nullptr;
    media_factory *f = module->factories;
    do {
        if (media_channel_class *c = search_in_factory(f, name_len, name)) return c;
        f = f->next;
    } while (f != module->factories);
    return nullptr;
}

int64_t media_search_transform(media_module *module, media_type *from, media_type *to, int64_t stack_size,
                               media_type **type_stack, media_channel_class **class_stack) {
    media__global_guard g(MLOG_AT);
    // Both halves of both types must be non-empty. They are compared as they stand: "*" as the
    // target's minor type finds nothing.
    const bool types_ok = from && to && from->major.len && from->major.data && from->minor.len &&
                          from->minor.data && to->major.len && to->major.data && to->minor.len &&
                          to->minor.data;
    // A module without factories counts as an invalid call and is logged, while a search that
    // merely finds no chain returns -1 silently.
    if (!module_live(module) || !module->factory_counts || !types_ok || stack_size < 1 || !type_stack ||
        !class_stack) {
        const len_str none{0, nullptr};
        const len_str &fa = from ? from->major : none;
        const len_str &fi = from ? from->minor : none;
        const len_str &ta = to ? to->major : none;
        const len_str &ti = to ? to->minor : none;
        MLOG_T(1,
               "err: media_search_transform(mod[%p{[%4.4s]}], from[%p{%*.*s/%*.*s}], to[%p{%*.*s/%*.*s}], "
               "stack_size[%ld], type_stack[%p], class_stack[%p]) invalid param. %s:%d\n",
               static_cast<void *>(module), media__tag(module), static_cast<void *>(from),
               as_int(fa.data ? fa.len : 0), as_int(fa.data ? fa.len : 0), text_of(fa),
               as_int(fi.data ? fi.len : 0), as_int(fi.data ? fi.len : 0), text_of(fi),
               static_cast<void *>(to), as_int(ta.data ? ta.len : 0), as_int(ta.data ? ta.len : 0),
               text_of(ta), as_int(ti.data ? ti.len : 0), as_int(ti.data ? ti.len : 0), text_of(ti),
               static_cast<long>(stack_size), static_cast<void *>(type_stack),
               static_cast<void *>(class_stack), MLOG_AT);
        return -1;
    }
    // Only a starting value: search_from() overwrites it with the output of the first class it
    // enters. After a success, type_stack[i] is what class_stack[i] produces, and `from` itself is
    // not in the result.
    type_stack[0] = from;
    return search_from(module, from, to, 0, stack_size, type_stack, class_stack);
}
