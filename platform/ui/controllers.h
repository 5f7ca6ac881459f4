// View controllers and navigation: the life cycle the screens implement, modal
// presentation, navigation stacks with their bar, tab controllers, split views for the
// tablet, page containers, windows, and the storyboard registry (scenes by identifier,
// segues by identifier with a prepare hook that sees the destination).
//
// Controllers are held by std::shared_ptr. A controller owns its view: containers lend the
// views of their children a place and take them back before they go, so no widget is
// deleted twice.
#pragma once
#include <QImage>
#include <QPointer>
#include <QString>
#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ui.h"
#include "platform/ui/view.h"

namespace platform::ui {

class NavigationController;
class TabBarController;
class SplitViewController;
class Storyboard;
class Window;
class ViewController;

struct BarButtonItem {
    enum class System { none, done, cancel, action };
    QString title;
    QImage image;
    System system = System::none;
    std::function<void()> action;
    // A view of the caller's making in place of a titled button; the bar owns it once set.
    QPointer<QWidget> custom_view;
    QSize custom_size;  // its size in the bar
};

struct NavigationItem {
    QString title;
    std::shared_ptr<BarButtonItem> left;
    std::shared_ptr<BarButtonItem> right;
    bool hides_back_button = false;
};

struct TabBarItem {
    QString title;
    QImage image;
    QImage selected_image;
};

// The bar across the top: the title of its top item, a left and a right button (the left
// one a back button when the item has none and an item lies below it).
class NavigationBar : public View {
  public:
    enum class Style { light, black };
    NavigationBar(const QRect &frame, QWidget *parent);
    void set_style(Style s);
    Style style() const { return style_; }
    void push_item(const NavigationItem &item, bool animated = false);
    void pop_item();
    void set_items(std::vector<NavigationItem> items);
    const std::vector<NavigationItem> &items() const { return items_; }
    void set_back_action(std::function<void()> a) { back_ = std::move(a); }
    void set_background_image(const QImage &i) { bg_ = i, update(); }
    // The buttons shown now (null when none).
    Button *left_button() const { return left_; }
    Button *right_button() const { return right_; }
    QString title_text() const;

  protected:
    void paintEvent(QPaintEvent *e) override;
    void resizeEvent(QResizeEvent *e) override;

  private:
    void rebuild();
    // Places the title between the buttons: centred on the bar when it fits so, else centred in
    // the room they leave; a back button that leaves the title too little room says "Back", then
    // only "‹"; a title wider than all the room is cut with "…".
    void lay_out();
    Button *make_button(const BarButtonItem &item);
    Style style_ = Style::light;
    std::vector<NavigationItem> items_;
    std::function<void()> back_;
    QLabel *title_;
    QString title_full_;
    Button *left_ = nullptr;
    Button *right_ = nullptr;
    QPointer<QWidget> left_view_, right_view_;  // what lies at either end: a button or an item's own view
    QString back_title_;  // the back button's own title; empty when the left button is the item's
    QImage bg_;
};

struct Segue {
    std::string identifier;
    ViewController *source = nullptr;
    std::shared_ptr<ViewController> destination;
};

class ViewController : public std::enable_shared_from_this<ViewController> {
  public:
    ViewController(Ui &ui, std::string class_name = "ViewController");
    virtual ~ViewController();
    ViewController(const ViewController &) = delete;
    ViewController &operator=(const ViewController &) = delete;

    Ui &ui() const { return ui_; }
    const std::string &class_name() const { return class_name_; }

    // The view, made on first use: load_view(), then view_did_load().
    View *view();
    bool is_view_loaded() const { return bool(view_); }

    // Life cycle, for the screens to override.
    virtual void view_did_load() {}
    virtual void view_will_appear(bool) {}
    virtual void view_did_appear(bool) {}
    virtual void view_will_disappear(bool) {}
    virtual void view_did_disappear(bool) {}
    // The interface turned; the view already has its new size.
    virtual void did_rotate(Orientation /*from*/) {}
    virtual bool should_autorotate_to(Orientation o) const;
    // Between view_did_appear and view_will_disappear.
    bool is_visible() const { return visible_; }

    void set_title(const QString &t);
    QString title() const { return title_; }
    NavigationItem &navigation_item() { return nav_item_; }
    TabBarItem &tab_bar_item() { return tab_item_; }

    ViewController *parent() const { return parent_; }
    NavigationController *navigation_controller() const;
    TabBarController *tab_bar_controller() const;
    SplitViewController *split_view_controller() const;
    const std::vector<std::shared_ptr<ViewController>> &children() const { return children_; }
    void add_child(std::shared_ptr<ViewController> child);
    void remove_from_parent();

