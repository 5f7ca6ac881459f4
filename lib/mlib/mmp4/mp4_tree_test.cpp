/*
 * Checks how an MP4 file becomes a tree of boxes, and what the queries on that tree answer: codec
 * present, H.264 and AAC configuration, 32 or 64-bit chunk offsets. One fixture runs on ffmpeg
 * samples and takes the expected values from Python walks and ffprobe, so the reader is not
 * measured against itself. The other builds files from byte strings, writes them to a temporary
 * directory and parses them, which allows exact damage to sizes, types and descriptors. Parsing
 * comes first and the queries then work on p.f.root, so the tests check p.rc before they use the
 * tree.
 */
#include <chrono>
#include <cstring>
#include <map>

#include "mmp4/mp4_test_util.h"

using namespace mp4_test;
using test_support::run;
using namespace std::string_literals;

namespace {

// Real files made by ffmpeg once for the suite: a video-only file and an audio+video file,
// and the latter without its "sgpd" boxes (a type this reader does not accept in stbl).
class Mp4TreeReal : public ::testing::Test {
  protected:
    // Held by pointer so that the directory's lifetime runs from SetUpTestSuite to
    // TearDownTestSuite, spanning the tests that share its files.
    static inline test_support::temp_dir *dir = nullptr;
    static inline std::string video, av, av_plain;

