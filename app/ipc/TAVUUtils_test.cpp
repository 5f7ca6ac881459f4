/*
 * Drives ipc::TAVUUtils through its public calls and compares what comes back, plus the files and
 * log text it leaves, with fixed expectations. The fixture tests share one pattern: they change
 * the test platform `p` (its documents folder or its fixed system facts), call `u`, which was
 * built over that platform, and check the result. The static functions need no platform and run
 * over plain tables, with the input streamed into the failure message so that a failing row can be
 * told apart. The client context test goes further and undoes the encoding with Python and the
 * openssl program instead of the code under test.
 */
#include "app/ipc/TAVUUtils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>
#include <vector>

#include "mcore/test_support.h"

using namespace ipc;

namespace {

std::string view(const len_str &s) {
    return std::string(len_str_view(s));
}

// `p` must stay declared before `u`: members are initialised in declaration order and `u` is built
// from `*p`. GoogleTest makes a new fixture object for each test, so a record cached in `u` or a
// fact set on `p` does not reach the next test.
struct UtilsTest : ::testing::Test {
    std::unique_ptr<platform::TestPlatform> p = make_platform();
    TAVUUtils u{*p};

    // Static because it runs while the fixture's first member is being initialised. The three
    // strings are the ones MsgTextTable expects back for its time zones, so a change here has to
    // be made there too.
    static std::unique_ptr<platform::TestPlatform> make_platform() {
        platform::TestConfig cfg;
        cfg.strings = {{"8", "Beijing, Hong Kong"}, {"12", "Brasilia"}, {"mcs_sat", "Alaska"}};
        return platform::TestPlatform::create(std::move(cfg));
    }
    std::string conf_file() const { return p->paths().document_path("config.js"); }
    // The mask drops the file type bits and keeps the permission bits with setuid, setgid and
    // sticky. A path that cannot be read gives -1, which equals no mode, so a missing file fails
    // the comparison.
    static int mode_of(const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    }
};

// A record with values that are hard to carry through JSON text: an empty password, raw bytes,
// quotes, backslashes and UTF-8. Several tests compare against it or its parts, among them the
// digest's length.
TavuiConf full_conf() {
    TavuiConf c;
    c.user = "kim@example.com";
    c.password = "";
    // A list of characters keeps the leading NUL, where a string built from a plain literal would
    // stop at it. The five are NUL, double quote, backslash, line feed and apostrophe.
    std::string md5 = {'\x00', '\x22', '\x5c', '\x0a', '\x27'};
    // The bytes 0x80 to 0xFF are 128 more, 5 + 128 = 133 in all, the size the concurrency test
    // looks for. The counter is an int because an unsigned char would wrap after 0xFF and the loop
    // would not end.
    for (int b = 0x80; b <= 0xFF; ++b) md5.push_back(char(b));
    c.password_md5 = md5;
    c.server = "http://cloud.example.invalid/ccm";
    c.profile_id = 4;
    c.dis_audio = 1;
    c.dis_vibrate = 1;
    c.buf = 15000;
    c.version = "v \"2\" \\ \xe6\xb5\x8b";
    c.exSrv = "https://gw.example.invalid:8443";
    c.ring = 3;
    return c;
}

// ---- configuration record ------------------------------------------------------------------

TEST_F(UtilsTest, ConfRoundTripKeepsEveryField) {
    EXPECT_FALSE(u.TAVU_LoadConf()) << "no file, no record";
    const TavuiConf c = full_conf();
    ASSERT_EQ(u.TAVU_SaveConf(c), 0);
    std::optional<TavuiConf> back = u.TAVU_LoadConf();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c);
    // Compared again as hex, so that a mismatch in these unprintable bytes can be read in the
    // failure output.
    EXPECT_EQ(test_support::to_hex(back->password_md5), test_support::to_hex(c.password_md5));

