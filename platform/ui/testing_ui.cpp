#include "platform/ui/testing_ui.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTest>
#include <QTextDocument>
#include <algorithm>
#include <cstdlib>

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
    return false;
}

std::string describe(QWidget *w, const QString &text) {
    const char *kind = dynamic_cast<Button *>(w) || qobject_cast<QAbstractButton *>(w) ? "button"
                       : qobject_cast<QLineEdit *>(w)                                  ? "field"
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
        return need > b->width() ? "its title needs " + std::to_string(need) + " of its " +
                                       std::to_string(b->width()) + " points"
                                 : std::string();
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

}  // namespace

std::vector<std::string> layout_faults(QWidget *layer) {
    std::vector<std::string> faults;
    if (!layer || !layer->isVisible()) {
        faults.push_back("the layer is not shown");
        return faults;
    }
    QWidget *win = layer->window();
    struct Control {
        QWidget *w;
        QString text;
        QRect at;     // in the window
        QRect shown;  // what is seen of it there: a label's drawn text, any other control whole
    };
    std::vector<Control> controls;
    const QList<QWidget *> found = layer->findChildren<QWidget *>();
    std::vector<QWidget *> all = {layer};
    all.insert(all.end(), found.begin(), found.end());
    for (QWidget *w : all) {
        QString text;
        if (!w->isVisible() || !control_text(w, &text)) continue;
        const QRect at(w->mapTo(win, QPoint(0, 0)), w->size());
        const std::string name = describe(w, text);
        bool scrolled = false;
        for (QWidget *a = w->parentWidget(); a && a != win; a = a->parentWidget()) {
            if (dynamic_cast<ScrollView *>(a)) {
                scrolled = true;
                break;
            }
            const QRect in(w->mapTo(a, QPoint(0, 0)), w->size());
            if (!a->rect().contains(in)) {
                faults.push_back(name + " at " + rect_text(at) + " is cut by a view it lies in, " +
                                 rect_text(QRect(a->mapTo(win, QPoint(0, 0)), a->size())));
                break;
            }
        }
        if (!scrolled && !win->rect().contains(at))
            faults.push_back(name + " at " + rect_text(at) + " is not inside the window " +
                             rect_text(win->rect()));
        if (const std::string why = text_fault(w, text); !why.empty()) faults.push_back(name + ": " + why);
        QRect shown = at;
        if (auto *l = qobject_cast<QLabel *>(w)) {
            const QRect room = l->contentsRect();
            const int flags = int(l->alignment()) | (l->wordWrap() ? int(Qt::TextWordWrap) : 0);
            shown = QFontMetrics(l->font()).boundingRect(room, flags, l->text()).translated(at.topLeft());
        }
        controls.push_back({w, text, at, shown});
    }
    for (size_t i = 0; i < controls.size(); ++i)
        for (size_t j = i + 1; j < controls.size(); ++j) {
            const Control &a = controls[i], &b = controls[j];
            if (a.w->isAncestorOf(b.w) || b.w->isAncestorOf(a.w)) continue;
            if (a.shown.intersects(b.shown))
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
