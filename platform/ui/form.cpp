/*
 * Turns a tree of form data into a table page and writes the user's edits back into that data. A
 * root holds sections and a section holds elements; FormViewController maps those not hidden to
 * table positions and asks an element for its cell when the table wants that row. A control in a
 * cell updates its element's value first and calls the element's on_changed after that. A tap on a
 * row goes through tap() to the element's selected(), which may toggle, take the focus or open
 * another page. The mapping is a snapshot, so added or hidden rows need a reload() to show.
 */
#include "platform/ui/form.h"

#include <QDateTimeEdit>
#include <algorithm>
#include <QFontMetrics>
#include <QLineEdit>
#include <QPainter>
#include <QSlider>

#include "mcore/printf_ex.h"
#include "platform/platform.h"

PRINTF_EX_MODULE("app.platform.ui.form")

namespace platform::ui {

namespace {

const QColor kEnabledText(0, 0, 0);
const QColor kDisabledText(170, 170, 170);  // light grey

// Works on a copy of the label's palette and changes one role, so the label's other colours stay
// as they were.
void set_text_color(QLabel *l, QColor c) {
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, c);
    l->setPalette(pal);
}

// The rows of a radio section.
class RadioSectionItem final : public Element {
  public:
    // The owner is held as a plain pointer: the section owns its rows, so a row must not be used
    // once its section has gone.
    RadioSectionItem(QString caption, size_t index, RadioSection *owner)
        : Element(std::move(caption)), index_(index), owner_(owner) {}
    TableCell *make_cell(FormViewController &form) override {
        TableCell *c = Element::make_cell(form);
        c->text_label()->setText(caption());
        // The comparison is signed, so a selected index of -1 ticks no row.
        c->set_accessory(int64_t(index_) == owner_->selected_index() ? TableCell::Accessory::checkmark
                                                                     : TableCell::Accessory::none);
        return c;
    }
    void selected(FormViewController &form) override {
        // The index is stored before on_changed, so that the handler reads the new choice. The
        // reload then rebuilds the cells, which moves the checkmark from the old row to this one.
        owner_->set_selected_index(int64_t(index_));
        if (owner_->on_changed) owner_->on_changed(*owner_);
        form.reload();
        Element::selected(form);
    }

  private:
    size_t index_;
    RadioSection *owner_;
};

}  // namespace

// ---- elements

RootElement *Element::root() const {
    // Null until Section::add has set the section, and also while that section is in no root.
    return section_ ? section_->root() : nullptr;
}

// The common start of the cells made through make_cell: texts empty, picture hidden, no accessory
// view, no selection colour. The overriding methods call down to here first and then fill in their
// own parts, so anything set here can be replaced by them.
TableCell *Element::base_cell() {
    auto *c = new TableCell();
    c->set_reuse_identifier(QString(kRowReusePrefix) + QString::fromStdString(key));
    set_text_color(c->text_label(), enabled ? kEnabledText : kDisabledText);
    c->text_label()->clear();
    c->detail_label()->clear();
    c->image_view()->set_image({});
    c->image_view()->setHidden(true);
    c->set_user_interaction_enabled(enabled);
    c->set_selection_style(TableCell::Selection::none);
    c->set_accessory_view(nullptr);
    // The text "1" is only the start value; BadgeElement::make_cell puts its own badge over it
    // when that is not empty.
    if (need_badge_) c->set_badge_text(QStringLiteral("1"));
    return c;
}

TableCell *Element::make_cell(FormViewController &) {
    TableCell *c = base_cell();
    c->text_label()->setText(caption_);
    return c;
}

void Element::selected(FormViewController &) {
    if (on_selected) on_selected(*this);
}

TableCell *LabelElement::make_cell(FormViewController &form) {
    TableCell *c = Element::make_cell(form);
    c->detail_label()->setText(value);
    c->layout_subviews();
    return c;
}

TableCell *BadgeElement::make_cell(FormViewController &form) {
    TableCell *c = Element::make_cell(form);
    if (!badge.isEmpty()) c->set_badge_text(badge);
    return c;
}

