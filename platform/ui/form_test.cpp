#include "platform/ui/form.h"

#include <QLineEdit>

#include <gtest/gtest.h>

#include "platform/ui/testing_ui.h"

using namespace platform::ui;
using platform::ui::testing::save_screenshot;
using platform::ui::testing::UiTestBed;

namespace {

// A settings-like form: a segmented choice, a switch, a label, a disabled badge row, a
// Wi-Fi radio with the joined network marked, and the apply button.
std::shared_ptr<RootElement> sample_form() {
    auto root = std::make_shared<RootElement>(QStringLiteral("Network"));
    root->grouped = true;
    root->key = "root";
    auto s1 = std::make_shared<Section>();
    auto seg = std::make_shared<SegmentedElement>(std::vector<QString>{"50hz", "60hz"}, 1, QString());
    seg->key = "freq";
    s1->add(seg);
    root->add_section(s1);
    auto s2 = std::make_shared<Section>(QStringLiteral("Wi-Fi"));
    s2->key = "wifi_sec";
    auto on = std::make_shared<BooleanElement>(QStringLiteral("Enabled"), true);
    on->key = "state1";
    s2->add(on);
    auto mac = std::make_shared<LabelElement>(QStringLiteral("MAC"), QStringLiteral("00:11:22:33:44:55"));
    mac->key = "state2";
    s2->add(mac);
    auto sys = std::make_shared<RootElement>(QStringLiteral("System"));
    sys->key = "sys";
    sys->enabled = false;
    sys->setNeedBadge(true);
    s2->add(sys);
    auto net = RadioElement::initWithItemsByImg({"home", "office", "home"}, 0, QStringLiteral("Network"),
                                                QStringLiteral("home"), QStringLiteral("check.png"));
    net->key = "selnet0";
    s2->add(net);
    auto pw =
        std::make_shared<EntryElement>(QStringLiteral("Password"), QString(), QStringLiteral("input"), true);
    pw->key = "selnet2";
    pw->hidden = true;
    s2->add(pw);
    root->add_section(s2);
    auto s3 = std::make_shared<Section>();
    auto btn = std::make_shared<ButtonElement>(QStringLiteral("Apply"));
    btn->key = "btn";
    s3->add(btn);
    root->add_section(s3);
    return root;
}

struct Forms : ::testing::Test {
    UiTestBed bed;
    Window window{bed.ui()};
    std::shared_ptr<FormViewController> page;
    std::shared_ptr<NavigationController> nav;
    Forms() {
        page = std::make_shared<FormViewController>(bed.ui(), sample_form());
        nav = std::make_shared<NavigationController>(bed.ui(), page);
        window.set_root(nav);
        window.make_key_and_visible();
        bed.flush();
    }
};

}  // namespace

TEST_F(Forms, ElementsAreFoundByKeyAcrossSections) {
    RootElement &r = page->root();
    EXPECT_NE(r.find<SegmentedElement>("freq"), nullptr);
    EXPECT_NE(r.find<LabelElement>("state2"), nullptr);
    EXPECT_NE(r.find<ButtonElement>("btn"), nullptr);
    EXPECT_EQ(r.find<LabelElement>("btn"), nullptr);  // wrong kind
    EXPECT_EQ(r.element_by_key("nothing"), nullptr);
    EXPECT_EQ(r.section_by_key("wifi_sec")->title, "Wi-Fi");
    // Hidden rows are not shown: the Wi-Fi section shows 4 of its 5.
    EXPECT_EQ(page->table()->row_count(1), 4);
    EXPECT_EQ(page->cell_for(*r.element_by_key("selnet2")), nullptr);
    save_screenshot(&window, "form_page");
}

TEST_F(Forms, SegmentedRowHasEmptyDisabledEndsAndCountsFromOne) {
    auto *seg = page->root().find<SegmentedElement>("freq");
    TableCell *cell = page->cell_for(*seg);
    ASSERT_NE(cell, nullptr);
    auto *control = dynamic_cast<SegmentedControl *>(view_with_tag(cell, kSegmentedControlTag));
    ASSERT_NE(control, nullptr);
    ASSERT_EQ(control->count(), 4);
    EXPECT_EQ(control->title(0), "");
    EXPECT_EQ(control->title(1), "50hz");
    EXPECT_EQ(control->title(2), "60hz");
    EXPECT_EQ(control->title(3), "");
    EXPECT_FALSE(control->segment_enabled(0));
    EXPECT_FALSE(control->segment_enabled(3));
    EXPECT_EQ(control->segment_rect(0).width(), 10);
    EXPECT_EQ(control->selected_index(), 1);  // the builder's 1: the first item
    EXPECT_EQ(control->x() + control->parentWidget()->x(),
              -10);  // the ends lie outside the clipped container
    int changes = 0;
    seg->on_changed = [&](SegmentedElement &) { ++changes; };
    bed.tap(control, control->segment_rect(2).center());
    EXPECT_EQ(seg->selected_index, 2);
    bed.tap(control, control->segment_rect(3).center());  // an end segment: nothing
    bed.tap(control, control->segment_rect(0).center());
    EXPECT_EQ(seg->selected_index, 2);
    EXPECT_EQ(changes, 1);
    bed.tap(control, control->segment_rect(1).center());
    EXPECT_EQ(seg->selected_index, 1);
}

