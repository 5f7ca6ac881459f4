// MP4 (ISO base media) files as a tree of boxes.
//
// Reading and writing work on one model: a tree of mp4_box nodes under a root of type "mp4 ".
// A node's type is the four characters as they stand in the file; payloads are kept in file
// byte order (big-endian). The children of a node form a circular doubly linked ring in
// insertion order (the first child's prev is the last child).
//
// Results: 0 (or a count) on success, a negative code on failure, the reason in the log:
//   -1 memory, -2/-3 bad parameter, -4 box size out of range (a child shorter than its header
//   or running past its parent, a truncated header), -5 write, -7 seek, -8 expected box
//   missing, -9 no matching track, -10 box type not accepted, -11 bad descriptor or
//   configuration record, -13 track record missing. A failed system call returns the positive
//   system error number instead.
//
// Not thread-safe: a tree belongs to one file handle and one thread at a time.
#pragma once
#include <cstdint>
#include <cstdio>

#include "mcore/len_str.h"

enum {
    MP4_ERR_MEM = -1,
    MP4_ERR_PARAM = -2,
    MP4_ERR_PARAM_VALUE = -3,
    MP4_ERR_SIZE = -4,
    MP4_ERR_WRITE = -5,
    MP4_ERR_SEEK = -7,
    MP4_ERR_NO_BOX = -8,
    MP4_ERR_NO_TRACK = -9,
    MP4_ERR_TYPE = -10,
    MP4_ERR_DESCRIPTOR = -11,
    MP4_ERR_NO_TRACK_RECORD = -13,
    MP4_ERR_NO_SAMPLES = -1,  // finalising: no track has a sample
};

// Start of the media data in a file being written: the header boxes go in front of it.
constexpr uint64_t MP4_HEADER_RESERVE = 0xA0000;

struct mp4_box {
    mp4_box *parent;  // none for the root
    mp4_box *prev;    // sibling ring
    mp4_box *next;
    int64_t count;   // number of children
    mp4_box *child;  // first child
    char type[4];
    // Read tree: the box size for nodes with payload, 8 for the others. Tree being written:
    // header plus payload so far, after finalising the full size, children included.
    uint64_t size;
    uint64_t version_flags;  // full boxes: version in the top byte of the 32-bit word
    uint8_t *data;           // payload after the header, owned; none for containers
    uint64_t data_cap;       // bytes allocated at data (sample tables grow by doubling)
};

// One SPS or PPS; the NAL unit bytes (header byte first) follow the record in the same
// allocation, data points at them.
struct mp4_h264_data {
    mp4_h264_data *prev, *next;
    uint64_t width, height;  // SPS elements only
    uint64_t len;
    uint8_t *data;
};

struct mp4_h264_ring {
    uint64_t count;
    mp4_h264_data *list;
};

struct mp4_h264_conf {
    mp4_h264_ring sps;
    mp4_h264_ring pps;
};

// One AAC configuration: the fields of the first two AudioSpecificConfig bytes and the bytes.
struct mp4_aac_data {
    mp4_aac_data *prev, *next;
    uint64_t object_type;
    uint64_t sr_index;
    uint64_t channels;
    uint64_t len;
    uint8_t *data;  // read from a file: owned, in the record's allocation; written: the caller's
};

struct mp4_aac_ring {
    uint64_t count;
    mp4_aac_data *list;
};

struct mp4_aac_conf {
    mp4_aac_ring adts;
};

struct mp4_file;

// What the caller hands to mp4_file_write_sample. A video sample is a list of NAL units, each
// preceded by its 4-byte big-endian length; an audio sample is one raw AAC frame (no ADTS
// header). tick: milliseconds from the start of the file.
struct mp4_sample {
    uint64_t len;
    const uint8_t *data;
    uint64_t key;  // non-zero: the caller marks it as a key sample
    uint64_t tick;
};

// One located sample of an opened track.
struct mp4_sample_info {
    uint64_t sample_no;  // from 1
    uint64_t dts;        // in the track's timescale
    // Decoding time on the movie's time line, ms: dts * 1000 / timescale (0 when the timescale is
    // 0), moved by the track's edit list (a leading empty edit, and the start of its media when
    // the track has composition offsets); never below 0.
    uint64_t time_ms;
    uint64_t size;
    uint64_t is_sync;
    uint64_t is_last;  // sample_no >= the track's sample count
    uint64_t offset;   // in the file
    uint64_t pts_ms;   // presentation time on the movie's time line, ms (time_ms plus the composition offset)
};

