/*
 * Tests the module, its factories and channel classes, and both look-ups against the real graph
 * code, with small factory entries in place of real channel families. The fixture creates a
 * module, captures the log, and on the way out destroys the module and checks that no object was
 * reported as lost. Several tests fail one allocation at a time, or pass bad arguments, and then
 * compare the live object counts and the locks with those before the call. Because those counts
 * are shared by the whole process, a test must destroy one module before it creates the next. The
 * last test works without the fixture and registers and searches from several threads.
 */
#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mcore/hash_ex.h"
#include "mmedia/media_test_support.h"

namespace {

using media_test::cat;
using media_test::global_free_elsewhere;
using media_test::graph_test;
using media_test::live;
using media_test::mutex_free_elsewhere;
using media_test::pairs_of;
using media_test::stack_type;
using media_test::test_lock;

std::string s(const len_str &l) {
    return l.data ? std::string(l.data, l.len) : std::string();
}

// Accepts each event and registers nothing, which gives a live factory without classes.
int64_t empty_entry(media_factory *, media_event *) {
    return 0;
}

// Walks the ring by count, not until the head comes round again, so a class_counts that disagrees
// with the ring shows up as a wrong list.
std::vector<std::string> class_names(media_factory *f) {
    std::vector<std::string> out;
    media_channel_class *c = f->classes;
    for (uint64_t i = 0; c && i < f->class_counts; ++i, c = c->next) out.push_back(s(c->name));
    return out;
}

// Owns one module at a time. A test that destroys its module itself has to set `module` to null,
// or TearDown() would destroy it again.
class MediaModule : public graph_test {
  protected:
    void SetUp() override {
        graph_test::SetUp();
        log = std::make_unique<test_support::log_capture>();
    }
    void TearDown() override {
        // The module goes before the log is checked, because the "maybe lost" warning is written
        // while it is being destroyed.
        if (module) {
            EXPECT_EQ(media_module_destroy(module), 0);
            module = nullptr;
        }
        EXPECT_EQ(log->count("maybe lost"), 0u) << log->all();
        log.reset();
        graph_test::TearDown();
    }
    // Stores the new module in the fixture without destroying an earlier one. `conf` may be null,
    // which gives a module without settings.
    media_module *make(const char *conf = nullptr) {
        media_module_desc d{conf ? std::strlen(conf) : 0, conf, testkit_module_on_event};
        module = media_module_create(&d);
        return module;
    }
    media_module *module = nullptr;
    std::unique_ptr<test_support::log_capture> log;
};

TEST_F(MediaModule, CreateReadsTheSettingsAndSetsUpTheNameTable) {
    ASSERT_NE(make("rtdp.id=X\nrtmp.net.port=1935"), nullptr);
    // The pairs must come out in the order of the text, one for each line.
    EXPECT_EQ(pairs_of(module->params), (std::vector<std::pair<std::string, std::string>>{
                                            {"rtdp.id", "X"}, {"rtmp.net.port", "1935"}}));
    EXPECT_EQ(s(module->conf), "rtdp.id=X\nrtmp.net.port=1935");
    EXPECT_EQ(module->channel_on_event, testkit_module_on_event);
    EXPECT_EQ(module->idle_limit_ms, 10000u);
    EXPECT_EQ(module->name_table->bucket_counts, 23u);
    EXPECT_EQ(module->factory_counts, 0u);
    // One module at a time: the counts a module checks when it goes are process-wide.
    ASSERT_EQ(media_module_destroy(module), 0);
    module = nullptr;

    // No descriptor at all is allowed: the module comes up with an empty settings list.
    media_module *bare = media_module_create(nullptr);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->params->counts, 0u);
    EXPECT_EQ(media_module_destroy(bare), 0);
    EXPECT_EQ(media_module_destroy(nullptr), -1);
    // A live object of the wrong kind: the call must notice the kind and return -1 instead of
    // treating the list as a module.
    media_params *not_module = media_params_create(0, nullptr);
    EXPECT_EQ(media_module_destroy(reinterpret_cast<media_module *>(not_module)), -1);
    media_params_destroy(not_module);
}

