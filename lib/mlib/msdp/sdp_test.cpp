#include "msdp/sdp.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "mcore/test_support.h"
#include "msdp/sdp_internal.h"

namespace {

std::string str(const len_str &s) {
    return std::string(len_str_view(s));
}

// The entries of a ring in order, after checking its links both ways and its count.
template <class T>
std::vector<T *> ring(T *first, uint64_t counts) {
    std::vector<T *> out;
    if (!first) {
        EXPECT_EQ(counts, 0u);
        return out;
    }
    T *e = first;
    do {
        EXPECT_EQ(e->next->prev, e);
        out.push_back(e);
        e = e->next;
    } while (e != first && out.size() <= counts);
    EXPECT_EQ(out.size(), counts);
    EXPECT_EQ(first->prev, out.back());
    return out;
}

std::vector<std::string> attrs(const sdp_attr_list &l) {
    std::vector<std::string> out;
    for (sdp_attr *a : ring(l.list, l.counts)) out.push_back(str(a->name) + "|" + str(a->value));
    return out;
}

// Joins lines with the given line end; the last line gets one too unless `last_end` is false.
std::string join(const std::vector<std::string> &lines, const std::string &eol, bool last_end = true) {
    std::string s;
    for (size_t i = 0; i < lines.size(); ++i) s += lines[i] + (i + 1 < lines.size() || last_end ? eol : "");
    return s;
}

struct sdp_ptr {
    sdp_session *p;
    explicit sdp_ptr(const std::string &text) : p(sdp_create(text.data(), text.size())) {}
    ~sdp_ptr() {
        if (p) sdp_destroy(p);
    }
    sdp_session *operator->() const { return p; }
};

const std::vector<std::string> kExample = {
    "v=0",
    "o=- 1 2 IN IP4 10.0.0.1",
    "s=Session",
    "c=IN IP4 192.168.1.20",
    "t=0 0",
    "m=video 5000 RTP/AVP 96 97",
    "a=rtpmap:96 H264/90000",
    "a=fmtp:96 packetization-mode=1",
    "m=audio 5002 RTP/AVP 97",
    "a=rtpmap:97 mpeg4-generic/16000/1",
};

}  // namespace

// The description of a video and an audio stream, with CR LF ends, LF ends and a last line
// without any end: the same values, each a slice of the caller's text without CR or LF.
TEST(SdpParse, ExampleWithEveryLineEnd) {
    struct {
        const char *eol;
        bool last_end;
    } cases[] = {{"\r\n", true}, {"\n", true}, {"\r\n", false}, {"\n", false}};
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "eol " << test_support::to_hex(c.eol) << " last " << c.last_end);
        const std::string text = join(kExample, c.eol, c.last_end);
        sdp_ptr sdp(text);
        ASSERT_NE(sdp.p, nullptr);
        EXPECT_EQ(str(sdp->version), "0");
        EXPECT_EQ(str(sdp->origin), "- 1 2 IN IP4 10.0.0.1");
        EXPECT_EQ(str(sdp->name), "Session");
        EXPECT_EQ(str(sdp->conn.net_type), "IN");
        EXPECT_EQ(str(sdp->conn.addr_type), "IP4");
        EXPECT_EQ(str(sdp->conn.addr), "192.168.1.20");
        auto times = ring(sdp->times.list, sdp->times.counts);
        ASSERT_EQ(times.size(), 1u);
        EXPECT_EQ(str(times[0]->start), "0");
        EXPECT_EQ(str(times[0]->stop), "0");
        EXPECT_EQ(sdp->attrs.counts, 0u);

        auto medias = ring(sdp->medias.list, sdp->medias.counts);
        ASSERT_EQ(medias.size(), 2u);
        EXPECT_EQ(str(medias[0]->media), "video");
        EXPECT_EQ(str(medias[0]->port), "5000");
        EXPECT_EQ(str(medias[0]->proto), "RTP/AVP");
        EXPECT_EQ(str(medias[0]->fmt), "96");
        EXPECT_EQ(attrs(medias[0]->attrs),
                  (std::vector<std::string>{"rtpmap|96 H264/90000", "fmtp|96 packetization-mode=1"}));
        EXPECT_EQ(str(medias[1]->media), "audio");
        EXPECT_EQ(str(medias[1]->fmt), "97");
        EXPECT_EQ(attrs(medias[1]->attrs), (std::vector<std::string>{"rtpmap|97 mpeg4-generic/16000/1"}));

        // Nothing copied: values point into the text.
        const char *b = text.data(), *e = text.data() + text.size();
        for (const len_str *v : {&sdp->version, &sdp->conn.addr, &medias[1]->attrs.list->value}) {
            EXPECT_GE(v->data, b);
            EXPECT_LE(v->data + v->len, e);
        }
    }
}

