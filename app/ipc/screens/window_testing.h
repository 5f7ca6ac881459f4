// Test support of the journeys in the real window (xcb under xvfb-run, label "gl"): the app is driven
// only by mouse and keyboard events sent to its window, where Qt's own hit-testing finds the widget
// under the pointer, and the controls are found by what they draw (their text, their picture). A
// control is clicked only where the window's hit-test shows it on top, so a control that is not
// drawn (hidden, covered, out of its parent) cannot be clicked. Each state of a journey is kept as a
// picture of what the display shows, under <build>/screenshots/journey/<test>/, and the layout
// check looks at it.
#pragma once
#include <QGuiApplication>
#include <QAbstractButton>
#include <QLabel>
#include <QPointer>
#include <QLineEdit>
#include <QScreen>
#include <QTest>
#include <QWindow>
#include <filesystem>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "app/ipc/screens/live_testing.h"
#include "platform/ui/controllers.h"
#include "platform/ui/table.h"
#include "platform/ui/testing_ui.h"

namespace ipc::testing {

// The text a widget draws: a button's title, a label's text, a field's text or placeholder.
inline bool drawnText(QWidget *w, QString *out) {
    if (auto *b = dynamic_cast<platform::ui::Button *>(w)) {
        *out = b->title();
        return !out->isEmpty();
    }
    if (auto *l = qobject_cast<QLabel *>(w)) {
        *out = l->text();
        return !out->isEmpty();
    }
    if (auto *f = qobject_cast<QLineEdit *>(w)) {
        *out = f->text().isEmpty() ? f->placeholderText() : f->text();
        return !out->isEmpty();
    }
    return false;
}

// The descendants of `root` of a class of the UI layer (which has no meta-objects of its own, so
// Qt's findChildren cannot tell them apart).
template <class T>
std::vector<T *> childrenOf(QWidget *root) {
    std::vector<T *> out;
    if (!root) return out;
    for (QWidget *w : root->findChildren<QWidget *>())
        if (auto *t = dynamic_cast<T *>(w)) out.push_back(t);
    return out;
}

struct RealWindow : LiveFixture {
    std::string folder;  // where this test's pictures go
    int states = 0;
    // The layout faults seen, by state (all states are checked; the test fails on any).
    std::vector<std::string> layoutFaults;

    void SetUp() override {
        LiveFixture::SetUp();
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder = platform::ui::testing::screenshot_dir() + "/journey/" + info->test_suite_name() + "." +
                 info->name();
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
    }

    void TearDown() override {
        // What the layout check found, by state, beside the pictures.
        std::string all;
        for (const std::string &f : layoutFaults) all += f + "\n";
        test_support::write_file(folder + "/layout_faults.txt", all);
        LiveFixture::TearDown();
    }

    // The window on top: the key window of the app (a settings window lying over the list's, when
    // one is open).
    QWidget *win() const { return ui->key_window(); }
    // The desktop's window that shows it (the app's only one: later windows are layers of it).
    QWidget *desktopWindow() const { return win() ? win()->window() : nullptr; }

    // What the window's hit-test finds at `at` of `w`; null outside the window.
    QWidget *hitAt(QWidget *w, QPoint at) const {
        QWidget *top = w->window();
        const QPoint p = w->mapTo(top, at);
        if (!top->rect().contains(p)) return nullptr;
        QWidget *hit = top->childAt(p);
        return hit ? hit : top;
    }
    // Whether `w` is what the window shows at `at` (a point of `w`): the hit-test there lands on
    // `w` or inside it, or, for a widget that takes no mouse (a label), on a view that holds it.
    bool onTop(QWidget *w, QPoint at) const {
        QWidget *key = win();
        if (!w->isVisible() || !key || (w != key && !key->isAncestorOf(w))) return false;
        QWidget *hit = hitAt(w, at);
        if (!hit) return false;
        if (hit == w || w->isAncestorOf(hit)) return true;
        return w->testAttribute(Qt::WA_TransparentForMouseEvents) && hit->isAncestorOf(w);
    }

