// Every row of the tables the app shows, clicked at its centre with the mouse in the real window
// (xcb under xvfb-run, label "gl"): the camera settings menu from each way into it, every page it
// opens with each of that page's rows, and the app settings. A row answers as its kind promises: a
// sub-form or a choice opens its page, a switch turns, an entry takes the keyboard, a button sends
// its request (or asks first), a text row stays put.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "app/ipc/screens/IPCListViewController.h"
#include "app/ipc/screens/window_testing.h"
#include "app/ipc/settings/DeviceSettingsViewController.h"
#include "app/ipc/settings/IPCConfigViewController.h"
#include "app/ipc/widgets/xToastView.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/form.h"

namespace ipc::testing {
namespace {

using platform::ui::ButtonElement;
using platform::ui::Element;
using platform::ui::FormViewController;
using platform::ui::NavigationController;
using platform::ui::RadioElement;
using platform::ui::RootElement;
using platform::ui::TableCell;

// What a button row of a settings page answers with: its own request, or else the alert or toast
// that shows the text of `text` (followed, with `switchKey`, by "on" or "off" as that switch of the
// page stands). `also`: the other requests the click sends, and no more (the page's other
// settings, its reload once the camera took them).
struct RowAnswer {
    const char *page;
    const char *key;
    const char *request;
    const char *text;
    const char *switchKey = nullptr;
    std::vector<std::string> also = {};
};
const RowAnswer kRowAnswers[] = {
    {"IPCNicknameViewController", "btn", "ccm_nick_set", nullptr},
    {"IPCNetworkViewController", "btn", "ccm_net_set", nullptr, nullptr, {"ccm_net_get"}},
    {"IPCOSDViewController", "btn", "ccm_osd_set", nullptr},
    {"IPCAlarmViewController", "btn", "ccm_alert_dev_set", nullptr},
    {"IPCAlertLinkageViewController",
     "btn",
     "ccm_alert_action_set",
     nullptr,
     nullptr,
     {"ccm_alert_action_get"}},
    {"IPCAlertLinkageViewController",
     "alertbtn",
     "ccm_alert_action_set",
     nullptr,
     nullptr,
     {"ccm_alert_action_get"}},
    {"IPCTimeViewController",
     "btn",
     "ccm_date_set",
     nullptr,
     nullptr,
     {"ccm_ntp_set", "ccm_ntp_get", "ccm_date_get"}},
    {"IPCScheduledViewController", "btn", "ccm_record_task_set", nullptr, nullptr, {"ccm_record_task_get"}},
    {"IPCOthersViewController", "btn", "ccm_misc_set", nullptr, nullptr, {"ccm_mic_set", "ccm_speaker_set"}},
    // The password pages with empty fields tell what is missing.
    {"IPCPasswordViewController", "btn", nullptr, "mcs_the_password_is_empty"},
    {"IPCGuestPasswordViewController", "btn", nullptr, "mcs_the_password_is_empty"},
    {"IPCSettingsPasswordViewController", "btn", nullptr, "mcs_the_password_is_empty"},
    {"IPCSettingsGuestPasswordViewController", "btn", nullptr, "mcs_the_password_is_empty"},
    // These ask first.
    {"IPCSDViewController", "btn", nullptr, "mcs_to_determine_the", "boo_enable"},
    {"IPCSysViewController", "up", nullptr, "mcs_do_you_want_upgrade"},
    {"IPCSysViewController", "reset", nullptr, "mcs_restore_factory_settings_prompt"},
    {"IPCSysViewController", "restart", nullptr, "mcs_do_you_want_restart"},
};
const RowAnswer *answerOf(const std::string &page, const std::string &key) {
    for (const RowAnswer &a : kRowAnswers)
        if (page == a.page && key == a.key) return &a;
    return nullptr;
}

struct OpenGlRows : RealWindow {
    // Types the demo account into the sign-in screen and clicks "Sign in"; the list with its cells.
    void signIn() {
        launch();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(win()));
        typeInto(drawingKey("mcs_input_username"), cloud_stub::kDemoUser);
        typeInto(drawingKey("mcs_input_password"), cloud_stub::kDemoPassword);
        clickKey("mcs_sign_in");
        waitFor([&] { return list() && list()->gridView()->cells().size() == 5 && top() == list(); },
                "the device list");
        settle(600);
    }
    QWidget *cellOf(const char *nick) { return list()->getCellByDevID(cloud_stub::demo_sn(nick)); }

