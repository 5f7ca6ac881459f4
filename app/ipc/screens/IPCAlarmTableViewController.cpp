/*
 * Lists the alarm messages of one camera, newest first, with thumbnails, live additions and a
 * full-size picture viewer. Loading the view asks the agent for the newest page. A good reply adds
 * its messages to alarmArr_, registers for pushes and reloads the table, whose cells take
 * thumbnails from the loader's cache or queue them. Pulling past the end asks for the page after
 * the last listed id, and a push either goes on top or updates its row. Replies that come while
 * active_ is false are dropped, and the loader's callbacks hold the screen weakly, so they may
 * arrive after it is gone.
 */
#include "app/ipc/screens/IPCAlarmTableViewController.h"

#include <strings.h>

#include <QBuffer>
#include <QDateTime>
#include <algorithm>

#include "app/ipc/screens/AppDelegate.h"
#include "app/ipc/screens/IPCListViewController.h"
#include "app/ipc/screens/xUIImageView.h"
#include "app/ipc/widgets/xToastView.h"
#include "platform/paths.h"
#include "platform/ui/animation.h"

namespace ipc {

using namespace platform::ui;

namespace {

constexpr const char *kBackground = "device_flaxlines_bg.jpg";

// The pattern picture as a background colour, or a dark grey while the bundle lacks it.
QColor patternColour(Ui &ui) {
    const QImage img = ui.image_named(kBackground);
    if (img.isNull()) return QColor(34, 36, 40);
    // Scaling the picture smoothly to one pixel blends it into a single colour, so views get a
    // plain fill close to the pattern's overall tone instead of a tiled picture.
    return img.scaled(1, 1, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).pixelColor(0, 0);
}

// The family "System" keeps the font that system_font returns; another name replaces just the
// family and leaves the size. The label paints no background of its own, so the colour of the row
// shows through.
QLabel *slotLabel(QWidget *parent, const QRect &frame, const QString &family, double points, QColor colour) {
    auto *l = new QLabel(parent);
    l->setGeometry(frame);
    QFont f = system_font(points);
    if (family != "System") f.setFamily(family);
    l->setFont(f);
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, colour);
    l->setPalette(pal);
    l->setAutoFillBackground(false);
    l->setAttribute(Qt::WA_TranslucentBackground);
    l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return l;
}

void setLabelColour(QLabel *l, QColor c) {
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, c);
    l->setPalette(pal);
}

}  // namespace

IPCAlarmTableViewController::IPCAlarmTableViewController(Ui &ui, AppDelegate &app)
    : ViewController(ui, "IPCAlarmTableViewController"), app_(app) {}

IPCAlarmTableViewController::~IPCAlarmTableViewController() {
    // The workers end before the views they may still be handing pictures to.
    loader_.reset();
}

// shared_from_this needs a shared_ptr that already owns the screen, so this must not be called
// from the constructor or the destructor.
std::shared_ptr<IPCAlarmTableViewController> IPCAlarmTableViewController::self() {
    return std::static_pointer_cast<IPCAlarmTableViewController>(shared_from_this());
}

TAVUAgent &IPCAlarmTableViewController::agent() const {
    return *app_.agent();
}

// The setting is read again for each registration and may change in between, which is why the key
// really used is kept in registeredKey_ for the unregistration.
std::string IPCAlarmTableViewController::mmqKey() const {
    return ui().platform().defaults().get_bool("srvSpv") ? "ccm_msg" : "ccm_message";
}

// Row count, message index and slot position all derive from this number, so a change here has to
// be carried through number_of_rows and cell_for_row.
int IPCAlarmTableViewController::slotsPerRow() const {
    return ui().is_tablet() ? 2 : 1;
}

// ---- life ------------------------------------------------------------------------------------------

View *IPCAlarmTableViewController::load_view() {
    // Inside a container the view takes the container's size; alone it fills the screen.
    QSize s = ui().screen_size();
    if (containView) s = containView->size();
    auto *v = new View(QRect(QPoint(0, 0), s), nullptr);
    v->set_background(patternColour(ui()));
    return v;
}

