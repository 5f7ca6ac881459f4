// A file being written kept readable: the header published into the reserve while samples are
// written, and the completion of a file whose writer died (a copy of the file at some moment is
// what a killed writer leaves).
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "mcore/mtime.h"
#include "mmp4/mp4_test_util.h"

using namespace mp4_test;
using test_support::read_file;
using namespace std::string_literals;

namespace {

std::atomic<int64_t> g_clock_ms{1767225600000};
void test_clock(int64_t *sec, int64_t *usec) {
    const int64_t ms = g_clock_ms.load();
    *sec = ms / 1000;
    *usec = ms % 1000 * 1000;
}

std::string idr(size_t n, char fill) {
    return nal(5, std::string(n, fill));
}
std::string pframe(size_t n, char fill) {
    return nal(1, std::string(n, fill));
}

// A sample as written: its track, bytes and tick.
struct written {
    bool video;
    std::string bytes;
    uint64_t tick;
};

class Mp4Recover : public ::testing::Test {
  protected:
    void SetUp() override { mtime_source_set(test_clock); }
    void TearDown() override { mtime_source_set(nullptr); }
    test_support::temp_dir dir{"mmp4_recover"};

    // The samples of both tracks of a file as the reader gives them, as `written` records.
    static std::vector<written> samples_of(const std::string &path) {
        std::vector<written> out;
        for (const bool video : {true, false})
            for (const auto &s : read_track(path, video ? "h264" : "aac"))
                out.push_back({video, s.bytes, s.info.pts_ms});
        return out;
    }
    void every_moment_completes(uint64_t batch);
    static std::vector<written> in_track_order(const std::vector<written> &all) {
        std::vector<written> out;
        for (const bool video : {true, false})
            for (const auto &w : all)
                if (w.video == video) out.push_back(w);
        return out;
    }
};

bool same(const std::vector<written> &a, const std::vector<written> &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].video != b[i].video || a[i].bytes != b[i].bytes || a[i].tick != b[i].tick) return false;
    return true;
}

// A recording of 25 pictures and 16 sound frames a second on a clock that moves with the samples:
// a copy of the file taken after any sample completes into a file of exactly the samples written
// up to the last publication (each track's first sample, then the first after each second), each at its
// time; the header in force alternates between its two places; the completed recording is laid
// out as one written in one go. So also when the samples are gathered and written together
// (mp4_file_set_batch): in a room they never fill (written by the clock and before each
// publication), and in one a few samples fill.
TEST_F(Mp4Recover, EveryMomentOfARecordingCompletes) {
    for (const uint64_t batch : {uint64_t(0), uint64_t(1) << 20, uint64_t(100)}) {
        SCOPED_TRACE("batch " + std::to_string(batch));
        every_moment_completes(batch);
        if (HasFatalFailure()) return;
    }
}

void Mp4Recover::every_moment_completes(uint64_t batch) {
    const std::string path = dir.file("rec" + std::to_string(batch) + ".mp4.part");
    h264_conf h264({k_sps}, {k_pps}, 0, 0);
    aac_conf aac({k_asc_16k_mono});
    mp4_file *f = mp4_file_create(path.c_str(), "wb+", 3);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(mp4_file_set_batch(f, batch), 0);
    mp4_track *v = mp4_file_create_track(f, &h264.c, nullptr, "h264", 4);
    mp4_track *a = mp4_file_create_track(f, nullptr, &aac.c, "aac", 3);
    ASSERT_TRUE(v && a);
    const int64_t t0 = g_clock_ms.load();
    std::vector<written> all, published;
    uint64_t slot_changes = 0, last_slot = 0;
    int copies = 0;
    for (uint64_t tv = 0, ta = 20; tv < 4000 || ta < 4000;) {
        const bool video = tv <= ta;
        const uint64_t tick = video ? tv : ta;
        g_clock_ms = t0 + int64_t(tick);
        const uint64_t n = all.size();
        written w{video,
                  video ? (tv % 1000 == 0 ? idr(30 + n % 7, char('a' + n % 26))
                                          : pframe(20 + n % 5, char('A' + n % 26)))
                        : std::string(1 + n % 9, char('0' + n % 10)),
                  tick};
        ASSERT_EQ(put_sample(video ? v : a, w.bytes, tick, video && tv % 1000 == 0), 0);
        (video ? tv : ta) += video ? 40 : 64;
        all.push_back(w);
        // Every publication moves the header in force to the other place.
        if (f->slot != last_slot) ++slot_changes, last_slot = f->slot, published = all;
        // What a writer killed now leaves, taken every seventh sample.
        if (n % 7 != 3) continue;
        ++copies;
        const std::string copy = dir.file("copy.mp4.part"), done = dir.file("copy.mp4");
        test_support::write_file(copy, read_file(path));
        uint64_t duration = 0;
        ASSERT_EQ(mp4_file_recover(copy.c_str(), done.c_str(), &duration), 0) << n;
        EXPECT_FALSE(test_support::exists(copy));
        EXPECT_TRUE(same(samples_of(done), in_track_order(published))) << n;
        uint64_t end = 0;
        for (const auto &p : published) end = std::max(end, p.tick + (p.video ? 40 : 64));
        EXPECT_NEAR(double(duration), double(end), 64) << n;
        // Laid out as a completed file: header at 20, zeros up to the wide box, the data up to
        // the last sample published.
        const std::string bytes = read_file(done);
        const uint64_t moov = be_get32(bytes.data() + 20);
        EXPECT_EQ(bytes.substr(24, 4), "moov") << n;
        EXPECT_EQ(bytes.substr(20 + moov + 4, 4), "skip") << n;
        const uint64_t room = MP4_HEADER_RESERVE - 16 - (20 + moov + 8);
        EXPECT_TRUE(bytes.substr(20 + moov + 8, room) == std::string(room, '\0')) << n;
        EXPECT_EQ(bytes.substr(MP4_HEADER_RESERVE - 8, 8),
                  be32(bytes.size() - MP4_HEADER_RESERVE + 8) + "mdat");
        ASSERT_EQ(unlink(done.c_str()), 0);
    }
    EXPECT_GE(copies, 20);
    EXPECT_GE(slot_changes, 4u);  // both places in turn
    ASSERT_EQ(mp4_file_destroy(f), 0);
    EXPECT_TRUE(same(samples_of(path), in_track_order(all)));
    // Already complete: only renamed, byte for byte.
    const std::string before = read_file(path);
    const std::string done = dir.file("rec" + std::to_string(batch) + ".mp4");
    ASSERT_EQ(mp4_file_recover(path.c_str(), done.c_str(), nullptr), 0);
    EXPECT_TRUE(read_file(done) == before);
}

