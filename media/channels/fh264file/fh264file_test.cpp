// The raw H.264 file family in a media graph of its own (with a copying sink), and end to end
// through an engine on files ffmpeg made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "fh264file/_fh264file.h"
#include "codec_family/codec_test_support.h"
#include "fh264file/fh264file_test_support.h"
#include "mcore/test_support.h"
#include "mmedia/media_handle.h"
#include "mmedia/media_test_support.h"

namespace {

using file_test::answer_of;
using file_test::captured;
using file_test::length_prefixed;
using file_test::pps_nal;
using file_test::slice_nal;
using file_test::split_prefixed;
using file_test::sps_nal;

// Runs the family's factory entry, its read channel and its write channel in a small media graph,
// and checks the samples a sink captured, the file written, the answers to controls and the log.
// Tests that need exact results switch the channel's threads off, move a fake clock and call the
// reader and sender steps themselves. Others let the real threads run, to check pacing, controls
// and destruction under concurrency. The last ones use streams made by ffmpeg and skip themselves
// when it can't make one. The fixture's teardown destroys the module first and then counts what is
// still alive, so a test that leaks a graph object fails there.
const std::string kSps = sps_nal(320, 240);
const std::string kPps = pps_nal();

// A len_str without data gives an empty string, so unset names and types can be compared like the
// others.
std::string str(const len_str &s) {
    return s.data ? std::string(s.data, s.len) : std::string();
}

// Puts a start code before each unit. The codes are built with an explicit length because they
// begin with zero bytes, where a plain C string would end at once.
std::string annexb(const std::vector<std::string> &nals, bool four = true) {
    std::string out;
    for (const auto &n : nals) out += (four ? std::string("\0\0\0\1", 4) : std::string("\0\0\1", 3)) + n;
    return out;
}

// Gives each test a fresh module holding three factories: the test kit, the capturing sink and the
// family under test. The log is captured from before the module is made, so creation messages can
// be checked too.
class Fh264file : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test kit and the capture keep state outside the fixture, so both are cleared before
        // a test as well as after it.
        testkit::reset();
        file_test::cap_reset();
        log = std::make_unique<test_support::log_capture>();
        const media_module_desc d{0, nullptr, testkit_module_on_event};
        module = media_module_create(&d);
        ASSERT_NE(module, nullptr);
        ASSERT_NE(media_factory_create(module, "testkit.a", testkit_factory_entry, nullptr), nullptr);
        ASSERT_NE(media_factory_create(module, "cap.a", file_test::cap_entry, nullptr), nullptr);
        family = media_factory_create(module, "fh264file.a", fh264file_factory_entry, nullptr);
        ASSERT_NE(family, nullptr);
    }
    void TearDown() override {
        if (module) {
            // The module goes first: sinks and sources that the tests never destroy are freed with
            // it, and the counts below would otherwise report them as leaks.
            EXPECT_EQ(media_module_destroy(module), 0);
        }
        // The hooks outlast a test. Left set, they would keep the next test's read channels from
        // starting threads, and a test such as PacingOnTheThreads would wait in vain.
        fh264file__set_test_hooks(nullptr);
        for (int k = 0; k < media_kind_counts; ++k)
            EXPECT_EQ(media_test::live(k), 0u) << media_object_kinds[k].name.data;
        EXPECT_EQ(media_handle_counts(media_handle_family("hndl")), 0u);
        // With this environment variable set, the captured log is printed before it is thrown
        // away.
        if (std::getenv("FH264FILE_TEST_LOG")) std::fputs(log->all().c_str(), stdout);
        log.reset();
        file_test::cap_reset();
        testkit::reset();
    }
    media_channel *make(const char *cls, const std::string &params) {
        return testkit::channel_create(module, cls, params);
    }
    // A read channel on `bytes` (written to a file) with a sink in its group (a new group each time).
    media_channel *reader(const std::string &bytes, const std::string &extra = "") {
        // The path is the same for each call and the file is rewritten, so a channel made earlier
        // should be finished with before the next one is made.
        const std::string path = dir.file("in.h264");
        test_support::write_file(path, bytes);
        // Sinks of earlier calls live on until the module is destroyed. A new group number keeps
        // them from capturing this channel's samples a second time.
        const std::string group = "name=g" + std::to_string(++groups);
        // The sink is made first, so it is already in the group when the read channel makes its
        // stream.
        EXPECT_NE(make("cap_sink", group), nullptr);
        return make("h264file_read", group + "\nsrc=file://" + path + (extra.empty() ? "" : "\n" + extra));
    }
    // Goes through media_channel_call, as the threads do, so the step runs under the channel's
    // lock and its result comes back to the test.
    static int64_t reader_step(media_channel *c) {
        return media_channel_call(c, h264file_read_channel__reader_step, nullptr, nullptr);
    }
    static int64_t sender_step(media_channel *c) {
        return media_channel_call(c, h264file_read_channel__sender_step, nullptr, nullptr);
    }
    // Parses `params` from text, sends the control, and reads the answer from the same parameter
    // object, since a control puts its results there. The answer text therefore also holds the
    // parameters that were sent.
    static int64_t ctrl(media_channel *c, const char *sub, const std::string &params = "",
                        std::string *answer = nullptr) {
        media_params *p = media_params_create(params.size(), params.data());
        const int64_t r = media_channel_ctrl(c, std::strlen(sub), sub, c, nullptr, p, nullptr);
        if (answer) {
            char buf[1024];
            const int64_t n = media_params_2_desc(p, buf, sizeof buf);
            // A failed conversion leaves an empty answer instead of stale bytes from the buffer.
            answer->assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
        }
        media_params_destroy(p);
        return r;
    }
    // Runs both steps until the sender reports the end (bounded); the NAL units that came out.
    std::vector<std::string> drain(media_channel *c) {
        // The sender goes first because creation has already read the first block. Any result but
        // 1 goes on, and the bound turns a sender that never ends into a failed comparison instead
        // of a hang.
        for (int i = 0; i < 100000 && sender_step(c) != 1; ++i) reader_step(c);
        std::vector<std::string> out;
        // This takes in all samples since the last cap_reset, not just those of this loop. Each
        // must hold exactly one length-prefixed unit; one that doesn't is reported and left out of
        // the result.
        for (const auto &s : captured()) {
            const auto nals = split_prefixed(s.data);
            EXPECT_EQ(nals.size(), 1u);
            EXPECT_EQ(s.flags, 0u);
            if (nals.size() == 1) out.push_back(nals[0]);
        }
        return out;
    }

    test_support::temp_dir dir{"fh264file_test"};
    int groups = 0;
    media_module *module = nullptr;
    media_factory *family = nullptr;
    std::unique_ptr<test_support::log_capture> log;
};

