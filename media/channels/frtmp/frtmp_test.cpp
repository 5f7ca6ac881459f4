// The RTMP family in a media graph: its settings and entry, FLV tag bodies turned into samples,
// controls in both directions, connections that fail, and the family playing to itself.
#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "frtmp/frtmp_test_support.h"
#include "mmec/mec_module.h"

namespace {

using namespace frtmp_test;

// The TCP ports this process listens on (its sockets in state LISTEN, found by inode).
std::set<uint16_t> own_listening_ports() {
    std::set<std::string> inodes;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d)) {
            char link[256];
            const std::string p = std::string("/proc/self/fd/") + e->d_name;
            const ssize_t n = readlink(p.c_str(), link, sizeof link - 1);
            if (n <= 0) continue;
            link[n] = 0;
            const std::string s(link);
            if (s.rfind("socket:[", 0) == 0) inodes.insert(s.substr(8, s.size() - 9));
        }
        closedir(d);
    }
    std::set<uint16_t> ports;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream f(table);
        std::string line;
        std::getline(f, line);
        while (std::getline(f, line)) {
            std::istringstream is(line);
            std::string sl, local, remote, st, q, tr, rt, uid, timeout, inode;
            is >> sl >> local >> remote >> st >> q >> tr >> rt >> uid >> timeout >> inode;
            if (st == "0A" && inodes.count(inode))
                ports.insert(
                    static_cast<uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
        }
    }
    return ports;
}

// The family's entry, but its "create" sees no settings list.
int64_t entry_without_settings(media_factory *f, media_event *e) {
    if (e && media_event_is(e->type, media_ev_create)) {
        media_event copy = *e;
        copy.params = nullptr;
        return frtmp_factory_entry(f, &copy);
    }
    return frtmp_factory_entry(f, e);
}

// A module with only the family, made from a settings text; its family data is read, then all goes.
struct family_with {
    media_module *module = nullptr;
    media_factory *factory = nullptr;
    explicit family_with(const std::string &text, bool with_text = true) {
        const media_module_desc d{with_text ? text.size() : 0, with_text ? text.c_str() : nullptr,
                                  module_on_event};
        module = media_module_create(&d);
        if (module)
            factory = media_factory_create(module, "frtmp.a",
                                           with_text ? frtmp_factory_entry : entry_without_settings, nullptr);
    }
    ~family_with() {
        if (module) media_module_destroy(module);
    }
    frtmp_family_data *data() const { return factory ? frtmp_family_data_of(factory) : nullptr; }
};

TEST(Frtmp, SettingsFallBacksAndClamping) {
    struct row {
        const char *text;
        int64_t min, max, init;
    } rows[] = {
        {"", 64, 1024, 300},
        {"rtmp.video.max_kbps=50", 50, 50, 50},
        {"rtmp.video.min_kbps=2000", 1024, 1024, 1024},
        {"rtmp.video.init_kbps=0\nvideo.init_kbps=500", 64, 1024, 500},
        {"rtmp.video.init_kbps=0", 64, 1024, 300},
        {"video.min_kbps=100\nvideo.max_kbps=800\nrtmp.video.max_kbps=600", 100, 600, 300},
        {"rtmp.video.init_kbps=5000", 64, 1024, 1024},
        {"rtmp.video.init_kbps=10\nrtmp.video.min_kbps=80", 80, 1024, 80},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        family_with f(r.text);
        ASSERT_NE(f.data(), nullptr);
        EXPECT_EQ(f.data()->min_kbps, r.min);
        EXPECT_EQ(f.data()->max_kbps, r.max);
        EXPECT_EQ(f.data()->init_kbps, r.init);
    }
    // Without a settings list the flow-control values are the family's own.
    family_with none("", false);
    ASSERT_NE(none.data(), nullptr);
    EXPECT_EQ(none.data()->min_video_in_second, 3);
    EXPECT_EQ(none.data()->max_video_in_second, 10);
    EXPECT_EQ(none.data()->min_left_bytes, 65536);
    EXPECT_EQ(none.data()->max_left_bytes, 524288);
}

TEST(Frtmp, PortZeroMakesNoListener) {
    const std::set<uint16_t> before = own_listening_ports();
    {
        family_with f("rtmp.net.port=0");
        ASSERT_NE(f.data(), nullptr);
        EXPECT_EQ(own_listening_ports(), before);
    }
    const uint16_t port = test_support::free_loopback_port();
    family_with f("rtmp.net.port=" + std::to_string(port));
    ASSERT_NE(f.data(), nullptr);
    EXPECT_TRUE(own_listening_ports().count(port));
    EXPECT_TRUE(test_support::loopback_port_open(port));
}

