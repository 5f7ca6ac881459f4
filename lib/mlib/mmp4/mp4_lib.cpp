// Writing boxes: the header serialiser, the queries the opener runs on a parsed tree, the
// fixed header tree of a new file and the payload builders of every box the recorder writes.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "mcore/mtime.h"
#include "mcore/printf_ex.h"
#include "mmp4/mp4_bytes.h"
#include "mmp4/mp4_lib.h"

// Builds the binary payloads of MP4 boxes in memory and writes box nodes out as big-endian bytes.
// The fixed-layout builders check their arguments, fill a zeroed buffer and hand it to
// take_payload(), which also sets the node's size; that size later decides how many bytes
// mp4_box_write() emits. The sample-table setters instead add one entry per call through
// table_append(), while dref and stsd copy finished child entries into their own payload, so an
// entry must be built before it is added. Sizes count the header, which is 12 bytes for boxes with
// a version and flags word, 8 without one, and 0 for sample entries that carry their header inside
// the payload.
PRINTF_EX_MODULE("lib.mlib.mmp4.mp4_lib");

using namespace mp4_bytes;

namespace {

// Compares exactly four bytes, so neither side needs a terminator, but t must point to at least
// four characters.
bool is(const mp4_box *b, const char *t) {
    return std::memcmp(b->type, t, 4) == 0;
}

// Seconds since 1904-01-01 00:00 UTC, low 32 bits: creation and modification times.
uint64_t now_1904() {
    // The constant added below is the 24107 days between 1904 and 1970 times 86400 seconds. The
    // mask keeps the sum within the 32-bit time fields of version 0 boxes.
    int64_t sec = 0, usec = 0;
    mtime_now(&sec, &usec);
    return static_cast<uint64_t>(sec + 2082844800LL) & 0xFFFFFFFFu;
}

// Identity transform in the mixed fixed-point format of MP4 headers: 0x00010000 is 1.0 in 16.16,
// while the last element is in 2.30, where 1.0 is 0x40000000.
const uint32_t unity_matrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

// Writes 36 bytes, so p needs that much room.
void put_matrix(uint8_t *p) {
    for (int i = 0; i < 9; ++i) be_put32(p + 4 * i, unity_matrix[i]);
}

// Replaces the node's payload by len bytes of buf (taken over) behind a header of hdr bytes.
void take_payload(mp4_box *b, uint8_t *buf, uint64_t len, uint64_t hdr) {
    // The old payload is released here, so buf must not point into it. Builders call this as their
    // last step, after checks and allocation, which leaves the node's former payload intact when
    // they fail. hdr is 12 for boxes with version and flags, 8 for ftyp and 0 for sample entries.
    std::free(b->data);
    b->data = buf;
    b->data_cap = len;
    b->size = hdr + len;
}

// Builders write only the non-zero fields and depend on the zero fill for reserved ones. Asking
// for at least one byte matters because calloc may return null for a zero size, which callers
// would take for a failed allocation. The result must come from the malloc family, since payloads
// are later passed to free and realloc.
uint8_t *zalloc(uint64_t n) {
    return static_cast<uint8_t *>(std::calloc(1, n ? n : 1));
}

}  // namespace

// ---- serialising ----------------------------------------------------------------------------

long mp4_box_write(FILE *fp, mp4_box *box, int full) {
    // With full set, writes a 12-byte header and the payload; otherwise only the 8 bytes of size
    // and type, leaving the content to the caller. That second form suits containers, whose
    // children are written one by one, and boxes whose data is streamed. The size field comes from
    // the node as it stands, so it has to be final by now or be rewritten later.
    if (!fp || !box) return MP4_ERR_PARAM;
    // The payload written is size - 12 bytes: refuse a node that holds fewer.
    if (full && (box->size < 12 || (box->size > 12 && (!box->data || box->data_cap < box->size - 12)))) {
        MLOG_T(1, "err: mp4_box_write() failed because box[%*.*s] size[%llu] exceeds its payload. %s:%d.\n",
               4, 4, box->type, static_cast<unsigned long long>(box->size), MLOG_AT);
        return MP4_ERR_PARAM;
    }
    uint8_t hdr[12];
    be_put32(hdr, box->size);
    std::memcpy(hdr + 4, box->type, 4);
    be_put32(hdr + 8, box->version_flags);
    // The version and flags word is always prepared in hdr, but it reaches the file only when hlen
    // is 12.
    const size_t hlen = full ? 12 : 8;
    bool ok = std::fwrite(hdr, 1, hlen, fp) == hlen;
    // A size of exactly 12 means an empty payload, for which data may be null, so the second write
    // is skipped.
    if (ok && full && box->size > 12) ok = std::fwrite(box->data, 1, box->size - 12, fp) == box->size - 12;
    if (!ok) {
        MLOG_T(1, "err: mp4_box_write() failed. %s:%d.\n", MLOG_AT);
        return MP4_ERR_WRITE;
    }
    return 0;
}

