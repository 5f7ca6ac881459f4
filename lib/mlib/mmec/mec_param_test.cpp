/*
 * Pins down how the relaxed JSON texts become engine and chl records, and how a parameter list is
 * exported as nested JSON. Small helpers wrap the C calls: they pass a std::string as a len_str,
 * hold each result in a unique_ptr with the matching free function, and flatten rings and strings
 * for comparison. Most tests feed rows of short texts through a reader and compare single fields
 * with the expected default or clamped value. The allocation tests arm a process-wide hook that
 * fails one chosen allocation, so they must disarm it before anything else allocates. Log lines
 * are part of what is tested, so changing a message breaks tests here.
 */
#include "mmec/mec_param.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mcore/json.h"
#include "mcore/test_support.h"
#include "mmec/mec_internal.h"
#include "mmedia/media_channel.h"

namespace {

// Copies by length, and turns the null data of an empty string into "" so that records can be
// compared with literals.
std::string str(const len_str &s) {
    return s.data ? std::string(s.data, s.len) : std::string();
}

// A failed ASSERT returns from the test at once; the unique_ptr still frees the record then.
struct engine_deleter {
    void operator()(mec_engine_params *p) const { mec__param_for_engine_free(p); }
};
using engine_ptr = std::unique_ptr<mec_engine_params, engine_deleter>;

struct chl_deleter {
    void operator()(mec_chl_params *p) const { mec__param_for_chl_free(p); }
};
using chl_ptr = std::unique_ptr<mec_chl_params, chl_deleter>;

// The len_str only borrows the bytes of `text` for the call. An empty text gives length 0 with a
// non-null pointer, a different case from the null text tested below.
engine_ptr engine(const std::string &text) {
    const len_str t{text.size(), const_cast<char *>(text.data())};
    return engine_ptr(mec__param_for_engine_create(&t));
}

chl_ptr chl(const std::string &text) {
    const len_str t{text.size(), const_cast<char *>(text.data())};
    return chl_ptr(mec__param_for_chl_create(&t));
}

// Flattens the ring in text order. The walk stops when next is the head again, and a null head
// gives an empty vector.
std::vector<const mec_param_stream *> nodes(const mec_param_stream *head) {
    std::vector<const mec_param_stream *> out;
    const mec_param_stream *n = head;
    while (n) {
        out.push_back(n);
        n = n->next == head ? nullptr : n->next;
    }
    return out;
}

std::vector<std::string> types(const mec_param_stream *n) {
    std::vector<std::string> out;
    for (uint64_t i = 0; i < n->type_counts; ++i) out.push_back(str(n->types[i]));
    return out;
}

// Shared by the null, empty and unreadable cases; `why` is added to each failure so that the text
// at fault can be told.
void expect_engine_defaults(const mec_engine_params &p, const std::string &why) {
    SCOPED_TRACE(why);
    EXPECT_EQ(str(p.charset), "utf-8");
    // The lengths are unsigned, so a sum of 0 means that all three are empty.
    EXPECT_EQ(p.platform.len + p.url.len + p.reference.len, 0u);
    EXPECT_EQ(str(p.canvas_type), "bgr/24");
    EXPECT_EQ(p.width, 0);
    EXPECT_EQ(p.height, 0);
    EXPECT_EQ(p.fps, 25);
    EXPECT_EQ(p.vertical_reverse, 0);
    EXPECT_EQ(p.aspect_ratio, 0);
    EXPECT_EQ(p.power_2, 0);
    EXPECT_EQ(p.align, 0);
    EXPECT_EQ(p.origin, 1);
    EXPECT_EQ(str(p.speaker_type), "normal");
    EXPECT_EQ(p.sample_bits, 16);
    EXPECT_EQ(p.sample_rate, 16000);
    EXPECT_EQ(p.channels, 1);
    EXPECT_EQ(p.frame_samples, 1024);
    EXPECT_EQ(p.speaker_thread, 1);
    EXPECT_EQ(p.vhost_counts, 0u);
    EXPECT_EQ(p.rtdp_id.len + p.mutp_id.len, 0u);
    EXPECT_EQ(p.rtdp_proxy_local + p.rtdp_proxy_port + p.mutp_proxy_local + p.mutp_proxy_port, 0);
    EXPECT_EQ(p.rtmp_port + p.rtsp_port, 0);
}

// ---------------------------------------------------------------------------------------------
// Engine description

TEST(MecEngineParams, AbsentEmptyOrUnreadableTextGivesDefaults) {
    engine_ptr none(mec__param_for_engine_create(nullptr));
    ASSERT_TRUE(none);
    expect_engine_defaults(*none, "null text");
    // The last two texts do parse: one has an array as its root, the other gives each section a
    // value of the wrong kind. Both must act as if the members were absent.
    for (const char *t :
         {"", "{", "garbage", "[1,2]", "{canvas:5,speaker:[1],module:'x',vhosts:{name:'a'}}"}) {
        engine_ptr p = engine(t);
        ASSERT_TRUE(p) << t;
        expect_engine_defaults(*p, t);
    }
}

TEST(MecEngineParams, CanvasValuesAreClamped) {
    struct row {
        const char *canvas;  // members of "canvas"
        std::function<int64_t(const mec_engine_params &)> field;
        int64_t expected;
    };
    auto width = [](const mec_engine_params &p) { return p.width; };
    auto height = [](const mec_engine_params &p) { return p.height; };
    auto fps = [](const mec_engine_params &p) { return p.fps; };
    auto vr = [](const mec_engine_params &p) { return p.vertical_reverse; };
    auto pow2 = [](const mec_engine_params &p) { return p.power_2; };
    auto align = [](const mec_engine_params &p) { return p.align; };
    auto origin = [](const mec_engine_params &p) { return p.origin; };
    // For width and fps, 0 counts as not given and yields the default (0 and 25), while -3 and -1
    // are real values clamped up to 16 and 1. Text that is no number also gives the default, and
    // hex is read: 0x280 is 640. For origin, 0 yields the default 1, so only a negative value such
    // as -1 turns it off.
    const row rows[] = {
        {"width:0", width, 0},
        {"width:8", width, 16},
        {"width:-3", width, 16},
        {"width:640", width, 640},
        {"width:5000", width, 1920},
        {"width:'abc'", width, 0},
        {"width:0x280", width, 640},
        {"height:5000", height, 1280},
        {"height:15", height, 16},
        {"fps:0", fps, 25},
        {"fps:100", fps, 60},
        {"fps:-1", fps, 1},
        {"fps:30", fps, 30},
        {"fps:'x'", fps, 25},
        {"vertical_reverse:-1", vr, 0},
        {"vertical_reverse:5", vr, 1},
        {"padding:{power_2:3}", pow2, 1},
        {"padding:{power_2:0}", pow2, 0},
        {"padding:{align:-5}", align, 0},
        {"padding:{align:5000}", align, 1024},
        {"padding:{align:8}", align, 8},
        {"padding:{}", origin, 1},
        {"padding:{origin:0}", origin, 1},
        {"padding:{origin:-1}", origin, 0},
        {"padding:{origin:7}", origin, 1},
    };
    for (const row &r : rows) {
        engine_ptr p = engine(std::string("{canvas:{") + r.canvas + "}}");
        ASSERT_TRUE(p) << r.canvas;
        EXPECT_EQ(r.field(*p), r.expected) << r.canvas;
    }
    const struct {
        const char *text;
        double expected;
    } aspects[] = {{"-2", 0}, {"0", 0}, {"1.5", 1.5}, {"2000", 1024}, {"'x'", 0}};
    // The value reaches aspect_ratio under the key aspect_tatio, so that spelling is part of the
    // text format. The bounds are 0 and 1024: -2 becomes 0 and 2000 becomes 1024.
    for (const auto &a : aspects) {
        engine_ptr p = engine(std::string("{canvas:{aspect_tatio:") + a.text + "}}");
        ASSERT_TRUE(p);
        EXPECT_EQ(p->aspect_ratio, a.expected) << a.text;
    }
}

TEST(MecEngineParams, CanvasAndSpeakerTypesAreExactWords) {
    for (const char *t : {"bgr/24", "rgb/24", "bgr/565", "bgra/32", "rgba/32", "yuv/420p", "none"}) {
        engine_ptr p = engine(std::string("{canvas:{type:'") + t + "'}}");
        ASSERT_TRUE(p);
        EXPECT_EQ(str(p->canvas_type), t);
    }
    // Near misses in case, ending, trailing space and length all fall back to the default; nothing
    // is trimmed or folded.
    for (const char *t : {"YUV/420P", "yuv/420", "yuv/420p ", ""}) {
        engine_ptr p = engine(std::string("{canvas:{type:'") + t + "'}}");
        ASSERT_TRUE(p);
        EXPECT_EQ(str(p->canvas_type), "bgr/24") << t;
    }
    // Unlike most numbers here, thread is neither clamped nor defaulted on 0: 0 and 3 are kept,
    // and only a value that is no number gives 1.
    const struct {
        const char *speaker;
        const char *type;
        int64_t thread;
    } rows[] = {{"type:'none'", "none", 1},
                {"type:'NONE'", "normal", 1},
                {"type:'x',thread:0", "normal", 0},
                {"thread:'x'", "normal", 1},
                {"thread:3", "normal", 3}};
    for (const auto &r : rows) {
        engine_ptr p = engine(std::string("{speaker:{") + r.speaker + "}}");
        ASSERT_TRUE(p);
        EXPECT_EQ(str(p->speaker_type), r.type) << r.speaker;
        EXPECT_EQ(p->speaker_thread, r.thread) << r.speaker;
    }
}

TEST(MecEngineParams, SpeakerFormatIsFixed) {
    // Each member differs from its fixed value, so reading any one of them from the text would
    // show.
    engine_ptr p = engine("{speaker:{sample_bits:8,sample_rate:8000,channels:2,frame_samples:160}}");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->sample_bits, 16);
    EXPECT_EQ(p->sample_rate, 16000);
    EXPECT_EQ(p->channels, 1);
    EXPECT_EQ(p->frame_samples, 1024);
}

