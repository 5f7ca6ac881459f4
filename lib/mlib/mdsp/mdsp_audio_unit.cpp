#include "mdsp/mdsp_audio_unit.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "mcore/mevent.h"
#include "mcore/mtime.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("lib.mlib.mdsp.dsp_darwin_audiounit");

namespace {

constexpr char kTag[8] = {'d', 's', 'p', 'd', ' ', ' ', ' ', ' '};
// The acknowledgement of a closing device by the audio thread, and callbacks still using a
// removed device, are waited for at most this long.
constexpr int kAckWaitMs = 500;
// The capture buffer holds at least this much, whatever the backend announces.
constexpr uint64_t kMinCaptureBytes = 2048;

// The one shared unit of the process and the devices on it.
struct mdsp_ctx {
    std::mutex lock;  // create, close, start and stop
    au_component_desc desc{};
    au_component *component = nullptr;
    au_unit *unit = nullptr;
    bool configured = false;
    std::atomic<bool> started{false};
    std::atomic<mdsp_device *> slot[2] = {nullptr, nullptr};  // 0 microphone, 1 speaker
    std::atomic<int> inflight[2] = {0, 0};                    // callbacks using a slot's device
    au_stream_format fmt[2]{};
    unsigned char *capture = nullptr;  // the input callback's buffer
    uint64_t capture_bytes = 0;
};

mdsp_ctx g_ctx;

int slot_of(const mdsp_device *dev) {
    return dev->desc.mod[0] == 'r' ? 0 : 1;
}

const char *name_of(const mdsp_device *dev) {
    return dev->desc.name.data ? dev->desc.name.data : "";
}

#define DEV_FMT "dev[%p{index[%ld], mode[%.4s], name[%s]}]"
#define DEV_ARGS(d) static_cast<const void *>(d), long((d)->desc.dev_id), (d)->desc.mod, name_of(d)

bool tag_ok(const mdsp_device *dev) {
    return dev && std::memcmp(dev->tag, kTag, 8) == 0;
}

// Marks a callback as using the device of `slot` while it lives.
struct inflight_guard {
    int slot;
    explicit inflight_guard(int s) : slot(s) { g_ctx.inflight[slot].fetch_add(1); }
    ~inflight_guard() { g_ctx.inflight[slot].fetch_sub(1); }
};

int64_t now_ms() {
    return int64_t(mtime_tick_ms());
}

// Sizes the capture buffer for the largest period the unit announces (context lock held, unit
// not started, so no callback uses the buffer).
void size_capture_buffer(mdsp_device *dev) {
    uint32_t max_frames = 0, size = sizeof max_frames;
    if (au_unit_get_property(g_ctx.unit, AU_PROP_MAX_FRAMES_PER_SLICE, AU_SCOPE_GLOBAL, 0, &max_frames,
                             &size) != 0)
        max_frames = 0;
    const uint32_t frame_bytes = g_ctx.fmt[0].bytes_per_frame ? g_ctx.fmt[0].bytes_per_frame : 2;
    const uint64_t want = std::max<uint64_t>(kMinCaptureBytes, uint64_t(max_frames) * frame_bytes);
    if (want <= g_ctx.capture_bytes) return;
    auto *buf = static_cast<unsigned char *>(std::realloc(g_ctx.capture, want));
    if (!buf) {
        MLOG_T(1, "err: mdsp__start(" DEV_FMT ") failed when malloc(%ld) capture buffer. %s:%d\n",
               DEV_ARGS(dev), long(want), MLOG_AT);
        return;
    }
    g_ctx.capture = buf;
    g_ctx.capture_bytes = want;
}

}  // namespace

mdsp_device_info *mdsp__info_query(int64_t dev_index) {
    if (dev_index < 0 || dev_index >= 2) {
        MLOG_T(1, "err: mdsp__info_query(dev_index[%ld]) invalid param. %s:%d\n", long(dev_index), MLOG_AT);
        return nullptr;
    }
    auto *info = static_cast<mdsp_device_info *>(std::calloc(1, sizeof(mdsp_device_info)));
    if (!info) {
        MLOG_T(1, "err: mdsp__info_query(dev_index[%ld]) failed when malloc device info. %s:%d\n",
               long(dev_index), MLOG_AT);
        return nullptr;
    }
    std::memcpy(info->name, "dsp0", 5);
    return info;
}