// Summary of an opened file (mp4_file_get_info).
struct mp4_file_info {
    uint64_t size_low;  // file size, low and high 32 bits
    uint64_t size_high;
    uint64_t duration_ms;   // of the track reported on
    uint64_t frame_counts;  // samples of the video track (0 without one)
    uint64_t frame_seq;     // number of the video sample located last
};

// Positions of the sample reader's table walks; all zero before the first walk.
struct mp4_stts_cursor {
    uint64_t started, counts, index;
    uint64_t sample_count, sample_delta;  // of the entry at index
    uint64_t first;                       // number of the entry's first sample
    uint64_t dts;                         // dts of the entry's first sample
};
struct mp4_stsc_cursor {
    uint64_t started, counts, index;
    uint64_t first_chunk, samples_per_chunk;
    uint64_t chunk_run;  // chunks up to the next entry; 0: to the end of the track
    uint64_t first;      // number of the run's first sample
};
struct mp4_stss_cursor {
    uint64_t started, counts, index;
    uint64_t number;  // sync sample number at index
};
struct mp4_ctts_cursor {
    uint64_t started, counts, index;
    uint64_t sample_count;  // of the entry at index
    int64_t offset;         // composition offset of the entry at index
    uint64_t first;         // number of the entry's first sample
};

struct mp4_track {
    mp4_track *prev, *next;
    mp4_file *file;
    mp4_box *trak;
    uint64_t last_tick;   // writer: the latest tick written (ticks may go back and forth)
    uint64_t first_tick;  // writer: tick of the first sample written
    uint64_t is_video;    // set by the user of the track (preset on tracks created for H.264)
    uint32_t wait_key;    // writer: samples are dropped until the first key sample
    void *user;
    // ---- sample reader (mp4_file_open_track) ----
    uint64_t prepared;
    mp4_box *mdia, *hdlr, *mdhd, *minf, *stbl, *stsd, *stts, *stsz, *stsc, *stco, *co64, *stss;
    uint64_t sample_counts;
    mp4_stsc_cursor stsc_cursor;
    mp4_stts_cursor stts_cursor;
    mp4_stss_cursor stss_cursor;
    mp4_sample_info current;
    // ---- writer ----
    uint64_t samples;   // samples written
    uint64_t duration;  // the track's length on its media time line, ms (known once its tables are made)
    uint64_t *ticks;    // each sample's tick as written (ms from the file's start), owned
    uint64_t ticks_cap;
    uint64_t tick_shift;  // added to the caller's ticks after a step back beyond reordering
    // The sample tables the writer appends to, found at the track's first sample written: they
    // stay where they are until the file is completed (the switch to 64-bit offsets retypes the
    // offsets box in place). Null until then.
    mp4_box *w_stsz, *w_offsets, *w_stts, *w_stss;
    uint64_t w_video;  // the handler of the track is "vide"
    // The track as it stood before the samples gathered now (mp4_file.batch): what a failed
    // write of them takes it back to.
    uint64_t mark_samples, mark_keys, mark_last_tick, mark_tick_shift;
    uint32_t mark_wait_key;
    // What the track's creation added to the file's configuration rings (its share of them).
    uint64_t conf_sps, conf_pps, conf_aac;
    // The journal (mp4_file_publish): whether the track is described in it, its samples and key
    // samples in it.
    uint64_t journal_described, journal_samples, journal_keys;
    // ---- sample reader: composition offsets and the edit list ----
    mp4_box *ctts;  // none when every sample is presented at its decoding time
    mp4_ctts_cursor ctts_cursor;
    int64_t edit_offset_ms;  // movie time of the track's first presented sample (leading empty edits)
    int64_t edit_shift;      // media time the presentation starts at (with composition offsets only)
};

struct mp4_track_ring {
    uint64_t count;
    mp4_track *list;
};

