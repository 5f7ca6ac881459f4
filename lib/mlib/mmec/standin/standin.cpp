#include "mmec/standin/standin.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "mcore/byte_order.h"
#include "mcore/printf_ex.h"
#include "mmec/mec_internal.h"
#include "mmedia/media_format.h"
#include "mmedia/media_internal.h"
#include "mmedia_format/audio_aac.h"

PRINTF_EX_MODULE("lib.mlib.mmec.standin")

namespace standin {
namespace {

using pairs = std::vector<std::pair<std::string, std::string>>;

// Copies by length, so the source needs no terminating zero; null data gives an empty string.
std::string text(const len_str &s) {
    return s.data ? std::string(s.data, s.len) : std::string();
}

// The parameters form a ring, so the walk is bounded by counts and not by a null next. Duplicate
// keys are kept in ring order, and callers that scan the result for a key and overwrite what they
// found end up with the last value.
pairs pairs_of(const media_params *p) {
    pairs out;
    if (!p) return out;
    const media_param *x = p->params;
    for (uint64_t i = 0; x && i < p->counts; ++i, x = x->next) out.emplace_back(text(x->key), text(x->value));
    return out;
}

std::vector<media_lock_held> held_now() {
    media_lock_held held[8];
    const int64_t n = media_lock_check_held(held, 8);
    // The count is capped at the array's 8 entries, so a larger result gives a shortened list and
    // no read past the end.
    return std::vector<media_lock_held>(held, held + (n < 8 ? n : 8));
}

// Builds the name used in gate and refusal keys: type "a" with sub "b" gives "a.b", and an empty
// sub gives just "a".
std::string event_name(const media_event *ev) {
    return ev->sub.len ? text(ev->type) + "." + text(ev->sub) : text(ev->type);
}

// Records and switches, all under g_mutex.
std::mutex g_mutex;

// What one family name has been through. live goes up in "create" and down in "destroy", and
// max_live keeps its highest value, so 2 there shows that two instances overlapped.
struct family_rec {
    std::vector<std::string> events;
    pairs create_params;
    int64_t live = 0;
    int64_t max_live = 0;
};
std::map<std::string, family_rec> g_families;
std::map<std::string, int64_t> g_fail;  // "family.event": times left, -1 always
std::set<std::string> g_omit;           // "family.class"
// closed is the test's switch; reached is set by the thread that stops here. reached stays true
// after the gate opens, until gate_close replaces the entry or reset() drops it.
struct gate {
    bool closed = false;
    bool reached = false;
};
std::map<std::string, gate> g_gates;  // "family.event"
// Serves both directions: threads waiting for a gate to open and tests waiting for one to be
// reached. Hence notify_all, since a single wake-up could go to a waiter of the other kind or of
// another key.
std::condition_variable g_gate_cv;
std::vector<std::pair<std::string, std::string>> g_refusals;  // class, event
std::vector<event_record> g_events;
std::vector<delivery> g_deliveries;
std::set<std::string> g_claims;  // what the transport families own process-wide

// A family thread: runs posted tasks in order from "start" to "stop".
class worker {
  public:
    // A worker is good for one start and finish: nothing sets stop_ back to false.
    void start() {
        thread_ = std::thread([this] { run(); });
    }
    // The task is queued under m_ but runs later on the worker thread. A task posted after run()
    // has returned stays in the queue and is not run.
    void post(std::function<void()> f) {
        {
            std::lock_guard<std::mutex> g(m_);
            q_.push_back(std::move(f));
        }
        cv_.notify_one();
    }
    // Runs what was posted, then ends the thread.
    void finish() {
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        cv_.notify_one();
        // Families that are not transports never start their worker, yet their "stop" comes
        // through here too.
        if (!thread_.joinable()) return;
        // A thread cannot join itself, so a finish() called from one of the worker's own tasks
        // detaches instead.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
    // False before start() and from the moment finish() sets stop_, even while queued tasks are
    // still being run.
    bool running() {
        std::lock_guard<std::mutex> g(m_);
        return thread_.joinable() && !stop_;
    }

  private:
    void run() {
        for (;;) {
            std::function<void()> f;
            {
                std::unique_lock<std::mutex> lk(m_);
                cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
                // Reached with an empty queue only after stop_ is set, because the wait ends on
                // one or the other. Tasks still queued at that point are therefore run before the
                // thread ends.
                if (q_.empty()) return;
                f = std::move(q_.front());
                q_.pop_front();
            }
            // Runs with m_ released, so a task can post another one or call finish() without
            // locking m_ twice.
            f();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> q_;
    bool stop_ = false;
    std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// Producers

enum class write_path { direct, rtdp, mutp };

// Settings read from the query part of a source address. Zero has a meaning in several: video_fps
// or audio_ms of 0 turns that stream off, count of 0 sets no limit, and destroy_after of 0 leaves
// the channel alone. produce matters only for classes on the direct write path, since the two
// tunnel receivers get a producer without it.
struct producer_config {
    uint64_t video_fps = 25;
    uint64_t audio_ms = 64;
    uint64_t width = 320;
    uint64_t height = 240;
    uint8_t yuv[3] = {0x51, 0x5a, 0x5f};
    bool p2p = true;
    uint64_t count = 0;
    bool pace = true;
    bool manual = false;
    uint64_t destroy_after = 0;
    std::string info;
    bool produce = false;
};

// One synthetic source. It is shared by g_producers, its family's list and its own thread, so that
// it outlives the channel's removal from the map. The fields from stop to destroy_info are guarded
// by m, and changes to them are followed by a notify on cv; m is not held while the thread is
// inside the channel.
struct producer {
    media_channel *channel = nullptr;  // held by the producer until its thread ends
    std::string cls;
    std::string src;
    write_path path = write_path::direct;
    producer_config cfg;
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
    // Manual rounds asked for and not yet taken by the thread.
    uint64_t steps = 0;
    uint64_t steps_done = 0;  // manual rounds written
    bool ended = false;       // the thread is done with the channel
    bool destroy_req = false;
    std::string destroy_info;
    // Inside the channel only:
    media_ostream *video = nullptr;
    media_ostream *audio = nullptr;
    // Atomic because producers() reads the counts while holding g_mutex, not m, as the producer
    // thread moves them on.
    std::atomic<uint64_t> video_n{0};
    std::atomic<uint64_t> audio_n{0};
    std::thread thread;
};

// The state of one family instance, kept in the factory's obj.data from "create" to "destroy". The
// producers list is changed under g_mutex; the worker has its own lock.
struct family_state {
    std::string name;
    std::string claim;  // what this instance owns in g_claims
    bool counted = false;
    worker thread;
    std::vector<std::shared_ptr<producer>> producers;
};

std::map<const media_channel *, std::shared_ptr<producer>> g_producers;  // live channels
std::set<family_state *> g_family_states;  // the instances between "create" and "destroy"

// A transform channel's output stream and the picture size it last announced.
struct xform_state {
    // Remembered without a hold, so it may point to a stream that is gone. xform_write must pass
    // it through media__ostream_hold_if_live before any use.
    media_ostream *out = nullptr;
    uint64_t width = 0;
    uint64_t height = 0;
};
std::map<const media_channel *, xform_state> g_xforms;

// Accepts the value only if the whole string was used up as a decimal number: "12" gives 12, while
// "12x" and "" give def.
uint64_t query_u64(const std::string &v, uint64_t def) {
    if (v.empty()) return def;
    char *end = nullptr;
    const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
    return end && *end == 0 ? static_cast<uint64_t>(n) : def;
}

// Splits the text after the first '?' at each '&'; unknown keys are ignored and a repeated key
// takes its last value. For "x?w=64&h", pos starts at 2 and the first item is "w=64"; the next
// starts at 7 and is "h" with an empty value, which leaves height at 240. pos is then 9, past the
// size of 8, and the loop ends.
producer_config config_of(const std::string &src) {
    producer_config c;
    const size_t q = src.find('?');
    if (q == std::string::npos) return c;
    size_t pos = q + 1;
    while (pos <= src.size()) {
        size_t amp = src.find('&', pos);
        if (amp == std::string::npos) amp = src.size();
        const std::string item = src.substr(pos, amp - pos);
        pos = amp + 1;
        const size_t eq = item.find('=');
        const std::string k = item.substr(0, eq);
        const std::string v = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (k == "video") c.video_fps = query_u64(v, c.video_fps);
        if (k == "audio_ms") c.audio_ms = query_u64(v, c.audio_ms);
        if (k == "w") c.width = query_u64(v, c.width);
        if (k == "h") c.height = query_u64(v, c.height);
        if (k == "p2p") c.p2p = query_u64(v, 1) != 0;
        if (k == "count") c.count = query_u64(v, 0);
        if (k == "pace") c.pace = query_u64(v, 1) != 0;
        if (k == "manual") c.manual = query_u64(v, 0) != 0;
        if (k == "destroy_after") c.destroy_after = query_u64(v, 0);
        if (k == "info") c.info = v;
        if (k == "produce") c.produce = query_u64(v, 0) != 0;
        // Needs exactly six characters, two hex digits for each plane: "yuv=102030" gives 0x10,
        // 0x20, 0x30. Another length leaves the default colour.
        if (k == "yuv" && v.size() == 6) {
            for (int i = 0; i < 3; ++i)
                c.yuv[i] = static_cast<uint8_t>(std::strtoul(v.substr(2 * i, 2).c_str(), nullptr, 16));
        }
    }
    return c;
}

// The graph keeps an object's record while a use is held on it (under G).
void object_release(void *o) {
    media__global_lock(MLOG_AT);
    media___object_release(o);
    media__global_unlock(MLOG_AT);
}

// Taken in producer_start before the thread exists and given back by channel_release at the end of
// producer_run, so the channel pointer stays usable for the whole thread.
void channel_hold(media_channel *c) {
    media__global_lock(MLOG_AT);
    media___object_hold(c);
    media__global_unlock(MLOG_AT);
}

// Tells the state at the moment of the call only, as the lock is dropped on return. The caller
// needs its own hold on the channel for the pointer to be usable at all.
bool channel_live(media_channel *c) {
    media__global_guard g(MLOG_AT);
    return media__channel_live(c);
}

void channel_release(media_channel *c) {
    media__global_lock(MLOG_AT);
    media___object_release(c);
    media__global_unlock(MLOG_AT);
}

// Runs inside the channel, with the event of that call. Without a format the length is forced to
// 0, whatever len says, while the capacity still takes len.
media_ostream *stream_create(media_channel *c, const char *major, const char *minor, const void *fmt,
                             uint64_t len, media_event *ev) {
    media_type t{};
    t.major = len_str_of(major);
    t.minor = len_str_of(minor);
    t.format = const_cast<void *>(fmt);
    t.format_len = fmt ? len : 0;
    t.format_capacity = len;
    return media_ostream_create(c, &t, nullptr, ev);
}

// One sample through the producer's write path.
int64_t put_sample(producer &p, media_ostream *os, const std::string &payload, uint32_t flags, uint64_t ts,
                   uint64_t id, media_event *ev) {
    // The direct path builds the sample itself. The tunnel paths below build a header and payload
    // instead and send them through the same entry points a receiver would use, so that the header
    // parsing and the p2p counters are exercised too.
    if (p.path == write_path::direct) {
        media_sample *s = media_sample_create(os->type, payload.size());
        if (!s) return -2;
        std::memcpy(s->data, payload.data(), payload.size());
        s->flags |= flags;
        s->time_stamp = static_cast<int64_t>(ts);
        s->sample_id = id;
        const int64_t r = media_sample_write(os, s, ev);
        media_sample_destroy(s);
        return r;
    }
    // Layouts that tunnel_write reads back, little-endian: 12 bytes hold flags, time stamp and id
    // in 4 bytes each; 24 bytes hold the flags at 0, the time stamp at 8 and the id at 16, with
    // bytes 4 to 7 left zero. The short form keeps only the low 32 bits of time stamp and id.
    const size_t head = p.path == write_path::rtdp ? 12 : 24;
    std::string rec(head, '\0');
    auto *b = reinterpret_cast<uint8_t *>(rec.data());
    // Bits 3 to 7 are cleared because the reader takes them as the length of a header extension. A
    // bit left there would make it skip the start of the payload.
    le_put32(b, flags & ~0xF8u);
    if (p.path == write_path::rtdp) {
        le_put32(b + 4, static_cast<uint32_t>(ts));
        le_put32(b + 8, static_cast<uint32_t>(id));
    } else {
        le_put64(b + 8, ts);
        le_put64(b + 16, id);
    }
    rec += payload;
    const int64_t direct = p.cfg.p2p ? 1 : 0;
    return p.path == write_path::rtdp
               ? standin_frtdp_stream_write_sample(os, rec.data(), rec.size(), direct, ev)
               : standin_fmutp_stream_write_sample(os, rec.data(), rec.size(), direct, ev);
}

// The work of one producer turn, handed to produce_routine through the void pointer of
// media_channel_call. ended comes back as true when the channel is gone and the thread must stop.
struct round {
    producer *p;
    bool video = false;
    bool audio = false;
    bool destroy = false;
    std::string info;
    bool ended = false;
};

void destroy_own(media_channel *c, const std::string &info, media_event *ev) {
    // Must come before the destroy call: class_event reads "destroy.info" from the channel's
    // parameters while it handles the destroy event. 12 is the length of that key.
    if (!info.empty()) media_params_set(c->params, 12, "destroy.info", info.size(), info.data());
    media_channel_destroy(c, ev);
}

// Runs inside the channel for one turn. A destroy request replaces the samples of that turn;
// otherwise video goes first, then audio, with a check after each write that the channel still
// lives, because a receiver may have destroyed it.
int64_t produce_routine(media_channel *c, void *param, media_event *ev) {
    round &r = *static_cast<round *>(param);
    producer &p = *r.p;
    if (r.destroy) {
        destroy_own(c, r.info, ev);
        r.ended = true;
        return 0;
    }
    if (r.video) {
        // The stream is made with the first picture, not when the channel is created. If that
        // fails, p.video stays null and the count does not move, so the next turn tries again.
        if (!p.video) {
            video_h264_fmt f{};
            f.fps = p.cfg.video_fps;
            f.width = p.cfg.width;
            f.height = p.cfg.height;
            const uint8_t sps[] = {0x67, 0x42, 0x00, 0x1f};
            const uint8_t pps[] = {0x68, 0xce, 0x3c, 0x80};
            f.sps_len = sizeof sps;
            std::memcpy(f.sps, sps, sizeof sps);
            f.pps_len = sizeof pps;
            std::memcpy(f.pps, pps, sizeof pps);
            // Held by the producer: another thread may destroy the channel and its streams.
            if (media_ostream *made = stream_create(c, "video", "h264/nal", &f, sizeof f, ev))
                p.video = media__ostream_hold_if_live(c, made);
        }
        if (p.video) {
            const uint64_t n = p.video_n.load();
            // Pictures 0, 25, 50 and so on are key pictures, whatever the frame rate. In H.264 the
            // low five bits of the first NAL byte give the type: 0x65 is an IDR slice, 0x41 a
            // non-IDR one.
            const bool key = n % 25 == 0;
            std::string nal(1, static_cast<char>(key ? 0x65 : 0x41));
            // Eight bytes counted up from the picture number make neighbouring samples differ.
            // With the type byte and the three colour bytes the NAL has 12 bytes, and the
            // big-endian length in front makes a payload of 16.
            for (int i = 0; i < 8; ++i) nal.push_back(static_cast<char>(n + i));
            nal.append(reinterpret_cast<const char *>(p.cfg.yuv), 3);
            std::string payload(4, '\0');
            be_put32(reinterpret_cast<uint8_t *>(payload.data()), static_cast<uint32_t>(nal.size()));
            payload += nal;
            // The time comes from the picture number and not from adding up intervals, so rounding
            // does not build up: at 30 a second the stamps are 0, 33, 66, 100. The write's result
            // is not looked at, and the count moves on even after a refused sample.
            put_sample(p, p.video, payload, key ? 1 : 0, n * 1000 / (p.cfg.video_fps ? p.cfg.video_fps : 25),
                       n, ev);
            p.video_n.store(n + 1);
        }
        // A receiver may have destroyed the channel (and its streams) during the write.
        if (!channel_live(c)) {
            r.ended = true;
            return 0;
        }
    }
    if (r.audio) {
        if (!p.audio) {
            audio_aac_fmt f{};
            f.sample_rate = 16000;
            f.sample_bits = 16;
            f.config_len = 2;
            f.config[0] = 0x14;
            f.config[1] = 0x08;
            if (media_ostream *made = stream_create(c, "audio", "aac/adts", &f, sizeof f, ev))
                p.audio = media__ostream_hold_if_live(c, made);
        }
        if (p.audio) {
            const uint64_t n = p.audio_n.load();
            std::string payload(7, '\0');
            // A 7-byte ADTS header followed by 64 data bytes, so each audio payload has 71 bytes.
            mfmt_audio_aac_adts_header_encode(payload.data(), 0, 0, 1, 16000, 1, 64);
            for (int i = 0; i < 64; ++i) payload.push_back(static_cast<char>(n + i));
            // With the default audio_ms of 64 the stamps run 0, 64, 128. All audio samples carry
            // flag bit 0, unlike video, where only key pictures do.
            put_sample(p, p.audio, payload, 1, n * p.cfg.audio_ms, n, ev);
            p.audio_n.store(n + 1);
        }
        if (!channel_live(c)) {
            r.ended = true;
            return 0;
        }
    }
    // Counts video samples only, so with video=0 it does not fire. With destroy_after=3 the
    // channel goes at the end of the turn that wrote the third picture, after any audio of that
    // turn.
    if (p.cfg.destroy_after && p.video_n.load() >= p.cfg.destroy_after) {
        destroy_own(c, p.cfg.info, ev);
        r.ended = true;
    }
    return 0;
}

// The thread's own shared_ptr, passed by value, keeps the producer alive after the maps and lists
// have dropped it. Each turn decides under m what to do, releases m, does it inside the channel,
// and then wakes whoever waits on cv.
void producer_run(std::shared_ptr<producer> p) {
    using clock = std::chrono::steady_clock;
    const clock::time_point t0 = clock::now();
    const producer_config &cfg = p->cfg;
    for (;;) {
        round r;
        r.p = p.get();
        bool stepped = false;
        // Read outside m without harm, because this thread is the only one that changes the
        // counts.
        const uint64_t vn = p->video_n.load();
        const uint64_t an = p->audio_n.load();
        const bool want_video = cfg.video_fps && (!cfg.count || vn < cfg.count);
        const bool want_audio = cfg.audio_ms && (!cfg.count || an < cfg.count);
        {
            std::unique_lock<std::mutex> lk(p->m);
            // Also the resting place of a paced producer that has written its count: it stays
            // here, with its channel open, until a stop or a destroy request.
            if (cfg.manual || (!want_video && !want_audio)) {
                p->cv.wait(lk, [&] { return p->stop || p->destroy_req || (cfg.manual && p->steps); });
                if (!p->stop && !p->destroy_req) {
                    // Cannot go below zero: with neither stop nor destroy_req set, the wait ended
                    // because steps was not 0. A round taken after count is reached writes nothing
                    // but is still counted as done, so a waiting test is let go.
                    --p->steps;
                    stepped = true;
                    r.video = want_video;
                    r.audio = want_audio;
                }
            } else {
                // Due times are measured from t0, so a slow turn is caught up and does not delay
                // the later ones. At 25 pictures a second and 64 ms of audio, video is due at 0,
                // 40, 80 and audio at 0, 64, 128: the first turn writes both, the next ones video
                // at 40, audio at 64, video at 80.
                const clock::time_point vdue =
                    t0 + std::chrono::milliseconds(vn * 1000 / (cfg.video_fps ? cfg.video_fps : 1));
                const clock::time_point adue = t0 + std::chrono::milliseconds(an * cfg.audio_ms);
                clock::time_point due = clock::time_point::max();
                if (want_video) due = vdue;
                if (want_audio && adue < due) due = adue;
                if (cfg.pace) p->cv.wait_until(lk, due, [&] { return p->stop || p->destroy_req; });
                // Without pacing "now" is the end of time, so whatever is still wanted counts as
                // due and each turn writes at once.
                const clock::time_point now = cfg.pace ? clock::now() : clock::time_point::max();
                r.video = want_video && vdue <= now;
                r.audio = want_audio && adue <= now;
            }
            // A stop wins over a pending destroy request, as the channel is already on its way
            // out. A caller waiting in producer_destroy is then released by ended.
            if (p->stop) break;
            if (p->destroy_req) {
                r.destroy = true;
                r.info = p->destroy_info;
                p->destroy_req = false;
            }
        }
        // m must be free during this call: a destroy from inside the channel can reach
        // producer_stop on this very thread, and that locks m. A turn with nothing due skips the
        // call and goes round again.
        const bool go_on = (!r.destroy && !r.video && !r.audio) ||
                           (media_channel_call(p->channel, produce_routine, &r, nullptr) >= 0 && !r.ended);
        if (stepped) {
            std::lock_guard<std::mutex> g(p->m);
            // Counted after the call has returned, so that producer_step_wait does not return
            // before the round's writes are finished.
            ++p->steps_done;
        }
        p->cv.notify_all();
        if (!go_on) break;
    }
    for (media_ostream *os : {p->video, p->audio})
        if (os) object_release(os);
    // The streams' holds are given back first, then the channel's. Only after that is ended set,
    // so a thread that sees it knows that the producer has finished with the channel.
    channel_release(p->channel);
    {
        std::lock_guard<std::mutex> g(p->m);
        p->ended = true;
    }
    p->cv.notify_all();
}

// Called from the channel's create event. The two tunnel receivers get a producer without asking;
// the other source classes need "produce=1" in the source address, and otherwise the channel stays
// silent.
void producer_start(media_channel *c, const char *cls, family_state *fs) {
    const std::string src = text(c->src);
    producer_config cfg = config_of(src);
    write_path path = write_path::direct;
    if (std::strcmp(cls, "rtdp_recv") == 0) path = write_path::rtdp;
    if (std::strcmp(cls, "mutp_recv") == 0) path = write_path::mutp;
    if (path == write_path::direct && !cfg.produce) return;
    auto p = std::make_shared<producer>();
    p->channel = c;
    p->cls = cls;
    p->src = src;
    p->path = path;
    p->cfg = cfg;
    channel_hold(c);
    // Producers whose thread is done are joined here: an ended thread that is never joined keeps
    // its stack mapped, one per channel ever made, until the family goes.
    std::vector<std::shared_ptr<producer>> done;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        g_producers[c] = p;
        if (fs) {
            auto ended = [&done](const std::shared_ptr<producer> &q) {
                // Lock order is g_mutex first, then a producer's m, here and in producers_join.
                // Code that holds m must therefore not take g_mutex.
                std::lock_guard<std::mutex> gq(q->m);
                if (!q->ended) return false;
                done.push_back(q);
                return true;
            };
            std::erase_if(fs->producers, ended);
            fs->producers.push_back(p);
        }
        // Started under the lock: whoever finds the producer in its family's list (to join it)
        // finds its thread too.
        p->thread = std::thread(producer_run, p);
    }
    for (auto &q : done) {
        if (q->thread.get_id() == std::this_thread::get_id())
            q->thread.detach();
        else if (q->thread.joinable())
            q->thread.join();
    }
}

// The channel is being destroyed: its producer ends at its next turn.
void producer_stop(const media_channel *c) {
    // Only signals and does not join, since it may be running on the producer's own thread. Once
    // the entry is erased, producer_step and its relatives answer -1 for this channel, and a
    // second stop does nothing.
    std::shared_ptr<producer> p;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        auto it = g_producers.find(c);
        if (it == g_producers.end()) return;
        p = it->second;
        g_producers.erase(it);
    }
    {
        std::lock_guard<std::mutex> g(p->m);
        p->stop = true;
    }
    p->cv.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Class handlers

void gate_pass(const std::string &key);

// A refusal set for a plain type also covers its events with a sub name; one set for "type.sub"
// covers that event alone.
bool refused(const std::string &cls, const media_event *ev) {
    std::lock_guard<std::mutex> g(g_mutex);
    for (const auto &r : g_refusals)
        if (r.first == cls && (r.second == event_name(ev) || r.second == text(ev->type))) return true;
    return false;
}

bool one_of(const std::string &s, std::initializer_list<const char *> names) {
    for (const char *n : names)
        if (s == n) return true;
    return false;
}

family_state *family_of(media_channel *c) {
    media_channel_class *cls = c->channel_class;
    return cls && cls->factory ? static_cast<family_state *>(cls->factory->obj.data) : nullptr;
}

// Handles the events of all the classes in the tables below. The event is logged before the gate,
// so a test that sees the gate reached also finds the event in events(). The refusal is looked up
// last: a refused event has already been logged and has already started or stopped its producer.
int64_t class_event(media_channel *c, media_event *ev) {
    const std::string cls = text(c->channel_class->name);
    event_record e;
    e.cls = cls;
    e.channel = c;
    e.type = text(ev->type);
    e.sub = text(ev->sub);
    e.target_kind = media_object_kind_of(ev->target);
    e.params = pairs_of(ev->params);
    e.thread = std::this_thread::get_id();
    e.held = held_now();
    const bool on_channel = media_object_kind_of(ev->target) == media_kind_channel;
    // Copied now because the parameters go with the channel, while the record stays for the test
    // to read.
    if (on_channel && media_event_is(ev->type, media_ev_destroy))
        for (const auto &kv : pairs_of(c->params))
            if (kv.first == "destroy.info") e.destroy_info = kv.second;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        g_events.push_back(std::move(e));
    }
    if (on_channel) gate_pass(cls + "." + event_name(ev));
    // Source classes only. Events whose target is a stream of the channel do not get here, because
    // on_channel is false for them.
    if (on_channel && media_event_is(ev->type, media_ev_create) &&
        one_of(cls, {"rtdp_recv", "mutp_recv", "rtmp_client_play", "rtsp_client_play", "mp4_read",
                     "h264file_read", "rtmp_server_publish", "rtsp_server_record"}))
        producer_start(c, cls.c_str(), family_of(c));
    if (on_channel && media_event_is(ev->type, media_ev_destroy)) {
        producer_stop(c);
        std::lock_guard<std::mutex> g(g_mutex);
        // A later channel may be given the same address, and it must not find the old channel's
        // stream under it.
        g_xforms.erase(c);
    }
    return refused(cls, ev) ? -1 : 0;
}

// Transforms: one output sample per input sample, time stamp, id and bits 0-1 of the flags kept.
int64_t xform_write(media_channel *c, const std::string &cls, media_sample *s, media_event *ev) {
    // Works on a copy, as g_mutex cannot stay locked over the graph calls below: writing the
    // output runs class_write of the next channel, which takes g_mutex itself.
    xform_state st;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        if (auto it = g_xforms.find(c); it != g_xforms.end()) st = it->second;
    }
    const media_type *in = s->type;
    std::string payload;
    const char *major = "video";
    const char *minor = "yuv/420p";
    std::string fmt;
    uint64_t w = 0;
    uint64_t h = 0;
    uint64_t flags = s->flags & 3;
    if (cls == "h264_decode" || cls == "flv_decode") {
        // The size comes from the H.264 format when it has one; otherwise, and for flv_decode, the
        // picture is 16 x 16. For 320 x 240 the output is 76800 bytes of Y and 19200 each of U and
        // V.
        w = h = 16;
        if (in->format && in->format_len >= sizeof(video_h264_fmt) && cls == "h264_decode") {
            const auto *f = static_cast<const video_h264_fmt *>(in->format);
            if (f->width && f->height) {
                w = f->width;
                h = f->height;
            }
        }
        uint8_t yuv[3] = {0x80, 0x80, 0x80};
        if (s->size >= 3) std::memcpy(yuv, s->data + s->size - 3, 3);
        payload.assign(w * h, static_cast<char>(yuv[0]));
        payload.append(w * h / 4, static_cast<char>(yuv[1]));
        payload.append(w * h / 4, static_cast<char>(yuv[2]));
        const video_yuv_fmt f{0, w, h};
        fmt.assign(reinterpret_cast<const char *>(&f), sizeof f);
    } else if (cls == "aac_decode" || cls == "nellymoser_decode") {
        major = "audio";
        minor = "pcm";
        audio_pcm_fmt f{16000};
        if (cls == "aac_decode" && in->format && in->format_len >= sizeof(audio_aac_fmt)) {
            const auto *a = static_cast<const audio_aac_fmt *>(in->format);
            if (a->sample_rate) f.sample_rate = a->sample_rate;
        }
        fmt.assign(reinterpret_cast<const char *>(&f), sizeof f);
        payload.resize(2048);
        // The input is repeated until 2048 bytes are full: with 100 input bytes, output byte 205
        // is input byte 5.
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(s->data[i % s->size]);
    } else if (cls == "h264_encode") {
        minor = "h264/nal";
        video_h264_fmt f{};
        if (in->format && in->format_len >= sizeof(video_yuv_fmt)) {
            const auto *y = static_cast<const video_yuv_fmt *>(in->format);
            f.width = w = y->width;
            f.height = h = y->height;
        }
        const uint8_t sps[] = {0x67, 0x42, 0x00, 0x1f};
        const uint8_t pps[] = {0x68, 0xce, 0x3c, 0x80};
        f.fps = 25;
        f.sps_len = sizeof sps;
        std::memcpy(f.sps, sps, sizeof sps);
        f.pps_len = sizeof pps;
        std::memcpy(f.pps, pps, sizeof pps);
        fmt.assign(reinterpret_cast<const char *>(&f), sizeof f);
        const uint64_t plane = w * h;
        uint8_t yuv[3] = {0x80, 0x80, 0x80};
        // Takes the first byte of each plane. For 640 x 480 those lie at 0, 307200 and 384000, and
        // the sample must have at least 460800 bytes. A smaller sample, or a missing size, keeps
        // the grey values.
        if (plane && s->size >= plane + plane / 2) {
            yuv[0] = s->data[0];
            yuv[1] = s->data[plane];
            yuv[2] = s->data[plane + plane / 4];
        }
        // The length 5 is given explicitly because the text holds zero bytes and would otherwise
        // end at the first. The prefix says 4: the type byte plus the three colour bytes that
        // follow.
        payload = std::string("\x00\x00\x00\x04\x65", 5);
        payload.append(reinterpret_cast<const char *>(yuv), 3);
        flags |= media_sample_flag_key;
    } else {  // aac_encode
        major = "audio";
        minor = "aac/adts";
        const audio_aac_fmt f{16000, 16, 2, {0x14, 0x08}};
        fmt.assign(reinterpret_cast<const char *>(&f), sizeof f);
        // The ADTS frame length has 13 bits and includes the header, so 8191 - 7 = 8184 data bytes
        // is the most one frame can carry; the rest of a longer sample is cut off.
        const uint64_t n = s->size < 8184 ? s->size : 8184;
        payload.assign(7, '\0');
        mfmt_audio_aac_adts_header_encode(payload.data(), 0, 0, 1, 16000, 1, n);
        payload.append(reinterpret_cast<const char *>(s->data), n);
    }
    // The channel's destruction (under the global lock only) may free its streams whenever this
    // handler is in a graph call: the stream is found again in the channel's ring and held for
    // this write.
    auto held_stream = [&](media_ostream *want) { return media__ostream_hold_if_live(c, want); };
    // No stream on the first sample, or one that has gone since the last, leads to a new stream
    // here.
    media_ostream *os = st.out ? held_stream(st.out) : nullptr;
    bool fresh = false;
    if (!os) {
        media_ostream *made = stream_create(c, major, minor, fmt.data(), fmt.size(), ev);
        if (!made || !(os = held_stream(made))) return -1;
        fresh = true;
    }
    int64_t r = 0;
    // A new stream already carries the right format. An existing one is told of a new picture size
    // before the first sample of that size goes out; audio formats are not announced again.
    if (!fresh && std::strcmp(major, "video") == 0 && (w != st.width || h != st.height))
        r = media_ostream_set_format(os, fmt.size(), fmt.data(), ev);
    if (r == 0) {
        {
            std::lock_guard<std::mutex> g(g_mutex);
            // Stored only after the format was accepted, so a failed change is tried again with
            // the next sample. It is also stored before the write, during which the next channel
            // may already run.
            g_xforms[c] = xform_state{os, w, h};
        }
        media_sample *out = media_sample_create(os->type, payload.size());
        if (out) {
            std::memcpy(out->data, payload.data(), payload.size());
            out->time_stamp = s->time_stamp;
            out->sample_id = s->sample_id;
            out->flags |= flags;
            r = media_sample_write(os, out, ev);
            media_sample_destroy(out);
        } else {
            r = -1;
        }
    }
    // Ends this write's hold; the pointer left in g_xforms is from now on only a hint to be
    // checked.
    object_release(os);
    return r;
}

// Logs the sample before passing it on, so an encoder's delivery stands in the list ahead of the
// sender's delivery it leads to. Format and payload are copied, because the record outlives the
// sample. Classes that are not codecs end the road here and accept whatever they are given.
int64_t class_write(media_channel *c, media_istream *, media_sample *s, media_event *ev) {
    const std::string cls = text(c->channel_class->name);
    delivery d;
    d.cls = cls;
    d.channel = c;
    d.major = text(s->type->major);
    d.minor = text(s->type->minor);
    if (s->type->format && s->type->format_len)
        d.format.assign(static_cast<const char *>(s->type->format), s->type->format_len);
    d.type_user = s->type->user;
    d.time_stamp = s->time_stamp;
    d.sample_id = s->sample_id;
    d.flags = s->flags;
    d.payload.assign(reinterpret_cast<const char *>(s->data), s->size);
    d.thread = std::this_thread::get_id();
    d.held = held_now();
    d.event_lock = ev->lock;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        g_deliveries.push_back(std::move(d));
    }
    if (one_of(cls,
               {"h264_decode", "flv_decode", "aac_decode", "nellymoser_decode", "h264_encode", "aac_encode"}))
        return xform_write(c, cls, s, ev);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Class tables: names, type lists and order as the families declare them.

#define ST_CLASS(name, in, out, write) \
    { MEDIA_LSTR(name), MEDIA_LSTR(in), MEDIA_LSTR(out), class_event, (write) ? class_write : nullptr }
// Only the type list, without a prefix: adjacent string literals join, so "pack:" PACK4 makes one
// text at compile time.
#define PACK4 "video/h264/nal,video/flv1,audio/aac/adts,audio/nellymoser"

// The last argument of a row says whether the class takes samples. With false the write handler is
// null, as for capture, receive and read classes, whose samples start in the class itself.
const media_channel_class_desc kFmea[] = {
    ST_CLASS("vid_capture", "io.function:video/yuv/420p", "pack:video/yuv/420p", false),
    ST_CLASS("vid_h264_capture", "io.function:video/h264", "pack:video/h264/nal", false),
    ST_CLASS("vid_play", "pack:video/yuv/420p", "io.function:video/yuv/420p", true),
    ST_CLASS("vid_h264_play", "pack:video/h264/nal", "io.function:video/h264", true),
    ST_CLASS("aud_capture", "io.function:audio/pcm", "pack:audio/pcm", false),
    ST_CLASS("aud_aac_capture", "io.function:audio/aac", "pack:audio/aac/adts", false),
    ST_CLASS("aud_play", "pack:audio/pcm", "io.function:audio/pcm", true),
    ST_CLASS("aud_aac_play", "pack:audio/aac/adts", "io.function:audio/aac", true),
};
const media_channel_class_desc kH264[] = {
    ST_CLASS("h264_encode", "pack:video/yuv/420p", "pack:video/h264/nal", true),
    ST_CLASS("h264_decode", "pack:video/h264/nal", "pack:video/yuv/420p", true),
};
const media_channel_class_desc kFaacx[] = {
    ST_CLASS("aac_encode", "pack:audio/pcm", "pack:audio/aac/adts", true),
    ST_CLASS("aac_decode", "pack:audio/aac/adts,audio/aac/raw", "pack:audio/pcm", true),
};
const media_channel_class_desc kFflv[] = {
    ST_CLASS("flv_decode", "pack:video/flv1", "pack:video/yuv/420p", true),
};
const media_channel_class_desc kFnellymoser[] = {
    ST_CLASS("nellymoser_decode", "pack:audio/nellymoser", "pack:audio/pcm", true),
};
const media_channel_class_desc kFrtmp[] = {
    ST_CLASS("rtmp_client_play", "rtmp:video/h264,video/flv1,audio/aac/adts,audio/nellymoser", "pack:" PACK4,
             false),
    ST_CLASS("rtmp_server_play", "pack:" PACK4, "rtmp:video/h264,audio/aac/adts", true),
    ST_CLASS("rtmp_client_publish", "pack:" PACK4, "rtmp:video/h264,audio/aac/adts", true),
    ST_CLASS("rtmp_server_publish", "rtmp:video/h264,audio/aac/adts", "pack:" PACK4, false),
};
const media_channel_class_desc kFrtsp[] = {
    ST_CLASS("rtsp_client_play", "rtsp:video/h264/rtp,audio/aac/adts",
             "pack:video/h264/nal,video/h264/rtp,audio/aac/adts,audio/pcm", false),
    ST_CLASS("rtsp_server_play", "pack:video/h264/nal,video/h264/rtp,audio/aac/adts",
             "rtsp:video/h264/rtp,audio/aac/adts", true),
    ST_CLASS("rtsp_client_record", "pack:video/h264/nal,video/h264/rtp,audio/aac/adts",
             "rtsp:video/h264/rtp,audio/aac/adts", true),
    ST_CLASS("rtsp_server_record", "rtsp:video/h264/rtp,audio/aac/adts",
             "pack:video/h264/nal,video/h264/rtp,audio/aac/adts,audio/pcm", false),
};
const media_channel_class_desc kFrtdp[] = {
    ST_CLASS("rtdp_send", "pack:" PACK4, "rtdp:video/*,audio/*", true),
    ST_CLASS("rtdp_recv", "rtdp:video/*,audio/*", "pack:video/*,audio/*", false),
};
const media_channel_class_desc kFmutp[] = {
    ST_CLASS("mutp_send", "pack:" PACK4, "mutp:video/*,audio/*", true),
    ST_CLASS("mutp_recv", "mutp:video/*,audio/*", "pack:video/*,audio/*", false),
};
const media_channel_class_desc kFmp4[] = {
    ST_CLASS("mp4_read", "file.mp4:video/h264/nal", "pack:video/h264/nal,audio/aac/adts", false),
    ST_CLASS("mp4_write", "pack:video/h264/nal,audio/aac/adts", "file.mp4:video/h264/nal,audio/aac/adts",
             true),
};
const media_channel_class_desc kFh264file[] = {
    ST_CLASS("h264file_read", "file.h264:video/h264/nal", "pack:video/h264/nal", false),
    ST_CLASS("h264file_write", "pack:video/h264/nal", "file.h264:video/h264/nal", true),
};
#undef ST_CLASS
#undef PACK4

// ---------------------------------------------------------------------------------------------
// Entries

bool switch_on(const std::set<std::string> &set, const std::string &key) {
    // The set is passed by reference and looked into only under the lock, so callers must not hold
    // g_mutex.
    std::lock_guard<std::mutex> g(g_mutex);
    return set.count(key) != 0;
}

// Each call uses up one failure: a count of 2 makes two calls return true and the third false. A
// negative count is left as it is and fails without end.
bool fails(const std::string &key) {
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = g_fail.find(key);
    if (it == g_fail.end() || it->second == 0) return false;
    if (it->second > 0) --it->second;
    return true;
}

// Stops at a closed gate until it opens (at most 20 s).
void gate_pass(const std::string &key) {
    std::unique_lock<std::mutex> lk(g_mutex);
    // A gate nobody closed costs nothing and is not marked as reached.
    auto it = g_gates.find(key);
    if (it == g_gates.end() || !it->second.closed) return;
    it->second.reached = true;
    g_gate_cv.notify_all();
    // The wait gives up g_mutex, so other handlers go on meanwhile. The gate is looked up by key
    // at each wake-up, not through the iterator, since reset() may have cleared the map; the
    // lookup then makes a fresh open gate and the thread leaves. After the time limit it passes
    // even though the gate is closed.
    g_gate_cv.wait_for(lk, std::chrono::seconds(20), [&] { return !g_gates[key].closed; });
}

// What a transport family owns process-wide: its listening port (none for 0) or its instance.
std::string claim_of(const std::string &family, media_params *settings) {
    // A frtmp family with "rtmp.net.port" set to 8000 claims "frtmp.port.8000". The family name is
    // part of the claim, so frtmp and frtsp do not collide on the same number. An empty result
    // means there is nothing to claim.
    if (family == "frtmp" || family == "frtsp") {
        const char *key = family == "frtmp" ? "rtmp.net.port" : "rtsp.net.port";
        // Read from the ring as it is: the list is the module's, shared by every family.
        std::string port;
        for (const auto &kv : pairs_of(settings))
            if (kv.first == key) port = kv.second;
        return !port.empty() && port != "0" ? family + ".port." + port : std::string();
    }
    if (family == "frtdp" || family == "fmutp") return family + ".instance";
    return std::string();
}

// The families whose "start" gives them a worker thread, which server_incoming needs.
bool is_transport(const std::string &family) {
    return family == "frtmp" || family == "frtsp" || family == "frtdp" || family == "fmutp";
}

int64_t entry(const char *family, const media_channel_class_desc *classes, size_t n, media_factory *f,
              media_event *ev) {
    const std::string fam = family;
    const std::string type = text(ev->type);
    {
        std::lock_guard<std::mutex> g(g_mutex);
        g_families[fam].events.push_back(type);
    }
    gate_pass(fam + "." + type);
    auto *st = static_cast<family_state *>(f->obj.data);
    // Asked once for each event, including those without any state, so a limited failure count is
    // used up by events and not by instances.
    const bool fail = fails(fam + "." + type);
    if (media_event_is(ev->type, media_ev_create)) {
        if (fail) return -1;
        st = new (std::nothrow) family_state;
        if (!st) return -1;
        st->name = fam;
        // Stored before the steps that can still fail, so that the destroy branch finds the state
        // and can undo a "create" that stopped halfway.
        f->obj.data = st;
        const std::string claim = claim_of(fam, ev->params);
        {
            std::lock_guard<std::mutex> g(g_mutex);
            g_family_states.insert(st);
            family_rec &r = g_families[fam];
            r.create_params = pairs_of(ev->params);
            st->counted = true;
            // Counted before the claim is tried, so an instance refused for a port in use still
            // shows in max_live.
            if (++r.live > r.max_live) r.max_live = r.live;
            if (!claim.empty()) {
                if (g_claims.count(claim)) {
                    MLOG_T(1, "err: standin %s entry(factory[%p]) failed when claim %s: in use. %s:%d\n",
                           family, static_cast<void *>(f), claim.c_str(), MLOG_AT);
                    return -1;
                }
                g_claims.insert(claim);
                // Noted only after the claim succeeded. An instance that was refused keeps an
                // empty claim, and its "destroy" does not take away the one held by the other
                // instance.
                st->claim = claim;
            }
        }
        for (size_t i = 0; i < n; ++i) {
            // An omitted class is simply not registered, and "create" still succeeds.
            if (switch_on(g_omit, fam + "." + text(classes[i].name))) continue;
            if (!media_channel_class_create(f, &classes[i], ev)) return -1;
        }
        return 0;
    }
    if (media_event_is(ev->type, media_ev_start)) {
        if (fail) return -1;
        if (st && is_transport(fam)) st->thread.start();
        return 0;
    }
    if (media_event_is(ev->type, media_ev_stop)) {
        // finish() runs the tasks already posted before it returns, and this happens even when the
        // event is set to fail.
        if (st) st->thread.finish();
        return fail ? -1 : 0;
    }
    if (media_event_is(ev->type, media_ev_destroy)) {
        // No state means that "create" failed before making any, so there is nothing to undo.
        if (!st) return fail ? -1 : 0;
        std::vector<std::shared_ptr<producer>> producers;
        {
            std::lock_guard<std::mutex> g(g_mutex);
            // Taken out under the lock but joined without it: a producer in the middle of a write
            // needs g_mutex to log its sample and could not end otherwise.
            producers.swap(st->producers);
            g_family_states.erase(st);
        }
        // Their channels are gone: each producer ends at its next turn.
        for (auto &p : producers) {
            {
                std::lock_guard<std::mutex> g(p->m);
                p->stop = true;
            }
            p->cv.notify_all();
            if (p->thread.get_id() == std::this_thread::get_id())
                p->thread.detach();
            else if (p->thread.joinable())
                p->thread.join();
        }
        {
            std::lock_guard<std::mutex> g(g_mutex);
            // The claim is given up only after the producers have been dealt with, so a new
            // instance cannot take the port or name while this one is still winding down.
            if (!st->claim.empty()) g_claims.erase(st->claim);
            if (st->counted) --g_families[fam].live;
        }
        f->obj.data = nullptr;
        delete st;
        return fail ? -1 : 0;
    }
    MLOG_T(2, "warn: standin %s entry(factory[%p], event[%s]) unknown command. %s:%d\n", family,
           static_cast<void *>(f), type.c_str(), MLOG_AT);
    return -1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// API

const mec_family families[mec_family_counts] = {
    {"fmea.a", standin_fmea_entry},
    {"h264.a", standin_fh264_entry},
    {"faacx.a", standin_faacx_entry},
    {"fflv.a", standin_fflv_entry},
    {"fnellymoser.a", standin_fnellymoser_entry},
    {"frtmp.a", standin_frtmp_entry},
    {"frtsp.a", standin_frtsp_entry},
    {"frtdp.a", standin_frtdp_entry},
    {"fmutp.a", standin_fmutp_entry},
    {"fmp4.a", standin_fmp4_entry},
    {"fh264file.a", standin_fh264file_entry},
};

// Puts the table above in place of the module's families. Its entries are all functions from the
// end of these sources.
int64_t install() {
    return mec__families_set(families);
}

int64_t uninstall() {
    return mec__families_set(nullptr);
}

// Opens the gates and wakes the waiters before clearing the map, so no thread stays held. Claims,
// transform states and the set of family instances are left alone, since they belong to live
// objects and go with those objects' own destroy events.
void reset() {
    std::lock_guard<std::mutex> g(g_mutex);
    g_families.clear();
    g_fail.clear();
    g_omit.clear();
    for (auto &it : g_gates) it.second.closed = false;
    g_gate_cv.notify_all();
    g_gates.clear();
    g_refusals.clear();
    g_events.clear();
    g_deliveries.clear();
    // Left only by a channel that never had its "destroy": forgotten, so that the test that left it
    // is the one to fail.
    g_producers.clear();
}

// Drops the logged events and samples only; switches, gates, family records and producers stay as
// they are.
void forget_records() {
    std::lock_guard<std::mutex> g(g_mutex);
    g_events.clear();
    g_deliveries.clear();
}

void producers_join() {
    std::vector<std::shared_ptr<producer>> done;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        auto gone = [&done](const std::shared_ptr<producer> &q) {
            std::lock_guard<std::mutex> gq(q->m);
            // Takes producers that were only told to stop as well, not just ended ones as
            // producer_start does, so the call can wait for a write to finish. Producers still at
            // work remain in their lists.
            if (!q->stop && !q->ended) return false;
            done.push_back(q);
            return true;
        };
        for (family_state *fs : g_family_states) std::erase_if(fs->producers, gone);
    }
    // Joined without g_mutex, because a stopping producer may still have to log a sample under it.
    for (auto &q : done) {
        if (q->thread.get_id() == std::this_thread::get_id())
            q->thread.detach();
        else if (q->thread.joinable())
            q->thread.join();
    }
}

// Returns a copy, so the caller can go through it while other threads add events. An unknown
// family gives an empty list and no record is made for it.
std::vector<std::string> family_events(const std::string &family) {
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = g_families.find(family);
    return it == g_families.end() ? std::vector<std::string>() : it->second.events;
}

std::vector<std::pair<std::string, std::string>> family_create_params(const std::string &family) {
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = g_families.find(family);
    return it == g_families.end() ? pairs() : it->second.create_params;
}

int64_t family_live(const std::string &family) {
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = g_families.find(family);
    return it == g_families.end() ? 0 : it->second.live;
}

int64_t family_max_live(const std::string &family) {
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = g_families.find(family);
    return it == g_families.end() ? 0 : it->second.max_live;
}

// Replaces an earlier count for the same event rather than adding to it; 0 switches the failure
// off and a negative number makes it permanent.
void fail_family(const std::string &family, const std::string &event, int64_t times) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_fail[family + "." + event] = times;
}

void omit_class(const std::string &family, const std::string &cls) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_omit.insert(family + "." + cls);
}

void gate_close(const std::string &family, const std::string &event) {
    std::lock_guard<std::mutex> g(g_mutex);
    // Starts with reached false, so an arrival from an earlier use of the gate does not satisfy
    // the next gate_reached.
    g_gates[family + "." + event] = gate{true, false};
}

void gate_open(const std::string &family, const std::string &event) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_gates[family + "." + event].closed = false;
    g_gate_cv.notify_all();
}