    // The shown widgets of the window on top drawing `text` at their centre, in the window's order.
    std::vector<QWidget *> allDrawing(const QString &text) const {
        std::vector<QWidget *> out;
        QWidget *top = win();
        if (!top) return out;
        for (QWidget *w : top->findChildren<QWidget *>()) {
            QString t;
            // Blanks around a text are no part of what it reads (menus indent their rows).
            if (drawnText(w, &t) && t.trimmed() == text.trimmed() && onTop(w, w->rect().center()))
                out.push_back(w);
        }
        return out;
    }
    QWidget *drawing(const QString &text) const {
        std::vector<QWidget *> all = allDrawing(text);
        return all.empty() ? nullptr : all.front();
    }
    QWidget *drawingKey(const char *key) const { return drawing(ui->qtext(key)); }

    // The shown button drawing the bundle picture `name` (as its picture or its background).
    platform::ui::Button *drawingPicture(const char *name) const {
        const QImage want = ui->image_named(name);
        QWidget *top = win();
        if (!top || want.isNull()) return nullptr;
        for (auto *b : childrenOf<platform::ui::Button>(top))
            if ((b->image() == want || b->background_image() == want) && onTop(b, b->rect().center()))
                return b;
        return nullptr;
    }

    // The texts the window on top shows (for the messages of failed looks).
    std::string onScreen() const {
        std::string out;
        QWidget *top = win();
        if (!top) return "no window";
        std::set<QString> seen;
        for (QWidget *w : top->findChildren<QWidget *>()) {
            QString t;
            if (drawnText(w, &t) && onTop(w, w->rect().center()) && seen.insert(t).second)
                out += (out.empty() ? "" : " | ") + t.left(30).toStdString();
        }
        return "[" + out + "]";
    }

    // Moves time on (animations, the app's timers): 120 ms of the manual clock by default, what a
    // click starts in a screen that answers at once. What comes later is waited for (waitFor).
    void settle(int64_t ms = 120) { advance(ms); }

    // A click of the left button at `at` of `w` (its centre by default), sent to the window.
    void click(QWidget *w, QPoint at = QPoint(-1, -1)) {
        ASSERT_NE(w, nullptr);
        if (at.x() < 0) at = w->rect().center();
        ASSERT_TRUE(onTop(w, at)) << "not on top at its place: " << describe(w) << " " << onScreen();
        QWidget *top = w->window();
        QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, w->mapTo(top, at));
        flush();
        settle();
    }
    // A click on what draws `text`; fails when nothing on top draws it.
    void clickText(const QString &text, int nth = 0) {
        std::vector<QWidget *> all = allDrawing(text);
        ASSERT_GT(all.size(), size_t(nth))
            << "nothing on top draws '" << text.toStdString() << "' " << onScreen();
        click(all[size_t(nth)]);
    }
    void clickKey(const char *key) { clickText(ui->qtext(key)); }
    void clickPicture(const char *name) {
        platform::ui::Button *b = drawingPicture(name);
        ASSERT_NE(b, nullptr) << "no button on top draws " << name << " " << onScreen();
        click(b);
    }
    // Press, hold for `ms` of the manual clock, release.
    void longPress(QWidget *w, int64_t ms = 800) {
        ASSERT_NE(w, nullptr);
        const QPoint at = w->rect().center();
        ASSERT_TRUE(onTop(w, at)) << describe(w) << " " << onScreen();
        QWidget *top = w->window();
        const QPoint p = w->mapTo(top, at);
        QTest::mousePress(top->windowHandle(), Qt::LeftButton, {}, p);
        flush();
        advance(ms);
        QTest::mouseRelease(top->windowHandle(), Qt::LeftButton, {}, p);
        flush();
        settle();
    }
    // Keys sent to the window on top: its focused field takes them.
    void keys(const std::string &text) {
        QWindow *w = desktopWindow()->windowHandle();
        for (char c : text) QTest::keyClick(w, c);
        flush();
    }
    void key(Qt::Key k, Qt::KeyboardModifiers m = Qt::NoModifier) {
        QTest::keyClick(desktopWindow()->windowHandle(), k, m);
        flush();
    }
    // A click into the field, then all of its text replaced by `text` with the keyboard.
    void typeInto(QWidget *field, const std::string &text) {
        click(field);
        key(Qt::Key_A, Qt::ControlModifier);
        key(Qt::Key_Backspace);
        keys(text);
    }
    // Waits for `done` while replies come and time moves; fails with what is on screen.
    void waitFor(const std::function<bool()> &done, const std::string &what, int64_t ms = 20000) {
        ASSERT_TRUE(settleUntil(done, ms)) << "never came: " << what << " " << onScreen();
    }

