// The media view's engine side: channels and their sound devices, settings, control, events,
// teardown, the microphone road, picture checks, zoom and layout, on the stand-in families.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "maacd/maacd_test_support.h"
#include "mcore/json.h"
#include "mdsp/mdsp.h"
#include "mme_ios/core/mme_ios_test_support.h"
#include "mmec/mec_chl.h"
#include "platform/audio/testing_alsa_file.h"
#include "platform/audio/voice_unit_virtual.h"

namespace {

using strings = std::vector<std::string>;
using mme_ios_test::fake_surface;
using mme_ios_test::owner_log;
using test_support::eventually;

// A media channel of a chl's ring (read under E).
media_channel *ring_channel(mec_obj *e, int64_t id, int32_t kind) {
    mec__lock_guard g(MLOG_AT);
    mec_chl *c = mec__chl_find(e, id);
    if (!c) return nullptr;
    channel_ref *head = kind == mec_ref_source ? c->srcs : kind == mec_ref_destination ? c->dsts : c->trans;
    return head ? head->channel : nullptr;
}

class MmeIosCore : public mme_ios_test::fixture {
  protected:
    int64_t create(MMediaEngineCore &core, const std::string &settings = "", MMediaEngineEventMethod m = {}) {
        return core.engine_create(
            settings, this, m ? std::move(m) : [](MMediaEngineEventPtr) {}, 4.0 / 3.0, "org.example.mlibcam");
    }
};

// Classification and completion of descriptions: the kind, the result and the text the engine
// gets. A "data" url needs five characters; an element without a url does not count.
TEST_F(MmeIosCore, DescriptionsAreClassifiedAndCompleted) {
    const std::string add_src = ",src:[{url:\"data:/\",thread:\"istream\"}]}";
    const std::string add_dst = ",dst:[{url:\"data:/\",thread:\"istream\"}]}";
    const struct {
        const char *text;
        int64_t result;
        bool talk;
        std::string completed;  // "=" for the text as given
    } rows[] = {
        {"{dst:[{url:'rtdp://cam/t'}]}", 0, true, "{dst:[{url:\"rtdp://cam/t\"}]" + add_src},
        {"{src:[{url:'rtdp://cam/a'}]}", 0, false, "{src:[{url:\"rtdp://cam/a\"}]" + add_dst},
        {"{src:[{url:'rtdp://cam/a'}],dst:[{url:'data:/'}]}", 0, false, "="},
        {"{dst:[{url:'rtdp://cam/t'}],src:[{url:'DATA:/'}]}", 0, true, "="},
        {"{dst:[{url:'rtdp://cam/t'}],src:[{url:'rtdp://cam/a'}]}", 0, false, "="},
        {"{dst:[{url:'rtdp://cam/t'}],src:[]}", 0, false, "="},
        {"{dst:[{url:'data'}]}", 0, true, "{dst:[{url:\"data\"}]" + add_src},
        {"{dst:[{url:'data:'}]}", 0, false, "{dst:[{url:\"data:\"}]" + add_src},
        {"{dst:[{thread:'x'},{url:'rtdp://c'}]}", 0, true,
         "{dst:[{thread:\"x\"},{url:\"rtdp://c\"}]" + add_src},
        {"{dst:[{thread:'x'}]}", 0, false, "{dst:[{thread:\"x\"}]" + add_src},
        {"{dst:[]}", -3, false, ""},
        {"{dst:{url:'rtdp://cam/t'}}", -3, false, ""},
        {"{keep:1}", -2, false, ""},
        {"not json", -2, false, ""},
        {"[{src:1}]", -2, false, ""},
        {"", -2, false, ""},
    };
    for (const auto &r : rows) {
        mme_ios_chl_plan plan;
        EXPECT_EQ(mme_ios__chl_plan(r.text, &plan), r.result) << r.text;
        if (r.result != 0) continue;
        EXPECT_EQ(plan.talk, r.talk) << r.text;
        EXPECT_EQ(plan.text, r.completed == "=" ? std::string(r.text) : r.completed) << r.text;
    }
    EXPECT_EQ(log->count("err: chl_create() failed with invalid params\n"), 4u);
    EXPECT_EQ(log->count("err: chl_create() failed have not any valid src[{url:'xxx'} or ds[{url:'xxx'}].\n"),
              2u);
}

// The completed text may grow by far more than 64 bytes when the writer escapes what the reader
// took unescaped: it is written into a buffer of the size it needs.
TEST_F(MmeIosCore, CompletedTextLongerThanTheGivenOneIsWritten) {
    const std::string quotes(300, '"');
    const std::string text = "{src:[{url:'rtdp://cam/a?x=" + quotes + "'}]}";
    mme_ios_chl_plan plan;
    ASSERT_EQ(mme_ios__chl_plan(text, &plan), 0) << log->all();
    EXPECT_GT(plan.text.size(), text.size() + 64);
    json_ptr back(json_decode(plan.text.size(), plan.text.data()));
    ASSERT_TRUE(back);
    len_str url{};
    json_object *src = json_get_child(back.get(), nullptr, 3, "src");
    ASSERT_TRUE(src && src->children);
    ASSERT_EQ(json_get_string(json_get_child(src->children, nullptr, 3, "url"), &url), 0);
    EXPECT_EQ(std::string(url.data, url.len), "rtdp://cam/a?x=" + quotes);
    EXPECT_NE(plan.text.find("dst:[{url:\"data:/\",thread:\"istream\"}]"), std::string::npos);
}

// In an engine: a talk channel opens the microphone and starts its thread, play channels open the
// speaker once; destroying the talk channel ends the thread and frees the microphone.
TEST_F(MmeIosCore, ChannelsOpenTheirSoundDevices) {
    MMediaEngineCore core;
    EXPECT_EQ(core.chl_create("{src:[{url:'rtdp://cam/a'}]}"), -1);
    EXPECT_EQ(log->count("err: chl_create() failed with NULL _ctx.\n"), 1u);
    EXPECT_EQ(core.chl_destroy(1024), -1);
    ASSERT_EQ(create(core), 0);

    const int64_t talk = core.chl_create("{dst:[{url:'rtdp://cam/talk',type:'audio'}]}");
    ASSERT_GT(talk, 0) << log->all();
    EXPECT_NE(core.microphone(), nullptr);
    EXPECT_NE(core.microphone_thread(), 0);
    EXPECT_EQ(core.speaker(), nullptr);
    const strings sources = mec_test::ring_classes(core.engine(), talk, mec_ref_source);
    EXPECT_NE(std::find(sources.begin(), sources.end(), "aud_capture"), sources.end());
    EXPECT_EQ(std::string(core.microphone()->desc.mod, 1), "r");

    const int64_t play = core.chl_create("{src:[{url:'rtdp://cam/a?manual=1'}]}");
    ASSERT_GT(play, 0);
    mdsp_device *spk = core.speaker();
    ASSERT_NE(spk, nullptr);
    EXPECT_EQ(std::string(spk->desc.mod, 1), "w");
    EXPECT_EQ(spk->desc.frame_samples, 256);
    EXPECT_EQ(spk->desc.frame_counts, 31);
    const std::string name(spk->desc.name.data, spk->desc.name.len);
    EXPECT_EQ(name.rfind("mme.ios.0x", 0), 0u) << name;
    EXPECT_LE(name.size(), 31u);
    EXPECT_EQ(std::string(core.microphone()->desc.name.data, core.microphone()->desc.name.len), name);
    const int64_t play2 = core.chl_create("{src:[{url:'rtdp://cam/b?manual=1'}]}");
    ASSERT_GT(play2, 0);
    EXPECT_EQ(core.speaker(), spk) << "a second play channel reuses the speaker";
    EXPECT_EQ(mec_test::ring_classes(core.engine(), play, mec_ref_destination).size(), 2u)
        << "the data destination was added";

    EXPECT_EQ(core.chl_destroy(talk), 0);
    EXPECT_EQ(core.microphone(), nullptr);
    EXPECT_EQ(core.microphone_thread(), 0);
    EXPECT_EQ(core.chl_destroy(play), 0);
    EXPECT_EQ(core.speaker(), spk) << "the speaker stays until teardown";
    EXPECT_EQ(core.chl_create("{dst:[]}"), -3);
    // A talk channel the engine cannot make leaves no microphone open.
    standin::refuse("rtdp_send", "create");
    EXPECT_LT(core.chl_create("{dst:[{url:'rtdp://cam/talk',type:'audio'}]}"), 0);
    EXPECT_EQ(core.microphone(), nullptr);
    EXPECT_EQ(core.engine_destroy(), 0);
    EXPECT_EQ(core.speaker(), nullptr);
}

// The settings' audio object gives the flags both devices open with; the session is set up for a
// voice chat at 16000 Hz, and none of its failures stops the creation.
TEST_F(MmeIosCore, SettingsGiveTheAudioProcessFlags) {
    const struct {
        const char *settings;
        uint64_t flags;
        const char *line;  // the flags line, or "" when the text does not parse
        const char *debug;
    } rows[] = {
        {"{audio:{process:{aec:1", 0, "", ""},
        {"", 0, "", ""},
        {"words", 0, "audio process flag[0].\n", ""},
        {"{audio:{process:{aec:1,ans:1},debug:'x'}}", 0x1d9, "audio process flag[1d9].\n", "x"},
        {"{audio:{process:{eq:'0',agc:2,aec:'x'},debug:''}}", 0x4, "audio process flag[4].\n", ""},
        {"{audio:{process:[1]},video:{}}", 0, "audio process flag[0].\n", ""},
    };
    for (const auto &r : rows) {
        log->clear();
        audio_session_debug_reset();
        MMediaEngineCore core;
        ASSERT_EQ(create(core, r.settings), 0) << r.settings;
        EXPECT_EQ(core.audio_flags(), r.flags) << r.settings;
        EXPECT_EQ(core.audio_debug(), r.debug);
        EXPECT_EQ(log->count("audio process flag["), *r.line ? 1u : 0u) << r.settings;
        if (*r.line) {
            EXPECT_EQ(log->count(r.line), 1u) << log->all();
        }
        ASSERT_GT(core.chl_create("{dst:[{url:'rtdp://cam/talk',type:'audio'}]}"), 0);
        ASSERT_GT(core.chl_create("{src:[{url:'rtdp://cam/a?manual=1'}]}"), 0);
        for (mdsp_device *d : {core.microphone(), core.speaker()}) {
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d->desc.flags, r.flags);
            EXPECT_EQ(std::string(d->desc.debug.data ? d->desc.debug.data : "", d->desc.debug.len), r.debug);
        }
        EXPECT_EQ(audio_session_debug_calls(),
                  (strings{"initialize", "category plar", "speaker 1", "rate 16000", "mode vcct"}));
        EXPECT_TRUE(eventually([] { return audio_session_hardware_sample_rate() == 16000.0; }, 5000))
            << "the device runs at the preferred rate";
    }

