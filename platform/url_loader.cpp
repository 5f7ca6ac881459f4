#include "platform/url_loader.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "mcore/printf_ex.h"
#include "platform/system_info.h"

PRINTF_EX_MODULE("app.platform.url_loader")

namespace platform {

const char *url_error_name(UrlError e) {
    switch (e) {
        case UrlError::none:
            return "none";
        case UrlError::bad_url:
            return "bad_url";
        case UrlError::connect:
            return "connect";
        case UrlError::timeout:
            return "timeout";
        case UrlError::cancelled:
            return "cancelled";
        case UrlError::too_large:
            return "too_large";
        case UrlError::transport:
            return "transport";
    }
    return "?";
}

namespace {

constexpr int64_t kDefaultTimeoutMs = 10000;
// The longest a transfer sleeps in poll() before it looks at its token again; a cancel
// normally wakes it at once through curl_multi_wakeup.
constexpr int kPollSliceMs = 100;

std::once_flag g_curl_once;

struct Transfer {
    const UrlRequest *req;
    UrlResponse *resp;
    CURL *easy = nullptr;
    const CurlUrlLoader::LookupObserver *on_lookup = nullptr;
    bool stopped_by_handler = false;
    bool too_large = false;
    std::string refused_host;  // a reserved name that a redirect led to
};

size_t on_body(char *ptr, size_t size, size_t nmemb, void *userdata) {
    auto *t = static_cast<Transfer *>(userdata);
    size_t n = size * nmemb;
    if (t->resp->body.size() + n > t->req->max_body_bytes) {
        t->too_large = true;
        return 0;
    }
    t->resp->body.append(ptr, n);
    if (t->req->on_chunk && !t->req->on_chunk(std::string_view(ptr, n))) {
        t->stopped_by_handler = true;
        return 0;
    }
    return n;
}

std::string url_host(const std::string &url);

// libcurl is about to resolve the host of the URL it is at (the first one or a redirect's): a
// reserved ".invalid" name is refused before any query leaves the machine.
int on_resolver_start(void *, void *, void *userdata) {
    auto *t = static_cast<Transfer *>(userdata);
    char *at = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &at);
    const std::string host = url_host(at ? at : "");
    if (is_reserved_invalid_name(host)) {
        t->refused_host = host;
        return 1;
    }
    if (*t->on_lookup) (*t->on_lookup)(host);
    return 0;
}

UrlError map_code(CURLcode code) {
    switch (code) {
        case CURLE_OK:
            return UrlError::none;
        case CURLE_OPERATION_TIMEDOUT:
            return UrlError::timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return UrlError::connect;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return UrlError::bad_url;
        default:
            return UrlError::transport;
    }
}

// Each loading thread keeps one multi handle (with its wake-up pipe) for its transfers:
// making one per request costs about as much as a small GET on loopback. A transfer
// started from inside another one's chunk handler gets a multi handle of its own, since
// libcurl must not be re-entered.
struct ThreadMulti {
    CURLM *multi = nullptr;
    bool busy = false;
    ~ThreadMulti() {
        if (multi) curl_multi_cleanup(multi);
    }
};

// Owns the easy handle of one transfer and its place in a multi handle.
struct Handles {
    CURL *easy = curl_easy_init();
    CURLM *multi = nullptr;
    ThreadMulti *shared = nullptr;  // the thread's handle, when this transfer uses it
    bool added = false;
    Handles() {
        thread_local ThreadMulti tm;
        if (!tm.busy) {
            if (!tm.multi) tm.multi = curl_multi_init();
            multi = tm.multi;
            shared = &tm;
            tm.busy = true;
        } else {
            multi = curl_multi_init();
        }
    }
    ~Handles() {
        if (added) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (shared)
            shared->busy = false;
        else if (multi)
            curl_multi_cleanup(multi);
    }
};

// The host name of a URL as libcurl reads it; empty when it does not read.
std::string url_host(const std::string &url) {
    std::string host;
    CURLU *u = curl_url();
    if (!u) return host;
    char *h = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h)
        host = h;
    curl_free(h);
    curl_url_cleanup(u);
    return host;
}

}  // namespace

CurlUrlLoader::CurlUrlLoader() : CurlUrlLoader(LookupObserver()) {}

CurlUrlLoader::CurlUrlLoader(LookupObserver on_lookup) : on_lookup_(std::move(on_lookup)) {
    std::call_once(g_curl_once, [] {
        CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (rc != CURLE_OK)
            MLOG_T(1, "err: CurlUrlLoader() failed when curl_global_init() [%s]. %s:%d\n",
                   curl_easy_strerror(rc), MLOG_AT);
    });
}