void IPCAlarmTableViewController::view_did_load() {
    // Set before the first showing, so that view_will_appear returns at once then and the newest
    // page is not requested twice.
    active_ = true;
    unread_num_ = 0;
    maxId_ = 0;
    View *v = view();
    // Alone (presented by the live screen) the screen has a bar of its own with the back button.
    int top = 0;
    if (!containView) {
        auto *bar = new View(QRect(0, 0, v->width(), kBarHeight), v);
        bar->set_background(QColor(20, 20, 20));
        set_autoresizing(bar, flexible_width);
        backBtn_ = new Button(QRect(0, 0, 100, kBarHeight), bar);
        backBtn_->set_title(ui().qtext("mcs_back"));
        backBtn_->set_title_color(Qt::white);
        backBtn_->set_image(ui().image_named("left-arrow.png"));
        backBtn_->set_action([this] { dismiss(true); });
        top = kBarHeight;
    }
    // The table starts below the screen's own bar, or at 0 inside a container, and its height
    // shrinks by the same amount.
    table_ = new PullToRefreshTableView(ui(), QRect(0, top, v->width(), v->height() - top), v);
    set_autoresizing(table_, flexible_width | flexible_height);
    table_->set_data_source(this);
    table_->set_delegate(this);
    table_->set_background(patternColour(ui()));
    table_->set_always_bounce_vertical(true);
    indicator_ = new ActivityIndicator(ui().loop(), ActivityIndicator::white_large, v);
    set_frame(indicator_, v->rect());
    indicator_->set_hides_when_stopped(true);
    indicator_->start_animating();
    indicator_->raise();

    // Read at load and not again when the screen reappears, so the list stays with the camera it
    // was opened for.
    sn_ = app_.curr_snDev;
    // Held weakly: once the device list is gone, showCountOnList simply does nothing.
    listViewController_ = app_.listViewController;
    alarmArr_.clear();
    requestPage(TAVUAgent::kNewestPage);
    if (!loader_)
        loader_ = std::make_unique<MessagePictureLoader>(ui().platform().threads(), ui().loop(),
                                                         MessagePictureCache(ui().platform().paths().home()),
                                                         servicePictureFetch(app_.utils()));
}

void IPCAlarmTableViewController::view_will_appear(bool) {
    if (active_) return;
    // Shown again: live once more, with the newest page in place of the list.
    active_ = true;
    // The old rows stay on view until the newest page has arrived; TAVU_GetInfoListDone clears
    // them then, so the user does not face an empty table while waiting.
    replace_ = true;
    indicator_->start_animating();
    indicator_->raise();
    requestPage(TAVUAgent::kNewestPage);
}

// Leaving marks the camera's messages as read. With a newest id of 120 and a read id of 115, the
// read id becomes 120 and the device list is saved; when both are equal already, the file is not
// written.
void IPCAlarmTableViewController::view_will_disappear(bool) {
    MDevicePtr dev = sn_.empty() ? nullptr : agent().devList().getDevice(sn_);
    if (dev && dev->readedMsgID() != dev->maxMsgID()) {
        dev->setReadedMsgID(dev->maxMsgID());
        agent().devList().saveLocalDeviceInfo(agent().devListFilePath());
    }
    // With the viewer open the messages were not seen in the list: the badge stays.
    if (table_ && !table_->isHidden()) showCountOnList(0);
    // From here on, late page replies and pushes are ignored, and view_will_appear knows that it
    // has to load afresh.
    active_ = false;
    if (loader_) loader_->cancelAll();
    if (registered_) {
        // Uses the key of the registration, not a fresh mmqKey(), which could differ if the
        // setting was changed while the screen was open.
        agent().TAVU_UnregMMQ(registeredKey_, std::nullopt, std::nullopt, self());
        registered_ = false;
    }
}

