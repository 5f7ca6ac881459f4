// The box tree: nodes, the reader of existing files and the decoder-configuration getters.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "mcore/printf_ex.h"
#include "mmp4/mp4_bytes.h"
#include "mmp4/mp4_lib.h"

// Turns the boxes of an MP4 file into a tree of mp4_box nodes and extracts AAC and H.264 decoder
// settings from it. Siblings form a circular doubly linked ring: the parent's child points at the
// first, the first's prev is the last, and count bounds a walk. mp4_parse_file reads top-level
// headers from the stream, loads a moov whole into memory and hands it to table-driven level
// parsers, which recurse down to stbl. The two getters then search the finished tree and copy what
// they find into separate rings, so their results do not depend on the tree staying alive. On
// failure, nodes and records already linked stay where they are, for the owner to release.
PRINTF_EX_MODULE("lib.mlib.mmp4.mp4_tree");

using namespace mp4_bytes;

// ---- node model ---------------------------------------------------------------------------

long new_box(mp4_box **out, mp4_box *parent, const char *type, int full) {
    // The parent pointer is stored, but the node is not put in the parent's ring; mp4_box_append
    // does that. Until then it must be freed directly, since mp4_box_destroy would try to unlink
    // it.
    if (!out || !type) return MP4_ERR_PARAM;
    auto *b = static_cast<mp4_box *>(std::calloc(1, sizeof(mp4_box)));
    if (!b) {
        MLOG_T(1, "err: new_box() failed because calloc memory failed. %s:%d.\n", MLOG_AT);
        return MP4_ERR_MEM;
    }
    // Exactly four bytes are copied, so callers may pass a pointer straight into a file buffer
    // with no terminator after the type.
    std::memcpy(b->type, type, 4);
    // The starting size is the header alone: 8 bytes for size and type, plus 4 for version and
    // flags in a full box.
    b->size = full ? 12 : 8;
    b->parent = parent;
    *out = b;
    return 0;
}

// Adds the node as last child in constant time, because the first child's prev already is the
// last. With children A and B, adding C gives A, B, C and back to A. The node must not be in
// another ring, as its old neighbours would still point at it.
long mp4_box_append(mp4_box *parent, mp4_box *node) {
    if (!parent || !node) return MP4_ERR_PARAM;
    node->parent = parent;
    if (!parent->child) {
        // An only child is linked to itself, so the ring code needs no null checks and
        // mp4_box_unlink can recognise the last remaining child.
        node->prev = node->next = node;
        parent->child = node;
    } else {
        mp4_box *first = parent->child, *last = first->prev;
        node->prev = last;
        node->next = first;
        last->next = node;
        first->prev = node;
    }
    ++parent->count;
    return 0;
}

// Detaches a node without freeing it; the caller owns it and its subtree afterwards. A node with a
// parent set must really be in that parent's ring, because its neighbours are dereferenced here.
long mp4_box_unlink(mp4_box *node) {
    if (!node || !node->parent) return MP4_ERR_PARAM;
    mp4_box *p = node->parent;
    if (node->next == node) {
        p->child = nullptr;
    } else {
        node->prev->next = node->next;
        node->next->prev = node->prev;
        // When the first child leaves, its successor becomes the first, so the remaining children
        // keep their order.
        if (p->child == node) p->child = node->next;
    }
    node->prev = node->next = nullptr;
    node->parent = nullptr;
    --p->count;
    return 0;
}

// Looks at direct children only and returns the first match, so a later sibling of the same type
// has to be found by walking the ring.
mp4_box *mp4_box_find(const mp4_box *parent, const char *type) {
    if (!parent || !type) return nullptr;
    mp4_box *c = parent->child;
    // The ring has no null end, so count is what stops the search; the test of c covers a parent
    // without children.
    for (int64_t i = 0; c && i < parent->count; ++i, c = c->next)
        if (std::memcmp(c->type, type, 4) == 0) return c;
    return nullptr;
}

// Empties a node but does not free the node itself, which suits a box that will go on being used;
// mp4_box_destroy frees it too. Recursion goes as deep as the tree.
void mp4_box_release_tree(mp4_box *box) {
    if (!box) return;
    while (box->child) {
        mp4_box *c = box->child;
        // Unlinking before the free moves child on to the next sibling, so the loop never reads
        // freed memory and ends when the last child is gone.
        mp4_box_unlink(c);
        mp4_box_release_tree(c);
        std::free(c);
    }
    box->count = 0;
    std::free(box->data);
    box->data = nullptr;
    box->data_cap = 0;
}

// Takes the node out of its parent's ring first, so that no sibling or parent is left pointing at
// freed memory. Null is accepted.
void mp4_box_destroy(mp4_box *box) {
    if (!box) return;
    if (box->parent) mp4_box_unlink(box);
    mp4_box_release_tree(box);
    std::free(box);
}

// ---- reading --------------------------------------------------------------------------------

