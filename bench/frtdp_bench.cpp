// Live-view latency through the rtdp family and through the mutp family beside one TCP connection
// on the same path.
//
// The stream is what a camera sends for a live view: H.264 at 25 fps and 1 Mbit/s with a 30 KB
// key frame every 2 s, and AAC at 44.1 kHz (one frame of a few hundred bytes every 1024 samples,
// about 43 a second). The camera end is the stand-in camera library in this process (on the rtdp
// tunnel, or on the utp one for the mutp family); the app end is a media module with the family,
// its receiving channel ("rtdp_recv" or "mutp_recv") and a sink. Every payload starts
// with the steady-clock time taken just before the camera handed it to its link, and the sink
// takes the time again when the sample reaches it, so both ends read one clock. The same samples
// then cross one TCP connection (TCP_NODELAY) on the same path: what a user would pick instead.
//
// Loopback: camera and app on 127.0.0.1.
// NamespacePath: the camera on the public network, the app behind a port-preserving NAT that
//   drops 2 % of what it forwards, both ways, at random (nft). Needs root.
// Soak (only with --soak=SECONDS, or FRTDP_BENCH_SOAK=SECONDS; 600 for the ten-minute soak): the
//   loopback stream for that long, through each family in turn (BM_Soak, BM_SoakMutp), then
//   resident memory growth, descriptors before and after, and the tunnel, link and record counts
//   after the teardown.
//
// --stream_seconds=N (default 30) sets the length of each latency run on loopback; the namespace
// path makes --namespace_runs=N (default 9) runs of --namespace_seconds=S (default 20) each and
// counts those where a family's p99 stays below TCP's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fmutp/_fmutp.h"
#include "frtdp/_frtdp.h"
#include "frtdp/frtdp_utils.h"
#include "mcore/byte_order.h"
#include "mcore/printf_ex.h"
#include "mmedia/media_format.h"
#include "mp2pex/p2pex_internal.h"
#include "mutp/utp_internal.h"
#include "tools/netlab/in_namespace.h"
#include "tools/netlab/netlab.h"
#include "tools/rtdp_peer/rtdp_camera.h"
#include "tools/rtdp_peer/rtdp_camera_media.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Readings from this clock can be subtracted across threads, which is what makes a one-way latency
// possible here: the sending thread stamps with it and the sink's thread reads it again, with no
// clock offset to correct.
int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count();
}

// Used by the loopback benchmark only. main() sets these globals from the command line before any
// benchmark starts, and nothing writes them afterwards.
double g_stream_seconds = 30;
// The namespace path: this many runs of this length each (--namespace_runs=N, --namespace_seconds=S).
int g_namespace_runs = 9;
double g_namespace_seconds = 20;
// Zero or less makes both soak benchmarks skip themselves.
double g_soak_seconds = 0;

// ---- The stream ---------------------------------------------------------------------------------------

enum : uint32_t { kind_video = 1, kind_audio = 2 };
constexpr int64_t kVideoPeriodNs = 40'000'000;                      // 25 fps
// The division truncates to 23,219,954 ns, so the audio clock runs less than a nanosecond short
// per frame, far below anything measured here.
constexpr int64_t kAudioPeriodNs = 1024 * 1'000'000'000ll / 44100;  // AAC frame at 44.1 kHz
// The sizes and the key interval are used twice: run_schedule() builds payloads from them and
// collected::take() checks arrivals against them. Changing one side's formula alone would turn
// every affected sample into a bad one.
constexpr uint64_t kKeyFrameBytes = 30000;
constexpr uint64_t kKeyInterval = 50;  // every 2 s
// 1 Mbit/s over one key-frame interval: (30000 + 49 * 4490) * 8 / 2 s.
constexpr uint64_t kDeltaFrameBytes = 4490;
// The layout is little-endian: bytes 0-7 hold the time, 8-11 the sequence number, 12-15 the kind.
// The smallest payload is 250 bytes, so the prefix always fits and the last byte keeps its fill
// value.
constexpr uint64_t kPrefix = 16;  // send time (ns), sequence number, kind

// run_schedule() keeps one of these and refills it for each sample, so a callback must take what
// it needs before it returns.
struct sample_out {
    uint32_t kind;
    uint32_t seq;
    bool key;
    std::string payload;  // prefix filled in at the send
};

