/*
 * Exercises the playlist functions from text to items and back, then on files and in the three
 * walks. Most tests decode or build a list, look at its rings and slots directly, and compare the
 * encoded text byte for byte, so a change in the writer's form shows up in many of them. Failure
 * paths are checked by return value and by the captured log lines, whose wording is therefore part
 * of what is tested. Tests that write a date set the process's zone first, and tests on files work
 * in a temporary folder of their own.
 */
#include "mplaylist/m3u8.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "mcore/mtime.h"
#include "mcore/test_support.h"

namespace {

using test_support::log_capture;
using test_support::read_file;
using test_support::temp_dir;
using test_support::write_file;

// Lets a smart pointer free the list together with its items and loaded children. unique_ptr does
// not call the deleter on null, so a refused decode does not add the log line of
// m3u8_list_destroy(null) to a capture that counts lines.
struct list_deleter {
    void operator()(m3u8_list *l) const { m3u8_list_destroy(l); }
};
using list_ptr = std::unique_ptr<m3u8_list, list_deleter>;

// Passes the length explicitly, so an empty string reaches the decoder as length 0 with a valid
// pointer, which is a different case from the null pointer tested separately.
list_ptr decode(const std::string &text) {
    return list_ptr(m3u8_list_decode(static_cast<int64_t>(text.size()), text.data()));
}

std::string str(const len_str &s) {
    return std::string(len_str_view(s));
}

// Follows the ring of items in text order. The ring has no null end, so the walk stops on coming
// back to the first item; a list without items has a null head and gives an empty vector. The
// pointers stay owned by the list and go stale once an item is destroyed.
std::vector<m3u8_item *> items_of(const m3u8_list *l) {
    std::vector<m3u8_item *> v;
    if (m3u8_item *it = l->items) {
        do {
            v.push_back(it);
            it = it->next;
        } while (it != l->items);
    }
    return v;
}

// Same walk over the ring of segments, which links through kind_next. Using next here would leave
// that ring and run into header lines and other items.
std::vector<m3u8_item *> segs_of(const m3u8_list *l) {
    std::vector<m3u8_item *> v;
    if (m3u8_item *it = l->segs) {
        do {
            v.push_back(it);
            it = it->kind_next;
        } while (it != l->segs);
    }
    return v;
}

// Encodes into 64 KiB, far more than these lists need. On a negative result the expectation fails
// and the text becomes empty, so the failure is reported without resizing to a nonsense length.
std::string encode(m3u8_list *l) {
    std::string buf(1 << 16, '\0');
    int64_t n = m3u8_list_encode(l, static_cast<int64_t>(buf.size()), buf.data());
    EXPECT_GE(n, 0);
    buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return buf;
}

// Builds the expected times without the code under test. timegm reads the fields as UTC whatever
// TZ says, takes years from 1900 and months from 0, and carries fields that are out of range.
int64_t utc(int y, int mo, int d, int h, int mi, int s) {
    tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return static_cast<int64_t>(timegm(&t));
}

// Sets the process's zone for one test and restores it afterwards.
struct zone_guard {
    // A copy, because the pointer from getenv may no longer hold the old value after setenv
    // changes the variable.
    std::string old;
    // Tells an unset TZ from an empty one, so that the destructor can remove the variable instead
    // of setting it to an empty text.
    bool had;
    explicit zone_guard(const char *tz) {
        const char *o = std::getenv("TZ");
        had = o != nullptr;
        if (had) old = o;
        setenv("TZ", tz, 1);
        int one = 1;
        mtime_timezone(&one);
    }
    ~zone_guard() {
        if (had)
            setenv("TZ", old.c_str(), 1);
        else
            unsetenv("TZ");
        int one = 1;
        mtime_timezone(&one);
    }
};

TEST(M3u8Decode, AcceptsOnlyTextStartingWithTheHeader) {
    // The header alone is one item, and one LF after it adds none; a second LF ends an empty line,
    // which is kept as an item of its own. A media sequence without a value is accepted, while a
    // value that is present but not a number fails the whole decode. A duration of only a blank
    // before the comma counts as unreadable too.
    struct {
        std::string text;
        bool ok;
        size_t items;
    } cases[] = {
        {"#EXTM3U", true, 1},
        {"#EXTM3U\n", true, 1},
        {"#EXTM3U\n\n", true, 2},
        {"#EXTM3", false, 0},
        {"#extm3u\n#EXTINF:1,\na.mp4", false, 0},
        {"", false, 0},
        {" #EXTM3U", false, 0},
        {"#EXTM3U\n#EXTINF:abc,\na.mp4", false, 0},
        {"#EXTM3U\n#EXT-X-TARGETDURATION:1x", false, 0},
        {"#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:", true, 2},
        {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=fast\nd.m3u8", false, 0},
        {"#EXTM3U\n#EXT-X-STREAM-INF:PROGRAM-ID=x1\nd.m3u8", false, 0},
        {"#EXTM3U\n#EXTINF: ,t\na.mp4", false, 0},
    };
    for (auto &c : cases) {
        log_capture quiet;
        list_ptr l = decode(c.text);
        EXPECT_EQ(l != nullptr, c.ok) << c.text;
        if (l) {
            EXPECT_EQ(l->item_counts, c.items) << c.text;
            EXPECT_EQ(items_of(l.get()).size(), c.items) << c.text;
        }
    }
    log_capture quiet;
    EXPECT_EQ(m3u8_list_decode(7, nullptr), nullptr);
    EXPECT_EQ(m3u8_list_decode(-1, "#EXTM3U"), nullptr);
    // Both calls with bad arguments write exactly one line; the captures of the loop above ended
    // with their iterations and do not count here.
    EXPECT_EQ(quiet.size(), 2u);
}

TEST(M3u8Decode, FailureIsLoggedWithTheTextHead) {
    log_capture cap;
    const char text[] = "#EXTM3";
    EXPECT_EQ(m3u8_list_decode(6, text), nullptr);
    ASSERT_EQ(cap.size(), 1u);
    const std::string &line = cap.lines[0];
    EXPECT_EQ(line[0], '[');
    EXPECT_NE(line.find("] err: m3u8_list_decode(text_len[6], text["), std::string::npos) << line;
    EXPECT_NE(line.find("{#EXTM3}]) failed with invalid text, must start with\"#EXTM3U\" m3u8:"),
              std::string::npos)
        << line;
    EXPECT_EQ(line.back(), '\n');

    // A failing line names the line, then the decode fails as a whole.
    log_capture cap2;
    EXPECT_EQ(decode("#EXTM3U\r\n#EXTINF:abc,\r\nx.mp4").get(), nullptr);
    // The length 12 is that of "#EXTINF:abc," alone, which shows that the CR was dropped before
    // the line was handed on. Two messages are expected, the inner one from the line and the outer
    // one from the decoder that gave up because of it.
    EXPECT_TRUE(cap2.any_contains("line_line[12]) failed when save inf desc. m3u8:")) << cap2.all();
    EXPECT_TRUE(cap2.any_contains("failed when m3u8__push_line() m3u8:")) << cap2.all();
}

TEST(M3u8Decode, LineEndsCrLfAndLfReadAlike) {
    const std::string lf = "#EXTM3U\n#EXT-X-TARGETDURATION:300\n#EXTINF:300,a\nx/a.mp4\n#EXT-X-ENDLIST";
    std::string crlf;
    // Makes the second text from the first by turning every LF into CR LF, so the two can differ
    // in nothing but their line ends.
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    list_ptr a = decode(lf), b = decode(crlf);
    ASSERT_TRUE(a && b);
    // Five lines make four items, because the URL line is stored in the item of the "#EXTINF" line
    // before it.
    ASSERT_EQ(a->item_counts, 4u);
    ASSERT_EQ(b->item_counts, 4u);
    auto ia = items_of(a.get()), ib = items_of(b.get());
    for (size_t i = 0; i < ia.size(); ++i) {
        EXPECT_EQ(str(ia[i]->tag_text), str(ib[i]->tag_text));
        EXPECT_EQ(str(ia[i]->url), str(ib[i]->url));
        EXPECT_EQ(ia[i]->tag, ib[i]->tag);
    }
    // The final line without a line end is kept; the writer puts CR LF between lines only.
    EXPECT_EQ(ia.back()->tag, M3U8_TAG_EXT_X_ENDLIST);
    // The list read from LF text is also written with CR LF: the kind of line end is not
    // remembered, so a file can change on its first save even if no item was touched.
    EXPECT_EQ(encode(a.get()), crlf);
    EXPECT_EQ(encode(b.get()), crlf);
    // A line end after the last line is not written back.
    list_ptr c = decode(lf + "\n");
    ASSERT_TRUE(c);
    EXPECT_EQ(encode(c.get()), crlf);
}

TEST(M3u8Decode, TagClassification) {
    // A tag has to match in full and in case: "#EXT-X-VERSIONS" and "#EXTINFO" merely begin like
    // known tags and fall to M3U8_TAG_OTHER, as does the lower-case "#ext-x-endlist". A new tag
    // code needs a row here and ideally a near miss beside it.
    struct {
        const char *line;
        uint32_t tag;
    } cases[] = {
        {"#EXTM3U", M3U8_TAG_EXTM3U},
        {"#EXTINF:1,", M3U8_TAG_EXTINF},
        {"#EXT-X-TARGETDURATION:5", M3U8_TAG_EXT_X_TARGETDURATION},
        {"#EXT-X-MEDIA-SEQUENCE:5", M3U8_TAG_EXT_X_MEDIA_SEQUENCE},
        {"#EXT-X-KEY:METHOD=NONE", M3U8_TAG_EXT_X_KEY},
        {"#EXT-X-PROGRAM-DATE-TIME:2015-03-04T05:06:07", M3U8_TAG_EXT_X_PROGRAM_DATE_TIME},
        {"#EXT-X-ALLOW-CACHE:NO", M3U8_TAG_EXT_X_ALLOW_CACHE},
        {"#EXT-X-PLAYLIST-TYPE:VOD", M3U8_TAG_EXT_X_PLAYLIST_TYPE},
        {"#EXT-X-ENDLIST", M3U8_TAG_EXT_X_ENDLIST},
        {"#EXT-X-DISCONTINUITY", M3U8_TAG_EXT_X_DISCONTINUITY},
        {"#EXT-X-VERSION:3", M3U8_TAG_EXT_X_VERSION},
        {"#EXT-X-VERSIONS:3", M3U8_TAG_OTHER},
        {"#EXT-X-ENDLISX", M3U8_TAG_OTHER},
        {"#ext-x-endlist", M3U8_TAG_OTHER},
        {"#EXT-Y-KEY:1", M3U8_TAG_OTHER},
        {"#EXT", M3U8_TAG_OTHER},
        {"#EXTINFO:1", M3U8_TAG_OTHER},
        {"# comment", M3U8_TAG_OTHER},
        {"#", M3U8_TAG_OTHER},
        {"", M3U8_TAG_EMPTY},
    };
    for (auto &c : cases) {
        list_ptr l = decode(std::string("#EXTM3U\n") + c.line + "\n");
        ASSERT_TRUE(l) << c.line;
        ASSERT_EQ(l->item_counts, 2u) << c.line;
        // The item before the first one in the ring is the last, so this is the line under test
        // and not the header in front of it.
        EXPECT_EQ(l->items->prev->tag, c.tag) << c.line;
    }
}

TEST(M3u8Decode, SegmentLine) {
    // The duration is only taken when a comma follows it, so "10" alone gives 0 and no title.
    // Numbers may carry blanks, a sign or a 0x prefix: "0x10" is 16. Blanks around the title are
    // trimmed and one pair of enclosing quotes is removed, but a single quote mark, as in the
    // value 5," is kept as the title.
    struct {
        const char *value;
        int64_t duration;
        const char *title;
    } cases[] = {
        {"10.5,clip", 10, "clip"},
        {"10", 0, ""},
        {"10,\"quoted, title\"", 10, "quoted, title"},
        {"10,  spaced out \t", 10, "spaced out"},
        {" 7 ,", 7, ""},
        {"+8,\"\"", 8, ""},
        {"-3,x", -3, "x"},
        {"0x10,h", 16, "h"},
        {"5,\"", 5, "\""},
        {"", 0, ""},
    };
    for (auto &c : cases) {
        list_ptr l = decode(std::string("#EXTM3U\n#EXTINF:") + c.value + "\nseg.mp4");
        ASSERT_TRUE(l) << c.value;
        ASSERT_EQ(l->seg_counts, 1u) << c.value;
        m3u8_item *s = l->segs;
        EXPECT_EQ(s->num, c.duration) << c.value;
        EXPECT_EQ(str(s->title), c.title) << c.value;
        EXPECT_EQ(str(s->url), "seg.mp4");
        EXPECT_EQ(s->owner, l.get());
    }
}

TEST(M3u8Decode, StreamInfAttributes) {
    // Blanks stand around names, equal signs and values on purpose. The expected output further
    // down has none of them, since the line is written from the parsed fields and not from its
    // stored text.
    list_ptr l = decode(
        "#EXTM3U\n#EXT-X-STREAM-INF: PROGRAM-ID = 1 , BANDWIDTH = 300 ,CODECS= "
        "\"avc1\"\r\n2015-03-04/05-06-07.m3u8");
    ASSERT_TRUE(l);
    ASSERT_EQ(l->list_counts, 1u);
    m3u8_item *e = l->lists;
    EXPECT_EQ(e->num, 1);
    EXPECT_EQ(e->bandwidth, 300u);
    EXPECT_EQ(str(e->codecs), "avc1");
    EXPECT_EQ(str(e->url), "2015-03-04/05-06-07.m3u8");
    // Decoding by itself opens no files; children appear only through m3u8_list_load.
    EXPECT_EQ(e->child, nullptr);
    EXPECT_EQ(encode(l.get()),
              "#EXTM3U\r\n#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=300,CODECS=\"avc1\"\r\n2015-03-04/"
              "05-06-07.m3u8");

    // Quoted values keep their commas; unknown names, empty values and bare names are skipped.
    list_ptr q = decode(
        "#EXTM3U\n#EXT-X-STREAM-INF:CODECS=\"avc1.42e01e,mp4a.40.2\",RESOLUTION=640x480,X=,LONE,BANDWIDTH="
        "0x10\nd.m3u8");
    ASSERT_TRUE(q);
    EXPECT_EQ(str(q->lists->codecs), "avc1.42e01e,mp4a.40.2");
    // "0x10" is read as hexadecimal, hence 16, and is written back in decimal. RESOLUTION has no
    // field in the item, so it is lost in the encoded line, as the comparison below shows.
    EXPECT_EQ(q->lists->bandwidth, 16u);
    EXPECT_EQ(q->lists->num, 0);
    EXPECT_EQ(
        encode(q.get()),
        "#EXTM3U\r\n#EXT-X-STREAM-INF:PROGRAM-ID=0,BANDWIDTH=16,CODECS=\"avc1.42e01e,mp4a.40.2\"\r\nd.m3u8");
}

TEST(M3u8Decode, UninterpretedLinesComeBackAsRead) {
    // None of these lines has a field of its own for the writer to work from, so the tag and the
    // value must be kept as text for them to survive, and the empty line and the comment must stay
    // in place.
    const std::string text =
        "#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-FANCY-NEW:a=b:c\r\n# just a "
        "note\r\n\r\n#EXT-X-KEY:METHOD=NONE\r\n"
        "#EXT-X-DISCONTINUITY\r\n#EXT-X-ENDLIST";
    list_ptr l = decode(text);
    ASSERT_TRUE(l);
    EXPECT_EQ(encode(l.get()), text);
    auto items = items_of(l.get());
    EXPECT_EQ(str(items[2]->tag_text), "#EXT-X-FANCY-NEW");
    // Only the first ':' splits the line; later ones belong to the value.
    EXPECT_EQ(str(items[2]->value_text), "a=b:c");
}

TEST(M3u8Decode, UrlWithoutEntryBecomesAnUntaggedSegment) {
    // The text holds each way a URL can turn up: after the header, after an empty line, after its
    // "#EXTINF" line, and after an entry that already has its URL. Only c.mp4 belongs to a written
    // entry, so d.mp4 starts a segment of its own instead of replacing it.
    list_ptr l = decode("#EXTM3U\na.mp4\n\nb.mp4\n#EXTINF:4,\nc.mp4\nd.mp4");
    ASSERT_TRUE(l);
    auto segs = segs_of(l.get());
    ASSERT_EQ(segs.size(), 4u);
    EXPECT_EQ(l->seg_counts, 4u);
    for (int i : {0, 1, 3}) {
        // An empty tag_text is what marks a segment that had no "#EXTINF" line; its tag does not
        // show it, since the item is in the segment ring like the others.
        EXPECT_EQ(segs[i]->tag_text.len, 0u);
        EXPECT_EQ(segs[i]->num, 0);
    }
    EXPECT_EQ(str(segs[3]->url), "d.mp4");
    EXPECT_EQ(segs[2]->num, 4);
    // Written as regular entries of duration 0, so the text reads back as the same segments.
    EXPECT_EQ(encode(l.get()),
              "#EXTM3U\r\n#EXTINF:0,\r\na.mp4\r\n\r\n#EXTINF:0,\r\nb.mp4\r\n#EXTINF:4,\r\nc.mp4\r\n"
              "#EXTINF:0,\r\nd.mp4");
}

TEST(M3u8Decode, BareUrlListIsStableThroughRoundTrips) {
    std::string text = "#EXTM3U\na.mp4";
    // Round 0 reads the bare URL, the later rounds read what the round before wrote. The same text
    // must come out each time, otherwise an index that is loaded and saved again would grow or
    // lose segments.
    for (int round = 0; round < 3; ++round) {
        list_ptr l = decode(text);
        ASSERT_TRUE(l) << round;
        ASSERT_EQ(l->seg_counts, 1u) << round << ": " << text;
        EXPECT_EQ(l->item_counts, 2u) << round;
        EXPECT_EQ(str(segs_of(l.get())[0]->url), "a.mp4") << round;
        text = encode(l.get());
        EXPECT_EQ(text, "#EXTM3U\r\n#EXTINF:0,\r\na.mp4") << round;
    }
    // Saving sizes its buffer for the tag text the encoder adds.
    test_support::temp_dir d("m3u8_bare");
    list_ptr l = decode("#EXTM3U\na.mp4\nb.mp4\nc.mp4");
    ASSERT_TRUE(l);
    ASSERT_EQ(m3u8_list_save(l.get(), d.file("x.m3u8").c_str()), 0);
    EXPECT_EQ(test_support::read_file(d.file("x.m3u8")),
              "#EXTM3U\r\n#EXTINF:0,\r\na.mp4\r\n#EXTINF:0,\r\nb.mp4\r\n#EXTINF:0,\r\nc.mp4");
}

TEST(M3u8Decode, SlotsKeepTheFirstItemOfTheirTag) {
    list_ptr l = decode(
        "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-TARGETDURATION:20\n#EXT-X-MEDIA-SEQUENCE:7\n"
        "#EXT-X-PROGRAM-DATE-TIME:2015-03-04T05:06:07\n#EXT-X-PROGRAM-DATE-TIME:2016-03-04T05:06:07\n#"
        "EXTM3U");
    ASSERT_TRUE(l);
    auto items = items_of(l.get());
    // Repeated tags are still stored as items, the second "#EXTM3U" at the end included; only the
    // slots ignore them.
    ASSERT_EQ(items.size(), 7u);
    EXPECT_EQ(l->x_m3u, items[0]);
    EXPECT_EQ(l->x_target_duration, items[1]);
    EXPECT_EQ(l->x_target_duration->num, 10);
    EXPECT_EQ(l->x_media_sequence->num, 7);
    // Index 4 is the first date line, after the header, two target durations and the media
    // sequence.
    EXPECT_EQ(l->x_program_date_time, items[4]);
    EXPECT_EQ(l->x_program_date_time->num, utc(2015, 3, 4, 5, 6, 7));
}

TEST(M3u8DateTime, ReadsFixedColumns) {
    // An offset is taken off the clock time: 05:06:07+08:00 is 21:06:07 UTC of the day before, and
    // 05:06:07-05:30 is 10:36:07. An unfinished minute part, as in "+08:3", is ignored, while
    // month 13 carries into January 2016. "2015" alone leaves month 0, which is January, and day
    // 0, which is the day before the 1st, hence 2014-12-31.
    struct {
        const char *text;
        int64_t want;
    } cases[] = {
        {"2015-03-04T05:06:07+08:00", utc(2015, 3, 3, 21, 6, 7)},
        {"2015-03-04T05:06:07", utc(2015, 3, 4, 5, 6, 7)},
        {"2015-03-04T05:06:07-05:30", utc(2015, 3, 4, 10, 36, 7)},
        {"2015-03-04T05:06:07Z", utc(2015, 3, 4, 5, 6, 7)},
        {"2015-03-04T05:06:07+08", utc(2015, 3, 3, 21, 6, 7)},
        {"2015-03-04T05:06:07+08:3", utc(2015, 3, 3, 21, 6, 7)},
        {"2015-03-04", utc(2015, 3, 4, 0, 0, 0)},
        {"2015-13-01T00:00:00", utc(2016, 1, 1, 0, 0, 0)},
        // Fields that are missing or not numbers stay at the calendar record's zero.
        {"2015", utc(2014, 12, 31, 0, 0, 0)},
        {"2015-xx-04T05:06:07", utc(2015, 1, 4, 5, 6, 7)},
        {"", utc(1899, 12, 31, 0, 0, 0)},
        {"abcd-03-04T05:06:07", utc(1900, 3, 4, 5, 6, 7)},
    };
    for (auto &c : cases) {
        log_capture quiet;
        EXPECT_EQ(m3u8__date_time_read(c.text, static_cast<int64_t>(std::strlen(c.text))), c.want) << c.text;
    }
}

TEST(M3u8DateTime, WrittenInTheProcessZoneAndReadBack) {
    // POSIX zone texts count the offset westwards, so "CST-8" lies eight hours east of UTC and is
    // written as +08:00.
    zone_guard z("CST-8");
    const int64_t t = utc(2015, 3, 3, 21, 6, 7);
    list_ptr l(m3u8_list_create(0, 0, t));
    ASSERT_TRUE(l);
    const std::string text = encode(l.get());
    EXPECT_EQ(text, "#EXTM3U\r\n#EXT-X-PROGRAM-DATE-TIME:2015-03-04T05:06:07+08:00");
    list_ptr back = decode(text);
    ASSERT_TRUE(back && back->x_program_date_time);
    EXPECT_EQ(back->x_program_date_time->num, t);

    // The same list is encoded again under another zone: the item holds UTC seconds, and the zone
    // is applied on writing. The guards nest, so this one puts back "CST-8" before the outer one
    // restores the setting from before the test.
    zone_guard west("EST5");
    EXPECT_EQ(encode(l.get()), "#EXTM3U\r\n#EXT-X-PROGRAM-DATE-TIME:2015-03-03T16:06:07-05:00");
}

// In a zone with summer time the written clock time must belong to the offset written beside
// it, otherwise a summer date reads back an hour off.
TEST(M3u8DateTime, SummerDatesReadBackUnchanged) {
    zone_guard z("CET-1CEST,M3.5.0,M10.5.0/3");
    // The three times cover summer, winter and the first half hour after the change: on 2015-03-29
    // the clocks move at 01:00 UTC, so 01:30 UTC is 03:30 local time at +02:00. Reading must get
    // the same seconds back in each case.
    for (int64_t t : {utc(2015, 7, 1, 12, 0, 0), utc(2015, 1, 15, 23, 30, 0), utc(2015, 3, 29, 1, 30, 0)}) {
        list_ptr l(m3u8_list_create(0, 0, t));
        ASSERT_TRUE(l);
        list_ptr back = decode(encode(l.get()));
        ASSERT_TRUE(back && back->x_program_date_time);
        EXPECT_EQ(back->x_program_date_time->num, t) << encode(l.get());
    }
}

TEST(M3u8Create, WritesOnlyTheNonZeroHeaderLines) {
    list_ptr a(m3u8_list_create(300, 0, 0));
    ASSERT_TRUE(a);
    EXPECT_EQ(encode(a.get()), "#EXTM3U\r\n#EXT-X-TARGETDURATION:300");
    EXPECT_EQ(a->x_media_sequence, nullptr);
    EXPECT_EQ(a->x_program_date_time, nullptr);
    EXPECT_EQ(a->x_target_duration->num, 300);

    // The date line is written in the process's zone, so the zone is fixed before comparing the
    // text. The first list has no date and needs no guard.
    zone_guard z("UTC0");
    list_ptr b(m3u8_list_create(10, 5, utc(2015, 3, 4, 5, 6, 7)));
    ASSERT_TRUE(b);
    EXPECT_EQ(encode(b.get()),
              "#EXTM3U\r\n#EXT-X-TARGETDURATION:10\r\n#EXT-X-MEDIA-SEQUENCE:5\r\n"
              "#EXT-X-PROGRAM-DATE-TIME:2015-03-04T05:06:07+00:00");
    EXPECT_EQ(b->item_counts, 4u);
    // The slot and the ring share the same item; slots are extra pointers into the list and own
    // nothing.
    EXPECT_EQ(b->x_m3u, b->items);
}

TEST(M3u8Build, AddSegmentAndChildList) {
    list_ptr l(m3u8_list_create(0, 0, 0));
    ASSERT_TRUE(l);
    m3u8_item *s = m3u8_list_add_seg(l.get(), 300, 4, "clip", 5, "a.mp4");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->tag, M3U8_TAG_EXTINF);
    EXPECT_EQ(m3u8_list_add_seg(l.get(), 12, 0, nullptr, 5, "b.mp4")->title.len, 0u);
    EXPECT_EQ(l->seg_counts, 2u);
    // The first segment stays the head of the ring when the second is appended at its tail.
    EXPECT_EQ(l->segs, s);
    EXPECT_EQ(encode(l.get()), "#EXTM3U\r\n#EXTINF:300,clip\r\na.mp4\r\n#EXTINF:12,\r\nb.mp4");

    list_ptr root(m3u8_list_create(0, 0, 0));
    ASSERT_TRUE(m3u8_list_add_list(root.get(), 1, 300, 4, "avc1", 6, "a.m3u8"));
    ASSERT_TRUE(m3u8_list_add_list(root.get(), 2, 500, 0, nullptr, 6, "b.m3u8"));
    EXPECT_EQ(root->list_counts, 2u);
    // A list that was built rather than loaded has no parent, and that is the condition for taking
    // child entries at all.
    EXPECT_EQ(root->parent, nullptr);
    EXPECT_EQ(encode(root.get()),
              "#EXTM3U\r\n#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=300,CODECS=\"avc1\"\r\na.m3u8\r\n"
              "#EXT-X-STREAM-INF:PROGRAM-ID=2,BANDWIDTH=500\r\nb.m3u8");
}

TEST(M3u8Build, RefusesBadArguments) {
    list_ptr l(m3u8_list_create(0, 0, 0));
    ASSERT_TRUE(l);
    log_capture cap;
    EXPECT_EQ(m3u8_list_add_seg(nullptr, 1, 0, nullptr, 1, "a"), nullptr);
    EXPECT_EQ(m3u8_list_add_seg(l.get(), 0, 0, nullptr, 1, "a"), nullptr);
    EXPECT_EQ(m3u8_list_add_seg(l.get(), 1, 0, nullptr, 0, "a"), nullptr);
    EXPECT_EQ(m3u8_list_add_seg(l.get(), 1, 0, nullptr, 1, nullptr), nullptr);
    // A title length without a title pointer is refused, whereas length 0 with null, as in the
    // calls above, simply means no title.
    EXPECT_EQ(m3u8_list_add_seg(l.get(), 1, 3, nullptr, 1, "a"), nullptr);
    // Line breaks would turn one entry into several lines of the saved file.
    EXPECT_EQ(m3u8_list_add_seg(l.get(), 1, 0, nullptr, 3, "a\nb"), nullptr);
    EXPECT_EQ(m3u8_list_add_seg(l.get(), 1, 3, "x\ry", 1, "a"), nullptr);
    EXPECT_EQ(m3u8_list_add_list(nullptr, 1, 1, 0, nullptr, 1, "a"), nullptr);
    EXPECT_EQ(m3u8_list_add_list(l.get(), 1, 0, 0, nullptr, 1, "a"), nullptr);
    EXPECT_EQ(m3u8_list_add_list(l.get(), 1, 1, 0, nullptr, 0, "a"), nullptr);
    EXPECT_EQ(m3u8_list_add_list(l.get(), 1, 1, 0, nullptr, 2, "a\n"), nullptr);
    // The codecs text is written between quotes, so a '"' inside it would end the value early when
    // the line is read back.
    EXPECT_EQ(m3u8_list_add_list(l.get(), 1, 1, 3, "a\"b", 1, "a"), nullptr);
    // Only the header is left: a refused call must not leave a half-built item in the list.
    EXPECT_EQ(l->item_counts, 1u);
    // Seven refused segments and five refused child lists, one log line for each call.
    EXPECT_EQ(cap.count("failed with invalid param. m3u8:"), 12u) << cap.all();
    EXPECT_TRUE(cap.any_contains(
        "err: m3u8_list_add_seg(list[(nil)], duration[1], title_len[0], title[], url_len[1], "
        "url[a]) failed with invalid param."))
        << cap.all();
}

TEST(M3u8Encode, SmallBuffersFailWithoutWritingPastTheEnd) {
    list_ptr l =
        decode("#EXTM3U\n#EXT-X-TARGETDURATION:300\n#EXTINF:300,t\nsegment-file.mp4\n#EXT-X-ENDLIST");
    ASSERT_TRUE(l);
    const std::string full = encode(l.get());
    log_capture quiet;
    // Runs through each size from 1 byte to one more than the text needs, so the cut falls once on
    // every character, including between a CR and its LF.
    for (size_t size = 1; size <= full.size() + 1; ++size) {
        // The encoder is told only about the first size bytes; the eight marks behind them must
        // come back unchanged.
        std::string buf(size + 8, '~');
        int64_t n = m3u8_list_encode(l.get(), static_cast<int64_t>(size), buf.data());
        EXPECT_EQ(buf.substr(size), std::string(8, '~')) << size;
        if (size < full.size()) {
            EXPECT_TRUE(n == -2 || n == -3) << size << " " << n;
        } else {
            ASSERT_EQ(n, static_cast<int64_t>(full.size()));
            EXPECT_EQ(buf.substr(0, full.size()), full);
            // With exactly full.size() bytes the call succeeds but there is no room for the NUL,
            // so the byte behind still holds the mark. With one byte more the NUL is written
            // there. Callers must go by the returned length and not rely on a terminator.
            EXPECT_EQ(buf[full.size()], size > full.size() ? '\0' : '~');
        }
    }
    // The url that does not fit is told apart from its entry line.
    const size_t url_at = full.find("segment-file.mp4");
    // Room for everything before the URL plus two of its characters: the entry line with its CR LF
    // fits and the URL does not, which gives -2 instead of -3.
    std::string buf(url_at + 2, '\0');
    EXPECT_EQ(m3u8_list_encode(l.get(), static_cast<int64_t>(buf.size()), buf.data()), -2);
    EXPECT_TRUE(quiet.any_contains("failed when save url of [#EXTINF] buffer overflow. m3u8:"));
    EXPECT_EQ(m3u8_list_encode(l.get(), 0, buf.data()), -1);
    EXPECT_EQ(m3u8_list_encode(nullptr, 10, buf.data()), -1);
    EXPECT_EQ(m3u8_list_encode(l.get(), 10, nullptr), -1);
}

TEST(M3u8Items, DestroyUnlinksAndFreesChildren) {
    list_ptr l = decode(
        "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:1,\na\n#EXTINF:2,\nb\n#EXT-X-STREAM-INF:BANDWIDTH=1\nc");
    ASSERT_TRUE(l);
    auto items = items_of(l.get());
    // The positions are the header, the target duration, segments a and b, and the child-list
    // entry. Destroyed items leave stale pointers in this vector, so later lines use only the
    // entries still alive.
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(m3u8_item_destroy(items[2]), 0);  // first segment
    EXPECT_EQ(l->seg_counts, 1u);
    EXPECT_EQ(l->segs, items[3]);
    // With one segment left its ring closes on itself; a link still leading to the freed item
    // would show up here.
    EXPECT_EQ(l->segs->kind_next, items[3]);
    EXPECT_EQ(m3u8_item_destroy(items[1]), 0);  // the target duration slot empties
    EXPECT_EQ(l->x_target_duration, nullptr);
    EXPECT_EQ(l->item_counts, 3u);
    EXPECT_EQ(encode(l.get()),
              "#EXTM3U\r\n#EXTINF:2,\r\nb\r\n#EXT-X-STREAM-INF:PROGRAM-ID=0,BANDWIDTH=1\r\nc");
    log_capture quiet;
    EXPECT_EQ(m3u8_item_destroy(nullptr), -1);
    EXPECT_EQ(m3u8_list_destroy(nullptr), -1);
    EXPECT_TRUE(quiet.any_contains("err: m3u8_list_destroy(list[(nil)]) failed with invalid param. m3u8:"));
}

// Root list of two day lists, the way the recorder lays out an index.
struct M3u8Index : ::testing::Test {
    // Created before each test of the fixture and shared by its helper files; a test adds its own
    // lists under rec, beside the index.
    temp_dir dir{"m3u8_test"};
    int64_t day1 = 0, day2 = 0;
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        // The dates in the files carry no offset and are therefore read as UTC, which is why these
        // values match whatever zone the tests run in.
        day1 = utc(2015, 3, 4, 5, 6, 7);
        day2 = utc(2015, 3, 5, 0, 0, 0);
        ASSERT_EQ(mkdir(dir.file("rec").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dir.file("rec/2015-03-04").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dir.file("rec/2015-03-05").c_str(), 0755), 0);
        // Day one holds two segments of 300 s and ends at 05:16:07, day two starts at midnight
        // with 100 s and 200 s. The gap between the days is what tells absolute time from play
        // position in the seek tests: position 600 is the end of day one and the start of day two,
        // with hours between them on the clock.
        write_file(dir.file("rec/index.m3u8"),
                   "#EXTM3U\r\n#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=300\r\n2015-03-04/05-06-07.m3u8\r\n"
                   "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=300\r\n2015-03-05/00-00-00.m3u8\r\n");
        write_file(dir.file("rec/2015-03-04/05-06-07.m3u8"),
                   "#EXTM3U\n#EXT-X-TARGETDURATION:300\n#EXT-X-PROGRAM-DATE-TIME:2015-03-04T05:06:07\n"
                   "#EXTINF:300,\n05-06-07.mp4\n#EXTINF:300,\n05-11-07.mp4\n#EXT-X-ENDLIST\n");
        // Uses an absolute URL and one with a drive letter, both of which must come through
        // loading without the folder in front.
        write_file(dir.file("rec/2015-03-05/00-00-00.m3u8"),
                   "#EXTM3U\n#EXT-X-PROGRAM-DATE-TIME:2015-03-05T00:00:00\n#EXTINF:100,\n/abs/00-00-00.mp4\n"
                   "#EXTINF:200,\nC:\\clips\\00-01-40.mp4\n");
    }
    list_ptr load() { return list_ptr(m3u8_list_load(dir.file("rec/index.m3u8").c_str(), 1)); }
};