// The gate must have been closed before the thread arrives, as an open one leaves no mark. Returns
// false if no thread came within timeout_ms.
bool gate_reached(const std::string &family, const std::string &event, int64_t timeout_ms) {
    std::unique_lock<std::mutex> lk(g_mutex);
    const std::string key = family + "." + event;
    return g_gate_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                              [&] { return g_gates[key].reached; });
}

// Stays in force until reset(). The event is a type or "type.sub", compared as in refused().
void refuse(const std::string &cls, const std::string &event) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_refusals.emplace_back(cls, event);
}

// An empty class name selects the events of all classes, in the order they were logged.
std::vector<event_record> events(const std::string &cls) {
    std::lock_guard<std::mutex> g(g_mutex);
    std::vector<event_record> out;
    for (const auto &e : g_events)
        if (cls.empty() || e.cls == cls) out.push_back(e);
    return out;
}

std::vector<delivery> deliveries(const std::string &cls) {
    std::lock_guard<std::mutex> g(g_mutex);
    std::vector<delivery> out;
    for (const auto &d : g_deliveries)
        if (cls.empty() || d.cls == cls) out.push_back(d);
    return out;
}

namespace {

// Carries the arguments in and the stream out through the void pointer of media_channel_call,
// which takes a plain function and therefore a lambda without captures.
struct open_spec {
    const char *major;
    const char *minor;
    const void *fmt;
    uint64_t len;
    media_ostream *out;
};

struct write_spec {
    media_ostream *os;
    const std::string *payload;
    int64_t ts;
    uint64_t id;
    uint64_t flags;
};

}  // namespace

