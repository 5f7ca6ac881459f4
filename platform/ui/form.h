// The table-form dialog package the settings pages are built on: a form is a root element
// holding sections of elements (labels, entries, switches, sliders, radio lists, radio
// sections, segmented choices, buttons, date pickers, badges), each found again by its key;
// a form controller shows it as a table and opens sub-forms and radio lists as pages.
//
// Rows: every element's row starts from the base row (title colour by the enabled state,
// interaction only while enabled, no selection style, the badge "1" while `need_badge`);
// a radio element can mark the item equal to `item_name` with the picture `img_name`; a
// segmented element lies between two empty, disabled end segments, so its selected index
// counts from 1.
//
// Tap actions are kept by their elements until the form goes: an action that needs its
// page holds it weakly (the page holds the form).
#pragma once
#include <QDateTime>
#include <QImage>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/controllers.h"
#include "platform/ui/table.h"

class QLineEdit;

namespace platform::ui {

class Section;
class RootElement;
class FormViewController;

// The fixed prefix of the rows' reuse identifiers (followed by the element's key).
inline constexpr const char *kRowReusePrefix = "QuickformElement_";
// The tag of a segmented element's control inside its row.
inline constexpr int64_t kSegmentedControlTag = 4321;

class Element : public std::enable_shared_from_this<Element> {
  public:
    explicit Element(QString caption = {}) : caption_(std::move(caption)) {}
    virtual ~Element() = default;

    std::string key;
    void set_caption(const QString &c) { caption_ = c; }
    const QString &caption() const { return caption_; }
    bool enabled = true;
    bool hidden = false;
    void setNeedBadge(bool on) { need_badge_ = on; }
    bool needBadge() const { return need_badge_; }
    // The tap action: runs when the row is tapped (after the element's own handling).
    std::function<void(Element &)> on_selected;

    Section *section() const { return section_; }
    RootElement *root() const;
    // The row as the form shows it now (null while not shown).
    TableCell *cell() const { return cell_; }

    // Makes the element's row: the base row, then what the kind adds.
    virtual TableCell *make_cell(FormViewController &form);
    // A tap on the row (the form has checked the enabled state).
    virtual void selected(FormViewController &form);
    virtual int row_height() const { return 44; }

  protected:
    // The base row shared by every kind.
    TableCell *base_cell();

  private:
    friend class Section;
    friend class FormViewController;
    QString caption_;
    bool need_badge_ = false;
    Section *section_ = nullptr;
    QPointer<TableCell> cell_;
};

class LabelElement : public Element {
  public:
    LabelElement(QString caption, QString value) : Element(std::move(caption)), value(std::move(value)) {}
    QString value;
    TableCell *make_cell(FormViewController &form) override;
};

class BadgeElement : public Element {
  public:
    BadgeElement(QString caption, QString badge) : Element(std::move(caption)), badge(std::move(badge)) {}
    QString badge;
    TableCell *make_cell(FormViewController &form) override;
};

class EntryElement : public Element {
  public:
    EntryElement(QString caption, QString text, QString placeholder, bool secure = false)
        : Element(std::move(caption)),
          text(std::move(text)),
          placeholder(std::move(placeholder)),
          secure(secure) {}
    QString text;
    QString placeholder;
    bool secure = false;
    std::function<void(EntryElement &)> on_changed;
    TableCell *make_cell(FormViewController &form) override;
    // A tap anywhere on the row puts the keyboard into its field.
    void selected(FormViewController &form) override;
    // The field of the row shown now.
    QLineEdit *field() const;
};

class BooleanElement : public Element {
  public:
    BooleanElement(QString caption, bool value) : Element(std::move(caption)), value(value) {}
    bool value = false;
    std::function<void(BooleanElement &)> on_changed;
    TableCell *make_cell(FormViewController &form) override;
    void selected(FormViewController &form) override;
    void set_value(bool v);
};

class SliderElement : public Element {
  public:
    SliderElement(QString caption, double value, double min, double max)
        : Element(std::move(caption)), value(value), min(min), max(max) {}
    double value, min, max;
    std::function<void(SliderElement &)> on_changed;
    TableCell *make_cell(FormViewController &form) override;
    void set_value(double v);
};

class ButtonElement : public Element {
  public:
    explicit ButtonElement(QString caption) : Element(std::move(caption)) {}
    TableCell *make_cell(FormViewController &form) override;
};

class DateElement : public Element {
  public:
    enum class Mode { date, time };
    DateElement(QString caption, QDateTime date, Mode mode)
        : Element(std::move(caption)), date(date), mode(mode) {}
    QDateTime date;
    Mode mode;
    std::function<void(DateElement &)> on_changed;
    TableCell *make_cell(FormViewController &form) override;
    // The text the row shows for the date ("yyyy-MM-dd" or "HH:mm:ss"); empty without one.
    QString display_text() const;
};

class RadioElement;

// One row of a radio list page.
class RadioItemElement : public Element {
  public:
    // Index and radio stored; the title is the radio's item at that index; when
    // `current_name` equals that title exactly, the row shows the picture `img_name`.
    static std::shared_ptr<RadioItemElement> initWithItemsByImg(size_t index, RadioElement &radio,
                                                                const QString &current_name,
                                                                const QString &img_name);
    size_t index = 0;
    RadioElement *radio = nullptr;
    // The picture on the row; empty for none.
    QString image_name;
    TableCell *make_cell(FormViewController &form) override;
    void selected(FormViewController &form) override;
};

// A title, item texts and the selected index; its row opens a list page of its items.
class RadioElement : public Element {
  public:
    RadioElement(std::vector<QString> items, int64_t selected, QString caption);
    // The radio with an image-marked item: plain set-up, then the image name, the current
    // name, the items (which builds the item rows), the selected index and the title.
    static std::shared_ptr<RadioElement> initWithItemsByImg(std::vector<QString> items, int64_t selected,
                                                            QString caption, QString current_name,
                                                            QString img_name);
    const std::vector<QString> &items() const { return items_; }
    // Sets the items and builds the item rows again.
    void set_items(std::vector<QString> items);
    int64_t selected_index = -1;
    // The item text that gets the picture, and the picture's name (either may be empty).
    QString item_name;
    QString img_name;
    std::function<void(RadioElement &)> on_changed;
    // The list page: one untitled section of item rows.
    const std::vector<std::shared_ptr<Section>> &sections() const { return sections_; }
    Section *item_section() const { return item_section_; }
    // How the list opens: 2, a page of its own.
    int presentation_mode = 0;
    QString selected_text() const;