TEST_F(M3u8Index, LoadResolvesPathsAndChildren) {
    list_ptr root = load();
    ASSERT_TRUE(root);
    ASSERT_EQ(root->list_counts, 2u);
    m3u8_item *e1 = root->lists, *e2 = root->lists->kind_next;
    EXPECT_EQ(str(e1->path), dir.file("rec/2015-03-04/05-06-07.m3u8"));
    ASSERT_TRUE(e1->child && e2->child);
    EXPECT_EQ(e1->child->parent, e1);
    EXPECT_EQ(e2->child->parent, e2);
    auto s1 = segs_of(e1->child), s2 = segs_of(e2->child);
    ASSERT_EQ(s1.size(), 2u);
    ASSERT_EQ(s2.size(), 2u);
    // A segment is resolved against the folder of its own day list, not that of the root it was
    // reached from.
    EXPECT_EQ(str(s1[1]->path), dir.file("rec/2015-03-04/05-11-07.mp4"));
    EXPECT_EQ(str(s2[0]->path), "/abs/00-00-00.mp4");
    EXPECT_EQ(str(s2[1]->path), "C:\\clips\\00-01-40.mp4");

    // A list loaded as a child takes no child entries of its own; the top list takes more.
    log_capture quiet;
    // Refused because the list has a parent: entries can be added to the top list only.
    EXPECT_EQ(m3u8_list_add_list(e1->child, 1, 300, 0, nullptr, 6, "x.m3u8"), nullptr);
    EXPECT_TRUE(m3u8_list_add_list(root.get(), 1, 300, 0, nullptr, 6, "x.m3u8"));

    list_ptr flat(m3u8_list_load(dir.file("rec/index.m3u8").c_str(), 0));
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->lists->child, nullptr);
    // Without recursion a child entry gets neither a list nor a path.
    EXPECT_EQ(flat->lists->path.len, 0u);
}

