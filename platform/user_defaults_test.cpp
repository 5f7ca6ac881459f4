/*
 * Tests the defaults store from three sides: the text format alone, the typed reads over a
 * memory-only store, and the file-backed store on a real folder. The format and persistence tests
 * send one shared set of awkward values through and compare results with a helper that checks type
 * as well as value. File tests read back through a second instance on the same path, or decode the
 * file directly, because an instance loads its file only when it is made. The last test lets
 * several threads set and save on one instance.
 */
#include "platform/user_defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <limits>
#include <thread>

#include "mcore/test_support.h"
#include "platform/paths.h"

using namespace platform;
using namespace std::string_literals;

namespace {

// A fresh folder per test, removed afterwards.
struct FileDefaultsTest : ::testing::Test {
    // Must stay declared before dir, which is initialised from it. Members outlive the locals of a
    // test body, so a FileDefaults made there can still write in its destructor before the folder
    // is removed.
    test_support::temp_dir tmp{"mlib-defaults"};
    std::string dir = tmp.path;
    void SetUp() override { ASSERT_FALSE(dir.empty()); }
    std::vector<std::string> files() const { return test_support::dir_entries(dir); }
};

// Values that a text format easily gets wrong.
DefaultsMap tricky_values() {
    Bytes all_bytes;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int i = 0; i < 256; ++i) all_bytes.push_back(uint8_t(i));
    return {
        {"srvSpv", true},
        {"everLaunched", false},
        {"max", std::numeric_limits<int64_t>::max()},
        {"min", std::numeric_limits<int64_t>::min()},
        {"tenth", 0.1},
        {"negzero", -0.0},
        {"huge", 1e300},
        {"tiny", 5e-324},
        {"inf", std::numeric_limits<double>::infinity()},
        {"token", "0a1b2c3d"s},
        {"empty", ""s},
        {"escapes", "tab\there\nline\rcr\\back\\0not-nul"s},
        {"nul", "before\0after"s},
        {"#hash key", "# not a comment"s},
        {"key\twith\ttabs\nand lines", "v"s},
        {"", "empty key"s},
        {"utf8", "zh-Hans \xc3\xbc \xe4\xb8\xad"s},
        {"AppleLanguages", StringList{"zh-Hant", "en"}},
        {"no items", StringList{}},
        {"one empty item", StringList{""}},
        {"odd items", StringList{"", "a\tb", "\\", ""}},
        {"logo", all_bytes},
        {"no bytes", Bytes{}},
    };
}

// Compares sizes first, so looking up only the wanted keys is enough to catch extra ones. A failed
// ASSERT leaves this helper only; the calling test goes on.
void expect_same(const DefaultsMap &got, const DefaultsMap &want) {
    ASSERT_EQ(got.size(), want.size());
    for (const auto &[key, value] : want) {
        SCOPED_TRACE("key [" + key + "]");
        auto it = got.find(key);
        ASSERT_NE(it, got.end());
        // The variant index has to match before std::get below, which throws on another type. It
        // also tells a bool true from the integer 1.
        ASSERT_EQ(it->second.index(), value.index());
        if (auto *d = std::get_if<double>(&value)) {
            double g = std::get<double>(it->second);
            // -0.0 == 0.0 holds, so a lost minus sign shows only here. The value check after it is
            // exact, with no tolerance, since the stored text must give back the same double.
            EXPECT_EQ(std::signbit(g), std::signbit(*d));
            EXPECT_EQ(g, *d);
        } else {
            EXPECT_TRUE(it->second == value);
        }
    }
}

}  // namespace

TEST(DefaultsFormat, EveryValueRoundTrips) {
    DefaultsMap want = tricky_values();
    std::string text = defaults_encode(want);
    DefaultsMap got;
    EXPECT_EQ(defaults_decode(text, got), 0u);
    expect_same(got, want);
    // NaN is not equal to itself: checked on its own.
    DefaultsMap nan_in{{"nan", std::numeric_limits<double>::quiet_NaN()}}, nan_out;
    EXPECT_EQ(defaults_decode(defaults_encode(nan_in), nan_out), 0u);
    EXPECT_TRUE(std::isnan(std::get<double>(nan_out.at("nan"))));
}

// The 8 failures are the unknown type z, the junk after 12, the bool 2, the escape \q, the
// odd-length hex, the non-hex digits, the line without a type and the text with a second field.
// The header and the empty line are not counted, the carriage return before a line feed is
// dropped, and the last line needs no line feed.
TEST(DefaultsFormat, LinesThatDoNotReadAreSkippedAndTheRestKept) {
    std::string text =
        "# mlib user defaults 1\n"
        "good\ti\t12\n"
        "unknown type\tz\t1\n"
        "trailing junk\ti\t12x\n"
        "bad bool\tb\t2\n"
        "bad escape\ts\tsee\\q\n"
        "odd hex\tx\tabc\n"
        "not hex\tx\tzz\n"
        "no type\n"
        "extra field\ts\ta\tb\n"
        "\n"
        "windows line\ts\tok\r\n"
        "last without newline\tb\t1";
    DefaultsMap got;
    EXPECT_EQ(defaults_decode(text, got), 8u);
    DefaultsMap want{{"good", int64_t(12)}, {"windows line", "ok"s}, {"last without newline", true}};
    expect_same(got, want);
}

