/*
 * Builds small MP4 files from descriptions of their tables and checks that the reader locates and
 * reads the samples, seeks by number and time, refuses broken tables and reports the file's
 * totals. A track_spec passes through trak_box() and build(), which also returns the offset
 * expected for each sample; the fixture writes the bytes to a temporary file and opens a track on
 * it. Opening again closes the previous file, so a track from an earlier open() must not be used
 * afterwards. A second fixture has ffmpeg make files once for its tests, and these are compared
 * with the packets ffprobe lists.
 */
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>

#include "mmp4/mp4_test_util.h"

using namespace mp4_test;
using namespace std::string_literals;

namespace {

// The reader's codes are those the read channel knows.
static_assert(MP4_READ_ERR_PARAM == -1 && MP4_READ_ERR_PREPARE == -2 && MP4_QUERY_ERR_TIME == -3 &&
              MP4_QUERY_ERR_TYPE == -4 && MP4_QUERY_ERR_SAMPLE == -6 && MP4_READ_ERR_SAMPLE == -3 &&
              MP4_READ_ERR_BUFFER == -4 && MP4_READ_ERR_IO == -5);
static_assert(MP4_PREPARE_MDIA == -1 && MP4_PREPARE_STTS == -7 && MP4_PREPARE_CHUNK_OFFSETS == -8 &&
              MP4_PREPARE_STSC == -9 && MP4_PREPARE_STSZ == -10);

// One track of a file made table by table. Samples are laid out chunk after chunk in the mdat,
// sample i filled with its number.
struct track_spec {
    std::string handler = "vide";
    std::vector<uint64_t> sizes;                // per sample (stsz sample_size 0)
    uint64_t constant_size = 0;                 // or one size for all (then sizes only counts)
    std::vector<std::array<uint64_t, 2>> stsc;  // (first_chunk, samples_per_chunk)
    std::vector<std::array<uint64_t, 2>> stts;  // (count, delta)
    std::vector<uint64_t> stss;                 // empty: no stss box
    // This flag alone decides whether the box is written. Filling stss without it has no effect,
    // and setting it with an empty list writes a box with count 0.
    bool with_stss = false;
    bool co64 = false;
    int mdhd_version = 0;
    // At 1000 units per second the stts deltas read as milliseconds. duration goes only into mdhd
    // and is not worked out from stts, so a test that checks it must set it.
    uint64_t timescale = 1000, duration = 0;
    // Raw overrides of a table's payload (after version and flags), for hostile tables.
    std::map<std::string, std::string> raw;
};

// The sizes list gives the number of samples even when constant_size replaces its values.
uint64_t samples_of(const track_spec &t) {
    return t.sizes.size();
}

uint64_t size_of(const track_spec &t, uint64_t i) {
    return t.constant_size ? t.constant_size : t.sizes[i];
}

// Chunks of a track: the number of samples of each, following the stsc runs.
std::vector<uint64_t> chunks_of(const track_spec &t) {
    std::vector<uint64_t> chunks;
    uint64_t left = samples_of(t);
    for (size_t r = 0; r < t.stsc.size() && left; ++r) {
        const bool last = r + 1 == t.stsc.size();
        // An entry sharing its first chunk with the next gets a run of 0, and the last one runs
        // until no samples are left. {1, 2}, {3, 5}, {5, 1} with 20 samples give chunks of 2, 2,
        // 5, 5 and six of 1. samples_per_chunk must not be 0 here, as left would stop shrinking;
        // broken maps go through raw instead.
        const uint64_t run = last ? UINT64_MAX : t.stsc[r + 1][0] - t.stsc[r][0];
        for (uint64_t c = 0; c < run && left; ++c) {
            const uint64_t n = std::min(left, t.stsc[r][1]);
            chunks.push_back(n);
            left -= n;
        }
    }
    return chunks;
}

struct built {
    std::string bytes;
    std::vector<std::vector<uint64_t>> offsets;  // per track, per sample
};

std::string trak_box(const track_spec &t, const std::vector<uint64_t> &chunk_offsets) {
    // The override replaces only what is written into the box, while build() still lays out the
    // samples from the spec. For hdlr the whole box is replaced, since what is passed in there
    // already has its header.
    auto payload = [&](const std::string &type, const std::string &made) {
        auto it = t.raw.find(type);
        return it != t.raw.end() ? it->second : made;
    };
    std::string stts = be32(t.stts.size());
    for (auto &e : t.stts) stts += be32(e[0]) + be32(e[1]);
    std::string stsc = be32(t.stsc.size());
    for (auto &e : t.stsc) stsc += be32(e[0]) + be32(e[1]) + be32(1);
    std::string stsz = be32(t.constant_size) + be32(samples_of(t));
    if (!t.constant_size)
        for (uint64_t s : t.sizes) stsz += be32(s);
    std::string offs = be32(chunk_offsets.size());
    for (uint64_t o : chunk_offsets) offs += t.co64 ? be64(o) : be32(o);
    std::string stss = be32(t.stss.size());
    for (uint64_t s : t.stss) stss += be32(s);
    // The handler also picks the sample entry, and it is this entry's type that
    // mp4_file_open_track() matches against "h264" or "aac".
    const bool video = t.handler == "vide";
    const std::string stsd =
        be32(1) + (video ? avc1_entry(128, 96, {k_sps}, {k_pps}) : mp4a_entry(28, 0x14, 0x08));
    std::string stbl = fbox("stsd", payload("stsd", stsd)) + fbox("stts", payload("stts", stts)) +
                       fbox("stsc", payload("stsc", stsc)) + fbox("stsz", payload("stsz", stsz)) +
                       fbox(t.co64 ? "co64" : "stco", payload(t.co64 ? "co64" : "stco", offs));
    if (t.with_stss) stbl += fbox("stss", payload("stss", stss));
    const std::string mdhd =
        t.mdhd_version == 1
            ? fbox("mdhd", be64(1) + be64(2) + be32(t.timescale) + be64(t.duration) + be16(0x15C7) + be16(0),
                   1u << 24)
            : fbox("mdhd", be32(1) + be32(2) + be32(t.timescale) + be32(t.duration) + be16(0x15C7) + be16(0));
    const std::string hdlr = fbox("hdlr", be32(0) + t.handler + std::string(12, '\0') + "x" + '\0');
    const std::string minf =
        box("minf", fbox(video ? "vmhd" : "smhd", std::string(video ? 8 : 4, '\0'), video ? 1 : 0) +
                        box("dinf", fbox("dref", be32(0))) + box("stbl", stbl));
    return box("trak",
               fbox("tkhd", std::string(80, '\0')) + box("mdia", mdhd + payload("hdlr", hdlr) + minf));
}

// ftyp, moov (with the tracks), mdat with the samples of each track in turn; moov_last puts
// the moov behind the mdat.
built build(const std::vector<track_spec> &tracks, bool moov_last = false) {
    built out;
    auto make = [&](const std::vector<std::vector<uint64_t>> &chunk_offsets) {
        std::string moov = fbox("mvhd", std::string(96, '\0'));
        for (size_t i = 0; i < tracks.size(); ++i) moov += trak_box(tracks[i], chunk_offsets[i]);
        return box("moov", moov);
    };
    std::vector<std::vector<uint64_t>> zero;
    for (auto &t : tracks) zero.emplace_back(chunks_of(t).size(), 0);
    // Chunk offsets depend on the size of the moov in front of the data, which itself contains
    // them. A first pass with zeros settles this: offsets have a fixed width, so the moov made
    // later with the real values is exactly as long.
    const uint64_t moov_size = make(zero).size();
    // The 8 bytes are the mdat header, so pos is the file position of the first sample's bytes.
    uint64_t pos = ftyp().size() + (moov_last ? 0 : moov_size) + 8;
    std::string data;
    std::vector<std::vector<uint64_t>> chunk_offsets;
    for (auto &t : tracks) {
        chunk_offsets.emplace_back();
        out.offsets.emplace_back();
        uint64_t s = 0;
        for (uint64_t n : chunks_of(t)) {
            chunk_offsets.back().push_back(pos);
            for (uint64_t k = 0; k < n; ++k, ++s) {
                out.offsets.back().push_back(pos);
                std::string bytes(size_of(t, s), char(s & 0xFF));
                // The filling is the sample's index from 0, then the first four bytes are
                // overwritten with its number from 1. Tests read that number back to tell which
                // sample they were given.
                if (bytes.size() >= 4) be_put32(bytes.data(), uint32_t(s + 1));
                data += bytes;
                pos += bytes.size();
            }
        }
    }
    const std::string mdat = be32(8 + data.size()) + "mdat" + data;
    out.bytes = moov_last ? ftyp() + mdat + make(chunk_offsets) : ftyp() + make(chunk_offsets) + mdat;
    return out;
}

class Mp4Reader : public ::testing::Test {
  protected:
    test_support::temp_dir dir{"mmp4_reader"};
    int n = 0;
    mp4_file *file = nullptr;
    void TearDown() override {
        if (file) mp4_file_destroy(file);
    }
    std::string put(const std::string &bytes) {
        std::string path = dir.file("r" + std::to_string(n++) + ".mp4");
        test_support::write_file(path, bytes);
        return path;
    }
    // Opens the built file and its first track of the handler's kind.
    mp4_track *open(const built &b, const char *media = "h264") {
        // The previous file is closed here, and the pointer is replaced before a track is opened
        // on the new one.
        if (file) mp4_file_destroy(file);
        file = mp4_file_create(put(b.bytes).c_str(), "rb", 2);
        EXPECT_NE(file, nullptr);
        return file ? mp4_file_open_track(file, media, std::strlen(media)) : nullptr;
    }
};

track_spec video_track(uint64_t count, std::vector<std::array<uint64_t, 2>> stsc) {
    track_spec t;
    // Sizes run from 20 to 32 and differ between neighbours, so an offset summed from the wrong
    // samples shows up. They hold the 4-byte number and fit the 64-byte buffers; sample 1 has 20
    // bytes. A delta of 40 makes sample s start at 40 * (s - 1) ms.
    for (uint64_t i = 0; i < count; ++i) t.sizes.push_back(20 + (i * 7) % 13);
    t.stsc = std::move(stsc);
    t.stts = {{count, 40}};
    return t;
}

TEST_F(Mp4Reader, ChunkMapsLocateEverySample) {
    struct tc {
        const char *what;
        track_spec t;
    };
    track_spec constant = video_track(10, {{1, 4}});
    constant.constant_size = 12;
    // Two entries with the same delta make the stts walk cross a boundary while the expected times
    // stay 40 * (s - 1).
    constant.stts = {{6, 40}, {4, 40}};
    track_spec wide = video_track(12, {{1, 3}});
    wide.co64 = true;
    const tc cases[] = {
        {"one entry, one sample per chunk", video_track(7, {{1, 1}})},
        {"one entry, three per chunk (last chunk short)", video_track(11, {{1, 3}})},
        {"several entries, the last holding the rest", video_track(20, {{1, 2}, {3, 5}, {5, 1}})},
        {"an entry sharing its first chunk is passed over", video_track(9, {{1, 2}, {2, 7}, {2, 3}})},
        {"constant sample size", constant},
        {"64-bit chunk offsets", wide},
    };
    for (const tc &c : cases) {
        const built b = build({c.t});
        mp4_track *t = open(b);
        ASSERT_NE(t, nullptr) << c.what;
        const uint64_t count = samples_of(c.t);
        std::vector<mp4_sample_info> first_pass;
        std::vector<char> buf(64);
        // Reading forward takes the short way, where each offset inside a chunk continues from the
        // sample before it.
        for (uint64_t s = 1; s <= count; ++s) {
            mp4_sample_info info{};
            ASSERT_EQ(mp4_track_sample_read(t, s, buf.size(), buf.data(), &info), 0) << c.what << " " << s;
            EXPECT_EQ(info.sample_no, s);
            EXPECT_EQ(info.offset, b.offsets[0][s - 1]) << c.what << " " << s;
            EXPECT_EQ(info.size, size_of(c.t, s - 1)) << c.what << " " << s;
            EXPECT_EQ(be_get32(buf.data()), s) << c.what << " " << s;
            EXPECT_EQ(info.dts, 40 * (s - 1)) << c.what;
            EXPECT_EQ(info.time_ms, 40 * (s - 1)) << c.what;
            EXPECT_EQ(info.is_last, s == count ? 1u : 0u) << c.what;
            EXPECT_EQ(info.is_sync, 1u) << c.what;  // no stss
            first_pass.push_back(info);
        }
        EXPECT_EQ(t->sample_counts, count) << c.what;
        // Backwards and in random order: the same answers as walking forward.
        std::vector<uint64_t> order(count);
        // Going backwards makes the cursors start over and the offsets be summed from the chunk's
        // start. The fixed seed keeps the shuffled order the same from run to run.
        for (uint64_t i = 0; i < count; ++i) order[i] = count - i;
        std::mt19937 rng(7);
        std::vector<uint64_t> shuffled = order;
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        order.insert(order.end(), shuffled.begin(), shuffled.end());
        for (uint64_t s : order) {
            mp4_sample_info info{};
            ASSERT_EQ(mp4_track_sample_query(t, MP4_SEEK_SAMPLE, s, &info), 0) << c.what << " " << s;
            // Comparing the whole record covers the fields not checked one by one above, pts_ms
            // among them.
            EXPECT_EQ(std::memcmp(&info, &first_pass[s - 1], sizeof info), 0) << c.what << " " << s;
        }
    }
}

TEST_F(Mp4Reader, EndsOfTheTrack) {
    mp4_track *t = open(build({video_track(5, {{1, 2}})}));
    ASSERT_NE(t, nullptr);
    test_support::log_capture cap;
    mp4_sample_info info{};
    char buf[64];
    EXPECT_EQ(mp4_track_sample_query(t, MP4_SEEK_SAMPLE, 5, &info), 0);
    EXPECT_EQ(info.is_last, 1u);
    const mp4_sample_info kept = t->current;
    EXPECT_EQ(mp4_track_sample_query(t, MP4_SEEK_SAMPLE, 6, &info), MP4_QUERY_ERR_SAMPLE);
    EXPECT_TRUE(cap.any_contains("failed when mp4_track_get_sample_info_by_sample_no()."));
    EXPECT_EQ(mp4_track_sample_read(t, 6, sizeof buf, buf, &info), MP4_READ_ERR_SAMPLE);
    EXPECT_EQ(mp4_track_sample_query(t, MP4_SEEK_SAMPLE, 0, &info), MP4_QUERY_ERR_SAMPLE);
    // Number 0 gives different codes: the read refuses it as a parameter, while the query passes
    // it on and the locate refuses it.
    EXPECT_EQ(mp4_track_sample_read(t, 0, sizeof buf, buf, &info), MP4_READ_ERR_PARAM);
    EXPECT_EQ(std::memcmp(&t->current, &kept, sizeof kept), 0);  // a failed locate changes nothing
    // Sample 1 has 20 bytes and the buffer is said to hold 10, so the read is refused before
    // touching the file.
    EXPECT_EQ(mp4_track_sample_read(t, 1, 10, buf, &info), MP4_READ_ERR_BUFFER);
    EXPECT_TRUE(cap.any_contains("failed when sample-size[20] overflow."));
    EXPECT_EQ(mp4_track_sample_query(t, 6, 1, &info), MP4_QUERY_ERR_TYPE);
    EXPECT_TRUE(cap.any_contains("failed with unknown type."));
    EXPECT_EQ(mp4_track_sample_query(nullptr, 0, 1, &info), MP4_READ_ERR_PARAM);
    EXPECT_EQ(mp4_track_sample_query(t, 0, 1, nullptr), MP4_READ_ERR_PARAM);
    EXPECT_EQ(mp4_track_sample_read(t, 1, sizeof buf, nullptr, &info), MP4_READ_ERR_PARAM);
    for (const auto &l : cap.lines) EXPECT_EQ(l[0], '[') << l;
    // A file cut inside a sample: the read fails, the locate does not.
    const built b = build({video_track(5, {{1, 2}})});
    mp4_file_destroy(file);
    // Sample 5 is the last thing in the mdat and has 22 bytes. Without the final 3 the tables
    // still place it, but pread() reaches the end of the file after 19.
    file = mp4_file_create(put(b.bytes.substr(0, b.bytes.size() - 3)).c_str(), "rb", 2);
    ASSERT_NE(file, nullptr);
    t = mp4_file_open_track(file, "h264", 4);
    EXPECT_EQ(mp4_track_sample_query(t, MP4_SEEK_SAMPLE, 5, &info), 0);
    EXPECT_EQ(mp4_track_sample_read(t, 5, sizeof buf, buf, &info), MP4_READ_ERR_IO);
    EXPECT_TRUE(cap.any_contains("failed when fread() with syserr["));
}

TEST_F(Mp4Reader, SeekTypes) {
    track_spec v = video_track(75, {{1, 1}});
    v.with_stss = true;
    // 75 samples of 40 ms last 3 s, with a sync sample every 30.
    v.stss = {1, 31, 61};
    mp4_track *t = open(build({v}));
    ASSERT_NE(t, nullptr);
    struct tc {
        uint64_t type, value;
        long rc;
        uint64_t sample;
    };
    // For sample 40 the sync type gives 31, and the previous-sync type goes one entry further back
    // to 1. At 3000 ms the time walk still succeeds, since 75 * 40 = 3000, and yields 1 + 3000 /
    // 40 = 76, which the locate refuses; 4000 already fails in the time walk, hence the two error
    // codes.
    const tc cases[] = {
        {MP4_SEEK_SAMPLE, 40, 0, 40},
        {MP4_SEEK_SAMPLE_SYNC, 40, 0, 31},
        {MP4_SEEK_SAMPLE_PREV_SYNC, 40, 0, 1},
        {MP4_SEEK_SAMPLE_PREV_SYNC, 70, 0, 31},
        {MP4_SEEK_SAMPLE_SYNC, 70, 0, 61},
        {MP4_SEEK_SAMPLE, 31, 0, 31},
        {MP4_SEEK_SAMPLE_SYNC, 31, 0, 31},
        {MP4_SEEK_SAMPLE_PREV_SYNC, 31, 0, 31},
        {MP4_SEEK_SAMPLE_SYNC, 1, 0, 1},
        {MP4_SEEK_TIME, 2999, 0, 51},  // cut to 2 s: 2000 / 40 + 1
        {MP4_SEEK_TIME, 2000, 0, 51},
        {MP4_SEEK_TIME_SYNC, 2999, 0, 31},
        {MP4_SEEK_TIME_PREV_SYNC, 2999, 0, 1},
        {MP4_SEEK_TIME_SYNC, 1200, 0, 1},  // cut to 1000: sample 26, before 31
        {MP4_SEEK_TIME_SYNC, 0, 0, 1},
        {MP4_SEEK_TIME, 3000, MP4_QUERY_ERR_SAMPLE, 0},  // the end of the track: the sample after the last
        {MP4_SEEK_TIME, 4000, MP4_QUERY_ERR_TIME, 0},    // past the end
        {MP4_SEEK_TIME_SYNC, 99000, MP4_QUERY_ERR_TIME, 0},
        {MP4_SEEK_SAMPLE_SYNC, 74, 0, 61},
        {MP4_SEEK_SAMPLE, 76, MP4_QUERY_ERR_SAMPLE, 0},
    };
    test_support::log_capture cap;
    // The cases share one track, so its cursors are carried from one to the next, backwards as
    // well as forwards.
    for (const tc &c : cases) {
        mp4_sample_info info{};
        EXPECT_EQ(mp4_track_sample_query(t, c.type, c.value, &info), c.rc) << c.type << "/" << c.value;
        if (c.rc == 0) {
            EXPECT_EQ(info.sample_no, c.sample) << c.type << "/" << c.value;
            const bool sync = info.sample_no == 1 || info.sample_no == 31 || info.sample_no == 61;
            EXPECT_EQ(info.is_sync, sync ? 1u : 0u) << c.type << "/" << c.value;
        }
    }
    EXPECT_TRUE(cap.any_contains("failed when mp4_stts_get_entry_by_time_stamp()."));
    // Without stss every sample is a sync sample and the sync types change nothing.
    t = open(build({video_track(70, {{1, 1}})}));
    ASSERT_NE(t, nullptr);
    // With no sync table the step that would move the number is skipped, and 40 stays 40.
    for (uint64_t type : {1, 2}) {
        mp4_sample_info info{};
        ASSERT_EQ(mp4_track_sample_query(t, type, 40, &info), 0);
        EXPECT_EQ(info.sample_no, 40u);
        EXPECT_EQ(info.is_sync, 1u);
    }
}

TEST_F(Mp4Reader, TimescalesAndMdhdVersions) {
    for (int version : {0, 1}) {
        track_spec v = video_track(10, {{1, 1}});
        v.timescale = 90000;
        // The first entry covers 4 * 3600 = 14400 units and the second 6 * 18000 = 108000,
        // together 122400 or 1.36 s.
        v.stts = {{4, 3600}, {6, 18000}};
        v.mdhd_version = version;
        v.duration = 4 * 3600 + 6 * 18000;
        mp4_track *t = open(build({v}));
        ASSERT_NE(t, nullptr);
        t->is_video = 1;
        mp4_sample_info info{};
        ASSERT_EQ(mp4_track_sample_query(t, MP4_SEEK_SAMPLE, 7, &info), 0) << version;
        // Samples 1 to 4 take 14400 and samples 5 and 6 another 36000, so sample 7 starts at
        // 50400, which is 560 ms.
        EXPECT_EQ(info.dts, 4u * 3600 + 2 * 18000) << version;
        EXPECT_EQ(info.time_ms, 560u) << version;
        // 1 s is 90000: the second entry starts with sample 5 at 14400.
        ASSERT_EQ(mp4_track_sample_query(t, MP4_SEEK_TIME, 1000, &info), 0) << version;
        // (90000 - 14400) / 18000 is 4.2, cut to 4, so the seek lands on sample 9, the one being
        // shown at that time.
        EXPECT_EQ(info.sample_no, 5u + (90000 - 14400) / 18000) << version;
        mp4_file_info fi{};
        ASSERT_EQ(mp4_file_get_info(file, &fi), 0);
        EXPECT_EQ(fi.duration_ms, 1360u) << version;
        EXPECT_EQ(fi.frame_counts, 10u);
        EXPECT_EQ(fi.frame_seq, info.sample_no);
    }
}

// Each case replaces one table of an otherwise good track. Opening still succeeds because it reads
// only stsd; the refusal comes from the check at first use and is repeated by the query, the read
// and the file info, as a refused track is not marked prepared.
TEST_F(Mp4Reader, HostileTablesAreRefused) {
    struct tc {
        const char *what;
        const char *table;
        std::string payload;
    };
    const tc cases[] = {
        {"stts count past its bytes", "stts", be32(3) + be32(5) + be32(40)},
        {"stsc count past its bytes", "stsc", be32(2) + be32(1) + be32(1) + be32(1)},
        {"stsc samples_per_chunk 0", "stsc", be32(1) + be32(1) + be32(0) + be32(1)},
        {"stsc first chunk 0", "stsc", be32(1) + be32(0) + be32(1) + be32(1)},
        {"stsc going backwards", "stsc", be32(2) + be32(3) + be32(1) + be32(1) + be32(2) + be32(1) + be32(1)},
        {"stsz count past its bytes", "stsz", be32(0) + be32(1000) + be32(20)},
        {"stsz too short", "stsz", be32(0)},
        {"stco count past its bytes", "stco", be32(0x40000000) + be32(0)},
        {"stss count past its bytes", "stss", be32(0xFFFFFFFF) + be32(1)},
        {"stts empty", "stts", ""},
    };
    for (const tc &c : cases) {
        track_spec v = video_track(5, {{1, 1}});
        v.with_stss = true;
        v.stss = {1};
        v.raw[c.table] = c.payload;
        mp4_track *t = open(build({v}));
        ASSERT_NE(t, nullptr) << c.what;
        test_support::log_capture cap;
        mp4_sample_info info{};
        char buf[64];
        EXPECT_EQ(mp4_track_sample_query(t, MP4_SEEK_SAMPLE, 1, &info), MP4_READ_ERR_PREPARE) << c.what;
        EXPECT_EQ(mp4_track_sample_read(t, 1, sizeof buf, buf, &info), MP4_READ_ERR_PREPARE) << c.what;
        EXPECT_TRUE(cap.any_contains("failed when mp4_track_read_ctx_prepare().")) << c.what;
        mp4_file_info fi{};
        EXPECT_EQ(mp4_file_get_info(file, &fi), MP4_READ_ERR_PREPARE) << c.what;
    }
    // Chunks the map points at but stco does not hold: those samples are not located.
    track_spec v = video_track(5, {{1, 1}});
    // The count of 3 fits its bytes, so the table passes the check, while five samples at one per
    // chunk need five chunks. Samples 1 to 3 are located and sample 4 is refused.
    v.raw["stco"] = be32(3) + be32(100) + be32(200) + be32(300);
    mp4_track *t = open(build({v}));
    ASSERT_NE(t, nullptr);
    mp4_sample_info info{};
    EXPECT_EQ(mp4_track_sample_query(t, MP4_SEEK_SAMPLE, 3, &info), 0);
    EXPECT_EQ(info.offset, 300u);
    EXPECT_EQ(mp4_track_sample_query(t, MP4_SEEK_SAMPLE, 4, &info), MP4_QUERY_ERR_SAMPLE);
    // A track without a table of its own.
    track_spec no_stsz = video_track(5, {{1, 1}});
    built b = build({no_stsz});
    const size_t at_stsz = b.bytes.find("stsz");
    ASSERT_NE(at_stsz, std::string::npos);
    // Renaming the box with four other letters hides it from the lookup without changing a size or
    // an offset.
    b.bytes.replace(at_stsz, 4, "zzzz");
    t = open(b);
    ASSERT_NE(t, nullptr);
    // Calling the check directly shows which box was missing; the query reports the same failure
    // only as MP4_READ_ERR_PREPARE.
    EXPECT_EQ(mp4_track_read_ctx_prepare(t), MP4_PREPARE_STSZ);
    EXPECT_EQ(mp4_track_sample_query(t, MP4_SEEK_SAMPLE, 1, &info), MP4_READ_ERR_PREPARE);
}

TEST_F(Mp4Reader, OpeningTracks) {
    track_spec a = video_track(3, {{1, 1}});
    a.handler = "soun";
    const built b = build({a});
    file = mp4_file_create(put(b.bytes).c_str(), "rb", 2);
    ASSERT_NE(file, nullptr);
    test_support::log_capture cap;
    // "h264" is a known type that this audio file does not contain, and "h265" below is not known
    // at all, so the two log different messages.
    EXPECT_EQ(mp4_file_open_track(file, "h264", 4), nullptr);
    EXPECT_TRUE(cap.any_contains("failed because can not find track for opening."));
    EXPECT_EQ(mp4_file_open_track(file, "h265", 4), nullptr);
    EXPECT_TRUE(cap.any_contains("failed with not support currently."));
    EXPECT_EQ(mp4_file_open_track(file, "aa", 2), nullptr);
    EXPECT_EQ(mp4_file_open_track(nullptr, "aac", 3), nullptr);
    EXPECT_TRUE(cap.any_contains("failed with invalid param."));
    // Refused opens must leave nothing linked into the file's list.
    EXPECT_EQ(file->tracks.count, 0u);
    mp4_track *t = mp4_file_open_track(file, "aac", 3);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(file->tracks.count, 1u);
    EXPECT_EQ(t->file, file);
    // The info of a file without a video track is that of its first track.
    mp4_file_info fi{};
    ASSERT_EQ(mp4_file_get_info(file, &fi), 0);
    // is_video is still 0 on the opened track, so the frame fields stay 0 although it has 3
    // samples.
    EXPECT_EQ(fi.frame_counts, 0u);
    EXPECT_EQ(fi.size_low, b.bytes.size());
    EXPECT_EQ(mp4_file_get_info(file, nullptr), MP4_READ_ERR_PARAM);
    EXPECT_TRUE(cap.any_contains("err: mp4_file_get_info() failed with bad params file["));
    // Video after audio: the video track is found and the info follows it.
    track_spec v = video_track(4, {{1, 1}});
    t = open(build({a, v}));
    ASSERT_NE(t, nullptr);
    // The children of moov are mvhd, the audio trak and the video trak, in that order.
    EXPECT_EQ(t->trak, at(file->root, {"moov"})->child->next->next);
}

TEST_F(Mp4Reader, FileInfoOfAFileBeyondFourGigabytes) {
    // A small file whose last box, a 64-bit mdat, runs to 5,000,000,000 bytes (sparse on disk).
    const built b = build({video_track(12, {{1, 1}})});
    const uint64_t total = 5000000000ull;
    // A box size of 1 says that a 64-bit length follows the type. That length is what remains up
    // to the total, so truncate() extends the file to exactly where the box ends.
    const std::string path = put(b.bytes + be32(1) + "mdat" + be64(total - b.bytes.size()));
    ASSERT_EQ(truncate(path.c_str(), off_t(total)), 0);
    file = mp4_file_create(path.c_str(), "rb", 2);
    ASSERT_NE(file, nullptr);
    mp4_track *t = mp4_file_open_track(file, "h264", 4);
    ASSERT_NE(t, nullptr);
    t->is_video = 1;
    mp4_sample_info info{};
    ASSERT_EQ(mp4_track_sample_query(t, MP4_SEEK_SAMPLE, 7, &info), 0);
    // The position is moved to an arbitrary place so that the last check can show that the file
    // info left it there.
    ASSERT_EQ(fseeko(file->fp, 1234, SEEK_SET), 0);
    mp4_file_info fi{};
    ASSERT_EQ(mp4_file_get_info(file, &fi), 0);
    // 5000000000 - 4294967296 = 705032704, with a high word of 1.
    EXPECT_EQ(fi.size_low, 705032704u);
    EXPECT_EQ(fi.size_high, 1u);
    EXPECT_EQ(fi.frame_counts, 12u);
    EXPECT_EQ(fi.frame_seq, 7u);
    EXPECT_EQ(ftello(file->fp), 1234);
}

// Files ffmpeg made, with the moov in front (faststart) and behind the data: every packet
// ffprobe lists is a sample of this reader, with the same time, size, place and key flag.
class Mp4ReaderReal : public ::testing::Test {
  protected:
    static inline test_support::temp_dir *dir = nullptr;
    static void SetUpTestSuite() {
        // Made once for all tests of the fixture, since running ffmpeg is slow; it is deleted in
        // TearDownTestSuite().
        dir = new test_support::temp_dir("mmp4_reader_real");
        // 3 s at 25 frames per second are 75 frames, and -g 12 puts key frames at most 12 apart,
        // so there are several to seek between.
        const std::string common =
            "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=sample_rate=16000 "
            "-t 3 "
            "-c:v libx264 -g 12 -c:a aac -ac 1 ";
        test_support::run(common + dir->file("last.mp4") + " 2>&1");
        test_support::run(common + "-movflags +faststart " + dir->file("first.mp4") + " 2>&1");
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        // Only the second file made is looked for; without it the tests are skipped and not
        // failed.
        if (!test_support::exists(dir->file("first.mp4"))) GTEST_SKIP() << "ffmpeg could not make the files";
    }
};

void compare_with_ffprobe(const std::string &path) {
    const auto packets = probe_packets(path);
    ASSERT_FALSE(packets.empty());
    const std::string bytes = test_support::read_file(path);
    // Stream 0 is the video, stream 1 the audio.
    int index = 0;
    // index advances with the media names, so their order here must be that of the streams in the
    // file.
    for (const char *media : {"h264", "aac"}) {
        std::vector<probe_packet> want;
        for (const auto &p : packets)
            if (p.stream == index) want.push_back(p);
        // Samples are numbered in decoding order, so the packets are sorted by decoding time
        // before being compared index by index.
        std::sort(want.begin(), want.end(), [](auto &a, auto &b) { return a.dts < b.dts; });
        const auto got = read_track(path, media);
        ASSERT_EQ(got.size(), want.size()) << path << " " << media;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(int64_t(got[i].info.dts), want[i].dts) << media << " " << i;
            EXPECT_EQ(got[i].info.size, want[i].size) << media << " " << i;
            EXPECT_EQ(got[i].info.offset, want[i].pos) << media << " " << i;
            EXPECT_EQ(got[i].info.is_sync != 0, want[i].key) << media << " " << i;
            // The bytes are also compared with the file itself at the place ffprobe gives, which
            // tests the read and not only the tables.
            EXPECT_TRUE(got[i].bytes == bytes.substr(want[i].pos, want[i].size)) << media << " " << i;
        }
        ++index;
    }
}