TEST_F(M3u8Index, DestroyingAChildDetachesItFromItsEntry) {
    list_ptr root = load();
    ASSERT_TRUE(root);
    m3u8_item *e1 = root->lists;
    ASSERT_TRUE(e1->child);
    EXPECT_EQ(m3u8_list_destroy(e1->child), 0);
    // The entry must forget the child, or destroying the root at the end of the test would free
    // the same list a second time.
    EXPECT_EQ(e1->child, nullptr);
}

TEST_F(M3u8Index, LoadWithoutFolderAndMissingFiles) {
    log_capture cap;
    EXPECT_EQ(m3u8_list_load(dir.file("rec/none.m3u8").c_str(), 1), nullptr);
    EXPECT_TRUE(cap.any_contains("failed when load file content. m3u8:"));
    EXPECT_EQ(m3u8_list_load(nullptr, 1), nullptr);
    // A missing child is logged and left out; the list still loads.
    write_file(dir.file("rec/broken.m3u8"),
               "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nnowhere.m3u8\n#EXTINF:5,\nz.mp4");
    list_ptr l(m3u8_list_load(dir.file("rec/broken.m3u8").c_str(), 1));
    // One missing day does not cost the rest of the index: the entry stays, its child is null, and
    // the reason is in the log.
    ASSERT_TRUE(l);
    EXPECT_EQ(l->lists->child, nullptr);
    EXPECT_TRUE(cap.any_contains("failed when load x-stream-inf[nowhere.m3u8]. m3u8:")) << cap.all();

    // A relative file name has no folder: urls are used as they stand.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.file("rec").c_str()), 0);
    list_ptr rel(m3u8_list_load("broken.m3u8", 0));
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_TRUE(rel);
    EXPECT_EQ(str(rel->segs->path), "z.mp4");
}

