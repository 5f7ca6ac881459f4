// The app settings page in the device list's window: saving the choices on "mcs_done", the push
// registration by server type, previewing tones, clearing the picture caches.
#include "app/ipc/settings/IPCSettingsViewController.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/ipc/settings/settings_testing.h"

namespace ipc::testing {
namespace {

using namespace platform::ui;
namespace fs = std::filesystem;

struct IPCSettingsViewControllerTest : SettingsFixture {
    // The page as the list's menu row "mcs_settings" opens it.
    IPCSettingsViewController *open() {
        list()->onVideoSizeBtn();
        const auto &rows = list()->settingOptions();
        const auto row = std::find(rows.begin(), rows.end(), text("mcs_settings"));
        if (!list()->curVideoSizePopView() || row == rows.end()) return nullptr;
        list()->curVideoSizePopView()->pick(int(row - rows.begin()));
        advance(600);
        if (!list()->extraWindow()) return nullptr;
        auto *nav = dynamic_cast<NavigationController *>(list()->extraWindow()->root());
        return nav ? dynamic_cast<IPCSettingsViewController *>(nav->top()) : nullptr;
    }
    // Chooses item `index` of a radio row as a user does: its list page, the item, which the list
    // marks while it stays open, then Back.
    void choose(IPCSettingsViewController &page, const char *key, int index) {
        auto *radio = page.root().find<RadioElement>(key);
        page.tap(*radio);
        advance(600);
        NavigationController *nav = page.navigation_controller();
        auto *list = dynamic_cast<FormViewController *>(nav->top());
        ASSERT_NE(list, nullptr);
        ASSERT_NE(list, &page);
        const auto &rows = radio->item_section()->elements();
        list->tap(*rows[size_t(index)]);
        advance(600);
        ASSERT_EQ(nav->top(), list) << "the list went back by itself";
        for (size_t i = 0; i < rows.size(); ++i)
            EXPECT_EQ(list->cell_for(*rows[i])->accessory() == TableCell::Accessory::checkmark,
                      i == size_t(index))
                << "row " << i;
        tap(nav->bar()->left_button());
        advance(600);
        ASSERT_EQ(nav->top(), &page);
        EXPECT_EQ(page.cell_for(*radio)->detail_label()->text(), radio->items()[size_t(index)]);
    }
    std::vector<RecordingSounds::Event> soundEvents() const { return doubles.sounds->events(); }
};

TEST_F(IPCSettingsViewControllerTest, DoneSavesTheChoicesKeepsTheOtherFieldsAndClosesTheWindow) {
    signIn();
    app->utils()->utils().TAVU_UpdateConf([](TavuiConf &c) { c.profile_id = 4; });
    auto *page = open();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(ui->key_window(), list()->extraWindow());
    Button *done = page->navigation_controller()->bar()->left_button();
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->title(), ui->qtext("mcs_done"));
    shot("settings_app");
    choose(*page, "buf", 6);
    EXPECT_EQ(page->root().find<RadioElement>("buf")->selected_text(), "30s");
    page->tap(*page->root().element_by_key("audio"));  // sound off
    EXPECT_FALSE(page->root().find<BooleanElement>("audio")->value);
    const unsigned before = p->headless_ui().push_kinds();
    done = page->navigation_controller()->bar()->left_button();  // the bar was built again meanwhile
    ASSERT_NE(done, nullptr);
    tap(done);
    std::optional<TavuiConf> conf = app->utils()->utils().TAVU_LoadConf();
    ASSERT_TRUE(conf);
    EXPECT_EQ(conf->buf, 30000u);
    EXPECT_EQ(conf->dis_audio, 1u);
    EXPECT_EQ(conf->dis_vibrate, 0u);
    EXPECT_EQ(conf->profile_id, 4u) << "other fields are kept";
    EXPECT_EQ(conf->user, cloud_stub::kDemoUser);
    struct stat st {};
    ASSERT_EQ(::stat(app->utils()->utils().confPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The demo server's type "MS": registered again, without sound.
    EXPECT_EQ(p->headless_ui().push_kinds(), unsigned(platform::push_badge | platform::push_alert));
    EXPECT_NE(before, p->headless_ui().push_kinds());
    EXPECT_EQ(list()->extraWindow(), nullptr);
    EXPECT_EQ(ui->key_window(), app->window());

    // Sound on again: types 7.
    page = open();
    ASSERT_FALSE(page->root().find<BooleanElement>("audio")->value) << "the stored choice shows";
    page->tap(*page->root().element_by_key("audio"));
    page->onDone();
    EXPECT_EQ(p->headless_ui().push_kinds(),
              unsigned(platform::push_badge | platform::push_sound | platform::push_alert));
    EXPECT_EQ(app->utils()->utils().TAVU_LoadConf()->dis_audio, 0u);
}

struct OtherServerSettings : IPCSettingsViewControllerTest {};

TEST_F(OtherServerSettings, OnlyAnMsServerIsRegisteredAgainInAnyCase) {
    cloud_stub::DeviceFacts f;
    f.type = "ms";
    svc->set_device(f);
    signIn();
    auto pushes = [&] {
        size_t n = 0;
        for (auto &e : p->headless_ui().events()) n += e.kind == platform::HeadlessUi::Event::push;
        return n;
    };
    size_t n = pushes();
    open()->onDone();
    EXPECT_EQ(pushes(), n + 1);
    EXPECT_EQ(p->headless_ui().push_kinds(),
              unsigned(platform::push_badge | platform::push_sound | platform::push_alert));
    f.type = "XMS";
    svc->set_device(f);
    list()->onBackBtn();
    advance(600);
    ASSERT_EQ(top(), login());
    login()->txtPassword()->setText(cloud_stub::kDemoPassword);
    tap(login()->btnLogin());
    ASSERT_TRUE(settleUntil([&] { return list() && list()->gridView()->cells().size() == 5; }));
    n = pushes();
    open()->onDone();
    EXPECT_EQ(pushes(), n);
}

TEST_F(IPCSettingsViewControllerTest, ChoosingATonePlaysItAndTheNextOneDisposesOfIt) {
    signIn();
    auto *page = open();
    ASSERT_NE(page, nullptr);
    choose(*page, "ring", 3);
    auto ev = soundEvents();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].kind, RecordingSounds::Event::created);
    EXPECT_EQ(fs::path(ev[0].path).filename(), "msg3.mp3");
    EXPECT_EQ(ev[1].kind, RecordingSounds::Event::played);
    const uint32_t first = ev[0].id;
    EXPECT_EQ(page->msgSoundID(), first);
    choose(*page, "ring", 4);
    ev = soundEvents();
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(ev[2].kind, RecordingSounds::Event::disposed);
    EXPECT_EQ(ev[2].id, first);
    EXPECT_EQ(ev[3].kind, RecordingSounds::Event::created);
    EXPECT_EQ(fs::path(ev[3].path).filename(), "msg4.mp3");
    EXPECT_EQ(ev[4].kind, RecordingSounds::Event::played);
    // Leaving disposes of the last one and stores the tone.
    page->onDone();
    EXPECT_EQ(soundEvents().back().kind, RecordingSounds::Event::disposed);
    EXPECT_EQ(app->utils()->utils().TAVU_LoadConf()->ring, 4u);
    // Every tone of the list is in the bundle.
    for (int i = 0; i <= 5; ++i) EXPECT_TRUE(p->paths().resource_path("msg" + std::to_string(i), "mp3")) << i;
}

TEST_F(IPCSettingsViewControllerTest, ClearingEmptiesBothFoldersAndFollowsNoLink) {
    signIn();
    // The list fetches the pictures of its online cameras on worker threads and stores them in the
    // picture folder: those downloads end before the folders are filled and cleared here, or a
    // picture stored after the clearing would be taken for one the clearing left.
    ASSERT_TRUE(pumpUntil([&] {
        platform::OperationQueue &q = app->agent()->operation();
        return q.queued() == 0 && q.running() == 0;
    }));
    const std::string tmp = p->paths().tmp();
    const std::string photos = p->paths().document_path(TAVUAgent::kThumbnailFolder);
    const std::string outside = p->paths().home() + "/outside";
    fs::create_directories(tmp + "/demo01/sub");
    fs::create_directories(photos);
    fs::create_directories(outside);
    std::ofstream(tmp + "/demo01/sub/a.jpg") << "a";
    std::ofstream(tmp + "/x.txt") << "x";
    std::ofstream(photos + "/demo01.jpg") << "p";
    std::ofstream(outside + "/keep.txt") << "keep";
    fs::create_directory_symlink(outside, tmp + "/link");
    fs::create_directory_symlink(outside, photos + "/link2");
    fs::create_symlink(outside + "/keep.txt", tmp + "/filelink");
    // In a sign-in by camera id the first-use guide's "do not remind me" for that camera is forgotten.
    list()->isLoginByDevID = true;
    list()->idLoginID = "demo01";
    p->defaults().set_bool("demo01", true);
    auto *page = open();
    ASSERT_NE(page, nullptr);
    page->tap(*page->root().element_by_key("clear"));
    EXPECT_FALSE(page->loading());
    EXPECT_FALSE(p->defaults().get_bool("demo01"));
    EXPECT_TRUE(fs::is_empty(tmp));
    EXPECT_TRUE(fs::is_empty(photos));
    EXPECT_TRUE(fs::exists(outside + "/keep.txt")) << "a link's target stays";
    EXPECT_TRUE(toasts().empty());
    // A picture folder that is itself a link is left alone.
    fs::remove_all(photos);
    fs::create_directory_symlink(outside, photos);
    EXPECT_EQ(clearFolder(photos), 0u);
    EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
}

}  // namespace
}  // namespace ipc::testing
