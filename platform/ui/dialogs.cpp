/*
 * Draws pop-up boxes over a window: alerts, action sheets, an edit bar and popovers. Alerts,
 * sheets and popovers follow one pattern: lay an Overlay over the whole window, put a Panel on it,
 * and keep the object alive through self_ until the box is gone. They end either by a choice or a
 * close, or because the window deletes the overlay, and both ways clear the widget pointers before
 * releasing self_. The edit bar has no overlay, so touches still reach the views below; it watches
 * the application's presses to learn when to go.
 */
#include "platform/ui/dialogs.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>

#include "mcore/printf_ex.h"
#include "platform/ui/ui.h"

PRINTF_EX_MODULE("app.platform.ui.dialogs")

namespace platform::ui {

namespace {

// A view over the whole window that swallows touches; `on_tap` runs for a tap on it
// (not on its panel).
class Overlay final : public View {
  public:
    Overlay(QWidget *window, QColor dim) : View(window->rect(), window) {
        set_background(dim);
        // The overlay follows the window's size, so it still covers everything after the window is
        // resized.
        set_autoresizing(flexible_width | flexible_height);
    }
    std::function<void()> on_tap;

  protected:
    void touches_began(const Touch &) override {}
    void touches_ended(const Touch &) override {
        if (on_tap) on_tap();
    }

  private:
    void set_autoresizing(unsigned m) { platform::ui::set_autoresizing(this, m); }
};

// The box of a dialog on its overlay, or the edit menu's bar: a touch on it, beside its buttons,
// does nothing (it goes no further).
class Panel final : public View {
  public:
    using View::View;

