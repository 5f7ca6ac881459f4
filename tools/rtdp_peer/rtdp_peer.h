// rtdp_peer: a stand-in peer on the tunnel instance, for tests, benchmarks and people.
//
//   rtdp_peer proxy --ip A --port P [--port P2] --id ID [--seconds N]
//   rtdp_peer node --id ID [--port P] [--register PROXY:PORT]
//                  [--connect PEERID --via PROXY:PORT | --to ADDR:PORT] [--reconnect N]
//                  [--local-ip A] [--seconds N]
//
// A proxy is an instance that relays connect messages on fixed ports, as a relay server runs it.
// A node registers at a proxy by opening a tunnel to it and keeping it, and opens a tunnel to a
// peer by id through a proxy or by address (after its registration, when it registers); `--port`
// lets it listen on a fixed port for peers that come by address, `--reconnect N` opens the tunnel
// to the peer again after it closed, up to N times, and `--local-ip` names the LAN address that
// its connect messages carry. The program ends on SIGTERM or SIGINT, or after `--seconds`.
//
// One JSON object per line on standard output, one per event:
//   {"event":"ready","role":"node","id":"a","ports":"40000"}
//   {"event":"relay","from":"a","to":"b","forward_count":1,"request_new_port":0,
//    "public":"198.18.0.2:40000","dest":"198.18.0.3:40001"}
//   {"event":"connected","tunnel":"connect","peer":"b","remote":"198.18.0.3:40001",
//    "local_port":40000,"ms":120}
//   {"event":"closed","tunnel":"connect","peer":"b","reason":0,"ms":30400}
//   {"event":"exit","connected":2,"closed":1}
// `tunnel` is "register", "connect" (the tunnel to the peer) or "accepted" (opened by a peer);
// `ms` counts from the opening of the tunnel (from the start of the program for accepted ones).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct rtdp_peer_options {
    std::string role;  // "proxy" or "node"
    std::string id;
    std::string ip;  // proxy: the address its ports are bound to
    std::vector<int64_t> ports;
    std::string register_host;
    int64_t register_port = 0;
    std::string connect_id;
    std::string via_host;
    int64_t via_port = 0;
    std::string to_host;
    int64_t to_port = 0;
    std::string local_ip;
    double seconds = 0;  // 0: until a signal
    int64_t reconnect = 0;
};

// 0, or -1 with the reason in `error`.
int rtdp_peer_parse(const std::vector<std::string> &args, rtdp_peer_options *out, std::string *error);
// Runs the peer; the exit status.
int rtdp_peer_run(const rtdp_peer_options &opt);