TEST(Frtmp, EntryClassesAndProductionTable) {
    EXPECT_EQ(mec_families_production[5].entry, frtmp_factory_entry);
    EXPECT_STREQ(mec_families_production[5].file, "frtmp.a");
    family_with f("");
    ASSERT_NE(f.factory, nullptr);
    // The four classes in their order, with their type lists.
    const char *names[4] = {"rtmp_client_play", "rtmp_server_play", "rtmp_client_publish",
                            "rtmp_server_publish"};
    const char *out[4] = {"pack:video/h264/nal,video/flv1,audio/aac/adts,audio/nellymoser",
                          "rtmp:video/h264,audio/aac/adts", "rtmp:video/h264,audio/aac/adts",
                          "pack:video/h264/nal,video/flv1,audio/aac/adts,audio/nellymoser"};
    for (int i = 0; i < 4; ++i) {
        media_channel_class *c = f.data()->classes[i];
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(text(c->name), names[i]);
        EXPECT_EQ(text(c->out_types), out[i]);
        EXPECT_EQ(c->channel_on_write != nullptr, i == 1 || i == 2) << names[i];
    }
    EXPECT_EQ(f.factory->classes, f.data()->classes[0]);
    // Other commands, and missing arguments, fail and change nothing.
    media_event ev{};
    ev.type = MEDIA_LSTR("stat");
    EXPECT_NE(frtmp_factory_entry(f.factory, &ev), 0);
    EXPECT_NE(frtmp_factory_entry(nullptr, &ev), 0);
    EXPECT_NE(frtmp_factory_entry(f.factory, nullptr), 0);
    EXPECT_EQ(f.factory->class_counts, 4u);
    EXPECT_NE(f.data()->module, nullptr);
}

// A server channel finds its connection by an id of the registry, handed over only while the
// family thread opens that connection: a number from a parameter text reaches no memory.
TEST(Frtmp, ConnectionParameterReachesNoMemory) {
    family_with f("");
    ASSERT_NE(f.factory, nullptr);
    int local = 0;
    const uint64_t other_kind = media_handle_put(media_handle_kind("test", 1), &local, nullptr);
    const uint64_t open_kind = media_handle_put(frtmp_handle_open, &local, nullptr);
    ASSERT_TRUE(other_kind && open_kind);
    const std::string values[] = {std::to_string(reinterpret_cast<uintptr_t>(&local)),
                                  "12345",
                                  "-1",
                                  "0x10",
                                  std::to_string(other_kind),
                                  std::to_string(open_kind),
                                  "",
                                  "pointer"};
    for (const char *cls : {"rtmp_server_play", "rtmp_server_publish"}) {
        for (const std::string &v : values) {
            SCOPED_TRACE(std::string(cls) + " " + v);
            EXPECT_EQ(testkit::channel_create(f.module, cls, "src=/live/x\nrtmp.conn.pointer=" + v), nullptr);
        }
    }
    EXPECT_EQ(local, 0);
    media_handle_drop(other_kind);
    media_handle_drop(open_kind);
    EXPECT_EQ(media_handle_counts(media_handle_family("rtmp")), 0u);
}

// ---- received tag bodies --------------------------------------------------------------------------------

// A receiving channel bound to a connection that waits for its handshake, fed directly.
class FrtmpRecv : public graph {
  protected:
    std::string settings() override { return "rtmp.net.port=0"; }
    void SetUp() override {
        // The connections wait for their handshake for as long as the test runs.
        static const frtmp_test_hooks hooks{600000, 0};
        frtmp__set_test_hooks(&hooks);
        graph::SetUp();
    }
    // A client play channel in group `g` with a sink in the same group (label `g`).
    media_channel *receiver(const std::string &g) {
        EXPECT_NE(make("cap_sink", "name=" + g + "\ncap.label=" + g), nullptr);
        media_channel *c = make("rtmp_client_play", "src=" + quiet.url() + "\nname=" + g);
        EXPECT_NE(c, nullptr) << log->all();
        return c;
    }
    silent_listener quiet;
};

