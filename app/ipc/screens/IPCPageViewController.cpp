/*
 * Keeps a segmented control and a two-page view in step beneath a navigation bar. load_view()
 * makes the bar and the container; view_did_load() then fills them, first with the bar's controls
 * through initUI(), then with the page view and the pages made from the storyboard. A chosen
 * segment travels through choseCategory() to the page view. A page change travels back through
 * on_page_changed to didFinishAnimating(), which moves the segment. Both directions rely on the
 * segments and viewControllers_ having the same order.
 */
#include "app/ipc/screens/IPCPageViewController.h"

#include <algorithm>

#include "app/ipc/screens/AppDelegate.h"
#include "app/ipc/screens/IPCAlarmTableViewController.h"
#include "app/ipc/screens/IPCRecordViewController.h"

namespace ipc {

using namespace platform::ui;

namespace {

// The page view without its swipe.
class PageHost final : public PageViewController {
  public:
    explicit PageHost(Ui &ui) : PageViewController(ui) {}

  protected:
    View *load_view() override {
        View *v = PageViewController::load_view();
        // The segmented control turns the pages; a swipe does not.
        v->remove_gestures();
        return v;
    }
};

}  // namespace

IPCPageViewController::IPCPageViewController(Ui &ui, AppDelegate &app)
    : ViewController(ui, "IPCPageViewController"), app_(app) {
    set_title(ui.qtext("mcs_messages"));
    tab_bar_item().title = ui.qtext("mcs_messages");
    tab_bar_item().selected_image = ui.image_named("tab_message_selected.png");
}

IPCPageViewController::~IPCPageViewController() = default;

View *IPCPageViewController::load_view() {
    const QSize s = ui().screen_size();
    auto *v = new View(QRect(QPoint(0, 0), s), nullptr);
    v->set_background(Qt::black);
    navigationBar_ = new NavigationBar(QRect(0, 0, s.width(), kBarHeight), v);
    navigationBar_->set_style(NavigationBar::Style::black);
    set_autoresizing(navigationBar_, flexible_width);
    // The container takes what the bar leaves: on a screen 480 high it starts at y = 44 and is 436
    // high. Only this part grows in height when the screen is resized.
    containView_ = new View(QRect(0, kBarHeight, s.width(), s.height() - kBarHeight), v);
    set_autoresizing(containView_, flexible_width | flexible_height);
    return v;
}

void IPCPageViewController::view_did_load() {
    if (TabBarController *tabs = tab_bar_controller())
        if (View *bar = tabs->tab_bar()) set_alpha(bar, 1.0);
    // The controls come before the page view, so segmented_ is already set when the first page
    // change is reported.
    initUI();
    pages_ = std::make_shared<PageHost>(ui());
    // The callback gets the new index, while didFinishAnimating() expects the previous one and
    // adds 1 itself. With two pages, now = 1 gives (1 + 1) % 2 = 0, which didFinishAnimating()
    // turns back into 1. This holds for exactly two pages; a third would need another way to find
    // the previous one.
    pages_->on_page_changed = [this](size_t now) {
        // The page before a completed transition is the other one of the two.
        didFinishAnimating(viewControllers_.size() > 1 ? (now + 1) % viewControllers_.size() : 0, true);
    };
    Storyboard &sb = app_.mainStoryboard();
    auto alarms =
        std::dynamic_pointer_cast<IPCAlarmTableViewController>(sb.instantiate("IPCAlarmTableViewController"));
    // The message list shares this screen's bar and container. It gets them before set_pages(), so
    // that they are in place by the time the page can be shown.
    if (alarms) {
        alarms->navigationBar = navigationBar_;
        alarms->containView = containView_;
    }
    auto records = sb.instantiate("IPCRecordViewController");
    // The order is fixed: index 0 is the message list and index 1 the record grid. The segment
    // titles in initUI() and the lookups in alarmList() and recordGrid() depend on it.
    viewControllers_ = {alarms, records};
    pages_->set_pages(viewControllers_);
    add_child(pages_);
    View *pv = pages_->view();
    pv->setParent(containView_);
    set_frame(pv, containView_->rect());
    set_autoresizing(pv, flexible_width | flexible_height);
    // Qt hides a widget when its parent changes, so the page view has to be shown again after
    // setParent().
    pv->show();
}

void IPCPageViewController::initUI() {
    segmented_ = new SegmentedControl({ui().qtext("mcs_snapshot"), ui().qtext("mcs_record_2")},
                                      QRect(0, 0, 160, 30), nullptr);
    // The first segment is selected before on_changed is attached, so this setup cannot call
    // choseCategory().
    segmented_->set_selected_index(0);
    segmented_->on_changed = [this](int i) { choseCategory(i); };
    back_ = new Button(QRect(0, 0, 100, 25), nullptr);
    back_->set_title(ui().qtext("mcs_back"));
    back_->set_font(system_font(17));
    back_->set_title_color(Qt::white);
    back_->set_image(ui().image_named("left-arrow.png"));
    back_->set_action([this] { backToMain(); });
    NavigationItem item;
    auto left = std::make_shared<BarButtonItem>();
    left->custom_view = back_;
    left->custom_size = QSize(100, 25);
    item.left = left;
    navigationBar_->push_item(item, false);
    // The segmented control is the item's title view: in the middle of the bar, or right of the
    // back button where the middle would run under it.
    segmented_->setParent(navigationBar_);
    // QRect::right() is the last pixel inside the rectangle, hence the + 1; the 8 is the gap. In a
    // bar 320 wide the middle gives x = 80, but a back button whose last pixel is 99 gives 108,
    // and the larger value wins.
    const int x = std::max((navigationBar_->width() - 160) / 2, back_->geometry().right() + 1 + 8);
    set_frame(segmented_, QRect(x, (kBarHeight - 30) / 2, 160, 30));
    set_autoresizing(segmented_, flexible_left_margin | flexible_right_margin);
    segmented_->show();
}

void IPCPageViewController::begin_appearance(bool appearing, bool animated) {
    ViewController::begin_appearance(appearing, animated);
    if (pages_) pages_->begin_appearance(appearing, animated);
}

void IPCPageViewController::end_appearance(bool appearing, bool animated) {
    ViewController::end_appearance(appearing, animated);
    if (pages_) pages_->end_appearance(appearing, animated);
}

void IPCPageViewController::view_did_unload() {
    navigationBar_ = nullptr;
    containView_ = nullptr;
}

// Gives null until view_did_load() has made the pages, and also when the first page is of another
// class.
IPCAlarmTableViewController *IPCPageViewController::alarmList() const {
    return viewControllers_.empty() ? nullptr
                                    : dynamic_cast<IPCAlarmTableViewController *>(viewControllers_[0].get());
}

IPCRecordViewController *IPCPageViewController::recordGrid() const {
    return viewControllers_.size() < 2 ? nullptr
                                       : dynamic_cast<IPCRecordViewController *>(viewControllers_[1].get());
}

void IPCPageViewController::choseCategory(int selected) {
    if (!pages_ || selected < 0) return;
    pages_->show_page(size_t(selected), false);
}

// Steps from the previous page to the next and wraps at the end: with two pages 0 leads to 1, and
// 1 leads to 2, which becomes 0. The control is set only when it shows another segment, so a
// change that began at the control leaves it alone.
void IPCPageViewController::didFinishAnimating(size_t previousIndex, bool completed) {
    if (!completed || !segmented_) return;
    size_t next = previousIndex + 1;
    if (next >= viewControllers_.size()) next = 0;
    if (segmented_->selected_index() != int(next)) segmented_->set_selected_index(int(next));
}

// Climbs to the outermost parent and dismisses that, because this screen is only a child inside
// the camera's tabs. The calling app is opened only if urlMethod holds exactly "pv" and fromTarget
// is set and not empty; an unset urlMethod compares unequal.
void IPCPageViewController::backToMain() {
    ViewController *top = this;
    while (top->parent()) top = top->parent();
    top->dismiss(true);
    if (app_.urlMethod == std::optional<std::string>("pv") && app_.fromTarget && !app_.fromTarget->empty())
        ui().services().urls->open(*app_.fromTarget);
}

}  // namespace ipc