struct mp4_file {
    mp4_box *root;
    mp4_h264_conf h264;
    mp4_aac_conf aac;
    FILE *fp;
    uint64_t mode;   // 0 read, 1 write
    uint64_t large;  // 64-bit chunk offsets (co64) and a 64-bit mdat header
    len_str path;
    len_str temp_name;  // write mode: the file the data moves to, beside path (named when it is made)
    uint64_t next_track_id;
    uint64_t data_start;
    uint64_t data_len;
    uint64_t write_pos;
    mp4_track_ring tracks;
    // Write mode: the header as it stands, kept in the reserve while the file is written (see
    // mp4_file_publish).
    uint64_t slot;            // 0 nothing published yet, 1 the header at offset 20, 2 at MP4_SLOT_B
    uint64_t reserve_used;    // end of the bytes written into the reserve so far
    uint64_t publish_wall;    // steady ms when the header was last published
    uint64_t publish_warned;  // the header outgrew the room for updates (said once)
    uint64_t published_ms;    // the latest tick the last publication holds
    uint64_t journal_open;    // the journal is being written (journal_fd)
    int journal_fd;
    uint64_t journal_pos;  // end of what the journal holds
    // Write mode: a run of failed sample writes (a full disk) is said once. The system error
    // number of the run in progress (0 when the last write worked) and the samples it refused so
    // far; the first write that works again says so with the count. A user that goes on into a
    // new handle (the next segment) may carry a run over by setting both, so that it is not said
    // again.
    int64_t write_failing;
    uint64_t write_refused;
    // Write mode: sample bytes gathered to be written together (see mp4_file_set_batch).
    uint64_t batch_room;  // 0: each sample is written at once
    uint8_t *batch;       // owned, batch_room bytes once the first sample is gathered
    uint64_t batch_len;
    uint64_t batch_pos;      // offset in the file of the first byte gathered
    uint64_t batch_tick;     // steady ms when the first was gathered
    uint64_t batch_samples;  // samples gathered
};

// Media data written before a sample at or beyond which a file switches to 64-bit chunk offsets.
constexpr uint64_t MP4_LARGE_THRESHOLD = 4200000001ull;

// ---- files ------------------------------------------------------------------------------------

// Opens file_name for reading ("rb": the file is parsed and its decoder configurations taken)
// or creates it for writing ("wb+": media data goes from offset 0xA0000 on, the header is
// written when the handle is destroyed). The mode is compared over open_mode_len bytes. None on
// failure (logged). Opening for writing also removes the temporary files that writers which are
// gone left in the target's folder.
mp4_file *mp4_file_create(const char *file_name, const char *open_mode, uint64_t open_mode_len);
// Adds a track to a file being written: media_type "h264" with h264 (non-empty sps and pps
// rings, copied) or "aac" with aac (its records get their fields from the configuration bytes;
// the file keeps pointing to those bytes until it is destroyed). None on failure.
mp4_track *mp4_file_create_track(mp4_file *file, mp4_h264_conf *h264, mp4_aac_conf *aac,
                                 const char *media_type, uint64_t type_len);
// Appends one sample to a track. Each sample is presented at its own tick: the time-to-sample
// table follows the ticks in decoding order (sorted), composition offsets keep the time of
// pictures that come out of order, and an edit list places a track whose first sample comes
// after the file's start. 0 when written or dropped (parameter sets only, or no key sample yet on
// a video track); -3 bad parameters (a video sample of 4 bytes or less, an empty audio sample); a
// failed write returns the system error number and leaves the tables and the write position as
// they were before the sample (logged for the first failed write of a run only, see
// write_failing). Publishes the header when it is due (mp4_file_publish).
long mp4_file_write_sample(mp4_track *track, const mp4_sample *sample);
// Write mode: finalises the file (header, data moved when the header outgrows the reserve).
// Closes the file and releases the handle in every case. 0 or the first failure; a file whose
// finalising failed keeps its previous content.
long mp4_file_destroy(mp4_file *file);

// Finalising steps, in this nesting under mp4_file_destroy.
long mp4_file_write_tree(mp4_file *file);
long mp4_adjust_box(mp4_file *file);
long mp4_file_move_data(mp4_file *file);
// Turns the stco of every track into a co64.
long switch_to_large_file(mp4_box *root);