bool IPCAlarmTableViewController::should_autorotate_to(Orientation o) const {
    return o != Orientation::portrait_upside_down;
}

void IPCAlarmTableViewController::did_rotate(Orientation) {
    if (photoView_) photoView_->reSetPhotoFrameWhenRotate();
    // The second slot of a tablet row starts at another x in landscape, and cell_for_row computes
    // that position, so the cells must be built again.
    if (ui().is_tablet() && table_) table_->reload_data();
}

// ---- pages and pushes --------------------------------------------------------------------------------

void IPCAlarmTableViewController::requestPage(int64_t start) {
    // A page reply does not say which start it answers; this flag is how TAVU_GetInfoListDone
    // tells the newest page from a following one.
    firstPagePending_ = start == TAVUAgent::kNewestPage;
    agent().TAVU_GetInfoList(sn_, start, self());
}

void IPCAlarmTableViewController::loadNextPage() {
    // msg_id_ is the id of the last row, the oldest message listed, and is refreshed after each
    // page.
    requestPage(msg_id_);
}

void IPCAlarmTableViewController::showCountOnList(int64_t count) {
    auto list = listViewController_.lock();
    if (!list) return;
    if (IPCGridViewCell *cell = list->getCellByDevID(sn_)) cell->setAlarmCounts(int32_t(count));
}

void IPCAlarmTableViewController::TAVU_GetInfoListDone(bool ok, const std::vector<AlarmInfoPtr> &list,
                                                       bool end) {
    if (!active_) return;
    const bool first = firstPagePending_;
    // Cleared before the result is looked at, so that a failed first page does not leave the mark
    // behind for a later reply.
    firstPagePending_ = false;
    if (!ok) {
        updateTableView(true);
        resFail();
        return;
    }
    updateTableView(end);
    MDevicePtr dev = agent().devList().getDevice(sn_);
    // The difference of the two ids gives the number of unread rows: newest 120 and read 115 give
    // 5, so the header says 5 and positions 0 to 4 are drawn in white. A camera no longer in the
    // device list counts as 0.
    unread_num_ = dev ? int32_t(dev->maxMsgID() - dev->readedMsgID()) : 0;
    if (dev) showCountOnList(dev->getUnreadMsgIDCounts());
    if (first && replace_) {
        alarmArr_.clear();
        replace_ = false;
    }
    // Later pages hold older messages and go to the end. The list has to stay sorted by falling
    // id, because TAVU_MMQInfo stops its search at the first smaller one.
    alarmArr_.insert(alarmArr_.end(), list.begin(), list.end());
    msg_id_ = alarmArr_.empty() ? 0 : alarmArr_.back()->msg_id;
    // A push that repeats a listed message is no new message.
    if (first)
        for (const AlarmInfoPtr &m : list) maxId_ = std::max(maxId_, m->msg_id);
    const std::string key = mmqKey();
    // Pushes are asked for after a page was received, not at load. When that is the first page,
    // maxId_ already covers it, so a push for a listed message is recognised as a repeat.
    agent().TAVU_RegMMQ(key, std::nullopt, std::nullopt, self());
    registered_ = true;
    registeredKey_ = key;
    // The table asks for the header while reloading, so the text must be ready before reload_data.
    rebuildHeader();
    table_->reload_data();
}

