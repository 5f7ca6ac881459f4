// The voice unit stand-in: its component and properties, the virtual device, the clock of the
// null backend, ALSA through the file plugin, and the backend chosen from the environment.
#include "platform/audio/voice_unit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "maud_process/maud_process.h"
#include "mcore/test_support.h"
#include "platform/audio/testing_alsa_file.h"
#include "platform/audio/voice_unit_virtual.h"

namespace {

using test_support::eventually;
using test_support::log_capture;

// Each lookup in these tests starts from this description. ComponentAndPropertyChecks copies it
// and changes only the subtype, which must be enough for the search to find nothing.
const au_component_desc kVoice{au_fourcc("auou"), au_fourcc("vpio"), au_fourcc("appl"), 0, 0};

// The size fields must agree with each other: 1 channel of 16 bits makes 2 bytes per frame, and
// with one frame per packet also 2 bytes per packet. The property test breaks this relation to get
// AU_ERR_FORMAT.
au_stream_format mono16k() {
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

// What the test's callbacks saw and do: the input callback renders bus 1 into `captured`, the
// render callback plays `to_play` (then zeros).
struct Host {
    // Must be set before the unit starts, because the input callback renders through it.
    au_unit *unit = nullptr;
    // Guards the fields the callbacks fill. The null and ALSA backends call back on their own
    // thread, so tests of those lock it to read. Virtual steps run on the test's thread, so those
    // tests read without it.
    std::mutex m;
    std::vector<int16_t> captured;
    std::vector<uint32_t> input_frames;
    std::vector<uint64_t> host_times;
    au_status last_render = 0;
    uint32_t render_bytes_offered = 0;
    std::vector<int16_t> to_play;
    // Runs on across periods and is not rewound, so one `to_play` can be spread over periods of
    // different sizes.
    size_t played_at = 0;
    // Atomic so that a test can poll for progress without taking the lock.
    std::atomic<int> inputs{0}, renders{0};
    // 8192 bytes hold 4096 mono 16-bit frames, the default largest slice. A test shrinks it to
    // make the render fail for lack of room.
    uint32_t buffer_bytes = 8192;  // of the input callback's buffer

    // The unit only announces that frames are ready; the samples have to be pulled with
    // au_unit_render, using the flags, time stamp and bus that came in. The frame count and host
    // time are recorded even when that render fails.
    static au_status on_in(void *ref, uint32_t *flags, const au_time_stamp *ts, uint32_t bus, uint32_t frames,
                           au_buffer_list *) {
        auto *h = static_cast<Host *>(ref);
        std::vector<int16_t> buf(h->buffer_bytes / 2);
        au_buffer_list list{1, {{1, h->buffer_bytes, buf.data()}}};
        const au_status r = au_unit_render(h->unit, flags, ts, bus, frames, &list);
        std::lock_guard<std::mutex> lk(h->m);
        h->last_render = r;
        h->input_frames.push_back(frames);
        h->host_times.push_back(ts->host_time);
        // The length comes from the list after the render, not from the buffer: a period of 160
        // frames adds 160 samples although the buffer has room for 4096.
        if (r == 0)
            h->captured.insert(h->captured.end(), buf.begin(), buf.begin() + list.buffers[0].bytes / 2);
        ++h->inputs;
        // A failed render is not passed on to the unit. Tests read it from `last_render`, and the
        // period itself still counts as done.
        return 0;
    }
    static au_status on_out(void *ref, uint32_t *, const au_time_stamp *, uint32_t, uint32_t frames,
                            au_buffer_list *data) {
        auto *h = static_cast<Host *>(ref);
        std::lock_guard<std::mutex> lk(h->m);
        h->render_bytes_offered = data->buffers[0].bytes;
        auto *out = static_cast<int16_t *>(data->buffers[0].data);
        // The index moves only while samples remain, so a period that straddles the end of
        // `to_play` gets the last samples and then zeros.
        for (uint32_t i = 0; i < frames; ++i)
            out[i] = h->played_at < h->to_play.size() ? h->to_play[h->played_at++] : 0;
        ++h->renders;
        return 0;
    }
};

// A unit configured like the audio device layer does it (both buses, one format, callbacks).
au_unit *make_unit(Host &h, uint32_t bypass = 1, uint32_t agc = 0) {
    au_component *c = au_component_find_next(nullptr, &kVoice);
    EXPECT_NE(c, nullptr);
    au_unit *u = nullptr;
    EXPECT_EQ(au_component_instance_new(c, &u), 0);
    // EXPECT records a failure but does not return, so a missing unit has to leave here. Callers
    // check the result with ASSERT_NE before going on.
    if (!u) return nullptr;
    h.unit = u;
    const uint32_t one = 1;
    const au_stream_format f = mono16k();
    const au_callback in{&Host::on_in, &h}, out{&Host::on_out, &h};
    EXPECT_EQ(au_unit_set_property(u, AU_PROP_ENABLE_IO, AU_SCOPE_INPUT, 1, &one, 4), 0);
    EXPECT_EQ(au_unit_set_property(u, AU_PROP_SET_INPUT_CALLBACK, AU_SCOPE_GLOBAL, 1, &in, sizeof in), 0);
    EXPECT_EQ(au_unit_set_property(u, AU_PROP_SET_RENDER_CALLBACK, AU_SCOPE_GLOBAL, 0, &out, sizeof out), 0);
    // The application's side of each bus carries the format: the output scope of bus 1 for
    // captured samples, and the input scope of bus 0 for samples to play.
    EXPECT_EQ(au_unit_set_property(u, AU_PROP_STREAM_FORMAT, AU_SCOPE_OUTPUT, 1, &f, sizeof f), 0);
    EXPECT_EQ(au_unit_set_property(u, AU_PROP_STREAM_FORMAT, AU_SCOPE_INPUT, 0, &f, sizeof f), 0);
    for (uint32_t bus : {0u, 1u}) {
        EXPECT_EQ(au_unit_set_property(u, AU_PROP_BYPASS_VOICE_PROCESSING, AU_SCOPE_GLOBAL, bus, &bypass, 4),
                  0);
        EXPECT_EQ(au_unit_set_property(u, AU_PROP_VOICE_PROCESSING_AGC, AU_SCOPE_GLOBAL, bus, &agc, 4), 0);
    }
    // Has to come after the properties: once initialized, the unit answers format and enable calls
    // with AU_ERR_INITIALIZED.
    EXPECT_EQ(au_unit_initialize(u), 0);
    return u;
}

// Stopping comes first so that no callback is running while the unit is taken down. The Host lives
// on the test's stack and has to outlast this call.
void drop_unit(au_unit *u) {
    EXPECT_EQ(au_output_unit_stop(u), 0);
    EXPECT_EQ(au_unit_uninitialize(u), 0);
    EXPECT_EQ(au_component_instance_dispose(u), 0);
}

class VoiceUnit : public ::testing::Test {
  protected:
    void SetUp() override {
        // The backend and the queued samples are shared by the whole process, so each test selects
        // and resets them before it creates a unit.
        ASSERT_EQ(au_backend_set("virtual"), 0);
        au_virtual_reset();
        au_debug_reset();
    }
    // Runs after a failed test too, and reports a unit that the test left undisposed.
    void TearDown() override { EXPECT_EQ(au_debug_units(), 0); }
};

// Each refused row departs from an acceptable call in one respect, so the expected status can be
// tied to that one check. The last row is accepted.
TEST_F(VoiceUnit, ComponentAndPropertyChecks) {
    EXPECT_EQ(au_component_find_next(nullptr, &kVoice) != nullptr, true);
    au_component_desc other = kVoice;
    other.subtype = au_fourcc("rioc");
    EXPECT_EQ(au_component_find_next(nullptr, &other), nullptr);
    au_component *c = au_component_find_next(nullptr, &kVoice);
    EXPECT_EQ(au_component_find_next(c, &kVoice), nullptr);  // there is one
    au_unit *u = nullptr;
    ASSERT_EQ(au_component_instance_new(c, &u), 0);
    const uint32_t one = 1, two = 2;
    au_stream_format f = mono16k();
    au_stream_format eight_bits = f;
    eight_bits.bits_per_channel = 8;
    au_stream_format odd_size = f;
    // One 16-bit channel needs 2 bytes per frame, so 4 contradicts the other fields.
    odd_size.bytes_per_frame = 4;
    struct Case {
        const char *what;
        uint32_t id, scope, bus;
        const void *data;
        uint32_t size;
        au_status want;
    } cases[] = {
        {"input on the wrong bus", AU_PROP_ENABLE_IO, AU_SCOPE_INPUT, 0, &one, 4, AU_ERR_INVALID_PROPERTY},
        {"output on the wrong scope", AU_PROP_ENABLE_IO, AU_SCOPE_GLOBAL, 0, &one, 4,
         AU_ERR_INVALID_PROPERTY},
        {"value out of range", AU_PROP_ENABLE_IO, AU_SCOPE_OUTPUT, 0, &two, 4, AU_ERR_INVALID_VALUE},
        {"value of the wrong size", AU_PROP_BYPASS_VOICE_PROCESSING, AU_SCOPE_GLOBAL, 1, &one, 2,
         AU_ERR_INVALID_VALUE},
        {"format on the input side of bus 1", AU_PROP_STREAM_FORMAT, AU_SCOPE_INPUT, 1, &f, sizeof f,
         AU_ERR_INVALID_PROPERTY},
        {"8-bit format", AU_PROP_STREAM_FORMAT, AU_SCOPE_OUTPUT, 1, &eight_bits, sizeof f, AU_ERR_FORMAT},
        {"inconsistent sizes", AU_PROP_STREAM_FORMAT, AU_SCOPE_INPUT, 0, &odd_size, sizeof f, AU_ERR_FORMAT},
        {"unknown property", 9999, AU_SCOPE_GLOBAL, 0, &one, 4, AU_ERR_INVALID_PROPERTY},
        {"no data", AU_PROP_ENABLE_IO, AU_SCOPE_OUTPUT, 0, nullptr, 4, AU_ERR_PARAM},
        {"good format", AU_PROP_STREAM_FORMAT, AU_SCOPE_OUTPUT, 1, &f, sizeof f, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(au_unit_set_property(u, k.id, k.scope, k.bus, k.data, k.size), k.want);
    }
    // Every call is recorded as it came, with its result.
    const auto calls = au_debug_property_calls();
    // The fixture cleared the record and nothing else has set a property yet, so there is exactly
    // one entry per row, refused ones included. Index 2 below is therefore the "value out of
    // range" row.
    ASSERT_EQ(calls.size(), std::size(cases));
    EXPECT_EQ(calls[2].value, 2u);
    EXPECT_EQ(calls[2].result, AU_ERR_INVALID_VALUE);
    EXPECT_EQ(calls.back().format.channels, 1u);

    EXPECT_EQ(au_output_unit_start(u), AU_ERR_UNINITIALIZED);
    // Ducking of other audio is asked for: nothing else plays here, so it is only logged.
    ASSERT_EQ(au_unit_set_property(u, AU_PROP_DUCK_NON_VOICE_AUDIO, AU_SCOPE_GLOBAL, 0, &one, 4), 0);
    // The message is logged at info level, so the level is raised before the initialize that
    // writes it and lowered again afterwards.
    printf_ex_level_set("app.platform.audio", 4);
    log_capture log;
    ASSERT_EQ(au_unit_initialize(u), 0);
    EXPECT_TRUE(log.any_contains("ducking of other audio asked")) << log.all();
    log.stop();
    printf_ex_level_set("app.platform.audio", 2);
    // The same format was accepted in the table above; only the unit's state has changed.
    EXPECT_EQ(au_unit_set_property(u, AU_PROP_STREAM_FORMAT, AU_SCOPE_OUTPUT, 1, &f, sizeof f),
              AU_ERR_INITIALIZED);
    EXPECT_EQ(au_unit_set_property(u, AU_PROP_ENABLE_IO, AU_SCOPE_OUTPUT, 0, &one, 4), AU_ERR_INITIALIZED);
    au_virtual_set_max_frames(1156);
    uint32_t max = 0, size = 4;
    ASSERT_EQ(au_unit_get_property(u, AU_PROP_MAX_FRAMES_PER_SLICE, AU_SCOPE_GLOBAL, 0, &max, &size), 0);
    EXPECT_EQ(max, 1156u);
    au_stream_format got{};
    // The size goes in by pointer and still holds 4 from the previous query, so it is set to the
    // room for a whole format.
    size = sizeof got;
    ASSERT_EQ(au_unit_get_property(u, AU_PROP_STREAM_FORMAT, AU_SCOPE_OUTPUT, 1, &got, &size), 0);
    EXPECT_EQ(std::memcmp(&got, &f, sizeof f), 0);
    // The unit is still initialized here: disposing must succeed without a separate uninitialize.
    EXPECT_EQ(au_component_instance_dispose(u), 0);
}

TEST_F(VoiceUnit, VirtualPeriodsMoveSamplesBothWays) {
    Host h;
    au_unit *u = make_unit(h);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(au_virtual_cycle(256, 1), -1);  // not started
    ASSERT_EQ(au_output_unit_start(u), 0);
    std::vector<int16_t> mic(1000), speaker(1000);
    // The microphone counts 1 to 1000 and the speaker -1 to -1000, so a lost, repeated or
    // misdirected sample shows up in the comparison.
    for (int i = 0; i < 1000; ++i) mic[size_t(i)] = int16_t(i + 1), speaker[size_t(i)] = int16_t(-i - 1);
    au_virtual_feed(mic.data(), mic.size());
    h.to_play = speaker;
    // The sizes add up to the 1000 queued samples and include a single-frame period, so the sample
    // position has to carry over between uneven periods.
    const uint32_t sizes[] = {160, 1, 839};
    uint64_t host = 5000;
    // The time is advanced before each call, so the first period gets 6000, not 5000.
    for (uint32_t n : sizes) ASSERT_EQ(au_virtual_cycle(n, host += 1000), 0);
    EXPECT_EQ(h.captured, mic);
    EXPECT_EQ(au_virtual_take_played(), speaker);
    EXPECT_EQ(h.input_frames, (std::vector<uint32_t>{160, 1, 839}));
    EXPECT_EQ(h.host_times, (std::vector<uint64_t>{6000, 7000, 8000}));
    // The render callback is offered exactly the room of the last period, 839 frames of 2 bytes,
    // not the largest slice.
    EXPECT_EQ(h.render_bytes_offered, 839u * 2);
    // Microphone samples run out: silence.
    ASSERT_EQ(au_virtual_input(4, host += 1000), 0);
    EXPECT_EQ(std::vector<int16_t>(h.captured.end() - 4, h.captured.end()), std::vector<int16_t>(4, 0));
    // More frames than the unit announced: no period.
    au_virtual_set_max_frames(0);
    EXPECT_EQ(au_virtual_cycle(4097, host), -1);
    drop_unit(u);
}

TEST_F(VoiceUnit, RenderOnlyInsideTheInputCallbackAndWithRoom) {
    Host h;
    au_unit *u = make_unit(h);
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(au_output_unit_start(u), 0);
    std::vector<int16_t> buf(64);
    au_buffer_list list{1, {{1, 128, buf.data()}}};
    // The unit is running, but no input callback is in progress, so there are no captured frames
    // to render.
    EXPECT_EQ(au_unit_render(u, nullptr, nullptr, 1, 64, &list), AU_ERR_NO_CONNECTION);
    h.buffer_bytes = 100;  // 50 frames of room for a period of 64
    ASSERT_EQ(au_virtual_input(64, 1), 0);
    EXPECT_EQ(h.last_render, AU_ERR_TOO_MANY_FRAMES);
    h.buffer_bytes = 8192;
    // The injected error hits one render only: period 2 reports it and period 3 succeeds again.
    au_debug_fail(au_op::render, 0, AU_ERR_PARAM);
    ASSERT_EQ(au_virtual_input(64, 2), 0);
    EXPECT_EQ(h.last_render, AU_ERR_PARAM);
    ASSERT_EQ(au_virtual_input(64, 3), 0);
    EXPECT_EQ(h.last_render, 0);
    drop_unit(u);
}

TEST_F(VoiceUnit, EchoPathReturnsTheSpeakerLaterAndWeaker) {
    Host h;
    au_unit *u = make_unit(h);
    ASSERT_NE(u, nullptr);
    au_virtual_set_echo(10, -6.0206);  // 160 samples, half the amplitude
    ASSERT_EQ(au_output_unit_start(u), 0);
    // The period before the speaker plays anything counts as silence on it.
    ASSERT_EQ(au_virtual_input(100, 0), 0);
    h.to_play.assign(400, 0);
    // The ramp runs from 50 to 20000, which fits 16 bits, and its even steps halve to whole
    // numbers.
    for (size_t i = 0; i < 400; ++i) h.to_play[i] = int16_t(50 * (i + 1));
    // A cycle captures before it renders. The echo still has its source ready, because the delay
    // of 160 samples is longer than the 100-frame period. With the input-only period before, 700
    // samples are captured.
    for (int k = 0; k < 6; ++k) ASSERT_EQ(au_virtual_cycle(100, uint64_t(k)), 0);
    ASSERT_EQ(h.captured.size(), 700u);
    for (size_t t = 0; t < 700; ++t) {
        // The speaker's sample i played at time 100 + i comes back at time 260 + i.
        const int64_t i = int64_t(t) - 260;
        // No microphone samples were fed, so outside the echo there is silence. Speaker sample 0
        // (50) returns as 25 at time 260, and sample 399 (20000) as 10000 at time 659. The
        // tolerance of 1 allows for rounding.
        const int16_t want = i >= 0 && i < 400 ? int16_t(25 * (i + 1)) : 0;
        ASSERT_NEAR(h.captured[t], want, 1) << "at " << t;
    }
    drop_unit(u);
}

TEST_F(VoiceUnit, VoiceProcessingMakesItsOwnProcessorWhileRunning) {
    struct Case {
        uint32_t bypass;
        int64_t processors;
    } cases[] = {{0, 1}, {1, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bypass);
        Host h;
        au_unit *u = make_unit(h, c.bypass, 1);
        ASSERT_NE(u, nullptr);
        // Initializing must not create the processor yet; it exists from start to stop, as the
        // counts below check.
        EXPECT_EQ(maud_process__count(), 0);
        ASSERT_EQ(au_output_unit_start(u), 0);
        EXPECT_EQ(maud_process__count(), c.processors);
        // With processing the captured samples come one processing frame (256) later.
        std::vector<int16_t> mic(512, 0);
        // A square wave that flips every 8 samples, so its first 256 samples cannot be mistaken
        // for the silence expected from the processing delay.
        for (size_t i = 0; i < 512; ++i) mic[i] = int16_t(((i / 8) % 2 ? 3000 : -3000));
        au_virtual_feed(mic.data(), mic.size());
        ASSERT_EQ(au_virtual_cycle(256, 1), 0);
        ASSERT_EQ(au_virtual_cycle(256, 2), 0);
        ASSERT_EQ(h.captured.size(), 512u);
        if (c.bypass) {
            EXPECT_EQ(h.captured, mic);
        } else {
            // Only the delay is checked. The second half has been through the processor and need
            // not equal the input.
            EXPECT_EQ(std::vector<int16_t>(h.captured.begin(), h.captured.begin() + 256),
                      std::vector<int16_t>(256, 0));
        }
        EXPECT_EQ(au_output_unit_stop(u), 0);
        EXPECT_EQ(maud_process__count(), 0);
        EXPECT_EQ(au_component_instance_dispose(u), 0);
    }
}

TEST_F(VoiceUnit, NullBackendRunsPeriodsOnAClock) {
    // Replaces the fixture's virtual backend, and has to do so before the unit is created.
    ASSERT_EQ(au_backend_set("null"), 0);
    Host h;
    au_unit *u = make_unit(h);
    ASSERT_NE(u, nullptr);
    uint32_t max = 0, size = 4;
    ASSERT_EQ(au_unit_get_property(u, AU_PROP_MAX_FRAMES_PER_SLICE, AU_SCOPE_GLOBAL, 0, &max, &size), 0);
    EXPECT_EQ(max, 4096u);
    ASSERT_EQ(au_output_unit_start(u), 0);
    // A period of 256 frames lasts 16 ms at 16 kHz, so three take about 48 ms; the 5 seconds are
    // slack for a busy machine.
    ASSERT_TRUE(eventually([&] { return h.inputs.load() >= 3 && h.renders.load() >= 3; }, 5000));
    EXPECT_EQ(au_output_unit_stop(u), 0);
    const int after_stop = h.renders.load();
    {
        std::lock_guard<std::mutex> lk(h.m);
        EXPECT_TRUE(std::all_of(h.captured.begin(), h.captured.end(), [](int16_t s) { return s == 0; }));
        EXPECT_TRUE(
            std::all_of(h.input_frames.begin(), h.input_frames.end(), [](uint32_t n) { return n == 256; }));
        for (size_t i = 1; i < h.host_times.size(); ++i) EXPECT_GT(h.host_times[i], h.host_times[i - 1]);
    }
    // Stopped means no callback after the stop returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The wait covers about three periods of 16 ms, so a thread still running would have moved the
    // count.
    EXPECT_EQ(h.renders.load(), after_stop);
    EXPECT_EQ(au_unit_uninitialize(u), 0);
    EXPECT_EQ(au_component_instance_dispose(u), 0);
}

TEST(VoiceUnitAlsa, FilePluginDeviceFeedsCaptureAndTakesPlayback) {
    std::vector<int16_t> in(4096);
    // The largest value is 4095 * 7 + 1 = 28666, so no sample wraps in 16 bits and all are
    // distinct.
    for (size_t i = 0; i < in.size(); ++i) in[i] = int16_t(i * 7 + 1);
    platform::testing::AlsaFileDevice files(in);
    ASSERT_TRUE(files.activate());
    Host h;
    au_unit *u = make_unit(h);
    ASSERT_NE(u, nullptr);
    h.to_play.assign(4096, 0);
    // Runs from -1 to -4096 and never reaches zero, so it can be told from the zeros played after
    // it.
    for (size_t i = 0; i < 4096; ++i) h.to_play[i] = int16_t(-int(i) - 1);
    ASSERT_EQ(au_output_unit_start(u), 0);
    // Waits for 4608 captured samples, 18 periods of 256. Input runs before render, so at least 17
    // periods, 4352 samples, have been rendered by then, which covers all of `to_play`.
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard<std::mutex> lk(h.m);
            return h.captured.size() >= in.size() + 512;
        },
        5000));
    // The driver thread has to end before the output file is read, or the last period might still
    // be on its way.
    drop_unit(u);
    {
        std::lock_guard<std::mutex> lk(h.m);
        EXPECT_EQ(std::vector<int16_t>(h.captured.begin(), h.captured.begin() + int64_t(in.size())), in);
    }
    // Every period rendered went to the file, in order, whole.
    const std::vector<int16_t> out = files.speaker_output();
    // Fatal on failure, because the comparisons below step 4096 samples into `out`.
    ASSERT_GE(out.size(), h.to_play.size());
    EXPECT_EQ(out.size() % 256, 0u);
    EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 4096), h.to_play);
    EXPECT_TRUE(std::all_of(out.begin() + 4096, out.end(), [](int16_t s) { return s == 0; }));
}

