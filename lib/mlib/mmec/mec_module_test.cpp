#include "mmec/mec_module.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "frtdp/_frtdp.h"
#include "mmec/mec_test_support.h"
#include "mmedia/media_lock_check.h"

namespace {

using mec_test::engine_alloc;
using mec_test::engine_free;
using mec_test::module_state;
using mec_test::str;
using pairs = std::vector<std::pair<std::string, std::string>>;

const char *const kFamilies[] = {"fmea",  "h264",  "faacx", "fflv", "fnellymoser", "frtmp",
                                 "frtsp", "frtdp", "fmutp", "fmp4", "fh264file"};

std::string conf() {
    mec__lock_guard g(MLOG_AT);
    media_module *m = mec__module()->media;
    return m ? str(m->conf) : std::string("<none>");
}

std::vector<std::string> factory_names() {
    std::vector<std::string> out;
    mec__lock_guard g(MLOG_AT);
    media_module *m = mec__module()->media;
    if (!m || !m->factories) return out;
    media_factory *f = m->factories;
    // The factories form a ring, so the head is visited first and the walk ends on coming back to
    // it. An empty ring has to leave before this loop, because the body reads a factory before it
    // tests anything.
    do {
        out.push_back(str(f->file));
        f = f->next;
    } while (f != m->factories);
    return out;
}

// A null class becomes text, so a missing class shows up as a failed comparison with a readable
// value and not as a crash.
std::string class_name(const media_channel_class *c) {
    return c ? str(c->name) : std::string("<null>");
}

// Names only three of the settings, so the expected texts also show what the others get when the
// description leaves them out.
const std::string kLive = "{module:{rtmp:{net:{port:1935}},rtsp:{net:{port:0}},rtdp:{id:'X'}}}";

class MecModule : public mec_test::fixture {};

TEST_F(MecModule, FirstEngineSetsUpTheModuleFromItsDescription) {
    mec_obj *e = engine(kLive);
    ASSERT_TRUE(e);
    EXPECT_EQ(module_state(), mec_module_ready);
    // Both send.uniform lines are 1 although kLive does not mention them, and the ports and proxy
    // values it leaves out are 0. There is no mutp.id line, because an id is written only when the
    // description gives one.
    EXPECT_EQ(
        conf(),
        "rtdp.send.uniform=1\nmutp.send.uniform=1\nrtmp.net.port=1935\nrtsp.net.port=0\nrtdp.proxy.local=0\n"
        "rtdp.proxy.port=0\nmutp.proxy.local=0\nmutp.proxy.port=0\nrtdp.id=X");
    const pairs expected = {{"rtdp.send.uniform", "1"}, {"mutp.send.uniform", "1"}, {"rtmp.net.port", "1935"},
                            {"rtsp.net.port", "0"},     {"rtdp.proxy.local", "0"},  {"rtdp.proxy.port", "0"},
                            {"mutp.proxy.local", "0"},  {"mutp.proxy.port", "0"},   {"rtdp.id", "X"}};
    // Each family is handed the same full list of settings, not just those with its own prefix,
    // and is created and started once.
    for (const char *f : kFamilies) {
        EXPECT_EQ(standin::family_create_params(f), expected) << f;
        EXPECT_EQ(standin::family_events(f), (std::vector<std::string>{"create", "start"})) << f;
    }
    EXPECT_EQ(factory_names(),
              (std::vector<std::string>{"fmea.a", "h264.a", "faacx.a", "fflv.a", "fnellymoser.a", "frtmp.a",
                                        "frtsp.a", "frtdp.a", "fmutp.a", "fmp4.a", "fh264file.a"}));
    // factory_names() above takes and returns E by itself. From here the fields are read directly,
    // so E stays held to the end of the test.
    mec__lock_guard g(MLOG_AT);
    const mec_module *m = mec__module();
    EXPECT_EQ(std::string(m->tag, 8), "mplm    ");
    EXPECT_EQ(m->media->obj.data, m);
    EXPECT_EQ(m->engine_limit, 16u);
    EXPECT_EQ(class_name(m->aud_aac_capture), "aud_aac_capture");
    EXPECT_EQ(class_name(m->vid_h264_play), "vid_h264_play");
    EXPECT_EQ(class_name(m->nellymoser_decode), "nellymoser_decode");
    EXPECT_EQ(class_name(m->rtsp_client_record), "rtsp_client_record");
    EXPECT_EQ(class_name(m->h264file_write), "h264file_write");
    // The family pointers and the classes must belong together: a class found by name has to come
    // from the factory kept in the matching field.
    EXPECT_EQ(m->frtdp, m->rtdp_recv->factory);
    EXPECT_EQ(m->fmea, m->vid_play->factory);
}

// Covers ids that the settings text must escape. After C++ and JSON decoding the mutp id holds a
// space, one backslash and a real line end followed by what looks like a setting.
TEST_F(MecModule, SettingsTextKeepsLongAndSpecialIds) {
    const std::string id(2000, 'r');
    mec_obj *e =
        engine("{module:{rtdp:{id:'" + id + "'},mutp:{id:'m x\\\\y\\nrtmp.net.port=80',proxy:{port:99}}}}");
    ASSERT_TRUE(e);
    pairs got = standin::family_create_params("fmutp");
    // Eight settings are present whatever the ids are, at 0 to 7, and the two ids follow at 8 and
    // 9, which makes ten. An eleventh pair would mean that the line end had split the mutp id.
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(got[8], (std::pair<std::string, std::string>{"rtdp.id", id}));
    // A line end in an id stays in the id: it does not add a setting of its own.
    EXPECT_EQ(got[9], (std::pair<std::string, std::string>{"mutp.id", "m x\\y\nrtmp.net.port=80"}));
    // Still 0: the "rtmp.net.port=80" inside the mutp id did not reach the real setting.
    EXPECT_EQ(got[2], (std::pair<std::string, std::string>{"rtmp.net.port", "0"}));
    EXPECT_EQ(got[7], (std::pair<std::string, std::string>{"mutp.proxy.port", "99"}));
    // In the text form a space is written as "\s", a backslash is doubled and a line end becomes
    // "\n" in two characters, so a setting stays on one line. The family's pairs above hold the
    // decoded id again.
    EXPECT_NE(conf().find("\nrtdp.id=" + id + "\nmutp.id=m\\sx\\\\y\\nrtmp.net.port=80"), std::string::npos)
        << conf();
}

// Follows two engines through one life of the module and a third one into the next life.
TEST_F(MecModule, EnginesAreCountedAndTheLastTearsDown) {
    mec_obj *a = engine(kLive);
    mec_obj *b = engine("{module:{rtmp:{net:{port:2000}}}}");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->id, 1u);
    EXPECT_EQ(b->id, 2u);
    EXPECT_EQ(std::string(a->name.text, a->name.len), "display.1");
    EXPECT_EQ(std::string(b->tag, 8), "meco    ");
    EXPECT_EQ(b->chl_limit, 16u);
    EXPECT_EQ(a->module, mec__module());
    // Two engines form a ring in creation order, so each one is the other's next.
    EXPECT_EQ(a->next, b);
    EXPECT_EQ(b->next, a);
    EXPECT_NE(conf().find("rtmp.net.port=1935"), std::string::npos)
        << "the second engine does not set up again";
    EXPECT_EQ(free_engine(a), 0);
    // One engine is left, so the module stays ready and the families have seen no stop yet.
    EXPECT_EQ(module_state(), mec_module_ready);
    EXPECT_EQ(standin::family_events("frtdp"), (std::vector<std::string>{"create", "start"}));
    EXPECT_EQ(free_engine(b), 0);
    EXPECT_EQ(module_state(), mec_module_idle);
    for (const char *f : kFamilies) {
        EXPECT_EQ(standin::family_events(f), (std::vector<std::string>{"create", "start", "stop", "destroy"}))
            << f;
        EXPECT_EQ(standin::family_live(f), 0) << f;
    }
    // With the last engine gone the live count of every media kind must be back at zero, which
    // catches objects that outlive their family.
    for (int k = 0; k < media_kind_counts; ++k) EXPECT_EQ(mec_test::live(k), 0u) << k;
    // The next engine sets the module up from its own description; ids start again.
    mec_obj *c = engine("{module:{rtmp:{net:{port:1936}}}}");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->id, 1u);
    EXPECT_NE(conf().find("rtmp.net.port=1936"), std::string::npos);
    // Four events from the first life (create, start, stop, destroy) plus create and start from
    // the second make six.
    EXPECT_EQ(standin::family_events("fmp4").size(), 6u);
}

