// rtsp_client against real peers on loopback: GStreamer's RTSP server (gst_rtsp_peer) to play
// from, ffmpeg listening to record into, and a scripted python server for the replies and RTP
// that real servers send only sometimes. Every peer runs under a time limit, is stopped by its own
// process id, and listens on a port picked free just before. The media are made at test time by
// ffmpeg: 5 s of 25 fps H.264 baseline without B-frames, AAC-LC at 16 kHz mono and 44.1 kHz
// stereo, and MP4 files of them that GStreamer serves through qtdemux, paced by their time stamps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mcore/loopback_port.h"
#include "mcore/test_peer_process.h"
#include "mcore/test_support.h"
#include "tools/rtsp/interop/rtsp_media_fixture.h"

using process = test_support::peer_process;
using rtsp_media::adts_frames;
using rtsp_media::md5;
using rtsp_media::picture_hashes;
using test_support::require;
using test_support::run;
using test_support::shq;
using test_support::wait_listening;

namespace {

// Made and freed once per test suite, derived fixtures included. Tests read it and leave it
// unchanged.
rtsp_media::media *g_media = nullptr;

// Without RTSP_TOOLS_DIR the tools are looked for in the current directory.
std::string tool(const char *name) {
    const char *dir = std::getenv("RTSP_TOOLS_DIR");
    return std::string(dir ? dir : ".") + "/" + name;
}

std::string stub_script() {
    return RTSP_STUB;
}

// The "key=value ..." line rtsp_client prints.
std::map<std::string, long> summary(const std::string &text) {
    // Finds the line by its first key and splits it at white space, so "video_units=125
    // stap_packets=3" gives two entries. Without that line the map is empty, and a key that is
    // missing reads as 0 through operator[].
    std::map<std::string, long> m;
    const size_t at = text.find("video_units=");
    if (at == std::string::npos) return m;
    // If the text ends without a newline, find() gives npos and the length becomes larger than
    // what is left, so substr() takes the rest.
    std::istringstream is(text.substr(at, text.find('\n', at) - at));
    for (std::string kv; is >> kv;) {
        const size_t eq = kv.find('=');
        if (eq != std::string::npos) m[kv.substr(0, eq)] = std::atol(kv.c_str() + eq + 1);
    }
    return m;
}

// Base of the fixtures here: it owns the shared media, a temporary directory per test, and the
// helpers that run rtsp_client and compare its dumps with the sources.
class RtspInterop : public ::testing::Test {
  protected:
    // googletest runs this once for each suite built on this fixture, before its first test, and
    // TearDownTestSuite() after its last.
    static void SetUpTestSuite() { g_media = rtsp_media::make(RTSP_MEDIA_DIR); }
    static void TearDownTestSuite() {
        delete g_media;
        g_media = nullptr;
    }
    void SetUp() override {
        require("ffmpeg");
        require("ffprobe");
        require("python3");
        // 125 is 5 s at 25 frames per second. Stopping here keeps a failed media build from
        // showing up as a wrong dump in every test.
        ASSERT_EQ(g_media->frames, 125) << "fixture media could not be made";
    }
    test_support::temp_dir dir{"rtsp_case"};

    // Runs rtsp_client to its end: its exit status and output.
    int client(const std::string &args, std::string *out) {
        // The output is read after the exit, so the summary line printed at the end is in it.
        process p(shq(tool("rtsp_client")) + " " + args, dir.file("client.log"), 40);
        const int rc = p.wait_exit(40000);
        *out = p.output();
        return rc;
    }

