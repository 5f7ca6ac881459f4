// m3u8: the recording index as playlist text in memory.
//
// A root list holds one "#EXT-X-STREAM-INF" entry per day list, a day list one "#EXTINF" entry
// per recorded segment file. Lists are read from text or files, built by appending, written back
// as text or files, and walked to find segments by absolute time, by play position and in
// playing order. A list is used by one thread at a time; callers serialise all access.
#pragma once
#include <cstdint>

#include "mcore/len_str.h"

// Tag codes of m3u8_item::tag.
enum m3u8_tag : uint32_t {
    M3U8_TAG_EXTM3U = 0,                   // "#EXTM3U"
    M3U8_TAG_EXTINF = 1,                   // "#EXTINF": one segment (duration, title, url)
    M3U8_TAG_EXT_X_TARGETDURATION = 2,     // "#EXT-X-TARGETDURATION"
    M3U8_TAG_EXT_X_MEDIA_SEQUENCE = 3,     // "#EXT-X-MEDIA-SEQUENCE"
    M3U8_TAG_EXT_X_KEY = 4,                // "#EXT-X-KEY"
    M3U8_TAG_EXT_X_PROGRAM_DATE_TIME = 5,  // "#EXT-X-PROGRAM-DATE-TIME"
    M3U8_TAG_EXT_X_ALLOW_CACHE = 6,        // "#EXT-X-ALLOW-CACHE"
    M3U8_TAG_EXT_X_PLAYLIST_TYPE = 7,      // "#EXT-X-PLAYLIST-TYPE"
    M3U8_TAG_EXT_X_ENDLIST = 8,            // "#EXT-X-ENDLIST"
    M3U8_TAG_EXT_X_STREAM_INF = 9,         // "#EXT-X-STREAM-INF": one child list (url)
    M3U8_TAG_EXT_X_DISCONTINUITY = 10,     // "#EXT-X-DISCONTINUITY"
    M3U8_TAG_EXT_X_VERSION = 11,           // "#EXT-X-VERSION"
    M3U8_TAG_OTHER = 12,                   // any other line starting with "#"
    M3U8_TAG_EMPTY = 13,                   // an empty line
};

struct m3u8_list;

// One line of the text, with the URL line that belongs to it. Every text is an owned,
// NUL-terminated copy (or empty: {0, null}).
struct m3u8_item {
    m3u8_item *prev, *next;            // ring of all items of the owner
    m3u8_item *kind_prev, *kind_next;  // ring of segments (tag 1) or child lists (tag 9)
    m3u8_list *owner;
    uint32_t tag;
    len_str tag_text;    // the line up to its first ':' (empty for a bare URL line)
    len_str value_text;  // the line after its first ':'
    // tag 1: duration in seconds; 2: target duration; 3: media sequence; 5: seconds since
    // 1970 UTC; 9: PROGRAM-ID. Zero otherwise.
    int64_t num;
    len_str title;       // tag 1: the text after the duration
    uint64_t bandwidth;  // tag 9: BANDWIDTH
    len_str codecs;      // tag 9: CODECS
    len_str url;         // the URL line of a tag-1 or tag-9 item
    len_str path;        // url resolved against the folder of the list file (set by loading)
    m3u8_list *child;    // tag 9: the list loaded from path (owned by the item), or null
};

// One playlist. The four slots keep the first item of their tag.
struct m3u8_list {
    m3u8_item *parent;  // the tag-9 item whose loaded child this list is; null for a top list
    m3u8_item *x_m3u;
    m3u8_item *x_media_sequence;
    m3u8_item *x_target_duration;
    m3u8_item *x_program_date_time;
    uint64_t item_counts;
    m3u8_item *items;  // first item of the ring of all items, in text order
    uint64_t seg_counts;
    m3u8_item *segs;  // first item of the ring of segments
    uint64_t list_counts;
    m3u8_item *lists;  // first item of the ring of child lists
};

