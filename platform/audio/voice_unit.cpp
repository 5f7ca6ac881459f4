/*
 * Emulates a voice audio unit: a caller finds the one component, creates a unit, sets its
 * properties, initialises and starts it, and from then on periods run through run_period_parts. A
 * period stages the captured samples, through the voice processor if there is one, offers them to
 * the input callback and then lets the render callback fill the speaker's buffer. Periods come
 * from an ALSA driver, a clock driver or, on the virtual backend, from steps made by hand. Where
 * locks nest, the unit's own mutex is taken before the period, backend and virtual-device locks.
 */
#include "platform/audio/voice_unit.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "maud_process/maud_process.h"
#include "mcore/printf_ex.h"
#include "platform/audio/voice_unit_internal.h"
#include "platform/audio/voice_unit_virtual.h"

PRINTF_EX_MODULE("app.platform.audio.voice_unit");

using namespace voice_unit_detail;

struct au_component {
    au_component_desc desc;
};

namespace {

// The address of this object is the handle: au_component_instance_new accepts no other pointer.
au_component g_component{{au_fourcc("auou"), au_fourcc("vpio"), au_fourcc("appl"), 0, 0}};

// ---- backend choice and the record of calls -------------------------------------------------

std::mutex g_mutex;  // backend choice, records, injected failures, unit count
bool g_chosen = false;
std::string g_backend;
std::string g_device;
// Units created and not yet disposed of; au_backend_set refuses to switch while it is above 0.
int g_units = 0;
std::vector<au_property_call> g_props;
std::vector<std::string> g_ops;
struct injected {
    au_op op;
    uint32_t id;
    au_status status;
};
std::vector<injected> g_fail;
std::atomic<bool> g_fail_any{false};  // quick check for the render path
// The rate the started unit's backend runs its sound device at (0 while none runs).
std::atomic<double> g_device_rate{0.0};

// Needs g_mutex held. The choice is made once, at the first call that needs it, so later changes
// to the environment variables have no effect unless au_backend_set is called.
void choose_locked() {
    if (g_chosen) return;
    g_chosen = true;
    const char *env = std::getenv("MLIB_AUDIO_BACKEND");
    const char *dev = std::getenv("MLIB_AUDIO_DEVICE");
    // An unset and an empty variable count the same, here and for the backend below.
    g_device = dev && *dev ? dev : "default";
    std::string want = env && *env ? env : "alsa";
    if (want == "null" || want == "virtual") {
        g_backend = want;
        MLOG_T(4, "info: audio unit backend %s (MLIB_AUDIO_BACKEND). %s:%d\n", g_backend.c_str(), MLOG_AT);
        return;
    }
    if (want != "alsa")
        MLOG_T(2, "warn: audio unit backend [%s] unknown (alsa, null, virtual): alsa is tried. %s:%d\n",
               want.c_str(), MLOG_AT);
    std::string why;
    // ALSA is taken only if the device can be used; otherwise the null backend lets units start
    // and run on a clock, with the reason in the log.
    if (alsa_device_usable(g_device, &why)) {
        g_backend = "alsa";
        MLOG_T(4, "info: audio unit backend alsa on device [%s]. %s:%d\n", g_device.c_str(), MLOG_AT);
    } else {
        g_backend = "null";
        MLOG_T(4, "info: audio unit backend null: alsa device [%s] unusable (%s). %s:%d\n", g_device.c_str(),
               why.c_str(), MLOG_AT);
    }
}

void record_op(const char *name) {
    std::lock_guard<std::mutex> lk(g_mutex);
    g_ops.emplace_back(name);
}

// The injected failure for `op` (and property `id`), taken; 0 when none.
au_status take_failure(au_op op, uint32_t id) {
    // Keeps the usual case, nothing injected, free of the mutex. The flag is only a hint: the list
    // itself is read under the lock.
    if (!g_fail_any.load(std::memory_order_relaxed)) return 0;
    std::lock_guard<std::mutex> lk(g_mutex);
    for (auto it = g_fail.begin(); it != g_fail.end(); ++it) {
        // A failure injected with id 0 fits any property. Operations other than set_property pass
        // 0 as `id`, so for them only a failure injected with id 0 can match.
        if (it->op == op && (it->id == 0 || it->id == id)) {
            const au_status s = it->status;
            g_fail.erase(it);
            g_fail_any = !g_fail.empty();
            return s;
        }
    }
    return 0;
}

// Accepts 16-bit signed PCM, mono or stereo, from 8000 to 48000 Hz. The sizes must agree with each
// other: 2 bytes per frame and packet for mono, 4 for stereo. The sample copies in this file rely
// on that.
bool format_ok(const au_stream_format &f) {
    return f.format_id == AU_FORMAT_LPCM && (f.format_flags & AU_FORMAT_FLAG_SIGNED_INTEGER) &&
           f.bits_per_channel == 16 && f.channels >= 1 && f.channels <= 2 && f.frames_per_packet == 1 &&
           f.bytes_per_frame == f.channels * 2 && f.bytes_per_packet == f.bytes_per_frame &&
           f.sample_rate >= 8000 && f.sample_rate <= 48000;
}

// Passes format_ok, so a unit whose formats were not set can still be started: 16 kHz mono in both
// directions.
au_stream_format default_format() {
    au_stream_format f{};
    f.sample_rate = 16000;
    f.format_id = AU_FORMAT_LPCM;
    f.format_flags = AU_FORMAT_FLAG_SIGNED_INTEGER | AU_FORMAT_FLAG_PACKED;
    f.bytes_per_packet = 2;
    f.frames_per_packet = 1;
    f.bytes_per_frame = 2;
    f.channels = 1;
    f.bits_per_channel = 16;
    return f;
}

}  // namespace