// Which record each line lands in: session before the first "m=", the last media after;
// single-valued session lines are replaced by later ones.
TEST(SdpParse, FieldPlacement) {
    const std::string text = join(
        {
            "v=0",
            "v=1",
            "i=session info",
            "k=prompt",
            "a=recvonly",
            "b=CT:128",
            "u=http://x/y",
            "e=a@b.c",
            "p=+1 555",
            "z=2882844526 -1h 2898848070 0",
            "r=7d 1h 0 25h",
            "t=3034423619 3042462419",
            "t=1 2",
            "m=video 0 RTP/AVP 96",
            "i=video info",
            "c=IN IP6 ::1",
            "k=base64:a2V5:x",
            "b=AS:500",
            "a=control:trackID=1",
            "m=audio 0 RTP/AVP",
            "a=sendonly",
            "a=control:trackID=2",
        },
        "\r\n");
    sdp_ptr sdp(text);
    ASSERT_NE(sdp.p, nullptr);
    EXPECT_EQ(str(sdp->version), "1");
    EXPECT_EQ(str(sdp->info), "session info");
    EXPECT_EQ(str(sdp->key.method), "prompt");
    EXPECT_EQ(sdp->key.key.len, 0u);
    EXPECT_EQ(attrs(sdp->attrs), (std::vector<std::string>{"recvonly|"}));
    EXPECT_EQ(attrs(sdp->bandws), (std::vector<std::string>{"CT|128"}));
    EXPECT_EQ(str(sdp->uri), "http://x/y");
    EXPECT_EQ(str(sdp->email), "a@b.c");
    EXPECT_EQ(str(sdp->phone), "+1 555");
    EXPECT_EQ(str(sdp->zone), "2882844526 -1h 2898848070 0");
    EXPECT_EQ(str(sdp->repeat.interval), "7d");
    EXPECT_EQ(str(sdp->repeat.duration), "1h");
    EXPECT_EQ(str(sdp->repeat.offsets), "0 25h");
    auto times = ring(sdp->times.list, sdp->times.counts);
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(str(times[0]->start), "3034423619");
    EXPECT_EQ(str(times[1]->stop), "2");
    EXPECT_EQ(sdp->conn.addr.len, 0u);

    auto medias = ring(sdp->medias.list, sdp->medias.counts);
    ASSERT_EQ(medias.size(), 2u);
    EXPECT_EQ(str(medias[0]->info), "video info");
    EXPECT_EQ(str(medias[0]->conn.addr_type), "IP6");
    EXPECT_EQ(str(medias[0]->conn.addr), "::1");
    EXPECT_EQ(str(medias[0]->key.method), "base64");
    EXPECT_EQ(str(medias[0]->key.key), "a2V5:x");
    EXPECT_EQ(attrs(medias[0]->bandws), (std::vector<std::string>{"AS|500"}));
    EXPECT_EQ(attrs(medias[0]->attrs), (std::vector<std::string>{"control|trackID=1"}));
    // A media line with three parts has no format.
    EXPECT_EQ(str(medias[1]->proto), "RTP/AVP");
    EXPECT_EQ(medias[1]->fmt.len, 0u);
    EXPECT_EQ(attrs(medias[1]->attrs), (std::vector<std::string>{"sendonly|", "control|trackID=2"}));
}