// The limit applies to engines alive at the same time, not to engines made over the life of the
// module.
TEST_F(MecModule, SixteenEnginesAtMost) {
    std::vector<mec_obj *> all;
    for (int i = 0; i < 16; ++i) {
        all.push_back(engine());
        ASSERT_TRUE(all.back()) << i;
    }
    EXPECT_EQ(all.back()->id, 16u);
    EXPECT_EQ(engine(), nullptr);
    EXPECT_TRUE(log->any_contains("failed mec-counts overflow[16]."));
    EXPECT_EQ(free_engine(all[3]), 0);
    // Freeing one engine makes room again. The id comes from a running counter, so the new engine
    // gets 17 and not the freed 4, and the refused call before it used up no id.
    mec_obj *again = engine();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, 17u);
}

// The classes are looked up once the families run, so a missing one is noticed late: all eleven
// families have been created and started by then and must be stopped and destroyed again.
TEST_F(MecModule, MissingClassFailsSetUpAndTearsEverythingDown) {
    standin::omit_class("fmp4", "mp4_write");
    const len_str t{kLive.size(), const_cast<char *>(kLive.data())};
    mec_engine_params *d = mec__param_for_engine_create(&t);
    ASSERT_TRUE(d);
    // mec__module_init expects E held and returns with it held, so the record can be checked right
    // after the call without another thread getting in between.
    mec__lock(MLOG_AT);
    EXPECT_EQ(mec__module_init(mec__module(), d), -3);
    EXPECT_EQ(mec__module()->state, mec_module_idle);
    EXPECT_EQ(mec__module()->media, nullptr);
    mec__unlock(MLOG_AT);
    EXPECT_TRUE(log->any_contains("failed when media_class_find()."));
    for (const char *f : kFamilies) {
        EXPECT_EQ(standin::family_events(f), (std::vector<std::string>{"create", "start", "stop", "destroy"}))
            << f;
        EXPECT_EQ(standin::family_live(f), 0) << f;
    }
    for (int k = 0; k < media_kind_counts; ++k) EXPECT_EQ(mec_test::live(k), 0u) << k;
    // Through the allocation: null, and the next engine tries again.
    EXPECT_EQ(engine(kLive), nullptr);
    EXPECT_TRUE(log->any_contains("mec__engine_alloc(desc["));
    EXPECT_TRUE(log->any_contains("failed when mec_module_init()."));
    // The description stays the caller's through the failed set-up and is released here.
    mec__param_for_engine_free(d);
}

