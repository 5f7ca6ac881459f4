/*
 * Builds and stacks the rows of a sectioned list and lays out and paints each row.
 * TableView::reload_data() asks the data source for cells and heights, then layout_rows() walks
 * the sections from the top, adding up one y offset that becomes the content height. A tap travels
 * the other way: a cell's touch handlers pass it to its table, which tells the delegate the path
 * stored in the cell at the last reload. Cells exist for all rows at once, so positions change
 * only when a layout or reload runs.
 */
#include "platform/ui/table.h"

#include <QFontMetrics>
#include <QPainter>

namespace platform::ui {

// Asked once per row in reload_data(), so a later change of the table's row height shows only
// after another reload.
int TableDataSource::height_for_row(TableView &t, IndexPath) {
    return t.row_height();
}

// ---- TableCell

namespace {

// The count badge: white bold text on a red pill, painted here rather than by a style sheet
// (a style sheet on a label inside a translucent cell left the pill unpainted).
class BadgeLabel : public QLabel {
  public:
    explicit BadgeLabel(QWidget *parent) : QLabel(parent) {
        setFont(system_font(13, true));
        setAlignment(Qt::AlignCenter);
        // Lets a press on the badge reach the cell beneath, so the row can still be tapped there.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_TranslucentBackground);
    }

  protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 59, 48));
        // Half the height as radius gives round ends: an 18 high badge at its minimum width of 18
        // is a circle.
        const qreal r = height() / 2.0;
        p.drawRoundedRect(QRectF(rect()), r, r);
        p.setPen(Qt::white);
        p.setFont(font());
        p.drawText(rect(), Qt::AlignCenter, text());
    }
};

}  // namespace

TableCell::TableCell(QWidget *parent) : View(parent) {
    set_background(Qt::white);
    content_ = new View(this);
    image_ = new ImageView(content_);
    image_->set_content_mode(ContentMode::aspect_fit);
    image_->setHidden(true);
    text_ = make_label(content_, {}, {}, 17, Qt::black, Qt::AlignVCenter | Qt::AlignLeft);
    detail_ = make_label(content_, {}, {}, 15, QColor(128, 128, 128), Qt::AlignVCenter | Qt::AlignRight);
    badge_ = new BadgeLabel(this);
    badge_->setHidden(true);
}

void TableCell::set_accessory(Accessory a) {
    accessory_ = a;
    layout_subviews();
    update();
}

void TableCell::set_accessory_view(QWidget *v) {
    // Passing the current view again must not delete it. The QPointer turns null by itself if the
    // view was destroyed elsewhere.
    if (accessory_view_ && accessory_view_ != v) delete accessory_view_.data();
    accessory_view_ = v;
    if (v) {
        v->setParent(this);
        // Qt hides a widget when its parent changes, so it has to be shown again.
        v->show();
    }
    layout_subviews();
}

void TableCell::set_badge_text(const QString &t) {
    badge_->setText(t);
    badge_->setHidden(t.isEmpty());
    layout_subviews();
}

QString TableCell::badge_text() const {
    return badge_->text();
}

// Works from the right edge inwards: accessory, then badge, then the content view in what is left.
// In a 320 wide cell with a disclosure mark, right is 290; an 18 wide badge goes to x 266 and
// leaves 262 for the content.
void TableCell::layout_subviews() {
    int w = width(), h = height();
    int right = w;
    if (accessory_view_) {
        QSize s = accessory_view_->size();
        accessory_view_->move(w - 10 - s.width(), (h - s.height()) / 2);
        right = w - 15 - s.width();
    } else if (accessory_ != Accessory::none) {
        right = w - 30;
    }
    // isHidden() rather than isVisible(), which would be false for as long as a parent is not
    // shown yet.
    if (!badge_->isHidden()) {
        int bw = std::max(18, QFontMetrics(badge_->font()).horizontalAdvance(badge_->text()) + 10);
        badge_->setGeometry(right - bw - 6, (h - 18) / 2, bw, 18);
        right -= bw + 10;
    }
    set_frame(content_, QRect(0, 0, std::max(0, right), h));
    int x = 15;
    if (!image_->isHidden() && !image_->image().isNull()) {
        image_->setGeometry(x, (h - 29) / 2, 29, 29);
        x += 29 + 10;
    }
    int cw = content_->width();
    // A value that reaches the cell's own edge keeps the inset the title keeps on the left; one
    // before an accessory or a badge has their room to its right already.
    const int end = right == w ? 15 : 5;
    text_->setGeometry(x, 0, std::max(0, cw - x - 5), h);
    QFontMetrics fm(text_->font());
    // The detail starts where the title's measured text ends, plus 8 of slack. A title that fills
    // the row leaves the detail a width of 0, so the title wins.
    int tw = std::min(cw - x, fm.horizontalAdvance(text_->text()) + 8);
    detail_->setGeometry(x + tw, 0, std::max(0, cw - x - tw - end), h);
}