struct step {
    uint64_t type;  // 8 audio, 9 video
    std::string body;
    uint64_t ts;
    int64_t result;
};
struct expected_sample {
    std::string minor;
    std::string data;
    int64_t ts;
    bool key;
};

TEST_F(FrtmpRecv, TagBodiesToSamples) {
    const std::string s1 = sps(320, 240), s2 = sps(640, 480), p = pps();
    const std::string k1 = idr(1), p1 = pslice(2), k2 = idr(3);
    const std::string raw = raw_aac(7);
    // A picture body with its composition time (24 bits, signed).
    const auto at = [](std::string body, int32_t cts) {
        body[2] = char(uint8_t(cts >> 16));
        body[3] = char(uint8_t(cts >> 8));
        body[4] = char(uint8_t(cts));
        return body;
    };
    struct table_case {
        const char *name;
        std::vector<step> steps;
        std::vector<expected_sample> samples;
    } cases[] = {
        {"avc",
         {{9, avc_header(s1, p), 100, 0},
          {9, avc_frame(true, {k1}), 140, 0},
          {9, avc_frame(false, {p1}), 180, 0}},
         {{"h264/nal", pack(s1, p), 100, false},
          {"h264/nal", pack(s1, p), 140, false},
          {"h264/nal", length_prefixed({k1}), 140, true},
          {"h264/nal", length_prefixed({p1}), 180, false}}},
        // A later header with other parameter sets is no frame: the new sets follow it.
        {"new_header",
         {{9, avc_header(s1, p), 0, 0},
          {9, avc_header(s1, p), 20, 0},
          {9, avc_header(s2, p), 40, 0},
          {9, avc_frame(true, {k2}), 80, 0}},
         {{"h264/nal", pack(s1, p), 0, false},
          {"h264/nal", pack(s2, p), 40, false},
          {"h264/nal", pack(s2, p), 80, false},
          {"h264/nal", length_prefixed({k2}), 80, true}}},
        // B pictures: each sample carries its presentation time, the decoding time plus the
        // composition time (the parameter sets with their key picture); none comes before 0.
        {"composition_times",
         {{9, avc_header(s1, p), 0, 0},
          {9, at(avc_frame(true, {k1}), 80), 0, 0},
          {9, at(avc_frame(false, {p1}), 120), 40, 0},
          {9, at(avc_frame(false, {p1}), 0), 80, 0},
          {9, at(avc_frame(false, {p1}), -40), 120, 0},
          {9, at(avc_frame(false, {p1}), 0x7FFFFF), 160, 0},
          {9, at(avc_frame(false, {p1}), -0x800000), 200, 0}},
         {{"h264/nal", pack(s1, p), 0, false},
          {"h264/nal", pack(s1, p), 80, false},
          {"h264/nal", length_prefixed({k1}), 80, true},
          {"h264/nal", length_prefixed({p1}), 160, false},
          {"h264/nal", length_prefixed({p1}), 80, false},
          {"h264/nal", length_prefixed({p1}), 80, false},
          {"h264/nal", length_prefixed({p1}), 160 + 0x7FFFFF, false},
          {"h264/nal", length_prefixed({p1}), 0, false}}},
        // Parameter sets longer than the format record holds are refused.
        {"long_sps",
         {{9, avc_header(s1, p), 0, 0},
          {9, avc_header(s1.substr(0, 4) + std::string(196, '\x5a'), p), 40, 0},
          {9, avc_frame(false, {p1}), 80, 0}},
         {{"h264/nal", pack(s1, p), 0, false}, {"h264/nal", length_prefixed({p1}), 80, false}}},
        {"long_sps_first",
         {{9, avc_header(s1.substr(0, 4) + std::string(196, '\x5a'), p), 0, 0},
          {9, avc_frame(true, {k1}), 40, -1}},
         {}},
        {"short_header",
         {{9, avc_header(s1, p).substr(0, 15), 0, 0}, {9, avc_frame(true, {k1}), 40, -1}},
         {}},
        {"nal_first", {{9, avc_frame(true, {k1}), 0, -1}}, {}},
        // AAC whatever the flags byte says of rate, size and channels.
        {"aac_mono",
         {{8, bytes({0xAE, 0}) + aac_config(), 0, 0}, {8, bytes({0xAE, 1}) + raw, 64, 0}},
         {{"aac/adts", "adts" + raw, 64, false}}},
        {"aac_before_config", {{8, bytes({0xAF, 1}) + raw, 0, -1}}, {}},
        {"aac_config_17", {{8, bytes({0xAF, 0}) + aac_config() + std::string(15, '\0'), 0, -1}}, {}},
        {"aac_config_16",
         {{8, bytes({0xAF, 0}) + aac_config() + std::string(14, '\0'), 0, 0},
          {8, bytes({0xAF, 1}) + raw, 20, 0}},
         {{"aac/adts", "adts" + raw, 20, false}}},
        {"aac_packet_type_2",
         {{8, bytes({0xAF, 0}) + aac_config(), 0, 0}, {8, bytes({0xAF, 2, 1}), 0, -1}},
         {}},
        // MP3 is dropped; the connection stays and AAC goes on.
        {"mp3",
         {{8, bytes({0x2F, 0xFF, 0xFB, 0x90}), 0, 0},
          {8, bytes({0xAF, 0}) + aac_config(), 0, 0},
          {8, bytes({0xAF, 1}) + raw, 30, 0}},
         {{"aac/adts", "adts" + raw, 30, false}}},
        {"flv1",
         {{9, bytes({0x12, 1, 2, 3}), 10, 0}, {9, bytes({0x22, 4, 5}), 50, 0}},
         {{"flv1", bytes({1, 2, 3}), 10, true}, {"flv1", bytes({4, 5}), 50, false}}},
        {"nellymoser", {{8, bytes({0x52, 9, 8, 7}), 5, 0}}, {{"nellymoser", bytes({9, 8, 7}), 5, false}}},
        {"vp6", {{9, bytes({0x14, 0, 0}), 0, -1}}, {}},
        {"screen_video_and_empty",
         {{9, bytes({0x13, 0, 0}), 0, 0}, {9, bytes({0x17, 0}), 0, 0}, {8, bytes({0xAF, 0}), 0, 0}},
         {}},
    };
    for (const table_case &tc : cases) {
        SCOPED_TRACE(tc.name);
        media_channel *ch = receiver(tc.name);
        ASSERT_NE(ch, nullptr);
        for (size_t i = 0; i < tc.steps.size(); ++i)
            EXPECT_EQ(feed(ch, tc.steps[i].type, tc.steps[i].body, tc.steps[i].ts), tc.steps[i].result)
                << "step " << i;
        const auto got = file_test::captured(tc.name);
        ASSERT_EQ(got.size(), tc.samples.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            const expected_sample &e = tc.samples[i];
            EXPECT_EQ(got[i].minor, e.minor);
            EXPECT_EQ(got[i].time_stamp, e.ts);
            EXPECT_EQ((got[i].flags & media_sample_flag_key) != 0, e.key);
            if (e.data.rfind("adts", 0) == 0) {
                // The ADTS header, read field by field: no CRC, AAC LC, 16 kHz, mono, whole length.
                const std::string &d = got[i].data;
                ASSERT_EQ(d.size(), 7 + raw.size());
                const auto b = [&](size_t k) { return static_cast<uint8_t>(d[k]); };
                EXPECT_EQ(b(0), 0xFF);
                EXPECT_EQ(b(1) & 0xF1, 0xF1);
                EXPECT_EQ(b(2) >> 6, 1) << "profile";
                EXPECT_EQ((b(2) >> 2) & 0xF, 8) << "16000 Hz";
                EXPECT_EQ(((b(2) & 1) << 2) | (b(3) >> 6), 1) << "channels";
                EXPECT_EQ(((b(3) & 3) << 11) | (b(4) << 3) | (b(5) >> 5), static_cast<int>(d.size()));
                EXPECT_EQ(d.substr(7), raw);
            } else {
                EXPECT_EQ(test_support::to_hex(got[i].data), test_support::to_hex(e.data));
            }
        }
        // The H.264 format record follows the parameter sets of the samples.
        for (const auto &g : got) {
            if (g.minor != "h264/nal" || g.format.size() < sizeof(video_h264_fmt)) continue;
            video_h264_fmt f;
            std::memcpy(&f, g.format.data(), sizeof f);
            const std::string fs(reinterpret_cast<const char *>(f.sps), f.sps_len);
            EXPECT_TRUE(fs == s1 || fs == s2);
            if (g.flags & media_sample_flag_key) continue;
            if (g.data == pack(s2, p)) {
                EXPECT_EQ(fs, s2);
            }
            if (g.data == pack(s1, p)) {
                EXPECT_EQ(fs, s1);
            }
        }
        EXPECT_EQ(media_channel_destroy(ch, nullptr), 0);
    }
    EXPECT_TRUE(log->any_contains("can't support sound format[0x02:MP3]"));
    EXPECT_TRUE(log->any_contains("refused: sps/pps above 128 bytes"));
}