int64_t mdsp__create(mdsp_device *dev) {
    mdsp_au *au = dev->au;
    const int s = slot_of(dev);
    std::lock_guard<std::mutex> ctx(g_ctx.lock);
    if (g_ctx.slot[s].load()) {
        MLOG_T(1, "err: mdsp__create(" DEV_FMT ") device mod[%c] already open. %s:%d\n", DEV_ARGS(dev),
               dev->desc.mod[0], MLOG_AT);
        return -1;
    }
    const int64_t frame_bytes = dev->desc.frame_samples * 2;
    const int64_t ring_bytes = au->frame_counts * frame_bytes;
    au->ring = static_cast<unsigned char *>(std::calloc(size_t(ring_bytes), 1));
    if (!au->ring) {
        MLOG_T(1, "err: mdsp__create(" DEV_FMT ") failed when malloc(%ld) %s. %s:%d\n", DEV_ARGS(dev),
               long(ring_bytes), "buf", MLOG_AT);
        return -1;
    }
    for (int64_t i = 0; i < au->frame_counts; ++i) au->frames[i].data = au->ring + i * frame_bytes;

    if (!g_ctx.unit) {
        g_ctx.desc = {au_fourcc("auou"), au_fourcc("vpio"), au_fourcc("appl"), 0, 0};
        if (!g_ctx.component) {
            g_ctx.component = au_component_find_next(nullptr, &g_ctx.desc);
            if (!g_ctx.component) {
                MLOG_T(1, "err: mdsp__create(" DEV_FMT ") failed when %s() ret[%x]. %s:%d\n", DEV_ARGS(dev),
                       "AudioComponentFindNext", 0u, MLOG_AT);
                return -3;
            }
        }
        const au_status r = au_component_instance_new(g_ctx.component, &g_ctx.unit);
        if (r != 0 || !g_ctx.unit) {
            g_ctx.unit = nullptr;
            MLOG_T(1, "err: mdsp__create(" DEV_FMT ") failed when %s() ret[%x]. %s:%d\n", DEV_ARGS(dev),
                   "AudioComponentInstanceNew", unsigned(r), MLOG_AT);
            return -3;
        }
    }

    au_stream_format &f = au->fmt;
    f = {};
    f.sample_rate = double(dev->desc.sample_rate);
    f.format_id = AU_FORMAT_LPCM;
    f.format_flags = AU_FORMAT_FLAG_SIGNED_INTEGER | AU_FORMAT_FLAG_PACKED;
    f.bytes_per_frame = uint32_t(dev->desc.channels * dev->desc.sample_bits / 8);
    f.bytes_per_packet = f.bytes_per_frame;
    f.frames_per_packet = 1;
    f.channels = uint32_t(dev->desc.channels);
    f.bits_per_channel = uint32_t(dev->desc.sample_bits);
    g_ctx.fmt[s] = f;

    if (!g_ctx.configured) {
        au_unit *u = g_ctx.unit;
        const bool voice = dev->desc.name.len > 0;
        const uint32_t bypass = voice && (dev->desc.flags & MDSP_VOICE_PROCESSING) ? 0 : 1;
        const uint32_t agc = voice && (dev->desc.flags & MDSP_VOICE_AGC) ? 1 : 0;
        const uint32_t duck = voice && (dev->desc.flags & MDSP_VOICE_DUCK) ? 1 : 0;
        const uint32_t one = 1;
        const au_callback in_cb{mdsp__on_in, &g_ctx};
        const au_callback out_cb{mdsp__on_out, &g_ctx};
        const bool vpio = g_ctx.desc.subtype == au_fourcc("vpio");
        au_status r_bypass = 0, r_agc = 0, r_duck = 0;
        auto voice_props = [&](uint32_t bus) {
            if (!vpio) return;
            r_bypass = au_unit_set_property(u, AU_PROP_BYPASS_VOICE_PROCESSING, AU_SCOPE_GLOBAL, bus, &bypass,
                                            sizeof bypass);
            r_agc =
                au_unit_set_property(u, AU_PROP_VOICE_PROCESSING_AGC, AU_SCOPE_GLOBAL, bus, &agc, sizeof agc);
            r_duck = au_unit_set_property(u, AU_PROP_DUCK_NON_VOICE_AUDIO, AU_SCOPE_GLOBAL, bus, &duck,
                                          sizeof duck);
        };
        au_unit_set_property(u, AU_PROP_ENABLE_IO, AU_SCOPE_INPUT, 1, &one, sizeof one);
        const au_status r_enio =
            au_unit_set_property(u, AU_PROP_ENABLE_IO, AU_SCOPE_OUTPUT, 0, &one, sizeof one);
        au_unit_set_property(u, AU_PROP_SET_INPUT_CALLBACK, AU_SCOPE_GLOBAL, 1, &in_cb, sizeof in_cb);
        const au_status r_cb =
            au_unit_set_property(u, AU_PROP_SET_RENDER_CALLBACK, AU_SCOPE_GLOBAL, 0, &out_cb, sizeof out_cb);
        au_status r_fmt = au_unit_set_property(u, AU_PROP_STREAM_FORMAT, AU_SCOPE_OUTPUT, 1, &f, sizeof f);
        voice_props(1);
        r_fmt = au_unit_set_property(u, AU_PROP_STREAM_FORMAT, AU_SCOPE_INPUT, 0, &f, sizeof f);
        voice_props(0);
        if (r_enio || r_cb || r_fmt || r_bypass || r_agc || r_duck) {
            MLOG_T(1,
                   "err: mdsp__create(" DEV_FMT
                   ") failed when AudioUnitSetProperty() with "
                   "by_pass[%d],agc[%d],duck_non_voice[%d],enio[%d],fmt[%d],"
                   "callback[%d],buf_alloc[%d]. %s:%d\n",
                   DEV_ARGS(dev), int(r_bypass), int(r_agc), int(r_duck), int(r_enio), int(r_fmt), int(r_cb),
                   0, MLOG_AT);
            return -4;
        }
        const au_status r = au_unit_initialize(u);
        if (r != 0) {
            char cc[4];
            const uint32_t v = uint32_t(r);
            for (int i = 0; i < 4; ++i) {
                const char c = char(v >> (24 - 8 * i));
                cc[i] = c >= 32 && c < 127 ? c : '.';
            }
            MLOG_T(1,
                   "err: mdsp__create(" DEV_FMT ") failed when AudioUnitInitialize() ret[%x%4.4s]. %s:%d\n",
                   DEV_ARGS(dev), unsigned(r), cc, MLOG_AT);
            return -5;
        }
        g_ctx.configured = true;
    }
    g_ctx.slot[s].store(dev);
    return 0;
}

