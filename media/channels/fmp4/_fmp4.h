// The mp4 channel family: recordings in MP4 files in the media graph. Its factory ("fmp4.a")
// registers the classes "mp4_read" (plays one MP4 file, or the segments of an m3u8 recording
// index in order, as a "video" "h264/nal" and an "audio" "aac/adts" stream) and "mp4_write" (records
// the H.264 and AAC samples it receives into one MP4 file, or into a recording index: segments of
// a target length in one folder per day, a day list per day and a root list of the day lists).
//
// Threads and locks. A read channel has one thread of its own that runs a read pass every 4 ms
// through media_channel_call, so under the channel's lock, like every control; the thread reads
// only atomics without the lock (the track states, its run flag and its id). Its "destroy" returns
// once the thread has ended. A write channel has no thread: it works on the thread that delivers
// its samples, under its lock. Both re-read their data after every call that gives the lock up
// (a control or notification they raise), since a control, another writer or the destruction may
// have run meanwhile.
#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "mmedia/media_channel.h"
#include "mmedia/media_format.h"
#include "mmp4/mp4_lib.h"
#include "mplaylist/m3u8.h"
#include "mmedia_format/audio_aac.h"

struct speed_statistic;

// Family data (the factory's obj.data from "create" to "destroy").
struct fmp4_factory_data {
    media_channel_class *read_class;  // registered first
    media_channel_class *write_class;
};

// Track states of a read channel.
enum : uint32_t {
    mp4_track_none = 0,
    mp4_track_playing = 1,
    mp4_track_stopped = 2,  // after a locate or read error
    mp4_track_finished = 3,
    mp4_track_paused = 4,
};

struct mp4_read_track {
    std::atomic<uint32_t> state{mp4_track_none};  // read by the thread without the lock
    media_ostream *stream;
    mp4_track *track;
    uint64_t next_no;
    mp4_sample_info info;
};

// Data of an mp4_read channel (its obj.data from "create" to "destroy"). Everything but the atomics
// is read and changed under the channel's lock.
struct mp4_read_data {
    std::string src_path;
    uint64_t index_mode;
    uint64_t notify_finished;  // registry id of a media_handle_callback_rec, 0 for none
    uint64_t whole_finished;   // the whole playback has ended (nothing played since)
    m3u8_list *root_list;
    int64_t whole_pos;   // s
    int64_t whole_time;  // s since 1970
    int64_t play_start_time;
    uint64_t play_start_tick;
    uint64_t play_started;
    m3u8_item *seg;
    int64_t seg_pos;
    int64_t seg_time;
    uint64_t seg_done;  // the current segment has been played to its end
    mp4_file *file;
    uint64_t file_size;  // bytes: no sample of the file can be larger
    uint64_t base_tick;  // steady ms: the sample at file time base_pos is due then
    int64_t base_pos;    // ms
    int64_t play_pos;    // ms
    mp4_read_track video;
    mp4_read_track audio;
    aac_config_info aac_config;
    double speed;
    uint64_t end_exit;
    uint64_t start_paused;
    uint64_t stepping;
    uint64_t steps_pending;
    int64_t init_kbps;
    int64_t kbps;
    int64_t byte_limit;  // bytes per second, 0: paced by the time stamps
    speed_statistic *stat;
    int64_t width;
    int64_t height;
    std::atomic<int64_t> thread{0};  // non-zero while the thread runs
    std::atomic<int64_t> running{0};
    // Raised by every change of file, position or play state: a pass that gave the lock up (to
    // write a sample) and finds it changed stops where it is.
    uint64_t gen;
};

// A sample an mp4_write channel holds while its first file waits for the formats of its streams.
struct mp4_pending_sample {
    media_istream *istream;
    bool video, idr;
    uint64_t key;
    int64_t ts;
    std::string data;
    std::string minor;
    uint64_t media_kind;
    bool has_vfmt, has_afmt;
    video_h264_fmt vfmt;
    audio_aac_fmt afmt;
};

