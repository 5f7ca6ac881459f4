// Readers of the engine and chl description texts, and the JSON export of parameter lists.
#include "mmec/mec_param.h"

#include <strings.h>

#include <climits>
#include <cstring>

#include "mcanvas/mcanvas.h"
#include "mcore/json.h"
#include "mcore/printf_ex.h"
#include "mmec/mec_internal.h"
#include "mmedia/media_channel.h"

PRINTF_EX_MODULE("lib.mlib.mmec.mec_param")

json_object *mec__json_member(json_object *o, const char *name) {
    // A null parent gives a null member, so lookups can be chained through objects that are
    // absent. With no "rtmp" in the text, asking for "net" and then "port" simply ends in "not
    // found".
    return o ? json_get_child(o, nullptr, std::strlen(name), name) : nullptr;
}

// True only when the member exists and reads as a string. The readers below copy the text before
// the tree is destroyed.
bool mec__json_get_str(json_object *o, const char *name, len_str *out) {
    json_object *c = mec__json_member(o, name);
    return c && json_get_string(c, out) == 0;
}

bool mec__json_get_long(json_object *o, const char *name, int64_t *out) {
    json_object *c = mec__json_member(o, name);
    return c && json_get_long(c, out) == 0;
}

bool mec__json_get_double(json_object *o, const char *name, double *out) {
    json_object *c = mec__json_member(o, name);
    return c && json_get_double(c, out) == 0;
}

