/*
 * Checks object records, type records, channel statistics, capability lists and channel names
 * through the internal functions. Most cases compare kind counters, tags or list contents before
 * and after a step, and some make a chosen allocation fail or capture the log. The kind counters
 * are shared by the whole process, so they are compared with values read earlier and not with
 * fixed numbers. Name tests run on a module made for each test and take the global guard around
 * the calls that open, hold, release or destroy names.
 */
#include <cstring>
#include <string>
#include <vector>

#include "mcore/hash_ex.h"
#include "mmedia/media_test_support.h"

namespace {

using media_test::graph_test;

// Copies by length, so a text without a NUL works, and null data reads as an empty string.
std::string s(const len_str &l) {
    return l.data ? std::string(l.data, l.len) : std::string();
}

// Reads the first eight bytes of a record, where the tag lies. The record may be dead but must
// still be in memory.
std::string tag(const void *obj) {
    return std::string(static_cast<const char *>(obj), 8);
}

class MediaObject : public graph_test {};

// The position of a row is the kind's index, so rows must stay in the order of media_object_kinds.
// The loop runs to media_kind_counts, and a new kind therefore needs a new row.
TEST_F(MediaObject, KindTableNamesIndexesAndTags) {
    const char *rows[][3] = {
        {"null", "null", "NULL"},       {"type", "type", "TYPE"},          {"params", "mprm", "MPRM"},
        {"capability", "mcap", "MCAP"}, {"name", "mnam", "MNAM"},          {"module", "mmod", "MMOD"},
        {"factory", "mfct", "MFCT"},    {"channel_class", "mcls", "MCLS"}, {"channel", "mchl", "MCHL"},
        {"ostream", "most", "MOST"},    {"istream", "mist", "MIST"},       {"sample", "msmp", "MSMP"}};
    for (int i = 0; i < media_kind_counts; ++i) {
        const media_object_kind &k = media_object_kinds[i];
        EXPECT_EQ(s(k.name), rows[i][0]);
        EXPECT_EQ(k.index, i);
        // Tags are eight bytes: four letters and four blanks, lower case while live and upper case
        // once dead. The length is given because a tag has no room for a NUL.
        EXPECT_EQ(std::string(k.live_tag, 8), std::string(rows[i][1]) + "    ");
        EXPECT_EQ(std::string(k.dead_tag, 8), std::string(rows[i][2]) + "    ");
    }
}

// Walks one record through create, two holds, destroy and two releases, then checks the opposite
// order with a second record.
TEST_F(MediaObject, DestroyedWhileHeldKeepsMemoryAndDeadTagUntilLastRelease) {
    const uint64_t live = media_object_kinds[media_kind_type].live_counts;
    const uint64_t total = media_object_kinds[media_kind_type].total_counts;
    media_type *t = media___type_create(5, "video", 3, "x/y", 0, 0, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tag(t), "type    ");
    EXPECT_EQ(media_object_kind_of(t), media_kind_type);
    EXPECT_STREQ(media_object_kind_name(t), "type");
    EXPECT_EQ(media_object_kinds[media_kind_type].live_counts, live + 1);
    EXPECT_EQ(media_object_kinds[media_kind_type].total_counts, total + 1);

    // Two holds are needed to see both cases: the first release must leave the dead record alone,
    // the second must free it.
    media___object_hold(t);
    media___object_hold(t);
    media___object_destroy(t);
    // Still readable (ASan would report a freed record), dead, still counted.
    EXPECT_EQ(tag(t), "TYPE    ");
    EXPECT_TRUE(media___object_dead(t, media_kind_type));
    EXPECT_FALSE(media___object_live(t, media_kind_type));
    EXPECT_EQ(s(t->minor), "x/y");
    media___object_release(t);
    EXPECT_EQ(tag(t), "TYPE    ");
    // A dead record that is still held counts as live in the counter, which drops only when the
    // memory goes.
    EXPECT_EQ(media_object_kinds[media_kind_type].live_counts, live + 1);
    media___object_release(t);  // the last holder frees it
    EXPECT_EQ(media_object_kinds[media_kind_type].live_counts, live);

    // A live object whose holders all let go stays: only the dead tag allows the free.
    media_type *u = media___type_create(5, "audio", 3, "pcm", 0, 0, nullptr);
    media___object_hold(u);
    media___object_release(u);
    EXPECT_EQ(tag(u), "type    ");
    // With no holder left, destroy itself frees the record and the counter is back at its start.
    media___object_destroy(u);
    EXPECT_EQ(media_object_kinds[media_kind_type].live_counts, live);
}

// Checks the layout by addresses: texts right behind the record, format on a multiple of 8, all
// inside one object.
TEST_F(MediaObject, TypeIsOneRecordWithTextsAndAlignedFormat) {
    const unsigned char fmt[6] = {1, 2, 3, 4, 5, 6};
    media_type *t = media___type_create(5, "video", 8, "h264/nal", 304, sizeof fmt, fmt);
    ASSERT_NE(t, nullptr);
    const char *base = reinterpret_cast<const char *>(t);
    EXPECT_EQ(t->major.data, base + sizeof(media_type));
    EXPECT_EQ(t->minor.data, t->major.data + 8);  // "video", NUL, padded to 8
    EXPECT_STREQ(t->major.data, "video");
    EXPECT_STREQ(t->minor.data, "h264/nal");
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t->format) % 8, 0u);
    // The minor text is 8 letters and a NUL, so the format may not start before byte 9 behind it.
    EXPECT_GE(static_cast<const char *>(t->format), t->minor.data + 9);
    EXPECT_EQ(t->format_capacity, 304u);
    EXPECT_EQ(t->format_len, 6u);
    EXPECT_EQ(std::memcmp(t->format, fmt, 6), 0);
    // Six bytes were copied into room for 304, and the byte after them must read as zero.
    EXPECT_EQ(static_cast<const char *>(t->format)[6], 0);
    EXPECT_EQ(t->media_kind, 1u);
    EXPECT_EQ(t->user, 0u);
    media___object_destroy(t);

    // A record longer than the capacity asked for gets the room it needs.
    media_type *u = media___type_create(5, "audio", 3, "pcm", 2, 6, fmt);
    // The caller asked for room for 2 bytes but passed 6, and the larger number counts.
    EXPECT_EQ(u->format_capacity, 6u);
    EXPECT_EQ(std::memcmp(u->format, fmt, 6), 0);
    media___object_destroy(u);
    // These sizes would wrap when added up. They must be refused before any copy, since the texts
    // behind the pointers are only a few bytes long.
    EXPECT_EQ(media___type_create(5, "audio", 3, "pcm", UINT64_MAX, 6, fmt), nullptr);
    EXPECT_EQ(media___type_create(UINT64_MAX - 2, "audio", 3, "pcm", 0, 0, nullptr), nullptr);
}

