/*
 * Runs the stub's camera requests against an in-memory camera and compares their return codes and
 * reply text with exact expected strings. The fixture holds the maps and counters of the service,
 * and its call() bundles them into a fresh world for one request, finds the row of the request
 * type and runs that row's handler. What one request stores is therefore seen by the next within a
 * test, while the next test starts from new members. Time moves only when a test changes the clock
 * member, so timed states are checked to the millisecond. Many tests are sequences in which a step
 * depends on the state left by the steps before it.
 */
#include "tools/cloud_stub/camera_handlers.h"

#include <gtest/gtest.h>

#include <set>

namespace cloud_stub {
namespace {

// The handlers of one camera "1cam" of user "u", called as the service calls them.
struct CameraHandlers : ::testing::Test {
    std::map<std::string, Camera> cameras;
    std::map<std::string, CameraKeys> keys;
    std::map<std::string, std::vector<StoredMessage>> messages;
    std::map<std::string, std::string> snapshot_tokens;
    uint64_t snapshots = 0;
    std::vector<Subscription> subscriptions;
    DeviceFacts device;
    // The service clock in milliseconds. It is handed to the handlers anew with each call, so a
    // test that adds to it sees the effect in its next request.
    int64_t now = 1000000;
    const std::string user = "u", key = "k";

    void SetUp() override {
        // SetUp fills in only the serial number and the owner; other members keep the defaults of
        // Camera, which several tests compare against before they change anything.
        Camera c;
        c.sn = "1cam";
        c.owner = user;
        cameras[c.sn] = c;
    }
    // Looks the camera up afresh rather than keeping a pointer, so it also sees a change made by
    // the last request. operator[] would insert an empty camera if "1cam" had been removed.
    Camera &cam() { return cameras["1cam"]; }

