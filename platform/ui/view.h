// Views in the terms the screens use, over Qt widgets: frames in points, autoresizing
// masks applied when the superview's size changes, alpha, tags, corner radius and border,
// a recorded layer transform, touches with tap counts and gesture recognisers; picture
// views, spinners, buttons, labels and a scroll view with content offset, bounce and zoom.
//
// Every QWidget can carry a tag, an alpha and an autoresizing mask (free functions below);
// View adds the drawing, the touches and the autoresizing of its subviews.
#pragma once
#include <QColor>
#include <QFont>
#include <QImage>
#include <QLabel>
#include <QPointF>
#include <QPointer>
#include <QRect>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/main_loop.h"

#include <QVariantAnimation>

namespace platform::ui {

class Ui;
class View;

// ---- plain widget properties

enum Autoresizing : unsigned {
    autoresize_none = 0,
    flexible_left_margin = 1,
    flexible_width = 2,
    flexible_right_margin = 4,
    flexible_top_margin = 8,
    flexible_height = 16,
    flexible_bottom_margin = 32,
};

void set_autoresizing(QWidget *view, unsigned mask);
unsigned autoresizing(const QWidget *view);
// Moves and sizes the subviews of `parent` for its change from `old_size` to `new_size`:
// per axis, the change is shared among the flexible parts (margins and size) in
// proportion to their lengths, equally when those are all 0.
void apply_autoresizing(QWidget *parent, QSize old_size, QSize new_size);
// Sets the frame; for a View, its subviews follow their masks at once.
void set_frame(QWidget *view, const QRect &frame);

void set_tag(QWidget *view, int64_t tag);
int64_t tag(const QWidget *view);
// The view itself or the first descendant (depth first) with that tag.
QWidget *view_with_tag(QWidget *root, int64_t tag);

// Alpha 0..1 (1: opaque, no effect installed).
void set_alpha(QWidget *view, double alpha);
double alpha(const QWidget *view);

// The label as the screens make it: text, system font of `points` (bold when asked),
// colour, alignment, clear background.
QLabel *make_label(QWidget *parent, const QRect &frame, const QString &text, double points,
                   QColor color = Qt::white, Qt::Alignment align = Qt::AlignCenter, bool bold = false);
// The system font of a size in points (pixel-sized, so a point is a pixel of the window).
QFont system_font(double points, bool bold = false);

// ---- touches and gestures

struct Touch {
    QPointF location;  // in the view that receives it
    int tap_count = 1;
    int64_t timestamp_ms = 0;
};

class Gesture {
  public:
    enum State { possible, began, changed, ended, cancelled, failed, recognized };
    virtual ~Gesture() = default;
    State state() const { return state_; }
    QPointF location() const { return location_; }
    View *view() const { return view_; }
    void set_enabled(bool on) { enabled_ = on; }
    bool enabled() const { return enabled_; }

  protected:
    friend class View;
    virtual void touch_began(const Touch &) {}
    virtual void touch_moved(const Touch &) {}
    virtual void touch_ended(const Touch &) {}
    virtual void touch_cancelled() {}
    // Ctrl + wheel, touchpad pinch, two-finger touch: a zoom factor step (true: handled).
    virtual bool zoom_step(double, QPointF, bool /*end*/) { return false; }
    void set_state(State s) { state_ = s; }
    void set_location(QPointF p) { location_ = p; }

  private:
    State state_ = possible;
    QPointF location_;
    View *view_ = nullptr;
    bool enabled_ = true;
};

// Recognised when a touch ends with the given tap count, not moved more than 10 points.
class TapGesture final : public Gesture {
  public:
    TapGesture(int taps_required, std::function<void(TapGesture &)> action)
        : taps_(taps_required), action_(std::move(action)) {}
    int taps_required() const { return taps_; }

  protected:
    void touch_began(const Touch &t) override;
    void touch_moved(const Touch &t) override;
    void touch_ended(const Touch &t) override;

  private:
    int taps_;
    std::function<void(TapGesture &)> action_;
    QPointF start_;
    bool moved_ = false;
};

// Begins when a touch stays down `min_ms` (0.5 s by default) within 10 points of where it
// began; ends when it lifts. The action sees each state change.
class LongPressGesture final : public Gesture {
  public:
    LongPressGesture(MainLoop &loop, std::function<void(LongPressGesture &)> action, int64_t min_ms = 500);
    ~LongPressGesture() override;
    int64_t minimum_ms() const { return min_ms_; }

