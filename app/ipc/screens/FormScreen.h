// Pieces the small account screens share: a dark screen with a title, rows of white rounded
// fields, a green button and a word-wrapped info line.
#pragma once
#include <QLabel>
#include <QLineEdit>

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/controllers.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/ui.h"
#include "platform/ui/view.h"

namespace ipc::form {

inline const QColor kBackground(30, 42, 56);
inline const QColor kGreen(52, 168, 83);
inline const QColor kRed(230, 57, 53);

platform::ui::View *screen(platform::ui::Ui &ui);
// A white row of 280 x 40 at y, centred, with a field in it.
QLineEdit *field(platform::ui::View *parent, int y, const QString &placeholder, bool secure);
platform::ui::Button *button(platform::ui::View *parent, const QRect &frame, bool primary);
QLabel *infoLine(platform::ui::View *parent, const QRect &frame);
void setInfo(QLabel *line, const QString &text, QColor color);
// The end of a request the screen waited for: the indicator stops; success shows an alert with
// the text of `ok_key` whose button closes the screen; no answer at all (an empty text) and a
// refusal write the server failure or the text of `refused_key` in red on the info line.
void showOutcome(platform::ui::ViewController &screen, platform::ui::ActivityIndicator *indicator,
                 std::shared_ptr<platform::ui::AlertView> &alert, QLabel *info, bool ok,
                 const std::optional<std::string> &result, const char *ok_key, const char *refused_key);

}  // namespace ipc::form
