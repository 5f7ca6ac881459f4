/*
 * Draws the tile of one camera: a picture over the whole cell, a strip along the bottom with
 * status dot, name and spinner, and a red badge with the alarm count in the top right corner. The
 * constructor creates the views once. The setters keep their value and update the view directly or
 * through layoutSubviews, which derives everything but the spinner from the kept values and also
 * runs on each resize.
 */
#include "app/ipc/screens/IPCGridViewCell.h"

#include <strings.h>

namespace ipc {

using namespace platform::ui;

IPCGridViewCell::IPCGridViewCell(Ui &ui, const QRect &frame, QWidget *parent)
    : TessaroCell(ui, frame, parent), ui_(ui) {
    // The views laid over the cell ignore touches, so a tap on the picture, the name or the badge
    // reaches the cell itself.
    set_background(QColor::fromRgbF(0.05f, 0.05f, 0.05f));
    background_ = new ImageView(rect(), this);
    background_->set_user_interaction_enabled(false);
    strip_ = new View(QRect(0, height() - kStripHeight, width(), kStripHeight), this);
    strip_->set_background(QColor(0, 0, 0, 178));
    strip_->set_user_interaction_enabled(false);
    label_ = make_label(strip_, strip_->rect(), QString(), 12, Qt::white, Qt::AlignCenter);
    actind_ = new ActivityIndicator(ui.loop(), ActivityIndicator::white, strip_);
    actind_->setGeometry(2, 2, 20, 20);
    actind_->hide();
    dot_ = new ImageView(QRect(8, 8, 8, 8), strip_);
    alarm_ = new QLabel(this);
    alarm_->setAlignment(Qt::AlignCenter);
    alarm_->setFont(system_font(12));
    alarm_->setStyleSheet(
        "QLabel { background: rgb(230, 30, 30); color: white; border: 1px solid white; "
        "border-radius: 8px; }");
    alarm_->hide();
    alarm_->setAttribute(Qt::WA_TransparentForMouseEvents);
    label_->setAttribute(Qt::WA_TransparentForMouseEvents);
}

// Letter case is ignored, and a status other than the two named ones gets the red dot.
const char *IPCGridViewCell::getStatusImage(const std::string &status) {
    if (strcasecmp(status.c_str(), "online") == 0) return "status_green.png";
    if (strcasecmp(status.c_str(), "InvalidAuth") == 0) return "status_yellow.png";
    return "status_red.png";
}

void IPCGridViewCell::setDot(const std::string &status) {
    dotName_ = getStatusImage(status);
    dot_->set_image(ui_.image_named(dotName_));
}

void IPCGridViewCell::setDevID(const std::string &id) {
    devID_ = id;
    layoutSubviews();
}

void IPCGridViewCell::setNick(const std::optional<std::string> &nick) {
    nick_ = nick;
    if (nick && !nick->empty()) label_->setText(QString::fromStdString(*nick));
}

void IPCGridViewCell::setStatus(const std::optional<std::string> &status) {
    status_ = status;
    if (status && !status->empty()) setDot(*status);
}

void IPCGridViewCell::setAlarmCounts(int32_t n) {
    alarmCounts_ = n;
    layoutSubviews();
}

void IPCGridViewCell::setLoading(bool on) {
    loading_ = on;
    if (actind_->isVisible() == on) return;
    if (on) {
        actind_->show();
        actind_->start_animating();
    } else {
        actind_->stop_animating();
        actind_->hide();
    }
}

void IPCGridViewCell::resizeEvent(QResizeEvent *e) {
    TessaroCell::resizeEvent(e);
    layoutSubviews();
}

void IPCGridViewCell::layoutSubviews() {
    background_->setGeometry(rect());
    strip_->setGeometry(0, height() - kStripHeight, width(), kStripHeight);
    label_->setGeometry(strip_->rect());
    if (status_ && !status_->empty()) setDot(*status_);
    // A nick name takes precedence; the device id stands in as long as none was given.
    if (nick_)
        label_->setText(QString::fromStdString(*nick_));
    else if (!devID_.empty())
        label_->setText(QString::fromStdString(devID_));
    if (alarmCounts_ != 0) {
        const QString text = QString::number(alarmCounts_);
        // The badge grows with its digits and stays against the right edge: 7 gives 16 pixels, a
        // circle with the 8 pixel corners, and 10 gives 22.
        const int w = 6 * int(text.size()) + 10;
        alarm_->setText(text);
        alarm_->setGeometry(width() - w, 0, w, 16);
        alarm_->show();
        // Brings the badge in front of the other views in the cell.
        alarm_->raise();
    } else {
        alarm_->hide();
    }
}

}  // namespace ipc
