// The family in the media engine over the rtdp tunnel: the camera program's sound played as the
// app's PCM packs, and the app's microphone encoded for the camera's talk-back.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "faacx/faacx_test_support.h"
#include "frtdp/frtdp_utils.h"
#include "maacd/maacd.h"
#include "mmec/mec_chl.h"
#include "mmec/mec_pack_test_support.h"
#include "mp2pex/p2pex_link.h"

namespace {

using mec_test::chl_create;

// The stand-in families, with the endpoint family, the AAC family and the rtdp family in their
// places.
const mec_family *families() {
    static mec_family table[mec_family_counts];
    for (uint64_t i = 0; i < mec_family_counts; ++i) {
        table[i] = standin::families[i];
        const std::string file = mec_families_production[i].file;
        if (file == "fmea.a" || file == "faacx.a" || file == "frtdp.a") table[i] = mec_families_production[i];
    }
    return table;
}

// The camera program on a loopback port of its own; its port, or "" when it did not start.
std::string start_camera(test_support::child_program &cam, std::vector<std::string> args) {
    std::vector<std::string> all = {RTDP_PEER_PATH, "camera", "--ip", "127.0.0.1", "--port", "0"};
    all.insert(all.end(), args.begin(), args.end());
    if (!cam.start(all)) return "";
    const uint16_t port = test_support::wait_ready_port(cam);
    return port ? std::to_string(port) : "";
}

class FaacxEngine : public mec_test::fmea_fixture {
  protected:
    void SetUp() override {
        fmea_fixture::SetUp();
        ASSERT_EQ(mec__families_set(families()), 0);
        ASSERT_FALSE(dir.path.empty());
    }
    test_support::temp_dir dir{"faacx_engine"};
    mec_test::pack_app app_;
};

// A 16 kHz mono ADTS file streamed by the camera: the app's PCM packs, joined, are maacd's
// decode of the file frame by frame, nothing missing or reordered.
TEST_F(FaacxEngine, CameraSoundIsPlayedAsMaacdDecodesIt) {
    const std::string file = dir.path + "/a16.aac";
    const std::vector<maacd_test::adts_frame> frames = maacd_test::split_adts(
        maacd_test::make_adts(dir.path, "a16", "sine=f=440:r=16000", "-b:a 32k -aac_pns 0", 1.5));
    ASSERT_GE(frames.size(), 20u) << "ffmpeg cannot make the file";
    std::string expected;
    {
        const maacd_desc desc{1, frames[0].bytes.size(), frames[0].bytes.data()};
        maacd_info info{};
        maacd_decoder *d = maacd_create(&desc, &info);
        ASSERT_NE(d, nullptr);
        for (const auto &f : frames) {
            std::string pcm(2048, '\0');
            maac_buf in{f.bytes.size(), const_cast<char *>(f.bytes.data())}, out{pcm.size(), pcm.data()};
            ASSERT_EQ(maacd_decode(d, &in, &out), 0);
            expected += pcm.substr(0, out.len);
        }
        maacd_destroy(d);
    }

    test_support::child_program cam;
    const std::string port = start_camera(cam, {"--id", "1camaac00000000000000000000000a", "--adts", file,
                                                "--samples", "20", "--fps", "25", "--seconds", "60"});
    ASSERT_FALSE(port.empty()) << "the camera program did not start";
    mec_obj *e = create_engine(app_, "{canvas:{type:'none'}}");
    ASSERT_NE(e, nullptr);
    const int64_t id =
        chl_create(e, "{src:[{url:'rtdp://127.0.0.1:" + port + "/live'}],dst:[{url:'data:/',type:'audio'}]}");
    ASSERT_GE(id, 1024);
    EXPECT_FALSE(cam.wait_line("\"streamed\"", 20000).empty());
    ASSERT_TRUE(
        test_support::eventually([&] { return app_.packs(-1, "audio").size() >= frames.size(); }, 10000))
        << app_.packs(-1, "audio").size() << " of " << frames.size() << "\n"
        << log->all();
    EXPECT_EQ(destroy_engine(e), 0);
    cam.stop();
    std::string played;
    for (const auto &p : app_.packs(-1, "audio")) {
        EXPECT_EQ(p.minor, "pcm");
        EXPECT_EQ(p.type.sample_rate, 16000u);
        played += p.data;
    }
    EXPECT_EQ(played.size(), expected.size());
    EXPECT_TRUE(played == expected) << "the played PCM differs from the file's decode";
}

// Talk-back: 5 s of a 1 kHz sine written by the app into a talk channel reach the camera encoded;
// ffmpeg reads the camera's file as AAC LC, 16 kHz, mono, 5 s long within one frame, its
// spectral peak at 1 kHz.
TEST_F(FaacxEngine, TalkBackReachesTheCamera) {
    const std::string out = dir.path + "/talk.aac";
    test_support::child_program cam;
    const std::string port = start_camera(cam, {"--id", "1camtalk0000000000000000000000t", "--samples", "1",
                                                "--seconds", "60", "--talkback-out", out});
    ASSERT_FALSE(port.empty()) << "the camera program did not start";
    mec_obj *e = create_engine(app_, "{canvas:{type:'none'},speaker:{type:'none'}}");
    ASSERT_NE(e, nullptr);
    const int64_t id =
        chl_create(e, "{src:[{url:'data:/',type:'audio'}],dst:[{url:'rtdp://127.0.0.1:" + port + "/talk'}]}");
    ASSERT_GE(id, 1024);
    constexpr int kRate = 16000, kSamples = 5 * kRate, kBlock = 320;  // 20 ms blocks, written unpaced
    mec_pack_type t = mec_test::pack_type("audio", "pcm");
    t.sample_rate = kRate;
    t.sample_bits = 16;
    t.channels = 1;
    auto write_block = [&](int n) {
        std::string pcm(kBlock * 2, '\0');
        for (int i = 0; i < kBlock; ++i) {
            const auto v = static_cast<int16_t>(
                std::lrint(10000 * std::sin(2 * M_PI * 1000 * (n * kBlock + i) / kRate)));
            std::memcpy(&pcm[i * 2], &v, 2);
        }
        mec_pack p =
            mec_test::make_pack(id, &t, pcm, static_cast<uint64_t>(n * 20), static_cast<uint64_t>(n));
        return mec_write(e, &p);
    };
    // The first block makes the chain up to the sender (less than a frame: nothing is encoded yet),
    // whose samples go out once its stream link to the camera is connected (before, it drops them).
    ASSERT_EQ(write_block(0), 0);
    auto talk_ready = [] {
        media_channel_class *cls = nullptr;
        {
            mec__lock_guard g(MLOG_AT);
            cls = mec__module()->rtdp_send;
        }
        if (!cls) return false;
        media_channel *send = nullptr;
        {
            media__global_guard g(MLOG_AT);
            send = cls->channels;
            if (send) media___object_hold(send);
        }
        if (!send) return false;
        bool ready = false;
        {
            std::lock_guard<std::mutex> g(send->mutex);
            frtdp_stream_link_data *r = send->istreams ? frtdp_record_of(send->istreams) : nullptr;
            p2pex_link_info i{};
            ready = r && r->primary && p2pex_link_get_info(r->primary, &i) == 0 && i.state == 4;
        }
        media__global_guard g(MLOG_AT);
        media___object_release(send);
        return ready;
    };
    ASSERT_TRUE(test_support::eventually(talk_ready, 10000)) << log->all();
    for (int n = 1; n < kSamples / kBlock; ++n) ASSERT_EQ(write_block(n), 0) << n;
    const uint64_t frames = kSamples / 1024;  // 78: what is left waits for more
    const std::string line = cam.wait_line("\"samples\":" + std::to_string(frames) + ",", 20000);
    EXPECT_FALSE(line.empty()) << log->all();
    EXPECT_EQ(destroy_engine(e), 0);
    cam.stop();

    int rc = -1;
    const std::string probe = test_support::run(
        "ffprobe -v error -count_frames -show_entries "
        "stream=codec_name,profile,sample_rate,channels,nb_read_frames "
        "-of csv=p=0 '" +
            out + "' 2>&1",
        &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(probe, "aac,LC,16000,1," + std::to_string(frames) + "\n");
    const std::vector<int16_t> pcm = maacd_test::ffmpeg_pcm(out);
    // Written: 5 s; decoded: the whole frames of it, less than one frame (64 ms) short.
    EXPECT_LE(std::abs(static_cast<long>(pcm.size()) - kSamples), 1024L) << pcm.size();
    // The spectrum of 4096 samples from the middle: 3.9 Hz bins, 1 kHz at bin 256.
    const size_t n = 4096, at = 16000;
    ASSERT_GE(pcm.size(), at + n);
    const size_t peak = maacd_test::peak_bin(pcm, at, n);
    EXPECT_LE(std::abs(static_cast<long>(peak) - 256), 1L) << "peak at " << peak * 16000.0 / n << " Hz";
}

}  // namespace