// A new list from text that starts with "#EXTM3U"; null when it does not, when memory runs
// out or when a line cannot be read. Lines end at LF; a CR before the LF is dropped.
m3u8_list *m3u8_list_decode(int64_t text_len, const char *text);
// The text of the list in buf (CR LF between lines, none after the last, a NUL behind when
// there is room). Length written; 0 for a list without items; -1 missing arguments; -3 when an
// item does not fit, -2 when an item's url does not fit.
int64_t m3u8_list_encode(m3u8_list *list, int64_t buf_size, char *buf);
// The list of a file with every url resolved against the file's folder; with `recursion`
// non-zero the child lists are loaded too (a child already being loaded on the way down, or
// one nested deeper than M3U8_LOAD_DEPTH_MAX, is left absent). Null when the file cannot be
// read or decoded; a child that fails is logged and left absent. At most
// M3U8_LOAD_CHILDREN_MAX child lists are loaded in all (one per recorded day in an index).
m3u8_list *m3u8_list_load(const char *file, int64_t recursion);
inline constexpr int M3U8_LOAD_DEPTH_MAX = 8;
inline constexpr int64_t M3U8_LOAD_CHILDREN_MAX = 4096;
// Writes the encoded list over the file (atomically). 0, or -1.
int64_t m3u8_list_save(m3u8_list *list, const char *file);
// A new list: "#EXTM3U", then a target duration, a media sequence and a program date and time
// line for each argument that is not zero. Null when memory runs out.
m3u8_list *m3u8_list_create(int64_t x_target_duration, int64_t x_media_sequence, int64_t x_program_date_time);
// Frees the list, its items, their texts and their loaded child lists. 0, or -1 for null.
int64_t m3u8_list_destroy(m3u8_list *list);
// Appends a segment (non-zero duration, non-empty url, optional title; texts holding CR or LF
// are refused since they would break the lines). The new item, or null.
m3u8_item *m3u8_list_add_seg(m3u8_list *list, int64_t duration, int64_t title_len, const char *title,
                             int64_t url_len, const char *url);
// Appends a child-list entry to a list that is not itself a child (non-zero band_width,
// non-empty url, optional codecs; CR, LF and, in codecs, '"' are refused). The item, or null.
m3u8_item *m3u8_list_add_list(m3u8_list *list, int64_t program_id, uint64_t band_width, int64_t codecs_len,
                              const char *codecs, int64_t url_len, const char *url);
// The segment that plays at absolute time t_pos (seconds since 1970), or null. item_time
// (required) gets its start time, item_pos (optional) its position.
m3u8_item *m3u8_list_seek_by_time(m3u8_list *list, int64_t t_pos, int64_t *item_time, int64_t *item_pos);
// The segment holding play position pos, or null. item_pos (required) is in and out: the
// position counting starts at, then the segment's start position (the total when none is
// found); item_time (optional) gets the segment's start time.
m3u8_item *m3u8_list_seek_by_duration(m3u8_list *list, int64_t pos, int64_t *item_time, int64_t *item_pos);
// The segment after prev in playing order (the first when prev is null), or null at the end of
// prev's own list. prev_time and prev_duration (optional) are in and out: start time and
// position of prev on entry, of the result on return.
m3u8_item *m3u8_list_next(m3u8_list *list, m3u8_item *prev, int64_t *prev_time, int64_t *prev_duration);

// Internal steps, visible for tests.
// Adds one line (no line end) to the list. 0; -1 no memory or bad arguments; -2 a text not
// stored; -3 the value of tag 1, 2, 3 or 9 is not readable (the item is discarded).
int64_t m3u8__push_line(m3u8_list *list, const char *line, int64_t line_len);
// Unlinks an item from its owner, frees its texts, its loaded child list and the item.
// 0, or -1 for null.
int64_t m3u8_item_destroy(m3u8_item *item);
// Resolves a url against a folder prefix: the url itself when it starts with '/' or '\', with a
// drive letter and ':', or when the prefix is empty; else prefix + url. 0 with `out` holding an
// owned copy; -1 bad arguments or no memory.
int64_t m3u8__path_get(len_str *out, int64_t parent_len, const char *parent, int64_t item_len,
                       const char *item);
// Seconds since 1970 of a program date and time value ("YYYY-MM-DDThh:mm:ss[+hh:mm]").
int64_t m3u8__date_time_read(const char *text, int64_t len);
