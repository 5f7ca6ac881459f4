/*
 * Implements the services the UI asks of its surroundings: sounds, a picture album, opening URLs,
 * mail and sharing. Each has a desktop version that works through Qt or the file system and,
 * beside it, a recording double that notes the calls and returns preset results. Album, mail and
 * share report their outcome through a task posted to the main loop, so the caller's callback runs
 * after the call has returned, also on failure. The two functions at the end assemble a complete
 * set of either kind.
 */
#include "platform/ui/services.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QBuffer>
#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QStandardPaths>
#include <QUrl>
#include <filesystem>

#include "mcore/printf_ex.h"
#include "platform/main_loop.h"
#include "platform/paths.h"

PRINTF_EX_MODULE("app.platform.ui.services")

namespace platform::ui {

// ---- sounds

struct QtSoundService::Player {
    std::string path;
    // Both stay null until the first play(), so a sound that is created but never played opens no
    // audio output.
    std::unique_ptr<QMediaPlayer> player;
    std::unique_ptr<QAudioOutput> output;
};

// Constructor and destructor are defined here because destroying the entries of sounds_ needs the
// full Player type, which only this file has.
QtSoundService::QtSoundService() = default;
QtSoundService::~QtSoundService() = default;

uint32_t QtSoundService::create_sound(const std::string &path) {
    std::error_code ec;
    // Only the file's existence is checked; whether it can be decoded shows up at playback. The
    // error_code overload keeps a file system error from throwing and makes it count as no file.
    if (!std::filesystem::is_regular_file(path, ec)) {
        MLOG_T(1, "err: QtSoundService::create_sound(%s) failed: no such file. %s:%d\n", path.c_str(),
               MLOG_AT);
        return 0;
    }
    uint32_t id = next_++;
    // kVibrate is a reserved id that play() treats specially, so the counter steps over it.
    if (id == kVibrate) id = next_++;
    auto p = std::make_unique<Player>();
    p->path = path;
    sounds_[id] = std::move(p);
    return id;
}

void QtSoundService::play(uint32_t id) {
    if (id == kVibrate) {
        MLOG_T(4, "info: QtSoundService: vibration (a desktop has no motor). %s:%d\n", MLOG_AT);
        return;
    }
    auto it = sounds_.find(id);
    if (it == sounds_.end()) return;
    if (QMediaDevices::audioOutputs().isEmpty()) {
        // Logged once per service, however many sounds are played without an output device.
        if (!warned_)
            MLOG_T(4, "info: QtSoundService::play(%u): no audio output; sounds are silent. %s:%d\n", id,
                   MLOG_AT);
        warned_ = true;
        return;
    }
    Player &p = *it->second;
    if (!p.player) {
        p.player = std::make_unique<QMediaPlayer>();
        p.output = std::make_unique<QAudioOutput>();
        p.player->setAudioOutput(p.output.get());
        p.player->setSource(QUrl::fromLocalFile(QString::fromStdString(p.path)));
    }
    // Rewinding first makes a repeated play() start from the beginning, even while the sound is
    // still running.
    p.player->setPosition(0);
    p.player->play();
}

void QtSoundService::dispose(uint32_t id) {
    // Erasing the entry destroys its player, which ends a sound still being played. An unknown id
    // changes nothing.
    sounds_.erase(id);
}

// Follows the id rules of QtSoundService: 0 for a missing file, and kVibrate is never handed out.
uint32_t RecordingSounds::create_sound(const std::string &path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return 0;
    uint32_t id = next_++;
    if (id == kVibrate) id = next_++;
    paths_[id] = path;
    events_.push_back({Event::created, id, path});
    return id;
}

void RecordingSounds::play(uint32_t id) {
    auto it = paths_.find(id);
    if (id != kVibrate && it == paths_.end()) return;  // a disposed or unknown sound plays nothing
    // A vibration has no entry in paths_ and is recorded with an empty path.
    events_.push_back({Event::played, id, it == paths_.end() ? std::string() : it->second});
}

void RecordingSounds::dispose(uint32_t id) {
    // Only an id that was present is recorded, so disposing twice leaves one event.
    if (paths_.erase(id)) events_.push_back({Event::disposed, id, {}});
}

// Paths come in playing order with repeats kept: beep, vibration, beep gives two entries here and
// 1 from vibrations().
std::vector<std::string> RecordingSounds::played_paths() const {
    std::vector<std::string> out;
    for (const auto &e : events_)
        if (e.kind == Event::played && e.id != kVibrate) out.push_back(e.path);
    return out;
}

int RecordingSounds::vibrations() const {
    int n = 0;
    for (const auto &e : events_)
        if (e.kind == Event::played && e.id == kVibrate) ++n;
    return n;
}

// ---- album

FolderAlbum::FolderAlbum(MainLoop &loop, std::string folder) : loop_(loop), folder_(std::move(folder)) {
    // An empty folder name selects a subfolder of the user's pictures location, or of Pictures
    // under the home folder when the platform reports none.
    if (folder_.empty()) {
        QString pics = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
        if (pics.isEmpty())
            pics = QStandardPaths::writableLocation(QStandardPaths::HomeLocation) + "/Pictures";
        folder_ = path_join(pics.toStdString(), "mlib cam");
    }
}

void FolderAlbum::save(const QImage &picture, std::function<void(int)> done) {
    int result = 0;
    // Tested first, so a save during a pending one is refused before anything touches the disk.
    if (busy_) {
        result = kAlbumBusy;
    } else if (picture.isNull()) {
        result = -1;
    } else if (!make_dirs(folder_)) {
        result = kAlbumAccessDenied;
    } else {
        QByteArray bytes;
        QBuffer buf(&bytes);
        buf.open(QIODevice::WriteOnly);
        picture.save(&buf, "PNG");
        std::string path;
        // Takes the lowest free number: with IMG_1 and IMG_2 present the picture becomes IMG_3,
        // and if IMG_1 is later deleted its number is used again. If exists() hits an error it
        // returns false, the search ends, and the write decides the result.
        for (int n = 1;; ++n) {
            path = path_join(folder_, "IMG_" + std::to_string(n) + ".png");
            std::error_code ec;
            if (!std::filesystem::exists(path, ec)) break;
        }
        if (!write_file_atomic(path, std::string_view(bytes.constData(), size_t(bytes.size()))))
            result = kAlbumAccessDenied;
        else
            // Where the picture went is for the owner: the default log (level 2) keeps it.
            MLOG_T(2, "info: FolderAlbum::save() wrote %s. %s:%d\n", path.c_str(), MLOG_AT);
    }
    if (result != 0)
        MLOG_T(1, "err: FolderAlbum::save() into %s failed with %d. %s:%d\n", folder_.c_str(), result,
               MLOG_AT);
    // The file is already written by now, but the album stays busy until the posted task has run.
    // A refused save leaves the flag alone, because it belongs to the earlier one.
    if (result != kAlbumBusy) busy_ = true;
    // The task reaches busy_ through this, so the album must still exist when the loop runs it.
    loop_.post([this, result, done = std::move(done)] {
        // Cleared before done is called, so the callback can start the next save itself.
        if (result != kAlbumBusy) busy_ = false;
        if (done) done(result);
    });
}

void RecordingAlbum::save(const QImage &picture, std::function<void(int)> done) {
    ++attempts_;
    // The result is copied at the time of the call; changing result_ before the loop runs does not
    // alter this save. attempts_ counts failures too, while saved_ grows only on 0.
    int result = result_;
    if (result == 0) saved_.push_back(picture);
    loop_.post([result, done = std::move(done)] {
        if (done) done(result);
    });
}

// ---- URLs and mail

bool DesktopUrlOpener::open(const std::string &url) {
    bool ok = QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
    if (!ok) MLOG_T(2, "warn: DesktopUrlOpener::open(%s): no handler took it. %s:%d\n", url.c_str(), MLOG_AT);
    return ok;
}

std::string mailto_url(const MailDraft &draft) {
    auto enc = [](const std::string &s) {
        return QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(s))).toStdString();
    };
    std::string url = "mailto:";
    // Recipients are encoded one by one so that the commas between them stay literal separators.
    for (size_t i = 0; i < draft.to.size(); ++i) url += (i ? "," : "") + enc(draft.to[i]);
    // The first field present gets "?" and a following one "&": subject "Hi you" with body "x"
    // gives "mailto:?subject=Hi%20you&body=x", and a body alone gives "mailto:?body=x".
    char sep = '?';
    if (!draft.subject.empty()) {
        url += sep + std::string("subject=") + enc(draft.subject);
        sep = '&';
    }
    if (!draft.body.empty()) url += sep + std::string("body=") + enc(draft.body);
    return url;
}

