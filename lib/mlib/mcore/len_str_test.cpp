#include "mcore/len_str.h"

#include <gtest/gtest.h>

TEST(LenStr, DupCopiesAndTerminates) {
    len_str s{0, nullptr};
    ASSERT_EQ(len_str_dup(&s, 5, "hello world"), 0);
    EXPECT_EQ(s.len, 5u);
    EXPECT_STREQ(s.data, "hello");
    // Zero bytes for a null source, still terminated.
    ASSERT_EQ(len_str_dup(&s, 3, nullptr), 0);
    EXPECT_EQ(s.len, 3u);
    EXPECT_EQ(std::string(s.data, 4), std::string("\0\0\0\0", 4));
    // Length 0 leaves the empty record.
    ASSERT_EQ(len_str_dup(&s, 0, "x"), 0);
    EXPECT_EQ(s.len, 0u);
    EXPECT_EQ(s.data, nullptr);
    EXPECT_EQ(len_str_clear(&s), 0);
}

TEST(LenStr, DupFromItsOwnOldText) {
    len_str s{0, nullptr};
    ASSERT_EQ(len_str_dup(&s, 11, "hello world"), 0);
    // The source lies inside the text being replaced: must be copied before the release.
    ASSERT_EQ(len_str_dup(&s, 5, s.data + 6), 0);
    EXPECT_STREQ(s.data, "world");
    len_str_clear(&s);
}

TEST(LenStr, NullRecord) {
    EXPECT_EQ(len_str_dup(nullptr, 1, "a"), -1);
    EXPECT_EQ(len_str_clear(nullptr), -1);
}