// "videos" and "vide" fail on their length, "audi0" on its last letter, and case makes no
// difference.
TEST_F(MediaObject, MediaKindOfMajorTypes) {
    const struct {
        const char *major;
        uint64_t kind;
    } rows[] = {{"video", 1}, {"VIDEO", 1}, {"Audio", 2}, {"audio", 2}, {"videos", 0},
                {"vide", 0},  {"", 0},      {"text", 0},  {"audi0", 0}};
    for (const auto &r : rows) {
        // The kind is checked twice: from the function directly and as stored in a created record.
        EXPECT_EQ(media___type_kind(std::strlen(r.major), r.major), r.kind) << r.major;
        media_type *t = media___type_create(std::strlen(r.major), r.major, 1, "x", 0, 0, nullptr);
        EXPECT_EQ(t->media_kind, r.kind) << r.major;
        media___object_destroy(t);
    }
}

// The calls add to one statistic, so each expected number includes the calls before it. The log2
// levels are indexed by the highest set bit, with 31 as the last level.
TEST_F(MediaObject, ChannelStatisticsOfFreedChannels) {
    media_channel_stat st{};
    // links, bytes, frames, ticks
    media___stat_add(&st, 0, 0, 0, 0);
    // Zero has no highest bit and is counted at level 0.
    EXPECT_EQ(st.stream_links_levels[0], 1u);
    EXPECT_EQ(st.bytes_log2_levels[0], 1u);
    EXPECT_EQ(st.tick_log2_levels[0], 1u);
    EXPECT_EQ(st.low_fps_counts, 0u);  // never linked: not counted as slow

    media___stat_add(&st, 2, 1000, 10, 9999);  // 10 frames in 10 s: 1 fps
    EXPECT_EQ(st.low_fps_counts, 1u);
    EXPECT_EQ(st.stream_links_levels[2], 1u);
    // 1000 lies between 2^9 and 2^10, so it counts at level 9; 9999 lies between 2^13 and 2^14.
    EXPECT_EQ(st.bytes_log2_levels[9], 1u);
    EXPECT_EQ(st.tick_log2_levels[13], 1u);

    media___stat_add(&st, 40, uint64_t{1} << 32, 60, 9999);  // 6 fps is not low
    EXPECT_EQ(st.low_fps_counts, 1u);
    // 40 links are more than the last level and are counted at 31, as are 2^32 bytes, whose
    // highest bit is 32.
    EXPECT_EQ(st.stream_links_levels[31], 1u);
    EXPECT_EQ(st.bytes_log2_levels[31], 1u);

    // 2^32 - 1 bytes has its highest bit at 31 too; a huge frame count does not overflow into "slow".
    media___stat_add(&st, 1, (uint64_t{1} << 32) - 1, UINT64_MAX, uint64_t{1} << 40);
    // Now two calls have landed here: the capped 2^32 and 2^32 - 1, which belongs to 31 by itself.
    EXPECT_EQ(st.bytes_log2_levels[31], 2u);
    EXPECT_EQ(st.tick_log2_levels[31], 1u);
    EXPECT_EQ(st.low_fps_counts, 1u);
    // The total is not capped: 0 + 2 + 40 + 1.
    EXPECT_EQ(st.stream_links, 43u);
    EXPECT_EQ(st.total_bytes, static_cast<int64_t>(1000 + (uint64_t{1} << 32) + (uint64_t{1} << 32) - 1));
}

