// The sample reader: tracks of a file opened for reading, samples located by number or by time
// through the sample tables, their bytes read from the file, and the file's summary.
//
// The tables come from the file: before a track is used, every table's count is checked against
// the bytes it holds and the chunk map against the rules that keep the walks finite, so that no
// walk reads past a table and no sample is located outside the tables.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "mcore/printf_ex.h"
#include "mmp4/mp4_bytes.h"
#include "mmp4/mp4_lib.h"

PRINTF_EX_MODULE("lib.mlib.mmp4.mp4_lib");

using namespace mp4_bytes;

namespace {

using u128 = unsigned __int128;

// A full box's payload (after version and flags) and its length.
struct payload {
    const uint8_t *p = nullptr;
    uint64_t len = 0;
};

// The size counts 12 bytes of header, so a box of 12 or less gives an empty payload instead of a
// wrapped length; data_cap then limits it to the bytes loaded. A null box gives length 0, so the
// result of a failed lookup can be passed in.
payload payload_of(const mp4_box *b) {
    if (!b || !b->data || b->size <= 12) return {};
    return {b->data, std::min<uint64_t>(b->size - 12, b->data_cap)};
}

// Entries a table really holds: its count word at count_off, no more than its bytes carry.
uint64_t entries(const mp4_box *b, uint64_t count_off, uint64_t width) {
    // Rounds down to whole entries: a 20-byte payload with count_off 0 and width 8 gives at most
    // (20 - 4) / 8 = 2, whatever the count word says. A null or short table gives 0.
    const payload pl = payload_of(b);
    if (pl.len < count_off + 4) return 0;
    return std::min<uint64_t>(be_get32(pl.p + count_off), (pl.len - count_off - 4) / width);
}

// Whether the count word of a table is covered by its bytes.
bool count_fits(const mp4_box *b, uint64_t count_off, uint64_t width) {
    // Where entries() cuts the count down, this is the test for refusing the table: a count of 3
    // with width 8 needs 24 bytes after the count word. A count of 0 passes.
    const payload pl = payload_of(b);
    return pl.len >= count_off + 4 && u128(be_get32(pl.p + count_off)) * width <= pl.len - count_off - 4;
}

// Entries are 12 bytes each after the 4-byte count. There is no range check here, so i must be
// below entries(stsc, 0, 12).
uint64_t stsc_first_chunk(const mp4_box *stsc, uint64_t i) {
    return be_get32(stsc->data + 4 + 12 * i);
}
uint64_t stsc_per_chunk(const mp4_box *stsc, uint64_t i) {
    return be_get32(stsc->data + 8 + 12 * i);
}

// Version 1 has two 64-bit times before the time scale, version 0 two 32-bit ones, hence offset 16
// or 8. The version is read before the length is checked, so mdhd must not be null.
uint64_t mdhd_timescale(const mp4_box *mdhd) {
    const payload pl = payload_of(mdhd);
    const bool v1 = (mdhd->version_flags >> 24) == 1;
    if (pl.len < (v1 ? 28u : 16u)) return 0;
    return be_get32(pl.p + (v1 ? 16 : 8));
}

uint64_t mdhd_duration(const mp4_box *mdhd) {
    const payload pl = payload_of(mdhd);
    const bool v1 = (mdhd->version_flags >> 24) == 1;
    if (pl.len < (v1 ? 28u : 16u)) return 0;
    return v1 ? be_get64(pl.p + 20) : be_get32(pl.p + 12);
}

// The movie's time scale (mvhd), 0 when unknown.
uint64_t movie_timescale(const mp4_file *f) {
    const mp4_box *mvhd = f && f->root ? path(f->root, {"moov", "mvhd"}) : nullptr;
    const payload pl = payload_of(mvhd);
    if (!mvhd) return 0;
    const bool v1 = (mvhd->version_flags >> 24) == 1;
    if (pl.len < (v1 ? 20u : 12u)) return 0;
    return be_get32(pl.p + (v1 ? 16 : 8));
}

// The track's place on the movie's time line from its edit list: the leading empty edits give the
// movie time its first sample is presented at; the first edit of media gives the media time
// presentation starts at, which is taken into account for tracks with composition offsets (their
// decoding times run ahead of the presentation by it). Edits after that are not followed.
void edit_list(mp4_track *t) {
    t->edit_offset_ms = 0;
    t->edit_shift = 0;
    const mp4_box *elst = path(t->trak, {"edts", "elst"});
    const payload pl = payload_of(elst);
    if (!elst || pl.len < 4) return;
    const bool v1 = (elst->version_flags >> 24) == 1;
    // Version 1 entries have a 64-bit duration and media time, version 0 32-bit ones, each
    // followed by 4 bytes not read here. The count is cut to the entries present, as
    // mp4_track_read_ctx_prepare() does not check this table.
    const uint64_t width = v1 ? 20 : 12;
    const uint64_t n = std::min<uint64_t>(be_get32(pl.p), (pl.len - 4) / width);
    const uint64_t movie = movie_timescale(t->file);
    u128 empty = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const uint8_t *e = pl.p + 4 + width * i;
        const uint64_t duration = v1 ? be_get64(e) : be_get32(e);
        // The version 0 value goes through int32_t first, or the 0xFFFFFFFF of an empty edit would
        // be read as 4294967295 and not as -1.
        const int64_t media_time = v1 ? int64_t(be_get64(e + 8)) : int64_t(int32_t(be_get32(e + 4)));
        if (media_time == -1) {
            empty += duration;
            continue;
        }
        if (media_time > 0) t->edit_shift = media_time;
        break;
    }
    if (movie && empty) {
        // Edit durations are in the movie's time scale, not the track's: 300 units at 600 per
        // second give 500 ms. With an unknown movie scale the offset stays 0.
        const u128 ms = empty * 1000 / movie;
        t->edit_offset_ms = ms > u128(INT64_MAX / 2) ? INT64_MAX / 2 : int64_t(ms);
    }
}

}  // namespace

