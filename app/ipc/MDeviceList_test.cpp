#include "app/ipc/MDeviceList.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "app/ipc/AlarmInfo.h"
#include "mcore/test_support.h"
#include "platform/paths.h"

using namespace ipc;

namespace {

MDevicePtr camera(const std::string &sn, Text status = "online", int64_t max = 0, int64_t readed = 0) {
    auto d = std::make_shared<MDevice>();
    d->serialNumber = sn;
    d->setStatus(std::move(status));
    d->setMaxMsgID(max);
    d->setReadedMsgID(readed);
    return d;
}

int mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// ---- unread counts ------------------------------------------------------------------------

TEST(MDevice, UnreadCountsTable) {
    struct Case {
        Text status;
        int64_t max, readed, want;
    } cases[] = {
        {"online", 9, 9, 0},  {"online", 9, 5, 4},      {"Online", 9, 5, 4},  {"ONLINE", 9, 5, 4},
        {"offline", 9, 5, 0}, {std::nullopt, 9, 5, 0},  {"online ", 9, 5, 0}, {"online", 5, 9, 0},
        {"", 9, 5, 0},        {"InvalidAuth", 9, 5, 0},
    };
    for (const Case &c : cases) {
        MDevicePtr d = camera("s", c.status, c.max, c.readed);
        EXPECT_EQ(d->getUnreadMsgIDCounts(), c.want) << c.status.value_or("<none>") << c.max << c.readed;
    }
}

TEST(MDeviceList, SettersKeepTheCountOfCamerasWithUnreadMessages) {
    MDeviceList list;
    MDevicePtr a = camera("a", "online", 5, 5);
    ASSERT_EQ(list.addDevice(a), 0);
    EXPECT_EQ(list.unreadDevCounts(), 0);
    a->setMaxMsgID(7);
    EXPECT_EQ(list.unreadDevCounts(), 1);
    a->setMaxMsgID(9);
    EXPECT_EQ(list.unreadDevCounts(), 1) << "raised again: still one camera";
    a->setStatus("offline");
    EXPECT_EQ(list.unreadDevCounts(), 0);
    a->setStatus("ONLINE");
    EXPECT_EQ(list.unreadDevCounts(), 1);
    a->setReadedMsgID(9);
    EXPECT_EQ(list.unreadDevCounts(), 0);

    MDevicePtr b = camera("b", "online", 3, 1);
    list.addDevice(b);
    EXPECT_EQ(list.unreadDevCounts(), 1) << "added with unread messages";
    list.delDevice("b");
    EXPECT_EQ(list.unreadDevCounts(), 0) << "deleted with unread messages";
    EXPECT_EQ(b->devList(), nullptr);

    // A camera in no list changes no count.
    MDevicePtr loose = camera("c", "online", 0, 0);
    loose->setMaxMsgID(10);
    loose->tryUpdateUnreadDevCounts(1);
    EXPECT_EQ(list.unreadDevCounts(), 0);
}

TEST(MDeviceList, AddReplacesAndMovesToTheEnd) {
    MDeviceList list;
    EXPECT_EQ(list.getDevice("a"), nullptr);
    EXPECT_EQ(list.getDeviceByIndex(0), nullptr);
    MDevicePtr a1 = camera("a", "online", 4, 1), b = camera("b");
    list.addDevice(a1);
    list.addDevice(b);
    MDevicePtr a2 = camera("a", "offline");
    list.addDevice(a2);
    EXPECT_EQ(list.counts(), 2);
    EXPECT_EQ(list.getDeviceByIndex(0), b);
    EXPECT_EQ(list.getDeviceByIndex(1), a2);
    EXPECT_EQ(list.getDeviceByIndex(2), nullptr);
    EXPECT_EQ(list.getDeviceByIndex(-1), nullptr);
    EXPECT_EQ(list.getDevice("a"), a2);
    EXPECT_EQ(a1->devList(), nullptr);
    EXPECT_EQ(a2->devList(), &list);
    // The replaced camera's ids went into the saved facts and came back into the new object.
    EXPECT_EQ(a2->maxMsgID(), 4);
    EXPECT_EQ(a2->readedMsgID(), 1);
    EXPECT_EQ(list.unreadDevCounts(), 0) << "the new object is offline";

    EXPECT_EQ(list.addDevice(std::make_shared<MDevice>()), -1) << "no serial number";
    EXPECT_EQ(list.delDevice("zzz"), 0);
    EXPECT_EQ(list.counts(), 2);
}

TEST(MDeviceList, SavedFactsMergeIntoAddedCameras) {
    MDeviceList list;
    MDevicePtr a = camera("a", "online", 20, 10);
    a->nick = "Garage";
    a->firmwareVersion = "13.03.22.17.01";
    a->setMinMsgID(3);
    list.addDevice(a);
    list.delDevice("a");
    ASSERT_TRUE(list.localInfoDict());
    ASSERT_EQ(list.localInfoDict()->count("a"), 1u);

    struct Case {
        Text nick;
        int64_t max, readed, min;
        const char *want_nick;
        int64_t want_max, want_readed, want_min;
    } cases[] = {
        {std::nullopt, 0, 0, 0, "Garage", 20, 10, 3},
        {"", 0, 0, 0, "Garage", 20, 10, 3},
        {"Own", 25, 15, 1, "Own", 25, 15, 3},  // larger ids stay; the saved min is greater
        {" ", 5, 12, 9, " ", 20, 12, 9},       // a saved readed below the camera's does not lower it
    };
    for (const Case &c : cases) {
        MDevicePtr d = camera("a", "online", c.max, c.readed);
        d->nick = c.nick;
        d->setMinMsgID(c.min);
        list.addDevice(d);
        EXPECT_EQ(d->nick.value_or("<none>"), c.want_nick);
        EXPECT_EQ(d->maxMsgID(), c.want_max);
        EXPECT_EQ(d->readedMsgID(), c.want_readed);
        EXPECT_EQ(d->minMsgID(), c.want_min);
        EXPECT_EQ(d->firmwareVersion, Text("13.03.22.17.01"));
        EXPECT_EQ(list.unreadDevCounts(), d->getUnreadMsgIDCounts() > 0 ? 1 : 0);
        list.delDevice("a");
        // Back to the first facts for the next case.
        MDevicePtr restore = camera("a", "online", 20, 10);
        restore->nick = "Garage";
        restore->setMinMsgID(3);
        list.addDevice(restore);
        restore->setMaxMsgID(20);
        restore->setReadedMsgID(10);
        restore->setMinMsgID(3);
        restore->nick = "Garage";
        list.delDevice("a");
    }
}

TEST(MDeviceList, ResetKeepsFactsAndLetsDroppedCamerasGo) {
    MDeviceList list;
    MDevicePtr a = camera("a", "online", 9, 5), b = camera("b", "online", 2, 2);
    a->nick = "Door";
    list.addDevice(a);
    list.addDevice(b);
    ASSERT_EQ(list.unreadDevCounts(), 1);
    list.delDevice("b");  // makes the saved table, so reset refreshes it
    list.addDevice(b);
    list.reset();
    EXPECT_EQ(list.counts(), 0);
    EXPECT_EQ(list.unreadDevCounts(), 0);
    EXPECT_EQ(list.getDevice("a"), nullptr);
    EXPECT_EQ(a->devList(), nullptr);

    // A camera still held by a screen changes nothing in the list any more.
    a->setReadedMsgID(9);
    a->setMaxMsgID(100);
    b->setMaxMsgID(50);
    EXPECT_EQ(list.unreadDevCounts(), 0);

    // Adding it again brings its facts back (as they were at the reset).
    MDevicePtr again = camera("a");
    list.addDevice(again);
    EXPECT_EQ(again->nick, Text("Door"));
    EXPECT_EQ(again->maxMsgID(), 9);
    EXPECT_EQ(again->readedMsgID(), 5);
    EXPECT_EQ(list.unreadDevCounts(), 1);
}

TEST(MDeviceList, CamerasOutliveTheirList) {
    MDevicePtr a = camera("a", "online", 3, 0);
    {
        MDeviceList list;
        list.addDevice(a);
        EXPECT_EQ(a->devList(), &list);
    }
    EXPECT_EQ(a->devList(), nullptr);
    a->setMaxMsgID(10);  // no list to update (ASan would see one that is gone)
}

// ---- the device-list file -----------------------------------------------------------------

struct ListFileTest : ::testing::Test {
    test_support::temp_dir dir{"devlist"};
    std::string file() const { return dir.file(std::string("docs/") + MDeviceList::kFileName); }
};

TEST_F(ListFileTest, ReaderTakesNumbersAndSkipsEntriesWithoutSerialNumber) {
    platform::make_dirs(dir.file("docs"));
    test_support::write_file(
        file(),
        "{list:[{serial_number:\"a\",max_msg_id:\"0x1F\",min_msg_id:2.9,readed_msg_id:-3,"
        "model:\"C1\",about_msg_counts:77,nick:\"N\"},"
        "{nick:\"no number\",max_msg_id:5},{serial_number:\"\",nick:\"empty\"},"
        "{firmware_version:\"1.2\",readed_msg_id:4,serial_number:\"b\"},"
        "{serial_number:\"b\",max_msg_id:8},\"junk\"]}");
    MDeviceList list;
    MDevicePtr b = camera("b", "online", 6, 0);
    list.addDevice(b);
    list.loadLocalDeviceInfo(file());
    ASSERT_TRUE(list.localInfoDict());
    const auto &t = *list.localInfoDict();
    ASSERT_EQ(t.size(), 2u);
    const MDeviceInfo &a = *t.at("a");
    EXPECT_EQ(a.maxMsgID, 31);
    EXPECT_EQ(a.minMsgID, 2);
    EXPECT_EQ(a.readedMsgID, -3);
    EXPECT_EQ(a.model, Text("C1"));
    EXPECT_EQ(a.aboutMsgIDCounts, 77);
    EXPECT_EQ(a.nick, Text("N"));
    // The later entry of "b" replaces the earlier one; both were merged into the listed camera.
    EXPECT_EQ(t.at("b")->maxMsgID, 8);
    EXPECT_EQ(t.at("b")->firmwareVersion, std::nullopt);
    EXPECT_EQ(b->firmwareVersion, Text("1.2"));
    EXPECT_EQ(b->readedMsgID(), 4);
    EXPECT_EQ(b->maxMsgID(), 8);

    struct Case {
        const char *what, *text;
    } bad[] = {{"empty", ""},
               {"not json", "<html>"},
               {"no list", "{x:1}"},
               {"list not array", "{list:{a:1}}"},
               {"empty list", "{list:[]}"}};
    for (const Case &c : bad) {
        test_support::write_file(file(), c.text);
        MDeviceList l;
        l.loadLocalDeviceInfo(file());
        ASSERT_TRUE(l.localInfoDict()) << c.what;
        EXPECT_TRUE(l.localInfoDict()->empty()) << c.what;
    }
    MDeviceList none;
    none.loadLocalDeviceInfo(std::nullopt);
    EXPECT_FALSE(none.localInfoDict());
    none.loadLocalDeviceInfo(dir.file("missing.js"));
    EXPECT_TRUE(none.localInfoDict() && none.localInfoDict()->empty());
}

TEST_F(ListFileTest, ManyCamerasSaveAndLoadIntact) {
    MDeviceList list;
    list.loadLocalDeviceInfo(file());  // no file yet: an empty saved table
    std::vector<MDevicePtr> cams;
    for (int i = 0; i < 500; ++i) {
        std::string sn = "1" + std::string(36, char('a' + i % 26)) + std::to_string(100 + i);
        ASSERT_EQ(sn.size(), 40u);
        MDevicePtr d = camera(sn, "online", 1000000000000LL + i, i);
        if (i % 3) d->nick = "Cam \"" + std::to_string(i) + "\" \\ \xe5\x89\x8d\xe9\x97\xa8\t\n\x01";
        if (i % 5) d->firmwareVersion = "13.03.22.17." + std::to_string(i);
        d->setMinMsgID(-i);
        list.addDevice(d);
        cams.push_back(d);
    }
    const mode_t old = umask(0);
    ASSERT_EQ(list.saveLocalDeviceInfo(file()), 0);
    umask(old);
    EXPECT_EQ(mode_of(file()), 0600);
    EXPECT_EQ(mode_of(dir.file("docs")), 0700);
    EXPECT_EQ(test_support::entries_count(dir.file("docs")), 1u) << "no temporary file left";

    MDeviceList back;
    back.loadLocalDeviceInfo(file());
    ASSERT_TRUE(back.localInfoDict());
    ASSERT_EQ(back.localInfoDict()->size(), 500u);
    for (const MDevicePtr &d : cams) {
        const MDeviceInfo &i = *back.localInfoDict()->at(*d->serialNumber);
        EXPECT_EQ(i.nick, d->nick) << *d->serialNumber;
        EXPECT_EQ(i.firmwareVersion, d->firmwareVersion);
        EXPECT_EQ(i.maxMsgID, d->maxMsgID());
        EXPECT_EQ(i.minMsgID, d->minMsgID());
        EXPECT_EQ(i.readedMsgID, d->readedMsgID());
    }
    // The writer's members, in order, for one entry.
    std::string text = test_support::read_file(file());
    EXPECT_EQ(text.rfind("{list:[{serial_number:", 0), 0u);
    EXPECT_NE(text.find("\",firmware_version:\"13.03.22.17.1\",nick:\"Cam \\\"1\\\""), std::string::npos);
    EXPECT_NE(text.find(",max_msg_id:1000000000001,min_msg_id:-1,readed_msg_id:1}"), std::string::npos);
}

TEST_F(ListFileTest, NothingToSaveLeavesTheFileAlone) {
    platform::make_dirs(dir.file("docs"));
    test_support::write_file(file(), "{list:[{serial_number:\"keep\"}]}");
    MDeviceList fresh;
    EXPECT_EQ(fresh.saveLocalDeviceInfo(file()), -1) << "no saved table yet";
    MDeviceList::InfoTable empty;
    EXPECT_EQ(fresh.saveDevInfoToJsonFile(file(), empty), -1);
    MDeviceList loaded_empty;
    loaded_empty.loadLocalDeviceInfo(dir.file("docs/other.js"));
    EXPECT_EQ(loaded_empty.saveLocalDeviceInfo(file()), -1);
    EXPECT_EQ(test_support::read_file(file()), "{list:[{serial_number:\"keep\"}]}");
    EXPECT_EQ(fresh.saveLocalDeviceInfo(std::nullopt), -1);

    // Saved facts are never removed: a camera deleted from the list stays in the file.
    MDeviceList list;
    list.loadLocalDeviceInfo(file());
    list.addDevice(camera("new"));
    list.delDevice("new");
    ASSERT_EQ(list.saveLocalDeviceInfo(file()), 0);
    MDeviceList back;
    back.loadLocalDeviceInfo(file());
    EXPECT_EQ(back.localInfoDict()->size(), 2u);
}

TEST_F(ListFileTest, EveryRenderingFitsItsBuffer) {
    // Texts far larger than any estimate: the writer's buffer grows until the text fits.
    MDeviceList::InfoTable t;
    auto info = std::make_shared<MDeviceInfo>();
    info->serialNumber = "big";
    info->firmwareVersion = std::string(300000, '\x01');  // every byte escaped
    info->nick = std::string(100000, '"');
    t["big"] = info;
    Text text = MDeviceList::render_file(t);
    ASSERT_TRUE(text);
    MDeviceList::InfoTable back;
    EXPECT_EQ(MDeviceList::parse_file(*text, back), 1);
    EXPECT_EQ(back.at("big")->firmwareVersion, info->firmwareVersion);
    EXPECT_EQ(back.at("big")->nick, info->nick);
}

// ---- AlarmInfo ----------------------------------------------------------------------------

AlarmInfo alarm_of(const std::string &text) {
    json_ptr o(json_decode(text.size(), text.data()));
    return AlarmInfo(o.get());
}

TEST(AlarmInfo, ReadsAMessageObject) {
    AlarmInfo a = alarm_of(
        R"({user:"kim",sn:"1abc",code:"motion",type:"alert",date:1700000000,msg_id:"0x10",)"
        R"(p:[{n:"video_length",v:"125000"},{n:"img_thumb_token",v:"t1"},{name:"video_token",value:"v1"},)"
        R"({n:"img_token",v:"big1"},{n:"status",v:"online"},{n:"firmware_version",v:"13.1"},{n:"nick",v:"Door"},)"
        R"({n:"s.wifs",v:"-40\n"},{n:"s.wifq",v:"80\n\n"}]})");
    EXPECT_EQ(a.user, "kim");
    EXPECT_EQ(a.sn, "1abc");
    EXPECT_EQ(a.code, "motion");
    EXPECT_EQ(a.type, "alert");
    EXPECT_EQ(a.date, 1700000000);
    EXPECT_EQ(a.msg_id, 16);
    EXPECT_EQ(a.length, 125000);
    EXPECT_EQ(a.ns_length, "02:05");
    EXPECT_EQ(a.img, "t1");
    EXPECT_EQ(a.token, "v1");
    EXPECT_EQ(a.bigimg, "big1");
    EXPECT_EQ(a.status, "online");
    EXPECT_EQ(a.version, "13.1");
    EXPECT_EQ(a.nick, "Door");
    EXPECT_EQ(a.wifs, "-40");
    EXPECT_EQ(a.wifq, "80\n");
    EXPECT_FALSE(a.real_img);

    AlarmInfo bare = alarm_of(R"({sn:"x",msg_id:7})");
    EXPECT_EQ(bare.img, "");
    EXPECT_EQ(bare.token, "");
    EXPECT_EQ(bare.length, 0);
    EXPECT_EQ(bare.ns_length, "00:00");
    EXPECT_EQ(bare.msg_id, 7);
    AlarmInfo none(nullptr);
    EXPECT_EQ(none.sn, "");
    EXPECT_EQ(none.ns_length, "00:00");
}

TEST(AlarmInfo, LengthTextTable) {
    struct Case {
        int64_t ms;
        const char *want;
    } cases[] = {{0, "00:00"},     {999, "00:00"},    {59999, "00:59"},
                 {60000, "01:00"}, {125000, "02:05"}, {6000000, "100:00"}};
    for (const Case &c : cases) EXPECT_EQ(alarm_length_text(c.ms), c.want) << c.ms;
}

// Runs with TZ set by the build (see CMakeLists.txt): the date text is local time.
TEST(EnvCaseZone, DateTextInTheLocalZone) {
    const char *tz = std::getenv("TZ");
    ASSERT_NE(tz, nullptr);
    ASSERT_STREQ(tz, "JST-9");
    EXPECT_EQ(alarm_date_text(0), "70-01-01 09:00:00");
    EXPECT_EQ(alarm_of(R"({date:1700000000})").ns_data, "23-11-15 07:13:20");
}

}  // namespace