int64_t mdsp__start(mdsp_device *dev, std::unique_lock<std::mutex> &lk) {
    mdsp_au *au = dev->au;
    // A microphone runs before the unit starts, so that it keeps what the unit's first renders
    // capture: marked only after the start, it would drop a render that came first, and with it
    // the first period of sound. It captured nothing while it was only open: its whole ring is
    // free, also when it joins a unit the speaker started. (A free count of 0 here would hand the
    // reader the ring's empty frames as captured sound and leave capture no room, so that a reader
    // late by one period loses sound.)
    const bool mic = dev->desc.mod[0] == 'r';
    const int64_t before = au->state.load();
    if (mic && before != MDSP_STATE_CLOSING) {
        au->counter = au->frame_counts;
        au->start_tick = now_ms();
        au->state = MDSP_STATE_RUNNING;
    }
    // Back to where it was when the unit could not start (unless it is closing meanwhile).
    auto failed = [&] {
        lk.lock();
        if (mic && au->state.load() != MDSP_STATE_CLOSING) au->state = before;
        return -1;
    };
    // The unit starts with the context lock held and the device lock let go: the audio thread
    // may already be inside a callback that waits for this device's lock.
    lk.unlock();
    std::lock_guard<std::mutex> ctx(g_ctx.lock);
    const int64_t state = au->state.load();
    if (state == MDSP_STATE_CLOSING || !g_ctx.unit) return failed();
    if (state == MDSP_STATE_RUNNING && !mic) {  // another caller started it meanwhile
        lk.lock();
        return 0;
    }
    if (!g_ctx.started.load()) {
        size_capture_buffer(dev);
        const au_status r = au_output_unit_start(g_ctx.unit);
        if (r != 0) {
            MLOG_T(1, "err: mdsp__start(" DEV_FMT ") faield when AudioOutputUnitStart() ret[%ld] %s:%d\n",
                   DEV_ARGS(dev), long(r), MLOG_AT);
            return failed();
        }
        g_ctx.started = true;
    }
    lk.lock();
    if (au->state.load() == MDSP_STATE_CLOSING) return -1;  // its close stops the unit again
    if (!mic) {
        au->start_tick = now_ms();
        au->state = MDSP_STATE_RUNNING;
    }
    return 0;
}