// Test seam: the large-file threshold in force for files written from now on (0 restores
// MP4_LARGE_THRESHOLD); returns the previous one.
uint64_t mp4_file_large_threshold_set(uint64_t bytes);

// ---- a file being written, kept readable ---------------------------------------------------------
//
// While a file is written, its header (the sample tables so far) is published into the reserve
// with the first sample of each track and then with the first sample after every
// MP4_PUBLISH_INTERVAL_MS of the steady clock (mtime_steady_ms: a wall clock set back by its time
// service holds no publication back), so that a writer killed
// mid-file leaves a file whose samples up to the last publication can be read. The reserve holds
// two places for it: offset 20 and MP4_SLOT_B. The box at offset 20 is the commit point: a moov
// (the header at 20 is the one in force) or a skip box reaching to MP4_SLOT_B (the header there is).
// A new header goes into the other place first and the 8 bytes at offset 20 are written last, so
// that a kill at any moment leaves one whole header in force. Until the file is completed its
// mdat header has size 0 (the box runs to the end of the file). A completed file has the layout
// of a file written in one go: the header at 20, the skip box's room zero.
//
// A header that outgrows its place (long files at high picture and sound rates) goes on being
// published into a journal beside the file (its name and MP4_JOURNAL_SUFFIX): the tracks with
// their decoder configurations, then each publication's new samples (offset, size, tick, key
// flag) in records that carry their length and CRC-32, so that a record cut short by a kill ends
// it. The journal only ever grows (a publication costs what is new, however long the file) and
// goes when the file is completed, which leaves the file as one written in one go. Its first
// record ties it to its file: the length and CRC-32 of the file's first media data (at most
// MP4_JOURNAL_TIE_BYTES from MP4_HEADER_RESERVE on), which never change once written.
constexpr uint64_t MP4_PUBLISH_INTERVAL_MS = 1000;
constexpr char MP4_JOURNAL_SUFFIX[] = ".jnl";
constexpr uint64_t MP4_JOURNAL_TIE_BYTES = 65536;
constexpr uint64_t MP4_SLOT_ROOM = (MP4_HEADER_RESERVE - 16 - 20) / 2;  // bytes of each place
constexpr uint64_t MP4_SLOT_B = 20 + MP4_SLOT_ROOM;
// Step back of a track's ticks beyond which the time line is taken to have restarted: the sample
// goes on from the latest tick (smaller steps back are pictures presented out of decoding order).
constexpr uint64_t MP4_TICK_JUMP_MS = 3000;

// Publishes the file's header as it stands (tracks with samples): into the reserve while it
// fits a place, else into the journal. 0 when published, 1 when there is nothing to publish or
// neither the reserve nor the journal can take it (the file stays as last published; warned
// once with the seconds at risk), negative or a system error number on failure.
long mp4_file_publish(mp4_file *file);

// Sample bytes gathered in memory and written together, at most MP4_BATCH_MS after the first of
// them, when `bytes` are gathered, before each publication and when the file is completed,
// instead of each sample being written as it comes: far fewer writes for a recorder of many small
// samples. A writer killed loses no more than before (a file is recovered up to its last
// publication, and the samples gathered are written before it). A write of the samples gathered
// that fails (a full disk) refuses them all, with the sample that made the write (its result):
// the tracks are taken back to where they stood before them, the next sample goes where they would
// have, and samples are written one at a time again until a write works. A sample of `bytes` or
// more is written on its own. 0 (the default) writes each sample at once (what is gathered is
// written first). 0 when set, MP4_ERR_PARAM for a handle not writing, or the error of writing
// what was gathered.
long mp4_file_set_batch(mp4_file *file, uint64_t bytes);
constexpr uint64_t MP4_BATCH_MS = 500;

// Completes a file whose writer died from its journal, in place (the data moved behind a header
// larger than the reserve, as finalising does): 0 when completed (the journal is removed), 1
// when there is no journal or it lists no more than `in_force` samples that can be used (the
// header in force then serves better; the file is left as it was), MP4_JOURNAL_FOREIGN when the
// journal is not this file's (said in one warning; the file is left as it was), negative or a
// system error number on failure. The journal comes from outside: a record that does not check
// ends it, and a sample outside the file's data ends its track. It is taken only when it is tied
// to the file: its first media data as the tie says, and where the file has a header in force
// (`in_force` samples), the samples that header lists are the journal's first ones. A journal
// written before journals carried a tie ("mp4jnl01") is taken only on the second check, so
// never for a file without a header in force: nothing else could tell it from another file's.
// Used by mp4_file_recover.
constexpr long MP4_JOURNAL_FOREIGN = 2;
long mp4_file_complete_from_journal(const char *path, uint64_t in_force);

