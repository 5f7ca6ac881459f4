// Record files and the conversion of JSON text between compatible definitions.
#include "mpack_file/pack_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "mcore/file_ex.h"
#include "mcore/printf_ex.h"
#include "mcore/xml.h"

// Turns JSON text into packed records, writes records back as JSON files, and converts JSON
// between two compatible definitions by way of a temporary record. Loading cuts the text down to
// its braces, decodes it to a tree, imports the tree into a work buffer that grows on demand, and
// trims the result. Saving and converting go the other way through pack_export_as_json. The
// variants that take XML build the definition for the length of one call and then use the plain
// ones. Loaded records are malloc blocks that the caller owns until pack_file_unload.
PRINTF_EX_MODULE("lib.mlib.mpack_file.pack_file")

namespace {

// Accepts null, because the invalid-parameter messages print the definition before anything has
// established that there is one.
inline const char *nm(const pack_def *d) {
    return d && d->name.data ? d->name.data : "";
}
inline unsigned sig(const pack_def *d) {
    return d ? static_cast<unsigned>(d->signature) : 0u;
}
// Gives the width and precision for a `%*.*s` excerpt. The precision bounds how much is read, so
// the text needs no terminator: a length of 1000 with a maximum of 64 gives 64, and a negative
// length gives 0.
inline int cut(int64_t len, int64_t max) {
    return len <= 0 ? 0 : static_cast<int>(len < max ? len : max);
}
inline const char *s_or_empty(const char *s) {
    return s ? s : "";
}

// The next size of a work buffer that proved too small, or 0 when it may not grow any more.
int64_t grow(int64_t size) {
    if (size >= PACK_FILE_MAX_WORK) return 0;
    // The last step is clipped to the limit: from three quarters of PACK_FILE_MAX_WORK the next
    // size is the limit itself, and after that 0.
    return size * 2 < PACK_FILE_MAX_WORK ? size * 2 : PACK_FILE_MAX_WORK;
}

// Imports `root` into a new work buffer of at least `size` bytes; a buffer that proves too small
// is doubled, up to PACK_FILE_MAX_WORK. The buffer (free it) and its size, or null with the size
// of the last attempt.
void *import_grow(const pack_def *def, json_object *root, int64_t *size, int64_t *data_len,
                  const char **step) {
    // Each attempt imports the same tree from the start into a fresh buffer; nothing is carried
    // over from a failed one. A starting size at or above the limit gets exactly one attempt.
    for (;;) {
        void *buf = std::malloc(static_cast<size_t>(*size));
        if (!buf) {
            *step = "malloc";
            return nullptr;
        }
        int64_t r = pack_import_from_json(def, root, buf, *size);
        if (r > 0) {
            *data_len = r;
            return buf;
        }
        std::free(buf);
        // Only PACK_ERR_IMPORT is taken as a sign of a small buffer. Any other result that is not
        // positive ends the loop at once, while a lasting PACK_ERR_IMPORT is retried up to the
        // limit.
        int64_t next = r == PACK_ERR_IMPORT ? grow(*size) : 0;
        if (!next) {
            *step = "pack_import_from_json";
            return nullptr;
        }
        *size = next;
    }
}

// Starting size of a work buffer: a + b + c without wrapping (a huge estimate is still tried once).
int64_t work_size(int64_t a, int64_t b, int64_t c) {
    const uint64_t s = uint64_t(a) + uint64_t(b) + uint64_t(c);
    // The cap leaves headroom for the signed arithmetic done on sizes later, such as adding 32
    // when trimming.
    return s > uint64_t(INT64_MAX / 4) ? INT64_MAX / 4 : static_cast<int64_t>(s);
}

// Returns the record in a buffer of its size + 32 bytes when that is smaller than the work buffer;
// otherwise (or when trimming fails) the work buffer itself. `*buffer` is cleared: ownership
// passes to the result.
void *pack_file__try_trim(const pack_def *def, int64_t data_len, void **buffer, int64_t buf_size) {
    void *work = *buffer;
    *buffer = nullptr;
    // A 100-byte record in a 1000-byte buffer moves to one of 132 bytes; in a buffer of 132 or
    // less it stays where it is.
    if (data_len + 32 >= buf_size) return work;
    void *small = std::malloc(static_cast<size_t>(data_len + 32));
    if (small && pack_copy(def, small, small, data_len + 32, 0, work, work) >= 0) {
        std::free(work);
        return small;
    }
    MLOG_T(2,
           "warn: pack_file__try_trim(def[%p{%s:%08x}], data_len[%ld], buf[%p{%p}], buf_size[%ld]) failed "
           "when try to "
           "trim buffer[%p{%ld}] to [%ld]. %s:%d\n",
           static_cast<const void *>(def), nm(def), sig(def), static_cast<long>(data_len),
           static_cast<void *>(buffer), work, static_cast<long>(buf_size), work, static_cast<long>(buf_size),
           static_cast<long>(data_len + 32), MLOG_AT);
    // `small` is null when its malloc failed, which free accepts. Trimming only saves memory, so
    // failing at it still yields the full record.
    std::free(small);
    return work;
}

}  // namespace

