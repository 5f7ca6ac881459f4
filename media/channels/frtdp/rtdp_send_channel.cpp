// The sending channel: one stream link per linked input stream, every sample sent on it.
#include <cstring>

#include "frtdp/frtdp_utils.h"
#include "mcore/byte_order.h"
#include "mcore/printf_ex.h"
#include "mmedia/media_internal.h"
#include "peer_family/peer_family.h"

// Sends the samples of linked input streams to the peer. A "linked" event gives the stream a
// record once the control link is ready; each write looks that record up, picks the connected
// link, announces a changed format on the control link and sends a 12-byte head with the payload.
// "unlinked" or the stream's destruction takes the record away again. The event's lock is released
// during a send, so what is needed afterwards is worked out before it.
PRINTF_EX_MODULE("media.channels.frtdp.rtdp_send_channel")

namespace {

// The length is compared first, so a longer name that merely starts with `s` does not match, and
// `sub` needs no terminator.
bool is_sub(const media_event *e, const char *s) {
    return e->sub.len == std::strlen(s) && std::memcmp(e->sub.data, s, e->sub.len) == 0;
}

// Runs for "unlinked" and for the stream's destruction; whichever comes second finds no record and
// returns.
void drop_record(void *stream, media_event *event) {
    frtdp_stream_link_data *r = frtdp_record_of(stream);
    if (!r) return;
    // Both ends of the tie are cut before the record is destroyed, so a later lookup through the
    // stream finds nothing.
    static_cast<media_object *>(stream)->data = nullptr;
    r->stream = nullptr;
    frtdp_stream_link_destroy(r, event);
}

}  // namespace