    log->clear();
    audio_session_debug_fail(as_op::initialize, -1);
    audio_session_debug_fail(as_op::category, -2);
    audio_session_debug_fail(as_op::speaker, -3);
    audio_session_debug_fail(as_op::rate, -4);
    MMediaEngineCore core;
    ASSERT_EQ(create(core), 0);
    EXPECT_EQ(log->count("err: failed when AudioSessionInitialize ret[ffffffff]. \n"), 1u) << log->all();
    EXPECT_EQ(log->count("err: failed when set "
                         "kAudioSessionProperty_AudioCategory.kAudioSessionCategory_PlayAndRecord err[-2]\n"),
              1u);
    EXPECT_EQ(
        log->count("err: failed when set kAudioSessionProperty_OverrideCategoryDefaultToSpeaker) err[-3]\n"),
        1u);
    EXPECT_EQ(log->count("-4"), 0u) << "the rate is not checked";
    EXPECT_NE(core.engine(), nullptr);
}

// One engine per view: a second creation is refused and leaves the first; teardown may run any
// number of times, also after a failed creation; a torn-down view makes no new engine.
TEST_F(MmeIosCore, OneEngineAndRepeatedTeardown) {
    MMediaEngineCore core;
    ASSERT_EQ(create(core), 0);
    mec_obj *first = core.engine();
    EXPECT_EQ(create(core), -1);
    EXPECT_EQ(log->count("err: engine existing.\n"), 1u);
    EXPECT_EQ(core.engine(), first);
    EXPECT_GT(core.chl_create("{src:[{url:'rtdp://cam/a?manual=1'}]}"), 0) << "the first engine still works";
    EXPECT_EQ(core.engine_destroy(), 0);
    EXPECT_EQ(core.engine_destroy(), 0);
    EXPECT_EQ(core.engine(), nullptr);
    EXPECT_EQ(create(core), -1) << "a view makes one engine";
    EXPECT_EQ(core.ctrl(0, "query"), nullptr);

    standin::fail_family("h264", "create", 1);
    MMediaEngineCore failed;
    EXPECT_EQ(create(failed), -1);
    EXPECT_EQ(log->count("err: engine_create failed when mec_create().\n"), 1u);
    EXPECT_EQ(failed.engine_destroy(), 0);
    EXPECT_EQ(failed.engine_destroy(), 0);
}

