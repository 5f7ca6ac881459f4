// IPCAlarmTableViewController: the alarm and event messages of one camera, newest first, in a
// pull-to-refresh table: 40 on the first page, 20 more on each pull-up past the end. Pushed
// messages of the camera go to the front while the screen is shown. Each row shows a thumbnail
// from the picture cache (downloaded two at a time when missing), the title, the date and the
// number; a tap on a thumbnail opens the full picture in the photo viewer, from which it can be
// saved to the album or mailed. Leaving marks the camera's messages read.
//
// It is the first page of the messages tab (IPCPageViewController, which hands it its navigation
// bar and content view) or, presented by the live screen, a screen of its own with a back button.
// Shown again after it was hidden, it becomes active, registers for pushes again and reloads its
// first page, which then replaces the list.
//
// Threads: the main thread, but for the picture workers (MessagePictureLoader), which hand their
// pictures to the main thread.
#pragma once
#include <QLabel>
#include <QPointer>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ipc/MessagePictures.h"
#include "app/ipc/TAVUAgent.h"
#include "app/ipc/widgets/PullToRefreshTableView.h"
#include "app/ipc/widgets/xPhotoView.h"
#include "platform/ui/controllers.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/services.h"

namespace ipc {

class AppDelegate;
class IPCListViewController;
class xUIImageView;

class IPCAlarmTableViewController : public platform::ui::ViewController,
                                    public TAVUAgentDelegate,
                                    public platform::ui::TableDataSource,
                                    public platform::ui::ScrollViewDelegate,
                                    public xPhotoViewDelegate {
  public:
    static constexpr int kRowHeight = 48;
    static constexpr int kHeaderHeight = 30;
    static constexpr int kBarHeight = 44;
    static constexpr int64_t kAlbumAlertTag = 999;
    // Tags of a slot's views: slot index plus these.
    static constexpr int kThumbTag = 8, kTitleTag = 6, kDateTag = 4, kNumberTag = 2;

    IPCAlarmTableViewController(platform::ui::Ui &ui, AppDelegate &app);
    ~IPCAlarmTableViewController() override;

    // Given by the page container before the view loads; none when the screen stands alone.
    QPointer<platform::ui::NavigationBar> navigationBar;
    QPointer<QWidget> containView;

    // ---- life
    void view_did_load() override;
    void view_will_appear(bool animated) override;
    void view_will_disappear(bool animated) override;
    bool should_autorotate_to(platform::ui::Orientation o) const override;
    void did_rotate(platform::ui::Orientation from) override;

    // ---- agent callbacks
    bool respondsTo(TAVUCallback c) const override {
        return c == TAVUCallback::MMQInfo || c == TAVUCallback::GetInfoListDone;
    }
    void TAVU_GetInfoListDone(bool ok, const std::vector<AlarmInfoPtr> &list, bool end) override;
    void TAVU_MMQInfo(const AlarmInfoPtr &info) override;

    void updateTableView(bool end);
    void resFail();
    // The next page (start: the last listed id).
    void loadNextPage();

    // ---- pictures
    // Queues the thumbnail of the message; `container` and `tag` name the view that shows it
    // (tag 0: only the cache is filled), `path` its row.
    void downloadImg(const AlarmInfoPtr &m, QWidget *container, int64_t tag,
                     std::optional<platform::ui::IndexPath> path);
    void refreshImage(QWidget *container, const platform::ImagePtr &img, int64_t tag);
    // The table has a cell for that row (it keeps one for every row); false for no index path.
    bool cellIsVisiable(std::optional<platform::ui::IndexPath> path) const;
    // The row's cell lies (partly) on the screen.
    bool rowOnScreen(platform::ui::IndexPath path) const;
    bool createDirectoryAtPath(const std::string &path);
    void imageTap(const AlarmInfoPtr &m, xUIImageView *selfView);
    platform::ImagePtr findLocalBigImg(const AlarmInfoPtr &m) const;
    void downloadBigImg(const AlarmInfoPtr &m);
    void refreshBigImg(const platform::ImagePtr &img);

    // ---- viewer
    void closePhotoView() override;
    void sharePhotoView() override;
    // The share sheet's buttons: 0 save, 1 e-mail.
    void actionSheetClicked(int index);
    void mailComposeFinished(platform::ui::MailResult result);
    void savePhotoDone(int error);
    void pictureFailedAlertView(const QString &title, const QString &msg);

    // ---- table
    int number_of_rows(platform::ui::TableView &, int) override;
    platform::ui::TableCell *cell_for_row(platform::ui::TableView &, platform::ui::IndexPath path) override;
    QWidget *view_for_header(platform::ui::TableView &, int) override;
    int height_for_row(platform::ui::TableView &, platform::ui::IndexPath) override { return kRowHeight; }
    void scroll_view_did_scroll(platform::ui::ScrollView &) override;
    void scroll_view_did_end_dragging(platform::ui::ScrollView &, bool decelerate) override;

    // ---- state (for tests)
    const std::string &sn() const { return sn_; }
    const std::vector<AlarmInfoPtr> &alarmArr() const { return alarmArr_; }
    int64_t msg_id() const { return msg_id_; }
    int64_t maxId() const { return maxId_; }
    int32_t unread_num() const { return unread_num_; }
    const QString &section_title() const { return section_title_; }
    bool active() const { return active_; }
    // Slots per row: 1 on a phone, 2 on a tablet.
    int slotsPerRow() const;
    PullToRefreshTableView *tableView() const { return table_; }
    platform::ui::ActivityIndicator *indicatorView() const { return indicator_; }
    platform::ui::Button *backBtn() const { return backBtn_; }
    xPhotoView *photoView() const { return photoView_; }
    MessagePictureLoader *operation() const { return loader_.get(); }
    const std::shared_ptr<platform::ui::ActionSheet> &shareSheet() const { return sheet_; }
    const std::shared_ptr<platform::ui::AlertView> &albumAlert() const { return albumAlert_; }
    // The header's label (none before the first page).
    QLabel *headerLabel() const { return header_; }

  protected:
    platform::ui::View *load_view() override;

  private:
    std::shared_ptr<IPCAlarmTableViewController> self();
    TAVUAgent &agent() const;
    std::string mmqKey() const;
    void requestPage(int64_t start);
    void rebuildHeader();
    void fillSlot(platform::ui::TableCell *cell, int slot, const AlarmInfoPtr &m, int64_t position,
                  platform::ui::IndexPath path);
    // The device list's cell of the camera shows the count.
    void showCountOnList(int64_t count);
    void setBarsHidden(bool hidden);
    void showCachedThumbnails();

    AppDelegate &app_;
    std::string sn_;
    std::vector<AlarmInfoPtr> alarmArr_;
    int64_t msg_id_ = 0;
    int64_t maxId_ = 0;
    int32_t unread_num_ = 0;
    QString section_title_;
    bool active_ = false;
    bool registered_ = false;
    std::string registeredKey_;
    // The first page is on its way (its highest id starts maxId; when `replace_`, it replaces the list).
    bool firstPagePending_ = false;
    bool replace_ = false;
    std::weak_ptr<IPCListViewController> listViewController_;
    std::unique_ptr<MessagePictureLoader> loader_;

    PullToRefreshTableView *table_ = nullptr;
    platform::ui::ActivityIndicator *indicator_ = nullptr;
    platform::ui::Button *backBtn_ = nullptr;
    QPointer<QLabel> header_;
    QPointer<xPhotoView> photoView_;
    std::shared_ptr<platform::ui::ActionSheet> sheet_;
    std::shared_ptr<platform::ui::AlertView> albumAlert_;
};

}  // namespace ipc
