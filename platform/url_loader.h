// URL loading: one synchronous HTTP GET per call, on the calling thread.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/threads.h"

namespace platform {

enum class UrlError {
    none,
    bad_url,    // not a URL this loader can fetch (malformed, or a scheme other than http/https)
    connect,    // host not resolved or connection refused
    timeout,    // the request's time-out passed
    cancelled,  // the cancel token was set, or the chunk handler asked to stop
    too_large,  // the body went past max_body_bytes
    transport,  // any other failure of the transfer
};
const char *url_error_name(UrlError e);

struct UrlRequest {
    std::string url;
    // Limit on the whole transfer, connection included; 0 or less means 10 s.
    int64_t timeout_ms = 10000;
    // Optional: setting it aborts the transfer at once, also while it waits for the server.
    std::shared_ptr<CancelToken> cancel;
    // Optional: each piece of the body as it arrives, on the calling thread; the pieces also
    // go into the response body. Returning false aborts the transfer (error cancelled).
    std::function<bool(std::string_view chunk)> on_chunk;
    // The body is a reply of the network: beyond this size the transfer fails (too_large).
    size_t max_body_bytes = size_t(64) << 20;
};

struct UrlResponse {
    UrlError error = UrlError::none;
    // The HTTP status; 0 when no response head arrived. A status other than 200 is not an
    // error: the body is returned with it.
    int64_t status = 0;
    // The bytes received (on a failure, what arrived before it).
    std::string body;
    // The transport's own words for a failure.
    std::string error_text;

    bool ok() const { return error == UrlError::none; }
};

class UrlLoader {
  public:
    virtual ~UrlLoader() = default;
    // One GET. Adds no header of its own, follows redirects (http and https only, at most 5),
    // and uses no proxy. A host under "invalid." (the first one or a redirect's) is never
    // resolved: the request fails with connect.
    virtual UrlResponse get(const UrlRequest &request) = 0;
};

// The production loader, on libcurl. One connection per request; safe to call from many
// threads at once.
class CurlUrlLoader final : public UrlLoader {
  public:
    // Sees each host name just before libcurl starts to resolve it (on the requesting thread).
    using LookupObserver = std::function<void(const std::string &host)>;
    CurlUrlLoader();
    explicit CurlUrlLoader(LookupObserver on_lookup);
    UrlResponse get(const UrlRequest &request) override;

  private:
    LookupObserver on_lookup_;
};

}  // namespace platform