// Families are created in table order and the first failure ends the set-up: frtmp before it is
// undone, frtsp itself is undone, and frtdp after it is not touched.
TEST_F(MecModule, FailingFamilyStopsTheSetUp) {
    standin::fail_family("frtsp", "start");
    EXPECT_EQ(engine(kLive), nullptr);
    EXPECT_EQ(module_state(), mec_module_idle);
    EXPECT_TRUE(log->any_contains("failed when media_factory_create()."));
    EXPECT_EQ(standin::family_events("frtmp"),
              (std::vector<std::string>{"create", "start", "stop", "destroy"}));
    // The family whose own start failed gets stop and destroy too, so a stop handler has to cope
    // with a start that did not succeed.
    EXPECT_EQ(standin::family_events("frtsp"),
              (std::vector<std::string>{"create", "start", "stop", "destroy"}));
    EXPECT_TRUE(standin::family_events("frtdp").empty());
    EXPECT_EQ(standin::family_live("frtsp"), 0);
    // The production table has an entry for every family: nothing is loaded from a file, and the
    // engine comes up on the real families.
    standin::reset();
    // The table can be changed only while the module is idle, which is the state the failed set-up
    // must have left.
    ASSERT_EQ(standin::uninstall(), 0);
    for (uint64_t i = 0; i < mec_family_counts; ++i)
        EXPECT_NE(mec_families_production[i].entry, nullptr) << i;
    EXPECT_NE(engine(kLive), nullptr) << log->all();
    EXPECT_FALSE(log->any_contains("failed when shl_load()"));
}

// Makes one chosen allocation fail per round and checks how much had been started by then.
TEST_F(MecModule, AllocationFailuresLeaveNoModule) {
    const len_str t{kLive.size(), const_cast<char *>(kLive.data())};
    mec_engine_params *d = mec__param_for_engine_create(&t);
    ASSERT_TRUE(d);
    // 1: the settings text (nothing started); 2: the engine record (the new module goes again).
    for (uint64_t n : {1u, 2u}) {
        // Clears the event lists, so the counts at the end of each round belong to that round
        // alone.
        standin::reset();
        mec__lock(MLOG_AT);
        mec__alloc_fail_nth(n, true);
        EXPECT_EQ(mec__engine_alloc(d, nullptr), nullptr) << n;
        // No longer armed means that the chosen allocation was reached and did fail. Without this
        // check the null result could have another cause.
        EXPECT_FALSE(mec__alloc_fail_armed());
        EXPECT_EQ(mec__module()->state, mec_module_idle) << n;
        mec__unlock(MLOG_AT);
        // In round 1 the text fails before a family is created, so there are no events. In round 2
        // the module was up already and is torn down again: create, start, stop and destroy make
        // four.
        EXPECT_EQ(standin::family_events("fmea").size(), n == 1 ? 0u : 4u) << n;
    }
    EXPECT_TRUE(log->any_contains("failed when calloc()."));
    EXPECT_TRUE(log->any_contains("failed when malloc()."));
    mec__param_for_engine_free(d);
}

