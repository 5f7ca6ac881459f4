/*
 * Exercises chls through the engine's own calls: a description text goes in, and the channels
 * made, the mixer lines, the log and the app's events are compared with what should come out. The
 * channels are mostly of standin classes, which record the events and samples they get and whose
 * sources write only when a test steps them. Samples and losses then travel on the sources' own
 * threads, so tests wait for a result before reading it. Chl fields are read under E and the
 * streams of a channel under G, as other threads change them.
 */
#include "mmec/mec_chl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "frtdp/_frtdp.h"
#include "maud_mixer/aud_mixer.h"
#include "mmec/mec_test_support.h"
#include "mmedia/media_format.h"
#include "mmedia/media_internal.h"

namespace {

using mec_test::answer;
using mec_test::app_event;
using mec_test::chl_create;
using mec_test::ctrl;
using mec_test::ring_classes;
using mec_test::str;
using strings = std::vector<std::string>;

// No picture rate is given here or in the descriptions, so the tests also see the default rates.
const std::string kEngine = "{canvas:{type:'bgr/24',width:320,height:240}}";

// The class names of the channels whose class handler got "create", in order.
strings created_channels() {
    // The standin log holds events for several kinds of target, so the kind is compared too;
    // otherwise a "create" aimed at something other than a channel would be listed as one.
    strings out;
    for (const auto &e : standin::events())
        if (e.type == "create" && e.target_kind == media_kind_channel) out.push_back(e.cls);
    return out;
}

// Counts over all chls since the log was last reset, not for one chl, so a test that needs an
// exact number has to know which chls used the class before.
int64_t count_events(const std::string &cls, const std::string &type) {
    int64_t n = 0;
    for (const auto &e : standin::events(cls)) n += e.type == type && e.target_kind == media_kind_channel;
    return n;
}

std::string param_of(const standin::event_record &e, const std::string &key) {
    for (const auto &kv : e.params)
        if (kv.first == key) return kv.second;
    return "<none>";
}

// The channel of a chl's ring (`kind`) at `pos`, or null.
media_channel *ring_channel(mec_obj *e, int64_t id, int32_t kind, size_t pos = 0) {
    // E is held for the walk only. The pointer that comes back is not kept alive by anything here,
    // so a caller may use it only as long as its test knows the channel still exists.
    mec__lock_guard g(MLOG_AT);
    mec_chl *c = mec__chl_find(e, id);
    if (!c) return nullptr;
    channel_ref *head = kind == mec_ref_source ? c->srcs : kind == mec_ref_destination ? c->dsts : c->trans;
    channel_ref *r = head;
    // The ring is circular, so coming back to the head means `pos` is past the end. With two refs,
    // position 2 steps to the second ref, then to the head, and gives null instead of the first
    // channel again.
    for (size_t i = 0; r && i < pos; ++i) {
        r = r->next;
        if (r == head) return nullptr;
    }
    return r ? r->channel : nullptr;
}

// The first output stream of a channel (under G).
media_ostream *first_ostream(media_channel *c) {
    media__global_guard g(MLOG_AT);
    return c ? c->ostreams : nullptr;
}

// An engine without a mixer gives -1, which keeps it apart from a mixer that has no lines (0).
int64_t mixer_lines(mec_obj *e) {
    mec__lock_guard g(MLOG_AT);
    return e->mixer ? e->mixer->line_counts : -1;
}

// Fixture of the chl tests. The app is a member, so it outlives the engines destroyed in TearDown
// and can still take their callbacks.
class MecChl : public mec_test::engine_fixture {
  protected:
    void TearDown() override {
        // Every callback ran with no media lock held.
        if (media_lock_check_enabled()) {
            // The app notes with each event how many media locks its thread held. Any count but 0
            // means a callback ran inside the graph's locks, where an app calling back into the
            // engine could deadlock. Only events still recorded in `app_` are looked at, so those
            // dropped by clear() are not.
            for (const app_event &a : app_.events()) EXPECT_EQ(a.locks_held, 0) << a.type << ":" << a.code;
        }
        mec_test::engine_fixture::TearDown();
    }
    // Samples arrive on other threads, so this polls until there are `n`. A timeout is not
    // reported here: the shorter list is returned and the caller's own check of its size fails.
    // More than `n` may come back as well.
    static std::vector<standin::delivery> wait_deliveries(const std::string &cls, size_t n) {
        test_support::eventually([&] { return standin::deliveries(cls).size() >= n; });
        return standin::deliveries(cls);
    }
    mec_test::app app_;
};

// Follows one live chl from its description to its destruction: the order of creation, the fields
// set on the way, the parameters handed to each class, and what goes when it is destroyed.
TEST_F(MecChl, LiveDescriptionBuildsEndpointsThenTheSource) {
    mec_obj *e = create(app_, kEngine);
    ASSERT_TRUE(e);
    const std::string live =
        "{src:[{url:'rtdp://cam/a?manual=1',bitrates:{min:100,max:800,init:400}}],dst:[{url:'data:/'}],"
        "trans:[{thread:'istream',flow_ctrl:'jitter',jitter:{max:900}}],speaker:{mute:1}}";
    const int64_t id = chl_create(e, live);
    ASSERT_EQ(id, 1024);
    // The destination without a type becomes a video and an audio player, and both exist before
    // the source is made, so a stream the source opens finds its destinations in place.
    EXPECT_EQ(created_channels(), (strings{"vid_play", "aud_play", "rtdp_recv"}));
    EXPECT_EQ(ring_classes(e, id, mec_ref_destination), (strings{"vid_play", "aud_play"}));
    EXPECT_EQ(ring_classes(e, id, mec_ref_source), (strings{"rtdp_recv"}));
    EXPECT_EQ(mixer_lines(e), 1);
    {
        mec__lock_guard g(MLOG_AT);
        mec_chl *c = mec__chl_find(e, id);
        ASSERT_TRUE(c);
        EXPECT_EQ(std::string(c->tag, 8), "plch    ");
        // The description has no name, so one is made from the engine's id (1) and the chl's id
        // (1024).
        EXPECT_EQ(str(c->name), "chl.1.1024");
        EXPECT_EQ(c->built, 1u);
        EXPECT_EQ(c->mute, 1);
        ASSERT_TRUE(c->pic);
        EXPECT_TRUE(c->pic->flags & MCANVAS_PIC_HIGH) << "a chl that plays";
        EXPECT_EQ(c->pic->flags & MCANVAS_PIC_FIT_MASK, 2) << "placed by \"fit\"";
        // 40 ms is 1000 / 25, the picture rate used when the description names none.
        EXPECT_EQ(c->pic_interval, 40u);
        EXPECT_TRUE(c->video_play && c->audio_play);
        // The video-in buffer belongs to pictures the app supplies through a "data:/" source; this
        // chl has only a network source.
        EXPECT_EQ(c->video_in_buf, nullptr);
    }
    for (const auto &ev : standin::events()) {
        if (ev.type != "create" || ev.target_kind != media_kind_channel) continue;
        // The shared name is what makes the graph link the channels of one chl, and the control
        // data is the address of the channel's ref, by which the handlers find the chl. A channel
        // missing either would be cut off from its chl.
        EXPECT_EQ(param_of(ev, "name"), "chl.1.1024") << ev.cls;
        EXPECT_NE(param_of(ev, "channel.ctl.data"), "<none>") << ev.cls;
        if (ev.cls == "rtdp_recv") {
            EXPECT_EQ(param_of(ev, "src"), "rtdp://cam/a?manual=1");
            EXPECT_EQ(param_of(ev, "video.min_kbps"), "100");
            EXPECT_EQ(param_of(ev, "video.max_kbps"), "800");
            EXPECT_EQ(param_of(ev, "video.init_kbps"), "400");
            EXPECT_EQ(param_of(ev, "thread"), "<none>") << "transform settings stay with transforms";
        } else {
            EXPECT_EQ(param_of(ev, "src"), "<none>") << ev.cls;
        }
    }
    // Successive chls of the engine; its destruction takes its channels, line and picture along
    // without telling the app.
    ASSERT_EQ(chl_create(e, live), 1025);
    // One mixer line for each of the two chls. Destroying the first must leave the second's line
    // alone, hence 1 below, and the "destroy" counts of 1 show that the second chl's channels were
    // not touched.
    EXPECT_EQ(mixer_lines(e), 2);
    EXPECT_EQ(mec_chl_destroy(e, 1024), 0);
    // The engine is valid but has no chl of that id any more, which gives -2; a null engine gives
    // -1.
    EXPECT_EQ(mec_chl_destroy(e, 1024), -2);
    EXPECT_EQ(count_events("rtdp_recv", "destroy"), 1);
    EXPECT_EQ(count_events("vid_play", "destroy"), 1);
    EXPECT_EQ(mixer_lines(e), 1);
    // Destroying a chl from the app's side passes no context event, so there is no "close": the
    // app already knows.
    EXPECT_TRUE(app_.events().empty());
    EXPECT_EQ(mec_chl_destroy(nullptr, 1025), -1);
}

TEST_F(MecChl, SixteenChlsAtMostAndIdsAreNotReused) {
    mec_obj *e = create(app_, kEngine);
    ASSERT_TRUE(e);
    // Takes ids 1024 to 1039, which fills the engine.
    for (int64_t i = 0; i < 16; ++i)
        ASSERT_EQ(chl_create(e, "{dst:[{url:'data:/',type:'video'}]}"), 1024 + i);
    // The limit is checked before an id is handed out, so this refused attempt uses none up,
    // unlike a build that fails later on.
    EXPECT_EQ(chl_create(e, "{dst:[{url:'data:/',type:'video'}]}"), -9);
    EXPECT_TRUE(log->any_contains("failed chl-counts overflow[16]."));
    EXPECT_TRUE(log->any_contains("chl create failed."));
    EXPECT_EQ(mec_chl_destroy(e, 1024), 0);
    // Room was made by destroying 1024, yet the new chl gets 1040, the next id in sequence. An id
    // the app still remembers therefore cannot come to mean another chl.
    EXPECT_EQ(chl_create(e, "{dst:[{url:'data:/',type:'video'}]}"), 1040);
    // Missing or empty text is refused as a bad argument (-1), not as a failed build (-9).
    EXPECT_EQ(mec_chl_create(e, nullptr), -1);
    EXPECT_EQ(chl_create(e, ""), -1);
}

// What each description node becomes.
TEST_F(MecChl, NodesAndTheirChannels) {
    mec_obj *e = create(app_, kEngine);
    ASSERT_TRUE(e);
    // Each row gives a description, the classes expected in the source and destination rings in
    // order, the mixer lines it adds and a warning, if one is due. Lines come only from audio
    // played to the app, not from captured audio. A second node for a kind the chl already has is
    // skipped with the warning while the chl is still created. For files the extension and the
    // direction choose the class.
    const struct {
        const char *desc;
        strings srcs;
        strings dsts;
        int64_t lines;
        const char *warning;
    } rows[] = {
        {"{dst:[{url:'data:/',type:'video/h264'}]}", {}, {"vid_h264_play"}, 0, nullptr},
        {"{dst:[{url:'data:/',type:'audio/aac'}]}", {}, {"aud_aac_play"}, 1, nullptr},
        {"{dst:[{url:'data:/',type:'video;audio/aac'}]}", {}, {"vid_play", "aud_aac_play"}, 1, nullptr},
        {"{dst:[{url:'data:/'},{url:'data:/',type:'audio'}]}",
         {},
         {"vid_play", "aud_play"},
         1,
         "already have a dst:audio(output) stream."},
        {"{dst:[{url:'data:/'},{url:'data:/',type:'video'}]}",
         {},
         {"vid_play", "aud_play"},
         1,
         "already have same type stream."},
        {"{src:[{url:'data:/'}],dst:[{url:'rtdp://peer'}]}",
         {"vid_capture", "aud_capture"},
         {"rtdp_send"},
         0,
         nullptr},
        {"{src:[{url:'data:/',type:'video/h264,audio/aac'}],dst:[{url:'rtmp://h/live/x'}]}",
         {"vid_h264_capture", "aud_aac_capture"},
         {"rtmp_client_publish"},
         0,
         nullptr},
        {"{src:[{url:'data:/',type:'video'},{url:'data:/',type:'video'}],dst:[{url:'file:/tmp/a.mp4'}]}",
         {"vid_capture"},
         {"mp4_write"},
         0,
         "already have a src:video(input) stream."},
        {"{src:[{url:'file:/tmp/x.264'}],dst:[{url:'file:/tmp/y.h264'}]}",
         {"h264file_read"},
         {"h264file_write"},
         0,
         nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.desc);
        // Without this a warning left by an earlier row could satisfy the check of a later one.
        log->clear();
        const int64_t lines = mixer_lines(e);
        const int64_t id = chl_create(e, r.desc);
        ASSERT_GE(id, 1024);
        EXPECT_EQ(ring_classes(e, id, mec_ref_source), r.srcs);
        EXPECT_EQ(ring_classes(e, id, mec_ref_destination), r.dsts);
        EXPECT_EQ(mixer_lines(e) - lines, r.lines);
        if (r.warning) {
            EXPECT_TRUE(log->any_contains(r.warning)) << log->all();
        }
        EXPECT_EQ(mec_chl_destroy(e, id), 0);
    }
    // The segment length reaches the MP4 writer only.
    bool seen = false;
    // The flag keeps the check from passing when no matching record exists. The description sets
    // no segment length, so 300 is the default.
    for (const auto &ev : standin::events("mp4_write"))
        if (ev.type == "create" && ev.target_kind == media_kind_channel) {
            EXPECT_EQ(param_of(ev, "target_duration"), "300");
            seen = true;
        }
    EXPECT_TRUE(seen);
    for (const auto &ev : standin::events("h264file_write"))
        if (ev.type == "create") {
            EXPECT_EQ(param_of(ev, "target_duration"), "<none>");
        }
}

// Checks the picture buffer made for an app source of 64x48 at 20 fps, whose three planes lie one
// after another in a single allocation.
TEST_F(MecChl, AppPicturesHaveAVideoIn) {
    mec_obj *e = create(app_, kEngine);
    ASSERT_TRUE(e);
    const int64_t id = chl_create(
        e, "{src:[{url:'data:/',cam:{width:64,height:48,fps:20,position:'fill'}}],dst:[{url:'rtdp://p'}]}");
    ASSERT_EQ(id, 1024);
    // Held to the end of the test, as the fields, the pack and the scaler are all read straight
    // from the chl's record.
    mec__lock_guard g(MLOG_AT);
    mec_chl *c = mec__chl_find(e, id);
    ASSERT_TRUE(c && c->pic);
    EXPECT_TRUE(c->pic->flags & MCANVAS_PIC_LOW) << "a chl that publishes app pictures";
    EXPECT_EQ(c->video_in_width, 64);
    EXPECT_EQ(c->video_in_height, 48);
    // "fill" is stored as 3; the playing chl above, placed by "fit", has 2 in its picture's flags.
    EXPECT_EQ(c->video_in_position, 3);
    // 1000 / 20 fps gives 50 ms between app pictures.
    EXPECT_EQ(c->video_interval, 50u);
    // yuv/420p takes one luma byte a pixel and two chroma planes of a quarter that size: 3072 +
    // 768 + 768 = 4608 bytes.
    EXPECT_EQ(c->video_in_buf_size, 64u * 48 * 3 / 2);
    ASSERT_TRUE(c->video_in_buf);
    const mec_pack_type &t = c->video_in_pack_type;
    EXPECT_EQ(str(t.major) + "/" + str(t.minor), "video/yuv/420p");
    EXPECT_EQ(t.width, 64u);
    EXPECT_EQ(t.height, 48u);
    ASSERT_EQ(t.plane_counts, 3u);
    EXPECT_EQ(t.planes[0].stride, 64);
    EXPECT_EQ(t.planes[0].size, 64u * 48);
    // Chroma is halved both ways, so a line is 32 bytes and there are 24 of them, 768 bytes a
    // plane.
    EXPECT_EQ(t.planes[2].stride, 32);
    EXPECT_EQ(t.planes[2].lines, 24u);
    EXPECT_EQ(t.planes[1].size, 32u * 24);
    // Plane 1 starts after the luma at 3072 and plane 2 another 768 on, at 3840, so it ends
    // exactly at 4608. The scaler writes through these pointers; a wrong offset would mix planes
    // or run past the buffer.
    EXPECT_EQ(c->scaler.dst.plane[1].data, c->video_in_buf + 64 * 48);
    EXPECT_EQ(c->scaler.dst.plane[2].data, c->video_in_buf + 64 * 48 + 64 * 48 / 4);
    EXPECT_EQ(str(c->scaler.dst.type), "yuv/420p");
    // The pack shares the scaler's buffer, so a converted picture needs no further copy to be
    // described by the pack. It must not be used once the chl's buffer has gone.
    EXPECT_EQ(c->video_in_pack.data, c->video_in_buf);
    EXPECT_EQ(c->video_in_pack.chl_id, id);
    EXPECT_TRUE(c->video_capture && c->audio_capture);
}

// A build can fail at its destination, for want of any stream, or at any allocation. Each time the
// caller gets -9 and the engine must be left without a chl.
TEST_F(MecChl, BuildFailuresDestroyTheHalfBuiltChl) {
    mec_obj *e = create(app_, kEngine);
    ASSERT_TRUE(e);
    // A destination that cannot be made: the endpoints made before it go again.
    standin::refuse("rtdp_send", "create");
    EXPECT_EQ(chl_create(e, "{src:[{url:'data:/',type:'audio'}],dst:[{url:'rtdp://p'}]}"), -9);
    EXPECT_TRUE(log->any_contains("failed when create media channel."));
    // The class that refused "create" still gets "destroy", so its handler must cope with a
    // channel it never finished setting up.
    EXPECT_EQ(count_events("rtdp_send", "destroy"), 1);
    // No stream at all.
    EXPECT_EQ(chl_create(e, "{name:'x'}"), -9);
    EXPECT_TRUE(log->any_contains("have not any stream."));
    {
        mec__lock_guard g(MLOG_AT);
        EXPECT_EQ(e->chl_counts, 0u);
        // The two failed builds took 1024 and 1025. The id is assigned before the channels are
        // made, so it is spent whether or not the build succeeds.
        EXPECT_EQ(e->last_chl_id, 1025u) << "ids of failed builds are used up";
    }
    // Each allocation of a build in turn.
    int failures = 0;
    // Fails the first allocation, then the second, and so on, until a build finishes without
    // reaching the chosen one. That run shows the build's allocations have been covered; the bound
    // of 100 only keeps the loop finite.
    for (uint64_t n = 1; n < 100; ++n) {
        mec__alloc_fail_nth(n, true);
        const int64_t id = chl_create(e, "{src:[{url:'data:/'}],dst:[{url:'data:/',type:'video'}]}");
        // Must be read before the next line disarms the failure, or it would look reached each
        // time and the loop would never see a build succeed.
        const bool reached = !mec__alloc_fail_armed();
        mec__alloc_fail_nth(0, false);
        if (!reached) {
            EXPECT_GE(id, 1024);
            break;
        }
        ++failures;
        EXPECT_EQ(id, -9) << n;
        mec__lock_guard g(MLOG_AT);
        EXPECT_EQ(e->chl_counts, 0u) << n;
    }
    // Guards against a loop that ended at once because the failures were not taking effect.
    EXPECT_GT(failures, 5);
    EXPECT_TRUE(log->any_contains("failed when malloc(") ||
                log->any_contains("failed when calloc() channel_ref."));
}

// A source writing H.264 gets one decoder for the chl, also with two such sources, and the player
// receives its pictures.
TEST_F(MecChl, OneDecoderPerChl) {
    mec_obj *e = create(app_, kEngine);
    ASSERT_TRUE(e);
    const int64_t id =
        chl_create(e,
                   "{src:[{url:'rtdp://cam/a?manual=1&audio_ms=0&yuv=102030'},"
                   "{url:'mutp://cam/b?manual=1&audio_ms=0'}],dst:[{url:'data:/',type:'video'}]}");
    ASSERT_EQ(id, 1024);
    // The first source's stream is linked to the decoder before the second one opens.
    ASSERT_EQ(standin::producer_step(ring_channel(e, id, mec_ref_source, 0), 1), 0);
    ASSERT_EQ(wait_deliveries("vid_play", 1).size(), 1u);
    ASSERT_EQ(standin::producer_step(ring_channel(e, id, mec_ref_source, 1), 2), 0);
    ASSERT_EQ(standin::producer_step(ring_channel(e, id, mec_ref_source, 0), 1), 0);
    const auto pics = wait_deliveries("vid_play", 2);
    ASSERT_EQ(pics.size(), 2u);
    for (const auto &p : pics) {
        EXPECT_EQ(p.major + "/" + p.minor, "video/yuv/420p");
        // A 320x240 picture in yuv/420p is 115200 bytes. The first source was given yuv=102030, so
        // its luma bytes are 0x10, which tells its pictures from the other source's.
        EXPECT_EQ(p.payload.size(), 320u * 240 * 3 / 2);
        EXPECT_EQ(static_cast<uint8_t>(p.payload[0]), 0x10) << "the first source's picture";
    }
    // Shows that the second source was not idle: it did write its two samples, and the decoder's
    // pictures still came from the first.
    EXPECT_TRUE(test_support::eventually([] {
        for (const auto &p : standin::producers())
            if (p.cls == "mutp_recv") return p.video_written == 2;
        return false;
    }));
    EXPECT_TRUE(test_support::eventually([] { return standin::deliveries("h264_decode").size() >= 2; }));
    EXPECT_EQ(count_events("h264_decode", "create"), 1);
    EXPECT_EQ(ring_classes(e, id, mec_ref_transform), (strings{"h264_decode"}));
    // A stream whose type the player takes needs no transform: a second chl whose app source
    // writes yuv/420p to a recorder gets the encoder; its player of app pictures none.
    const int64_t id2 = chl_create(e, "{src:[{url:'data:/',type:'video'}],dst:[{url:'file:/tmp/r.264'}]}");
    ASSERT_EQ(id2, 1025);
    media_channel *cam = ring_channel(e, id2, mec_ref_source);
    const video_yuv_fmt f{0, 64, 48};
    // Opening the stream by hand is enough to trigger the wiring; no sample has to be written. The
    // file writer does not take raw pictures, so an encoder is put between them.
    ASSERT_TRUE(standin::open_stream(cam, "video", "yuv/420p", &f, sizeof f));
    EXPECT_EQ(ring_classes(e, id2, mec_ref_transform), (strings{"h264_encode"}));
    bool sized = false;
    for (const auto &ev : standin::events("h264_encode"))
        if (ev.type == "create" && ev.target_kind == media_kind_channel) {
            // The stream is 64x48 but the encoder is set up at 640x360: the size comes from the
            // chl's video-in settings, here the defaults as the node has no "cam".
            EXPECT_EQ(param_of(ev, "width"), "640") << "the video-in size of the chl";
            EXPECT_EQ(param_of(ev, "height"), "360");
            sized = true;
        }
    EXPECT_TRUE(sized);
}

// A source node's types filter its streams: at wiring and when the graph asks to link them.
TEST_F(MecChl, SourceTypesFilterItsStreams) {
    mec_obj *e = create(app_, kEngine);
    ASSERT_TRUE(e);
    for (const char *type : {"video", "all"}) {
        SCOPED_TRACE(type);
        // Events and deliveries of the previous round would otherwise be counted again, and the
        // exact counts below would be wrong for the second type.
        standin::reset();
        const int64_t id = chl_create(e, std::string("{src:[{url:'rtdp://cam/a?manual=1',type:'") + type +
                                             "'}],dst:[{url:'rtdp://peer'},{url:'data:/'}]}");
        ASSERT_GE(id, 1024);
        ASSERT_EQ(standin::producer_step(ring_channel(e, id, mec_ref_source), 2), 0);
        // Two steps write two video and two audio samples, so the peer gets four with "all" and
        // two with "video".
        const auto sent = wait_deliveries("rtdp_send", std::string(type) == "all" ? 4 : 2);
        strings kinds;
        for (const auto &d : sent) kinds.push_back(d.major);
        std::sort(kinds.begin(), kinds.end());
        // Reduces the samples to the kinds seen, as the order in which audio and video arrive is
        // not fixed.
        kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
        EXPECT_EQ(kinds, std::string(type) == "all" ? (strings{"audio", "video"}) : (strings{"video"}));
        // The refused audio stream was not wired to the player either, nor linked anywhere.
        EXPECT_EQ(count_events("aac_decode", "create"), std::string(type) == "all" ? 1 : 0);
        {
            media_channel *src = ring_channel(e, id, mec_ref_source);
            media__global_guard g(MLOG_AT);
            uint64_t audio_links = 0;
            // The streams form a ring, so the walk ends on returning to the first; the null check
            // covers a source without streams, for which the loop must not start.
            if (media_ostream *os = src->ostreams) do {
                    if (os->type->media_kind == 2) audio_links += os->linked_counts;
                    os = os->chl_next;
                } while (os != src->ostreams);
            // With "all" the audio stream has two readers, the peer that takes it as it is and the
            // decoder in front of the player. With "video" the stream may exist but nothing is
            // linked to it.
            EXPECT_EQ(audio_links, std::string(type) == "all" ? 2u : 0u);
        }
        EXPECT_EQ(mec_chl_destroy(e, id), 0);
    }
}

TEST_F(MecChl, QueryCountsTheNetworkSide) {
    mec_obj *e = create(app_, kEngine);
    ASSERT_TRUE(e);
    for (int p2p : {1, 0}) {
        SCOPED_TRACE(p2p);
        const int64_t id = chl_create(
            e, "{src:[{url:'rtdp://cam/a?manual=1&p2p=" + std::to_string(p2p) + "'}],dst:[{url:'data:/'}]}");
        ASSERT_GE(id, 1024);
        media_channel *src = ring_channel(e, id, mec_ref_source);
        ASSERT_EQ(standin::producer_step(src, 3), 0);
        // The source writes on its own thread. A query sent before all three samples of each kind
        // are out would report smaller totals.
        ASSERT_TRUE(test_support::eventually([&] {
            for (const auto &p : standin::producers())
                if (p.channel == src) return p.video_written == 3 && p.audio_written == 3;
            return false;
        }));
        // Video samples of 16 bytes, audio of 71.
        const int64_t bytes = 3 * 16 + 3 * 71;
        // Three samples of each kind make 48 video and 213 audio bytes, 261 together. Over a
        // peer-to-peer connection the same 261 are reported as p2p bytes, otherwise 0.
        const answer a = ctrl(e, id, "query");
        ASSERT_EQ(a.status, 0);
        EXPECT_NE(a.params.find(",video_bytes:48,audio_bytes:213,total_bytes:" + std::to_string(bytes) + ","),
                  std::string::npos)
            << a.params;
        EXPECT_NE(a.params.find(",p2ping:" + std::to_string(p2p) +
                                ",p2p_total_bytes:" + std::to_string(p2p ? bytes : 0) + "}"),
                  std::string::npos)
            << a.params;
        EXPECT_EQ(mec_chl_destroy(e, id), 0);
    }
}

TEST_F(MecChl, ChlGoesWithItsSource) {
    mec_obj *e = create(app_, kEngine);
    ASSERT_TRUE(e);
    const int64_t id = chl_create(e, "{src:[{url:'rtdp://cam/a?manual=1'}],dst:[{url:'data:/'}]}");
    ASSERT_EQ(id, 1024);
    media_channel *src = ring_channel(e, id, mec_ref_source);
    // The ref's address appears in the event's text, so it has to be taken while the channel still
    // exists; after the loss the record may be gone.
    std::string ref;
    {
        mec__lock_guard g(MLOG_AT);
        ref = std::to_string(reinterpret_cast<intptr_t>(src->obj.ctl_data));
    }
    ASSERT_EQ(standin::producer_destroy(src, "timeout"), 0);
    ASSERT_TRUE(test_support::eventually([&] { return app_.events().size() >= 2; }));
    // The app first hears that the channel was lost, then that the chl closed, with the reason of
    // the loss as the code.
    EXPECT_EQ(app_.names(), (strings{"notify:destroy", "close:timeout"}));
    const app_event notify = app_.events()[0];
    EXPECT_EQ(notify.chl_id, id);
    EXPECT_NE(notify.thread, std::this_thread::get_id()) << "on the source's own thread";
    // The channel, the event with the channel's parameters, the channel as a handle, the rings.
    EXPECT_EQ(
        notify.params,
        "{channel:{protocol:{in:\"rtdp\",out:\"pack\"},channel_class:\"rtdp_recv\",src:\"rtdp://cam/"
        "a?manual=1\",name:\"chl.1.1024\"},event:{params:{src:\"rtdp://cam/a?manual=1\",name:\"chl.1.1024\","
        "channel:{channel.ctl:{channel.ctl.data:\"" +
            ref + "\"}},destroy:{destroy.info:\"timeout\"}},type:\"destroy\"},handle:" +
            std::to_string(reinterpret_cast<intptr_t>(src)) + ",chl_statistic:{src:1,dst:2,trans:0}}");
    const app_event close = app_.events()[1];
    EXPECT_EQ(close.chl_id, id);
    EXPECT_EQ(close.params, "");
    EXPECT_EQ(mec_chl_destroy(e, id), -2) << "the chl went with its source";
    EXPECT_EQ(count_events("vid_play", "destroy"), 1);

    // Kept: the app hears of the loss and the chl stays.
    app_.clear();
    // With keep:1 the loss of the only source does not destroy the chl, so it remains the app's to
    // destroy and there is no "close".
    const int64_t kept = chl_create(e, "{src:[{url:'rtdp://cam/a?manual=1'}],dst:[{url:'data:/'}],keep:1}");
    ASSERT_EQ(kept, 1025);
    ASSERT_EQ(standin::producer_destroy(ring_channel(e, kept, mec_ref_source), "network.connect.failed"), 0);
    ASSERT_TRUE(test_support::eventually([&] { return !app_.events().empty(); }));
    EXPECT_EQ(app_.names(), (strings{"notify:destroy"}));
    EXPECT_EQ(mec_chl_destroy(e, kept), 0);
    EXPECT_EQ(app_.names(), (strings{"notify:destroy"})) << "no close for the app's own destruction";
}

TEST_F(MecChl, ControlReachesTheSource) {
    mec_obj *e = create(app_, kEngine);
    ASSERT_TRUE(e);
    const int64_t id = chl_create(e, "{src:[{url:'rtdp://cam/a?manual=1'}],dst:[{url:'data:/'}]}");
    ASSERT_EQ(id, 1024);
    EXPECT_EQ(ctrl(e, id, "pause").code, "succeed");
    EXPECT_EQ(ctrl(e, id, "play").code, "succeed");
    // Only pos and type should arrive: time is empty, move is a number where a string is expected,
    // and other is not a seek parameter.
    EXPECT_EQ(ctrl(e, id, "seek", "{pos:'12',time:'',move:1,type:'abs',other:'x'}").code, "succeed");
    std::vector<standin::event_record> got;
    for (const auto &ev : standin::events("rtdp_recv"))
        if (ev.type == "ctrl") got.push_back(ev);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].sub, "pause");
    EXPECT_EQ(got[1].sub, "play");
    EXPECT_EQ(got[2].sub, "seek");
    EXPECT_TRUE(got[0].params.empty());
    // Strings that are present and not empty, in the order pos, time, move, type.
    EXPECT_EQ(got[2].params,
              (std::vector<std::pair<std::string, std::string>>{{"pos", "12"}, {"type", "abs"}}));
    EXPECT_EQ(got[2].target_kind, media_kind_channel);
    // A refusal by the source's class must come back to the caller as a status and a
    // "<control>.failed" code, not be swallowed by the chl.
    standin::refuse("rtdp_recv", "ctrl.play");
    const answer refused = ctrl(e, id, "play");
    EXPECT_EQ(refused.status, -23);
    EXPECT_EQ(refused.code, "play.failed");
    EXPECT_TRUE(log->any_contains("failed when media_channel_ctrl()."));
    EXPECT_TRUE(app_.events().empty()) << "plain controls are not told to the app";

    // A source's "notify." control and a control of one of its streams reach the app.
    media_channel *src = ring_channel(e, id, mec_ref_source);
    // Gives the source an output stream to aim a control at; it opens on the source's thread,
    // hence the wait.
    ASSERT_EQ(standin::producer_step(src, 1), 0);
    ASSERT_TRUE(test_support::eventually([&] { return first_ostream(src) != nullptr; }));
    media_ostream *os = first_ostream(src);
    media_params *p = media_params_create(6, "kbps=9");
    EXPECT_EQ(media_channel_ctrl(src, 10, "notify.mbw", src, nullptr, p, nullptr), 0);
    EXPECT_EQ(media_channel_ctrl(src, 3, "idr", os, nullptr, nullptr, nullptr), 0);
    media_params_destroy(p);
    std::vector<app_event> evs;
    for (const auto &a : app_.events())
        if (a.type != "link") evs.push_back(a);  // the first samples reached the players
    ASSERT_EQ(evs.size(), 2u);
    // A "notify." control is raised as "notify" with code "ctrl" and keeps its full name in the
    // event's sub, while a control aimed at a stream is raised as "ctrl" with its name as the
    // code.
    EXPECT_EQ(evs[0].type + ":" + evs[0].code, "notify:ctrl");
    EXPECT_EQ(evs[1].type + ":" + evs[1].code, "ctrl:idr");
    EXPECT_NE(evs[0].params.find("event:{params:{kbps:\"9\"},type:\"ctrl\",sub:\"notify.mbw\"}"),
              std::string::npos)
        << evs[0].params;
    EXPECT_EQ(evs[1].params, "{src:{},target:{type:{major:\"video\",sub:\"h264/nal\"},class:\"ostream\"}}");
    EXPECT_EQ(evs[1].chl_id, id);
}

