// The camera role as a program.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "rtdp_camera.h"
#include "rtdp_camera_media.h"
#include "rtdp_peer.h"

namespace {

uint64_t now_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

std::string field(const std::string &text, const std::string &key) {
    std::vector<std::pair<std::string, std::string>> kv;
    if (!rtdp_cam::params_parse(text, &kv)) return "";
    for (auto &e : kv)
        if (e.first == key) return e.second;
    return "";
}

// JSON text of a value made of printable characters (anything else becomes '?').
std::string json(const std::string &s) {
    std::string out = "\"";
    for (char c : s) out += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c > 31 ? c : '?');
    return out + "\"";
}

struct stream_state {
    int64_t link = -1;
    const rtdp_cam::media_track *track = nullptr;
    size_t next = 0;
    uint64_t start = 0;
};

struct channel_state {
    stream_state video, audio;
    bool reported = false;
};

}  // namespace

int rtdp_camera_run(const rtdp_peer_options &opt) {
    rtdp_cam::media_track video, audio;
    if (!opt.h264.empty() ? !rtdp_cam::read_h264_annexb(opt.h264, opt.fps, &video)
                          : (video = rtdp_cam::synthetic_video(opt.samples, opt.fps), false)) {
        std::printf("{\"event\":\"error\",\"what\":\"cannot read %s\"}\n", opt.h264.c_str());
        return 1;
    }
    if (!opt.adts.empty() ? !rtdp_cam::read_adts(opt.adts, &audio)
                          : (audio = rtdp_cam::synthetic_audio(opt.samples), false)) {
        std::printf("{\"event\":\"error\",\"what\":\"cannot read %s\"}\n", opt.adts.c_str());
        return 1;
    }
    rtdp_cam::camera cam;
    if (!cam.start(opt.id, opt.ip.empty() ? "0.0.0.0" : opt.ip, opt.ports[0])) {
        std::printf("{\"event\":\"error\",\"what\":\"cannot create the instance\"}\n");
        return 1;
    }
    std::printf(
        "{\"event\":\"ready\",\"role\":\"camera\",\"id\":%s,\"ports\":\"%u\",\"video\":%zu,\"audio\":%zu}\n",
        json(opt.id).c_str(), cam.port(), video.samples.size(), audio.samples.size());
    std::fflush(stdout);
    const uint64_t started = now_ms();
    const uint64_t end = opt.seconds > 0 ? started + static_cast<uint64_t>(opt.seconds * 1000) : 0;
    std::vector<channel_state> channels;
    size_t talkback_reported = 0;
    uint64_t talkback_samples = 0;
    auto text_of = [](const rtdp_cam::media_track &t, const std::string &ctrl) {
        return rtdp_cam::params_text({{"rtdp.type", "istream"},
                                      {"major", t.major},
                                      {"sub", t.sub},
                                      {"format", t.format},
                                      {"format_valid_len", std::to_string(t.format.size())},
                                      {"rtdp.ctrl_link_id", ctrl}});
    };
    while (!rtdp_peer_stopping() && (end == 0 || now_ms() < end)) {
        const std::vector<std::string> texts = cam.channel_texts();
        for (size_t n = channels.size(); n < texts.size(); ++n) {
            channels.emplace_back();
            std::printf("{\"event\":\"channel\",\"from\":%s,\"src\":%s}\n",
                        json(field(texts[n], "rtdp.channel.class.from")).c_str(),
                        json(field(texts[n], "rtdp.src")).c_str());
            if (field(texts[n], "rtdp.channel.class.from") != "rtdp_recv") continue;  // talk-back only
            const std::string ctrl = std::to_string(cam.ctrl_link_peer_id(n));
            channels[n].video = {cam.open_istream(n, text_of(video, ctrl), 0), &video, 0, now_ms()};
            channels[n].audio = {cam.open_istream(n, text_of(audio, ctrl), 1), &audio, 0, now_ms()};
        }
        const uint64_t now = now_ms();
        for (size_t n = 0; n < channels.size(); ++n) {
            channel_state &c = channels[n];
            bool done = true;
            for (stream_state *s : {&c.video, &c.audio}) {
                if (s->link < 0 || !s->track) continue;
                if (!cam.istream_connected(s->link) || cam.istream_closed(s->link)) {
                    if (!cam.istream_closed(s->link)) done = false;
                    continue;
                }
                while (s->next < s->track->samples.size() &&
                       now >= s->start + static_cast<uint64_t>(s->next * s->track->interval_ms)) {
                    const rtdp_cam::media_sample_rec &r = s->track->samples[s->next];
                    cam.send(s->link, rtdp_cam::sample_record(r.key ? 1 : 0, r.time_stamp,
                                                              static_cast<uint32_t>(s->next), r.payload));
                    ++s->next;
                }
                if (s->next < s->track->samples.size()) done = false;
            }
            if (done && !c.reported && c.video.link >= 0) {
                c.reported = true;
                std::printf("{\"event\":\"streamed\",\"channel\":%zu,\"video\":%zu,\"audio\":%zu}\n", n,
                            c.video.next, c.audio.next);
            }
        }
        const std::vector<std::string> incoming = cam.incoming_istream_texts();
        uint64_t total = 0;
        for (size_t i = 0; i < incoming.size(); ++i) total += cam.incoming_istream_messages(i).size();
        if (incoming.size() != talkback_reported || (total != talkback_samples && total % 50 == 0)) {
            talkback_reported = incoming.size();
            talkback_samples = total;
            std::printf("{\"event\":\"talkback\",\"links\":%zu,\"samples\":%lu}\n", incoming.size(),
                        static_cast<unsigned long>(total));
        }
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    cam.stop();
    uint64_t total = 0;
    const size_t links = cam.incoming_istream_texts().size();
    for (size_t i = 0; i < links; ++i) total += cam.incoming_istream_messages(i).size();
    std::printf("{\"event\":\"exit\",\"channels\":%zu,\"talkback_links\":%zu,\"talkback_samples\":%lu}\n",
                channels.size(), links, static_cast<unsigned long>(total));
    std::fflush(stdout);
    return 0;
}