long mp4_read_box(mp4_box *parent, const char *type, const uint8_t *box, uint64_t box_size, int keep) {
    // Adds one node for a box that starts at its header. With keep set, the bytes after the
    // 12-byte full header are copied and the real size is recorded. Without it nothing is read
    // through the box pointer, and the node's size stays at 8 whatever box_size says.
    if (!parent || !type || !box || !box_size) return MP4_ERR_PARAM;
    // Version and flags occupy bytes 8 to 11, and box_size - 12 is unsigned: a size of 10 would
    // wrap to a huge length.
    if (keep && box_size < 12) return MP4_ERR_SIZE;
    mp4_box *node = nullptr;
    long rc = new_box(&node, parent, type, keep);
    if (rc) return rc;
    if (keep) {
        node->version_flags = be_get32(box + 8);
        const uint64_t n = box_size - 12;
        // A full box of exactly 12 bytes has no payload; data then stays null, which payload_len
        // reports as zero.
        if (n) {
            node->data = static_cast<uint8_t *>(std::malloc(n));
            if (!node->data) {
                MLOG_T(1, "err: mp4_fill_box() failed when %s(). %s:%d.\n", "malloc", MLOG_AT);
                // The node is not in the ring yet, so a plain free is enough and the parent is
                // unchanged.
                std::free(node);
                return MP4_ERR_MEM;
            }
            std::memcpy(node->data, box + 12, n);
            node->data_cap = n;
        }
        node->size = box_size;
    }
    mp4_box_append(parent, node);
    return 0;
}

