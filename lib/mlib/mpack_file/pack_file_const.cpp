// The request URL form: a JSON tree flattened into query pairs behind the server, the receiving
// party and the message type. The service parses exactly these bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mcore/printf_ex.h"
#include "mpack_file/pack_file.h"

PRINTF_EX_MODULE("unknown")

namespace {

constexpr uint64_t kPathSize = 1024;

// Clamps a caller's length to 0..max so that it can serve as the int width and precision of
// "%*.*s" in the error lines: -5 gives 0, and 40 with a max of 32 gives 32.
inline int cut(int64_t len, int64_t max) {
    return len <= 0 ? 0 : static_cast<int>(len < max ? len : max);
}
inline const char *s_or_empty(const char *s) {
    return s ? s : "";
}

// Bytes written as they are in values: letters, digits and '.'.
struct plain_table {
    // Indexed by the byte as unsigned char. '-' and '_' stay out because the static form uses them
    // as separator and escape sign: a '-' inside a value becomes "%2d" or "_2d" and cannot be
    // mistaken for a separator.
    bool plain[256];
    constexpr plain_table() : plain() {
        for (int c = 0; c < 256; ++c) {
            plain[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
        }
    }
};
constexpr plain_table kPlain;

// State of one flattening run, shared by all recursion levels. It owns none of its pointers. path
// holds the name built so far without a NUL, so path_len is its only end mark, and pos stays below
// buf_size throughout.
struct param_ctx {
    char convert_char, name_split, value_split;
    const char *prefix;
    uint64_t prefix_len;
    char *buf;
    uint64_t buf_size;
    uint64_t pos;
    char *path;  // kPathSize bytes
    uint64_t path_len;