void DesktopMailComposer::compose(const MailDraft &draft, std::function<void(MailResult)> done) {
    if (!draft.attachments.empty())
        MLOG_T(2, "warn: DesktopMailComposer: %zu attachment(s) cannot travel in a mailto URL. %s:%d\n",
               draft.attachments.size(), MLOG_AT);
    // The outcome is that of opening the URL: sent means a handler accepted the draft, not that a
    // message has left.
    bool ok = opener_.open(mailto_url(draft));
    loop_.post([ok, done = std::move(done)] {
        if (done) done(ok ? MailResult::sent : MailResult::failed);
    });
}

void RecordingMailComposer::compose(const MailDraft &draft, std::function<void(MailResult)> done) {
    drafts.push_back(draft);
    MailResult r = result;
    loop_.post([r, done = std::move(done)] {
        if (done) done(r);
    });
}

// ---- share

void ClipboardShareSheet::share(const ShareItems &items, std::function<void(bool)> done) {
    bool ok = false;
    if (QClipboard *cb = QGuiApplication::clipboard()) {
        // A picture takes precedence, and the text of the same items is then not copied. Without a
        // clipboard nothing is copied and done gets false.
        if (!items.picture.isNull())
            cb->setImage(items.picture);
        else
            cb->setText(QString::fromStdString(items.text));
        ok = true;
    }
    loop_.post([ok, done = std::move(done)] {
        if (done) done(ok);
    });
}

