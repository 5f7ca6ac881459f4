/*
 * Drives whole engines through mec_create, mec_ctrl and mec_destroy, then compares the answers and
 * log lines with the fields of the engine and its chls. Control calls go through the ctrl()
 * helper, which copies the answer and gives the record back, so a test holds plain strings. Fields
 * that are looked up through a chl are read with E held, and E is taken only after the control
 * call has returned. Engines made with create() are destroyed in the fixture's TearDown, which
 * then checks that the module is idle and that no graph object is alive. Tables of rows run
 * against one engine in order, so in some of them a row starts from the state the row before it
 * left.
 */
#include "mmec/mec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "maud_mixer/aud_mixer.h"
#include "mmec/mec_test_support.h"

namespace {

using mec_test::answer;
using mec_test::ctrl;
using mec_test::str;

// The C++ literal leaves doubled backslashes in the text, which the description's own escaping
// halves again: the url arrives as C:\cam\1 and is expected in the engine as C:/cam/1.
const std::string kDesc =
    "{container:{url:'C:\\\\cam\\\\1',reference:'r1'},canvas:{type:'bgr/"
    "24',width:320,height:240,padding:{align:4}}}";

class MecEngine : public mec_test::engine_fixture {
  protected:
    // Engines hold a pointer to this object as their callback reference, so it must outlive them.
    // It does: TearDown destroys the engines before the fixture's members go.
    mec_test::app app_;
};

TEST_F(MecEngine, CreateKeepsTheDescriptionAndMakesCanvasAndMixer) {
    mec_obj *e = create(app_, kDesc);
    ASSERT_TRUE(e);
    EXPECT_EQ(std::string(e->tag, 8), "meco    ");
    EXPECT_EQ(str(e->url), "C:/cam/1");
    EXPECT_EQ(str(e->reference), "r1");
    EXPECT_EQ(str(e->charset), "utf-8");
    EXPECT_EQ(str(e->canvas_type), "bgr/24");
    EXPECT_EQ(e->canvas_fps, 25u) << "no params text: the default rate";
    // The interval is the milliseconds between canvas pictures, 1000 / fps: 25 gives 40 here, and
    // the 10 of the second engine below gives 100.
    EXPECT_EQ(e->canvas_interval, 40u);
    EXPECT_EQ(e->canvas_desc.max_pics, 5);
    EXPECT_EQ(e->canvas_desc.width, 320);
    EXPECT_EQ(e->canvas_desc.height, 240);
    EXPECT_EQ(e->canvas_desc.padding.align, 4);
    EXPECT_EQ(e->canvas_desc.padding.origin, 1);
    ASSERT_TRUE(e->canvas);
    EXPECT_EQ(str(e->canvas->type), "bgr/24");
    ASSERT_TRUE(e->mixer);
    // With the 16-bit mono format checked below, 2048 bytes are 1024 samples, or 64 ms at 16000
    // Hz. The engine's audio buffer must have the same size, as it holds one mixer frame.
    EXPECT_EQ(e->mixer->frame_bytes, 2048u);
    EXPECT_EQ(e->audio_buf_size, 2048u);
    ASSERT_TRUE(e->audio_buf);
    // The pack refers to the engine's own type record and buffer by address, so both must stay in
    // place as long as the pack is used.
    EXPECT_EQ(e->audio_pack.type, &e->audio_pack_type);
    EXPECT_EQ(e->audio_pack.data, e->audio_buf);
    EXPECT_EQ(e->audio_pack.data_len, 2048u);
    EXPECT_EQ(e->audio_pack.chl_id, 0);
    EXPECT_EQ(str(e->audio_pack_type.major) + "/" + str(e->audio_pack_type.minor), "audio/pcm");
    EXPECT_EQ(e->audio_pack_type.channels, 1u);
    EXPECT_EQ(e->audio_pack_type.sample_rate, 16000u);
    EXPECT_EQ(e->audio_pack_type.sample_bits, 16u);
    EXPECT_EQ(e->run, 1u);
    EXPECT_EQ(e->speaker_thread, 1u);
    EXPECT_EQ(e->chl_limit, 16u);

    // The params text gives the canvas rate and the virtual hosts.
    const std::string params = "{canvas:{fps:10},vhosts:[{name:'live',type:'in'}]}";
    mec_obj *f = create(app_, "{}", &params);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->canvas_fps, 10u);
    EXPECT_EQ(f->canvas_interval, 100u);
    ASSERT_TRUE(f->params);
    EXPECT_EQ(f->params->vhost_counts, 1u);
    // Ids count up from 1 in a fresh module, and the fixture's SetUp insists on a fresh one, so
    // the second engine is 2.
    EXPECT_EQ(f->id, 2u);