// Calls with a null engine, a module that is idle and a null module must return -1 and leave the
// record alone, which the engine made afterwards confirms.
TEST_F(MecModule, InvalidCalls) {
    mec__lock(MLOG_AT);
    EXPECT_EQ(mec__engine_free(nullptr), -1);
    EXPECT_EQ(mec__module_uninit(mec__module()), -1);
    EXPECT_EQ(mec__module_init(nullptr, nullptr), -1);
    mec__unlock(MLOG_AT);
    EXPECT_TRUE(
        log->any_contains("mec__engine_free(mec[(nil){magic[], id[0], url[]}]) failed with invalid parma."));
    EXPECT_TRUE(log->any_contains("mec__module_uninit(mod["));
    mec_obj *e = engine();
    ASSERT_TRUE(e);
    EXPECT_EQ(standin::install(), -1) << "the families change only while no module exists";
}

TEST_F(MecModule, ClassForUrl) {
    // No engine exists yet, so the record holds no classes and even the fallback has nothing to
    // give.
    mec__lock(MLOG_AT);
    EXPECT_EQ(mec__class_for_url(0, nullptr), nullptr) << "no module, no class";
    mec__unlock(MLOG_AT);
    ASSERT_TRUE(engine());
    // The rows cover mixed case, both spellings of the rtsp scheme, the two raw H.264 endings and
    // the fallback. "rtsp" is shorter than five characters and "trtsp" lacks the colon, so neither
    // counts as a scheme and both take rtdp, the first family of the fallback order.
    const struct {
        const char *url;
        const char *src;
        const char *dst;
    } rows[] = {
        {"RTDP://1.2.3.4:8606/cam", "rtdp_recv", "rtdp_send"},
        {"rtmp://h/live/a", "rtmp_client_play", "rtmp_client_publish"},
        {"Rtsp://h/a", "rtsp_client_play", "rtsp_client_record"},
        {"trtsp://h/a", "rtsp_client_play", "rtsp_client_record"},
        {"mutp://peer", "mutp_recv", "mutp_send"},
        {"file:/a.H264", "h264file_read", "h264file_write"},
        {"file:/d/a.264", "h264file_read", "h264file_write"},
        {"file:/a.mp4", "mp4_read", "mp4_write"},
        {"FILE:/a", "mp4_read", "mp4_write"},
        {"rtsp", "rtdp_recv", "rtdp_send"},
        {"trtsp", "rtdp_recv", "rtdp_send"},
        {"http://x/y", "rtdp_recv", "rtdp_send"},
        {"", "rtdp_recv", "rtdp_send"},
    };
    mec__lock_guard g(MLOG_AT);
    for (const auto &r : rows) {
        const len_str u = len_str_of(r.url);
        EXPECT_EQ(class_name(mec__class_for_url(0, &u)), r.src) << r.url;
        EXPECT_EQ(class_name(mec__class_for_url(1, &u)), r.dst) << r.url;
    }
    // A null url takes the same fallback as an empty one.
    EXPECT_EQ(class_name(mec__class_for_url(1, nullptr)), "rtdp_send");
}

// The graph calls the module handler under the channel's lock; the handler takes E after it (the
// lock checker stops the process on any other order) and gives it back before the class handler.
// A server channel that no engine's virtual host takes is refused by the module handler; its class
// then gets "destroy" only, under the channel's lock on the family thread.
TEST_F(MecModule, ModuleHandlerRunsUnderTheChannelLock) {
    ASSERT_TRUE(engine());
    EXPECT_EQ(standin::server_incoming("rtmp_server_publish", "rtmp://h/live/cam1"), nullptr);
    EXPECT_TRUE(log->any_contains("disable acess."));
    // Set inside the loop, so an empty event list fails the test and does not pass it unseen.
    bool checked = false;
    for (const auto &e : standin::events("rtmp_server_publish")) {
        EXPECT_EQ(e.type, "destroy") << "the class never sees a refused channel's create";
        EXPECT_NE(e.thread, std::this_thread::get_id()) << "made on the family thread";
        // The held locks are looked at only when the lock checker is on. Exactly one lock, the
        // channel's, shows that E was given back before the class handler ran.
        if (media_lock_check_enabled()) {
            ASSERT_EQ(e.held.size(), 1u);
            EXPECT_EQ(e.held[0].rank, media_lock_rank_channel);
        }
        checked = true;
    }
    EXPECT_TRUE(checked);
}