TEST(MecEngineParams, ModuleMembersAreIndependentAndClamped) {
    // The rtmp port must be read with no rtdp beside it, with a valid one before it, and with one
    // of the wrong kind after it.
    for (const char *m : {"{rtmp:{net:{port:70000}}}", "{rtdp:{id:'r'},rtmp:{net:{port:70000}}}",
                          "{rtmp:{net:{port:70000}},rtdp:5}"}) {
        engine_ptr p = engine(std::string("{module:") + m + "}");
        ASSERT_TRUE(p);
        EXPECT_EQ(p->rtmp_port, 65535) << m;
    }
    // The flag local:3 is cut to 1, port 70000 to 65535 and port -5 to 0. The rtmp member is
    // absent here, so its port stays 0.
    engine_ptr p = engine(
        "{module:{rtsp:{net:{port:-5}},rtdp:{id:'dev-1',proxy:{local:3,port:70000}},"
        "mutp:{id:'m 2',proxy:{local:0,port:8000}}}}");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->rtsp_port, 0);
    EXPECT_EQ(p->rtmp_port, 0);
    EXPECT_EQ(str(p->rtdp_id), "dev-1");
    EXPECT_EQ(p->rtdp_proxy_local, 1);
    EXPECT_EQ(p->rtdp_proxy_port, 65535);
    EXPECT_EQ(str(p->mutp_id), "m 2");
    EXPECT_EQ(p->mutp_proxy_local, 0);
    EXPECT_EQ(p->mutp_proxy_port, 8000);
}