// Takes pushes for this camera, comparing its id without regard to case, and ignores those with
// message id 0. With maxId_ at 120, a push with id 121 becomes the new top row and raises the
// unread number, while one with id 118 refreshes the row already listed.
void IPCAlarmTableViewController::TAVU_MMQInfo(const AlarmInfoPtr &m) {
    if (!active_ || !m || strcasecmp(m->sn.c_str(), sn_.c_str()) != 0 || m->msg_id == 0) return;
    // Must come before the download and the reload below: the rebuilt cells queue their missing
    // thumbnails again, and a later cancel would drop those new requests.
    loader_->cancelAll();
    if (m->msg_id > maxId_) {
        ++unread_num_;
        MDevicePtr dev = agent().devList().getDevice(sn_);
        // Raised, never lowered. view_will_disappear copies this id into the read id, so a message
        // that arrived while the list was open counts as read afterwards.
        if (dev && dev->maxMsgID() < m->msg_id) dev->setMaxMsgID(m->msg_id);
        maxId_ = m->msg_id;
        alarmArr_.insert(alarmArr_.begin(), m);
    } else {
        for (const AlarmInfoPtr &e : alarmArr_) {
            // Ids fall from top to bottom, so a smaller id means that the message is not listed.
            // In 120, 119, 117 the search for 118 stops at 117 and changes nothing.
            if (e->msg_id < m->msg_id) break;
            if (e->msg_id != m->msg_id) continue;
            // The listed object is updated in place, so its row keeps its position. A recording
            // first announced with length 0, shown as not ready, gets its duration this way.
            e->img = m->img;
            e->bigimg = m->bigimg;
            e->length = m->length;
            e->token = m->token;
            e->ns_data = m->ns_data;
            e->ns_length = m->ns_length;
            break;
        }
        // Tag 0 and no path mean that no cell is waiting: the callback returns without drawing.
        if (!m->img.empty()) downloadImg(m, nullptr, 0, std::nullopt);
    }
    rebuildHeader();
    table_->reload_data();
}

void IPCAlarmTableViewController::updateTableView(bool end) {
    indicator_->stop_animating();
    table_->reloadData(end);
}

void IPCAlarmTableViewController::resFail() {
    if (!active_) return;
    xToastView::failToast(ui(), ui().qtext("mcs_access_server_failed"))->showIn(view());
}

// The text stays empty until the first good page, and view_for_header shows no header for as long.
void IPCAlarmTableViewController::rebuildHeader() {
    section_title_ = QStringLiteral("%1           %2 %3")
                         .arg(ui().qtext("mcs_message_list"), ui().qtext("mcs_new_about"))
                         .arg(unread_num_);
}

// ---- table -------------------------------------------------------------------------------------------

int IPCAlarmTableViewController::number_of_rows(TableView &, int) {
    const int64_t n = int64_t(alarmArr_.size());
    // Rounded up so that an odd last message still gets a row: 5 messages in two slots need (5 +
    // 1) / 2 = 3 rows, the third with its right slot empty.
    return int(slotsPerRow() == 1 ? n : (n + 1) / 2);
}

QWidget *IPCAlarmTableViewController::view_for_header(TableView &, int) {
    if (section_title_.isEmpty()) return nullptr;
    auto *h = new View(QRect(0, 0, table_->width(), kHeaderHeight), nullptr);
    h->set_background(QColor(0, 0, 0, 120));
    header_ = make_label(h, QRect(10, 0, table_->width() - 20, kHeaderHeight), section_title_, 15, Qt::white,
                         Qt::AlignLeft | Qt::AlignVCenter);
    return h;
}

