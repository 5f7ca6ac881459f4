// The layout check of the screens' tests: what it finds wrong, and only that.
#include "platform/ui/testing_ui.h"

#include <gtest/gtest.h>

#include <QLineEdit>

#include "platform/ui/form.h"
#include "platform/ui/view.h"

using namespace platform::ui;
using platform::ui::testing::UiTestBed;

namespace {

struct LayoutCheck : ::testing::Test {
    UiTestBed bed;
    View window{QRect(0, 0, 320, 480), nullptr};
    LayoutCheck() {
        window.set_background(Qt::white);
        window.show();
    }
};

bool any_of(const std::vector<std::string> &faults, const std::string &part) {
    for (const auto &f : faults)
        if (f.find(part) != std::string::npos) return true;
    return false;
}

// The layout check finds what a person would see wrong, and only that.
TEST_F(LayoutCheck, FindsControlsOutsideOverOneAnotherOrTooNarrow) {
    auto *sound = new View(QRect(0, 0, 320, 200), &window);
    sound->set_background(QColor(30, 30, 30));  // the labels are white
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
    // A text hidden whole under a panel drawn over it is not seen: neither its colour nor where it
    // lies counts.
    make_label(sound, QRect(10, 165, 140, 20), "Under a panel", 14, QColor(30, 30, 30));
    make_label(sound, QRect(20, 170, 140, 20), "Also under it", 14);
    auto *panel = new View(QRect(0, 160, 160, 30), sound);
    panel->set_background(QColor(60, 60, 60, 200));
    make_label(panel, QRect(5, 5, 150, 20), "On the panel", 14);
    // Empty end segments may reach past the row on purpose; the titled ones lie inside.
    auto *row = new View(QRect(170, 160, 140, 35), sound);
    auto *segments = new SegmentedControl({"", "On", "Off", ""}, QRect(-10, 0, 160, 35), row);
    segments->set_segment_width(0, 10);
    segments->set_segment_width(3, 10);
    sound->show();
    for (QWidget *w : sound->findChildren<QWidget *>()) w->show();
    bed.flush();
    EXPECT_EQ(platform::ui::testing::layout_faults(sound), std::vector<std::string>{});

    auto *faulty = new View(QRect(0, 200, 320, 280), &window);
    faulty->set_background(QColor(30, 30, 30));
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
    // A picture laid over the start of a text; another under a text is its ground.
    QImage mark(20, 12, QImage::Format_RGB32);
    mark.fill(QColor(60, 60, 60));
    auto *strip = new View(QRect(150, 10, 160, 20), faulty);
    auto *under = new ImageView(QRect(0, 0, 20, 12), strip);
    under->set_image(mark);
    make_label(strip, strip->rect(), "00:56  two", 14, Qt::white, Qt::AlignRight | Qt::AlignVCenter);
    auto *over = new ImageView(QRect(150, 40, 20, 12), faulty);
    make_label(faulty, QRect(150, 36, 160, 20), "00:56  2024-06-01", 14, Qt::white, Qt::AlignLeft);
    over->set_image(mark);
    over->raise();
    // A placeholder is read whole; a typed text may scroll.
    auto *asked = new QLineEdit(faulty);
    asked->setGeometry(10, 100, 60, 30);
    asked->setPlaceholderText("A placeholder too long for its field");
    auto *typed = new QLineEdit(faulty);
    typed->setGeometry(80, 100, 60, 30);
    typed->setText("A typed text too long for its field");
    // Segmented titles each fit their segment, or not (even in the smallest type it draws them in).
    new SegmentedControl({"One", "Two"}, QRect(150, 60, 160, 30), faulty);
    new SegmentedControl({"Snapshots taken", "Recordings"}, QRect(190, 100, 100, 30), faulty);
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
    EXPECT_TRUE(any_of(faults, "a picture at (150, 240, 20, 12) is drawn over label '00:56  2024-06-01'"));
    EXPECT_TRUE(any_of(
        faults, "segmented control 'Snapshots taken | Recordings': its title 'Snapshots taken' needs"));
    EXPECT_TRUE(any_of(faults,
                       "button 'Out' at (280, 300, 80, 30) overlaps segmented control 'Snapshots taken | "
                       "Recordings' at (190, 300, 100, 30)"));
    EXPECT_TRUE(any_of(faults, "field 'A placeholder too long for its field': its placeholder needs"));
    EXPECT_EQ(faults.size(), 10u);
    if (faults.size() != 10u)
        for (const auto &f : faults) ADD_FAILURE() << f;
}

// The ratio of WCAG's relative luminances, from the colours' sRGB values.
TEST(ContrastRatio, OfKnownPairs) {
    struct {
        QColor a, b;
        double want;
    } cases[] = {
        {Qt::black, Qt::white, 21.0},
        {Qt::white, Qt::white, 1.0},
        {QColor(119, 119, 119), Qt::white, 4.48},
        {QColor(118, 118, 118), Qt::white, 4.54},
        {QColor(255, 0, 0), Qt::white, 4.00},
        {QColor(0, 0, 255), Qt::white, 8.59},
        {QColor(0, 255, 0), Qt::black, 15.30},
        {QColor(0, 255, 0), QColor(52, 168, 83), 2.23},
    };
    for (const auto &c : cases) {
        EXPECT_NEAR(platform::ui::testing::contrast_ratio(c.a, c.b), c.want, 0.006)
            << c.a.name().toStdString();
        EXPECT_NEAR(platform::ui::testing::contrast_ratio(c.b, c.a), c.want, 0.006) << "either way round";
    }
}

// Text that does not stand out 3:1 from what is drawn behind it, and only that: plain grounds,
// a button's own ground, a ground of two halves, a see-through text colour or view, fields and
// their placeholders; a disabled control is not read.
TEST_F(LayoutCheck, FindsTextThatDoesNotStandOutFromItsGround) {
    auto *layer = new View(QRect(0, 0, 320, 480), &window);
    auto label = [&](QRect at, const char *text, QColor colour, QWidget *in = nullptr) {
        return make_label(in ? in : layer, at, text, 14, colour, Qt::AlignLeft | Qt::AlignVCenter);
    };
    auto button = [&](QRect at, const char *title, QColor colour, QColor ground) {
        auto *b = new Button(at, layer);
        b->set_title(title);
        b->set_font(system_font(14));
        b->set_title_color(colour);
        b->set_background(ground);
        return b;
    };
    label(QRect(10, 10, 140, 20), "Black on white", Qt::black);
    label(QRect(160, 10, 140, 20), "White on white", Qt::white);
    label(QRect(10, 40, 140, 20), "Yellow on white", QColor(255, 255, 0));
    label(QRect(160, 40, 140, 20), "Faint black", QColor(0, 0, 0, 40));
    button(QRect(10, 70, 140, 30), "Green on green", QColor(0, 255, 0), QColor(52, 168, 83));
    button(QRect(160, 70, 140, 30), "White on green", Qt::white, QColor(0, 115, 51));
    button(QRect(10, 110, 140, 30), "Off and grey", Qt::white, Qt::white)->setEnabled(false);
    // A dark band under the first part of a white text, white under the rest.
    auto *band = new View(QRect(160, 110, 60, 30), layer);
    band->set_background(Qt::black);
    label(QRect(160, 115, 150, 20), "White over a band", Qt::white);
    auto *dark = new View(QRect(10, 150, 300, 30), layer);
    dark->set_background(QColor(20, 20, 20));
    label(QRect(10, 5, 140, 20), "White on dark", Qt::white, dark);
    label(QRect(160, 5, 140, 20), "Grey on dark", QColor(90, 90, 90), dark);
    // A view drawn at a fifth of its strength: its black text shows light grey.
    auto *faded = new View(QRect(10, 190, 300, 30), layer);
    set_alpha(faded, 0.2);
    label(QRect(10, 5, 200, 20), "Black in a faded view", Qt::black, faded);
    auto field = [&](QRect at, const char *sheet) {
        auto *f = new QLineEdit(layer);
        f->setGeometry(at);
        f->setFrame(false);
        f->setStyleSheet(sheet);
        return f;
    };
    field(QRect(10, 230, 140, 30), "QLineEdit { background: white; color: black; }")->setText("Typed black");
    field(QRect(160, 230, 140, 30), "QLineEdit { background: white; color: rgb(230, 230, 230); }")
        ->setText("Typed pale");
    auto *secret =
        field(QRect(10, 270, 140, 30), "QLineEdit { background: white; color: rgb(230, 230, 230); }");
    secret->setEchoMode(QLineEdit::Password);
    secret->setText("hidden");
    field(QRect(160, 270, 140, 30), "QLineEdit { background: white; color: black; }")
        ->setPlaceholderText("Asked black");
    field(QRect(10, 310, 140, 30), "QLineEdit { background: black; color: black; }")
        ->setPlaceholderText("Asked on black");
    // A busy page: its controls under a dimming veil take no part now.
    auto *busy = new View(QRect(10, 350, 300, 30), layer);
    busy->set_background(QColor(20, 20, 20));
    label(QRect(10, 5, 200, 20), "Grey under a veil", QColor(90, 90, 90), busy);
    auto *veil = new View(QRect(10, 350, 300, 30), layer);
    veil->set_background(QColor(0, 0, 0, 100));
    layer->show();
    for (QWidget *w : layer->findChildren<QWidget *>()) w->show();
    bed.flush();

    const std::vector<std::string> faults = platform::ui::testing::layout_faults(layer);
    std::vector<std::string> low;
    for (const std::string &f : faults)
        if (f.find("contrasts") != std::string::npos) low.push_back(f.substr(0, f.find(':')));
    EXPECT_EQ(low, (std::vector<std::string>{"label 'White on white'", "label 'Yellow on white'",
                                             "label 'Faint black'", "button 'Green on green'",
                                             "label 'White over a band'", "label 'Grey on dark'",
                                             "label 'Black in a faded view'", "field 'Typed pale'",
                                             "field 'hidden'", "field 'Asked on black'"}));
    EXPECT_EQ(low.size(), faults.size()) << "nothing else is wrong here";
    EXPECT_TRUE(
        any_of(faults, "button 'Green on green': its text (0, 255, 0) on (52, 168, 83) contrasts 2.23:1"));
    EXPECT_TRUE(any_of(
        faults, "label 'White on white': its text (255, 255, 255) on (255, 255, 255) contrasts 1.00:1"));

    // The texts are back as they were.
    QLabel *first = layer->findChild<QLabel *>();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->text(), "Black on white");
    EXPECT_EQ(secret->echoMode(), QLineEdit::Password);
    EXPECT_EQ(secret->text(), "hidden");
    const QImage before = window.grab().toImage();
    platform::ui::testing::layout_faults(layer);
    EXPECT_EQ(window.grab().toImage(), before) << "the check leaves the window as it found it";
}

}  // namespace