    // Presents `vc` over this controller's window (sliding up over 0.3 s when animated);
    // `completion` runs when it is shown. Nothing happens while this controller already
    // presents one (logged).
    void present(std::shared_ptr<ViewController> vc, bool animated, std::function<void()> completion = {});
    // Dismisses what this controller presents, or else this controller from its presenter.
    void dismiss(bool animated, std::function<void()> completion = {});
    ViewController *presented() const { return presented_.get(); }
    ViewController *presenting() const { return presenting_; }

    Storyboard *storyboard() const { return storyboard_; }
    const std::string &scene_id() const { return scene_id_; }
    // Makes the segue's destination from the storyboard, lets prepare_for_segue see it,
    // then pushes it (push segues inside a navigation stack) or presents it. False when the
    // storyboard has no such segue or should_perform_segue said no.
    bool perform_segue(const std::string &id, const std::any &sender = {});
    virtual bool should_perform_segue(const std::string &, const std::any &) { return true; }
    virtual void prepare_for_segue(Segue &, const std::any &) {}

    // The window that holds this controller's view, if any.
    Window *window() const;

    // Appearance of this controller and of what it shows (containers forward to the
    // children on screen).
    virtual void begin_appearance(bool appearing, bool animated);
    virtual void end_appearance(bool appearing, bool animated);

  protected:
    // Makes the view: by default a white view of the screen size.
    virtual View *load_view();
    // Drops a child without touching its view (a container that animates it away).
    void forget_child(ViewController *child);

  private:
    friend class Storyboard;
    friend class Window;
    Ui &ui_;
    std::string class_name_;
    QPointer<View> view_;
    bool visible_ = false;
    QString title_;
    NavigationItem nav_item_;
    TabBarItem tab_item_;
    ViewController *parent_ = nullptr;
    std::vector<std::shared_ptr<ViewController>> children_;
    std::shared_ptr<ViewController> presented_;
    ViewController *presenting_ = nullptr;
    Storyboard *storyboard_ = nullptr;
    std::string scene_id_;
    QPointer<Window> window_;  // set for a window's root and for presented controllers
    bool transitioning_ = false;
};

class NavigationController : public ViewController {
  public:
    static constexpr int kBarHeight = 44;
    NavigationController(Ui &ui, std::shared_ptr<ViewController> root);
    ~NavigationController() override;
    void push(std::shared_ptr<ViewController> vc, bool animated);
    std::shared_ptr<ViewController> pop(bool animated);
    void pop_to_root(bool animated);
    void set_view_controllers(std::vector<std::shared_ptr<ViewController>> vcs, bool animated);
    const std::vector<std::shared_ptr<ViewController>> &view_controllers() const { return stack_; }
    ViewController *top() const { return stack_.empty() ? nullptr : stack_.back().get(); }
    NavigationBar *bar();
    void set_bar_hidden(bool hidden);
    bool bar_hidden() const { return bar_hidden_; }
    // The area the top controller's view fills.
    QRect content_frame();
    void begin_appearance(bool appearing, bool animated) override;
    void end_appearance(bool appearing, bool animated) override;
    // Refreshes the bar from the stack (after a title or item change).
    void update_bar();

  protected:
    View *load_view() override;

  private:
    void show_top(ViewController *old_top, bool forward, bool animated);
    std::vector<std::shared_ptr<ViewController>> stack_;
    NavigationBar *bar_ = nullptr;
    bool bar_hidden_ = false;
};

class TabBarController : public ViewController {
  public:
    static constexpr int kBarHeight = 49;
    explicit TabBarController(Ui &ui);
    ~TabBarController() override;
    void set_view_controllers(std::vector<std::shared_ptr<ViewController>> vcs);
    const std::vector<std::shared_ptr<ViewController>> &view_controllers() const { return tabs_; }
    void select(size_t index);
    size_t selected_index() const { return selected_; }
    ViewController *selected() const { return selected_ < tabs_.size() ? tabs_[selected_].get() : nullptr; }
    // Removes every tab whose controller is of that class; true when one went.
    bool remove_tabs_of_class(const std::string &class_name);
    void set_tab_bar_hidden(bool hidden);
    bool tab_bar_hidden() const { return bar_hidden_; }
    View *tab_bar();
    Button *tab_button(size_t index) const;
    void begin_appearance(bool appearing, bool animated) override;
    void end_appearance(bool appearing, bool animated) override;
    std::function<void(size_t)> on_select;

  protected:
    View *load_view() override;

