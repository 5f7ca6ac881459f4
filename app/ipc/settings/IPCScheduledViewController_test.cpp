// The recording schedule page against the stand-in: slots shown from the camera's list and sent
// back, times held to a day, the slots left out, the checks before sending, the card that is not
// ready, the sections by the switches, the day rows' pictures and the pickers' first time.
#include "app/ipc/settings/IPCScheduledViewController.h"

#include "app/ipc/settings/settings_testing.h"

namespace ipc::testing {
namespace {

using namespace platform::ui;

std::string schedule(const std::string &sch) {
    return "{sd_ready:\"1\",task:{keep:\"\",sch:" + sch + "}}";
}

struct IPCScheduledViewControllerTest : SettingsFixture {
    std::shared_ptr<IPCScheduledViewController> page;
    // The page holds the agent: it goes before the app and the platform do.
    void TearDown() override {
        page.reset();
        SettingsFixture::TearDown();
    }

    void openCamera(const std::string &sch) {
        addCamera("1sched", cloud_stub::kDemoFirmware).settings["record"] = schedule(sch);
        signIn();
        open("1sched");
    }
    void open(const std::string &sn) {
        page = openPage<IPCScheduledViewController>(TAVU_BuildScheduledRoot(*ui), sn);
        ASSERT_TRUE(page && pumpUntil([&] { return !page->loading(); }));
    }
    template <class T = Element>
    T *el(const std::string &key) {
        return page->root().find<T>(key);
    }
    std::string shown(const std::string &key) { return el<DateElement>(key)->display_text().toStdString(); }
    std::string days(int n) { return el<LabelElement>("set_week" + std::to_string(n))->value.toStdString(); }
    void tap(const std::string &key) { page->tap(*el(key)); }
    // Taps apply; true once a set went out and its answer was handled.
    bool apply() {
        const size_t before = sent("ccm_record_task_set").size();
        tap("btn");
        return pumpUntil([&] { return sent("ccm_record_task_set").size() > before && !page->loading(); });
    }
    std::map<std::string, std::string> lastTask() {
        std::map<std::string, std::string> out;
        const auto sets = sent("ccm_record_task_set");
        for (const auto &[k, v] : sets.back().data)
            if (k.rfind("task_sch", 0) == 0) out[k] = v;
        return out;
    }
};

TEST_F(IPCScheduledViewControllerTest, ASlotShowsItsTimesAndDaysAndGoesBackIdentical) {
    openCamera("{enable:\"1\",full_time:\"0\",times:[{wday:62,start:28800,end:64800}]}");
    EXPECT_TRUE(toasts().empty());
    EXPECT_TRUE(el<BooleanElement>("enable")->value);
    EXPECT_FALSE(page->root().section_by_key("sec_alltime")->hidden);
    EXPECT_FALSE(el<BooleanElement>("alltime")->value);
    EXPECT_TRUE(el<BooleanElement>("times0")->value);
    EXPECT_EQ(shown("starttime0"), "08:00:00");
    EXPECT_EQ(shown("endtime0"), "18:00:00");
    EXPECT_EQ(days(0), "Mon Tue Wed Thu Fri");
    EXPECT_FALSE(el("set_week0")->hidden);
    for (int d = 0; d < 7; ++d) {
        auto *day = el<BooleanElement>("weeks0" + std::to_string(d));
        EXPECT_TRUE(day->hidden) << d;
        EXPECT_EQ(day->value, d >= 1 && d <= 5) << d;
    }
    EXPECT_FALSE(el<BooleanElement>("times1")->value);
    EXPECT_EQ(el("set_week1")->caption(), ui->qtext("mcs_unfolding"));
    EXPECT_TRUE(el("starttime1")->enabled) << "not round the clock";
    EXPECT_EQ(page->slotTables()[2].on, el("times2"));
    ASSERT_TRUE(apply());
    EXPECT_EQ(lastTask(), (std::map<std::string, std::string>{{"task_sch", "1"},
                                                              {"task_sch_enable", "1"},
                                                              {"task_sch_full_time", "0"},
                                                              {"task_sch_times__x_countz_", "1"},
                                                              {"task_sch_times", "1"},
                                                              {"task_sch_times_wday", "62"},
                                                              {"task_sch_times_start", "28800"},
                                                              {"task_sch_times_end", "64800"}}));
    EXPECT_EQ(toasts().front(), text("mcs_set_successfully"));
    ASSERT_TRUE(pumpUntil([&] { return sent("ccm_record_task_get").size() == 2 && !page->loading(); }));
    EXPECT_EQ(days(0), "Mon Tue Wed Thu Fri") << "read back";
}

// Five slots: four shown and sent; a time beyond the day shows and goes as its last second;
// Saturday has its own short name.
TEST_F(IPCScheduledViewControllerTest, FourOfFiveSlotsAndTimesHeldToADay) {
    openCamera(
        "{enable:\"1\",full_time:\"1\",times:[{wday:62,start:28800,end:64800},{wday:65,start:0,end:90000},"
        "{wday:1,start:3600,end:7200},{wday:2,start:-10,end:0},{wday:4,start:100,end:200}]}");
    EXPECT_EQ(shown("endtime1"), "23:59:59");
    EXPECT_EQ(shown("starttime3"), "00:00:00");
    EXPECT_EQ(days(1), "Sun Sat");
    EXPECT_EQ(days(3), "Mon");
    EXPECT_TRUE(el<BooleanElement>("times3")->value);
    for (const char *key : {"times0", "starttime1", "weeks23", "set_week3"})
        EXPECT_FALSE(el(key)->enabled) << key << ": round the clock greys the slots";
    ASSERT_TRUE(apply());
    const auto task = lastTask();
    EXPECT_EQ(task.at("task_sch_full_time"), "1");
    EXPECT_EQ(task.at("task_sch_times__x_countz_"), "4");
    EXPECT_EQ(task.at("task_sch_times_1_end"), "86399");
    EXPECT_EQ(task.at("task_sch_times_1_wday"), "65");
    EXPECT_EQ(task.at("task_sch_times_3_start"), "0");
    EXPECT_EQ(task.count("task_sch_times_4"), 0u);
}

// A slot switched off stays out with its days; only the slots sent are checked for their order;
// with no slot left the task has no "times".
TEST_F(IPCScheduledViewControllerTest, SlotsLeftOutAndTheOrderCheck) {
    openCamera(
        "{enable:\"1\",full_time:\"0\",times:[{wday:62,start:28800,end:64800},{wday:1,start:3600,end:60}]}");
    tap("times1");
    EXPECT_TRUE(el("starttime1")->hidden);
    EXPECT_TRUE(el("set_week1")->hidden);
    ASSERT_TRUE(apply()) << "slot 2 starts after its end but is not sent";
    EXPECT_EQ(lastTask().at("task_sch_times__x_countz_"), "1");
    advance(3000);
    ASSERT_TRUE(pumpUntil([&] { return sent("ccm_record_task_get").size() == 2 && !page->loading(); }));

    el<DateElement>("starttime0")->date = *IPCScheduledViewController::longToDate(68400);
    tap("btn");
    EXPECT_FALSE(page->loading());
    EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_end_time_should_lt_begin")});
    EXPECT_EQ(sent("ccm_record_task_set").size(), 1u);
    advance(3000);

    // Equal times pass; with the only slot's days off nothing but the switches goes.
    el<DateElement>("starttime0")->date = *IPCScheduledViewController::longToDate(64800);
    tap("set_week0");
    for (int d = 1; d <= 5; ++d) tap("weeks0" + std::to_string(d));
    EXPECT_EQ(days(0), "");
    ASSERT_TRUE(apply());
    EXPECT_EQ(lastTask(), (std::map<std::string, std::string>{
                              {"task_sch", "1"}, {"task_sch_enable", "1"}, {"task_sch_full_time", "0"}}));
}

TEST_F(IPCScheduledViewControllerTest, SwitchesHideAndACardNotReadyIsSaid) {
    signIn();
    open(cloud_stub::demo_sn("Garden"));
    EXPECT_FALSE(el<BooleanElement>("enable")->value);
    for (const char *key : {"sec_alltime", "sec_time0", "sec_time3"})
        EXPECT_TRUE(page->root().section_by_key(key)->hidden) << key;
    EXPECT_EQ(page->cell_for(*el("alltime")), nullptr);
    tap("enable");
    EXPECT_FALSE(page->root().section_by_key("sec_time2")->hidden);
    EXPECT_NE(page->cell_for(*el("alltime")), nullptr);
    ASSERT_TRUE(apply());
    EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_sdcard_not_ready")});
    EXPECT_EQ(sent("ccm_record_task_get").size(), 1u);
    advance(3000);
    svc->fail_next("ccm_record_task_get", 1, "ccm.dev.offline");
    open(cloud_stub::demo_sn("Garden"));
    EXPECT_FALSE(el("btn")->enabled);
    EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_access_server_failed")});
}

// An unfolded slot shows its day rows with the pictures of their states; a tap on a day changes
// its picture and the slot's day list.
TEST_F(IPCScheduledViewControllerTest, DayRowsShowTheirStatesPictures) {
    openCamera("{enable:\"1\",full_time:\"0\",times:[{wday:2,start:0,end:60}]}");
    tap("set_week0");
    EXPECT_EQ(el("set_week0")->caption(), ui->qtext("mcs_folding"));
    page->view()->repaint();
    const QImage on = ui->image_named("imgOn.png"), off = ui->image_named("imgOff.png");
    ASSERT_FALSE(on.isNull());
    const QColor onMid = on.pixelColor(on.width() / 2, on.height() / 2);
    const QColor offMid = off.pixelColor(off.width() / 2, off.height() / 2);
    ASSERT_NE(onMid, offMid);
    auto picture = [&](const std::string &key) {
        TableCell *cell = page->cell_for(*el(key));
        EXPECT_NE(cell, nullptr) << key;
        if (!cell || !cell->accessory_view()) return QColor();
        QWidget *iv = cell->accessory_view();
        return pixelAt(cell, iv->mapTo(cell, iv->rect().center()));
    };
    auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) < 24 && std::abs(a.green() - b.green()) < 24 &&
               std::abs(a.blue() - b.blue()) < 24;
    };
    EXPECT_TRUE(near(picture("weeks01"), onMid)) << "Monday";
    EXPECT_TRUE(near(picture("weeks00"), offMid)) << "Sunday";
    tap("weeks00");
    page->view()->repaint();
    EXPECT_TRUE(near(picture("weeks00"), onMid));
    EXPECT_EQ(days(0), "Sun Mon");
    EXPECT_FALSE(platform::ui::testing::save_screenshot(pageWindow.get(), "settings_schedule_days").empty());
    tap("set_week0");
    EXPECT_TRUE(el("weeks00")->hidden);
}

// The pickers of a new form start at the phone's time now, in the phone's zone.
TEST_F(IPCScheduledViewControllerTest, NewPickersStartAtThePhonesTime) {
    p->manual_clock().set_wall({1400000000, 0});  // 2014-05-13 16:53:20 UTC
    p->fixed_system().set_time_zone("Asia/Kathmandu");
    EXPECT_EQ(TAVU_BuildScheduledRoot(*ui)->find<DateElement>("starttime0")->display_text(), "22:38:20");
    p->fixed_system().set_time_zone("America/New_York");
    EXPECT_EQ(TAVU_BuildScheduledRoot(*ui)->find<DateElement>("endtime3")->display_text(), "12:53:20");
    p->fixed_system().set_time_zone("No/Zone");
    EXPECT_EQ(TAVU_BuildScheduledRoot(*ui)->find<DateElement>("endtime3")->display_text(), "16:53:20");
}

}  // namespace
}  // namespace ipc::testing
