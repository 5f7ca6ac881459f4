/*
 * Builds a titled table of server names over a picture and fills it once, when the view has
 * loaded. load_view makes the widgets and view_did_load then sets their texts, so it has to run
 * second. The table reads its rows from servers_ through the data source methods.
 */
#include "app/ipc/screens/ServerListViewController.h"

#include <algorithm>

#include "app/ipc/screens/AppDelegate.h"

namespace ipc {

using namespace platform::ui;

ServerListViewController::ServerListViewController(Ui &ui, AppDelegate &app)
    : ViewController(ui, "ServerListViewController"), app_(app) {}

View *ServerListViewController::load_view() {
    const QSize s = ui().screen_size();
    auto *v = new View(QRect(QPoint(0, 0), s), nullptr);
    v->set_background(QColor(30, 42, 56));
    background_ = new ImageView(v->rect(), v);
    background_->set_image(ui().image_named("bg.png"));
    background_->set_content_mode(ContentMode::scale_to_fill);
    background_->set_user_interaction_enabled(false);
    set_autoresizing(background_, flexible_width | flexible_height);
    back_ = new Button(QRect(8, 6, 80, 32), v);
    back_->set_title_color(Qt::white);
    back_->set_font(system_font(16));
    back_->set_action([this] { dismiss(true); });
    make_label(v, QRect(90, 6, s.width() - 180, 32), ui().qtext("mcs_server_list"), 17, Qt::white,
               Qt::AlignCenter, true);
    table_ =
        new TableView(ui().loop(), QRect(0, 44, s.width(), s.height() - 44), v, TableView::Style::grouped);
    set_autoresizing(table_, flexible_width | flexible_height);
    // Choosing a row does nothing: the table has no delegate.
    table_->set_data_source(this);
    return v;
}

void ServerListViewController::view_did_load() {
    back_->set_title(QString::fromUtf8("\u2039 ") + ui().qtext("mcs_back"));
    servers_.clear();
    // Skips empty names and ones already listed, so the first mention fixes the place. A stored
    // "a", then "b" and "a" from the lists and "b" as fallback, gives the rows a, b.
    auto add = [&](const std::string &s) {
        if (!s.empty() && std::find(servers_.begin(), servers_.end(), s) == servers_.end())
            servers_.push_back(s);
    };
    // The stored server goes first and so heads the list; with no stored configuration the list
    // starts at list_a.
    if (auto conf = app_.utils()->utils().TAVU_LoadConf()) add(conf->server);
    const SessionConstants &c = app_.utils()->constants();
    for (const std::string &s : c.list_a) add(s);
    for (const std::string &s : c.list_b) add(s);
    add(c.fallback);
    // The table has to be told, since servers_ was filled after it got its data source.
    table_->reload_data();
}

TableCell *ServerListViewController::cell_for_row(TableView &, IndexPath path) {
    auto *cell = new TableCell();
    cell->set_selection_style(TableCell::Selection::none);
    // A row outside servers_ gives a blank cell instead of a read past the end.
    if (path.row >= 0 && size_t(path.row) < servers_.size())
        cell->text_label()->setText(QString::fromStdString(servers_[size_t(path.row)]));
    cell->text_label()->setFont(system_font(14));
    return cell;
}

QString ServerListViewController::title_for_header(TableView &, int) {
    return ui().qtext("mcs_server_list");
}

}  // namespace ipc