    EXPECT_EQ(destroy(e), 0);
    // The pointer is stale here. The call has to reject it by its address alone, which is why the
    // log line expected below shows an empty magic and id 0 instead of fields read from freed
    // memory.
    EXPECT_EQ(destroy(e), -1) << "an engine that is gone is not read";
    EXPECT_TRUE(log->any_contains("mec_destroy(mec[" + std::string("0x")));
    EXPECT_TRUE(log->any_contains("magic[], id[0], url[]}]) failed with invalid param."));
    EXPECT_EQ(destroy(f), 0);
    // The module goes down with its last engine, so this holds only once both e and f are
    // destroyed.
    EXPECT_EQ(mec_test::module_state(), mec_module_idle);
}

TEST_F(MecEngine, WithoutCanvasAndSpeaker) {
    mec_obj *e = create(app_, "{canvas:{type:'none'},speaker:{type:'none'}}");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->canvas, nullptr);
    EXPECT_EQ(e->mixer, nullptr);
    EXPECT_EQ(e->audio_buf, nullptr);
    EXPECT_EQ(e->canvas_fps, 0u);
    const answer a = ctrl(e, 0, "canvas.resize", "{width:320}");
    EXPECT_EQ(a.status, -5);
    EXPECT_EQ(a.code, "canvas.resize.failed");
    EXPECT_TRUE(log->any_contains("failed when mcanvas_set()."));
    // Audio and video destinations get neither a mixer line nor a picture.
    const int64_t id = mec_test::chl_create(e, "{dst:[{url:'data:/'}]}");
    ASSERT_EQ(id, 1024);
    // Taken after chl_create() and kept to the end of the test: the chl pointer is used only while
    // E is held. The fixture destroys the engine after this guard is gone.
    mec__lock_guard g(MLOG_AT);
    mec_chl *c = mec__chl_find(e, id);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->mixer_line, nullptr);
    EXPECT_EQ(c->pic, nullptr);
    EXPECT_TRUE(c->video_play && c->audio_play);
}

TEST_F(MecEngine, SixteenEnginesAtMost) {
    std::vector<mec_obj *> all;
    for (int i = 0; i < 16; ++i) {
        all.push_back(create(app_, "{canvas:{type:'none'}}"));
        ASSERT_TRUE(all.back()) << i;
    }
    EXPECT_EQ(create(app_, "{}"), nullptr);
    EXPECT_TRUE(log->any_contains("failed mec__engine_alloc()."));
    // Any place can be freed, not just the last one: giving back the sixth engine makes room for
    // exactly one more.
    EXPECT_EQ(destroy(all[5]), 0);
    mec_obj *again = create(app_, "{}");
    ASSERT_TRUE(again);
    // Ids are not reused with the place. The sixteen engines took 1 to 16, the refused creation
    // took none, so the next is 17.
    EXPECT_EQ(again->id, 17u);
    EXPECT_EQ(mec_create(nullptr, nullptr), nullptr);
    EXPECT_TRUE(log->any_contains("mec_create(desc[(nil){}], params[(nil){}]) failed with invalid param."));
}