// Teardown: the microphone thread, the microphone, the engine, the speaker; the owner is let go.
TEST_F(MmeIosCore, TeardownOrder) {
    strings steps;
    std::vector<bool> mic_gone;
    MMediaEngineCore core;
    core.set_teardown_observer([&](const char *step) {
        steps.emplace_back(step);
        mic_gone.push_back(core.microphone() == nullptr);
    });
    ASSERT_EQ(create(core), 0);
    ASSERT_GT(core.chl_create("{dst:[{url:'rtdp://cam/talk',type:'audio'}]}"), 0);
    ASSERT_GT(core.chl_create("{src:[{url:'rtdp://cam/a?manual=1'}]}"), 0);
    ASSERT_NE(core.microphone_thread(), 0);
    EXPECT_EQ(core.engine_destroy(), 0);
    EXPECT_EQ(steps, (strings{"microphone thread", "microphone", "engine", "speaker"}));
    EXPECT_EQ(mic_gone, (std::vector<bool>{false, true, true, true}));
    EXPECT_EQ(core.microphone_thread(), 0);
    EXPECT_FALSE(core.live());
    EXPECT_EQ(mec_test::module_state(), mec_module_idle) << "the last engine took the module down";
}

// A "close" of the talk channel: the microphone thread has ended and the microphone is gone when
// the owner hears of it; other events pass untouched.
TEST_F(MmeIosCore, CloseOfTheTalkChannelStopsTheMicrophoneFirst) {
    MMediaEngineCore core;
    owner_log owner;
    ASSERT_EQ(create(core, "",
                     method(owner,
                            [&] {
                                return std::string(core.microphone() ? "mic" : "-") +
                                       (core.microphone_thread() ? "thread" : "-");
                            })),
              0);
    const int64_t talk = core.chl_create("{dst:[{url:'rtdp://cam/talk',type:'audio'}]}");
    ASSERT_GT(talk, 0);
    ASSERT_NE(core.microphone_thread(), 0);
    media_channel *dst = ring_channel(core.engine(), talk, mec_ref_destination);
    ASSERT_NE(dst, nullptr);
    // The sender goes on a thread of its own, as a tunnel's would: the chl closes with it.
    std::thread([dst] { media_channel_destroy(dst, nullptr); }).join();
    ASSERT_TRUE(eventually([&] { return !owner.of("close").empty(); }, 5000)) << log->all();
    std::lock_guard<std::mutex> g(owner.m);
    for (size_t i = 0; i < owner.events.size(); ++i)
        if (owner.events[i]->type() == "close") {
            EXPECT_EQ(owner.events[i]->chl_id(), talk);
            EXPECT_EQ(owner.seen[i], "--") << "microphone and its thread gone before the owner hears";
        }
    EXPECT_EQ(core.microphone(), nullptr);
}

