// A live family for the fuzz targets: a media graph with the test kit and the RTMP family, whose
// server channels join the group of their stream path; a listener that never answers (client
// channels wait for their handshake for as long as a target runs); a player of our own module on
// a thread of its own that reads and drops what it gets.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "frtmp/frtmp_util.h"
#include "mcore/printf_ex.h"
#include "mmedia/media_format.h"
#include "mmedia/media_internal.h"
#include "mmedia/testkit/testkit.h"

namespace frtmp_fuzz {

inline int64_t name_server_channels(media_channel *c, media_event *ev) {
    if (!media_event_is(ev->type, media_ev_create) || media_object_kind_of(ev->target) != media_kind_channel)
        return 0;
    const len_str &n = c->channel_class->name;
    if (n.len > 12 && std::memcmp(n.data, "rtmp_server_", 12) == 0 && !media_params_get(c->params, 4, "name"))
        media_params_set(c->params, 4, "name", c->src.len, c->src.data);
    return 0;
}

// The entry without its thread: channels make and end their connections on the calling thread.
inline int64_t entry_without_thread(media_factory *f, media_event *e) {
    if (e && (media_event_is(e->type, media_ev_start) || media_event_is(e->type, media_ev_stop))) return 0;
    return frtmp_factory_entry(f, e);
}

struct silent_listener {
    int fd = -1;
    uint16_t port = 0;
    silent_listener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 1024) != 0)
            return;
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    std::string url() const { return "rtmp://127.0.0.1:" + std::to_string(port) + "/live/x"; }
};

struct live_family {
    media_module *module = nullptr;
    media_factory *factory = nullptr;
    uint16_t port = 0;

    // With `threaded` the family runs its thread and listens on a free loopback port.
    explicit live_family(bool threaded) {
        // The lines of refused inputs are many and tell nothing here.
        printf_ex_capture_set([](void *, const char *, size_t) {}, nullptr);
        static const frtmp_test_hooks hooks{24 * 3600 * 1000ull, 0};
        frtmp__set_test_hooks(&hooks);
        if (threaded) port = free_port();
        const std::string conf = "rtmp.net.port=" + std::to_string(port);
        const media_module_desc d{conf.size(), conf.c_str(), name_server_channels};
        module = media_module_create(&d);
        if (!module) return;
        media_factory_create(module, "testkit.a", testkit_factory_entry, nullptr);
        factory = media_factory_create(module, "frtmp.a",
                                       threaded ? frtmp_factory_entry : entry_without_thread, nullptr);
    }
    frtmp_family_data *data() const { return frtmp_family_data_of(factory); }
    media_channel *channel(const char *cls, const std::string &params) const {
        return testkit::channel_create(module, cls, params);
    }
    static uint16_t free_port() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        uint16_t p = 0;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            socklen_t len = sizeof a;
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
            p = ntohs(a.sin_port);
        }
        close(fd);
        return p;
    }
};

// A player of a stream: our own module on its own thread, dropping what it receives.
struct player {
    rtmp_mod *mod = nullptr;
    rtmp_conn *conn = nullptr;
    std::thread th;
    std::atomic<bool> stop{false};
    std::atomic<bool> playing{false};
    bool start(const std::string &url) {
        rtmp_params p{};
        p.on_data = [](rtmp_conn *, rtmp_msg *) { return 0; };
        mod = rtmp_create(&p);
        conn = mod ? rtmp_create_conn(mod, rtmp_conn_client_play, url.c_str(), -1) : nullptr;
        if (!conn) return false;
        th = std::thread([this] {
            while (!stop) {
                if (!playing && rtmp_conn_get_state(conn) == static_cast<int64_t>(rtmp_state_play))
                    playing = true;
                rtmp_wait(mod, 5);
            }
        });
        return true;
    }
};

// Reads the input as a sequence of fields.
struct reader {
    const uint8_t *p;
    size_t n;
    bool more() const { return n > 0; }
    uint8_t byte() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    uint16_t u16() { return static_cast<uint16_t>((byte() << 8) | byte()); }
    std::string bytes(size_t k) {
        k = k < n ? k : n;
        std::string s(reinterpret_cast<const char *>(p), k);
        p += k;
        n -= k;
        return s;
    }
};

}  // namespace frtmp_fuzz
