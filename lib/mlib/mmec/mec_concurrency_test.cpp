// Engines and chls used from several threads at once: the app's calls, the sources' own threads,
// the family threads of incoming connections and the app's callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mmec/mec_test_support.h"
#include "mmedia/media_internal.h"

namespace {

using mec_test::answer;
using mec_test::app_event;
using mec_test::chl_create;
using mec_test::ctrl;
using strings = std::vector<std::string>;

const std::string kEngine = "{canvas:{type:'bgr/24',width:320,height:240}}";

media_channel *source_of(mec_obj *e, int64_t id) {
    mec__lock_guard g(MLOG_AT);
    mec_chl *c = mec__chl_find(e, id);
    return c && c->srcs ? c->srcs->channel : nullptr;
}

int64_t channel_events(const std::string &cls, const std::string &type) {
    int64_t n = 0;
    for (const auto &e : standin::events(cls)) n += e.type == type && e.target_kind == media_kind_channel;
    return n;
}

class MecChlConcurrency : public mec_test::engine_fixture {
  protected:
    void TearDown() override {
        if (media_lock_check_enabled()) {
            for (const app_event &a : app_.events()) EXPECT_EQ(a.locks_held, 0) << a.type << ":" << a.code;
        }
        mec_test::engine_fixture::TearDown();
    }
    mec_test::app app_;
};

// The chl goes while its source's thread is making the decoder its new stream needs: the decoder
// made for a chl that is gone is destroyed again.
TEST_F(MecChlConcurrency, ChlDestroyedWhileATransformIsMade) {
    mec_obj *e = create(app_, kEngine);
    ASSERT_TRUE(e);
    const int64_t id = chl_create(e, "{src:[{url:'rtdp://cam/a?manual=1&audio_ms=0'}],dst:[{url:'data:/'}]}");
    ASSERT_EQ(id, 1024);
    standin::gate_close("h264_decode", "create");
    ASSERT_EQ(standin::producer_step(source_of(e, id), 1), 0);
    ASSERT_TRUE(standin::gate_reached("h264_decode", "create", 10000));
    {
        mec__lock_guard g(MLOG_AT);
        mec_chl *c = mec__chl_find(e, id);
        ASSERT_TRUE(c && c->trans);
        EXPECT_EQ(c->trans->channel, nullptr) << "still being made";
    }
    EXPECT_EQ(mec_chl_destroy(e, id), 0);
    EXPECT_EQ(channel_events("rtdp_recv", "destroy"), 1);
    EXPECT_EQ(channel_events("h264_decode", "destroy"), 0);
    standin::gate_open("h264_decode", "create");
    EXPECT_TRUE(test_support::eventually([] { return channel_events("h264_decode", "destroy") == 1; }));
    EXPECT_TRUE(test_support::eventually([] { return standin::producers().empty(); }));
    EXPECT_TRUE(app_.events().empty());
    EXPECT_EQ(mec_chl_destroy(e, id), -2);
}

// Sources that destroy themselves on their own threads while the app asks the chl for figures,
// controls it and destroys it.
TEST_F(MecChlConcurrency, SourceDiesWhileTheAppUsesTheChl) {
    mec_obj *e = create(app_, kEngine);
    ASSERT_TRUE(e);
    std::mt19937 rng(7);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int built = 0;
    int closed_by_source = 0;
    for (int round = 0; round < 40 && std::chrono::steady_clock::now() < until; ++round) {
        const int after = 1 + static_cast<int>(rng() % 12);
        const std::string info = "r" + std::to_string(round);
        const int64_t id = chl_create(
            e, "{src:[{url:'rtdp://cam/a?video=500&audio_ms=4&destroy_after=" + std::to_string(after) +
                   "&info=" + info + "'}],dst:[{url:'data:/'}],trans:[{thread:'istream'}]}");
        if (id < 0) continue;  // the source was gone before the chl was built
        ++built;
        const int stop_at = static_cast<int>(rng() % 60);
        int64_t destroyed = 1;
        for (int i = 0; i < 200; ++i) {
            if (i == stop_at) {
                destroyed = mec_chl_destroy(e, id);
                break;
            }
            const answer q = ctrl(e, id, "query");
            if (q.status == -2) break;  // gone with its source
            EXPECT_EQ(q.status, 0);
            const answer p = ctrl(e, id, i % 2 ? "play" : "pause");
            EXPECT_TRUE(p.status == 0 || p.status == -2 || p.status == -3 || p.status == -23) << p.status;
        }
        if (destroyed == 1) destroyed = mec_chl_destroy(e, id);
        EXPECT_TRUE(destroyed == 0 || destroyed == -2) << destroyed;
        // A chl that its source took along told the app so, once, with the source's reason.
        test_support::eventually([&] {
            for (const auto &a : app_.events("close"))
                if (a.code == info) return true;
            return destroyed == 0;
        });
        int closes = 0;
        for (const auto &a : app_.events("close")) closes += a.code == info;
        EXPECT_LE(closes, 1);
        closed_by_source += closes;
    }
    EXPECT_GT(built, 10);
    EXPECT_TRUE(test_support::eventually([] { return standin::producers().empty(); }));
    for (const auto &a : app_.events())
        EXPECT_TRUE(a.type == "notify" || a.type == "close" || a.type == "link") << a.type;
    RecordProperty("closed_by_source", closed_by_source);
}

// An attached publisher comes and goes on its family thread while the app builds and destroys chls.
TEST_F(MecChlConcurrency, AttachRacesTheChlsLife) {
    const std::string params = "{vhosts:[{name:'live',type:'all'}]}";
    mec_obj *e = create(app_, kEngine, &params);
    ASSERT_TRUE(e);
    std::atomic<bool> stop{false};
    std::atomic<int> attached{0};
    std::thread incoming([&] {
        for (int i = 0; i < 60 && !stop; ++i) {
            media_channel *c =
                standin::server_incoming(i % 2 ? "rtmp_server_publish" : "rtmp_server_play",
                                         "rtmp://h/live/cam?produce=1&pace=0&count=3", "name=cam");
            // An attached channel goes with its chl (and a refused one was never made).
            if (c) ++attached;
        }
    });
    for (int i = 0; i < 40; ++i) {
        const int64_t id =
            chl_create(e, "{name:'cam',src:[{url:'rtdp://cam/a?manual=1'}],dst:[{url:'data:/'}]}");
        if (id > 0) {
            std::this_thread::yield();
            ctrl(e, id, "query");
            const int64_t r = mec_chl_destroy(e, id);
            EXPECT_TRUE(r == 0 || r == -2) << r;
        }
    }
    stop = true;
    incoming.join();
    EXPECT_TRUE(test_support::eventually([] { return standin::producers().empty(); }));
    RecordProperty("attached", attached.load());
}

class MecEngineConcurrency : public MecChlConcurrency {};

// mec_destroy waits, with E free, for a callback another thread is running, then frees the engine:
// no stall of a second, and the callback's thread does not touch the freed engine (ASan).
TEST_F(MecEngineConcurrency, DestroyWaitsForARunningCallback) {
    mec_obj *e = create(app_, kEngine);
    ASSERT_TRUE(e);
    forget_engine(e);
    const int64_t id = chl_create(e, "{src:[{url:'rtdp://cam/a?manual=1'}],dst:[{url:'data:/'}],keep:1}");
    ASSERT_EQ(id, 1024);
    std::atomic<bool> entered{false};
    std::atomic<bool> done{false};
    app_.hook = [&](mec_obj *, const app_event &a) {
        if (a.type != "notify") return;
        entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        done = true;
    };
    ASSERT_EQ(standin::producer_destroy(source_of(e, id), "timeout"), 0);
    ASSERT_TRUE(test_support::eventually([&] { return entered.load(); }));
    // E is free while the callback runs: the app's other calls go on.
    const answer q = ctrl(e, id, "query");
    EXPECT_EQ(q.status, 0);
    EXPECT_EQ(mec_destroy(e), 0);
    EXPECT_TRUE(done.load()) << "returned before the callback";
    EXPECT_FALSE(log->any_contains("still callbacking"));
    EXPECT_EQ(mec_test::module_state(), mec_module_idle);
}

// A callback that outlasts the wait: warned, and the engine is freed once it returns.
TEST_F(MecEngineConcurrency, CallbackLongerThanTheWait) {
    mec_test::app keeper;
    ASSERT_TRUE(create(keeper, "{}"));  // keeps the module
    mec_obj *e = create(app_, kEngine);
    ASSERT_TRUE(e);
    forget_engine(e);
    const int64_t id = chl_create(e, "{src:[{url:'rtdp://cam/a?manual=1'}],dst:[{url:'data:/'}],keep:1}");
    std::atomic<bool> entered{false};
    std::atomic<bool> destroy_returned{false};
    std::atomic<bool> done{false};
    // The callback lasts until mec_destroy has returned (at most 20 s), however slowly the
    // threads are scheduled: mec_destroy must give up its wait and return without it.
    app_.hook = [&](mec_obj *engine, const app_event &a) {
        if (a.type != "notify") return;
        entered = true;
        test_support::eventually([&] { return destroy_returned.load(); }, 20000);
        EXPECT_EQ(mec_chl_destroy(engine, a.chl_id), -1) << "the engine is being destroyed";
        done = true;
    };
    ASSERT_EQ(standin::producer_destroy(source_of(e, id), "timeout"), 0);
    ASSERT_TRUE(test_support::eventually([&] { return entered.load(); }));
    EXPECT_EQ(mec_destroy(e), 0);
    EXPECT_FALSE(done.load()) << "mec_destroy waited for the callback to end";
    destroy_returned = true;
    EXPECT_TRUE(log->any_contains("still callbacking[1]."));
    EXPECT_TRUE(test_support::eventually([&] { return done.load(); }));
    EXPECT_TRUE(test_support::eventually([] { return standin::producers().empty(); }));
}

// Two threads create the first engines at once: one module, two engines.
TEST_F(MecEngineConcurrency, TwoFirstEngines) {
    standin::gate_close("frtdp", "create");
    mec_test::app other;
    mec_obj *a = nullptr;
    mec_obj *b = nullptr;
    std::thread ta([&] { a = create(app_, "{module:{rtmp:{net:{port:1935}}}}"); });
    ASSERT_TRUE(standin::gate_reached("frtdp", "create", 10000));
    std::thread tb([&] { b = create(other, "{canvas:{type:'none'}}"); });
    EXPECT_TRUE(test_support::eventually([] {
        mec__lock_guard g(MLOG_AT);
        return mec__module_waiters() == 1;
    }));
    standin::gate_open("frtdp", "create");
    ta.join();
    tb.join();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->id + b->id, 3u);
    EXPECT_EQ(standin::family_max_live("frtdp"), 1);
    EXPECT_EQ(chl_create(b, "{dst:[{url:'data:/'}]}"), 1024);
    EXPECT_EQ(chl_create(a, "{dst:[{url:'data:/'}]}"), 1024);
}

