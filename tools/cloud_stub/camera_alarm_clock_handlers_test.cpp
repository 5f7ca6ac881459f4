// The alarm action, sound, picture, clock and schedule requests of the stand-in, with request data
// flattened by the client's own flattener (arrays by their "__x_countz_" counts).
#include "tools/cloud_stub/camera_alarm_clock_handlers.h"

#include <gtest/gtest.h>

#include <vector>

#include "mpack_file/pack_file.h"

namespace cloud_stub {
namespace {

// Fixture with one camera and the world its requests run in. call() takes the handler out of
// camera_row() and runs it directly, so the checks cover the handler and the flattening, not the
// service's lock. State lives in the fixture, so a later call sees what an earlier set stored.
struct CameraSettingsHandlers : ::testing::Test {
    std::map<std::string, Camera> cameras;
    std::map<std::string, CameraKeys> keys;
    std::map<std::string, std::vector<StoredMessage>> messages;
    std::map<std::string, std::string> snapshot_tokens;
    uint64_t snapshots = 0;
    std::vector<Subscription> subscriptions;
    DeviceFacts device;
    // Milliseconds. A test moves it by hand, so clock results do not depend on the time the test
    // takes.
    int64_t now = 5000000;

    // No settings are stored, so the first read of each resource falls back to
    // settings_defaults(). The literal texts the tests expect first are those defaults and must
    // change with them.
    void SetUp() override {
        Camera c;
        c.sn = "1cam";
        c.owner = "u";
        cameras[c.sn] = c;
    }
    Camera &cam() { return cameras["1cam"]; }

    // The request data of a client's data text, as the service receives it.
    static std::map<std::string, std::string> flat(const std::string &json) {
        json_ptr t(json_decode(json.size(), json.data()));
        EXPECT_NE(t, nullptr) << json;
        std::vector<char> buf(65536);
        // A negative result means failure, and a text that did not parse gives -1 without calling
        // the flattener. Otherwise the result is the length used from `buf`.
        const int64_t n = t ? pack_file_json_export_as_http_param(t.get(), '%', '&', '=', 1, "d",
                                                                  int64_t(buf.size()), buf.data())
                            : -1;
        FlatQuery q;
        EXPECT_GE(n, 0) << json;
        // EXPECT_GE does not stop the function, so a negative length is raised to 0 here. Cast to
        // size_t as it is, it would become a huge length and read past the buffer.
        EXPECT_EQ(decode_query(std::string_view(buf.data(), size_t(std::max<int64_t>(n, 0))), &q), decode_ok);
        return q.data;
    }

