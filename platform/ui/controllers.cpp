/*
 * Builds screens out of controllers that each own a view, container controllers that arrange the
 * views of their children, and windows that hold a root controller and whatever is presented over
 * it. A container changes its list of children first, then sends the outgoing and incoming ones
 * begin_appearance, moves the views, and sends end_appearance when the slide ends or at once
 * without animation. Completions hold shared references, so controllers stay alive until their
 * slide is over. Views are created on first use of view() and deleted by their controller, which
 * is why they are taken out of a parent widget before that parent goes. Window keeps layered
 * windows above its other views, and Storyboard creates controllers by scene id and resolves the
 * segues between them.
 */
#include "platform/ui/controllers.h"

#include <QApplication>
#include <QPainter>

#include "mcore/printf_ex.h"
#include "platform/platform.h"
#include "platform/ui/animation.h"

PRINTF_EX_MODULE("app.platform.ui.controllers")

namespace platform::ui {

namespace {

// Shared by present, dismiss, push, pop and page turns, so views that move together in one
// transition end together.
constexpr int kSlideMs = 300;

// Leaves the widget hidden and without a Qt parent, so deleting the former parent no longer
// deletes it. The controller that owns the view still has to delete it.
void detach(QWidget *w) {
    if (!w) return;
    w->hide();
    w->setParent(nullptr);
}

// Reparents only on a real change, since QWidget::setParent() hides the widget. The view ends up
// on top of its siblings, so callers with a bar raise the bar again afterwards. It also makes both
// dimensions flexible; a caller that wants something else sets that after this call.
void place(QWidget *view, QWidget *parent, const QRect &frame) {
    if (view->parentWidget() != parent) view->setParent(parent);
    set_frame(view, frame);
    set_autoresizing(view, flexible_width | flexible_height);
    view->show();
    view->raise();
}

}  // namespace

// ---- NavigationBar

NavigationBar::NavigationBar(const QRect &frame, QWidget *parent) : View(frame, parent) {
    // A provisional frame with 70 free on each side, so a bar 320 wide starts with a label of 180;
    // lay_out() computes the real one. The label has to exist before set_style(), which reads its
    // palette.
    title_ = make_label(this, QRect(70, 0, std::max(0, frame.width() - 140), frame.height()), {}, 17,
                        Qt::black, Qt::AlignCenter, true);
    set_autoresizing(title_, flexible_width);
    set_style(Style::light);
}

void NavigationBar::set_style(Style s) {
    style_ = s;
    set_background(s == Style::black ? QColor(0, 0, 0) : QColor(247, 247, 247));
    QPalette pal = title_->palette();
    pal.setColor(QPalette::WindowText, s == Style::black ? Qt::white : Qt::black);
    title_->setPalette(pal);
    // Buttons take their tint when they are made, so a new style needs new buttons.
    rebuild();
}

// The item is copied and the bar changes at once; the animation flag has no effect here.
void NavigationBar::push_item(const NavigationItem &item, bool) {
    items_.push_back(item);
    rebuild();
}

void NavigationBar::pop_item() {
    if (!items_.empty()) items_.pop_back();
    rebuild();
}

void NavigationBar::set_items(std::vector<NavigationItem> items) {
    items_ = std::move(items);
    rebuild();
}

QString NavigationBar::title_text() const {
    // The whole title, also when the label shows it shortened with an ellipsis.
    return title_full_;
}

// Makes a child of the bar in the current style's tint. For done and cancel, the item's own title
// wins over the built-in word; for action, a drawn icon is used and the title is ignored.
Button *NavigationBar::make_button(const BarButtonItem &item) {
    auto *b = new Button(this);
    QColor tint = style_ == Style::black ? Qt::white : QColor(0, 122, 255);
    b->set_title_color(tint);
    b->set_font(system_font(16));
    switch (item.system) {
        case BarButtonItem::System::done:
            b->set_title(item.title.isEmpty() ? QStringLiteral("Done") : item.title);
            break;
        case BarButtonItem::System::cancel:
            b->set_title(item.title.isEmpty() ? QStringLiteral("Cancel") : item.title);
            break;
        case BarButtonItem::System::action: {
            // The share mark: a box with an arrow out of its top.
            QImage icon(44, 44, QImage::Format_ARGB32_Premultiplied);
            // A new QImage has undefined pixels, so it is cleared before the antialiased strokes
            // are blended into it.
            icon.fill(Qt::transparent);
            QPainter p(&icon);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(QPen(tint, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.drawPolyline(QPolygonF({QPointF(16, 18), QPointF(10, 18), QPointF(10, 40), QPointF(34, 40),
                                      QPointF(34, 18), QPointF(28, 18)}));
            p.drawLine(QPointF(22, 4), QPointF(22, 28));
            p.drawPolyline(QPolygonF({QPointF(15, 11), QPointF(22, 4), QPointF(29, 11)}));
            // Painting is finished before the image is shared with the button.
            p.end();
            b->set_image(icon);
            break;
        }
        case BarButtonItem::System::none:
            b->set_title(item.title);
            if (!item.image.isNull()) b->set_image(item.image);
            break;
    }
    // A copy, because the item may be a local of rebuild(), as the back button's is, and is gone
    // by the time the button is pressed.
    auto action = item.action;
    b->set_action([action] {
        if (action) action();
    });
    return b;
}

// Derives both sides of the bar from the last item, and the back button from the one before it.
// left_ and right_ hold only buttons made here, while left_view_ and right_view_ hold whatever
// occupies the side, custom views included. That split lets the deletes spare custom views and
// still lets lay_out() measure around them.
void NavigationBar::rebuild() {
    delete left_;
    delete right_;
    left_ = right_ = nullptr;
    // These may point at the buttons just deleted, and lay_out() reads their geometry.
    left_view_ = right_view_ = nullptr;
    back_title_.clear();
    if (items_.empty()) {
        title_full_.clear();
        title_->setText({});
        return;
    }
    const NavigationItem &top = items_.back();
    title_full_ = top.title;
    int h = height();
    auto place_item = [&](const BarButtonItem &item, bool left) -> Button * {
        if (item.custom_view) {
            QWidget *cv = item.custom_view;
            // A valid custom_size wins over the widget's current size. A 40 by 30 view on the
            // right of a bar 320 wide and 44 high lands at x 320 - 5 - 40 = 275 and y (44 - 30) /
            // 2 = 7.
            QSize sz = item.custom_size.isValid() ? item.custom_size : cv->size();
            cv->setParent(this);
            cv->setGeometry(left ? 5 : width() - 5 - sz.width(), (h - sz.height()) / 2, sz.width(),
                            sz.height());
            set_autoresizing(cv, left ? flexible_right_margin : flexible_left_margin);
            cv->show();
            (left ? left_view_ : right_view_) = cv;
            return nullptr;
        }
        Button *b = make_button(item);
        set_autoresizing(b, left ? flexible_right_margin : flexible_left_margin);
        b->show();
        (left ? left_view_ : right_view_) = b;
        return b;
    };
    // An explicit left item replaces the back button. Without one, the back button needs a page to
    // go back to and a top item that doesn't hide it.
    if (top.left) {
        left_ = place_item(*top.left, true);
    } else if (items_.size() > 1 && !top.hides_back_button) {
        BarButtonItem back;
        QString prev = items_[items_.size() - 2].title;
        back.title = QStringLiteral("‹ ") + (prev.isEmpty() ? QStringLiteral("Back") : prev);
        // back_ is looked up at the press, so set_back_action() also works after the button was
        // built.
        back.action = [this] {
            if (back_) back_();
        };
        left_ = place_item(back, true);
        // A non-empty back_title_ tells lay_out() that left_ is the back button, whose text it may
        // shorten.
        back_title_ = back.title;
    }
    if (top.right) right_ = place_item(*top.right, false);
    lay_out();
}

// Places the right button first, then the left one, then the title between them. The order
// matters: choosing the back button's text measures the room left by the right side, and the title
// needs both sides settled.
void NavigationBar::lay_out() {
    const int w = width(), h = height(), gap = 8;
    // At least 44 wide. Otherwise it adds the icon, scaled down to the bar's height but never up,
    // 4 of space, the text and 16 of padding: a 60 by 88 icon in a bar 44 high counts 30 + 4, and
    // with a text 50 wide the button becomes 34 + 50 + 16 = 100.
    auto button_width = [h](Button *b) {
        if (b->title().isEmpty()) return 44;
        const QImage &i = b->image();
        const int icon = i.isNull() ? 0 : int(i.width() * std::min(1.0, double(h) / i.height())) + 4;
        return std::max(44, icon + QFontMetrics(b->title_font()).horizontalAdvance(b->title()) + 16);
    };
    auto place = [&](Button *b, bool left) {
        const int bw = button_width(b);
        set_frame(b, QRect(left ? 5 : w - 5 - bw, 0, bw, h));
    };
    const QFontMetrics fm(title_->font());
    const int need = title_full_.isEmpty() ? 0 : fm.horizontalAdvance(title_full_);
    // The free span between the two sides as start and end. QRect::right() is the last column
    // inside, hence the + 1: a left button at 5 with width 44 ends at 48, so the span starts at 48
    // + 1 + 8 = 57. The end is never before the start, so a crowded bar gives width 0 and not a
    // negative one.
    auto room = [&] {
        const int from = left_view_ ? left_view_->geometry().right() + 1 + gap : gap;
        const int to = right_view_ ? right_view_->geometry().left() - gap : w - gap;
        return std::pair{from, std::max(from, to)};
    };
    if (right_) place(right_, false);
    if (left_) {
        if (!back_title_.isEmpty()) {
            // The previous page's title, else "Back", else the mark alone: the first that leaves
            // the title its width.
            for (const QString &t : {back_title_, QStringLiteral("‹ Back"), QStringLiteral("‹")}) {
                left_->set_title(t);
                place(left_, true);
                auto [from, to] = room();
                // If no candidate leaves enough room, the last and shortest one stays in place.
                if (to - from >= need) break;
            }
        } else {
            place(left_, true);
        }
    }
    auto [from, to] = room();
    // The title is centred on the bar if it fits that way, else it takes the whole free span. With
    // w 320 and a span of 113 to 263, half is min(47, 103) = 47; a title needing 90 gets the
    // centred 94, one needing 120 gets all 150 from x 113. A span that misses the middle makes
    // half negative, which fails the test because need is at least 0.
    const int half = std::min(w / 2 - from, to - w / 2);
    QRect at = half * 2 >= need ? QRect(w / 2 - half, 0, half * 2, h) : QRect(from, 0, to - from, h);
    title_->setGeometry(at);
    // Shortened from the full title each time, so the text comes back when the bar grows wider.
    title_->setText(fm.elidedText(title_full_, Qt::ElideRight, at.width()));
}

void NavigationBar::paintEvent(QPaintEvent *e) {
    View::paintEvent(e);
    QPainter p(this);
    if (!bg_.isNull()) p.drawImage(QRectF(rect()), bg_);
    p.setPen(style_ == Style::black ? QColor(40, 40, 40) : QColor(200, 200, 200));
    p.drawLine(0, height() - 1, width(), height() - 1);
}

void NavigationBar::resizeEvent(QResizeEvent *e) {
    View::resizeEvent(e);
    // Positions and the back button's text depend on the width; the buttons themselves don't, so
    // they are kept.
    lay_out();
}

// ---- ViewController

ViewController::ViewController(Ui &ui, std::string class_name)
    : ui_(ui), class_name_(std::move(class_name)) {}

// Other holders may keep the presented controller or a child alive beyond this one. Their pointers
// back to this object are cleared, and their views are taken out, before view_ is deleted, because
// Qt deletes a widget's children along with it.
ViewController::~ViewController() {
    if (presented_) {
        presented_->presenting_ = nullptr;
        if (presented_->view_) detach(presented_->view_);
        presented_.reset();
    }
    for (auto &c : children_) {
        c->parent_ = nullptr;
        if (c->view_) detach(c->view_);
    }
    children_.clear();
    if (view_) delete view_.data();
}

// A blank white view of the screen's size without a parent. The containers here build on it and
// return it with their own parts added.
View *ViewController::load_view() {
    auto *v = new View(QRect(QPoint(0, 0), ui_.screen_size()), nullptr);
    v->set_background(Qt::white);
    return v;
}

// Loads on first use. view_ is set before view_did_load(), so that hook can call view() without
// loading again. load_view() runs while view_ is still empty and must work on its own pointer
// instead.
View *ViewController::view() {
    if (!view_) {
        view_ = load_view();
        view_did_load();
    }
    return view_;
}

// Tablets turn to any orientation; other devices refuse only upside-down portrait.
bool ViewController::should_autorotate_to(Orientation o) const {
    return ui_.is_tablet() || o != Orientation::portrait_upside_down;
}

void ViewController::set_title(const QString &t) {
    title_ = t;
    nav_item_.title = t;
    // The whole bar is refreshed, as this title may be showing as the back button of the page
    // above.
    if (auto *nav = navigation_controller()) nav->update_bar();
}

// Looks through the ancestors only, so a NavigationController asking this doesn't get itself.
NavigationController *ViewController::navigation_controller() const {
    for (ViewController *p = parent_; p; p = p->parent_)
        if (auto *n = dynamic_cast<NavigationController *>(p)) return n;
    return nullptr;
}

TabBarController *ViewController::tab_bar_controller() const {
    for (ViewController *p = parent_; p; p = p->parent_)
        if (auto *t = dynamic_cast<TabBarController *>(p)) return t;
    return nullptr;
}

SplitViewController *ViewController::split_view_controller() const {
    for (ViewController *p = parent_; p; p = p->parent_)
        if (auto *s = dynamic_cast<SplitViewController *>(p)) return s;
    return nullptr;
}

// A controller has one parent at a time: a child held elsewhere is taken from there first, which
// also detaches its view. Null, itself and a child already here are ignored, so containers can
// pass a whole new list without causing duplicates.
void ViewController::add_child(std::shared_ptr<ViewController> child) {
    if (!child || child.get() == this) return;
    if (child->parent_ == this) return;
    if (child->parent_) child->remove_from_parent();
    child->parent_ = this;
    children_.push_back(std::move(child));
}

// Drops the child but leaves its view where it is, unlike remove_from_parent(), so a page on its
// way out can finish its slide. parent_ is cleared before the erase, which may release the last
// reference.
void ViewController::forget_child(ViewController *child) {
    auto &c = children_;
    auto it = std::find_if(c.begin(), c.end(), [child](const auto &x) { return x.get() == child; });
    if (it == c.end()) return;
    (*it)->parent_ = nullptr;
    c.erase(it);
}

void ViewController::remove_from_parent() {
    ViewController *p = parent_;
    if (!p) return;
    // The erase below may drop the parent's reference, the last one perhaps; this one keeps the
    // object alive to the end of the method. It requires the controller to be owned by a
    // shared_ptr.
    auto keep = shared_from_this();
    parent_ = nullptr;
    if (view_) detach(view_);
    auto &c = p->children_;
    c.erase(std::remove_if(c.begin(), c.end(), [this](const auto &x) { return x.get() == this; }), c.end());
}

// The stored pointers up the parent chain come first. A layer is a child widget of another window,
// so for a view inside it QWidget::window() would give the window underneath.
Window *ViewController::window() const {
    for (const ViewController *c = this; c; c = c->parent_)
        if (c->window_) return c->window_;
    if (view_)
        if (auto *w = dynamic_cast<Window *>(view_->window())) return w;
    return nullptr;
}

// The first half of a change of visibility. The view is loaded before view_will_appear(). visible_
// turns false here when leaving but true only in end_appearance() when arriving, so a controller
// in the middle of either transition counts as not visible.
void ViewController::begin_appearance(bool appearing, bool animated) {
    if (appearing) {
        view();
        view_will_appear(animated);
    } else {
        view_will_disappear(animated);
        visible_ = false;
    }
}

void ViewController::end_appearance(bool appearing, bool animated) {
    visible_ = appearing;
    if (appearing)
        view_did_appear(animated);
    else
        view_did_disappear(animated);
}

// Lays the view of vc over the whole window, from below when animated. This controller may present
// one at a time, and needs to be in a window; otherwise the call is logged and dropped, and
// completion doesn't run.
void ViewController::present(std::shared_ptr<ViewController> vc, bool animated,
                             std::function<void()> completion) {
    if (!vc) return;
    if (presented_ || transitioning_) {
        MLOG_T(2, "warn: ViewController::present(%s) while %s already presents one; ignored. %s:%d\n",
               vc->class_name().c_str(), class_name_.c_str(), MLOG_AT);
        return;
    }
    Window *w = window();
    if (!w) {
        MLOG_T(1, "err: ViewController::present(%s) failed: %s is in no window. %s:%d\n",
               vc->class_name().c_str(), class_name_.c_str(), MLOG_AT);
        return;
    }
    // The view covers the whole window, so it is the outermost container that disappears, and it
    // passes the news on to its children.
    ViewController *outer = this;
    while (outer->parent_) outer = outer->parent_;
    // Set before the appearance hooks, so a hook that calls present() on this controller again is
    // refused.
    presented_ = vc;
    vc->presenting_ = this;
    vc->window_ = w;
    bool covered_visible = outer->visible_;
    if (covered_visible) outer->begin_appearance(false, animated);
    vc->begin_appearance(true, animated);
    View *v = vc->view();
    QRect full = w->rect();
    // The slide starts one window height down: in a window 480 high, y goes from 480 to 0.
    place(v, w, animated ? full.translated(0, full.height()) : full);
    auto self = shared_from_this();
    auto finish = [self, vc, outer, covered_visible, animated, completion] {
        self->transitioning_ = false;
        if (covered_visible) outer->end_appearance(false, animated);
        vc->end_appearance(true, animated);
        if (completion) completion();
    };
    // Has to come before finish, which without animation runs inside this call and clears the
    // flag.
    transitioning_ = true;
    if (animated)
        animate_frame(v, full, kSlideMs, finish, QEasingCurve::OutCubic);
    else
        finish();
}

// Takes away what this controller presents. If it presents nothing but is itself presented, the
// call goes to its presenter, so a presented controller can dismiss itself. With nothing to
// dismiss, completion still runs.
void ViewController::dismiss(bool animated, std::function<void()> completion) {
    if (!presented_) {
        if (presenting_) {
            presenting_->dismiss(animated, std::move(completion));
            return;
        }
        if (completion) completion();
        return;
    }
    auto vc = presented_;
    // Without animation, the nested dismissal is complete, its callbacks included, before vc
    // begins to leave.
    if (vc->presented_) vc->dismiss(false);  // what it presents goes first
    ViewController *outer = this;
    while (outer->parent_) outer = outer->parent_;
    // The controllers below are told that they reappear only if they are in a window, have a view
    // and don't already count as visible.
    bool uncover = window() != nullptr && outer->view_ && !outer->visible_;
    vc->begin_appearance(false, animated);
    if (uncover) outer->begin_appearance(true, animated);
    auto self = shared_from_this();
    // The slide animation belongs to the dismissed view and keeps this callback: the callback
    // must not hold the last reference to the dismissed controller when the animation goes, or
    // the controller's view (and with it the animation) would be deleted inside the animation's
    // own destruction. The reference is handed to a queued call instead.
    auto held = std::make_shared<std::shared_ptr<ViewController>>(vc);
    auto finish = [self, held, outer, uncover, animated, completion] {
        // Empties the shared slot, so the slide's callback holds no reference to the controller
        // from here on, and a second run would stop at the next line.
        std::shared_ptr<ViewController> vc = std::move(*held);
        if (!vc) return;
        if (vc->view_) detach(vc->view_);
        vc->end_appearance(false, animated);
        if (uncover) outer->end_appearance(true, animated);
        // The links are cut after the appearance hooks, so view_did_disappear() can still reach
        // the presenter and the window, and before completion, which may then present another
        // controller at once.
        if (self->presented_ == vc) self->presented_.reset();
        vc->presenting_ = nullptr;
        vc->window_ = nullptr;
        if (completion) completion();
        QMetaObject::invokeMethod(
            qApp, [last = std::move(vc)] {}, Qt::QueuedConnection);
    };
    View *v = vc->view_;
    if (animated && v) {
        QRect to = v->geometry().translated(0, v->parentWidget() ? v->parentWidget()->height() : v->height());
        animate_frame(v, to, kSlideMs, finish, QEasingCurve::InCubic);
    } else {
        finish();
    }
}

// Looks up the segue for this controller's scene, asks should_perform_segue(), and only then
// creates the destination, so a veto costs nothing. prepare_for_segue() sees the destination
// before it is shown. False means that nothing was handed on to push() or present().
bool ViewController::perform_segue(const std::string &id, const std::any &sender) {
    if (!storyboard_) {
        MLOG_T(1, "err: perform_segue(%s) failed: %s has no storyboard. %s:%d\n", id.c_str(),
               class_name_.c_str(), MLOG_AT);
        return false;
    }
    const Storyboard::SegueDef *def = storyboard_->segue(scene_id_, id);
    if (!def) {
        MLOG_T(1, "err: perform_segue(%s) failed: no such segue from scene '%s'. %s:%d\n", id.c_str(),
               scene_id_.c_str(), MLOG_AT);
        return false;
    }
    if (!should_perform_segue(id, sender)) return false;
    Segue s;
    s.identifier = id;
    s.source = this;
    s.destination = storyboard_->instantiate(def->destination);
    if (!s.destination) return false;
    prepare_for_segue(s, sender);
    // A push goes to this controller if it is a navigation controller, else to the nearest one
    // above it. If there is none, the destination is presented instead.
    if (def->kind == Storyboard::SegueKind::push)
        if (auto *nav = dynamic_cast<NavigationController *>(this)
                            ? dynamic_cast<NavigationController *>(this)
                            : navigation_controller()) {
            nav->push(s.destination, true);
            return true;
        }
    present(s.destination, true);
    return true;
}

// ---- NavigationController

NavigationController::NavigationController(Ui &ui, std::shared_ptr<ViewController> root)
    : ViewController(ui, "NavigationController") {
    if (root) {
        add_child(root);
        stack_.push_back(std::move(root));
    }
}

NavigationController::~NavigationController() = default;

// Works on v throughout, since view() would start another load until this returns. The page on top
// is placed below the bar, or over the full height if the bar is hidden.
View *NavigationController::load_view() {
    View *v = ViewController::load_view();
    bar_ = new NavigationBar(QRect(0, 0, v->width(), kBarHeight), v);
    set_autoresizing(bar_, flexible_width);
    bar_->set_back_action([this] { pop(true); });
    int top = bar_hidden_ ? 0 : kBarHeight;
    if (!stack_.empty())
        place(stack_.back()->view(), v, QRect(0, top, v->width(), std::max(0, v->height() - top)));
    // place() raised the page above the bar.
    bar_->raise();
    update_bar();
    return v;
}

NavigationBar *NavigationController::bar() {
    view();
    return bar_;
}

// The area for a page: the full width, less kBarHeight at the top unless the bar is hidden. Before
// the view is loaded, the screen's size stands in for the view's. The height stops at 0 in a view
// lower than the bar.
QRect NavigationController::content_frame() {
    QSize size = is_view_loaded() ? view()->size() : ui().screen_size();
    int top = bar_hidden_ ? 0 : kBarHeight;
    return QRect(0, top, size.width(), std::max(0, size.height() - top));
}

void NavigationController::set_bar_hidden(bool hidden) {
    bar_hidden_ = hidden;
    bar()->setHidden(hidden);
    if (top() && top()->is_view_loaded()) set_frame(top()->view(), content_frame());
}

// Gives the bar one item for each page on the stack, in stack order, because the back button needs
// the title of the page below the top. An item without a title borrows its controller's. Does
// nothing until the view has created the bar.
void NavigationController::update_bar() {
    if (!bar_) return;
    std::vector<NavigationItem> items;
    for (auto &vc : stack_) {
        NavigationItem item = vc->navigation_item();
        if (item.title.isEmpty()) item.title = vc->title();
        items.push_back(item);
    }
    bar_->set_items(std::move(items));
}

// Brings the current top page in and takes old_top out. The caller has already changed stack_, so
// top() is the new page. forward also decides what becomes of the old view: hidden when its page
// stays below in the stack, detached when the page has left.
void NavigationController::show_top(ViewController *old_top, bool forward, bool animated) {
    if (!is_view_loaded()) return;
    View *host = view();
    ViewController *now = top();
    // Pages get appearance calls only while this controller is visible itself; otherwise the top
    // page gets them with the controller's own.
    bool on_screen = is_visible();
    if (on_screen && old_top) old_top->begin_appearance(false, animated);
    if (on_screen && now) now->begin_appearance(true, animated);
    QRect frame = content_frame();
    // After a pop the stack no longer holds the old page; these references keep both pages alive
    // until the slide ends.
    auto keep_old = old_top ? old_top->shared_from_this() : nullptr;
    auto keep_new = now ? now->shared_from_this() : nullptr;
    auto self = shared_from_this();
    auto finish = [this, self, keep_old, keep_new, forward, on_screen, animated] {
        // A slide that ends after a later one began (Back pressed while the page still came in)
        // leaves alone the page that is on top again: that one shows it.
        if (keep_old && keep_old->is_view_loaded() && top() != keep_old.get()) {
            if (forward)
                keep_old->view()->hide();
            else
                detach(keep_old->view());
        }
        if (on_screen && keep_old) keep_old->end_appearance(false, animated);
        if (on_screen && keep_new) keep_new->end_appearance(true, animated);
    };
    if (now)
        place(now->view(), host,
              animated ? frame.translated(forward ? frame.width() : -frame.width(), 0) : frame);
    if (bar_) bar_->raise();
    update_bar();
    if (animated && now) {
        // In a frame 320 wide, a push moves the new page from x 320 to 0 and the old one only to
        // -106, a third of the way, underneath it. A pop moves the old page out to 320 while the
        // other comes in from -320. Only the incoming page's animation carries finish, so that
        // runs once.
        if (old_top && old_top->is_view_loaded())
            animate_frame(old_top->view(), frame.translated(forward ? -frame.width() / 3 : frame.width(), 0),
                          kSlideMs);
        animate_frame(now->view(), frame, kSlideMs, finish, QEasingCurve::OutCubic);
    } else {
        finish();
    }
}

void NavigationController::push(std::shared_ptr<ViewController> vc, bool animated) {
    if (!vc) return;
    // Read before the stack grows, since top() gives the new page afterwards.
    ViewController *old = top();
    add_child(vc);
    stack_.push_back(std::move(vc));
    show_top(old, true, animated);
}

// The root page is never popped; the call then returns null. show_top() comes before
// forget_child(), so view_will_disappear() can still find the navigation controller.
// forget_child() leaves the view in place for the slide, and the page is returned to the caller.
std::shared_ptr<ViewController> NavigationController::pop(bool animated) {
    if (stack_.size() <= 1) return nullptr;
    auto old = stack_.back();
    stack_.pop_back();
    show_top(old.get(), false, animated);
    forget_child(old.get());
    return old;
}

void NavigationController::pop_to_root(bool animated) {
    if (stack_.size() <= 1) return;
    auto old = stack_.back();
    while (stack_.size() > 1) {
        auto vc = stack_.back();
        stack_.pop_back();
        if (vc != old && vc->is_view_loaded()) detach(vc->view());
        vc->remove_from_parent();
    }
    show_top(old.get(), false, animated);
    forget_child(old.get());
}

// Replaces the whole stack. Pages in both lists keep their place as children, dropped ones are
// removed, and a transition runs only if the top page changes.
void NavigationController::set_view_controllers(std::vector<std::shared_ptr<ViewController>> vcs,
                                                bool animated) {
    ViewController *old = top();
    auto keep = old ? old->shared_from_this() : nullptr;
    std::vector<std::shared_ptr<ViewController>> prev;
    prev.swap(stack_);
    for (auto &vc : vcs) {
        add_child(vc);
        stack_.push_back(vc);
    }
    // Decides the direction. From A, B to A, B, C the old top B stays, so C comes in as with a
    // push. From A, B to A, or to A, C, B is gone and leaves as with a pop.
    bool old_stays = keep && std::find(stack_.begin(), stack_.end(), keep) != stack_.end();
    for (auto &vc : prev) {
        if (std::find(stack_.begin(), stack_.end(), vc) != stack_.end()) continue;
        if (vc == keep) {
            forget_child(vc.get());  // its view leaves with the transition
        } else {
            vc->remove_from_parent();
        }
    }
    for (auto &vc : stack_)
        if (vc.get() != top() && vc->is_view_loaded()) vc->view()->hide();
    if (old == top()) {
        update_bar();
        return;
    }
    show_top(old, old_stays, animated);
}

// Only the page on top is told; those below it in the stack were already told that they
// disappeared when they were covered.
void NavigationController::begin_appearance(bool appearing, bool animated) {
    ViewController::begin_appearance(appearing, animated);
    if (top()) top()->begin_appearance(appearing, animated);
}

void NavigationController::end_appearance(bool appearing, bool animated) {
    ViewController::end_appearance(appearing, animated);
    if (top()) top()->end_appearance(appearing, animated);
}

}  // namespace platform::ui

namespace platform::ui {

// ---- TabBarController

TabBarController::TabBarController(Ui &ui) : ViewController(ui, "TabBarController") {}

TabBarController::~TabBarController() = default;

View *TabBarController::load_view() {
    View *v = ViewController::load_view();
    bar_ = new View(QRect(0, v->height() - kBarHeight, v->width(), kBarHeight), v);
    bar_->set_background(QColor(247, 247, 247));
    set_autoresizing(bar_, flexible_width | flexible_top_margin);
    rebuild_bar();
    layout();
    return v;
}

View *TabBarController::tab_bar() {
    view();
    return bar_;
}

// Null for an index past the last tab. The pointer is good only until the next rebuild_bar(),
// which deletes the buttons.
Button *TabBarController::tab_button(size_t index) const {
    return index < buttons_.size() ? buttons_[index] : nullptr;
}

void TabBarController::rebuild_bar() {
    if (!bar_) return;
    for (Button *b : buttons_) delete b;
    buttons_.clear();
    size_t n = tabs_.size();
    for (size_t i = 0; i < n; ++i) {
        // Both edges are computed from the full width, so rounding leaves no gap: 320 over 3 tabs
        // gives edges at 0, 106, 213 and 320, hence widths of 106, 107 and 107.
        int x0 = int(bar_->width() * i / n), x1 = int(bar_->width() * (i + 1) / n);
        auto *b = new Button(QRect(x0, 0, x1 - x0, kBarHeight), bar_);
        const TabBarItem &item = tabs_[i]->tab_bar_item();
        b->set_title(item.title.isEmpty() ? tabs_[i]->title() : item.title);
        b->set_font(system_font(11));
        // Dark enough to read at 3:1 on the bar also when a screen draws the bar at 80 %.
        b->set_title_color(i == selected_ ? QColor(0, 100, 220) : QColor(100, 100, 100));
        // The selected tab falls back to its normal image if it has no selected one.
        QImage icon = i == selected_ && !item.selected_image.isNull() ? item.selected_image : item.image;
        if (!icon.isNull()) b->set_image(icon);
        b->set_action([this, i] { select(i); });
        b->show();
        buttons_.push_back(b);
    }
}

// Loads only the selected tab's view; another tab's view is hidden if it already exists and
// otherwise waits for its first selection. The bar is raised last, because place() puts the
// content on top.
void TabBarController::layout() {
    if (!is_view_loaded()) return;
    View *v = view();
    bar_->setHidden(bar_hidden_);
    QRect content(0, 0, v->width(), v->height() - (bar_hidden_ ? 0 : kBarHeight));
    for (size_t i = 0; i < tabs_.size(); ++i) {
        if (i == selected_) {
            place(tabs_[i]->view(), v, content);
        } else if (tabs_[i]->is_view_loaded()) {
            tabs_[i]->view()->hide();
        }
    }
    bar_->raise();
}

void TabBarController::set_view_controllers(std::vector<std::shared_ptr<ViewController>> vcs) {
    bool on_screen = is_visible();
    if (on_screen && selected()) selected()->begin_appearance(false, false);
    for (auto &t : tabs_)
        if (std::find(vcs.begin(), vcs.end(), t) == vcs.end()) {
            if (on_screen && t.get() == selected()) t->end_appearance(false, false);
            t->remove_from_parent();
        }
    tabs_ = std::move(vcs);
    for (auto &t : tabs_) add_child(t);
    // The selection is kept by position, not by controller: index 2 stays 2 while there are at
    // least three tabs, and becomes 0 with fewer.
    if (selected_ >= tabs_.size()) selected_ = 0;
    rebuild_bar();
    layout();
    if (on_screen && selected()) {
        selected()->begin_appearance(true, false);
        selected()->end_appearance(true, false);
    }
}

// Choosing the current tab again does nothing, so on_select reports changes only. The old tab is
// told before selected_ moves, the views change between the begin and end calls, and on_select
// comes last, when the new tab is in place.
void TabBarController::select(size_t index) {
    if (index >= tabs_.size() || index == selected_) return;
    bool on_screen = is_visible();
    ViewController *old = selected();
    if (on_screen && old) old->begin_appearance(false, false);
    selected_ = index;
    if (on_screen) selected()->begin_appearance(true, false);
    rebuild_bar();
    layout();
    if (on_screen && old) old->end_appearance(false, false);
    if (on_screen) selected()->end_appearance(true, false);
    if (on_select) on_select(index);
}

bool TabBarController::remove_tabs_of_class(const std::string &name) {
    std::vector<std::shared_ptr<ViewController>> kept;
    ViewController *sel = selected();
    bool removed = false;
    for (auto &t : tabs_) {
        if (t->class_name() == name) {
            removed = true;
            t->remove_from_parent();
        } else {
            kept.push_back(t);
        }
    }
    if (!removed) return false;
    tabs_ = std::move(kept);
    // Finds the selected tab by identity, as its index may have moved: with A, B, C and C
    // selected, removing A makes the index 1. If the selected tab went, the first one takes over.
    // sel is only compared, not read, since its controller may be gone by now.
    auto it = std::find_if(tabs_.begin(), tabs_.end(), [sel](const auto &t) { return t.get() == sel; });
    selected_ = it == tabs_.end() ? 0 : size_t(it - tabs_.begin());
    rebuild_bar();
    layout();
    return true;
}

void TabBarController::set_tab_bar_hidden(bool hidden) {
    bar_hidden_ = hidden;
    layout();
}

void TabBarController::begin_appearance(bool appearing, bool animated) {
    ViewController::begin_appearance(appearing, animated);
    if (selected()) selected()->begin_appearance(appearing, animated);
}

void TabBarController::end_appearance(bool appearing, bool animated) {
    ViewController::end_appearance(appearing, animated);
    if (selected()) selected()->end_appearance(appearing, animated);
}

// ---- SplitViewController

SplitViewController::SplitViewController(Ui &ui) : ViewController(ui, "SplitViewController") {}

SplitViewController::~SplitViewController() = default;

View *SplitViewController::load_view() {
    View *v = ViewController::load_view();
    // This grey shows through as the dividing line, one pixel wide, that layout() leaves between
    // the two parts.
    v->set_background(QColor(200, 200, 200));
    return v;
}

// The first part gets kMasterWidth, or the whole width if the view is narrower, and the second
// gets the rest after the dividing pixel. Further parts are not placed.
void SplitViewController::layout() {
    if (!is_view_loaded()) return;
    View *v = view();
    int h = v->height(), w = v->width();
    if (parts_.size() > 0) {
        place(parts_[0]->view(), v, QRect(0, 0, std::min(kMasterWidth, w), h));
        // Replaces the flexible width that place() set, so a resize changes only the height of
        // this part and its width stays fixed.
        set_autoresizing(parts_[0]->view(), flexible_height);
    }
    if (parts_.size() > 1)
        place(parts_[1]->view(), v, QRect(kMasterWidth + 1, 0, std::max(0, w - kMasterWidth - 1), h));
}

void SplitViewController::set_view_controllers(std::vector<std::shared_ptr<ViewController>> vcs) {
    bool on_screen = is_visible();
    for (auto &p : parts_)
        if (std::find(vcs.begin(), vcs.end(), p) == vcs.end()) {
            if (on_screen) {
                p->begin_appearance(false, false);
                p->end_appearance(false, false);
            }
            p->remove_from_parent();
        }
    // The previous list is kept to tell new parts from those that stay. A part in both lists gets
    // no appearance calls, as it never left the screen.
    std::vector<std::shared_ptr<ViewController>> old = parts_;
    parts_ = std::move(vcs);
    for (auto &p : parts_) add_child(p);
    layout();
    if (on_screen)
        for (auto &p : parts_)
            if (std::find(old.begin(), old.end(), p) == old.end()) {
                p->begin_appearance(true, false);
                p->end_appearance(true, false);
            }
}

void SplitViewController::begin_appearance(bool appearing, bool animated) {
    ViewController::begin_appearance(appearing, animated);
    // Parts set before the view existed were not placed then. The base call above has loaded the
    // view, so they are placed now, before they are told that they appear.
    if (appearing) layout();
    for (auto &p : parts_) p->begin_appearance(appearing, animated);
}

void SplitViewController::end_appearance(bool appearing, bool animated) {
    ViewController::end_appearance(appearing, animated);
    for (auto &p : parts_) p->end_appearance(appearing, animated);
}

// ---- PageViewController

PageViewController::PageViewController(Ui &ui) : ViewController(ui, "PageViewController") {}

PageViewController::~PageViewController() = default;

View *PageViewController::load_view() {
    View *v = ViewController::load_view();
    // A swipe to the left shows the next page, one to the right the previous. The bounds are
    // tested first, so swipes at either end do nothing and current_ - 1 can't wrap around.
    v->add_gesture(std::make_unique<SwipeGesture>(swipe_left | swipe_right, [this](SwipeGesture &g) {
        if (g.direction() == swipe_left && current_ + 1 < pages_.size()) show_page(current_ + 1, true);
        if (g.direction() == swipe_right && current_ > 0) show_page(current_ - 1, true);
    }));
    if (current_ < pages_.size()) place(pages_[current_]->view(), v, v->rect());
    return v;
}

// Old pages are removed before the new ones are added, so a page in both lists is simply added
// again. It starts over at the first page and sends no appearance calls.
void PageViewController::set_pages(std::vector<std::shared_ptr<ViewController>> pages) {
    for (auto &p : pages_) p->remove_from_parent();
    pages_ = std::move(pages);
    for (auto &p : pages_) add_child(p);
    current_ = 0;
    if (is_view_loaded() && !pages_.empty()) place(pages_[0]->view(), view(), view()->rect());
}

void PageViewController::show_page(size_t index, bool animated) {
    if (index >= pages_.size() || index == current_) return;
    View *v = view();
    bool on_screen = is_visible();
    auto old = current_ < pages_.size() ? pages_[current_] : nullptr;
    auto now = pages_[index];
    bool forward = index > current_;
    // Moved before the hooks run, so they and a finish of an earlier slide see the new page as the
    // current one.
    current_ = index;
    if (on_screen && old) old->begin_appearance(false, animated);
    if (on_screen) now->begin_appearance(true, animated);
    QRect r = v->rect();
    // Going forward in a view 320 wide, the new page moves from x 320 to 0 and the old one from 0
    // to -320; going back, the signs are reversed.
    place(now->view(), v, animated ? r.translated(forward ? r.width() : -r.width(), 0) : r);
    auto self = shared_from_this();
    auto finish = [self, old, now, on_screen, animated, this] {
        // A page that has become current again stays shown. If page 1 is opened and page 0 is
        // recalled during the slide, the first slide ends with old being page 0 and current_ being
        // 0, so hiding it would leave the view blank.
        if (old && old->is_view_loaded() && old != pages_[current_]) old->view()->hide();
        if (on_screen && old) old->end_appearance(false, animated);
        if (on_screen) now->end_appearance(true, animated);
        if (on_page_changed) on_page_changed(current_);
    };
    if (animated) {
        if (old) animate_frame(old->view(), r.translated(forward ? -r.width() : r.width(), 0), kSlideMs);
        animate_frame(now->view(), r, kSlideMs, finish, QEasingCurve::OutCubic);
    } else {
        finish();
    }
}

void PageViewController::begin_appearance(bool appearing, bool animated) {
    ViewController::begin_appearance(appearing, animated);
    if (current_ < pages_.size()) pages_[current_]->begin_appearance(appearing, animated);
}

void PageViewController::end_appearance(bool appearing, bool animated) {
    ViewController::end_appearance(appearing, animated);
    if (current_ < pages_.size()) pages_[current_]->end_appearance(appearing, animated);
}

// ---- Window

Window::Window(Ui &ui, const QString &title) : View(QRect(QPoint(0, 0), ui.screen_size()), nullptr), ui_(ui) {
    // Without a title, the window carries the app's name.
    setWindowTitle(title.isEmpty() ? QString::fromStdString(ui.platform().system().app().name) : title);
    set_background(Qt::black);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    ui_.add_window(this);
}

Window::~Window() {
    ui_.remove_window(this);
    // A layer is owned by whoever made it, not by the window it lies on.
    for (QObject *o : children())
        if (auto *w = dynamic_cast<Window *>(o); w && w->layer_) {
            w->hide();
            w->setParent(nullptr);
        }
    if (root_) {
        // What is presented over the root lies in this window: take it back first.
        for (ViewController *c = root_.get(); c; c = c->presented())
            if (c->is_view_loaded()) detach(c->view());
        root_->window_ = nullptr;
        root_.reset();
    }
}

// The old root is told that it disappears while its view is still in the window, then it is
// detached. A null root leaves the window empty.
void Window::set_root(std::shared_ptr<ViewController> root) {
    if (root_ == root) return;
    if (root_) {
        if (root_->is_visible()) {
            root_->begin_appearance(false, false);
            root_->end_appearance(false, false);
        }
        if (root_->is_view_loaded()) detach(root_->view());
        root_->window_ = nullptr;
    }
    root_ = std::move(root);
    if (!root_) return;
    // Set before the view is loaded, so view_did_load() and view_will_appear() can already use
    // window().
    root_->window_ = this;
    // In a hidden window the root is only placed; make_key_and_visible() sends its appearance
    // calls when the window is first shown.
    bool shown = isVisible();
    if (shown) root_->begin_appearance(true, false);
    place(root_->view(), this, rect());
    if (shown) root_->end_appearance(true, false);
}

// Shows the window and makes it the key one. If another window is key at that moment, this one
// becomes a layer: a child widget that covers that window and follows its size, not a separate
// window on the desktop.
void Window::make_key_and_visible() {
    bool was = isVisible();
    if (!was && !parentWidget()) {
        QWidget *below = ui_.key_window();
        if (below && below != this) {
            // The key window may be a layer itself, so the new layer goes on the real top-level
            // window beneath.
            QWidget *base = below->window();
            setParent(base);
            set_frame(this, base->rect());
            set_autoresizing(this, flexible_width | flexible_height);
            layer_ = true;
        }
    }
    show();
    if (layer_) {
        raise();
        // Keys go to this window now, not to a field of the one below.
        QWidget *focus = QApplication::focusWidget();
        if (!focus || (focus != this && !isAncestorOf(focus))) setFocus(Qt::OtherFocusReason);
    }
    ui_.make_key(this);
    // Only a window that was hidden sends the calls, and only to a root that doesn't already count
    // as visible, so calling this again repeats nothing.
    if (!was && root_ && !root_->is_visible()) {
        root_->begin_appearance(true, false);
        root_->end_appearance(true, false);
    }
}

void Window::setVisible(bool visible) {
    if (!visible && layer_ && parentWidget()) {
        // What was typed or clicked for this layer goes to no view of the window below: the focus
        // stays with the bare window there until a click gives it to a field.
        QWidget *focus = QApplication::focusWidget();
        // Has to come before the hiding below, because Qt passes the focus on by itself when the
        // focused widget is hidden.
        if (focus && (focus == this || isAncestorOf(focus))) parentWidget()->setFocus(Qt::OtherFocusReason);
    }
    View::setVisible(visible);
}

// Puts an event filter on direct child widgets, which is how eventFilter() learns that one was
// shown or raised. ChildAdded can arrive while the child is still being constructed, so only
// isWidgetType() is asked of it and no cast to its final class is made.
bool Window::event(QEvent *e) {
    if (e->type() == QEvent::ChildAdded) {
        QObject *child = static_cast<QChildEvent *>(e)->child();
        if (child->isWidgetType()) child->installEventFilter(this);
    } else if (e->type() == QEvent::ChildRemoved) {
        static_cast<QChildEvent *>(e)->child()->removeEventFilter(this);
    }
    return View::event(e);
}

bool Window::eventFilter(QObject *watched, QEvent *e) {
    // A view of this window shown or raised over a layer goes back under it.
    if ((e->type() == QEvent::ZOrderChange || e->type() == QEvent::Show) && watched->parent() == this) {
        auto *w = dynamic_cast<Window *>(watched);
        // Layers are left out, since raising one is what raise_layers() does. The event itself is
        // passed on and not consumed.
        if (!w || !w->layer_) raise_layers();
    }
    return View::eventFilter(watched, e);
}

void Window::raise_layers() {
    // Stops a raise made in the loop below from starting another round.
    if (raising_) return;
    raising_ = true;
    for (QObject *o : children())
        if (auto *w = dynamic_cast<Window *>(o); w && w->layer_ && !w->isHidden()) w->raise();
    raising_ = false;
}

// Follows the chain of presented controllers from the root to the last one; null if there is no
// root.
ViewController *Window::top_controller() const {
    ViewController *c = root_.get();
    while (c && c->presented()) c = c->presented();
    return c;
}

// Only the topmost controller can refuse the turn, but the root and each controller presented in
// the chain are told of it. did_rotate() gets the orientation from before the turn and runs when
// the frame and the Ui already have the new one.
void Window::rotate(Orientation o) {
    ViewController *top = top_controller();
    if (top && !top->should_autorotate_to(o)) return;
    Orientation from = ui_.orientation();
    QSize s = ui_.screen_size();
    bool landscape = o == Orientation::landscape_left || o == Orientation::landscape_right;
    // Landscape swaps the sides, so 320 by 480 becomes 480 by 320.
    set_frame(this, QRect(pos(), landscape ? s.transposed() : s));
    ui_.set_orientation(o);
    for (ViewController *c = root_.get(); c; c = c->presented()) c->did_rotate(from);
}

// ---- Storyboard

void Storyboard::add_scene(const std::string &id, Factory f) {
    // Adding a scene under an id already in use replaces the earlier factory.
    scenes_[id] = std::move(f);
}

std::shared_ptr<ViewController> Storyboard::instantiate(const std::string &id) {
    auto it = scenes_.find(id);
    if (it == scenes_.end()) {
        MLOG_T(1, "err: Storyboard(%s)::instantiate(%s) failed: no such scene. %s:%d\n", name_.c_str(),
               id.c_str(), MLOG_AT);
        return nullptr;
    }
    // Each call runs the factory again, so scenes are not shared. The controller remembers this
    // storyboard and its scene id, which perform_segue() needs; the storyboard therefore has to
    // outlive the controllers it makes.
    auto vc = it->second(ui_);
    if (vc) {
        vc->storyboard_ = this;
        vc->scene_id_ = id;
    }
    return vc;
}

void Storyboard::add_segue(const std::string &source, const std::string &id, const std::string &destination,
                           SegueKind kind) {
    // An empty source makes the segue available from any scene; see segue().
    segues_[{source, id}] = SegueDef{destination, kind};
}

// The scene's own segue wins over a general one with an empty source. With "open" defined for
// "list" and for the empty source, "list" gets its own and other scenes get the general one. The
// result points into the map, and is null if neither exists.
const Storyboard::SegueDef *Storyboard::segue(const std::string &source, const std::string &id) const {
    auto it = segues_.find({source, id});
    if (it == segues_.end()) it = segues_.find({std::string(), id});
    return it == segues_.end() ? nullptr : &it->second;
}

// ---- transitions

void transition(QWidget *view, int duration_ms, const std::function<void()> &changes,
                std::function<void()> done) {
    // A picture of the old state is laid over the view, changes are made underneath, and the
    // picture fades out to show them. It is not shown yet when grab() runs, so it isn't in its own
    // picture.
    auto *shot = new ImageView(view->rect(), view);
    shot->set_image(view->grab().toImage());
    // The view underneath can be used while the picture is still fading.
    shot->set_user_interaction_enabled(false);
    if (changes) changes();
    shot->raise();
    shot->show();
    // The picture is a child of the view and may be deleted with it before the fade ends, hence
    // the guarded pointer.
    QPointer<ImageView> s(shot);
    animate_alpha(shot, 0.0, duration_ms, [s, done] {
        if (s) s->deleteLater();
        if (done) done();
    });
    // Without a duration the callback above has already run and only scheduled the deletion.
    // Deleting here removes the picture before control returns to the event loop, and Qt drops the
    // scheduled deletion with the object.
    if (duration_ms <= 0) delete shot;
}

}  // namespace platform::ui
