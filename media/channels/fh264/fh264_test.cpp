// The family: its entry driven by the media module, its classes and their shared behaviour.
#include <gtest/gtest.h>

#include <string>

#include "fh264/fh264_test_support.h"

namespace {

// Checks the family through its factory entry and its two write handlers, on the module that the
// base fixture builds afresh for each test. The first test reads the family data left by
// registration, sends commands straight to the entry and then creates channels. The second
// registers the family again under another name with allocations made to fail one by one. The last
// calls the write handlers directly on a channel of a foreign class. Error paths are judged by
// return values together with the captured log.
class Fh264 : public fh264_test::graph {};

// The family registers its two classes in order, answers the factory commands and counts the
// channels of both classes.
TEST_F(Fh264, FamilyAndItsClasses) {
    codec_family_data *fd = codec_family_data_of(family);
    ASSERT_NE(fd, nullptr);
    ASSERT_NE(fd->classes[0], nullptr);
    ASSERT_NE(fd->classes[1], nullptr);
    EXPECT_EQ(std::string(fd->classes[0]->name.data, fd->classes[0]->name.len), "h264_encode");
    EXPECT_EQ(std::string(fd->classes[1]->name.data, fd->classes[1]->name.len), "h264_decode");
    EXPECT_EQ(std::string(fd->classes[0]->in_types.data), "pack:video/yuv/420p");
    EXPECT_EQ(std::string(fd->classes[0]->out_types.data), "pack:video/h264/nal");
    EXPECT_EQ(std::string(fd->classes[1]->in_types.data), "pack:video/h264/nal");
    EXPECT_EQ(std::string(fd->classes[1]->out_types.data), "pack:video/yuv/420p");
    // "create" and "destroy" are left out because the fixture's module sends those itself; an
    // unknown or empty type must give a nonzero result.
    const struct {
        const char *type;
        bool ok;
    } rows[] = {{"start", true}, {"stop", true}, {"ctrl", false}, {"", false}};
    for (const auto &r : rows) {
        media_event e{};
        e.type = len_str{std::strlen(r.type), const_cast<char *>(r.type)};
        EXPECT_EQ(fh264_factory_entry(family, &e) == 0, r.ok) << r.type;
    }
    EXPECT_TRUE(log->any_contains("err: fh264_factory_entry(factory["));
    // Either source file may report the unknown command, so both endings of the line are accepted.
    EXPECT_TRUE(log->any_contains("{ctrl.[->]}]) unknown command _fh264.cpp:") ||
                log->any_contains("{ctrl.[->]}]) unknown command codec_family.cpp:"));
    EXPECT_EQ(fd->channel_counter.load(), 0u);
    ASSERT_NE(make("h264_decode", ""), nullptr);
    ASSERT_NE(make("h264_encode", "width=64\nheight=48"), nullptr);
    ASSERT_NE(make("h264_decode", ""), nullptr);
    // Two decoders and one encoder share one counter: 2 + 1 = 3.
    EXPECT_EQ(fd->channel_counter.load(), 3u);
}

// Failing allocations at the family's "create": a failing second registration keeps the first
// class and fails the family.
TEST_F(Fh264, SecondRegistrationFailureFailsTheFamily) {
    // Static because the entry is a plain function pointer, so the lambda below can capture
    // nothing.
    static bool first = false, second = false;
    static uint64_t nth = 0;
    const media_factory_entry_fn wrapped = [](media_factory *f, media_event *e) -> int64_t {
        const bool create = media_event_is(e->type, media_ev_create);
        // Armed only around "create", so no other event meets the failure or overwrites the two
        // flags.
        if (create) media__alloc_fail_nth(nth, true);
        const int64_t r = fh264_factory_entry(f, e);
        if (create) {
            media__alloc_fail_nth(0, false);
            // Read here, while the factory still exists: the caller gets only null from a failed
            // create. An early failure may leave no family data, hence the null checks.
            codec_family_data *fd = codec_family_data_of(f);
            first = fd && fd->classes[0];
            second = fd && fd->classes[1];
        }
        return r;
    };
    bool found = false;
    // Raises the failing allocation by one per round until the first class exists without the
    // second. A create that succeeds means nth has passed the last allocation, which ends the
    // test.
    for (nth = 1; nth < 64 && !found; ++nth) {
        // Keeps only the last round's lines for the checks after the loop.
        log->clear();
        media_factory *f = media_factory_create(module, "h264b.a", wrapped, nullptr);
        ASSERT_EQ(f, nullptr) << "every allocation of the family's create was tried";
        found = first && !second;
    }
    ASSERT_TRUE(found);
    EXPECT_TRUE(log->any_contains("err: fh264_factory_on_register(factory[")) << log->all();
    EXPECT_TRUE(log->any_contains(") failed when media_channel_class_create(h264_decode). "));
    EXPECT_TRUE(log->any_contains("err: fh264_factory_entry(factory["));
    EXPECT_TRUE(log->any_contains(") failed when create|register "));
}

// A write to a channel of either class without its data is dropped without an error.
TEST_F(Fh264, WriteWithoutChannelDataIsDropped) {
    media_channel *sink = make("t_sink", "");
    ASSERT_NE(sink, nullptr);
    const media_channel_on_write_fn writes[] = {h264_decode_channel_on_write, h264_encode_channel_on_write};
    for (media_channel_on_write_fn w : writes) {
        // Runs under the sink's lock, as a real write would; stream and sample are null too, so
        // the handler must return before using them.
        EXPECT_EQ(inside(sink, [w](media_channel *c, media_event *ev) { return w(c, nullptr, nullptr, ev); }),
                  0);
    }
    EXPECT_TRUE(log->any_contains("err: h264_decode_channel_on_write(channel[")) << log->all();
    EXPECT_TRUE(log->any_contains("err: h264_encode_channel_on_write(channel["));
    // One line from each class.
    EXPECT_EQ(log->count(") invalid media-resouce. "), 2u);
}

}  // namespace
