/*
 * Tests the release side of the debug allocator against blocks that the tests build themselves.
 * make_block plays the allocating side: it lays out header, bytes and end mark, then links and
 * counts the block under the allocator's lock. The tests then release blocks and look at the ring
 * and the counters, look up sites, and run mem_free on bad memory in a child process. Ring and
 * counters are process-wide, so tests compare with starting values and release what they build.
 */
#include "mcore/mem_debug.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "mcore/printf_ex.h"

namespace {

// Builds a live block the way an allocating side would: header, caller's bytes, end mark,
// linked at the end of the ring and counted at its site.
void *make_block(const char *file, int64_t line, uint64_t size) {
    // The site is looked up before mem_debug__lock is taken, since the lookup locks the same
    // mutex.
    mem_block_grp *grp = mem_get_block_grp(file, line);
    auto *h = static_cast<mem_block_head *>(std::malloc(sizeof(mem_block_head) + size + 8));
    if (!h || !grp) return nullptr;
    h->file = file;
    h->line = line;
    h->size = size;
    // Seven characters plus the literal's NUL make up the eight bytes that mem_free compares.
    std::memcpy(h->magic, "mbab   ", 8);
    char *user = reinterpret_cast<char *>(h + 1);
    std::memset(user, 0xAB, size);
    std::memcpy(user + size, "mbae   ", 8);
    mem_debug__lock();
    mem_debug_state *st = mem_debug__state();
    if (!st->first) {
        h->prev = h->next = h;
        st->first = h;
    } else {
        // The ring is circular, so the block before `first` is the last one. Both new links are
        // set before the neighbours change, as `first->prev` is still needed to reach the old
        // tail.
        h->next = st->first;
        h->prev = st->first->prev;
        st->first->prev->next = h;
        st->first->prev = h;
    }
    ++st->counts;
    st->bytes += int64_t(size);
    ++grp->total_blocks;
    grp->total_bytes += int64_t(size);
    ++grp->live_blocks;
    grp->live_bytes += int64_t(size);
    mem_debug__unlock();
    return user;
}

mem_block_head *head_of(void *user) {
    return static_cast<mem_block_head *>(user) - 1;
}

// Log sink for the death tests: EXPECT_DEATH matches its pattern against the child's stderr, so
// the report has to be sent there.
void to_stderr(void *, const char *line, size_t len) {
    std::fwrite(line, 1, len, stderr);
    std::fflush(stderr);
}

// Sites are compared by the address of the file name, so each test has its own texts.
const char kSiteA[] = "site_a.cpp";
const char kSiteB[] = "site_b.cpp";
const char kSiteC[] = "site_c.cpp";
// A separate array rather than a pointer to a literal: two arrays have different addresses even
// with equal text, while equal literals may be merged.
const char kSiteCopy[] = "site_c.cpp";
const char kSiteD[] = "site_d.cpp";
const char kSiteE[] = "site_e.cpp";

}  // namespace

TEST(MemDebug, FreeUnlinksTheBlockAndUpdatesTheCounts) {
    mem_debug_state *st = mem_debug__state();
    int64_t counts0 = st->counts, bytes0 = st->bytes;
    // The checks on `first` below need an empty ring, so no earlier test may leave a block live.
    ASSERT_EQ(st->first, nullptr);
    void *a = make_block(kSiteA, 10, 16);
    void *b = make_block(kSiteA, 10, 100);
    void *c = make_block(kSiteB, 20, 1);
    ASSERT_TRUE(a && b && c);
    mem_block_grp *ga = mem_get_block_grp(kSiteA, 10), *gb = mem_get_block_grp(kSiteB, 20);
    EXPECT_EQ(st->counts, counts0 + 3);
    EXPECT_EQ(ga->live_blocks, 2);

    mem_free(b, "releaser.cpp", 1);  // from the middle of the ring
    EXPECT_EQ(head_of(a)->next, head_of(c));
    EXPECT_EQ(head_of(c)->prev, head_of(a));
    EXPECT_EQ(st->first, head_of(a));
    EXPECT_EQ(st->counts, counts0 + 2);
    // Of 16 + 100 + 1 = 117 bytes, 17 remain once the 100-byte block is gone.
    EXPECT_EQ(st->bytes, bytes0 + 17);
    EXPECT_EQ(ga->live_blocks, 1);
    EXPECT_EQ(ga->live_bytes, 16);
    EXPECT_EQ(ga->total_blocks, 2) << "only the live counters belong to the release";

    mem_free(a, "releaser.cpp", 2);  // the first block: the next one becomes first
    EXPECT_EQ(st->first, head_of(c));
    EXPECT_EQ(head_of(c)->next, head_of(c));
    EXPECT_EQ(head_of(c)->prev, head_of(c));
    EXPECT_EQ(ga->live_blocks, 0);
    EXPECT_EQ(ga->live_bytes, 0);

    mem_free(c, "releaser.cpp", 3);  // alone in the ring
    EXPECT_EQ(st->first, nullptr);
    EXPECT_EQ(st->counts, counts0);
    EXPECT_EQ(st->bytes, bytes0);
    EXPECT_EQ(gb->live_blocks, 0);

    mem_free(nullptr, "releaser.cpp", 4);
    EXPECT_EQ(st->counts, counts0);
}