    TableCell *make_cell(FormViewController &form) override;
    void selected(FormViewController &form) override;

  private:
    void build_item_rows();
    std::vector<QString> items_;
    std::vector<std::shared_ptr<Section>> sections_;
    Section *item_section_ = nullptr;
};

// Items shown as a segmented control between two empty end segments: item i (from 0)
// is the selected index i + 1; 0 and n + 1 can never be chosen.
class SegmentedElement : public Element {
  public:
    SegmentedElement(std::vector<QString> items, int64_t selected, QString caption)
        : Element(std::move(caption)), items(std::move(items)), selected_index(selected) {}
    std::vector<QString> items;
    int64_t selected_index = 0;
    std::function<void(SegmentedElement &)> on_changed;
    TableCell *make_cell(FormViewController &form) override;
};

class Section {
  public:
    explicit Section(QString title = {}) : title(std::move(title)) {}
    virtual ~Section() = default;
    QString title;
    std::string key;
    bool hidden = false;
    QString footer;
    // Makes the header view (the table owns what it returns); empty for the title.
    std::function<QWidget *()> header_view;

    void add(std::shared_ptr<Element> e);
    const std::vector<std::shared_ptr<Element>> &elements() const { return elements_; }
    RootElement *root() const { return root_; }
    // The element with that key in this section, else null.
    Element *element_by_key(const std::string &key) const;

  protected:
    friend class RootElement;
    friend class RadioElement;
    std::vector<std::shared_ptr<Element>> elements_;
    RootElement *root_ = nullptr;
};

// A section whose rows are the items of a choice: a tap marks the item.
class RadioSection : public Section {
  public:
    RadioSection(std::vector<QString> items, int64_t selected, QString title = {});
    const std::vector<QString> &items() const { return items_; }
    int64_t selected_index() const { return selected_; }
    void set_selected_index(int64_t i);
    std::function<void(RadioSection &)> on_changed;

  private:
    std::vector<QString> items_;
    int64_t selected_ = 0;
};

class RootElement : public Element {
  public:
    explicit RootElement(QString title = {}) : Element(std::move(title)) {}
    bool grouped = false;
    // The class of the page that shows this form (the registry makes it); empty for the
    // package's own page.
    std::string controller_name;
    const QString &title() const { return caption(); }
    void set_title(const QString &t) { set_caption(t); }

    void add_section(std::shared_ptr<Section> s);
    const std::vector<std::shared_ptr<Section>> &sections() const { return sections_; }
    void clear_sections() { sections_.clear(); }
    // The first element with that key in any section of this form (not of sub-forms).
    Element *element_by_key(const std::string &key) const;
    template <class T>
    T *find(const std::string &key) const {
        return dynamic_cast<T *>(element_by_key(key));
    }
    Section *section_by_key(const std::string &key) const;
    // Whether `e` is one of this form's own elements.
    bool contains(const Element *e) const;

    TableCell *make_cell(FormViewController &form) override;
    void selected(FormViewController &form) override;

  private:
    std::vector<std::shared_ptr<Section>> sections_;
};

// Form page classes by name: the package makes the page that a root names.
class FormClasses {
  public:
    using Factory = std::function<std::shared_ptr<ViewController>(Ui &, std::shared_ptr<RootElement>)>;
    void add(const std::string &name, Factory f) { factories_[name] = std::move(f); }
    bool has(const std::string &name) const { return factories_.count(name) != 0; }
    const Factory *find(const std::string &name) const {
        auto it = factories_.find(name);
        return it == factories_.end() ? nullptr : &it->second;
    }