    // The file is the record's JSON text, members in schema order; a second object reads it too.
    std::string text = test_support::read_file(conf_file());
    // rfind with position 0 can match at the start only, so a result of 0 means the text begins
    // with this. The member names are expected without quotes.
    EXPECT_EQ(text.rfind("{user:\"kim@example.com\",password:\"\",password_md5:\"", 0), 0u) << text;
    EXPECT_NE(text.find(",profile_id:4,dis_audio:1,dis_vibrate:1,buf:15000,version:"), std::string::npos);
    EXPECT_NE(text.find(",exSrv:\"https://gw.example.invalid:8443\",ring:3}"), std::string::npos);
    TAVUUtils other(*p);
    std::optional<TavuiConf> again = other.TAVU_LoadConf();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, c);
}

TEST_F(UtilsTest, LoadIsCachedUntilTheNextSave) {
    TavuiConf c;
    c.user = "first";
    ASSERT_EQ(u.TAVU_SaveConf(c), 0);
    // This load is what fills the cache. A save alone does not, as the second half of the test
    // shows, so without it the check after the outside write would read "outside".
    ASSERT_EQ(u.TAVU_LoadConf()->user, "first");
    // Another writer changes the file: the cached record stays until this object saves.
    test_support::write_file(conf_file(), "{user:\"outside\"}");
    EXPECT_EQ(u.TAVU_LoadConf()->user, "first");
    c.ring = 2;
    // The save has to drop the cached record, not replace it with `c`: the next load is expected
    // to give the outside writer's ring 5 and not the 2 saved here.
    ASSERT_EQ(u.TAVU_SaveConf(c), 0);
    test_support::write_file(conf_file(), "{user:\"outside\",ring:5}");
    std::optional<TavuiConf> after = u.TAVU_LoadConf();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->user, "outside");
    EXPECT_EQ(after->ring, 5u);

    // A file that does not load gives none, and is tried again at the next call.
    TAVUUtils fresh(*p);
    // A failed load must not be remembered as "no record", or the repaired file below would go
    // unread by the same object.
    test_support::write_file(conf_file(), "garbage without braces");
    EXPECT_FALSE(fresh.TAVU_LoadConf());
    test_support::write_file(conf_file(), "{user:\"repaired\"}");
    ASSERT_TRUE(fresh.TAVU_LoadConf());
    EXPECT_EQ(fresh.TAVU_LoadConf()->user, "repaired");
}

TEST_F(UtilsTest, ConfFileIsPrivateWhateverTheUmask) {
    // With a umask of 0 the system masks nothing off, so modes of 0600 and 0700 can come only from
    // the code that saves.
    const mode_t old = umask(0);
    // An earlier, world-readable file and folder are made private by the save.
    ASSERT_TRUE(platform::make_dirs(p->paths().documents()));
    chmod(p->paths().documents().c_str(), 0777);
    test_support::write_file(conf_file(), "{user:\"x\"}");
    chmod(conf_file().c_str(), 0666);
    EXPECT_EQ(u.TAVU_SaveConf(full_conf()), 0);
    umask(old);
    EXPECT_EQ(mode_of(conf_file()), 0600);
    EXPECT_EQ(mode_of(p->paths().documents()), 0700);

    // A first save makes the file with those modes too.
    auto p2 = platform::TestPlatform::create();
    // A separate platform gives a documents folder without a config.js, so here the save creates
    // the file where the part above replaced one.
    TAVUUtils u2(*p2);
    const mode_t old2 = umask(0);
    EXPECT_EQ(u2.TAVU_SaveConf(full_conf()), 0);
    umask(old2);
    EXPECT_EQ(mode_of(p2->paths().document_path("config.js")), 0600);
    // One entry is config.js itself; a second one would be a leftover of the writing.
    EXPECT_EQ(test_support::entries_count(p2->paths().documents()), 1u) << "no temporary file left";
}

