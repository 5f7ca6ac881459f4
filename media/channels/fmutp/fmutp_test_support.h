// Test support of the mutp family: a camera made of a bare utp instance on a loopback port that
// accepts the family's links and opens stream links on the tunnel of a control link, speaking
// whatever texts and records a test gives it; the family's instances on loopback. Only for tests.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fmutp/_fmutp.h"
#include "fmutp/fmutp_utils.h"
#include "mcore/byte_order.h"
#include "mmedia/media_format.h"
#include "mutp/utp_link.h"
#include "mutp/utp_test_support.h"
#include "tools/rtdp_peer/rtdp_camera.h"

namespace fmutp_test {

using rtdp_cam::params_parse;
using rtdp_cam::params_text;

inline utp_seams g_seams{};

// Instances on loopback with ports the system picks.
inline utp_cb *loopback_create(const utp_param *p) {
    utp_param q = *p;
    std::vector<int64_t> any(p->port_counts, 0);
    q.proxy_port = any.empty() ? nullptr : any.data();
    q.proxy_ip = htonl(0x7f000001);
    return utp_create(&q);
}
inline const fmutp_test_hooks g_hooks{loopback_create, &g_seams};

// A sample record: the 24-byte head (flags as given, extension count included), then the
// payload.
inline std::string record(uint32_t flags, uint64_t ts, uint64_t id, const std::string &payload) {
    uint8_t h[24];
    le_put32(h, flags);
    le_put32(h + 4, 0);
    le_put64(h + 8, ts);
    le_put64(h + 16, id);
    return std::string(reinterpret_cast<char *>(h), 24) + payload;
}

inline std::string h264_format(int sps_len = 128) {
    video_h264_fmt f{};
    f.fps = 25;
    f.bitrate = 1000000;
    f.width = 640;
    f.height = 360;
    f.sps_len = sps_len;
    f.pps_len = 128;
    // Every byte value once: escapes and binary bytes must come through intact.
    for (int i = 0; i < 128; ++i) {
        f.sps[i] = static_cast<uint8_t>(i);
        f.pps[i] = static_cast<uint8_t>(128 + i);
    }
    return std::string(reinterpret_cast<const char *>(&f), sizeof f);
}

inline std::map<std::string, std::string> parsed(const std::string &text) {
    std::vector<std::pair<std::string, std::string>> kv;
    EXPECT_TRUE(params_parse(text, &kv)) << text;
    return {kv.begin(), kv.end()};
}

// The camera: a utp instance of its own on a loopback port that accepts the family's links and
// opens stream links on the tunnel of a control link, speaking whatever texts and records a test
// gives it.
class camera {
  public:
    struct lk {
        camera *cam = nullptr;
        link_cb *link = nullptr;
        std::string text;
        std::vector<std::string> msgs;
        bool connected = false, released = false;
    };

    bool start() {
        id = utp_test::random_id("1cam");
        utp_param p{};
        p.p2pid = len_str_slice(id.data(), id.size());
        p.proxy_local = 1;
        p.proxy_ip = htonl(0x7f000001);
        int64_t port = 0;
        p.proxy_port = &port;
        p.port_counts = 1;
        p.own_thread = 1;
        p.on_link_create = &camera::on_link_create;
        p.link_create_ref = this;
        p.seams = &g_seams;
        inst = utp_create(&p);
        return inst != nullptr;
    }
    void stop() {
        if (inst) utp_destroy(inst);
        inst = nullptr;
    }
    ~camera() { stop(); }
    uint16_t port() const { return utp_test::fixed_port(inst); }

