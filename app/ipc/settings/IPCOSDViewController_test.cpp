// The on-screen display page: a round trip through the stand-in, the text rule, the defaults of a
// reply without "osd", and the look of the date format row.
#include "app/ipc/settings/IPCOSDViewController.h"

#include "app/ipc/settings/settings_testing.h"

namespace ipc::testing {
namespace {

using namespace platform::ui;

struct IPCOSDViewControllerTest : SettingsFixture {
    const std::string front = cloud_stub::demo_sn("Front door");

    // Returns once the overlay is gone, which a failed load also brings about, so tests of failed
    // loads use it too.
    std::shared_ptr<IPCOSDViewController> open() {
        auto page = openPage<IPCOSDViewController>(TAVU_BuildOSDRoot(*ui), front);
        EXPECT_TRUE(page && pumpUntil([&] { return !page->loading(); }));
        return page;
    }
    template <class T = Element>
    T *el(IPCOSDViewController &page, const char *key) {
        return page.root().find<T>(key);
    }
    // "?" marks a setting the camera does not have, which keeps it apart from a stored empty text.
    std::string osd(const std::string &path) {
        return svc->camera(front)->setting("osd", path).value_or("?");
    }
};

TEST_F(IPCOSDViewControllerTest, SettingsRoundTripThroughTheCamera) {
    signIn();
    auto page = open();
    // The camera's defaults: no text (read as "0"), date, time and week on.
    EXPECT_EQ(el<EntryElement>(*page, "nick")->text, "0");
    EXPECT_FALSE(el<BooleanElement>(*page, "nickbtn")->value);
    EXPECT_TRUE(el(*page, "nick")->hidden);
    EXPECT_TRUE(el<BooleanElement>(*page, "datebtn")->value);
    EXPECT_FALSE(el(*page, "date")->hidden);
    EXPECT_EQ(el<SegmentedElement>(*page, "date")->selected_index, 1);
    EXPECT_EQ(el<SegmentedElement>(*page, "time")->selected_index, 1);
    EXPECT_TRUE(el<BooleanElement>(*page, "weekbtm")->value);

    // The text switch on empties the name; the formats changed; all sent.
    page->tap(*el(*page, "nickbtn"));
    // The tap ran the handler that setInfoDone installed: it showed the row and replaced the "0"
    // with an empty text.
    EXPECT_FALSE(el(*page, "nick")->hidden);
    EXPECT_EQ(el<EntryElement>(*page, "nick")->text, "");
    el<EntryElement>(*page, "nick")->text = "Door1";
    // Setting the index directly is enough, since apply() reads selected_index when the button is
    // tapped.
    el<SegmentedElement>(*page, "date")->selected_index = 2;
    el<SegmentedElement>(*page, "time")->selected_index = 2;
    page->tap(*el(*page, "weekbtm"));
    page->tap(*el(*page, "timebtn"));
    EXPECT_TRUE(el(*page, "time")->hidden);
    page->tap(*el(*page, "btn"));
    ASSERT_TRUE(pumpUntil([&] { return !page->loading(); }));
    EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_set_successfully")});
    // In order: the text, its switch, the date format, 12 hours, then the date, time and week
    // switches. Time item 2 gives enable_12h "1", and it is stored although the time switch is off
    // and its row hidden.
    EXPECT_EQ(osd("text") + "|" + osd("text_enable") + "|" + osd("date.format") + "|" +
                  osd("date.enable_12h") + "|" + osd("date.date_enable") + "|" + osd("date.time_enable") +
                  "|" + osd("week"),
              "Door1|1|MM-DD-YYYY|1|1|0|0");
    // A new page starts from a new form, so the values below can only have come back from the
    // camera.
    page = open();
    EXPECT_EQ(el<EntryElement>(*page, "nick")->text, "Door1");
    EXPECT_TRUE(el<BooleanElement>(*page, "nickbtn")->value);
    EXPECT_EQ(el<SegmentedElement>(*page, "date")->selected_index, 2);
    EXPECT_EQ(el<SegmentedElement>(*page, "time")->selected_index, 2);
    EXPECT_TRUE(el(*page, "time")->hidden);
    EXPECT_FALSE(el<BooleanElement>(*page, "weekbtm")->value);

    // Switching the text off and on again empties it: an empty text is sent.
    page->tap(*el(*page, "nickbtn"));
    // The first tap hides the row and clears "Door1"; this second one shows it again, still empty.
    page->tap(*el(*page, "nickbtn"));
    page->tap(*el(*page, "btn"));
    ASSERT_TRUE(pumpUntil([&] { return !page->loading(); }));
    EXPECT_EQ(sent("ccm_osd_set").back().get("osd_text"), "");
    EXPECT_EQ(osd("text"), "");
}

TEST_F(IPCOSDViewControllerTest, TextRuleRefusesWithTheHintAndSendsNothing) {
    signIn();
    auto page = open();
    // Ten capitals and ten small letters make 20 characters, the longest text accepted; the added
    // K makes 21 and is refused. The empty text passes. A space, a hyphen and the two UTF-8 bytes
    // of an accented e each fail the letters-and-digits rule.
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {{"", true},     {"ABCDEFGHIJabcdefghij", true}, {"ABCDEFGHIJabcdefghijK", false},
                 {"a b", false}, {"Caf\xC3\xA9", false},         {"x-1", false}};
    for (const Case &c : cases) {
        // Requests add up over the cases, so each case compares with the count taken just before
        // its own tap.
        const size_t before = sent("ccm_osd_set").size();
        el<EntryElement>(*page, "nick")->text = QString::fromStdString(c.text);
        page->tap(*el(*page, "btn"));
        if (c.ok) {
            // A valid text raises the overlay within the tap itself; a refused one returns from
            // apply() before that.
            EXPECT_TRUE(page->loading()) << c.text;
            ASSERT_TRUE(pumpUntil([&] { return !page->loading(); }));
            EXPECT_EQ(sent("ccm_osd_set").size(), before + 1) << c.text;
            EXPECT_EQ(osd("text"), c.text);
        } else {
            EXPECT_FALSE(page->loading()) << c.text;
            EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_nick_range_hint")}) << c.text;
            flush();
            EXPECT_EQ(sent("ccm_osd_set").size(), before) << c.text;
        }
        // Lets this case's toast run out, since a refused case expects a list holding its own hint
        // and nothing else.
        advance(3000);
    }
}

TEST_F(IPCOSDViewControllerTest, RepliesWithoutOsdAndFailedLoads) {
    signIn();
    auto page = open();
    // An empty code inside "ret" passes as success, and "data" has no "osd", so the form takes the
    // reading's defaults.
    const std::string t = "{type:\"ccm_osd_get_ack\",data:{ret:{code:\"\"}}}";
    // Handed straight to the handler while the page is still active; on a page that was left,
    // onSetInfo would return at once and the loaded values would stay.
    page->onSetInfo(std::make_shared<MJsonMsg>(json_decode(t.size(), t.data())));
    EXPECT_EQ(el<EntryElement>(*page, "nick")->text, "0");
    for (const char *k : {"nickbtn", "datebtn", "timebtn", "weekbtm"})
        EXPECT_FALSE(el<BooleanElement>(*page, k)->value) << k;
    EXPECT_EQ(el<SegmentedElement>(*page, "date")->selected_index, 1);
    EXPECT_EQ(el<SegmentedElement>(*page, "time")->selected_index, 1);

    // The count of 1 spends the failure on this load, so the open() further down succeeds again.
    svc->fail_next("ccm_osd_get", 1, "ccm.dev.offline");
    page = open();
    EXPECT_FALSE(el(*page, "btn")->enabled);
    EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_access_server_failed")});
    EXPECT_TRUE(el(*page, "nick")->hidden) << "the builder's form stays";
    advance(3000);
    // Only the set fails. The form loads with the text "0", a digit that passes the text rule, so
    // the request does go out.
    svc->fail_next("ccm_osd_set", 1, "ccm.osd.busy");
    page = open();
    page->tap(*el(*page, "btn"));
    ASSERT_TRUE(pumpUntil([&] { return !page->loading(); }));
    EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_failed_to_set_the")});
}

// The date row: two item segments between two empty end segments at most 10 points wide; the
// selected item is the only one drawn filled.
TEST_F(IPCOSDViewControllerTest, DateRowShowsTwoItemsBetweenNarrowEmptyEnds) {
    signIn();
    auto page = open();
    ASSERT_FALSE(el(*page, "date")->hidden);
    page->view()->repaint();
    TableCell *cell = page->cell_for(*el(*page, "date"));
    ASSERT_NE(cell, nullptr);
    // The segmented control is a child view of the cell, found by its tag; the cast also yields
    // null if another kind of view carries it.
    auto *control = dynamic_cast<SegmentedControl *>(view_with_tag(cell, kSegmentedControlTag));
    ASSERT_NE(control, nullptr);
    // Two items plus two ends, which is why the page's code uses the indexes 1 and 2.
    ASSERT_EQ(control->count(), 4);
    EXPECT_EQ(control->title(1), "YYYY-MM-DD");
    EXPECT_EQ(control->title(2), "MM-DD-YYYY");
    EXPECT_TRUE(control->title(0).isEmpty() && control->title(3).isEmpty());
    EXPECT_FALSE(control->segment_enabled(0) || control->segment_enabled(3));
    const QImage img = control->grab().toImage();
    // Gives the share of tint-coloured pixels in a segment, in whole percent: 600 such pixels in a
    // 40 by 20 area give 600 * 100 / 800 = 75. The rectangle is cut to the image and drawn in by 2
    // on each side, which leaves the border out.
    auto filled = [&](int i) {
        const QRect r = control->segment_rect(i).intersected(img.rect()).adjusted(2, 2, -2, -2);
        int n = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x) {
                const QColor c = img.pixelColor(x, y);
                // Strong blue with little red counts as tint; white fails on its red and dark text
                // on its blue.
                n += c.blue() > 150 && c.red() < 120;
            }
        // A segment of 4 or less in width or height is empty after the inset, and the test avoids
        // dividing by zero.
        return r.isEmpty() ? 0 : n * 100 / (r.width() * r.height());
    };
    for (int end : {0, 3}) EXPECT_LE(control->segment_rect(end).width(), 10) << end;
    EXPECT_GT(control->segment_rect(1).width(), 10);
    // The title covers part of the fill, so the limit lies well below 100.
    EXPECT_GT(filled(1), 30) << "the selected item is filled with the tint";
    EXPECT_LT(filled(2), 30);
    EXPECT_FALSE(platform::ui::testing::save_screenshot(pageWindow.get(), "settings_osd").empty());
}

}  // namespace
}  // namespace ipc::testing