// Builds the editor with its text already in place and leaves it in the cell as the accessory
// view, which is where field() looks for it later.
TableCell *EntryElement::make_cell(FormViewController &form) {
    TableCell *c = Element::make_cell(form);
    auto *f = new QLineEdit(c);
    f->setObjectName("entry");
    f->setFrame(false);
    f->setText(text);
    f->setPlaceholderText(placeholder);
    f->setEchoMode(secure ? QLineEdit::Password : QLineEdit::Normal);
    f->setEnabled(enabled);
    f->setFont(system_font(17));
    f->setStyleSheet("background: transparent;");
    // The editor belongs to the cell, which can outlive the element, so the handler must not hold
    // a bare pointer or keep the element alive. The weak pointer is empty unless a shared_ptr owns
    // the element, and edits are then dropped. The other editing rows use the same pattern.
    std::weak_ptr<Element> weak = weak_from_this();
    // textEdited reports typing only, unlike textChanged, so a setText() from code does not run
    // on_changed.
    QObject::connect(f, &QLineEdit::textEdited, f, [weak](const QString &t) {
        auto self = std::static_pointer_cast<EntryElement>(weak.lock());
        if (!self) return;
        self->text = t;
        if (self->on_changed) self->on_changed(*self);
    });
    f->resize(c->width() / 2, 30);
    c->set_accessory_view(f);
    return c;
}

void EntryElement::selected(FormViewController &form) {
    // A tap anywhere on the row puts the cursor in the field; a disabled field is left alone.
    if (QLineEdit *f = field(); f && f->isEnabled()) f->setFocus(Qt::MouseFocusReason);
    Element::selected(form);
}

// Null while the element has no cell, or when the cell's accessory is not a line edit, so callers
// must check.
QLineEdit *EntryElement::field() const {
    return cell() ? qobject_cast<QLineEdit *>(cell()->accessory_view()) : nullptr;
}

TableCell *BooleanElement::make_cell(FormViewController &form) {
    TableCell *c = Element::make_cell(form);
    auto *s = new Switch(QRect(0, 0, 51, 31), nullptr);
    s->set_on(value);
    s->setEnabled(enabled);
    std::weak_ptr<Element> weak = weak_from_this();
    // Switch calls this for a touch only; set_on() is silent, so set_value() below cannot come
    // back through here.
    s->on_changed = [weak](bool on) {
        auto self = std::static_pointer_cast<BooleanElement>(weak.lock());
        if (!self) return;
        self->value = on;
        if (self->on_changed) self->on_changed(*self);
    };
    c->set_accessory_view(s);
    return c;
}

// Changes the value and moves the switch of an existing cell without calling on_changed. With no
// cell the value alone is kept, and make_cell reads it later.
void BooleanElement::set_value(bool v) {
    value = v;
    if (cell())
        if (auto *s = dynamic_cast<Switch *>(cell()->accessory_view())) s->set_on(v);
}

// The whole row acts as the switch. Since set_value() is silent, on_changed has to be called here,
// and it runs once for a tap.
void BooleanElement::selected(FormViewController &form) {
    set_value(!value);
    if (on_changed) on_changed(*this);
    Element::selected(form);
}

// The slider works in 1000 whole steps over min to max. With a range of 0 to 5, a value of 2 gives
// step 400, and step 400 gives back 0 + 5 * 400 / 1000 = 2.
TableCell *SliderElement::make_cell(FormViewController &form) {
    TableCell *c = Element::make_cell(form);
    auto *s = new QSlider(Qt::Horizontal);
    s->setRange(0, 1000);
    // An empty range takes a span of 1, which avoids a division by zero; the slider then starts at
    // step 0.
    double span = max > min ? max - min : 1.0;
    // Set before the connect below, so placing the handle for a new cell is not reported as a
    // change.
    s->setValue(int(std::lround((std::clamp(value, min, max) - min) / span * 1000)));
    s->setEnabled(enabled);
    s->resize(150, 30);
    std::weak_ptr<Element> weak = weak_from_this();
    QObject::connect(s, &QSlider::valueChanged, s, [weak](int v) {
        auto self = std::static_pointer_cast<SliderElement>(weak.lock());
        if (!self) return;
        double span = self->max > self->min ? self->max - self->min : 1.0;
        self->value = self->min + span * v / 1000.0;
        if (self->on_changed) self->on_changed(*self);
    });
    c->set_accessory_view(s);
    return c;
}