// ---- the unit --------------------------------------------------------------------------------

struct au_unit {
    std::mutex m;  // properties and life cycle
    bool initialized = false;
    bool started = false;
    uint32_t enable_in = 0;   // bus 1, input scope
    uint32_t enable_out = 1;  // bus 0, output scope
    au_callback in_cb{};
    au_callback render_cb{};
    au_stream_format fmt_in = default_format();   // bus 1, output scope: what the microphone gives
    au_stream_format fmt_out = default_format();  // bus 0, input scope: what the speaker takes
    // These three pairs are indexed by bus: 0 is the speaker side, 1 the microphone side. Voice
    // processing looks only at entry 1 of `bypass` and `agc`.
    uint32_t bypass[2] = {0, 0};
    uint32_t agc[2] = {1, 1};
    uint32_t duck[2] = {0, 0};

    // Periods: run_period holds `period_m`; stop clears `running` under it.
    std::mutex period_m;
    std::atomic<bool> running{false};
    // May differ from the chosen backend: it becomes "null" when the ALSA device fails to open at
    // the start.
    std::string backend;  // of the current start
    std::unique_ptr<driver> drv;
    // Copied from the backend at the start. The buffers are sized by it, and run_period_parts
    // refuses a longer period.
    uint32_t max_frames = kMaxFramesPerSlice;
    // Frames rendered since the start. A period without output leaves it alone, so an input step
    // and the output step after it carry the same sample time.
    double sample_time = 0;
    std::vector<int16_t> stage;  // the period's captured samples, after processing
    // Above 0 only while a period offers captured samples; au_unit_render hands out no more frames
    // than this.
    uint32_t stage_frames = 0;
    bool in_input = false;  // inside the input callback of a period
    std::vector<int16_t> silence;

    // Voice processing (while started with bypass 0 on a mono unit): captured and played samples
    // are cut into frames of `vp_frame` for the processor; processed captured samples wait in
    // `vp_fifo`, which starts one frame deep so that every period finds its samples.
    maud_process *vp = nullptr;
    uint32_t vp_frame = 0;
    std::vector<int16_t> vp_cap, vp_play;
    // Between periods `vp_cap_n` plus `vp_count` equals `vp_frame`: a captured sample is either
    // waiting to fill a frame or waiting in the ring.
    uint32_t vp_cap_n = 0, vp_play_n = 0;
    std::vector<int16_t> vp_fifo;  // ring
    size_t vp_head = 0, vp_count = 0;
};