// Renames `from` to `to` unless `to` exists, in one step where the file system can (else by a
// hard link): 0, EEXIST when the name is taken, or another system error number.
int mp4_rename_no_replace(const char *from, const char *to);

// Outcome of mp4_file_recover besides 0 (completed into done_path) and failures.
constexpr long MP4_RECOVER_EMPTY = 1;  // nothing could be read: the file was removed

// Completes a file whose writer died (a published header, its mdat running to the end of the
// file): the header in force goes to offset 20 (or the header is made from the journal when
// there is one), the mdat gets its size, the bytes past the last sample it lists are cut off,
// and the file is renamed to done_path; its journal is removed. A file already complete is
// only renamed. duration_ms (optional) receives the movie's duration. 0, MP4_RECOVER_EMPTY (no
// header in force or a sample outside the file: the file is removed), MP4_JOURNAL_FOREIGN (no
// header in force and a journal of another file beside it: both are left as they were), or a
// negative code / system error number (the file is left as it was). done_path is never replaced:
// a name taken meanwhile fails with EEXIST.
long mp4_file_recover(const char *path, const char *done_path, uint64_t *duration_ms);

// ---- sample reader ----------------------------------------------------------------------------

// The first track of a file opened for reading whose first sample entry is "avc1"
// (media_type "h264") or "mp4a" ("aac"). None when there is none (logged). The file owns it.
mp4_track *mp4_file_open_track(mp4_file *file, const char *media_type, uint64_t type_len);
// Seek types of mp4_track_sample_query.
enum {
    MP4_SEEK_SAMPLE = 0,            // value: sample number
    MP4_SEEK_SAMPLE_SYNC = 1,       // the last sync sample at or before it
    MP4_SEEK_SAMPLE_PREV_SYNC = 2,  // the sync sample listed before that one
    MP4_SEEK_TIME = 3,              // value: ms (cut to whole seconds); the sample playing then
    MP4_SEEK_TIME_SYNC = 4,
    MP4_SEEK_TIME_PREV_SYNC = 5,
};
// Results of the sample reader (its own codes, apart from MP4_ERR_*).
enum {
    MP4_READ_ERR_PARAM = -1,    // query, read, info: a missing argument (info: or no track)
    MP4_READ_ERR_PREPARE = -2,  // the track's tables are missing or unusable
    MP4_QUERY_ERR_TIME = -3,    // query: a time past the last time-to-sample entry
    MP4_QUERY_ERR_TYPE = -4,    // query: an unknown seek type
    MP4_QUERY_ERR_SAMPLE = -6,  // query: no such sample
    MP4_READ_ERR_SAMPLE = -3,   // read: no such sample
    MP4_READ_ERR_BUFFER = -4,   // read: the sample is larger than the buffer
    MP4_READ_ERR_IO = -5,       // read: the file could not be read there
    MP4_WALK_ERR = -1,          // table walks and locating: past the tables
};
// The box mp4_track_read_ctx_prepare found missing, or whose content it refused.
enum {
    MP4_PREPARE_MDIA = -1,
    MP4_PREPARE_MDHD = -2,
    MP4_PREPARE_HDLR = -3,
    MP4_PREPARE_MINF = -4,
    MP4_PREPARE_STBL = -5,
    MP4_PREPARE_STSD = -6,
    MP4_PREPARE_STTS = -7,
    MP4_PREPARE_CHUNK_OFFSETS = -8,  // stco or co64
    MP4_PREPARE_STSC = -9,
    MP4_PREPARE_STSZ = -10,
    MP4_PREPARE_STSS = -11,
};
// Locates a sample. 0, or MP4_READ_ERR_PARAM, MP4_READ_ERR_PREPARE, MP4_QUERY_ERR_TIME,
// MP4_QUERY_ERR_TYPE, MP4_QUERY_ERR_SAMPLE.
long mp4_track_sample_query(mp4_track *track, uint64_t seek_type, uint64_t value,
                            mp4_sample_info *sample_info);
