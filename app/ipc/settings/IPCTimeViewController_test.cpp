// The date and time page against the stand-in, whose cameras' clocks run on the test's manual
// clock: the zone row by the camera's zone text, the wall-clock numbers passed through whatever
// the phone's zone, the automatic switch, the read-back after a set, a page left mid-step and a
// failed load.
#include "app/ipc/settings/IPCTimeViewController.h"

#include <QTimeZone>
#include <atomic>

#include "app/ipc/settings/settings_testing.h"

namespace ipc::testing {
namespace {

using namespace platform::ui;

struct IPCTimeViewControllerTest : SettingsFixture {
    const std::string front = cloud_stub::demo_sn("Front door");
    std::shared_ptr<IPCTimeViewController> page;
    // The page holds the agent: it goes before the app and the platform do.
    void TearDown() override {
        page.reset();
        SettingsFixture::TearDown();
    }
    // Time that passes at the cameras beyond the manual clock.
    std::shared_ptr<std::atomic<int64_t>> later = std::make_shared<std::atomic<int64_t>>(0);

    void SetUp() override {
        SettingsFixture::SetUp();
        // The stand-in again with the manual clock as its own: a camera's clock stands until the
        // test moves it.
        svc.reset();
        stub->stop();
        stub = std::make_unique<cloud_stub::Server>(cloud_stub::Options{});
        ASSERT_EQ(stub->start(), 0);
        port = stub->port();
        cloud_stub::ServiceOptions so;
        so.key_dir = test_support::source_dir() + "/lib/mlib/msigned_record/test_keys";
        so.schema_dir = test_support::source_dir() + "/app/bundle";
        platform::ManualClock *clock = &p->manual_clock();
        so.clock = [clock, later = later] { return clock->monotonic_ms() + later->load(); };
        svc = std::make_unique<cloud_stub::Service>(*stub, so);
        ASSERT_TRUE(svc->ready());
        cloud_stub::install_demo(*svc);
    }