TEST(DefaultsFormat, NumbersIgnoreTheProcessLocale) {
    const char *old = std::setlocale(LC_ALL, nullptr);
    // Copied because the next setlocale call may overwrite the string that the returned pointer
    // refers to.
    std::string saved = old ? old : "C";
    // German writes a decimal comma: locale-bound code would print 0.5 as "0,5" and stop reading
    // "2.5" at 2.
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "locale de_DE.UTF-8 not installed";
    std::string text = defaults_encode({{"half", 0.5}});
    DefaultsMap got;
    size_t bad = defaults_decode("half\td\t0.25\n", got);
    InMemoryDefaults d({{"text", "2.5"s}});
    double from_text = d.get_double("text");
    // The locale belongs to the whole process, so the results are collected first and it is put
    // back before any check runs.
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_NE(text.find("half\td\t0.5\n"), std::string::npos) << text;
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(std::get<double>(got.at("half")), 0.25);
    EXPECT_EQ(from_text, 2.5);
}

TEST(UserDefaults, TypedReadsConvertLikeThePlatform) {
    InMemoryDefaults d({
        {"t", true},
        {"i7", int64_t(7)},
        {"i0", int64_t(0)},
        {"d", -2.75},
        {"dbig", 1e30},
        {"syes", "YES"s},
        {"strue", "True"s},
        {"snum", " 42abc"s},
        {"splus", "+3"s},
        {"szero", "0"s},
        {"sword", "hello"s},
        {"shuge", "99999999999999999999"s},
        {"list", StringList{"a"}},
        {"bytes", Bytes{1, 2}},
    });
    struct Case {
        const char *key;
        bool b;
        int64_t i;
        std::optional<std::string> s;
    };
    // The rows worth knowing: -2.75 truncates toward zero to -2, 1e30 and the twenty-digit text
    // clamp to the int64 maximum, and "YES" is true as a bool yet 0 as an integer because it has
    // no leading digits.
    const Case cases[] = {
        {"t", true, 1, "1"},
        {"i7", true, 7, "7"},
        {"i0", false, 0, "0"},
        {"d", true, -2, "-2.75"},
        {"dbig", true, std::numeric_limits<int64_t>::max(), "1e+30"},
        {"syes", true, 0, "YES"},
        {"strue", true, 0, "True"},
        {"snum", true, 42, " 42abc"},
        {"splus", true, 3, "+3"},
        {"szero", false, 0, "0"},
        {"sword", false, 0, "hello"},
        {"shuge", true, std::numeric_limits<int64_t>::max(), "99999999999999999999"},
        {"list", false, 0, std::nullopt},
        {"bytes", false, 0, std::nullopt},
        {"absent", false, 0, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(d.get_bool(c.key), c.b);
        EXPECT_EQ(d.get_int(c.key), c.i);
        EXPECT_EQ(d.get_string(c.key), c.s);
    }
    EXPECT_EQ(d.get_strings("list"), StringList{"a"});
    EXPECT_TRUE(d.get_strings("t").empty());
    EXPECT_EQ(d.get_bytes("bytes"), (Bytes{1, 2}));
    EXPECT_FALSE(d.get_bytes("sword").has_value());
    EXPECT_EQ(d.get_double("snum"), 42.0);
}

TEST(UserDefaults, RegisteredDefaultsShowThroughButAreNeverStored) {
    InMemoryDefaults d;
    d.register_defaults({{"AppleLanguages", StringList{"de-DE", "en"}}, {"srvSpv", true}});
    EXPECT_EQ(d.get_strings("AppleLanguages"), (StringList{"de-DE", "en"}));
    d.set_bool("srvSpv", false);
    EXPECT_FALSE(d.get_bool("srvSpv"));
    // Removing the stored false uncovers the registered true again; it does not leave the key
    // absent.
    d.remove("srvSpv");
    EXPECT_TRUE(d.get_bool("srvSpv"));
    // Empty although both keys still read, since snapshot leaves registered values out.
    EXPECT_TRUE(d.snapshot().empty());
}

TEST_F(FileDefaultsTest, ValuesPersistAcrossInstances) {
    std::string path = dir + "/app.defaults";
    DefaultsMap want = tricky_values();
    {
        FileDefaults d(path);
        // The second instance below registers nothing, so finding this key there would mean that
        // it had been written to the file.
        d.register_defaults({{"registered", true}});
        for (const auto &[k, v] : want) d.set(k, v);
        d.set_string("removed", "x");
        d.remove("removed");
        EXPECT_TRUE(d.synchronize());
    }
    FileDefaults again(path);
    expect_same(again.snapshot(), want);
    EXPECT_FALSE(again.get("registered").has_value());
}

TEST_F(FileDefaultsTest, PendingChangesAreSavedWhenTheObjectGoes) {
    std::string path = dir + "/app.defaults";
    {
        // Nothing calls synchronize here: the write has to come from the destructor at the end of
        // this scope.
        FileDefaults d(path);
        d.set_string("token", "abc");
    }
    EXPECT_EQ(FileDefaults(path).get_string("token"), "abc");
}

TEST_F(FileDefaultsTest, SaveLeavesNoTemporaryFileAndAFailedSaveKeepsTheOldFile) {
    std::string path = dir + "/app.defaults";
    FileDefaults d(path);
    d.set_int("n", 1);
    ASSERT_TRUE(d.synchronize());
    EXPECT_EQ(files(), std::vector<std::string>{"app.defaults"});

    // Make the rename fail: the old file's place is taken by a folder for a moment.
    std::string aside = dir + "/aside";
    ASSERT_EQ(rename(path.c_str(), aside.c_str()), 0);
    // A regular file cannot be renamed onto a directory, so the save gets as far as its last step
    // and fails there.
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    d.set_int("n", 2);
    EXPECT_FALSE(d.synchronize());
    std::vector<std::string> now = files();
    std::sort(now.begin(), now.end());
    EXPECT_EQ(now, (std::vector<std::string>{"app.defaults", "aside"}));  // no temporary left behind
    ASSERT_EQ(rmdir(path.c_str()), 0);
    ASSERT_EQ(rename(aside.c_str(), path.c_str()), 0);
    // Read from disk by a new instance while d still holds 2 in memory, which shows that the
    // failed save left the old content alone.
    EXPECT_EQ(FileDefaults(path).get_int("n"), 1);

    // The change is still pending and goes out with the next save that works.
    EXPECT_TRUE(d.synchronize());
    EXPECT_EQ(FileDefaults(path).get_int("n"), 2);
}

TEST_F(FileDefaultsTest, SavesKeepTheFilesModeAndNewFilesArePrivate) {
    // With this mask a file created with the usual 0666 would end up 0644, so the 0600 expected
    // below has to come from the save itself.
    const mode_t old_mask = umask(022);
    struct stat st;
    std::string fresh = dir + "/fresh.defaults";
    FileDefaults f(fresh);
    f.set_string("token", "abc");
    ASSERT_TRUE(f.synchronize());
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A file the user made readable to the group stays so, and a private one stays private.
    for (mode_t mode : {mode_t(0640), mode_t(0600)}) {
        std::string path = dir + "/app.defaults";
        ASSERT_TRUE(write_file_atomic(path, "", mode));
        // Sets the mode explicitly, so the starting point does not depend on the umask.
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        FileDefaults d(path);
        // The mode doubles as the value, 416 for 0640 and 384 for 0600, so each pass checks its
        // own write.
        d.set_int("n", int64_t(mode));
        ASSERT_TRUE(d.synchronize());
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(FileDefaults(path).get_int("n"), int64_t(mode));
    }
    umask(old_mask);
}

TEST_F(FileDefaultsTest, DamagedFileKeepsWhatReadsAndIsRewrittenClean) {
    std::string path = dir + "/app.defaults";
    ASSERT_TRUE(write_file_atomic(path, "garbage line\nkept\ts\tyes\n\x01\x02\x03\n"));
    FileDefaults d(path);
    EXPECT_EQ(d.get_string("kept"), "yes");
    // Gives the store a pending change to write out.
    d.set_bool("new", true);
    ASSERT_TRUE(d.synchronize());
    DefaultsMap reread;
    // No bad lines now: the garbage and the control bytes were not carried over, leaving just
    // "kept" and "new".
    EXPECT_EQ(defaults_decode(*read_file(path), reread), 0u);
    EXPECT_EQ(reread.size(), 2u);
}

TEST_F(FileDefaultsTest, MissingFolderMakesSaveFailWithoutLosingValues) {
    FileDefaults d(dir + "/no/such/folder/app.defaults");
    d.set_int("n", 5);
    EXPECT_FALSE(d.synchronize());
    EXPECT_EQ(d.get_int("n"), 5);
}

using DefaultsConcurrency = FileDefaultsTest;

TEST_F(DefaultsConcurrency, WritersAndSaversAgree) {
    std::string path = dir + "/app.defaults";
    {
        FileDefaults d(path);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                // Each thread has its own keys, so it can expect its own value back at once while
                // others write. Saves at k = 0, 10, 20, 30 and 40 make 40 in total, mixed with the
                // setters.
                for (int k = 0; k < 50; ++k) {
                    std::string key = "k" + std::to_string(t) + "_" + std::to_string(k);
                    d.set_int(key, t * 1000 + k);
                    EXPECT_EQ(d.get_int(key), t * 1000 + k);
                    if (k % 10 == 0) {
                        EXPECT_TRUE(d.synchronize());
                    }
                }
            });
        for (auto &th : threads) th.join();
        // Picks up keys set after a thread's last save at k = 40. All 8 * 50 = 400 must then be in
        // the file.
        EXPECT_TRUE(d.synchronize());
    }
    FileDefaults again(path);
    DefaultsMap all = again.snapshot();
    EXPECT_EQ(all.size(), 400u);
    EXPECT_EQ(again.get_int("k7_49"), 7049);
}
