// The send and receive channels on loopback: against a camera made of a bare utp instance that
// speaks the link texts and sample records itself, and between two families.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fmutp/_fmutp.h"
#include "fmutp/fmutp_test_support.h"
#include "fmutp/fmutp_utils.h"
#include "mcore/byte_order.h"
#include "mcore/test_support.h"
#include "mmedia/media_format.h"
#include "mmedia/media_internal.h"
#include "mmedia/testkit/testkit.h"
#include "mutp/utp_link.h"
#include "mutp/utp_test_support.h"
#include "tools/rtdp_peer/rtdp_camera.h"
#include "tools/rtdp_peer/rtdp_camera_media.h"

namespace {

using namespace fmutp_test;

// What the producers (t_src) were asked, in order: "idr", "pause", "mbw=<kbps>", ...
std::mutex g_asks_mutex;
// Guarded by g_asks_mutex together with g_destroy_infos, because events can arrive on other
// threads than the test's. SetUp clears both, so a test sees just the entries of its own channels.
std::vector<std::string> g_asks;
std::vector<std::string> g_destroy_infos;  // "destroy.info" of every channel destroyed
// Event callback of each module that make_module creates. It notes what the tests look at and then
// hands the event on to the testkit. The check of the target skips destroy events aimed at
// something other than the channel itself, so a destroyed channel adds one entry.
int64_t asks_module(media_channel *channel, media_event *event) {
    if (media_event_is(event->type, media_ev_destroy) && event->target == channel) {
        len_str *v = media_params_get(channel->params, 12, "destroy.info");
        std::lock_guard<std::mutex> g(g_asks_mutex);
        g_destroy_infos.push_back(v ? std::string(v->data, v->len) : std::string("<none>"));
    }
    const len_str &cls = channel->channel_class->name;
    // The class name is a pointer with a length, so the length is compared first and memcmp reads
    // exactly the five bytes that are there.
    if (media_event_is(event->type, media_ev_ctrl) && event->sub.len && cls.len == 5 &&
        std::memcmp(cls.data, "t_src", 5) == 0) {
        std::string a(event->sub.data, event->sub.len);
        // The rate becomes part of the text, so one comparison of strings checks order and values:
        // an ask for 1024 is kept as "mbw=1024", and one without "kbps" as "mbw=-1".
        if (a == "mbw") a += "=" + std::to_string(media_params_get_int(event->params, 4, "kbps", -1));
        std::lock_guard<std::mutex> g(g_asks_mutex);
        g_asks.push_back(a);
    }
    // Both lock guards end with their blocks, so the testkit runs without g_asks_mutex held and
    // may raise further events that come back here.
    return testkit_module_on_event(channel, event);
}
// Returns a copy made under the lock, so the caller can walk through it while further asks are
// being added.
std::vector<std::string> asked() {
    std::lock_guard<std::mutex> g(g_asks_mutex);
    return g_asks;
}

// Fixture with one module, holding a testkit family and an fmutp family, and a camera on loopback.
// Tests first call connect(), then open stream links from the camera side and look at what the
// testkit's "t_sink" was given. FmutpSend adds the opposite direction.
class FmutpRoad : public ::testing::Test {
  protected:
    // The order matters: the seams and hooks have to be in place before make_module, since the
    // fmutp family is created in there. The log capture starts before that too, so messages from
    // the creation are kept.
    void SetUp() override {
        testkit::reset();
        {
            std::lock_guard<std::mutex> g(g_asks_mutex);
            g_asks.clear();
            g_destroy_infos.clear();
        }
        g_seams = utp_seams{};
        g_seams.local_ip = 0x7f000001;
        fmutp__set_test_hooks(&g_hooks);
        log = std::make_unique<test_support::log_capture>();
        module = make_module("mutp.video.min_kbps=64", &family);
        ASSERT_NE(family, nullptr);
        ASSERT_TRUE(cam.start());
    }
    // Modules go first, while the camera still runs, then the camera, then the hooks. After that
    // the count of live "mutp" handles must fall to 0 within 5 seconds, so a link or tunnel left
    // behind by a test fails that test. The log is dropped last because it still captures during
    // the teardown.
    void TearDown() override {
        // Null when a test has already destroyed the module or its creation failed, so nothing is
        // destroyed twice.
        if (module) {
            EXPECT_EQ(media_module_destroy(module), 0);
        }
        if (module2) {
            EXPECT_EQ(media_module_destroy(module2), 0);
        }
        cam.stop();
        fmutp__set_test_hooks(nullptr);
        EXPECT_TRUE(test_support::eventually(
            [] { return media_handle_counts(media_handle_family("mutp")) == 0; }, 5000))
            << media_handle_counts(media_handle_family("mutp"));
        log.reset();
        testkit::reset();
    }
    // Creates a module with the configuration `conf` and both families in it. On failure of the
    // module `*fam` is left as it was; on failure of the family it becomes null. Callers therefore
    // start with a null pointer and check it afterwards.
    media_module *make_module(const std::string &conf, media_factory **fam) {
        media_module_desc d{conf.size(), conf.c_str(), asks_module};
        media_module *mod = media_module_create(&d);
        EXPECT_NE(mod, nullptr);
        if (!mod) return nullptr;
        EXPECT_NE(media_factory_create(mod, "testkit.a", testkit_factory_entry, nullptr), nullptr);
        *fam = media_factory_create(mod, "fmutp.a", fmutp_factory_entry, nullptr);
        return mod;
    }
    // Creates a channel of class `cls` from key and value pairs, in `module` unless another one is
    // named. Null means that the class was not found or that the channel refused its parameters;
    // the URL test counts on the latter.
    media_channel *make(const char *cls, std::vector<std::pair<std::string, std::string>> kv,
                        media_module *mod = nullptr) {
        media_params *p = media_params_create(0, nullptr);
        for (auto &e : kv)
            media_params_set(p, e.first.size(), e.first.data(), e.second.size(), e.second.data());
        media_channel_class *c =
            media_search_channel_class(mod ? mod : module, nullptr, std::strlen(cls), cls);
        media_channel *ch = c ? media_channel_create(c, p, nullptr) : nullptr;
        // The parameters stay with this helper and are released on each path, also when no channel
        // came out of them.
        media_params_destroy(p);
        return ch;
    }
    std::string url() { return "mutp://127.0.0.1:" + std::to_string(cam.port()) + "/live"; }
    // Brings up a receiving channel and a sink that share the name "g"; samples sent to the
    // channel are later looked up among the sink's deliveries. It returns once the camera has read
    // the control link's text, so control link 0 exists for the calls that follow. It uses EXPECT
    // because it returns a value, so callers check for null themselves.
    media_channel *connect() {
        media_channel *recv = make("mutp_recv", {{"src", url()}, {"name", "g"}});
        EXPECT_NE(recv, nullptr);
        EXPECT_NE(make("t_sink", {{"name", "g"}}), nullptr);
        EXPECT_TRUE(test_support::eventually([&] { return cam.texts(true).size() == 1; }, 10000))
            << log->all();
        return recv;
    }
    // Text with which the camera announces a stream. `valid` is passed apart from the format so
    // that a test can claim a length that does not match, and `with_sub` leaves out the minor
    // type. It needs connect() first, because it names control link 0 by the id the app knows it
    // by.
    std::string istream_text(const std::string &major, const std::string &sub, const std::string &fmt,
                             uint64_t valid, bool with_sub = true) {
        std::vector<std::pair<std::string, std::string>> kv = {{"mutp.type", "istream"}, {"major", major}};
        if (with_sub) kv.push_back({"sub", sub});
        kv.push_back({"format", fmt});
        kv.push_back({"format_valid_len", std::to_string(valid)});
        kv.push_back({"mutp.ctrl_link_id", std::to_string(cam.ctrl_peer_id(0))});
        return params_text(kv);
    }
    // The class counters are read under the global guard, as channels also come and go on the
    // family's side when links close. Tests poll this until it reaches the number they expect.
    uint64_t channels(media_factory *f, bool recv) {
        media__global_guard g(MLOG_AT);
        fmutp_factory_data *fd = fmutp_factory_data_of(f);
        return (recv ? fd->recv_class : fd->send_class)->channel_counts;
    }
    uint64_t ostreams(media_channel *c) {
        media__global_guard g(MLOG_AT);
        return c->ostream_counts;
    }

