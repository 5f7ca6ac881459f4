// Threads against the family: a source writes samples without pause while players come and go
// (TEARDOWN, the connection dropped, the graph destroying the server channel), while DESCRIBE
// requests arrive from several clients at once, and while the family plays to itself and the
// receiving channels are destroyed by the graph.
#include <thread>

#include "frtsp/frtsp_test_support.h"

namespace {

using namespace frtsp_test;
using test_support::eventually;

class FrtspConcurrency : public graph {
  protected:
    // A source in group `path` writing a 25 fps stream (a key frame in 10) with audio, 1 ms apart.
    void start_writer(const std::string &path) {
        src = make_source(path);
        ASSERT_NE(src.channel, nullptr);
        feed = std::make_unique<feeder>(100000, 1, [this](int i) {
            write(src, true, video_au(i, i % 10 == 0, 600), 40 * i, i % 10 == 0);
            write(src, false, adts_frame(i), 40 * i + 3);
            ++written;
        });
    }
    void TearDown() override {
        feed.reset();
        graph::TearDown();
    }
    source src;
    std::unique_ptr<feeder> feed;
    std::atomic<uint64_t> written{0};
};

TEST_F(FrtspConcurrency, PlayersEndWhileSamplesAreSent) {
    start_writer("/live/z");
    int served = 0;
    const int rounds = 12;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        rtsp_conn c(port);
        ASSERT_TRUE(c.ok());
        if (c.play("/live/z", round % 2 == 0).empty()) continue;
        served += c.wait_frames(3, -1, 2000);
        switch (round % 3) {
            case 0:  // the peer tears down
                c.request("TEARDOWN", c.url("/live/z"), "", "", 2000);
                break;
            case 1:  // the connection drops
                c.shut();
                break;
            default: {  // the graph destroys the server channel while samples flow into it
                std::vector<media_channel *> chs = channels_of(frtsp_class_server_play);
                for (media_channel *ch : chs) media_channel_destroy(ch, nullptr);
                EXPECT_TRUE(c.closed_by_peer(5000));
                break;
            }
        }
        EXPECT_TRUE(eventually([&] { return channel_counts(frtsp_class_server_play) == 0; }, 5000))
            << log->all();
    }
    EXPECT_GE(served, rounds / 2);
    EXPECT_GT(written.load(), 0u);
    feed.reset();
    EXPECT_TRUE(eventually([&] { return media_handle_counts(media_handle_family("rtsp")) == 0; }, 5000));
}

// DESCRIBE requests from four clients at once, again and again, while samples flow: each is
// answered with the description, or the connection ends; no channel stays behind.
TEST_F(FrtspConcurrency, DescribeWhileSamplesFlow) {
    start_writer("/live/d");
    std::atomic<int> described{0};
    std::vector<std::thread> clients;
    for (int k = 0; k < 4; ++k)
        clients.emplace_back([&, k] {
            for (int i = 0; i < 6; ++i) {
                rtsp_conn c(port);
                const std::string r =
                    c.request("DESCRIBE", c.url("/live/d"), "Accept: application/sdp\r\n", "", 3000);
                if (r.find("RTSP/1.0 200") == 0 && rtsp_conn::body_of(r).find("m=video") != std::string::npos)
                    ++described;
                if ((i + k) % 2) c.request("TEARDOWN", c.url("/live/d"), "", "", 1000);
            }
        });
    for (auto &t : clients) t.join();
    EXPECT_GE(described.load(), 12);
    EXPECT_TRUE(eventually([&] { return channel_counts(frtsp_class_server_play) == 0; }, 5000)) << log->all();
}

// The family plays to itself over both transports; the graph destroys the client channel (or the
// sink first) while the family thread writes what arrives into it.
TEST_F(FrtspConcurrency, ReceivingChannelsDestroyedWhileMediaArrives) {
    start_writer("/live/y");
    size_t total = 0;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        const std::string g = "out" + std::to_string(round);
        media_channel *sink = make_sink(g, g);
        ASSERT_NE(sink, nullptr);
        const std::string url =
            std::string(round % 2 ? "trtsp" : "rtsp") + "://127.0.0.1:" + std::to_string(port) + "/live/y";
        media_channel *client = make("rtsp_client_play", "src=" + url + "\nname=" + g);
        ASSERT_NE(client, nullptr) << log->all();
        eventually([&] { return file_test::captured(g).size() > static_cast<size_t>(round % 4) * 5; }, 3000);
        total += file_test::captured(g).size();
        EXPECT_EQ(media_channel_destroy(round % 3 ? client : sink, nullptr), 0);
        EXPECT_EQ(media_channel_destroy(round % 3 ? sink : client, nullptr), 0);
        // The server side follows when the client's session ends.
        EXPECT_TRUE(eventually([&] { return channel_counts(frtsp_class_server_play) == 0; }, 5000))
            << log->all();
    }
    EXPECT_GT(total, 0u);
}

}  // namespace
