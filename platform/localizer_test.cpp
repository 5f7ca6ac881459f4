/*
 * Checks that string tables are parsed leniently and that the bundle lookup picks the right
 * language. The parser tests feed text to parse_strings_table() and compare the surviving entries
 * and the count of rejected statements. The Localizer tests start from a table in memory and go on
 * to tables written into a temporary bundle, where the text that from_bundle() yields shows which
 * language's file was read.
 */
#include "platform/localizer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "mcore/test_support.h"
#include "platform/paths.h"

using namespace platform;
using namespace std::string_literals;

TEST(StringsTable, ReadsEntriesCommentsAndEscapes) {
    std::string text =
        "\xEF\xBB\xBF/* header comment\n spanning lines */\n"
        "\"mcs_ok\" = \"OK\";\n"
        "// line comment \"mcs_hidden\" = \"no\";\n"
        "mcs_bare = \"bare key\";\n"
        "\"mcs_escapes\"=\"say \\\"hi\\\"\\n\\ttab \\\\ \\'q\\'\";\n"
        "\"mcs_unicode\" = \"caf\\U00e9 \\u4e2d\";\n"
        "\"mcs_empty\" = \"\";\n"
        "\"mcs_semicolon\" = \"a;b\" ;\n"
        "\"mcs_ok\" = \"OK again\";\n";
    // Starts at a value the test does not expect, so a parser that leaves the count unwritten
    // fails.
    size_t bad = 99;
    StringTable t = parse_strings_table(text, &bad);
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(t.at("mcs_ok"), "OK again");  // a later entry replaces an earlier one
    EXPECT_EQ(t.count("mcs_hidden"), 0u);
    EXPECT_EQ(t.at("mcs_bare"), "bare key");
    EXPECT_EQ(t.at("mcs_escapes"), "say \"hi\"\n\ttab \\ 'q'");
    EXPECT_EQ(t.at("mcs_unicode"), "caf\xc3\xa9 \xe4\xb8\xad");
    EXPECT_EQ(t.at("mcs_empty"), "");
    EXPECT_EQ(t.at("mcs_semicolon"), "a;b");
    // Seven statements parse, but mcs_ok appears twice, so six keys remain.
    EXPECT_EQ(t.size(), 6u);
}

TEST(StringsTable, BadStatementsAreSkippedUpToTheirSemicolon) {
    struct Case {
        const char *what;
        std::string text;
        size_t bad;
        std::vector<std::string> keys;
    };
    // The count is of statements given up: a bad escape loses the whole entry for a, and reading
    // resumes after its semicolon, so b survives. Text that never closes swallows the rest of the
    // input and counts once, while a comment left open counts as nothing.
    const Case cases[] = {
        {"missing value", "\"a\" = ;\n\"b\" = \"2\";", 1, {"b"}},
        {"missing equals", "\"a\" \"1\";\n\"b\" = \"2\";", 1, {"b"}},
        {"bad escape", "\"a\" = \"x\\qy\";\n\"b\" = \"2\";", 1, {"b"}},
        {"short unicode escape", "\"a\" = \"\\U12\";", 1, {}},
        {"unterminated text", "\"b\" = \"2\";\n\"a\" = \"never closed;", 1, {"b"}},
        {"missing semicolon at the end", "\"b\" = \"2\";\n\"a\" = \"1\"", 1, {"b"}},
        {"stray punctuation", "= ; \"b\" = \"2\";", 1, {"b"}},
        {"unterminated comment", "\"b\" = \"2\"; /* open", 0, {"b"}},
        {"empty", "", 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        size_t bad = 99;
        StringTable t = parse_strings_table(c.text, &bad);
        EXPECT_EQ(bad, c.bad);
        std::vector<std::string> keys;
        for (auto &[k, v] : t) keys.push_back(k);
        EXPECT_EQ(keys, c.keys);
    }
}

TEST(Localizer, TextIsEmptyWhenTheKeyIsAbsent) {
    TableLocalizer l(StringTable{{"mcs_permission_denied", "Permission denied"}});
    EXPECT_EQ(l.text("mcs_permission_denied"), "Permission denied");
    EXPECT_EQ(l.text("mcs_unknown"), "");
    EXPECT_EQ(TableLocalizer().text("mcs_permission_denied"), "");
}

TEST(Localizer, BundleTableFollowsThePreferredLanguages) {
    test_support::temp_dir tmp("mlib-l10n");
    // With an empty path the names below would land at the filesystem root, so stop before
    // creating anything.
    ASSERT_FALSE(tmp.path.empty());
    const std::string root = tmp.path;
    std::string bundle = root + "/bundle";
    ASSERT_TRUE(make_dirs(bundle + "/de.lproj"));
    ASSERT_TRUE(make_dirs(bundle + "/zh-Hant.lproj"));
    ASSERT_TRUE(make_dirs(bundle + "/en.lproj"));
    ASSERT_TRUE(write_file_atomic(bundle + "/de.lproj/Localizable.strings", "\"mcs_ok\" = \"Gut\";"));
    ASSERT_TRUE(
        write_file_atomic(bundle + "/zh-Hant.lproj/Localizable.strings", "\"mcs_ok\" = \"\\u597d\";"));
    ASSERT_TRUE(write_file_atomic(bundle + "/en.lproj/Localizable.strings", "\"mcs_ok\" = \"OK\";"));
    DirPaths paths(root + "/home", bundle);
    struct Case {
        std::vector<std::string> langs;
        std::string want;
    };
    const Case cases[] = {
        {{"de-DE", "en"}, "Gut"},             // the base language of a regional tag
        {{"fr", "zh-Hant"}, "\xe5\xa5\xbd"},  // first language the bundle has
        {{"fr"}, "OK"},                       // English when none matches
        {{}, "OK"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(TableLocalizer::from_bundle(paths, c.langs).text("mcs_ok"), c.want);
    }
    // The German and Chinese tables still exist, so a size of 0 shows that no other language
    // stands in for English.
    std::filesystem::remove_all(bundle + "/en.lproj");
    EXPECT_EQ(TableLocalizer::from_bundle(paths, {"fr"}).size(), 0u);
}