namespace {

// The unit the virtual backend steps (the one started on it), and the virtual device's state.
struct virtual_device {
    std::mutex step_m;  // held by a step from start to end: the stop of its unit waits for it
    std::mutex m;       // everything below
    au_unit *unit = nullptr;
    std::deque<int16_t> fed;
    std::deque<int16_t> played;  // for au_virtual_take_played
    // Time of the device in samples since the unit started: every step moves it on by its frames,
    // whichever halves it runs. The echo path keeps what the speaker gave at each time (silence
    // where a step rendered nothing), from `hist_base` on.
    uint64_t now = 0;
    std::vector<int16_t> hist;
    // hist[i] belongs to device time hist_base + i; whoever drops samples from the front must move
    // this on by the same number.
    uint64_t hist_base = 0;
    double echo_delay_ms = -1;  // negative: off
    double echo_gain = 0;
    uint32_t max_frames = kMaxFramesPerSlice;
    // Sized when the unit starts. Its size is also the limit that virtual_step checks a step's
    // captured samples against.
    std::vector<int16_t> cap_buf;
    size_t play_max = 0;  // samples of the longest period
};
virtual_device g_virtual;
// 2,880,000 samples, one minute of mono at 48 kHz; beyond that the oldest played samples are
// dropped.
constexpr size_t kPlayedKeep = 60 * 48000;

// Called at each start with period_m held, before periods may run. Leaves `vp` null when
// processing is bypassed, when a side is not mono, when the rates differ or when the processor
// cannot be made; samples then pass through unprocessed.
void vp_start(au_unit *u) {
    u->vp = nullptr;
    if (u->bypass[1] != 0 || u->fmt_in.channels != 1 || u->fmt_out.channels != 1 ||
        u->fmt_in.sample_rate != u->fmt_out.sample_rate)
        return;
    const int64_t rate = int64_t(u->fmt_in.sample_rate);
    // The division truncates: 8000 Hz gives 128 samples, 44100 Hz gives 705.
    u->vp_frame = uint32_t(rate * 16 / 1000);  // 16 ms: 256 samples at 16 kHz
    uint64_t flags = MAUD_PROCESS_AEC | MAUD_PROCESS_ANS;
    if (u->agc[1]) flags |= MAUD_PROCESS_AGC;
    u->vp = maud_process_create("voice_unit", flags, rate, 16, u->vp_frame);
    if (!u->vp) {
        MLOG_T(1,
               "err: au_output_unit_start(unit[%p]) failed when maud_process_create(): voice processing off. "
               "%s:%d\n",
               static_cast<void *>(u), MLOG_AT);
        return;
    }
    u->vp_cap.assign(u->vp_frame, 0);
    u->vp_play.assign(u->vp_frame, 0);
    u->vp_cap_n = u->vp_play_n = 0;
    // The ring holds at most one frame of lead plus one longest period, so this size leaves a
    // frame to spare and a write cannot overtake the reader.
    u->vp_fifo.assign(u->max_frames + 2 * size_t(u->vp_frame), 0);
    u->vp_head = 0;
    // Without this lead a period shorter than a frame would find the ring empty. The price is that
    // captured sound arrives one frame, 16 ms, late.
    u->vp_count = u->vp_frame;  // one frame of silence ahead
}

void vp_stop(au_unit *u) {
    if (u->vp) maud_process_destroy(u->vp);
    u->vp = nullptr;
}

// Captured samples of one period into `u->stage`, through the processor when there is one.
void stage_capture(au_unit *u, const int16_t *cap, uint32_t frames) {
    const size_t n = size_t(frames) * u->fmt_in.channels;
    // Without a processor the samples are copied straight through; a null `cap` stands for
    // silence.
    if (!u->vp) {
        if (cap)
            std::memcpy(u->stage.data(), cap, n * 2);
        else
            std::memset(u->stage.data(), 0, n * 2);
        return;
    }
    const size_t cap_len = u->vp_fifo.size();
    for (size_t s = 0; s < n; ++s) {
        u->vp_cap[u->vp_cap_n++] = cap ? cap[s] : 0;
        if (u->vp_cap_n == u->vp_frame) {
            // 1 marks the captured direction, 0 in stage_play the played one. The processed
            // samples are read back from the same buffer, so it must not be refilled before the
            // copy below.
            maud_process_push(u->vp, 1, int64_t(u->vp_frame) * 2, u->vp_cap.data(), 0);
            for (uint32_t k = 0; k < u->vp_frame; ++k)
                u->vp_fifo[(u->vp_head + u->vp_count++) % cap_len] = u->vp_cap[k];
            u->vp_cap_n = 0;
        }
    }
    // There are always `n` samples to take. With 256-sample frames and periods of 160, the first
    // period takes 160 of the 256 leading zeros and leaves 96; the second completes a frame, which
    // makes 352, takes 160 and leaves 192, while 64 captured samples wait for the next frame.
    for (size_t s = 0; s < n; ++s) {
        u->stage[s] = u->vp_fifo[u->vp_head];
        u->vp_head = (u->vp_head + 1) % cap_len;
        --u->vp_count;
    }
}

// Gives the processor the played sound as its echo reference, in the same frame size as the
// captured side. Samples short of a frame stay in `vp_play` until a later period.
void stage_play(au_unit *u, const int16_t *played, uint32_t frames) {
    if (!u->vp) return;
    for (uint32_t s = 0; s < frames; ++s) {
        u->vp_play[u->vp_play_n++] = played[s];
        if (u->vp_play_n == u->vp_frame) {
            maud_process_push(u->vp, 0, int64_t(u->vp_frame) * 2, u->vp_play.data(), 0);
            u->vp_play_n = 0;
        }
    }
}

}  // namespace

