// IPCGridViewCell: one camera of the device list: its thumbnail, a dark caption strip with the
// nick, the state dot and a loading indicator, and a red badge with the unread messages.
#pragma once
#include <QLabel>
#include <string>

#include "app/ipc/widgets/Tessaro.h"

namespace ipc {

class IPCGridViewCell : public TessaroCell {
  public:
    static constexpr int kStripHeight = 24;
    IPCGridViewCell(Ui &ui, const QRect &frame, QWidget *parent = nullptr);

    void setDevID(const std::string &id);
    const std::string &devID() const { return devID_; }
    void setNick(const std::optional<std::string> &nick);
    const std::optional<std::string> &nick() const { return nick_; }
    void setStatus(const std::optional<std::string> &status);
    const std::optional<std::string> &status() const { return status_; }
    void setAlarmCounts(int32_t n);
    int32_t alarmCounts() const { return alarmCounts_; }
    void setLoading(bool on);
    bool loading() const { return loading_; }

    // The state dot's picture name for a state.
    static const char *getStatusImage(const std::string &status);
    // The name of the dot shown now (empty before a state was set).
    const std::string &statusImageName() const { return dotName_; }

    ImageView *backgroundView() const { return background_; }
    View *textLabelBackgroundView() const { return strip_; }
    QLabel *textLabel() const { return label_; }
    ActivityIndicator *actindView() const { return actind_; }
    ImageView *imgStatus() const { return dot_; }
    QLabel *alarm() const { return alarm_; }
    void layoutSubviews();

  protected:
    void resizeEvent(QResizeEvent *e) override;

  private:
    void setDot(const std::string &status);
    Ui &ui_;
    std::string devID_;
    std::optional<std::string> nick_, status_;
    int32_t alarmCounts_ = 0;
    bool loading_ = false;
    std::string dotName_;
    ImageView *background_;
    View *strip_;
    QLabel *label_;
    ActivityIndicator *actind_;
    ImageView *dot_;
    QLabel *alarm_;
};

}  // namespace ipc
