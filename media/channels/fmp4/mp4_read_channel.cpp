// The read channel: one MP4 file, or the segments of an m3u8 recording index in order, played into
// a "video" "h264/nal" and an "audio" "aac/adts" stream, paced by the time stamps and a speed
// factor or by a bandwidth limit.
#include <strings.h>
#include <sys/stat.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <thread>

#include "fmp4/_fmp4.h"
#include "mcore/mthread.h"
#include "mcore/mtime.h"
#include "mcore/printf_ex.h"
#include "mcore/speed_statistic.h"
#include "mmedia/media_handle.h"
#include "mmedia/media_internal.h"

// Samples are pulled from an MP4 file under the channel's lock and written to the streams as they
// fall due. A thread calls the read pass every few milliseconds; the pass serves video, then
// audio, and at a file's end hands over to the step that opens the next segment or reports the
// end. Controls arrive as events and change the same track states, next sample numbers and time
// base. Writes, notifications and stream calls give the lock up, so code after them rechecks that
// the data still belongs to the channel, and a generation counter tells a running pass that
// playback was moved.
PRINTF_EX_MODULE("media.channels.fmp4.mp4_read_channel")

namespace {

// The pause between two passes of the read thread. A sample can go out this much late or a little
// more; the pass makes up for it by sending overdue samples in one go.
constexpr auto kPollPause = std::chrono::milliseconds(4);
// The longest SPS or PPS that is copied into the video format block. A file whose first set is
// longer is treated as having no video.
constexpr uint64_t kMaxSetLen = 128;
constexpr uint64_t kMaxConfigLen = 16;
// The size of an ADTS header without a checksum. This much room is left in front of an AAC frame
// when its sample is allocated.
constexpr uint64_t kAdtsLen = 7;
constexpr uint64_t kVideoFramesPerPass = 4;  // bandwidth mode
constexpr int64_t kAudioLeadMs = 100;        // bandwidth mode: audio kept within this of the video

// While true, creation starts no thread, so nothing is read until mp4_read_channel_on_read is
// called from outside.
std::atomic<bool> g_manual_passes{false};

// A channel is recognised by its event handler, and the result is null for other channels. The
// destroy handler clears obj.data, so comparing this result with a held `d` after the lock was
// given up tells whether `d` is still alive. The held pointer must not be read before that
// comparison.
mp4_read_data *data_of(media_channel *channel) {
    if (!channel || !channel->channel_class ||
        channel->channel_class->channel_on_event != mp4_read_channel_on_event)
        return nullptr;
    return static_cast<mp4_read_data *>(channel->obj.data);
}

// Returned by value, so a name stays readable in a log call after the global guard that protected
// its source is gone.
struct text {
    char s[512];
};
// The copy is made while the global guard is held. Names longer than 511 characters are cut.
text chan_str(const media_channel *c) {
    media__global_guard g(MLOG_AT);
    text t;
    std::snprintf(t.s, sizeof t.s, "%s", media__channel_str(c).s);
    return t;
}

// Both log macros use the locals `channel` and `event` of the function they stand in, and READ_ERR
// also uses `d`. The function name and the tail must be string literals, since they are joined at
// compile time.
#define CTX_ERR(fn, tail, ...)                                                  \
    MLOG_T(1, "err: " fn "(channel[%s], event[%s]) " tail, chan_str(channel).s, \
           media__event_str(event).s __VA_OPT__(, ) __VA_ARGS__)
#define READ_ERR(tail, ...)                                                                            \
    MLOG_T(1, "err: mp4_read_channel_on_read(channel[%s], file[%s], call_param[%p], event[%s]) " tail, \
           chan_str(channel).s, d->file && d->file->path.data ? d->file->path.data : "", nullptr,      \
           media__event_str(event).s __VA_OPT__(, ) __VA_ARGS__)

// Matches the whole name, not a prefix: the lengths are compared first, so the event's text needs
// no terminating zero.
bool sub_is(const media_event *e, const char *s) {
    return e->sub.len == std::strlen(s) && std::memcmp(e->sub.data, s, e->sub.len) == 0;
}

int64_t param_int(media_params *p, const char *key, int64_t def) {
    return p ? media_params_get_int(p, std::strlen(key), key, def) : def;
}

// A key with an empty value counts as absent.
bool param_present(media_params *p, const char *key) {
    const len_str *v = p ? media_params_get(p, std::strlen(key), key) : nullptr;
    return v && v->len;
}

int64_t now_sec() {
    int64_t sec = 0, usec = 0;
    mtime_now(&sec, &usec);
    return sec;
}

// Picture sizes are reported as even numbers: 1079 becomes 1080, and 1080 stays 1080.
uint64_t round_even(uint64_t v) {
    return (v + 1) / 2 * 2;
}

bool present(const mp4_read_track &t) {
    return t.state.load() != mp4_track_none;
}

// A stopped track counts as done just like a finished one, so a track that failed does not keep
// the file from ending. A paused track is not done. With no track present the answer is false,
// which keeps an empty channel from running into the next file.
bool all_done(const mp4_read_data *d) {
    bool any = false;
    for (const mp4_read_track *t : {&d->video, &d->audio}) {
        const uint32_t s = t->state.load();
        if (s == mp4_track_none) continue;
        any = true;
        if (s != mp4_track_stopped && s != mp4_track_finished) return false;
    }
    return any;
}

// Controls act only while a track has both its stream and its track.
bool controllable(const mp4_read_data *d) {
    return (d->video.stream && d->video.track) || (d->audio.stream && d->audio.track);
}

// An absent track keeps its `none` state. If it were set to playing, all_done would wait for a
// track that has no samples.
void set_state(mp4_read_track &t, uint32_t s) {
    if (t.state.load() != mp4_track_none) t.state.store(s);
}

// ---- answers and notifications -----------------------------------------------------------------

int64_t set_text(media_params *p, const char *key, const std::string &v) {
    return media_params_set(p, std::strlen(key), key, v.size(), v.data());
}
int64_t set_int(media_params *p, const char *key, int64_t v) {
    return media_params_set_int(p, std::strlen(key), key, v);
}

// The units differ by key. Segment lengths and starts are in seconds, seg.play.pos is in
// milliseconds. Both play.tick values count from the first read pass of the whole playback,
// seg.play.tick in milliseconds and whole.play.tick in seconds, and are 0 before that pass. The
// seg keys are left out when no segment is current, as with a single MP4.
void answer_fill(mp4_read_data *d, media_params *p) {
    const uint64_t now = mtime_steady_ms();
    if (d->seg) {
        const m3u8_item *s = d->seg;
        set_text(p, "seg.url", s->url.data ? std::string(s->url.data, s->url.len) : "");
        if (d->file && d->file->path.data) set_text(p, "seg.path", d->file->path.data);
        if (s->title.len) set_text(p, "seg.title", std::string(s->title.data, s->title.len));
        set_int(p, "seg.data.duration", s->num);
        set_int(p, "seg.data.time", d->seg_time);
        set_int(p, "seg.data.total_pos", d->seg_pos);
        set_int(p, "seg.play.pos", d->play_pos);
        set_int(p, "seg.play.tick", d->play_started ? static_cast<int64_t>(now - d->play_start_tick) : 0);
    }
    set_int(p, "whole.data.time", d->whole_time);
    set_int(p, "whole.data.pos", d->whole_pos);
    set_int(p, "whole.play.tick", d->play_started ? now_sec() - d->play_start_time : 0);
    set_text(p, "whole.path", d->src_path);
}

// Raises a notification on the channel itself (the lock is given up meanwhile).
void raise_notify(media_channel *channel, mp4_read_data *d, const char *sub, media_event *event) {
    // If the parameter block cannot be made, the notification is dropped and playback goes on.
    // Callers must compare data_of(channel) with `d` afterwards, since the channel may be
    // destroyed while its listeners run.
    media_params *p = media_params_create(0, nullptr);
    if (!p) return;
    answer_fill(d, p);
    media_channel_ctrl(channel, std::strlen(sub), sub, channel, nullptr, p, event);
    media_params_destroy(p);
}

// ---- files -----------------------------------------------------------------------------------------

// A new format for a stream of the channel, the stream held across the call: the graph call
// gives the channel's lock up before it takes the graph's, and the channel's destruction may free
// the stream in between.
int64_t set_format_held(media_channel *channel, media_ostream *s, const void *fmt, uint64_t len,
                        media_event *event) {
    const media__held_ostream held(channel, s);
    return held.get() ? media_ostream_set_format(held.get(), len, fmt, event) : -1;
}

// Makes a stream whose format is the caller's block of `len` bytes. open_file checks data_of after
// this call, because the lock is given up during it.
media_ostream *make_stream(media_channel *channel, const char *major, const char *minor, void *fmt,
                           uint64_t len, media_event *event) {
    media_type t{};
    t.major = len_str{std::strlen(major), const_cast<char *>(major)};
    t.minor = len_str{std::strlen(minor), const_cast<char *>(minor)};
    t.format = fmt;
    t.format_capacity = t.format_len = len;
    return media_ostream_create(channel, &t, nullptr, event);
}

// The whole block is compared byte by byte. This works because open_file clears the block before
// filling it, so the unused bytes behind a short parameter set are equal too. A missing stream or
// format counts as different.
bool same_format(const media_ostream *s, const void *fmt, uint64_t len) {
    const media_type *t = s ? s->type : nullptr;
    return t && t->format && t->format_len == len && std::memcmp(t->format, fmt, len) == 0;
}

// Opens `path` in place of the open file (which stays when this one cannot be opened). 0, or -1.
int64_t open_file(media_channel *channel, mp4_read_data *d, const std::string &path, media_event *event,
                  bool paused = false) {
    const int shown = static_cast<int>(path.size() > 64 ? 64 : path.size());
#define OPEN_ERR(tail, ...)                                                                                 \
    MLOG_T(1, "err: mp4_read_channel__open_file(channel[%s], path[%p{%ld[%*.*s%s]}], ctx_event[%s]) " tail, \
           chan_str(channel).s, static_cast<const void *>(path.c_str()), static_cast<long>(path.size()),    \
           shown, shown, path.c_str(), path.size() > 64 ? "..." : "",                                       \
           media__event_str(event).s __VA_OPT__(, ) __VA_ARGS__)
    // The new file is opened, its tracks found and its streams settled before anything of the old
    // file is replaced. Until then `f` is held by this function alone, so each failing exit has to
    // destroy it.
    mp4_file *f = mp4_file_create(path.c_str(), "rb", 2);
    if (!f) {
        OPEN_ERR("failed when mp4_file_create(). %s:%d\n", MLOG_AT);
        return -1;
    }
    video_h264_fmt vfmt{};
    audio_aac_fmt afmt{};
    mp4_track *vt = nullptr, *at = nullptr;
    // The first SPS and the first PPS in the file's lists describe the stream.
    const mp4_h264_data *sps = f->h264.sps.list, *pps = f->h264.pps.list;
    // Missing or oversized sets mean "no video" and are no error, so the file can still play its
    // sound. Once the sets are usable, a video track that cannot be opened refuses the whole file.
    if (sps && pps && sps->len >= 1 && sps->len <= kMaxSetLen && pps->len >= 1 && pps->len <= kMaxSetLen) {
        vfmt.sps_len = sps->len;
        std::memcpy(vfmt.sps, sps->data, sps->len);
        vfmt.pps_len = pps->len;
        std::memcpy(vfmt.pps, pps->data, pps->len);
        if (!(vt = mp4_file_open_track(f, "h264", 4))) {
            OPEN_ERR("failed when mp4_file_open_track(h264). %s:%d\n", MLOG_AT);
            mp4_file_destroy(f);
            return -1;
        }
    }
    const mp4_aac_data *a = f->aac.adts.list;
    // The same rule for sound: a config of 1 to 16 bytes is needed, otherwise the file plays
    // without audio.
    if (a && a->len >= 1 && a->len <= kMaxConfigLen) {
        afmt.config_len = a->len;
        std::memcpy(afmt.config, a->data, a->len);
        if (!(at = mp4_file_open_track(f, "aac", 3))) {
            OPEN_ERR("failed when mp4_file_open_track(aac). %s:%d\n", MLOG_AT);
            mp4_file_destroy(f);
            return -1;
        }
    }
    if (!vt && !at) {
        OPEN_ERR("missing valid media track. %s:%d\n", MLOG_AT);
        mp4_file_destroy(f);
        return -1;
    }
    // A stream made here goes again when the file is refused.
    media_ostream *made_video = nullptr;
    // For failures after the streams were touched while `d` is still alive. A stream kept from an
    // earlier file is left in place, so listeners connected to it can go on with a later segment.
    auto refuse = [&]() -> int64_t {
        mp4_file_destroy(f);
        if (made_video) {
            if (mp4_read_data *now = data_of(channel); now == d && d->video.stream == made_video)
                d->video.stream = nullptr;
            media_ostream_destroy(made_video, event);
        }
        return -1;
    };
    if (vt) {
        // The stream outlives the file: from the second segment on it is already there and is
        // reused. Width and height need no update when the format is equal, since the same SPS
        // gives the same size.
        if (d->video.stream) {
            // Another picture size or profile (the camera's stream settings changed between two
            // segments): the stream takes the file's format and plays on.
            if (!same_format(d->video.stream, &vfmt, sizeof vfmt)) {
                media_ostream *s = d->video.stream;
                const int64_t r = set_format_held(channel, s, &vfmt, sizeof vfmt, event);
                if (data_of(channel) != d) {  // destroyed while the lock was given up
                    mp4_file_destroy(f);
                    return -1;
                }
                // The stream pointer is compared as well, because the stream's own destroy event
                // clears d->video.stream while the lock is up.
                if (r != 0 || d->video.stream != s) {
                    OPEN_ERR("video data format channed. %s:%d\n", MLOG_AT);
                    return refuse();
                }
                d->width = static_cast<int64_t>(round_even(sps->width));
                d->height = static_cast<int64_t>(round_even(sps->height));
            }
        } else {
            media_ostream *s = make_stream(channel, "video", "h264/nal", &vfmt, sizeof vfmt, event);
            if (data_of(channel) != d) {  // destroyed while the lock was given up
                mp4_file_destroy(f);
                return -1;
            }
            if (!s) {
                OPEN_ERR("failed when media_ostream_create(video). %s:%d\n", MLOG_AT);
                return refuse();
            }
            made_video = d->video.stream = s;
            d->width = static_cast<int64_t>(round_even(sps->width));
            d->height = static_cast<int64_t>(round_even(sps->height));
        }
    }
    if (at) {
        if (d->audio.stream) {
            if (!same_format(d->audio.stream, &afmt, sizeof afmt)) {
                media_ostream *s = d->audio.stream;
                const int64_t r = set_format_held(channel, s, &afmt, sizeof afmt, event);
                if (data_of(channel) != d) {
                    mp4_file_destroy(f);
                    return -1;
                }
                if (r != 0 || d->audio.stream != s) {
                    OPEN_ERR("audio data format channed. %s:%d\n", MLOG_AT);
                    return refuse();
                }
            }
        } else {
            media_ostream *s = make_stream(channel, "audio", "aac/adts", &afmt, sizeof afmt, event);
            if (data_of(channel) != d) {
                mp4_file_destroy(f);
                return -1;
            }
            if (!s) {
                OPEN_ERR("failed when media_ostream_create(audio). %s:%d\n", MLOG_AT);
                return refuse();
            }
            d->audio.stream = s;
        }
        // The decoded sample rate and channel count go into the ADTS header of the frames sent
        // later. On failure they are cleared, so that values from the previous file are not used
        // for this one.
        if (mfmt_audio_aac_config_decode(afmt.config, afmt.config_len, &d->aac_config) != 0)
            d->aac_config = {};
    }
#undef OPEN_ERR
    // From here on nothing can refuse the file and the lock is kept. The old file goes away, and
    // the loop below replaces the track pointers before other code can see them.
    if (d->file) mp4_file_destroy(d->file);
    d->file = f;
    struct stat st {};
    // The read pass uses this as the upper bound for a sample's size. If the size cannot be read
    // it is 0, and then no sample passes that check.
    d->file_size = fstat(fileno(f->fp), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    // `paused` comes from a seek out of a paused playback, `start_paused` from the channel's
    // parameters. Either one makes the tracks wait for a play control.
    const uint32_t start = d->start_paused || paused ? mp4_track_paused : mp4_track_playing;
    for (auto [blk, t] : {std::pair{&d->video, vt}, std::pair{&d->audio, at}}) {
        blk->track = t;
        blk->info = {};
        // Sample numbers start at 1; 0 goes with a missing track.
        blk->next_no = t ? 1 : 0;
        // A track the new file lacks becomes `none` while its stream stays, ready for a later
        // segment that has the track again.
        blk->state.store(t ? start : mp4_track_none);
        if (t) {
            t->is_video = blk == &d->video;
            t->user = blk->stream;
        }
    }
    // Media time 0 of the new file is due right now. next_file moves base_tick afterwards when the
    // file continues a previous one.
    d->base_pos = 0;
    d->play_pos = 0;
    d->base_tick = mtime_steady_ms();
    d->seg_done = 0;
    d->whole_finished = 0;
    // A read pass that gave the lock up in a write sees the new number and stops, instead of going
    // on with tracks of the old file.
    ++d->gen;
    return 0;
}

// Where the open file's media ends on its time line (ms): the end of its video (a segment is cut
// where the next one's first picture starts), else of its sound.
int64_t file_end_ms(const mp4_read_data *d) {
    const mp4_read_track &t = d->video.track ? d->video : d->audio;
    return t.track ? static_cast<int64_t>(mp4_track_end_ms(t.track)) : d->play_pos;
}

void call_finished(media_channel *channel, mp4_read_data *d, media_event *event) {
    if (!d->notify_finished) return;
    const auto *rec = static_cast<const media_handle_callback_rec *>(
        media_handle_get(media_handle_callback, d->notify_finished, nullptr));
    if (!rec || !rec->fn) return;
    // The record is copied before the lock is given up, since the handle may be removed meanwhile.
    // The callback runs unlocked so that it can use the channel itself. Callers must not touch `d`
    // after this without checking it again.
    const media_handle_callback_rec copy = *rec;
    media_ctx_event_unlock(event, MLOG_AT);
    copy.fn(copy.user, channel, "finished");
    media_ctx_event_lock(event, MLOG_AT);
}

// The end of the current file: the next segment of the index, or the end of the whole playback.
// Gives the lock up (notifications); returns with `d` possibly changed by a control meanwhile.
int64_t next_file(media_channel *channel, mp4_read_data *d, media_event *event) {
    // seg_done lets a segment's length be added once, even if this function is entered again for
    // the same segment. Opening a file or seeking clears it. With whole_pos 20 and a segment of 10
    // seconds, the position becomes 30.
    if (d->index_mode && d->file && d->seg && !d->seg_done) {
        d->whole_pos += d->seg->num;
        d->whole_time = d->seg_time + d->seg->num;
        d->seg_done = 1;
        // Remembered because a listener may seek to another segment during the notification. The
        // open file then differs and this function must not step on from there.
        mp4_file *before = d->file;
        raise_notify(channel, d, "notify.seg.finished", event);
        if (data_of(channel) != d || d->file != before) return 0;  // a control moved on meanwhile
        // The wish to start paused holds until the first segment has played out; the following
        // ones open playing. While stepping, the flag is left as it is.
        if (!d->stepping) d->start_paused = 0;
    }
    if (d->index_mode && d->root_list) {
        // At creation d->seg is still null, and the walk then yields the first segment. The time
        // and position are walked in locals and stored only together with a segment that did open.
        m3u8_item *it = d->seg;
        int64_t t = d->seg_time, p = d->seg_pos;
        // The next segment goes on where this one ends: its time 0 is due when this file's end
        // is, so that time stamps rise across the join by the media's own steps.
        const bool join = d->file != nullptr;
        // This must be computed before open_file replaces the file and the time base. With
        // base_tick 1000, base_pos 0, an end at 10000 ms and speed 2, the join is due at tick
        // 6000. If the next file is opened at 6003, its time 0 still counts from 6000.
        const double join_tick =
            static_cast<double>(d->base_tick) + static_cast<double>(file_end_ms(d) - d->base_pos) / d->speed;
        // Segments that cannot be opened are logged and skipped, so one damaged recording does not
        // end the playback.
        while ((it = m3u8_list_next(d->root_list, it, &t, &p))) {
            const std::string path = it->path.data ? std::string(it->path.data, it->path.len) : "";
            if (!path.empty() && open_file(channel, d, path, event) == 0) {
                // The test for a positive value matters because a negative double has no defined
                // conversion to an unsigned tick.
                if (join && join_tick > 0) d->base_tick = static_cast<uint64_t>(join_tick);
                d->seg = it;
                d->seg_time = t;
                d->seg_pos = p;
                raise_notify(channel, d, "notify.seg.start", event);
                return 0;
            }
            if (data_of(channel) != d) return 0;
            CTX_ERR("mp4_read_channel__next_file", "failed when mp4_read_channel__open_file(%s). %s:%d\n",
                    path.c_str(), MLOG_AT);
        }
    }
    raise_notify(channel, d, "notify.whole.finished", event);
    if (data_of(channel) != d) return 0;
    // The thread leaves its loop after the current pass. Without end.exit it stays alive and idle,
    // so that a later seek or play control can resume the playback.
    if (d->end_exit) d->running.store(0);
    // From here a callback set by a control is called by that control; one set before is called
    // here (the notification above gave the lock up: either way once).
    d->whole_finished = 1;
    call_finished(channel, d, event);
    return 0;
}

// ---- the thread ------------------------------------------------------------------------------------

void *read_thread(void *arg) {
    auto *channel = static_cast<media_channel *>(arg);
    // Read once without the lock. The pointer stays valid for the whole loop because the destroy
    // handler waits until `thread` is 0 before it frees the data.
    auto *d = static_cast<mp4_read_data *>(channel->obj.data);
    while (d->running.load()) {
        // Nothing playing: every change that makes a track play again sets the time base itself.
        if (d->video.state.load() == mp4_track_playing || d->audio.state.load() == mp4_track_playing) {
            const int64_t r = media_channel_call(channel, mp4_read_channel_on_read, nullptr, nullptr);
            // A nonzero result ends the thread for good. A track that cannot be read does not lead
            // here: the pass stops that track and returns 0.
            if (r != 0) {
                MLOG_T(
                    1,
                    "err: mp4_read_channel_read_thread(channel[%s]) failed when mp4_read_channel_on_read(). "
                    "%s:%d\n",
                    chan_str(channel).s, MLOG_AT);
                break;
            }
        }
        std::this_thread::sleep_for(kPollPause);
    }
    d->thread.store(0);  // the last touch: the destroy handler may free `d` from now on
    return nullptr;
}

}  // namespace

// A null pointer switches the hooks off. The flag is read once at the end of creation, so it must
// be set before the channel is created.
void fmp4__set_test_hooks(const fmp4_test_hooks *hooks) {
    g_manual_passes.store(hooks && hooks->manual_passes);
}

// ---- the read pass ---------------------------------------------------------------------------------

namespace {

// The byte rate of the last second as the bandwidth rule reads it.
uint64_t current_rate(mp4_read_data *d, uint64_t now) {
    speed_statistic *st = d->stat;
    // An empty push moves the statistic on to `now`, so that a rate measured before a quiet spell
    // is not taken for the current one.
    speed_statistic_push(st, now, 0, 0);
    const bool stepped = st->started && st->step_start > st->start_tick;
    // Once a step is complete, nine tenths of the window's rate and the bytes of the running step
    // are added: 100000 and 8000 give 98000. Before that there is no window yet, and the bytes so
    // far are scaled by ten: 5000 give 50000.
    return stepped ? st->levels[0].win_rate * 9 / 10 + st->step_bytes : 10 * st->step_bytes;
}

// The smaller of the located times of the playing tracks.
void update_play_pos(mp4_read_data *d) {
    // The track that lags behind decides: video at 4000 and audio at 3960 give 3960. Were the
    // larger value used, the gate at the start of the next pass would hold back the track that is
    // behind. With no track playing, the old position stays.
    int64_t pos = -1;
    for (const mp4_read_track *t : {&d->video, &d->audio})
        if (t->state.load() == mp4_track_playing && (pos < 0 || static_cast<int64_t>(t->info.time_ms) < pos))
            pos = static_cast<int64_t>(t->info.time_ms);
    if (pos >= 0) d->play_pos = pos;
}

// Writes a sample made of bytes (a parameter set in front of a key frame) to the video stream.
void write_set(media_channel *channel, mp4_read_data *d, const mp4_h264_data *set, int64_t ts,
               const char *what, media_event *event) {
    // A missing set, a vanished stream or a failed allocation skips the set silently; the frame
    // behind it is still sent.
    if (!set || !set->len || !d->video.stream) return;
    media_sample *s = media_sample_create(d->video.stream->type, set->len + 4);
    if (!s) return;
    // The set is written with a four-byte length in front, highest byte first: 25 bytes are
    // announced as 0, 0, 0, 25.
    s->data[0] = static_cast<uint8_t>(set->len >> 24);
    s->data[1] = static_cast<uint8_t>(set->len >> 16);
    s->data[2] = static_cast<uint8_t>(set->len >> 8);
    s->data[3] = static_cast<uint8_t>(set->len);
    std::memcpy(s->data + 4, set->data, set->len);
    s->time_stamp = ts;
    // The low two flag bits are cleared, so the set itself is not marked as a key frame.
    s->flags &= ~uint64_t{3};
    if (media__ostream_write_if_live(channel, d->video.stream, s, event) != 0)
        READ_ERR("failed when media_sample_write() %s. %s:%d\n", what, MLOG_AT);
    media_sample_destroy(s);
}

}  // namespace

// One pass: a coarse gate decides whether to do anything, then the tracks are served in turn, and
// a file whose tracks are done is handed to next_file. The result is 0 for ordinary ends,
// including a failed track. A negative value, for a failed allocation or ADTS header, ends the
// read thread.
int64_t mp4_read_channel_on_read(media_channel *channel, void *, media_event *event) {
    mp4_read_data *d = data_of(channel);
    if (!d || (!d->video.track && !d->audio.track)) return 0;
    const uint64_t now = mtime_steady_ms();
    // The clocks start with the first pass, not at opening, so the time spent between creation and
    // this pass does not make the first samples overdue.
    if (!d->play_started) {
        d->play_started = 1;
        d->play_start_tick = now;
        d->base_tick = now;
        d->play_start_time = now_sec();
    }
    const uint64_t gen = d->gen;
    mp4_file *const file = d->file;
    // data_of has to be tested first: if the channel's data is gone, the other two comparisons
    // would read freed memory.
    auto changed = [&] { return data_of(channel) != d || d->gen != gen || d->file != file; };
    bool gated;
    // A byte limit of 0 selects pacing by time. With a limit, the pass waits once the measured
    // rate reaches it.
    if (d->byte_limit) {
        gated = current_rate(d, now) >= static_cast<uint64_t>(d->byte_limit);
    } else {
        // With base_tick 50000, base_pos 2000, play_pos 3000 and speed 2, the position is due at
        // tick 50500, and earlier passes return without querying a sample.
        const double due =
            static_cast<double>(d->base_tick) + static_cast<double>(d->play_pos - d->base_pos) / d->speed;
        gated = due > static_cast<double>(now);
    }
    const double elapsed = static_cast<double>(now - d->play_start_tick);
    // The time of the last located video sample, against which audio is held in bandwidth mode. At
    // the very start of a file it is 0, so audio may run up to 100 ms.
    int64_t last_video_ms = d->video.next_no > 1 ? static_cast<int64_t>(d->video.info.time_ms) : 0;
    uint64_t video_frames = 0;
    bool pass_ends = false;
    // Video comes first, since the audio check below uses the video time reached in this same
    // pass.
    for (mp4_read_track *blk : {&d->video, &d->audio}) {
        if (gated || pass_ends) break;
        const bool video = blk == &d->video;
        const char *name = video ? "video" : "audio";
        while (blk->state.load() == mp4_track_playing && blk->track) {
            mp4_sample_info info{};
            if (mp4_track_sample_query(blk->track, MP4_SEEK_SAMPLE, blk->next_no, &info) != 0) {
                READ_ERR("%s.track failed when mp4_file_read_sample(), now pause. %s:%d\n", name, MLOG_AT);
                // The track is stopped, not retried. It then counts as done, so the other track
                // can play out and the file can end.
                blk->state.store(mp4_track_stopped);
                pass_ends = true;
                break;
            }
            // Sent when its decoding time is due, stamped with its presentation time (the two
            // differ for pictures that come out of order).
            double due = 0;
            int64_t ts;
            if (!d->byte_limit) {
                // Due times and stamps are counted from the start of the playback, not of the
                // file. With play_start_tick 1000, base_tick 5000, base_pos 0 and speed 2, a
                // sample with time 2000 and pts 2080 is due at 5000 and stamped 5040.
                const double base =
                    static_cast<double>(d->base_tick) - static_cast<double>(d->play_start_tick);
                due =
                    base + (static_cast<double>(info.time_ms) - static_cast<double>(d->base_pos)) / d->speed;
                if (due > elapsed) break;  // not yet
                const double shown =
                    base + (static_cast<double>(info.pts_ms) - static_cast<double>(d->base_pos)) / d->speed;
                // A presentation time in front of the time base would give a negative stamp; it is
                // raised to 0.
                ts = static_cast<int64_t>(shown < 0 ? 0 : shown);
            } else {
                // Audio is kept within 100 ms of the video while video plays (without video, or
                // once it has ended, audio is not held back).
                if (!video && d->video.state.load() == mp4_track_playing &&
                    static_cast<int64_t>(info.time_ms) > last_video_ms + kAudioLeadMs)
                    break;
                // Here stamps follow the media time alone, without the speed. A picture at 1500 ms
                // in a segment that starts at 20 seconds gets 21500, so stamps keep rising from
                // segment to segment.
                ts = static_cast<int64_t>(info.pts_ms) + d->seg_pos * 1000;
            }
            // A size the tables claim is taken from the file only when the file can hold it.
            if (!info.size || info.size > d->file_size) {
                READ_ERR("%s.track failed when mp4_track_sample_read(), now pause. %s:%d\n", name, MLOG_AT);
                blk->state.store(mp4_track_stopped);
                pass_ends = true;
                break;
            }
            media_ostream *os = blk->stream;
            // The frame is read behind the gap, so the ADTS header can be put in front of it
            // without moving the data.
            const uint64_t gap = video ? 0 : kAdtsLen;
            media_sample *s = os ? media_sample_create(os->type, info.size + gap) : nullptr;
            // A stream that was destroyed ends up here too, as no sample can be made without its
            // type.
            if (!s) {
                READ_ERR("failed when alloc sample. %s:%d\n", MLOG_AT);
                return -1;
            }
            mp4_sample_info got{};
            if (mp4_track_sample_read(blk->track, blk->next_no, info.size, s->data + gap, &got) != 0) {
                media_sample_destroy(s);
                READ_ERR("%s.track failed when mp4_track_sample_read(), now pause. %s:%d\n", name, MLOG_AT);
                blk->state.store(mp4_track_stopped);
                pass_ends = true;
                break;
            }
            if (!video && mfmt_audio_aac_adts_header_encode(s->data, 0, 0, 1, d->aac_config.sample_rate,
                                                            d->aac_config.channels, got.size) != 0) {
                media_sample_destroy(s);
                READ_ERR("failed when mfmt_audio_aac_adts_header_encode(). %s:%d\n", MLOG_AT);
                return -2;
            }
            // Bit 0 marks a key frame. The low two bits are cleared first so that nothing from the
            // sample's creation is left in them.
            s->flags = (s->flags & ~uint64_t{3}) | (got.is_sync ? 1 : 0);
            s->time_stamp = ts;
            // Stored before update_play_pos runs, which takes the position from here.
            blk->info = got;
            // The parameter sets are repeated at the first sample and at key frames, with the same
            // time stamp, so that a decoder that joins there or follows a seek can start decoding.
            if (video && (got.sample_no == 1 || got.is_sync)) {
                const mp4_h264_data *sps = file->h264.sps.list, *pps = file->h264.pps.list;
                write_set(channel, d, sps, ts, "sps", event);
                // The write gave the lock up. After a change the file that owns the sets may be
                // closed, so the frame is dropped and the pass ends.
                if (changed()) {
                    media_sample_destroy(s);
                    return 0;
                }
                write_set(channel, d, pps, ts, "pps", event);
                if (changed()) {
                    media_sample_destroy(s);
                    return 0;
                }
                // The length prefixes count as sent bytes: an SPS of 25 and a PPS of 4 bytes add
                // 37.
                const uint64_t sets = (sps ? sps->len + 4 : 0) + (pps ? pps->len + 4 : 0);
                if (d->stat && sets) speed_statistic_push(d->stat, now, sets, 0);
            }
            // The position moves past the sample, and a step ends, before the sample goes out: the
            // write gives the channel's lock up, and a control that runs meanwhile (a pause) must
            // find the sample sent, or playing on would send it a second time.
            update_play_pos(d);
            ++blk->next_no;
            // Copied because a play control during the write may change d->stepping, while this
            // sample still belongs to the step.
            const bool stepped = d->stepping;
            if (stepped) {
                // In a step each track is paused again after one sample. The video sample also
                // takes back the pending step, after which ctrl_play accepts the next one.
                blk->state.store(mp4_track_paused);
                if (video && d->steps_pending > 0) --d->steps_pending;
            }
            // At another speed, or in a step, audio is read and counted but not written. Its
            // position thus keeps up with the video, and sound can set in at the right place when
            // normal speed returns.
            if (video || (d->speed == 1.0 && !stepped)) {
                if (media__ostream_write_if_live(channel, os, s, event) != 0)
                    READ_ERR("failed when write sample. %s:%d\n", MLOG_AT);
            }
            media_sample_destroy(s);
            // The state changes below would otherwise overrule the control that ran during the
            // write, such as turning a track that was just moved by a seek into a finished one.
            if (changed()) return 0;
            // Audio bytes are not added to the statistic, so the limit is measured against video.
            if (video) {
                if (d->stat) speed_statistic_push(d->stat, now, got.size, 0);
                ++video_frames;
                last_video_ms = static_cast<int64_t>(got.time_ms);
            }
            if (stepped) break;
            if (got.is_last) {
                blk->state.store(mp4_track_finished);
                break;
            }
            if (d->byte_limit) {
                // Either the rate or the four frames end the turn of the video. The frame count
                // keeps one pass from running far ahead of the audio while the rate is still
                // building up.
                if (video && (current_rate(d, now) >= static_cast<uint64_t>(d->byte_limit) ||
                              video_frames >= kVideoFramesPerPass))
                    break;
            } else if (!(due < elapsed)) {
                // A sample that was already overdue lets the loop continue, which is how a late
                // pass catches up.
                break;  // on time: the next one waits for a later pass
            }
        }
    }
    // Placed last because next_file gives the lock up and may open another file; nothing of the
    // pass can be used after it.
    if (all_done(d)) next_file(channel, d, event);
    return 0;
}

// ---- controls ------------------------------------------------------------------------------------

namespace {

// Playing again also clears whole_finished. Otherwise a callback set later would be told at once
// of an end that is no longer true.
void all_present(mp4_read_data *d, uint32_t state) {
    set_state(d->video, state);
    set_state(d->audio, state);
    if (state == mp4_track_playing) d->whole_finished = 0;
}

// Makes the current position due now. Without it the length of a pause would count as played time
// and samples would rush out. After a pause at 5000 ms, a sample at 5040 is due 40 ms after
// resuming at speed 1.
void rebase(mp4_read_data *d) {
    d->base_tick = mtime_steady_ms();
    d->base_pos = d->play_pos;
}

int64_t ctrl_query(media_channel *channel, mp4_read_data *d, media_event *event) {
    media_params *p = event->params;
    if (!p) return -1;
    answer_fill(d, p);
    mp4_file_info info{};
    // A failure here is logged and the size, duration and frame count are answered as 0; the rest
    // of the answer is still filled in.
    if (!d->file || mp4_file_get_info(d->file, &info) != 0)
        CTX_ERR("mp4_read_channel_on_ctrl", "failed when mp4_file_get_info(). %s:%d\n", MLOG_AT);
    const bool any = present(d->video) || present(d->audio);
    const bool playing =
        d->video.state.load() == mp4_track_playing || d->audio.state.load() == mp4_track_playing;
    set_int(p, "seg.size", static_cast<int64_t>(info.size_low));
    set_int(p, "seg.duration", static_cast<int64_t>(info.duration_ms));
    set_int(p, "seg.frame_counts", static_cast<int64_t>(info.frame_counts));
    // The number of the sample to be sent next, not of the last one sent.
    set_int(p, "seg.frame_seq", static_cast<int64_t>(d->video.next_no));
    // Reported as paused when tracks exist and none is playing, which includes tracks that are
    // finished or stopped.
    set_int(p, "pause", any && !playing ? 1 : 0);
    // Speed travels in thousandths, as in the speed control: 1.5 is answered as 1500.
    set_int(p, "speed", static_cast<int64_t>(d->speed * 1000));
    set_int(p, "width", d->width);
    set_int(p, "height", d->height);
    set_int(p, "kbps", d->kbps);
    return 0;
}

// The target segment is found and opened first, then the video sample, then the audio to match it.
// Sample numbers, states and the time base are changed at the end, under one hold of the lock, so
// a read pass does not see a half-moved position.
int64_t ctrl_seek(media_channel *channel, mp4_read_data *d, media_event *event) {
    media_params *p = event->params;
    const int64_t pos = param_int(p, "pos", 0);
    const int64_t time = param_int(p, "time", 0);
    const bool has_time = param_present(p, "time");
    const int64_t type = param_int(p, "type", MP4_SEEK_TIME_SYNC);
    const int64_t move = param_int(p, "move", 1);
    int64_t offset = 0;
    if (d->index_mode) {
        int64_t seg_time = 0, seg_pos = 0;
        m3u8_item *seg = nullptr;
        // In an index the presence of the key decides, so a time of 0 is a valid target.
        if (has_time) {
            const int64_t t = time / 1000;
            seg = d->root_list ? m3u8_list_seek_by_time(d->root_list, t, &seg_time, &seg_pos) : nullptr;
            // A time of 103500 in a segment that starts at second 100 gives an offset of 3500. If
            // the second found is not past the segment's start, as when the time falls into a gap,
            // the segment plays from its beginning.
            offset = t > seg_time ? time - seg_time * 1000 : 0;
        } else {
            seg = d->root_list ? m3u8_list_seek_by_duration(d->root_list, pos / 1000, &seg_time, &seg_pos)
                               : nullptr;
            // A position of 25000 in a segment that starts at second 20 gives 5000.
            offset = pos - seg_pos * 1000;
        }
        if (!seg) {
            const time_t tt = static_cast<time_t>(time / 1000);
            char when[32] = "";
            struct tm tmv {};
            if (gmtime_r(&tt, &tmv)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tmv);
            CTX_ERR("mp4_read_channel_on_ctrl", "not found special pos[%ld] time[%ld{%s}]. %s:%d\n",
                    static_cast<long>(pos), static_cast<long>(time), when, MLOG_AT);
            return -1;
        }
        // Within the current segment the file stays open and is only repositioned.
        if (seg != d->seg) {
            // A paused playback stays paused in the segment it moves to.
            const bool paused =
                d->video.state.load() == mp4_track_paused || d->audio.state.load() == mp4_track_paused;
            const std::string path = seg->path.data ? std::string(seg->path.data, seg->path.len) : "";
            // When the segment cannot be opened, the old file, segment and position remain in
            // force.
            if (open_file(channel, d, path, event, paused) != 0) {
                if (data_of(channel) != d) return -2;
                CTX_ERR("mp4_read_channel_on_ctrl", "failed when mp4_read_channel__open_file(%s). %s:%d\n",
                        path.c_str(), MLOG_AT);
                return -2;
            }
            if (data_of(channel) != d) return -2;
            d->seg = seg;
        }
        // The whole position goes back to the segment's start, in seconds, because next_file adds
        // the segment's full length when it ends.
        d->seg_pos = d->whole_pos = seg_pos;
        d->seg_time = d->whole_time = seg_time;
        d->seg_done = 0;
    } else {
        offset = time ? time : pos;
    }
    // The value is cast to an unsigned number below, where a negative one would turn into a huge
    // target.
    if (offset < 0) offset = 0;
    const std::string seg_path = d->index_mode && d->file && d->file->path.data ? d->file->path.data : "";
    bool video_ok = false, audio_ok = false;
    if (d->video.track) {
        mp4_sample_info info{};
        if (mp4_track_sample_query(d->video.track, static_cast<uint64_t>(type), static_cast<uint64_t>(offset),
                                   &info) == 0) {
            d->video.info = info;
            video_ok = true;
        } else {
            d->video.state.store(mp4_track_stopped);
            CTX_ERR("mp4_read_channel_on_ctrl",
                    "failed when mp4_track_sample_query(%s) video.seek[%ld]ms. %s:%d\n", seg_path.c_str(),
                    static_cast<long>(offset), MLOG_AT);
            // With an audio track the seek goes on with sound alone.
            if (!d->audio.track) return -1;
        }
    }
    if (d->audio.track && (d->video.track || type == MP4_SEEK_SAMPLE)) {
        mp4_sample_info info{};
        // Audio is placed by the time the video landed on, not by the time asked for. If 5300
        // leads to a key frame at 4000, audio is sought at 4000, so both start together.
        const bool by_video = d->video.track && video_ok;
        const uint64_t kind = by_video ? uint64_t{MP4_SEEK_TIME} : static_cast<uint64_t>(type);
        const uint64_t value = by_video ? d->video.info.time_ms : static_cast<uint64_t>(offset);
        if (mp4_track_sample_query(d->audio.track, kind, value, &info) == 0) {
            d->audio.info = info;
            audio_ok = true;
        } else {
            d->audio.state.store(mp4_track_stopped);
            MLOG_T(2,
                   "warn: mp4_read_channel_on_ctrl(channel[%s], event[%s]) failed when "
                   "mp4_track_sample_query(%s) "
                   "audio.seek[%ld]ms. %s:%d\n",
                   chan_str(channel).s, media__event_str(event).s, seg_path.c_str(), static_cast<long>(value),
                   MLOG_AT);
        }
    }
    if (media_params *ans = event->params) {
        answer_fill(d, ans);
        if (d->video.track) {
            set_int(ans, "seg.video.sample_no", static_cast<int64_t>(d->video.info.sample_no));
            set_int(ans, "seg.video.time_ms", static_cast<int64_t>(d->video.info.time_ms));
            set_int(ans, "seg.video.file_offset", static_cast<int64_t>(d->video.info.offset));
        }
        if (d->audio.track) {
            set_int(ans, "seg.audio.sample_no", static_cast<int64_t>(d->audio.info.sample_no));
            set_int(ans, "seg.audio.time_ms", static_cast<int64_t>(d->audio.info.time_ms));
            set_int(ans, "seg.audio.file_offset", static_cast<int64_t>(d->audio.info.offset));
        }
    }
    int64_t pos_ms = -1;
    for (auto [blk, ok] : {std::pair{&d->video, video_ok}, std::pair{&d->audio, audio_ok}}) {
        if (!ok) continue;
        blk->next_no = blk->info.sample_no;
        if (pos_ms < 0 || static_cast<int64_t>(blk->info.time_ms) < pos_ms)
            pos_ms = static_cast<int64_t>(blk->info.time_ms);
        const uint32_t s = blk->state.load();
        // With `move` set, a finished or stopped track that was located plays again, while a
        // paused one stays paused. With `move` 0 the states are left alone.
        if (move && s != mp4_track_none && s != mp4_track_paused) {
            blk->state.store(mp4_track_playing);
            d->whole_finished = 0;
        }
    }
    // The position must be set before rebase, which takes it as the new zero point of the time
    // base.
    if (pos_ms >= 0) d->play_pos = pos_ms;
    rebase(d);
    ++d->gen;
    return 0;
}

// Flag 0 resumes normal playing. A positive flag sends the next picture and pauses again, a
// negative one goes back to a key frame.
int64_t ctrl_play(mp4_read_data *d, media_params *p) {
    const int64_t flag = param_int(p, "flag", 0);
    if (flag == 0) {
        d->start_paused = 0;
        d->stepping = 0;
        rebase(d);
        all_present(d, mp4_track_playing);
        ++d->gen;
        return 0;
    }
    if (d->steps_pending) return 0;  // the step asked for before has not gone out yet
    if (!d->video.track) return -1;
    mp4_sample_info v{}, a{};
    if (flag > 0) {
        if (mp4_track_sample_query(d->video.track, MP4_SEEK_SAMPLE, d->video.next_no, &v) != 0) return -1;
    } else {
        // next_no is one past the sample last sent. With next_no 10, sample 9 is on show and the
        // search starts at 8. Below 3 there is no earlier sample to go to.
        if (d->video.next_no < 3) return -1;
        if (mp4_track_sample_query(d->video.track, MP4_SEEK_SAMPLE_SYNC, d->video.next_no - 2, &v) != 0)
            return -1;
    }
    // The audio is looked up before anything is changed, so a failing step leaves the playback as
    // it was.
    if (d->audio.track && mp4_track_sample_query(d->audio.track, MP4_SEEK_TIME, v.time_ms, &a) != 0)
        return -1;
    d->video.next_no = v.sample_no;
    d->video.info = v;
    if (d->audio.track) {
        d->audio.next_no = a.sample_no;
        d->audio.info = a;
    }
    // Base and position are both set to the picture's own time, so under pacing by time it is due
    // at once.
    d->play_pos = d->base_pos = static_cast<int64_t>(v.time_ms);
    d->base_tick = mtime_steady_ms();
    d->stepping = 1;
    ++d->steps_pending;
    all_present(d, mp4_track_playing);
    ++d->gen;
    return 0;
}

}  // namespace

// Unknown names return 0, as do all controls while no track has its stream. Branches that change
// the position or pace raise `gen`, which ends a read pass that is waiting in a write.
int64_t mp4_read_channel_on_ctrl(media_channel *channel, media_event *event) {
    mp4_read_data *d = data_of(channel);
    if (!d || !event || !controllable(d)) return 0;
    media_params *p = event->params;
    if (sub_is(event, "idr")) return 0;
    if (sub_is(event, "mbw")) {
        const int64_t kbps = param_int(p, "kbps", 0);
        if (kbps > 0) {
            d->kbps = kbps;
            // Kilobits to bytes per second: 2000 gives 250000. A value above 0 also switches a
            // playback paced by time over to the byte limit; other values change nothing.
            d->byte_limit = kbps * 125;
        }
        return 0;
    }
    if (sub_is(event, "query")) return ctrl_query(channel, d, event);
    if (sub_is(event, "seek")) return ctrl_seek(channel, d, event);
    if (sub_is(event, "pause")) {
        // Rebasing keeps the position reached, and the new `gen` keeps the running pass from
        // sending further samples.
        rebase(d);
        all_present(d, mp4_track_paused);
        ++d->gen;
        return 0;
    }
    if (sub_is(event, "play")) return ctrl_play(d, p);
    if (sub_is(event, "speed")) {
        const int64_t v = param_int(p, "value", 1000);
        // 2000 means double speed, and zero or less means normal speed. Setting a speed also
        // resumes a paused playback.
        d->speed = v > 0 ? static_cast<double>(v) / 1000.0 : 1.0;
        rebase(d);
        all_present(d, mp4_track_playing);
        ++d->gen;
        return 0;
    }
    if (sub_is(event, "notify_set")) {
        // The callback is named by an id of the registry of live handles: a bare number reaches
        // nothing.
        uint64_t id = 0;
        // A missing key, an empty value or the id 0 removes the callback.
        if (!param_present(p, "notify.callback.finished") ||
            (media_handle_param(p, "notify.callback.finished", &id) && id == 0)) {
            d->notify_finished = 0;
            return 0;
        }
        if (!media_handle_param(p, "notify.callback.finished", &id) ||
            !media_handle_get(media_handle_callback, id, nullptr)) {
            CTX_ERR("mp4_read_channel_on_ctrl", "invalid notify.callback.finished. %s:%d\n", MLOG_AT);
            return -1;
        }
        d->notify_finished = id;
        // Set after the whole playback ended (a short file plays out before its creator gets to
        // set the callback): told at once.
        if (d->whole_finished) call_finished(channel, d, event);
        return 0;
    }
    return 0;
}

int64_t mp4_read_channel_on_create(media_channel *channel, media_event *event) {
    if (!event || event->target != channel) return 0;
    auto *d = new (std::nothrow) mp4_read_data();
    if (!d) {
        CTX_ERR("mp4_read_channel_on_create", "failed when malloc(%d) channel-data. %s:%d\n",
                static_cast<int>(sizeof(mp4_read_data)), MLOG_AT);
        return -1;
    }
    // Attached before the first step that can fail or give the lock up, so data_of works from here
    // on. The failing returns below free nothing; what was made so far hangs on `d`, where the
    // destroy handler releases it.
    channel->obj.data = d;
    media_params *p = channel->params;
    const len_str *src = p ? media_params_get(p, 3, "src") : nullptr;
    // A failed allocation in the string work must not leave the handler as an exception. It ends
    // as an empty path and is refused below.
    try {
        std::string path = src && src->data ? std::string(src->data, src->len) : std::string();
        if (path.size() >= 7 && strncasecmp(path.c_str(), "file://", 7) == 0) path.erase(0, 7);
        d->src_path = path;
    } catch (...) {
        d->src_path.clear();
    }
    if (d->src_path.empty()) {
        CTX_ERR("mp4_read_channel_on_create", "failed when save src[%.*s]. %s:%d\n",
                src && src->data ? static_cast<int>(src->len > 256 ? 256 : src->len) : 0,
                src && src->data ? src->data : "", MLOG_AT);
        return -2;
    }
    d->index_mode =
        d->src_path.size() >= 5 && strncasecmp(d->src_path.c_str() + d->src_path.size() - 5, ".m3u8", 5) == 0;
    d->speed = 1.0;
    d->start_paused = param_int(p, "pause", 0) ? 1 : 0;
    d->end_exit = param_int(p, "end.exit", 0) ? 1 : 0;
    d->init_kbps = d->kbps = param_int(p, "video.init_kbps", 0);
    if (d->init_kbps < 0) d->init_kbps = d->kbps = 0;
    // An initial rate of 2000 kbps gives 250000 bytes a second. With 0 the playback is paced by
    // time until an "mbw" control sets a rate.
    d->byte_limit = d->init_kbps * 1000 / 8;
    const uint64_t steps[1] = {10};
    // Made even without a limit, since a later "mbw" control can turn the limit on.
    d->stat = speed_statistic_create(100, speed_statistic_bytes | speed_statistic_rates, 3, 1, steps);
    if (!d->stat) {
        CTX_ERR("mp4_read_channel_on_create", "failed when create statistic. %s:%d\n", MLOG_AT);
        return -2;
    }
    if (d->index_mode) {
        d->root_list = m3u8_list_load(d->src_path.c_str(), 1);
        if (!d->root_list || (!d->root_list->seg_counts && !d->root_list->list_counts)) {
            CTX_ERR("mp4_read_channel_on_create", "failed when load file[%s]. %s:%d\n", d->src_path.c_str(),
                    MLOG_AT);
            return -3;
        }
        // With no file open and no segment current, next_file skips its end-of-segment part and
        // goes straight to the first segment that opens.
        next_file(channel, d, event);
        if (data_of(channel) != d) return -3;
    } else if (open_file(channel, d, d->src_path, event) != 0) {
        CTX_ERR("mp4_read_channel_on_create", "failed when load file[%s]. %s:%d\n", d->src_path.c_str(),
                MLOG_AT);
        return -4;
    }
    if (g_manual_passes.load()) return 0;
    d->running.store(1);
    d->thread.store(1);  // before the thread may end and clear it
    // A return of 0 means that no thread was started. Both flags are taken back, or the destroy
    // handler would wait for a thread that does not exist.
    if (mthread_create(read_thread, channel) == 0) {
        d->running.store(0);
        d->thread.store(0);
        CTX_ERR("mp4_read_channel_on_create", "failed when thread_create(). %s:%d\n", MLOG_AT);
        return -1;
    }
    return 0;
}

int64_t mp4_read_channel_on_destroy(media_channel *channel, media_event *event) {
    mp4_read_data *d = data_of(channel);
    if (!d || !event) return 0;
    if (event->target == channel) {
        d->running.store(0);
        // The lock is given up while waiting, because the thread needs it to finish its pass and
        // clear the flag; holding it here would block both sides.
        while (d->thread.load()) {
            media_ctx_event_unlock(event, MLOG_AT);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            media_ctx_event_lock(event, MLOG_AT);
        }
        if (d->root_list) m3u8_list_destroy(d->root_list);
        if (d->file) mp4_file_destroy(d->file);
        if (d->stat) speed_statistic_destroy(d->stat);
        // Cleared before the data is freed, so that code that gave the lock up finds null through
        // data_of.
        channel->obj.data = nullptr;
        delete d;
        return 0;
    }
    // The event may also concern one of the channel's streams. Its pointers are then dropped on
    // both sides, and with no stream left controls are ignored.
    for (mp4_read_track *blk : {&d->video, &d->audio}) {
        if (event->target && event->target == blk->stream) {
            blk->stream = nullptr;
            if (blk->track) blk->track->user = nullptr;
        }
    }
    return 0;
}

// The address of this function is also what data_of uses to recognise a channel of this kind, so
// the channel class must name this very handler.
int64_t mp4_read_channel_on_event(media_channel *channel, media_event *event) {
    if (!channel || !event) return 0;
    if (media_event_is(event->type, media_ev_create)) return mp4_read_channel_on_create(channel, event);
    if (media_event_is(event->type, media_ev_destroy)) return mp4_read_channel_on_destroy(channel, event);
    if (media_event_is(event->type, media_ev_ctrl)) return mp4_read_channel_on_ctrl(channel, event);
    return 0;
}
