/*
 * Checks the readers and text builders behind the camera's overlay, storage card, profile and
 * upgrade pages. The tests decode short literals through msg(), pass the tree to a reader and
 * compare the plain values that come back, so no camera or screen is needed. They share no state,
 * and loops print the reply or stat on failure so that the broken case can be told apart.
 */
#include "app/ipc/settings/core/CameraPageReplies.h"

#include <gtest/gtest.h>

#include <memory>

namespace ipc {
namespace {

// In msg(...).get() the message is a temporary that lives until the end of the statement. It
// covers the reader call, but a reading checked on later lines must not point into it.
std::shared_ptr<MJsonMsg> msg(const std::string &text) {
    return std::make_shared<MJsonMsg>(json_decode(text.size(), text.data()));
}

TEST(CameraPageReplies, OverlayDefaultsRuleAndSetText) {
    const OsdReading none = readOsd(msg("{data:{ret:{code:\"\"}}}").get());
    ASSERT_TRUE(none.ok);
    // Joining the seven members lets one string check them all: the fourth character, 3, is the
    // default format, and the other six default to 0.
    EXPECT_EQ(none.text + none.textEnable + none.dateEnable + none.format + none.timeEnable + none.enable12h +
                  none.week,
              "0003000");
    const OsdReading some = readOsd(
        msg("{data:{ret:{},osd:{text:\"\",week:\"1\",date:{format:\"MM-DD-YYYY\",enable_12h:\"1\"}}}}")
            .get());
    EXPECT_EQ(some.text, "0") << "an empty member takes its default";
    EXPECT_EQ(some.week + some.format + some.enable12h, "1MM-DD-YYYY1");
    for (const char *bad : {"{data:{}}", "{data:{ret:{code:\"x\"}}}", "{type:\"a\"}"})
        EXPECT_FALSE(readOsd(msg(bad).get()).ok) << bad;

    // Twenty characters is the longest text accepted, and the first bad case adds a 21st. The
    // others fail for a space, a hyphen or bytes outside ASCII, even where those encode a letter.
    for (const char *good : {"", "Door1", "ABCDEFGHIJKLMNOPQRST"}) EXPECT_TRUE(osdTextValid(good)) << good;
    for (const char *bad : {"ABCDEFGHIJKLMNOPQRSTU", "a b", "Caf\xC3\xA9", "x-1", "\xEF\xBC\xA1"})
        EXPECT_FALSE(osdTextValid(bad)) << bad;
    // The third argument picks the date format (2 gives MM-DD-YYYY, 1 gives YYYY-MM-DD) and the
    // fourth the clock (1 gives enable_12h 0, 2 gives 1). The fifth, date_enable, differs from the
    // two flags after it, so a swap would show.
    EXPECT_EQ(osdSetText("Door1", true, 2, 1, false, true, true),
              "osd:{text:\"Door1\",text_enable:\"1\",date:{format:\"MM-DD-YYYY\",enable_12h:\"0\",date_"
              "enable:\"0\","
              "time_enable:\"1\"},week:\"1\"}");
    EXPECT_EQ(
        osdSetText("", false, 1, 2, true, false, false),
        "osd:{text:\"\",text_enable:\"0\",date:{format:\"YYYY-MM-DD\",enable_12h:\"1\",date_enable:\"1\","
        "time_enable:\"0\"},week:\"0\"}");
}

TEST(CameraPageReplies, StorageCardStates) {
    // The stat is matched without regard to case but as a whole word: EMPTY means no card, while
    // emptyx passes through as an unknown state with no key and no buttons.
    struct Case {
        const char *stat;
        bool noCard;
        const char *state, *key;
        std::vector<std::string> buttons;
    } cases[] = {
        {"EMPTY", true, "", "", {}},
        {"emptyx", false, "emptyx", "", {}},
        {"Mount", false, "mounted", "mcs_mounted", {"format", "unmount", "repair"}},
        {"umount", false, "unmounted", "mcs_unmounted", {"mount"}},
        {"ro", false, "readonly", "mcs_readonly", {"format", "repair"}},
        {"readonly", false, "readonly", "mcs_readonly", {"format", "repair"}},
        {"formating", false, "formating", "mcs_formating", {}},
        {"repairing", false, "repairing", "mcs_repairing", {}},
    };
    for (const Case &c : cases) {
        const DiskReading d = readDisk(msg(std::string("{data:{ret:{},disks:[{stat:\"") + c.stat +
                                           "\",used_size:\"5\",conf:{enable:\"0x10\"}}]}}")
                                           .get());
        ASSERT_TRUE(d.ok) << c.stat;
        EXPECT_EQ(d.noCard, c.noCard) << c.stat;
        if (c.noCard) continue;
        EXPECT_EQ(d.state, c.state) << c.stat;
        EXPECT_EQ(d.stateKey, c.key) << c.stat;
        // Buttons follow from the normalised state, not from the camera's word: Mount has become
        // mounted by now.
        EXPECT_EQ(diskButtons(d.state), c.buttons) << c.stat;
        EXPECT_EQ(d.size + "/" + d.used, "0/5") << "a missing size reads 0";
        EXPECT_FALSE(d.hasAvailable);
        EXPECT_EQ(d.enable, 16);
    }
    const DiskReading none = readDisk(msg("{data:{ret:{code:\"\"},disks:[]}}").get());
    EXPECT_TRUE(none.ok && none.noCard) << "an empty array is no card";
    // A missing or non-array disks is a failed reply, unlike the empty array above, and ret must
    // be present without an error code.
    for (const char *bad : {"{data:{ret:{}}}", "{data:{ret:{},disks:{}}}", "{data:{disks:[]}}",
                            "{data:{ret:{code:\"e\"},disks:[]}}"})
        EXPECT_FALSE(readDisk(msg(bad).get()).ok) << bad;
}

TEST(CameraPageReplies, ProfilesGiveNineValuesEach) {
    const ProfilesReading p = readProfiles(
        msg("{data:{ret:{code:\"\"},Profiles:[{Name:\"main\",VideoEncoderConfiguration:{Encoding:\"H264\","
            "Resolution:{Width:1280,Height:\"720\"},RateControl:{FrameRateLimit:\"25\",BitrateLimit:\"2048\","
            "BitrateMin:\"512\"},H264:{GovLength:\"50\"}},AudioEncoderConfiguration:{Encoding:\"AAC\","
            "SampleRate:"
            "\"16\"}},{Name:\"sub\",VideoEncoderConfiguration:{Encoding:\"H264\"}}]}}")
            .get());
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.names, (std::vector<std::string>{"main", "sub"}));
    // The values form one flat list, nine per profile in a fixed order, so profile i starts at
    // index 9 * i and sub starts at 9. Its eight missing members keep empty places; without them a
    // later profile would shift.
    EXPECT_EQ(p.values, (std::vector<std::string>{"H264", "1280", "720", "25", "2048", "512", "50", "AAC",
                                                  "16", "H264", "", "", "", "", "", "", "", ""}));
    // Unlike in readDisk, ret may be left out here, but one that carries a code fails the reply.
    const ProfilesReading empty = readProfiles(msg("{data:{Profiles:[]}}").get());
    EXPECT_TRUE(empty.ok && empty.names.empty());
    for (const char *bad : {"{data:{}}", "{data:{ret:{code:\"x\"},Profiles:[]}}", "{data:{Profiles:{}}}"})
        EXPECT_FALSE(readProfiles(msg(bad).get()).ok) << bad;
}

TEST(CameraPageReplies, UpgradePolls) {
    // A stat inside task outranks the one beside it: download with finish gives nextReset, while
    // Finish alone gives finished. An error code in ret turns even a write into failed, and data
    // without a stat counts as finished.
    struct Case {
        const char *text;
        UpgradePoll want;
    } cases[] = {
        {"{data:{ret:{},stat:\"ERASE\"}}", UpgradePoll::nextReset},
        {"{data:{task:{stat:\"download\"},stat:\"finish\"}}", UpgradePoll::nextReset},
        {"{data:{stat:\"write\"}}", UpgradePoll::nextReset},
        {"{data:{stat:\"checking\"}}", UpgradePoll::next},
        {"{data:{stat:\"fail\"}}", UpgradePoll::failed},
        {"{data:{ret:{code:\"busy\"},stat:\"write\"}}", UpgradePoll::failed},
        {"{data:{stat:\"Finish\"}}", UpgradePoll::finished},
        {"{data:{stat:\"free\"}}", UpgradePoll::finished},
        {"{data:{ret:{}}}", UpgradePoll::finished},
        {"{type:\"ccm_upgrade_get\"}", UpgradePoll::missing},
    };
    for (const Case &c : cases) EXPECT_EQ(classifyUpgradePoll(msg(c.text).get()), c.want) << c.text;
    EXPECT_EQ(classifyUpgradePoll(nullptr), UpgradePoll::missing);
    const UpgradeReading r = readUpgrade(msg("{data:{cur_ver:\"1\",valid_ver:\"2\",task:{}}}").get());
    EXPECT_EQ(r.curVer + r.validVer + r.stat, "12");
    EXPECT_TRUE(systemStepPassed(msg("{data:{ret:{code:\"\"}}}").get()));
    EXPECT_FALSE(systemStepPassed(msg("{data:{}}").get()));
}

}  // namespace
}  // namespace ipc