// Talk-back on the virtual sound device: a ramp captured by the microphone reaches the engine in
// 2048-byte packs numbered 0, 1, 2, ..., the ramp unbroken.
class MmeIosVirtualSound : public MmeIosCore {
  protected:
    const char *backend() const override { return "virtual"; }
    void SetUp() override {
        MmeIosCore::SetUp();
        au_virtual_reset();
    }
    void TearDown() override {
        au_virtual_reset();
        MmeIosCore::TearDown();
    }
};

TEST_F(MmeIosVirtualSound, MicrophoneRampReachesTheEngineUnbroken) {
    std::vector<int16_t> ramp(16 * 1024);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i + 1);
    au_virtual_feed(ramp.data(), ramp.size());
    MMediaEngineCore core;
    ASSERT_EQ(create(core), 0);
    const int64_t talk = core.chl_create("{dst:[{url:'rtdp://cam/talk',type:'audio'}]}");
    ASSERT_GT(talk, 0);
    // The sound device's periods, until the engine has 6 packs (at most 10 s). Faster than real
    // time, but never more than 8 periods ahead of what reached the engine: the microphone's queue
    // holds 12, and a device that outran a slowed engine thread would have its periods dropped
    // (as a real one would), which is not what this road is about.
    std::atomic<bool> stop{false};
    std::thread device([&] {
        uint64_t t = 1000000000;
        for (int i = 0; i < 20000 && !stop; ++i) {
            const size_t taken = ramp.size() - au_virtual_fed_left();
            if (taken < 8 * 256 + 1024 * standin::deliveries("aac_encode").size()) {
                au_virtual_cycle(256, t);
                t += 16000000;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    const bool got = eventually([] { return standin::deliveries("aac_encode").size() >= 6; }, 10000);
    EXPECT_EQ(core.chl_destroy(talk), 0);
    stop = true;
    device.join();
    ASSERT_TRUE(got) << standin::deliveries("aac_encode").size() << "\n" << log->all();
    const auto packs = standin::deliveries("aac_encode");
    std::vector<int16_t> samples;
    for (size_t i = 0; i < packs.size(); ++i) {
        EXPECT_EQ(packs[i].major + "/" + packs[i].minor, "audio/pcm");
        ASSERT_EQ(packs[i].payload.size(), 2048u) << i;
        EXPECT_EQ(packs[i].sample_id, i);
        const size_t at = samples.size();
        samples.resize(at + 1024);
        std::memcpy(samples.data() + at, packs[i].payload.data(), 2048);
    }
    size_t first = 0;
    while (first < samples.size() && samples[first] == 0) ++first;
    ASSERT_LT(first, samples.size()) << "no ramp sample arrived";
    EXPECT_EQ(samples[first], 1) << "the ramp from its start";
    for (size_t i = first + 1; i < samples.size(); ++i)
        ASSERT_EQ(samples[i], static_cast<int16_t>(samples[i - 1] + 1)) << "break at sample " << i;
}

// What the stand-in decoder made of each sample it decoded: its payload repeated over 2048 bytes.
std::vector<std::string> decoded_pcm() {
    std::vector<std::string> out;
    for (const auto &d : standin::deliveries("aac_decode")) {
        std::string pcm;
        while (!d.payload.empty() && pcm.size() < 2048) pcm += d.payload;
        pcm.resize(2048);
        out.push_back(std::move(pcm));
    }
    return out;
}

// How many of `frames` the speaker's samples hold whole, one after the other in order (silence may
// come between them).
size_t played_in_order(const std::vector<std::string> &frames, const std::vector<int16_t> &speaker) {
    const std::string played(reinterpret_cast<const char *>(speaker.data()), speaker.size() * 2);
    size_t at = 0, n = 0;
    for (; n < frames.size(); ++n) {
        const size_t found = played.find(frames[n], at);
        if (found == std::string::npos) break;
        at = found + frames[n].size();
    }
    return n;
}

// Both sound roads over the voice unit's ALSA road, two files making the sound device, with the
// stand-in codecs: a ramp the microphone captures reaches the encoder unbroken (every sample tells
// its place, so a lost or repeated period shows), and the sound the engine plays reaches the
// speaker's file whole and in order. The two devices start in either order (the microphone by its
// thread's first read, the speaker by its first sound); the microphone hears from its start on.
TEST_F(MmeIosCore, StandInSoundRoadsOverAnAlsaFileDeviceAreExact) {
    std::vector<int16_t> ramp(32000);  // 2 s
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i + 1);
    platform::testing::AlsaFileDevice files(ramp);
    ASSERT_TRUE(files.activate());
    {
        MMediaEngineCore core;
        ASSERT_EQ(create(core), 0);
        ASSERT_GT(core.chl_create("{dst:[{url:'rtdp://cam/talk',type:'audio'}]}"), 0);
        ASSERT_GT(core.chl_create("{src:[{url:'rtdp://cam/a?video=0&audio_ms=64&count=10'}]}"), 0);
        // Until 8 packs were captured and all ten decoded frames are in the speaker's file (it
        // keeps up with the unit, which plays on after them), at most 20 s.
        const bool got = eventually(
            [&] {
                if (standin::deliveries("aac_encode").size() < 8) return false;
                const std::vector<std::string> frames = decoded_pcm();
                return frames.size() == 10 && played_in_order(frames, files.speaker_output()) == 10;
            },
            20000);
        EXPECT_EQ(core.engine_destroy(), 0);
        ASSERT_TRUE(got) << standin::deliveries("aac_encode").size() << " captured, " << decoded_pcm().size()
                         << " decoded, " << played_in_order(decoded_pcm(), files.speaker_output())
                         << " played\n"
                         << log->all();
    }
    EXPECT_STREQ(au_backend_name(), "alsa");

    std::vector<int16_t> captured;
    const auto packs = standin::deliveries("aac_encode");
    for (size_t i = 0; i < packs.size(); ++i) {
        ASSERT_EQ(packs[i].payload.size(), 2048u) << i;
        EXPECT_EQ(packs[i].sample_id, i);
        const size_t at = captured.size();
        captured.resize(at + 1024);
        std::memcpy(captured.data() + at, packs[i].payload.data(), 2048);
    }
    ASSERT_FALSE(captured.empty());
    ASSERT_GT(captured[0], 0) << "the first pack holds captured sound, not an empty frame";
    // The ramp from where the microphone started (a multiple of the device's 256-frame period),
    // unbroken up to its end.
    const size_t from = size_t(captured[0] - 1);
    EXPECT_EQ(from % 256, 0u);
    for (size_t i = 0; i < captured.size() && from + i < ramp.size(); ++i)
        ASSERT_EQ(captured[i], ramp[from + i]) << "microphone sample " << i;
    EXPECT_GE(std::min(captured.size(), ramp.size() - from), 8u * 1024);

    // The speaker's file, now complete: the ten frames whole and in order.
    const std::vector<std::string> frames = decoded_pcm();
    ASSERT_EQ(frames.size(), 10u);
    EXPECT_EQ(played_in_order(frames, files.speaker_output()), 10u);
}

// The stand-in families with the endpoint, AAC and rtdp families of the program in their places.
const mec_family *aac_road_families() {
    static mec_family table[mec_family_counts];
    for (uint64_t i = 0; i < mec_family_counts; ++i) {
        const std::string file = mec_families_production[i].file;
        table[i] = file == "fmea.a" || file == "faacx.a" || file == "frtdp.a" ? mec_families_production[i]
                                                                              : standin::families[i];
    }
    return table;
}

// The loudest-bin frequency (Hz, 16 kHz samples) of 4096 samples of `pcm` starting 4096 samples
// after its first loud one (past the codec's start); -1 when there is too little sound.
double tone_of(const std::vector<int16_t> &pcm) {
    size_t first = 0;
    while (first < pcm.size() && std::abs(pcm[first]) < 1000) ++first;
    const size_t bin = maacd_test::peak_bin(pcm, first + 4096, 4096);
    return bin ? double(bin) * 16000.0 / 4096 : -1;
}

// Both sound roads with the program's AAC family, over the rtdp tunnel to the camera program and
// the voice unit's ALSA road (two files making the sound device): the camera's 750 Hz AAC reaches
// the speaker as maacd decodes it, and a 1 kHz tone the microphone captures reaches the camera's
// talk-back file as AAC that ffmpeg decodes.
TEST_F(MmeIosCore, SoundRoadsOverAnAlsaFileDevice) {
    ASSERT_EQ(mec__families_set(aac_road_families()), 0);
    test_support::temp_dir dir("mme_ios_sound");
    ASSERT_FALSE(dir.path.empty());
    const std::string aac = dir.file("tone.aac"), talk = dir.file("talk.aac");
    int rc = -1;
    test_support::run(
        "ffmpeg -v error -y -f lavfi -i sine=frequency=750:sample_rate=16000 -t 1.5 -c:a aac -ac 1 "
        "-f adts '" +
            aac + "' 2>&1",
        &rc);
    ASSERT_EQ(rc, 0);
    std::vector<int16_t> sine(3 * 16000);
    for (size_t i = 0; i < sine.size(); ++i)
        sine[i] = static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * 1000.0 * double(i) / 16000.0)));
    platform::testing::AlsaFileDevice files(sine);
    ASSERT_TRUE(files.activate());

    test_support::child_program cam;
    ASSERT_TRUE(cam.start({RTDP_PEER_PATH, "camera", "--id", "1camsound000000000000000000000s", "--ip",
                           "127.0.0.1", "--port", "0", "--adts", aac, "--samples", "30", "--fps", "25",
                           "--talkback-out", talk, "--seconds", "60"}));
    const uint16_t ready_port = test_support::wait_ready_port(cam);
    ASSERT_NE(ready_port, 0);
    const std::string port = std::to_string(ready_port);
    {
        MMediaEngineCore core;
        ASSERT_EQ(create(core), 0);
        ASSERT_GT(core.chl_create("{dst:[{url:'rtdp://127.0.0.1:" + port + "/talk',type:'audio'}]}"), 0)
            << log->all();
        ASSERT_GT(core.chl_create("{src:[{url:'rtdp://127.0.0.1:" + port + "/live'}]}"), 0) << log->all();
        // The whole file streamed (24 frames of 1024 samples) and 16 frames of talk-back (1 s)
        // arrived, as the camera reports, at most 25 s.
        bool streamed = false;
        uint64_t talked = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(25);
        while ((!streamed || talked < 16) && std::chrono::steady_clock::now() < until) {
            const std::string line = cam.wait_line("\"event\"", 1000);
            streamed = streamed || line.find("\"streamed\"") != std::string::npos;
            const size_t n = line.find("\"samples\":");
            if (line.find("\"talkback\"") != std::string::npos && n != std::string::npos)
                talked = std::stoull(line.substr(n + 10));
        }
        EXPECT_TRUE(streamed) << log->all();
        EXPECT_GE(talked, 16u) << log->all();
        EXPECT_TRUE(eventually([&] { return files.speaker_output().size() >= 20 * 1024; }, 10000))
            << files.speaker_output().size();
        EXPECT_EQ(core.engine_destroy(), 0);
    }
    cam.stop();
    EXPECT_STREQ(au_backend_name(), "alsa");

    // 3.9 Hz bins: each tone within one bin of its frequency.
    const double heard = tone_of(files.speaker_output());
    EXPECT_NEAR(heard, 750, 4) << "the speaker's loudest tone";
    // The talk-back file: whole ADTS frames of AAC LC (object type 2), 16 kHz (index 8), mono.
    const std::vector<maacd_test::adts_frame> frames = maacd_test::split_adts(test_support::read_file(talk));
    EXPECT_GE(frames.size(), 16u);
    for (const auto &f : frames) {
        const auto *h = reinterpret_cast<const uint8_t *>(f.bytes.data());
        ASSERT_EQ((h[2] >> 6) + 1, 2) << "object type";
        ASSERT_EQ((h[2] >> 2) & 15, 8) << "sampling index";
        ASSERT_EQ(((h[2] & 1) << 2) | (h[3] >> 6), 1) << "channels";
    }
    const double said = tone_of(maacd_test::ffmpeg_pcm(talk));
    EXPECT_NEAR(said, 1000, 4) << "the talk-back's loudest tone";
}