// Snapshots of the graph while samples flow through queues and the app asks for figures.
TEST_F(MecEngineConcurrency, SnapshotDuringTraffic) {
    mec_obj *e = create(app_, kEngine);
    ASSERT_TRUE(e);
    const int64_t id =
        chl_create(e,
                   "{src:[{url:'rtdp://cam/a?video=200&audio_ms=10'},{url:'mutp://cam/b?video=100'}],"
                   "dst:[{url:'data:/'},{url:'rtdp://peer'}],trans:[{thread:'istream',flow_ctrl:'jitter'}]}");
    ASSERT_EQ(id, 1024);
    test_support::temp_dir dir("mec_snap");
    std::atomic<bool> stop{false};
    std::thread asker([&] {
        for (int i = 0; i < 200 && !stop; ++i) {
            EXPECT_EQ(ctrl(e, id, "query").status, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(ctrl(e, 0, i % 2 ? "debug.media.dump" : "debug.media.snapshot",
                       "{args:['--type','all'],file:'" + dir.file("s.txt") + "'}")
                      .status,
                  0);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    stop = true;
    asker.join();
    const std::string snap = test_support::read_file(dir.file("s.txt"));
    EXPECT_NE(snap.find("h264_decode"), std::string::npos) << snap.substr(0, 2000);
    EXPECT_NE(snap.find("rtdp_send"), std::string::npos);
    // Samples kept flowing to the app's player and to the peer.
    EXPECT_TRUE(test_support::eventually([] { return standin::deliveries("vid_play").size() > 3; })) << [&] {
        std::map<std::string, int> n;
        for (auto &d : standin::deliveries()) ++n[d.cls + " " + d.major + "/" + d.minor];
        std::string out;
        for (auto &kv : n) out += kv.first + "=" + std::to_string(kv.second) + "\n";
        // The graph as it is now, and what was logged.
        ctrl(e, 0, "debug.media.snapshot", "{args:['--type','all'],file:'" + dir.file("end.txt") + "'}");
        for (const std::string &line :
             test_support::split(test_support::read_file(dir.file("end.txt")), '\n'))
            if (line.find("channel[") != std::string::npos || line.find("stream[") != std::string::npos)
                out += line.substr(0, 600) + "\n";
        std::lock_guard<std::mutex> g(log->m);
        for (const std::string &line : log->lines)
            if (line.find("err:") != std::string::npos || line.find("warn:") != std::string::npos)
                out += line.substr(0, 600);
        return out;
    }();
}

}  // namespace
