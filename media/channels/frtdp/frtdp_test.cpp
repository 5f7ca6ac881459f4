/*
 * Runs the rtdp peer family through the shared factory suite, then checks what is particular to
 * it: rate settings, its two channel classes, links offered by a peer, and failed or self-raised
 * shutdown. The tests build a factory with make() from a settings text and reach the family's
 * state through frtdp_factory_data_of(). For incoming links a second p2pex instance plays the peer
 * on loopback. Work happens on other threads while the test thread polls, so results come back
 * through atomics or are read under the global lock.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frtdp/_frtdp.h"
#include "frtdp/frtdp_utils.h"
#include "mcore/test_support.h"
#include "mmedia/media_internal.h"
#include "mmedia/testkit/testkit.h"
#include "mp2pex/p2pex_link.h"
#include "mp2pex/p2pex_test_support.h"
#include "peer_family/peer_family_factory_suite.h"

namespace {

// Hands the family's functions and member pointers to the shared suite as template arguments, so
// the suite can drive this family without naming it. A changed signature or field type shows up
// here as a compile error.
struct frtdp_traits
    : peer_family_test::family_traits<&frtdp_link_family, frtdp_factory_entry, frtdp_factory_data_of,
                                      frtdp__set_test_hooks, p2pex_create, &frtdp_factory_data::p2pex,
                                      &p2pex_param::ports, p2pex_test::module_lock, frtdp_link_on_create,
                                      true, peer_family_test::nothing_more<p2pex_param>> {};

}  // namespace

namespace peer_family_test {
// Instantiated inside peer_family_test because the typed suite is declared in that namespace and
// the macro refers to its generated names unqualified.
INSTANTIATE_TYPED_TEST_SUITE_P(Frtdp, PeerFamilyFactory, frtdp_traits);
}  // namespace peer_family_test

namespace {

using peer_family_test::command;
using peer_family_test::seen_param;
using FrtdpFactory = peer_family_test::factory_fixture<frtdp_traits>;
// References, not copies: setting g_seen.fail in a test changes the same object that the shared
// suite's code for these traits uses.
seen_param &g_seen = peer_family_test::g_seen<frtdp_traits>;
mtunnel_seams &g_seams = peer_family_test::g_seams<frtdp_traits>;

// The family's own key wins over the general "video." key, and a minimum above the maximum is
// lowered to the maximum.
TEST_F(FrtdpFactory, RatesFromSettings) {
    struct row {
        const char *conf;
        int64_t min, max;
    };
    // With 500 and 200 the minimum drops to 200. A family value of 0 counts as unset, so row three
    // takes 100 from the general key, and 0x200 is read as hexadecimal 512. The unreadable "x"
    // leaves the default 1024, which also caps the 2000 of the last row.
    const row rows[] = {
        {"", 64, 1024},
        {"rtdp.video.min_kbps=500\nrtdp.video.max_kbps=200", 200, 200},
        {"rtdp.video.min_kbps=0\nvideo.min_kbps=100\nvideo.max_kbps=0x200", 100, 512},
        {"rtdp.video.min_kbps=80\nvideo.min_kbps=100\nrtdp.video.max_kbps=x", 80, 1024},
        {"video.min_kbps=2000", 1024, 1024},
    };
    for (const row &r : rows) {
        media_factory *f = make(r.conf);
        ASSERT_NE(f, nullptr) << r.conf;
        frtdp_factory_data *fd = frtdp_factory_data_of(f);
        ASSERT_NE(fd, nullptr);
        EXPECT_EQ(fd->video_min_kbps, r.min) << r.conf;
        EXPECT_EQ(fd->video_max_kbps, r.max) << r.conf;
        // Each row needs a fresh module, since the rates are read while the factory is made. The
        // pointer is cleared because the module it named is gone.
        EXPECT_EQ(media_module_destroy(module), 0);
        module = nullptr;
    }
}

TEST_F(FrtdpFactory, ClassesRegisteredSendFirst) {
    media_factory *f = make("");
    ASSERT_NE(f, nullptr);
    frtdp_factory_data *fd = frtdp_factory_data_of(f);
    ASSERT_EQ(f->class_counts, 2u);
    ASSERT_NE(fd->send_class, nullptr);
    ASSERT_NE(fd->recv_class, nullptr);
    EXPECT_EQ(std::string(fd->send_class->name.data, fd->send_class->name.len), "rtdp_send");
    EXPECT_EQ(std::string(fd->recv_class->name.data, fd->recv_class->name.len), "rtdp_recv");
    // The send class heads the factory's class list, so a walk over the classes meets it first.
    EXPECT_EQ(f->classes, fd->send_class);
    EXPECT_EQ(std::string(fd->send_class->in_types.data, fd->send_class->in_types.len),
              "pack:video/h264/nal,video/flv1,audio/aac/adts,audio/nellymoser");
    EXPECT_EQ(fd->send_class->channel_on_write, rtdp_send_channel_on_write);
    // A receiving channel takes no writes, hence no write handler; the 9 in the lookup below is
    // the length of "rtdp_recv".
    EXPECT_EQ(fd->recv_class->channel_on_write, nullptr);
    EXPECT_EQ(media_search_channel_class(module, nullptr, 9, "rtdp_recv"), fd->recv_class);
}

// What a peer's link saw.
struct peer_link {
    // Atomic because the callbacks run on the peer instance's own thread while the test thread
    // polls the counts.
    std::atomic<int> connected{0}, closed{0};
    static void on_data(p2pex_link_cb *, void *, const void *, uint64_t) {}
    static void on_notify(p2pex_link_cb *, void *user, const p2pex_link_notify *n) {
        auto *s = static_cast<peer_link *>(user);
        if (n->type == p2pex_link_connected) ++s->connected;
        if (n->type == p2pex_link_closed) ++s->closed;
    }
};

TEST_F(FrtdpFactory, FamilyThreadServesPeersLinks) {
    // A proxy family listens on a port of its own: a peer reaches it there.
    media_factory *f = make("rtdp.proxy.local=1");
    ASSERT_NE(f, nullptr);
    frtdp_factory_data *fd = frtdp_factory_data_of(f);
    const uint16_t port = p2pex_test::fixed_port(fd->p2pex);
    ASSERT_NE(port, 0);

    // len_str_slice() below takes 32 characters without looking for an end, so the text must hold
    // at least that many.
    const std::string peer_id = "1peer0000000000000000000000000000";
    p2pex_param pp{};
    pp.p2pid = len_str_slice(peer_id.data(), 32);
    // The peer runs on a thread of its own, so the test can simply wait and never has to step it.
    pp.own_thread = 1;
    pp.seams = &g_seams;
    p2pex_cb *peer = p2pex_create(&pp);
    ASSERT_NE(peer, nullptr);
    peer_link seen;
    p2pex_link_param lp{};
    lp.inst = peer;
    lp.remote_p2pid = len_str_slice(fd->p2pid, 32);
    lp.remote_addr = len_str_of("127.0.0.1");
    lp.remote_port = port;
    lp.option = p2pex_link_urgent;
    lp.on_data = &peer_link::on_data;
    lp.on_notify = &peer_link::on_notify;
    lp.user = &seen;
    // A type that no channel handles: the link is offered properly, yet the family has to turn it
    // down, which the peer sees as a close.
    const std::string text = "rtdp.type=unknown";
    lp.data = text.data();
    lp.data_len = text.size();
    ASSERT_NE(p2pex_link_create(&lp), nullptr);
    // Only the family thread steps the family's instance: the link's offer reaches the
    // incoming-link handler there, which releases a link no channel takes.
    EXPECT_TRUE(test_support::eventually([&] { return seen.closed.load() > 0; }, 10000)) << log->all();
    EXPECT_TRUE(log->any_contains("frtdp_link_on_create"));
    // The peer goes before `seen` leaves scope, as its callbacks write there.
    EXPECT_EQ(p2pex_destroy(peer), 0);
}

TEST_F(FrtdpFactory, FailedTunnelIsFreedByDestroy) {
    g_seen.fail = true;
    EXPECT_EQ(make(""), nullptr);
    EXPECT_TRUE(log->any_contains("failed when p2pex_create()"));
    EXPECT_TRUE(log->any_contains("failed when create|register"));
    // The module sent "stop" and "destroy" to the failed family: the family data is gone (the
    // sanitizer's leak check sees anything left) and no class stayed.
    EXPECT_EQ(media_search_channel_class(module, nullptr, 9, "rtdp_send"), nullptr);

    // Without a tunnel instance "start" and "stop" do no harm either.
    g_seen.fail = true;
    // A bare factory outside any module, so the commands can be sent by hand and their results
    // seen one at a time.
    media_factory f{};
    media_event create = command("create"), start = command("start"), stop = command("stop"),
                destroy = command("destroy");
    // A failed "create" returns -2 but keeps the family data, with a null p2pex. Freeing it is
    // left to "destroy", which must therefore follow a failure too.
    EXPECT_EQ(frtdp_factory_entry(&f, &create), -2);
    ASSERT_NE(frtdp_factory_data_of(&f), nullptr);
    EXPECT_EQ(frtdp_factory_data_of(&f)->p2pex, nullptr);
    EXPECT_EQ(frtdp_factory_entry(&f, &destroy), 0);
    EXPECT_EQ(frtdp_factory_data_of(&f), nullptr);
    // Every command on a factory without family data does nothing.
    EXPECT_EQ(frtdp_factory_entry(&f, &start), 0);
    EXPECT_EQ(frtdp_factory_entry(&f, &stop), 0);
    EXPECT_EQ(frtdp_factory_entry(&f, &destroy), 0);
}

}  // namespace

namespace {

media_factory *g_stop_factory;
std::atomic<std::thread::id> g_family_thread;
// -100 means "stop" has not been raised yet; any other value is the result of the one call.
std::atomic<int> g_stop_result{-100};

// Raises "stop" from inside a schedule step of the family thread, once.
int64_t stop_from_step(void *, p2pex_datagram *) {
    // The filter may be called before the test has stored the thread id, or on another thread;
    // both fail the first check. The second keeps later steps from raising "stop" again.
    if (std::this_thread::get_id() == g_family_thread.load() && g_stop_result.load() == -100) {
        media_event stop = command("stop");
        g_stop_result = static_cast<int>(frtdp_factory_entry(g_stop_factory, &stop));
    }
    return p2pex_filter_drop;
}

// "stop" normally has to wait for the family thread to end. Raised on that very thread, such a
// wait could never finish, so it must return at once and let the thread run out.
TEST_F(FrtdpFactory, StopOnTheFamilyThreadDoesNotWaitForItself) {
    // Static, like the hooks below, so that both stay valid for the family thread however the test
    // body ends.
    static p2pex_seams seams{};
    seams.local_ip = 0x7f000001;
    seams.filter.fn = stop_from_step;
    static const frtdp_test_hooks hooks{nullptr, &seams};
    frtdp__set_test_hooks(&hooks);
    g_stop_result = -100;
    media_factory *f = make("");
    ASSERT_NE(f, nullptr);
    frtdp_factory_data *fd = frtdp_factory_data_of(f);
    // Stored before the thread id: a step acts as soon as it sees its own id, and it then uses
    // g_stop_factory.
    g_stop_factory = f;
    g_family_thread = fd->thread.get_id();
    // A control link to nowhere: its connect retries go out on the family thread.
    media_params *p = media_params_create(0, nullptr);
    const std::string src = "rtdp://127.0.0.1:9/live";
    media_params_set(p, 3, "src", src.size(), src.data());
    EXPECT_NE(media_channel_create(fd->recv_class, p, nullptr), nullptr);
    media_params_destroy(p);
    ASSERT_TRUE(test_support::eventually([] { return g_stop_result.load() != -100; }, 10000));
    EXPECT_EQ(g_stop_result.load(), 0);
    // The thread ends by itself after that step.
    EXPECT_TRUE(test_support::eventually([&] { return fd->ctl->thread_id.load() == 0; }, 5000));
}

}  // namespace

namespace {

// A peer's "channel" link makes a receiving channel only when the peer names its own class as
// the sending one (letters in any case); every other name, or none, makes a sending channel.
TEST_F(FrtdpFactory, IncomingChannelLinksTakeTheOppositeClass) {
    media_factory *f = make("rtdp.proxy.local=1");
    ASSERT_NE(f, nullptr);
    frtdp_factory_data *fd = frtdp_factory_data_of(f);
    const uint16_t port = p2pex_test::fixed_port(fd->p2pex);
    ASSERT_NE(port, 0);
    const std::string peer_id = "1peer0000000000000000000000000000";
    p2pex_param pp{};
    pp.p2pid = len_str_slice(peer_id.data(), 32);
    pp.own_thread = 1;
    pp.seams = &g_seams;
    p2pex_cb *peer = p2pex_create(&pp);
    ASSERT_NE(peer, nullptr);
    // Channels are made on the family thread, so both counts are read together under the global
    // lock.
    auto counts = [&] {
        media__global_guard g(MLOG_AT);
        return std::make_pair(fd->send_class->channel_counts, fd->recv_class->channel_counts);
    };
    // "rtdp_sen" and "rtdp_sendx" are one letter short and one too long: they catch a comparison
    // that looks only at a prefix.
    struct row {
        const char *from;  // null: no key
        bool makes_recv;
    } rows[] = {
        {"rtdp_recv", false},  {nullptr, false},    {"camera", false},   {"rtdp_sen", false},
        {"rtdp_sendx", false}, {"rtdp_send", true}, {"RTDP_SEND", true}, {"Rtdp_Send", true},
    };
    // Each link's callback keeps a raw pointer to its peer_link. Holding them by unique_ptr keeps
    // those addresses fixed when the vector grows.
    std::vector<std::unique_ptr<peer_link>> links;
    // Running totals, because the channels of earlier rows stay alive: after the last row they
    // stand at 5 sending and 3 receiving.
    uint64_t sends = 0, recvs = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.from ? r.from : "(none)");
        std::string text = "rtdp.type=channel\r\nrtdp.src=rtdp://127.0.0.1/x";
        if (r.from) text += std::string("\r\nrtdp.channel.class.from=") + r.from;
        links.push_back(std::make_unique<peer_link>());
        p2pex_link_param lp{};
        lp.inst = peer;
        lp.remote_p2pid = len_str_slice(fd->p2pid, 32);
        lp.remote_addr = len_str_of("127.0.0.1");
        lp.remote_port = port;
        lp.option = p2pex_link_urgent;
        lp.on_data = &peer_link::on_data;
        lp.on_notify = &peer_link::on_notify;
        lp.user = links.back().get();
        lp.data = text.data();
        lp.data_len = text.size();
        ASSERT_NE(p2pex_link_create(&lp), nullptr);
        // The channel is made asynchronously, so the counts mean something only once the peer has
        // seen its link connect.
        EXPECT_TRUE(test_support::eventually([&] { return links.back()->connected.load() > 0; }, 10000))
            << log->all();
        (r.makes_recv ? recvs : sends) += 1;
        EXPECT_EQ(counts(), std::make_pair(sends, recvs));
    }
    EXPECT_EQ(p2pex_destroy(peer), 0);
}

}  // namespace
