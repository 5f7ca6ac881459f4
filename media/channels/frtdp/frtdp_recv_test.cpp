// The receiving channel against the stand-in camera on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frtdp/frtdp_utils.h"
#include "mcore/loopback_port.h"
#include "mcore/test_support.h"
#include "mmedia/media_format.h"
#include "mmedia/media_internal.h"
#include "mmedia/testkit/testkit.h"
#include "tools/rtdp_peer/rtdp_camera.h"
#include "tools/rtdp_peer/rtdp_camera_media.h"

namespace {

using rtdp_cam::params_text;
using rtdp_cam::sample_record;

std::string h264_format() {
    video_h264_fmt f{};
    f.fps = 25;
    f.bitrate = 1000000;
    f.width = 640;
    f.height = 360;
    f.sps_len = 128;
    f.pps_len = 128;
    // Every byte value once: escapes and binary bytes must come through intact.
    for (int i = 0; i < 128; ++i) {
        f.sps[i] = static_cast<uint8_t>(i);
        f.pps[i] = static_cast<uint8_t>(128 + i);
    }
    return std::string(reinterpret_cast<const char *>(&f), sizeof f);
}

using rtdp_cam::aac_format;

class FrtdpRecv : public ::testing::Test {
  protected:
    void SetUp() override {
        testkit::reset();
        log = std::make_unique<test_support::log_capture>();
        const std::string conf = "rtdp.video.min_kbps=64";
        media_module_desc d{conf.size(), conf.c_str(), testkit_module_on_event};
        module = media_module_create(&d);
        ASSERT_NE(module, nullptr);
        ASSERT_NE(media_factory_create(module, "testkit.a", testkit_factory_entry, nullptr), nullptr);
        family = media_factory_create(module, "frtdp.a", frtdp_factory_entry, nullptr);
        ASSERT_NE(family, nullptr);
        ASSERT_TRUE(cam.start("1camera000000000000000000000000a"));
    }
    void TearDown() override {
        cam.stop();
        if (module) {
            EXPECT_EQ(media_module_destroy(module), 0);
        }
        EXPECT_TRUE(test_support::eventually(
            [] { return media_handle_counts(media_handle_family("rtdp")) == 0; }, 5000))
            << media_handle_counts(media_handle_family("rtdp"));
        log.reset();
        testkit::reset();
    }
    media_channel *make(const char *cls, std::vector<std::pair<std::string, std::string>> kv) {
        media_params *p = media_params_create(0, nullptr);
        for (auto &e : kv)
            media_params_set(p, e.first.size(), e.first.data(), e.second.size(), e.second.data());
        media_channel_class *c = media_search_channel_class(module, nullptr, std::strlen(cls), cls);
        media_channel *ch = c ? media_channel_create(c, p, nullptr) : nullptr;
        media_params_destroy(p);
        return ch;
    }
    std::string url() const { return "rtdp://127.0.0.1:" + std::to_string(cam.port()) + "/live"; }
    // A receiving channel on the camera, with a sink in its group; waits for the control link.
    media_channel *connect() {
        media_channel *recv = make("rtdp_recv", {{"src", url()}, {"name", "g"}});
        EXPECT_NE(recv, nullptr);
        EXPECT_NE(make("t_sink", {{"name", "g"}}), nullptr);
        EXPECT_TRUE(test_support::eventually([&] { return cam.channel_texts().size() == 1; }, 10000))
            << log->all();
        return recv;
    }
    std::string istream_text(const std::string &major, const std::string &sub, const std::string &fmt,
                             uint64_t valid) {
        return params_text({{"rtdp.type", "istream"},
                            {"major", major},
                            {"sub", sub},
                            {"format", fmt},
                            {"format_valid_len", std::to_string(valid)},
                            {"rtdp.ctrl_link_id", std::to_string(cam.ctrl_link_peer_id(0))}});
    }
    uint64_t recv_channels() {
        media__global_guard g(MLOG_AT);
        return frtdp_factory_data_of(family)->recv_class->channel_counts;
    }
    uint64_t ostreams(media_channel *c) {
        media__global_guard g(MLOG_AT);
        return c->ostream_counts;
    }

    media_module *module = nullptr;
    media_factory *family = nullptr;
    rtdp_cam::camera cam;
    std::unique_ptr<test_support::log_capture> log;
};

TEST_F(FrtdpRecv, ControlLinkTextAndLane) {
    connect();
    const std::vector<std::string> texts = cam.channel_texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "rtdp.type=channel\r\nrtdp.src=" + url() + "\r\nrtdp.channel.class.from=rtdp_recv");
    // The control link travels on the urgent lane.
    media_channel *recv = nullptr;
    {
        media__global_guard g(MLOG_AT);
        recv = frtdp_factory_data_of(family)->recv_class->channels;
    }
    ASSERT_NE(recv, nullptr);
    std::lock_guard<std::mutex> g(recv->mutex);
    p2pex_link_info i{};
    ASSERT_EQ(p2pex_link_get_info(frtdp_channel_data_of(recv)->ctrl_link, &i), 0);
    EXPECT_EQ(i.option, p2pex_link_urgent);
}

TEST_F(FrtdpRecv, UrlsWithoutHostFail) {
    for (const char *src : {"rtdp:///live", "", "rtdp://:9000/x"}) {
        EXPECT_EQ(make("rtdp_recv", {{"src", src}}), nullptr) << src;
    }
    EXPECT_TRUE(log->any_contains("failed with invalid src["));
}

// Without a port the control link goes to 8606: the family's first datagram shows it.
TEST_F(FrtdpRecv, NoPortMeans8606) {
    // A family of its own whose datagrams a filter sees (and drops).
    static std::atomic<int> to_8606{0}, others{0};
    to_8606 = 0;
    others = 0;
    static p2pex_seams seams{};
    seams.local_ip = 0x7f000001;
    seams.filter.fn = [](void *, p2pex_datagram *d) -> int64_t {
        if (d->dir == p2pex_dir_send) (p2pex_addr_port(d->peer) == 8606 ? to_8606 : others)++;
        return p2pex_filter_drop;
    };
    static const frtdp_test_hooks hooks{nullptr, &seams};
    ASSERT_EQ(media_module_destroy(module), 0);
    module = nullptr;
    frtdp__set_test_hooks(&hooks);
    media_module_desc d{0, "", testkit_module_on_event};
    module = media_module_create(&d);
    ASSERT_NE(module, nullptr);
    ASSERT_NE(media_factory_create(module, "frtdp.a", frtdp_factory_entry, nullptr), nullptr);
    frtdp__set_test_hooks(nullptr);
    EXPECT_NE(make("rtdp_recv", {{"src", "rtdp://127.0.0.1/live"}}), nullptr);
    EXPECT_TRUE(test_support::eventually([] { return to_8606.load() > 0; }, 5000));
    EXPECT_EQ(others.load(), 0);
}

TEST_F(FrtdpRecv, StreamsTakeTheAnnouncedTypesAndSamples) {
    media_channel *recv = connect();
    ASSERT_NE(recv, nullptr);
    const std::string vf = h264_format(), af = aac_format();
    const int64_t v =
        cam.open_istream(0, istream_text("video", "h264/nal", vf, vf.size()), p2pex_link_normal);
    const int64_t a =
        cam.open_istream(0, istream_text("audio", "aac/adts", af, af.size()), p2pex_link_urgent);
    ASSERT_GE(v, 0);
    ASSERT_GE(a, 0);
    ASSERT_TRUE(test_support::eventually([&] {
        return cam.istream_connected(v) && cam.istream_connected(a);
    })) << log->all();
    // The output streams follow the acceptance.
    ASSERT_TRUE(test_support::eventually([&] { return ostreams(recv) == 2; }));

    // Flags, time stamp and id come through; a record without payload is refused; an extension
    // is skipped; the 32-bit time stamp is unwrapped against the one before.
    EXPECT_GT(cam.send(v, sample_record(1, 0xfffffff0u, 1, std::string("\0\0\0\x02\x65\x88", 6))), 0);
    EXPECT_GT(cam.send(v, sample_record(0x100, 0xfffffff0u + 40, 2, "")), 0);
    EXPECT_GT(cam.send(v, sample_record(0x10, 0x18, 3, std::string(8, 'E') + "payload3")), 0);
    EXPECT_GT(cam.send(a, sample_record(0, 7, 9, "aac")), 0);
    ASSERT_TRUE(test_support::eventually([] { return testkit::deliveries("t_sink").size() == 3; }))
        << log->all();
    std::vector<testkit::delivery> got = testkit::deliveries("t_sink");
    std::vector<testkit::delivery> video, audio;
    for (auto &d : got) (d.size == 3 ? audio : video).push_back(d);
    ASSERT_EQ(video.size(), 2u);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(video[0].flags, 1u);
    EXPECT_EQ(video[0].time_stamp, 0xfffffff0);
    EXPECT_EQ(video[0].sample_id, 1u);
    EXPECT_EQ(video[0].size, 6u);
    EXPECT_EQ(video[0].format, vf);
    // The announced types: major and minor as the camera named them.
    auto type_of = [](const testkit::delivery &d) {
        return d.type ? std::string(d.type->major.data, d.type->major.len) + "/" +
                            std::string(d.type->minor.data, d.type->minor.len)
                      : std::string();
    };
    EXPECT_EQ(type_of(video[0]), "video/h264/nal");
    EXPECT_EQ(type_of(video[1]), "video/h264/nal");
    EXPECT_EQ(type_of(audio[0]), "audio/aac/adts");
    EXPECT_EQ(video[1].flags, 0x10u);
    EXPECT_EQ(video[1].time_stamp, 0x100000018);
    EXPECT_EQ(video[1].sample_id, 3u);
    EXPECT_EQ(video[1].size, 8u);
    EXPECT_EQ(audio[0].format, af);
    EXPECT_EQ(audio[0].time_stamp, 7);
    EXPECT_EQ(audio[0].sample_id, 9u);
    EXPECT_TRUE(log->any_contains("invalid sample-data-size[0]"));

    // A stream link the camera closes takes its output stream with it; the control link closing
    // after it connected destroys the channel without "destroy.info".
    cam.close_channel(0);
    EXPECT_TRUE(test_support::eventually([&] { return recv_channels() == 0; })) << log->all();
    EXPECT_FALSE(log->any_contains("before it connected"));
}

// What the camera's n-th control link carried, each message parsed.
std::vector<std::map<std::string, std::string>> events_at(rtdp_cam::camera &cam, size_t n) {
    std::vector<std::map<std::string, std::string>> out;
    for (auto &m : cam.channel_messages(n)) {
        std::vector<std::pair<std::string, std::string>> kv;
        EXPECT_TRUE(rtdp_cam::params_parse(m, &kv)) << m;
        out.emplace_back(kv.begin(), kv.end());
    }
    return out;
}