class MediaCapability : public graph_test {};

// Each row gives a list, the result code, and the protocol, sign and types that must be in the
// capability afterwards, also after a failure. "pack:" fails with -5 but has already set its
// protocol.
TEST_F(MediaCapability, TypeLists) {
    const struct {
        const char *list;
        int64_t result;
        const char *protocol;
        int64_t sign;
        std::vector<std::string> types;
    } rows[] = {
        {"pack:video/yuv/420p", 0, "pack", 0, {"video|yuv/420p"}},
        {"pack:video/h264/nal,video/flv1,audio/aac/adts,audio/nellymoser",
         0,
         "pack",
         0,
         {"video|h264/nal", "video|flv1", "audio|aac/adts", "audio|nellymoser"}},
        {"pack+:audio/pcm", 0, "pack", 1, {"audio|pcm"}},
        {"rtdp-:video/*,audio/*", 0, "rtdp", -1, {"video|*", "audio|*"}},
        {"pack:video,audio/pcm", 0, "pack", 0, {"audio|pcm"}},  // an entry without "/" is skipped
        {"pack:/x,x/,a,,a/b", 0, "pack", 0, {"a|b"}},           // "/" first or last, too short
        {"pack: video/x ", 0, "pack", 0, {" video|x "}},        // nothing is trimmed
        {"pack:", -5, "pack", 0, {}},
        {"pack:video", -5, "pack", 0, {}},
        {":video/x", -2, "", 0, {}},
        {"+:video/x", -2, "", 0, {}},
        {"pack", -2, "", 0, {}},
        {"", -2, "", 0, {}},
    };
    for (const auto &r : rows) {
        // The record is made directly because media___capability_create would destroy it on
        // failure, and the state left behind could not be read.
        auto *cap = static_cast<media_capability *>(
            media___object_create(media_kind_capability, sizeof(media_capability)));
        EXPECT_EQ(media___capability_add_types(cap, len_str_of(r.list)), r.result) << r.list;
        EXPECT_EQ(s(cap->protocol), r.protocol) << r.list;
        EXPECT_EQ(cap->sign, r.sign) << r.list;
        std::vector<std::string> got;
        for (uint64_t i = 0; i < cap->type_counts; ++i) {
            // The bar shows where the entry was split: "video|yuv/420p" proves that the first
            // slash counts and later ones stay in the minor text.
            got.push_back(media_test::cat(s(cap->types[i]->major), "|", s(cap->types[i]->minor)));
            EXPECT_EQ(cap->types[i]->format_len, 0u);
        }
        EXPECT_EQ(got, r.types) << r.list;
        media___object_destroy(cap);
    }
}