  protected:
    void touch_began(const Touch &t) override;
    void touch_moved(const Touch &t) override;
    void touch_ended(const Touch &t) override;
    void touch_cancelled() override;

  private:
    void disarm();
    MainLoop &loop_;
    std::function<void(LongPressGesture &)> action_;
    int64_t min_ms_;
    TimerId timer_ = 0;
    QPointF start_;
};

// Zoom: Ctrl + wheel (each notch a factor of 1.1), the touchpad's pinch, two fingers. The
// scale is cumulative since the gesture began and may be reset by the action.
class PinchGesture final : public Gesture {
  public:
    PinchGesture(MainLoop &loop, std::function<void(PinchGesture &)> action)
        : loop_(loop), action_(std::move(action)) {}
    ~PinchGesture() override;
    double scale() const { return scale_; }
    void set_scale(double s) { scale_ = s; }

  protected:
    bool zoom_step(double factor, QPointF at, bool end) override;

  private:
    MainLoop &loop_;
    std::function<void(PinchGesture &)> action_;
    double scale_ = 1.0;
    TimerId end_timer_ = 0;
};

enum SwipeDirection : unsigned { swipe_right = 1, swipe_left = 2, swipe_up = 4, swipe_down = 8 };

// Recognised when a drag of at least 50 points, mostly along one axis, ends in one of the
// directions asked for.
class SwipeGesture final : public Gesture {
  public:
    SwipeGesture(unsigned directions, std::function<void(SwipeGesture &)> action)
        : directions_(directions), action_(std::move(action)) {}
    // The direction of the last recognised swipe.
    SwipeDirection direction() const { return last_; }

  protected:
    void touch_began(const Touch &t) override;
    void touch_ended(const Touch &t) override;

  private:
    unsigned directions_;
    std::function<void(SwipeGesture &)> action_;
    QPointF start_;
    SwipeDirection last_ = swipe_right;
};

// ---- views

class View : public QWidget {
  public:
    explicit View(QWidget *parent = nullptr);
    View(const QRect &frame, QWidget *parent);
    ~View() override;

    // Clear (the default) when invalid or transparent.
    void set_background(QColor c);
    QColor background() const { return background_; }
    void set_corner_radius(double r);
    double corner_radius() const { return radius_; }
    void set_border(double width, QColor color);
    double border_width() const { return border_width_; }
    QColor border_color() const { return border_color_; }

    // The layer transform: rotation in radians and scale. Views that draw their own content
    // (pictures, spinners) draw through it; for the others it is recorded only.
    void set_layer_transform(double rotation, double scale_x = 1.0, double scale_y = 1.0);
    double layer_rotation() const { return rotation_; }
    double layer_scale_x() const { return scale_x_; }
    double layer_scale_y() const { return scale_y_; }

    // Off: touches pass through to what lies below.
    void set_user_interaction_enabled(bool on);
    bool user_interaction_enabled() const { return interaction_; }

    Gesture *add_gesture(std::unique_ptr<Gesture> g);
    void remove_gestures();
    const std::vector<std::unique_ptr<Gesture>> &gestures() const { return gestures_; }

  protected:
    friend void set_frame(QWidget *, const QRect &);
    virtual void touches_began(const Touch &) {}
    virtual void touches_moved(const Touch &) {}
    virtual void touches_ended(const Touch &) {}
    virtual void touches_cancelled() {}
    // The touch that just ended starts no run of taps: the next press counts as a first tap
    // however soon it comes (a touch that became a long press is no tap).
    void end_tap_sequence();
    // Draws the background and the border; subclasses draw their content on top.
    void paintEvent(QPaintEvent *e) override;
    void resizeEvent(QResizeEvent *e) override;
    void mousePressEvent(QMouseEvent *e) override;
    void mouseDoubleClickEvent(QMouseEvent *e) override;
    void mouseMoveEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;
    void wheelEvent(QWheelEvent *e) override;
    bool event(QEvent *e) override;
    // Wheel events without Ctrl (scroll views scroll with them).
    virtual bool plain_wheel(QWheelEvent *) { return false; }
    // A zoom step that no gesture took (scroll views zoom with it).
    virtual bool zoom_step(double, QPointF, bool) { return false; }