// The AAC stream's format record: every configuration installs its own, the last one counts; a
// stream destroyed by the graph comes back with the configuration known.
TEST_F(FrtmpRecv, AacConfigurationsAndStreamsMadeAgain) {
    media_channel *ch = receiver("a");
    ASSERT_NE(ch, nullptr);
    const std::string stereo48 = bytes({0x11, 0x90});  // AAC-LC 48 kHz stereo
    ASSERT_EQ(feed(ch, 8, bytes({0xAF, 0}) + aac_config(), 0), 0);
    ASSERT_EQ(feed(ch, 8, bytes({0xAF, 1}) + raw_aac(1), 10), 0);
    ASSERT_EQ(feed(ch, 8, bytes({0xAF, 0}) + stereo48, 20), 0);
    ASSERT_EQ(feed(ch, 8, bytes({0xAF, 1}) + raw_aac(2), 30), 0);
    auto got = file_test::captured("a");
    ASSERT_EQ(got.size(), 2u);
    audio_aac_fmt f0, f1;
    ASSERT_EQ(got[0].format.size(), sizeof f0);
    std::memcpy(&f0, got[0].format.data(), sizeof f0);
    std::memcpy(&f1, got[1].format.data(), sizeof f1);
    EXPECT_EQ(f0.sample_rate, 16000u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(f0.config), f0.config_len), aac_config());
    EXPECT_EQ(f1.sample_rate, 48000u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(f1.config), f1.config_len), stereo48);
    EXPECT_EQ((static_cast<uint8_t>(got[1].data[2]) >> 2) & 0xF, 3) << "48000 Hz in the ADTS header";
    // The graph destroys the AAC stream; the next frame makes a new one with the same configuration.
    frtmp_recv_data *d = nullptr;
    media_channel_call(
        ch,
        [](media_channel *c, void *out, media_event *) -> int64_t {
            *static_cast<frtmp_recv_data **>(out) = frtmp_recv_data_of(c);
            return 0;
        },
        &d, nullptr);
    ASSERT_NE(d, nullptr);
    media_ostream *old = d->aac;
    ASSERT_NE(old, nullptr);
    ASSERT_EQ(media_ostream_destroy(old, nullptr), 0);
    ASSERT_EQ(feed(ch, 8, bytes({0xAF, 1}) + raw_aac(3), 40), 0);
    got = file_test::captured("a");
    ASSERT_EQ(got.size(), 3u);
    std::memcpy(&f1, got[2].format.data(), sizeof f1);
    EXPECT_EQ(f1.sample_rate, 48000u);
    EXPECT_EQ(media_channel_destroy(ch, nullptr), 0);
}