// Looks the box up by type under parent and writes it. The node is stored in out before the write,
// so the caller has it even when writing fails; when the box is not found, out is left untouched.
long mp4_write_box(mp4_box *parent, mp4_box **out, FILE *fp, const char *type, int full) {
    mp4_box *b = mp4_box_find(parent, type);
    if (!b) return MP4_ERR_NO_BOX;
    if (out) *out = b;
    long rc = mp4_box_write(fp, b, full);
    if (rc) MLOG_T(1, "err: mp4_write_box() failed. %s:%d.\n", MLOG_AT);
    return rc;
}

// ---- queries on a parsed tree ---------------------------------------------------------------

long mp4_format_type_is_exist(mp4_box *root, const char *format, uint64_t len) {
    // Reports 1 when some track's first sample description has a type beginning with the len bytes
    // of format, and 0 when none does. A len below 4 is a prefix match: "avc" with len 3 matches
    // both avc1 and avc3. Only the first entry of each stsd is examined.
    if (!root || !format || !len || len > 4) {
        MLOG_T(1, "err: mp4_format_type_is_exist() failed with bad param root[%p], format[%p]. %s:%d.\n",
               static_cast<void *>(root), static_cast<const void *>(format), MLOG_AT);
        return MP4_ERR_PARAM;
    }
    mp4_box *moov = mp4_box_find(root, "moov");
    if (!moov) return MP4_ERR_NO_BOX;
    // An empty moov counts as "format not present", unlike in mp4_file_size_mode(), where it is an
    // error.
    if (moov->count == 0) return 0;
    mp4_box *c = moov->child;
    bool any_trak = false;
    // Both the child count and the null link end the walk, so a count larger than the real list
    // does no harm.
    for (int64_t i = 0; c && i < moov->count; ++i, c = c->next) {
        if (!is(c, "trak")) continue;
        any_trak = true;
        // The tracks are checked in order, so a track lacking one of these boxes ends the query
        // with an error, unless an earlier track has already matched.
        mp4_box *stsd = path(c, {"mdia", "minf", "stbl", "stsd"});
        if (!stsd) return MP4_ERR_NO_BOX;
        // A description without an entry (payload below 12 bytes) has no type to match.
        if (stsd->data && stsd->size >= 24 && stsd->data_cap >= 12 &&
            std::memcmp(stsd->data + 8, format, len) == 0)
            return 1;
    }
    // A moov without tracks is malformed; boxes of other types between or after the tracks are not.
    return any_trak ? 0 : MP4_ERR_NO_BOX;
}

// Finds out whether the file stores 32-bit or 64-bit chunk offsets and records it in file->large.
// The first stco or co64 met in track order decides for the whole file; later tracks are not
// compared with it. When no track has either box, large keeps its previous value and the caller
// gets MP4_ERR_NO_TRACK.
long mp4_file_size_mode(mp4_file *file) {
    if (!file || !file->root) return MP4_ERR_PARAM;
    mp4_box *moov = mp4_box_find(file->root, "moov");
    if (!moov) return MP4_ERR_NO_BOX;
    if (moov->count == 0) return MP4_ERR_NO_TRACK;
    mp4_box *c = moov->child;
    for (int64_t i = 0; c && i < moov->count; ++i, c = c->next) {
        if (!is(c, "trak")) continue;
        mp4_box *stbl = path(c, {"mdia", "minf", "stbl"});
        if (!stbl) return MP4_ERR_NO_BOX;
        mp4_box *s = stbl->child;
        for (int64_t k = 0; s && k < stbl->count; ++k, s = s->next) {
            if (is(s, "co64")) {
                file->large = 1;
                return 0;
            }
            if (is(s, "stco")) {
                file->large = 0;
                return 0;
            }
        }
    }
    return MP4_ERR_NO_TRACK;
}

// ---- the tree of a new file -----------------------------------------------------------------

long mp4_file_create_fixed_head(mp4_file *file) {
    // Builds a complete new tree before touching the file, so a failure leaves the file's current
    // root in place. On success the old root is destroyed and the file takes over the new one.
    if (!file) return MP4_ERR_PARAM;
    mp4_box *root = nullptr;
    long rc = new_box(&root, nullptr, "mp4 ", 0);
    struct kid {
        const char *type;
        int full;
        bool in_moov;
    };
    // The order matters twice: it is the order of the children under the root, and moov must
    // precede mvhd because mvhd is appended to the moov node created earlier in the same loop.
    const kid kids[] = {{"ftyp", 0, false}, {"moov", 0, false}, {"mvhd", 1, true},
                        {"skip", 0, false}, {"wide", 0, false}, {"mdat", 0, false}};
    mp4_box *moov = nullptr;
    for (const kid &k : kids) {
        // Stops after a failed creation, so that nothing further is attached to the partial tree,
        // which is then destroyed as a whole below.
        if (rc) break;
        mp4_box *b = nullptr;
        rc = new_box(&b, k.in_moov ? moov : root, k.type, k.full);
        if (!rc) mp4_box_append(k.in_moov ? moov : root, b);
        if (!rc && is(b, "moov")) moov = b;
    }
    if (rc) {
        MLOG_T(1, "err: mp4_file_create_fixed_head() failed. %s:%d.\n", MLOG_AT);
        mp4_box_destroy(root);
        return MP4_ERR_MEM;
    }
    if (file->root) mp4_box_destroy(file->root);
    file->root = root;
    return 0;
}

