// The engine's audio thread (mec_audio.cpp).
#pragma once
#include <cstdint>

struct mec_obj;

// Starts the thread that hands the mixer's frames to on_pack (E held). 0 / -1.
int64_t mec__audio_thread_start(mec_obj *engine);
// Stops it (E held, released while waiting for it to end). False when called on the audio thread
// itself: the thread then frees the mixer and the audio buffer, which the caller must leave alone.
bool mec__audio_thread_stop(mec_obj *engine);
// Audio threads not yet ended (a thread left to itself by a destroy on it ends a little later).
int64_t mec__audio_threads();