// Sends the stream for `seconds`: `send` gets each sample when it is due and stamps it itself.
// `tick` runs about once a second (soak probes). The count of samples handed over.
uint64_t run_schedule(double seconds, const std::function<void(sample_out &)> &send,
                      const std::function<void(double)> &tick = nullptr) {
    // The start lies 50 ms ahead so that the first samples are waited for like the others instead
    // of being late already.
    const int64_t t0 = now_ns() + 50'000'000;
    const int64_t end = t0 + int64_t(seconds * 1e9);
    uint32_t v = 0, a = 0;
    uint64_t handed = 0;
    int64_t next_tick = t0 + 1'000'000'000;
    sample_out s;
    for (;;) {
        // Due times come from the sample counts and not from the previous wake-up, so a late sleep
        // does not shift the rest of the stream. After a stall the overdue samples have no wait
        // left and go out back to back until the schedule has caught up.
        const int64_t tv = t0 + int64_t(v) * kVideoPeriodNs;
        const int64_t ta = t0 + int64_t(a) * kAudioPeriodNs;
        const int64_t due = std::min(tv, ta);
        // The end is exclusive. For one second that gives 25 video frames (0 to 960 ms) and 44
        // audio frames (the last at about 998 ms), 69 samples in all.
        if (due >= end) break;
        const int64_t wait = due - now_ns();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
        // A tie goes to video, so at the start, when both are due, the first key frame is sent
        // before the first audio frame.
        if (tv <= ta) {
            s.kind = kind_video;
            s.seq = v;
            s.key = v % kKeyInterval == 0;
            // The fill byte changes with the sequence number, so the receiver can work out which
            // value should end the payload and notice content from another frame.
            s.payload.assign(s.key ? kKeyFrameBytes : kDeltaFrameBytes, char(0x40 + v % 23));
            ++v;
        } else {
            s.kind = kind_audio;
            s.seq = a;
            s.key = false;
            // Audio sizes vary between 250 and 369 bytes; frame 4, for example, gets 250 + 148 %
            // 120 = 278. The receiver repeats the same 32-bit arithmetic from the sequence number.
            s.payload.assign(250 + (a * 37) % 120, char(0x61 + a % 19));
            ++a;
        }
        send(s);
        // Counts every sample passed to the callback, including those the link then refused;
        // callers count refusals themselves.
        ++handed;
        // Runs on the sending thread, after a send, so a slow tick delays the samples behind it.
        // The callback gets the nominal time in whole seconds (1, 2, 3 ...) and not the moment it
        // really ran.
        if (tick && now_ns() >= next_tick) {
            tick(double(next_tick - t0) / 1e9);
            next_tick += 1'000'000'000;
        }
    }
    return handed;
}

// What reached the sink: latencies and order per kind.
struct collected {
    // Guards every field below: the receiving side writes through take() while the benchmark
    // thread polls count() and later copies the results.
    std::mutex m;
    std::vector<int64_t> latency_ns;
    // Key-frame latencies are in latency_ns as well; this is a second copy for their separate
    // figures.
    std::vector<int64_t> key_ns;  // key frames alone
    uint64_t received = 0, bad = 0, out_of_order = 0;
    // Indexed by kind (1 or 2), so entry 0 is never used. Video and audio are numbered separately,
    // and their interleaving is therefore not checked.
    int64_t next_seq[3] = {0, 0, 0};
    // Must run before each stream, because all streams share g_sink and each expects its numbering
    // to start at 0. The vectors are filled and then cleared, which keeps their capacity, so
    // appends up to `expect` samples do not allocate.
    void reset(size_t expect) {
        std::lock_guard<std::mutex> g(m);
        latency_ns.clear();
        // Touched now, so that the soak's memory figure does not count the bench's own records.
        latency_ns.assign(expect, 0);
        latency_ns.clear();
        // A key frame comes once in about 136 samples, so a hundredth of the total plus ten leaves
        // room to spare: 2200 expected samples reserve 32 places for 15 key frames.
        key_ns.assign(expect / 100 + 10, 0);
        key_ns.clear();
        received = bad = out_of_order = 0;
        next_seq[1] = next_seq[2] = 0;
    }
    void take(const uint8_t *d, uint64_t n) {
        // Read before the lock is taken, so that waiting for the mutex is not counted as latency.
        const int64_t at = now_ns();
        std::lock_guard<std::mutex> g(m);
        ++received;
        // A sample too short for its prefix, or of an unknown kind, counts as received and bad but
        // adds no latency. The kind check also has to come before next_seq is indexed with it.
        if (n < kPrefix) {
            ++bad;
            return;
        }
        const uint32_t seq = le_get32(d + 8), kind = le_get32(d + 12);
        if (kind != kind_video && kind != kind_audio) {
            ++bad;
            return;
        }
        const uint8_t fill = kind == kind_video ? uint8_t(0x40 + seq % 23) : uint8_t(0x61 + seq % 19);
        const uint64_t want = kind == kind_video
                                  ? (seq % kKeyInterval == 0 ? kKeyFrameBytes : kDeltaFrameBytes)
                                  : 250 + (seq * 37) % 120;
        // Only the length and the last byte are compared, which keeps the check cheap while still
        // showing a cut or shifted payload. A sample that fails here is still measured below.
        if (n != want || d[n - 1] != fill) ++bad;
        // Counts breaks in the sequence, not missing samples. A gap of any length counts once,
        // because the expectation moves on from what arrived: 4, 7, 8 gives one. A swap counts
        // more: 4, 6, 5, 7 gives three.
        if (int64_t(seq) != next_seq[kind]) ++out_of_order;
        next_seq[kind] = int64_t(seq) + 1;
        latency_ns.push_back(at - int64_t(le_get64(d)));
        if (kind == kind_video && seq % kKeyInterval == 0) key_ns.push_back(latency_ns.back());
    }
    // Polled by the wait at the end of a stream; it includes bad samples, so a damaged sample does
    // not hold up that wait.
    uint64_t count() {
        std::lock_guard<std::mutex> g(m);
        return received;
    }
};
collected g_sink;

struct latency {
    bool ok = false;
    std::string why;
    uint64_t sent = 0, received = 0, bad = 0, out_of_order = 0, refused = 0;
    // Stays at -1 when nothing was measured. Anything that compares these with a goal must rule
    // out negative values first, since -1 is below every goal.
    double p50 = -1, p99 = -1, max = -1;  // ms
    double key_p50 = -1, key_max = -1;    // key frames alone, ms
    double cpu_ms = 0;                    // CPU time of the whole process while streaming
};

