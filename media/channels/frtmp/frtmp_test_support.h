// Test pieces of the RTMP family: a media graph with the family listening on a loopback port, a
// module handler that names server channels by their stream path (as the engine does) and keeps
// what destroyed channels said, an RTMP peer of our own module on a thread of its own (player or
// publisher), a listener that never answers, and FLV tag bodies.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fh264file/fh264file_test_support.h"
#include "frtmp/frtmp_util.h"
#include "mcore/loopback_port.h"
#include "mcore/test_support.h"
#include "mmedia/media_format.h"
#include "mmedia/media_internal.h"
#include "mmedia/media_test_support.h"
#include "mmedia/testkit/testkit.h"

namespace frtmp_test {

using file_test::be32;
using file_test::length_prefixed;

inline std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s += static_cast<char>(b);
    return s;
}
inline std::string be16(uint64_t v) {
    return bytes({static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF)});
}

// ---- parameter sets and tag bodies --------------------------------------------------------------

inline std::string sps(uint64_t w = 320, uint64_t h = 240) {
    return file_test::sps_nal(w, h);
}
inline std::string pps() {
    return file_test::pps_nal();
}
// An SPS of a profile that may reorder (High by default; 4:2:0, 8 bits, POC type 0) for a
// picture size in macroblocks at a level. `reorder` >= 0: a VUI whose bitstream restriction
// states it; -1: no VUI, as many camera encoders write it.
inline std::string reordering_sps(uint64_t mbw, uint64_t mbh, uint8_t level, int reorder = -1,
                                  uint8_t profile = 100, uint8_t constraints = 0) {
    file_test::bit_writer w;
    w.bits(profile, 8);
    w.bits(constraints, 8);
    w.bits(level, 8);
    w.ue(0);  // seq_parameter_set_id
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44) {
        w.ue(1);       // chroma_format_idc
        w.ue(0);       // bit_depth_luma_minus8
        w.ue(0);       // bit_depth_chroma_minus8
        w.bits(0, 1);  // qpprime_y_zero_transform_bypass_flag
        w.bits(0, 1);  // seq_scaling_matrix_present_flag
    }
    w.ue(0);  // log2_max_frame_num_minus4
    w.ue(0);  // pic_order_cnt_type
    w.ue(2);  // log2_max_pic_order_cnt_lsb_minus4
    w.ue(4);  // max_num_ref_frames
    w.bits(0, 1);
    w.ue(mbw - 1);
    w.ue(mbh - 1);
    w.bits(1, 1);  // frame_mbs_only_flag
    w.bits(1, 1);  // direct_8x8_inference_flag
    w.bits(0, 1);  // frame_cropping_flag
    w.bits(reorder >= 0, 1);
    if (reorder >= 0) {
        w.bits(0, 5);  // no aspect ratio, overscan, video signal type, chroma location, timing
        w.bits(0, 2);  // no NAL or VCL HRD
        w.bits(0, 1);  // pic_struct_present_flag
        w.bits(1, 1);  // bitstream_restriction_flag
        w.bits(1, 1);  // motion_vectors_over_pic_boundaries_flag
        for (int i = 0; i < 4; ++i) w.ue(i < 2 ? 0 : 16);
        w.ue(static_cast<uint64_t>(reorder));      // max_num_reorder_frames
        w.ue(static_cast<uint64_t>(reorder) + 2);  // max_dec_frame_buffering
    }
    return "\x67" + w.finish();
}
// An AVC sequence header body as publishers write it.
inline std::string avc_header(const std::string &s, const std::string &p) {
    return bytes({0x17, 0, 0, 0, 0, 1, uint8_t(s[1]), uint8_t(s[2]), uint8_t(s[3]), 0xFF, 0xE1}) +
           be16(s.size()) + s + bytes({1}) + be16(p.size()) + p;
}
// An AVC NAL-unit body: key (0x17) or inter (0x27), then the units behind 4-byte lengths.
inline std::string avc_frame(bool key, const std::vector<std::string> &nals) {
    return bytes({key ? 0x17 : 0x27, 1, 0, 0, 0}) + length_prefixed(nals);
}
inline std::string idr(int seed, size_t n = 60) {
    return file_test::slice_nal(5, n, seed);
}
inline std::string pslice(int seed, size_t n = 30) {
    return file_test::slice_nal(1, n, seed);
}
// AAC-LC 16 kHz mono, as an AudioSpecificConfig.
inline std::string aac_config() {
    return bytes({0x14, 0x08});
}
inline std::string raw_aac(int seed, size_t n = 24) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(0x30 + (seed * 11 + i) % 150);
    return s;
}
// An ADTS frame of AAC-LC 16 kHz mono around `raw` (MPEG-2 identifier, as the receive side writes
// them), with a CRC when asked (the two CRC bytes are not checked by anybody here).
inline std::string adts(const std::string &raw, bool crc = false) {
    const uint64_t len = raw.size() + (crc ? 9 : 7);
    std::string h =
        bytes({0xFF, crc ? 0xF8 : 0xF9, (1 << 6) | (8 << 2) | 0, static_cast<int>((1 << 6) | (len >> 11)),
               static_cast<int>((len >> 3) & 0xFF), static_cast<int>(((len & 7) << 5) | 0x1F), 0xFC});
    if (crc) h += bytes({0x12, 0x34});
    return h + raw;
}
// The length-prefixed SPS/PPS block the receive side writes.
inline std::string pack(const std::string &s, const std::string &p) {
    return length_prefixed({s, p});
}