TEST_F(MecChl, FirstSampleOfAPlayerReachesTheApp) {
    mec_obj *e = create(app_, kEngine);
    ASSERT_TRUE(e);
    const int64_t id =
        chl_create(e, "{src:[{url:'rtdp://cam/a?manual=1'}],dst:[{url:'data:/'},{url:'rtdp://p'}]}");
    ASSERT_EQ(id, 1024);
    ASSERT_EQ(standin::producer_step(ring_channel(e, id, mec_ref_source), 2), 0);
    ASSERT_TRUE(test_support::eventually([&] { return app_.events("link").size() == 2; }));
    strings got;
    for (const auto &a : app_.events("link")) got.push_back(a.code + " " + a.params);
    // The two players run independently, so either event may come first; sorting makes the
    // comparison independent of that.
    std::sort(got.begin(), got.end());
    // The players of the app only, once a stream.
    EXPECT_EQ(got, (strings{"active {type:{major:\"audio\",sub:\"pcm\"}}",
                            "active {type:{major:\"video\",sub:\"yuv/420p\"}}"}));
    ASSERT_EQ(standin::producer_step(ring_channel(e, id, mec_ref_source), 1), 0);
    // Waiting for the third picture first makes the next check meaningful: the later samples have
    // been delivered and still raised no further "link" event.
    EXPECT_TRUE(test_support::eventually([] { return standin::deliveries("vid_play").size() == 3; }));
    EXPECT_EQ(app_.events("link").size(), 2u);
}