// ---- controls ------------------------------------------------------------------------------------------

class FrtmpCtrl : public FrtmpRecv {
  protected:
    // A client publish channel fed by a source's video and audio in group "c".
    void SetUp() override {
        FrtmpRecv::SetUp();
        src = make("t_src", "name=c");
        ASSERT_NE(src, nullptr);
        const video_h264_fmt vf{};
        const audio_aac_fmt af{};
        ASSERT_NE(testkit::src_open(src, "video", "h264/nal", &vf, sizeof vf), nullptr);
        ASSERT_NE(testkit::src_open(src, "audio", "aac/adts", &af, sizeof af), nullptr);
        sender = make("rtmp_client_publish", "src=" + quiet.url() + "\nname=c");
        ASSERT_NE(sender, nullptr) << log->all();
        testkit::reset();
    }
    int64_t peer_ctrl(media_channel *ch, const std::string &method, const std::string &json = "") {
        json_object *o = json.empty() ? nullptr : json_decode(json.size(), json.data());
        rtmp_req req{len_str_slice("ctrl", 4), len_str_slice(method.data(), method.size()), o};
        frtmp_conn_req_pair pair{nullptr, &req, -1};
        const int64_t r = media_channel_call(ch, frtmp_on_conn_ctrl, &pair, nullptr);
        json_destroy(o);
        return r;
    }
    // The control sub-types the source got since the last call, with their parameters.
    std::vector<std::string> source_got() {
        std::vector<std::string> out;
        for (const auto &c : testkit::calls_of("event", "t_src")) {
            if (c.type != "ctrl") continue;
            std::string s = c.sub;
            out.push_back(s);
        }
        testkit::reset();
        return out;
    }
    media_channel *src = nullptr;
    media_channel *sender = nullptr;
};