// ---- opening a track ------------------------------------------------------------------------------

mp4_track *mp4_file_open_track(mp4_file *file, const char *media_type, uint64_t type_len) {
    const int tl = media_type ? int(std::min<uint64_t>(type_len, 16)) : 0;
#define OPEN_FAIL(tail)                                                                                 \
    MLOG_T(1, "err: mp4_file_open_track(file[%p{%s}], media_type[%p{%*.*s}], type_len[%ld]) " tail,     \
           static_cast<void *>(file), file && file->path.data ? file->path.data : "",                   \
           static_cast<const void *>(media_type), tl, tl, media_type ? media_type : "", long(type_len), \
           MP4_LIB_AT)
    if (!file || !media_type || !type_len) {
        OPEN_FAIL("failed with invalid param. %s:%d\n");
        return nullptr;
    }
    const char *format = nullptr;
    if (type_len == 3 && std::memcmp(media_type, "aac", 3) == 0) format = "mp4a";
    if (type_len == 4 && std::memcmp(media_type, "h264", 4) == 0) format = "avc1";
    if (!format) {
        OPEN_FAIL("failed with not support currently. %s:%d\n");
        return nullptr;
    }
    mp4_box *moov = mp4_box_find(file->root, "moov"), *found = nullptr;
    mp4_box *c = moov ? moov->child : nullptr;
    for (int64_t i = 0; moov && c && i < moov->count && !found; ++i, c = c->next) {
        if (std::memcmp(c->type, "trak", 4) != 0) continue;
        mp4_box *stsd = path(c, {"mdia", "minf", "stbl", "stsd"});
        if (!stsd) break;
        // The payload starts with the entry count, then the first entry's size and type, so the
        // type is at byte 8 and 12 bytes are needed. Later entries are not looked at.
        const payload pl = payload_of(stsd);
        if (pl.len >= 12 && be_get32(pl.p) != 0 && std::memcmp(pl.p + 8, format, 4) == 0) found = c;
    }
    if (!found) {
        OPEN_FAIL("failed because can not find track for opening. %s:%d\n");
        return nullptr;
    }
    // The zeroed memory is the starting state the rest relies on: not prepared, cursors not
    // started, and current.sample_no 0 for no sample located yet. The timing, size and chunk
    // tables are not looked at until mp4_track_read_ctx_prepare().
    auto *t = static_cast<mp4_track *>(std::calloc(1, sizeof(mp4_track)));
    if (!t) {
        OPEN_FAIL("failed when calloc() mp4-track. %s:%d\n");
        return nullptr;
    }
    t->file = file;
    t->trak = found;
    ring_append(file->tracks.list, t);
    ++file->tracks.count;
    return t;
#undef OPEN_FAIL
}

