/*
 * Checks the session from the outside: the log and settings after a normal set-up, refusals and
 * injected failures that must leave the settings alone, and the hardware rate as a voice unit
 * starts and stops. The last test drives the voice unit on its virtual backend, so it needs no
 * sound hardware.
 */
#include "platform/audio/audio_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/audio/voice_unit.h"

namespace {

using strings = std::vector<std::string>;

// The session is global to the process, so it is reset on both sides of a test; otherwise log
// entries and settings would leak into the next one.
class AudioSession : public ::testing::Test {
  protected:
    void SetUp() override { audio_session_debug_reset(); }
    void TearDown() override { audio_session_debug_reset(); }
};

// The set-up of a voice chat, in the order an app makes it: every call recorded, the state kept,
// a second initialise answered "already" without changing anything.
TEST_F(AudioSession, VoiceChatSetUpIsKeptAndRecorded) {
    // Refused because nothing is initialised yet, but still logged: it is the first entry of the
    // list expected below.
    EXPECT_EQ(audio_session_set_category(AS_CATEGORY_PLAY_AND_RECORD), AS_ERR_NOT_INITIALIZED);
    EXPECT_EQ(audio_session_initialize(), 0);
    EXPECT_EQ(audio_session_set_category(AS_CATEGORY_PLAY_AND_RECORD), 0);
    EXPECT_EQ(audio_session_set_default_to_speaker(1), 0);
    EXPECT_EQ(audio_session_set_preferred_sample_rate(16000.0), 0);
    EXPECT_EQ(audio_session_set_mode(AS_MODE_VOICE_CHAT), 0);
    EXPECT_EQ(audio_session_initialize(), AS_ERR_ALREADY_INITIALIZED);
    const audio_session_state s = audio_session_get();
    EXPECT_TRUE(s.initialized);
    EXPECT_EQ(s.category, AS_CATEGORY_PLAY_AND_RECORD);
    EXPECT_EQ(s.default_to_speaker, 1u);
    EXPECT_EQ(s.preferred_sample_rate, 16000.0);
    EXPECT_EQ(s.mode, AS_MODE_VOICE_CHAT);
    EXPECT_EQ(audio_session_debug_calls(),
              (strings{"category plar -> " + std::to_string(AS_ERR_NOT_INITIALIZED), "initialize",
                       "category plar", "speaker 1", "rate 16000", "mode vcct",
                       "initialize -> " + std::to_string(AS_ERR_ALREADY_INITIALIZED)}));
}

// Values the session does not take, and injected failures, leave the state as it was.
TEST_F(AudioSession, RefusedValuesChangeNothing) {
    ASSERT_EQ(audio_session_initialize(), 0);
    // The calls run while this array is built, in the order of the rows; the loop afterwards only
    // compares results.
    const struct {
        int32_t got;
        int32_t want;
    } rows[] = {
        {audio_session_set_category(0x12345678), AS_ERR_UNSUPPORTED},
        {audio_session_set_mode(0), AS_ERR_UNSUPPORTED},
        {audio_session_set_default_to_speaker(2), AS_ERR_PARAM},
        {audio_session_set_preferred_sample_rate(0), AS_ERR_PARAM},
        {audio_session_set_preferred_sample_rate(-8000), AS_ERR_PARAM},
        {audio_session_set_preferred_sample_rate(384000), AS_ERR_PARAM},
    };
    for (const auto &r : rows) EXPECT_EQ(r.got, r.want);
    // The first rate call uses up the -12 and stores nothing; the second finds no failure left and
    // stores 8000.
    audio_session_debug_fail(as_op::rate, -12);
    EXPECT_EQ(audio_session_set_preferred_sample_rate(16000), -12);
    EXPECT_EQ(audio_session_set_preferred_sample_rate(8000), 0) << "a failure is injected once";
    const audio_session_state s = audio_session_get();
    EXPECT_EQ(s.category, AS_CATEGORY_SOLO_AMBIENT);
    EXPECT_EQ(s.mode, AS_MODE_DEFAULT);
    EXPECT_EQ(s.default_to_speaker, 0u);
    EXPECT_EQ(s.preferred_sample_rate, 8000.0);
}

// The hardware rate is the rate the voice unit runs its device at, while it runs.
TEST_F(AudioSession, HardwareRateIsTheVoiceUnitsDeviceRate) {
    // Refused while any unit exists, so an earlier test must have disposed of its units.
    ASSERT_EQ(au_backend_set("virtual"), 0);
    EXPECT_EQ(audio_session_hardware_sample_rate(), 0.0);
    const au_component_desc d{au_fourcc("auou"), au_fourcc("vpio"), au_fourcc("appl"), 0, 0};
    au_component *c = au_component_find_next(nullptr, &d);
    ASSERT_NE(c, nullptr);
    au_unit *u = nullptr;
    ASSERT_EQ(au_component_instance_new(c, &u), 0);
    au_stream_format f{};
    f.sample_rate = 8000;
    f.format_id = AU_FORMAT_LPCM;
    f.format_flags = AU_FORMAT_FLAG_SIGNED_INTEGER | AU_FORMAT_FLAG_PACKED;
    f.bytes_per_packet = f.bytes_per_frame = 2;
    f.frames_per_packet = f.channels = 1;
    f.bits_per_channel = 16;
    // Only the speaker's format changes. The microphone side stays at its default 16000 Hz, which
    // au_unit_initialize accepts because input is not enabled.
    ASSERT_EQ(au_unit_set_property(u, AU_PROP_STREAM_FORMAT, AU_SCOPE_INPUT, 0, &f, sizeof f), 0);
    ASSERT_EQ(au_unit_initialize(u), 0);
    ASSERT_EQ(au_output_unit_start(u), 0);
    EXPECT_EQ(audio_session_hardware_sample_rate(), 8000.0);
    ASSERT_EQ(au_output_unit_stop(u), 0);
    EXPECT_EQ(audio_session_hardware_sample_rate(), 0.0);
    // Brings the count of units back down, without which the backend could not be set again.
    EXPECT_EQ(au_component_instance_dispose(u), 0);
}

}  // namespace
