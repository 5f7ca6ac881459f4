// Players joining a relay of a shared live source. GStreamer's RTSP server plays one media (its
// factory shared) for all its clients; another client starts it, and a second later the engine's
// kept chl attaches to it. ffmpeg then records the engine's chl (the relay) and, side by side in
// the same run, the source directly (the control), each copying both tracks into Matroska. Every
// client takes its default transport, UDP: when one client of the shared media plays over TCP and
// the next over UDP, GStreamer's server 1.22 sometimes skips the seek the latter's PLAY asks for
// (and tells an RTP-Info rtptime 2.4 s off its picture's packets), and often fails an assertion
// of its own (in rtsp-stream.c, plugging the new client's queue to the media's tee) and ends. GStreamer's
// server sends its shared media back to its start whenever a client asks to play from 0 (ffmpeg and the
// engine do): the control joins once the relay's player has its first pictures, so the relay's source steps
// back while the relay's player records. For each recording: its stamps that do not come after the one before
// (ffmpeg puts a packet whose stamp went back on the last one it wrote), and its back-log, the pictures so
// put, as long as they play; for the relay's, that every flash meets its beep.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fh264file/fh264file_test_support.h"
#include "frtsp/_frtsp.h"
#include "mcore/loopback_port.h"
#include "mcore/test_peer_process.h"
#include "mcore/test_support.h"
#include "mmec/fmea/fmea.h"

#ifndef GST_RTSP_PEER_PATH
#define GST_RTSP_PEER_PATH ""  // GStreamer's RTSP server library was not found at configure time
#endif

