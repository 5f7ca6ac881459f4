// PCM wave files for diagnostic sound dumps (engine microphone, audio mixer).
#pragma once
#include <cstdint>
#include <cstdio>

struct wav_desc {
    uint64_t channels;     // 1 or 2
    uint64_t sample_rate;  // samples per second per channel, not 0
    uint64_t sample_bits;  // a non-zero multiple of 8
};

// One open wave file. Until it is closed the data go to `tmp_name` beside the target, whose
// first 44 bytes stay zero; wav_close writes the header and renames it to `name`, so a file
// under the real name is always a complete wave file.
struct wav_file {
    char tag[8];  // "wave    "
    uint64_t name_len;
    char *name;  // the target path, kept behind the record
    char mode;   // 'w'
    uint64_t channels;
    uint64_t sample_rate;
    uint64_t sample_bits;
    uint64_t frame_size;  // channels * sample_bits / 8
    FILE *fp;
    uint64_t written;  // bytes in the file, the 44-byte header included
    char *tmp_name;
};

// Opens a new wave file for writing (mode "w"; "r" is not supported). Null on failure.
wav_file *wav_open(const char *filename, const char *mode, const wav_desc *desc);

// Results of wav_write and wav_close.
enum : int64_t {
    WAV_ERR_PARAM = -1,  // bad arguments (wav_close: anything but an open wave file)
    WAV_ERR_GAP = -2,    // a gap over 1 MiB
    WAV_ERR_WRITE = -4,  // a write failed
};
// A dump named <wave_log><module>-<type>-YYYYMMDD-hhmmss-<id>-<count>.wav when the environment
// variables "wave_log" (path prefix) and "wave_log_module" (a list containing `module`) ask for
// it; null when no dump is wanted or it cannot be opened.
wav_file *wav_log_open(const char *module, const char *type, int64_t id, uint64_t sample_bits,
                       uint64_t sample_rate, uint64_t channels);
// Appends `size` bytes (whole frames) of samples whose first one belongs at `tick` ms from the
// start of the dump: a gap up to there is filled with silence, placed on a whole frame.
// 0; WAV_ERR_PARAM; WAV_ERR_GAP a gap over 1 MiB (nothing written); WAV_ERR_WRITE.
int64_t wav_write(wav_file *file, uint64_t size, const void *data, int64_t tick);
// Writes the header, closes the file and frees the record. 0, or -1 for anything but an open
// wave file.
int64_t wav_close(wav_file *file);