// Reads sample sample_no into buf. 0, or MP4_READ_ERR_PARAM, MP4_READ_ERR_PREPARE,
// MP4_READ_ERR_SAMPLE, MP4_READ_ERR_BUFFER, MP4_READ_ERR_IO.
long mp4_track_sample_read(mp4_track *track, uint64_t sample_no, uint64_t buf_size, void *buf,
                           mp4_sample_info *sample_info);
// Where the track's media ends on the movie's time line, ms: its edit list's place plus the sum
// of its time-to-sample deltas (the last sample's end). 0 when the track cannot be prepared.
uint64_t mp4_track_end_ms(mp4_track *track);
// Size and duration of the file, frames of its video track. 0, or MP4_READ_ERR_PARAM (also for a
// file without an opened track), MP4_READ_ERR_PREPARE.
long mp4_file_get_info(mp4_file *file, mp4_file_info *info);
// Internal steps of the reader.
long mp4_track_read_ctx_prepare(mp4_track *track);
long mp4_track_get_sample_info_by_sample_no(mp4_track *track, uint64_t sample_no,
                                            mp4_sample_info *sample_info);
long mp4_stts_get_entry_by_sample_no(const mp4_box *stts, uint64_t sample_no, mp4_stts_cursor *cursor);
long mp4_stts_get_entry_by_time_stamp(const mp4_box *stts, uint64_t dts, mp4_stts_cursor *cursor);
long mp4_stsc_get_entry_by_sample_no(const mp4_box *stsc, uint64_t sample_no, mp4_stsc_cursor *cursor);
long mp4_stss_get_entry_by_sample_no(const mp4_box *stss, uint64_t sample_no, mp4_stss_cursor *cursor);

// ---- node model ---------------------------------------------------------------------------

// A zeroed node of the given type (4 bytes), size 12 when full else 8, not yet linked into the
// parent's ring. 0, or -1 (memory), -2 (no out or type).
long new_box(mp4_box **out, mp4_box *parent, const char *type, int full);
// Appends node at the tail of parent's ring and raises parent's count. 0, or -2.
long mp4_box_append(mp4_box *parent, mp4_box *node);
// Unlinks node from its parent's ring and lowers the parent's count. 0, or -2.
long mp4_box_unlink(mp4_box *node);
// First child of parent with that type (4 bytes), or none.
mp4_box *mp4_box_find(const mp4_box *parent, const char *type);
// Releases the subtree below box and box's payload; box itself stays with the caller.
void mp4_box_release_tree(mp4_box *box);
// Releases the subtree, the payload and box itself (unlinked from its parent first).
void mp4_box_destroy(mp4_box *box);

// ---- reading --------------------------------------------------------------------------------

// Node for the complete box bytes at box (header included), appended to parent. With keep:
// 12-byte header, version_flags from bytes 8..11, payload = bytes 12..box_size, size box_size
// (box_size below 12: -4). Without: size 8, no payload. -2 for a missing argument.
long mp4_read_box(mp4_box *parent, const char *type, const uint8_t *box, uint64_t box_size, int keep);
// Reads the open file from its current position into the tree under file->root. 0 at the end
// of the file.
long mp4_parse_file(mp4_file *file);
// Parsers of one container level: the children in content (a box's bytes after its header).
long mp4_moov_parse(mp4_box *parent, const uint8_t *content, uint64_t content_len);
long mp4_trak_parse(mp4_box *parent, const uint8_t *content, uint64_t content_len);
long mp4_mdia_parse(mp4_box *parent, const uint8_t *content, uint64_t content_len);
long mp4_minf_parse(mp4_box *parent, const uint8_t *content, uint64_t content_len);
long mp4_stbl_parse(mp4_box *parent, const uint8_t *content, uint64_t content_len);