// A long recording at high rates: 60 pictures a second with B pictures (I P B B, sent in decoding
// order with their presentation ticks) and 48 kHz stereo sound, 300 s on a clock that moves with
// the samples. Its header outgrows its place in the reserve part-way; a writer killed at any
// moment still leaves all but the last second or two. Copies of the file (and its journal) taken
// at moments spread over the recording, the last ones in its last 5 s, complete into exactly the
// samples written first, up to within 2 s of the moment; ffprobe reads the last one with every
// packet. The finished file is laid out as one written in one go and leaves no journal.
class Mp4RecoverLong : public Mp4Recover {
  protected:
    static constexpr uint64_t k_gop = 120;  // a key picture every 2 s
    // The pictures of a group in decoding order: the key picture, then each P picture before the
    // two B pictures it follows in presentation.
    static std::vector<uint64_t> decoding_order() {
        std::vector<uint64_t> order{0};
        uint64_t m = 3;
        for (; m < k_gop; m += 3) order.insert(order.end(), {m, m - 2, m - 1});
        for (uint64_t k = m - 2; k < k_gop; ++k) order.push_back(k);
        return order;
    }
    // Writes the recording up to `to_ms` of sound and picture time, from where it stands; the
    // clock follows the samples.
    struct recording {
        mp4_file *f = nullptr;
        mp4_track *v = nullptr, *a = nullptr;
        std::vector<written> video, audio;  // in the order written
        uint64_t picture = 0, frame = 0;    // next picture in decoding order, next sound frame
        int64_t t0 = 0;
    };
    // The tracks' settings: H.264, and AAC-LC at 48 kHz in stereo.
    h264_conf h264{{k_sps}, {k_pps}, 0, 0};
    aac_conf aac{{test_support::from_hex("1190")}};
    // A recording at `path` with a picture and a sound track, its time starting now.
    void start(recording &r, const std::string &path) {
        r.f = mp4_file_create(path.c_str(), "wb+", 3);
        ASSERT_NE(r.f, nullptr);
        r.v = mp4_file_create_track(r.f, &h264.c, nullptr, "h264", 4);
        r.a = mp4_file_create_track(r.f, nullptr, &aac.c, "aac", 3);
        ASSERT_TRUE(r.v && r.a);
        r.t0 = g_clock_ms.load();
    }
    void write_until(recording &r, uint64_t to_ms) {
        static const std::vector<uint64_t> order = decoding_order();
        for (;;) {
            const uint64_t vdts = r.picture * 1000 / 60, adts = r.frame * 1024 * 1000 / 48000;
            const uint64_t at = std::min(vdts, adts);
            if (at >= to_ms) return;
            g_clock_ms = r.t0 + int64_t(at);
            if (vdts <= adts) {
                const uint64_t group = r.picture / k_gop, in_group = order[r.picture % k_gop];
                const uint64_t shown = group * k_gop + in_group;
                const bool key = in_group == 0;
                const std::string b = key ? idr(24 + shown % 11, char('a' + shown % 26))
                                          : pframe(12 + shown % 17, char('A' + shown % 26));
                const uint64_t tick = shown * 1000 / 60;
                ASSERT_EQ(put_sample(r.v, b, tick, key), 0);
                r.video.push_back({true, b, tick});
                ++r.picture;
            } else {
                const std::string b(6 + r.frame % 9, char('0' + r.frame % 10));
                const uint64_t tick = r.frame * 1024 * 1000 / 48000;
                ASSERT_EQ(put_sample(r.a, b, tick), 0);
                r.audio.push_back({false, b, tick});
                ++r.frame;
            }
        }
    }
    // What a kill leaves now: the file and its journal as they are.
    void cut(const std::string &path, const std::string &copy) {
        test_support::write_file(copy, read_file(path));
        const std::string journal = path + MP4_JOURNAL_SUFFIX;
        unlink((copy + MP4_JOURNAL_SUFFIX).c_str());
        if (test_support::exists(journal))
            test_support::write_file(copy + MP4_JOURNAL_SUFFIX, read_file(journal));
    }
    // The samples of a completed file, checked to be the first ones written, each with its bytes
    // and tick; the latest tick kept (0 when a check fails).
    static uint64_t kept_prefix(const std::string &done, const recording &r, uint64_t *count = nullptr) {
        uint64_t latest = 0, n = 0;
        for (const bool video : {true, false}) {
            const auto got = read_track(done, video ? "h264" : "aac");
            const auto &want = video ? r.video : r.audio;
            if (got.size() > want.size()) return 0;
            for (size_t i = 0; i < got.size(); ++i) {
                if (got[i].bytes != want[i].bytes || got[i].info.pts_ms != want[i].tick) {
                    ADD_FAILURE() << (video ? "picture " : "sound frame ") << i << " of " << got.size();
                    return 0;
                }
                latest = std::max(latest, want[i].tick);
            }
            if (got.empty()) return 0;
            n += got.size();
        }
        if (count) *count = n;
        return latest;
    }
};

