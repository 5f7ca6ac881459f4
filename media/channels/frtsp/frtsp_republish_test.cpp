// A kept chl whose source ends and comes back, against real peers on loopback: publishers that
// publish on one path, stop and publish again (ffmpeg over RTSP with UDP and TCP, GStreamer's
// rtspclientsink in its defaults and over HTTP, ffmpeg over RTMP), each into an MP4 file and a
// recording index, with an RTSP and an RTMP player attached across the join and an RTSP player
// that joins after the first publication. Every recording and player keeps one time line: its
// tracks start together, no stamp goes back, every flash of the flash-and-beep media meets its
// beep, and the pause between the publications shows as itself.
// Every peer runs under a time limit and is stopped by its own process id.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fh264file/fh264file_test_support.h"
#include "fmp4/_fmp4.h"
#include "frtdp/_frtdp.h"
#include "frtmp/_frtmp.h"
#include "frtsp/_frtsp.h"
#include "mcore/loopback_port.h"
#include "mcore/test_peer_process.h"
#include "mcore/test_support.h"
#include "mmec/fmea/fmea.h"
#include "mmedia/media_internal.h"

#ifndef GST_RTSP_PEER_PATH
#define GST_RTSP_PEER_PATH ""  // GStreamer's RTSP server library was not found at configure time
#endif

namespace {

using test_support::run;
using test_support::shq;
using process = test_support::peer_process;
using steady = std::chrono::steady_clock;

double seconds_since(steady::time_point t0, steady::time_point t) {
    return std::chrono::duration<double>(t - t0).count();
}

// Flash-and-beep media cut to `seconds` in an MP4, as the publishers read it (made once a length).
std::string flash_beep_mp4(const test_support::temp_dir &dir, int seconds) {
    const std::string v = dir.file("fb.h264"), a = dir.file("fb.aac"), full = dir.file("fb8.mp4");
    const std::string out = seconds == 8 ? full : dir.file("fb" + std::to_string(seconds) + ".mp4");
    if (test_support::exists(out)) return out;
    int rc = 0;
    if (!test_support::exists(full)) {
        run("python3 " + shq(FLASH_BEEP) + " make --video " + shq(v) + " --audio " + shq(a) + " 2>&1", &rc);
        if (rc == 0)
            run("ffmpeg -v error -y -r 25 -i " + shq(v) + " -i " + shq(a) + " -c copy " + shq(full) + " 2>&1",
                &rc);
    }
    if (rc == 0 && out != full)
        run("ffmpeg -v error -y -i " + shq(full) + " -t " + std::to_string(seconds) + " -c copy " + shq(out) +
                " 2>&1",
            &rc);
    return rc == 0 ? out : "";
}

// The presentation times (s) of a file's video and audio packets, each in the file's order (one
// ffprobe: the packets, then the streams' kinds).
void packet_times(const std::string &file, std::vector<double> *v, std::vector<double> *a) {
    std::vector<std::string> kind_of;
    std::vector<std::pair<size_t, double>> packets;
    for (const auto &l : test_support::lines_of(run(
             "ffprobe -v error -show_entries stream=index,codec_type:packet=stream_index,pts_time -of csv " +
             shq(file)))) {
        const auto f = test_support::split(l, ',');
        if (f.size() < 3 || f[2].empty() || f[2] == "N/A") continue;
        const size_t at = static_cast<size_t>(std::atoi(f[1].c_str()));
        if (f[0] == "stream") {
            if (kind_of.size() <= at) kind_of.resize(at + 1);
            kind_of[at] = f[2];
        } else if (f[0] == "packet") {
            packets.emplace_back(at, std::atof(f[2].c_str()));
        }
    }
    for (const auto &[at, t] : packets) {
        const std::string k = at < kind_of.size() ? kind_of[at] : "";
        if (k == "video") v->push_back(t);
        if (k == "audio") a->push_back(t);
    }
}

// What a recording or player of a republished path holds, measured.
struct measured {
    std::vector<double> v, a;
    std::vector<long> offsets;
    std::string said;
};

// A file to measure: its stamps, and with `beeps` the offsets of its beeps from their nearest
// flashes, by the flash-and-beep measure, from `settle_s` after its first picture on.
struct measure_job {
    std::string file;
    double settle_s = 0;
    bool beeps = true;
    measured m;
};

// Measures every job: the stamps by ffprobe, 4 files at a time, and beside them the flashes and
// beeps by one run of the flash-and-beep measure for each settle (it decodes several files at
// once). Starting a program costs a loaded machine more than decoding a few seconds of media.
void measure_all(std::vector<measure_job> *jobs) {
    std::map<double, std::vector<measure_job *>> by_settle;
    for (auto &j : *jobs)
        if (j.beeps) by_settle[j.settle_s].push_back(&j);
    std::vector<std::thread> workers;
    for (auto &[settle, group] : by_settle)
        workers.emplace_back([settle = settle, &group = group] {
            std::string files;
            for (const measure_job *j : group) files += " " + shq(j->file);
            int rc = 0;
            const std::string out = run("python3 " + shq(FLASH_BEEP) + " measure" + files + " --settle " +
                                            std::to_string(settle) + " 2>&1",
                                        &rc);
            // With one file the measure prints its lines alone, with several a block for each.
            measure_job *at = group.size() == 1 ? group[0] : nullptr;
            for (const auto &l : test_support::lines_of(out)) {
                if (group.size() > 1 && l.rfind("file ", 0) == 0) {
                    at = nullptr;
                    for (measure_job *j : group)
                        if (j->file == l.substr(5)) at = j;
                    continue;
                }
                if (!at) continue;
                if (l.rfind("status ", 0) == 0) {
                    if (std::atoi(l.c_str() + 7) != 0) at->m.offsets.clear();
                    continue;
                }
                at->m.said += l + "\n";
                if (l.rfind("offset ", 0) == 0) at->m.offsets.push_back(std::atol(l.c_str() + 7));
            }
            if (rc != 0)
                for (measure_job *j : group) {
                    j->m.offsets.clear();
                    j->m.said += out;
                }
        });
    std::atomic<size_t> next{0};
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < jobs->size();)
                packet_times((*jobs)[i].file, &(*jobs)[i].m.v, &(*jobs)[i].m.a);
        });
    for (auto &w : workers) w.join();
}

