/*
 * Builds request URLs, fetches them and parses the bodies into replies, either on the calling
 * thread or on a detached worker. A request runs through buildURL, downloadURL and dataToMsg, and
 * a failure travels along as nullopt, so it ends as a reply without a tree instead of an error
 * code. The agent's own transfer methods forward to a shared Transport, which workers capture in
 * place of the agent. Asynchronous calls then run their handler through the main loop while the
 * worker waits, which lets the posted tasks refer to the worker's locals.
 */
#include "app/ipc/MJsonMsgAgent.h"

#include <cstring>
#include <limits>
#include <utility>

#include "mcore/json.h"
#include "mcore/printf_ex.h"
#include "mpack_file/pack_file.h"

PRINTF_EX_MODULE("app.ipc.tavua.MJsonMsgAgent")

namespace ipc {

namespace {

// "%@" of a possibly absent text.
const char *S(const Text &t) {
    // The pointer borrows from t, so t must outlive the log call that uses it.
    return t ? t->c_str() : "(null)";
}
long L(const Text &t) {
    // An absent text logs as -1, which keeps it apart from an empty one, logged as 0.
    return t ? long(t->size()) : -1L;
}

// Strict check: besides broken sequences it refuses overlong forms, surrogates and values above
// 0x10ffff. An empty text is valid.
bool utf8_valid(std::string_view s) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        // Lead bytes 0xc0 and 0xc1 could only start overlong forms of ASCII, so the range begins
        // at 0xc2. Its smallest result is 0x80, which is why two-byte sequences need no range test
        // further down.
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Comparing what is left with len stops a truncated last sequence from being read past the
        // end; n - i cannot wrap because i < n here.
        if (n - i < len) return false;
        for (size_t k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // The lead byte alone does not exclude these. For example e0 80 80 decodes to 0, below the
        // 0x800 that needs three bytes, and ed a0 80 decodes to the surrogate 0xd800.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += len;
    }
    return true;
}

// The queue id as a log line may show it: itself when it is URL-safe, else its length only.
std::string qid_for_log(const Text &q) {
    if (!q) return "(null)";
    // An id of "a b" contains a blank and is logged as "<3 bytes>", so odd bytes from the service
    // never reach the log.
    if (qid_is_url_safe(*q)) return *q;
    // Built by append: g++ 12 warns (-Wrestrict, a known false alarm) on "literal" + string&&.
    std::string text("<");
    text.append(std::to_string(q->size())).append(" bytes>");
    return text;
}

json_object *child(json_object *obj, const char *name) {
    return json_get_child(obj, nullptr, std::strlen(name), name);
}

// A member's value text when it is a non-empty string, number or bare word.
bool non_empty_value(json_object *obj, len_str *out) {
    len_str v{0, nullptr};
    // Objects and arrays are refused before their text is asked for. On every false return *out
    // keeps its old value, which lets getMsgResult try several members in turn.
    if (!obj || obj->type == JSON_OBJECT || obj->type == JSON_ARRAY) return false;
    if (json_get_string(obj, &v) != 0 || v.len == 0) return false;
    *out = v;
    return true;
}

}  // namespace

