/*
 * Checks MP4 box builders against exact bytes: a box is created, filled by a set_* call, written
 * out and compared with a string joined from big-endian pieces. Single boxes live in a scope-bound
 * holder, while whole trees hang from an mp4_file root and are destroyed through it. Sample
 * entries and a finished file also go back through the library's reader, and that file through
 * ffprobe and ffmpeg. The file test shows the order a writer needs: fill the tables, finalise
 * them, sum sizes from the innermost container outward, then write.
 */
#include <cstring>

#include "mcore/mtime.h"
#include "mmp4/mp4_test_util.h"

using namespace mp4_test;
using test_support::to_hex;
using namespace std::string_literals;

namespace {

// Owns one detached box for the length of a scope. The conversion operator lets it be passed
// straight to the builders, which take mp4_box *. A box that is also appended to a parent must be
// unlinked before the scope ends.
struct node {
    mp4_box *b = nullptr;
    node(const char *type, int full) { EXPECT_EQ(new_box(&b, nullptr, type, full), 0); }
    ~node() { mp4_box_destroy(b); }
    mp4_box *operator->() { return b; }
    operator mp4_box *() { return b; }
    // Takes data_cap bytes, not the length implied by size, so it equals the payload just where
    // the buffer has no spare room, as with the sample entries. Growing tables do have spare room
    // and are compared through written() instead. A box without data gives an empty string.
    std::string payload() const {
        return std::string(reinterpret_cast<char *>(b->data), b->data ? b->data_cap : 0);
    }
};

// The offset counts from the payload, so the header (8 bytes, or 12 with version and flags) is not
// part of it. There is no bounds check: the caller must know the box holds off + 4 bytes.
uint64_t be32_at(const mp4_box *b, uint64_t off) {
    return be_get32(b->data + off);
}

TEST(Mp4Layout, FixedHeadTree) {
    mp4_file f{};
    ASSERT_EQ(mp4_file_create_fixed_head(&f), 0);
    EXPECT_EQ(std::string(f.root->type, 4), "mp4 ");
    // Still the bare 8-byte header although five children hang below it: appending does not add to
    // the parent's size. The same goes for moov, which stays at 8 with a 12-byte mvhd inside.
    EXPECT_EQ(f.root->size, 8u);
    EXPECT_EQ(f.root->parent, nullptr);
    EXPECT_EQ(kids(f.root), "ftyp,moov,skip,wide,mdat");
    mp4_box *moov = at(f.root, {"moov"});
    EXPECT_EQ(kids(moov), "mvhd");
    EXPECT_EQ(at(moov, {"mvhd"})->size, 12u);
    for (const char *t : {"ftyp", "moov", "skip", "wide", "mdat"}) {
        EXPECT_EQ(at(f.root, {t})->size, 8u) << t;
        EXPECT_EQ(at(f.root, {t})->data, nullptr) << t;
    }
    // A second call replaces the tree without leaking the first.
    ASSERT_EQ(mp4_file_create_fixed_head(&f), 0);
    EXPECT_EQ(f.root->count, 5);
    mp4_box_destroy(f.root);
    EXPECT_EQ(mp4_file_create_fixed_head(nullptr), MP4_ERR_PARAM);
}

TEST(Mp4Layout, HeaderBoxesByteForByte) {
    // The header builders stamp the current time into the box, so the clock is pinned before the
    // first of them runs; otherwise the byte comparisons would change from run to run.
    mtime_source_set(fixed_clock);
    // 2026-01-01 in seconds since 1904-01-01.
    const std::string t = be32((1767225600ull + 2082844800ull) & 0xFFFFFFFFu);
    // The unity matrix: 0x10000 is 1.0 in 16.16 fixed point, and the last element is 1.0 in 2.30,
    // hence 0x40000000. It takes 9 * 4 = 36 bytes in both mvhd and tkhd.
    const std::string matrix = be32(0x10000) + be32(0) + be32(0) + be32(0) + be32(0x10000) + be32(0) +
                               be32(0) + be32(0) + be32(0x40000000);
    node mvhd("mvhd", 1), tkhd("tkhd", 1), tkhd_a("tkhd", 1), mdhd("mdhd", 1), hdlr("hdlr", 1),
        vmhd("vmhd", 1), smhd("smhd", 1), url("url ", 1), ftyp("ftyp", 0);
    ASSERT_EQ(set_mvhd_box(mvhd, 0, 1000, 142, 3), 0);
    ASSERT_EQ(set_tkhd_box(tkhd, 0, 1, 142, 0, 1280, 720), 0);
    ASSERT_EQ(set_tkhd_box(tkhd_a, 0, 2, 5000, 1, 0, 0), 0);
    ASSERT_EQ(set_mdhd_box(mdhd, 0, 1000, 142, 0x15C7), 0);
    ASSERT_EQ(set_hdlr_box(hdlr, 0, "vide", "author:vantorelbuskan", 21), 0);
    ASSERT_EQ(set_vmhd_box(vmhd), 0);
    ASSERT_EQ(set_smhd_box(smhd, 0, 0), 0);
    ASSERT_EQ(set_url_box(url, 0, "abcdefghijklmnopqrstuvwxyz012", 29), 0);
    ASSERT_EQ(set_ftyp_box(ftyp, "isom", 4, 0, "isom", 4), 0);
    // The pinned clock is needed no longer, as the times are already in the boxes. The later
    // set_mvhd_box call runs without it, which is why just its size is checked.
    mtime_source_set(nullptr);

    // 108 = 12 header + 16 for times, timescale and duration + 4 rate + 2 volume + 10 reserved +
    // 36 matrix + 24 zeros + 4 next track.
    EXPECT_EQ(written(mvhd, 1), be32(108) + "mvhd" + be32(0) + t + t + be32(1000) + be32(142) +
                                    be32(0x10000) + be16(0x100) + std::string(10, '\0') + matrix +
                                    std::string(24, '\0') + be32(3));
    // 92 = 12 header + 20 for times, track number, reserved field and duration + 8 zeros + four
    // 16-bit fields + 36 matrix + 8 for the picture size. Width and height are 16.16 fixed point,
    // so 1280 is stored as 1280 << 16.
    EXPECT_EQ(written(tkhd, 1), be32(92) + "tkhd" + be32(0) + t + t + be32(1) + be32(0) + be32(142) +
                                    std::string(8, '\0') + be16(0) + be16(0) + be16(0) + be16(0) + matrix +
                                    be32(1280u << 16) + be32(720u << 16));
    // The volume is the third of the four 16-bit fields: 12 + 20 + 8 + 2 * 2 = 44. The fifth
    // argument switches it from 0 to 0x100, which is 1.0 in 8.8. Width and height follow the
    // matrix at 44 + 4 + 36 = 84 and are zero for sound.
    EXPECT_EQ(written(tkhd_a, 1).substr(44, 2), be16(0x100));
    EXPECT_EQ(written(tkhd_a, 1).substr(84), be32(0) + be32(0));
    EXPECT_EQ(written(mdhd, 1),
              be32(32) + "mdhd" + be32(0) + t + t + be32(1000) + be32(142) + be16(0x15C7) + be16(0));
    // The name is stored with a closing zero that the length argument does not count: 12 + 20 + 21
    // + 1 = 54.
    EXPECT_EQ(written(hdlr, 1), be32(54) + "hdlr" + be32(0) + be32(0) + "vide" + std::string(12, '\0') +
                                    "author:vantorelbuskan" + std::string(1, '\0'));
    EXPECT_EQ(written(vmhd, 1), be32(20) + "vmhd" + be32(1) + std::string(8, '\0'));
    EXPECT_EQ(written(smhd, 1), be32(16) + "smhd" + be32(0) + std::string(4, '\0'));
    // 12 header + 29 characters + 1 closing zero.
    EXPECT_EQ(written(url, 1).size(), 42u);
    // With the last argument 0 just the 8-byte header is written, so the payload has to be added
    // by hand. The finished file below does the same for ftyp.
    EXPECT_EQ(written(ftyp, 0) + ftyp.payload(), be32(20) + "ftyp" + "isom" + be32(0) + "isom");

    // dref holding the url entry, dinf around it.
    node dref("dref", 1);
    ASSERT_EQ(set_dref_box(dref, url), 0);
    // 12 header + 4 entry count + the 42 bytes of the url box. The entry is kept as serialised
    // bytes inside dref's payload and not as a child node.
    EXPECT_EQ(dref->size, 58u);
    EXPECT_EQ(written(dref, 1), be32(58) + "dref" + be32(0) + be32(1) + written(url, 1));

    // The whole-payload builders may be called again: sizes do not pile up.
    ASSERT_EQ(set_mvhd_box(mvhd, 0, 1000, 99, 3), 0);
    EXPECT_EQ(mvhd->size, 108u);
    ASSERT_EQ(set_hdlr_box(hdlr, 0, "soun", "ab", 2), 0);
    // The payload is replaced, not extended: 20 fixed bytes plus "ab" and its closing zero,
    // although the earlier name was 21 characters long.
    EXPECT_EQ(hdlr->size, 12u + 20 + 3);
    ASSERT_EQ(set_vmhd_box(vmhd), 0);
    EXPECT_EQ(vmhd->size, 20u);
}

TEST(Mp4Layout, RefusedParametersLeaveTheNodeAlone) {
    // Must exist before the cases array, since the refused calls, and with them the log lines
    // looked for at the end, happen while that array is being filled.
    test_support::log_capture cap;
    node mvhd("mvhd", 1), tkhd("tkhd", 1), mdhd("mdhd", 1), ftyp("ftyp", 0), hdlr("hdlr", 1), e("mp4a", 0);
    ASSERT_EQ(set_mvhd_box(mvhd, 0, 1000, 142, 3), 0);
    // mvhd already holds valid content, so a refused call that touched even one field would show
    // up in this byte copy. The other nodes start empty, and for them an unchanged size or a null
    // data pointer tells the same.
    const std::string before = written(mvhd, 1);
    struct tc {
        const char *what;
        long rc, want;
    };
    // The builder calls are the initialisers: they run here, top to bottom, and the loop below
    // merely compares the stored results. Range errors in mvhd, tkhd, mdhd and ftyp give -3; the
    // remaining refusals give -2.
    const tc cases[] = {
        {"mvhd timescale 0", set_mvhd_box(mvhd, 0, 0, 1, 1), -3},
        {"mvhd duration 0", set_mvhd_box(mvhd, 0, 1000, 0, 1), -3},
        {"mvhd next track 0", set_mvhd_box(mvhd, 0, 1000, 1, 0), -3},
        {"mvhd version 1 (layout is version 0)", set_mvhd_box(mvhd, 1, 1000, 1, 1), -3},
        {"tkhd track 0", set_tkhd_box(tkhd, 0, 0, 1, 0, 0, 0), -3},
        {"tkhd duration 0", set_tkhd_box(tkhd, 0, 1, 0, 0, 0, 0), -3},
        {"mdhd duration 0", set_mdhd_box(mdhd, 0, 1000, 0, 0x15C7), -3},
        {"mdhd timescale 0", set_mdhd_box(mdhd, 0, 0, 5, 0x15C7), -3},
        {"ftyp brand of 3", set_ftyp_box(ftyp, "iso", 3, 0, "isom", 4), -3},
        {"ftyp brands of 6", set_ftyp_box(ftyp, "isom", 4, 0, "isomav", 6), -3},
        {"ftyp no brands", set_ftyp_box(ftyp, "isom", 4, 0, "", 0), -3},
        {"hdlr no type", set_hdlr_box(hdlr, 0, nullptr, "a", 1), -2},
        {"vmhd none", set_vmhd_box(nullptr), -2},
        {"smhd none", set_smhd_box(nullptr, 0, 0), -2},
        {"url none", set_url_box(nullptr, 0, "a", 1), -2},
        {"mp4a reference 0", set_aac_audio_sample_desc(e, 0, 16000, 2, 8, 1), -2},
        {"mp4a rate 0", set_aac_audio_sample_desc(e, 1, 0, 2, 8, 1), -2},
        {"mp4a object type 3", set_aac_audio_sample_desc(e, 1, 16000, 3, 8, 1), -2},
        {"mp4a index 16", set_aac_audio_sample_desc(e, 1, 16000, 2, 16, 1), -2},
        {"mp4a channels 16", set_aac_audio_sample_desc(e, 1, 16000, 2, 8, 16), -2},
        {"stts count 0", set_stts_box(mvhd, 0, 5), -2},
        {"stsz size 0", set_stsz_box(mvhd, 0), -2},
        {"skip none", set_skip_box(nullptr, 5), -2},
        {"adjust none", mp4_adjust_stts(nullptr), -2},
        {"dref none", set_dref_box(nullptr, mvhd), -2},
        {"stsd entry without bytes", set_stsd_box(mvhd, tkhd), -2},
    };
    for (const tc &c : cases) EXPECT_EQ(c.rc, c.want) << c.what;
    EXPECT_EQ(written(mvhd, 1), before);
    EXPECT_EQ(tkhd->size, 12u);
    EXPECT_EQ(tkhd->data, nullptr);
    EXPECT_EQ(mdhd->size, 12u);
    EXPECT_EQ(ftyp->size, 8u);
    EXPECT_EQ(e->size, 8u);
    EXPECT_EQ(e->data, nullptr);
    EXPECT_TRUE(cap.any_contains("err: set_mvhd_box("));
    EXPECT_TRUE(cap.any_contains("err: set_aac_audio_sample_desc("));
}

TEST(Mp4Layout, AacSampleEntries) {
    struct tc {
        uint64_t rate, sr_index, channels;
        const char *channelcount, *samplerate, *asc;
    };
    // The third row has six channels but a channelcount of 2: the entry field stops at two, and
    // the true number is in the configuration bytes. Those start with 5 bits object type, 4 bits
    // rate index and 4 bits channels, so 2, 8, 1 gives 00010 1000 0001 000 = 0x1408. The last byte
    // holds the index again, shifted left by 3: 8 gives 0x40, 3 gives 0x18.
    const tc cases[] = {
        {16000, 8, 1, "0001", "3e800000", "140856e540"},
        {48000, 3, 2, "0002", "bb800000", "119056e518"},
        {44100, 4, 6, "0002", "ac440000", "123056e520"},
    };
    for (const tc &c : cases) {
        node e("mp4a", 0), stsd("stsd", 1);
        ASSERT_EQ(set_aac_audio_sample_desc(e, 1, c.rate, 2, c.sr_index, c.channels), 0);
        // The payload holds the complete entry with its own size and type in front, so size and
        // payload length are both 78: 36 bytes of audio entry plus a 42-byte (0x2a) esds box.
        EXPECT_EQ(e->size, 78u);
        const std::string p = e.payload();
        ASSERT_EQ(p.size(), 78u);
        EXPECT_EQ(to_hex(p.substr(0, 8)),
                  "000000"
                  "4e"
                  "6d703461");
        EXPECT_EQ(to_hex(p.substr(14, 2)), "0001");
        EXPECT_EQ(to_hex(p.substr(24, 2)), c.channelcount);
        EXPECT_EQ(to_hex(p.substr(26, 2)), "0010");
        // The rate is 16.16 fixed point: 16000 is 0x3e80, followed by two zero bytes for the
        // fraction.
        EXPECT_EQ(to_hex(p.substr(32, 4)), c.samplerate);
        EXPECT_EQ(to_hex(p.substr(36, 8)), "0000002a65736473");
        // Nested descriptors as tag, length, content. Tag 03 with length 0x1c covers offsets 50 to
        // 77, the end of the entry; tag 04 with length 0x14 covers 55 to 74; tag 05 with length 5
        // covers the configuration at 70 to 74. A change in the length of the configuration must
        // be carried into both outer lengths, the esds size and the entry size.
        EXPECT_EQ(to_hex(p.substr(48, 8)), "031c000000041440");
        EXPECT_EQ(to_hex(p.substr(56, 1)), "15");
        EXPECT_EQ(to_hex(p.substr(68, 2)), "0505");
        EXPECT_EQ(to_hex(p.substr(70, 5)), c.asc);
        EXPECT_EQ(to_hex(p.substr(75, 3)), "060102");

        // Read back through the description walk of the reader.
        ASSERT_EQ(set_stsd_box(stsd, e), 0);
        // 12 header + 4 entry count + the entry, whose header is already part of its 78 bytes.
        EXPECT_EQ(stsd->size, 16u + 78);
        const std::string file = ftyp() + box("moov", trak("soun", stsd.payload()));
        test_support::temp_dir d("mmp4_lib");
        test_support::write_file(d.file("a.mp4"), file);
        parsed_file pf(d.file("a.mp4"));
        ASSERT_EQ(pf.rc, 0);
        ASSERT_EQ(mp4_get_aac_configure(pf.f.root, &pf.f.aac), 0);
        ASSERT_EQ(pf.f.aac.adts.count, 1u);
        EXPECT_EQ(pf.f.aac.adts.list->sr_index, c.sr_index);
        EXPECT_EQ(pf.f.aac.adts.list->channels, c.channels);
        EXPECT_EQ(pf.f.aac.adts.list->object_type, 2u);
    }
    // AAC Main is MPEG-4 audio as well.
    node main_entry("mp4a", 0);
    ASSERT_EQ(set_aac_audio_sample_desc(main_entry, 1, 16000, 1, 8, 1), 0);
    EXPECT_EQ(to_hex(main_entry.payload().substr(55, 2)), "4015");
    // Object type 1 changes just the first five bits: 00001 1000 0001 000 = 0x0c08.
    EXPECT_EQ(to_hex(main_entry.payload().substr(70, 2)), "0c08");
    EXPECT_EQ(mp4_aac_sample_rate(11), 8000u);
    EXPECT_EQ(mp4_aac_sample_rate(12), 7350u);
    // 12 is the last index with a rate; beyond it the lookup answers 0 instead of reading past its
    // table.
    EXPECT_EQ(mp4_aac_sample_rate(13), 0u);
}

TEST(Mp4Layout, Avc1SampleEntry) {
    const std::string sps = "\x67\x42\xC0\x1E" + std::string(8, '\x11');
    const std::string pps = "\x68\xCE\x3C\x80";
    h264_conf conf({sps}, {pps}, 1280, 720);
    node e("avc1", 0);
    const char name[] = "abcdefghijklmnopqrstuvwxyz012";
    ASSERT_EQ(set_h264_visual_sample_desc(e, 1, name, 29, &conf.c), 0);
    // 86 bytes of visual entry plus a 35-byte avcC box: 8 header + 6 fixed + (2 + 12) for the SPS
    // + 1 PPS count + (2 + 4) for the PPS.
    EXPECT_EQ(e->size, 121u);
    const std::string p = e.payload();
    ASSERT_EQ(p.size(), 121u);
    EXPECT_EQ(p.substr(0, 8), be32(121) + "avc1");
    EXPECT_EQ(p.substr(14, 2), be16(1));
    EXPECT_EQ(p.substr(32, 4), be16(1280) + be16(720));
    EXPECT_EQ(p.substr(36, 8), be32(0x480000) + be32(0x480000));
    EXPECT_EQ(p.substr(48, 2), be16(1));
    // The name field is always 32 bytes wide: one length byte, the text, then zeros. Here that is
    // 1 + 29 + 2, and it is why a name may have at most 31 characters.
    EXPECT_EQ(p.substr(50, 32), std::string(1, char(29)) + name + std::string(2, '\0'));
    EXPECT_EQ(p.substr(82, 4), be16(0x18) + be16(0xFFFF));
    // Bytes 1 to 3 of the SPS are repeated as profile, compatibility and level. 0xFF is six set
    // bits plus 3, meaning 4-byte NAL lengths; 0xE1 is three set bits plus an SPS count of 1. Each
    // set has a 16-bit length in front.
    EXPECT_EQ(p.substr(86),
              be32(35) + "avcC" + "\x01\x42\xC0\x1E\xFF\xE1" + be16(12) + sps + "\x01" + be16(4) + pps);

    // Several sets in ring order, and the reader gets them back.
    h264_conf two({sps, "\x67\x4D\x00\x28\x22"s}, {pps, "\x68\x01"}, 320, 240);
    node e2("avc1", 0), stsd("stsd", 1);
    ASSERT_EQ(set_h264_visual_sample_desc(e2, 1, name, 29, &two.c), 0);
    // 15 is the avcC header, its 6 fixed bytes and the PPS count. The rest is each set with its
    // 2-byte length: SPS of 12 and 5 bytes, PPS of 4 and 2.
    EXPECT_EQ(e2->size, 86u + 15 + 14 + 7 + 6 + 4);
    ASSERT_EQ(set_stsd_box(stsd, e2), 0);
    test_support::temp_dir d("mmp4_lib");
    test_support::write_file(d.file("v.mp4"), ftyp() + box("moov", trak("vide", stsd.payload())));
    parsed_file pf(d.file("v.mp4"));
    ASSERT_EQ(pf.rc, 0);
    ASSERT_EQ(mp4_get_h264_configure(pf.f.root, &pf.f.h264), 0);
    ASSERT_EQ(pf.f.h264.sps.count, 2u);
    ASSERT_EQ(pf.f.h264.pps.count, 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(pf.f.h264.sps.list->next->data), 5),
              "\x67\x4D\x00\x28\x22"s);
    EXPECT_EQ(pf.f.h264.sps.list->width, 320u);
    EXPECT_EQ(pf.f.h264.pps.list->next->len, 2u);