// Pictures are checked against their data before the surface sees them.
TEST_F(MmeIosCore, PicturesAreCheckedBeforeDrawing) {
    struct pic {
        std::string minor = "yuv/420p";
        uint64_t w, h, y, u, v, planes = 3;
        int64_t cut = 0;  // bytes fewer than the planes declare
    };
    const struct {
        pic p;
        int64_t want;
    } rows[] = {
        {{.w = 8, .h = 6, .y = 48, .u = 12, .v = 12}, 0},
        {{.w = 7, .h = 5, .y = 35, .u = 6, .v = 6}, 0},  // odd sides: chroma 3 x 2
        {{.w = 8, .h = 6, .y = 48, .u = 12, .v = 12, .planes = 2}, 0},
        {{.w = 8, .h = 6, .y = 48, .u = 12, .v = 12, .cut = 1}, -1},
        {{.w = 8, .h = 6, .y = 47, .u = 12, .v = 12}, -1},
        {{.w = 8, .h = 6, .y = 48, .u = 11, .v = 12}, -1},
        {{.w = 8, .h = 6, .y = 48, .u = 12, .v = 11}, -1},
        {{.minor = "rgb/24", .w = 8, .h = 6, .y = 144, .u = 0, .v = 0, .planes = 1}, -1},
        {{.w = 1, .h = 6, .y = 6, .u = 0, .v = 0}, -1},
        {{.w = 8, .h = 6, .y = ~0ull - 8, .u = 12, .v = 12}, -1},
        {{.w = 1 << 20, .h = 2, .y = 2 << 20, .u = 1 << 19, .v = 1 << 19}, -1},
    };
    fake_surface surface;
    MMediaEngineCore core(&surface);
    for (const auto &r : rows) {
        const uint64_t y = r.p.y > 4096 ? 48 : r.p.y;
        std::string data(y + r.p.u + (r.p.planes >= 3 ? r.p.v : r.p.u) - r.p.cut, '\0');
        data[0] = 'Y';
        if (data.size() > y) data[y] = 'U';
        mec_pack_type t = mec_test::pack_type("video", r.p.minor.c_str());
        t.width = r.p.w;
        t.height = r.p.h;
        t.plane_counts = r.p.planes;
        t.planes[0].size = r.p.y;
        t.planes[1].size = r.p.u;
        t.planes[2].size = r.p.planes >= 3 ? r.p.v : 0;
        mec_pack p = mec_test::make_pack(0, &t, data);
        const size_t before = surface.draw_count();
        EXPECT_EQ(mme_ios__on_pack(nullptr, &p, &core), r.want)
            << r.p.w << "x" << r.p.h << " cut " << r.p.cut;
        ASSERT_EQ(surface.draw_count(), before + (r.want == 0 ? 1 : 0));
        if (r.want == 0) {
            const mme_ios_test::drawn d = surface.draws().back();
            EXPECT_EQ(d.width, static_cast<int64_t>(r.p.w));
            EXPECT_EQ(d.y0, 'Y');
            EXPECT_EQ(d.u0, 'U');
        }
    }
    EXPECT_EQ(log->count("err: onPack() failed with a picture that its data does not hold"), 8u);

    // Sound for a speaker that is not open, and other audio, is dropped quietly.
    std::string pcm(2048, '\0');
    mec_pack_type at = mec_test::pack_type("audio", "pcm");
    mec_pack ap = mec_test::make_pack(0, &at, pcm);
    EXPECT_EQ(mme_ios__on_pack(nullptr, &ap, &core), 0);

    // After teardown began nothing is drawn.
    core.engine_destroy();
    std::string data(72, '\0');
    mec_pack_type t = mec_test::pack_type("video", "yuv/420p");
    t.width = 8, t.height = 6, t.plane_counts = 3;
    t.planes[0].size = 48, t.planes[1].size = t.planes[2].size = 12;
    mec_pack p = mec_test::make_pack(0, &t, data);
    const size_t before = surface.draw_count();
    EXPECT_EQ(mme_ios__on_pack(nullptr, &p, &core), -1);
    EXPECT_EQ(surface.draw_count(), before);
    EXPECT_EQ(log->count("err: onPack() failed with nil ctx\n"), 1u);
    EXPECT_EQ(mme_ios__on_event(nullptr, nullptr, &core), 0);
}

