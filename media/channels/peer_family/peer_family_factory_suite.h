// The factory cases both peer-tunnel families pass alike, written once: a typed suite each
// family's test instantiates with its traits (see frtdp_test.cpp, fmutp_test.cpp). The traits
// name the family's prefix, key prefix and default port, its factory calls, its test hooks and
// the description its tunnel instance is made from. The fixture also serves the cases a family
// keeps for itself.
//
// A family's traits are a family_traits (below).
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "mcore/test_support.h"
#include "mmedia/media_internal.h"
#include "mmedia/testkit/testkit.h"
#include "mtunnel/tunnel.h"
#include "peer_family/peer_link.h"

namespace peer_family_test {

// What a family's description must also hold, past what both hold: nothing more.
template <class Param>
bool nothing_more(const Param &) {
    return true;
}

// The type a function takes a pointer to (in unevaluated operands only).
template <class R, class A>
A arg_of(R (*)(const A *));

// A family for the suite: its description `fam` (its name, key prefix and default port), its
// factory entry, family data and test hooks, the instance its tunnel makes (`create`), where the
// family data keeps it and where the description keeps the fixed ports, the tunnel module's lock,
// the family's incoming-link handler, whether a drawn id may hold the last character of the text
// ('z'), and what else the description must hold.
template <const peer_link_family *fam, auto entry_fn, auto data_of_fn, auto set_hooks_fn, auto create_fn,
          auto instance_member, auto ports_member, auto lock_fn, auto link_on_create_fn, bool draws_z,
          auto extra_ok_fn>
struct family_traits {
    using data = std::remove_pointer_t<decltype(data_of_fn(nullptr))>;
    using inst = std::remove_pointer_t<decltype(create_fn(nullptr))>;
    using param = decltype(arg_of(create_fn));
    using hooks = decltype(arg_of(set_hooks_fn));
    static constexpr const char *proto() { return fam->proto; }
    static constexpr const char *family() { return fam->name; }
    static int64_t default_port() { return fam->default_port; }
    static constexpr bool id_draws_last_character = draws_z;
    static constexpr auto link_on_create = link_on_create_fn;
    static int64_t entry(media_factory *f, media_event *ev) { return entry_fn(f, ev); }
    static data *data_of(media_factory *f) { return data_of_fn(f); }
    static void set_hooks(const hooks *h) { set_hooks_fn(h); }
    static inst *create(const param *p) { return create_fn(p); }
    static inst *instance(data *fd) { return fd->*instance_member; }
    static int64_t *&ports(param &p) { return p.*ports_member; }
    static bool seen_extra_ok(const param &p) { return extra_ok_fn(p); }
    static std::mutex &lock() { return lock_fn(); }
};

// What the family handed to its tunnel, as the test hook saw it.
struct seen_param {
    int calls = 0;
    std::string p2pid;
    uint64_t proxy_local = 0;
    uint32_t proxy_ip = 0;
    std::vector<int64_t> ports;
    uint64_t wait_time = 0, send_uniform = 0, own_thread = 1;
    const void *on_link_create = nullptr;
    const void *on_tunnel_create = reinterpret_cast<const void *>(1);
    bool extra_ok = false;  // the family's own fields held what they must
    void *link_create_ref = nullptr;
    bool fail = false;        // the hook makes no instance
    bool keep_ports = false;  // hand the ports on as they are (else the system picks them)
};

template <class T>
inline seen_param g_seen;

template <class T>
inline mtunnel_seams g_seams{};

// Records the description, then makes the instance on loopback, with ports the system chooses
// unless the test keeps them, so that fixed ports never collide with another test.
template <class T>
typename T::inst *recording_create(const typename T::param *p) {
    seen_param &s = g_seen<T>;
    ++s.calls;
    s.p2pid.assign(p->p2pid.data, p->p2pid.len);
    s.proxy_local = p->proxy_local;
    s.proxy_ip = p->proxy_ip;
    typename T::param q = *p;
    s.ports.assign(T::ports(q), T::ports(q) + p->port_counts);
    s.wait_time = p->wait_time;
    s.send_uniform = p->send_uniform;
    s.own_thread = p->own_thread;
    s.on_link_create = reinterpret_cast<const void *>(p->on_link_create);
    s.on_tunnel_create = reinterpret_cast<const void *>(p->on_tunnel_create);
    s.extra_ok = T::seen_extra_ok(*p);
    s.link_create_ref = p->link_create_ref;
    if (s.fail) return nullptr;
    std::vector<int64_t> any(p->port_counts, 0);
    if (!s.keep_ports) {
        T::ports(q) = any.empty() ? nullptr : any.data();
        q.proxy_ip = htonl(0x7f000001);
    }
    return T::create(&q);
}

template <class T>
inline const typename T::hooks g_hooks{recording_create<T>, &g_seams<T>};

inline media_event command(const char *type) {
    media_event ev{};
    ev.type = len_str_slice(type, std::strlen(type));
    return ev;
}

// The descriptors this process holds open.
inline size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] auto &e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