TEST_F(MecChl, ServerChannelsAttachByVirtualHost) {
    // An engine whose host lets publishers out only refuses an incoming publisher.
    const std::string out = "{vhosts:[{name:'live',type:'out'}]}";
    mec_obj *a = create(app_, kEngine, &out);
    ASSERT_TRUE(a);
    ASSERT_EQ(chl_create(a, "{name:'cam0',dst:[{url:'data:/'}]}"), 1024);
    // A publisher brings media in, which a host of type "out" does not allow. The chl it names
    // exists, so the refusal is due to the host alone.
    EXPECT_EQ(standin::server_incoming("rtmp_server_publish", "rtmp://h/live/cam0", "name=cam0"), nullptr);
    EXPECT_TRUE(log->any_contains("disable acess."));

    // A later engine that takes them in wins; the publisher is the source of the chl of its name
    // and its pictures reach the chl's player.
    mec_test::app app_b;
    const std::string in = "{vhosts:[{name:'other',type:'all'},{name:'live/',type:'in'}]}";
    mec_obj *b = create(app_b, kEngine, &in);
    ASSERT_TRUE(b);
    // Ids are counted for each engine, so this chl is 1024 as well.
    ASSERT_EQ(chl_create(b, "{name:'cam1',dst:[{url:'data:/',type:'video'}]}"), 1024);
    media_channel *pub = standin::server_incoming(
        "rtmp_server_publish", "rtmp://h/live/cam1?produce=1&manual=1&audio_ms=0", "name=cam1");
    ASSERT_TRUE(pub);
    EXPECT_EQ(ring_classes(b, 1024, mec_ref_source), (strings{"rtmp_server_publish"}));
    {
        mec__lock_guard g(MLOG_AT);
        // An attached channel comes from a connection and not from the description, so its ref is
        // marked remote and has no node. Code that reads a ref's node has to allow for null.
        EXPECT_EQ(mec__chl_find(b, 1024)->srcs->remote, 1u);
        EXPECT_EQ(mec__chl_find(b, 1024)->srcs->node, nullptr);
    }
    EXPECT_EQ(app_b.names(), (strings{"notify:create"}));
    EXPECT_TRUE(app_.events().empty());
    ASSERT_EQ(standin::producer_step(pub, 1), 0);
    const auto pics = wait_deliveries("vid_play", 1);
    ASSERT_EQ(pics.size(), 1u);
    EXPECT_EQ(pics[0].minor, "yuv/420p");
    EXPECT_EQ(ring_classes(b, 1024, mec_ref_transform), (strings{"h264_decode"}));
    // Its loss takes the chl along.
    ASSERT_EQ(standin::producer_destroy(pub, ""), 0);
    // An empty reason still closes the chl; the "close" event then has an empty code.
    ASSERT_TRUE(test_support::eventually([&] { return app_b.events().size() == 4; }))
        << testing::PrintToString(app_b.names());
    EXPECT_EQ(app_b.names(), (strings{"notify:create", "link:active", "notify:destroy", "close:"}));
    EXPECT_EQ(mec_chl_destroy(b, 1024), -2);

    // Without a name the channel's path names the chl (and its group).
    ASSERT_EQ(chl_create(b, "{name:'/live/cam2',dst:[{url:'data:/',type:'video'}]}"), 1025);
    media_channel *pub2 = standin::server_incoming("rtsp_server_record", "rtsp://h:554/live/cam2?x=1");
    ASSERT_TRUE(pub2);
    EXPECT_EQ(ring_classes(b, 1025, mec_ref_source), (strings{"rtsp_server_record"}));
    {
        media__global_guard g(MLOG_AT);
        ASSERT_TRUE(pub2->name);
        EXPECT_EQ(str(pub2->name->name), "/live/cam2");
    }
    // No chl of that name, or a path no host takes: refused.
    log->clear();
    EXPECT_EQ(standin::server_incoming("rtsp_server_record", "rtsp://h/live/cam9"), nullptr);
    // The name given belongs to a living chl, so only the path can be the cause: a host matches a
    // whole path segment, and "livex" is not "live".
    EXPECT_EQ(standin::server_incoming("rtsp_server_record", "rtsp://h/livex/cam2", "name=/live/cam2"),
              nullptr);
    EXPECT_EQ(log->count("disable acess."), 2u);
}