    // `module2` is used just by the test with two families; TearDown destroys it after the first
    // module.
    media_module *module = nullptr, *module2 = nullptr;
    media_factory *family = nullptr;
    camera cam;
    std::unique_ptr<test_support::log_capture> log;
};

TEST_F(FmutpRoad, ControlLinkTextAndUrlsWithoutHost) {
    media_channel *recv = connect();
    ASSERT_NE(recv, nullptr);
    EXPECT_EQ(cam.texts(true).at(0),
              "mutp.type=channel\r\nmutp.src=" + url() + "\r\nmutp.channel.class.from=mutp_recv");
    {
        // The lock is confined to this block, so it is released before the channels below are
        // created.
        std::lock_guard<std::mutex> g(recv->mutex);
        utp_link_info i{};
        ASSERT_EQ(utp_link_get_info(fmutp_channel_data_of(recv)->ctrl_link, &i), 0);
        EXPECT_EQ(i.urgent, 1u);
    }
    // Three ways to lack a host: an empty host before a path, an empty URL, and a port with
    // nothing before it. Creation itself has to fail, and the camera's count of control texts
    // stays at 1.
    for (const char *src : {"mutp:///live", "", "mutp://:9000/x"}) {
        EXPECT_EQ(make("mutp_recv", {{"src", src}}), nullptr) << src;
    }
    EXPECT_TRUE(log->any_contains("failed with invalid src["));
    EXPECT_EQ(cam.texts(true).size(), 1u) << "nothing opened for the refused URLs";
}

TEST_F(FmutpRoad, StreamsTakeTheAnnouncedTypesAndSamples) {
    media_channel *recv = connect();
    ASSERT_NE(recv, nullptr);
    const std::string vf = h264_format(), af = rtdp_cam::aac_format();
    ASSERT_EQ(cam.open_istream(0, istream_text("video", "h264/nal", vf, vf.size()), false), 0);
    ASSERT_EQ(cam.open_istream(0, istream_text("audio", "aac/adts", af, af.size()), true), 1);
    ASSERT_TRUE(test_support::eventually([&] {
        return cam.flag(&camera::opened, 0, &camera::lk::connected) &&
               cam.flag(&camera::opened, 1, &camera::lk::connected);
    })) << log->all();
    ASSERT_TRUE(test_support::eventually([&] { return ostreams(recv) == 2; }));

    // The value is 4294967336, which would arrive as 40 if any step kept just 32 bits of the time
    // stamp.
    const uint64_t big = (uint64_t(1) << 32) + 40;  // above 2^32 ms
    // Flags and id pass; a record of 24 bytes is refused, 25 give one byte; one extension word
    // (n = 1 in bits 3-7) is skipped.
    EXPECT_GT(
        cam.send(&camera::opened, 0, record(1, big, 0x1234567890ull, std::string("\0\0\0\x02\x65\x88", 6))),
        0);
    // With no payload the record is the bare 24-byte head, which is the refused size looked for in
    // the log below.
    EXPECT_GT(cam.send(&camera::opened, 0, record(0, big + 40, 2, "")), 0);
    // The first byte 0x08 has bit 3 set, so n = 1 and four bytes after the head are skipped: 24 +
    // 4 + 1 = 29 bytes, of which "x" is delivered. The next record stops after the extension word,
    // at 28 bytes, and is refused.
    EXPECT_GT(cam.send(&camera::opened, 0, record(0x08, big + 80, 3, "EEEE" + std::string("x"))), 0);
    EXPECT_GT(cam.send(&camera::opened, 0, record(0x08, big + 120, 4, "EEEE")), 0);  // nothing past the word
    EXPECT_GT(cam.send(&camera::opened, 1, record(2, 7, 9, "aac")), 0);
    // Five records were sent and two are refused, which leaves two video samples and one audio
    // sample.
    ASSERT_TRUE(test_support::eventually([] { return testkit::deliveries("t_sink").size() == 3; }))
        << log->all();
    std::vector<testkit::delivery> video, audio;
    // Told apart by size, since "aac" has 3 bytes while the video samples have 6 and 1. The checks
    // thus need no order between the two stream links.
    for (auto &d : testkit::deliveries("t_sink")) (d.size == 3 ? audio : video).push_back(d);
    ASSERT_EQ(video.size(), 2u);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(video[0].flags, 1u);
    EXPECT_EQ(static_cast<uint64_t>(video[0].time_stamp), big);
    EXPECT_EQ(video[0].sample_id, 0x1234567890ull);
    EXPECT_EQ(video[0].size, 6u);
    EXPECT_EQ(video[0].format, vf) << "SPS and PPS with every byte value intact";
    EXPECT_EQ(std::string(video[0].type->minor.data, video[0].type->minor.len), "h264/nal");
    EXPECT_EQ(video[1].size, 1u);
    EXPECT_EQ(video[1].sample_id, 3u);
    EXPECT_EQ(audio[0].format, af);
    EXPECT_EQ(std::string(audio[0].type->major.data, audio[0].type->major.len), "audio");
    EXPECT_EQ(audio[0].flags, 2u);
    EXPECT_TRUE(log->any_contains("invalid sample-data-size[24]"));
    EXPECT_TRUE(log->any_contains("invalid sample-data-size[28]"));

    // A format notice of the camera gives the stream a new type.
    std::string nf = vf;
    nf[8] = 'Q';  // same length, other bytes
    utp_link_info oi{};
    // The notice has to name the stream by the id that the app's end of the link has, which is the
    // peer id as seen from the camera.
    ASSERT_EQ(utp_link_get_info(cam.link_of(&camera::opened, 0), &oi), 0);
    EXPECT_GT(cam.send(&camera::ctrls, 0,
                       params_text({{"mutp.event.type", "ctrl"},
                                    {"mutp.event.sub", "notify.format"},
                                    {"notify.format.data", nf},
                                    {"mutp.event.target.link_id", std::to_string(oi.peer_link_id)}})),
              0);
    EXPECT_GT(cam.send(&camera::opened, 0, record(0, big + 160, 5, "after")), 0);
    ASSERT_TRUE(test_support::eventually([] { return testkit::deliveries("t_sink").size() == 4; }))
        << log->all();
    EXPECT_EQ(testkit::deliveries("t_sink").back().format, nf);

    // The control link closing after it connected ends the channel without "destroy.info".
    cam.close(&camera::ctrls, 0);
    EXPECT_TRUE(test_support::eventually([&] { return channels(family, true) == 0; })) << log->all();
    EXPECT_FALSE(log->any_contains("before it connected"));
    std::lock_guard<std::mutex> g(g_asks_mutex);
    EXPECT_EQ(g_destroy_infos, std::vector<std::string>{"<none>"});
}

// Global because the clock seam is a plain function pointer whose lambda captures nothing, and
// atomic because the test advances it while the family may read it on its own thread.
std::atomic<uint64_t> g_clock{1000};

// Nothing answers the control link's tunnel: once the tunnel gives up (on a clock the test
// moves) the channel ends with "network.connect.failed" for the engine.
TEST_F(FmutpRoad, ControlLinkClosingBeforeItsTunnelConnectedTellsTheEngine) {
    // Replaces the module from SetUp, whose family was created with the usual hooks. The pointer
    // is cleared so that TearDown does not destroy it again should the new module fail.
    ASSERT_EQ(media_module_destroy(module), 0);
    module = nullptr;
    // Static, because the family made here keeps running until TearDown, after the locals of the
    // test body are gone.
    static utp_seams seams{};
    seams.clock = [](void *) -> uint64_t { return g_clock.load(); };
    seams.local_ip = 0x7f000001;
    seams.no_wait = 1;
    // Drops each datagram that passes the filter, so the tunnel can't get an answer, whatever may
    // listen on the port.
    seams.filter.fn = [](void *, mtunnel_datagram *) -> int64_t { return mtunnel_filter_drop; };
    static const fmutp_test_hooks hooks{loopback_create, &seams};
    fmutp__set_test_hooks(&hooks);
    module = make_module("", &family);
    // The usual hooks return as soon as the family exists; it goes on with the seams it was
    // created with.
    fmutp__set_test_hooks(&g_hooks);
    ASSERT_NE(family, nullptr);
    ASSERT_NE(make("mutp_recv", {{"src", "mutp://127.0.0.1:9/live"}}), nullptr);
    // Each round moves the clock by 500 and sleeps 1 ms of real time, so up to 4000 rounds cover
    // 2000000 units of the test's clock in a few seconds. The loop ends early once the channel is
    // gone.
    for (int i = 0; i < 4000 && channels(family, true) != 0; ++i) {
        g_clock += 500;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(channels(family, true), 0u) << log->all();
    std::lock_guard<std::mutex> g(g_asks_mutex);
    EXPECT_EQ(g_destroy_infos, std::vector<std::string>{"network.connect.failed"});
}

TEST_F(FmutpRoad, RefusedStreamTextsReleaseTheCamerasLink) {
    media_channel *recv = connect();
    ASSERT_NE(recv, nullptr);
    const std::string vf = h264_format();
    struct row {
        const char *what;
        std::string text;
    };
    // Each row spoils one aspect of a stream text. The lengths are chosen so that the intended
    // check is the one that bites: "short format" states 300 for its 300 bytes, so the two agree
    // and just the size is wrong.
    const std::vector<row> rows = {
        {"no sub", istream_text("video", "h264/nal", vf, vf.size(), false)},
        {"valid length above the format", istream_text("video", "h264/nal", vf, vf.size() + 1)},
        {"short format", istream_text("video", "h264/nal", vf.substr(0, 300), 300)},
        {"SPS of 200 bytes", istream_text("video", "h264/nal", h264_format(200), vf.size())},
        {"no control link id",
         params_text({{"mutp.type", "istream"}, {"major", "video"}, {"sub", "h264/nal"}})},
        {"unknown type", params_text({{"mutp.type", "stream"}})},
    };
    // A refused link still takes an index at the camera, so row i is link i and the text sent
    // after the loop has index rows.size(). Every row must end in a release without the link
    // having been connected.
    for (size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(cam.open_istream(0, rows[i].text, false), static_cast<int64_t>(i)) << rows[i].what;
        EXPECT_TRUE(test_support::eventually([&] {
            return cam.flag(&camera::opened, i, &camera::lk::released);
        })) << rows[i].what
            << log->all();
        EXPECT_FALSE(cam.flag(&camera::opened, i, &camera::lk::connected)) << rows[i].what;
    }
    EXPECT_EQ(ostreams(recv), 0u);
    // A text over 1024 bytes is refused before it is read.
    const std::string big = params_text({{"mutp.type", "istream"}, {"pad", std::string(1100, 'p')}});
    ASSERT_GE(cam.open_istream(0, big, false), 0);
    EXPECT_TRUE(test_support::eventually(
        [&] { return cam.flag(&camera::opened, rows.size(), &camera::lk::released); }));
    // So is an event text over 1024 bytes; the control link stays.
    ASSERT_GT(cam.send(&camera::ctrls, 0,
                       params_text({{"mutp.event.type", "ctrl"},
                                    {"mutp.event.sub", "idr"},
                                    {"pad", std::string(1100, 'p')}})),
              0);
    EXPECT_TRUE(test_support::eventually([&] { return log->any_contains("refused an event text of"); }));
    // An oversized event costs just that event, whereas an oversized stream text costs its link.
    EXPECT_FALSE(cam.flag(&camera::ctrls, 0, &camera::lk::released));
    EXPECT_EQ(channels(family, true), 1u);
}

// The app's sending channel towards the camera (talk-back).
class FmutpSend : public FmutpRoad {
  protected:
    // Opens the producer's stream first and then creates the sending channel under the same name
    // "t", so the channel has a stream to announce. It returns once the camera has the stream's
    // text and the link shows state 4, which the tests wait for before they write. It is a void
    // function because the ASSERT macros demand that.
    void link_up(const char *major, const char *minor, const std::string &fmt) {
        src = make("t_src", {{"name", "t"}});
        ASSERT_NE(src, nullptr);
        os = testkit::src_open(src, major, minor, fmt.data(), fmt.size());
        ASSERT_NE(os, nullptr);
        send = make("mutp_send", {{"src", url()}, {"name", "t"}});
        ASSERT_NE(send, nullptr);
        ASSERT_TRUE(test_support::eventually([&] { return cam.texts(false).size() == 1; })) << log->all();
        ASSERT_TRUE(test_support::eventually([&] { return stream_state() == 4; })) << log->all();
    }
    // State of the first stream's primary link. It gives 0 while there is no stream, record or
    // link yet, or when the query fails, so it can be polled right after the channel's creation.
    // The channel's mutex keeps the list and the record in place during the look; `send` must not
    // be null.
    uint64_t stream_state() {
        std::lock_guard<std::mutex> g(send->mutex);
        media_istream *is = send->istreams;
        fmutp_stream_link_data *r = is ? fmutp_record_of(is) : nullptr;
        utp_link_info i{};
        return r && r->primary && utp_link_get_info(r->primary, &i) == 0 ? i.state : 0;
    }
    // Writes one sample through the producer and expects success. The spec just points at
    // `payload`, which stays alive for the length of the call.
    void write(uint64_t id, int64_t ts, const std::string &payload, uint64_t flags = 0) {
        testkit::write_spec w;
        w.ostream = os;
        w.sample_id = id;
        w.time_stamp = ts;
        w.flags = flags;
        w.size = payload.size();
        w.payload = payload.data();
        EXPECT_EQ(testkit::src_write(src, w), 0);
    }
    // Parses the stream messages the camera received. The views are parsed from the strings in
    // `*keep`, so the caller must keep that vector alive and unchanged for as long as it reads
    // their payloads.
    std::vector<fmutp_sample_view> at_camera(std::vector<std::string> *keep) {
        *keep = cam.msgs(&camera::incoming, 0);
        std::vector<fmutp_sample_view> out;
        for (auto &m : *keep) {
            fmutp_sample_view v{};
            EXPECT_EQ(fmutp_sample_parse(reinterpret_cast<const uint8_t *>(m.data()), m.size(), &v), 0);
            out.push_back(v);
        }
        return out;
    }
    // Counts the testkit's own record of events at the producer, where names carry the prefix
    // "ctrl.". asked() holds the same asks without the prefix but with the rate, so tests use this
    // one to wait and the other to compare values.
    size_t asks(const char *what) {
        size_t n = 0;
        for (auto &e : testkit::events_of("event", "t_src")) n += e == what;
        return n;
    }
    // Messages of control link 0 as maps. That is the sending channel's link just as long as the
    // test has no receiving channel connected before it.
    std::vector<std::map<std::string, std::string>> events() {
        std::vector<std::map<std::string, std::string>> out;
        for (auto &m : cam.msgs(&camera::ctrls, 0)) out.push_back(parsed(m));
        return out;
    }
    // Plain pointers without ownership: what a test does not destroy itself goes with its module
    // in TearDown.
    media_channel *src = nullptr, *send = nullptr;
    media_ostream *os = nullptr;
};

TEST_F(FmutpSend, TalkBackTextsAndRecords) {
    const std::string af = rtdp_cam::aac_format();
    link_up("audio", "aac/adts", af);
    EXPECT_EQ(cam.texts(true).at(0),
              "mutp.type=channel\r\nmutp.src=" + url() + "\r\nmutp.channel.class.from=mutp_send");
    auto m = parsed(cam.texts(false).at(0));
    EXPECT_EQ(m["mutp.type"], "istream");
    EXPECT_EQ(m["major"], "audio");
    EXPECT_EQ(m["sub"], "aac/adts");
    EXPECT_EQ(m["format"], af);
    EXPECT_EQ(m["format_valid_len"], "40");
    // The text names the control link by the id its reader knows. Here the camera reads, so it is
    // the camera's own id; in istream_text() the app reads, so the peer id is used.
    EXPECT_EQ(m["mutp.ctrl_link_id"], std::to_string(cam.ctrl_own_id(0)));
    const int64_t big = (int64_t(1) << 32) + 7;
    // Ten samples with ids 3 to 12, of which just the first carries flag 1. The time stamp is big
    // + id, so sample i at the camera has id 3 + i and time big + 3 + i.
    for (uint64_t id = 3; id <= 12; ++id) write(id, big + int64_t(id), "abc", id == 3 ? 1 : 0);
    std::vector<std::string> keep;
    ASSERT_TRUE(test_support::eventually([&] { return cam.msgs(&camera::incoming, 0).size() >= 10; }))
        << log->all();
    auto got = at_camera(&keep);
    ASSERT_EQ(got.size(), 10u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, 3 + i);
        EXPECT_EQ(got[i].time_stamp, static_cast<uint64_t>(big) + 3 + i);
        // Bits 3 to 7 hold the number of extension words, so zero here means that the payload
        // follows the head directly.
        EXPECT_EQ(got[i].flags & 0xf8u, 0u);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(got[i].payload), got[i].size), "abc");
    }
    EXPECT_EQ(keep[0].size(), 27u) << "a 24-byte head, no extension words";
    EXPECT_EQ(got[0].flags & 3u, 1u);
    EXPECT_EQ(asks("ctrl.idr"), 0u) << "AAC is never watched for key frames";
}