// Builds a fresh cell on each call. A slot's views are found by slot number plus a base tag, and
// fillSlot, showCachedThumbnails and the thumbnail callback rely on the same sums.
TableCell *IPCAlarmTableViewController::cell_for_row(TableView &, IndexPath path) {
    auto *cell = new TableCell();
    cell->set_reuse_identifier("Cell");
    cell->set_selection_style(TableCell::Selection::none);
    cell->set_background(patternColour(ui()));
    cell->resize(table_->width(), kRowHeight);
    // The line under the row runs beside the thumbnails, never across them: rows of two slots
    // (a thumbnail in the middle of the row) go without.
    cell->set_separator_inset(slotsPerRow() == 1 ? 90 : table_->width());
    const bool landscape = ui().orientation() == Orientation::landscape_left ||
                           ui().orientation() == Orientation::landscape_right;
    for (int i = 0; i < slotsPerRow(); ++i) {
        // Two slots are filled from left to right: row 2, slot 1 shows message 2 * 2 + 1 = 5. The
        // 64-bit index may lie one past the end in the last row, which yields a null message.
        const int64_t index = slotsPerRow() == 1 ? path.row : 2 * int64_t(path.row) + i;
        const AlarmInfoPtr m = index < int64_t(alarmArr_.size()) ? alarmArr_[size_t(index)] : nullptr;
        // Slot 0 starts at 0 in either orientation; slot 1 starts at 420, or at 550 in landscape.
        const int x0 = i * (landscape ? 550 : 420);
        // A slot without message gets no views in a new cell.
        if (!m && !view_with_tag(cell->content_view(), i + kThumbTag)) continue;
        auto *thumb = dynamic_cast<xUIImageView *>(view_with_tag(cell->content_view(), i + kThumbTag));
        if (!thumb) {
            thumb = new xUIImageView(QRect(x0, 1, 80, 45), cell->content_view());
            set_tag(thumb, i + kThumbTag);
            auto *title =
                slotLabel(cell->content_view(), QRect(x0 + 90, 0, 220, 24), "System", 15, Qt::white);
            set_tag(title, i + kTitleTag);
            auto *date =
                slotLabel(cell->content_view(), QRect(x0 + 180, 28, 150, 21), "HelveticaNeue", 13, Qt::gray);
            set_tag(date, i + kDateTag);
            auto *number =
                slotLabel(cell->content_view(), QRect(x0 + 90, 28, 40, 21), "HelveticaNeue", 13, Qt::gray);
            set_tag(number, i + kNumberTag);
        }
        fillSlot(cell, i, m, index, path);
    }
    return cell;
}

void IPCAlarmTableViewController::fillSlot(TableCell *cell, int slot, const AlarmInfoPtr &m, int64_t position,
                                           IndexPath path) {
    QWidget *content = cell->content_view();
    auto *thumb = dynamic_cast<xUIImageView *>(view_with_tag(content, slot + kThumbTag));
    auto *title = dynamic_cast<QLabel *>(view_with_tag(content, slot + kTitleTag));
    auto *date = dynamic_cast<QLabel *>(view_with_tag(content, slot + kDateTag));
    auto *number = dynamic_cast<QLabel *>(view_with_tag(content, slot + kNumberTag));
    if (!thumb || !title || !date || !number) return;
    if (!m) {
        thumb->set_image(QImage());
        thumb->clearDetail();
        title->clear();
        date->clear();
        number->clear();
        return;
    }
    // Picture and detail are cleared first, so a message without a thumbnail cannot keep what the
    // view held before.
    thumb->set_image(QImage());
    thumb->clearDetail();
    if (!m->img.empty()) {
        // A cached thumbnail is drawn at once and only a miss is queued. The path goes along
        // because this cell may have been replaced by the time the picture arrives.
        platform::ImagePtr cached = loader_->cache().load(sn_, m->img);
        if (cached) thumb->set_image(to_qimage(*cached));
        thumb->setDetailShow(m, self());
        if (!cached) downloadImg(m, cell, slot + kThumbTag, path);
    }
    TAVUUtils &u = app_.utils()->utils();
    const QString typeText = ui().qtext(u.TAVU_GetMsgText("msg.", m->type));
    // Recordings show their duration, and length 0 stands for one that is not ready yet. Other
    // messages show the text of their type followed by the text of their code.
    if (m->type == "record") {
        if (m->length != 0)
            title->setText(
                QStringLiteral("%1 %2[%3]")
                    .arg(typeText, ui().qtext("mcs_duration"), QString::fromStdString(m->ns_length)));
        else
            title->setText(QStringLiteral("%1 %2").arg(typeText, ui().qtext("mcs_not_ready")));
    } else {
        title->setText(QStringLiteral("%1 %2").arg(typeText, ui().qtext(u.TAVU_GetMsgText("msg.", m->code))));
    }
    // The unread messages are the first unread_num_ positions. A new push adds one row on top and
    // one to the number, so the same older messages stay white.
    setLabelColour(title, position < unread_num_ ? Qt::white : Qt::gray);
    date->setText(QString::fromStdString(m->ns_data));
    number->setText(QStringLiteral("%1.").arg(m->msg_id));
}

