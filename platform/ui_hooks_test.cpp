/*
 * Drives HeadlessUi through its indicator, badge, push and alert calls and reads back what it
 * recorded: the current state, the ordered event log and the list of open alerts.
 */
#include "platform/ui_hooks.h"

#include <gtest/gtest.h>

using namespace platform;

TEST(HeadlessUi, RecordsIndicatorBadgeAndPushRegistration) {
    HeadlessUi ui;
    ui.set_network_activity_visible(true);
    ui.set_network_activity_visible(true);
    ui.set_network_activity_visible(false);
    ui.set_network_activity_visible(true);
    EXPECT_TRUE(ui.activity_visible());
    // Counts changes from hidden to shown, not calls: the second true repeats the first, so three
    // true calls give 2.
    EXPECT_EQ(ui.activity_shows(), 2);
    ui.set_badge(1);
    ui.set_badge(0);
    EXPECT_EQ(ui.badge(), 0);
    ui.register_for_push(push_badge | push_alert);
    EXPECT_EQ(ui.push_kinds(), unsigned(push_badge | push_alert));
    std::vector<HeadlessUi::Event> ev = ui.events();
    // Each call is logged, repeats included: four indicator calls at 0 to 3, badges at 4 and 5,
    // push at 6.
    ASSERT_EQ(ev.size(), 7u);
    EXPECT_EQ(ev[4].kind, HeadlessUi::Event::badge);
    EXPECT_EQ(ev[4].value, 1);
    EXPECT_EQ(ev[6].kind, HeadlessUi::Event::push);
    ui.clear_events();
    EXPECT_TRUE(ui.events().empty());
}

TEST(HeadlessUi, AlertsAreShownPressedAndDismissed) {
    HeadlessUi ui;
    int pressed = -1;
    Alert a;
    a.title = "mcs_please_allow_access_camera";
    a.buttons = {"mcs_i_know"};
    a.cancel_index = 0;
    a.on_button = [&](int b) { pressed = b; };
    AlertId first = ui.show_alert(a);
    Alert b;
    b.title = "mcs_permission_denied";
    // 99 would show up in pressed if the dismissal below ran this callback.
    b.on_button = [&](int) { pressed = 99; };
    AlertId second = ui.show_alert(b);
    EXPECT_NE(first, second);
    EXPECT_EQ(ui.open_alerts().size(), 2u);

    EXPECT_TRUE(ui.press(first, 0));
    EXPECT_EQ(pressed, 0);
    EXPECT_FALSE(ui.press(first, 0));  // already gone

    // A programmatic dismissal closes the alert without a button callback.
    EXPECT_TRUE(ui.dismiss_alert(second, 0));
    EXPECT_EQ(pressed, 0);
    EXPECT_FALSE(ui.dismiss_alert(second, 0));
    EXPECT_TRUE(ui.open_alerts().empty());
}