void SliderElement::set_value(double v) {
    value = v;
    if (cell())
        if (auto *s = qobject_cast<QSlider *>(cell()->accessory_view())) {
            double span = max > min ? max - min : 1.0;
            // setValue() emits valueChanged when the step moves, and the handler from make_cell
            // then stores the step's own value and calls on_changed. In a range of 0 to 5, 1.2345
            // lands on step 247 and is held as 1.235.
            s->setValue(int(std::lround((std::clamp(v, min, max) - min) / span * 1000)));
        }
}

TableCell *ButtonElement::make_cell(FormViewController &form) {
    TableCell *c = Element::make_cell(form);
    c->text_label()->setAlignment(Qt::AlignCenter);
    // Replaces the black that base_cell() gave the text; a disabled button keeps the same grey as
    // other rows.
    set_text_color(c->text_label(), enabled ? QColor(0, 122, 255) : kDisabledText);
    return c;
}

// Formats the date as the editor in make_cell does; an invalid date gives an empty text.
QString DateElement::display_text() const {
    if (!date.isValid()) return {};
    return date.toString(mode == Mode::date ? QStringLiteral("yyyy-MM-dd") : QStringLiteral("HH:mm:ss"));
}

TableCell *DateElement::make_cell(FormViewController &form) {
    TableCell *c = Element::make_cell(form);
    auto *e = new QDateTimeEdit();
    e->setDisplayFormat(mode == Mode::date ? QStringLiteral("yyyy-MM-dd") : QStringLiteral("HH:mm:ss"));
    // The editor shows the date's own numbers: it would convert them to its time spec otherwise
    // (a zone-free wall-clock time is held as UTC).
    if (date.isValid()) {
        // The time spec has to be in place before setDateTime(), which converts to the spec in
        // force at that moment. Dates with another kind of spec leave the editor's own setting.
        if (date.timeSpec() == Qt::UTC || date.timeSpec() == Qt::LocalTime) e->setTimeSpec(date.timeSpec());
        // Filled before the signal is connected, so showing the date does not count as an edit.
        // With an invalid date the editor keeps its default and the element's date stays invalid
        // until the user changes something.
        e->setDateTime(date);
    }
    e->setEnabled(enabled);
    e->resize(130, 30);
    std::weak_ptr<Element> weak = weak_from_this();
    QObject::connect(e, &QDateTimeEdit::dateTimeChanged, e, [weak](const QDateTime &d) {
        auto self = std::static_pointer_cast<DateElement>(weak.lock());
        if (!self) return;
        self->date = d;
        if (self->on_changed) self->on_changed(*self);
    });
    c->set_accessory_view(e);
    return c;
}

// ---- radio

RadioElement::RadioElement(std::vector<QString> items, int64_t selected, QString caption)
    : Element(std::move(caption)), selected_index(selected) {
    set_items(std::move(items));
}

std::shared_ptr<RadioElement> RadioElement::initWithItemsByImg(std::vector<QString> items, int64_t selected,
                                                               QString caption, QString current_name,
                                                               QString img_name) {
    // Starts with no items on purpose: the rows copy the picture name while they are built, so
    // both names must be set before set_items() runs. The selected index can follow later, because
    // rows read it only when their cells are made.
    auto r = std::make_shared<RadioElement>(std::vector<QString>{}, -1, QString());
    r->img_name = std::move(img_name);
    r->item_name = std::move(current_name);
    r->set_items(std::move(items));
    r->selected_index = selected;
    r->set_caption(caption);
    return r;
}

void RadioElement::set_items(std::vector<QString> items) {
    items_ = std::move(items);
    build_item_rows();
}

// Replaces the item section as a whole. item_section_ is a plain pointer into sections_, so it is
// good only until the next rebuild, and a pointer to an old section or row must not be kept across
// set_items().
void RadioElement::build_item_rows() {
    sections_.clear();
    presentation_mode = 2;
    auto section = std::make_shared<Section>();
    item_section_ = section.get();
    sections_.push_back(section);
    // The count is read again after every row.
    for (size_t i = 0; i < items_.size(); ++i)
        section->add(RadioItemElement::initWithItemsByImg(i, *this, item_name, img_name));
}

// Empty when the index is negative or past the end, so -1 can stand for no choice.
QString RadioElement::selected_text() const {
    return selected_index >= 0 && size_t(selected_index) < items_.size() ? items_[size_t(selected_index)]
                                                                         : QString();
}

TableCell *RadioElement::make_cell(FormViewController &form) {
    TableCell *c = Element::make_cell(form);
    c->detail_label()->setText(selected_text());
    c->set_accessory(TableCell::Accessory::disclosure);
    c->layout_subviews();
    return c;
}

