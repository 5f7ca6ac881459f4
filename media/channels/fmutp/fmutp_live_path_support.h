// Test and benchmark support: a live stream over mutp through a shaped uplink. The camera program
// (rtdp_peer camera --proto utp, paced as the engine's settings pace a tunnel) sits in the public
// network, its uplink shaped by a token bucket (tc tbf), and streams its synthetic video at a set
// rate and its audio; the app's engine behind a port-preserving NAT plays it ("mutp://" source,
// the app endpoint "data:/" as destination) and every pack it hands to the app is kept with the
// time it came. The caller sets the engine's families (the tests: the stand-ins with the endpoint
// and this family; a benchmark: the program's). The includer defines RTDP_PEER_PATH. Needs root.
#pragma once
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mmec/mec.h"
#include "tools/netlab/in_namespace.h"
#include "tools/netlab/netlab.h"

namespace fmutp_live {

// A pack the app received, and when (the system's monotonic clock, in ms as the camera prints it).
struct arrival {
    uint64_t sample_id = 0;
    uint64_t time_stamp = 0;
    uint64_t flags = 0;
    double at_ms = 0;
    std::string data;
};

struct path_params {
    uint64_t samples = 150;  // of each kind
    int64_t uplink_kbit = 4000;
    uint64_t video_kbps = 2000;
    double fps = 25;
};

struct outcome {
    std::string why;  // empty when the stream was played
    std::vector<arrival> video, audio;
    double start_ms = -1;  // when the camera's streams began: sample k of a kind is due k intervals on
    double video_interval_ms = 0, audio_interval_ms = 0;
    std::string camera;  // what the camera program printed
};

inline double steady_ms() {
    return double(std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count()) /
           1000;
}

namespace detail {

struct recorder {
    std::mutex m;
    std::vector<arrival> video, audio;
    static int64_t on_event(mec_obj *, mec_event *, void *) { return 0; }
    static int64_t on_pack(mec_obj *, mec_pack *p, void *ref) {
        auto *r = static_cast<recorder *>(ref);
        arrival a;
        a.at_ms = steady_ms();
        a.sample_id = p->sample_id;
        a.time_stamp = p->time_stamp;
        a.flags = p->flags;
        a.data.assign(static_cast<const char *>(p->data), p->data_len);
        const bool video =
            p->type && p->type->major.len == 5 && std::string(p->type->major.data, 5) == "video";
        std::lock_guard<std::mutex> g(r->m);
        (video ? r->video : r->audio).push_back(std::move(a));
        return 0;
    }
    std::pair<size_t, size_t> counts() {
        std::lock_guard<std::mutex> g(m);
        return {video.size(), audio.size()};
    }
};

inline bool wait_until(const std::function<bool()> &f, int64_t ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!f()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace detail

// Streams `p.samples` of each kind from the camera through its uplink of `p.uplink_kbit` to the
// engine and waits for all of them (or a while past their time).
inline outcome stream_through_shaped_uplink(const path_params &p) {
    outcome out;
    netlab::lab lab;
    lab.add_public("cam", 10);
    lab.add_nat("natA", 1, netlab::nat_kind::port_preserving);
    lab.add_lan("a", "natA", 2);
    lab.set_rate("cam", "eth0", p.uplink_kbit);
    if (!lab.ok()) {
        out.why = lab.last_error();
        return out;
    }
    const double seconds = double(p.samples) / p.fps;
    netlab::process &cam = lab.start(
        "cam", {RTDP_PEER_PATH, "camera", "--proto", "utp", "--id", "1camera000000000000000000000000s",
                "--ip", "198.18.0.10", "--port", "8608", "--samples", std::to_string(p.samples), "--fps",
                std::to_string(p.fps), "--video-kbps", std::to_string(p.video_kbps), "--uniform", "--seconds",
                std::to_string(int(seconds) + 60)});
    const auto lines = [&] {
        std::string s;
        for (auto &l : cam.lines()) s += l + "\n";
        return s + cam.errors();
    };
    if (cam.wait_for([](const netlab::event &e) { return e.get("event") == "ready"; }, 5000) < 0) {
        out.why = "the camera did not start\n" + lines();
        return out;
    }
    detail::recorder rec;
    {
        netlab::in_namespace ns(lab.ns("a"));
        if (!ns.ok()) {
            out.why = "cannot enter " + lab.ns("a");
            return out;
        }
        const std::string desc = "{canvas:{type:'none'}}";
        const mec_create_desc d{&detail::recorder::on_event, &detail::recorder::on_pack, &rec,
                                len_str{desc.size(), const_cast<char *>(desc.data())}};
        mec_obj *e = mec_create(&d, nullptr);
        if (!e) {
            out.why = "the engine was not made";
            return out;
        }
        const std::string chl =
            "{src:[{url:'mutp://198.18.0.10/live'}],dst:[{url:'data:/',type:'video/h264;audio/aac',"
            "thread:'istream'}]}";
        const len_str t{chl.size(), const_cast<char *>(chl.data())};
        if (mec_chl_create(e, &t) < 1024) {
            out.why = "the channel was not made";
        } else if (!detail::wait_until(
                       [&] {
                           const auto [v, a] = rec.counts();
                           return v >= p.samples && a >= p.samples;
                       },
                       int64_t(seconds * 1000) + 30000)) {
            const auto [v, a] = rec.counts();
            out.why = std::to_string(v) + " video and " + std::to_string(a) + " audio packs of " +
                      std::to_string(p.samples) + " came";
        }
        mec_destroy(e);
    }
    for (const netlab::event &e : cam.events())
        if (e.get("event") == "streams") {
            out.start_ms = double(e.num("start_ms"));
            out.video_interval_ms = double(e.num("video_interval_us")) / 1000;
            out.audio_interval_ms = double(e.num("audio_interval_us")) / 1000;
        }
    if (out.why.empty() && out.start_ms < 0) out.why = "the camera told nothing of its streams";
    cam.stop(5000);
    out.camera = lines();
    std::lock_guard<std::mutex> g(rec.m);
    out.video = std::move(rec.video);
    out.audio = std::move(rec.audio);
    return out;
}

// The latency of every pack (video and audio), in ms: from the moment the camera was due to send its
// sample to the moment the app had it.
inline std::vector<double> latencies_ms(const outcome &o, bool video_only = false) {
    std::vector<double> v;
    for (const arrival &a : o.video)
        v.push_back(a.at_ms - (o.start_ms + double(a.sample_id) * o.video_interval_ms));
    if (!video_only)
        for (const arrival &a : o.audio)
            v.push_back(a.at_ms - (o.start_ms + double(a.sample_id) * o.audio_interval_ms));
    return v;
}

// The q-th quantile (0 to 1) of `v`, which it sorts (-1 when empty).
inline double quantile(std::vector<double> &v, double q) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const size_t i = size_t(std::ceil(q * double(v.size())));
    return v[std::min(i > 0 ? i - 1 : 0, v.size() - 1)];
}

}  // namespace fmutp_live
