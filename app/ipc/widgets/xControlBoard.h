// The boards that drop down over the live picture, each with a pointer triangle aimed at the
// button that opened it: the image board (brightness, colour saturation, contrast, sharpness, day
// and night mode, stream size, reset) and the Wi-Fi board (the camera's network and signal, and a
// button to its network settings); and the slider the image board is made of.
//
// Threads: the main thread only. The delayed slider actions run on the platform's main loop.
#pragma once
#include <QLabel>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "platform/ui/form.h"
#include "platform/ui/ui.h"
#include "platform/ui/view.h"

namespace ipc {

// A slider: a track with a round thumb; dragging the thumb changes the value and runs the
// value-changed actions on each change. When a touch ends, after that, the value goes (animated) to
// the touch's place: x within the slider / its width x the maximum value; the actions run again.
class xSlider : public platform::ui::View {
  public:
    using Action = std::function<void(xSlider &)>;
    xSlider(platform::ui::Ui &ui, const QRect &frame, QWidget *parent);

    double value() const { return value_; }
    double minimumValue() const { return min_; }
    double maximumValue() const { return max_; }
    // Kept within the minimum and maximum; no action runs.
    void setValue(double v, bool animated = false);
    void setMinimumValue(double v);
    void setMaximumValue(double v);
    // Where the thumb is drawn now (it follows the value over an animation).
    double shownValue() const { return shown_; }
    void addValueChangedAction(Action a) { actions_.push_back(std::move(a)); }
    void sendValueChanged();
    // The thumb's centre in the slider's coordinates.
    QPointF thumbCenter() const;

  protected:
    void paintEvent(QPaintEvent *e) override;
    void touches_began(const platform::ui::Touch &t) override;
    void touches_moved(const platform::ui::Touch &t) override;
    void touches_ended(const platform::ui::Touch &t) override;
    void touches_cancelled() override { tracking_ = false; }

  private:
    double valueAt(double x) const;
    double value_ = 0, shown_ = 0, min_ = 0, max_ = 1;
    bool tracking_ = false;
    std::vector<Action> actions_;
};

// The image board.
class xControlBoard : public platform::ui::View {
  public:
    // Tags of its content.
    static constexpr int64_t kBrightnessTag = 1, kSaturationTag = 2, kContrastTag = 4, kSharpnessTag = 8,
                             kModeTag = 888, kResetTag = 999;
    static constexpr int64_t kSliderDelayMs = 500;
    // The sliders' start values, which the reset sets again.
    static constexpr double kBrightness = 50, kSaturation = 65, kContrast = 75, kSharpness = 20;

    // The stream size shows the stored profile minus 1 (nothing for none, 0 or above 4).
    // `hidePicture` (a handing-over app's switch) hides the sliders, their labels and the mode.
    xControlBoard(platform::ui::Ui &ui, const QRect &frame, QWidget *parent,
                  std::optional<uint32_t> storedProfile, bool hidePicture);

    // Index of the chosen stream size (-1 while none is chosen); observed through
    // definitionValueChanged, called on every set.
    int32_t definitionValue() const { return definitionValue_; }
    void setDefinitionValue(int32_t v);
    std::function<void(int32_t)> definitionValueChanged;
    // x of the pointer's tip in the board's coordinates; setting it redraws.
    double allowPosition() const { return allowPosition_; }
    void setAllowPosition(double x);
    // Sends the picture settings: the sender, the four slider values and the mode index.
    std::function<void(QWidget *sender, double brightness, double saturation, double contrast,
                       double sharpness, int mode)>
        valueChangeDone;
    // Every slider movement.
    std::function<void(QWidget *sender)> valueChangeing;

    // Actions of the content.
    void changeDefinitionValue(int index);
    void sliderValueChange(xSlider &slider);
    void segmentValueChange(int index);
    void valueChange(QWidget *sender);

    xSlider *slider(int64_t tag) const;
    platform::ui::SegmentedControl *modeControl() const { return mode_; }
    platform::ui::SegmentedControl *sizeControl() const { return size_; }
    platform::ui::Button *resetButton() const { return reset_; }
    platform::ui::View *panel() const { return panel_; }
    QLabel *label(int64_t tag) const;
    QLabel *modeLabel() const { return modeLabel_; }
    QLabel *sizeLabel() const { return sizeLabel_; }
    // Whether a delayed slider action waits.
    bool sliderPending(int64_t tag) const;

  protected:
    void paintEvent(QPaintEvent *e) override;
    void resizeEvent(QResizeEvent *e) override;

  private:
    void layout();
    platform::ui::Timers timers_;
    int32_t definitionValue_ = -1;
    double allowPosition_ = 0;
    platform::ui::View *panel_;
    std::vector<xSlider *> sliders_;
    std::vector<QLabel *> labels_;
    QLabel *modeLabel_, *sizeLabel_;
    platform::ui::SegmentedControl *mode_, *size_;
    platform::ui::Button *reset_;
    std::map<int64_t, platform::TimerId> pending_;
};

// The Wi-Fi board.
class xWifiBoard : public platform::ui::View {
  public:
    static constexpr int64_t kValueTag = 110, kSettingsTag = 999;
    xWifiBoard(platform::ui::Ui &ui, const QRect &frame, QWidget *parent);
    double allowPosition() const { return allowPosition_; }
    void setAllowPosition(double x);
    // The value label ("nice" at first).
    QLabel *labwifi() const { return labwifi_; }
    platform::ui::Button *settingsButton() const { return settings_; }
    // The button's action: calls wifisetting.
    void wifiSet();
    std::function<void()> wifisetting;

  protected:
    void paintEvent(QPaintEvent *e) override;

  private:
    double allowPosition_ = 0;
    platform::ui::View *panel_;
    QLabel *labwifi_;
    platform::ui::Button *settings_;
};

}  // namespace ipc
