#include "mmedia/testkit/testkit.h"

#include <chrono>
#include <cstring>
#include <iterator>
#include <sstream>
#include <unordered_map>

#include "mcore/mtime.h"
#include "mcore/pack_text.h"
#include "mcore/printf_ex.h"
#include "mmedia/media_format.h"
#include "mmedia/media_internal.h"

PRINTF_EX_MODULE("lib.mlib.mmedia.testkit")

namespace testkit {
namespace {

// Guards both g_calls and g_deliveries, since handlers may run on several threads at once.
std::mutex g_calls_mutex;
std::vector<call> g_calls;
std::vector<delivery> g_deliveries;

// Declared early because reset() needs it, while the maps it works on are defined further down.
void forget_gone_serials();

std::string text(const len_str &s) {
    return s.data ? std::string(s.data, s.len) : std::string();
}

// For lookups in a parameter list: a missing key, given as null, reads as an empty text.
std::string text(const len_str *s) {
    return s ? text(*s) : std::string();
}

// Lists the locks the calling thread holds now. The count is clamped to the array, so a larger one
// cannot make the vector read past its end.
std::vector<media_lock_held> held_now() {
    media_lock_held held[8];
    const int64_t n = media_lock_check_held(held, 8);
    return std::vector<media_lock_held>(held, held + (n < 8 ? n : 8));
}

// Takes a snapshot of one handler call. Texts and object kinds are copied at once because the
// event and its objects may be gone when a test looks. The stored pointers are meant for comparing
// addresses, not for reading through them.
void record(const char *handler, const std::string &who, const media_channel *channel,
            const media_event *ev) {
    call c;
    c.handler = handler;
    c.who = who;
    c.channel = channel;
    if (ev) {
        c.type = text(ev->type);
        c.sub = text(ev->sub);
        c.target_kind = media_object_kind_of(ev->target);
        c.source_kind = media_object_kind_of(ev->source);
        c.target = ev->target;
        c.source = ev->source;
        c.event_lock = ev->lock;
        c.params = ev->params;
        // The lock count is read now, while the handler runs; the lock pointer alone would show a
        // later value.
        c.lockcounts = ev->lock ? ev->lock->lockcounts : 0;
    }
    c.thread = std::this_thread::get_id();
    // Collected before g_calls_mutex is taken, which keeps the time under that mutex short.
    c.held = held_now();
    std::lock_guard<std::mutex> g(g_calls_mutex);
    g_calls.push_back(std::move(c));
}

// For calls that belong to no channel, such as those of a factory entry.
void record(const char *handler, const std::string &who, const media_event *ev) {
    record(handler, who, nullptr, ev);
}

bool is_channel_target(const media_event *ev) {
    return media_object_kind_of(ev->target) == media_kind_channel;
}

// Gives "ctrl.open" for an event with a sub type and just "link" for one without.
std::string event_name(const media_event *ev) {
    return ev->sub.len ? text(ev->type) + "." + text(ev->sub) : text(ev->type);
}

// A rule without a dot matches the type whatever the sub type is: "ctrl" matches "ctrl.open" and
// "ctrl.nest", while "ctrl.open" matches only itself.
bool event_matches(const std::string &rule, const media_event *ev) {
    return rule == event_name(ev) || (rule.find('.') == std::string::npos && rule == text(ev->type));
}

}  // namespace

// Call it between tests. The lists are cleared before the serials are dropped, because deliveries
// refer to channels by serial. The block ends the first lock before the other mutexes are taken.
void reset() {
    {
        std::lock_guard<std::mutex> g(g_calls_mutex);
        g_calls.clear();
        g_deliveries.clear();
    }
    forget_gone_serials();
    std::lock_guard<std::mutex> g(config().m);
    config().entry_fail.clear();
    config().module_refuse_link_check = false;
    config().refusals.clear();
    config().module_destroy_on.clear();
}

// Returns a copy, so a test can walk through it while handlers on other threads go on appending.
std::vector<call> calls() {
    std::lock_guard<std::mutex> g(g_calls_mutex);
    return g_calls;
}

// An empty who stands for all labels; the handler name must match exactly.
std::vector<call> calls_of(const std::string &handler, const std::string &who) {
    std::vector<call> out;
    std::lock_guard<std::mutex> g(g_calls_mutex);
    for (const call &c : g_calls)
        if (c.handler == handler && (who.empty() || c.who == who)) out.push_back(c);
    return out;
}

// Takes no lock itself: calls_of locks g_calls_mutex, and locking a std::mutex twice in one thread
// would hang.
std::vector<std::string> events_of(const std::string &handler, const std::string &who) {
    std::vector<std::string> out;
    for (const call &c : calls_of(handler, who)) out.push_back(c.sub.empty() ? c.type : c.type + "." + c.sub);
    return out;
}

// Copies the deliveries in the order they were recorded. An empty who returns those of all
// channels.
std::vector<delivery> deliveries(const std::string &who) {
    std::vector<delivery> out;
    std::lock_guard<std::mutex> g(g_calls_mutex);
    for (const delivery &d : g_deliveries)
        if (who.empty() || d.who == who) out.push_back(d);
    return out;
}

// True when the thread held exactly one lock, of channel rank, and it was the one the event
// carried. An event without a lock gives false.
bool under_own_lock_only(const call &c) {
    return c.event_lock && c.held.size() == 1 && c.held[0].rank == media_lock_rank_channel &&
           c.held[0].lock == c.event_lock;
}

bool under_own_lock_only(const delivery &d) {
    return d.event_lock && d.held.size() == 1 && d.held[0].rank == media_lock_rank_channel &&
           d.held[0].lock == d.event_lock;
}

// Looks at the locks held when the call was recorded, not at those held now.
bool under_no_lock(const call &c) {
    return c.held.empty();
}

// One object for the whole process, made on first use. Its fields are to be used under its mutex
// m, which the setters below take themselves, so they must not be called with m held.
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

// Rules add up until reset(). A negative target_kind matches targets of any kind. The who of a
// rule is a class name or "module", not a channel's label.
void refuse(const std::string &who, const std::string &event, int64_t target_kind) {
    std::lock_guard<std::mutex> g(config().m);
    config().refusals.push_back(switches::refusal{who, event, target_kind});
}

void set_module_destroy_on(const std::string &event) {
    std::lock_guard<std::mutex> g(config().m);
    config().module_destroy_on = event;
}

bool kind_counts::operator==(const kind_counts &o) const {
    return std::memcmp(live, o.live, sizeof live) == 0;
}

// The counters are read one after the other, so the result is a consistent picture only while no
// other thread creates or frees objects.
kind_counts live_counts() {
    kind_counts k{};
    for (int i = 0; i < media_kind_counts; ++i) k.live[i] = media_object_kinds[i].live_counts.load();
    return k;
}

// Writes pairs such as "null=0 type=2", which makes a failed comparison of two counts readable.
std::string to_string(const kind_counts &k) {
    std::ostringstream os;
    for (int i = 0; i < media_kind_counts; ++i)
        os << (i ? " " : "") << media_object_kinds[i].name.data << "=" << k.live[i];
    return os.str();
}

// Makes one factory per codec family, all with the same entry, which tells them apart by the
// factory's name. Stops with -1 at the first failure and leaves the factories already made in the
// module.
int64_t install_codec_standins(media_module *module, media_event *ctx_event) {
    for (const char *file : {"h264.a", "faacx.a", "fflv.a", "fnellymoser.a"})
        if (!media_factory_create(module, file, testkit_codec_entry, ctx_event)) return -1;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Handlers

namespace {

// Compares the event's type only. An empty setting means that no entry is to fail.
bool entry_fails_on(const media_event *ev) {
    std::lock_guard<std::mutex> g(config().m);
    return !config().entry_fail.empty() && text(ev->type) == config().entry_fail;
}

bool module_refuses_link_check() {
    std::lock_guard<std::mutex> g(config().m);
    return config().module_refuse_link_check;
}

// Recorders of the codec stand-ins: one per class so that the record names the class.
template <const char *Name>
int64_t on_event(media_channel *c, media_event *ev) {
    record("event", Name, c, ev);
    return 0;
}

template <const char *Name>
int64_t on_write(media_channel *c, media_istream *, media_sample *, media_event *ev) {
    record("write", Name, c, ev);
    return 0;
}

// These are arrays and not literals, because a literal cannot be a template argument. Each name
// has one address, and class_event and class_write tell the classes apart by comparing that
// address, not the letters.
constexpr char kSrc[] = "t_src";
constexpr char kSink[] = "t_sink";
constexpr char kXformV[] = "t_xform_v";
constexpr char kXformA[] = "t_xform_a";
constexpr char kRefuseCreate[] = "t_refuse_create";
constexpr char kRefuseLink[] = "t_refuse_link";

// What a channel of the kit was configured with at its "create", and its running state.
struct channel_state {
    // The name under which calls and deliveries are recorded: parameter "t.label", or the class
    // name when that is missing or empty.
    std::string label;
    // An event rule as event_matches reads it. The channel destroys itself when such an event
    // arrives; empty means it does not.
    std::string destroy_on;
    int64_t ctrl_result = 0;
    // How long a write sleeps, which makes the channel a slow receiver.
    int64_t sleep_ms = 0;
    // What the write handler returns. For t_xform_v the result of its own output replaces it.
    int64_t result = 0;
    // The number of the delivery after which the channel destroys itself: with 3 it goes at the
    // end of the third write. 0 turns this off.
    int64_t destroy_at = 0;
    int64_t delivered = 0;
    media_ostream *out = nullptr;  // t_xform_v's output stream
    // The picture size last set on the output stream, kept to notice when the input changes.
    uint64_t width = 0;
    uint64_t height = 0;
};

// Kept beside the channel (not in its data word, which tests read as "channel.data").
std::mutex g_state_mutex;
// An entry lives from the channel's "create" event to the end of its "destroy" event.
std::unordered_map<const media_channel *, channel_state> g_states;
// The serial of the channel made last at each address; kept past the channel's "destroy" event
// (samples still in flight reach it then), replaced when a new channel gets the address.
std::unordered_map<const media_channel *, uint64_t> g_serials;
// Used under g_state_mutex and raised before use, so the first channel gets 1 and 0 can mean
// unknown.
uint64_t g_next_serial = 0;

// The serials of channels already destroyed go with the deliveries that named them (a run that
// makes channels by the thousand, as a fuzz target does, would keep them all).
void forget_gone_serials() {
    std::lock_guard<std::mutex> g(g_state_mutex);
    for (auto it = g_serials.begin(); it != g_serials.end();)
        it = g_states.count(it->first) ? std::next(it) : g_serials.erase(it);
}

// Returns def when there is no parameter list at all or when the key is missing.
int64_t int_param(media_params *p, const char *key, int64_t def = 0) {
    return p ? media_params_get_int(p, std::strlen(key), key, def) : def;
}

// Reads the "t." parameters of a new channel into its state. The numbers passed with the keys are
// their lengths and must change with them.
void state_create(media_channel *c, const char *cls, media_params *p) {
    channel_state st;
    st.label = p ? text(media_params_get(p, 7, "t.label")) : std::string();
    if (st.label.empty()) st.label = cls;
    st.destroy_on = p ? text(media_params_get(p, 12, "t.destroy_on")) : std::string();
    st.ctrl_result = int_param(p, "t.ctrl_result");
    st.sleep_ms = int_param(p, "t.sleep_ms");
    st.result = int_param(p, "t.result");
    st.destroy_at = int_param(p, "t.destroy_at");
    // Adds bits to the channel's flags and leaves those already set alone.
    c->flags.fetch_or(static_cast<uint64_t>(int_param(p, "t.flags")));
    std::lock_guard<std::mutex> g(g_state_mutex);
    // Overwrites what an earlier channel at the same address may have left, and the new serial
    // below tells the two channels apart.
    g_states[c] = st;
    g_serials[c] = ++g_next_serial;
}

// Gives 0 for an address at which no channel of the kit was recorded.
uint64_t serial_of(const media_channel *c) {
    std::lock_guard<std::mutex> g(g_state_mutex);
    auto it = g_serials.find(c);
    return it == g_serials.end() ? 0 : it->second;
}

// Returns a copy, so a handler can work with it without the mutex. Late events of a channel whose
// state is already erased get a default state labelled with the class name.
channel_state state_of(const media_channel *c, const char *cls) {
    std::lock_guard<std::mutex> g(g_state_mutex);
    auto it = g_states.find(c);
    if (it != g_states.end()) return it->second;
    channel_state st;
    st.label = cls;
    return st;
}

// Runs f under g_state_mutex, so f must not call a function here that takes that mutex. If the
// channel has no state, f is not run.
template <class F>
void state_update(const media_channel *c, F &&f) {
    std::lock_guard<std::mutex> g(g_state_mutex);
    auto it = g_states.find(c);
    if (it != g_states.end()) f(it->second);
}

// Goes through the rules set by refuse() and stops at the first that fits the name, the event and
// the kind of its target.
bool refused(const char *who, const media_event *ev) {
    std::lock_guard<std::mutex> g(config().m);
    for (const switches::refusal &r : config().refusals)
        if (r.who == who && event_matches(r.event, ev) &&
            (r.target_kind < 0 || r.target_kind == media_object_kind_of(ev->target)))
            return true;
    return false;
}

std::string hex_decode(const len_str *v) {
    if (!v || !v->len) return std::string();
    // Two hex digits make one byte, and there is one byte to spare. The string is then cut to the
    // number of bytes decoded, or to nothing if decoding failed.
    std::string out(v->len / 2 + 1, '\0');
    const int64_t n =
        pack_hex2bin(out.data(), static_cast<int64_t>(out.size()), v->data, static_cast<int64_t>(v->len));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// "ctrl" "open" of t_src: a new output stream, its address answered in the event's list.
int64_t src_open_stream(media_channel *c, media_event *ev) {
    media_params *p = ev->params;
    const len_str *major = p ? media_params_get(p, 5, "major") : nullptr;
    const len_str *minor = p ? media_params_get(p, 5, "minor") : nullptr;
    // Both texts are required. Past this point p is known to be non-null, since they came from it.
    if (!major || !minor) return -1;
    // Has to stay alive until the stream is created, because t.format points into it.
    const std::string fmt = hex_decode(media_params_get(p, 3, "fmt"));
    media_type t{};
    t.major = *major;
    t.minor = *minor;
    t.format = fmt.empty() ? nullptr : const_cast<char *>(fmt.data());
    t.format_len = fmt.size();
    // Without "fmt.capacity" the stream gets room for just the format it starts with.
    t.format_capacity = static_cast<uint64_t>(int_param(p, "fmt.capacity", static_cast<int64_t>(fmt.size())));
    media_ostream *os = media_ostream_create(c, &t, p, ev);
    if (!os) return -1;
    // The address travels back as an integer in the same list; src_open turns it into a pointer
    // again.
    media_params_set_int(p, 7, "ostream", static_cast<int64_t>(reinterpret_cast<intptr_t>(os)));
    return 0;
}

// "ctrl" "nest" of t_src: a control event to its own channel from inside its handler.
int64_t src_nest(media_channel *c, media_event *ev) {
    // Sends "ctrl" "inner" to the channel while that channel is still handling "nest", then stores
    // the outcome in the outer event's list. The lock count is read after the inner call has
    // returned; -1 means that the event carried no lock.
    const int64_t r = media_channel_ctrl(c, 5, "inner", c, nullptr, nullptr, ev);
    if (ev->params) {
        media_params_set_int(ev->params, 11, "nest.result", r);
        media_params_set_int(ev->params, 15, "nest.lockcounts",
                             ev->lock ? static_cast<int64_t>(ev->lock->lockcounts) : -1);
    }
    return 0;
}

// Common event handler of the kit's classes. The order matters: the state is made first so that
// "create" is recorded under its label, then the result is chosen, then the channel may destroy
// itself, and the state is erased last.
int64_t class_event(const char *cls, media_channel *c, media_event *ev) {
    // The handler also gets events about other objects, which must not create or erase the
    // channel's state.
    const bool on_channel = is_channel_target(ev);
    if (on_channel && media_event_is(ev->type, media_ev_create)) state_create(c, cls, ev->params);
    const channel_state st = state_of(c, cls);
    record("event", st.label, c, ev);
    int64_t r = 0;
    if (media_event_is(ev->type, media_ev_ctrl)) {
        // The configured answer for control events; "open" and "nest" of t_src replace it with
        // their own.
        r = st.ctrl_result;
        const std::string sub = text(ev->sub);
        if (cls == kSrc && sub == "open") r = src_open_stream(c, ev);
        if (cls == kSrc && sub == "nest") r = src_nest(c, ev);
    }
    if (cls == kRefuseCreate && on_channel && media_event_is(ev->type, media_ev_create)) r = -1;
    if (cls == kRefuseLink && media_event_is(ev->type, media_ev_link) &&
        media_event_is(ev->sub, media_ev_check))
        r = -1;
    // Comes after the handling above, so a refused event has still been recorded and its side
    // effects have happened.
    if (refused(cls, ev)) r = -1;
    // The tag is "mchl" only while the channel is live, so a channel that is already destroyed, as
    // during its own "destroy" event, is not destroyed again.
    if (!st.destroy_on.empty() && event_matches(st.destroy_on, ev) &&
        media_object_kind_of(c) == media_kind_channel && std::memcmp(c->obj.tag, "mchl", 4) == 0)
        media_channel_destroy(c, ev);
    if (on_channel && media_event_is(ev->type, media_ev_destroy)) {
        std::lock_guard<std::mutex> g(g_state_mutex);
        // Only the state goes. The serial stays for samples that reach the channel after this
        // event.
        g_states.erase(c);
    }
    return r;
}

// Gives back the use taken by media__ostream_hold_if_live, under the global guard.
void ostream_release(media_ostream *os) {
    media__global_guard g(MLOG_AT);
    media___object_release(os);
}

// t_xform_v: one yuv/420p picture of the H.264 sample's size.
int64_t xform_v_write(media_channel *c, media_sample *s, media_event *ev, const channel_state &st) {
    uint64_t w = 0;
    uint64_t h = 0;
    // A format shorter than the H.264 structure is not read, and the size stays 0 x 0.
    if (s->type->format && s->type->format_len >= sizeof(video_h264_fmt)) {
        const auto *f = static_cast<const video_h264_fmt *>(s->type->format);
        w = f->width;
        h = f->height;
    }
    video_yuv_fmt yuv{0, w, h};
    // The stored address is not a hold, so the stream may have gone since the last sample. Holding
    // it only if it is live keeps it usable until ostream_release.
    media_ostream *os = st.out ? media__ostream_hold_if_live(c, st.out) : nullptr;
    if (!os) {
        media_type t{};
        t.major = MEDIA_LSTR("video");
        t.minor = MEDIA_LSTR("yuv/420p");
        t.format = &yuv;
        t.format_len = t.format_capacity = sizeof yuv;
        // Made on the first sample, and again when the old stream is gone. The new stream is held
        // too, so the rest of the function treats both cases alike.
        media_ostream *made = media_ostream_create(c, &t, nullptr, ev);
        if (!made || !(os = media__ostream_hold_if_live(c, made))) return -1;
    } else if (w != st.width || h != st.height) {
        // The format is changed only when the size differs from the last one. The early return has
        // to give back the hold first.
        if (media_ostream_set_format(os, sizeof yuv, &yuv, ev)) {
            ostream_release(os);
            return -1;
        }
    }
    state_update(c, [&](channel_state &x) {
        x.out = os;
        x.width = w;
        x.height = h;
    });
    // A 4:2:0 picture takes one and a half bytes per pixel: 640 x 480 needs 460800. An unknown
    // size still gets one byte, so the sample is not empty.
    const uint64_t size = w * h * 3 / 2 ? w * h * 3 / 2 : 1;
    int64_t r = -1;
    if (media_sample *out = media_sample_create(os->type, size)) {
        std::memset(out->data, 0x80, size);
        out->time_stamp = s->time_stamp;
        out->sample_id = s->sample_id;
        // Passes the lowest two flag bits of the input on and keeps what the new sample has
        // already set.
        out->flags |= s->flags & 3;
        r = media_sample_write(os, out, ev);
        // Drops this function's own reference to the sample whether or not the write succeeded.
        media_sample_destroy(out);
    }
    ostream_release(os);
    return r;
}

// Common write handler. It records the call and a full snapshot of the sample, then sleeps,
// counts, transforms and finally may destroy the channel. Recording comes first so that tests see
// the delivery even if a later step fails.
int64_t class_write(const char *cls, media_channel *c, media_istream *is, media_sample *s, media_event *ev) {
    const channel_state st = state_of(c, cls);
    record("write", st.label, c, ev);
    delivery d;
    d.who = st.label;
    d.channel = c;
    // An address can be used again by a later channel; the serial tells which of them got the
    // sample.
    d.channel_serial = serial_of(c);
    d.istream = is;
    d.ostream = static_cast<const media_ostream *>(ev->source);
    d.sample = s;
    d.type = s->type;
    // The bytes are copied because the type may be gone by the time a test compares them.
    if (s->type->format && s->type->format_len)
        d.format.assign(static_cast<const char *>(s->type->format), s->type->format_len);
    d.time_stamp = s->time_stamp;
    d.sample_id = s->sample_id;
    d.write_serial = s->write_serial;
    d.size = s->size;
    d.flags = s->flags;
    // Only the address is kept, so that a test can see whether receivers were given the same
    // memory.
    d.payload = s->data;
    d.thread = std::this_thread::get_id();
    // Taken before the sleep, so it is the time of arrival.
    d.tick = media__tick_ms();
    d.held = held_now();
    d.event_lock = ev->lock;
    {
        std::lock_guard<std::mutex> g(g_calls_mutex);
        g_deliveries.push_back(std::move(d));
    }
    // No mutex of the kit is held here, so a slow channel does not stop others from recording.
    if (st.sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(st.sleep_ms));
    int64_t n = 0;
    // The new count is read under the same lock that raises it, so two writes cannot see the same
    // number. It stays 0 if the state is already gone.
    state_update(c, [&](channel_state &x) { n = ++x.delivered; });
    int64_t r = st.result;
    // Works with the state copied at the start of this call; the new stream and size go back
    // through state_update.
    if (cls == kXformV) r = xform_v_write(c, s, ev, st);
    if (st.destroy_at && n == st.destroy_at) media_channel_destroy(c, ev);
    return r;
}

// A class description takes plain functions with no extra argument, so the class name is bound as
// a template argument.
template <const char *Name>
int64_t kit_event(media_channel *c, media_event *ev) {
    return class_event(Name, c, ev);
}

template <const char *Name>
int64_t kit_write(media_channel *c, media_istream *is, media_sample *s, media_event *ev) {
    return class_write(Name, c, is, s, ev);
}

// Each entry has the name, the types the class takes, the types it puts out, and the two handlers.
// t_src takes nothing and has no write handler; the sinks put out nothing. The name bound to the
// handlers must be that of the entry.
const media_channel_class_desc kTestkitClasses[] = {
    {MEDIA_LSTR("t_src"), len_str{0, nullptr},
     MEDIA_LSTR("pack:video/h264/nal,video/yuv/420p,audio/aac/adts,audio/pcm"), kit_event<kSrc>, nullptr},
    {MEDIA_LSTR("t_sink"), MEDIA_LSTR("pack:video/*,audio/*"), len_str{0, nullptr}, kit_event<kSink>,
     kit_write<kSink>},
    {MEDIA_LSTR("t_xform_v"), MEDIA_LSTR("pack:video/h264/nal"), MEDIA_LSTR("pack:video/yuv/420p"),
     kit_event<kXformV>, kit_write<kXformV>},
    {MEDIA_LSTR("t_xform_a"), MEDIA_LSTR("pack:audio/aac/adts"), MEDIA_LSTR("pack:audio/pcm"),
     kit_event<kXformA>, kit_write<kXformA>},
    {MEDIA_LSTR("t_refuse_create"), MEDIA_LSTR("pack:video/*,audio/*"), len_str{0, nullptr},
     kit_event<kRefuseCreate>, kit_write<kRefuseCreate>},
    {MEDIA_LSTR("t_refuse_link"), MEDIA_LSTR("pack:video/*,audio/*"), len_str{0, nullptr},
     kit_event<kRefuseLink>, kit_write<kRefuseLink>},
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
// The decoder takes two forms of AAC, while the encoder puts out only one of them.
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

// Ties a factory name to the classes that testkit_codec_entry registers for it. The table pointer
// is not owned.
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

// Stops at the first class that cannot be created and returns -1, without removing those
// registered before it.
int64_t register_classes(media_factory *f, media_event *ev, const media_channel_class_desc *classes,
                         size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!media_channel_class_create(f, &classes[i], ev)) return -1;
    return 0;
}

// Shared part of both entries: "create" registers, the other life-cycle events only record.
int64_t entry_common(media_factory *f, media_event *ev, const media_channel_class_desc *classes, size_t n) {
    // Recorded before anything can fail, so a test sees the call whatever the entry answers.
    record("entry", factory_name(f), ev);
    if (media_event_is(ev->type, media_ev_create)) return register_classes(f, ev, classes, n);
    if (media_event_is(ev->type, media_ev_start) || media_event_is(ev->type, media_ev_stop) ||
        media_event_is(ev->type, media_ev_destroy))
        return 0;
    // An event type that the entry does not know is logged and answered with -1.
    MLOG_T(2, "warn: testkit entry(factory[%p], event[%.*s]) unknown command. %s:%d\n",
           static_cast<void *>(f), static_cast<int>(ev->type.len), ev->type.data ? ev->type.data : "",
           MLOG_AT);
    return -1;
}

}  // namespace
}  // namespace testkit

// ---------------------------------------------------------------------------------------------
// Helpers of the tests

namespace testkit {

// Finds the class by name in the module and creates a channel from parameter text of "key=value"
// lines. Returns null if the class is missing, the text cannot be parsed or the creation fails.
media_channel *channel_create(media_module *module, const char *cls, const std::string &params,
                              media_event *ctx_event) {
    media_channel_class *c = media_search_channel_class(module, nullptr, std::strlen(cls), cls);
    media_params *p = media_params_create(params.size(), params.data());
    media_channel *ch = c && p ? media_channel_create(c, p, ctx_event) : nullptr;
    // The list is destroyed in each of these cases; the kit's channels have copied what they need
    // during "create".
    if (p) media_params_destroy(p);
    return ch;
}

// Asks a t_src channel for a new output stream through its "open" control event. Extra parameters
// are appended as further lines. Returns null if any step fails.
media_ostream *src_open(media_channel *src, const char *major, const char *minor, const void *fmt,
                        uint64_t fmt_len, const std::string &params) {
    // The format is binary and the list is text, so it is sent as hex digits. Three bytes need 6
    // digits and a NUL, and the NUL is cut off again below.
    std::string hex(2 * fmt_len + 1, '\0');
    if (fmt_len)
        pack_bin2hex(hex.data(), static_cast<int64_t>(hex.size()), fmt, static_cast<int64_t>(fmt_len));
    hex.resize(2 * fmt_len);
    std::string text = std::string("major=") + major + "\nminor=" + minor + "\n";
    if (!hex.empty()) text += "fmt=" + hex + "\n";
    text += params;
    media_params *p = media_params_create(text.size(), text.data());
    if (!p) return nullptr;
    media_ostream *os = nullptr;
    // The answer is read before the list that carries it is destroyed.
    if (media_channel_ctrl(src, 4, "open", src, nullptr, p, nullptr) == 0)
        os = reinterpret_cast<media_ostream *>(
            static_cast<intptr_t>(media_params_get_int(p, 7, "ostream", 0)));
    media_params_destroy(p);
    return os;
}

namespace {

// Runs inside the source channel through media_channel_call. It builds one sample from the spec,
// writes it, and puts the result and the addresses used back into the spec for later comparison.
int64_t write_routine(media_channel *, void *param, media_event *ev) {
    auto *spec = static_cast<write_spec *>(param);
    media_sample *s = media_sample_create(spec->ostream->type, spec->size);
    // A code of its own, so that a missing sample can be told from the results of the write.
    if (!s) return spec->result = -100;
    if (spec->payload)
        std::memcpy(s->data, spec->payload, spec->size);
    else
        for (uint64_t i = 0; i < spec->size; ++i)
            s->data[i] = static_cast<unsigned char>(spec->sample_id + i);
    s->time_stamp = spec->time_stamp;
    s->sample_id = spec->sample_id;
    // Only the lowest two bits can be chosen by the test.
    s->flags |= spec->flags & 3;
    // Noted before the write and only for comparing: this function gives up its reference below,
    // so the sample may be gone when the test gets the spec back.
    spec->sample = s;
    spec->payload_address = s->data;
    spec->type = s->type;
    spec->flags_written = s->flags;
    spec->result = media_sample_write(spec->ostream, s, ev);
    media_sample_destroy(s);
    return spec->result;
}

// Carries the arguments of src_set_format through the single pointer that a called routine gets.
struct format_spec {
    media_ostream *ostream;
    const void *fmt;
    uint64_t len;
};

int64_t set_format_routine(media_channel *, void *param, media_event *ev) {
    auto *f = static_cast<format_spec *>(param);
    return media_ostream_set_format(f->ostream, f->len, f->fmt, ev);
}

}  // namespace

// The routine fills in the caller's spec, so this relies on media_channel_call finishing the
// routine before it returns.
int64_t src_write(media_channel *src, write_spec &spec, media_event *ctx_event) {
    return media_channel_call(src, write_routine, &spec, ctx_event);
}

int64_t src_set_format(media_channel *src, media_ostream *ostream, const void *fmt, uint64_t len,
                       media_event *ctx_event) {
    // Lives on the stack, so the routine has to be done with it when the call returns.
    format_spec f{ostream, fmt, len};
    return media_channel_call(src, set_format_routine, &f, ctx_event);
}

}  // namespace testkit

int64_t testkit_factory_entry(media_factory *factory, media_event *event) {
    const int64_t r =
        testkit::entry_common(factory, event, testkit::kTestkitClasses, std::size(testkit::kTestkitClasses));
    // The failure is applied after the work: with "create" chosen, the classes are registered
    // first and then the entry reports -1.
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

// Event handler at module level. Its calls are recorded under "module" with an empty label, and
// the switches let it refuse link checks, destroy the channel or refuse chosen events.
int64_t testkit_module_on_event(media_channel *channel, media_event *event) {
    testkit::record("module", "", channel, event);
    if (media_event_is(event->type, media_ev_link) && media_event_is(event->sub, media_ev_check) &&
        testkit::module_refuses_link_check())
        return -1;
    std::string destroy_on;
    {
        std::lock_guard<std::mutex> g(testkit::config().m);
        // Copied so that the mutex is free before the channel is destroyed: the channel's own
        // handler asks refused(), which locks the same mutex.
        destroy_on = testkit::config().module_destroy_on;
    }
    if (!destroy_on.empty() && testkit::event_matches(destroy_on, event))
        media_channel_destroy(channel, event);
    return testkit::refused("module", event) ? -1 : 0;
}