TEST_F(Mp4RecoverLong, EveryMomentOfALongRecordingAtHighRatesCompletes) {
    const std::string path = dir.file("long.mp4.part");
    test_support::log_capture cap;
    recording r;
    ASSERT_NO_FATAL_FAILURE(start(r, path));
    const uint64_t moments[] = {9300, 41700, 88100, 131500, 166900, 201300, 238700, 271100, 295400, 299900};
    const std::string copy = dir.file("cut.mp4.part"), done = dir.file("cut.mp4");
    for (const uint64_t moment : moments) {
        SCOPED_TRACE(moment);
        write_until(r, moment);
        cut(path, copy);
        uint64_t duration = 0;
        ASSERT_EQ(mp4_file_recover(copy.c_str(), done.c_str(), &duration), 0);
        EXPECT_FALSE(test_support::exists(copy + MP4_JOURNAL_SUFFIX));
        const uint64_t kept = kept_prefix(done, r);
        EXPECT_GE(kept + 2000, moment) << "kept up to " << kept << " ms";
        EXPECT_GE(duration + 2000, moment);
        // The pictures out of order keep their times through composition offsets.
        EXPECT_NE(read_file(done).substr(0, MP4_HEADER_RESERVE).find("ctts"), std::string::npos);
        if (moment == moments[std::size(moments) - 1]) {
            const auto packets = probe_packets(done);
            EXPECT_EQ(packets.size(), read_track(done, "h264").size() + read_track(done, "aac").size());
        }
        ASSERT_EQ(unlink(done.c_str()), 0);
    }
    write_until(r, 300000);
    EXPECT_EQ(cap.count("outgrew the room for updates"), 0u);  // nothing was left unpublished
    ASSERT_EQ(mp4_file_destroy(r.f), 0);
    EXPECT_FALSE(test_support::exists(path + MP4_JOURNAL_SUFFIX));
    uint64_t count = 0;
    uint64_t last = r.audio.back().tick;
    for (const auto &w : r.video) last = std::max(last, w.tick);
    EXPECT_EQ(kept_prefix(path, r, &count), last);
    EXPECT_EQ(count, r.video.size() + r.audio.size());
    const std::string bytes = read_file(path);
    const uint64_t moov = be_get32(bytes.data() + 20);
    ASSERT_LT(20 + moov + 16, MP4_HEADER_RESERVE);
    EXPECT_EQ(bytes.substr(20 + moov, 8), be32(MP4_HEADER_RESERVE - 36 - moov) + "skip");
    const uint64_t room = MP4_HEADER_RESERVE - 16 - (20 + moov + 8);
    EXPECT_TRUE(bytes.substr(20 + moov + 8, room) == std::string(room, '\0'));
    EXPECT_EQ(bytes.substr(MP4_HEADER_RESERVE - 16, 16),
              "\0\0\0\x08wide"s + be32(bytes.size() - MP4_HEADER_RESERVE + 8) + "mdat");
}