// ---- factory ----------------------------------------------------------------------------------------

TEST_F(Fh264file, EntryCommandsAndClasses) {
    auto *fd = static_cast<fh264file_factory_data *>(family->obj.data);
    ASSERT_NE(fd, nullptr);
    ASSERT_NE(fd->read_class, nullptr);
    ASSERT_NE(fd->write_class, nullptr);
    std::vector<std::string> classes;
    // Walks the linked list by the factory's own count, so a count that disagrees with the list
    // shows up as well.
    media_channel_class *c = family->classes;
    for (uint64_t i = 0; i < family->class_counts; ++i, c = c->next)
        classes.push_back(str(c->name) + " " + str(c->in_types) + " " + str(c->out_types));
    EXPECT_EQ(classes, (std::vector<std::string>{
                           "h264file_read file.h264:video/h264/nal pack:video/h264/nal",
                           "h264file_write pack:video/h264/nal file.h264:video/h264/nal",
                       }));
    // The read class is registered first and so heads the list.
    EXPECT_EQ(fd->read_class, family->classes);

    media_event ev{};
    // "start" and "stop" are accepted but change nothing: the family data stays the same object
    // and no class is registered twice.
    for (const auto word : {MEDIA_LSTR("start"), MEDIA_LSTR("stop")}) {
        ev.type = word;
        EXPECT_EQ(fh264file_factory_entry(family, &ev), 0);
        EXPECT_EQ(family->obj.data, fd);
        EXPECT_EQ(family->class_counts, 2u);
    }
    ev.type = MEDIA_LSTR("pause");
    EXPECT_NE(fh264file_factory_entry(family, &ev), 0);
    EXPECT_TRUE(log->any_contains("fh264file_factory_entry(factory[")) << log->all();
    EXPECT_TRUE(log->any_contains("unknown command"));
    // Cleared so that the count of three below covers just the next three calls: a null factory, a
    // null event and an event with an empty type.
    log->clear();
    EXPECT_NE(fh264file_factory_entry(nullptr, &ev), 0);
    EXPECT_NE(fh264file_factory_entry(family, nullptr), 0);
    ev.type = len_str{0, nullptr};
    EXPECT_NE(fh264file_factory_entry(family, &ev), 0);
    EXPECT_EQ(log->count("invalid param"), 3u) << log->all();
}

// The engine's production table creates this family by its entry.
TEST_F(Fh264file, InTheProductionTable) {
    // The position in the table matters too: the engine test further down passes the same index,
    // 10, to put this entry in place.
    EXPECT_STREQ(mec_families_production[10].file, "fh264file.a");
    EXPECT_EQ(mec_families_production[10].entry, fh264file_factory_entry);
}

// What the entry's "create" left when the second class could not be made, seen by "destroy".
struct second_class_probe {
    // The members are static because a factory entry is a plain function and can't carry a state
    // of its own.
    static inline uint64_t fail_at = 0;
    static inline bool saw_destroy = false, first_kept = false, second_missing = false;
    static int64_t entry(media_factory *f, media_event *ev) {
        // Armed only when "create" arrives, so the count starts inside the entry and not at the
        // allocations the module makes before it.
        if (media_event_is(ev->type, media_ev_create)) media__alloc_fail_nth(fail_at, true);
        if (media_event_is(ev->type, media_ev_destroy)) {
            // Disarmed before anything else, so that cleaning up doesn't run into a made-up
            // failure.
            media__alloc_fail_nth(0, false);
            // The data is looked at before the real entry runs, because that entry frees it. It
            // may be null when the failure came before it was stored.
            if (auto *fd = static_cast<fh264file_factory_data *>(f->obj.data)) {
                saw_destroy = true;
                first_kept = fd->read_class != nullptr;
                second_missing = fd->write_class == nullptr;
            }
        }
        // Both commands end in the real entry, so the probe only watches and doesn't replace any
        // work.
        return fh264file_factory_entry(f, ev);
    }
};