// ---- whole-payload builders -----------------------------------------------------------------

long set_ftyp_box(mp4_box *ftyp, const char *major_brand, uint64_t major_len, uint64_t minor_version,
                  const char *brands, uint64_t brands_len) {
    // Brands are four-character codes packed without separators, hence the multiple of four; at
    // least one compatible brand is required.
    if (!ftyp || !major_brand || major_len != 4 || !brands || !brands_len || brands_len % 4 ||
        minor_version > 0xFFFFFFFFu) {
        MLOG_T(1,
               "err: set_ftyp_box(ftyp[%p], major_brand[%p], major_len[%ld], brands[%p], brands_len[%ld]) "
               "failed "
               "with invalid param. %s:%d.\n",
               static_cast<void *>(ftyp), static_cast<const void *>(major_brand),
               static_cast<long>(major_len), static_cast<const void *>(brands), static_cast<long>(brands_len),
               MLOG_AT);
        return MP4_ERR_PARAM_VALUE;
    }
    // The payload is major brand, minor version and the brand list. Two compatible brands give 8 +
    // 8 = 16 bytes, and with the 8-byte header of this box a size of 24.
    const uint64_t n = 8 + brands_len;
    uint8_t *p = zalloc(n);
    if (!p) {
        MLOG_T(1, "err: set_ftyp_box() failed because alloc memory failed. %s:%d.\n", MLOG_AT);
        return MP4_ERR_MEM;
    }
    std::memcpy(p, major_brand, 4);
    be_put32(p + 4, minor_version);
    std::memcpy(p + 8, brands, brands_len);
    take_payload(ftyp, p, n, 8);
    return 0;
}

long set_mvhd_box(mp4_box *mvhd, uint64_t version, uint64_t timescale, uint64_t duration,
                  uint64_t next_track_id) {
    // Only the version 0 layout with its 32-bit times and duration is built. A zero duration is
    // refused, so the length of the recording must be known before this is called.
    if (!mvhd || version != 0 || !timescale || !duration || !next_track_id) {
        MLOG_T(1,
               "err: set_mvhd_box(mvhd[%p], version[%ld], timescale[%ld], duration[%ld], next_track_ID[%ld]) "
               "failed with invalid param. %s:%d.\n",
               static_cast<void *>(mvhd), static_cast<long>(version), static_cast<long>(timescale),
               static_cast<long>(duration), static_cast<long>(next_track_id), MLOG_AT);
        return MP4_ERR_PARAM_VALUE;
    }
    // Offsets into the payload are those of the box layout less the 12 header bytes. The 96 bytes
    // make a box size of 108.
    uint8_t *p = zalloc(96);
    if (!p) {
        MLOG_T(1, "err: set_mvhd_box() failed because alloc memory failed. %s:%d.\n", MLOG_AT);
        return MP4_ERR_MEM;
    }
    const uint64_t t = now_1904();
    be_put32(p + 0, t);
    be_put32(p + 4, t);
    be_put32(p + 8, timescale);
    be_put32(p + 12, duration);
    // Playback rate 1.0 in 16.16, followed by volume 1.0 in 8.8.
    be_put32(p + 16, 0x00010000);
    be_put16(p + 20, 0x0100);
    put_matrix(p + 32);
    be_put32(p + 92, next_track_id);
    mvhd->version_flags = 0;
    take_payload(mvhd, p, 96, 12);
    return 0;
}

long set_tkhd_box(mp4_box *tkhd, uint64_t version, uint64_t track_id, uint64_t duration, int audio,
                  uint64_t width, uint64_t height) {
    // Width and height are not checked, since an audio track has none and passes them through as
    // given.
    if (!tkhd || version != 0 || !track_id || !duration) {
        MLOG_T(1,
               "err: set_tkhd_box(tkhd[%p], version[%ld], track_ID[%ld], duration[%ld]) failed with invalid "
               "param. %s:%d.\n",
               static_cast<void *>(tkhd), static_cast<long>(version), static_cast<long>(track_id),
               static_cast<long>(duration), MLOG_AT);
        return MP4_ERR_PARAM_VALUE;
    }
    uint8_t *p = zalloc(80);
    if (!p) {
        MLOG_T(1, "err: set_tkhd_box() failed because alloc memory failed. %s:%d.\n", MLOG_AT);
        return MP4_ERR_MEM;
    }
    const uint64_t t = now_1904();
    be_put32(p + 0, t);
    be_put32(p + 4, t);
    be_put32(p + 8, track_id);
    // The duration sits at 16 rather than 12 because a reserved word follows the track ID; it
    // stays zero from the allocation.
    be_put32(p + 16, duration);
    // Full volume (1.0 in 8.8) for audio, zero for other tracks.
    be_put16(p + 32, audio ? 0x0100 : 0);
    put_matrix(p + 36);
    // Dimensions are 16.16 fixed point with no fraction: a width of 1920 (0x0780) is stored as
    // 0x07800000.
    be_put32(p + 72, (width & 0xFFFF) << 16);
    be_put32(p + 76, (height & 0xFFFF) << 16);
    tkhd->version_flags = 0;
    take_payload(tkhd, p, 80, 12);
    return 0;
}