// Enters the channel to make the stream, and gives null if either the call or the creation fails.
// The pointer comes without a hold, so it is good only as long as the stream lives.
media_ostream *open_stream(media_channel *channel, const char *major, const char *minor, const void *fmt,
                           uint64_t fmt_len) {
    open_spec o{major, minor, fmt, fmt_len, nullptr};
    auto fn = [](media_channel *c, void *param, media_event *ev) -> int64_t {
        auto *s = static_cast<open_spec *>(param);
        s->out = stream_create(c, s->major, s->minor, s->fmt, s->len, ev);
        return s->out ? 0 : -1;
    };
    return media_channel_call(channel, fn, &o, nullptr) == 0 ? o.out : nullptr;
}

int64_t write_sample(media_channel *channel, media_ostream *ostream, const std::string &payload,
                     int64_t time_stamp, uint64_t sample_id, uint64_t flags) {
    write_spec w{ostream, &payload, time_stamp, sample_id, flags};
    auto fn = [](media_channel *, void *param, media_event *ev) -> int64_t {
        auto *s = static_cast<write_spec *>(param);
        media_sample *smp = media_sample_create(s->os->type, s->payload->size());
        // -100 sets a failed allocation apart from the results of the write itself.
        if (!smp) return -100;
        std::memcpy(smp->data, s->payload->data(), s->payload->size());
        smp->time_stamp = s->ts;
        smp->sample_id = s->id;
        // Only the two low flag bits are taken from the caller, added to those the new sample
        // already has.
        smp->flags |= s->flags & 3;
        const int64_t r = media_sample_write(s->os, smp, ev);
        media_sample_destroy(smp);
        return r;
    };
    return ostream ? media_channel_call(channel, fn, &w, nullptr) : -1;
}