void RadioElement::selected(FormViewController &form) {
    // The list page: this element's item section under the radio's title.
    auto list = std::make_shared<RootElement>(caption());
    list->grouped = true;
    // The sections are shared with the list, not copied, and add_section() points them at the new
    // list. From then on root() of an item row gives this list root. A later tap on the radio
    // builds a new list and points them at that one.
    for (auto &s : sections_) list->add_section(s);
    auto page = std::make_shared<FormViewController>(form.ui(), list, "RadioListController");
    // With a navigation controller the list is pushed; without one it is presented inside a new
    // one, where it is the only page. RadioItemElement::selected tells these two cases apart when
    // it closes the list.
    if (auto *nav = form.navigation_controller())
        nav->push(page, true);
    else
        form.present(std::make_shared<NavigationController>(form.ui(), page), true);
    Element::selected(form);
}

std::shared_ptr<RadioItemElement> RadioItemElement::initWithItemsByImg(size_t index, RadioElement &radio,
                                                                       const QString &current_name,
                                                                       const QString &img_name) {
    auto item = std::make_shared<RadioItemElement>();
    // A plain pointer back to the radio, which must outlive the row while the row can still be
    // tapped or drawn.
    item->radio = &radio;
    item->index = index;
    item->set_caption(index < radio.items().size() ? radio.items()[index] : QString());
    // The null test is needed because Qt treats a null string as equal to an empty one: without
    // it, a radio with no current name would give the picture to items with empty captions.
    if (!current_name.isNull() && current_name == item->caption()) item->image_name = img_name;
    return item;
}

TableCell *RadioItemElement::make_cell(FormViewController &form) {
    TableCell *c = Element::make_cell(form);
    if (!image_name.isEmpty()) {
        c->image_view()->set_image(form.ui().image_named(image_name.toStdString()));
        c->image_view()->setHidden(false);
    }
    // Read from the radio each time a cell is made, so a changed selected_index needs new cells
    // but no new rows.
    bool chosen = radio && radio->selected_index == int64_t(index);
    c->set_accessory(chosen ? TableCell::Accessory::checkmark : TableCell::Accessory::none);
    c->layout_subviews();
    return c;
}

void RadioItemElement::selected(FormViewController &form) {
    if (radio) {
        // Stored before on_changed and before the page closes, so the handler already sees the new
        // choice while the list is still up.
        radio->selected_index = int64_t(index);
        if (radio->on_changed) radio->on_changed(*radio);
    }
    Element::selected(form);
    // More than one page on the stack means the list was pushed, so it is popped. A stack of one
    // means it was presented in its own navigation controller, and the whole of that is dismissed.
    if (auto *nav = form.navigation_controller(); nav && nav->view_controllers().size() > 1)
        nav->pop(true);
    else
        form.dismiss(true);
}

// ---- segmented

TableCell *SegmentedElement::make_cell(FormViewController &) {
    auto *c = new TableCell();
    c->set_reuse_identifier(QString(kRowReusePrefix) + QString::fromStdString(key));
    c->set_background(QColor());  // clear, no background view
    c->set_selection_style(TableCell::Selection::none);
    View *content = c->content_view();
    // The cell gets a size and a layout now because the frames below are computed from the content
    // view's rectangle.
    set_frame(c, QRect(0, 0, 320, row_height()));
    c->layout_subviews();
    QRect b = content->rect();
    auto *container = new View(QRect(b.x() - 1, b.y(), b.width() + 2, b.height() + 1), content);
    set_autoresizing(container, flexible_width);
    std::vector<QString> titles;
    // An empty title goes in at each end, so the control's indexes are one ahead of the items:
    // items[0] is segment 1. selected_index is kept in the control's numbering, both when it is
    // set here and when a touch stores it.
    titles.push_back(QString());
    for (const QString &i : items) titles.push_back(i);
    titles.push_back(QString());
    // The end segments, 10 points each, lie beyond the row's edges: the titled ones span the row.
    QRect ctl(b.x() - 10, b.y(), b.width() + 20, b.height() + 1);
    // ctl is in the content view's coordinates and the parent is the container, so the container's
    // x is taken off. For a content 320 wide at 0, the container starts at -1 and the control at
    // -10, which is -9 inside the container. The control is 340 wide, and the titled segments
    // cover 0 to 320.
    auto *control = new SegmentedControl(titles, ctl.translated(-container->x(), 0), container);
    set_tag(control, kSegmentedControlTag);
    set_autoresizing(control, flexible_width);
    int last = control->count() - 1;
    control->set_segment_width(0, 10);
    control->set_segment_width(last, 10);
    // The end segments are there for the look only; disabled, they ignore touches.
    control->set_segment_enabled(0, false);
    control->set_segment_enabled(last, false);
    control->set_selected_index(int(selected_index));
    control->set_user_interaction_enabled(enabled);
    std::weak_ptr<Element> weak = weak_from_this();
    control->on_changed = [weak](int index) {
        auto self = std::static_pointer_cast<SegmentedElement>(weak.lock());
        if (!self) return;
        self->selected_index = index;
        if (self->on_changed) self->on_changed(*self);
        if (self->on_selected) self->on_selected(*self);
    };
    return c;
}