// Allocations of the graph are made to fail one after the other during "create" until the one
// that hits the second class: the factory is refused, the first class was kept up to "destroy",
// which frees everything.
TEST_F(Fh264file, SecondClassFailureKeepsFirstAndDestroysCleanly) {
    bool hit = false;
    // The number of the allocation that hits the second class isn't fixed, so each is tried in
    // turn: n = 1 fails the first, n = 2 the second, and so on.
    for (uint64_t n = 1; n < 200 && !hit; ++n) {
        second_class_probe::fail_at = n;
        // Reset for each round, since a "destroy" seen in an earlier round would otherwise count
        // for this one.
        second_class_probe::saw_destroy = second_class_probe::first_kept =
            second_class_probe::second_missing = false;
        media_factory *f = media_factory_create(module, "fh264file_b.a", second_class_probe::entry, nullptr);
        // Needed as well as the disarming in the probe: when the factory is created, no "destroy"
        // comes and the failure would stay armed for later allocations.
        media__alloc_fail_nth(0, false);
        if (f) break;  // past every allocation of "create": nothing failed
        hit = second_class_probe::saw_destroy && second_class_probe::first_kept &&
              second_class_probe::second_missing;
    }
    // Stays false when the loop ran past the last allocation without meeting the wanted state, so
    // the test can't pass by missing the case.
    EXPECT_TRUE(hit) << log->all();
    EXPECT_TRUE(log->any_contains("failed when create|register"));
    EXPECT_TRUE(log->any_contains("failed when media_channel_class_create(h264file_write)"));
}

// ---- read channel: the stream cut into NAL units ----------------------------------------------------------

TEST_F(Fh264file, NalUnitsOfTheStream) {
    media_test::fake_clock clock;
    const std::string idr = slice_nal(5, 40, 1), p1 = slice_nal(1, 25, 2), p2 = slice_nal(1, 30, 3);
    // This literal has no zero byte, so it needs no explicit length, unlike those that hold start
    // codes.
    const std::string sei = "\x06\x05\x02\x11\x22\x80";
    const std::vector<std::string> units = {kSps, kPps, sei, idr, p1, p2};
    std::string mixed;  // 4-byte, 3-byte and 4-byte codes in turn
    for (size_t i = 0; i < units.size(); ++i) mixed += annexb({units[i]}, i % 2 == 0);
    std::vector<std::string> repeated_units = {kSps, kPps};
    // Sizes run from 20 to 56 and every tenth unit is of type 5. As the lengths differ, the units
    // meet the end of the small ring at changing offsets, sometimes inside a start code or a
    // payload.
    for (int i = 0; i < 40; ++i) repeated_units.push_back(slice_nal(i % 10 ? 1 : 5, 20 + i % 37, i));
    const std::string repeated = annexb(repeated_units);
    // Each row gives the file's bytes, extra channel parameters and the units that must come out.
    // Empty units yield no sample, and zeros at the end of the file are not part of the last unit.
    const struct {
        const char *name;
        std::string bytes;
        std::string params;
        std::vector<std::string> want;
    } rows[] = {
        {"four-byte codes", annexb(units), "", units},
        {"three-byte codes", annexb(units, false), "", units},
        {"mixed codes", mixed, "", units},
        {"bytes before the first code", std::string("\x12\x34\x00\x56", 4) + annexb(units), "", units},
        {"empty units",
         annexb({kSps}) + std::string("\0\0\1\0\0\0\1", 7) + annexb({kPps, idr}),
         "",
         {kSps, kPps, idr}},
        {"trailing zeros at the end",
         annexb({kSps, kPps, idr, p1}) + std::string(3, '\0'),
         "",
         {kSps, kPps, idr, p1}},
        // A ring of 300 bytes, blocks of 30: units wrap around the ring's end again and again.
        {"small ring", repeated, "buffer_size=300", repeated_units},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        fh264file_test_hooks hooks{true};
        fh264file__set_test_hooks(&hooks);
        // The capture is cleared for each row, as drain returns all that was captured and got[0]
        // must be this row's first sample.
        file_test::cap_reset();
        media_channel *c = reader(r.bytes, r.params);
        ASSERT_NE(c, nullptr) << log->all();
        // Speed is given in thousandths, so 1000000 is 1000 times normal. At 25 fps and after 100
        // s on the clock, 2.5 million frames are due, and the sender never has to wait. The clock
        // moves after the control because a speed change starts a new pacing run.
        ASSERT_EQ(ctrl(c, "speed", "value=1000000"), 0);
        clock.advance(100000);
        EXPECT_EQ(drain(c), r.want);
        const auto got = captured();
        ASSERT_FALSE(got.empty());
        video_h264_fmt f{};
        // The size is checked before the copy below, which would otherwise read past a short
        // format. Copying also avoids any question of the alignment of the captured bytes.
        ASSERT_EQ(got[0].format.size(), sizeof f);
        std::memcpy(&f, got[0].format.data(), sizeof f);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(f.sps), f.sps_len), kSps);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(f.pps), f.pps_len), kPps);
        // No row sets "fps", so this is the default rate.
        EXPECT_EQ(f.fps, 25u);
        EXPECT_EQ(got[0].major + "/" + got[0].minor, "video/h264/nal");
        EXPECT_EQ(media_channel_destroy(c, nullptr), 0);
    }
}

// A unit larger than the ring is dropped with a log line; the units after it still come out.
TEST_F(Fh264file, OversizedNalIsSkipped) {
    media_test::fake_clock clock;
    fh264file_test_hooks hooks{true};
    fh264file__set_test_hooks(&hooks);
    // The big unit is more than three times the ring of 300 bytes, so it can never be held whole.
    // The two small units behind it show that the sender finds its place again at the next start
    // code.
    const std::string big = slice_nal(1, 1000, 9), p1 = slice_nal(1, 20, 4), p2 = slice_nal(1, 21, 5);
    const std::string idr = slice_nal(5, 30, 1);
    media_channel *c = reader(annexb({kSps, kPps, idr, big, p1, p2}), "buffer_size=300");
    ASSERT_NE(c, nullptr) << log->all();
    ASSERT_EQ(ctrl(c, "speed", "value=1000000"), 0);
    clock.advance(100000);
    EXPECT_EQ(drain(c), (std::vector<std::string>{kSps, kPps, idr, p1, p2}));
    // One line for the unit, although its bytes arrive in dozens of blocks of 30 and are dropped
    // piece by piece.
    EXPECT_EQ(log->count("larger than the ring"), 1u) << log->all();
}

