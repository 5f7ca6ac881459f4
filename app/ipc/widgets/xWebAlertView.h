// A pop-up panel that springs open and shows a web page in a light green frame, with a
// close button at its top right corner once the page has loaded or failed; it follows the
// device's orientation.
#pragma once
#include <QPointer>
#include <QString>
#include <string>

#include "platform/ui/ui.h"
#include "platform/ui/view.h"
#include "platform/ui/web_view.h"

namespace ipc {

using platform::ui::Button;
using platform::ui::Ui;
using platform::ui::View;
using platform::ui::WebView;

class xWebAlertView : public View, public platform::ui::WebViewDelegate {
  public:
    // The panel; the caller adds it to a view.
    static xWebAlertView *create(Ui &ui, const QRect &frame, const std::string &url);
    xWebAlertView(Ui &ui, const QRect &frame, const std::string &url);
    ~xWebAlertView() override;
    const std::string &url() const { return url_; }
    WebView *webView() const { return web_; }
    // The close button. It overlaps the panel's top right corner, so it lies beside the panel
    // in the view that holds it (a view cannot draw outside its parent) and follows the panel.
    Button *btn() const { return btn_; }
    // The close button's frame in the panel's coordinates: (width - 45, -5, 50, 50).
    QRect btnFrame() const;
    // Whether the opening animation has ended and the content is built.
    bool built() const { return web_ != nullptr; }
    void closeWebAlertView();
    void orientationDidChange();

    bool web_should_start_load(WebView &, const std::string &url) override;
    void web_did_finish_load(WebView &) override;
    void web_did_fail_load(WebView &, const QString &error) override;

    // The address whose request is only logged.
    static constexpr const char *kHomePage = "http://127.0.0.1/";

  protected:
    void moveEvent(QMoveEvent *e) override;
    void resizeEvent(QResizeEvent *e) override;
    void hideEvent(QHideEvent *e) override;
    void showEvent(QShowEvent *e) override;
    bool event(QEvent *e) override;

  private:
    void animationStart();
    void animationStoped();
    // Rotation and frame for the orientation; false when upside down (nothing changes).
    bool orient(bool animated);
    void place_button();
    Ui &ui_;
    std::string url_;
    WebView *web_ = nullptr;
    QPointer<Button> btn_;
    bool loaded_ = false;  // the page loaded or failed: the close button shows with the panel
    bool closed_ = false;
};

}  // namespace ipc