// A snapshot of the producers whose channels have not been destroyed; the counts may move on
// before the caller reads them.
std::vector<producer_info> producers() {
    std::lock_guard<std::mutex> g(g_mutex);
    std::vector<producer_info> out;
    for (const auto &it : g_producers) {
        producer_info i;
        i.channel = it.first;
        i.cls = it.second->cls;
        i.src = it.second->src;
        i.video_written = it.second->video_n.load();
        i.audio_written = it.second->audio_n.load();
        out.push_back(i);
    }
    return out;
}

namespace {

// Hands out shared ownership, so the caller can go on waiting on the producer after its channel
// has left the map.
std::shared_ptr<producer> producer_of(const media_channel *c) {
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = g_producers.find(c);
    return it == g_producers.end() ? nullptr : it->second;
}

}  // namespace

// Asks for n rounds and returns at once. Only a source with "manual=1" takes them; a round writes
// at most one picture and one audio sample.
int64_t producer_step(const media_channel *channel, uint64_t n) {
    std::shared_ptr<producer> p = producer_of(channel);
    if (!p) return -1;
    {
        std::lock_guard<std::mutex> g(p->m);
        p->steps += n;
    }
    p->cv.notify_all();
    return 0;
}

int64_t producer_step_wait(const media_channel *channel, uint64_t n) {
    std::shared_ptr<producer> p = producer_of(channel);
    if (!p) return -1;
    std::unique_lock<std::mutex> lk(p->m);
    // Rounds asked for earlier and still waiting come first: with 5 done, 2 waiting and n = 3 the
    // target is 10. The end of the producer also releases the wait with 0, since no further round
    // can come.
    const uint64_t target = p->steps_done + p->steps + n;
    p->steps += n;
    p->cv.notify_all();
    return p->cv.wait_for(lk, std::chrono::seconds(20), [&] { return p->ended || p->steps_done >= target; })
               ? 0
               : -2;
}

