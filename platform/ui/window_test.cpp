// Windows: one shown while another is up lies inside it as a layer, over everything the window
// below shows or shows later, with the clicks and the keys, until it is hidden or gone.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QWindow>

#include "platform/ui/controllers.h"
#include "platform/ui/testing_ui.h"

using namespace platform::ui;
using platform::ui::testing::UiTestBed;

namespace {

struct Windows : ::testing::Test {
    UiTestBed bed;
    Ui &ui = bed.ui();

    // What a click at `at` of the desktop's window reaches.
    static QWidget *hit(QWidget *top, QPoint at) {
        QWidget *w = top->childAt(at);
        return w ? w : top;
    }
    static bool within(QWidget *outer, QWidget *w) { return w && (w == outer || outer->isAncestorOf(w)); }
};

}  // namespace

TEST_F(Windows, ASecondWindowIsALayerThatKeepsClicksAndKeysUntilItGoes) {
    Window main(ui);
    auto *field = new QLineEdit(&main);
    field->setGeometry(10, 100, 200, 30);
    main.make_key_and_visible();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
    EXPECT_FALSE(main.is_layer());
    field->setFocus();
    bed.flush();
    ASSERT_EQ(QApplication::focusWidget(), field);

    auto second = std::make_unique<Window>(ui);
    second->make_key_and_visible();
    bed.flush();
    QPointer<Window> layer = second.get();
    EXPECT_TRUE(layer->is_layer());
    EXPECT_EQ(layer->parentWidget(), &main);
    EXPECT_EQ(layer->geometry(), main.rect());
    EXPECT_EQ(ui.key_window(), layer.data());
    EXPECT_NE(QApplication::focusWidget(), field) << "keys still go to the window below";
    // Every point, also that of the field, and also once a view of the window below is shown and
    // raised after the layer.
    auto *later = new View(QRect(0, 0, 320, 60), &main);
    later->show();
    later->raise();
    bed.flush();
    for (QPoint at : {QPoint(20, 110), QPoint(5, 5), QPoint(300, 470)})
        EXPECT_TRUE(within(layer, hit(&main, at))) << at.x() << "," << at.y();
    for (char c : {'a', 'b'}) QTest::keyClick(main.windowHandle(), c);
    bed.flush();
    EXPECT_EQ(field->text(), "") << "keys went under the layer";

    // Hidden: the clicks are the window's below again, but its field does not get the focus back
    // by itself, so keys meant for the layer land nowhere.
    layer->hide();
    bed.flush();
    EXPECT_EQ(ui.key_window(), &main);
    EXPECT_TRUE(within(later, hit(&main, QPoint(5, 5))));
    EXPECT_EQ(hit(&main, QPoint(20, 110)), field);
    for (char c : {'c', 'd'}) QTest::keyClick(main.windowHandle(), c);
    bed.flush();
    EXPECT_EQ(field->text(), "");

    // A layer goes with its owner.
    second.reset();
    EXPECT_TRUE(layer.isNull());
    EXPECT_EQ(ui.key_window(), &main);
}

TEST_F(Windows, ALayerOverAGoneWindowStaysItsOwners) {
    auto third = std::make_unique<Window>(ui);
    {
        Window main(ui);
        main.make_key_and_visible();
        third->make_key_and_visible();
        ASSERT_TRUE(third->is_layer());
    }
    EXPECT_EQ(third->parentWidget(), nullptr);
    EXPECT_TRUE(third->isHidden());
    third.reset();  // one delete, by its owner
}

// Back pressed while a page still slides in: the end of its slide leaves the page below alone,
// which is on top again and stays shown (it hid it: a blank page under the bar).
TEST_F(Windows, BackWhileAPageSlidesInLeavesThePageBelowShown) {
    Window main(ui);
    auto below = std::make_shared<ViewController>(ui);
    auto nav = std::make_shared<NavigationController>(ui, below);
    main.set_root(nav);
    main.make_key_and_visible();
    bed.flush();
    ASSERT_TRUE(below->view()->isVisible());
    for (int64_t back_after : {0, 100, 250}) {
        auto page = std::make_shared<ViewController>(ui);
        nav->push(page, true);
        bed.advance(back_after);
        ASSERT_EQ(nav->top(), page.get());
        nav->pop(true);
        bed.advance(1000);
        EXPECT_EQ(nav->top(), below.get()) << back_after;
        EXPECT_TRUE(below->view()->isVisible()) << "the page below was hidden, Back after " << back_after;
        EXPECT_EQ(below->view()->x(), 0) << "not back in its place, Back after " << back_after;
        EXPECT_FALSE(page->is_view_loaded() && page->view()->isVisible()) << back_after;
    }
}