// Finds the track's boxes, checks their tables and derives the sample count; a failure code tells
// which box was missing or refused. After one success it returns at once, while a refused track is
// checked again on the next call. The walks rely on it having passed.
long mp4_track_read_ctx_prepare(mp4_track *t) {
    if (!t || !t->trak) return MP4_PREPARE_MDIA;
    if (t->prepared) return 0;
    if (!(t->mdia = mp4_box_find(t->trak, "mdia"))) return MP4_PREPARE_MDIA;
    if (!(t->mdhd = mp4_box_find(t->mdia, "mdhd"))) return MP4_PREPARE_MDHD;
    if (!(t->hdlr = mp4_box_find(t->mdia, "hdlr"))) return MP4_PREPARE_HDLR;
    if (!(t->minf = mp4_box_find(t->mdia, "minf"))) return MP4_PREPARE_MINF;
    if (!(t->stbl = mp4_box_find(t->minf, "stbl"))) return MP4_PREPARE_STBL;
    if (!(t->stsd = mp4_box_find(t->stbl, "stsd"))) return MP4_PREPARE_STSD;
    if (!(t->stts = mp4_box_find(t->stbl, "stts"))) return MP4_PREPARE_STTS;
    t->stco = mp4_box_find(t->stbl, "stco");
    // co64 is looked up only when stco is missing. Later code picks the entry width by testing
    // co64, so the two must not both be set.
    t->co64 = t->stco ? nullptr : mp4_box_find(t->stbl, "co64");
    if (!t->stco && !t->co64) return MP4_PREPARE_CHUNK_OFFSETS;
    if (!(t->stsc = mp4_box_find(t->stbl, "stsc"))) return MP4_PREPARE_STSC;
    if (!(t->stsz = mp4_box_find(t->stbl, "stsz"))) return MP4_PREPARE_STSZ;
    t->stss = mp4_box_find(t->stbl, "stss");

    // Tables whose counts exceed their bytes are refused, and so is a chunk map that could not
    // be walked: samples_per_chunk 0, chunks counted from 0 or going backwards.
    const payload mdhd = payload_of(t->mdhd);
    if (mdhd.len < ((t->mdhd->version_flags >> 24) == 1 ? 28u : 16u)) return MP4_PREPARE_MDHD;
    if (!count_fits(t->stts, 0, 8)) return MP4_PREPARE_STTS;
    if (t->stco ? !count_fits(t->stco, 0, 4) : !count_fits(t->co64, 0, 8)) return MP4_PREPARE_CHUNK_OFFSETS;
    if (!count_fits(t->stsc, 0, 12)) return MP4_PREPARE_STSC;
    const uint64_t runs = entries(t->stsc, 0, 12);
    for (uint64_t i = 0; i < runs; ++i) {
        // samples_per_chunk becomes the divisor that turns a sample number into a chunk, and chunk
        // numbers count from 1. Equal first chunks are let through; stsc_load() gives the earlier
        // of the two a run of 0.
        if (stsc_per_chunk(t->stsc, i) == 0 || stsc_first_chunk(t->stsc, i) == 0) return MP4_PREPARE_STSC;
        if (i && stsc_first_chunk(t->stsc, i) < stsc_first_chunk(t->stsc, i - 1)) return MP4_PREPARE_STSC;
    }
    const payload stsz = payload_of(t->stsz);
    if (stsz.len < 8) return MP4_PREPARE_STSZ;
    const uint64_t sample_size = be_get32(stsz.p);
    if (sample_size == 0 && !count_fits(t->stsz, 4, 4)) return MP4_PREPARE_STSZ;
    if (t->stss && !count_fits(t->stss, 0, 4)) return MP4_PREPARE_STSS;
    // Composition offsets, when present, follow the same checks; a table that does not hold its
    // count is left unused (every sample presented at its decoding time).
    t->ctts = mp4_box_find(t->stbl, "ctts");
    if (t->ctts && !count_fits(t->ctts, 0, 8)) t->ctts = nullptr;
    edit_list(t);

    t->prepared = 1;
    if (sample_size == 0) {
        t->sample_counts = be_get32(stsz.p + 4);
    } else {
        // With one size for all samples, their number is taken from stts and not from stsz. Fewer
        // than 2^32 entries of fewer than 2^32 samples each cannot overflow 64 bits.
        uint64_t total = 0;
        const uint64_t n = entries(t->stts, 0, 8);
        for (uint64_t i = 0; i < n; ++i) total += be_get32(t->stts->data + 4 + 8 * i);
        t->sample_counts = total;
    }
    return 0;
}

