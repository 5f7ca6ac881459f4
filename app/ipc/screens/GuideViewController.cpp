/*
 * Walks the user through one password change and then hands back to the screen that opened it. A
 * tap on the button runs checkPwd, which tests the input locally and sends the request; btnInfo
 * takes the reply, and a successful change leads through a timed rest to afterRest. There the path
 * splits on isLoginByID: dismiss and sign in, or add the camera again and wait for
 * TAVU_AddDeviceDone. Callbacks reach the screens through weak pointers, and busy pairs the
 * spinner with the touch lock. guideBoard takes no part in this flow; it measures and paints a
 * hint bubble.
 */
#include "app/ipc/screens/GuideViewController.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include "app/ipc/reply_reading.h"
#include "app/ipc/screens/AppDelegate.h"
#include "app/ipc/screens/FormScreen.h"
#include "app/ipc/screens/IPCAddDevicesViewController.h"
#include "app/ipc/screens/LoginViewController.h"
#include "app/ipc/settings/core/SettingsRules.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("app.ipc.screens.GuideViewController")

namespace ipc {

using namespace platform::ui;
using namespace reply;

std::string guidePasswordRule(const std::string &fresh, const std::string &confirm) {
    if (fresh.empty()) return "mcs_the_password_is_empty";
    // Length is counted in code points, not bytes: twenty "é" take 40 bytes in UTF-8 but give n =
    // 20 and pass. The range is tested before the confirmation, so 21 characters with an empty
    // confirmation yield the range hint.
    const size_t n = codePoints(fresh);
    if (n < 6 || n > 20) return "mcs_password_range_hint";
    if (confirm.empty()) return "mcs_password_empty";
    if (confirm != fresh) return "mcs_two_password_input_inconsistent";
    return {};
}

GuideViewController::GuideViewController(Ui &ui, AppDelegate &app)
    : ViewController(ui, "GuideViewController"), app_(app), lock_(ui), pause_(ui) {}

GuideViewController::~GuideViewController() = default;

std::shared_ptr<GuideViewController> GuideViewController::self() {
    return std::static_pointer_cast<GuideViewController>(shared_from_this());
}

View *GuideViewController::load_view() {
    View *v = form::screen(ui());
    const int w = v->width();
    lbTitle_ = make_label(v, QRect(0, 20, w, 30), QString(), 18, Qt::white, Qt::AlignCenter, true);
    tfTitles_ =
        make_label(v, QRect(20, 62, 110, 30), QString(), 15, Qt::white, Qt::AlignLeft | Qt::AlignVCenter);
    tfId_ = new QLineEdit(v);
    tfId_->setGeometry(130, 62, 170, 30);
    tfId_->setReadOnly(true);
    tfId_->setFrame(false);
    tfId_->setFont(system_font(15, true));
    tfId_->setStyleSheet("QLineEdit { background: transparent; color: white; }");
    lbStatus_ = make_label(v, QRect(20, 98, 280, 40), QString(), 14, boards::kGreen, Qt::AlignCenter);
    lbStatus_->setWordWrap(true);
    tfPwd_ = form::field(v, 146, QString(), true);
    tfCPwd_ = form::field(v, 194, QString(), true);
    btnNext_ = form::button(v, QRect(20, 248, 280, 44), true);
    btnNext_->set_action([this] { nextStep(); });
    activity_ = new ActivityIndicator(ui().loop(), ActivityIndicator::white, v);
    activity_->setGeometry(w / 2 - 10, 302, 20, 20);
    activity_->hide();
    textNotice_ =
        make_label(v, QRect(20, 330, 280, 130), QString(), 14, Qt::white, Qt::AlignLeft | Qt::AlignTop, true);
    textNotice_->setWordWrap(true);
    // Return ends editing: in the first field it goes on to the confirmation.
    QObject::connect(tfPwd_, &QLineEdit::returnPressed, tfPwd_, [this] { tfCPwd_->setFocus(); });
    QObject::connect(tfCPwd_, &QLineEdit::returnPressed, tfCPwd_, [this] { tfCPwd_->clearFocus(); });
    return v;
}

void GuideViewController::view_did_load() {
    if (!agent) agent = app_.agent();
    utils_ = app_.utils();
    tfId_->setText(QString::fromStdString(devId));
    tfTitles_->setText(ui().qtext("mcs_device_id") + " : ");
    lbTitle_->setText(ui().qtext("mcs_action_modify_password"));
    status(ui().qtext(isLoginByID ? "mcs_login_sucess" : "mcs_state_add_device_success"), boards::kGreen);
    tfPwd_->setPlaceholderText(ui().qtext("mcs_input_new_pass"));
    tfCPwd_->setPlaceholderText(ui().qtext("mcs_input_new_pass_again"));
    btnNext_->set_title(ui().qtext("mcs_apply"));
    if (agent->button_title_color()) btnNext_->set_title_color(toQColor(*agent->button_title_color()));
    textNotice_->setText(ui().qtext("mcs_prompt_modify_passwd"));
}

void GuideViewController::status(const QString &text, QColor color) {
    form::setInfo(lbStatus_, text, color);
}

void GuideViewController::busy(bool on) {
    if (on) {
        activity_->show();
        activity_->start_animating();
        lock_.lock();
    } else {
        activity_->stop_animating();
        activity_->hide();
        lock_.unlock();
    }
}

void GuideViewController::nextStep() {
    checkPwd();
}

void GuideViewController::checkPwd() {
    const std::string fresh = tfPwd_->text().toStdString();
    const std::string rule = guidePasswordRule(fresh, tfCPwd_->text().toStdString());
    if (!rule.empty()) {
        status(ui().qtext(rule), boards::kRed);
        return;
    }
    status(ui().qtext("mcs_request_send"), boards::kGreen);
    busy(true);
    // The reply may come after the screen is gone, so the callback holds a weak pointer. The inner
    // lambda holds a strong one, because pause_ may keep it back while a rest runs.
    std::weak_ptr<GuideViewController> weak = self();
    const int64_t rc = utils_->ccm_pwd_set(devId, oldPwd, fresh, 0, [weak](const MJsonMsgPtr &m) {
        if (auto me = weak.lock()) me->pause_.deliver([me, m] { me->btnInfo(m); });
    });
    // A negative return takes the same path as a reply, with a null message, so the spinner and
    // touch lock taken above are released.
    if (rc < 0) btnInfo(nullptr);
}

void GuideViewController::btnInfo(const MJsonMsgPtr &msg) {
    busy(false);
    json_object *ret = child(msg ? msg->data() : nullptr, "ret");
    // Success needs a "ret" object whose code is empty; a missing "ret" counts as a refusal, as
    // does a code such as "accounts.pass.invalid". The lock is already released here, so the user
    // can apply again.
    if (!ret || nonEmpty(child(ret, "code"))) {
        MLOG_T(4, "info: camera[%s] kept its password (%s). %s:%d\n", devId.c_str(),
               C(valueText(child(ret, "code"))), MLOG_AT);
        status(ui().qtext("mcs_state_modify_pass_fail"), boards::kRed);
        return;
    }
    status(ui().qtext("mcs_state_modify_pass_success"), boards::kGreen);
    // The text is copied into the timer's lambda, so afterRest works with the value read here and
    // not with what the field holds 5000 ms later.
    const std::string fresh = tfPwd_->text().toStdString();
    std::weak_ptr<GuideViewController> weak = self();
    pause_.start(kRestMs, [weak, fresh] {
        if (auto me = weak.lock()) me->afterRest(fresh);
    });
}

void GuideViewController::afterRest(const std::string &fresh) {
    busy(true);
    status(ui().qtext("mcs_request_send"), boards::kGreen);
    if (isLoginByID) {
        std::weak_ptr<GuideViewController> weak = self();
        std::weak_ptr<LoginViewController> login = loginView;
        // The completion calls busy(false) before onLogin, so this screen's touch lock is released
        // when the sign-in starts. If the sign-in screen no longer exists, nothing is submitted.
        dismiss(true, [weak, login, fresh] {
            if (auto me = weak.lock()) me->busy(false);
            if (auto l = login.lock()) {
                l->txtPassword()->setText(QString::fromStdString(fresh));
                l->onLogin();
            }
        });
        return;
    }
    agent->TAVU_AddDevice(devId, fresh, self());
}

void GuideViewController::TAVU_AddDeviceDone(bool ok, const Text &) {
    std::weak_ptr<GuideViewController> weak = self();
    pause_.deliver([weak, ok] {
        auto me = weak.lock();
        if (!me) return;
        me->busy(false);
        // Copied out first, so the completion doesn't need this screen to exist any more.
        std::weak_ptr<IPCAddDevicesViewController> add = me->addView;
        me->dismiss(true, [add, ok] {
            auto a = add.lock();
            if (!a) return;
            if (ok)
                a->checkWifiConfig();
            else
                a->finishGuide(true, false, false);
        });
    });
}

// ---- guideBoard

guideBoard::guideBoard(Ui &ui, const QRect &frame, QWidget *parent) : View(frame, parent) {
    const int w = frame.width();
    const QColor grey(64, 64, 64);
    box_ = new View(QRect(0, 10, w, 150), this);
    box_->set_background(grey);
    box_->set_border(1, grey);
    box_->set_corner_radius(10);
    text_ = make_label(box_, QRect(10, 0, w - 20, 100), ui.qtext("mcs_devlist_adddev_hint"), 16, Qt::white,
                       Qt::AlignCenter);
    text_->setWordWrap(true);
    text_->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Height 9999 leaves the wrapping limited by width alone. A measured text of 120 x 60 gives a
    // label of 145 x 70 and a box of 145 x 80, replacing the provisional sizes above. The box
    // starts at y = 10 to leave a strip for the pointer.
    const QSize measured =
        QFontMetrics(text_->font())
            .boundingRect(QRect(0, 0, w - 20, 9999), Qt::AlignCenter | Qt::TextWordWrap, text_->text())
            .size();
    text_->setGeometry(0, 0, measured.width() + 25, measured.height() + 10);
    box_->setGeometry(0, 10, measured.width() + 25, measured.height() + 20);
}

void guideBoard::setAllowPosition(double x) {
    allowPosition_ = x;
    update();
}

QPolygonF guideBoard::pointer() const {
    const double x = allowPosition_;
    // The base lies at y = 10, on the box's top edge, so pointer and box join without a gap; at x
    // = 10 the tip is at (40, 0).
    return QPolygonF({QPointF(x + 20, 10), QPointF(x + 30, 0), QPointF(x + 40, 10)});
}

void guideBoard::paintEvent(QPaintEvent *e) {
    View::paintEvent(e);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addPolygon(pointer());
    path.closeSubpath();
    p.fillPath(path, QColor(64, 64, 64));
}

}  // namespace ipc