// Every allocation of a creation fails in turn: null, E free at once, nothing left (the leak
// checker sees the rest), and a first engine leaves no module behind.
TEST_F(MecEngine, FailedCreationLeavesNothingBehind) {
    const std::string params = "{canvas:{fps:30},vhosts:[{name:'a'}]}";
    // Both texts are only pointed to: the description lives in app_ and the params in the string
    // above, so neither may change during the loop.
    const mec_create_desc d = app_.desc(kDesc);
    const len_str p{params.size(), const_cast<char *>(params.data())};
    int failures = 0;
    // Pass n makes the n-th allocation fail. Once n is larger than the number of allocations a
    // creation makes, the failure is never used up and the creation succeeds, which ends the loop.
    // If a creation made 40 allocations, passes 1 to 40 would fail and pass 41 would succeed.
    for (uint64_t n = 1; n < 200; ++n) {
        mec__alloc_fail_nth(n, true);
        mec_obj *e = mec_create(&d, &p);
        // Has to be read before the next line disarms the failure, or a pass that never reached it
        // would look like one that did.
        const bool reached = !mec__alloc_fail_armed();
        mec__alloc_fail_nth(0, false);
        if (!reached) {
            ASSERT_TRUE(e);
            // Destroyed directly because this engine was not made with create(), so the fixture
            // does not know it.
            EXPECT_EQ(mec_destroy(e), 0);
            break;
        }
        ++failures;
        EXPECT_EQ(e, nullptr) << n;
        bool free_now = false;
        // The try has to come from another thread: a thread that already holds a mutex cannot
        // learn from try_lock() whether it is free.
        std::thread([&] {
            free_now = mec_global_mutex.try_lock();
            if (free_now) mec_global_mutex.unlock();
        }).join();
        EXPECT_TRUE(free_now) << "E left held after failing allocation " << n;
        EXPECT_EQ(mec_test::module_state(), mec_module_idle) << n;
    }
    // Guards the loop itself. If the injected failure never took effect, the first pass would
    // succeed and leave the loop with nothing tested.
    EXPECT_GT(failures, 10);
    EXPECT_TRUE(log->any_contains("failed mec__engine_alloc()."));
    EXPECT_TRUE(log->any_contains("failed malloc() audio buffer."));
}

// The answers of the control methods without side effects worth more than their code.
TEST_F(MecEngine, ControlAnswers) {
    mec_obj *e = create(app_, kDesc);
    ASSERT_TRUE(e);
    const int64_t id = mec_test::chl_create(e, "{dst:[{url:'data:/'}]}");
    ASSERT_EQ(id, 1024);
    // A chl of 0 means that none was given. An unknown id is reported before the method is looked
    // at, 1025 being one past the only chl. The near misses "quer" and "queryx" show that a method
    // name must match in full. Methods that need a chl answer -3 without one, and "play" answers
    // -3 even with one when it has no source channel.
    const struct {
        int64_t chl;
        const char *method;
        const char *params;
        int64_t status;
        const char *code;
    } rows[] = {
        {7, "query", "", -2, "chl.id.unknown"},
        {1025, "speaker.mute", "", -2, "chl.id.unknown"},
        {0, "nothing", "", -7, "method.unknown"},
        {0, "quer", "", -7, "method.unknown"},
        {0, "queryx", "", -7, "method.unknown"},
        {0, "max", "", -7, "method.unknown"},
        {0, "", "", -1, "param.invalid"},
        {0, "set", "", -4, "set.failed"},
        {id, "set", "{bg.img:'a.png'}", -7, "method.unknown"},
        {0, "query", "", -3, "chl.id.missing"},
        {0, "speaker.mute", "{value:1}", -3, "chl.id.missing"},
        {0, "speaker.volume", "{value:1}", -3, "chl.id.missing"},
        {0, "play", "", -3, "chl.id.missing"},
        {0, "pause", "", -3, "chl.id.missing"},
        {0, "seek", "{pos:'1'}", -3, "chl.id.missing"},
        {id, "play", "", -3, "chl.id.missing"},  // no source channel
        {0, "debug.printf_ex.level.set", "{module:'lib.mlib.mmec.mec_chl',level:2}", 0, "succeed"},
        {id, "pic.query", "", 0, "succeed"},
    };
    for (const auto &r : rows) {
        const answer a = ctrl(e, r.chl, r.method, r.params);
        SCOPED_TRACE(std::string(r.method) + " chl " + std::to_string(r.chl));
        // Stops the test here, since the fields of a missing answer are only the helper's
        // defaults.
        ASSERT_FALSE(a.null);
        EXPECT_EQ(a.status, r.status);
        EXPECT_EQ(a.code, r.code);
        EXPECT_EQ(a.type, "result");
    }
    // "set" on a chl without a background picture changes nothing and says nothing.
    const answer set = ctrl(e, id, "set", "{x:1}");
    EXPECT_EQ(set.status, 0);
    EXPECT_EQ(set.type, "");
    EXPECT_EQ(set.code, "");
    EXPECT_TRUE(log->any_contains("not support now!"));
    EXPECT_TRUE(log->any_contains("missing chl-id."));
    EXPECT_TRUE(log->any_contains("unknown chl-id."));
    // An answer made for a null engine cannot go back through mec__event_destroy(), which wants a
    // valid engine; the ctrl() helper frees its parts by hand in that case.
    EXPECT_EQ(ctrl(nullptr, 0, "query").code, "param.invalid");
}