// ---- table walks --------------------------------------------------------------------------------

namespace {

void stts_load(const mp4_box *stts, mp4_stts_cursor *c) {
    c->sample_count = be_get32(stts->data + 4 + 8 * c->index);
    c->sample_delta = be_get32(stts->data + 8 + 8 * c->index);
}

void stts_start(const mp4_box *stts, mp4_stts_cursor *c, uint64_t counts) {
    *c = {};
    c->started = 1;
    c->counts = counts;
    c->first = 1;
    stts_load(stts, c);
}

// Moves to the next entry; false on the last.
bool stts_next(const mp4_box *stts, mp4_stts_cursor *c) {
    if (c->index + 1 >= c->counts) return false;
    // first and dts describe the entry's first sample and must be advanced with the old count and
    // delta before stts_load() replaces them. From {4, 3600} to {6, 18000}, first goes from 1 to 5
    // and dts from 0 to 14400.
    c->first += c->sample_count;
    c->dts += c->sample_count * c->sample_delta;
    ++c->index;
    stts_load(stts, c);
    return true;
}

}  // namespace

// The cursor keeps its place between calls, so reading forward goes through the table once. A
// sample before the cursor, or a changed entry count, starts it over.
long mp4_stts_get_entry_by_sample_no(const mp4_box *stts, uint64_t sample_no, mp4_stts_cursor *cursor) {
    const uint64_t counts = entries(stts, 0, 8);
    if (!cursor || !counts) return MP4_WALK_ERR;
    if (!cursor->started || cursor->counts != counts || sample_no < cursor->first)
        stts_start(stts, cursor, counts);
    // A sample just past the entry stays on it and gets the same time: sample 5 after {4, 3600} is
    // at 4 * 3600, where the next entry starts. One past the last entry is accepted as well, so
    // the caller must check the sample count.
    while (cursor->first + cursor->sample_count < sample_no)
        if (!stts_next(stts, cursor)) return MP4_WALK_ERR;
    return 0;
}

long mp4_stts_get_entry_by_time_stamp(const mp4_box *stts, uint64_t dts, mp4_stts_cursor *cursor) {
    const uint64_t counts = entries(stts, 0, 8);
    if (!cursor || !counts) return MP4_WALK_ERR;
    if (!cursor->started || cursor->counts != counts || dts < cursor->dts) stts_start(stts, cursor, counts);
    // A time equal to the entry's end stays on it, so the exact end of the track is still found
    // and only later times fail.
    while (u128(dts) > u128(cursor->dts) + u128(cursor->sample_count) * cursor->sample_delta)
        if (!stts_next(stts, cursor)) return MP4_WALK_ERR;
    return 0;
}

namespace {

void stsc_load(const mp4_box *stsc, mp4_stsc_cursor *c) {
    c->first_chunk = stsc_first_chunk(stsc, c->index);
    c->samples_per_chunk = stsc_per_chunk(stsc, c->index);
    if (c->index + 1 < c->counts) {
        const uint64_t next = stsc_first_chunk(stsc, c->index + 1);
        // The chunks up to where the next entry begins: {1, 2}, {3, 5}, {5, 1} give runs of 2, 2
        // and 0. Zero stands both for the last entry, whose run is open, and for one sharing its
        // first chunk with the next.
        c->chunk_run = next > c->first_chunk ? next - c->first_chunk : 0;
    } else {
        c->chunk_run = 0;
    }
}

}  // namespace

