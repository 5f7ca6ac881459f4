// Alert views, action sheets, the edit menu and the popover menu: panels that lie over a
// window, keep themselves alive while shown, and report the user's choice by index.
#pragma once
#include <QImage>
#include <QLineEdit>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "platform/ui/view.h"

namespace platform::ui {

class Ui;
class AlertView;

class AlertViewDelegate {
  public:
    virtual ~AlertViewDelegate() = default;
    virtual void alert_clicked(AlertView &, int /*button*/) {}
    virtual void alert_will_dismiss(AlertView &, int /*button*/) {}
    virtual void alert_did_dismiss(AlertView &, int /*button*/) {}
};

// A centred panel with a title, a message, an optional text field and buttons, over a
// dimmed window. Button indexes: the cancel button (when given) is 0, the others follow.
class AlertView : public std::enable_shared_from_this<AlertView> {
  public:
    enum class Style { plain, plain_text_input, secure_text_input };
    static std::shared_ptr<AlertView> create(Ui &ui, const QString &title, const QString &message,
                                             AlertViewDelegate *delegate, const QString &cancel,
                                             const std::vector<QString> &others = {});
    ~AlertView();

    void set_tag(int64_t t) { tag_ = t; }
    int64_t tag() const { return tag_; }
    QString title() const { return title_; }
    QString message() const { return message_; }
    void set_message(const QString &m);
    void set_style(Style s) { style_ = s; }
    Style style() const { return style_; }
    int button_count() const { return int(buttons_.size()); }
    QString button_title(int i) const;
    int cancel_index() const { return cancel_; }
    // The text field of the input styles (null otherwise, or before show()).
    QLineEdit *text_field() const { return field_; }
    // Called with the pressed button, besides the delegate.
    std::function<void(int)> on_click;

    // Shows it over the key window; false when there is none (logged).
    bool show();
    bool visible() const { return bool(overlay_); }
    // A user's press: clicked, will dismiss, did dismiss.
    void press(int index);
    // Takes it away as if that button was chosen, without the clicked call.
    void dismiss(int index);
    // The panel and its buttons while shown (for tests and screenshots).
    View *panel() const { return panel_; }
    Button *button(int index) const;

  private:
    AlertView(Ui &ui) : ui_(ui) {}
    Ui &ui_;
    int64_t tag_ = 0;
    QString title_, message_;
    Style style_ = Style::plain;
    std::vector<QString> buttons_;
    int cancel_ = -1;
    AlertViewDelegate *delegate_ = nullptr;
    QPointer<View> overlay_;
    View *panel_ = nullptr;
    QLineEdit *field_ = nullptr;
    std::vector<Button *> button_views_;
    std::shared_ptr<AlertView> self_;                               // alive while shown
    std::unique_ptr<QObject> guard_ = std::make_unique<QObject>();  // context of the overlay's signals
};

// Buttons in a column from the bottom of a view: the destructive one red, the cancel one
// last. `on_pick` gets the index (in the order given: destructive, others, cancel).
class ActionSheet : public std::enable_shared_from_this<ActionSheet> {
  public:
    static std::shared_ptr<ActionSheet> create(Ui &ui, const QString &title, const QString &cancel,
                                               const QString &destructive,
                                               const std::vector<QString> &others);
    ~ActionSheet();
    std::function<void(int)> on_pick;
    int button_count() const { return int(titles_.size()); }
    QString button_title(int i) const {
        return i >= 0 && i < button_count() ? titles_[size_t(i)] : QString();
    }
    int cancel_index() const { return cancel_; }
    int destructive_index() const { return destructive_; }
    bool show_in(QWidget *view);
    bool visible() const { return bool(overlay_); }
    void press(int index);
    View *panel() const { return panel_; }

  private:
    ActionSheet() = default;
    QString title_;
    std::vector<QString> titles_;
    int cancel_ = -1, destructive_ = -1;
    QPointer<View> overlay_;
    View *panel_ = nullptr;
    std::shared_ptr<ActionSheet> self_;
    std::unique_ptr<QObject> guard_ = std::make_unique<QObject>();
};

struct MenuItem {
    QString title;
    std::function<void()> action;
};

// The shared edit menu: a bar of items above a rectangle of a view. Showing it again draws a
// new bar for the items and target of that moment (a bar is never left showing items that
// are no longer behind it); a press anywhere outside the bar hides it, as does the target's
// going. An item acts by its place in the bar that is drawn.
class EditMenu {
  public:
    EditMenu();
    ~EditMenu();
    void set_items(std::vector<MenuItem> items) { items_ = std::move(items); }
    const std::vector<MenuItem> &items() const { return items_; }
    void set_target(const QRect &rect, QWidget *view);
    void set_visible(bool visible);
    bool visible() const { return bool(bar_); }
    // Runs an item of the drawn bar as a tap would: the bar hides, then the item acts.
    void pick(int index);
    View *bar() const { return bar_; }
    // The drawn bar's button of an item (null when hidden or out of range).
    Button *button(int index) const;
    // Called whenever a drawn bar hides (a pick, a press elsewhere, set_visible(false)), not
    // when a new bar replaces it.
    std::function<void()> on_hide;

  private:
    void draw();
    void take_down(bool tell);
    std::vector<MenuItem> items_;
    std::vector<MenuItem> shown_;  // the items of the drawn bar, in its order
    std::vector<Button *> buttons_;
    QRect rect_;
    QPointer<QWidget> target_;
    QPointer<View> bar_;
    std::unique_ptr<QObject> watcher_;  // presses outside the bar, while it is drawn
};

class PopoverMenu;

class PopoverMenuDelegate {
  public:
    virtual ~PopoverMenuDelegate() = default;
    virtual void popover_picked(PopoverMenu &, int /*row*/) {}
    virtual void popover_closed(PopoverMenu &) {}
};

// A small menu that points at a spot: a title and rows (texts or views of the caller),
// or a picture with a message. A tap outside closes it.
class PopoverMenu : public std::enable_shared_from_this<PopoverMenu> {
  public:
    static std::shared_ptr<PopoverMenu> create(Ui &ui, PopoverMenuDelegate *delegate);
    ~PopoverMenu();
    // Rows as texts.
    bool show_at(QPoint at, QWidget *in_view, const QString &title, const std::vector<QString> &rows);
    // Rows as views (taken over).
    bool show_views_at(QPoint at, QWidget *in_view, const QString &title, std::vector<QWidget *> rows);
    bool show_image_at(QPoint at, QWidget *in_view, const QImage &image, const QString &message);
    void close();
    bool visible() const { return bool(overlay_); }
    void pick(int row);
    View *panel() const { return panel_; }
    int row_count() const { return int(rows_.size()); }
    QWidget *row(int i) const { return i >= 0 && i < row_count() ? rows_[size_t(i)] : nullptr; }

  private:
    PopoverMenu(Ui &ui, PopoverMenuDelegate *d) : ui_(ui), delegate_(d) {}
    bool open(QPoint at, QWidget *in_view, QSize size);
    Ui &ui_;
    PopoverMenuDelegate *delegate_;
    QPointer<View> overlay_;
    View *panel_ = nullptr;
    std::vector<QWidget *> rows_;
    std::shared_ptr<PopoverMenu> self_;
    std::unique_ptr<QObject> guard_ = std::make_unique<QObject>();
};

}  // namespace platform::ui
