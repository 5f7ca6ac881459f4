// Threads against the family: a source writes samples without pause while players come and go
// (the peer ends its connection, the graph destroys the server channel, the peer's process part
// vanishes), and while the family plays to itself and the receiving end is destroyed.
#include <random>

#include "frtmp/frtmp_test_support.h"

namespace {

using namespace frtmp_test;

class FrtmpConcurrency : public graph {
  protected:
    void TearDown() override {
        stop_writer();
        graph::TearDown();
    }
    // A source in group `path` and a thread writing a 25 fps stream with audio into it.
    void start_writer(const std::string &path) {
        src = make("t_src", "name=" + path);
        ASSERT_NE(src, nullptr);
        const std::string s = sps(), p = pps();
        video_h264_fmt vf{};
        vf.sps_len = s.size();
        std::memcpy(vf.sps, s.data(), s.size());
        vf.pps_len = p.size();
        std::memcpy(vf.pps, p.data(), p.size());
        const audio_aac_fmt af{16000, 16, 2, {0x14, 0x08}};
        media_ostream *v = testkit::src_open(src, "video", "h264/nal", &vf, sizeof vf);
        media_ostream *a = testkit::src_open(src, "audio", "aac/adts", &af, sizeof af);
        ASSERT_TRUE(v && a);
        writer = std::thread([this, v, a, s, p] {
            for (int64_t i = 0; !stop && i < 100000; ++i) {
                const bool key = i % 10 == 0;
                const std::string au =
                    key ? length_prefixed({s, p, idr(int(i))}) : length_prefixed({pslice(int(i))});
                testkit::write_spec w;
                w.ostream = v;
                w.time_stamp = i * 40;
                w.flags = key ? 1 : 0;
                w.size = au.size();
                w.payload = au.data();
                testkit::src_write(src, w);
                const std::string frame = adts(raw_aac(int(i)));
                testkit::write_spec wa;
                wa.ostream = a;
                wa.time_stamp = i * 40 + 3;
                wa.size = frame.size();
                wa.payload = frame.data();
                testkit::src_write(src, wa);
                ++written;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    void stop_writer() {
        stop = true;
        if (writer.joinable()) writer.join();
    }
    media_channel *src = nullptr;
    std::thread writer;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> written{0};
};

TEST_F(FrtmpConcurrency, PlayersComeAndGoWhileSamplesAreWritten) {
    start_writer("/live/z");
    std::mt19937 rng(7);
    int served = 0;
    const int rounds = 18;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        auto player = std::make_unique<peer>();
        ASSERT_TRUE(player->start(url("/live/z"), false));
        if (!player->wait_ready(5000)) continue;
        media_channel *server = nullptr;
        test_support::eventually([&] { return (server = channel_of("rtmp_server_play", "/live/z")); }, 5000);
        // Some media reaches the player, or a short while passes.
        test_support::eventually([&] { return player->count(9) > 2; }, 300 + rng() % 200);
        served += player->count(9) > 0;
        switch (round % 3) {
            case 0:  // the peer ends its connection
                player->close();
                EXPECT_TRUE(player->wait_closed(5000));
                break;
            case 1:  // the graph destroys the server channel while samples flow into it
                if (server) media_channel_destroy(server, nullptr);
                EXPECT_TRUE(player->wait_closed(5000));
                break;
            default:  // the peer's side vanishes at once
                player->stop();
                break;
        }
        media_handle_release_channel(server);
        player.reset();
        // The server side of every round goes: its channel with the connection.
        EXPECT_TRUE(test_support::eventually(
            [&] { return destroyed("rtmp_server_play").size() == static_cast<size_t>(round + 1); }, 5000))
            << log->all();
    }
    EXPECT_GE(served, rounds / 2);
    EXPECT_GT(written.load(), 0u);
}

// The family plays to itself while client channels are destroyed by the graph: the family thread
// writes received samples into a channel that another thread destroys.
TEST_F(FrtmpConcurrency, ReceivingChannelsDestroyedWhileMediaArrives) {
    start_writer("/live/y");
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const std::string g = "out" + std::to_string(round);
        media_channel *sink = make("cap_sink", "name=" + g + "\ncap.label=" + g);
        ASSERT_NE(sink, nullptr);
        media_channel *client = make("rtmp_client_play", "src=" + url("/live/y") + "\nname=" + g);
        ASSERT_NE(client, nullptr) << log->all();
        test_support::eventually(
            [&] { return file_test::captured(g).size() > static_cast<size_t>(round % 4) * 3; }, 2000);
        // The client channel goes; the server side follows when the connection ends.
        EXPECT_EQ(media_channel_destroy(round % 2 ? client : sink, nullptr), 0);
        EXPECT_EQ(media_channel_destroy(round % 2 ? sink : client, nullptr), 0);
        EXPECT_TRUE(test_support::eventually(
            [&] { return destroyed("rtmp_server_play").size() == static_cast<size_t>(round + 1); }, 5000))
            << log->all();
    }
    size_t total = 0;
    for (int round = 0; round < 12; ++round)
        total += file_test::captured("out" + std::to_string(round)).size();
    EXPECT_GT(total, 0u);
}

}  // namespace
