// A web view without a browser engine: the page is fetched through the platform's URL
// loader on a worker thread and shown in Qt's rich-text browser (HTML 4 subset), with the
// load callbacks the screens expect.
#pragma once
#include <QString>
#include <memory>
#include <string>

#include "platform/ui/view.h"

class QTextBrowser;

namespace platform::ui {

class Ui;
class WebView;

class WebViewDelegate {
  public:
    virtual ~WebViewDelegate() = default;
    // Whether to load the URL (every load asks first).
    virtual bool web_should_start_load(WebView &, const std::string & /*url*/) { return true; }
    virtual void web_did_finish_load(WebView &) {}
    virtual void web_did_fail_load(WebView &, const QString & /*error*/) {}
};

class WebView : public View {
  public:
    WebView(Ui &ui, const QRect &frame, QWidget *parent);
    ~WebView() override;
    void set_delegate(WebViewDelegate *d) { delegate_ = d; }
    // Starts loading; the answer comes later on the main thread.
    void load(const std::string &url);
    void load_html(const QString &html);
    bool loading() const { return bool(pending_); }
    const std::string &url() const { return url_; }
    QTextBrowser *browser() const { return browser_; }
    // Shown content as plain text (for tests).
    QString text() const;
    bool scales_page_to_fit = false;
    bool detects_phone_numbers = false;

  protected:
    void resizeEvent(QResizeEvent *e) override;

  private:
    Ui &ui_;
    WebViewDelegate *delegate_ = nullptr;
    QTextBrowser *browser_;
    std::string url_;
    // Shared with the worker: cleared when this view goes, so a late answer is dropped.
    std::shared_ptr<bool> pending_;
};

}  // namespace platform::ui