#define LOAD_TEXT_HEAD "[%s] err: pack_file_load_json_text(def[%p{%s:%08x}], text_len[%ld], text[%*.*s]) "
// Expands to the arguments of LOAD_TEXT_HEAD in the order of its format and uses the locals `def`,
// `text_len` and `text` of the enclosing function. Head and arguments have to be changed together.
#define LOAD_TEXT_ARGS                                                                               \
    mtime_to_str(0), static_cast<const void *>(def), nm(def), sig(def), static_cast<long>(text_len), \
        cut(text ? text_len : 0, 64), cut(text ? text_len : 0, 64), s_or_empty(text)

// Accepts a bare `{...}` or `name({...})` and returns a new record, or null after logging the
// failed step. The scans are bounded by `text_len`, so the text need not be terminated.
void *pack_file_load_json_text(const pack_def *def, int64_t text_len, const char *text) {
    if (!def || text_len <= 0 || !text || !text[0]) {
        MLOG(1, LOAD_TEXT_HEAD "failed with invalid param. %s:%d\n", LOAD_TEXT_ARGS, MLOG_AT);
        return nullptr;
    }
    auto fail_step = [&](const char *step) {
        MLOG(1, LOAD_TEXT_HEAD "failed when %s(). %s:%d\n", LOAD_TEXT_ARGS, step, MLOG_AT);
        return nullptr;
    };
    const char *close = nullptr, *open = nullptr;
    // Searching from the end finds the outermost closing brace and skips whatever trails it, such
    // as `)` or a newline.
    for (const char *p = text + text_len; p > text;) {
        if (*--p == '}') {
            close = p;
            break;
        }
    }
    // Only the part before the closing brace is searched, so `}{` counts as having no object.
    if (close) open = static_cast<const char *>(std::memchr(text, '{', static_cast<size_t>(close - text)));
    if (!open) return fail_step("load-json-text");
    // name({...}): the name, when there is one, must be the definition's.
    const char *paren = nullptr;
    for (const char *p = open; p > text;) {
        if (*--p == '(') {
            paren = p;
            break;
        }
    }
    // A parenthesis at the very start means an empty name, which is not compared. Otherwise
    // everything before it must equal the name exactly: `cfg ({...})` does not match a definition
    // called cfg, as the space makes the length 4 instead of 3.
    if (paren && paren > text) {
        const int64_t n = paren - text;
        if (static_cast<uint64_t>(n) != def->name.len || std::memcmp(text, def->name.data, size_t(n)) != 0) {
            MLOG(1, LOAD_TEXT_HEAD "name[%*.*s] not match def[%p{%s:%08x}]. %s:%d\n", LOAD_TEXT_ARGS,
                 cut(n, 64), cut(n, 64), text, static_cast<const void *>(def), nm(def), sig(def), MLOG_AT);
            return nullptr;
        }
    }
    // Both braces are included. In `cfg({"a":1})` the opening one is at offset 4 and the closing
    // one at 10, so 7 bytes are decoded.
    json_ptr root(json_decode(static_cast<uint64_t>(close - open + 1), open));
    if (!root) return fail_step("json_decode");
    // A first guess only, since import_grow enlarges it: 1000 bytes of text and a definition size
    // of 200 start at 3000 + 200 + 256 = 3456.
    int64_t size =
        work_size(text_len * 3 > text_len ? text_len * 3 : text_len, static_cast<int64_t>(def->size), 256);
    int64_t data_len = 0;
    const char *step = nullptr;
    void *buf = import_grow(def, root.get(), &size, &data_len, &step);
    // Releases the tree before the trim allocates its second buffer, which keeps the peak memory
    // lower.
    root.reset();
    if (!buf) return fail_step(std::strcmp(step, "malloc") == 0 ? "tmp_buf-malloc" : step);
    return pack_file__try_trim(def, data_len, &buf, size);
}