void TableCell::resizeEvent(QResizeEvent *e) {
    View::resizeEvent(e);
    layout_subviews();
}

void TableCell::paintEvent(QPaintEvent *e) {
    View::paintEvent(e);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Filled first, so that the separator and the accessory mark stay visible on a pressed row.
    if (pressed_ && selection_ != Selection::none) p.fillRect(rect(), QColor(217, 217, 217));
    p.setPen(QColor(220, 220, 220));
    p.drawLine(separator_inset_, height() - 1, width(), height() - 1);
    if (!accessory_view_ && accessory_ != Accessory::none) {
        // Both marks fit in the 30 that layout_subviews() keeps free at the right.
        int cx = width() - 18, cy = height() / 2;
        if (accessory_ == Accessory::disclosure) {
            p.setPen(QPen(QColor(199, 199, 204), 2));
            p.drawPolyline(
                QPolygonF({QPointF(cx - 3, cy - 6), QPointF(cx + 3, cy), QPointF(cx - 3, cy + 6)}));
        } else {
            p.setPen(QPen(QColor(0, 122, 255), 2));
            p.drawPolyline(
                QPolygonF({QPointF(cx - 7, cy), QPointF(cx - 2, cy + 5), QPointF(cx + 6, cy - 6)}));
        }
    }
}

void TableCell::touches_began(const Touch &) {
    pressed_ = true;
    update();
}

void TableCell::touches_ended(const Touch &t) {
    pressed_ = false;
    update();
    // A finger lifted outside the row selects nothing. The call comes last because the delegate
    // may reload the table, which deletes this cell.
    if (table_ && rect().contains(t.location.toPoint())) table_->cell_tapped(this);
}

void TableCell::touches_cancelled() {
    pressed_ = false;
    update();
}

// ---- TableView

TableView::TableView(MainLoop &loop, const QRect &frame, QWidget *parent, Style style)
    : ScrollView(loop, frame, parent), style_(style) {
    set_background(style == Style::grouped ? QColor(239, 239, 244) : Qt::white);
    set_always_bounce_vertical(true);
}

// The vectors hold plain pointers; rows, headers and footers are children of content() and are
// freed through Qt's parent ownership.
TableView::~TableView() = default;

int TableView::row_count(int section) const {
    return section >= 0 && section < section_count() ? int(rows_[size_t(section)].size()) : 0;
}

TableCell *TableView::cell_at(IndexPath p) const {
    if (p.section < 0 || p.section >= section_count() || p.row < 0 || p.row >= row_count(p.section))
        return nullptr;
    return rows_[size_t(p.section)][size_t(p.row)];
}

// Setting the same view again keeps it and only runs the layout, which picks up a changed height.
void TableView::set_table_footer_view(View *v) {
    if (footer_ && footer_ != v) delete footer_.data();
    footer_ = v;
    if (v) {
        v->setParent(content());
        v->show();
    }
    layout_rows();
}