namespace {

// What to do with a child box: act_payload keeps its bytes after the full header, act_node records
// only that it was there, act_parse adds a node and descends into the content, and act_skip leaves
// no trace in the tree.
enum box_action { act_payload, act_node, act_parse, act_skip };

// One row of a level's table. The parse pointer must be set for act_parse, because parse_level
// calls it unchecked; the other actions ignore it.
struct level_entry {
    const char *type;
    box_action action;
    long (*parse)(mp4_box *, const uint8_t *, uint64_t);
};

// Boxes marked act_skip here vanish from the tree, whereas a printable type missing from the table
// is still kept as an empty node. Adding a row therefore changes what a tree looks like after
// reading.
const level_entry moov_table[] = {
    {"mvhd", act_payload, nullptr}, {"trak", act_parse, mp4_trak_parse}, {"mvex", act_skip, nullptr},
    {"ipmc", act_skip, nullptr},    {"iods", act_skip, nullptr},         {"udta", act_skip, nullptr},
    {"hnti", act_skip, nullptr},    {"hinf", act_skip, nullptr},         {"free", act_skip, nullptr},
    {"meta", act_skip, nullptr},
};
// Declared ahead because trak_table needs its address, while its definition further down needs
// edts_table and parse_level.
long edts_parse(mp4_box *parent, const uint8_t *content, uint64_t content_len);
// Unlike in moov_table, udta is recorded here, though as a bare node: its content is neither
// stored nor parsed.
const level_entry trak_table[] = {
    {"tkhd", act_payload, nullptr},      {"tref", act_payload, nullptr}, {"edts", act_parse, edts_parse},
    {"mdia", act_parse, mp4_mdia_parse}, {"udta", act_node, nullptr},    {"hnti", act_node, nullptr},
    {"hinf", act_node, nullptr},         {"meta", act_payload, nullptr}, {"tapt", act_skip, nullptr},
};
const level_entry edts_table[] = {
    {"elst", act_payload, nullptr},
};
const level_entry mdia_table[] = {
    {"mdhd", act_payload, nullptr},
    {"hdlr", act_payload, nullptr},
    {"minf", act_parse, mp4_minf_parse},
};
// dinf becomes a node without children, so the data references inside it are not available from a
// parsed tree.
const level_entry minf_table[] = {
    {"vmhd", act_payload, nullptr}, {"smhd", act_payload, nullptr}, {"hmhd", act_payload, nullptr},
    {"nmhd", act_payload, nullptr}, {"dinf", act_node, nullptr},    {"stbl", act_parse, mp4_stbl_parse},
    {"hdlr", act_skip, nullptr},
};
// Each listed type is a full box kept as raw bytes. The decoder-configuration getters depend on
// the stsd payload stored this way, with its entry count in the first four bytes.
const level_entry stbl_table[] = {
    {"stsd", act_payload, nullptr}, {"stts", act_payload, nullptr}, {"ctts", act_payload, nullptr},
    {"stsc", act_payload, nullptr}, {"stsz", act_payload, nullptr}, {"stz2", act_payload, nullptr},
    {"stco", act_payload, nullptr}, {"co64", act_payload, nullptr}, {"stss", act_payload, nullptr},
    {"stsh", act_payload, nullptr}, {"padb", act_payload, nullptr}, {"stdp", act_payload, nullptr},
    {"sdtp", act_payload, nullptr}, {"sbgp", act_payload, nullptr}, {"subs", act_payload, nullptr},
};

// A type outside a level's table is kept as an opaque node (no payload, content not read) when
// it reads as a box type: four printable characters, or the copyright sign that metadata types
// start with. Anything else (zero bytes of a header never written, garbage) is refused.
bool opaque_type(const uint8_t *t) {
    // The bytes A9 6E 61 6D pass, as does "abcd"; four zero bytes fail on the first.
    for (int i = 0; i < 4; ++i)
        if ((t[i] < 0x20 || t[i] > 0x7E) && t[i] != 0xA9) return false;
    return true;
}

template <size_t N>
const level_entry *lookup(const level_entry (&table)[N], const uint8_t *type) {
    // A null result means that the type is not in the table; parse_level then decides between an
    // opaque node and a refusal.
    for (const auto &e : table)
        if (std::memcmp(e.type, type, 4) == 0) return &e;
    return nullptr;
}

// Selects only the wording of the log messages; what is accepted at a level comes from the table
// passed beside it. The edit list level shares the messages of trak.
enum level_id { lv_moov, lv_trak, lv_edts, lv_mdia, lv_minf, lv_stbl };

// Logs the level's own message for a type outside its table, or for a failed step.
void log_unknown(level_id lv, const uint8_t *t) {
    const char *s = reinterpret_cast<const char *>(t);
    switch (lv) {
        case lv_moov:
            MLOG_T(1, "err: mp4_moov_parse() failed because can not recognized atom type[%*.*s]. %s:%d.\n", 4,
                   4, s, MLOG_AT);
            break;
        case lv_trak:
        case lv_edts:
            MLOG_T(1, "err: mp4_trak_parse() failed when look up type:%*.*s. %s:%d.\n", 4, 4, s, MLOG_AT);
            break;
        case lv_mdia:
            MLOG_T(1, "err: mp4_mdia_parse() failed because can not recognized atom type [%*.*s]. %s:%d.\n",
                   4, 4, s, MLOG_AT);
            break;
        case lv_minf:
            MLOG_T(1,
                   "err: mp4_minf_parse() failed because can not be recognized atom type[%*.*s] . %s:%d.\n",
                   4, 4, s, MLOG_AT);
            break;
        case lv_stbl:
            MLOG_T(1, "err: mp4_stbl_parse() failed. %s:%d.\n", MLOG_AT);
            break;
    }
}

// A failure deep in the tree is logged again at each level on the way out, so one bad stbl box
// also yields lines for minf, mdia, trak and moov, all carrying the same code.
void log_step(level_id lv, long rc) {
    switch (lv) {
        case lv_moov:
            MLOG_T(1, "err: mp4_moov_parse() failed with ret_code=[%ld]. %s:%d.\n", rc, MLOG_AT);
            break;
        case lv_trak:
        case lv_edts:
            MLOG_T(1, "err: mp4_trak_parse() failed with ret_code=[%ld]. %s:%d.\n", rc, MLOG_AT);
            break;
        case lv_mdia:
            MLOG_T(1, "err: mp4_mdia_parse() failed with ret_code=[%ld]. %s:%d.\n", rc, MLOG_AT);
            break;
        case lv_minf:
            MLOG_T(1, "err: mp4_minf_parse() failed with ret_code=[%ld]. %s:%d.\n", rc, MLOG_AT);
            break;
        case lv_stbl:
            MLOG_T(1, "err: mp4_stbl_parse() failed. %s:%d.\n", MLOG_AT);
            break;
    }
}

// One container level. Child sizes come from the file: each must cover its own header (and a
// full box header when its payload is kept) and stay inside the content, so that no read goes
// past the content and the walk always advances.
template <size_t N>
long parse_level(level_id lv, const level_entry (&table)[N], mp4_box *parent, const uint8_t *content,
                 uint64_t content_len) {
    // An empty container is refused here: a trak of 8 bytes passes content_len 0 and fails the
    // whole parse with MP4_ERR_PARAM.
    if (!parent || !content || content_len < 8) return MP4_ERR_PARAM;
    uint64_t pos = 0;
    while (pos < content_len) {
        const uint64_t left = content_len - pos;
        // One to seven stray bytes after the last child cannot hold a header and are an error, not
        // padding.
        if (left < 8) {
            log_step(lv, MP4_ERR_SIZE);
            return MP4_ERR_SIZE;
        }
        const uint8_t *p = content + pos;
        const uint64_t size = be_get32(p);
        const level_entry *e = lookup(table, p + 4);
        // The type is judged before the size, so a zeroed header is reported as MP4_ERR_TYPE and
        // not as a bad size.
        if (!e && !opaque_type(p + 4)) {
            log_unknown(lv, p + 4);
            return MP4_ERR_TYPE;
        }
        // Stands in for a missing row, so that unlisted types go through the same size check and
        // switch as listed ones. Its type string is not read.
        static const level_entry opaque{"", act_node, nullptr};
        if (!e) e = &opaque;
        // With 20 bytes left, a size of 24 is refused, and so is 10 for a payload box. Sizes 0 and
        // 1, which the format uses for "to the end" and "64-bit size follows", are refused inside
        // a moov as well.
        if (size < 8 || size > left || (e->action == act_payload && size < 12)) {
            log_step(lv, MP4_ERR_SIZE);
            return MP4_ERR_SIZE;
        }
        long rc = 0;
        const char *type = reinterpret_cast<const char *>(p + 4);
        switch (e->action) {
            case act_payload:
                rc = mp4_read_box(parent, type, p, size, 1);
                break;
            case act_node:
                rc = mp4_read_box(parent, type, p, size, 0);
                break;
            case act_parse:
                rc = mp4_read_box(parent, type, p, size, 0);
                // mp4_read_box has just appended the node, so the first child's prev is that node.
                // The parser gets the content without the 8-byte header.
                if (!rc) rc = e->parse(parent->child->prev, p + 8, size - 8);
                break;
            case act_skip:
                break;
        }
        if (rc) {
            log_step(lv, rc);
            return rc;
        }
        pos += size;
    }
    return 0;
}

// The edit list of a track (only its "elst" is kept).
long edts_parse(mp4_box *parent, const uint8_t *content, uint64_t content_len) {
    return parse_level(lv_edts, edts_table, parent, content, content_len);
}

}  // namespace