// The channel is destroyed on the producer's thread, from inside the channel, not on the caller's.
// Waiting from that same thread cannot succeed: it would hold up its own end until the 20 s are
// over and get -2.
int64_t producer_destroy(const media_channel *channel, const std::string &info, bool wait) {
    std::shared_ptr<producer> p = producer_of(channel);
    if (!p) return -1;
    std::unique_lock<std::mutex> lk(p->m);
    p->destroy_req = true;
    p->destroy_info = info;
    p->cv.notify_all();
    if (!wait) return 0;
    return p->cv.wait_for(lk, std::chrono::seconds(20), [&] { return p->ended; }) ? 0 : -2;
}

// Plays the part of a connection arriving at a server: the channel is created on the family's
// worker thread, not on the caller's. The family must be a transport between "start" and "stop";
// otherwise, or when class, parameters or channel cannot be had, the result is null.
media_channel *server_incoming(const char *cls, const std::string &src, const std::string &params,
                               media_module *module) {
    media_module *media = module;
    if (!media) {
        mec__lock_guard g(MLOG_AT);
        media = mec__module()->media;
    }
    if (!media || !cls) return nullptr;
    media_channel_class *c = media_search_channel_class(media, nullptr, std::strlen(cls), cls);
    if (!c || !c->factory) return nullptr;
    auto *fs = static_cast<family_state *>(c->factory->obj.data);
    if (!fs || !fs->thread.running()) return nullptr;
    // std::function needs a copyable task and a promise can only be moved, so it is shared. The
    // task keeps its own share and its own copy of the text, and may therefore still run after the
    // caller has stopped waiting.
    auto done = std::make_shared<std::promise<media_channel *>>();
    std::future<media_channel *> result = done->get_future();
    const std::string text = "src=" + src + "\n" + params;
    fs->thread.post([c, text, done] {
        media_params *p = media_params_create(text.size(), text.data());
        media_channel *ch = p ? media_channel_create(c, p, nullptr) : nullptr;
        if (p) media_params_destroy(p);
        done->set_value(ch);
    });
    if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return nullptr;
    return result.get();
}

}  // namespace standin

