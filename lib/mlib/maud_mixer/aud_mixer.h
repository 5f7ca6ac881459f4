// aud_mixer: collects the decoded PCM of every playing source and hands it out in frames of a
// fixed size to one reader.
//
// There is no sample arithmetic: all lines append their bytes to one shared frame being filled;
// each frame that becomes full joins the tail of one first-in first-out queue. The reader takes
// the oldest frame, waiting on the mixer's counting event when the queue is empty.
//
// One module-wide lock covers every mixer and line; get_frame releases it only while it waits.
#pragma once
#include <cstdint>

struct mevent_obj;
struct wav_file;

struct aud_mixer_frame {
    aud_mixer_frame *prev, *next;  // ring links, oldest first
    int64_t time_stamp;            // ms, of the call that completed the frame
    uint64_t filled;               // bytes filled so far
    unsigned char data[];          // frame_bytes of PCM
};

struct aud_mixer_obj;

struct aud_mixer_line {
    char tag[8];  // "adml    " while alive, "ADML    " once destroyed
    aud_mixer_line *prev, *next;
    aud_mixer_obj *mixer;
    wav_file *dump;  // opened at the first frame this line completes
    int64_t dump_first_ts;
    uint64_t dump_bytes;
};

struct aud_mixer_obj {
    char tag[8];  // "admx    " while alive, "ADMX    " once destroyed
    int64_t sample_bits, sample_rate, channels;
    uint32_t frame_samples;
    uint64_t frame_bytes;  // channels * frame_samples * 2
    mevent_obj *event;     // set once by every add_data that completed a frame
    int64_t line_counts;
    aud_mixer_line *lines;     // ring in creation order
    aud_mixer_frame *filling;  // the shared frame being filled, or none
    int64_t frame_counts;
    aud_mixer_frame *frames;  // queue ring, oldest first
    int64_t waiters;          // readers inside get_frame's wait; destroy frees only at 0
    wav_file *dump;
    int64_t dump_first_ts;
    uint64_t dump_bytes;
};

// Mixer for 16-bit, 16000 Hz PCM with `channels` channels (1..32) and frames of `frame_samples`
// (low 32 bits not 0). Null on a bad parameter or when memory runs out (logged).
aud_mixer_obj *aud_mixer_create(int64_t sample_bits, int64_t sample_rate, int64_t channels,
                                int64_t frame_samples);
// Wakes a reader waiting in get_frame, waits for it to leave, then frees the mixer, its lines and
// its frames. 0, or -1 for anything but a live mixer.
int64_t aud_mixer_destroy(aud_mixer_obj *mixer);
// A new input line at the tail of the mixer's ring; null on failure (logged).
aud_mixer_line *aud_mixer_line_create(aud_mixer_obj *mixer);
// Unlinks and frees the line; frames it already completed stay queued. 0 or -1.
int64_t aud_mixer_line_destroy(aud_mixer_line *line);
// Appends `data_size` bytes to the shared frame, queueing every frame that becomes full with
// `time_stamp`. The format arguments only describe the line's debug dump. 0 or -1.
int64_t aud_mixer_line_add_data(aud_mixer_line *line, int64_t time_stamp, int64_t sample_bits,
                                int64_t sample_rate, int64_t channel_counts, int64_t data_size,
                                const void *data);
// Copies the oldest queued frame into `buf` (at least frame_bytes), waiting at most about twice
// `time_wait` ms for one. 0 with *data_size = frame bytes (and *time_stamp when asked), or 0 with
// *data_size = 0 when nothing arrived; -1 bad arguments; -2 the mixer was destroyed meanwhile.
int64_t aud_mixer_get_frame(aud_mixer_obj *mixer, int64_t time_wait, void *buf, int64_t buf_size,
                            int64_t *data_size, int64_t *time_stamp);
// Readers currently waiting inside get_frame (under the module lock); for tests.
int64_t aud_mixer__waiters(aud_mixer_obj *mixer);