// The three lists run in parallel, one entry per title, and are not resized by the methods here. A
// width of 0 marks a segment as flexible.
SegmentedControl::SegmentedControl(std::vector<QString> titles, const QRect &frame, QWidget *parent)
    : View(frame, parent),
      titles_(std::move(titles)),
      enabled_(titles_.size(), true),
      widths_(titles_.size(), 0) {}

void SegmentedControl::set_segment_enabled(int i, bool on) {
    if (i >= 0 && i < count()) enabled_[size_t(i)] = on;
    update();
}

void SegmentedControl::set_segment_width(int i, int w) {
    if (i >= 0 && i < count()) widths_[size_t(i)] = w;
    update();
}

void SegmentedControl::set_apportions_by_content(bool on) {
    by_content_ = on;
    update();
}

// Fixed widths are taken off first and the flexible segments share the rest. With a width of 340
// and segment widths 10, 0, 0, 10, the share is 320 / 2 = 160 and the segments start at 0, 10, 170
// and 330. An index out of range gives an empty rectangle.
QRect SegmentedControl::segment_rect(int i) const {
    int fixed = 0, flex = 0;
    for (int w : widths_) w > 0 ? fixed += w : ++flex;
    double share = flex ? double(width() - fixed) / flex : 0;
    // By content: the flexible segments share the room in proportion to their titles with their
    // insets.
    std::vector<double> part(titles_.size(), share);
    if (by_content_ && flex) {
        // Measured at the wished size, not with title_font(): that one calls segment_rect()
        // itself, so using it here would never end.
        const QFontMetrics fm(system_font(points_));
        double all = 0;
        for (int k = 0; k < count(); ++k)
            if (widths_[size_t(k)] <= 0)
                all += part[size_t(k)] = fm.horizontalAdvance(titles_[size_t(k)]) + 2 * kTitleInset;
        // Scales the wished widths to the room there is: wishes of 60 and 140 in a room of 300
        // become 90 and 210. Entries of fixed segments are scaled too, but the loop below does not
        // read them.
        for (double &p : part) p = all > 0 ? p * (width() - fixed) / all : share;
    }
    double x = 0;
    for (int k = 0; k < count(); ++k) {
        double w = widths_[size_t(k)] > 0 ? widths_[size_t(k)] : part[size_t(k)];
        // Both edges are rounded, not the width, so neighbours meet with no gap or overlap. Three
        // equal segments in a width of 100 have edges at 0, 33, 67 and 100, and so are 33, 34 and
        // 33 wide.
        if (k == i)
            return QRect(int(std::lround(x)), 0, int(std::lround(x + w)) - int(std::lround(x)), height());
        x += w;
    }
    return {};
}

// Moves the highlight without calling on_changed; only a touch reports.
void SegmentedControl::set_selected_index(int i) {
    selected_ = i;
    update();
}

void SegmentedControl::set_title_points(double points) {
    points_ = points;
    update();
}

// Tries sizes from the wished one down in steps of one point until every title fits its segment
// less the insets. From 10 points it tries 10 and 9 and then settles for 8 whether that fits or
// not. A wished size of 8 or less is used as it is.
QFont SegmentedControl::title_font(int) const {
    // One size for all titles, so that the row reads evenly.
    auto fits = [&](const QFont &f) {
        const QFontMetrics fm(f);
        for (int k = 0; k < count(); ++k)
            if (fm.horizontalAdvance(titles_[size_t(k)]) > segment_rect(k).width() - 2 * kTitleInset)
                return false;
        return true;
    };
    for (double pt = points_; pt > 8; pt -= 1)
        if (QFont f = system_font(pt); fits(f)) return f;
    return system_font(std::min(points_, 8.0));
}