long set_mdhd_box(mp4_box *mdhd, uint64_t version, uint64_t timescale, uint64_t duration, uint64_t language) {
    if (!mdhd || version != 0 || !timescale || !duration) {
        MLOG_T(1,
               "err: set_mdhd_box(mdhd[%p], version[%ld], timescale[%ld], duration[%ld]) failed with invalid "
               "param. %s:%d.\n",
               static_cast<void *>(mdhd), static_cast<long>(version), static_cast<long>(timescale),
               static_cast<long>(duration), MLOG_AT);
        return MP4_ERR_PARAM_VALUE;
    }
    uint8_t *p = zalloc(20);
    if (!p) {
        MLOG_T(1, "err: set_mdhd_box() failed because alloc memory failed. %s:%d.\n", MLOG_AT);
        return MP4_ERR_MEM;
    }
    const uint64_t t = now_1904();
    be_put32(p + 0, t);
    be_put32(p + 4, t);
    be_put32(p + 8, timescale);
    be_put32(p + 12, duration);
    // The language goes in as the caller packed it; no conversion from a three-letter code happens
    // here.
    be_put16(p + 16, language);
    mdhd->version_flags = version;
    take_payload(mdhd, p, 20, 12);
    return 0;
}

long set_hdlr_box(mp4_box *hdlr, uint64_t version_flags, const char *handler_type, const char *name,
                  uint64_t name_len) {
    // handler_type has no length argument and must provide four readable bytes. An empty name is
    // allowed, with a null pointer too.
    if (!hdlr || !handler_type || (name_len && !name) || name_len > 0xFFFF) {
        MLOG_T(1,
               "err: set_hdlr_box(hdlr[%p], handler_type[%p], name[%p], name_len[%ld]) failed with invalid "
               "param. %s:%d.\n",
               static_cast<void *>(hdlr), static_cast<const void *>(handler_type),
               static_cast<const void *>(name), static_cast<long>(name_len), MLOG_AT);
        return MP4_ERR_PARAM;
    }
    // Twenty fixed bytes, the name and its terminator, which the zero fill supplies. A
    // 12-character name gives 33 bytes of payload and a box size of 45.
    const uint64_t n = 20 + name_len + 1;
    uint8_t *p = zalloc(n);
    if (!p) {
        MLOG_T(1, "err: set_hdlr_box() failed because alloc memory failed. %s:%d.\n", MLOG_AT);
        return MP4_ERR_MEM;
    }
    std::memcpy(p + 4, handler_type, 4);
    if (name_len) std::memcpy(p + 20, name, name_len);
    hdlr->version_flags = version_flags & 0xFFFFFFFFu;
    take_payload(hdlr, p, n, 12);
    return 0;
}

long set_vmhd_box(mp4_box *vmhd) {
    if (!vmhd) {
        MLOG_T(1, "err: set_vmhd_box(vmhd[%p]) failed with invalid param. %s:%d.\n",
               static_cast<void *>(vmhd), MLOG_AT);
        return MP4_ERR_PARAM;
    }
    uint8_t *p = zalloc(8);
    if (!p) {
        MLOG_T(1, "err: set_vmhd_box() failed because alloc memory failed. %s:%d.\n", MLOG_AT);
        return MP4_ERR_MEM;
    }
    // The format requires flags value 1 for this box. The payload stays all zero, which means
    // plain copy mode with no colour.
    vmhd->version_flags = 1;
    take_payload(vmhd, p, 8, 12);
    return 0;
}

long set_smhd_box(mp4_box *smhd, uint64_t version_flags, uint64_t balance) {
    if (!smhd) {
        MLOG_T(1, "err: set_smhd_box(smhd[%p]) failed with invalid param. %s:%d.\n",
               static_cast<void *>(smhd), MLOG_AT);
        return MP4_ERR_PARAM;
    }
    uint8_t *p = zalloc(4);
    if (!p) {
        MLOG_T(1, "err: set_smhd_box() failed because alloc memory failed. %s:%d.\n", MLOG_AT);
        return MP4_ERR_MEM;
    }
    // Two bytes of balance; the other two of the payload are reserved and stay zero.
    be_put16(p, balance);
    smhd->version_flags = version_flags & 0xFFFFFFFFu;
    take_payload(smhd, p, 4, 12);
    return 0;
}

long set_url_box(mp4_box *url, uint64_t version_flags, const char *location, uint64_t len) {
    if (!url || (len && !location) || len > 0xFFFF) {
        MLOG_T(1, "err: set_url_box(url[%p], location[%p], len[%ld]) failed with invalid param. %s:%d.\n",
               static_cast<void *>(url), static_cast<const void *>(location), static_cast<long>(len),
               MLOG_AT);
        return MP4_ERR_PARAM;
    }
    // The extra byte is the terminator and is present even when len is 0, which gives a box size
    // of 13.
    uint8_t *p = zalloc(len + 1);
    if (!p) {
        MLOG_T(1, "err: set_url_box() failed because alloc memory failed. %s:%d.\n", MLOG_AT);
        return MP4_ERR_MEM;
    }
    if (len) std::memcpy(p, location, len);
    url->version_flags = version_flags & 0xFFFFFFFFu;
    take_payload(url, p, len + 1, 12);
    return 0;
}