// Process-wide time covers all threads: camera, app and the bench's own schedule together. It
// serves to compare streams with each other, not as the cost of one end.
double cpu_ms() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Copies the samples under the lock and sorts the copies outside it, so that a late sample is not
// blocked behind the sort. Called once the stream's ends have been torn down.
void summarise(latency &l) {
    std::vector<int64_t> v, k;
    {
        std::lock_guard<std::mutex> g(g_sink.m);
        v = g_sink.latency_ns;
        k = g_sink.key_ns;
        l.received = g_sink.received;
        l.bad = g_sink.bad;
        l.out_of_order = g_sink.out_of_order;
    }
    if (!k.empty()) {
        std::sort(k.begin(), k.end());
        // Takes the lower middle value: index 7 of 15 key frames, index 1 of 4.
        l.key_p50 = double(k[(k.size() - 1) / 2]) / 1e6;
        l.key_max = double(k.back()) / 1e6;
    }
    // Without samples the percentiles keep their -1, and the rank arithmetic below never sees an
    // empty vector.
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    auto at = [&](double p) {
        // Nearest rank: with 2042 samples, p99 is ceil(2021.58) = 2022, so index 2021. With p
        // above 0 and at least one sample the ceiling is 1 or more, so subtracting 1 cannot wrap.
        size_t i = size_t(std::ceil(p * double(v.size()))) - 1;
        return double(v[std::min(i, v.size() - 1)]) / 1e6;
    };
    l.p50 = at(0.5);
    l.p99 = at(0.99);
    l.max = double(v.back()) / 1e6;
}

// ---- The app end: a module with the family and a sink --------------------------------------------------

int64_t sink_event(media_channel *, media_event *) {
    return 0;
}
// The end of the measured path for the tunnel families. run_tcp() calls the same g_sink.take()
// directly, so both are checked and timed by the same code.
int64_t sink_write(media_channel *, media_istream *, media_sample *s, media_event *) {
    g_sink.take(s->data, s->size);
    return 0;
}
const media_channel_class_desc kSinkClass = {MEDIA_LSTR("bench_sink"), MEDIA_LSTR("pack:video/*,audio/*"),
                                             len_str{0, nullptr}, sink_event, sink_write};
// The class is registered on the create event alone; other events are answered with 0. A failed
// registration returns -1.
int64_t sink_entry(media_factory *f, media_event *ev) {
    if (media_event_is(ev->type, media_ev_create))
        return media_channel_class_create(f, &kSinkClass, ev) ? 0 : -1;
    return 0;
}
int64_t module_event(media_channel *, media_event *) {
    return 0;
}

// Looks the class up by name, so the factory that registers it must have been created in the
// module first. Returns null when the class is unknown or the channel cannot be made; the
// parameters are released in either case.
media_channel *make(media_module *m, const char *cls,
                    const std::vector<std::pair<std::string, std::string>> &kv) {
    media_params *p = media_params_create(0, nullptr);
    for (auto &e : kv) media_params_set(p, e.first.size(), e.first.data(), e.second.size(), e.second.data());
    media_channel_class *c = media_search_channel_class(m, nullptr, std::strlen(cls), cls);
    media_channel *ch = c ? media_channel_create(c, p, nullptr) : nullptr;
    media_params_destroy(p);
    return ch;
}