// Zoom: the clamps of scale, scale_max and scale_min, and the ranges each scale gives.
TEST_F(MmeIosCore, ZoomClampsAndRanges) {
    MMediaEngineCore core;
    EXPECT_EQ(core.scale(), 1.0f);
    EXPECT_EQ(core.scale_max(), 4.0f);
    EXPECT_EQ(core.scale_min(), 1.0f);
    auto ranges_are = [&](std::vector<float> scr, std::vector<float> tex) {
        const mme_ios_ranges r = core.ranges();
        for (int i = 0; i < 4; ++i) {
            EXPECT_FLOAT_EQ(r.scr[i], scr[i]) << "scr " << i << " at scale " << core.scale();
            EXPECT_FLOAT_EQ(r.tex[i], tex[i]) << "tex " << i << " at scale " << core.scale();
        }
    };
    ranges_are({0, 0, 1, 1}, {0, 0, 1, 1});
    for (int i = 0; i < 30; ++i) core.pinch(1.1);  // past 4
    EXPECT_EQ(core.scale(), 4.0f);
    ranges_are({0, 0, 1, 1}, {0.375f, 0.375f, 0.25f, 0.25f});
    core.pinch(0.5);
    EXPECT_EQ(core.scale(), 2.0f);
    ranges_are({0, 0, 1, 1}, {0.25f, 0.25f, 0.5f, 0.5f});
    for (int i = 0; i < 30; ++i) core.pinch(0.9);  // below 1
    EXPECT_EQ(core.scale(), 1.0f);
    ranges_are({0, 0, 1, 1}, {0, 0, 1, 1});
    core.setScale_min(0.5f);
    EXPECT_EQ(core.scale_min(), 0.5f);
    core.setScale(0.5f);
    EXPECT_EQ(core.scale(), 0.5f);
    ranges_are({0.25f, 0.25f, 0.5f, 0.5f}, {0, 0, 1, 1});
    core.setScale_max(0.25f);  // below scale_min: becomes it, and the scale follows
    EXPECT_EQ(core.scale_max(), 0.5f);
    core.setScale_max(20);
    EXPECT_EQ(core.scale_max(), 8.0f);
    core.setScale_min(0.1f);
    EXPECT_EQ(core.scale_min(), 0.25f);
    core.setScale(100);
    EXPECT_EQ(core.scale(), 8.0f);
    core.setScale_max(2);  // the scale comes down with its maximum
    EXPECT_EQ(core.scale(), 2.0f);
    core.setScale_min(3);  // above scale_max: becomes it
    EXPECT_EQ(core.scale_min(), 2.0f);
    core.setScale(std::nanf(""));
    core.pinch(std::nan(""));
    EXPECT_EQ(core.scale(), 2.0f) << "not a number changes nothing";
}

