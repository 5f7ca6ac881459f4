/*
 * Runs an audio device as a ring of frames shared between callers and the audio unit. mdsp_create
 * only prepares it; the first mdsp_read starts it, or mdsp_write once enough full frames are
 * queued. Under au->lock, counter means frames free for capture when reading, but full frames
 * waiting when writing. Reads and writes count themselves as users and drop the lock while they
 * wait on the event. mdsp_destroy marks the device closing, wakes them and frees it after the last
 * one has left.
 */
#include "mdsp/mdsp.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "maud_process/maud_process.h"
#include "mcore/mevent.h"
#include "mcore/mtime.h"
#include "mcore/printf_ex.h"
#include "mdsp/mdsp_audio_unit.h"

PRINTF_EX_MODULE("lib.mlib.mdsp.mdsp");

namespace {

// Both tags are exactly 8 bytes without a NUL, so they are compared and copied by length and must
// not be used as C strings.
constexpr char kTag[8] = {'d', 's', 'p', 'd', ' ', ' ', ' ', ' '};
constexpr char kDead[8] = {'D', 'S', 'P', 'D', ' ', ' ', ' ', ' '};
constexpr int64_t kWaitMs = 100;  // one wait of a read or write
// A read thus waits about 10 x 100 ms, one second, and a write 900 ms, as its last try does not
// wait.
constexpr int64_t kReadWaits = 10;
constexpr int64_t kWriteTries = 10;  // the last try gives up without waiting
// A ring larger than this is refused (a description that asks for it is not meant).
constexpr int64_t kMaxRingBytes = int64_t(64) << 20;
// Destroy waits at most this long for reads and writes inside the device to leave.
constexpr int kUsersWaitMs = 2000;

const char *name_of(const mdsp_device *dev) {
    return dev && dev->desc.name.data ? dev->desc.name.data : "";
}

#define DEV_FMT "dev[%p{index[%ld], mode[%.4s], name[%s]}]"
// A device that failed the tag check is shown by its address only.
#define DEV_ARGS(d)                                                                                       \
    static_cast<const void *>(d), long(tag_ok(d) ? (d)->desc.dev_id : 0), tag_ok(d) ? (d)->desc.mod : "", \
        tag_ok(d) ? name_of(d) : ""
#define DESC_FMT "desc[%p{dev_id[%ld], mod[%.4s], sample_rate[%ld], sample_bits[%ld], frame_samples[%ld]}]"
// Accepts a null description, because mdsp_create logs with it before null has been ruled out.
#define DESC_ARGS(d)                                                                \
    static_cast<const void *>(d), long((d) ? (d)->dev_id : 0), (d) ? (d)->mod : "", \
        long((d) ? (d)->sample_rate : 0), long((d) ? (d)->sample_bits : 0),         \
        long((d) ? (d)->frame_samples : 0)

// Null and a device already stamped dead both fail here, before any other field is used.
bool tag_ok(const mdsp_device *dev) {
    return dev && std::memcmp(dev->tag, kTag, 8) == 0;
}

int64_t now_ms() {
    return int64_t(mtime_tick_ms());
}

// The patience of a read or write: `waits` waits of kWaitMs, as one deadline from the first wait
// on. The event counts every frame the audio thread completed, also those taken without waiting,
// so a wait may return at once on such an old signal: counting waits would spend the budget
// without waiting at all.
class wait_budget {
  public:
    explicit wait_budget(int64_t waits) : waits_(waits) {}
    // The first call starts the clock, so time spent before the first wait costs nothing. It must
    // come before next_wait, which relies on the deadline set here.
    bool spent() {
        const auto now = std::chrono::steady_clock::now();
        if (!started_) {
            started_ = true;
            deadline_ = now + std::chrono::milliseconds(waits_ * kWaitMs);
        }
        return now >= deadline_;
    }
    // Milliseconds of the next wait (at most kWaitMs, never past the deadline).
    uint64_t next_wait() const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline_ - std::chrono::steady_clock::now())
                              .count();
        // With 950 ms left this gives 100, with 30 left it gives 30. The deadline may pass between
        // the two calls, and the floor of 1 keeps a negative rest from becoming a huge unsigned
        // wait.
        return uint64_t(std::clamp<int64_t>(left, 1, kWaitMs));
    }

  private:
    int64_t waits_;
    bool started_ = false;
    std::chrono::steady_clock::time_point deadline_;
};