  private:
    void on_press(QPointF at, QPointF global, int64_t ts);
    void on_double(QPointF at, int64_t ts);
    void on_move(QPointF at, QPointF global);
    void on_release(QPointF at, int64_t ts);
    void deliver_began(const Touch &t);
    bool deliver_zoom(double factor, QPointF at, bool end);
    QColor background_;
    double radius_ = 0;
    double border_width_ = 0;
    QColor border_color_ = Qt::black;
    double rotation_ = 0, scale_x_ = 1, scale_y_ = 1;
    bool interaction_ = true;
    QSize last_size_;
    std::vector<std::unique_ptr<Gesture>> gestures_;
    // The touch under way.
    bool down_ = false;
    int tap_count_ = 0;
    int64_t last_up_ms_ = -1000000;
    QPointF last_up_at_;
    QPointF touch_points_[2];
    double pinch_start_ = 0;
    // A touch that moved more than 10 points inside a scroll view becomes that view's drag.
    QPointer<View> drag_host_;
    QPointF press_global_;
};

enum class ContentMode { scale_to_fill, aspect_fit, aspect_fill, center };

// Shows a picture (through its layer transform, about its centre).
class ImageView : public View {
  public:
    explicit ImageView(QWidget *parent = nullptr) : View(parent) {}
    ImageView(const QRect &frame, QWidget *parent) : View(frame, parent) {}
    void set_image(const QImage &image);
    const QImage &image() const { return image_; }
    void set_highlighted_image(const QImage &image) { highlighted_ = image; }
    const QImage &highlighted_image() const { return highlighted_; }
    void set_content_mode(ContentMode m);
    ContentMode content_mode() const { return mode_; }
    // Where the picture lands inside the view for the content mode (no transform).
    QRectF image_rect() const;

  protected:
    void paintEvent(QPaintEvent *e) override;

  private:
    QImage image_;
    QImage highlighted_;
    ContentMode mode_ = ContentMode::scale_to_fill;
};

// The spinning wheel: white or grey, hidden while stopped when asked. Turns on a main-loop
// timer, so a stopped or destroyed indicator leaves no timer behind.
class ActivityIndicator : public View {
  public:
    enum Style { white, white_large, gray };
    ActivityIndicator(MainLoop &loop, Style style, QWidget *parent);
    ~ActivityIndicator() override;
    void start_animating();
    void stop_animating();
    bool is_animating() const { return timer_ != 0; }
    void set_hides_when_stopped(bool on);
    int phase() const { return phase_; }

  protected:
    void paintEvent(QPaintEvent *e) override;

  private:
    MainLoop &loop_;
    Style style_;
    TimerId timer_ = 0;
    int phase_ = 0;
    bool hides_ = true;
};

// A button: title and/or picture (the picture as its background), an action on
// touch-up inside; a disabled button ignores touches and draws its title grey.
class Button : public View {
  public:
    explicit Button(QWidget *parent = nullptr);
    Button(const QRect &frame, QWidget *parent);
    void set_title(const QString &t);
    QString title() const { return title_; }
    void set_title_color(QColor c) { title_color_ = c, update(); }
    QColor title_color() const { return title_color_; }
    void set_font(const QFont &f) { font_ = f, update(); }
    const QFont &title_font() const { return font_; }
    void set_background_image(const QImage &i) { image_ = i, update(); }
    const QImage &background_image() const { return image_; }
    void set_image(const QImage &i) { icon_ = i, update(); }
    const QImage &image() const { return icon_; }
    // Where the title is drawn: beside the picture when there is one, else the whole button.
    QRect title_rect() const;
    void set_action(std::function<void()> a) { action_ = std::move(a); }
    // Runs the action as a tap would (when enabled).
    void send_action();
    bool highlighted() const { return highlighted_; }

  protected:
    void paintEvent(QPaintEvent *e) override;
    void touches_began(const Touch &t) override;
    void touches_ended(const Touch &t) override;
    void touches_cancelled() override;