long mp4_moov_parse(mp4_box *parent, const uint8_t *content, uint64_t content_len) {
    return parse_level(lv_moov, moov_table, parent, content, content_len);
}
long mp4_trak_parse(mp4_box *parent, const uint8_t *content, uint64_t content_len) {
    return parse_level(lv_trak, trak_table, parent, content, content_len);
}
long mp4_mdia_parse(mp4_box *parent, const uint8_t *content, uint64_t content_len) {
    return parse_level(lv_mdia, mdia_table, parent, content, content_len);
}
long mp4_minf_parse(mp4_box *parent, const uint8_t *content, uint64_t content_len) {
    return parse_level(lv_minf, minf_table, parent, content, content_len);
}
long mp4_stbl_parse(mp4_box *parent, const uint8_t *content, uint64_t content_len) {
    return parse_level(lv_stbl, stbl_table, parent, content, content_len);
}

namespace {

// Top-level types that are passed over without a node, except moov, which is parsed. Other
// printable types are recorded under the root.
const char *const file_table[] = {"ftyp", "pdin", "moov", "moof", "mfra",
                                  "mdat", "free", "skip", "meta", "wide"};

bool in_file_table(const uint8_t *t) {
    for (const char *e : file_table)
        if (std::memcmp(e, t, 4) == 0) return true;
    return false;
}

// Bytes from the current position to the end of the file; -1 when the stream cannot tell.
int64_t bytes_left(FILE *fp) {
    // The position is put back after the jump to the end, since the caller goes on reading from
    // it. This needs a seekable stream.
    const off_t pos = ftello(fp);
    if (pos < 0 || fseeko(fp, 0, SEEK_END) != 0) return -1;
    const off_t end = ftello(fp);
    if (fseeko(fp, pos, SEEK_SET) != 0) return -1;
    return end > pos ? end - pos : 0;
}

}  // namespace

