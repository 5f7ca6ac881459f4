// The message queue of MJsonMsgAgent: the queue task, its thread, the callback lists and the
// dispatch of pushed messages.
#include <strings.h>

#include <chrono>
#include <cstring>
#include <utility>

#include "app/ipc/MJsonMsgAgent.h"
#include "app/ipc/main_handoff.h"
#include "mcore/json.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("app.ipc.tavua.MJsonMsgAgent")

namespace ipc {

namespace {

// These two stand in when createMMQ was given 0: the service is then asked to keep an idle queue
// for 60000 ms and to hold a pick for up to 300000 ms.
constexpr int64_t kDefaultQueueTimeoutMs = 60000;
constexpr int64_t kDefaultPickTimeoutMs = 300000;
// The client waits this much longer than the service may hold a pick.
constexpr int64_t kPickSlackSec = 30;
// How often a thread waiting for the main thread tests whether its task stopped.
constexpr int64_t kHandoffSliceMs = 10;

// The pointer aims into t, or at a literal when t has no value, so it holds only while t lives
// unchanged. Use it inside one log statement and don't store it.
const char *C(const Text &t) {
    return t ? t->c_str() : "(null)";
}

std::string orEmpty(const Text &t) {
    return t ? *t : std::string();
}

// A null object gives a null child, so lookups can be chained on replies that carry no data.
json_object *child(json_object *obj, const char *name) {
    return obj ? json_get_child(obj, nullptr, std::strlen(name), name) : nullptr;
}

// The value text of a string, number or bare word; none for containers and absent members.
Text valueText(json_object *obj) {
    // Containers give no text, so a member such as {x:1} counts as absent for the queue id, for
    // the pick result and for filters.
    if (!obj || obj->type == JSON_OBJECT || obj->type == JSON_ARRAY) return std::nullopt;
    len_str v{0, nullptr};
    if (json_get_string(obj, &v) != 0) return std::nullopt;
    return std::string(v.data ? v.data : "", v.len);
}

const char *msgType(const MJsonMsgPtr &msg) {
    return msg && msg->type() ? msg->type()->c_str() : "(null)";
}

}  // namespace

// ---- the task ------------------------------------------------------------------------------

Text MMQTask::qid() const {
    // Returns a copy made under the lock, because the queue thread sets the id while other
    // threads, such as one calling destroyMMQ, read it.
    std::lock_guard<std::mutex> g(m_);
    return qid_;
}

void MMQTask::setQid(Text qid) {
    std::lock_guard<std::mutex> g(m_);
    qid_ = std::move(qid);
}

// Ends the two waits a queue thread can be in: a back-off sleep through cv_, and a running
// transfer through its token. A task is never started again after this.
void MMQTask::stop() {
    std::shared_ptr<platform::CancelToken> transfer;
    {
        std::lock_guard<std::mutex> g(m_);
        // The flag changes under m_, the mutex sleepUnlessStopped waits with. Without it, a
        // sleeper that had just tested the flag but not yet begun to wait would miss the
        // notification and sleep its full time.
        running.store(false);
        transfer = transfer_;
        cv_.notify_all();
    }
    if (transfer) transfer->cancel();
}

// Call it with the token before the transfer starts and with nullptr after it ends, so that stop()
// reaches only a transfer in progress.
void MMQTask::setTransfer(std::shared_ptr<platform::CancelToken> token) {
    std::lock_guard<std::mutex> g(m_);
    transfer_ = std::move(token);
    // stop() may have run before the token was stored and found nothing to cancel. The new token
    // is then cancelled here, or the thread would sit in a pick that nobody ends.
    if (transfer_ && !running.load()) transfer_->cancel();
}

// Returns true when the time passed and the task still runs, false once it is stopped. The
// predicate absorbs spurious wake-ups; zero or negative times return at once.
bool MMQTask::sleepUnlessStopped(int64_t ms) {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait_for(lk, std::chrono::milliseconds(ms > 0 ? ms : 0), [&] { return !running.load(); });
    return running.load();
}

// Queue threads still running: the agent's destructor waits for them. Shared with the threads,
// which count themselves out as their very last step.
struct MJsonMsgAgent::MMQThreads {
    std::mutex m;
    std::condition_variable cv;
    int64_t count = 0;
};

std::shared_ptr<MJsonMsgAgent::MMQThreads> MJsonMsgAgent::newMMQThreads() {
    return std::make_shared<MMQThreads>();
}

// Stops the current task and then blocks until the count of queue threads is 0, since doMMQ uses
// this agent to its end. Threads of queues destroyed earlier count too. The 5 s limit only repeats
// the warning; it doesn't give up the wait.
MJsonMsgAgent::~MJsonMsgAgent() {
    destroyMMQ();
    std::unique_lock<std::mutex> lk(mmq_threads_->m);
    while (mmq_threads_->count > 0) {
        if (!mmq_threads_->cv.wait_for(lk, std::chrono::seconds(5), [&] { return mmq_threads_->count == 0; }))
            MLOG_T(2, "warn: ~MJsonMsgAgent(self[%p]) still waiting for %ld queue threads. %s:%d\n",
                   static_cast<void *>(this), long(mmq_threads_->count), MLOG_AT);
    }
}

int64_t MJsonMsgAgent::mmqThreads() const {
    std::lock_guard<std::mutex> g(mmq_threads_->m);
    return mmq_threads_->count;
}

MMQTaskPtr MJsonMsgAgent::mmqTask() const {
    std::lock_guard<std::mutex> g(queue_m_);
    return mmq_task_;
}

// Compares by identity, so a task replaced by a newer one for the same service is no longer
// current. A null task never is.
bool MJsonMsgAgent::isCurrentMMQ(const MMQTaskPtr &task) const {
    std::lock_guard<std::mutex> g(queue_m_);
    return task && mmq_task_ == task;
}

// Hands fn to the main thread and gives up once the task stops, tested every kHandoffSliceMs. That
// matters when the main thread itself sits in the destructor waiting for this thread: each would
// otherwise wait for the other. Callers capture their stack by reference, so they rely on fn not
// running after this returns; false means that it did not run.
bool MJsonMsgAgent::runOnMainForTask(const MMQTaskPtr &task, std::function<void()> fn) {
    return run_on_main_unless(
        platform().main_loop(), std::move(fn), [&task] { return !task->running.load(); }, kHandoffSliceMs);
}

// ---- create and destroy ------------------------------------------------------------------------

#define CREATE_HEAD                                                                                   \
    "err: createMMQ(self[%p], srv[%s], timeout[%ld], pickTimeout[%ld], callbackAllMsg[%ld] ref[%s], " \
    "onMsg[%s]) "
#define CREATE_ARGS                                                                            \
    static_cast<void *>(this), C(srv), long(timeout), long(pickTimeout), long(callbackAllMsg), \
        onMsg ? "set" : "(null)", onMsg ? "set" : "(null)"

// Starts the one queue an agent may have. Returns 0 when the thread was started, -1 for an empty
// service or a thread that didn't start, -2 while another task is current. Success says nothing
// about the service: its reply to mmq_create reaches onMsg later, on the main thread.
int64_t MJsonMsgAgent::createMMQ(const Text &srv, int64_t timeout, int64_t pickTimeout,
                                 int64_t callbackAllMsg, MsgHandler onMsg) {
    if (!srv || srv->empty()) {
        MLOG_T(1, CREATE_HEAD "failed with invalid param. %s:%d\n", CREATE_ARGS, MLOG_AT);
        return -1;
    }
    auto task = std::make_shared<MMQTask>();
    {
        std::lock_guard<std::mutex> g(queue_m_);
        // Logging the old task's id takes its m_ inside queue_m_. Keep that order: code that holds
        // a task's m_ must not go for queue_m_.
        if (mmq_task_) {
            MLOG_T(1, CREATE_HEAD "exit mmq-task[%p{qid[%s]}]. %s:%d\n", CREATE_ARGS,
                   static_cast<void *>(mmq_task_.get()), C(mmq_task_->qid()), MLOG_AT);
            return -2;
        }
        task->srv = srv;
        task->timeout = timeout;
        task->pickTimeout = pickTimeout;
        task->callbackAllMsg = callbackAllMsg;
        task->onMsg = std::move(onMsg);
        // The task is published before the thread starts, because doMMQ leaves without a pick when
        // its task is not the current one.
        mmq_task_ = task;
        queue_srv_ = srv;
        queue_qid_.reset();
    }
    {
        std::lock_guard<std::mutex> g(mmq_threads_->m);
        // Counted before the start: a quick thread could otherwise count itself out first, and the
        // destructor could see 0 with a thread still running.
        ++mmq_threads_->count;
    }
    // The lambda holds its own reference to the counter. Once the count is down the agent may be
    // gone, so nothing after doMMQ may touch this.
    const bool started = platform().threads().detach("ipc.mmq", [this, task, live = mmq_threads_] {
        doMMQ(task);
        std::lock_guard<std::mutex> g(live->m);
        --live->count;
        live->cv.notify_all();
    });
    if (!started) {
        MLOG_T(1, "err: createMMQ(self[%p], srv[%s]) failed when starting a thread. %s:%d\n",
               static_cast<void *>(this), C(srv), MLOG_AT);
        {
            std::lock_guard<std::mutex> g(mmq_threads_->m);
            --mmq_threads_->count;
        }
        std::lock_guard<std::mutex> g(queue_m_);
        // The lock was released in between, so the fields are taken back only if they still belong
        // to this task.
        if (mmq_task_ == task) {
            mmq_task_.reset();
            queue_srv_.reset();
            queue_qid_.reset();
        }
        return -1;
    }
    return 0;
}

#undef CREATE_HEAD
#undef CREATE_ARGS

// Takes the task off the agent first and stops it afterwards, so the queue thread finds itself
// neither running nor current, and a new createMMQ can follow at once. It doesn't wait for the
// thread; the destructor does. Returns 0 also when there is nothing to destroy.
int64_t MJsonMsgAgent::destroyMMQ() {
    MMQTaskPtr task;
    {
        std::lock_guard<std::mutex> g(queue_m_);
        if (!mmq_task_ || !mmq_task_->running.load()) return 0;
        task = mmq_task_;
        mmq_task_.reset();
        queue_srv_.reset();
        queue_qid_.reset();
    }
    const Text qid = task->qid();
    const Text srv = task->srv;
    task->stop();
    MLOG_T(4, "info: destroyMMQ(self[%p], task[%p{qid[%s]}]) stopped. %s:%d\n", static_cast<void *>(this),
           static_cast<void *>(task.get()), C(qid), MLOG_AT);
    // Without an id there is nothing to name to the service, so a queue stopped before its
    // mmq_create was answered sends no mmq_destroy.
    if (srv && !srv->empty() && qid && !qid->empty())
        sendAsyn(srv, std::nullopt, 0, qid, allocFromHandle(), "mmq_destroy", "{qid:\"" + *qid + "\"}",
                 nullptr);
    return 0;
}

// ---- the thread ----------------------------------------------------------------------------------

void MJsonMsgAgent::doMMQ(const MMQTaskPtr &task) {
    platform::set_current_thread_name("ipc.mmq");
    const int64_t queueTimeout = task->timeout ? task->timeout : kDefaultQueueTimeoutMs;
    const int64_t pickTimeout = task->pickTimeout ? task->pickTimeout : kDefaultPickTimeoutMs;
    const void *self = this;
    const void *tp = task.get();

    // 1. The queue.
    Text createUrl = buildURL(task->srv, std::nullopt, 0, std::nullopt, 0, "mmq_create",
                              "{timeout:\"" + std::to_string(queueTimeout) + "\"}");
    auto cancel = std::make_shared<platform::CancelToken>();
    task->setTransfer(cancel);
    Text body = createUrl ? downloadURL(createUrl, kDefaultTimeoutSec, cancel) : Text();
    task->setTransfer(nullptr);
    MJsonMsgPtr created = dataToMsg(body);

    // 2. Destroyed or replaced meanwhile.
    if (!task->running.load() || !isCurrentMMQ(task)) {
        MLOG_T(1, "err: doMMQ(self[%p], task[%p{srv[%s]}]) task finished when mmq-create. %s:%d\n", self, tp,
               C(task->srv), MLOG_AT);
        return;
    }

    // 3. The queue id. The service's text goes into every later URL: only a plain token counts.
    Text qid = valueText(child(created->data(), "qid"));
    if (qid && !qid_is_url_safe(*qid)) {
        MLOG_T(2, "warn: doMMQ(self[%p], task[%p]) queue id of %zu bytes is not a plain token. %s:%d\n", self,
               tp, qid->size(), MLOG_AT);
        qid.reset();
    }
    // No early return here: the owner still gets the reply, the loop below doesn't start because
    // live() needs an id, and the end step forgets the task.
    if (!qid) {
        MLOG_T(1, "err: doMMQ(self[%p], task[%p{srv[%s]}]) failed when mmq-create %s:%d\n", self, tp,
               C(task->srv), MLOG_AT);
    } else {
        task->setQid(qid);
        std::lock_guard<std::mutex> g(queue_m_);
        // destroyMMQ may have run since the check above; the id of an old task must not show as
        // that of a newer queue.
        if (mmq_task_ == task) queue_qid_ = qid;
    }
    if (task->onMsg)
        runOnMainForTask(task, [&] {
            // Tested again on the main thread, where the owner may have destroyed the queue while
            // this step was waiting its turn.
            if (task->running.load() && task->onMsg) task->onMsg(created);
        });
    created.reset();

    // 4. Picks.
    using steady = std::chrono::steady_clock;
    std::optional<steady::time_point> lastStart;
    auto live = [&] { return task->running.load() && task->qid() && isCurrentMMQ(task); };
    while (live()) {
        // The interval counts from start to start, so a pick that was held for long is followed
        // without a wait. It bounds the rate when the service answers instantly and pickAtOnce
        // skips the back-off.
        if (lastStart) {
            const auto gap = steady::now() - *lastStart;
            const auto least = std::chrono::milliseconds(mmq_options_.min_pick_interval_ms);
            if (gap < least) {
                // The cast cuts off fractions, so 1 ms is added to avoid waking early. With an
                // interval of 100 ms and a gap of 40.3 ms, 59.7 ms are left, cut to 59, and the
                // wait is 60 ms.
                const int64_t wait =
                    std::chrono::duration_cast<std::chrono::milliseconds>(least - gap).count() + 1;
                if (!task->sleepUnlessStopped(wait) || !live()) break;
            }
        }
        lastStart = steady::now();
        MLOG(4, "----------------mmq_pick-------------------\n");
        const Text pickQid = task->qid();
        Text url =
            buildURL(task->srv, std::nullopt, 0, std::nullopt, 0, "mmq_pick",
                     "{timeout:\"" + std::to_string(pickTimeout) + "\",qid:\"" + orEmpty(pickQid) + "\"}");
        auto token = std::make_shared<platform::CancelToken>();
        task->setTransfer(token);
        std::string data;
        platform::UrlRequest req;
        req.url = orEmpty(url);
        // The client must outlast the service's hold, or it would drop picks about to be answered.
        // 300000 ms gives (300 + 30) * 1000 = 330000 ms; 200 ms gives (0 + 30) * 1000 = 30000 ms.
        req.timeout_ms = (pickTimeout / 1000 + kPickSlackSec) * 1000;
        req.cancel = token;
        // The bytes of this pick go to this pick only, whatever the agent's task is by now.
        req.on_chunk = [&data, self, tp](std::string_view chunk) {
            data.append(chunk);
            MLOG(5, "data.length---->%d\n", int(data.size()));
            MLOG_T(5, "debug: connetion[%p{task[%p{%s}}}], didReceiveData[%p{%ld}]). %s:%d\n", self, tp,
                   "mmq_pick", static_cast<const void *>(chunk.data()), long(chunk.size()), MLOG_AT);
            return true;
        };
        task->downloading.store(true);
        // A URL that could not be built becomes a failed response, so it takes the same path as a
        // failed transfer, back-off included.
        platform::UrlResponse resp = url ? platform().url_loader().get(req)
                                         : platform::UrlResponse{platform::UrlError::bad_url, 0, {}, {}};
        task->downloading.store(false);
        task->setTransfer(nullptr);
        if (resp.ok())
            MLOG_T(5, "debug: connectionDidFinishLoading(connetion[%p{task[%p{%s}]}]). %s:%d\n", self, tp,
                   C(pickQid), MLOG_AT);
        else
            MLOG_T(5, "debug: connection[%p{task[%p{%s}}}] didFailWithError[%s]). %s:%d\n", self, tp,
                   C(pickQid), platform::url_error_name(resp.error), MLOG_AT);

        if (!live()) {
            // The queue was destroyed or replaced while the pick waited (sign-out, the app's
            // end, a new queue): the pick's end is expected then.
            MLOG_T(4, "info: doMMQ(self[%p], task[%p{srv[%s]}]) mmq_pick ret nothing. %s:%d\n", self, tp,
                   C(task->srv), MLOG_AT);
            break;
        }
        // A failed transfer's body (partial or empty) is read as usual.
        MJsonMsgPtr msg = dataToMsg(resp.body.empty() ? Text() : Text(std::move(resp.body)));
        runOnMainForTask(task, [&] { onMMQPickRet(task, msg); });
        // The reply is read here as well as in onMMQPickRet, so the pace doesn't depend on whether
        // the main thread ran that step.
        const MMQPickReading reading = readPickReply(msg.get());
        msg.reset();
        if (reading.pickAtOnce) continue;
        // The back-off lasts backoff_steps times backoff_step_ms, for example 10 * 100 ms = 1 s. A
        // stop wakes the current step; live() before each step also notices a replaced task.
        for (int64_t i = 0; i < mmq_options_.backoff_steps && live(); ++i)
            if (!task->sleepUnlessStopped(mmq_options_.backoff_step_ms)) break;
    }

    // 5. The end.
    MLOG_T(4, "info: doMMQ(self[%p], task[%p{srv[%s]}]) mmq-end[%s]. %s:%d\n", self, tp, C(task->srv),
           C(task->qid()), MLOG_AT);
    if (!runOnMainForTask(task, [&] { onMMQPickEnd(task); })) {
        // Nobody ran the end on the main thread (the task was stopped, or the loop is gone): a
        // task still current is forgotten here.
        std::lock_guard<std::mutex> g(queue_m_);
        if (mmq_task_ == task) {
            mmq_task_.reset();
            queue_srv_.reset();
            queue_qid_.reset();
        }
    }
}

// ---- the main-thread steps -----------------------------------------------------------------------

MMQPickReading MJsonMsgAgent::readPickReply(const MJsonMsg *msg) {
    MMQPickReading r;
    if (!msg || !msg->json() || !msg->data() || !msg->type()) return r;  // none: a failure, back-off
    const std::string &type = *msg->type();
    json_object *result = child(msg->data(), "result");
    const Text resultText = valueText(result);
    if (type == "mmq_pick_ack") {
        r.kind = MMQPickReading::ack;
        r.result = resultText;
        // Only an empty result or "0" counts as good. An absent result, or one that is a
        // container, is a failure.
        r.failure = !resultText || (!resultText->empty() && *resultText != "0");
    } else {
        r.kind = MMQPickReading::push;
        r.failure = false;
    }
    // Pacing compares the type without regard to case and reads the result of any such reply.
    const bool ackLike = strcasecmp(type.c_str(), "mmq_pick_ack") == 0 && type.size() == 12;
    r.pickAtOnce = !ackLike || !resultText || resultText->empty();
    return r;
}

// Returns 0 for a match and -1 otherwise. An empty field or value switches the filter off, so
// everything matches. Otherwise the whole text must be equal, case included: "cam" doesn't match
// "cam1", while "7" matches the number 7.
int64_t MJsonMsgAgent::checkField(const std::string &field, const std::string &value, json_object *data) {
    if (field.empty() || value.empty()) return 0;
    json_object *m = data ? json_get_child(data, nullptr, field.size(), field.data()) : nullptr;
    const Text v = valueText(m);
    return v && *v == value ? 0 : -1;
}

// Runs on the main thread for each pick. A push goes to the owner only with callbackAllMsg, then
// to the registered callbacks. Everything else, including a reply that can't be read, goes to the
// owner if it is a failure or if callbackAllMsg is set.
void MJsonMsgAgent::onMMQPickRet(const MMQTaskPtr &task, const MJsonMsgPtr &msg) {
    const void *self = this;
    const void *tp = task.get();
    auto live = [&] { return task->running.load() && task->qid() && isCurrentMMQ(task); };
    if (!live()) {
        MLOG_T(1, "err: onMMQPickRet(self[%p], task[%p{curQid[%s],msg[%p{%s}]}]) mmq_pick finished. %s:%d\n",
               self, tp, C(task->qid()), static_cast<void *>(msg.get()), msgType(msg), MLOG_AT);
        return;
    }
    const MMQPickReading r = readPickReply(msg.get());
    if (r.kind == MMQPickReading::push) {
        if (task->callbackAllMsg && task->onMsg) task->onMsg(msg);
        // The setting picks the list, not the type of the message, and it is read for every push,
        // so a change takes effect with the next one.
        const char *key = platform().defaults().get_bool("srvSpv") ? "ccm_msg" : "ccm_message";
        // A snapshot: callbacks may (un)register while they run. One removed meanwhile is not
        // called any more.
        std::vector<MJsonMsgCallbackPtr> list;
        if (auto it = m_callbackDict.find(key); it != m_callbackDict.end()) list = it->second;
        for (const auto &cb : list) {
            // The owner or an earlier callback may have destroyed the queue; the remaining
            // callbacks then hear nothing of this message.
            if (!live()) break;
            if (cb->removed) continue;
            if (checkField(cb->field, cb->value, msg->data()) == 0) cb->onMsg(msg);
        }
        MLOG_T(
            5,
            "debug: onMMQPickRet(self[%p], task[%p{curQid[%s],msg[%p{%s}]}]) pick one msg, continue. %s:%d\n",
            self, tp, C(task->qid()), static_cast<void *>(msg.get()), msgType(msg), MLOG_AT);
        return;
    }
    if (live() && task->onMsg && (r.failure || task->callbackAllMsg)) task->onMsg(msg);
    if (r.failure)
        MLOG_T(1,
               "err: onMMQPickRet(self[%p], task[%p{curQid[%s],msg[%p{%s}]}]) mmq_pick end with result[%s]. "
               "%s:%d\n",
               self, tp, C(task->qid()), static_cast<void *>(msg.get()), msgType(msg), C(r.result), MLOG_AT);
    else
        MLOG_T(
            5,
            "debug: onMMQPickRet(self[%p], task[%p{curQid[%s],msg[%p{%s}]}]) get empty pick ack, continue. "
            "%s:%d\n",
            self, tp, C(task->qid()), static_cast<void *>(msg.get()), msgType(msg), MLOG_AT);
}

void MJsonMsgAgent::onMMQPickEnd(const MMQTaskPtr &task) {
    MLOG_T(5, "debug: onMMQPickEnd(task[%p{%s}]). %s:%d\n", static_cast<void *>(task.get()), C(task->qid()),
           MLOG_AT);
    std::lock_guard<std::mutex> g(queue_m_);
    // A newer queue may have taken the place since; its fields must stay.
    if (mmq_task_ != task) return;
    mmq_task_.reset();
    queue_srv_.reset();
    queue_qid_.reset();
}

// ---- registrations -------------------------------------------------------------------------------

int64_t MJsonMsgAgent::regMMQ(const Text &type, const Text &field, const Text &value, const void *ref,
                              const std::string &selector, MsgHandler onMsg) {
    if (!ref || selector.empty() || !onMsg) {
        MLOG_T(1,
               "err: regMMQ(type[%s], field[%s], value[%s], ref[%p], onMSG[%s]) failed with invalid param. "
               "%s:%d\n",
               C(type), C(field), C(value), ref, selector.c_str(), MLOG_AT);
        return -1;
    }
    auto cb = std::make_shared<MJsonMsgCallback>();
    cb->type = orEmpty(type);
    cb->field = orEmpty(field);
    cb->value = orEmpty(value);
    cb->ref = ref;
    cb->selector = selector;
    cb->onMsg = std::move(onMsg);
    auto &list = cb->type.empty() ? m_defaultCallback : m_callbackDict[cb->type];
    // Inserting in front makes dispatch call the newest registration first.
    list.insert(list.begin(), std::move(cb));
    MLOG_T(5, "debug: regMMQ(type[%s], field[%s], value[%s], ref[%p], onMSG[%s]) . %s:%d\n", C(type),
           C(field), C(value), ref, selector.c_str(), MLOG_AT);
    return 0;
}

// Removes one registration, the newest that agrees in all its parts. Finding none is only logged
// and still returns 0; -1 is for invalid arguments.
int64_t MJsonMsgAgent::unregMMQ(const Text &type, const Text &field, const Text &value, const void *ref,
                                const std::string &selector) {
    if (!ref || selector.empty()) {
        MLOG_T(1,
               "err: unregMMQ(type[%s], field[%s], value[%s], ref[%p], onMSG[%s]) failed with invalid param. "
               "%s:%d\n",
               C(type), C(field), C(value), ref, selector.c_str(), MLOG_AT);
        return -1;
    }
    const std::string t = orEmpty(type), f = orEmpty(field), v = orEmpty(value);
    std::vector<MJsonMsgCallbackPtr> *list = nullptr;
    if (t.empty()) {
        list = &m_defaultCallback;
    } else if (auto it = m_callbackDict.find(t); it != m_callbackDict.end()) {
        list = &it->second;
    }
    if (list) {
        for (auto it = list->begin(); it != list->end(); ++it) {
            const MJsonMsgCallback &cb = **it;
            if (cb.field != f || cb.value != v || cb.ref != ref || cb.selector != selector) continue;
            (*it)->removed = true;
            // The removed flag is set before this, while the iterator is still valid. A dispatch
            // in progress holds its own snapshot and learns of the removal only through the flag.
            list->erase(it);
            // Dropping the empty list from the dictionary leaves list dangling, so the function
            // must return right after.
            if (!t.empty() && list->empty()) m_callbackDict.erase(t);
            return 0;
        }
    }
    MLOG_T(5,
           "debug: unregMMQ(type[%s], field[%s], value[%s], ref[%p], onMSG[%s]) MMQUnreg failed with unkown "
           "callback. %s:%d\n",
           C(type), C(field), C(value), ref, selector.c_str(), MLOG_AT);
    return 0;
}

// Returns a copy: later registrations don't show in it, but its entries are shared with the live
// list.
std::vector<MJsonMsgCallbackPtr> MJsonMsgAgent::mmqCallbacks(const std::string &type) const {
    if (type.empty()) return m_defaultCallback;
    auto it = m_callbackDict.find(type);
    return it == m_callbackDict.end() ? std::vector<MJsonMsgCallbackPtr>{} : it->second;
}

}  // namespace ipc
