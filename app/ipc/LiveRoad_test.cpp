// The live road from end to end: the agent asks the stand-in service to play a camera, the service
// answers with the rtdp (or mutp) address of the stand-in camera program (on loopback), and the screen's
// answer to that builds a media engine with the live description, whose channel plays the camera
// to the app. The app's side of the engine is a recording sink: the engine hands it the camera's
// samples as encoded packs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "app/ipc/TAVUAgent.h"
#include "app/ipc/agent_testing.h"
#include "mmec/mec.h"
#include "mmec/mec_module.h"
#include "mmec/standin/standin.h"
#include "frtdp/_frtdp.h"
#include "mcore/test_support.h"
#include "mmedia/media_format.h"
#include "tools/cloud_stub/demo.h"
#include "tools/rtdp_peer/rtdp_camera_media.h"

using namespace ipc;
using namespace ipc::testing;

namespace {

// The camera program on a loopback port the system chooses; its output is read line by line.
class CameraProgram {
  public:
    // Starts it and waits for its "ready" line; the port it listens on, or 0.
    uint16_t start(uint64_t samples, double fps, const std::vector<std::string> &more = {}) {
        std::vector<std::string> args = {RTDP_PEER_PATH, "camera",
                                         "--id",         "1camone0000000000000000000000000",
                                         "--ip",         "127.0.0.1",
                                         "--port",       "0",
                                         "--samples",    std::to_string(samples),
                                         "--fps",        std::to_string(fps),
                                         "--seconds",    "60"};
        args.insert(args.end(), more.begin(), more.end());
        if (!prog_.start(args)) return 0;
        return test_support::ready_line_port(wait_line("\"ready\"", 10000));
    }

    // The next line holding `needle`, waiting at most `ms`; empty when none came.
    std::string wait_line(const std::string &needle, int ms) { return prog_.wait_line(needle, ms); }

    // Ends it; its wait status (-1 when it was not running).
    int stop() { return prog_.stop(); }

  private:
    test_support::child_program prog_;
};

std::string text_of(const len_str &s) {
    return s.data ? std::string(s.data, s.len) : std::string();
}

// One encoded pack the app received, copied during the callback.
struct Pack {
    std::string major, minor;
    uint64_t time_stamp = 0, sample_id = 0, flags = 0;
    std::string data;
    uint64_t width = 0, height = 0, sample_rate = 0;
    std::string sps, pps, config;
};

// What the live screen builds once the play request is answered: an engine with the live
// description of the URL, and the app's side of it, which records every event and pack.
class LiveView {
  public:
    ~LiveView() { close(); }

    // The screen's description, with the app endpoint asking for the encoded media (the view
    // decodes it itself).
    static std::string description(const std::string &url, int64_t buffering_ms, bool mute) {
        return "{src:[{url:\"" + url +
               "\"}], dst:[{url:\"data:/\",type:\"video/h264;audio/aac\",thread:\"istream\"}],"
               "trans:[{flow_ctrl:\"jitter\",jitter:{max:" +
               std::to_string(buffering_ms) +
               "},thread:\"istream\"}],speaker:{mute:" + std::to_string(mute ? 1 : 0) +
               "}, thread:\"channel\"}";
    }

    // The engine and its chl; false when either could not be made (the engine is then gone).
    bool open(const std::string &url) {
        static const std::string kEngine = "{canvas:{type:'yuv/420p',width:320,height:240}}";
        const mec_create_desc d{&LiveView::on_event, &LiveView::on_pack, this,
                                len_str{kEngine.size(), const_cast<char *>(kEngine.data())}};
        engine_ = mec_create(&d, nullptr);
        if (!engine_) return false;
        const std::string text = description(url, 3000, false);
        const len_str t{text.size(), const_cast<char *>(text.data())};
        chl_ = mec_chl_create(engine_, &t);
        if (chl_ <= 0) {
            close();
            return false;
        }
        return true;
    }
    void close() {
        if (engine_) {
            EXPECT_EQ(mec_destroy(engine_), 0);
        }
        engine_ = nullptr;
    }
    int64_t chl() const { return chl_; }

    std::vector<Pack> packs(const std::string &major) {
        std::lock_guard<std::mutex> g(m_);
        std::vector<Pack> out;
        for (auto &p : packs_)
            if (p.major == major) out.push_back(p);
        return out;
    }
    // "type:code" of every event so far.
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> g(m_);
        return events_;
    }
    bool has_event(const std::string &name) {
        for (auto &e : events())
            if (e == name) return true;
        return false;
    }