TEST_F(Fh264file, CreateRefusals) {
    const std::string good = annexb({kSps, kPps, slice_nal(5, 20, 1)});
    // With a ring of 1000 bytes the first block is 100 bytes. The slice in front is over 200
    // bytes, so the block holds neither parameter set and creation has nothing to read them from.
    const std::string late = annexb({slice_nal(1, 200, 1), kSps, kPps});  // sets past the first block
    // The added 130 bytes alone pass the limit of 128, and with no zero among them they can't be
    // taken for a start code.
    std::string big_sps = kSps + std::string(130, '\x55');
    // Each row names the log text of the check that must refuse it. A null channel alone would not
    // show which check that was.
    const struct {
        const char *name;
        std::string bytes;
        std::string params;
        std::string log;
    } rows[] = {
        {"fps 0", good, "fps=0", "invalid param"},
        {"fps 121", good, "fps=121", "invalid param"},
        {"fps -5", good, "fps=-5", "invalid param"},
        {"ring too small", good, "buffer_size=10", "invalid param"},
        {"sets beyond the first block", late, "buffer_size=1000",
         "failed when h264file_read_channel__get_config()"},
        {"an SPS over 128 bytes", annexb({big_sps, kPps}), "",
         "invalid sps-size[" + std::to_string(big_sps.size()) + "]"},
        {"an SPS that does not decode", annexb({"\x67\x42", kPps}), "", "mfmt_video_h264_decode_sps()"},
        {"no PPS", annexb({kSps}), "", "fail when get sps and pps"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Cleared for each row, since several rows expect the same text and an earlier message
        // would satisfy them.
        log->clear();
        EXPECT_EQ(reader(r.bytes, r.params), nullptr);
        EXPECT_TRUE(log->any_contains(r.log)) << log->all();
    }
    log->clear();
    EXPECT_EQ(make("h264file_read", "name=g"), nullptr);  // neither "src" nor "header"
    EXPECT_TRUE(log->any_contains("h264file_read_channel_on_create(channel[")) << log->all();
    EXPECT_EQ(make("h264file_read", "name=g\nsrc=" + dir.file("missing.h264")), nullptr);
    EXPECT_TRUE(log->any_contains("failed when fopen(")) << log->all();
    // The two ends of the allowed range, next to the refused 0 and 121 above. No hooks are set
    // here, so these channels start their threads and are destroyed while those may still run.
    for (const char *fps : {"fps=1", "fps=120"}) {
        media_channel *c = reader(good, fps);
        EXPECT_NE(c, nullptr) << fps;
        if (c) {
            EXPECT_EQ(media_channel_destroy(c, nullptr), 0);
        }
    }
}

TEST_F(Fh264file, QueryRightAfterCreation) {
    // Without threads nothing is sent before the query, so the counters must still be 0.
    fh264file_test_hooks hooks{true};
    fh264file__set_test_hooks(&hooks);
    // 1920 is 120 × 16 and stays as it is; 1080 is 67.5 × 16 and is rounded up to 68 × 16 = 1088.
    const std::string sps = sps_nal(1920, 1080);
    for (const char *extra : {"", "pause=1"}) {
        media_channel *c = reader(annexb({sps, kPps, slice_nal(5, 20, 1)}), extra);
        ASSERT_NE(c, nullptr) << log->all();
        std::string a;
        ASSERT_EQ(ctrl(c, "query", "", &a), 0);
        EXPECT_EQ(answer_of(a, "frame_counts"), "0");
        EXPECT_EQ(answer_of(a, "frame_seq"), "0");
        EXPECT_EQ(answer_of(a, "passed_time"), "0");
        EXPECT_EQ(answer_of(a, "speed"), "1000");
        EXPECT_EQ(answer_of(a, "width"), "1920");
        EXPECT_EQ(answer_of(a, "height"), "1088");
        // An `extra` that isn't empty is the "pause=1" case, so the answer has to follow the
        // creation parameter.
        EXPECT_EQ(answer_of(a, "pause"), *extra ? "1" : "0");
        // Only the presence of a duration is checked, not its value.
        EXPECT_NE(answer_of(a, "duration"), "<none>");
        EXPECT_EQ(media_channel_destroy(c, nullptr), 0);
    }
}

// Pause, single steps, speed: each sender step sends what is due on the clock.
TEST_F(Fh264file, PauseStepAndSpeed) {
    media_test::fake_clock clock;
    fh264file_test_hooks hooks{true};
    fh264file__set_test_hooks(&hooks);
    // Two parameter sets and 20 frames. At the default 25 fps a frame is due every 40 ms, which
    // the clock steps below are built on.
    std::vector<std::string> units = {kSps, kPps, slice_nal(5, 20, 0)};
    for (int i = 1; i < 20; ++i) units.push_back(slice_nal(1, 20, i));
    media_channel *c = reader(annexb(units));
    ASSERT_NE(c, nullptr);
    // With no reader thread, one step loads the rest of the file. The sender then has all units at
    // hand, and what it sends depends on the clock alone.
    ASSERT_EQ(reader_step(c), 1);  // the whole file is in the ring
    // Counts samples and not frames, so it is two ahead of the frame count once the SPS and PPS
    // are out.
    auto sent = [] { return captured().size(); };

    ASSERT_EQ(sender_step(c), 0);
    EXPECT_EQ(sent(), 3u);  // SPS and PPS go with the first frame at 0 ms
    clock.advance(39);
    ASSERT_EQ(sender_step(c), 0);
    EXPECT_EQ(sent(), 3u);
    clock.advance(1);
    ASSERT_EQ(sender_step(c), 0);
    EXPECT_EQ(sent(), 4u);
    // The clock is now at 160 ms, so the frames of 80, 120 and 160 ms are due together: 4 + 3 = 7
    // samples.
    clock.advance(120);  // late by three frames: caught up in one step
    ASSERT_EQ(sender_step(c), 0);
    EXPECT_EQ(sent(), 7u);

    // Pausing holds back frames however far the clock moves: 400 ms would otherwise make ten more
    // due.
    ASSERT_EQ(ctrl(c, "pause"), 0);
    clock.advance(400);
    ASSERT_EQ(sender_step(c), 0);
    EXPECT_EQ(sent(), 7u);
    ASSERT_EQ(ctrl(c, "play", "flag=-1"), 0);  // nothing
    ASSERT_EQ(sender_step(c), 0);
    EXPECT_EQ(sent(), 7u);
    ASSERT_EQ(ctrl(c, "play", "flag=1"), 0);  // one unit, then paused again
    ASSERT_EQ(sender_step(c), 0);
    // Time moves on before the second step to show that the channel has paused itself again after
    // the one unit.
    clock.advance(400);
    ASSERT_EQ(sender_step(c), 0);
    EXPECT_EQ(sent(), 8u);
    std::string a;
    ASSERT_EQ(ctrl(c, "query", "", &a), 0);
    EXPECT_EQ(answer_of(a, "pause"), "1");
    // Eight samples less the SPS and PPS make 6 frames, and 6 × 40 ms gives the passed time of
    // 240. The time spent paused doesn't count.
    EXPECT_EQ(answer_of(a, "frame_counts"), "6");
    EXPECT_EQ(answer_of(a, "passed_time"), "240");

    // Resumed from now, with the stepped frame counted in the new run: no burst.
    ASSERT_EQ(ctrl(c, "play", "flag=0"), 0);
    ASSERT_EQ(sender_step(c), 0);
    EXPECT_EQ(sent(), 8u);
    // The stepped frame fills the 0 ms place of the new run, so the next one is due 40 ms after
    // the resume.
    clock.advance(40);
    ASSERT_EQ(sender_step(c), 0);
    EXPECT_EQ(sent(), 9u);
    clock.advance(39);
    ASSERT_EQ(sender_step(c), 0);
    EXPECT_EQ(sent(), 9u);

    // A speed change also starts a new run, but with its first frame due at once. That is why one
    // sample goes out here without the clock moving, and the next follows after 1000 / (25 × 2) =
    // 20 ms.
    ASSERT_EQ(ctrl(c, "speed", "value=2000"), 0);
    ASSERT_EQ(sender_step(c), 0);
    EXPECT_EQ(sent(), 10u);
    clock.advance(20);
    ASSERT_EQ(sender_step(c), 0);
    EXPECT_EQ(sent(), 11u);
    // A step asked for and then a plain "play": playing goes on, nothing pauses after one unit.
    ASSERT_EQ(ctrl(c, "pause"), 0);
    ASSERT_EQ(ctrl(c, "play", "flag=1"), 0);
    ASSERT_EQ(ctrl(c, "play", "flag=0"), 0);
    clock.advance(40);
    ASSERT_EQ(sender_step(c), 0);
    ASSERT_EQ(ctrl(c, "query", "", &a), 0);
    EXPECT_EQ(answer_of(a, "pause"), "0");
    ASSERT_EQ(ctrl(c, "speed", "value=0", &a), 0);  // 0 means 1.0
    ASSERT_EQ(ctrl(c, "query", "", &a), 0);
    EXPECT_EQ(answer_of(a, "speed"), "1000");

    // Time stamps: the frames of a step follow each other by 1000 / (fps × speed) ms.
    const auto got = captured();
    // Indexes 0 and 1 are the SPS and PPS. The late step at 160 ms stamps its first frame with the
    // clock and adds 40 for each further one, giving 160, 200 and 240 and not the due times 80,
    // 120 and 160.
    EXPECT_EQ(got[2].time_stamp, 0);
    EXPECT_EQ(got[3].time_stamp, 40);
    EXPECT_EQ(got[4].time_stamp, 160);
    EXPECT_EQ(got[5].time_stamp, 200);
    EXPECT_EQ(got[6].time_stamp, 240);
}

// The read threads pace the frames by the clock: 40 ms apart at 25 fps, 20 ms at speed 2000.
TEST_F(Fh264file, PacingOnTheThreads) {
    media_test::fake_clock clock;
    // Twelve frames: six for the normal speed, one for the speed change and five for the double
    // speed.
    std::vector<std::string> units = {kSps, kPps, slice_nal(5, 20, 0)};
    for (int i = 1; i < 12; ++i) units.push_back(slice_nal(1, 20, i));
    media_channel *c = reader(annexb(units));
    ASSERT_NE(c, nullptr);
    // The low five bits of a unit's first byte are its type; 1 and 5 are the coded slices.
    // Counting only these leaves out the SPS and PPS.
    auto frames = [] {
        size_t n = 0;
        for (const auto &s : captured()) {
            const auto nals = split_prefixed(s.data);
            n += nals.size() == 1 && !nals[0].empty() &&
                 ((nals[0][0] & 0x1F) == 1 || (nals[0][0] & 0x1F) == 5);
        }
        return n;
    };
    // The threads run in real time while their clock is the fake one, so the test has to wait
    // until a step has seen the new time. Moving the clock on before the frame is out would make
    // two frames due in one step and change their stamps.
    ASSERT_TRUE(test_support::eventually([&] { return frames() == 1; }, 5000));
    for (size_t m = 2; m <= 6; ++m) {
        clock.advance(40);
        ASSERT_TRUE(test_support::eventually([&] { return frames() == m; }, 5000)) << m;
    }
    // The new pacing run makes the seventh frame due at once, so it is awaited without moving the
    // clock.
    ASSERT_EQ(ctrl(c, "speed", "value=2000"), 0);
    ASSERT_TRUE(test_support::eventually([&] { return frames() == 7; }, 5000));
    for (size_t m = 8; m <= 12; ++m) {
        clock.advance(20);
        ASSERT_TRUE(test_support::eventually([&] { return frames() == m; }, 5000)) << m;
    }
    std::vector<int64_t> stamps;
    // The unit starts behind its four-byte length, so index 4 is the byte that holds the type.
    for (const auto &s : captured())
        if ((s.data[4] & 0x1F) == 1 || (s.data[4] & 0x1F) == 5) stamps.push_back(s.time_stamp);
    // 200 appears twice: the sixth frame is sent at that time at normal speed, and the seventh at
    // the same time because of the speed change. From there on the stamps are 20 ms apart.
    EXPECT_EQ(stamps, (std::vector<int64_t>{0, 40, 80, 120, 160, 200, 200, 220, 240, 260, 280, 300}));
    // The end of the file: both threads stop, the channel stays until destroyed.
    clock.advance(1000);
    ASSERT_TRUE(test_support::eventually(
        [&] {
            // The thread ids are atomics, so they can be read here without the channel's lock.
            auto *d = static_cast<h264file_read_data *>(c->obj.data);
            return d->reader_thread.load() == 0 && d->sender_thread.load() == 0;
        },
        5000));
    // The units behind the last frame are none, so the extra second on the clock must not add a
    // sample.
    EXPECT_EQ(frames(), 12u);
    EXPECT_EQ(media_channel_destroy(c, nullptr), 0);
}

// Push mode: bytes named by a registry id; a bare number names nothing.
TEST_F(Fh264file, PushedBytes) {
    media_test::fake_clock clock;
    fh264file_test_hooks hooks{true};
    fh264file__set_test_hooks(&hooks);
    // The channel isn't made by reader(), which always writes a file and names it as the source,
    // so the sink is made by hand.
    ASSERT_NE(make("cap_sink", "name=g"), nullptr);
    // With no file to read a first block from, the parameter sets have to be given at creation.
    const std::string header = annexb({kSps, kPps});
    media_params *p = media_params_create(0, nullptr);
    media_params_set(p, 4, "name", 1, "g");
    // Set by length, because the start codes hold zero bytes. The ring of 200 bytes below is
    // chosen so that a later push can be refused.
    media_params_set(p, 6, "header", header.size(), header.data());
    media_params_set(p, 11, "buffer_size", 3, "200");
    media_channel *c =
        media_channel_create(media_search_channel_class(module, nullptr, 13, "h264file_read"), p, nullptr);
    media_params_destroy(p);
    ASSERT_NE(c, nullptr) << log->all();
    ASSERT_EQ(ctrl(c, "speed", "value=1000000"), 0);
    clock.advance(100000);

    std::string bytes = annexb({slice_nal(5, 30, 1), slice_nal(1, 30, 2)});
    const uint64_t id = media_handle_put_sized(media_handle_bytes, bytes.data(), bytes.size(), nullptr);
    const std::string ok =
        "attach.len=" + std::to_string(bytes.size()) + "\nattach.data=" + std::to_string(id);
    // The same length as the good push, but with the address of the bytes in place of the id. It
    // must be refused, not used as a pointer.
    const std::string bare = "attach.len=" + std::to_string(bytes.size()) +
                             "\nattach.data=" + std::to_string(reinterpret_cast<uintptr_t>(bytes.data()));
    // The id is known, but the length is one byte more than was registered with it.
    const std::string too_long =
        "attach.len=" + std::to_string(bytes.size() + 1) + "\nattach.data=" + std::to_string(id);
    EXPECT_EQ(ctrl(c, "sample_write", bare), -1);
    EXPECT_EQ(ctrl(c, "sample_write", too_long), -1);
    EXPECT_EQ(ctrl(c, "sample_write", ok), 0);
    ASSERT_EQ(sender_step(c), 0);
    // The last unit waits for a start code behind it.
    auto nals = [] {
        std::vector<std::string> out;
        // Calling at(0) throws on a sample that doesn't split into units, so a malformed sample
        // fails the test.
        for (const auto &s : captured()) out.push_back(split_prefixed(s.data).at(0));
        return out;
    };
    EXPECT_EQ(nals(), (std::vector<std::string>{slice_nal(5, 30, 1)}));
    // The same bytes again: their first start code ends the unit that was held back. That unit and
    // the new first one go out, making three, and the new last one is held in turn.
    EXPECT_EQ(ctrl(c, "sample_write", ok), 0);
    ASSERT_EQ(sender_step(c), 0);
    EXPECT_EQ(nals().size(), 3u);
    // 35 bytes held, 184 more do not fit: refused whole.
    std::string big = annexb({slice_nal(1, 179, 3)});
    // 35 + 184 = 219 bytes would be needed, and the ring has 200.
    const uint64_t big_id = media_handle_put_sized(media_handle_bytes, big.data(), big.size(), nullptr);
    EXPECT_EQ(ctrl(c, "sample_write",
                   "attach.len=" + std::to_string(big.size()) + "\nattach.data=" + std::to_string(big_id)),
              -1);
    media_handle_drop(big_id);
    ASSERT_EQ(sender_step(c), 0);
    // Still three. Had even the start code of the refused bytes reached the ring, it would have
    // ended the held unit and a fourth sample would have come out.
    EXPECT_EQ(nals().size(), 3u);
    media_handle_drop(id);
    EXPECT_EQ(ctrl(c, "sample_write", ok), -1);  // dropped: names nothing now
    EXPECT_EQ(media_channel_destroy(c, nullptr), 0);
}

// ---- write channel --------------------------------------------------------------------------------------

TEST_F(Fh264file, WriteEveryUnitOfASample) {
    const std::string path = dir.file("out.h264");
    media_channel *src = make("t_src", "name=w");
    ASSERT_NE(src, nullptr);
    // The format stays zeroed: the parameter sets expected in the file come from the samples' own
    // units.
    video_h264_fmt fmt{};
    // The source and its stream exist before the write channel joins the group, so the writer has
    // to take up a stream that is already open.
    media_ostream *os = testkit::src_open(src, "video", "h264/nal", &fmt, sizeof fmt);
    ASSERT_NE(os, nullptr);
    media_channel *w = make("h264file_write", "name=w\nsrc=file://" + path);
    ASSERT_NE(w, nullptr) << log->all();
    const std::string idr = slice_nal(5, 10, 1), p1 = slice_nal(1, 10, 2);
    // Each row is one sample and the result its write must give. In the second, a length of 100
    // has only five bytes behind it: the unit before it is still written and the write succeeds.
    // In the third, two bytes can't even hold a length, so the write fails.
    const struct {
        std::string payload;
        int64_t result;
    } rows[] = {
        {length_prefixed({kSps, kPps, idr}), 0},
        {length_prefixed({p1}) + file_test::be32(100) + "short", 0},  // the walk stops at the overrun
        {std::string("\x00\x01", 2), -1},
        {length_prefixed({p1}), 0},
    };
    uint64_t n = 0;
    for (const auto &r : rows) {
        testkit::write_spec s;
        s.ostream = os;
        // Stamps go 0, 40, 80, 120. The refused sample takes its turn as well.
        s.time_stamp = static_cast<int64_t>(40 * n++);
        s.size = r.payload.size();
        s.payload = r.payload.data();
        testkit::src_write(src, s);
        EXPECT_EQ(s.result, r.result);
    }
    EXPECT_TRUE(log->any_contains("sample size[2] overflow fix-length[4]")) << log->all();
    // The channel is destroyed before the file is read, since the last bytes may still sit in the
    // stream's buffer until it is closed.
    EXPECT_EQ(media_channel_destroy(w, nullptr), 0);
    // The unit p1 appears twice, once from the cut-off sample and once from the last one, which
    // shows that the refused sample didn't stop the writer.
    const std::string want = annexb({kSps, kPps, idr, p1, p1});
    EXPECT_EQ(test_support::read_file(path), want);
}

TEST_F(Fh264file, WriteWithoutSourceNamesItsOwnFile) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The default name is relative, so the test moves into its temporary folder; otherwise the
    // file would be left in the directory the tests run from.
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    media_channel *w = make("h264file_write", "name=w");
    // Not an ASSERT, because a return here would skip the change back and leave later tests in a
    // folder that is removed.
    EXPECT_NE(w, nullptr);
    if (w) {
        EXPECT_EQ(media_channel_destroy(w, nullptr), 0);
    }
    EXPECT_TRUE(test_support::exists(dir.file("test-write.264")));
    ASSERT_EQ(chdir(cwd), 0);
    // The parent folders don't exist, so the open fails and no channel may come back.
    EXPECT_EQ(make("h264file_write", "name=w\nsrc=" + dir.file("no/such/folder.h264")), nullptr);
    EXPECT_TRUE(log->any_contains("failed when fopen(")) << log->all();
}