TEST_F(MecChl, AttachedPlayerGetsTheSourcesBitrates) {
    const std::string all = "{vhosts:[{name:'live',type:'all'}]}";
    mec_obj *e = create(app_, kEngine, &all);
    ASSERT_TRUE(e);
    ASSERT_EQ(
        chl_create(e,
                   "{name:'cam1',src:[{url:'rtdp://cam/a?manual=1',bitrates:{min:100,max:900,init:500}}],"
                   "dst:[{url:'data:/',type:'audio'}]}"),
        1024);
    // Done before the player attaches, so that the audio decoder already exists and the player
    // joins a running chl.
    ASSERT_EQ(standin::producer_step(ring_channel(e, 1024, mec_ref_source), 1), 0);
    ASSERT_TRUE(wait_deliveries("aud_play", 1).size() == 1);
    media_channel *player = standin::server_incoming("rtmp_server_play", "rtmp://h/live/cam1", "name=cam1");
    ASSERT_TRUE(player);
    EXPECT_EQ(ring_classes(e, 1024, mec_ref_destination), (strings{"aud_play", "rtmp_server_play"}));
    bool seen = false;
    for (const auto &ev : standin::events("rtmp_server_play"))
        if (ev.type == "create" && ev.target_kind == media_kind_channel) {
            // The attached player has no description node to carry bitrates, so it is given those
            // of the chl's source.
            EXPECT_EQ(param_of(ev, "video.min_kbps"), "100");
            EXPECT_EQ(param_of(ev, "video.max_kbps"), "900");
            EXPECT_EQ(param_of(ev, "video.init_kbps"), "500");
            seen = true;
        }
    EXPECT_TRUE(seen);
    // It takes the source's streams as they are.
    ASSERT_EQ(standin::producer_step(ring_channel(e, 1024, mec_ref_source), 1), 0);
    const auto got = wait_deliveries("rtmp_server_play", 2);
    strings types;
    for (const auto &d : got) types.push_back(d.major + "/" + d.minor);
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (strings{"audio/aac/adts", "video/h264/nal"}));
    // Still only the decoder made for the app's audio player: the server's player added no
    // transform.
    EXPECT_EQ(ring_classes(e, 1024, mec_ref_transform), (strings{"aac_decode"}));
    // The last destination that is not the app's own takes the chl along.
    EXPECT_EQ(media_channel_destroy(player, nullptr), 0);
    // The destruction runs on this thread, so its events are there without waiting. The app's
    // audio player is left but does not keep the chl alive, and it is also the only one to have
    // raised "link".
    EXPECT_EQ(app_.names(), (strings{"link:active", "notify:create", "notify:destroy", "close:"}));
    EXPECT_EQ(mec_test::chl_of(e, 1024), nullptr);
}