// Lets the first allocation fail, then the second, and so on, until creation needs fewer
// allocations than `nth`. Each round must leave the number of live modules and settings lists
// where it was.
TEST_F(MediaModule, CreateWithoutMemoryLeavesNothing) {
    const char *conf = "a=1\nb=2";
    const media_module_desc d{std::strlen(conf), conf, nullptr};
    int failures = 0;
    for (uint64_t nth = 1; nth < 20; ++nth) {
        media__alloc_fail_nth(nth, true);
        media_module *m = media_module_create(&d);
        // Still armed means that the chosen allocation was never reached, so this creation ran
        // undisturbed. It has to succeed with both pairs, and the loop is done.
        if (media__alloc_fail_armed()) {
            // Disarmed first, so that the pending failure does not hit the checks or the teardown.
            media__alloc_fail_nth(0, false);
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->params->counts, 2u);
            media_module_destroy(m);
            break;
        }
        // A failing pair leaves a shorter settings list; every other failure leaves no module.
        if (m) {
            // A module did come up although an allocation failed, so the failure must be visible
            // as a missing pair.
            EXPECT_LT(m->params->counts, 2u) << nth;
            media_module_destroy(m);
        } else {
            ++failures;
        }
        EXPECT_EQ(live(media_kind_module), start_.live[media_kind_module]) << nth;
        EXPECT_EQ(live(media_kind_params), start_.live[media_kind_params]) << nth;
    }
    EXPECT_EQ(failures, 5);  // module, name table, buckets, settings text, settings list
}

// Covers the derivation of the short name: only the last extension is cut, a slash takes
// precedence over a backslash, and dots in directories do not count. The files need not exist,
// since an entry is passed in.
TEST_F(MediaModule, FactoryNamesAndFiles) {
    ASSERT_NE(make(), nullptr);
    const struct {
        const char *file, *name;
    } rows[] = {{"fmea.a", "fmea"}, {"x/y/fmea.a", "fmea"}, {"dir/a.b.c", "a.b"}, {"noext", "noext"},
                {"a\\b\\c.d", "c"}, {"dir.x/name", "name"}, {"a\\b/c.d", "c"},    {"/abs/h264.a", "h264"}};
    for (const auto &r : rows) {
        media_factory *f = media_factory_create(module, r.file, empty_entry, nullptr);
        ASSERT_NE(f, nullptr) << r.file;
        EXPECT_EQ(s(f->name), r.name) << r.file;
        EXPECT_EQ(s(f->file), r.file);
        EXPECT_EQ(f->module, module);
        // With an entry given, no library is opened.
        EXPECT_EQ(f->lib, nullptr);
    }
    EXPECT_EQ(module->factory_counts, std::size(rows));
}

// Follows one family from registration to the end of its module and looks at what the entry was
// told each time: the event, its target, the locks held and the settings.
TEST_F(MediaModule, EntryGetsItsLifeCycleWithoutLocksAndRegistersInOrder) {
    ASSERT_NE(make("k=v"), nullptr);
    media_factory *f = media_factory_create(module, "lib/testkit.a", testkit_factory_entry, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(testkit::events_of("entry", "testkit"), (std::vector<std::string>{"create", "start"}));
    // New classes are appended to the ring, so this is the order in which the entry registered
    // them.
    EXPECT_EQ(class_names(f), (std::vector<std::string>{"t_src", "t_sink", "t_xform_v", "t_xform_a",
                                                        "t_refuse_create", "t_refuse_link"}));
    media_channel_class *src = f->classes;
    // The first class, t_src, has no input list, so its input capability stays null.
    EXPECT_EQ(src->in_cap, nullptr);
    ASSERT_NE(src->out_cap, nullptr);
    EXPECT_EQ(src->out_cap->type_counts, 4u);
    EXPECT_EQ(src->channel_on_write, nullptr);
    EXPECT_EQ(src->factory, f);
    EXPECT_NE(src->next->channel_on_write, nullptr);

    // Destroying the module must bring stop and destroy to the entry, which makes four calls in
    // all.
    ASSERT_EQ(media_module_destroy(module), 0);
    module = nullptr;
    const auto calls = testkit::calls_of("entry", "testkit");
    ASSERT_EQ(calls.size(), 4u);
    const char *types[] = {"create", "start", "stop", "destroy"};
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].type, types[i]);
        EXPECT_EQ(calls[i].sub, "");
        EXPECT_EQ(calls[i].target_kind, media_kind_factory);
        EXPECT_EQ(calls[i].source_kind, -1);
        EXPECT_EQ(calls[i].event_lock, nullptr);
        // Holds for all four events, the two sent during module teardown included, although that
        // teardown works under the global lock.
        EXPECT_TRUE(testkit::under_no_lock(calls[i])) << types[i];
        EXPECT_EQ(calls[i].params != nullptr, i < 2) << types[i];  // the settings for create and start
    }
    for (int k = media_kind_type; k < media_kind_counts; ++k)
        if (k != media_kind_params) {
            EXPECT_EQ(live(k), 0u) << media_object_kinds[k].name.data;
        }
}