// Counts a read or write inside the device while it lives (device lock held).
struct user_guard {
    mdsp_au *au;
    explicit user_guard(mdsp_au *a) : au(a) { ++au->users; }
    // Locals are destroyed in reverse order, so a guard declared after the unique_lock counts down
    // while the lock is still held.
    ~user_guard() { --au->users; }
};

}  // namespace

mdsp_device *mdsp_create(const mdsp_desc *desc) {
    if (!desc || desc->dev_id != 0 || (desc->mod[0] != 'r' && desc->mod[0] != 'w')) {
        MLOG_T(1, "err: mdsp_create(" DESC_FMT ") failed with invalid param. %s:%d\n", DESC_ARGS(desc),
               MLOG_AT);
        return nullptr;
    }
    // Zeroed memory matters: cleanup tests pointers such as proc for null to see what there is to
    // release.
    auto *dev = static_cast<mdsp_device *>(std::calloc(1, sizeof(mdsp_device)));
    if (!dev) {
        MLOG_T(1, "err: mdsp_create(" DESC_FMT ") failed when %s(). %s:%d\n", DESC_ARGS(desc), "malloc",
               MLOG_AT);
        return nullptr;
    }
    dev->info = mdsp__info_query(0);
    if (!dev->info) {
        MLOG_T(1, "err: mdsp_create(" DESC_FMT ") failed when %s(). %s:%d\n", DESC_ARGS(desc),
               "mdsp_info_query", MLOG_AT);
        std::free(dev);
        return nullptr;
    }
    // The tag has to be in place before the later failure paths, since mdsp_destroy refuses a
    // device without it.
    std::memcpy(dev->tag, kTag, 8);
    dev->au = new (std::nothrow) mdsp_au;
    if (!dev->au) {
        MLOG_T(1, "err: mdsp_create(" DESC_FMT ") failed when %s(). %s:%d\n", DESC_ARGS(desc), "malloc",
               MLOG_AT);
        // mdsp_destroy also refuses a device without au, so failures up to this point free the
        // parts by hand. Later ones pass the half-built device to it.
        std::free(dev->info);
        std::free(dev);
        return nullptr;
    }
    mdsp_desc &d = dev->desc;
    d = *desc;
    // The structure copy brought in the caller's pointers. Clearing them first means the device
    // owns nothing but its own duplicates, which mdsp_destroy later releases.
    d.name = {0, nullptr};
    d.debug = {0, nullptr};
    if (desc->name.len && desc->name.data) len_str_dup(&d.name, desc->name.len, desc->name.data);
    if (desc->debug.len && desc->debug.data) len_str_dup(&d.debug, desc->debug.len, desc->debug.data);
    if (d.channels == 0) d.channels = 1;
    if (d.sample_rate == 0) d.sample_rate = 16000;
    if (d.sample_bits == 0) d.sample_bits = 16;
    // This is a fiftieth of a second: 16000 / 50 = 320 samples, or 640 bytes.
    if (d.frame_samples == 0) d.frame_samples = d.sample_rate / 50;
    if (d.frame_counts == 0) d.frame_counts = 3;
    // Zero has already become 3, so this lifts 1 and negative counts to 2, the smallest ring.
    if (d.frame_counts <= 1) d.frame_counts = 2;
    // counter cannot exceed the size of the ring, so a higher threshold would never be reached and
    // a write would never start the device.
    if (d.start_frames > d.frame_counts) d.start_frames = d.frame_counts;
    if (d.start_frames < 0) d.start_frames = 0;

    // The limit is divided by the frame size instead of multiplying the count, so a huge
    // frame_counts cannot overflow the product. With 640-byte frames up to 104857 of them pass.
    if (d.channels != 1 || d.sample_bits != 16 || d.sample_rate <= 0 || d.frame_samples <= 0 ||
        d.frame_counts > kMaxRingBytes / (d.frame_samples * 2 > 0 ? d.frame_samples * 2 : 1) ||
        d.frame_samples * 2 > kMaxRingBytes) {
        MLOG_T(1, "err: mdsp_create(" DESC_FMT ") failed with invalid desc setting. %s:%d\n", DESC_ARGS(desc),
               MLOG_AT);
        mdsp_destroy(dev);
        return nullptr;
    }
    mdsp_au *au = dev->au;
    au->frame_counts = d.frame_counts;
    au->frames = static_cast<mdsp_frame *>(std::calloc(size_t(d.frame_counts), sizeof(mdsp_frame)));
    if (!au->frames) {
        MLOG_T(1, "err: mdsp_create(" DESC_FMT ") failed when malloc frames[%ld]. %s:%d\n", DESC_ARGS(desc),
               long(d.frame_counts), MLOG_AT);
        mdsp_destroy(dev);
        return nullptr;
    }
    // Capacity is in bytes, two for each 16-bit mono sample.
    for (int64_t i = 0; i < d.frame_counts; ++i) au->frames[i].capacity = d.frame_samples * 2;
    au->event = mevent_create(nullptr, nullptr);
    if (!au->event) {
        MLOG_T(1, "err: mdsp_create(" DESC_FMT ") failed when event_create(). %s:%d\n", DESC_ARGS(desc),
               MLOG_AT);
        mdsp_destroy(dev);
        return nullptr;
    }
    if (mdsp__create(dev) != 0) {
        MLOG_T(1, "err: mdsp_create(" DESC_FMT ") failed when mdsp__create(). %s:%d\n", DESC_ARGS(desc),
               MLOG_AT);
        mdsp_destroy(dev);
        return nullptr;
    }
    // Opened is not running: the stream is started later, by a read or a write.
    au->state = MDSP_STATE_OPENED;
    return dev;
}