long mp4_parse_file(mp4_file *file) {
    if (!file || !file->root || !file->fp) {
        MLOG_T(1, "mp4_parse_file() failed with bad param reader->root[%p], reader->fp[%p]. %s:%d\n",
               file ? static_cast<void *>(file->root) : nullptr,
               file ? static_cast<void *>(file->fp) : nullptr, MLOG_AT);
        return MP4_ERR_PARAM;
    }
    // Reading starts at the stream's current position; there is no rewind here.
    FILE *fp = file->fp;
    for (;;) {
        uint8_t hdr[8];
        const size_t got = std::fread(hdr, 1, 8, fp);
        // No bytes at a box boundary is the normal end of the file. A file without a moov
        // therefore also returns 0, and it is the getters that report the missing box.
        if (got == 0) return 0;
        if (got < 8) {
            MLOG_T(1, "mp4_parse_file() failed because read data from file error. %s:%d.\n", MLOG_AT);
            return MP4_ERR_SIZE;
        }
        const uint64_t size = be_get32(hdr);
        const bool known = in_file_table(hdr + 4);
        if (!known && !opaque_type(hdr + 4)) {
            MLOG_T(1, "err: mp4_parse_file() failed because can not find out type[%*.*s]. %s:%d.\n", 4, 4,
                   reinterpret_cast<const char *>(hdr + 4), MLOG_AT);
            return MP4_ERR_TYPE;
        }
        // Size 1 means that a 64-bit size follows the type. It is honoured for mdat only; in
        // another box it falls to the size check below.
        if (std::memcmp(hdr + 4, "mdat", 4) == 0 && size == 1) {
            uint8_t big[8];
            if (std::fread(big, 1, 8, fp) != 8) {
                // A short read at the end of the file need not set errno, so EIO replaces a zero
                // that the caller would take for success. System errors are returned as plain
                // errno values, beside the MP4_ERR codes.
                const int e = errno ? errno : EIO;
                MLOG_T(1, "err: mp4_parse_file() failed when read data from file with syserr[%s]. %s:%d.\n",
                       std::strerror(e), MLOG_AT);
                return e;
            }
            const uint64_t big_size = be_get64(big);
            // A 64-bit size below its own 16-byte header would step backwards (and loop).
            if (big_size < 16 || big_size - 16 > static_cast<uint64_t>(INT64_MAX)) {
                MLOG_T(1, "err: mp4_parse_file() failed because mdat size[%llu] is not correct. %s:%d.\n",
                       static_cast<unsigned long long>(big_size), MLOG_AT);
                return MP4_ERR_SIZE;
            }
            // Sixteen bytes of the box are already consumed, so a size of 4096 moves 4080 bytes
            // on, to the next header.
            if (fseeko(fp, static_cast<off_t>(big_size - 16), SEEK_CUR) != 0) {
                const int e = errno;
                MLOG_T(1,
                       "err: mp4_parse_file() failed when seek to position[%lld] with syserr[%s]. %s:%d.\n",
                       static_cast<long long>(big_size - 16), std::strerror(e), MLOG_AT);
                return e;
            }
            continue;
        }
        // An mdat of size 0 runs to the end of the file (a file whose writer has not completed it):
        // nothing follows.
        if (std::memcmp(hdr + 4, "mdat", 4) == 0 && size == 0) return 0;
        // Size 0 of any other box and sizes below the header are not provided for: they would loop
        // on the same header.
        if (size < 8) {
            MLOG_T(
                1,
                "err: mp4_parse_file() failed because box size[%llu] of type[%*.*s] is not correct. %s:%d.\n",
                static_cast<unsigned long long>(size), 4, 4, reinterpret_cast<const char *>(hdr + 4),
                MLOG_AT);
            return MP4_ERR_SIZE;
        }
        if (std::memcmp(hdr + 4, "moov", 4) == 0) {
            const int64_t left = bytes_left(fp);
            // The size comes from the file: never allocate for bytes the file does not hold.
            if (left < 0 || size - 8 > static_cast<uint64_t>(left)) {
                MLOG_T(1,
                       "err: mp4_parse_file() failed because moov size[%llu] runs past the end of the file. "
                       "%s:%d.\n",
                       static_cast<unsigned long long>(size), MLOG_AT);
                return MP4_ERR_SIZE;
            }
            // The buffer holds the box with its header, because mp4_read_box expects to be given
            // the start of a box.
            auto *buf = static_cast<uint8_t *>(std::malloc(size));
            if (!buf) {
                MLOG_T(1, "err: mp4_parse_file() failed with ret_code[%ld]. %s:%d.\n",
                       static_cast<long>(MP4_ERR_MEM), MLOG_AT);
                return MP4_ERR_MEM;
            }
            // Steps back over the header already read, so that the buffer starts at the size
            // field. After the read the stream stands just behind the moov, which is why this
            // branch continues without the seek at the bottom of the loop.
            if (fseeko(fp, -8, SEEK_CUR) != 0 || std::fread(buf, 1, size, fp) != size) {
                const int e = errno ? errno : EIO;
                MLOG_T(1, "err: mp4_parse_file() failed with system error no[%d]. %s:%d.\n", e, MLOG_AT);
                std::free(buf);
                return e;
            }
            long rc = mp4_read_box(file->root, "moov", buf, size, 0);
            // An 8-byte moov has no content to walk. Its node is already in the tree when the
            // error is returned.
            if (!rc && size > 8)
                rc = mp4_moov_parse(file->root->child->prev, buf + 8, size - 8);
            else if (!rc)
                rc = MP4_ERR_PARAM;  // a moov with no content
            // Kept payloads were copied into their nodes, so the buffer can go whether or not
            // parsing succeeded.
            std::free(buf);
            if (rc) {
                MLOG_T(1, "err: mp4_parse_file() failed with ret_code[%ld]. %s:%d.\n", rc, MLOG_AT);
                return rc;
            }
            continue;
        }
        if (!known) {
            // Only the 8 header bytes are in memory, so keep must be 0 here: keeping the payload
            // would read far past hdr.
            const long rc = mp4_read_box(file->root, reinterpret_cast<const char *>(hdr + 4), hdr, size, 0);
            if (rc) return rc;
        }
        if (fseeko(fp, static_cast<off_t>(size - 8), SEEK_CUR) != 0) {
            MLOG_T(1, "err mp4_parse_file() failed when seek file position with syserr[%s]. %s:%d.\n",
                   std::strerror(errno), MLOG_AT);
            return MP4_ERR_SEEK;
        }
    }
}

// ---- decoder configurations -----------------------------------------------------------------

