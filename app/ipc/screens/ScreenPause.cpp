/*
 * Holds a screen still for a moment and builds the boards laid over it. A pause locks touches and
 * queues replies until its timer fires, then unlocks, runs the follow-up and drains the queue in
 * order. The board functions are independent of the pause: cover makes the backdrop and its panel,
 * and waiting or finished fills a panel and returns the button for the caller to connect.
 */
#include "app/ipc/screens/ScreenPause.h"

#include "app/ipc/screens/LoginViewController.h"

namespace ipc {

using namespace platform::ui;

void ScreenPause::start(int64_t ms, std::function<void()> then) {
    running_ = true;
    lock_.lock();
    timers_.after(ms, [this, alive = std::weak_ptr<bool>(alive_), then = std::move(then)] {
        // Cleared before `then` runs, because `then` may start the next pause; clearing afterwards
        // would wipe out that pause's flag and lock.
        running_ = false;
        lock_.unlock();
        if (then) then();
        if (alive.expired()) return;  // `then` closed the screen that held the pause
        // What came meanwhile, in its order; a reply may start another pause, behind which the
        // rest waits again.
        std::vector<std::function<void()>> waiting;
        // Emptying the member first lets replies that arrive during the loop collect separately,
        // without disturbing the indexes.
        waiting.swap(waiting_);
        for (size_t i = 0; i < waiting.size(); ++i) {
            if (running_) {
                // With A, B and C waiting, if B starts a pause, C goes back to the front, ahead of
                // whatever was queued since B began.
                waiting_.insert(waiting_.begin(), waiting.begin() + long(i), waiting.end());
                break;
            }
            waiting[i]();
        }
    });
}

void ScreenPause::deliver(std::function<void()> reply) {
    if (running_)
        waiting_.push_back(std::move(reply));
    else
        reply();
}

namespace boards {

View *cover(Ui &ui, View *over, View **panel) {
    const QSize s = over->size();
    auto *board = new View(QRect(QPoint(0, 0), s), over);
    board->set_background(QColor(30, 42, 56));
    auto *bg = new ImageView(board->rect(), board);
    bg->set_image(ui.image_named("bg.jpg"));
    bg->set_content_mode(ContentMode::scale_to_fill);
    bg->set_user_interaction_enabled(false);
    set_autoresizing(bg, flexible_width | flexible_height);
    // Over a 375 x 667 view the panel lands at (27, 108). In a view narrower than 320 the offset
    // turns negative and the panel overhangs both sides.
    auto *p = new View(QRect((s.width() - 320) / 2, (s.height() - 450) / 2, 320, 450), board);
    // All four margins flex and the size does not, so the panel stays centred when the view is
    // resized.
    set_autoresizing(
        p, flexible_left_margin | flexible_right_margin | flexible_top_margin | flexible_bottom_margin);
    // Qt keeps a child added to an already visible parent hidden until it is shown.
    board->show();
    board->raise();
    *panel = p;
    return board;
}

Button *button(Ui &ui, const TAVUAgent &agent, View *parent, const QRect &frame, const QString &title) {
    auto *b = new Button(frame, parent);
    b->set_background_image(ui.image_named("btn_login.png"));
    b->set_title(title);
    b->set_font(system_font(17, true));
    b->set_title_color(agent.button_title_color() ? toQColor(*agent.button_title_color())
                                                  : QColor(Qt::white));
    return b;
}

Button *waiting(Ui &ui, const TAVUAgent &agent, View *p, const QString &id) {
    QLabel *line = make_label(p, QRect(10, 10, 300, 24), ui.qtext("mcs_device_id") + " : " + id, 16,
                              Qt::white, Qt::AlignLeft | Qt::AlignVCenter);
    line->setTextInteractionFlags(Qt::NoTextInteraction);
    auto *spin = new ActivityIndicator(ui.loop(), ActivityIndicator::white, p);
    spin->setGeometry(10, 44, 20, 20);
    spin->start_animating();
    QLabel *wait = make_label(p, QRect(36, 42, 274, 24), ui.qtext("mcs_state_wait_device_online"), 14,
                              kWaitGreen, Qt::AlignLeft | Qt::AlignVCenter);
    wait->setWordWrap(true);
    // The four texts go in through one arg call, so a percent sign followed by a digit in a
    // translation is not taken for a placeholder.
    const QString help =
        QString("%1 :\n\n%2\n\n%3\n\n\n\n%4")
            .arg(ui.qtext("mcs_prompt_check_connection"), ui.qtext("mcs_step1_check_connect"),
                 ui.qtext("mcs_step2_check_connect"), ui.qtext("mcs_hint_check_network"));
    QLabel *text =
        make_label(p, QRect(10, 74, 300, 256), help, 13, Qt::white, Qt::AlignLeft | Qt::AlignTop, true);
    text->setWordWrap(true);
    auto *lan = new ImageView(QRect(110, 336, 100, 50), p);
    lan->set_image(ui.image_named("lan.png"));
    lan->set_content_mode(ContentMode::aspect_fit);
    return button(ui, agent, p, QRect(20, 396, 280, 44), ui.qtext("mcs_cancel"));
}

Button *finished(Ui &ui, const TAVUAgent &agent, View *p,
                 const std::vector<std::pair<QString, QString>> &lines, bool wifiHint) {
    make_label(p, QRect(10, 20, 300, 30), ui.qtext("mcs_finish"), 20, Qt::white, Qt::AlignCenter, true);
    int y = 70;
    for (const auto &[key, value] : lines) {
        make_label(p, QRect(10, y, 300, 24), key + " : " + value, 15, Qt::white,
                   Qt::AlignLeft | Qt::AlignVCenter);
        // Rows start at 70, 104, 138 and so on. After two rows the hint begins at 138; with the
        // hint, up to seven rows stay clear of the button at 396.
        y += 34;
    }
    if (wifiHint) {
        QLabel *hint = make_label(p, QRect(10, y, 300, 80), ui.qtext("mcs_hint_remove_ethernet"), 16,
                                  Qt::white, Qt::AlignLeft | Qt::AlignTop);
        hint->setWordWrap(true);
    }
    return button(ui, agent, p, QRect(20, 396, 280, 44), ui.qtext("mcs_action_ok"));
}

}  // namespace boards

}  // namespace ipc