TEST_F(FrtmpCtrl, PeerPauseAndOverloadMapToPauseAndPlay) {
    struct row {
        const char *method;
        std::vector<std::string> forwarded;
    } rows[] = {
        {"pause", {"pause"}},
        {"overload_warn", {"pause"}},
        {"play", {"pause"}},  // still overloaded
        {"overload_remove", {"play"}},
        {"overload_warn", {"pause"}},
        {"overload_remove", {"play"}},
        {"idr", {"idr"}},
        {"overload_discard", {"overload_discard"}},
        {"whatever_a_peer_sends", {"whatever_a_peer_sends"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.method);
        EXPECT_EQ(peer_ctrl(sender, r.method), 0);
        EXPECT_EQ(source_got(), r.forwarded);
    }
    // Parameters become a list of the members; only video producers hear of it.
    EXPECT_EQ(peer_ctrl(sender, "mbw", "{kbps:300,video_in_second:2,note:'x'}"), 0);
    const auto calls = testkit::calls_of("event", "t_src");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].sub, "mbw");
    EXPECT_EQ(media_object_kind_of(const_cast<void *>(calls[0].target)), media_kind_ostream);
    testkit::reset();
    // A nested value forwards nothing.
    EXPECT_EQ(peer_ctrl(sender, "mbw", "{kbps:{a:1}}"), -1);
    EXPECT_TRUE(source_got().empty());
    // A receiving channel has no producer to tell.
    media_channel *rx = receiver("r");
    ASSERT_NE(rx, nullptr);
    EXPECT_EQ(peer_ctrl(rx, "pause"), 0);
    EXPECT_TRUE(source_got().empty());
    EXPECT_EQ(media_channel_destroy(rx, nullptr), 0);
}

// With another watcher of the same video stream a stalled or pausing peer never pauses the
// producer; other requests still reach it.
TEST_F(FrtmpCtrl, PauseReachesAProducerWatchedByThisChannelAlone) {
    media_channel *other = make("t_sink", "name=c");
    ASSERT_NE(other, nullptr);
    testkit::reset();
    for (const char *m : {"overload_warn", "pause"}) {
        EXPECT_EQ(peer_ctrl(sender, m), 0);
        EXPECT_TRUE(source_got().empty()) << m;
    }
    EXPECT_EQ(peer_ctrl(sender, "idr"), 0);
    EXPECT_EQ(source_got(), std::vector<std::string>{"idr"});
    // The other watcher goes: this channel alone now pauses the producer.
    ASSERT_EQ(media_channel_destroy(other, nullptr), 0);
    testkit::reset();
    EXPECT_EQ(peer_ctrl(sender, "pause"), 0);
    EXPECT_EQ(source_got(), std::vector<std::string>{"pause"});
    EXPECT_EQ(peer_ctrl(sender, "play"), 0);
    EXPECT_EQ(peer_ctrl(sender, "overload_remove"), 0);
    EXPECT_EQ(source_got(), (std::vector<std::string>{"pause", "play"}));
}

// ---- with peers over loopback ---------------------------------------------------------------------------

class FrtmpPeer : public graph {};