namespace voice_unit_detail {

uint64_t host_now_ns() {
    // The monotonic clock does not jump when the wall clock is set, so time stamps from it can be
    // subtracted.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

bool run_period(au_unit *u, const int16_t *captured, int16_t *played, uint32_t frames, uint64_t host_ns) {
    return run_period_parts(u, captured, played, frames, host_ns, true, true);
}

bool run_period_parts(au_unit *u, const int16_t *captured, int16_t *played, uint32_t frames, uint64_t host_ns,
                      bool input, bool output) {
    // Held for the whole period, callbacks included. Stopping takes this lock before it destroys
    // the processor, so a period in progress ends first; for the same reason a callback must not
    // stop its own unit.
    std::lock_guard<std::mutex> lk(u->period_m);
    if (!u->running.load() || frames == 0 || frames > u->max_frames) return false;
    au_time_stamp ts{host_ns, u->sample_time};
    uint32_t flags = 0;
    if (input) {
        stage_capture(u, captured, frames);
        u->stage_frames = frames;
    }
    // The samples were staged above whether or not anyone listens, so the processor hears every
    // captured period even with input disabled.
    if (input && u->enable_in && u->in_cb.proc) {
        u->in_input = true;
        // The callback gets no buffer; it fetches the samples by calling au_unit_render on bus 1
        // before it returns.
        u->in_cb.proc(u->in_cb.ref, &flags, &ts, 1, frames, nullptr);
        u->in_input = false;
    }
    u->stage_frames = 0;
    if (!output) {
        // Nothing was played in this period: the echo canceller hears the silence, so that its
        // captured and played frames stay in step.
        stage_play(u, u->silence.data(), frames * u->fmt_out.channels);
        return true;
    }
    const uint32_t want = frames * u->fmt_out.bytes_per_frame;
    au_buffer_list list{1, {{u->fmt_out.channels, want, played}}};
    flags = 0;
    // Stays -1 when output is disabled or no render callback is set, which makes the whole period
    // silent just as a failing callback does.
    au_status r = -1;
    if (u->enable_out && u->render_cb.proc)
        r = u->render_cb.proc(u->render_cb.ref, &flags, &ts, 0, frames, &list);
    // The callback reports its length through `bytes`. If 320 bytes are wanted and it says 200,
    // the last 120 are zeroed; if it says more than 320, the value is capped so that the
    // subtraction below cannot wrap.
    const uint32_t got = r == 0 ? std::min(list.buffers[0].bytes, want) : 0;
    if (got < want) std::memset(reinterpret_cast<char *>(played) + got, 0, want - got);
    // Comes after the zero fill, so the echo reference is exactly what the speaker is given.
    stage_play(u, played, frames * u->fmt_out.channels);
    u->sample_time += frames;
    return true;
}

}  // namespace voice_unit_detail

// ---- the component interface -----------------------------------------------------------------

au_component *au_component_find_next(au_component *after, const au_component_desc *desc) {
    {
        std::lock_guard<std::mutex> lk(g_mutex);
        // Finding the component settles the backend, so the environment variables must be set
        // before this.
        choose_locked();
        g_ops.emplace_back("find");
    }
    // There is one component, so a search that continues `after` another has nothing left to find.
    if (take_failure(au_op::find, 0) != 0 || !desc || after) return nullptr;
    const au_component_desc &c = g_component.desc;
    // A 0 in the description matches anything; only type, subtype and manufacturer are compared.
    auto field = [](uint32_t want, uint32_t have) { return want == 0 || want == have; };
    if (!field(desc->type, c.type) || !field(desc->subtype, c.subtype) ||
        !field(desc->manufacturer, c.manufacturer))
        return nullptr;
    return &g_component;
}

au_status au_component_instance_new(au_component *component, au_unit **out) {
    record_op("new");
    if (const au_status f = take_failure(au_op::instance_new, 0)) return f;
    if (component != &g_component || !out) return AU_ERR_PARAM;
    *out = new (std::nothrow) au_unit;
    // From here the caller owns the unit and must hand it to au_component_instance_dispose, which
    // also lowers the count raised below.
    if (!*out) return AU_ERR_FAILED_INITIALIZATION;
    std::lock_guard<std::mutex> lk(g_mutex);
    ++g_units;
    return 0;
}

au_status au_unit_set_property(au_unit *unit, uint32_t id, uint32_t scope, uint32_t bus, const void *data,
                               uint32_t size) {
    // The record is filled before any check, so refused calls are logged with their arguments too.
    // Data whose size fits none of the cases below leaves value, format and callback zeroed.
    au_property_call call{};
    call.id = id;
    call.scope = scope;
    call.bus = bus;
    if (data && size == sizeof(uint32_t)) std::memcpy(&call.value, data, sizeof(uint32_t));
    if (data && size == sizeof(au_stream_format) && id == AU_PROP_STREAM_FORMAT)
        std::memcpy(&call.format, data, sizeof(au_stream_format));
    if (data && size == sizeof(au_callback) &&
        (id == AU_PROP_SET_INPUT_CALLBACK || id == AU_PROP_SET_RENDER_CALLBACK))
        std::memcpy(&call.callback, data, sizeof(au_callback));

    // Wrapped in a lambda so that every early return still reaches the recording below, and so
    // that the unit's lock is released before g_mutex is taken.
    auto result = [&]() -> au_status {
        if (const au_status f = take_failure(au_op::set_property, id)) return f;
        if (!unit || !data) return AU_ERR_PARAM;
        std::lock_guard<std::mutex> lk(unit->m);
        // Stores an on/off property: exactly four bytes holding 0 or 1; anything else is refused
        // and the old value stays.
        auto u32 = [&](uint32_t *to) -> au_status {
            if (size != sizeof(uint32_t)) return AU_ERR_INVALID_VALUE;
            uint32_t v;
            std::memcpy(&v, data, sizeof v);
            if (v > 1) return AU_ERR_INVALID_VALUE;
            *to = v;
            return 0;
        };
        switch (id) {
            case AU_PROP_ENABLE_IO:
                // The directions are fixed by au_unit_initialize, which compares the two rates
                // only when both are enabled.
                if (unit->initialized) return AU_ERR_INITIALIZED;
                if (scope == AU_SCOPE_INPUT && bus == 1) return u32(&unit->enable_in);
                if (scope == AU_SCOPE_OUTPUT && bus == 0) return u32(&unit->enable_out);
                return AU_ERR_INVALID_PROPERTY;
            case AU_PROP_SET_INPUT_CALLBACK:
            case AU_PROP_SET_RENDER_CALLBACK: {
                const bool input = id == AU_PROP_SET_INPUT_CALLBACK;
                // Both callbacks may be set on the global scope; the render callback is also
                // accepted on the input scope.
                if (scope != AU_SCOPE_GLOBAL && !(scope == AU_SCOPE_INPUT && !input))
                    return AU_ERR_INVALID_PROPERTY;
                if (bus != (input ? 1u : 0u)) return AU_ERR_INVALID_PROPERTY;
                if (size != sizeof(au_callback)) return AU_ERR_INVALID_VALUE;
                // Periods read the callbacks without holding the unit's lock, so they may not
                // change while started.
                if (unit->started) return AU_ERR_INITIALIZED;
                std::memcpy(input ? &unit->in_cb : &unit->render_cb, data, sizeof(au_callback));
                return 0;
            }
            case AU_PROP_STREAM_FORMAT: {
                if (size != sizeof(au_stream_format)) return AU_ERR_INVALID_VALUE;
                au_stream_format *to = nullptr;
                if (scope == AU_SCOPE_OUTPUT && bus == 1) to = &unit->fmt_in;
                if (scope == AU_SCOPE_INPUT && bus == 0) to = &unit->fmt_out;
                if (!to) return AU_ERR_INVALID_PROPERTY;
                // Buffer sizes and the processor follow from the formats, so a change needs
                // au_unit_uninitialize first.
                if (unit->initialized) return AU_ERR_INITIALIZED;
                au_stream_format f;
                std::memcpy(&f, data, sizeof f);
                if (!format_ok(f)) return AU_ERR_FORMAT;
                *to = f;
                return 0;
            }
            case AU_PROP_BYPASS_VOICE_PROCESSING:
            case AU_PROP_VOICE_PROCESSING_AGC:
            case AU_PROP_DUCK_NON_VOICE_AUDIO: {
                if (scope != AU_SCOPE_GLOBAL || bus > 1) return AU_ERR_INVALID_PROPERTY;
                uint32_t *to = id == AU_PROP_BYPASS_VOICE_PROCESSING ? unit->bypass
                               : id == AU_PROP_VOICE_PROCESSING_AGC  ? unit->agc
                                                                     : unit->duck;
                // Accepted even while the unit runs, but not applied at once: bypass and gain
                // control are read when the unit starts, ducking when it is initialised.
                return u32(&to[bus]);
            }
            default:
                return AU_ERR_INVALID_PROPERTY;
        }
    }();
    call.result = result;
    std::lock_guard<std::mutex> lk(g_mutex);
    g_props.push_back(call);
    g_ops.emplace_back("set_property");
    return result;
}

au_status au_unit_get_property(au_unit *unit, uint32_t id, uint32_t scope, uint32_t bus, void *data,
                               uint32_t *size) {
    if (!unit || !data || !size) return AU_ERR_PARAM;
    std::lock_guard<std::mutex> lk(unit->m);
    // `*size` goes in as the room available and comes out as the bytes written; with too little
    // room nothing is written.
    auto put = [&](const void *v, uint32_t n) -> au_status {
        if (*size < n) return AU_ERR_INVALID_VALUE;
        std::memcpy(data, v, n);
        *size = n;
        return 0;
    };
    switch (id) {
        case AU_PROP_MAX_FRAMES_PER_SLICE: {
            if (scope != AU_SCOPE_GLOBAL) return AU_ERR_INVALID_PROPERTY;
            std::string backend;
            {
                // The name is copied and g_mutex released before the virtual device's lock is
                // taken, so the two are not held together.
                std::lock_guard<std::mutex> g(g_mutex);
                choose_locked();
                backend = g_backend;
            }
            uint32_t v = kMaxFramesPerSlice;
            if (backend == "virtual") {
                std::lock_guard<std::mutex> g(g_virtual.m);
                v = g_virtual.max_frames;
            }
            return put(&v, sizeof v);
        }
        case AU_PROP_STREAM_FORMAT:
            if (scope == AU_SCOPE_OUTPUT && bus == 1) return put(&unit->fmt_in, sizeof(au_stream_format));
            if (scope == AU_SCOPE_INPUT && bus == 0) return put(&unit->fmt_out, sizeof(au_stream_format));
            return AU_ERR_INVALID_PROPERTY;
        case AU_PROP_ENABLE_IO:
            if (scope == AU_SCOPE_INPUT && bus == 1) return put(&unit->enable_in, sizeof(uint32_t));
            if (scope == AU_SCOPE_OUTPUT && bus == 0) return put(&unit->enable_out, sizeof(uint32_t));
            return AU_ERR_INVALID_PROPERTY;
        case AU_PROP_BYPASS_VOICE_PROCESSING:
        case AU_PROP_VOICE_PROCESSING_AGC:
        case AU_PROP_DUCK_NON_VOICE_AUDIO: {
            if (scope != AU_SCOPE_GLOBAL || bus > 1) return AU_ERR_INVALID_PROPERTY;
            const uint32_t *from = id == AU_PROP_BYPASS_VOICE_PROCESSING ? unit->bypass
                                   : id == AU_PROP_VOICE_PROCESSING_AGC  ? unit->agc
                                                                         : unit->duck;
            return put(&from[bus], sizeof(uint32_t));
        }
        default:
            return AU_ERR_INVALID_PROPERTY;
    }
}

au_status au_unit_initialize(au_unit *unit) {
    record_op("initialize");
    if (const au_status f = take_failure(au_op::initialize, 0)) return f;
    if (!unit) return AU_ERR_PARAM;
    std::lock_guard<std::mutex> lk(unit->m);
    // Initialising twice is a success and does nothing.
    if (unit->initialized) return 0;
    // An unused direction may keep a different rate: a unit that only plays at 8000 Hz passes
    // although its microphone format still says 16000.
    if (unit->enable_in && unit->enable_out && unit->fmt_in.sample_rate != unit->fmt_out.sample_rate)
        return AU_ERR_FORMAT;
    if (unit->duck[0] || unit->duck[1])
        MLOG_T(4,
               "info: au_unit_initialize(unit[%p]) ducking of other audio asked: nothing else plays here. "
               "%s:%d\n",
               static_cast<void *>(unit), MLOG_AT);
    unit->initialized = true;
    return 0;
}

au_status au_output_unit_start(au_unit *unit) {
    record_op("start");
    if (const au_status f = take_failure(au_op::start, 0)) return f;
    if (!unit) return AU_ERR_PARAM;
    std::lock_guard<std::mutex> lk(unit->m);
    if (!unit->initialized) return AU_ERR_UNINITIALIZED;
    // Starting a running unit is a success; its buffers and sample time are left alone.
    if (unit->started) return 0;
    std::string backend, device;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        choose_locked();
        backend = g_backend;
        device = g_device;
    }
    uint32_t max_frames = kMaxFramesPerSlice;
    if (backend == "virtual") {
        std::lock_guard<std::mutex> g(g_virtual.m);
        if (g_virtual.unit) return AU_ERR_FAILED_INITIALIZATION;  // one unit on the virtual device
        max_frames = g_virtual.max_frames;
    }
    {
        // Everything a period touches is built before `running` is set, and `running` is set
        // before a driver or step can call in, as periods are refused until then.
        std::lock_guard<std::mutex> p(unit->period_m);
        unit->max_frames = max_frames;
        unit->stage.assign(size_t(max_frames) * unit->fmt_in.channels, 0);
        unit->silence.assign(size_t(max_frames) * std::max(unit->fmt_in.channels, unit->fmt_out.channels), 0);
        unit->sample_time = 0;
        vp_start(unit);
        unit->running = true;
    }
    unit->backend = backend;
    if (backend == "virtual") {
        std::lock_guard<std::mutex> g(g_virtual.m);
        // From here steps can find the unit. The echo history and device time start again at 0,
        // but samples fed earlier stay queued and are the first the microphone gives.
        g_virtual.unit = unit;
        g_virtual.hist.clear();
        g_virtual.hist_base = g_virtual.now = 0;
        g_virtual.cap_buf.assign(size_t(max_frames) * unit->fmt_in.channels, 0);
        g_virtual.play_max = size_t(max_frames) * unit->fmt_out.channels;
    } else if (backend == "alsa") {
        std::string why;
        unit->drv = start_alsa_driver(unit, device, unit->fmt_in, unit->fmt_out, &why);
        // A device that will not open does not fail the start: the unit carries on with the clock
        // driver, and the caller sees success.
        if (!unit->drv) {
            MLOG_T(2,
                   "warn: au_output_unit_start(unit[%p]) alsa device [%s] failed (%s): the clock runs it. "
                   "%s:%d\n",
                   static_cast<void *>(unit), device.c_str(), why.c_str(), MLOG_AT);
            unit->backend = "null";
        }
    }
    if (unit->backend == "null") unit->drv = start_clock_driver(unit, unit->fmt_in, unit->fmt_out);
    unit->started = true;
    // With output enabled the speaker's rate is reported, otherwise the microphone's.
    g_device_rate.store(unit->enable_out ? unit->fmt_out.sample_rate : unit->fmt_in.sample_rate);
    return 0;
}