// A family that refuses create or start is taken down by the same path as a healthy one. It
// therefore still sees stop and destroy, and it sees start only if create succeeded.
TEST_F(MediaModule, FailingEntryGetsStopAndDestroyAndNothingStays) {
    const struct {
        const char *fail_on;
        std::vector<std::string> events;
    } rows[] = {{"create", {"create", "stop", "destroy"}}, {"start", {"create", "start", "stop", "destroy"}}};
    ASSERT_NE(make(), nullptr);
    for (const auto &r : rows) {
        // Clears the recorded calls, so that each row compares only its own events.
        testkit::reset();
        testkit::set_entry_fail(r.fail_on);
        log->clear();
        EXPECT_EQ(media_factory_create(module, "testkit.a", testkit_factory_entry, nullptr), nullptr);
        EXPECT_EQ(testkit::events_of("entry", "testkit"), r.events) << r.fail_on;
        EXPECT_EQ(module->factory_counts, 0u);
        EXPECT_EQ(live(media_kind_factory), start_.live[media_kind_factory]);
        EXPECT_EQ(live(media_kind_channel_class), start_.live[media_kind_channel_class]);
        EXPECT_EQ(live(media_kind_capability), start_.live[media_kind_capability]);
        EXPECT_TRUE(log->any_contains("failed when factory->entry(")) << log->all();
        // The error path must not leave the global lock held; another thread tries it.
        EXPECT_TRUE(global_free_elsewhere());
    }
}

// A family whose second class has a malformed type list.
media_channel_class_desc g_bad_class[2];
// Registers both classes on create and gives up at the first one that is refused. Returning -1
// makes the creation of the whole family fail.
int64_t malformed_entry(media_factory *f, media_event *ev) {
    if (!media_event_is(ev->type, media_ev_create)) return 0;
    for (const media_channel_class_desc &d : g_bad_class)
        if (!media_channel_class_create(f, &d, ev)) return -1;
    return 0;
}

// The first class is well-formed and gets registered, so the test also shows that a class already
// in the ring goes when its family fails.
TEST_F(MediaModule, ClassWithAMalformedTypeListFailsItsFamily) {
    ASSERT_NE(make(), nullptr);
    // The output list is parsed first. Row one has a good output list and fails on the input,
    // where "pack" has no type part; the other two fail on the output before their input is looked
    // at.
    const struct {
        const char *in, *out, *logged;
    } rows[] = {{"pack", "pack:video/yuv/420p", "media___capability_create(in_cap)"},
                {"pack:video/h264/nal", "pack:", "media___capability_create(out_types)"},
                {"pack:video/h264/nal", ":video/x", "media___capability_create(out_types)"}};
    for (const auto &r : rows) {
        log->clear();
        g_bad_class[0] = {MEDIA_LSTR("good"), MEDIA_LSTR("pack:audio/pcm"), len_str{0, nullptr},
                          testkit_module_on_event, nullptr};
        g_bad_class[1] = {MEDIA_LSTR("bad"), len_str_of(r.in), len_str_of(r.out), testkit_module_on_event,
                          nullptr};
        EXPECT_EQ(media_factory_create(module, "bad.a", malformed_entry, nullptr), nullptr);
        EXPECT_TRUE(log->any_contains(r.logged)) << log->all();
        EXPECT_EQ(module->factory_counts, 0u);
        // Back to the starting count means that "good" was removed too, not only "bad".
        EXPECT_EQ(live(media_kind_channel_class), start_.live[media_kind_channel_class]);
        EXPECT_EQ(live(media_kind_type), start_.live[media_kind_type]);
    }
}