// The backend of a process comes from the environment (one process per case, see CMakeLists).
TEST(EnvCaseBackend, ChosenFromTheEnvironmentAndLogged) {
    const char *c = std::getenv("MLIB_ENV_CASE");
    // Has to stop the test here: building a std::string from a null pointer is undefined.
    ASSERT_NE(c, nullptr);
    const std::string want = c;
    log_capture log;
    // The first call makes the choice and logs it, so the log capture has to be in place already.
    const std::string name = au_backend_name();
    EXPECT_EQ(au_backend_name(), name);  // chosen once
    if (want == "backend_null_asked") {
        EXPECT_EQ(name, "null");
        EXPECT_TRUE(log.any_contains("audio unit backend null (MLIB_AUDIO_BACKEND)")) << log.all();
    } else if (want == "backend_no_device") {
        EXPECT_EQ(name, "null");
        EXPECT_TRUE(log.any_contains("audio unit backend null: alsa device [default] unusable")) << log.all();
    } else if (want == "backend_device") {
        EXPECT_EQ(name, "alsa");
        EXPECT_TRUE(log.any_contains("audio unit backend alsa on device [default]")) << log.all();
    } else if (want == "backend_unknown") {
        // An unknown name does not end the choice: it is reported, and the device is then used as
        // if it had been asked for.
        EXPECT_EQ(name, "alsa");
        EXPECT_TRUE(log.any_contains("audio unit backend [speakers] unknown")) << log.all();
    } else {
        FAIL() << "unknown case " << want;
    }
    // The unknown name adds its own line to the one for the backend chosen; repeated calls add
    // none.
    EXPECT_EQ(log.count("audio unit backend"), want == "backend_unknown" ? 2u : 1u) << log.all();
}

}  // namespace