// The steps of a track's stamps longer than half a second (a pause shown in it).
std::vector<double> pauses_in(const std::vector<double> &t) {
    std::vector<double> out;
    for (size_t i = 1; i < t.size(); ++i)
        if (t[i] - t[i - 1] > 0.5) out.push_back(t[i] - t[i - 1]);
    return out;
}

// The rule every recording and player keeps: its tracks start within 0.5 s of each other; no
// stamp goes back (the sound's rise); each step longer than half a second is the pause between
// the publications (`pause_s`, as the engine saw it, within 0.5 s), at most once a track, and
// once in each when the recording spans the join (`joined`); every beep measured lies within
// 40 ms of its flash, at least `beeps` of them.
void expect_rule(const measured &m, double pause_s, bool joined, size_t beeps) {
    ASSERT_FALSE(m.v.empty()) << m.said;
    ASSERT_FALSE(m.a.empty()) << m.said;
    EXPECT_LE(std::fabs(m.v.front() - m.a.front()), 0.5) << m.v.front() << " " << m.a.front();
    for (const auto *t : {&m.v, &m.a}) {
        const bool sound = t == &m.a;
        SCOPED_TRACE(sound ? "sound" : "picture");
        for (size_t i = 1; i < t->size(); ++i)
            if (sound ? (*t)[i] <= (*t)[i - 1] : (*t)[i] < (*t)[i - 1]) {
                ADD_FAILURE() << "back from " << (*t)[i - 1] << " to " << (*t)[i];
                break;
            }
        const auto p = pauses_in(*t);
        EXPECT_LE(p.size(), 1u);
        if (joined) {
            EXPECT_EQ(p.size(), 1u) << "from " << t->front() << " to " << t->back();
        }
        for (double x : p) EXPECT_NEAR(x, pause_s, 0.5);
    }
    EXPECT_GE(m.offsets.size(), beeps) << m.said;
    for (long o : m.offsets) EXPECT_LE(std::labs(o), 40) << m.said;
}