// Makes each call with a locked event or under a locked channel and checks that the error return
// leaves things as they were: global lock free, caller's lock held once, nothing registered.
TEST_F(MediaModule, InvalidCallsReleaseGAndRetakeTheCallersLock) {
    ASSERT_NE(make(), nullptr);
    media_factory *f = media_factory_create(module, "fam.a", empty_entry, nullptr);
    // Nothing is left of ".a" before its last dot, so the name is empty. The factory itself is
    // accepted; only registering a class on it is refused.
    media_factory *unnamed = media_factory_create(module, "dir/.a", empty_entry, nullptr);
    ASSERT_NE(f, nullptr);
    ASSERT_NE(unnamed, nullptr);
    EXPECT_EQ(s(unnamed->name), "");
    const media_channel_class_desc good{MEDIA_LSTR("c"), MEDIA_LSTR("pack:audio/pcm"), len_str{0, nullptr},
                                        testkit_module_on_event, nullptr};
    media_channel_class_desc no_name = good;
    no_name.name = len_str{0, nullptr};
    media_channel_class_desc no_handler = good;
    no_handler.channel_on_event = nullptr;
    media_channel_class_desc bad_list = good;
    // A protocol followed by no type: this passes the parameter check and fails later, when the
    // list is parsed.
    bad_list.in_types = MEDIA_LSTR("pack:");

    test_lock t;
    // Takes the caller's lock once. The factory and class calls hand it over through t.ev; the
    // searches take no event and run while it stays held.
    ASSERT_EQ(media_ctx_event_lock(&t.ev, MLOG_AT), 0);
    media_type *stack[4];
    media_channel_class *classes[4];
    stack_type from("video", "h264/nal"), to("video", "yuv/420p"), empty("", "pcm");
    const std::vector<std::pair<const char *, std::function<bool()>>> calls = {
        {"factory without module", [&] { return !media_factory_create(nullptr, "a.a", empty_entry, &t.ev); }},
        {"factory without file", [&] { return !media_factory_create(module, "", empty_entry, &t.ev); }},
        {"factory with null file",
         [&] { return !media_factory_create(module, nullptr, empty_entry, &t.ev); }},
        {"factory of a missing library",
         [&] { return !media_factory_create(module, "/nonexistent/x.so", nullptr, &t.ev); }},
        {"class without factory", [&] { return !media_channel_class_create(nullptr, &good, &t.ev); }},
        {"class without descriptor", [&] { return !media_channel_class_create(f, nullptr, &t.ev); }},
        {"class without name", [&] { return !media_channel_class_create(f, &no_name, &t.ev); }},
        {"class without handler", [&] { return !media_channel_class_create(f, &no_handler, &t.ev); }},
        {"class of an unnamed factory", [&] { return !media_channel_class_create(unnamed, &good, &t.ev); }},
        {"class with a bad list", [&] { return !media_channel_class_create(f, &bad_list, &t.ev); }},
        {"search with empty major",
         [&] { return media_search_transform(module, &empty.t, &to.t, 4, stack, classes) == -1; }},
        {"search without stacks",
         [&] { return media_search_transform(module, &from.t, &to.t, 4, nullptr, classes) == -1; }},
        {"search with stack size 0",
         [&] { return media_search_transform(module, &from.t, &to.t, 0, stack, classes) == -1; }},
        {"search without module",
         [&] { return media_search_transform(nullptr, &from.t, &to.t, 4, stack, classes) == -1; }},
        {"class search with empty name", [&] { return !media_search_channel_class(module, nullptr, 0, ""); }},
    };
    for (const auto &[what, call] : calls) {
        log->clear();
        EXPECT_TRUE(call()) << what;
        // Argument errors are logged as "invalid param."; the missing library and the malformed
        // list get past that check and are logged as "failed when".
        EXPECT_TRUE(log->any_contains("invalid param.") || log->any_contains("failed when")) << what;
        EXPECT_TRUE(global_free_elsewhere()) << what;
        // A count of 1 shows that the lock was taken back exactly once: 0 would mean it was left
        // open, 2 that it was taken twice.
        EXPECT_EQ(t.h.lockcounts, 1u) << what;
        // The count alone could be wrong, so another thread also confirms that the mutex really is
        // taken.
        EXPECT_FALSE(mutex_free_elsewhere(t.m)) << what;
    }
    media_ctx_event_unlock(&t.ev, MLOG_AT);
    EXPECT_EQ(f->class_counts, 0u);
}