TEST(MecEngineParams, ContainerAndVirtualHosts) {
    // Four backslashes in this literal are two in the text and one after JSON unescaping, which
    // the reader then turns into a single "/".
    engine_ptr p = engine(
        "{container:{charset:'gbk',platform:'ios',url:'a\\\\b\\\\c',reference:'ref'},"
        "vhosts:[{name:'live',type:'in'},{name:''},{type:'all'},{name:'cam'},5,{name:'x',type:''}]}");
    ASSERT_TRUE(p);
    EXPECT_EQ(str(p->charset), "gbk");
    EXPECT_EQ(str(p->platform), "ios");
    EXPECT_EQ(str(p->url), "a/b/c");
    EXPECT_EQ(str(p->reference), "ref");
    // Three of the six entries stay: the empty name, the missing name and the bare 5 are dropped.
    // An absent type becomes "out", but a type given as '' stays empty.
    ASSERT_EQ(p->vhost_counts, 3u);
    EXPECT_EQ(str(p->vhosts[0].name), "live");
    EXPECT_EQ(str(p->vhosts[0].type), "in");
    EXPECT_EQ(str(p->vhosts[1].name), "cam");
    EXPECT_EQ(str(p->vhosts[1].type), "out");
    EXPECT_EQ(str(p->vhosts[2].name), "x");
    EXPECT_EQ(str(p->vhosts[2].type), "");
    // Owned copies end with a NUL.
    EXPECT_EQ(p->url.data[p->url.len], '\0');
}