TEST_F(FrtdpRecv, ConsumersAndFormatsTravelAsMediaEvents) {
    media_channel *recv = connect();
    ASSERT_NE(recv, nullptr);
    const std::string vf = h264_format();
    const int64_t v =
        cam.open_istream(0, istream_text("video", "h264/nal", vf, vf.size()), p2pex_link_normal);
    ASSERT_TRUE(test_support::eventually([&] { return cam.istream_connected(v); })) << log->all();
    // The sink of the group linked to the new stream: the camera hears of one watcher.
    ASSERT_TRUE(test_support::eventually([&] { return !cam.channel_messages(0).empty(); })) << log->all();
    auto ev = events_at(cam, 0);
    EXPECT_EQ(ev[0]["rtdp.event.type"], "link");
    EXPECT_EQ(ev[0]["rtdp.event.sub"], "linked");
    EXPECT_EQ(ev[0]["link.watch_counts"], "1");
    const std::string target = ev[0]["rtdp.event.target.link_id"];
    EXPECT_FALSE(target.empty());

    // Requests of consumers reach the camera naming the stream link; "stop" stays here.
    media_ostream *os = nullptr;
    {
        media__global_guard g(MLOG_AT);
        os = recv->ostreams;
    }
    media_params *kbps = media_params_create(0, nullptr);
    ASSERT_NE(kbps, nullptr);
    ASSERT_EQ(media_params_set_int(kbps, 4, "kbps", 300), 0);
    for (const char *sub : {"idr", "stop", "pause", "play", "seek", "mbw"})
        EXPECT_GE(media_channel_ctrl(recv, std::strlen(sub), sub, os, nullptr,
                                     std::strcmp(sub, "mbw") == 0 ? kbps : nullptr, nullptr),
                  0)
            << sub;
    media_params_destroy(kbps);
    ASSERT_TRUE(test_support::eventually([&] { return cam.channel_messages(0).size() == 6; })) << log->all();
    ev = events_at(cam, 0);
    std::vector<std::string> subs;
    for (size_t i = 1; i < ev.size(); ++i) {
        subs.push_back(ev[i]["rtdp.event.sub"]);
        EXPECT_EQ(ev[i]["rtdp.event.type"], "ctrl");
        EXPECT_EQ(ev[i]["rtdp.event.target.link_id"], target);
    }
    EXPECT_EQ(subs, (std::vector<std::string>{"idr", "pause", "play", "seek", "mbw"}));
    EXPECT_EQ(ev.back()["kbps"], "300");

    // A new format (same length, other SPS bytes) announced by the camera: samples written after
    // it carry it, those before keep the old one. A format the type's record cannot hold is
    // dropped.
    EXPECT_GT(cam.send(v, sample_record(1, 0, 1, "one")), 0);
    ASSERT_TRUE(test_support::eventually([] { return testkit::deliveries("t_sink").size() == 1; }));
    std::string nf = vf;
    nf[40] = 'X';
    auto notify = [&](const std::string &data) {
        return params_text({{"notify.format.data", data},
                            {"rtdp.event.type", "ctrl"},
                            {"rtdp.event.sub", "notify.format"},
                            {"rtdp.event.target.link_id", std::to_string(cam.istream_peer_id(v))}});
    };
    std::string bad = nf;
    const uint64_t pps_len = 129;
    std::memcpy(&bad[168], &pps_len, 8);
    EXPECT_GT(cam.send_channel(0, notify(bad)), 0);
    EXPECT_GT(cam.send_channel(0, notify(nf)), 0);
    EXPECT_GT(cam.send(v, sample_record(0, 40, 2, "two")), 0);
    ASSERT_TRUE(test_support::eventually([] { return testkit::deliveries("t_sink").size() == 2; }))
        << log->all();
    auto got = testkit::deliveries("t_sink");
    EXPECT_EQ(got[0].format, vf);
    EXPECT_EQ(got[1].format, nf);
    EXPECT_TRUE(log->any_contains("notify.format.data refused"));

    // A request of the camera about the stream reaches the consumers of its output stream.
    EXPECT_GT(cam.send_channel(
                  0, params_text({{"rtdp.event.type", "ctrl"},
                                  {"rtdp.event.sub", "pause"},
                                  {"rtdp.event.target.link_id", std::to_string(cam.istream_peer_id(v))}})),
              0);
    EXPECT_TRUE(test_support::eventually([] {
        for (auto &e : testkit::events_of("event", "t_sink"))
            if (e == "ctrl.pause") return true;
        return false;
    })) << log->all();

    // An "mbw" naming no stream link is ignored with a log line.
    EXPECT_GT(cam.send_channel(
                  0, params_text({{"kbps", "100"}, {"rtdp.event.type", "ctrl"}, {"rtdp.event.sub", "mbw"}})),
              0);
    EXPECT_TRUE(test_support::eventually([&] { return log->any_contains("mbw names no stream link"); }));
}

// Every consumer that links to or unlinks from an output stream tells the camera how many watch
// the stream now.
TEST_F(FrtdpRecv, WatchCountsFollowTheConsumers) {
    media_channel *recv = make("rtdp_recv", {{"src", url()}, {"name", "g"}});
    ASSERT_NE(recv, nullptr);
    media_channel *first = make("t_sink", {{"name", "g"}});
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(test_support::eventually([&] { return cam.channel_texts().size() == 1; }, 10000))
        << log->all();
    const std::string vf = h264_format();
    const int64_t v =
        cam.open_istream(0, istream_text("video", "h264/nal", vf, vf.size()), p2pex_link_normal);
    ASSERT_TRUE(test_support::eventually([&] { return cam.istream_connected(v); })) << log->all();
    auto link_events = [&] {
        std::vector<std::pair<std::string, std::string>> out;
        for (auto &e : events_at(cam, 0)) {
            if (e["rtdp.event.type"] != "link") continue;
            EXPECT_EQ(e["rtdp.event.target.link_id"], std::to_string(cam.istream_peer_id(v) ^ 0x80000000u));
            out.emplace_back(e["rtdp.event.sub"], e["link.watch_counts"]);
        }
        return out;
    };
    ASSERT_TRUE(test_support::eventually([&] { return link_events().size() == 1; })) << log->all();
    media_channel *second = make("t_sink", {{"name", "g"}});
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(test_support::eventually([&] { return link_events().size() == 2; })) << log->all();
    EXPECT_EQ(media_channel_destroy(second, nullptr), 0);
    ASSERT_TRUE(test_support::eventually([&] { return link_events().size() == 3; })) << log->all();
    EXPECT_EQ(media_channel_destroy(first, nullptr), 0);
    ASSERT_TRUE(test_support::eventually([&] { return link_events().size() == 4; })) << log->all();
    using ev = std::pair<std::string, std::string>;
    EXPECT_EQ(link_events(),
              (std::vector<ev>{{"linked", "1"}, {"linked", "2"}, {"unlinked", "1"}, {"unlinked", "0"}}));
    // Without consumers the stream goes on.
    EXPECT_EQ(ostreams(recv), 1u);
}

TEST(FrtdpRateRule, Table) {
    struct row {
        int64_t estimate, cap, want;
    };
    const row rows[] = {{500, 0, 500},   {0, 2000, 1024}, {30, 40, 64},
                        {800, 300, 300}, {0, 0, 64},      {2000, 3000, 1024}};
    for (const row &r : rows)
        EXPECT_EQ(frtdp_rate_rule(r.estimate, r.cap, 64, 1024), r.want) << r.estimate << "/" << r.cap;
}

TEST_F(FrtdpRecv, RefusedStreamTexts) {
    media_channel *recv = connect();
    ASSERT_NE(recv, nullptr);
    const std::string vf = h264_format(), af = aac_format();
    std::string long_sps = vf;
    const uint64_t sps_len = 200;
    std::memcpy(&long_sps[32], &sps_len, 8);
    const std::string ctrl = std::to_string(cam.ctrl_link_peer_id(0));
    struct row {
        const char *what;
        std::string text;
    };
    const row rows[] = {
        {"no type", params_text({{"major", "video"}, {"sub", "h264/nal"}, {"rtdp.ctrl_link_id", ctrl}})},
        {"unknown type", params_text({{"rtdp.type", "stream"}, {"rtdp.ctrl_link_id", ctrl}})},
        {"no major",
         params_text({{"rtdp.type", "istream"}, {"sub", "h264/nal"}, {"rtdp.ctrl_link_id", ctrl}})},
        {"valid length above the format", istream_text("video", "h264/nal", vf, vf.size() + 1)},
        {"format short of the record", istream_text("video", "h264/nal", vf.substr(0, 300), 300)},
        {"aac record short", istream_text("audio", "aac/adts", af.substr(0, 20), 20)},
        {"sps length 200", istream_text("video", "h264/nal", long_sps, long_sps.size())},
        {"no control link", params_text({{"rtdp.type", "istream"}, {"major", "audio"}, {"sub", "aac/adts"}})},
        {"control link id of nothing", params_text({{"rtdp.type", "istream"},
                                                    {"major", "audio"},
                                                    {"sub", "aac/adts"},
                                                    {"rtdp.ctrl_link_id", "77"}})},
        // Cut to 32 bits these would name the control link.
        {"control link id above 32 bits",
         params_text({{"rtdp.type", "istream"},
                      {"major", "audio"},
                      {"sub", "aac/adts"},
                      {"rtdp.ctrl_link_id", std::to_string((int64_t{1} << 32) + cam.ctrl_link_peer_id(0))}})},
        {"negative control link id",
         params_text({{"rtdp.type", "istream"},
                      {"major", "audio"},
                      {"sub", "aac/adts"},
                      {"rtdp.ctrl_link_id",
                       std::to_string(int64_t{cam.ctrl_link_peer_id(0)} - (int64_t{1} << 32))}})},
    };
    for (const row &r : rows) {
        const int64_t n = cam.open_istream(0, r.text);
        ASSERT_GE(n, 0) << r.what;
        EXPECT_TRUE(test_support::eventually([&] { return cam.istream_closed(n); })) << r.what;
        EXPECT_FALSE(cam.istream_connected(n)) << r.what;
    }
    EXPECT_EQ(ostreams(recv), 0u);
    // The control link stays.
    EXPECT_FALSE(cam.channel_closed(0));
    const int64_t ok = cam.open_istream(0, istream_text("audio", "aac/adts", af, af.size()));
    EXPECT_TRUE(test_support::eventually([&] { return cam.istream_connected(ok); }));
}

}  // namespace

