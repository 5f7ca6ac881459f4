/*
 * Keeps one process-wide session: its settings, a text log of the calls and a list of failures to
 * inject. The calls that change it share one pattern under a single mutex: log the call, hand out
 * an injected failure, check the initialised flag, check the value if there is one, then store. A
 * refused call therefore leaves a log entry and no other change to the settings. The hardware rate
 * is not kept here but read from the voice unit.
 */
#include "platform/audio/audio_session.h"

#include <cstdio>
#include <mutex>

#include "platform/audio/voice_unit.h"

namespace {

std::mutex g_m;
audio_session_state g_state;
std::vector<std::string> g_calls;
struct injected {
    as_op op;
    int32_t status;
};
std::vector<injected> g_fail;

// Takes the bytes from the highest down, so 0x706c6172 reads "plar". A byte outside printable
// ASCII becomes '?': 0x12345678 gives "?4Vx".
std::string fourcc(uint32_t v) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((v >> shift) & 0xff);
        s += c >= 0x20 && c < 0x7f ? c : '?';
    }
    return s;
}

// Records the call; the injected failure for `op`, taken, or 0.
int32_t enter(as_op op, const std::string &call) {
    g_calls.push_back(call);
    // The oldest match goes first, so failures queued for one operation are handed out in order,
    // one per call.
    for (auto it = g_fail.begin(); it != g_fail.end(); ++it)
        if (it->op == op) {
            const int32_t s = it->status;
            g_fail.erase(it);
            return s;
        }
    return 0;
}

// Must follow enter() with g_m still held: back() is then this call's own entry.
int32_t leave(int32_t r) {
    if (r != 0) g_calls.back() += " -> " + std::to_string(r);
    return r;
}

bool known_category(uint32_t c) {
    return c == AS_CATEGORY_AMBIENT || c == AS_CATEGORY_SOLO_AMBIENT || c == AS_CATEGORY_MEDIA_PLAYBACK ||
           c == AS_CATEGORY_RECORD_AUDIO || c == AS_CATEGORY_PLAY_AND_RECORD;
}

bool known_mode(uint32_t m) {
    return m == AS_MODE_DEFAULT || m == AS_MODE_VOICE_CHAT || m == AS_MODE_VIDEO_RECORDING ||
           m == AS_MODE_MEASUREMENT;
}

}  // namespace

int32_t audio_session_initialize() {
    std::lock_guard<std::mutex> g(g_m);
    if (const int32_t f = enter(as_op::initialize, "initialize")) return leave(f);
    if (g_state.initialized) return leave(AS_ERR_ALREADY_INITIALIZED);
    g_state.initialized = true;
    return 0;
}

int32_t audio_session_set_category(uint32_t category) {
    std::lock_guard<std::mutex> g(g_m);
    if (const int32_t f = enter(as_op::category, "category " + fourcc(category))) return leave(f);
    if (!g_state.initialized) return leave(AS_ERR_NOT_INITIALIZED);
    if (!known_category(category)) return leave(AS_ERR_UNSUPPORTED);
    g_state.category = category;
    return 0;
}

int32_t audio_session_set_default_to_speaker(uint32_t on) {
    std::lock_guard<std::mutex> g(g_m);
    if (const int32_t f = enter(as_op::speaker, "speaker " + std::to_string(on))) return leave(f);
    if (!g_state.initialized) return leave(AS_ERR_NOT_INITIALIZED);
    if (on > 1) return leave(AS_ERR_PARAM);
    g_state.default_to_speaker = on;
    return 0;
}

int32_t audio_session_set_preferred_sample_rate(double hz) {
    std::lock_guard<std::mutex> g(g_m);
    char text[48];
    std::snprintf(text, sizeof text, "rate %g", hz);
    if (const int32_t f = enter(as_op::rate, text)) return leave(f);
    if (!g_state.initialized) return leave(AS_ERR_NOT_INITIALIZED);
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too.
    if (!(hz > 0 && hz <= 192000)) return leave(AS_ERR_PARAM);
    g_state.preferred_sample_rate = hz;
    return 0;
}

int32_t audio_session_set_mode(uint32_t mode) {
    std::lock_guard<std::mutex> g(g_m);
    if (const int32_t f = enter(as_op::mode, "mode " + fourcc(mode))) return leave(f);
    if (!g_state.initialized) return leave(AS_ERR_NOT_INITIALIZED);
    if (!known_mode(mode)) return leave(AS_ERR_UNSUPPORTED);
    g_state.mode = mode;
    return 0;
}

audio_session_state audio_session_get() {
    std::lock_guard<std::mutex> g(g_m);
    return g_state;
}

double audio_session_hardware_sample_rate() {
    return au_device_sample_rate();
}

std::vector<std::string> audio_session_debug_calls() {
    std::lock_guard<std::mutex> g(g_m);
    return g_calls;
}

void audio_session_debug_reset() {
    std::lock_guard<std::mutex> g(g_m);
    g_calls.clear();
    g_fail.clear();
    // The initialised flag falls back to false as well, so the next user must initialise again.
    g_state = audio_session_state{};
}

void audio_session_debug_fail(as_op op, int32_t status) {
    std::lock_guard<std::mutex> g(g_m);
    g_fail.push_back({op, status});
}