namespace {

// Payload length of a node stored with keep; zero for bare nodes, whose data is null.
uint64_t payload_len(const mp4_box *b) {
    return b->data && b->size > 12 ? b->size - 12 : 0;
}

// Handler type of a track (hdlr payload bytes 4..7) via tkhd, mdia and hdlr; rc -8 when one is
// missing, -4 when the hdlr is too short to hold one.
long track_handler(mp4_box *trak, const uint8_t **handler) {
    // The handler pointer returned points into the hdlr node's data and is valid only while that
    // node lives.
    if (!mp4_box_find(trak, "tkhd")) return MP4_ERR_NO_BOX;
    mp4_box *hdlr = path(trak, {"mdia", "hdlr"});
    if (!hdlr) return MP4_ERR_NO_BOX;
    if (payload_len(hdlr) < 8) return MP4_ERR_SIZE;
    *handler = hdlr->data + 4;
    return 0;
}

// Expandable descriptor size: at most 4 bytes of 7 bits, high bit meaning another byte.
// Advances pos; false when the bytes run out before the size ends.
bool read_desc_size(const uint8_t *p, uint64_t end, uint64_t &pos, uint64_t &size) {
    // Each byte adds seven low bits. The bytes 80 80 80 05 give 5, and 81 00 gives 1 * 128 + 0 =
    // 128. After a fourth byte the size is taken as complete even if its high bit is set.
    size = 0;
    for (int i = 0; i < 4; ++i) {
        if (pos >= end) return false;
        const uint8_t b = p[pos++];
        size = (size << 7) | (b & 0x7F);
        if (!(b & 0x80)) return true;
    }
    return true;
}

// Logs the byte found where another tag was expected, or an empty string when pos is already past
// the entry, so nothing beyond it is read.
long aac_bad_tag(const uint8_t *p, uint64_t pos, uint64_t end) {
    const char *t = pos < end ? reinterpret_cast<const char *>(p + pos) : "";
    const int n = pos < end ? 1 : 0;
    MLOG_T(1, "err: mp4_get_aac_configure() failed type %*.*s is not correct. %s:%d.\n", n, n, t, MLOG_AT);
    return MP4_ERR_DESCRIPTOR;
}

// One record from the esds of the mp4a entry at e (entry_len bytes).
long aac_from_entry(const uint8_t *e, uint64_t entry_len, mp4_aac_conf *aac) {
    // Byte 48, the first descriptor tag, must exist; this also covers the type compared at 40 to
    // 43.
    if (entry_len < 49) {
        MLOG_T(
            1,
            "err: mp4_get_aac_configure() failed because length[%ld] of esdecritag is not correct. %s:%d.\n",
            static_cast<long>(entry_len), MLOG_AT);
        return MP4_ERR_DESCRIPTOR;
    }
    if (std::memcmp(e + 40, "esds", 4) != 0) {
        MLOG_T(1, "err: mp4_get_aac_configure() failed when search type 'esds' with %*.*s. %s:%d.\n", 4, 4,
               reinterpret_cast<const char *>(e + 40), MLOG_AT);
        return MP4_ERR_TYPE;
    }
    // Offset 48 is the 8-byte entry header, 28 bytes of audio sample fields, the 8-byte esds
    // header and 4 bytes of version and flags. With one-byte sizes the walk runs: tag 3 at 48, tag
    // 4 at 53, tag 5 at 68, and the two configuration bytes at 70 and 71.
    uint64_t pos = 48, size = 0;
    if (e[pos] == 3) {
        ++pos;
        if (!read_desc_size(e, entry_len, pos, size) || size < 20) {
            MLOG_T(1,
                   "err: mp4_get_aac_configure() failed because length[%ld] of esdecritag is not correct. "
                   "%s:%d.\n",
                   static_cast<long>(size), MLOG_AT);
            return MP4_ERR_DESCRIPTOR;
        }
        pos += 3;  // ES_ID and flags
    } else {
        // Without an ES descriptor, the decoder configuration tag is expected at this fixed
        // offset.
        pos = 51;
    }
    if (pos >= entry_len || e[pos] != 4) return aac_bad_tag(e, pos, entry_len);
    ++pos;
    // Fifteen is the 13 fixed bytes skipped below plus the tag and at least one size byte of the
    // descriptor nested after them.
    if (!read_desc_size(e, entry_len, pos, size) || size < 15) {
        MLOG_T(
            1,
            "err: mp4_get_aac_configure() failed because length[%ld] of MP4DecConfigDescrTag is not correct. "
            "%s:%d.\n",
            static_cast<long>(size), MLOG_AT);
        return MP4_ERR_DESCRIPTOR;
    }
    pos += 13;
    if (pos >= entry_len || e[pos] != 5) return aac_bad_tag(e, pos, entry_len);
    ++pos;
    // The two AudioSpecificConfig bytes must lie inside the descriptor and the entry.
    if (!read_desc_size(e, entry_len, pos, size) || size < 2 || pos + 2 > entry_len) {
        MLOG_T(1,
               "err: mp4_get_aac_configure() failed because length[%ld] of DecSpecificInfoTag is not "
               "correct. %s:%d.\n",
               static_cast<long>(size), MLOG_AT);
        return MP4_ERR_DESCRIPTOR;
    }
    const uint8_t b0 = e[pos], b1 = e[pos + 1];
    // The two configuration bytes live in the same allocation, directly behind the record, so they
    // must not be freed separately.
    auto *r = static_cast<mp4_aac_data *>(std::calloc(1, sizeof(mp4_aac_data) + 2));
    if (!r) {
        MLOG_T(1, "err: mp4_get_aac_configure failed when alloc memory for data. %s:%d.\n", MLOG_AT);
        return MP4_ERR_MEM;
    }
    // The fields are 5, 4 and 4 bits wide and the second straddles the bytes. For 14 08: object
    // type 0x14 >> 3 = 2, rate index (4 << 1) | 0 = 8, which is 16000 Hz, and channels 0x08 >> 3 =
    // 1.
    r->object_type = b0 >> 3;
    r->sr_index = ((b0 & 7u) << 1) | (b1 >> 7);
    r->channels = (b1 >> 3) & 15u;
    r->len = 2;
    r->data = reinterpret_cast<uint8_t *>(r + 1);
    r->data[0] = b0;
    r->data[1] = b1;
    ring_append(aac->adts.list, r);
    ++aac->adts.count;
    return 0;
}

// Copies one parameter set into a zeroed record with its bytes right behind it, so one free covers
// both. A length of 0 is allowed and copies nothing.
mp4_h264_data *h264_element(const uint8_t *bytes, uint64_t len, uint64_t w, uint64_t h) {
    auto *d = static_cast<mp4_h264_data *>(std::calloc(1, sizeof(mp4_h264_data) + len));
    if (!d) return nullptr;
    d->width = w;
    d->height = h;
    d->len = len;
    d->data = reinterpret_cast<uint8_t *>(d + 1);
    if (len) std::memcpy(d->data, bytes, len);
    return d;
}

}  // namespace