namespace {

std::atomic<uint64_t> g_clock{1000};
uint64_t virtual_clock(void *) {
    return g_clock.load();
}
std::mutex g_info_mutex;
std::vector<std::string> g_destroy_infos;

// Notes the "destroy.info" of every channel the module sees destroyed.
int64_t noting_module(media_channel *channel, media_event *event) {
    if (media_event_is(event->type, media_ev_destroy) && event->target == channel) {
        len_str *v = media_params_get(channel->params, 12, "destroy.info");
        std::lock_guard<std::mutex> g(g_info_mutex);
        g_destroy_infos.push_back(v ? std::string(v->data, v->len) : std::string("<none>"));
    }
    return testkit_module_on_event(channel, event);
}

TEST(FrtdpControlLink, ClosingBeforeItsTunnelConnectedTellsTheEngine) {
    testkit::reset();
    {
        std::lock_guard<std::mutex> g(g_info_mutex);
        g_destroy_infos.clear();
    }
    test_support::log_capture log;
    // The family's tunnel runs on a clock the test moves; nothing answers its connect messages.
    static p2pex_seams seams{};
    seams.clock = virtual_clock;
    seams.local_ip = 0x7f000001;
    seams.no_wait = 1;
    seams.filter.fn = [](void *, p2pex_datagram *) -> int64_t { return p2pex_filter_drop; };
    static const frtdp_test_hooks hooks{nullptr, &seams};
    frtdp__set_test_hooks(&hooks);
    media_module_desc d{0, "", noting_module};
    media_module *module = media_module_create(&d);
    ASSERT_NE(module, nullptr);
    media_factory *f = media_factory_create(module, "frtdp.a", frtdp_factory_entry, nullptr);
    frtdp__set_test_hooks(nullptr);
    ASSERT_NE(f, nullptr);
    media_params *p = media_params_create(0, nullptr);
    const std::string src = "rtdp://127.0.0.1:9/live";
    media_params_set(p, 3, "src", src.size(), src.data());
    media_channel *recv = media_channel_create(frtdp_factory_data_of(f)->recv_class, p, nullptr);
    media_params_destroy(p);
    ASSERT_NE(recv, nullptr);
    auto gone = [&] {
        media__global_guard g(MLOG_AT);
        return frtdp_factory_data_of(f)->recv_class->channel_counts == 0;
    };
    for (int i = 0; i < 4000 && !gone(); ++i) {
        g_clock += 500;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(gone()) << log.all();
    {
        std::lock_guard<std::mutex> g(g_info_mutex);
        EXPECT_EQ(g_destroy_infos, std::vector<std::string>{"network.connect.failed"});
    }
    EXPECT_EQ(media_module_destroy(module), 0);
    EXPECT_TRUE(
        test_support::eventually([] { return media_handle_counts(media_handle_family("rtdp")) == 0; }, 5000));
    testkit::reset();
}

}  // namespace

namespace {

// The sending side: the app's rtdp_send towards the camera (talk-back).
const char kFinalId[] = "1final0000000000000000000000000b";

class FrtdpSend : public FrtdpRecv {
  protected:
    // A final receiver behind the camera, which stands in for a relay: started, and registered
    // at the relay with a control link of its own, connected.
    void register_final(rtdp_cam::camera &fin) {
        ASSERT_TRUE(fin.start(kFinalId));
        const int64_t reg = fin.dial(
            "127.0.0.1", cam.port(),
            params_text(
                {{"rtdp.type", "channel"}, {"rtdp.src", "x"}, {"rtdp.channel.class.from", "rtdp_recv"}}));
        ASSERT_GE(reg, 0);
        ASSERT_TRUE(test_support::eventually([&] { return fin.istream_connected(reg); })) << log->all();
    }
    // A producer of the given type and a sending channel of its group; waits until its stream
    // link is connected.
    void link_up(const char *major, const char *minor, const std::string &fmt) {
        src = make("t_src", {{"name", "t"}});
        ASSERT_NE(src, nullptr);
        os = testkit::src_open(src, major, minor, fmt.data(), fmt.size());
        ASSERT_NE(os, nullptr);
        write(1, 0);  // nobody listens yet
        send = make("rtdp_send", {{"src", url()}, {"name", "t"}});
        ASSERT_NE(send, nullptr);
        // No sample here: on loopback the stream link may already be up, so whether it were sent
        // would be a race (SamplesBeforeSendReadyAreDropped holds the link back to check the drop).
        ASSERT_TRUE(test_support::eventually([&] { return cam.incoming_istream_texts().size() == 1; }))
            << log->all();
        ASSERT_TRUE(test_support::eventually([&] { return stream_state() == 4; })) << log->all();
    }
    uint32_t stream_state() {
        std::lock_guard<std::mutex> g(send->mutex);
        media_istream *is = send->istreams;
        frtdp_stream_link_data *r = is ? frtdp_record_of(is) : nullptr;
        p2pex_link_info i{};
        return r && r->primary && p2pex_link_get_info(r->primary, &i) == 0 ? i.state : 0;
    }
    void write(uint64_t id, uint64_t flags, const std::string &payload = "abc") {
        testkit::write_spec w;
        w.ostream = os;
        w.sample_id = id;
        w.time_stamp = static_cast<int64_t>(id * 40);
        w.flags = flags;
        w.size = payload.size();
        w.payload = payload.data();
        EXPECT_EQ(testkit::src_write(src, w), 0);
    }
    std::vector<uint32_t> ids_at_camera() {
        std::vector<uint32_t> ids;
        for (auto &m : cam.incoming_istream_messages(0)) {
            uint32_t id = 0;
            if (m.size() >= 12) std::memcpy(&id, m.data() + 8, 4);
            ids.push_back(id);
        }
        return ids;
    }
    size_t idr_asks() {
        size_t n = 0;
        for (auto &e : testkit::events_of("event", "t_src")) n += e == "ctrl.idr";
        return n;
    }
    media_channel *src = nullptr, *send = nullptr;
    media_ostream *os = nullptr;
};

TEST_F(FrtdpSend, TalkBackOpensOneUrgentStreamAndSendsInOrder) {
    const std::string af = aac_format();
    link_up("audio", "aac/adts", af);
    EXPECT_EQ(cam.channel_texts().at(0),
              "rtdp.type=channel\r\nrtdp.src=" + url() + "\r\nrtdp.channel.class.from=rtdp_send");
    std::vector<std::pair<std::string, std::string>> kv;
    ASSERT_TRUE(rtdp_cam::params_parse(cam.incoming_istream_texts()[0], &kv));
    std::map<std::string, std::string> m(kv.begin(), kv.end());
    EXPECT_EQ(m["rtdp.type"], "istream");
    EXPECT_EQ(m["major"], "audio");
    EXPECT_EQ(m["sub"], "aac/adts");
    EXPECT_EQ(m["format"], af);
    EXPECT_EQ(m["format_valid_len"], "40");
    EXPECT_EQ(m["rtdp.ctrl_link_id"], std::to_string(cam.ctrl_link_own_id(0)));
    {
        std::lock_guard<std::mutex> g(send->mutex);
        p2pex_link_info i{};
        ASSERT_EQ(p2pex_link_get_info(frtdp_record_of(send->istreams)->primary, &i), 0);
        EXPECT_EQ(i.option, p2pex_link_urgent);
    }
    for (uint64_t id = 3; id <= 12; ++id) write(id, id == 3 ? 1 : 0);
    ASSERT_TRUE(test_support::eventually([&] { return ids_at_camera().size() >= 10; })) << log->all();
    std::vector<uint32_t> want;
    for (uint32_t id = 3; id <= 12; ++id) want.push_back(id);
    EXPECT_EQ(ids_at_camera(), want);
    const std::string first = cam.incoming_istream_messages(0)[0];
    // Bits 0 to 2 of the sample's flags go as they are (a new sample has bit 2 set).
    EXPECT_EQ(first, sample_record(1 | 4, 120, 3, "abc"));
    // AAC is never watched for key frames.
    EXPECT_EQ(idr_asks(), 0u);
}

TEST_F(FrtdpSend, KeyFrameWatchAndFormatNotices) {
    const std::string vf = h264_format();
    link_up("video", "h264/nal", vf);
    // Connected: the producer is asked for a key frame once.
    ASSERT_TRUE(test_support::eventually([&] { return idr_asks() == 1; })) << log->all();
    // Samples without an IDR unit (a type-1 unit; a unit of type 0): asked at the 1st, 33rd and
    // 65th; every one is sent.
    const std::string non_idr("\0\0\0\x02\x41\x9a", 6);
    for (uint64_t id = 3; id < 73; ++id) write(id, 0, id % 2 ? non_idr : std::string("\0\0\0\x01\x00", 5));
    EXPECT_EQ(idr_asks(), 4u);
    // An IDR unit behind another unit ends the watch for good.
    write(73, 1, std::string("\0\0\0\x01\x09\0\0\0\x02\x65\x88", 11));
    for (uint64_t id = 74; id < 140; ++id) write(id, 0, non_idr);
    EXPECT_EQ(idr_asks(), 4u);
    ASSERT_TRUE(test_support::eventually([&] { return ids_at_camera().size() == 137; })) << log->all();

    // A new format of the same length: one notice before the next sample.
    std::string nf = vf;
    nf[41] = 'Y';
    ASSERT_EQ(testkit::src_set_format(src, os, nf.data(), nf.size()), 0);
    write(140, 0, non_idr);
    write(141, 0, non_idr);
    ASSERT_TRUE(test_support::eventually([&] { return ids_at_camera().size() == 139; })) << log->all();
    auto events = events_at(cam, 0);
    std::vector<std::map<std::string, std::string>> notices;
    for (auto &e : events)
        if (e["rtdp.event.sub"] == "notify.format") notices.push_back(e);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]["notify.format.data"], nf);
    EXPECT_EQ(notices[0]["rtdp.event.type"], "ctrl");
    EXPECT_EQ(notices[0]["rtdp.event.target.link_id"], std::to_string(cam.incoming_istream_own_id(0)));
}

// What the producers were asked, in order ("pause", "play", "mbw=<kbps>", ...): the module's
// handler sees every control event aimed at an output stream.
std::mutex g_asks_mutex;
std::vector<std::string> g_asks;
int64_t asks_module(media_channel *channel, media_event *event) {
    if (media_event_is(event->type, media_ev_ctrl) &&
        media_object_kind_of(event->target) == media_kind_ostream) {
        std::string a(event->sub.data, event->sub.len);
        if (a == "mbw") a += "=" + std::to_string(media_params_get_int(event->params, 4, "kbps", -1));
        std::lock_guard<std::mutex> g(g_asks_mutex);
        g_asks.push_back(a);
    }
    return noting_module(channel, event);
}
std::vector<std::string> asks() {
    std::lock_guard<std::mutex> g(g_asks_mutex);
    return g_asks;
}
size_t count_of(const std::vector<std::string> &v, const std::string &what) {
    return static_cast<size_t>(std::count(v.begin(), v.end(), what));
}

// While set, the family's datagrams to its peers are dropped: what it sends stays unacknowledged.
std::atomic<bool> g_hold_sends{false};

// The sending side with a video rate fixed at 64 kbit/s (the link layer then assigns no rate of
// its own, and a link's overload threshold is 64 kbit/s over 7 s of unacknowledged bytes), whose
// datagrams the test can hold back.
class FrtdpSendRate : public FrtdpSend {
  protected:
    void SetUp() override {
        FrtdpSend::SetUp();
        {
            std::lock_guard<std::mutex> g(g_asks_mutex);
            g_asks.clear();
        }
        {
            std::lock_guard<std::mutex> g(g_info_mutex);
            g_destroy_infos.clear();
        }
        g_hold_sends = false;
        ASSERT_EQ(media_module_destroy(module), 0);
        static p2pex_seams seams{};
        seams.local_ip = 0x7f000001;
        seams.filter.fn = [](void *, p2pex_datagram *d) -> int64_t {
            return d->dir == p2pex_dir_send && g_hold_sends.load() ? p2pex_filter_drop : p2pex_filter_pass;
        };
        static const frtdp_test_hooks hooks{nullptr, &seams};
        frtdp__set_test_hooks(&hooks);
        const std::string conf = "rtdp.video.min_kbps=64\nrtdp.video.max_kbps=64";
        media_module_desc d{conf.size(), conf.c_str(), asks_module};
        module = media_module_create(&d);
        if (module) {
            EXPECT_NE(media_factory_create(module, "testkit.a", testkit_factory_entry, nullptr), nullptr);
            family = media_factory_create(module, "frtdp.a", frtdp_factory_entry, nullptr);
        }
        frtdp__set_test_hooks(nullptr);
        ASSERT_NE(module, nullptr);
        ASSERT_NE(family, nullptr);
    }
    void TearDown() override {
        g_hold_sends = false;
        FrtdpSend::TearDown();
    }
    // A media event of the camera about the app's stream link.
    void peer_event(const std::string &sub, std::vector<std::pair<std::string, std::string>> kv = {}) {
        kv.emplace_back("rtdp.event.type", "ctrl");
        kv.emplace_back("rtdp.event.sub", sub);
        kv.emplace_back("rtdp.event.target.link_id",
                        std::to_string(cam.incoming_istream_own_id(0) ^ 0x80000000u));
        ASSERT_GT(cam.send_channel(0, params_text(kv)), 0) << sub;
    }
    // The channel's flags, read under its lock.
    std::pair<int64_t, int64_t> paused_overload() {
        std::lock_guard<std::mutex> g(send->mutex);
        frtdp_channel_data *cd = frtdp_channel_data_of(send);
        return cd ? flags(cd->paused, cd->overload) : flags(-1, -1);
    }
    static std::pair<int64_t, int64_t> flags(int64_t paused, int64_t overload) { return {paused, overload}; }
    // Waits until the producer was asked `what` for the n-th time.
    bool asked(const std::string &what, size_t n) {
        return test_support::eventually([&] { return count_of(asks(), what) >= n; }, 10000);
    }
    // One H.264 sample of an IDR unit of `size` bytes in all.
    std::string idr_sample(size_t size) {
        std::string s(size, 'v');
        const uint32_t len = static_cast<uint32_t>(size - 4);
        s[0] = static_cast<char>(len >> 24);
        s[1] = static_cast<char>(len >> 16);
        s[2] = static_cast<char>(len >> 8);
        s[3] = static_cast<char>(len);
        s[4] = 0x65;
        return s;
    }
};

TEST_F(FrtdpSendRate, PeersRateRequestsFollowTheRateRule) {
    link_up("video", "h264/nal", h264_format());
    ASSERT_TRUE(asked("idr", 1)) << log->all();
    // A cap above the maximum: the producer is asked for the clamped rate.
    peer_event("mbw", {{"kbps", "2000"}});
    ASSERT_TRUE(asked("mbw=64", 1)) << log->all();
    // The same result again (a cap below the minimum, no cap at all) asks nothing; the "idr"
    // behind them shows that they were handled.
    peer_event("mbw", {{"kbps", "10"}});
    peer_event("mbw", {});
    peer_event("idr");
    ASSERT_TRUE(asked("idr", 2)) << log->all();
    const std::vector<std::string> got = asks();
    EXPECT_EQ(count_of(got, "mbw=64"), 1u);
    for (const std::string &a : got) EXPECT_EQ(a.rfind("mbw=", 0) == 0 ? a : "mbw=64", "mbw=64");
}

TEST_F(FrtdpSendRate, OverloadPausesAndThePeersPauseHoldsPlayBack) {
    link_up("video", "h264/nal", h264_format());
    const std::string big = idr_sample(60000);

    // Overload asks for "pause"; once the camera acknowledged the bytes, "play".
    write(10, 1, big);
    ASSERT_TRUE(asked("pause", 1)) << log->all();
    ASSERT_TRUE(asked("play", 1)) << log->all();
    EXPECT_EQ(paused_overload(), flags(0, 0));

    // "play" of the peer during an overload waits for the overload to end.
    g_hold_sends = true;
    write(11, 1, big);
    ASSERT_TRUE(asked("pause", 2)) << log->all();
    peer_event("pause");
    ASSERT_TRUE(asked("pause", 3)) << log->all();  // the peer's own, passed on
    EXPECT_EQ(paused_overload(), flags(1, 1));
    peer_event("play");
    ASSERT_TRUE(test_support::eventually([&] { return paused_overload().first == 0; }, 10000)) << log->all();
    EXPECT_EQ(count_of(asks(), "play"), 1u);
    g_hold_sends = false;
    ASSERT_TRUE(asked("play", 2)) << log->all();
    EXPECT_EQ(paused_overload(), flags(0, 0));

    // The end of an overload while the peer has paused asks for nothing.
    peer_event("pause");
    ASSERT_TRUE(asked("pause", 4)) << log->all();
    g_hold_sends = true;
    write(12, 1, big);
    ASSERT_TRUE(asked("pause", 5)) << log->all();
    EXPECT_EQ(paused_overload(), flags(1, 1));
    g_hold_sends = false;
    ASSERT_TRUE(test_support::eventually([&] { return paused_overload().second == 0; }, 10000)) << log->all();
    EXPECT_EQ(count_of(asks(), "play"), 2u);
    // The peer's "play" then reaches the producer at once.
    peer_event("play");
    ASSERT_TRUE(asked("play", 3)) << log->all();
    // Every sample reached the camera.
    ASSERT_TRUE(test_support::eventually([&] { return ids_at_camera().size() == 3; }, 10000)) << log->all();
    EXPECT_EQ(ids_at_camera(), (std::vector<uint32_t>{10, 11, 12}));
}