// A missing or unready control link is no error: the stream stays without a record and its samples
// are dropped on write.
int64_t rtdp_send_channel_on_link(media_channel *channel, media_event *event) {
    if (media_object_kind_of(event->target) != media_kind_istream) return 0;
    auto *is = static_cast<media_istream *>(event->target);
    if (is_sub(event, "unlinked")) {
        drop_record(is, event);
        return 0;
    }
    if (!is_sub(event, "linked")) return 0;
    frtdp_channel_data *cd = frtdp_channel_data_of(channel);
    if (!cd || !cd->ctrl_link) return 0;
    p2pex_link_info i{};
    if (p2pex_link_get_info(cd->ctrl_link, &i) != 0 || !i.peer_id || (i.state != 2 && i.state != 4)) return 0;
    // A repeated "linked" keeps the record the stream has instead of opening a second stream link.
    if (frtdp_record_of(is)) return 0;
    if (frtdp_stream_link_create(is, nullptr, 0, event) != 0) {
        MLOG_T(1,
               "err: rtdp_send_channel_on_link(channel[%p]) failed when frtdp_stream_link_create(). %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return -1;
    }
    return 0;
}

namespace {

// "p2pex.get_status": the status text of the tunnel that carries the channel's first stream, into
// the caller's registered buffer. The link in use is the mirror while it is connected, else the
// primary link while that is connected.
int64_t get_status(media_channel *channel, media_event *event) {
    media_istream *is = channel->istreams;
    frtdp_stream_link_data *r = is ? frtdp_record_of(is) : nullptr;
    p2pex_link_cb *link = frtdp_active_link(r);
    if (!link) {
        MLOG_T(1, "err: rtdp_send_channel_on_ctrl(channel[%p]) failed: no connected link. %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return -1;
    }
    // Both references are ids of the registry, each of its own kind: a number that names
    // nothing registered (a raw address, another kind's id) reaches no memory.
    uint64_t buf_id = 0, size_id = 0;
    char *buf = nullptr;
    uint64_t *size = nullptr;
    if (media_handle_param(event->params, "buffer", &buf_id))
        buf = static_cast<char *>(media_handle_get(frtdp_handle_buffer, buf_id, nullptr));
    if (media_handle_param(event->params, "buffer_size", &size_id))
        size = static_cast<uint64_t *>(media_handle_get(frtdp_handle_size, size_id, nullptr));
    // A parameter that is absent leaves its pointer null, just as an id that names nothing does,
    // so both fail here before the link is asked.
    if (!buf || !size) {
        MLOG_T(1,
               "err: rtdp_send_channel_on_ctrl(channel[%p]) failed with invalid buffer[%s] buffer_size[%s]. "
               "%s:%d\n",
               static_cast<void *>(channel), buf ? "ok" : "none", size ? "ok" : "none", MLOG_AT);
        return -1;
    }
    if (p2pex_link_get_status(link, buf, size) != 0) {
        MLOG_T(1, "err: rtdp_send_channel_on_ctrl(channel[%p]) failed when p2pex_link_get_status(). %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return -1;
    }
    return 0;
}

}  // namespace

int64_t rtdp_send_channel_on_ctrl(media_channel *channel, media_event *event) {
    if (is_sub(event, "p2pex.get_status")) return get_status(channel, event);
    if (!is_sub(event, "notify.format")) return 0;
    frtdp_channel_data *cd = frtdp_channel_data_of(channel);
    if (!cd || !cd->ctrl_link) return 0;
    // Only an input stream can supply a stream link for the notice; for another target, such as
    // the channel itself, it goes out without one.
    frtdp_stream_link_data *r =
        media_object_kind_of(event->target) == media_kind_istream ? frtdp_record_of(event->target) : nullptr;
    frtdp_send_media_event(cd->ctrl_link, r ? r->primary : nullptr, "ctrl", "notify.format", event->params,
                           event);
    return 0;
}

int64_t rtdp_send_channel_on_destroy(media_channel *channel, media_event *event) {
    const int64_t kind = media_object_kind_of(event->target);
    if (kind == media_kind_channel) return frtdp_on_media_channel_destroy(channel, event);
    if (kind == media_kind_istream) drop_record(event->target, event);
    return 0;
}

int64_t rtdp_send_channel_on_event(media_channel *channel, media_event *event) {
    if (!channel || !event) return 0;
    const int64_t kind = media_object_kind_of(event->target);
    if (media_event_is(event->type, media_ev_link)) return rtdp_send_channel_on_link(channel, event);
    if (media_event_is(event->type, media_ev_ctrl)) return rtdp_send_channel_on_ctrl(channel, event);
    // A stream's creation needs no work here, since its record is made at "linked".
    if (media_event_is(event->type, media_ev_create))
        return kind == media_kind_channel ? frtdp_on_media_channel_create(channel, event) : 0;
    if (media_event_is(event->type, media_ev_destroy)) return rtdp_send_channel_on_destroy(channel, event);
    return 0;
}

// Every path returns 0, also when the sample is dropped, so the caller cannot tell from the result
// whether it was sent.
int64_t rtdp_send_channel_on_write(media_channel *channel, media_istream *istream, media_sample *sample,
                                   media_event *event) {
    frtdp_channel_data *cd = frtdp_channel_data_of(channel);
    if (!cd || !media___object_live(istream, media_kind_istream) || istream->channel != channel || !sample) {
        MLOG_T(1, "err: rtdp_send_channel_on_write(channel[%p]) invalid media-resouce. %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return 0;
    }
    // Without a stream link, or while none is connected, the sample is dropped, never queued.
    frtdp_stream_link_data *r = frtdp_record_of(istream);
    if (!r) return 0;
    p2pex_link_cb *link = frtdp_active_link(r);
    if (!link) return 0;
    // Settled now because the record may be gone once the lock has been released, while the
    // accounting at the end still depends on it.
    const bool direct = link == r->mirror;
    const media_type *t = sample->type;
    // The watch keeps its state in the record between samples. When it returns true, an "idr"
    // control goes to the channel whose output stream feeds this input; a failure is logged and
    // the sample is still sent.
    if (peer_family_key_frame_watch(sample, &r->key_frame, &r->sample_count)) {
        media_ostream *os = istream->ostream;
        if (media___object_live(os, media_kind_ostream) &&
            media_channel_ctrl(os->channel, 3, "idr", os, istream, nullptr, event) < 0)
            MLOG_T(1, "err: %s(channel[%p]) failed when media_channel_ctrl(idr). %s:%d\n", __func__,
                   static_cast<void *>(channel), MLOG_AT);
    }
    // A format other than the one announced (bytes, not only the length) is announced first.
    if (peer_family_format_changed(t, &r->announced_format)) {
        // The notice names the primary link even when samples go by the mirror. A type without
        // format bytes sends no notice.
        media_params *p = media_params_create(0, nullptr);
        if (p && t->format_len &&
            media_params_set(p, 18, "notify.format.data", t->format_len,
                             static_cast<const char *>(t->format)) == 0)
            frtdp_send_media_event(cd->ctrl_link, r->primary, "ctrl", "notify.format", p, event);
        if (p) media_params_destroy(p);
        if (!frtdp_record_of(istream)) return 0;  // gone while the lock was released
    }
    uint8_t head[12];
    // With bits 3-7 cleared the receiver reads an extension count of 0 and finds the payload right
    // after the head: flags 0x1f9 go out as 0x101.
    const uint32_t flags = static_cast<uint32_t>(sample->flags & ~uint64_t(0xf8));
    // Only the low 32 bits travel: a time stamp of 4294967301 is sent as 5.
    const uint32_t ts = static_cast<uint32_t>(sample->time_stamp);
    const uint32_t id = static_cast<uint32_t>(sample->sample_id);
    std::memcpy(head, &flags, 4);
    std::memcpy(head + 4, &ts, 4);
    std::memcpy(head + 8, &id, 4);
    media_ctx_event_unlock(event, MLOG_AT);
    p2pex_link_send(link, head, sizeof head, sample->data, sample->size);
    media_ctx_event_lock(event, MLOG_AT);
    // The flag follows the latest sample, set by the mirror and cleared by the primary link. The
    // counters cover mirror samples alone, and the bytes leave out the 12-byte head.
    if (direct) {
        channel->flags.fetch_or(media_channel_flag_p2p);
        channel->p2p_samples.fetch_add(1);
        channel->p2p_bytes.fetch_add(sample->size);
    } else {
        channel->flags.fetch_and(~static_cast<uint64_t>(media_channel_flag_p2p));
    }
    return 0;
}

int64_t frtdp_send_channel_get_status(media_channel *channel, char *buf, uint64_t *size) {
    if (!channel || !buf || !size) return -1;
    {
        media__global_guard g(MLOG_AT);
        // The event callback identifies the class, so a live channel of another class is refused
        // too. The guard ends with this block, before the control call.
        if (!media__channel_live(channel) ||
            channel->channel_class->channel_on_event != rtdp_send_channel_on_event)
            return -1;
    }
    const uint64_t buf_id = media_handle_put(frtdp_handle_buffer, buf, nullptr);
    const uint64_t size_id = media_handle_put(frtdp_handle_size, size, nullptr);
    media_params *p = buf_id && size_id ? media_params_create(0, nullptr) : nullptr;
    int64_t r = -1;
    if (p && media_params_set_int(p, 6, "buffer", static_cast<int64_t>(buf_id)) == 0 &&
        media_params_set_int(p, 11, "buffer_size", static_cast<int64_t>(size_id)) == 0)
        r = media_channel_ctrl(channel, 16, "p2pex.get_status", channel, nullptr, p, nullptr);
    if (p) media_params_destroy(p);
    // The ids name the caller's own memory, so they are dropped on success and failure alike and
    // do not outlive this call.
    if (buf_id) media_handle_drop(buf_id);
    if (size_id) media_handle_drop(size_id);
    return r < 0 ? -1 : 0;
}
