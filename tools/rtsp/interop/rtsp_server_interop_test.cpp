// rtsp_serve against real players and publishers on loopback: ffmpeg and GStreamer play its files
// over UDP, TCP and HTTP, publish into it over UDP and TCP, and a player keeps its pictures while
// idle and slow connections crowd the server. Every peer runs under a time limit, is stopped by
// its own process id, and listens on (or talks to) a port picked free just before; each case
// gives the server a UDP range of its own.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mcore/loopback_port.h"
#include "mcore/test_peer_process.h"
#include "mcore/test_support.h"
#include "tools/rtsp/interop/rtsp_media_fixture.h"

using process = test_support::peer_process;
using test_support::require;
using test_support::run;
using test_support::shq;
using test_support::wait_listening;

namespace {

rtsp_media::media *g_media = nullptr;

std::string tool(const char *name) {
    const char *dir = std::getenv("RTSP_TOOLS_DIR");
    return std::string(dir ? dir : ".") + "/" + name;
}

// The process `timeout` runs: the server itself.
pid_t child_of(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t c = 0;
    f >> c;
    return c;
}

size_t descriptors_of(pid_t pid) {
    size_t n = 0;
    if (DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// A TCP connection to the loopback port, without waiting for it to be accepted.
int connect_nowait(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    fcntl(fd, F_SETFL, O_NONBLOCK);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    return fd;
}

// Whether the peer has closed the connection (end of stream or reset).
bool peer_closed(int fd) {
    char c;
    const ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINPROGRESS);
}

class RtspServerInterop : public ::testing::Test {
  public:
    static void SetUpTestSuite() { g_media = rtsp_media::make(RTSP_MEDIA_DIR); }
    static void TearDownTestSuite() {
        delete g_media;
        g_media = nullptr;
    }
    void SetUp() override {
        require("ffmpeg");
        require("ffprobe");
        require("gst-launch-1.0");
        ASSERT_EQ(g_media->frames, 125) << "fixture media could not be made";
    }

    test_support::temp_dir dir{"rtsp_server_case"};
    uint16_t port = test_support::free_loopback_port();
    std::unique_ptr<process> server;

    // rtsp_serve on `port` with the fixture files (or recording into the case's folder).
    void serve(const std::string &args, bool files = true) {
        const uint64_t udp = 20000 + static_cast<uint64_t>(getpid() % 150) * 200;
        std::string cmd = shq(tool("rtsp_serve")) + " --port " + std::to_string(port) + " --udp-min " +
                          std::to_string(udp) + " --udp-max " + std::to_string(udp + 199) + " " + args;
        if (files) cmd += " --video " + shq(g_media->video) + " --audio " + shq(g_media->audio16);
        server = std::make_unique<process>(cmd, dir.file("server.log"), 120);
        ASSERT_TRUE(wait_listening(port, *server)) << server->output();
    }
    std::string url(const std::string &path = "/live") const {
        return "rtsp://127.0.0.1:" + std::to_string(port) + path;
    }

    // ffmpeg plays `seconds` of the stream: its exit status, and the hashes of the video it decoded.
    int ffmpeg_play(const std::string &transport, int seconds, std::vector<std::string> *hashes,
                    const std::string &name = "play") {
        const std::string out = dir.file(name + ".md5");
        process p("ffmpeg -v error -xerror -rtsp_transport " + transport + " -i " + shq(url()) + " -t " +
                      std::to_string(seconds) + " -map 0:v -map 0:a -f framemd5 " + shq(out),
                  dir.file(name + ".log"), seconds + 40);
        const int rc = p.wait_exit((seconds + 40) * 1000);
        hashes->clear();
        for (auto &line : test_support::lines_of(test_support::read_file(out))) {
            if (line.empty() || line[0] == '#' || line.compare(0, 2, "0,") != 0) continue;
            hashes->push_back(line.substr(line.rfind(',') + 1));
        }
        if (rc != 0) ADD_FAILURE() << p.output();
        return rc;
    }

    // The decoded pictures are the file's, from its first picture on, looped.
    void expect_looped_pictures(const std::vector<std::string> &got) {
        size_t wrong = 0;
        for (size_t i = 0; i < got.size(); ++i)
            wrong += got[i] != g_media->pictures[i % g_media->pictures.size()];
        EXPECT_EQ(wrong, 0u) << "of " << got.size();
    }
};

// ffmpeg plays 6 s over UDP, TCP and HTTP: no decoding error, the frame count within 2 %, and
// every picture the file's.
class RtspServerFfmpeg : public RtspServerInterop, public ::testing::WithParamInterface<const char *> {};

TEST_P(RtspServerFfmpeg, PlaysTheFileLooped) {
    serve("");
    std::vector<std::string> hashes;
    ASSERT_EQ(ffmpeg_play(GetParam(), 6, &hashes), 0);
    EXPECT_NEAR(static_cast<double>(hashes.size()), 150.0, 3.0);
    expect_looped_pictures(hashes);
}

INSTANTIATE_TEST_SUITE_P(Transports, RtspServerFfmpeg, ::testing::Values("udp", "tcp", "http"));

// GStreamer's rtspsrc decodes 200 pictures over UDP, TCP and RTSP over HTTP.
struct gst_case {
    const char *name;
    const char *location;  // scheme and rtspsrc properties around "{host}"
};

void PrintTo(const gst_case &c, std::ostream *os) {
    *os << c.name;
}

class RtspServerGst : public RtspServerInterop, public ::testing::WithParamInterface<gst_case> {};

TEST_P(RtspServerGst, DecodesTwoHundredPictures) {
    serve("");
    std::string loc = GetParam().location;
    loc.replace(loc.find("{host}"), 6, "127.0.0.1:" + std::to_string(port));
    process p("gst-launch-1.0 -q rtspsrc location=" + loc +
                  " ! rtph264depay ! h264parse ! avdec_h264 ! fakesink num-buffers=200",
              dir.file("gst.log"), 40);
    EXPECT_EQ(p.wait_exit(40000), 0) << p.output();
    server->stop();
    const std::string out = server->output();
    EXPECT_NE(out.find("players=1 "), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Transports, RtspServerGst,
                         ::testing::Values(gst_case{"udp", "rtsp://{host}/live protocols=udp"},
                                           gst_case{"tcp", "rtsp://{host}/live protocols=tcp"},
                                           gst_case{"http", "rtsph://{host}/live"}),
                         [](const ::testing::TestParamInfo<gst_case> &i) {
                             return std::string(i.param.name);
                         });

// GStreamer records what rtsp_serve sends with its default depayloader, parser and muxers
// (Matroska and MP4), for pictures of one slice and of four: the marker ends each access unit,
// so every picture arrives whole: ffprobe reads each file and counts the source's 125 pictures,
// and the H.264 taken out of it decodes without an error to the source's pictures. (The stream
// is decoded apart from the files' time stamps, which GStreamer takes from the arrival of the
// packets: on a busy machine two of them may fall on one millisecond.) All four at once, from
// two servers.
TEST_F(RtspServerInterop, GstreamerMuxesWholePictures) {
    // The source of four slices a picture.
    const std::string four = dir.file("four.h264");
    int rc = 0;
    run("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 5 -c:v libx264 -profile:v baseline "
        "-bf 0 -g 25 -keyint_min 25 -sc_threshold 0 -x264-params slices=4 -pix_fmt yuv420p -f h264 " +
            shq(four) + " 2>&1",
        &rc);
    ASSERT_EQ(rc, 0);
    // Slices (NAL types 1 and 5) in each source, by their start codes.
    auto slices = [](const std::string &path) {
        const std::string d = test_support::read_file(path);
        size_t n = 0;
        for (size_t i = 0; i + 3 < d.size(); ++i)
            if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 &&
                ((d[i + 3] & 0x1F) == 1 || (d[i + 3] & 0x1F) == 5))
                ++n;
        return n;
    };
    ASSERT_EQ(slices(g_media->video), 125u);
    ASSERT_EQ(slices(four), 4u * 125);
    const std::vector<std::string> four_pictures = rtsp_media::picture_hashes(four);
    ASSERT_EQ(four_pictures.size(), 125u);
    struct one {
        std::string video;
        uint16_t port = 0;
        std::unique_ptr<process> server;
    } sources[2];
    sources[0].video = g_media->video;
    sources[1].video = four;
    for (int k = 0; k < 2; ++k) {
        sources[k].port = k ? test_support::free_loopback_port() : port;
        const uint64_t udp =
            20000 + static_cast<uint64_t>(getpid() % 150) * 200 + static_cast<uint64_t>(k) * 100;
        sources[k].server =
            std::make_unique<process>(shq(tool("rtsp_serve")) + " --port " + std::to_string(sources[k].port) +
                                          " --udp-min " + std::to_string(udp) + " --udp-max " +
                                          std::to_string(udp + 99) + " --video " + shq(sources[k].video),
                                      dir.file("server" + std::to_string(k) + ".log"), 120);
        ASSERT_TRUE(wait_listening(sources[k].port, *sources[k].server)) << sources[k].server->output();
    }
    struct row {
        const char *name;
        int source;
        const char *mux;
        const char *file;
    };
    const row rows[] = {
        {"one slice, matroska", 0, "matroskamux", "one.mkv"},
        {"one slice, mp4", 0, "mp4mux", "one.mp4"},
        {"four slices, matroska", 1, "matroskamux", "four.mkv"},
        {"four slices, mp4", 1, "mp4mux", "four.mp4"},
    };
    std::vector<std::unique_ptr<process>> players;
    for (const row &r : rows)
        players.push_back(std::make_unique<process>(
            "gst-launch-1.0 -q rtspsrc location=rtsp://127.0.0.1:" + std::to_string(sources[r.source].port) +
                "/live ! rtph264depay ! h264parse ! identity eos-after=126 ! " + r.mux +
                " ! filesink location=" + shq(dir.file(r.file)),
            dir.file(std::string(r.file) + ".log"), 60));
    for (size_t i = 0; i < std::size(rows); ++i) {
        const row &r = rows[i];
        SCOPED_TRACE(r.name);
        const std::string out = dir.file(r.file);
        EXPECT_EQ(players[i]->wait_exit(60000), 0) << players[i]->output();
        const std::string probe = run(
            "ffprobe -v error -count_packets -show_entries stream=codec_name,nb_read_packets -of csv=p=0 " +
                shq(out) + " 2>&1",
            &rc);
        EXPECT_EQ(rc, 0) << probe;
        EXPECT_EQ(probe, "h264,125\n");
        const std::string raw = out + ".h264";
        run("ffmpeg -v error -y -i " + shq(out) + " -map 0:v -c copy -f h264 " + shq(raw) + " 2>&1", &rc);
        EXPECT_EQ(rc, 0);
        const std::string errors = run("ffmpeg -v error -xerror -i " + shq(raw) + " -f null - 2>&1", &rc);
        EXPECT_EQ(rc, 0) << errors;
        EXPECT_EQ(errors, "");
        EXPECT_EQ(rtsp_media::picture_hashes(raw), r.source ? four_pictures : g_media->pictures);
    }
}

// Publishing into rtsp_serve: the recorded H.264 decodes to the source's pictures, and the recorded
// ADTS begins with the fixture, byte for byte (ffmpeg keeps the last packet of AAC frames it
// collected to itself: the file published carries eight frames more than the fixture).
struct publish_case {
    const char *name;
    bool gst;
    const char *transport;
    bool latm = false;  // ffmpeg sends the AAC as MP4A-LATM
};

void PrintTo(const publish_case &c, std::ostream *os) {
    *os << c.name;
}

class RtspServerPublish : public RtspServerInterop, public ::testing::WithParamInterface<publish_case> {};

TEST_P(RtspServerPublish, RecordsWhatIsPublished) {
    const publish_case &c = GetParam();
    const std::string rec = dir.file("rec");
    const std::string video = rec + "/cam_rec.h264", audio = rec + "/cam_rec.aac";
    std::unique_ptr<process> pub;
    for (int attempt = 1;; ++attempt) {
        run("rm -rf " + shq(rec) + " && mkdir -p " + shq(rec));
        serve("--record " + shq(rec), false);
        if (c.gst) {
            // GStreamer's default ranks: rtspclientsink sends the AAC as MP4A-LATM. The queues do
            // not bound: the sink holds each stream until it has them all.
            const std::string k_queue = "queue max-size-buffers=0 max-size-bytes=0 max-size-time=0";
            pub = std::make_unique<process>("gst-launch-1.0 filesrc location=" + shq(g_media->mp4_16_more) +
                                                " ! qtdemux name=d d.video_0 ! " + k_queue +
                                                " ! h264parse ! rtspclientsink name=s "
                                                "location=" +
                                                url("/cam/rec") + " d.audio_0 ! " + k_queue +
                                                " ! aacparse ! s.",
                                            dir.file("pub.log"), 40);
        } else {
            pub = std::make_unique<process>(
                "ffmpeg -v error -re -i " + shq(g_media->mp4_16_more) + " -c copy -rtsp_transport " +
                    c.transport + (c.latm ? " -rtpflags latm" : "") + " -f rtsp " + url("/cam/rec"),
                dir.file("pub.log"), 40);
        }
        if (!c.gst || attempt == 5) break;
        // GStreamer's publisher (1.22) now and then stalls for good once its RECORD was answered,
        // more often on a loaded machine: two queue threads of its sink wait on a condition that
        // nothing signals and it sends no media at all, while the server waits for it. Such a run
        // is started again, server and all (five runs at most).
        // Stalled: the recording has not grown for 8 s while the publisher still runs (it sends
        // the file in about 5 s).
        bool stalled = false;
        int64_t last = -1;
        auto grew = std::chrono::steady_clock::now();
        for (int i = 0; i < 400 && pub->running(); ++i) {
            struct stat st {};
            const int64_t size = stat(video.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
            if (size != last) {
                last = size;
                grew = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - grew > std::chrono::seconds(8)) {
                stalled = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!stalled) break;
        pub->stop();
        server->stop();
    }
    ASSERT_EQ(pub->wait_exit(40000), 0) << pub->output() << server->output();
    server->stop();  // the recordings are complete once it has ended
    EXPECT_NE(server->output().find("publishers=1 "), std::string::npos) << server->output();
    // Its shutdown (a signal in its wait) is no failure.
    EXPECT_EQ(server->output().find("err: netx_wait"), std::string::npos) << server->output();
    int rc = 0;
    const std::string errors = run("ffmpeg -v error -xerror -i " + shq(video) + " -f null - 2>&1", &rc);
    EXPECT_EQ(rc, 0) << errors;
    EXPECT_EQ(rtsp_media::picture_hashes(video), g_media->pictures);
    const std::string fixture = test_support::read_file(g_media->audio16);
    const std::string got = test_support::read_file(audio);
    EXPECT_GE(rtsp_media::adts_frames(audio), g_media->audio16_frames);
    EXPECT_EQ(rtsp_media::md5_text(got.substr(0, fixture.size())), rtsp_media::md5(g_media->audio16));
}

INSTANTIATE_TEST_SUITE_P(
    Publishers, RtspServerPublish,
    ::testing::Values(publish_case{"ffmpeg_udp", false, "udp"}, publish_case{"ffmpeg_tcp", false, "tcp"},
                      publish_case{"ffmpeg_latm", false, "tcp", true}, publish_case{"gst", true, ""}),
    [](const ::testing::TestParamInfo<publish_case> &i) { return std::string(i.param.name); });

// ---- connections ----

// While ffmpeg plays over TCP, `idle` connections arrive that never send a request, and a slow
// sender dribbles a byte every 2 s: the player loses at most 2 % of its pictures, a client that
// connects during the flood plays within 5 s, and the server's descriptors come back.
void crowd(RtspServerInterop &t, int idle, int seconds) {
    test_support::raise_fd_limit(RLIM_INFINITY);  // up to the hard limit
    t.serve("--max-sessions 32");
    const pid_t server = child_of(t.server->pid);
    ASSERT_GT(server, 0);
    const size_t fds_before = descriptors_of(server);
    std::vector<std::string> hashes;
    int play_rc = -1;
    std::thread player([&] { play_rc = t.ffmpeg_play("tcp", seconds, &hashes); });
    // Playing before the crowd comes.
    EXPECT_TRUE(test_support::eventually(
        [&] { return t.server->output().find("playing 1") != std::string::npos; }, 20000));
    std::vector<int> crowd;
    for (int i = 0; i < idle; ++i) crowd.push_back(connect_nowait(t.port));
    std::atomic<bool> stop{false};
    std::thread slow([&] {
        const int fd = connect_nowait(t.port);
        for (int i = 0; i < 60 && !stop && !peer_closed(fd); ++i) {
            send(fd, "O", 1, MSG_NOSIGNAL);
            for (int k = 0; k < 20 && !stop; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        close(fd);
    });
    // A client during the flood: media within 5 s.
    process client(shq(tool("rtsp_client")) + " play " + t.url() + " --duration-ms 1000 --timeout-ms 5000",
                   t.dir.file("client.log"), 30);
    EXPECT_EQ(client.wait_exit(30000), 0) << client.output();
    player.join();
    stop = true;
    slow.join();
    EXPECT_EQ(play_rc, 0);
    EXPECT_GE(static_cast<double>(hashes.size()), 0.98 * 25 * seconds);
    t.expect_looped_pictures(hashes);
    for (int fd : crowd) close(fd);
    EXPECT_TRUE(test_support::eventually([&] { return descriptors_of(server) == fds_before; }, 15000))
        << descriptors_of(server) << " descriptors, " << fds_before << " before";
}

TEST_F(RtspServerInterop, CrowdOfIdleConnections) {
    crowd(*this, 40, 8);
}

// With every session of the pool playing, a newcomer is closed at once; the players go on.
TEST_F(RtspServerInterop, FullPoolOfPlayersClosesNewcomers) {
    serve("--max-sessions 2");
    process players(shq(tool("rtsp_client")) + " play " + url() + " --count 2 --duration-ms 3000",
                    dir.file("players.log"), 30);
    ASSERT_TRUE(test_support::eventually(
        [&] { return server->output().find("playing 2") != std::string::npos; }, 20000))
        << server->output() << players.output();
    const int fd = connect_nowait(port);
    EXPECT_TRUE(test_support::eventually([&] { return peer_closed(fd); }, 2000));
    close(fd);
    EXPECT_EQ(players.wait_exit(30000), 0) << players.output();
    const std::string out = players.output();
    const size_t at = out.find("video_units=");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_GT(std::atol(out.c_str() + at + 12), 2 * 60) << out;  // both sessions played
}

// ---- long runs (label slow) ----

class RtspServerSlow : public RtspServerInterop {};

// An HTTP tunnel played for 45 s, past the 30 s inactivity time-out, without a break.
TEST_F(RtspServerSlow, HttpPlayPastTheTimeOut) {
    serve("");
    std::vector<std::string> hashes;
    ASSERT_EQ(ffmpeg_play("http", 45, &hashes), 0);
    EXPECT_NEAR(static_cast<double>(hashes.size()), 45.0 * 25, 45.0 * 25 * 0.02);
    expect_looped_pictures(hashes);
}

// ffmpeg plays 70 s over UDP, past the 30 s inactivity time-out and past its own refresh of the
// session (OPTIONS at half of the default 60 s): no break, every picture the file's.
TEST_F(RtspServerSlow, UdpPlayOfSeventySeconds) {
    serve("");
    std::vector<std::string> hashes;
    ASSERT_EQ(ffmpeg_play("udp", 70, &hashes), 0);
    EXPECT_NEAR(static_cast<double>(hashes.size()), 70.0 * 25, 70.0 * 25 * 0.02);
    expect_looped_pictures(hashes);
}

TEST_F(RtspServerSlow, CrowdOfAThousandAndASlowSender) {
    crowd(*this, 1000, 30);
}

}  // namespace
