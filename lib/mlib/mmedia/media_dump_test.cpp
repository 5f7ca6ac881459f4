/*
 * Checks media_dump, the text snapshot of a media module, against a small graph: a source channel
 * with one ostream and a sink channel linked to it. The fixture builds the graph, dump() runs a
 * snapshot into a buffer and splits its text, and item_of() and kinds() reduce the lines to item
 * numbers and kind words for the tests to compare. The tests vary the arguments: type and filter
 * choose the items, start and counts choose a window of their numbers, and size limits the output.
 * Snapshot numbers rise from call to call, so the expected ones are derived from an earlier dump.
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "mmedia/media_test_support.h"

namespace {

using media_test::call_in;

// One snapshot as the tests see it: r is the return value of media_dump, text the buffer up to its
// first NUL. The two are compared because r has to equal the number of bytes written.
struct dump_result {
    int64_t r;
    std::string text;
    std::vector<std::string> lines;  // without their CR LF
};

// Runs media_dump into a buffer of exactly size bytes, with no file. A size of 0 or less still
// gets a one-byte buffer, so the pointer passed stays valid.
dump_result dump(media_module *m, std::vector<const char *> args, int64_t start = 0, int64_t counts = 0,
                 int64_t size = 1 << 20) {
    // The filler is not NUL, so text that media_dump left unterminated would show up as trailing
    // 0x7f bytes instead of looking properly ended.
    std::string buf(static_cast<size_t>(size > 0 ? size : 1), '\x7f');
    dump_result d;
    d.r = media_dump(m, static_cast<int64_t>(args.size()), args.data(), buf.data(), nullptr, start, counts,
                     size);
    d.text = buf.c_str();
    for (std::string l : test_support::lines_of(d.text)) {
        // Each dump line ends in CR LF; the CR is still there after the split, so it is cut here.
        // Code that needs a line's length in the buffer has to add 2 again.
        if (!l.empty() && l.back() == '\r') l.pop_back();
        d.lines.push_back(l);
    }
    return d;
}

// "[snapshot][index] kind[" of an item line: the kind word and the index.
struct item {
    // An index of -1 marks a line that is no item, which is how kinds() passes over the begin and
    // end lines.
    long snap = -1, index = -1;
    std::string kind;
};

// Takes the numbers from the "[12][3] channel[" shape after any indent, giving snap 12, index 3
// and kind "channel". A begin or end line starts with a date in brackets, whose dashes and colons
// do not match the digits, so it keeps the -1 defaults.
item item_of(const std::string &line) {
    static const std::regex re(R"(^ *\[(\d+)\]\[(\d+)\] (\w+)\[)");
    std::smatch m;
    item it;
    if (std::regex_search(line, m, re)) {
        it.snap = std::stol(m[1]);
        it.index = std::stol(m[2]);
        it.kind = m[3];
    }
    return it;
}

// Lists the kind words in the order of the lines, so a comparison checks both the choice of items
// and the walk order.
std::vector<std::string> kinds(const dump_result &d) {
    std::vector<std::string> out;
    for (const auto &l : d.lines)
        if (item_of(l).index >= 0) out.push_back(item_of(l).kind);
    return out;
}

// Formats an address with the same %p form the dump lines use, so expected lines can be put
// together as plain text.
std::string ptr(const void *p) {
    char b[32];
    std::snprintf(b, sizeof b, "%p", p);
    return b;
}

// The graph shared by the tests. Both channels carry the name g, and the full dump shows one
// istream under the sink, fed by the ostream of the source.
class MediaDump : public media_test::graph_fixture {
  protected:
    void SetUp() override {
        // The base fixture has to be set up first, since make() and the tests rely on what it
        // provides.
        graph_fixture::SetUp();
        src = make("t_src", "name=g\nsrc=rtdp://cam7");
        // ASSERT stops SetUp at the first failure, so the next step does not use a null channel.
        ASSERT_NE(src, nullptr);
        os = testkit::src_open(src, "video", "h264/nal");
        ASSERT_NE(os, nullptr);
        sink = make("t_sink", "name=g\nsrc=data:/");
        ASSERT_NE(sink, nullptr);
    }
    media_channel *src = nullptr;
    media_channel *sink = nullptr;
    media_ostream *os = nullptr;
};

// Covers how --type picks items. Numbers go to matching items only, so the same channel has a
// different index under different types.
TEST_F(MediaDump, TypeSelectsTheKindsThatAreNumbered) {
    const dump_result def = dump(module, {});
    EXPECT_EQ(kinds(def), (std::vector<std::string>{"channel", "channel"}));
    EXPECT_EQ(def.r, static_cast<int64_t>(def.text.size()));
    // Four lines: begin, two channels, end.
    ASSERT_EQ(def.lines.size(), 4u);
    // The begin line, the items and the end line of one dump carry the same snapshot number; it is
    // read from an item and then expected in the other two.
    const long snap = item_of(def.lines[1]).snap;
    EXPECT_TRUE(std::regex_match(def.lines[0],
                                 std::regex(R"(\[[-0-9 :.+]+\] media\.snapshot\[)" + std::to_string(snap) +
                                            R"(\]begin--start\[0\]-----------------------------)")))
        << def.lines[0];
    EXPECT_TRUE(std::regex_match(def.lines[3],
                                 std::regex(R"(\[[-0-9 :.+]+\] media\.snapshot\[)" + std::to_string(snap) +
                                            R"(\]end-----total-matched-counts\[2\]-------------------)")))
        << def.lines[3];
    EXPECT_EQ(def.text.substr(def.text.size() - 2), "\r\n");

    // "channel_class" holds "channel": classes and their channels, numbered in walk order.
    const dump_result cc = dump(module, {"--type", "channel_class"});
    EXPECT_EQ(kinds(cc),
              (std::vector<std::string>{"channel_class", "channel", "channel_class", "channel",
                                        "channel_class", "channel_class", "channel_class", "channel_class"}));
    // Each dump takes the next number, so this second call has to show exactly one more.
    EXPECT_EQ(item_of(cc.lines[1]).snap, snap + 1);
    for (size_t i = 1; i + 1 < cc.lines.size(); ++i)
        EXPECT_EQ(item_of(cc.lines[i]).index, static_cast<long>(i - 1));
    EXPECT_NE(
        cc.lines[1].find("name[t_src],in[],out[pack:video/h264/nal,video/yuv/420p,audio/aac/adts,audio/pcm]"
                         ",channels[1]"),
        std::string::npos)
        << cc.lines[1];

    const dump_result streams = dump(module, {"--type", "ostream"});
    EXPECT_EQ(kinds(streams), (std::vector<std::string>{"ostream"}));
    EXPECT_EQ(item_of(streams.lines[1]).index, 0);
    EXPECT_NE(streams.lines.back().find("total-matched-counts[1]"), std::string::npos);

    const dump_result all = dump(module, {"--type", "all"});
    EXPECT_EQ(kinds(all),
              (std::vector<std::string>{"module", "factory", "channel_class", "channel", "ostream",
                                        "channel_class", "channel", "istream", "channel_class",
                                        "channel_class", "channel_class", "channel_class"}));
    // The result follows the walk order, factory before istream, and not the order of the words in
    // the argument.
    const dump_result two = dump(module, {"--type", "istream,factory"});
    EXPECT_EQ(kinds(two), (std::vector<std::string>{"factory", "istream"}));
    // The word default gives the channel selection even beside module, and an empty type does the
    // same.
    EXPECT_EQ(kinds(dump(module, {"--type", "default,module"})),
              (std::vector<std::string>{"channel", "channel"}));
    EXPECT_EQ(kinds(dump(module, {"--type", ""})), (std::vector<std::string>{"channel", "channel"}));
}

// Compares whole lines, with live values such as use counts and addresses read from the objects.
// Where a value depends on time, a regular expression stands in for the exact text.
TEST_F(MediaDump, LinesHoldTheRecordsInTheirExactForm) {
    // One freed channel with a link and some bytes, for the module's figures.
    testkit::write_spec w;
    w.ostream = os;
    w.size = 10;
    // The first write of 10 bytes reaches only the sink. The second comes after gone was made, so
    // gone ends with 10 bytes while the ostream counts 2 frames and 20 bytes.
    ASSERT_EQ(testkit::src_write(src, w), 0);
    media_channel *gone = make("t_sink", "name=g");
    ASSERT_NE(gone, nullptr);
    ASSERT_EQ(testkit::src_write(src, w), 0);
    // Destroying gone moves its figures into the module's totals: total_bytes[10], counts[1],
    // stream_links[1].
    ASSERT_EQ(media_channel_destroy(gone, nullptr), 0);

    const dump_result all = dump(module, {"--type", "all"});
    // Lines up to index 8, the istream, are read below; the assertion keeps those accesses in
    // range.
    ASSERT_GE(all.lines.size(), 9u);
    if (std::getenv("MMEDIA_TEST_LOG")) std::fputs(all.text.c_str(), stdout);
    const long snap = item_of(all.lines[1]).snap;
    const std::string S = "[" + std::to_string(snap) + "]";
    // Each level table has 32 entries. One entry is ",0", two characters, so substr(2) drops one
    // zero and substr(6) three: "0,1" plus 30 zeros, and "0,0,0,1" plus 28. The 10 bytes are
    // counted in level 3, since log2 of 10 rounds down to 3.
    std::string zeros31;
    for (int i = 0; i < 31; ++i) zeros31 += ",0";
    // ticks[0]: a freed channel lived under a millisecond or a few; the level is its log2.
    EXPECT_TRUE(std::regex_match(
        all.lines[1],
        std::regex(R"(\[\d+\]\[0\] module\[)" + ptr(module) +
                   R"(\{magic\[mmod\],use\[\d+\]\},factorys\[1\],channels\[\{total_bytes\[10\],counts\[1\],)"
                   R"(idle_counts\[0\],low_fps_counts\[\d\],stream_links\[1\],stream_links_levels\[0,1)" +
                   zeros31.substr(2) + R"(\],bytes_log2_levels\[0,0,0,1)" + zeros31.substr(6) +
                   R"(\],tick_log2_levels\[[0-9,]+\]\}\]\}\])")))
        << all.lines[1];
    EXPECT_EQ(all.lines[2], "  " + S + "[1] factory[" + ptr(factory) + "{magic[mfct],use[" +
                                std::to_string(factory->obj.use_counts) +
                                "]},name[testkit],channel_classes[6],module[" + ptr(module) + "]}]");
    const media_channel_class *src_cls = src->channel_class;
    const std::string cls_part = "channel_class[" + ptr(src_cls) + "{name[t_src],factory[" + ptr(factory) +
                                 "{name[testkit],module[" + ptr(module) + "]}]}]";
    const std::string ch = all.lines[4];
    // his_linked[2] still counts the destroyed sink, whereas the ostream line below shows
    // istreams[1], the links alive now. The class part is literal text, so its brackets and braces
    // are escaped before they join the pattern.
    const std::regex chan_re(
        R"(      \[\d+\]\[3\] channel\[)" + ptr(src) +
        R"(\{magic\[mchl\],use\[\d+\]\},name\[g\],src\[rtdp://cam7\],ticks\[\d+\],idle_check\[0\],)"
        R"(ostreams\[1\{his_linked\[2\],frames\[2\],bytes\[20\]\}\]\}\],)"
        R"(istreams\[0\{his_linked\[0\],frames\[0\],bytes\[0\]\}\]\}\],)" +
        std::regex_replace(cls_part, std::regex(R"([\[\]{}])"), R"(\$&)") + R"(\}\])");
    EXPECT_TRUE(std::regex_match(ch, chan_re)) << ch;
    EXPECT_EQ(all.lines[5], "        " + S + "[4] ostream[" + ptr(os) + "{magic[most],use[" +
                                std::to_string(os->obj.use_counts) +
                                "],type[video/h264/nal],samples[2],sample_bytes[20],istreams[1],channel[" +
                                ptr(src) + "{name[g],src[rtdp://cam7]," + cls_part + "}]");
    const media_istream *in = sink->istreams;
    EXPECT_EQ(all.lines[8], "        " + S + "[7] istream[" + ptr(in) + "{magic[mist],use[" +
                                std::to_string(in->obj.use_counts) +
                                "],type[video/h264/nal],samples[2],sample_bytes[20],ostream[" + ptr(os) +
                                "],channel[" + ptr(sink) + "{name[g],src[data:/],channel_class[" +
                                ptr(sink->channel_class) + "{name[t_sink],factory[" + ptr(factory) +
                                "{name[testkit],module[" + ptr(module) +
                                "]}]}]}],queue[{entries[0],bytes[0],drops[0]}]");
}

// Covers start and counts. The 298 new channels and the two of the fixture make 300 matches.
TEST_F(MediaDump, WindowOfItemNumbers) {
    std::vector<media_channel *> many;
    for (int i = 0; i < 298; ++i) {
        many.push_back(make("t_sink", "src=x" + std::to_string(i)));
        ASSERT_NE(many.back(), nullptr);
    }
    // With counts 0 the window is 256 items, so start 10 shows 10 to 265. The end line still
    // counts all 300 matches, shown or not.
    const dump_result d = dump(module, {}, 10, 0);
    const std::vector<std::string> k = kinds(d);
    ASSERT_EQ(k.size(), 256u);
    EXPECT_EQ(item_of(d.lines[1]).index, 10);
    EXPECT_EQ(item_of(d.lines[256]).index, 265);
    EXPECT_NE(d.lines.back().find("total-matched-counts[300]"), std::string::npos) << d.lines.back();
    EXPECT_NE(d.lines[0].find("begin--start[10]"), std::string::npos);

    const dump_result few = dump(module, {"--type", "all"}, 2, 3);
    ASSERT_EQ(kinds(few).size(), 3u);
    EXPECT_EQ(item_of(few.lines[1]).index, 2);
    EXPECT_EQ(kinds(dump(module, {"--type", "all"}, 1, 3))[0], "factory");  // the module only with start 0
    // A start past the last match is no error; it gives a dump without items.
    EXPECT_EQ(kinds(dump(module, {}, 400, 0)).size(), 0u);
    for (media_channel *c : many) EXPECT_EQ(media_channel_destroy(c, nullptr), 0);
}

TEST_F(MediaDump, RoomOfTheBuffer) {
    // Stream lines only (no ticks): their lengths change only with the digits of the snapshot
    // number, so a calibration dump is taken where the next number has as many digits.
    const std::vector<const char *> streams = {"--type", "ostream,istream"};
    // Measures the begin line and the first item, CR LF included. If the dump just taken is number
    // 9, the next is 10 and a digit longer, so it dumps again; after 10 comes 11 and the lengths
    // hold. The result is good only for the very next dump, which is why it is called anew before
    // each use.
    auto lengths = [&] {
        dump_result full;
        do full = dump(module, streams);
        while (std::to_string(item_of(full.lines[1]).snap).size() !=
               std::to_string(item_of(full.lines[1]).snap + 1).size());
        EXPECT_EQ(full.lines.size(), 4u);
        return std::pair<int64_t, int64_t>(static_cast<int64_t>(full.lines[0].size() + 2),
                                           static_cast<int64_t>(full.lines[1].size() + 2));
    };
    // Too small for the begin line: nothing, not even the end line.
    char small[40];
    const char *no_args[1] = {nullptr};
    EXPECT_EQ(media_dump(module, 0, no_args, small, nullptr, 0, 0, sizeof small), 0);
    EXPECT_EQ(small[0], '\0');
    // Room for the begin line and one item: the second does not fit and ends the output.
    for (int64_t extra : {int64_t{2}, int64_t{100}}) {
        const auto [begin_len, first_len] = lengths();
        // With 2 extra bytes the room after the begin line is first_len + 1, just enough for the
        // item and its NUL. With 100 the istream line still does not fit, and the end line is left
        // out as well.
        const dump_result cut = dump(module, streams, 0, 0, begin_len + first_len + extra);
        EXPECT_EQ(kinds(cut), (std::vector<std::string>{"ostream"})) << extra;
        EXPECT_EQ(cut.r, begin_len + first_len) << extra;
        EXPECT_EQ(cut.text.find("end-----"), std::string::npos);
    }
    // A piece fits with its NUL into the room (the size less the bytes written less one).
    const auto [begin_len, first_len] = lengths();
    // One byte less: the room after the begin line is first_len, but the item with its NUL needs
    // first_len + 1, so only the begin line is written.
    const dump_result tight = dump(module, streams, 0, 0, begin_len + first_len + 1);
    EXPECT_EQ(kinds(tight).size(), 0u);
    EXPECT_EQ(tight.r, begin_len);

    // A null module is refused, and so is a size of 0 when the output goes to a buffer.
    EXPECT_EQ(media_dump(nullptr, 0, nullptr, small, nullptr, 0, 0, sizeof small), -1);
    EXPECT_EQ(media_dump(module, 0, nullptr, small, nullptr, 0, 0, 0), -1);
    const char *args[] = {"a", "b", "c", "d", "e"};
    // Only the first four of the five arguments appear in the log line, followed by "...".
    EXPECT_EQ(media_dump(nullptr, 5, args, nullptr, "f", 1, 2, 3), -1);
    EXPECT_TRUE(
        log->any_contains("argv[a b c d ...], buf[(nil)], file[f], start[1], counts[2], size[3]) invalid "
                          "param."))
        << log->all();
}

// Covers --filter. The module line appears even though cam7 is not in it; the sink and its istream
// drop out because the sink's src is data:/.
TEST_F(MediaDump, FilterMatchesSrcWhereNoFactoryOrClassMatches) {
    media_channel *bare = make("t_sink");
    ASSERT_NE(bare, nullptr);
    const dump_result d = dump(module, {"--type", "all", "--filter", "cam7"});
    EXPECT_EQ(kinds(d), (std::vector<std::string>{"module", "channel", "ostream"}));
    EXPECT_NE(d.lines[2].find("src[rtdp://cam7]"), std::string::npos);
    const dump_result cls_filter = dump(module, {"--type", "channel_class", "--filter", "t_s"});
    // The classes t_src and t_sink; no channel's src holds "t_s".
    EXPECT_EQ(kinds(cls_filter), (std::vector<std::string>{"channel_class", "channel_class"}));
    // A channel without src matches only an empty filter.
    EXPECT_EQ(kinds(dump(module, {"--filter", ""})).size(), 3u);
    EXPECT_EQ(kinds(dump(module, {"--filter", "/"})).size(), 2u);
}

// Dumps from inside a handler that has just destroyed its own channel. The record lives on through
// the one remaining use, with its tag changed from mchl to MCHL, and it is still listed and
// counted.
TEST_F(MediaDump, ChannelDestroyedButHeldShowsItsDeadTag) {
    std::string inside;
    ASSERT_EQ(call_in(sink,
                      [&](media_channel *ch, media_event *ev) -> int64_t {
                          if (media_channel_destroy(ch, ev)) return -1;
                          std::string buf(1 << 16, '\0');
                          const char *args[] = {"--type", "channel,istream"};
                          media_dump(module, 2, args, buf.data(), nullptr, 0, 0, 1 << 16);
                          inside = buf.c_str();
                          return 0;
                      }),
              0);
    EXPECT_NE(inside.find("channel[" + ptr(sink) + "{magic[MCHL],use[1]},name[g],src[data:/]"),
              std::string::npos)
        << inside;
    EXPECT_EQ(inside.find("istream["), std::string::npos) << inside;  // freed with the destroy
    EXPECT_NE(inside.find("total-matched-counts[2]"), std::string::npos) << inside;
}

// A second thread holds the global lock while help is asked for, so help has to answer without it.
// The test then checks that a help call uses up a snapshot number too.
TEST_F(MediaDump, HelpNeedsNoLockAndEveryValidCallHasItsNumber) {
    std::atomic<int> stage{0};
    std::thread holder([&] {
        // The same thread has to lock and unlock, as both the mutex and the lock checker tie the
        // lock to its thread.
        media__global_lock(MLOG_AT);
        stage = 1;
        // Waits until stage becomes 2, but gives up after 5000 sleeps of 1 ms, so a blocked main
        // thread could not hang the test for ever.
        for (int i = 0; i < 5000 && stage.load() == 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        media__global_unlock(MLOG_AT);
    });
    while (stage.load() == 0) std::this_thread::yield();
    char buf[1024];
    const char *args[] = {"--help"};
    const int64_t r = media_dump(module, 1, args, buf, nullptr, 0, 0, sizeof buf);
    stage = 2;
    holder.join();
    EXPECT_EQ(std::string(buf).substr(0, 25), " --help      : get help\r\n");
    EXPECT_EQ(r, static_cast<int64_t>(std::strlen(buf)));
    EXPECT_NE(std::string(buf).find("     default         : same as channel\r\n"), std::string::npos);
    const std::string last_line = "     default         : same as channel\r\n";
    EXPECT_EQ(std::string(buf).substr(std::strlen(buf) - last_line.size()), last_line);
    const long a = item_of(dump(module, {}).lines[1]).snap;
    media_dump(module, 1, args, buf, nullptr, 0, 0, sizeof buf);
    const long b = item_of(dump(module, {}).lines[1]).snap;
    // The help call took the number between the two dumps: with a = 7, help is 8 and b is 9.
    EXPECT_EQ(b, a + 2);
}

// Covers output to a file, where a size of 0 is accepted and gives the full dump, unlike output to
// a buffer.
TEST_F(MediaDump, FileTakesWholePiecesUntilOneIsLongerThanTheRoom) {
    test_support::temp_dir dir("mmedia_dump");
    const std::string path = dir.file("snapshot.txt");
    const int64_t r = media_dump(module, 0, nullptr, nullptr, path.c_str(), 0, 0, 0);
    const std::string text = test_support::read_file(path);
    EXPECT_EQ(r, static_cast<int64_t>(text.size()));
    EXPECT_EQ(test_support::lines_of(text).size(), 4u);
    EXPECT_NE(text.find("total-matched-counts[2]"), std::string::npos);

    // The split removes only the LF, so adding it back gives the full length of the begin line.
    const std::string begin = test_support::lines_of(text)[0] + "\n";
    // The room is 10 bytes more than the begin line, less than the first channel line needs. That
    // line is still written whole and ends the output. The return value equals the new file size,
    // so the file was replaced and not appended to.
    const int64_t cut =
        media_dump(module, 0, nullptr, nullptr, path.c_str(), 0, 0, static_cast<int64_t>(begin.size()) + 10);
    const std::string cut_text = test_support::read_file(path);
    EXPECT_EQ(cut, static_cast<int64_t>(cut_text.size()));
    EXPECT_EQ(test_support::lines_of(cut_text).size(), 2u);  // the begin line and one item, whole
    EXPECT_EQ(cut_text.find("end-----"), std::string::npos);
}

}  // namespace