// The longest segments a recorder is set to: an hour at the same rates. Cut half-way and in the
// last 5 s, the file completes to within 2 s of the moment; its header, many times the reserve,
// goes in front of the data moved behind it, as when the finished file is written, which ffprobe
// reads with every packet.
class SlowMp4RecoverHour : public Mp4RecoverLong {};

TEST_F(SlowMp4RecoverHour, EveryMomentOfAnHourCompletes) {
    const std::string path = dir.file("hour.mp4.part");
    recording r;
    ASSERT_NO_FATAL_FAILURE(start(r, path));
    const std::string copy = dir.file("cut.mp4.part"), done = dir.file("cut.mp4");
    for (const uint64_t moment : {1800300u, 3594700u, 3599900u}) {
        SCOPED_TRACE(moment);
        write_until(r, moment);
        cut(path, copy);
        uint64_t duration = 0, count = 0;
        ASSERT_EQ(mp4_file_recover(copy.c_str(), done.c_str(), &duration), 0);
        const uint64_t kept = kept_prefix(done, r, &count);
        EXPECT_GE(kept + 2000, moment) << "kept up to " << kept << " ms";
        EXPECT_GE(duration + 2000, moment);
        const std::string head = read_file(done).substr(0, 28);
        EXPECT_GT(be_get32(head.data() + 20), MP4_HEADER_RESERVE);  // the data moved behind the header
        uint64_t probed = 0;
        for (const std::string &l : test_support::lines_of(test_support::run(
                 "ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" + done +
                 "' 2>/dev/null")))
            if (!l.empty()) probed += std::stoull(l);
        EXPECT_EQ(probed, count);
        ASSERT_EQ(unlink(done.c_str()), 0);
    }
    write_until(r, 3600000);
    ASSERT_EQ(mp4_file_destroy(r.f), 0);
    EXPECT_FALSE(test_support::exists(path + MP4_JOURNAL_SUFFIX));
    uint64_t count = 0;
    EXPECT_GT(kept_prefix(path, r, &count), 3598000u);
    EXPECT_EQ(count, r.video.size() + r.audio.size());
}

// The journal comes from outside like the file: whatever happened to it, the file completes into
// the samples written first, from the journal as far as it checks, else from the header in force
// in the reserve (when that holds more). A copy at 240 s, its header well past its place.
TEST_F(Mp4RecoverLong, ADamagedJournalCompletesAsFarAsItChecks) {
    const std::string path = dir.file("long.mp4.part");
    recording r;
    ASSERT_NO_FATAL_FAILURE(start(r, path));
    write_until(r, 240000);
    const std::string copy = dir.file("cut.mp4.part"), done = dir.file("cut.mp4"),
                      journal = copy + MP4_JOURNAL_SUFFIX;
    // Samples kept from the copy as a kill leaves it, after `damage`.
    auto kept = [&](const std::function<void()> &damage) -> uint64_t {
        cut(r.f->path.data, copy);
        damage();
        uint64_t n = 0;
        EXPECT_EQ(mp4_file_recover(copy.c_str(), done.c_str(), nullptr), 0);
        EXPECT_GT(kept_prefix(done, r, &n), 0u);
        EXPECT_FALSE(test_support::exists(journal));
        unlink(done.c_str());
        return n;
    };
    const uint64_t full = kept([] {});
    const uint64_t in_force = kept([&] { unlink(journal.c_str()); });
    EXPECT_GE(full + 120, r.video.size() + r.audio.size());  // all but the last second's
    EXPECT_LT(in_force + 3000, full);                        // the reserve stopped long before
    auto rewrite = [&](const std::string &file, const std::function<void(std::string &)> &edit) {
        std::string b = read_file(file);
        edit(b);
        test_support::write_file(file, b);
    };
    enum { in_force_only, between };
    const struct {
        const char *what;
        std::function<void()> damage;
        int expect;
    } cases[] = {
        {"its last record cut short",
         [&] { rewrite(journal, [](std::string &b) { b.resize(b.size() - 7); }); }, between},
        {"a byte of a late record changed",
         [&] { rewrite(journal, [](std::string &b) { b[b.size() - 3000] ^= 0x40; }); }, between},
        {"a byte of its first records changed",
         [&] { rewrite(journal, [](std::string &b) { b[40] ^= 0x01; }); }, in_force_only},
        {"not a journal", [&] { rewrite(journal, [](std::string &b) { b[2] = 'X'; }); }, in_force_only},
        {"a record's length past its end",
         [&] { rewrite(journal, [](std::string &b) { b.replace(8, 4, be32(0x7FFFFFF0)); }); }, in_force_only},
        {"the data cut short", [&] { rewrite(copy, [](std::string &b) { b.resize(b.size() - 3000); }); },
         between},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t n = kept(c.damage);
        if (c.expect == in_force_only) {
            EXPECT_EQ(n, in_force);
        } else {
            EXPECT_GT(n, in_force);
            EXPECT_LT(n, full);
        }
    }
    r.f->mode = 0;  // killed
    mp4_file_destroy(r.f);
}