TEST_F(FmutpSend, KeyFrameWatchRatesAndFormatNotices) {
    const std::string vf = h264_format();
    link_up("video", "h264/nal", vf);
    // Send-ready: one key frame asked.
    ASSERT_TRUE(test_support::eventually([&] { return asks("ctrl.idr") == 1; })) << log->all();
    // Each unit is a 4-byte big-endian length followed by that many bytes. The low five bits of
    // the first byte give the H.264 unit type: 0x41 gives 1, 0x67 gives 7 (SPS), 0x68 gives 8
    // (PPS) and 0x65 gives 5 (IDR).
    const std::string p_unit("\0\0\0\x02\x41\x9a", 6);  // type 1
    // The IDR unit comes last on purpose: a watch that looked at the first unit alone would see an
    // SPS and go on asking. The lengths are passed to the strings because the literals contain
    // zero bytes.
    const std::string sps_pps_idr = std::string("\0\0\0\x02\x67\x42", 6) +
                                    std::string("\0\0\0\x02\x68\xce", 6) +
                                    std::string("\0\0\0\x02\x65\x88", 6);  // SPS, PPS, then IDR
    // The asks are 32 samples apart, so the next one after the 65th would fall on the 97th, beyond
    // these 70. With the one from send-ready that makes four.
    for (uint64_t i = 1; i <= 70; ++i) write(i, int64_t(i) * 40, p_unit);
    // Asked at the 1st, 33rd and 65th sample without an IDR unit.
    EXPECT_EQ(asks("ctrl.idr"), 1u + 3u);
    write(71, 71 * 40, sps_pps_idr);
    // These 69 samples span more than two intervals of 32, so a watch that was still running would
    // have asked again.
    for (uint64_t i = 72; i <= 140; ++i) write(i, int64_t(i) * 40, p_unit);
    EXPECT_EQ(asks("ctrl.idr"), 4u) << "the watch ends at the first IDR";

    // Rates the camera asks for follow the rule (64..1024), the same result asks once.
    utp_link_info si{};
    ASSERT_EQ(utp_link_get_info(cam.link_of(&camera::incoming, 0), &si), 0);
    // Sends a rate request to the app. The stream is named by the peer id of the camera's incoming
    // link, which is the id of the app's end.
    auto mbw = [&](const std::string &kbps) {
        return cam.send(&camera::ctrls, 0,
                        params_text({{"mutp.event.type", "ctrl"},
                                     {"mutp.event.sub", "mbw"},
                                     {"kbps", kbps},
                                     {"mutp.event.target.link_id", std::to_string(si.peer_link_id)}}));
    };
    // 2000 is cut to 1024, the second 2000 gives 1024 again and asks nothing, 30 is raised to the
    // 64 from the module's configuration, and 500 passes unchanged. Four requests thus lead to
    // three asks.
    ASSERT_GT(mbw("2000"), 0);
    ASSERT_GT(mbw("2000"), 0);
    ASSERT_GT(mbw("30"), 0);
    ASSERT_GT(mbw("500"), 0);
    ASSERT_TRUE(test_support::eventually([&] { return asks("ctrl.mbw") == 3; })) << log->all();
    std::vector<std::string> rates;
    // The list also holds the key frame asks from above, so just the rates are compared, in their
    // order.
    for (auto &a : asked())
        if (a.rfind("mbw", 0) == 0) rates.push_back(a);
    EXPECT_EQ(rates, (std::vector<std::string>{"mbw=1024", "mbw=64", "mbw=500"}));
    // "mbw" naming no stream link is ignored.
    ASSERT_GT(
        cam.send(&camera::ctrls, 0,
                 params_text({{"mutp.event.type", "ctrl"}, {"mutp.event.sub", "mbw"}, {"kbps", "500"}})),
        0);
    EXPECT_TRUE(test_support::eventually([&] { return log->any_contains("mbw names no stream link"); }));

    // A same-length format change sends one "notify.format" with the new bytes.
    std::string nf = vf;
    nf[8] = 'Q';
    ASSERT_EQ(testkit::src_set_format(src, os, nf.data(), nf.size()), 0);
    // Two samples follow the change, so a notice repeated with each sample would show up in the
    // count below.
    write(200, 8000, p_unit);
    write(201, 8040, p_unit);
    ASSERT_TRUE(test_support::eventually([&] {
        for (auto &e : events())
            if (e["mutp.event.sub"] == "notify.format") return true;
        return false;
    })) << log->all();
    size_t notices = 0;
    for (auto &e : events())
        if (e["mutp.event.sub"] == "notify.format") {
            ++notices;
            EXPECT_EQ(e["notify.format.data"], nf);
            // Opposite direction to the rate requests: the camera reads this notice, so it names
            // the camera's own link id.
            EXPECT_EQ(e["mutp.event.target.link_id"], std::to_string(si.link_id));
        }
    EXPECT_EQ(notices, 1u);
}

