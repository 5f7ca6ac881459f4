/*
 * Helpers for channels that link the media graph to a peer: they check a format's bytes before
 * use, settle a bit rate, look for key frames and carry control requests through the graph. The
 * control functions work in two steps: under the graph's lock they collect and hold the channels
 * and streams concerned, then with that lock given up they make the calls and release what was
 * held. The format and key frame watchers keep no state of their own; the caller passes it in and
 * must keep it between calls.
 */
#include "peer_family/peer_family.h"

#include <cstring>
#include <string>
#include <vector>

#include "mcore/byte_order.h"
#include "mcore/printf_ex.h"
#include "mmedia/media_format.h"
#include "mmedia/media_internal.h"

PRINTF_EX_MODULE("media.channels.peer_family")

namespace {

// `n` must be the length of `text` without its terminator; a null `data` never matches.
bool is(const len_str &s, const char *text, uint64_t n) {
    return s.len == n && s.data && std::memcmp(s.data, text, n) == 0;
}

}  // namespace

// `len` is the room behind `format` and `valid_len` the part in use. 0 when the bytes can be used
// as the named type, -1 when not; types other than the two below pass once the lengths agree.
int64_t peer_family_format_check(const len_str &major, const len_str &minor, const void *format, uint64_t len,
                                 uint64_t valid_len) {
    if (valid_len > len) return -1;
    if (valid_len && !format) return -1;
    const bool video = is(major, "video", 5), audio = is(major, "audio", 5);
    if (video && is(minor, "h264/nal", 8)) {
        // An empty format is valid: the type is known but its parameter sets are not there yet.
        if (valid_len == 0) return 0;
        if (len < sizeof(video_h264_fmt) || valid_len < sizeof(video_h264_fmt)) return -1;
        video_h264_fmt f;
        // Copying into a local makes the field reads independent of the alignment of `format`. The
        // inner lengths are then held to their arrays, so that a later reader cannot run past
        // them.
        std::memcpy(&f, format, sizeof f);
        return f.sps_len <= sizeof f.sps && f.pps_len <= sizeof f.pps ? 0 : -1;
    }
    // A prefix match, so "aac/adts" and every other minor type beginning with "aac" take this
    // branch.
    if (audio && minor.len >= 3 && minor.data && std::memcmp(minor.data, "aac", 3) == 0) {
        if (valid_len == 0) return 0;
        if (len < sizeof(audio_aac_fmt) || valid_len < sizeof(audio_aac_fmt)) return -1;
        audio_aac_fmt f;
        std::memcpy(&f, format, sizeof f);
        return f.config_len <= sizeof f.config ? 0 : -1;
    }
    return 0;
}

// 0 means "not given" for `bandwidth` and `request`: the smaller counts when both are given, else
// the one that is. With limits 100 and 1500, 2000 and 800 give 800, 2000 and 0 give 1500, and 0
// and 0 give 100.
int64_t peer_family_rate_rule(int64_t bandwidth, int64_t request, int64_t min_kbps, int64_t max_kbps) {
    int64_t r = bandwidth && request ? (bandwidth < request ? bandwidth : request)
                                     : (bandwidth ? bandwidth : request);
    if (r < min_kbps) r = min_kbps;
    // The upper limit is applied last and so wins over a larger lower one: with 500 and 300 the
    // result is 300.
    if (r > max_kbps) r = max_kbps;
    return r;
}

// Crossed limits are mended by lowering the minimum: 500 and 300 become 300 and 300.
void peer_family_order_kbps(int64_t *min_kbps, int64_t *max_kbps) {
    if (*max_kbps < *min_kbps) *min_kbps = *max_kbps;
}

// Walks units that each follow a 4-byte big-endian length. For 00 00 00 02 65 88, `n` is 6 and the
// length 2, and 0x65 & 0x1f is 5, so the answer is true.
bool peer_family_holds_idr(const uint8_t *p, uint64_t n) {
    while (n > 4) {
        const uint64_t len = be_get32(p);
        // A unit that claims more than is left ends the walk, even if its first byte says IDR. The
        // sum is 64-bit and cannot wrap.
        if (len + 4 > n) return false;
        if (len && (p[4] & 0x1f) == 5) return true;
        p += len + 4;
        n -= len + 4;
    }
    return false;
}

// ---- The media graph side of a stream link --------------------------------------------------

bool peer_family_is_video(const media_type *t) {
    return t && t->major.len == 5 && std::memcmp(t->major.data, "video", 5) == 0;
}

// Call with the graph's lock taken: the result stays good only under it, or once the object is
// held. Null unless the input stream, its producer and the producer's channel are all live.
media_ostream *peer_family_producer_of(void *stream) {
    if (!stream || !media___object_live(stream, media_kind_istream)) return nullptr;
    media_ostream *os = static_cast<media_istream *>(stream)->ostream;
    return media___object_live(os, media_kind_ostream) && media___object_live(os->channel, media_kind_channel)
               ? os
               : nullptr;
}

bool peer_family_producer_is_video(void *stream) {
    media__global_guard g(MLOG_AT);
    media_ostream *os = peer_family_producer_of(stream);
    return os && peer_family_is_video(os->type);
}