  private:
    std::map<std::string, Factory> factories_;
};

// The segmented control: segments of titles side by side, each enabled or not, with its
// own width (0: an equal share of what is left); a tap selects an enabled segment.
class SegmentedControl : public View {
  public:
    SegmentedControl(std::vector<QString> titles, const QRect &frame, QWidget *parent);
    int count() const { return int(titles_.size()); }
    QString title(int i) const { return titles_[size_t(i)]; }
    void set_segment_enabled(int i, bool on);
    bool segment_enabled(int i) const { return enabled_[size_t(i)]; }
    void set_segment_width(int i, int w);
    // Segments of flexible width share the room in proportion to their titles' widths (with
    // their insets) instead of equally.
    void set_apportions_by_content(bool on);
    QRect segment_rect(int i) const;
    int selected_index() const { return selected_; }
    void set_selected_index(int i);
    // The size of the titles' system font (13 by default).
    void set_title_points(double points);
    double title_points() const { return points_; }
    // The clear room a title keeps from each edge of its segment.
    static constexpr int kTitleInset = 4;
    // The font segment i's title is drawn in, the same for all: the titles' font, smaller (down to
    // 8 points) when a title would not otherwise keep kTitleInset from its segment's edges.
    QFont title_font(int i) const;
    std::function<void(int)> on_changed;

  protected:
    void paintEvent(QPaintEvent *e) override;
    void touches_began(const Touch &) override {}
    void touches_ended(const Touch &t) override;

  private:
    std::vector<QString> titles_;
    std::vector<bool> enabled_;
    std::vector<int> widths_;
    int selected_ = -1;
    double points_ = 13;
    bool by_content_ = false;
};

// The on/off switch of a boolean row.
class Switch : public View {
  public:
    Switch(const QRect &frame, QWidget *parent) : View(frame, parent) {}
    bool on() const { return on_; }
    void set_on(bool on);
    std::function<void(bool)> on_changed;

  protected:
    void paintEvent(QPaintEvent *e) override;
    void touches_began(const Touch &) override {}
    void touches_ended(const Touch &t) override;

  private:
    bool on_ = false;
};

// Shows a form as a table and opens its sub-forms and radio lists as pages.
class FormViewController : public ViewController, public TableDataSource, public TableDelegate {
  public:
    FormViewController(Ui &ui, std::shared_ptr<RootElement> root,
                       std::string class_name = "FormViewController");
    ~FormViewController() override;
    RootElement &root() const { return *root_; }
    std::shared_ptr<RootElement> root_ptr() const { return root_; }
    void set_root(std::shared_ptr<RootElement> root);
    TableView *table();

    // Hooks. set_up_table hands the page its new table once (the package's own set-up is
    // this base version: data source, delegate, first load); pages override and call it.
    virtual void set_up_table(TableView &table);
    // The style provider: every row as it is made.
    virtual void style_cell(TableCell &, Element &, IndexPath) {}
    virtual void cell_will_appear(TableCell &, Element &, IndexPath) {}
    // Opens the page of a sub-form row (replaceable): by default the page the root names,
    // pushed on the navigation stack (or presented in one of its own).
    virtual void open_element(std::shared_ptr<RootElement> sub);
    // Makes the page for a form: the registered class it names, else the package's page.
    std::shared_ptr<ViewController> make_page(std::shared_ptr<RootElement> form);

    // Builds the rows again from the form.
    void reload();
    // The loading overlay: black at 40 % with a spinner over the table, the table taking
    // no touches, the network activity indicator on.
    void show_loading();
    void hide_loading();
    bool loading() const { return bool(overlay_); }
    View *loading_overlay() const { return overlay_; }

    // A tap on the element's row, as the user makes it (nothing when it is disabled).
    void tap(Element &e);
    // The row shown for the element, and its index path.
    TableCell *cell_for(const Element &e) const;

    // TableDataSource / TableDelegate
    int number_of_sections(TableView &) override;
    int number_of_rows(TableView &, int section) override;
    TableCell *cell_for_row(TableView &, IndexPath path) override;
    QString title_for_header(TableView &, int section) override;
    QString title_for_footer(TableView &, int section) override;
    QWidget *view_for_header(TableView &, int section) override;
    int height_for_row(TableView &, IndexPath path) override;
    void table_did_select_row(TableView &, IndexPath path) override;
    void table_will_display_cell(TableView &, TableCell &cell, IndexPath path) override;

  protected:
    View *load_view() override;

  private:
    void map_rows();
    Element *element_at(IndexPath p) const;
    std::shared_ptr<RootElement> root_;
    // Goes with the view when a window deletes it while the page lives on (a step still holds it).
    QPointer<TableView> table_;
    QPointer<View> overlay_;
    std::vector<Section *> shown_sections_;
    std::vector<std::vector<Element *>> shown_rows_;
};

}  // namespace platform::ui