    // Appends when the output then stays below buf_size.
    bool append(const char *s, uint64_t n) {
        if (!n) return true;
        // With buf_size 8 and pos 5, two bytes fit and three are refused. This keeps pos <
        // buf_size, so the subtraction cannot wrap. A refused piece copies nothing, but pieces
        // appended before it stay in buf.
        if (n >= buf_size - pos) return false;
        std::memcpy(buf + pos, s, n);
        pos += n;
        return true;
    }
    bool append(char c) { return append(&c, 1); }
};

// Writes the pair of this node first and then descends into its children, so pairs come out in
// document order. The negative codes differ by cause, but the public function folds them all into
// -2.
int64_t json__export_as_http_param(param_ctx *ctx, json_object *obj) {
    if (obj->type >= JSON_INTEGER && obj->type <= JSON_STRING) {
        // The separator depends on pos, so the first pair gets none. That lets the output follow
        // directly behind the '?' or '&' that ends the routing part of a URL.
        if ((ctx->pos && !ctx->append(ctx->name_split)) || !ctx->append(ctx->prefix, ctx->prefix_len) ||
            !ctx->append(ctx->path, ctx->path_len) || !ctx->append(ctx->value_split)) {
            MLOG(1,
                 "err: json__export_as_http_param(ctx[%p], obj[%p]) failed with buffer overflow when save "
                 "name. "
                 "%s:%d\r\n",
                 static_cast<void *>(ctx), static_cast<void *>(obj), MLOG_AT);
            return -2;
        }
        static const char hex[] = "0123456789abcdef";
        for (uint64_t i = 0; i < obj->value.len; ++i) {
            // Room for a whole escape is required before each byte, plain ones included: with
            // buf_size 10 and pos 7 even a letter is refused. The three writes below therefore
            // need no checks of their own, and pos still ends below buf_size.
            if (ctx->pos + 3 >= ctx->buf_size) {
                MLOG(
                    1,
                    "err: json__export_as_http_param(ctx[%p], obj[%p]) failed with buffer overflow when save "
                    "name. %s:%d\r\n",
                    static_cast<void *>(ctx), static_cast<void *>(obj), MLOG_AT);
                return -1;
            }
            const auto c = static_cast<unsigned char>(obj->value.data[i]);
            if (kPlain.plain[c]) {
                ctx->buf[ctx->pos++] = static_cast<char>(c);
            } else {
                ctx->buf[ctx->pos++] = ctx->convert_char;
                ctx->buf[ctx->pos++] = hex[c >> 4];
                ctx->buf[ctx->pos++] = hex[c & 15];
            }
        }
        return 0;
    }
    // A node of a type outside both groups adds no pair and is not an error, so its siblings are
    // still written.
    if (obj->type != JSON_OBJECT && obj->type != JSON_ARRAY) return 0;
    if (!obj->counts || !obj->children) return 0;  // no pair at all for an empty container
    const bool array = obj->type == JSON_ARRAY;
    char count[24];
    const int count_len =
        std::snprintf(count, sizeof count, "%lu", array ? static_cast<unsigned long>(obj->counts) : 1UL);
    // The container's own pair comes before its children: an object list gives "d=1" at the top,
    // an array of two under "list" gives "dlist__x_countz_=2". The suffix goes straight into buf
    // and not into path, so the element names do not inherit it.
    if ((ctx->pos && !ctx->append(ctx->name_split)) || !ctx->append(ctx->prefix, ctx->prefix_len) ||
        !ctx->append(ctx->path, ctx->path_len) || (array && !ctx->append("__x_countz_", 11)) ||
        !ctx->append(ctx->value_split) || !ctx->append(count, static_cast<uint64_t>(count_len))) {
        MLOG(1,
             "err: json__export_as_http_param(ctx[%p], obj[%p]) failed with buffer overflow when save name. "
             "%s:%d\r\n",
             static_cast<void *>(ctx), static_cast<void *>(obj), MLOG_AT);
        return -2;
    }
    // Every child starts from this length. For {sess:{nid:"x"}} the path grows to "sess", then
    // "sess_nid", and falls back to 4 and 0 characters on the way out.
    const uint64_t base = ctx->path_len;
    json_object *c = obj->children;
    // The walk trusts counts to equal the number of nodes linked through next; c is used without a
    // null check.
    for (uint64_t i = 0; i < obj->counts; ++i, c = c->next) {
        // Member: path_name (name alone at the top); element 0: the array's own path;
        // element i: path_i (i alone at the top).
        char index[24];
        const char *comp = c->name.data;
        uint64_t comp_len = c->name.len;
        bool joint = base > 0;
        if (array) {
            // Element 0 gets neither '_' nor an index and shares the array's path, which is why
            // the count pair needs its suffix. [a,b] under "p" gives "dp" and "dp_1"; at the top,
            // where base is 0, it gives "d" and "d1".
            joint = joint && i > 0;
            comp = index;
            comp_len = i ? static_cast<uint64_t>(
                               std::snprintf(index, sizeof index, "%lu", static_cast<unsigned long>(i)))
                         : 0;
        }
        // The longest path accepted is 1022 characters. With base 1, a joint and a name of 1022
        // the sum is 1024, so it is refused before anything is copied into path.
        if (base + (joint ? 1 : 0) + comp_len >= kPathSize - 1) {
            MLOG(1, "err: json__export_as_http_param(ctx[%p], obj[%p]) failed with path overflow. %s:%d\r\n",
                 static_cast<void *>(ctx), static_cast<void *>(obj), MLOG_AT);
            return -3;
        }
        ctx->path_len = base;
        if (joint) ctx->path[ctx->path_len++] = '_';
        if (comp_len) std::memcpy(ctx->path + ctx->path_len, comp, comp_len);
        ctx->path_len += comp_len;
        int64_t r = json__export_as_http_param(ctx, c);
        ctx->path_len = base;
        if (r < 0) return r;
    }
    return 0;
}

}  // namespace

int64_t pack_file_json_export_as_http_param(json_object *root, char convert_char, char name_split,
                                            char value_split, int64_t prefix_len, const char *prefix,
                                            int64_t buf_size, char *buf) {
#define PARAM_HEAD                                                                                 \
    "err: pack_file_json_export_as_http_param(root[%p], convert_char[%c{%02x}], prefix_len[%ld], " \
    "prefix[%p{%*.*s}], name_split[%c{%02x}], value_split[%c{%02x}], buf_size[%ld], buf[%p]) "
// Must match the conversions of PARAM_HEAD in order and type. Each "%*.*s" takes two ints before
// its pointer, and a null prefix is turned into length 0 and an empty text.
#define PARAM_ARGS                                                                                          \
    static_cast<void *>(root), convert_char, static_cast<unsigned char>(convert_char),                      \
        static_cast<long>(prefix_len), static_cast<const void *>(prefix), cut(prefix ? prefix_len : 0, 32), \
        cut(prefix ? prefix_len : 0, 32), s_or_empty(prefix), name_split,                                   \
        static_cast<unsigned char>(name_split), value_split, static_cast<unsigned char>(value_split),       \
        static_cast<long>(buf_size), static_cast<void *>(buf)
    // A null prefix is accepted when prefix_len is 0; the names then start with the path itself.
    if (!root || !buf || buf_size <= 0 || prefix_len < 0 || (prefix_len && !prefix)) {
        MLOG(1, PARAM_HEAD "failed with invalid param. %s:%d\r\n", PARAM_ARGS, MLOG_AT);
        return -1;
    }
    char *path = static_cast<char *>(std::malloc(kPathSize));
    if (!path) {
        MLOG(1, PARAM_HEAD "failed when malloc(path). %s:%d\r\n", PARAM_ARGS, MLOG_AT);
        return -2;
    }
    // Initialised by position, so the values must follow the field order of param_ctx. Both pos
    // and path_len start at 0.
    param_ctx ctx{convert_char,
                  name_split,
                  value_split,
                  prefix,
                  static_cast<uint64_t>(prefix_len),
                  buf,
                  static_cast<uint64_t>(buf_size),
                  0,
                  path,
                  0};
    int64_t r = json__export_as_http_param(&ctx, root);
    std::free(path);
    if (r < 0) {
        MLOG(1, PARAM_HEAD "failed when json__export_as_http_param(). %s:%d\r\n", PARAM_ARGS, MLOG_AT);
        return -2;
    }
    return static_cast<int64_t>(ctx.pos);
#undef PARAM_HEAD
#undef PARAM_ARGS
}

int64_t pack_file_json_export_as_http_url(int64_t srv_len, const char *srv, int64_t to_len, const char *to,
                                          int64_t to_handle, int64_t qid_len, const char *qid,
                                          int64_t from_handle, int64_t type_len, const char *type,
                                          json_object *data, int64_t is_static, int64_t buf_size, char *buf) {
#define URL_HEAD                                                                                        \
    "err: pack_file_json_export_as_http_url(srv_len[%ld], srv[%p{%*.*s}], to_len[%ld], to[%p{%*.*s}], " \
    "to_handle[%ld], qid_len[%ld], qid[%p{%*.*s}], from_handle[%ld], type_len[%ld], type[%p{%*.*s}], "  \
    "data[%p], is_static[%ld], buf_size[%ld], buf[%p]) "
#define URL_TEXT(len, s) \
    static_cast<const void *>(s), cut((s) ? (len) : 0, 32), cut((s) ? (len) : 0, 32), s_or_empty(s)
#define URL_ARGS                                                                                         \
    static_cast<long>(srv_len), URL_TEXT(srv_len, srv), static_cast<long>(to_len), URL_TEXT(to_len, to), \
        static_cast<long>(to_handle), static_cast<long>(qid_len), URL_TEXT(qid_len, qid),                \
        static_cast<long>(from_handle), static_cast<long>(type_len), URL_TEXT(type_len, type),           \
        static_cast<void *>(data), static_cast<long>(is_static), static_cast<long>(buf_size),            \
        static_cast<void *>(buf)
    if (srv_len < 0 || (srv_len && !srv) || to_len < 0 || (to_len && !to) || type_len <= 0 || !type ||
        qid_len < 0 || buf_size <= 0 || !buf) {
        MLOG(1, URL_HEAD "failed with invalid param. %s:%d\r\n", URL_ARGS, MLOG_AT);
        return -1;
    }
    const bool st = is_static != 0;
    uint64_t pos = 0;
    const uint64_t size = static_cast<uint64_t>(buf_size);
    bool ok = true;
    // Failure is sticky: once a piece does not fit, ok stays false and later pieces are dropped,
    // so one check after the routing part is enough. A piece must also leave a byte behind it,
    // which keeps size - pos at 1 or more for the flattening call.
    auto put = [&](const char *s, uint64_t n) {
        if (!ok || !n) return;
        if (n >= size - pos) {
            ok = false;
            return;
        }
        std::memcpy(buf + pos, s, n);
        pos += n;
    };
    auto put_s = [&](const char *s) { put(s, std::strlen(s)); };
    put(srv, static_cast<uint64_t>(srv_len));
    if (!srv_len || srv[srv_len - 1] != '/') put_s("/");
    if (to_len) {
        put(to, static_cast<uint64_t>(to_len));
        put_s("/");
    }
    put(type, static_cast<uint64_t>(type_len));
    put_s(st ? "/-" : ".js?");
    const char *sep = st ? "-" : "&";
    // A null id is skipped here even if its length is positive, since the parameter check above
    // tests only for a negative length.
    if (qid && qid_len && qid[0]) {
        put_s(st ? "hqid-" : "hqid=");
        put(qid, static_cast<uint64_t>(qid_len));
        put_s(sep);
    }
    char num[16];
    if (from_handle) {
        put_s(st ? "hfrom_handle-" : "hfrom_handle=");
        // pack_int2str fills num while the arguments are evaluated, before put copies from it. The
        // zero test above uses all 64 bits but the text comes from the low 32: 0x100000001 is
        // written as 1.
        put(num, static_cast<uint64_t>(pack_int2str(num, static_cast<int32_t>(from_handle))));
        put_s(sep);
    }
    if (to_handle) {
        put_s(st ? "hto_handle-" : "hto_handle=");
        put(num, static_cast<uint64_t>(pack_int2str(num, static_cast<int32_t>(to_handle))));
        put_s(sep);
    }
    if (!ok) {
        MLOG(1, URL_HEAD "failed with buf overflow. %s:%d\r\n", URL_ARGS, MLOG_AT);
        return -1;
    }
    if (data) {
        // Works on the rest of buf with its own position starting at 0, so no second separator
        // follows the one already written. '%' and '_' are the escape signs of the two forms.
        int64_t r = pack_file_json_export_as_http_param(data, st ? '_' : '%', st ? '-' : '&', st ? '-' : '=',
                                                        1, "d", static_cast<int64_t>(size - pos), buf + pos);
        if (r < 0) {
            MLOG(1, URL_HEAD "failed when pack_file_json_export_as_http_param(). %s:%d\r\n", URL_ARGS,
                 MLOG_AT);
            return -2;
        }
        pos += static_cast<uint64_t>(r);
    }
    if (pos < size) buf[pos] = 0;
    return static_cast<int64_t>(pos);
#undef URL_HEAD
#undef URL_TEXT
#undef URL_ARGS
}
