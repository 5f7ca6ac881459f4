/*
 * Exercises the path helpers and DirPaths on a real file system, inside a temporary folder that
 * each fixture test gets for itself. Files and folders are set up with make_dirs() and
 * write_file_atomic(), so the resource test relies on these two as well.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include "mcore/test_support.h"

using namespace platform;

namespace {

// A fresh folder per test, removed afterwards.
struct PathsTest : ::testing::Test {
    // Must stay ahead of root, which is initialised from it.
    test_support::temp_dir tmp{"mlib-paths"};
    std::string root = tmp.path;
    // With an empty root, paths such as root + "/home" would point at the top of the real file
    // system, so the test stops here.
    void SetUp() override { ASSERT_FALSE(root.empty()); }
};

}  // namespace

TEST(PathJoin, JoinsWithExactlyOneSlash) {
    EXPECT_EQ(path_join("/a", "b"), "/a/b");
    EXPECT_EQ(path_join("/a/", "b"), "/a/b");
    EXPECT_EQ(path_join("/a/", "/b"), "/a/b");
    EXPECT_EQ(path_join("/a", ""), "/a");
    EXPECT_EQ(path_join("", "b"), "b");
}

TEST_F(PathsTest, SandboxFoldersAreMadeAndNamed) {
    // The slash at the end of the home folder is there to be trimmed.
    DirPaths p(root + "/home/", root + "/bundle");
    EXPECT_EQ(p.home(), root + "/home");
    EXPECT_EQ(p.documents(), root + "/home/Documents");
    EXPECT_EQ(p.tmp(), root + "/home/tmp");
    EXPECT_EQ(p.preferences(), root + "/home/Library/Preferences");
    EXPECT_TRUE(test_support::is_dir(p.documents()));
    EXPECT_TRUE(test_support::is_dir(p.tmp()));
    EXPECT_TRUE(test_support::is_dir(p.preferences()));
    EXPECT_EQ(p.document_path("config.js"), root + "/home/Documents/config.js");
    // Names are joined as plain text; neither file exists, and odd characters are kept.
    EXPECT_EQ(p.document_path("(null)-devlist.js"), root + "/home/Documents/(null)-devlist.js");
}

TEST_F(PathsTest, ResourcesAreFoundOnlyInsideTheBundle) {
    std::string bundle = root + "/bundle";
    ASSERT_TRUE(make_dirs(bundle + "/en.lproj"));
    ASSERT_TRUE(write_file_atomic(bundle + "/tavui_new_def.pdef", "<xml/>"));
    ASSERT_TRUE(write_file_atomic(bundle + "/config", "{color:\"red\"}"));
    // Lies one level above the bundle, where both "../secret" and "en.lproj/../../secret" lead. As
    // the file exists, the refusals below come from the name check and not from a failed lookup.
    ASSERT_TRUE(write_file_atomic(root + "/secret.txt", "outside"));
    DirPaths p(root + "/home", bundle);
    EXPECT_EQ(p.resource_path("tavui_new_def", "pdef"), bundle + "/tavui_new_def.pdef");
    EXPECT_EQ(p.read_resource("config", ""), "{color:\"red\"}");
    EXPECT_FALSE(p.resource_path("tavui_old_def", "pdef").has_value());
    EXPECT_FALSE(p.resource_path("en", "lproj").has_value());  // a folder is no resource
    EXPECT_FALSE(p.resource_path("../secret", "txt").has_value());
    EXPECT_FALSE(p.resource_path("en.lproj/../../secret", "txt").has_value());
    EXPECT_FALSE(p.resource_path("/etc/hostname", "").has_value());
    EXPECT_FALSE(p.resource_path("", "").has_value());
}

TEST_F(PathsTest, AtomicWriteReplacesWholeFilesAndReadFileHonoursItsLimit) {
    std::string f = root + "/f";
    ASSERT_TRUE(write_file_atomic(f, "first version, longer"));
    // Shorter than the first text, so a leftover tail would show if the file were overwritten in
    // place.
    ASSERT_TRUE(write_file_atomic(f, "second"));
    EXPECT_EQ(read_file(f), "second");
    // The explicit length keeps the zero byte; built from the literal alone, the string would end
    // after "a".
    std::string with_nul("a\0b", 3);
    ASSERT_TRUE(write_file_atomic(f, with_nul));
    EXPECT_EQ(read_file(f), with_nul);
    // Three bytes against a limit of two: none is returned, not a shortened text.
    EXPECT_FALSE(read_file(f, 2).has_value());
    EXPECT_FALSE(read_file(root + "/missing").has_value());
    EXPECT_FALSE(write_file_atomic(root + "/missing-dir/f", "x"));
    // Only f may remain, so neither the replacements nor the failed write left a temporary file in
    // this folder.
    EXPECT_EQ(test_support::entries_count(root), 1u);
}
