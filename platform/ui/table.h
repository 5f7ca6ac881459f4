// Table views: rows in sections inside a scroll view, with section headers and footers,
// plain or grouped, a footer view under the last section, and cells with a title, a detail
// text, a picture, an accessory and a badge.
#pragma once
#include <QLabel>
#include <QPointer>
#include <QString>
#include <functional>
#include <vector>

#include "platform/ui/view.h"

namespace platform::ui {

class TableView;

struct IndexPath {
    int section = 0;
    int row = 0;
    bool operator==(const IndexPath &o) const { return section == o.section && row == o.row; }
};

class TableCell : public View {
  public:
    enum class Accessory { none, disclosure, checkmark };
    enum class Selection { none, gray };
    explicit TableCell(QWidget *parent = nullptr);
    QLabel *text_label() const { return text_; }
    QLabel *detail_label() const { return detail_; }
    ImageView *image_view() const { return image_; }
    // The area the row's own controls go into.
    View *content_view() const { return content_; }
    void set_accessory(Accessory a);
    Accessory accessory() const { return accessory_; }
    // A view of the caller's in place of the accessory mark (the cell owns it).
    void set_accessory_view(QWidget *v);
    QWidget *accessory_view() const { return accessory_view_; }
    void set_selection_style(Selection s) { selection_ = s; }
    Selection selection_style() const { return selection_; }
    // The badge: hidden while empty.
    void set_badge_text(const QString &t);
    QString badge_text() const;
    QLabel *badge_label() const { return badge_; }
    void set_reuse_identifier(const QString &id) { reuse_ = id; }
    QString reuse_identifier() const { return reuse_; }
    // Where the line under the row begins (15 points in by default).
    void set_separator_inset(int left) { separator_inset_ = left, update(); }
    int separator_inset() const { return separator_inset_; }
    // Lays out the labels, the picture, the accessory and the badge for the current size.
    void layout_subviews();
    IndexPath index_path() const { return path_; }

  protected:
    void resizeEvent(QResizeEvent *e) override;
    void paintEvent(QPaintEvent *e) override;
    void touches_began(const Touch &t) override;
    void touches_ended(const Touch &t) override;
    void touches_cancelled() override;

  private:
    friend class TableView;
    View *content_;
    QLabel *text_, *detail_, *badge_;
    ImageView *image_;
    Accessory accessory_ = Accessory::none;
    QPointer<QWidget> accessory_view_;
    Selection selection_ = Selection::gray;
    QString reuse_;
    bool pressed_ = false;
    int separator_inset_ = 15;
    TableView *table_ = nullptr;
    IndexPath path_;
};

class TableDataSource {
  public:
    virtual ~TableDataSource() = default;
    virtual int number_of_sections(TableView &) { return 1; }
    virtual int number_of_rows(TableView &, int section) = 0;
    // A new cell; the table takes it.
    virtual TableCell *cell_for_row(TableView &, IndexPath path) = 0;
    virtual QString title_for_header(TableView &, int) { return {}; }
    virtual QString title_for_footer(TableView &, int) { return {}; }
    // A view of the caller's for the header (the table takes it); null for the title.
    virtual QWidget *view_for_header(TableView &, int) { return nullptr; }
    virtual int height_for_row(TableView &, IndexPath);
};

class TableDelegate {
  public:
    virtual ~TableDelegate() = default;
    virtual void table_did_select_row(TableView &, IndexPath) {}
    virtual void table_will_display_cell(TableView &, TableCell &, IndexPath) {}
};

class TableView : public ScrollView {
  public:
    enum class Style { plain, grouped };
    TableView(MainLoop &loop, const QRect &frame, QWidget *parent, Style style = Style::plain);
    ~TableView() override;
    Style style() const { return style_; }
    void set_data_source(TableDataSource *d) { source_ = d; }
    void set_table_delegate(TableDelegate *d) { table_delegate_ = d; }
    void set_row_height(int h) { row_height_ = h; }
    int row_height() const { return row_height_; }
    // Builds every row again from the data source.
    void reload_data();
    TableCell *cell_at(IndexPath path) const;
    int section_count() const { return int(rows_.size()); }
    int row_count(int section) const;
    // The view under the last section (the table owns it).
    void set_table_footer_view(View *v);
    View *table_footer_view() const { return footer_; }
    // A tap on a row, as the user makes it.
    void select_row(IndexPath path);

  private:
    friend class TableCell;
    void cell_tapped(TableCell *cell);
    void layout_rows();
    Style style_;
    TableDataSource *source_ = nullptr;
    TableDelegate *table_delegate_ = nullptr;
    int row_height_ = 44;
    std::vector<std::vector<TableCell *>> rows_;
    std::vector<QWidget *> decorations_;  // headers and footers
    QPointer<View> footer_;
};

}  // namespace platform::ui
