/*
 * Gathers 16-bit, 16 kHz PCM from several lines into fixed-size frames and queues them for
 * readers. Samples are not summed: bytes from the lines are appended in call order to one partial
 * frame per mixer, which moves to the queue when full. aud_mixer_line_add_data produces frames and
 * sets the mixer's event; aud_mixer_get_frame takes the oldest one or waits on that event. One
 * lock covers the mixers, their lines and their queues, and is released only while a reader waits.
 * Destroying a mixer waits for its readers and frees its lines too, so line pointers must not be
 * used afterwards.
 */
#include "maud_mixer/aud_mixer.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "mcore/mevent.h"
#include "mcore/printf_ex.h"
#include "mcore/wav.h"

PRINTF_EX_MODULE("lib.mlib.maud_mixer.aud_mixer");

namespace {

constexpr char kModule[] = "lib.mlib.maud_mixer.aud_mixer";
// A tag fills its 8 bytes without a terminator, so it is compared with memcmp over 8 bytes and
// printed with %4.4s. Lower case marks a live object, upper case a destroyed one.
constexpr char kMixerTag[8] = {'a', 'd', 'm', 'x', ' ', ' ', ' ', ' '};
constexpr char kMixerDead[8] = {'A', 'D', 'M', 'X', ' ', ' ', ' ', ' '};
constexpr char kLineTag[8] = {'a', 'd', 'm', 'l', ' ', ' ', ' ', ' '};
constexpr char kLineDead[8] = {'A', 'D', 'M', 'L', ' ', ' ', ' ', ' '};
// The reader cuts a queue longer than kQueueHigh back to the newest kQueueKeep frames.
constexpr int64_t kQueueHigh = 32;
// Keeping fewer than the high mark leaves slack after a cut: the queue must grow by more than 16
// frames before the next one, instead of losing a frame on each read.
constexpr int64_t kQueueKeep = 16;
// The widest PCM layout the mixer takes (the header documents 1..32); keeps frame_bytes far from
// overflowing.
constexpr int64_t kMaxChannels = 32;

// The one lock of the module, and the condition on which destroy waits for readers to leave.
std::mutex &mixer_lock() {
    // Being function-local, the mutex is built on first use, so a call made during another file's
    // static initialisation still finds it constructed.
    static std::mutex m;
    return m;
}
// Shared by the mixers, so a wake-up may concern another one. Waiters therefore test their own
// mixer's count, and the notifier uses notify_all.
std::condition_variable &readers_gone() {
    static std::condition_variable c;
    return c;
}

// Call with the module lock held, since destroy rewrites the tag under it. Null is answered with
// false, but a non-null pointer is read.
bool mixer_live(const aud_mixer_obj *m) {
    return m && std::memcmp(m->tag, kMixerTag, 8) == 0;
}
bool line_live(const aud_mixer_line *l) {
    return l && std::memcmp(l->tag, kLineTag, 8) == 0;
}

// Relies on the tag being at the very start of the object. Null gives four blanks, so the error
// lines can print a rejected pointer's tag without a branch.
const char *tag_of(const void *p) {
    return p ? static_cast<const char *>(p) : "    ";
}
// Answers 0 for a null or destroyed mixer, because the error lines pass the very pointer that was
// just refused.
long lines_of(const aud_mixer_obj *m) {
    return mixer_live(m) ? long(m->line_counts) : 0;
}
long frames_of(const aud_mixer_obj *m) {
    return mixer_live(m) ? long(m->frame_counts) : 0;
}

// The queue is a circular list whose head is the oldest frame and whose head->prev is the newest,
// so appending needs neither a tail pointer nor a walk. The caller adjusts frame_counts.
void ring_append(aud_mixer_frame *&head, aud_mixer_frame *f) {
    if (!head) {
        f->prev = f->next = f;
        head = f;
        return;
    }
    f->prev = head->prev;
    f->next = head;
    head->prev->next = f;
    head->prev = f;
}

// Unlinks the oldest frame and hands its ownership to the caller, or returns null on an empty
// ring. A frame linked to itself is the last one, so the head becomes null. The frame's own links
// are left stale, and frame_counts is the caller's to lower.
aud_mixer_frame *ring_pop(aud_mixer_frame *&head) {
    aud_mixer_frame *f = head;
    if (!f) return nullptr;
    if (f->next == f) {
        head = nullptr;
    } else {
        f->prev->next = f->next;
        f->next->prev = f->prev;
        head = f->next;
    }
    return f;
}

void free_frames(aud_mixer_frame *&head) {
    while (aud_mixer_frame *f = ring_pop(head)) std::free(f);
}

// Writes a full frame at its offset from the recording's first time stamp: with a first stamp of
// 1000, a frame stamped 1020 goes in at 20. The byte count grows only when the write succeeds;
// callers take a count of 0 to mean nothing recorded yet.
void dump_frame(wav_file *dump, int64_t first_ts, uint64_t *bytes, const aud_mixer_frame *f, uint64_t size,
                int64_t time_stamp) {
    if (!dump) return;
    if (wav_write(dump, size, f->data, time_stamp - first_ts) == 0) *bytes += size;
}

}  // namespace