// A journal of another recording left under a file's name (a user copying or restoring files) is
// refused with one warning, and the file completes from its own header in force; so is one whose
// file has no header in force, which then stays as it is. A journal of the older form, without
// the tie to its file, is taken only where the file's header in force lists its first samples.
class Mp4RecoverJournal : public Mp4Recover {
  protected:
    // A recording whose header outgrew its place in the reserve: its first picture and sound frame
    // published into the reserve at once (each track's first sample), then many more samples in
    // one moment of the clock, then one a second later, whose publication goes into the journal
    // with all of them. `lead` sound frames of its own first put its samples elsewhere. The
    // writer is then killed.
    std::vector<written> record(const std::string &path, int lead) {
        std::vector<written> all;
        h264_conf h264({k_sps}, {k_pps}, 0, 0);
        aac_conf aac({k_asc_16k_mono});
        mp4_file *f = mp4_file_create(path.c_str(), "wb+", 3);
        EXPECT_NE(f, nullptr);
        if (!f) return all;
        mp4_track *v = mp4_file_create_track(f, &h264.c, nullptr, "h264", 4);
        mp4_track *a = mp4_file_create_track(f, nullptr, &aac.c, "aac", 3);
        auto put = [&](bool video, const std::string &b, uint64_t tick, bool key = false) {
            EXPECT_EQ(put_sample(video ? v : a, b, tick, key), 0);
            all.push_back({video, b, tick});
        };
        for (int i = 0; i < lead; ++i) put(false, std::string(5, 'x'), 0);
        put(true, idr(30, 'k'), 0, true);
        // Steps of the ticks that change from sample to sample: a table entry each, so that the
        // header outgrows its place with fewer samples.
        uint64_t n = 1;
        for (; n < 23000; ++n)
            put(n % 2 == 0,
                n % 2 == 0 ? pframe(10 + n % 7, char('a' + n % 26))
                           : std::string(4 + n % 5, char('A' + n % 26)),
                n * 20 + n / 2 % 2 * 7);
        g_clock_ms += 1000;
        put(false, "last", n * 20);
        EXPECT_TRUE(test_support::exists(path + MP4_JOURNAL_SUFFIX));
        f->mode = 0;  // killed
        mp4_file_destroy(f);
        return all;
    }
};

TEST_F(Mp4RecoverJournal, AJournalOfAnotherRecordingIsRefused) {
    const std::string path = dir.file("mine.mp4.part"), other_path = dir.file("other.mp4.part");
    const std::vector<written> all = in_track_order(record(path, 0));
    record(other_path, 1);
    const std::string mine = read_file(path + MP4_JOURNAL_SUFFIX),
                      other = read_file(other_path + MP4_JOURNAL_SUFFIX);
    const std::string file = read_file(path);
    ASSERT_EQ(mine.substr(0, 8), "mp4jnl02");
    ASSERT_EQ(other.substr(0, 8), "mp4jnl02");
    // The older form: the same records without the tie (its record is the first, 17 bytes).
    auto untied = [](const std::string &j) { return "mp4jnl01" + j.substr(8 + 17); };
    const std::string copy = dir.file("cut.mp4.part"), done = dir.file("cut.mp4"),
                      journal = copy + MP4_JOURNAL_SUFFIX;
    // The samples the file completes into beside `journal_bytes` ("" for none): the first ones
    // written, track by track.
    auto kept = [&](const std::string &journal_bytes, size_t warnings) -> size_t {
        test_support::log_capture cap;
        test_support::write_file(copy, file);
        unlink(journal.c_str());
        if (!journal_bytes.empty()) test_support::write_file(journal, journal_bytes);
        EXPECT_EQ(mp4_file_recover(copy.c_str(), done.c_str(), nullptr), 0);
        const std::vector<written> got = samples_of(done);
        std::vector<written> want;
        for (const bool video : {true, false}) {
            size_t k = 0;
            for (const written &w : got) k += w.video == video;
            for (const written &w : all)
                if (w.video == video && k) want.push_back(w), --k;
        }
        EXPECT_TRUE(same(got, want));
        EXPECT_EQ(cap.count("is not this file's"), warnings) << cap.all();
        EXPECT_FALSE(test_support::exists(journal));
        unlink(done.c_str());
        return got.size();
    };
    const size_t in_force = kept("", 0);
    EXPECT_EQ(in_force, 2u);
    EXPECT_EQ(kept(mine, 0), all.size());
    EXPECT_EQ(kept(other, 1), in_force);
    EXPECT_EQ(kept(untied(mine), 0), all.size());
    EXPECT_EQ(kept(untied(other), 1), in_force);
    // No header in force: a foreign journal leaves the file as it is, as does an untied one
    // (nothing could tell it from another's); its own completes it.
    const std::tuple<const char *, std::string, long> headless[] = {
        {"other", other, MP4_JOURNAL_FOREIGN},
        {"untied", untied(mine), MP4_JOURNAL_FOREIGN},
        {"mine", mine, 0L}};
    for (const auto &[what, bytes, rc] : headless) {
        SCOPED_TRACE(what);
        std::string b = file;
        b.replace(20, 8, std::string(8, '\0'));
        test_support::write_file(copy, b);
        test_support::write_file(journal, bytes);
        EXPECT_EQ(mp4_file_recover(copy.c_str(), done.c_str(), nullptr), rc);
        EXPECT_EQ(test_support::exists(copy), rc != 0);
        EXPECT_EQ(test_support::exists(journal), rc != 0);
        if (rc == 0) {
            EXPECT_TRUE(same(samples_of(done), all));
        }
        unlink(done.c_str());
        unlink(copy.c_str());
        unlink(journal.c_str());
    }
}

