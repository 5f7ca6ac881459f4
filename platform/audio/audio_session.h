// audio_session: the phone platform's audio session, on this machine.
//
// An app that plays and records sets the session up before it opens its sound devices: it
// initialises the session, picks the category (play and record), overrides the default route
// to the speaker, asks for a preferred hardware sample rate and sets the mode (voice chat).
// Nothing routes sound here: the session keeps what it was told and records every call for
// tests, and the hardware rate it reports is the one at which the voice unit (voice_unit.h)
// opened its sound device.
//
// Calls may come from any thread. Results are 0 or one of the AS_ERR_ codes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

enum : int32_t {
    AS_ERR_PARAM = -50,                       // a value out of range
    AS_ERR_ALREADY_INITIALIZED = 0x696e6974,  // 'init': initialise called before (not a failure)
    AS_ERR_NOT_INITIALIZED = 0x21696e69,      // '!ini': a property before initialise
    AS_ERR_UNSUPPORTED = 0x3f637479,          // '?cty': a category or mode the session does not know
};

enum : uint32_t {
    AS_CATEGORY_AMBIENT = 0x616d6269,          // 'ambi'
    AS_CATEGORY_SOLO_AMBIENT = 0x736f6c6f,     // 'solo'
    AS_CATEGORY_MEDIA_PLAYBACK = 0x6d656470,   // 'medp'
    AS_CATEGORY_RECORD_AUDIO = 0x72656361,     // 'reca'
    AS_CATEGORY_PLAY_AND_RECORD = 0x706c6172,  // 'plar'
};

enum : uint32_t {
    AS_MODE_DEFAULT = 0x64666c74,          // 'dflt'
    AS_MODE_VOICE_CHAT = 0x76636374,       // 'vcct'
    AS_MODE_VIDEO_RECORDING = 0x76726364,  // 'vrcd'
    AS_MODE_MEASUREMENT = 0x6d736d74,      // 'msmt'
};

// 0, or AS_ERR_ALREADY_INITIALIZED after the first call.
int32_t audio_session_initialize();
int32_t audio_session_set_category(uint32_t category);
// 1: play on the speaker when nothing else is plugged in; 0: the receiver.
int32_t audio_session_set_default_to_speaker(uint32_t on);
// A rate above 0 and at most 192000 Hz.
int32_t audio_session_set_preferred_sample_rate(double hz);
int32_t audio_session_set_mode(uint32_t mode);

struct audio_session_state {
    bool initialized = false;
    uint32_t category = AS_CATEGORY_SOLO_AMBIENT;
    uint32_t default_to_speaker = 0;
    double preferred_sample_rate = 0;  // 0: none asked
    uint32_t mode = AS_MODE_DEFAULT;
};
audio_session_state audio_session_get();
// The rate the sound device runs at now: the voice unit's device rate, 0 while no unit runs.
double audio_session_hardware_sample_rate();

// ---- what tests look at ----------------------------------------------------------------------

enum class as_op { initialize, category, speaker, rate, mode };
// Every call since the last reset, as "initialize", "category plar", "speaker 1",
// "rate 16000", "mode vcct", each followed by " -> <result>" when the result was not 0.
std::vector<std::string> audio_session_debug_calls();
// Forgets the calls and failures and puts the session back to its first state.
void audio_session_debug_reset();
// The next call of `op` answers `status` (and changes nothing).
void audio_session_debug_fail(as_op op, int32_t status);
