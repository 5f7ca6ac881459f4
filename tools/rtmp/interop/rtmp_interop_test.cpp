// Our RTMP server and client against real peers on loopback: ffmpeg as player, publisher and
// listening server, nginx with its RTMP module, GStreamer's rtmpsrc. Every peer runs under a
// time limit, is stopped by its own process id, and listens on a port picked free just before.
// The media is made at test time by ffmpeg (H.264 baseline without B-frames, 1 s GOP, AAC).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mcore/test_support.h"
#include "mcore/loopback_port.h"
#include "mcore/test_peer_process.h"

using test_support::run;

namespace {

std::string tool(const char *name) {
    const char *dir = std::getenv("RTMP_TOOLS_DIR");
    return std::string(dir ? dir : ".") + "/" + name;
}

using test_support::require;
using test_support::shq;
using test_support::wait_port;
using process = test_support::peer_process;

// The source every test uses: 10 s of 25 fps H.264 baseline (1 s GOP) and AAC.
struct media {
    test_support::temp_dir dir{"rtmp_interop"};
    std::string src;
    int frames = 0;
};
media *g_media = nullptr;

class RtmpInterop : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        g_media = new media;
        g_media->src = g_media->dir.file("src.flv");
        int rc = 0;
        run("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
            "sine=frequency=440:sample_rate=44100 -t 10 -c:v libx264 -profile:v baseline -bf 0 -g 25 "
            "-keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p -b:v 600k -c:a aac -b:a 64k -f flv " +
                shq(g_media->src),
            &rc);
        g_media->frames = rc == 0 ? 250 : 0;
    }
    static void TearDownTestSuite() {
        delete g_media;
        g_media = nullptr;
    }
    void SetUp() override {
        require("ffmpeg");
        require("ffprobe");
        ASSERT_GT(g_media->frames, 0) << "fixture media could not be made";
    }
    test_support::temp_dir dir{"rtmp_case"};
};

// Per-packet hashes of the video stream (as stored, no decoding), from the first key frame.
std::vector<std::string> video_hashes(const std::string &path) {
    std::vector<std::string> out;
    const std::string text =
        run("ffmpeg -v error -i " + shq(path) + " -map 0:v -c copy -f framemd5 - 2>/dev/null");
    for (auto &line : test_support::lines_of(text)) {
        if (line.empty() || line[0] == '#') continue;
        auto parts = test_support::split(line, ',');
        if (parts.size() >= 6) {
            std::string h = parts.back();
            h.erase(0, h.find_first_not_of(' '));
            out.push_back(h);
        }
    }
    return out;
}

std::vector<int64_t> video_dts(const std::string &path) {
    std::vector<int64_t> out;
    const std::string text =
        run("ffprobe -v error -select_streams v -show_entries packet=dts -of csv=p=0 " + shq(path));
    for (auto &l : test_support::lines_of(text))
        if (!l.empty() && l != "N/A") out.push_back(std::atoll(l.c_str()));
    return out;
}

std::string key_flags(const std::string &path) {
    std::string flags;
    const std::string text =
        run("ffprobe -v error -select_streams v -show_entries packet=flags -of csv=p=0 " + shq(path));
    for (auto &l : test_support::lines_of(text))
        if (!l.empty()) flags.push_back(l[0] == 'K' ? 'K' : '.');
    return flags;
}

// The recording holds H.264 and AAC, decodes without error, has about the expected number of
// video frames with strictly increasing DTS, and its video packets are a run of the source's.
void check_recording(const std::string &path, int expected_frames, double tolerance = 0.05,
                     bool looped = false) {
    SCOPED_TRACE(path);
    const std::string codecs =
        run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + shq(path));
    EXPECT_NE(codecs.find("h264"), std::string::npos) << codecs;
    EXPECT_NE(codecs.find("aac"), std::string::npos) << codecs;
    int rc = 0;
    const std::string errors = run("ffmpeg -v error -xerror -i " + shq(path) + " -f null - 2>&1", &rc);
    EXPECT_EQ(rc, 0) << errors;
    auto dts = video_dts(path);
    EXPECT_NEAR(static_cast<double>(dts.size()), expected_frames, expected_frames * tolerance);
    for (size_t i = 1; i < dts.size(); ++i) ASSERT_GT(dts[i], dts[i - 1]) << "packet " << i;
    auto src = video_hashes(g_media->src), rec = video_hashes(path);
    // A source published in a loop: the run may go on from its end to its start.
    if (looped) {
        const std::vector<std::string> once = src;
        src.insert(src.end(), once.begin(), once.end());
    }
    const std::string flags = key_flags(path);
    const size_t first_key = flags.find('K');
    ASSERT_NE(first_key, std::string::npos);
    ASSERT_LT(first_key, rec.size());
    rec.erase(rec.begin(), rec.begin() + static_cast<long>(first_key));
    auto at = std::search(src.begin(), src.end(), rec.begin(), rec.end());
    EXPECT_NE(at, src.end()) << "the recording's " << rec.size()
                             << " video packets are not a run of the source's";
}