// Every allocation of a reader failing in turn: null with a log line and nothing leaked (ASan).
TEST(MecEngineParams, EveryAllocationFailureGivesNull) {
    test_support::log_capture log;
    const std::string text =
        "{container:{charset:'c',platform:'p',url:'u',reference:'r'},canvas:{type:'rgb/"
        "24'},speaker:{type:'none'},"
        "vhosts:[{name:'a',type:'in'},{name:'b'}],module:{mutp:{id:'m'},rtdp:{id:'r'}}}";
    int failures = 0;
    // Each round fails the nth allocation of one read. Once n exceeds the number of allocations
    // the read makes, the hook stays armed, the read succeeds and the loop ends.
    for (uint64_t n = 1; n < 100; ++n) {
        mec__alloc_fail_nth(n, true);
        engine_ptr p = engine(text);
        // This must be read before the next line resets the hook, otherwise a hit could not be
        // told from a miss.
        const bool hit = !mec__alloc_fail_armed();
        mec__alloc_fail_nth(0, false);
        if (!hit) {
            ASSERT_TRUE(p);
            EXPECT_EQ(str(p->rtdp_id), "r");
            break;
        }
        // A partly filled record must never come back: one failed copy makes the whole read null.
        EXPECT_FALSE(p) << n;
        ++failures;
    }
    // Guards against a loop that ends at once because the hook no longer reaches the reader's
    // allocations.
    EXPECT_GE(failures, 10);
    // Each message belongs to a different step of the read, so together they show that failures
    // were forced in all of these steps.
    for (const char *m :
         {"failed when save string.", "failed when save canvas.types.", "failed when save vhosts.",
          "failed when save module.mutp.id.", "failed when save module.rtdp.id."})
        EXPECT_TRUE(log.any_contains(m)) << m;
}

// ---------------------------------------------------------------------------------------------
// Chl description

TEST(MecChlParams, TypePiecesAndKinds) {
    // Pieces are cut at "," and ";" and empty ones are dropped, so 'x;;yz' gives two. A last piece
    // of one byte after a separator is left out: 'a,b' gives only "a", while the two-byte "gg"
    // stays. Kinds go by prefix, so "allx" counts for both and "vide" for none, and repeats count
    // again: 'video;video' gives 2.
    const struct {
        const char *type;  // the "type" member, or null for none
        std::vector<std::string> pieces;
        uint64_t video;
        uint64_t audio;
    } rows[] = {
        {"'video;audio/aac'", {"video", "audio/aac"}, 1, 1},
        {"'video,a'", {"video"}, 1, 0},
        {"''", {"all"}, 1, 1},
        {nullptr, {"all"}, 1, 1},
        {"',video'", {"video"}, 1, 0},
        {"'a,b'", {"a"}, 0, 0},
        {"'x;;yz'", {"x", "yz"}, 0, 0},
        {"'allx'", {"allx"}, 1, 1},
        {"'video/h264,audio,vide'", {"video/h264", "audio", "vide"}, 1, 1},
        {"'video;video'", {"video", "video"}, 2, 0},
        {"'a,b,c,d,e,f,gg'", {"a", "b", "c", "d", "e", "f", "gg"}, 0, 0},
    };
    for (const auto &r : rows) {
        // The url is needed, since a destination without one would be dropped. A null row leaves
        // the type member out altogether, which must act like ''.
        const std::string text =
            std::string("{dst:[{url:'data:/'") + (r.type ? std::string(",type:") + r.type : "") + "}]}";
        chl_ptr p = chl(text);
        ASSERT_TRUE(p) << text;
        ASSERT_EQ(p->dst_counts, 1u) << text;
        EXPECT_EQ(types(p->dsts), r.pieces) << text;
        EXPECT_EQ(p->dsts->video_counts, r.video) << text;
        EXPECT_EQ(p->dsts->audio_counts, r.audio) << text;
        // With a single destination and no transforms, the totals of the chl equal the counts of
        // the node.
        EXPECT_EQ(p->dst_video_counts, r.video) << text;
        EXPECT_EQ(p->dst_audio_counts, r.audio) << text;
    }
}

