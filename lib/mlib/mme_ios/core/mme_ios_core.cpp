/*
 * Connects a media engine to a drawing surface, a speaker, a microphone and an owner's event
 * callback. Channel texts are first completed by mme_ios__chl_plan(), which also decides whether
 * the channel talks; that choice opens the microphone or the speaker. The engine calls back
 * through plain functions into onEvent() and onPack(), while the microphone thread reads blocks
 * and writes them into the engine. The context lock guards the callback, the zoom and the drawing,
 * and atomics carry the state that other threads read without it. Teardown marks the context dead,
 * then ends the microphone, the engine and the speaker in that order.
 */
#include "mme_ios/core/mme_ios_core.h"

#include <strings.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "mcore/json.h"
#include "mcore/mthread.h"
#include "mcore/printf_ex.h"
#include "mdsp/mdsp.h"
#include "platform/audio/audio_session.h"

PRINTF_EX_MODULE("lib.mlib.mme_ios.mme_ios")

namespace {

// Eight characters without a closing NUL: copy or compare them by length, never as C strings.
constexpr char kLiveTag[8] = {'m', 'e', 'c', 'm', ' ', ' ', ' ', ' '};
constexpr char kDeadTag[8] = {'M', 'E', 'C', 'M', ' ', ' ', ' ', ' '};
// In bytes: 1024 samples of 16 bits, which is 64 ms at 16000 Hz or four device frames of 256.
constexpr int64_t kMicBlock = 2048;
constexpr int64_t kSpeakerStartFrames = 8;  // of 256 samples: two of the engine's 64 ms mixer frames
// The thread handle while the creator has not stored it yet.
constexpr int64_t kThreadStarting = -1;
// The largest text the JSON writer is given room for.
constexpr uint64_t kMaxJsonText = 64u << 20;

// Set for the life of micThreadDo(), so that stop_microphone() can tell when waiting for the
// thread would mean waiting for itself.
thread_local bool t_on_mic_thread = false;

// A view, not a copy: the text must outlive the result, and nobody may write through it.
len_str lstr(const char *s) {
    return len_str{std::strlen(s), const_cast<char *>(s)};
}

// The lengths must match as well, so a longer word with the same beginning is not equal; null data
// equals nothing.
bool equals_ci(const len_str &s, const char *word) {
    const size_t n = std::strlen(word);
    return s.data && s.len == n && strncasecmp(s.data, word, n) == 0;
}

// A number as the engine's texts write it (six decimals, a "." whatever the locale).
std::string fixed6(double v) {
    // 16.0 / 9.0 becomes 1.777778. A value with too many digits for the buffer makes to_chars()
    // fail and is written as zero.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
    return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("0.000000");
}

struct free_deleter {
    void operator()(char *p) const { std::free(p); }
};

// The compact text of a tree in a buffer sized by what the writer needs, starting at `first`
// bytes. None when the tree cannot be written.
std::optional<std::string> json_text(json_object *tree, uint64_t first) {
    // The room doubles only when the writer reports a full buffer; other errors end the attempt at
    // once. From 4096 the next tries are 8192, 16384 and so on, and no size above kMaxJsonText is
    // tried.
    uint64_t size = first < 64 ? 64 : first;
    while (size <= kMaxJsonText) {
        std::unique_ptr<char, free_deleter> buf(static_cast<char *>(std::malloc(size)));
        if (!buf) return std::nullopt;
        const int64_t n = json_encode(tree, buf.get(), size);
        if (n >= 0) return std::string(buf.get(), static_cast<size_t>(n));
        if (n != JSON_ERR_BUFFER) return std::nullopt;
        size *= 2;
    }
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The context record

struct MMediaEngineCtx {
    char tag[8];                   // "mecm    " while live, "MECM    " once teardown began (under lock)
    std::mutex lock;               // the context lock
    std::atomic<bool> live{true};  // the tag, for the readers that do not take the lock
    std::string settings;
    mec_obj *engine = nullptr;  // main thread; the microphone thread reads it while it runs
    std::atomic<mdsp_device *> mic{nullptr};
    std::atomic<mdsp_device *> speaker{nullptr};
    // The microphone thread's pack: filled before the thread starts, then only by the thread.
    mec_pack_type mic_type{};
    mec_pack mic_pack{};
    std::atomic<int64_t> mic_chl{0};  // the talk channel's id, for the callbacks
    void *refer = nullptr;
    MMediaEngineEventMethod on_event;  // under lock
    std::atomic<int64_t> mic_thread{0};
    // The request to run: clearing it asks the microphone thread to end, and mic_thread turning 0
    // is the thread's answer.
    std::atomic<int64_t> mic_run{0};
    std::mutex mic_stop;  // one stopper of the microphone at a time
    uint64_t audio_flags = 0;
    // An owned copy, made by len_str_dup() and released by len_str_clear().
    len_str audio_debug{0, nullptr};
    // Borrowed: it is never deleted here, so it must outlive the drawing.
    mme_ios_surface *surface = nullptr;
    // Zoom (under lock).
    float scale = 1, scale_max = 4, scale_min = 1;
    // Screen range first, then texture range, each as x, y, width and height in fractions of the
    // whole.
    mme_ios_ranges ranges{{0, 0, 1, 1}, {0, 0, 1, 1}};
    std::function<void(const char *)> teardown_observer;
};

// ---------------------------------------------------------------------------------------------
// Events

MMediaEngineEvent::MMediaEngineEvent(mec_obj *engine, const mec_event *evt) {
    (void)engine;
    // Copies the texts into strings, so the object stays valid after the engine's event is gone. A
    // null event leaves the fields at their defaults.
    if (!evt) return;
    if (evt->type.len && evt->type.data) type_ = std::string(evt->type.data, evt->type.len);
    if (evt->code.len && evt->code.data) code_ = std::string(evt->code.data, evt->code.len);
    status_ = evt->status;
    chl_id_ = evt->chl.id;
    if (evt->params) {
        // When the parameters cannot be written, the event is still delivered, without data.
        data_ = json_text(evt->params, 4096);
        if (!data_) MLOG(1, "err: json_encode() failed, maybe buffer overflow.\n");
    }
}

// ---------------------------------------------------------------------------------------------
// Pictures

int64_t mme_ios__picture_of(const mec_pack *pack, mme_ios_picture *out) {
    // Accepts a picture only if its planes really lie within the pack. The result points into the
    // pack's data and is valid no longer than that data.
    if (!pack || !pack->type || !pack->data || !out) return -1;
    const mec_pack_type &t = *pack->type;
    if (!equals_ci(t.major, "video") || !equals_ci(t.minor, "yuv/420p")) return -1;
    const uint64_t w = t.width, h = t.height;
    // The sides are bounded before they are multiplied below.
    if (w < 2 || h < 2 || w > static_cast<uint64_t>(kMmeIosMaxSide) ||
        h > static_cast<uint64_t>(kMmeIosMaxSide))
        return -1;
    if (t.plane_counts < 2) return -1;
    const uint64_t y_len = t.planes[0].size, u_len = t.planes[1].size;
    // With only two planes described, the V plane is taken to be as long as the U plane.
    const uint64_t v_len = t.plane_counts >= 3 ? t.planes[2].size : u_len;
    // Each colour plane has half the width and half the height, rounded down: 160x120 needs 19200
    // bytes of Y and 4800 each of U and V.
    const uint64_t chroma = (w / 2) * (h / 2);
    if (y_len < w * h || u_len < chroma || v_len < chroma) return -1;
    const uint64_t n = pack->data_len;
    // Subtracts from the length instead of adding the sizes, since a sum of huge sizes could wrap
    // round and pass. Each subtraction is reached only after the test before it has shown that it
    // cannot go below zero.
    if (y_len > n || u_len > n - y_len || v_len > n - y_len - u_len) return -1;
    const auto *d = static_cast<const uint8_t *>(pack->data);
    out->width = static_cast<int64_t>(w);
    out->height = static_cast<int64_t>(h);
    out->y = d;
    out->u = d + y_len;
    out->v = d + y_len + u_len;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Plain routines

int64_t mme_ios__on_event(mec_obj *engine, mec_event *event, void *ref) {
    (void)engine;
    // ref is the core that engine_create() passed as this.
    return ref ? static_cast<MMediaEngineCore *>(ref)->onEvent(event) : -1;
}

int64_t mme_ios__on_pack(mec_obj *engine, mec_pack *pack, void *ref) {
    (void)engine;
    return ref ? static_cast<MMediaEngineCore *>(ref)->onPack(pack) : -1;
}

void *mme_ios__mic_thread(void *ref) {
    if (ref) static_cast<MMediaEngineCore *>(ref)->micThreadDo();
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Channel descriptions

namespace {

// A "data" url: at least five characters beginning "data:" (any case).
bool data_url(const len_str &url) {
    return url.len >= 5 && url.data && strncasecmp(url.data, "data:", 5) == 0;
}

// What an array of {url} elements holds: elements with a "data" url, with another url.
struct side {
    bool member = false;  // the member exists
    bool filled = false;  // it is a non-empty array
    bool data = false;
    bool real = false;
};

// An element without a url still counts towards filled, so a filled side may have neither data nor
// real set. One array can also set both.
side side_of(json_object *root, const char *name) {
    side s;
    json_object *m = json_get_child(root, nullptr, std::strlen(name), name);
    if (!m) return s;
    s.member = true;
    if (m->type != JSON_ARRAY || m->counts == 0 || !m->children) return s;
    s.filled = true;
    json_object *el = m->children;
    for (uint64_t i = 0; i < m->counts && el; ++i, el = el->next) {
        len_str url{0, nullptr};
        if (json_get_string(json_get_child(el, nullptr, 3, "url"), &url) != 0) continue;  // no url: skipped
        if (data_url(url))
            s.data = true;
        else
            s.real = true;
    }
    return s;
}

// Adds name:[{url:'data:/',thread:'istream'}]. On failure the tree may be left half extended and
// must not be used.
bool add_data_side(json_object *root, const char *name) {
    json_object *arr = json_create_array(root, std::strlen(name), name);
    json_object *el = arr ? json_create_object(arr, 0, nullptr) : nullptr;
    return el && json_create_string(el, 3, "url", 6, "data:/") &&
           json_create_string(el, 6, "thread", 7, "istream");
}

}  // namespace

// Returns 0 with the text for the engine, -2 for unreadable text or neither side present, -3 for a
// dst without elements and no src, and -4 when the completed text cannot be built. A playing
// channel {src:[...]} gains a data dst; a talk channel {dst:[...]} gains a data src.
int64_t mme_ios__chl_plan(const std::string &text, mme_ios_chl_plan *out) {
    json_ptr root(text.empty() ? nullptr : json_decode(text.size(), text.data()));
    const side src = root ? side_of(root.get(), "src") : side{};
    const side dst = root ? side_of(root.get(), "dst") : side{};
    if (!root || (!src.member && !dst.member)) {
        MLOG(1, "err: chl_create() failed with invalid params\n");
        return -2;
    }
    // Talk means sending to a real address from local data. A dst with a real url and no src
    // qualifies, and so does one whose src has a data url; a src with only real urls does not.
    out->talk = dst.filled && dst.real && (!src.member || (src.filled && src.data));
    if (!dst.filled && !src.member) {
        MLOG(1, "err: chl_create() failed have not any valid src[{url:'xxx'} or ds[{url:'xxx'}].\n");
        return -3;
    }
    // A text with both sides goes on exactly as it came, without being written anew.
    if (src.member && dst.member) {
        out->text = text;
        return 0;
    }
    std::optional<std::string> completed;
    // The 64 extra bytes are a first guess for the added side; json_text() enlarges the buffer if
    // they are not enough.
    if (add_data_side(root.get(), src.member ? "dst" : "src"))
        completed = json_text(root.get(), text.size() + 64);
    if (!completed) {
        MLOG(1, "err: chl_create() failed when build new params.\n");
        return -4;
    }
    out->text = std::move(*completed);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The core

MMediaEngineCore::MMediaEngineCore(mme_ios_surface *surface) : ctx_(std::make_unique<MMediaEngineCtx>()) {
    std::memcpy(ctx_->tag, kLiveTag, 8);
    ctx_->surface = surface;
}

// Runs the teardown again even if the owner already did, which then finds nothing left to destroy.
// The debug text is released only here, so audio_debug() still answers after engine_destroy().
MMediaEngineCore::~MMediaEngineCore() {
    engine_destroy();
    len_str_clear(&ctx_->audio_debug);
    std::memset(ctx_->tag, 0, 8);
}

// Serves one engine per core. After engine_destroy() the context stays dead and creation is
// refused, but a creation that failed in mec_create() may be tried again.
int64_t MMediaEngineCore::engine_create(const std::string &settings, void *refer,
                                        MMediaEngineEventMethod on_event, double aspect,
                                        const std::string &container_url) {
    MMediaEngineCtx &c = *ctx_;
    if (c.engine) {
        MLOG(1, "err: engine existing.\n");
        return -1;
    }
    if (!c.live.load()) {
        MLOG(1, "err: engine_create() failed with a torn-down context.\n");
        return -1;
    }

    // The audio session: nothing here stops the creation.
    if (const int32_t r = audio_session_initialize(); r != 0 && r != AS_ERR_ALREADY_INITIALIZED)
        MLOG(1, "err: failed when AudioSessionInitialize ret[%lx]. \n",
             static_cast<unsigned long>(uint32_t(r)));
    if (const int32_t r = audio_session_set_category(AS_CATEGORY_PLAY_AND_RECORD))
        MLOG(1,
             "err: failed when set "
             "kAudioSessionProperty_AudioCategory.kAudioSessionCategory_PlayAndRecord err[%ld]\n",
             static_cast<long>(r));
    if (const int32_t r = audio_session_set_default_to_speaker(1))
        MLOG(1, "err: failed when set kAudioSessionProperty_OverrideCategoryDefaultToSpeaker) err[%ld]\n",
             static_cast<long>(r));
    // The same rate that open_device() asks of the microphone and the speaker.
    audio_session_set_preferred_sample_rate(16000.0);
    audio_session_set_mode(AS_MODE_VOICE_CHAT);

    // The engine description: the url sits in quotes, so quotes, backslashes and control bytes
    // of the name are left out.
    std::string url;
    for (char ch : container_url)
        if (ch != '\'' && ch != '"' && ch != '\\' && static_cast<unsigned char>(ch) >= 0x20) url += ch;
    // An aspect that is not finite or not above zero is written as 0.000000, so the description
    // never contains "inf" or "nan".
    const double a = std::isfinite(aspect) && aspect > 0 ? aspect : 0.0;
    const std::string desc = "{canvas:{type:'yuv/420p',aspect_tatio:" + fixed6(a) +
                             ",vertical_reverse:1,padding:{align:8}},container:{url:'" + url + "'}}";

    // The audio process flags.
    c.audio_flags = 0;
    // An earlier creation that failed may have left its copy here.
    len_str_clear(&c.audio_debug);
    // Settings that do not parse leave the flags at 0 and do not stop the creation; mec_create()
    // still receives the text.
    if (!settings.empty()) {
        if (json_ptr s{json_decode(settings.size(), settings.data())}) {
            json_object *audio = json_get_child(s.get(), nullptr, 5, "audio");
            if (audio && audio->type == JSON_OBJECT) {
                json_object *process = json_get_child(audio, nullptr, 7, "process");
                if (process && process->type == JSON_OBJECT) {
                    const struct {
                        const char *name;
                        uint64_t bit;
                    } bits[] = {{"aec", MME_IOS_AUDIO_AEC},
                                {"eq", MME_IOS_AUDIO_EQ},
                                {"agc", MME_IOS_AUDIO_AGC},
                                {"ans", MME_IOS_AUDIO_ANS}};
                    // A flag is set only by a number other than 0: {audio:{process:{aec:1,agc:0}}}
                    // gives just MME_IOS_AUDIO_AEC.
                    for (const auto &b : bits) {
                        int64_t v = 0;
                        if (json_get_long(json_get_child(process, nullptr, std::strlen(b.name), b.name),
                                          &v) == 0 &&
                            v != 0)
                            c.audio_flags |= b.bit;
                    }
                }
                json_object *debug = json_get_child(audio, nullptr, 5, "debug");
                len_str d{0, nullptr};
                // Only a non-empty string turns debugging on. It is copied because the parsed tree
                // is released at the end of this block.
                if (debug && debug->type == JSON_STRING && json_get_string(debug, &d) == 0 && d.len) {
                    c.audio_flags |= MME_IOS_AUDIO_DEBUG;
                    len_str_dup(&c.audio_debug, d.len, d.data);
                }
            }
            MLOG(4, "audio process flag[%lx].\n", static_cast<unsigned long>(c.audio_flags));
        }
    }

    {
        // Stored before mec_create(), so that an event raised while the engine is being made
        // already finds its receiver.
        std::lock_guard<std::mutex> g(c.lock);
        c.on_event = std::move(on_event);
    }
    c.refer = refer;
    const mec_create_desc cd{&mme_ios__on_event, &mme_ios__on_pack, this,
                             len_str{desc.size(), const_cast<char *>(desc.data())}};
    const len_str st{settings.size(), const_cast<char *>(settings.data())};
    mec_obj *e = mec_create(&cd, settings.empty() ? nullptr : &st);
    if (!e) {
        MLOG(1, "err: engine_create failed when mec_create().\n");
        // Undoes the two assignments above, so a failed creation does not hold on to the owner's
        // callback.
        std::lock_guard<std::mutex> g(c.lock);
        c.on_event = nullptr;
        c.refer = nullptr;
        return -1;
    }
    c.engine = e;
    c.settings = settings;
    return 0;
}

// Opens the microphone for talk, otherwise the speaker, at most one of each per core. A device
// that is already open is shared by later channels and counts as success.
int64_t MMediaEngineCore::open_device(bool talk) {
    MMediaEngineCtx &c = *ctx_;
    std::atomic<mdsp_device *> &slot = talk ? c.mic : c.speaker;
    if (slot.load()) return 0;
    char name[32];
    // The context's address keeps the names of two cores in one process apart.
    std::snprintf(name, sizeof name, "mme.ios.%p", static_cast<void *>(&c));
    mdsp_desc d{};
    d.dev_id = 0;
    d.mod[0] = talk ? 'r' : 'w';
    d.channels = 1;
    d.sample_rate = 16000;
    d.sample_bits = 16;
    d.frame_samples = 256;
    // 31 frames of 256 samples hold 7936 samples, about half a second.
    d.frame_counts = 31;
    // The engine hands the speaker its sound in mixer frames of 1024 samples (64 ms, four of these
    // frames) as they are decoded: started on the first of them, the speaker would play it out
    // before the next one came and run dry at once. It starts once two of them are queued.
    d.start_frames = talk ? 0 : kSpeakerStartFrames;
    d.flags = c.audio_flags;
    d.name = len_str{std::strlen(name), name};
    d.debug = c.audio_debug;
    mdsp_device *dev = mdsp_create(&d);  // a failure leaves the channel without that sound
    slot.store(dev);
    return dev ? 0 : -1;
}

// Returns the engine's channel id, -1 without an engine, or the negative code of
// mme_ios__chl_plan().
int64_t MMediaEngineCore::chl_create(const std::string &text) {
    MMediaEngineCtx &c = *ctx_;
    if (!c.engine) {
        MLOG(1, "err: chl_create() failed with NULL _ctx.\n");
        return -1;
    }
    mme_ios_chl_plan plan;
    if (const int64_t r = mme_ios__chl_plan(text, &plan)) return r;
    // Remembers whether this call is the one that opens the microphone: one that already serves
    // another talk channel must survive a failure here.
    const bool opened = plan.talk && !c.mic.load();
    // Comes before the channel is made, because onPack() drops sound that arrives while there is
    // no speaker.
    open_device(plan.talk);
    const len_str t{plan.text.size(), plan.text.data()};
    const int64_t id = mec_chl_create(c.engine, &t);
    // A microphone opened for a talk channel that could not be made would capture for nobody.
    if (opened && id <= 0 && c.mic_thread.load() == 0) {
        // Taking the pointer out under mic_stop ensures that just one caller destroys the device.
        std::lock_guard<std::mutex> g(c.mic_stop);
        if (mdsp_device *mic = c.mic.exchange(nullptr)) mdsp_destroy(mic);
    }
    // One thread feeds one talk channel. While it runs, a further talk channel does not change the
    // pack or its channel id.
    if (plan.talk && id > 0 && c.mic.load() && c.mic_thread.load() == 0) {
        c.mic_type = mec_pack_type{};
        c.mic_type.major = lstr("audio");
        c.mic_type.minor = lstr("pcm");
        c.mic_type.channels = 1;
        c.mic_type.sample_rate = 16000;
        c.mic_type.sample_bits = 16;
        c.mic_pack = mec_pack{};
        c.mic_pack.chl_id = id;
        // Points at the context's own member, which stays in place for as long as the thread uses
        // the pack.
        c.mic_pack.type = &c.mic_type;
        c.mic_pack.sample_id = 0;
        c.mic_chl.store(id);
        // Must be set before the thread starts: micThreadDo() checks it before its first read and
        // would otherwise end at once.
        c.mic_run.store(1);
        // The thread clears the handle as its last act, which may come before the creator stores
        // it: the creator replaces only its own mark.
        c.mic_thread.store(kThreadStarting);
        const int64_t h = mthread_create(&mme_ios__mic_thread, this);
        int64_t mark = kThreadStarting;
        // If the thread has already ended, the handle is 0, no longer matches the mark and stays
        // 0. A plain store would leave stop_microphone() waiting for a thread that is gone.
        c.mic_thread.compare_exchange_strong(mark, h);
    }
    return id;
}

// Ends the microphone thread and frees the microphone. On the microphone thread itself (an
// event raised inside its own write) the thread is only told to end: the device goes later.
void MMediaEngineCore::stop_microphone(bool teardown) {
    MMediaEngineCtx &c = *ctx_;
    std::lock_guard<std::mutex> g(c.mic_stop);
    if (!c.mic.load()) return;
    // The mark kThreadStarting also counts as running, so a thread whose handle is not stored yet
    // is waited for too.
    if (c.mic_thread.load() != 0) {
        c.mic_run.store(0);
        // The device and mic_chl stay set, so the next stop finds the thread ended and goes
        // straight on to destroying the microphone.
        if (t_on_mic_thread) return;
        while (c.mic_thread.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (teardown && c.teardown_observer) c.teardown_observer("microphone thread");
    }
    // Reached only when no thread is running, since the thread may be inside mdsp_read() on this
    // device until it ends.
    mdsp_destroy(c.mic.exchange(nullptr));
    c.mic_pack.chl_id = 0;
    c.mic_chl.store(0);
    if (teardown && c.teardown_observer) c.teardown_observer("microphone");
}

int64_t MMediaEngineCore::chl_destroy(int64_t chl_id) {
    MMediaEngineCtx &c = *ctx_;
    if (!c.engine) return -1;
    // The microphone goes first because its thread writes packs under this channel's id. An id of
    // 0 is excluded, as mic_chl is 0 when there is no talk channel.
    if (chl_id != 0 && chl_id == c.mic_chl.load() && c.mic.load()) stop_microphone(false);
    return mec_chl_destroy(c.engine, chl_id);
}

// Returns null without an engine or without an answer. Empty params are passed as null.
MMediaEngineEventPtr MMediaEngineCore::ctrl(int64_t chl_id, const std::string &method,
                                            const std::string &params) {
    MMediaEngineCtx &c = *ctx_;
    if (!c.engine) {
        MLOG(1, "err: ctrl() failed with NULL _ctx.\n");
        return nullptr;
    }
    const len_str m{method.size(), const_cast<char *>(method.data())};
    const len_str p{params.size(), const_cast<char *>(params.data())};
    mec_event *answer = mec_ctrl(c.engine, chl_id, &m, params.empty() ? nullptr : &p);
    if (!answer) return nullptr;
    // The event copies what it needs, so the engine's answer can be destroyed right after.
    MMediaEngineEventPtr evt = std::make_shared<MMediaEngineEvent>(c.engine, answer);
    mec__event_destroy(c.engine, answer);
    return evt;
}

// May be called more than once, since each step checks that its object still exists. It must run
// before the surface goes away.
int64_t MMediaEngineCore::engine_destroy() {
    MMediaEngineCtx &c = *ctx_;
    {
        // onPack() draws while holding this lock. Once this block is left, no drawing is under way
        // and none can begin.
        std::lock_guard<std::mutex> g(c.lock);
        std::memcpy(c.tag, kDeadTag, 8);
        c.live.store(false);
    }
    // The microphone thread writes into the engine, so it must have ended before mec_destroy().
    stop_microphone(true);
    if (c.engine) {
        mec_destroy(c.engine);
        c.engine = nullptr;
        if (c.teardown_observer) c.teardown_observer("engine");
    }
    // Comes after the engine, whose sound packs onPack() writes to this device.
    if (mdsp_device *spk = c.speaker.exchange(nullptr)) {
        mdsp_destroy(spk);
        if (c.teardown_observer) c.teardown_observer("speaker");
    }
    {
        std::lock_guard<std::mutex> g(c.lock);
        c.on_event = nullptr;
    }
    c.refer = nullptr;
    c.settings.clear();
    return 0;
}

int64_t MMediaEngineCore::onEvent(mec_event *event) {
    MMediaEngineCtx &c = *ctx_;
    if (!event || !c.live.load()) return 0;
    // The callback is copied under the lock and called outside it. The owner may then call scale()
    // or setScale() from its handler, which would lock up on a mutex that is not recursive.
    MMediaEngineEventMethod method;
    {
        std::lock_guard<std::mutex> g(c.lock);
        // Asked again because teardown may have begun between the first test and the lock.
        if (!c.live.load() || !c.on_event) return 0;
        method = c.on_event;
    }
    MMediaEngineEventPtr evt = std::make_shared<MMediaEngineEvent>(nullptr, event);
    // The talk channel closed: its microphone goes before the owner hears of it.
    if (equals_ci(event->type, "close") && event->chl.id != 0 && event->chl.id == c.mic_chl.load() &&
        c.mic.load())
        stop_microphone(false);
    method(std::move(evt));
    return 0;
}

// Sound goes to the speaker without the context lock, so a slow drawing does not hold it up.
// Pictures take the lock for the whole drawing.
int64_t MMediaEngineCore::onPack(mec_pack *pack) {
    MMediaEngineCtx &c = *ctx_;
    if (!c.live.load()) {
        MLOG(1, "err: onPack() failed with nil ctx\n");
        return -1;
    }
    if (!pack || !pack->type) return -1;
    if (equals_ci(pack->type->major, "audio")) {
        if (!equals_ci(pack->type->minor, "pcm")) return 0;
        mdsp_device *spk = c.speaker.load();
        // Sound without a speaker, or an empty pack, is dropped and counts as handled.
        if (!spk || !pack->data || pack->data_len == 0) return 0;
        return mdsp_write(spk, static_cast<int64_t>(pack->data_len), pack->data,
                          static_cast<int64_t>(pack->time_stamp)) < 0
                   ? -1
                   : 0;
    }
    // Held through surface_draw(), so the ranges belong to one zoom and no resize happens during a
    // drawing. The surface must not call back into methods that take this lock.
    std::lock_guard<std::mutex> g(c.lock);
    if (!c.live.load()) {
        MLOG(1, "err: onPack() failed with nil ctx\n");
        return -1;
    }
    mme_ios_picture pic;
    if (mme_ios__picture_of(pack, &pic) != 0) {
        const mec_pack_type &t = *pack->type;
        MLOG(1,
             "err: onPack() failed with a picture that its data does not hold: %.*s/%.*s [%lux%lu] "
             "planes[%lu] y[%lu] u[%lu] v[%lu] len[%lu].\n",
             int(t.major.data ? t.major.len : 0), t.major.data ? t.major.data : "",
             int(t.minor.data ? t.minor.len : 0), t.minor.data ? t.minor.data : "",
             static_cast<unsigned long>(t.width), static_cast<unsigned long>(t.height),
             static_cast<unsigned long>(t.plane_counts), static_cast<unsigned long>(t.planes[0].size),
             static_cast<unsigned long>(t.planes[1].size), static_cast<unsigned long>(t.planes[2].size),
             static_cast<unsigned long>(pack->data_len));
        return -1;
    }
    // Without a surface a valid picture is refused too, while sound still plays.
    if (!c.surface) return -1;
    return c.surface->surface_draw(pic, c.ranges);
}

// Reads blocks until the device, the run flag or the live flag is gone. When no buffer can be had,
// it falls through to the end and still clears the handle, so nobody waits in vain.
void MMediaEngineCore::micThreadDo() {
    MMediaEngineCtx &c = *ctx_;
    t_on_mic_thread = true;
    void *buf = std::malloc(kMicBlock);
    if (buf) {
        for (;;) {
            mdsp_device *mic = c.mic.load();
            if (!mic || !c.mic_run.load() || !c.live.load()) break;
            int64_t tick = 0;
            // 0 means a full block. After -2 the next read follows without the pause that other
            // failures get.
            const int64_t r = mdsp_read(mic, kMicBlock, buf, &tick);
            if (r == 0) {
                // Tested again because a stop may have been requested during the read; that block
                // is then thrown away.
                if (c.mic_run.load() && c.live.load()) {
                    c.mic_pack.data = buf;
                    c.mic_pack.data_len = kMicBlock;
                    c.mic_pack.time_stamp = static_cast<uint64_t>(tick);
                    mec_write(c.engine, &c.mic_pack);
                    // Counts the blocks written, from 0 for each new thread; failed reads leave no
                    // gap.
                    ++c.mic_pack.sample_id;
                }
            } else if (r != -2) {
                // A read that fails at once is retried after a pause, not in a spin.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        std::free(buf);
    }
    t_on_mic_thread = false;
    // Must be the last use of the context: the 0 releases stop_microphone(), after which the
    // microphone, the engine and the context itself may go.
    c.mic_thread.store(0);
}

void MMediaEngineCore::layout(double width, double height, int64_t pixel_width, int64_t pixel_height) {
    MMediaEngineCtx &c = *ctx_;
    // Sent before the lock is taken, because onPack() and onEvent() take it as well and an engine
    // that called back during the request would block. An empty view sends no aspect, yet the
    // surface is still resized.
    if (width > 0 && height > 0) ctrl(0, "canvas.resize", "{aspect_tatio:" + fixed6(width / height) + "}");
    std::lock_guard<std::mutex> g(c.lock);
    if (c.surface) c.surface->surface_resize(pixel_width, pixel_height);
}

// ---------------------------------------------------------------------------------------------
// Zoom

namespace {

// Lets a NaN through unchanged, so callers sort out values that are not finite first.
float clampf(float v, float lo, float hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

// The caller holds the context lock. A value that is not finite leaves the zoom as it is.
void set_scale_locked(MMediaEngineCtx &c, float s) {
    if (!std::isfinite(s)) return;
    float a = s;
    if (a > c.scale_max) a = c.scale_max;
    if (a < c.scale_min) a = c.scale_min;
    // The fixed limits 0.25 to 8 apply last and also keep the divisor below away from zero.
    a = clampf(a, 0.25f, 8.0f);
    c.scale = a;
    mme_ios_ranges &r = c.ranges;
    // Zoomed in, the screen is filled from a centred part of the picture: scale 2 shows the part
    // from 0.25 with size 0.5. Zoomed out, the whole picture fills a centred part of the screen:
    // scale 0.5 gives the same numbers for the screen range.
    if (a >= 1) {
        const float part = 1 / a, at = (1 - part) / 2;
        r = mme_ios_ranges{{0, 0, 1, 1}, {at, at, part, part}};
    } else {
        const float at = (1 - a) / 2;
        r = mme_ios_ranges{{at, at, a, a}, {0, 0, 1, 1}};
    }
}

}  // namespace

float MMediaEngineCore::scale() const {
    std::lock_guard<std::mutex> g(ctx_->lock);
    return ctx_->scale;
}

float MMediaEngineCore::scale_max() const {
    std::lock_guard<std::mutex> g(ctx_->lock);
    return ctx_->scale_max;
}

float MMediaEngineCore::scale_min() const {
    std::lock_guard<std::mutex> g(ctx_->lock);
    return ctx_->scale_min;
}

void MMediaEngineCore::setScale(float s) {
    std::lock_guard<std::mutex> g(ctx_->lock);
    set_scale_locked(*ctx_, s);
}

void MMediaEngineCore::setScale_max(float x) {
    if (!std::isfinite(x)) return;
    MMediaEngineCtx &c = *ctx_;
    std::lock_guard<std::mutex> g(c.lock);
    // A maximum below the minimum is raised to it, so the two never cross: with a minimum of 1,
    // asking for 0.5 gives 1.
    c.scale_max = clampf(x < c.scale_min ? c.scale_min : x, 0.25f, 8.0f);
    // Applies the new limit to the current zoom: lowering the maximum from 4 to 2 takes a scale of
    // 3 down to 2.
    set_scale_locked(c, c.scale);
}

void MMediaEngineCore::setScale_min(float x) {
    if (!std::isfinite(x)) return;
    MMediaEngineCtx &c = *ctx_;
    std::lock_guard<std::mutex> g(c.lock);
    // The mirror case: with a maximum of 4, asking for a minimum of 5 gives 4.
    c.scale_min = clampf(x > c.scale_max ? c.scale_max : x, 0.25f, 8.0f);
    set_scale_locked(c, c.scale);
}

void MMediaEngineCore::pinch(double factor) {
    MMediaEngineCtx &c = *ctx_;
    std::lock_guard<std::mutex> g(c.lock);
    // Multiplies the limited scale, so overshoot is not remembered: 3 pinched by 1.5 stops at a
    // maximum of 4, and the next factor starts from 4.
    set_scale_locked(c, static_cast<float>(c.scale * factor));
}

// Returns a copy made under the lock, so both ranges come from the same zoom.
mme_ios_ranges MMediaEngineCore::ranges() const {
    std::lock_guard<std::mutex> g(ctx_->lock);
    return ctx_->ranges;
}

// ---------------------------------------------------------------------------------------------
// Inspection

std::mutex &MMediaEngineCore::lock() const {
    // The very mutex the core uses: whoever holds it must not call the zoom methods, layout() or
    // engine_destroy().
    return ctx_->lock;
}

mec_obj *MMediaEngineCore::engine() const {
    // Read without the lock, so this belongs on the main thread, which sets and clears the
    // pointer.
    return ctx_->engine;
}

mdsp_device *MMediaEngineCore::microphone() const {
    return ctx_->mic.load();
}

mdsp_device *MMediaEngineCore::speaker() const {
    return ctx_->speaker.load();
}

int64_t MMediaEngineCore::microphone_thread() const {
    // 0 when no thread runs, and kThreadStarting for the moment before its handle is stored.
    return ctx_->mic_thread.load();
}

uint64_t MMediaEngineCore::audio_flags() const {
    return ctx_->audio_flags;
}

std::string MMediaEngineCore::audio_debug() const {
    const len_str &d = ctx_->audio_debug;
    return d.data ? std::string(d.data, d.len) : std::string();
}

bool MMediaEngineCore::live() const {
    return ctx_->live.load();
}

void MMediaEngineCore::set_teardown_observer(std::function<void(const char *step)> observer) {
    // Stored without a lock, so set it before the teardown begins. It then hears of each step that
    // had something to end.
    ctx_->teardown_observer = std::move(observer);
}