// ---- the peer: our own RTMP module as a player or a publisher on a thread of its own ----------------

class peer {
  public:
    struct message {
        uint64_t type;
        uint64_t ts;
        std::string body;
    };

    peer() = default;
    peer(const peer &) = delete;
    peer &operator=(const peer &) = delete;
    ~peer() { stop(); }

    // Plays (or publishes) the stream of the URL; false when the connection could not be made.
    bool start(const std::string &url, bool publish) {
        rtmp_params p{};
        p.on_data = &peer::on_data;
        p.on_req = &peer::on_req;
        mod_ = rtmp_create(&p);
        if (!mod_) return false;
        conn_ = rtmp_create_conn(mod_, publish ? rtmp_conn_client_publish_live : rtmp_conn_client_play,
                                 url.c_str(), -1);
        if (!conn_) return false;
        // Without a user word the module tells no close.
        rtmp_conn_set_user(conn_, this);
        publish_ = publish;
        th_ = std::thread([this] { loop(); });
        return true;
    }
    // Until the stream is published or played (bounded).
    bool wait_ready(int64_t ms = 10000) {
        return test_support::eventually([this] { return ready_.load() || closed_.load(); }, ms) &&
               ready_.load();
    }
    // Queues one audio or video tag body (sent by the peer's thread).
    void send(bool audio, const std::string &body, uint64_t ts) {
        std::lock_guard<std::mutex> g(m_);
        ops_.push_back({0, audio, body, ts});
    }
    // Ends the connection (on the peer's thread).
    void close() {
        std::lock_guard<std::mutex> g(m_);
        ops_.push_back({1, false, {}, 0});
    }
    // Whether every queued operation ran.
    bool drained(int64_t ms = 10000) {
        return test_support::eventually(
            [this] {
                std::lock_guard<std::mutex> g(m_);
                return ops_.empty() && !busy_;
            },
            ms);
    }
    void stop() {
        stop_ = true;
        if (th_.joinable()) th_.join();
        if (mod_) rtmp_destroy(mod_);
        mod_ = nullptr;
        conn_ = nullptr;
    }
    std::vector<message> messages(uint64_t type = 0) {
        std::lock_guard<std::mutex> g(m_);
        std::vector<message> out;
        for (const auto &x : messages_)
            if (!type || x.type == type) out.push_back(x);
        return out;
    }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> g(m_);
        return requests_;
    }
    bool closed() const { return closed_.load(); }
    bool wait_closed(int64_t ms = 10000) {
        return test_support::eventually([this] { return closed_.load(); }, ms);
    }
    size_t count(uint64_t type) {
        std::lock_guard<std::mutex> g(m_);
        auto it = counts_.find(type);
        return it == counts_.end() ? 0 : it->second;
    }
    // Whether received media is kept (messages()) or only counted (count()); kept by default.
    void keep_messages(bool keep) {
        std::lock_guard<std::mutex> g(m_);
        keep_ = keep;
    }

  private:
    struct op {
        int kind;  // 0 send, 1 close
        bool audio;
        std::string body;
        uint64_t ts;
    };
    static thread_local peer *current_;

    void loop() {
        current_ = this;
        while (!stop_) {
            std::deque<op> ops;
            {
                std::lock_guard<std::mutex> g(m_);
                ops.swap(ops_);
                busy_ = !ops.empty();
            }
            for (const op &o : ops) {
                if (!conn_ || closed_) break;
                if (o.kind == 1) {
                    rtmp_destroy_conn(conn_);
                    conn_ = nullptr;
                    closed_ = true;
                } else {
                    rtmp_send_media(conn_, o.audio ? 1 : 0, reinterpret_cast<const uint8_t *>(o.body.data()),
                                    o.body.size(), o.ts);
                }
            }
            {
                std::lock_guard<std::mutex> g(m_);
                busy_ = false;
            }
            if (conn_ && !closed_ && !ready_) {
                const int64_t st = rtmp_conn_get_state(conn_);
                if (st == static_cast<int64_t>(publish_ ? rtmp_state_publish : rtmp_state_play))
                    ready_ = true;
            }
            rtmp_wait(mod_, 5);
        }
        current_ = nullptr;
    }
    static int on_data(rtmp_conn *, rtmp_msg *msg) {
        peer *self = current_;
        if (!self) return 0;
        std::lock_guard<std::mutex> g(self->m_);
        ++self->counts_[msg->type];
        if (self->keep_)
            self->messages_.push_back({msg->type, msg->timestamp,
                                       std::string(reinterpret_cast<const char *>(msg->payload), msg->len)});
        return 0;
    }
    static int on_req(rtmp_conn *, rtmp_req *req) {
        peer *self = current_;
        if (!self) return 0;
        std::string s(req->type.data ? req->type.data : "", req->type.len);
        s += " ";
        s.append(req->method.data ? req->method.data : "", req->method.len);
        if (req->params) {
            char buf[1024];
            if (json_encode(req->params, buf, sizeof buf) > 0) s += std::string(" ") + buf;
        }
        if (s.rfind("close", 0) == 0) self->closed_ = true;
        std::lock_guard<std::mutex> g(self->m_);
        self->requests_.push_back(s);
        return 0;
    }

    rtmp_mod *mod_ = nullptr;
    rtmp_conn *conn_ = nullptr;
    bool publish_ = false;
    std::thread th_;
    std::atomic<bool> stop_{false}, ready_{false}, closed_{false};
    std::mutex m_;
    std::deque<op> ops_;
    bool busy_ = false;
    std::vector<message> messages_;
    std::map<uint64_t, size_t> counts_;
    bool keep_ = true;
    std::vector<std::string> requests_;
};
inline thread_local peer *peer::current_ = nullptr;

