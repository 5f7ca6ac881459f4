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
// The message queue (MJsonMsgQueue.cpp): at most one queue task at a time. Its thread creates a
// queue on the service ("mmq_create") and then sends one long-held pick ("mmq_pick") after
// another; each pick's reply goes to the main thread, where pushed messages reach the callbacks
// registered for the push key and failures the task's owner. createMMQ, destroyMMQ, the
// registrations and every dispatch run on the main thread; the task's flags are atomic and its
// queue id sits under a lock. Each pick feeds only its own task. destroyMMQ cancels the running
// transfer at once, and the agent's destructor waits for every queue thread it started.
//
// Logging (module "app.ipc.tavua.MJsonMsgAgent"): URLs, request data and reply texts carry node
// ids and password proofs, so they appear only in debug lines; error and warning lines give
// their lengths.
#pragma once
#include <any>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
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

// The pacing of the queue thread. Production keeps the defaults; tests shorten them.
struct MMQOptions {
    // After a failed pick the thread waits up to backoff_steps of backoff_step_ms (5 s), testing
    // its stop conditions at every step.
    int64_t backoff_step_ms = 100;
    int64_t backoff_steps = 50;
    // Longest stretch between two tests of the stop conditions in any other wait of the thread.
    int64_t stop_check_ms = 3000;
    // A pick starts at least this long after the previous one started, whatever the service
    // answered: a service that acknowledges at once cannot make the thread spin.
    int64_t min_pick_interval_ms = 100;
};

// The running queue task, shared by the agent and its thread.
struct MMQTask {
    Text srv;                    // server URL of the queue
    int64_t timeout = 0;         // queue time-out in ms; 0 means 60000
    int64_t pickTimeout = 0;     // how long the service may hold one pick, ms; 0 means 300000
    MsgHandler onMsg;            // the owner: create replies, failures, and with callbackAllMsg all
    int64_t callbackAllMsg = 0;  // non-zero: every pushed message and good acknowledgement too
    std::atomic<bool> running{true};
    std::atomic<bool> downloading{false};

    // The queue id from the create reply; none until then. A copy.
    Text qid() const;
    void setQid(Text qid);
    // Stops the task: running 0, the current transfer cancelled, waits woken.
    void stop();
    // Makes `token` the current transfer's (cancelled at once when the task has stopped).
    void setTransfer(std::shared_ptr<platform::CancelToken> token);
    // Waits (real time) up to `ms` or until the task stops. False when it stopped.
    bool sleepUnlessStopped(int64_t ms);

  private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    Text qid_;
    std::shared_ptr<platform::CancelToken> transfer_;
};
using MMQTaskPtr = std::shared_ptr<MMQTask>;

// One registered queue callback. The registration is known by its target (`ref`, the object that
// registered) and its selector name; `onMsg` is what it calls.
struct MJsonMsgCallback {
    std::string type;   // the message type it was registered for; empty for the default list
    std::string field;  // empty: no filter
    std::string value;  // empty: no filter
    const void *ref = nullptr;
    std::string selector;
    MsgHandler onMsg;
    bool removed = false;  // unregistered (a dispatch walking a snapshot skips it)
};
using MJsonMsgCallbackPtr = std::shared_ptr<MJsonMsgCallback>;

// What one pick's reply means.
struct MMQPickReading {
    enum Kind {
        none,  // no reply, no tree, no data or no type
        ack,   // type exactly "mmq_pick_ack"
        push,  // a pushed message: any other type, with data
    } kind = none;
    Text result;              // an acknowledgement's data."result" value text; none when absent
    bool failure = true;      // the owner hears of it as a failure
    bool pickAtOnce = false;  // the next pick follows without the back-off
};

class MJsonMsgAgent {
  public:
    static constexpr int64_t kDefaultTimeoutSec = 10;
    // The request URL with its NUL must fit in this.
    static constexpr int64_t kUrlBufSize = 4096;
    // How long the activity indicator stays up after the last transfer ended.
    static constexpr int64_t kActivityHideDelayMs = 100;