// Leaves the cursor on the run holding the sample, with first as the number of that run's first
// sample. The last entry takes whatever remains, so success does not show that the sample or its
// chunk exists; the caller checks both.
long mp4_stsc_get_entry_by_sample_no(const mp4_box *stsc, uint64_t sample_no, mp4_stsc_cursor *cursor) {
    const uint64_t counts = entries(stsc, 0, 12);
    if (!cursor || !counts) return MP4_WALK_ERR;
    if (!cursor->started || cursor->counts != counts || sample_no < cursor->first) {
        *cursor = {};
        cursor->started = 1;
        cursor->counts = counts;
        cursor->first = 1;
        stsc_load(stsc, cursor);
    }
    for (;;) {
        if (cursor->chunk_run == 0) {
            // Entries sharing a first chunk hold no chunk of their own; the last holds the rest.
            if (cursor->index + 1 >= counts) break;
            ++cursor->index;
            stsc_load(stsc, cursor);
            continue;
        }
        // With {1, 2}, {3, 5}, {5, 1} and sample 7, the first run ends before 1 + 2 * 2 = 5, so
        // first becomes 5; the second ends before 15 and holds it. A nonzero run implies a next
        // entry, so the index stays inside the table.
        const u128 run_end = u128(cursor->first) + u128(cursor->samples_per_chunk) * cursor->chunk_run;
        if (run_end > sample_no) break;
        cursor->first = uint64_t(run_end);
        ++cursor->index;
        stsc_load(stsc, cursor);
    }
    return 0;
}

long mp4_stss_get_entry_by_sample_no(const mp4_box *stss, uint64_t sample_no, mp4_stss_cursor *cursor) {
    const uint64_t counts = entries(stss, 0, 4);
    if (!cursor || !counts) return MP4_WALK_ERR;
    auto at = [&](uint64_t i) -> uint64_t { return be_get32(stss->data + 4 + 4 * i); };
    if (!cursor->started || cursor->counts != counts || (cursor->index != 0 && cursor->number > sample_no)) {
        *cursor = {};
        cursor->started = 1;
        cursor->counts = counts;
        cursor->number = at(0);
    }
    // Stops on the last sync sample at or before sample_no, taking the numbers to be ascending.
    // For a sample before the first entry, number is larger than sample_no and the call still
    // succeeds, so callers compare the two.
    while (cursor->index + 1 < counts && at(cursor->index + 1) <= sample_no) {
        ++cursor->index;
        cursor->number = at(cursor->index);
    }
    return 0;
}

// ---- locating -----------------------------------------------------------------------------------

namespace {

// The composition offset of sample n (0 past the table's end), walking the table like the
// time-to-sample one. Version 1 tables hold signed offsets.
int64_t ctts_offset(const mp4_track *t, uint64_t n, mp4_ctts_cursor *c) {
    const uint64_t counts = entries(t->ctts, 0, 8);
    if (!counts) return 0;
    const bool v1 = (t->ctts->version_flags >> 24) == 1;
    auto load = [&] {
        c->sample_count = be_get32(t->ctts->data + 4 + 8 * c->index);
        const uint32_t v = be_get32(t->ctts->data + 8 + 8 * c->index);
        c->offset = v1 ? int64_t(int32_t(v)) : int64_t(v);
    };
    if (!c->started || c->counts != counts || n < c->first) {
        *c = {};
        c->started = 1;
        c->counts = counts;
        c->first = 1;
        load();
    }
    // Unlike the stts walk this one moves on at equality, because an offset does not carry over
    // into the next entry. With counts 2 and 3, sample 3 must be looked up in the second entry.
    while (c->first + c->sample_count <= n) {
        if (c->index + 1 >= counts) return 0;
        c->first += c->sample_count;
        ++c->index;
        load();
    }
    return c->offset;
}

// A time in the track's time scale on the movie's time line in ms, never below 0.
uint64_t movie_ms(const mp4_track *t, int64_t media, uint64_t timescale) {
    if (!timescale) return 0;
    // The product is 128-bit, as a large media time multiplied by 1000 does not fit in 64. 50400
    // units at 90000 per second give 560 ms.
    const __int128 ms = __int128(media) * 1000 / __int128(timescale) + t->edit_offset_ms;
    return ms <= 0 ? 0 : ms > __int128(INT64_MAX) ? uint64_t(INT64_MAX) : uint64_t(ms);
}

}  // namespace