    // Refused: empty rings, a name over 31, an SPS too short for the profile bytes, a set too
    // long for its 16-bit length.
    h264_conf no_pps({sps}, {}, 1, 1), short_sps({"\x67\x42"}, {pps}, 1, 1),
        huge({sps}, {std::string(70000, 'x')}, 1, 1);
    // One node takes all six refused calls, so the size and data checks at the end show that none
    // of them left something behind.
    node bad("avc1", 0);
    EXPECT_EQ(set_h264_visual_sample_desc(bad, 1, name, 29, &no_pps.c), MP4_ERR_PARAM);
    EXPECT_EQ(set_h264_visual_sample_desc(bad, 1, name, 32, &conf.c), MP4_ERR_PARAM);
    EXPECT_EQ(set_h264_visual_sample_desc(bad, 1, nullptr, 0, &conf.c), MP4_ERR_PARAM);
    EXPECT_EQ(set_h264_visual_sample_desc(bad, 1, name, 29, nullptr), MP4_ERR_PARAM);
    EXPECT_EQ(set_h264_visual_sample_desc(bad, 1, name, 29, &short_sps.c), MP4_ERR_PARAM);
    EXPECT_EQ(set_h264_visual_sample_desc(bad, 1, name, 29, &huge.c), MP4_ERR_PARAM);
    EXPECT_EQ(bad->size, 8u);
    EXPECT_EQ(bad->data, nullptr);
}