  private:
    QRectF icon_rect() const;
    QString title_;
    QColor title_color_ = QColor(0, 122, 255);
    QFont font_;
    QImage image_, icon_;
    std::function<void()> action_;
    bool highlighted_ = false;
};

// ---- scroll view

class ScrollView;

class ScrollViewDelegate {
  public:
    virtual ~ScrollViewDelegate() = default;
    virtual void scroll_view_did_scroll(ScrollView &) {}
    virtual void scroll_view_will_begin_dragging(ScrollView &) {}
    // The finger lifted after a drag (the platform calls it "will begin decelerating").
    virtual void scroll_view_will_begin_decelerating(ScrollView &) {}
    virtual void scroll_view_did_end_dragging(ScrollView &, bool /*will_decelerate*/) {}
    virtual QWidget *view_for_zooming(ScrollView &) { return nullptr; }
    virtual void scroll_view_did_zoom(ScrollView &) {}
    virtual void scroll_view_did_end_zooming(ScrollView &, QWidget *, double /*scale*/) {}
};

struct EdgeInsets {
    int top = 0, left = 0, bottom = 0, right = 0;
};

// A scrolled area: subviews go into content(); the content moves by the content offset,
// which a drag, the wheel or the owner sets. Dragging past the ends is allowed while
// bouncing is on; when the finger lifts the offset springs back into range (0.3 s)
// unless a delegate moved it itself while told of the lift. Zooming scales the delegate's
// zoom view between the minimum and maximum scale.
class ScrollView : public View {
  public:
    ScrollView(MainLoop &loop, const QRect &frame, QWidget *parent);
    ~ScrollView() override;
    View *content() const { return content_; }
    void set_delegate(ScrollViewDelegate *d) { delegate_ = d; }
    ScrollViewDelegate *delegate() const { return delegate_; }

    void set_content_size(QSize s);
    QSize content_size() const { return content_size_; }
    QPointF content_offset() const { return offset_; }
    void set_content_offset(QPointF p, bool animated = false);
    void set_content_inset(EdgeInsets i) { inset_ = i; }
    EdgeInsets content_inset() const { return inset_; }
    // The offsets a resting view may take.
    QPointF min_offset() const;
    QPointF max_offset() const;

    void set_bounces(bool on) { bounces_ = on; }
    void set_always_bounce_vertical(bool on) { bounce_v_ = on; }
    void set_always_bounce_horizontal(bool on) { bounce_h_ = on; }
    void set_shows_vertical_indicator(bool on) { indicator_v_ = on; }
    void set_paging(bool on) { paging_ = on; }
    void set_deceleration_rate(double r) { deceleration_ = r; }
    void set_bounces_zoom(bool on) { bounces_zoom_ = on; }
    bool bounces() const { return bounces_; }
    bool always_bounce_vertical() const { return bounce_v_; }
    bool always_bounce_horizontal() const { return bounce_h_; }
    bool shows_vertical_indicator() const { return indicator_v_; }
    bool paging() const { return paging_; }

    // Drags as a finger makes them (the mouse handlers call these; tests may too).
    void begin_drag();
    // Moves the content by the finger's movement since the drag began.
    void drag_by(QPointF finger_delta);
    void end_drag();
    bool dragging() const { return dragging_; }

    void set_zoom_limits(double min_scale, double max_scale);
    double min_zoom() const { return min_zoom_; }
    double max_zoom() const { return max_zoom_; }
    double zoom_scale() const { return zoom_; }
    void set_zoom_scale(double s, bool animated = false);
    // Zooms so that `rect` (in the zoom view's unzoomed coordinates) fills the view.
    void zoom_to_rect(const QRectF &rect, bool animated = false);
    bool zooming_animation_running() const { return bool(zoom_anim_); }
    // The zoom view's frame at scale 1 from now on (after its owner re-fitted it).
    void set_zoom_base(const QRect &frame) { zoom_base_ = frame; }

  protected:
    bool plain_wheel(QWheelEvent *e) override;
    bool zoom_step(double factor, QPointF at, bool end) override;
    void resizeEvent(QResizeEvent *e) override;

  private:
    void place_content();
    void apply_zoom(double s);
    QPointF clamp(QPointF p) const;
    void settle();

    MainLoop &loop_;
    View *content_;
    ScrollViewDelegate *delegate_ = nullptr;
    QSize content_size_;
    QPointF offset_;
    EdgeInsets inset_;
    bool bounces_ = true, bounce_v_ = false, bounce_h_ = false, indicator_v_ = true, paging_ = false;
    bool bounces_zoom_ = true;
    double deceleration_ = 1.0;
    bool dragging_ = false;
    bool in_lift_ = false;            // the delegate hears of a lift now
    bool moved_by_delegate_ = false;  // ... and moved the content meanwhile
    QPointF drag_origin_;
    double min_zoom_ = 1, max_zoom_ = 1, zoom_ = 1;
    QRect zoom_base_;  // the zoom view's frame at scale 1
    QPointer<QWidget> zoom_view_;
    QPointer<QVariantAnimation> offset_anim_, zoom_anim_;
};

}  // namespace platform::ui
