/*
 * Edits the app's own settings in a form and writes them to the stored configuration only when the
 * user leaves through the left bar button. Until then the choices live in the form's elements,
 * which onDone reads by key. The one preview sound is shared state: previewTone, onDone and the
 * destructor release it through disposeSound. Clearing the caches works at once and does not wait
 * for onDone.
 */
#include "app/ipc/settings/IPCSettingsViewController.h"

#include <strings.h>

#include <filesystem>
#include <system_error>

#include "app/ipc/settings/IPCSettingsPasswordViewController.h"
#include "mcore/printf_ex.h"
#include "platform/ui/services.h"

PRINTF_EX_MODULE("app.ipc.settings.IPCSettingsViewController")

namespace ipc {

using namespace platform::ui;
namespace fs = std::filesystem;

// symlink_status looks at the path itself, so a link to a folder fails the is_directory test and
// nothing is touched. The count covers failed removals only; a folder that is missing gives 0.
size_t clearFolder(const std::string &folder) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(folder, ec);
    if (ec || !fs::is_directory(st)) return 0;
    size_t failed = 0;
    // The entries are listed before the first removal, because whether a directory iterator
    // notices changes made during the walk is unspecified.
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    for (const fs::path &e : entries) {
        std::error_code rm;
        // remove_all takes a link itself, never what it points at.
        fs::remove_all(e, rm);
        if (rm) {
            ++failed;
            MLOG_T(2, "warn: clearFolder(%s) could not remove an entry: %s. %s:%d\n", folder.c_str(),
                   rm.message().c_str(), MLOG_AT);
        }
    }
    return failed;
}

IPCSettingsViewController::IPCSettingsViewController(SettingsApp &app, std::shared_ptr<RootElement> root)
    : SettingsPage(app, std::move(root), "IPCSettingsViewController") {}

// The page can go away without onDone, so a preview still held is released here too.
IPCSettingsViewController::~IPCSettingsViewController() {
    disposeSound();
}

void IPCSettingsViewController::set_up_table(TableView &table) {
    utils = app().utils();
    agent = app().agent();
    FormViewController::set_up_table(table);
    table.set_bounces(false);
    // The callbacks hold the page weakly: they live in elements of the form the page itself owns,
    // and a strong pointer would keep both alive for good.
    std::weak_ptr<ViewController> weak = weak_from_this();
    auto me = [weak] { return std::dynamic_pointer_cast<IPCSettingsViewController>(weak.lock()); };
    if (Element *clear = root().element_by_key("clear"))
        clear->on_selected = [me](Element &) {
            if (auto p = me()) p->clearCache();
        };
    if (auto *ring = root().find<RadioElement>("ring"))
        ring->on_changed = [me](RadioElement &r) {
            if (auto p = me()) p->previewTone(r.selected_index);
        };
    auto done = std::make_shared<BarButtonItem>();
    done->title = ui().qtext("mcs_done");
    done->action = [me] {
        if (auto p = me()) p->onDone();
    };
    navigation_item().left = done;
}

void IPCSettingsViewController::view_will_appear(bool animated) {
    SettingsPage::view_will_appear(animated);
    if (NavigationController *nav = navigation_controller()) {
        nav->bar()->set_background_image(ui().image_named("navbar_bg.png"));
        nav->update_bar();
    }
}

bool IPCSettingsViewController::should_autorotate_to(Orientation o) const {
    return ui().is_tablet() || o != Orientation::portrait_upside_down;
}

void IPCSettingsViewController::open_element(std::shared_ptr<RootElement> sub) {
    std::shared_ptr<ViewController> page = make_page(sub);
    if (auto account = std::dynamic_pointer_cast<IPCSettingsPasswordViewController>(page))
        account->listView = listViewController;
    if (NavigationController *nav = navigation_controller())
        nav->push(page, true);
    else
        present(std::make_shared<NavigationController>(ui(), page), true);
}

void IPCSettingsViewController::disposeSound() {
    if (msgSoundID_) ui().services().sounds->dispose(msgSoundID_);
    // Zeroing the id makes a second call harmless, as when the destructor follows onDone.
    msgSoundID_ = 0;
}

void IPCSettingsViewController::onDone() {
    disposeSound();
    // A switch that the form lacks counts as on, and a missing list as its first item.
    const bool audio = !root().find<BooleanElement>("audio") || root().find<BooleanElement>("audio")->value;
    const bool vibrate =
        !root().find<BooleanElement>("vibrate") || root().find<BooleanElement>("vibrate")->value;
    auto *buf = root().find<RadioElement>("buf");
    auto *ring = root().find<RadioElement>("ring");
    // A negative index, meaning no choice, becomes 0 before the unsigned casts below could turn it
    // into a huge number.
    const int64_t bufIndex = buf ? std::max<int64_t>(buf->selected_index, 0) : 0;
    const int64_t ringIndex = ring ? std::max<int64_t>(ring->selected_index, 0) : 0;
    if (utils) {
        const Text type = utils->srvType();
        // The comparison ignores case but takes the whole string: "ms" matches, "XMS" does not.
        if (type && strcasecmp(type->c_str(), "MS") == 0)
            ui().platform().ui().register_for_push(
                audio ? (platform::push_badge | platform::push_sound | platform::push_alert)
                      : (platform::push_badge | platform::push_alert));
        // The switches are stored inverted, so sound on gives dis_audio 0. Buffering goes in steps
        // of 5000: item 6 is stored as 30000.
        utils->utils().TAVU_UpdateConf([&](TavuiConf &c) {
            c.dis_audio = audio ? 0 : 1;
            c.dis_vibrate = vibrate ? 0 : 1;
            c.buf = uint32_t(bufIndex * 5000);
            c.ring = uint32_t(ringIndex);
        });
    }
    // Closing comes last, since it takes down the window this page is in; it happens even when
    // there was no utils to save with.
    if (auto list = listViewController.lock()) list->RestoreRootView();
}

void IPCSettingsViewController::previewTone(int64_t tone) {
    disposeSound();
    SoundService &sounds = *ui().services().sounds;
    // Item 3 plays msg3.mp3. If the file is not found or no sound is created, the id stays 0 and
    // the choice is silent.
    if (auto path = ui().platform().paths().resource_path("msg" + std::to_string(tone), "mp3")) {
        msgSoundID_ = sounds.create_sound(*path);
        if (msgSoundID_) sounds.play(msgSoundID_);
    }
}

void IPCSettingsViewController::clearCache() {
    if (auto list = listViewController.lock()) {
        platform::UserDefaults &d = ui().platform().defaults();
        // The flag is stored under the login id itself, and is written only if it was set.
        if (list->loginByDevID() && d.get_bool(list->loginID())) d.set_bool(list->loginID(), false);
    }
    show_loading();
    platform::Paths &paths = ui().platform().paths();
    clearFolder(paths.tmp());
    clearFolder(paths.document_path(TAVUAgent::kThumbnailFolder));
    hide_loading();
}

}  // namespace ipc