TEST_F(MecEngine, SpeakerMuteAndVolume) {
    mec_obj *e = create(app_, kDesc);
    ASSERT_TRUE(e);
    const int64_t id = mec_test::chl_create(e, "{dst:[{url:'data:/'}],speaker:{mute:1}}");
    ASSERT_EQ(id, 1024);
    // Looks the chl up again on each call and returns a copy of the value, so no chl pointer is
    // kept while E is released.
    auto mute = [&] {
        mec__lock_guard g(MLOG_AT);
        return mec__chl_find(e, id)->mute;
    };
    EXPECT_EQ(mute(), 1) << "from the description";
    // Each row expects a value different from the one before it, starting from the 1 of the
    // description, so a call that did nothing would be noticed. A volume of 0.01 unmutes and 0.005
    // mutes; text or no value at all counts as silence and mutes too. "speaker.mute" stores the
    // number as given, so 3 stays 3, while text or a missing value gives 0.
    const struct {
        const char *method;
        const char *params;
        int64_t mute;
    } rows[] = {
        {"speaker.volume", "{value:0.01}", 0}, {"speaker.volume", "{value:0.005}", 1},
        {"speaker.volume", "{value:1}", 0},    {"speaker.volume", "{value:'x'}", 1},
        {"speaker.volume", "{value:0.5}", 0},  {"speaker.volume", "", 1},
        {"speaker.mute", "{value:3}", 3},      {"speaker.mute", "{value:'abc'}", 0},
        {"speaker.mute", "{value:1}", 1},      {"speaker.mute", "{}", 0},
    };
    for (const auto &r : rows) {
        const answer a = ctrl(e, id, r.method, r.params);
        EXPECT_EQ(a.status, 0) << r.method << r.params;
        EXPECT_EQ(a.code, "succeed");
        EXPECT_EQ(mute(), r.mute) << r.method << " " << r.params;
    }
}