// A layout before the engine exists resizes the surface and only logs the failed control; with an
// engine the canvas takes the view's new aspect.
TEST_F(MmeIosCore, LayoutResizesAndTellsTheCanvas) {
    fake_surface surface;
    MMediaEngineCore core(&surface);
    core.layout(320, 240, 640, 480);
    EXPECT_EQ(surface.resizes(), (std::vector<std::pair<int64_t, int64_t>>{{640, 480}}));
    EXPECT_EQ(log->count("err: ctrl() failed with NULL _ctx.\n"), 1u);
    EXPECT_EQ(log->size(), 1u) << log->all();

    ASSERT_EQ(create(core), 0);
    const int64_t id = core.chl_create("{src:[{url:'rtdp://cam/a?manual=1&w=320&h=240&audio_ms=0'}]}");
    ASSERT_GT(id, 0);
    media_channel *src = ring_channel(core.engine(), id, mec_ref_source);
    ASSERT_NE(src, nullptr);
    // One picture at a time until one is drawn (the canvas paces what it shows).
    auto next_aspect = [&] {
        const size_t before = surface.draw_count();
        for (int i = 0; i < 100 && surface.draw_count() == before; ++i) {
            if (standin::producer_step_wait(src, 1) != 0) break;
            eventually([&] { return surface.draw_count() > before; }, 50);
        }
        const auto d = surface.draws();
        return d.size() > before ? double(d.back().width) / double(d.back().height) : 0.0;
    };
    EXPECT_NEAR(next_aspect(), 4.0 / 3.0, 0.05);
    core.layout(320, 180, 320, 180);
    EXPECT_NEAR(next_aspect(), 16.0 / 9.0, 0.05);
    EXPECT_EQ(surface.resizes().back(), (std::pair<int64_t, int64_t>{320, 180}));
}