// ---------------------------------------------------------------------------------------------
// Entries and receive paths

#define ST_ENTRY(fn, family, table)                                                               \
    int64_t fn(media_factory *factory, media_event *event) {                                      \
        return standin::entry(family, standin::table, std::size(standin::table), factory, event); \
    }
// Each line makes the global function that the families table refers to, with the row count taken
// from its class table. The second argument is the name that gates, failures and family records go
// by: "fmea", not the "fmea.a" of the families table.
ST_ENTRY(standin_fmea_entry, "fmea", kFmea)
ST_ENTRY(standin_fh264_entry, "h264", kH264)
ST_ENTRY(standin_faacx_entry, "faacx", kFaacx)
ST_ENTRY(standin_fflv_entry, "fflv", kFflv)
ST_ENTRY(standin_fnellymoser_entry, "fnellymoser", kFnellymoser)
ST_ENTRY(standin_frtmp_entry, "frtmp", kFrtmp)
ST_ENTRY(standin_frtsp_entry, "frtsp", kFrtsp)
ST_ENTRY(standin_frtdp_entry, "frtdp", kFrtdp)
ST_ENTRY(standin_fmutp_entry, "fmutp", kFmutp)
ST_ENTRY(standin_fmp4_entry, "fmp4", kFmp4)
ST_ENTRY(standin_fh264file_entry, "fh264file", kFh264file)
#undef ST_ENTRY