// A TCP listener on loopback that takes connections into its backlog and never answers.
struct silent_listener {
    int fd = -1;
    uint16_t port = 0;
    silent_listener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 64) != 0)
            return;
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~silent_listener() {
        if (fd >= 0) ::close(fd);
    }
    std::string url(const std::string &path = "/live/x") const {
        return "rtmp://127.0.0.1:" + std::to_string(port) + path;
    }
};

// ---- the graph -----------------------------------------------------------------------------------------

// What the module handler saw of destroyed channels of the family.
struct destroyed_channel {
    std::string cls;
    std::string name;
    std::string info;  // "destroy.info"
};

inline std::mutex &record_mutex() {
    static std::mutex m;
    return m;
}
inline std::vector<destroyed_channel> &destroyed_store() {
    static std::vector<destroyed_channel> v;
    return v;
}
inline std::vector<destroyed_channel> destroyed(const std::string &cls = "") {
    std::lock_guard<std::mutex> g(record_mutex());
    std::vector<destroyed_channel> out;
    for (const auto &d : destroyed_store())
        if (cls.empty() || d.cls == cls) out.push_back(d);
    return out;
}
inline std::vector<media_channel *> &created_store() {
    static std::vector<media_channel *> v;
    return v;
}

inline std::string text(const len_str &s) {
    return s.data ? std::string(s.data, s.len) : std::string();
}

// Called by the module handler with the "linked" events of links to the family's input streams,
// under the channel's lock (a test may give it back meanwhile); set by a test, cleared by the
// fixture.
inline std::function<void(media_channel *, media_event *)> &input_linked_hook() {
    static std::function<void(media_channel *, media_event *)> f;
    return f;
}

