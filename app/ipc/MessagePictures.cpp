/*
 * Maps a serial number and a token to a cache path, and carries pictures from a fetch function
 * through decoding and the main loop to that path. load() and store() both go through path(), so a
 * refused name reads as null and stores as false. Thumbnails run on queue_ and use the loader's
 * own members; full pictures run on detached threads with copies plus the Shared block. Teardown
 * depends on its order: cancel shutdown, drain the queue, then wait for Shared::full to reach
 * zero.
 */
#include "app/ipc/MessagePictures.h"

#include <sys/stat.h>

#include <chrono>

#include "app/ipc/TAVUAgent.h"
#include "app/ipc/main_handoff.h"
#include "mcore/printf_ex.h"
#include "platform/paths.h"

PRINTF_EX_MODULE("app.ipc.screens.MessagePictures")

namespace ipc {

// ---- cache ----------------------------------------------------------------------------------------

std::optional<std::string> MessagePictureCache::folder(const std::string &sn) const {
    if (!isSafePathComponent(sn)) return std::nullopt;
    return platform::path_join(platform::path_join(home_, "tmp"), sn);
}

std::optional<std::string> MessagePictureCache::path(const std::string &sn, const std::string &token) const {
    const std::optional<std::string> dir = folder(sn);
    // The suffix makes the file name four bytes longer than the token, so both forms must be
    // accepted.
    if (!dir || !isSafePathComponent(token) || !isSafePathComponent(token + ".jpg")) return std::nullopt;
    return platform::path_join(*dir, token + ".jpg");
}

platform::ImagePtr MessagePictureCache::load(const std::string &sn, const std::string &token) const {
    const std::optional<std::string> file = path(sn, token);
    return file ? platform::load_image_file(*file) : nullptr;
}

bool MessagePictureCache::store(const std::string &sn, const std::string &token, const platform::Image &img,
                                double quality, bool makeFolder) const {
    const std::optional<std::string> file = path(sn, token);
    if (!file) {
        MLOG_T(2, "warn: store(sn[%zu bytes], token[%zu bytes]) no file name: shown, not cached. %s:%d\n",
               sn.size(), token.size(), MLOG_AT);
        return false;
    }
    const std::string dir = *folder(sn);
    struct stat st {};
    const bool exists = ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    // With makeFolder the result of make_dirs() decides alone; without it the stat() result does,
    // and a plain file of that name counts as no folder. Encoding comes after, so a picture with
    // nowhere to go costs none.
    if (makeFolder ? !platform::make_dirs(dir) : !exists) return false;
    const std::optional<std::string> jpeg = platform::encode_jpeg(img, quality);
    if (!jpeg || !platform::write_file_atomic(*file, *jpeg)) {
        MLOG_T(1, "err: store(sn[%s], token[%s]) failed when writing the picture. %s:%d\n", sn.c_str(),
               token.c_str(), MLOG_AT);
        return false;
    }
    return true;
}

PictureFetch servicePictureFetch(std::shared_ptr<TAVUMsgAgent> utils) {
    // Holds the agent by shared_ptr, so it lives as long as the last copy of this function,
    // including the copies taken by full-picture threads.
    return [utils](const std::string &sn, const std::string &token, int64_t timeoutSec,
                   const std::shared_ptr<platform::CancelToken> &cancel) -> Text {
        const std::string data = "{sess:{nid:\"" + TAVUMsgAgent::escapeText(utils->tavuBuildNid()) +
                                 "\",sn:\"" + TAVUMsgAgent::escapeText(sn) + "\"},token:\"" +
                                 TAVUMsgAgent::escapeText(token) + "\"}";
        const Text url = utils->tavuBuildURL("ccm_pic_get", data);
        if (!url) return std::nullopt;
        return utils->downloadURL(*url, timeoutSec, cancel);
    };
}

// ---- loader ---------------------------------------------------------------------------------------

MessagePictureLoader::MessagePictureLoader(platform::Threads &threads, platform::MainLoop &loop,
                                           MessagePictureCache cache, PictureFetch fetch, size_t width)
    : threads_(threads),
      loop_(loop),
      cache_(std::move(cache)),
      fetch_(std::move(fetch)),
      queue_(threads.make_queue("ipc.msgpics", width)) {}

MessagePictureLoader::~MessagePictureLoader() {
    // Must come before the reset. This destructor occupies the main thread, so a worker waiting
    // for its hand-off could never get one and the reset would wait on it.
    shared_->shutdown.cancel();
    // Waits for the running thumbnails: their downloads stopped and their hand-offs are given up.
    queue_.reset();
    std::unique_lock<std::mutex> lk(shared_->m);
    // Full-picture threads are not in queue_, so their count is awaited here. After ten seconds
    // the destructor goes on regardless; a late thread still owns Shared through its own pointer.
    if (!shared_->cv.wait_for(lk, std::chrono::seconds(10), [&] { return shared_->full == 0; }))
        MLOG_T(1, "err: ~MessagePictureLoader() full-picture threads still running. %s:%d\n", MLOG_AT);
}

Text MessagePictureLoader::fetchUntilShutdown(const std::string &sn, const std::string &token,
                                              int64_t timeoutSec) const {
    auto cancel = std::make_shared<platform::CancelToken>();
    const uint64_t sub = shared_->shutdown.subscribe([cancel] { cancel->cancel(); });
    Text bytes = fetch_(sn, token, timeoutSec, cancel);
    shared_->shutdown.unsubscribe(sub);
    return bytes;
}

void MessagePictureLoader::queueThumbnail(const std::string &sn, const std::string &token, Show show) {
    if (token.empty()) return;
    // The operation ignores the queue's cancel: a running download finishes. Only the loader's end
    // stops it.
    queue_->add([this, sn, token, show = std::move(show)](const platform::CancelToken &) {
        Text bytes = fetchUntilShutdown(sn, token, kThumbnailTimeoutSec);
        platform::ImagePtr img = bytes ? platform::decode_image(*bytes) : nullptr;
        bytes.reset();
        if (!img || shared_->shutdown.cancelled()) return;
        // A given-up hand-off returns before the store, so a picture that was not shown leaves no
        // file. With an empty show the hand-off is skipped and the picture is cached directly.
        if (show && !run_on_main_unless(
                        loop_, [&] { show(img); }, [&] { return shared_->shutdown.cancelled(); }))
            return;
        cache_.store(sn, token, *img, kThumbnailQuality, true);
    });
}

bool MessagePictureLoader::fetchFull(const std::string &sn, const std::string &token,
                                     std::function<bool()> wanted, Show show,
                                     std::function<void(bool)> done) {
    // Members are copied to locals because naming one inside the [=] lambda would capture this,
    // which a late thread may outlive.
    std::shared_ptr<Shared> shared = shared_;
    {
        // Counted before the thread starts; otherwise the destructor could read zero and leave
        // while a thread is about to run.
        std::lock_guard<std::mutex> g(shared->m);
        ++shared->full;
    }
    auto end = [shared] {
        std::lock_guard<std::mutex> g(shared->m);
        --shared->full;
        shared->cv.notify_all();
    };
    platform::MainLoop *loop = &loop_;
    const MessagePictureCache cache = cache_;
    const PictureFetch fetch = fetch_;
    const bool started = threads_.detach("ipc.msgpic", [=] {
        auto cancel = std::make_shared<platform::CancelToken>();
        const uint64_t sub = shared->shutdown.subscribe([cancel] { cancel->cancel(); });
        Text bytes = token.empty() ? Text() : fetch(sn, token, kFullTimeoutSec, cancel);
        shared->shutdown.unsubscribe(sub);
        platform::ImagePtr img = bytes ? platform::decode_image(*bytes) : nullptr;
        bytes.reset();
        bool shown = false;
        auto gone = [&] { return shared->shutdown.cancelled(); };
        run_on_main_unless(
            *loop,
            [&] {
                // wanted() is asked at display time and only for a decoded picture. If the
                // hand-off is given up, shown stays false and nothing is stored.
                shown = img && wanted();
                if (shown) show(img);
            },
            gone);
        if (shown) cache.store(sn, token, *img, kFullQuality, false);
        run_on_main_unless(
            *loop, [&] { done(shown); }, gone);
        end();
    });
    // No thread will run the lambda, so the count taken above is given back here.
    if (!started) end();
    return started;
}

void MessagePictureLoader::cancelAll() {
    queue_->cancel_all();
}

int64_t MessagePictureLoader::fullRunning() const {
    std::lock_guard<std::mutex> g(shared_->m);
    return shared_->full;
}

}  // namespace ipc