TEST_F(M3u8Index, ChildListsThatLeadBackAreCutOff) {
    write_file(dir.file("rec/self.m3u8"),
               "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nself.m3u8\n#EXTINF:5,\na.mp4");
    // The detour through 2015-03-04/.. makes b name its way back as rec/2015-03-04/../a.m3u8,
    // which is the same file as rec/a.m3u8 under a different text. Comparing paths as plain text
    // would not notice that the list is already being loaded.
    write_file(dir.file("rec/a.m3u8"), "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n2015-03-04/../b.m3u8");
    write_file(dir.file("rec/b.m3u8"), "#EXTM3U\n#EXTINF:5,\nb.mp4\n#EXT-X-STREAM-INF:BANDWIDTH=1\na.m3u8");
    log_capture cap;
    list_ptr self(m3u8_list_load(dir.file("rec/self.m3u8").c_str(), 1));
    ASSERT_TRUE(self);
    EXPECT_EQ(self->lists->child, nullptr);
    list_ptr a(m3u8_list_load(dir.file("rec/a.m3u8").c_str(), 1));
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->lists->child);
    // b itself is loaded once under a, and only its entry for a is cut, so the segments of b stay
    // reachable.
    EXPECT_EQ(a->lists->child->lists->child, nullptr);  // b's way back to a
    EXPECT_TRUE(cap.any_contains("failed when load x-stream-inf[a.m3u8]. m3u8:")) << cap.all();

    // A chain without a loop still ends at the depth limit.
    for (int i = 0; i <= M3U8_LOAD_DEPTH_MAX + 2; ++i)
        write_file(
            dir.file("rec/d" + std::to_string(i) + ".m3u8"),
            "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nd" + std::to_string(i + 1) + ".m3u8\n#EXTINF:1,\nx.mp4");
    list_ptr deep(m3u8_list_load(dir.file("rec/d0.m3u8").c_str(), 1));
    ASSERT_TRUE(deep);
    int depth = 0;
    for (m3u8_list *l = deep.get(); l->lists && l->lists->child; l = l->lists->child) ++depth;
    // The top list counts as the first level, so a limit of 8 allows d0 to d7, which is seven
    // steps down. The files go on to d10, so the walk ends at the limit and not at a missing file.
    EXPECT_EQ(depth, M3U8_LOAD_DEPTH_MAX - 1);
}

