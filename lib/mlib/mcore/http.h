// http: an incremental parser of one HTTP/1.x or RTSP/1.0 message (request or response), and
// parameter lists (URL queries and the pair forms of the request URL writer).
//
// Receiving: the caller loops
//     uint64_t n; char *p = http_msg_buf_prepare(msg, &n);   // free space, at least 1 byte
//     ... write k <= n bytes at p ...
//     int64_t r = http_msg_append(msg, k);                    // 1 more needed, 0 complete, < 0 error
// The received bytes stay in a chain of buffers that never move; every text field of the
// record is a slice into them. Bytes received behind a complete message are carried into
// the next one by http_msg_create(previous, ...).
//
// The whole header must arrive within the first 4096 bytes (HTTP_ERR_HEADER_SIZE otherwise). A request with
// neither Content-Length nor chunked coding ends at its header; so does an RTSP response
// (its content length stays the unknown marker); an HTTP response without a length grows
// until the caller stops feeding it.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>

#include "mcore/len_str.h"

// Result codes of the http_msg_* and http_param_* functions; each function below says which
// it returns.
enum : int64_t {
    HTTP_ERR_PARAM = -1,        // bad arguments (and, in http_param_add, no memory)
    HTTP_ERR_INCOMPLETE = -2,   // http_msg_get_content: the body is not complete
    HTTP_ERR_MALFORMED = -3,    // start line, status, Content-Length, chunk size, too many fields
    HTTP_ERR_HEADER_SIZE = -4,  // the header does not end within the first 4096 bytes
    HTTP_ERR_CODING = -5,       // a transfer coding other than chunked
    HTTP_ERR_FILE = -6,         // the file exchange could not start
    HTTP_PARAM_ERR_PAIR = -2,   // http_param_add_line: a pair was refused
    HTTP_PARAM_ERR_NAME = -2,   // http_param_add: the name does not decode
    HTTP_PARAM_ERR_VALUE = -4,  // http_param_add: the value does not decode
};

// The header ids: a field name matches the id's name (without "ehmht_"), letter case ignored
// and "-" standing for "_". The names are kept as they have always been spelled, so
// Accept-Language and Accept-Ranges get no id.
enum http_msg_header_id : uint64_t {
    ehmht_start_line,
    ehmht_cache_control,
    ehmht_connection,
    ehmht_date,
    ehmht_pragma,
    ehmht_trailer,
    ehmht_transfer_encoding,
    ehmht_upgrade,
    ehmht_via,
    ehmht_warning,
    ehmht_accept,
    ehmht_accept_charset,
    ehmht_accept_encoding,
    ehmht_accept_lanuage,
    ehmht_authorization,
    ehmht_expect,
    ehmht_from,
    ehmht_host,
    ehmht_if_match,
    ehmht_if_modified_since,
    ehmht_if_none_match,
    ehmht_if_range,
    ehmht_if_unmodified_since,
    ehmht_max_forwards,
    ehmht_proxy_authorization,
    ehmht_range,
    ehmht_referer,
    ehmht_te,
    ehmht_user_agent,
    ehmht_accpet_range,
    ehmht_age,
    ehmht_etag,
    ehmht_location,
    ehmht_proxy_authenticate,
    ehmht_retry_after,
    ehmht_server,
    ehmht_vary,
    ehmht_www_authenticate,
    ehmht_allow,
    ehmht_content_encoding,
    ehmht_content_language,
    ehmht_content_length,
    ehmht_content_location,
    ehmht_content_md5,
    ehmht_content_range,
    ehmht_content_type,
    ehmht_expires,
    ehmht_last_modified,
    ehmht_extension_header,
    ehmht_cookie,
    ehmht_set_cookie,
    ehmht_http_x_forwarded_for,
    ehmht_session,
    ehmht_transport,
    ehmht_rtp_info,
    ehmht_cseq,
    ehmht_public,
    ehmht_x_sessioncookie,
    ehmht_method,
    ehmht_params,
    ehmht_max
};

constexpr uint64_t http_msg_unknown_length = 0xFFFFFFFFull;  // content_length without a Content-Length
constexpr uint64_t http_msg_max_fields = 64;
constexpr uint64_t http_msg_max_bufs = 16;
constexpr uint64_t http_msg_header_max = 4096;  // the first receive buffer

struct http_msg_field {
    len_str name;
    len_str value;
};

struct http_msg_buf {
    uint64_t size;  // 4096 << index once allocated, else 0
    char *data;
};

// A place in the received stream: buffer, offset in it and bytes from the message start.
struct http_msg_pos {
    uint64_t index;
    uint64_t offset;
    uint64_t count;
};

// File exchange (parameters of http_msg_create).
enum : uint64_t {
    http_fx_enable = 1,     // write bodies (response) or multipart file parts (request) to files
    http_fx_keep_path = 2,  // the path text is the caller's: neither copied nor freed
    http_fx_pattern = 4,    // the path holds one integer conversion, from its first "%"
};

struct http_msg_params {
    uint64_t flags;
    len_str path;       // the file path or path pattern
    uint64_t *counter;  // the number patterns format; null: a process-wide number (0)
};

struct http_msg_file {
    uint64_t len;
    char *name;
};

struct http_msg_file_exchange {
    uint64_t enabled;
    len_str path;
    uint64_t path_owned;
    int64_t pattern_pos;  // -1 for none
    uint64_t *counter;
    uint64_t file_counts;
    http_msg_file *files;
    FILE *fp;
    uint64_t status;  // 0 off, 1 response to file, 2..7 multipart states
    const char *boundary;
    uint64_t boundary_len;
    uint64_t file_part;   // the current part has a Content-Type line
    uint64_t line_start;  // stream count of the line being looked at
    uint64_t matched;     // delimiter bytes matched so far
    uint64_t data_from;   // stream count from which part data waits to be written
    uint64_t data_to;
};