    // Fills the shared directory. The strip script rebuilds from the inside out: a container's
    // children are stripped first and its size is then written as the new body length plus 8, so
    // the sizes from stbl up to moov agree again after an sgpd is gone.
    static void SetUpTestSuite() {
        dir = new test_support::temp_dir("mmp4_tree");
        video = dir->file("v.mp4");
        av = dir->file("av.mp4");
        av_plain = dir->file("av_plain.mp4");
        int rc = 0;
        // The two ffmpeg commands are joined by &&, so rc is non-zero if either one fails, and the
        // second does not run after a failed first.
        run("ffmpeg -v error -y -f lavfi -i testsrc=size=176x144:rate=10 -t 1 -c:v libx264 -pix_fmt "
            "yuv420p " +
                video +
                " 2>&1 && ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=10 -f lavfi -i "
                "sine=sample_rate=16000 -t 1 -c:v libx264 -pix_fmt yuv420p -c:a aac -ac 1 " +
                av + " 2>&1",
            &rc);
        // Leaving here means av_plain.mp4 is never written. SetUp takes its absence as the sign to
        // skip, so a machine without a working ffmpeg skips these tests instead of failing them.
        if (rc != 0) return;
        // Drops every sgpd box and corrects the sizes of the boxes around it.
        test_support::python(R"(
import struct
C={b'moov',b'trak',b'mdia',b'minf',b'stbl'}
def strip(d):
    out=b''; o=0
    while o<len(d):
        s,t=struct.unpack('>I4s',d[o:o+8])
        if t==b'sgpd': o+=s; continue
        body=d[o+8:o+s]
        if t in C: body=strip(body)
        out+=struct.pack('>I',len(body)+8)+t+body; o+=s
    return out
open(')" + av_plain + R"(','wb').write(strip(open(')" +
                             av + R"(','rb').read()))
)");
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    // Tests for av_plain because it is the last file made: it can exist only if both ffmpeg runs
    // reported success.
    void SetUp() override {
        if (!test_support::exists(av_plain)) GTEST_SKIP() << "ffmpeg could not make the sample files";
    }
};

// path/type -> hex of the whole box, for every box below moov, from an independent walk.
std::map<std::string, std::string> python_boxes(const std::string &file) {
    // The walk starts at the top level, and a key numbers same-type boxes under one parent from 1:
    // the second track of a file is /moov#1/trak#2. It takes the 32-bit size field as it stands,
    // so it suits files without 64-bit or zero sizes, such as these one-second samples.
    std::map<std::string, std::string> m;
    for (auto &line : test_support::python(R"(
import struct
C={b'moov',b'trak',b'edts',b'mdia',b'minf',b'stbl'}
seen={}
def walk(d,o,e,path):
    while o<e:
        s,t=struct.unpack('>I4s',d[o:o+8])
        p=path+'/'+t.decode('latin1')
        seen[p]=seen.get(p,0)+1
        p2=p+'#'+str(seen[p])
        print(p2, d[o:o+s].hex())
        if t in C: walk(d,o+8,o+s,p2)
        o+=s
d=open(')" + file + R"(','rb').read()
walk(d,0,len(d),'')
)")) {
        auto sp = line.find(' ');
        // Lines have the form "path hex", so the first space separates key and value.
        if (sp != std::string::npos) m[line.substr(0, sp)] = line.substr(sp + 1);
    }
    return m;
}

TEST_F(Mp4TreeReal, VideoFileTreeKeepsTheBoxesOfTheTables) {
    parsed_file p(video);
    // ASSERT, not EXPECT: the lines below dereference nodes that exist only after a successful
    // parse.
    ASSERT_EQ(p.rc, 0);
    // ftyp, free and mdat leave no node; udta in moov is passed over.
    EXPECT_EQ(kids(p.f.root), "moov");
    mp4_box *moov = at(p.f.root, {"moov"});
    // A container node keeps just the 8 bytes of its header as size and no data, since its content
    // lives on as child nodes. Payload nodes carry their whole size instead.
    EXPECT_EQ(moov->size, 8u);
    EXPECT_EQ(moov->data, nullptr);
    EXPECT_EQ(kids(moov), "mvhd,trak");
    mp4_box *trak = at(moov, {"trak"});
    EXPECT_EQ(kids(trak), "tkhd,edts,mdia");
    EXPECT_EQ(kids(at(trak, {"mdia"})), "mdhd,hdlr,minf");
    EXPECT_EQ(kids(at(trak, {"mdia", "minf"})), "vmhd,dinf,stbl");
    // dinf is kept as a bare header: whatever it holds in the file adds no child node.
    EXPECT_EQ(at(trak, {"mdia", "minf", "dinf"})->size, 8u);
    EXPECT_EQ(at(trak, {"mdia", "minf", "dinf"})->count, 0);
    mp4_box *stbl = at(trak, {"mdia", "minf", "stbl"});
    // The order matters as well as the set: children stand in the order in which the file holds
    // them.
    EXPECT_EQ(kids(stbl), "stsd,stts,stss,ctts,stsc,stsz,stco");

    // Every payload node writes back byte for byte what the file holds.
    auto want = python_boxes(video);
    // Each #1 is right because this file has a single video track, so no type on the path occurs
    // twice under its parent.
    const std::string base = "/moov#1/trak#1/mdia#1/minf#1/stbl#1/";
    mp4_box *c = stbl->child;
    // Siblings form a ring, so count ends the walk; waiting for a null next would not.
    for (int64_t i = 0; i < stbl->count; ++i, c = c->next) {
        // The type is four bytes, so the length is given explicitly instead of relying on a
        // terminating zero.
        const std::string key = base + std::string(c->type, 4) + "#1";
        ASSERT_TRUE(want.count(key)) << key;
        EXPECT_EQ(test_support::to_hex(written(c, 1)), want[key]) << key;
    }
    for (const char *t : {"mvhd"})
        EXPECT_EQ(test_support::to_hex(written(at(moov, {t}), 1)), want[std::string("/moov#1/") + t + "#1"]);
    EXPECT_EQ(test_support::to_hex(written(at(trak, {"tkhd"}), 1)), want["/moov#1/trak#1/tkhd#1"]);
    // The edit list is a container: its elst is kept.
    EXPECT_EQ(kids(at(trak, {"edts"})), "elst");
    EXPECT_EQ(test_support::to_hex(written(at(trak, {"edts", "elst"}), 1)),
              want["/moov#1/trak#1/edts#1/elst#1"]);

    EXPECT_EQ(mp4_format_type_is_exist(p.f.root, "avc1", 4), 1);
    EXPECT_EQ(mp4_format_type_is_exist(p.f.root, "mp4a", 4), 0);
    // A value the function would not produce is put in first, so the 0 expected below proves that
    // the call wrote the field and did not just leave it alone.
    p.f.large = 7;
    EXPECT_EQ(mp4_file_size_mode(&p.f), 0);
    EXPECT_EQ(p.f.large, 0u);
}

TEST_F(Mp4TreeReal, H264ConfigurationMatchesTheFile) {
    parsed_file p(video);
    ASSERT_EQ(p.rc, 0);
    ASSERT_EQ(mp4_get_h264_configure(p.f.root, &p.f.h264), 0);
    // Exactly one set of each kind is required before list is dereferenced below.
    ASSERT_EQ(p.f.h264.sps.count, 1u);
    ASSERT_EQ(p.f.h264.pps.count, 1u);
    // The parameter sets as an independent avcC walk finds them, and the size ffprobe reports.
    auto lines = test_support::python(R"(
d=open(')" + video + R"(','rb').read()
i=d.find(b'avcC'); a=d[i+4:]
n=a[5]&31; o=6; out=[]
for _ in range(n):
    l=int.from_bytes(a[o:o+2],'big'); print('sps',a[o+2:o+2+l].hex()); o+=2+l
m=a[o]; o+=1
for _ in range(m):
    l=int.from_bytes(a[o:o+2],'big'); print('pps',a[o+2:o+2+l].hex()); o+=2+l
)");
    // One SPS line and one PPS line, in that order, because the script reads the sets in avcC
    // order: the SPS count is the low five bits of byte 5, the sets follow with 16-bit lengths,
    // and then comes the PPS count.
    ASSERT_EQ(lines.size(), 2u);
    const mp4_h264_data *sps = p.f.h264.sps.list, *pps = p.f.h264.pps.list;
    EXPECT_EQ("sps " + test_support::to_hex(sps->data, sps->len), lines[0]);
    EXPECT_EQ("pps " + test_support::to_hex(pps->data, pps->len), lines[1]);
    const std::string probe =
        run("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " + video);
    EXPECT_EQ(std::to_string(sps->width) + "," + std::to_string(sps->height),
              test_support::lines_of(probe).at(0));
    // The picture size is recorded on SPS records; a PPS record keeps zeros.
    EXPECT_EQ(pps->width, 0u);
    EXPECT_EQ(pps->height, 0u);
    // A list with one record is a ring of one: both links point back to the record itself.
    EXPECT_EQ(sps->next, sps);
    EXPECT_EQ(sps->prev, sps);
}

TEST_F(Mp4TreeReal, AudioVideoFile) {
    {
        // ffmpeg's roll-recovery group description is not among the table boxes: it stays an
        // opaque node and the file opens as well as without it.
        test_support::log_capture cap;
        parsed_file p(av);
        EXPECT_EQ(p.rc, 0);
        EXPECT_EQ(cap.count("err:"), 0u) << cap.all();
        int sgpd = 0;
        mp4_box *moov = at(p.f.root, {"moov"}), *t = moov->child;
        // The walk covers all children of moov, mvhd included. A child without the path down to
        // sgpd gives null and is passed over, so the counter ends as the number of tracks that
        // have the box.
        for (int64_t i = 0; i < moov->count; ++i, t = t->next) {
            mp4_box *g = at(t, {"mdia", "minf", "stbl", "sgpd"});
            if (!g) continue;
            ++sgpd;
            EXPECT_EQ(g->size, 8u);
            EXPECT_EQ(g->data, nullptr);
        }
        EXPECT_EQ(sgpd, 1);
        EXPECT_EQ(mp4_format_type_is_exist(p.f.root, "mp4a", 4), 1);
        EXPECT_EQ(mp4_get_aac_configure(p.f.root, &p.f.aac), 0);
        EXPECT_EQ(p.f.aac.adts.count, 1u);
    }
    parsed_file p(av_plain);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(mp4_format_type_is_exist(p.f.root, "avc1", 4), 1);
    EXPECT_EQ(mp4_format_type_is_exist(p.f.root, "mp4a", 4), 1);
    // The length given decides how much of the type is compared: with 3, "mp4" matches the first
    // three bytes of the mp4a entry.
    EXPECT_EQ(mp4_format_type_is_exist(p.f.root, "mp4", 3), 1);
    EXPECT_EQ(mp4_format_type_is_exist(p.f.root, "hev1", 4), 0);
    ASSERT_EQ(mp4_get_aac_configure(p.f.root, &p.f.aac), 0);
    ASSERT_EQ(p.f.aac.adts.count, 1u);
    const mp4_aac_data *a = p.f.aac.adts.list;
    // ffprobe: AAC LC at 16000 Hz, mono.
    const std::string probe =
        run("ffprobe -v error -select_streams a:0 -show_entries stream=profile,sample_rate,channels "
            "-of csv=p=0 " +
            av_plain);
    // Checks the sample itself first. If ffmpeg had chosen another profile, rate or channel count,
    // the fixed numbers below would fail for a reason outside the reader.
    EXPECT_EQ(test_support::lines_of(probe).at(0), "LC,16000,1");
    EXPECT_EQ(a->object_type, 2u);
    // The record stores an index into the standard rate table, not a rate in Hz, so it has to be
    // translated before the comparison.
    EXPECT_EQ(mp4_aac_sample_rate(a->sr_index), 16000u);
    EXPECT_EQ(a->channels, 1u);
    EXPECT_EQ(a->len, 2u);
    ASSERT_EQ(mp4_get_h264_configure(p.f.root, &p.f.h264), 0);
    EXPECT_EQ(p.f.h264.sps.list->width, 160u);
    EXPECT_EQ(p.f.h264.sps.list->height, 120u);
}

// ---- files made box by box -------------------------------------------------------------------

class Mp4TreeFile : public ::testing::Test {
  protected:
    test_support::temp_dir dir{"mmp4_tree"};
    // Numbers the files of one test, giving f0.mp4, f1.mp4 and so on, so a test can have several
    // parsed files alive without one overwriting another. GoogleTest builds a new fixture object
    // for each test, so the count restarts at 0.
    int n = 0;
    std::string put(const std::string &bytes) {
        std::string path = dir.file("f" + std::to_string(n++) + ".mp4");
        test_support::write_file(path, bytes);
        return path;
    }
};

// An stsd payload starts with its entry count, here 1, followed by that many sample entries. The
// SPS starts with 0x67 and the PPS with 0x68, whose low five bits are the NAL unit types 7 and 8.
const std::string avc_stsd =
    be32(1) + avc1_entry(320, 240, {"\x67\x42\xC0\x1E" + std::string(6, 'S')}, {"\x68\xCE\x3C\x80"});
const std::string aac_stsd = be32(1) + mp4a_entry(28, 0x11, 0x90);

TEST_F(Mp4TreeFile, BoxesWithoutMoovLeaveAnEmptyRoot) {
    // A 32-bit size of 1 announces a 64-bit size after the type. That makes the header 16 bytes,
    // and the 64-bit size counts it too: 16 + 300 = 316.
    const std::string big_mdat = be32(1) + "mdat" + be64(16 + 300) + std::string(300, 'x');
    // The last input is an empty file: it parses without error to a root that has no children,
    // like the files holding only boxes that leave no node.
    for (const std::string &bytes :
         {ftyp() + box("free") + box("skip", "abcd") + box("wide") + box("mdat", "data"),
          ftyp() + big_mdat + box("free"), std::string()}) {
        parsed_file p(put(bytes));
        EXPECT_EQ(p.rc, 0);
        EXPECT_EQ(p.f.root->count, 0);
        EXPECT_EQ(p.f.root->child, nullptr);
    }
    // Boxes after a 64-bit mdat are still seen.
    parsed_file p(
        put(ftyp() + be32(1) + "mdat" + be64(16 + 5) + "12345" + box("moov", trak("vide", avc_stsd))));
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(kids(p.f.root), "moov");
}

TEST_F(Mp4TreeFile, LevelTablesDecideWhatStays) {
    // Serves as a source of parts: its bytes after the tkhd are reused below, so that a udta can
    // be placed between tkhd and mdia.
    const std::string t = trak("vide", avc_stsd);
    // udta in trak leaves a payload-less node; udta in moov none at all.
    std::string tk =
        box("trak", fbox("tkhd", std::string(80, '\0')) + box("udta", "anything at all") + t.substr(8 + 92));
    parsed_file p(put(ftyp() + box("moov", fbox("mvhd", std::string(96, '\0')) + tk + box("udta", "x"))));
    ASSERT_EQ(p.rc, 0);
    mp4_box *moov = at(p.f.root, {"moov"});
    EXPECT_EQ(kids(moov), "mvhd,trak");
    mp4_box *udta = at(moov, {"trak", "udta"});
    ASSERT_NE(udta, nullptr);
    EXPECT_EQ(udta->size, 8u);
    EXPECT_EQ(udta->data, nullptr);
    mp4_box *tkhd = at(moov, {"trak", "tkhd"});
    // A payload node keeps its full size, 92, where udta above shows the 8 of a node without
    // content.
    EXPECT_EQ(tkhd->size, 92u);
    // The ring: first's prev is the last child.
    mp4_box *trak_node = at(moov, {"trak"});
    // The children are tkhd, udta and mdia, so the first child's prev is mdia and its next is
    // udta.
    EXPECT_EQ(trak_node->child->prev, at(trak_node, {"mdia"}));
    EXPECT_EQ(trak_node->child->next, udta);
    EXPECT_EQ(udta->parent, trak_node);
}

TEST_F(Mp4TreeFile, TypesOutsideTheTablesAreKeptOpaque) {
    // An empty parent path means that the node hangs directly below the root. Otherwise the path
    // is followed from the root one type at a time.
    struct tc {
        const char *what;
        std::string bytes;
        std::vector<const char *> parent;  // where the opaque node sits
        const char *type;
    };
    // Despite its length this is a whole trak, reduced to the boxes needed to reach minf. edts is
    // a known container inside trak, but minf does not list it, so the same type ends up opaque
    // there.
    const std::string minf_with_edts = box(
        "trak", fbox("tkhd", std::string(80, '\0')) +
                    box("mdia", fbox("mdhd", std::string(20, '\0')) + box("minf", fbox("edts", be32(0)))));
    // The content of an opaque box is not read: a trak inside it leaves no node.
    const tc cases[] = {
        {"uuid at the top",
         ftyp() + box("uuid", "0123456789abcdef") + box("moov", trak("vide", avc_stsd)),
         {},
         "uuid"},
        {"edts inside minf", ftyp() + box("moov", minf_with_edts), {"moov", "trak", "mdia", "minf"}, "edts"},
        {"elst inside moov", ftyp() + box("moov", fbox("elst") + trak("vide", avc_stsd)), {"moov"}, "elst"},
        {"box holding a trak",
         ftyp() + box("moov", box("wrap", trak("soun", aac_stsd)) + trak("vide", avc_stsd)),
         {"moov"},
         "wrap"},
        {"sgpd inside stbl",
         ftyp() + box("moov", trak("soun", aac_stsd,
                                   fbox("stco", be32(0)) + fbox("sgpd", "roll....") + fbox("sbgp", be32(0)))),
         {"moov", "trak", "mdia", "minf", "stbl"},
         "sgpd"},
        {"tkhd inside mdia",
         ftyp() + box("moov", box("trak", box("mdia", fbox("tkhd")))),
         {"moov", "trak", "mdia"},
         "tkhd"},
        {"copyright-sign type in trak",
         ftyp() + box("moov", box("trak", box("\xA9nam", "x"))),
         {"moov", "trak"},
         "\xA9nam"},
    };
    for (const tc &c : cases) {
        test_support::log_capture cap;
        parsed_file p(put(c.bytes));
        ASSERT_EQ(p.rc, 0) << c.what << "\n" << cap.all();
        mp4_box *parent = p.f.root;
        for (const char *t : c.parent) parent = mp4_box_find(parent, t);
        ASSERT_NE(parent, nullptr) << c.what;
        mp4_box *node = mp4_box_find(parent, c.type);
        ASSERT_NE(node, nullptr) << c.what << ": " << kids(parent);
        // The three checks together describe an opaque node: header size, no payload, no children.
        // In the "wrap" case count 0 also shows that the inner trak was not parsed.
        EXPECT_EQ(node->size, 8u) << c.what;
        EXPECT_EQ(node->data, nullptr) << c.what;
        EXPECT_EQ(node->count, 0) << c.what;
        EXPECT_EQ(cap.count("err:"), 0u) << c.what << "\n" << cap.all();
    }
    // A file with a uuid box in moov still shows its tracks to the queries.
    parsed_file q(put(ftyp() + box("moov", trak("soun", aac_stsd) + box("uuid", std::string(16, 'u')))));
    ASSERT_EQ(q.rc, 0);
    EXPECT_EQ(mp4_format_type_is_exist(q.f.root, "mp4a", 4), 1);
    EXPECT_EQ(mp4_format_type_is_exist(q.f.root, "avc1", 4), 0);
}

TEST_F(Mp4TreeFile, TypesThatAreNoBoxTypesAreRefused) {
    struct tc {
        const char *what;
        std::string bytes;
        const char *log;
    };
    // The first case has size 0 as well as type 0, yet the type error is expected, so the type is
    // judged before the size. The log texts differ per level and so show which parser refused the
    // box. 0x7F is refused like the bytes below 0x20, whereas 0xA9 is accepted in the test above.
    const tc cases[] = {
        {"zero type (header never written)", std::string(16, '\0'), "can not find out type["},
        {"zero bytes where a header should be", ftyp() + be32(16) + std::string(12, '\0'),
         "can not find out type["},
        {"control bytes inside moov", ftyp() + box("moov", box("\x01\x02\x03\x04")),
         "can not recognized atom type["},
        {"control bytes inside trak", ftyp() + box("moov", box("trak", box("ab\ncd"))), "when look up type:"},
        {"control bytes inside mdia",
         ftyp() + box("moov", box("trak", box("mdia", box("md\x01"
                                                          "b")))),
         "can not recognized atom type ["},
        {"control bytes inside minf",
         ftyp() + box("moov", box("trak", box("mdia", box("minf", box("\x7F\x7F\x7F\x7F"))))),
         "can not be recognized atom type["},
        {"control bytes inside stbl",
         ftyp() + box("moov", box("trak", box("mdia", box("minf", box("stbl", box("\x10\x11\x12\x13")))))),
         "err: mp4_stbl_parse() failed."},
    };
    for (const tc &c : cases) {
        test_support::log_capture cap;
        parsed_file p(put(c.bytes));
        EXPECT_EQ(p.rc, MP4_ERR_TYPE) << c.what;
        EXPECT_TRUE(cap.any_contains(c.log)) << c.what << "\n" << cap.all();
        // Lines of this module carry the time first.
        ASSERT_GT(cap.size(), 0u);
        EXPECT_EQ(cap.lines[0][0], '[') << cap.lines[0];
    }
}

// Sizes come from the file: none may make the reader read past a box or stand still.
TEST_F(Mp4TreeFile, BadSizesAreRefusedWithoutLoopingOrOverreading) {
    struct tc {
        const char *what;
        std::string bytes;
    };
    const std::string mvhd = fbox("mvhd", std::string(96, '\0'));
    // A usable size covers at least the header, 8 bytes or 16 with a 64-bit size, and ends inside
    // the parent. Size 0 would leave the read position where it is. The child claiming 200 bytes
    // sits in a moov with 104 bytes of content, and the stbl child claims 64 but has 12. The s
    // suffix on literals keeps their zero bytes, which would otherwise end the string.
    const tc cases[] = {
        {"top box of size 0", ftyp() + be32(0) + "free" + "abcdefgh"},
        {"top box of size 4", ftyp() + be32(4) + "skip" + "abcdefgh"},
        {"mdat with a 64-bit size of 0", ftyp() + be32(1) + "mdat" + be64(0) + "xxxx"},
        {"mdat with a 64-bit size of 8", ftyp() + be32(1) + "mdat" + be64(8) + "xxxx"},
        {"mdat 64-bit size cut short", ftyp() + be32(1) + "mdat" + "\0\0\0"s},
        {"header cut short", ftyp() + "\0\0\0\x10mo"s},
        {"moov larger than the file", ftyp() + be32(0x7FFFFFF0) + "moov" + mvhd},
        {"moov of size 8", ftyp() + box("moov")},
        {"child running past its parent", ftyp() + box("moov", be32(200) + "mvhd" + std::string(96, '\0'))},
        {"child of size 0", ftyp() + box("moov", be32(0) + "mvhd" + std::string(96, '\0'))},
        {"child of size 4", ftyp() + box("moov", mvhd + be32(4) + "trak")},
        {"payload box shorter than a full header", ftyp() + box("moov", box("mvhd"))},
        {"trailing bytes after the last child", ftyp() + box("moov", mvhd + "\0\0\0\x08"s)},
        {"empty trak", ftyp() + box("moov", mvhd + box("trak"))},
        {"stbl child past stbl",
         ftyp() +
             box("moov", box("trak", box("mdia", box("minf", box("stbl", be32(64) + "stsz" + be32(0))))))},
    };
    for (const tc &c : cases) {
        test_support::log_capture cap;
        const auto t0 = std::chrono::steady_clock::now();
        parsed_file p(put(c.bytes));
        // Negative codes, or the system error number where the file ends inside a field.
        EXPECT_NE(p.rc, 0) << c.what;
        EXPECT_NE(p.rc, -100) << c.what;
        // A size that does not move the reader forward would show up as time, so the duration is
        // checked along with the code.
        EXPECT_LT(test_support::ms_since(t0), 5000) << c.what;
    }
}

TEST_F(Mp4TreeFile, ParseFileRefusesAMissingRootOrFile) {
    test_support::log_capture cap;
    // Value-initialised, so root is null: the second call below has a reader but nothing to attach
    // boxes to.
    mp4_file f{};
    EXPECT_EQ(mp4_parse_file(nullptr), MP4_ERR_PARAM);
    EXPECT_EQ(mp4_parse_file(&f), MP4_ERR_PARAM);
    EXPECT_TRUE(cap.any_contains("mp4_parse_file() failed with bad param reader->root["));
    // One complete box: size 8, type free, no body. Passing a length of 7 makes the same bytes
    // shorter than a header.
    const uint8_t content[8] = {0, 0, 0, 8, 'f', 'r', 'e', 'e'};
    mp4_box parent{};
    EXPECT_EQ(mp4_moov_parse(&parent, nullptr, 8), MP4_ERR_PARAM);
    EXPECT_EQ(mp4_moov_parse(&parent, content, 7), MP4_ERR_PARAM);
    EXPECT_EQ(mp4_moov_parse(&parent, content, 8), 0);  // free is passed over
    EXPECT_EQ(parent.count, 0);
    // The last argument selects whether a payload is kept. With 1, a box of 8 bytes is refused for
    // its size, since it has no room for the 4 bytes of version and flags.
    EXPECT_EQ(mp4_read_box(&parent, "abcd", content, 0, 1), MP4_ERR_PARAM);
    EXPECT_EQ(mp4_read_box(nullptr, "abcd", content, 8, 0), MP4_ERR_PARAM);
    EXPECT_EQ(mp4_read_box(&parent, "abcd", content, 8, 1), MP4_ERR_SIZE);
    // The refused reads must not have linked a half-made node to the parent.
    EXPECT_EQ(parent.count, 0);
}

TEST_F(Mp4TreeFile, AacConfigurationFromEachSoundTrack) {
    // Audio before video: exactly one record; a second sound track adds a second.
    const std::string moov =
        box("moov", fbox("mvhd", std::string(96, '\0')) + trak("soun", aac_stsd) + trak("vide", avc_stsd) +
                        trak("soun", be32(2) + box("abcd", "zz") + mp4a_entry(28, 0x14, 0x08)));
    parsed_file p(put(ftyp() + moov));
    ASSERT_EQ(p.rc, 0);
    ASSERT_EQ(mp4_get_aac_configure(p.f.root, &p.f.aac), 0);
    ASSERT_EQ(p.f.aac.adts.count, 2u);
    const mp4_aac_data *a = p.f.aac.adts.list, *b = a->next;
    // The configuration packs 5 bits of object type, 4 of rate index and 4 of channels. 0x11 0x90
    // is 00010 0011 0010 000, giving 2, 3 and 2; 0x14 0x08 is 00010 1000 0001 000, giving 2, 8 and
    // 1.
    EXPECT_EQ(a->object_type, 2u);
    EXPECT_EQ(a->sr_index, 3u);
    EXPECT_EQ(a->channels, 2u);
    EXPECT_EQ(test_support::to_hex(a->data, a->len), "1190");
    EXPECT_EQ(b->object_type, 2u);
    EXPECT_EQ(b->sr_index, 8u);
    EXPECT_EQ(b->channels, 1u);
    // Two records in file order close into a ring, so next of the last is the first again.
    EXPECT_EQ(b->next, a);
    EXPECT_EQ(a->prev, b);
    EXPECT_EQ(mp4_format_type_is_exist(p.f.root, "mp4a", 4), 1);
    EXPECT_EQ(mp4_format_type_is_exist(p.f.root, "avc1", 4), 1);
}

TEST_F(Mp4TreeFile, AacDescriptorFaults) {
    struct tc {
        const char *what;
        std::string entry;
        long rc;
        const char *log;
    };
    // Offsets in the entry: the esds type is at 40, the ES descriptor size at 49, the decoder
    // config tag at 53 with its size at 54, and the specific info tag at 68 with its length at 69.
    // The configuration bytes start at 70. Each variant changes one of these places and leaves the
    // rest valid.
    std::string not_esds = mp4a_entry(28, 0x11, 0x90);
    not_esds.replace(40, 4, "esdz");
    std::string bad_dec_tag = mp4a_entry(28, 0x11, 0x90);
    bad_dec_tag[53] = 0x07;
    std::string short_dec = mp4a_entry(28, 0x11, 0x90);
    // 14 bytes cannot hold the 13 fixed bytes of a decoder config plus the tag and length of the
    // specific info.
    short_dec[54] = 14;
    std::string bad_dsi_tag = mp4a_entry(28, 0x11, 0x90);
    bad_dsi_tag[68] = 0x06;
    // Keeps everything up to the specific info length and drops the configuration bytes it
    // announces. The entry size is rewritten to 70 so that the entry still fits its stsd, and the
    // fault lies in the descriptors alone.
    std::string cut = mp4a_entry(28, 0x11, 0x90).substr(0, 70);
    cut.replace(0, 4, be32(70));
    std::string long_size = mp4a_entry(28, 0x11, 0x90);
    long_size[49] = char(0x80);  // size continues into ES_ID bytes: 0x80 0x00 -> 0
    const tc cases[] = {
        {"ES descriptor size 19", mp4a_entry(19, 0x11, 0x90), MP4_ERR_DESCRIPTOR, "length[19] of esdecritag"},
        {"ES descriptor size from two bytes", long_size, MP4_ERR_DESCRIPTOR, "of esdecritag is not correct"},
        {"no esds", not_esds, MP4_ERR_TYPE, "search type 'esds' with esdz"},
        {"wrong decoder config tag", bad_dec_tag, MP4_ERR_DESCRIPTOR, "is not correct"},
        {"decoder config too short", short_dec, MP4_ERR_DESCRIPTOR, "length[14] of MP4DecConfigDescrTag"},
        {"wrong specific info tag", bad_dsi_tag, MP4_ERR_DESCRIPTOR, "is not correct"},
        {"entry ends inside the descriptors", cut, MP4_ERR_DESCRIPTOR, "mp4_get_aac_configure() failed"},
    };
    for (const tc &c : cases) {
        test_support::log_capture cap;
        parsed_file p(put(ftyp() + box("moov", trak("soun", be32(1) + c.entry))));
        // The tree parser keeps stsd as plain payload, so these files open normally and the damage
        // surfaces only when the configuration is asked for.
        ASSERT_EQ(p.rc, 0) << c.what;
        EXPECT_EQ(mp4_get_aac_configure(p.f.root, &p.f.aac), c.rc) << c.what;
        EXPECT_TRUE(cap.any_contains(c.log)) << c.what << "\n" << cap.all();
        // A track that fails halfway must not leave a record behind.
        EXPECT_EQ(p.f.aac.adts.count, 0u);
    }
    // A sound track without an mp4a entry, and an entry count beyond the payload.
    parsed_file p(put(ftyp() + box("moov", trak("soun", be32(5) + box("abcd", "zz")))));
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(mp4_get_aac_configure(p.f.root, &p.f.aac), MP4_ERR_NO_BOX);
}

TEST_F(Mp4TreeFile, H264ConfigurationFromTheFirstAvc1Track) {
    // The s suffix is needed for the 0x00 in the middle: a plain literal would end there. The rest
    // is filler, so the 640 by 360 expected below must come from the avc1 entry, not from decoding
    // the SPS.
    const std::string sps10 = "\x67\x64\x00\x1F"s + std::string(6, 'A');
    const std::string second = be32(1) + avc1_entry(1920, 1080, {"\x67\x4D\x00\x28xx"s}, {"\x68zz"});
    // The sound track and the hev1 video track must be passed over, the third track supplies the
    // sets, and the fourth must add nothing, which is why both counts stay at 1.
    const std::string moov =
        box("moov", fbox("mvhd", std::string(96, '\0')) + trak("soun", aac_stsd) +
                        trak("vide", be32(1) + box("hev1", "x")) +
                        trak("vide", be32(1) + avc1_entry(640, 360, {sps10}, {"\x68\xEB\xE3\xCB"})) +
                        trak("vide", second));
    parsed_file p(put(ftyp() + moov));
    ASSERT_EQ(p.rc, 0);
    ASSERT_EQ(mp4_get_h264_configure(p.f.root, &p.f.h264), 0);
    ASSERT_EQ(p.f.h264.sps.count, 1u);
    ASSERT_EQ(p.f.h264.pps.count, 1u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p.f.h264.sps.list->data), p.f.h264.sps.list->len), sps10);
    EXPECT_EQ(p.f.h264.sps.list->width, 640u);
    EXPECT_EQ(p.f.h264.sps.list->height, 360u);
    EXPECT_EQ(p.f.h264.pps.list->len, 4u);
    EXPECT_EQ(p.f.h264.pps.list->width, 0u);
    // Release must also reset list and count; otherwise they would still describe freed records.
    mp4_h264_conf_release(&p.f.h264);
    EXPECT_EQ(p.f.h264.sps.list, nullptr);
    EXPECT_EQ(p.f.h264.sps.count, 0u);

    // Several sets keep their order.
    parsed_file q(
        put(ftyp() +
            box("moov", trak("vide", be32(1) + avc1_entry(2, 2, {"\x67\x01\x02\x03", "\x67\x04\x05\x06\x07"},
                                                          {"\x68\x01", "\x68\x02", "\x68\x03"})))));
    ASSERT_EQ(q.rc, 0);
    ASSERT_EQ(mp4_get_h264_configure(q.f.root, &q.f.h264), 0);
    EXPECT_EQ(q.f.h264.sps.count, 2u);
    EXPECT_EQ(q.f.h264.pps.count, 3u);
    // The second SPS is the one of 5 bytes, and prev of the first PPS is the last, whose second
    // byte is 3. Both would differ if the sets were stored in reverse.
    EXPECT_EQ(q.f.h264.sps.list->next->len, 5u);
    EXPECT_EQ(q.f.h264.pps.list->prev->data[1], 3);
}

TEST_F(Mp4TreeFile, H264ConfigurationFaults) {
    // No video track at all; a video track without avc1; lengths past the avcC.
    parsed_file a(put(ftyp() + box("moov", trak("soun", aac_stsd))));
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(mp4_get_h264_configure(a.f.root, &a.f.h264), MP4_ERR_NO_TRACK);
    // An stsd with no entries gives the same code as having no video track at all.
    parsed_file b(put(ftyp() + box("moov", trak("vide", be32(0)))));
    ASSERT_EQ(b.rc, 0);
    EXPECT_EQ(mp4_get_h264_configure(b.f.root, &b.f.h264), MP4_ERR_NO_TRACK);

    // Offsets in this entry: the SPS length is at 100, its 4 bytes at 102, the PPS count at 106,
    // the PPS length at 107 and its 2 bytes at 109, where the entry ends at 111.
    std::string e = avc1_entry(2, 2, {"\x67\x01\x02\x03"}, {"\x68\x01"});
    std::string sps_too_long = e;
    sps_too_long.replace(100, 2, be16(500));
    // Cutting at 106 ends the entry right after the SPS, where the PPS count should be read. The
    // entry size is corrected so that only this is wrong.
    std::string no_pps_count = e.substr(0, 106);
    no_pps_count.replace(0, 4, be32(106));
    std::string pps_too_long = e;
    // Announces 3 bytes where 2 remain, the smallest possible overrun.
    pps_too_long.replace(107, 2, be16(3));
    for (const std::string &bad : {sps_too_long, no_pps_count, pps_too_long}) {
        parsed_file p(put(ftyp() + box("moov", trak("vide", be32(1) + bad))));
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(mp4_get_h264_configure(p.f.root, &p.f.h264), MP4_ERR_DESCRIPTOR);
    }
    EXPECT_EQ(mp4_get_h264_configure(nullptr, &a.f.h264), MP4_ERR_PARAM);
    EXPECT_EQ(mp4_get_aac_configure(a.f.root, nullptr), MP4_ERR_PARAM);
}

TEST_F(Mp4TreeFile, QueriesOnTreesWithMissingBoxes) {
    // The tree is built by hand to reach states one box at a time. The root lives on the stack and
    // its children come from new_box.
    mp4_box root{};
    std::memcpy(root.type, "mp4 ", 4);
    mp4_file f{};
    f.root = &root;
    // No moov.
    EXPECT_EQ(mp4_format_type_is_exist(&root, "avc1", 4), MP4_ERR_NO_BOX);
    EXPECT_EQ(mp4_file_size_mode(&f), MP4_ERR_NO_BOX);
    EXPECT_EQ(mp4_get_h264_configure(&root, &f.h264), MP4_ERR_NO_BOX);
    EXPECT_EQ(mp4_get_aac_configure(&root, &f.aac), MP4_ERR_NO_BOX);
    // An empty moov.
    mp4_box *moov = nullptr;
    ASSERT_EQ(new_box(&moov, &root, "moov", 0), 0);
    mp4_box_append(&root, moov);
    // An empty moov is no error for this query: 0 means "not found", while negative codes mean
    // that the tree lacks a box needed for the search.
    EXPECT_EQ(mp4_format_type_is_exist(&root, "avc1", 4), 0);
    EXPECT_EQ(mp4_file_size_mode(&f), MP4_ERR_NO_TRACK);
    EXPECT_EQ(mp4_get_h264_configure(&root, &f.h264), MP4_ERR_NO_TRACK);
    // Having no sound track counts as success for AAC, unlike H.264 above, which reports a missing
    // track.
    EXPECT_EQ(mp4_get_aac_configure(&root, &f.aac), 0);
    // moov holding only mvhd; then a trak without mdia.
    mp4_box *mvhd = nullptr, *trak_node = nullptr;
    ASSERT_EQ(new_box(&mvhd, moov, "mvhd", 1), 0);
    mp4_box_append(moov, mvhd);
    EXPECT_EQ(mp4_format_type_is_exist(&root, "avc1", 4), MP4_ERR_NO_BOX);
    ASSERT_EQ(new_box(&trak_node, moov, "trak", 0), 0);
    mp4_box_append(moov, trak_node);
    EXPECT_EQ(mp4_format_type_is_exist(&root, "avc1", 4), MP4_ERR_NO_BOX);
    EXPECT_EQ(mp4_file_size_mode(&f), MP4_ERR_NO_BOX);
    EXPECT_EQ(mp4_get_h264_configure(&root, &f.h264), MP4_ERR_NO_BOX);
    test_support::log_capture cap;
    EXPECT_EQ(mp4_format_type_is_exist(&root, nullptr, 4), MP4_ERR_PARAM);
    EXPECT_EQ(mp4_format_type_is_exist(&root, "avc1", 0), MP4_ERR_PARAM);
    // A box type has four bytes, so a length of 5 is refused, as is 0; the real-file test above
    // uses 3 and 4.
    EXPECT_EQ(mp4_format_type_is_exist(&root, "avc1x", 5), MP4_ERR_PARAM);
    EXPECT_TRUE(cap.any_contains("err: mp4_format_type_is_exist() failed with bad param root["));
    EXPECT_EQ(mp4_file_size_mode(nullptr), MP4_ERR_PARAM);
    // Frees the hand-made children but must leave the root itself alone, since it is a local
    // variable; its count and child are reset.
    mp4_box_release_tree(&root);
    EXPECT_EQ(root.count, 0);
    EXPECT_EQ(root.child, nullptr);
}

TEST_F(Mp4TreeFile, SizeModeFollowsTheFirstTrackWithOffsets) {
    // The offset 0x100000000 is one more than 32 bits can hold, which is what co64 exists for.
    const std::string co64 = fbox("co64", be32(1) + be64(0x1'0000'0000ull));
    // The first track has an stsz but no chunk offset table, so it cannot decide and the search
    // moves on. The second has co64 and sets large to 1, and the third must not change that.
    parsed_file p(put(ftyp() + box("moov", trak("vide", avc_stsd, fbox("stsz", be32(0) + be32(0))) +
                                               trak("soun", aac_stsd, co64) + trak("vide", avc_stsd))));
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(mp4_file_size_mode(&p.f), 0);
    EXPECT_EQ(p.f.large, 1u);
    // With no chunk offset table in the sole track there is nothing to decide by, and the query
    // reports a missing track even though one is present.
    parsed_file q(put(ftyp() + box("moov", trak("vide", avc_stsd, fbox("stsz", be32(0) + be32(0))))));
    ASSERT_EQ(q.rc, 0);
    EXPECT_EQ(mp4_file_size_mode(&q.f), MP4_ERR_NO_TRACK);
}

}  // namespace
