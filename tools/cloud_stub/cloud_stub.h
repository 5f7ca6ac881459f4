// cloud_stub: a local stand-in of the cloud service, for the cloud client's tests and for
// running the app on a desktop.
//
// An HTTP/1.1 server on 127.0.0.1 (and nowhere else) that answers the service's requests:
// GETs of ".../<type>.js?<query>" under any path prefix. The query is the request URL form
// of the client: routing pairs named "h..." ("hqid", "hfrom_handle", "hto_handle") and the
// request data flattened into pairs named "d..." ("dsess_nid", "dparam_1_value"). The
// stand-in decodes them into two flat maps without those prefixes ("qid"; "sess_nid"),
// routes the request by its type to a handler and writes the handler's relaxed JSON reply.
//
// One thread serves every connection (socket poller of the core library). Handlers run on
// that thread, one at a time, so a handler must not block; a reply that has to wait (a held
// long poll) is given later through the Responder of an asynchronous handler, from any
// thread. Every connection gets one answer and is then closed ("Connection: close").
//
// Tests steer each message type (Controls): a fixed reply instead of the handler's, a delay,
// no answer at all (the connection is held until the client gives up or the server stops),
// a dropped connection, the reply wrapped as name(...)\n, NUL bytes in the reply. Every
// routed request is kept in a log that tests read. All public calls are thread-safe.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct http_msg;
struct json_object;

namespace cloud_stub {

// What the stand-in accepts from the network.
constexpr size_t max_request_bytes = 64 * 1024;  // a whole request, header and any body
constexpr size_t max_query_bytes = 16 * 1024;
constexpr size_t max_query_pairs = 1024;
constexpr size_t max_key_bytes = 1024;  // the client's flattened paths stay below this
constexpr size_t max_type_bytes = 128;

// ---- decoding ----------------------------------------------------------------------------

// The flat keys of one query. A key that comes twice keeps its first value.
struct FlatQuery {
    std::map<std::string, std::string> routing;  // "qid", "from_handle", "to_handle", ...
    std::map<std::string, std::string> data;     // "sess_nid", "start_time", "param_1_value", ...
};

enum : int64_t {
    decode_ok = 0,
    decode_bad_escape = -1,      // "%" not followed by two hexadecimal digits
    decode_too_long = -2,        // query over max_query_bytes
    decode_too_many_pairs = -3,  // over max_query_pairs
    decode_key_too_long = -4,    // a decoded name over max_key_bytes
};

// Decodes a query ("hqid=Q&hfrom_handle=7&d=1&dsess=1&dsess_nid=N"; one leading "?" is
// skipped). Names starting with "h" go to routing, with "d" to data, each without that first
// letter; names of one letter (the root's "d=1") and names starting with anything else are
// not the protocol's and are skipped. Names and values are unescaped ("%xx", "+" a blank).
// On failure `out` holds nothing.
int64_t decode_query(std::string_view query, FlatQuery *out);

// ---- requests and replies ----------------------------------------------------------------

struct Request {
    uint64_t seq = 0;  // 1, 2, ... in the order the requests were routed
    uint64_t received_ms = 0;
    std::string type;    // "ccm_reboot" from ".../ccm_reboot.js"
    std::string prefix;  // the path before "/<type>.js" ("" or "/srv/a")
    std::string target;  // the request target as received
    std::map<std::string, std::string> routing;
    std::map<std::string, std::string> data;

    // The value of a key, or nullopt when the request did not carry it.
    std::optional<std::string> route(std::string_view key) const;
    std::optional<std::string> get(std::string_view key) const;
};

// Checks a complete request message and turns it into a Request (seq and time left 0).
// 0, or the HTTP status to refuse it with: 405 not a GET, 404 not ".../<type>.js", 400 a
// type with other bytes than letters, digits, "_" and "-" or longer than max_type_bytes, or
// a query that does not decode.
int request_from_msg(const http_msg *msg, Request *out);

struct Reply {
    int status = 200;  // 100 to 999
    std::string body;
    std::string content_type = "text/plain; charset=utf-8";  // empty: no Content-Type field
};

// The type of a reply: "_req" dropped from the end, then "_ack" ("cacs_login_req" ->
// "cacs_login_ack", "mmq_pick" -> "mmq_pick_ack").
std::string ack_type(std::string_view type);
// A reply {type:"<ack type>",to_handle:<the request's from_handle>,data:<data>} (to_handle
// only when the request carried a decimal from_handle). The data text is relaxed JSON and
// is written back in the compact form. Data that does not read as a JSON object gives a
// reply of status 500 saying so (and a log line): a fault of the test, made visible.
Reply ack(const Request &req, std::string_view data_json = "{}");
// The compact relaxed JSON text of a tree; empty when it cannot be written.
std::string json_text(json_object *obj);

// ---- test controls -----------------------------------------------------------------------

struct Controls {
    std::optional<Reply> reply;       // answered instead of calling the handler
    int64_t delay_ms = 0;             // the answer leaves no earlier than this after the request came
    bool hold = false;                // no answer: held until the client gives up or the server stops
    bool drop = false;                // the connection is closed without an answer (after the delay)
    std::string wrap;                 // not empty: the body goes out as wrap + "(" + body + ")\n"
    bool nul_between_tokens = false;  // a NUL byte after each "{", ":" and "," outside strings
    std::vector<size_t> nul_at;       // NUL bytes inserted at these offsets of the body as sent
                                      // (after wrapping; offsets behind the end append)
    int64_t uses = -1;                // how many requests these controls serve; -1 all of them
};
// The body that leaves for `body` under `c` (tokens, wrap, then nul_at).
std::string shape_body(const Controls &c, std::string body);

// ---- the server --------------------------------------------------------------------------

namespace detail {
struct Core;
}

// The way an asynchronous handler answers, once, from any thread.
class Responder {
  public:
    Responder() = default;
    // False when this request no longer waits: answered already, the client went away, the
    // server stopped.
    bool answer(Reply reply) const;
    bool waiting() const;