namespace {

// One "ctrl" to hand to a channel of the graph: the channel, its target and its source, held
// from the moment they are found under the graph's lock until the call is done (the call gives
// up the caller's channel lock, and the graph may free what nobody holds meanwhile). A channel
// handler may take the graph's lock: it comes after the channel's.
struct ctrl_call {
    media_channel *channel;
    void *target;
    void *source;
};

// Needs the graph's lock. Each entry added here is paid back by the three releases in send_all().
void hold(std::vector<ctrl_call> *calls, media_channel *channel, void *target, void *source) {
    media___object_hold(channel);
    media___object_hold(target);
    media___object_hold(source);
    calls->push_back(ctrl_call{channel, target, source});
}

// Must run without the graph's lock, which the handlers called here may take and which is taken
// again below. A failed call is logged and the rest still go out.
void send_all(const std::vector<ctrl_call> &calls, const std::string &sub, media_params *params,
              media_event *event) {
    for (const ctrl_call &c : calls)
        if (media_channel_ctrl(c.channel, sub.size(), sub.data(), c.target, c.source, params, event) < 0)
            MLOG_T(2,
                   "warn: peer_family_forward_ctrl() failed when media_channel_ctrl(event_sub[%s], "
                   "target[%p]). %s:%d\n",
                   sub.c_str(), c.target, MLOG_AT);
    if (calls.empty()) return;
    media__global_guard g(MLOG_AT);
    for (const ctrl_call &c : calls) {
        media___object_release(c.source);
        media___object_release(c.target);
        media___object_release(c.channel);
    }
}

}  // namespace

void peer_family_ask_producer(void *stream, const char *sub, media_params *params, media_event *event) {
    std::vector<ctrl_call> calls;
    {
        media__global_guard g(MLOG_AT);
        media_ostream *os = peer_family_producer_of(stream);
        if (!os || !peer_family_is_video(os->type)) return;
        // The producer's output stream is the target and the asking input stream the source; both
        // stay held after the guard ends.
        hold(&calls, os->channel, os, stream);
    }
    send_all(calls, sub, params, event);
}

// The route depends on `stream`: an input stream leads up to its producer, an output stream down
// to its consumers. With null, a channel with input streams asks its video producers, and one
// without reaches the consumers of its video outputs.
void peer_family_forward_ctrl(media_channel *channel, void *stream, const std::string &sub,
                              media_params *params, media_event *event) {
    std::vector<ctrl_call> calls;
    {
        media__global_guard g(MLOG_AT);
        if (stream && media___object_live(stream, media_kind_istream)) {
            if (media_ostream *os = peer_family_producer_of(stream)) hold(&calls, os->channel, os, stream);
        } else {
            // A receiving channel's output streams (the one named, or all of them): their consumers.
            std::vector<media_ostream *> outs;
            if (stream && media___object_live(stream, media_kind_ostream)) {
                outs.push_back(static_cast<media_ostream *>(stream));
            } else if (!stream && !channel->istream_counts) {
                media_ostream *o = channel->ostreams;
                for (uint64_t i = 0; o && i < channel->ostream_counts; ++i, o = o->chl_next)
                    outs.push_back(o);
            }
            for (media_ostream *o : outs) {
                // The video filter applies only when no stream was named; a named output stream is
                // served whatever its type.
                if (!media___object_live(o, media_kind_ostream) ||
                    (!stream && !peer_family_is_video(o->type)))
                    continue;
                media_istream *t = o->linked;
                for (uint64_t i = 0; t && i < o->linked_counts; ++i, t = t->link_next)
                    if (media___object_live(t, media_kind_istream) &&
                        media___object_live(t->channel, media_kind_channel))
                        hold(&calls, t->channel, t, o);
            }
            if (!stream && channel->istream_counts) {
                // The channel as a whole: a sending channel's video producers.
                media_istream *t = channel->istreams;
                for (uint64_t i = 0; t && i < channel->istream_counts; ++i, t = t->chl_next) {
                    media_ostream *os = media___object_live(t, media_kind_istream) ? t->ostream : nullptr;
                    if (media___object_live(os, media_kind_ostream) && peer_family_is_video(os->type) &&
                        media___object_live(os->channel, media_kind_channel))
                        hold(&calls, os->channel, os, t);
                }
            }
        }
    }
    send_all(calls, sub, params, event);
}

// True once per change: `announced` keeps the last bytes reported, so the same format again gives
// false. Starting from an empty vector, an empty format is no change.
bool peer_family_format_changed(const media_type *t, std::vector<uint8_t> *announced) {
    if (!t || !announced || t->format_len > t->format_capacity) return false;
    const auto *f = static_cast<const uint8_t *>(t->format);
    // The length test comes first so that memcmp is not run on two empty buffers, whose pointers
    // may be null.
    if (t->format_len == announced->size() &&
        (!t->format_len || std::memcmp(f, announced->data(), t->format_len) == 0))
        return false;
    announced->assign(f, f + t->format_len);
    return true;
}

// Until a key frame is seen, true comes for the 1st, 33rd, 65th and so on "h264/nal" sample
// without one, as the counter passes 0, 32 and 64. Once `*key_frame` is set the answer stays false
// until the caller clears it; samples of other types leave both values alone.
bool peer_family_key_frame_watch(const media_sample *s, int64_t *key_frame, uint64_t *idr_counts) {
    const media_type *t = s ? s->type : nullptr;
    if (*key_frame || !t || t->minor.len != 8 || std::memcmp(t->minor.data, "h264/nal", 8) != 0) return false;
    if (peer_family_holds_idr(static_cast<const uint8_t *>(s->data), s->size)) {
        *key_frame = 1;
        return false;
    }
    return (*idr_counts)++ % 32 == 0;
}