  private:
    static int64_t on_event(mec_obj *, mec_event *ev, void *ref) {
        auto *self = static_cast<LiveView *>(ref);
        std::lock_guard<std::mutex> g(self->m_);
        self->events_.push_back(text_of(ev->type) + ":" + text_of(ev->code));
        return 0;
    }
    static int64_t on_pack(mec_obj *, mec_pack *p, void *ref) {
        auto *self = static_cast<LiveView *>(ref);
        Pack a;
        a.major = text_of(p->type->major);
        a.minor = text_of(p->type->minor);
        a.time_stamp = p->time_stamp;
        a.sample_id = p->sample_id;
        a.flags = p->flags;
        a.data.assign(static_cast<const char *>(p->data), p->data_len);
        if (a.major == "video") {
            a.width = p->type->width;
            a.height = p->type->height;
            if (p->type->h264.sets.counts >= 2) {
                a.sps = text_of(p->type->h264.sets.sps);
                a.pps = text_of(p->type->h264.sets.pps);
            }
        } else {
            a.sample_rate = p->type->sample_rate;
            if (p->type->aac.counts >= 1) a.config = text_of(p->type->aac.config);
        }
        std::lock_guard<std::mutex> g(self->m_);
        self->packs_.push_back(std::move(a));
        return 0;
    }

    mec_obj *engine_ = nullptr;
    int64_t chl_ = 0;
    std::mutex m_;
    std::vector<std::string> events_;
    std::vector<Pack> packs_;
};

// The rtdp family's tunnels of the engines made while it lives run on a clock ten times as fast as
// the real one (their connect attempts give up within about a second).
class FastTunnelClock {
  public:
    FastTunnelClock() {
        seams_.clock = [](void *) -> uint64_t {
            static const auto start = std::chrono::steady_clock::now();
            return 1000 + 10 * static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         std::chrono::steady_clock::now() - start)
                                                         .count());
        };
        hooks_.seams = &seams_;
        frtdp__set_test_hooks(&hooks_);
    }
    ~FastTunnelClock() { frtdp__set_test_hooks(nullptr); }

  private:
    p2pex_seams seams_{};
    frtdp_test_hooks hooks_{};
};

// The engine's module is set up with the program's endpoint, rtdp and mutp families; the families not
// built yet (codecs, the other transports) are the engine's stand-ins, which this road never uses.
struct LiveRoad : AgentFixture {
    void SetUp() override {
        AgentFixture::SetUp();
        standin::reset();
        static mec_family table[mec_family_counts];
        for (uint64_t i = 0; i < mec_family_counts; ++i) table[i] = standin::families[i];
        for (const char *name : {"fmea.a", "frtdp.a", "fmutp.a"})
            for (uint64_t i = 0; i < mec_family_counts; ++i)
                if (std::strcmp(mec_families_production[i].file, name) == 0)
                    table[i] = mec_families_production[i];
        ASSERT_EQ(mec__families_set(table), 0);
    }
    void TearDown() override {
        // The last engine's end tears the module down; then the production table comes back.
        EXPECT_TRUE(test_support::eventually([] { return mec__families_set(nullptr) == 0; }, 10000));
        standin::reset();
        AgentFixture::TearDown();
    }
    // A screen that builds the view as soon as its play request is answered with a URL.
    ScreenPtr live_screen(LiveView &view) {
        ScreenPtr s = screen();
        s->react = [this, &view](const Call &c) {
            if (c.name != "PlayDone" || !c.ok || !c.text) return;
            opened = view.open(*c.text);
        };
        return s;
    }
    bool opened = false;
};

// The view got exactly the camera's packs of each kind, in order, with their kind, number, time
// stamp, key flag and bytes.
void expect_camera_packs(LiveView &view, const rtdp_cam::media_track &sent_video,
                         const rtdp_cam::media_track &sent_audio) {
    struct Kind {
        const char *major;
        const rtdp_cam::media_track &sent;
    } kinds[] = {{"video", sent_video}, {"audio", sent_audio}};
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.major);
        const std::vector<Pack> got = view.packs(k.major);
        ASSERT_EQ(got.size(), k.sent.samples.size());
        for (size_t i = 0; i < got.size(); ++i) {
            const rtdp_cam::media_sample_rec &want = k.sent.samples[i];
            EXPECT_EQ(got[i].minor, k.sent.sub) << i;
            EXPECT_EQ(got[i].sample_id, i);
            EXPECT_EQ(got[i].time_stamp, want.time_stamp) << i;
            // The key flag comes through; the graph's own bits (the direct path) stay inside.
            EXPECT_EQ(got[i].flags, want.key ? 1u : 0u) << i;
            EXPECT_EQ(got[i].data, want.payload) << i;
        }
    }
}

}  // namespace