// A stream relayed by the camera (here the relay) and the mirror link its source opens through
// the relay as proxy: the mirror joins the relayed record, relayed data is dropped while it is
// attached, and only its samples count as direct; a closed mirror keeps the record, a closed
// primary link takes record and stream with it.
TEST_F(FmutpRoad, MirrorJoinsTheRelayedRecord) {
    media_channel *recv = connect();
    ASSERT_NE(recv, nullptr);
    const std::string af = rtdp_cam::aac_format();
    const std::string ctrl = std::to_string(cam.ctrl_peer_id(0));
    // A second camera plays the stream's origin, while `cam` plays the relay. The fixture does not
    // know it, so the test stops it itself at the end.
    camera source;
    ASSERT_TRUE(source.start());
    const int64_t primary = cam.open_istream(0,
                                             params_text({{"mutp.type", "istream"},
                                                          {"major", "audio"},
                                                          {"sub", "aac/adts"},
                                                          {"format", af},
                                                          {"format_valid_len", "40"},
                                                          {"mutp.ctrl_link_id", ctrl},
                                                          {"mutp.from.id", source.id},
                                                          {"mutp.from.link_id", "777"}}),
                                             true);
    ASSERT_EQ(primary, 0);
    ASSERT_TRUE(test_support::eventually([&] {
        return cam.flag(&camera::opened, 0, &camera::lk::connected);
    })) << log->all();
    ASSERT_TRUE(test_support::eventually([&] { return ostreams(recv) == 1; }));
    EXPECT_GT(cam.send(&camera::opened, 0, record(0, 10, 1, "relayed1")), 0);
    ASSERT_TRUE(test_support::eventually([] { return testkit::deliveries("t_sink").size() == 1; }))
        << log->all();

    std::string app_id;
    {
        media__global_guard g(MLOG_AT);
        app_id = fmutp_factory_data_of(family)->p2pid;
    }
    // Text of the mirror link. The app finds the relayed record by three values: the relay's id,
    // the control link with that relay, and the link id "777". The last is a number made up for
    // the test, which has to equal the "mutp.from.link_id" of the relayed stream.
    auto mirror_text = [&](const std::string &relay_id) {
        return params_text({{"mutp.type", "istream"},
                            {"major", "audio"},
                            {"sub", "aac/adts"},
                            {"format", af},
                            {"format_valid_len", "40"},
                            {"mutp.mirror.id", relay_id},
                            {"mutp.mirror.ctrl_link_id", ctrl},
                            {"mutp.mirror.link_id", "777"}});
    };
    // A mirror naming a relay the app has no control link with is released.
    ASSERT_EQ(source.dial("127.0.0.1", cam.port(), mirror_text(utp_test::random_id("9nobody")), app_id), 0);
    EXPECT_TRUE(test_support::eventually([&] {
        return source.flag(&camera::opened, 0, &camera::lk::released);
    })) << log->all();
    // The same text with the real relay's id is accepted. The index is 1 because the released
    // attempt before it took 0.
    ASSERT_EQ(source.dial("127.0.0.1", cam.port(), mirror_text(cam.id), app_id), 1);
    ASSERT_TRUE(test_support::eventually([&] {
        return source.flag(&camera::opened, 1, &camera::lk::connected);
    })) << log->all();
    EXPECT_EQ(ostreams(recv), 1u) << "joined, no second output stream";
    EXPECT_GT(cam.send(&camera::opened, 0, record(0, 20, 2, "relayed2")), 0);
    EXPECT_GT(source.send(&camera::opened, 1, record(0, 30, 3, "direct03")), 0);
    ASSERT_TRUE(test_support::eventually([] { return testkit::deliveries("t_sink").size() >= 2; }))
        << log->all();
    // The relayed one arrived too (the two tunnels keep no order between them) and was dropped.
    ASSERT_TRUE(test_support::eventually([&] {
        std::lock_guard<std::mutex> g(recv->mutex);
        fmutp_stream_link_data *r = recv->ostreams ? fmutp_record_of(recv->ostreams) : nullptr;
        utp_link_info i{};
        // Both relayed samples count as received on the primary link, also the dropped one.
        // Waiting for 2 makes the check of ids below meaningful, as sample 2 could otherwise be
        // absent merely because it was still on its way.
        return r && r->primary && utp_link_get_info(r->primary, &i) == 0 && i.received_messages == 2;
    })) << log->all();
    EXPECT_TRUE(test_support::eventually([&] { return recv->p2p_samples.load() == 1; }));
    {
        std::vector<uint64_t> ids;
        for (auto &d : testkit::deliveries("t_sink")) ids.push_back(d.sample_id);
        EXPECT_EQ(ids, (std::vector<uint64_t>{1, 3}));
        EXPECT_EQ(recv->p2p_samples.load(), 1u);
        // Just the 8 bytes of "direct03" count; the relayed samples add nothing to the direct
        // counters.
        EXPECT_EQ(recv->p2p_bytes.load(), 8u);
        EXPECT_NE(recv->flags.load() & media_channel_flag_p2p, 0u);
    }
    // A closed mirror keeps the record: the relayed data flows again.
    source.close(&camera::opened, 1);
    // Sample 4 may be sent only after the record has let go of the mirror, since relayed data is
    // dropped as long as one is attached.
    ASSERT_TRUE(test_support::eventually([&] {
        std::lock_guard<std::mutex> g(recv->mutex);
        fmutp_stream_link_data *r = recv->ostreams ? fmutp_record_of(recv->ostreams) : nullptr;
        return r && !r->mirror_link;
    })) << log->all();
    EXPECT_GT(cam.send(&camera::opened, 0, record(0, 40, 4, "relayed4")), 0);
    ASSERT_TRUE(test_support::eventually([] { return testkit::deliveries("t_sink").size() == 3; }))
        << log->all();
    // The direct flag follows the write of the sample (after its delivery).
    EXPECT_TRUE(test_support::eventually([&] { return (recv->flags.load() & media_channel_flag_p2p) == 0; }));
    EXPECT_EQ(recv->p2p_samples.load(), 1u);
    // A closed primary link takes record and stream with it.
    cam.close(&camera::opened, 0);
    EXPECT_TRUE(test_support::eventually([&] { return ostreams(recv) == 0; })) << log->all();
    source.stop();
}