namespace {

// Ends the periods of a started unit (unit->m held).
void stop_locked(au_unit *unit) {
    // Lets stop, uninitialize and dispose all call this, in any state of the unit.
    if (!unit->started) return;
    g_device_rate.store(0.0);
    // Cleared first, so that a period not yet begun is refused while the driver is being stopped.
    unit->running = false;
    if (unit->drv) unit->drv->stop();
    unit->drv.reset();
    if (unit->backend == "virtual") {
        std::lock_guard<std::mutex> s(g_virtual.step_m);  // a step in progress ends first
        std::lock_guard<std::mutex> g(g_virtual.m);
        if (g_virtual.unit == unit) g_virtual.unit = nullptr;
    }
    {
        // Waits for a period still in progress, which may be using the processor that is destroyed
        // here.
        std::lock_guard<std::mutex> p(unit->period_m);
        vp_stop(unit);
    }
    unit->started = false;
}

}  // namespace

au_status au_output_unit_stop(au_unit *unit) {
    record_op("stop");
    if (const au_status f = take_failure(au_op::stop, 0)) return f;
    if (!unit) return AU_ERR_PARAM;
    std::lock_guard<std::mutex> lk(unit->m);
    stop_locked(unit);
    return 0;
}

// Hands the staged microphone samples to the input callback. It writes no entry to the record of
// operations and takes no lock unless a failure has been injected.
au_status au_unit_render(au_unit *unit, uint32_t *flags, const au_time_stamp *time_stamp, uint32_t bus,
                         uint32_t frames, au_buffer_list *data) {
    (void)flags;
    (void)time_stamp;
    if (g_fail_any.load(std::memory_order_relaxed))
        if (const au_status f = take_failure(au_op::render, 0)) return f;
    if (!unit || !data || data->count < 1 || !data->buffers[0].data) return AU_ERR_PARAM;
    if (bus != 1) return AU_ERR_INVALID_PROPERTY;
    // Only the input callback's own thread is inside a period here; no lock is needed for the
    // stage, which run_period fills before the callback and keeps until it returns.
    if (!unit->in_input || !unit->enable_in) return AU_ERR_NO_CONNECTION;
    if (frames > unit->stage_frames) return AU_ERR_TOO_MANY_FRAMES;
    // For example 160 mono frames need 320 bytes. A smaller buffer is refused rather than filled
    // in part; a larger one has its `bytes` lowered to 320.
    const uint32_t bytes = frames * unit->fmt_in.bytes_per_frame;
    if (data->buffers[0].bytes < bytes) return AU_ERR_TOO_MANY_FRAMES;
    // Copies from the start of the stage each time, so two calls inside one callback get the same
    // samples, not the next ones.
    std::memcpy(data->buffers[0].data, unit->stage.data(), bytes);
    data->buffers[0].bytes = bytes;
    return 0;
}