aud_mixer_obj *aud_mixer_create(int64_t sample_bits, int64_t sample_rate, int64_t channels,
                                int64_t frame_samples) {
    const uint32_t samples = static_cast<uint32_t>(frame_samples);
    // A channel count of 0 would make a zero-byte frame that the filling loop never completes.
    if (sample_bits != 16 || sample_rate != 16000 || samples == 0 || channels < 1 ||
        channels > kMaxChannels) {
        MLOG_T(1,
               "err: aud_mixer_create(sample_bits[%ld], sample_rate[%ld], channels[%ld], frame_samples[%ld]) "
               "failed "
               "with invalid param. %s:%d\n",
               long(sample_bits), long(sample_rate), long(channels), long(frame_samples), MLOG_AT);
        return nullptr;
    }
    // Zeroed memory is the valid empty state: no lines, no queue, no partial frame, no waiters.
    auto *m = static_cast<aud_mixer_obj *>(std::calloc(1, sizeof(aud_mixer_obj)));
    if (!m) {
        MLOG_T(1,
               "err: aud_mixer_create(sample_bits[%ld], sample_rate[%ld], channels[%ld], frame_samples[%ld]) "
               "failed "
               "when %s(). %s:%d\n",
               long(sample_bits), long(sample_rate), long(channels), long(frame_samples), "malloc", MLOG_AT);
        return nullptr;
    }
    m->event = mevent_create(nullptr, nullptr);
    if (!m->event) {
        MLOG_T(1,
               "err: aud_mixer_create(sample_bits[%ld], sample_rate[%ld], channels[%ld], frame_samples[%ld]) "
               "failed "
               "when %s(). %s:%d\n",
               long(sample_bits), long(sample_rate), long(channels), long(frame_samples), "mevent_create",
               MLOG_AT);
        std::free(m);
        return nullptr;
    }
    m->sample_bits = sample_bits;
    m->sample_rate = sample_rate;
    m->channels = channels;
    m->frame_samples = samples;
    // Two bytes per sample, so 2 channels of 160 samples make 640 bytes. Widening to 64 bits
    // before multiplying keeps the largest case, 32 channels with a 32-bit sample count, from
    // overflowing.
    m->frame_bytes = uint64_t(channels) * samples * 2;
    m->dump = wav_log_open(kModule, "mixer", 0, 16, 16000, uint64_t(channels));
    std::memcpy(m->tag, kMixerTag, 8);
    return m;
}