// Other parts of the engine (the endpoints) raise their own events to the app.
TEST_F(MecChl, EventsRaisedByOtherParts) {
    mec_obj *e = create(app_, kEngine);
    ASSERT_TRUE(e);
    const int64_t id = chl_create(e, "{dst:[{url:'data:/'}]}");
    mec_chl *chl = mec_test::chl_of(e, id);
    json_object *p = json_create_object(nullptr, 0, nullptr);
    ASSERT_TRUE(json_create_long(p, 4, "kbps", 300));
    EXPECT_EQ(mec_chl_raise_event(e, chl, 4, "ctrl", 3, "mbw", p), 0);
    // An event may concern the engine alone; the app then gets chl id 0.
    EXPECT_EQ(mec_chl_raise_event(e, nullptr, 4, "ctrl", 3, "idr", nullptr), 0);
    // The parameters stay the caller's: the raise does not take them over, so they are freed here.
    json_destroy(p);
    const auto got = app_.events();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].type + ":" + got[0].code + " " + got[0].params, "ctrl:mbw {kbps:300}");
    EXPECT_EQ(got[0].chl_id, id);
    EXPECT_EQ(got[1].chl_id, 0);
    // The callback runs on the thread that raises the event, before the call returns.
    EXPECT_EQ(got[0].thread, std::this_thread::get_id());
    EXPECT_EQ(mec_chl_raise_event(nullptr, nullptr, 4, "ctrl", 3, "idr", nullptr), -1);
    EXPECT_EQ(mec_chl_destroy(e, id), 0);
    EXPECT_EQ(mec_chl_raise_event(e, chl, 4, "ctrl", 3, "idr", nullptr), -1) << "a chl that is gone";
    EXPECT_EQ(app_.events().size(), 2u);
}