TEST_F(FmutpRoad, ChannelKbpsRangeIsOrdered) {
    struct row {
        const char *min, *max;
        int64_t want_min, want_max;
    };
    // A minimum above the maximum is lowered to it, so 500/200 becomes 200/200. An ordered pair
    // stays as it is, and 0/0 falls back to 64, set in the module's configuration, and 1024.
    for (const row &r : {row{"500", "200", 200, 200}, row{"100", "900", 100, 900}, row{"0", "0", 64, 1024}}) {
        media_channel *c =
            make("mutp_recv", {{"src", url()}, {"video.min_kbps", r.min}, {"video.max_kbps", r.max}});
        ASSERT_NE(c, nullptr);
        {
            // The guard must end before the channel is destroyed below, because it holds a mutex
            // that lives inside the channel.
            std::lock_guard<std::mutex> g(c->mutex);
            fmutp_channel_data *cd = fmutp_channel_data_of(c);
            ASSERT_NE(cd, nullptr);
            EXPECT_EQ(cd->video_min_kbps, r.want_min) << r.min << "/" << r.max;
            EXPECT_EQ(cd->video_max_kbps, r.want_max) << r.min << "/" << r.max;
        }
        EXPECT_EQ(media_channel_destroy(c, nullptr), 0);
    }
}