    // The form page on top of the navigation the window on top shows.
    FormViewController *page() const {
        for (auto *nav : navs())
            if (auto *f = dynamic_cast<FormViewController *>(nav->top())) return f;
        return nullptr;
    }
    std::vector<NavigationController *> navs() const {
        std::vector<NavigationController *> out;
        std::function<void(platform::ui::ViewController *)> walk = [&](platform::ui::ViewController *c) {
            if (!c) return;
            if (auto *n = dynamic_cast<NavigationController *>(c); n && n->is_visible()) out.push_back(n);
            for (auto &ch : c->children()) walk(ch.get());
            walk(c->presented());
        };
        if (auto *w = dynamic_cast<platform::ui::Window *>(win())) walk(w->root());
        return out;
    }
    // Until a page other than `from` is on top, slid in and loaded.
    void waitPageOver(FormViewController *from, const std::string &what) {
        waitFor(
            [&] {
                FormViewController *p = page();
                return p && p != from && p->is_visible() && p->view()->pos().x() == 0 && !p->loading();
            },
            what);
    }
    // The back button of the bar over the page, clicked; the page `to` is on top again.
    void back(FormViewController *to) {
        NavigationController *nav = to->navigation_controller();
        ASSERT_NE(nav, nullptr);
        click(nav->bar()->left_button());
        waitFor([&] { return page() == to && to->view()->pos().x() == 0; }, "back on the page");
    }
    Element *elementOf(FormViewController *f, TableCell *c) {
        for (auto &s : f->root().sections())
            for (auto &e : s->elements())
                if (e->cell() == c) return e.get();
        return nullptr;
    }
    // Closes what a button row asked (an alert's first button, the cancel).
    bool cancelAlert() {
        for (const char *k : {"mcs_cancel", "mcs_action_cancel", "mcs_i_know", "mcs_action_ok"})
            if (QWidget *b = drawingKey(k)) {
                click(b);
                return true;
            }
        return false;
    }

