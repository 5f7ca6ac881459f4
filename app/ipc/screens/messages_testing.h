// Test support of the messages tab: a user's way there (long press on a camera, its menu item),
// the tab's pages and rows, drags of the message list, mean colours of pictures.
#pragma once
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <set>

#include "app/ipc/screens/DeviceTabBarController.h"
#include "app/ipc/screens/IPCAlarmTableViewController.h"
#include "app/ipc/screens/IPCPageViewController.h"
#include "app/ipc/screens/IPCRecordViewController.h"
#include "app/ipc/screens/screens_testing.h"
#include "app/ipc/screens/xUIImageView.h"

namespace ipc::testing {

struct Rgb {
    int red = 0, green = 0, blue = 0;
};

inline Rgb meanColour(const QImage &image) {
    const QImage img = image.convertToFormat(QImage::Format_RGB32);
    int64_t sum[3] = {0, 0, 0}, n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QRgb p = img.pixel(x, y);
            sum[0] += qRed(p), sum[1] += qGreen(p), sum[2] += qBlue(p), ++n;
        }
    if (n == 0) return {-1000, -1000, -1000};
    return {int(sum[0] / n), int(sum[1] / n), int(sum[2] / n)};
}

// The picture is of the demo colour of message `id` (thumbnail or full), within 12 per channel.
inline bool demoColoured(const QImage &image, int64_t id, bool full) {
    const Rgb got = meanColour(image);
    const cloud_stub::DemoRgb want = cloud_stub::demo_picture_colour(id, full);
    return std::abs(got.red - want.red) <= 12 && std::abs(got.green - want.green) <= 12 &&
           std::abs(got.blue - want.blue) <= 12;
}

// Distinct colours in a picture (a screenshot that shows pictures has many).
inline size_t colourCount(const QImage &image) {
    std::set<QRgb> seen;
    const QImage img = image.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < img.height(); y += 2)
        for (int x = 0; x < img.width(); x += 2) seen.insert(img.pixel(x, y));
    return seen.size();
}

struct MessagesFixture : ScreensFixture {
    IPCGridViewCell *cell(const char *nick) const {
        return list() ? list()->getCellByDevID(cloud_stub::demo_sn(nick)) : nullptr;
    }
    // Presses the camera's cell for a second and lets go: its menu shows.
    void hold(const std::string &nick) {
        IPCGridViewCell *c = cell(nick.c_str());
        ASSERT_NE(c, nullptr) << nick;
        QTest::mousePress(c, Qt::LeftButton, {}, c->rect().center());
        advance(1000);
        QTest::mouseRelease(c, Qt::LeftButton, {}, c->rect().center());
        advance(400);
    }
    // Taps the menu item with that title.
    void item(const std::string &key) {
        for (int i = 0; list() && list()->editMenu().button(i); ++i)
            if (list()->editMenu().button(i)->title().toStdString() == text(key.c_str())) {
                tap(list()->editMenu().button(i));
                advance(500);
                return;
            }
        FAIL() << "no menu item " << key;
    }
    DeviceTabBarController *tabs() const { return dynamic_cast<DeviceTabBarController *>(top()); }
    IPCPageViewController *page() const {
        auto *t = tabs();
        return t ? dynamic_cast<IPCPageViewController *>(t->selected()) : nullptr;
    }
    IPCAlarmTableViewController *alarms() const { return page() ? page()->alarmList() : nullptr; }
    IPCRecordViewController *records() const { return page() ? page()->recordGrid() : nullptr; }

    // Signs in (when not yet) and opens the camera's messages tab as a user does; waits for the
    // first page.
    void openMessages(const std::string &nick = "Front door", const char *key = "mcs_messages") {
        if (!app) {
            launch();
            signInDemo();
        }
        hold(nick);
        item(key);
        ASSERT_TRUE(settleUntil([&] {
            return alarms() && alarms()->is_visible() && !alarms()->section_title().isEmpty() &&
                   top()->view()->pos() == QPoint(0, 0);
        })) << nick;
    }
    // The message requests of a camera: (start, counts, filter).
    struct PageAsk {
        std::string start, counts, filter;
    };
    std::vector<PageAsk> asks(const std::string &sn = "demo01") const {
        std::vector<PageAsk> out;
        for (auto &r : stub->requests("ccm_msg_get"))
            if (r.get("sess_sn").value_or("") == sn)
                out.push_back({r.get("start").value_or(""), r.get("counts").value_or(""),
                               r.get("filter").value_or("")});
        return out;
    }
    size_t recordAsks(const std::string &sn = "demo01") const {
        size_t n = 0;
        for (auto &a : asks(sn)) n += a.filter == "record";
        return n;
    }
    // The row's views of slot 0.
    platform::ui::TableCell *row(int r) const { return alarms()->tableView()->cell_at({0, r}); }
    xUIImageView *thumb(int r) const {
        auto *c = row(r);
        return c ? dynamic_cast<xUIImageView *>(platform::ui::view_with_tag(c->content_view(), 8)) : nullptr;
    }
    QLabel *rowLabel(int r, int tag) const {
        auto *c = row(r);
        return c ? dynamic_cast<QLabel *>(platform::ui::view_with_tag(c->content_view(), tag)) : nullptr;
    }
    // The rows on screen.
    std::vector<int> visibleRows() const {
        std::vector<int> out;
        for (int r = 0; r < alarms()->tableView()->row_count(0); ++r)
            if (alarms()->rowOnScreen(platform::ui::IndexPath{0, r})) out.push_back(r);
        return out;
    }
    // Until every visible row with a thumbnail token shows its demo picture.
    bool visibleThumbnailsShown(int64_t ms = 20000) {
        std::string lacking;
        const bool ok = settleUntil(
            [&] {
                lacking.clear();
                for (int r : visibleRows()) {
                    const AlarmInfoPtr &m = alarms()->alarmArr()[size_t(r)];
                    if (!m->img.empty() && thumb(r)->image().isNull()) lacking += " " + m->img;
                }
                return lacking.empty();
            },
            ms);
        if (!ok) ADD_FAILURE() << "no thumbnail:" << lacking;
        return ok;
    }
    // A drag of the message list that ends `past` points beyond the loading limit.
    void dragPastLimit(double past) {
        PullToRefreshTableView *t = alarms()->tableView();
        const double y = t->dragLimit() + past;
        t->begin_drag();
        t->drag_by(QPointF(0, t->content_offset().y() - y));
        flush();
        t->end_drag();
        advance(500);
    }
    // Pushes a message of the camera through the service.
    void push(const std::string &nick, cloud_stub::StoredMessage m) {
        ASSERT_EQ(svc->push_message(cloud_stub::demo_sn(nick), m), 1u);
    }
    std::string home() const { return p->paths().home(); }
};

}  // namespace ipc::testing