// Takes the time from stts, the chunk and the place in it from stsc, the position from the chunk
// offsets and sizes, and the sync flag from stss. t->current and *info are written only at the
// end, so a failed locate leaves both unchanged, though cursors may have moved.
long mp4_track_get_sample_info_by_sample_no(mp4_track *t, uint64_t n, mp4_sample_info *info) {
    if (!t || !info || !t->prepared) return MP4_WALK_ERR;
    // Zero is kept out because a fresh track's current.sample_no is 0 and its empty record would
    // match.
    if (n != 0 && n == t->current.sample_no) {
        *info = t->current;
        return 0;
    }
    if (n == 0 || n > t->sample_counts) return MP4_WALK_ERR;
    if (mp4_stts_get_entry_by_sample_no(t->stts, n, &t->stts_cursor) != 0) return MP4_WALK_ERR;
    if (mp4_stsc_get_entry_by_sample_no(t->stsc, n, &t->stsc_cursor) != 0) return MP4_WALK_ERR;
    bool sync = true;
    if (t->stss)
        sync =
            mp4_stss_get_entry_by_sample_no(t->stss, n, &t->stss_cursor) == 0 && t->stss_cursor.number == n;

    const mp4_stsc_cursor &sc = t->stsc_cursor;
    if (sc.samples_per_chunk == 0 || n < sc.first) return MP4_WALK_ERR;
    // For sample 7 with first 5, first_chunk 3 and 5 samples per chunk, the chunk is 3 + 2 / 5 = 3
    // and k is 2: samples 5 and 6 precede it there.
    const uint64_t chunk = sc.first_chunk + (n - sc.first) / sc.samples_per_chunk;
    const uint64_t k = (n - sc.first) % sc.samples_per_chunk;
    const mp4_box *offsets = t->co64 ? t->co64 : t->stco;
    if (chunk == 0 || chunk > entries(offsets, 0, t->co64 ? 8 : 4)) return MP4_WALK_ERR;
    const uint64_t chunk_offset = t->co64 ? be_get64(t->co64->data + 4 + 8 * (chunk - 1))
                                          : be_get32(t->stco->data + 4 + 4 * (chunk - 1));

    const payload stsz = payload_of(t->stsz);
    const uint64_t sample_size = be_get32(stsz.p);
    mp4_sample_info r{};
    if (sample_size != 0) {
        r.size = sample_size;
        r.offset = chunk_offset + k * sample_size;
    } else {
        if (n > entries(t->stsz, 4, 4)) return MP4_WALK_ERR;
        auto size_of = [&](uint64_t s) -> uint64_t { return be_get32(stsz.p + 8 + 4 * (s - 1)); };
        r.size = size_of(n);
        // This has to be tested before the previous sample is used: with k == 0 that sample lies
        // in another chunk, and its end says nothing about this start.
        if (k == 0) {
            r.offset = chunk_offset;
        } else if (t->current.sample_no == n - 1) {
            r.offset = t->current.offset + t->current.size;  // reading on through the chunk
        } else {
            r.offset = chunk_offset;
            for (uint64_t s = n - k; s < n; ++s) r.offset += size_of(s);
        }
    }
    const mp4_stts_cursor &tc = t->stts_cursor;
    r.sample_no = n;
    r.dts = tc.dts + tc.sample_delta * (n - tc.first);
    const uint64_t timescale = mdhd_timescale(t->mdhd);
    const int64_t shift = t->ctts ? t->edit_shift : 0;
    // The cap at half of INT64_MAX leaves room to add a 32-bit composition offset.
    const int64_t dts = r.dts > uint64_t(INT64_MAX / 2) ? INT64_MAX / 2 : int64_t(r.dts);
    r.time_ms = movie_ms(t, dts - shift, timescale);
    r.pts_ms = t->ctts ? movie_ms(t, dts + ctts_offset(t, n, &t->ctts_cursor) - shift, timescale) : r.time_ms;
    r.is_sync = sync ? 1 : 0;
    r.is_last = n >= t->sample_counts ? 1 : 0;
    t->current = r;
    *info = r;
    return 0;
}