TEST(MemDebug, SitesAreFoundByFileAddressAndLine) {
    mem_debug_state *st = mem_debug__state();
    int64_t sites0 = st->grp_counts;
    mem_block_grp *g = mem_get_block_grp(kSiteC, 5);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->file, kSiteC);
    EXPECT_EQ(g->line, 5);
    EXPECT_EQ(g->live_blocks, 0);
    EXPECT_EQ(g->live_bytes, 0);
    EXPECT_EQ(st->grps, g) << "a new site goes first in the list of all sites";
    EXPECT_EQ(mem_get_block_grp(kSiteC, 5), g);
    EXPECT_NE(mem_get_block_grp(kSiteC, 6), g);
    EXPECT_NE(mem_get_block_grp(kSiteCopy, 5), g) << "the same text at another address is another site";
    // Three new pairs were asked for: two lines of kSiteC and one of kSiteCopy. The repeated
    // lookup added none.
    EXPECT_EQ(st->grp_counts, sites0 + 3);

    // Many sites share the 4,095 buckets; each is found again, none twice.
    std::set<mem_block_grp *> seen;
    // With more lines than buckets, some chains must hold several records, so this exercises the
    // walk along hash_next.
    for (int64_t line = 0; line < 10000; ++line) seen.insert(mem_get_block_grp(kSiteD, line));
    EXPECT_EQ(seen.size(), 10000u);
    EXPECT_EQ(seen.count(nullptr), 0u);
    for (int64_t line = 0; line < 10000; line += 7)
        EXPECT_EQ(seen.count(mem_get_block_grp(kSiteD, line)), 1u);
    // The second pass, over every seventh line, must find existing records and leave the count
    // alone.
    EXPECT_EQ(st->grp_counts, sites0 + 3 + 10000);
}

TEST(MemDebugDeathTest, MemoryNotFromTheAllocatorStopsTheProcess) {
    // In this style the child re-executes the test binary and runs the test again up to the
    // EXPECT_DEATH statement, instead of continuing from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Readable memory around the address, but no block header: the stored size and file are
    // garbage and must not be followed.
    auto *raw = static_cast<char *>(std::calloc(1, 128));
    // The 48-byte header would start at raw + 16, so all its fields are read from the 0x7F bytes.
    // Its size field is then a huge number, and an end mark looked up through it would lie far
    // outside the buffer.
    std::memset(raw, 0x7F, 64);
    void *addr = raw + 64;
    EXPECT_DEATH(
        {
            printf_ex_capture_set(to_stderr, nullptr);
            mem_free(addr, "caller.cpp", 77);
        },
        "err: mem_free\\(addr\\[0x[0-9a-f]+\\], file\\[caller.cpp\\], line\\[77\\]\\) failed with invalid "
        "block\\[0x[0-9a-f]+\\{size\\[[-0-9]+\\], magic\\[.*\\], magic_end\\[\\?\\?\\?\\?\\], file\\[\\], "
        "line\\[[-0-9]+\\]\\}\\]\\. mem_debug\\.cpp:[0-9]+");
    std::free(raw);
}

TEST(MemDebugDeathTest, OverwrittenEndMarkStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    void *p = make_block(kSiteE, 31, 24);
    ASSERT_NE(p, nullptr);
    // Offset 24 is the first byte of the end mark, which turns from "mbae" into "Xbae". The header
    // is intact, so the report can show the real size, file and line.
    static_cast<char *>(p)[24] = 'X';  // one byte written past the caller's size
    EXPECT_DEATH(
        {
            printf_ex_capture_set(to_stderr, nullptr);
            mem_free(p, "caller.cpp", 78);
        },
        "failed with invalid block\\[0x[0-9a-f]+\\{size\\[24\\], magic\\[mbab\\], magic_end\\[Xbae\\], "
        "file\\[site_e.cpp\\], line\\[31\\]\\}\\]");
    // Only the child died. The parent mends its own block so that it passes the check and leaves
    // the ring and the counters as they were.
    static_cast<char *>(p)[24] = 'm';
    mem_free(p, "caller.cpp", 79);
    EXPECT_EQ(mem_get_block_grp(kSiteE, 31)->live_blocks, 0);
}