// The graph's controls on a receiving channel reach the peer as "ctrl" commands; others do not.
TEST_F(FrtmpPeer, GraphControlsReachThePeer) {
    peer pub;
    ASSERT_TRUE(pub.start(url("/live/in"), true));
    ASSERT_TRUE(pub.wait_ready()) << log->all();
    media_channel *ch = nullptr;
    ASSERT_TRUE(
        test_support::eventually([&] { return (ch = channel_of("rtmp_server_publish", "/live/in")); }));
    // The module's create hook shows the channel before the family has made its data and bound it to
    // the connection (a control before that has nowhere to go): the controls come once it is bound.
    ASSERT_TRUE(test_support::eventually([&] {
        bool bound = false;
        media_channel_call(
            ch,
            [](media_channel *c, void *out, media_event *) -> int64_t {
                const frtmp_conn_binding *b = frtmp_binding_of(c);
                *static_cast<bool *>(out) = b && b->conn;
                return 0;
            },
            &bound, nullptr);
        return bound;
    }));
    media_params *p = media_params_create(0, nullptr);
    media_params_set(p, 3, "pos", 4, "1500");
    EXPECT_EQ(media_channel_ctrl(ch, 4, "seek", ch, nullptr, p, nullptr), 0);
    EXPECT_EQ(media_channel_ctrl(ch, 5, "speed", ch, nullptr, p, nullptr), 0);
    EXPECT_EQ(media_channel_ctrl(ch, 3, "idr", ch, nullptr, nullptr, nullptr), 0);
    media_params_destroy(p);
    ASSERT_TRUE(test_support::eventually([&] { return pub.requests().size() >= 2; }));
    EXPECT_EQ(pub.requests(), (std::vector<std::string>{"ctrl seek {pos:\"1500\"}", "ctrl idr"}));
    media_handle_release_channel(ch);
}

// A publisher's media into the graph; a configuration the receiver refuses closes the connection
// and the channel goes.
TEST_F(FrtmpPeer, PublisherIntoTheGraphAndRefusedConfigurationCloses) {
    ASSERT_NE(make("cap_sink", "name=/live/in\ncap.label=in"), nullptr);
    peer pub;
    ASSERT_TRUE(pub.start(url("/live/in"), true));
    ASSERT_TRUE(pub.wait_ready()) << log->all();
    const std::string s = sps(), p = pps(), k = idr(4), raw = raw_aac(5);
    pub.send(false, avc_header(s, p), 1000);
    pub.send(false, avc_frame(true, {k}), 1000);
    pub.send(true, bytes({0x2F, 0xFF, 0xFB}), 1010);  // MP3: dropped
    pub.send(true, bytes({0xAF, 0}) + aac_config(), 1020);
    pub.send(true, bytes({0xAF, 1}) + raw, 1020);
    ASSERT_TRUE(test_support::eventually([] { return file_test::captured("in").size() >= 4; })) << log->all();
    EXPECT_FALSE(pub.closed());
    const auto got = file_test::captured("in");
    EXPECT_EQ(got[0].data, pack(s, p));
    EXPECT_EQ(got[2].data, length_prefixed({k}));
    EXPECT_EQ(got[3].minor, "aac/adts");
    EXPECT_EQ(got[3].data.substr(7), raw);
    pub.send(true, bytes({0xAF, 0}) + std::string(17, '\x12'), 1030);
    EXPECT_TRUE(pub.wait_closed()) << log->all();
    EXPECT_TRUE(test_support::eventually([] { return !destroyed("rtmp_server_publish").empty(); }));
    EXPECT_EQ(destroyed("rtmp_server_publish")[0].info, "");
}

// Client channels whose server never answers are made and destroyed as failed connects: nothing
// listening, a listener that takes the connection and says nothing until the handshake's deadline,
// or an address the kernel refuses inside connect() (the limited broadcast address: TCP has no
// route there, and nothing is sent), as loopback does now and then under load.
TEST_F(FrtmpPeer, ConnectionsThatNeverAnswerFailTheChannel) {
    static const frtmp_test_hooks hooks{300, 0};
    frtmp__set_test_hooks(&hooks);
    // The hook counts from the family's creation: a family made now.
    const std::string text = "rtmp.net.port=0";
    const media_module_desc d{text.size(), text.c_str(), module_on_event};
    media_module *m = media_module_create(&d);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(media_factory_create(m, "frtmp.a", frtmp_factory_entry, nullptr), nullptr);
    silent_listener quiet;
    const test_support::held_loopback_port closed_port;
    const std::string closed = "rtmp://127.0.0.1:" + std::to_string(closed_port.port()) + "/live/a";
    const std::string refused = "rtmp://255.255.255.255/live/r";
    const struct {
        const char *cls, *name;
        std::string url;
    } rows[] = {
        {"rtmp_client_play", "closed", closed},
        {"rtmp_client_publish", "quiet", quiet.url()},
        {"rtmp_client_play", "refused_play", refused},
        {"rtmp_client_publish", "refused_publish", refused},
    };
    for (const auto &r : rows)
        ASSERT_NE(testkit::channel_create(m, r.cls, "src=" + r.url + "\nname=" + r.name), nullptr)
            << r.name << "\n"
            << log->all();
    ASSERT_TRUE(test_support::eventually([] { return destroyed().size() >= 4; })) << log->all();
    std::set<std::string> names;
    for (const auto &x : destroyed()) {
        EXPECT_EQ(x.info, "network.connect.failed") << x.cls << " " << x.name;
        names.insert(x.name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"closed", "quiet", "refused_play", "refused_publish"}));
    // The two to the broadcast address were refused inside connect(), while their channels were
    // made.
    EXPECT_EQ(log->count("failed when netx_connect(255.255.255.255:1935)"), 2u) << log->all();
    EXPECT_EQ(media_module_destroy(m), 0);
    EXPECT_EQ(media_handle_counts(media_handle_family("rtmp")), 0u);
}

