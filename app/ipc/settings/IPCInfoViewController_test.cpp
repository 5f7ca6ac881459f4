#include "app/ipc/settings/IPCInfoViewController.h"

#include "app/ipc/settings/settings_testing.h"

namespace ipc::testing {
namespace {

using platform::ui::LabelElement;

struct IPCInfoViewControllerTest : SettingsFixture {
    std::shared_ptr<IPCInfoViewController> open(const std::string &sn) {
        MDevicePtr dev = app->agent()->devList().getDevice(sn);
        // Records a failure without stopping the test; the null page returned below is for the
        // caller to check.
        EXPECT_NE(dev, nullptr) << sn;
        return dev ? openPage<IPCInfoViewController>(TAVU_BuildInfoRoot(*ui, *dev), sn) : nullptr;
    }
    std::string value(IPCInfoViewController &p, const char *key) {
        auto *l = p.root().find<LabelElement>(key);
        // "(none)" tells a missing row from a row whose value is empty.
        return l ? l->value.toStdString() : "(none)";
    }
    bool sensorShown(IPCInfoViewController &p) { return !p.root().find<LabelElement>("sensor")->hidden; }
    bool loaded(IPCInfoViewController &p) {
        return pumpUntil([&] { return !p.loading(); });
    }
};

TEST_F(IPCInfoViewControllerTest, AnOfflineCameraShowsTheListsValuesWithoutARequest) {
    signIn();
    const std::string garage = cloud_stub::demo_sn("Garage");
    const size_t before = sent("ccm_dev_info_get").size();
    auto page = open(garage);
    ASSERT_TRUE(page);
    EXPECT_FALSE(page->loading());
    EXPECT_EQ(page->active(), 0);
    // 500 ms is longer than the page's 300 ms toast delay, so a wrongly started load would have
    // shown its toast by now.
    advance(500);
    EXPECT_EQ(sent("ccm_dev_info_get").size(), before);
    EXPECT_TRUE(toasts().empty());
    EXPECT_EQ(value(*page, "nick"), "Garage");
    EXPECT_EQ(value(*page, "version"), cloud_stub::kDemoFirmware);
}

TEST_F(IPCInfoViewControllerTest, TheCameraAnswerInTheUsersLanguageWithTheSensorState) {
    auto &tw = addCamera("info01", "13.10.01.00.00");
    tw.model = "Cube";
    tw.mfc = "Maker";
    // Two translations beside the plain name "Maker": the cases below expect a translation when
    // the language matches and the plain name otherwise.
    tw.settings["info"] = "{sensor:\"fail\",mfc:{tw:\"Maker TW\",zh:\"Maker ZH\"}}";
    auto &caps = addCamera("info02", "13.10.01.00.00");
    // The upper-case state checks that the fault word is matched by case, and the empty "mfc"
    // leaves only the camera's plain maker name.
    caps.settings["info"] = "{sensor:\"FAIL\",mfc:{}}";
    signIn();
    struct Case {
        std::vector<std::string> langs;
        const char *sn, *mfc;
        bool sensor;
    };
    const Case cases[] = {
        {{"zh-Hant"}, "info01", "Maker TW", true},
        {{"zh-Hans"}, "info01", "Maker ZH", true},
        {{"en-GB"}, "info01", "Maker", true},
        {{"e"}, "info01", "Maker", true},   // too short for a language: the plain name
        {{"en"}, "info02", "stub", false},  // "FAIL" is no fault
    };
    for (const Case &c : cases) {
        // Set before the page opens, because setInfoDone reads the languages when the reply
        // arrives.
        p->fixed_system().set_preferred_languages(c.langs);
        const size_t asked = sent("ccm_dev_info_get").size();
        auto page = open(c.sn);
        ASSERT_TRUE(page);
        ASSERT_TRUE(loaded(*page));
        EXPECT_EQ(sent("ccm_dev_info_get").size(), asked + 1);
        EXPECT_EQ(value(*page, "mfc"), c.mfc) << c.langs.front();
        EXPECT_EQ(sensorShown(*page), c.sensor) << c.sn;
        // Without a fault the row is both hidden and empty, so a value left behind in a hidden row
        // would fail here.
        EXPECT_EQ(value(*page, "sensor"), c.sensor ? text("mcs_fault") : "");
    }
    auto page = open("info01");
    ASSERT_TRUE(loaded(*page));
    EXPECT_EQ(value(*page, "model"), "Cube");
    EXPECT_EQ(value(*page, "nick"), "nick info01");
    // Both cameras name a maker, so none of the six openings (five cases and the one above) needed
    // the second request.
    EXPECT_TRUE(sent("ccms_get_ipc_config_req").empty());
    shot("settings_info_sensor_fault");
}

TEST_F(IPCInfoViewControllerTest, OlderFirmwareWithoutMakerAsksTheOlderRequestAndKeepsItsLogo) {
    // The two cameras differ only in the last digit of the firmware where it matters:
    // 13.09.04.00.00 still gets the older request, 13.09.04.00.01 does not. Both have an empty
    // maker.
    auto &old = addCamera("info03", "13.09.04.00.00");
    old.mfc = "";
    // The quotes check that a model name with special characters comes through the reply
    // unchanged.
    old.model = "Old \"Cube\"";
    auto &newer = addCamera("info04", "13.09.04.00.01");
    newer.mfc = "";
    // The old camera's logo: served by the stand-in, in the camera's colour.
    platform::Image img;
    img.width = 40;
    img.height = 20;
    // 40 x 20 pixels of 4 bytes make 3200 bytes. The loop steps one pixel at a time and sets its
    // second byte to 200 and its fourth to 255.
    img.rgba.assign(size_t(40 * 20 * 4), 0);
    for (size_t i = 0; i < img.rgba.size(); i += 4) img.rgba[i + 1] = 200, img.rgba[i + 3] = 255;  // green
    svc->set_resource("old.png", platform::encode_jpeg(img, 0.9).value_or(""));
    const std::string logo = svc->resource_url("old.png");
    extraCameras[0].logo = logo;
    signIn();
    // The device list cached the logo already; forget it, so that the page finds none.
    ASSERT_TRUE(pumpUntil([&] { return app->agent()->logosLoading().empty(); }));
    p->defaults().remove(logo);

    auto page = open("info03");
    ASSERT_TRUE(page);
    // The form was built while the defaults held no logo, so it has no section for one.
    EXPECT_EQ(page->root().section_by_key("img"), nullptr);
    ASSERT_TRUE(loaded(*page));
    ASSERT_EQ(sent("ccms_get_ipc_config_req").size(), 1u);
    EXPECT_EQ(value(*page, "model"), "Old \"Cube\"");
    EXPECT_EQ(value(*page, "mfc"), "");
    // An empty maker in the second answer is a valid result and not a failed load.
    EXPECT_TRUE(toasts().empty());
    // The counter rises when a download starts, so it can be read at once. The stored bytes come
    // from another thread and have to be waited for.
    EXPECT_EQ(page->logoDownloads(), 1);
    ASSERT_TRUE(pumpUntil([&] { return p->defaults().get_bytes(logo).has_value(); }));
    // Shown the next time the page opens.
    page = open("info03");
    ASSERT_TRUE(loaded(*page));
    ASSERT_NE(page->root().section_by_key("img"), nullptr);
    QWidget *header = nullptr;
    for (QWidget *w : page->view()->findChildren<QWidget *>())
        if (w->objectName() == "logo") header = w;
    ASSERT_NE(header, nullptr);
    const QImage shown = header->grab().toImage();
    // The middle pixel is compared with wide limits, since JPEG is lossy and the header may scale
    // the picture: the source has green 200 and red 0.
    const QColor mid = shown.pixelColor(shown.width() / 2, shown.height() / 2);
    EXPECT_GT(mid.green(), 150);
    EXPECT_LT(mid.red(), 60);
    EXPECT_EQ(page->logoDownloads(), 0) << "a cached logo is not fetched again";

    // One digit later: no older request; a sign-in by camera id does not ask it either.
    const size_t asked = sent("ccms_get_ipc_config_req").size();
    page = open("info04");
    ASSERT_TRUE(loaded(*page));
    EXPECT_EQ(sent("ccms_get_ipc_config_req").size(), asked);
    // The same camera did get the older request above, so only the kind of sign-in can make the
    // difference.
    app->directConnectedDevID = "info03";
    page = open("info03");
    ASSERT_TRUE(loaded(*page));
    EXPECT_EQ(sent("ccms_get_ipc_config_req").size(), asked);
}

TEST_F(IPCInfoViewControllerTest, AFailedLoadShowsItsToastAThirdOfASecondLater) {
    signIn();
    // Only the next request fails; the camera itself is online, otherwise the page would not ask
    // at all.
    svc->fail_next("ccm_dev_info_get", 1, "ccm.dev.offline");
    auto page = open(cloud_stub::demo_sn("Front door"));
    ASSERT_TRUE(loaded(*page));
    EXPECT_TRUE(toasts().empty());
    // 290 ms and then 20 ms more lie on both sides of the 300 ms delay, which shows that the toast
    // is neither early nor missing.
    advance(290);
    EXPECT_TRUE(toasts().empty());
    advance(20);
    EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_access_server_failed")});
    EXPECT_EQ(value(*page, "model"), cloud_stub::kDemoModel) << "the list's values stay";
}

}  // namespace
}  // namespace ipc::testing