// A row's value ends as far from the row's right edge as its title starts from the left, also when
// the value is long; the title and the value do not overlap.
TEST_F(Forms, LabelValueKeepsClearOfTheRowsEdge) {
    Element *mac = page->root().element_by_key("state2");
    for (const QString &value :
         {QStringLiteral("00:11:22:33:44:55"), QStringLiteral("Mon Tue Wed Thu Fri Sat")}) {
        static_cast<LabelElement *>(mac)->value = value;
        page->reload();
        bed.flush();
        TableCell *cell = page->cell_for(*mac);
        ASSERT_NE(cell, nullptr);
        const QRect detail(cell->detail_label()->mapTo(cell, QPoint(0, 0)), cell->detail_label()->size());
        EXPECT_LE(detail.right() + 1, cell->width() - 15) << value.toStdString();
        EXPECT_GE(detail.left(),
                  cell->text_label()->x() +
                      QFontMetrics(cell->text_label()->font()).horizontalAdvance(cell->text_label()->text()))
            << value.toStdString();
    }
}

TEST_F(Forms, DisabledRowIsGreyKeepsItsBadgeAndIgnoresTaps) {
    Element *sys = page->root().element_by_key("sys");
    TableCell *cell = page->cell_for(*sys);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->badge_text(), "1");
    // The badge shows inside the row, left of the disclosure mark, as a red pill.
    QLabel *badge = cell->badge_label();
    EXPECT_TRUE(badge->isVisible());
    EXPECT_TRUE(cell->rect().contains(badge->geometry()));
    EXPECT_LE(badge->geometry().right(), cell->width() - 30);
    const QImage shot = cell->grab().toImage();
    const QColor pill = shot.pixelColor(badge->geometry().left() + 3, badge->geometry().center().y());
    EXPECT_GT(pill.red(), 200);
    EXPECT_LT(pill.green(), 100);
    EXPECT_EQ(cell->text_label()->palette().color(QPalette::WindowText), QColor(170, 170, 170));
    EXPECT_EQ(cell->reuse_identifier(), QString(kRowReusePrefix) + "sys");
    EXPECT_FALSE(cell->user_interaction_enabled());
    page->tap(*sys);
    bed.advance(400);
    EXPECT_EQ(nav->view_controllers().size(), 1u);
    // Enabled, the same row opens its sub-form as a page.
    sys->enabled = true;
    page->reload();
    EXPECT_EQ(page->cell_for(*sys)->text_label()->palette().color(QPalette::WindowText), QColor(0, 0, 0));
    page->table()->select_row({1, 2});
    bed.advance(400);
    ASSERT_EQ(nav->view_controllers().size(), 2u);
    EXPECT_EQ(nav->top()->title(), "System");
}

// A tap on an entry row outside its field (on its title) puts the keyboard in the field; a row
// that is off leaves the keyboard where it was.
TEST_F(Forms, TapOnAnEntryRowPutsTheKeyboardInItsField) {
    auto *pw = page->root().find<EntryElement>("selnet2");
    ASSERT_NE(pw, nullptr);
    pw->hidden = false;
    page->reload();
    bed.flush();
    for (bool enabled : {true, false}) {
        pw->enabled = enabled;
        page->reload();
        bed.flush();
        TableCell *cell = page->cell_for(*pw);
        QLineEdit *field = pw->field();
        ASSERT_NE(cell, nullptr);
        ASSERT_NE(field, nullptr);
        // The touch goes to the row itself, as one beside the field does.
        const QRect label = cell->text_label()->geometry();
        const QPoint title(label.left() + 5, label.center().y());
        QWidget *top = cell->window();
        if (QWidget *f = top->focusWidget()) f->clearFocus();
        ASSERT_EQ(top->focusWidget(), nullptr);
        bed.tap(cell, title);
        EXPECT_EQ(top->focusWidget(), enabled ? field : nullptr) << "enabled " << enabled;
    }
}