// ---- containers of entries ------------------------------------------------------------------

namespace {

// Appends bytes after the entry count of a dref or stsd payload and raises the count.
long append_entry(mp4_box *box, const uint8_t *hdr, uint64_t hdr_len, const uint8_t *body,
                  uint64_t body_len) {
    // A payload that does not exist yet starts with a 4-byte count, set to zero below before it is
    // raised. Adding a 13-byte url box to an empty dref gives need = 4 + 12 + 1 = 17 and a box
    // size of 29.
    const uint64_t used = box->data ? box->size - 12 : 0;
    const uint64_t base = used ? used : 4;
    const uint64_t need = base + hdr_len + body_len;
    // realloc acts as malloc on a null pointer, which covers the first entry. On failure the old
    // block remains valid and the node is unchanged. The entry bytes must not lie inside
    // box->data, because that block may move before they are copied.
    auto *p = static_cast<uint8_t *>(std::realloc(box->data, need));
    if (!p) return MP4_ERR_MEM;
    if (!used) be_put32(p, 0);
    std::memcpy(p + base, hdr, hdr_len);
    if (body_len) std::memcpy(p + base + hdr_len, body, body_len);
    be_put32(p, be_get32(p) + 1);
    box->data = p;
    box->data_cap = need;
    box->size = 12 + need;
    return 0;
}

// Tells whether the node really holds the bytes its size promises after a header of hdr bytes. An
// empty payload passes with a null data pointer.
bool payload_ok(const mp4_box *b, uint64_t hdr) {
    return b->size >= hdr && (b->size == hdr || (b->data && b->data_cap >= b->size - hdr));
}

}  // namespace

long set_dref_box(mp4_box *dref, mp4_box *entry) {
    // A dref that already has a payload must be at least 16 bytes, header plus entry count; less
    // would leave append_entry() no count to raise.
    if (!dref || !entry || entry->size < 12 || !payload_ok(entry, 12) || (dref->data && dref->size < 16)) {
        MLOG_T(1, "err: set_dref_box(dref[%p], entry[%p]) failed with invalid param. %s:%d.\n",
               static_cast<void *>(dref), static_cast<void *>(entry), MLOG_AT);
        return MP4_ERR_PARAM;
    }
    // An entry node keeps its header in separate fields, so the 12 bytes are rebuilt here and
    // placed ahead of its payload. The bytes are copied, and the entry node itself is not changed.
    uint8_t hdr[12];
    be_put32(hdr, entry->size);
    std::memcpy(hdr + 4, entry->type, 4);
    be_put32(hdr + 8, entry->version_flags);
    if (long rc = append_entry(dref, hdr, 12, entry->data, entry->size - 12)) {
        MLOG_T(1, "err: set_dref_box() failed because alloc memory failed. %s:%d.\n", MLOG_AT);
        return rc;
    }
    return 0;
}

long set_stsd_box(mp4_box *stsd, mp4_box *entry) {
    // A sample-entry node holds the complete entry (size and type included) as its payload.
    if (!stsd || !entry || entry->size < 8 || !entry->data || entry->data_cap < entry->size ||
        (stsd->data && stsd->size < 16)) {
        MLOG_T(1, "err: set_stsd_box(stsd[%p], entry[%p]) failed with invalid param. %s:%d.\n",
               static_cast<void *>(stsd), static_cast<void *>(entry), MLOG_AT);
        return MP4_ERR_PARAM;
    }
    // Since the entry's payload already begins with its own size and type, it is passed as one
    // piece with no separate body.
    if (long rc = append_entry(stsd, entry->data, entry->size, nullptr, 0)) {
        MLOG_T(1, "err: set_stsd_box() failed because alloc memory failed. %s:%d.\n", MLOG_AT);
        return rc;
    }
    return 0;
}

// Maps the AAC sampling frequency index to hertz, for example 4 to 44100. Indexes without a table
// rate give 0, which set_aac_audio_sample_desc() refuses as a sample rate.
uint64_t mp4_aac_sample_rate(uint64_t sr_index) {
    static const uint64_t rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                       22050, 16000, 12000, 11025, 8000,  7350};
    return sr_index < 13 ? rates[sr_index] : 0;
}