TEST(MecChlParams, NodesWithoutUrlAndCounts) {
    test_support::log_capture log;
    chl_ptr p =
        chl("{name:'cam',src:[{type:'video'},{url:'rtdp://1.2.3.4/x',type:'video'},{url:'DATA:/"
            "mic',type:'audio'},"
            "{url:'data:x'}],dst:[{url:'data:/'},{url:''},{url:'file:/a.mp4',type:'video/h264'}],"
            "trans:[{thread:'istream'},{url:'x',type:'audio'}]}");
    ASSERT_TRUE(p);
    EXPECT_EQ(str(p->name), "cam");
    auto s = nodes(p->srcs);
    // The first source has no url and is dropped, so the second one in the text becomes s[0].
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(p->src_counts, 3u);
    EXPECT_EQ(str(s[0]->url), "rtdp://1.2.3.4/x");
    EXPECT_EQ(str(s[1]->url), "DATA:/mic");
    EXPECT_EQ(str(s[2]->url), "data:x");
    // The prefix "data:/" is matched without regard to case, so "DATA:/mic" counts; "data:x" lacks
    // the slash and does not.
    EXPECT_EQ(p->src_data_counts, 1u);
    // The explicit "video" source counts one video kind (its chl gets a picture).
    EXPECT_EQ(p->src_video_counts, 2u);
    // One comes from the "audio" of the mic source, one from the missing type of "data:x", which
    // stands for "all".
    EXPECT_EQ(p->src_audio_counts, 2u);
    auto d = nodes(p->dsts);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(str(d[1]->url), "file:/a.mp4");
    auto t = nodes(p->trans);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(p->trans_counts, 2u);
    // A transform without a url is kept, unlike a source or destination.
    EXPECT_EQ(t[0]->url.len, 0u);
    EXPECT_EQ(str(t[0]->thread), "istream");
    EXPECT_EQ(types(t[0]), std::vector<std::string>{"all"});
    // Destinations and transforms share a pair of counts: all + video/h264 + all + audio.
    EXPECT_EQ(p->dst_video_counts, 3u);
    EXPECT_EQ(p->dst_audio_counts, 3u);
    // The chl reader logs dropped nodes under this function name, one line each: here one source
    // and one destination.
    EXPECT_EQ(log.count("warn: mec__param_for_engine_create("), 2u);
    EXPECT_TRUE(log.any_contains(") stream miss src[0].url. "));
    // The index is the place in the text, counting dropped nodes, not the place in the finished
    // list.
    EXPECT_TRUE(log.any_contains(") stream miss dst[1].url. "));
}

