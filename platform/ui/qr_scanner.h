// The QR-code scanner screen: a camera preview (Qt Multimedia) where a camera exists, else
// a picture-file picker; QR decoding with ZXing; a viewfinder with a hint, a cancel
// button, a result sound, and a delegate that gets the text or the cancel.
#pragma once
#include <QImage>
#include <QString>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/controllers.h"

class QCamera;
class QMediaCaptureSession;
class QVideoSink;

namespace platform::ui {

// The text of the first QR code in the picture; none when there is none.
std::optional<std::string> decode_qr(const QImage &picture);
// The layer's own drawing of a QR code: `module` pixels a module, a quiet zone of four
// modules, black on white. Null for a text that does not fit a QR code.
QImage draw_qr(const std::string &text, int module = 8);

class QrScannerViewController;

class QrScannerDelegate {
  public:
    virtual ~QrScannerDelegate() = default;
    virtual void qr_scanner_did_read(QrScannerViewController &, const std::string & /*text*/) {}
    virtual void qr_scanner_did_cancel(QrScannerViewController &) {}
};

class QrScannerViewController : public ViewController {
  public:
    explicit QrScannerViewController(Ui &ui);
    ~QrScannerViewController() override;
    void set_delegate(QrScannerDelegate *d) { delegate_ = d; }
    // The hint under the viewfinder and the cancel button's title.
    void set_hint(const QString &h);
    void set_cancel_title(const QString &t);
    // The sound played when a code was read (a file path; empty for none).
    void set_result_sound(const std::string &path) { sound_path_ = path; }
    // Whether the preview uses a camera (decided when the view loads).
    bool uses_camera() const { return camera_ != nullptr; }

    // Decodes a picture as if the camera had seen it; true when a code was read (the
    // delegate has it then, and the scanner stops).
    bool scan_picture(const QImage &picture);
    // Loads a picture file and scans it.
    bool scan_file(const std::string &path);
    void cancel();
    bool finished() const { return finished_; }
    // Scans again after a code that the delegate did not take (the scanner stays open).
    void resume();
    Button *cancel_button() const { return cancel_; }
    Button *pick_button() const { return pick_; }
    QLabel *hint_label() const { return hint_; }

    void view_did_appear(bool animated) override;
    void view_will_disappear(bool animated) override;

  protected:
    View *load_view() override;

  private:
    void start_camera();
    void stop_camera();
    QrScannerDelegate *delegate_ = nullptr;
    QString hint_text_;
    QString cancel_text_;
    std::string sound_path_;
    QLabel *hint_ = nullptr;
    Button *cancel_ = nullptr;
    Button *pick_ = nullptr;
    std::unique_ptr<QCamera> camera_;
    std::unique_ptr<QMediaCaptureSession> session_;
    QWidget *preview_ = nullptr;
    bool finished_ = false;
    int frames_ = 0;
    uint32_t sound_id_ = 0;
};

}  // namespace platform::ui