    // The camera's clock set to that wall-clock time now, with its zone and servers.
    void setClock(const std::string &sn, const std::string &zone, QDateTime at,
                  const std::string &manual = "") {
        cloud_stub::Camera cam = *svc->camera(sn);
        at.setTimeSpec(Qt::UTC);
        cam.settings["clock"] = "{auto_sync_enable:\"0\",timezone:\"" + zone + "\"," + manual +
                                "type:\"manually\",utc:\"" + std::to_string(at.toSecsSinceEpoch()) +
                                "\",at:\"" + std::to_string(svc->now_ms()) + "\"}";
        svc->add_camera(cam);
    }
    void open(const std::string &sn, const Text &firmware = std::string(cloud_stub::kDemoFirmware)) {
        page = openPage<IPCTimeViewController>(TAVU_BuildTimeRoot(*ui, firmware), sn);
        ASSERT_TRUE(page && pumpUntil([&] { return !page->loading() && page->runningSteps() == 0; }));
    }
    template <class T = Element>
    T *el(const char *key) {
        return page->root().find<T>(key);
    }
    std::string shown(const char *key) { return el<DateElement>(key)->display_text().toStdString(); }
    // Taps apply and waits for the set and the read-back.
    void apply() {
        const size_t loads = sent("ccm_date_get").size();
        page->tap(*el("btn"));
        EXPECT_TRUE(page->loading());
        ASSERT_TRUE(pumpUntil([&] {
            return sent("ccm_date_get").size() > loads && page->runningSteps() == 0 && !page->loading();
        }));
    }
    std::map<std::string, std::string> lastDateSet() const {
        std::map<std::string, std::string> out = sent("ccm_date_set").back().data;
        out.erase("sess_nid");
        out.erase("sess_sn");
        out.erase("sess");
        return out;
    }
};

TEST_F(IPCTimeViewControllerTest, TheCamerasNumbersAndZoneGoBackUnchangedAndTheReadBackFollowsIt) {
    p->fixed_system().set_time_zone("Asia/Kathmandu");
    signIn();
    setClock(front, "UTC+05:45", QDateTime(QDate(2024, 3, 7), QTime(9, 5, 0)));
    open(front);
    EXPECT_TRUE(toasts().empty());
    EXPECT_EQ(el<RadioElement>("zone")->selected_index, 11) << "the twelfth row";
    EXPECT_FALSE(el("zone")->hidden);
    EXPECT_EQ(shown("date"), "2024-03-07");
    EXPECT_EQ(shown("time"), "09:05:00");
    EXPECT_EQ(el("date")->caption(), ui->qtext("mcs_date"));
    EXPECT_EQ(el<DateElement>("time")->mode, DateElement::Mode::time);
    EXPECT_EQ(el<EntryElement>("server")->text, "0.0.0.0") << "no time servers";
    EXPECT_FALSE(el<BooleanElement>("boo")->value);
    EXPECT_TRUE(el("date")->enabled);
    // The read-back shows the camera's clock: an hour passes at the camera before it answers.
    cloud_stub::HeldRequests readBack(*stub, "ccm_date_get");
    page->tap(*el("btn"));
    ASSERT_TRUE(readBack.wait_held(1, 10000));
    *later += 3600 * 1000;
    EXPECT_EQ(readBack.release(), 1u);
    ASSERT_TRUE(pumpUntil([&] { return sent("ccm_date_get").size() == 2 && page->runningSteps() == 0; }));
    EXPECT_EQ(lastDateSet(), (std::map<std::string, std::string>{{"type", "manually"},
                                                                 {"timezone", "UTC+05:45"},
                                                                 {"utc_date", "1"},
                                                                 {"utc_date_time", "1"},
                                                                 {"utc_date_time_hour", "09"},
                                                                 {"utc_date_time_min", "05"},
                                                                 {"utc_date_time_sec", "00"},
                                                                 {"utc_date_date", "1"},
                                                                 {"utc_date_date_year", "2024"},
                                                                 {"utc_date_date_mon", "3"},
                                                                 {"utc_date_date_day", "7"}}));
    const cloud_stub::Request ntp = sent("ccm_ntp_set").back();
    EXPECT_EQ(ntp.get("auto_sync"), std::optional<std::string>("0"));
    EXPECT_EQ(ntp.get("dhcp"), std::optional<std::string>("0"));
    EXPECT_EQ(ntp.get("manual_ip"), std::optional<std::string>("0.0.0.0"));
    EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_set_successfully")});
    EXPECT_FALSE(page->loading()) << "the read-back shows no indicator";
    EXPECT_EQ(shown("time"), "10:05:00");
    EXPECT_EQ(el<EntryElement>("server")->text, "0.0.0.0");
    EXPECT_EQ(el<RadioElement>("zone")->selected_index, 11);
}

// The zone row hides for older firmware, yet the zone goes out: the chosen row, or the camera's
// own text when no row has it.
TEST_F(IPCTimeViewControllerTest, TheZoneGoesOutWhetherItsRowIsShownOrListed) {
    addCamera("1old", "13.06.01.00.00");
    signIn();
    struct Case {
        std::string sn;
        Text firmware;
        const char *zone;
        int64_t row;
        bool hidden;
    } cases[] = {{"1old", std::string("13.06.01.00.00"), "UTC-03:30", 24, true},
                 {front, std::string(cloud_stub::kDemoFirmware), "UTC+05:15", -1, false},
                 {front, std::nullopt, "", -1, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.zone);
        setClock(c.sn, c.zone, QDateTime(QDate(2023, 12, 31), QTime(23, 59, 59)),
                 "manual:[{ip:\"time.example\"}],");
        open(c.sn, c.firmware);
        EXPECT_EQ(el("zone")->hidden, c.hidden);
        EXPECT_EQ(el<RadioElement>("zone")->selected_index, c.row);
        EXPECT_EQ(el<EntryElement>("server")->text, "time.example");
        apply();
        EXPECT_EQ(lastDateSet()["timezone"], c.zone);
        EXPECT_EQ(sent("ccm_ntp_set").back().get("manual_ip"), std::optional<std::string>("time.example"));
        advance(3000);
    }
    // A row chosen is sent.
    el<RadioElement>("zone")->selected_index = 0;
    apply();
    EXPECT_EQ(lastDateSet()["timezone"], "UTC+14:00");
}

// 02:30 on the day Berlin's clocks skip that hour: the phone's zone cannot hold it, the pickers
// keep it all the same.
TEST_F(IPCTimeViewControllerTest, ATimeThePhonesZoneSkipsRoundTrips) {
    p->fixed_system().set_time_zone("Europe/Berlin");
    const QDateTime inBerlin(QDate(2024, 3, 31), QTime(2, 30), QTimeZone("Europe/Berlin"));
    ASSERT_TRUE(!inBerlin.isValid() || inBerlin.time() != QTime(2, 30)) << "the zone database skips the hour";
    signIn();
    setClock(front, "UTC+01:00", QDateTime(QDate(2024, 3, 31), QTime(2, 30, 0)));
    open(front);
    EXPECT_EQ(shown("date"), "2024-03-31");
    EXPECT_EQ(shown("time"), "02:30:00");
    apply();
    auto set = lastDateSet();
    EXPECT_EQ(set["utc_date_time_hour"], "02");
    EXPECT_EQ(set["utc_date_time_min"], "30");
    EXPECT_EQ(set["utc_date_date_day"], "31");
    EXPECT_EQ(set["utc_date_date_mon"], "3");
    EXPECT_EQ(shown("time"), "02:30:00") << "read back from the camera";
}

// The automatic switch greys the pickers and sends "NTP" with the loaded date and time.
TEST_F(IPCTimeViewControllerTest, TheSwitchGreysThePickersAndSendsNtp) {
    signIn();
    setClock(front, "UTC+08:00", QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5)));
    open(front);
    page->tap(*el("boo"));
    EXPECT_FALSE(el("date")->enabled);
    EXPECT_FALSE(el("time")->enabled);
    el<EntryElement>("server")->text = "a\"b";
    apply();
    auto set = lastDateSet();
    EXPECT_EQ(set["type"], "NTP");
    EXPECT_EQ(set["utc_date_time_hour"], "03");
    EXPECT_EQ(set["utc_date_date_day"], "2");
    EXPECT_EQ(sent("ccm_ntp_set").back().get("auto_sync"), std::optional<std::string>("1"));
    EXPECT_EQ(sent("ccm_ntp_set").back().get("manual_ip"), std::optional<std::string>("a\"b")) << "escaped";
    EXPECT_TRUE(el<BooleanElement>("boo")->value) << "read back";
    EXPECT_FALSE(el("time")->enabled);
    page->tap(*el("boo"));
    EXPECT_TRUE(el("time")->enabled);
}