int64_t mdsp_destroy(mdsp_device *dev) {
    if (!tag_ok(dev) || !dev->au || dev->au->state.load() == MDSP_STATE_CLOSING) {
        MLOG_T(1, "err: mdsp_destroy(dev[%p{%s}]) failed with invalid param. %s:%d\n",
               static_cast<void *>(dev), tag_ok(dev) ? name_of(dev) : "", MLOG_AT);
        return -1;
    }
    mdsp_au *au = dev->au;
    std::unique_lock<std::mutex> lk(au->lock);
    const int64_t was = au->state.load();
    // Two callers can both pass the unlocked check above. Only the first to get the lock may go
    // on, or the device would be freed twice.
    if (was == MDSP_STATE_CLOSING) {
        MLOG_T(1, "err: mdsp_destroy(dev[%p{%s}]) failed with invalid param. %s:%d\n",
               static_cast<void *>(dev), name_of(dev), MLOG_AT);
        return -1;
    }
    // Set before stopping and waiting, so new reads and writes are refused and those already
    // waiting leave when they wake.
    au->state = MDSP_STATE_CLOSING;
    // If stopping fails nothing is freed and the state stays closing, so later reads, writes and
    // destroys are refused as well.
    if (was == MDSP_STATE_RUNNING && mdsp__stop(dev, lk) != 0) {
        MLOG_T(1, "err: mdsp_destroy(dev[%p{%s}]) failed when mdsp__stop(). %s:%d\n",
               static_cast<void *>(dev), name_of(dev), MLOG_AT);
        return -1;
    }
    // Reads and writes still inside wake up, see the device closing and leave.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kUsersWaitMs);
    while (au->users > 0) {
        if (std::chrono::steady_clock::now() >= until) {
            MLOG_T(1, "err: mdsp_destroy(dev[%p{%s}]) failed when waiting for users[%ld] to leave. %s:%d\n",
                   static_cast<void *>(dev), name_of(dev), long(au->users), MLOG_AT);
            return -1;  // left closing: freeing it under a caller would be worse
        }
        // Users need the lock to see the new state and to count themselves out. The event is set
        // again on each turn until the last one has gone.
        lk.unlock();
        if (au->event) mevent_set(au->event);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lk.lock();
    }
    // Stamped under the lock once no user is left, so a later tag check no longer accepts this
    // memory as a device.
    std::memcpy(dev->tag, kDead, 8);
    // The mutex lives inside au, so it has to be released before au is deleted.
    lk.unlock();
    // Failures in mdsp_create before mdsp__create can also lead here, so this call may get a
    // device that was never opened.
    mdsp__close(dev);
    if (au->event) mevent_destroy(au->event);
    if (dev->proc) maud_process_destroy(dev->proc);
    std::free(au->frames);
    std::free(au->ring);
    delete au;
    std::free(dev->info);
    len_str_clear(&dev->desc.name);
    len_str_clear(&dev->desc.debug);
    std::free(dev);
    return 0;
}