long mp4_get_aac_configure(mp4_box *root, mp4_aac_conf *aac) {
    if (!root || !aac) {
        MLOG_T(1, "err: mp4_get_aac_configure() failed with bad param root[%p], aac[%p]. %s:%d.\n",
               static_cast<void *>(root), static_cast<void *>(aac), MLOG_AT);
        return MP4_ERR_PARAM;
    }
    // Appends one record per sound track, in file order. A movie without a sound track returns 0
    // and adds nothing, so callers must look at adts.count.
    mp4_box *moov = mp4_box_find(root, "moov");
    if (!moov) return MP4_ERR_NO_BOX;
    mp4_box *c = moov->child;
    for (int64_t i = 0; c && i < moov->count; ++i, c = c->next) {
        if (std::memcmp(c->type, "trak", 4) != 0) continue;
        const uint8_t *handler = nullptr;
        long rc = track_handler(c, &handler);
        // A track lacking tkhd or hdlr ends the search for all tracks, even if it is not a sound
        // track.
        if (rc) return rc;
        if (std::memcmp(handler, "soun", 4) != 0) continue;
        mp4_box *stsd = path(c, {"mdia", "minf", "stbl", "stsd"});
        if (!stsd) return MP4_ERR_NO_BOX;
        const uint64_t plen = payload_len(stsd);
        if (plen < 4) return MP4_ERR_NO_BOX;
        const uint64_t n = be_get32(stsd->data);
        uint64_t pos = 4;
        const uint8_t *entry = nullptr;
        uint64_t entry_len = 0;
        // The entry count comes from the file, so the remaining bytes bound the loop too. Since es
        // never exceeds plen - pos, pos cannot pass plen and the subtraction cannot wrap.
        for (uint64_t k = 0; k < n && plen - pos >= 8; ++k) {
            const uint64_t es = be_get32(stsd->data + pos);
            if (es < 8 || es > plen - pos) break;  // entry runs past the box: stop looking
            // The first mp4a entry of the track is used; entries before it are stepped over by
            // their own size.
            if (std::memcmp(stsd->data + pos + 4, "mp4a", 4) == 0) {
                entry = stsd->data + pos;
                entry_len = es;
                break;
            }
            pos += es;
        }
        if (!entry) return MP4_ERR_NO_BOX;
        rc = aac_from_entry(entry, entry_len, aac);
        if (rc) return rc;
    }
    return 0;
}