// Tests the condition before the deadline, so a condition that already holds returns at once and
// one that comes true during the last sleep still counts. Resolution is the 5 ms sleep, which is
// fine for set-up and teardown but too coarse for latencies.
bool wait_until(const std::function<bool()> &f, int ms) {
    const auto until = clock_type::now() + std::chrono::milliseconds(ms);
    while (!f()) {
        if (clock_type::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

using netlab::in_namespace;

std::string h264_format() {
    // Zero-initialised because the whole structure is sent as raw bytes, including the parts of
    // the arrays that the parameter sets do not fill.
    video_h264_fmt f{};
    f.fps = 25;
    f.bitrate = 1000000;
    f.width = 1280;
    f.height = 720;
    const uint8_t sps[] = {0x67, 0x64, 0x00, 0x1f, 0xac, 0xd9, 0x40, 0x50, 0x05, 0xbb, 0x01, 0x10};
    const uint8_t pps[] = {0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0};
    f.sps_len = sizeof sps;
    std::memcpy(f.sps, sps, sizeof sps);
    f.pps_len = sizeof pps;
    std::memcpy(f.pps, pps, sizeof pps);
    // The string holds zero bytes, so its length has to travel with it; run_ours() passes it as
    // format_valid_len.
    return std::string(reinterpret_cast<const char *>(&f), sizeof f);
}

using rtdp_cam::aac_format;

// Live objects of the tunnel module and the family, for the soak's teardown check.
struct live_counts {
    uint64_t instances = 0, tunnels = 0, links = 0, managers = 0, records = 0;
    bool zero() const { return !instances && !tunnels && !links && !managers && !records; }
};
// Takes a snapshot: the module's lists are read under its lock, the record count after the lock is
// released. Objects may still be on their way out in between, which is why callers poll this
// through wait_until() before they judge the result.
live_counts counts_now(bool utp) {
    live_counts c;
    mtunnel_module *m = utp ? utp_proto()->module : p2pex_proto_rtdp()->module;
    {
        std::lock_guard<std::mutex> g(m->lock);
        c.instances = m->live.size();
        // Tunnels are kept per instance, so they are summed over the live ones.
        for (const p2pex_cb *i : m->live) c.tunnels += i->all_tunnels.count;
        c.links = m->live_links.size();
        c.managers = m->live_managers.size();
    }
    c.records = media_handle_counts(media_handle_family(utp ? "mutp" : "rtdp"));
    return c;
}

struct soak_report {
    bool on = false;
    // Growth is measured from the warm value to the end value, so that memory taken while the
    // links start up does not count as growth.
    int64_t rss_start_kb = 0, rss_warm_kb = 0, rss_end_kb = 0, rss_after_kb = 0;
    int64_t fds_before = 0, fds_after = 0;
    // Two snapshots, to tell what the receiving channel releases by itself from what goes only
    // with the module and the camera.
    live_counts after_channel, after_all;
    bool channel_counts_zero = false;
};

// Returns -1 when the file cannot be opened or has no such line. The number is in kB, and strtoll
// skips the blanks before it and stops at the unit.
int64_t rss_kb() {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    int64_t kb = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmRSS:", 6) == 0) kb = std::strtoll(line + 6, nullptr, 10);
    std::fclose(f);
    return kb;
}

int64_t open_fds() {
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    int64_t n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    // The listing includes the descriptor that opendir() itself holds, so one is taken off.
    return n - 1;  // the directory's own descriptor
}

// One path: where the camera and the app live.
struct path {
    std::string cam_ns, app_ns;  // "" for this process's own namespace
    std::string cam_ip;
    int64_t cam_port = 0;  // 0: the system picks
};

// The stream from the camera library to a sink behind the family's receiving channel: rtdp, or
// with `utp` mutp.
latency run_ours(const path &p, double seconds, soak_report *soak, bool utp = false) {
    latency out;
    // Supplies what differs between the two families: URL scheme, parameter keys, channel class
    // and record layout. The rest of the function is shared.
    rtdp_cam::proto_words W;
    W.utp = utp;
    // Taken before the camera exists, so that everything this function creates has to be gone
    // again for the later figures to match.
    if (soak) {
        soak->fds_before = open_fds();
        soak->rss_start_kb = rss_kb();
    }
    // Held by pointer so that the camera can be destroyed before the last counts are taken, not at
    // the end of the function.
    auto cam = std::make_unique<rtdp_cam::camera>();
    bool started = false;
    // A network namespace belongs to a thread, and a socket stays in the one where it was created.
    // Starting the camera on a short-lived thread puts its sockets on the camera's side without
    // moving the calling thread. The join comes before `started` is read.
    std::thread([&] {
        in_namespace ns(p.cam_ns);
        const std::string id = "1camera000000000000000000000000b";
        started = ns.ok() &&
                  (utp ? cam->start_utp(id, p.cam_ip, p.cam_port) : cam->start(id, p.cam_ip, p.cam_port));
    }).join();
    if (!started) {
        out.why = "the camera did not start";
        return out;
    }
    // The port is asked from the camera, since on loopback the path gives 0 and the real number is
    // known only after the start.
    const std::string url = W.scheme() + p.cam_ip + ":" + std::to_string(cam->port()) + "/live";
    // The stream has about 68 samples a second (25 video, 43 audio); 70 plus a fixed hundred keeps
    // the reserved space above the real count.
    size_t expect = size_t(seconds * 70) + 100;
    g_sink.reset(expect);
    {
        // From here to the end of the block this thread works in the app's namespace, so the
        // module and its channels are both made and destroyed there.
        in_namespace ns(p.app_ns);
        if (!ns.ok()) {
            out.why = "cannot enter the app's namespace";
            return out;
        }
        media_module_desc d{0, "", module_event};
        media_module *module = media_module_create(&d);
        media_channel *recv = nullptr;
        // The order matters: the factories register the classes that make() then looks up. The
        // chain stops at the first failure, and `recv` is assigned inside it, so a receiver that
        // was made is still destroyed below when the sink fails.
        const bool made = module && media_factory_create(module, "bsink.a", sink_entry, nullptr) &&
                          (utp ? media_factory_create(module, "fmutp.a", fmutp_factory_entry, nullptr)
                               : media_factory_create(module, "frtdp.a", frtdp_factory_entry, nullptr)) &&
                          (recv = make(module, W.recv_class().c_str(), {{"src", url}, {"name", "g"}})) &&
                          make(module, "bench_sink", {{"name", "g"}});
        // Describes one stream to the app. It reads the id of the camera's first control link, so
        // it may only be called once that link is up, which the wait below ensures.
        auto text = [&](const std::string &major, const std::string &sub, const std::string &fmt) {
            return rtdp_cam::params_text(
                {{W.key("type"), "istream"},
                 {"major", major},
                 {"sub", sub},
                 {"format", fmt},
                 {"format_valid_len", std::to_string(fmt.size())},
                 {W.key("ctrl_link_id"), std::to_string(cam->ctrl_link_peer_id(0))}});
        };
        int64_t video = -1, audio = -1;
        if (!made) {
            out.why = "the app's graph could not be made";
        } else if (!wait_until([&] { return cam->channel_texts().size() == 1; }, 10000)) {
            out.why = "no control link reached the camera";
        } else {
            video = cam->open_istream(0, text("video", "h264/nal", h264_format()), p2pex_link_normal);
            // Audio goes out on an urgent link and video on a normal one; the two are separate
            // links with separate handles.
            audio = cam->open_istream(0, text("audio", "aac/adts", aac_format()), p2pex_link_urgent);
            if (video < 0 || audio < 0 ||
                !wait_until([&] { return cam->istream_connected(video) && cam->istream_connected(audio); },
                            10000))
                out.why = "the stream links did not connect";
        }
        // Every failure above only sets `why` and falls through to here, so the teardown below
        // runs for failed set-ups too.
        if (out.why.empty()) {
            // Lets the activity of connecting die down before the CPU reading, so that the figure
            // covers streaming alone.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const double cpu0 = cpu_ms();
            out.sent = run_schedule(
                seconds,
                [&](sample_out &s) {
                    // The media time in ms, worked out from the sequence number so that rounding
                    // does not add up: audio frame 43 gives 43 * 1024000 / 44100 = 998. The 64-bit
                    // constants keep the products from overflowing.
                    const uint64_t ms = s.kind == kind_video ? s.seq * 40ull : s.seq * 1024ull * 1000 / 44100;
                    std::string rec = W.record(s.key ? 1 : 0, ms, s.seq, s.payload);
                    // The record's payload starts after its header (12 or 24 bytes).
                    uint8_t *pl = reinterpret_cast<uint8_t *>(rec.data()) + W.record_fixed();
                    // The prefix is written into the finished record, over the first 16 fill
                    // bytes. The time goes in last, right before the send, so that building and
                    // copying the record is not part of the latency.
                    le_put32(pl + 8, s.seq);
                    le_put32(pl + 12, s.kind);
                    le_put64(pl, uint64_t(now_ns()));
                    // A refused sample will never arrive, so it is counted here and taken off the
                    // number awaited below.
                    if (cam->send(s.kind == kind_video ? video : audio, rec) < 0) ++out.refused;
                },
                [&](double at) {
                    // The zero test makes this a one-time reading, taken at the first tick from 10
                    // s on.
                    if (soak && at >= 10 && !soak->rss_warm_kb) soak->rss_warm_kb = rss_kb();
                    // Ticks carry whole seconds, so this prints once a minute.
                    if (soak && int64_t(at) % 60 == 0) {
                        std::printf("  soak %4.0f s: %" PRIu64 " samples, RSS %" PRId64 " kB\n", at,
                                    g_sink.count(), rss_kb());
                        std::fflush(stdout);
                    }
                });
            // Gives samples still in flight up to 5 s to arrive. Lost ones merely use up that
            // time; they show in the figures and do not fail the run.
            wait_until([&] { return g_sink.count() >= out.sent - out.refused; }, 5000);
            out.cpu_ms = cpu_ms() - cpu0;
        }
        // Read before anything is torn down, so it shows the memory of a running stream.
        if (soak) soak->rss_end_kb = rss_kb();
        // The receiving channel goes first and alone, while module and camera still run. That lets
        // the soak see whether its tunnels, links, managers and records go with it. Instances are
        // left out of this check and must reach zero only after the camera is gone.
        if (recv) media_channel_destroy(recv, nullptr);
        if (soak) {
            soak->channel_counts_zero = wait_until(
                [&] {
                    live_counts c = counts_now(utp);
                    return !c.tunnels && !c.links && !c.managers && !c.records;
                },
                15000);
            soak->after_channel = counts_now(utp);
        }
        if (module) media_module_destroy(module);
    }
    cam->stop();
    cam.reset();
    if (soak) {
        // The result of the wait is not needed: if something stays alive, the snapshot below shows
        // what and how many.
        wait_until([&] { return counts_now(utp).zero(); }, 5000);
        soak->after_all = counts_now(utp);
        soak->fds_after = open_fds();
        soak->rss_after_kb = rss_kb();
    }
    summarise(out);
    // Loss does not make a stream fail; it is enough that set-up succeeded and something arrived.
    out.ok = out.why.empty() && out.received > 0;
    if (out.why.empty() && !out.ok) out.why = "nothing reached the sink";
    return out;
}

// The same samples over one TCP connection: [u32 length][payload], the listener on the camera's side.
latency run_tcp(const path &p, double seconds) {
    latency out;
    // Carries the listener's port to this thread. It is set only after listen() has succeeded, so
    // a non-zero value means that connecting is possible.
    std::atomic<int> port{0};
    std::atomic<bool> failed{false};
    g_sink.reset(size_t(seconds * 70) + 100);
    // This thread fills `out` by reference; the caller reads or writes it only after the join.
    std::thread cam_side([&] {
        in_namespace ns(p.cam_ns);
        const int ls = ns.ok() ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
        sockaddr_in me{};
        me.sin_family = AF_INET;
        inet_pton(AF_INET, p.cam_ip.c_str(), &me.sin_addr);
        socklen_t ml = sizeof me;
        // The port in `me` is left at 0, so the system picks one, and getsockname() then reads it
        // back. The path's cam_port is not used for TCP.
        if (ls < 0 || bind(ls, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0 || listen(ls, 1) != 0 ||
            getsockname(ls, reinterpret_cast<sockaddr *>(&me), &ml) != 0) {
            failed = true;
            if (ls >= 0) close(ls);
            return;
        }
        port = ntohs(me.sin_port);
        // The timeout applies to accept() as well, so this thread ends, and can be joined, even if
        // the app never connects.
        timeval tv{10, 0};
        setsockopt(ls, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const int fd = accept(ls, nullptr, nullptr);
        close(ls);
        if (fd < 0) {
            failed = true;
            return;
        }
        const int one = 1;
        // Without this a small audio frame could be held back until earlier data is acknowledged,
        // which would make TCP look slower than it needs to be.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string frame;
        const double cpu0 = cpu_ms();
        out.sent = run_schedule(seconds, [&](sample_out &s) {
            // Cuts the buffer back to the 4 length bytes and reuses it for the next frame.
            frame.resize(4);
            le_put32(reinterpret_cast<uint8_t *>(frame.data()), uint32_t(s.payload.size()));
            frame += s.payload;
            uint8_t *pl = reinterpret_cast<uint8_t *>(frame.data()) + 4;
            le_put32(pl + 8, s.seq);
            le_put32(pl + 12, s.kind);
            // Stamped right before the first send(), as in run_ours(). Time spent blocked on a
            // full socket buffer therefore counts as latency, as it would for a live viewer.
            le_put64(pl, uint64_t(now_ns()));
            size_t done = 0;
            while (done < frame.size()) {
                // send() may take only part of a frame, hence the loop. MSG_NOSIGNAL turns a
                // closed peer into an error return instead of a signal that would end the process.
                const ssize_t w = send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
                // Leaves only the write loop; the schedule goes on to the next sample.
                if (w <= 0) {
                    ++out.refused;
                    break;
                }
                done += size_t(w);
            }
        });
        // Half-close: the reader ends at the end of the stream.
        shutdown(fd, SHUT_WR);
        wait_until([&] { return g_sink.count() >= out.sent; }, 5000);
        out.cpu_ms = cpu_ms() - cpu0;
        char c;
        timeval rt{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof rt);
        // Waits for the app to close its end, which it does after reading up to the half-close.
        // The app sends nothing, so this normally returns 0 at once; the 10 s timeout bounds it.
        while (recv(fd, &c, 1, 0) > 0) {
        }
        close(fd);
    });
    // Both outcomes end the wait early: a port or a failure. The thread must be joined before
    // returning, since it refers to this function's locals.
    if (!wait_until([&] { return port.load() != 0 || failed.load(); }, 5000) || failed) {
        cam_side.join();
        out.why = "the TCP listener failed";
        return out;
    }
    std::thread app_side([&] {
        in_namespace ns(p.app_ns);
        const int fd = ns.ok() ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port.load()));
        inet_pton(AF_INET, p.cam_ip.c_str(), &to.sin_addr);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            failed = true;
            if (fd >= 0) close(fd);
            return;
        }
        // Samples are at most about 23 ms apart, so 10 s of silence means the stream has broken
        // down, and the read loop ends.
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::vector<uint8_t> buf(kKeyFrameBytes + 16);
        // TCP keeps no message boundaries, so one recv() may return part of a frame. False stands
        // for end of stream, error and timeout alike.
        auto read_all = [&](uint8_t *d, size_t n) {
            size_t have = 0;
            while (have < n) {
                const ssize_t r = recv(fd, d + have, n - have, 0);
                if (r <= 0) return false;
                have += size_t(r);
            }
            return true;
        };
        uint8_t len[4];
        while (read_all(len, 4)) {
            const uint32_t n = le_get32(len);
            // A length beyond the buffer ends the stream: without reading that frame there is no
            // way to find where the next one starts.
            if (n > buf.size() || !read_all(buf.data(), n)) break;
            g_sink.take(buf.data(), n);
        }
        close(fd);
    });
    // Both threads write to `out`, `failed` or g_sink, so both have to end before the results are
    // read.
    app_side.join();
    cam_side.join();
    if (failed) out.why = "the TCP connection failed";
    summarise(out);
    out.ok = out.why.empty() && out.received > 0;
    return out;
}

// Our figures (`family` "rtdp" or "mutp") beside TCP's on the same path, the goals, and the counters.
void report(benchmark::State &st, const char *where, const char *family, const latency &ours,
            const latency &tcp, double p50_goal, double p99_goal) {
    for (const auto &[name, l] : {std::pair<const char *, const latency &>{family, ours}, {"tcp ", tcp}})
        std::printf("  %s %s: sent %" PRIu64 ", received %" PRIu64 ", refused %" PRIu64 ", bad %" PRIu64
                    ", out of order %" PRIu64
                    "; p50 %.2f ms, p99 %.2f ms, max %.2f ms; key frames p50 %.2f ms, "
                    "max %.2f ms; CPU %.0f ms\n",
                    where, name, l.sent, l.received, l.refused, l.bad, l.out_of_order, l.p50, l.p99, l.max,
                    l.key_p50, l.key_max, l.cpu_ms);
    // A goal of 0 means there is none for p50; the namespace path uses this.
    if (p50_goal > 0)
        std::printf("  %s goal p50 < %.0f ms: %s\n", family, p50_goal,
                    ours.p50 >= 0 && ours.p50 < p50_goal ? "met" : "MISSED");
    std::printf("  %s goal p99 < %.0f ms: %s\n", family, p99_goal,
                ours.p99 >= 0 && ours.p99 < p99_goal ? "met" : "MISSED");
    // A family without a measurement (-1) never counts as faster than TCP.
    std::printf("  %s p99 below TCP's: %s\n", family, ours.p99 >= 0 && ours.p99 < tcp.p99 ? "yes" : "no");
    std::fflush(stdout);
    // The family's name prefixes its counters, so two calls for one benchmark state do not
    // overwrite each other. The TCP counters are set by both calls, with the same values.
    const std::string f = family;
    st.counters[f + "_p50_ms"] = ours.p50;
    st.counters[f + "_p99_ms"] = ours.p99;
    st.counters[f + "_max_ms"] = ours.max;
    st.counters[f + "_cpu_ms"] = ours.cpu_ms;
    // Refused samples are part of `sent`, so they show up as lost here.
    st.counters[f + "_lost"] = double(ours.sent - ours.received);
    // One sample can be counted twice here, once for its content and once for its place in the
    // sequence.
    st.counters[f + "_bad"] = double(ours.bad + ours.out_of_order);
    st.counters["tcp_p50_ms"] = tcp.p50;
    st.counters["tcp_p99_ms"] = tcp.p99;
    st.counters["tcp_max_ms"] = tcp.max;
    st.counters["tcp_cpu_ms"] = tcp.cpu_ms;
}

// Both families and TCP on one path, one after the other.
struct path_result {
    latency rtdp, mutp, tcp;
    bool ok = false;  // TCP and at least one family streamed
};

path_result run_path(benchmark::State &st, const path &p, int64_t mutp_port, const char *where,
                     double p50_goal, double p99_goal, double seconds) {
    path_result r;
    // The streams must run one after the other: they share g_sink, and at the same time they would
    // compete for the path and mix their CPU figures.
    r.rtdp = run_ours(p, seconds, nullptr);
    path pm = p;
    pm.cam_port = mutp_port;
    r.mutp = run_ours(pm, seconds, nullptr, true);
    r.tcp = run_tcp(p, seconds);
    // Without TCP there is nothing to compare with, so `ok` stays false even if both families
    // streamed.
    if (!r.tcp.ok) {
        std::printf("  %s: TCP stream failed: %s\n", where, r.tcp.why.c_str());
        return r;
    }
    for (const auto &[name, l] :
         {std::pair<const char *, const latency &>{"rtdp", r.rtdp}, {"mutp", r.mutp}}) {
        if (l.ok)
            report(st, where, name, l, r.tcp, p50_goal, p99_goal);
        else
            std::printf("  %s %s: stream failed: %s\n", where, name, l.why.c_str());
    }
    r.ok = r.rtdp.ok || r.mutp.ok;
    if (!r.ok) std::printf("  %s: streams failed: %s / %s\n", where, r.rtdp.why.c_str(), r.mutp.why.c_str());
    return r;
}

void BM_Loopback(benchmark::State &st) {
    printf_ex_level_set(
        "lib.mlib.mp2pex,media.channels.frtdp,lib.mlib.mutp,lib.mlib.mtunnel,media.channels.fmutp", 1);
    for (auto _ : st) {
        const path_result r =
            run_path(st, path{"", "", "127.0.0.1", 0}, 0, "loopback", 5, 20, g_stream_seconds);
        // The reported time is the nominal length of the three streams; set-up, waits and teardown
        // are not in it.
        st.SetIterationTime(3 * g_stream_seconds);
        if (!r.ok) st.SkipWithError("the streams failed");
    }
}
BENCHMARK(BM_Loopback)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_NamespacePath(benchmark::State &st) {
    const int drop = int(st.range(0));
    const std::string why = netlab::unavailable();
    if (!why.empty()) {
        st.SkipWithError(("skipped (the namespace path needs root and nft): " + why).c_str());
        return;
    }
    printf_ex_level_set(
        "lib.mlib.mp2pex,media.channels.frtdp,lib.mlib.mutp,lib.mlib.mtunnel,media.channels.fmutp", 1);
    for (auto _ : st) {
        // Random drops make one run's p99 a matter of luck: the runs are counted.
        struct tally {
            // `done` counts the runs in which the family streamed, `below` those in which its p99
            // also beat TCP's. Index 0 is rtdp and 1 is mutp, the order used for all later arrays.
            int below = 0, done = 0;
            std::vector<double> p99;
        } fam[2], tcp;
        for (int run = 1; run <= g_namespace_runs; ++run) {
            // Built anew for each run, so no NAT mapping or socket state carries over from the run
            // before.
            netlab::lab lab;
            lab.add_public("cam", 10);
            lab.add_nat("natA", 1, netlab::nat_kind::port_preserving);
            lab.add_lan("a", "natA", 2);
            if (drop) lab.set_drop("natA", drop);
            if (!lab.ok()) {
                st.SkipWithError(lab.last_error().c_str());
                return;
            }
            const std::string where = std::to_string(drop) + " % drop, run " + std::to_string(run);
            // The two families get different camera ports. There is no p50 goal on this path, and
            // the p99 goal is 400 ms.
            const path_result r = run_path(st, path{lab.ns("cam"), lab.ns("a"), "198.18.0.10", 8606}, 8608,
                                           where.c_str(), 0, 400, g_namespace_seconds);
            // Such a run enters no tally, yet the goal below is still measured against the full
            // number of runs, so it cannot be met then.
            if (!r.tcp.ok) continue;
            tcp.p99.push_back(r.tcp.p99);
            const latency *ours[2] = {&r.rtdp, &r.mutp};
            for (int f = 0; f < 2; ++f) {
                if (!ours[f]->ok) continue;
                ++fam[f].done;
                fam[f].p99.push_back(ours[f]->p99);
                if (ours[f]->p99 >= 0 && ours[f]->p99 < r.tcp.p99) ++fam[f].below;
            }
        }
        st.SetIterationTime(3 * g_namespace_seconds * g_namespace_runs);
        if (tcp.p99.empty()) {
            st.SkipWithError("every TCP stream failed");
            return;
        }
        // Takes a copy, so sorting leaves the tally as it was. It picks the upper middle value:
        // index 4 of 9 runs, index 2 of 4; -1 stands for no runs.
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v.empty() ? -1.0 : v[v.size() / 2];
        };
        auto range = [](const std::vector<double> &v) {
            char text[64] = "-";
            if (!v.empty())
                std::snprintf(text, sizeof text, "%.1f-%.1f", *std::min_element(v.begin(), v.end()),
                              *std::max_element(v.begin(), v.end()));
            return std::string(text);
        };
        std::printf(
            "  %d %% drop, live-sample p99 over %d runs of %.0f s (median, range; ms): rtdp %.1f (%s), "
            "mutp %.1f (%s), TCP %.1f (%s)\n",
            drop, g_namespace_runs, g_namespace_seconds, median(fam[0].p99), range(fam[0].p99).c_str(),
            median(fam[1].p99), range(fam[1].p99).c_str(), median(tcp.p99), range(tcp.p99).c_str());
        const char *names[2] = {"rtdp", "mutp"};
        for (int f = 0; f < 2; ++f)
            std::printf("  %d %% drop, %s p99 below TCP's in %d of %d runs (goal: every run): %s\n", drop,
                        names[f], fam[f].below, g_namespace_runs,
                        fam[f].below == g_namespace_runs ? "met" : "missed");
        std::fflush(stdout);
        st.counters["rtdp_p99_below_tcp_runs"] = fam[0].below;
        st.counters["mutp_p99_below_tcp_runs"] = fam[1].below;
        st.counters["rtdp_p99_median_ms"] = median(fam[0].p99);
        st.counters["tcp_p99_median_ms"] = median(tcp.p99);
    }
}
// The argument is the drop rate in percent; 0 would leave the NAT without drops.
BENCHMARK(BM_NamespacePath)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void soak(benchmark::State &st, bool utp) {
    if (g_soak_seconds <= 0) {
        st.SkipWithError("skipped: give --soak=SECONDS (or FRTDP_BENCH_SOAK) to run the soak");
        return;
    }
    printf_ex_level_set(
        "lib.mlib.mp2pex,media.channels.frtdp,lib.mlib.mutp,lib.mlib.mtunnel,media.channels.fmutp", 1);
    for (auto _ : st) {
        soak_report s;
        s.on = true;
        const latency l = run_ours(path{"", "", "127.0.0.1", 0}, g_soak_seconds, &s, utp);
        st.SetIterationTime(g_soak_seconds);
        if (!l.ok) {
            st.SkipWithError(("stream failed: " + l.why).c_str());
            return;
        }
        // In MB, from the reading at 10 s to the one before teardown. It can be negative when
        // memory was given back.
        const double growth_mb = double(s.rss_end_kb - s.rss_warm_kb) / 1024;
        std::printf("  %s soak %.0f s: sent %" PRIu64 ", received %" PRIu64 ", refused %" PRIu64
                    ", bad %" PRIu64 ", out of order %" PRIu64 "; p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                    utp ? "mutp" : "rtdp", g_soak_seconds, l.sent, l.received, l.refused, l.bad,
                    l.out_of_order, l.p50, l.p99, l.max);
        std::printf("  RSS kB: before %" PRId64 ", after 10 s %" PRId64 ", at the end %" PRId64
                    ", after teardown %" PRId64 "; growth while streaming %.2f MB (goal < 5 MB: %s)\n",
                    s.rss_start_kb, s.rss_warm_kb, s.rss_end_kb, s.rss_after_kb, growth_mb,
                    growth_mb < 5 ? "met" : "MISSED");
        std::printf("  descriptors: before %" PRId64 ", after %" PRId64 " (%s)\n", s.fds_before, s.fds_after,
                    s.fds_before == s.fds_after ? "constant" : "CHANGED");
        auto line = [](const char *when, const live_counts &c) {
            std::printf("  %s: instances %" PRIu64 ", tunnels %" PRIu64 ", links %" PRIu64
                        ", link managers %" PRIu64 ", records %" PRIu64 "\n",
                        when, c.instances, c.tunnels, c.links, c.managers, c.records);
        };
        line("after the channel's destroy", s.after_channel);
        line("after module and camera", s.after_all);
        // Needs both stages: the channel's own objects gone within its 15 s wait, and everything
        // including instances gone at the end.
        std::printf("  tunnel, link and record counts back to 0: %s\n",
                    s.channel_counts_zero && s.after_all.zero() ? "yes" : "NO");
        st.counters["rss_growth_MB"] = growth_mb;
        st.counters["fds_delta"] = double(s.fds_after - s.fds_before);
        // Sums all live counts, so any value other than 0 means something outlived the teardown.
        st.counters["live_after"] = double(s.after_all.instances + s.after_all.tunnels + s.after_all.links +
                                           s.after_all.managers + s.after_all.records);
        st.counters[utp ? "mutp_p99_ms" : "rtdp_p99_ms"] = l.p99;
    }
}
void BM_Soak(benchmark::State &st) {
    soak(st, false);
}
BENCHMARK(BM_Soak)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_SoakMutp(benchmark::State &st) {
    soak(st, true);
}
BENCHMARK(BM_SoakMutp)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char **argv) {
    std::vector<char *> args;
    bool filtered = false;
    // Read before the arguments, so that --soak on the command line overrides the environment.
    if (const char *e = std::getenv("FRTDP_BENCH_SOAK")) g_soak_seconds = std::atof(e);
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--soak=", 7) == 0) {
            g_soak_seconds = std::atof(argv[i] + 7);
        } else if (std::strncmp(argv[i], "--stream_seconds=", 17) == 0) {
            // Values below one second, including text that is not a number (atof gives 0), are
            // raised to 1.
            g_stream_seconds = std::max(1.0, std::atof(argv[i] + 17));
        } else if (std::strncmp(argv[i], "--namespace_runs=", 17) == 0) {
            g_namespace_runs = std::max(1, std::atoi(argv[i] + 17));
        } else if (std::strncmp(argv[i], "--namespace_seconds=", 20) == 0) {
            g_namespace_seconds = std::max(1.0, std::atof(argv[i] + 20));
        } else {
            // Anything that is not one of the bench's own flags, including the program name, is
            // passed on to the benchmark library. A filter given by the user is noted on the way.
            filtered |= std::strncmp(argv[i], "--benchmark_filter", 18) == 0;
            args.push_back(argv[i]);
        }
    }
    // A soak run is the soak alone unless a filter says otherwise.
    static char soak_only[] = "--benchmark_filter=BM_Soak";
    // The filter is a pattern and not an exact name, so it selects BM_SoakMutp too and both
    // families are soaked.
    if (g_soak_seconds > 0 && !filtered) args.push_back(soak_only);
    int n = int(args.size());
    // Initialize() removes the flags it knows and lowers the count; whatever is left is unknown,
    // so a mistyped flag ends the program with 1 before anything runs.
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