// A stream link whose connect went out and is not accepted yet: samples written meanwhile are
// dropped (the link layer would keep them until it connects), later ones arrive in order. The
// control link closing after it connected then destroys the channel without "destroy.info".
TEST_F(FrtdpSendRate, SamplesBeforeSendReadyAreDropped) {
    send = make("rtdp_send", {{"src", url()}, {"name", "t"}});
    ASSERT_NE(send, nullptr);
    ASSERT_TRUE(test_support::eventually([&] {
        std::lock_guard<std::mutex> g(send->mutex);
        frtdp_channel_data *cd = frtdp_channel_data_of(send);
        return cd && cd->ctrl_connected;
    })) << log->all();
    g_hold_sends = true;
    src = make("t_src", {{"name", "t"}});
    ASSERT_NE(src, nullptr);
    const std::string af = aac_format();
    os = testkit::src_open(src, "audio", "aac/adts", af.data(), af.size());
    ASSERT_NE(os, nullptr);
    auto primary_info = [&] {
        std::lock_guard<std::mutex> g(send->mutex);
        frtdp_stream_link_data *r = send->istreams ? frtdp_record_of(send->istreams) : nullptr;
        p2pex_link_info i{};
        if (!r || !r->primary || p2pex_link_get_info(r->primary, &i) != 0) i.state = 0;
        return i;
    };
    ASSERT_EQ(primary_info().state, 3u);  // connect sent
    for (uint64_t id = 1; id <= 3; ++id) write(id, 0);
    p2pex_link_info held = primary_info();
    EXPECT_EQ(held.state, 3u);
    EXPECT_EQ(held.queued, 0u);
    EXPECT_EQ(held.sent_messages, 0u);
    g_hold_sends = false;
    ASSERT_TRUE(test_support::eventually([&] { return stream_state() == 4; }, 10000)) << log->all();
    for (uint64_t id = 4; id <= 6; ++id) write(id, 0);
    ASSERT_TRUE(test_support::eventually([&] { return ids_at_camera().size() >= 3; })) << log->all();
    EXPECT_EQ(ids_at_camera(), (std::vector<uint32_t>{4, 5, 6}));

    cam.close_channel(0);
    ASSERT_TRUE(test_support::eventually([&] {
        std::lock_guard<std::mutex> g(g_info_mutex);
        return !g_destroy_infos.empty();
    })) << log->all();
    std::lock_guard<std::mutex> g(g_info_mutex);
    EXPECT_EQ(g_destroy_infos, std::vector<std::string>{"<none>"});
    send = nullptr;
}

// "p2pex.get_status": the status text of the tunnel under the channel's first stream, written into
// the buffer and size the caller registered, and nowhere else.
TEST_F(FrtdpSend, StatusOfTheStreamsTunnel) {
    std::string buf(256, 'Q');
    const std::string untouched = buf;
    uint64_t size = 0;

    // No connected link: a channel without streams, and one whose stream waits for a control
    // link that never connects (no record yet). The buffer stays as it was.
    media_channel *nowhere_src = make("t_src", {{"name", "n"}});
    ASSERT_NE(nowhere_src, nullptr);
    const std::string af = aac_format();
    ASSERT_NE(testkit::src_open(nowhere_src, "audio", "aac/adts", af.data(), af.size()), nullptr);
    media_channel *waiting = make("rtdp_send", {{"src", "rtdp://127.0.0.1:9/x"}, {"name", "n"}});
    ASSERT_NE(waiting, nullptr);
    media_channel *lonely = make("rtdp_send", {{"src", "rtdp://127.0.0.1:9/y"}, {"name", "nobody"}});
    ASSERT_NE(lonely, nullptr);
    {
        media__global_guard g(MLOG_AT);
        ASSERT_EQ(waiting->istream_counts, 1u);
        ASSERT_EQ(lonely->istream_counts, 0u);
    }
    for (media_channel *c : {waiting, lonely}) {
        size = buf.size();
        EXPECT_EQ(frtdp_send_channel_get_status(c, buf.data(), &size), -1);
        EXPECT_EQ(buf, untouched);
        EXPECT_EQ(size, buf.size());
    }
    EXPECT_TRUE(log->any_contains("failed: no connected link."));
    // Not a sending channel of the family.
    media_channel *sink = make("t_sink", {{"name", "s"}});
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(frtdp_send_channel_get_status(sink, buf.data(), &size), -1);
    EXPECT_EQ(buf, untouched);
    EXPECT_EQ(media_channel_destroy(waiting, nullptr), 0);
    EXPECT_EQ(media_channel_destroy(lonely, nullptr), 0);

    link_up("audio", "aac/adts", af);
    // The whole text: its length comes back in the size.
    std::string full(4096, 'Q');
    size = full.size();
    ASSERT_EQ(frtdp_send_channel_get_status(send, full.data(), &size), 0) << log->all();
    ASSERT_LT(size, full.size());
    EXPECT_EQ(std::strlen(full.c_str()), size);
    full.resize(size);
    const std::string head = "valid_bandwidth = ";
    EXPECT_EQ(full.compare(0, head.size(), head), 0) << full;
    EXPECT_NE(full.find("\nnormal_recv_speed = "), std::string::npos) << full;
    EXPECT_EQ(full.substr(full.size() - 4), "kbps");

    // A smaller buffer takes the text cut to its size, terminated, and nothing past it.
    struct cut {
        uint64_t cap, want;
    };
    const cut cuts[] = {{0, 0}, {1, 0}, {16, 15}, {64, 63}, {head.size() + 1, head.size()}};
    for (const cut &c : cuts) {
        buf = untouched;
        size = c.cap;
        ASSERT_EQ(frtdp_send_channel_get_status(send, buf.data(), &size), 0) << c.cap;
        EXPECT_EQ(size, c.want) << c.cap;
        if (c.cap) {
            EXPECT_EQ(buf[c.want], '\0') << c.cap;
            EXPECT_EQ(buf.substr(0, std::min<uint64_t>(c.want, head.size())),
                      head.substr(0, std::min<uint64_t>(c.want, head.size())))
                << c.cap;
        }
        EXPECT_EQ(buf.substr(c.cap), untouched.substr(c.cap)) << c.cap;
    }

    // Params texts naming raw addresses, ids of other kinds, or no id at all reach no memory.
    buf = untouched;
    const uint64_t size_sentinel = 200;
    size = size_sentinel;
    const uint64_t buf_id = media_handle_put(frtdp_handle_buffer, buf.data(), nullptr);
    const uint64_t size_id = media_handle_put(frtdp_handle_size, &size, nullptr);
    ASSERT_NE(buf_id, 0u);
    ASSERT_NE(size_id, 0u);
    uint64_t record_id = 0;
    {
        std::lock_guard<std::mutex> g(send->mutex);
        frtdp_stream_link_data *r = frtdp_record_of(send->istreams);
        ASSERT_NE(r, nullptr);
        record_id = r->handle;
    }
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(buf.data())));
    const std::string raw_buf = std::to_string(reinterpret_cast<uintptr_t>(buf.data()));
    const std::string raw_size = std::to_string(reinterpret_cast<uintptr_t>(&size));
    const std::string b = std::to_string(buf_id), s = std::to_string(size_id),
                      rec = std::to_string(record_id);
    struct forged {
        const char *what;
        std::vector<std::pair<std::string, std::string>> kv;
    };
    const forged rows[] = {
        {"raw addresses", {{"buffer", raw_buf}, {"buffer_size", raw_size}}},
        {"raw hex address", {{"buffer", hex}, {"buffer_size", s}}},
        {"record id as buffer", {{"buffer", rec}, {"buffer_size", s}}},
        {"record id as size", {{"buffer", b}, {"buffer_size", rec}}},
        {"kinds swapped", {{"buffer", s}, {"buffer_size", b}}},
        {"no size", {{"buffer", b}}},
        {"no buffer", {{"buffer_size", s}}},
        {"not numbers", {{"buffer", "buf"}, {"buffer_size", "size"}}},
        {"id of nothing", {{"buffer", "987654321"}, {"buffer_size", s}}},
    };
    auto ctrl = [&](const std::vector<std::pair<std::string, std::string>> &kv) {
        const std::string text = params_text(kv);
        media_params *p = media_params_create(text.size(), text.data());
        EXPECT_NE(p, nullptr) << text;
        const int64_t r = media_channel_ctrl(send, 16, "p2pex.get_status", nullptr, nullptr, p, nullptr);
        if (p) media_params_destroy(p);
        return r;
    };
    for (const forged &f : rows) {
        EXPECT_EQ(ctrl(f.kv), -1) << f.what;
        EXPECT_EQ(buf, untouched) << f.what;
        EXPECT_EQ(size, size_sentinel) << f.what;
    }
    EXPECT_EQ(media_channel_ctrl(send, 16, "p2pex.get_status", nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(buf, untouched);
    EXPECT_TRUE(log->any_contains("failed with invalid buffer"));
    // The record named as a buffer is still whole: its stream goes on.
    write(50, 0);
    ASSERT_TRUE(test_support::eventually([&] { return !ids_at_camera().empty(); })) << log->all();
    EXPECT_EQ(ids_at_camera().back(), 50u);
    // The registered ids themselves do reach the buffer.
    EXPECT_EQ(ctrl({{"buffer", b}, {"buffer_size", s}}), 0);
    EXPECT_EQ(size, size_sentinel - 1);
    EXPECT_EQ(buf.compare(0, head.size(), head), 0);
    media_handle_drop(buf_id);
    media_handle_drop(size_id);
    // Once dropped, the same ids name nothing.
    buf = untouched;
    size = size_sentinel;
    EXPECT_EQ(ctrl({{"buffer", b}, {"buffer_size", s}}), -1);
    EXPECT_EQ(buf, untouched);
}

// A producer whose format record was empty announces its first one (0 to 40 bytes) once, and
// the samples go on.
TEST_F(FrtdpSend, FirstFormatOfAProducerIsAnnouncedOnce) {
    link_up("audio", "aac/adts", "");
    std::vector<std::pair<std::string, std::string>> kv;
    ASSERT_TRUE(rtdp_cam::params_parse(cam.incoming_istream_texts()[0], &kv));
    std::map<std::string, std::string> text(kv.begin(), kv.end());
    EXPECT_EQ(text["format_valid_len"], "0");
    write(3, 0);
    const std::string af = aac_format();
    ASSERT_EQ(testkit::src_set_format(src, os, af.data(), af.size()), 0);
    write(4, 0);
    write(5, 0);
    ASSERT_TRUE(test_support::eventually([&] { return ids_at_camera().size() == 3; })) << log->all();
    EXPECT_EQ(ids_at_camera(), (std::vector<uint32_t>{3, 4, 5}));
    std::vector<std::string> notices;
    for (auto &e : events_at(cam, 0))
        if (e["rtdp.event.sub"] == "notify.format") notices.push_back(e["notify.format.data"]);
    EXPECT_EQ(notices, std::vector<std::string>{af});
}

}  // namespace