TEST_F(UtilsTest, FailedSaveReturnsMinusOneAndKeepsTheOldFile) {
    TavuiConf c;
    c.user = "old";
    ASSERT_EQ(u.TAVU_SaveConf(c), 0);
    const std::string before = test_support::read_file(conf_file());
    // Fills the cache before the failing save, so that the last check also covers a record already
    // held in memory.
    ASSERT_TRUE(u.TAVU_LoadConf());

    // The new text cannot be written: files are limited to fewer bytes than it has.
    c = full_conf();
    // The limit is 16 bytes, while the digest of full_conf alone has 133, so the new text cannot
    // fit.
    test_support::file_size_limit limit;
    ASSERT_TRUE(limit.ok());
    ASSERT_TRUE(limit.set(16));
    // The result is kept and checked after the limit is lifted, so that the checks and their
    // output do not run under it.
    int64_t rc = u.TAVU_SaveConf(c);
    limit.lift();

    EXPECT_EQ(rc, -1);
    EXPECT_EQ(test_support::read_file(conf_file()), before);
    EXPECT_EQ(test_support::entries_count(p->paths().documents()), 1u) << "no temporary file left";
    // The old record must come back whether the load answers from memory or from the file: a
    // failed save may change neither.
    std::optional<TavuiConf> now = u.TAVU_LoadConf();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->user, "old");

    // A first save that fails leaves no file behind.
    auto p2 = platform::TestPlatform::create();
    TAVUUtils u2(*p2);
    limit.set(16);
    rc = u2.TAVU_SaveConf(c);
    limit.lift();
    EXPECT_EQ(rc, -1);
    EXPECT_FALSE(test_support::exists(p2->paths().document_path("config.js")));
}

TEST_F(UtilsTest, UpdateStartsFromTheStoredOrAllZeroRecord) {
    // There is no file yet, so the change is applied to a default TavuiConf. The comparison with
    // `want` shows that no other field was touched.
    ASSERT_EQ(u.TAVU_UpdateConf([](TavuiConf &c) { c.exSrv = "gw1"; }), 0);
    std::optional<TavuiConf> c = u.TAVU_LoadConf();
    ASSERT_TRUE(c);
    TavuiConf want;
    want.exSrv = "gw1";
    EXPECT_EQ(*c, want);
    TavuiConf screen = full_conf();
    // Now there is a full record on disk, and the update has to carry its other fields over
    // unchanged.
    ASSERT_EQ(u.TAVU_SaveConf(screen), 0);
    ASSERT_EQ(u.TAVU_UpdateConf([](TavuiConf &c) { c.exSrv = "gw2"; }), 0);
    screen.exSrv = "gw2";
    EXPECT_EQ(*u.TAVU_LoadConf(), screen) << "only exSrv changed";
}

// Nine threads share one object: three change only `ring`, three change only `exSrv` and three
// read. Reading, changing and writing must be one step inside TAVU_UpdateConf; if two updates
// overlapped, one could write back an old copy and undo the other's field.
TEST(TAVUUtilsConcurrency, SavesAndUpdatesLoseNoChange) {
    auto p = platform::TestPlatform::create();
    TAVUUtils u(*p);
    ASSERT_EQ(u.TAVU_SaveConf(full_conf()), 0);
    constexpr int kRounds = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            // `i` is captured by value for each round. Within a thread the values rise, so the
            // last write of `ring` overall is some thread's last round, 39, whatever the
            // interleaving. The same holds for `exSrv` and "gw-39".
            for (int i = 0; i < kRounds; ++i) u.TAVU_UpdateConf([i](TavuiConf &c) { c.ring = uint32_t(i); });
        });
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i)
                u.TAVU_UpdateConf([i](TavuiConf &c) { c.exSrv = "gw-" + std::to_string(i); });
        });
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                // The load returns a copy, so the checks below look at one record even while other
                // threads go on changing the stored one.
                std::optional<TavuiConf> c = u.TAVU_LoadConf();
                // Every copy is a whole record.
                if (!c || c->user != "kim@example.com" || c->password_md5.size() != 133) ADD_FAILURE();
            }
        });
    }
    for (auto &t : threads) t.join();
    // A new object has nothing cached, so these checks read what really reached the file.
    TAVUUtils reader(*p);
    std::optional<TavuiConf> end = reader.TAVU_LoadConf();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->ring, uint32_t(kRounds - 1));
    EXPECT_EQ(end->exSrv, "gw-" + std::to_string(kRounds - 1));
    EXPECT_EQ(end->password_md5, full_conf().password_md5);
}

