#include "app/ipc/screens/GuideViewController.h"

#include <QFontMetrics>
#include <QImage>

#include "app/ipc/screens/ServerListViewController.h"
#include "app/ipc/screens/add_camera_testing.h"

namespace ipc::testing {
namespace {

struct Guide : AddCameraFixture {
    // Porch added with its weak password "12345": the guide, opened by the add screen.
    void openFromAdd() {
        ASSERT_NO_FATAL_FAILURE(openAdd());
        add()->textId()->setText("demo06");
        tap(add()->btn());
        ASSERT_TRUE(waitText(add()->lab(), "mcs_state_device_online"));
        add()->textPwd()->setText("12345");
        tap(add()->btn());
        ASSERT_TRUE(settleUntil([&] { return guide() && guide()->is_visible(); }));
    }
};

// The rules, first broken one wins, each shown in red with no request sent; a 6-character
// password confirmed exactly goes out.
TEST_F(Guide, PasswordRulesRefuseWithoutARequest) {
    ASSERT_NO_FATAL_FAILURE(openFromAdd());
    GuideViewController *g = guide();
    EXPECT_EQ(g->tfPwd()->placeholderText().toStdString(), text("mcs_input_new_pass"));
    EXPECT_EQ(g->btnNext()->title().toStdString(), text("mcs_apply"));
    struct Case {
        const char *fresh, *confirm, *key;
    } cases[] = {
        {"", "", "mcs_the_password_is_empty"},
        {"abcde", "abcde", "mcs_password_range_hint"},
        {"abcdefghijklmnopqrstu", "", "mcs_password_range_hint"},  // 21, before the confirmation
        {"abcdef", "", "mcs_password_empty"},
        {"abcdef", "abcdeg", "mcs_two_password_input_inconsistent"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fresh);
        g->tfPwd()->setText(c.fresh);
        g->tfCPwd()->setText(c.confirm);
        tap(g->btnNext());
        EXPECT_EQ(shown(g->lbStatus()), text(c.key));
        EXPECT_TRUE(red(g->lbStatus()));
        EXPECT_FALSE(g->touchesLocked());
    }
    pumpUntil([] { return false; }, 200);
    EXPECT_EQ(count("ccm_pwd_set"), 0u);
    shot("guide_rule");
    // Twenty characters (multi-byte ones count once) are within the range.
    const QString twenty = QString::fromUtf8("\u00e9").repeated(20);
    g->tfPwd()->setText(twenty);
    g->tfCPwd()->setText(twenty);
    tap(g->btnNext());
    ASSERT_TRUE(waitText(g->lbStatus(), "mcs_state_modify_pass_success"));
    EXPECT_EQ(count("ccm_pwd_set"), 1u);
}

// A refused change shows the failure and lets the user try again; a reply whose "ret" has an empty
// code is a success.
TEST_F(Guide, RefusedChangeCanBeTriedAgain) {
    ASSERT_NO_FATAL_FAILURE(openFromAdd());
    GuideViewController *g = guide();
    g->tfPwd()->setText("porch-123456");
    g->tfCPwd()->setText("porch-123456");
    svc->fail_next("ccm_pwd_set", 1, "accounts.pass.invalid");
    tap(g->btnNext());
    ASSERT_TRUE(waitText(g->lbStatus(), "mcs_state_modify_pass_fail"));
    EXPECT_TRUE(red(g->lbStatus()));
    EXPECT_FALSE(g->touchesLocked());
    EXPECT_FALSE(g->resting());
    tap(g->btnNext());
    ASSERT_TRUE(waitText(g->lbStatus(), "mcs_state_modify_pass_success"));
    EXPECT_TRUE(g->resting());
    EXPECT_EQ(count("ccm_pwd_set"), 2u);
}

// The bubble of an empty account: its frame, the box and text measured for the text, the pointer
// drawn where setAllowPosition puts it.
TEST_F(Guide, BubbleOfAnEmptyAccount) {
    svc->add_account("newuser1", "secret12");
    launch();
    login()->txtUser()->setText("newuser1");
    login()->txtPassword()->setText("secret12");
    tap(login()->btnLogin());
    ASSERT_TRUE(settleUntil([&] { return list() && list()->guideBoard(); }));
    guideBoard *b = list()->guideBoard();
    EXPECT_EQ(b->geometry(), QRect(10, 50, 160, 250));
    EXPECT_EQ(b->textView()->text().toStdString(), text("mcs_devlist_adddev_hint"));
    const QSize m =
        QFontMetrics(platform::ui::system_font(16))
            .boundingRect(QRect(0, 0, 140, 9999), Qt::AlignCenter | Qt::TextWordWrap, b->textView()->text())
            .size();
    EXPECT_EQ(b->textView()->geometry(), QRect(0, 0, m.width() + 25, m.height() + 10));
    EXPECT_EQ(b->box()->geometry(), QRect(0, 10, m.width() + 25, m.height() + 20));
    // The pointer as near the add button as the bubble reaches.
    const int centre = list()->addDevicesButton()->mapTo(list()->view(), QPoint(20, 0)).x();
    EXPECT_EQ(b->allowPosition(), std::min(120.0, double(centre - 10 - 30)));
    shot("list_bubble");

    // The pointer's middle at y = 7, in the bubble's grey where the pointer is.
    auto pointerPixel = [&](double x) { return b->grab().toImage().pixelColor(int(x) + 30, 7); };
    const QColor grey(64, 64, 64);
    b->setAllowPosition(10);
    EXPECT_EQ(b->pointer(), QPolygonF({QPointF(30, 10), QPointF(40, 0), QPointF(50, 10)}));
    EXPECT_EQ(pointerPixel(10), grey);
    EXPECT_NE(pointerPixel(80), grey);
    b->setAllowPosition(80);
    EXPECT_EQ(pointerPixel(80), grey);
    EXPECT_NE(pointerPixel(10), grey);
}

// The server row opens the server list: "bg.png" behind it, portrait only, a tapped row does
// nothing.
TEST_F(Guide, ServerRowOpensTheServerList) {
    launch();
    for (int i = 0; i < 3; ++i) login()->onLongPress();
    ASSERT_TRUE(login()->viewServerLine()->isVisible());
    tap(login()->btnServerList());
    ASSERT_TRUE(settleUntil([&] { return dynamic_cast<ServerListViewController *>(top()); }));
    auto *s = dynamic_cast<ServerListViewController *>(top());
    EXPECT_FALSE(s->backgroundView()->image().isNull());
    EXPECT_TRUE(s->should_autorotate_to(platform::ui::Orientation::portrait));
    EXPECT_FALSE(s->should_autorotate_to(platform::ui::Orientation::landscape_left));
    ASSERT_GE(s->table()->row_count(0), 1);
    EXPECT_NE(std::find(s->servers().begin(), s->servers().end(), constants().fallback), s->servers().end());
    shot("server_list");
    s->table()->select_row({0, 0});
    advance(500);
    EXPECT_EQ(top(), s);
    tap(s->backButton());
    ASSERT_TRUE(settleUntil([&] { return top() == login(); }));
}

}  // namespace
}  // namespace ipc::testing
