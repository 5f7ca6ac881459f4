// The link layer over a family of its own whose links are plain markers: what the sending channel
// does when the graph changes under it while its lock is handed over.
#include "peer_family/peer_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mmedia/media_format.h"
#include "mmedia/media_handle.h"
#include "mmedia/media_internal.h"
#include "mmedia/testkit/testkit.h"

namespace {

// Exercises the sending path with a stubbed set of link calls inside a module that also loads the
// testkit factory. The fixture builds a fresh module per test, link_up makes a producer and then a
// sending channel, and write_p_frame pushes one sample from the producer towards the stream link.
// The stubs log opens, sends and destroys in shared vectors, which the tests read back afterwards.
// A module-level event handler can destroy a chosen channel in the middle of a write, which is how
// the graph is changed at the critical moment.
constexpr uint64_t kHandleLink = media_handle_kind("fake", 1);

// Links and the manager are addresses that the layer only hands back to the calls below.
char g_marks[3];
mtunnel_link_cb *const kCtrl = reinterpret_cast<mtunnel_link_cb *>(&g_marks[0]);
mtunnel_link_cb *const kStream = reinterpret_cast<mtunnel_link_cb *>(&g_marks[1]);
mtunnel_link_manage_cb *const kManager = reinterpret_cast<mtunnel_link_manage_cb *>(&g_marks[2]);

// Guards the three logs below. The stubs take it themselves and it is not recursive, so a test
// must release it before any call that can reach a stub, such as destroying a channel.
std::mutex g_m;
std::vector<std::pair<mtunnel_link_cb *, uint64_t>> g_sent;  // link, bytes
std::vector<mtunnel_link_cb *> g_opened, g_destroyed;
media_channel_class *g_send_class, *g_recv_class;

// The log entry is made before the manager is checked, so g_opened counts attempts, including
// refused ones. Each accepted open returns the same marker, so two stream links could not be told
// apart by address.
mtunnel_link_cb *fake_open(const peer_link_open *o) {
    std::lock_guard<std::mutex> g(g_m);
    g_opened.push_back(kStream);
    return o->manager == kManager ? kStream : nullptr;
}
int64_t fake_accept(mtunnel_link_cb *, uint32_t, uint64_t, void *) {
    return 0;
}
mtunnel_link_cb *fake_get(mtunnel_link_manage_cb *, mtunnel_cb *, len_str, uint32_t) {
    return nullptr;
}
// Logs head and payload as one size: an 8-byte head with a 6-byte sample is recorded as 14.
int64_t fake_send(mtunnel_link_cb *l, const void *, uint64_t l1, const void *, uint64_t l2) {
    std::lock_guard<std::mutex> g(g_m);
    g_sent.emplace_back(l, l1 + l2);
    return static_cast<int64_t>(l1 + l2);
}
// Nothing is freed, so the marker stays comparable and a second destroy of the same link shows up
// as a second entry.
int64_t fake_destroy(mtunnel_link_cb *l) {
    std::lock_guard<std::mutex> g(g_m);
    g_destroyed.push_back(l);
    return 0;
}
// Every link established, on one tunnel.
int64_t fake_info(mtunnel_link_cb *, peer_link_info *i) {
    *i = peer_link_info{kManager, 5, 0x80000005u, 4, 0, nullptr};
    // State 4 and a nonzero peer id are what peer_link_send_on_link requires before it opens a
    // stream link; with state 1, for instance, it would return without opening one.
    return 0;
}
int64_t fake_peer(mtunnel_link_cb *, peer_link_peer *p) {
    *p = peer_link_peer{};
    std::memcpy(p->p2pid, "peer", 4);
    p->p2pid_len = 4;
    return 0;
}
int64_t fake_status(mtunnel_link_cb *, char *, uint64_t *) {
    return -1;
}
const peer_link_ops kOps = {fake_open,    fake_accept, fake_get,  fake_send,
                            fake_destroy, fake_info,   fake_peer, fake_status};

// Reads the class pointers at call time, because fake_entry creates new classes for each test's
// module.
bool fake_home(media_factory *, peer_link_home *out) {
    *out = peer_link_home{g_send_class, g_recv_class, 64, 1024, nullptr, 0};
    return true;
}
int64_t fake_write_sample(media_ostream *, peer_link_record *, const void *, uint64_t, int64_t,
                          media_event *) {
    return -1;
}
// The 8 bytes must fit the caller's buffer, which is 64 bytes in peer_link_send_on_write.
uint64_t fake_sample_head(const media_sample *, uint8_t *out) {
    std::memset(out, 0, 8);
    return 8;
}

// Declared ahead because kFamily stores these addresses while their bodies pass &kFamily on.
int64_t send_on_event(media_channel *c, media_event *e);
int64_t send_on_write(media_channel *c, media_istream *is, media_sample *s, media_event *e);
int64_t recv_on_event(media_channel *c, media_event *e);

// Each handle field has its own kind number, so an id of one kind is not accepted as another.
// handle_link must be kHandleLink, the kind under which link_up registers the control link.
const peer_link_family kFamily = {
    .name = "ffake",
    .proto = "fake",
    .link_api = "fake",
    .ops = &kOps,
    .default_port = 1,
    .live_tag = {'f', 'k', 'l', 'd'},
    .dead_tag = {'F', 'K', 'L', 'D'},
    .handle_link = kHandleLink,
    .handle_record = media_handle_kind("fake", 2),
    .handle_ctrl = media_handle_kind("fake", 3),
    .handle_buffer = media_handle_kind("fake", 4),
    .handle_size = media_handle_kind("fake", 5),
    .refuse_long_texts = true,
    .order_kbps = true,
    .send_on_event = send_on_event,
    .recv_on_event = recv_on_event,
    .home = fake_home,
    .write_sample = fake_write_sample,
    .sample_head = fake_sample_head,
};

int64_t send_on_event(media_channel *c, media_event *e) {
    return peer_link_send_on_event(&kFamily, c, e);
}
int64_t send_on_write(media_channel *c, media_istream *is, media_sample *s, media_event *e) {
    return peer_link_send_on_write(&kFamily, c, is, s, e);
}
int64_t recv_on_event(media_channel *c, media_event *e) {
    return peer_link_recv_on_event(&kFamily, c, e);
}

// N counts the terminating zero, so "fake_send" has N = 10 and gives a length of 9.
template <size_t N>
len_str lit(const char (&s)[N]) {
    return len_str_slice(s, N - 1);
}

int64_t fake_entry(media_factory *factory, media_event *event) {
    if (!media_event_is(event->type, media_ev_create)) return 0;
    const media_channel_class_desc send{lit("fake_send"), lit("pack:video/h264/nal"), lit("fake:video/*"),
                                        send_on_event, send_on_write};
    const media_channel_class_desc recv{lit("fake_recv"), lit("fake:video/*"), lit("pack:video/*"),
                                        recv_on_event, nullptr};
    g_send_class = media_channel_class_create(factory, &send, event);
    g_recv_class = media_channel_class_create(factory, &recv, event);
    return g_send_class && g_recv_class ? 0 : -1;
}

// Which channel the producer's "idr" ask destroys: the producer itself, or the sending channel.
media_channel *g_victim;
int64_t module_on_event(media_channel *channel, media_event *event) {
    // The exchange clears g_victim before the destroy starts, so a nested ask cannot destroy the
    // channel twice, and a null g_victim afterwards proves that the ask arrived.
    if (media_event_is(event->type, media_ev_ctrl) && event->sub.len == 3 &&
        std::memcmp(event->sub.data, "idr", 3) == 0 && g_victim)
        media_channel_destroy(std::exchange(g_victim, nullptr), event);
    return testkit_module_on_event(channel, event);
}

class PeerLink : public ::testing::Test {
  protected:
    void SetUp() override {
        testkit::reset();
        {
            std::lock_guard<std::mutex> g(g_m);
            g_sent.clear();
            g_opened.clear();
            g_destroyed.clear();
        }
        g_victim = nullptr;
        media_module_desc d{0, "", module_on_event};
        module = media_module_create(&d);
        ASSERT_NE(module, nullptr);
        ASSERT_NE(media_factory_create(module, "testkit.a", testkit_factory_entry, nullptr), nullptr);
        ASSERT_NE(media_factory_create(module, "ffake.a", fake_entry, nullptr), nullptr);
    }
    void TearDown() override {
        // TearDown also runs when an assertion in SetUp failed, so module may be null. The module
        // goes first, so that a handle still counted below is a leak.
        if (module) {
            EXPECT_EQ(media_module_destroy(module), 0);
        }
        EXPECT_EQ(media_handle_counts(media_handle_family("fake")), 0u);
        testkit::reset();
    }
    media_channel *make(const char *cls, const std::vector<std::pair<std::string, std::string>> &kv) {
        media_params *p = media_params_create(0, nullptr);
        for (auto &e : kv)
            media_params_set(p, e.first.size(), e.first.data(), e.second.size(), e.second.data());
        media_channel_class *c = media_search_channel_class(module, nullptr, std::strlen(cls), cls);
        // An unknown class name yields null, and the parameters are destroyed on either path.
        media_channel *ch = c ? media_channel_create(c, p, nullptr) : nullptr;
        media_params_destroy(p);
        return ch;
    }
    // A producer of H.264 linked to a sending channel whose control link is given over, as a
    // peer's would be: its stream link is opened at once.
    void link_up() {
        src = make("t_src", {{"name", "k"}});
        ASSERT_NE(src, nullptr);
        video_h264_fmt f{};
        // The stream exists before the sending channel is made, so the open counted at the end
        // must have happened while that channel was being created.
        os = testkit::src_open(src, "video", "h264/nal", &f, sizeof f);
        ASSERT_NE(os, nullptr);
        const uint64_t id = media_handle_put(kHandleLink, kCtrl, nullptr);
        send = make("fake_send", {{"name", "k"}, {"fake.link.pointer", std::to_string(id)}});
        // Dropped before the assertion, so that a failed creation does not leave this handle in
        // TearDown's count.
        media_handle_drop(id);
        ASSERT_NE(send, nullptr);
        std::lock_guard<std::mutex> g(g_m);
        ASSERT_EQ(g_opened.size(), 1u) << "the stream link";
    }
    int64_t write_p_frame(uint64_t id) {
        // The explicit length 6 keeps the zero bytes. The first four give a unit length of 2, and
        // the low five bits of 0x41 are 1, a non-IDR slice, where an IDR slice would be 5.
        const std::string p_unit("\0\0\0\x02\x41\x9a", 6);  // not an IDR: the producer is asked for one
        testkit::write_spec w;
        w.ostream = os;
        w.sample_id = id;
        w.time_stamp = int64_t(id) * 40;
        w.size = p_unit.size();
        w.payload = p_unit.data();
        return testkit::src_write(src, w);
    }
    size_t samples_sent() {
        std::lock_guard<std::mutex> g(g_m);
        size_t n = 0;
        // Only the stream link counts; traffic on the control link is logged in the same vector.
        for (auto &s : g_sent) n += s.first == kStream;
        return n;
    }