// Returns -1 for a mixer that is not live. Otherwise it blocks until the readers inside
// aud_mixer_get_frame have left, then frees the lines, the queued and partial frames, the event
// and the recordings.
int64_t aud_mixer_destroy(aud_mixer_obj *mixer) {
    std::unique_lock<std::mutex> lk(mixer_lock());
    if (!mixer_live(mixer)) {
        MLOG_T(1, "err: aud_mixer_destroy(mixer[%p{%4.4s, lines[%ld], frames[%ld]}]) invalid param. %s:%d\n",
               static_cast<void *>(mixer), tag_of(mixer), lines_of(mixer), frames_of(mixer), MLOG_AT);
        return -1;
    }
    // Marked dead before anything else, because the wait below gives up the lock: calls arriving
    // meanwhile are refused, and woken readers see that they must leave.
    std::memcpy(mixer->tag, kMixerDead, 8);
    // Wake every reader that waits on the event and let each of them leave before the memory
    // goes: a reader woken by destroy still reads the mixer's tag.
    for (int64_t i = 0; i < (mixer->waiters > 0 ? mixer->waiters : 1); ++i) mevent_set(mixer->event);
    // Waiting releases the lock, which the readers need to lower the waiter count. Only at 0 may
    // the event go, since a reader uses it without the lock.
    readers_gone().wait(lk, [mixer] { return mixer->waiters == 0; });

    while (aud_mixer_line *l = mixer->lines) {
        if (l->next == l) {
            mixer->lines = nullptr;
        } else {
            l->prev->next = l->next;
            l->next->prev = l->prev;
            mixer->lines = l->next;
        }
        std::memcpy(l->tag, kLineDead, 8);
        if (l->dump) wav_close(l->dump);
        std::free(l);
    }
    // The partial frame never joined the queue, so it is freed on its own.
    std::free(mixer->filling);
    free_frames(mixer->frames);
    mevent_destroy(mixer->event);
    if (mixer->dump) wav_close(mixer->dump);
    std::free(mixer);
    return 0;
}

// The new line belongs to the mixer and joins the end of its ring. It is freed by
// aud_mixer_line_destroy or with the mixer, whichever comes first.
aud_mixer_line *aud_mixer_line_create(aud_mixer_obj *mixer) {
    std::lock_guard<std::mutex> lk(mixer_lock());
    if (!mixer_live(mixer)) {
        MLOG_T(1,
               "err: aud_mixer_line_create(mixer[%p{%4.4s, lines[%ld], frames[%ld]}]) invalid param. %s:%d\n",
               static_cast<void *>(mixer), tag_of(mixer), lines_of(mixer), frames_of(mixer), MLOG_AT);
        return nullptr;
    }
    auto *l = static_cast<aud_mixer_line *>(std::calloc(1, sizeof(aud_mixer_line)));
    if (!l) {
        MLOG_T(1,
               "err: aud_mixer_line_create(mixer[%p{%4.4s, lines[%ld], frames[%ld]}]) failed when malloc(). "
               "%s:%d\n",
               static_cast<void *>(mixer), tag_of(mixer), lines_of(mixer), frames_of(mixer), MLOG_AT);
        return nullptr;
    }
    std::memcpy(l->tag, kLineTag, 8);
    l->mixer = mixer;
    if (!mixer->lines) {
        l->prev = l->next = l;
        mixer->lines = l;
    } else {
        l->prev = mixer->lines->prev;
        l->next = mixer->lines;
        mixer->lines->prev->next = l;
        mixer->lines->prev = l;
    }
    ++mixer->line_counts;
    return l;
}

// Removes only the line. Bytes it delivered stay in the partial frame and the queue, as those
// belong to the mixer.
int64_t aud_mixer_line_destroy(aud_mixer_line *line) {
    std::lock_guard<std::mutex> lk(mixer_lock());
    if (!line_live(line) || !mixer_live(line->mixer)) {
        MLOG_T(1, "err: aud_mixer_line_destroy(line[%p{%4.4s}]) invalid param. %s:%d\n",
               static_cast<void *>(line), tag_of(line), MLOG_AT);
        return -1;
    }
    aud_mixer_obj *m = line->mixer;
    if (line->next == line) {
        m->lines = nullptr;
    } else {
        line->prev->next = line->next;
        line->next->prev = line->prev;
        // The mixer's head pointer must move on when it names the line about to be freed.
        if (m->lines == line) m->lines = line->next;
    }
    --m->line_counts;
    std::memcpy(line->tag, kLineDead, 8);
    if (line->dump) wav_close(line->dump);
    std::free(line);
    return 0;
}