void IPCAlarmTableViewController::scroll_view_did_scroll(ScrollView &) {
    table_->tableViewDidDragging();
    showCachedThumbnails();
}

void IPCAlarmTableViewController::showCachedThumbnails() {
    // The table keeps a cell for every row: a row that scrolls into view shows what the cache
    // got meanwhile, as a cell made for it then would.
    for (int r = 0; r < table_->row_count(0); ++r) {
        // Limits the cache lookups to rows in view, since this runs on every scroll movement.
        if (!rowOnScreen(IndexPath{0, r})) continue;
        TableCell *cell = table_->cell_at({0, r});
        for (int i = 0; cell && i < slotsPerRow(); ++i) {
            auto *thumb = dynamic_cast<xUIImageView *>(view_with_tag(cell->content_view(), i + kThumbTag));
            // Skips slots without a message and those that already have their picture, so a
            // thumbnail is not loaded from the cache twice.
            if (!thumb || !thumb->selfinfo() || !thumb->image().isNull()) continue;
            if (platform::ImagePtr cached = loader_->cache().load(sn_, thumb->selfinfo()->img))
                thumb->set_image(to_qimage(*cached));
        }
    }
}

void IPCAlarmTableViewController::scroll_view_did_end_dragging(ScrollView &, bool) {
    if (table_->tableViewDidEndDragging() == 2) loadNextPage();
}

// ---- pictures ----------------------------------------------------------------------------------------

void IPCAlarmTableViewController::downloadImg(const AlarmInfoPtr &m, QWidget *container, int64_t tag,
                                              std::optional<IndexPath> path) {
    if (!m || m->img.empty() || !loader_) return;
    std::weak_ptr<IPCAlarmTableViewController> weak = self();
    // Becomes null when a reload deletes the cell, which sends the callback to look the row up
    // again instead of using a dead pointer.
    QPointer<QWidget> box(container);
    const std::string token = m->img;
    loader_->queueThumbnail(sn_, token, [weak, box, tag, path, token](const platform::ImagePtr &img) {
        auto me = weak.lock();
        // cellIsVisiable returns false for a missing path, so the path can be dereferenced below.
        if (!me || tag == 0 || !me->cellIsVisiable(path)) return;
        // The row's cell now: the table builds its cells again on every reload.
        QWidget *target = box;
        if (!target) target = me->tableView()->cell_at(*path);
        auto *thumb = target ? dynamic_cast<xUIImageView *>(view_with_tag(target, tag)) : nullptr;
        // A push may have moved the rows since the request. If row 3 asked for a picture and a new
        // message came in on top, row 3 now shows another message; its token differs and the
        // picture is not drawn there.
        if (thumb && thumb->selfinfo() && thumb->selfinfo()->img == token) me->refreshImage(target, img, tag);
    });
}

void IPCAlarmTableViewController::refreshImage(QWidget *container, const platform::ImagePtr &img,
                                               int64_t tag) {
    if (!container || !img) return;
    if (auto *v = dynamic_cast<ImageView *>(view_with_tag(container, tag))) v->set_image(to_qimage(*img));
}

bool IPCAlarmTableViewController::cellIsVisiable(std::optional<IndexPath> path) const {
    // The table keeps a cell for every row (no cells are reused), so every listed row can show
    // its picture; one scrolled off the screen shows it when it comes back.
    if (!path || !table_) return false;
    const TableCell *cell = table_->cell_at(*path);
    return cell && !cell->isHidden();
}

bool IPCAlarmTableViewController::rowOnScreen(IndexPath path) const {
    const TableCell *cell = table_ ? table_->cell_at(path) : nullptr;
    if (!cell || cell->isHidden()) return false;
    // The scroll offset is the top left corner of the visible part in the table's content. At
    // offset 100 and height 400 it covers y 100 to 499, and a row that reaches into it by one
    // pixel counts as on screen.
    const QRect shown(table_->content_offset().toPoint(), table_->size());
    return cell->geometry().intersects(shown);
}