TEST(Mp4Layout, SampleTablesGrowEntryByEntry) {
    // One row per table type. fixed is the number of payload bytes before the first entry, width
    // the size of one entry. fixed is 8 for stsz because a common sample size, kept at 0 here,
    // stands before the entry count.
    struct tc {
        const char *type;
        uint64_t fixed, width;
        long (*add)(mp4_box *, uint64_t);
        std::string (*entry)(uint64_t);  // the bytes entry i must have
    };
    // The lambdas capture nothing, so they convert to the plain function pointers of tc. stsz gets
    // i + 1 because a sample size of 0 is refused, and co64 starts at 1 << 32 so that the upper
    // half of the offset is exercised.
    const tc cases[] = {
        {"stts", 4, 8, [](mp4_box *b, uint64_t i) { return set_stts_box(b, 1, i); },
         [](uint64_t i) { return be32(1) + be32(i); }},
        {"stsz", 8, 4, [](mp4_box *b, uint64_t i) { return set_stsz_box(b, i + 1); },
         [](uint64_t i) { return be32(i + 1); }},
        {"stco", 4, 4, [](mp4_box *b, uint64_t i) { return set_stco_box(b, uint32_t(i * 7)); },
         [](uint64_t i) { return be32(i * 7); }},
        {"co64", 4, 8, [](mp4_box *b, uint64_t i) { return set_co64_box(b, (1ull << 32) + i); },
         [](uint64_t i) { return be64((1ull << 32) + i); }},
        {"stsc", 4, 12, [](mp4_box *b, uint64_t i) { return set_stsc_box(b, i, 1, 1); },
         [](uint64_t i) { return be32(i) + be32(1) + be32(1); }},
        {"stss", 4, 4, [](mp4_box *b, uint64_t i) { return set_stss_box(b, i + 1); },
         [](uint64_t i) { return be32(i + 1); }},
    };
    for (const tc &c : cases) {
        node b(c.type, 1);
        const uint64_t n = 1000;
        for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(c.add(b, i), 0) << c.type;
        // For stco that is 12 + 4 + 1000 * 4 = 4016. size follows the entries in use, not the
        // buffer.
        EXPECT_EQ(b->size, 12 + c.fixed + n * c.width) << c.type;
        // The count is the last field before the entries, at offset 0 in most tables and at offset
        // 4 in stsz, hence fixed - 4.
        EXPECT_EQ(be32_at(b, c.fixed - 4), n) << c.type;
        EXPECT_GE(b->data_cap, c.fixed + n * c.width) << c.type;
        // Grown by doubling: never more than twice what is used.
        EXPECT_LT(b->data_cap, 2 * (c.fixed + n * c.width) + c.width) << c.type;
        // Writing goes by size, so the spare room left by the doubling must not reach the output;
        // the length check covers that.
        const std::string w = written(b, 1);
        ASSERT_EQ(w.size(), b->size) << c.type;
        for (uint64_t i : {uint64_t(0), uint64_t(1), n / 2, n - 1})
            EXPECT_EQ(w.substr(12 + c.fixed + i * c.width, c.width), c.entry(i)) << c.type << " entry " << i;
    }
    node stsz("stsz", 1);
    ASSERT_EQ(set_stsz_box(stsz, 5), 0);
    EXPECT_EQ(written(stsz, 1), be32(24) + "stsz" + be32(0) + be32(0) + be32(1) + be32(5));
}

