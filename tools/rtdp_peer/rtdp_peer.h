// rtdp_peer: a stand-in peer on the tunnel instance, for tests, benchmarks and people.
//
//   rtdp_peer proxy --ip A --port P [--port P2] --id ID [--seconds N]
//   rtdp_peer node --id ID [--port P] [--register PROXY:PORT]
//                  [--connect PEERID --via PROXY:PORT | --to ADDR:PORT] [--reconnect N]
//                  [--local-ip A] [--seconds N] [--send BYTES [--backlog BYTES]] [--uniform]
//                  [--links N] [--forward PEERID[,ack]] [--open-after MS]
//   rtdp_peer node --tcp --id ID (--port P | --to ADDR:PORT --send BYTES) [--seconds N]
//   rtdp_peer (proxy | node | camera | relay) --proto utp ...   the same roles on the utp tunnel
//   rtdp_peer camera --id ID --port P [--ip A] [--relay ADDR:PORT] [--h264 FILE] [--adts FILE]
//                    [--samples N] [--fps F] [--video-kbps K] [--loop [--wall-clock]] [--replay-seconds N]
//                    [--seconds N] [--talkback-out FILE] [--uniform]
//   rtdp_peer relay --id ID --port P [--ip A] (--source ADDR:PORT | --sink ADDR:PORT | --camera ID)
//                   [--seconds N]
//
// A proxy is an instance that relays connect messages on fixed ports, as a relay server runs it.
// A node registers at a proxy by opening a tunnel to it and keeping it, and opens a tunnel to a
// peer by id through a proxy or by address (after its registration, when it registers); `--port`
// lets it listen on a fixed port for peers that come by address, `--reconnect N` opens the tunnel
// to the peer again after it closed, up to N times, and `--local-ip` names the LAN address that
// its connect messages carry; `--open-after MS` opens the tunnel (or links) to the peer that long
// after it could first (after the registration connected, or the start), or at SIGUSR1 when that
// comes first. The program ends on SIGTERM or SIGINT, or after `--seconds`.
// `--proto utp` runs a proxy or a node on the utp tunnel instead of the rtdp one, with the same
// options and lines; a sender's progress (once a second, and once more just before its "sent"
// line) shows its estimator; on utp: the pacing rate ("rate_kbps"),
// the valid rate and the physical level ("physical_kbps"). On utp a proxy's tunnels and a node's
// registration tunnel also have a link manager, so that forwards travel: `--forward PEERID[,ack]`
// (utp, with `--register`) sends one forward to PEERID over the registration tunnel once it is
// connected, the proxy relaying it over its own tunnel to PEERID (with ",ack" the target answers
// also on success). Nothing else in the system starts a forward: this is a test entry.
//   {"event":"forward","to":"B","flag_ack":1,"result":0}      (result -1: not handed to the tunnel)
//   {"event":"forwarded","from":"A","bytes":17}               (a forward for this peer)
//   {"event":"forward_ack","from":"B","result":"","cookie":"72747064..."}   (its answer; result
//   "to.no_reader", "to.offline", "proxy.disabel_proxy" or "proxy.forward_fail" when it failed)
//
// `--send BYTES` sends that many bytes to the peer once its tunnel is connected, as messages of
// random sizes (1 byte to 64 KiB) behind a head of 24 bytes {"RTDP", index, size, CRC-32 of the
// payload, total} (little-endian), keeping at most `--backlog` bytes unacknowledged (default: a
// quarter of what the tunnel acknowledged in the last 250 ms, 64 KiB at least: a short queue
// keeps the delays that the bandwidth estimate measures close to the path's). `--uniform`
// paces the tunnels. With `--links N` the peer's tunnels carry links instead (the tunnels' link
// managers own them): a sending node opens N links over its one tunnel to the peer, on the urgent
// and the normal lane in turn, and sends `--send` bytes split evenly over them, each link's
// messages numbered from 0, the links sharing the backlog (as above); a node with `--links`
// accepts the links its peers open. Every node checks what it receives (order, size,
// CRC-32). With `--tcp` the same messages travel over one TCP connection instead: the node listens on
// `--port`, or connects to `--to` and sends.
//
// The camera and the relay speak the rtdp family's texts ("rtdp." keys, "rtdp_recv" and
// "rtdp_send", "rtdp://" URLs, 12-byte sample records) or, with `--proto utp`, the mutp family's
// ("mutp." keys, "mutp_recv" and "mutp_send", "mutp://" URLs, 24-byte sample records with 64-bit
// time stamps and ids); the descriptions below name the rtdp words.
// A camera accepts "channel" links on its port, opens a video and an audio "istream" link on the
// tunnel of each and streams on them at their rates: the access units of the Annex-B H.264 file
// and the frames of the ADTS file, or `--samples` numbered synthetic samples of each kind
// (default 250) at `--fps` (default 25). It collects what the peer sends back (talk-back); with
// `--talkback-out` the payloads of the talk-back's "audio" "aac/adts" samples are appended to FILE
// (made empty at start) as they arrive, in order: an ADTS stream. `--video-kbps K` gives the synthetic
// video that rate (an eighth of each 50 samples' bytes in the IDR unit that starts them);
// `--uniform` paces the camera's tunnels, as the engine's settings do.
// The path of the URL a "channel" link names picks what it gets: "/replay/<token>" a recording,
// as long as its query's "length_ms=<ms>" says (the service names the recording's length so), else
// the first `--replay-seconds` (default 6) of the media, sent once, after which (once the peer
// acknowledged the samples, 3 s at most) the camera closes that control link and its stream links; any other
// path ("/live/<sn>", "/live") the live stream, which with `--loop` starts the media again whenever it ends,
// its time stamps and sample ids going on; with `--wall-clock` as well it starts where the loop would be had
// the camera played it since the epoch (at a key frame), so that two plays show different moments. A replay
// of more seconds than the media holds repeats it with
// `--loop` only. Streams of a control link stop when the link closes. With `--relay` a camera behind a NAT
// registers at a relay: it opens a "channel" link to it as a sender ("rtdp_send"), so that the relay reaches
// it back through the NAT, and streams on that link's tunnel as well. When a peer reports "linked" for one of
// its streams with "rtdp.to.peer_id", "rtdp.to.ctrl_link_id" and one watcher (a relay that passes the stream
// on to one receiver), the camera opens a mirror "istream" link to that receiver with the relay as proxy and
// sends the samples by it once it is connected; every "linked" or "unlinked" first removes the stream's
// mirror link. "sample" is the number of the first sample sent after the change, "ms" counts from the start.
//   {"event":"channel","n":0,"from":"rtdp_recv","src":"rtdp://...","role":"live"}   ("replay", or "talk"
//   for a sender's link)
//   {"event":"streams","channel":0,"start_ms":5123456,"video_interval_us":40000,"audio_interval_us":23220}
//   (the stream links of a channel opened: sample k of a stream is due "start_ms" (the system's
//   monotonic clock in ms) plus k intervals, and is sent then)
//   {"event":"closed","channel":0,"from":"rtdp_recv","by":"peer"}   ("camera": the end of a replay)
//   {"event":"registered","relay":"1relay...","ctrl_link_id":2147483649}
//   {"event":"mirror","state":"opened","major":"video","to":"1final...","ms":1830}
//   {"event":"mirror","state":"connected","major":"video","sample":37,"ms":2310}
//   {"event":"mirror","state":"removed","major":"video","sample":80,"ms":4020}   (or "closed", by the link
//   layer)
//   {"event":"ctrl","sub":"idr","major":"video"}   (a consumer's request about that stream)
//   {"event":"streamed","channel":0,"video":250,"audio":431,"mirror_video":213,"mirror_audio":213}
//   {"event":"talkback","links":1,"samples":120,"mirror_samples":0}
// (the registered link's "channel" in "streamed" counts on after the accepted ones).
//
// A relay is a proxy on its port (so that mirror links can pass through it) that passes streams
// on. With `--source` it opens a "channel" link to that peer as a receiver ("rtdp_recv") and
// passes every stream the source opens on to each receiver that opens a "channel" link to it;
// with `--sink` it opens one to that peer as a sender ("rtdp_send") and passes every stream its
// senders open on to it. A passed-on stream link carries the source's text with the relay's
// control link id, "rtdp.from.id" and "rtdp.from.link_id" (its own id of the first link), then
// every sample record; the relay reports "linked" to the source with one watcher and the next
// receiver's "rtdp.to.peer_id" and "rtdp.to.ctrl_link_id", so that the source may open a mirror
// link straight to it. With `--camera` it dials nobody: the camera with that peer id registers
// by opening its "channel" link as a sender; the relay passes the camera's streams on to each
// receiver and its senders' streams (talk-back) on to the camera, over that link's tunnel:
//   {"event":"relayed","stream":0,"to":"1final...","major":"audio"}
//   {"event":"linked","stream":0,"to":"1final..."}
//   {"event":"exit","streams":1,"passed":1200}
//
// One JSON object per line on standard output, one per event:
//   {"event":"ready","role":"node","id":"a","ports":"40000"}
//   {"event":"relay","from":"a","to":"b","forward_count":1,"request_new_port":0,
//    "public":"198.18.0.2:40000","dest":"198.18.0.3:40001"}
//   {"event":"connected","tunnel":"connect","peer":"b","remote":"198.18.0.3:40001",
//    "local_port":40000,"ms":120}
//   {"event":"closed","tunnel":"connect","peer":"b","reason":0,"ms":30400}
//   {"event":"connect","tunnel":"accepted","peer":"b","connected":1,"remote":"198.18.0.3:40001",
//    "local_port":40000,"ms":40}   (the open found the tunnel the peer's own attempt had made here
//    and joined it; the tunnel's later lines name it "connect", its "ms" counting from the open)
//   {"event":"estimate","kbps":16000,"unlimited":0,"ms":5120}
//   {"event":"progress","role":"send","ms":3000,"bytes":7340032,"sends":6100,"retransmissions":12,
//    "rate_kbps":20000}
//   {"event":"progress","role":"recv","ms":3000,"bytes":7340032,"messages":215,"first":0,"bad":0}
//    ("first": the number of the first message; the check of the order starts from it, so a stream
//    a sender resumed on a new tunnel is checked from where it resumed)
//   {"event":"sent","bytes":...,"messages":...,"ms":...,"sends":...,"retransmissions":...}
//   {"event":"received","bytes":...,"messages":...,"bad":0,"ms":...}
//   {"event":"exit","connected":2,"closed":1}
// With `--links`, a tunnel to a peer prints no connected or closed lines, and its estimate as the
// links see it (a line when the sending side's tunnel publishes one, checked once a step); links
// print
//   {"event":"link","state":"accepted","link":0,"id":"0x1"}    (a link a peer opened)
//   {"event":"link","state":"connected","link":0,"id":"0x80000001","lane":"urgent"}
//   {"event":"link","state":"closed","link":0,"id":"0x80000001"}
// and a link's sent, the receiver's progress and received carry the link's number ("link"); the
// sender's progress is the links' together, and a "sent" without "link" follows once every
// link's data is acknowledged.
// `tunnel` is "register", "connect" (the tunnel to the peer) or "accepted" (opened by a peer);
// `ms` counts from the opening of the tunnel (from the start of the program for accepted ones);
// for progress, sent and received from the first byte sent or received. Over TCP, "sends" and
// "retransmissions" are the segment counters of the sender's network namespace.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct rtdp_peer_options {
    std::string role;            // "proxy" or "node"
    std::string proto = "rtdp";  // the tunnel protocol: "rtdp" or "utp"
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
    int64_t open_after_ms = 0;  // the first open to the peer waits this long
    uint64_t send = 0;          // bytes to send to the peer
    uint64_t backlog = 0;       // unacknowledged bytes at most; 0: follows the rate
    bool uniform = false;       // paced tunnels
    bool tcp = false;
    int64_t links = 0;  // links per tunnel to a peer; 0: the tunnel itself carries the messages
    // utp node: the peer a forward goes to over the registration tunnel, and whether it asks for an
    // answer also on success
    std::string forward_id;
    bool forward_ack = false;
    // relay: the peer whose streams it passes on (it opens a "channel" link to it as a receiver),
    // or the peer it passes the streams of its senders on to (as a sender)
    std::string source_host, sink_host;
    int64_t source_port = 0, sink_port = 0;
    // relay: the peer id of a camera that registers at the relay (source and talk-back sink)
    std::string camera_id;
    // camera: the relay it registers at
    std::string relay_host;
    int64_t relay_port = 0;
    std::string h264, adts;
    uint64_t samples = 250;
    double fps = 25;
    uint64_t video_kbps = 0;  // camera: the synthetic video's rate (0: a few bytes a sample)
    // camera: a live stream starts the files again when they end (stamps and ids go on)
    bool loop = false;
    // camera, with loop: a live stream starts where the loop would be had the camera played it
    // since the epoch (live_start_at), not at the media's start
    bool wall_clock = false;
    // camera: how much a replay ("/replay/<token>" in the channel's URL) streams before it ends
    double replay_seconds = 6;
    // camera: where the ADTS frames of the talk-back go (empty: nowhere)
    std::string talkback_out;
};

// 0, or -1 with the reason in `error`.
int rtdp_peer_parse(const std::vector<std::string> &args, rtdp_peer_options *out, std::string *error);
// Whether SIGTERM or SIGINT arrived.
bool rtdp_peer_stopping();
// Runs the camera role; the exit status.
int rtdp_camera_run(const rtdp_peer_options &opt);
// Runs the relay role; the exit status.
int rtdp_relay_run(const rtdp_peer_options &opt);
// Runs the peer; the exit status.
int rtdp_peer_run(const rtdp_peer_options &opt);