  protected:
    void touches_began(const Touch &) override {}
};

// Height the text needs when wrapped to `width`; the 10000 only leaves room for the wrapping to
// run down. Empty text gives 0, which show() uses to leave out the message together with the gap
// above it.
int text_height(const QString &text, const QFont &font, int width) {
    if (text.isEmpty()) return 0;
    QFontMetrics fm(font);
    return fm.boundingRect(QRect(0, 0, width, 10000), Qt::TextWordWrap | Qt::AlignCenter, text).height();
}

// Empties the member first and releases the object only when `keep` leaves scope, so a destructor
// started here finds self_ already null. Callers that go on using the object afterwards must hold
// a reference of their own.
template <class T>
void drop_self(std::shared_ptr<T> &self) {
    auto keep = std::move(self);  // the object may go with this
}

}  // namespace

// ---- AlertView

std::shared_ptr<AlertView> AlertView::create(Ui &ui, const QString &title, const QString &message,
                                             AlertViewDelegate *delegate, const QString &cancel,
                                             const std::vector<QString> &others) {
    std::shared_ptr<AlertView> a(new AlertView(ui));
    a->title_ = title;
    a->message_ = message;
    a->delegate_ = delegate;
    // Button indexes follow the order of this list: with cancel "No" and others {"Yes"}, "No" is 0
    // and "Yes" is 1. Without a cancel title the others start at 0.
    if (!cancel.isEmpty()) {
        a->cancel_ = 0;
        a->buttons_.push_back(cancel);
    }
    for (const QString &o : others) a->buttons_.push_back(o);
    return a;
}

AlertView::~AlertView() {
    // The guard is the context of the overlay's destroyed connection. Resetting it first cuts that
    // connection, so the delete below does not call back into an object that is being destroyed.
    guard_.reset();
    if (overlay_) delete overlay_.data();
}

void AlertView::set_message(const QString &m) {
    message_ = m;
}

QString AlertView::button_title(int i) const {
    return i >= 0 && i < button_count() ? buttons_[size_t(i)] : QString();
}

Button *AlertView::button(int index) const {
    return index >= 0 && index < int(button_views_.size()) ? button_views_[size_t(index)] : nullptr;
}

// Returns true at once when the alert is already up, leaving the shown box as it is, and false
// only when there is no window to show it on. Titles, message and style are read here, so later
// changes to those members do not reach a box on screen.
bool AlertView::show() {
    if (overlay_) return true;
    QWidget *w = ui_.key_window();
    if (!w) {
        MLOG_T(1, "err: AlertView::show(%s) failed: no window. %s:%d\n", title_.toUtf8().constData(),
               MLOG_AT);
        return false;
    }
    auto *overlay = new Overlay(w, QColor(0, 0, 0, 100));
    overlay_ = overlay;
    const int pw = 270;
    QFont tf = system_font(17, true), mf = system_font(13);
    int th = text_height(title_, tf, pw - 32), mh = text_height(message_, mf, pw - 32);
    bool input = style_ != Style::plain;
    bool row = buttons_.size() == 2;
    int buttons_h = row ? 44 : 44 * int(buttons_.size());
    // Must add up to the same steps y takes below. With a title 21 high, a message 32 high, no
    // input and two buttons: 20 + 21 + 38 + 20 + 44 = 143, and y reaches 99, where the 44 high
    // button row ends exactly at 143.
    int ph = 20 + th + (mh ? 6 + mh : 0) + (input ? 40 : 0) + 20 + buttons_h;
    panel_ = new Panel(QRect((w->width() - pw) / 2, (w->height() - ph) / 2, pw, ph), overlay);
    panel_->set_background(QColor(248, 248, 248));
    panel_->set_corner_radius(8);
    set_autoresizing(
        panel_, flexible_left_margin | flexible_right_margin | flexible_top_margin | flexible_bottom_margin);
    int y = 20;
    auto *t = make_label(panel_, QRect(16, y, pw - 32, th), title_, 17, Qt::black, Qt::AlignCenter, true);
    t->setWordWrap(true);
    y += th;
    if (mh) {
        auto *m = make_label(panel_, QRect(16, y + 6, pw - 32, mh), message_, 13, Qt::black);
        m->setWordWrap(true);
        y += 6 + mh;
    }
    if (input) {
        field_ = new QLineEdit(panel_);
        field_->setGeometry(16, y + 10, pw - 32, 28);
        field_->setEchoMode(style_ == Style::secure_text_input ? QLineEdit::Password : QLineEdit::Normal);
        y += 40;
    }
    y += 20;
    for (size_t i = 0; i < buttons_.size(); ++i) {
        // Exactly two buttons share one row, 135 each; any other number is stacked, 44 apart.
        QRect r = row ? QRect(int(i) * pw / 2, y, pw / 2, 44) : QRect(0, y + 44 * int(i), pw, 44);
        auto *b = new Button(r, panel_);
        b->set_title(buttons_[i]);
        b->set_font(system_font(17, int(i) == cancel_));
        b->set_border(0.5, QColor(210, 210, 210));
        int index = int(i);
        b->set_action([this, index] { press(index); });
        button_views_.push_back(b);
    }
    // From here the alert owns itself, so the caller may drop its pointer while the box is up.
    self_ = shared_from_this();
    // Runs when the overlay is deleted from outside, as when its window goes. Its children go with
    // it, so every pointer to them is cleared; releasing self_ comes last because it may destroy
    // this object. The delegate hears nothing in this case.
    QObject::connect(overlay, &QObject::destroyed, guard_.get(), [this] {
        overlay_ = nullptr;
        panel_ = nullptr;
        field_ = nullptr;
        button_views_.clear();
        drop_self(self_);
    });
    overlay->show();
    overlay->raise();
    if (field_) field_->setFocus();
    return true;
}

// The order is alert_clicked, on_click, then dismiss() with its own two delegate calls. `keep`
// holds the object through all of them, and if a callback has already dismissed the alert, the
// dismiss() here returns without telling the delegate again.
void AlertView::press(int index) {
    if (!overlay_) return;
    auto keep = shared_from_this();
    if (delegate_) delegate_->alert_clicked(*this, index);
    if (on_click) on_click(index);
    dismiss(index);
}

void AlertView::dismiss(int index) {
    if (!overlay_) return;
    auto keep = shared_from_this();
    if (delegate_) delegate_->alert_will_dismiss(*this, index);
    // Only hidden for now: the button and field pointers stay set until alert_did_dismiss has
    // returned.
    overlay_->hide();
    if (delegate_) delegate_->alert_did_dismiss(*this, index);
    // Checked again because the delegate call may have brought the overlay down. The disconnect
    // comes before the deferred delete, so the old overlay's end cannot clear the state of an
    // alert shown again in the meantime. The delete is deferred because a button on this overlay
    // may be the one still handling the press.
    if (overlay_) {
        QObject::disconnect(overlay_, nullptr, guard_.get(), nullptr);
        overlay_->deleteLater();
    }
    overlay_ = nullptr;
    panel_ = nullptr;
    field_ = nullptr;
    button_views_.clear();
    drop_self(self_);
}

// ---- ActionSheet

std::shared_ptr<ActionSheet> ActionSheet::create(Ui &, const QString &title, const QString &cancel,
                                                 const QString &destructive,
                                                 const std::vector<QString> &others) {
    std::shared_ptr<ActionSheet> s(new ActionSheet());
    s->title_ = title;
    // Order on screen and of the indexes: destructive, others, cancel. With a destructive title,
    // two others and a cancel they are 0, 1, 2 and 3.
    if (!destructive.isEmpty()) {
        s->destructive_ = 0;
        s->titles_.push_back(destructive);
    }
    for (const QString &o : others) s->titles_.push_back(o);
    if (!cancel.isEmpty()) {
        s->cancel_ = int(s->titles_.size());
        s->titles_.push_back(cancel);
    }
    return s;
}

ActionSheet::~ActionSheet() {
    guard_.reset();
    if (overlay_) delete overlay_.data();
}

bool ActionSheet::show_in(QWidget *view) {
    // A sheet already up counts as success; a null view with no sheet up gives false.
    if (overlay_ || !view) return bool(overlay_);
    QWidget *w = view->window();
    auto *overlay = new Overlay(w, QColor(0, 0, 0, 100));
    overlay_ = overlay;
    int n = int(titles_.size());
    int th = title_.isEmpty() ? 0 : 40;
    // Each button takes 46: 44 and a gap of 2. The extra 8 sets the cancel button apart. With a
    // title and three buttons, cancel last, the height is 40 + 138 + 8 = 186 and cancel lies at 40
    // + 92 + 8 = 140.
    int ph = th + 46 * n + 8;
    panel_ = new Panel(QRect(8, w->height() - ph - 8, w->width() - 16, ph), overlay);
    set_autoresizing(panel_, flexible_width | flexible_top_margin);
    if (th) make_label(panel_, QRect(0, 0, panel_->width(), th), title_, 13, QColor(120, 120, 120));
    for (int i = 0; i < n; ++i) {
        int y = th + 46 * i + (i == cancel_ ? 8 : 0);
        auto *b = new Button(QRect(0, y, panel_->width(), 44), panel_);
        b->set_background(Qt::white);
        b->set_corner_radius(6);
        b->set_title(titles_[size_t(i)]);
        b->set_font(system_font(19, i == cancel_));
        if (i == destructive_) b->set_title_color(QColor(255, 59, 48));
        set_autoresizing(b, flexible_width);
        b->set_action([this, i] { press(i); });
    }
    self_ = shared_from_this();
    QObject::connect(overlay, &QObject::destroyed, guard_.get(), [this] {
        overlay_ = nullptr;
        panel_ = nullptr;
        drop_self(self_);
    });
    // A tap beside the panel counts as cancel, index included; a sheet without a cancel button
    // stays up.
    overlay->on_tap = [this] {
        if (cancel_ >= 0) press(cancel_);
    };
    overlay->show();
    overlay->raise();
    return true;
}

// Unlike the alert, the sheet is taken down fully before on_pick runs, so the callback may show it
// again. `keep` is needed because drop_self may release the last other reference.
void ActionSheet::press(int index) {
    if (!overlay_) return;
    auto keep = shared_from_this();
    overlay_->hide();
    QObject::disconnect(overlay_, nullptr, guard_.get(), nullptr);
    overlay_->deleteLater();
    overlay_ = nullptr;
    panel_ = nullptr;
    drop_self(self_);
    if (on_pick) on_pick(index);
}

// ---- EditMenu

namespace {

// Sees every press of the application while installed; `on_press` gets the widget pressed.
class PressWatcher final : public QObject {
  public:
    std::function<void(QWidget *)> on_press;

