// The module record: set-up and teardown of the media module with the engine's families, the
// engine allocation and the channel class for a url.
#include "mmec/mec_module.h"

#include <strings.h>

#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>

#include "faacx/_faacx.h"
#include "fflv/_fflv.h"
#include "fh264/_fh264.h"
#include "fh264file/_fh264file.h"
#include "fmp4/_fmp4.h"
#include "fmutp/_fmutp.h"
#include "fnellymoser/_fnellymoser.h"
#include "frtdp/_frtdp.h"
#include "frtmp/_frtmp.h"
#include "frtsp/_frtsp.h"
#include "mcore/printf_ex.h"
#include "mmec/fmea/fmea.h"
#include "mmec/mec.h"
#include "mmec/mec_internal.h"
#include "mmec/mec_param.h"
#include "mmedia/media_internal.h"

// Keeps the single module record and the ring of engines that hangs from it. The first engine
// allocation sets the media module up, and unlinking the last engine tears it down. Both run their
// slow part with E released, so the record's state, changed under E, keeps other threads out and
// g_module_cv tells them when to look again. The functions that use the record expect E to be held
// by the caller; mec__families_set takes it itself. Urls are mapped to the channel classes that
// set-up stored in the record.
PRINTF_EX_MODULE("lib.mlib.mmec.mec_module")

const mec_family mec_families_production[mec_family_counts] = {
    {"fmea.a", fmea_factory_entry},
    {"h264.a", fh264_factory_entry},
    {"faacx.a", faacx_factory_entry},
    {"fflv.a", fflv_factory_entry},
    {"fnellymoser.a", fnellymoser_factory_entry},
    {"frtmp.a", frtmp_factory_entry},
    {"frtsp.a", frtsp_factory_entry},
    {"frtdp.a", frtdp_factory_entry},
    {"fmutp.a", fmutp_factory_entry},
    {"fmp4.a", fmp4_factory_entry},
    {"fh264file.a", fh264file_factory_entry},
};