// Control answers and events as objects: texts present only when not empty, the parameters as
// JSON text however long they are.
TEST_F(MmeIosCore, ControlAnswersAndEventObjects) {
    MMediaEngineCore core;
    EXPECT_EQ(core.ctrl(0, "query"), nullptr);
    ASSERT_EQ(create(core), 0);
    const int64_t id = core.chl_create("{src:[{url:'rtdp://cam/a?manual=1'}]}");
    ASSERT_GT(id, 0);
    MMediaEngineEventPtr a = core.ctrl(id, "query");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->status(), 0);
    EXPECT_EQ(a->code(), "succeed");
    EXPECT_EQ(a->type(), "result");
    ASSERT_TRUE(a->data());
    EXPECT_NE(a->data()->find("buffer_percent"), std::string::npos) << *a->data();
    MMediaEngineEventPtr bad = core.ctrl(4711, "query");
    ASSERT_NE(bad, nullptr);
    EXPECT_LT(bad->status(), 0);

    json_ptr params(json_create_object(nullptr, 0, nullptr));
    const std::string big(6000, 'z');
    json_create_string(params.get(), 3, "big", big.size(), big.data());
    mec_event ev{};
    ev.type = len_str_of("link");
    ev.code = len_str{0, nullptr};
    ev.status = -7;
    ev.chl.id = 1030;
    ev.params = params.get();
    const MMediaEngineEvent o(core.engine(), &ev);
    EXPECT_EQ(o.type(), "link");
    EXPECT_FALSE(o.code());
    EXPECT_EQ(o.status(), -7);
    EXPECT_EQ(o.chl_id(), 1030);
    EXPECT_EQ(o.data(), "{big:\"" + big + "\"}");
    ev.params = nullptr;
    EXPECT_FALSE(MMediaEngineEvent(core.engine(), &ev).data());
}

}  // namespace
