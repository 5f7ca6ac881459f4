#include "app/ipc/settings/SettingsPage.h"

#include <QEvent>
#include <QFontMetrics>
#include <algorithm>

#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("app.ipc.settings.SettingsPage")

namespace ipc {

using namespace platform::ui;

SettingsPage::SettingsPage(SettingsApp &app, std::shared_ptr<RootElement> root, std::string className)
    : FormViewController(app.ui(), std::move(root), std::move(className)), app_(app) {}

SettingsPage::~SettingsPage() {
    setActive(0);
}

void SettingsPage::takeSession() {
    sn = app_.curr_snDev;
    utils = app_.utils();
    agent = app_.agent();
}

void SettingsPage::set_up_table(TableView &table) {
    setActive(1);
    takeSession();
    sendLoad();
    FormViewController::set_up_table(table);
    table.set_bounces(false);
}

void SettingsPage::view_did_load() {
    FormViewController::view_did_load();
    if (loadsOnOpen()) show_loading();
}

void SettingsPage::view_will_disappear(bool animated) {
    if (clearsActiveOnDisappear()) setActive(0);
    FormViewController::view_will_disappear(animated);
}

namespace {

// Keeps an entry's field beside its title whatever width its row takes: the field takes the rest of
// the row after `title` points (the widest title of the form's entries, so that the fields line up)
// and the gap (the cell keeps 15 points left of its title, 5 after it, 5 before the field and 10
// after it).
class EntryRowFit final : public QObject {
  public:
    EntryRowFit(TableCell &cell, QWidget &field, int title)
        : QObject(&field), cell_(cell), field_(field), title_(title) {
        cell.installEventFilter(this);
        fit();
    }
    void fit() {
        field_.resize(std::max(SettingsPage::kEntryFieldMinWidth,
                               cell_.width() - 35 - title_ - SettingsPage::kEntryGap),
                      30);
    }

  protected:
    // Before the cell lays itself out at its new size.
    bool eventFilter(QObject *, QEvent *e) override {
        if (e->type() == QEvent::Resize) fit();
        return false;
    }

  private:
    TableCell &cell_;
    QWidget &field_;
    int title_;
};

}  // namespace

void SettingsPage::style_cell(TableCell &cell, Element &e, IndexPath) {
    if (!dynamic_cast<EntryElement *>(&e)) return;
    QWidget *field = cell.accessory_view();
    if (!field) return;
    // In this size a title and a placeholder of the same text fit a phone's row side by side.
    const QFont font = system_font(kEntryPoints);
    cell.text_label()->setFont(font);
    field->setFont(font);
    const QFontMetrics fm(font);
    int title = fm.horizontalAdvance(cell.text_label()->text());
    if (RootElement *form = e.root())
        for (const auto &section : form->sections())
            for (const auto &other : section->elements())
                if (dynamic_cast<EntryElement *>(other.get()) && !other->hidden)
                    title = std::max(title, fm.horizontalAdvance(other->caption()));
    new EntryRowFit(cell, *field, title);
    cell.layout_subviews();
}

void SettingsPage::showToast(xToastView *toast) {
    if (!toast) return;
    toast_ = toast;
    QWidget *container = is_view_loaded() ? view()->parentWidget() : nullptr;
    toast->showIn(container);
}

void SettingsPage::setSuccess() {
    hide_loading();
    showToast(xToastView::successToast(ui()));
}

void SettingsPage::setFail(std::optional<QString> text) {
    hide_loading();
    showToast(xToastView::failToast(ui(), std::move(text)));
}

void SettingsPage::resFail() {
    hide_loading();
    showToast(xToastView::failToast(ui(), ui().qtext("mcs_access_server_failed")));
}

void SettingsPage::hintResult(const QString &text) {
    showToast(xToastView::alertToast(ui(), text));
}

void SettingsPage::request(const std::function<int64_t(MsgHandler)> &send, MsgHandler handler) {
    if (send && send(handler) == 0) return;
    MLOG_T(2, "warn: request() of %s could not be sent: answered as without reply. %s:%d\n",
           class_name().c_str(), MLOG_AT);
    ui().loop().post([handler] {
        if (handler) handler(nullptr);
    });
}

std::optional<std::string> SettingsPage::entryText(const std::string &key) const {
    auto *e = root().find<EntryElement>(key);
    if (!e || e->text.isNull()) return std::nullopt;
    return e->text.toStdString();
}

void SettingsPage::loadFailed(const std::string &button) {
    if (Element *b = root().element_by_key(button)) b->enabled = false;
    reload();
    hide_loading();
    resFail();
}

}  // namespace ipc