  private:
    void layout();
    void rebuild_bar();
    std::vector<std::shared_ptr<ViewController>> tabs_;
    size_t selected_ = 0;
    View *bar_ = nullptr;
    std::vector<Button *> buttons_;
    bool bar_hidden_ = false;
};

// Master (left, 320 points) and detail side by side; the master is never hidden.
class SplitViewController : public ViewController {
  public:
    static constexpr int kMasterWidth = 320;
    explicit SplitViewController(Ui &ui);
    ~SplitViewController() override;
    void set_view_controllers(std::vector<std::shared_ptr<ViewController>> vcs);
    const std::vector<std::shared_ptr<ViewController>> &view_controllers() const { return parts_; }
    void begin_appearance(bool appearing, bool animated) override;
    void end_appearance(bool appearing, bool animated) override;

  protected:
    View *load_view() override;

  private:
    void layout();
    std::vector<std::shared_ptr<ViewController>> parts_;
};

// Pages side by side, one shown at a time; a horizontal swipe turns to the next or the
// previous page.
class PageViewController : public ViewController {
  public:
    explicit PageViewController(Ui &ui);
    ~PageViewController() override;
    void set_pages(std::vector<std::shared_ptr<ViewController>> pages);
    const std::vector<std::shared_ptr<ViewController>> &pages() const { return pages_; }
    void show_page(size_t index, bool animated);
    size_t current_index() const { return current_; }
    std::function<void(size_t)> on_page_changed;
    void begin_appearance(bool appearing, bool animated) override;
    void end_appearance(bool appearing, bool animated) override;

  protected:
    View *load_view() override;

  private:
    std::vector<std::shared_ptr<ViewController>> pages_;
    size_t current_ = 0;
};

// A window of the screen's size. Its root controller and what is presented over it fill it;
// alerts and menus lie above them. The first window shown is a top-level window of the desktop;
// one shown while another is up becomes a layer of that one, as a second window lies over the
// first on a phone's screen: it covers everything below, takes every click and key while it is
// shown, and gives them back only once it is hidden or gone.
class Window : public View {
  public:
    explicit Window(Ui &ui, const QString &title = {});
    ~Window() override;
    Ui &ui() const { return ui_; }
    void set_root(std::shared_ptr<ViewController> root);
    ViewController *root() const { return root_.get(); }
    void make_key_and_visible();
    // Whether this window lies as a layer over another.
    bool is_layer() const { return layer_; }
    void setVisible(bool visible) override;
    // The controller on top: the last presented over the root, else the root.
    ViewController *top_controller() const;
    // Turns the interface: the window takes the orientation's size and the controllers
    // that allow it hear did_rotate.
    void rotate(Orientation o);

  protected:
    bool event(QEvent *e) override;
    bool eventFilter(QObject *watched, QEvent *e) override;

  private:
    friend class ViewController;
    // Puts the shown layers of this window back over its other views.
    void raise_layers();
    Ui &ui_;
    std::shared_ptr<ViewController> root_;
    bool layer_ = false;
    bool raising_ = false;
};

class Storyboard {
  public:
    using Factory = std::function<std::shared_ptr<ViewController>(Ui &)>;
    enum class SegueKind { push, modal };
    Storyboard(Ui &ui, std::string name) : ui_(ui), name_(std::move(name)) {}
    const std::string &name() const { return name_; }
    void add_scene(const std::string &id, Factory f);
    bool has_scene(const std::string &id) const { return scenes_.count(id) != 0; }
    void set_initial(const std::string &id) { initial_ = id; }
    // A new controller of that scene; null (logged) for an unknown identifier.
    std::shared_ptr<ViewController> instantiate(const std::string &id);
    std::shared_ptr<ViewController> instantiate_initial() { return instantiate(initial_); }
    // A segue from the scene `source` (empty: from any scene) to the scene `destination`.
    void add_segue(const std::string &source, const std::string &id, const std::string &destination,
                   SegueKind kind);
    struct SegueDef {
        std::string destination;
        SegueKind kind = SegueKind::modal;
    };
    const SegueDef *segue(const std::string &source, const std::string &id) const;

  private:
    Ui &ui_;
    std::string name_;
    std::string initial_;
    std::map<std::string, Factory> scenes_;
    std::map<std::pair<std::string, std::string>, SegueDef> segues_;
};

// A snapshot of `view` lies over it while `changes` run, then fades away over
// `duration_ms` (the cross-dissolve and flip transitions of a view); `done` at the end.
void transition(QWidget *view, int duration_ms, const std::function<void()> &changes,
                std::function<void()> done = {});

}  // namespace platform::ui