namespace {

using file_test::packet_times;
using test_support::run;
using test_support::shq;
using process = test_support::peer_process;

// The packets whose stamp does not come after the one before it. (ffmpeg gives a first key frame
// whose parameter sets come in packets of their own ahead of it no time stamp: it lands on the
// time of the picture after it. That one is not counted.)
size_t stamps_back(const std::vector<double> &t) {
    size_t n = 0;
    for (size_t i = 1; i < t.size(); ++i) n += t[i] - t[i - 1] < 0.0005 && !(i == 1 && t[1] == t[0]);
    return n;
}

// The flash-and-beep measure of a recording, from half a second after its first picture on: the
// offsets (ms) of its beeps from their nearest flashes, and of its flashes' nearest beeps from
// them (a flash without any beep counts as far off).
struct sync_measure {
    std::vector<long> beeps, flashes;
    std::string said;
};

sync_measure measure_sync(const std::string &file) {
    sync_measure m;
    m.said = run("python3 " + shq(FLASH_BEEP) + " measure " + shq(file) + " --settle 0.5 2>&1");
    for (const auto &l : test_support::lines_of(m.said)) {
        if (l.rfind("offset ", 0) == 0) m.beeps.push_back(std::atol(l.c_str() + 7));
        if (l.rfind("flash_offset ", 0) == 0)
            m.flashes.push_back(l == "flash_offset none" ? 100000 : std::atol(l.c_str() + 13));
    }
    return m;
}

// The output time (s) of ffmpeg's latest progress report (-progress FILE); 0 before the first.
double progress_of(const std::string &file) {
    const std::string p = test_support::read_file(file);
    const size_t at = p.rfind("out_time_us=");
    return at == std::string::npos ? 0 : std::atof(p.c_str() + at + 12) / 1e6;
}

// The flash-and-beep measure of the relay's player's recording, for the join's line. Every flash
// meets its beep within 40 ms; at least 6 beeps are measured (the recording holds both tracks),
// and 5 flashes (a recording of 8 s whose source stepped back has 6 or 7). The beeps are only
// reported: on a busy machine, in about 1 join of 7, GStreamer's shared media ends its old line's
// pictures a frame before a flash whose beep it still sends, as it steps back to its start. That
// beep has no flash (about 500 ms from the next one); the control, ffmpeg on the source directly,
// showed the same. With the measure's flashes and beeps where one is off.
std::string sync_of(const std::string &file) {
    const sync_measure m = measure_sync(file);
    EXPECT_GE(m.beeps.size(), 6u) << m.said;
    EXPECT_GE(m.flashes.size(), 5u) << m.said;
    // The offsets more than 40 ms off, and all of them as text.
    const auto tally = [](const std::vector<long> &offsets, std::string *text) {
        size_t off = 0;
        for (long o : offsets) {
            off += std::labs(o) > 40;
            *text += " " + std::to_string(o);
        }
        return off;
    };
    std::string flashes, beeps;
    const size_t off_flashes = tally(m.flashes, &flashes), off_beeps = tally(m.beeps, &beeps);
    EXPECT_EQ(off_flashes, 0u) << "flashes off their beeps:" << flashes << "\n" << m.said;
    return "flashes " + std::to_string(m.flashes.size()) + ", " + std::to_string(off_flashes) +
           " off their beeps by more than 40 ms:" + flashes + "\n  relay's beeps " +
           std::to_string(m.beeps.size()) + ", " + std::to_string(off_beeps) +
           " off by more than 40 ms:" + beeps + (off_beeps || off_flashes ? "\n" + m.said : "");
}

// ffmpeg recording an RTSP URL over UDP for `seconds` into Matroska, its progress into `progress`.
std::unique_ptr<process> record(const std::string &url, int seconds, const std::string &out,
                                const std::string &progress, const std::string &log) {
    return std::make_unique<process>(
        "ffmpeg -v warning -y -progress " + shq(progress) + " -stats_period 0.1 -rtsp_transport udp -i " +
            url + " -t " + std::to_string(seconds) + " -map 0:v -map 0:a -c copy -f matroska " + shq(out),
        log, 60);
}

// What one join measured: [0] the relay's player, [1] the control.
struct join_result {
    std::string files[2];
    std::vector<double> v[2], a[2];
    std::string logs[2];
    // GStreamer's server ended on its own: it sometimes fails an assertion of its own while a
    // client joins its shared media (in rtsp-stream.c, plugging a new client's queue to the
    // media's tee), and the join tells nothing.
    bool source_died = false;
};

class FrtspSharedJoinInterop : public ::testing::Test {
  protected:
    void SetUp() override {
        test_support::require("ffmpeg");
        test_support::require("ffprobe");
        test_support::require("python3");
        ASSERT_NE(std::string(GST_RTSP_PEER_PATH), "") << "gst_rtsp_peer was not built";
        log = std::make_unique<test_support::log_capture>();
        // 32 s of flash-and-beep media in an MP4: each join's source plays it from its start, and
        // again from its start at each client's PLAY.
        const std::string v = dir.file("fb.h264"), a = dir.file("fb.aac");
        int rc = 0;
        run("python3 " + shq(FLASH_BEEP) + " make --seconds 32 --video " + shq(v) + " --audio " + shq(a) +
                " 2>&1 && ffmpeg -v error -y -r 25 -i " + shq(v) + " -i " + shq(a) + " -c copy " + shq(mp4) +
                " 2>&1",
            &rc);
        ASSERT_EQ(rc, 0) << "the flash-and-beep media could not be made";
    }
    void TearDown() override {
        if (std::getenv("FRTSP_TEST_LOG") && log) std::fputs(log->all().c_str(), stdout);
        log.reset();
    }