  private:
    friend class Server;
    Responder(std::shared_ptr<detail::Core> core, uint64_t conn) : core_(std::move(core)), conn_(conn) {}
    std::shared_ptr<detail::Core> core_;
    uint64_t conn_ = 0;
};

using Handler = std::function<Reply(const Request &)>;
using AsyncHandler = std::function<void(const Request &, Responder)>;

struct Options {
    uint16_t port = 0;  // 0: an ephemeral port (see port())
    // At most 1000. A connection beyond them takes the place of the oldest one that has not sent
    // its whole request head yet, or is closed at once when every one has.
    size_t max_connections = 512;
    int64_t head_timeout_ms = 5000;      // the request head must arrive within this after the connect
    int64_t request_timeout_ms = 30000;  // the whole request must arrive within this after the connect
    int64_t linger_ms = 1000;            // after the answer, how long to wait for the client to close
    size_t max_log = 100000;             // log entries kept (the oldest go first)
};

class Server {
  public:
    Server();
    explicit Server(Options options);
    ~Server();  // stops
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds 127.0.0.1 and starts the serving thread. 0; -1 already started or stopped; -2 the
    // socket could not be opened (port taken); -3 the poller or the wake-up pipe failed.
    int64_t start();
    // Closes every connection (held ones included) and the socket; waits for the thread.
    void stop();
    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path = "") const;

    // Handlers by message type; a new one replaces the old. Types without a handler go to the
    // fallback, which by default answers status 404 with result "stub.type.unknown".
    void on(const std::string &type, Handler handler);
    void on_async(const std::string &type, AsyncHandler handler);
    void remove_handler(const std::string &type);
    void set_fallback(AsyncHandler handler);

    // Controls by type; the type "" holds the controls of every type that has none of its own.
    void set_controls(const std::string &type, Controls c);
    void clear_controls(const std::string &type);
    void clear_all_controls();
    // Shorthands changing one member of a type's controls (created when absent).
    void set_reply(const std::string &type, Reply reply);
    void set_delay(const std::string &type, int64_t delay_ms);
    void set_hold(const std::string &type, bool on = true);
    void set_drop(const std::string &type, bool on = true);
    void set_wrap(const std::string &type, std::string name);
    void set_nul_between_tokens(const std::string &type, bool on = true);

    // The request log: every routed request, whatever its controls did with it.
    std::vector<Request> requests() const;
    std::vector<Request> requests(std::string_view type) const;
    size_t request_count() const;
    // Waits (real time) until the log holds at least n requests. False on time-out.
    bool wait_for_requests(size_t n, int64_t timeout_ms) const;
    void clear_requests();

    // Requests refused before routing (malformed, too large, not a ".js" GET).
    uint64_t bad_request_count() const { return bad_requests_.load(); }
    // Connections open now, and the whole count accepted.
    size_t open_connections() const { return open_.load(); }
    uint64_t accepted_connections() const { return accepted_.load(); }
    // Waits (real time) until at most n connections are open. False on time-out.
    bool wait_for_open_connections_at_most(size_t n, int64_t timeout_ms) const;

  private:
    friend class HeldRequests;
    struct Conn;
    struct Loop;

    void log_request(Request &req);
    std::optional<Controls> take_controls(const std::string &type);
    AsyncHandler handler_for(const std::string &type);
    void update_controls(const std::string &type, const std::function<void(Controls &)> &fn);
    void connection_count(int delta);

    Options options_;
    std::shared_ptr<detail::Core> core_;
    std::thread thread_;
    uint16_t port_ = 0;
    int listen_fd_ = -1;
    int64_t poll_ = -1;
    bool started_ = false;

    mutable std::mutex m_;  // handlers, controls, log
    mutable std::condition_variable log_cv_;
    std::map<std::string, AsyncHandler> handlers_;
    AsyncHandler fallback_;
    std::map<std::string, Controls> controls_;
    std::deque<Request> log_;
    uint64_t next_seq_ = 1;

    std::atomic<uint64_t> bad_requests_{0};
    std::atomic<size_t> open_{0};
    std::atomic<uint64_t> accepted_{0};
    mutable std::condition_variable open_cv_;
};

// Requests of one type held back by a test: each is logged as it comes and then waits until
// release() hands it to the handler the type had when the hold began, which answers as usual.
// A test makes "the reply comes after X" certain with it, whatever the load. The destructor
// releases what is still held and gives the type its handler back; it must go before the server.
class HeldRequests {
  public:
    HeldRequests(Server &server, std::string type);
    ~HeldRequests();
    HeldRequests(const HeldRequests &) = delete;
    HeldRequests &operator=(const HeldRequests &) = delete;

    // Requests held now.
    size_t held() const;
    // Waits (real time) until at least n requests are held. False on time-out.
    bool wait_held(size_t n, int64_t timeout_ms) const;
    // Hands every request held now to the handler (on this thread); returns how many.
    size_t release();

  private:
    struct State;
    Server &server_;
    std::string type_;
    AsyncHandler handler_;
    std::shared_ptr<State> state_;
};

}  // namespace cloud_stub