TEST(MecChlParams, NodeMembersDefaultsAndRanges) {
    // The sources cover values of zero, below and above the range, as well as absent ones. The
    // destinations do the same for seg, and carry a cam member they must ignore.
    chl_ptr p = chl(
        "{src:[{url:'data:/"
        "',cam:{width:0,height:8,fps:100,position:'FILL'},thread:'channel',flow_ctrl:'jitter',"
        "jitter:{min:100,max:900,init:300},delay:{buf:{min:2000}},bitrates:{min:64,max:512,init:256},pause:2,"
        "seg:{duration:5}},{url:'data:/',cam:{width:8,height:5000,fps:-2,position:'bogus'}},"
        "{url:'data:/',cam:{width:5000,fps:0}}],"
        "dst:[{url:'a',seg:{duration:-5}},{url:'b'},{url:'c',seg:{duration:300000000},cam:{width:8},pause:-1}"
        "]}");
    ASSERT_TRUE(p);
    auto s = nodes(p->srcs);
    ASSERT_EQ(s.size(), 3u);
    // 0 means not given and yields 640, whereas the 8 given for height is a value and is raised to
    // 16.
    EXPECT_EQ(s[0]->cam_width, 640);
    EXPECT_EQ(s[0]->cam_height, 16);
    EXPECT_EQ(s[0]->cam_fps, 60);
    // Mode names match in any case. The modes seen in these tests are center 1, fit 2, fill 3 and
    // stretch 4.
    EXPECT_EQ(s[0]->cam_position, 3);
    EXPECT_EQ(str(s[0]->thread), "channel");
    EXPECT_EQ(str(s[0]->flow_ctrl), "jitter");
    // The jitter, delay and bitrate numbers come from nested objects and arrive unchanged.
    EXPECT_EQ(s[0]->jitter_min, 100);
    EXPECT_EQ(s[0]->jitter_max, 900);
    EXPECT_EQ(s[0]->jitter_init, 300);
    EXPECT_EQ(s[0]->delay_buf_min, 2000);
    EXPECT_EQ(s[0]->bitrate_min, 64);
    EXPECT_EQ(s[0]->bitrate_max, 512);
    EXPECT_EQ(s[0]->bitrate_init, 256);
    // Flags are clamped to 0 or 1: the 2 given here becomes 1, and the -1 of the last destination
    // becomes 0.
    EXPECT_EQ(s[0]->pause, 1);
    EXPECT_EQ(s[0]->seg_duration, 0) << "sources do not read seg";
    EXPECT_EQ(s[1]->cam_width, 16);
    EXPECT_EQ(s[1]->cam_height, 1280);
    EXPECT_EQ(s[1]->cam_fps, 1);
    EXPECT_EQ(s[1]->cam_position, 1) << "unknown names fall back to center";
    EXPECT_EQ(s[2]->cam_width, 1920);
    EXPECT_EQ(s[2]->cam_height, 360);
    EXPECT_EQ(s[2]->cam_fps, 10);
    auto d = nodes(p->dsts);
    ASSERT_EQ(d.size(), 3u);
    // -5 is raised to 1, an absent duration gives 300, and 300000000 is cut to the upper limit
    // 268435455.
    EXPECT_EQ(d[0]->seg_duration, 1);
    EXPECT_EQ(d[1]->seg_duration, 300);
    EXPECT_EQ(d[2]->seg_duration, 268435455);
    EXPECT_EQ(d[2]->cam_width, 0) << "destinations do not read cam";
    EXPECT_EQ(d[2]->pause, 0);
}

TEST(MecChlParams, ChlMembers) {
    // keep is clamped to 0 or 1, but mute is stored as given, so 3 stays 3. A position that is no
    // known name, such as 7, falls back to 2 (fit). The canvas picture rate follows the fps rule:
    // 0 gives 25, -1 gives 1 and 100 gives 60.
    const struct {
        const char *text;
        int64_t keep, position, fps, mute;
    } rows[] = {
        {"{}", 0, 2, 25, 0},
        {"{keep:5,pic:{position:'stretch',fps:0},speaker:{mute:3}}", 1, 4, 25, 3},
        {"{keep:-1,pic:{position:'Center',fps:-1}}", 0, 1, 1, 0},
        {"{pic:{fps:100,position:7}}", 0, 2, 60, 0},
        {"not json", 0, 2, 25, 0},
    };
    for (const auto &r : rows) {
        chl_ptr p = chl(r.text);
        ASSERT_TRUE(p) << r.text;
        EXPECT_EQ(p->keep, r.keep) << r.text;
        EXPECT_EQ(p->pic_position, r.position) << r.text;
        EXPECT_EQ(p->pic_fps, r.fps) << r.text;
        EXPECT_EQ(p->mute, r.mute) << r.text;
        EXPECT_EQ(p->src_counts + p->dst_counts + p->trans_counts, 0u);
    }
}