long set_aac_audio_sample_desc(mp4_box *entry, uint64_t data_reference_index, uint64_t sample_rate,
                               uint64_t object_type, uint64_t sr_index, uint64_t channels) {
    // The index must fit 4 bits and the channel value 4 bits, because both are packed into the
    // decoder configuration below.
    if (!entry || !data_reference_index || !sample_rate || object_type > 2 || sr_index >= 16 ||
        channels > 15) {
        MLOG_T(1,
               "err: set_aac_audio_sample_desc(entry[%p], data_reference_index[%ld], sample_rate[%ld], "
               "object_type[%ld], sr_index[%ld], channels[%ld]) failed with invalid param. %s:%d.\n",
               static_cast<void *>(entry), static_cast<long>(data_reference_index),
               static_cast<long>(sample_rate), static_cast<long>(object_type), static_cast<long>(sr_index),
               static_cast<long>(channels), MLOG_AT);
        return MP4_ERR_PARAM;
    }
    // 36 bytes of audio sample entry followed by a 42-byte esds box. All lengths inside are
    // constants, so adding or removing a byte means adjusting each enclosing length as well.
    uint8_t *p = zalloc(78);
    if (!p) {
        MLOG_T(1, "err: set_aac_audio_sample_desc() failed because alloc memory failed. %s:%d.\n", MLOG_AT);
        return MP4_ERR_MEM;
    }
    be_put32(p, 78);
    std::memcpy(p + 4, "mp4a", 4);
    be_put16(p + 14, data_reference_index);
    // This field says 2 for anything but mono; the actual channel value is carried in the decoder
    // configuration further down.
    be_put16(p + 24, channels == 1 ? 1 : 2);
    be_put16(p + 26, 16);
    be_put32(p + 32, (sample_rate & 0xFFFF) << 16);
    be_put32(p + 36, 42);
    std::memcpy(p + 40, "esds", 4);
    // Nested descriptors, each a tag byte and a length byte. Tag 3 covers the 28 bytes from 50 to
    // 77, tag 4 the 20 bytes from 55 to 74, and tag 5 the 5 bytes from 70 to 74. The closing tag 6
    // holds a single byte.
    p[48] = 0x03;
    p[49] = 28;
    p[53] = 0x04;
    p[54] = 20;
    // objectTypeIndication 0x40: MPEG-4 audio, whatever the AAC object type (0x20 would announce
    // MPEG-4 visual).
    p[55] = object_type ? 0x40 : 0x00;
    p[56] = 0x15;
    p[68] = 0x05;
    p[69] = 5;
    // The configuration packs 5 bits of object type, 4 of rate index and 4 of channels, so the
    // index straddles two bytes. Object type 2, index 4 and 2 channels give 0x12 0x10.
    p[70] = uint8_t((object_type << 3) | (sr_index >> 1));
    p[71] = uint8_t(((sr_index & 1) << 7) | (channels << 3));
    p[72] = 0x56;
    p[73] = 0xE5;
    p[74] = uint8_t(sr_index << 3);
    p[75] = 0x06;
    p[76] = 1;
    p[77] = 0x02;
    std::memcpy(entry->type, "mp4a", 4);
    // Header length 0, because the buffer already includes the entry's size and type;
    // set_stsd_box() relies on size and payload length being equal.
    take_payload(entry, p, 78, 0);
    return 0;
}

long set_h264_visual_sample_desc(mp4_box *entry, uint64_t data_reference_index, const char *name,
                                 uint64_t name_len, const mp4_h264_conf *h264) {
    // The name is limited to 31 bytes because its field is 32 bytes wide and the first one holds
    // the length.
    bool ok = entry && name && h264 && name_len <= 31 && h264->sps.count && h264->sps.list &&
              h264->pps.count && h264->pps.list;
    // The avcC counts are 5 bits (SPS) and 8 bits (PPS), the lengths 16 bits, and the profile
    // bytes come from the first SPS: anything outside that would be written corrupt.
    uint64_t sets_len = 0;
    if (ok) ok = h264->sps.count <= 31 && h264->pps.count <= 255 && h264->sps.list->len >= 4;
    // First pass over both parameter set lists: checks each node and adds up the space needed, so
    // that the second pass can copy without further checks. The walk is bounded by count rather
    // than by a null link, and a list shorter than its count is rejected.
    for (int ring = 0; ok && ring < 2; ++ring) {
        const mp4_h264_ring &r = ring == 0 ? h264->sps : h264->pps;
        const mp4_h264_data *d = r.list;
        for (uint64_t i = 0; ok && i < r.count; ++i, d = d->next) {
            ok = d && d->data && d->len <= 0xFFFF;
            if (ok) sets_len += 2 + d->len;
        }
    }
    if (!ok) {
        MLOG_T(1,
               "err: set_h264_visual_sample_desc(entry[%p], name[%p], name_len[%ld], h264[%p]) failed with "
               "invalid param. %s:%d.\n",
               static_cast<void *>(entry), static_cast<const void *>(name), static_cast<long>(name_len),
               static_cast<const void *>(h264), MLOG_AT);
        return MP4_ERR_PARAM;
    }
    // The 15 bytes are the avcC header (8), version, profile bytes, length size and SPS count (6),
    // and the PPS count (1). A 20-byte SPS and a 4-byte PPS give sets_len 22 + 6 = 28, avcc 43 and
    // n 129.
    const uint64_t avcc = 15 + sets_len;
    const uint64_t n = 86 + avcc;
    uint8_t *p = zalloc(n);
    if (!p) {
        MLOG_T(1, "err: set_h264_visual_sample_desc() failed because alloc memory failed. %s:%d.\n", MLOG_AT);
        return MP4_ERR_PARAM;
    }
    const mp4_h264_data *sps = h264->sps.list;
    be_put32(p, n);
    std::memcpy(p + 4, "avc1", 4);
    be_put16(p + 14, data_reference_index);
    be_put16(p + 32, sps->width);
    be_put16(p + 34, sps->height);
    be_put32(p + 36, 0x00480000);
    be_put32(p + 40, 0x00480000);
    be_put16(p + 48, 1);
    p[50] = uint8_t(name_len);
    std::memcpy(p + 51, name, name_len);
    be_put16(p + 82, 0x0018);
    be_put16(p + 84, 0xFFFF);
    be_put32(p + 86, avcc);
    std::memcpy(p + 90, "avcC", 4);
    p[94] = 1;
    // Byte 0 of the SPS is the NAL unit header; the next three are profile, compatibility flags
    // and level, which must agree with the stream.
    p[95] = sps->data[1];
    p[96] = sps->data[2];
    p[97] = sps->data[3];
    // The low two bits hold the NAL length size minus one, so 3 announces 4-byte lengths in the
    // samples; the upper bits are reserved ones.
    p[98] = 0xFF;
    p[99] = uint8_t(0xE0 | h264->sps.count);
    uint64_t pos = 100;
    for (int ring = 0; ring < 2; ++ring) {
        const mp4_h264_ring &r = ring == 0 ? h264->sps : h264->pps;
        // The PPS count comes after the last SPS, so its position depends on the SPS lengths and
        // cannot be a fixed offset.
        if (ring == 1) p[pos++] = uint8_t(r.count);
        const mp4_h264_data *d = r.list;
        for (uint64_t i = 0; i < r.count; ++i, d = d->next) {
            be_put16(p + pos, d->len);
            std::memcpy(p + pos + 2, d->data, d->len);
            pos += 2 + d->len;
        }
    }
    std::memcpy(entry->type, "avc1", 4);
    take_payload(entry, p, n, 0);
    return 0;
}

