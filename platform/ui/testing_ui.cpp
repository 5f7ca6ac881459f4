#include "platform/ui/testing_ui.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QStyle>
#include <QTest>
#include <QTextDocument>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "platform/ui/form.h"
#include "platform/ui/view.h"

namespace platform::ui::testing {

void ensure_test_application() {
    if (qApp) return;
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "mlib-ui-test";
    static char *argv[] = {name, nullptr};
    ensure_application(argc, argv);
}

std::string screenshot_dir() {
    const char *d = std::getenv("MLIB_SCREENSHOT_DIR");
#ifdef MLIB_SCREENSHOT_DIR
    return (d && *d) ? d : MLIB_SCREENSHOT_DIR;
#else
    return (d && *d) ? d : "screenshots";
#endif
}

std::string save_screenshot(QWidget *widget, const std::string &name) {
    if (!widget) return {};
    QString dir = QString::fromStdString(screenshot_dir());
    if (!QDir().mkpath(dir)) return {};
    QString path = dir + "/" + QString::fromStdString(name) + ".png";
    QImage img = widget->grab().toImage();
    if (img.isNull() || !img.save(path, "PNG")) return {};
    return path.toStdString();
}

namespace {

// A control's text, or empty when the widget is no control.
bool control_text(QWidget *w, QString *text) {
    if (auto *b = dynamic_cast<Button *>(w)) {
        *text = b->title();
        return true;
    }
    if (auto *l = qobject_cast<QLabel *>(w)) {
        *text = l->text();
        return !l->text().isEmpty();
    }
    if (auto *f = qobject_cast<QLineEdit *>(w)) {
        *text = f->text().isEmpty() ? f->placeholderText() : f->text();
        return true;
    }
    if (auto *b = qobject_cast<QAbstractButton *>(w)) {
        *text = b->text();
        return true;
    }
    if (auto *s = dynamic_cast<SegmentedControl *>(w)) {
        for (int i = 0; i < s->count(); ++i) *text += (i ? " | " : "") + s->title(i);
        return true;
    }
    return false;
}

std::string describe(QWidget *w, const QString &text) {
    const char *kind = dynamic_cast<Button *>(w) || qobject_cast<QAbstractButton *>(w) ? "button"
                       : qobject_cast<QLineEdit *>(w)                                  ? "field"
                       : dynamic_cast<SegmentedControl *>(w)                           ? "segmented control"
                                                                                       : "label";
    return std::string(kind) + " '" + text.left(40).toStdString() + "'";
}

std::string rect_text(const QRect &r) {
    return "(" + std::to_string(r.x()) + ", " + std::to_string(r.y()) + ", " + std::to_string(r.width()) +
           ", " + std::to_string(r.height()) + ")";
}

// Why the text does not fit its control, or empty.
std::string text_fault(QWidget *w, const QString &text) {
    if (text.isEmpty()) return {};
    if (auto *b = dynamic_cast<Button *>(w)) {
        if (b->title().isEmpty()) return {};
        const int need = QFontMetrics(b->title_font()).horizontalAdvance(b->title());
        const int room = b->title_rect().width();
        return need > room
                   ? "its title needs " + std::to_string(need) + " of its " + std::to_string(room) + " points"
                   : std::string();
    }
    if (auto *f = qobject_cast<QLineEdit *>(w)) {
        // A placeholder, or the text of a field that cannot be edited, is read whole; a typed
        // text scrolls in its field.
        const bool placeholder = f->text().isEmpty();
        if (!placeholder && !f->isReadOnly() && f->isEnabled()) return {};
        const QString shown = placeholder ? f->placeholderText() : f->displayText();
        const QMargins m = f->textMargins();
        const int frame =
            f->hasFrame() ? 2 * f->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, f) : 0;
        const int room = f->contentsRect().width() - m.left() - m.right() - frame - 4;
        const int need = QFontMetrics(f->font()).horizontalAdvance(shown);
        return need > room ? std::string(placeholder ? "its placeholder" : "its text") + " needs " +
                                 std::to_string(need) + " of its " + std::to_string(room) + " points"
                           : std::string();
    }
    if (auto *s = dynamic_cast<SegmentedControl *>(w)) {
        // A title keeps its inset from both edges of its segment.
        for (int i = 0; i < s->count(); ++i) {
            const int need = QFontMetrics(s->title_font(i)).horizontalAdvance(s->title(i)),
                      room = s->segment_rect(i).width() - 2 * SegmentedControl::kTitleInset;
            if (need > room)
                return "its title '" + s->title(i).toStdString() + "' needs " + std::to_string(need) +
                       " of its " + std::to_string(room) + " points";
        }
        return {};
    }
    if (auto *l = qobject_cast<QLabel *>(w)) {
        if (l->textFormat() == Qt::RichText || Qt::mightBeRichText(l->text())) return {};
        const QFontMetrics fm(l->font());
        const int inset = std::max(0, l->indent()) + l->margin();
        const QRect room = l->contentsRect().adjusted(inset, 0, 0, 0);
        if (l->wordWrap()) {
            const QRect need =
                fm.boundingRect(QRect(0, 0, room.width(), 100000), Qt::TextWordWrap, l->text());
            if (need.height() > room.height())
                return "its text needs " + std::to_string(need.height()) + " of its " +
                       std::to_string(room.height()) + " points in height";
            for (const QString &word : l->text().split(QRegularExpression("\\s+"), Qt::SkipEmptyParts))
                if (fm.horizontalAdvance(word) > room.width())
                    return "the word '" + word.toStdString() + "' is wider";
            return {};
        }
        int need = 0;
        for (const QString &line : l->text().split('\n')) need = std::max(need, fm.horizontalAdvance(line));
        return need > room.width() ? "its text needs " + std::to_string(need) + " of its " +
                                         std::to_string(room.width()) + " points"
                                   : std::string();
    }
    return {};
}

// WCAG's relative luminance of an sRGB colour, and the contrast ratio of two, 1 to 21.
double relative_luminance(const QColor &c) {
    auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

// A colour drawn with its alpha (times `opacity`) over an opaque one.
QColor over(const QColor &top, double opacity, QRgb below) {
    const double a = top.alphaF() * opacity;
    auto mix = [a](int t, int b) { return int(std::lround(t * a + b * (1 - a))); };
    return QColor(mix(top.red(), qRed(below)), mix(top.green(), qGreen(below)),
                  mix(top.blue(), qBlue(below)));
}

std::string colour_text(const QColor &c) {
    return "(" + std::to_string(c.red()) + ", " + std::to_string(c.green()) + ", " +
           std::to_string(c.blue()) + ")";
}

// A control whose text is read against what lies behind it: the colour it draws its text in, where
// the text goes (in the control), and how to take the text away and put it back. False for a
// control that is not active (a disabled button or field) or draws no text.
struct TextInk {
    QColor colour;
    QRect area;
    std::function<void()> hide, show;
};
bool text_ink(QWidget *w, TextInk *ink) {
    w->ensurePolished();
    if (auto *b = dynamic_cast<Button *>(w)) {
        if (b->title().isEmpty() || !b->isEnabled()) return false;
        const QColor c = b->title_color();
        ink->colour = c;
        ink->area = QFontMetrics(b->title_font()).boundingRect(b->title_rect(), Qt::AlignCenter, b->title());
        ink->hide = [b] { b->set_title_color(Qt::transparent); };
        ink->show = [b, c] { b->set_title_color(c); };
        return true;
    }
    if (auto *l = qobject_cast<QLabel *>(w)) {
        if (l->text().isEmpty() || l->textFormat() == Qt::RichText || Qt::mightBeRichText(l->text()))
            return false;
        const QString text = l->text();
        ink->colour = l->palette().color(l->foregroundRole());
        const int flags = int(l->alignment()) | (l->wordWrap() ? int(Qt::TextWordWrap) : 0);
        ink->area = QFontMetrics(l->font()).boundingRect(l->contentsRect(), flags, text);
        ink->hide = [l] { l->setText(QString()); };
        ink->show = [l, text] { l->setText(text); };
        return true;
    }
    if (auto *f = qobject_cast<QLineEdit *>(w)) {
        if (!f->isEnabled() || f->echoMode() == QLineEdit::NoEcho) return false;
        ink->area = f->contentsRect();
        if (!f->text().isEmpty()) {
            const QLineEdit::EchoMode mode = f->echoMode();
            ink->colour = f->palette().color(QPalette::Text);
            ink->hide = [f] { f->setEchoMode(QLineEdit::NoEcho); };
            ink->show = [f, mode] { f->setEchoMode(mode); };
            return true;
        }
        const QString placeholder = f->placeholderText();
        if (placeholder.isEmpty()) return false;
        ink->colour = f->palette().color(QPalette::PlaceholderText);
        ink->hide = [f] { f->setPlaceholderText(QString()); };
        ink->show = [f, placeholder] { f->setPlaceholderText(placeholder); };
        return true;
    }
    if (auto *b = qobject_cast<QAbstractButton *>(w)) {
        if (b->text().isEmpty() || !b->isEnabled()) return false;
        const QString text = b->text();
        ink->colour = b->palette().color(b->foregroundRole());
        ink->area = b->rect();
        ink->hide = [b] { b->setText(QString()); };
        ink->show = [b, text] { b->setText(text); };
        return true;
    }
    return false;
}

// Whether `a` is drawn over `b`: a view is drawn over the views it lies in, and of two views side
// by side the later child (the one raised last) over the earlier, with all that lies in them.
bool drawn_over(QWidget *a, QWidget *b) {
    if (a->isAncestorOf(b)) return false;
    if (b->isAncestorOf(a)) return true;
    QWidget *ia = a, *ib = b;
    while (ia->parentWidget() && !ia->parentWidget()->isAncestorOf(b)) ia = ia->parentWidget();
    QWidget *common = ia->parentWidget();
    if (!common) return false;
    while (ib->parentWidget() != common) ib = ib->parentWidget();
    const QObjectList &order = common->children();
    return order.indexOf(ia) > order.indexOf(ib);
}

// What the window shows, one point a pixel.
QImage window_picture(QWidget *win) {
    QImage img = win->grab().toImage().convertToFormat(QImage::Format_RGB32);
    if (img.size() != win->size())
        img = img.scaled(win->size(), Qt::IgnoreAspectRatio, Qt::FastTransformation);
    return img;
}

}  // namespace

double contrast_ratio(const QColor &a, const QColor &b) {
    const double la = relative_luminance(a), lb = relative_luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

namespace {

// A control as the check sees it.
struct Control {
    QWidget *w;
    QString text;
    QRect at;        // in the window
    QRect shown;     // what is drawn of it there: a label's text, any other control whole
    QRegion seen;    // the part of it inside the window and the views it lies in, not covered
    QRegion open;    // the same, but for the pictures drawn over it
    double opacity;  // its own and its views' alpha
    bool veiled;     // all that is seen of it lies under a see-through ground: it takes no part now
};

double opacity_of(QWidget *w, QWidget *win) {
    double o = 1.0;
    for (QWidget *a = w; a && a != win->parentWidget(); a = a->parentWidget()) o *= alpha(a);
    return o;
}

// The part of a view that lies inside the window and inside every view it is drawn in.
QRect visible_rect(QWidget *w, QWidget *win) {
    QRect r = QRect(w->mapTo(win, QPoint(0, 0)), w->size()) & win->rect();
    for (QWidget *a = w->parentWidget(); a && a != win; a = a->parentWidget())
        r &= QRect(a->mapTo(win, QPoint(0, 0)), a->size());
    return r;
}

// Where the control's content lies in it: a label's drawn text, a segmented control's titled
// segments (the app draws some with empty end segments that reach past their row on purpose), any
// other control whole.
QRect label_text_rect(QLabel *l) {
    const int flags = int(l->alignment()) | (l->wordWrap() ? int(Qt::TextWordWrap) : 0);
    return QFontMetrics(l->font()).boundingRect(l->contentsRect(), flags, l->text());
}
QRect content_rect(QWidget *w) {
    if (auto *l = qobject_cast<QLabel *>(w)) return label_text_rect(l);
    if (auto *s = dynamic_cast<SegmentedControl *>(w)) {
        QRect r;
        for (int i = 0; i < s->count(); ++i)
            if (!s->title(i).isEmpty()) r |= s->segment_rect(i);
        // The segments are drawn 4 points in from the top and the bottom.
        return (r.isEmpty() ? w->rect() : r).adjusted(0, 4, 0, -4);
    }
    return w->rect();
}

// Views that hide what lies under them: a ground at least half opaque, or a picture without
// see-through parts; and veils, a see-through ground drawn over content (a busy page's dimming)
// that leaves it to be seen but not used.
struct Cover {
    QWidget *w;
    QRect at;
    bool picture;
    bool veil;
};
std::vector<Cover> covers_in(QWidget *win) {
    std::vector<Cover> out;
    for (QWidget *w : win->findChildren<QWidget *>()) {
        if (!w->isVisible()) continue;
        auto *v = dynamic_cast<View *>(w);
        if (!v) continue;
        const double o = opacity_of(w, win);
        QRect at;
        bool picture = false, veil = false;
        if (auto *i = dynamic_cast<ImageView *>(v);
            i && !i->image().isNull() && !i->image().hasAlphaChannel() && o >= 0.5) {
            at = i->image_rect().toAlignedRect().translated(w->mapTo(win, QPoint(0, 0)));
            picture = true;
        } else if (v->background().isValid() && v->background().alphaF() * o >= 0.2) {
            at = QRect(w->mapTo(win, QPoint(0, 0)), w->size());
            veil = v->background().alphaF() * o < 0.5;
        }
        at &= visible_rect(w, win);
        if (!at.isEmpty()) out.push_back({w, at, picture, veil});
    }
    return out;
}

// Text against what lies behind it. Where a control draws its letters: the points at which the
// control drawn alone (on a clear ground) differs from the control drawn without its text (all of
// the text's area when none differ: a text drawn in the colour of the control's own ground). What
// lies behind them: the window drawn without the texts. At least 9 in 10 of the points that are
// not covered must reach 3:1 between the text's colour and the ground there.
std::vector<std::string> contrast_faults(QWidget *win, const std::vector<Control> &controls) {
    std::vector<std::string> out;
    struct Inked {
        const Control *c;
        TextInk ink;
    };
    std::vector<Inked> inked;
    for (const Control &c : controls) {
        Inked i{&c, {}};
        if (c.seen.isEmpty() || c.veiled || c.opacity < 0.05 || !text_ink(c.w, &i.ink)) continue;
        inked.push_back(std::move(i));
    }
    if (inked.empty()) return out;
    auto alone = [](QWidget *w) {
        QImage img(w->size(), QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        w->render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
        return img;
    };
    std::vector<QImage> inks;
    for (Inked &i : inked) {
        const QImage with = alone(i.c->w);
        i.ink.hide();
        const QImage without = alone(i.c->w);
        i.ink.show();
        QImage mask(with.size(), QImage::Format_Mono);
        mask.fill(0);
        for (int y = 0; y < with.height(); ++y)
            for (int x = 0; x < with.width(); ++x)
                if (with.pixel(x, y) != without.pixel(x, y)) mask.setPixel(x, y, 1);
        inks.push_back(mask);
    }
    for (Inked &i : inked) i.ink.hide();
    const QImage ground = window_picture(win);
    for (auto it = inked.rbegin(); it != inked.rend(); ++it) it->ink.show();
    for (size_t n = 0; n < inked.size(); ++n) {
        const Inked &i = inked[n];
        const QRegion area = i.c->seen & i.ink.area.translated(i.c->at.topLeft());
        std::vector<QPoint> points, all;
        for (const QRect &r : area)
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left(); x <= r.right(); ++x) {
                    const QPoint in = QPoint(x, y) - i.c->at.topLeft();
                    if (inks[n].valid(in) && inks[n].pixelIndex(in)) points.emplace_back(x, y);
                    all.emplace_back(x, y);
                }
        if (points.empty()) points = std::move(all);
        if (points.empty()) continue;
        std::vector<std::pair<double, QRgb>> low;
        for (const QPoint &pt : points) {
            const QRgb g = ground.pixel(pt);
            const double r = contrast_ratio(over(i.ink.colour, i.c->opacity, g), QColor(g));
            if (r < 3.0) low.emplace_back(r, g);
        }
        if (low.size() * 10 <= points.size()) continue;
        std::sort(low.begin(), low.end(), [](auto &a, auto &b) { return a.first < b.first; });
        const auto &[ratio, g] = low[low.size() / 2];
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", ratio);
        out.push_back(describe(i.c->w, i.c->text) + ": its text " + colour_text(i.ink.colour) + " on " +
                      colour_text(QColor(g)) + " contrasts " + text + ":1 (at least 3:1 wanted) at " +
                      std::to_string(low.size()) + " of its " + std::to_string(points.size()) + " points");
    }
    return out;
}

}  // namespace

std::vector<std::string> layout_faults(QWidget *layer) {
    std::vector<std::string> faults;
    if (!layer || !layer->isVisible()) {
        faults.push_back("the layer is not shown");
        return faults;
    }
    QWidget *win = layer->window();
    const std::vector<Cover> covers = covers_in(win);
    std::vector<Control> controls;
    const QList<QWidget *> found = layer->findChildren<QWidget *>();
    std::vector<QWidget *> all = {layer};
    all.insert(all.end(), found.begin(), found.end());
    for (QWidget *w : all) {
        QString text;
        if (!w->isVisible() || !control_text(w, &text)) continue;
        const QRect at(w->mapTo(win, QPoint(0, 0)), w->size());
        // What is not hidden under a view drawn over it; a control hidden whole is not seen.
        QRegion seen(visible_rect(w, win)), open = seen, unveiled = seen;
        for (const Cover &c : covers)
            if (seen.intersects(c.at) && c.w != w && !w->isAncestorOf(c.w) && drawn_over(c.w, w)) {
                unveiled -= c.at;
                if (c.veil) continue;
                seen -= c.at;
                if (!c.picture) open -= c.at;
            }
        if (seen.isEmpty() && !visible_rect(w, win).isEmpty()) continue;
        const std::string name = describe(w, text);
        const QRect content = content_rect(w);
        bool scrolled = false;
        for (QWidget *a = w->parentWidget(); a && a != win; a = a->parentWidget()) {
            if (dynamic_cast<ScrollView *>(a)) {
                scrolled = true;
                break;
            }
            const QRect in = content.translated(w->mapTo(a, QPoint(0, 0)));
            if (!a->rect().contains(in)) {
                faults.push_back(name + " at " + rect_text(at) + " is cut by a view it lies in, " +
                                 rect_text(QRect(a->mapTo(win, QPoint(0, 0)), a->size())));
                break;
            }
        }
        if (!scrolled && !win->rect().contains(content.translated(at.topLeft())))
            faults.push_back(name + " at " + rect_text(at) + " is not inside the window " +
                             rect_text(win->rect()));
        if (const std::string why = text_fault(w, text); !why.empty()) faults.push_back(name + ": " + why);
        QRect shown = at;
        if (auto *l = qobject_cast<QLabel *>(w)) shown = label_text_rect(l).translated(at.topLeft());
        controls.push_back({w, text, at, shown, seen, open, opacity_of(w, win), unveiled.isEmpty()});
    }
    const std::vector<std::string> low = contrast_faults(win, controls);
    faults.insert(faults.end(), low.begin(), low.end());
    // Pictures drawn over a text hide part of it (a text hidden whole is not looked at).
    for (QWidget *w : all) {
        auto *picture = dynamic_cast<ImageView *>(w);
        if (!picture || !picture->isVisible() || picture->image().isNull() || opacity_of(picture, win) < 0.05)
            continue;
        const QRect drawn =
            picture->image_rect().toAlignedRect().translated(picture->mapTo(win, QPoint(0, 0))) &
            visible_rect(picture, win);
        for (const Control &c : controls) {
            QRect text = c.shown;
            if (auto *b = dynamic_cast<Button *>(c.w))
                text = QFontMetrics(b->title_font())
                           .boundingRect(b->title_rect(), Qt::AlignCenter, b->title())
                           .translated(c.at.topLeft());
            if (c.text.isEmpty() || !c.open.intersects(drawn & text) || !drawn_over(picture, c.w)) continue;
            faults.push_back("a picture at " + rect_text(drawn) + " is drawn over " + describe(c.w, c.text) +
                             " at " + rect_text(c.at));
        }
    }
    for (size_t i = 0; i < controls.size(); ++i)
        for (size_t j = i + 1; j < controls.size(); ++j) {
            const Control &a = controls[i], &b = controls[j];
            if (a.w->isAncestorOf(b.w) || b.w->isAncestorOf(a.w)) continue;
            if ((a.seen & a.shown).intersects(b.seen & b.shown))
                faults.push_back(describe(a.w, a.text) + " at " + rect_text(a.at) + " overlaps " +
                                 describe(b.w, b.text) + " at " + rect_text(b.at));
        }
    return faults;
}

UiTestBed::UiTestBed(BedOptions options) {
    ensure_test_application();
    TestConfig cfg;
    cfg.strings = std::move(options.strings);
    if (options.tablet) {
        SystemFacts f = FixedSystemInfo().facts();
        f.device_model = "iPad";
        cfg.facts = f;
    }
    platform_ = TestPlatform::create(std::move(cfg));
    ui_ = std::make_unique<Ui>(*platform_, UiServices::recording(platform_->main_loop(), &doubles_));
    driver_ = std::make_unique<ManualAnimationDriver>(platform_->manual_clock());
}

UiTestBed::~UiTestBed() {
    // Widgets of the test go first (they are locals of the test); queued Qt events that
    // still name them are dropped with them.
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    driver_.reset();
    ui_.reset();
    platform_.reset();
}

void UiTestBed::advance(int64_t ms) {
    while (ms > 0) {
        int64_t step = std::min<int64_t>(ms, 10);
        QApplication::processEvents();  // animations started meanwhile register with the driver
        loop().advance(step);
        driver_->advance();
        ms -= step;
    }
    flush();
}

void UiTestBed::flush() {
    for (int i = 0; i < 4; ++i) {
        QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (loop().pump() == 0) break;
    }
    driver_->advance();
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

static QPoint centre_or(QWidget *w, QPoint at) {
    return at.x() < 0 ? w->rect().center() : at;
}

void UiTestBed::tap(QWidget *w, QPoint at) {
    QTest::mouseClick(w, Qt::LeftButton, {}, centre_or(w, at));
    flush();
}

void UiTestBed::double_tap(QWidget *w, QPoint at) {
    at = centre_or(w, at);
    QTest::mousePress(w, Qt::LeftButton, {}, at);
    QTest::mouseRelease(w, Qt::LeftButton, {}, at);
    QTest::mouseDClick(w, Qt::LeftButton, {}, at);
    QTest::mouseRelease(w, Qt::LeftButton, {}, at);
    flush();
}

void UiTestBed::press(QWidget *w, QPoint at) {
    QTest::mousePress(w, Qt::LeftButton, {}, at);
    flush();
}

void UiTestBed::release(QWidget *w, QPoint at) {
    QTest::mouseRelease(w, Qt::LeftButton, {}, at);
    flush();
}

void UiTestBed::drag(QWidget *w, QPoint from, QPoint delta, int steps) {
    QTest::mousePress(w, Qt::LeftButton, {}, from);
    for (int i = 1; i <= steps; ++i) QTest::mouseMove(w, from + delta * i / steps);
    QTest::mouseRelease(w, Qt::LeftButton, {}, from + delta);
    flush();
}

}  // namespace platform::ui::testing
