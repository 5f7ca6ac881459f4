// Services the screens call that a phone platform provides: system sounds and vibration,
// the photo album, the mail composer, the share sheet and opening URLs. Each has a desktop
// implementation and a recording double for tests.
#pragma once
#include <QImage>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class MainLoop;
}

namespace platform::ui {

// Short sounds by id, like the phone's system sounds. Id kVibrate vibrates.
class SoundService {
  public:
    static constexpr uint32_t kVibrate = 4095;
    virtual ~SoundService() = default;
    // Registers a sound file; 0 when it cannot be used (missing file).
    virtual uint32_t create_sound(const std::string &path) = 0;
    virtual void play(uint32_t id) = 0;
    virtual void dispose(uint32_t id) = 0;
    void vibrate() { play(kVibrate); }
};

// Plays through Qt Multimedia on the default output; without an output device (a CI
// machine) every play is a no-op (logged once). A desktop has no vibration motor: a
// vibration is logged.
class QtSoundService final : public SoundService {
  public:
    QtSoundService();
    ~QtSoundService() override;
    uint32_t create_sound(const std::string &path) override;
    void play(uint32_t id) override;
    void dispose(uint32_t id) override;

  private:
    struct Player;
    std::map<uint32_t, std::unique_ptr<Player>> sounds_;
    uint32_t next_ = 1;
    bool warned_ = false;
};

class RecordingSounds final : public SoundService {
  public:
    struct Event {
        enum Kind { created, played, disposed } kind;
        uint32_t id = 0;
        std::string path;  // for created and played
    };
    uint32_t create_sound(const std::string &path) override;
    void play(uint32_t id) override;
    void dispose(uint32_t id) override;
    const std::vector<Event> &events() const { return events_; }
    // Plays of real sounds (by path) and vibrations.
    std::vector<std::string> played_paths() const;
    int vibrations() const;
    void clear() { events_.clear(); }

  private:
    std::vector<Event> events_;
    std::map<uint32_t, std::string> paths_;
    uint32_t next_ = 1;
};

// Album error codes the screens tell apart.
inline constexpr int kAlbumAccessDenied = -3310;
inline constexpr int kAlbumBusy = -3301;

class PhotoAlbum {
  public:
    virtual ~PhotoAlbum() = default;
    // Saves a picture; `done` runs later on the main thread with 0, kAlbumAccessDenied or
    // kAlbumBusy (or another negative code).
    virtual void save(const QImage &picture, std::function<void(int error)> done) = 0;
};

// The album as a folder (a "mlib cam" folder under the user's Pictures, or the folder
// given): each picture a new PNG file "IMG_<n>.png", written atomically. A folder that
// cannot be made or written gives kAlbumAccessDenied; a save while the previous one has not
// reported yet gives kAlbumBusy.
class FolderAlbum final : public PhotoAlbum {
  public:
    FolderAlbum(MainLoop &loop, std::string folder = {});
    void save(const QImage &picture, std::function<void(int error)> done) override;
    const std::string &folder() const { return folder_; }

  private:
    MainLoop &loop_;
    std::string folder_;
    bool busy_ = false;
};

class RecordingAlbum final : public PhotoAlbum {
  public:
    explicit RecordingAlbum(MainLoop &loop) : loop_(loop) {}
    void save(const QImage &picture, std::function<void(int error)> done) override;
    // The code the next saves report (0: saved).
    void set_result(int error) { result_ = error; }
    const std::vector<QImage> &saved() const { return saved_; }
    int attempts() const { return attempts_; }

  private:
    MainLoop &loop_;
    int result_ = 0;
    int attempts_ = 0;
    std::vector<QImage> saved_;
};

class UrlOpener {
  public:
    virtual ~UrlOpener() = default;
    virtual bool open(const std::string &url) = 0;
};

// QDesktopServices: the desktop's handler for the scheme.
class DesktopUrlOpener final : public UrlOpener {
  public:
    bool open(const std::string &url) override;
};

class RecordingUrlOpener final : public UrlOpener {
  public:
    bool open(const std::string &url) override {
        opened.push_back(url);
        return result;
    }
    std::vector<std::string> opened;
    bool result = true;
};

struct MailAttachment {
    std::string name;
    std::string mime;
    std::string data;
};

struct MailDraft {
    std::vector<std::string> to;
    std::string subject;
    std::string body;
    std::vector<MailAttachment> attachments;
};

enum class MailResult { sent, cancelled, failed };

// The mail form "mailto:" URL of a draft: recipients, subject and body percent-encoded;
// attachments cannot travel in such a URL and are left out.
std::string mailto_url(const MailDraft &draft);

class MailComposer {
  public:
    virtual ~MailComposer() = default;
    virtual bool can_send() const = 0;
    // `done` runs on the main thread.
    virtual void compose(const MailDraft &draft, std::function<void(MailResult)> done) = 0;
};

// Hands the draft to the desktop's mail program as a "mailto:" URL; "sent" means handed
// over, "failed" that no handler took it.
class DesktopMailComposer final : public MailComposer {
  public:
    DesktopMailComposer(MainLoop &loop, UrlOpener &opener) : loop_(loop), opener_(opener) {}
    bool can_send() const override { return true; }
    void compose(const MailDraft &draft, std::function<void(MailResult)> done) override;

  private:
    MainLoop &loop_;
    UrlOpener &opener_;
};

class RecordingMailComposer final : public MailComposer {
  public:
    explicit RecordingMailComposer(MainLoop &loop) : loop_(loop) {}
    bool can_send() const override { return available; }
    void compose(const MailDraft &draft, std::function<void(MailResult)> done) override;
    std::vector<MailDraft> drafts;
    bool available = true;
    MailResult result = MailResult::sent;

  private:
    MainLoop &loop_;
};

struct ShareItems {
    std::string text;
    QImage picture;
};

class ShareSheet {
  public:
    virtual ~ShareSheet() = default;
    // `done(completed)` runs on the main thread.
    virtual void share(const ShareItems &items, std::function<void(bool completed)> done) = 0;
};

// A desktop has no share sheet: the items go to the clipboard (the picture when there is
// one, else the text).
class ClipboardShareSheet final : public ShareSheet {
  public:
    explicit ClipboardShareSheet(MainLoop &loop) : loop_(loop) {}
    void share(const ShareItems &items, std::function<void(bool completed)> done) override;

  private:
    MainLoop &loop_;
};

class RecordingShareSheet final : public ShareSheet {
  public:
    explicit RecordingShareSheet(MainLoop &loop) : loop_(loop) {}
    void share(const ShareItems &items, std::function<void(bool completed)> done) override;
    std::vector<ShareItems> shared;
    bool completed = true;

  private:
    MainLoop &loop_;
};

// The set a Ui hands to its screens.
class UiServices {
  public:
    std::unique_ptr<SoundService> sounds;
    std::unique_ptr<PhotoAlbum> album;
    std::unique_ptr<UrlOpener> urls;
    std::unique_ptr<MailComposer> mail;
    std::unique_ptr<ShareSheet> share;

    // The desktop implementations.
    static std::unique_ptr<UiServices> desktop(MainLoop &loop, std::string album_folder = {});
    // Recording doubles; the typed pointers stay valid while the set lives.
    struct Doubles;
    static std::unique_ptr<UiServices> recording(MainLoop &loop, Doubles *out);
};

struct UiServices::Doubles {
    RecordingSounds *sounds = nullptr;
    RecordingAlbum *album = nullptr;
    RecordingUrlOpener *urls = nullptr;
    RecordingMailComposer *mail = nullptr;
    RecordingShareSheet *share = nullptr;
};

}  // namespace platform::ui