bool IPCAlarmTableViewController::createDirectoryAtPath(const std::string &path) {
    return platform::make_dirs(path);
}

// Looks under the message's own camera id, as downloadBigImg does, so that both use the same key.
platform::ImagePtr IPCAlarmTableViewController::findLocalBigImg(const AlarmInfoPtr &m) const {
    return m && !m->bigimg.empty() && loader_ ? loader_->cache().load(m->sn, m->bigimg) : nullptr;
}

void IPCAlarmTableViewController::imageTap(const AlarmInfoPtr &m, xUIImageView *selfView) {
    if (!m || (m->img.empty() && m->bigimg.empty())) return;
    // One viewer at a time: further taps are ignored until closePhotoView clears the pointer.
    if (photoView_) return;
    View *v = view();
    QPointer<xPhotoView> pv = new xPhotoView(ui(), v->rect(), nullptr);
    set_autoresizing(pv, flexible_width | flexible_height);
    pv->haveStatusBar = true;
    platform::ImagePtr big = findLocalBigImg(m);
    if (big) {
        pv->scrollView()->photo()->set_image(to_qimage(*big));
    } else {
        // Until the full picture arrives, the viewer shows the thumbnail with a running indicator.
        if (selfView) pv->scrollView()->photo()->set_image(selfView->image());
        pv->startIndicatorView();
    }
    // Set before the download starts, because refreshBigImg and the final callback reach the
    // viewer through this member.
    photoView_ = pv;
    if (!big) downloadBigImg(m);
    pv->setXdelegate(this);
    // The hidden table is also the sign by which view_will_disappear knows that the viewer is
    // open.
    table_->hide();
    transition(v, 800, [v, pv] {
        // The viewer has no parent until this step and may be deleted before it runs, hence the
        // guarded pointer.
        if (!pv) return;
        pv->setParent(v);
        pv->setGeometry(v->rect());
        pv->show();
        pv->raise();
    });
    // The container moves up into the space of the hidden bar; closePhotoView moves it back down
    // by kBarHeight.
    if (containView) containView->move(0, 0);
    setBarsHidden(true);
}

// The first callback reports whether the screen still exists and is shown, the second draws the
// picture. The last one stops the indicator whatever its result, so after a failure the thumbnail
// simply stays.
void IPCAlarmTableViewController::downloadBigImg(const AlarmInfoPtr &m) {
    std::weak_ptr<IPCAlarmTableViewController> weak = self();
    loader_->fetchFull(
        m->sn, m->bigimg,
        [weak] {
            auto me = weak.lock();
            return me && me->active_;
        },
        [weak](const platform::ImagePtr &img) {
            if (auto me = weak.lock()) me->refreshBigImg(img);
        },
        [weak](bool) {
            auto me = weak.lock();
            if (me && me->active_ && me->photoView_) me->photoView_->stopIndicatorView();
        });
}

void IPCAlarmTableViewController::refreshBigImg(const platform::ImagePtr &img) {
    // A picture that arrives after the viewer was closed finds no photoView_ and is dropped.
    if (photoView_ && img) photoView_->scrollView()->photo()->set_image(to_qimage(*img));
}

void IPCAlarmTableViewController::setBarsHidden(bool hidden) {
    // Either bar may be absent, for example when the screen was presented alone.
    if (navigationBar) navigationBar->setVisible(!hidden);
    if (TabBarController *tabs = tab_bar_controller()) tabs->set_tab_bar_hidden(hidden);
}

// ---- viewer ------------------------------------------------------------------------------------------

