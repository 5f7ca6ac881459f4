#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frtdp/_frtdp.h"
#include "mcore/test_support.h"
#include "mmedia/media_internal.h"
#include "mmedia/testkit/testkit.h"
#include "mp2pex/p2pex_link.h"
#include "mp2pex/p2pex_test_support.h"

namespace {

// What the family handed to the tunnel, as the test hook saw it.
struct seen_param {
    int calls = 0;
    std::string p2pid;
    uint64_t proxy_local = 0;
    uint32_t proxy_ip = 0;
    std::vector<int64_t> ports;
    uint64_t wait_time = 0, send_uniform = 0, own_thread = 1;
    p2pex_on_link_create_fn on_link_create = nullptr;
    p2pex_on_tunnel_create_fn on_tunnel_create = nullptr;
    void *link_create_ref = nullptr;
    bool fail = false;
};
seen_param g_seen;

p2pex_seams g_seams{nullptr, nullptr, {nullptr, nullptr}, 0x7f000001, 0, nullptr, nullptr};

// Records the description, then makes the instance on loopback with ports the system chooses, so
// that fixed proxy ports never collide with another test.
p2pex_cb *recording_create(const p2pex_param *p) {
    ++g_seen.calls;
    g_seen.p2pid.assign(p->p2pid.data, p->p2pid.len);
    g_seen.proxy_local = p->proxy_local;
    g_seen.proxy_ip = p->proxy_ip;
    g_seen.ports.assign(p->ports, p->ports + p->port_counts);
    g_seen.wait_time = p->wait_time;
    g_seen.send_uniform = p->send_uniform;
    g_seen.own_thread = p->own_thread;
    g_seen.on_link_create = p->on_link_create;
    g_seen.on_tunnel_create = p->on_tunnel_create;
    g_seen.link_create_ref = p->link_create_ref;
    if (g_seen.fail) return nullptr;
    p2pex_param q = *p;
    std::vector<int64_t> any(p->port_counts, 0);
    q.ports = any.empty() ? nullptr : any.data();
    q.proxy_ip = htonl(0x7f000001);
    return p2pex_create(&q);
}

const frtdp_test_hooks g_hooks{recording_create, &g_seams};

class FrtdpFactory : public ::testing::Test {
  protected:
    void SetUp() override {
        g_seen = seen_param{};
        frtdp__set_test_hooks(&g_hooks);
        log = std::make_unique<test_support::log_capture>();
    }
    void TearDown() override {
        if (module) {
            EXPECT_EQ(media_module_destroy(module), 0);
        }
        module = nullptr;
        frtdp__set_test_hooks(nullptr);
        log.reset();
    }
    // A module with these settings and the family in it (null when the family failed).
    media_factory *make(const std::string &conf) {
        media_module_desc d{conf.size(), conf.c_str(), testkit_module_on_event};
        module = media_module_create(&d);
        if (!module) return nullptr;
        return media_factory_create(module, "frtdp.a", frtdp_factory_entry, nullptr);
    }
    media_module *module = nullptr;
    std::unique_ptr<test_support::log_capture> log;
};

TEST_F(FrtdpFactory, RatesFromSettings) {
    struct row {
        const char *conf;
        int64_t min, max;
    };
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
        EXPECT_EQ(media_module_destroy(module), 0);
        module = nullptr;
    }
}