// Returns 0 only when all size bytes are in buf, starting the device first if needed. After a
// timeout (-2) buf may hold a part, and those bytes are already gone from the ring. tick gets the
// time stamp of the last frame this call emptied and stays untouched if it emptied none.
int64_t mdsp_read(mdsp_device *dev, int64_t size, void *buf, int64_t *tick) {
    if (!tag_ok(dev) || dev->desc.mod[0] != 'r' || !buf || size <= 0 || !dev->au ||
        dev->au->state.load() == MDSP_STATE_CLOSING) {
        MLOG_T(1,
               "err: mdsp_read(" DEV_FMT ", size[%ld], buf[%p], tick[%p]) failed with invalid param. %s:%d\n",
               DEV_ARGS(dev), long(size), buf, static_cast<void *>(tick), MLOG_AT);
        return -1;
    }
    mdsp_au *au = dev->au;
    std::unique_lock<std::mutex> lk(au->lock);
    // Counted before the lock is dropped for a wait, so mdsp_destroy cannot free au while this
    // call sleeps.
    user_guard users(au);
    if (au->state.load() != MDSP_STATE_RUNNING && mdsp__start(dev, lk) != 0) {
        MLOG_T(1, "err: mdsp_read(" DEV_FMT ", size[%ld], buf[%p], tick[%p]) start deivce failed. %s:%d\n",
               DEV_ARGS(dev), long(size), buf, static_cast<void *>(tick), MLOG_AT);
        return -1;
    }
    auto *out = static_cast<unsigned char *>(buf);
    int64_t copied = 0;
    wait_budget budget(kReadWaits);
    while (copied < size) {
        // Only completed frames are read: the frame capture is filling stays its own.
        if (au->counter >= au->frame_counts) {
            if (budget.spent()) {
                MLOG_T(2,
                       "warn: mdsp_read(" DEV_FMT
                       ", size[%ld], buf[%p], tick[%p]) try get data timeout. %s:%d\n",
                       DEV_ARGS(dev), long(size), buf, static_cast<void *>(tick), MLOG_AT);
                return -2;
            }
            lk.unlock();
            mevent_wait(au->event, budget.next_wait());
            lk.lock();
            // The device may have begun closing while the lock was free, so the state is checked
            // before the ring is touched again.
            if (au->state.load() == MDSP_STATE_CLOSING) {
                MLOG_T(1,
                       "err: mdsp_read(" DEV_FMT ", size[%ld], buf[%p], tick[%p]) device be destory. %s:%d\n",
                       DEV_ARGS(dev), long(size), buf, static_cast<void *>(tick), MLOG_AT);
                return -1;
            }
            continue;
        }
        mdsp_frame &f = au->frames[au->read_idx];
        if (f.offset == 0) f.tick = now_ms();
        // A read need not match the frame size. With 640-byte frames, a read of 1000 takes 640 and
        // then 360, and the next read begins with the remaining 280 bytes of that frame.
        const int64_t take = std::min(f.capacity - f.offset, size - copied);
        std::memcpy(out + copied, f.data + f.offset, size_t(take));
        f.offset += take;
        copied += take;
        if (f.offset >= f.capacity) {
            if (tick) *tick = f.time_stamp;
            // The frame is reset before counter hands it back, so capture finds it empty.
            f.offset = f.filled = 0;
            au->read_idx = (au->read_idx + 1) % au->frame_counts;
            ++au->counter;
        }
    }
    return 0;
}