// Turns the request into a sample number, moves it to a sync sample if asked, then locates it.
// value is a sample number counted from 1 or, for the time types, milliseconds on the movie's time
// line.
long mp4_track_sample_query(mp4_track *track, uint64_t seek_type, uint64_t value,
                            mp4_sample_info *sample_info) {
#define QUERY_FAIL(tail)                                                                                   \
    MLOG_T(1, "err: mp4_track_sample_query(track[%p], seek_type[%ld], value[%ld], sample_info[%p]) " tail, \
           static_cast<void *>(track), long(seek_type), long(value), static_cast<void *>(sample_info),     \
           MP4_LIB_AT)
    if (!track || !sample_info) {
        QUERY_FAIL("failed with invalid param. %s:%d\n");
        return MP4_READ_ERR_PARAM;
    }
    if (mp4_track_read_ctx_prepare(track) != 0) {
        QUERY_FAIL("failed when mp4_track_read_ctx_prepare(). %s:%d\n");
        return MP4_READ_ERR_PREPARE;
    }
    uint64_t n = value;
    if (seek_type > MP4_SEEK_TIME_PREV_SYNC) {
        QUERY_FAIL("failed with unknown type. %s:%d\n");
        return MP4_QUERY_ERR_TYPE;
    }
    if (seek_type >= MP4_SEEK_TIME) {
        // Milliseconds cut to whole seconds, then from the movie's time line to the track's
        // media time (its edit list) in the track's timescale.
        const uint64_t ts = mdhd_timescale(track->mdhd);
        const uint64_t cut = value / 1000 * 1000;
        const uint64_t off = uint64_t(std::max<int64_t>(track->edit_offset_ms, 0));
        // A time inside the leading empty edit maps to the start of the media. With an offset of
        // 500 ms, 2999 is cut to 2000 and gives 1500 ms, or 135000 units at 90000 per second.
        const uint64_t media_ms = cut > off ? cut - off : 0;
        const u128 t =
            u128(ts) * media_ms / 1000 + u128(track->ctts ? std::max<int64_t>(track->edit_shift, 0) : 0);
        if (t > UINT64_MAX ||
            mp4_stts_get_entry_by_time_stamp(track->stts, uint64_t(t), &track->stts_cursor) != 0) {
            QUERY_FAIL("failed when mp4_stts_get_entry_by_time_stamp(). %s:%d\n");
            return MP4_QUERY_ERR_TIME;
        }
        const mp4_stts_cursor &c = track->stts_cursor;
        // The exact end of the track gives the number after the last sample, which the locate
        // below refuses. With a delta of 0 the entry's first sample is taken, avoiding a division
        // by zero.
        n = c.first + (c.sample_delta ? (uint64_t(t) - c.dts) / c.sample_delta : 0);
    }
    if (track->stss && seek_type != MP4_SEEK_SAMPLE && seek_type != MP4_SEEK_TIME &&
        mp4_stss_get_entry_by_sample_no(track->stss, n, &track->stss_cursor) == 0) {
        const mp4_stss_cursor &s = track->stss_cursor;
        // A sample that is already a sync sample is kept, for the previous-sync types too. With
        // sync samples 1, 31 and 61, sample 70 becomes 61 for the sync types and 31 for the
        // previous ones; with no earlier entry those take sample 1.
        if (n != s.number) {
            if (seek_type == MP4_SEEK_SAMPLE_SYNC || seek_type == MP4_SEEK_TIME_SYNC)
                n = s.number;
            else
                n = s.index ? be_get32(track->stss->data + 4 + 4 * (s.index - 1)) : 1;
        }
    }
    if (mp4_track_get_sample_info_by_sample_no(track, n, sample_info) != 0) {
        QUERY_FAIL("failed when mp4_track_get_sample_info_by_sample_no(). %s:%d\n");
        return MP4_QUERY_ERR_SAMPLE;
    }
    return 0;
#undef QUERY_FAIL
}