    // The dumps decode cleanly and equal the sources.
    void check_dumps(const std::string &video, const std::string &audio, const std::string &audio_src) {
        // Three separate checks: the video decodes without an error, its pictures match the
        // source's, and the audio file is byte for byte the source.
        int rc = 0;
        // -xerror turns a decoding error into a failing exit status, and the null output decodes
        // without writing a file. stderr is merged so that the failure message shows the reason.
        const std::string errors = run("ffmpeg -v error -xerror -i " + shq(video) + " -f null - 2>&1", &rc);
        EXPECT_EQ(rc, 0) << errors;
        EXPECT_EQ(picture_hashes(video), g_media->pictures);
        EXPECT_EQ(md5(audio), md5(audio_src));
    }
};

// GStreamer serves the MP4 through qtdemux and its payloaders; the dumps equal the sources and the
// two streams' time stamps agree (RTP-Info gives both their start).
struct gst_case {
    // One run against GStreamer. name becomes the end of the test's name, scheme picks UDP
    // ("rtsp") or interleaved TCP ("trtsp"), rate44 picks the 44.1 kHz source, and video_pay is
    // pasted into the pipeline with its properties.
    const char *name;
    const char *scheme;
    bool rate44;
    const char *video_pay;
};

// Uses WithParamInterface rather than TestWithParam, because RtspInterop already brings in
// ::testing::Test and a second copy of that base would be ambiguous.
class RtspInteropGst : public RtspInterop, public ::testing::WithParamInterface<gst_case> {};

TEST_P(RtspInteropGst, PlaysIntoFilesEqualToTheSource) {
    const gst_case &c = GetParam();
    const uint16_t port = test_support::free_loopback_port();
    // GStreamer's RTSP server finds the streams by the payloader names pay0, pay1 and so on, so
    // these names must stay. c.video_pay comes before " name=pay0", which lets a case add
    // properties to the element.
    const std::string launch =
        "( filesrc location=" + std::string(c.rate44 ? g_media->mp4_44 : g_media->mp4_16) +
        " ! qtdemux name=d d.video_0 ! queue ! h264parse ! " + c.video_pay +
        " name=pay0 pt=96 d.audio_0 ! queue ! aacparse ! rtpmp4gpay name=pay1 pt=97 )";
    // Lives until the end of the test and is given a longer limit than the client, so the client's
    // own limit strikes first.
    process peer(
        shq(tool("gst_rtsp_peer")) + " --port " + std::to_string(port) + " --mount /x " + shq(launch),
        dir.file("peer.log"), 60);
    // Without this wait the client could connect before the port is open and fail for the wrong
    // reason.
    ASSERT_TRUE(wait_listening(port, peer)) << peer.output();
    const std::string v = dir.file("out.h264"), a = dir.file("out.aac");
    std::string out;
    ASSERT_EQ(client("play " + std::string(c.scheme) + "://127.0.0.1:" + std::to_string(port) +
                         "/x --video " + shq(v) + " --audio " + shq(a) + " --idle-ms 1000",
                     &out),
              0)
        << out;
    auto s = summary(out);
    // The audio source has to be the one inside the MP4 that was served, so the same flag chooses
    // both.
    check_dumps(v, a, c.rate44 ? g_media->audio44 : g_media->audio16);
    // Both streams must begin and end within 100 ms of each other on the client's common clock,
    // which fails if one of them is placed at a wrong start.
    EXPECT_NEAR(s["video_first_ms"], s["audio_first_ms"], 100) << out;
    EXPECT_NEAR(s["video_last_ms"], s["audio_last_ms"], 100) << out;
    // 125 pictures have 124 gaps of 40 ms, which makes 4960 ms from the first to the last.
    EXPECT_NEAR(s["video_last_ms"] - s["video_first_ms"], 4960, 100) << out;
    // Only the zero-latency payloader is asked to aggregate, so only that case must show STAP-A
    // packets. It proves that the aggregated path was really used.
    if (std::string(c.video_pay).find("zero-latency") != std::string::npos) {
        EXPECT_GT(s["stap_packets"], 0) << out;
    }
}

// Covers UDP, interleaved TCP, and aggregation with 44.1 kHz audio. The last argument names the
// tests after the cases, giving ".../udp"; googletest accepts only letters, digits and underscores
// there.
INSTANTIATE_TEST_SUITE_P(
    Peers, RtspInteropGst,
    ::testing::Values(gst_case{"udp", "rtsp", false, "rtph264pay"},
                      gst_case{"tcp", "trtsp", false, "rtph264pay"},
                      gst_case{"stap_a_44k", "rtsp", true,
                               "rtph264pay aggregate-mode=zero-latency config-interval=-1"}),
    [](const ::testing::TestParamInfo<gst_case> &i) { return std::string(i.param.name); });

// GStreamer's server wants credentials on every request, Basic or Digest: rtsp_client plays with
// the right ones over UDP and interleaved (the dumps equal the sources), and ends with "credentials
// refused" when the password is wrong. All cases at once.
TEST_F(RtspInterop, CredentialsBasicAndDigest) {
    struct row {
        const char *name;
        const char *scheme;
        bool digest;
        const char *password;
    };
    // "p1" is the password the servers are started with, so the last two rows must be refused, one
    // for each scheme of authentication.
    const row rows[] = {
        {"basic, rtsp", "rtsp", false, "p1"},           {"basic, trtsp", "trtsp", false, "p1"},
        {"digest, rtsp", "rtsp", true, "p1"},           {"digest, trtsp", "trtsp", true, "p1"},
        {"basic, wrong password", "rtsp", false, "p2"}, {"digest, wrong password", "trtsp", true, "wrong"},
    };
    const std::string launch = "( filesrc location=" + g_media->mp4_16 +
                               " ! qtdemux name=d d.video_0 ! queue ! h264parse ! rtph264pay name=pay0 pt=96 "
                               "d.audio_0 ! queue ! aacparse ! rtpmp4gpay name=pay1 pt=97 )";
    // Index 0 is the Basic server and index 1 the Digest one; row.digest selects between them
    // below.
    std::unique_ptr<process> peers[2];
    uint16_t ports[2] = {};
    for (int d = 0; d < 2; ++d) {
        // Picked right before its server starts, to leave little time for another process to take
        // the port.
        ports[d] = test_support::free_loopback_port();
        peers[d] = std::make_unique<process>(shq(tool("gst_rtsp_peer")) + " --port " +
                                                 std::to_string(ports[d]) + " --user u1 --password p1" +
                                                 (d ? " --digest" : "") + " --mount /x " + shq(launch),
                                             dir.file("peer" + std::to_string(d) + ".log"), 60);
        ASSERT_TRUE(wait_listening(ports[d], *peers[d])) << peers[d]->output();
    }
    // The clients are all started here and waited for in the next loop, so the test lasts about as
    // long as its slowest row and not the sum. They run side by side, so files and logs carry the
    // row number to stay apart.
    std::vector<std::unique_ptr<process>> clients;
    for (size_t i = 0; i < std::size(rows); ++i) {
        const row &r = rows[i];
        const std::string n = std::to_string(i);
        clients.push_back(std::make_unique<process>(
            shq(tool("rtsp_client")) + " play " + r.scheme + "://u1:" + r.password + "@127.0.0.1:" +
                std::to_string(ports[r.digest ? 1 : 0]) + "/x --video " + shq(dir.file(n + ".h264")) +
                " --audio " + shq(dir.file(n + ".aac")) + " --idle-ms 1000 --timeout-ms 10000",
            dir.file("client" + n + ".log"), 40));
    }
    for (size_t i = 0; i < std::size(rows); ++i) {
        const row &r = rows[i];
        // Names the row in failure messages, including those from inside check_dumps().
        SCOPED_TRACE(r.name);
        const std::string n = std::to_string(i);
        const bool right = std::string(r.password) == "p1";
        // rtsp_client ends with 0 after a good play and 1 when the session is refused.
        EXPECT_EQ(clients[i]->wait_exit(40000), right ? 0 : 1) << clients[i]->output();
        if (right) {
            check_dumps(dir.file(n + ".h264"), dir.file(n + ".aac"), g_media->audio16);
        } else {
            // The exit status alone would also fit a timeout or an unreachable server; the text
            // shows that the credentials were the cause.
            EXPECT_NE(
                clients[i]->output().find("error: the session closed before any media: credentials refused"),
                std::string::npos)
                << clients[i]->output();
        }
    }
}

// ---- long runs (label slow) ----

class RtspInteropSlow : public RtspInterop {};

// GStreamer's server expires a session 10 s after its client's last request (its pool cleaned
// every second): rtsp_client plays 40 s over UDP, refreshing the session, and every picture and
// every AAC frame of the source arrives.
TEST_F(RtspInteropSlow, PlayOfFortySecondsFromAServerThatExpiresSessions) {
    // Makes its own media, as the shared files last only 5 s and would end before a session could
    // expire.
    const std::string video = dir.file("v40.h264"), audio = dir.file("a40.aac"), mp4 = dir.file("m40.mp4");
    int rc = 0;
    // One command writes both elementary streams. A fixed group of 25 pictures without scene cuts
    // puts a key frame at each second, and -bf 0 keeps decoding order equal to display order.
    run("ffmpeg -v error -y -f lavfi -t 40 -i testsrc2=size=320x240:rate=25 -f lavfi -t 40 -i "
        "sine=frequency=440:sample_rate=16000 -map 0:v -c:v libx264 -profile:v baseline -bf 0 -g 25 "
        "-keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p -b:v 300k -f h264 " +
            shq(video) + " -map 1:a -c:a aac -b:a 32k -ac 1 -f adts " + shq(audio) + " 2>&1",
        &rc);
    ASSERT_EQ(rc, 0);
    // Raw H.264 carries no time stamps, so -r 25 before the input supplies them. -c copy leaves
    // the coded data as it is, which the later comparison with the elementary streams needs.
    run("ffmpeg -v error -y -r 25 -i " + shq(video) + " -i " + shq(audio) + " -c copy " + shq(mp4) + " 2>&1",
        &rc);
    ASSERT_EQ(rc, 0);
    const auto pictures = picture_hashes(video);
    // 40 s at 25 frames per second. Checked before the play so that a short source is not mistaken
    // for lost pictures.
    ASSERT_EQ(pictures.size(), 1000u);
    const uint16_t port = test_support::free_loopback_port();
    // With a 10 s timeout and 40 s of media, the session must be refreshed several times to
    // survive. The process limit of 120 leaves room beyond the play itself.
    process peer(shq(tool("gst_rtsp_peer")) + " --port " + std::to_string(port) +
                     " --protocols udp --session-timeout 10 --mount /x " +
                     shq("( filesrc location=" + mp4 +
                         " ! qtdemux name=d d.video_0 ! queue ! h264parse ! rtph264pay name=pay0 pt=96 "
                         "d.audio_0 ! queue ! aacparse ! rtpmp4gpay name=pay1 pt=97 )"),
                 dir.file("peer.log"), 120);
    ASSERT_TRUE(wait_listening(port, peer)) << peer.output();
    const std::string v = dir.file("out.h264"), a = dir.file("out.aac");
    // Started directly because the client() helper gives up after 40 s, about the length of this
    // play.
    process client(shq(tool("rtsp_client")) + " play rtsp://127.0.0.1:" + std::to_string(port) +
                       "/x --video " + shq(v) + " --audio " + shq(a) + " --idle-ms 2000",
                   dir.file("client.log"), 120);
    EXPECT_EQ(client.wait_exit(120000), 0) << client.output();
    auto s = summary(client.output());
    // 1000 pictures have 999 gaps of 40 ms, which makes 39960 ms.
    EXPECT_NEAR(s["video_last_ms"] - s["video_first_ms"], 39960, 100) << client.output();
    EXPECT_EQ(picture_hashes(v), pictures);
    EXPECT_EQ(md5(a), md5(audio));
    // The session did not expire while it played.
    EXPECT_EQ(peer.output().find("expired sessions"), std::string::npos) << peer.output();
}

// ffmpeg listening as the recording server: every frame arrives and decodes cleanly.
class RtspInteropRecord : public RtspInterop, public ::testing::WithParamInterface<const char *> {};

// The roles are turned round: ffmpeg listens and rtsp_client sends the shared media with "record".
// The parameter is the URL scheme, which selects the transport.
TEST_P(RtspInteropRecord, FfmpegRecordsWhatWePublish) {
    const uint16_t port = test_support::free_loopback_port();
    const std::string rec = dir.file("rec.mkv");
    // -c copy stores the packets as they arrive, so the packet counts taken later reflect what was
    // sent and not what an encoder made of it.
    process ff("ffmpeg -v error -y -rtsp_flags listen -i rtsp://127.0.0.1:" + std::to_string(port) +
                   "/x -c copy " + shq(rec),
               dir.file("ff.log"), 40);
    ASSERT_TRUE(wait_listening(port, ff)) << ff.output();
    std::string out;
    ASSERT_EQ(client(std::string("record ") + GetParam() + "://127.0.0.1:" + std::to_string(port) +
                         "/x --video " + shq(g_media->video) + " --audio " + shq(g_media->audio16),
                     &out),
              0)
        << out;
    // ffmpeg ends by itself once the session is over. Waiting for that comes before probing, since
    // the Matroska file is complete only after ffmpeg has closed it.
    EXPECT_EQ(ff.wait_exit(20000), 0) << ff.output();
    // Prints one "codec,count" line per stream, for example "h264,125", which the two checks below
    // look for.
    const std::string counts =
        run("ffprobe -v error -count_packets -show_entries stream=codec_name,nb_read_packets -of csv=p=0 " +
            shq(rec));
    EXPECT_NE(counts.find("h264," + std::to_string(g_media->frames)), std::string::npos) << counts;
    EXPECT_NE(counts.find("aac," + std::to_string(g_media->audio16_frames)), std::string::npos) << counts;
    int rc = 0;
    // Equal counts do not prove intact data, so the recording is also decoded, with -xerror
    // failing at an error.
    const std::string errors = run("ffmpeg -v error -xerror -i " + shq(rec) + " -f null - 2>&1", &rc);
    EXPECT_EQ(rc, 0) << errors;
}

// Runs the test over UDP and over interleaved TCP.
INSTANTIATE_TEST_SUITE_P(Transports, RtspInteropRecord, ::testing::Values("rtsp", "trtsp"));

// ---- the scripted server ----

const char *k_sid = "0123456789abcdef0123456789ABCDEF01234567";

// Describes one H.264 and one AAC stream. rate44 changes the rtpmap rate and the config together,
// as both must describe the same audio, and it has to agree with the file given to the stub. The
// ports are 0 because the transport is settled in SETUP. sizelength 13 and indexlength 3 make a
// 16-bit header for each access unit.
std::string sdp(const std::string &video_ctl, const std::string &audio_ctl, bool rate44, bool star = false) {
    return std::string("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=stub\r\nt=0 0\r\n") +
           (star ? "a=control:*\r\n" : "") +
           "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\na=control:" +
           video_ctl + "\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/" +
           (rate44 ? "44100/2" : "16000/1") +
           "\r\na=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
           "indexdeltalength=3;config=" +
           (rate44 ? "1210" : "1408") + "\r\na=control:" + audio_ctl + "\r\n";
}

// JSON string literal of a text.
std::string js(const std::string &s) {
    // Escapes what an SDP text can contain: line ends, quotes and backslashes. Other control
    // characters are passed through unchanged, so the helper is not meant for arbitrary text.
    std::string o = "\"";
    for (char c : s) {
        if (c == '\r')
            o += "\\r";
        else if (c == '\n')
            o += "\\n";
        else if (c == '"' || c == '\\')
            o += std::string("\\") + c;
        else
            o += c;
    }
    return o + "\"";
}

// The double backslashes leave \r\n as plain characters in the string, and the JSON parser of the
// stub turns them into line ends. {cseq} is left for the stub to fill in. The blank line that ends
// a reply is missing here, so callers add their headers and then close it.
const std::string k_ok = "RTSP/1.0 200 OK\\r\\nCSeq: {cseq}\\r\\n";

// extra holds whole header lines, each with its own \\r\\n. The "s" in {sdp_len:s} and {sdp:s} is
// the key under which start() stores the SDP in the script.
std::string describe_reply(const std::string &extra = "") {
    return k_ok + extra + "Content-Type: application/sdp\\r\\nContent-Length: {sdp_len:s}\\r\\n\\r\\n{sdp:s}";
}

// The port numbers are placeholders because they are known only when the SETUP arrives. session
// may carry parameters such as ";timeout=60".
std::string udp_setup_reply(const std::string &session) {
    return k_ok +
           "Transport: "
           "RTP/AVP;unicast;client_port={client_port_a}-{client_port_b};server_port={server_port_a}-{"
           "server_port_b}\\r\\nSession: " +
           session + "\\r\\n\\r\\n";
}

// RTP uses channel ids and RTCP the one after it, so the two streams take 0 and 2. cseq can be
// overridden for a reply sent ahead of its request.
std::string tcp_setup_reply(int ids, const std::string &cseq = "{cseq}") {
    return "RTSP/1.0 200 OK\\r\\nCSeq: " + cseq +
           "\\r\\nTransport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(ids) + "-" +
           std::to_string(ids + 1) + "\\r\\nSession: 42\\r\\n\\r\\n";
}

// Requests in the order the stub logged them.
std::vector<std::string> requests_of(const std::string &log) {
    // Cuts the log at blank lines and keeps one line end on each request, so header() also finds
    // the end of the last header. A request cut off at the end of the log is left out. This fits
    // requests without a body, as playing sends.
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < log.size()) {
        const size_t end = log.find("\r\n\r\n", pos);
        if (end == std::string::npos) break;
        out.push_back(log.substr(pos, end + 2 - pos));
        pos = end + 4;
    }
    return out;
}

