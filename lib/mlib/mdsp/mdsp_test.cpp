// The audio devices on the virtual backend of the voice unit (the test steps the audio thread's
// callbacks), and on real ALSA through the file plugin.
#include "mdsp/mdsp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "maud_process/maud_process.h"
#include "mcore/test_support.h"
#include "mdsp/mdsp_audio_unit.h"
#include "platform/audio/testing_alsa_file.h"
#include "platform/audio/voice_unit.h"
#include "platform/audio/voice_unit_virtual.h"

namespace {

using test_support::eventually;
using test_support::log_capture;

constexpr uint64_t kH0 = 1000000000;  // host time (ns) of the first captured period

mdsp_desc make_desc(char mode, int64_t frame_samples = 256, int64_t frames = 31, const char *name = nullptr,
                    uint64_t flags = 0) {
    mdsp_desc d{};
    d.mod[0] = mode;
    d.channels = 1;
    d.sample_rate = 16000;
    d.sample_bits = 16;
    d.frame_samples = frame_samples;
    d.frame_counts = frames;
    d.flags = flags;
    if (name) d.name = len_str_of(name);
    return d;
}

std::vector<int16_t> ramp(int64_t from, size_t n) {
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = int16_t(from + int64_t(i));
    return v;
}

int64_t counter_of(mdsp_device *dev) {
    std::lock_guard<std::mutex> lk(dev->au->lock);
    return dev->au->counter;
}

// Starts a microphone the way its owner does, by a first read, which the test completes with one
// period of silence at host time kH0; afterwards the ring is empty and capture lines up with reads.
void start_mic(mdsp_device *mic) {
    std::atomic<int64_t> r{99};
    std::vector<char> buf(size_t(mic->desc.frame_samples) * 2);
    std::thread t([&] { r = mdsp_read(mic, int64_t(buf.size()), buf.data(), nullptr); });
    const bool started = eventually([] { return mdsp__context().started; }, 5000);
    if (started) au_virtual_input(uint32_t(mic->desc.frame_samples), kH0);
    t.join();
    ASSERT_TRUE(started);
    ASSERT_EQ(r.load(), 0);
    ASSERT_EQ(counter_of(mic), mic->desc.frame_counts);
}

// Steps whole periods from a thread of its own, like the platform's audio thread, until stopped
// (a period about every `gap_us`: many times faster than real time).
class Pump {
  public:
    explicit Pump(uint32_t frames = 256, int gap_us = 100) : frames_(frames) {
        t_ = std::thread([this, gap_us] {
            uint64_t host = kH0;
            while (!stop_.load()) {
                if (au_virtual_cycle(frames_, host) == 0) host += 16000000;
                std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
            }
        });
    }
    ~Pump() { stop(); }
    void stop() {
        stop_ = true;
        if (t_.joinable()) t_.join();
    }

  private:
    uint32_t frames_;
    std::atomic<bool> stop_{false};
    std::thread t_;
};

class Mdsp : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(au_backend_set("virtual"), 0);
        au_virtual_reset();
        au_debug_reset();
    }
    void TearDown() override {
        EXPECT_EQ(au_debug_units(), 0);
        const mdsp__context_view c = mdsp__context();
        EXPECT_FALSE(c.unit);
        EXPECT_EQ(c.mic, nullptr);
        EXPECT_EQ(c.spk, nullptr);
    }
    // A speaker and a microphone of the default description, made in that order.
    static void make_both(mdsp_device **spk, mdsp_device **mic) {
        mdsp_desc ds = make_desc('w');
        mdsp_desc dm = make_desc('r');
        *spk = mdsp_create(&ds);
        *mic = mdsp_create(&dm);
        ASSERT_NE(*spk, nullptr);
        ASSERT_NE(*mic, nullptr);
    }
};