// Lines of other letters are passed over character by character: a known letter right before
// "=" inside them starts a field there, and text past the given length is never read.
TEST(SdpParse, OtherLettersAndLength) {
    struct {
        std::string text;
        uint64_t len;  // 0: the whole text
        std::vector<std::string> session_attrs, session_bandws;
        std::string name;
    } cases[] = {
        {"x=ignored a=b\ny=1\nq=2 b=AS:64\n", 0, {"b|"}, {"AS|64"}, ""},
        {"x=ignored\na=first\n", 0, {"first|"}, {}, ""},
        // "a" not right before "=" is no field; "s" right before "=" inside a line is one.
        {"a =x\nzz\nxs=name\n", 0, {}, {}, "name"},
        // The line of a field is skipped whole, letters and "=" inside it included.
        {"a=fmtp:96 b=AS:1 s=no\n", 0, {"fmtp|96 b=AS:1 s=no"}, {}, ""},
        {"a=abcdef", 4, {"ab|"}, {}, ""},
        {"s=abc\r\r\n", 0, {}, {}, "abc\r"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        sdp_session *sdp = sdp_create(c.text.data(), c.len ? c.len : c.text.size());
        ASSERT_NE(sdp, nullptr);
        EXPECT_EQ(attrs(sdp->attrs), c.session_attrs);
        EXPECT_EQ(attrs(sdp->bandws), c.session_bandws);
        EXPECT_EQ(str(sdp->name), c.name);
        EXPECT_EQ(sdp->medias.counts, 0u);
        sdp_destroy(sdp);
    }
}

TEST(SdpParse, RefusedTexts) {
    test_support::log_capture log;
    EXPECT_EQ(sdp_create(nullptr, 5), nullptr);
    EXPECT_EQ(sdp_create("v=0", 0), nullptr);
    EXPECT_EQ(log.count("err: sdp_create() giving string is null. sdp.cpp:"), 2u);

    log.clear();
    const std::string a_end = "v=0\r\nm=audio 0 RTP/AVP 97\r\na=";
    EXPECT_EQ(sdp_create(a_end.data(), a_end.size()), nullptr);
    EXPECT_EQ(log.count("err: sdp_parse_attr() attribute's content is null. sdp.cpp"), 1u);
    EXPECT_EQ(log.count("err: sdp_create() parse string failed. sdp.cpp:"), 1u);
    EXPECT_EQ(log.lines.at(0).substr(0, 4), "err:");

    log.clear();
    const std::string b_end = "v=0\nb=";
    EXPECT_EQ(sdp_create(b_end.data(), b_end.size()), nullptr);
    EXPECT_EQ(log.count("err: sdp_parse_bandw() failed because content of string is null. sdp.cpp:"), 1u);

    // An empty value before a line end is an entry with empty parts.
    for (std::string ok : {"a=\r\n", "a=\n", "b=\r", "m=", "t="}) {
        sdp_session *sdp = sdp_create(ok.data(), ok.size());
        ASSERT_NE(sdp, nullptr) << ok;
        EXPECT_EQ(sdp->attrs.counts + sdp->bandws.counts + sdp->medias.counts + sdp->times.counts, 1u);
        sdp_destroy(sdp);
    }

    log.clear();
    EXPECT_EQ(sdp_destroy(nullptr), -2);
    EXPECT_EQ(log.count("err: sdp_destroy() sdp struct is null, there is not need to destroy. sdp.cpp:"), 1u);
}

// Every allocation of a parse may fail: the parse then gives null with what it built released
// (checked by the leak sanitizer) and names the step that failed.
TEST(SdpParse, EveryAllocationFailure) {
    const std::string text = join(kExample, "\r\n") + "b=AS:1\r\n";
    const uint64_t before = sdp__alloc_counts();
    sdp_destroy(sdp_create(text.data(), text.size()));
    const uint64_t allocs = sdp__alloc_counts() - before;
    // The session, the time, then per line: media, attribute, attribute, media, attribute, bandwidth.
    const char *why[] = {"sdp_create() alloc memory failed",      "",
                         "sdp_parse_media() alloc memory failed", "sdp_parse_attr() alloc memory failed",
                         "sdp_parse_attr() alloc memory failed",  "sdp_parse_media() alloc memory failed",
                         "sdp_parse_attr() alloc memory failed",  "sdp_parse_bandw() failed sdp.cpp"};
    ASSERT_EQ(allocs, std::size(why));
    for (uint64_t n = 1; n <= allocs; ++n) {
        SCOPED_TRACE(n);
        test_support::log_capture log;
        sdp__alloc_fail_nth(n);
        EXPECT_EQ(sdp_create(text.data(), text.size()), nullptr);
        sdp__alloc_fail_nth(0);
        if (n == 1) {
            EXPECT_EQ(log.count(why[0]), 1u);
            continue;
        }
        EXPECT_EQ(log.count("err: sdp_create() parse string failed. sdp.cpp:"), 1u);
        // A failed time entry logs nothing of its own.
        if (*why[n - 1])
            EXPECT_EQ(log.count(why[n - 1]), 1u);
        else
            EXPECT_EQ(log.size(), 1u);
    }
}

TEST(SdpMediaAttr, ExactNameFirstMatch) {
    const std::string text =
        "m=audio 0 RTP/AVP 97\na=fmtp2:x\na=fmt:y\na=fmtp:first\na=fmtp:second\na=flag\n";
    sdp_ptr sdp(text);
    ASSERT_NE(sdp.p, nullptr);
    sdp_media *m = sdp->medias.list;
    sdp_attr *a = sdp_get_media_attr(m, "fmtp", 4);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(str(a->value), "first");
    ASSERT_NE(sdp_get_media_attr(m, "flag", 4), nullptr);
    EXPECT_EQ(sdp_get_media_attr(m, "fmtp", 3)->value.data[0], 'y');
    EXPECT_EQ(sdp_get_media_attr(m, "control", 7), nullptr);

    test_support::log_capture log;
    EXPECT_EQ(sdp_get_media_attr(nullptr, "fmtp", 4), nullptr);
    EXPECT_EQ(sdp_get_media_attr(m, nullptr, 4), nullptr);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log.lines[0][0], '[');
    EXPECT_NE(log.lines[0].find("] invalid parameter when get the media attribe. sdp_h264.cpp:"),
              std::string::npos);
    EXPECT_EQ(log.lines[0].substr(log.lines[0].size() - 2), "\r\n");
}