// Lists that name the same children many times over would multiply the work with every level.
TEST_F(M3u8Index, LoadingStopsAtTheChildBudget) {
    // Seven files name the next one four times each, which would make 4 + 16 + 64 + and so on up
    // to 16384, in total 21844 child lists. The chain f0 to f7 is eight levels deep and stays
    // within the depth limit, so the child budget is what has to stop it.
    for (int i = 0; i < 7; ++i) {
        std::string text = "#EXTM3U\n";
        for (int k = 0; k < 4; ++k)
            text += "#EXT-X-STREAM-INF:BANDWIDTH=1\nf" + std::to_string(i + 1) + ".m3u8\n";
        write_file(dir.file("rec/f" + std::to_string(i) + ".m3u8"), text);
    }
    write_file(dir.file("rec/f7.m3u8"), "#EXTM3U\n#EXTINF:1,\nx.mp4");
    log_capture quiet;
    list_ptr root(m3u8_list_load(dir.file("rec/f0.m3u8").c_str(), 1));  // 4^7 leaves if unbounded
    ASSERT_TRUE(root);
    int64_t loaded = 0;
    // Visits the loaded tree with a stack of lists still to look at. Only child-list entries can
    // have a child, so looking at all items counts each loaded list once.
    std::vector<m3u8_list *> todo{root.get()};
    while (!todo.empty()) {
        m3u8_list *l = todo.back();
        todo.pop_back();
        for (m3u8_item *e : items_of(l))
            if (e->child) {
                ++loaded;
                todo.push_back(e->child);
            }
    }
    // The count is exact and not just below the limit: a budget kept per list or per level would
    // let more through.
    EXPECT_EQ(loaded, M3U8_LOAD_CHILDREN_MAX);
}