// 1 when the first sample entry of some track has the type format (len bytes, 1 to 4), 0 when
// none has, negative for a malformed tree.
long mp4_format_type_is_exist(mp4_box *root, const char *format, uint64_t len);
// Sets file->large from the chunk-offset box of the first track that has one.
long mp4_file_size_mode(mp4_file *file);
// Appends one record per sound track with an "mp4a" sample entry.
long mp4_get_aac_configure(mp4_box *root, mp4_aac_conf *aac);
// Appends the SPS and PPS of the first video track whose first sample entry is "avc1".
long mp4_get_h264_configure(mp4_box *root, mp4_h264_conf *h264);
// Release every element of the rings and leave them empty.
void mp4_h264_conf_release(mp4_h264_conf *h264);
void mp4_aac_conf_release(mp4_aac_conf *aac);

// ---- writing --------------------------------------------------------------------------------

// Writes the node's header (low 32 bits of size, type) and with full also version_flags and
// the size - 12 payload bytes. 0, -2 for a node whose payload is shorter than its size says,
// -5 on a short write.
long mp4_box_write(FILE *fp, mp4_box *box, int full);
// Finds the first child of parent with type, stores it in out and writes it. -8 when missing.
long mp4_write_box(mp4_box *parent, mp4_box **out, FILE *fp, const char *type, int full);

// The tree of a file before any track: root "mp4 " with ftyp, moov (holding an empty full
// mvhd), skip, wide and mdat. Replaces (and releases) the file's root. 0 or -1.
long mp4_file_create_fixed_head(mp4_file *file);

// Payload builders: each writes its box's payload into the node and adds its length to the
// node's size. The whole-payload builders (ftyp, mvhd, tkhd, mdhd, hdlr, vmhd, smhd, url)
// replace a payload the node holds, so they may be called again. A refused parameter leaves
// the node as it was.
long set_ftyp_box(mp4_box *ftyp, const char *major_brand, uint64_t major_len, uint64_t minor_version,
                  const char *brands, uint64_t brands_len);
long set_mvhd_box(mp4_box *mvhd, uint64_t version, uint64_t timescale, uint64_t duration,
                  uint64_t next_track_id);
long set_tkhd_box(mp4_box *tkhd, uint64_t version, uint64_t track_id, uint64_t duration, int audio,
                  uint64_t width, uint64_t height);
long set_mdhd_box(mp4_box *mdhd, uint64_t version, uint64_t timescale, uint64_t duration, uint64_t language);
long set_hdlr_box(mp4_box *hdlr, uint64_t version_flags, const char *handler_type, const char *name,
                  uint64_t name_len);
long set_vmhd_box(mp4_box *vmhd);
long set_smhd_box(mp4_box *smhd, uint64_t version_flags, uint64_t balance);
long set_url_box(mp4_box *url, uint64_t version_flags, const char *location, uint64_t len);
long set_dref_box(mp4_box *dref, mp4_box *entry);
long set_stsd_box(mp4_box *stsd, mp4_box *entry);
// Complete 78-byte "mp4a" sample entry (with esds) as the node's payload.
long set_aac_audio_sample_desc(mp4_box *entry, uint64_t data_reference_index, uint64_t sample_rate,
                               uint64_t object_type, uint64_t sr_index, uint64_t channels);
// Complete "avc1" sample entry with its avcC as the node's payload.
long set_h264_visual_sample_desc(mp4_box *entry, uint64_t data_reference_index, const char *name,
                                 uint64_t name_len, const mp4_h264_conf *h264);
// Sample tables: each call appends one entry.
long set_stts_box(mp4_box *stts, uint64_t sample_count, uint64_t sample_delta);
long set_stsz_box(mp4_box *stsz, uint64_t sample_size);
long set_stco_box(mp4_box *stco, uint32_t offset);
long set_co64_box(mp4_box *co64, uint64_t offset);
long set_stsc_box(mp4_box *stsc, uint64_t first_chunk, uint64_t samples_per_chunk,
                  uint64_t sample_description_index);
long set_stss_box(mp4_box *stss, uint64_t sample_number);
long set_skip_box(mp4_box *skip, uint64_t n);
// Merges the time-to-sample entries into runs of equal deltas (the first entry's delta is
// 0 when it is the only one).
long mp4_adjust_stts(mp4_box *stts);

// Sample rate of a sampling-frequency index (ISO/IEC 14496-3); 0 for 13 and above.
uint64_t mp4_aac_sample_rate(uint64_t sr_index);
