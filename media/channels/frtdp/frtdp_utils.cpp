// The rtdp family's side of the link layer: its link calls, its description, its sample record and
// its named entry points.
#include "frtdp/frtdp_utils.h"

#include <cstring>

#include "mcore/printf_ex.h"
#include "mmedia/media_internal.h"
#include "peer_family/peer_family.h"
#include "peer_family/peer_link_entries.h"

PRINTF_EX_MODULE("media.channels.frtdp.frtdp_utils")

namespace {

// Three 4-byte fields: flags at offset 0, time stamp at 4, sample id at 8. Writer and reader both
// rely on this size.
constexpr uint64_t kHeadSize = 12;

// ---- Link calls ---------------------------------------------------------------------------------

void open_more(p2pex_link_param &lp, const peer_link_open *o) {
    lp.option = o->urgent ? p2pex_link_urgent : p2pex_link_normal;
}

using calls = peer_link_calls<
    p2pex_link_create, p2pex_link_accept, p2pex_link_get, p2pex_link_get_info,
    mtunnel_fields<&p2pex_link_param::manager, &p2pex_link_param::inst, &p2pex_link_param::min_bps,
                   &p2pex_link_param::max_bps, &p2pex_link_param::user>,
    mtunnel_fields<&p2pex_link_accept_param::link, &p2pex_link_accept_param::option,
                   &p2pex_link_accept_param::user>,
    mtunnel_fields<&p2pex_link_get_param::manager, &p2pex_link_get_param::inst>,
    mtunnel_fields<&p2pex_link_info::manager, &p2pex_link_info::own_id, &p2pex_link_info::peer_id,
                   &p2pex_link_info::state, &p2pex_link_info::option, &p2pex_link_info::user>,
    open_more, frtdp_channel_link_on_data, frtdp_channel_link_on_notify, frtdp_stream_link_on_data,
    frtdp_stream_link_on_notify>;

// Binds the generic link operations to p2pex at compile time; the shared peer-link code reaches
// them through the family table below.
const peer_link_ops kOps =
    peer_link_ops_of<calls::open, calls::accept_link, calls::get_link, p2pex_link_send, p2pex_link_destroy,
                     calls::info, peer_link_peer_by<p2pex_link_peer, p2pex_link_get_peer>,
                     p2pex_link_get_status>;

// A factory without family data gives a null tunnel here instead of a dereference, and the shared
// helper decides the result.
bool home(media_factory *factory, peer_link_home *out) {
    const frtdp_factory_data *fd = frtdp_factory_data_of(factory);
    return peer_link_home_from(fd, fd ? fd->p2pex : nullptr, 0, out);
}

// The sender's head: bits 3-7 cleared (no extension words), the low 32 bits of stamp and id.
uint64_t sample_head(const media_sample *sample, uint8_t *out) {
    // The reader takes bits 3-7 as a count of extension words. Left set, they would make it skip
    // up to 31 * 4 = 124 bytes of payload. For example, flags 0x1f9 go out as 0x101.
    const uint32_t flags = static_cast<uint32_t>(sample->flags & ~uint64_t(0xf8));
    const uint32_t ts = static_cast<uint32_t>(sample->time_stamp);
    const uint32_t id = static_cast<uint32_t>(sample->sample_id);
    std::memcpy(out, &flags, 4);
    std::memcpy(out + 4, &ts, 4);
    std::memcpy(out + 8, &id, 4);
    return kHeadSize;
}

}  // namespace

// The one table the shared peer-link code gets for this family. The entry points below pass it on
// with their arguments and add no logic of their own.
const peer_link_family frtdp_link_family = {
    .name = "frtdp",
    .proto = "rtdp",
    .link_api = "p2pex",
    .ops = &kOps,
    .default_port = 8606,
    .live_tag = {'r', 't', 'l', 'd'},
    .dead_tag = {'R', 'T', 'L', 'D'},
    .handle_link = frtdp_handle_link,
    .handle_record = frtdp_handle_record,
    .handle_ctrl = frtdp_handle_ctrl,
    .handle_buffer = frtdp_handle_buffer,
    .handle_size = frtdp_handle_size,
    .refuse_long_texts = false,
    .order_kbps = false,
    .send_on_event = rtdp_send_channel_on_event,
    .recv_on_event = rtdp_recv_channel_on_event,
    .home = home,
    .write_sample = frtdp_stream_write_sample,
    .sample_head = sample_head,
};

// ---- Named entry points -------------------------------------------------------------------------

PEER_LINK_ENTRY_POINTS(frtdp, frtdp_link_family, p2pex_link_notify)

int64_t frtdp_on_media_channel_destroy(media_channel *channel, media_event *event) {
    return peer_link_channel_destroy(&frtdp_link_family, channel, event);
}

// Takes the per-link record, while the function above takes the channel; each must go to its own
// shared teardown.
int64_t frtdp_stream_link_destroy(frtdp_stream_link_data *r, media_event *event) {
    return peer_link_stream_destroy(&frtdp_link_family, r, event);
}

// ---- The sample record ----------------------------------------------------------------------------

int64_t frtdp_stream_write_sample(media_ostream *os, frtdp_stream_link_data *r, const void *data,
                                  uint64_t len, int64_t direct, media_event *event) {
    const auto *b = static_cast<const uint8_t *>(data);
    // The top five bits of the first byte count 4-byte extension words between head and payload:
    // 0x28 gives 5 words, 20 bytes. Null or empty input is not read.
    const int64_t ext = b && len ? static_cast<int64_t>(b[0] >> 3) * 4 : 0;
    // Signed on purpose: 10 bytes give -2, where unsigned arithmetic would wrap to a huge size and
    // pass the check below.
    const int64_t size = static_cast<int64_t>(len) - static_cast<int64_t>(kHeadSize) - ext;
    // A head with no payload is refused as well. Past this point len exceeds 12 plus the
    // extension, so the reads below stay inside the data, and a refused sample leaves the record's
    // time stamps untouched.
    if (!b || size <= 0) {
        MLOG_T(
            1,
            "err: frtdp_stream_write_sample(ostream[%p]) failed with invalid sample-data-size[%ld]. %s:%d\n",
            static_cast<void *>(os), static_cast<long>(size), MLOG_AT);
        return -1;
    }
    uint32_t flags, ts, id;
    // memcpy because the data may lie at any alignment; the fields are in host byte order, as
    // sample_head() writes them.
    std::memcpy(&flags, b, 4);
    std::memcpy(&ts, b + 4, 4);
    std::memcpy(&id, b + 8, 4);
    // The wire carries 32 bits: each time stamp is taken as the nearest to the one before.
    int64_t t = ts;
    // Without a record there is nothing to unwrap against, so the raw 32-bit stamp is used. The
    // first stamp of a record is also taken as it is.
    if (r) {
        // The 32-bit difference read as signed gives the shorter way round. After 0xfffffff0 a
        // wire stamp of 0x10 is +32, so 4294967280 becomes 4294967312; a stamp 5 lower gives -5,
        // so late samples step back instead of jumping ahead.
        if (r->have_time_stamp) t = r->last_time_stamp + static_cast<int32_t>(ts - r->last_wire_time_stamp);
        r->have_time_stamp = 1;
        r->last_wire_time_stamp = ts;
        r->last_time_stamp = t;
    }
    // The flags go on with their extension bits still set, but the payload pointer and size
    // already leave the extension out.
    return peer_link_write_sample(&frtdp_link_family, os, flags, t, id, b + kHeadSize + ext,
                                  static_cast<uint64_t>(size), direct, event);
}
