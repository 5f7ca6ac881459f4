/*
 * Checks the SDP writer sdp_h264_create and the readers get_sps_pps and get_audio_config, down to
 * exact text, return codes and log messages. Input for the writer goes through make_desc, which
 * borrows strings into a description, and create, which turns that description into an owned
 * string or a return code in angle brackets. For the readers, sets and audio_config supply buffers
 * larger than the limits and filled with known bytes, so that a stray write or an unset result
 * shows. One test feeds written text back to the readers and to sdp_create, and another runs the
 * audio reader from several threads. Allocation failures are armed per thread, right before the
 * call under test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mcore/basex.h"
#include "mcore/test_support.h"
#include "msdp/sdp.h"
#include "msdp/sdp_internal.h"

using test_support::from_hex;
using test_support::to_hex;

namespace {

// SPS 67 42 00 1F ... (Baseline, level 3.1), PPS and an AAC-LC 16 kHz mono config.
const std::string kSps = from_hex("6742001fe902c12c80");
// Four bytes, so its base64 form needs two padding characters (aM48gA==), while the nine bytes of
// kSps need none.
const std::string kPps = from_hex("68ce3c80");
const std::string kConfig = from_hex("1408");

const uint8_t *bytes(const std::string &s) {
    return reinterpret_cast<const uint8_t *>(s.data());
}

// The strings must outlive the description.
sdp_h264_desc make_desc(const std::string &sps, const std::string &pps, const std::string &config) {
    // Static, because the description returned below keeps pointers to both arrays after this
    // function has ended. Their lengths leave out the closing NUL: 14 and 6.
    static const char origin[] = "Vantorelbuskan";
    static const char name[] = "sample";
    sdp_h264_desc d{};
    d.origin_len = sizeof origin - 1;
    d.origin = origin;
    d.name_len = sizeof name - 1;
    d.name = name;
    d.pps_len = pps.size();
    // An empty string still has a non-null data(), so it is turned into a null pointer here. A
    // case passes "" to describe a set or config that is absent.
    d.pps = pps.empty() ? nullptr : bytes(pps);
    d.sps_len = sps.size();
    d.sps = sps.empty() ? nullptr : bytes(sps);
    d.frame_rate = 10;
    d.video_payload_type = 96;
    d.config_len = config.size();
    d.config = config.empty() ? nullptr : bytes(config);
    d.audio_payload_type = 97;
    return d;
}

// The text of sdp_h264_create, or "<rc>" when it fails.
std::string create(const sdp_h264_desc &d) {
    // Starts as null so that the failure branch can check that no text was handed out along with
    // an error code.
    char *text = nullptr;
    uint64_t len = 0;
    const int64_t rc = sdp_h264_create(&d, &text, &len);
    if (rc != 0) {
        EXPECT_EQ(text, nullptr);
        return "<" + std::to_string(rc) + ">";
    }
    // The reported length leaves out the closing NUL, and the text holds no NUL before it.
    EXPECT_EQ(std::strlen(text), len);
    std::string s(text, len);
    // The text belongs to the caller and goes back through sdp_h264_destroy, after the copy into s
    // has been made.
    EXPECT_EQ(sdp_h264_destroy(text), 0);
    return s;
}

// Padded base64 takes 4 characters for every started group of 3 bytes, so twice the size plus 8 is
// enough: 200 bytes give 268 characters in a buffer of 408. The string is then cut to the count
// returned, and an encoding error gives an empty string.
std::string base64(const std::string &b) {
    std::string out(b.size() * 2 + 8, '\0');
    const int64_t n = basex_encode(b.data(), int64_t(b.size()), out.data(), int64_t(out.size()), 0,
                                   BASEX_ALPHABET_BASE64 | BASEX_FLAG_PAD);
    out.resize(n < 0 ? 0 : size_t(n));
    return out;
}

const std::string kHeader = "v=0\r\no=Vantorelbuskan\r\ns=sample\r\n";
// What kSps and kPps must turn into: 42001F is bytes 1 to 3 of the SPS, and the two base64 values
// are the SPS and the PPS, in that order.
const std::string kVideo =
    "m=video 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=framerate:10\r\n"
    "a=fmtp:96 profile-level-id=42001F; packetization-mode=1; sprop-parameter-sets=Z0IAH+kCwSyA,aM48gA==\r\n"
    "a=control:trackID=1\r\n";
const std::string kAudio =
    "m=audio 0 RTP/AVP 97\r\n"
    "a=rtpmap:97 mpeg4-generic/16000/1\r\n"
    "a=fmtp:97 "
    "profile-level-id=15;mode=AAC-lbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1408\r\n"
    "a=control:trackID=2\r\n";

// Receives the result of get_sps_pps. The length 999 marks a set that was not written, as the
// reader already refuses sets of 200 bytes. The 8 extra bytes behind each buffer keep their fill
// value unless something writes past the limit. The two fill values differ, so a failure shows
// which buffer was hit.
struct sets {
    uint64_t sps_len = 999, pps_len = 999;
    uint8_t sps[SDP_H264_PARAM_SET_MAX + 8], pps[SDP_H264_PARAM_SET_MAX + 8];
    sets() {
        std::memset(sps, 0xAA, sizeof sps);
        std::memset(pps, 0xBB, sizeof pps);
    }
    // Does not reset the fields first: a second read on the same object keeps the earlier values
    // wherever the reader writes nothing.
    int64_t read(const std::string &text) {
        return get_sps_pps(text.data(), text.size(), &sps_len, sps, &pps_len, pps);
    }
    std::string sps_hex() const { return sps_len == 999 ? "unset" : to_hex(sps, sps_len); }
    std::string pps_hex() const { return pps_len == 999 ? "unset" : to_hex(pps, pps_len); }
};

// The config of get_audio_config as hexadecimal, or "<rc>".
std::string audio_config(const std::string &text) {
    // Four bytes more than the limit, so that buf[len] below is still inside the array when a
    // config fills the limit exactly.
    uint8_t buf[SDP_AAC_CONFIG_MAX + 4];
    std::memset(buf, 0xCC, sizeof buf);
    uint64_t len = 999;
    const int64_t rc = get_audio_config(text.data(), text.size(), &len, buf);
    if (rc != 0) {
        // A failed read must leave the caller's length as it was.
        EXPECT_EQ(len, 999u);
        return "<" + std::to_string(rc) + ">";
    }
    EXPECT_LE(len, SDP_AAC_CONFIG_MAX);
    // The byte right behind the config keeps its fill value, so the reader adds no terminator
    // there.
    EXPECT_EQ(buf[len], 0xCC);
    return to_hex(buf, len);
}

// The value passed in starts with the payload type, as in "97 config=1408". The video section
// carries config=ffff as a decoy: a reader that took the first fmtp line of the text instead of
// the audio one would return ffff.
std::string audio_sdp(const std::string &fmtp_value) {
    return "v=0\r\nm=video 0 RTP/AVP 96\r\na=fmtp:96 config=ffff\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 "
           "x\r\na=fmtp:" +
           fmtp_value + "\r\na=control:trackID=2\r\n";
}

}  // namespace

// The video section needs both the SPS and the PPS, the audio section just the config, and the
// header is written even when neither section is. Whole texts are compared, so section order and
// line ends count too.
TEST(SdpH264Create, ExactSections) {
    struct {
        std::string sps, pps, config, want;
    } cases[] = {
        {kSps, kPps, kConfig, kHeader + kVideo + kAudio},
        {"", kPps, kConfig, kHeader + kAudio},
        {kSps, "", kConfig, kHeader + kAudio},
        {kSps, kPps, "", kHeader + kVideo},
        {"", "", "", kHeader},
        // Only the video section reads the SPS: a short one alone is never looked at.
        {from_hex("67"), "", kConfig, kHeader + kAudio},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(to_hex(c.sps) + " " + to_hex(c.pps) + " " + to_hex(c.config));
        EXPECT_EQ(create(make_desc(c.sps, c.pps, c.config)), c.want);
    }
}

TEST(SdpH264Create, ValuesAsGiven) {
    // Upper-case profile-level-id from bytes 1 to 3, lower-case config digits, numbers as given;
    // the audio line announces 16000 Hz mono whatever the config says (here 44.1 kHz stereo).
    const std::string sps = from_hex("6764a0ff00"), pps = from_hex("68"), config = from_hex("12100aff");
    sdp_h264_desc d = make_desc(sps, pps, config);
    d.frame_rate = 25;
    d.video_payload_type = 100;
    // Payload types are printed as signed numbers with no range check, which is why -1 appears in
    // all three places of the audio section.
    d.audio_payload_type = -1;
    const std::string t = create(d);
    EXPECT_NE(t.find("m=video 0 RTP/AVP 100\r\na=rtpmap:100 H264/90000\r\na=framerate:25\r\na=fmtp:100 "
                     "profile-level-id=64A0FF;"),
              std::string::npos)
        << t;
    // Covers both padding lengths: the 5 bytes 6764a0ff00 leave a group of two and end in one "=",
    // the single byte 68 ends in two. The padding must stay in front of the comma and the line
    // end.
    EXPECT_NE(t.find("sprop-parameter-sets=Z2Sg/wA=,aA==\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("m=audio 0 RTP/AVP -1\r\na=rtpmap:-1 mpeg4-generic/16000/1\r\na=fmtp:-1 "),
              std::string::npos)
        << t;
    EXPECT_NE(t.find(";config=12100aff\r\n"), std::string::npos) << t;

    // Origin and session name stop at their length or at a NUL, whichever comes first.
    d = make_desc("", "", "");
    d.origin_len = 4;
    d.name_len = 100;
    EXPECT_EQ(create(d), "v=0\r\no=Vant\r\ns=sample\r\n");
    // A null origin is accepted with length 0, and the "o=" line is still written, with nothing
    // after it.
    d.origin = nullptr;
    d.origin_len = 0;
    EXPECT_EQ(create(d), "v=0\r\no=\r\ns=sample\r\n");
}

TEST(SdpH264Create, Failures) {
    test_support::log_capture log;
    // An arbitrary non-null marker, compared again below: a call refused for its arguments must
    // not touch the output pointer. It is not a real address and must not be read or released.
    char *text = reinterpret_cast<char *>(1);
    uint64_t len = 0;
    const sdp_h264_desc d = make_desc(kSps, kPps, kConfig);
    EXPECT_EQ(sdp_h264_create(nullptr, &text, &len), -2);
    EXPECT_EQ(sdp_h264_create(&d, nullptr, &len), -2);
    EXPECT_EQ(sdp_h264_create(&d, &text, nullptr), -2);
    EXPECT_EQ(log.count("err: sdp_h264_create() failed. sdp_h264.cpp, "), 3u);
    EXPECT_EQ(text, reinterpret_cast<char *>(1));

    // Bytes 1 to 3 of the SPS name the profile: a shorter SPS is refused, not over-read.
    for (const char *sps : {"67", "6742", "674200"})
        EXPECT_EQ(create(make_desc(from_hex(sps), kPps, kConfig)), "<-2>") << sps;
    // Four bytes are the shortest SPS accepted, since byte 3 is the last one the profile needs.
    EXPECT_EQ(create(make_desc(from_hex("6742001f"), kPps, "")).find("profile-level-id=42001F;") !=
                  std::string::npos,
              true);

    log.clear();
    // The counter runs on over the calls made above, so just the difference tells what the next
    // call requests.
    const uint64_t before = sdp__alloc_counts();
    sdp__alloc_fail_nth(1);
    EXPECT_EQ(create(d), "<-1>");
    // Refused requests are counted too, so a difference of one means the writer gave up after the
    // failed allocation without trying another.
    EXPECT_EQ(sdp__alloc_counts(), before + 1);
    EXPECT_EQ(log.count("err: sdp_h264_create() alloc memory failed. sdp_h264.cpp:"), 1u);
}

// A value must be closed by ";", CR or LF; one that runs into the end of the text gives -2, as
// does a set that is too long. A missing "sprop-parameter-sets=" gives -1, also when the name is
// there without its "=". An empty set is no error: the call returns 0 and leaves that set's length
// alone, so callers must preset the lengths to tell the difference.
TEST(SdpSpsPps, Values) {
    const std::string sps_b64 = base64(kSps), pps_b64 = base64(kPps);
    const std::string big = std::string(SDP_H264_PARAM_SET_MAX, 'x');
    struct {
        std::string text;
        int64_t rc;
        std::string sps, pps;  // hexadecimal, or "unset"
    } cases[] = {
        {"a=fmtp:96 sprop-parameter-sets=" + sps_b64 + "," + pps_b64 + ";\r\n", 0, to_hex(kSps),
         to_hex(kPps)},
        {"a=fmtp:96 sprop-parameter-sets=" + sps_b64 + ",  " + pps_b64 + "; profile-level-id=42001F\n", 0,
         to_hex(kSps), to_hex(kPps)},
        {"sprop-parameter-sets=" + sps_b64 + "," + pps_b64 + "\r\n", 0, to_hex(kSps), to_hex(kPps)},
        // An SPS alone, ended by the line: the PPS stays as it was, also with LF ends where the
        // next line must not be taken for a PPS.
        {"sprop-parameter-sets=" + sps_b64 + "\r\na=control:trackID=1\r\n", 0, to_hex(kSps), "unset"},
        {"sprop-parameter-sets=" + sps_b64 + "\na=control:trackID=1\n", 0, to_hex(kSps), "unset"},
        {"sprop-parameter-sets=" + sps_b64 + "\r", 0, to_hex(kSps), "unset"},
        {"sprop-parameter-sets=," + pps_b64 + ";", 0, "unset", to_hex(kPps)},
        {"sprop-parameter-sets=,;", 0, "unset", "unset"},
        // The first occurrence counts.
        {"sprop-parameter-sets=" + sps_b64 + ",\nsprop-parameter-sets=AAAA,AAAA;\n", 0, to_hex(kSps),
         "unset"},
        // Sets of exactly the record's size fit.
        {"sprop-parameter-sets=" + base64(big) + "," + base64(big) + ";", 0, to_hex(big), to_hex(big)},
        {"a=fmtp:96 packetization-mode=1\r\n", -1, "unset", "unset"},
        {"sprop-parameter-sets", -1, "unset", "unset"},
        // Values that run to the end of the text.
        {"sprop-parameter-sets=" + sps_b64, -2, "unset", "unset"},
        {"sprop-parameter-sets=" + sps_b64 + "," + pps_b64, -2, "unset", "unset"},
        // One byte too many in either set: nothing is written.
        {"sprop-parameter-sets=" + base64(big + "y") + "," + pps_b64 + ";", -2, "unset", "unset"},
        {"sprop-parameter-sets=" + sps_b64 + "," + base64(big + "y") + ";", -2, "unset", "unset"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh record for each case, as the lengths and fill bytes of an earlier case would
        // hide what this one wrote.
        sets s;
        EXPECT_EQ(s.read(c.text), c.rc);
        EXPECT_EQ(s.sps_hex(), c.sps);
        EXPECT_EQ(s.pps_hex(), c.pps);
        // Nothing is written past the record's size.
        EXPECT_EQ(s.sps[SDP_H264_PARAM_SET_MAX], 0xAA);
        EXPECT_EQ(s.pps[SDP_H264_PARAM_SET_MAX], 0xBB);
    }
}

TEST(SdpSpsPps, FailureMessages) {
    test_support::log_capture log;
    sets s;
    const std::string over = "sprop-parameter-sets=" + base64(std::string(200, 'x'));
    EXPECT_EQ(s.read(over + ",aM48gA==;"), -2);
    EXPECT_EQ(log.count("err: get_sps_pps() failed with overflow sps. sdp_h264.cpp:"), 1u);
    // The SPS has to be valid here, or the overflow would be reported for it and not for the PPS.
    EXPECT_EQ(s.read("sprop-parameter-sets=aM48gA==," + base64(std::string(200, 'x')) + ";"), -2);
    EXPECT_EQ(log.count("err: get_sps_pps() failed with overflow pps. sdp_h264.cpp:"), 1u);
    EXPECT_EQ(s.read("nothing"), -1);
    EXPECT_EQ(log.count("err: get_sps_pps() failed not found. sdp_h264.cpp:"), 1u);
    EXPECT_EQ(get_sps_pps(nullptr, 5, &s.sps_len, s.sps, &s.pps_len, s.pps), -2);
    EXPECT_EQ(get_sps_pps("x", 1, &s.sps_len, nullptr, &s.pps_len, s.pps), -2);
    EXPECT_EQ(get_sps_pps("x", 1, &s.sps_len, s.sps, nullptr, s.pps), -2);
    EXPECT_EQ(
        log.count("err: get_sps_pps() failed because parse str or video_h264_fmt is null. sdp_h264.cpp:"),
        3u);

    // A long text whose set is small once decoded (blanks are skipped) needs a decoding buffer.
    const std::string padded = "sprop-parameter-sets=" + std::string(300, ' ') + "Z0IAH+kCwSyA,aM48gA==;";
    // Shows first that the text is readable, so that the failure further down can come from the
    // allocation alone. The SPS value is over 300 characters long but decodes to 9 bytes, so the
    // size limit applies to the decoded set and not to its text.
    ASSERT_EQ(s.read(padded), 0);
    EXPECT_EQ(s.sps_hex(), to_hex(kSps));
    sets t;
    sdp__alloc_fail_nth(1);
    // Shares the code -1 with "not found"; the log message is what tells the two apart.
    EXPECT_EQ(t.read(padded), -1);
    // Disarms the seam in case the call requested no memory, so that a pending failure cannot hit
    // a later test on this thread.
    sdp__alloc_fail_nth(0);
    EXPECT_EQ(log.count("err: get_sps_pps() failed because memory is not enough. sdp_h264.cpp:"), 1u);
    EXPECT_EQ(t.sps_hex(), "unset");
}

// Digits are taken up to the first blank or ";". An odd count is filled with a zero in front (408
// gives 0408), and a character that is no hexadecimal digit counts as zero (1g08 gives 1008). The
// limit is 16 bytes: 32 digits fit, while 33 already need a 17th byte and are refused.
TEST(SdpAudioConfig, Values) {
    struct {
        std::string text;
        std::string want;
    } cases[] = {
        {kHeader + kVideo + kAudio, "1408"},
        {audio_sdp("97 mode=AAC-hbr;config=1408"), "1408"},
        {audio_sdp("97 mode=AAC-hbr;config=1210;sizelength=13"), "1210"},
        {audio_sdp("97 config=408"), "0408"},
        {audio_sdp("97 config=140856E500 x"), "140856e500"},
        {audio_sdp("97 config=1g08"), "1008"},
        {audio_sdp("97 config=" + std::string(32, 'f')), std::string(32, 'f')},
        // Longer than the record holds.
        {audio_sdp("97 config=" + std::string(33, 'f')), "<-1>"},
        {audio_sdp("97 config=" + std::string(34, '1')), "<-1>"},
        {audio_sdp("97 config=" + std::string(4000, '1')), "<-1>"},
        // Nothing to read.
        {audio_sdp("97 config="), "<-1>"},
        {audio_sdp("97 config= 1408"), "<-1>"},
        {audio_sdp("97 mode=AAC-hbr"), "<-1>"},
        {"m=audio 0 RTP/AVP 97\na=rtpmap:97 x\n", "<-1>"},
        {kHeader + kVideo, "<-1>"},
        {"m=audio 0 RTP/AVP 97\nm=audio 0 RTP/AVP 98\na=fmtp:98 config=1408\n", "<-1>"},
        {"v=0\na=", "<-1>"},
        {"", "<-1>"},
    };
    // Among the refused texts, the one with two audio sections shows that the search stops at the
    // first, even though the second has a config. The one ending in "a=" is refused by sdp_create
    // as well.
    for (auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 300));
        EXPECT_EQ(audio_config(c.text), c.want);
    }
    uint64_t len = 0;
    uint8_t buf[SDP_AAC_CONFIG_MAX];
    // Null arguments give -1 here, unlike get_sps_pps, which answers -2 to them.
    EXPECT_EQ(get_audio_config(nullptr, 3, &len, buf), -1);
    EXPECT_EQ(get_audio_config("x", 1, nullptr, buf), -1);
    EXPECT_EQ(get_audio_config("x", 1, &len, nullptr), -1);
}

// MP4A-LATM with its StreamMuxConfig out of band: the AudioSpecificConfig inside it, as ffmpeg's
// and GStreamer's payloaders describe it; the configuration in the stream (cpresent 1, also its
// default) or a StreamMuxConfig not taken gives none.
TEST(SdpAudioConfig, LatmStreamMuxConfig) {
    // In the accepted configs the AudioSpecificConfig starts after 15 bits of StreamMuxConfig, one
    // bit before a byte boundary, so its bytes appear shifted. In 400028103fc0 the digits 2810
    // moved right by one bit are 1408; in the 44.1 kHz case 2420 becomes 1210 the same way.
    auto latm = [](const std::string &rtpmap, const std::string &fmtp) {
        return "v=0\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 " + rtpmap + "\r\na=fmtp:97 " + fmtp +
               "\r\na=control:trackID=1\r\n";
    };
    struct {
        std::string text;
        std::string want;
    } cases[] = {
        {latm("MP4A-LATM/16000/1", "profile-level-id=40;cpresent=0;config=400028103fc0"), "1408"},
        {latm("MP4A-LATM/44100/2", "profile-level-id=41; cpresent=0; config=400024203fc0"), "1210"},
        {latm("MP4A-LATM/16000/1", "cpresent=0;config=40002810adca00"), "140856e500"},
        {latm("MP4A-LATM/16000", "cpresent=0;config=40002810"), "1408"},
        {latm("mp4a-latm/44100/2", "CPRESENT=0;CONFIG=40002420ADCA00"), "121056e500"},
        // Not the AudioSpecificConfig's digits read as they are.
        {latm("MP4A-LATM/16000/1", "config=400028103fc0"), "<-1>"},
        {latm("MP4A-LATM/16000/1", "cpresent=1;config=400028103fc0"), "<-1>"},
        {latm("MP4A-LATM/16000/1", "cpresent=0;config=c00028103fc0"), "<-1>"},
        {latm("MP4A-LATM/16000/1", "cpresent=0;config=400028103fc"), "<-1>"},
        {latm("MP4A-LATM/16000/1", "cpresent=0;config=40002810zz"), "<-1>"},
        {latm("MP4A-LATM/16000/1", "cpresent=0"), "<-1>"},
    };
    // Codec and parameter names match in either case, and the channel count may be left out of the
    // rtpmap. This path is stricter than the plain config: an odd number of digits or a character
    // such as "z" is refused instead of being read as zero. The config starting with c0 fails
    // because its first bit, the mux version, is set.
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(audio_config(c.text), c.want);
    }
}

// What the writer says, the readers read back, for sets and configs of every size.
TEST(SdpH264Create, ReadBack) {
    // Starts at 4 because the writer refuses a shorter SPS. The sizes 4, 5 and 6 leave one, two
    // and no bytes over in base64, and 128 is still accepted by the reader.
    for (size_t n : {4, 5, 6, 7, 64, 127, 128}) {
        std::string sps = kSps.substr(0, 4) + std::string(n - 4, '\0'), pps(n, '\0');
        // The first four bytes stay those of kSps, so the profile is the usual one. The rest wraps
        // at 256 (i = 7 gives 259, stored as 3), while the PPS counts down from 255, so swapped or
        // shifted sets would not compare equal.
        for (size_t i = 4; i < n; ++i) sps[i] = char(i * 37);
        for (size_t i = 0; i < n; ++i) pps[i] = char(255 - i);
        const std::string config = pps.substr(0, std::min<size_t>(n, SDP_AAC_CONFIG_MAX));
        const std::string text = create(make_desc(sps, pps, config));
        SCOPED_TRACE(text);
        sets s;
        ASSERT_EQ(s.read(text), 0);
        EXPECT_EQ(s.sps_hex(), to_hex(sps));
        EXPECT_EQ(s.pps_hex(), to_hex(pps));
        EXPECT_EQ(audio_config(text), to_hex(config));

        // The session holds slices of text and copies nothing, so text has to stay alive and
        // unchanged until sdp_destroy.
        sdp_session *sdp = sdp_create(text.data(), text.size());
        ASSERT_NE(sdp, nullptr);
        ASSERT_EQ(sdp->medias.counts, 2u);
        // The media list is a ring, so next of the last entry leads back to the first; the count
        // of 2 checked above makes v->next the audio section.
        sdp_media *v = sdp->medias.list, *a = v->next;
        EXPECT_EQ(len_str_view(v->media), "video");
        EXPECT_EQ(len_str_view(v->fmt), "96");
        EXPECT_EQ(len_str_view(a->media), "audio");
        EXPECT_EQ(len_str_view(a->fmt), "97");
        EXPECT_EQ(len_str_view(sdp_get_media_attr(v, "control", 7)->value), "trackID=1");
        EXPECT_EQ(len_str_view(sdp_get_media_attr(a, "control", 7)->value), "trackID=2");
        sdp_destroy(sdp);
    }
}

// The RTSP module's thread and others may read configs at the same time: each call converts in
// its own buffer.
TEST(SdpAudioConfigConcurrency, ThreadsReadTheirOwnConfigs) {
    constexpr int kThreads = 4, kRounds = 300;
    // Threads just count mismatches here, and the one check on the total is made after they have
    // ended.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &wrong] {
            std::string digits;
            // Gives each thread the same 16 digits rotated by a different amount: thread 1 reads
            // 56789abcdef01234. Bytes from another thread's config would therefore show up in the
            // comparison. The digits are lower case because to_hex prints them that way.
            for (int i = 0; i < 16; ++i) digits += "0123456789abcdef"[(t * 5 + i) & 15];
            const std::string text = audio_sdp("97 config=" + digits);
            for (int r = 0; r < kRounds; ++r) {
                uint8_t buf[SDP_AAC_CONFIG_MAX];
                uint64_t len = 0;
                if (get_audio_config(text.data(), text.size(), &len, buf) != 0 || to_hex(buf, len) != digits)
                    ++wrong;
            }
        });
    }
    // Joining comes before the check and before wrong goes out of scope, since the threads hold a
    // reference to it.
    for (auto &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}