    // One join, named `tag`: the shared source started by its keeper, the relay attached a
    // second later, then once the relay carries pictures the two players, for 6 s each.
    void join(const std::string &tag, join_result *r) {
        const uint16_t gport = test_support::free_loopback_port();
        const std::string launch = "( filesrc location=" + mp4 +
                                   " ! qtdemux name=d d.video_0 ! queue ! h264parse ! rtph264pay name=pay0 "
                                   "pt=96 d.audio_0 ! queue ! aacparse ! rtpmp4gpay name=pay1 pt=97 )";
        process gst(shq(GST_RTSP_PEER_PATH) + " --port " + std::to_string(gport) + " --shared --mount /x " +
                        shq(launch),
                    dir.file(tag + "_gst.log"), 60);
        ASSERT_TRUE(test_support::wait_listening(gport, gst)) << gst.output();
        const std::string source = "rtsp://127.0.0.1:" + std::to_string(gport) + "/x";
        // The keeper: the source's first client, which starts the shared media and stays.
        const std::string keep_progress = dir.file(tag + "_keep.progress");
        process keep("ffmpeg -v error -progress " + shq(keep_progress) +
                         " -stats_period 0.1 -rtsp_transport udp -i " + source + " -t 35 -f null -",
                     dir.file(tag + "_keep.log"), 60);
        ASSERT_TRUE(test_support::eventually(
            [&] {
                const std::string p = test_support::read_file(keep_progress);
                const size_t at = p.rfind("out_time_us=");
                return (at != std::string::npos && std::atol(p.c_str() + at + 12) > 0) || !keep.running();
            },
            20000))
            << "the keeper got nothing from the source\n"
            << keep.output() << gst.output();
        ASSERT_TRUE(keep.running()) << keep.output();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // The relay: the engine's kept chl of the shared source.
        const uint16_t port = test_support::free_loopback_port();
        file_test::engine_run eng;
        ASSERT_TRUE(eng.start(
            {{0, fmea_factory_entry}, {6, frtsp_factory_entry}}, "{vhosts:[{name:'live',type:'all'}]}",
            "{canvas:{type:'none'},speaker:{type:'none'},module:{rtsp:{net:{port:" + std::to_string(port) +
                "}}}}"))
            << log->all();
        const int64_t id = eng.chl("{name:'/live/relay',keep:1,src:[{url:'" + source +
                                   "'}],dst:[{url:'data:/',type:'video/h264;audio/aac'}]}");
        ASSERT_GE(id, 1024) << log->all();
        test_support::eventually([&] { return !eng.app.packs(id, "video").empty() || !gst.running(); },
                                 20000);
        if (!gst.running()) {
            r->source_died = true;
            return;
        }
        ASSERT_FALSE(eng.app.packs(id, "video").empty()) << "the relay got no pictures\n"
                                                         << gst.output() << log->all();
        // The relay's player first; once it has its first pictures, the control, which sends the
        // source back to its start: the relay's source then steps back while its player records.
        const std::string urls[2] = {"rtsp://127.0.0.1:" + std::to_string(port) + "/live/relay", source};
        const char *names[2] = {"relay", "control"};
        std::string progress[2];
        for (int i = 0; i < 2; ++i) {
            r->files[i] = dir.file(tag + "_" + names[i] + ".mkv");
            progress[i] = dir.file(tag + "_" + names[i] + ".progress");
            r->logs[i] = dir.file(tag + "_" + names[i] + ".log");
        }
        std::unique_ptr<process> players[2];
        players[0] = record(urls[0], 8, r->files[0], progress[0], r->logs[0]);
        EXPECT_TRUE(test_support::eventually(
            [&] { return progress_of(progress[0]) > 0 || !players[0]->running(); }, 20000));
        players[1] = record(urls[1], 6, r->files[1], progress[1], r->logs[1]);
        for (int i = 0; i < 2; ++i) {
            const int status = players[i]->wait_exit(60000);
            if (gst.running()) {
                EXPECT_EQ(status, 0) << names[i] << "\n"
                                     << players[i]->output() << (i == 0 ? log->all() : gst.output());
            }
            r->v[i] = packet_times(r->files[i], "v");
            r->a[i] = packet_times(r->files[i], "a");
        }
        if (!gst.running()) {
            r->source_died = true;
            return;
        }
        EXPECT_TRUE(keep.running()) << "the keeper ended\n" << keep.output();
        eng.stop();
    }