// A journal that cannot be made (its name taken by a folder here): the writer says once that the
// header outgrew the room for updates and from which second on the media is at risk; a kill
// later leaves exactly the media up to that second, from the header in force in the reserve.
TEST_F(Mp4RecoverLong, WithoutAJournalTheSecondsAtRiskAreNamed) {
    const std::string path = dir.file("nojournal.mp4.part");
    ASSERT_EQ(mkdir((path + MP4_JOURNAL_SUFFIX).c_str(), 0755), 0);
    test_support::log_capture cap;
    recording r;
    ASSERT_NO_FATAL_FAILURE(start(r, path));
    write_until(r, 240000);
    ASSERT_EQ(cap.count("outgrew the room for updates"), 1u) << cap.all();
    std::smatch m;
    const std::string all = cap.all();
    ASSERT_TRUE(
        std::regex_search(all, m, std::regex("the media from ([0-9]+)\\.([0-9]{3}) s on \\(([0-9]+)\\.")))
        << all;
    const uint64_t from = std::stoull(m[1].str()) * 1000 + std::stoull(m[2].str());
    EXPECT_GT(from, 60000u);
    EXPECT_LT(from, 239000u);
    r.f->mode = 0;  // killed
    mp4_file_destroy(r.f);
    const std::string done = dir.file("nojournal.mp4");
    ASSERT_EQ(mp4_file_recover(path.c_str(), done.c_str(), nullptr), 0);
    EXPECT_EQ(kept_prefix(done, r), from);
    ASSERT_EQ(rmdir((path + MP4_JOURNAL_SUFFIX).c_str()), 0);
}

// A track made after the file's first publication, as a recorder makes its video track at the
// first key frame when the sound came first: a writer killed before the next second leaves that
// track's first sample with the other's, whichever track began.
TEST_F(Mp4Recover, ATrackMadeLaterIsInTheFileAtOnce) {
    h264_conf h264({k_sps}, {k_pps}, 0, 0);
    aac_conf aac({k_asc_16k_mono});
    for (const bool sound_first : {true, false}) {
        SCOPED_TRACE(sound_first);
        const std::string path = dir.file("late.mp4.part");
        mp4_file *f = mp4_file_create(path.c_str(), "wb+", 3);
        ASSERT_NE(f, nullptr);
        const int64_t t0 = g_clock_ms.load();
        std::vector<written> want;
        auto add = [&](mp4_track *t, bool video, const std::string &b, uint64_t tick) {
            g_clock_ms = t0 + int64_t(tick);
            ASSERT_EQ(put_sample(t, b, tick, video), 0);
            want.push_back({video, b, tick});
        };
        auto make = [&](bool video) {
            return video ? mp4_file_create_track(f, &h264.c, nullptr, "h264", 4)
                         : mp4_file_create_track(f, nullptr, &aac.c, "aac", 3);
        };
        mp4_track *first = make(!sound_first);
        ASSERT_NE(first, nullptr);
        add(first, !sound_first, sound_first ? "sound 0"s : idr(40, 'v'), 0);
        // 300 ms on, well within the second: the other track is made and gets its first sample.
        mp4_track *later = make(sound_first);
        ASSERT_NE(later, nullptr);
        add(later, sound_first, sound_first ? idr(40, 'v') : "sound 1"s, 300);
        // Killed now.
        const std::string copy = dir.file("copy.mp4.part"), done = dir.file("copy.mp4");
        test_support::write_file(copy, read_file(path));
        ASSERT_EQ(mp4_file_recover(copy.c_str(), done.c_str(), nullptr), 0);
        EXPECT_TRUE(same(samples_of(done), in_track_order(want)));
        ASSERT_EQ(mp4_file_destroy(f), 0);
        ASSERT_EQ(unlink(done.c_str()), 0);
        ASSERT_EQ(unlink(path.c_str()), 0);
    }
}