au_status au_unit_uninitialize(au_unit *unit) {
    record_op("uninitialize");
    if (const au_status f = take_failure(au_op::uninitialize, 0)) return f;
    if (!unit) return AU_ERR_PARAM;
    std::lock_guard<std::mutex> lk(unit->m);
    // Stops a running unit first, after which formats and directions may be changed again.
    stop_locked(unit);
    unit->initialized = false;
    return 0;
}

au_status au_component_instance_dispose(au_unit *unit) {
    record_op("dispose");
    // An injected failure leaves the unit alive and counted, so it still has to be disposed of.
    if (const au_status f = take_failure(au_op::dispose, 0)) return f;
    if (!unit) return AU_ERR_PARAM;
    {
        std::lock_guard<std::mutex> lk(unit->m);
        // The periods must have ended before the delete, and the lock must be released too,
        // because the mutex is part of the unit.
        stop_locked(unit);
    }
    delete unit;
    std::lock_guard<std::mutex> lk(g_mutex);
    --g_units;
    return 0;
}

double au_device_sample_rate() {
    return g_device_rate.load();
}

const char *au_backend_name() {
    std::lock_guard<std::mutex> lk(g_mutex);
    choose_locked();
    // Points into g_backend, so the pointer should not be kept across a call to au_backend_set.
    return g_backend.c_str();
}

