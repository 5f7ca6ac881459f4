/*
 * Turns a NUL-terminated XML text into a tree of xml_node with a table-driven state machine.
 * xml_create sets up one document record and a root node, then xml__parse_node reads byte by byte:
 * the byte's class and the current state select an action in kTrans, which moves the cursor,
 * changes the state or adds a node. An element with content is read by a recursive call that
 * shares the record for line, depth and failure position. Nodes and strings are carved from blocks
 * the record owns, so none is freed singly; the root's text slot points at the record, through
 * which xml_destroy releases everything.
 */
#include "mcore/xml.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "mcore/char_code.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("lib.mlib.mcore.xml")

namespace {

// ---------------------------------------------------------------------------------------------
// Reader tables.

enum xml_class : uint8_t {
    // Column numbers of kTrans, so their order must match the order of the entries in each row.
    // Bytes such as '-', '[', ']' and everything from 0x80 up fall into C_OTHER; the actions look
    // at them directly where they matter.
    C_OTHER,
    C_END,
    C_SPACE,
    C_BANG,
    C_DQUOTE,
    C_SQUOTE,
    C_SLASH,
    C_OPEN,
    C_EQUAL,
    C_CLOSE,
    C_QUESTION,
    C_COUNT
};

// Row numbers of kTrans. S_TOP and S_CONTENT are the resting states between items: plain text is
// an error in the first and starts a text node in the second. The terminating NUL is accepted in
// S_TOP alone, so an unclosed tag, comment, quote or element ends in A_ERROR.
enum xml_state : uint8_t {
    S_TOP,
    S_CONTENT,
    S_COMMENT,
    S_AFTER_LT,
    S_NAME,
    S_END_NAME,
    S_IN_TAG,
    S_BEFORE_GT,
    S_ATTR_NAME,
    S_BEFORE_EQ,
    S_BEFORE_VALUE,
    S_VALUE_DQ,
    S_VALUE_SQ,
    S_TEXT,
    S_CDATA,
    S_DOCTYPE,
    S_DT_COMMENT,
    S_DT_DQ,
    S_DT_SQ,
    S_COUNT
};

// A_TEXT_END, A_NAME_END, A_END_NAME, A_ATTR_START and A_ATTR_NAME leave the byte that triggered
// them unread, so the next round judges it again in the new state. In "<a>" the '>' first ends the
// name and then, in S_IN_TAG, opens the content. The new state must therefore consume that byte or
// fail on it, or the loop would not move on.
enum xml_action : uint8_t {
    A_ERROR,
    A_FINISH,
    A_SKIP,
    A_LT,
    A_BANG,
    A_COMMENT_END,
    A_TEXT_START,
    A_TEXT_END,
    A_NAME_START,
    A_NAME_END,
    A_END_TAG,
    A_END_NAME,
    A_TAG_DONE,
    A_SELF_CLOSE,
    A_DESCEND,
    A_PI_END,
    A_ATTR_START,
    A_ATTR_NAME,
    A_EQUALS,
    A_QUOTE,
    A_VALUE_END,
    A_CDATA_END,
    A_DT_QUOTE,
    A_DT_QUOTE_END,
    A_DT_OPEN,
    A_DT_COMMENT_END,
    A_DT_CLOSE
};

#define ER A_ERROR
#define SK A_SKIP
#define TS A_TEXT_START

// Columns: the classes above, then the row's own number (checked once before use).
constexpr uint8_t kTrans[S_COUNT][C_COUNT + 1] = {
    // other       end       space       bang        dquote          squote          slash         open equal
    // close            question
    {ER, A_FINISH, SK, ER, ER, ER, ER, A_LT, ER, ER, ER, S_TOP},
    {TS, ER, SK, TS, TS, TS, TS, A_LT, TS, ER, TS, S_CONTENT},
    {SK, ER, SK, SK, SK, SK, SK, SK, SK, A_COMMENT_END, SK, S_COMMENT},
    {A_NAME_START, ER, ER, A_BANG, ER, ER, A_END_TAG, ER, ER, ER, A_NAME_START, S_AFTER_LT},
    {SK, ER, A_NAME_END, ER, ER, ER, A_NAME_END, ER, ER, A_NAME_END, A_NAME_END, S_NAME},
    {SK, ER, A_END_NAME, ER, ER, ER, ER, ER, ER, A_END_NAME, ER, S_END_NAME},
    {A_ATTR_START, ER, SK, ER, ER, ER, A_SELF_CLOSE, ER, ER, A_DESCEND, A_PI_END, S_IN_TAG},
    {ER, ER, SK, ER, ER, ER, ER, ER, ER, A_TAG_DONE, ER, S_BEFORE_GT},
    {SK, ER, A_ATTR_NAME, ER, ER, ER, ER, ER, A_ATTR_NAME, ER, ER, S_ATTR_NAME},
    {ER, ER, SK, ER, ER, ER, ER, ER, A_EQUALS, ER, ER, S_BEFORE_EQ},
    {ER, ER, SK, ER, A_QUOTE, A_QUOTE, ER, ER, ER, ER, ER, S_BEFORE_VALUE},
    {SK, ER, SK, SK, A_VALUE_END, SK, SK, SK, SK, SK, SK, S_VALUE_DQ},
    {SK, ER, SK, SK, SK, A_VALUE_END, SK, SK, SK, SK, SK, S_VALUE_SQ},
    {SK, ER, SK, SK, SK, SK, SK, A_TEXT_END, SK, SK, SK, S_TEXT},
    {SK, ER, SK, SK, SK, SK, SK, SK, SK, A_CDATA_END, SK, S_CDATA},
    {SK, ER, SK, SK, A_DT_QUOTE, A_DT_QUOTE, SK, A_DT_OPEN, SK, A_DT_CLOSE, SK, S_DOCTYPE},
    {SK, ER, SK, SK, SK, SK, SK, SK, SK, A_DT_COMMENT_END, SK, S_DT_COMMENT},
    {SK, ER, SK, SK, A_DT_QUOTE_END, SK, SK, SK, SK, SK, SK, S_DT_DQ},
    {SK, ER, SK, SK, SK, A_DT_QUOTE_END, SK, SK, SK, SK, SK, S_DT_SQ},
};

#undef ER
#undef SK
#undef TS

// The NUL gets a class of its own, so the table itself detects the end of the text and the reader
// needs no length.
constexpr uint8_t class_of(unsigned c) {
    switch (c) {
        case 0:
            return C_END;
        case '\t':
        case '\n':
        case '\r':
        case ' ':
            return C_SPACE;
        case '!':
            return C_BANG;
        case '"':
            return C_DQUOTE;
        case '\'':
            return C_SQUOTE;
        case '/':
            return C_SLASH;
        case '<':
            return C_OPEN;
        case '=':
            return C_EQUAL;
        case '>':
            return C_CLOSE;
        case '?':
            return C_QUESTION;
        default:
            return C_OTHER;
    }
}

struct class_table {
    uint8_t cls[256];
    constexpr class_table() : cls() {
        for (unsigned c = 0; c < 256; ++c) cls[c] = class_of(c);
    }
};
// Built at compile time and indexed by the unsigned byte value, so the lookup needs no range
// check.
constexpr class_table kTab;

// Remembers a passed check. Relaxed order is enough because the flag guards no other data: a
// thread that misses the store just repeats the check on a constant table.
std::atomic<bool> g_table_ok{false};

bool xml__check_sym_table() {
    if (g_table_ok.load(std::memory_order_relaxed)) return true;
    for (int i = 0; i < S_COUNT; ++i) {
        // The entry behind the class columns must equal the row's index. S_COMMENT is 2, so the
        // third row has to end in 2; a row added, dropped or moved without the same change in
        // xml_state shows up here instead of misreading documents.
        if (kTrans[i][C_COUNT] != i) {
            MLOG(1, "err: xml__check_sym_table() failed at index[%ld]. %s:%d\r\n", long(i), MLOG_AT);
            return false;
        }
    }
    g_table_ok.store(true, std::memory_order_relaxed);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Document record and its blocks.

constexpr char kMagic[8] = {'x', 'm', 'l', 'p', ' ', ' ', ' ', 0};
constexpr uint64_t kBlockSize = 4096;
// The block list grows by this many pointers at a time, so a new block seldom needs a realloc.
constexpr uint64_t kBlockListStep = 256;

// State of one document, shared by all recursion levels of the reader and kept as long as the
// tree. It is allocated on its own, outside the blocks, and owns both the blocks and the list that
// holds them.
struct xml_parse_refer {
    char magic[8];
    int64_t line;  // current line, from 1
    xml_node *root;
    uint64_t free_bytes;  // left in the current block
    char *free_pos;
    uint64_t block_counts;
    char **blocks;
    // Reader bookkeeping.
    int64_t depth;        // element levels open
    int64_t dt_nesting;   // angle brackets open inside a document type declaration
    const char *fail_at;  // where the parse failed, for the closing message
};

// Requests are rounded up to 8 bytes, so that every node carved behind a string stays aligned
// for its pointers.
void *xml__malloc(xml_parse_refer *ref, uint64_t size) {
    // Without this limit the rounding below could wrap round to a tiny size.
    if (size > UINT64_MAX - 8) return nullptr;
    // Adds 7 and clears the low three bits: 13 becomes 20 and then 16, while 16 becomes 23 and
    // stays 16.
    size = (size + 7) & ~uint64_t(7);
    if (ref->free_bytes < size) {
        // The list is full exactly when the count is a multiple of the step, which includes 0 for
        // the first block. If realloc fails, the old list is still in ref->blocks, so the blocks
        // made so far can be freed later.
        if (ref->block_counts % kBlockListStep == 0) {
            uint64_t n = ref->block_counts + kBlockListStep;
            auto **list = static_cast<char **>(std::realloc(ref->blocks, n * sizeof(char *)));
            if (!list) {
                MLOG(1,
                     "err: xml__malloc(ref[%p], size[%ld]) failed when malloc(%ld) block-list with "
                     "block-counts[%ld] "
                     "for extn-refer mallocer failed. %s:%d\r\n",
                     static_cast<void *>(ref), long(size), long(n * sizeof(char *)), long(ref->block_counts),
                     MLOG_AT);
                return nullptr;
            }
            ref->blocks = list;
        }
        // A request above 4096 bytes gets a block of exactly its own size, 5000 bytes for 5000,
        // which leaves nothing free behind it. What was left in the previous block is given up,
        // since only the newest block is carved from.
        uint64_t bsize = size > kBlockSize ? size : kBlockSize;
        auto *block = static_cast<char *>(std::calloc(1, bsize));
        if (!block) {
            MLOG(1,
                 "err: xml__malloc(ref[%p], size[%ld]) failed when malloc(%ld) sub-block with "
                 "block-counts[%ld] "
                 "for extn-refer mallocer failed. %s:%d\r\n",
                 static_cast<void *>(ref), long(size), long(bsize), long(ref->block_counts), MLOG_AT);
            return nullptr;
        }
        // The count goes up only once the block exists, so the destroy loop meets valid entries
        // only.
        ref->blocks[ref->block_counts++] = block;
        ref->free_pos = block;
        ref->free_bytes = bsize;
    }
    void *p = ref->free_pos;
    ref->free_pos += size;
    ref->free_bytes -= size;
    return p;
}

// The root and all other nodes lie in the blocks, so every pointer into the tree is dead after
// this. The list has to outlive the loop that reads it, and the record has to outlive the list.
int64_t xml__parse_refer_destroy(xml_parse_refer *ref) {
    if (!ref || std::memcmp(ref->magic, kMagic, sizeof kMagic) != 0) {
        MLOG(1, "err: xml__parse_refer_destroy(ref[%p{magic:%4.4s}]) failed with invalid param. %s:%d\r\n",
             static_cast<void *>(ref), ref ? ref->magic : "", MLOG_AT);
        return -1;
    }
    for (uint64_t i = 0; i < ref->block_counts; ++i) std::free(ref->blocks[i]);
    std::free(ref->blocks);
    std::free(ref);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Strings and nodes.

using mcore_detail::hex_value;
using mcore_detail::put_utf8;

bool has(const char *s, uint64_t left, const char *word) {
    // The length is compared first, so memcmp stays inside the remaining text even when it ends in
    // the middle of an entity.
    uint64_t n = std::strlen(word);
    return left >= n && std::memcmp(s, word, n) == 0;
}

// Decodes a numeric reference at s ("&#..." with at least four bytes left). Writes the
// character and returns the bytes read, or 0 when no digit follows. A code point that is no
// character (0, a surrogate, beyond U+10FFFF) gives U+FFFD.
uint64_t numeric_ref(const char *s, const char *e, char **d) {
    // Steps over "&#". Only a lower-case 'x' selects hexadecimal: "&#x41;" gives 0x41 and returns
    // 5, leaving the ';' to the caller, whereas "&#X41;" has no digit at this place and returns 0.
    const char *p = s + 2;
    uint32_t cp = 0;
    bool any = false, big = false;
    if (p < e && *p == 'x') {
        for (++p; p < e && hex_value(*p) >= 0; ++p) {
            any = true;
            cp = cp * 16 + uint32_t(hex_value(*p));
            if (cp > 0x10FFFF) {
                big = true;
                cp = 0x110000;  // keeps the sum small whatever the number of digits
            }
        }
    } else {
        for (; p < e && *p >= '0' && *p <= '9'; ++p) {
            any = true;
            cp = cp * 10 + uint32_t(*p - '0');
            if (cp > 0x10FFFF) {
                big = true;
                cp = 0x110000;
            }
        }
    }
    if (!any) return 0;
    // Replacing 0 also keeps NUL bytes out of the decoded strings, so a stored length agrees with
    // what strlen would give.
    if (big || cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    *d = put_utf8(*d, cp);
    return uint64_t(p - s);
}

// Stores the text with entities decoded (never longer than the source) in the document.
bool xml__save_str(xml_parse_refer *ref, const char *src, uint64_t len, len_str *out) {
    // The source length plus the NUL is enough because each replacement is no longer than its
    // reference: "&lt" shrinks from 3 bytes to 1, and "&#0;" turns 4 bytes into the 3 of U+FFFD.
    char *buf = static_cast<char *>(xml__malloc(ref, len + 1));
    if (!buf) {
        MLOG(1, "err: xml__save_str() failed when malloc(%ld). %s:%d\r\n", long(len + 1), MLOG_AT);
        return false;
    }
    char *d = buf;
    const char *s = src, *e = src + len;
    while (s < e) {
        // Jumps from one ampersand to the next and copies the run between them whole; a text
        // without any takes a single copy.
        const char *amp = static_cast<const char *>(std::memchr(s, '&', size_t(e - s)));
        if (!amp) {
            std::memcpy(d, s, size_t(e - s));
            d += e - s;
            break;
        }
        std::memcpy(d, s, size_t(amp - s));
        d += amp - s;
        s = amp;
        uint64_t left = uint64_t(e - s);
        uint64_t used = 0;
        if (has(s, left, "&gt")) {
            *d++ = '>';
            used = 3;
        } else if (has(s, left, "&lt")) {
            *d++ = '<';
            used = 3;
        } else if (has(s, left, "&amp")) {
            *d++ = '&';
            used = 4;
        } else if (has(s, left, "&quot")) {
            *d++ = '"';
            used = 5;
        } else if (has(s, left, "&apos")) {
            *d++ = '\'';
            used = 5;
        } else if (left >= 4 && s[1] == '#') {
            // The length test upholds what numeric_ref expects. It writes through d itself, and a
            // result of 0 means it has written nothing, so the ampersand can still be stored as it
            // stands.
            used = numeric_ref(s, e, &d);
        }
        // The names above are matched without their ';', which is optional here: "a&lt;b" and
        // "a&ltb" both become "a<b". An unknown reference such as "&foo;" keeps its ampersand, and
        // the rest is then copied as plain text.
        if (used) {
            s += used;
            if (s < e && *s == ';') ++s;
        } else {
            *d++ = '&';
            ++s;
            if (s < e && *s == ';') ++s;  // "&;" is a lone ampersand
        }
    }
    *d = 0;
    out->data = buf;
    out->len = uint64_t(d - buf);
    return true;
}

enum node_list { TO_CHILDREN, TO_ATTRS };

// Creates a node in `list` of `parent`. Names and texts go through xml__save_str, except a
// CDATA text (`raw`), which is kept as it stands. Attribute values are always stored, an empty
// one as "".
xml_node *xml__add_node(xml_parse_refer *ref, xml_node *parent, node_list list, const char *name,
                        uint64_t name_len, const char *text, uint64_t text_len, bool raw) {
    auto *n = static_cast<xml_node *>(xml__malloc(ref, sizeof(xml_node)));
    if (!n) {
        MLOG(1, "err: xml__add_node() failed when xml__malloc(%d) xml-node failed. %s:%d\r\n",
             int(sizeof(xml_node)), MLOG_AT);
        return nullptr;
    }
    std::memset(n, 0, sizeof *n);
    n->parent = parent;
    // The strings are stored before the node is linked, so a failure leaves the parent's list as
    // it was. The memory already carved stays in the blocks until the document is destroyed.
    if (name_len && !xml__save_str(ref, name, name_len, &n->name)) {
        MLOG(1, "err: xml__add_node() failed when xml__save_str(name). %s:%d\r\n", MLOG_AT);
        return nullptr;
    }
    // An empty child text is left as {0, null}, so "<![CDATA[]]>" gives a node without text, while
    // an attribute such as a="" gets a real empty string.
    if (text_len || list == TO_ATTRS) {
        if (raw) {
            char *t = static_cast<char *>(xml__malloc(ref, text_len + 1));
            if (!t) {
                MLOG(1, "err: xml__add_node() failed when xml__save_str(cdata). %s:%d\r\n", MLOG_AT);
                return nullptr;
            }
            std::memcpy(t, text, text_len);
            t[text_len] = 0;
            n->text = len_str{text_len, t};
        } else if (!xml__save_str(ref, text, text_len, &n->text)) {
            MLOG(1, "err: xml__add_node() failed when xml__save_str(text). %s:%d\r\n", MLOG_AT);
            return nullptr;
        }
    }
    // Gives the parent its copy of the first text that isn't empty; later ones find data set and
    // change nothing. In "<a>x<b/>y</a>" the text of a stays "x". The root's slot is filled before
    // parsing starts, so no text can overwrite its record pointer.
    if (list == TO_CHILDREN && n->text.len && !parent->text.data) {
        char *t = static_cast<char *>(xml__malloc(ref, n->text.len + 1));
        if (!t) {
            MLOG(1, "err: xml__add_node() failed when xml__save_str(text) into parent. %s:%d\r\n", MLOG_AT);
            return nullptr;
        }
        // The extra byte copies the terminating NUL along.
        std::memcpy(t, n->text.data, n->text.len + 1);
        parent->text = len_str{n->text.len, t};
    }
    xml_node **first = list == TO_CHILDREN ? &parent->children : &parent->attrs;
    uint64_t *count = list == TO_CHILDREN ? &parent->child_counts : &parent->attr_counts;
    if (!*first) {
        n->prev = n->next = n;
        *first = n;
    } else {
        // The ring makes the first node's prev the last node, so appending needs no walk and
        // document order is kept. Attributes with the same name are not merged; each gets its own
        // node.
        xml_node *last = (*first)->prev;
        n->prev = last;
        n->next = *first;
        last->next = n;
        (*first)->prev = n;
    }
    ++*count;
    return n;
}

// ---------------------------------------------------------------------------------------------
// Reader.

// Bytes from `p` up to the next LF or the end, bounded for the log.
int line_rest(const char *p) {
    // The result is passed twice to a "%*.*s" in the messages, as width and as precision, so the
    // text printed stops there although it has no NUL of its own.
    int n = 0;
    while (p[n] && p[n] != '\n' && n < 256) ++n;
    return n;
}

bool has_ci(const char *p, const char *word) {
    // Only the text is folded to upper case, so the word must be given in upper case. A NUL in the
    // text differs from any letter of the word and ends the comparison before it reads further.
    for (; *word; ++p, ++word) {
        char c = *p;
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (c != *word) return false;
    }
    return true;
}

int64_t xml__parse_node(xml_parse_refer *ref, xml_node *node, const char **text) {
    // Works on a local cursor and writes it back through text only on success. A caller that sees
    // a failure must take the position from ref->fail_at, because its own cursor still stands
    // where the call began.
    const char *p = *text;
    // The state to return to after each item at this level. Only the root's level gets S_TOP.
    const uint8_t level_state = node == ref->root ? S_TOP : S_CONTENT;
    uint8_t state = level_state;
    const char *start = nullptr;  // start of the current name, text or value
    const char *mark = nullptr;   // just behind the opener of the current comment
    const char *attr_name = nullptr;
    uint64_t attr_len = 0;
    xml_node *open = nullptr;  // element whose start tag was read last at this level

    // Moves up to n bytes, counts line feeds and stops at the NUL. Moving the cursor past input in
    // any other way would let the line number drift.
    auto advance = [&](int n) {
        for (int i = 0; i < n && *p; ++i)
            if (*p++ == '\n') ++ref->line;
    };
    // Failure with the line number and the rest of the current line.
#define XML_FAIL(fmt, ...)                                                                  \
    do {                                                                                    \
        int rest_ = line_rest(p);                                                           \
        MLOG(1, fmt, __VA_ARGS__ __VA_OPT__(, ) long(ref->line), rest_, rest_, p, MLOG_AT); \
        ref->fail_at = p;                                                                   \
        return -1;                                                                          \
    } while (0)

    for (;;) {
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise give a
        // negative index.
        uint8_t cls = kTab.cls[uint8_t(*p)];
        switch (kTrans[state][cls]) {
            case A_SKIP:
                advance(1);
                break;
            case A_FINISH:
                *text = p;
                return 0;
            case A_LT:
                advance(1);
                state = S_AFTER_LT;
                break;
            case A_BANG:
                // p stands on the '!'. The tests run left to right and stop at the first mismatch,
                // so a text that ends here is not read past its NUL.
                if (p[1] == '-' && p[2] == '-') {
                    advance(3);
                    mark = start = p;
                    state = S_COMMENT;
                } else if (p[1] == '[' && has_ci(p + 2, "CDATA[")) {
                    // Eight bytes is the length of "![CDATA[", which leaves start on the first
                    // byte of the content.
                    advance(8);
                    start = p;
                    state = S_CDATA;
                } else if (level_state == S_TOP && has_ci(p + 1, "DOCTYPE")) {
                    // Nothing is consumed: S_DOCTYPE skips the "!DOCTYPE" like any other bytes.
                    // The '<' before it isn't counted, so the '>' met at nesting 0 is the one that
                    // ends the declaration.
                    ref->dt_nesting = 0;
                    state = S_DOCTYPE;
                } else {
                    XML_FAIL(
                        "err: xml__parse_node() failed meet unknown node at line[%ld][%*.*s]. %s:%d\r\n");
                }
                break;
            case A_COMMENT_END:
                // Only a "--" behind the opener closes: "<!-->" does not end the comment.
                if (p - mark >= 2 && p[-1] == '-' && p[-2] == '-') state = level_state;
                advance(1);
                break;
            case A_TEXT_START:
                // White space before the first other byte was already skipped in S_CONTENT, so "
                // hi </a>" yields "hi " with the trailing blank kept.
                start = p;
                state = S_TEXT;
                advance(1);
                break;
            case A_TEXT_END:
                if (!xml__add_node(ref, node, TO_CHILDREN, nullptr, 0, start, uint64_t(p - start), false))
                    XML_FAIL(
                        "err: xml__parse_node() failed when xml__add_node() at line[%ld][%*.*s]. %s:%d\r\n");
                state = level_state;
                open = nullptr;
                break;
            case A_NAME_START:
                start = p;
                state = S_NAME;
                advance(1);
                break;
            case A_NAME_END:
                // The element is linked before its attributes and content are read, since both
                // need it as their parent. For a processing instruction the name includes the
                // leading '?', as in "?xml".
                open = xml__add_node(ref, node, TO_CHILDREN, start, uint64_t(p - start), nullptr, 0, false);
                if (!open)
                    XML_FAIL(
                        "err: xml__parse_node() failed when xml__add_node() at line[%ld][%*.*s]. %s:%d\r\n");
                state = S_IN_TAG;
                break;
            case A_END_TAG:
                // With no element open at this level, the tag belongs to the caller. p is on the
                // '/', so p - 1 hands back the '<', and the caller reads "</" again with its own
                // open set and checks the name. That byte is no line feed, so the line count
                // holds.
                if (!open) {
                    // "</" of the enclosing element: this level's content is over.
                    *text = p - 1;
                    return 0;
                }
                advance(1);
                start = p;
                state = S_END_NAME;
                break;
            case A_END_NAME:
                // Lengths are compared first, so an end tag that is merely a prefix, such as
                // "</ab>" for "<abc>", doesn't match.
                if (uint64_t(p - start) != open->name.len ||
                    std::memcmp(start, open->name.data, open->name.len) != 0)
                    XML_FAIL(
                        "err: xml__parse_node() failed with unmatch endtag[%s] at line[%ld][%*.*s]. "
                        "%s:%d\r\n",
                        open->name.data ? open->name.data : "");
                state = S_BEFORE_GT;
                break;
            case A_TAG_DONE:
                // Reached by the '>' of an end tag and by the one that follows the closing '?' of
                // a processing instruction. Clearing open makes the next "</" count as the
                // enclosing element's.
                state = level_state;
                open = nullptr;
                advance(1);
                break;
            case A_SELF_CLOSE:
                // "/" must be followed by ">": "<a/x" is no tag, and "<a/" at the end of the
                // text must not step over the terminating NUL.
                if (p[1] != '>') XML_FAIL("err: xml__parse_node() meet error at line[%ld][%*.*s]. %s:%d\r\n");
                state = level_state;
                open = nullptr;
                advance(2);
                break;
            case A_DESCEND: {
                advance(1);
                // Bounds the recursion and so the stack. With the limit at 256, the 256th nested
                // element is entered at depth 255 and the next one fails. Self-closing elements
                // don't descend and don't count.
                if (ref->depth >= XML_MAX_DEPTH)
                    XML_FAIL(
                        "err: xml__parse_node() failed with nesting deeper than %d at line[%ld][%*.*s]. "
                        "%s:%d\r\n",
                        int(XML_MAX_DEPTH));
                ++ref->depth;
                // The content is read with the new element as parent. For "<a>hi</a>" the call
                // adds "hi" and returns with p on the '<' of "</a>"; open is left set here so that
                // A_END_TAG can match it.
                int64_t r = xml__parse_node(ref, open, &p);
                --ref->depth;
                if (r) {
                    // Each level logs the failure again on the way out, with the position the
                    // innermost level recorded.
                    int rest = line_rest(ref->fail_at);
                    MLOG(1, "err: xml__parse_node() failed at line[%ld][%*.*s]. %s:%d\r\n", long(ref->line),
                         rest, rest, ref->fail_at, MLOG_AT);
                    return r;
                }
                state = level_state;
                break;
            }
            case A_PI_END:
                // A '?' inside a tag is accepted only when the name began with one, so "<a?>"
                // fails while "<?xml?>" passes. S_BEFORE_GT then wants the '>'.
                if (!open->name.data || open->name.data[0] != '?')
                    XML_FAIL(
                        "err: xml__parse_node() failed when check ?(ask-mark) at line[%ld][%*.*s]. "
                        "%s:%d\r\n");
                state = S_BEFORE_GT;
                advance(1);
                break;
            case A_ATTR_START:
                start = p;
                state = S_ATTR_NAME;
                break;
            case A_ATTR_NAME:
                attr_name = start;
                attr_len = uint64_t(p - start);
                state = S_BEFORE_EQ;
                break;
            case A_EQUALS:
                advance(1);
                state = S_BEFORE_VALUE;
                break;
            case A_QUOTE:
                // The opening quote decides which quote ends the value, so the other kind may
                // appear inside it, as may '<' and '>'.
                state = cls == C_DQUOTE ? S_VALUE_DQ : S_VALUE_SQ;
                advance(1);
                start = p;
                break;
            case A_VALUE_END:
                // start is just behind the opening quote and p on the closing one, so the value
                // excludes both. attr_name points into the source text, which is why the name has
                // to be copied into the document here.
                if (!xml__add_node(ref, open, TO_ATTRS, attr_name, attr_len, start, uint64_t(p - start),
                                   false))
                    XML_FAIL(
                        "err: xml__parse_node() failed when xml__add_node(attr[%*.*s]) at line[%ld][%*.*s]. "
                        "%s:%d\r\n",
                        int(attr_len), int(attr_len), attr_name);
                state = S_IN_TAG;
                advance(1);
                break;
            case A_CDATA_END:
                // The '>' ends the section only behind "]]"; any other one is content. The length
                // test keeps the look back from reaching into the opener, and subtracting 2 drops
                // the brackets: "x]]>" has p - start of 3 and stores 1 byte.
                if (p - start >= 2 && p[-1] == ']' && p[-2] == ']') {
                    if (!xml__add_node(ref, node, TO_CHILDREN, nullptr, 0, start, uint64_t(p - 2 - start),
                                       true))
                        XML_FAIL(
                            "err: xml__parse_node() failed when xml__add_node(pcdata[%d]) at "
                            "line[%ld][%*.*s]. %s:%d\r\n",
                            int(p - 2 - start));
                    state = level_state;
                    open = nullptr;
                }
                advance(1);
                break;
            case A_DT_QUOTE:
                state = cls == C_DQUOTE ? S_DT_DQ : S_DT_SQ;
                advance(1);
                break;
            case A_DT_QUOTE_END:
                state = S_DOCTYPE;
                advance(1);
                break;
            case A_DT_OPEN:
                // Comments inside the declaration get their own state so that quotes and angle
                // brackets in them don't disturb the nesting count.
                if (p[1] == '!' && p[2] == '-' && p[3] == '-') {
                    advance(4);
                    mark = p;
                    state = S_DT_COMMENT;
                } else {
                    ++ref->dt_nesting;
                    advance(1);
                }
                break;
            case A_DT_COMMENT_END:
                if (p - mark >= 2 && p[-1] == '-' && p[-2] == '-') state = S_DOCTYPE;
                advance(1);
                break;
            case A_DT_CLOSE:
                // In "<!DOCTYPE a [<!ELEMENT b ANY>]>" the inner '<' raises the count to 1, its
                // '>' brings it back to 0, and the last '>' ends the declaration.
                if (ref->dt_nesting > 0)
                    --ref->dt_nesting;
                else
                    state = S_TOP;
                advance(1);
                break;
            default:
                XML_FAIL("err: xml__parse_node() meet error at line[%ld][%*.*s]. %s:%d\r\n");
        }
    }
#undef XML_FAIL
}

}  // namespace

xml_node *xml_create(const char *text) {
    // An empty string is refused, whereas a text of white space alone parses to a root without
    // children.
    if (!text || !*text) {
        MLOG(1, "err: xml_create(text[%p]) failed with %s. %s:%d\r\n", static_cast<const void *>(text),
             "invalid param", MLOG_AT);
        return nullptr;
    }
    if (!xml__check_sym_table()) {
        MLOG(1, "err: xml_create(text[%p]) failed with %s. %s:%d\r\n", static_cast<const void *>(text),
             "invalid xml-sym-table", MLOG_AT);
        return nullptr;
    }
    auto *ref = static_cast<xml_parse_refer *>(std::calloc(1, sizeof(xml_parse_refer)));
    if (!ref) {
        MLOG(1, "err: xml__parse_refer_create() failed when malloc(%d). %s:%d\r\n",
             int(sizeof(xml_parse_refer)), MLOG_AT);
        MLOG(1, "err: xml_create(text[%p]) failed when xml__parse_refer_create(). %s:%d\r\n",
             static_cast<const void *>(text), MLOG_AT);
        return nullptr;
    }
    // The record starts zeroed, so free_bytes is 0 and the first xml__malloc creates the first
    // block. The magic must be set before any failure path, since xml__parse_refer_destroy refuses
    // a record without it.
    std::memcpy(ref->magic, kMagic, sizeof kMagic);
    ref->line = 1;
    auto *root = static_cast<xml_node *>(xml__malloc(ref, sizeof(xml_node)));
    if (!root) {
        MLOG(1, "err: xml__add_node() failed when xml__malloc(%d) xml-node failed. %s:%d\r\n",
             int(sizeof(xml_node)), MLOG_AT);
        MLOG(1, "err: xml_create(text[%p]) failed when xml__add_node(root). %s:%d\r\n",
             static_cast<const void *>(text), MLOG_AT);
        xml__parse_refer_destroy(ref);
        return nullptr;
    }
    std::memset(root, 0, sizeof *root);
    root->prev = root->next = root;
    // Ties the record to the tree, so the caller needs to keep only the root. xml_destroy checks
    // this length and pointer, so the root's text must not be changed.
    root->text = len_str{sizeof(xml_parse_refer), reinterpret_cast<char *>(ref)};
    ref->root = root;

    const char *p = text;
    // The tests stop at the first byte that differs, so a text shorter than three bytes is not
    // read beyond its NUL.
    if (uint8_t(p[0]) == 0xEF && uint8_t(p[1]) == 0xBB && uint8_t(p[2]) == 0xBF) p += 3;
    if (xml__parse_node(ref, root, &p)) {
        const char *at = ref->fail_at ? ref->fail_at : p;
        int rest = line_rest(at);
        MLOG(1, "err: xml_create(text[%p]) failed at line[%ld][%*.*s]. %s:%d\r\n",
             static_cast<const void *>(text), long(ref->line), rest, rest, at, MLOG_AT);
        // Releases the partly built tree together with the record, so a failed parse hands out no
        // nodes.
        xml__parse_refer_destroy(ref);
        return nullptr;
    }
    return root;
}

int64_t xml_destroy(xml_node *root) {
    // Only a root has no parent; its text slot must hold a tagged record that names it back.
    bool ok = root && !root->parent && !root->name.data && !root->name.len && root->text.data &&
              root->text.len == sizeof(xml_parse_refer);
    // The record is looked at only after the node's own fields have the shape of a root; an
    // element or attribute is turned away by its parent pointer before its text is taken for a
    // record.
    xml_parse_refer *ref = ok ? reinterpret_cast<xml_parse_refer *>(root->text.data) : nullptr;
    if (ok && (std::memcmp(ref->magic, kMagic, sizeof kMagic) != 0 || ref->root != root)) ok = false;
    if (!ok) {
        MLOG(1, "err: xml_destroy(root[%p]) failed with a invalid xml-root. %s:%d\r\n",
             static_cast<void *>(root), MLOG_AT);
        return -1;
    }
    return xml__parse_refer_destroy(ref);
}