// The caller owns the returned record. A failure while parsing is logged twice, first by
// pack_file_load_json_text with the text and then here with the file name.
void *pack_file_load_json(const pack_def *def, const char *file) {
    if (!def || !file || !*file) {
        MLOG_T(1, "err: pack_file_load_json(def[%p{%s:%08x}], file[%s]) failed with invalid param. %s:%d\n",
               static_cast<const void *>(def), nm(def), sig(def), s_or_empty(file), MLOG_AT);
        return nullptr;
    }
    int64_t len = 0;
    char *text = file_load(file, &len, 0);
    if (!text) {
        MLOG_T(1, "err: pack_file_load_json(def[%p{%s:%08x}], file[%s]) failed when %s(). %s:%d\n",
               static_cast<const void *>(def), nm(def), sig(def), file, "file_load", MLOG_AT);
        return nullptr;
    }
    void *rec = pack_file_load_json_text(def, len, text);
    // Released before the result is tested, so that success and failure both give the text back.
    file_unload(text);
    if (!rec) {
        MLOG_T(1, "err: pack_file_load_json(def[%p{%s:%08x}], file[%s]) failed when %s(). %s:%d\n",
               static_cast<const void *>(def), nm(def), sig(def), file, "pack_file_load_json_text", MLOG_AT);
    }
    return rec;
}

namespace {

// Parses the schema and finds the definition; the list and tree go when the holder does.
struct schema_def {
    xml_node *root = nullptr;
    pack_def_list *list = nullptr;
    pack_def *def = nullptr;
    const char *step = nullptr;  // the failed step, null on success
    // Stops at the first step that fails and leaves the later pointers null. Both arguments must
    // be non-null, which the callers check beforehand. `def` is looked up in the list and is not
    // released separately, so it may be used only while the holder lives.
    schema_def(const char *def_xml, const char *def_name) {
        if (!(root = xml_create(def_xml))) {
            step = "xml_create";
        } else if (!(list = pack_def_list_create(root))) {
            step = "pack_def_list_create";
        } else if (!(def = pack_def_get(list, std::strlen(def_name), def_name))) {
            step = "pack_def_get";
        }
    }
    ~schema_def() {
        // The list was built from the tree, so they are released in reverse order of creation.
        pack_def_list_destroy(list);
        if (root) xml_destroy(root);
    }
};

}  // namespace