TEST(MecChlParams, AddTypeGrowsFourAtATime) {
    // A zeroed node outside any list is enough for add_type; as no record owns it, the test frees
    // its strings itself.
    mec_param_stream n{};
    // Nine pieces need an array of 4, then 8, then 12 entries, so the ones added first must
    // survive two enlargements.
    for (int i = 0; i < 9; ++i) {
        const std::string t = "video/" + std::to_string(i);
        ASSERT_EQ(mec__param_for_chl_add_type(&n, t.size(), t.data()), 0);
    }
    ASSERT_EQ(n.type_counts, 9u);
    EXPECT_EQ(str(n.types[8]), "video/8");
    EXPECT_EQ(n.video_counts, 9u);
    EXPECT_EQ(mec__param_for_chl_add_type(nullptr, 3, "all"), -1);
    // The first entry makes the array: a failure there leaves the node as it was.
    mec__alloc_fail_nth(1, true);
    mec_param_stream m{};
    EXPECT_EQ(mec__param_for_chl_add_type(&m, 3, "all"), -1);
    mec__alloc_fail_nth(0, false);
    EXPECT_EQ(m.type_counts, 0u);
    // The strings go first, because the array holds the only pointers to them. Nothing was stored
    // in `m`, so it needs no freeing.
    for (uint64_t i = 0; i < n.type_counts; ++i) mec__free(n.types[i].data);
    mec__free(n.types);
}

TEST(MecChlParams, EveryAllocationFailureGivesNull) {
    test_support::log_capture log;
    // Five types on one destination go past the first four entries, so enlarging the array is
    // among the allocations that fail in turn.
    const std::string text =
        "{name:'n',src:[{url:'rtdp://x',type:'video;audio',thread:'t',flow_ctrl:'f'},{url:'data:/'}],"
        "dst:[{url:'data:/',type:'a1,b2,c3,d4,e5'}],trans:[{flow_ctrl:'jitter'}]}";
    int failures = 0;
    for (uint64_t n = 1; n < 200; ++n) {
        mec__alloc_fail_nth(n, true);
        chl_ptr p = chl(text);
        // As in the engine test, the hook's state has to be taken before it is reset below.
        const bool hit = !mec__alloc_fail_armed();
        mec__alloc_fail_nth(0, false);
        if (!hit) {
            ASSERT_TRUE(p);
            // All five pieces have two bytes, so the last one is kept as well.
            EXPECT_EQ(p->dsts->type_counts, 5u);
            break;
        }
        EXPECT_FALSE(p) << n;
        ++failures;
    }
    EXPECT_GE(failures, 15);
    // These two messages tell a failed node allocation from a failed type piece.
    EXPECT_TRUE(log.any_contains("failed when malloc() when build param_stream."));
    EXPECT_TRUE(log.any_contains("failed when mec__param_for_chl_add_type()."));
}

// ---------------------------------------------------------------------------------------------
// Parameter lists as JSON

struct params_deleter {
    void operator()(media_params *p) const { media_params_destroy(p); }
};
using params_ptr = std::unique_ptr<media_params, params_deleter>;

// The text holds one key=value pair per line; its length is passed, so no NUL is relied on.
params_ptr params(const std::string &text) {
    return params_ptr(media_params_create(text.size(), text.data()));
}

struct json_deleter {
    void operator()(json_object *o) const { json_destroy(o); }
};
using json_ptr = std::unique_ptr<json_object, json_deleter>;

// A negative result means that encoding failed; otherwise it is the number of bytes written, to
// which the buffer is cut.
std::string encode(json_object *o) {
    std::string buf(4096, '\0');
    const int64_t n = json_encode(o, buf.data(), buf.size());
    return n < 0 ? "<error>" : buf.substr(0, static_cast<size_t>(n));
}

json_object *member(json_object *o, const char *name) {
    return json_get_child(o, nullptr, std::strlen(name), name);
}

