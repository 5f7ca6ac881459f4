#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fmutp/_fmutp.h"
#include "fmutp/fmutp_utils.h"
#include "mcore/test_support.h"
#include "mmedia/media_internal.h"
#include "mmedia/testkit/testkit.h"
#include "mutp/utp_link.h"
#include "mutp/utp_test_support.h"
#include "peer_family/peer_family_factory_suite.h"

namespace {

// The family reads no forwards.
bool no_forward_readers(const utp_param &p) {
    return !p.on_forward_data && !p.on_forward_ack;
}

struct fmutp_traits
    : peer_family_test::family_traits<&fmutp_link_family, fmutp_factory_entry, fmutp_factory_data_of,
                                      fmutp__set_test_hooks, utp_create, &fmutp_factory_data::instance,
                                      &utp_param::proxy_port, utp_test::module_lock, fmutp_link_on_create,
                                      false, no_forward_readers> {};

}  // namespace

namespace peer_family_test {
INSTANTIATE_TYPED_TEST_SUITE_P(Fmutp, PeerFamilyFactory, fmutp_traits);
}  // namespace peer_family_test

namespace {

using peer_family_test::command;
using peer_family_test::seen_param;
using FmutpFactory = peer_family_test::factory_fixture<fmutp_traits>;
seen_param &g_seen = peer_family_test::g_seen<fmutp_traits>;
mtunnel_seams &g_seams = peer_family_test::g_seams<fmutp_traits>;

TEST_F(FmutpFactory, RatesFromSettingsInOrder) {
    struct row {
        const char *conf;
        int64_t min, max, init;
    };
    const row rows[] = {
        {"", 64, 1024, 300},
        {"mutp.video.min_kbps=500\nmutp.video.max_kbps=200", 200, 200, 200},
        {"mutp.video.min_kbps=x\nvideo.min_kbps=100\nvideo.max_kbps=0x200\nvideo.init_kbps=50", 100, 512,
         100},
        {"mutp.video.min_kbps=80\nvideo.min_kbps=100\nmutp.video.max_kbps=x", 80, 1024, 300},
        {"video.min_kbps=2000", 1024, 1024, 1024},
        {"mutp.video.init_kbps=5000\nvideo.init_kbps=10", 64, 1024, 1024},
        {"rtdp.video.min_kbps=500", 64, 1024, 300},  // the other family's keys are not read
    };
    for (const row &r : rows) {
        media_factory *f = make(r.conf);
        ASSERT_NE(f, nullptr) << r.conf;
        fmutp_factory_data *fd = fmutp_factory_data_of(f);
        ASSERT_NE(fd, nullptr);
        EXPECT_EQ(fd->video_min_kbps, r.min) << r.conf;
        EXPECT_EQ(fd->video_max_kbps, r.max) << r.conf;
        EXPECT_EQ(fd->video_init_kbps, r.init) << r.conf;
        EXPECT_EQ(fd->scramble, 1u) << "neither switch is set in this process";
    }
}

// Ids made back to back differ, and making one leaves the sequence of rand() that other code of
// the process draws from as it was.
TEST_F(FmutpFactory, PeerIdsDifferAndLeaveRandAlone) {
    std::srand(77);
    const int before = std::rand();
    std::srand(77);
    std::set<std::string> ids;
    constexpr int kMade = 12;
    for (int i = 0; i < kMade; ++i) {
        media_factory *f = make("");
        ASSERT_NE(f, nullptr);
        ids.insert(fmutp_factory_data_of(f)->p2pid);
    }
    EXPECT_EQ(std::rand(), before) << "making a peer id reseeded rand()";
    EXPECT_EQ(ids.size(), size_t(kMade));
}

// A "stop" raised on the family thread (here from the datagram filter, which a pass runs) does
// not wait for itself; the thread ends after that pass and "destroy" frees everything.
std::atomic<media_factory *> g_stop_from_thread{nullptr};
std::atomic<int> g_stops{0};
int64_t stopping_filter(void *, mtunnel_datagram *) {
    if (media_factory *f = g_stop_from_thread.exchange(nullptr)) {
        fmutp_factory_on_stop(f);
        ++g_stops;
    }
    return mtunnel_filter_pass;
}

TEST_F(FmutpFactory, StopOnTheFamilyThreadDoesNotWaitForItself) {
    g_stops = 0;
    g_seams.filter = mtunnel_filter{stopping_filter, nullptr};
    media_factory *f = make("mutp.proxy.local=1");
    ASSERT_NE(f, nullptr);
    fmutp_factory_data *fd = fmutp_factory_data_of(f);
    const uint16_t port = utp_test::fixed_port(fd->instance);
    ASSERT_NE(port, 0);
    g_stop_from_thread = f;
    // A datagram to the family's port makes its thread run the filter.
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(0x7f000001);
    ASSERT_EQ(sendto(s, "x", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 1);
    close(s);
    ASSERT_TRUE(test_support::eventually([&] { return g_stops.load() == 1; }, 10000));
    EXPECT_TRUE(test_support::eventually([&] { return fd->ctl->thread_id.load() == 0; }, 10000));
    EXPECT_EQ(media_module_destroy(module), 0);
    module = nullptr;
}

// A fixed port in use: "create" fails (-2), the module's start-up of the family fails, and the
// family data of the failed "create" is freed by "destroy" (ASan sees no leak).
TEST_F(FmutpFactory, FixedPortInUseFailsTheFamily) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000001);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr *>(&a), &len), 0);
    const uint16_t port = ntohs(a.sin_port);
    g_seen.keep_ports = true;
    const std::string conf =
        "mutp.proxy.local=1\nmutp.proxy.ip=127.0.0.1\nmutp.proxy.port=" + std::to_string(port);
    EXPECT_EQ(make(conf), nullptr);
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_TRUE(log->any_contains("failed when utp_create()"));
    close(s);
    g_seen = seen_param{};
    g_seen.keep_ports = true;
    EXPECT_NE(make(conf), nullptr) << "the port is free again";
}

