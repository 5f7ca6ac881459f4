#include "mmedia/testkit/testkit.h"

#include <cstring>
#include <sstream>

#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("lib.mlib.mmedia.testkit")

namespace testkit {
namespace {

std::mutex g_calls_mutex;
std::vector<call> g_calls;

std::string text(const len_str &s) {
    return s.data ? std::string(s.data, s.len) : std::string();
}

void record(const char *handler, const std::string &who, const media_event *ev) {
    call c;
    c.handler = handler;
    c.who = who;
    if (ev) {
        c.type = text(ev->type);
        c.sub = text(ev->sub);
        c.target_kind = media_object_kind_of(ev->target);
        c.source_kind = media_object_kind_of(ev->source);
        c.event_lock = ev->lock;
        c.params = ev->params;
        c.lockcounts = ev->lock ? ev->lock->lockcounts : 0;
    }
    c.thread = std::this_thread::get_id();
    media_lock_held held[8];
    const int64_t n = media_lock_check_held(held, 8);
    c.held.assign(held, held + (n < 8 ? n : 8));
    std::lock_guard<std::mutex> g(g_calls_mutex);
    g_calls.push_back(std::move(c));
}

bool is_channel_target(const media_event *ev) {
    return media_object_kind_of(ev->target) == media_kind_channel;
}

}  // namespace

void reset() {
    {
        std::lock_guard<std::mutex> g(g_calls_mutex);
        g_calls.clear();
    }
    std::lock_guard<std::mutex> g(config().m);
    config().entry_fail.clear();
    config().module_refuse_link_check = false;
}

std::vector<call> calls() {
    std::lock_guard<std::mutex> g(g_calls_mutex);
    return g_calls;
}

std::vector<call> calls_of(const std::string &handler, const std::string &who) {
    std::vector<call> out;
    std::lock_guard<std::mutex> g(g_calls_mutex);
    for (const call &c : g_calls)
        if (c.handler == handler && (who.empty() || c.who == who)) out.push_back(c);
    return out;
}

std::vector<std::string> events_of(const std::string &handler, const std::string &who) {
    std::vector<std::string> out;
    for (const call &c : calls_of(handler, who)) out.push_back(c.sub.empty() ? c.type : c.type + "." + c.sub);
    return out;
}

bool under_own_lock_only(const call &c) {
    return c.event_lock && c.held.size() == 1 && c.held[0].rank == media_lock_rank_channel &&
           c.held[0].lock == c.event_lock;
}

bool under_no_lock(const call &c) {
    return c.held.empty();
}

switches &config() {
    static switches s;
    return s;
}

void set_entry_fail(const std::string &type) {
    std::lock_guard<std::mutex> g(config().m);
    config().entry_fail = type;
}

void set_module_refuse_link_check(bool on) {
    std::lock_guard<std::mutex> g(config().m);
    config().module_refuse_link_check = on;
}

bool kind_counts::operator==(const kind_counts &o) const {
    return std::memcmp(live, o.live, sizeof live) == 0;
}

kind_counts live_counts() {
    kind_counts k{};
    for (int i = 0; i < media_kind_counts; ++i) k.live[i] = media_object_kinds[i].live_counts.load();
    return k;
}

std::string to_string(const kind_counts &k) {
    std::ostringstream os;
    for (int i = 0; i < media_kind_counts; ++i)
        os << (i ? " " : "") << media_object_kinds[i].name.data << "=" << k.live[i];
    return os.str();
}

int64_t install_codec_standins(media_module *module, media_event *ctx_event) {
    for (const char *file : {"h264.a", "faacx.a", "fflv.a", "fnellymoser.a"})
        if (!media_factory_create(module, file, testkit_codec_entry, ctx_event)) return -1;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Handlers

namespace {

bool entry_fails_on(const media_event *ev) {
    std::lock_guard<std::mutex> g(config().m);
    return !config().entry_fail.empty() && text(ev->type) == config().entry_fail;
}

bool module_refuses_link_check() {
    std::lock_guard<std::mutex> g(config().m);
    return config().module_refuse_link_check;
}

// Class handlers: one per class so that the record names the class.
template <const char *Name>
int64_t on_event(media_channel *, media_event *ev) {
    record("event", Name, ev);
    return 0;
}

template <const char *Name>
int64_t on_write(media_channel *, media_istream *, media_sample *, media_event *ev) {
    record("write", Name, ev);
    return 0;
}

constexpr char kSrc[] = "t_src";
constexpr char kSink[] = "t_sink";
constexpr char kXformV[] = "t_xform_v";
constexpr char kXformA[] = "t_xform_a";
constexpr char kRefuseCreate[] = "t_refuse_create";
constexpr char kRefuseLink[] = "t_refuse_link";

int64_t refuse_create_on_event(media_channel *, media_event *ev) {
    record("event", kRefuseCreate, ev);
    return media_event_is(ev->type, media_ev_create) && is_channel_target(ev) ? -1 : 0;
}

int64_t refuse_link_on_event(media_channel *, media_event *ev) {
    record("event", kRefuseLink, ev);
    return media_event_is(ev->type, media_ev_link) && media_event_is(ev->sub, media_ev_check) ? -1 : 0;
}

const media_channel_class_desc kTestkitClasses[] = {
    {MEDIA_LSTR("t_src"), len_str{0, nullptr},
     MEDIA_LSTR("pack:video/h264/nal,video/yuv/420p,audio/aac/adts,audio/pcm"), on_event<kSrc>, nullptr},
    {MEDIA_LSTR("t_sink"), MEDIA_LSTR("pack:video/*,audio/*"), len_str{0, nullptr}, on_event<kSink>,
     on_write<kSink>},
    {MEDIA_LSTR("t_xform_v"), MEDIA_LSTR("pack:video/h264/nal"), MEDIA_LSTR("pack:video/yuv/420p"),
     on_event<kXformV>, on_write<kXformV>},
    {MEDIA_LSTR("t_xform_a"), MEDIA_LSTR("pack:audio/aac/adts"), MEDIA_LSTR("pack:audio/pcm"),
     on_event<kXformA>, on_write<kXformA>},
    {MEDIA_LSTR("t_refuse_create"), MEDIA_LSTR("pack:video/*,audio/*"), len_str{0, nullptr},
     refuse_create_on_event, on_write<kRefuseCreate>},
    {MEDIA_LSTR("t_refuse_link"), MEDIA_LSTR("pack:video/*,audio/*"), len_str{0, nullptr},
     refuse_link_on_event, on_write<kRefuseLink>},
};

// The codec families' transform classes: names and type lists as the families declare them.
constexpr char kH264Encode[] = "h264_encode";
constexpr char kH264Decode[] = "h264_decode";
constexpr char kAacEncode[] = "aac_encode";
constexpr char kAacDecode[] = "aac_decode";
constexpr char kFlvDecode[] = "flv_decode";
constexpr char kNellyDecode[] = "nellymoser_decode";

const media_channel_class_desc kH264Classes[] = {
    {MEDIA_LSTR("h264_encode"), MEDIA_LSTR("pack:video/yuv/420p"), MEDIA_LSTR("pack:video/h264/nal"),
     on_event<kH264Encode>, on_write<kH264Encode>},
    {MEDIA_LSTR("h264_decode"), MEDIA_LSTR("pack:video/h264/nal"), MEDIA_LSTR("pack:video/yuv/420p"),
     on_event<kH264Decode>, on_write<kH264Decode>},
};
const media_channel_class_desc kFaacxClasses[] = {
    {MEDIA_LSTR("aac_encode"), MEDIA_LSTR("pack:audio/pcm"), MEDIA_LSTR("pack:audio/aac/adts"),
     on_event<kAacEncode>, on_write<kAacEncode>},
    {MEDIA_LSTR("aac_decode"), MEDIA_LSTR("pack:audio/aac/adts,audio/aac/raw"), MEDIA_LSTR("pack:audio/pcm"),
     on_event<kAacDecode>, on_write<kAacDecode>},
};
const media_channel_class_desc kFflvClasses[] = {
    {MEDIA_LSTR("flv_decode"), MEDIA_LSTR("pack:video/flv1"), MEDIA_LSTR("pack:video/yuv/420p"),
     on_event<kFlvDecode>, on_write<kFlvDecode>},
};
const media_channel_class_desc kNellyClasses[] = {
    {MEDIA_LSTR("nellymoser_decode"), MEDIA_LSTR("pack:audio/nellymoser"), MEDIA_LSTR("pack:audio/pcm"),
     on_event<kNellyDecode>, on_write<kNellyDecode>},
};

struct family {
    const char *name;
    const media_channel_class_desc *classes;
    size_t counts;
};
const family kCodecFamilies[] = {
    {"h264", kH264Classes, std::size(kH264Classes)},
    {"faacx", kFaacxClasses, std::size(kFaacxClasses)},
    {"fflv", kFflvClasses, std::size(kFflvClasses)},
    {"fnellymoser", kNellyClasses, std::size(kNellyClasses)},
};

std::string factory_name(media_factory *f) {
    return text(f->name);
}

int64_t register_classes(media_factory *f, media_event *ev, const media_channel_class_desc *classes,
                         size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!media_channel_class_create(f, &classes[i], ev)) return -1;
    return 0;
}

// Shared part of both entries: "create" registers, the other life-cycle events only record.
int64_t entry_common(media_factory *f, media_event *ev, const media_channel_class_desc *classes, size_t n) {
    record("entry", factory_name(f), ev);
    if (media_event_is(ev->type, media_ev_create)) return register_classes(f, ev, classes, n);
    if (media_event_is(ev->type, media_ev_start) || media_event_is(ev->type, media_ev_stop) ||
        media_event_is(ev->type, media_ev_destroy))
        return 0;
    MLOG_T(2, "warn: testkit entry(factory[%p], event[%.*s]) unknown command. %s:%d\n",
           static_cast<void *>(f), static_cast<int>(ev->type.len), ev->type.data ? ev->type.data : "",
           MLOG_AT);
    return -1;
}

}  // namespace
}  // namespace testkit

int64_t testkit_factory_entry(media_factory *factory, media_event *event) {
    const int64_t r =
        testkit::entry_common(factory, event, testkit::kTestkitClasses, std::size(testkit::kTestkitClasses));
    if (r == 0 && testkit::entry_fails_on(event)) return -1;
    return r;
}

int64_t testkit_codec_entry(media_factory *factory, media_event *event) {
    const std::string name = testkit::factory_name(factory);
    for (const testkit::family &fam : testkit::kCodecFamilies)
        if (name == fam.name) return testkit::entry_common(factory, event, fam.classes, fam.counts);
    testkit::record("entry", name, event);
    return -1;
}

int64_t testkit_module_on_event(media_channel *, media_event *event) {
    testkit::record("module", "", event);
    if (media_event_is(event->type, media_ev_link) && media_event_is(event->sub, media_ev_check) &&
        testkit::module_refuses_link_check())
        return -1;
    return 0;
}
