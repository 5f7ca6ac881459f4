// The virtual backend of voice_unit: the test is the sound device. It steps the started unit's
// callbacks with the frame counts and host times it chooses, gives the microphone its samples and
// takes what the speaker played. An optional echo path feeds the speaker's output back into the
// microphone after a delay at a gain, added to the samples the test gives.
//
// Samples are 16-bit, interleaved in the unit's channel count (the units of this project are
// mono). Calls may come from any thread; each step runs the callbacks on the calling thread and
// au_output_unit_stop waits for a step in progress.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// One period: the input callback for `frames` captured frames (the microphone's queued samples,
// silence when none are left, plus the echo), then the render callback for `frames` frames.
// 0, or -1 when no unit of the virtual backend runs (nothing is done).
int au_virtual_cycle(uint32_t frames, uint64_t host_time_ns);
// Only the input callback of one period / only the render callback.
int au_virtual_input(uint32_t frames, uint64_t host_time_ns);
int au_virtual_output(uint32_t frames, uint64_t host_time_ns);

// Samples for the microphone, captured in order by the next periods.
void au_virtual_feed(const int16_t *samples, size_t count);
// Microphone samples given and not yet captured.
size_t au_virtual_fed_left();
// Takes (and forgets) everything the speaker played since the last take (at most the last 60 s).
std::vector<int16_t> au_virtual_take_played();

// Speaker output back into the microphone `delay_ms` later at `gain_db`; a negative delay turns
// the path off (the default).
void au_virtual_set_echo(double delay_ms, double gain_db);
// The most frames one callback asks for, which the unit announces (default 4096); takes effect
// for the next start.
void au_virtual_set_max_frames(uint32_t frames);
// Back to the defaults: no samples queued or played, no echo, 4096 frames.
void au_virtual_reset();