TEST_F(MecEngine, CanvasResizeClampsAndRefreshes) {
    mec_obj *e = create(app_, kDesc);
    ASSERT_TRUE(e);
    // Members that a row leaves out keep their value from earlier rows, so the order matters: the
    // first row still expects the height 240 of kDesc. Widths are held to 16..1920 and heights to
    // 16..1280, but a width of 0 passes as 0 and is not raised to 16. The keys "aspect_tatio" and
    // "orgin" are the spellings the parser reads.
    const struct {
        const char *params;
        int64_t width, height, vertical_reverse;
        double aspect;
        int64_t align, power_2, origin;
    } rows[] = {
        {"{width:5}", 16, 240, 0, 0, 4, 0, 1},
        {"{width:5000,height:5}", 1920, 16, 0, 0, 4, 0, 1},
        {"{width:0,height:2000}", 0, 1280, 0, 0, 4, 0, 1},
        {"{width:640,height:480,vertical_reverse:3}", 640, 480, 1, 0, 4, 0, 1},
        {"{vertical_reverse:-1,aspect_tatio:-2}", 640, 480, 0, 0, 4, 0, 1},
        {"{aspect_tatio:2000}", 640, 480, 0, 1024, 4, 0, 1},
        {"{aspect_tatio:1.5,padding:{align:0,power_2:5}}", 640, 480, 0, 1.5, 0, 1, 1},
        {"{padding:{align:2000,power_2:-1,orgin:-3}}", 640, 480, 0, 1.5, 1024, 0, 0},
        {"{padding:{orgin:0}}", 640, 480, 0, 1.5, 1024, 0, 1},
        {"{padding:{orgin:7,align:8}}", 640, 480, 0, 1.5, 8, 0, 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.params);
        const answer a = ctrl(e, 0, "canvas.resize", r.params);
        EXPECT_EQ(a.status, 0);
        EXPECT_EQ(a.code, "succeed");
        // Scoped to the pass, so E is free again before the next ctrl(), which takes it itself.
        mec__lock_guard g(MLOG_AT);
        const mcanvas_desc &d = e->canvas_desc;
        EXPECT_EQ(d.width, r.width);
        EXPECT_EQ(d.height, r.height);
        // The flag is reduced to 0 or 1: 3 becomes 1 and -1 becomes 0.
        EXPECT_EQ(d.vertical_reverse, r.vertical_reverse);
        // Negative ratios become 0 and large ones stop at 1024, so 2000 is stored as 1024 and 1.5
        // is kept unchanged.
        EXPECT_DOUBLE_EQ(d.aspect_tatio, r.aspect);
        EXPECT_EQ(d.padding.align, r.align);
        EXPECT_EQ(d.padding.power_2, r.power_2);
        // An origin of 0 is stored as 1, a negative one as 0, and 7 as 1. So 0 in the text does
        // not mean 0 in the record; only a negative value gives that.
        EXPECT_EQ(d.padding.origin, r.origin);
        // No row names max_pics, so a resize must carry it over from the creation.
        EXPECT_EQ(d.max_pics, 5);
        // The canvas took the description.
        EXPECT_EQ(e->canvas->desc.width, r.width);
        EXPECT_EQ(e->canvas->desc.padding.align, r.align);
    }
}

TEST_F(MecEngine, PictureQuery) {
    mec_obj *e = create(app_, "{canvas:{type:'yuv/420p',width:320,height:240}}");
    ASSERT_TRUE(e);
    const int64_t id = mec_test::chl_create(e, "{dst:[{url:'data:/',type:'video'}]}");
    ASSERT_EQ(id, 1024);
    const answer a = ctrl(e, id, "pic.query");
    ASSERT_EQ(a.status, 0);
    mcanvas_rect area{};
    mcanvas_pic_info info{};
    {
        // The area and the canvas report are copied under one hold of E, so they describe the same
        // moment, and E is released before the next control call.
        mec__lock_guard g(MLOG_AT);
        area = mec__chl_find(e, id)->pic->area;
        ASSERT_EQ(mcanvas_pic_query(e->canvas, &info), 0);
    }
    auto size = [](const char *name, mcanvas_size s) {
        return std::string(name) + ":{width:" + std::to_string(s.width) +
               ",height:" + std::to_string(s.height) + "}";
    };
    // An empty picture would make the width and height comparison below prove little.
    EXPECT_GT(area.width, 0);
    const std::string counts = "counts:" + std::to_string(info.counts);
    // The size given for the chl includes the margin on both sides: an area 300 wide that starts
    // at left 10 is reported as 320.
    EXPECT_EQ(a.params, "{chl:{id:1024,width:" + std::to_string(area.width + 2 * area.left) +
                            ",height:" + std::to_string(area.height + 2 * area.top) + "}," + counts + "," +
                            size("background", info.background) + "," + size("max", info.max) + "," +
                            size("min", info.min) + "," + size("average", info.average) + "," +
                            size("canvas", info.canvas) + "}");
    // Without a chl: the canvas report only.
    EXPECT_EQ(ctrl(e, 0, "pic.query").params.rfind("{" + counts + ",background:", 0), 0u);
}