void SegmentedControl::touches_ended(const Touch &t) {
    for (int i = 0; i < count(); ++i)
        if (segment_rect(i).contains(t.location.toPoint())) {
            // A touch on a disabled segment or on the one already chosen changes nothing, so
            // on_changed means a real change.
            if (!enabled_[size_t(i)] || i == selected_) return;
            selected_ = i;
            update();
            if (on_changed) on_changed(i);
            return;
        }
}

void SegmentedControl::paintEvent(QPaintEvent *e) {
    View::paintEvent(e);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Grey follows either switch. SegmentedElement disables the control through user interaction,
    // so isEnabled() alone would not show it.
    QColor tint = isEnabled() && user_interaction_enabled() ? QColor(0, 122, 255) : QColor(160, 160, 160);
    // The half pixel puts the one-pixel outline on pixel centres, which keeps it sharp with
    // antialiasing on.
    QRectF all = QRectF(rect()).adjusted(0.5, 4.5, -0.5, -4.5);
    p.setPen(QPen(tint, 1));
    p.setBrush(Qt::white);
    p.drawRoundedRect(all, 4, 4);
    for (int i = 0; i < count(); ++i) {
        QRect r = segment_rect(i);
        QRectF cell(r.x(), all.top(), r.width(), all.height());
        if (i == selected_) p.fillRect(cell, tint);
        if (i > 0) p.drawLine(QPointF(r.x() + 0.5, all.top()), QPointF(r.x() + 0.5, all.bottom()));
        p.setPen(i == selected_ ? Qt::white : tint);
        p.setFont(title_font(i));
        p.drawText(cell.adjusted(kTitleInset, 0, -kTitleInset, 0), Qt::AlignCenter, titles_[size_t(i)]);
        // Puts the tint back after the text, which may have been white; the next dividing line is
        // drawn with this pen.
        p.setPen(QPen(tint, 1));
    }
}

// Repaints but does not call on_changed, so code can set the switch without hearing its own
// change.
void Switch::set_on(bool on) {
    on_ = on;
    update();
}

void Switch::touches_ended(const Touch &t) {
    // The finger must lift inside the switch; sliding off before letting go leaves it as it was.
    if (!isEnabled() || !rect().contains(t.location.toPoint())) return;
    set_on(!on_);
    if (on_changed) on_changed(on_);
}

void Switch::paintEvent(QPaintEvent *e) {
    View::paintEvent(e);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
    double rad = r.height() / 2;
    p.setPen(QPen(QColor(220, 220, 220), 1));
    p.setBrush(on_ ? (isEnabled() ? QColor(76, 217, 100) : QColor(170, 225, 180)) : QColor(255, 255, 255));
    p.drawRoundedRect(r, rad, rad);
    // The knob is 2 less than the track's height, with a margin of 1. At the 51 by 31 size used
    // for rows the track runs from 1 to 50 and the knob is 27 wide: it starts at 22 when on and at
    // 2 when off.
    double d = r.height() - 2;
    QRectF knob(on_ ? r.right() - d - 1 : r.left() + 1, r.top() + 1, d, d);
    p.setBrush(Qt::white);
    p.setPen(QPen(QColor(200, 200, 200), 1));
    p.drawEllipse(knob);
}

// ---- sections and roots

void Section::add(std::shared_ptr<Element> e) {
    if (!e) return;
    e->section_ = this;
    elements_.push_back(std::move(e));
}

Element *Section::element_by_key(const std::string &k) const {
    for (const auto &e : elements_)
        if (!e->key.empty() && e->key == k) return e.get();
    return nullptr;
}

RadioSection::RadioSection(std::vector<QString> items, int64_t selected, QString t)
    : Section(std::move(t)), items_(std::move(items)), selected_(selected) {
    for (size_t i = 0; i < items_.size(); ++i) add(std::make_shared<RadioSectionItem>(items_[i], i, this));
}

// Only stores the index; the checkmarks follow when the cells are made again, as
// RadioSectionItem::selected does through reload().
void RadioSection::set_selected_index(int64_t i) {
    selected_ = i;
}