    struct Answer {
        // The code is empty on success. The data is the reply's JSON text, and the detail is the
        // handler's own remark, which does not travel in the reply.
        std::string code, data, detail;
    };
    // Calls the row of `type` with these flat data keys; the code and the reply data's text.
    Answer call(const std::string &type, std::map<std::string, std::string> data) {
        Request req;
        req.type = type;
        req.data = std::move(data);
        // Set after the test's own data is moved in, so it replaces any "sess_sn" given there. A
        // request about another camera names it in a key of its own, as the add test does with
        // "sn".
        req.data["sess_sn"] = "1cam";
        const CameraRow *row = camera_row(type);
        // EXPECT instead of ASSERT, since gtest's ASSERT macros return without a value and cannot
        // be used in a function that returns an Answer. The next line does the early return
        // instead.
        EXPECT_NE(row, nullptr) << type;
        if (!row) return {};
        CameraWorld world{cameras, keys, messages, snapshot_tokens, snapshots, subscriptions, device, now};
        // The handler writes into this object through a plain pointer, so it has to outlive the
        // call; its text is taken before the owner goes out of scope.
        json_ptr root(json_create_object(nullptr, 0, nullptr));
        // Rows that name no camera get a null pointer here, so their handlers have to find any
        // camera through the world.
        CameraCall c{req, row->of_camera ? &cam() : nullptr, user, key, root.get(), world, {}};
        Answer a;
        a.code = row->handler(c);
        a.data = json_text(root.get());
        a.detail = c.detail;
        return a;
    }
};

TEST_F(CameraHandlers, EveryTypeHasOneRowAndTheAccountRowsNameNoCamera) {
    std::set<std::string> seen;
    for (const CameraRow &r : camera_rows()) {
        // insert() reports false in its second member for a type that is already in the set, so a
        // type listed twice fails here.
        EXPECT_TRUE(seen.insert(r.type).second) << r.type;
        EXPECT_NE(r.handler, nullptr) << r.type;
        // Compares addresses, not contents: the lookup has to return the very element of the
        // table, so the table must not be copied per call.
        EXPECT_EQ(camera_row(r.type), &r);
    }
    // The types are distinct by the loop above, so an equal count shows that the list of request
    // types is neither shorter nor longer than the table.
    EXPECT_EQ(camera_request_types().size(), seen.size());
    for (const char *t : {"ccm_dev_add", "ccm_devs_get", "ccm_subscribe"})
        EXPECT_FALSE(camera_row(t)->of_camera);
    EXPECT_TRUE(camera_row("ccm_img_set")->of_camera);
    // A type without a row gives null, and the lookup respects case, as the upper-case spelling on
    // the next line shows.
    EXPECT_EQ(camera_row("cacs_login_req"), nullptr);
    EXPECT_EQ(camera_row("ccm_IMG_SET"), nullptr);
}

// A set changes what the next get answers; the image board's six-decimal numbers set integers.
TEST_F(CameraHandlers, ImageSetTakesDecimalNumbersAndTheNextGetAnswersThem) {
    // Nothing has been set yet, so these are the default image values.
    EXPECT_EQ(
        call("ccm_video_srcs_get", {}).data,
        "{vss:[{token:\"vs0\",extension:{conf:{brightness:50,color_saturation:65,contrast:70,sharpness:20,"
        "mode:\"auto\"}}}]}");
    // Values are rounded to the nearest integer: 64.5 becomes 65 and 75.4 becomes 75. Minus zero
    // must come out as plain 0, without its sign. The unknown "conf_hue" is passed over and does
    // not fail the request.
    const Answer set = call("ccm_img_set", {{"token", "vs0"},
                                            {"conf", "1"},
                                            {"conf_brightness", "61.000000"},
                                            {"conf_color_saturation", "64.500000"},
                                            {"conf_contrast", "75.400000"},
                                            {"conf_sharpness", "-0.000000"},
                                            {"conf_mode", "night"},
                                            {"conf_hue", "3"}});  // no member of the camera's
    EXPECT_EQ(set.code, "");
    EXPECT_EQ(set.data, "{}");
    EXPECT_EQ(
        call("ccm_video_srcs_get", {}).data,
        "{vss:[{token:\"vs0\",extension:{conf:{brightness:61,color_saturation:65,contrast:75,sharpness:0,"
        "mode:\"night\"}}}]}");
    // Members a request does not carry keep their values.
    EXPECT_EQ(call("ccm_img_set", {{"conf_contrast", "30"}}).code, "");
    // Only the contrast was sent, so brightness and mode still hold the values of the earlier set,
    // not the defaults.
    EXPECT_EQ(cam().setting("image", "contrast"), "30");
    EXPECT_EQ(cam().setting("image", "brightness"), "61");
    EXPECT_EQ(cam().setting("image", "mode"), "night");
}

TEST_F(CameraHandlers, ValueThatIsNoNumberRefusesTheWholeSet) {
    // Covers text, an empty value, a leading space, trailing characters, and two inputs that C's
    // number parsing accepts but that are not finite: "nan", and "1e999", which overflows a
    // double.
    for (const char *bad : {"bright", "", " 5", "5x", "nan", "1e999"}) {
        // The mode "day" travels along so that a partial write would be noticed: if members were
        // stored one by one, it could remain although the brightness was refused.
        const Answer a = call("ccm_img_set", {{"conf_brightness", bad}, {"conf_mode", "day"}});
        EXPECT_EQ(a.code, kParamInvalid) << bad;
        EXPECT_NE(a.detail.find("conf_brightness"), std::string::npos) << a.detail;
    }
    // The settings map holds only what has been stored. It stays empty here, and the next line
    // shows that reading a default needs no entry in it.
    EXPECT_TRUE(cam().settings.empty()) << "nothing stored";
    EXPECT_EQ(cam().setting("image", "mode"), "auto");
}

TEST_F(CameraHandlers, RecordTaskKeepsItsDocumentAndTheRecordingTime) {
    // Before any set the keep time is an empty string and the schedule is off.
    EXPECT_EQ(call("ccm_record_task_get", {}).data,
              "{sd_ready:\"1\",task:{keep:\"\",sch:{enable:\"0\",full_time:\"0\"}}}");
    EXPECT_EQ(call("ccm_record_task_set", {{"task", "1"}, {"task_keep", "60000"}}).code, "");
    // The keep time is a duration added to the clock: 1000000 + 60000 gives an end at 1060000.
    EXPECT_EQ(cam().record_until_ms, now + 60000);
    EXPECT_EQ(call("ccm_record_task_set",
                   {{"task_sch", "1"}, {"task_sch_enable", "1"}, {"task_sch_full_time", "1"}})
                  .code,
              "");
    EXPECT_EQ(cam().record_until_ms, now + 60000) << "a schedule leaves the recording running";
    EXPECT_EQ(call("ccm_record_task_get", {}).data,
              "{sd_ready:\"1\",task:{keep:\"60000\",sch:{enable:\"1\",full_time:\"1\"}}}");
    // A keep time of -1 clears the end time to 0 instead of adding to the clock, yet the text "-1"
    // is stored and shows in the next reply.
    EXPECT_EQ(call("ccm_record_task_set", {{"task_keep", "-1"}}).code, "");
    EXPECT_EQ(cam().record_until_ms, 0);
    // A card that is not ready, as a test declares it.
    ASSERT_TRUE(cam().set_setting("record", "sd_ready", "0"));
    EXPECT_EQ(call("ccm_record_task_get", {}).data,
              "{sd_ready:\"0\",task:{keep:\"-1\",sch:{enable:\"1\",full_time:\"1\"}}}");
}

TEST_F(CameraHandlers, AlertConfigurationRoundTrips) {
    EXPECT_EQ(
        call("ccm_alert_dev_get", {}).data,
        "{conf:{io_in_mode:\"Open\",io_out_mode:\"Open\",motion_level:\"50\",motion_level_night:\"50\"}}");
    // Sends two of the four members; the reply below must show these two changed and the other two
    // at their defaults.
    EXPECT_EQ(
        call("ccm_alert_dev_set", {{"conf_io_in_mode", "Close"}, {"conf_motion_level_night", "5"}}).code, "");
    EXPECT_EQ(
        call("ccm_alert_dev_get", {}).data,
        "{conf:{io_in_mode:\"Close\",io_out_mode:\"Open\",motion_level:\"50\",motion_level_night:\"5\"}}");
}

// The camera's facts with the sensor state and the maker's names by language; the older
// configuration request gives them in a JSON text, the logo's address with its dots.
TEST_F(CameraHandlers, DeviceInfoAndTheOlderConfiguration) {
    cam().model = "MC-1";
    cam().img_ver = "13.09.04.00.00";
    cam().nick = "Back\"door\\";
    cam().mfc = "Maker";
    cam().logo = "http://cdns.example/l.png";
    EXPECT_EQ(
        call("ccm_dev_info_get", {}).data,
        "{model:\"MC-1\",img_ver:\"13.09.04.00.00\",nick:\"Back\\\"door\\\\\",p:[{n:\"s.model\",v:\"MC-1\"},"
        "{n:\"s.sensor\",v:\"ok\"},{n:\"s.mfc\",v:\"Maker\"}]}");
    // Writes the stored document directly, as JSON text with only some of its members. The maker's
    // name without a language still comes from the camera's own field.
    cam().settings["info"] = "{sensor:\"fail\",mfc:{tw:\"Maker TW\",zh:\"\"}}";
    // The closing bracket in the expected text matters: it shows that no entry follows "s.mfc_tw",
    // so the empty "zh" name is left out.
    EXPECT_NE(call("ccm_dev_info_get", {})
                  .data.find("{n:\"s.sensor\",v:\"fail\"},{n:\"s.mfc\",v:\"Maker\"},"
                             "{n:\"s.mfc_tw\",v:\"Maker TW\"}]"),
              std::string::npos);
    const std::string system = call("ccms_get_ipc_config_req", {}).data;
    // The reply carries "system" as a string that is itself JSON, so it takes two decodings: first
    // the reply, then the text found inside it.
    json_ptr tree(json_decode(system.size(), system.data()));
    len_str text{};
    // json_get_string returns 0 on success. The 6 is the length of the name "system", which the
    // lookup takes separately from the pointer.
    ASSERT_EQ(json_get_string(json_get_child(tree.get(), nullptr, 6, "system"), &text), 0) << system;
    json_ptr inner(json_decode(text.len, text.data));
    json_object *oinfo = json_get_child(inner.get(), nullptr, 5, "oinfo");
    ASSERT_NE(oinfo, nullptr) << system;
    len_str logo{};
    // The dot belongs to the name: "s.logo" is looked up as one key of six characters, not as a
    // path of two.
    ASSERT_EQ(json_get_string(json_get_child(oinfo, nullptr, 6, "s.logo"), &logo), 0);
    // Built from pointer and length, so the comparison does not rely on a terminating zero.
    EXPECT_EQ(std::string(logo.data, logo.len), "http://cdns.example/l.png");
}

TEST_F(CameraHandlers, SettingsByPath) {
    // A camera outside the fixture's map with nothing stored, so the first reads below are
    // answered from defaults.
    Camera c;
    EXPECT_EQ(c.setting("record", "task.sch.enable"), "0");
    // A path that ends at a container gives the JSON text of that container, while a path to a
    // leaf gives the bare value.
    EXPECT_EQ(c.setting("record", "task.sch"), "{enable:\"0\",full_time:\"0\"}");
    // An unknown member, an empty path and an unknown resource all give nullopt, which differs
    // from a setting that exists with an empty value.
    EXPECT_EQ(c.setting("record", "task.nothing"), std::nullopt);
    EXPECT_EQ(c.setting("record", ""), std::nullopt);
    EXPECT_EQ(c.setting("nothing", "a"), std::nullopt);
    EXPECT_TRUE(c.set_setting("record", "task.sch.enable", "1"));
    EXPECT_EQ(c.setting("record", "task.sch.enable"), "1");
    // Changing one leaf must leave its neighbour in the same container alone.
    EXPECT_EQ(c.setting("record", "task.sch.full_time"), "0");
    EXPECT_FALSE(c.set_setting("record", "task.sch", "1")) << "a container";
    EXPECT_FALSE(c.set_setting("record", "task.none", "1"));
    // A member that is a number refuses text that is not one, and the next set rounds as the
    // request does: 7.6 is stored as 8.
    EXPECT_FALSE(c.set_setting("image", "brightness", "high"));
    EXPECT_TRUE(c.set_setting("image", "brightness", "7.6"));
    EXPECT_EQ(c.setting("image", "brightness"), "8");
}

TEST_F(CameraHandlers, MediaUrlsFollowTheCamerasAddress) {
    // A kept recording: its replay names its length.
    StoredMessage rec;
    // Its token "rec_7" is what the replay cases below look up; "t1" and "t2" match no message, so
    // their URLs have no length.
    rec.msg_id = 7;
    rec.type = "record";
    rec.video_token = "rec_7";
    rec.video_length = 56000;
    messages["1cam"].push_back(rec);
    struct Case {
        const char *type, *token, *address, *want;
    } cases[] = {
        {"ccm_play", "p1", "", "{uri:{url:\"rtdp://stub/1cam/p1\"}}"},
        {"ccm_talk", "", "", "{uri:{url:\"rtdp://stub/1cam/talk/\"}}"},
        {"ccm_replay", "t1", "", "{url:\"rtdp://stub/1cam/replay/t1\"}"},
        {"ccm_play", "p2", "127.0.0.1:8606", "{uri:{url:\"rtdp://127.0.0.1:8606/live/1cam\"}}"},
        {"ccm_talk", "", "127.0.0.1:8606", "{uri:{url:\"rtdp://127.0.0.1:8606/talk/1cam\"}}"},
        {"ccm_replay", "t1", "127.0.0.1:8606", "{url:\"rtdp://127.0.0.1:8606/replay/t1\"}"},
        {"ccm_play", "p3", "mutp://127.0.0.1:8608", "{uri:{url:\"mutp://127.0.0.1:8608/live/1cam\"}}"},
        {"ccm_talk", "", "mutp://127.0.0.1:8608", "{uri:{url:\"mutp://127.0.0.1:8608/talk/1cam\"}}"},
        {"ccm_replay", "t2", "mutp://127.0.0.1:8608", "{url:\"mutp://127.0.0.1:8608/replay/t2\"}"},
        {"ccm_replay", "rec_7", "127.0.0.1:8606",
         "{url:\"rtdp://127.0.0.1:8606/replay/rec_7?length_ms=56000\"}"},
        {"ccm_replay", "rec_7", "", "{url:\"rtdp://stub/1cam/replay/rec_7\"}"},
    };
    for (const Case &c : cases) {
        // Set before the request, because the URL is made from the address at the time of the
        // call.
        cam().media_address = c.address;
        EXPECT_EQ(call(c.type, {{"token", c.token}}).data, c.want) << c.type << " " << c.address;
    }
    // A play URL given outright is returned as it stands, so the token "p1" has no part in the
    // answer. The last case left the address empty.
    cam().play_url = "rtdp://given/x";
    EXPECT_EQ(call("ccm_play", {{"token", "p1"}}).data, "{uri:{url:\"rtdp://given/x\"}}");
}

// The network model: what a query answers, switching the Wi-Fi interface on, its scans, and the
// joining of a network set by name and key.
TEST_F(CameraHandlers, WifiInterfaceScansAndJoinsTheNetworkItIsGiven) {
    // Arrays arrive as flat keys: the first element has the bare name, the next one the suffix _1,
    // and the "__x_countz_" key gives the number of elements. This query names one interface and
    // asks for a new scan.
    const std::map<std::string, std::string> wifi = {
        {"tokens", "ra0"}, {"tokens__x_countz_", "1"}, {"force_scan", "1"}};
    // Asks for both interfaces without a new scan, so its network list can come only from what an
    // earlier scan left.
    const std::map<std::string, std::string> both = {
        {"tokens", "eth0"}, {"tokens_1", "ra0"}, {"tokens__x_countz_", "2"}, {"force_scan", "0"}};
    // Leaves the "wifi_client" object open on purpose: the network list is its last member, and
    // the two braces at the end of ra0 below close it and the interface.
    const std::string joined =
        "wifi_client:{conf:{enabled:\"1\",ssid:\"home\",key:\"home-pass\"},info:{stat:\"ok\"}";
    const std::string listed =
        "ap_list:[{ssid:\"home\",quality:\"80\"},{ssid:\"Cafe\",quality:\"55\"},{ssid:\"Lab \\\"5G\\\"\","
        "quality:\"30\"}]";
    const std::string ra0 =
        "{token:\"ra0\",enabled:\"1\",phy:{conf:{mode:\"wificlient\"},info:{mac:\"00:1C:27:10:00:02\","
        "stat:\"ok\"}},ipv4:{conf:{mode:\"dhcp\",static_ip:{addr:\"\",gw:\"\",mask:\"\"}},info:{ip:{addr:"
        "\"192.168.1.21\",gw:\"192.168.1.1\",mask:\"255.255.255.0\"}}},dhcp_srv:{conf:{enabled:\"0\",ip_"
        "start:"
        "\"192.168.10.100\",ip_end:\"192.168.10.200\",gw:\"192.168.10.1\"}}," +
        joined + "," + listed + "}}";
    const std::string dns =
        "dns:{conf:{mode:\"dhcp\",static_dns:[\"\",\"\"]},info:{dns:[\"192.168.1.1\",\"8.8.8.8\"]}}";
    EXPECT_EQ(
        call("ccm_net_get", both).data,
        "{info:{ifs:[{token:\"eth0\",enabled:\"1\",phy:{info:{mac:\"00:1C:27:10:00:01\",stat:\"ok\"}},"
        "ipv4:{conf:{mode:\"dhcp\",static_ip:{addr:\"\",gw:\"\",mask:\"\"}},info:{ip:{addr:\"192.168.1.20\","
        "gw:\"192.168.1.1\",mask:\"255.255.255.0\"}}}}," +
            ra0 + "]," + dns + "}}");
    // Naming one token leaves the wired interface out, while the DNS part is answered all the
    // same.
    EXPECT_EQ(call("ccm_net_get", wifi).data, "{info:{ifs:[" + ra0 + "]," + dns + "}}");

    // Off: no scan. Switched on: the first scan finds nothing, the next ones the networks in range.
    ASSERT_EQ(call("ccm_net_set", {{"info_ifs_token", "ra0"}, {"info_ifs_enabled", "0"}}).code, "");
    std::string off = call("ccm_net_get", wifi).data;
    // An interface that is off has no "ap_list" member at all, unlike the empty list that the
    // first scan after switching on gives.
    EXPECT_NE(off.find("enabled:\"0\""), std::string::npos) << off;
    EXPECT_EQ(off.find("ap_list"), std::string::npos) << off;
    ASSERT_EQ(call("ccm_net_set", {{"info_ifs_token", "ra0"}, {"info_ifs_enabled", "1"}}).code, "");
    // This query uses up the empty first scan, so its place in the order counts: the forced scan
    // two queries later is the one that finds the networks.
    EXPECT_NE(call("ccm_net_get", wifi).data.find("ap_list:[]"), std::string::npos);
    EXPECT_EQ(call("ccm_net_get", both).data.find("ap_list"), std::string::npos)
        << "the last scan found none";
    EXPECT_NE(call("ccm_net_get", wifi).data.find(listed), std::string::npos);
    // On already: a set with more than the switch in it keeps the scans; the switch alone restarts them.
    ASSERT_EQ(
        call("ccm_net_set",
             {{"info_ifs_token", "ra0"}, {"info_ifs_enabled", "1"}, {"info_ifs_ipv4_conf_mode", "dhcp"}})
            .code,
        "");
    EXPECT_NE(call("ccm_net_get", wifi).data.find(listed), std::string::npos);
    // The same token and switch value as in the set before, but without a further member, which is
    // what makes the scans start over.
    ASSERT_EQ(call("ccm_net_set", {{"info_ifs_token", "ra0"}, {"info_ifs_enabled", "1"}}).code, "");
    EXPECT_NE(call("ccm_net_get", wifi).data.find("ap_list:[]"), std::string::npos);
    EXPECT_NE(call("ccm_net_get", wifi).data.find(listed), std::string::npos);

    // A network set: two answers say "connecting", then the result stays. The key is compared as
    // decoded; a wrong key or an unknown name fails. A camera that takes any key (the demo's) still
    // fails on a network out of range.
    struct Case {
        // The first two rows differ only in escaping. The network's key is pa"ss\word; the second
        // row sends the backslashes of its JSON form as real characters, so it fails. "Lab "5G""
        // is joined with an empty key, whereas "home" refuses one unless any key is taken.
        const char *ssid, *key;
        bool anyKey;
        const char *end;
    } cases[] = {{"Cafe", "pa\"ss\\word", false, "ok"}, {"Cafe", "pa\\\"ss\\\\word", false, "fail"},
                 {"Lab \"5G\"", "", false, "ok"},       {"home", "", false, "fail"},
                 {"nowhere", "x", false, "fail"},       {"home", "my own key", true, "ok"},
                 {"nowhere", "x", true, "fail"}};
    for (const Case &c : cases) {
        // Written for each row, also with "0", so that a row does not inherit the setting of the
        // one before.
        cam().set_setting("net", "ra0.any_key", c.anyKey ? "1" : "0");
        ASSERT_EQ(call("ccm_net_set", {{"info_ifs_token", "ra0"},
                                       {"info_ifs_enabled", "1"},
                                       {"info_ifs_wifi_client_conf_ssid", c.ssid},
                                       {"info_ifs_wifi_client_conf_key", c.key}})
                      .code,
                  "")
            << c.ssid;
        std::vector<std::string> stats;
        // The clock stands still in this loop, so it is the number of queries that ends the
        // connecting state. The fourth query shows that the result stays.
        for (int i = 0; i < 4; ++i) {
            const std::string d = call("ccm_net_get", wifi).data;
            // The 12 is the length of the text info:{stat:" including its quote, so the cut starts
            // at the value and runs to the next quote. The search begins at "wifi_client" to read
            // that object's state and not another one's.
            const size_t at = d.find("info:{stat:\"", d.find("wifi_client"));
            stats.push_back(d.substr(at + 12, d.find('"', at + 12) - at - 12));
        }
        EXPECT_EQ(stats, (std::vector<std::string>{"connecting", "connecting", c.end, c.end}))
            << c.ssid << " / " << c.key;
        // Name and key are stored as given even when joining failed, so a query can still show
        // what was tried.
        EXPECT_EQ(cam().setting("net", "ra0.ssid"), c.ssid);
        EXPECT_EQ(cam().setting("net", "ra0.key"), c.key);
    }

    // What the model does not know is refused, and nothing changes.
    const auto before = cam().settings;
    // An interface the camera has not, no interface at all, and a switch value that is neither "0"
    // nor "1".
    for (auto bad : std::vector<std::map<std::string, std::string>>{
             {{"info_ifs_token", "wlan9"}, {"info_ifs_enabled", "1"}},
             {{"info_ifs_enabled", "1"}},
             {{"info_ifs_token", "ra0"}, {"info_ifs_enabled", "on"}}}) {
        const Answer a = call("ccm_net_set", bad);
        EXPECT_EQ(a.code, kParamInvalid);
        EXPECT_FALSE(a.detail.empty());
    }
    EXPECT_EQ(cam().settings, before);
}

// A camera that is not reached yet answers its first adds as offline, before its password is
// looked at.
TEST_F(CameraHandlers, CameraNotReachedYetAnswersItsAddsAsOffline) {
    Camera free;
    free.sn = "1free";
    // Each offline answer uses up one of the two, so the third add is the first to reach the
    // password check.
    free.offline_adds = 2;
    // The map gets a copy; from here on the camera's state has to be read through the map, not
    // through the local variable.
    cameras[free.sn] = free;
    std::vector<std::string> codes;
    for (int i = 0; i < 3; ++i) codes.push_back(call("ccm_dev_add", {{"sn", "1free"}, {"pwd", "x"}}).code);
    EXPECT_EQ(codes, (std::vector<std::string>{"accounts.user.offline", "accounts.user.offline",
                                               "accounts.pass.invalid"}));
    // None of the three adds succeeded, so the camera must still have no owner.
    EXPECT_TRUE(cameras["1free"].owner.empty());
}

// The rest of a network configuration: static IPv4 addresses, static DNS servers and the Wi-Fi
// access point mode each show in the next query; a body with the switch only changes nothing else.
TEST_F(CameraHandlers, NetworkSetTakesAddressesDnsAndTheAccessPointMode) {
    ASSERT_EQ(call("ccm_net_set", {{"info_ifs_token", "eth0"},
                                   {"info_ifs_enabled", "1"},
                                   {"info_ifs_ipv4_conf_enabled", "1"},
                                   {"info_ifs_ipv4_conf_mode", "static"},
                                   {"info_ifs_ipv4_conf_static_ip_addr", "192.168.1.50"},
                                   {"info_ifs_ipv4_conf_static_ip_gw", "192.168.1.1"},
                                   {"info_ifs_ipv4_conf_static_ip_mask", "255.255.255.0"},
                                   {"info_dns_conf_enalbed", "0"},
                                   {"info_dns_conf_mode", "static"},
                                   {"info_dns_conf_static_dns", "9.9.9.9"},
                                   {"info_dns_conf_static_dns_1", "1.1.1.1"},
                                   {"info_dns_conf_static_dns__x_countz_", "2"}})
                  .code,
              "");
    // A query without tokens answers for both interfaces, which lets one reply show the changed
    // wired interface and the unchanged Wi-Fi one.
    const std::string d = call("ccm_net_get", {}).data;
    EXPECT_NE(
        d.find("{token:\"eth0\",enabled:\"1\",phy:{info:{mac:\"00:1C:27:10:00:01\",stat:\"ok\"}},ipv4:{conf:{"
               "mode:\"static\",static_ip:{addr:\"192.168.1.50\",gw:\"192.168.1.1\",mask:\"255.255.255.0\"}},"
               "info:{ip:{addr:\"192.168.1.50\",gw:\"192.168.1.1\",mask:\"255.255.255.0\"}}}}"),
        std::string::npos)
        << d;
    EXPECT_NE(
        d.find("dns:{conf:{mode:\"static\",static_dns:[\"9.9.9.9\",\"1.1.1.1\"]},info:{dns:[\"9.9.9.9\","
               "\"1.1.1.1\"]}}"),
        std::string::npos)
        << d;
    EXPECT_NE(d.find("ssid:\"home\""), std::string::npos) << "the Wi-Fi interface untouched";

    ASSERT_EQ(call("ccm_net_set", {{"info_ifs_token", "ra0"},
                                   {"info_ifs_enabled", "1"},
                                   {"info_ifs_phy_conf_mode", "adhoc"},
                                   {"info_ifs_phy_conf_mtu", "1500"},
                                   {"info_ifs_dhcp_srv_enabled", "1"},
                                   {"info_ifs_dhcp_srv_gw", "10.0.0.1"},
                                   {"info_ifs_dhcp_srv_ip_start", "10.0.0.10"},
                                   {"info_ifs_dhcp_srv_ip_end", "10.0.0.20"}})
                  .code,
              "");
    EXPECT_EQ(cam().setting("net", "ra0.mode"), "adhoc");
    EXPECT_NE(call("ccm_net_get", {})
                  .data.find("dhcp_srv:{conf:{enabled:\"1\",ip_start:\"10.0.0.10\",ip_end:"
                             "\"10.0.0.20\",gw:\"10.0.0.1\"}}"),
              std::string::npos);
    // A phy mode the camera has not, or on the wired interface, is refused.
    EXPECT_EQ(call("ccm_net_set", {{"info_ifs_token", "ra0"}, {"info_ifs_phy_conf_mode", "mesh"}}).code,
              kParamInvalid);
    EXPECT_EQ(call("ccm_net_set", {{"info_ifs_token", "eth0"}, {"info_ifs_phy_conf_mode", "adhoc"}}).code,
              kParamInvalid);
    EXPECT_EQ(call("ccm_net_set", {{"info_ifs_token", "eth0"}, {"info_ifs_ipv4_conf_mode", "auto"}}).code,
              kParamInvalid);
}

TEST_F(CameraHandlers, OverlayRoundTrips) {
    EXPECT_EQ(call("ccm_osd_get", {}).data,
              "{osd:{text:\"\",text_enable:\"0\",week:\"1\",date:{format:\"YYYY-MM-DD\",enable_12h:\"0\","
              "date_enable:\"1\",time_enable:\"1\"}}}");
    // Sends all seven members, six of them with a value other than the default, so a member that
    // is dropped or swapped shows in the reply.
    ASSERT_EQ(call("ccm_osd_set", {{"osd_text", "Door1"},
                                   {"osd_text_enable", "1"},
                                   {"osd_week", "0"},
                                   {"osd_date_format", "MM-DD-YYYY"},
                                   {"osd_date_enable_12h", "1"},
                                   {"osd_date_date_enable", "0"},
                                   {"osd_date_time_enable", "1"}})
                  .code,
              "");
    EXPECT_EQ(
        call("ccm_osd_get", {}).data,
        "{osd:{text:\"Door1\",text_enable:\"1\",week:\"0\",date:{format:\"MM-DD-YYYY\",enable_12h:\"1\","
        "date_enable:\"0\",time_enable:\"1\"}}}");
}

// The card's states and what each allows; a format or repair lasts its time on the service clock
// or until a reboot, then the card is mounted.
TEST_F(CameraHandlers, StorageCardStatesFormatRepairAndReboot) {
    // Cuts the state out of the reply; the 6 is the length of stat:" with its quote. Without a
    // card there is no state, and the whole reply is returned so that a failed comparison shows
    // it.
    auto stat = [&] {
        const std::string d = call("ccm_disk_get", {}).data;
        const size_t at = d.find("stat:\"");
        return at == std::string::npos ? d : d.substr(at + 6, d.find('"', at + 6) - at - 6);
    };
    // The sizes add up: 30436 less 10240 used leaves 20196 available.
    EXPECT_EQ(
        call("ccm_disk_get", {}).data,
        "{disks:[{token:\"sd\",stat:\"mount\",size:\"30436\",used_size:\"10240\",available_size:\"20196\","
        "conf:{enable:1}}]}");
    // One chain, not separate cases: each row starts from the state the row before left. Mounting
    // a mounted card or unmounting an unmounted one is refused and changes nothing, and a repair
    // during a format is answered as busy.
    struct Step {
        const char *type;
        const char *code;
        const char *after;
    } steps[] = {{"", "", "mount"},
                 {"mount", kParamInvalid, "mount"},
                 {"umount", "", "umount"},
                 {"umount", kParamInvalid, "umount"},
                 {"mount", "", "mount"},
                 {"format", "", "formating"},
                 {"repair", "ccm.disk.busy", "formating"}};
    for (const Step &st : steps) {
        EXPECT_EQ(call("ccm_disk_ctl", {{"token", "sd"}, {"type", st.type}}).code, st.code) << st.type;
        EXPECT_EQ(stat(), st.after) << st.type;
    }
    // The format began at 1000000 and takes 4000 ms. At 1003999 it still runs, and at exactly
    // 1004000 it is over.
    now += 3999;
    EXPECT_EQ(stat(), "formating");
    now += 1;
    EXPECT_EQ(stat(), "mount");
    EXPECT_NE(call("ccm_disk_get", {}).data.find("used_size:\"0\",available_size:\"30436\""),
              std::string::npos);

    // A reboot ends a repair at once and is counted.
    ASSERT_EQ(call("ccm_disk_ctl", {{"token", "sd"}, {"type", "repair"}}).code, "");
    EXPECT_EQ(stat(), "repairing");
    EXPECT_EQ(call("ccm_reboot", {}).code, "");
    EXPECT_EQ(stat(), "mount");
    EXPECT_EQ(cam().setting("system", "reboots"), "1");

    // The switch; a read-only card can be formatted; no card answers an empty list.
    ASSERT_EQ(call("ccm_disk_ctl", {{"token", "sd"}, {"conf", "1"}, {"conf_enable", "0"}}).code, "");
    EXPECT_NE(call("ccm_disk_get", {}).data.find("conf:{enable:0}"), std::string::npos);
    EXPECT_EQ(call("ccm_disk_ctl", {{"token", "sd"}, {"conf_enable", "yes"}}).code, kParamInvalid);
    // Puts the card in a state that disk_ctl itself does not set. The format then leaves it busy,
    // and the next direct write replaces that with "empty".
    cam().set_setting("disk", "stat", "readonly");
    EXPECT_EQ(call("ccm_disk_ctl", {{"token", "sd"}, {"type", "format"}}).code, "");
    cam().set_setting("disk", "stat", "empty");
    EXPECT_EQ(call("ccm_disk_get", {}).data, "{disks:[]}");
    EXPECT_EQ(call("ccm_disk_ctl", {{"token", "sd"}, {"type", "format"}}).code, "ccm.disk.empty");
    // The rights check (an empty type) succeeds without a card too, and changes nothing.
    EXPECT_EQ(call("ccm_disk_ctl", {{"token", "sd"}, {"type", ""}}).code, "");
    EXPECT_EQ(call("ccm_disk_get", {}).data, "{disks:[]}");
}

// An upgrade: the check offers the newer firmware; the run answers download, write, erase, finish
// a stage a step apart, after which the camera has the offered firmware; a reboot makes it free.
TEST_F(CameraHandlers, UpgradeRunsThroughItsStagesOnTheServiceClock) {
    // Older than the offered 13.10.02.00.00, so there is something to upgrade to.
    cam().img_ver = "13.10.01.00.00";
    EXPECT_EQ(call("ccm_upgrade_get", {{"check", "1"}}).data,
              "{cur_ver:\"13.10.01.00.00\",valid_ver:\"13.10.02.00.00\",stat:\"free\"}");
    ASSERT_EQ(call("ccm_upgrade", {{"img_src", "download"}}).code, "");
    EXPECT_EQ(call("ccm_upgrade", {{"img_src", "download"}}).code, "ccm.upgrade.busy");
    std::vector<std::string> seen;
    // Eight queries 500 ms apart against a stage that lasts longer than 500 and at most 1000 ms,
    // so each stage is seen twice: download at 0 and 500, write at 1000 and 1500, and so on to
    // finish at 3000.
    for (int i = 0; i < 8; ++i) {
        const std::string d = call("ccm_upgrade_get", {{"CheckVersion", "1"}}).data;
        const size_t at = d.find("stat:\"");
        seen.push_back(d.substr(at + 6, d.find('"', at + 6) - at - 6));
        now += 500;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"download", "download", "write", "write", "erase", "erase",
                                              "finish", "finish"}));
    EXPECT_EQ(cam().img_ver, "13.10.02.00.00");
    // The state is "finish", which would allow a new run, but the camera now has the offered
    // version.
    EXPECT_EQ(call("ccm_upgrade", {{"img_src", "download"}}).code, "ccm.upgrade.none");
    call("ccm_reboot", {});
    EXPECT_EQ(call("ccm_upgrade_get", {{"check", "1"}}).data,
              "{cur_ver:\"13.10.02.00.00\",valid_ver:\"13.10.02.00.00\",stat:\"free\"}");
}