// ---------------------------------------------------------------------------------------------
// Two threads at once

class MecModuleConcurrency : public mec_test::fixture {
  protected:
    // Reads the count under E. This works while a set-up hangs at a gate, because E is released
    // while the families are being created.
    static uint64_t waiters() {
        mec__lock_guard g(MLOG_AT);
        return mec__module_waiters();
    }
};

TEST_F(MecModuleConcurrency, TwoFirstEnginesBuildOneModule) {
    // The gate is closed before the first thread starts, so that thread must stop inside frtdp's
    // create with the module in "setting up".
    standin::gate_close("frtdp", "create");
    mec_obj *a = nullptr;
    mec_obj *b = nullptr;
    std::thread ta([&] { a = engine_alloc("{module:{rtmp:{net:{port:1935}}}}"); });
    ASSERT_TRUE(standin::gate_reached("frtdp", "create", 10000));
    std::thread tb([&] { b = engine_alloc("{module:{rtmp:{net:{port:1999}}}}"); });
    // Opening the gate before the second thread is counted as waiting would let it arrive at a
    // ready module, and the wait would go untested.
    EXPECT_TRUE(test_support::eventually([] { return waiters() == 1; }));
    standin::gate_open("frtdp", "create");
    ta.join();
    tb.join();
    ASSERT_TRUE(a && b);
    // The order in which the two threads get their ids is open, so only the sum is fixed: 1 + 2 =
    // 3.
    EXPECT_EQ(a->id + b->id, 3u);
    // The thread that did the set-up decides the settings. The waiter finds the module ready, and
    // its port 1999 is dropped.
    EXPECT_NE(conf().find("rtmp.net.port=1935"), std::string::npos);
    for (const char *f : kFamilies) {
        EXPECT_EQ(standin::family_events(f), (std::vector<std::string>{"create", "start"})) << f;
        EXPECT_EQ(standin::family_max_live(f), 1) << f;
    }
    EXPECT_EQ(engine_free(a), 0);
    EXPECT_EQ(engine_free(b), 0);
}

// The creator that set up gets null, while the waiter wakes to an idle module, sets it up from its
// own description and succeeds.
TEST_F(MecModuleConcurrency, FailedSetUpWakesTheWaitingCreator) {
    // The failure applies to one create only, so the second set-up gets past the same family.
    standin::fail_family("frtdp", "create", 1);
    standin::gate_close("frtdp", "create");
    mec_obj *a = nullptr;
    mec_obj *b = nullptr;
    std::thread ta([&] { a = engine_alloc("{}"); });
    ASSERT_TRUE(standin::gate_reached("frtdp", "create", 10000));
    std::thread tb([&] { b = engine_alloc("{module:{rtsp:{net:{port:554}}}}"); });
    EXPECT_TRUE(test_support::eventually([] { return waiters() == 1; }));
    standin::gate_open("frtdp", "create");
    ta.join();
    tb.join();
    EXPECT_EQ(a, nullptr);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->id, 1u);
    EXPECT_NE(conf().find("rtsp.net.port=554"), std::string::npos)
        << "set up again from the waiter's description";
    // The first round has no start, because create itself failed, yet stop and destroy still
    // follow. The second round is a normal create and start.
    EXPECT_EQ(standin::family_events("frtdp"),
              (std::vector<std::string>{"create", "stop", "destroy", "create", "start"}));
    EXPECT_EQ(standin::family_max_live("fmea"), 1);
    EXPECT_EQ(engine_free(b), 0);
}