// The snapshot methods are one: both write the graph's snapshot to the file given.
TEST_F(MecEngine, DumpAndSnapshotWriteTheSame) {
    mec_obj *e = create(app_, kDesc);
    ASSERT_TRUE(e);
    ASSERT_EQ(mec_test::chl_create(e, "{name:'dumped',dst:[{url:'data:/'}]}"), 1024);
    test_support::temp_dir dir("mec_dump");
    const std::string a = dir.file("a.txt");
    const std::string b = dir.file("b.txt");
    // The args list holds an object among its words on purpose; an element that is not text must
    // not make the call fail.
    EXPECT_EQ(ctrl(e, 0, "debug.media.dump", "{args:['--type','channel',{x:1}],file:'" + a + "'}").status, 0);
    EXPECT_EQ(ctrl(e, 0, "debug.media.snapshot", "{args:['--type','channel',{x:1}],file:'" + b + "'}").status,
              0);
    // The same text but for the time, the snapshot's number and the channels' ages.
    auto steady = [](const std::string &text) {
        std::string t = std::regex_replace(text, std::regex("\\[[0-9-]+ [0-9:.+-]+\\]"), "[time]");
        t = std::regex_replace(t, std::regex("snapshot\\[[0-9]+\\]"), "snapshot[n]");
        t = std::regex_replace(t, std::regex("\\[[0-9]+\\]\\[([0-9]+)\\] channel"), "[n][$1] channel");
        return std::regex_replace(t, std::regex("ticks\\[[0-9]+\\]"), "ticks[t]");
    };
    const std::string da = test_support::read_file(a);
    // These two checks come before the comparison, since two empty files would be equal as well.
    EXPECT_NE(da.find("channel_class[0x"), std::string::npos) << da;
    EXPECT_NE(da.find("{name[vid_play]"), std::string::npos) << da;
    EXPECT_EQ(steady(da), steady(test_support::read_file(b)));
    // Window and size: nothing from a start beyond the items.
    EXPECT_EQ(ctrl(e, 0, "debug.media.dump", "{args:['--type','channel'],file:'" + a + "',start:50}").status,
              0);
    EXPECT_EQ(test_support::read_file(a).find("vid_play"), std::string::npos);
}

TEST_F(MecEngine, QueryAnswersFifteenMembersInOrder) {
    mec_obj *e = create(app_, kDesc);
    ASSERT_TRUE(e);
    const int64_t id = mec_test::chl_create(e, "{dst:[{url:'data:/',type:'video'}]}");
    const answer a = ctrl(e, id, "query");
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.code, "succeed");
    EXPECT_EQ(a.chl_id, id);
    int64_t w = 0, h = 0;
    {
        mec__lock_guard g(MLOG_AT);
        // "query" reports the bare picture area, without the margins that "pic.query" adds.
        w = mec__chl_find(e, id)->pic->area.width;
        h = mec__chl_find(e, id)->pic->area.height;
    }
    // Compared as one string, so the order of the members counts as well as their values. The chl
    // has only a destination and nothing was written to it, so every counter is still 0.
    EXPECT_EQ(a.params,
              "{video_width:" + std::to_string(w) + ",video_height:" + std::to_string(h) +
                  ",buffering:0,buffer_length:0,buffer_time:0,buffer_percent:0,delay_time:0,video_"
                  "frames:0,video_bytes:0,audio_bytes:0,total_bytes:0,played_time:0,played_duration:0,"
                  "p2ping:0,p2p_total_bytes:0}");
}

TEST_F(MecEngine, AnswersAreFreedOnlyAsAnswers) {
    mec_obj *e = create(app_, kDesc);
    ASSERT_TRUE(e);
    EXPECT_EQ(mec__event_destroy(e, nullptr), -1);
    // This record is on the stack, so the call must refuse it by its tag before it frees anything.
    mec_event fake{};
    std::memcpy(fake.tag, "xevt    ", 8);
    EXPECT_EQ(mec__event_destroy(e, &fake), -1);
    EXPECT_TRUE(log->any_contains("mec__event_destroy(mec["));
    // No room for the answer: null, and E stays as it was (it was not held).
    mec__alloc_fail_nth(1, true);
    const len_str m = len_str_of("query");
    EXPECT_EQ(mec_ctrl(e, 0, &m, nullptr), nullptr);
    // Disarmed before the last call, which needs its own allocations to succeed.
    mec__alloc_fail_nth(0, false);
    EXPECT_TRUE(log->any_contains("failed when calloc ret."));
    EXPECT_FALSE(mec__locked_here());
    EXPECT_EQ(ctrl(e, 0, "max").status, -7) << "the next call works";
}

}  // namespace