namespace {

// Unpacks one tunnel record of header, optional extension and payload, and writes it as a sample.
// head and wide go together: 12 with 32-bit time stamp and id, 24 with 64-bit ones.
int64_t tunnel_write(const char *fn, size_t head, bool wide, media_ostream *os, const void *data,
                     uint64_t len, int64_t direct, media_event *ev) {
    const auto *b = static_cast<const uint8_t *>(data);
    if (!os || !b || len < head) {
        MLOG_T(1, "err: %s(ostream[%p], data[%p], len[%ld]) failed with invalid param. %s:%d\n", fn,
               static_cast<void *>(os), data, static_cast<long>(len), MLOG_AT);
        return -1;
    }
    const uint32_t flags = le_get32(b);
    // The top five bits of the first byte count the extension in units of 4 bytes, so it has at
    // most 124. With a 12-byte header, a first byte of 0x10 and len 30, the extension is 8 and the
    // payload 30 - 20 = 10 bytes.
    const uint64_t ext = static_cast<uint64_t>((b[0] >> 3) & 0x1f) * 4;
    // Computed as signed numbers, so an extension reaching past the record gives a negative size
    // that the check below refuses; unsigned it would wrap to a huge one. A record without payload
    // is refused too.
    const int64_t size = static_cast<int64_t>(len) - static_cast<int64_t>(head + ext);
    if (size <= 0) {
        MLOG_T(1, "err: %s(ostream[%p], len[%ld]) failed with invalid sample-data-size[%ld]. %s:%d\n", fn,
               static_cast<void *>(os), static_cast<long>(len), static_cast<long>(size), MLOG_AT);
        return -1;
    }
    media_sample *s = media_sample_create(os->type, static_cast<uint64_t>(size));
    if (!s) {
        MLOG_T(1, "err: %s(ostream[%p]) failed when media_sample_create(%ld). %s:%d\n", fn,
               static_cast<void *>(os), static_cast<long>(size), MLOG_AT);
        return -2;
    }
    s->flags = flags;
    s->time_stamp = wide ? static_cast<int64_t>(le_get64(b + 8)) : static_cast<int64_t>(le_get32(b + 4));
    s->sample_id = wide ? le_get64(b + 16) : le_get32(b + 8);
    // The payload is the tail of the record, which skips header and extension in one go: in the
    // case of 30 bytes it starts at byte 20.
    std::memcpy(s->data, b + len - static_cast<uint64_t>(size), static_cast<size_t>(size));
    // The stream may go during its own write (a receiver destroying the writer); its channel is
    // held by the caller.
    // The path's figures count the sample as it arrives, before the write hands it on: whoever
    // sees the sample downstream sees it counted.
    media_channel *c = os->channel;
    // The flag follows the latest sample, so one sample that is not direct clears it again, while
    // the p2p totals keep what they have counted.
    if (direct) {
        c->flags.fetch_or(media_channel_flag_p2p);
        c->p2p_samples.fetch_add(1);
        c->p2p_bytes.fetch_add(static_cast<uint64_t>(size));
    } else {
        c->flags.fetch_and(~media_channel_flag_p2p);
    }
    const int64_t r = media_sample_write(os, s, ev);
    if (r < 0)
        MLOG_T(1, "err: %s(ostream[%p]) failed when media_sample_write(%ld). %s:%d\n", fn,
               static_cast<void *>(os), static_cast<long>(r), MLOG_AT);
    media_sample_destroy(s);
    // 0 says that the record was well formed and handed to the stream; a failed write is only
    // logged.
    return 0;
}

}  // namespace

// The narrow form: time stamps and ids are limited to 32 bits here, unlike in the wide form below.
int64_t standin_frtdp_stream_write_sample(media_ostream *ostream, const void *data, uint64_t len,
                                          int64_t direct, media_event *ctx_event) {
    return tunnel_write("standin_frtdp_stream_write_sample", 12, false, ostream, data, len, direct,
                        ctx_event);
}

int64_t standin_fmutp_stream_write_sample(media_ostream *ostream, const void *data, uint64_t len,
                                          int64_t direct, media_event *ctx_event) {
    return tunnel_write("standin_fmutp_stream_write_sample", 24, true, ostream, data, len, direct, ctx_event);
}