// The family plays to itself: a source's samples go out of a server play channel, over RTMP, into
// a client play channel and a sink, unchanged. Ending the server side ends the client channel,
// without a failed connect.
TEST_F(FrtmpPeer, LoopbackCarriesSamplesUnchanged) {
    media_channel *src = make("t_src", "name=/live/s");
    ASSERT_NE(src, nullptr);
    video_h264_fmt vf{};
    const std::string s = sps(), p = pps();
    vf.sps_len = s.size();
    std::memcpy(vf.sps, s.data(), s.size());
    vf.pps_len = p.size();
    std::memcpy(vf.pps, p.data(), p.size());
    audio_aac_fmt af{16000, 16, 2, {0x14, 0x08}};
    media_ostream *v = testkit::src_open(src, "video", "h264/nal", &vf, sizeof vf);
    media_ostream *a = testkit::src_open(src, "audio", "aac/adts", &af, sizeof af);
    ASSERT_TRUE(v && a);
    ASSERT_NE(make("cap_sink", "name=out\ncap.label=out"), nullptr);
    ASSERT_NE(make("rtmp_client_play", "src=" + url("/live/s") + "\nname=out"), nullptr);
    media_channel *server = nullptr;
    ASSERT_TRUE(test_support::eventually([&] {
        return (server = channel_of("rtmp_server_play", "/live/s"));
    })) << log->all();
    ASSERT_TRUE(test_support::eventually([&] { return linked_inputs(server) == 2; }));
    std::vector<std::string> frames, audio;
    for (int i = 0; i < 30; ++i) {
        const bool key = i % 10 == 0;
        const std::string au = key ? length_prefixed({s, p, idr(i)}) : length_prefixed({pslice(i)});
        frames.push_back(key ? length_prefixed({idr(i)}) : au);
        testkit::write_spec w;
        w.ostream = v;
        w.time_stamp = 5000 + i * 40;
        w.flags = key ? 1 : 0;
        w.size = au.size();
        w.payload = au.data();
        testkit::src_write(src, w);
        const std::string frame = adts(raw_aac(i));
        audio.push_back(raw_aac(i));
        testkit::write_spec wa;
        wa.ostream = a;
        wa.time_stamp = 5000 + i * 40 + 5;
        wa.size = frame.size();
        wa.payload = frame.data();
        testkit::src_write(src, wa);
    }
    ASSERT_TRUE(test_support::eventually([] {
        size_t n = 0;
        for (const auto &x : file_test::captured("out")) n += x.minor == "aac/adts";
        return n >= 30;
    })) << log->all();
    std::vector<std::string> got_frames, got_audio;
    std::vector<int64_t> stamps;
    for (const auto &x : file_test::captured("out")) {
        if (x.minor == "aac/adts") got_audio.push_back(x.data.substr(7));
        if (x.minor == "h264/nal" && x.data != pack(s, p)) {
            got_frames.push_back(x.data);
            stamps.push_back(x.time_stamp);
        }
    }
    EXPECT_EQ(got_frames, frames);
    EXPECT_EQ(got_audio, audio);
    ASSERT_EQ(stamps.size(), 30u);
    for (size_t i = 0; i < stamps.size(); ++i) EXPECT_EQ(stamps[i], static_cast<int64_t>(i * 40)) << i;
    // The server side goes: the client channel follows, as a connection lost later.
    EXPECT_EQ(media_channel_destroy(server, nullptr), 0);
    media_handle_release_channel(server);
    ASSERT_TRUE(test_support::eventually([] { return !destroyed("rtmp_client_play").empty(); }))
        << log->all();
    EXPECT_EQ(destroyed("rtmp_client_play")[0].info, "");
}

}  // namespace
