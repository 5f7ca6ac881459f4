/*
 * Turns pictures into QR text and text into QR pictures, and runs the scanner screen on top of
 * that. Camera frames and picked files both end in scan_picture(), which decodes, plays the result
 * sound and tells the delegate. finished_ is the shared gate: a read or a cancel sets it, and
 * until resume() clears it further pictures, cancels and camera starts do nothing. load_view()
 * chooses between camera and file picker once, and without a camera camera_ stays null, which
 * turns starting and stopping into no-ops.
 */
#include "platform/ui/qr_scanner.h"

#include <QCamera>
#include <QFileDialog>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QPainter>
#include <QVideoFrame>
#include <QVideoSink>
#include <QVideoWidget>
// Has to stand before the ZXing headers, since it selects the text() that returns a UTF-8
// std::string, which decode_qr() passes on.
#define ZX_USE_UTF8 1
#include <ZXing/BitMatrix.h>
#include <ZXing/CharacterSet.h>
#include <ZXing/MultiFormatWriter.h>
#include <ZXing/ReadBarcode.h>

#include "mcore/printf_ex.h"
#include "platform/ui/services.h"

PRINTF_EX_MODULE("app.platform.ui.qr_scanner")

namespace platform::ui {

std::optional<std::string> decode_qr(const QImage &picture) {
    if (picture.isNull()) return std::nullopt;
    QImage gray = picture.convertToFormat(QImage::Format_Grayscale8);
    // The view only points at the pixels, so gray must live until ReadBarcode() returns. QImage
    // pads each line to a multiple of four bytes, so the stride is passed explicitly: a picture
    // 201 wide has lines of 204 bytes.
    ZXing::ImageView view(gray.constBits(), gray.width(), gray.height(), ZXing::ImageFormat::Lum,
                          int(gray.bytesPerLine()));
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setTryHarder(true);
    ZXing::Result r = ZXing::ReadBarcode(view, hints);
    if (!r.isValid()) return std::nullopt;
    return r.text();
}

QImage draw_qr(const std::string &text, int module) {
    try {  // the writer reports a text that does not fit by throwing
        ZXing::MultiFormatWriter writer(ZXing::BarcodeFormat::QRCode);
        // The writer's own margin is off because the quiet zone is added by hand below; leaving
        // both on would widen the border.
        writer.setMargin(0);
        writer.setEncoding(ZXing::CharacterSet::UTF8);
        // A requested size of 0 by 0 yields one matrix cell per QR module. The smallest code has
        // 21 modules a side, so with module = 8 the picture is (21 + 8) * 8 = 232 pixels wide.
        ZXing::BitMatrix m = writer.encode(text, 0, 0);
        int n = m.width(), quiet = 4;
        QImage img((n + 2 * quiet) * module, (m.height() + 2 * quiet) * module, QImage::Format_RGB32);
        img.fill(Qt::white);
        QPainter p(&img);
        for (int y = 0; y < m.height(); ++y)
            for (int x = 0; x < n; ++x)
                if (m.get(x, y))
                    p.fillRect((x + quiet) * module, (y + quiet) * module, module, module, Qt::black);
        return img;
    } catch (const std::exception &e) {
        MLOG_T(1, "err: draw_qr() failed: %s. %s:%d\n", e.what(), MLOG_AT);
        return {};
    }
}

namespace {

// The dimmed frame around the viewfinder square.
class Viewfinder final : public View {
  public:
    using View::View;
    // Two thirds of the shorter side, centred and then raised by 20. In a 320 by 480 view the side
    // is 213 and the corner lies at (53, 113). load_view() places the hint and the pick button
    // from this same square.
    QRect square() const {
        int s = std::min(width(), height()) * 2 / 3;
        return QRect((width() - s) / 2, (height() - s) / 2 - 20, s, s);
    }

  protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        QRegion outside = QRegion(rect()).subtracted(QRegion(square()));
        p.setClipRegion(outside);
        p.fillRect(rect(), QColor(0, 0, 0, 120));
        p.setClipping(false);
        p.setPen(QPen(QColor(0, 220, 0), 2));
        p.drawRect(square());
    }
};

}  // namespace

QrScannerViewController::QrScannerViewController(Ui &ui)
    : ViewController(ui, "QrScannerViewController"), cancel_text_(QStringLiteral("Cancel")) {}

// The camera is stopped here as well, for a scanner that is destroyed without
// view_will_disappear() having run.
QrScannerViewController::~QrScannerViewController() {
    stop_camera();
    if (sound_id_) ui().services().sounds->dispose(sound_id_);
}

// Works before and after the view is loaded: the text is kept for load_view(), and a label that
// already exists is updated at once. set_cancel_title() follows the same pattern.
void QrScannerViewController::set_hint(const QString &h) {
    hint_text_ = h;
    if (hint_) hint_->setText(h);
}

void QrScannerViewController::set_cancel_title(const QString &t) {
    cancel_text_ = t;
    if (cancel_) cancel_->set_title(t);
}