std::string header(const std::string &req, const std::string &name) {
    // The leading line end makes the name match only at the start of a line. For "Session" the
    // value begins 4 + 7 = 11 characters after the match: two for the line end, seven for the
    // name, two for ": ". A missing header gives an empty string.
    const size_t at = req.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    const size_t v = at + 4 + name.size();
    return req.substr(v, req.find("\r\n", v) - v);
}

std::string uri(const std::string &req) {
    const size_t a = req.find(' ') + 1;
    return req.substr(a, req.find(' ', a) - a);
}

// Fixture for tests against the scripted server. A test builds the script, calls start(), runs the
// client to its end, and then reads back the logged requests.
class RtspStub : public RtspInterop {
  protected:
    // Chosen when the fixture is built, since tests put base() into the SDP before the server is
    // started.
    uint16_t port = test_support::free_loopback_port();
    std::unique_ptr<process> stub;

    // steps is a comma-separated run of JSON objects, one per expected request in order, and args
    // are extra options of the stub such as its media files. The return type is void because
    // ASSERT_TRUE needs that.
    void start(const std::string &steps, const std::string &sdp_text, const std::string &args) {
        test_support::write_file(dir.file("script.json"),
                                 "{\"sdp\": {\"s\": " + js(sdp_text) + "}, \"steps\": [" + steps + "]}");
        stub = std::make_unique<process>("python3 " + shq(stub_script()) + " --port " + std::to_string(port) +
                                             " --script " + shq(dir.file("script.json")) + " --log " +
                                             shq(dir.file("requests.log")) + " " + args,
                                         dir.file("stub.log"), 40);
        ASSERT_TRUE(wait_listening(port, *stub)) << stub->output();
    }
    std::vector<std::string> requests() {
        return requests_of(test_support::read_file(dir.file("requests.log")));
    }
    std::string base() const { return "rtsp://127.0.0.1:" + std::to_string(port); }
};