// Takes the whole input, however it falls on frame borders. With 640-byte frames, 400 bytes and
// then 400 more complete one frame with 240 of the second call and leave 160 in the next. The
// format arguments serve the line's recording and the log; they are not compared with the mixer's
// format. A size of 0 is accepted, even with null data, and changes nothing.
int64_t aud_mixer_line_add_data(aud_mixer_line *line, int64_t time_stamp, int64_t sample_bits,
                                int64_t sample_rate, int64_t channel_counts, int64_t data_size,
                                const void *data) {
    std::lock_guard<std::mutex> lk(mixer_lock());
    if (!line_live(line) || !mixer_live(line->mixer) || data_size < 0 || (data_size > 0 && !data)) {
        MLOG_T(1,
               "err: aud_mixer_line_add_data(line[%p{%4.4s}], time_stamp[%ld], sample_bits[%ld] "
               "sample_rate[%ld], "
               "channel_counts[%ld], data_size[%ld], data[%p]) invalid param. %s:%d\n",
               static_cast<void *>(line), tag_of(line), long(time_stamp), long(sample_bits),
               long(sample_rate), long(channel_counts), long(data_size), data, MLOG_AT);
        return -1;
    }
    aud_mixer_obj *m = line->mixer;
    const auto *src = static_cast<const unsigned char *>(data);
    uint64_t left = uint64_t(data_size);
    bool completed = false;
    while (left > 0) {
        if (!m->filling) {
            // One block holds the frame record and its samples, so a single free releases both.
            m->filling =
                static_cast<aud_mixer_frame *>(std::calloc(1, sizeof(aud_mixer_frame) + m->frame_bytes));
            // Frames completed earlier in this call stay queued, so passing the same data again
            // after this -1 would repeat them.
            if (!m->filling) {
                MLOG_T(1,
                       "err: aud_mixer_line_add_data(line[%p{%4.4s}], time_stamp[%ld], sample_bits[%ld] "
                       "sample_rate[%ld], channel_counts[%ld], data_size[%ld], data[%p]) failed when "
                       "malloc(%ld) "
                       "frame. %s:%d\n",
                       static_cast<void *>(line), tag_of(line), long(time_stamp), long(sample_bits),
                       long(sample_rate), long(channel_counts), long(data_size), data,
                       long(sizeof(aud_mixer_frame) + m->frame_bytes), MLOG_AT);
                return -1;
            }
        }
        aud_mixer_frame *f = m->filling;
        const uint64_t room = m->frame_bytes - f->filled;
        const uint64_t n = room < left ? room : left;
        std::memcpy(f->data + f->filled, src, n);
        f->filled += n;
        src += n;
        left -= n;
        // A frame still short means the input ran out, so this ends the loop. The partial frame
        // waits in the mixer for the next call from any of its lines.
        if (f->filled < m->frame_bytes) continue;

        // Opened at the first completed frame because the format is known only from the data call.
        // Once bytes have been written it is not opened again.
        if (!line->dump && line->dump_bytes == 0) {
            line->dump = wav_log_open(kModule, "line", 0, uint64_t(sample_bits), uint64_t(sample_rate),
                                      uint64_t(channel_counts));
            line->dump_first_ts = time_stamp;
        }
        dump_frame(line->dump, line->dump_first_ts, &line->dump_bytes, f, m->frame_bytes, time_stamp);
        if (m->dump) {
            if (m->dump_bytes == 0) m->dump_first_ts = time_stamp;
            dump_frame(m->dump, m->dump_first_ts, &m->dump_bytes, f, m->frame_bytes, time_stamp);
        }
        // A frame carries the stamp of the call that completed it, even if its first bytes came
        // earlier. Frames completed by the same call share one stamp.
        f->time_stamp = time_stamp;
        ring_append(m->frames, f);
        ++m->frame_counts;
        m->filling = nullptr;
        completed = true;
    }
    // Set once per call however many frames were completed: readers look at the queue before they
    // wait, so the further frames are found without another signal.
    if (completed) mevent_set(m->event);
    return 0;
}