void TableView::reload_data() {
    for (auto &s : rows_)
        for (TableCell *c : s) delete c;
    rows_.clear();
    if (!source_) {
        layout_rows();
        return;
    }
    int sections = source_->number_of_sections(*this);
    for (int s = 0; s < sections; ++s) {
        std::vector<TableCell *> row;
        int n = source_->number_of_rows(*this, s);
        for (int r = 0; r < n; ++r) {
            TableCell *c = source_->cell_for_row(*this, {s, r});
            // A null cell becomes an empty one, so that positions in rows_ keep matching the index
            // paths.
            if (!c) c = new TableCell();
            c->setParent(content());
            c->table_ = this;
            c->path_ = {s, r};
            int h = source_->height_for_row(*this, {s, r});
            // Only the height matters here: layout_rows() reads it back from the cell and sets the
            // final position.
            set_frame(c, QRect(0, 0, width(), h));
            row.push_back(c);
        }
        rows_.push_back(std::move(row));
    }
    layout_rows();
}

// For a grouped section with a title and two rows of 44, the rows land at y 38 and 82, and the
// closing gap of 20 makes the content 146 high.
void TableView::layout_rows() {
    // Header views from the data source are deleted here too, so it must supply a new one on each
    // call.
    for (QWidget *d : decorations_) delete d;
    decorations_.clear();
    int y = 0, w = width();
    bool grouped = style_ == Style::grouped;
    for (size_t s = 0; s < rows_.size(); ++s) {
        int sec = int(s);
        QWidget *hv = source_ ? source_->view_for_header(*this, sec) : nullptr;
        QString ht = source_ ? source_->title_for_header(*this, sec) : QString();
        if (hv) {
            hv->setParent(content());
            hv->move(0, y + (grouped ? 10 : 0));
            hv->resize(w, hv->height());
            hv->show();
            decorations_.push_back(hv);
            y += hv->height() + (grouped ? 10 : 0);
        } else if (!ht.isEmpty()) {
            auto *l = make_label(content(), QRect(15, y + (grouped ? 14 : 0), w - 30, 24),
                                 grouped ? ht.toUpper() : ht, 13, QColor(109, 109, 114),
                                 Qt::AlignLeft | Qt::AlignBottom);
            l->show();
            decorations_.push_back(l);
            y += 24 + (grouped ? 14 : 0);
        } else if (grouped) {
            y += 22;
        }
        for (TableCell *c : rows_[s]) {
            // Being hidden is not enough to skip a row, since new cells are hidden until the
            // show() below; the property marks those hidden on purpose. A skipped row takes no
            // height.
            if (c->isHidden() && c->property("mlib_row_hidden").toBool()) continue;
            set_frame(c, QRect(0, y, w, c->height()));
            if (table_delegate_) table_delegate_->table_will_display_cell(*this, *c, c->path_);
            c->show();
            y += c->height();
        }
        QString ft = source_ ? source_->title_for_footer(*this, sec) : QString();
        if (!ft.isEmpty()) {
            QFont f = system_font(13);
            // Measures the wrapped text at the label's own width, so that long footers push the
            // next section down.
            int fh =
                QFontMetrics(f).boundingRect(QRect(0, 0, w - 30, 1000), Qt::TextWordWrap, ft).height() + 12;
            auto *l = make_label(content(), QRect(15, y + 4, w - 30, fh), ft, 13, QColor(109, 109, 114),
                                 Qt::AlignLeft | Qt::AlignTop);
            l->setWordWrap(true);
            l->show();
            decorations_.push_back(l);
            y += fh + 4;
        }
    }
    if (grouped && !rows_.empty()) y += 20;
    if (footer_) {
        // The footer view keeps its own x, width and height; only y is set.
        set_frame(footer_, QRect(footer_->x(), y, footer_->width(), footer_->height()));
        footer_->show();
        y += footer_->height();
    }
    set_content_size(QSize(w, y));
}

void TableView::cell_tapped(TableCell *cell) {
    // Also guards select_row(), so a disabled row cannot be selected from code either.
    if (!cell->isEnabled() || !cell->user_interaction_enabled()) return;
    if (table_delegate_) table_delegate_->table_did_select_row(*this, cell->path_);
}

void TableView::select_row(IndexPath path) {
    if (TableCell *c = cell_at(path)) cell_tapped(c);
}

}  // namespace platform::ui