// The flashes (0.48 s into each second) a recording that starts on a key frame holds within
// `span` seconds of its first picture, from `settle_s` on.
size_t flashes_within(double span, double settle_s) {
    size_t n = 0;
    for (int j = 0; j + 0.48 <= span + 1e-6; ++j) n += j + 0.48 >= settle_s;
    return n;
}

// The segments a recording index lists, in its lists' order (one day list).
std::vector<std::string> index_segments(const std::string &root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &day : std::filesystem::directory_iterator(root + ".dat", ec)) {
        for (const auto &f : std::filesystem::directory_iterator(day.path(), ec)) {
            if (f.path().extension() != ".m3u8") continue;
            for (auto l : test_support::lines_of(test_support::read_file(f.path().string()))) {
                if (!l.empty() && l.back() == '\r') l.pop_back();
                if (!l.empty() && l[0] != '#') out.push_back((day.path() / l).string());
            }
        }
    }
    return out;
}

// The sum of a day list's EXTINF durations (s).
double index_duration(const std::string &root) {
    double sum = 0;
    std::error_code ec;
    for (const auto &day : std::filesystem::directory_iterator(root + ".dat", ec))
        for (const auto &f : std::filesystem::directory_iterator(day.path(), ec))
            if (f.path().extension() == ".m3u8")
                for (const auto &l : test_support::lines_of(test_support::read_file(f.path().string())))
                    if (l.rfind("#EXTINF:", 0) == 0) sum += std::atof(l.c_str() + 8);
    return sum;
}

// The samples the chl's live source channel wrote so far, or -1 when it has none.
int64_t source_samples(file_test::engine_run &eng, int64_t chl) {
    media_channel *c = nullptr;
    {
        mec__lock_guard g(MLOG_AT);
        mec_chl *x = mec__chl_find(eng.engine, chl);
        if (channel_ref *r = x ? x->srcs : nullptr) do {
                if (r->channel && !c) c = r->channel;
                r = r->next;
            } while (r != x->srcs);
        if (c) mec__graph_hold(c);
    }
    if (!c) return -1;
    int64_t n = 0;
    {
        media__global_guard g(MLOG_AT);
        n = static_cast<int64_t>(c->ostream_samples);
    }
    file_test::engine_run::graph_release(c);
    return n;
}

// The failures the running test has had so far.
int failures() {
    const ::testing::TestResult *r = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int n = 0;
    for (int i = 0; i < r->total_part_count(); ++i) n += r->GetTestPartResult(i).failed();
    return n;
}

// One way of publishing onto a path.
struct publisher_kind {
    const char *name;
    bool rtmp;
    // The command that publishes `mp4` on `url` (rtsp://, or rtmp:// for RTMP).
    std::string (*command)(const std::string &mp4, const std::string &url);
    double settle_s;  // the sender's first report comes this long into each publication
    // Run by the default case too. GStreamer's rtspclientsink runs in the slow cases only: its
    // first sender reports come 1-2.5 s into a publication, so until then its tracks are related
    // by the arrival of their first packets, which it sends in a burst; on a machine loaded far
    // past its cores an offset may stray past 40 ms there.
    bool by_default;
};

std::string ffmpeg_rtsp(const std::string &mp4, const std::string &url, const char *transport) {
    return "ffmpeg -v error -re -i " + shq(mp4) + " -c copy -f rtsp -rtsp_transport " + transport + " " + url;
}

std::string gst_rtsp(const std::string &mp4, const std::string &url) {
    return "gst-launch-1.0 -q filesrc location=" + shq(mp4) +
           " ! qtdemux name=d d.video_0 ! queue ! h264parse ! s.sink_0 d.audio_0 ! queue ! aacparse ! "
           "s.sink_1 rtspclientsink name=s location=" +
           url;
}