// "file.mp4" differs in the name and "pack+" only in the sign, and both must give -2.
TEST_F(MediaCapability, LaterListsMustKeepProtocolAndSign) {
    media_capability *cap = media___capability_create(MEDIA_LSTR("pack:video/h264/nal"));
    ASSERT_NE(cap, nullptr);
    test_support::log_capture log;
    EXPECT_EQ(media___capability_add_types(cap, MEDIA_LSTR("file.mp4:video/h264/nal")), -2);
    EXPECT_TRUE(log.any_contains("not match already setted protocol:"));
    EXPECT_EQ(media___capability_add_types(cap, MEDIA_LSTR("pack+:audio/pcm")), -2);
    EXPECT_EQ(media___capability_add_types(cap, MEDIA_LSTR("pack:audio/pcm,audio/aac/adts")), 0);
    // One type from the first list and two from the last; the refused lists added none.
    EXPECT_EQ(cap->type_counts, 3u);
    EXPECT_EQ(s(cap->types[2]->minor), "aac/adts");
    media___object_destroy(cap);

    EXPECT_EQ(media___capability_create(MEDIA_LSTR("pack:")), nullptr);
    EXPECT_TRUE(log.any_contains("media___capability_create(types["));
}

// Makes the first allocation fail, then the second, and so on, until the creation gets through
// without reaching the chosen one.
TEST_F(MediaCapability, NoMemoryAtAnyStepLeavesNothing) {
    int failures = 0;
    for (uint64_t nth = 1; nth < 20; ++nth) {
        media__alloc_fail_nth(nth, true);
        media_capability *cap = media___capability_create(MEDIA_LSTR("pack:video/h264/nal,audio/pcm"));
        // Still armed means that the creation needed fewer than nth allocations, so it must have
        // succeeded. The failure is disarmed before anything else can run into it.
        if (media__alloc_fail_armed()) {
            media__alloc_fail_nth(0, false);
            ASSERT_NE(cap, nullptr);
            EXPECT_EQ(cap->type_counts, 2u);
            media___object_destroy(cap);
            break;
        }
        EXPECT_EQ(cap, nullptr) << nth;
        ++failures;
    }
    // Rounds 1 to 5 each hit one allocation, and round 6 succeeds.
    EXPECT_EQ(failures, 5);  // record, protocol, type array, two types
}

// Both capabilities have the same video wildcard, yet "rtdp" refuses all rows because of its
// protocol. "VIDEO" fails because majors are compared with case, and "pcm/x" because a minor must
// match in full.
TEST_F(MediaCapability, TypeCheck) {
    media_capability *pack = media___capability_create(MEDIA_LSTR("pack:video/*,audio/pcm"));
    media_capability *rtdp = media___capability_create(MEDIA_LSTR("rtdp:video/*,audio/*"));
    const struct {
        const char *major, *minor;
        bool pack, rtdp;
    } rows[] = {{"video", "h264/nal", true, false},  {"video", "yuv/420p", true, false},
                {"audio", "pcm", true, false},       {"audio", "aac/adts", false, false},
                {"VIDEO", "h264/nal", false, false}, {"audio", "pcm/x", false, false}};
    for (const auto &r : rows) {
        media_test::stack_type t(r.major, r.minor);
        EXPECT_EQ(media___type_check(pack, &t.t), r.pack) << r.major << "/" << r.minor;
        EXPECT_EQ(media___type_check(rtdp, &t.t), r.rtdp) << r.major << "/" << r.minor;
    }
    media___object_destroy(pack);
    media___object_destroy(rtdp);
}

// Gives each test its own module and wraps opening and destroying a name in the global guard. The
// helpers take the guard themselves, so tests call them outside their own guard blocks.
class MediaName : public graph_test {
  protected:
    void SetUp() override {
        graph_test::SetUp();
        module = media_module_create(nullptr);
        ASSERT_NE(module, nullptr);
    }
    // A test that has destroyed the module itself sets the pointer to null. The module goes before
    // the base class finishes.
    void TearDown() override {
        if (module) media_module_destroy(module);
        graph_test::TearDown();
    }
    media_name *open(const std::string &n) {
        media__global_guard g(MLOG_AT);
        return media___name_open(module, len_str_slice(n.data(), n.size()));
    }
    void destroy(media_name *n) {
        media__global_guard g(MLOG_AT);
        media___name_destroy(n);
    }
    media_module *module = nullptr;
};