namespace {

// Stops the unit unless a device other than `dev` runs (context lock held).
int64_t stop_unit_locked(mdsp_device *dev) {
    if (!g_ctx.started.load() || !g_ctx.unit) return 0;
    for (auto &slot : g_ctx.slot) {
        const mdsp_device *other = slot.load();
        if (other && other != dev && other->au->state.load() == MDSP_STATE_RUNNING) return 0;
    }
    const au_status r = au_output_unit_stop(g_ctx.unit);
    if (r != 0) {
        MLOG_T(1, "err: mdsp__stop(" DEV_FMT ") failed when stop with err[%ld]. %s:%d\n", DEV_ARGS(dev),
               long(r), MLOG_AT);
        return r;
    }
    g_ctx.started = false;
    return 0;
}

}  // namespace

int64_t mdsp__stop(mdsp_device *dev, std::unique_lock<std::mutex> &lk) {
    mdsp_au *au = dev->au;
    // The audio thread clears the counter once it sees the device closing; a backend that no
    // longer calls back is given up on after kAckWaitMs.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAckWaitMs);
    while (g_ctx.started.load() && au->counter != 0) {
        if (std::chrono::steady_clock::now() >= until) {
            au->counter = 0;
            break;
        }
        lk.unlock();
        mevent_set(au->event);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lk.lock();
    }
    lk.unlock();
    int64_t r;
    {
        std::lock_guard<std::mutex> ctx(g_ctx.lock);
        r = stop_unit_locked(dev);
    }
    lk.lock();
    return r;
}