// Absolute control URLs, a 40-character Session id with ";timeout=60", RTP with CSRC lists.
TEST_F(RtspStub, AbsoluteControlsSessionIdAndCsrcLists) {
    // Full URLs in the control attributes must be used as they stand and not appended to the play
    // URL.
    const std::string s = sdp(base() + "/abs/video", base() + "/abs/audio", false);
    const std::string sid = std::string(k_sid) + ";timeout=60";
    // The five steps follow the order of a play: OPTIONS, DESCRIBE, one SETUP per stream, PLAY.
    // "media" in the last step makes the stub send its RTP after the reply.
    start(
        "{\"on\":\"OPTIONS\",\"send\":[\"" + k_ok +
            "Public: OPTIONS, DESCRIBE, SETUP, PLAY\\r\\n\\r\\n\"]}," + "{\"on\":\"DESCRIBE\",\"send\":[\"" +
            describe_reply() + "\"]}," + "{\"on\":\"SETUP\",\"send\":[\"" + udp_setup_reply(sid) + "\"]}," +
            "{\"on\":\"SETUP\",\"send\":[\"" + udp_setup_reply(sid) + "\"]}," +
            "{\"on\":\"PLAY\",\"send\":[\"" + k_ok + "Session: " + k_sid + "\\r\\n\\r\\n\"],\"media\":true}",
        s, "--h264 " + shq(g_media->video) + " --aac " + shq(g_media->audio16) + " --csrc 3");
    const std::string v = dir.file("out.h264"), a = dir.file("out.aac");
    std::string out;
    ASSERT_EQ(
        client("play " + base() + "/abs --video " + shq(v) + " --audio " + shq(a) + " --idle-ms 1000", &out),
        0)
        << out << stub->output();
    const auto reqs = requests();
    // Fatal on purpose: the checks below index into the list by this order.
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(uri(reqs[2]), base() + "/abs/video");
    EXPECT_EQ(uri(reqs[3]), base() + "/abs/audio");
    // No session exists before the first SETUP has been answered. After that the client must send
    // back the id alone, without the ";timeout=60" that came with it.
    EXPECT_EQ(header(reqs[2], "Session"), "");
    EXPECT_EQ(header(reqs[3], "Session"), k_sid);
    EXPECT_EQ(header(reqs[4], "Session"), k_sid);
    check_dumps(v, a, g_media->audio16);
}

