/*
 * Shows the settings menu and opens its pages according to the controllers around it: in the
 * detail column of a split view, on the navigation stack, or presented on their own. The back
 * button built in set_up_table leaves the settings as a whole through backToMain.
 */
#include "app/ipc/settings/IPCConfigViewController.h"

#include "platform/ui/services.h"

namespace ipc {

using namespace platform::ui;

IPCConfigViewController::IPCConfigViewController(SettingsApp &app, std::shared_ptr<RootElement> root)
    : SettingsPage(app, std::move(root), "IPCConfigViewController") {}

void IPCConfigViewController::set_up_table(TableView &table) {
    // The menu sends nothing: the package's set-up, no bounce.
    FormViewController::set_up_table(table);
    table.set_bounces(false);
    // The back button: "mcs_back" beside the arrow picture.
    auto item = std::make_shared<BarButtonItem>();
    item->title = ui().qtext("mcs_back");
    item->image = ui().image_named("left-arrow.png");
    std::weak_ptr<ViewController> weak = weak_from_this();
    item->action = [weak] {
        // The locked pointer keeps the page alive while backToMain dismisses it and then still
        // reads app().
        if (auto me = std::dynamic_pointer_cast<IPCConfigViewController>(weak.lock())) me->backToMain();
    };
    navigation_item().left = item;
}

void IPCConfigViewController::view_will_appear(bool animated) {
    SettingsPage::view_will_appear(animated);
    if (NavigationController *nav = navigation_controller()) {
        nav->bar()->set_background_image(ui().image_named("navbar_bg.png"));
        nav->update_bar();
    }
}

bool IPCConfigViewController::should_autorotate_to(Orientation o) const {
    return ui().is_tablet() || o != Orientation::portrait_upside_down;
}

void IPCConfigViewController::open_element(std::shared_ptr<RootElement> sub) {
    std::shared_ptr<ViewController> page = make_page(sub);
    SplitViewController *split = split_view_controller();
    // Without a second column there is no detail side to fill, so the page covers the menu.
    if (!split || split->view_controllers().size() < 2) {
        if (NavigationController *nav = navigation_controller())
            nav->push(page, true);
        else
            present(std::make_shared<NavigationController>(ui(), page), true);
        return;
    }
    // A page of the menu's own root starts a fresh stack in the detail column, dropping what was
    // open there; another root is pushed on top of that stack.
    if (root().contains(sub.get())) {
        split->set_view_controllers(
            {split->view_controllers().front(), std::make_shared<NavigationController>(ui(), page)});
        return;
    }
    if (auto *detail = dynamic_cast<NavigationController *>(split->view_controllers()[1].get()))
        detail->push(page, true);
}

void IPCConfigViewController::backToMain() {
    ViewController *outer = this;
    while (outer->parent()) outer = outer->parent();
    // Dismissing the outermost controller closes the containers around the menu too.
    outer->dismiss(true);
    // An unset urlMethod does not equal "pv", so both values must be present before the target is
    // opened.
    if (app().urlMethod == std::optional<std::string>("pv") && app().fromTarget)
        ui().services().urls->open(*app().fromTarget);
}

Button *IPCConfigViewController::backButton() {
    NavigationController *nav = navigation_controller();
    // The bar shows the button of the top page, so there is none to return while another page
    // covers the menu.
    return nav && nav->top() == this ? nav->bar()->left_button() : nullptr;
}

}  // namespace ipc
