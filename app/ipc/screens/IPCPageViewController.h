// IPCPageViewController: the messages tab of a camera's tabs. Its navigation bar holds the back
// button (which closes the camera's tabs, and hands control back to a calling app that asked so)
// and a segmented control that switches between its two pages: the message list and the record
// grid, made once from their scenes when the view loads. The pages change only through the
// segmented control (no swiping).
#pragma once
#include <memory>
#include <vector>

#include "platform/ui/controllers.h"
#include "platform/ui/form.h"

namespace ipc {

class AppDelegate;
class IPCAlarmTableViewController;
class IPCRecordViewController;

class IPCPageViewController : public platform::ui::ViewController {
  public:
    static constexpr int kBarHeight = 44;

    IPCPageViewController(platform::ui::Ui &ui, AppDelegate &app);
    ~IPCPageViewController() override;

    void view_did_load() override;
    void initUI();
    void view_did_unload();
    // The segmented control: shows the page of the selected segment.
    void choseCategory(int selected);
    // After a completed page transition: the segment follows the page.
    void didFinishAnimating(size_t previousIndex, bool completed);
    void backToMain();
    bool prefersStatusBarHidden() const { return true; }
    // The page shown appears and disappears with the tab.
    void begin_appearance(bool appearing, bool animated) override;
    void end_appearance(bool appearing, bool animated) override;

    const std::vector<std::shared_ptr<platform::ui::ViewController>> &viewControllers() const {
        return viewControllers_;
    }
    IPCAlarmTableViewController *alarmList() const;
    IPCRecordViewController *recordGrid() const;
    platform::ui::PageViewController *pageViewController() const { return pages_.get(); }
    platform::ui::SegmentedControl *segmentedControl() const { return segmented_; }
    platform::ui::NavigationBar *navigationBar() const { return navigationBar_; }
    platform::ui::View *containView() const { return containView_; }
    platform::ui::Button *backButton() const { return back_; }

  protected:
    platform::ui::View *load_view() override;

  private:
    AppDelegate &app_;
    std::vector<std::shared_ptr<platform::ui::ViewController>> viewControllers_;
    std::shared_ptr<platform::ui::PageViewController> pages_;
    platform::ui::SegmentedControl *segmented_ = nullptr;
    platform::ui::NavigationBar *navigationBar_ = nullptr;
    platform::ui::View *containView_ = nullptr;
    platform::ui::Button *back_ = nullptr;
};

}  // namespace ipc