TEST(Mp4Layout, TableSizeMismatchIsReportedAndTheAppendGoesOn) {
    test_support::log_capture cap;
    node stts("stts", 1), stsz("stsz", 1);
    ASSERT_EQ(set_stts_box(stts, 1, 40), 0);
    ASSERT_EQ(set_stsz_box(stsz, 40), 0);
    // Baseline: appends to tables whose size and entry count agree report nothing.
    EXPECT_EQ(cap.count("inner error"), 0u);
    // One entry makes 12 + 4 + 8 = 24, so the size is now 27. The next append warns on entry with
    // 27 and one entry, adds its 8 bytes, and warns on leaving with 35 and two: the wrong size is
    // reported and carried along, not corrected.
    stts->size += 3;
    ASSERT_EQ(set_stts_box(stts, 1, 40), 0);
    EXPECT_TRUE(cap.any_contains("warn: set_stts_box() enter inner error, stts.size[27] entrys[1]."));
    EXPECT_TRUE(cap.any_contains("warn: set_stts_box() leave inner error, stts.size[35] entrys[2]."));
    EXPECT_EQ(be32_at(stts, 0), 2u);
    stsz->size = 99;
    ASSERT_EQ(set_stsz_box(stsz, 40), 0);
    EXPECT_TRUE(cap.any_contains("warn: set_stsz_box() enter inner error, stsz.size[99] entrys[1]."));
}

