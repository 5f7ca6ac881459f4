// Descriptions exchanged with ffmpeg: what its RTP muxer writes we read, what we write its SDP
// demuxer reads. Everything stays on the loopback interface.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "mcore/test_support.h"
#include "mmedia_format/audio_aac.h"
#include "mmedia_format/video_h264.h"
#include "msdp/sdp.h"

namespace {

// Two UDP sockets bound to 127.0.0.1 on an even port and the next one, so that the RTP and RTCP
// packets ffmpeg sends land here and nowhere else.
struct udp_pair {
    int fd[2] = {-1, -1};
    int port = 0;
    udp_pair() {
        for (int tries = 0; tries < 50 && !port; ++tries) {
            close_all();
            fd[0] = bind_to(0);
            sockaddr_in a{};
            socklen_t n = sizeof a;
            if (fd[0] < 0 || getsockname(fd[0], reinterpret_cast<sockaddr *>(&a), &n) != 0) continue;
            const int p = ntohs(a.sin_port);
            if (p % 2 != 0 || p >= 65535) continue;
            fd[1] = bind_to(p + 1);
            if (fd[1] >= 0) port = p;
        }
    }
    ~udp_pair() { close_all(); }
    udp_pair(const udp_pair &) = delete;
    udp_pair &operator=(const udp_pair &) = delete;
    static int bind_to(int p) {
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        if (s < 0) return -1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(p));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(s);
            return -1;
        }
        return s;
    }
    void close_all() {
        for (int &f : fd)
            if (f >= 0) close(f), f = -1;
    }
};

class SdpFfmpeg : public testing::Test {
  protected:
    // ffmpeg's description of a 176x144 H.264 stream (global header, yuv420p) and a 16 kHz mono
    // AAC stream, sent as RTP to loopback; made once for the suite.
    static void SetUpTestSuite() {
        test_support::temp_dir dir("msdp_test");
        ASSERT_FALSE(dir.path.empty());
        udp_pair video, audio;
        ASSERT_NE(video.port, 0);
        ASSERT_NE(audio.port, 0);
        const std::string sdp = dir.file("out.sdp");
        int rc = 0;
        test_support::run(
            "ffmpeg -nostdin -loglevel error -y"
            " -f lavfi -i testsrc=size=176x144:rate=10:duration=0.3"
            " -f lavfi -i sine=sample_rate=16000:duration=0.3"
            " -map 0:v -c:v libx264 -flags:v +global_header -pix_fmt yuv420p -f rtp rtp://127.0.0.1:" +
                std::to_string(video.port) + " -map 1:a -c:a aac -ar 16000 -ac 1 -f rtp rtp://127.0.0.1:" +
                std::to_string(audio.port) + " -sdp_file '" + sdp + "' 2>&1",
            &rc);
        ASSERT_EQ(rc, 0);
        text_ = test_support::read_file(sdp);
    }
    static std::string text_;
};

std::string SdpFfmpeg::text_;

}  // namespace

