// The full-screen picture viewer (a zoomable picture area under a black bar with a done
// and a share button) and the small thumbnail strip.
#pragma once
#include <QPointer>
#include <functional>
#include <vector>

#include "platform/ui/controllers.h"
#include "platform/ui/ui.h"

namespace ipc {

using platform::ui::ActivityIndicator;
using platform::ui::ImageView;
using platform::ui::NavigationBar;
using platform::ui::ScrollView;
using platform::ui::Timers;
using platform::ui::Ui;
using platform::ui::View;

class xPhotoView;

class xPhotoViewDelegate {
  public:
    virtual ~xPhotoViewDelegate() = default;
    virtual void closePhotoView() = 0;
    virtual void sharePhotoView() = 0;
};

class xPhotoScrollView : public ScrollView, public platform::ui::ScrollViewDelegate {
  public:
    xPhotoScrollView(Ui &ui, const QRect &frame, QWidget *parent);
    ImageView *photo() const { return photo_; }
    ActivityIndicator *indicatorView() const { return indicator_; }
    xPhotoView *photoView() const { return photo_view_; }
    void setPhotoView(xPhotoView *v) { photo_view_ = v; }
    bool isZoomed() const { return zoomed_; }
    void reSetPhotoFrameWhenRotate();
    // The picture box at zoom scale 1: 16:9 across the full width, centred vertically.
    QRect fittedFrame() const;
    // The rectangle the last double tap zoomed to.
    QRectF lastZoomRect() const { return last_zoom_rect_; }

    QWidget *view_for_zooming(ScrollView &) override { return photo_; }
    void scroll_view_did_zoom(ScrollView &) override;
    void scroll_view_did_end_zooming(ScrollView &, QWidget *, double) override;

  protected:
    void touches_began(const platform::ui::Touch &t) override;
    void touches_ended(const platform::ui::Touch &t) override;
    void resizeEvent(QResizeEvent *e) override;
    void showEvent(QShowEvent *e) override;

  private:
    // What the platform does when it draws the area: at scale 1 the picture is fitted.
    void redraw();
    Timers timers_;
    ImageView *photo_;
    ActivityIndicator *indicator_;
    QPointer<xPhotoView> photo_view_;
    bool zoomed_ = false;
    QRectF last_zoom_rect_;
};

class xPhotoView : public View {
  public:
    xPhotoView(Ui &ui, const QRect &frame, QWidget *parent = nullptr);
    ~xPhotoView() override;
    xPhotoScrollView *scrollView() const { return scroll_; }
    NavigationBar *navigationbar() const { return bar_; }
    void setXdelegate(xPhotoViewDelegate *d) { delegate_ = d; }
    xPhotoViewDelegate *xdelegate() const { return delegate_; }
    bool isNavigationBar() const { return bar_shown_; }
    bool haveStatusBar = false;

    void startIndicatorView();
    void stopIndicatorView();
    void reSetPhotoFrameWhenRotate() { scroll_->reSetPhotoFrameWhenRotate(); }
    void closePhotoView();
    void sharePhotoView();
    // Hides or shows the bar (0.5 s); touches are blocked app-wide meanwhile.
    void singleTapView();
    void openEvent();

  private:
    Ui &ui_;
    xPhotoScrollView *scroll_;
    NavigationBar *bar_;
    xPhotoViewDelegate *delegate_ = nullptr;
    bool bar_shown_ = true;
    bool blocking_ = false;
};

// A rounded strip of at most five thumbnails.
class xGallery : public View {
  public:
    static constexpr size_t kCapacity = 5;
    // `area`: the rectangle of the area the strip sits in.
    xGallery(Ui &ui, const QRect &area, QWidget *parent = nullptr);
    void addPhoto(const QImage &picture);
    void tapPhoto(QWidget *tapped);
    const std::vector<ImageView *> &photaViewArr() const { return photos_; }
    std::function<void(int)> onSelected;

  private:
    Ui &ui_;
    std::vector<ImageView *> photos_;
};

}  // namespace ipc
