// rtsp_server: the RTSP test server built on the RTSP module alone. It serves an H.264 Annex-B
// file and an AAC ADTS file to every player (each from its start, paced by the time stamps and
// looped) and records what clients publish (ANNOUNCE, RECORD) into such files. Players may use
// UDP, TCP or RTSP over HTTP. Single-threaded: run drives the module until stop or the duration.
// Each player that starts prints one line "playing <players started so far>".
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

namespace rtsp_peer {

struct server_options {
    uint16_t port = 8554;
    std::string video;   // Annex-B file served
    std::string audio;   // ADTS file served
    double fps = 25;     // frame rate of the Annex-B file
    bool loop = true;    // start the files again at their end
    std::string record;  // folder of recordings: <name>.h264 and <name>.aac per published path
    uint64_t max_sessions = 32;
    uint64_t udp_min = 0, udp_max = 0;
    int64_t duration_ms = 0;  // 0: until stop
};

struct server_stats {
    uint64_t players = 0, publishers = 0, closes = 0;
    uint64_t playing = 0;                     // players that have started (each prints "playing <count>")
    uint64_t video_sent = 0, audio_sent = 0;  // units handed to the sessions
    uint64_t video_received = 0, audio_received = 0;  // units recorded
};

class server {
  public:
    server();
    ~server();
    server(const server &) = delete;
    server &operator=(const server &) = delete;
    // Loads the files and opens the module; false (with `error`) when either fails.
    bool start(const server_options &opt);
    void run();
    void stop() { running_ = false; }
    const server_stats &stats() const;
    std::string error;

  private:
    struct impl;
    impl *d_;
    std::atomic<bool> running_{false};
};

}  // namespace rtsp_peer