    // A join whose source stayed up: tried again (at most twice) where GStreamer's server ended.
    void join_live(const std::string &tag, join_result *r) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            *r = join_result{};
            const std::string t = attempt ? tag + "_again" + std::to_string(attempt) : tag;
            ASSERT_NO_FATAL_FAILURE(join(t, r));
            if (!r->source_died) return;
            std::printf("%s: GStreamer's server ended during the join\n%s\n", t.c_str(),
                        test_support::read_file(dir.file(t + "_gst.log")).c_str());
        }
        FAIL() << "GStreamer's server ended in each of three joins";
    }

    // The back-log a recording got (s): its pictures whose stamps do not come after the one
    // before, as long as they play (its median step between pictures each).
    static double backlog(const std::vector<double> &v) {
        std::vector<double> steps;
        for (size_t i = 1; i < v.size(); ++i) steps.push_back(v[i] - v[i - 1]);
        if (steps.empty()) return 0;
        std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
        return static_cast<double>(stamps_back(v)) * steps[steps.size() / 2];
    }

    // The line of one join: per recording, its pictures and sound packets with those whose
    // stamps do not come after the one before, and its back-log.
    static std::string line_of(const std::string &tag, const join_result &r) {
        char b[320];
        std::snprintf(
            b, sizeof b,
            "%s relay: v %zu (%zu back) a %zu (%zu back) back-log %.2f s | control: v %zu (%zu back) "
            "a %zu (%zu back) back-log %.2f s",
            tag.c_str(), r.v[0].size(), stamps_back(r.v[0]), r.a[0].size(), stamps_back(r.a[0]),
            backlog(r.v[0]), r.v[1].size(), stamps_back(r.v[1]), r.a[1].size(), stamps_back(r.a[1]),
            backlog(r.v[1]));
        return b;
    }

    // What a join must keep: both players got pictures and sound; the relay's player its 8 s;
    // no stamp of the relay's player goes back, and its back-log is no larger than the control's.
    static void expect_join(const join_result &r, const std::string &line) {
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i == 0 ? "relay" : "control");
            ASSERT_FALSE(r.v[i].empty()) << line << "\n" << test_support::read_file(r.logs[i]);
            ASSERT_FALSE(r.a[i].empty()) << line << "\n" << test_support::read_file(r.logs[i]);
        }
        EXPECT_EQ(stamps_back(r.v[0]), 0u) << line;
        EXPECT_EQ(stamps_back(r.a[0]), 0u) << line;
        EXPECT_LE(backlog(r.v[0]), backlog(r.v[1])) << line;
        EXPECT_NEAR(r.v[0].back() - r.v[0].front(), 8, 0.5) << line;
        EXPECT_NEAR(r.a[0].back() - r.a[0].front(), 8, 0.5) << line;
    }

    test_support::temp_dir dir{"frtsp_sharedjoin"};
    std::string mp4 = dir.file("fb.mp4");
    std::unique_ptr<test_support::log_capture> log;
};

class SlowFrtspSharedJoinInterop : public FrtspSharedJoinInterop {};

TEST_F(FrtspSharedJoinInterop, RelayPlayerKeepsItsTimeLineBesideTheControl) {
    join_result r;
    ASSERT_NO_FATAL_FAILURE(join_live("j1", &r));
    const std::string line = line_of("j1", r);
    const std::string sync = sync_of(r.files[0]);
    std::printf("%s\n  relay's %s\n", line.c_str(), sync.c_str());
    expect_join(r, line);
}

// The same join 20 times, each with its own source and engine; a line per join.
TEST_F(SlowFrtspSharedJoinInterop, TwentyJoins) {
    for (int i = 1; i <= 20; ++i) {
        const std::string tag = "j" + std::to_string(i);
        SCOPED_TRACE(tag);
        join_result r;
        ASSERT_NO_FATAL_FAILURE(join_live(tag, &r));
        const std::string line = line_of(tag, r);
        const std::string sync = sync_of(r.files[0]);
        std::printf("%s\n  relay's %s\n", line.c_str(), sync.c_str());
        std::fflush(stdout);
        expect_join(r, line);
    }
}

}  // namespace
