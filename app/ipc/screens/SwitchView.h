// An on/off switch: a rounded track with a knob, toggled by a tap; `on_change` hears the user's
// changes (not set_on).
#pragma once
#include <functional>

#include "platform/ui/view.h"

namespace ipc {

class SwitchView : public platform::ui::View {
  public:
    SwitchView(const QRect &frame, QWidget *parent);
    void set_on(bool on);
    bool is_on() const { return on_; }
    void set_tint(QColor c) { tint_ = c, update(); }
    std::function<void(bool)> on_change;

  protected:
    void paintEvent(QPaintEvent *e) override;
    void touches_began(const platform::ui::Touch &) override {}
    void touches_ended(const platform::ui::Touch &t) override;

  private:
    bool on_ = false;
    QColor tint_ = QColor(76, 217, 100);
};

}  // namespace ipc
