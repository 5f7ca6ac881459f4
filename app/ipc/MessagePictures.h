// The picture cache of the message screens and the workers that fill it.
//
// Cache: "<home>/tmp/<sn>/<token>.jpg", one folder per camera, one JPEG per picture token. The
// service's serial numbers and tokens become file names only when isSafePathComponent accepts
// them (and the token with ".jpg"); any other picture is shown but never cached, so nothing
// outside the camera's folder is ever touched. Every file is written atomically.
//
// Loader: thumbnails are fetched on an operation queue of its own (two at a time), full pictures
// on a new thread each. A worker fetches and decodes, hands the picture to the main loop and waits
// until the main thread has shown it, then writes the cache file on its own thread. cancelAll()
// drops the operations that have not started; a running download finishes. Dropping the loader
// (main thread) ends its workers: downloads stop, hand-offs still waiting are given up, and the
// destructor waits until no worker runs.
//
// Threads: made, called and destroyed on the main thread. The callbacks run on the main thread;
// the fetch function runs on the workers.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/ipc/TAVUMsgAgent.h"
#include "platform/image.h"
#include "platform/main_loop.h"
#include "platform/threads.h"

namespace ipc {

class MessagePictureCache {
  public:
    explicit MessagePictureCache(std::string home) : home_(std::move(home)) {}
    // The camera's folder; none when the serial number cannot name one.
    std::optional<std::string> folder(const std::string &sn) const;
    // The file of a picture; none when the serial number or the token cannot name one.
    std::optional<std::string> path(const std::string &sn, const std::string &token) const;
    // The cached picture, or null.
    platform::ImagePtr load(const std::string &sn, const std::string &token) const;
    // Writes the picture as a JPEG of that quality (0..1). With makeFolder the camera's folder is
    // made with its parents when missing; without, the file is written only into an existing
    // folder. True when the file was written.
    bool store(const std::string &sn, const std::string &token, const platform::Image &img, double quality,
               bool makeFolder) const;

  private:
    std::string home_;
};

// Fetches the bytes of a picture token of a camera within the time-out; none on failure or when
// `cancel` is set meanwhile.
using PictureFetch = std::function<Text(const std::string &sn, const std::string &token, int64_t timeoutSec,
                                        const std::shared_ptr<platform::CancelToken> &cancel)>;
// The service's fetch: "ccm_pic_get" with {sess:{nid,sn},token} as a request URL, downloaded.
PictureFetch servicePictureFetch(std::shared_ptr<TAVUMsgAgent> utils);

class MessagePictureLoader {
  public:
    static constexpr int64_t kThumbnailTimeoutSec = 15;
    static constexpr int64_t kFullTimeoutSec = 30;
    static constexpr double kThumbnailQuality = 0.1;
    static constexpr double kFullQuality = 1.0;
    static constexpr size_t kThumbnailWidth = 2;

    using Show = std::function<void(const platform::ImagePtr &)>;

    MessagePictureLoader(platform::Threads &threads, platform::MainLoop &loop, MessagePictureCache cache,
                         PictureFetch fetch, size_t width = kThumbnailWidth);
    ~MessagePictureLoader();
    MessagePictureLoader(const MessagePictureLoader &) = delete;
    MessagePictureLoader &operator=(const MessagePictureLoader &) = delete;

    const MessagePictureCache &cache() const { return cache_; }

    // Queues a thumbnail: fetched (15 s) and decoded; `show` (may be empty) gets it on the main
    // thread while the worker waits; then it is cached at quality 0.1, the camera's folder made
    // when missing. Nothing happens for an empty token or when no picture comes.
    void queueThumbnail(const std::string &sn, const std::string &token, Show show);
    // Fetches a full picture (30 s) on a new thread. On the main thread: when a picture came and
    // `wanted()` holds, `show` gets it and, after the worker has cached it at quality 1.0 into the
    // camera's existing folder, `done(true)`; otherwise `done(false)` at once. False when no
    // thread could start (nothing is called then).
    bool fetchFull(const std::string &sn, const std::string &token, std::function<bool()> wanted, Show show,
                   std::function<void(bool shown)> done);
    // Drops the thumbnails that have not started.
    void cancelAll();
    size_t queued() const { return queue_->queued(); }
    size_t running() const { return queue_->running(); }
    // Full-picture threads running now.
    int64_t fullRunning() const;

  private:
    struct Shared {
        platform::CancelToken shutdown;
        std::mutex m;
        std::condition_variable cv;
        int64_t full = 0;
    };
    Text fetchUntilShutdown(const std::string &sn, const std::string &token, int64_t timeoutSec) const;

    platform::Threads &threads_;
    platform::MainLoop &loop_;
    MessagePictureCache cache_;
    PictureFetch fetch_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::unique_ptr<platform::OperationQueue> queue_;
};

}  // namespace ipc