TEST(Mp4Layout, TimeToSampleRuns) {
    struct tc {
        const char *what;
        std::vector<uint32_t> deltas;
        std::string want;  // entries after the merge as "count:delta,"
    };
    // Just neighbouring equal deltas are merged, so a value that comes back later opens a new run,
    // as in "back and forth". A lone sample is a case of its own: its delta becomes 0.
    const tc cases[] = {
        {"three samples at 1000, 1040, 1080", {62, 40, 40}, "1:62,2:40,"},
        {"a single sample", {62}, "1:0,"},
        {"all equal", {40, 40, 40, 40}, "4:40,"},
        {"back and forth", {62, 40, 40, 62, 62, 40}, "1:62,2:40,2:62,1:40,"},
        {"first equals the rest", {33, 33, 34}, "2:33,1:34,"},
    };
    for (const tc &c : cases) {
        node stts("stts", 1);
        // Appending does not merge: each call adds an entry with count 1, and the runs come about
        // in mp4_adjust_stts.
        for (uint32_t d : c.deltas) ASSERT_EQ(set_stts_box(stts, 1, d), 0);
        ASSERT_EQ(mp4_adjust_stts(stts), 0);
        const uint64_t runs = be32_at(stts, 0);
        std::string got;
        for (uint64_t i = 0; i < runs; ++i)
            got += std::to_string(be32_at(stts, 4 + 8 * i)) + ":" + std::to_string(be32_at(stts, 8 + 8 * i)) +
                   ",";
        EXPECT_EQ(got, c.want) << c.what;
        // The merge also shrinks the box. Deltas 62, 40, 40 take 16 + 3 * 8 = 40 bytes before and
        // 16 + 2 * 8 = 32 after, so a parent's size may be summed after the merge but not before.
        EXPECT_EQ(stts->size, 16 + 8 * runs) << c.what;
        EXPECT_EQ(written(stts, 1).size(), stts->size) << c.what;
    }
    // A table that never got a sample has no payload, not even an entry count; the merge accepts
    // it and leaves the bare 12-byte header.
    node empty("stts", 1);
    ASSERT_EQ(mp4_adjust_stts(empty), 0);
    EXPECT_EQ(empty->size, 12u);
}

