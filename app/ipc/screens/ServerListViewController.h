// ServerListViewController: the servers the app knows (the stored server, the gateways and the
// fallback server), in a table over the background picture "bg.png"; portrait only; choosing a
// row does nothing. Reached from the sign-in screen's server row ("ipcServerListSegue"); its back
// button closes it.
//
// Threads: the main thread only.
#pragma once
#include <string>
#include <vector>

#include "platform/ui/controllers.h"
#include "platform/ui/table.h"

namespace ipc {

class AppDelegate;

class ServerListViewController : public platform::ui::ViewController, public platform::ui::TableDataSource {
  public:
    ServerListViewController(platform::ui::Ui &ui, AppDelegate &app);

    void view_did_load() override;
    bool should_autorotate_to(platform::ui::Orientation o) const override {
        return o == platform::ui::Orientation::portrait;
    }

    int number_of_rows(platform::ui::TableView &, int) override { return int(servers_.size()); }
    platform::ui::TableCell *cell_for_row(platform::ui::TableView &, platform::ui::IndexPath path) override;
    QString title_for_header(platform::ui::TableView &, int) override;

    platform::ui::TableView *table() const { return table_; }
    platform::ui::ImageView *backgroundView() const { return background_; }
    platform::ui::Button *backButton() const { return back_; }
    const std::vector<std::string> &servers() const { return servers_; }

  protected:
    platform::ui::View *load_view() override;

  private:
    AppDelegate &app_;
    std::vector<std::string> servers_;
    platform::ui::TableView *table_ = nullptr;
    platform::ui::ImageView *background_ = nullptr;
    platform::ui::Button *back_ = nullptr;
};

}  // namespace ipc
