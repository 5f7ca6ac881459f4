// http_file: the file-exchange mode of the message parser, which keeps large bodies out of
// memory. A response body is written to a file and the message's body becomes the file's
// path; in a multipart/form-data request every file part (a part with a Content-Type line)
// is written to a file of its own and its data in the body is replaced by the file's path.
// Switched on by the parameters of http_msg_create.
#pragma once
#include <cstdint>

#include "mcore/http.h"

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
