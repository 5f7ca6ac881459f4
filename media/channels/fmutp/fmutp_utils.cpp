// The mutp family's side of the link layer: its link calls, its description, its sample record and
// its named entry points.
#include "fmutp/fmutp_utils.h"

#include <cstring>

#include "mcore/byte_order.h"
#include "mcore/printf_ex.h"
#include "mmedia/media_internal.h"
#include "peer_family/peer_family.h"
#include "peer_family/peer_link_entries.h"

// Binds the code shared by the peer families to utp links. A table of link calls and a family
// description are built at namespace scope, and the thin functions below pass that description to
// the shared code. Outgoing samples get a fixed little-endian head through the description's
// sample_head. Incoming records reach write_sample, which reads them in place and hands their
// fields and payload to the shared writer.
PRINTF_EX_MODULE("media.channels.fmutp.fmutp_utils")

namespace {

// ---- Link calls ---------------------------------------------------------------------------------

// What only a utp link has: its scramble switch.
void open_more(utp_link_create_param &lp, const peer_link_open *o) {
    // The create field list below names neither scramble nor urgent, though the accept list names
    // urgent, so this hook carries both over from the request.
    lp.scramble = o->scramble;
    lp.urgent = o->urgent;
}

using calls = peer_link_calls<
    utp_link_create, utp_link_accept, utp_link_get, utp_link_get_info,
    mtunnel_fields<&utp_link_create_param::link_manage_cb, &utp_link_create_param::cb,
                   &utp_link_create_param::min_kbps, &utp_link_create_param::max_kbps,
                   &utp_link_create_param::ref>,
    mtunnel_fields<&utp_link_accept_param::link_cb, &utp_link_accept_param::urgent,
                   &utp_link_accept_param::ref>,
    mtunnel_fields<&utp_link_get_param::link_manage_cb, &utp_link_get_param::cb>,
    mtunnel_fields<&utp_link_info::link_manage_cb, &utp_link_info::link_id, &utp_link_info::peer_link_id,
                   &utp_link_info::state, &utp_link_info::urgent, &utp_link_info::ref>,
    open_more, fmutp_channel_link_on_data, fmutp_channel_link_on_notify, fmutp_stream_link_on_data,
    fmutp_stream_link_on_notify>;

const peer_link_ops kOps =
    peer_link_ops_of<calls::open, calls::accept_link, calls::get_link, utp_link_send, utp_link_destroy,
                     calls::info, peer_link_peer_by<utp_link_peer, utp_link_get_peer>, utp_link_get_status>;

bool home(media_factory *factory, peer_link_home *out) {
    const fmutp_factory_data *fd = fmutp_factory_data_of(factory);
    // A factory without family data still gets here: null, a null instance and 0 are passed on,
    // and the shared helper's result is returned as it is.
    return peer_link_home_from(fd, fd ? fd->instance : nullptr, fd ? fd->scramble : 0, out);
}

// The buffer must have room for fmutp_sample_head_size bytes; the return value is the number
// written. Flags above bit 31 are dropped, since the record holds 32.
uint64_t sample_head(const media_sample *sample, uint8_t *out) {
    fmutp_sample_head(static_cast<uint32_t>(sample->flags), static_cast<uint64_t>(sample->time_stamp),
                      sample->sample_id, out);
    return fmutp_sample_head_size;
}

}  // namespace

const peer_link_family fmutp_link_family = {
    .name = "fmutp",
    .proto = "mutp",
    .link_api = "utp",
    .ops = &kOps,
    .default_port = 8608,
    .live_tag = {'m', 'u', 't', 'l'},
    .dead_tag = {'M', 'U', 'T', 'L'},
    .handle_link = fmutp_handle_link,
    .handle_record = fmutp_handle_record,
    .handle_ctrl = fmutp_handle_ctrl,
    .handle_buffer = fmutp_handle_buffer,
    .handle_size = fmutp_handle_size,
    .refuse_long_texts = true,
    .order_kbps = true,
    .send_on_event = mutp_send_channel_on_event,
    .recv_on_event = mutp_recv_channel_on_event,
    .home = home,
    .write_sample = fmutp_stream_write_sample,
    .sample_head = sample_head,
};

// ---- Named entry points -------------------------------------------------------------------------

PEER_LINK_ENTRY_POINTS(fmutp, fmutp_link_family, utp_link_notify)

int64_t fmutp_channel_data_destroy(media_channel *channel, media_event *event) {
    return peer_link_channel_destroy(&fmutp_link_family, channel, event);
}

int64_t fmutp_stream_link_data_destroy(fmutp_stream_link_data *r, media_event *event) {
    return peer_link_stream_destroy(&fmutp_link_family, r, event);
}

// ---- The sample record ----------------------------------------------------------------------------

void fmutp_sample_head(uint32_t flags, uint64_t time_stamp, uint64_t id,
                       uint8_t out[fmutp_sample_head_size]) {
    // Bits 3 to 7 of the first byte are the record's count of extension words. They are cleared
    // because no such words follow: with flags 0xF9 left as given, a reader would skip 31 words,
    // 124 bytes of payload; 0x01 is written instead.
    le_put32(out, flags & ~uint32_t(0xF8));
    le_put32(out + 4, 0);
    le_put64(out + 8, time_stamp);
    le_put64(out + 16, id);
}

// The payload is not copied: it points into msg and lasts only as long as that buffer. On failure
// the view is left untouched.
int64_t fmutp_sample_parse(const uint8_t *msg, uint64_t len, fmutp_sample_view *out) {
    if (!msg || !out || len <= fmutp_sample_head_size) return -1;
    // Each extension word is 4 bytes. A first byte of 0x11 gives 0x11 >> 3 = 2 words, so the
    // payload starts at 24 + 8 = 32; a 40-byte record then has 8 payload bytes, and a 32-byte one
    // is refused as empty.
    const uint64_t skip = fmutp_sample_head_size + 4 * uint64_t(msg[0] >> 3);
    if (skip >= len) return -1;
    // The extension count stays in these flags; only the writing side masks it.
    out->flags = le_get32(msg);
    out->time_stamp = le_get64(msg + 8);
    out->id = le_get64(msg + 16);
    out->payload = msg + skip;
    out->size = len - skip;
    return 0;
}

// The record's time stamp is 64 bits wide: nothing to unwrap.
int64_t fmutp_stream_write_sample(media_ostream *os, fmutp_stream_link_data *, const void *data, uint64_t len,
                                  int64_t direct, media_event *event) {
    fmutp_sample_view v{};
    // A null stream ends in the same message as a malformed record, so the size logged may be a
    // valid one.
    if (!os || fmutp_sample_parse(static_cast<const uint8_t *>(data), len, &v) != 0) {
        MLOG_T(
            1,
            "err: fmutp_stream_write_sample(ostream[%p]) failed with invalid sample-data-size[%lu]. %s:%d\n",
            static_cast<void *>(os), static_cast<unsigned long>(len), MLOG_AT);
        return -1;
    }
    return peer_link_write_sample(&fmutp_link_family, os, v.flags, static_cast<int64_t>(v.time_stamp), v.id,
                                  v.payload, v.size, direct, event);
}