// The publications keep their second on the steady clock: a wall clock set back an hour by its
// time service right after the first sample does not leave a writer killed 1.5 s later with only
// that sample to recover.
TEST_F(Mp4Recover, PublicationsKeepTheirPaceWhenTheWallClockIsSetBack) {
    test_support::manual_steady_clock steady;
    h264_conf h264({k_sps}, {k_pps}, 0, 0);
    const std::string path = dir.file("stepped.mp4.part");
    mp4_file *f = mp4_file_create(path.c_str(), "wb+", 3);
    ASSERT_NE(f, nullptr);
    mp4_track *t = mp4_file_create_track(f, &h264.c, nullptr, "h264", 4);
    ASSERT_NE(t, nullptr);
    std::vector<written> want;
    for (uint64_t tick = 0; tick < 1500; tick += 40) {
        if (tick) steady.advance(40);
        const std::string b = tick % 1000 == 0 ? idr(40, 'k') : pframe(30, char('a' + tick / 40 % 26));
        ASSERT_EQ(put_sample(t, b, tick, tick % 1000 == 0), 0);
        want.push_back({true, b, tick});
        if (tick == 0) g_clock_ms -= 3'600'000;
    }
    const std::string copy = dir.file("copy.mp4.part"), done = dir.file("copy.mp4");
    test_support::write_file(copy, read_file(path));
    ASSERT_EQ(mp4_file_recover(copy.c_str(), done.c_str(), nullptr), 0);
    const std::vector<written> got = samples_of(done);
    // Published with the first sample after its second: everything before it.
    EXPECT_GE(got.size(), 25u);
    EXPECT_TRUE(
        same(got, std::vector<written>(want.begin(), want.begin() + std::min(got.size(), want.size()))));
    g_clock_ms += 3'600'000;
    ASSERT_EQ(mp4_file_destroy(f), 0);
}

// A publication cut short leaves the header in force: whatever the place being written holds,
// the file completes as it was last published.
TEST_F(Mp4Recover, APublicationCutShortLeavesTheLastOne) {
    const std::string path = dir.file("torn.mp4.part");
    h264_conf h264({k_sps}, {k_pps}, 0, 0);
    mp4_file *f = mp4_file_create(path.c_str(), "wb+", 3);
    ASSERT_NE(f, nullptr);
    mp4_track *v = mp4_file_create_track(f, &h264.c, nullptr, "h264", 4);
    ASSERT_NE(v, nullptr);
    std::vector<written> want;
    for (uint64_t i = 0; i < 30; ++i) {
        const std::string b = i == 0 ? idr(50, 'k') : pframe(10 + i, char('a' + i));
        ASSERT_EQ(put_sample(v, b, 40 * i, i == 0), 0);
        want.push_back({true, b, 40 * i});
    }
    for (const uint64_t in_force : {1u, 2u}) {
        SCOPED_TRACE(in_force);
        ASSERT_EQ(mp4_file_publish(f), 0);
        if (f->slot != in_force) {
            ASSERT_EQ(mp4_file_publish(f), 0);
        }
        ASSERT_EQ(f->slot, in_force);
        // The other place, as a cut-short write may leave it: part of a header, then garbage.
        std::string image = read_file(path);
        const uint64_t other = in_force == 1 ? MP4_SLOT_B : 28;
        const std::string junk = "\x00\x00\x01\x00moov\x00\x00\x00\x6cmvhd"s + std::string(300, '\xA5');
        image.replace(other, junk.size(), junk);
        const std::string copy = dir.file("copy.mp4.part"), done = dir.file("copy.mp4");
        test_support::write_file(copy, image);
        ASSERT_EQ(mp4_file_recover(copy.c_str(), done.c_str(), nullptr), 0);
        EXPECT_TRUE(same(samples_of(done), want));
        ASSERT_EQ(unlink(done.c_str()), 0);
    }
    ASSERT_EQ(mp4_file_destroy(f), 0);
}