// Data of an mp4_write channel.
struct mp4_write_data {
    uint64_t index_mode;
    int64_t target_duration;  // s
    int64_t target_duration_ms;
    int64_t media_sequence;
    m3u8_list *root_list;
    std::string dst_path;
    uint64_t dst_dir_len;  // up to and including its last separator
    std::string list_path;
    m3u8_list *day_list;
    int64_t day_time;
    struct tm day_tm;
    std::string day_stem;   // name of the day's first segment without ".mp4": the day list's name
    std::string file_path;  // the open segment's final name (written as file_path + ".part")
    uint64_t file_base_len;
    int64_t file_time;
    struct tm file_tm;
    uint64_t file_start_ts;
    uint64_t last_ts;
    uint64_t written_bytes;
    mp4_file *open_file;
    // Index mode: an exclusive lock on the open segment from its creation to its listing, so that
    // a recorder starting on the same index leaves it alone (a lock dies with its process).
    int lock_fd = -1;
    uint8_t aac_config[16];  // the open file's AudioSpecificConfig (its track points at these bytes)
    uint64_t aac_config_len;
    // The video access unit being put together: units without a picture and units of one time
    // stamp are joined into one MP4 sample.
    std::string au;
    int64_t au_ts;
    uint64_t au_key;
    uint64_t au_slice;
    uint64_t au_idr;
    media_istream *au_istream;
    video_h264_fmt au_format;
    // The channel's first file opens once a video and a sound stream are linked with their
    // formats, or after a second of waiting: every file of a recording has the same tracks in the
    // same order (video first), also when the sound is linked and sent first. Until then its
    // samples are held here, in arrival order.
    uint64_t first_opened;
    std::vector<mp4_pending_sample> pending;
    uint64_t pending_bytes;
    uint64_t wait_tick;  // steady ms at the first sample held
    // A segment's cut on a key frame waits for the sound: the graph brings each stream on its own,
    // so sound stamped before the key frame may come after it. Until a sound sample at or past
    // the key frame comes (or half a second of pictures, or a second of waiting), the pictures
    // from the key frame on are held in `pending` and the earlier sound still goes to the segment
    // the cut ends.
    uint64_t cut_holding;
    int64_t cut_ts;
    // The samples held are being written because the recording (or one of its streams) stops: a
    // cut still held is not made, its pictures end the open segment, which has the sound up to
    // them (a segment opened then would hold those pictures alone, without the sound for them,
    // which had not come yet).
    uint64_t stopping;
    // The longest interval between two key frames of a video stream seen (ms): a segment is cut
    // at the first key frame past the target duration, so it may run this much longer.
    uint64_t key_gap_ms;
    int64_t last_key_ts;
    media_istream *last_key_istream;
    // A run of refused sample writes (a full disk), carried from file to file (see
    // mp4_file.write_failing), and a run of files that could not be opened: each said once.
    int64_t write_failing;
    uint64_t write_refused;
    uint64_t create_failing;
};

// The entry the media module calls with "create", "start", "stop" and "destroy". 0, or non-zero
// for a failed or unknown command (logged).
int64_t fmp4_factory_entry(media_factory *factory, media_event *event);
int64_t fmp4_factory_on_create(media_factory *factory, media_event *event);
int64_t fmp4_factory_on_register(media_factory *factory, media_event *event);
int64_t fmp4_factory_on_destroy(media_factory *factory, media_event *event);

// Read class.
int64_t mp4_read_channel_on_event(media_channel *channel, media_event *event);
int64_t mp4_read_channel_on_create(media_channel *channel, media_event *event);
int64_t mp4_read_channel_on_ctrl(media_channel *channel, media_event *event);
int64_t mp4_read_channel_on_destroy(media_channel *channel, media_event *event);
// One read pass (a media_channel_call routine; `call_param` is ignored). 0, -1 (no sample could be
// made), -2 (no ADTS header).
int64_t mp4_read_channel_on_read(media_channel *channel, void *call_param, media_event *event);

// Write class.
int64_t mp4_write_channel_on_event(media_channel *channel, media_event *event);
int64_t mp4_write_channel_on_create(media_channel *channel, media_event *event);
int64_t mp4_write_channel_on_write(media_channel *channel, media_istream *istream, media_sample *sample,
                                   media_event *event);
int64_t mp4_write_channel_on_destroy(media_channel *channel, media_event *event);

// Test seam: with `manual_passes` set, read channels created from now on start no thread; the test
// (or a fuzz target) runs mp4_read_channel_on_read itself.
struct fmp4_test_hooks {
    bool manual_passes;
};
void fmp4__set_test_hooks(const fmp4_test_hooks *hooks);