TEST_F(M3u8Index, SeekAndStepAcrossDays) {
    list_ptr root = load();
    ASSERT_TRUE(root);
    m3u8_list *d1 = root->lists->child, *d2 = root->lists->kind_next->child;
    ASSERT_TRUE(d1 && d2);
    auto s1 = segs_of(d1), s2 = segs_of(d2);

    // By position: the second day starts after the 600 s of the first.
    struct {
        // A segment runs from its start up to but not including its end, so 299 is still in the
        // first and 300 opens the second. Position 750 lies in the last one, which starts at 600 +
        // 100 = 700, while its time follows the date of day two and not the end of day one.
        int64_t pos;
        m3u8_item *want;
        int64_t want_pos, want_time;
    } by_pos[] = {
        {0, s1[0], 0, day1},           {299, s1[0], 0, day1},   {300, s1[1], 300, day1 + 300},
        {450, s1[1], 300, day1 + 300}, {600, s2[0], 600, day2}, {750, s2[1], 700, day2 + 100},
    };
    for (auto &c : by_pos) {
        // The position is also an input, the value counting starts at, so it has to be set to 0
        // again for each case; a value left from the last one would shift the result.
        int64_t item_pos = 0, item_time = -1;
        EXPECT_EQ(m3u8_list_seek_by_duration(root.get(), c.pos, &item_time, &item_pos), c.want) << c.pos;
        EXPECT_EQ(item_pos, c.want_pos) << c.pos;
        EXPECT_EQ(item_time, c.want_time) << c.pos;
    }
    int64_t total = 0;
    // 900 is the end of the last segment and so already outside. With nothing found the position
    // holds the total length, which makes this call a way to measure a list.
    EXPECT_EQ(m3u8_list_seek_by_duration(root.get(), 900, nullptr, &total), nullptr);
    EXPECT_EQ(total, 900);

    // By absolute time.
    int64_t t = 0, p = -1;
    EXPECT_EQ(m3u8_list_seek_by_time(root.get(), day1 + 450, &t, &p), s1[1]);
    EXPECT_EQ(t, day1 + 300);
    EXPECT_EQ(p, 0);
    // A time before the first recording gives the first segment instead of nothing.
    EXPECT_EQ(m3u8_list_seek_by_time(root.get(), day1 - 1000, &t, nullptr), s1[0]);
    EXPECT_EQ(t, day1);
    // Day two starts with 100 s, so 150 s after midnight falls into the segment that runs from 100
    // to 300.
    EXPECT_EQ(m3u8_list_seek_by_time(root.get(), day2 + 150, &t, nullptr), s2[1]);
    EXPECT_EQ(t, day2 + 100);
    p = 77;
    // The end of the last segment belongs to no segment. Position 77 shows that the output is left
    // alone when nothing is found.
    EXPECT_EQ(m3u8_list_seek_by_time(root.get(), day2 + 300, &t, &p), nullptr);
    EXPECT_EQ(p, 77);

    // In playing order from the root: only the first day, since a walk ends with its own list.
    int64_t nt = 0, np = 0;
    m3u8_item *it = m3u8_list_next(root.get(), nullptr, &nt, &np);
    EXPECT_EQ(it, s1[0]);
    EXPECT_EQ(nt, day1);
    EXPECT_EQ(np, 0);
    it = m3u8_list_next(root.get(), it, &nt, &np);
    EXPECT_EQ(it, s1[1]);
    EXPECT_EQ(nt, day1 + 300);
    EXPECT_EQ(np, 300);
    EXPECT_EQ(m3u8_list_next(root.get(), it, &nt, &np), nullptr);
    // Reaching the end leaves the time of the last segment in place.
    EXPECT_EQ(nt, day1 + 300);
    // To play on, the caller starts again on the next day's list; both outputs may be left out.
    it = m3u8_list_next(d2, nullptr, nullptr, nullptr);
    EXPECT_EQ(it, s2[0]);
    EXPECT_EQ(m3u8_list_next(d2, it, nullptr, nullptr), s2[1]);
}