TEST_F(UtilsTest, ConfTextIsLoggedAtDebugLevelOnly) {
    ASSERT_EQ(u.TAVU_SaveConf(full_conf()), 0);
    // Capturing starts after the save, so the check covers what setting the path and loading write
    // to the log.
    test_support::log_capture cap;
    u.TAVU_InitConfPath();
    u.TAVU_LoadConf();
    EXPECT_FALSE(cap.any_contains("kim@example.com")) << cap.all();
}

// ---- QR text ------------------------------------------------------------------------------

TEST(TAVUUtilsQr, Table) {
    // The rows fix how lines combine. Keywords match in either case, and lines may end in CR, LF
    // or both. A device id on a later line, with or without "SN:", replaces the one from "ID:". A
    // later line with a malformed device id gives -1 and empties all outputs, even the "abc"
    // already read. A first line of an unknown form is no error: the result is 0 with nothing
    // found, although an "ID:" line follows.
    struct Case {
        std::string text;
        int64_t rc;
        const char *id, *pwd, *md5;
    } cases[] = {
        {"ID:abc", 0, "abc", "", ""},
        {"ID:abc\r\nPassword:secret", 0, "abc", "secret", ""},
        {"id:abc\nPASSWORD:secret\r", 0, "abc", "secret", ""},
        {"ID:abc\nSN:1jfiegaaaaaaa", 0, "1jfiegaaaaaaa", "", ""},
        {"ID:abc\r\n1JFIEGaaaaaaa\r\nPassword:pw", 0, "1JFIEGaaaaaaa", "pw", ""},
        {"1JFIEG0000000", -1, "", "", ""},  // 13 characters that are no device id
        {"1JFIEGaaaaaa", -1, "", "", ""},   // 12 characters
        {"ID:abc\n1jfiegaaaaaa!\nPassword:x", -1, "", "", ""},
        {"ID:abc\nPassword:pw\nPasswordMD5:0123abcd", 0, "abc", "pw", "0123abcd"},
        {"PasswordMD5:0123abcd", 0, "", "", "0123abcd"},
        {"hello\nID:abc\nPassword:pw", 0, "", "", ""},  // a first line of another form
        {"ID:", 0, "", "", ""},
        {"ab", 0, "", "", ""},
        {"", 0, "", "", ""},
        {"ID:abc\nPassword:", 0, "abc", "", ""},
    };
    for (const Case &c : cases) {
        len_str id{}, pwd{}, md5{};
        // A value left from before shows whether the reader resets its output, also on the rows
        // that return -1 or find nothing.
        id = len_str_of("stale");
        int64_t rc =
            TAVUUtils::TAVU_ParseQRText(len_str_slice(c.text.data(), c.text.size()), &id, &pwd, &md5);
        EXPECT_EQ(rc, c.rc) << c.text;
        EXPECT_EQ(view(id), c.id) << c.text;
        EXPECT_EQ(view(pwd), c.pwd) << c.text;
        EXPECT_EQ(view(md5), c.md5) << c.text;
        // The values are slices of the text.
        if (id.len) {
            // Only a non-empty value has to point into the text. Such a slice owns nothing, so it
            // can be used only while `c.text` lives.
            EXPECT_GE(id.data, c.text.data());
            EXPECT_LE(id.data + id.len, c.text.data() + c.text.size());
        }
    }
    // Without a digest output the digest line is read past quietly.
    std::string t = "ID:a\nPassword:b\nPasswordMD5:c";
    len_str id{}, pwd{};
    EXPECT_EQ(TAVUUtils::TAVU_ParseQRText(len_str_slice(t.data(), t.size()), &id, &pwd, nullptr), 0);
    EXPECT_EQ(view(pwd), "b");
}

// ---- message texts, parameters ------------------------------------------------------------