    media_module *module = nullptr;
    media_channel *src = nullptr, *send = nullptr;
    media_ostream *os = nullptr;
};

TEST_F(PeerLink, SamplesGoOnTheStreamLinkAndTheProducerIsAskedForAKeyFrame) {
    link_up();
    EXPECT_EQ(write_p_frame(1), 0);
    EXPECT_EQ(write_p_frame(2), 0);
    EXPECT_EQ(samples_sent(), 2u);
    size_t asks = 0;
    for (auto &e : testkit::events_of("event", "t_src")) asks += e == "ctrl.idr";
    // Both frames lack a key frame, yet there is one ask, because the watch state kept in the
    // stream's record carries over from the first write to the second.
    EXPECT_EQ(asks, 1u);
}

// The key-frame ask hands the sending channel's lock over to the producer: what happens there may
// free the stream's record (the producer goes, and its stream with it) or the whole channel. The
// sample is then dropped; nothing freed is read.
TEST_F(PeerLink, GraphChangingDuringTheKeyFrameAskDropsTheSample) {
    for (const bool whole_channel : {false, true}) {
        SCOPED_TRACE(whole_channel ? "the sending channel destroyed" : "the producer destroyed");
        link_up();
        // Set only after link_up, so the destroy falls inside the write below. The sending code
        // then looks up the channel data and record again, finds no active link and returns before
        // sending.
        g_victim = whole_channel ? send : src;
        write_p_frame(1);
        EXPECT_EQ(g_victim, nullptr) << "the ask was made";
        EXPECT_EQ(samples_sent(), 0u);
        {
            std::lock_guard<std::mutex> g(g_m);
            // Exactly one: zero would mean a leaked link, two a double destroy.
            EXPECT_EQ(std::count(g_destroyed.begin(), g_destroyed.end(), kStream), 1)
                << "the stream link ended";
        }
        // Ends whichever channel survived, so that the next round can use the same names in the
        // same module. The lock scope above has closed by now, since this may call fake_destroy.
        if (!whole_channel) media_channel_destroy(send, nullptr);
        if (whole_channel) media_channel_destroy(src, nullptr);
        EXPECT_EQ(media_handle_counts(media_handle_family("fake")), 0u);
        std::lock_guard<std::mutex> g(g_m);
        g_sent.clear();
        // Without this the second round's link_up would find two opens instead of the one it
        // asserts.
        g_opened.clear();
        g_destroyed.clear();
    }
}

}  // namespace