// *sample_info is filled only on success, but buf may hold part of the sample after a failed read,
// and track->current has moved to the sample once it was located.
long mp4_track_sample_read(mp4_track *track, uint64_t sample_no, uint64_t buf_size, void *buf,
                           mp4_sample_info *sample_info) {
#define READ_LOG(tail, ...)                                                                 \
    MLOG_T(1,                                                                               \
           "err: mp4_track_sample_read(track[%p], sample_no[%ld], buf_size[%ld], buf[%p], " \
           "sample_info[%p]) " tail,                                                        \
           static_cast<void *>(track), long(sample_no), long(buf_size), buf,                \
           static_cast<void *>(sample_info) __VA_OPT__(, ) __VA_ARGS__)
    if (!track || !sample_no || !buf || !sample_info || !track->file || !track->file->fp) {
        READ_LOG("failed with invalid param. %s:%d\n", MP4_LIB_AT);
        return MP4_READ_ERR_PARAM;
    }
    if (mp4_track_read_ctx_prepare(track) != 0) {
        READ_LOG("failed when mp4_track_read_ctx_prepare(). %s:%d\n", MP4_LIB_AT);
        return MP4_READ_ERR_PREPARE;
    }
    mp4_sample_info info{};
    if (mp4_track_get_sample_info_by_sample_no(track, sample_no, &info) != 0) {
        READ_LOG("failed when mp4_track_get_sample_info_by_sample_no(). %s:%d\n", MP4_LIB_AT);
        return MP4_READ_ERR_SAMPLE;
    }
    if (info.size > buf_size) {
        READ_LOG("failed when sample-size[%ld] overflow. %s:%d\n", long(info.size), MP4_LIB_AT);
        return MP4_READ_ERR_BUFFER;
    }
    // One positioned read: the stream's own position and buffer stay as they are.
    const int fd = fileno(track->file->fp);
    uint64_t got = 0;
    // pread() may return fewer bytes than asked for, so the loop goes on from got. A sample of
    // size 0 succeeds without a read.
    while (got < info.size) {
        if (info.offset + got > uint64_t(INT64_MAX)) {
            errno = EINVAL;
            break;
        }
        const ssize_t r =
            pread(fd, static_cast<uint8_t *>(buf) + got, info.size - got, off_t(info.offset + got));
        if (r > 0) {
            got += uint64_t(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) errno = EIO;  // the file ends inside the sample
        break;
    }
    if (got < info.size) {
        READ_LOG("failed when fread() with syserr[%s]. %s:%d\n", std::strerror(errno), MP4_LIB_AT);
        return MP4_READ_ERR_IO;
    }
    *sample_info = info;
    return 0;
#undef READ_LOG
}

// Sums all stts entries, so this is where the last sample ends, not where it starts: {4, 3600},
// {6, 18000} at 90000 per second are 122400 units, or 1360 ms before edits. A track that cannot be
// prepared gives 0.
uint64_t mp4_track_end_ms(mp4_track *track) {
    if (!track || mp4_track_read_ctx_prepare(track) != 0) return 0;
    u128 total = 0;
    const uint64_t n = entries(track->stts, 0, 8);
    for (uint64_t i = 0; i < n; ++i)
        total += u128(be_get32(track->stts->data + 4 + 8 * i)) * be_get32(track->stts->data + 8 + 8 * i);
    const int64_t media = total > u128(INT64_MAX / 2) ? INT64_MAX / 2 : int64_t(total);
    return movie_ms(track, media - (track->ctts ? track->edit_shift : 0), mdhd_timescale(track->mdhd));
}

// Describes the first open track marked is_video, or the head of the list if none is.
// mp4_file_open_track() leaves the mark at 0, so the caller must set it to get frame counts.
long mp4_file_get_info(mp4_file *file, mp4_file_info *info) {
    if (!file || !info || !file->tracks.count || !file->tracks.list) {
        MLOG(1, "err: mp4_file_get_info() failed with bad params file[%p] info[%p]. %s:%d.\n",
             static_cast<void *>(file), static_cast<void *>(info), MP4_LIB_AT);
        return MP4_READ_ERR_PARAM;
    }
    mp4_track *chosen = file->tracks.list, *t = file->tracks.list;
    for (uint64_t i = 0; t && i < file->tracks.count; ++i, t = t->next)
        if (t->is_video) {
            chosen = t;
            break;
        }
    if (mp4_track_read_ctx_prepare(chosen) != 0) {
        MLOG(1, "err: mp4_track_read_ctx_prepare() failed with bad params file[%p] file_info[%p]. %s:%d.\n",
             static_cast<void *>(file), static_cast<void *>(info), MP4_LIB_AT);
        return MP4_READ_ERR_PREPARE;
    }
    *info = {};
    struct stat st;
    // Asking the descriptor leaves the stream's position alone. A size of 5000000000 is split into
    // low 705032704 and high 1.
    if (file->fp && fstat(fileno(file->fp), &st) == 0) {
        const uint64_t size = uint64_t(st.st_size);
        info->size_low = size & 0xFFFFFFFFu;
        info->size_high = size >> 32;
    }
    const uint64_t timescale = mdhd_timescale(chosen->mdhd);
    if (timescale) {
        // The duration is the one mdhd states, not a sum over samples. Double keeps a 64-bit
        // duration times 1000 from wrapping, and the comparison avoids casting a value too large
        // for uint64_t.
        const double ms = double(mdhd_duration(chosen->mdhd)) * 1000.0 / double(timescale);
        info->duration_ms = ms < 18446744073709551615.0 ? uint64_t(ms) : UINT64_MAX;
    }
    if (chosen->is_video) {
        info->frame_counts = chosen->sample_counts;
        info->frame_seq = chosen->current.sample_no;
    }
    return 0;
}