int au_backend_set(const char *name) {
    if (!name) return -1;
    const std::string n = name;
    if (n != "alsa" && n != "null" && n != "virtual") return -1;
    std::lock_guard<std::mutex> lk(g_mutex);
    // A unit may have taken buffers and a driver from the old backend, so the switch waits until
    // all units are gone.
    if (g_units > 0) return -1;
    g_chosen = true;
    g_backend = n;
    // The device is read again on each call, so a caller can set the variable and then choose
    // "alsa", as AlsaFileDevice::activate does. Whether the device works is found out only at the
    // start.
    const char *dev = std::getenv("MLIB_AUDIO_DEVICE");
    g_device = dev && *dev ? dev : "default";
    MLOG_T(4, "info: audio unit backend %s (set by the caller). %s:%d\n", n.c_str(), MLOG_AT);
    return 0;
}

std::vector<au_property_call> au_debug_property_calls() {
    std::lock_guard<std::mutex> lk(g_mutex);
    return g_props;
}

std::vector<std::string> au_debug_ops() {
    std::lock_guard<std::mutex> lk(g_mutex);
    return g_ops;
}

void au_debug_reset() {
    // Clears the records and pending failures only; the backend choice and the living units stay
    // as they are.
    std::lock_guard<std::mutex> lk(g_mutex);
    g_props.clear();
    g_ops.clear();
    g_fail.clear();
    g_fail_any = false;
}

void au_debug_fail(au_op op, uint32_t id, au_status status) {
    std::lock_guard<std::mutex> lk(g_mutex);
    g_fail.push_back({op, id, status});
    g_fail_any = true;
}

int au_debug_units() {
    std::lock_guard<std::mutex> lk(g_mutex);
    return g_units;
}

// ---- the virtual device ----------------------------------------------------------------------