TEST(M3u8Seek, FlatListWithAndWithoutProgramDateTime) {
    const int64_t T = utc(2015, 3, 4, 5, 6, 7);
    list_ptr l(m3u8_list_create(300, 0, T));
    ASSERT_TRUE(l);
    for (const char *u : {"a.mp4", "b.mp4", "c.mp4"})
        ASSERT_TRUE(m3u8_list_add_seg(l.get(), 300, 0, nullptr, 5, u));
    auto segs = segs_of(l.get());
    int64_t t = 0, p = -1;
    EXPECT_EQ(m3u8_list_seek_by_time(l.get(), T + 450, &t, &p), segs[1]);
    EXPECT_EQ(t, T + 300);
    EXPECT_EQ(p, 0);
    p = 0;
    EXPECT_EQ(m3u8_list_seek_by_duration(l.get(), 450, &t, &p), segs[1]);
    EXPECT_EQ(p, 300);
    EXPECT_EQ(t, 300);
    // Counting may start elsewhere than 0.
    p = 1000;
    // Counting from 1000, position 1450 is 450 s into the list, in the second segment, which
    // starts at 1000 + 300.
    EXPECT_EQ(m3u8_list_seek_by_duration(l.get(), 1450, nullptr, &p), segs[1]);
    EXPECT_EQ(p, 1300);
    p = 1000;
    // A position before the start of the count lies in no segment.
    EXPECT_EQ(m3u8_list_seek_by_duration(l.get(), 450, nullptr, &p), nullptr);

    // Without a date the running time is 0 in the first segment, which is then never found.
    list_ptr nodate(m3u8_list_create(0, 0, 0));
    for (const char *u : {"a.mp4", "b.mp4"})
        ASSERT_TRUE(m3u8_list_add_seg(nodate.get(), 300, 0, nullptr, 5, u));
    auto nd = segs_of(nodate.get());
    EXPECT_EQ(m3u8_list_seek_by_time(nodate.get(), 100, &t, &p), nd[1]);
    EXPECT_EQ(t, 300);
    EXPECT_EQ(p, 300);

    log_capture cap;
    EXPECT_EQ(m3u8_list_seek_by_time(l.get(), T, nullptr, &p), nullptr);
    EXPECT_EQ(m3u8_list_seek_by_duration(l.get(), 0, &t, nullptr), nullptr);
    EXPECT_EQ(m3u8_list_next(nullptr, nullptr, nullptr, nullptr), nullptr);
    // One line for each missing argument: the start time for seeking by time, the position for
    // seeking by duration, and the list for stepping.
    EXPECT_EQ(cap.count("failed with invalid param. m3u8:"), 3u) << cap.all();
    // Nothing found is not a failure: no line.
    p = 0;
    EXPECT_EQ(m3u8_list_seek_by_duration(l.get(), 5000, nullptr, &p), nullptr);
    EXPECT_EQ(cap.size(), 3u);
}

