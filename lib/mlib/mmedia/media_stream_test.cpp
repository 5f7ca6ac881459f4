/*
 * Checks how an output stream gets linked to the input streams of other channels with the same
 * name, and how such links end. A link forms from either side: opening a stream reaches the
 * waiting channels of its group, and making a channel looks for streams already open. The
 * single-threaded tests compare counters, pointers and recorded events, calling testkit::reset()
 * where earlier events would blur a list. The concurrent tests make two streams, or a stream and a
 * new channel, meet on one input, and write a sample to see that the surviving link carries it.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mmedia/media_format.h"
#include "mmedia/media_test_support.h"

namespace {

using media_test::call_in;
using media_test::live;

// Copies by length, so the text needs no terminating zero; null data gives an empty string.
std::string s(const len_str &l) {
    return l.data ? std::string(l.data, l.len) : std::string();
}

// Input streams of a channel in ring order.
std::vector<media_istream *> inputs(const media_channel *c) {
    std::vector<media_istream *> out;
    media_istream *x = c->istreams;
    // The list is a ring and has no null end, so the count stops the walk; the test of x covers a
    // channel without inputs.
    for (uint64_t i = 0; x && i < c->istream_counts; ++i, x = x->chl_next) out.push_back(x);
    return out;
}

// Channels whose input streams are linked to the stream, in link order.
std::vector<const media_channel *> receivers(const media_ostream *os) {
    std::vector<const media_channel *> out;
    media_istream *x = os->linked;
    // Bounded by linked_counts for the same reason as in inputs().
    for (uint64_t i = 0; x && i < os->linked_counts; ++i, x = x->link_next) out.push_back(x->channel);
    return out;
}

// Tests may leave channels and streams behind: the fixture's TearDown destroys the module and then
// expects the live count of each kind to be 0.
class MediaStream : public media_test::graph_fixture {};

TEST_F(MediaStream, ChannelsWithoutANameNeverLink) {
    media_channel *src = make("t_src");
    media_channel *sink = make("t_sink");
    // The same class with a name: it shows that a named sink does not pick up a stream whose
    // source has no name.
    media_channel *named = make("t_sink", "name=g");
    ASSERT_TRUE(src && sink && named);
    media_ostream *os = testkit::src_open(src, "video", "h264/nal");
    ASSERT_NE(os, nullptr);
    EXPECT_EQ(os->name, nullptr);
    EXPECT_EQ(os->linked_counts, 0u);
    EXPECT_EQ(sink->istream_counts, 0u);
    EXPECT_EQ(named->istream_counts, 0u);
    // The other direction: a channel made after the stream searches for one itself and must find
    // nothing either.
    media_channel *late = make("t_sink");
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(late->istream_counts, 0u);
}

TEST_F(MediaStream, NewOutputStreamLinksEveryAcceptingChannelOfItsGroup) {
    media_channel *a = make("t_sink", "name=g\nt.label=a");
    media_channel *b = make("t_sink", "name=g\nt.label=b");
    media_channel *audio_only = make("t_xform_a", "name=g");
    media_channel *elsewhere = make("t_sink", "name=h");
    media_channel *src = make("t_src", "name=g");
    ASSERT_TRUE(a && b && audio_only && elsewhere && src);
    // Drops the events of making the five channels, so the exact lists and the call count below
    // start with the opening of the stream.
    testkit::reset();
    video_h264_fmt fmt{};
    fmt.width = 320;
    fmt.height = 240;
    // One value is hexadecimal and one decimal: 0x10 must arrive as pointer value 16, and 20 as
    // pointer value 20.
    const std::string params = "ostream.data=0x10\nostream.ctl.data=20";
    media_ostream *os = testkit::src_open(src, "video", "h264/nal", &fmt, sizeof fmt, params);
    ASSERT_NE(os, nullptr);
    EXPECT_EQ(os->obj.data, reinterpret_cast<void *>(0x10));
    EXPECT_EQ(os->obj.ctl_data, reinterpret_cast<void *>(20));
    EXPECT_EQ(os->channel, src);
    EXPECT_EQ(src->ostreams, os);
    EXPECT_EQ(src->name->ostreams, os);
    EXPECT_EQ(os->type->format_len, sizeof fmt);
    EXPECT_EQ(static_cast<const video_h264_fmt *>(os->type->format)->width, 320u);
    // The group's channels newest first: b, then a.
    EXPECT_EQ(receivers(os), (std::vector<const media_channel *>{b, a}));
    for (media_channel *c : {a, b}) {
        ASSERT_EQ(c->istream_counts, 1u);
        EXPECT_EQ(c->istream_linked_counts, 1u);
        EXPECT_EQ(c->istreams->ostream, os);
        EXPECT_EQ(c->istreams->type, os->type);  // the producer's type itself
        EXPECT_EQ(c->istream_links, 1u);
    }
    // Two reasons for staying out: audio_only has the right name but does not accept video, and
    // elsewhere has the name h.
    EXPECT_EQ(audio_only->istream_counts, 0u);
    EXPECT_EQ(elsewhere->istream_counts, 0u);
    EXPECT_EQ(src->ostream_link_counts, 2u);
    EXPECT_EQ(src->ostream_links, 2u);

    // Stream creation, then the links: the module sees each event before the class.
    EXPECT_EQ(testkit::events_of("event", "t_src"),
              (std::vector<std::string>{"ctrl.open", "create", "link.check", "link.linked", "link.check",
                                        "link.linked"}));
    // The label set by t.label picks out b alone; a has the same class, so the class name would
    // mix their events.
    EXPECT_EQ(testkit::events_of("event", "b"), (std::vector<std::string>{"link.check", "link.linked"}));
    const auto mod = testkit::calls_of("module");
    // Two links, each with a check and a linked phase, each phase told to the module once per
    // side, make 2 * 2 * 2 = 8 calls; the create at index 1 and the call before it make 10.
    ASSERT_EQ(mod.size(), 10u);
    EXPECT_EQ(mod[1].type, "create");
    EXPECT_EQ(mod[1].target_kind, media_kind_ostream);
    // One link: module for the output side, module for the input side, then the two classes.
    const auto all = testkit::calls();
    // Only check calls are taken, and only four of them: that is the check phase of one link, so
    // the second link's calls stay out of the comparison.
    std::vector<std::string> first_link;
    for (const auto &c : all)
        if (c.sub == "check" && first_link.size() < 4)
            first_link.push_back(c.handler + ":" + (c.target_kind == media_kind_ostream ? "out" : "in"));
    EXPECT_EQ(first_link, (std::vector<std::string>{"module:out", "module:in", "event:out", "event:in"}));
    for (const auto &c : all)
        if (c.type == "link") {
            // With lock checking switched off the second operand makes this pass for every call,
            // so the lock rule is tested only in builds or runs that have it on.
            EXPECT_TRUE(testkit::under_own_lock_only(c) || !media_lock_check_enabled()) << c.sub;
        }
}

TEST_F(MediaStream, AChannelTakesOneStreamPerMajorType) {
    media_channel *src = make("t_src", "name=g");
    ASSERT_NE(src, nullptr);
    media_ostream *h264 = testkit::src_open(src, "video", "h264/nal");
    media_channel *sink = make("t_sink", "name=g");
    ASSERT_TRUE(h264 && sink);
    ASSERT_EQ(sink->istream_linked_counts, 1u);
    // Same major type as h264, so the sink's video place is already taken: no second input is made
    // and the new stream stays without a receiver.
    media_ostream *yuv = testkit::src_open(src, "video", "yuv/420p");
    ASSERT_NE(yuv, nullptr);
    EXPECT_EQ(sink->istream_counts, 1u);
    EXPECT_EQ(yuv->linked_counts, 0u);
    media_ostream *pcm = testkit::src_open(src, "audio", "pcm");
    ASSERT_NE(pcm, nullptr);
    EXPECT_EQ(sink->istream_counts, 2u);
    EXPECT_EQ(sink->istream_linked_counts, 2u);

    // A new channel takes the newest video stream and the newest audio stream only.
    media_channel *late = make("t_sink", "name=g");
    ASSERT_NE(late, nullptr);
    ASSERT_EQ(late->istream_counts, 2u);
    // The search runs from the newest stream to the oldest: pcm comes first, then yuv, and h264 is
    // passed over because yuv has already filled the video place.
    EXPECT_EQ(inputs(late)[0]->ostream, pcm);
    EXPECT_EQ(inputs(late)[1]->ostream, yuv);
    // The one link is still the one to the first sink; the late channel added none.
    EXPECT_EQ(h264->linked_counts, 1u);
}

TEST_F(MediaStream, UnlinkedInputStaysAndIsLinkedAgainToTheNextStreamOfItsType) {
    media_channel *src = make("t_src", "name=g");
    ASSERT_NE(src, nullptr);
    media_ostream *first = testkit::src_open(src, "video", "yuv/420p");
    media_channel *sink = make("t_sink", "name=g");
    ASSERT_TRUE(first && sink);
    // Kept to show later that the very same object is linked again, not a new one in its place.
    media_istream *in = sink->istreams;
    ASSERT_NE(in, nullptr);
    testkit::reset();
    EXPECT_EQ(media_ostream_destroy(first, nullptr), 0);
    // The source's class hears of the stream's destruction before the unlinking, while the sink
    // hears only of the unlinking because its input lives on.
    EXPECT_EQ(testkit::events_of("event", "t_src"), (std::vector<std::string>{"destroy", "link.unlinked"}));
    EXPECT_EQ(testkit::events_of("event", "t_sink"), (std::vector<std::string>{"link.unlinked"}));
    EXPECT_EQ(sink->istream_counts, 1u);
    EXPECT_EQ(sink->istreams, in);
    EXPECT_EQ(in->ostream, nullptr);
    EXPECT_TRUE(media___object_live(in, media_kind_istream));
    EXPECT_EQ(src->ostream_counts, 0u);  // freed: nothing held it

    // Another minor type of the major type does not take the slot of an unlinked input.
    media_ostream *h264 = testkit::src_open(src, "video", "h264/nal");
    ASSERT_NE(h264, nullptr);
    // The unlinked yuv/420p input still holds the sink's video place, so h264 neither reuses it
    // nor gets an input of its own.
    EXPECT_EQ(h264->linked_counts, 0u);
    media_ostream *second = testkit::src_open(src, "video", "yuv/420p");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(sink->istream_counts, 1u);
    EXPECT_EQ(in->ostream, second);
    // The input follows the new producer's type object; equal major and minor names alone would
    // not satisfy this pointer comparison.
    EXPECT_EQ(in->type, second->type);
    // istream_links counts links made, not links standing: one to the first stream and one to the
    // second, though only one input exists.
    EXPECT_EQ(sink->istream_links, 2u);
}

TEST_F(MediaStream, RefusedCheckLeavesBothUnlinkedAndTheNewInputDestroyed) {
    media_channel *src = make("t_src", "name=g");
    ASSERT_NE(src, nullptr);
    testkit::set_module_refuse_link_check(true);
    // The sink waits, then the stream comes; and the stream is there when a sink comes.
    media_channel *waiting = make("t_sink", "name=g");
    media_ostream *os = testkit::src_open(src, "video", "h264/nal");
    media_channel *late = make("t_sink", "name=g");
    ASSERT_TRUE(waiting && os && late);
    for (media_channel *c : {waiting, late}) {
        EXPECT_EQ(c->istream_counts, 0u);
        // A refused check must not count as a link made, not even for a moment.
        EXPECT_EQ(c->istream_links, 0u);
    }
    EXPECT_EQ(os->linked_counts, 0u);
    EXPECT_EQ(live(media_kind_istream), 0u);
    // Each new input stream was destroyed again.
    EXPECT_EQ(testkit::events_of("event", "t_sink"),
              (std::vector<std::string>{"create", "destroy", "create", "destroy"}));
    EXPECT_EQ(testkit::events_of("event", "t_src"),
              (std::vector<std::string>{"create", "ctrl.open", "create"}));
}

TEST_F(MediaStream, EachHandlerRefusingInEachPhaseGivesItsCode) {
    // In the check phase the module and the class share a code per side, -1 for output and -2 for
    // input. In the linked phase each of the four handlers has its own, -3 to -6. The module
    // serves both sides, so its rows name the object kind; for a class the name already tells the
    // side.
    const struct {
        const char *who, *event;
        int64_t kind, code;
    } rows[] = {
        {"module", "link.check", media_kind_ostream, -1},
        {"module", "link.check", media_kind_istream, -2},
        {"t_src", "link.check", -1, -1},
        {"t_sink", "link.check", -1, -2},
        {"module", "link.linked", media_kind_ostream, -3},
        {"module", "link.linked", media_kind_istream, -4},
        {"t_src", "link.linked", -1, -5},
        {"t_sink", "link.linked", -1, -6},
    };
    // Neither channel has a name, so nothing links by itself and each row can make its link by
    // hand.
    media_channel *src = make("t_src");
    media_channel *sink = make("t_sink");
    ASSERT_TRUE(src && sink);
    media_ostream *os = testkit::src_open(src, "audio", "pcm");
    ASSERT_NE(os, nullptr);
    for (const auto &r : rows) {
        testkit::reset();
        testkit::refuse(r.who, r.event, r.kind);
        // The link functions are called directly here, so the test takes the global lock itself;
        // the guard lasts to the end of the row.
        media__global_guard g(MLOG_AT);
        media_istream *is = media___istream_create(sink, os->type);
        ASSERT_NE(is, nullptr);
        // The test's own use keeps the input readable whatever the failed link does, and past its
        // destruction below. Without the matching release the final live count would not be 0.
        media___object_hold(is);
        EXPECT_EQ(media__stream_link(os, is), r.code) << r.who << " " << r.event;
        // A refused check attaches nothing; a refused "linked" leaves the link in place.
        EXPECT_EQ(is->ostream, r.code >= -2 ? nullptr : os) << r.who << " " << r.event;
        EXPECT_EQ(os->linked_counts, r.code >= -2 ? 0u : 1u);
        media__istream_destroy(is);
        media___object_release(is);
        // Destroying the input also took down a link left by a refused linked event, so the next
        // row starts with an unlinked stream again.
        EXPECT_EQ(os->linked_counts, 0u);
    }
    EXPECT_EQ(live(media_kind_istream), 0u);
    EXPECT_TRUE(log->any_contains("failed when istream_on_event(link) callback.")) << log->all();
    EXPECT_TRUE(log->any_contains("failed when mod.channel_on_event(link.check/ostream) callback"))
        << log->all();
}

TEST_F(MediaStream, FlagBitsDestroyAChannelAtItsLastUnlink) {
    // Bit 0: the sink goes with its last linked input; one of two is not enough.
    media_channel *src = make("t_src", "name=g");
    ASSERT_NE(src, nullptr);
    media_ostream *video = testkit::src_open(src, "video", "h264/nal");
    media_ostream *audio = testkit::src_open(src, "audio", "pcm");
    media_channel *sink = make("t_sink", "name=g\nt.flags=1");
    ASSERT_TRUE(video && audio && sink);
    ASSERT_EQ(sink->istream_linked_counts, 2u);
    // Taken with src and sink alive, as the base for the counts below.
    const uint64_t channels = live(media_kind_channel);
    EXPECT_EQ(media_ostream_destroy(video, nullptr), 0);
    EXPECT_EQ(live(media_kind_channel), channels);
    EXPECT_EQ(media_ostream_destroy(audio, nullptr), 0);
    EXPECT_EQ(live(media_kind_channel), channels - 1);
    EXPECT_EQ(testkit::events_of("event", "t_sink").back(), "destroy");

    // Bit 1: the source goes with its last output link.
    media_channel *src2 = make("t_src", "name=h\nt.flags=2");
    ASSERT_NE(src2, nullptr);
    ASSERT_NE(testkit::src_open(src2, "audio", "pcm"), nullptr);
    media_channel *sink2 = make("t_sink", "name=h");
    ASSERT_NE(sink2, nullptr);
    ASSERT_EQ(src2->ostream_link_counts, 1u);
    testkit::reset();
    // Destroying the input from the receiving side removes the only link of src2, which is what
    // its flag waits for.
    EXPECT_EQ(media_istream_destroy(sink2->istreams, nullptr), 0);
    EXPECT_EQ(sink2->istream_counts, 0u);
    // One destroy is for the output stream and one for the channel that owned it.
    EXPECT_EQ(testkit::events_of("event", "t_src"),
              (std::vector<std::string>{"link.unlinked", "destroy", "destroy"}));
    EXPECT_EQ(live(media_kind_channel), channels);  // the first sink and src2 gone, sink2 here
    EXPECT_EQ(media_channel_destroy(sink2, nullptr), 0);
    EXPECT_EQ(media_channel_destroy(src, nullptr), 0);
}

TEST_F(MediaStream, HandlersRefusingAStreamLeaveItUnlinked) {
    media_channel *src = make("t_src", "name=g");
    media_channel *sink = make("t_sink", "name=g");
    ASSERT_TRUE(src && sink);
    // The module's refusal keeps the stream out of the group: no sink ever gets it.
    testkit::refuse("module", "create", media_kind_ostream);
    media_ostream *outside = testkit::src_open(src, "video", "h264/nal");
    // A refusal does not make the opening fail: the caller gets a stream that it can still
    // destroy, only without a group.
    ASSERT_NE(outside, nullptr);
    EXPECT_EQ(outside->name, nullptr);
    EXPECT_EQ(outside->linked_counts, 0u);
    EXPECT_TRUE(log->any_contains("meet error when mod->ostream_on_event(ostream, event[create])."))
        << log->all();
    EXPECT_EQ(testkit::events_of("event", "t_src").back(), "ctrl.open");  // the class never saw it
    EXPECT_EQ(media_ostream_destroy(outside, nullptr), 0);

    // The class's refusal leaves it in the group, unlinked until a channel comes.
    testkit::reset();
    testkit::refuse("t_src", "create", media_kind_ostream);
    media_ostream *refused = testkit::src_open(src, "audio", "pcm");
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->name, src->name);
    EXPECT_EQ(refused->linked_counts, 0u);
    EXPECT_TRUE(log->any_contains("meet error when channel->ostream_on_event(ostream, event[create])."))
        << log->all();
    // The refusal concerned the create event alone, so the link handlers accept when this
    // channel's search finds the stream in the group.
    media_channel *late = make("t_sink", "name=g");
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(refused->linked_counts, 1u);
}

TEST_F(MediaStream, LinkTakesBothChannelsOffTheIdleRing) {
    media_channel *src = make("t_src", "name=g\nt.flags=4");
    media_channel *sink = make("t_sink", "name=g\nt.flags=4");
    ASSERT_TRUE(src && sink);
    // The flag value 4 puts each of the two channels on the module's idle ring as it is made.
    EXPECT_EQ(module->idle_counts, 2u);
    // A single link has to clear both ends: the source leaves the ring although it is the sink
    // that gains an input.
    ASSERT_NE(testkit::src_open(src, "audio", "pcm"), nullptr);
    EXPECT_EQ(module->idle_counts, 0u);
    EXPECT_EQ(src->idle_next, nullptr);
    EXPECT_EQ(sink->idle_next, nullptr);
    EXPECT_EQ(src->obj.use_counts, 1u);  // its stream's: the ring's use went with it
}

TEST_F(MediaStream, NewFormatIsANewTypeThatLinkedInputsFollow) {
    media_channel *src = make("t_src", "name=g");
    ASSERT_NE(src, nullptr);
    video_h264_fmt fmt{};
    fmt.width = 16;
    media_ostream *os = testkit::src_open(src, "video", "h264/nal", &fmt, sizeof fmt);
    media_channel *sink = make("t_sink", "name=g");
    ASSERT_TRUE(os && sink);
    media_type *old = os->type;
    EXPECT_EQ(sink->istreams->type, old);
    {
        media__global_guard g(MLOG_AT);
        // Changing the format replaces the stream's type, so without this hold the old one could
        // be freed before the checks on it below.
        media___object_hold(old);
    }
    fmt.width = 32;
    EXPECT_EQ(testkit::src_set_format(src, os, &fmt, sizeof fmt), 0);
    EXPECT_NE(os->type, old);
    EXPECT_EQ(s(os->type->major), "video");
    EXPECT_EQ(s(os->type->minor), "h264/nal");
    EXPECT_EQ(static_cast<const video_h264_fmt *>(os->type->format)->width, 32u);
    EXPECT_EQ(os->type->format_capacity, sizeof fmt);
    // The user number goes up by one with the change of format, which tells the new type from the
    // old one.
    EXPECT_EQ(os->type->user, old->user + 1);
    EXPECT_EQ(sink->istreams->type, os->type);
    // The old type is dead and unchanged; its holders keep it.
    EXPECT_TRUE(media___object_dead(old, media_kind_type));
    EXPECT_EQ(static_cast<const video_h264_fmt *>(old->format)->width, 16u);
    {
        media__global_guard g(MLOG_AT);
        media___object_release(old);
    }
    // A longer record gets room for itself.
    std::string longer(400, 'x');
    EXPECT_EQ(testkit::src_set_format(src, os, longer.data(), longer.size()), 0);
    EXPECT_EQ(os->type->format_len, 400u);
    EXPECT_GE(os->type->format_capacity, 400u);
}

// Two output streams of a group reach the same waiting input at once: the one whose check
// finishes first links it; the other one's failed link leaves it linked (it was made fresh for the
// loser, which must not destroy it now that the winner uses it).
namespace link_race {

// Guards in_check and go_on, which travel in opposite directions over the one condition variable.
// The pointer held is outside it: it is set before the second thread starts and cleared after the
// join.
std::mutex m;
std::condition_variable cv;
const media_channel *held = nullptr;  // the writer whose ostream-side check waits
bool in_check = false;
bool go_on = false;

// Works as the module's handler: it stops only the output-side link check of the held channel and
// passes every event on to the test kit's handler, so recording and refusals work as usual.
int64_t handler(media_channel *c, media_event *ev) {
    if (c == held && media_event_is(ev->type, media_ev_link) && media_event_is(ev->sub, media_ev_check) &&
        media_object_kind_of(ev->target) == media_kind_ostream) {
        std::unique_lock<std::mutex> lk(m);
        in_check = true;
        cv.notify_all();
        // The predicate covers both a spurious wake-up and a go_on set before the wait began. The
        // time limit lets the thread go on if the signal never comes, so the join cannot hang on
        // it.
        cv.wait_for(lk, std::chrono::seconds(20), [] { return go_on; });
    }
    return testkit_module_on_event(c, ev);
}

}  // namespace link_race

// Built on graph_test rather than graph_fixture, whose module always has the test kit's own
// handler; the first test needs link_race::handler there, so each test makes and destroys its
// module itself.
class MediaStreamConcurrency : public media_test::graph_test {};

TEST_F(MediaStreamConcurrency, LinkLostToAnotherStreamKeepsTheInput) {
    auto log = std::make_unique<test_support::log_capture>();
    const media_module_desc d{0, nullptr, link_race::handler};
    media_module *module = media_module_create(&d);
    ASSERT_TRUE(module);
    ASSERT_TRUE(media_factory_create(module, "testkit.a", testkit_factory_entry, nullptr));
    media_channel *sink = testkit::channel_create(module, "t_sink", "name=g");
    media_channel *a = testkit::channel_create(module, "t_src", "name=g");
    media_channel *b = testkit::channel_create(module, "t_src", "name=g");
    ASSERT_TRUE(sink && a && b);
    // These are globals, so a repeated run in the same process would otherwise find them still set
    // from the last one.
    link_race::in_check = false;
    link_race::go_on = false;
    // Must be set before the thread starts, since the handler reads it without a lock.
    link_race::held = a;
    media_ostream *sa = nullptr;
    std::thread ta([&] { sa = testkit::src_open(a, "video", "h264/nal"); });
    {
        std::unique_lock<std::mutex> lk(link_race::m);
        // Once this returns, the first stream's link has reached its check, so the input exists
        // but is not linked yet.
        ASSERT_TRUE(link_race::cv.wait_for(lk, std::chrono::seconds(20), [] { return link_race::in_check; }));
    }
    // The second stream links the input made for the first one while that one's check waits.
    media_ostream *sb = testkit::src_open(b, "video", "h264/nal");
    EXPECT_TRUE(sb);
    EXPECT_EQ(sb ? sb->linked_counts : 0u, 1u);
    {
        // Set under the mutex, so the change cannot fall between the handler's look at go_on and
        // its going to sleep, where the notification would be lost.
        std::lock_guard<std::mutex> lk(link_race::m);
        link_race::go_on = true;
    }
    link_race::cv.notify_all();
    // Only after the join may sa be read, as the other thread writes it.
    ta.join();
    link_race::held = nullptr;
    EXPECT_TRUE(sa && sb);
    // Shows that the race really took place: the first stream passed its check and then found the
    // input taken.
    EXPECT_TRUE(log->any_contains("failed when attach: istream already linked."));
    EXPECT_EQ(inputs(sink).size(), 1u);
    if (inputs(sink).size() == 1) {
        EXPECT_TRUE(media__istream_live(inputs(sink)[0]));
        EXPECT_EQ(inputs(sink)[0]->ostream, sb);
    }
    EXPECT_EQ(receivers(sb), (std::vector<const media_channel *>{sink}));
    EXPECT_EQ(sa->linked_counts, 0u);
    testkit::write_spec w;
    w.ostream = sb;
    EXPECT_EQ(testkit::src_write(b, w), 0);
    // One sample written and one delivered: the input was neither lost nor linked twice.
    EXPECT_EQ(testkit::deliveries("t_sink").size(), 1u);
    EXPECT_EQ(media_module_destroy(module), 0);
    EXPECT_EQ(log->count("maybe lost"), 0u) << log->all();
}

// A receiver made while a stream of its group is being opened: the stream's link to the input it
// makes for the receiver and the receiver's own search for a stream may meet on that input (one
// links it while the other's handlers run). Whichever links it, the receiver ends with that one
// input, linked to the stream, and gets its samples.
TEST_F(MediaStreamConcurrency, StreamOpenedWhileItsReceiverIsMadeLinksIt) {
    auto log = std::make_unique<test_support::log_capture>();
    const media_module_desc d{0, nullptr, testkit_module_on_event};
    media_module *module = media_module_create(&d);
    ASSERT_TRUE(module);
    ASSERT_TRUE(media_factory_create(module, "testkit.a", testkit_factory_entry, nullptr));
    int unlinked = 0;
    constexpr int kRounds = 300;
    for (int round = 0; round < kRounds; ++round) {
        // A new name each round keeps the streams and sinks of different rounds from ever meeting.
        const std::string group = "name=r" + std::to_string(round);
        media_channel *src = testkit::channel_create(module, "t_src", group);
        ASSERT_TRUE(src);
        std::atomic<int> ready{0};
        // Start barrier: each of the two threads adds 1 and yields until both have arrived, so the
        // opening and the making overlap as closely as possible. The limit of 1000000 turns keeps
        // a missing partner from blocking the test forever.
        auto start = [&] {
            ++ready;
            for (int i = 0; i < 1000000 && ready.load() < 2; ++i) std::this_thread::yield();
        };
        media_ostream *os = nullptr;
        media_channel *sink = nullptr;
        std::thread opener([&] {
            start();
            os = testkit::src_open(src, "video", "h264/nal");
        });
        start();
        sink = testkit::channel_create(module, "t_sink", group);
        opener.join();
        ASSERT_TRUE(os && sink);
        // Keeps the ring and the link still while they are read; released before the log output
        // and the write below.
        media__global_lock(MLOG_AT);
        const std::vector<media_istream *> in = inputs(sink);
        const bool linked = in.size() == 1 && media__istream_live(in[0]) && in[0]->ostream == os;
        media__global_unlock(MLOG_AT);
        if (!linked) {
            ++unlinked;
            ADD_FAILURE() << "round " << round << ": " << in.size() << " inputs\n" << log->all();
        } else {
            testkit::write_spec w;
            w.ostream = os;
            w.time_stamp = round;
            EXPECT_EQ(testkit::src_write(src, w), 0);
        }
        EXPECT_EQ(media_channel_destroy(sink, nullptr), 0);
        EXPECT_EQ(media_channel_destroy(src, nullptr), 0);
        // Stops after the third failed round, so a broken build does not print the whole log 300
        // times.
        if (unlinked > 2) break;
    }
    // Deliveries add up over the rounds because nothing resets them in the loop: one sample per
    // round gives 300.
    EXPECT_EQ(testkit::deliveries("t_sink").size(), static_cast<size_t>(kRounds));
    EXPECT_EQ(media_module_destroy(module), 0);
    EXPECT_EQ(log->count("maybe lost"), 0u) << log->all();
}

}  // namespace
