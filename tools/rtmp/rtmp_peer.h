// rtmp_peer: the RTMP test server and client, built on the RTMP module alone.
//
// The server plays an FLV file to every player, paced by the tags' time stamps (from the start
// for each player, looped on request), relays what a publisher sends to the players of the same
// stream, and records every published stream to "<record_dir>/<stream name>.flv". The client
// plays a stream into an FLV file (or, with several connections, only counts what arrives) or
// publishes an FLV file paced by its time stamps. Both are single-threaded: run() drives the
// module and the pacing until the time is up or stop() is called.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mrtmp/rtmp_mod.h"
#include "tools/rtmp/flv.h"

namespace rtmp_peer {

struct server_options {
    uint16_t port = 1935;
    std::string file;         // served to players of any stream without a publisher
    bool loop = false;        // the file starts over at its end, time stamps going on
    std::string record_dir;   // empty: published streams are not recorded
    int64_t duration_ms = 0;  // 0: until stop()
    uint64_t send_buf = 0;    // SO_SNDBUF of the connections, 0: the system's
};

struct server_stats {
    uint64_t players = 0, publishers = 0, closes = 0;
    uint64_t frames_sent = 0, frames_received = 0;
    uint64_t overload_warn = 0, overload_discard = 0, overload_remove = 0, idr_requests = 0;
};

class server {
  public:
    server();
    ~server();
    bool start(const server_options &opt);
    // Runs until the duration has passed or stop() is called.
    void run();
    void stop() { stop_ = true; }
    const server_stats &stats() const { return stats_; }

    struct player;
    struct stream;

  private:
    static int on_data(rtmp_conn *conn, rtmp_msg *msg);
    static int on_req(rtmp_conn *conn, rtmp_req *req);
    void pace_files(uint64_t now);
    void forward(stream &s, const rtmp_msg &msg);

    server_options opt_;
    rtmp_mod *mod_ = nullptr;
    std::vector<flv::tag> tags_;
    std::map<rtmp_conn *, std::unique_ptr<player>> players_;
    std::map<std::string, std::unique_ptr<stream>> streams_;  // by url
    server_stats stats_;
    std::atomic<bool> stop_{false};
};

struct client_options {
    std::string url;
    bool publish = false;
    std::string file;            // play: the recording (empty: none); publish: the source
    bool loop = false;           // publish: start the file over at its end
    int64_t duration_ms = 0;     // play: from the first media message; publish: from the start; 0: to the end
    int count = 1;               // play: connections
    int64_t stall_at_ms = -1;    // play: stop reading this long after the first media message...
    int64_t stall_ms = 0;        // ... for this long
    uint64_t recv_buf = 0;       // SO_RCVBUF of the connections, 0: the system's
    int64_t timeout_ms = 20000;  // no media by then ends the run with a failure
};

struct client_result {
    bool ok = false;
    std::string error;  // what ended the connection, e.g. an onStatus code
    uint64_t messages = 0, bytes = 0, video = 0, audio = 0;
};

client_result run_client(const client_options &opt);

}  // namespace rtmp_peer
