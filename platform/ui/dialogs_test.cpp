#include "platform/ui/dialogs.h"

#include <gtest/gtest.h>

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

}  // namespace

namespace {

bool any_of(const std::vector<std::string> &faults, const std::string &part) {
    for (const auto &f : faults)
        if (f.find(part) != std::string::npos) return true;
    return false;
}

// The layout check finds what a person would see wrong, and only that.
TEST_F(Dialogs, LayoutCheckFindsControlsOutsideOverOneAnotherOrTooNarrow) {
    auto *sound = new View(QRect(0, 0, 320, 200), &window);
    make_label(sound, QRect(10, 10, 140, 20), "Left", 14);
    make_label(sound, QRect(160, 10, 140, 20), "Right", 14);
    // A row's title and value: their frames overlap, their texts do not.
    make_label(sound, QRect(10, 70, 300, 20), "Title", 14, Qt::white, Qt::AlignLeft | Qt::AlignVCenter);
    make_label(sound, QRect(150, 70, 160, 20), "Value", 14, Qt::white, Qt::AlignRight | Qt::AlignVCenter);
    auto *ok = new Button(QRect(10, 40, 100, 30), sound);
    ok->set_title("OK");
    ok->set_font(system_font(14));
    make_label(ok, QRect(0, 0, 100, 30), "Inside the button", 10);  // lies inside: no overlap
    auto *scroll = new ScrollView(bed.ui().loop(), QRect(0, 100, 320, 60), sound);
    scroll->set_content_size(QSize(320, 600));
    make_label(scroll->content(), QRect(10, 500, 100, 20), "Scrolled away", 14);
    sound->show();
    for (QWidget *w : sound->findChildren<QWidget *>()) w->show();
    bed.flush();
    EXPECT_EQ(platform::ui::testing::layout_faults(sound), std::vector<std::string>{});

    auto *faulty = new View(QRect(0, 200, 320, 280), &window);
    make_label(faulty, QRect(10, 10, 100, 20), "First words", 14);
    make_label(faulty, QRect(30, 15, 100, 20), "Second words", 14);
    auto *wide = new Button(QRect(10, 60, 40, 30), faulty);
    wide->set_title("A title far too long for it");
    wide->set_font(system_font(14));
    auto *out = new Button(QRect(280, 100, 80, 30), faulty);
    out->set_title("Out");
    auto *cut = new View(QRect(10, 150, 50, 50), faulty);
    make_label(cut, QRect(20, 20, 40, 20), "Cut", 12);
    auto *tall = make_label(faulty, QRect(10, 220, 120, 16), "Words that wrap onto several lines", 14);
    tall->setWordWrap(true);
    faulty->show();
    for (QWidget *w : faulty->findChildren<QWidget *>()) w->show();
    bed.flush();
    const std::vector<std::string> faults = platform::ui::testing::layout_faults(faulty);
    EXPECT_TRUE(any_of(faults, "label 'First words' at (10, 210, 100, 20) overlaps label 'Second words'"))
        << faults.size();
    EXPECT_TRUE(any_of(faults, "button 'A title far too long for it': its title needs"));
    EXPECT_TRUE(any_of(faults, "button 'Out' at (280, 300, 80, 30) is cut by a view it lies in"));
    EXPECT_TRUE(any_of(faults, "label 'Cut' at (30, 370, 40, 20) is cut by a view it lies in"));
    EXPECT_TRUE(any_of(faults, "label 'Words that wrap onto several lines': its text needs"));
    EXPECT_TRUE(any_of(faults, "button 'Out' at (280, 300, 80, 30) is not inside the window"));
    EXPECT_EQ(faults.size(), 6u);
    if (faults.size() != 6u)
        for (const auto &f : faults) ADD_FAILURE() << f;
}

}  // namespace
