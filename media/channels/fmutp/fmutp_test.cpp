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
#include "mcore/test_support.h"
#include "mmedia/media_internal.h"
#include "mmedia/testkit/testkit.h"
#include "mutp/utp_link.h"
#include "mutp/utp_test_support.h"

namespace {

// What the family handed to utp_create, as the test hook saw it.
struct seen_param {
    int calls = 0;
    std::string p2pid;
    uint32_t proxy_local = 0;
    uint32_t proxy_ip = 0;
    std::vector<int64_t> ports;
    uint64_t wait_time = 0, send_uniform = 0, own_thread = 1;
    utp_on_link_create_fn on_link_create = nullptr;
    utp_on_tunnel_create_fn on_tunnel_create = reinterpret_cast<utp_on_tunnel_create_fn>(1);
    utp_on_forward_data_fn on_forward_data = reinterpret_cast<utp_on_forward_data_fn>(1);
    utp_on_forward_ack_fn on_forward_ack = reinterpret_cast<utp_on_forward_ack_fn>(1);
    void *link_create_ref = nullptr;
    bool keep_ports = false;  // hand the ports on as they are (else the system picks them)
};
seen_param g_seen;

utp_seams g_seams{};

// Records the description, then makes the instance on loopback, with ports the system chooses
// unless the test keeps them, so that fixed ports never collide with another test.
utp_cb *recording_create(const utp_param *p) {
    ++g_seen.calls;
    g_seen.p2pid.assign(p->p2pid.data, p->p2pid.len);
    g_seen.proxy_local = p->proxy_local;
    g_seen.proxy_ip = p->proxy_ip;
    g_seen.ports.assign(p->proxy_port, p->proxy_port + p->port_counts);
    g_seen.wait_time = p->wait_time;
    g_seen.send_uniform = p->send_uniform;
    g_seen.own_thread = p->own_thread;
    g_seen.on_link_create = p->on_link_create;
    g_seen.on_tunnel_create = p->on_tunnel_create;
    g_seen.on_forward_data = p->on_forward_data;
    g_seen.on_forward_ack = p->on_forward_ack;
    g_seen.link_create_ref = p->link_create_ref;
    utp_param q = *p;
    std::vector<int64_t> any(p->port_counts, 0);
    if (!g_seen.keep_ports) {
        q.proxy_port = any.empty() ? nullptr : any.data();
        q.proxy_ip = htonl(0x7f000001);
    }
    return utp_create(&q);
}

const fmutp_test_hooks g_hooks{recording_create, &g_seams};

class FmutpFactory : public ::testing::Test {
  protected:
    void SetUp() override {
        g_seen = seen_param{};
        g_seams = utp_seams{};
        g_seams.local_ip = 0x7f000001;
        fmutp__set_test_hooks(&g_hooks);
        log = std::make_unique<test_support::log_capture>();
    }
    void TearDown() override {
        if (module) {
            EXPECT_EQ(media_module_destroy(module), 0);
        }
        module = nullptr;
        fmutp__set_test_hooks(nullptr);
        log.reset();
    }
    // A module with these settings and the family in it (null when the family failed).
    media_factory *make(const std::string &conf) {
        if (module) {
            EXPECT_EQ(media_module_destroy(module), 0);
        }
        media_module_desc d{conf.size(), conf.c_str(), testkit_module_on_event};
        module = media_module_create(&d);
        if (!module) return nullptr;
        return media_factory_create(module, "fmutp.a", fmutp_factory_entry, nullptr);
    }
    media_module *module = nullptr;
    std::unique_ptr<test_support::log_capture> log;
};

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

TEST_F(FmutpFactory, InstanceDescription) {
    struct row {
        const char *conf;
        uint32_t proxy;
        uint32_t ip;  // host order
        std::vector<int64_t> ports;
        uint64_t uniform;
    };
    const row rows[] = {
        {"", 0, 0, {}, 0},
        {"mutp.proxy.local=1", 1, 0, {8608}, 0},
        {"mutp.proxy.local=1\nmutp.proxy.port.counts=3\nmutp.proxy.port.2=9000", 1, 0, {8608, 9000}, 0},
        {"mutp.proxy.local=1\nmutp.proxy.port.counts=0\nmutp.proxy.port=0", 1, 0, {8608}, 0},
        {"mutp.proxy.local=1\nmutp.proxy.ip=10.1.2.3\nmutp.proxy.port=7000", 1, 0x0a010203, {7000}, 0},
        {"mutp.proxy.local=1\nmutp.proxy.ip=10.1.2\nmutp.proxy.port.counts=2\nmutp.proxy.port.1=-5",
         1,
         0,
         {8608},
         0},
        // A count past what any settings text holds reads the first 1024 keys only (it makes no
        // list of that many ports, nor reads that many keys).
        {"mutp.proxy.local=1\nmutp.proxy.port.counts=1099511627776\nmutp.proxy.port.1023=9001\n"
         "mutp.proxy.port.1024=9002",
         1,
         0,
         {8608, 9001},
         0},
        // Without the proxy flag the proxy keys are not read.
        {"mutp.proxy.port.counts=3\nmutp.proxy.port=7000\nmutp.proxy.ip=10.1.2.3\nmutp.send.uniform=1",
         0,
         0,
         {},
         1},
    };
    for (const row &r : rows) {
        g_seen = seen_param{};
        media_factory *f = make(r.conf);
        ASSERT_NE(f, nullptr) << r.conf;
        EXPECT_EQ(g_seen.calls, 1);
        EXPECT_EQ(g_seen.proxy_local, r.proxy) << r.conf;
        EXPECT_EQ(ntohl(g_seen.proxy_ip), r.ip) << r.conf;
        EXPECT_EQ(g_seen.ports, r.ports) << r.conf;
        EXPECT_EQ(g_seen.send_uniform, r.uniform) << r.conf;
        EXPECT_EQ(g_seen.wait_time, 10u);
        EXPECT_EQ(g_seen.own_thread, 0u);
        EXPECT_EQ(g_seen.on_tunnel_create, nullptr) << "the link layer's";
        EXPECT_NE(g_seen.on_link_create, nullptr);
        EXPECT_EQ(g_seen.on_forward_data, nullptr);
        EXPECT_EQ(g_seen.on_forward_ack, nullptr);
        EXPECT_EQ(g_seen.link_create_ref, f);
        utp_cb *inst = fmutp_factory_data_of(f)->instance;
        ASSERT_NE(inst, nullptr);
        // Without fixed ports the instance opens sockets only when a tunnel needs one.
        EXPECT_EQ(utp_test::locked([&] { return inst->sockets.size(); }), r.ports.size()) << r.conf;
    }
}

bool alnum_only(const std::string &s) {
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

TEST_F(FmutpFactory, PeerId) {
    struct row {
        const char *conf;
        std::string starts;  // the id begins with this
        bool generated;
    };
    const row rows[] = {
        {"", "0", true},
        {"mutp.id=", "0", true},
        {"mutp.proxy.local=1", "z", true},
        {"mutp.id_prefix=abc", "abc", true},
        {"mutp.proxy.local=1\nmutp.id_prefix=PQ", "PQ", true},
        {"mutp.id_prefix=123456789abc", "12345678", true},
        {"mutp.id=0123456789abcdefABCDEFghijklmnop\nmutp.id_prefix=zz", "0123456789abcdefABCDEFghijklmnop",
         false},
    };
    std::vector<std::string> generated;
    for (const row &r : rows) {
        media_factory *f = make(r.conf);
        ASSERT_NE(f, nullptr) << r.conf;
        const std::string id = fmutp_factory_data_of(f)->p2pid;
        EXPECT_EQ(id, g_seen.p2pid);
        EXPECT_EQ(id.size(), 32u) << r.conf;
        EXPECT_TRUE(alnum_only(id)) << id;
        EXPECT_EQ(id.compare(0, r.starts.size(), r.starts), 0) << r.conf << " " << id;
        if (r.conf == std::string("mutp.id_prefix=123456789abc")) {
            EXPECT_NE(id.substr(0, 12), "123456789abc") << id;
        }
        if (r.generated) {
            generated.push_back(id.substr(8));
            EXPECT_EQ(id.find('z', 8), std::string::npos) << "the last character of the text is never drawn";
        }
    }
    for (size_t i = 1; i < generated.size(); ++i) EXPECT_NE(generated[i], generated[0]);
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

media_event command(const char *type) {
    media_event ev{};
    ev.type = len_str_slice(type, std::strlen(type));
    return ev;
}

TEST_F(FmutpFactory, CommandsAndTheThreadFromStartToStop) {
    media_factory *f = make("");
    ASSERT_NE(f, nullptr);
    fmutp_factory_data *fd = fmutp_factory_data_of(f);
    EXPECT_EQ(f->class_counts, 2u);
    EXPECT_EQ(fd->send_class, f->classes) << "the send class registered first";
    // The module sent "create" and "start".
    EXPECT_NE(fd->ctl->thread_id.load(), 0u);
    EXPECT_EQ(fd->ctl->running.load(), 1);
    media_event pause = command("pause");
    EXPECT_NE(fmutp_factory_entry(f, &pause), 0);
    EXPECT_TRUE(log->any_contains("unknown command"));
    EXPECT_EQ(fd->ctl->running.load(), 1);
    media_event empty = command("");
    EXPECT_NE(fmutp_factory_entry(nullptr, &pause), 0);
    EXPECT_NE(fmutp_factory_entry(f, nullptr), 0);
    EXPECT_NE(fmutp_factory_entry(f, &empty), 0);
    EXPECT_TRUE(log->any_contains("invalid param"));
    // "stop" returns once the thread has ended; a second one returns at once; it runs again.
    media_event stop = command("stop");
    EXPECT_EQ(fmutp_factory_entry(f, &stop), 0);
    EXPECT_EQ(fd->ctl->thread_id.load(), 0u);
    EXPECT_FALSE(fd->thread.joinable());
    EXPECT_EQ(fmutp_factory_entry(f, &stop), 0);
    media_event start = command("start");
    EXPECT_EQ(fmutp_factory_entry(f, &start), 0);
    EXPECT_NE(fd->ctl->thread_id.load(), 0u);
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