TEST_F(MecModuleConcurrency, FreeingTheLastEngineWhileAnotherIsMade) {
    mec_obj *first = engine_alloc("{module:{rtmp:{net:{port:1935}}}}");
    ASSERT_TRUE(first);
    // Holds the teardown in fmea's stop. E is released there, so the state can be read and the
    // second creator can get as far as waiting.
    standin::gate_close("fmea", "stop");
    // A value that mec__engine_free does not return (it gives 0 or -1), so the check further down
    // proves that the thread stored a result.
    int64_t freed = -9;
    mec_obj *next = nullptr;
    std::thread ta([&] { freed = engine_free(first); });
    ASSERT_TRUE(standin::gate_reached("fmea", "stop", 10000));
    EXPECT_EQ(module_state(), mec_module_tearing_down);
    std::thread tb([&] { next = engine_alloc("{module:{rtmp:{net:{port:1937}}}}"); });
    EXPECT_TRUE(test_support::eventually([] { return waiters() == 1; }));
    standin::gate_open("fmea", "stop");
    ta.join();
    tb.join();
    EXPECT_EQ(freed, 0);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->id, 1u);
    EXPECT_NE(conf().find("rtmp.net.port=1937"), std::string::npos);
    {
        // The inner block gives E back before engine_free at the end of the test.
        mec__lock_guard g(MLOG_AT);
        const mec_module *m = mec__module();
        EXPECT_EQ(m->state, mec_module_ready);
        EXPECT_EQ(m->engine_counts, 1u);
        EXPECT_EQ(m->engines, next);
        // The first and the last part of the class list are filled again, so the old teardown did
        // not clear fields that the new set-up had written.
        EXPECT_TRUE(m->rtdp_recv && m->h264file_write);
    }
    for (const char *f : kFamilies) {
        EXPECT_EQ(standin::family_events(f),
                  (std::vector<std::string>{"create", "start", "stop", "destroy", "create", "start"}))
            << f;
        // Two creates in the list but at most one alive at a time: the old family was gone before
        // the new one came.
        EXPECT_EQ(standin::family_max_live(f), 1) << f;
    }
    EXPECT_EQ(engine_free(next), 0);
}

// Threads making and freeing engines at random moments: one module at a time, never two.
TEST_F(MecModuleConcurrency, EnginesComeAndGo) {
    // At most four engines exist at once, well below the limit of 16, so no creation may fail
    // here. The number of live engines often falls to zero, which forces set-ups and teardowns to
    // meet.
    std::vector<std::thread> threads;
    std::atomic<int> made{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                mec_obj *e = engine_alloc("{module:{rtmp:{net:{port:" + std::to_string(1000 + t) + "}}}}");
                if (!e) continue;
                ++made;
                // Gives way in a third of the rounds, shifted by thread number, so engines of
                // different threads overlap in changing patterns.
                if ((i + t) % 3 == 0) std::this_thread::yield();
                EXPECT_EQ(engine_free(e), 0);
            }
        });
    }
    for (auto &t : threads) t.join();
    // 4 threads times 15 rounds. A creation that returned null would skip the count and show up as
    // a smaller number.
    EXPECT_EQ(made.load(), 60);
    for (const char *f : kFamilies) EXPECT_EQ(standin::family_max_live(f), 1) << f;
}

}  // namespace

TEST_F(MecModule, TheRtdpFamilyOfTheProgramSetsUpWithTheModule) {
    // The stand-ins but for the program's own rtdp family.
    mec_family table[mec_family_counts];
    std::memcpy(table, standin::families, sizeof table);
    table[7] = mec_families_production[7];
    ASSERT_NE(table[7].entry, nullptr);
    // Has to come before the engine is made, as the table is refused once the module is set up.
    ASSERT_EQ(mec__families_set(table), 0);
    mec_obj *e = engine("{module:{rtdp:{id:'0123456789abcdefghijABCDEFGHIJkl'}}}");
    ASSERT_TRUE(e);
    {
        mec__lock_guard g(MLOG_AT);
        const mec_module *m = mec__module();
        ASSERT_NE(m->frtdp, nullptr);
        EXPECT_EQ(m->rtdp_send->factory, m->frtdp);
        EXPECT_EQ(m->rtdp_recv->factory, m->frtdp);
        EXPECT_EQ(m->frtdp->entry, table[7].entry);
        // The family took the engine's settings: its peer id is the one given.
        ASSERT_NE(frtdp_factory_data_of(m->frtdp), nullptr);
        EXPECT_EQ(std::string(frtdp_factory_data_of(m->frtdp)->p2pid), "0123456789abcdefghijABCDEFGHIJkl");
    }
    EXPECT_TRUE(standin::family_events("frtdp").empty());
    EXPECT_EQ(free_engine(e), 0);
    EXPECT_EQ(module_state(), mec_module_idle);
}