namespace {

// All zero is the idle state: static storage starts that way and teardown restores it.
mec_module g_module;
// Wakes the creators waiting for a set-up or teardown to end (with E).
std::condition_variable g_module_cv;
// Threads now inside the wait of mec__module_init, counted under E.
uint64_t g_waiters;
// The families the next set-up creates (under E).
mec_family g_families[mec_family_counts] = {
    mec_families_production[0], mec_families_production[1],  mec_families_production[2],
    mec_families_production[3], mec_families_production[4],  mec_families_production[5],
    mec_families_production[6], mec_families_production[7],  mec_families_production[8],
    mec_families_production[9], mec_families_production[10],
};

// Live and dead tags differ in letter case, and set_up compares the first four bytes, so a record
// being torn down no longer passes as live.
constexpr char kLiveTag[8] = {'m', 'p', 'l', 'm', ' ', ' ', ' ', ' '};
constexpr char kDeadTag[8] = {'M', 'P', 'L', 'M', ' ', ' ', ' ', ' '};
constexpr uint64_t kEngineLimit = 16;
constexpr uint64_t kChlLimit = 16;

// The order must match the family tables: the factory made from entry i is stored through
// kFactories[i], and class_entry::family uses the same index.
media_factory *mec_module::*const kFactories[mec_family_counts] = {
    &mec_module::fmea,        &mec_module::h264,  &mec_module::faacx,     &mec_module::fflv,
    &mec_module::fnellymoser, &mec_module::frtmp, &mec_module::frtsp,     &mec_module::frtdp,
    &mec_module::fmutp,       &mec_module::fmp4,  &mec_module::fh264file,
};

// The classes looked up, in this order, in their family (index into kFactories).
struct class_entry {
    uint64_t family;
    const char *name;
    media_channel_class *mec_module::*field;
};
const class_entry kClasses[] = {
    {0, "aud_capture", &mec_module::aud_capture},
    {0, "aud_aac_capture", &mec_module::aud_aac_capture},
    {0, "aud_play", &mec_module::aud_play},
    {0, "aud_aac_play", &mec_module::aud_aac_play},
    {0, "vid_capture", &mec_module::vid_capture},
    {0, "vid_h264_capture", &mec_module::vid_h264_capture},
    {0, "vid_play", &mec_module::vid_play},
    {0, "vid_h264_play", &mec_module::vid_h264_play},
    {1, "h264_decode", &mec_module::h264_decode},
    {1, "h264_encode", &mec_module::h264_encode},
    {2, "aac_decode", &mec_module::aac_decode},
    {2, "aac_encode", &mec_module::aac_encode},
    {3, "flv_decode", &mec_module::flv_decode},
    {4, "nellymoser_decode", &mec_module::nellymoser_decode},
    {5, "rtmp_client_publish", &mec_module::rtmp_client_publish},
    {5, "rtmp_client_play", &mec_module::rtmp_client_play},
    {6, "rtsp_client_record", &mec_module::rtsp_client_record},
    {6, "rtsp_client_play", &mec_module::rtsp_client_play},
    {7, "rtdp_recv", &mec_module::rtdp_recv},
    {7, "rtdp_send", &mec_module::rtdp_send},
    {8, "mutp_recv", &mec_module::mutp_recv},
    {8, "mutp_send", &mec_module::mutp_send},
    {9, "mp4_read", &mec_module::mp4_read},
    {9, "mp4_write", &mec_module::mp4_write},
    {10, "h264file_read", &mec_module::h264file_read},
    {10, "h264file_write", &mec_module::h264file_write},
};
constexpr uint64_t kClassCounts = sizeof kClasses / sizeof kClasses[0];
// Adding or removing a class above means changing this number too.
static_assert(kClassCounts == 26);

const char *text_of(const len_str &s) {
    return s.data ? s.data : "";
}

// Both the tag and the state must agree, so this is false while a set-up or teardown is under way.
bool set_up(const mec_module *m) {
    return std::memcmp(m->tag, kLiveTag, 4) == 0 && m->state == mec_module_ready;
}

// ---------------------------------------------------------------------------------------------
// Settings text

// A value in the parameter text form: bytes the form gives a meaning to are escaped, so that an
// id holding a line end or blanks reaches the families as it was given.
uint64_t escaped_len(const len_str &v) {
    // One extra byte for each escaped byte: an id of 'a', line end, 'b' counts 3 + 1 = 4. It must
    // agree with escape_into, because settings_text sizes its buffer from this sum.
    uint64_t n = v.len;
    for (uint64_t i = 0; i < v.len; ++i) n += media__params_escape_of(v.data[i]) != 0;
    return n;
}

// Writes no terminator and checks no bound. It returns the position after the last byte, where the
// caller goes on writing.
char *escape_into(char *out, const len_str &v) {
    for (uint64_t i = 0; i < v.len; ++i) {
        const char e = media__params_escape_of(v.data[i]);
        if (e) {
            *out++ = '\\';
            *out++ = e;
        } else {
            *out++ = v.data[i];
        }
    }
    return out;
}

// The module's settings text built from an engine description, at its full length. Null when
// memory runs out.
char *settings_text(const mec_engine_params *d, uint64_t *len) {
    char head[512];
    // The fixed text and six longs of at most 20 characters each stay well below 512 bytes. The
    // ids have no such bound, so they are appended separately to an allocated buffer.
    const int n =
        std::snprintf(head, sizeof head,
                      "rtdp.send.uniform=1\nmutp.send.uniform=1\nrtmp.net.port=%ld\nrtsp.net.port=%ld\n"
                      "rtdp.proxy.local=%ld\nrtdp.proxy.port=%ld\nmutp.proxy.local=%ld\nmutp.proxy.port=%ld",
                      static_cast<long>(d->rtmp_port), static_cast<long>(d->rtsp_port),
                      static_cast<long>(d->rtdp_proxy_local), static_cast<long>(d->rtdp_proxy_port),
                      static_cast<long>(d->mutp_proxy_local), static_cast<long>(d->mutp_proxy_port));
    if (n < 0 || static_cast<size_t>(n) >= sizeof head) return nullptr;
    // Each key starts with the line end because the head finishes without one. An empty id leaves
    // its whole line out.
    static const char kRtdp[] = "\nrtdp.id=";
    static const char kMutp[] = "\nmutp.id=";
    uint64_t total = static_cast<uint64_t>(n);
    if (d->rtdp_id.len) total += sizeof kRtdp - 1 + escaped_len(d->rtdp_id);
    if (d->mutp_id.len) total += sizeof kMutp - 1 + escaped_len(d->mutp_id);
    auto *text = static_cast<char *>(mec__alloc(total + 1));
    if (!text) return nullptr;
    std::memcpy(text, head, static_cast<size_t>(n));
    char *p = text + n;
    if (d->rtdp_id.len) {
        std::memcpy(p, kRtdp, sizeof kRtdp - 1);
        p = escape_into(p + sizeof kRtdp - 1, d->rtdp_id);
    }
    if (d->mutp_id.len) {
        std::memcpy(p, kMutp, sizeof kMutp - 1);
        p = escape_into(p + sizeof kMutp - 1, d->mutp_id);
    }
    *p = 0;
    *len = total;
    // The caller owns the text and releases it with mec__free; `len` leaves out the terminator.
    return text;
}

// ---------------------------------------------------------------------------------------------
// Teardown

// Destroys the media module `media` (with its families) with E released and returns the record
// to idle, waking the waiting creators. E held on entry and return.
void teardown(mec_module *m, media_module *media) {
    // Tag and state change before E is released, so that meanwhile set_up fails for other threads
    // and mec__module_init waits. `media` is null when the set-up could not even create it.
    std::memcpy(m->tag, kDeadTag, sizeof m->tag);
    m->state = mec_module_tearing_down;
    if (media) {
        mec__unlock_guard unlocked(MLOG_AT);
        media_module_destroy(media);
    }
    // Clears the engine counter too, so ids start again at 1 after the next set-up.
    std::memset(static_cast<void *>(m), 0, sizeof *m);
    g_module_cv.notify_all();
}

}  // namespace