void RecordingShareSheet::share(const ShareItems &items, std::function<void(bool)> done) {
    shared.push_back(items);
    bool ok = completed;
    loop_.post([ok, done = std::move(done)] {
        if (done) done(ok);
    });
}

// ---- sets

std::unique_ptr<UiServices> UiServices::desktop(MainLoop &loop, std::string album_folder) {
    auto s = std::make_unique<UiServices>();
    s->sounds = std::make_unique<QtSoundService>();
    s->album = std::make_unique<FolderAlbum>(loop, std::move(album_folder));
    // The opener is made before the mail composer, which is handed *urls. Moving the unique_ptr
    // into the set afterwards leaves the object at the same address.
    auto urls = std::make_unique<DesktopUrlOpener>();
    s->mail = std::make_unique<DesktopMailComposer>(loop, *urls);
    s->urls = std::move(urls);
    s->share = std::make_unique<ClipboardShareSheet>(loop);
    return s;
}

std::unique_ptr<UiServices> UiServices::recording(MainLoop &loop, Doubles *out) {
    auto s = std::make_unique<UiServices>();
    auto sounds = std::make_unique<RecordingSounds>();
    auto album = std::make_unique<RecordingAlbum>(loop);
    auto urls = std::make_unique<RecordingUrlOpener>();
    auto mail = std::make_unique<RecordingMailComposer>(loop);
    auto share = std::make_unique<RecordingShareSheet>(loop);
    // The plain pointers are taken before the moves below, which leave the local pointers null.
    // They do not own the doubles and are valid only as long as the returned set keeps them.
    if (out) *out = Doubles{sounds.get(), album.get(), urls.get(), mail.get(), share.get()};
    s->sounds = std::move(sounds);
    s->album = std::move(album);
    s->urls = std::move(urls);
    s->mail = std::move(mail);
    s->share = std::move(share);
    return s;
}

}  // namespace platform::ui
