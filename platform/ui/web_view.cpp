/*
 * Fetches a page on a worker thread and shows it in a child text browser. A load runs from the
 * delegate's consent to a blocking fetch on the worker, then to a closure posted to the main loop
 * that fills the browser and tells the delegate. Each load owns a shared flag, which a newer load
 * or the destructor clears so that the late answer is dropped.
 */
#include "platform/ui/web_view.h"

#include <QTextBrowser>

#include "mcore/printf_ex.h"
#include "platform/platform.h"
#include "platform/ui/ui.h"

PRINTF_EX_MODULE("app.platform.ui.web_view")

namespace platform::ui {

WebView::WebView(Ui &ui, const QRect &frame, QWidget *parent) : View(frame, parent), ui_(ui) {
    browser_ = new QTextBrowser(this);
    browser_->setFrameShape(QFrame::NoFrame);
    // Without this the browser would follow links itself; clicks go through load() instead, so the
    // delegate can refuse them.
    browser_->setOpenLinks(false);
    QObject::connect(browser_, &QTextBrowser::anchorClicked, browser_,
                     [this](const QUrl &u) { load(u.toString().toStdString()); });
    browser_->setGeometry(rect());
}

WebView::~WebView() {
    if (pending_) *pending_ = false;
}

void WebView::resizeEvent(QResizeEvent *e) {
    View::resizeEvent(e);
    // The browser stays inside the border: with width 2, a 100x50 view gives it 96x46 at (2, 2).
    int b = int(border_width());
    browser_->setGeometry(rect().adjusted(b, b, -b, -b));
}

void WebView::load(const std::string &url) {
    // A refusal leaves url_ and a load already under way untouched.
    if (delegate_ && !delegate_->web_should_start_load(*this, url)) return;
    if (pending_) *pending_ = false;  // a newer load replaces the one under way
    url_ = url;
    auto alive = std::make_shared<bool>(true);
    pending_ = alive;
    Platform &p = ui_.platform();
    UrlLoader &loader = p.url_loader();
    MainLoop &loop = p.main_loop();
    bool started = p.threads().detach("web_view", [alive, url, &loader, &loop, this] {
        UrlRequest req;
        req.url = url;
        req.timeout_ms = 15000;
        req.max_body_bytes = size_t(8) << 20;
        UrlResponse r = loader.get(req);
        loop.post([alive, r = std::move(r), this] {
            if (!*alive) return;  // the view went, or a newer load replaced this one
            // Reset before the delegate is called, so loading() is already false there and a load
            // started from the callback keeps its own flag.
            pending_.reset();
            if (!r.ok() || r.status >= 400) {
                QString err = r.ok() ? QStringLiteral("HTTP status %1").arg(r.status)
                                     : QString::fromStdString(r.error_text.empty() ? url_error_name(r.error)
                                                                                   : r.error_text);
                MLOG_T(1, "err: WebView::load(%s) failed: %s. %s:%d\n", url_.c_str(),
                       err.toUtf8().constData(), MLOG_AT);
                if (delegate_) delegate_->web_did_fail_load(*this, err);
                return;
            }
            browser_->setHtml(QString::fromUtf8(r.body.data(), qsizetype(r.body.size())));
            if (delegate_) delegate_->web_did_finish_load(*this);
        });
    });
    // This failure is reported before load() returns.
    if (!started) {
        pending_.reset();
        if (delegate_) delegate_->web_did_fail_load(*this, QStringLiteral("no thread for the load"));
    }
}

void WebView::load_html(const QString &html) {
    browser_->setHtml(html);
}

QString WebView::text() const {
    return browser_->toPlainText();
}

}  // namespace platform::ui