// The camera's numbered samples of both kinds reach the app in order, each with its time stamp,
// id, key flag, payload and the stream's format, through the URL that the service gave.
TEST_F(LiveRoad, PlayRequestPlaysTheCameraToTheApp) {
    constexpr uint64_t kSamples = 100;
    constexpr double kFps = 50;
    CameraProgram cam;
    const uint16_t cam_port = cam.start(kSamples, kFps);
    ASSERT_NE(cam_port, 0);
    const std::string url = "rtdp://127.0.0.1:" + std::to_string(cam_port) + "/live";
    cloud_stub::Camera one = *svc->camera("1camone");
    one.play_url = url;
    svc->add_camera(one);

    sign_in();
    LiveView view;
    ScreenPtr s = live_screen(view);
    agent->TAVU_Play("1camone", "p1", 25, "rtdp", s);
    ASSERT_TRUE(wait_call(s, "PlayDone"));
    EXPECT_EQ(s->last("PlayDone").text, Text(url));
    ASSERT_TRUE(opened);
    EXPECT_GT(view.chl(), 0);

    // The engine's source channel announced itself to the camera with the URL.
    const std::string channel = cam.wait_line("\"channel\"", 10000);
    EXPECT_NE(channel.find("\"from\":\"rtdp_recv\""), std::string::npos) << channel;
    EXPECT_NE(channel.find("\"src\":\"" + url + "\""), std::string::npos) << channel;
    EXPECT_FALSE(cam.wait_line("\"streamed\"", 20000).empty());
    ASSERT_TRUE(test_support::eventually(
        [&] { return view.packs("video").size() >= kSamples && view.packs("audio").size() >= kSamples; },
        20000))
        << view.packs("video").size() << " video, " << view.packs("audio").size() << " audio";

    const rtdp_cam::media_track sent_video = rtdp_cam::synthetic_video(kSamples, kFps);
    const rtdp_cam::media_track sent_audio = rtdp_cam::synthetic_audio(kSamples);
    expect_camera_packs(view, sent_video, sent_audio);
    // The formats the camera announced.
    const std::vector<Pack> video = view.packs("video");
    const std::vector<Pack> audio = view.packs("audio");
    video_h264_fmt vf{};
    std::memcpy(&vf, sent_video.format.data(), std::min(sent_video.format.size(), sizeof vf));
    audio_aac_fmt af{};
    std::memcpy(&af, sent_audio.format.data(), std::min(sent_audio.format.size(), sizeof af));
    EXPECT_EQ(video.back().width, vf.width);
    EXPECT_EQ(video.back().height, vf.height);
    EXPECT_EQ(video.back().sps, std::string(reinterpret_cast<const char *>(vf.sps), vf.sps_len));
    EXPECT_EQ(video.back().pps, std::string(reinterpret_cast<const char *>(vf.pps), vf.pps_len));
    EXPECT_EQ(audio.back().sample_rate, af.sample_rate);
    EXPECT_EQ(audio.back().config, std::string(reinterpret_cast<const char *>(af.config), af.config_len));

    view.close();
    EXPECT_FALSE(view.has_event("close:network.connect.failed"));
    EXPECT_EQ(cam.stop(), 0);
}

