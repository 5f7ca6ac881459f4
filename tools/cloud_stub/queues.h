// cloud_stub::MessageQueues: the stand-in's long-poll message queues.
//
// It answers, on the Server it is given:
//   mmq_create   a new queue; data {qid, result:""}. A queue id is letters and digits.
//   mmq_pick     held (through the asynchronous responder) until a message is ready for the
//                queue or the pick's "timeout" (ms) passes, then answered: the message as it was
//                pushed ({type, data}), or the acknowledgement "mmq_pick_ack" with result "". An
//                unknown or invalidated queue answers result "err.mmq.qid.invalid" at once. A
//                second pick on a queue answers the first one ("").
//   mmq_destroy  drops the queue; a pick it held is answered "err.mmq.qid.invalid".
//
// A queue belongs to the user whose session request first carried its id as "hqid" (the push
// subscription does): the Service reports those through claim().
//
// Controls: push a message to a queue or to every queue of a user (a held pick answers at once,
// else the next pick gets it), invalidate a queue, make picks answer at once (with result "",
// without result, or with "0"), delay every answer. A thread of its own answers picks whose time
// ran out and delayed answers. All calls are thread-safe.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/cloud_stub/cloud_stub.h"

namespace cloud_stub {

struct QueueMessage {
    std::string type = "ccm_msg";
    std::string data_json = "{}";  // relaxed JSON object
};

// How picks are answered.
enum class PickMode {
    hold,                // held until a message or the pick's time-out (the service's way)
    ack_empty,           // at once: acknowledgement with result "" (when no message waits)
    ack_without_result,  // at once: acknowledgement without result
    ack_zero,            // at once: acknowledgement with result "0"
};

struct QueueView {
    std::string qid;
    std::string owner;       // empty until claimed
    int64_t timeout_ms = 0;  // what the create asked for
    size_t waiting = 0;      // messages not picked yet
    bool held = false;       // a pick is held now
    bool valid = true;       // false once invalidated (kept for inspection)
};

class MessageQueues {
  public:
    // Installs the three handlers on `server` (which must outlive this object).
    explicit MessageQueues(Server &server);
    // Removes the handlers and stops the thread; held picks stay held until the server stops.
    ~MessageQueues();
    MessageQueues(const MessageQueues &) = delete;
    MessageQueues &operator=(const MessageQueues &) = delete;

    // ---- controls
    // False when the queue is unknown or invalid.
    bool push(const std::string &qid, QueueMessage message);
    // The number of queues of the user that got it.
    size_t push_to_user(const std::string &user, const QueueMessage &message);
    // The queue answers "err.mmq.qid.invalid" from now on (a held pick at once). False when unknown.
    bool invalidate(const std::string &qid);
    void set_pick_mode(PickMode mode);
    // Every answer of the three types leaves no earlier than this after it was decided.
    void set_answer_delay(int64_t ms);

    // ---- ownership (the Service): the first claim of a queue makes the user its owner.
    void claim(const std::string &qid, const std::string &user);

    // ---- inspection
    std::vector<QueueView> queues() const;
    std::optional<QueueView> queue(const std::string &qid) const;
    // Queues created so far, and picks answered with a message.
    size_t created() const;
    size_t delivered() const;
    // Waits (real time) until a pick of the queue is held. False on time-out.
    bool wait_held(const std::string &qid, int64_t timeout_ms) const;

  private:
    struct Held {
        Request req;
        Responder responder;
        uint64_t deadline = 0;  // ms on the core's tick
    };
    struct Queue {
        std::string owner;
        int64_t timeout_ms = 0;
        std::deque<QueueMessage> messages;
        std::optional<Held> held;
        bool valid = true;
    };
    struct Later {
        uint64_t due = 0;
        Responder responder;
        Reply reply;
    };
    struct Guard;

    void on_create(const Request &req, Responder r);
    void on_pick(const Request &req, Responder r);
    void on_destroy(const Request &req, Responder r);
    // Under m_: answers now or after the delay.
    void answer_locked(const Responder &r, Reply reply);
    // Under m_: hands the oldest message of the queue to its held pick, if both exist.
    void deliver_locked(Queue &q);
    void run();

    Server &server_;
    std::shared_ptr<Guard> guard_;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::map<std::string, Queue> queues_;
    std::vector<Later> later_;
    PickMode mode_ = PickMode::hold;
    int64_t delay_ms_ = 0;
    uint64_t next_ = 1;
    size_t created_ = 0;
    size_t delivered_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

// The reply {type:"<type>",to_handle:<the request's from_handle>,data:<data>}: a message of any
// type answering a request. Data that is not a JSON object gives status 500 (logged).
Reply message_reply(const Request &req, const std::string &type, std::string_view data_json);

}  // namespace cloud_stub