// Queues len bytes and starts the device once enough frames are full. On a timeout (-2) the bytes
// copied so far stay queued and the rest is dropped. A len of 0 is allowed and copies nothing.
// tick appears only in the log lines.
int64_t mdsp_write(mdsp_device *dev, int64_t len, const void *data, int64_t tick) {
    if (!tag_ok(dev) || dev->desc.mod[0] != 'w' || !data || len < 0 || !dev->au ||
        dev->au->state.load() == MDSP_STATE_CLOSING) {
        MLOG_T(1,
               "err: mdsp_write(" DEV_FMT
               ", len[%ld], data[%p], tick[%ld]) failed with invalid param. %s:%d\n",
               DEV_ARGS(dev), long(len), data, long(tick), MLOG_AT);
        return -1;
    }
    mdsp_au *au = dev->au;
    std::unique_lock<std::mutex> lk(au->lock);
    user_guard users(au);
    const auto *in = static_cast<const unsigned char *>(data);
    int64_t pos = 0;
    wait_budget budget(kWriteTries - 1);
    while (pos < len) {
        if (au->counter < au->frame_counts) {
            mdsp_frame &f = au->frames[au->write_idx];
            const int64_t take = std::min(f.capacity - f.filled, len - pos);
            std::memcpy(f.data + f.filled, in + pos, size_t(take));
            f.filled += take;
            pos += take;
            // Only a full frame is counted. With 640-byte frames, a write of 1000 completes one
            // and leaves 360 bytes in the next, where the following write goes on.
            if (f.filled >= f.capacity) {
                ++au->counter;
                au->write_idx = (au->write_idx + 1) % au->frame_counts;
            }
            continue;
        }
        if (budget.spent()) {
            MLOG_T(1,
                   "err: mdsp_write(" DEV_FMT
                   ", len[%ld], data[%p], tick[%ld]) try timeout, ignore data. %s:%d\n",
                   DEV_ARGS(dev), long(len), data, long(tick), MLOG_AT);
            return -2;
        }
        // The lock must be free during the wait, so that others can take it to make room or to
        // close the device.
        lk.unlock();
        mevent_wait(au->event, budget.next_wait());
        lk.lock();
        if (au->state.load() == MDSP_STATE_CLOSING) {
            MLOG_T(1,
                   "err: mdsp_write(" DEV_FMT ", len[%ld], data[%p], tick[%ld]) device be destory. %s:%d\n",
                   DEV_ARGS(dev), long(len), data, long(tick), MLOG_AT);
            return -1;
        }
    }
    // Checked after all data is queued, so playback begins with start_frames full frames in hand.
    // With 0 the first write starts it, even if no frame is full yet. If the start fails, the data
    // stays in the ring.
    if (au->state.load() != MDSP_STATE_RUNNING && au->counter >= dev->desc.start_frames &&
        mdsp__start(dev, lk) != 0) {
        MLOG_T(1, "err: mdsp_write(" DEV_FMT ", len[%ld], data[%p], tick[%ld]) start deivce failed. %s:%d\n",
               DEV_ARGS(dev), long(len), data, long(tick), MLOG_AT);
        return -1;
    }
    return 0;
}
