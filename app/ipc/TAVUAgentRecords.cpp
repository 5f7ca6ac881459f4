// The agent's operations of the live and message screens: snapshots, manual recording with its
// keep-alive, the message and recording lists with the record thumbnails, replay.
//
// Workers (the snapshot download, the record thumbnail tasks) only download, decode and write
// files. Which screen waits, the removal of its key and the call into it happen on the main
// thread, which the worker waits for.
#include <utility>

#include "app/ipc/TAVUAgent.h"
#include "app/ipc/main_handoff.h"
#include "app/ipc/reply_reading.h"
#include "mcore/json.h"
#include "mcore/printf_ex.h"

// Each public call stores the waiting screen under a key, sends one request and leaves the rest to
// a reply handler that looks the screen up again by that key. Handlers take a null message as a
// failed request, so a request that gets no reply and a refused one end in the same branch. A
// snapshot or a missing record thumbnail continues on a worker, which comes back to the main
// thread with the decoded picture. Manual recording also keeps state between calls: a flag, the
// camera, a timer and a generation number. Both lists and replay first cancel the thumbnail tasks
// of an earlier recording list.
PRINTF_EX_MODULE("app.ipc.tavua.TAVUAgent")

namespace ipc {

using namespace reply;

namespace {

json_object *dataOf(const MJsonMsgPtr &msg) {
    return msg ? msg->data() : nullptr;
}

// The data text of a picture request: a fresh node id, the camera and the picture's token.
std::string pictureRequest(TAVUMsgAgent &utils, const std::string &sn, const std::string &token) {
    // All three values end up inside quoted strings, so each is escaped; an unescaped quote in a
    // token would end its string early and change the request.
    return "{sess:{nid:\"" + TAVUMsgAgent::escapeText(utils.tavuBuildNid()) + "\",sn:\"" +
           TAVUMsgAgent::escapeText(sn) + "\"},token:\"" + TAVUMsgAgent::escapeText(token) + "\"}";
}

// <home>/tmp/<sn>/<token>.jpg when both can name a file.
std::optional<std::string> thumbnailPath(const std::string &home, const std::string &sn,
                                         const std::string &token) {
    // The token is checked alone and again with its suffix, because the suffixed form is the name
    // that reaches the disk. A token such as "../../x" gives no path, so it is neither looked up
    // in the cache nor written to it.
    if (!isSafePathComponent(sn) || !isSafePathComponent(token) || !isSafePathComponent(token + ".jpg"))
        return std::nullopt;
    return platform::path_join(platform::path_join(platform::path_join(home, "tmp"), sn), token + ".jpg");
}

}  // namespace

// A missing ret is a failure, but a ret without a code, or with an empty one, is a success:
// {ret:{}} and {ret:{code:""}} give true, {ret:{code:"x"}} and {} give false.
bool TAVUAgent::retSuccess(const MJsonMsgPtr &msg) {
    json_object *ret = child(dataOf(msg), "ret");
    if (!ret) return false;
    const Text code = ret->type == JSON_OBJECT ? valueText(child(ret, "code")) : std::nullopt;
    return !code || code->empty();
}

std::optional<std::string> TAVUAgent::recordThumbnailPath(const std::string &sn,
                                                          const std::string &token) const {
    return thumbnailPath(p_.paths().home(), sn, token);
}

// Loaded on first use and then shared by the entries that need it. A failed load is not
// remembered, so the next call tries again, and callers may get null.
platform::ImagePtr TAVUAgent::placeholder() {
    if (!placeholder_) {
        if (auto path = p_.paths().resource_path(kPlaceholderImage, ""))
            placeholder_ = platform::load_image_file(*path);
        if (!placeholder_)
            MLOG_T(2, "warn: placeholder() no bundle picture [%s]. %s:%d\n", kPlaceholderImage, MLOG_AT);
    }
    return placeholder_;
}

// ---- snapshot ------------------------------------------------------------------------------------

void TAVUAgent::TAVU_Snapshot(const Text &sn, const TAVUAgentDelegatePtr &ref) {
    // The screen and the camera are stored before the request goes out, because getSnapshotURL
    // reads both back from their keys.
    setRef("snapshot", ref);
    setRefSn("snapshot_sn", sn);
    failLater(&TAVUAgent::getSnapshotURL, utils_->ccm_snapshot(sn, completion(&TAVUAgent::getSnapshotURL)));
}

// The early exits answer the screen but leave the "snapshot" key in place; it is removed when a
// download ends or its thread cannot start.
void TAVUAgent::getSnapshotURL(const MJsonMsgPtr &msg) {
    TAVUAgentDelegatePtr s = refScreen("snapshot");
    if (!retSuccess(msg)) {
        if (s) s->TAVU_SnapshotDone(nullptr);
        return;
    }
    const Text token = valueText(child(msg->data(), "token"));
    if (!token) {
        // Nothing names the picture: there is nothing to fetch.
        MLOG_T(2, "warn: getSnapshotURL(msg[%p]) reply without token: no picture. %s:%d\n",
               static_cast<void *>(msg.get()), MLOG_AT);
        if (s) s->TAVU_SnapshotDone(nullptr);
        return;
    }
    // The camera comes from the key set by TAVU_Snapshot, not from the reply. If no URL can be
    // built, the worker gets an empty one, skips the download and still reports a null picture.
    const Text url =
        utils_->tavuBuildURL("ccm_pic_get", pictureRequest(*utils_, orEmpty(refSn("snapshot_sn")), *token));
    startSnapshotDownload(orEmpty(url));
}

// The worker may outlive the agent, so it shares ownership of the message agent, the shutdown
// token and the counter, and holds the agent itself only weakly. The main loop is a plain pointer
// and has to outlive the worker.
void TAVUAgent::startSnapshotDownload(const std::string &url) {
    std::weak_ptr<TAVUAgent> weak = weak_from_this();
    std::shared_ptr<TAVUMsgAgent> utils = utils_;
    std::shared_ptr<platform::CancelToken> shutdown = shutdown_;
    std::shared_ptr<std::atomic<int64_t>> running = snapshots_;
    platform::MainLoop *loop = &p_.main_loop();
    // Counted before the thread exists, so the number is never zero while a worker is about to
    // run; a failed start takes it back below.
    running->fetch_add(1);
    const bool started = p_.threads().detach("ipc.snapshot", [=] {
        auto cancel = std::make_shared<platform::CancelToken>();
        // Shutdown is passed on to this download's own token, which interrupts a running transfer.
        // The subscription ends with the download, as there is nothing left to cancel.
        const uint64_t sub = shutdown->subscribe([cancel] { cancel->cancel(); });
        Text bytes = url.empty() ? Text() : utils->downloadURL(url, kSnapshotTimeoutSec, cancel);
        shutdown->unsubscribe(sub);
        platform::ImagePtr img = bytes ? platform::decode_image(*bytes) : nullptr;
        // The encoded bytes are released before the wait for the main thread, so they are not held
        // alongside the decoded picture.
        bytes.reset();
        run_on_main_unless(
            *loop,
            [&] {
                auto self = weak.lock();
                if (!self) return;
                TAVUAgentDelegatePtr s = self->refScreen("snapshot");
                if (s) s->TAVU_SnapshotDone(img);
                self->removeRef("snapshot");
            },
            [&] { return shutdown->cancelled(); });
        // Counted down after the handoff, so a count of zero means that no worker still has a
        // screen to call or a key to remove.
        running->fetch_sub(1);
    });
    if (!started) {
        running->fetch_sub(1);
        // The screen is fetched before its key is removed, since the key is the only way to find
        // it.
        TAVUAgentDelegatePtr s = refScreen("snapshot");
        removeRef("snapshot");
        if (s) s->TAVU_SnapshotDone(nullptr);
    }
}

// ---- manual recording ---------------------------------------------------------------------------------

void TAVUAgent::TAVU_Record(const Text &sn, const TAVUAgentDelegatePtr &ref) {
    setRef("record", ref);
    setRefSn("record_sn", sn);
    failLater(&TAVUAgent::getRecordStatus,
              utils_->ccm_record_task_get(sn, completion(&TAVUAgent::getRecordStatus)));
}

// A start and a stop both pass through here, so the card of the tapped camera is checked even when
// the tap is meant to stop a recording. The failing exits keep the "record" key.
void TAVUAgent::getRecordStatus(const MJsonMsgPtr &msg) {
    TAVUAgentDelegatePtr s = refScreen("record");
    if (!retSuccess(msg)) {
        if (s) s->TAVU_RecordDone(false, std::nullopt);
        return;
    }
    const Text sdReady = valueText(child(msg->data(), "sd_ready"));
    MLOG(4, "sd_ready: %s\n", C(sdReady));
    // The comparison is with the exact text "1"; a missing value or the number 1.0 counts as not
    // ready.
    if (sdReady != Text("1")) {
        if (s) s->TAVU_RecordDone(false, localized("mcs_sdcard_not_ready"));
        return;
    }
    // A stop goes to the camera the recording was started on, whichever camera was tapped.
    const bool stop = isRecording_;
    const Text sn = stop && recordingSn_ ? recordingSn_ : refSn("record_sn");
    std::weak_ptr<TAVUAgent> weak = weak_from_this();
    // The camera travels with the request, because another tap can change "record_sn" before the
    // answer arrives.
    const std::string target = orEmpty(sn);
    const int64_t rc = utils_->ccm_record_task_set_keep(sn, stop ? kStopValue : kKeepValue,
                                                        [weak, target](const MJsonMsgPtr &m) {
                                                            if (auto self = weak.lock())
                                                                self->onRecord(m, target);
                                                        });
    // A request that could not be sent is answered with a null message. It is posted rather than
    // called directly, so the screen is not called back from inside this handler.
    if (rc < 0)
        p_.main_loop().post([weak, target] {
            if (auto self = weak.lock()) self->onRecord(nullptr, target);
        });
}

// Shared by a confirmed stop and a failed keep-alive. Timer id 0 stands for no timer, and the
// "record" key is left to the caller.
void TAVUAgent::stopKeepRecord() {
    if (keepRecord_timer_) p_.main_loop().cancel_timer(keepRecord_timer_);
    keepRecord_timer_ = 0;
    isRecording_ = false;
    recordingSn_.reset();
}

// The answer does not say whether it belongs to a start or a stop; isRecording_ at this moment
// decides. A refusal drops the key but leaves the flag and the timer alone, so after a refused
// stop the keep-alives go on.
void TAVUAgent::onRecord(const MJsonMsgPtr &msg, const std::string &sn) {
    TAVUAgentDelegatePtr s = refScreen("record");
    if (!retSuccess(msg)) {
        removeRef("record");
        if (s) s->TAVU_RecordDone(false, std::nullopt);
        return;
    }
    if (!isRecording_) {
        isRecording_ = true;
        recordingSn_ = sn;
        // Tells recordings apart: an answer to a keep-alive of recording 1 that arrives during
        // recording 2 no longer matches and is ignored.
        ++recordGeneration_;
        std::weak_ptr<TAVUAgent> weak = weak_from_this();
        if (keepRecord_timer_) p_.main_loop().cancel_timer(keepRecord_timer_);
        // The timer repeats until it is cancelled; on_keepRecord_timer does not arm it again.
        keepRecord_timer_ = p_.main_loop().add_timer(kKeepRecordMs, [weak](platform::TimerId) {
            if (auto self = weak.lock()) self->on_keepRecord_timer();
        });
        // The key stays: the keep-alive reports to the screen.
    } else {
        stopKeepRecord();
        removeRef("record");
    }
    // Called after the state has changed, so a screen that reads isRecording() in its callback
    // sees true after a start and false after a stop.
    if (s) s->TAVU_RecordDone(true, std::nullopt);
}

void TAVUAgent::on_keepRecord_timer() {
    std::weak_ptr<TAVUAgent> weak = weak_from_this();
    const uint64_t generation = recordGeneration_;
    // The answer of a keep-alive for an earlier recording changes nothing.
    auto done = [weak, generation](const MJsonMsgPtr &m) {
        auto self = weak.lock();
        if (self && self->isRecording_ && self->recordGeneration_ == generation) self->keepRecordDone(m);
    };
    // A keep-alive that cannot be sent goes through the same check with a null message, and so
    // ends the recording just as a refusal does.
    if (utils_->ccm_record_task_set_keep(recordingSn_, kKeepValue, done) < 0)
        p_.main_loop().post([done] { done(nullptr); });
}

void TAVUAgent::keepRecordDone(const MJsonMsgPtr &msg) {
    if (retSuccess(msg)) return;
    MLOG_T(2, "warn: keepRecordDone(msg[%p{%s}]) the camera did not keep the recording: it ended. %s:%d\n",
           static_cast<void *>(msg.get()), typeOf(msg), MLOG_AT);
    stopKeepRecord();
    TAVUAgentDelegatePtr s = refScreen("record");
    // True together with a cleared isRecording_ is what a normal stop reports as well, so the
    // screen sees the recording as ended. The key stays.
    if (s) s->TAVU_RecordDone(true, std::nullopt);
}

// ---- the recording list and its thumbnails --------------------------------------------------------------

void TAVUAgent::TAVU_GetRecordList(const Text &sn, int64_t start, const TAVUAgentDelegatePtr &ref) {
    operation_->cancel_all();
    setRef("recordlist", ref);
    setRefSn("recordlist_sn", sn);
    // The counts are negative and reach back from start: 30 entries for the newest page, 20 for a
    // later one.
    const int64_t counts = start == kNewestPage ? kFirstRecordPage : kNextPage;
    failLater(&TAVUAgent::TAVU_getRecordListDone,
              utils_->ccm_msg_get(sn, 0, 0, 0, std::string("record"), start, counts,
                                  completion(&TAVUAgent::TAVU_getRecordListDone)));
}

// More lenient than retSuccess: data without any ret is accepted, so {messages:[]} is an empty
// page and not a failure.
void TAVUAgent::TAVU_getRecordListDone(const MJsonMsgPtr &msg) {
    TAVUAgentDelegatePtr s = refScreen("recordlist");
    json_object *data = dataOf(msg);
    json_object *ret = child(data, "ret");
    const Text code = ret && ret->type == JSON_OBJECT ? valueText(child(ret, "code")) : std::nullopt;
    if (!data || (code && !code->empty())) {
        if (s) s->TAVU_GetRecordListDone(false, {}, false);
        return;
    }
    const std::vector<json_object *> messages = elements(child(data, "messages"));
    if (messages.empty()) {
        if (s) s->TAVU_GetRecordListDone(true, {}, false);
        return;
    }
    const int64_t bound = intValue(child(data, "bound"), 0);
    const std::string listSn = orEmpty(refSn("recordlist_sn"));
    std::vector<AlarmInfoPtr> entries;
    for (json_object *m : messages) {
        AlarmInfoPtr info = AlarmInfo::initWithJson(m);
        // Dropped before the cache lookup, so a recording without length costs no download.
        if (info->length == 0) continue;
        const std::optional<std::string> path = recordThumbnailPath(info->sn, info->img);
        platform::ImagePtr cached = path ? platform::load_image_file(*path) : nullptr;
        // A cache file that cannot be decoded counts as a miss; the download then replaces it.
        if (cached) {
            info->real_img = cached;
        } else {
            info->real_img = placeholder();
            // The task may start at once, yet its refreshImage comes after the list, because it
            // needs the main thread, which is busy here until the list is delivered.
            downloadImgOnRecordView(info, listSn);
        }
        entries.push_back(std::move(info));
    }
    if (s) s->TAVU_GetRecordListDone(true, entries, bound == 1 || bound == -1);
}

// The task copies the token and the id instead of holding the entry, which belongs to the screen
// once the list is delivered.
void TAVUAgent::downloadImgOnRecordView(const AlarmInfoPtr &entry, const std::string &sn) {
    std::weak_ptr<TAVUAgent> weak = weak_from_this();
    std::shared_ptr<TAVUMsgAgent> utils = utils_;
    platform::MainLoop *loop = &p_.main_loop();
    const std::string home = p_.paths().home();
    const std::string token = entry->img;
    const int64_t msgId = entry->msg_id;
    operation_->add([weak, utils, loop, home, sn, token, msgId](const platform::CancelToken &tok) {
        auto cancel = std::make_shared<platform::CancelToken>();
        const uint64_t sub = tok.subscribe([cancel] { cancel->cancel(); });
        const Text url = utils->tavuBuildURL("ccm_pic_get", pictureRequest(*utils, sn, token));
        Text bytes = url ? utils->downloadURL(url, kThumbnailTimeoutSec, cancel) : Text();
        tok.unsubscribe(sub);
        platform::ImagePtr img = bytes ? platform::decode_image(*bytes) : nullptr;
        bytes.reset();
        // Without a picture the entry keeps its placeholder and nothing is stored, so the next
        // list tries again.
        if (!img) return;
        run_on_main_unless(
            *loop,
            [&] {
                auto self = weak.lock();
                TAVUAgentDelegatePtr s = self ? self->refScreen("recordlist") : nullptr;
                if (s && s->respondsTo(TAVUCallback::refreshImage))
                    s->refreshImage(TAVURecordImage{img, msgId});
            },
            [&] { return tok.cancelled(); });
        // Caching comes after the handoff and does not depend on it: a picture whose token cannot
        // name a file is still shown, and one that no screen took is still stored.
        const std::optional<std::string> path = thumbnailPath(home, sn, token);
        if (!path) {
            MLOG_T(2,
                   "warn: downloadImgOnRecordView(sn[%zu bytes], token[%zu bytes]) no file name: not cached. "
                   "%s:%d\n",
                   sn.size(), token.size(), MLOG_AT);
            return;
        }
        const std::string folder = platform::path_join(platform::path_join(home, "tmp"), sn);
        // The picture is encoded again, so the cache holds JPEG whatever format was received.
        std::optional<std::string> jpeg = platform::encode_jpeg(*img, 1.0);
        if (!platform::make_dirs(folder) || !jpeg || !platform::write_file_atomic(*path, *jpeg))
            MLOG_T(1, "err: downloadImgOnRecordView(sn[%s]) failed when writing the thumbnail. %s:%d\n",
                   sn.c_str(), MLOG_AT);
    });
}

// ---- the message list ---------------------------------------------------------------------------------

void TAVUAgent::TAVU_GetInfoList(const Text &sn, int64_t start, const TAVUAgentDelegatePtr &ref) {
    operation_->cancel_all();
    setRef("info", ref);
    setRefSn("info_sn", sn);
    const int64_t counts = start == kNewestPage ? kFirstInfoPage : kNextPage;
    failLater(&TAVUAgent::TAVU_getInfoListDone,
              utils_->ccm_msg_get(sn, 0, 0, 0, std::nullopt, start, counts,
                                  completion(&TAVUAgent::TAVU_getInfoListDone)));
}

void TAVUAgent::TAVU_getInfoListDone(const MJsonMsgPtr &msg) {
    TAVUAgentDelegatePtr s = refScreen("info");
    json_object *data = dataOf(msg);
    len_str r{0, nullptr};
    MJsonMsgAgent::getMsgResult(msg, &r);
    const int64_t bound = intValue(child(data, "bound"), 0);
    if (!data || r.len != 0) {
        // Failed and empty replies report the bound as reached here, while the recording list
        // reports false in the same cases.
        if (s) s->TAVU_GetInfoListDone(false, {}, true);
        return;
    }
    const std::vector<json_object *> messages = elements(child(data, "messages"));
    if (messages.empty()) {
        if (s) s->TAVU_GetInfoListDone(true, {}, true);
        return;
    }
    const Text sn = refSn("info_sn");
    // Without a device only the counters below are skipped; the page is still delivered.
    MDevicePtr dev = sn ? devList_->getDevice(*sn) : nullptr;
    if (dev) {
        const int64_t total = intValue(child(data, "total"), 0);
        const int64_t maxId = intValue(child(data, "max_id"), 0);
        const int64_t minId = intValue(child(data, "min_id"), 0);
        if (total != 0) dev->aboutMsgIDCounts = total;
        if (maxId != 0) {
            dev->setMaxMsgID(maxId);
            // Pulls the read marker into the service's range: a marker of 60 with max_id 50
            // becomes 50, and with min_id 70 it then becomes 70. Missing or zero ids leave it
            // alone.
            if (maxId < dev->readedMsgID()) dev->setReadedMsgID(maxId);
        }
        if (minId != 0) {
            dev->setMinMsgID(minId);
            if (dev->readedMsgID() < minId) dev->setReadedMsgID(minId);
        }
    }
    std::vector<AlarmInfoPtr> entries;
    for (json_object *m : messages) {
        AlarmInfoPtr info = AlarmInfo::initWithJson(m);
        if (info->msg_id == 0) continue;
        // Reached only for an entry that is kept, so a page holding nothing but zero ids leaves a
        // negative highest id as it is.
        if (dev && dev->maxMsgID() < 0) dev->setMaxMsgID(0);
        entries.push_back(std::move(info));
    }
    removeRef("info");
    if (s) s->TAVU_GetInfoListDone(true, entries, bound == 1 || bound == -1);
}

// ---- replay ---------------------------------------------------------------------------------------------

void TAVUAgent::TAVU_Replay(const Text &sn, const Text &profile_token, const Text &protocol,
                            const TAVUAgentDelegatePtr &ref) {
    operation_->cancel_all();
    setRef("replay", ref);
    failLater(&TAVUAgent::TAVU_replay,
              utils_->ccm_replay(sn, profile_token, protocol, completion(&TAVUAgent::TAVU_replay)));
}

// The URL alone decides; the ret code is not looked at. The "replay" key stays in both cases.
void TAVUAgent::TAVU_replay(const MJsonMsgPtr &msg) {
    TAVUAgentDelegatePtr s = refScreen("replay");
    json_object *data = dataOf(msg);
    const Text url = valueText(child(data, "url"));
    if (data && url && !url->empty()) {
        MLOG(4, "ipc list view get media url succeed, play it\n");
        if (s) s->TAVU_ReplayDone(true, url);
        return;
    }
    if (data) MLOG(4, "ipc list view get media url failed\n");
    if (s) s->TAVU_ReplayDone(false, std::nullopt);
}

}  // namespace ipc