TEST_F(UtilsTest, MsgTextTable) {
    // Prefix and code count together: "motion_alert" and "io_alert" are known without a prefix,
    // but "msg." with "io_alert" is not. An unknown code comes back as it is, without the prefix,
    // while an empty result means the code is known and has no text to show. The "mcs_" names are
    // expected as they stand, since the fixture's strings hold no entry for them.
    struct Case {
        const char *prefix, *code, *want;
    } cases[] = {
        {"msg.", "motion", "mcs_motion_alert"},
        {"msg.", "record", "mcs_record"},
        {"msg.", "sdcard", "mcs_sdcord"},
        {"msg.", "CcmSetNetwokInfo", "mcs_network"},
        {"msg.", "segment", ""},
        {"msg.", "init", ""},
        {"msg.", "no_such_code", "no_such_code"},
        {"", "motion_alert", "mcs_motion_alert"},
        {"", "io_alert", "mcs_i_o_alarm"},
        {"msg.", "io_alert", "io_alert"},
        {"", "UTC+08:00", "Beijing, Hong Kong"},
        {"", "UTC-03:00", "Brasilia"},
        {"", "UTC-04:00", "Brasilia"},
        {"", "UTC-09:00", "Alaska"},
        {"", "UTC+01:00", ""},  // the localisation table has no text for it
        {"", "UTC+11:00", "UTC+11:00"},
    };
    for (const Case &c : cases) EXPECT_EQ(u.TAVU_GetMsgText(c.prefix, c.code), c.want) << c.prefix << c.code;
}

TEST(TAVUUtilsParams, FindStringAndInt) {
    // The entries cover both spellings, n/v and name/value, and the awkward cases: a name that is
    // an object, an empty value, a missing value, a name given twice, and "ab" beside "a" to show
    // that names match whole.
    std::string text =
        R"([{n:"a",v:"1"},{name:"b",value:"0x1f"},{n:{x:1},v:"obj"},{n:"e",v:""},{n:"f"},{n:"a",v:"second"},)"
        R"({n:"ab",v:"7"},{n:"c",v:"2.9"}])";
    json_ptr hold_params(json_decode(text.size(), text.data()));
    json_object *params = hold_params.get();
    ASSERT_NE(params, nullptr);
    // The first "a" wins; the later one with "second" is not reached.
    EXPECT_EQ(TAVUUtils::TAVU_GetParamString(params, "a"), "1");
    // A "0x" prefix is read as hexadecimal: 0x1f is 1 * 16 + 15 = 31.
    EXPECT_EQ(TAVUUtils::TAVU_GetParamInt(params, "b"), 31);
    EXPECT_EQ(TAVUUtils::TAVU_GetParamString(params, "ab"), "7");
    // The fraction is cut off, not rounded: "2.9" gives 2.
    EXPECT_EQ(TAVUUtils::TAVU_GetParamInt(params, "c"), 2);
    EXPECT_EQ(TAVUUtils::TAVU_GetParamString(params, "e"), "");
    EXPECT_EQ(TAVUUtils::TAVU_FindParam(params, "f"), nullptr) << "a match without v";
    EXPECT_EQ(TAVUUtils::TAVU_FindParam(params, "x"), nullptr);
    // A missing parameter reads as 0, or as an empty text, just like "e", whose value is empty. A
    // caller that must tell the two apart has to ask TAVU_FindParam for null.
    EXPECT_EQ(TAVUUtils::TAVU_GetParamInt(params, "missing"), 0);
    EXPECT_EQ(TAVUUtils::TAVU_GetParamString(params, ""), "");

    std::string obj = R"({n:"a",v:"1"})";
    json_ptr o(json_decode(obj.size(), obj.data()));
    EXPECT_EQ(TAVUUtils::TAVU_FindParam(o.get(), "a"), nullptr) << "not an array";
    json_ptr empty(json_create_array(nullptr, 0, nullptr));
    EXPECT_EQ(TAVUUtils::TAVU_FindParam(empty.get(), "a"), nullptr);
    EXPECT_EQ(TAVUUtils::TAVU_FindParam(nullptr, "a"), nullptr);
}

// ---- server address, frame rate, build date -----------------------------------------------

