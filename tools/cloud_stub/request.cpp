// The stand-in's side of the request URL form: query decoding, request checks, reply texts.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mcore/http.h"
#include "mcore/json.h"
#include "mcore/printf_ex.h"
#include "tools/cloud_stub/cloud_stub.h"

// Turns an HTTP message into a request and a handler's data into a reply body. On the way in, the
// method, path and type name are checked first, then the query is decoded into routing and data
// values; the result is 0 or the HTTP status to answer with. On the way out, the acknowledgement's
// head and data are encoded separately and joined as text, and the finished body can then be
// wrapped or have NUL bytes put in, as the controls ask. Apart from a per-thread encoding buffer,
// no state is kept between calls.
PRINTF_EX_MODULE("tools.cloud_stub.request")

namespace cloud_stub {

namespace {

bool type_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::string json_text(json_object *obj) {
    // The first try writes into a buffer of the thread's kept for it: most texts fit, and a new
    // zeroed 16 kB for every one of them would cost more than the encoding.
    thread_local std::string first(16384, '\0');
    // Doubles from 16 kB up to and including 16 MB, eleven sizes at most. A tree that fits none of
    // them gives the empty string, which callers take as failure.
    for (size_t size = first.size(); size <= (size_t(16) << 20); size *= 2) {
        std::string grown;
        if (size > first.size()) grown.assign(size, '\0');
        std::string &buf = grown.empty() ? first : grown;
        int64_t n = json_encode(obj, buf.data(), size);
        if (n >= 0 && static_cast<size_t>(n) < size) return std::string(buf.data(), static_cast<size_t>(n));
        // A length equal to the buffer size also counts as too small and is tried again. Other
        // errors would not go away with more room, so they end the loop.
        if (n != JSON_ERR_BUFFER && n != static_cast<int64_t>(size)) break;
    }
    return std::string();
}

int64_t decode_query(std::string_view query, FlatQuery *out) {
    if (!out) return decode_bad_escape;
    *out = FlatQuery{};
    if (!query.empty() && query.front() == '?') query.remove_prefix(1);
    if (query.size() > max_query_bytes) return decode_too_long;
    if (query.empty()) return decode_ok;

    http_param *list = nullptr;
    len_str line = len_str_slice(query.data(), query.size());
    const int64_t added = http_param_add_line(&list, &line, 0);
    // Takes over the list before the result is checked, so that entries added ahead of a failure
    // are freed too.
    http_param_ptr hold(list);
    if (added < 0) return decode_bad_escape;
    int64_t rc = decode_ok;
    size_t pairs = 0;
    if (http_param *p = list) {
        // The list is circular: the head is both the start and the end mark, so the test has to
        // come after the first step.
        do {
            if (++pairs > max_query_pairs) {
                rc = decode_too_many_pairs;
                break;
            }
            if (p->name.len > max_key_bytes) {
                rc = decode_key_too_long;
                break;
            }
            auto &map = p->kind == 1 ? out->routing : out->data;
            // emplace keeps the entry already there, so a repeated key holds its first value in
            // list order. Repeats still count towards the pair limit.
            map.emplace(std::string(p->name.data, p->name.len),
                        std::string(p->value.data ? p->value.data : "", p->value.len));
            p = p->next;
        } while (p != list);
    }
    // A limit hit halfway must not leave part of the query behind.
    if (rc != decode_ok) *out = FlatQuery{};
    return rc;
}

std::optional<std::string> Request::route(std::string_view key) const {
    auto it = routing.find(std::string(key));
    if (it == routing.end()) return std::nullopt;
    return it->second;
}

// An absent key gives nullopt, while a key sent without text gives an empty string; callers can
// tell the two apart.
std::optional<std::string> Request::get(std::string_view key) const {
    auto it = data.find(std::string(key));
    if (it == data.end()) return std::nullopt;
    return it->second;
}

// Returns 0, or the status of the first check that fails. *out is filled only after the last
// check, so a later failure leaves it empty.
int request_from_msg(const http_msg *msg, Request *out) {
    if (!msg || !out || !msg->complete) return 400;
    *out = Request{};
    if (len_str_view(msg->method) != "GET") return 405;
    // The query starts at the first "?": values escape it, but a raw queue id need not.
    std::string_view target = len_str_view(msg->url);
    size_t q = target.find('?');
    std::string_view path = target.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    constexpr std::string_view ext = ".js";
    // For "/mmq/mmq_pick.js?dqid=a1" the path loses ".js" and splits at its last slash into prefix
    // "/mmq" and type "mmq_pick". "/mmq/.js" passes here but has an empty type, which gives 400
    // below.
    if (path.size() < ext.size() || path.substr(path.size() - ext.size()) != ext) return 404;
    path.remove_suffix(ext.size());
    size_t slash = path.rfind('/');
    std::string_view type = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::string_view prefix = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    if (type.empty() || type.size() > max_type_bytes || !std::all_of(type.begin(), type.end(), type_byte))
        return 400;
    FlatQuery flat;
    if (decode_query(query, &flat) != decode_ok) return 400;
    out->type = std::string(type);
    out->prefix = std::string(prefix);
    out->target = std::string(target);
    out->routing = std::move(flat.routing);
    out->data = std::move(flat.data);
    return 0;
}

std::string ack_type(std::string_view type) {
    constexpr std::string_view req = "_req";
    // "x_req" becomes "x_ack" and "mmq_pick" becomes "mmq_pick_ack". The strict comparison keeps a
    // bare "_req" whole, giving "_req_ack" rather than "_ack".
    if (type.size() > req.size() && type.substr(type.size() - req.size()) == req)
        type.remove_suffix(req.size());
    return std::string(type) + "_ack";
}

Reply ack(const Request &req, std::string_view data_json) {
    json_ptr root(json_create_object(nullptr, 0, nullptr));
    const std::string type = ack_type(req.type);
    json_create_string(root.get(), 4, "type", type.size(), type.data());
    if (auto from = req.route("from_handle")) {
        char *end = nullptr;
        long long h = std::strtoll(from->c_str(), &end, 10);
        // A handle that is empty or has trailing text, such as "42x", is left out of the reply
        // instead of being echoed.
        if (!from->empty() && end && *end == 0) json_create_long(root.get(), 9, "to_handle", h);
    }
    json_ptr data(json_decode(data_json.size(), data_json.data()));
    std::string head = json_text(root.get());
    // The data is parsed and written again, so the body carries the encoder's form of it, not the
    // caller's spelling. Text that does not parse, or is not an object, leaves this empty and
    // leads to the 500 below.
    std::string data_text = data && data->type == JSON_OBJECT ? json_text(data.get()) : std::string();
    Reply r;
    if (head.size() < 2 || data_text.empty()) {
        MLOG_T(1, "err: ack(type[%s], data[%.*s]) failed with data that is not a JSON object. %s:%d\n",
               req.type.c_str(), static_cast<int>(std::min<size_t>(data_json.size(), 64)), data_json.data(),
               MLOG_AT);
        r.status = 500;
        r.body = "{type:\"" + type + "\",data:{result:\"stub.reply.invalid\"}}";
        return r;
    }
    head.pop_back();  // the closing brace: data goes last
    r.body = head + ",data:" + data_text + "}";
    return r;
}

// The order of the steps matters: the NULs between tokens go in first, then the wrapper, so the
// positions in nul_at count bytes of the wrapped body.
std::string shape_body(const Controls &c, std::string body) {
    if (c.nul_between_tokens) {
        std::string out;
        out.reserve(body.size() * 2);
        // Holds the open quote character, or 0 outside strings. In {a:"x,y"} a NUL follows the
        // brace and the colon, but not the comma, which belongs to the value.
        char quote = 0;
        for (size_t i = 0; i < body.size(); ++i) {
            char ch = body[i];
            out.push_back(ch);
            if (quote) {
                // An escaped character is copied along with its backslash, so \" does not close
                // the string.
                if (ch == '\\' && i + 1 < body.size())
                    out.push_back(body[++i]);
                else if (ch == quote)
                    quote = 0;
            } else if (ch == '"' || ch == '\'') {
                quote = ch;
            } else if (ch == '{' || ch == ':' || ch == ',') {
                out.push_back('\0');
            }
        }
        body.swap(out);
    }
    if (!c.wrap.empty()) body = c.wrap + "(" + body + ")\n";
    if (!c.nul_at.empty()) {
        std::vector<size_t> at = c.nul_at;
        // Inserting from the highest position down keeps the lower ones valid: with 2 and 5, the
        // NUL at 5 goes in first and does not move offset 2. Positions past the end append.
        std::sort(at.begin(), at.end(), std::greater<size_t>());
        for (size_t pos : at) body.insert(std::min(pos, body.size()), 1, '\0');
    }
    return body;
}

}  // namespace cloud_stub