void *pack_file_load_json2(const char *def_xml, const char *def_name, const char *file) {
#define LOAD2_HEAD "[%s] err: pack_file_load_json2(def_xml[%*.*s], def_name[%s], file[%s]) "
#define LOAD2_ARGS                                                                                       \
    mtime_to_str(0), cut(def_xml ? int64_t(std::strlen(def_xml)) : 0, 32),                               \
        cut(def_xml ? int64_t(std::strlen(def_xml)) : 0, 32), s_or_empty(def_xml), s_or_empty(def_name), \
        s_or_empty(file)
    if (!def_xml || !def_name || !file || !*file) {
        MLOG(1, LOAD2_HEAD "failed with invalid param. %s:%d\n", LOAD2_ARGS, MLOG_AT);
        return nullptr;
    }
    schema_def s(def_xml, def_name);
    void *rec = nullptr;
    const char *step = s.step;
    // The definition is used only when the schema steps succeeded; otherwise `step` already names
    // the failure and the file is not opened.
    if (!step && !(rec = pack_file_load_json(s.def, file))) step = "pack_file_load_json";
    if (step) MLOG(1, LOAD2_HEAD "failed when %s(). %s:%d\n", LOAD2_ARGS, step, MLOG_AT);
    return rec;
#undef LOAD2_HEAD
#undef LOAD2_ARGS
}

// Takes the pointer exactly as a load function returned it, since it goes straight to free. Null
// is allowed, and the result is 0 in either case.
int64_t pack_file_unload(void *record) {
    std::free(record);
    return 0;
}

int64_t pack_file_save_json(const pack_def *def, const void *record, const char *file) {
#define SAVE_HEAD "[%s] err: pack_file_save_json(def[%p{%s:%08x}], data[%p], file[%s]) "
#define SAVE_ARGS mtime_to_str(0), static_cast<const void *>(def), nm(def), sig(def), record, s_or_empty(file)
    if (!def || !record || !file || !*file) {
        MLOG(1, SAVE_HEAD "failed with invalid param. %s:%d\n", SAVE_ARGS, MLOG_AT);
        return -1;
    }
    // `err` is 0 for steps that report no system error; the message then carries the text strerror
    // has for 0.
    auto fail_step = [&](const char *step, int err) {
        MLOG(1, SAVE_HEAD "failed when %s() with syserr[%s]. %s:%d\n", SAVE_ARGS, step, std::strerror(err),
             MLOG_AT);
        return -1;
    };
    const int64_t need = pack_calc_size(def, record);
    if (need < 0) return fail_step("pack_calc_size", 0);
    // The starting size is twice the record plus 4096, so a record of 1000 bytes begins with 6096.
    int64_t size = work_size(need, need, 4096);
    // A definition that cannot be written at all fails at once instead of growing the buffer.
    const bool writable = def->kind == PACK_KIND_STRUCT && def->field_counts;
    for (;;) {
        char *buf = static_cast<char *>(std::malloc(static_cast<size_t>(size)));
        if (!buf) return fail_step("malloc", errno);
        int64_t len = pack_export_as_json(def, record, buf, size);
        if (len > 0) {
            // Temporary file, flushed, renamed over the old one: a failure anywhere keeps the old
            // file whole.
            errno = 0;
            int64_t r = file_save(file, buf, len, 0);
            // Saved before free and the logging, either of which may change errno.
            int err = errno;
            std::free(buf);
            return r ? fail_step("file_save", err) : 0;
        }
        std::free(buf);
        // The export result does not tell a small buffer from another failure here, so a writable
        // definition is retried with larger buffers until the limit is reached.
        int64_t next = writable ? grow(size) : 0;
        if (!next) return fail_step("pack_export_as_json", 0);
        size = next;
    }
#undef SAVE_HEAD
#undef SAVE_ARGS
}