const publisher_kind k_kinds[] = {
    {"ffmpeg_udp", false, [](const std::string &m, const std::string &u) { return ffmpeg_rtsp(m, u, "udp"); },
     0, true},
    {"ffmpeg_tcp", false, [](const std::string &m, const std::string &u) { return ffmpeg_rtsp(m, u, "tcp"); },
     0, true},
    {"gst", false, gst_rtsp, 1.5, false},
    {"gst_http", false,
     [](const std::string &m, const std::string &u) { return gst_rtsp(m, "rtsph" + u.substr(4)); }, 1.5,
     false},
    {"rtmp", true,
     [](const std::string &m, const std::string &u) {
         return "ffmpeg -v error -re -i " + shq(m) + " -c copy -f flv " + u;
     },
     0, true},
};

class FrtspRepublishInterop : public ::testing::Test {
  public:
    void SetUp() override {
        for (const char *p : {"ffmpeg", "ffprobe", "gst-launch-1.0", "python3"}) test_support::require(p);
        log = std::make_unique<test_support::log_capture>();
    }
    void TearDown() override {
        eng.stop();
        if (std::getenv("FRTSP_TEST_LOG") && log) std::fputs(log->all().c_str(), stdout);
        log.reset();
    }
    bool start_engine() {
        port = test_support::free_loopback_port();
        rtmp_port = test_support::free_loopback_port();
        const std::string desc =
            "{canvas:{type:'none'},speaker:{type:'none'},module:{rtsp:{net:{port:" + std::to_string(port) +
            "}},rtmp:{net:{port:" + std::to_string(rtmp_port) + "}}}}";
        return eng.start({{0, fmea_factory_entry},
                          {5, frtmp_factory_entry},
                          {6, frtsp_factory_entry},
                          {9, fmp4_factory_entry}},
                         "{vhosts:[{name:'live',type:'all'}]}", desc);
    }

    // Every kind publishes `seconds` of media on its own path twice, `pause_s` apart, into an MP4
    // and a recording index, an RTMP player waiting from before the first publication and an RTSP
    // player joining it; the players are stopped after the second. Each recording and player
    // is held to the rule.
    // `all`: every kind, else those run by default. Each kind whose recordings and players broke
    // the rule counts one in *broke (when given).
    void publish_twice(int seconds, double pause_s, bool all, std::map<std::string, int> *broke = nullptr);

    test_support::temp_dir dir{"frtsp_republish"};
    file_test::engine_run eng;
    std::unique_ptr<test_support::log_capture> log;
    uint16_t port = 0, rtmp_port = 0;
};

