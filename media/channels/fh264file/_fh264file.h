// The raw H.264 file family: files of an H.264 Annex-B byte stream (NAL units behind 00 00 01 or
// 00 00 00 01 start codes) in the media graph. Its factory ("fh264file.a") registers the classes
// "h264file_read" (a file, or bytes pushed by a control, played as one sample per NAL unit, paced
// at a frame rate) and "h264file_write" (the H.264 samples it receives written as a byte stream).
//
// The read channel keeps a ring of bytes between two threads of its own: the reader thread fills
// it from the file in blocks of a tenth of the ring, the sender thread cuts the next NAL unit out
// of it and writes it when its frame is due. Each thread runs its step every 10 ms through
// media_channel_call, so under the channel's lock: steps, controls and the destroy handler never
// overlap, and the ring needs no lock of its own. Only the threads' run flags and ids are read
// without the lock (atomics). At the end of a file both threads stop and the channel stays until
// the graph destroys it; its "destroy" returns once both threads have ended.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "mmedia/media_channel.h"
#include "mmedia/media_format.h"

// Family data (the factory's obj.data from "create" to "destroy").
struct fh264file_factory_data {
    media_channel_class *read_class;  // registered first
    media_channel_class *write_class;
};

// Data of an h264file_read channel (its obj.data from "create" to "destroy").
struct h264file_read_data {
    int64_t width;   // from the SPS, rounded up to a multiple of 16
    int64_t height;  // likewise
    int64_t pause;
    std::atomic<int64_t> reader_thread{0};  // non-zero while the reader thread runs
    std::atomic<int64_t> reader_run{0};
    std::atomic<int64_t> sender_thread{0};
    std::atomic<int64_t> sender_run{0};
    FILE *file;  // null in push mode
    uint8_t *read_buf;
    uint64_t read_buf_size;
    uint64_t read_pending;  // bytes in read_buf not yet moved to the ring
    uint8_t *ring;
    uint64_t ring_size;
    uint64_t ring_count;
    uint64_t ring_start;
    uint64_t want_bytes;  // size of the last append the ring refused (0 once one fits)
    int64_t nal_started;  // the stream's first start code has been passed
    int64_t eof;          // the reader reached the end of the file
    uint64_t start_tick;  // steady ms: creation, the origin of time stamps
    uint64_t base_tick;   // steady ms: start of the current pacing run
    uint64_t frame_counts;
    uint64_t frames_since_base;
    double speed;
    int64_t fps;
    int64_t step;  // send one more NAL unit, then pause
    media_ostream *ostream;
    video_h264_fmt format;
    uint64_t skipped_nals;  // NAL units dropped for being larger than the ring
    int64_t skipping;       // the bytes of such a unit are being dropped up to the next start code
};

// Data of an h264file_write channel.
struct h264file_write_data {
    FILE *file;
};

// The entry the media module calls with "create", "start", "stop" and "destroy". 0, or non-zero
// for a failed or unknown command (logged).
int64_t fh264file_factory_entry(media_factory *factory, media_event *event);
int64_t fh264file_factory_on_create(media_factory *factory, media_event *event);
int64_t fh264file_factory_on_register(media_factory *factory, media_event *event);
int64_t fh264file_factory_on_destroy(media_factory *factory, media_event *event);

// Read class.
int64_t h264file_read_channel_on_event(media_channel *channel, media_event *event);
int64_t h264file_read_channel_on_create(media_channel *channel, media_event *event);
int64_t h264file_read_channel_on_ctrl(media_channel *channel, media_event *event);
int64_t h264file_read_channel_on_destroy(media_channel *channel, media_event *event);
// The SPS and PPS from the first of each among the NAL units of Annex-B bytes into `fmt` (and the
// channel data's picture size). 0 when both were found, else -1.
int64_t h264file_read_channel__get_config(media_channel *channel, const uint8_t *bytes, uint64_t len,
                                          video_h264_fmt *fmt);
// The two steps the threads run (media_channel_call routines; `param` is ignored); a thread ends on
// a result above 0. The reader step: 0 (goes on), 1 (the whole file is in the ring, or no file),
// -2 (a read error; the thread ends too). The sender step: 0 (goes on), 1 (the file's last NAL
// unit was sent), 2 (no channel data), -1 (a sample could not be made; logged, the thread goes on).
int64_t h264file_read_channel__reader_step(media_channel *channel, void *param, media_event *event);
int64_t h264file_read_channel__sender_step(media_channel *channel, void *param, media_event *event);

// Write class.
int64_t h264file_write_channel_on_event(media_channel *channel, media_event *event);
int64_t h264file_write_channel_on_create(media_channel *channel, media_event *event);
int64_t h264file_write_channel_on_write(media_channel *channel, media_istream *istream, media_sample *sample,
                                        media_event *event);

// Test seam: with `manual_steps` set, read channels created from now on start no thread; the test
// (or a fuzz target) runs the two steps itself.
struct fh264file_test_hooks {
    bool manual_steps;
};
void fh264file__set_test_hooks(const fh264file_test_hooks *hooks);