// A track counts by its sample entry, as the reader finds it, also when no decoder
// configuration was taken from it (the sound track's handler type damaged, the video track's
// parameter sets no longer listed): the file completes with that track's samples inside it, also
// when they are the last data written.
TEST_F(Mp4Recover, ATrackWithoutAConfigurationKeepsItsSamples) {
    h264_conf h264({k_sps}, {k_pps}, 0, 0);
    aac_conf aac({k_asc_16k_mono});
    const struct {
        const char *what, *marker;
        size_t offset;  // of the damaged byte from the marker
        char value;
        bool video;
    } cases[] = {
        {"sound handler soun -> soup", "soun", 3, 'p', false},
        {"avcC lists no sequence parameter set", "avcC", 9, '\xE0', true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("conf.mp4.part"), done = dir.file("conf.mp4");
        mp4_file *f = mp4_file_create(path.c_str(), "wb+", 3);
        ASSERT_NE(f, nullptr);
        mp4_track *v = mp4_file_create_track(f, &h264.c, nullptr, "h264", 4);
        mp4_track *a = mp4_file_create_track(f, nullptr, &aac.c, "aac", 3);
        ASSERT_TRUE(v && a);
        // The other track's samples first, the damaged one's last, at the end of the data.
        std::vector<written> want;
        for (const bool video : {!c.video, c.video})
            for (uint64_t i = 0; i < 3; ++i) {
                const std::string b =
                    video ? (i ? pframe(30, 'p') : idr(60, 'k')) : std::string(40, char('0' + i));
                ASSERT_EQ(put_sample(video ? v : a, b, 40 * i, video && i == 0), 0);
                want.push_back({video, b, 40 * i});
            }
        ASSERT_EQ(mp4_file_publish(f), 0);
        f->mode = 0;  // killed
        mp4_file_destroy(f);
        // Every copy of the header in the reserve, the one in force among them.
        std::string image = read_file(path);
        int damaged = 0;
        for (size_t at = image.find(c.marker); at < MP4_HEADER_RESERVE; at = image.find(c.marker, at + 1))
            image[at + c.offset] = c.value, ++damaged;
        ASSERT_GE(damaged, 1);
        test_support::write_file(path, image);
        ASSERT_EQ(mp4_file_recover(path.c_str(), done.c_str(), nullptr), 0);
        EXPECT_TRUE(same(samples_of(done), in_track_order(want)));
        ASSERT_EQ(unlink(done.c_str()), 0);
    }
}

// Files that hold nothing that can be read are removed; a file that cannot be completed for want
// of access or a free name is left as it was.
TEST_F(Mp4Recover, WhatCannotBeReadIsRemoved) {
    test_support::log_capture cap;
    // A published file to cut up.
    const std::string good = dir.file("good.part");
    {
        h264_conf h264({k_sps}, {k_pps}, 0, 0);
        mp4_file *f = mp4_file_create(good.c_str(), "wb+", 3);
        ASSERT_NE(f, nullptr);
        mp4_track *v = mp4_file_create_track(f, &h264.c, nullptr, "h264", 4);
        for (uint64_t i = 0; i < 10; ++i)
            ASSERT_EQ(put_sample(v, i ? pframe(100, 'p') : idr(100, 'i'), 40 * i), 0);
        ASSERT_EQ(mp4_file_publish(f), 0);
        f->mode = 0;  // left as a killed writer leaves it
        mp4_file_destroy(f);
    }
    const std::string image = read_file(good);
    ASSERT_GT(image.size(), MP4_HEADER_RESERVE);
    std::string no_moov = image;
    no_moov.replace(20, 8, be32(MP4_HEADER_RESERVE - 16 - 20) + "skip");  // as before the first publication
    std::string zero_types = image;
    zero_types.replace(0, 8, std::string(8, '\0'));
    std::string moov_past_end = image.substr(0, 20) + be32(0x7FFFFFFF) + "moov";
    const struct {
        const char *what;
        std::string bytes;
    } gone[] = {
        {"empty", ""},
        {"zeros", std::string(MP4_HEADER_RESERVE + 100, '\0')},
        {"no header published", no_moov},
        {"a zero box header", zero_types},
        {"samples cut off", image.substr(0, MP4_HEADER_RESERVE + 500)},
        {"a moov larger than the file", moov_past_end},
        {"nothing after the reserve's start", image.substr(0, 1000)},
    };
    for (const auto &c : gone) {
        SCOPED_TRACE(c.what);
        const std::string p = dir.file("x.mp4.part");
        test_support::write_file(p, c.bytes);
        EXPECT_EQ(mp4_file_recover(p.c_str(), dir.file("x.mp4").c_str(), nullptr), MP4_RECOVER_EMPTY);
        EXPECT_FALSE(test_support::exists(p));
        EXPECT_FALSE(test_support::exists(dir.file("x.mp4")));
    }
    // The name it would get is taken: nothing changes.
    const std::string p = dir.file("y.mp4.part"), taken = dir.file("y.mp4");
    test_support::write_file(p, image);
    test_support::write_file(taken, "someone else's");
    EXPECT_EQ(mp4_file_recover(p.c_str(), taken.c_str(), nullptr), EEXIST);
    EXPECT_TRUE(read_file(p) == image);
    EXPECT_EQ(read_file(taken), "someone else's");
    EXPECT_EQ(mp4_file_recover(dir.file("missing.part").c_str(), dir.file("m.mp4").c_str(), nullptr), ENOENT);
    EXPECT_EQ(mp4_file_recover(nullptr, taken.c_str(), nullptr), MP4_ERR_PARAM);
}

}  // namespace
