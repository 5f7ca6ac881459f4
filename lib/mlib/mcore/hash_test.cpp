/*
 * Exercises the intrusive table of hash_ex.h and the owning map of hmap.h, comparing returned
 * pointers, bucket counts and log text with values worked out beforehand. The hash_ex tests keep
 * records and most bucket arrays on the stack, so the table merely links them; the hmap tests let
 * the map allocate items and end by destroying it. Tests of refused calls open a log_capture first
 * and then count the matching messages, which ties them to the exact wording of the log.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mcore/hash_ex.h"
#include "mcore/hmap.h"
#include "mcore/len_str.h"
#include "mcore/test_support.h"

namespace {

// A caller record for hash_ex: link and key where the caller wants them.
struct rec {
    // Keeps the link and the key away from position 0: with 8-byte alignment they land at 8 and
    // 16, so a table that ignored next_pos or key_pos would fail these tests.
    uint32_t pad;
    uint64_t next;
    uint64_t key;
    // Not used by the table; it tells the records apart after the block has been copied.
    int tag;
};
constexpr uint64_t kNext = offsetof(rec, next), kKey = offsetof(rec, key);

// The key is a len_str held by value, so the callbacks receive the address of this member, not of
// the bytes it points to.
struct named {
    uint64_t next;
    len_str name;
};

}  // namespace

TEST(HashEx, LenStrHashMatchesItsDefinition) {
    auto value = [](const std::string &s) {
        len_str k = len_str_slice(s.data(), s.size());
        return hash_ex_len_str_value(&k, nullptr);
    };
    EXPECT_EQ(value("a"), 128u);  // 0x61 + 31
    // With no bytes the loop of the definition never runs and the start value 0 is the result.
    EXPECT_EQ(value(""), 0u);
    // Longer keys (the high-nibble folding) against the same definition written in python.
    auto lines = test_support::python(R"(
def h(b):
    v = 0
    for i, c in enumerate(b, 1):
        t = ((v << 4) + c) & 0xFFFFFFFF
        g = t & 0xF0000000
        if g: t = t ^ g ^ (g >> 24)
        v = (t + 31 * i) & 0xFFFFFFFF
    return v
for s in ["abc", "lib.mlib.mcore.json", "rtdp_send", "x" * 40, "\xff\xfe" * 33]:
    b = s.encode("latin-1")
    print(b.hex(), h(b))
)");
    ASSERT_EQ(lines.size(), 5u);
    // A line holds the key in hex and the expected hash; hex lets bytes such as 0xff pass through
    // the text output unchanged.
    for (const auto &l : lines) {
        auto f = test_support::split(l, ' ');
        EXPECT_EQ(value(test_support::from_hex(f[0])), std::stoull(f[1])) << f[0];
    }
    // Equal bytes behind separate records compare as equal, while a different last byte and a
    // shorter key that is a prefix both count as different.
    len_str a = len_str_of("abc"), b = len_str_of("abc"), c = len_str_of("abd"), d = len_str_of("ab");
    EXPECT_EQ(hash_ex_len_str_comp(&a, &b, nullptr), 0);
    EXPECT_EQ(hash_ex_len_str_comp(&a, &c, nullptr), 1);
    EXPECT_EQ(hash_ex_len_str_comp(&a, &d, nullptr), 1);
}

TEST(HashEx, OwnedBucketsFollowTheItemCount) {
    hash_ex t;
    // Null buckets make the table own its array; the start size 2 is below the first target of 13,
    // so the first add already resizes.
    ASSERT_EQ(hash_ex_init(&t, nullptr, 2, nullptr, nullptr, kNext, kKey, nullptr, nullptr), 0);
    EXPECT_EQ(t.owns_buckets, 1u);
    rec r[6] = {};
    // From 4 * floor(3 * counts / 8) + 13: counts 1 and 2 give 0 * 4 + 13 = 13, counts 3 to 5 give
    // 4 + 13 = 17, and count 6 gives 8 + 13 = 21.
    const uint64_t after_add[6] = {13, 13, 17, 17, 17, 21};
    for (int i = 0; i < 6; ++i) {
        r[i].key = 1000 + i;
        ASSERT_EQ(hash_ex_add(&t, &r[i]), 0);
        EXPECT_EQ(t.bucket_counts, after_add[i]) << "after add " << i + 1;
    }
    // The three resizes are 2 to 13, 13 to 17 and 17 to 21; an add whose target equals the current
    // count does no rehash.
    EXPECT_EQ(t.update_counts, 3u);
    for (int i = 0; i < 6; ++i) {
        uint64_t k = 1000 + i;
        EXPECT_EQ(hash_ex_get(&t, &k), &r[i]);
    }
    for (int i = 0; i < 6; ++i) {
        uint64_t k = 1000 + i;
        EXPECT_EQ(hash_ex_del(&t, &k), &r[i]);
        // The link must be cleared on removal, so that the record can be added again without
        // dragging its old chain along.
        EXPECT_EQ(r[i].next, 0u);
    }
    // The target 13 is not below half of 21: no shrink.
    EXPECT_EQ(t.bucket_counts, 21u);
    EXPECT_EQ(t.counts, 0u);
    // A table that owns its buckets is never given an array from outside.
    uint64_t other[4];
    EXPECT_EQ(hash_ex_update(&t, other, 4), -1);
    // The header declares no call that releases a table, so the owned array is freed here by hand.
    std::free(t.buckets);
}

TEST(HashEx, EqualKeysNewestFirstUntilARehashReversesThem) {
    // The caller owns these arrays, which is what permits hash_ex_update; they have to outlive
    // their use by the table.
    uint64_t buckets[3];
    hash_ex t;
    ASSERT_EQ(hash_ex_init(&t, buckets, 3, nullptr, nullptr, kNext, kKey, nullptr, nullptr), 0);
    rec a{}, b{};
    a.key = b.key = 42;
    ASSERT_EQ(hash_ex_add(&t, &a), 0);
    ASSERT_EQ(hash_ex_add(&t, &b), 0);
    uint64_t k = 42;
    EXPECT_EQ(hash_ex_get(&t, &k), &b);
    // The chain is b, a before this call. Items are taken from its front and put at the front of
    // their new bucket, so it becomes a, b, and the next rehash turns it round again. Code that
    // relies on the order of equal keys must allow for this.
    ASSERT_EQ(hash_ex_update(&t, buckets, 3), 0);  // in place
    EXPECT_EQ(hash_ex_get(&t, &k), &a);
    uint64_t bigger[7];
    ASSERT_EQ(hash_ex_update(&t, bigger, 7), 0);
    EXPECT_EQ(t.bucket_counts, 7u);
    EXPECT_EQ(hash_ex_get(&t, &k), &b);
    // With equal keys, a removal takes just the first match, so two calls are needed before the
    // key is gone.
    EXPECT_EQ(hash_ex_del(&t, &k), &b);
    EXPECT_EQ(hash_ex_del(&t, &k), &a);
    EXPECT_EQ(hash_ex_del(&t, &k), nullptr);
}

TEST(HashEx, PositionsRelativeToABaseSurviveRelocation) {
    // Records inside one block: the table stores offsets, so the block may move.
    std::vector<rec> block(10);
    uint64_t buckets[5];
    hash_ex t;
    // With a base address, the bucket entries and links hold distances from the block start:
    // record i sits at i * sizeof(rec).
    ASSERT_EQ(hash_ex_init(&t, buckets, 5, nullptr, nullptr, kNext, kKey, block.data(), nullptr), 0);
    test_support::log_capture cap;
    block[0].key = 99;
    EXPECT_EQ(hash_ex_add(&t, &block[0]), -1);  // position 0 would read as an empty chain
    EXPECT_EQ(cap.count("err: hash_ex_add(tbl["), 1u);
    for (int i = 1; i < 10; ++i) {
        block[i].key = static_cast<uint64_t>(i * 5);  // all in bucket 0
        block[i].tag = i;
        ASSERT_EQ(hash_ex_add(&t, &block[i]), 0);
    }
    // The copy takes the links along unchanged; as they are distances, changing base_addr is the
    // one repair the table needs.
    std::vector<rec> moved = block;
    t.base_addr = moved.data();
    for (int i = 1; i < 10; ++i) {
        uint64_t k = static_cast<uint64_t>(i * 5);
        auto *r = static_cast<rec *>(hash_ex_get(&t, &k));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r, &moved[static_cast<size_t>(i)]);
        EXPECT_EQ(r->tag, i);
    }
    // Key 20 belongs to record 4, which lies in the middle of the single chain, so the removal has
    // to join its two neighbours.
    uint64_t k = 20;
    EXPECT_EQ(hash_ex_del(&t, &k), &moved[4]);
    k = 25;
    EXPECT_EQ(hash_ex_get(&t, &k), &moved[5]);  // the chain around the removed item still holds
}

TEST(HashEx, LenStrKeysThroughCallbacks) {
    uint64_t buckets[4];
    hash_ex t;
    // Both callbacks are needed here: without them the table would treat the first 64 bits of the
    // len_str as the key.
    ASSERT_EQ(hash_ex_init(&t, buckets, 4, hash_ex_len_str_value, hash_ex_len_str_comp, offsetof(named, next),
                           offsetof(named, name), nullptr, nullptr),
              0);
    const char *names[] = {"mchl", "msmp", "video", "audio", "pack:video/h264/nal"};
    named items[5] = {};
    for (int i = 0; i < 5; ++i) {
        items[i].name = len_str_of(names[i]);
        ASSERT_EQ(hash_ex_add(&t, &items[i]), 0);
    }
    for (int i = 0; i < 5; ++i) {
        // A different pointer with the same bytes finds it.
        std::string copy = names[i];
        len_str k = len_str_slice(copy.data(), copy.size());
        EXPECT_EQ(hash_ex_get(&t, &k), &items[i]);
    }
    // A prefix of the stored "mchl", so a comparison that ignored the length would wrongly find
    // it.
    len_str miss = len_str_of("mch");
    EXPECT_EQ(hash_ex_get(&t, &miss), nullptr);
}

TEST(HashEx, CorruptTablesAndBadCalls) {
    test_support::log_capture cap;
    uint64_t buckets[4];
    hash_ex t;
    EXPECT_EQ(hash_ex_init(nullptr, buckets, 4, nullptr, nullptr, 0, 8, nullptr, nullptr), -1);
    EXPECT_EQ(hash_ex_init(&t, buckets, 0, nullptr, nullptr, 0, 8, nullptr, nullptr), -1);
    // Both refused calls log this same text, hence 2. It is matched letter for letter, so
    // rewording the message breaks the test.
    EXPECT_EQ(cap.count("hahs_next_pos[0], key_pos[8], base_addr[(nil)], ref[(nil)]) invalid param."), 2u);

    ASSERT_EQ(hash_ex_init(&t, buckets, 4, nullptr, nullptr, kNext, kKey, nullptr, nullptr), 0);
    rec a{}, b{};
    a.key = 1;
    b.key = 2;
    ASSERT_EQ(hash_ex_add(&t, &a), 0);
    ASSERT_EQ(hash_ex_add(&t, &b), 0);
    // Two items are chained but three are claimed; the rehash counts what it moves and reports the
    // mismatch as HASH_EX_ERR_COUNTS.
    t.counts = 3;  // the count no longer matches the chains
    uint64_t other[4];
    EXPECT_EQ(hash_ex_update(&t, other, 4), -4);
    EXPECT_EQ(cap.count("failed hash counts[2 != 3] not match."), 1u);

    // Zero-filled, so the tag that hash_ex_init would set is absent and the calls must refuse the
    // record.
    hash_ex untagged{};
    uint64_t k = 1;
    EXPECT_EQ(hash_ex_add(&untagged, &a), -1);
    EXPECT_EQ(hash_ex_get(&untagged, &k), nullptr);
    EXPECT_EQ(hash_ex_del(nullptr, &k), nullptr);
    EXPECT_EQ(hash_ex_update(&untagged, other, 4), -1);
    EXPECT_EQ(cap.count("err: hash_ex_get(tbl["), 1u);
    EXPECT_EQ(cap.count("err: hash_ex_del(tbl["), 1u);
    EXPECT_EQ(cap.count("err: hash_ex_update(tbl["), 1u);
}

TEST(Hmap, FixedMapHandsOutSlotsFromDoublingBlocks) {
    struct item {
        uint64_t key;
        char payload[20];
    };
    // Null callbacks select the plain 64-bit key, and the 1 makes this a fixed map that hands out
    // slots from blocks.
    hmap *m = hmap_create(nullptr, nullptr, 1, offsetof(item, key));
    ASSERT_NE(m, nullptr);
    auto *a = static_cast<item *>(hmap_malloc(m, sizeof(item)));
    auto *b = static_cast<item *>(hmap_malloc(m, sizeof(item)));
    ASSERT_TRUE(a && b);
    // The second slot of the first block comes first, then the first.
    EXPECT_GT(reinterpret_cast<char *>(a), reinterpret_cast<char *>(b));
    EXPECT_EQ(m->slots, 2u);
    a->key = 1;
    b->key = 2;
    ASSERT_EQ(hmap_add(m, a), 0);
    ASSERT_EQ(hmap_add(m, b), 0);
    EXPECT_EQ(m->tbl->bucket_counts, 2u);
    // Both slots are taken, so this call adds a block of two more and grows the buckets from 2 to
    // 4 along with them.
    auto *c = static_cast<item *>(hmap_calloc(m, sizeof(item)));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->key, 0u);
    EXPECT_EQ(m->slots, 4u);
    EXPECT_EQ(m->tbl->bucket_counts, 4u);
    // The rest of that block follows, then a freed item is reused first.
    auto *d = static_cast<item *>(hmap_malloc(m, sizeof(item)));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(hmap_free(m, c), 0);
    // The free list is last in, first out: c was freed last and therefore comes back before any
    // other slot.
    EXPECT_EQ(hmap_malloc(m, sizeof(item)), c);
    uint64_t k = 2;
    EXPECT_EQ(hmap_get(m, &k), b);
    EXPECT_EQ(hmap_destroy(m), 0);
}

TEST(Hmap, FixedMapRefusesAnotherSize) {
    test_support::log_capture cap;
    hmap *m = hmap_create(nullptr, nullptr, 1, 0);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(hmap_malloc(m, 16), nullptr);
    // The first allocation fixed the size at 16; any other size is refused, as slots are laid out
    // for that one.
    EXPECT_EQ(hmap_malloc(m, 24), nullptr);
    EXPECT_EQ(cap.count("err: Map is fixed, but size of user_data is diffrently."), 1u);
    EXPECT_EQ(hmap_destroy(m), 0);
}

TEST(Hmap, FixedBlocksStopAtOneHundredMebibytes) {
    // 4 MiB items: blocks of 2, 2, 4, 8, 16 slots, then 24 (what fits in 100 MiB), not 32.
    const uint64_t size = 4u << 20;
    hmap *m = hmap_create(nullptr, nullptr, 1, 0);
    ASSERT_NE(m, nullptr);
    std::vector<uint64_t> seen;
    // The first five blocks give 2 + 2 + 4 + 8 + 16 = 32 slots, so the 33rd allocation forces the
    // capped block and the total becomes 32 + 24 = 56.
    for (int i = 0; i < 33; ++i) {
        ASSERT_NE(hmap_malloc(m, size), nullptr);
        // Records the total only when it changes, which leaves one entry per block.
        if (seen.empty() || seen.back() != m->slots) seen.push_back(m->slots);
    }
    EXPECT_EQ(seen, (std::vector<uint64_t>{2, 4, 8, 16, 32, 56}));
    EXPECT_EQ(m->tbl->bucket_counts, 56u);
    EXPECT_EQ(hmap_destroy(m), 0);
}

TEST(Hmap, GrowingMapAndItemLayout) {
    struct item {
        uint32_t x;
        uint64_t key;
    };
    hmap *m = hmap_create(nullptr, nullptr, 0, offsetof(item, key));
    ASSERT_NE(m, nullptr);
    // The table sees the item from its link word on, so the key lies 8 bytes further than in the
    // user data.
    EXPECT_EQ(m->tbl->key_pos, offsetof(item, key) + 8);
    auto *a = static_cast<item *>(hmap_malloc(m, sizeof(item)));
    auto *b = static_cast<item *>(hmap_malloc(m, sizeof(item)));
    a->key = 10;
    b->key = 11;
    ASSERT_EQ(hmap_add(m, a), 0);
    ASSERT_EQ(hmap_add(m, b), 0);
    EXPECT_EQ(m->tbl->bucket_counts, 2u);
    auto *c = static_cast<item *>(hmap_malloc(m, sizeof(item)));  // counts reached the buckets
    EXPECT_EQ(m->tbl->bucket_counts, 4u);
    c->key = 12;
    ASSERT_EQ(hmap_add(m, c), 0);

    // The layout other layers walk: bucket entries are item addresses, user data 8 bytes in.
    std::vector<uint64_t> keys;
    // Walks the chains without the map's functions, so that a change of the layout shows up here.
    for (uint64_t i = 0; i < m->tbl->bucket_counts; ++i)
        for (uint64_t pos = m->tbl->buckets[i]; pos;) {
            const char *it = reinterpret_cast<const char *>(pos);
            keys.push_back(reinterpret_cast<const item *>(it + 8)->key);
            std::memcpy(&pos, it, 8);
        }
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<uint64_t>{10, 11, 12}));

    uint64_t k = 11;
    auto *gone = static_cast<item *>(hmap_del(m, &k));
    ASSERT_EQ(gone, b);
    EXPECT_EQ(hmap_get(m, &k), nullptr);
    EXPECT_EQ(gone->key, 11u);  // still allocated until freed
    EXPECT_EQ(hmap_free(m, gone), 0);

    // Changed keys are found again after hmap_update.
    c->key = 99;
    ASSERT_EQ(hmap_update(m), 0);
    k = 99;
    EXPECT_EQ(hmap_get(m, &k), c);
    // Items still in the table are freed by destroy (the sanitizer checks for leaks).
    EXPECT_EQ(hmap_destroy(m), 0);
}

TEST(Hmap, ManyLenStrItems) {
    struct item {
        len_str name;
        int value;
    };
    // The same load runs once with single allocations and once with blocks.
    for (uint64_t fixed : {0u, 1u}) {
        hmap *m = hmap_create(hash_ex_len_str_value, hash_ex_len_str_comp, fixed, offsetof(item, name));
        ASSERT_NE(m, nullptr);
        std::vector<std::string> names;
        // Filled completely before any slice is taken: a growing vector moves its strings, and
        // slices into short ones would dangle.
        for (int i = 0; i < 3000; ++i) names.push_back("peer-" + std::to_string(i * 7919));
        for (int i = 0; i < 3000; ++i) {
            auto *it = static_cast<item *>(hmap_calloc(m, sizeof(item)));
            ASSERT_NE(it, nullptr);
            it->name =
                len_str_slice(names[static_cast<size_t>(i)].data(), names[static_cast<size_t>(i)].size());
            it->value = i;
            ASSERT_EQ(hmap_add(m, it), 0);
        }
        for (int i = 0; i < 3000; i += 7) {
            len_str k =
                len_str_slice(names[static_cast<size_t>(i)].data(), names[static_cast<size_t>(i)].size());
            auto *it = static_cast<item *>(hmap_get(m, &k));
            ASSERT_NE(it, nullptr);
            EXPECT_EQ(it->value, i);
        }
        EXPECT_EQ(m->tbl->counts, 3000u);
        EXPECT_EQ(hmap_destroy(m), 0);
    }
}

TEST(Hmap, NullCallsAreLoggedWhateverTheLevel) {
    test_support::log_capture cap;
    EXPECT_EQ(hmap_destroy(nullptr), -1);
    EXPECT_EQ(hmap_free(nullptr, nullptr), -1);
    EXPECT_EQ(hmap_add(nullptr, nullptr), -1);
    EXPECT_EQ(hmap_malloc(nullptr, 8), nullptr);
    // One line per refused call: the map functions return right after logging, without a second
    // message from the table below.
    EXPECT_EQ(cap.count("err: param invalid. "), 4u);
}