// A Content-Base ending in "/", credentials in the URL sent with every request, interleaved RTP
// with header extensions and padding, seven access units per audio packet, STAP-A.
TEST_F(RtspStub, ContentBaseCredentialsExtensionsAndAggregates) {
    // Relative controls and the 44.1 kHz description, matching audio44 given to the stub below.
    const std::string s = sdp("track1", "track2", true);
    // The DESCRIBE reply names a Content-Base on another path than the play URL, so the SETUP
    // addresses show which of the two the client used.
    start("{\"on\":\"OPTIONS\",\"send\":[\"" + k_ok + "\\r\\n\"]}," + "{\"on\":\"DESCRIBE\",\"send\":[\"" +
              describe_reply("Content-Base: rtsp://127.0.0.1:{port}/base/\\r\\n") + "\"]}," +
              "{\"on\":\"SETUP\",\"send\":[\"" + tcp_setup_reply(0) + "\"]}," +
              "{\"on\":\"SETUP\",\"send\":[\"" + tcp_setup_reply(2) + "\"]}," +
              "{\"on\":\"PLAY\",\"send\":[\"" + k_ok + "Session: 42\\r\\n\\r\\n\"],\"media\":true}",
          s,
          "--h264 " + shq(g_media->video) + " --aac " + shq(g_media->audio44) +
              " --ext 2 --pad 3 --aus-per-packet 7 --stap");
    const std::string v = dir.file("out.h264"), a = dir.file("out.aac");
    std::string out;
    ASSERT_EQ(client("play trtsp://u:p@127.0.0.1:" + std::to_string(port) + "/cam --video " + shq(v) +
                         " --audio " + shq(a) + " --idle-ms 1000",
                     &out),
              0)
        << out << stub->output();
    const auto reqs = requests();
    ASSERT_EQ(reqs.size(), 5u);
    // The user and password in the URL must not appear in the request line.
    EXPECT_EQ(uri(reqs[0]), base() + "/cam");
    // The script never asks for credentials, so this shows that they are sent unasked, from the
    // first request on.
    for (size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(header(reqs[i], "Authorization"), "Basic dTpw") << i;
    // "track1" is joined to the Content-Base and not to "/cam"; the base already ends in a slash,
    // so none is added.
    EXPECT_EQ(uri(reqs[2]), base() + "/base/track1");
    EXPECT_EQ(uri(reqs[3]), base() + "/base/track2");
    // Makes sure that the --stap option took effect and the client really took apart aggregated
    // packets.
    EXPECT_GT(summary(out)["stap_packets"], 0) << out;
    check_dumps(v, a, g_media->audio44);
}

// A reply that arrives byte by byte, two replies in one segment, a session-level "*" control.
TEST_F(RtspStub, SplitAndCoalescedReplies) {
    const std::string s = sdp("v", "a", false, true);
    // The first SETUP is answered with two replies in one send, the second numbered {cseq+1} for a
    // request still to come. The second SETUP step therefore sends nothing, and its transport
    // entry states the channels 2-3 that the early reply already promised.
    start("{\"on\":\"OPTIONS\",\"send\":[\"" + k_ok + "\\r\\n\"]}," +
              "{\"on\":\"DESCRIBE\",\"split\":\"byte\",\"send\":[\"" + describe_reply() + "\"]}," +
              "{\"on\":\"SETUP\",\"send\":[\"" + tcp_setup_reply(0) + tcp_setup_reply(2, "{cseq+1}") +
              "\"]}," +
              "{\"on\":\"SETUP\",\"send\":[],\"transport\":\"Transport: RTP/AVP/TCP;interleaved=2-3\"}," +
              "{\"on\":\"PLAY\",\"send\":[\"" + k_ok + "Session: 42\\r\\n\\r\\n\"],\"media\":true}",
          s, "--h264 " + shq(g_media->video) + " --aac " + shq(g_media->audio16));
    const std::string v = dir.file("out.h264"), a = dir.file("out.aac");
    std::string out;
    ASSERT_EQ(client("play trtsp://127.0.0.1:" + std::to_string(port) + "/c --video " + shq(v) + " --audio " +
                         shq(a) + " --idle-ms 1000",
                     &out),
              0)
        << out << stub->output();
    const auto reqs = requests();
    ASSERT_EQ(reqs.size(), 5u);
    // There is no Content-Base, and "*" at session level stands for the play URL itself, so the
    // tracks are resolved under "/c".
    EXPECT_EQ(uri(reqs[2]), base() + "/c/v");
    EXPECT_EQ(uri(reqs[3]), base() + "/c/a");
    check_dumps(v, a, g_media->audio16);
}

// A 401 to DESCRIBE and a 454 to PLAY end the session: no retry, no further request.
TEST_F(RtspStub, RefusalsEndTheSession) {
    // requests is the number the stub must have logged when the client gives up.
    struct row {
        const char *name;
        std::string steps;
        size_t requests;
    };
    // The quotes around the realm are escaped twice, once for C++ and once for the JSON string.
    const std::string refuse401 =
        "RTSP/1.0 401 Unauthorized\\r\\nCSeq: {cseq}\\r\\nWWW-Authenticate: Basic "
        "realm=\\\"cam\\\"\\r\\n\\r\\n";
    const std::string refuse454 = "RTSP/1.0 454 Session Not Found\\r\\nCSeq: {cseq}\\r\\n\\r\\n";
    const std::string head = "{\"on\":\"OPTIONS\",\"send\":[\"" + k_ok + "\\r\\n\"]},";
    const row rows[] = {
        {"401", head + "{\"on\":\"DESCRIBE\",\"send\":[\"" + refuse401 + "\"]}", 2},
        {"454",
         head + "{\"on\":\"DESCRIBE\",\"send\":[\"" + describe_reply() + "\"]}," +
             "{\"on\":\"SETUP\",\"send\":[\"" + tcp_setup_reply(0) + "\"]},{\"on\":\"SETUP\",\"send\":[\"" +
             tcp_setup_reply(2) + "\"]},{\"on\":\"PLAY\",\"send\":[\"" + refuse454 + "\"]}",
         5},
    };
    // Both rows share the fixture, so its port and stub are replaced on each turn.
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // A new port, so that the second server does not depend on the first one's address being
        // free again.
        port = test_support::free_loopback_port();
        // No media options: in neither row does the play get as far as RTP.
        start(r.steps, sdp("v", "a", false), "");
        std::string out;
        EXPECT_EQ(client("play trtsp://127.0.0.1:" + std::to_string(port) + "/r --timeout-ms 5000", &out), 1)
            << out;
        EXPECT_NE(out.find("error: the session closed before any media"), std::string::npos) << out;
        // The 401 came without credentials given: refused, not unreachable.
        EXPECT_EQ(out.find("credentials refused") != std::string::npos, std::string(r.name) == "401") << out;
        // 2 is OPTIONS and DESCRIBE; 5 adds two SETUP and the PLAY. A retry or a later request
        // would raise the number.
        EXPECT_EQ(requests().size(), r.requests);
        // Ends this server before the next turn writes a new script and uses the same log file.
        stub->stop();
    }
}

}  // namespace