TEST(Mp4Layout, StscHasOneEntryAndSkipGrows) {
    node stsc("stsc", 1), skip("skip", 0);
    ASSERT_EQ(set_stsc_box(stsc, 1, 1, 1), 0);
    EXPECT_EQ(written(stsc, 1), be32(28) + "stsc" + be32(0) + be32(1) + be32(1) + be32(1) + be32(1));
    // Raises the size without providing bytes to match: writing the box gives just its 8-byte
    // header, and the writer has to move past the body itself.
    ASSERT_EQ(set_skip_box(skip, 654324 - 8), 0);
    EXPECT_EQ(skip->size, 654324u);
    EXPECT_EQ(written(skip, 0), be32(654324) + "skip");
}

TEST(Mp4Layout, BoxWriteFaults) {
    node full("stsz", 1), cont("moov", 0);
    // Starts at a value other than 0, so that the 0 expected below must have come from the write.
    long rc = 1;
    EXPECT_EQ(written(cont, 0, &rc), be32(8) + "moov");
    EXPECT_EQ(rc, 0);
    // A node whose size claims more payload than it holds is not written.
    full->size = 40;
    test_support::log_capture cap;
    EXPECT_EQ(written(full, 1, &rc), "");
    EXPECT_EQ(rc, MP4_ERR_PARAM);
    full->size = 12;
    EXPECT_EQ(written(full, 1, &rc), be32(12) + "stsz" + be32(0));
    // A stream that refuses writes.
    FILE *ro = std::fopen("/dev/null", "r");
    ASSERT_NE(ro, nullptr);
    EXPECT_EQ(mp4_box_write(ro, cont, 0), MP4_ERR_WRITE);
    EXPECT_TRUE(cap.any_contains("err: mp4_box_write() failed."));
    // mp4_write_box: found and written, missing, failed.
    mp4_box *out = nullptr;
    mp4_box_append(cont, full.b);
    EXPECT_EQ(mp4_write_box(cont, &out, ro, "stsz", 1), MP4_ERR_WRITE);
    // The box found is handed back even when writing it failed, so a caller can tell this from a
    // missing box by the return code.
    EXPECT_EQ(out, full.b);
    EXPECT_TRUE(cap.any_contains("err: mp4_write_box() failed."));
    EXPECT_EQ(mp4_write_box(cont, &out, ro, "stco", 1), MP4_ERR_NO_BOX);
    std::fclose(ro);
    // cont and full each destroy their own box at the end of the scope, so the link between them
    // has to go first.
    mp4_box_unlink(full.b);
    EXPECT_EQ(cont->count, 0);
}

}  // namespace