// A restore brings every setting back; backup "1" keeps the network's.
TEST_F(CameraHandlers, RestoreKeepsTheNetworkOnlyWithBackup) {
    // The settings are written again in each round, since the first restore has already cleared
    // the overlay text.
    for (const char *backup : {"1", "0"}) {
        ASSERT_TRUE(cam().set_setting("net", "ra0.ssid", "Cafe"));
        ASSERT_TRUE(cam().set_setting("osd", "text", "X1"));
        ASSERT_EQ(call("ccm_restore", {{"backup", backup}}).code, "");
        EXPECT_EQ(cam().setting("osd", "text"), "");
        EXPECT_EQ(cam().setting("net", "ra0.ssid"), std::string(backup) == "1" ? "Cafe" : "home") << backup;
    }
    // Counts both rounds, so the counter has to survive the very restore that clears the other
    // settings.
    EXPECT_EQ(cam().setting("system", "restores"), "2");
}

TEST_F(CameraHandlers, StreamProfiles) {
    const std::string d = call("ccm_profiles_get_ack", {}).data;
    // rfind with position 0 can match only at the start, so this tests the beginning of the reply
    // without searching the rest.
    EXPECT_EQ(d.rfind("{Profiles:[{Name:\"Profile_1\"", 0), 0u) << d;
    EXPECT_NE(d.find("{Name:\"Profile_2\""), std::string::npos) << d;
}

}  // namespace
}  // namespace cloud_stub