// Same scheme as for the module, now over a factory and the six classes its entry registers.
// Wherever the allocation fails, the family as a whole must fail and leave no type, capability,
// class or factory.
TEST_F(MediaModule, NoMemoryAnywhereInAFactoryAndItsClasses) {
    ASSERT_NE(make(), nullptr);
    int failures = 0;
    // The bound only stops a runaway loop; normally it ends at the first round in which the
    // failure is not reached.
    for (uint64_t nth = 1; nth < 200; ++nth) {
        testkit::reset();
        media__alloc_fail_nth(nth, true);
        media_factory *f = media_factory_create(module, "testkit.a", testkit_factory_entry, nullptr);
        if (media__alloc_fail_armed()) {
            media__alloc_fail_nth(0, false);
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->class_counts, 6u);
            break;
        }
        ++failures;
        // A failure inside a class registration counts as well, since the entry reports it and
        // creation then returns null.
        EXPECT_EQ(f, nullptr) << nth;
        EXPECT_EQ(module->factory_counts, 0u) << nth;
        for (int k : {media_kind_type, media_kind_capability, media_kind_factory, media_kind_channel_class})
            EXPECT_EQ(live(k), start_.live[k]) << nth << " " << media_object_kinds[k].name.data;
    }
    // The factory and its two names, then every class: record, three texts, capabilities.
    EXPECT_GT(failures, 30);
}