TEST_F(Mp4ReaderReal, MoovBehindTheData) {
    compare_with_ffprobe(dir->file("last.mp4"));
}

TEST_F(Mp4ReaderReal, MoovInFront) {
    compare_with_ffprobe(dir->file("first.mp4"));
}

TEST_F(Mp4ReaderReal, SeekByTimeGivesTheKeyFrameAtOrBefore) {
    const std::string path = dir->file("first.mp4");
    const auto packets = probe_packets(path);
    std::vector<int64_t> keys;  // dts of the video key frames, ms (time base 1/12800)
    for (const auto &p : packets)
        if (p.stream == 0 && p.key) keys.push_back(p.dts);
    ASSERT_GT(keys.size(), 3u);
    mp4_file *f = mp4_file_create(path.c_str(), "rb", 2);
    ASSERT_NE(f, nullptr);
    mp4_track *t = mp4_file_open_track(f, "h264", 4);
    ASSERT_NE(t, nullptr);
    // The times are cut to whole seconds: 999 seeks to 0, 1500 to 1000 and 2999 to 2000.
    for (uint64_t ms : {0, 999, 1000, 1500, 2000, 2999}) {
        mp4_sample_info info{};
        ASSERT_EQ(mp4_track_sample_query(t, MP4_SEEK_TIME_SYNC, ms, &info), 0) << ms;
        EXPECT_EQ(info.is_sync, 1u);
        EXPECT_LE(info.time_ms, ms / 1000 * 1000) << ms;
        // No key frame lies between it and the time asked for.
        const uint64_t timescale = be_get32(t->mdhd->data + 8);
        for (int64_t k : keys)
            if (uint64_t(k) > info.dts) {
                // A later key frame must start after the second asked for; one at or before it
                // would have been the better answer. k is in the track's time scale, so it is
                // turned into ms first.
                EXPECT_GT(uint64_t(k) * 1000 / timescale, ms / 1000 * 1000) << ms;
            }
    }
    mp4_sample_info info{};
    test_support::log_capture cap;
    EXPECT_EQ(mp4_track_sample_query(t, MP4_SEEK_TIME, 60000, &info), MP4_QUERY_ERR_TIME);
    mp4_file_destroy(f);
}

}  // namespace