TEST(MecParamsToJson, DottedKeysBecomeNestedObjects) {
    // The pair a.d comes after x, so the export has to find the existing object "a" again and add
    // to it.
    params_ptr p = params("a.b.c=1\nx=y\na.d=2");
    json_ptr j(media_params_to_json(p.get(), nullptr));
    ASSERT_TRUE(j);
    json_object *a = member(j.get(), "a");
    ASSERT_TRUE(a);
    ASSERT_EQ(a->type, JSON_OBJECT);
    // Members are named by the full prefix, "a.b" and not "b"; a lookup by the last part alone
    // would find nothing.
    json_object *ab = member(a, "a.b");
    ASSERT_TRUE(ab);
    ASSERT_EQ(ab->type, JSON_OBJECT);
    json_object *abc = member(ab, "a.b.c");
    ASSERT_TRUE(abc);
    EXPECT_EQ(abc->type, JSON_STRING);
    EXPECT_EQ(str(abc->value), "1");
    json_object *ad = member(a, "a.d");
    ASSERT_TRUE(ad);
    EXPECT_EQ(str(ad->value), "2");
    json_object *x = member(j.get(), "x");
    ASSERT_TRUE(x);
    EXPECT_EQ(x->type, JSON_STRING);
    EXPECT_EQ(str(x->value), "y");
    // The two members are "a" and "x"; a second "a" made for a.d would give 3.
    EXPECT_EQ(j->counts, 2u);
}

TEST(MecParamsToJson, ShorterKeyHoldingAValueIsNotAParent) {
    test_support::log_capture log;
    // a=1 makes "a" a string, so a.b has no object to go into and is skipped. The pair after it
    // must still be exported.
    params_ptr p = params("a=1\na.b=2\nc.d=3");
    json_ptr j(media_params_to_json(p.get(), nullptr));
    ASSERT_TRUE(j);
    json_object *a = member(j.get(), "a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->type, JSON_STRING);
    EXPECT_EQ(str(a->value), "1");
    EXPECT_EQ(a->counts, 1u) << "the value of a string node";
    ASSERT_TRUE(member(j.get(), "c"));
    EXPECT_TRUE(member(member(j.get(), "c"), "c.d"));
    // The encoder writes names without quotes and values with them.
    EXPECT_EQ(encode(j.get()), "{a:\"1\",c:{c.d:\"3\"}}");
    EXPECT_EQ(log.count("skip param[a.b]"), 1u);
}

TEST(MecParamsToJson, GivenObjectNoListAndDeadList) {
    // The test creates this object and keeps owning it. The call returns the same pointer, which
    // must not go into a second json_ptr or it would be destroyed twice.
    json_ptr given(json_create_object(nullptr, 0, nullptr));
    ASSERT_TRUE(json_create_string(given.get(), 4, "keep", 1, "k"));
    params_ptr p = params("z=9");
    EXPECT_EQ(media_params_to_json(p.get(), given.get()), given.get());
    EXPECT_EQ(encode(given.get()), "{keep:\"k\",z:\"9\"}");
    // Without a list a given object comes back unchanged, and with neither there is nothing to
    // return.
    EXPECT_EQ(media_params_to_json(nullptr, given.get()), given.get());
    EXPECT_EQ(media_params_to_json(nullptr, nullptr), nullptr);
    // An empty list is not the same as no list: it yields a new, empty object.
    params_ptr empty = params("");
    json_ptr j(media_params_to_json(empty.get(), nullptr));
    ASSERT_TRUE(j);
    EXPECT_EQ(encode(j.get()), "{}");
    test_support::log_capture log;
    // Overwriting the tag makes the list look dead, and the export must then return null instead
    // of reading it.
    media_params *dead = media_params_create(0, nullptr);
    std::memcpy(dead->obj.tag, "MPRM", 4);
    EXPECT_EQ(media_params_to_json(dead, nullptr), nullptr);
    // The tag is put back first, so that destroy receives a live list and frees it.
    std::memcpy(dead->obj.tag, "mprm", 4);
    media_params_destroy(dead);
}

}  // namespace
