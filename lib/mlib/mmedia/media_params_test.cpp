/*
 * Builds parameter lists from text and through the set calls, then compares their pairs in ring
 * order, their text form and the exact return codes. Since reading a key can move the head of the
 * ring, the order of the calls inside a test is part of what it checks. The memory tests make the
 * nth allocation fail and rely on a list and each of its pairs taking one allocation apiece. The
 * live and total counters of the list kind are shared by all lists, so tests compare them with
 * values taken beforehand.
 */
#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mmedia/media_test_support.h"

using media_test::pairs_of;
using media_test::str;
using pairs = std::vector<std::pair<std::string, std::string>>;

namespace {

// The length is passed along, so a text may hold NUL bytes.
media_params *from_text(const std::string &text) {
    return media_params_create(text.size(), text.data());
}

// A failed call gives an empty string, the same as an empty list does; `result` tells the two
// apart.
std::string desc_of(media_params *p, int64_t size = 4096, int64_t *result = nullptr) {
    // The filler is not NUL, so a NUL found after the text was written by the call.
    std::string buf(static_cast<size_t>(size), '\x7f');
    const int64_t n = media_params_2_desc(p, buf.data(), size);
    if (result) *result = n;
    return n >= 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

// An empty `v` removes the first pair with the key.
int64_t set(media_params *p, const std::string &k, const std::string &v) {
    return media_params_set(p, k.size(), k.data(), v.size(), v.data());
}

len_str *get(media_params *p, const std::string &k) {
    return media_params_get(p, k.size(), k.data());
}

class MediaParams : public media_test::graph_test {};

TEST_F(MediaParams, TextFormSkipsCommentsShortAndEmptyLinesAndKeepsDuplicates) {
    const std::string text =
        "a=b\r\n#x=1\r\n;y=2\r\n  key =  v\\s \r\nk=\r\n=v\r\nab\r\nname=one\r\nname=two\r\n";
    media_params *p = from_text(text);
    ASSERT_NE(p, nullptr);
    // "k=" has no value, "=v" no key, and "ab" is shorter than three characters. Reading a text
    // never replaces, so both names stay.
    EXPECT_EQ(pairs_of(p), (pairs{{"a", "b"}, {"key", "v "}, {"name", "one"}, {"name", "two"}}));
    EXPECT_EQ(p->counts, 4u);
    EXPECT_EQ(get(p, "k"), nullptr);
    // The cached entry follows the last pair added.
    EXPECT_EQ(str(get(p, "name")), "two");
    EXPECT_EQ(media_params_destroy(p), 0);
}

TEST_F(MediaParams, TextFormEscapesLineEndsAndOddBackslashes) {
    struct row {
        std::string text;
        pairs want;
    } rows[] = {
        {"k=\\0\\t\\n\\r\\s\\\\", {{"k", std::string("\0\t\n\r \\", 6)}}},
        {"k=end\\", {{"k", "end\\"}}},  // a last backslash stays
        {"k=\\q\\s", {{"k", "\\q "}}},  // an unknown escape stays as written
        {"\n\n   k1=v1\nk2\t=\tv2\t\r\n", {{"k1", "v1"}, {"k2", "v2"}}},
        {"a = b = c", {{"a", "b = c"}}},  // the first "=" splits
        {"", {}},
        {"ab\n==\n#a=b", {}},
    };
    // In the last row "ab" and "==" are too short and "#a=b" is a comment, so the list stays
    // empty.
    for (const row &r : rows) {
        media_params *p = from_text(r.text);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(pairs_of(p), r.want) << r.text;
        media_params_destroy(p);
    }
}

TEST_F(MediaParams, SetReplacesByAppendingAndEmptyValueRemoves) {
    media_params *p = from_text("a=1\nb=2\nc=3\nname=n\nsrc=s");
    // Replacing appends the new pair and then drops the old one, so "a" moves from the front to
    // the end.
    ASSERT_EQ(set(p, "a", "9"), 0);
    EXPECT_EQ(pairs_of(p), (pairs{{"b", "2"}, {"c", "3"}, {"name", "n"}, {"src", "s"}, {"a", "9"}}));
    ASSERT_EQ(set(p, "new", "x"), 0);
    EXPECT_EQ(p->counts, 6u);

    // "name" and "src" are in the loop because they are answered from the cache, which must become
    // null when no pair of the key is left.
    for (const char *k : {"c", "name", "src"}) {
        const uint64_t before = p->counts;
        ASSERT_EQ(set(p, k, ""), 0) << k;
        EXPECT_EQ(p->counts, before - 1) << k;
        EXPECT_EQ(get(p, k), nullptr) << k;
    }
    // A null value removes as well; removing an absent key changes nothing.
    ASSERT_EQ(media_params_set(p, 1, "b", 5, nullptr), 0);
    ASSERT_EQ(set(p, "absent", ""), 0);
    EXPECT_EQ(pairs_of(p), (pairs{{"a", "9"}, {"new", "x"}}));

    // Two sets add one pair in all, as the second replaces the first: the count goes from 2 to 3.
    ASSERT_EQ(set(p, "name", "g1"), 0);
    ASSERT_EQ(set(p, "name", "g2"), 0);
    EXPECT_EQ(str(get(p, "name")), "g2");
    EXPECT_EQ(p->counts, 3u);
    media_params_destroy(p);
}

TEST_F(MediaParams, CachedNameFollowsARemainingPairAfterItsPairIsRemoved) {
    media_params *p = from_text("name=one\nx=1\nname=two");
    // Reading x moves the head to name=two: a removal now finds that pair first.
    ASSERT_EQ(str(get(p, "x")), "1");
    // The order is now name=two, name=one, x=1, and the cache points at "two". Its removal sends
    // the cache to the remaining "one".
    ASSERT_EQ(set(p, "name", ""), 0);
    EXPECT_EQ(pairs_of(p), (pairs{{"name", "one"}, {"x", "1"}}));
    EXPECT_EQ(str(get(p, "name")), "one");
    media_params_destroy(p);
}

TEST_F(MediaParams, InvalidArguments) {
    media_params *p = media_params_create(0, nullptr);
    EXPECT_EQ(media_params_set(nullptr, 1, "a", 1, "b"), -1);
    EXPECT_EQ(media_params_set(p, 0, "a", 1, "b"), -1);
    EXPECT_EQ(media_params_set(p, 1, nullptr, 1, "b"), -1);
    EXPECT_EQ(media_params_set_int(nullptr, 1, "a", 5), -1);
    EXPECT_EQ(media_params_set_int(p, 0, "a", 5), -1);
    EXPECT_EQ(media_params_get(p, 0, "a"), nullptr);
    EXPECT_EQ(media_params_get(nullptr, 1, "a"), nullptr);
    EXPECT_EQ(media_params_get_int(nullptr, 1, "a", 77), 77);
    EXPECT_EQ(media_params_destroy(nullptr), -1);
    char buf[8];
    EXPECT_EQ(media_params_2_desc(nullptr, buf, 8), -1);
    EXPECT_EQ(media_params_2_desc(p, nullptr, 8), -1);
    EXPECT_EQ(media_params_2_desc(p, buf, 0), -1);
    // None of the refused calls has added a pair.
    EXPECT_EQ(p->counts, 0u);
    media_params_destroy(p);
}

TEST_F(MediaParams, GetIntAndSetIntRoundTrip) {
    media_params *p = from_text("hex=0x1F\nfrac=12.7\nletters=ab\nneg=-5\nbig=0x7fffffffffffffff");
    const struct {
        const char *key;
        int64_t want;
    } rows[] = {{"hex", 31}, {"frac", 12},       {"letters", -99},
                {"neg", -5}, {"big", INT64_MAX}, {"absent", -99}};
    // -99 is not the value of any number in the text, so it shows that the default was returned:
    // for "letters", which does not parse, and for the absent key.
    for (const auto &r : rows)
        EXPECT_EQ(media_params_get_int(p, std::strlen(r.key), r.key, -99), r.want) << r.key;

    for (int64_t v : {INT64_MIN, INT64_MAX, int64_t{0}, int64_t{-1}, int64_t{1234567890123456}}) {
        ASSERT_EQ(media_params_set_int(p, 1, "v", v), 0);
        EXPECT_EQ(media_params_get_int(p, 1, "v", 0), v);
        // For 0 the line above would pass even with the key missing, as the default is 0 too; the
        // stored text settles it.
        EXPECT_EQ(str(get(p, "v")), std::to_string(v));
    }
    media_params_destroy(p);
}

TEST_F(MediaParams, DescEscapesValuesJoinsWithCrLfAndEndsWithNul) {
    media_params *p = media_params_create(0, nullptr);
    // Filled with 'x' so that the NUL written for an empty list can be seen.
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(media_params_2_desc(p, buf, sizeof buf), 0);
    EXPECT_EQ(buf[0], '\0');

    ASSERT_EQ(set(p, "k", "a b\\c"), 0);
    // The length is given because the value begins with a NUL.
    ASSERT_EQ(set(p, "e", std::string("\0\t\n\r", 4)), 0);
    // A backslash in a key is written as it is. "#", ";" and "=" need no escape in a value: they
    // matter to the reader only at the start of a line or as the first "=".
    ASSERT_EQ(set(p, "x\\y", "#;="), 0);
    std::string out(64, '\x7f');
    const int64_t n = media_params_2_desc(p, out.data(), 64);
    EXPECT_EQ(std::string(out.data(), static_cast<size_t>(n)), "k=a\\sb\\\\c\r\ne=\\0\\t\\n\\r\r\nx\\y=#;=");
    EXPECT_EQ(out[static_cast<size_t>(n)], '\0');
    media_params_destroy(p);
}

TEST_F(MediaParams, DescRoomRules) {
    // "a=b\r\ncd=e": the first key needs 2 bytes of room, every value byte 3, the second key 5.
    media_params *p = from_text("a=b\ncd=e");
    // With size 4, two bytes are left after "a=", fewer than the three a value byte asks for: -3.
    // With 7, four are left after "a=b" and the second key needs five: -2. With 11, three are left
    // for "e", which ends the text at 9.
    const struct {
        int64_t size;
        int64_t want;
    } rows[] = {{1, -2}, {2, -3}, {4, -3}, {5, -2}, {7, -2}, {8, -3}, {10, -3}, {11, 9}};
    for (const auto &r : rows) {
        int64_t got = 0;
        desc_of(p, r.size, &got);
        EXPECT_EQ(got, r.want) << "size " << r.size;
    }
    // With 5 bytes the first pair is written, the second key does not fit.
    char buf[5];
    ASSERT_EQ(media_params_2_desc(p, buf, 5), -2);
    EXPECT_EQ(std::string(buf, 3), "a=b");
    // An escaped byte needs no more room than a plain one, and a plain one no less.
    media_params *q = from_text("k=\\s");
    int64_t got = 0;
    // After "k=" three of the five bytes are left: two for the escape, one for the NUL. With a
    // size of 4 only two are left.
    EXPECT_EQ(desc_of(q, 5, &got), "k=\\s");
    EXPECT_EQ(got, 4);
    desc_of(q, 4, &got);
    EXPECT_EQ(got, -3);
    media_params_destroy(q);
    media_params_destroy(p);
}

TEST_F(MediaParams, ReadingMovesTheHeadButNameAndSrcDoNot) {
    media_params *p = from_text("k1=1\nk2=2\nk3=3\nname=n");
    ASSERT_EQ(str(get(p, "k2")), "2");
    EXPECT_EQ(desc_of(p), "k3=3\r\nname=n\r\nk1=1\r\nk2=2");
    // "name" is answered from the cache, so the head stays at k3.
    ASSERT_EQ(str(get(p, "name")), "n");
    EXPECT_EQ(desc_of(p).substr(0, 4), "k3=3");
    // Reading in stored order keeps the order for the next reader.
    for (const char *k : {"k3", "name", "k1", "k2"}) ASSERT_NE(get(p, k), nullptr);
    // Reading k3 moves the head to "name", which does not move it; k1 moves it to k2, and k2 back
    // to k3.
    EXPECT_EQ(desc_of(p).substr(0, 4), "k3=3");
    media_params *copy = media_params_dup(p);
    EXPECT_EQ(pairs_of(copy), pairs_of(p));
    media_params_destroy(copy);
    media_params_destroy(p);
}

TEST_F(MediaParams, TextListTextRoundTripOnRandomPairs) {
    // A fixed seed makes a failing round repeatable.
    std::mt19937 rng(12345);
    auto byte = [&] { return static_cast<char>(rng() & 0xFF); };
    // Leaves out the bytes that would not read back in a key, because keys are written without
    // escapes: spaces, line ends and "=" anywhere, and a comment mark in front.
    auto key_byte = [&](bool first) {
        for (;;) {
            const char c = byte();
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '=') continue;
            if (first && (c == '#' || c == ';')) continue;
            return c;
        }
    };
    for (int round = 0; round < 200; ++round) {
        media_params *p = media_params_create(0, nullptr);
        const int n = 1 + static_cast<int>(rng() % 8);
        for (int i = 0; i < n; ++i) {
            std::string k(1, key_byte(true));
            for (int j = static_cast<int>(rng() % 10); j > 0; --j) k += key_byte(false);
            std::string v;
            // At least one byte, since an empty value would remove instead of add.
            for (int j = 1 + static_cast<int>(rng() % 16); j > 0; --j) v += byte();
            ASSERT_EQ(set(p, k, v), 0);
        }
        // 1024 is ample: a pair takes at most 10 key bytes, "=", 32 bytes for 16 escaped value
        // bytes and CR LF, which is 45, or 360 for eight pairs.
        const std::string text = desc_of(p, 1024);
        media_params *back = from_text(text);
        EXPECT_EQ(pairs_of(back), pairs_of(p)) << "round " << round;
        EXPECT_EQ(desc_of(back, 1024), text);
        media_params_destroy(back);
        media_params_destroy(p);
    }
}

TEST_F(MediaParams, DupCopiesEveryPairOrReturnsNullWithoutLeaking) {
    media_params *p = from_text("a=1\nname=g\na=2\nsrc=rtdp://x");
    media_params *copy = media_params_dup(p);
    ASSERT_NE(copy, nullptr);
    // The two pairs with key "a" must both arrive; a copy that replaced would keep only a=2.
    EXPECT_EQ(pairs_of(copy), pairs_of(p));
    EXPECT_EQ(str(get(copy, "name")), "g");
    EXPECT_EQ(str(get(copy, "src")), "rtdp://x");
    media_params_destroy(copy);

    media_params *empty = media_params_dup(nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->counts, 0u);
    media_params_destroy(empty);

    // The list, then each of the four pairs: whichever allocation fails, the result is null.
    const uint64_t lists = media_object_kinds[media_kind_params].live_counts;
    int failures = 0;
    for (uint64_t nth = 1; nth < 20; ++nth) {
        media__alloc_fail_nth(nth, true);
        media_params *c = media_params_dup(p);
        // No longer armed means that the planned failure happened inside the copy. While it is
        // still armed, `nth` is beyond the allocations a copy makes.
        if (!media__alloc_fail_armed()) {
            EXPECT_EQ(c, nullptr) << nth;
            // A copy that failed halfway has to be destroyed again, so the count is back to where
            // it was.
            EXPECT_EQ(media_object_kinds[media_kind_params].live_counts, lists);
            ++failures;
            continue;
        }
        // Takes back the unused failure, which would otherwise hit a later allocation.
        media__alloc_fail_nth(0, false);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(pairs_of(c), pairs_of(p));
        media_params_destroy(c);
        break;
    }
    // One for the list and four for its pairs; the sixth round succeeds and leaves the loop.
    EXPECT_EQ(failures, 5);
    media_params_destroy(p);
}

TEST_F(MediaParams, CreateKeepsThePairsReadBeforeAFailedOne) {
    media__alloc_fail_nth(3, true);  // the list, a=1, then b=2 fails
    media_params *p = from_text("a=1\nb=2\nc=3");
    ASSERT_NE(p, nullptr);
    // Reading stops at the first pair that fails, so c=3 is missing although memory was available
    // again.
    EXPECT_EQ(pairs_of(p), (pairs{{"a", "1"}}));
    media_params_destroy(p);
    media__alloc_fail_nth(1, true);
    EXPECT_EQ(from_text("a=1"), nullptr);
}

TEST(MediaParamsConcurrency, EightThreadsMakeAndDestroyLists) {
    // Each thread works on lists of its own; what the threads share is the bookkeeping behind
    // these counters.
    const uint64_t lists = media_object_kinds[media_kind_params].live_counts;
    const uint64_t total = media_object_kinds[media_kind_params].total_counts;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 300; ++i) {
                const std::string text =
                    media_test::cat("name=g", std::to_string(t), "\nn=", std::to_string(i));
                media_params *p = media_params_create(text.size(), text.data());
                media_params_set_int(p, 1, "i", i);
                media_params *c = media_params_dup(p);
                // The default -1 differs from every `i`, so a lost pair is noticed as well.
                if (media_params_get_int(c, 1, "i", -1) != i) std::abort();
                media_params_destroy(c);
                media_params_destroy(p);
            }
        });
    }
    for (auto &th : threads) th.join();
    // Read after the joins, when no worker can change the counters any more.
    EXPECT_EQ(media_object_kinds[media_kind_params].live_counts, lists);
    // Each turn makes two lists, the original and its copy: 8 * 300 * 2 = 4800.
    EXPECT_EQ(media_object_kinds[media_kind_params].total_counts, total + 8 * 300 * 2);
}

}  // namespace