    // The types of the requests the stand-in saw from the `from`th on, but the message queue's
    // (its long poll runs by itself).
    std::vector<std::string> sentSince(size_t from) const {
        std::vector<std::string> out;
        const std::vector<cloud_stub::Request> all = stub->requests();
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].type.rfind("mmq_", 0) != 0) out.push_back(all[i].type);
        return out;
    }

    // The elements whose rows the page shows now, in their order.
    std::vector<Element *> shownElements(FormViewController *f) {
        std::vector<Element *> out;
        for (TableCell *c : rowsShown(f->table()))
            if (Element *e = elementOf(f, c)) out.push_back(e);
        return out;
    }
    // Clicks every row of the page on top, each as its kind promises; rows that a click shows are
    // clicked in their turn. `deep`: the pages that rows open are walked too (one level).
    void everyRowOf(FormViewController *f, const std::string &where, bool deep) {
        ASSERT_NE(f->table(), nullptr) << where;
        std::set<Element *> done;
        for (int round = 0; round < 64; ++round) {
            Element *e = nullptr;
            for (Element *x : shownElements(f))
                if (!done.count(x)) {
                    e = x;
                    break;
                }
            if (!e) return;
            done.insert(e);
            ASSERT_NO_FATAL_FAILURE(clickRow(f, e, where, deep, round));
        }
        ADD_FAILURE() << where << ": more rows than a page has";
    }
    void clickRow(FormViewController *f, Element *e, const std::string &where, bool deep, int n) {
        platform::ui::TableView *t = f->table();
        TableCell *c = e->cell();
        const std::string row = where + " / " + e->caption().toStdString();
        ASSERT_TRUE(scrollTo(t, c)) << row;
        const size_t before = stub->requests().size();
        if (dynamic_cast<RootElement *>(e) && e->enabled) {
            click(c);
            waitPageOver(f, "the page of " + row);
            EXPECT_EQ(page()->root().title(), e->caption()) << row;
            state(where + "_" + std::to_string(n));
            if (deep) everyRowOf(page(), row, false);
            back(f);
        } else if (auto *r = dynamic_cast<RadioElement *>(e); r && e->enabled && !r->items().empty()) {
            const int64_t was = r->selected_index;
            click(c);
            waitPageOver(f, "the list of " + row);
            // Its rows: the one after the chosen one is clicked and marked, the list stays until
            // Back.
            FormViewController *list = page();
            std::vector<TableCell *> items = rowsShown(list->table());
            ASSERT_EQ(items.size(), r->items().size()) << row;
            const size_t pick = size_t(was + 1) % items.size();
            ASSERT_TRUE(scrollTo(list->table(), items[pick])) << row;
            click(items[pick]);
            settle(600);
            EXPECT_EQ(page(), list) << row << ": the list went back by itself";
            EXPECT_EQ(r->selected_index, int64_t(pick)) << row;
            back(f);
        } else if (auto *b = dynamic_cast<platform::ui::BooleanElement *>(e); b && e->enabled) {
            const bool was = b->value;
            click(c);
            EXPECT_NE(b->value, was) << row;
            // A switch waits for its page's Apply.
            settle(600);
            EXPECT_EQ(sentSince(before), std::vector<std::string>{}) << row << ": a switch sent a request";
        } else if (auto *en = dynamic_cast<platform::ui::EntryElement *>(e); en && e->enabled) {
            click(c);
            EXPECT_EQ(c->window()->focusWidget(), en->field()) << row;
            EXPECT_EQ(sentSince(before), std::vector<std::string>{}) << row << ": a field sent a request";
        } else if (e->key == "delete") {
            // The camera's deletion comes last, on its own.
        } else if (e->key == "clear") {
            // The app settings' "clear cache": the cached pictures go.
            const std::string cached = ui->platform().paths().home() + "/tmp/cached.jpg";
            std::filesystem::create_directories(ui->platform().paths().home() + "/tmp");
            test_support::write_file(cached, "x");
            click(c);
            EXPECT_FALSE(std::filesystem::exists(cached)) << row;
        } else if (dynamic_cast<ButtonElement *>(e) && e->enabled) {
            // The row's own answer: its request, or the alert that asks first, or the toast that
            // tells what is missing (then nothing is sent).
            const RowAnswer *want = answerOf(f->class_name(), e->key);
            ASSERT_NE(want, nullptr) << row << ": no answer known for " << f->class_name() << " / " << e->key;
            QString text = want->text ? ui->qtext(want->text) : QString();
            if (want->switchKey) {
                auto *sw = f->root().find<platform::ui::BooleanElement>(want->switchKey);
                ASSERT_NE(sw, nullptr) << row;
                text += ui->qtext(sw->value ? "mcs_enabled" : "mcs_disable");
            }
            click(c);
            auto toasts = [&] {
                for (auto *t : childrenOf<xToastView>(win()))
                    if (t->isVisible() && !t->dismissed()) return true;
                return false;
            };
            auto own = [&] {
                if (want->request) {
                    for (size_t i = before; i < stub->requests().size(); ++i)
                        if (stub->requests()[i].type == want->request) return true;
                    return false;
                }
                return drawing(text) != nullptr;
            };
            EXPECT_TRUE(settleUntil(own, 5000)) << row << ": " << (want->request ? want->request : want->text)
                                                << " did not come of the click " << onScreen();
            if (!want->request) {
                EXPECT_EQ(stub->requests().size(), before) << row << ": sent before it asked";
            }
            for (const char *k : {"mcs_cancel", "mcs_action_cancel", "mcs_i_know"})
                if (drawingKey(k)) {
                    cancelAlert();
                    break;
                }
            waitFor([&] { return !f->loading(); }, row + " to be answered");
            settleUntil([&] { return !toasts(); }, 5000);  // its toast goes
            // The click sent its own requests once each and nothing else (the message queue's long
            // poll goes on by itself), in whatever order their replies let them go.
            std::vector<std::string> want_sent = want->also;
            if (want->request) want_sent.push_back(want->request);
            std::sort(want_sent.begin(), want_sent.end());
            auto sorted = [&] {
                std::vector<std::string> got = sentSince(before);
                std::sort(got.begin(), got.end());
                return got;
            };
            settleUntil([&] { return sorted().size() >= want_sent.size(); }, 5000);
            EXPECT_EQ(sorted(), want_sent) << row << ": a request nobody asked for";
        } else {
            // A row of text, or one that is off: nothing opens.
            click(c);
            EXPECT_EQ(page(), f) << row;
        }
    }
};