// What a peer's link saw.
struct peer_link {
    std::atomic<int> connected{0}, released{0};
    static void on_notify(link_cb *, void *ref, const utp_link_notify *n) {
        auto *s = static_cast<peer_link *>(ref);
        if (n->type == utp_link_notify_connected) ++s->connected;
        if (n->type == utp_link_notify_released) ++s->released;
    }
};

TEST_F(FmutpFactory, FamilyThreadServesPeersLinks) {
    media_factory *f = make("mutp.proxy.local=1");
    ASSERT_NE(f, nullptr);
    fmutp_factory_data *fd = fmutp_factory_data_of(f);
    const uint16_t port = utp_test::fixed_port(fd->instance);
    ASSERT_NE(port, 0);
    const std::string peer_id = "1peer000000000000000000000000000";
    utp_param pp{};
    pp.p2pid = len_str_slice(peer_id.data(), peer_id.size());
    pp.own_thread = 1;
    pp.seams = &g_seams;
    utp_cb *peer = utp_create(&pp);
    ASSERT_NE(peer, nullptr);
    peer_link seen;
    utp_link_create_param lp{};
    lp.cb = peer;
    lp.remote_p2pid = len_str_slice(fd->p2pid, 32);
    lp.remote_addr = len_str_of("127.0.0.1");
    lp.remote_port = port;
    lp.urgent = 1;
    lp.on_notify = &peer_link::on_notify;
    lp.ref = &seen;
    lp.scramble = 1;
    // Only the family thread runs the family's instance: a control link is accepted there (a
    // sending channel made for it, no class named), a link of an unknown type released.
    peer_link other;
    const std::string text = "mutp.type=channel", bad = "mutp.type=other";
    lp.data = text.data();
    lp.data_len = text.size();
    ASSERT_NE(utp_link_create(&lp), nullptr);
    EXPECT_TRUE(test_support::eventually([&] { return seen.connected.load() > 0; }, 10000)) << log->all();
    EXPECT_EQ(seen.released.load(), 0);
    EXPECT_EQ(fd->send_class->channel_counts, 1u);
    lp.ref = &other;
    lp.data = bad.data();
    lp.data_len = bad.size();
    ASSERT_NE(utp_link_create(&lp), nullptr);
    EXPECT_TRUE(test_support::eventually([&] { return other.released.load() > 0; }, 10000)) << log->all();
    EXPECT_EQ(other.connected.load(), 0);
    // A peer that sends (its class named in any case) gets a receiving channel.
    peer_link pusher;
    const std::string push = "mutp.type=channel\r\nmutp.channel.class.from=MUTP_SEND";
    lp.ref = &pusher;
    lp.data = push.data();
    lp.data_len = push.size();
    ASSERT_NE(utp_link_create(&lp), nullptr);
    EXPECT_TRUE(test_support::eventually([&] { return pusher.connected.load() > 0; }, 10000)) << log->all();
    EXPECT_EQ(fd->recv_class->channel_counts, 1u);
    EXPECT_EQ(fd->send_class->channel_counts, 1u);
    EXPECT_EQ(utp_destroy(peer), 0);
}

// The scramble switches, in processes of their own (mlib_env_test): read on the first "create".
class EnvCaseFmutp : public FmutpFactory {};

TEST_F(EnvCaseFmutp, PlainBothSwitchesTurnScramblingOff) {
    media_factory *f = make("");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fmutp_factory_data_of(f)->scramble, 0u);
    setenv("MLIB_UTP_PLAIN", "no", 1);
    f = make("");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fmutp_factory_data_of(f)->scramble, 0u) << "the first reading stays";
}

TEST_F(EnvCaseFmutp, HalfOneSwitchAloneKeepsScrambling) {
    media_factory *f = make("");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fmutp_factory_data_of(f)->scramble, 1u);
}

}  // namespace
