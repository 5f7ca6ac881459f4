// IPCRecordViewController: the recordings one camera keeps on its SD card, newest first, as a
// grid of thumbnails with their length and date: 30 on the first page, 20 more on each pull-up
// past the last row. A tap asks the service for the recording's replay stream and opens the live
// screen in replay mode on it (segue "IPCRecord").
//
// The second page of the messages tab (IPCPageViewController). The list, the cursor and the end
// of the list survive the screen's disappearance: after a replay the next pull-up goes on from the
// last listed recording. The cursor is the whole 64-bit message id, and a thumbnail finds its cell
// by the whole id.
//
// Threads: the main thread (the agent downloads the thumbnails and hands them over there).
//
// Log module "app.ipc.screens.IPCRecordViewController".
#pragma once
#include <QLabel>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/ipc/TAVUAgent.h"
#include "app/ipc/widgets/Tessaro.h"
#include "platform/ui/controllers.h"

namespace ipc {

class AppDelegate;

class IPCRecordViewController : public platform::ui::ViewController,
                                public TAVUAgentDelegate,
                                public TessaroDataSource,
                                public TessaroDelegate {
  public:
    static constexpr uint64_t kCellMargin = 4;
    static constexpr float kAspectRatio = 1.7777778f;
    static constexpr const char *kSegue = "IPCRecord";
    static constexpr const char *kProtocol = "rtdp";
    static constexpr int64_t kStandSpeedBytes = 160 * 1024;

    IPCRecordViewController(platform::ui::Ui &ui, AppDelegate &app);
    ~IPCRecordViewController() override;

    // ---- life
    void view_did_load() override;
    void view_will_appear(bool animated) override;
    void view_will_disappear(bool animated) override;
    bool should_autorotate_to(platform::ui::Orientation o) const override;
    void did_rotate(platform::ui::Orientation from) override;
    void prepare_for_segue(platform::ui::Segue &segue, const std::any &sender) override;

    void updateGridCellSize();
    void willUpdateGridCellSize(platform::ui::Orientation coming);
    // Cells per row: 2 on a phone, 3 on a tablet, one more in landscape.
    static uint64_t cellsPerRow(bool tablet, platform::ui::Orientation o);

    // ---- grid
    int64_t numberOfCellsInGridView(Tessaro &grid) override;
    TessaroCell *cellAtIndex(Tessaro &grid, int64_t index) override;
    void didSelectCell(Tessaro &grid, TessaroCell &cell, int64_t index) override;
    void didDoubleTapCell(Tessaro &, TessaroCell &, int64_t) override {}
    void downReflesh(Tessaro &grid, int64_t index) override;
    bool answersDownReflesh() const override { return true; }

    // ---- agent callbacks
    bool respondsTo(TAVUCallback c) const override {
        return c == TAVUCallback::GetRecordListDone || c == TAVUCallback::ReplayDone ||
               c == TAVUCallback::refreshImage;
    }
    void TAVU_GetRecordListDone(bool ok, const std::vector<AlarmInfoPtr> &list, bool end) override;
    void TAVU_ReplayDone(bool ok, const Text &url) override;
    void refreshImage(const TAVURecordImage &image) override;

    // The segue "IPCRecord" to the replay screen, presented over the camera's tabs.
    void performReplaySegue();
    void setupPageControl();
    void reload();
    void nullRecord();
    void resFail();
    TessaroDefaultCell *getCellByTag(int64_t tag) const;

    // ---- state (for tests)
    const std::string &sn() const { return sn_; }
    const std::vector<AlarmInfoPtr> &recordArr() const { return recordArr_; }
    int64_t recordStart() const { return recordStart_; }
    int32_t onUpdata() const { return onUpdata_; }
    int32_t onBound() const { return onBound_; }
    bool active() const { return active_; }
    const std::string &url() const { return url_; }
    Tessaro *gridView() const { return grid_; }
    platform::ui::ActivityIndicator *indicatorView() const { return indicator_; }
    QLabel *deviceListLable() const { return label_; }
    platform::ui::Button *btnBack() const { return btnBack_; }

  protected:
    platform::ui::View *load_view() override;

  private:
    std::shared_ptr<IPCRecordViewController> self();
    TAVUAgent &agent() const;
    void requestPage(int64_t start);

    AppDelegate &app_;
    std::string sn_;
    std::vector<AlarmInfoPtr> recordArr_;
    int64_t recordStart_ = 0;
    int32_t onUpdata_ = 0;
    int32_t onBound_ = 0;
    bool active_ = false;
    std::string url_;
    Tessaro *grid_ = nullptr;
    platform::ui::ActivityIndicator *indicator_ = nullptr;
    QLabel *label_ = nullptr;
    platform::ui::Button *btnBack_ = nullptr;
};

}  // namespace ipc