UrlResponse CurlUrlLoader::get(const UrlRequest &req) {
    using namespace std::chrono;
    UrlResponse resp;
    auto started = steady_clock::now();
    int64_t timeout = req.timeout_ms > 0 ? req.timeout_ms : kDefaultTimeoutMs;

    if (req.cancel && req.cancel->cancelled()) {
        resp.error = UrlError::cancelled;
        resp.error_text = "cancelled before the start";
        return resp;
    }
    if (req.url.empty()) {
        resp.error = UrlError::bad_url;
        resp.error_text = "empty URL";
        MLOG_T(2, "warn: UrlLoader::get() failed with an empty URL. %s:%d\n", MLOG_AT);
        return resp;
    }

    // A name under "invalid." never resolves (RFC 6761): refused here, so that no query for it
    // leaves the machine.
    if (is_reserved_invalid_name(url_host(req.url))) {
        resp.error = UrlError::connect;
        resp.error_text = "reserved name, not resolved";
        MLOG_T(2, "warn: UrlLoader::get() refused a reserved name (.invalid) without a query. %s:%d\n",
               MLOG_AT);
        return resp;
    }

    Handles h;
    if (!h.easy || !h.multi) {
        resp.error = UrlError::transport;
        resp.error_text = "no transfer handle";
        MLOG_T(1, "err: UrlLoader::get() failed when curl_easy_init(). %s:%d\n", MLOG_AT);
        return resp;
    }
    Transfer t{&req, &resp, h.easy, &on_lookup_, false, false, {}};
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL *e = h.easy;
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(timeout));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(timeout));
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_RESOLVER_START_FUNCTION, &on_resolver_start);
    curl_easy_setopt(e, CURLOPT_RESOLVER_START_DATA, &t);

    CURLMcode mc = curl_multi_add_handle(h.multi, e);
    if (mc != CURLM_OK) {
        resp.error = UrlError::transport;
        resp.error_text = curl_multi_strerror(mc);
        MLOG_T(1, "err: UrlLoader::get() failed when curl_multi_add_handle() [%s]. %s:%d\n",
               curl_multi_strerror(mc), MLOG_AT);
        return resp;
    }
    h.added = true;

    uint64_t sub = 0;
    if (req.cancel) {
        CURLM *multi = h.multi;
        sub = req.cancel->subscribe([multi] { curl_multi_wakeup(multi); });
    }

    bool cancelled = false;
    CURLcode code = CURLE_OK;
    bool finished = false;
    // curl enforces the time-out; this is only a backstop against a stuck transfer.
    auto backstop = started + milliseconds(timeout + 5000);
    for (;;) {
        int running = 0;
        mc = curl_multi_perform(h.multi, &running);
        if (mc != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
            break;
        }
        int left = 0;
        while (CURLMsg *msg = curl_multi_info_read(h.multi, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
                code = msg->data.result;
                finished = true;
            }
        }
        if (finished || running == 0) break;
        if (req.cancel && req.cancel->cancelled()) {
            cancelled = true;
            break;
        }
        if (steady_clock::now() > backstop) {
            code = CURLE_OPERATION_TIMEDOUT;
            snprintf(errbuf, sizeof errbuf, "stuck past the time-out");
            break;
        }
        curl_multi_poll(h.multi, nullptr, 0, kPollSliceMs, nullptr);
    }
    if (req.cancel) req.cancel->unsubscribe(sub);

    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    resp.status = status;
    if (cancelled) {
        resp.error = UrlError::cancelled;
        resp.error_text = "cancelled";
    } else if (t.too_large) {
        resp.error = UrlError::too_large;
        resp.error_text = "body larger than " + std::to_string(req.max_body_bytes) + " bytes";
    } else if (t.stopped_by_handler) {
        resp.error = UrlError::cancelled;
        resp.error_text = "stopped by the chunk handler";
    } else if (!t.refused_host.empty()) {
        resp.error = UrlError::connect;
        resp.error_text = "redirected to a reserved name, not resolved";
        MLOG_T(2,
               "warn: UrlLoader::get() refused a redirect to a reserved name (.invalid) without a query. "
               "%s:%d\n",
               MLOG_AT);
    } else {
        resp.error = map_code(code);
        if (code != CURLE_OK) resp.error_text = errbuf[0] ? errbuf : curl_easy_strerror(code);
    }

    int64_t took = duration_cast<milliseconds>(steady_clock::now() - started).count();
    // URLs carry password proofs and node ids: only the debug level shows them.
    MLOG_T(5,
           "debug: UrlLoader::get(url[%s], timeout[%ld]) status[%ld] len[%zu] err[%s] took[%ld ms]. %s:%d\n",
           req.url.c_str(), long(timeout), status, resp.body.size(), url_error_name(resp.error), long(took),
           MLOG_AT);
    if (!resp.ok() && resp.error != UrlError::cancelled)
        MLOG_T(2, "warn: UrlLoader::get() failed with %s [%s] after %ld ms. %s:%d\n",
               url_error_name(resp.error), resp.error_text.c_str(), long(took), MLOG_AT);
    return resp;
}

}  // namespace platform
