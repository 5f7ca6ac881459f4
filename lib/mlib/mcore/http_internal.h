// http internals: the buffer chain, the chunked decoder's states and the file exchange, shared by
// http.cpp, http_file.cpp, http_param.cpp and their tests only.
#pragma once
#include <cstdint>

#include "mcore/http.h"

// ---- the buffer chain -------------------------------------------------------------------

// Results of http_msg__buf_prepare.
enum : int64_t {
    HTTP_BUF_ERR_FULL = -1,       // all 16 buffers are in use and full
    HTTP_BUF_ERR_MEMORY = -2,     // a buffer could not be allocated
    HTTP_BUF_ERR_TOO_SMALL = -3,  // even all 16 buffers leave less than the size asked
};

// Grows the chain until at least `min_size` bytes are free: the free bytes, or HTTP_BUF_ERR_*.
int64_t http_msg__buf_prepare(http_msg *hmsg, uint64_t min_size);
// Moves count bytes inside the chain (overlap allowed); positions are taken by their stream
// count. 0, or HTTP_ERR_PARAM.
int64_t http_msg__move_data(http_msg *hmsg, uint64_t count, const http_msg_pos *from, const http_msg_pos *to);
// Inserts the pieces at stream position `pos`, moving the bytes behind it back. 0;
// HTTP_ERR_PARAM; -2 no room.
int64_t http_msg__insert_data(http_msg *hmsg, uint64_t pos, const len_str *pieces, uint64_t piece_counts);
// Removes `count` bytes at stream position `pos`, moving everything behind them down. 0, or
// HTTP_ERR_PARAM.
int64_t http_msg__drop_data(http_msg *hmsg, uint64_t pos, uint64_t count);
// Contiguous bytes at stream position `from` (before `to`): pointer and length.
char *http_msg__span(http_msg *hmsg, uint64_t from, uint64_t to, uint64_t *len);
void http_msg__pos_set(http_msg_pos *pos, uint64_t count);

// ---- the chunked decoder ----------------------------------------------------------------

// States of http_msg::chunked_status.
enum : uint8_t {
    chunk_off = 0,         // the body is not chunked
    chunk_size = 1,        // hexadecimal digits of a chunk size
    chunk_size_line = 2,   // rest of the size line (extensions ignored)
    chunk_data = 3,        // chunk data
    chunk_data_end = 4,    // line end behind the chunk data
    chunk_after_last = 5,  // behind the last chunk: the end, or a trailer field
    chunk_trailer = 6,     // a trailer field
    chunk_final_lf = 7,    // the final line end
    chunk_done = 8,        // the body is complete
};

// ---- parameter lists --------------------------------------------------------------------

// "+" to blank, "%xx" (and extra_escape, when not 0) to a byte. Decoded length (NUL behind
// when it fits) or -1.
int64_t http_param__unescape(const len_str *text, uint64_t buf_size, char *buf, char extra_escape);

// ---- file exchange ----------------------------------------------------------------------
// Keeps large bodies out of memory (switched on by the parameters of http_msg_create): a
// response body is written to a file and the message's body becomes the file's path; in a
// multipart/form-data request every file part (a part with a Content-Type line) is written to
// a file of its own and its data in the body is replaced by the file's path.

// Copies the path (unless kept) and finds the pattern: 0, or -3 (no memory, or a pattern
// that is not exactly one integer conversion).
int64_t http_msg__x_file_exchange_enable(http_msg *hmsg, const http_msg_params *params);
// At the end of the header: starts the multipart scan of a request, or opens the file of a
// response and puts its name in the body. 0; -1 file not opened; -2 name not inserted.
int64_t http_msg__x_file_exchange_active(http_msg *hmsg);
// Opens the next file of the message. 0; -1 no room for the name; -2 the file does not open.
int64_t http_msg__x_file_exchange_open_file(http_msg *hmsg);
// The content step of http_msg_append: moves the body end and, in file exchange, writes what
// belongs to files. 0 or negative (logged only).
int64_t http_msg__append_content(http_msg *hmsg, uint64_t body_end);
// 0: "--" and the boundary at scan; 1: more bytes needed; -1: no delimiter.
int64_t http_msg__multipart_match(http_msg *hmsg, uint64_t *matched, uint64_t scan, uint64_t end);
// The kind of the line at `line`: 2 delimiter, 3 "Content-Disposition:", 4 "Content-Type:",
// 5 "X-Content-file-Exchange:", 1 empty, 0 other.
int64_t http_msg__multipart_line_kind(http_msg *hmsg, uint64_t line, uint64_t end);
// Closes the open file and frees the file list and path (http_msg_destroy).
void http_msg__x_file_exchange_release(http_msg *hmsg);
// Flushes the file when the message completes.
void http_msg__x_file_exchange_complete(http_msg *hmsg);