void FrtspRepublishInterop::publish_twice(int seconds, double pause_s, bool all,
                                          std::map<std::string, int> *broke) {
    const std::string mp4 = flash_beep_mp4(dir, seconds);
    ASSERT_FALSE(mp4.empty()) << "the flash-and-beep media could not be made";
    ASSERT_TRUE(start_engine()) << log->all();
    const test_support::temp_dir out{"frtsp_republish_run"};
    const auto t0 = steady::now();
    struct run_of {
        const publisher_kind *kind;
        int64_t chl = 0;
        std::string path, file, index, rtsp_out, rtmp_out, late_out;
        std::unique_ptr<process> publisher, rtsp_player, rtmp_player, late_player;
        // When the first publication's source wrote its last sample, and the second its first.
        steady::time_point last1, first2;
        int64_t samples1 = 0;
        int phase = 0;  // 0 first publication, 1 pause, 2 second publication, 3 done
        steady::time_point phase_at;
    };
    std::vector<run_of> runs;
    // FRTSP_REPUBLISH_KINDS=name,name... runs those kinds only (for runs by hand).
    const char *only = std::getenv("FRTSP_REPUBLISH_KINDS");
    for (const publisher_kind &k : k_kinds) {
        if (!all && !k.by_default) continue;
        if (only &&
            ("," + std::string(only) + ",").find("," + std::string(k.name) + ",") == std::string::npos)
            continue;
        run_of r;
        r.kind = &k;
        r.path = std::string("/live/") + k.name;
        r.file = out.file(std::string(k.name) + ".mp4");
        r.index = out.file(std::string(k.name) + ".m3u8");
        r.rtsp_out = out.file(std::string(k.name) + "_rtsp.mkv");
        r.rtmp_out = out.file(std::string(k.name) + "_rtmp.mkv");
        r.late_out = out.file(std::string(k.name) + "_late.mkv");
        r.chl = eng.chl("{name:'" + r.path + "',keep:1,dst:[{url:'file://" + r.file + "'},{url:'file://" +
                        r.index + "',seg:{duration:2}}]}");
        ASSERT_GE(r.chl, 1024) << log->all();
        r.rtmp_player = std::make_unique<process>(
            "ffmpeg -v warning -y -i rtmp://127.0.0.1:" + std::to_string(rtmp_port) + r.path +
                " -map 0:v -map 0:a -c copy -f matroska " + shq(r.rtmp_out),
            out.file(std::string(k.name) + "_rtmp.log"), 90);
        runs.push_back(std::move(r));
    }
    const auto url_of = [&](const run_of &r) {
        return r.kind->rtmp ? "rtmp://127.0.0.1:" + std::to_string(rtmp_port) + r.path
                            : "rtsp://127.0.0.1:" + std::to_string(port) + r.path;
    };
    const auto rtsp_player = [&](const run_of &r, const std::string &file, const char *name) {
        return std::make_unique<process>(
            "ffmpeg -v warning -y -rtsp_transport tcp -i rtsp://127.0.0.1:" + std::to_string(port) + r.path +
                " -map 0:v -map 0:a -c copy -f matroska " + shq(file),
            out.file(std::string(r.kind->name) + name), 90);
    };
    const auto start_publisher = [&](run_of &r, int n) {
        r.publisher = std::make_unique<process>(
            r.kind->command(mp4, url_of(r)),
            out.file(std::string(r.kind->name) + "_pub" + std::to_string(n) + ".log"), 30);
    };
    // The players wait for their paths before any media comes: the RTMP players, and the RTSP
    // players whose descriptions go once the media does.
    for (run_of &r : runs) r.rtsp_player = rtsp_player(r, r.rtsp_out, "_rtsp.log");
    const auto connected = [&](uint16_t to) {
        size_t n = 0;
        char local[32];
        std::snprintf(local, sizeof local, "0100007F:%04X", to);
        for (const auto &l : test_support::lines_of(test_support::read_file("/proc/net/tcp"))) {
            std::vector<std::string> w;
            for (const auto &x : test_support::split(l, ' '))
                if (!x.empty()) w.push_back(x);
            n += w.size() > 3 && w[1] == local && w[3] == "01";
        }
        return n >= runs.size();
    };
    EXPECT_TRUE(test_support::eventually([&] { return connected(rtmp_port) && connected(port); }, 30000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (run_of &r : runs) start_publisher(r, 1);
    // Watched every 5 ms: each source's samples, its end, the pause, the second publication.
    const auto give_up = steady::now() + std::chrono::seconds(4 * seconds + 60);
    for (bool busy = true; busy && steady::now() < give_up;) {
        busy = false;
        const auto now = steady::now();
        for (run_of &r : runs) {
            const int64_t n = source_samples(eng, r.chl);
            switch (r.phase) {
                case 0:
                    if (n > r.samples1) {
                        r.samples1 = n;
                        r.last1 = now;
                    }
                    // A publisher that stays connected a second after its last sample has sent
                    // all it had (rtspclientsink, with either payloader, sometimes stalls there
                    // until its server closes): it is stopped.
                    if (r.samples1 > 0 && now - r.last1 > std::chrono::seconds(1) && r.publisher->running())
                        r.publisher->stop();
                    if (!r.publisher->running() && n < 0) {
                        r.phase = 1;
                        r.phase_at = now;
                        // Another RTSP player joins after the first publication: it plays the
                        // second from its first key frame on. (Joining a publication between its
                        // key frames, one a second, leaves a player that starts slowly under load
                        // nothing of a 3 s publication.)
                        r.late_player = rtsp_player(r, r.late_out, "_late.log");
                    }
                    break;
                case 1:
                    if (seconds_since(r.phase_at, now) >= pause_s) {
                        start_publisher(r, 2);
                        r.phase = 2;
                    }
                    break;
                case 2:
                    if (n > 0) {
                        r.first2 = now;
                        r.phase = 3;
                    }
                    break;
                default:
                    break;
            }
            busy = busy || r.phase < 3 || r.publisher->running();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The players have what the second publication sent. Each chl goes, completing its
    // recordings and closing its players' connections: each player ends at the end of its input.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (run_of &r : runs) EXPECT_EQ(mec_chl_destroy(eng.engine, r.chl), 0);
    for (run_of &r : runs) {
        SCOPED_TRACE(r.kind->name);
        const std::string pub_logs =
            test_support::read_file(out.file(std::string(r.kind->name) + "_pub1.log")) +
            test_support::read_file(out.file(std::string(r.kind->name) + "_pub2.log"));
        ASSERT_EQ(r.phase, 3) << "publication " << r.phase << " did not go through\n"
                              << pub_logs << log->all();
        ASSERT_TRUE(r.rtsp_player);
        ASSERT_TRUE(r.late_player);
        for (process *p : {r.rtsp_player.get(), r.rtmp_player.get(), r.late_player.get()}) {
            const int st = p->wait_exit(20000);
            EXPECT_EQ(st, 0) << p->log << ": " << test_support::read_file(p->log);
        }
    }
    const auto t_played = steady::now();
    // FRTSP_KEEP=DIR keeps what the run made there (for reading by hand).
    if (const char *keep = std::getenv("FRTSP_KEEP")) run("cp -r " + shq(out.path) + " " + shq(keep));
    // Measured together.
    struct check {
        run_of *r;
        std::string file, what;
        bool joined;
        size_t beeps;
        measured m;
        bool late = false;
    };
    std::vector<check> checks;
    for (run_of &r : runs) {
        // A flash 0.48 s into each second; those before the sender's first report are not held to
        // the rule. One at an end may fall off.
        const size_t first = flashes_within(seconds, r.kind->settle_s);
        const size_t whole = first + static_cast<size_t>(seconds) - 1;
        checks.push_back({&r, r.file, "the MP4", true, whole, {}});
        checks.push_back({&r, r.rtmp_out, "the RTMP player", true, whole, {}});
        checks.push_back({&r, r.rtsp_out, "the RTSP player", true, static_cast<size_t>(seconds) - 1, {}});
        // The player that joined after the first publication holds the second, from the key frame
        // (one a second) that followed its PLAY: its beeps are counted from its own first picture.
        checks.push_back({&r, r.late_out, "the RTSP player that joined late", false, 0, {}, true});
        // The index's segments: their stamps (the MP4 beside them shows how the flashes meet the
        // beeps in the same recording).
        for (const auto &seg : index_segments(r.index))
            checks.push_back({&r, seg, "a segment", false, 0, {}});
    }
    std::vector<measure_job> jobs;
    for (const check &c : checks) jobs.push_back({c.file, c.r->kind->settle_s, c.what != "a segment", {}});
    measure_all(&jobs);
    for (size_t i = 0; i < checks.size(); ++i) checks[i].m = std::move(jobs[i].m);
    if (std::getenv("FRTSP_TEST_LOG"))
        std::printf("publications and players %.1f s, measures %.1f s\n", seconds_since(t0, t_played),
                    seconds_since(t_played, steady::now()));
    std::map<std::string, int> broken;
    for (check &c : checks) {
        SCOPED_TRACE(std::string(c.r->kind->name) + ": " + c.what + " " + c.file);
        const int before = failures();
        const double pause = seconds_since(c.r->last1, c.r->first2);
        size_t beeps = c.beeps;
        if (c.late && !c.m.v.empty()) {
            // A player that set up slowly starts a second or two in, but never with less than a
            // flash of the publication.
            const double span = c.m.v.back() - c.m.v.front();
            EXPECT_GE(span, 0.48) << "the late player holds less than a flash of the second publication";
            beeps = flashes_within(span, c.r->kind->settle_s);
        }
        expect_rule(c.m, pause, c.joined, beeps);
        if (failures() != before) broken[c.r->kind->name] = 1;
        if (std::getenv("FRTSP_TEST_LOG"))
            std::printf("%s %s pause %.3f\n%s\n", c.r->kind->name, c.file.c_str(), pause, c.m.said.c_str());
    }
    if (broke)
        for (const auto &[name, n] : broken) (*broke)[name] += n;
    // The index lists segments of the whole span: the two publications and the pause.
    for (run_of &r : runs) {
        SCOPED_TRACE(r.kind->name);
        const auto segs = index_segments(r.index);
        EXPECT_GE(segs.size(), 2u);
        EXPECT_TRUE(std::is_sorted(segs.begin(), segs.end()));
        EXPECT_NEAR(index_duration(r.index), 2 * seconds + seconds_since(r.last1, r.first2), 1.1);
    }
}

// Publications of 3 s with a 2 s pause, each kind run by default once.
TEST_F(FrtspRepublishInterop, PublishersThatPublishAgainKeepOneTimeLine) {
    publish_twice(3, 2, false);
}

// Sources the engine reaches itself, whose peer stops: nothing reconnects them (the client
// classes end their channel when their session or link closes). GStreamer's RTSP server that the
// engine plays stops and starts again: the kept chl stays without a source, its recording whole
// once the chl goes. The camera over rtdp that stops, and nginx-rtmp that the engine plays: their
// chls, not kept, end with "close", their recordings whole. Each recording keeps the rule, with
// no pause in it.
TEST_F(FrtspRepublishInterop, SourcesTheEngineReachesEndWithWholeRecordings) {
    test_support::require("nginx");
    ASSERT_NE(std::string(GST_RTSP_PEER_PATH), "") << "gst_rtsp_peer was not built";
    const std::string mp4 = flash_beep_mp4(dir, 8);
    ASSERT_FALSE(mp4.empty()) << "the flash-and-beep media could not be made";
    const test_support::temp_dir out{"frtsp_republish_run"};
    // GStreamer's server of the media on /x.
    const uint16_t gport = test_support::free_loopback_port();
    const auto serve = [&] {
        return std::make_unique<process>(shq(GST_RTSP_PEER_PATH) + " --port " + std::to_string(gport) +
                                             " --mount /x " +
                                             shq("( filesrc location=" + mp4 +
                                                 " ! qtdemux name=d d.video_0 ! queue ! h264parse ! "
                                                 "rtph264pay name=pay0 pt=96 d.audio_0 ! "
                                                 "queue ! aacparse ! rtpmp4gpay name=pay1 pt=97 )"),
                                         out.file("gst.log"), 60);
    };
    auto gst = serve();
    ASSERT_TRUE(test_support::wait_listening(gport, *gst)) << test_support::read_file(gst->log);
    // nginx-rtmp, fed by ffmpeg.
    const uint16_t nport = test_support::free_loopback_port();
    const std::string conf = out.file("nginx.conf");
    test_support::write_file(conf,
                             "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                             "daemon off;\nmaster_process off;\nworker_processes 1;\npid " +
                                 out.file("nginx.pid") + ";\nerror_log " + out.file("error.log") +
                                 " info;\nevents { worker_connections 64; }\n"
                                 "rtmp { server { listen 127.0.0.1:" +
                                 std::to_string(nport) +
                                 "; application live { live on; wait_key on; wait_video on; } } }\n");
    auto nginx = std::make_unique<process>("nginx -p " + shq(out.path) + " -c " + shq(conf),
                                           out.file("nginx.log"), 60);
    ASSERT_TRUE(test_support::wait_listening(nport, *nginx)) << test_support::read_file(nginx->log);
    const std::string nginx_url = "rtmp://127.0.0.1:" + std::to_string(nport) + "/live/x";
    process feed("ffmpeg -v error -re -stream_loop 2 -i " + shq(mp4) + " -c copy -f flv " + nginx_url,
                 out.file("feed.log"), 60);
    // The camera, looping the media's streams (made with it).
    const std::string h264 = dir.file("fb.h264"), adts = dir.file("fb.aac");
    auto camera = std::make_unique<test_support::child_program>();
    ASSERT_TRUE(camera->start({RTDP_PEER_PATH, "camera", "--id", "3camera00000000000000000000000000", "--ip",
                               "127.0.0.1", "--port", "0", "--h264", h264, "--adts", adts, "--loop",
                               "--seconds", "120"}));
    const uint16_t cport = test_support::wait_ready_port(*camera);
    ASSERT_NE(cport, 0);

    ASSERT_TRUE(eng.start({{0, fmea_factory_entry},
                           {5, frtmp_factory_entry},
                           {6, frtsp_factory_entry},
                           {7, frtdp_factory_entry},
                           {9, fmp4_factory_entry}},
                          "{vhosts:[{name:'live',type:'all'}]}"))
        << log->all();
    struct source {
        const char *name;
        std::string url;
        bool kept;
        int64_t chl = 0;
        std::string file;
    };
    source sources[] = {
        {"gst", "rtsp://127.0.0.1:" + std::to_string(gport) + "/x", true, 0, ""},
        {"camera", "rtdp://127.0.0.1:" + std::to_string(cport) + "/live", false, 0, ""},
        {"nginx", nginx_url, false, 0, ""},
    };
    for (source &s : sources) {
        s.file = out.file(std::string(s.name) + ".mp4");
        s.chl = eng.chl("{name:'/live/" + std::string(s.name) + "'," + (s.kept ? "keep:1," : "") +
                        "src:[{url:'" + s.url + "'}],dst:[{url:'file://" + s.file + "'}]}");
        ASSERT_GE(s.chl, 1024) << log->all();
    }
    // 4 s of media into each, then every peer stops.
    for (source &s : sources)
        EXPECT_TRUE(test_support::eventually([&] { return source_samples(eng, s.chl) > 0; }, 20000))
            << s.name;
    std::this_thread::sleep_for(std::chrono::seconds(4));
    gst->stop();
    nginx->stop();
    feed.stop();
    camera->stop();
    // The kept chl loses its source and stays; the others end with "close".
    const auto closed = [&](int64_t chl) {
        for (const auto &e : eng.app.events("close"))
            if (e.chl_id == chl) return true;
        return false;
    };
    EXPECT_TRUE(test_support::eventually([&] { return source_samples(eng, sources[0].chl) < 0; }, 30000));
    EXPECT_TRUE(
        test_support::eventually([&] { return closed(sources[1].chl) && closed(sources[2].chl); }, 60000))
        << log->all();
    EXPECT_FALSE(closed(sources[0].chl));
    // GStreamer's server comes back: nothing plays it again.
    gst = serve();
    ASSERT_TRUE(test_support::wait_listening(gport, *gst));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(source_samples(eng, sources[0].chl), 0);
    EXPECT_EQ(mec_chl_destroy(eng.engine, sources[0].chl), 0);
    std::vector<measure_job> ms;
    for (const source &s : sources) ms.push_back({s.file, 0, true, {}});
    measure_all(&ms);
    for (size_t i = 0; i < std::size(sources); ++i) {
        SCOPED_TRACE(sources[i].name);
        expect_rule(ms[i].m, 0, false, 2);
        EXPECT_GE(ms[i].m.v.back() - ms[i].m.v.front(), 3.0);
        if (std::getenv("FRTSP_TEST_LOG"))
            std::printf("%s\n%s\n", sources[i].file.c_str(), ms[i].m.said.c_str());
    }
}

class SlowFrtspRepublishInterop : public FrtspRepublishInterop {};

// The publications of 8 s with a 5 s pause.
TEST_F(SlowFrtspRepublishInterop, EightSecondPublications) {
    publish_twice(8, 5, true);
}

// Ten runs of the 3 s publications of every kind, each with an engine of its own; the runs that
// kept the rule are counted for each kind.
TEST_F(SlowFrtspRepublishInterop, TenRuns) {
    std::map<std::string, int> broke;
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE("run " + std::to_string(i + 1));
        publish_twice(3, 2, true, &broke);
        eng.stop();
    }
    for (const publisher_kind &k : k_kinds)
        std::printf("%s: %d of 10 runs kept the rule\n", k.name, 10 - broke[k.name]);
}

}  // namespace