View *QrScannerViewController::load_view() {
    View *v = ViewController::load_view();
    v->set_background(Qt::black);
    QRect r = v->rect();
    bool camera = !QMediaDevices::videoInputs().isEmpty();
    if (camera) {
        auto *vw = new QVideoWidget(v);
        vw->setGeometry(r);
        set_autoresizing(vw, flexible_width | flexible_height);
        preview_ = vw;
        camera_ = std::make_unique<QCamera>(QMediaDevices::defaultVideoInput());
        session_ = std::make_unique<QMediaCaptureSession>();
        session_->setCamera(camera_.get());
        session_->setVideoOutput(vw);
        // The preview widget is the context object, so the connection ends with it. While
        // finished_ is set the test stops before ++frames_, and the count stands still.
        QObject::connect(vw->videoSink(), &QVideoSink::videoFrameChanged, vw, [this](const QVideoFrame &f) {
            if (finished_ || (++frames_ % 5) != 0) return;  // every fifth frame is enough
            scan_picture(f.toImage());
        });
    }
    // Made after the preview and before the labels and buttons, because later siblings are stacked
    // above earlier ones.
    auto *finder = new Viewfinder(r, v);
    set_autoresizing(finder, flexible_width | flexible_height);
    finder->set_user_interaction_enabled(false);
    QRect sq = finder->square();
    hint_ = make_label(v, QRect(10, sq.bottom() + 12, r.width() - 20, 40), hint_text_, 14);
    hint_->setWordWrap(true);
    set_autoresizing(hint_, flexible_width | flexible_top_margin | flexible_bottom_margin);
    if (!camera) {
        pick_ = new Button(QRect((r.width() - 200) / 2, sq.center().y() - 22, 200, 44), v);
        pick_->set_title(QStringLiteral("Choose a picture…"));
        pick_->set_title_color(Qt::white);
        pick_->set_border(1, Qt::white);
        pick_->set_corner_radius(6);
        set_autoresizing(pick_, flexible_left_margin | flexible_right_margin | flexible_top_margin |
                                    flexible_bottom_margin);
        pick_->set_action([this] {
            // The dialog blocks until it is closed and returns an empty path when dismissed. A
            // file without a code leaves finished_ unset, so the button can be used again.
            QString path = QFileDialog::getOpenFileName(
                view(), QString(), QString(), QStringLiteral("Pictures (*.png *.jpg *.jpeg *.bmp)"));
            if (!path.isEmpty()) scan_file(path.toStdString());
        });
    }
    cancel_ = new Button(QRect(r.width() - 100, r.height() - 54, 90, 44), v);
    cancel_->set_title(cancel_text_);
    cancel_->set_title_color(Qt::white);
    set_autoresizing(cancel_, flexible_left_margin | flexible_top_margin);
    cancel_->set_action([this] { cancel(); });
    return v;
}

void QrScannerViewController::view_did_appear(bool) {
    start_camera();
}

void QrScannerViewController::view_will_disappear(bool) {
    stop_camera();
}

void QrScannerViewController::start_camera() {
    // The finished_ test keeps the camera off when the screen reappears after a read or a cancel.
    if (camera_ && !finished_) camera_->start();
}

void QrScannerViewController::stop_camera() {
    if (camera_) camera_->stop();
}

bool QrScannerViewController::scan_picture(const QImage &picture) {
    if (finished_) return false;
    auto text = decode_qr(picture);
    if (!text) return false;
    // Set before the delegate is called, so a delegate that calls resume() from inside the
    // callback has the last word and scanning goes on.
    finished_ = true;
    stop_camera();
    if (!sound_path_.empty()) {
        SoundService &s = *ui().services().sounds;
        // The sound is created at the first read and reused after that. An id of 0 means creation
        // failed; the read still counts, and the next one tries again.
        if (!sound_id_) sound_id_ = s.create_sound(sound_path_);
        if (sound_id_) s.play(sound_id_);
    }
    if (delegate_) delegate_->qr_scanner_did_read(*this, *text);
    return true;
}

// False covers three cases: the file is no picture (the only one logged here), it holds no
// readable code, or the scanner has already finished.
bool QrScannerViewController::scan_file(const std::string &path) {
    QImage img(QString::fromStdString(path));
    if (img.isNull()) {
        MLOG_T(1, "err: QrScannerViewController::scan_file(%s) failed: not a picture. %s:%d\n", path.c_str(),
               MLOG_AT);
        return false;
    }
    return scan_picture(img);
}

void QrScannerViewController::resume() {
    finished_ = false;
    // When the screen is hidden only the flag changes; view_did_appear() then starts the camera.
    if (is_visible()) start_camera();
}

void QrScannerViewController::cancel() {
    if (finished_) return;
    finished_ = true;
    stop_camera();
    if (delegate_) delegate_->qr_scanner_did_cancel(*this);
}

}  // namespace platform::ui