void RootElement::add_section(std::shared_ptr<Section> s) {
    if (!s) return;
    s->root_ = this;
    sections_.push_back(std::move(s));
}

Element *RootElement::element_by_key(const std::string &k) const {
    for (const auto &s : sections_)
        if (Element *e = s->element_by_key(k)) return e;
    return nullptr;
}

Section *RootElement::section_by_key(const std::string &k) const {
    for (const auto &s : sections_)
        if (!s->key.empty() && s->key == k) return s.get();
    return nullptr;
}

// Compares addresses only and does not look into the element. Rows of a sub-form are not searched,
// just those directly in this root's sections.
bool RootElement::contains(const Element *e) const {
    for (const auto &s : sections_)
        for (const auto &x : s->elements())
            if (x.get() == e) return true;
    return false;
}

TableCell *RootElement::make_cell(FormViewController &form) {
    TableCell *c = Element::make_cell(form);
    c->set_accessory(TableCell::Accessory::disclosure);
    return c;
}

void RootElement::selected(FormViewController &form) {
    // Needs a root owned by a shared_ptr, since the page that opens shares it. on_selected runs
    // after the page has been opened.
    auto self = std::static_pointer_cast<RootElement>(shared_from_this());
    form.open_element(self);
    Element::selected(form);
}

// ---- the form page

FormViewController::FormViewController(Ui &ui, std::shared_ptr<RootElement> root, std::string class_name)
    : ViewController(ui, std::move(class_name)),
      root_(root ? std::move(root) : std::make_shared<RootElement>()) {
    set_title(root_->title());
}

FormViewController::~FormViewController() {
    // Going away with the overlay still up must also turn off the network indicator that
    // show_loading() turned on, as hide_loading() will not run any more.
    if (overlay_) ui().platform().ui().set_network_activity_visible(false);
}

void FormViewController::set_root(std::shared_ptr<RootElement> root) {
    root_ = root ? std::move(root) : std::make_shared<RootElement>();
    set_title(root_->title());
    reload();
}

View *FormViewController::load_view() {
    View *v = ViewController::load_view();
    // The table's style is read from the root here, once; set_root() later changes the rows but
    // not the style.
    table_ = new TableView(ui().loop(), v->rect(), v,
                           root_->grouped ? TableView::Style::grouped : TableView::Style::plain);
    set_autoresizing(table_, flexible_width | flexible_height);
    set_up_table(*table_);
    return v;
}

TableView *FormViewController::table() {
    // Asking for the view first matters, because load_view() is what creates table_.
    view();
    return table_;
}

void FormViewController::set_up_table(TableView &t) {
    t.set_data_source(this);
    t.set_table_delegate(this);
    // Comes last: the reload makes the table ask its data source, which must be set by then.
    reload();
}

// Fills two parallel lists, so a table section number indexes both. With sections A, B and C and B
// hidden, table section 1 is C. The entries are plain pointers into root_, so after rows are
// removed reload() must run before the table asks again.
void FormViewController::map_rows() {
    shown_sections_.clear();
    shown_rows_.clear();
    for (const auto &s : root_->sections()) {
        if (s->hidden) continue;
        std::vector<Element *> rows;
        for (const auto &e : s->elements())
            if (!e->hidden) rows.push_back(e.get());
        shown_sections_.push_back(s.get());
        shown_rows_.push_back(std::move(rows));
    }
}

void FormViewController::reload() {
    // Before the view is loaded there is nothing to refresh; set_up_table() does the first reload.
    if (!table_) return;
    // The mapping must be renewed before the table reloads, since the table then asks for counts
    // and cells from it.
    map_rows();
    table_->reload_data();
}

// Null for a position outside the mapping, which the table callbacks below check for.
Element *FormViewController::element_at(IndexPath p) const {
    if (p.section < 0 || size_t(p.section) >= shown_rows_.size()) return nullptr;
    const auto &rows = shown_rows_[size_t(p.section)];
    return p.row >= 0 && size_t(p.row) < rows.size() ? rows[size_t(p.row)] : nullptr;
}

int FormViewController::number_of_sections(TableView &) {
    return int(shown_sections_.size());
}

int FormViewController::number_of_rows(TableView &, int s) {
    return s >= 0 && size_t(s) < shown_rows_.size() ? int(shown_rows_[size_t(s)].size()) : 0;
}

