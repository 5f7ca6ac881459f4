/*
 * Builds the widgets of the account screens and reports how their requests ended. screen() returns
 * a view without a parent, which the caller must take over; the other builders attach what they
 * make to the given parent, which then owns it.
 */
#include "app/ipc/screens/FormScreen.h"

namespace ipc::form {

using namespace platform::ui;

View *screen(Ui &ui) {
    auto *v = new View(QRect(QPoint(0, 0), ui.screen_size()), nullptr);
    v->set_background(kBackground);
    return v;
}

QLineEdit *field(View *parent, int y, const QString &placeholder, bool secure) {
    // Centred by the parent's current width, so that must be set already: a width of 320 gives x =
    // 20.
    auto *row = new View(QRect((parent->width() - 280) / 2, y, 280, 40), parent);
    row->set_background(Qt::white);
    row->set_corner_radius(6);
    auto *f = new QLineEdit(row);
    f->setGeometry(12, 4, 260, 32);
    f->setFrame(false);
    f->setFont(system_font(16));
    f->setPlaceholderText(placeholder);
    f->setClearButtonEnabled(true);
    f->setStyleSheet("QLineEdit { background: transparent; color: black; }");
    if (secure) f->setEchoMode(QLineEdit::Password);
    return f;
}

Button *button(View *parent, const QRect &frame, bool primary) {
    auto *b = new Button(frame, parent);
    b->set_corner_radius(6);
    b->set_title_color(Qt::white);
    b->set_font(system_font(primary ? 17 : 15, primary));
    if (primary)
        b->set_background(kGreen);
    else
        b->set_border(1, QColor(255, 255, 255, 160));
    return b;
}

QLabel *infoLine(View *parent, const QRect &frame) {
    QLabel *l = make_label(parent, frame, QString(), 14, kRed, Qt::AlignCenter);
    l->setWordWrap(true);
    return l;
}

void setInfo(QLabel *line, const QString &text, QColor color) {
    line->setText(text);
    // name() yields "#rrggbb", so kRed becomes "#e63935" and any transparency of the colour is
    // dropped.
    line->setStyleSheet(QString("color: %1; background: transparent;").arg(color.name()));
    line->show();
}

void showOutcome(platform::ui::ViewController &screen, platform::ui::ActivityIndicator *indicator,
                 std::shared_ptr<platform::ui::AlertView> &alert, QLabel *info, bool ok,
                 const std::optional<std::string> &result, const char *ok_key, const char *refused_key) {
    indicator->stop_animating();
    indicator->hide();
    // Success needs the flag: an empty text also comes when no answer came at all.
    if (ok) {
        platform::ui::Ui &ui = screen.ui();
        alert = platform::ui::AlertView::create(ui, QString(), ui.qtext(ok_key), nullptr, ui.qtext("mcs_ok"));
        // The alert is stored in the caller's pointer, so a strong reference back to the screen
        // could keep both alive. If the screen is gone by the time of the click, nothing happens.
        std::weak_ptr<platform::ui::ViewController> weak = screen.shared_from_this();
        alert->on_click = [weak](int) {
            if (auto me = weak.lock()) me->dismiss(true);
        };
        alert->show();
    } else if (result && result->empty()) {
        setInfo(info, screen.ui().qtext("mcs_access_server_failed"), kRed);
    } else {
        // Reached both with no result and with a non-empty one.
        setInfo(info, screen.ui().qtext(refused_key), kRed);
    }
}

}  // namespace ipc::form