namespace {

// Placement modes of mcanvas_fit_mode_from_name.
constexpr int64_t kPlaceCenter = 1;
constexpr int64_t kPlaceFit = 2;

// Printf widths and precisions are ints. A longer length is cut to INT_MAX, as a plain cast could
// turn it negative.
int as_int(uint64_t n) {
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

const char *text_of(const len_str *s) {
    return s && s->data ? s->data : "";
}

// Goes with text_of for "%*.*s", where the length is passed twice, as width and as precision. A
// null text gives 0 here and "" there, so a log line can be written for a null description.
int len_of(const len_str *s) {
    return s && s->data ? as_int(s->len) : 0;
}

// Whole-word, case-sensitive match by length, so the text needs no NUL at its end.
bool is(const len_str &s, const char *word) {
    const size_t n = std::strlen(word);
    return s.len == n && s.data && std::memcmp(s.data, word, n) == 0;
}

bool starts_with(const len_str &s, const char *word, bool ignore_case = false) {
    // The length is compared first, so a text shorter than the word is not read past its end.
    const size_t n = std::strlen(word);
    if (s.len < n || !s.data) return false;
    return ignore_case ? strncasecmp(s.data, word, n) == 0 : std::memcmp(s.data, word, n) == 0;
}

// Owned, NUL-terminated copy ({0, null} for an empty text). 0, or -1 when memory runs out.
int64_t str_dup(len_str *out, uint64_t len, const char *src) {
    *out = len_str{0, nullptr};
    // An empty text counts as success and leaves {0, null}. Callers must go by the result and not
    // take a null pointer for a failure.
    if (!len || !src) return 0;
    // The extra byte is for the terminator. It is not written here, so it depends on mec__alloc
    // handing out zeroed memory.
    auto *p = static_cast<char *>(mec__alloc(len + 1));
    if (!p) return -1;
    std::memcpy(p, src, len);
    *out = len_str{len, p};
    return 0;
}

int64_t str_dup(len_str *out, const char *word) {
    return str_dup(out, std::strlen(word), word);
}

// Leaves the empty text behind, so the field no longer points at freed memory.
void str_free(len_str *s) {
    mec__free(s->data);
    *s = len_str{0, nullptr};
}

int64_t clamp(int64_t v, int64_t lo, int64_t hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

// "below 1: 0; else 1".
int64_t flag_of(json_object *o, const char *name) {
    // A missing member, or one that does not read as a number, gives 0 like a negative one: 2
    // gives 1, -3 gives 0.
    int64_t v = 0;
    return mec__json_get_long(o, name, &v) && v >= 1 ? 1 : 0;
}

// "below 1: 0; above 65535: 65535".
int64_t port_of(json_object *o, const char *name) {
    int64_t v = 0;
    // For example 70000 becomes 65535 and -1 becomes 0, and an absent port is 0 as well.
    return mec__json_get_long(o, name, &v) ? clamp(v, 0, 65535) : 0;
}

// "0 or absent: `def`; else lo to hi".
int64_t size_of(json_object *o, const char *name, int64_t def, int64_t lo, int64_t hi) {
    int64_t v = 0;
    // The default is returned without clamping, so it may lie outside the range: a canvas without
    // a width gets 0 although the lowest width is 16. Other values are clamped, so 5 gives 16 and
    // 4000 gives 1920, while a negative one gives the lower bound.
    if (!mec__json_get_long(o, name, &v) || v == 0) return def;
    return clamp(v, lo, hi);
}

// No range is applied, so negative and very large numbers come through as written.
int64_t long_or(json_object *o, const char *name, int64_t def) {
    int64_t v = def;
    return mec__json_get_long(o, name, &v) ? v : def;
}

// Placement mode by name (case ignored), `def` when absent or unknown.
int64_t place_of(json_object *o, const char *name, int64_t def) {
    len_str s{};
    if (!mec__json_get_str(o, name, &s) || !s.len) return def;
    return mcanvas_fit_mode_from_name(&s, def);
}

constexpr const char *kCanvasTypes[] = {"bgr/24",  "rgb/24",   "bgr/565", "bgra/32",
                                        "rgba/32", "yuv/420p", "none"};

// The list is a ring, and head->prev is its last node. Adding C to A, B sets C between B and A:
// B->next and A->prev both become C while the head stays A, which keeps the order of the text. The
// first node points at itself both ways.
void node_append(mec_param_stream *&head, mec_param_stream *x) {
    if (!head) {
        x->prev = x->next = x;
        head = x;
        return;
    }
    x->prev = head->prev;
    x->next = head;
    head->prev->next = x;
    head->prev = x;
}

// Also takes a half-built node. type_counts is raised only after a type's copy succeeded, so each
// counted type is one that was stored.
void node_free(mec_param_stream *n) {
    str_free(&n->url);
    for (uint64_t i = 0; i < n->type_counts; ++i) str_free(&n->types[i]);
    mec__free(n->types);
    str_free(&n->thread);
    str_free(&n->flow_ctrl);
    mec__free(n);
}

void nodes_free(mec_param_stream *&head) {
    mec_param_stream *n = head;
    while (n) {
        // The successor is read before the node is freed. The node whose next is the head is the
        // last one and ends the walk.
        mec_param_stream *next = n->next == head ? nullptr : n->next;
        node_free(n);
        n = next;
    }
    head = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Engine description

// The members of the "container", "canvas", "speaker", "vhosts" and "module" objects. A false
// result names the copy that failed in `what`.
bool read_container(mec_engine_params *p, json_object *root, const char **what) {
    *what = "save string";
    json_object *c = mec__json_member(root, "container");
    len_str s{};
    // The default is used only when "charset" is missing or not a string. An empty string given in
    // the text is kept as an empty charset.
    if (mec__json_get_str(c, "charset", &s) ? str_dup(&p->charset, s.len, s.data)
                                            : str_dup(&p->charset, "utf-8"))
        return false;
    if (mec__json_get_str(c, "platform", &s) && str_dup(&p->platform, s.len, s.data)) return false;
    if (mec__json_get_str(c, "url", &s)) {
        if (str_dup(&p->url, s.len, s.data)) return false;
        // Works on the record's own copy, so the description text stays as it was: "d:\a\b" is
        // kept as "d:/a/b".
        for (uint64_t i = 0; i < p->url.len; ++i)
            if (p->url.data[i] == '\\') p->url.data[i] = '/';
    }
    if (mec__json_get_str(c, "reference", &s) && str_dup(&p->reference, s.len, s.data)) return false;
    return true;
}

bool read_canvas(mec_engine_params *p, json_object *root, const char **what) {
    *what = "save canvas.types";
    json_object *c = mec__json_member(root, "canvas");
    len_str s{};
    const char *type = "bgr/24";
    // Only an exact match from the table replaces the default, so "BGR/24" or an unknown name
    // leaves "bgr/24" in place without an error.
    if (mec__json_get_str(c, "type", &s))
        for (const char *t : kCanvasTypes)
            if (is(s, t)) type = t;
    if (str_dup(&p->canvas_type, type)) return false;
    // Width and height stay 0 when the text gives none; a given value is brought into the range.
    // Only fps has a default of its own, 25.
    p->width = size_of(c, "width", 0, 16, 1920);
    p->height = size_of(c, "height", 0, 16, 1280);
    p->fps = size_of(c, "fps", 25, 1, 60);
    p->vertical_reverse = flag_of(c, "vertical_reverse");
    double aspect = 0;
    // The test is written as "not above 0", so a NaN ends at 0 as well. 1.5 is kept and 2000
    // becomes 1024.
    if (mec__json_get_double(c, "aspect_tatio", &aspect))
        p->aspect_ratio = !(aspect > 0) ? 0 : aspect > 1024 ? 1024 : aspect;
    json_object *pad = mec__json_member(c, "padding");
    p->power_2 = flag_of(pad, "power_2");
    int64_t v = 0;
    p->align = mec__json_get_long(pad, "align", &v) ? clamp(v, 0, 1024) : 0;
    // Only a negative number gives 0. A missing member, 0 and positive numbers give 1.
    p->origin = mec__json_get_long(pad, "origin", &v) && v < 0 ? 0 : 1;
    return true;
}

bool read_speaker(mec_engine_params *p, json_object *root, const char **what) {
    *what = "save string";
    json_object *c = mec__json_member(root, "speaker");
    len_str s{};
    // Only the exact word "none" is kept; a missing or other type becomes "normal".
    const char *type = mec__json_get_str(c, "type", &s) && is(s, "none") ? "none" : "normal";
    if (str_dup(&p->speaker_type, type)) return false;
    // The format is fixed whatever the text says.
    p->sample_bits = 16;
    p->sample_rate = 16000;
    p->channels = 1;
    p->frame_samples = 1024;
    p->speaker_thread = long_or(c, "thread", 1);
    return true;
}

bool read_vhosts(mec_engine_params *p, json_object *root, const char **what) {
    *what = "save vhosts";
    json_object *a = mec__json_member(root, "vhosts");
    // A missing, empty or wrongly typed list is no error: the engine just has no virtual hosts.
    if (!a || a->type != JSON_ARRAY || !a->counts || !a->children) return true;
    // Room for each array element, though elements without a name are skipped and leave slots
    // unused at the end. The filled slots stay together: of three elements with the middle one
    // nameless, slots 0 and 1 are used and vhost_counts is 2.
    p->vhosts = static_cast<mec_vhost *>(mec__alloc(a->counts * sizeof(mec_vhost)));
    if (!p->vhosts) return false;
    json_object *e = a->children;
    for (uint64_t i = 0; i < a->counts; ++i, e = e->next) {
        len_str name{};
        if (!mec__json_get_str(e, "name", &name) || !name.len) continue;
        len_str type{};
        const bool has_type = mec__json_get_str(e, "type", &type);
        mec_vhost &h = p->vhosts[p->vhost_counts];
        // A missing type becomes "out", while a type given as an empty string stays empty.
        if (str_dup(&h.name, name.len, name.data) ||
            (has_type ? str_dup(&h.type, type.len, type.data) : str_dup(&h.type, "out"))) {
            // This host is not counted yet, so mec__param_for_engine_free will not visit it. Its
            // name has to be freed here or it would leak.
            str_free(&h.name);
            return false;
        }
        ++p->vhost_counts;
    }
    return true;
}

// Reads the part that "mutp" and "rtdp" have in common. Only a failed copy gives false; a missing
// object leaves the id empty and both proxy values 0.
bool read_tunnel(json_object *t, len_str *id, int64_t *local, int64_t *port) {
    len_str s{};
    if (mec__json_get_str(t, "id", &s) && str_dup(id, s.len, s.data)) return false;
    json_object *proxy = mec__json_member(t, "proxy");
    *local = flag_of(proxy, "local");
    *port = port_of(proxy, "port");
    return true;
}

bool read_module(mec_engine_params *p, json_object *root, const char **what) {
    json_object *m = mec__json_member(root, "module");
    *what = "save module.mutp.id";
    if (!read_tunnel(mec__json_member(m, "mutp"), &p->mutp_id, &p->mutp_proxy_local, &p->mutp_proxy_port))
        return false;
    *what = "save module.rtdp.id";
    if (!read_tunnel(mec__json_member(m, "rtdp"), &p->rtdp_id, &p->rtdp_proxy_local, &p->rtdp_proxy_port))
        return false;
    // A description without these objects ends in port 0, as each step of the chain accepts a null
    // parent.
    p->rtmp_port = port_of(mec__json_member(mec__json_member(m, "rtmp"), "net"), "port");
    p->rtsp_port = port_of(mec__json_member(mec__json_member(m, "rtsp"), "net"), "port");
    return true;
}

// ---------------------------------------------------------------------------------------------
// Chl description

// Adds the pieces of a type text: a piece ends at "," or ";" when it has a character at least,
// the last one ends with the text when it has two at least.
int64_t add_types(mec_param_stream *node, const len_str &t) {
    // `start` is where the current piece begins. "a,,bc" adds "a", skips the empty piece between
    // the commas and adds "bc"; in "a,b" the last piece has one character only and is not added.
    uint64_t start = 0;
    for (uint64_t i = 0; i < t.len; ++i) {
        if (t.data[i] != ',' && t.data[i] != ';') continue;
        if (i > start && mec__param_for_chl_add_type(node, i - start, t.data + start)) return -1;
        start = i + 1;
    }
    // `start` is at most t.len, so the subtraction cannot wrap. A text ending in a separator
    // leaves 0 here.
    if (t.len - start >= 2 && mec__param_for_chl_add_type(node, t.len - start, t.data + start)) return -1;
    return 0;
}

// The values index kNames in read_node, so both have to keep the same order.
enum node_list { kSrc, kDst, kTrans };

// One node of "src", "dst" or "trans". 0 (added or skipped), -1 (no memory, logged).
int64_t read_node(mec_chl_params *p, node_list list, json_object *o, int64_t pos, const len_str *text) {
    static const char *const kNames[] = {"src", "dst", "trans"};
    len_str url{};
    const bool has_url = mec__json_get_str(o, "url", &url) && url.len;
    // A source or destination needs a url. Without one it is skipped with a warning and 0 is
    // returned, so the rest of the list is still read. A "trans" node may do without.
    if (!has_url && list != kTrans) {
        MLOG_T(2,
               "warn: mec__param_for_engine_create(json_params[%p{%*.*s}]) stream miss %s[%ld].url. %s:%d\n",
               static_cast<const void *>(text), len_of(text), len_of(text), text_of(text), kNames[list],
               static_cast<long>(pos), MLOG_AT);
        return 0;
    }
    auto *n = static_cast<mec_param_stream *>(mec__alloc(sizeof(mec_param_stream)));
    // The log text for a failed record or string copy; a failure while adding types replaces it
    // below.
    const char *failed = "malloc() when build param_stream";
    bool ok = n != nullptr;
    if (ok && has_url) ok = str_dup(&n->url, url.len, url.data) == 0;
    if (ok) {
        len_str t{};
        // A node with a missing or empty type counts as "all", which adds one to both its video
        // and its audio count.
        const bool ok_types = mec__json_get_str(o, "type", &t) && t.len
                                  ? add_types(n, t) == 0
                                  : mec__param_for_chl_add_type(n, 3, "all") == 0;
        if (!ok_types) {
            ok = false;
            failed = "mec__param_for_chl_add_type()";
        }
    }
    len_str s{};
    if (ok && mec__json_get_str(o, "thread", &s)) ok = str_dup(&n->thread, s.len, s.data) == 0;
    if (ok && mec__json_get_str(o, "flow_ctrl", &s)) ok = str_dup(&n->flow_ctrl, s.len, s.data) == 0;
    if (!ok) {
        MLOG_T(1, "err: mec__param_for_engine_create(json_params[%p{%*.*s}]) failed when %s. %s:%d\n",
               static_cast<const void *>(text), len_of(text), len_of(text), text_of(text), failed, MLOG_AT);
        // The node is in no list yet, so freeing the parameter record would not reach it.
        if (n) node_free(n);
        return -1;
    }
    json_object *br = mec__json_member(o, "bitrates");
    // Bitrates and jitter values are taken without a range, 0 when absent. Nothing from here on
    // can fail, so the node is sure to be linked.
    n->bitrate_min = long_or(br, "min", 0);
    n->bitrate_max = long_or(br, "max", 0);
    n->bitrate_init = long_or(br, "init", 0);
    json_object *jit = mec__json_member(o, "jitter");
    n->jitter_min = long_or(jit, "min", 0);
    n->jitter_max = long_or(jit, "max", 0);
    n->jitter_init = long_or(jit, "init", 0);
    n->delay_buf_min = long_or(mec__json_member(mec__json_member(o, "delay"), "buf"), "min", 0);
    n->pause = flag_of(o, "pause");
    // Camera settings are read for sources only, and only sources add to the src totals.
    if (list == kSrc) {
        json_object *cam = mec__json_member(o, "cam");
        n->cam_position = place_of(cam, "position", kPlaceCenter);
        n->cam_width = size_of(cam, "width", 640, 16, 1920);
        n->cam_height = size_of(cam, "height", 360, 16, 1280);
        n->cam_fps = size_of(cam, "fps", 10, 1, 60);
        // Counts sources whose url starts with "data:/" in upper or lower case. They are also part
        // of src_counts.
        if (starts_with(n->url, "data:/", true)) ++p->src_data_counts;
        node_append(p->srcs, n);
        ++p->src_counts;
        p->src_video_counts += n->video_counts;
        p->src_audio_counts += n->audio_counts;
        return 0;
    }
    if (list == kDst) {
        n->seg_duration = size_of(mec__json_member(o, "seg"), "duration", 300, 1, 268435455);
        node_append(p->dsts, n);
        ++p->dst_counts;
    } else {
        node_append(p->trans, n);
        ++p->trans_counts;
    }
    // Reached by "dst" and "trans" alike, so both add to the dst totals. One dst of type "all" and
    // one trans of type "video/h264" give 2 for video and 1 for audio.
    p->dst_video_counts += n->video_counts;
    p->dst_audio_counts += n->audio_counts;
    return 0;
}

int64_t read_nodes(mec_chl_params *p, node_list list, json_object *root, const char *name,
                   const len_str *text) {
    json_object *a = mec__json_member(root, name);
    // A missing list or one that is not an array is valid and adds no nodes.
    if (!a || a->type != JSON_ARRAY || !a->children) return 0;
    json_object *e = a->children;
    // The position counts skipped elements too, so the index in a warning is the one in the
    // description text. The walk is bounded by the count and does not look for a null next.
    for (uint64_t i = 0; i < a->counts; ++i, e = e->next)
        if (read_node(p, list, e, static_cast<int64_t>(i), text)) return -1;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

mec_engine_params *mec__param_for_engine_create(const len_str *text) {
    auto *p = static_cast<mec_engine_params *>(mec__alloc(sizeof(mec_engine_params)));
    if (!p) {
        MLOG_T(1, "err: mec__param_for_engine_create(json_params[%p{%*.*s}]) failed when calloc(). %s:%d\n",
               static_cast<const void *>(text), len_of(text), len_of(text), text_of(text), MLOG_AT);
        return nullptr;
    }
    // Without a text the root stays null. The readers run all the same, and their lookups accept
    // null, so the record ends up with the defaults.
    json_object *root = text && text->len && text->data ? json_decode(text->len, text->data) : nullptr;
    const char *what = "";
    // The chain stops at the first reader that fails, and `what` then still names the step that
    // reader was in.
    const bool ok = read_container(p, root, &what) && read_canvas(p, root, &what) &&
                    read_speaker(p, root, &what) && read_vhosts(p, root, &what) &&
                    read_module(p, root, &what);
    // The tree can go before the result is looked at, because whatever the record keeps has been
    // copied.
    if (root) json_destroy(root);
    if (!ok) {
        MLOG_T(1, "err: mec__param_for_engine_create(json_params[%p{%*.*s}]) failed when %s. %s:%d\n",
               static_cast<const void *>(text), len_of(text), len_of(text), text_of(text), what, MLOG_AT);
        // Works on a partly filled record too, since fields not reached yet are still empty.
        mec__param_for_engine_free(p);
        return nullptr;
    }
    return p;
}

// Accepts null and returns 0. Only the first vhost_counts hosts are visited, so read_vhosts has to
// clean up one it could not finish.
int64_t mec__param_for_engine_free(mec_engine_params *p) {
    if (!p) return 0;
    str_free(&p->charset);
    str_free(&p->platform);
    str_free(&p->url);
    str_free(&p->reference);
    str_free(&p->canvas_type);
    str_free(&p->speaker_type);
    for (uint64_t i = 0; i < p->vhost_counts; ++i) {
        str_free(&p->vhosts[i].type);
        str_free(&p->vhosts[i].name);
    }
    mec__free(p->vhosts);
    str_free(&p->mutp_id);
    str_free(&p->rtdp_id);
    mec__free(p);
    return 0;
}

int64_t mec__param_for_chl_add_type(mec_param_stream *node, uint64_t len, const char *piece) {
    if (!node || (len && !piece)) return -1;
    // The array grows by four whenever the count is a multiple of four: at 0 to 4 slots, at 4 to
    // 8, at 8 to 12.
    if (node->type_counts % 4 == 0) {
        auto *grown = static_cast<len_str *>(mec__alloc((node->type_counts + 4) * sizeof(len_str)));
        if (!grown) return -1;
        // Only the pointers and lengths move. The texts keep their place, so the old array is
        // freed without freeing them.
        if (node->type_counts) std::memcpy(grown, node->types, node->type_counts * sizeof(len_str));
        mec__free(node->types);
        node->types = grown;
    }
    len_str &t = node->types[node->type_counts];
    // On failure the count is not raised, so the slot stays unused and the node can still be freed
    // or added to.
    if (str_dup(&t, len, piece)) return -1;
    // Goes by prefix and case: "all" counts for both media, "video/h264" for video and "audio/aac"
    // for audio. Another type, such as "text", is stored but adds to neither count.
    if (starts_with(t, "all")) {
        ++node->video_counts;
        ++node->audio_counts;
    } else if (t.len > 4 && starts_with(t, "video")) {
        ++node->video_counts;
    } else if (t.len > 4 && starts_with(t, "audio")) {
        ++node->audio_counts;
    }
    ++node->type_counts;
    return 0;
}

mec_chl_params *mec__param_for_chl_create(const len_str *text) {
    auto *p = static_cast<mec_chl_params *>(mec__alloc(sizeof(mec_chl_params)));
    if (!p) {
        MLOG_T(1, "err: mec__param_for_engine_create(json_params[%p{%*.*s}]) failed when calloc(). %s:%d\n",
               static_cast<const void *>(text), len_of(text), len_of(text), text_of(text), MLOG_AT);
        return nullptr;
    }
    json_object *root = text && text->len && text->data ? json_decode(text->len, text->data) : nullptr;
    len_str name{};
    // A missing name is fine and stays empty; only a failed copy stops the reading.
    bool ok = !mec__json_get_str(root, "name", &name) || str_dup(&p->name, name.len, name.data) == 0;
    if (!ok)
        MLOG_T(1,
               "err: mec__param_for_engine_create(json_params[%p{%*.*s}]) failed when save string. %s:%d\n",
               static_cast<const void *>(text), len_of(text), len_of(text), text_of(text), MLOG_AT);
    // A failure in one list keeps the later ones from being read. read_node has written the log
    // line by then, so none is added here.
    ok = ok && read_nodes(p, kSrc, root, "src", text) == 0 && read_nodes(p, kDst, root, "dst", text) == 0 &&
         read_nodes(p, kTrans, root, "trans", text) == 0;
    if (ok) {
        p->keep = flag_of(root, "keep");
        json_object *pic = mec__json_member(root, "pic");
        p->pic_position = place_of(pic, "position", kPlaceFit);
        int64_t fps = 0;
        // 0 or a missing value gives 25, while -5 gives 1 and 100 gives 60.
        p->pic_fps = mec__json_get_long(pic, "fps", &fps) && fps != 0 ? clamp(fps, 1, 60) : 25;
        p->mute = long_or(mec__json_member(root, "speaker"), "mute", 0);
    }
    if (root) json_destroy(root);
    if (!ok) {
        // Also frees the nodes that were linked before the failure, as each one hangs in its list
        // as soon as it is complete.
        mec__param_for_chl_free(p);
        return nullptr;
    }
    return p;
}

// Accepts null and returns 0. The three rings are freed with their nodes, so pointers to single
// nodes must not be used afterwards.
int64_t mec__param_for_chl_free(mec_chl_params *p) {
    if (!p) return 0;
    str_free(&p->name);
    nodes_free(p->srcs);
    nodes_free(p->dsts);
    nodes_free(p->trans);
    mec__free(p);
    return 0;
}

// Turns a flat list with dotted keys into nested objects. For "rtmp.net.port" it finds or creates
// a child for "rtmp", inside it one for "rtmp.net", and inside that the string under the full key:
// the name passed at each level is the key from its start up to that dot.
json_object *media_params_to_json(media_params *params, json_object *json) {
    // No list means nothing to add, so the caller gets its own object back, which may be null.
    if (!params) return json;
    if (std::memcmp(params->obj.tag, "mprm", 4) != 0) {
        MLOG_T(1, "err: media_params_to_json(params[%p], json[%p]) failed with invalid param. %s:%d\n",
               static_cast<void *>(params), static_cast<void *>(json), MLOG_AT);
        return nullptr;
    }
    // Adds to the caller's object when there is one, else to a new one that the caller then owns.
    // On failure only a new one is destroyed; the caller's object keeps the members added so far.
    json_object *root = json ? json : json_create_object(nullptr, 0, nullptr);
    if (!root) {
        MLOG_T(
            1,
            "err: media_params_to_json(params[%p], json[%p]) failed when json_create_object() root. %s:%d\n",
            static_cast<void *>(params), static_cast<void *>(json), MLOG_AT);
        return nullptr;
    }
    media_param *pair = params->params;
    // Bounded by the count as well as by null, so the walk also ends when the list leads back to
    // its start.
    for (uint64_t i = 0; pair && i < params->counts; ++i, pair = pair->next) {
        const len_str &key = pair->key;
        json_object *cur = root;
        bool skip = false;
        // Starts at the second character, so a dot at the front does not ask for an object with an
        // empty name: ".a" is stored under its full key in the root.
        for (uint64_t j = 1; j < key.len && !skip; ++j) {
            if (key.data[j] != '.') continue;
            json_object *c = json_get_child(cur, nullptr, j, key.data);
            if (!c) {
                c = json_create_object(cur, j, key.data);
                if (!c) {
                    MLOG_T(1,
                           "err: media_params_to_json(params[%p], json[%p]) failed when "
                           "json_create_object(%*.*s). "
                           "%s:%d\n",
                           static_cast<void *>(params), static_cast<void *>(json), as_int(j), as_int(j),
                           key.data, MLOG_AT);
                    if (!json) json_destroy(root);
                    return nullptr;
                }
            } else if (c->type != JSON_OBJECT) {
                // A shorter key already holds a value here: members cannot go under a string.
                MLOG_T(2,
                       "warn: media_params_to_json(params[%p], json[%p]) skip param[%*.*s] because %*.*s is "
                       "not an "
                       "object. %s:%d\n",
                       static_cast<void *>(params), static_cast<void *>(json), as_int(key.len),
                       as_int(key.len), key.data, as_int(j), as_int(j), key.data, MLOG_AT);
                // Ends the search in this key, and the check after the loop keeps the non-object
                // in `cur` from being used. With "a" = "1" followed by "a.b" = "2", the second
                // pair is dropped with a warning and the export goes on.
                skip = true;
            }
            cur = c;
        }
        if (skip || !key.len) continue;
        // Values are written as strings even when they look like numbers, so port 1935 becomes
        // "1935".
        if (!json_create_string(cur, key.len, key.data, pair->value.len, pair->value.data)) {
            MLOG_T(1,
                   "err: media_params_to_json(params[%p], json[%p]) failed when json_create_string(%*.*s). "
                   "%s:%d\n",
                   static_cast<void *>(params), static_cast<void *>(json), as_int(key.len), as_int(key.len),
                   key.data, MLOG_AT);
            if (!json) json_destroy(root);
            return nullptr;
        }
    }
    return root;
}