int64_t pack_file_save_json2(const char *def_xml, const char *def_name, const void *record,
                             const char *file) {
#define SAVE2_HEAD "[%s] err: pack_file_save_json2(def_xml[%*.*s], def_name[%s], file[%s]) "
#define SAVE2_ARGS                                                                                       \
    mtime_to_str(0), cut(def_xml ? int64_t(std::strlen(def_xml)) : 0, 32),                               \
        cut(def_xml ? int64_t(std::strlen(def_xml)) : 0, 32), s_or_empty(def_xml), s_or_empty(def_name), \
        s_or_empty(file)
    if (!def_xml || !def_name || !record || !file || !*file) {
        MLOG(1, SAVE2_HEAD "failed with invalid param. %s:%d\n", SAVE2_ARGS, MLOG_AT);
        return -1;
    }
    schema_def s(def_xml, def_name);
    const char *step = s.step;
    // pack_file_save_json returns 0 on success, so a nonzero value is the failure here.
    if (!step && pack_file_save_json(s.def, record, file)) step = "pack_file_save_json";
    if (step) {
        MLOG(1, SAVE2_HEAD "failed when %s(). %s:%d\n", SAVE2_ARGS, step, MLOG_AT);
        return -1;
    }
    return 0;
#undef SAVE2_HEAD
#undef SAVE2_ARGS
}

// Returns the length of the JSON written to `buf`, -1 for invalid parameters, -4 for incompatible
// definitions and -2 when any later step fails. The caller's buffer has a fixed size; only the
// intermediate record's buffer grows.
int64_t pack_file_json_convert(const pack_def *def, int64_t json_len, const char *json,
                               const pack_def *to_def, int64_t buf_size, char *buf,
                               int64_t loose_compatible) {
#define CONVERT_HEAD                                                                                       \
    "[%s] err: pack_file_json_convert(def[%p{%s:%08x}], json_len[%ld], json[%*.*s], to_def[%p{%s:%08x}], " \
    "buf_size[%ld], buf[%p], loose_compatible[%ld]) "
#define CONVERT_ARGS                                                                                 \
    mtime_to_str(0), static_cast<const void *>(def), nm(def), sig(def), static_cast<long>(json_len), \
        cut(json ? json_len : 0, 32), cut(json ? json_len : 0, 32), s_or_empty(json),                \
        static_cast<const void *>(to_def), nm(to_def), sig(to_def), static_cast<long>(buf_size),     \
        static_cast<void *>(buf), static_cast<long>(loose_compatible)
    if (!def || json_len <= 0 || !json || !to_def || buf_size <= 0 || !buf) {
        MLOG(1, CONVERT_HEAD "invalid param. %s:%d\n", CONVERT_ARGS, MLOG_AT);
        return -1;
    }
    // Has to come before the conversion, because the record is laid out by `def` and then read
    // through `to_def`.
    if (pack_def_compatible(def, to_def, loose_compatible) != 0) {
        MLOG(1, CONVERT_HEAD "type incompatible. %s:%d\n", CONVERT_ARGS, MLOG_AT);
        return -4;
    }
    auto fail_step = [&](const char *step, int64_t size) {
        MLOG(1, CONVERT_HEAD "%s(%ld) buf failed. %s:%d\n", CONVERT_ARGS, step, static_cast<long>(size),
             MLOG_AT);
        return -2;
    };
    // The text goes to the decoder whole, so the `name({...})` form is not unwrapped as it is when
    // loading.
    json_ptr root(json_decode(static_cast<uint64_t>(json_len), json));
    if (!root) return fail_step("json_decode", json_len);
    // A definition size of 200 and 1000 bytes of JSON start at 200 + 2000 + 4096 = 6296.
    int64_t size =
        work_size(static_cast<int64_t>(def->size), json_len * 2 > json_len ? json_len * 2 : json_len, 4096);
    int64_t data_len = 0;
    const char *step = nullptr;
    void *work = import_grow(def, root.get(), &size, &data_len, &step);
    root.reset();
    // import_grow leaves the size of its last attempt in `size`, so the message shows the size
    // that failed and not the first guess.
    if (!work) return fail_step(std::strcmp(step, "malloc") == 0 ? "alloc" : step, size);
    int64_t len = pack_export_as_json(to_def, work, buf, buf_size);
    // Freed before the length is tested, so a failed export releases the record as well.
    std::free(work);
    if (len <= 0) return fail_step("pack_export_as_json", buf_size);
    return len;
#undef CONVERT_HEAD
#undef CONVERT_ARGS
}