// ---- sample tables --------------------------------------------------------------------------

namespace {

// Describes a table payload so that one append routine serves six boxes. The fixed part is
// measured in bytes, with the count at fixed - 4: for stsz the count is at byte 4 and entry n at 8
// + 4 * n.
struct table_kind {
    const char *fn;   // builder name for the log
    const char *box;  // box name for the log
    uint64_t fixed;   // fixed words ahead of the entries; the count is the last of them
    uint64_t width;   // bytes per entry
};

const table_kind k_stts{"set_stts_box", "stts", 4, 8};
// The word ahead of the count stays zero, which tells readers that sizes are listed per sample
// instead of being one common size.
const table_kind k_stsz{"set_stsz_box", "stsz", 8, 4};
const table_kind k_stco{"set_stco_box", "stco", 4, 4};
const table_kind k_co64{"set_co64_box", "co64", 4, 8};
const table_kind k_stsc{"set_stsc_box", "stsc", 4, 12};
const table_kind k_stss{"set_stss_box", "stss", 4, 4};

// Only logs a mismatch between the node's size and its entry count; the append goes on regardless.
void check_size(const mp4_box *b, const table_kind &k, uint64_t n, const char *when) {
    if (b->size != 12 + k.fixed + n * k.width)
        MLOG_T(2, "warn: %s() %s inner error, %s.size[%ld] entrys[%ld]. %s:%d.\n", k.fn, when, k.box,
               static_cast<long>(b->size), static_cast<long>(n), MLOG_AT);
}

long table_append(mp4_box *b, const table_kind &k, const uint8_t *entry) {
    // The first entry creates the payload with a zero count. Only the fixed part is added to size
    // here, as the entry's width is added at the end; the node must therefore arrive with size 12.
    if (!b->data) {
        uint8_t *p = zalloc(k.fixed + k.width);
        if (!p) {
            MLOG_T(1, "err: %s() failed because alloc memory failed. %s:%d.\n", k.fn, MLOG_AT);
            return MP4_ERR_MEM;
        }
        b->data = p;
        b->data_cap = k.fixed + k.width;
        b->size += k.fixed;
    }
    const uint64_t count_off = k.fixed - 4;
    const uint64_t n = be_get32(b->data + count_off);
    check_size(b, k, n, "enter");
    if (n >= 0xFFFFFFFFu) {
        MLOG_T(1, "err: %s() failed because %s is full. %s:%d.\n", k.fn, k.box, MLOG_AT);
        return MP4_ERR_PARAM_VALUE;
    }
    const uint64_t need = k.fixed + (n + 1) * k.width;
    if (need > b->data_cap) {
        // Capacity at least doubles, so a long recording does not reallocate on each sample. For
        // stts it goes 12, 24, 48 bytes. The spare room is not written to the file, because
        // mp4_box_write() goes by size and not by data_cap.
        const uint64_t cap = std::max(need, b->data_cap * 2);
        auto *p = static_cast<uint8_t *>(std::realloc(b->data, cap));
        if (!p) {
            MLOG_T(1, "err: %s() failed because alloc memory failed. %s:%d.\n", k.fn, MLOG_AT);
            return MP4_ERR_MEM;
        }
        b->data = p;
        b->data_cap = cap;
    }
    // Entry, count and size are updated together only once the room is secured, so a failed
    // reallocation leaves the table as it was.
    std::memcpy(b->data + k.fixed + n * k.width, entry, k.width);
    be_put32(b->data + count_off, n + 1);
    b->size += k.width;
    check_size(b, k, n + 1, "leave");
    return 0;
}

long table_bad(const table_kind &k, const mp4_box *b) {
    MLOG_T(1, "err: %s(%s[%p]) failed with invalid param. %s:%d.\n", k.fn, k.box,
           static_cast<const void *>(b), MLOG_AT);
    return MP4_ERR_PARAM;
}

}  // namespace