void IPCAlarmTableViewController::closePhotoView() {
    QPointer<xPhotoView> pv = photoView_;
    // Cleared before the animation, so that a late picture is not drawn into the closing viewer
    // and a new tap can open another. The local pointer keeps hold of the old one for its removal.
    photoView_ = nullptr;
    sheet_.reset();
    table_->show();
    transition(view(), 800, [pv] {
        if (!pv) return;
        pv->hide();
        // Deferred to the event loop, so a handler of the viewer that is still running can finish
        // first.
        pv->deleteLater();
    });
    if (containView) containView->move(0, kBarHeight);
    setBarsHidden(false);
}

void IPCAlarmTableViewController::sharePhotoView() {
    // Without a camera id or a picture on view there is nothing to save or mail, and no sheet
    // appears.
    if (sn_.empty() || !photoView_ || photoView_->scrollView()->photo()->image().isNull()) return;
    // The share sheet of this platform only copies: the sheet of actions saves and mails.
    sheet_ = ActionSheet::create(ui(), QString(), ui().qtext("mcs_exit"), QString(),
                                 {ui().qtext("mcs_save"), QStringLiteral("E-mail")});
    std::weak_ptr<IPCAlarmTableViewController> weak = self();
    sheet_->on_pick = [weak](int i) {
        if (auto me = weak.lock()) me->actionSheetClicked(i);
    };
    sheet_->show_in(photoView_);
}

// The index follows the order of the titles given in sharePhotoView: 0 saves to the album, 1
// mails. Other values do nothing.
void IPCAlarmTableViewController::actionSheetClicked(int index) {
    if (!photoView_) return;
    const QImage picture = photoView_->scrollView()->photo()->image();
    std::weak_ptr<IPCAlarmTableViewController> weak = self();
    if (index == 0) {
        ui().services().album->save(picture, [weak](int error) {
            if (auto me = weak.lock()) me->savePhotoDone(error);
        });
    } else if (index == 1) {
        MailComposer &mail = *ui().services().mail;
        if (!mail.can_send()) return;
        MailDraft d;
        d.subject = "Snapshot";
        QByteArray jpeg;
        QBuffer buf(&jpeg);
        buf.open(QIODevice::WriteOnly);
        // Qt takes 0 as the lowest JPEG quality, which gives the smallest attachment at the cost
        // of detail. The buffer writes straight into jpeg, which is read right after.
        picture.save(&buf, "JPEG", 0);
        d.attachments.push_back({"photo.jpg", "jpg", jpeg.toStdString()});
        d.body = "<html><body>" + sn_ + "</body></html>";
        mail.compose(d, [weak](MailResult r) {
            if (auto me = weak.lock()) me->mailComposeFinished(r);
        });
    }
}

void IPCAlarmTableViewController::mailComposeFinished(MailResult result) {
    // Just a failure is reported; other results end without a notice.
    if (result == MailResult::failed) xToastView::failToast(ui(), ui().qtext("mcs_fail"))->showIn(view());
}

// 0 means saved and gives a short toast. Denied access and a busy album have texts of their own,
// and other codes are shown as a number in an alert that the user has to confirm.
void IPCAlarmTableViewController::savePhotoDone(int error) {
    if (error == 0) {
        xToastView::successToast(ui(), ui().qtext("mcs_saved_successfully"))->showIn(view());
        return;
    }
    if (error == kAlbumAccessDenied)
        pictureFailedAlertView(ui().qtext("mcs_please_allow_access_album"),
                               ui().qtext("mcs_ios_privacy_setting_for_photo_prompt"));
    else if (error == kAlbumBusy)
        pictureFailedAlertView(ui().qtext("mcs_save_failed"), ui().qtext("mcs_busy_when_write"));
    else
        pictureFailedAlertView(
            ui().qtext("mcs_save_failed"),
            QStringLiteral("%1\nError code:%2").arg(ui().qtext("mcs_unknown_error")).arg(error));
}

void IPCAlarmTableViewController::pictureFailedAlertView(const QString &title, const QString &msg) {
    albumAlert_ = AlertView::create(ui(), title, msg, nullptr, ui().qtext("mcs_i_know"));
    albumAlert_->set_tag(kAlbumAlertTag);
    albumAlert_->show();
}

}  // namespace ipc
