// MJsonMsgAgent: the transport of the cloud client.
//
// Every exchange with the cloud service is one HTTP GET whose URL carries the whole request
// (the core library's request URL form, at most 4095 characters), and every answer is relaxed
// JSON. The agent builds those URLs, sends them synchronously on the calling thread or on a new
// worker thread, parses the bodies into MJsonMsg replies, downloads raw bytes, and keeps the
// platform's network-activity indicator up while synchronous transfers run.
//
// Delivery: an asynchronous request hands its reply to its handler on the platform's main loop
// with post_and_wait, so the worker waits while the handler runs and drops its reference to the
// reply afterwards; handlers never run concurrently with each other or with the screens. An
// empty handler still sends the request and delivers nothing.
//
// Threads: screens call from the main thread; send() and sendURL() block for up to the time-out
// and belong on worker threads. Worker threads share the agent's transport state (held by
// shared ownership), so a request that is still running when the agent goes finishes safely.
// The handle counter and the transfer counter are atomic; no lock is held across a transfer.
//
// Logging (module "app.ipc.tavua.MJsonMsgAgent"): URLs, request data and reply texts carry node
// ids and password proofs, so they appear only in debug lines; error and warning lines give
// their lengths.
#pragma once
#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/ipc/MJsonMsg.h"
#include "mcore/len_str.h"
#include "platform/platform.h"

namespace ipc {

// A reply target and its selector in one callable: runs on the main thread with the reply.
using MsgHandler = std::function<void(const MJsonMsgPtr &msg)>;

// One asynchronous request: the URL built on the caller's thread and the reply handler.
struct MCall {
    Text url;
    MsgHandler onMsg;
};

// One background download. sRef, aryRef and lRef are the caller's own tags, handed back as
// they were given.
struct MDownloadTask {
    Text url;
    std::function<void(const std::shared_ptr<MDownloadTask> &task)> onData;
    Text sRef;
    std::vector<std::any> aryRef;
    int64_t timeout = 0;  // seconds, 0 meaning the default
    Text data;            // the body once the transfer ended; nullopt on failure
    int64_t lRef = 0;
};
using DownloadHandler = std::function<void(const std::shared_ptr<MDownloadTask> &task)>;

class MJsonMsgAgent {
  public:
    static constexpr int64_t kDefaultTimeoutSec = 10;
    // The request URL with its NUL must fit in this.
    static constexpr int64_t kUrlBufSize = 4096;
    // How long the activity indicator stays up after the last transfer ended.
    static constexpr int64_t kActivityHideDelayMs = 100;

    explicit MJsonMsgAgent(platform::Platform &platform);
    virtual ~MJsonMsgAgent();
    MJsonMsgAgent(const MJsonMsgAgent &) = delete;
    MJsonMsgAgent &operator=(const MJsonMsgAgent &) = delete;

    platform::Platform &platform() const;

    // A fresh request handle: 1, 2, 3 ...; safe from any thread.
    int64_t allocFromHandle();

    // The request URL, or nullopt (logged) when the data text does not parse, the URL would not
    // fit in kUrlBufSize bytes, the type is missing or the result is not valid UTF-8. An absent
    // or empty `to` adds no path level, a to_handle or from_handle of 0 no pair. The queue id is
    // used only when it is a non-empty text of letters, digits and ".", "_", "~", "-"; any
    // other one is left out (logged).
    Text buildURL(const Text &srv, const Text &to, int64_t to_handle, const Text &mqid, int64_t from_handle,
                  const Text &type, const Text &dataJson);

    // One synchronous GET on the calling thread (timeout in seconds, 0 or less meaning 10). The
    // body whatever the HTTP status; nullopt on a transport failure or without a URL.
    Text downloadURL(const Text &url, int64_t timeout);

    // The reply of a body: never null; without a tree when there is no body or it does not
    // parse. Only the span from the first "{" to the last "}" is read; when it does not parse,
    // NUL bytes in it are made blanks and it is read once more.
    MJsonMsgPtr dataToMsg(const Text &data);

    // downloadURL with the default time-out, then dataToMsg.
    MJsonMsgPtr sendURL(const Text &url);

    // A synchronous request. Null when srv or type is missing (nothing is sent); a reply
    // without tree for every other failure, an unbuildable URL included (nothing is sent then).
    MJsonMsgPtr send(const Text &srv, const Text &to, int64_t to_handle, const Text &mqid,
                     int64_t from_handle, const Text &type, const Text &dataJson);

    // The same request on a new worker thread; the reply goes to onMsg on the main thread.
    // 0; -1 when srv or type is missing or no thread could be started (nothing is delivered).
    int64_t sendAsyn(const Text &srv, const Text &to, int64_t to_handle, const Text &mqid,
                     int64_t from_handle, const Text &type, const Text &dataJson, MsgHandler onMsg);

    // downloadURL on a new worker thread; onData gets the task with `data` set, on the main
    // thread. 0; -1 when no thread could be started.
    int64_t downloadAysnURL(const Text &url, int64_t timeout, DownloadHandler onData,
                            std::vector<std::any> aryRef, const Text &sRef, int64_t lRef);

    // The running queue's id and server; nullopt without a queue. Safe from any thread.
    Text activeQid() const;
    Text mmqSrv() const;

    // Whether the server speaks the new message names (decided at sign-in).
    bool srvSpv() const { return srvSpv_.load(); }
    void setSrvSpv(bool on) { srvSpv_.store(on); }

    // Synchronous transfers running now.
    int64_t downloadTaskCounts() const;

    // The result text of a reply, pointing into its tree (valid while the reply lives): empty
    // for success, a missing reply, missing data or no "ret"; the value text of data."ret"
    // when it is a string, number or bare word; for an object "ret" the first non-empty of its
    // "sub", "reason" and "code"; empty for an array.
    static void getMsgResult(const MJsonMsg *msg, len_str *result);
    static void getMsgResult(const MJsonMsgPtr &msg, len_str *result) { getMsgResult(msg.get(), result); }

  protected:
    // The message queue tells the agent about its running task: its server and, once the
    // service gave one, its queue id. Both nullopt when the queue is gone.
    void setActiveQueue(Text srv, Text qid);

    // Runs `task` on the main thread and waits for it (inline on the main thread). False when
    // the main loop had stopped and the task did not run (logged).
    bool runOnMainAndWait(platform::Task task) const;

  private:
    struct Transport;
    std::shared_ptr<Transport> t_;
    std::atomic<int64_t> m_from_handle{0};
    std::atomic<bool> srvSpv_{false};
    mutable std::mutex queue_m_;
    Text queue_srv_;
    Text queue_qid_;
};

// Whether a queue id may go into a URL as it is: non-empty, letters, digits, ".", "_", "~", "-".
bool qid_is_url_safe(std::string_view qid);

}  // namespace ipc