struct http_msg {
    char tag[8];  // "http    "
    uint64_t complete;
    uint64_t is_response;
    uint64_t header_done;
    len_str start_line;
    len_str method;    // request: method; response: protocol version
    len_str url;       // request: target; response: reason phrase
    len_str path;      // request: leading part of the target; response: status digits
    uint64_t ext_len;  // request: extension length; response: status value
    char *ext;         // request: the extension's "." or null
    len_str params;    // request: parameter part of the target ("?..." or "-...")
    len_str version;   // request: protocol version
    uint64_t field_counts;
    http_msg_field fields[http_msg_max_fields];  // [0]: empty name, the start line
    uint64_t header_index[ehmht_max];            // field index per header id; 0 absent
    uint64_t content_length;                     // http_msg_unknown_length when not given
    http_msg_buf bufs[http_msg_max_bufs];
    uint64_t capacity;
    http_msg_pos recv_pos;
    http_msg_pos parse_pos;
    http_msg_pos content_start;  // .count: the header length
    http_msg_pos content_end;    // .count: the message length so far (body = end - start)
    uint64_t content_recv;       // body bytes taken in (after chunked decoding)
    uint64_t chunked_status;     // 0 plain; else the chunked decoder's state
    uint64_t chunked_size;
    uint64_t chucked_len;
    http_msg_file_exchange fx;
    // Internal.
    int64_t error;  // a failed message stays failed
    uint64_t chunked_digits;
};

// A new empty message; the bytes `old` received behind its own end are appended (and parsed)
// at once. `params` may ask for file exchange: a response body is written to a file and the
// body becomes the file's path; in a multipart/form-data request every file part is written to
// a file of its own and replaced by its path. Null on failure. `old` stays the caller's.
http_msg *http_msg_create(http_msg *old, const http_msg_params *params);
// 0; HTTP_ERR_PARAM for null or a bad tag. Closes a file-exchange file, frees buffers and record.
int64_t http_msg_destroy(http_msg *hmsg);

// Owning holder of a message for C++ callers: frees it with http_msg_destroy.
struct http_msg_deleter {
    void operator()(http_msg *hmsg) const noexcept { http_msg_destroy(hmsg); }
};
using http_msg_ptr = std::unique_ptr<http_msg, http_msg_deleter>;
// The free part of the current receive buffer (its size stored in *size, at least 1), growing
// the chain when the current buffer is full. Null on failure.
char *http_msg_buf_prepare(http_msg *hmsg, uint64_t *size);
// Takes `len` bytes written into the prepared space: 1 more data needed, 0 complete,
// HTTP_ERR_PARAM, HTTP_ERR_MALFORMED, HTTP_ERR_HEADER_SIZE, HTTP_ERR_CODING or HTTP_ERR_FILE. A
// message that failed keeps returning its error.
int64_t http_msg_append(http_msg *hmsg, uint64_t len);
// Copies the body (at most buf_size bytes, a NUL behind when it fits): the count,
// HTTP_ERR_PARAM, or HTTP_ERR_INCOMPLETE (an unknown length gives what came so far).
int64_t http_msg_get_content(http_msg *hmsg, uint64_t buf_size, char *buf);
// The value of a header by id, or null.
const len_str *http_msg_header(const http_msg *hmsg, uint64_t id);

// ---- parameter lists --------------------------------------------------------------------

// One decoded pair; a list is its first pair (null when empty), the pairs form a ring.
struct http_param {
    http_param *next;
    http_param *prev;
    uint64_t kind;  // 1 routing pair, 2 data pair, or the kind the caller gave
    len_str name;   // NUL-terminated
    len_str value;  // NUL-terminated
};

// Flag of http_param_add_line.
enum : uint32_t {
    http_param_kind_mask = 0x3,    // kind of every pair; 0 takes it from the name ("h.." 1, "d.." 2)
    http_param_sep_amp = 0x00,     // "&" between pairs, "=" before values
    http_param_sep_semi = 0x08,    // ";" and "="
    http_param_sep_dash = 0x10,    // "-" and "-"
    http_param_raw = 0x40,         // values copied raw
    http_param_underscore = 0x20,  // "_" escapes like "%" in values
};

// Splits a line into pairs appended to *list. 0; HTTP_ERR_PARAM bad arguments or empty line;
// HTTP_PARAM_ERR_PAIR a pair was refused (pairs before it stay in the list).
int64_t http_param_add_line(http_param **list, const len_str *line, uint32_t flag);
// Appends one pair (kind 0: taken from the name, other names skipped with result 0);
// value_mode as the flag's bits 5-6. 0; HTTP_ERR_PARAM bad arguments or no memory;
// HTTP_PARAM_ERR_NAME; HTTP_PARAM_ERR_VALUE.
int64_t http_param_add(http_param **list, uint64_t kind, const len_str *name, uint32_t value_mode,
                       const len_str *value);
// The first pair whose name equals `name` ignoring letter case, or null.
http_param *http_param_get(http_param *list, const len_str *name);
// Frees every pair (null allowed). 0.
int64_t http_param_destroy(http_param *list);

// Owning holder of a pair list for C++ callers: frees it with http_param_destroy.
struct http_param_deleter {
    void operator()(http_param *list) const noexcept { http_param_destroy(list); }
};
using http_param_ptr = std::unique_ptr<http_param, http_param_deleter>;