namespace {

// The microphone's samples of the period starting now: what the test fed, plus the echo
// (g_virtual.m held).
void virtual_capture(uint32_t n, double rate) {
    virtual_device &v = g_virtual;
    // Delay in samples, rounded to the nearest: 20 ms at 16000 Hz gives 320. -1 means no echo.
    const int64_t delay = v.echo_delay_ms < 0 ? -1 : int64_t(v.echo_delay_ms * rate / 1000 + 0.5);
    for (uint32_t s = 0; s < n; ++s) {
        int32_t x = 0;
        if (!v.fed.empty()) {
            x = v.fed.front();
            v.fed.pop_front();
        }
        const uint64_t t = v.now + s;
        if (delay >= 0 && t >= uint64_t(delay)) {
            const uint64_t at = t - uint64_t(delay);
            // Only sound already in the history can echo. With a delay of 320, time 480 hears what
            // was played at 160; a delay shorter than the period leaves its later samples without
            // echo, since they would need sound not yet rendered.
            if (at >= v.hist_base && at < v.hist_base + v.hist.size())
                x += int32_t(v.echo_gain * v.hist[at - v.hist_base]);
        }
        // Summed in 32 bits and then limited, so 30000 plus 10000 gives 32767 instead of wrapping
        // to a negative value.
        v.cap_buf[s] = int16_t(std::clamp<int32_t>(x, -32768, 32767));
    }
}

// The end of a period of `n` samples: what the speaker gave (null: nothing) joins the echo
// history and the record of played samples, and the time moves on.
void virtual_period_end(const int16_t *played, uint32_t n) {
    virtual_device &v = g_virtual;
    if (played) {
        v.played.insert(v.played.end(), played, played + n);
        while (v.played.size() > kPlayedKeep) v.played.pop_front();
    }
    if (v.echo_delay_ms >= 0) {
        if (played)
            v.hist.insert(v.hist.end(), played, played + n);
        else
            v.hist.insert(v.hist.end(), n, 0);
        // Keep the echo history one second beyond the delay.
        const size_t keep = size_t(std::max(v.echo_delay_ms, 0.0) * 48) + 48000;
        // Trimmed only at twice the wanted length, so the costly erase at the front is rare. A 100
        // ms delay keeps 52,800 samples and trims once there are more than 105,600.
        if (v.hist.size() > 2 * keep) {
            const size_t drop = v.hist.size() - keep;
            v.hist.erase(v.hist.begin(), v.hist.begin() + int64_t(drop));
            v.hist_base += drop;
        }
    } else {
        // With the echo off, the empty history is kept at the time the next period starts, so
        // switching it on during a run begins with matching times.
        v.hist.clear();
        v.hist_base = v.now + n;
    }
    v.now += n;
}

// One step on the unit the virtual device runs. The device lock is not held while the callbacks
// run (they take their owner's locks, whose holders may start or stop units); the step lock keeps
// the unit from being stopped and freed meanwhile.
int virtual_step(uint32_t frames, uint64_t host_ns, bool input, bool output) {
    virtual_device &v = g_virtual;
    std::lock_guard<std::mutex> step(v.step_m);
    au_unit *u;
    std::vector<int16_t> cap, play;
    {
        std::lock_guard<std::mutex> lk(v.m);
        u = v.unit;
        // Checked before anything is taken, so a refused step uses up no fed samples and does not
        // move the time.
        if (!u || frames == 0 || size_t(frames) * u->fmt_in.channels > v.cap_buf.size() ||
            size_t(frames) * u->fmt_out.channels > v.play_max)
            return -1;
        if (input) {
            const uint32_t nin = frames * u->fmt_in.channels;
            virtual_capture(nin, u->fmt_in.sample_rate);
            // A private copy, because the device lock is released before the period runs.
            cap.assign(v.cap_buf.begin(), v.cap_buf.begin() + nin);
        }
        play.assign(size_t(frames) * u->fmt_out.channels, 0);
    }
    // `play` stays zeroed in an input-only step, and the null passed on below makes the history
    // record silence for it.
    if (!run_period_parts(u, input ? cap.data() : nullptr, play.data(), frames, host_ns, input, output))
        return -1;
    std::lock_guard<std::mutex> lk(v.m);
    virtual_period_end(output ? play.data() : nullptr, uint32_t(play.size()));
    return 0;
}

}  // namespace

int au_virtual_cycle(uint32_t frames, uint64_t host_time_ns) {
    return virtual_step(frames, host_time_ns, true, true);
}
int au_virtual_input(uint32_t frames, uint64_t host_time_ns) {
    return virtual_step(frames, host_time_ns, true, false);
}
int au_virtual_output(uint32_t frames, uint64_t host_time_ns) {
    return virtual_step(frames, host_time_ns, false, true);
}

void au_virtual_feed(const int16_t *samples, size_t count) {
    if (!samples) return;
    std::lock_guard<std::mutex> lk(g_virtual.m);
    g_virtual.fed.insert(g_virtual.fed.end(), samples, samples + count);
}

size_t au_virtual_fed_left() {
    std::lock_guard<std::mutex> lk(g_virtual.m);
    return g_virtual.fed.size();
}

std::vector<int16_t> au_virtual_take_played() {
    std::lock_guard<std::mutex> lk(g_virtual.m);
    // Each played sample is handed out once: the record is emptied under the same lock.
    std::vector<int16_t> out(g_virtual.played.begin(), g_virtual.played.end());
    g_virtual.played.clear();
    return out;
}

void au_virtual_set_echo(double delay_ms, double gain_db) {
    std::lock_guard<std::mutex> lk(g_virtual.m);
    g_virtual.echo_delay_ms = delay_ms;
    // Decibels to an amplitude factor: -20 dB gives 0.1, 0 dB gives 1. A negative delay, not the
    // gain, is what turns the echo off.
    g_virtual.echo_gain = std::pow(10.0, gain_db / 20);
}

void au_virtual_set_max_frames(uint32_t frames) {
    std::lock_guard<std::mutex> lk(g_virtual.m);
    // 0 restores the default. A running unit keeps the limit it started with, though
    // au_unit_get_property reports the new one at once.
    g_virtual.max_frames = frames ? frames : kMaxFramesPerSlice;
}

void au_virtual_reset() {
    // Leaves a started unit attached, with its buffers and its period limit; only the samples, the
    // time and the settings go back.
    std::lock_guard<std::mutex> lk(g_virtual.m);
    g_virtual.fed.clear();
    g_virtual.played.clear();
    g_virtual.hist.clear();
    g_virtual.hist_base = g_virtual.now = 0;
    g_virtual.echo_delay_ms = -1;
    g_virtual.echo_gain = 0;
    g_virtual.max_frames = kMaxFramesPerSlice;
}