TableCell *FormViewController::cell_for_row(TableView &, IndexPath p) {
    Element *e = element_at(p);
    if (!e) return nullptr;
    TableCell *c = e->make_cell(*this);
    // Remembered so that set_value() and field() can reach the control on screen. It is set after
    // make_cell(), so inside that call cell() still gives the earlier cell.
    e->cell_ = c;
    style_cell(*c, *e, p);
    return c;
}

QString FormViewController::title_for_header(TableView &, int s) {
    return s >= 0 && size_t(s) < shown_sections_.size() ? shown_sections_[size_t(s)]->title : QString();
}

QString FormViewController::title_for_footer(TableView &, int s) {
    return s >= 0 && size_t(s) < shown_sections_.size() ? shown_sections_[size_t(s)]->footer : QString();
}

QWidget *FormViewController::view_for_header(TableView &, int s) {
    if (s < 0 || size_t(s) >= shown_sections_.size()) return nullptr;
    const auto &make = shown_sections_[size_t(s)]->header_view;
    return make ? make() : nullptr;
}

int FormViewController::height_for_row(TableView &t, IndexPath p) {
    Element *e = element_at(p);
    return e ? e->row_height() : t.row_height();
}

void FormViewController::table_did_select_row(TableView &, IndexPath p) {
    if (Element *e = element_at(p)) tap(*e);
}

void FormViewController::table_will_display_cell(TableView &, TableCell &cell, IndexPath p) {
    if (Element *e = element_at(p)) cell_will_appear(cell, *e, p);
}

void FormViewController::tap(Element &e) {
    // Rows do not react while the loading overlay is up, even if a tap still arrives.
    if (!e.enabled || loading()) return;
    // A handler may replace the root or remove rows, which could destroy the element in the middle
    // of its own selected(); this reference keeps it until the call returns.
    auto keep = e.shared_from_this();
    e.selected(*this);
}

TableCell *FormViewController::cell_for(const Element &e) const {
    return e.cell_;
}

// Gives a page in all cases: the registered class when its factory returns one, otherwise the
// plain form page. A name that is not registered is logged; a factory that returns null falls
// through without a message.
std::shared_ptr<ViewController> FormViewController::make_page(std::shared_ptr<RootElement> form) {
    if (!form->controller_name.empty()) {
        if (const FormClasses::Factory *f = ui().form_classes().find(form->controller_name)) {
            if (auto page = (*f)(ui(), form)) return page;
        } else {
            MLOG_T(
                2,
                "warn: make_page(): no page class '%s' is registered; the plain form page shows it. %s:%d\n",
                form->controller_name.c_str(), MLOG_AT);
        }
    }
    return std::make_shared<FormViewController>(ui(), form);
}

void FormViewController::open_element(std::shared_ptr<RootElement> sub) {
    auto page = make_page(std::move(sub));
    if (auto *nav = navigation_controller())
        nav->push(page, true);
    else
        present(std::make_shared<NavigationController>(ui(), page), true);
}

void FormViewController::show_loading() {
    // A second call does nothing, so the network indicator is turned on once and one
    // hide_loading() undoes it.
    if (overlay_) return;
    View *v = view();
    auto *o = new View(v->rect(), v);
    o->set_background(QColor(0, 0, 0, 102));  // black at 40 %
    set_autoresizing(o, flexible_width | flexible_height);
    auto *spin = new ActivityIndicator(ui().loop(), ActivityIndicator::white_large, o);
    set_frame(spin, QRect(v->width() / 2 - 18, v->height() / 2 - 18, 37, 37));
    set_autoresizing(
        spin, flexible_left_margin | flexible_right_margin | flexible_top_margin | flexible_bottom_margin);
    spin->start_animating();
    o->show();
    // Raised above the table, which is a child of the same view.
    o->raise();
    overlay_ = o;
    if (table_) table_->set_user_interaction_enabled(false);
    ui().platform().ui().set_network_activity_visible(true);
}

void FormViewController::hide_loading() {
    // Without an overlay there is nothing to undo, so a spare call does not turn off the network
    // indicator.
    if (!overlay_) return;
    delete overlay_.data();
    overlay_ = nullptr;
    if (table_) table_->set_user_interaction_enabled(true);
    ui().platform().ui().set_network_activity_visible(false);
}

}  // namespace platform::ui