mec_module *mec__module() {
    return &g_module;
}

uint64_t mec__module_waiters() {
    return g_waiters;
}

int64_t mec__families_set(const mec_family *table) {
    mec__lock_guard g(MLOG_AT);
    // Refused in every state but idle, so a table never changes under a set-up or a live module. A
    // null table brings the production families back.
    if (g_module.state != mec_module_idle) {
        MLOG_T(1, "err: mec__families_set(table[%p]) failed when module is in use. %s:%d\n",
               static_cast<const void *>(table), MLOG_AT);
        return -1;
    }
    for (uint64_t i = 0; i < mec_family_counts; ++i)
        g_families[i] = table ? table[i] : mec_families_production[i];
    return 0;
}

// Returns 0 when the module is ready, -1 for bad parameters, -2 when memory, the media module or a
// family could not be made, and -3 when a class is not found. E is held on entry and return but
// may be released in between, so callers must not rely on state they read before.
int64_t mec__module_init(mec_module *m, const mec_engine_params *desc) {
#define INIT_ERR(tail, ...)                                                                     \
    MLOG_T(1, "err: mec__module_init(mod[%p{%.4s}], params[%p]) " tail, static_cast<void *>(m), \
           m ? m->tag : "", static_cast<const void *>(desc) __VA_OPT__(, ) __VA_ARGS__)
    if (m != &g_module || !desc) {
        INIT_ERR("failed with invalid param. %s:%d\n", MLOG_AT);
        return -1;
    }
    // Another thread's set-up or teardown runs with E released: wait for its end.
    while (m->state != mec_module_idle) {
        // Another thread's set-up succeeded, so its module is shared and `desc` is not used. If
        // that set-up failed or a teardown ended, the state is idle, the loop ends and this thread
        // does the set-up itself.
        if (m->state == mec_module_ready) return 0;
        ++g_waiters;
        mec__wait(g_module_cv, MLOG_AT);
        --g_waiters;
    }
    uint64_t conf_len = 0;
    char *conf = settings_text(desc, &conf_len);
    // The record has not been touched yet, so this failure needs no teardown and leaves it idle.
    if (!conf) {
        INIT_ERR("failed when %s(). %s:%d\n", "malloc", MLOG_AT);
        return -2;
    }
    std::memcpy(m->tag, kLiveTag, sizeof m->tag);
    // Marked before E is released: a second creator arriving now waits above and does not build
    // another module.
    m->state = mec_module_setting_up;
    m->engine_limit = kEngineLimit;
    mec_family families[mec_family_counts];
    std::memcpy(families, g_families, sizeof families);

    // Built with E released: the families start threads that raise events into the engine.
    int64_t r = 0;
    media_module *media = nullptr;
    // Results are gathered in locals while E is released and copied to the record only after
    // everything succeeded, so other threads never see a half-filled set of classes.
    media_factory *factories[mec_family_counts] = {};
    media_channel_class *classes[kClassCounts] = {};
    {
        mec__unlock_guard unlocked(MLOG_AT);
        const media_module_desc md{conf_len, conf, mec__module_on_event};
        media = media_module_create(&md);
        if (!media) {
            INIT_ERR("failed when %s(). %s:%d\n", "media_module_create", MLOG_AT);
            r = -2;
        } else {
            // Set before any family exists: the engine's handlers find the record through it.
            media->obj.data = m;
        }
        // The first failure sets r, which stops this loop and skips the next one. Families already
        // created are not undone one by one, because destroying the media module takes them along.
        for (uint64_t i = 0; r == 0 && i < mec_family_counts; ++i) {
            factories[i] = media_factory_create(media, families[i].file, families[i].entry, nullptr);
            if (!factories[i]) {
                INIT_ERR("failed when %s(). %s:%d\n", "media_factory_create", MLOG_AT);
                r = -2;
            }
        }
        for (uint64_t i = 0; r == 0 && i < kClassCounts; ++i) {
            const class_entry &c = kClasses[i];
            classes[i] = media_search_channel_class(media, factories[c.family], std::strlen(c.name), c.name);
            if (!classes[i]) {
                INIT_ERR("failed when media_class_find(). %s:%d\n", MLOG_AT);
                r = -3;
            }
        }
    }
    mec__free(conf);
    if (r != 0) {
        // m->media is not set yet, so the local pointer is passed. Teardown also wakes the waiting
        // creators, and the first to find the record idle tries a set-up of its own.
        teardown(m, media);
        return r;
    }
    m->media = media;
    for (uint64_t i = 0; i < mec_family_counts; ++i) m->*kFactories[i] = factories[i];
    for (uint64_t i = 0; i < kClassCounts; ++i) m->*kClasses[i].field = classes[i];
    m->state = mec_module_ready;
    g_module_cv.notify_all();
    return 0;
#undef INIT_ERR
}

