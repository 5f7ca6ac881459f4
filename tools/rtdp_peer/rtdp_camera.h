// The camera role of the stand-in peer: a tunnel instance listening on a fixed loopback or LAN
// port that accepts "channel" links (as a camera's rtdp_send side does) and opens "istream"
// links on their tunnel, sending sample records on them. Everything is driven from outside, so a
// test can also speak texts and records that a real camera would never send. The instance is an
// rtdp one ("rtdp." texts) or, started with `start_utp`, a utp one ("mutp." texts); the calls
// are the same.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mp2pex/p2pex.h"
#include "mp2pex/p2pex_link.h"

namespace rtdp_cam {

// The params text form of the link texts and media events: "key=value" entries joined by CR LF,
// with NUL, tab, LF, CR, blank and backslash escaped in values.
std::string params_text(const std::vector<std::pair<std::string, std::string>> &entries);
// Parses it back; false for a malformed text.
bool params_parse(const std::string &text, std::vector<std::pair<std::string, std::string>> *out);

// A 12-byte sample record header (little-endian) followed by the payload.
std::string sample_record(uint32_t flags, uint32_t time_stamp, uint32_t sample_id,
                          const std::string &payload);
// The utp tunnel's form: a 24-byte header {flags, 0, time stamp (64 bits), sample id (64 bits)}.
std::string utp_sample_record(uint32_t flags, uint64_t time_stamp, uint64_t sample_id,
                              const std::string &payload);
// The length of a record's header with its extension words (bits 3-7 of the first byte count
// them), given the fixed header's length.
size_t sample_record_head(const std::string &record, size_t fixed);

// The words of one tunnel's media texts: the key prefix ("rtdp." or "mutp."), the channel class
// names, the URL scheme and the sample record.
struct proto_words {
    bool utp = false;
    std::string key(const char *name) const { return std::string(utp ? "mutp." : "rtdp.") + name; }
    std::string prefix() const { return utp ? "mutp." : "rtdp."; }
    std::string recv_class() const { return utp ? "mutp_recv" : "rtdp_recv"; }
    std::string send_class() const { return utp ? "mutp_send" : "rtdp_send"; }
    std::string scheme() const { return utp ? "mutp://" : "rtdp://"; }
    size_t record_fixed() const { return utp ? 24 : 12; }
    std::string record(uint32_t flags, uint64_t time_stamp, uint64_t sample_id,
                       const std::string &payload) const {
        return utp ? utp_sample_record(flags, time_stamp, sample_id, payload)
                   : sample_record(flags, static_cast<uint32_t>(time_stamp), static_cast<uint32_t>(sample_id),
                                   payload);
    }
};

struct camera_impl;

class camera {
  public:
    camera();
    ~camera();
    camera(const camera &) = delete;
    camera &operator=(const camera &) = delete;

    // A peer with id `id` on `ip`:`port` (port 0: one the system picks). False on failure.
    bool start(const std::string &id, const std::string &ip = "127.0.0.1", int64_t port = 0,
               const p2pex_seams *seams = nullptr);
    // The same on the utp tunnel; the tunnels it opens itself scramble their datagrams when
    // `scramble` is set (a peer reads both forms).
    bool start_utp(const std::string &id, const std::string &ip = "127.0.0.1", int64_t port = 0,
                   const p2pex_seams *seams = nullptr, bool scramble = true);
    // Paced sending (as the engine's settings turn on) for what starts after this call.
    void set_uniform(bool on);
    bool utp() const;
    void stop();
    uint16_t port() const;

    // Connect texts of the "channel" links accepted so far (all, or from index `first` on), with
    // their option words.
    std::vector<std::string> channel_texts() const;
    std::vector<std::string> channel_texts_from(size_t first) const;
    std::vector<uint32_t> channel_options() const;
    // Messages that arrived on the n-th control link (all of them, or from index `first` on: a
    // loop that polls takes only the new ones, so that its turns do not copy all that came before).
    std::vector<std::string> channel_messages(size_t n) const;
    std::vector<std::string> channel_messages_from(size_t n, size_t first) const;
    bool channel_closed(size_t n) const;
    // Closes the n-th control link.
    void close_channel(size_t n);

    // Opens a stream link on the tunnel of the n-th control link with this connect text; the
    // index of the stream link, or -1. `ctrl_link_id` gets the control link's peer-side id (for
    // "rtdp.ctrl_link_id").
    int64_t open_istream(size_t channel, const std::string &text, uint32_t option = 0);
    // Opens a link with this connect text on a tunnel of its own: to the peer at `ip`:`port` (the
    // tunnel registers this camera there when that peer is a proxy), or with `p2pid` to that peer
    // through the proxy at `ip`:`port`, on the lane `option`. The index of the link among those
    // the camera opened (for send, istream_connected, ...), or -1.
    int64_t dial(const std::string &ip, uint16_t port, const std::string &text, const std::string &p2pid = "",
                 uint32_t option = p2pex_link_urgent);
    uint32_t ctrl_link_peer_id(size_t channel) const;
    // The camera's own ids of its n-th control link and of the n-th stream link the peer opened.
    uint32_t ctrl_link_own_id(size_t channel) const;
    uint32_t incoming_istream_own_id(size_t n) const;
    uint32_t incoming_istream_peer_id(size_t n) const;
    // Sends one message on the n-th control link (a media event): its length, or -1.
    int64_t send_channel(size_t n, const std::string &message);
    // The peer-side id of a stream link the camera opened, and the camera's own id of it (the
    // id the peer's events name).
    uint32_t istream_peer_id(int64_t istream) const;
    uint32_t istream_own_id(int64_t istream) const;
    // Sends one message on a stream link: its length, or -1.
    int64_t send(int64_t istream, const std::string &message);
    bool istream_connected(int64_t istream) const;
    // Messages of a link the camera opened that its peer has not acknowledged yet (queued ones
    // included); 0 for a link that is gone.
    uint64_t istream_pending(int64_t istream) const;
    bool istream_closed(int64_t istream) const;
    // Closes a link the camera opened.
    void close_istream(int64_t istream);
    // Messages the peer sent on the stream link (talk-back), all or from index `first` on.
    std::vector<std::string> istream_messages(int64_t istream) const;
    std::vector<std::string> istream_messages_from(int64_t istream, size_t first) const;
    // Stream links the peer opened towards the camera (talk-back), and what they carried.
    std::vector<std::string> incoming_istream_texts() const;
    std::vector<std::string> incoming_istream_messages(size_t n) const;
    // How many messages the n-th incoming stream link carried so far.
    size_t incoming_istream_message_count(size_t n) const;

    // The peer id at the far end of the n-th control link, of a link the camera opened, and of the
    // n-th stream link the peer opened (empty when unknown).
    std::string channel_peer(size_t channel) const;
    std::string istream_peer(int64_t istream) const;
    std::string incoming_istream_peer(size_t n) const;
    // The current address of the tunnel under the n-th control link and under a link the camera
    // opened ({"", 0} when unknown).
    std::pair<std::string, uint16_t> channel_peer_address(size_t channel) const;
    std::pair<std::string, uint16_t> istream_peer_address(int64_t istream) const;
    // The messages of the n-th incoming stream link from index `first` on.
    std::vector<std::string> incoming_istream_messages_from(size_t n, size_t first) const;
    // Opens a stream link on the tunnel of a link the camera opened (a control link it dialed).
    int64_t open_istream_via(int64_t link, const std::string &text, uint32_t option = 0);

  private:
    std::unique_ptr<camera_impl> impl_;
};

}  // namespace rtdp_cam