    std::vector<std::string> texts(bool control) {
        std::lock_guard<std::mutex> g(m);
        std::vector<std::string> out;
        for (auto &l : control ? ctrls : incoming) out.push_back(l->text);
        return out;
    }
    std::vector<std::string> msgs(std::vector<std::unique_ptr<lk>> camera::*which, size_t n) {
        std::lock_guard<std::mutex> g(m);
        auto &v = this->*which;
        return n < v.size() ? v[n]->msgs : std::vector<std::string>{};
    }
    bool flag(std::vector<std::unique_ptr<lk>> camera::*which, size_t n, bool lk::*f) {
        std::lock_guard<std::mutex> g(m);
        auto &v = this->*which;
        return n < v.size() && v[n].get()->*f;
    }
    link_cb *link_of(std::vector<std::unique_ptr<lk>> camera::*which, size_t n) {
        std::lock_guard<std::mutex> g(m);
        auto &v = this->*which;
        return n < v.size() ? v[n]->link : nullptr;
    }
    // The camera's own id and the peer's id of its n-th control link.
    uint64_t ctrl_own_id(size_t n) { return info(link_of(&camera::ctrls, n)).link_id; }
    uint64_t ctrl_peer_id(size_t n) { return info(link_of(&camera::ctrls, n)).peer_link_id; }
    // A stream link on the n-th control link's tunnel: its index among the opened links.
    int64_t open_istream(size_t n, const std::string &text, bool urgent) {
        utp_link_create_param lp{};
        lp.link_manage_cb = info(link_of(&camera::ctrls, n)).link_manage_cb;
        if (!lp.link_manage_cb) return -1;
        auto rec = std::make_unique<lk>();
        rec->cam = this;
        rec->text = text;
        lp.urgent = urgent;
        lp.on_data = &camera::on_data;
        lp.on_notify = &camera::on_notify;
        lp.ref = rec.get();
        lp.data = text.data();
        lp.data_len = text.size();
        std::lock_guard<std::mutex> g(m);  // the callbacks wait until the record is stored
        rec->link = utp_link_create(&lp);
        if (!rec->link) return -1;
        opened.push_back(std::move(rec));
        return static_cast<int64_t>(opened.size() - 1);
    }
    // A link on a tunnel of its own to the peer `p2pid` through the proxy at `ip`:`port`: its
    // index among the opened links.
    int64_t dial(const std::string &ip, uint16_t port, const std::string &text, const std::string &p2pid) {
        utp_link_create_param lp{};
        lp.cb = inst;
        lp.remote_p2pid = len_str_slice(p2pid.data(), p2pid.size());
        lp.proxy_addr = len_str_slice(ip.data(), ip.size());
        lp.proxy_port = port;
        lp.scramble = 1;
        lp.urgent = 1;
        auto rec = std::make_unique<lk>();
        rec->cam = this;
        rec->text = text;
        lp.on_data = &camera::on_data;
        lp.on_notify = &camera::on_notify;
        lp.ref = rec.get();
        lp.data = text.data();
        lp.data_len = text.size();
        std::lock_guard<std::mutex> g(m);
        rec->link = utp_link_create(&lp);
        if (!rec->link) return -1;
        opened.push_back(std::move(rec));
        return static_cast<int64_t>(opened.size() - 1);
    }
    int64_t send(std::vector<std::unique_ptr<lk>> camera::*which, size_t n, const std::string &msg) {
        link_cb *l = link_of(which, n);
        return l ? utp_link_send(l, msg.data(), msg.size(), nullptr, 0) : -1;
    }
    void close(std::vector<std::unique_ptr<lk>> camera::*which, size_t n) {
        if (link_cb *l = link_of(which, n)) utp_link_destroy(l);
    }

    std::vector<std::unique_ptr<lk>> ctrls, incoming, opened;
    std::string id;

  private:
    static utp_link_info info(link_cb *l) {
        utp_link_info i{};
        if (!l || utp_link_get_info(l, &i) != 0) i = utp_link_info{};
        return i;
    }
    static void on_link_create(void *ref, link_cb *link, const void *data, uint64_t len) {
        auto *cam = static_cast<camera *>(ref);
        auto rec = std::make_unique<lk>();
        rec->cam = cam;
        rec->link = link;
        rec->text.assign(static_cast<const char *>(data), len);
        const bool control = parsed(rec->text)["mutp.type"] == "channel";
        utp_link_accept_param ap{};
        ap.link_cb = link;
        ap.on_data = &camera::on_data;
        ap.on_notify = &camera::on_notify;
        ap.ref = rec.get();
        ap.urgent = 1;
        {
            std::lock_guard<std::mutex> g(cam->m);
            (control ? cam->ctrls : cam->incoming).push_back(std::move(rec));
        }
        utp_link_accept(&ap);
    }
    static void on_data(link_cb *, void *ref, const void *data, uint64_t len) {
        auto *l = static_cast<lk *>(ref);
        std::lock_guard<std::mutex> g(l->cam->m);
        l->msgs.emplace_back(static_cast<const char *>(data), len);
    }
    static void on_notify(link_cb *, void *ref, const utp_link_notify *n) {
        auto *l = static_cast<lk *>(ref);
        std::lock_guard<std::mutex> g(l->cam->m);
        if (n->type == utp_link_notify_connected) l->connected = true;
        if (n->type == utp_link_notify_released) l->released = true;
    }

    std::mutex m;
    utp_cb *inst = nullptr;
};

}  // namespace fmutp_test
