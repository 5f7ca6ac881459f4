// The stand-in's long-poll message queues.
#include "tools/cloud_stub/queues.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "mcore/json.h"
#include "mcore/mtime.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("tools.cloud_stub.queues")

namespace cloud_stub {

namespace {

const char *const kInvalidQid = "err.mmq.qid.invalid";
// The longest a pick is held, whatever it asks for.
constexpr int64_t kMaxHoldMs = 3600 * 1000;

// A negative result, or one that fills the buffer, counts as not fitting and is tried again with
// twice the room, up to 16 MiB; after that an empty object is returned.
std::string encode(json_object *obj) {
    for (size_t size = 1024; size <= (size_t(16) << 20); size *= 2) {
        std::string buf(size, '\0');
        int64_t n = json_encode(obj, buf.data(), buf.size());
        if (n >= 0 && size_t(n) < size) {
            buf.resize(size_t(n));
            return buf;
        }
    }
    return "{}";
}

// The number must reach to the end of the text: "12x", an empty text and an overflow give false
// and leave *out untouched, which on_create relies on. errno is cleared first because strtoll sets
// it only on failure.
bool parse_int(const std::string &s, int64_t *out) {
    if (s.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno || !end || *end) return false;
    *out = v;
    return true;
}

// A null result leaves the member out altogether ("{}"), while an empty string gives {result:""};
// the pick modes need both forms.
Reply pick_ack(const Request &req, const char *result) {
    if (!result) return ack(req, "{}");
    return ack(req, std::string("{result:\"") + result + "\"}");
}

}  // namespace

Reply message_reply(const Request &req, const std::string &type, std::string_view data_json) {
    json_ptr root(json_create_object(nullptr, 0, nullptr));
    json_create_string(root.get(), 4, "type", type.size(), type.data());
    int64_t h = 0;
    // to_handle is the request's from_handle sent back, so from_handle 3 gives to_handle 3.
    // Without a numeric from_handle the member is left out.
    if (auto from = req.route("from_handle"); from && parse_int(*from, &h))
        json_create_long(root.get(), 9, "to_handle", h);
    json_ptr data(json_decode(data_json.size(), data_json.data()));
    std::string head = encode(root.get());
    // An encoded object has at least its two braces, so an empty data_text can stand for data that
    // did not decode or is not an object.
    const std::string data_text = data && data->type == JSON_OBJECT ? encode(data.get()) : std::string();
    Reply r;
    if (head.size() < 2 || data_text.empty()) {
        MLOG_T(1, "err: message_reply(type[%s]) failed with data that is not a JSON object. %s:%d\n",
               type.c_str(), MLOG_AT);
        r.status = 500;
        r.body = "{type:\"" + type + "\",data:{result:\"stub.reply.invalid\"}}";
        return r;
    }
    head.pop_back();  // the closing brace: data goes last
    // head holds at least the type, so there is a member in front of the comma.
    r.body = head + ",data:" + data_text + "}";
    return r;
}

// The handlers reach the queues through this: emptied when the object goes.
struct MessageQueues::Guard {
    // Held during a whole handler call, so the destructor cannot get past clearing self while a
    // handler is still running. Handlers take this mutex first and m_ second.
    std::mutex m;
    MessageQueues *self = nullptr;
};

MessageQueues::MessageQueues(Server &server) : server_(server), guard_(std::make_shared<Guard>()) {
    guard_->self = this;
    auto install = [this](const char *type, void (MessageQueues::*fn)(const Request &, Responder)) {
        // The lambda holds its own shared_ptr to the guard, not `this`, so a call that arrives
        // after the object is gone still finds a valid mutex and a null self.
        server_.on_async(type, [guard = guard_, fn](const Request &req, Responder r) {
            std::lock_guard<std::mutex> g(guard->m);
            if (!guard->self) {
                r.answer(Reply{503, "{result:\"stub.service.gone\"}"});
                return;
            }
            (guard->self->*fn)(req, std::move(r));
        });
    };
    install("mmq_create", &MessageQueues::on_create);
    install("mmq_pick", &MessageQueues::on_pick);
    install("mmq_destroy", &MessageQueues::on_destroy);
    thread_ = std::thread([this] { run(); });
}

MessageQueues::~MessageQueues() {
    // The order matters. Removing the handlers stops new calls, clearing self under the guard
    // waits for a running one and turns late ones into the 503, and only then is the thread told
    // to stop and joined.
    for (const char *t : {"mmq_create", "mmq_pick", "mmq_destroy"}) server_.remove_handler(t);
    {
        std::lock_guard<std::mutex> g(guard_->m);
        guard_->self = nullptr;
    }
    {
        std::lock_guard<std::mutex> g(m_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// ---- answering ---------------------------------------------------------------------------------

void MessageQueues::answer_locked(const Responder &r, Reply reply) {
    // The caller holds m_, and without a delay the responder is called under that lock, so
    // answering must not call back into this object. With a delay the reply is parked in later_
    // for run() to send.
    if (delay_ms_ <= 0) {
        r.answer(std::move(reply));
        return;
    }
    later_.push_back(Later{mtime_tick_ms() + uint64_t(delay_ms_), r, std::move(reply)});
    cv_.notify_all();
}

void MessageQueues::deliver_locked(Queue &q) {
    // Needs both a held pick and a message. One pick takes one message: with three waiting, two
    // stay for the next picks.
    if (!q.held || q.messages.empty()) return;
    Held held = std::move(*q.held);
    q.held.reset();
    if (!held.responder.waiting()) return;  // the client gave up: the message stays
    QueueMessage m = std::move(q.messages.front());
    q.messages.pop_front();
    // Counted when the message leaves the queue, which with an answer delay is before the reply
    // goes out.
    ++delivered_;
    answer_locked(held.responder, message_reply(held.req, m.type, m.data_json));
}

void MessageQueues::run() {
    std::unique_lock<std::mutex> lk(m_);
    while (!stop_) {
        const uint64_t now = mtime_tick_ms();
        // Starts a second ahead and is lowered to the nearest deadline or due time found in this
        // pass.
        uint64_t next = now + 1000;
        for (auto &[qid, q] : queues_) {
            if (!q.held) continue;
            if (!q.held->responder.waiting()) {
                q.held.reset();  // the client went away
                continue;
            }
            if (q.held->deadline <= now) {
                // An expired pick is answered with an empty result. The queues are handled before
                // later_, so if that answer is delayed, its due time is already taken into account
                // in this same pass.
                Held held = std::move(*q.held);
                q.held.reset();
                answer_locked(held.responder, pick_ack(held.req, ""));
                continue;
            }
            next = std::min(next, q.held->deadline);
        }
        // Due replies are taken out of later_ before any is sent, and they go out in the order in
        // which they were added.
        std::vector<Later> due;
        for (auto it = later_.begin(); it != later_.end();) {
            if (it->due <= now) {
                due.push_back(std::move(*it));
                it = later_.erase(it);
            } else {
                next = std::min(next, it->due);
                ++it;
            }
        }
        for (auto &d : due) d.responder.answer(std::move(d.reply));
        // Sending took time, so the clock and the stop flag are looked at again before any wait.
        if (!due.empty()) continue;
        // The wait is short enough to notice a client that gave up on a held pick.
        const uint64_t wait = std::min<uint64_t>(next > now ? next - now : 0, 50);
        // Apart from this wait the thread keeps m_ locked, so handlers and controls get their turn
        // here. A deadline 20 ms away gives a wait of 20 ms, one 400 ms away a wait of 50.
        cv_.wait_for(lk, std::chrono::milliseconds(wait));
    }
}

// ---- handlers ----------------------------------------------------------------------------------

void MessageQueues::on_create(const Request &req, Responder r) {
    std::lock_guard<std::mutex> g(m_);
    // next_ alone keeps the ids of this object distinct; the clock only varies them. A count of 7
    // at tick 1234567 gives "mmq7x34567".
    std::string qid = "mmq" + std::to_string(next_++) + "x" + std::to_string(mtime_tick_ms() % 100000);
    Queue &q = queues_[qid];
    // An unreadable value leaves the queue's initial timeout. How long a pick is held follows from
    // the pick's own timeout, not from this one.
    parse_int(req.get("timeout").value_or(""), &q.timeout_ms);
    ++created_;
    MLOG_T(4, "info: cloud_stub queue [%s] created (timeout %ld). %s:%d\n", qid.c_str(), long(q.timeout_ms),
           MLOG_AT);
    answer_locked(r, ack(req, "{qid:\"" + qid + "\",result:\"\"}"));
}

void MessageQueues::on_pick(const Request &req, Responder r) {
    std::lock_guard<std::mutex> g(m_);
    const std::string qid = req.get("qid").value_or("");
    auto it = queues_.find(qid);
    // An invalidated queue stays in the map but is answered like an unknown one.
    if (it == queues_.end() || !it->second.valid) {
        answer_locked(r, pick_ack(req, kInvalidQid));
        return;
    }
    Queue &q = it->second;
    // The older pick gets the same empty result as on a timeout, so its client sees no error.
    if (q.held) {
        // A queue has one reader: the pick it held is let go.
        Held old = std::move(*q.held);
        q.held.reset();
        answer_locked(old.responder, pick_ack(old.req, ""));
    }
    // Waiting messages come before the mode: the modes decide only what a pick gets when there is
    // nothing to deliver.
    if (!q.messages.empty()) {
        QueueMessage m = std::move(q.messages.front());
        q.messages.pop_front();
        ++delivered_;
        answer_locked(r, message_reply(req, m.type, m.data_json));
        return;
    }
    switch (mode_) {
        case PickMode::ack_empty:
            answer_locked(r, pick_ack(req, ""));
            return;
        case PickMode::ack_without_result:
            answer_locked(r, pick_ack(req, nullptr));
            return;
        case PickMode::ack_zero:
            answer_locked(r, pick_ack(req, "0"));
            return;
        case PickMode::hold:
            break;
    }
    int64_t timeout = 0;
    // A missing, unreadable or negative timeout becomes 0: the pick is still held, but its
    // deadline is already reached and run() answers it empty in its next pass.
    if (!parse_int(req.get("timeout").value_or(""), &timeout) || timeout < 0) timeout = 0;
    timeout = std::min(timeout, kMaxHoldMs);
    q.held = Held{req, std::move(r), mtime_tick_ms() + uint64_t(timeout)};
    // Both run(), which must count in the new deadline, and wait_held() wait on cv_, hence
    // notify_all.
    cv_.notify_all();
}

void MessageQueues::on_destroy(const Request &req, Responder r) {
    std::lock_guard<std::mutex> g(m_);
    const std::string qid = req.get("qid").value_or("");
    auto it = queues_.find(qid);
    if (it == queues_.end()) {
        answer_locked(r, ack(req, std::string("{result:\"") + kInvalidQid + "\"}"));
        return;
    }
    // The held pick is answered before the erase, which destroys it together with its request.
    if (it->second.held)
        answer_locked(it->second.held->responder, pick_ack(it->second.held->req, kInvalidQid));
    queues_.erase(it);
    MLOG_T(4, "info: cloud_stub queue [%s] destroyed. %s:%d\n", qid.c_str(), MLOG_AT);
    answer_locked(r, ack(req, "{result:\"\"}"));
}

// ---- controls and inspection -------------------------------------------------------------------

bool MessageQueues::push(const std::string &qid, QueueMessage message) {
    std::lock_guard<std::mutex> g(m_);
    auto it = queues_.find(qid);
    if (it == queues_.end() || !it->second.valid) return false;
    // The message is queued even when a pick is held, so the oldest goes out first and nothing is
    // lost if that pick's client has given up.
    it->second.messages.push_back(std::move(message));
    deliver_locked(it->second);
    return true;
}

size_t MessageQueues::push_to_user(const std::string &user, const QueueMessage &message) {
    std::lock_guard<std::mutex> g(m_);
    size_t n = 0;
    for (auto &[qid, q] : queues_) {
        // Each matching queue gets its own copy. The returned count is of queues reached, not of
        // messages delivered.
        if (q.owner != user || !q.valid) continue;
        q.messages.push_back(message);
        deliver_locked(q);
        ++n;
    }
    return n;
}

bool MessageQueues::invalidate(const std::string &qid) {
    std::lock_guard<std::mutex> g(m_);
    auto it = queues_.find(qid);
    if (it == queues_.end()) return false;
    Queue &q = it->second;
    // The entry is kept so that queues() still shows it and on_destroy still finds it; its
    // undelivered messages are dropped.
    q.valid = false;
    q.messages.clear();
    if (q.held) {
        Held held = std::move(*q.held);
        q.held.reset();
        answer_locked(held.responder, pick_ack(held.req, kInvalidQid));
    }
    return true;
}

void MessageQueues::set_pick_mode(PickMode mode) {
    std::lock_guard<std::mutex> g(m_);
    // Affects later picks only; one already held stays held.
    mode_ = mode;
}

void MessageQueues::set_answer_delay(int64_t ms) {
    std::lock_guard<std::mutex> g(m_);
    // A negative delay counts as none. Replies already parked keep the due time they were given.
    delay_ms_ = std::max<int64_t>(ms, 0);
}

void MessageQueues::claim(const std::string &qid, const std::string &user) {
    std::lock_guard<std::mutex> g(m_);
    auto it = queues_.find(qid);
    // The first claim stands: a queue with an owner is not passed to another user.
    if (it == queues_.end() || !it->second.owner.empty()) return;
    it->second.owner = user;
    MLOG_T(4, "info: cloud_stub queue [%s] belongs to [%s]. %s:%d\n", qid.c_str(), user.c_str(), MLOG_AT);
}

std::vector<QueueView> MessageQueues::queues() const {
    std::lock_guard<std::mutex> g(m_);
    std::vector<QueueView> out;
    for (auto &[qid, q] : queues_)
        out.push_back(QueueView{qid, q.owner, q.timeout_ms, q.messages.size(), q.held.has_value(), q.valid});
    return out;
}

std::optional<QueueView> MessageQueues::queue(const std::string &qid) const {
    // queues() takes m_ itself, so this method must not hold it. The result is a copy and may be
    // out of date by the time it is read.
    for (auto &v : queues())
        if (v.qid == qid) return v;
    return std::nullopt;
}

size_t MessageQueues::created() const {
    std::lock_guard<std::mutex> g(m_);
    return created_;
}

size_t MessageQueues::delivered() const {
    std::lock_guard<std::mutex> g(m_);
    return delivered_;
}

bool MessageQueues::wait_held(const std::string &qid, int64_t timeout_ms) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
        auto it = queues_.find(qid);
        if (it != queues_.end() && it->second.held) return true;
        // The queue is looked at before the clock, so a timeout of 0 still gets one look. An
        // unknown qid is waited for as well, since the queue may yet be created.
        if (std::chrono::steady_clock::now() >= until) return false;
        cv_.wait_for(lk, std::chrono::milliseconds(5));
    }
}

}  // namespace cloud_stub
