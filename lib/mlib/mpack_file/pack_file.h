// pack_file: records of a definition as relaxed JSON files, conversion of JSON text between two
// compatible definitions, and the request URL form in which every request to the cloud service
// travels.
//
// A record file holds one JSON object as pack_export_as_json writes it; reading also takes the
// wrapped form name({...}) when the name is the definition's, and ignores text before the
// first '{' and after the last '}'. Loaded records are single allocations (absolute pointers)
// released with pack_file_unload.
#pragma once
#include <cstdint>

#include "mcore/json.h"
#include "mcore/pack.h"

// Largest work buffer that loading, converting and saving grow to when a record needs more room
// than the first estimate.
constexpr int64_t PACK_FILE_MAX_WORK = 16 * 1024 * 1024;

// A new record read from the JSON text, or null.
void *pack_file_load_json_text(const pack_def *def, int64_t text_len, const char *text);
// A new record read from the file, or null.
void *pack_file_load_json(const pack_def *def, const char *file);
// A new record of the definition `def_name` of the schema text `def_xml`, read from the file, or
// null. The record does not depend on the schema afterwards.
void *pack_file_load_json2(const char *def_xml, const char *def_name, const char *file);
// Frees a record returned by the loaders. 0 (also for null).
int64_t pack_file_unload(void *record);
// Replaces the file with the record's JSON text (no NUL, no line end), atomically: a failed save
// leaves the old file as it was. 0, or -1.
int64_t pack_file_save_json(const pack_def *def, const void *record, const char *file);
int64_t pack_file_save_json2(const char *def_xml, const char *def_name, const void *record, const char *file);
// Reads the JSON text under `def` and writes it under `to_def` (member names by position) into
// buf with a NUL behind. Text length; -1 bad parameters; -2 failure (among others: buf too
// small); -4 the definitions are not compatible.
int64_t pack_file_json_convert(const pack_def *def, int64_t json_len, const char *json,
                               const pack_def *to_def, int64_t buf_size, char *buf, int64_t loose_compatible);

// Flattens a JSON tree into name/value pairs: objects give prefix+path=1, arrays
// prefix+path__x_countz_=count, values prefix+path=value with every byte but letters, digits and
// '.' written as convert_char and two lower-case hex digits; nested names join with '_', array
// elements from 1 on add '_' and their index. Bytes written (no NUL), -1 bad parameters, -2
// failure (no room, path of 1023 characters or more).
int64_t pack_file_json_export_as_http_param(json_object *root, char convert_char, char name_split,
                                            char value_split, int64_t prefix_len, const char *prefix,
                                            int64_t buf_size, char *buf);
// The request URL: server, "/", receiving party and "/" when given, type and ".js?", then
// "hqid=" id "&", "hfrom_handle=" n "&", "hto_handle=" n "&" (each when given) and the data pairs
// under the prefix "d". The static form uses "/-", '-' separators and '_' escapes. URL length (a
// NUL follows when there is room); -1 bad parameters or no room; -2 the data cannot be flattened.
int64_t pack_file_json_export_as_http_url(int64_t srv_len, const char *srv, int64_t to_len, const char *to,
                                          int64_t to_handle, int64_t qid_len, const char *qid,
                                          int64_t from_handle, int64_t type_len, const char *type,
                                          json_object *data, int64_t is_static, int64_t buf_size, char *buf);