// ---- threads
// -----------------------------------------------------------------------------------------------

class Fh264fileConcurrency : public Fh264file {};

// Controls from two threads and the channel's destruction while its threads read and send: destroy
// returns after both threads ended (the channel's data is freed then, which the sanitizers watch).
TEST_F(Fh264fileConcurrency, ControlsAndDestroyWhileTheThreadsRun) {
    // A small ring and 400 frames at 120 fps keep both threads busy for over three seconds at
    // normal speed, so the controls fall in the middle of real work. The clock is the real one
    // here.
    std::vector<std::string> units = {kSps, kPps};
    for (int i = 0; i < 400; ++i) units.push_back(slice_nal(i % 25 ? 1 : 5, 50 + i % 200, i));
    for (int round = 0; round < 4; ++round) {
        file_test::cap_reset();
        media_channel *c = reader(annexb(units), "buffer_size=4096\nfps=120");
        ASSERT_NE(c, nullptr) << log->all();
        {
            media__global_guard g(MLOG_AT);
            media___object_hold(c);  // controls may still come after the destroy
        }
        std::atomic<bool> stop{false};
        // Goes round the five controls, with the seed choosing where to begin, so that threads
        // started together send different ones. Play flags run through -1, 0 and 1, and speeds
        // from 500 to 4000 in steps of 500.
        auto hammer = [&](int seed) {
            for (int i = 0; i < 200 && !stop; ++i) {
                switch ((i + seed) % 5) {
                    case 0:
                        ctrl(c, "pause");
                        break;
                    case 1:
                        ctrl(c, "play", "flag=" + std::to_string(i % 3 - 1));
                        break;
                    case 2:
                        ctrl(c, "speed", "value=" + std::to_string(500 + 500 * (i % 8)));
                        break;
                    case 3:
                        ctrl(c, "query");
                        break;
                    default:
                        ctrl(c, "play");
                        break;
                }
                // The short sleep stretches the 200 controls over at least 40 ms, enough for
                // several 10 ms steps of the channel's threads to come between them.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        };
        std::thread a(hammer, 0), b(hammer, 3);
        a.join();
        b.join();
        // The controls may have left the channel paused, and then the wait below would never see a
        // new sample.
        ASSERT_EQ(ctrl(c, "play"), 0);
        const size_t before = captured().size();
        ASSERT_TRUE(test_support::eventually([&] { return captured().size() > before + 20; }, 10000));
        // A third thread keeps sending controls across the destroy. Their results are not checked;
        // what matters is that they don't touch freed data.
        std::thread late(hammer, 1);
        EXPECT_EQ(media_channel_destroy(c, nullptr), 0);  // with the threads still going
        stop = true;
        late.join();
        // The hold is given back only after the late thread has ended, as that thread still uses
        // the pointer after the destroy.
        media_handle_release_channel(c);
    }
}

// A read channel destroyed by another thread while its "create" has its output stream linked (a
// receiver of its group parks in the stream's "linked" event): the creation fails, and the class
// touches nothing of its freed data (see codec_test_support.h).
TEST_F(Fh264fileConcurrency, DestroyedWhileItsStreamIsMade) {
    ASSERT_NE(media_factory_create(module, "park.a", codec_test::park_entry, nullptr), nullptr);
    const std::string path = dir.file("made.h264");
    // The file is written directly because the channel is made inside the helper and not by
    // reader().
    test_support::write_file(path, annexb({kSps, kPps, slice_nal(5, 80, 0)}));
    fh264file_test_hooks hooks{true};  // no threads: the channel is only made
    fh264file__set_test_hooks(&hooks);
    // The helper answers with a text, and an empty one is the pass.
    EXPECT_EQ(codec_test::destroy_while_created(module, "h264file_read", "t_slow_nal", "name=made",
                                                "src=file://" + path),
              "")
        << log->all();
}

// ---- with ffmpeg --------------------------------------------------------------------------------------

class Fh264fileInterop : public Fh264file {};

// An ffmpeg-made stream through the engine: file to file, every frame kept (speed 2000 to be quick).
TEST_F(Fh264fileInterop, RawCopyThroughTheEngineKeepsEveryFrame) {
    const std::string in = dir.file("in.h264"), out = dir.file("out.h264");
    if (!file_test::make_h264(in, "320x240", 3)) GTEST_SKIP() << "ffmpeg could not make the stream";
    const std::vector<std::string> want = file_test::frame_hashes(in);
    // Three seconds at 25 fps. The count is checked first, so a short input can't make the final
    // comparison pass on little data.
    ASSERT_EQ(want.size(), 75u);
    file_test::engine_run run;
    ASSERT_TRUE(run.start({{10, fh264file_factory_entry}})) << log->all();
    // The source starts paused, so that no frame leaves before the speed is set and "play" is
    // sent.
    const int64_t id = run.chl("{src:[{url:'file://" + in + "',pause:1}],dst:[{url:'file://" + out + "'}]}");
    ASSERT_GE(id, 1024) << log->all();
    std::string a;
    ASSERT_EQ(run.source_ctrl(id, "speed", "value=2000"), 0);
    ASSERT_EQ(run.source_ctrl(id, "play"), 0);
    // The end of the file: the channel's threads stop, the channel stays.
    ASSERT_TRUE(test_support::eventually(
        [&] {
            // The channel is looked up anew at each poll and given back before the poll ends.
            // `done` is worked out before the release, because the data may not be used after it.
            media_channel *c = run.channel_of(id, true);
            auto *d = c ? static_cast<h264file_read_data *>(c->obj.data) : nullptr;
            const bool done = d && !d->reader_thread.load() && !d->sender_thread.load();
            file_test::engine_run::graph_release(c);
            return done;
        },
        20000))
        << log->all();
    ASSERT_EQ(run.source_ctrl(id, "query", "", &a), 0);
    // Frames only: the SPS, PPS and other units that went through are not counted.
    EXPECT_EQ(answer_of(a, "frame_counts"), "75");
    EXPECT_EQ(answer_of(a, "width"), "320");
    EXPECT_EQ(answer_of(a, "height"), "240");
    // The channel and the engine are ended before the output is read, so the writer has closed its
    // file.
    EXPECT_EQ(mec_chl_destroy(run.engine, id), 0);
    run.stop();
    // Decoded frames are compared and not bytes, since the writer puts a four-byte start code
    // before each unit and the input may use shorter ones.
    EXPECT_EQ(file_test::frame_hashes(out), want);
}

// A 1080p SPS as x264 writes it (with its VUI): the picture size rounds up to 1088.
TEST_F(Fh264fileInterop, QueryOfA1080pStream) {
    // The answers come from what creation read, so no thread is needed and nothing is sent.
    fh264file_test_hooks hooks{true};
    fh264file__set_test_hooks(&hooks);
    const std::string in = dir.file("hd.h264");
    // 0.04 s is a single frame at 25 fps, which is enough for the parameter sets.
    if (!file_test::make_h264(in, "1920x1080", 0.04)) GTEST_SKIP() << "ffmpeg could not make the stream";
    media_channel *c = make("h264file_read", "name=hd\nsrc=" + in);
    ASSERT_NE(c, nullptr) << log->all();
    std::string a;
    ASSERT_EQ(ctrl(c, "query", "", &a), 0);
    EXPECT_EQ(answer_of(a, "width"), "1920");
    EXPECT_EQ(answer_of(a, "height"), "1088");
    EXPECT_EQ(media_channel_destroy(c, nullptr), 0);
}

}  // namespace