    explicit MJsonMsgAgent(platform::Platform &platform, MMQOptions mmq = {});
    // Destroys the queue task and waits until every queue thread has ended.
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
    // The same, ended at once (nullopt) when `cancel` is set.
    Text downloadURL(const Text &url, int64_t timeout, std::shared_ptr<platform::CancelToken> cancel);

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

    // ---- the message queue (main thread)

    // Starts a queue task on a new thread. 0; -1 without srv (or no thread); -2 when a task
    // exists (it goes on).
    int64_t createMMQ(const Text &srv, int64_t timeout, int64_t pickTimeout, int64_t callbackAllMsg,
                      MsgHandler onMsg);
    // Stops the task, cancels its transfer, tells the service ("mmq_destroy") and forgets the
    // task at once. 0.
    int64_t destroyMMQ();
    // Registers a callback at the head of the list of the type (of the default list when the
    // type is none or empty). 0; -1 without target, selector or handler.
    int64_t regMMQ(const Text &type, const Text &field, const Text &value, const void *ref,
                   const std::string &selector, MsgHandler onMsg);
    // Removes the first callback of the list with these field, value, target and selector. 0
    // (also when none matches); -1 without target or selector.
    int64_t unregMMQ(const Text &type, const Text &field, const Text &value, const void *ref,
                     const std::string &selector);
    // 0 when a message's data passes the filter (no field or no value: always), else -1.
    static int64_t checkField(const std::string &field, const std::string &value, json_object *data);
    // How a pick's reply is handled and paced.
    static MMQPickReading readPickReply(const MJsonMsg *msg);
    // The task now (null without one).
    MMQTaskPtr mmqTask() const;
    // Callbacks registered under the type ("" the default list), most recent first.
    std::vector<MJsonMsgCallbackPtr> mmqCallbacks(const std::string &type) const;
    const MMQOptions &mmqOptions() const { return mmq_options_; }
    // Queue threads that have not ended yet.
    int64_t mmqThreads() const;

  protected:
    // The message queue tells the agent about its running task: its server and, once the
    // service gave one, its queue id. Both nullopt when the queue is gone.
    void setActiveQueue(Text srv, Text qid);

    // Runs `task` on the main thread and waits for it (inline on the main thread). False when
    // the main loop had stopped and the task did not run (logged).
    bool runOnMainAndWait(platform::Task task) const;

    // The queue thread and its main-thread steps.
    void doMMQ(const MMQTaskPtr &task);
    void onMMQPickRet(const MMQTaskPtr &task, const MJsonMsgPtr &msg);
    void onMMQPickEnd(const MMQTaskPtr &task);

  private:
    struct Transport;
    struct MMQThreads;
    static std::shared_ptr<MMQThreads> newMMQThreads();
    // Whether the task is the agent's task now.
    bool isCurrentMMQ(const MMQTaskPtr &task) const;
    // Runs fn on the main thread for the task's thread; false when the task stopped first.
    bool runOnMainForTask(const MMQTaskPtr &task, std::function<void()> fn);

    std::shared_ptr<Transport> t_;
    std::atomic<int64_t> m_from_handle{0};
    std::atomic<bool> srvSpv_{false};
    mutable std::mutex queue_m_;
    Text queue_srv_;
    Text queue_qid_;
    MMQTaskPtr mmq_task_;  // under queue_m_

    const MMQOptions mmq_options_;
    std::shared_ptr<MMQThreads> mmq_threads_;
    // Main thread only.
    std::map<std::string, std::vector<MJsonMsgCallbackPtr>> m_callbackDict;
    std::vector<MJsonMsgCallbackPtr> m_defaultCallback;
};

// Whether a queue id may go into a URL as it is: non-empty, letters, digits, ".", "_", "~", "-".
bool qid_is_url_safe(std::string_view qid);

}  // namespace ipc