TEST_F(FrtdpFactory, TunnelDescription) {
    struct row {
        const char *conf;
        uint64_t proxy;
        uint32_t ip;  // host order
        std::vector<int64_t> ports;
        uint64_t uniform;
    };
    const row rows[] = {
        {"rtdp.proxy.local=1\nrtdp.proxy.port.counts=3\nrtdp.proxy.port=0\nrtdp.proxy.port.1=0\n"
         "rtdp.proxy.port.2=9000",
         1,
         0,
         {8606, 9000},
         0},
        {"rtdp.proxy.local=1\nrtdp.proxy.ip=10.1.2.3\nrtdp.proxy.port=7000", 1, 0x0a010203, {7000}, 0},
        {"rtdp.proxy.local=1\nrtdp.proxy.ip=10.1.2\nrtdp.proxy.port.counts=2\nrtdp.proxy.port.1=-5",
         1,
         0,
         {8606},
         0},
        // A count past what any settings text holds reads the first 1024 keys only (it makes no
        // list of that many ports, nor reads that many keys).
        {"rtdp.proxy.local=1\nrtdp.proxy.port.counts=1099511627776\nrtdp.proxy.port.1023=9001\n"
         "rtdp.proxy.port.1024=9002",
         1,
         0,
         {8606, 9001},
         0},
        // Without the proxy flag the proxy keys are not read.
        {"rtdp.proxy.port.counts=3\nrtdp.proxy.port=7000\nrtdp.proxy.ip=10.1.2.3\nrtdp.send.uniform=1",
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
        EXPECT_EQ(g_seen.on_tunnel_create, nullptr);
        EXPECT_EQ(g_seen.on_link_create, frtdp_link_on_create);
        EXPECT_EQ(g_seen.link_create_ref, f);
        EXPECT_NE(frtdp_factory_data_of(f)->p2pex, nullptr);
        EXPECT_EQ(media_module_destroy(module), 0);
        module = nullptr;
    }
}

bool alnum_only(const std::string &s) {
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

TEST_F(FrtdpFactory, PeerId) {
    struct row {
        const char *conf;
        std::string starts;  // the id begins with this
        bool generated;
    };
    const row rows[] = {
        {"", "0", true},
        {"rtdp.id=", "0", true},
        {"rtdp.proxy.local=1", "z", true},
        {"rtdp.id_prefix=abc", "abc", true},
        {"rtdp.proxy.local=1\nrtdp.id_prefix=PQ", "PQ", true},
        {"rtdp.id_prefix=123456789abc", "12345678", true},
        {"rtdp.id=0123456789abcdefABCDEFghijklmnop\nrtdp.id_prefix=zz", "0123456789abcdefABCDEFghijklmnop",
         false},
    };
    std::vector<std::string> generated;
    for (const row &r : rows) {
        media_factory *f = make(r.conf);
        ASSERT_NE(f, nullptr) << r.conf;
        const std::string id = frtdp_factory_data_of(f)->p2pid;
        EXPECT_EQ(id, g_seen.p2pid);
        EXPECT_EQ(id.size(), 32u) << r.conf;
        EXPECT_TRUE(alnum_only(id)) << id;
        EXPECT_EQ(id.compare(0, r.starts.size(), r.starts), 0) << r.conf << " " << id;
        if (r.conf == std::string("rtdp.id_prefix=123456789abc")) {
            EXPECT_NE(id.substr(0, 12), "123456789abc") << id;
        }
        if (r.generated) generated.push_back(id.substr(8));
        EXPECT_EQ(media_module_destroy(module), 0);
        module = nullptr;
    }
    // Each generated id draws its own characters.
    for (size_t i = 1; i < generated.size(); ++i) EXPECT_NE(generated[i], generated[0]);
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
    EXPECT_EQ(f->classes, fd->send_class);
    EXPECT_EQ(std::string(fd->send_class->in_types.data, fd->send_class->in_types.len),
              "pack:video/h264/nal,video/flv1,audio/aac/adts,audio/nellymoser");
    EXPECT_EQ(fd->send_class->channel_on_write, rtdp_send_channel_on_write);
    EXPECT_EQ(fd->recv_class->channel_on_write, nullptr);
    EXPECT_EQ(media_search_channel_class(module, nullptr, 9, "rtdp_recv"), fd->recv_class);
}

media_event command(const char *type) {
    media_event ev{};
    ev.type = len_str_slice(type, std::strlen(type));
    return ev;
}

TEST_F(FrtdpFactory, ThreadRunsFromStartToStop) {
    media_factory *f = make("");
    ASSERT_NE(f, nullptr);
    frtdp_factory_data *fd = frtdp_factory_data_of(f);
    // The module sent "create" and "start".
    EXPECT_NE(fd->ctl->thread_id.load(), 0u);
    EXPECT_EQ(fd->ctl->running.load(), 1);

    // An unknown command is refused and changes nothing.
    media_event pause = command("pause");
    EXPECT_NE(frtdp_factory_entry(f, &pause), 0);
    EXPECT_TRUE(log->any_contains("unknown command"));
    EXPECT_EQ(fd->ctl->running.load(), 1);
    EXPECT_NE(fd->ctl->thread_id.load(), 0u);
    // Neither is a missing factory, event or type.
    media_event empty = command("");
    EXPECT_NE(frtdp_factory_entry(nullptr, &pause), 0);
    EXPECT_NE(frtdp_factory_entry(f, nullptr), 0);
    EXPECT_NE(frtdp_factory_entry(f, &empty), 0);
    EXPECT_TRUE(log->any_contains("invalid param"));

    // "stop" returns once the thread has ended; a second one returns at once.
    media_event stop = command("stop");
    EXPECT_EQ(frtdp_factory_entry(f, &stop), 0);
    EXPECT_EQ(fd->ctl->thread_id.load(), 0u);
    EXPECT_FALSE(fd->thread.joinable());
    EXPECT_EQ(frtdp_factory_entry(f, &stop), 0);
    // It can run again.
    media_event start = command("start");
    EXPECT_EQ(frtdp_factory_entry(f, &start), 0);
    EXPECT_NE(fd->ctl->thread_id.load(), 0u);
}

// What a peer's link saw.
struct peer_link {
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

    const std::string peer_id = "1peer0000000000000000000000000000";
    p2pex_param pp{};
    pp.p2pid = len_str_slice(peer_id.data(), 32);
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
    const std::string text = "rtdp.type=unknown";
    lp.data = text.data();
    lp.data_len = text.size();
    ASSERT_NE(p2pex_link_create(&lp), nullptr);
    // Only the family thread steps the family's instance: the link's offer reaches the
    // incoming-link handler there, which releases a link no channel takes.
    EXPECT_TRUE(test_support::eventually([&] { return seen.closed.load() > 0; }, 10000)) << log->all();
    EXPECT_TRUE(log->any_contains("frtdp_link_on_create"));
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
    media_factory f{};
    media_event create = command("create"), start = command("start"), stop = command("stop"),
                destroy = command("destroy");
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
std::atomic<int> g_stop_result{-100};

// Raises "stop" from inside a schedule step of the family thread, once.
int64_t stop_from_step(void *, p2pex_datagram *) {
    if (std::this_thread::get_id() == g_family_thread.load() && g_stop_result.load() == -100) {
        media_event stop = command("stop");
        g_stop_result = static_cast<int>(frtdp_factory_entry(g_stop_factory, &stop));
    }
    return p2pex_filter_drop;
}

TEST_F(FrtdpFactory, StopOnTheFamilyThreadDoesNotWaitForItself) {
    static p2pex_seams seams{};
    seams.local_ip = 0x7f000001;
    seams.filter.fn = stop_from_step;
    static const frtdp_test_hooks hooks{nullptr, &seams};
    frtdp__set_test_hooks(&hooks);
    g_stop_result = -100;
    media_factory *f = make("");
    ASSERT_NE(f, nullptr);
    frtdp_factory_data *fd = frtdp_factory_data_of(f);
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
    auto counts = [&] {
        media__global_guard g(MLOG_AT);
        return std::make_pair(fd->send_class->channel_counts, fd->recv_class->channel_counts);
    };
    struct row {
        const char *from;  // null: no key
        bool makes_recv;
    } rows[] = {
        {"rtdp_recv", false},  {nullptr, false},    {"camera", false},   {"rtdp_sen", false},
        {"rtdp_sendx", false}, {"rtdp_send", true}, {"RTDP_SEND", true}, {"Rtdp_Send", true},
    };
    std::vector<std::unique_ptr<peer_link>> links;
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
        EXPECT_TRUE(test_support::eventually([&] { return links.back()->connected.load() > 0; }, 10000))
            << log->all();
        (r.makes_recv ? recvs : sends) += 1;
        EXPECT_EQ(counts(), std::make_pair(sends, recvs));
    }
    EXPECT_EQ(p2pex_destroy(peer), 0);
}

}  // namespace