void mdsp__close(mdsp_device *dev) {
    const int s = slot_of(dev);
    std::lock_guard<std::mutex> ctx(g_ctx.lock);
    if (g_ctx.slot[s].load() == dev) {
        g_ctx.slot[s].store(nullptr);
        // A callback that took the device before it left the slot finishes with it first.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAckWaitMs);
        while (g_ctx.inflight[s].load() > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    stop_unit_locked(dev);
    if (!g_ctx.slot[0].load() && !g_ctx.slot[1].load() && g_ctx.unit) {
        if (g_ctx.started.load()) {
            au_output_unit_stop(g_ctx.unit);
            g_ctx.started = false;
        }
        if (g_ctx.configured) au_unit_uninitialize(g_ctx.unit);
        g_ctx.configured = false;
        au_component_instance_dispose(g_ctx.unit);
        g_ctx.unit = nullptr;
    }
}

au_status mdsp__on_in(void *ref, uint32_t *flags, const au_time_stamp *time_stamp, uint32_t bus,
                      uint32_t frames, au_buffer_list *data) {
    auto *ctx = static_cast<mdsp_ctx *>(ref);
    inflight_guard guard(0);
    mdsp_device *dev = ctx->slot[0].load();
    if (!tag_ok(dev)) return 0;
    mdsp_au *au = dev->au;
    if (au->state.load() == MDSP_STATE_CLOSING) {
        std::lock_guard<std::mutex> lk(au->lock);
        au->counter = 0;
        return 0;
    }
    au_buffer_list list{1, {{uint32_t(dev->desc.channels), uint32_t(ctx->capture_bytes), ctx->capture}}};
    const au_status r = au_unit_render(ctx->unit, flags, time_stamp, 1, frames, &list);
    if (r != 0) {
        // Nothing was captured: the stale buffer is not queued.
        MLOG_T(1,
               "err: mdsp__on_in(mod[%p{" DEV_FMT
               "}], ioActionFlags[%p], inTimeStamp[%p], inBusNumber[%d], inNumberFrames[%d], ioData[%p]) "
               "failed when "
               "AudioUnitRender() ret[%ld]. %s:%d\n",
               ref, DEV_ARGS(dev), static_cast<void *>(flags), static_cast<const void *>(time_stamp),
               int(bus), int(frames), static_cast<void *>(data), long(r), MLOG_AT);
        return 0;
    }
    std::lock_guard<std::mutex> lk(au->lock);
    if (const int64_t state = au->state.load(); state != MDSP_STATE_RUNNING) {
        // Only a closing microphone is acknowledged (mdsp__stop waits for it); one that is open
        // but not yet running captures nothing and keeps its ring as its start leaves it.
        if (state == MDSP_STATE_CLOSING) au->counter = 0;
        return 0;
    }
    const unsigned char *src = ctx->capture;
    const int64_t bytes = list.buffers[0].bytes;
    const int64_t host = int64_t(time_stamp ? time_stamp->host_time : 0);
    const int64_t rate = dev->desc.sample_rate;
    int64_t b = 0;
    while (b < bytes) {
        mdsp_frame &f = au->frames[au->write_idx];
        const int64_t take = std::min(f.capacity - f.filled, bytes - b);
        if (f.filled == 0 && take > 0) {
            const int64_t sum = host + b * 1000000 / rate;
            if (!au->have_h0) {
                au->h0 = sum;
                au->have_h0 = true;
            }
            f.time_stamp = au->start_tick + (sum - au->h0) / 1000000;
        }
        std::memcpy(f.data + f.filled, src + b, size_t(take));
        f.filled += take;
        b += take;
        if (f.filled < f.capacity) break;  // the render is used up
        if (au->counter == 0) {
            if (b < bytes)
                MLOG_T(2,
                       "warn: mdsp__on_in(mod[%p{" DEV_FMT
                       "}], ioActionFlags[%p], inTimeStamp[%p], inBusNumber[%d], inNumberFrames[%d], "
                       "ioData[%p]) "
                       "enqueue full. %s:%d\n",
                       ref, DEV_ARGS(dev), static_cast<void *>(flags), static_cast<const void *>(time_stamp),
                       int(bus), int(frames), static_cast<void *>(data), MLOG_AT);
            break;
        }
        --au->counter;
        ++au->completed;
        au->write_idx = (au->write_idx + 1) % au->frame_counts;
        mevent_set(au->event);
    }
    return 0;
}

au_status mdsp__on_out(void *ref, uint32_t *flags, const au_time_stamp *time_stamp, uint32_t bus,
                       uint32_t frames, au_buffer_list *data) {
    auto *ctx = static_cast<mdsp_ctx *>(ref);
    if (!data) return 0;
    inflight_guard guard(1);
    mdsp_device *dev = ctx->slot[1].load();
    if (!tag_ok(dev)) {
        for (uint32_t i = 0; i < data->count; ++i) data->buffers[i].bytes = 0;
        return 0;
    }
    mdsp_au *au = dev->au;
    std::lock_guard<std::mutex> lk(au->lock);
    if (const int64_t state = au->state.load(); state != MDSP_STATE_RUNNING) {
        // A closing speaker is acknowledged (mdsp__stop waits for it). One that is open but not
        // yet running plays silence and keeps what is queued: its start (by the write that
        // queued the start frames, which lets the device lock go while it takes the context
        // lock) plays it from the first frame.
        if (state == MDSP_STATE_CLOSING) au->counter = 0;
        au->starved = false;  // started again, a first dry render is told again
        for (uint32_t i = 0; i < data->count; ++i)
            if (data->buffers[i].data) std::memset(data->buffers[i].data, 0, data->buffers[i].bytes);
        return 0;
    }
    auto *out = static_cast<unsigned char *>(data->buffers[0].data);
    const int64_t want = out ? data->buffers[0].bytes : 0;
    int64_t pos = 0;
    while (pos < want) {
        mdsp_frame &f = au->frames[au->read_idx];
        const int64_t take = std::min(f.filled - f.offset, want - pos);
        if (take > 0) {
            if (f.offset == 0) f.tick = now_ms();
            std::memcpy(out + pos, f.data + f.offset, size_t(take));
            f.offset += take;
            pos += take;
        }
        if (f.offset < f.capacity || au->counter == 0) break;
        f.offset = f.filled = 0;
        --au->counter;
        ++au->completed;
        au->read_idx = (au->read_idx + 1) % au->frame_counts;
        mevent_set(au->event);
    }
    const bool was_starved = au->starved;
    au->starved = pos < want;
    if (pos < want) {
        std::memset(out + pos, 0, size_t(want - pos));
        if (!was_starved)
            MLOG_T(2,
                   "warn: mdsp__on_out(mod[%p{" DEV_FMT
                   "]}], ioActionFlags[%p], inTimeStamp[%p], inBusNumber[%d], inNumberFrames[%d], "
                   "ioData[%p]) fill "
                   "zero[%ld]. %s:%d\n",
                   ref, DEV_ARGS(dev), static_cast<void *>(flags), static_cast<const void *>(time_stamp),
                   int(bus), int(frames), static_cast<void *>(data), long(want - pos), MLOG_AT);
    }
    for (uint32_t i = 1; i < data->count; ++i)
        if (data->buffers[i].data) std::memset(data->buffers[i].data, 0, data->buffers[i].bytes);
    return 0;
}

mdsp__context_view mdsp__context() {
    std::lock_guard<std::mutex> ctx(g_ctx.lock);
    return {g_ctx.unit != nullptr, g_ctx.configured,     g_ctx.started.load(),
            g_ctx.slot[0].load(),  g_ctx.slot[1].load(), g_ctx.capture_bytes};
}