namespace {

// A whole file laid out as the recorder lays it out, made only with the builders of this
// library and the H.264 samples of a file ffmpeg made; ffprobe and ffmpeg then read it.
class Mp4LayoutFile : public ::testing::Test {
  protected:
    test_support::temp_dir dir{"mmp4_layout"};
    std::string src;
    void SetUp() override {
        // 0.48 s at 25 frames per second gives the 12 samples the test counts on. Without B-frames
        // decoding order is display order, so stts alone describes the timing; a key frame
        // interval of 4 makes the file carry an stss table.
        src = dir.file("src.mp4");
        int rc = 0;
        test_support::run(
            "ffmpeg -v error -y -f lavfi -i testsrc=size=128x96:rate=25 -t 0.48 -c:v libx264 -bf 0 -g 4 "
            "-pix_fmt yuv420p " +
                src + " 2>&1",
            &rc);
        // Without a usable ffmpeg the test is skipped and not failed; after a skip in SetUp the
        // test body does not run.
        if (rc != 0 || !test_support::exists(src)) GTEST_SKIP() << "ffmpeg could not make the source file";
    }
};

// One frame as it lies in the file, cut out by offset and size with nothing converted, so it can
// be copied into a new mdat unchanged.
struct sample {
    std::string bytes;
    bool key;
};

// The samples of the first track of a file: sizes from stsz, chunks from stsc and stco, keys
// from stss.
std::vector<sample> samples_of(const std::string &path, mp4_h264_conf *h264, parsed_file &p) {
    std::vector<sample> out;
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(mp4_get_h264_configure(p.f.root, h264), 0);
    mp4_box *stbl = at(p.f.root, {"moov", "trak", "mdia", "minf", "stbl"});
    mp4_box *stsz = mp4_box_find(stbl, "stsz"), *stco = mp4_box_find(stbl, "stco"),
            *stss = mp4_box_find(stbl, "stss"), *stsc = mp4_box_find(stbl, "stsc");
    // A missing table gives an empty list, which the caller's check on the number of samples then
    // turns into a failure.
    if (!stsz || !stco || !stss || !stsc) return out;
    const std::string file = test_support::read_file(path);
    // The stsz count is at offset 4, behind the common sample size. The sizes are then read one
    // per sample, so the source file must have that common size at 0.
    const uint64_t n = be32_at(stsz, 4), keys = be32_at(stss, 0), chunks = be32_at(stco, 0),
                   runs = be32_at(stsc, 0);
    // stss numbers samples from 1, hence the extra element and the key[i + 1] below, where i
    // counts from 0.
    std::vector<bool> key(n + 1, false);
    for (uint64_t i = 0; i < keys; ++i) key[be32_at(stss, 4 + 4 * i)] = true;
    uint64_t i = 0;
    for (uint64_t c = 1; c <= chunks; ++c) {
        uint64_t per = 0;
        // A run holds from its first chunk until the next run begins, so the last one starting at
        // or before c wins. With runs (1, 3) and (4, 2), chunk 3 holds three samples and chunk 5
        // holds two.
        for (uint64_t r = 0; r < runs; ++r)
            if (be32_at(stsc, 4 + 12 * r) <= c) per = be32_at(stsc, 8 + 12 * r);
        // c counts from 1, so 4 * c already skips the 4-byte entry count: chunk 1 is at offset 4.
        uint64_t off = be32_at(stco, 4 * c);
        // Samples of a chunk lie back to back, so off moves on by each length. The test on i keeps
        // a run that promises more samples than stsz lists from reading past the table.
        for (uint64_t k = 0; k < per && i < n; ++k, ++i) {
            const uint64_t len = be32_at(stsz, 8 + 4 * i);
            out.push_back({file.substr(off, len), key[i + 1]});
            off += len;
        }
    }
    return out;
}

mp4_box *add(mp4_box *parent, const char *type, int full) {
    mp4_box *b = nullptr;
    // The new box gets its parent here and is put into the child list by the append below. From
    // then on the tree owns it, and it goes when the root is destroyed.
    EXPECT_EQ(new_box(&b, parent, type, full), 0);
    mp4_box_append(parent, b);
    return b;
}

TEST_F(Mp4LayoutFile, BuiltFileReadsBackThroughFfprobe) {
    parsed_file in(src);
    mp4_h264_conf h264{};
    const std::vector<sample> samples = samples_of(src, &h264, in);
    ASSERT_EQ(samples.size(), 12u);
    // Picture size as the SPS parser of the engine would give it.
    h264.sps.list->width = 128;
    h264.sps.list->height = 96;

    mp4_file f{};
    ASSERT_EQ(mp4_file_create_fixed_head(&f), 0);
    mp4_box *root = f.root, *moov = at(root, {"moov"});
    mp4_box *trak = add(moov, "trak", 0), *tkhd = add(trak, "tkhd", 1), *mdia = add(trak, "mdia", 0);
    mp4_box *mdhd = add(mdia, "mdhd", 1), *hdlr = add(mdia, "hdlr", 1), *minf = add(mdia, "minf", 0);
    mp4_box *vmhd = add(minf, "vmhd", 1), *dinf = add(minf, "dinf", 0), *stbl = add(minf, "stbl", 0);
    mp4_box *dref = add(dinf, "dref", 1);
    mp4_box *stsd = add(stbl, "stsd", 1), *stts = add(stbl, "stts", 1), *stsc = add(stbl, "stsc", 1);
    mp4_box *stco = add(stbl, "stco", 1), *stsz = add(stbl, "stsz", 1), *stss = add(stbl, "stss", 1);
    const char text[] = "abcdefghijklmnopqrstuvwxyz012";
    {
        mp4_box *url = nullptr;
        ASSERT_EQ(new_box(&url, nullptr, "url ", 1), 0);
        ASSERT_EQ(set_url_box(url, 0, text, 29), 0);
        ASSERT_EQ(set_dref_box(dref, url), 0);
        // The dref payload already has the bytes of the url box, so the box itself can go; it was
        // never appended to the tree. The avc1 entry is handled the same way further down.
        mp4_box_destroy(url);
    }
    // Samples 40 ms apart from tick 1000: the first delta is the 62 ms lead.
    std::string data;
    // 938 is 1000 - 62, the tick the first delta is measured from.
    uint64_t last = 938, first = 938, n = 0;
    for (const sample &s : samples) {
        // n is raised here, so from this line on it is the sample's number counted from 1, as stss
        // wants it.
        const uint64_t tick = 1000 + 40 * n++;
        ASSERT_EQ(set_stsz_box(stsz, s.bytes.size()), 0);
        // Each sample is a chunk of its own. Its offset is the start of the mdat payload plus the
        // bytes gathered so far, so data must be extended after this call and not before.
        ASSERT_EQ(set_stco_box(stco, uint32_t(MP4_HEADER_RESERVE + data.size())), 0);
        ASSERT_EQ(set_stts_box(stts, 1, tick - last), 0);
        if (s.key) {
            ASSERT_EQ(set_stss_box(stss, n), 0);
        }
        data += s.bytes;
        last = tick;
    }
    const uint64_t duration = last - first;
    // The last tick is 1000 + 11 * 40 = 1440, and 1440 - 938 = 502. At a timescale of 1000 this is
    // the 0.502 s ffprobe reports below.
    ASSERT_EQ(duration, 62u + 11 * 40);
    // Finalising, sizes as the layout sums them.
    mp4_box *avc1 = nullptr;
    ASSERT_EQ(new_box(&avc1, nullptr, "avc1", 0), 0);
    ASSERT_EQ(set_h264_visual_sample_desc(avc1, 1, text, 29, &h264), 0);
    ASSERT_EQ(set_stsd_box(stsd, avc1), 0);
    mp4_box_destroy(avc1);
    // Has to come before the sizes are summed: twelve entries shrink to two runs, and stts goes
    // from 112 to 32 bytes.
    ASSERT_EQ(mp4_adjust_stts(stts), 0);
    // A single run is enough for the whole track: from chunk 1 on, one sample per chunk.
    ASSERT_EQ(set_stsc_box(stsc, 1, 1, 1), 0);
    // Containers hold just their 8 header bytes so far. Sizes are added from the inside out, stbl
    // and dinf, then minf, mdia, trak and moov, because each sum needs the final sizes of its
    // children. Running one of these lines twice would count the children twice.
    stbl->size += stsd->size + stts->size + stsc->size + stsz->size + stco->size + stss->size;
    dinf->size += dref->size;
    ASSERT_EQ(set_vmhd_box(vmhd), 0);
    minf->size += stbl->size + dinf->size + vmhd->size;
    ASSERT_EQ(set_hdlr_box(hdlr, 0, "vide", "author:vantorelbuskan", 21), 0);
    ASSERT_EQ(set_mdhd_box(mdhd, 0, 1000, duration, 0x15C7), 0);
    mdia->size += minf->size + hdlr->size + mdhd->size;
    ASSERT_EQ(set_tkhd_box(tkhd, 0, 1, duration, 0, 128, 96), 0);
    trak->size += mdia->size + tkhd->size;
    mp4_box *mvhd = at(moov, {"mvhd"});
    ASSERT_EQ(set_mvhd_box(mvhd, 0, 1000, duration, 2), 0);
    moov->size += mvhd->size + trak->size;
    mp4_box *ftyp = at(root, {"ftyp"}), *skip = at(root, {"skip"});
    ASSERT_EQ(set_ftyp_box(ftyp, "isom", 4, 0, "isom", 4), 0);
    // skip fills the space between moov and the fixed start of the sample data. The two 8s leave
    // room for the wide and mdat headers, and skip->size, still 8 at this point, is its own
    // header, which the call counts already.
    ASSERT_EQ(set_skip_box(skip, MP4_HEADER_RESERVE - 8 - ftyp->size - moov->size - 8 - skip->size), 0);
    EXPECT_EQ(skip->size, MP4_HEADER_RESERVE - 16 - 20 - moov->size);

    const std::string out = dir.file("out.mp4");
    FILE *fp = std::fopen(out.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(mp4_box_write(fp, ftyp, 0), 0);
    // Writing ftyp with 0 gave the header alone; its 12 payload bytes are brand, version and one
    // compatible brand.
    ASSERT_EQ(std::fwrite(ftyp->data, 1, 12, fp), 12u);
    ASSERT_EQ(mp4_box_write(fp, moov, 0), 0);
    ASSERT_EQ(mp4_box_write(fp, mvhd, 1), 0);
    ASSERT_EQ(mp4_box_write(fp, trak, 0), 0);
    // Depth first, each container ahead of its contents, since a reader takes the bytes after a
    // container header as its children. 0 writes a bare header for containers, 1 adds version,
    // flags and payload.
    for (auto [b, full] : {std::pair{tkhd, 1},
                           {mdia, 0},
                           {mdhd, 1},
                           {hdlr, 1},
                           {minf, 0},
                           {vmhd, 1},
                           {dinf, 0},
                           {dref, 1},
                           {stbl, 0},
                           {stsd, 1},
                           {stts, 1},
                           {stsc, 1},
                           {stsz, 1},
                           {stco, 1},
                           {stss, 1}})
        ASSERT_EQ(mp4_box_write(fp, b, full), 0) << std::string(b->type, 4);
    ASSERT_EQ(mp4_box_write(fp, skip, 0), 0);
    // Jumps over the body of skip, for which no bytes were written. wide and mdat take the last 16
    // bytes of the reserve, so the samples begin exactly at MP4_HEADER_RESERVE, where the stco
    // offsets point.
    ASSERT_EQ(fseeko(fp, MP4_HEADER_RESERVE - 16, SEEK_SET), 0);
    mp4_box *wide = at(root, {"wide"}), *mdat = at(root, {"mdat"});
    // Must be done before the mdat header is written, as the size goes out with it.
    mdat->size += data.size();
    ASSERT_EQ(mp4_box_write(fp, wide, 0), 0);
    ASSERT_EQ(mp4_box_write(fp, mdat, 0), 0);
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), fp), data.size());
    std::fclose(fp);
    // Frees the whole tree, so the box pointers taken from it above are invalid from here on.
    mp4_box_destroy(f.root);
    mp4_h264_conf_release(&h264);

    // The top level as an independent walk sees it.
    auto top = test_support::python(R"(
import struct
d=open(')" + out + R"(','rb').read(); o=0
while o<len(d):
    s,t=struct.unpack('>I4s',d[o:o+8]); print(o,t.decode(),s); o+=s
)");
    // The walk gets from box to box by their sizes alone, so five lines and the expected offsets
    // of wide and mdat mean that ftyp, moov and skip add up exactly to 0x9FFF0 bytes.
    ASSERT_EQ(top.size(), 5u);
    EXPECT_EQ(top[0], "0 ftyp 20");
    EXPECT_EQ(top[3], std::to_string(0x9FFF0) + " wide 8");
    EXPECT_EQ(top[4], std::to_string(0x9FFF8) + " mdat " + std::to_string(8 + data.size()));

    const std::string probe = test_support::run(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
        "stream=codec_name,width,height,nb_read_frames,duration -of csv=p=0 " +
        out);
    // -count_frames makes ffprobe decode the stream, so 12 is the number of frames really read and
    // not a figure taken from the tables.
    EXPECT_EQ(test_support::lines_of(probe).at(0), "h264,128,96,0.502000,12") << probe;
    int rc = 0;
    // Decodes the whole file and throws the result away. With -v error any output is a complaint,
    // so the text has to be empty besides the exit code being 0.
    const std::string errors = test_support::run("ffmpeg -v error -i " + out + " -f null - 2>&1", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(errors, "");

    // And this library reads its own file back.
    parsed_file back(out);
    ASSERT_EQ(back.rc, 0);
    EXPECT_EQ(mp4_format_type_is_exist(back.f.root, "avc1", 4), 1);
    ASSERT_EQ(mp4_get_h264_configure(back.f.root, &back.f.h264), 0);
    // The picture size set by hand on the SPS before building has made the trip through the file
    // and back.
    EXPECT_EQ(back.f.h264.sps.list->width, 128u);
    mp4_box *st = at(back.f.root, {"moov", "trak", "mdia", "minf", "stbl", "stts"});
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(be32_at(st, 0), 2u);  // (1, 62), (11, 40)
    EXPECT_EQ(be32_at(st, 4), 1u);
    EXPECT_EQ(be32_at(st, 8), 62u);
    EXPECT_EQ(be32_at(st, 12), 11u);
    EXPECT_EQ(be32_at(st, 16), 40u);
}

}  // namespace