// Copies out the oldest frame. A return of 0 does not by itself mean data: *data_size is the
// frame's size, or 0 if none was taken. It returns -1 for invalid arguments, including a buffer
// smaller than one frame, and -2 when the mixer is destroyed during the wait.
int64_t aud_mixer_get_frame(aud_mixer_obj *mixer, int64_t time_wait, void *buf, int64_t buf_size,
                            int64_t *data_size, int64_t *time_stamp) {
    std::unique_lock<std::mutex> lk(mixer_lock());
    if (!mixer_live(mixer) || !buf || buf_size < 0 || uint64_t(buf_size) < mixer->frame_bytes || !data_size) {
        MLOG_T(1,
               "err: aud_mixer_get_frame(mixer[%p{%4.4s, lines[%ld], frames[%ld]}], time_wait[%ld], buf[%p], "
               "buf_size[%ld], data_size[%p{%ld}], time_stamp[%p{%ld}]) invalid param. %s:%d\n",
               static_cast<void *>(mixer), tag_of(mixer), lines_of(mixer), frames_of(mixer), long(time_wait),
               buf, long(buf_size), static_cast<void *>(data_size), data_size ? long(*data_size) : 0L,
               static_cast<void *>(time_stamp), time_stamp ? long(*time_stamp) : 0L, MLOG_AT);
        return -1;
    }
    *data_size = 0;
    // The second round lets a reader that found the queue empty look again after its wait.
    for (int round = 0; round < 2; ++round) {
        if (mixer->frames) {
            // The cut happens on reading, not on adding. At 33 frames the oldest 17 are dropped
            // and 16 remain, of which this call returns the first; at exactly 32 nothing is
            // dropped.
            if (mixer->frame_counts > kQueueHigh) {
                MLOG_T(
                    2,
                    "warn: aud_mixer_get_frame(mixer[%p{%4.4s, lines[%ld], frames[%ld]}], time_wait[%ld], "
                    "buf[%p], buf_size[%ld], data_size[%p{%ld}], time_stamp[%p{%ld}]) discard frames[%ld]. "
                    "%s:%d\n",
                    static_cast<void *>(mixer), tag_of(mixer), lines_of(mixer), frames_of(mixer),
                    long(time_wait), buf, long(buf_size), static_cast<void *>(data_size), long(*data_size),
                    static_cast<void *>(time_stamp), time_stamp ? long(*time_stamp) : 0L,
                    long(mixer->frame_counts - kQueueKeep), MLOG_AT);
                while (mixer->frame_counts > kQueueKeep) {
                    std::free(ring_pop(mixer->frames));
                    --mixer->frame_counts;
                }
            }
            aud_mixer_frame *f = ring_pop(mixer->frames);
            --mixer->frame_counts;
            std::memcpy(buf, f->data, mixer->frame_bytes);
            *data_size = int64_t(mixer->frame_bytes);
            if (time_stamp) *time_stamp = f->time_stamp;
            std::free(f);
            return 0;
        }
        // Counted before the lock is released, so that a destroy slipping in between knows of this
        // reader and keeps the mixer and its event in memory.
        ++mixer->waiters;
        mevent_obj *ev = mixer->event;
        lk.unlock();
        // A negative wait time is passed on as 0, since the cast alone would turn it into a huge
        // unsigned value.
        mevent_wait(ev, time_wait > 0 ? uint64_t(time_wait) : 0);
        lk.lock();
        --mixer->waiters;
        // The tag can still be read here because destroy frees nothing until it gets the lock back
        // and finds no waiters. A reader leaves with -2 even if frames were still queued.
        if (!mixer_live(mixer)) {
            MLOG_T(1,
                   "err: aud_mixer_get_frame(mixer[%p{%4.4s, lines[%ld], frames[%ld]}], time_wait[%ld], "
                   "buf[%p], "
                   "buf_size[%ld], data_size[%p{%ld}], time_stamp[%p{%ld}]) mixer be detroyed. %s:%d\n",
                   static_cast<void *>(mixer), tag_of(mixer), lines_of(mixer), frames_of(mixer),
                   long(time_wait), buf, long(buf_size), static_cast<void *>(data_size), long(*data_size),
                   static_cast<void *>(time_stamp), time_stamp ? long(*time_stamp) : 0L, MLOG_AT);
            // The last reader out wakes destroy, which cannot go on until this function returns
            // and releases the lock. The mixer must not be touched after that.
            if (mixer->waiters == 0) readers_gone().notify_all();
            return -2;
        }
    }
    return 0;
}

// Tells how many readers are between announcing their wait and retaking the lock, or -1 if the
// mixer is not live.
int64_t aud_mixer__waiters(aud_mixer_obj *mixer) {
    std::lock_guard<std::mutex> lk(mixer_lock());
    return mixer_live(mixer) ? mixer->waiters : -1;
}