    // Keeps the picture of what the display shows now as "<nn>_<name>.png" and checks the layout.
    void state(const std::string &name) {
        QWidget *top = win();
        ASSERT_NE(top, nullptr);
        flush();
        const char number[3] = {char('0' + (states / 10) % 10), char('0' + states % 10), 0};
        ++states;
        const std::string path = folder + "/" + number + "_" + name + ".png";
        const QImage img = QGuiApplication::primaryScreen()->grabWindow(top->window()->winId()).toImage();
        EXPECT_TRUE(!img.isNull() && img.save(QString::fromStdString(path), "PNG")) << path;
        // Controls that lie under a board, a panel or a bar are not seen: they are left out of the
        // check (hidden while it runs). One under another control stays in, and the check finds
        // the two drawn over each other.
        std::vector<QPointer<QWidget>> covered;
        for (QWidget *w : top->findChildren<QWidget *>())
            if (isControl(w) && w->isVisible() && !w->hasFocus() && !onTop(w, w->rect().center()) &&
                !underAnotherControl(w))
                covered.emplace_back(w);
        for (auto &w : covered) w->hide();
        for (QWidget *layer : layers())
            for (const std::string &f : platform::ui::testing::layout_faults(layer))
                layoutFaults.push_back(name + ": " + f);
        for (auto &w : covered)
            if (w) w->show();
        flush();
    }
    static bool isControl(QWidget *w) {
        return qobject_cast<QLabel *>(w) || qobject_cast<QAbstractButton *>(w) ||
               qobject_cast<QLineEdit *>(w) || dynamic_cast<platform::ui::Button *>(w);
    }
    // Whether what is on top at the centre of `w` is another control beside it, drawn over it by
    // mistake, and not a board, a panel or a bar that covers a part of the screen on purpose. On
    // the way from what is on top up to the view that holds both, a board draws a ground of its
    // own; plain container views, which screens group their controls in, draw nothing and are no
    // board: a control reached through them alone lies over `w`.
    bool underAnotherControl(QWidget *w) const {
        QWidget *hit = hitAt(w, w->rect().center());
        if (!hit || hit == w || w->isAncestorOf(hit) || hit->isAncestorOf(w)) return false;
        bool control = false;
        for (QWidget *v = hit; v && !v->isAncestorOf(w); v = v->parentWidget()) {
            if (isControl(v))
                control = true;
            else if (!plainContainer(v))
                return false;
        }
        return control;
    }
    // A view that only holds others: a plain view or widget of no class of its own, with no
    // ground, border or style of its own.
    static bool plainContainer(QWidget *v) {
        if (v->autoFillBackground() || !v->styleSheet().isEmpty()) return false;
        if (typeid(*v) == typeid(QWidget)) return true;
        auto *view = dynamic_cast<platform::ui::View *>(v);
        return view && typeid(*v) == typeid(platform::ui::View) &&
               (!view->background().isValid() || view->background().alpha() == 0) &&
               view->border_width() == 0;
    }
    // What the layout check looks at: the view of the screen on top (the screens it covers lie
    // under it, unseen) and what lies over screens in the window (alerts, menus, bars).
    std::vector<QWidget *> layers() const {
        auto *w = dynamic_cast<platform::ui::Window *>(win());
        if (!w) return {win()};
        std::set<QWidget *> covered;
        for (platform::ui::ViewController *c = w->root(); c && c != w->top_controller(); c = c->presented())
            if (c->is_view_loaded()) covered.insert(c->view());
        std::vector<QWidget *> out;
        for (QObject *o : w->children()) {
            auto *c = qobject_cast<QWidget *>(o);
            if (c && c->isVisible() && !c->isWindow() && !covered.count(c)) out.push_back(c);
        }
        return out;
    }