  protected:
    bool eventFilter(QObject *o, QEvent *e) override {
        const auto t = e->type();
        if (t == QEvent::MouseButtonPress || t == QEvent::MouseButtonDblClick || t == QEvent::TouchBegin)
            if (auto *w = qobject_cast<QWidget *>(o); w && on_press) on_press(w);
        // The press is only observed, never consumed: it still reaches the widget it was meant
        // for.
        return false;
    }
};

}  // namespace

EditMenu::EditMenu() {
    auto *w = new PressWatcher();
    w->on_press = [this](QWidget *pressed) {
        // Presses on the bar or its buttons must leave it up, or it would be gone before a button
        // could act.
        if (bar_ && pressed != bar_ && !bar_->isAncestorOf(pressed)) take_down(true);
    };
    watcher_.reset(w);
}

EditMenu::~EditMenu() {
    // take_down() still uses the watcher, so it has to run before the reset. on_hide is not called
    // from here.
    take_down(false);
    watcher_.reset();
}

void EditMenu::set_target(const QRect &rect, QWidget *view) {
    // Drops the connection to the old target, whose end would otherwise take down a bar that now
    // belongs to another view. A bar already on screen does not move; it takes the new place at
    // the next draw().
    if (target_ && target_ != view) QObject::disconnect(target_, nullptr, watcher_.get(), nullptr);
    rect_ = rect;
    target_ = view;
}

void EditMenu::set_visible(bool visible) {
    if (visible)
        draw();
    else
        take_down(true);
}

Button *EditMenu::button(int index) const {
    return bar_ && index >= 0 && index < int(buttons_.size()) ? buttons_[size_t(index)] : nullptr;
}

// Does nothing when no bar is up, so repeated calls report on_hide once. The callback comes last,
// when all state is cleared, and so may show the menu again. `tell` is false where the caller must
// not hear of it, as when draw() replaces a bar.
void EditMenu::take_down(bool tell) {
    if (!bar_) return;
    if (qApp) qApp->removeEventFilter(watcher_.get());
    if (target_) QObject::disconnect(target_, nullptr, watcher_.get(), nullptr);
    bar_->hide();
    bar_->deleteLater();
    bar_ = nullptr;
    buttons_.clear();
    shown_.clear();
    if (tell && on_hide) on_hide();
}

void EditMenu::draw() {
    take_down(false);
    if (!target_ || items_.empty()) return;
    QWidget *w = target_->window();
    // The bar fits the window: the items' spacing, then their type, shrink as far as needed;
    // items that still do not fit go on to further lines.
    const int room = std::max(40, w->width() - 8);
    static const struct {
        double points;
        int pad;
    } looks[] = {{14, 24}, {14, 16}, {13, 12}, {12, 10}, {11, 8}};
    QFont f;
    int pad = 0;
    std::vector<int> widths;
    // Takes the first look whose items fit on one line. In a window 320 wide the room is 312:
    // titles of 60, 80 and 100 with padding 24 need 84 + 104 + 124 + 2 = 314, too much, while
    // padding 16 gives 290 and is taken. If none fits, the last and smallest look stays and the
    // items wrap below.
    for (const auto &look : looks) {
        f = system_font(look.points);
        pad = look.pad;
        QFontMetrics fm(f);
        widths.clear();
        int total = 0;
        for (const auto &i : items_) {
            widths.push_back(fm.horizontalAdvance(i.title) + pad);
            total += widths.back();
        }
        // A separator line between neighbouring items.
        total += int(items_.size()) - 1;
        if (total <= room) break;
    }
    // Lines of items, each as wide as its items and the lines between them.
    std::vector<QRect> places;
    std::vector<QRect> separators;
    int line = 0, x = 0, width = 0;
    for (int iw : widths) {
        iw = std::min(iw, room);
        if (x > 0 && x + 1 + iw > room) {
            ++line;
            x = 0;
        }
        if (x > 0) {
            separators.emplace_back(x, line * 36 + 8, 1, 20);
            x += 1;
        }
        places.emplace_back(x, line * 36, iw, 36);
        x += iw;
        width = std::max(width, x);
    }
    const int height = (line + 1) * 36;
    QPoint top = target_->mapTo(w, rect_.topLeft());
    // Centred over the target rectangle, 4 from the window's sides. The inner max keeps the upper
    // bound from falling below the lower one, which std::clamp requires, when the bar is nearly as
    // wide as the window.
    int bx = std::clamp(top.x() + rect_.width() / 2 - width / 2, 4, std::max(4, w->width() - width - 4));
    // The bar sits 4 above the rectangle; too near the top it is held at 0 and may cover the
    // rectangle.
    int by = std::clamp(top.y() - height - 4, 0, std::max(0, w->height() - height));
    auto *bar = new Panel(QRect(bx, by, width, height), w);
    bar->set_background(QColor(30, 30, 30, 235));
    bar->set_corner_radius(6);
    // pick() reads this copy, so a button's index keeps its meaning even if items_ changes while
    // the bar is up.
    shown_ = items_;
    for (const QRect &r : separators) {
        auto *line = new View(r, bar);
        line->set_background(QColor(255, 255, 255, 90));
    }
    for (size_t i = 0; i < shown_.size(); ++i) {
        auto *b = new Button(places[i], bar);
        b->set_title(shown_[i].title);
        b->set_font(f);
        b->set_title_color(Qt::white);
        int index = int(i);
        b->set_action([this, index] { pick(index); });
        buttons_.push_back(b);
    }
    bar_ = bar;
    // The target goes (its view is being torn down, maybe with its siblings): the bar goes at
    // once, the caller hears of it from Qt's event queue, once that teardown is through.
    QObject::connect(target_, &QObject::destroyed, watcher_.get(), [this] {
        take_down(false);
        // With the watcher as receiver, the queued call is dropped if the menu is destroyed first,
        // so the lambda never runs on a dead object.
        QMetaObject::invokeMethod(
            watcher_.get(),
            [this] {
                if (on_hide) on_hide();
            },
            Qt::QueuedConnection);
    });
    if (qApp) qApp->installEventFilter(watcher_.get());
    bar->show();
    bar->raise();
}

void EditMenu::pick(int index) {
    if (!bar_ || index < 0 || index >= int(shown_.size())) return;
    // Copied out because take_down() clears shown_. The action runs after on_hide, with the bar
    // already gone.
    auto action = shown_[size_t(index)].action;
    take_down(true);
    if (action) action();
}

// ---- PopoverMenu

std::shared_ptr<PopoverMenu> PopoverMenu::create(Ui &ui, PopoverMenuDelegate *delegate) {
    return std::shared_ptr<PopoverMenu>(new PopoverMenu(ui, delegate));
}

PopoverMenu::~PopoverMenu() {
    guard_.reset();
    if (overlay_) delete overlay_.data();
}

// Builds the empty panel that both kinds of popover fill. Returns false when one is already open,
// so callers know that panel_ is not theirs to fill.
bool PopoverMenu::open(QPoint at, QWidget *in_view, QSize size) {
    if (overlay_ || !in_view) return false;
    QWidget *w = in_view->window();
    auto *overlay = new Overlay(w, QColor(0, 0, 0, 0));
    overlay_ = overlay;
    QPoint p = in_view->mapTo(w, at);
    // Centred under the point but kept 4 inside the window: 180 wide at x 300 in a window of 320
    // would start at 210 and is moved to 136.
    int x = std::clamp(p.x() - size.width() / 2, 4, std::max(4, w->width() - size.width() - 4));
    int y = std::clamp(p.y() + 6, 4, std::max(4, w->height() - size.height() - 4));
    panel_ = new Panel(QRect(x, y, size.width(), size.height()), overlay);
    panel_->set_background(QColor(40, 40, 40, 240));
    panel_->set_corner_radius(6);
    self_ = shared_from_this();
    QObject::connect(overlay, &QObject::destroyed, guard_.get(), [this] {
        overlay_ = nullptr;
        panel_ = nullptr;
        rows_.clear();
        drop_self(self_);
    });
    overlay->on_tap = [this] { close(); };
    overlay->show();
    overlay->raise();
    return true;
}

bool PopoverMenu::show_at(QPoint at, QWidget *in_view, const QString &title,
                          const std::vector<QString> &rows) {
    std::vector<QWidget *> views;
    for (size_t i = 0; i < rows.size(); ++i) {
        auto *l = make_label(nullptr, QRect(0, 0, 180, 40), rows[i], 15, Qt::white,
                             Qt::AlignVCenter | Qt::AlignLeft);
        l->setIndent(12);
        views.push_back(l);
    }
    return show_views_at(at, in_view, title, std::move(views));
}

// Takes over the row widgets in either case: on success they become children of their cells, on
// failure they are deleted here. The panel is as wide as the widest row, at least 180, and as high
// as the title and rows together.
bool PopoverMenu::show_views_at(QPoint at, QWidget *in_view, const QString &title,
                                std::vector<QWidget *> rows) {
    int th = title.isEmpty() ? 0 : 32;
    int width = 180, height = th;
    for (QWidget *r : rows) {
        width = std::max(width, r->width());
        height += r->height();
    }
    if (!open(at, in_view, QSize(width, height))) {
        for (QWidget *r : rows) delete r;
        return false;
    }
    // The panel is shown already: what is added to it now must be shown itself.
    if (th) make_label(panel_, QRect(0, 0, width, th), title, 13, QColor(200, 200, 200))->show();
    int y = th;
    for (size_t i = 0; i < rows.size(); ++i) {
        auto *cell = new Button(QRect(0, y, width, rows[i]->height()), panel_);
        rows[i]->setParent(cell);
        rows[i]->setGeometry(0, 0, width, rows[i]->height());
        // Lets the press through to the cell beneath, whose action reports the row.
        rows[i]->setAttribute(Qt::WA_TransparentForMouseEvents);
        rows[i]->show();
        int index = int(i);
        cell->set_action([this, index] { pick(index); });
        cell->show();
        y += rows[i]->height();
        rows_.push_back(cell);
    }
    return true;
}

bool PopoverMenu::show_image_at(QPoint at, QWidget *in_view, const QImage &image, const QString &message) {
    int width = 200;
    // Scaled to the width of 200 and capped at 120: 400 by 200 gives 100, 400 by 300 would give
    // 150 and gets 120. A null image takes no height.
    int ih = image.isNull() ? 0 : std::min(120, image.height() * width / std::max(1, image.width()));
    int mh = text_height(message, system_font(14), width - 16) + 16;
    if (!open(at, in_view, QSize(width, ih + mh))) return false;
    auto *iv = new ImageView(QRect(0, 0, width, ih), panel_);
    iv->set_content_mode(ContentMode::aspect_fit);
    iv->set_image(image);
    iv->show();
    auto *l = make_label(panel_, QRect(8, ih + 8, width - 16, mh - 16), message, 14, Qt::white);
    l->setWordWrap(true);
    l->show();
    return true;
}

// The delegate hears of the pick while the popover is still open, then of the close. If it closes
// the popover itself, the close() here does nothing.
void PopoverMenu::pick(int row) {
    if (!overlay_ || row < 0 || row >= row_count()) return;
    auto keep = shared_from_this();
    if (delegate_) delegate_->popover_picked(*this, row);
    close();
}

void PopoverMenu::close() {
    if (!overlay_) return;
    auto keep = shared_from_this();
    overlay_->hide();
    QObject::disconnect(overlay_, nullptr, guard_.get(), nullptr);
    overlay_->deleteLater();
    overlay_ = nullptr;
    panel_ = nullptr;
    rows_.clear();
    drop_self(self_);
    // Told last, with the state cleared, so the delegate may open the popover again from this
    // call; `keep` holds the object until it returns.
    if (delegate_) delegate_->popover_closed(*this);
}

}  // namespace platform::ui
