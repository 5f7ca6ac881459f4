/*
 * Checks the form builders without opening a page: describe() flattens a built root into one line
 * of text, and the tests compare that line, or single elements found by key, with expectations
 * written out by hand. The Forms fixture gives each test a fresh UI test bed and an application on
 * top of it. A test first sets the state a builder reads (session, launch switches, stored record,
 * user defaults, camera) and only then builds, so after a change of state the form is built anew.
 */
#include "app/ipc/settings/SettingsForms.h"

#include <gtest/gtest.h>

#include "app/ipc/settings/core/SettingsRules.h"
#include "app/ipc/settings/settings_testing.h"

namespace ipc::testing {
namespace {

using namespace platform::ui;
using platform::ui::testing::BedOptions;
using platform::ui::testing::UiTestBed;

// A form in one line: "<page class> | section | section ...", each section "{key}" when keyed,
// "-" when hidden, then its elements as "kind:key" ("-" hidden, "~" disabled). Radio sections
// give their item count.
std::string describe(const RootElement &r) {
    std::string s = r.controller_name;
    for (const auto &sec : r.sections()) {
        // The bar is written even for a section with nothing in it, so an empty section counts in
        // the comparison: the delete form reads "| | button:delete", its first bar standing for
        // the empty section.
        s += " |";
        if (!sec->key.empty()) s += "{" + sec->key + "}";
        if (sec->hidden) s += "-";
        // A radio section is summed up by its item count and its elements are skipped, so the
        // network form's hidden model section reads "{model_sec}- (radio 2)".
        if (auto *radio = dynamic_cast<RadioSection *>(sec.get())) {
            s += " (radio " + std::to_string(radio->items().size()) + ")";
            continue;
        }
        for (const auto &e : sec->elements()) {
            s += " ";
            // The hidden mark comes before the disabled one, so an element that is both reads
            // "-~button:reset". Expected strings must keep this order.
            if (e->hidden) s += "-";
            if (!e->enabled) s += "~";
            const Element *x = e.get();
            // The first cast that succeeds names the kind, so a derived class has to be asked for
            // before its base: ImageBooleanElement is also a BooleanElement, and the other way
            // round the day rows would read "switch". A kind missing from this chain gives "?",
            // which then shows up as a mismatch.
            const char *kind = dynamic_cast<const RootElement *>(x)           ? "root"
                               : dynamic_cast<const ImageBooleanElement *>(x) ? "img"
                               : dynamic_cast<const BooleanElement *>(x)      ? "switch"
                               : dynamic_cast<const LabelElement *>(x)        ? "label"
                               : dynamic_cast<const EntryElement *>(x)        ? "entry"
                               : dynamic_cast<const SliderElement *>(x)       ? "slider"
                               : dynamic_cast<const ButtonElement *>(x)       ? "button"
                               : dynamic_cast<const SegmentedElement *>(x)    ? "seg"
                               : dynamic_cast<const RadioElement *>(x)        ? "radio"
                               : dynamic_cast<const DateElement *>(x)         ? "date"
                                                                              : "?";
            // The colon stays when the key is empty, which is how the info form's third row gives
            // "label:" and the two password rows of the app settings give "root:".
            s += std::string(kind) + ":" + e->key;
        }
    }
    return s;
}

// The application is built on the bed's Ui, so the bed has to outlive it. Both make() and
// TearDown() therefore drop the application first.
struct Forms : ::testing::Test {
    std::unique_ptr<UiTestBed> bed;
    std::unique_ptr<FormApp> app;
    void SetUp() override { make({}); }
    // Sets up the bed and the application, and can be called again inside a test to change the
    // languages. References taken from ui() before such a call belong to the old bed and must not
    // be used after it.
    void make(std::vector<std::string> languages, bool tablet = false) {
        app.reset();
        bed.reset();
        BedOptions o;
        o.strings = bundleStrings();
        o.tablet = tablet;
        bed = std::make_unique<UiTestBed>(std::move(o));
        // Set before the application is built, so that it starts with these languages. An empty
        // list leaves the bed's own setting alone.
        if (!languages.empty()) bed->platform().fixed_system().set_preferred_languages(std::move(languages));
        app = std::make_unique<FormApp>(bed->ui());
    }
    void TearDown() override {
        app.reset();
        bed.reset();
    }
    Ui &ui() { return bed->ui(); }
};

TEST_F(Forms, EveryBuilderGivesItsPageTheFormOfItsPart) {
    MDevice dev;
    dev.serialNumber = "demo01";
    // The seven day rows of one schedule slot, with "%" where the slot number goes. In the
    // finished key the first digit is the slot and the second the day, both from 0: "weeks00" to
    // "weeks36".
    const std::string days = [] {
        std::string d;
        for (int k = 0; k < 7; ++k) d += " -img:weeks%" + std::to_string(k);
        return d;
    }();
    std::string slotRows;
    for (int n = 0; n < 4; ++n) {
        std::string s =
            " |{sec_time%} switch:times% date:starttime% date:endtime%" + days + " label:set_week%";
        // Puts the slot number in place of each "%", so slot 2 becomes "{sec_time2} switch:times2
        // ... -img:weeks20". The loop ends because the digit put in holds no "%" itself.
        for (size_t at; (at = s.find('%')) != std::string::npos;) s.replace(at, 1, std::to_string(n));
        slotRows += s;
    }
    struct Case {
        FormRoot root;
        // Null for the form whose title is plain text and has no key.
        const char *title;
        std::string form;
    };
    // Has to come before the table, because the roots are built while the array is initialised;
    // the alarm action form is expected with its "alertbtn" section.
    app->agent()->setAlertIndependent(0);
    // The time form appears three times to pin the limit of the zone row: shown for
    // "13.10.01.00.00", hidden for exactly "13.06.01.00.00" and hidden without a version. The
    // menu's line is the bare class name, since no camera has been added yet and the form then has
    // no sections.
    const Case cases[] = {
        {TAVU_BuildInfoRoot(ui(), dev), "mcs_about",
         "IPCInfoViewController | | | label:model label:version label: label:nick -label:sensor label:mfc"},
        {TAVU_BuildNicknameRoot(ui(), dev), "mcs_nickname",
         "IPCNicknameViewController | entry:nick | button:btn"},
        {TAVU_BuildPasswordRoot(ui(), "IPCPasswordViewController"), "mcs_admin_password",
         "IPCPasswordViewController | entry:cur entry:new entry:new2 | button:btn"},
        {TAVU_BuildGuestPasswordRoot(ui(), "IPCSettingsGuestPasswordViewController"), "mcs_guest_password",
         "IPCSettingsGuestPasswordViewController | entry:pwd | entry:guestPwd entry:confirmPwd | button:btn"},
        {TAVU_BuildStreamRoot(ui()), "mcs_media_stream",
         "IPCStreamViewController | seg:maliu | label:leixing label:fenbanlv label:zhenlv label:max "
         "label:min "
         "label:I | label:bianma label:caiyang"},
        {TAVU_BuildNetworkRoot(ui()), "mcs_network",
         "IPCNetworkViewController | ~seg:net | switch:state1 label:state2 label:state3 |{model_sec}- (radio "
         "2) "
         "|{selnet_sec}- radio:selnet0 -entry:selnet2 button:selnet1 |{ip_sec} switch:ip0 entry:ip11 "
         "entry:ip22 "
         "entry:ip33 label:ip1 label:ip2 label:ip3 |{dns_sec} switch:dns0 entry:dns11 entry:dns22 label:dns1 "
         "label:dns2 |{dhcp_sec}- label:dhcp1 label:dhcp2 label:dhcp3 | button:btn"},
        {TAVU_BuildOSDRoot(ui()), nullptr,
         "IPCOSDViewController | switch:nickbtn -entry:nick | switch:datebtn -seg:date | switch:timebtn "
         "-seg:time "
         "| switch:weekbtm | button:btn"},
        {TAVU_BuildSDRoot(ui()), "mcs_sdcord",
         "IPCSDViewController |{boo_enable} switch:boo_enable |{s0} label:sd_status label:sd_capacity "
         "label:sd_usage -label:sd_av | -button:mount -button:format -button:unmount -button:repair | "
         "button:btn"},
        {TAVU_BuildAlarmRoot(ui()), "mcs_alarm_device",
         "IPCAlarmViewController | label:input | label:output | slider:sensitivity slider:night_sensitivity "
         "| "
         "button:btn"},
        {TAVU_BuildAlertLinkageRoot(*app), "mcs_alarm_action",
         "IPCAlertLinkageViewController | seg:el_name | switch:el_status label:el_sources |{s22} "
         "switch:el_output |{s3} switch:el_snap_status |{s4} switch:el_record_status "
         "entry:el_record_interval | "
         "button:btn | button:alertbtn"},
        {TAVU_BuildAlertIndependentRoot(ui()), "mcs_alert_onoff",
         "IPCAlertIndependentViewController | button:alertbtn"},
        {TAVU_BuildTimeRoot(ui(), std::string("13.10.01.00.00")), "mcs_date_time",
         "IPCTimeViewController | date:date date:time switch:boo entry:server radio:zone | button:btn"},
        {TAVU_BuildTimeRoot(ui(), std::string("13.06.01.00.00")), "mcs_date_time",
         "IPCTimeViewController | date:date date:time switch:boo entry:server -radio:zone | button:btn"},
        {TAVU_BuildTimeRoot(ui(), std::nullopt), "mcs_date_time",
         "IPCTimeViewController | date:date date:time switch:boo entry:server -radio:zone | button:btn"},
        {TAVU_BuildScheduledRoot(ui()), "mcs_scheduled_recording",
         "IPCScheduledViewController | switch:enable |{sec_alltime} switch:alltime" + slotRows +
             " | button:btn"},
        {TAVU_BuildSysRoot(*app), "mcs_system",
         "IPCSysViewController |{s1} button:up | switch:reset_boo ~button:reset | ~button:restart"},
        {TAVU_BuildOthersRoot(ui()), "mcs_others",
         "IPCOthersViewController | slider:speaker slider:micro | switch:boo | seg:hz | button:btn"},
        {TAVU_BuildDelDeviceRoot(ui()), "mcs_delete_camera", "IPCDelDeviceViewController | | button:delete"},
        {TAVU_BuildSettingsRoot(*app), "mcs_settings",
         "IPCSettingsViewController | switch:audio switch:vibrate radio:ring | radio:buf | root: root: | "
         "label:version | button:clear"},
        {TAVU_BuildConfigRoot(*app), "mcs_settings", "IPCConfigViewController"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(describe(*c.root), c.form);
        EXPECT_TRUE(c.root->grouped) << c.form;
        EXPECT_EQ(c.root->title(), c.title ? ui().qtext(c.title) : QString("OSD")) << c.form;
        // The comparison above looks up the same key on both sides, so it would also hold if both
        // texts were empty; this check catches that.
        EXPECT_FALSE(c.root->title().isEmpty()) << c.form << ": no English text for the title";
    }
    // The alarm button's section goes while the alarm switch has a page of its own.
    app->agent()->setAlertIndependent(1);
    // Seven sections with the alarm button, as in the table above, and six without it.
    EXPECT_EQ(TAVU_BuildAlertLinkageRoot(*app)->sections().size(), 6u);
    // The launch switches hide the system page's buttons.
    app->disable.disableSettingsUpgrate = app->disable.disableSettingsReset =
        app->disable.disableSettingsReboot = true;
    // Hiding adds to the disabled state and does not replace it, so reset and restart carry both
    // marks. The "reset_boo" switch stays visible although its button is hidden.
    EXPECT_EQ(describe(*TAVU_BuildSysRoot(*app)),
              "IPCSysViewController |{s1} -button:up | switch:reset_boo -~button:reset | -~button:restart");
}

TEST_F(Forms, ChoicesCountFromOneAndZonesAreTheListOnce) {
    auto others = TAVU_BuildOthersRoot(ui());
    auto *hz = others->find<SegmentedElement>("hz");
    ASSERT_NE(hz, nullptr);
    EXPECT_EQ(hz->items, (std::vector<QString>{"50hz", "60hz"}));
    // The segmented choices start at index 1, while the zone radio further down starts at 0; code
    // that turns an index into a value has to know which of the two it reads.
    EXPECT_EQ(hz->selected_index, 1);
    auto osd = TAVU_BuildOSDRoot(ui());
    EXPECT_EQ(osd->find<SegmentedElement>("date")->items, (std::vector<QString>{"YYYY-MM-DD", "MM-DD-YYYY"}));
    EXPECT_EQ(osd->find<SegmentedElement>("time")->selected_index, 1);
    const auto &zones = TAVU_TimeZones();
    ASSERT_EQ(zones.size(), 35u);
    // A zone is picked by its position, so one entry added or repeated would shift all those after
    // it. The size, this position, the single occurrence and both ends together pin the list.
    EXPECT_EQ(zones[11], "UTC+05:45");
    EXPECT_EQ(std::count(zones.begin(), zones.end(), QString("UTC+05:45")), 1);
    EXPECT_EQ(zones.front(), "UTC+14:00");
    EXPECT_EQ(zones.back(), "UTC-12:00");
    auto time = TAVU_BuildTimeRoot(ui(), std::string("13.10.01.00.00"));
    EXPECT_EQ(time->find<RadioElement>("zone")->selected_index, 0);
    auto sched = TAVU_BuildScheduledRoot(ui());
    // Keys count the slots from 0 and titles from 1, so "sec_time2" is headed with the number 3.
    EXPECT_EQ(sched->section_by_key("sec_time2")->title, ui().qtext("mcs_schedule") + " 3.");
    // Slot 3, day 1: day 1 is Monday.
    auto *day = sched->find<ImageBooleanElement>("weeks31");
    ASSERT_NE(day, nullptr);
    EXPECT_EQ(day->caption(), ui().qtext("mcs_monday"));
    EXPECT_EQ(day->on_image, "imgOn.png");
    EXPECT_EQ(day->off_image, "imgOff.png");
}

TEST_F(Forms, CaptionsArePaddedByTheirGb18030Bytes) {
    struct Case {
        std::vector<std::string> langs;
        QString caption;
        int32_t n;
        QString want;
    };
    // Each step of n adds two blanks: 2 gives four. Under "ar" 2 is halved to 1 and gives two
    // blanks, and 3 also becomes 1. "ar-EG" is not exactly "ar", so it is not halved.
    const Case cases[] = {
        {{"en"}, "Night", 2, "Night    "},    {{"ar"}, "Night", 2, "Night  "},
        {{"ar"}, "Night", 3, "Night  "},  // halved toward zero
        {{"ar-EG"}, "Night", 2, "Night    "}, {{"en"}, "Night", 0, "Night"},
        {{"en"}, "Night", -3, "Night"},
    };
    for (const Case &c : cases) {
        make(c.langs);
        EXPECT_EQ(TAVU_PadCaption(ui(), c.caption, c.n), c.want) << c.langs.front() << " " << c.n;
    }
    // A language without halving, so that the byte difference is applied in full below.
    make({"en"});
    QString day = "白天", night = "夜间模式";  // 4 and 8 bytes
    TAVU_EvenCaptions(ui(), day, night);
    // The difference is 8 - 4 = 4 bytes, and PadCaption adds two blanks for each, hence eight. The
    // longer caption is left as it was.
    EXPECT_EQ(day, QString("白天") + QString(8, ' '));
    EXPECT_EQ(night, "夜间模式");
    // Equal lengths give a difference of 0, which pads neither caption.
    QString a = "Same", b = "Four";
    TAVU_EvenCaptions(ui(), a, b);
    EXPECT_EQ(a, "Same");
    EXPECT_EQ(b, "Four");
}

TEST_F(Forms, AppSettingsStartFromTheStoredRecord) {
    // Builds the form at each call, so the values are those of the record stored at that moment.
    // The order is audio, vibrate, ring index, buffer index, buffer text.
    auto values = [&] {
        auto r = TAVU_BuildSettingsRoot(*app);
        return std::tuple{r->find<BooleanElement>("audio")->value, r->find<BooleanElement>("vibrate")->value,
                          r->find<RadioElement>("ring")->selected_index,
                          r->find<RadioElement>("buf")->selected_index,
                          r->find<RadioElement>("buf")->selected_text().toStdString()};
    };
    // Nothing has been saved yet: both switches are on, the first tone is chosen, and buffer item
    // 0 shows the default text instead of a time.
    EXPECT_EQ(values(), std::tuple(true, true, int64_t(0), int64_t(0), ui().text("mcs_default")));
    TavuiConf c;
    // The record stores the opposite of the switch: 1 here turns "audio" off in the form.
    c.dis_audio = 1;
    c.ring = 7;    // above 5: tone 0
    c.buf = 7000;  // not a multiple of 5000: the item below
    c.user = "kept";
    // Saving returns 0 on success. The test stops here otherwise, as the next comparison would
    // read an older record.
    ASSERT_EQ(app->utils()->utils().TAVU_SaveConf(c), 0);
    EXPECT_EQ(values(), std::tuple(false, true, int64_t(0), int64_t(1), std::string("5s")));
    c.ring = 3;
    c.dis_vibrate = 1;
    // 30000 / 5000 = 6, the item "30s"; in the same way the 7000 above gave 1, the item "5s".
    c.buf = 30000;
    ASSERT_EQ(app->utils()->utils().TAVU_SaveConf(c), 0);
    EXPECT_EQ(values(), std::tuple(false, false, int64_t(3), int64_t(6), std::string("30s")));
    auto r = TAVU_BuildSettingsRoot(*app);
    EXPECT_EQ(r->find<LabelElement>("version")->value,
              "v" + QString::fromStdString(bed->platform().system().app().version));
    // Six tones, indices 0 to 5, which is why the stored 7 fell back to 0.
    EXPECT_EQ(r->find<RadioElement>("ring")->items().size(), 6u);
    // A sign-in by camera id greys the password rows.
    app->byId = true;
    EXPECT_EQ(
        describe(*TAVU_BuildSettingsRoot(*app)),
        "IPCSettingsViewController | switch:audio switch:vibrate radio:ring | radio:buf | ~root: ~root: | "
        "label:version | button:clear");
}

TEST_F(Forms, InfoFormShowsTheCachedLogoAndTheIdForAMissingNick) {
    MDevice dev;
    dev.serialNumber = "demo09";
    dev.logo = "http://logo.example/l.png";
    // The camera has a logo address but no bytes are stored under it yet, so the form has no logo
    // section. The nickname row falls back to the serial number.
    auto r = TAVU_BuildInfoRoot(ui(), dev);
    EXPECT_EQ(r->find<LabelElement>("nick")->value, "demo09");
    EXPECT_EQ(r->section_by_key("img"), nullptr);
    platform::Image img;
    img.width = 12;
    img.height = 8;
    img.rgba.assign(size_t(12 * 8 * 4), 0);
    // Four bytes a pixel: red 200 and alpha 255, with green and blue left at 0, make a plain
    // opaque red picture.
    for (size_t i = 0; i < img.rgba.size(); i += 4) img.rgba[i] = 200, img.rgba[i + 3] = 255;
    const std::string jpeg = platform::encode_jpeg(img, 0.9).value_or("");
    // The logo address itself is the key under which the form looks for the cached bytes.
    bed->platform().defaults().set_bytes(*dev.logo, platform::Bytes(jpeg.begin(), jpeg.end()));
    r = TAVU_BuildInfoRoot(ui(), dev);
    Section *logo = r->section_by_key("img");
    ASSERT_NE(logo, nullptr);
    ASSERT_TRUE(logo->header_view);
    // The header function makes a new widget at each call. No table takes it over here, so the
    // test owns and frees it.
    std::unique_ptr<QWidget> header(logo->header_view());
    const QImage shown = header->grab().toImage();
    // The picture is centred, so the middle pixel belongs to it whatever size the header has. The
    // limits below are loose because JPEG is lossy and 200 and 0 need not come back exactly.
    const QColor mid = shown.pixelColor(shown.width() / 2, shown.height() / 2);
    EXPECT_GT(mid.red(), 150);
    EXPECT_LT(mid.green(), 60);
    // Bytes that make no picture give no header.
    bed->platform().defaults().set_bytes(*dev.logo, platform::Bytes{1, 2, 3});
    EXPECT_EQ(TAVU_BuildInfoRoot(ui(), dev)->section_by_key("img"), nullptr);
}

TEST_F(Forms, MenuRowsFollowTheCameraAndTheSession) {
    // Lists the page classes of the visible rows in menu order. Without a camera the form has no
    // sections, so the early return keeps front() from being called on an empty list.
    auto shownRows = [&] {
        std::vector<std::string> out;
        auto r = TAVU_BuildConfigRoot(*app);
        if (r->sections().empty()) return out;
        for (const auto &e : r->sections().front()->elements())
            if (!e->hidden) out.push_back(static_cast<RootElement *>(e.get())->controller_name);
        return out;
    };
    // The session names a camera that is not in the device list yet, which is the case without
    // sections.
    app->curr_snDev = "cam1";
    EXPECT_TRUE(shownRows().empty()) << "no camera: no rows";
    MDevicePtr dev = app->addCamera("cam1", std::string("offline"), std::string("13.10.01.00.00"));
    app->agent()->setAlertIndependent(1);
    // An offline camera keeps just these three of the sixteen rows.
    EXPECT_EQ(shownRows(),
              (std::vector<std::string>{"IPCInfoViewController", "IPCAlertIndependentViewController",
                                        "IPCDelDeviceViewController"}));
    // Changes the camera object already in the device list, so the next build sees the new status
    // without adding it again.
    dev->setStatus(std::string("Online"));
    app->disable.disableSettingsPassword = true;
    const auto rows = shownRows();
    // Three of the sixteen rows stay hidden while the camera is online; the password row, switched
    // off above, and the stream row are two of them.
    EXPECT_EQ(rows.size(), 13u);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), "IPCPasswordViewController"), 0);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), "IPCStreamViewController"), 0);
    // The system row carries the badge of the camera's update flag.
    dev->needUpdate = true;
    auto r = TAVU_BuildConfigRoot(*app);
    // The row constants index all elements, hidden ones included, so they stay valid whichever
    // rows are hidden. They must not be used on the filtered list of shownRows.
    EXPECT_TRUE(r->sections().front()->elements()[kRowSystem]->needBadge());
    EXPECT_FALSE(r->sections().front()->elements()[kRowInfo]->needBadge());
}

}  // namespace
}  // namespace ipc::testing