// A URL whose camera is not there: the channel gives up and the engine tells the app why.
TEST_F(LiveRoad, CameraThatIsNotThereClosesTheChannel) {
    // A loopback port held by a socket that never answers.
    const int hole = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(hole, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(hole, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(hole, reinterpret_cast<sockaddr *>(&a), &len), 0);
    const std::string url = "rtdp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/live";
    cloud_stub::Camera two = *svc->camera("1camtwo");
    two.play_url = url;
    svc->add_camera(two);

    sign_in();
    LiveView view;
    ScreenPtr s = live_screen(view);
    {
        FastTunnelClock fast;
        agent->TAVU_Play("1camtwo", "p1", 25, "rtdp", s);
        ASSERT_TRUE(wait_call(s, "PlayDone"));
    }
    EXPECT_EQ(s->last("PlayDone").text, Text(url));
    ASSERT_TRUE(opened);
    EXPECT_TRUE(
        test_support::eventually([&] { return view.has_event("close:network.connect.failed"); }, 30000))
        << ::testing::PrintToString(view.events());
    EXPECT_TRUE(view.packs("video").empty());
    view.close();
    close(hole);
}

// The demo account with its camera peer: Front door plays live from the camera's "/live/<sn>" and
// goes on past the end of the media; a replay plays its seconds and the camera ends it.
TEST_F(LiveRoad, DemoCamerasPlayAndReplayFromTheCameraPeer) {
    CameraProgram cam;
    const uint16_t cam_port = cam.start(20, 50, {"--loop", "--replay-seconds", "1"});
    ASSERT_NE(cam_port, 0);
    const std::string at = "127.0.0.1:" + std::to_string(cam_port);
    cloud_stub::install_demo(*svc, at);
    make_agent();
    ScreenPtr who = screen({TAVUCallback::LoginDone});
    agent->TAVU_Login(std::nullopt, cloud_stub::kDemoUser,
                      TAVUMsgAgent::passwordDigest(cloud_stub::kDemoPassword), who);
    ASSERT_TRUE(wait_call(who, "LoginDone"));
    ASSERT_TRUE(who->last("LoginDone").ok);
    const std::string front = cloud_stub::demo_sn("Front door");
    // Garden's card is not ready: no recording there.
    ScreenPtr rec = screen();
    agent->TAVU_Record(cloud_stub::demo_sn("Garden"), rec);
    ASSERT_TRUE(wait_call(rec, "RecordDone"));
    EXPECT_FALSE(rec->last("RecordDone").ok);
    EXPECT_EQ(rec->last("RecordDone").text, Text("mcs_sdcard_not_ready"));

    LiveView live;
    ScreenPtr s = live_screen(live);
    agent->TAVU_Play(front, "p1", 25, "rtdp", s);
    ASSERT_TRUE(wait_call(s, "PlayDone"));
    EXPECT_EQ(s->last("PlayDone").text, Text("rtdp://" + at + "/live/" + front));
    ASSERT_TRUE(opened);
    const std::string channel = cam.wait_line("\"channel\"", 10000);
    EXPECT_NE(channel.find("\"from\":\"rtdp_recv\""), std::string::npos) << channel;
    EXPECT_NE(channel.find("\"src\":\"rtdp://" + at + "/live/" + front + "\""), std::string::npos) << channel;
    EXPECT_NE(channel.find("\"role\":\"live\""), std::string::npos) << channel;
    // Twice the media: ids and stamps go on.
    ASSERT_TRUE(test_support::eventually([&] { return live.packs("video").size() >= 40; }, 20000))
        << live.packs("video").size();
    const std::vector<Pack> video = live.packs("video");
    for (size_t i = 0; i < 40; ++i) {
        EXPECT_EQ(video[i].sample_id, i);
        EXPECT_EQ(video[i].time_stamp, 20 * i);
    }
    live.close();
    EXPECT_FALSE(cam.wait_line("\"closed\"", 10000).empty());

    LiveView replay;
    opened = false;
    ScreenPtr r = screen();
    r->react = [&](const Call &c) {
        if (c.name == "ReplayDone" && c.ok && c.text) opened = replay.open(*c.text);
    };
    agent->TAVU_Replay(front, "t1", "rtdp", r);
    ASSERT_TRUE(wait_call(r, "ReplayDone"));
    EXPECT_EQ(r->last("ReplayDone").text, Text("rtdp://" + at + "/replay/t1"));
    ASSERT_TRUE(opened);
    const std::string replayed = cam.wait_line("\"channel\"", 10000);
    EXPECT_NE(replayed.find("\"role\":\"replay\""), std::string::npos) << replayed;
    const std::string ended = cam.wait_line("\"closed\"", 15000);
    EXPECT_NE(ended.find("\"by\":\"camera\""), std::string::npos) << ended;
    EXPECT_NE(ended.find("\"video\":50"), std::string::npos) << ended;
    EXPECT_TRUE(test_support::eventually(
        [&] {
            for (const std::string &e : replay.events())
                if (e.rfind("close:", 0) == 0) return true;
            return false;
        },
        10000))
        << ::testing::PrintToString(replay.events());
    EXPECT_EQ(replay.packs("video").size(), 50u);
    replay.close();
    EXPECT_EQ(cam.stop(), 0);
}

// The demo account with a camera peer on the utp tunnel ("mutp://HOST:PORT"): the play request is
// answered with the camera's "mutp://" URL, the engine plays it through the mutp family, and the
// app's pack callback gets exactly the camera's packs of both kinds, in order; a replay plays its
// second and the camera ends it once the app acknowledged it.
TEST_F(LiveRoad, DemoCameraOnTheUtpTunnelPlaysThroughTheMutpFamily) {
    constexpr uint64_t kSamples = 60;
    constexpr double kFps = 50;
    CameraProgram cam;
    const uint16_t cam_port = cam.start(kSamples, kFps, {"--proto", "utp", "--replay-seconds", "1"});
    ASSERT_NE(cam_port, 0);
    const std::string at = "mutp://127.0.0.1:" + std::to_string(cam_port);
    cloud_stub::install_demo(*svc, at);
    make_agent();
    ScreenPtr who = screen({TAVUCallback::LoginDone});
    agent->TAVU_Login(std::nullopt, cloud_stub::kDemoUser,
                      TAVUMsgAgent::passwordDigest(cloud_stub::kDemoPassword), who);
    ASSERT_TRUE(wait_call(who, "LoginDone"));
    ASSERT_TRUE(who->last("LoginDone").ok);
    const std::string front = cloud_stub::demo_sn("Front door");
    const std::string url = at + "/live/" + front;

    LiveView view;
    ScreenPtr s = live_screen(view);
    agent->TAVU_Play(front, "p1", 25, "mutp", s);
    ASSERT_TRUE(wait_call(s, "PlayDone"));
    EXPECT_EQ(s->last("PlayDone").text, Text(url));
    ASSERT_TRUE(opened);
    const std::string channel = cam.wait_line("\"channel\"", 10000);
    EXPECT_NE(channel.find("\"from\":\"mutp_recv\""), std::string::npos) << channel;
    EXPECT_NE(channel.find("\"src\":\"" + url + "\""), std::string::npos) << channel;
    EXPECT_FALSE(cam.wait_line("\"streamed\"", 20000).empty());
    ASSERT_TRUE(test_support::eventually(
        [&] { return view.packs("video").size() >= kSamples && view.packs("audio").size() >= kSamples; },
        20000))
        << view.packs("video").size() << " video, " << view.packs("audio").size() << " audio";

    const rtdp_cam::media_track sent_video = rtdp_cam::synthetic_video(kSamples, kFps);
    const rtdp_cam::media_track sent_audio = rtdp_cam::synthetic_audio(kSamples);
    expect_camera_packs(view, sent_video, sent_audio);
    video_h264_fmt vf{};
    std::memcpy(&vf, sent_video.format.data(), std::min(sent_video.format.size(), sizeof vf));
    const std::vector<Pack> video = view.packs("video");
    EXPECT_EQ(video.back().sps, std::string(reinterpret_cast<const char *>(vf.sps), vf.sps_len));
    EXPECT_EQ(video.back().pps, std::string(reinterpret_cast<const char *>(vf.pps), vf.pps_len));
    view.close();
    EXPECT_FALSE(view.has_event("close:network.connect.failed"));
    EXPECT_FALSE(cam.wait_line("\"closed\"", 10000).empty());

    // A replay: its second of media once the peer acknowledged it, then the camera ends it.
    LiveView replay;
    opened = false;
    ScreenPtr r = screen();
    r->react = [&](const Call &c) {
        if (c.name == "ReplayDone" && c.ok && c.text) opened = replay.open(*c.text);
    };
    agent->TAVU_Replay(front, "t1", "mutp", r);
    ASSERT_TRUE(wait_call(r, "ReplayDone"));
    EXPECT_EQ(r->last("ReplayDone").text, Text(at + "/replay/t1"));
    ASSERT_TRUE(opened);
    const std::string replayed = cam.wait_line("\"channel\"", 10000);
    EXPECT_NE(replayed.find("\"role\":\"replay\""), std::string::npos) << replayed;
    const std::string ended = cam.wait_line("\"closed\"", 15000);
    EXPECT_NE(ended.find("\"by\":\"camera\""), std::string::npos) << ended;
    EXPECT_NE(ended.find("\"video\":50"), std::string::npos) << ended;
    EXPECT_TRUE(test_support::eventually(
        [&] {
            for (const std::string &e : replay.events())
                if (e.rfind("close:", 0) == 0) return true;
            return false;
        },
        10000))
        << ::testing::PrintToString(replay.events());
    EXPECT_EQ(replay.packs("video").size(), 50u);
    replay.close();
    EXPECT_EQ(cam.stop(), 0);
}