// The camera settings menu, reached by the long-press bar: each of its rows opens its page, every
// row of each page answers, Back returns. The same menu from the live screen's "•••" and from the
// camera's Settings tab answers the mouse too; there its last row deletes the camera, whose cell
// leaves the list as the deletion succeeds.
TEST_F(OpenGlRows, EveryRowOfTheCameraSettingsAnswersTheMouse) {
    ASSERT_NO_FATAL_FAILURE(signIn());
    longPress(cellOf("Front door"));
    ASSERT_TRUE(list()->editMenu().visible());
    clickKey("mcs_settings");
    auto menuShown = [&] {
        auto *m = dynamic_cast<IPCConfigViewController *>(page());
        return m && m->is_visible() && m->view()->pos().x() == 0 &&
               m->navigation_controller()->view()->pos().y() == 0;
    };
    waitFor(menuShown, "the camera settings menu");
    auto *menu = dynamic_cast<IPCConfigViewController *>(page());
    state("menu");
    EXPECT_GE(rowsShown(menu->table()).size(), 13u) << "the menu of an online camera of recent firmware";
    ASSERT_NO_FATAL_FAILURE(everyRowOf(menu, "menu", true));
    ASSERT_NO_FATAL_FAILURE(click(menu->backButton()));
    waitFor([&] { return top() == list() && list()->view()->pos() == QPoint(0, 0); }, "back on the list");

    // From the live screen's "•••": its Settings.
    clickText("Front door");
    waitFor([&] { return live() && live()->is_visible() && top()->view()->pos() == QPoint(0, 0); },
            "the live screen");
    clickPicture("live_more.png");
    settle(1000);
    // The panel's "Settings", not the tab bar's.
    QWidget *panelSettings = nullptr;
    for (QWidget *w : allDrawing(ui->qtext("mcs_settings")))
        if (!tabs()->tab_bar()->isAncestorOf(w)) panelSettings = w;
    ASSERT_NE(panelSettings, nullptr) << onScreen();
    click(panelSettings);
    waitFor(menuShown, "the menu over the live screen");
    menu = dynamic_cast<IPCConfigViewController *>(page());
    state("menu_from_live");
    clickKey("mcs_nickname");
    waitPageOver(menu, "the nickname page from the live screen's menu");
    back(menu);
    ASSERT_NO_FATAL_FAILURE(click(menu->backButton()));
    waitFor([&] { return top() == tabs() && live()->is_visible() && !page(); }, "back on the live screen");

    // The camera's Settings tab: the last row deletes the camera.
    QWidget *tab = nullptr;
    for (QWidget *w : allDrawing(ui->qtext("mcs_settings")))
        if (tabs()->tab_bar()->isAncestorOf(w)) tab = w;
    ASSERT_NE(tab, nullptr) << onScreen();
    click(tab);
    waitFor(menuShown, "the menu of the Settings tab");
    menu = dynamic_cast<IPCConfigViewController *>(page());
    state("menu_tab");
    const size_t lists = stub->requests("ccm_devs_get").size();
    clickRevealed("mcs_delete_camera");
    waitPageOver(menu, "the delete page");
    state("delete_page");
    QWidget *button = nullptr;
    for (QWidget *w : allDrawing(ui->qtext("mcs_delete_camera")))
        if (dynamic_cast<TableCell *>(w->parentWidget()->parentWidget())) button = w;
    ASSERT_NE(button, nullptr) << onScreen();
    click(button);
    waitFor([&] { return stub->requests("ccm_dev_del").size() == 1; }, "the deletion sent");
    waitFor([&] { return top() == list() && list()->view()->pos() == QPoint(0, 0); },
            "the settings to close");
    EXPECT_EQ(list()->gridView()->cells().size(), 4u);
    EXPECT_EQ(drawing("Front door"), nullptr) << "the deleted camera's cell is still there " << onScreen();
    EXPECT_EQ(stub->requests("ccm_devs_get").size(), lists) << "the list was reloaded to show it";
    state("deleted");
    EXPECT_EQ(layoutFaults, std::vector<std::string>{});
}

// The app settings from the list's menu: its rows with ">" open their pages, its switches turn.
TEST_F(OpenGlRows, EveryRowOfTheAppSettingsAnswersTheMouse) {
    ASSERT_NO_FATAL_FAILURE(signIn());
    clickText(QString::fromUtf8("\u2630"));
    clickKey("mcs_settings");
    waitFor(
        [&] {
            return page() && page()->class_name() == "IPCSettingsViewController" &&
                   page()->view()->pos().x() == 0;
        },
        "the app settings");
    state("app_settings");
    ASSERT_NO_FATAL_FAILURE(everyRowOf(page(), "app_settings", true));
    EXPECT_EQ(layoutFaults, std::vector<std::string>{});
}

}  // namespace
}  // namespace ipc::testing