TEST_F(Mdsp, DescriptionDefaultsAndLimits) {
    struct Case {
        const char *what;
        int64_t frame_samples, frame_counts, start_frames;
        int64_t want_samples, want_frames, want_start;
    } cases[] = {
        {"all defaults", 0, 0, 0, 320, 3, 0},
        {"one frame becomes two", 0, 1, 0, 320, 2, 0},
        {"negative frame count becomes two", 0, -5, 0, 320, 2, 0},
        {"start frames cut to the ring", 0, 3, 10, 320, 3, 3},
        {"given values stay", 256, 31, 4, 256, 31, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mdsp_desc d{};
        d.mod[0] = 'w';
        d.frame_samples = c.frame_samples;
        d.frame_counts = c.frame_counts;
        d.start_frames = c.start_frames;
        mdsp_device *dev = mdsp_create(&d);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(std::memcmp(dev->tag, "dspd    ", 8), 0);
        EXPECT_EQ(dev->desc.channels, 1);
        EXPECT_EQ(dev->desc.sample_rate, 16000);
        EXPECT_EQ(dev->desc.sample_bits, 16);
        EXPECT_EQ(dev->desc.frame_samples, c.want_samples);
        EXPECT_EQ(dev->au->frames[0].capacity, c.want_samples * 2);
        EXPECT_EQ(dev->desc.frame_counts, c.want_frames);
        EXPECT_EQ(dev->desc.start_frames, c.want_start);
        EXPECT_STREQ(dev->info->name, "dsp0");
        EXPECT_EQ(dev->au->state.load(), MDSP_STATE_OPENED);
        EXPECT_EQ(mdsp_destroy(dev), 0);
    }
}

TEST_F(Mdsp, BadDescriptionsAndSecondMicrophone) {
    log_capture log;
    mdsp_desc two = make_desc('r');
    two.channels = 2;
    mdsp_desc bits = make_desc('w');
    bits.sample_bits = 8;
    mdsp_desc index = make_desc('r');
    index.dev_id = 1;
    mdsp_desc mode = make_desc('x');
    EXPECT_EQ(mdsp_create(nullptr), nullptr);
    EXPECT_EQ(mdsp_create(&index), nullptr);
    EXPECT_EQ(mdsp_create(&mode), nullptr);
    EXPECT_EQ(log.count("failed with invalid param."), 3u);
    EXPECT_EQ(mdsp_create(&two), nullptr);
    EXPECT_EQ(mdsp_create(&bits), nullptr);
    EXPECT_EQ(log.count("failed with invalid desc setting."), 2u);
    EXPECT_TRUE(log.any_contains("mdsp_create(desc[")) << log.all();

    mdsp_desc mic = make_desc('r', 256, 31, "first");
    mdsp_device *first = mdsp_create(&mic);
    ASSERT_NE(first, nullptr);
    log.clear();
    mdsp_desc again = make_desc('r', 256, 31, "second");
    EXPECT_EQ(mdsp_create(&again), nullptr);
    const std::string all = log.all();
    const size_t open_line = all.find("mdsp__create(dev[");
    const size_t create_line = all.find("failed when mdsp__create()");
    ASSERT_NE(open_line, std::string::npos) << all;
    EXPECT_NE(all.find("mode[r], name[second]}]) device mod[r] already open."), std::string::npos) << all;
    ASSERT_NE(create_line, std::string::npos) << all;
    EXPECT_LT(open_line, create_line);
    // The failed second one leaves the first registered.
    EXPECT_EQ(mdsp__context().mic, first);
    EXPECT_EQ(mdsp_destroy(first), 0);
    EXPECT_EQ(mdsp_destroy(nullptr), -1);
    log.clear();
    EXPECT_EQ(mdsp__info_query(2), nullptr);
    EXPECT_TRUE(log.any_contains("mdsp__info_query(dev_index[2]) invalid param.")) << log.all();
}

TEST_F(Mdsp, FirstDeviceConfiguresTheUnitInOrder) {
    struct Case {
        const char *what;
        const char *name;
        uint64_t flags;
        uint32_t bypass, agc, duck;
    } cases[] = {
        {"voice processing with gain control", "mme.ios.0x1", MDSP_VOICE_PROCESSING | MDSP_VOICE_AGC, 0, 1,
         0},
        {"ducking only", "mme.ios.0x2", MDSP_VOICE_DUCK, 1, 0, 1},
        {"no name: flags not in force", nullptr, MDSP_VOICE_PROCESSING | MDSP_VOICE_AGC | MDSP_VOICE_DUCK, 1,
         0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        au_debug_reset();
        mdsp_desc d = make_desc('w', 256, 31, c.name, c.flags);
        mdsp_device *spk = mdsp_create(&d);
        ASSERT_NE(spk, nullptr);
        const auto calls = au_debug_property_calls();
        struct Want {
            uint32_t id, scope, bus, value;
        } want[] = {
            {AU_PROP_ENABLE_IO, AU_SCOPE_INPUT, 1, 1},
            {AU_PROP_ENABLE_IO, AU_SCOPE_OUTPUT, 0, 1},
            {AU_PROP_SET_INPUT_CALLBACK, AU_SCOPE_GLOBAL, 1, 0},
            {AU_PROP_SET_RENDER_CALLBACK, AU_SCOPE_GLOBAL, 0, 0},
            {AU_PROP_STREAM_FORMAT, AU_SCOPE_OUTPUT, 1, 0},
            {AU_PROP_BYPASS_VOICE_PROCESSING, AU_SCOPE_GLOBAL, 1, c.bypass},
            {AU_PROP_VOICE_PROCESSING_AGC, AU_SCOPE_GLOBAL, 1, c.agc},
            {AU_PROP_DUCK_NON_VOICE_AUDIO, AU_SCOPE_GLOBAL, 1, c.duck},
            {AU_PROP_STREAM_FORMAT, AU_SCOPE_INPUT, 0, 0},
            {AU_PROP_BYPASS_VOICE_PROCESSING, AU_SCOPE_GLOBAL, 0, c.bypass},
            {AU_PROP_VOICE_PROCESSING_AGC, AU_SCOPE_GLOBAL, 0, c.agc},
            {AU_PROP_DUCK_NON_VOICE_AUDIO, AU_SCOPE_GLOBAL, 0, c.duck},
        };
        ASSERT_EQ(calls.size(), std::size(want));
        for (size_t i = 0; i < calls.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(calls[i].id, want[i].id);
            EXPECT_EQ(calls[i].scope, want[i].scope);
            EXPECT_EQ(calls[i].bus, want[i].bus);
            EXPECT_EQ(calls[i].result, 0);
            if (want[i].id == AU_PROP_STREAM_FORMAT) {
                const au_stream_format &f = calls[i].format;
                EXPECT_EQ(f.sample_rate, 16000.0);
                EXPECT_EQ(f.format_id, AU_FORMAT_LPCM);
                EXPECT_EQ(f.format_flags, AU_FORMAT_FLAG_SIGNED_INTEGER | AU_FORMAT_FLAG_PACKED);
                EXPECT_EQ(f.bytes_per_packet, 2u);
                EXPECT_EQ(f.bytes_per_frame, 2u);
                EXPECT_EQ(f.frames_per_packet, 1u);
                EXPECT_EQ(f.channels, 1u);
                EXPECT_EQ(f.bits_per_channel, 16u);
            } else if (want[i].id == AU_PROP_SET_INPUT_CALLBACK ||
                       want[i].id == AU_PROP_SET_RENDER_CALLBACK) {
                EXPECT_EQ(calls[i].callback.proc,
                          want[i].id == AU_PROP_SET_INPUT_CALLBACK ? &mdsp__on_in : &mdsp__on_out);
                EXPECT_NE(calls[i].callback.ref, nullptr);
            } else {
                EXPECT_EQ(calls[i].value, want[i].value);
            }
        }
        // The component is found once per process; then one instance, the properties, initialise.
        std::vector<std::string> ops = au_debug_ops();
        ops.erase(std::remove(ops.begin(), ops.end(), "find"), ops.end());
        std::vector<std::string> want_ops{"new"};
        want_ops.insert(want_ops.end(), std::size(want), "set_property");
        want_ops.push_back("initialize");
        EXPECT_EQ(ops, want_ops);
        // A second device changes nothing of the configured unit.
        mdsp_desc m = make_desc('r', 160, 8, "other", 0);
        mdsp_device *mic = mdsp_create(&m);
        ASSERT_NE(mic, nullptr);
        EXPECT_EQ(au_debug_property_calls().size(), std::size(want));
        EXPECT_EQ(mdsp_destroy(mic), 0);
        EXPECT_EQ(mdsp_destroy(spk), 0);
    }
}

TEST_F(Mdsp, UnitFailuresAreReportedAndUndone) {
    struct Case {
        const char *what;
        au_op op;
        uint32_t id;
        const char *line;
    } cases[] = {
        {"no instance", au_op::instance_new, 0, "failed when AudioComponentInstanceNew() ret[ffffffce]"},
        {"render callback refused", au_op::set_property, AU_PROP_SET_RENDER_CALLBACK,
         "failed when AudioUnitSetProperty() with "
         "by_pass[0],agc[0],duck_non_voice[0],enio[0],fmt[0],callback[-50],"
         "buf_alloc[0]."},
        {"format refused", au_op::set_property, AU_PROP_STREAM_FORMAT,
         "with by_pass[0],agc[0],duck_non_voice[0],enio[0],fmt[0],callback[0]"},  // bus 1 only: bus 0 counts
        {"initialise refused", au_op::initialize, 0, "failed when AudioUnitInitialize() ret[ffffffce...."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log_capture log;
        au_debug_reset();
        au_debug_fail(c.op, c.id, AU_ERR_PARAM);
        mdsp_desc d = make_desc('w');
        mdsp_device *dev = mdsp_create(&d);
        const bool format_on_bus1 = c.op == au_op::set_property && c.id == AU_PROP_STREAM_FORMAT;
        if (format_on_bus1) {
            // Only the bus-0 result of the format counts, and the unit keeps its default format.
            ASSERT_NE(dev, nullptr) << log.all();
            EXPECT_EQ(mdsp_destroy(dev), 0);
        } else {
            EXPECT_EQ(dev, nullptr);
            EXPECT_TRUE(log.any_contains(c.line)) << log.all();
            EXPECT_TRUE(log.any_contains("failed when mdsp__create()")) << log.all();
        }
        // Whatever was made is gone again.
        EXPECT_EQ(au_debug_units(), 0);
        EXPECT_FALSE(mdsp__context().unit);
    }
}

TEST_F(Mdsp, StartFailureIsReported) {
    log_capture log;
    mdsp_desc d = make_desc('w', 256, 31, nullptr, 0);
    mdsp_device *spk = mdsp_create(&d);
    ASSERT_NE(spk, nullptr);
    au_debug_fail(au_op::start, 0, AU_ERR_PARAM);
    std::vector<char> data(512, 1);
    EXPECT_EQ(mdsp_write(spk, 512, data.data(), 0), -1);
    EXPECT_TRUE(log.any_contains("faield when AudioOutputUnitStart() ret[-50]")) << log.all();
    EXPECT_TRUE(log.any_contains("start deivce failed.")) << log.all();
    EXPECT_EQ(spk->au->state.load(), MDSP_STATE_OPENED);
    // The next write starts it.
    EXPECT_EQ(mdsp_write(spk, 512, data.data(), 0), 0);
    EXPECT_EQ(spk->au->state.load(), MDSP_STATE_RUNNING);
    Pump pump;
    EXPECT_EQ(mdsp_destroy(spk), 0);
}

TEST_F(Mdsp, ReadTakesWholeFramesAndTheLastTimeStamp) {
    mdsp_desc d = make_desc('r');
    mdsp_device *mic = mdsp_create(&d);
    ASSERT_NE(mic, nullptr);
    start_mic(mic);
    // Four periods of 256 frames, 16 ms apart.
    const std::vector<int16_t> fed = ramp(100, 1024);
    au_virtual_feed(fed.data(), fed.size());
    for (uint64_t k = 1; k <= 4; ++k) ASSERT_EQ(au_virtual_input(256, kH0 + k * 16000000), 0);
    std::vector<int16_t> got(1024);
    int64_t tick = -1;
    ASSERT_EQ(mdsp_read(mic, 2048, got.data(), &tick), 0);
    EXPECT_EQ(got, fed);
    EXPECT_EQ(tick, mic->au->start_tick + 64);
    EXPECT_EQ(counter_of(mic), 31);

    // A frame that starts inside a period adds the bytes before it: H + B x 1,000,000 / rate.
    struct Step {
        uint32_t frames;
        uint64_t host;
        int64_t want_tick;  // of the last frame the 512-byte read finishes
    } steps[] = {
        {512, kH0 + 100990000, 101},  // second frame: B = 512 bytes, 100.99 ms + 32 us
        {256, kH0 + 250000000, 250},
    };
    int64_t last = -1;
    for (const Step &s : steps) {
        ASSERT_EQ(au_virtual_input(s.frames, s.host), 0);
        for (uint32_t f = 0; f < s.frames / 256; ++f) ASSERT_EQ(mdsp_read(mic, 512, got.data(), &last), 0);
        EXPECT_EQ(last, mic->au->start_tick + s.want_tick);
    }
    Pump pump;
    EXPECT_EQ(mdsp_destroy(mic), 0);
}

// The first read starts the unit; what the unit captures from its very first period on is the
// microphone's, however soon that period comes after the start (it used to be dropped when it came
// before the read marked the microphone running: the first 16 ms of sound were lost).
TEST_F(Mdsp, FirstPeriodAfterTheStartIsRead) {
    for (int trial = 0; trial < 100 && !HasFailure(); ++trial) {
        SCOPED_TRACE(trial);
        mdsp_desc d = make_desc('r');
        mdsp_device *mic = mdsp_create(&d);
        ASSERT_NE(mic, nullptr);
        const std::vector<int16_t> fed = ramp(1 + trial, 1024);
        au_virtual_feed(fed.data(), fed.size());
        std::vector<int16_t> got(1024);
        std::atomic<int64_t> r{99};
        std::thread reader([&] { r = mdsp_read(mic, 2048, got.data(), nullptr); });
        // Capture as soon as the unit runs, then three periods more.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        bool runs = false;
        while (!runs && std::chrono::steady_clock::now() < until) runs = au_virtual_input(256, kH0) == 0;
        for (uint64_t k = 1; runs && k < 4; ++k) EXPECT_EQ(au_virtual_input(256, kH0 + k * 16000000), 0);
        reader.join();
        EXPECT_TRUE(runs);
        EXPECT_EQ(r.load(), 0);
        EXPECT_EQ(got, fed);
        Pump pump;
        EXPECT_EQ(mdsp_destroy(mic), 0);
        pump.stop();
        au_virtual_reset();
    }
}

// A read or write that finds no frame (no room) gives up after its waits: ten (nine) of 100 ms,
// also when frames moved earlier without anyone waiting, which left their signals on the event.
TEST_F(Mdsp, ReadWithNothingCapturedTimesOut) {
    log_capture log;
    mdsp_desc d = make_desc('r');
    mdsp_device *mic = mdsp_create(&d);
    ASSERT_NE(mic, nullptr);
    std::vector<int16_t> got(256);
    for (bool signals_left : {false, true}) {
        SCOPED_TRACE(signals_left ? "after frames read without waiting" : "nothing ever captured");
        if (signals_left) {
            for (int k = 0; k < 20; ++k) ASSERT_EQ(au_virtual_input(256, kH0 + uint64_t(k) * 16000000), 0);
            for (int k = 0; k < 20; ++k) ASSERT_EQ(mdsp_read(mic, 512, got.data(), nullptr), 0);
        }
        log.clear();
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(mdsp_read(mic, 2048, got.data(), nullptr), -2);
        EXPECT_GE(test_support::ms_since(t0), 950);
        EXPECT_TRUE(log.any_contains("try get data timeout.")) << log.all();
        EXPECT_TRUE(mdsp__context().started);
    }
    // The device stays usable: data that arrives now is read.
    const std::vector<int16_t> fed = ramp(1, 256);
    au_virtual_feed(fed.data(), fed.size());
    ASSERT_EQ(au_virtual_input(256, kH0), 0);
    EXPECT_EQ(mdsp_read(mic, 512, got.data(), nullptr), 0);
    EXPECT_EQ(got, fed);
    Pump pump;
    EXPECT_EQ(mdsp_destroy(mic), 0);
}

TEST_F(Mdsp, WriteIntoAFullRingTimesOut) {
    log_capture log;
    mdsp_desc d = make_desc('w', 256, 2);
    mdsp_device *spk = mdsp_create(&d);
    ASSERT_NE(spk, nullptr);
    const std::vector<int16_t> data = ramp(1, 256 * 3);
    for (bool signals_left : {false, true}) {
        SCOPED_TRACE(signals_left ? "after frames played without waiting" : "first write");
        if (signals_left) {
            for (int k = 0; k < 20; ++k) {
                ASSERT_EQ(mdsp_write(spk, 512, data.data(), 0), 0);
                ASSERT_EQ(au_virtual_output(256, kH0), 0);
            }
        } else {
            // A write of nothing starts the speaker (start frames 0).
            ASSERT_EQ(mdsp_write(spk, 0, data.data(), 0), 0);
            ASSERT_TRUE(mdsp__context().started);
        }
        au_virtual_take_played();
        log.clear();
        const auto t0 = std::chrono::steady_clock::now();
        // Two frames fill the ring; nothing drains it.
        EXPECT_EQ(mdsp_write(spk, int64_t(data.size() * 2), data.data(), 0), -2);
        EXPECT_GE(test_support::ms_since(t0), 850);  // nine waits of 100 ms
        EXPECT_TRUE(log.any_contains("try timeout, ignore data.")) << log.all();
        EXPECT_EQ(counter_of(spk), 2);
        // The two queued frames play; the rest was dropped.
        ASSERT_EQ(au_virtual_output(512, kH0), 0);
        EXPECT_EQ(au_virtual_take_played(), std::vector<int16_t>(data.begin(), data.begin() + 512));
    }
    Pump pump;
    EXPECT_EQ(mdsp_destroy(spk), 0);
}

TEST_F(Mdsp, RenderPlaysWhatIsQueuedThenZeros) {
    log_capture log;
    mdsp_desc d = make_desc('w');
    mdsp_device *spk = mdsp_create(&d);
    ASSERT_NE(spk, nullptr);
    // Start frames 0: the first write starts the speaker, with 300 bytes in the frame being filled.
    const std::vector<int16_t> data = ramp(1000, 150);
    ASSERT_EQ(mdsp_write(spk, 300, data.data(), 0), 0);
    EXPECT_EQ(spk->au->state.load(), MDSP_STATE_RUNNING);
    ASSERT_EQ(au_virtual_output(256, kH0), 0);
    std::vector<int16_t> want = data;
    want.resize(256, 0);
    EXPECT_EQ(au_virtual_take_played(), want);
    EXPECT_TRUE(log.any_contains("fill zero[212].")) << log.all();
    // The rest of that frame, written later, plays next.
    const std::vector<int16_t> more = ramp(2000, 106);
    ASSERT_EQ(mdsp_write(spk, 212, more.data(), 0), 0);
    ASSERT_EQ(au_virtual_output(106, kH0 + 16000000), 0);
    EXPECT_EQ(au_virtual_take_played(), more);
    Pump pump;
    EXPECT_EQ(mdsp_destroy(spk), 0);
}

// A speaker whose sound ran out plays zeros and says so once, not again for every period until
// sound comes back (a muted or ended stream would fill the log); the next time it runs out, again.
TEST_F(Mdsp, RunningDryIsToldOncePerSpell) {
    log_capture log;
    mdsp_desc d = make_desc('w');
    mdsp_device *spk = mdsp_create(&d);
    ASSERT_NE(spk, nullptr);
    const std::vector<int16_t> data = ramp(7, 256);
    const std::vector<int16_t> silence(256, 0);
    for (int spell = 1; spell <= 2; ++spell) {
        SCOPED_TRACE(spell);
        ASSERT_EQ(mdsp_write(spk, 512, data.data(), 0), 0);
        ASSERT_EQ(au_virtual_output(256, kH0 + uint64_t(spell) * 100000000), 0);
        EXPECT_EQ(au_virtual_take_played(), data);
        EXPECT_EQ(log.count("fill zero["), size_t(spell - 1)) << log.all();
        for (int k = 1; k <= 5; ++k) {
            ASSERT_EQ(au_virtual_output(256, kH0 + uint64_t(spell) * 100000000 + uint64_t(k) * 16000000), 0);
            EXPECT_EQ(au_virtual_take_played(), silence);
        }
        EXPECT_EQ(log.count("fill zero[512]."), size_t(spell)) << log.all();
    }
    Pump pump;
    EXPECT_EQ(mdsp_destroy(spk), 0);
}

TEST_F(Mdsp, SpeakerStartsAtStartFrames) {
    mdsp_desc d = make_desc('w', 256, 8);
    d.start_frames = 3;
    mdsp_device *spk = mdsp_create(&d);
    ASSERT_NE(spk, nullptr);
    const std::vector<int16_t> data = ramp(1, 256 * 3);
    ASSERT_EQ(mdsp_write(spk, 512 * 2, data.data(), 0), 0);
    EXPECT_EQ(spk->au->state.load(), MDSP_STATE_OPENED);
    EXPECT_FALSE(mdsp__context().started);
    ASSERT_EQ(mdsp_write(spk, 512, data.data() + 512, 0), 0);
    EXPECT_EQ(spk->au->state.load(), MDSP_STATE_RUNNING);
    ASSERT_EQ(au_virtual_output(768, kH0), 0);
    EXPECT_EQ(au_virtual_take_played(), data);
    Pump pump;
    EXPECT_EQ(mdsp_destroy(spk), 0);
}

TEST_F(Mdsp, TheLastRunningDeviceStopsAndDisposesTheUnit) {
    mdsp_device *spk = nullptr, *mic = nullptr;
    ASSERT_NO_FATAL_FAILURE(make_both(&spk, &mic));
    start_mic(mic);
    std::vector<char> data(2048, 3);
    ASSERT_EQ(mdsp_write(spk, 2048, data.data(), 0), 0);
    Pump pump;
    au_debug_reset();
    EXPECT_EQ(mdsp_destroy(mic), 0);
    EXPECT_EQ(au_debug_ops(), std::vector<std::string>{});
    EXPECT_TRUE(mdsp__context().started);
    EXPECT_EQ(mdsp__context().spk, spk);
    EXPECT_EQ(mdsp_destroy(spk), 0);
    EXPECT_EQ(au_debug_ops(), (std::vector<std::string>{"stop", "uninitialize", "dispose"}));
    const mdsp__context_view c = mdsp__context();
    EXPECT_FALSE(c.unit);
    EXPECT_FALSE(c.started);
    EXPECT_FALSE(c.configured);
    // Calls on a destroyed device are refused (its memory is gone, so only a null is tried here).
    EXPECT_EQ(mdsp_read(nullptr, 16, data.data(), nullptr), -1);
    EXPECT_EQ(mdsp_write(nullptr, 16, data.data(), 0), -1);
}

// Talk-back that begins while sound plays: the speaker started the unit and the microphone's
// callback ran while it was only open. Its first read still waits for captured sound, and its
// whole ring is free for capture, so a reader that is late by up to the ring loses nothing.
TEST_F(Mdsp, MicrophoneJoiningARunningSpeakerStartsWithAnEmptyRing) {
    log_capture log;
    mdsp_device *spk = nullptr, *mic = nullptr;
    ASSERT_NO_FATAL_FAILURE(make_both(&spk, &mic));
    std::vector<char> sound(2048, 3);
    ASSERT_EQ(mdsp_write(spk, 2048, sound.data(), 0), 0);
    ASSERT_TRUE(mdsp__context().started);
    for (uint64_t k = 0; k < 3; ++k) ASSERT_EQ(au_virtual_cycle(256, kH0 + k * 16000000), 0);

    const std::vector<int16_t> fed = ramp(1, 32 * 256);
    std::vector<int16_t> got(fed.size(), -1);
    std::atomic<int64_t> r{99};
    std::thread reader([&] { r = mdsp_read(mic, 512, got.data(), nullptr); });
    ASSERT_TRUE(eventually([&] { return mic->au->state.load() == MDSP_STATE_RUNNING; }, 5000));
    au_virtual_feed(fed.data(), fed.size());
    ASSERT_EQ(au_virtual_input(256, kH0 + 3 * 16000000), 0);
    reader.join();
    ASSERT_EQ(r.load(), 0);
    EXPECT_TRUE(std::equal(fed.begin(), fed.begin() + 256, got.begin())) << "not the first captured period";
    EXPECT_EQ(counter_of(mic), mic->desc.frame_counts);

    // 31 periods while nobody reads: all of them fit.
    for (uint64_t k = 4; k < 35; ++k) ASSERT_EQ(au_virtual_input(256, kH0 + k * 16000000), 0);
    EXPECT_FALSE(log.any_contains("enqueue full")) << log.all();
    EXPECT_EQ(counter_of(mic), 0);
    ASSERT_EQ(mdsp_read(mic, 31 * 512, got.data() + 256, nullptr), 0);
    EXPECT_EQ(got, fed);
    Pump pump;
    EXPECT_EQ(mdsp_destroy(mic), 0);
    EXPECT_EQ(mdsp_destroy(spk), 0);
}

// The other way round: the microphone runs the unit while a speaker queues its start frames. The
// renders meanwhile play silence and leave the queue alone, so that all of it plays once the
// speaker starts, the first frame first.
TEST_F(Mdsp, SpeakerJoiningARunningMicrophonePlaysAllItQueued) {
    mdsp_desc dm = make_desc('r');
    mdsp_desc ds = make_desc('w', 256, 8);
    ds.start_frames = 3;
    mdsp_device *mic = mdsp_create(&dm);
    mdsp_device *spk = mdsp_create(&ds);
    ASSERT_NE(mic, nullptr);
    ASSERT_NE(spk, nullptr);
    start_mic(mic);
    au_virtual_take_played();
    const std::vector<int16_t> data = ramp(1, 256 * 3);
    uint64_t host = kH0 + 16000000;
    for (int f = 0; f < 3; ++f) {
        ASSERT_EQ(spk->au->state.load(), MDSP_STATE_OPENED) << f;
        ASSERT_EQ(mdsp_write(spk, 512, data.data() + 256 * f, 0), 0);
        ASSERT_EQ(au_virtual_cycle(256, host), 0);
        host += 16000000;
    }
    ASSERT_EQ(spk->au->state.load(), MDSP_STATE_RUNNING);
    ASSERT_EQ(au_virtual_cycle(512, host), 0);
    std::vector<int16_t> want(512, 0);  // silence while the speaker was only open
    want.insert(want.end(), data.begin(), data.end());
    EXPECT_EQ(au_virtual_take_played(), want);
    Pump pump;
    EXPECT_EQ(mdsp_destroy(mic), 0);
    EXPECT_EQ(mdsp_destroy(spk), 0);
}

TEST_F(Mdsp, CallsOfTheWrongModeOrArgumentsAreRefused) {
    log_capture log;
    mdsp_device *spk = nullptr, *mic = nullptr;
    ASSERT_NO_FATAL_FAILURE(make_both(&spk, &mic));
    char buf[64] = {};
    EXPECT_EQ(mdsp_read(spk, 16, buf, nullptr), -1);
    EXPECT_EQ(mdsp_read(mic, 0, buf, nullptr), -1);
    EXPECT_EQ(mdsp_read(mic, 16, nullptr, nullptr), -1);
    EXPECT_EQ(mdsp_write(mic, 16, buf, 0), -1);
    EXPECT_EQ(mdsp_write(spk, 16, nullptr, 0), -1);
    EXPECT_EQ(mdsp_write(spk, -1, buf, 0), -1);
    EXPECT_EQ(log.count("failed with invalid param."), 6u) << log.all();
    // Nothing was started by the refused calls; a write of 0 bytes is taken.
    EXPECT_FALSE(mdsp__context().started);
    EXPECT_EQ(mdsp_write(spk, 0, buf, 0), 0);
    EXPECT_EQ(mdsp_destroy(mic), 0);
    EXPECT_EQ(mdsp_destroy(spk), 0);
}

// Capture callbacks of 160 and 1156 frames against 2048-byte reads: every sample once, in order.
TEST_F(Mdsp, RampThroughOddPeriodsAndWholeReads) {
    au_virtual_set_max_frames(1156);
    mdsp_desc d = make_desc('r');
    mdsp_device *mic = mdsp_create(&d);
    ASSERT_NE(mic, nullptr);
    start_mic(mic);
    // 1156 frames are 2312 bytes: the capture buffer was sized for the announced period.
    EXPECT_GE(mdsp__context().capture_bytes, 2312u);
    const size_t total = 10000 * 256;
    size_t fed = 0, read = 0;
    uint64_t host = kH0;
    std::vector<int16_t> block(1024);
    bool in_order = true;
    for (int step = 0; read < total && step < 100000; ++step) {
        const uint32_t frames = uint32_t(std::min<size_t>(step % 2 ? 1156 : 160, total - fed));
        if (frames) {
            std::vector<int16_t> r(frames);
            for (uint32_t i = 0; i < frames; ++i) r[i] = int16_t(uint16_t(fed + i));
            au_virtual_feed(r.data(), r.size());
            ASSERT_EQ(au_virtual_input(frames, host), 0);
            fed += frames;
            host += uint64_t(frames) * 62500;
        }
        // Read whatever whole 2048-byte blocks are complete.
        while (mic->desc.frame_counts - counter_of(mic) >= 4 && read < total) {
            ASSERT_EQ(mdsp_read(mic, 2048, block.data(), nullptr), 0);
            for (size_t i = 0; i < block.size() && read + i < total; ++i)
                in_order &= block[i] == int16_t(uint16_t(read + i));
            read += block.size();
        }
        ASSERT_EQ(counter_of(mic) <= mic->desc.frame_counts, true);
    }
    EXPECT_EQ(read, total);
    EXPECT_TRUE(in_order);
    Pump pump;
    EXPECT_EQ(mdsp_destroy(mic), 0);
}

// A read that overtakes capture waits for the frame to complete instead of taking the part of it
// that is there (and the zeros behind it).
TEST_F(Mdsp, ReadWaitsForTheFrameBeingFilled) {
    mdsp_desc d = make_desc('r');
    mdsp_device *mic = mdsp_create(&d);
    ASSERT_NE(mic, nullptr);
    start_mic(mic);
    const std::vector<int16_t> fed = ramp(500, 256);
    au_virtual_feed(fed.data(), fed.size());
    ASSERT_EQ(au_virtual_input(100, kH0 + 16000000), 0);
    std::vector<int16_t> got(256, -1);
    std::atomic<int64_t> r{99};
    std::thread reader([&] { r = mdsp_read(mic, 512, got.data(), nullptr); });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lk(mic->au->lock);
        return mic->au->users > 0;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(au_virtual_input(156, kH0 + 32000000), 0);
    reader.join();
    EXPECT_EQ(r.load(), 0);
    EXPECT_EQ(got, fed);
    EXPECT_EQ(counter_of(mic), mic->desc.frame_counts);  // never above the frame count
    Pump pump;
    EXPECT_EQ(mdsp_destroy(mic), 0);
}

TEST_F(Mdsp, FailedRenderQueuesNothing) {
    log_capture log;
    mdsp_desc d = make_desc('r');
    mdsp_device *mic = mdsp_create(&d);
    ASSERT_NE(mic, nullptr);
    start_mic(mic);
    const std::vector<int16_t> first = ramp(1, 256), second = ramp(3000, 256);
    au_virtual_feed(first.data(), first.size());
    au_virtual_feed(second.data(), second.size());
    au_debug_fail(au_op::render, 0, AU_ERR_NO_CONNECTION);
    ASSERT_EQ(au_virtual_input(256, kH0 + 16000000), 0);
    EXPECT_TRUE(log.any_contains("failed when AudioUnitRender() ret[-10876].")) << log.all();
    EXPECT_EQ(counter_of(mic), 31);
    ASSERT_EQ(au_virtual_input(256, kH0 + 32000000), 0);
    std::vector<int16_t> got(256);
    ASSERT_EQ(mdsp_read(mic, 512, got.data(), nullptr), 0);
    EXPECT_EQ(got, second);
    Pump pump;
    EXPECT_EQ(mdsp_destroy(mic), 0);
}

TEST_F(Mdsp, DestroyGivesUpOnABackendThatStoppedCallingBack) {
    mdsp_desc d = make_desc('w');
    mdsp_device *spk = mdsp_create(&d);
    ASSERT_NE(spk, nullptr);
    std::vector<char> data(4096, 5);
    ASSERT_EQ(mdsp_write(spk, 4096, data.data(), 0), 0);
    ASSERT_GT(counter_of(spk), 0);
    // Nothing steps the callbacks: the acknowledgement never comes.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(mdsp_destroy(spk), 0);
    const int64_t took = test_support::ms_since(t0);
    EXPECT_GE(took, 450);   // it did wait for the acknowledgement
    EXPECT_LT(took, 2000);  // and gave up (500 ms); without the bound it never returns
    std::printf("destroy without callbacks took %ld ms\n", long(took));
}

// Far-end speech played by the speaker comes back into the microphone 40 ms later at -6 dB,
// beside near-end speech at other times.
struct EchoRun {
    double erle_db;         // far-end-only stretches after the first 2 s
    double near_change_db;  // near-end-only stretches: output energy over input energy
};

double energy(const std::vector<int16_t> &v, size_t from, size_t to) {
    double e = 0;
    for (size_t i = from; i < to && i < v.size(); ++i) e += double(v[i]) * v[i];
    return e;
}

EchoRun run_echo(const std::vector<int16_t> &far_speech, const std::vector<int16_t> &near_speech,
                 bool voice) {
    constexpr size_t kRate = 16000, kFarEnd = 8 * kRate, kNearFrom = 9 * kRate, kNearEnd = 12 * kRate;
    std::vector<int16_t> far(kNearEnd, 0), near(kNearEnd, 0);
    for (size_t i = 0; i < kFarEnd; ++i) far[i] = far_speech[i % far_speech.size()];
    for (size_t i = kNearFrom; i < kNearEnd; ++i) near[i] = near_speech[(i - kNearFrom) % near_speech.size()];
    au_virtual_set_echo(40, -6);
    mdsp_desc dm =
        make_desc('r', 256, 31, voice ? "echo" : nullptr, voice ? uint64_t(MDSP_VOICE_PROCESSING) : 0);
    mdsp_desc ds =
        make_desc('w', 256, 31, voice ? "echo" : nullptr, voice ? uint64_t(MDSP_VOICE_PROCESSING) : 0);
    mdsp_device *mic = mdsp_create(&dm);
    mdsp_device *spk = mdsp_create(&ds);
    EchoRun run{0, 0};
    if (!mic || !spk) {
        ADD_FAILURE() << "devices";
        return run;
    }
    start_mic(mic);
    std::vector<int16_t> out;
    std::vector<int16_t> block(256);
    uint64_t host = kH0 + 16000000;
    for (size_t at = 0; at + 256 <= kNearEnd; at += 256) {
        EXPECT_EQ(mdsp_write(spk, 512, far.data() + at, 0), 0);
        au_virtual_feed(near.data() + at, 256);
        EXPECT_EQ(au_virtual_cycle(256, host), 0);
        host += 16000000;
        EXPECT_EQ(mdsp_read(mic, 512, block.data(), nullptr), 0);
        out.insert(out.end(), block.begin(), block.end());
    }
    {
        Pump pump;
        EXPECT_EQ(mdsp_destroy(mic), 0);
        EXPECT_EQ(mdsp_destroy(spk), 0);
    }
    // The echo that reached the microphone, from what was played.
    std::vector<int16_t> echo(kNearEnd, 0);
    for (size_t i = 640; i < kNearEnd; ++i) echo[i] = int16_t(0.501187 * far[i - 640]);
    // Stretches with a margin for the echo tail and the processing delay.
    run.erle_db = 10 * std::log10(energy(echo, 2 * kRate, kFarEnd) / energy(out, 2 * kRate, kFarEnd));
    const size_t n0 = kNearFrom + kRate / 4, n1 = kNearEnd - kRate / 8;
    run.near_change_db = 10 * std::log10(energy(out, n0, n1) / energy(near, n0 - 256, n1 - 256));
    return run;
}

TEST_F(Mdsp, VoiceProcessingCancelsTheEchoOfTheSpeaker) {
    const std::vector<int16_t> far = platform::testing::speech_samples(
        "The camera in the garden saw a fox at the gate this evening, and it stayed there for a while.",
        "en");
    const std::vector<int16_t> near = platform::testing::speech_samples(
        "Hello, can you hear me? I am talking back through the phone.", "en+f3");
    ASSERT_GT(far.size(), 16000u) << "espeak-ng and sox make the speech";
    ASSERT_GT(near.size(), 16000u);
    const EchoRun on = run_echo(far, near, true);
    std::printf("voice processing: echo return loss enhancement %.1f dB, near-end change %.1f dB\n",
                on.erle_db, on.near_change_db);
    EXPECT_GE(on.erle_db, 10.0);
    EXPECT_LE(std::fabs(on.near_change_db), 3.0);
    EXPECT_EQ(maud_process__count(), 0);

    au_virtual_reset();
    const EchoRun off = run_echo(far, near, false);
    std::printf("bypass: echo return loss enhancement %.1f dB, near-end change %.1f dB\n", off.erle_db,
                off.near_change_db);
    EXPECT_LT(std::fabs(off.erle_db), 1.0);  // the echo stays
    EXPECT_LT(std::fabs(off.near_change_db), 1.0);
}

// The real ALSA road without hardware: the file plugin gives the microphone a file and writes
// what the speaker is given into another.
TEST(MdspAlsa, FileDeviceCarriesMicrophoneAndSpeaker) {
    const std::vector<int16_t> speech = platform::testing::speech_samples(
        "Two seconds of speech for the microphone, read back in order through the sound device layer.");
    ASSERT_GE(speech.size(), 32768u) << "espeak-ng and sox make the speech";
    std::vector<int16_t> in(speech.begin(), speech.begin() + 32768);  // 2.048 s: 16 reads of 2048 bytes
    platform::testing::AlsaFileDevice files(in);
    ASSERT_TRUE(files.activate());
    ASSERT_STREQ(au_backend_name(), "alsa");

    mdsp_desc dm = make_desc('r', 256, 31);
    mdsp_desc ds = make_desc('w', 256, 31);
    ds.start_frames = 16;  // a quarter of a second ahead, so a slow writer never lets it run dry
    mdsp_device *mic = mdsp_create(&dm);
    mdsp_device *spk = mdsp_create(&ds);
    ASSERT_NE(mic, nullptr);
    ASSERT_NE(spk, nullptr);
    // The speaker's data: a ramp that never is zero.
    std::vector<int16_t> tone(32768);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = int16_t(1 + i % 4000);
    std::atomic<bool> writer_ok{true};
    std::vector<int16_t> got(in.size());
    const auto t0 = std::chrono::steady_clock::now();
    // The microphone starts the unit; the speaker joins while it runs.
    ASSERT_EQ(mdsp_read(mic, 2048, got.data(), nullptr), 0);
    std::thread writer([&] {
        for (size_t at = 0; at < tone.size(); at += 1024)
            writer_ok = writer_ok && mdsp_write(spk, 2048, tone.data() + at, 0) == 0;
    });
    for (size_t at = 1024; at < got.size(); at += 1024)
        ASSERT_EQ(mdsp_read(mic, 2048, got.data() + at, nullptr), 0);
    const int64_t took = test_support::ms_since(t0);
    writer.join();
    EXPECT_TRUE(writer_ok.load());
    EXPECT_EQ(got, in);
    std::printf("2 s of captured sound took %ld ms\n", long(took));
    EXPECT_GE(took, 1800);  // paced by the clock, the file device itself does not
    EXPECT_LE(took, 3000);
    // Let the speaker's queue play out, then stop everything (the output file is complete then).
    EXPECT_TRUE(eventually([&] { return counter_of(spk) == 0; }, 3000));
    EXPECT_EQ(mdsp_destroy(mic), 0);
    EXPECT_EQ(mdsp_destroy(spk), 0);
    const std::vector<int16_t> out = files.speaker_output();
    // Silence before the speaker started and after its queue ran dry; in between, every sample.
    size_t first = 0;
    while (first < out.size() && out[first] == 0) ++first;
    ASSERT_LE(first + tone.size(), out.size());
    EXPECT_TRUE(std::equal(tone.begin(), tone.end(), out.begin() + int64_t(first)));
    EXPECT_TRUE(
        std::all_of(out.begin() + int64_t(first + tone.size()), out.end(), [](int16_t s) { return s == 0; }));
}

}  // namespace

namespace {

// Runs jobs on one thread of its own, one at a time (a reader or writer that blocks inside a
// device while the test's thread destroys it).
class Worker {
  public:
    Worker() : t_([this] { run(); }) {}
    ~Worker() {
        {
            std::lock_guard<std::mutex> lk(m_);
            quit_ = true;
        }
        cv_.notify_all();
        t_.join();
    }
    void start(std::function<void()> job) {
        std::lock_guard<std::mutex> lk(m_);
        job_ = std::move(job);
        done_ = false;
        cv_.notify_all();
    }
    // Waits (at most 10 s) for the job to end.
    bool wait() {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, std::chrono::seconds(10), [this] { return done_; });
    }

  private:
    void run() {
        std::unique_lock<std::mutex> lk(m_);
        for (;;) {
            cv_.wait(lk, [this] { return quit_ || job_; });
            if (quit_) return;
            std::function<void()> job = std::move(job_);
            job_ = nullptr;
            lk.unlock();
            job();
            lk.lock();
            done_ = true;
            cv_.notify_all();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::function<void()> job_;
    bool done_ = true, quit_ = false;
    std::thread t_;
};

// Until a read or write is inside the device (at most 5 s).
bool wait_inside(mdsp_device *dev) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(dev->au->lock);
            if (dev->au->users > 0) return true;
        }
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

// The audio thread's callbacks run all the time while a microphone and a speaker are created and
// destroyed over and over, each from a thread of its own; every other time a read or write is
// blocked inside the device when the destroy comes, else it is done before.
TEST(MdspConcurrency, CallbacksAgainstReadersWritersAndCreateDestroy) {
    ASSERT_EQ(au_backend_set("virtual"), 0);
    au_virtual_reset();
    constexpr int kCycles = 2000;
    Pump pump(256, 20);
    std::atomic<int> failures{0};
    auto fail = [&](const char *what, int i) {
        if (failures++ < 5) ADD_FAILURE() << what << " in cycle " << i;
    };
    // Devices of every third cycle ask for voice processing (in force when they configure the
    // unit).
    auto desc = [](char mode, int i) {
        return make_desc(mode, 256, 4, i % 3 == 0 ? "vp" : nullptr, MDSP_VOICE_PROCESSING);
    };
    auto microphones = [&] {
        Worker worker;
        // Big enough to keep a read inside for 40 ms at the pump's pace.
        std::vector<int16_t> big(2048 * 256), small(512);
        for (int i = 0; i < kCycles && failures.load() == 0; ++i) {
            mdsp_desc d = desc('r', i);
            mdsp_device *mic = mdsp_create(&d);
            if (!mic) {
                fail("microphone not made", i);
                return;
            }
            if (i % 2 == 0) {
                if (mdsp_read(mic, 1024, small.data(), nullptr) != 0) fail("short read", i);
                if (mdsp_destroy(mic) != 0) fail("microphone destroy", i);
                continue;
            }
            std::atomic<int64_t> r{99};
            worker.start([&] { r = mdsp_read(mic, int64_t(big.size() * 2), big.data(), nullptr); });
            if (!wait_inside(mic)) fail("reader never inside", i);
            if (mdsp_destroy(mic) != 0) fail("microphone destroy", i);
            if (!worker.wait()) fail("reader stuck", i);
            if (r.load() == 0) fail("read completed", i);
        }
    };
    auto speakers = [&] {
        Worker worker;
        std::vector<int16_t> big(2048 * 256, 7);
        for (int i = 0; i < kCycles && failures.load() == 0; ++i) {
            mdsp_desc d = desc('w', i);
            mdsp_device *spk = mdsp_create(&d);
            if (!spk) {
                fail("speaker not made", i);
                return;
            }
            if (i % 2 == 1) {
                if (mdsp_write(spk, 2048, big.data(), 0) != 0) fail("short write", i);
                if (mdsp_destroy(spk) != 0) fail("speaker destroy", i);
                continue;
            }
            std::atomic<int64_t> r{99};
            worker.start([&] { r = mdsp_write(spk, int64_t(big.size() * 2), big.data(), 0); });
            if (!wait_inside(spk)) fail("writer never inside", i);
            if (mdsp_destroy(spk) != 0) fail("speaker destroy", i);
            if (!worker.wait()) fail("writer stuck", i);
            if (r.load() == 0) fail("write completed", i);
        }
    };
    std::thread m(microphones);
    speakers();
    m.join();
    pump.stop();
    EXPECT_EQ(failures.load(), 0);
    const mdsp__context_view c = mdsp__context();
    EXPECT_FALSE(c.unit);
    EXPECT_EQ(c.mic, nullptr);
    EXPECT_EQ(c.spk, nullptr);
    EXPECT_EQ(au_debug_units(), 0);
    EXPECT_EQ(maud_process__count(), 0);
}

}  // namespace
