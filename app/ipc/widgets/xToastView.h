// The transient result box of every screen: a picture (or a spinning ring, or a cloud with
// a falling arrow) above one or two lines of white text, faded in over its container and
// taken away after a fixed time or when its owner says so.
#pragma once
#include <QLabel>
#include <QString>
#include <optional>

#include "platform/ui/ui.h"
#include "platform/ui/view.h"

namespace ipc {

using platform::ui::ImageView;
using platform::ui::Timers;
using platform::ui::Ui;
using platform::ui::View;

// The spinning ring: a white disc with a turning green quarter, its centre punched out.
class xProgressView : public View {
  public:
    xProgressView(Ui &ui, const QRect &frame, QWidget *parent);
    float increase() const { return increase_; }
    // One timer step: the arc turns by 0.07 radians.
    void increaseChange();
    // The repeating 0.01 s timer; stopped by the toast's dismissal (and when the view goes).
    bool timerRunning() const { return time_ != 0; }
    void stopTimer();

  protected:
    void paintEvent(QPaintEvent *e) override;

  private:
    Timers timers_;
    platform::TimerId time_ = 0;
    float increase_ = 0;
};

// The cloud with an arrow that slides down through it and starts again.
class xDownloadView : public View {
  public:
    xDownloadView(Ui &ui, const QRect &frame, QWidget *parent);
    double arrowMove() const { return arrow_move_; }
    ImageView *arrowView() const { return arrow_view_; }
    ImageView *cloudView() const { return cloud_view_; }
    double ipad() const { return ipad_; }
    int64_t timerIntervalMs() const { return interval_ms_; }
    // One timer step: the arrow moves a point down and is drawn again.
    void setArrowImage();
    // Renders the arrow picture for the current offset.
    QImage arrow();
    bool timerRunning() const { return time_ != 0; }
    void stopTimer();

  protected:
    void resizeEvent(QResizeEvent *e) override;

  private:
    void layout_pictures();
    Timers timers_;
    platform::TimerId time_ = 0;
    double arrow_move_ = 0;
    double ipad_;
    int64_t interval_ms_;
    QImage arrow_picture_;
    ImageView *arrow_view_;
    ImageView *cloud_view_;
};

class xToastView : public View {
  public:
    // Success ("check.png", default text "mcs_set_successfully", gone after 1.0 s), fail
    // ("x.png", "mcs_failed_to_set_the", 1.5 s) and alert ("no.png", no default, 1.5 s).
    static xToastView *successToast(Ui &ui, std::optional<QString> text = std::nullopt);
    static xToastView *failToast(Ui &ui, std::optional<QString> text = std::nullopt);
    static xToastView *alertToast(Ui &ui, std::optional<QString> text = std::nullopt);
    // Progress and download toasts stay until dismissToast().
    static xToastView *progressToast(Ui &ui, const QString &text);
    static xToastView *downloadToast(Ui &ui, const QString &text);

    enum class Kind { image, progress, download };
    xToastView(Ui &ui, Kind kind, const QString &picture, const QString &title);
    ~xToastView() override;

    // Adds the toast to a container, which shows it. A toast without a container (its
    // screen went) is dismissed at once.
    void showIn(QWidget *container);
    // Stops the ring's or the arrow's timer, takes the toast from its container and frees
    // it. Once per toast; later calls do nothing.
    void dismissToast();
    bool dismissed() const { return dismissed_; }

    double ipad() const { return ipad_; }
    double defaultWidth() const { return default_width_; }
    ImageView *imageView() const { return image_view_; }
    QLabel *label() const { return label_; }
    xProgressView *progressView() const { return progress_view_; }
    xDownloadView *downloadView() const { return download_view_; }
    Kind kind() const { return kind_; }
    // Lays the toast out in its container (also done on each change of the container's size).
    void layoutInContainer();

  protected:
    bool event(QEvent *e) override;
    bool eventFilter(QObject *watched, QEvent *e) override;

  private:
    static xToastView *timed(Ui &ui, const char *picture, std::optional<QString> text,
                             const char *default_key, int64_t lifetime_ms);
    Ui &ui_;
    Kind kind_;
    Timers timers_;
    double ipad_;
    double default_width_ = 0;
    ImageView *image_view_ = nullptr;
    QLabel *label_ = nullptr;
    xProgressView *progress_view_ = nullptr;
    xDownloadView *download_view_ = nullptr;
    QWidget *watched_ = nullptr;
    bool dismissed_ = false;
};

}  // namespace ipc