// The app may call the engine back from any callback, for the chl the event is about too.
TEST_F(MecChl, CallbacksCallBackIntoTheEngine) {
    mec_obj *e = create(app_, kEngine);
    ASSERT_TRUE(e);
    // "notify" of the lost source: the app destroys the chl itself (no "close" then).
    const int64_t id = chl_create(e, "{src:[{url:'rtdp://cam/a?manual=1'}],dst:[{url:'data:/'}]}");
    // -100 stands for "not called yet", a value the destruction is not expected to return. It is
    // atomic because the hook runs on the source's thread while this one polls.
    std::atomic<int64_t> result{-100};
    app_.hook = [&](mec_obj *engine, const app_event &a) {
        if (a.type == "notify") result = mec_chl_destroy(engine, a.chl_id);
    };
    ASSERT_EQ(standin::producer_destroy(ring_channel(e, id, mec_ref_source), "timeout"), 0);
    ASSERT_TRUE(test_support::eventually([&] { return result.load() != -100; }));
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(test_support::eventually([] { return standin::events("vid_play").size() >= 2; }));
    // The chl was destroyed inside "notify", so when the loss handler goes on it must notice this
    // and neither destroy the chl again nor raise "close".
    EXPECT_EQ(app_.names(), (strings{"notify:destroy"}));
    EXPECT_EQ(mec_test::chl_of(e, id), nullptr);

    // A stream's control: the app answers "pause" with "play" on the same source.
    app_.clear();
    const int64_t id2 = chl_create(e, "{src:[{url:'rtdp://cam/a?manual=1'}],dst:[{url:'data:/'}]}");
    media_channel *src = ring_channel(e, id2, mec_ref_source);
    ASSERT_EQ(standin::producer_step(src, 1), 0);
    // Both first samples have been reported before the hook is replaced, so no "link" callback is
    // due while it is being changed.
    ASSERT_TRUE(test_support::eventually([&] { return app_.events("link").size() == 2; }));
    std::string play;
    app_.hook = [&](mec_obj *engine, const app_event &a) {
        if (a.type == "ctrl" && a.code == "pause") play = ctrl(engine, a.chl_id, "play").code;
    };
    EXPECT_EQ(media_channel_ctrl(src, 5, "pause", first_ostream(src), nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(play, "succeed");
    strings subs;
    for (const auto &ev : standin::events("rtdp_recv"))
        if (ev.type == "ctrl") subs.push_back(ev.sub);
    // The app is told of a stream's control before the source's class handles it, so the "play"
    // sent from the callback gets to the class ahead of the "pause" that caused it.
    EXPECT_EQ(subs, (strings{"play", "pause"}));

    // "close": the app destroys the engine from inside its callback; the record is freed when the
    // callback has returned (another engine keeps the module).
    mec_test::app other_app;
    ASSERT_TRUE(create(other_app, "{}"));
    std::atomic<int64_t> destroyed{-100};
    app_.hook = [&](mec_obj *engine, const app_event &a) {
        if (a.type == "close") destroyed = mec_destroy(engine);
    };
    // The hook destroys this engine itself, so the fixture must not do so a second time.
    forget_engine(e);
    ASSERT_EQ(standin::producer_destroy(src, "eof"), 0);
    ASSERT_TRUE(test_support::eventually([&] { return destroyed.load() != -100; }));
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(app_.names(),
              (strings{"link:active", "link:active", "ctrl:pause", "notify:destroy", "close:eof"}));
    EXPECT_EQ(chl_create(e, "{dst:[{url:'data:/'}]}"), -1) << "a freed engine is not read";
}

// The last engine destroyed inside its own callback on a source's thread: the module goes on that
// thread, and what the thread still held then is freed when it lets go.
TEST_F(MecChl, LastEngineDestroyedInsideItsCallback) {
    mec_obj *e = create(app_, kEngine);
    ASSERT_TRUE(e);
    forget_engine(e);
    const int64_t id = chl_create(e, "{src:[{url:'rtdp://cam/a?manual=1'}],dst:[{url:'data:/'}]}");
    std::atomic<int64_t> destroyed{-100};
    app_.hook = [&](mec_obj *engine, const app_event &a) {
        // Destroys the engine already at "notify", earlier than the previous test does, and with
        // no other engine left to keep the module.
        if (a.type == "notify") destroyed = mec_destroy(engine);
    };
    ASSERT_EQ(standin::producer_destroy(ring_channel(e, id, mec_ref_source), "eof"), 0);
    ASSERT_TRUE(test_support::eventually([&] { return destroyed.load() != -100; }));
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_TRUE(test_support::eventually([] { return mec_test::module_state() == mec_module_idle; }));
    // The source's thread lets its channel go once its turn is over.
    EXPECT_TRUE(test_support::eventually([] {
        for (int k = 0; k < media_kind_counts; ++k)
            if (mec_test::live(k)) return false;
        return true;
    }));
    EXPECT_EQ(app_.names(), (strings{"notify:destroy"})) << "no close from a destroyed engine";
    // The graph's check at the module's end sees the source's parameters and streams the thread
    // still held; the fixture's count of live objects is the real check.
    std::lock_guard<std::mutex> g(log->m);
    std::erase_if(log->lines, [](const std::string &l) { return l.find("maybe lost") != std::string::npos; });
}

}  // namespace

namespace {

// Atomic because the test moves the clock on while the library's threads read it.
std::atomic<uint64_t> g_rtdp_clock{1000};

// The program's rtdp family in an engine: a live source whose camera never answers is closed
// with the reason the family gives.
TEST_F(MecChl, RtdpSourceThatNeverConnectsClosesWithTheReason) {
    // Static, as the hooks hold a pointer to it and the library may go on using both from its
    // threads after this function has set them up.
    static p2pex_seams seams{};
    seams.clock = [](void *) -> uint64_t { return g_rtdp_clock.load(); };
    seams.local_ip = 0x7f000001;
    seams.no_wait = 1;
    // Drops each datagram, so no answer can reach the source, whatever may be listening on the
    // port.
    seams.filter.fn = [](void *, p2pex_datagram *) -> int64_t { return p2pex_filter_drop; };
    static const frtdp_test_hooks hooks{nullptr, &seams};
    // Starts from the standin table and exchanges one entry for the production one, so the players
    // stay standin classes while the source is the real one. It has to be set before the engine is
    // created.
    mec_family table[mec_family_counts];
    std::memcpy(table, standin::families, sizeof table);
    table[7] = mec_families_production[7];
    ASSERT_EQ(mec__families_set(table), 0);
    // Set only around the engine's creation, which is when they have to be picked up, and cleared
    // at once so that later engines do not get them.
    frtdp__set_test_hooks(&hooks);
    mec_obj *e = create(app_, kEngine);
    frtdp__set_test_hooks(nullptr);
    ASSERT_TRUE(e);
    const int64_t id = chl_create(e, "{src:[{url:'rtdp://127.0.0.1:9/live'}],dst:[{url:'data:/'}]}");
    ASSERT_GE(id, 1024);
    // Each pass moves the clock on by 500 and sleeps one real millisecond to let the other threads
    // run, so long timeouts go by quickly. After 4000 passes the test gives up instead of hanging.
    for (int i = 0; i < 4000; ++i) {
        bool closed = false;
        // Any "close" ends the loop, whatever its reason; a wrong one is then caught by the check
        // below, at once instead of after all the passes.
        for (auto &n : app_.names()) closed = closed || n.rfind("close:", 0) == 0;
        if (closed) break;
        g_rtdp_clock += 500;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const strings names = app_.names();
    EXPECT_NE(std::find(names.begin(), names.end(), "close:network.connect.failed"), names.end())
        << testing::PrintToString(names);
}

}  // namespace