long mp4_get_h264_configure(mp4_box *root, mp4_h264_conf *h264) {
    if (!root || !h264) {
        MLOG_T(1, "err: mp4_get_h264_configure() failed with bad param root[%p], h264[%p]. %s:%d.\n",
               static_cast<void *>(root), static_cast<void *>(h264), MLOG_AT);
        return MP4_ERR_PARAM;
    }
    // Takes the first track that qualifies and stops there, unlike the AAC getter, which visits
    // every sound track. If none qualifies the result is MP4_ERR_NO_TRACK, not 0.
    mp4_box *moov = mp4_box_find(root, "moov");
    if (!moov) return MP4_ERR_NO_BOX;
    mp4_box *c = moov->child;
    for (int64_t i = 0; c && i < moov->count; ++i, c = c->next) {
        if (std::memcmp(c->type, "trak", 4) != 0) continue;
        const uint8_t *handler = nullptr;
        long rc = track_handler(c, &handler);
        if (rc) return rc;
        // This is an ordering test, not an equality test: "vide" sorts above "soun" and goes on,
        // "hint" sorts below and is passed over. Other handlers that sort above are left to the
        // avc1 check.
        if (std::memcmp(handler, "soun", 4) <= 0) continue;
        mp4_box *stsd = path(c, {"mdia", "minf", "stbl", "stsd"});
        if (!stsd) return MP4_ERR_NO_BOX;
        const uint64_t plen = payload_len(stsd);
        // Twelve bytes cover the entry count and the first entry's size and type. Only that first
        // entry is examined; a track whose first entry is of another type is passed over without
        // an error.
        if (plen < 12 || be_get32(stsd->data) == 0 || std::memcmp(stsd->data + 8, "avc1", 4) != 0) continue;
        const uint8_t *e = stsd->data + 4;
        // Every read below stays inside the entry and the payload.
        const uint64_t entry_len = std::min<uint64_t>(be_get32(e), plen - 4);
        // The fixed part of avc1 takes 86 bytes and the avcC header 8, so avcC content starts at
        // 94. Its sixth byte, at 99, holds the SPS count, and the first SPS length starts at 100.
        // The avcC box is expected directly after the fixed part; its type is not compared.
        if (entry_len < 100) {
            MLOG_T(1,
                   "err: mp4_get_h264_configure() failed because avc1 entry length[%ld] is not correct. "
                   "%s:%d.\n",
                   static_cast<long>(entry_len), MLOG_AT);
            return MP4_ERR_DESCRIPTOR;
        }
        const uint64_t w = be_get16(e + 32), h = be_get16(e + 34);
        uint64_t pos = 100;
        for (int ring = 0; ring < 2; ++ring) {
            // The SPS count is the low five bits of its byte, while the PPS count is a whole byte
            // right after the last SPS. With one 23-byte SPS, pos goes from 100 to 125, the PPS
            // count is read there, and the first PPS length is at 126.
            const uint64_t n = ring == 0 ? (e[99] & 0x1Fu) : e[pos++];
            for (uint64_t k = 0; k < n; ++k) {
                // The order of the two tests matters: the first makes sure that the length field
                // is readable and that entry_len - pos - 2 does not wrap. As pos never passes
                // entry_len, the first subtraction is sound too.
                if (entry_len - pos < 2 || be_get16(e + pos) > entry_len - pos - 2) {
                    MLOG_T(
                        1,
                        "err: mp4_get_h264_configure() failed because parameter set runs past avcC. %s:%d.\n",
                        MLOG_AT);
                    return MP4_ERR_DESCRIPTOR;
                }
                const uint64_t len = be_get16(e + pos);
                // The picture size comes from the sample entry, not from the SPS bits, and is
                // stored with SPS records only; PPS records carry 0.
                mp4_h264_data *d = h264_element(e + pos + 2, len, ring == 0 ? w : 0, ring == 0 ? h : 0);
                if (!d) {
                    MLOG_T(1, "err: mp4_get_h264_configure() failed when alloc memory for data. %s:%d.\n",
                           MLOG_AT);
                    return MP4_ERR_MEM;
                }
                mp4_h264_ring &r = ring == 0 ? h264->sps : h264->pps;
                ring_append(r.list, d);
                ++r.count;
                pos += 2 + len;
            }
            // Makes the read of the PPS count at the top of the second round stay inside the
            // entry.
            if (ring == 0 && pos >= entry_len) {
                MLOG_T(1, "err: mp4_get_h264_configure() failed because avcC has no pps count. %s:%d.\n",
                       MLOG_AT);
                return MP4_ERR_DESCRIPTOR;
            }
        }
        return 0;
    }
    return MP4_ERR_NO_TRACK;
}

// Frees the records, which hold their own copies of the bytes, so the box tree may be destroyed
// before or after. This is also how to clean up after a getter that failed halfway.
void mp4_h264_conf_release(mp4_h264_conf *h264) {
    if (!h264) return;
    ring_free(h264->sps.list);
    ring_free(h264->pps.list);
    h264->sps.count = h264->pps.count = 0;
}

void mp4_aac_conf_release(mp4_aac_conf *aac) {
    if (!aac) return;
    ring_free(aac->adts.list);
    // The count is cleared along with the ring, because the getter adds to whatever value it
    // finds.
    aac->adts.count = 0;
}