// "p2pex.get_status": the status text of the stream's tunnel into the caller's registered buffer;
// parameters naming raw addresses or ids of other kinds reach no memory.
TEST_F(FmutpSend, StatusOfTheStreamsTunnel) {
    // Filled with a known byte, so that a single byte written by a refused call shows up in the
    // comparison with `untouched`.
    std::string buf(1024, 'Q');
    const std::string untouched = buf;
    uint64_t size = buf.size();
    media_channel *sink = make("t_sink", {{"name", "s"}});
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(fmutp_send_channel_get_status(sink, buf.data(), &size), -1) << "not a sending channel";
    link_up("audio", "aac/adts", rtdp_cam::aac_format());
    std::string full(4096, 'Q');
    size = full.size();
    ASSERT_EQ(fmutp_send_channel_get_status(send, full.data(), &size), 0) << log->all();
    // The size comes back as the length of the text without its terminating zero, so it has to
    // stay below the capacity.
    ASSERT_LT(size, full.size());
    EXPECT_EQ(std::strlen(full.c_str()), size);
    full.resize(size);
    EXPECT_EQ(full.rfind("urgent_send_speed = ", 0), 0u) << full;
    EXPECT_NE(full.find("\nlose = "), std::string::npos) << full;

    // Differs from the buffer's 1024 bytes, so a changed size is noticed, yet lies below them, so
    // the same value serves as a valid capacity for the accepted call further down.
    const uint64_t size_sentinel = 1000;
    size = size_sentinel;
    // The parameters carry registered ids instead of addresses. Each id belongs to a kind, here
    // buffer or size, and the rows below try ids that exist but have the wrong kind.
    const uint64_t buf_id = media_handle_put(fmutp_handle_buffer, buf.data(), nullptr);
    const uint64_t size_id = media_handle_put(fmutp_handle_size, &size, nullptr);
    uint64_t record_id = 0;
    {
        std::lock_guard<std::mutex> g(send->mutex);
        fmutp_stream_link_data *r = fmutp_record_of(send->istreams);
        ASSERT_NE(r, nullptr);
        // A live id of a third kind: it names a real object, so just the check of the kind can
        // refuse it.
        record_id = r->handle;
    }
    const std::string raw_buf = std::to_string(reinterpret_cast<uintptr_t>(buf.data()));
    const std::string raw_size = std::to_string(reinterpret_cast<uintptr_t>(&size));
    const std::string b = std::to_string(buf_id), sz = std::to_string(size_id),
                      rec = std::to_string(record_id);
    struct forged {
        const char *what;
        std::vector<std::pair<std::string, std::string>> kv;
    };
    const forged rows[] = {
        {"raw addresses", {{"buffer", raw_buf}, {"buffer_size", raw_size}}},
        {"record id as buffer", {{"buffer", rec}, {"buffer_size", sz}}},
        {"kinds swapped", {{"buffer", sz}, {"buffer_size", b}}},
        {"no size", {{"buffer", b}}},
        {"id of nothing", {{"buffer", "987654321"}, {"buffer_size", sz}}},
    };
    // Sends the command as an engine would, with the values as text. The 16 is the length of the
    // command's name.
    auto ctrl = [&](const std::vector<std::pair<std::string, std::string>> &kv) {
        const std::string text = params_text(kv);
        media_params *p = media_params_create(text.size(), text.data());
        const int64_t r = media_channel_ctrl(send, 16, "p2pex.get_status", nullptr, nullptr, p, nullptr);
        if (p) media_params_destroy(p);
        return r;
    };
    for (const forged &f : rows) {
        EXPECT_EQ(ctrl(f.kv), -1) << f.what;
        EXPECT_EQ(buf, untouched) << f.what;
        EXPECT_EQ(size, size_sentinel) << f.what;
    }
    EXPECT_EQ(ctrl({{"buffer", b}, {"buffer_size", sz}}), 0);
    EXPECT_EQ(size, std::strlen(buf.c_str()));
    EXPECT_EQ(buf.rfind("urgent_send_speed = ", 0), 0u) << buf;
    // Once the ids are dropped, the very call that just succeeded must fail and leave buffer and
    // size alone, so the caller can release its memory after the drop.
    media_handle_drop(buf_id);
    media_handle_drop(size_id);
    buf = untouched;
    size = size_sentinel;
    EXPECT_EQ(ctrl({{"buffer", b}, {"buffer_size", sz}}), -1) << "dropped ids name nothing";
    EXPECT_EQ(buf, untouched);
}

