/*
 * Lists a camera's recordings page by page and turns a tapped one into a replay screen. Pages
 * arrive in TAVU_GetRecordListDone(), which appends them to recordArr_ and moves the cursor
 * recordStart_; the grid then reads the array back through numberOfCellsInGridView() and
 * cellAtIndex(). Thumbnails come separately through refreshImage() and are matched by message id.
 * A tap runs from didSelectCell() through TAVU_ReplayDone() to performReplaySegue(). Three flags
 * steer this: onUpdata_ while a page is requested, onBound_ after an empty page, and active_ while
 * the screen is showing.
 */
#include "app/ipc/screens/IPCRecordViewController.h"

#include "app/ipc/screens/AppDelegate.h"
#include "app/ipc/screens/IPCViewController.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("app.ipc.screens.IPCRecordViewController")

namespace ipc {

using namespace platform::ui;

IPCRecordViewController::IPCRecordViewController(Ui &ui, AppDelegate &app)
    : ViewController(ui, "IPCRecordViewController"), app_(app) {}

IPCRecordViewController::~IPCRecordViewController() = default;

// shared_from_this() needs the controller to be owned by a shared_ptr already, so this must not be
// called from the constructor.
std::shared_ptr<IPCRecordViewController> IPCRecordViewController::self() {
    return std::static_pointer_cast<IPCRecordViewController>(shared_from_this());
}

TAVUAgent &IPCRecordViewController::agent() const {
    return *app_.agent();
}

View *IPCRecordViewController::load_view() {
    auto *v = new View(QRect(QPoint(0, 0), ui().screen_size()), nullptr);
    v->set_background(QColor(34, 36, 40));
    grid_ = new Tessaro(ui(), v->rect(), v);
    set_autoresizing(grid_, flexible_width | flexible_height);
    label_ = make_label(v, QRect(10, v->height() / 2 - 20, v->width() - 20, 40), QString(), 15, Qt::white);
    set_autoresizing(label_, flexible_width | flexible_top_margin | flexible_bottom_margin);
    label_->setWordWrap(true);
    label_->hide();
    // The back button of the scene; inside the messages tab the tab's own bar closes the camera.
    btnBack_ = new Button(QRect(0, 0, 100, 30), v);
    btnBack_->hide();
    indicator_ = new ActivityIndicator(ui().loop(), ActivityIndicator::white_large, v);
    set_frame(indicator_, QRect(v->width() / 2 - 20, v->height() / 2 - 20, 40, 40));
    set_autoresizing(indicator_, flexible_left_margin | flexible_right_margin | flexible_top_margin |
                                     flexible_bottom_margin);
    return v;
}

void IPCRecordViewController::view_did_load() {
    btnBack_->set_title(ui().qtext("mcs_back"));
    indicator_->set_hides_when_stopped(true);
    indicator_->start_animating();
    const QImage pattern = ui().image_named("device_flaxlines_bg.jpg");
    // The picture is reduced to a single pixel, and that pixel's colour becomes the plain
    // background. If the image is missing, the grid keeps the background it has.
    if (!pattern.isNull()) grid_->set_background(pattern.scaled(1, 1).pixelColor(0, 0));
    grid_->setCellMargin(kCellMargin);
    // Only a starting value: updateGridCellSize() replaces it on each appearance with the count
    // for the device and its orientation.
    grid_->setLineCounts(2);
    grid_->setAspectRatio(kAspectRatio);
    grid_->setLayoutStyle(0);
    grid_->setDataSource(this);
    grid_->setDelegate(this);
    sn_ = app_.curr_snDev;
    // Marks the first page as under way, so that a pull-up before its answer does not send a
    // second request.
    onUpdata_ = 1;
    requestPage(TAVUAgent::kNewestPage);
    recordArr_.clear();
}

void IPCRecordViewController::view_will_appear(bool) {
    active_ = true;
    url_.clear();
    // The list, the cursor and the end of the list stay: a pull-up goes on where the list ended.
    updateGridCellSize();
}

// active_ is cleared before the cancelling, so an answer that still gets through finds the screen
// inactive and neither changes the list nor opens a replay.
void IPCRecordViewController::view_will_disappear(bool) {
    active_ = false;
    agent().operation().cancel_all();
    indicator_->stop_animating();
}

bool IPCRecordViewController::should_autorotate_to(Orientation o) const {
    return o != Orientation::portrait_upside_down;
}

// The argument is the orientation left behind, so the new one is read from the ui.
void IPCRecordViewController::did_rotate(Orientation) {
    willUpdateGridCellSize(ui().orientation());
}

// Anything but the two landscape values counts as upright: a phone gets 2 and a tablet in
// landscape 3 + 1 = 4.
uint64_t IPCRecordViewController::cellsPerRow(bool tablet, Orientation o) {
    const bool landscape = o == Orientation::landscape_left || o == Orientation::landscape_right;
    return (tablet ? 3 : 2) + (landscape ? 1 : 0);
}

void IPCRecordViewController::updateGridCellSize() {
    willUpdateGridCellSize(ui().orientation());
}

// The reload has to follow the new count, because cellAtIndex() takes its frames from the grid
// when it builds the cells.
void IPCRecordViewController::willUpdateGridCellSize(Orientation coming) {
    MLOG(4, "calc new record list grid cell layout\n");
    grid_->setLineCounts(cellsPerRow(ui().is_tablet(), coming));
    grid_->reloadData();
}

// ---- pages -------------------------------------------------------------------------------------------

void IPCRecordViewController::requestPage(int64_t start) {
    agent().TAVU_GetRecordList(sn_, start, self());
}

// Once an empty page has set onBound_, pull-ups ask nothing more for the life of this controller,
// since nothing resets the flag.
void IPCRecordViewController::downReflesh(Tessaro &, int64_t) {
    if (onBound_) return;
    setupPageControl();
}

void IPCRecordViewController::setupPageControl() {
    if (onUpdata_) return;
    onUpdata_ = 1;
    requestPage(recordStart_);
}

// An answer has three outcomes: a filled page extends the list, an empty one ends it, and a
// failure leaves the list and cursor as they were, so the next pull-up repeats the same request.
// The last two show a text only if nothing is listed yet.
void IPCRecordViewController::TAVU_GetRecordListDone(bool ok, const std::vector<AlarmInfoPtr> &list,
                                                     bool end) {
    if (!active_) {
        // Nothing changes but the request under way, so that a later pull-up asks again.
        onUpdata_ = 0;
        return;
    }
    if (ok && !list.empty()) {
        recordArr_.insert(recordArr_.end(), list.begin(), list.end());
        // The last entry's id becomes the start of the next request: after a page that ends with
        // id 61, the next pull-up asks from 61. New pages must therefore be appended in the order
        // they arrive.
        recordStart_ = recordArr_.back()->msg_id;
        if (end) grid_->setUpdateDone(1);
        reload();
    } else if (ok) {
        onBound_ = 1;
        grid_->setUpdateDone(1);
        nullRecord();
    } else {
        resFail();
    }
    // The grid asks once more at the end of its refresh; the request under way makes that ask nothing.
    grid_->endRefresh();
    onUpdata_ = 0;
}

// Also hides a text left by an earlier failure, as the list is no longer empty.
void IPCRecordViewController::reload() {
    indicator_->stop_animating();
    label_->setVisible(recordArr_.empty());
    grid_->reloadData();
}

void IPCRecordViewController::nullRecord() {
    indicator_->stop_animating();
    label_->setVisible(recordArr_.empty());
    if (recordArr_.empty()) label_->setText(ui().qtext("mcs_record_list_is_empty"));
}

void IPCRecordViewController::resFail() {
    indicator_->stop_animating();
    label_->setVisible(recordArr_.empty());
    if (recordArr_.empty()) label_->setText(ui().qtext("mcs_access_server_failed"));
}

// ---- grid --------------------------------------------------------------------------------------------

int64_t IPCRecordViewController::numberOfCellsInGridView(Tessaro &) {
    return int64_t(recordArr_.size());
}

// Builds a new cell on each call, without a parent, and hands it to the grid. An index outside the
// list yields a blank cell instead of null.
TessaroCell *IPCRecordViewController::cellAtIndex(Tessaro &grid, int64_t index) {
    auto *cell = new TessaroDefaultCell(ui(), grid.cellFrame(index), nullptr);
    if (index < 0 || size_t(index) >= recordArr_.size()) return cell;
    const AlarmInfoPtr &r = recordArr_[size_t(index)];
    cell->textLabel()->setText(
        QStringLiteral("%1     %2")
            .arg(QString::fromStdString(r->ns_length), QString::fromStdString(r->ns_data)));
    // The tag ties the cell to its recording and not to its position, so a thumbnail that arrives
    // late still finds the right cell.
    set_tag(cell, r->msg_id);
    // The picture is there only if refreshImage() has already stored it; otherwise the cell starts
    // without one and is filled later.
    if (r->real_img) cell->backgroundView()->set_image(to_qimage(*r->real_img));
    return cell;
}

// Null means that no current cell carries the id, a normal case for callers to handle. Empty
// places in the grid's cell list are skipped.
TessaroDefaultCell *IPCRecordViewController::getCellByTag(int64_t tag) const {
    for (TessaroCell *c : grid_->cells())
        if (c && platform::ui::tag(c) == tag) return dynamic_cast<TessaroDefaultCell *>(c);
    return nullptr;
}

// Updates the list entry and then the cell, if there is one, without reloading the grid. An answer
// lacking either the id or the picture is ignored.
void IPCRecordViewController::refreshImage(const TAVURecordImage &image) {
    if (!image.msgId || !image.img) return;
    // The entry keeps the picture too, so that a rebuilt cell shows it.
    for (const AlarmInfoPtr &r : recordArr_)
        if (r->msg_id == *image.msgId) r->real_img = image.img;
    if (TessaroDefaultCell *cell = getCellByTag(*image.msgId))
        cell->backgroundView()->set_image(to_qimage(*image.img));
}

// ---- replay ------------------------------------------------------------------------------------------

void IPCRecordViewController::didSelectCell(Tessaro &, TessaroCell &, int64_t index) {
    if (index < 0 || size_t(index) >= recordArr_.size()) return;
    indicator_->start_animating();
    indicator_->raise();
    agent().TAVU_Replay(sn_, recordArr_[size_t(index)]->token, std::string(kProtocol), self());
}

// An answer that comes after the screen has gone is dropped, so no replay opens over whatever is
// shown by then. A failure or an empty address only stops the indicator.
void IPCRecordViewController::TAVU_ReplayDone(bool ok, const Text &url) {
    if (!active_) return;
    if (ok && url && !url->empty()) {
        url_ = *url;
        performReplaySegue();
    }
    indicator_->stop_animating();
}

void IPCRecordViewController::performReplaySegue() {
    // A modal segue of a page inside the camera's tabs is presented by the tabs, which cover the
    // whole screen: the replay screen lies over them and its back button uncovers them.
    Storyboard *sb = storyboard();
    // A controller without a storyboard takes the same way out as an unknown segue: def is null,
    // the error is logged and nothing is presented.
    const Storyboard::SegueDef *def = sb ? sb->segue(class_name(), kSegue) : nullptr;
    if (!def) {
        MLOG_T(1, "err: performReplaySegue() failed: no segue %s. %s:%d\n", kSegue, MLOG_AT);
        return;
    }
    Segue segue;
    segue.identifier = kSegue;
    segue.source = this;
    segue.destination = sb->instantiate(def->destination);
    if (!segue.destination) return;
    // The destination gets its address and the app its replay flag before present(), so both are
    // set when the live screen appears.
    prepare_for_segue(segue, {});
    ViewController *outer = this;
    while (outer->parent()) outer = outer->parent();
    outer->present(segue.destination, true);
}

void IPCRecordViewController::prepare_for_segue(Segue &segue, const std::any &) {
    if (segue.identifier != kSegue) return;
    // Puts back the camera noted when this view loaded, so the replay belongs to the listed
    // recordings even if the app's current camera has changed since.
    app_.curr_snDev = sn_;
    app_.is_replay = 1;
    MLOG(4, "switing to ipc view pass param...\n");
    if (auto *live = dynamic_cast<IPCViewController *>(segue.destination.get())) {
        live->url = url_;
        live->standSpeedBytes = kStandSpeedBytes;
    }
}

}  // namespace ipc