    static std::string describe(QWidget *w) {
        QString t;
        return std::string(w->metaObject()->className()) +
               (drawnText(w, &t) ? " '" + t.toStdString() + "'" : "");
    }

    // The rows of a table that the window shows, top to bottom.
    std::vector<platform::ui::TableCell *> rowsShown(platform::ui::TableView *t) const {
        std::vector<platform::ui::TableCell *> out;
        for (int s = 0; s < t->section_count(); ++s)
            for (int r = 0; r < t->row_count(s); ++r)
                if (platform::ui::TableCell *c = t->cell_at({s, r}); c && c->isVisible()) out.push_back(c);
        return out;
    }
    // The shown table of the window on top that holds the most rows.
    platform::ui::TableView *tableShown() const {
        platform::ui::TableView *best = nullptr;
        if (!win()) return nullptr;
        for (auto *t : childrenOf<platform::ui::TableView>(win()))
            if (t->isVisible() && (!best || rowsShown(t).size() > rowsShown(best).size())) best = t;
        return best;
    }
    // Drags a scroll view with the mouse by `dy` points (up for a negative one), in steps, from
    // near its left edge (where rows have their titles, not their fields).
    void drag(QWidget *over, int dy) {
        QWidget *top = over->window();
        QWindow *w = top->windowHandle();
        const QPoint from = over->mapTo(top, QPoint(8, over->height() / 2));
        QTest::mousePress(w, Qt::LeftButton, {}, from);
        for (int i = 1; i <= 6; ++i) QTest::mouseMove(w, from + QPoint(0, dy * i / 6));
        QTest::mouseRelease(w, Qt::LeftButton, {}, from + QPoint(0, dy));
        flush();
        settle(400);  // the spring back into range
    }
    // The shown widget drawing `text`, its scroll view (one on top, not a page on its way out)
    // dragged until it is on top (at most 20 drags); null when there is none.
    QWidget *reveal(const QString &text) {
        QWidget *top = win();
        if (!top) return nullptr;
        std::vector<std::pair<QPointer<QWidget>, QPointer<platform::ui::ScrollView>>> found;
        for (QWidget *w : top->findChildren<QWidget *>()) {
            QString t;
            if (!w->isVisible() || !drawnText(w, &t) || t.trimmed() != text.trimmed()) continue;
            if (onTop(w, w->rect().center())) return w;
            platform::ui::ScrollView *sv = nullptr;
            for (QWidget *a = w->parentWidget(); a && !sv; a = a->parentWidget())
                sv = dynamic_cast<platform::ui::ScrollView *>(a);
            if (sv && onTop(sv, sv->rect().center())) found.emplace_back(w, sv);
        }
        for (auto &[w, sv] : found) {
            for (int i = 0; i < 20 && w && sv && !onTop(w, w->rect().center()); ++i) {
                const int y = w->mapTo(sv, w->rect().center()).y();
                const int step = std::min(sv->height() / 2, std::max(std::abs(y - sv->height() / 2), 20));
                drag(sv, y < sv->height() / 2 ? step : -step);
            }
            if (w && onTop(w, w->rect().center())) return w;
        }
        return nullptr;
    }
    void clickRevealed(const char *key) {
        QWidget *w = reveal(ui->qtext(key));
        ASSERT_NE(w, nullptr) << "nothing draws " << key << " " << onScreen();
        click(w);
    }
    // Drags the table until the row is whole in sight (at most 20 drags); false when it never was.
    bool scrollTo(platform::ui::TableView *t, platform::ui::TableCell *c) {
        for (int i = 0; i < 20; ++i) {
            const QRect r(c->mapTo(t, QPoint(0, 0)), c->size());
            if (r.top() >= 0 && r.bottom() < t->height()) return true;
            const int step =
                std::min(t->height() / 2, std::max(std::abs(r.center().y() - t->height() / 2), 20));
            drag(t, r.top() < 0 ? step : -step);
        }
        return false;
    }
};

}  // namespace ipc::testing
