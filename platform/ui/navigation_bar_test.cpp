// The navigation bar's title between its buttons: centred where it fits so, beside the back button
// where it does not, the back button shortened for a long title, and the title cut last.
#include <gtest/gtest.h>

#include <QLabel>

#include "platform/ui/controllers.h"
#include "platform/ui/testing_ui.h"

using namespace platform::ui;
using platform::ui::testing::UiTestBed;

namespace {

// Each case builds a fresh bar 320 wide and reads the result from widget geometry. The rows step
// through the order in which room is given up: full back title with the title centred, title moved
// off centre, back title cut to "‹ Back", then to "‹" alone, and only then an ellipsis in the
// title itself.
TEST(NavigationBarLayout, TitleBetweenTheButtonsBackShortenedFirst) {
    UiTestBed bed;
    struct Case {
        const char *previous;  // null: no page below
        const char *title;
        bool done;         // a right button
        const char *back;  // the back button's title, null when there is none
        bool centred, cut;
    } cases[] = {
        {"Settings", "OSD", false, "‹ Settings", true, false},
        {"Settings", "Recording schedule", false, "‹ Settings", false, false},
        {"A previous page with a long title", "Recording schedule", false, "‹ Back", false, false},
        {"Settings", "A title much too long to stand beside any back button", false, "‹", false, true},
        {nullptr, "Admin password", true, nullptr, true, false},
        {"Settings", "Admin password", true, "‹ Back", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        View window(QRect(0, 0, 320, 480), nullptr);
        window.set_background(Qt::white);
        auto *bar = new NavigationBar(QRect(0, 0, 320, 44), &window);
        std::vector<NavigationItem> items;
        // The back button takes its text from the item below the top one, so a case without a
        // previous page pushes a single item and expects no left button.
        if (c.previous) items.push_back({c.previous, nullptr, nullptr, false});
        NavigationItem top{c.title, nullptr, nullptr, false};
        if (c.done) {
            top.right = std::make_shared<BarButtonItem>();
            top.right->system = BarButtonItem::System::done;
        }
        items.push_back(top);
        bar->set_items(items);
        window.show();
        bed.flush();

        EXPECT_EQ(platform::ui::testing::layout_faults(bar), std::vector<std::string>{});
        EXPECT_EQ(bar->title_text(), c.title) << "the title as given, however it is shown";
        // Presence is compared first, with an assertion, because the title check below
        // dereferences the button.
        ASSERT_EQ(bar->left_button() != nullptr, c.back != nullptr);
        if (c.back) {
            EXPECT_EQ(bar->left_button()->title().toStdString(), c.back);
        }
        auto *label = bar->findChild<QLabel *>();
        ASSERT_NE(label, nullptr);
        // QRect::center() rounds down: a label at 100 with width 120 ends at 219 and gives 159,
        // hence the tolerance of 1 around 160. The off-centre branch starts at 162, so no position
        // satisfies both.
        const int mid = label->geometry().center().x();
        if (c.centred)
            EXPECT_NEAR(mid, 160, 1) << "centred on the bar";
        else
            EXPECT_GT(mid, 161) << "beside the back button";
        EXPECT_EQ(label->text().endsWith(QStringLiteral("…")), c.cut) << label->text().toStdString();
        // A label can be centred and still run under a button, so the gap to either side is
        // checked separately.
        if (bar->left_button()) {
            EXPECT_GE(label->geometry().left(), bar->left_button()->geometry().right());
        }
        if (bar->right_button()) {
            EXPECT_LE(label->geometry().right(), bar->right_button()->geometry().left());
        }
    }
}

}  // namespace
