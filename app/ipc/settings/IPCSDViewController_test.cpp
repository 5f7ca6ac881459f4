// The storage card page against the stand-in's card: the states and their buttons, the switch, a
// confirmed format with the restart offer, the pause before the success toast, and cancels.
#include "app/ipc/settings/IPCSDViewController.h"

#include "app/ipc/settings/settings_testing.h"

namespace ipc::testing {
namespace {

using namespace platform::ui;

struct IPCSDViewControllerTest : SettingsFixture {
    const std::string front = cloud_stub::demo_sn("Front door");

    void setDisk(const std::string &path, const std::string &value) {
        auto cam = svc->camera(front);
        ASSERT_TRUE(cam && cam->set_setting("disk", path, value)) << path;
        svc->add_camera(*cam);
    }
    std::string disk(const std::string &path) {
        return svc->camera(front)->setting("disk", path).value_or("?");
    }
    std::shared_ptr<IPCSDViewController> open() {
        auto page = openPage<IPCSDViewController>(TAVU_BuildSDRoot(*ui), front);
        EXPECT_TRUE(page && pumpUntil([&] { return !page->loading(); }));
        return page;
    }
    template <class T = Element>
    T *el(IPCSDViewController &page, const char *key) {
        return page.root().find<T>(key);
    }
    bool shown(IPCSDViewController &page, const char *key) {
        Element *e = page.root().element_by_key(key);
        return e && !e->hidden && !e->section()->hidden;
    }
    std::vector<std::string> buttons(IPCSDViewController &page) {
        std::vector<std::string> out;
        for (const char *b : {"mount", "format", "unmount", "repair"})
            if (shown(page, b)) out.push_back(b);
        return out;
    }
};

TEST_F(IPCSDViewControllerTest, StatesShowTheirTextsAndButtons) {
    signIn();
    struct Case {
        const char *stat;
        const char *status;  // key of the status text; "" the row's earlier value (none)
        std::vector<std::string> buttons;
        bool card;
    } cases[] = {
        {"mount", "mcs_mounted", {"format", "unmount", "repair"}, true},
        {"umount", "mcs_unmounted", {"mount"}, true},
        {"ro", "mcs_readonly", {"format", "repair"}, true},
        {"EMPTY", "mcs_no_sdcard", {}, false},
        {"emptyx", "", {}, true},
    };
    for (const Case &c : cases) {
        setDisk("stat", c.stat);
        auto page = open();
        EXPECT_EQ(el<LabelElement>(*page, "sd_status")->value.toStdString(), *c.status ? text(c.status) : "")
            << c.stat;
        EXPECT_EQ(buttons(*page), c.buttons) << c.stat;
        EXPECT_EQ(shown(*page, "boo_enable"), c.card) << c.stat;
        EXPECT_EQ(shown(*page, "btn"), c.card) << c.stat;
        EXPECT_EQ(shown(*page, "sd_capacity"), c.card) << c.stat;
        if (c.card) {
            EXPECT_EQ(el<LabelElement>(*page, "sd_capacity")->value, "30436MB") << c.stat;
            EXPECT_TRUE(shown(*page, "sd_av")) << c.stat;
        }
        EXPECT_EQ(page->alert(), nullptr) << c.stat;
    }
    // No disk at all reads as no card.
    auto page = open();
    const std::string t = "{type:\"ccm_disk_get_ack\",data:{ret:{code:\"\"},disks:[]}}";
    page->onSetInfo(std::make_shared<MJsonMsg>(json_decode(t.size(), t.data())));
    EXPECT_EQ(el<LabelElement>(*page, "sd_status")->value.toStdString(), text("mcs_no_sdcard"));
    EXPECT_FALSE(shown(*page, "btn"));
}

// A disabled card shows only the switch and "btn"; switched on, the state rows come back without
// buttons; confirming sends the switch's value, cancelling nothing.
TEST_F(IPCSDViewControllerTest, DisabledCardAndTheEnableSwitch) {
    signIn();
    setDisk("enable", "0");
    auto page = open();
    EXPECT_FALSE(el<BooleanElement>(*page, "boo_enable")->value);
    for (const char *k : {"sd_status", "sd_capacity", "sd_usage"}) EXPECT_FALSE(shown(*page, k)) << k;
    EXPECT_TRUE(shown(*page, "boo_enable"));
    EXPECT_TRUE(shown(*page, "btn"));
    page->tap(*el(*page, "boo_enable"));
    EXPECT_TRUE(shown(*page, "sd_status"));
    EXPECT_TRUE(buttons(*page).empty());

    page->tap(*el(*page, "btn"));
    ASSERT_TRUE(page->alert() && page->alert()->visible());
    EXPECT_EQ(page->alert()->tag(), 1);
    EXPECT_EQ(page->alert()->message().toStdString(), text("mcs_to_determine_the") + text("mcs_enabled"));
    page->alert()->press(0);
    flush();
    EXPECT_TRUE(sent("ccm_disk_ctl").empty()) << "cancel sends nothing";
    EXPECT_FALSE(page->loading());

    page->tap(*el(*page, "btn"));
    page->alert()->press(1);
    EXPECT_TRUE(page->loading());
    ASSERT_TRUE(pumpUntil([&] { return svc->verdicts("ccm_disk_ctl").size() == 1; }));
    EXPECT_EQ(sent("ccm_disk_ctl").back().get("conf_enable"), "1");
    EXPECT_EQ(disk("enable"), "1");
}

// Format: confirmed, the reply, 1 s later the success toast and a fresh load that shows the card
// formatting with the restart offer; "mcs_reboot" restarts the camera, which ends the format.
TEST_F(IPCSDViewControllerTest, FormatThenRestart) {
    signIn();
    auto page = open();
    page->tap(*el(*page, "format"));
    ASSERT_TRUE(page->alert());
    EXPECT_EQ(page->alert()->tag(), 1111);
    EXPECT_EQ(page->alert()->message().toStdString(), text("mcs_format_prompt"));
    const uint64_t threads = p->system_threads().detached_started();
    page->alert()->press(1);
    ASSERT_TRUE(pumpUntil([&] { return svc->verdicts("ccm_disk_ctl").size() == 1; }));
    EXPECT_EQ(sent("ccm_disk_ctl").back().get("type"), "format");
    EXPECT_EQ(disk("stat"), "formating");
    // The reply reaches the page (its worker ends once it was handed over); the toast waits a
    // second on the loop's clock.
    ASSERT_TRUE(pumpUntil([&] { return p->system_threads().live_detached_since(threads) == 0; }));
    EXPECT_TRUE(page->loading());
    EXPECT_TRUE(toasts().empty());
    const size_t gets = sent("ccm_disk_get").size();
    advance(990);
    EXPECT_TRUE(toasts().empty());
    EXPECT_EQ(sent("ccm_disk_get").size(), gets);
    advance(10);
    EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_set_successfully")});
    ASSERT_TRUE(pumpUntil([&] { return !page->loading(); }));
    EXPECT_EQ(sent("ccm_disk_get").size(), gets + 1);
    EXPECT_EQ(el<LabelElement>(*page, "sd_status")->value.toStdString(), text("mcs_formating"));
    EXPECT_TRUE(buttons(*page).empty());
    EXPECT_FALSE(shown(*page, "sd_capacity"));
    ASSERT_TRUE(page->alert() && page->alert()->visible());
    EXPECT_EQ(page->alert()->tag(), IPCSDViewController::kRestartTag);
    EXPECT_EQ(page->alert()->title().toStdString(), text("mcs_formating"));
    EXPECT_EQ(page->alert()->button_title(1).toStdString(), text("mcs_reboot"));
    page->alert()->press(1);
    ASSERT_TRUE(pumpUntil([&] { return !page->loading(); }));
    EXPECT_EQ(sent("ccm_reboot").size(), 1u);
    ASSERT_TRUE(page->alert());
    EXPECT_EQ(page->alert()->title().toStdString(), text("mcs_restarting"));
    EXPECT_EQ(page->alert()->message().toStdString(), text("mcs_visit_again_later"));
    EXPECT_EQ(disk("stat"), "mount");
    EXPECT_EQ(svc->camera(front)->setting("system", "reboots"), "1");
    page->alert()->press(0);

    // An operation the camera refuses: the failure toast, no reload.
    svc->fail_next("ccm_disk_ctl", 1, "ccm.disk.busy");
    page = open();
    const size_t loads = sent("ccm_disk_get").size();
    page->tap(*el(*page, "repair"));
    EXPECT_EQ(page->alert()->tag(), 4444);
    page->alert()->press(1);
    ASSERT_TRUE(pumpUntil([&] { return !page->loading(); }));
    EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_failed_to_set_the")});
    advance(1500);
    EXPECT_EQ(sent("ccm_disk_get").size(), loads);
}

}  // namespace
}  // namespace ipc::testing