// Opens the same name before and after a destroy, while the first record is still held.
TEST_F(MediaName, OpenTwiceGivesOneRecordAndDestroyedNamesAreOpenedAnew) {
    media_name *a = open("g");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(open("g"), a);
    EXPECT_EQ(module->name_counts, 1u);
    EXPECT_EQ(a->module, module);
    EXPECT_EQ(s(a->name), "g");
    EXPECT_EQ(a->obj.use_counts, 0u);  // opening takes no use
    EXPECT_EQ(open(""), nullptr);

    {
        media__global_guard g(MLOG_AT);
        media___object_hold(a);
    }
    destroy(a);
    media_name *b = open("g");
    // The held record keeps its memory, so the new one cannot get the same address.
    EXPECT_NE(b, a);
    EXPECT_TRUE(media___object_dead(a, media_kind_name));
    // The dead record is out of the table but stays in the module's count until its last release.
    EXPECT_EQ(module->name_counts, 2u);
    {
        media__global_guard g(MLOG_AT);
        media___object_release(a);
    }
    EXPECT_EQ(module->name_counts, 1u);
    destroy(b);
    EXPECT_EQ(module->name_counts, 0u);
}

// The table starts with 23 buckets and grows once it has more names than buckets, so 23 names
// leave it alone and the next one gives 4 * (3 * 24 / 8) + 13 = 49.
TEST_F(MediaName, TableGrowsTo49BucketsAtThe24thName) {
    std::vector<media_name *> names;
    for (int i = 0; i < 23; ++i) names.push_back(open(media_test::cat("n", std::to_string(i))));
    EXPECT_EQ(module->name_table->bucket_counts, 23u);
    names.push_back(open("n23"));
    EXPECT_EQ(module->name_table->bucket_counts, 49u);
    // Opening an existing name returns its record, so this shows that no name was lost when the
    // buckets changed.
    for (int i = 0; i < 24; ++i)
        EXPECT_EQ(open(media_test::cat("n", std::to_string(i))), names[static_cast<size_t>(i)]);
    for (media_name *n : names) destroy(n);
}

TEST_F(MediaName, FailedGrowthKeepsTheOldBuckets) {
    std::vector<media_name *> names;
    for (int i = 0; i < 23; ++i) names.push_back(open(media_test::cat("n", std::to_string(i))));
    test_support::log_capture log;
    // Armed only after 23 names are in, so that the counting starts with the open that wants to
    // grow the table.
    media__alloc_fail_nth(3, true);  // record, its name, then the new bucket array
    names.push_back(open("n23"));
    ASSERT_NE(names.back(), nullptr);
    EXPECT_EQ(log.count("failed when hash_ex_update() name-table"), 1u);
    EXPECT_EQ(module->name_table->bucket_counts, 23u);
    for (int i = 0; i < 24; ++i)
        EXPECT_EQ(open(media_test::cat("n", std::to_string(i))), names[static_cast<size_t>(i)]);
    // The next name grows the table.
    names.push_back(open("n24"));
    // 3 * 25 / 8 is 9 in integers, so 25 names also lead to 49 buckets.
    EXPECT_EQ(module->name_table->bucket_counts, 4u * (3 * 25 / 8) + 13);
    for (media_name *n : names) destroy(n);
}

// The first allocation is the record and the second its text. After either failure neither the
// module nor its table may count the name.
TEST_F(MediaName, NoMemoryForTheRecordOrItsText) {
    for (uint64_t nth : {1, 2}) {
        media__alloc_fail_nth(nth, true);
        EXPECT_EQ(open("x"), nullptr);
        EXPECT_EQ(module->name_counts, 0u);
        EXPECT_EQ(module->name_table->counts, 0u);
    }
}

// A name holds its module, so destroying the module first only marks it dead, and destroying the
// name frees both.
TEST_F(MediaName, ModuleStaysUntilItsLastNameGoes) {
    media_name *a = open("a");
    test_support::log_capture log;
    ASSERT_EQ(media_module_destroy(module), 0);
    EXPECT_TRUE(media___object_dead(module, media_kind_module));
    EXPECT_EQ(media_object_kinds[media_kind_module].live_counts, start_.live[media_kind_module] + 1);
    destroy(a);  // the name held the module: now both are freed
    // Keeps TearDown from destroying the module again.
    module = nullptr;
    EXPECT_EQ(media_object_kinds[media_kind_module].live_counts, start_.live[media_kind_module]);
    EXPECT_EQ(log.count("maybe lost"), 0u);
}

}  // namespace
