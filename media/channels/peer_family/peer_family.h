// What the two peer-tunnel channel families (frtdp over rtdp, fmutp over utp) share about the media
// they carry: the check of a format announced by a peer, the rule that turns a link's bandwidth
// and the peer's request into the rate asked of a video source, the ordering of a kbps range, and
// the key-frame watch of H.264 samples. Each family keeps its own key prefix ("rtdp."/"mutp.") and
// its own sample record.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "mcore/len_str.h"
#include "mmedia/media_channel.h"

// Checks a format record a peer announced for a stream type: for the known types (video
// "h264/nal", audio "aac...") a record with valid bytes must fill the type's record (304 and 40
// bytes) and its inner lengths must fit (SPS and PPS at most 128 bytes, AudioSpecificConfig at
// most 16); `valid_len` may not exceed `len`. 0, or -1.
int64_t peer_family_format_check(const len_str &major, const len_str &minor, const void *format, uint64_t len,
                                 uint64_t valid_len);

// The rate asked of a video source: the smaller of the link's bandwidth and the peer's request
// (0 standing for none), brought within [min_kbps, max_kbps].
int64_t peer_family_rate_rule(int64_t bandwidth, int64_t request, int64_t min_kbps, int64_t max_kbps);

// Orders a kbps range as the families' settings do: a minimum above the maximum becomes the
// maximum.
void peer_family_order_kbps(int64_t *min_kbps, int64_t *max_kbps);

// Whether an H.264 sample (units of a 4-byte big-endian length, then that many bytes) holds an
// IDR unit (type 5), also after SPS and PPS units. A length past the end stops the walk.
bool peer_family_holds_idr(const uint8_t *data, uint64_t len);

// ---- The media graph side of a stream link (callers hold the stream's channel) -------------------
// A channel handler may take the graph's lock (after its own): the routines below read the graph
// under it and hold what they hand to another channel until the call is done.

bool peer_family_is_video(const media_type *t);
// The producer of a sending channel's input stream: its live output stream, or null. The caller
// holds the graph's lock (media__global_guard): the graph links and unlinks streams under it.
media_ostream *peer_family_producer_of(void *stream);
// Whether that producer is a video stream (takes the graph's lock).
bool peer_family_producer_is_video(void *stream);
// Asks the producer of a sending channel's input stream (a video producer only) with a "ctrl".
void peer_family_ask_producer(void *stream, const char *sub, media_params *params, media_event *event);
// A peer's request reaches those it concerns: for a sending channel's input stream its
// producer; for a receiving channel's output stream its consumers; for the channel as a whole
// (null) the consumers of a receiving channel's video streams, or a sending channel's video
// producers.
void peer_family_forward_ctrl(media_channel *channel, void *stream, const std::string &sub,
                              media_params *params, media_event *event);
// Whether a sample's type carries another format than the one last announced to the peer
// (bytes, not only the length); if so the copy becomes the new one.
bool peer_family_format_changed(const media_type *t, std::vector<uint8_t> *announced);
// The key-frame watch of an H.264 stream, at each sample until one holds an IDR unit: true when
// the producer is to be asked for a key frame (the 1st, 33rd, 65th ... sample without one).
bool peer_family_key_frame_watch(const media_sample *s, int64_t *key_frame, uint64_t *idr_counts);