// Adds nothing to FmutpSend; it gives the threaded test a suite name of its own.
class FmutpConcurrency : public FmutpSend {};

// Samples flow in both directions while the camera's notices arrive and the channels are
// destroyed mid-stream: the camera's records reach the receiving channel on the family thread, a
// producer thread writes into the sending channel, rate and format notices cross it, and the
// closing links' notices cross both.
TEST_F(FmutpConcurrency, ChannelsDestroyedMidStreamWhileNoticesArrive) {
    media_channel *recv = connect();
    ASSERT_NE(recv, nullptr);
    const std::string af = rtdp_cam::aac_format(), vf = h264_format();
    ASSERT_EQ(cam.open_istream(0, istream_text("audio", "aac/adts", af, af.size()), true), 0);
    ASSERT_TRUE(test_support::eventually([&] {
        return cam.flag(&camera::opened, 0, &camera::lk::connected);
    })) << log->all();
    // The receiving channel connected first and holds control link 0 at the camera, so the sending
    // channel's control link is number 1, the one the notices go to.
    link_up("video", "h264/nal", vf);
    utp_link_info si{};
    ASSERT_EQ(utp_link_get_info(cam.link_of(&camera::incoming, 0), &si), 0);

    std::atomic<bool> stop{false};
    // Sends until it is told to stop or the link is gone, which shows as a negative result. The
    // pause after each 64th sample lets the other side keep up, and the upper bound ends the loop
    // in any case.
    std::thread camera_side([&] {
        for (uint64_t id = 0; id < 100000 && !stop.load(); ++id) {
            if (cam.send(&camera::opened, 0, record(0, id * 23, id, "aac-frame")) < 0) break;
            if (id % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread notices([&] {
        std::string nf = vf;
        for (int i = 0; i < 100000 && !stop.load(); ++i) {
            // Even rounds send a rate and odd ones a key frame request. Successive rates differ
            // (100, 102, 104 and so on) and lie within 64 to 1024, so the rule that an equal
            // result asks once does not swallow them.
            const bool rate = i % 2 == 0;
            nf[8] = static_cast<char>('A' + i % 20);
            const std::string text =
                rate ? params_text({{"mutp.event.type", "ctrl"},
                                    {"mutp.event.sub", "mbw"},
                                    {"kbps", std::to_string(100 + i % 500)},
                                    {"mutp.event.target.link_id", std::to_string(si.peer_link_id)}})
                     : params_text({{"mutp.event.type", "ctrl"}, {"mutp.event.sub", "idr"}});
            if (cam.send(&camera::ctrls, 1, text) < 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread producer([&] {
        std::string f = vf;
        for (uint64_t id = 3; id < 100000 && !stop.load(); ++id) {
            // Changes one byte of the format every 50 samples while the length stays the same,
            // which makes the sending channel issue format notices in between. `f` is the thread's
            // own copy.
            if (id % 50 == 0) {
                f[9] = static_cast<char>(id / 50);
                testkit::src_set_format(src, os, f.data(), f.size());
            }
            testkit::write_spec w;
            w.ostream = os;
            w.sample_id = id;
            w.size = 32;
            if (testkit::src_write(src, w) != 0) break;
        }
    });
    // EXPECT instead of ASSERT from here to the joins: leaving the test early would destroy
    // threads that can still be joined, and that ends the whole process.
    EXPECT_TRUE(test_support::eventually([] { return testkit::deliveries("t_sink").size() > 20; }, 10000));
    EXPECT_TRUE(test_support::eventually([&] { return cam.msgs(&camera::incoming, 0).size() > 20; }, 10000));
    // Both channels are destroyed while the three threads are still at work; `stop` is set just
    // afterwards. Setting it earlier would take away the overlap this test is about.
    EXPECT_EQ(media_channel_destroy(recv, nullptr), 0);
    EXPECT_EQ(media_channel_destroy(send, nullptr), 0);
    stop = true;
    // The threads refer to locals of this test such as `stop`, `si` and `vf`, so they have to be
    // joined before those go out of scope.
    camera_side.join();
    notices.join();
    producer.join();
    // The camera sees every link of the two channels released.
    EXPECT_TRUE(test_support::eventually([&] {
        return cam.flag(&camera::opened, 0, &camera::lk::released) &&
               cam.flag(&camera::ctrls, 0, &camera::lk::released) &&
               cam.flag(&camera::ctrls, 1, &camera::lk::released) &&
               cam.flag(&camera::incoming, 0, &camera::lk::released);
    })) << log->all();
}

// Two families: the app pushes to a second module's family, which makes the receiving channel
// for the link and an output stream per stream link.
TEST_F(FmutpSend, BetweenTwoFamilies) {
    media_factory *fam2 = nullptr;
    module2 = make_module("mutp.proxy.local=1", &fam2);
    ASSERT_NE(fam2, nullptr);
    // The second family's own port, which takes the camera's place in the URL. link_up() is of no
    // use here, since it waits for texts at the camera.
    const uint16_t port2 = utp_test::fixed_port(fmutp_factory_data_of(fam2)->instance);
    src = make("t_src", {{"name", "t"}});
    os = testkit::src_open(src, "audio", "aac/adts", rtdp_cam::aac_format().data(), 40);
    ASSERT_NE(os, nullptr);
    send = make("mutp_send", {{"src", "mutp://127.0.0.1:" + std::to_string(port2) + "/"}, {"name", "t"}});
    ASSERT_NE(send, nullptr);
    ASSERT_TRUE(test_support::eventually([&] { return stream_state() == 4; })) << log->all();
    // The test made no channel in the second family, so this one was created for the incoming
    // control link.
    EXPECT_EQ(channels(fam2, true), 1u);
    media_channel *recv2 = nullptr;
    {
        // The list of channels is read under the global guard. The pointer may be used just until
        // the sender is destroyed, because the channel goes away with its control link.
        media__global_guard g(MLOG_AT);
        recv2 = fmutp_factory_data_of(fam2)->recv_class->channels;
    }
    ASSERT_NE(recv2, nullptr);
    ASSERT_TRUE(test_support::eventually([&] { return ostreams(recv2) == 1; }));
    for (uint64_t id = 1; id <= 5; ++id) write(id, int64_t(id), "aac");
    // Gives 0 while there is no output stream, so it can be polled at any time as long as the
    // receiving channel exists.
    auto samples = [&] {
        media__global_guard g(MLOG_AT);
        return recv2->ostreams ? recv2->ostreams->samples : 0;
    };
    EXPECT_TRUE(test_support::eventually([&] { return samples() == 5; })) << log->all();
    // Destroying the sender releases the control link: the far channel goes with it.
    ASSERT_EQ(media_channel_destroy(send, nullptr), 0);
    // Cleared so that stream_state() and the other helpers can't reach the destroyed channel.
    send = nullptr;
    EXPECT_TRUE(test_support::eventually([&] { return channels(fam2, true) == 0; })) << log->all();
}

}  // namespace