TEST_F(Forms, RadioItemsCarryTheImageOnEveryMatchingRow) {
    auto *net = page->root().find<RadioElement>("selnet0");
    ASSERT_NE(net->item_section(), nullptr);
    ASSERT_EQ(net->item_section()->elements().size(), 3u);
    std::vector<QString> images;
    for (auto &e : net->item_section()->elements())
        images.push_back(static_cast<RadioItemElement &>(*e).image_name);
    EXPECT_EQ(images, (std::vector<QString>{"check.png", "", "check.png"}));
    EXPECT_EQ(net->presentation_mode, 2);
    // No match, and a plain radio: no image anywhere.
    auto none = RadioElement::initWithItemsByImg({"a", "b"}, 0, "x", "zzz", "check.png");
    RadioElement plain({"a", "b"}, 0, "x");
    for (auto *r : {none.get(), &plain})
        for (auto &e : r->item_section()->elements())
            EXPECT_TRUE(static_cast<RadioItemElement &>(*e).image_name.isEmpty());
    // The list page: choosing "office" selects index 1 and returns.
    page->tap(*net);
    bed.advance(400);
    ASSERT_EQ(nav->view_controllers().size(), 2u);
    auto *list = dynamic_cast<FormViewController *>(nav->top());
    ASSERT_NE(list, nullptr);
    EXPECT_FALSE(list->cell_for(*net->item_section()->elements()[0])->image_view()->isHidden());
    save_screenshot(&window, "form_radio_list");
    list->table()->select_row({0, 1});
    bed.advance(400);
    EXPECT_EQ(net->selected_index, 1);
    EXPECT_EQ(nav->view_controllers().size(), 1u);
}

TEST_F(Forms, LoadingOverlayBlocksTouches) {
    auto *btn = page->root().find<ButtonElement>("btn");
    int taps = 0;
    btn->on_selected = [&](Element &) { ++taps; };
    page->table()->select_row({2, 0});
    EXPECT_EQ(taps, 1);
    page->show_loading();
    EXPECT_TRUE(bed.platform().headless_ui().activity_visible());
    EXPECT_FALSE(page->table()->user_interaction_enabled());
    save_screenshot(&window, "form_loading");
    TableCell *cell = page->cell_for(*btn);
    ASSERT_NE(cell, nullptr);
    QPoint at = page->loading_overlay()->mapFromGlobal(cell->mapToGlobal(cell->rect().center()));
    bed.tap(page->loading_overlay(), at);  // the overlay takes the touch
    page->table()->select_row({2, 0});     // and a tap through the table changes nothing
    EXPECT_EQ(taps, 1);
    page->hide_loading();
    EXPECT_FALSE(bed.platform().headless_ui().activity_visible());
    page->table()->select_row({2, 0});
    EXPECT_EQ(taps, 2);
}

TEST_F(Forms, RegisteredPageClassOpensItsForm) {
    int made = 0;
    bed.ui().form_classes().add("IPCInfoViewController", [&](Ui &ui, std::shared_ptr<RootElement> r) {
        ++made;
        return std::make_shared<FormViewController>(ui, r, "IPCInfoViewController");
    });
    auto sub = std::make_shared<RootElement>(QStringLiteral("About"));
    sub->controller_name = "IPCInfoViewController";
    page->open_element(sub);
    bed.advance(400);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(nav->top()->class_name(), "IPCInfoViewController");
}

// A title keeps its inset from both edges of its segment: one that would reach them is drawn
// smaller, one with room keeps the titles' size, and none goes below 8 points.
TEST(SegmentedTitles, ShrinkToKeepClearOfTheSegmentsEdges) {
    UiTestBed bed;
    struct Case {
        QString title;
        int width;  // of the whole two-segment control
        bool smaller;
    } cases[] = {{"On", 200, false}, {"Motion detected", 150, true}, {"1280x720", 96, true}};
    for (const Case &c : cases) {
        SegmentedControl s({c.title, "x"}, QRect(0, 0, c.width, 30), nullptr);
        const QFont f = s.title_font(0);
        EXPECT_EQ(f.pixelSize() < 13, c.smaller) << c.title.toStdString();
        EXPECT_GE(f.pixelSize(), 8) << c.title.toStdString();
        EXPECT_LE(QFontMetrics(f).horizontalAdvance(c.title),
                  s.segment_rect(0).width() - 2 * SegmentedControl::kTitleInset)
            << c.title.toStdString();
    }
}

// Segments apportioned by content: a longer title gets a wider segment, the segments still fill
// the control, every title keeps its inset, and the type of a row of unlike titles can stay
// larger than with equal shares.
TEST(SegmentedTitles, ApportionedByContent) {
    UiTestBed bed;
    const std::vector<QString> sizes = {"160x90", "320x180", "640x360", "1280x720"};
    SegmentedControl equal(sizes, QRect(0, 0, 200, 30), nullptr);
    SegmentedControl s(sizes, QRect(0, 0, 200, 30), nullptr);
    for (SegmentedControl *c : {&equal, &s}) c->set_title_points(10);
    s.set_apportions_by_content(true);
    EXPECT_LT(s.segment_rect(0).width(), s.segment_rect(3).width());
    int right = 0;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(s.segment_rect(i).left(), right) << i;
        right = s.segment_rect(i).right() + 1;
        EXPECT_LE(QFontMetrics(s.title_font(i)).horizontalAdvance(s.title(i)),
                  s.segment_rect(i).width() - 2 * SegmentedControl::kTitleInset)
            << i;
    }
    EXPECT_EQ(right, 200);
    EXPECT_GT(s.title_font(0).pixelSize(), equal.title_font(0).pixelSize());
}