// Fails with -1 unless the module is ready, so a repeated call does no harm to an idle record. E
// is released during the teardown.
int64_t mec__module_uninit(mec_module *m) {
    if (m != &g_module || !set_up(m)) {
        MLOG_T(1, "err: mec__module_uninit(mod[%p{%.4s}]) failed with invalid param. %s:%d\n",
               static_cast<void *>(m), m ? m->tag : "", MLOG_AT);
        return -1;
    }
    teardown(m, m->media);
    return 0;
}

// Call with E held; it may be released while the module is set up. `desc` only matters for that
// set-up: an engine joining a ready module gets the settings the module was built with. The result
// is zeroed apart from the fields set here and already linked into the ring.
mec_obj *mec__engine_alloc(const mec_engine_params *desc, const mec_engine_params *params) {
    mec_module *m = &g_module;
#define ALLOC_ERR(tail, ...)                                                                         \
    MLOG_T(1, "err: mec__engine_alloc(desc[%p], params[%p]) " tail, static_cast<const void *>(desc), \
           static_cast<const void *>(params) __VA_OPT__(, ) __VA_ARGS__)
    if (m->state != mec_module_ready && mec__module_init(m, desc) != 0) {
        ALLOC_ERR("failed when mec_module_init(). %s:%d\n", MLOG_AT);
        return nullptr;
    }
    // Checked after the set-up, because E may have been released there and other threads may have
    // added engines. With the limit of 16, the seventeenth engine is refused.
    if (m->engine_counts >= m->engine_limit) {
        ALLOC_ERR("failed mec-counts overflow[%ld]. %s:%d\n", static_cast<long>(m->engine_counts), MLOG_AT);
        return nullptr;
    }
    auto *e = static_cast<mec_obj *>(mec__alloc(sizeof(mec_obj)));
    if (!e) {
        ALLOC_ERR("failed when calloc(). %s:%d\n", MLOG_AT);
        // Nobody else would tear down a module that never got an engine.
        if (m->engine_counts == 0) mec__module_uninit(m);
        return nullptr;
    }
    std::memcpy(e->tag, "meco    ", sizeof e->tag);
    e->chl_limit = kChlLimit;
    // Incremented before use, so the first engine gets id 1 and the name "display.1". Ids are not
    // reused while the module lives.
    e->id = ++m->engine_counter;
    if (!m->engines) {
        e->prev = e->next = e;
        m->engines = e;
    } else {
        // The ring is circular, so placing the engine before the head makes it the last one. With
        // A and B present, C gets prev B and next A, then B.next and A.prev become C.
        e->prev = m->engines->prev;
        e->next = m->engines;
        m->engines->prev->next = e;
        m->engines->prev = e;
    }
    ++m->engine_counts;
    e->module = m;
    const int n = std::snprintf(e->name.text, sizeof e->name.text, "display.%ld", static_cast<long>(e->id));
    // snprintf returns the length it wanted to write. The stored length is cut to what fits in the
    // buffer, and is 0 on an error.
    e->name.len = n < 0                                            ? 0
                  : static_cast<uint64_t>(n) < sizeof e->name.text ? static_cast<uint64_t>(n)
                                                                   : sizeof e->name.text - 1;
    return e;
#undef ALLOC_ERR
}