TEST_F(SdpFfmpeg, ReadsFfmpegDescription) {
    ASSERT_FALSE(text_.empty());
    SCOPED_TRACE(text_);
    sdp_session *sdp = sdp_create(text_.data(), text_.size());
    ASSERT_NE(sdp, nullptr);
    EXPECT_EQ(len_str_view(sdp->version), "0");
    ASSERT_EQ(sdp->medias.counts, 2u);
    sdp_media *v = sdp->medias.list, *a = v->next;
    EXPECT_EQ(len_str_view(v->media), "video");
    EXPECT_EQ(len_str_view(v->proto), "RTP/AVP");
    EXPECT_EQ(len_str_view(v->fmt), "96");
    EXPECT_EQ(len_str_view(v->conn.addr), "127.0.0.1");
    EXPECT_EQ(len_str_view(a->media), "audio");
    EXPECT_EQ(len_str_view(a->fmt), "97");
    ASSERT_NE(sdp_get_media_attr(a, "rtpmap", 6), nullptr);
    EXPECT_EQ(len_str_view(sdp_get_media_attr(a, "rtpmap", 6)->value), "97 MPEG4-GENERIC/16000/1");
    sdp_destroy(sdp);

    uint64_t sps_len = 0, pps_len = 0;
    uint8_t sps[SDP_H264_PARAM_SET_MAX], pps[SDP_H264_PARAM_SET_MAX];
    ASSERT_EQ(get_sps_pps(text_.data(), text_.size(), &sps_len, sps, &pps_len, pps), 0);
    EXPECT_EQ(sps[0] & 0x1F, 7);
    EXPECT_EQ(pps[0] & 0x1F, 8);
    h264_sps_info info{};
    ASSERT_EQ(mfmt_video_h264_decode_sps(sps, sps_len, &info), 0);
    EXPECT_EQ(info.width, 176);
    EXPECT_EQ(info.height, 144);

    uint64_t config_len = 0;
    uint8_t config[SDP_AAC_CONFIG_MAX];
    ASSERT_EQ(get_audio_config(text_.data(), text_.size(), &config_len, config), 0);
    EXPECT_GE(config_len, 2u);
    aac_config_info aac{};
    ASSERT_EQ(mfmt_audio_aac_config_decode(config, config_len, &aac), 0);
    EXPECT_EQ(aac.sample_rate, 16000u);
    EXPECT_EQ(aac.channels, 1);
}

// Our description, with the parameter sets ffmpeg made and a 16 kHz mono config, is one H.264
// and one AAC stream to ffprobe. RTSP gives the address; a file needs a "c=" line.
TEST_F(SdpFfmpeg, FfprobeReadsOurDescription) {
    ASSERT_FALSE(text_.empty());
    uint64_t sps_len = 0, pps_len = 0;
    uint8_t sps[SDP_H264_PARAM_SET_MAX], pps[SDP_H264_PARAM_SET_MAX];
    ASSERT_EQ(get_sps_pps(text_.data(), text_.size(), &sps_len, sps, &pps_len, pps), 0);
    uint8_t config[5];
    const int64_t config_len = mfmt_audio_aac_config_encode(config, sizeof config, 2, 16000, 1);
    ASSERT_EQ(config_len, 2);

    sdp_h264_desc d{};
    d.origin = "Vantorelbuskan";
    d.origin_len = 14;
    d.name = "sample";
    d.name_len = 6;
    d.sps = sps;
    d.sps_len = sps_len;
    d.pps = pps;
    d.pps_len = pps_len;
    d.frame_rate = 10;
    d.video_payload_type = 96;
    d.config = config;
    d.config_len = uint64_t(config_len);
    d.audio_payload_type = 97;
    char *out = nullptr;
    uint64_t out_len = 0;
    ASSERT_EQ(sdp_h264_create(&d, &out, &out_len), 0);
    std::string ours(out, out_len);
    sdp_h264_destroy(out);
    const size_t after_s = ours.find("s=sample\r\n");
    ASSERT_NE(after_s, std::string::npos);
    ours.insert(after_s + 10, "c=IN IP4 127.0.0.1\r\n");

    test_support::temp_dir dir("msdp_test");
    const std::string path = dir.file("ours.sdp");
    test_support::write_file(path, ours);
    int rc = 0;
    const std::string probe = test_support::run(
        "ffprobe -v error -listen_timeout 1 -protocol_whitelist file,udp,rtp "
        "-show_entries stream=codec_type,codec_name,sample_rate,channels,extradata_size -of csv=p=0 '" +
            path + "'",
        &rc);
    EXPECT_EQ(rc, 0);
    // The decoder set-up it took: both parameter sets behind start codes, the config as it is.
    EXPECT_EQ(probe, "h264,video," + std::to_string(8 + sps_len + pps_len) + "\naac,audio,16000,1," +
                         std::to_string(config_len) + "\n")
        << ours;
}
