// A pop-up panel that springs open and shows a web page in a light green frame, with a
// close button at its top right corner once the page has loaded or failed; it follows the
// device's orientation.
#pragma once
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
    Button *btn() const { return btn_; }
    // Whether the opening animation has ended and the content is built.
    bool built() const { return web_ != nullptr; }
    void closeWebAlertView();
    void orientationDidChange();

    bool web_should_start_load(WebView &, const std::string &url) override;
    void web_did_finish_load(WebView &) override;
    void web_did_fail_load(WebView &, const QString &error) override;

    // The address whose request is only logged.
    static constexpr const char *kHomePage = "http://127.0.0.1/";

  private:
    void animationStart();
    void animationStoped();
    // Rotation and frame for the orientation; false when upside down (nothing changes).
    bool orient(bool animated);
    void place_button();
    Ui &ui_;
    std::string url_;
    WebView *web_ = nullptr;
    Button *btn_ = nullptr;
    bool closed_ = false;
};

}  // namespace ipc
