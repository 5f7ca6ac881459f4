// What the two peer-tunnel channel families (frtdp over rtdp, fmutp over utp) share about the media
// they carry: the check of a format announced by a peer, the rule that turns a link's bandwidth
// and the peer's request into the rate asked of a video source, the ordering of a kbps range, and
// the key-frame watch of H.264 samples. Each family keeps its own key prefix ("rtdp."/"mutp.") and
// its own sample record.
#pragma once
#include <cstdint>

#include "mcore/len_str.h"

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