// Takes the engine out of the ring without freeing it. An engine that is not in the ring is left
// alone and still gives 0; -1 means a null engine or a module that is not ready. E must be held,
// and is released for a while when the last engine goes.
int64_t mec__engine_unlink(mec_obj *e) {
    mec_module *m = &g_module;
    if (!e || !set_up(m)) {
        MLOG_T(1,
               "err: mec__engine_free(mec[%p{magic[%.4s], id[%ld], url[%s]}]) failed with invalid parma. "
               "%s:%d\n",
               static_cast<void *>(e), e ? e->tag : "", e ? static_cast<long>(e->id) : 0L,
               e ? text_of(e->url) : "", MLOG_AT);
        return -1;
    }
    bool ours = false;
    if (e->module == m && m->engine_counts && m->engines) {
        mec_obj *x = m->engines;
        do {
            // Stops on a match or after one full round. x has already moved on by then, so only
            // `ours` tells the result.
            ours = x == e;
            x = x->next;
        } while (!ours && x != m->engines);
    }
    if (ours) {
        if (e->next == e) {
            m->engines = nullptr;
        } else {
            e->prev->next = e->next;
            e->next->prev = e->prev;
            // The head must not stay on the engine that leaves, as it may be freed next.
            if (m->engines == e) m->engines = e->next;
        }
        e->prev = e->next = nullptr;
        // Done last: the teardown releases E and clears the record, so the ring must already be in
        // order.
        if (--m->engine_counts == 0) mec__module_uninit(m);
    }
    return 0;
}

// When the unlink is refused the engine is not freed and stays with the caller.
int64_t mec__engine_free(mec_obj *e) {
    if (mec__engine_unlink(e)) return -1;
    mec__free(e);
    return 0;
}

bool mec__engine_valid(const mec_obj *e) {
    const mec_module *m = &g_module;
    if (!e || !m->engines) return false;
    const mec_obj *x = m->engines;
    do {
        // The pointer is compared with the ring's members before anything is read through it, so a
        // pointer to an engine already freed can be asked about. The tag is read only after a
        // match.
        if (x == e) return std::memcmp(e->tag, "meco", 4) == 0;
        x = x->next;
    } while (x != m->engines);
    return false;
}

// Finds the class by scheme, ignoring case; a nonzero `is_destination` picks the sending or
// writing side. Before the module is set up the record's classes are null, and so is the result.
media_channel_class *mec__class_for_url(int64_t is_destination, const len_str *url) {
    const mec_module *m = &g_module;
    // A url without data counts as empty whatever its length says, and so goes to the fallback.
    const char *s = url && url->data ? url->data : "";
    const uint64_t n = url && url->data ? url->len : 0;
    auto scheme = [&](const char *word) {
        const size_t k = std::strlen(word);
        return n >= k && strncasecmp(s, word, k) == 0;
    };
    auto ends = [&](const char *word) {
        const size_t k = std::strlen(word);
        // The length test comes first, so that s + n - k cannot point before the start of the
        // text.
        return n >= k && strncasecmp(s + n - k, word, k) == 0;
    };
    auto pick = [&](media_channel_class *src, media_channel_class *dst) {
        return is_destination ? dst : src;
    };
    // The shortest scheme with its colon has 5 characters, so shorter text cannot match.
    if (n >= 5) {
        if (scheme("rtmp:")) return pick(m->rtmp_client_play, m->rtmp_client_publish);
        if (scheme("rtsp:") || scheme("trtsp:")) return pick(m->rtsp_client_play, m->rtsp_client_record);
        if (scheme("rtdp:")) return pick(m->rtdp_recv, m->rtdp_send);
        if (scheme("mutp:")) return pick(m->mutp_recv, m->mutp_send);
        if (scheme("file:")) {
            // "file:/tmp/a.H264" as a source gives h264file_read, while any other file name, such
            // as "file:/tmp/a.mov", goes to the mp4 classes.
            if (ends(".264") || ends(".h264")) return pick(m->h264file_read, m->h264file_write);
            return pick(m->mp4_read, m->mp4_write);
        }
    }
    const struct {
        media_channel_class *src;
        media_channel_class *dst;
    } fallback[] = {
        {m->rtdp_recv, m->rtdp_send},
        {m->mutp_recv, m->mutp_send},
        {m->rtmp_client_play, m->rtmp_client_publish},
        {m->rtsp_client_play, m->rtsp_client_record},
        {m->mp4_read, m->mp4_write},
        {m->h264file_read, m->h264file_write},
    };
    // Reached by urls with no known scheme. The first pair with both sides present wins; in a
    // ready module that is rtdp, since set-up fails when a class is missing.
    for (const auto &f : fallback)
        if (f.src && f.dst) return pick(f.src, f.dst);
    return nullptr;
}