inline bool alnum_only(const std::string &s) {
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

// A family's factory in a module of its own, with the recording hook in place.
template <class T>
class factory_fixture : public ::testing::Test {
  protected:
    void SetUp() override {
        g_seen<T> = seen_param{};
        g_seams<T> = mtunnel_seams{};
        g_seams<T>.local_ip = 0x7f000001;
        T::set_hooks(&g_hooks<T>);
        log = std::make_unique<test_support::log_capture>();
    }
    void TearDown() override {
        if (module) {
            EXPECT_EQ(media_module_destroy(module), 0);
        }
        module = nullptr;
        T::set_hooks(nullptr);
        log.reset();
    }
    // A module with these settings and the family in it (null when the family failed); the
    // module made before goes first.
    media_factory *make(const std::string &conf) {
        if (module) {
            EXPECT_EQ(media_module_destroy(module), 0);
        }
        media_module_desc d{conf.size(), conf.c_str(), testkit_module_on_event};
        module = media_module_create(&d);
        if (!module) return nullptr;
        const std::string name = std::string(T::family()) + ".a";
        return media_factory_create(module, name.c_str(), T::entry, nullptr);
    }
    // A settings text with every "@" replaced by the family's key prefix.
    static std::string keys(const char *text) {
        std::string s;
        for (const char *c = text; *c; ++c)
            if (*c == '@')
                s += T::proto();
            else
                s += *c;
        return s;
    }
    seen_param &seen() { return g_seen<T>; }
    media_module *module = nullptr;
    std::unique_ptr<test_support::log_capture> log;
};

template <class T>
class PeerFamilyFactory : public factory_fixture<T> {};

TYPED_TEST_SUITE_P(PeerFamilyFactory);

TYPED_TEST_P(PeerFamilyFactory, TunnelDescription) {
    using T = TypeParam;
    struct row {
        const char *conf;  // "@" stands for the key prefix
        uint64_t proxy;
        uint32_t ip;                 // host order
        std::vector<int64_t> ports;  // 0: the family's default port
        uint64_t uniform;
    };
    const row rows[] = {
        {"", 0, 0, {}, 0},
        {"@.proxy.local=1", 1, 0, {0}, 0},
        {"@.proxy.local=1\n@.proxy.port.counts=3\n@.proxy.port.2=9000", 1, 0, {0, 9000}, 0},
        {"@.proxy.local=1\n@.proxy.port.counts=3\n@.proxy.port=0\n@.proxy.port.1=0\n@.proxy.port.2=9000",
         1,
         0,
         {0, 9000},
         0},
        {"@.proxy.local=1\n@.proxy.port.counts=0\n@.proxy.port=0", 1, 0, {0}, 0},
        {"@.proxy.local=1\n@.proxy.ip=10.1.2.3\n@.proxy.port=7000", 1, 0x0a010203, {7000}, 0},
        {"@.proxy.local=1\n@.proxy.ip=10.1.2\n@.proxy.port.counts=2\n@.proxy.port.1=-5", 1, 0, {0}, 0},
        // A first port at or below 0 takes the family's default, as an absent one does.
        {"@.proxy.local=1\n@.proxy.port=-1", 1, 0, {0}, 0},
        {"@.proxy.local=1\n@.proxy.port=-8606\n@.proxy.port.counts=2\n@.proxy.port.1=9000",
         1,
         0,
         {0, 9000},
         0},
        // A count past what any settings text holds reads the first 1024 keys only (it makes no
        // list of that many ports, nor reads that many keys).
        {"@.proxy.local=1\n@.proxy.port.counts=1099511627776\n@.proxy.port.1023=9001\n@.proxy.port.1024=9002",
         1,
         0,
         {0, 9001},
         0},
        // Without the proxy flag the proxy keys are not read.
        {"@.proxy.port.counts=3\n@.proxy.port=7000\n@.proxy.ip=10.1.2.3\n@.send.uniform=1", 0, 0, {}, 1},
    };
    for (const row &r : rows) {
        const std::string conf = this->keys(r.conf);
        SCOPED_TRACE(conf);
        this->seen() = seen_param{};
        media_factory *f = this->make(conf);
        ASSERT_NE(f, nullptr);
        const seen_param &s = this->seen();
        std::vector<int64_t> ports = r.ports;
        for (int64_t &p : ports)
            if (!p) p = T::default_port();
        EXPECT_EQ(s.calls, 1);
        EXPECT_EQ(s.proxy_local, r.proxy);
        EXPECT_EQ(ntohl(s.proxy_ip), r.ip);
        EXPECT_EQ(s.ports, ports);
        EXPECT_EQ(s.send_uniform, r.uniform);
        EXPECT_EQ(s.wait_time, 10u);
        EXPECT_EQ(s.own_thread, 0u);
        EXPECT_EQ(s.on_tunnel_create, nullptr) << "the link layer's";
        EXPECT_EQ(s.on_link_create, reinterpret_cast<const void *>(T::link_on_create));
        EXPECT_TRUE(s.extra_ok);
        EXPECT_EQ(s.link_create_ref, f);
        typename T::inst *inst = T::instance(T::data_of(f));
        ASSERT_NE(inst, nullptr);
        // Without fixed ports the instance opens sockets only when a tunnel needs one.
        std::lock_guard<std::mutex> g(T::lock());
        EXPECT_EQ(inst->sockets.size(), ports.size());
    }
}

TYPED_TEST_P(PeerFamilyFactory, PeerId) {
    using T = TypeParam;
    struct row {
        const char *conf;    // "@" stands for the key prefix
        std::string starts;  // the id begins with this
        bool generated;
    };
    const row rows[] = {
        {"", "0", true},
        {"@.id=", "0", true},
        {"@.proxy.local=1", "z", true},
        {"@.id_prefix=abc", "abc", true},
        {"@.proxy.local=1\n@.id_prefix=PQ", "PQ", true},
        {"@.id_prefix=123456789abc", "12345678", true},
        {"@.id=0123456789abcdefABCDEFghijklmnop\n@.id_prefix=zz", "0123456789abcdefABCDEFghijklmnop", false},
    };
    std::vector<std::string> generated;
    for (const row &r : rows) {
        const std::string conf = this->keys(r.conf);
        SCOPED_TRACE(conf);
        media_factory *f = this->make(conf);
        ASSERT_NE(f, nullptr);
        const std::string id = T::data_of(f)->p2pid;
        EXPECT_EQ(id, this->seen().p2pid);
        EXPECT_EQ(id.size(), 32u);
        EXPECT_TRUE(alnum_only(id)) << id;
        EXPECT_EQ(id.compare(0, r.starts.size(), r.starts), 0) << id;
        if (std::string(r.conf) == "@.id_prefix=123456789abc") {
            EXPECT_NE(id.substr(0, 12), "123456789abc") << id;
        }
        if (r.generated) {
            generated.push_back(id.substr(8));
            if (!T::id_draws_last_character) {
                EXPECT_EQ(id.find('z', 8), std::string::npos)
                    << "the last character of the text is never drawn";
            }
        }
    }
    // Each generated id draws its own characters.
    for (size_t i = 1; i < generated.size(); ++i) EXPECT_NE(generated[i], generated[0]);
}

TYPED_TEST_P(PeerFamilyFactory, CommandsAndTheThreadFromStartToStop) {
    using T = TypeParam;
    media_factory *f = this->make("");
    ASSERT_NE(f, nullptr);
    typename T::data *fd = T::data_of(f);
    EXPECT_EQ(f->class_counts, 2u);
    EXPECT_EQ(fd->send_class, f->classes) << "the send class registered first";
    // The module sent "create" and "start".
    EXPECT_NE(fd->ctl->thread_id.load(), 0u);
    EXPECT_EQ(fd->ctl->running.load(), 1);

    // An unknown command is refused and changes nothing.
    media_event pause = command("pause");
    EXPECT_NE(T::entry(f, &pause), 0);
    EXPECT_TRUE(this->log->any_contains("unknown command"));
    EXPECT_EQ(fd->ctl->running.load(), 1);
    EXPECT_NE(fd->ctl->thread_id.load(), 0u);
    // Neither is a missing factory, event or type.
    media_event empty = command("");
    EXPECT_NE(T::entry(nullptr, &pause), 0);
    EXPECT_NE(T::entry(f, nullptr), 0);
    EXPECT_NE(T::entry(f, &empty), 0);
    EXPECT_TRUE(this->log->any_contains("invalid param"));

    // "stop" returns once the thread has ended; a second one returns at once; it runs again.
    media_event stop = command("stop");
    EXPECT_EQ(T::entry(f, &stop), 0);
    EXPECT_EQ(fd->ctl->thread_id.load(), 0u);
    EXPECT_FALSE(fd->thread.joinable());
    EXPECT_EQ(T::entry(f, &stop), 0);
    media_event start = command("start");
    EXPECT_EQ(T::entry(f, &start), 0);
    EXPECT_NE(fd->ctl->thread_id.load(), 0u);
}

// A second "create" of a started factory takes the place of the first: the first tunnel
// instance goes with its sockets and its thread (nothing is left for LeakSanitizer to find at the
// module's end), and the family runs on with the second.
TYPED_TEST_P(PeerFamilyFactory, SecondCreateLeavesNothingOfTheFirst) {
    using T = TypeParam;
    media_factory *f = this->make(this->keys("@.proxy.local=1\n@.proxy.port.counts=2\n@.proxy.port.1=9000"));
    ASSERT_NE(f, nullptr);
    typename T::inst *first = T::instance(T::data_of(f));
    ASSERT_NE(first, nullptr);
    {
        std::lock_guard<std::mutex> g(T::lock());
        ASSERT_EQ(first->sockets.size(), 2u);
    }
    ASSERT_NE(T::data_of(f)->ctl->thread_id.load(), 0u);
    const size_t before = open_descriptors();

    // Without settings the second instance opens no socket until a tunnel needs one.
    media_event create = command("create");
    EXPECT_EQ(T::entry(f, &create), 0);
    EXPECT_EQ(this->seen().calls, 2);
    typename T::data *fd = T::data_of(f);
    ASSERT_NE(fd, nullptr);
    ASSERT_NE(T::instance(fd), nullptr);
    EXPECT_EQ(open_descriptors(), before - 2) << "the first instance's sockets stay open";
    EXPECT_EQ(fd->ctl->thread_id.load(), 0u) << "the first thread runs on";

    media_event start = command("start");
    EXPECT_EQ(T::entry(f, &start), 0);
    EXPECT_NE(fd->ctl->thread_id.load(), 0u);
    EXPECT_EQ(media_module_destroy(this->module), 0);
    this->module = nullptr;
}

REGISTER_TYPED_TEST_SUITE_P(PeerFamilyFactory, TunnelDescription, PeerId, CommandsAndTheThreadFromStartToStop,
                            SecondCreateLeavesNothingOfTheFirst);

}  // namespace peer_family_test
