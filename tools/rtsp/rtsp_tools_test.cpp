// The RTSP test programs with a sound-only session, on loopback: the server serves and records
// sound alone and the client plays and publishes it, and neither looks for the video's parameter
// sets that such a description has not (no error line about them).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "mcore/loopback_port.h"
#include "mcore/test_support.h"
#include "tools/rtsp/media_files.h"
#include "tools/rtsp/rtsp_peer.h"
#include "tools/rtsp/rtsp_server.h"

namespace {

TEST(RtspTools, DescriptionsTellVideoFromSound) {
    struct row {
        const char *sdp;
        bool video;
    };
    const row rows[] = {
        {"v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", true},
        {"v=0\r\nm=audio 0 RTP/AVP 97\r\nm=video 0 RTP/AVP 96\r\n", true},
        {"v=0\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/16000/1\r\n", false},
        // A word inside another line is no section.
        {"v=0\r\ns=m=video 0\r\nm=audio 0 RTP/AVP 97\r\n", false},
        {"", false},
    };
    for (const row &r : rows)
        EXPECT_EQ(media_files::describes_video(r.sdp, std::strlen(r.sdp)), r.video) << r.sdp;
}

TEST(RtspTools, SoundOnlySessionsLogNoErrorAboutVideo) {
    test_support::temp_dir dir("rtsp_tools");
    ASSERT_FALSE(dir.path.empty());
    const std::string tone = dir.file("tone.aac");
    int rc = -1;
    test_support::run(
        "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=16000 -t 1.5 -c:a aac "
        "-profile:a aac_low -ar 16000 -ac 1 -f adts '" +
            tone + "' 2>&1",
        &rc);
    ASSERT_EQ(rc, 0) << "ffmpeg";

    test_support::log_capture log;
    rtsp_peer::server srv;
    rtsp_peer::server_options so;
    so.port = test_support::free_loopback_port();
    ASSERT_NE(so.port, 0);
    so.audio = tone;
    so.record = dir.path;
    ASSERT_TRUE(srv.start(so)) << srv.error;
    std::thread serving([&] { srv.run(); });
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(so.port) + "/";

    // The client plays the server's sound...
    rtsp_peer::client_options play;
    play.url = url + "tone";
    play.audio = dir.file("played.aac");
    play.duration_ms = 1000;
    play.idle_ms = 1000;
    const rtsp_peer::client_result played = rtsp_peer::run_client(play);
    // ... and publishes its own, which the server records.
    rtsp_peer::client_options publish;
    publish.url = url + "sound";
    publish.record = true;
    publish.audio = tone;
    publish.duration_ms = 1000;
    const rtsp_peer::client_result published = rtsp_peer::run_client(publish);
    srv.stop();
    serving.join();

    EXPECT_TRUE(played.ok) << played.error;
    EXPECT_GT(played.audio_frames, 0u);
    EXPECT_EQ(played.video_units, 0u);
    EXPECT_TRUE(published.ok) << published.error;
    EXPECT_GT(published.audio_sent, 0u);
    EXPECT_GT(srv.stats().audio_received, 0u) << "the server recorded nothing";
    EXPECT_EQ(log.count("get_sps_pps"), 0u) << log.all();
    EXPECT_EQ(log.count("err:"), 0u) << log.all();
}

}  // namespace