// The ranges are spelled out so that the result does not depend on the locale, as isalnum would.
// "%" is not accepted either, so an id that is already escaped, such as "a%20b", is refused.
bool qid_is_url_safe(std::string_view qid) {
    if (qid.empty()) return false;
    for (unsigned char c : qid) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '~' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// What worker threads share with the agent: the platform, the transfer counter and the
// operations that run on workers. Held by shared ownership, so a worker still running when the
// agent goes keeps it.
struct MJsonMsgAgent::Transport : std::enable_shared_from_this<MJsonMsgAgent::Transport> {
    Transport(platform::Platform &p, const void *agent) : platform(p), self(agent) {}

    platform::Platform &platform;
    const void *self;  // the agent, named in log lines only
    std::atomic<int64_t> counts{0};
    std::atomic<uint64_t> idle_gen{0};  // how often the count came back to 0

    void transfer_started();
    void transfer_ended();
    bool run_on_main(platform::Task task) const;
    Text downloadURL(const Text &url, int64_t timeout);
    MJsonMsgPtr dataToMsg(const Text &data);
    MJsonMsgPtr sendURL(const Text &url);
};

// The indicator belongs to the UI toolkit, which is used from the main thread only: a worker
// asks the main loop to show it. The hide goes through the main loop 0.1 s after the last
// transfer ended and happens only when no transfer ran in between, so overlapping and
// back-to-back transfers keep it up without flicker. A show is always queued before the hide
// that follows it, so the last word is right.
void MJsonMsgAgent::Transport::transfer_started() {
    // fetch_add returns the count before the addition, so only the step from 0 to 1 shows the
    // indicator; overlapping transfers just raise the count.
    if (counts.fetch_add(1) != 0) return;
    platform::MainLoop &loop = platform.main_loop();
    if (loop.is_main_thread()) {
        platform.ui().set_network_activity_visible(true);
        return;
    }
    // The task holds its own reference to the transport, since the worker and the agent may both
    // be gone when the main loop gets to it.
    loop.post([t = shared_from_this()] { t->platform.ui().set_network_activity_visible(true); });
}

void MJsonMsgAgent::Transport::transfer_ended() {
    // A previous count of 1 means this was the last running transfer.
    if (counts.fetch_sub(1) != 1) return;
    // Only the hide of the latest idle moment counts: an earlier one must not cut short the
    // 0.1 s of a transfer that started and ended since.
    const uint64_t gen = idle_gen.fetch_add(1) + 1;
    platform.main_loop().post_after(kActivityHideDelayMs, [t = shared_from_this(), gen] {
        // Example: A ends at 0 ms as generation 1, and B runs from 20 to 60 ms and ends as
        // generation 2. The task due at 100 ms finds the count at 0 but generation 2, and does
        // nothing; the one due at 160 ms hides the indicator.
        if (t->counts.load() == 0 && t->idle_gen.load() == gen)
            t->platform.ui().set_network_activity_visible(false);
    });
}

// Blocks until the task has run, so callers may capture their locals by reference. False means the
// task did not run and the handler heard nothing.
bool MJsonMsgAgent::Transport::run_on_main(platform::Task task) const {
    if (platform.main_loop().post_and_wait(std::move(task)) == platform::WaitResult::ran) return true;
    MLOG_T(2, "warn: MJsonMsgAgent(self[%p]) main loop stopped, result not delivered. %s:%d\n", self,
           MLOG_AT);
    return false;
}

Text MJsonMsgAgent::Transport::downloadURL(const Text &url, int64_t timeout) {
    if (timeout <= 0) timeout = kDefaultTimeoutSec;
    // Capped so that the conversion to milliseconds below cannot overflow.
    if (timeout > std::numeric_limits<int64_t>::max() / 1000)
        timeout = std::numeric_limits<int64_t>::max() / 1000;
    if (!url || url->empty()) {
        MLOG_T(5, "debug: downloadURL(self[%p], url[%s], timeout[%ld]) ret[-1] err[no url]. %s:%d\n", self,
               S(url), long(timeout), MLOG_AT);
        return std::nullopt;
    }
    platform::UrlRequest req;
    req.url = *url;
    req.timeout_ms = timeout * 1000;
    // The two calls must stay paired around the transfer: a return between them would leave the
    // count above 0 and the indicator on for good. The check for a missing URL therefore comes
    // first.
    transfer_started();
    platform::UrlResponse resp = platform.url_loader().get(req);
    transfer_ended();
    MLOG_T(5, "debug: downloadURL(self[%p], url[%s], timeout[%ld]) ret[%ld] err[%s]. %s:%d\n", self,
           url->c_str(), long(timeout), resp.ok() ? long(resp.body.size()) : -1L,
           resp.ok() ? "(null)" : platform::url_error_name(resp.error), MLOG_AT);
    if (!resp.ok()) return std::nullopt;
    // A successful empty body comes back as an empty text, not as nullopt. The explicit move is
    // needed because a member of a local is not moved implicitly on return.
    return std::move(resp.body);
}

// The reply is made even when nothing parses, so callers test json() and not the returned pointer.
MJsonMsgPtr MJsonMsgAgent::Transport::dataToMsg(const Text &data) {
    const void *dp = data ? static_cast<const void *>(data->data()) : nullptr;
    const long dl = data ? long(data->size()) : 0;
    json_object *tree = nullptr;
    if (data && !data->empty()) {
        const std::string &body = *data;
        MLOG_T(5,
               "debug: dataToMsg(self[%p], data[%p{%ld}]]) "
               "data----------------\r\n%*.*s\r\n-----------------\r\n "
               "%s:%d\n",
               self, dp, dl, int(dl), int(dl), body.c_str(), MLOG_AT);
        // Cuts away whatever surrounds the object. In x{"a":1}y the last "}" is at 7 and the first
        // "{" at 1, giving a span of 7 - 1 + 1 = 7 characters.
        const size_t close = body.rfind('}');
        size_t open = close == std::string::npos ? std::string::npos : body.find('{');
        // In a text such as "}{" the braces stand the wrong way round; without this test the
        // length computed below would wrap around.
        if (open != std::string::npos && open > close) open = std::string::npos;
        std::string span;
        if (open != std::string::npos) {
            span.assign(body, open, close - open + 1);
            tree = json_decode(span.size(), span.data());
        }
        if (!tree) {
            // The reply text holds node ids: its whole text goes to the debug level only.
            MLOG_T(1, "err: dataToMsg(self[%p], data[%p{%ld}]]) -----invalid-data---------------- %s:%d\n",
                   self, dp, dl, MLOG_AT);
            MLOG_T(5,
                   "debug: dataToMsg(self[%p], data[%p{%ld}]]) "
                   "-----invalid-data----------------\r\n%*.*s\r\n-----------------\r\n %s:%d\n",
                   self, dp, dl, int(span.size()), int(span.size()), span.c_str(), MLOG_AT);
            // The span is empty when no usable pair of braces was found, and then there is nothing
            // to retry.
            if (!span.empty()) {
                for (char &c : span) {
                    // Each NUL is overwritten in the span, which is a copy, so the caller's body
                    // stays as received. The warning is logged once per NUL.
                    if (c != 0) continue;
                    MLOG_T(2,
                           "warn: dataToMsg(self[%p], data[%p{%ld}]]) what happened meet zero char, change "
                           "it as "
                           "SPACE. %s:%d\n",
                           self, dp, dl, MLOG_AT);
                    c = ' ';
                }
                tree = json_decode(span.size(), span.data());
                if (!tree) {
                    MLOG_T(1,
                           "err: dataToMsg(self[%p], data[%p{%ld}]]) -----invalid-data(try fix, but still "
                           "failed)------------ %s:%d\n",
                           self, dp, dl, MLOG_AT);
                    MLOG_T(5,
                           "debug: dataToMsg(self[%p], data[%p{%ld}]]) -----invalid-data(try fix, but still "
                           "failed)------------\r\n%*.*s\r\n-----------------\r\n %s:%d\n",
                           self, dp, dl, int(span.size()), int(span.size()), span.c_str(), MLOG_AT);
                }
            }
        }
    }
    // The reply takes ownership of the tree, or of null when both attempts failed.
    auto msg = std::make_shared<MJsonMsg>(tree);
    MLOG_T(5, "debug: dataToMsg(self[%p], data[%p{%ld}]]) ret[%p{json[%p]}]. %s:%d\n", self, dp, dl,
           static_cast<void *>(msg.get()), static_cast<void *>(msg->json()), MLOG_AT);
    return msg;
}

MJsonMsgPtr MJsonMsgAgent::Transport::sendURL(const Text &url) {
    MLOG_T(5, "debug: sendURL(self[%p], url[%s]) ... %s:%d\n", self, S(url), MLOG_AT);
    // A nullopt URL, as left by a failed buildURL, returns from here without a transfer and then
    // becomes a reply without a tree.
    Text body = downloadURL(url, kDefaultTimeoutSec);
    MLOG_T(5, "debug: sendURL(self[%p], url[%s]) NSString_format_s.%s %s:%d\n", self, S(url), S(body),
           MLOG_AT);
    MJsonMsgPtr msg = dataToMsg(body);
    MLOG_T(5, "debug: sendURL(self[%p], url[%s]) ret[%p{json[%p]}]. %s:%d\n", self, S(url),
           static_cast<void *>(msg.get()), static_cast<void *>(msg->json()), MLOG_AT);
    return msg;
}

// ---- the agent ---------------------------------------------------------------------------

MJsonMsgAgent::MJsonMsgAgent(platform::Platform &platform)
    : t_(std::make_shared<Transport>(platform, this)) {}

MJsonMsgAgent::~MJsonMsgAgent() = default;

platform::Platform &MJsonMsgAgent::platform() const {
    return t_->platform;
}

int64_t MJsonMsgAgent::allocFromHandle() {
    // fetch_add returns the old value, so adding 1 makes the first handle 1. Handle 0 stays free
    // to mean "none" in buildURL.
    return m_from_handle.fetch_add(1) + 1;
}

int64_t MJsonMsgAgent::downloadTaskCounts() const {
    return t_->counts.load();
}

Text MJsonMsgAgent::activeQid() const {
    // Returns a copy made under the lock. Reading the id and the server takes two calls, and
    // setActiveQueue may run between them, so the two values can belong to different queues.
    std::lock_guard<std::mutex> g(queue_m_);
    return queue_qid_;
}

Text MJsonMsgAgent::mmqSrv() const {
    std::lock_guard<std::mutex> g(queue_m_);
    return queue_srv_;
}

void MJsonMsgAgent::setActiveQueue(Text srv, Text qid) {
    std::lock_guard<std::mutex> g(queue_m_);
    queue_srv_ = std::move(srv);
    queue_qid_ = std::move(qid);
}

bool MJsonMsgAgent::runOnMainAndWait(platform::Task task) const {
    return t_->run_on_main(std::move(task));
}

// The head and the arguments are shared by the failure lines of buildURL. Their order must match
// conversion by conversion, and the request data is given by its length only.
#define BUILD_HEAD                                                                                    \
    "err: buildURL(self[%p], srv[%s], to[%s], to_handle[%ld], mqid[%s], from_handle[%ld], type[%s], " \
    "dataJson["                                                                                       \
    "{%ld}] "
#define BUILD_ARGS                                                                              \
    static_cast<const void *>(this), S(srv), S(to), long(to_handle), qid_for_log(mqid).c_str(), \
        long(from_handle), S(type), L(dataJson)

// Parses the data text first, then lets the packing function write the URL into a fixed-size
// buffer, and checks the result before handing it out. Each failure is logged and returns nullopt.
Text MJsonMsgAgent::buildURL(const Text &srv, const Text &to, int64_t to_handle, const Text &mqid,
                             int64_t from_handle, const Text &type, const Text &dataJson) {
    // Owns the parsed tree, so the early returns need no clean-up. It stays null for absent or
    // empty data, and null is then passed on as "no data".
    json_ptr data;
    if (dataJson && !dataJson->empty()) {
        data.reset(json_decode(dataJson->size(), dataJson->data()));
        if (!data) {
            MLOG_T(1, BUILD_HEAD "failed when json_decode() . %s:%d\n", BUILD_ARGS, MLOG_AT);
            MLOG_T(5, "debug: buildURL(self[%p]) dataJson[%s] did not parse. %s:%d\n",
                   static_cast<void *>(this), dataJson->c_str(), MLOG_AT);
            return std::nullopt;
        }
    }
    // The queue id comes from the service and goes into the URL unescaped: only a plain token
    // may, anything else would let the service add pairs or path parts to every request.
    Text qid = mqid;
    if (qid && !qid_is_url_safe(*qid)) {
        MLOG_T(2, "warn: buildURL(self[%p], mqid[%s]) queue id not usable, sent without it. %s:%d\n",
               static_cast<void *>(this), qid_for_log(qid).c_str(), MLOG_AT);
        // From here on the id counts as absent: the request still goes out, with length 0 and a
        // null pointer for it.
        qid.reset();
    }
    std::string buf(size_t(kUrlBufSize), '\0');
    int64_t n = pack_file_json_export_as_http_url(
        srv ? int64_t(srv->size()) : 0, srv ? srv->data() : nullptr, to ? int64_t(to->size()) : 0,
        to ? to->data() : nullptr, to_handle, qid ? int64_t(qid->size()) : 0, qid ? qid->data() : nullptr,
        from_handle, type ? int64_t(type->size()) : 0, type ? type->data() : nullptr, data.get(), 0,
        kUrlBufSize, buf.data());
    data.reset();
    // A URL that fills the buffer has no room for its NUL: it would not fit either.
    if (n < 0 || n >= kUrlBufSize) {
        MLOG_T(1, BUILD_HEAD "failed when pack_file_json_export_as_http_url(). %s:%d\n", BUILD_ARGS, MLOG_AT);
        return std::nullopt;
    }
    // Drops the unused zero bytes behind the URL, which would otherwise count as part of the text.
    buf.resize(size_t(n));
    if (!utf8_valid(buf)) {
        MLOG_T(1, BUILD_HEAD "failed when stringWithUTF8String(). %s:%d\n", BUILD_ARGS, MLOG_AT);
        return std::nullopt;
    }
    return buf;
}

#undef BUILD_HEAD
#undef BUILD_ARGS

Text MJsonMsgAgent::downloadURL(const Text &url, int64_t timeout) {
    return t_->downloadURL(url, timeout);
}

MJsonMsgPtr MJsonMsgAgent::dataToMsg(const Text &data) {
    return t_->dataToMsg(data);
}

MJsonMsgPtr MJsonMsgAgent::sendURL(const Text &url) {
    return t_->sendURL(url);
}

MJsonMsgPtr MJsonMsgAgent::send(const Text &srv, const Text &to, int64_t to_handle, const Text &mqid,
                                int64_t from_handle, const Text &type, const Text &dataJson) {
    // This is the one case that returns a null pointer. An empty srv or type passes, since only
    // absence is tested.
    if (!srv || !type) {
        MLOG_T(1,
               "err: send(self[%p], srv[%s], to[%s], to_handle[%ld], mqid[%s], from_handle[%ld], type[%s], "
               "dataJson[{%ld}]) failed with invalid param. %s:%d\n",
               static_cast<void *>(this), S(srv), S(to), long(to_handle), qid_for_log(mqid).c_str(),
               long(from_handle), S(type), L(dataJson), MLOG_AT);
        return nullptr;
    }
    return sendURL(buildURL(srv, to, to_handle, mqid, from_handle, type, dataJson));
}

int64_t MJsonMsgAgent::sendAsyn(const Text &srv, const Text &to, int64_t to_handle, const Text &mqid,
                                int64_t from_handle, const Text &type, const Text &dataJson,
                                MsgHandler onMsg) {
    if (!srv || !type) {
        MLOG_T(
            1,
            "err: sendAsyn(self[%p], srv[%s], to[%s], to_handle[%ld], mqid[%s], from_handle[%ld], type[%s], "
            "dataJson[{%ld}], onMsg[%s] failed with invalid param. %s:%d\n",
            static_cast<void *>(this), S(srv), S(to), long(to_handle), qid_for_log(mqid).c_str(),
            long(from_handle), S(type), L(dataJson), onMsg ? "set" : "(null)", MLOG_AT);
        return -1;
    }
    auto call = std::make_shared<MCall>();
    // Built on the caller's thread, because buildURL belongs to the agent and the worker holds
    // only the transport.
    call->url = buildURL(srv, to, to_handle, mqid, from_handle, type, dataJson);
    call->onMsg = std::move(onMsg);
    // Captures t_ and the call but not this, so the agent may be destroyed while the request is
    // running.
    bool started = t_->platform.threads().detach("ipc.request", [t = t_, call] {
        MJsonMsgPtr msg = t->sendURL(call->url);
        // Without a handler the request has been sent all the same, and its reply is simply
        // dropped.
        if (!call->onMsg) return;
        // The handler goes with the task, so it is released on the main thread too.
        t->run_on_main([&msg, handler = std::move(call->onMsg)] { handler(msg); });
        // `msg` is dropped here: the reply lives as long as the handler ran, unless it kept it.
    });
    // No thread means no delivery: the handler is released uncalled and the caller learns of it
    // from -1 alone.
    if (!started) {
        MLOG_T(1, "err: sendAsyn(self[%p], type[%s]) failed when starting a thread. %s:%d\n",
               static_cast<void *>(this), S(type), MLOG_AT);
        return -1;
    }
    return 0;
}

int64_t MJsonMsgAgent::downloadAysnURL(const Text &url, int64_t timeout, DownloadHandler onData,
                                       std::vector<std::any> aryRef, const Text &sRef, int64_t lRef) {
    // Shared so that the handler can keep the task, with its body and the caller's tags, beyond
    // the call.
    auto task = std::make_shared<MDownloadTask>();
    task->url = url;
    task->onData = std::move(onData);
    task->sRef = sRef;
    task->aryRef = std::move(aryRef);
    task->timeout = timeout;
    task->lRef = lRef;
    bool started = t_->platform.threads().detach("ipc.download", [t = t_, task] {
        // The body is stored before the task is posted, so the handler finds data already set, or
        // nullopt after a failure.
        task->data = t->downloadURL(task->url, task->timeout);
        // Capturing the worker's pointer by reference works because run_on_main waits for the
        // handler to return.
        if (task->onData) t->run_on_main([&task] { task->onData(task); });
    });
    if (!started) {
        MLOG_T(1, "err: downloadAysnURL(self[%p], timeout[%ld]) failed when starting a thread. %s:%d\n",
               static_cast<void *>(this), long(timeout), MLOG_AT);
        return -1;
    }
    return 0;
}

// The result borrows text from the reply's tree, so it must not be used after the reply is gone.
// It is cleared first, so each early return below reads as "no error text".
void MJsonMsgAgent::getMsgResult(const MJsonMsg *msg, len_str *result) {
    if (!result) return;
    *result = len_str{0, nullptr};
    if (!msg || !msg->data()) return;
    json_object *ret = child(msg->data(), "ret");
    if (!ret) return;
    if (ret->type == JSON_OBJECT) {
        // The order is the priority. For a "ret" of {"sub":"","reason":"busy","code":5} the empty
        // "sub" is skipped and the result is "busy"; "code" is not looked at.
        for (const char *name : {"sub", "reason", "code"}) {
            if (non_empty_value(child(ret, name), result)) return;
        }
        return;
    }
    // The return value can be ignored: for an array or an empty text the result simply stays
    // empty.
    non_empty_value(ret, result);
}

}  // namespace ipc
