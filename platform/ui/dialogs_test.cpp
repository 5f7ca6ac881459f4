#include "platform/ui/dialogs.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/ui/testing_ui.h"

using namespace platform::ui;
using platform::ui::testing::UiTestBed;

namespace {

struct Dialogs : ::testing::Test {
    UiTestBed bed;
    View window{QRect(0, 0, 320, 480), nullptr};
    Dialogs() { window.show(); }
};

// The edit menu's bar always shows the items it acts on, is drawn anew over a new target, and
// goes on a press elsewhere and with its target.
TEST_F(Dialogs, EditMenuBarActsByTheDrawnItemsAndHidesOnAPressElsewhere) {
    auto *a = new View(QRect(10, 100, 100, 60), &window);
    auto *b = new View(QRect(200, 200, 100, 60), &window);
    auto *other = new View(QRect(10, 400, 100, 60), &window);
    EditMenu menu;
    std::vector<std::string> ran;
    int hidden = 0;
    menu.on_hide = [&] { ++hidden; };
    menu.set_items({{"One", [&] { ran.push_back("a1"); }}, {"Two", [&] { ran.push_back("a2"); }}});
    menu.set_target(QRect(50, 30, 1, 1), a);
    menu.set_visible(true);
    ASSERT_TRUE(menu.visible());
    EXPECT_EQ(menu.button(1)->title(), "Two");

    // New items that are not drawn yet: the bar acts by what it shows.
    menu.set_items({{"Three", [&] { ran.push_back("b3"); }}});
    bed.tap(menu.button(1));
    EXPECT_EQ(ran, (std::vector<std::string>{"a2"}));
    EXPECT_FALSE(menu.visible());
    EXPECT_EQ(hidden, 1);

    // Shown again for another target while a bar is up: a new bar, above the new target.
    menu.set_items({{"One", [&] { ran.push_back("a1"); }}});
    menu.set_visible(true);
    menu.set_items({{"Three", [&] { ran.push_back("b3"); }}, {"Four", [&] { ran.push_back("b4"); }}});
    menu.set_target(QRect(50, 30, 1, 1), b);
    menu.set_visible(true);
    EXPECT_EQ(hidden, 1);  // replaced, not hidden
    ASSERT_TRUE(menu.visible());
    EXPECT_EQ(menu.button(0)->title(), "Three");
    EXPECT_GT(menu.bar()->geometry().center().x(), b->geometry().left());
    EXPECT_LT(menu.bar()->geometry().bottom(), b->geometry().top() + 30);
    bed.tap(menu.button(0));
    EXPECT_EQ(ran, (std::vector<std::string>{"a2", "b3"}));

    // A press on the bar keeps it; a press elsewhere takes it away.
    menu.set_visible(true);
    bed.press(menu.bar(), QPoint(1, 1));
    bed.release(menu.bar(), QPoint(1, 1));
    EXPECT_TRUE(menu.visible());
    bed.press(other, QPoint(5, 5));
    bed.release(other, QPoint(5, 5));
    EXPECT_FALSE(menu.visible());
    EXPECT_EQ(hidden, 3);
    menu.pick(0);  // nothing drawn: nothing acts
    EXPECT_EQ(ran.size(), 2u);

    // The target goes: so does the bar, and the owner hears of it afterwards.
    menu.set_visible(true);
    delete b;
    EXPECT_FALSE(menu.visible());
    bed.flush();
    EXPECT_EQ(hidden, 4);
    menu.set_visible(true);  // no target: nothing is drawn
    EXPECT_FALSE(menu.visible());
}

// The bar's items are set apart by a line between neighbours on a line of the bar; none of them
// overlaps another, and the bar stays inside the window.
TEST_F(Dialogs, EditMenuItemsStandApartWithLinesBetween) {
    auto *a = new View(QRect(10, 100, 140, 80), &window);
    EditMenu menu;
    std::vector<MenuItem> items;
    for (const char *t : {"Play", "Messages", "Playback", "Settings", "Delete"}) items.push_back({t, [] {}});
    menu.set_items(items);
    menu.set_target(QRect(60, 56, 1, 1), a);
    menu.set_visible(true);
    ASSERT_TRUE(menu.visible());
    View *bar = menu.bar();
    EXPECT_TRUE(window.rect().contains(bar->geometry())) << "bar out of the window";
    std::vector<QRect> lines;
    for (QObject *o : bar->children())
        if (auto *v = dynamic_cast<View *>(o); v && !dynamic_cast<Button *>(v))
            lines.push_back(v->geometry());
    for (int i = 1; i < 5; ++i) {
        const QRect left = menu.button(i - 1)->geometry(), right = menu.button(i)->geometry();
        EXPECT_FALSE(left.intersects(right)) << i;
        if (left.top() != right.top()) continue;  // the next line of the bar
        const bool between = std::any_of(lines.begin(), lines.end(), [&](const QRect &l) {
            return l.left() > left.right() && l.right() < right.left() && l.top() >= left.top() &&
                   l.bottom() <= left.bottom();
        });
        EXPECT_TRUE(between) << "no line between items " << i - 1 << " and " << i;
    }
}

}  // namespace