TEST(M3u8Save, WritesTheEncodedTextAndLoadsBack) {
    temp_dir dir("m3u8_test");
    list_ptr l(m3u8_list_create(300, 2, 0));
    ASSERT_TRUE(l);
    ASSERT_TRUE(m3u8_list_add_seg(l.get(), 300, 5, "first", 8, "a/01.mp4"));
    // Durations at their widest still fit the buffer that saving sizes.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(m3u8_list_add_seg(l.get(), INT64_MIN + i, 0, nullptr, 8, "a/02.mp4"));
    const std::string file = dir.file("index.m3u8");
    ASSERT_EQ(m3u8_list_save(l.get(), file.c_str()), 0);
    // Saving sizes its own buffer, so this compares it with a text made in a buffer that is surely
    // large enough; a size worked out too small would fail or cut the file.
    EXPECT_EQ(read_file(file), encode(l.get()));
    list_ptr back(m3u8_list_load(file.c_str(), 1));
    ASSERT_TRUE(back);
    EXPECT_EQ(encode(back.get()), encode(l.get()));
    EXPECT_EQ(str(back->segs->path), dir.file("a/01.mp4"));
    // The ring entry before the first segment is the last one added, with i = 3. Negative
    // durations are accepted, only 0 is refused, and the lowest values take 20 characters in the
    // text.
    EXPECT_EQ(back->segs->kind_prev->num, INT64_MIN + 3);
    // Only the target is left in the folder (no temporary file).
    EXPECT_EQ(test_support::dir_entries(dir.path), std::vector<std::string>{"index.m3u8"});

    log_capture cap;
    EXPECT_EQ(m3u8_list_save(nullptr, file.c_str()), -1);
    EXPECT_EQ(m3u8_list_save(l.get(), ""), -1);
    EXPECT_EQ(m3u8_list_save(l.get(), nullptr), -1);
    EXPECT_EQ(cap.count("failed with invalid param. m3u8:"), 3u);
    // The folder does not exist, so the failure comes from writing the file, after the text was
    // encoded.
    EXPECT_EQ(m3u8_list_save(l.get(), dir.file("no/such/dir/x.m3u8").c_str()), -1);
    EXPECT_TRUE(cap.any_contains("failed when file_save(). m3u8:")) << cap.all();
    // A list with no items left has nothing to write.
    while (l->items) m3u8_item_destroy(l->items);
    // A list without items is an error for saving, which returns -1, while the encoder below
    // treats it as an empty text and returns 0.
    EXPECT_EQ(m3u8_list_save(l.get(), file.c_str()), -1);
    EXPECT_TRUE(cap.any_contains("failed when m3u8_list_encode_get_buf_size(). m3u8:"));
    char buf[4] = "xyz";
    EXPECT_EQ(m3u8_list_encode(l.get(), sizeof buf, buf), 0);
}

TEST(M3u8Path, ResolvesAgainstTheFolder) {
    // The prefix is joined as it stands, so it must bring its own '/' or '\' at the end. A letter
    // and ':' make a URL absolute even without a slash, as in "d:x.mp4"; "1:x.mp4" starts with a
    // digit and is an ordinary relative name.
    struct {
        const char *parent, *url, *want;
    } cases[] = {
        {"/rec/", "2015-03-04/05-06-07.m3u8", "/rec/2015-03-04/05-06-07.m3u8"},
        {"/rec/", "/abs/x.mp4", "/abs/x.mp4"},
        {"/rec/", "\\abs\\x.mp4", "\\abs\\x.mp4"},
        {"/rec/", "d:x.mp4", "d:x.mp4"},
        {"/rec/", "1:x.mp4", "/rec/1:x.mp4"},
        {"", "x.mp4", "x.mp4"},
        {"c:\\rec\\", "x.mp4", "c:\\rec\\x.mp4"},
    };
    for (auto &c : cases) {
        len_str out{0, nullptr};
        ASSERT_EQ(m3u8__path_get(&out, static_cast<int64_t>(std::strlen(c.parent)), c.parent,
                                 static_cast<int64_t>(std::strlen(c.url)), c.url),
                  0);
        EXPECT_EQ(str(out), c.want);
        // Each successful call hands over an owned copy, which is freed before the next round.
        len_str_clear(&out);
    }
    len_str out{0, nullptr};
    EXPECT_EQ(m3u8__path_get(nullptr, 0, "", 1, "x"), -1);
    // A prefix length without a prefix pointer is refused, in contrast to an empty prefix, which
    // is valid and leaves the URL unchanged.
    EXPECT_EQ(m3u8__path_get(&out, 3, nullptr, 1, "x"), -1);
}

}  // namespace