    struct Answer {
        std::string code, data, detail;
    };
    // Runs one request as client data text through flattener and handler. `code` is "" on success,
    // `data` is the compact text of what the handler wrote, and `detail` is the reason it gave.
    Answer call(const std::string &type, const std::string &json = "{}") {
        Request req;
        req.type = type;
        req.data = flat(json);
        // Set after flattening, because the assignment to `req.data` replaces the whole map.
        req.data["sess_sn"] = "1cam";
        const CameraRow *row = camera_row(type);
        EXPECT_NE(row, nullptr) << type;
        // ASSERT_NE cannot be used in a function that returns a value, so the null row is caught
        // by hand. The empty answer looks like success, but the expectation above has already
        // failed the test.
        if (!row) return {};
        // Built anew for each call, so a change to `now` between two calls reaches the next
        // handler.
        CameraWorld world{cameras, keys, messages, snapshot_tokens, snapshots, subscriptions, device, now};
        json_ptr root(json_create_object(nullptr, 0, nullptr));
        CameraCall c{req, &cam(), "u", "k", root.get(), world, {}};
        Answer a;
        a.code = row->handler(c);
        a.data = json_text(root.get());
        a.detail = c.detail;
        return a;
    }
};

// A set replaces the action of its token with what it carries, sources rebuilt from the flattened
// arrays; "enable" alone switches the alarms; an unknown token changes nothing.
TEST_F(CameraSettingsHandlers, AlarmActionsAreReplacedByTokenWithTheirSources) {
    const std::string before = call("ccm_alert_action_get").data;
    EXPECT_NE(before.find("{enable:1,actions:[{token:\"motion_alert\""), std::string::npos) << before;
    EXPECT_NE(
        before.find(
            "{token:\"pir_alert\",name:\"pir_alert\",enable:\"1\",io_out_enable:\"0\","
            "snapshot_enable:\"0\",snapshot_interval:\"5\",record_enable:\"0\",pre_record_time:\"0\"}]"),
        std::string::npos)
        << "an action without sources";
    // One action is sent as a plain object, though the get answers an array. Two sources with two
    // devices and one show that each nested array keeps its own count: cam3 must not join cam1 and
    // cam2. The quote in pre_record_time must survive flattening and encoding.
    const Answer set =
        call("ccm_alert_action_set",
             "{actions:{token:\"io_alert\",enable:\"1\",name:\"io_alert\",io_out_enable:\"0\","
             "snapshot_enable:\"1\",record_enable:\"1\",snapshot_interval:\"7\",pre_record_time:"
             "\"a\\\"b\",srcs:[{devs:[\"cam1\",\"cam2\"]},{devs:[\"cam3\"]}]}}");
    ASSERT_EQ(set.code, "") << set.detail;
    const std::string after = call("ccm_alert_action_get").data;
    EXPECT_NE(
        after.find("{token:\"io_alert\",name:\"io_alert\",enable:\"1\",io_out_enable:\"0\",snapshot_enable:"
                   "\"1\",snapshot_interval:\"7\",record_enable:\"1\",pre_record_time:\"a\\\"b\","
                   "srcs:[{devs:[\"cam1\",\"cam2\"]},{devs:[\"cam3\"]}]}"),
        std::string::npos)
        << after;
    EXPECT_LT(after.find("motion_alert"), after.find("io_alert")) << "in its place";
    EXPECT_LT(after.find("io_alert"), after.find("pir_alert"));
    // Without sources the action has none afterwards; the other actions stay.
    ASSERT_EQ(call("ccm_alert_action_set", "{actions:{token:\"io_alert\",enable:\"0\"}}").code, "");
    const std::string bare = call("ccm_alert_action_get").data;
    // The action is replaced, not merged: name, intervals and sources from the set before are
    // gone, and just the two members sent remain.
    EXPECT_NE(bare.find("{token:\"io_alert\",enable:\"0\"}"), std::string::npos) << bare;
    EXPECT_NE(bare.find("srcs:[{devs:[\"vs0\"]}]"), std::string::npos) << bare;

    ASSERT_EQ(call("ccm_alert_action_set", "{enable:0}").code, "");
    EXPECT_EQ(cam().setting("alert_action", "enable"), "0");
    EXPECT_NE(call("ccm_alert_action_get").data.find("{token:\"io_alert\",enable:\"0\"}"), std::string::npos)
        << "the actions stay";
    // The whole stored text is compared, so a refused set that changed even one member would show.
    const std::string stored = cam().settings["alert_action"];
    for (const char *bad : {"{actions:{token:\"smoke\",enable:\"1\"}}", "{enable:\"on\"}"}) {
        const Answer a = call("ccm_alert_action_set", bad);
        EXPECT_EQ(a.code, kParamInvalid) << bad;
        EXPECT_FALSE(a.detail.empty());
        EXPECT_EQ(cam().settings["alert_action"], stored) << bad;
    }
}

// The microphone is conf's first member; the speaker is "ao0" only; flip and power frequency
// travel under "info".
TEST_F(CameraSettingsHandlers, SoundAndPictureSettingsRoundTrip) {
    EXPECT_EQ(
        call("ccm_mic_get").data,
        "{conf:{ai0:{token:\"dev3\",level:\"40\",silent:\"0\"},entity:{name:\"asc3\",use_counts:\"0\"}}}");
    EXPECT_EQ(call("ccm_speaker_get", "{token:\"ao0\"}").data, "{conf:{token:\"ao0\",level:75}}");
    EXPECT_EQ(call("ccm_misc_get").data, "{info:{flip:0,power_freq:1}}");
    // The set has another shape than the get: token, level and silent lie directly under conf,
    // without "ai0". The handler has to bring conf_level to ai0.level, which is checked below.
    ASSERT_EQ(call("ccm_mic_set",
                   "{conf:{entity:{name:\"asc3\",use_counts:\"0\",token:\"asc3\"},token:\"dev3\","
                   "level:\"63\",silent:\"0\"}}")
                  .code,
              "");
    ASSERT_EQ(call("ccm_speaker_set", "{conf:{token:\"ao0\",level:\"12\"}}").code, "");
    ASSERT_EQ(call("ccm_misc_set", "{info:{flip:\"1\",power_freq:\"0\"}}").code, "");
    EXPECT_EQ(call("ccm_mic_get").data.find("{conf:{ai0:{token:\"dev3\""), 0u) << "still the first member";
    EXPECT_EQ(cam().setting("mic", "ai0.level"), "63");
    EXPECT_EQ(cam().setting("speaker", "level"), "12");
    // Sent as strings, answered as bare numbers: the leaves keep the kind they have in the default
    // document.
    EXPECT_EQ(call("ccm_misc_get").data, "{info:{flip:1,power_freq:0}}");
    // The default microphone level is a JSON string, and rebuild() takes any text for a string
    // leaf. The refusal of "6x" therefore needs a check of its own in the handler.
    struct Bad {
        const char *type, *json;
    } bad[] = {{"ccm_speaker_get", "{token:\"ao1\"}"},
               {"ccm_speaker_set", "{conf:{token:\"ao1\",level:\"5\"}}"},
               {"ccm_speaker_set", "{conf:{token:\"ao0\",level:\"loud\"}}"},
               {"ccm_mic_set", "{conf:{level:\"6x\"}}"},
               {"ccm_misc_set", "{info:{flip:\"yes\"}}"}};
    for (const Bad &b : bad) {
        const Answer a = call(b.type, b.json);
        EXPECT_EQ(a.code, kParamInvalid) << b.type << " " << b.json;
        EXPECT_FALSE(a.detail.empty());
    }
    EXPECT_EQ(cam().setting("speaker", "level"), "12");
    EXPECT_EQ(cam().setting("mic", "ai0.level"), "63");
}

// The camera's clock runs on the service clock from the last set; zone, kind of setting, automatic
// synchronisation and servers are kept by the requests that carry them.
TEST_F(CameraSettingsHandlers, TheClockRunsFromTheLastSet) {
    const std::string first = call("ccm_ntp_get").data;
    EXPECT_EQ(first, "{info:{auto_sync_enable:\"0\",timezone:\"UTC+01:00\",manual:[{ip:\"pool.ntp.org\"}]}}");
    ASSERT_EQ(call("ccm_date_set",
                   "{type:\"manually\",timezone:\"UTC+05:45\",utc_date:{time:{hour:\"23\",min:"
                   "\"59\",sec:\"58\"},date:{year:\"2024\",mon:\"2\",day:\"28\"}}}")
                  .code,
              "");
    EXPECT_EQ(call("ccm_date_get").data,
              "{utc_date:{time:{hour:23,min:59,sec:58},date:{year:2024,mon:2,day:28}}}");
    // 23:59:58 plus 2500 ms gives 00:00:00: two whole seconds count and the remaining 500 ms are
    // dropped. 2024 is a leap year, so the day after 28 February is the 29th.
    now += 2500;
    EXPECT_EQ(call("ccm_date_get").data,
              "{utc_date:{time:{hour:0,min:0,sec:0},date:{year:2024,mon:2,day:29}}}")
        << "a leap day after two and a half seconds";
    // The set says "auto_sync" where the get says "auto_sync_enable". It carries no zone, so the
    // one from the date set must remain, and an empty server address still counts as an entry.
    ASSERT_EQ(call("ccm_ntp_set", "{auto_sync:\"1\",dhcp:\"0\",manual:[{ip:\"10.0.0.1\"},{ip:\"\"}]}").code,
              "");
    EXPECT_EQ(call("ccm_ntp_get").data,
              "{info:{auto_sync_enable:\"1\",timezone:\"UTC+05:45\",manual:[{ip:\"10.0.0.1\"},{ip:\"\"}]}}");
    EXPECT_EQ(cam().setting("clock", "type"), "manually");
    // Sets the clock back by almost a year, so the new date must replace the old start instead of
    // adding to it. "09" and "05" must read as decimal 9 and 5 despite the leading zero.
    ASSERT_EQ(call("ccm_date_set",
                   "{type:\"NTP\",timezone:\"UTC-03:30\",utc_date:{time:{hour:\"09\",min:"
                   "\"05\",sec:\"00\"},date:{year:\"2023\",mon:\"3\",day:\"7\"}}}")
                  .code,
              "");
    EXPECT_EQ(call("ccm_date_get").data,
              "{utc_date:{time:{hour:9,min:5,sec:0},date:{year:2023,mon:3,day:7}}}");
    EXPECT_NE(call("ccm_ntp_get").data.find("auto_sync_enable:\"1\",timezone:\"UTC-03:30\""),
              std::string::npos);
    EXPECT_EQ(cam().setting("clock", "type"), "NTP");
    // In turn: an hour past 23, 29 February in a common year, a missing second, and a switch that
    // is no number.
    for (const char *bad :
         {"{utc_date:{time:{hour:\"24\",min:\"0\",sec:\"0\"},date:{year:\"2024\",mon:\"1\",day:\"1\"}}}",
          "{utc_date:{time:{hour:\"1\",min:\"0\",sec:\"0\"},date:{year:\"2023\",mon:\"2\",day:\"29\"}}}",
          "{utc_date:{time:{hour:\"1\",min:\"0\"},date:{year:\"2023\",mon:\"2\",day:\"9\"}}}",
          "{auto_sync:\"x\"}"}) {
        const Answer a = call(
            std::string(bad).find("auto_sync") != std::string::npos ? "ccm_ntp_set" : "ccm_date_set", bad);
        EXPECT_EQ(a.code, kParamInvalid) << bad;
    }
    // `now` has not moved since the last good set, so an untouched clock answers exactly that
    // second.
    EXPECT_EQ(call("ccm_date_get").data,
              "{utc_date:{time:{hour:9,min:5,sec:0},date:{year:2023,mon:3,day:7}}}");
}

// A schedule set replaces the slots with the request's (none when it carries none); a card that is
// not ready refuses every set.
TEST_F(CameraSettingsHandlers, ScheduleSlotsFromTheFlattenedQuery) {
    // A refused slot on a camera that never stored its record settings leaves none stored.
    EXPECT_EQ(
        call("ccm_record_task_set", "{task:{sch:{enable:\"1\",times:[{wday:\"1\",start:\"0\",end:\"?\"}]}}}")
            .code,
        kParamInvalid);
    // Looks into the map itself, because setting() would answer from the default document.
    // record_task_set stores the plain values before it reads the slots, so on a bad slot it has
    // to erase that entry again.
    EXPECT_EQ(cam().settings.count("record"), 0u);
    ASSERT_EQ(call("ccm_record_task_set",
                   "{task:{sch:{enable:\"1\",full_time:\"0\",times:[{wday:\"62\",start:"
                   "\"28800\",end:\"64800\"},{wday:\"65\",start:\"0\",end:\"86399\"}]}}}")
                  .code,
              "");
    // The slot values become numbers, while enable and full_time stay strings as in the default
    // document.
    EXPECT_EQ(
        cam().setting("record", "task.sch"),
        "{enable:\"1\",full_time:\"0\",times:[{wday:62,start:28800,end:64800},{wday:65,start:0,end:86399}]}");
    // Without "task_sch" the handler skips the slots, and rebuild() copies the array as it is. The
    // keep time alone sets record_until_ms to 5000000 + 60000 = 5060000.
    ASSERT_EQ(call("ccm_record_task_set", "{task:{keep:\"60000\"}}").code, "");
    EXPECT_NE(cam().setting("record", "task.sch").value_or("").find("times:[{wday:62"), std::string::npos)
        << "a recording request leaves the schedule";
    // The handler drops the old "times" before it reads new ones, so a schedule without slots ends
    // with none.
    ASSERT_EQ(call("ccm_record_task_set", "{task:{sch:{enable:\"1\",full_time:\"1\"}}}").code, "");
    EXPECT_EQ(cam().setting("record", "task.sch"), "{enable:\"1\",full_time:\"1\"}");
    // This time a record document is stored, so the refusal must put its earlier text back,
    // including enable "1", which the request's "0" had already replaced.
    const Answer bad =
        call("ccm_record_task_set", "{task:{sch:{enable:\"0\",times:[{wday:\"x\",start:\"0\",end:\"1\"}]}}}");
    EXPECT_EQ(bad.code, kParamInvalid);
    EXPECT_EQ(cam().setting("record", "task.sch"), "{enable:\"1\",full_time:\"1\"}") << "nothing taken";
    // set_setting() returns false when the path names no plain value, so the test stops here if
    // sd_ready is gone from the document.
    ASSERT_TRUE(cam().set_setting("record", "sd_ready", "0"));
    const Answer refused = call("ccm_record_task_set", "{task:{sch:{enable:\"0\",full_time:\"0\"}}}");
    EXPECT_EQ(refused.code, "SdIsNotReady");
    // The card is checked before anything is taken, so the "0" sent never reaches the document.
    EXPECT_EQ(cam().setting("record", "task.sch.enable"), "1");
}

}  // namespace
}  // namespace cloud_stub