TEST_F(MediaModule, LoadsTheEntryOfASharedLibrary) {
    ASSERT_NE(make(), nullptr);
    // Keep the library mapped after the factory closes it, to read what its entry saw.
    void *lib = dlopen(MMEDIA_TESTKIT_DL, RTLD_NOW);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto *events = static_cast<char *>(dlsym(lib, "testkit_dl_events"));
    ASSERT_NE(events, nullptr);
    // The library records the events it gets in this buffer, so it is emptied before the factory
    // is made.
    events[0] = '\0';

    media_factory *f = media_factory_create(module, MMEDIA_TESTKIT_DL, nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_NE(f->lib, nullptr);
    // Both handles refer to the same loaded library, so looking the symbol up through either gives
    // the same address.
    EXPECT_EQ(reinterpret_cast<void *>(f->entry), dlsym(lib, "media_factory_entry"));
    // Only the directory and the last extension are cut; the "lib" prefix is part of the name.
    EXPECT_EQ(s(f->name), "libmmedia_testkit_dl");
    EXPECT_STREQ(events, "create,start,");
    ASSERT_EQ(media_module_destroy(module), 0);
    module = nullptr;
    // Stop and destroy ran from the library's code, so it was still loaded when the factory was
    // taken down.
    EXPECT_STREQ(events, "create,start,stop,destroy,");
    dlclose(lib);

    make();
    log->clear();
    // This library loads but has no media_factory_entry, so it reaches the second failure branch,
    // where the handle has to be closed again.
    EXPECT_EQ(media_factory_create(module, "libm.so.6", nullptr, nullptr), nullptr);
    EXPECT_TRUE(log->any_contains("failed when shl_get_proc() media_factory_entry with syserr["))
        << log->all();
    log->clear();
    EXPECT_EQ(media_factory_create(module, "/nonexistent/lib.so", nullptr, nullptr), nullptr);
    EXPECT_TRUE(log->any_contains("failed when shl_load() with syserr[")) << log->all();
    EXPECT_EQ(module->factory_counts, 0u);
}

// Checks from inside the entry that the caller's channel lock and the global lock are both free,
// and after the call that the caller has its lock back.
TEST_F(MediaModule, HandOverFreesTheCallersLockWhileTheEntryRuns) {
    ASSERT_NE(make(), nullptr);
    // Static because the entry is a plain function pointer: a lambda that converts to one cannot
    // capture, so it reaches the lock and the result this way.
    static test_lock *probe_lock;
    static std::atomic<int> probe_ok;
    test_lock t;
    probe_lock = &t;
    probe_ok = 0;
    auto probe = [](media_factory *f, media_event *ev) -> int64_t {
        if (media_event_is(ev->type, media_ev_create)) {
            const bool free_lock = mutex_free_elsewhere(probe_lock->m) && probe_lock->h.lockcounts == 0;
            // With no output array and a maximum of 0, the call serves just to get the number of
            // locks held.
            const bool no_locks = media_lock_check_held(nullptr, 0) == 0;
            const bool g_free = global_free_elsewhere();
            // The entry calls back into the graph with its own event.
            const media_channel_class_desc d{MEDIA_LSTR("probe_class"), MEDIA_LSTR("pack:audio/pcm"),
                                             len_str{0, nullptr}, testkit_module_on_event, nullptr};
            const bool registered = media_channel_class_create(f, &d, ev) != nullptr;
            // Set to 1 or -1, so that the 0 from before the call would show that create never
            // reached the entry.
            probe_ok =
                free_lock && (no_locks || !media_lock_check_enabled()) && g_free && registered ? 1 : -1;
        }
        return 0;
    };
    ASSERT_EQ(media_ctx_event_lock(&t.ev, MLOG_AT), 0);
    media_factory *f = media_factory_create(module, "probe.a", probe, &t.ev);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(probe_ok.load(), 1);
    EXPECT_EQ(t.h.lockcounts, 1u);
    EXPECT_FALSE(mutex_free_elsewhere(t.m));
    // Without the checker nothing is recorded about held locks, so there is nothing to ask; the
    // mutex test above covers that build.
    if (media_lock_check_enabled()) {
        EXPECT_TRUE(media_lock_check_holds(media_lock_rank_channel, &t.h));
    }
    EXPECT_EQ(f->class_counts, 1u);
    media_ctx_event_unlock(&t.ev, MLOG_AT);
}

TEST_F(MediaModule, SearchChannelClassByName) {
    ASSERT_NE(make(), nullptr);
    media_factory *kit = media_factory_create(module, "testkit.a", testkit_factory_entry, nullptr);
    // Adds four families besides the test kit, so that a name can be looked for across several
    // factories.
    ASSERT_EQ(testkit::install_codec_standins(module), 0);
    media_factory *none = media_factory_create(module, "none.a", empty_entry, nullptr);
    // Returns "class@factory", or "-" when nothing is found, so that one comparison covers both
    // the class and its owner.
    auto find = [&](media_module *m, media_factory *f, const char *name) -> std::string {
        media_channel_class *c = media_search_channel_class(m, f, std::strlen(name), name);
        return c ? s(c->name) + "@" + s(c->factory->name) : "-";
    };
    EXPECT_EQ(find(module, nullptr, "h264_decode"), "h264_decode@h264");
    EXPECT_EQ(find(module, nullptr, "aac_decode"), "aac_decode@faacx");
    EXPECT_EQ(find(module, kit, "t_sink"), "t_sink@testkit");
    EXPECT_EQ(find(module, kit, "h264_decode"), "-");  // a factory with classes: only its own
    EXPECT_EQ(find(module, none, "nellymoser_decode"), "nellymoser_decode@fnellymoser");  // no classes: all
    // The factory has no classes, so the search falls back to the module, and there is none.
    EXPECT_EQ(find(nullptr, none, "aac_decode"), "-");
    // One character short and, next, one too many: the whole name has to match.
    EXPECT_EQ(find(module, nullptr, "h264_decod"), "-");
    EXPECT_EQ(find(module, nullptr, "h264_decode_"), "-");
    log->clear();
    EXPECT_EQ(media_search_channel_class(module, nullptr, 0, "x"), nullptr);
    EXPECT_TRUE(log->any_contains("media_search_channel_class(mod[")) << log->all();
}

// A family reaching yuv/420p from flv1 over two classes; registered before the codec families.
int64_t detour_entry(media_factory *f, media_event *ev) {
    static const media_channel_class_desc classes[] = {
        {MEDIA_LSTR("x_long"), MEDIA_LSTR("pack:video/flv1"), MEDIA_LSTR("pack:video/aaa"),
         testkit_module_on_event, nullptr},
        {MEDIA_LSTR("x_mid"), MEDIA_LSTR("pack:video/aaa"), MEDIA_LSTR("pack:video/yuv/420p"),
         testkit_module_on_event, nullptr},
        // Not "pack" on both sides: never part of a chain.
        {MEDIA_LSTR("x_io"), MEDIA_LSTR("pack:video/flv1"), MEDIA_LSTR("io.function:video/yuv/420p"),
         testkit_module_on_event, nullptr},
    };
    // Registers on create only; start, stop and destroy are accepted without further work.
    if (!media_event_is(ev->type, media_ev_create)) return 0;
    for (const auto &d : classes)
        if (!media_channel_class_create(f, &d, ev)) return -1;
    return 0;
}

// One search and its expected answer. `chain` and `produced` run in parallel and have `want`
// entries each when a chain is expected; both are empty for -1.
struct search_row {
    const char *from_major, *from_minor, *to_major, *to_minor;
    int64_t stack_size;
    int64_t want;
    std::vector<std::string> chain;  // class names, then the minor type each produces
    std::vector<std::string> produced;
};

// Turns the result into text such as "2 aac_encode>aac/adts aac_decode>pcm", so that a mismatch is
// readable at once. With -1 the loop does not run and the text is just "-1".
std::string run_search(media_module *m, const search_row &r) {
    stack_type from(r.from_major, r.from_minor), to(r.to_major, r.to_minor);
    // Sized to exactly stack_size, the limit the search is told, so both arrays hold no more than
    // it may use.
    std::vector<media_type *> types(static_cast<size_t>(r.stack_size), nullptr);
    std::vector<media_channel_class *> classes(static_cast<size_t>(r.stack_size), nullptr);
    const int64_t n = media_search_transform(m, &from.t, &to.t, r.stack_size, types.data(), classes.data());
    std::string out = std::to_string(n);
    for (int64_t i = 0; i < n; ++i)
        out +=
            cat(" ", s(classes[static_cast<size_t>(i)]->name), ">", s(types[static_cast<size_t>(i)]->minor));
    return out;
}

// Builds the same text as run_search() from the expected row; the two formats have to be changed
// together.
std::string expected(const search_row &r) {
    std::string out = std::to_string(r.want);
    for (size_t i = 0; i < r.chain.size(); ++i) out += cat(" ", r.chain[i], ">", r.produced[i]);
    return out;
}

TEST_F(MediaModule, TransformSearchOverTheCodecFamilies) {
    ASSERT_NE(make(), nullptr);
    ASSERT_EQ(testkit::install_codec_standins(module), 0);
    // Equal source and target types still need real classes: pcm to pcm takes encoder and decoder,
    // and the same search with a stack of 1 finds nothing. The last rows cover a target that no
    // chain reaches, a wildcard target and a difference in letter case.
    const search_row rows[] = {
        {"video", "h264/nal", "video", "yuv/420p", 8, 1, {"h264_decode"}, {"yuv/420p"}},
        {"audio", "pcm", "audio", "pcm", 8, 2, {"aac_encode", "aac_decode"}, {"aac/adts", "pcm"}},
        {"video", "flv1", "video", "h264/nal", 8, 2, {"flv_decode", "h264_encode"}, {"yuv/420p", "h264/nal"}},
        {"audio",
         "nellymoser",
         "audio",
         "aac/adts",
         8,
         2,
         {"nellymoser_decode", "aac_encode"},
         {"pcm", "aac/adts"}},
        {"audio", "aac/raw", "audio", "pcm", 8, 1, {"aac_decode"}, {"pcm"}},
        {"video", "flv1", "video", "yuv/420p", 1, 1, {"flv_decode"}, {"yuv/420p"}},
        {"audio", "pcm", "audio", "pcm", 1, -1, {}, {}},
        {"video", "flv1", "video", "h264/nal", 1, -1, {}, {}},
        {"video", "yuv/420p", "audio", "pcm", 8, -1, {}, {}},
        {"video", "h264/nal", "video", "*", 8, -1, {}, {}},  // "*" is no wildcard for the target
        {"VIDEO", "h264/nal", "video", "yuv/420p", 8, -1, {}, {}},
    };
    for (const auto &r : rows) {
        log->clear();
        EXPECT_EQ(run_search(module, r), expected(r)) << r.from_minor << " -> " << r.to_minor;
        EXPECT_EQ(log->size(), 0u) << "a search that finds nothing is not logged";
    }
}

TEST_F(MediaModule, TransformSearchTakesTheFirstChainNotTheShortest) {
    ASSERT_NE(make(), nullptr);
    // Has to come before the codec families, since the ring is searched in the order of
    // registration.
    ASSERT_NE(media_factory_create(module, "detour.a", detour_entry, nullptr), nullptr);
    ASSERT_EQ(testkit::install_codec_standins(module), 0);
    // x_long is met first and its output is followed to x_mid before flv_decode is looked at,
    // although flv_decode would do it in one step.
    const search_row first{
        "video", "flv1", "video", "yuv/420p", 8, 2, {"x_long", "x_mid"}, {"aaa", "yuv/420p"}};
    EXPECT_EQ(run_search(module, first), expected(first));
    // Too small a stack for the detour: the one-step chain of a later family.
    const search_row small{"video", "flv1", "video", "yuv/420p", 1, 1, {"flv_decode"}, {"yuv/420p"}};
    EXPECT_EQ(run_search(module, small), expected(small));
}

// Returns the same -1 as a fruitless search, but through the parameter check, which is why a log
// line is expected here.
TEST_F(MediaModule, TransformSearchOfAModuleWithoutFactoriesIsInvalid) {
    ASSERT_NE(make(), nullptr);
    const search_row r{"video", "h264/nal", "video", "yuv/420p", 8, -1, {}, {}};
    EXPECT_EQ(run_search(module, r), "-1");
    EXPECT_TRUE(log->any_contains("media_search_transform(mod[")) << log->all();
    EXPECT_TRUE(log->any_contains("from[")) << log->all();
}

TEST_F(MediaModule, DestroyAfterFullUseLosesNothingButReportsWhatIsLeft) {
    ASSERT_NE(make("rtdp.id=X"), nullptr);
    ASSERT_NE(media_factory_create(module, "testkit.a", testkit_factory_entry, nullptr), nullptr);
    ASSERT_EQ(testkit::install_codec_standins(module), 0);
    {
        // The name calls are made under the global lock. The name is opened and destroyed again,
        // so it must not be among the lost objects when the module goes.
        media__global_guard g(MLOG_AT);
        media___name_destroy(media___name_open(module, MEDIA_LSTR("g")));
    }
    ASSERT_EQ(media_module_destroy(module), 0);
    module = nullptr;
    EXPECT_EQ(log->count("maybe lost"), 0u) << log->all();
    for (int k = media_kind_type; k < media_kind_counts; ++k)
        if (k != media_kind_params) {
            EXPECT_EQ(live(k), 0u) << media_object_kinds[k].name.data;
        }
    EXPECT_EQ(live(media_kind_params), start_.live[media_kind_params]);

    // A list still alive when the module goes is reported with the kind's counts.
    make();
    // Kept alive on purpose across the destruction of the module, to provoke the warning.
    media_params *kept = media_params_create(0, nullptr);
    ASSERT_EQ(media_module_destroy(module), 0);
    module = nullptr;
    // Read after the module is gone and its own settings list with it, so the number matches what
    // the warning counted.
    const std::string want = cat("media params[", std::to_string(live(media_kind_params)), "] his-counts[");
    EXPECT_EQ(log->count("maybe lost"), 1u) << log->all();
    EXPECT_TRUE(log->any_contains(want)) << log->all();
    EXPECT_TRUE(log->any_contains("] warn: media___module_destroy(0x")) << log->all();
    media_params_destroy(kept);
    // Removes the expected warning, because TearDown() fails on any "maybe lost" still in the log.
    log->clear();
}

// Four threads each register ten families and search between registrations. Entries run with the
// global lock released, so the rings change while other threads are at work.
TEST(MediaModuleConcurrency, FamiliesRegisterAndSearchFromSeveralThreads) {
    testkit::reset();
    media_module *module = media_module_create(nullptr);
    ASSERT_NE(module, nullptr);
    ASSERT_EQ(testkit::install_codec_standins(module), 0);
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value, since the loop variable changes while the thread is running;
        // the rest is shared by reference and outlives the join.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const std::string file = cat("t", std::to_string(t), "_", std::to_string(i), ".a");
                if (!media_factory_create(module, file.c_str(), testkit_factory_entry, nullptr)) ++errors;
                stack_type from("audio", "pcm"), to("audio", "pcm");
                media_type *types[8];
                media_channel_class *classes[8];
                // The codec families were registered before the threads started and come first in
                // the ring, so the answer stays the same chain of two classes whatever the others
                // add.
                if (media_search_transform(module, &from.t, &to.t, 8, types, classes) != 2) ++errors;
                // This thread's own family has finished registering by now, so at least one t_sink
                // exists.
                if (!media_search_channel_class(module, nullptr, 6, "t_sink")) ++errors;
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(errors.load(), 0);
    // Four codec families plus 4 threads times 10 families. A lost update of the ring or the count
    // would show here.
    EXPECT_EQ(module->factory_counts, 4u + 40u);
    // Create and start for each of the 44 families; the teardown below adds stop and destroy,
    // which makes four each.
    EXPECT_EQ(testkit::calls_of("entry").size(), 2u * 44u);
    test_support::log_capture log;
    ASSERT_EQ(media_module_destroy(module), 0);
    EXPECT_EQ(log.count("maybe lost"), 0u) << log.all();
    EXPECT_EQ(testkit::calls_of("entry").size(), 4u * 44u);
    testkit::reset();
}

}  // namespace