// A page left while its load waits changes no form; a failed load disables the apply and leaves
// the pickers empty; no worker stays behind.
TEST_F(IPCTimeViewControllerTest, ALeftPageChangesNothingAndAFailedLoadDisablesApply) {
    signIn();
    const uint64_t threads = p->system_threads().detached_started();
    auto dates = std::make_unique<cloud_stub::HeldRequests>(*stub, "ccm_date_get");
    page = openPage<IPCTimeViewController>(TAVU_BuildTimeRoot(*ui, std::string(cloud_stub::kDemoFirmware)),
                                           front);
    ASSERT_TRUE(page);
    ASSERT_TRUE(dates->wait_held(1, 10000));
    leavePage();
    EXPECT_EQ(dates->release(), 1u);
    ASSERT_TRUE(pumpUntil([&] { return page->runningSteps() == 0; }));
    ASSERT_TRUE(pumpUntil([&] { return p->system_threads().live_detached_since(threads) == 0; }));
    EXPECT_FALSE(el<DateElement>("date")->date.isValid());
    EXPECT_TRUE(el<EntryElement>("server")->text.isEmpty());
    EXPECT_FALSE(el("btn")->on_selected);
    EXPECT_TRUE(toasts().empty());
    dates.reset();

    svc->fail_next("ccm_date_get", 1, "ccm.dev.offline");
    open(front);
    EXPECT_FALSE(el("btn")->enabled);
    EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_access_server_failed")});
    EXPECT_FALSE(el<DateElement>("time")->date.isValid());
}

}  // namespace
}  // namespace ipc::testing