namespace {

class FrtdpConcurrency : public FrtdpSend {};

// Samples flow in both directions while the channels are destroyed mid-stream: the camera's
// records reach the receiving channel on the family thread, a producer thread writes into the
// sending channel, and notifications of the closing links cross both.
TEST_F(FrtdpConcurrency, ChannelsDestroyedMidStream) {
    media_channel *recv = connect();
    ASSERT_NE(recv, nullptr);
    const std::string af = aac_format();
    const int64_t a =
        cam.open_istream(0, istream_text("audio", "aac/adts", af, af.size()), p2pex_link_urgent);
    ASSERT_TRUE(test_support::eventually([&] { return cam.istream_connected(a); })) << log->all();
    link_up("audio", "aac/adts", af);

    std::atomic<bool> stop{false};
    std::thread camera_side([&] {
        for (uint32_t id = 0; id < 100000 && !stop.load(); ++id) {
            if (cam.send(a, sample_record(0, id * 23, id, "aac-frame")) < 0) break;
            if (id % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread producer([&] {
        for (uint64_t id = 3; id < 100000 && !stop.load(); ++id) {
            testkit::write_spec w;
            w.ostream = os;
            w.sample_id = id;
            w.size = 32;
            if (testkit::src_write(src, w) != 0) break;
        }
    });
    EXPECT_TRUE(test_support::eventually([] { return testkit::deliveries("t_sink").size() > 20; }, 10000));
    EXPECT_TRUE(
        test_support::eventually([&] { return cam.incoming_istream_messages(0).size() > 20; }, 10000));
    EXPECT_EQ(media_channel_destroy(recv, nullptr), 0);
    EXPECT_EQ(media_channel_destroy(send, nullptr), 0);
    stop = true;
    camera_side.join();
    producer.join();
    // Both peers see their links released.
    EXPECT_TRUE(test_support::eventually(
        [&] { return cam.istream_closed(a) && cam.channel_closed(0) && cam.channel_closed(1); }));
    EXPECT_TRUE(
        test_support::eventually([] { return media_handle_counts(media_handle_family("rtdp")) == 0; }, 5000))
        << media_handle_counts(media_handle_family("rtdp"));
}

// Consumers of the receiving channel's stream and producers of the sending channel come and go on
// threads of their own, while the camera's events and the status queries reach the channels: the
// family reads which streams a channel has, and who is linked to them, where the graph writes
// them (under its lock), never beside it.
TEST_F(FrtdpConcurrency, StreamsComeAndGoWhileThePeerTalks) {
    media_channel *recv = connect();
    ASSERT_NE(recv, nullptr);
    const std::string af = aac_format();
    const int64_t a =
        cam.open_istream(0, istream_text("audio", "aac/adts", af, af.size()), p2pex_link_urgent);
    ASSERT_TRUE(test_support::eventually([&] { return cam.istream_connected(a) && ostreams(recv) == 1; }))
        << log->all();
    link_up("audio", "aac/adts", af);
    // The camera's id of the sending channel's first stream link, which its events name.
    const std::string first_link = std::to_string(cam.incoming_istream_own_id(0) ^ 0x80000000u);
    const std::string idr = params_text(
        {{"rtdp.event.type", "ctrl"}, {"rtdp.event.sub", "idr"}, {"rtdp.event.target.link_id", first_link}});

    constexpr int kRounds = 25;
    std::atomic<int> consumers_done{0}, producers_done{0};
    // The threads begin once the peer has talked: without sanitizers their rounds can otherwise
    // end before the first event is sent.
    std::atomic<bool> talking{false};
    auto wait_for_talk = [&] {
        for (int i = 0; i < 60000 && !talking; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    auto consumers = [&] {
        wait_for_talk();
        for (int i = 0; i < kRounds; ++i) {
            media_channel *sink = make("t_sink", {{"name", "g"}});
            EXPECT_NE(sink, nullptr);
            if (sink) {
                EXPECT_EQ(media_channel_destroy(sink, nullptr), 0);
            }
        }
        ++consumers_done;
    };
    auto producers = [&] {
        wait_for_talk();
        for (int i = 0; i < kRounds; ++i) {
            media_channel *p = make("t_src", {{"name", "t"}});
            EXPECT_NE(p, nullptr);
            if (!p) continue;
            EXPECT_NE(testkit::src_open(p, "audio", "aac/adts", af.data(), af.size()), nullptr);
            EXPECT_EQ(media_channel_destroy(p, nullptr), 0);
        }
        ++producers_done;
    };
    std::vector<std::thread> threads;
    threads.emplace_back(consumers);
    threads.emplace_back(consumers);
    threads.emplace_back(producers);
    threads.emplace_back(producers);
    uint64_t events = 0, statuses = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while ((consumers_done < 2 || producers_done < 2) && events < 100000 &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60)) {
        if (cam.send_channel(1, idr) > 0) ++events;
        char buf[512];
        uint64_t size = sizeof buf;
        statuses += frtdp_send_channel_get_status(send, buf, &size) == 0;
        if (events > 0 && statuses > 0) talking = true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    talking = true;  // also when the peer never talked, so that the threads end
    for (auto &t : threads) t.join();
    EXPECT_EQ(consumers_done.load(), 2);
    EXPECT_EQ(producers_done.load(), 2);
    EXPECT_GT(events, 0u);
    EXPECT_GT(statuses, 0u);
    // The channels went on: the first producer's stream link still carries its samples.
    write(7, 0);
    EXPECT_TRUE(test_support::eventually([&] {
        const std::vector<uint32_t> ids = ids_at_camera();
        return std::find(ids.begin(), ids.end(), 7u) != ids.end();
    })) << log->all();
}

}  // namespace

namespace {

// The receiving channel against the camera program: every synthetic sample of both kinds
// arrives, each kind in order.
TEST_F(FrtdpRecv, LiveViewFromTheCameraProgram) {
    test_support::child_program prog;
    ASSERT_TRUE(
        prog.start({RTDP_PEER_PATH, "camera", "--id", "2camera00000000000000000000000000", "--ip",
                    "127.0.0.1", "--port", "0", "--samples", "60", "--fps", "50", "--seconds", "60"}));
    const uint16_t port = test_support::wait_ready_port(prog);
    ASSERT_NE(port, 0);
    media_channel *recv =
        make("rtdp_recv", {{"src", "rtdp://127.0.0.1:" + std::to_string(port) + "/live"}, {"name", "g"}});
    ASSERT_NE(recv, nullptr);
    ASSERT_NE(make("t_sink", {{"name", "g"}}), nullptr);
    const std::string line = prog.wait_line("\"channel\"", 10000);
    EXPECT_NE(line.find("\"from\":\"rtdp_recv\""), std::string::npos) << line;
    EXPECT_FALSE(prog.wait_line("\"streamed\"", 20000).empty());
    ASSERT_TRUE(test_support::eventually([] { return testkit::deliveries("t_sink").size() >= 120; }, 20000))
        << testkit::deliveries("t_sink").size();
    std::vector<uint64_t> video, audio;
    for (auto &d : testkit::deliveries("t_sink"))
        (d.type && d.type->media_kind == 1 ? video : audio).push_back(d.sample_id);
    std::vector<uint64_t> want(60);
    for (uint64_t i = 0; i < 60; ++i) want[i] = i;
    EXPECT_EQ(video, want);
    EXPECT_EQ(audio, want);
    EXPECT_EQ(prog.stop(), 0);
}

// A thread that opens the control link may be held up before it takes its channel's lock again,
// while the camera already answers with its stream links: they find the channel all the same,
// and the picture comes.
test_support::log_capture *g_held_log;
std::atomic<int> g_held_opens{0};
void hold_up_until_answered(const peer_link_family *fam) {
    ++g_held_opens;
    // Until both stream links have their records (next to the control link's entry), or were
    // refused; at most 5 s.
    test_support::eventually(
        [fam] {
            return media_handle_counts(fam->handle_ctrl & ~uint64_t{0xFFFFFFFF}) >= 3 ||
                   g_held_log->any_contains("failed meet invalid param");
        },
        5000);
}

TEST_F(FrtdpRecv, LiveViewWhileTheOpenerIsHeldUp) {
    g_held_log = log.get();
    g_held_opens = 0;
    peer_link__set_after_open(hold_up_until_answered);
    struct reset {
        ~reset() { peer_link__set_after_open(nullptr); }
    } reset_seam;
    test_support::child_program prog;
    ASSERT_TRUE(
        prog.start({RTDP_PEER_PATH, "camera", "--id", "2camera00000000000000000000000000", "--ip",
                    "127.0.0.1", "--port", "0", "--samples", "20", "--fps", "50", "--seconds", "60"}));
    const uint16_t port = test_support::wait_ready_port(prog);
    ASSERT_NE(port, 0);
    ASSERT_NE(make("t_sink", {{"name", "g"}}), nullptr);
    ASSERT_NE(
        make("rtdp_recv", {{"src", "rtdp://127.0.0.1:" + std::to_string(port) + "/live"}, {"name", "g"}}),
        nullptr);
    EXPECT_EQ(g_held_opens.load(), 1);
    EXPECT_FALSE(log->any_contains("failed meet invalid param")) << log->all();
    ASSERT_TRUE(test_support::eventually([] { return testkit::deliveries("t_sink").size() >= 40; }, 20000))
        << testkit::deliveries("t_sink").size() << "\n"
        << log->all();
    std::vector<uint64_t> video, audio;
    for (auto &d : testkit::deliveries("t_sink"))
        (d.type && d.type->media_kind == 1 ? video : audio).push_back(d.sample_id);
    std::vector<uint64_t> want(20);
    for (uint64_t i = 0; i < 20; ++i) want[i] = i;
    EXPECT_EQ(video, want);
    EXPECT_EQ(audio, want);
    EXPECT_EQ(prog.stop(), 0);
}

}  // namespace

namespace {

std::map<std::string, std::string> parsed(const std::string &text) {
    std::vector<std::pair<std::string, std::string>> kv;
    EXPECT_TRUE(rtdp_cam::params_parse(text, &kv)) << text;
    return {kv.begin(), kv.end()};
}

// The camera stands in for a relay that passes the app's talk-back on to a final receiver; the
// relay's "linked" report makes the app open a mirror link straight to that receiver, through
// the relay as proxy, and the samples take it once it is connected.
TEST_F(FrtdpSend, RelayReportOpensAMirrorThatCarriesTheSamples) {
    rtdp_cam::camera fin;
    ASSERT_NO_FATAL_FAILURE(register_final(fin));
    const std::string af = aac_format();
    link_up("audio", "aac/adts", af);
    ASSERT_EQ(cam.channel_texts().size(), 2u);
    // The app's control link is the relay's second "channel" link here (the first is the final
    // receiver's).
    const size_t app = parsed(cam.channel_texts()[0])["rtdp.channel.class.from"] == "rtdp_send" ? 0 : 1;
    const size_t to_fin = 1 - app;
    const uint32_t app_stream_id = cam.incoming_istream_own_id(0) ^ 0x80000000u;
    auto link_event = [&](const char *sub, const char *watch, bool to_peer) {
        std::vector<std::pair<std::string, std::string>> kv = {{"link.watch_counts", watch}};
        if (to_peer) {
            kv.emplace_back("rtdp.to.peer_id", kFinalId);
            kv.emplace_back("rtdp.to.ctrl_link_id", std::to_string(cam.ctrl_link_peer_id(to_fin)));
        }
        kv.emplace_back("rtdp.event.type", "link");
        kv.emplace_back("rtdp.event.sub", sub);
        kv.emplace_back("rtdp.event.target.link_id", std::to_string(app_stream_id));
        return cam.send_channel(app, params_text(kv));
    };
    auto mirror_state = [&]() -> uint32_t {
        std::lock_guard<std::mutex> g(send->mutex);
        frtdp_stream_link_data *r = frtdp_record_of(send->istreams);
        p2pex_link_info i{};
        return r && r->mirror_link && p2pex_link_get_info(r->mirror_link, &i) == 0 ? i.state : 0;
    };

    // Two watchers: the relay keeps carrying the stream, no mirror.
    ASSERT_GT(link_event("linked", "2", true), 0);
    write(3, 1);
    ASSERT_TRUE(test_support::eventually([&] { return ids_at_camera().size() == 1; })) << log->all();
    EXPECT_EQ(mirror_state(), 0u);
    EXPECT_TRUE(fin.incoming_istream_texts().empty());

    // One watcher behind the relay: the mirror opens to the final receiver.
    ASSERT_GT(link_event("linked", "1", true), 0);
    ASSERT_TRUE(test_support::eventually([&] { return fin.incoming_istream_texts().size() == 1; }))
        << log->all();
    std::map<std::string, std::string> m = parsed(fin.incoming_istream_texts()[0]);
    EXPECT_EQ(m["rtdp.type"], "istream");
    EXPECT_EQ(m["major"], "audio");
    EXPECT_EQ(m["sub"], "aac/adts");
    EXPECT_EQ(m["format"], af);
    EXPECT_EQ(m["format_valid_len"], "40");
    EXPECT_EQ(m["rtdp.mirror.id"], "1camera000000000000000000000000a");
    EXPECT_EQ(m["rtdp.mirror.ctrl_link_id"], std::to_string(cam.ctrl_link_peer_id(to_fin)));
    EXPECT_EQ(m["rtdp.mirror.link_id"], std::to_string(cam.incoming_istream_own_id(0)));
    EXPECT_EQ(m.count("rtdp.ctrl_link_id"), 0u);
    ASSERT_TRUE(test_support::eventually([&] { return mirror_state() == 4; })) << log->all();
    // The mirror came in on the final receiver's own tunnel with the app, not the relay's.
    for (uint64_t id = 4; id <= 8; ++id) write(id, 0);
    ASSERT_TRUE(test_support::eventually([&] { return fin.incoming_istream_messages(0).size() == 5; }))
        << log->all();
    std::vector<uint32_t> at_fin;
    for (auto &s : fin.incoming_istream_messages(0)) {
        uint32_t id = 0;
        ASSERT_GE(s.size(), 12u);
        std::memcpy(&id, s.data() + 8, 4);
        at_fin.push_back(id);
    }
    EXPECT_EQ(at_fin, (std::vector<uint32_t>{4, 5, 6, 7, 8}));
    EXPECT_EQ(ids_at_camera(), std::vector<uint32_t>{3});

    // Every later "link" report first removes the mirror; without a relayed receiver the samples
    // go to the relay again.
    ASSERT_GT(link_event("unlinked", "0", false), 0);
    ASSERT_TRUE(test_support::eventually([&] { return mirror_state() == 0; })) << log->all();
    write(9, 0);
    ASSERT_TRUE(test_support::eventually([&] { return ids_at_camera().size() == 2; })) << log->all();
    EXPECT_EQ(ids_at_camera(), (std::vector<uint32_t>{3, 9}));
    EXPECT_EQ(fin.incoming_istream_messages(0).size(), 5u);
    fin.stop();
}

}  // namespace

namespace {

// The relay may report the final receiver on the app's new stream link while the thread that
// opened the link is still held up before it takes the channel's lock again (a producer linked on
// a loaded machine): the report finds the stream's record all the same, and the mirror opens and
// takes the samples. The relay tells only once.
std::function<void()> g_while_opening;
std::atomic<int> g_stream_opens{0};
void report_while_opening(const peer_link_family *, bool mirror) {
    if (mirror || g_stream_opens++ != 0) return;
    g_while_opening();
}

TEST_F(FrtdpSend, RelayReportThatOvertakesTheStreamLinksCreationOpensTheMirror) {
    rtdp_cam::camera fin;
    ASSERT_NO_FATAL_FAILURE(register_final(fin));
    // The sending channel first, its control link connected: the producer's stream is then linked,
    // and its stream link opened, on this thread.
    send = make("rtdp_send", {{"src", url()}, {"name", "t"}});
    ASSERT_NE(send, nullptr);
    ASSERT_TRUE(test_support::eventually([&] {
        std::lock_guard<std::mutex> g(send->mutex);
        frtdp_channel_data *cd = frtdp_channel_data_of(send);
        p2pex_link_info i{};
        return cd && cd->ctrl_link && p2pex_link_get_info(cd->ctrl_link, &i) == 0 && i.state == 4;
    })) << log->all();
    ASSERT_EQ(cam.channel_texts().size(), 2u);
    const size_t app = parsed(cam.channel_texts()[0])["rtdp.channel.class.from"] == "rtdp_send" ? 0 : 1;
    const size_t to_fin = 1 - app;
    g_stream_opens = 0;
    g_while_opening = [&] {
        // The relay's report as soon as the link's connect reached it; then until the app has
        // taken it (the mirror's connect reached the final receiver, or the report failed).
        if (!test_support::eventually([&] { return cam.incoming_istream_texts().size() == 1; }, 5000)) return;
        const uint32_t app_stream_id = cam.incoming_istream_own_id(0) ^ 0x80000000u;
        EXPECT_GT(
            cam.send_channel(
                app, params_text({{"link.watch_counts", "1"},
                                  {"rtdp.to.peer_id", kFinalId},
                                  {"rtdp.to.ctrl_link_id", std::to_string(cam.ctrl_link_peer_id(to_fin))},
                                  {"rtdp.event.type", "link"},
                                  {"rtdp.event.sub", "linked"},
                                  {"rtdp.event.target.link_id", std::to_string(app_stream_id)}})),
            0);
        test_support::eventually(
            [&] {
                return !fin.incoming_istream_texts().empty() ||
                       log->any_contains("failed when p2pex_link_get()");
            },
            5000);
    };
    peer_link__set_after_stream_open(report_while_opening);
    struct reset {
        ~reset() {
            peer_link__set_after_stream_open(nullptr);
            g_while_opening = nullptr;
        }
    } reset_seam;
    src = make("t_src", {{"name", "t"}});
    ASSERT_NE(src, nullptr);
    const std::string af = aac_format();
    os = testkit::src_open(src, "audio", "aac/adts", af.data(), af.size());
    ASSERT_NE(os, nullptr);
    EXPECT_EQ(g_stream_opens.load(), 1);
    EXPECT_FALSE(log->any_contains("failed when p2pex_link_get()")) << log->all();
    ASSERT_TRUE(test_support::eventually([&] { return fin.incoming_istream_texts().size() == 1; }))
        << log->all();
    EXPECT_EQ(parsed(fin.incoming_istream_texts()[0])["rtdp.mirror.link_id"],
              std::to_string(cam.incoming_istream_own_id(0)));
    ASSERT_TRUE(test_support::eventually([&] {
        std::lock_guard<std::mutex> g(send->mutex);
        frtdp_stream_link_data *r = frtdp_record_of(send->istreams);
        p2pex_link_info i{};
        return r && r->mirror_link && p2pex_link_get_info(r->mirror_link, &i) == 0 && i.state == 4;
    })) << log->all();
    for (uint64_t id = 1; id <= 3; ++id) write(id, 0);
    ASSERT_TRUE(test_support::eventually([&] { return fin.incoming_istream_messages(0).size() == 3; }))
        << log->all();
    std::vector<uint32_t> at_fin;
    for (auto &m : fin.incoming_istream_messages(0)) {
        uint32_t id = 0;
        if (m.size() >= 12) std::memcpy(&id, m.data() + 8, 4);
        at_fin.push_back(id);
    }
    EXPECT_EQ(at_fin, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_TRUE(ids_at_camera().empty());
    fin.stop();
}

}  // namespace

namespace {

// The camera stands in for a relay that passes a source's stream on to the app; the source opens
// a mirror link straight to the app, through the relay as proxy. The app pairs the two links in
// one record and takes the data of the mirror only.
TEST_F(FrtdpRecv, MirrorJoinsTheRelayedRecord) {
    media_channel *recv = connect();
    ASSERT_NE(recv, nullptr);
    const std::string af = aac_format();
    const std::string ctrl = std::to_string(cam.ctrl_link_peer_id(0));
    auto relayed = [&](const char *from_link_id) {
        return cam.open_istream(0,
                                params_text({{"rtdp.type", "istream"},
                                             {"major", "audio"},
                                             {"sub", "aac/adts"},
                                             {"format", af},
                                             {"format_valid_len", "40"},
                                             {"rtdp.ctrl_link_id", ctrl},
                                             {"rtdp.from.id", "1source00000000000000000000000c"},
                                             {"rtdp.from.link_id", from_link_id}}),
                                p2pex_link_urgent);
    };
    const int64_t primary = relayed("777");
    ASSERT_TRUE(test_support::eventually([&] { return cam.istream_connected(primary); })) << log->all();
    ASSERT_TRUE(test_support::eventually([&] { return ostreams(recv) == 1; }));
    EXPECT_GT(cam.send(primary, sample_record(0, 10, 1, "relayed1")), 0);
    ASSERT_TRUE(test_support::eventually([] { return testkit::deliveries("t_sink").size() == 1; }))
        << log->all();

    rtdp_cam::camera source;
    ASSERT_TRUE(source.start("1source00000000000000000000000c"));
    std::string app_id;
    {
        media__global_guard g(MLOG_AT);
        app_id = frtdp_factory_data_of(family)->p2pid;
    }
    auto mirror_text = [&](const std::string &relay_id, const char *link_id) {
        return params_text({{"rtdp.type", "istream"},
                            {"major", "audio"},
                            {"sub", "aac/adts"},
                            {"format", af},
                            {"format_valid_len", "40"},
                            {"rtdp.mirror.id", relay_id},
                            {"rtdp.mirror.ctrl_link_id", ctrl},
                            {"rtdp.mirror.link_id", link_id}});
    };
    // A mirror that names a relay the app has no control link with is released.
    const int64_t stray =
        source.dial("127.0.0.1", cam.port(), mirror_text("9nobody000000000000000000000000", "777"), app_id);
    ASSERT_GE(stray, 0);
    EXPECT_TRUE(test_support::eventually([&] { return source.istream_closed(stray); })) << log->all();

    const int64_t mirror =
        source.dial("127.0.0.1", cam.port(), mirror_text("1camera000000000000000000000000a", "777"), app_id);
    ASSERT_GE(mirror, 0);
    ASSERT_TRUE(test_support::eventually([&] { return source.istream_connected(mirror); })) << log->all();
    EXPECT_EQ(ostreams(recv), 1u);  // joined, no second output stream
    // The relayed data is dropped while the mirror is attached; the mirror's counts as direct.
    EXPECT_GT(cam.send(primary, sample_record(0, 20, 2, "relayed2")), 0);
    EXPECT_GT(source.send(mirror, sample_record(0, 30, 3, "direct03")), 0);
    ASSERT_TRUE(test_support::eventually([] { return testkit::deliveries("t_sink").size() >= 2; }))
        << log->all();
    // A relayed stream that comes again with the same pairing id replaces the primary link.
    const int64_t again = relayed("777");
    ASSERT_TRUE(test_support::eventually([&] { return cam.istream_connected(again); })) << log->all();
    EXPECT_TRUE(test_support::eventually([&] { return cam.istream_closed(primary); })) << log->all();
    EXPECT_EQ(ostreams(recv), 1u);
    EXPECT_GT(cam.send(again, sample_record(0, 40, 4, "relayed4")), 0);
    EXPECT_GT(source.send(mirror, sample_record(0, 50, 5, "direct05")), 0);
    // Both came in (the two tunnels keep no order between them): the relayed one was handled
    // while the mirror was attached.
    ASSERT_TRUE(test_support::eventually([&] {
        std::lock_guard<std::mutex> g(recv->mutex);
        frtdp_stream_link_data *r = recv->ostreams ? frtdp_record_of(recv->ostreams) : nullptr;
        p2pex_link_info i{};
        return r && r->primary && p2pex_link_get_info(r->primary, &i) == 0 && i.received_messages == 1;
    })) << log->all();
    ASSERT_TRUE(test_support::eventually([] { return testkit::deliveries("t_sink").size() >= 3; }))
        << log->all();
    // The direct counts follow the write of the sample.
    EXPECT_TRUE(test_support::eventually(
        [&] { return recv->p2p_samples.load() >= 2 && recv->p2p_bytes.load() >= 16; }));
    {
        std::vector<uint64_t> ids;
        for (auto &d : testkit::deliveries("t_sink")) ids.push_back(d.sample_id);
        EXPECT_EQ(ids, (std::vector<uint64_t>{1, 3, 5}));
        std::lock_guard<std::mutex> g(recv->mutex);
        EXPECT_EQ(recv->p2p_samples.load(), 2u);
        EXPECT_EQ(recv->p2p_bytes.load(), 16u);
        EXPECT_NE(recv->flags.load() & media_channel_flag_p2p, 0u);
    }

    // A closed mirror keeps the record: the relayed data flows again.
    source.stop();
    ASSERT_TRUE(test_support::eventually([&] {
        std::lock_guard<std::mutex> g(recv->mutex);
        frtdp_stream_link_data *r = recv->ostreams ? frtdp_record_of(recv->ostreams) : nullptr;
        return r && !r->mirror_link;
    })) << log->all();
    EXPECT_EQ(ostreams(recv), 1u);
    EXPECT_GT(cam.send(again, sample_record(0, 60, 6, "relayed6")), 0);
    ASSERT_TRUE(test_support::eventually([] { return testkit::deliveries("t_sink").size() == 4; }))
        << log->all();
    {
        std::vector<uint64_t> ids;
        for (auto &d : testkit::deliveries("t_sink")) ids.push_back(d.sample_id);
        EXPECT_EQ(ids, (std::vector<uint64_t>{1, 3, 5, 6}));
    }
    {
        std::lock_guard<std::mutex> g(recv->mutex);
        EXPECT_EQ(recv->flags.load() & media_channel_flag_p2p, 0u);
    }
    // A closed primary link takes record and stream with it.
    cam.close_istream(again);
    EXPECT_TRUE(test_support::eventually([&] { return ostreams(recv) == 0; })) << log->all();
}

}  // namespace

namespace {

// The app relays: a stream it receives from the camera goes on to a final receiver through a
// sending channel of the same group. The source learns the next receiver from the "link" report,
// and the final receiver learns the source and the first stream link from the connect text.
TEST_F(FrtdpRecv, RelayedStreamNamesBothEnds) {
    rtdp_cam::camera fin;
    ASSERT_TRUE(fin.start(kFinalId));
    media_channel *recv = make("rtdp_recv", {{"src", url()}, {"name", "r"}});
    ASSERT_NE(recv, nullptr);
    media_channel *send =
        make("rtdp_send", {{"src", "rtdp://127.0.0.1:" + std::to_string(fin.port()) + "/x"}, {"name", "r"}});
    ASSERT_NE(send, nullptr);
    ASSERT_TRUE(test_support::eventually([&] {
        return cam.channel_texts().size() == 1 && fin.channel_texts().size() == 1;
    })) << log->all();
    const std::string af = aac_format();
    const int64_t a =
        cam.open_istream(0, istream_text("audio", "aac/adts", af, af.size()), p2pex_link_urgent);
    ASSERT_TRUE(test_support::eventually([&] { return cam.istream_connected(a); })) << log->all();

    // The source hears of the one watcher and of the receiver behind it.
    ASSERT_TRUE(test_support::eventually([&] {
        for (auto &m : cam.channel_messages(0))
            if (parsed(m)["rtdp.event.type"] == "link") return true;
        return false;
    })) << log->all();
    std::map<std::string, std::string> ev;
    for (auto &m : cam.channel_messages(0))
        if (parsed(m)["rtdp.event.type"] == "link") ev = parsed(m);
    EXPECT_EQ(ev["rtdp.event.sub"], "linked");
    EXPECT_EQ(ev["link.watch_counts"], "1");
    EXPECT_EQ(ev["rtdp.to.peer_id"], kFinalId);
    EXPECT_EQ(ev["rtdp.to.ctrl_link_id"], std::to_string(fin.ctrl_link_own_id(0)));
    EXPECT_EQ(ev["rtdp.event.target.link_id"], std::to_string(cam.istream_peer_id(a) ^ 0x80000000u));

    // The final receiver's stream link names the source and the first stream link.
    ASSERT_TRUE(test_support::eventually([&] { return fin.incoming_istream_texts().size() == 1; }))
        << log->all();
    std::map<std::string, std::string> m = parsed(fin.incoming_istream_texts()[0]);
    EXPECT_EQ(m["rtdp.ctrl_link_id"], std::to_string(fin.ctrl_link_own_id(0)));
    EXPECT_EQ(m["rtdp.from.id"], "1camera000000000000000000000000a");
    EXPECT_EQ(m["rtdp.from.link_id"], std::to_string(cam.istream_peer_id(a)));
    EXPECT_EQ(m["format"], af);
    EXPECT_EQ(m.count("rtdp.mirror.id"), 0u);

    // The samples go through.
    for (uint32_t id = 1; id <= 3; ++id) EXPECT_GT(cam.send(a, sample_record(0, id * 23, id, "aac")), 0);
    ASSERT_TRUE(test_support::eventually([&] { return fin.incoming_istream_messages(0).size() == 3; }))
        << log->all();
    EXPECT_EQ(fin.incoming_istream_messages(0)[2].substr(8, 4), sample_record(0, 0, 3, "").substr(8, 4));
    fin.stop();
}

}  // namespace

namespace {

// Talk-back through the relay program: the app's stream reaches the camera through the relay,
// the relay's "linked" report makes the app open its mirror straight to the camera, and the
// later samples take the mirror, every one in order.
TEST_F(FrtdpSend, TalkBackThroughTheRelayProgramSwitchesToTheMirror) {
    test_support::child_program relay;
    ASSERT_TRUE(
        relay.start({RTDP_PEER_PATH, "relay", "--id", "1relay00000000000000000000000000", "--ip", "127.0.0.1",
                     "--port", "0", "--sink", "127.0.0.1:" + std::to_string(cam.port()), "--seconds", "60"}));
    const uint16_t port = test_support::wait_ready_port(relay);
    ASSERT_NE(port, 0);
    // The relay registers at the camera with its control link.
    ASSERT_TRUE(test_support::eventually([&] { return cam.channel_texts().size() == 1; }, 10000));
    EXPECT_EQ(parsed(cam.channel_texts()[0])["rtdp.channel.class.from"], "rtdp_send");

    src = make("t_src", {{"name", "t"}});
    ASSERT_NE(src, nullptr);
    const std::string af = aac_format();
    os = testkit::src_open(src, "audio", "aac/adts", af.data(), af.size());
    ASSERT_NE(os, nullptr);
    send = make("rtdp_send", {{"src", "rtdp://127.0.0.1:" + std::to_string(port) + "/talk"}, {"name", "t"}});
    ASSERT_NE(send, nullptr);
    ASSERT_TRUE(test_support::eventually([&] { return stream_state() == 4; }, 10000)) << log->all();
    const std::string linked = relay.wait_line("\"linked\"", 10000);
    ASSERT_FALSE(linked.empty());
    EXPECT_NE(linked.find("1camera000000000000000000000000a"), std::string::npos) << linked;
    // The relayed link and the mirror both reach the camera.
    ASSERT_TRUE(test_support::eventually([&] { return cam.incoming_istream_texts().size() == 2; }, 10000))
        << log->all();
    std::map<std::string, std::string> relayed = parsed(cam.incoming_istream_texts()[0]);
    std::map<std::string, std::string> mirror = parsed(cam.incoming_istream_texts()[1]);
    if (relayed.count("rtdp.mirror.id")) std::swap(relayed, mirror);
    const size_t mirror_index = parsed(cam.incoming_istream_texts()[1]).count("rtdp.mirror.id") ? 1 : 0;
    std::string app_id;
    {
        media__global_guard g(MLOG_AT);
        app_id = frtdp_factory_data_of(family)->p2pid;
    }
    EXPECT_EQ(relayed["rtdp.from.id"], app_id);
    EXPECT_EQ(relayed["format"], af);
    EXPECT_EQ(mirror["rtdp.mirror.id"], "1relay00000000000000000000000000");
    EXPECT_EQ(mirror["rtdp.mirror.link_id"], relayed["rtdp.from.link_id"]);
    EXPECT_EQ(mirror["rtdp.mirror.ctrl_link_id"], std::to_string(cam.ctrl_link_own_id(0)));
    EXPECT_EQ(mirror["format"], af);
    ASSERT_TRUE(test_support::eventually([&] {
        std::lock_guard<std::mutex> g(send->mutex);
        frtdp_stream_link_data *r = frtdp_record_of(send->istreams);
        p2pex_link_info i{};
        return r && r->mirror_link && p2pex_link_get_info(r->mirror_link, &i) == 0 && i.state == 4;
    })) << log->all();
    for (uint64_t id = 1; id <= 20; ++id) write(id, 0);
    ASSERT_TRUE(test_support::eventually(
        [&] { return cam.incoming_istream_messages(mirror_index).size() == 20; }, 10000))
        << log->all();
    std::vector<uint32_t> ids;
    for (auto &m : cam.incoming_istream_messages(mirror_index)) {
        uint32_t id = 0;
        ASSERT_GE(m.size(), 12u);
        std::memcpy(&id, m.data() + 8, 4);
        ids.push_back(id);
    }
    std::vector<uint32_t> want;
    for (uint32_t id = 1; id <= 20; ++id) want.push_back(id);
    EXPECT_EQ(ids, want);
    EXPECT_TRUE(cam.incoming_istream_messages(1 - mirror_index).empty());
    EXPECT_EQ(relay.stop(), 0);
}

}  // namespace

namespace {

// The relay program passes the camera's stream on to the app in order, reports the app as the
// next receiver, and the app takes the stream as relayed (not direct).
TEST_F(FrtdpRecv, RelayProgramPassesTheCamerasStreamOn) {
    test_support::child_program relay;
    ASSERT_TRUE(relay.start({RTDP_PEER_PATH, "relay", "--id", "1relay00000000000000000000000000", "--ip",
                             "127.0.0.1", "--port", "0", "--source",
                             "127.0.0.1:" + std::to_string(cam.port()), "--seconds", "60"}));
    const uint16_t port = test_support::wait_ready_port(relay);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(test_support::eventually([&] { return cam.channel_texts().size() == 1; }, 10000));
    media_channel *recv =
        make("rtdp_recv", {{"src", "rtdp://127.0.0.1:" + std::to_string(port) + "/live"}, {"name", "g"}});
    ASSERT_NE(recv, nullptr);
    ASSERT_NE(make("t_sink", {{"name", "g"}}), nullptr);
    ASSERT_FALSE(relay.wait_line("\"channel\"", 10000).empty());
    const std::string af = aac_format();
    const int64_t a =
        cam.open_istream(0, istream_text("audio", "aac/adts", af, af.size()), p2pex_link_urgent);
    ASSERT_TRUE(test_support::eventually([&] { return cam.istream_connected(a); }, 10000)) << log->all();
    for (uint32_t id = 0; id < 30; ++id)
        EXPECT_GT(cam.send(a, sample_record(0, id * 23, id, "aac-frame")), 0);
    ASSERT_TRUE(test_support::eventually([] { return testkit::deliveries("t_sink").size() == 30; }, 10000))
        << log->all();
    std::vector<uint64_t> ids;
    for (auto &d : testkit::deliveries("t_sink")) ids.push_back(d.sample_id);
    std::vector<uint64_t> want(30);
    for (uint64_t i = 0; i < 30; ++i) want[i] = i;
    EXPECT_EQ(ids, want);
    EXPECT_EQ(testkit::deliveries("t_sink")[0].format, af);
    {
        std::lock_guard<std::mutex> g(recv->mutex);
        EXPECT_EQ(recv->p2p_samples.load(), 0u);
    }
    // The camera hears of the app behind the relay.
    std::string app_id;
    {
        media__global_guard g(MLOG_AT);
        app_id = frtdp_factory_data_of(family)->p2pid;
    }
    ASSERT_TRUE(test_support::eventually([&] {
        for (auto &m : cam.channel_messages(0))
            if (parsed(m)["rtdp.to.peer_id"] == app_id) return true;
        return false;
    })) << log->all();
    EXPECT_EQ(relay.stop(), 0);
}

}  // namespace

namespace {

// A sending channel fed by one video and one audio producer of the same source channel (rates
// fixed at 64 kbit/s, so the link layer raises no bandwidth notices of its own).
class FrtdpSendEvents : public FrtdpSendRate {
  protected:
    void link_up_both() {
        src = make("t_src", {{"name", "t"}});
        ASSERT_NE(src, nullptr);
        const std::string vf = h264_format(), af = aac_format();
        os = testkit::src_open(src, "video", "h264/nal", vf.data(), vf.size());
        aos = testkit::src_open(src, "audio", "aac/adts", af.data(), af.size());
        ASSERT_NE(os, nullptr);
        ASSERT_NE(aos, nullptr);
        send = make("rtdp_send", {{"src", url()}, {"name", "t"}});
        ASSERT_NE(send, nullptr);
        ASSERT_TRUE(test_support::eventually([&] { return cam.incoming_istream_texts().size() == 2; }))
            << log->all();
        ASSERT_TRUE(test_support::eventually([&] {
            return link_of(os).state == 4 && link_of(aos).state == 4;
        })) << log->all();
    }
    // The record of the sending channel's input stream fed by `producer` (under the channel's
    // lock), or null.
    frtdp_stream_link_data *record_for(media_ostream *producer) {
        media_istream *is = send->istreams;
        for (uint64_t i = 0; is && i < send->istream_counts; ++i, is = is->chl_next)
            if (is->ostream == producer) return frtdp_record_of(is);
        return nullptr;
    }
    p2pex_link_info link_of(media_ostream *producer) {
        std::lock_guard<std::mutex> g(send->mutex);
        frtdp_stream_link_data *r = record_for(producer);
        p2pex_link_info i{};
        if (!r || !r->primary || p2pex_link_get_info(r->primary, &i) != 0) i.state = 0;
        return i;
    }
    // The control events that reached `producer`, by sub.
    size_t asked_of(media_ostream *producer, const std::string &sub) {
        size_t n = 0;
        for (auto &c : testkit::calls_of("event", "t_src"))
            n += c.type == "ctrl" && c.sub == sub && c.target == producer;
        return n;
    }
    std::string event_text(const std::string &type, const std::string &sub, const std::string &target) {
        std::vector<std::pair<std::string, std::string>> kv = {{"rtdp.event.type", type},
                                                               {"rtdp.event.sub", sub}};
        if (!target.empty()) kv.emplace_back("rtdp.event.target.link_id", target);
        return params_text(kv);
    }
    // A targeted "seek" to the audio producer: once it arrived, every event the camera sent
    // before it was handled.
    void settle() {
        const size_t before = asked_of(aos, "seek");
        ASSERT_GT(cam.send_channel(0, event_text("ctrl", "seek", std::to_string(link_of(aos).own_id))), 0);
        ASSERT_TRUE(test_support::eventually([&] { return asked_of(aos, "seek") > before; })) << log->all();
    }
    media_ostream *aos = nullptr;
};

// Requests about the channel as a whole reach the producers of its video streams only.
TEST_F(FrtdpSendEvents, UntargetedRequestsReachOnlyVideoProducers) {
    link_up_both();
    ASSERT_TRUE(test_support::eventually([&] { return asked_of(os, "idr") == 1; })) << log->all();
    for (const char *sub : {"idr", "pause", "play", "seek"}) {
        SCOPED_TRACE(sub);
        const size_t video = asked_of(os, sub), audio = asked_of(aos, sub);
        ASSERT_GT(cam.send_channel(0, event_text("ctrl", sub, "")), 0);
        settle();
        EXPECT_EQ(asked_of(os, sub), video + 1);
        // The audio producer saw only the targeted "seek" of settle().
        EXPECT_EQ(asked_of(aos, sub), audio + (std::strcmp(sub, "seek") == 0 ? 1 : 0));
    }
}

// A target id is a link of the control link's tunnel that carries one of the channel's
// streams; anything else is refused with -2 and reaches no producer. A text that is no number
// is no target at all.
TEST_F(FrtdpSendEvents, TargetIdsThatNameNoStreamLink) {
    link_up_both();
    const p2pex_link_info video = link_of(os), audio = link_of(aos);
    uint32_t ctrl_own = 0;
    {
        std::lock_guard<std::mutex> g(send->mutex);
        p2pex_link_info i{};
        ASSERT_EQ(p2pex_link_get_info(frtdp_channel_data_of(send)->ctrl_link, &i), 0);
        ctrl_own = i.own_id;
    }
    uint32_t unused = 12345;
    while (unused == video.own_id || unused == audio.own_id || unused == ctrl_own) ++unused;
    const int64_t wide = int64_t{1} << 32;
    struct row {
        const char *name;
        std::string target;
        int64_t result;
        size_t video_seeks;
    } rows[] = {
        {"the video stream link", std::to_string(video.own_id), 0, 1},
        {"an id no link has", std::to_string(unused), -2, 0},
        {"the control link", std::to_string(ctrl_own), -2, 0},
        {"the peer's id of the stream link", std::to_string(video.peer_id), -2, 0},
        {"the stream link's id above 32 bits", std::to_string(wide + video.own_id), -2, 0},
        {"a negative number that wraps to the stream link", std::to_string(int64_t{video.own_id} - wide), -2,
         0},
        {"hexadecimal",
         "0x" +
             [&] {
                 char b[16];
                 std::snprintf(b, sizeof b, "%x", video.own_id);
                 return std::string(b);
             }(),
         0, 1},
        {"not a number: the channel as a whole", "link7", 0, 1},
    };
    struct call_args {
        std::string text;
        int64_t result;
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const size_t seeks = asked_of(os, "seek"), audio_seeks = asked_of(aos, "seek");
        call_args a{event_text("ctrl", "seek", r.target), 99};
        ASSERT_EQ(media_channel_call(
                      send,
                      [](media_channel *c, void *param, media_event *ev) -> int64_t {
                          auto *a = static_cast<call_args *>(param);
                          media_params *p = media_params_create(a->text.size(), a->text.data());
                          frtdp_channel_data *cd = frtdp_channel_data_of(c);
                          if (p && cd) a->result = frtdp_factory_on_media_event(c, cd->ctrl_link, p, ev);
                          if (p) media_params_destroy(p);
                          return 0;
                      },
                      &a, nullptr),
                  0);
        EXPECT_EQ(a.result, r.result);
        EXPECT_EQ(asked_of(os, "seek"), seeks + r.video_seeks);
        EXPECT_EQ(asked_of(aos, "seek"), audio_seeks);
    }
    EXPECT_EQ(count_of(asks(), "seek"), 3u);
}

// Bandwidth notices count for video streams only, and only from the link that carries the
// samples.
TEST_F(FrtdpSendEvents, BandwidthNoticesDriveOnlyVideoRates) {
    link_up_both();
    struct row {
        const char *name;
        bool video;
        bool from_control_link;
        uint64_t kbps;
        int64_t video_estimate, audio_estimate, audio_applied;
        size_t mbw_asks;
    } rows[] = {
        {"audio stream link", false, false, 300, 0, 0, 0, 0},
        {"video record, notice of another link", true, true, 300, 0, 0, 0, 0},
        {"video stream link", true, false, 300, 300, 0, 0, 1},
        {"video again, the same clamped rate", true, false, 500, 500, 0, 0, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        p2pex_link_cb *link = nullptr;
        uint64_t handle = 0;
        {
            std::lock_guard<std::mutex> g(send->mutex);
            frtdp_stream_link_data *rec = record_for(r.video ? os : aos);
            ASSERT_NE(rec, nullptr);
            link = r.from_control_link ? frtdp_channel_data_of(send)->ctrl_link : rec->primary;
            handle = rec->handle;
        }
        const p2pex_link_notify n{p2pex_link_rate, r.kbps};
        frtdp_stream_link_on_notify(link, reinterpret_cast<void *>(static_cast<uintptr_t>(handle)), &n);
        std::lock_guard<std::mutex> g(send->mutex);
        frtdp_stream_link_data *v = record_for(os), *a = record_for(aos);
        ASSERT_NE(v, nullptr);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(v->link_estimate, r.video_estimate);
        EXPECT_EQ(a->link_estimate, r.audio_estimate);
        EXPECT_EQ(a->applied_rate, r.audio_applied);
        EXPECT_EQ(count_of(asks(), "mbw=64"), r.mbw_asks);
    }
    EXPECT_EQ(asked_of(aos, "mbw"), 0u);
}

}  // namespace

namespace {

// Every "link" report of the relay first removes the mirror link; only "linked" with one
// watcher behind the relay, named by its peer id and a 32-bit control link id, opens a new one.
// A report of watchers clears the peer's rate cap, a report of none keeps it.
TEST_F(FrtdpSend, LinkReportsRemoveTheMirrorAndOpenOneOnlyForOneNamedWatcher) {
    rtdp_cam::camera fin;
    ASSERT_NO_FATAL_FAILURE(register_final(fin));
    const std::string af = aac_format();
    link_up("audio", "aac/adts", af);
    ASSERT_EQ(cam.channel_texts().size(), 2u);
    const size_t app = parsed(cam.channel_texts()[0])["rtdp.channel.class.from"] == "rtdp_send" ? 0 : 1;
    const size_t to_fin = 1 - app;
    const std::string stream_id = std::to_string(cam.incoming_istream_own_id(0) ^ 0x80000000u);
    const std::string fin_ctrl = std::to_string(cam.ctrl_link_peer_id(to_fin));
    const std::string fin_ctrl_wide = std::to_string((int64_t{1} << 32) + cam.ctrl_link_peer_id(to_fin));
    auto link_event = [&](const char *sub, const char *watch, const char *peer, const std::string &ctrl) {
        std::vector<std::pair<std::string, std::string>> kv = {{"link.watch_counts", watch}};
        if (peer) kv.emplace_back("rtdp.to.peer_id", peer);
        if (!ctrl.empty()) kv.emplace_back("rtdp.to.ctrl_link_id", ctrl);
        kv.emplace_back("rtdp.event.type", "link");
        kv.emplace_back("rtdp.event.sub", sub);
        kv.emplace_back("rtdp.event.target.link_id", stream_id);
        return cam.send_channel(app, params_text(kv));
    };
    auto mirror_state = [&]() -> uint32_t {
        std::lock_guard<std::mutex> g(send->mutex);
        frtdp_stream_link_data *r = frtdp_record_of(send->istreams);
        p2pex_link_info i{};
        return r && r->mirror_link && p2pex_link_get_info(r->mirror_link, &i) == 0 ? i.state : 0;
    };
    auto seeks = [] {
        size_t n = 0;
        for (auto &e : testkit::events_of("event", "t_src")) n += e == "ctrl.seek";
        return n;
    };
    // A request of the relay: once it reached the producer, everything the family thread had
    // to hand over before it (reports, link notices) was handled.
    auto settle = [&] {
        const size_t before = seeks();
        ASSERT_GT(cam.send_channel(app, params_text({{"rtdp.event.type", "ctrl"},
                                                     {"rtdp.event.sub", "seek"},
                                                     {"rtdp.event.target.link_id", stream_id}})),
                  0);
        ASSERT_TRUE(test_support::eventually([&] { return seeks() > before; })) << log->all();
    };
    struct row {
        const char *name;
        const char *sub;
        const char *watch;
        const char *peer;
        std::string ctrl;
        int64_t cap_after;
    } rows[] = {
        {"one watcher, no peer id", "linked", "1", nullptr, fin_ctrl, 0},
        {"one watcher, no control link id", "linked", "1", kFinalId, "", 0},
        {"one watcher, control link id above 32 bits", "linked", "1", kFinalId, fin_ctrl_wide, 0},
        {"two watchers", "linked", "2", kFinalId, fin_ctrl, 0},
        {"none left", "unlinked", "0", nullptr, "", 500},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // A mirror to the final receiver, and a rate cap of the peer.
        ASSERT_GT(link_event("linked", "1", kFinalId, fin_ctrl), 0);
        ASSERT_TRUE(test_support::eventually([&] { return mirror_state() == 4; })) << log->all();
        settle();  // the mirror's connected notice (which clears the cap) is behind us
        {
            std::lock_guard<std::mutex> g(send->mutex);
            frtdp_stream_link_data *rec = frtdp_record_of(send->istreams);
            ASSERT_NE(rec, nullptr);
            rec->remote_cap = 500;
        }
        const size_t mirrors = fin.incoming_istream_texts().size();
        ASSERT_GT(link_event(r.sub, r.watch, r.peer, r.ctrl), 0);
        settle();
        {
            std::lock_guard<std::mutex> g(send->mutex);
            frtdp_stream_link_data *rec = frtdp_record_of(send->istreams);
            ASSERT_NE(rec, nullptr);
            EXPECT_EQ(rec->mirror_link, nullptr);
            EXPECT_NE(rec->primary, nullptr);
            EXPECT_EQ(rec->remote_cap, r.cap_after);
        }
        EXPECT_EQ(fin.incoming_istream_texts().size(), mirrors);
    }
    // Samples go to the relay again, none to the final receiver.
    auto at_fin = [&] {
        size_t n = 0;
        for (size_t i = 0; i < fin.incoming_istream_texts().size(); ++i)
            n += fin.incoming_istream_messages(i).size();
        return n;
    };
    write(3, 1);
    ASSERT_TRUE(test_support::eventually([&] {
        const std::vector<uint32_t> ids = ids_at_camera();
        return !ids.empty() && ids.back() == 3;
    })) << log->all();
    EXPECT_EQ(at_fin(), 0u);
    fin.stop();
}

}  // namespace

namespace {

// A producer linked while the control link still waits for its tunnel gets no stream link then;
// it gets one as soon as the control link connects.
TEST_F(FrtdpSendRate, StreamLinkWaitsForTheControlLink) {
    g_hold_sends = true;
    send = make("rtdp_send", {{"src", url()}, {"name", "t"}});
    ASSERT_NE(send, nullptr);
    auto ctrl_state = [&] {
        std::lock_guard<std::mutex> g(send->mutex);
        frtdp_channel_data *cd = frtdp_channel_data_of(send);
        p2pex_link_info i{};
        return cd && cd->ctrl_link && p2pex_link_get_info(cd->ctrl_link, &i) == 0 ? i.state : 0u;
    };
    ASSERT_EQ(ctrl_state(), 1u);
    src = make("t_src", {{"name", "t"}});
    ASSERT_NE(src, nullptr);
    const std::string af = aac_format();
    os = testkit::src_open(src, "audio", "aac/adts", af.data(), af.size());
    ASSERT_NE(os, nullptr);
    {
        std::lock_guard<std::mutex> g(send->mutex);
        ASSERT_EQ(send->istream_counts, 1u);
        EXPECT_EQ(frtdp_record_of(send->istreams), nullptr);
    }
    EXPECT_EQ(ctrl_state(), 1u);
    g_hold_sends = false;
    ASSERT_TRUE(test_support::eventually([&] { return stream_state() == 4; }, 10000)) << log->all();
    EXPECT_EQ(cam.incoming_istream_texts().size(), 1u);
    write(1, 0);
    ASSERT_TRUE(test_support::eventually([&] { return ids_at_camera().size() == 1; })) << log->all();
    EXPECT_EQ(ids_at_camera(), std::vector<uint32_t>{1});
}

}  // namespace