std::string url(uint16_t port, const std::string &name = "cam") {
    return "rtmp://127.0.0.1:" + std::to_string(port) + "/live/" + name;
}

}  // namespace

TEST_F(RtmpInterop, FfmpegPlaysFromOurServer) {
    const uint16_t port = test_support::free_loopback_port();
    process server(
        shq(tool("rtmp_serve")) + " --port " + std::to_string(port) + " --file " + shq(g_media->src),
        dir.file("serve.log"), 60);
    ASSERT_TRUE(wait_port(port, server)) << server.output();
    const std::string out = dir.file("out.flv");
    process player("ffmpeg -v error -y -i " + url(port) + " -t 8 -c copy -f flv " + shq(out),
                   dir.file("ff.log"), 30);
    ASSERT_EQ(player.wait_exit(30000), 0) << player.output();
    server.stop();
    check_recording(out, 200);
}

// The descriptors a process has open.
size_t descriptors_of(pid_t pid) {
    size_t n = 0;
    if (DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// A player that hangs up mid-stream (killed: its socket resets with media unread) and a server
// shut down by SIGTERM while it waits on its sockets are ordinary events: the server closes the
// connection and ends, logging no failure of its sends or of its wait.
TEST_F(RtmpInterop, HangUpAndShutdownAreNoFailures) {
    const uint16_t port = test_support::free_loopback_port();
    process server(shq(tool("rtmp_serve")) + " --port " + std::to_string(port) + " --file " +
                       shq(g_media->src) + " --loop",
                   dir.file("serve.log"), 60);
    ASSERT_TRUE(wait_port(port, server)) << server.output();
    std::ifstream children("/proc/" + std::to_string(server.pid) + "/task/" + std::to_string(server.pid) +
                           "/children");
    pid_t serve = 0;
    children >> serve;
    ASSERT_GT(serve, 0);
    const size_t before = descriptors_of(serve);
    const std::string out = dir.file("out.flv");
    process player("ffmpeg -v error -y -i " + url(port) + " -c copy -f flv " + shq(out), dir.file("ff.log"),
                   30);
    ASSERT_TRUE(test_support::eventually(
        [&] {
            std::ifstream f(out, std::ios::ate);
            return f && f.tellg() > 100000;
        },
        20000))
        << player.output();
    kill(-player.pid, SIGKILL);
    player.wait_exit(5000);
    // The server saw the hang-up: its user heard the close ("close <url>" on its output) and the
    // player's socket is gone. (The count alone may match early: the server may still hold a
    // descriptor of its start-up when `before` is taken.)
    EXPECT_TRUE(test_support::eventually(
        [&] {
            return server.output().find("\nclose ") != std::string::npos && descriptors_of(serve) <= before;
        },
        10000))
        << server.output();
    server.stop();
    const std::string log = server.output();
    EXPECT_NE(log.find("stats players=1 "), std::string::npos) << log;
    EXPECT_NE(log.find(" closes=1 "), std::string::npos) << log;
    for (const auto &line : test_support::lines_of(log)) {
        if (line.find("err:") == std::string::npos) continue;
        EXPECT_EQ(line.find("netx_wait"), std::string::npos) << line;
        EXPECT_EQ(line.find("rtmp__ctl_send"), std::string::npos) << line;
        EXPECT_EQ(line.find("rtmp_wait"), std::string::npos) << line;
    }
}

// ffmpeg publishes with releaseStream, FCPublish and @setDataFrame; the recording is the
// source. The time stamp offsets start above 0xFFFFFF ms or cross it mid-stream.
class RtmpInteropPublish : public RtmpInterop, public ::testing::WithParamInterface<int> {};

TEST_P(RtmpInteropPublish, FfmpegPublishesToOurServer) {
    const uint16_t port = test_support::free_loopback_port();
    process server(shq(tool("rtmp_serve")) + " --port " + std::to_string(port) + " --record " + shq(dir.path),
                   dir.file("serve.log"), 60);
    ASSERT_TRUE(wait_port(port, server)) << server.output();
    std::string offset = GetParam() ? " -output_ts_offset " + std::to_string(GetParam()) : "";
    process pub("ffmpeg -v error -i " + shq(g_media->src) + " -c copy" + offset + " -f flv " + url(port),
                dir.file("ff.log"), 30);
    ASSERT_EQ(pub.wait_exit(30000), 0) << pub.output();
    // The publisher's deleteStream ends the connection, which closes the recording.
    EXPECT_TRUE(test_support::eventually(
        [&] { return server.output().find("close /live/cam") != std::string::npos; }, 10000))
        << server.output();
    server.stop();
    EXPECT_NE(server.output().find("publishers=1"), std::string::npos) << server.output();
    check_recording(dir.file("live_cam.flv"), g_media->frames);
    if (GetParam()) {
        auto dts = video_dts(dir.file("live_cam.flv"));
        ASSERT_FALSE(dts.empty());
        EXPECT_GE(dts.front(), GetParam() * 1000LL);  // the time stamps were kept, not wrapped
        EXPECT_GT(dts.back(), 0xFFFFFFLL);
    }
}

INSTANTIATE_TEST_SUITE_P(Offsets, RtmpInteropPublish, ::testing::Values(0, 16790, 16770));

TEST_F(RtmpInterop, GstreamerPlaysFromOurServer) {
    require("gst-launch-1.0");
    const uint16_t port = test_support::free_loopback_port();
    process server(
        shq(tool("rtmp_serve")) + " --port " + std::to_string(port) + " --file " + shq(g_media->src),
        dir.file("serve.log"), 60);
    ASSERT_TRUE(wait_port(port, server)) << server.output();
    // 100 decoded frames, then the sink ends the pipeline.
    process gst("gst-launch-1.0 rtmpsrc location=" + shq(url(port) + " live=1") +
                    " ! decodebin ! video/x-raw ! fakesink num-buffers=100 sync=false",
                dir.file("gst.log"), 30);
    EXPECT_EQ(gst.wait_exit(30000), 0) << gst.output();
    EXPECT_NE(gst.output().find("EOS"), std::string::npos) << gst.output();
}

// An nginx with the RTMP module and its statistics page, all in the case's folder.
struct nginx_peer {
    uint16_t rtmp_port = test_support::free_loopback_port(), http_port = test_support::free_loopback_port();
    std::unique_ptr<process> proc;
    explicit nginx_peer(const test_support::temp_dir &dir) {
        const std::string conf = dir.file("nginx.conf");
        test_support::write_file(conf,
                                 "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                                 "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                                 "pid " +
                                     dir.file("nginx.pid") + ";\nerror_log " + dir.file("error.log") +
                                     " info;\n"
                                     "events { worker_connections 256; }\n"
                                     "rtmp { server { listen 127.0.0.1:" +
                                     std::to_string(rtmp_port) +
                                     "; application live { live on; wait_key on; wait_video on; } } }\n"
                                     "http { access_log off;\n"
                                     "client_body_temp_path " +
                                     dir.file("b") + "; proxy_temp_path " + dir.file("p") +
                                     "; fastcgi_temp_path " + dir.file("f") + "; uwsgi_temp_path " +
                                     dir.file("u") + "; scgi_temp_path " + dir.file("s") +
                                     ";\n"
                                     "server { listen 127.0.0.1:" +
                                     std::to_string(http_port) + "; location /stat { rtmp_stat all; } } }\n");
        proc = std::make_unique<process>("nginx -p " + shq(dir.path) + " -c " + shq(conf),
                                         dir.file("nginx.log"), 90);
    }
};

TEST_F(RtmpInterop, OurClientAndNginx) {
    require("nginx");
    nginx_peer ng(dir);
    ASSERT_TRUE(wait_port(ng.rtmp_port, *ng.proc)) << ng.proc->output();
    // Our client publishes (the file looped for 15 s: the players below get their 4 s however long
    // a loaded machine takes to start them); nginx lists the stream.
    process pub(shq(tool("rtmp_client")) + " publish " + url(ng.rtmp_port) + " " + shq(g_media->src) +
                    " --loop --duration-ms 15000",
                dir.file("pub.log"), 40);
    ASSERT_TRUE(test_support::eventually(
        [&] {
            return run("curl -s http://127.0.0.1:" + std::to_string(ng.http_port) + "/stat")
                       .find("<name>cam</name>") != std::string::npos;
        },
        10000));
    // ffmpeg reads our publication back; our client plays it too.
    const std::string ff_out = dir.file("ff.flv"), our_out = dir.file("our.flv");
    process ff("ffmpeg -v error -y -i " + url(ng.rtmp_port) + " -t 4 -c copy -f flv " + shq(ff_out),
               dir.file("ff.log"), 30);
    process play(shq(tool("rtmp_client")) + " play " + url(ng.rtmp_port) + " --out " + shq(our_out) +
                     " --duration-ms 4000",
                 dir.file("play.log"), 30);
    // A second publisher of the name is refused and says why.
    process dup(shq(tool("rtmp_client")) + " publish " + url(ng.rtmp_port) + " " + shq(g_media->src),
                dir.file("dup.log"), 30);
    EXPECT_EQ(dup.wait_exit(20000), 1);
    EXPECT_NE(dup.output().find("error: NetStream.Publish.BadName"), std::string::npos) << dup.output();
    EXPECT_EQ(ff.wait_exit(30000), 0) << ff.output();
    EXPECT_EQ(play.wait_exit(30000), 0) << play.output();
    EXPECT_EQ(pub.wait_exit(40000), 0) << pub.output();
    ng.proc->stop();
    int rc = 0;
    run("ffmpeg -v error -xerror -i " + shq(ff_out) + " -f null -", &rc);
    EXPECT_EQ(rc, 0);
    // Joined mid-stream: nginx starts a player at a key frame. Our client counts 4 s from its
    // first message, so the frame count is looser than for a time-stamp cut.
    check_recording(our_out, 100, 0.15, true);
}

// ffmpeg's listener serves exactly one connection and cannot be probed: our client tries
// again until the listener is up (a refused connect ends it at once).
int run_until_listening(const std::string &cmd, const std::string &log) {
    int rc = -1;
    for (int i = 0; i < 50 && rc != 0; ++i) {
        process p(cmd, log, 30);
        rc = p.wait_exit(30000);
        if (rc == 0) break;
        if (test_support::read_file(log).find("connection closed") == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return rc;
}

TEST_F(RtmpInterop, OurClientAndFfmpegListening) {
    {  // ffmpeg serves our player.
        const uint16_t port = test_support::free_loopback_port();
        const std::string out = dir.file("play.flv");
        process srv("ffmpeg -v error -re -i " + shq(g_media->src) + " -c copy -f flv -listen 1 " + url(port),
                    dir.file("ffsrv.log"), 30);
        EXPECT_EQ(run_until_listening(shq(tool("rtmp_client")) + " play " + url(port) + " --out " + shq(out) +
                                          " --duration-ms 4000",
                                      dir.file("play.log")),
                  0)
            << test_support::read_file(dir.file("play.log"));
        srv.stop();
        check_recording(out, 100, 0.15);
    }
    {  // ffmpeg records what our client publishes.
        const uint16_t port = test_support::free_loopback_port();
        const std::string out = dir.file("rec.flv");
        process srv("ffmpeg -v error -y -listen 1 -i " + url(port) + " -c copy -f flv " + shq(out),
                    dir.file("ffrec.log"), 40);
        EXPECT_EQ(
            run_until_listening(shq(tool("rtmp_client")) + " publish " + url(port) + " " + shq(g_media->src),
                                dir.file("pub.log")),
            0)
            << test_support::read_file(dir.file("pub.log"));
        EXPECT_EQ(srv.wait_exit(15000), 0) << srv.output();
        check_recording(out, g_media->frames);
    }
}

// A relay between one player and the server that stops reading from the server for a while.
// Its socket towards the server gets a small receive buffer before it connects, so that the
// kernel holds little of what the server sends: the backlog builds up in the server.
struct stalling_relay {
    uint16_t port = 0;
    std::thread th;
    std::atomic<bool> done{false};
    stalling_relay(uint16_t upstream, int64_t stall_after_ms, int64_t stall_ms, int64_t limit_ms) {
        int lfd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        listen(lfd, 1);
        th = std::thread([=, this] {
            const auto t0 = std::chrono::steady_clock::now();
            pollfd lp{lfd, POLLIN, 0};
            if (poll(&lp, 1, 10000) <= 0) {
                close(lfd);
                done = true;
                return;
            }
            int down = accept(lfd, nullptr, nullptr);
            close(lfd);
            int up = socket(AF_INET, SOCK_STREAM, 0);
            int small = 16384;
            setsockopt(up, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            sockaddr_in u{};
            u.sin_family = AF_INET;
            u.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            u.sin_port = htons(upstream);
            if (connect(up, reinterpret_cast<sockaddr *>(&u), sizeof u) != 0) {
                close(up);
                close(down);
                done = true;
                return;
            }
            int64_t first_down_ms = -1;  // the first bytes the player gets after the handshake
            uint64_t from_server = 0;
            char buf[65536];
            while (test_support::ms_since(t0) < limit_ms) {
                const int64_t now = test_support::ms_since(t0);
                const bool stalled = first_down_ms >= 0 && now - first_down_ms >= stall_after_ms &&
                                     now - first_down_ms < stall_after_ms + stall_ms;
                pollfd p[2] = {{down, POLLIN, 0}, {up, static_cast<short>(stalled ? 0 : POLLIN), 0}};
                if (poll(p, 2, 10) < 0) break;
                if (p[0].revents) {
                    ssize_t n = read(down, buf, sizeof buf);
                    if (n <= 0 || write(up, buf, static_cast<size_t>(n)) != n) break;
                }
                if (p[1].revents) {
                    ssize_t n = read(up, buf, sizeof buf);
                    if (n <= 0) break;
                    from_server += static_cast<uint64_t>(n);
                    if (first_down_ms < 0 && from_server > 20000) first_down_ms = now;
                    for (ssize_t off = 0; off < n;) {
                        ssize_t w = write(down, buf + off, static_cast<size_t>(n - off));
                        if (w <= 0) break;
                        off += w;
                    }
                }
            }
            close(up);
            close(down);
            done = true;
        });
    }
    ~stalling_relay() {
        if (th.joinable()) th.join();
    }
};

// A player that stops reading: the server warns, discards, asks for a key frame, and the
// player's stream resumes at a key frame and decodes cleanly.
TEST_F(RtmpInterop, StalledPlayerResumesAtKeyFrame) {
    // About 4 Mbit/s: the backlog passes the discard threshold within a second of the stall.
    const std::string src = dir.file("noisy.flv");
    int made = 0;
    run("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25,noise=alls=60:allf=t -f lavfi -i "
        "sine=frequency=440:sample_rate=44100 -t 8 -c:v libx264 -preset ultrafast -profile:v baseline -bf 0 "
        "-g 25 "
        "-keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p -b:v 4M -c:a aac -b:a 64k -f flv " +
            shq(src),
        &made);
    ASSERT_EQ(made, 0);
    const uint16_t port = test_support::free_loopback_port();
    process server(shq(tool("rtmp_serve")) + " --port " + std::to_string(port) + " --file " + shq(src) +
                       " --send-buf 65536",
                   dir.file("serve.log"), 60);
    ASSERT_TRUE(wait_port(port, server)) << server.output();
    // The file ends 8 s in: the backlog then drains and the overload is lifted.
    stalling_relay relay(port, 1000, 2500, 15000);
    const std::string out = dir.file("out.flv");
    process play(
        shq(tool("rtmp_client")) + " play " + url(relay.port) + " --out " + shq(out) + " --duration-ms 9500",
        dir.file("play.log"), 30);
    EXPECT_EQ(play.wait_exit(30000), 0) << play.output();
    server.stop();
    const std::string log = server.output();
    auto stat = [&](const std::string &key) {
        const size_t at = log.find(" " + key + "=");
        return at == std::string::npos ? -1 : std::atoll(log.c_str() + at + key.size() + 2);
    };
    EXPECT_GE(stat("overload_warn"), 1) << log;
    EXPECT_GE(stat("overload_discard"), 1) << log;
    EXPECT_GE(stat("overload_remove"), 1) << log;
    EXPECT_GE(stat("idr"), 1) << log;
    int rc = 0;
    const std::string errors = run("ffmpeg -v error -xerror -i " + shq(out) + " -f null - 2>&1", &rc);
    EXPECT_EQ(rc, 0) << errors;
    // A gap in the video: the first frame after it is a key frame.
    auto dts = video_dts(out);
    const std::string flags = key_flags(out);
    ASSERT_EQ(dts.size(), flags.size());
    size_t gaps = 0;
    for (size_t i = 1; i < dts.size(); ++i) {
        if (dts[i] - dts[i - 1] > 100) {
            ++gaps;
            EXPECT_EQ(flags[i], 'K') << "frame " << i << " after a gap of " << dts[i] - dts[i - 1] << " ms";
        }
    }
    EXPECT_GE(gaps, 1u);
}