long set_stts_box(mp4_box *stts, uint64_t sample_count, uint64_t sample_delta) {
    // Each call adds its own run, even if the delta equals that of the run before;
    // mp4_adjust_stts() merges such neighbours afterwards.
    if (!stts || !sample_count) return table_bad(k_stts, stts);
    uint8_t e[8];
    be_put32(e, sample_count);
    be_put32(e + 4, sample_delta);
    return table_append(stts, k_stts, e);
}

long set_stsz_box(mp4_box *stsz, uint64_t sample_size) {
    if (!stsz || !sample_size) return table_bad(k_stsz, stsz);
    uint8_t e[4];
    be_put32(e, sample_size);
    return table_append(stsz, k_stsz, e);
}

// Offsets here are limited to 32 bits; set_co64_box() is the counterpart for larger ones.
long set_stco_box(mp4_box *stco, uint32_t offset) {
    if (!stco) return table_bad(k_stco, stco);
    uint8_t e[4];
    be_put32(e, offset);
    return table_append(stco, k_stco, e);
}

long set_co64_box(mp4_box *co64, uint64_t offset) {
    if (!co64) return table_bad(k_co64, co64);
    uint8_t e[8];
    be_put64(e, offset);
    return table_append(co64, k_co64, e);
}

long set_stsc_box(mp4_box *stsc, uint64_t first_chunk, uint64_t samples_per_chunk,
                  uint64_t sample_description_index) {
    if (!stsc) return table_bad(k_stsc, stsc);
    uint8_t e[12];
    be_put32(e, first_chunk);
    be_put32(e + 4, samples_per_chunk);
    be_put32(e + 8, sample_description_index);
    return table_append(stsc, k_stsc, e);
}

long set_stss_box(mp4_box *stss, uint64_t sample_number) {
    if (!stss) return table_bad(k_stss, stss);
    uint8_t e[4];
    be_put32(e, sample_number);
    return table_append(stss, k_stss, e);
}

long set_skip_box(mp4_box *skip, uint64_t n) {
    if (!skip) {
        MLOG_T(1, "err: set_skip_box(skip[%p]) failed with invalid param. %s:%d.\n",
               static_cast<void *>(skip), MLOG_AT);
        return MP4_ERR_PARAM;
    }
    // Only the declared size grows; no payload is allocated. Writing the node with full set to 0
    // emits just the header, and the n bytes behind it are up to the caller. Repeated calls add
    // up.
    skip->size += n;
    return 0;
}

// Merges neighbouring runs of equal delta in place. The entries (1,40), (1,40), (1,33) become
// (2,40), (1,33), and the box size drops from 40 to 32.
long mp4_adjust_stts(mp4_box *stts) {
    if (!stts) return table_bad(k_stts, stts);
    if (!stts->data || stts->data_cap < 4) return 0;
    uint8_t *p = stts->data;
    // Never trust the count beyond what the payload holds.
    const uint64_t n = std::min<uint64_t>(be_get32(p), (stts->data_cap - 4) / 8);
    if (n == 0) return 0;
    uint8_t *e = p + 4;
    uint64_t runs = 0;
    uint64_t run_delta = n >= 2 ? be_get32(e + 4) : 0;
    uint64_t run_count = be_get32(e);
    for (uint64_t i = 1; i < n; ++i) {
        // Entry i is read before anything is written, and runs is less than i at this point, so
        // writing a finished run overwrites only entries already consumed.
        const uint64_t c = be_get32(e + 8 * i), d = be_get32(e + 8 * i + 4);
        if (d == run_delta) {
            run_count += c;
            continue;
        }
        be_put32(e + 8 * runs, run_count);
        be_put32(e + 8 * runs + 4, run_delta);
        ++runs;
        run_delta = d;
        run_count = c;
    }
    // The last run is still pending when the loop ends and has to be stored separately.
    be_put32(e + 8 * runs, run_count);
    be_put32(e + 8 * runs + 4, run_delta);
    ++runs;
    be_put32(p, runs);
    // 12 header bytes plus the 4-byte count, then 8 per run. The buffer keeps its capacity, so
    // further entries can still be appended.
    stts->size = 16 + 8 * runs;
    return 0;
}