// The module handler: a server channel joins the group of its stream path; the destroy of every
// channel of the family is kept with its "destroy.info"; the family's channels are kept as made.
inline int64_t module_on_event(media_channel *c, media_event *ev) {
    if (input_linked_hook() && media_event_is(ev->type, media_ev_link) && text(ev->sub) == "linked" &&
        media_object_kind_of(ev->target) == media_kind_istream)
        input_linked_hook()(c, ev);
    if (media_object_kind_of(ev->target) != media_kind_channel) return 0;
    const std::string cls = c->channel_class ? text(c->channel_class->name) : "";
    if (cls.rfind("rtmp_", 0) != 0) return 0;
    if (media_event_is(ev->type, media_ev_create)) {
        if (cls.rfind("rtmp_server_", 0) == 0 && !media_params_get(c->params, 4, "name")) {
            const std::string path = text(c->src);
            media_params_set(c->params, 4, "name", path.size(), path.data());
        }
        std::lock_guard<std::mutex> g(record_mutex());
        created_store().push_back(c);
    } else if (media_event_is(ev->type, media_ev_destroy)) {
        destroyed_channel d;
        d.cls = cls;
        if (const len_str *n = media_params_get(c->params, 4, "name")) d.name = text(*n);
        if (const len_str *i = media_params_get(c->params, 12, "destroy.info")) d.info = text(*i);
        std::lock_guard<std::mutex> g(record_mutex());
        destroyed_store().push_back(d);
        std::erase(created_store(), c);
    }
    return 0;
}

// The live channel of the family's class `cls` made last for the group `name`, held
// (media_handle_release_channel lets it go); null when there is none.
inline media_channel *channel_of(const std::string &cls, const std::string &name) {
    std::lock_guard<std::mutex> g(record_mutex());
    media__global_guard gg(MLOG_AT);
    for (auto it = created_store().rbegin(); it != created_store().rend(); ++it) {
        media_channel *c = *it;
        if (!media__channel_live(c) || text(c->channel_class->name) != cls) continue;
        if (c->name && text(c->name->name) != name) continue;
        media___object_hold(c);
        return c;
    }
    return nullptr;
}

class graph : public ::testing::Test {
  protected:
    // The family's settings text; the port of `listen` (a free loopback port) unless given.
    virtual std::string settings() { return "rtmp.net.port=" + std::to_string(port); }

    void SetUp() override {
        testkit::reset();
        file_test::cap_reset();
        {
            std::lock_guard<std::mutex> g(record_mutex());
            destroyed_store().clear();
            created_store().clear();
        }
        log = std::make_unique<test_support::log_capture>();
        port = test_support::free_loopback_port();
        conf = settings();
        const media_module_desc d{conf.size(), conf.c_str(), module_on_event};
        module = media_module_create(&d);
        ASSERT_NE(module, nullptr);
        ASSERT_NE(media_factory_create(module, "testkit.a", testkit_factory_entry, nullptr), nullptr);
        ASSERT_NE(media_factory_create(module, "cap.a", file_test::cap_entry, nullptr), nullptr);
        family = media_factory_create(module, "frtmp.a", frtmp_factory_entry, nullptr);
        ASSERT_NE(family, nullptr) << log->all();
    }
    void TearDown() override {
        if (module) {
            EXPECT_EQ(media_module_destroy(module), 0);
        }
        module = nullptr;
        frtmp__set_test_hooks(nullptr);
        input_linked_hook() = nullptr;
        for (int k = 0; k < media_kind_counts; ++k)
            EXPECT_EQ(media_test::live(k), 0u) << media_object_kinds[k].name.data;
        EXPECT_EQ(media_handle_counts(media_handle_family("rtmp")), 0u);
        if (std::getenv("FRTMP_TEST_LOG")) std::fputs(log->all().c_str(), stdout);
        log.reset();
        file_test::cap_reset();
        testkit::reset();
        std::lock_guard<std::mutex> g(record_mutex());
        destroyed_store().clear();
        created_store().clear();
    }
    frtmp_family_data *data() { return frtmp_family_data_of(family); }
    media_channel *make(const char *cls, const std::string &params) {
        return testkit::channel_create(module, cls, params);
    }
    std::string url(const std::string &path) const {
        return "rtmp://127.0.0.1:" + std::to_string(port) + path;
    }

    uint16_t port = 0;
    std::string conf;
    media_module *module = nullptr;
    media_factory *family = nullptr;
    std::unique_ptr<test_support::log_capture> log;
};

// Input streams of a channel linked to an output stream.
inline uint64_t linked_inputs(media_channel *c) {
    media__global_guard g(MLOG_AT);
    return media__channel_live(c) ? c->istream_linked_counts : 0;
}

// Runs one message through a receiving channel's media routine, as the family thread does: 0, or
// -1 (the module then closes the connection).
inline int64_t feed(media_channel *channel, uint64_t type, const std::string &body, uint64_t ts) {
    std::string b = body;
    rtmp_msg m{type, b.size(), ts, 1, 4, reinterpret_cast<uint8_t *>(b.data())};
    frtmp_conn_msg_pair pair{nullptr, &m};
    return media_channel_call(channel, frtmp_recv_channel_on_media_data_routine, &pair, nullptr);
}

}  // namespace frtmp_test