TEST(TAVUUtilsServer, NormalizeTable) {
    struct Case {
        Text in, want;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"", ""},
        {"cloud.example.com", "http://cloud.example.com/ccm"},
        {"HTTP://cloud.example.com/", "HTTP://cloud.example.com/ccm"},
        {"http://h:8080/CCM", "http://h:8080/CCM"},
        {"h/Ccm/", "http://h/Ccm/"},
        {"h/ccmx", "http://h/ccmx/ccm"},
        {"https://h", "http://https://h/ccm"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(TAVUUtils::TAVU_NormalizeServerURL(c.in), c.want) << c.in.value_or("<none>");
}

TEST_F(UtilsTest, FpsBudgetTable) {
    // The figures follow a rate per machine at 1280x720, scaled by the picture's area. "iPad2,1"
    // stands for 25, and 640x360 has a quarter of the pixels, so it gives 25 * 4 = 100; "x86_64"
    // at 320x180 gives 80 * 16 = 1280. An unknown or missing machine counts as 80, and a width of
    // 0 gives 0, not a division by zero.
    struct Case {
        std::optional<std::string> machine;
        int64_t w, h, want;
    } cases[] = {
        {"iPad3,5", 1280, 720, 60},    {"iPad3,5", 0, 720, 0},       {"Pixel9", 640, 360, 320},
        {std::nullopt, 1280, 720, 80}, {"iPhone1,1", 1280, 720, 4},  {"iPhone1,2", 1280, 720, 6},
        {"iPhone3,1", 1280, 720, 12},  {"iPhone6,1", 1280, 720, 80}, {"iPhone7,2", 1280, 720, 80},
        {"iPod5,1", 1280, 720, 25},    {"iPod7,1", 1280, 720, 25},   {"iPad3,3", 1280, 720, 50},
        {"iPad2,1", 640, 360, 100},    {"i386", 1280, 720, 40},      {"x86_64", 320, 180, 1280},
    };
    for (const Case &c : cases) {
        // Starts from the current facts and replaces the machine alone. `u` stays the same through
        // the loop, so the machine has to be looked up at each call and not remembered.
        platform::SystemFacts f = p->fixed_system().facts();
        f.machine = c.machine;
        p->fixed_system().set_facts(f);
        EXPECT_EQ(u.TAVU_GetFpsBudget(c.w, c.h), c.want) << c.machine.value_or("<none>") << " " << c.w;
    }
}

TEST_F(UtilsTest, BuildDate) {
    EXPECT_EQ(TAVUUtils::build_date_from("Dec 12 2026"), "2026-12-12");
    // The form is that of the compiler's __DATE__, which pads a day below ten with a space; the
    // result needs a zero there.
    EXPECT_EQ(TAVUUtils::build_date_from("Jan  5 2024"), "2024-01-05");
    EXPECT_EQ(TAVUUtils::build_date_from("Sep 30 1999"), "1999-09-30");
    EXPECT_EQ(TAVUUtils::build_date_from("Foo 30 1999"), "");
    EXPECT_EQ(TAVUUtils::build_date_from(nullptr), "");
    std::string d = u.TAVU_GetBuildDate();
    EXPECT_TRUE(std::regex_match(d, std::regex("20[0-9]{2}-(0[1-9]|1[0-2])-[0-3][0-9]"))) << d;
    EXPECT_EQ(u.TAVU_GetBuildDate(), u.TAVU_GetBuildDate()) << "made once";
}

TEST_F(UtilsTest, DocumentPath) {
    EXPECT_EQ(u.TAVU_GetDocumentPath("x.js"), p->paths().documents() + "/x.js");
    EXPECT_EQ(u.confPath(), p->paths().documents() + "/config.js");
}

// ---- Wi-Fi and the camera hotspot ---------------------------------------------------------

TEST_F(UtilsTest, HotspotTable) {
    // A match needs a name of "ipc" in either case followed by a device id, and a local address in
    // 192.168.188.x. The shortest id accepted has five characters: "1abxy" passes, "1abx" does
    // not. The BSSID plays no part, as the second row has none.
    struct Case {
        std::optional<platform::WifiInfo> wifi;
        std::optional<std::string> ip;
        Text want;
    } cases[] = {
        {platform::WifiInfo{"ipc1jfiegabxy", "aa:bb"}, "192.168.188.5", "1jfiegabxy"},
        {platform::WifiInfo{"IPC1jfiegabxy", ""}, "192.168.188.254", "1jfiegabxy"},
        {platform::WifiInfo{"ipc1abxy", ""}, "192.168.188.5", "1abxy"},          // 8 characters
        {platform::WifiInfo{"ipc1abx", ""}, "192.168.188.5", std::nullopt},      // "ipc" + 4
        {platform::WifiInfo{"ipc1jfiegabxy", ""}, "192.168.1.5", std::nullopt},  // other subnet
        {platform::WifiInfo{"ipc1jfiegabxy", ""}, "192.168.189.5", std::nullopt},
        {platform::WifiInfo{"ipc1jfiegabxy", ""}, std::nullopt, std::nullopt},
        {platform::WifiInfo{"ipc1jfiegabxy", ""}, "not an address", std::nullopt},
        {platform::WifiInfo{"ipcxjfiegabxy", ""}, "192.168.188.5", std::nullopt},  // rest not an id
        {platform::WifiInfo{"ipc2jfiegabxy", ""}, "192.168.188.5", std::nullopt},
        {platform::WifiInfo{"ipc1aaaaaaaaaaaaaaaaaaaaxy", ""}, "192.168.188.5", std::nullopt},  // id too long
        {platform::WifiInfo{"home1jfiegabxy", ""}, "192.168.188.5", std::nullopt},
        {platform::WifiInfo{"", "aa:bb"}, "192.168.188.5", std::nullopt},
        {std::nullopt, "192.168.188.5", std::nullopt},
    };
    for (const Case &c : cases) {
        // Both facts are set for each row, also when they are none, so nothing carries over from
        // the row before.
        p->fixed_system().set_wifi(c.wifi);
        p->fixed_system().set_local_ipv4(c.ip);
        EXPECT_EQ(u.TAVU_GetConnectedIPCDevID(), c.want)
            << (c.wifi ? c.wifi->ssid : "<none>") << " " << c.ip.value_or("<none>");
    }
}

TEST_F(UtilsTest, CurrentSsidAndBssid) {
    // The old value must be cleared when there is no Wi-Fi, or a caller would pair a former BSSID
    // with no network.
    Text bssid = "stale";
    p->fixed_system().set_wifi(std::nullopt);
    EXPECT_EQ(u.TAVU_GetCurrentSSID(&bssid), std::nullopt);
    EXPECT_EQ(bssid, std::nullopt);
    p->fixed_system().set_wifi(platform::WifiInfo{"home", "aa:bb:cc:dd:ee:ff"});
    EXPECT_EQ(u.TAVU_GetCurrentSSID(&bssid), Text("home"));
    EXPECT_EQ(bssid, Text("aa:bb:cc:dd:ee:ff"));
    // Empty texts count as unknown: both come back as none, not as empty strings.
    p->fixed_system().set_wifi(platform::WifiInfo{"", ""});
    EXPECT_EQ(u.TAVU_GetCurrentSSID(&bssid), std::nullopt);
    EXPECT_EQ(bssid, std::nullopt);
}

// ---- client context -----------------------------------------------------------------------

TEST_F(UtilsTest, ClientContextDecryptsWithOpenssl) {
    platform::SystemFacts f = p->fixed_system().facts();
    f.os_name = "iPhone OS";
    f.os_version = "7.1";
    f.machine = "iPhone6,1";
    f.device_model = "iPhone";
    // Quotes and a three-byte UTF-8 character show that the name is escaped in the document and
    // otherwise kept byte for byte.
    f.device_name = "Kim \"K\" phone \xe6\x89\x8b";
    f.app = {"Cam", "com.example.cam", "2.3"};
    f.wifi = platform::WifiInfo{"home net", "aa:bb:cc:dd:ee:ff"};
    f.local_ipv4 = "10.1.2.3";
    p->fixed_system().set_facts(f);
    const std::string key = "12345678901234567890";
    Text ctx = u.TAVU_BuildClientContext(std::string("kim@example.com"), key);
    ASSERT_TRUE(ctx);
    const std::string prefix = "data:application/octet-stream;base64,";
    ASSERT_EQ(ctx->rfind(prefix, 0), 0u);
    std::string b64 = ctx->substr(prefix.size());
    EXPECT_EQ(b64.find('='), std::string::npos) << "no pad characters";

    test_support::temp_dir d("ctx");
    // DES takes an 8-byte key, here the first 16 hex digits of the MD5 of the key text. It is
    // worked out in Python so that a mistake in the utilities' own digest would show.
    std::string key_hex =
        test_support::python_line("import hashlib;print(hashlib.md5(b'" + key + "').hexdigest()[:16])");
    ASSERT_EQ(key_hex.size(), 16u);
    // Python's decoder wants the pad characters that the context leaves out. -len(s) % 4 is the
    // number missing: for a length of 10 it is 2.
    test_support::python("import base64\ns='" + b64 + "'\nopen('" + d.file("enc") +
                         "','wb').write(base64.b64decode(s + '=' * (-len(s) % 4)))\n");
    int rc = 0;
    // -nopad because the padding stands in front of the text, where openssl would look for its own
    // kind at the end. OpenSSL 3 keeps single DES in the legacy provider, and naming one provider
    // means the default one must be named too.
    std::string plain =
        test_support::run("openssl enc -d -des-cbc -nopad -provider legacy -provider default -K " + key_hex +
                              " -iv 0000000000000000 -in '" + d.file("enc") + "'",
                          &rc);
    ASSERT_EQ(rc, 0);
    // The padding prefix: its length P, then P - 1 bytes 0xFF.
    ASSERT_FALSE(plain.empty());
    // Read as unsigned, since a plain char may be negative. The total is a multiple of 8 and the
    // prefix has at least one byte: a 21-byte document gets P = 3, a 24-byte one P = 8. The
    // asserts below must come before the loop, which trusts `pad` as an index bound.
    size_t pad = size_t(uint8_t(plain[0]));
    ASSERT_GE(pad, 1u);
    ASSERT_LE(pad, 8u);
    for (size_t i = 1; i < pad; ++i) EXPECT_EQ(uint8_t(plain[i]), 0xFF);
    EXPECT_EQ(plain.size() % 8, 0u);
    std::string doc = plain.substr(pad);
    // The compile date and time of the utilities.
    const std::string build = std::string(u.TAVU_GetBuildDate()) + "T[0-9]{2}:[0-9]{2}:[0-9]{2}";
    std::regex want(
        R"(\{time:"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}[+-][0-9]{2}:[0-9]{2}",)"
        R"(sys:\{name:"iPhone OS",ver:"7\.1"\},)"
        R"(dev:\{arch:"iPhone6,1",model:"iPhone",name:"Kim \\"K\\" phone )"
        "\xe6\x89\x8b"
        R"("\},app:\{name:"Cam",id:"com\.example\.cam",ver:"2\.3",build:")" +
        build +
        R"("\},net:\{ip:"10\.1\.2\.3",ssid:"home net",bssid:"aa:bb:cc:dd:ee:ff"\},user:"kim@example\.com"\})");
    EXPECT_TRUE(std::regex_match(doc, want)) << doc;

    // Unknown facts are left out; the address falls back to 0.0.0.0.
    f.machine.reset();
    f.wifi.reset();
    f.local_ipv4.reset();
    p->fixed_system().set_facts(f);
    // The plain document can be searched directly, without decrypting. An empty user is left out
    // just like a missing fact.
    Text bare = u.client_context_text(std::string());
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->find("arch:"), std::string::npos);
    // The two closing braces right after the address show that ssid and bssid are gone too and
    // that nothing follows "net".
    EXPECT_NE(bare->find(",net:{ip:\"0.0.0.0\"}}"), std::string::npos) << *bare;
    EXPECT_EQ(bare->find("user:"), std::string::npos);
    // Without a key there is no context at all, not an unencrypted one.
    EXPECT_FALSE(u.TAVU_BuildClientContext(std::string("u"), std::nullopt));
}

}  // namespace
